#pragma once
// Tests of the portal's callers (the directory cache) answer requests
// themselves: while a handler is set, every request goes to it instead of a
// request thread, with the caller's record and answer function. The handler
// may answer later, from a thread of its own, as a request thread would.
#include "Products/Client/ClientLib/AppPortalClient.h"

typedef void (*AppPortalRequestHandler)(AppLogic* logic, const ZeltoClientSoapRequestInput_* in,
                                        ZeltoClientSoapCallback callback, void* userData);
void AppPortalSetRequestHandlerForTesting(AppPortalRequestHandler handler, void* userData);
