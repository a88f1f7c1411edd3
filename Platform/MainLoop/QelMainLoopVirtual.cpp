// The virtual back end of the main loop: it never sleeps. Run serves what is
// due at the time of the call and returns; tests pump the loop with
// QelMainLoopRunPending and drive its timers with the manual clock. Watched
// descriptors are looked at without waiting.
#include <vector>

#include "QelMainLoopInternal.h"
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

bool VirtualWait(void*, QelMainLoopPollFd* fds, size_t count, QelTime)
{
    std::vector<struct pollfd> pfds;
    for (size_t i = 0; i < count; ++i)
        pfds.push_back({fds[i].fd, QelMainLoopToPollEvents(fds[i].events), 0});
    if (count && poll(pfds.data(), count, 0) > 0)
    {
        for (size_t i = 0; i < count; ++i)
            fds[i].ready = QelMainLoopFromPollEvents(pfds[i].revents);
    }
    return false;
}

} // namespace

const QelMainLoopOps kQelMainLoopVirtualOps = {"virtual", VirtualOpen, VirtualClose, VirtualWake,
                                               VirtualWait};
