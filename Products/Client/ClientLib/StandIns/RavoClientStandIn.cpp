// Stand-in for the conference-manager (RAVO) client: init-table entry 9, which tests can make fail.
#include "Products/Common/RavoClient/AppRavoClient.h"

#include "AppStandInInternal.h"

bool AppRavoClientInitialize()
{
    return AppStandInInitEntry(9);
}
void AppRavoClientUninitialize()
{
    AppStandInUninitEntry(9);
}
