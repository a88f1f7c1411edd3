// The virtual back end of the socket poller: registrations kept in a map,
// readiness read with a poll that never blocks and changed by the script of
// the current cycle.
#include <poll.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "QelSocketPollerTesting.h"

namespace
{

// Stands in for the epoll back end in scripted tests. A state holds its own registrations, while
// the script, its counters and its mutex are shared by the whole process. Wait takes at most one
// queued cycle, samples registered descriptors with poll, applies the cycle's edits and reports
// what the registration's mask admits.
struct Registration
{
    uint32_t mask;
    uint64_t token;
};

struct VirtualState
{
    std::map<int32_t, Registration> registrations;
};

struct Cycle
{
    std::vector<QelSocketPollerVirtualReadiness> entries;
    int error; // non-zero: the wait fails with it
};

struct Script
{
    std::mutex mutex;
    std::deque<Cycle> cycles;
    uint64_t waits = 0;
    QelTime lastTimeout = 0;
};

// Built on first use, so that nothing runs when the program is loaded.
Script& TheScript()
{
    static Script script;
    return script;
}

void* Open()
{
    auto* state = new (std::nothrow) VirtualState;
    if (!state)
        errno = ENOMEM;
    return state;
}

void Close(void* state)
{
    delete static_cast<VirtualState*>(state);
}

int Control(void* state, int operation, int32_t handle, uint32_t mask, uint64_t token)
{
    auto* s = static_cast<VirtualState*>(state);
    auto it = s->registrations.find(handle);
    switch (operation)
    {
    case QEL_SOCKET_POLLER_ADD:
        // The return values follow epoll_ctl: EEXIST for a second add, ENOENT for changing or
        // removing an unknown handle.
        if (it != s->registrations.end())
            return EEXIST;
        s->registrations[handle] = {mask, token};
        return 0;
    case QEL_SOCKET_POLLER_MODIFY:
        if (it == s->registrations.end())
            return ENOENT;
        it->second = {mask, token};
        return 0;
    default:
        if (it == s->registrations.end())
            return ENOENT;
        s->registrations.erase(it);
        return 0;
    }
}

uint32_t RealReadiness(int32_t handle)
{
    struct pollfd entry = {handle, POLLIN | POLLOUT, 0};
    // A timeout, a failed poll and a descriptor that is not open all read as no readiness.
    if (poll(&entry, 1, 0) <= 0 || (entry.revents & POLLNVAL))
        return 0;
    uint32_t r = 0;
    if (entry.revents & POLLIN)
        r |= QEL_SOCKET_POLLER_READABLE;
    if (entry.revents & POLLOUT)
        r |= QEL_SOCKET_POLLER_WRITABLE;
    if (entry.revents & POLLERR)
        r |= QEL_SOCKET_POLLER_ERROR;
    if (entry.revents & POLLHUP)
        r |= QEL_SOCKET_POLLER_HANGUP;
    return r;
}

bool Reportable(uint32_t mask, uint32_t r)
{
    // Errors and hangups count for either direction, but a registration with neither direction is
    // not reported at all.
    const uint32_t trouble = QEL_SOCKET_POLLER_ERROR | QEL_SOCKET_POLLER_HANGUP;
    return ((mask & (1u << QEL_SOCKET_POLLER_READ)) &&
            (r & (QEL_SOCKET_POLLER_READABLE | trouble))) ||
           ((mask & (1u << QEL_SOCKET_POLLER_WRITE)) &&
            (r & (QEL_SOCKET_POLLER_WRITABLE | trouble)));
}

int Wait(void* state, QelSocketPollerReady* ready, int capacity, QelTime timeout)
{
    Script& script = TheScript();
    auto* s = static_cast<VirtualState*>(state);
    Cycle cycle{{}, 0};
    {
        // The cycle is moved out under the lock, so the script can be changed while this wait
        // polls. A wait that then fails has been counted too.
        std::lock_guard<std::mutex> lock(script.mutex);
        ++script.waits;
        script.lastTimeout = timeout;
        if (!script.cycles.empty())
        {
            cycle = std::move(script.cycles.front());
            script.cycles.pop_front();
        }
    }
    if (cycle.error != 0)
    {
        errno = cycle.error;
        return -1;
    }
    int count = 0;
    // Handles come in ascending order. Once capacity is reached the higher ones are skipped, and
    // script entries for them are lost with the popped cycle.
    for (const auto& [handle, registration] : s->registrations)
    {
        if (count == capacity)
            break;
        uint32_t r = RealReadiness(handle);
        // Clear goes before set, so a bit in both is reported. Readable with clear=readable and
        // set=error becomes error alone.
        for (const QelSocketPollerVirtualReadiness& e : cycle.entries)
            if (e.handle == handle)
                r = (r & ~e.clear) | e.set;
        // The mask decides whether to report, but r is passed on whole: a read-only registration
        // may also show the writable bit.
        if (Reportable(registration.mask, r))
            ready[count++] = {registration.token, r};
    }
    return count;
}

} // namespace

const QelSocketPollerOps kQelSocketPollerVirtualOps = {"virtual", Open, Close, Control, Wait};

void QelSocketPollerVirtualScriptCycle(const QelSocketPollerVirtualReadiness* entries, size_t count)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // The entries are copied, so the caller's array may go away after the call. An empty cycle
    // changes no readiness but still uses up one wait.
    script.cycles.push_back(Cycle{{entries, entries + count}, 0});
}

void QelSocketPollerVirtualScriptFailure(int error)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.cycles.push_back(Cycle{{}, error});
}

void QelSocketPollerVirtualReset()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Registrations belong to the states and survive the reset.
    script.cycles.clear();
    script.waits = 0;
    script.lastTimeout = 0;
}

uint64_t QelSocketPollerVirtualGetWaitCount()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.waits;
}

QelTime QelSocketPollerVirtualGetLastTimeout()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.lastTimeout;
}
