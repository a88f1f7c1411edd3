#pragma once
// The web-proxy discovery request and the configured proxy of a destination.
#include "Products/Common/WpadClient/AppWpad.h"

struct AppLogic;

// False when an argument is missing, the destination is empty or the
// settings name nothing to look for.
bool AppLogicCollectWebProxyConfiguration(AppLogic* logic, AppWpadData_* data,
                                          AppWpadWebProxyInfo_* info, const char* destination);
