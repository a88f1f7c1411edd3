// Stand-in for the media-session client module: init-table entry 0, which tests can make fail.
#include "SDK/Qel/Client/QelClientInit.h"

#include "AppStandInInternal.h"

bool QelClientInitialize()
{
    return AppStandInInitEntry(0);
}
void QelClientUninitialize()
{
    AppStandInUninitEntry(0);
}
