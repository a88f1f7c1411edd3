// The Linux back end of the main loop: the loop thread sleeps in poll() on
// an eventfd that any thread can signal and on the watched descriptors.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "QelMainLoopInternal.h"

namespace
{

struct EventFdWaker
{
    int fd;
};

void* EventFdOpen()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    EventFdWaker* waker = new (std::nothrow) EventFdWaker{fd};
    if (!waker)
        close(fd);
    return waker;
}

void EventFdClose(void* context)
{
    EventFdWaker* waker = static_cast<EventFdWaker*>(context);
    close(waker->fd);
    delete waker;
}

void EventFdWake(void* context)
{
    EventFdWaker* waker = static_cast<EventFdWaker*>(context);
    uint64_t one = 1;
    ssize_t n;
    do
    {
        n = write(waker->fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is already non-zero: the loop wakes anyway.
}

bool EventFdWait(void* context, QelMainLoopPollFd* fds, size_t count, QelTime timeout)
{
    EventFdWaker* waker = static_cast<EventFdWaker*>(context);
    std::vector<struct pollfd> pfds;
    pfds.reserve(count + 1);
    pfds.push_back({waker->fd, POLLIN, 0});
    for (size_t i = 0; i < count; ++i)
        pfds.push_back({fds[i].fd, QelMainLoopToPollEvents(fds[i].events), 0});
    // Rounded up, so that a timer is never served before it is due.
    constexpr QelTime kMs = QelTimeMsecs(1);
    int ms = timeout < 0 ? -1 : int(std::min<QelTime>((timeout + kMs - 1) / kMs, INT32_MAX));
    if (poll(pfds.data(), pfds.size(), ms) <= 0)
        return true;
    if (pfds[0].revents)
    {
        uint64_t value;
        ssize_t n;
        do
        {
            n = read(waker->fd, &value, sizeof value);
        } while (n < 0 && errno == EINTR);
    }
    for (size_t i = 0; i < count; ++i)
        fds[i].ready = QelMainLoopFromPollEvents(pfds[i + 1].revents);
    return true;
}

} // namespace

const QelMainLoopOps kQelMainLoopLinuxOps = {"eventfd", EventFdOpen, EventFdClose, EventFdWake,
                                             EventFdWait};
