// Stand-in for the web-proxy transport: init-table entry 6, which tests can make fail.
#include "SDK/Qel/ConferenceServer/WebProxy/QelCsWebProxy.h"

#include "AppStandInInternal.h"

bool QelCsWebProxyInitialize()
{
    return AppStandInInitEntry(6);
}
void QelCsWebProxyUninitialize()
{
    AppStandInUninitEntry(6);
}
