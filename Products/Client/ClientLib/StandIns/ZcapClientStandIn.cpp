// Stand-in for the Zcap client: init-table entry 10, which tests can make fail.
#include "Products/Common/ZcapClient/AppZcapClient.h"

#include "AppStandInInternal.h"

bool AppZcapClientInitialize()
{
    return AppStandInInitEntry(10);
}
void AppZcapClientUninitialize()
{
    AppStandInUninitEntry(10);
}
