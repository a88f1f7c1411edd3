// Stand-in for the contact manager until it lands: its init pair only.
#include "SDK/Qel/ConferenceServer/ContactMgr/QelCsContactMgr.h"

bool QelCsContactMgrInitialize()
{
    return true;
}

void QelCsContactMgrUninitialize() {}
