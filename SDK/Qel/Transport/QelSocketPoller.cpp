// The socket poller: the interest records per descriptor, applying them to
// the back end, and turning the back end's readiness into filter events.
#include "QelSocketPoller.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "QelSocketPollerTesting.h"
#include "QelTransportInternal.h"

// Keeps, per descriptor, what the engine asked for beside what the back end has registered, and
// closes the gap in batches. A cycle runs in order: QelSocketPollerSetInterest updates an entry
// and lists it as dirty, QelSocketPollerApply registers the listed entries, QelSocketPollerWait
// fills the ready array, and QelSocketPollerCollect turns that array into events. The token given
// to the back end ties the halves together: it carries descriptor and generation, so Collect can
// find the entry again and drop stale reports. The arrays come from the poller's allocator and
// move when they grow, so pointers into them do not survive growth.
struct QelSocketPollerEntry_
{
    void* userData;        // as last asked for
    void* appliedUserData; // as registered with the back end
    uint32_t generation;   // of the current registration
    uint8_t wanted;        // mask of filters asked for
    uint8_t applied;       // mask registered with the back end
    bool dirty;            // listed in the poller's dirty array
};

namespace
{

constexpr size_t kInitialDescriptors = 64;
constexpr size_t kInitialReady = 1024;

// Atomic because pollers may be constructed on one thread while another changes the default.
std::atomic<const QelSocketPollerOps*> g_defaultOps{&kQelSocketPollerEpollOps};

// Grows an array of the allocator to at least needed elements (doubling),
// zero-filling the new ones. False leaves it as it was.
template <class T>
bool GrowArray(QelAllocator* allocator, T** array, size_t* capacity, size_t needed)
{
    if (needed <= *capacity)
        return true;
    // Starts from 1 when there is no array yet. With a capacity of 64 and 201 needed, the size
    // goes 64, 128, 256. Elements are moved with memcpy, so T must be trivially copyable.
    size_t size = *capacity ? *capacity : 1;
    while (size < needed)
        size *= 2;
    T* grown = static_cast<T*>(QelAllocatorAllocate(allocator, size * sizeof(T)));
    if (!grown)
        return false;
    std::memset(static_cast<void*>(grown), 0, size * sizeof(T));
    if (*array)
    {
        std::memcpy(static_cast<void*>(grown), *array, *capacity * sizeof(T));
        QelAllocatorDeallocate(allocator, *array, *capacity * sizeof(T));
    }
    *array = grown;
    *capacity = size;
    return true;
}

template <class T> void FreeArray(QelAllocator* allocator, T** array, size_t capacity)
{
    // The capacity must be the one the array was allocated with, because the allocator is told the
    // size again. A null array is skipped, which lets a half-built poller be torn down.
    if (*array)
        QelAllocatorDeallocate(allocator, *array, capacity * sizeof(T));
    *array = nullptr;
}

uint64_t TokenOf(int32_t handle, uint32_t generation)
{
    // Generation 3 and descriptor 5 give 0x0000000300000005. The descriptor is made unsigned
    // first; otherwise sign extension of a negative value would overwrite the generation bits.
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(handle);
}

void LogControlFailure(const char* what, int32_t handle, uint32_t mask, int error)
{
    QEL_LOG_ERROR(QelTransportGetSocketEngineLogCategory(),
                  "Socket poller failed to %s descriptor %d (filters %#x): %s (errno %d)", what,
                  handle, mask, std::strerror(error), error);
}

// Brings one descriptor's registration in line with what was asked for.
void ApplyEntry(QelSocketPoller* poller, int32_t handle, QelSocketPollerEntry_* e)
{
    const QelSocketPollerOps* ops = poller->ops;
    // Changes that cancel out cost no system call: if read is registered and write is switched on
    // and off again before the apply, wanted is back to equal applied.
    if (e->wanted == e->applied && e->userData == e->appliedUserData)
        return;
    if (e->wanted == 0)
    {
        // A closed descriptor has left the set already; nothing to report.
        ops->control(poller->state, QEL_SOCKET_POLLER_REMOVE, handle, 0, 0);
        e->applied = 0;
        e->appliedUserData = nullptr;
        return;
    }
    int error;
    if (e->applied == 0)
    {
        // A new generation for each new registration makes tokens of the previous one fail the
        // check in Collect. Entries start zero-filled, so the first registration has generation 1.
        ++e->generation;
        error = ops->control(poller->state, QEL_SOCKET_POLLER_ADD, handle, e->wanted,
                             TokenOf(handle, e->generation));
        // The system still holds a registration for this descriptor, so it is changed instead; the
        // modify also replaces the token, which brings in the new generation.
        if (error == EEXIST)
            error = ops->control(poller->state, QEL_SOCKET_POLLER_MODIFY, handle, e->wanted,
                                 TokenOf(handle, e->generation));
    }
    else
    {
        // The generation stays the same, as this is still the same registration. The user data is
        // not part of the token, so Collect looks it up in the entry.
        error = ops->control(poller->state, QEL_SOCKET_POLLER_MODIFY, handle, e->wanted,
                             TokenOf(handle, e->generation));
        if (error == ENOENT)
        {
            // The system forgot the descriptor (it was closed and opened
            // again under the same number).
            ++e->generation;
            error = ops->control(poller->state, QEL_SOCKET_POLLER_ADD, handle, e->wanted,
                                 TokenOf(handle, e->generation));
        }
    }
    if (error != 0)
    {
        LogControlFailure("register", handle, e->wanted, error);
        // With applied at 0, Collect ignores the descriptor, and the next attempt starts with an
        // add. The entry is no longer dirty, so that attempt comes only after another
        // QelSocketPollerSetInterest call.
        e->applied = 0;
        e->appliedUserData = nullptr;
        return;
    }
    // Copied only after the back end agreed, because Collect decides by the applied values, not by
    // the wanted ones.
    e->applied = e->wanted;
    e->appliedUserData = e->userData;
}

} // namespace

QelSocketPoller* QelSocketPollerConstruct(QelSocketPoller* poller, const QelSocketPollerOps* ops,
                                          QelAllocator* allocator)
{
    // Everything starts as null or zero, so QelSocketPollerDestruct can run after a failure at any
    // step below.
    std::memset(static_cast<void*>(poller), 0, sizeof(*poller));
    // The table is chosen once, here; changing the default later does not affect this poller.
    poller->ops = ops ? ops : QelSocketPollerGetDefaultOps();
    poller->allocator = allocator;
    if (!GrowArray(allocator, &poller->entries, &poller->entryCount, kInitialDescriptors) ||
        !GrowArray(allocator, &poller->dirty, &poller->dirtyCapacity, kInitialDescriptors) ||
        !QelSocketPollerReserve(poller, kInitialReady))
    {
        QelSocketPollerDestruct(poller);
        return nullptr;
    }
    poller->state = poller->ops->open();
    if (!poller->state)
    {
        // The reason open failed is saved across the cleanup, whose calls may overwrite errno.
        int error = errno;
        QelSocketPollerDestruct(poller);
        errno = error;
        return nullptr;
    }
    return poller;
}

void QelSocketPollerDestruct(QelSocketPoller* poller)
{
    // The state is null when construction failed before or in open, and there is then nothing to
    // close.
    if (poller->state)
        poller->ops->close(poller->state);
    poller->state = nullptr;
    FreeArray(poller->allocator, &poller->entries, poller->entryCount);
    FreeArray(poller->allocator, &poller->dirty, poller->dirtyCapacity);
    FreeArray(poller->allocator, &poller->ready, poller->readyCapacity);
    // The events array has no capacity field of its own; its size follows from readyCapacity, so
    // it must be freed before the counts are reset below.
    FreeArray(poller->allocator, &poller->events, 2 * poller->readyCapacity);
    poller->entryCount = poller->dirtyCapacity = poller->readyCapacity = 0;
    poller->dirtyCount = poller->eventCount = 0;
    poller->readyCount = 0;
}

bool QelSocketPollerSetInterest(QelSocketPoller* poller, int32_t handle, int32_t filter, bool on,
                                void* userData)
{
    if (handle < 0)
        return false;
    // Entries are indexed by descriptor, so descriptor 70 needs 71 of them and grows the first 64
    // to 128. The entry's address is taken only afterwards, since growing moves the array.
    if (!GrowArray(poller->allocator, &poller->entries, &poller->entryCount,
                   static_cast<size_t>(handle) + 1))
        return false;
    QelSocketPollerEntry_* e = &poller->entries[handle];
    // The flag keeps a descriptor from being listed twice, however often its interest changes
    // between two applies. Room is secured before anything is recorded, so a false return leaves
    // the wanted mask unchanged.
    if (!e->dirty)
    {
        if (!GrowArray(poller->allocator, &poller->dirty, &poller->dirtyCapacity,
                       poller->dirtyCount + 1))
            return false;
        poller->dirty[poller->dirtyCount++] = handle;
        e->dirty = true;
    }
    // Read (0) becomes bit 1 and write (1) becomes bit 2. The mask has eight bits, so a filter
    // must lie between 0 and 7.
    const uint8_t bit = static_cast<uint8_t>(1u << filter);
    if (on)
    {
        e->wanted |= bit;
        // Both filters of a descriptor share this one value: the latest call that switches a
        // filter on sets it for the other filter too. Switching one off leaves it alone while the
        // other is still wanted.
        e->userData = userData;
    }
    else
    {
        e->wanted &= static_cast<uint8_t>(~bit);
        if (e->wanted == 0)
        {
            e->userData = nullptr;
            if (e->applied != 0)
            {
                // Dropped at once, not at the next apply: the owner may close
                // the descriptor as soon as it has lost interest, and its
                // number may then name another socket. (A descriptor closed
                // already has left the set by itself; that is no error.)
                poller->ops->control(poller->state, QEL_SOCKET_POLLER_REMOVE, handle, 0, 0);
                // Readiness already fetched for this descriptor but not yet collected is dropped
                // by Collect from here on, and wanting it again leads to an add with a new
                // generation.
                e->applied = 0;
                e->appliedUserData = nullptr;
            }
        }
    }
    return true;
}

bool QelSocketPollerReserve(QelSocketPoller* poller, size_t descriptors)
{
    if (descriptors <= poller->readyCapacity)
        return true;
    size_t readyCapacity = poller->readyCapacity;
    QelSocketPollerReady* ready = poller->ready;
    if (!GrowArray(poller->allocator, &ready, &readyCapacity, descriptors))
        return false;
    // Two events per ready descriptor, one for each filter, is the most Collect can produce.
    QelSocketPollerEvent* events = static_cast<QelSocketPollerEvent*>(
        QelAllocatorAllocate(poller->allocator, 2 * readyCapacity * sizeof(QelSocketPollerEvent)));
    if (!events)
    {
        // Keep the old pair: the ready array must not outgrow the events.
        if (ready != poller->ready)
            FreeArray(poller->allocator, &ready, readyCapacity);
        return false;
    }
    // The old events are not carried over, so an array handed out by QelSocketPollerCollect is
    // invalid once the room has grown.
    FreeArray(poller->allocator, &poller->events, 2 * poller->readyCapacity);
    poller->ready = ready;
    poller->readyCapacity = readyCapacity;
    poller->events = events;
    poller->eventCount = 0;
    return true;
}

void QelSocketPollerApply(QelSocketPoller* poller)
{
    for (size_t i = 0; i < poller->dirtyCount; ++i)
    {
        int32_t handle = poller->dirty[i];
        QelSocketPollerEntry_* e = &poller->entries[handle];
        // Cleared along with the list, so that the next change can list the descriptor again.
        e->dirty = false;
        ApplyEntry(poller, handle, e);
    }
    poller->dirtyCount = 0;
}

int QelSocketPollerWait(QelSocketPoller* poller, QelTime timeout)
{
    // The back end takes an int, so a larger capacity is capped instead of wrapping to a negative
    // number.
    int capacity = poller->readyCapacity > static_cast<size_t>(INT_MAX)
                       ? INT_MAX
                       : static_cast<int>(poller->readyCapacity);
    poller->eventCount = 0;
    int n = poller->ops->wait(poller->state, poller->ready, capacity, timeout);
    // After a failed wait Collect sees no ready descriptors, rather than those of the cycle
    // before. The caller still gets the -1.
    poller->readyCount = n < 0 ? 0 : n;
    return n;
}

size_t QelSocketPollerCollect(QelSocketPoller* poller, QelSocketPollerEvent** events)
{
    size_t count = 0;
    for (int i = 0; i < poller->readyCount; ++i)
    {
        const QelSocketPollerReady& r = poller->ready[i];
        // Undoes TokenOf: the low half is the descriptor, the high half the generation.
        int32_t handle = static_cast<int32_t>(r.token & 0xffffffffu);
        uint32_t generation = static_cast<uint32_t>(r.token >> 32);
        if (handle < 0 || static_cast<size_t>(handle) >= poller->entryCount)
            continue;
        const QelSocketPollerEntry_* e = &poller->entries[handle];
        // Readiness of an older registration under the same number.
        if (e->generation != generation || e->applied == 0)
            continue;
        const uint32_t trouble = QEL_SOCKET_POLLER_ERROR | QEL_SOCKET_POLLER_HANGUP;
        // Only registered filters fire, and an error or hang-up counts for both. With read and
        // write registered, a lone hang-up gives two events, read first; with only read
        // registered, plain writability gives none. No bounds check is needed, as the array holds
        // two events for each ready entry.
        if ((e->applied & (1u << QEL_SOCKET_POLLER_READ)) &&
            (r.readiness & (QEL_SOCKET_POLLER_READABLE | trouble)))
            poller->events[count++] = {e->appliedUserData, handle, QEL_SOCKET_POLLER_READ,
                                       r.readiness};
        if ((e->applied & (1u << QEL_SOCKET_POLLER_WRITE)) &&
            (r.readiness & (QEL_SOCKET_POLLER_WRITABLE | trouble)))
            poller->events[count++] = {e->appliedUserData, handle, QEL_SOCKET_POLLER_WRITE,
                                       r.readiness};
    }
    poller->eventCount = count;
    *events = poller->events;
    return count;
}

int32_t QelSocketPollerTimeoutToMilliseconds(QelTime timeout)
{
    if (timeout < 0)
        return -1;
    // One nanosecond becomes 1 ms, 1,500,000 become 2 and 2,000,000 stay 2. Zero stays 0, so a
    // wait that only looks does not turn into a blocking one.
    QelTime ms = timeout / 1000000 + (timeout % 1000000 != 0 ? 1 : 0);
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

const QelSocketPollerOps* QelSocketPollerGetDefaultOps()
{
    // The acquire load pairs with the release store in the setter, so a table filled in before it
    // was set is seen complete by the thread that picks it up.
    return g_defaultOps.load(std::memory_order_acquire);
}

void QelSocketPollerSetDefaultOpsForTesting(const QelSocketPollerOps* ops)
{
    // Null puts the epoll back end back. Pollers that already exist keep the table they were
    // constructed with.
    g_defaultOps.store(ops ? ops : &kQelSocketPollerEpollOps, std::memory_order_release);
}
