// The virtual back end of the main loop: it never sleeps. Run serves the
// tasks queued at the time of the call and returns; tests pump the loop with
// QelMainLoopRunPending.
#include "QelMainLoopTesting.h"

namespace
{

int g_virtualWaker; // any non-NULL token

void* VirtualOpen()
{
    return &g_virtualWaker;
}

void VirtualClose(void*) {}

void VirtualWake(void*) {}

bool VirtualWait(void*)
{
    return false;
}

} // namespace

const QelMainLoopOps kQelMainLoopVirtualOps = {"virtual", VirtualOpen, VirtualClose, VirtualWake,
                                               VirtualWait};
