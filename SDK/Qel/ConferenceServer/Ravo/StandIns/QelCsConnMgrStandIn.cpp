// Stand-in for the connection manager until it lands: its init pair only.
#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"

bool QelCsConnMgrInitialize()
{
    return true;
}

void QelCsConnMgrUninitialize() {}
