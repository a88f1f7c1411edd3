// Stand-in for web-proxy auto-discovery: counts its start and stop.
#include "Products/Common/WpadClient/AppWpad.h"

#include "AppStandInInternal.h"

void AppWpadInit()
{
    AppStandInCount(APP_STANDIN_COUNT_WPAD_INIT);
}
void AppWpadUninit()
{
    AppStandInCount(APP_STANDIN_COUNT_WPAD_UNINIT);
}
