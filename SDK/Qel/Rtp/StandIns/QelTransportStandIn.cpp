// Stand-in for the transport library's init pair: nothing to start yet.
#include "SDK/Qel/Transport/QelTransportInit.h"

bool QelTransportInitialize()
{
    return true;
}

void QelTransportUninitialize() {}
