// The Linux back end of the main loop: the loop thread sleeps in poll() on
// an eventfd that any thread can signal.
#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "QelMainLoop.h"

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

bool EventFdWait(void* context)
{
    EventFdWaker* waker = static_cast<EventFdWaker*>(context);
    struct pollfd pfd = {waker->fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) > 0)
    {
        uint64_t value;
        ssize_t n;
        do
        {
            n = read(waker->fd, &value, sizeof value);
        } while (n < 0 && errno == EINTR);
    }
    return true;
}

} // namespace

const QelMainLoopOps kQelMainLoopLinuxOps = {"eventfd", EventFdOpen, EventFdClose, EventFdWake,
                                             EventFdWait};
