// Stand-in for the portal (SOAP) client: init-table entry 11, which tests can make fail.
#include "Products/Common/ZcsoapClient/AppZcsoapClient.h"

#include "AppStandInInternal.h"

bool AppZcsoapClientInitialize()
{
    return AppStandInInitEntry(11);
}
void AppZcsoapClientUninitialize()
{
    AppStandInUninitEntry(11);
}
