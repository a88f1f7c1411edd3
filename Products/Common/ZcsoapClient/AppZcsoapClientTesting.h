#pragma once
// Test hooks of the portal client.
#include <cstddef>

#include "Products/Common/HttpStack/QelHttpStack.h"
#include "Products/Common/ZcsoapClient/AppZcsoapOperations.h"

// Sends every exchange through this stack instead of the shared curl stack
// (NULL restores it).
void AppZcsoapSetHttpStackForTesting(QelHttpStack* stack);

// The table operations, by position: how many there are, the name of one
// (its function name), and its answer path run on a given exchange result
// (plug-in status 0, the HTTP status and the answer body) as if the portal
// had sent it. Returns the operation's result, or -1 for no such index.
size_t AppZcsoapOperationCountForTesting();
const char* AppZcsoapOperationNameForTesting(size_t index);
int AppZcsoapRunAnswerForTesting(size_t index, AppZcsoap_* soap, AppZcsoapRequest_* request,
                                 int httpStatus, const char* body, size_t length);
