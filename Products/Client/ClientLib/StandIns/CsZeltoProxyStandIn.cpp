// Stand-in for the ZeltoProxy transport: init-table entry 5, which tests can make fail.
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxy.h"

#include "AppStandInInternal.h"

bool QelCsZeltoProxyInitialize()
{
    return AppStandInInitEntry(5);
}
void QelCsZeltoProxyUninitialize()
{
    AppStandInUninitEntry(5);
}
