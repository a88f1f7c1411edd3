// Stand-in for the STUN module's init pair: nothing to start yet.
#include "SDK/Qel/Stun/QelStunInit.h"

bool QelStunInitialize()
{
    return true;
}

void QelStunUninitialize() {}
