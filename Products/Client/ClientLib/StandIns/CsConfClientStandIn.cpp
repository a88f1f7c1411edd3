// Stand-in for the conference client: init-table entry 12, which tests can make fail.
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClient.h"

#include "AppStandInInternal.h"

bool QelCsConfClientInitialize()
{
    return AppStandInInitEntry(12);
}
void QelCsConfClientUninitialize()
{
    AppStandInUninitEntry(12);
}
