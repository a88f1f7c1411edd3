// The epoll back end of the socket poller: level-triggered registrations,
// one per descriptor, woken with a millisecond timeout rounded up.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "QelSocketPoller.h"

namespace
{

// Implements the poller operations table on Linux epoll. The state built by Open owns the epoll
// descriptor and goes back into Control, which edits registrations, into Wait, which copies ready
// tokens to the caller's array, and into Close, which releases both. Open and Wait report errors
// through errno, Control through its return value.
struct EpollState
{
    int fd;
};

// One epoll_wait fills at most this many entries from the stack; a full
// batch is followed by a look (no timeout) for the rest.
constexpr int kBatch = 256;

void* Open()
{
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* state = new (std::nothrow) EpollState{fd};
    if (!state)
    {
        // No state exists to carry the descriptor to Close, so it is closed here. errno is set
        // afterwards because close may change it.
        close(fd);
        errno = ENOMEM;
    }
    return state;
}

void Close(void* state)
{
    auto* s = static_cast<EpollState*>(state);
    close(s->fd);
    delete s;
}

int Control(void* state, int operation, int32_t handle, uint32_t mask, uint64_t token)
{
    auto* s = static_cast<EpollState*>(state);
    struct epoll_event event = {};
    if (mask & (1u << QEL_SOCKET_POLLER_READ))
        event.events |= EPOLLIN;
    if (mask & (1u << QEL_SOCKET_POLLER_WRITE))
        event.events |= EPOLLOUT;
    event.data.u64 = token;
    int op = operation == QEL_SOCKET_POLLER_ADD      ? EPOLL_CTL_ADD
             : operation == QEL_SOCKET_POLLER_MODIFY ? EPOLL_CTL_MOD
                                                     : EPOLL_CTL_DEL;
    return epoll_ctl(s->fd, op, handle, &event) == 0 ? 0 : errno;
}

uint32_t Readiness(uint32_t events)
{
    uint32_t r = 0;
    if (events & EPOLLIN)
        r |= QEL_SOCKET_POLLER_READABLE;
    if (events & EPOLLOUT)
        r |= QEL_SOCKET_POLLER_WRITABLE;
    if (events & EPOLLERR)
        r |= QEL_SOCKET_POLLER_ERROR;
    if (events & EPOLLHUP)
        r |= QEL_SOCKET_POLLER_HANGUP;
    return r;
}

int Wait(void* state, QelSocketPollerReady* ready, int capacity, QelTime timeout)
{
    auto* s = static_cast<EpollState*>(state);
    struct epoll_event batch[kBatch];
    int total = 0;
    int ms = QelSocketPollerTimeoutToMilliseconds(timeout);
    while (total < capacity)
    {
        int want = capacity - total < kBatch ? capacity - total : kBatch;
        int n = epoll_wait(s->fd, batch, want, ms);
        // Entries already copied outrank a later failure; -1 is returned just when the first call
        // fails, with errno from epoll_wait.
        if (n < 0)
            return total > 0 ? total : -1;
        for (int i = 0; i < n; ++i)
            ready[total + i] = {batch[i].data.u64, Readiness(batch[i].events)};
        total += n;
        if (n < want)
            break;
        // With capacity 300, a full batch of 256 leads to a second call for 44, which must not
        // sleep while 256 entries are in hand.
        ms = 0;
    }
    return total;
}

} // namespace

const QelSocketPollerOps kQelSocketPollerEpollOps = {"epoll", Open, Close, Control, Wait};
