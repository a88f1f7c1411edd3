// Stand-in for host-name resolution until the resolver lands: its module
// pair succeeds and holds nothing.
#include "SDK/Qel/Transport/QelHost.h"

bool QelHostInitialize()
{
    return true;
}

void QelHostUninitialize() {}
