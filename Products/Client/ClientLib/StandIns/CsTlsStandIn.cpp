// Stand-in for the TLS transport: init-table entry 7, which tests can make fail.
#include "SDK/Qel/ConferenceServer/Tls/QelCsTls.h"

#include "AppStandInInternal.h"

bool QelCsTlsInitialize()
{
    return AppStandInInitEntry(7);
}
void QelCsTlsUninitialize()
{
    AppStandInUninitEntry(7);
}
