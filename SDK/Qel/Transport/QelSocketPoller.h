#pragma once
// QelSocketPoller: the readiness layer under the socket engine. The engine
// thinks in filters (read, write) per descriptor, each with the listener as
// user data; the system underneath is level-triggered epoll, whose
// registrations are per descriptor with one interest mask.
//
// Interest changes are recorded when they are made (from any thread, under
// the engine's lock) and applied with epoll_ctl just before the next wait,
// so a change made while the engine waits takes effect in the next cycle,
// as the engine expects. The one exception is a descriptor whose interest
// falls to nothing: its registration goes at once, so that its owner may
// close it as soon as it has detached it, while the engine thread waits.
// Applying is forgiving where a descriptor was closed or its number reused
// behind the poller's back: removing a registration the system already
// dropped is not an error, a change the system no longer knows becomes a
// new registration, and every registration carries a generation, so that
// readiness reported for an older registration of the same number is never
// mistaken for the new one.
//
// Errors and hang-ups reach every armed filter of the descriptor: a connect
// that fails shows on the write filter, a reset on the read filter.
//
// How the layer waits is a back end (QelSocketPollerOps): epoll here, and a
// virtual one for tests (QelSocketPollerTesting.h) that never blocks and
// reports scripted readiness per cycle.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"

// Filters.
#define QEL_SOCKET_POLLER_READ 0
#define QEL_SOCKET_POLLER_WRITE 1

// Readiness bits reported by a back end.
#define QEL_SOCKET_POLLER_READABLE 0x1u
#define QEL_SOCKET_POLLER_WRITABLE 0x2u
#define QEL_SOCKET_POLLER_ERROR 0x4u
#define QEL_SOCKET_POLLER_HANGUP 0x8u

// Operations of QelSocketPollerOps::control.
#define QEL_SOCKET_POLLER_ADD 1
#define QEL_SOCKET_POLLER_MODIFY 2
#define QEL_SOCKET_POLLER_REMOVE 3

// One ready descriptor as the back end reports it: the token it was
// registered with and its readiness bits.
struct QelSocketPollerReady
{
    uint64_t token;
    uint32_t readiness;
};

struct QelSocketPollerOps
{
    const char* name;
    // The back end's state for one poller; NULL on failure (errno set).
    void* (*open)();
    void (*close)(void* state);
    // Registers, changes or removes the interest in a descriptor. The mask
    // holds 1 << filter for each filter wanted. 0 or the system error number.
    int (*control)(void* state, int operation, int32_t handle, uint32_t mask, uint64_t token);
    // Waits at most timeout nanoseconds (negative: without limit, 0: only
    // looks) and fills at most capacity entries. The count, or -1 with
    // errno set.
    int (*wait)(void* state, QelSocketPollerReady* ready, int capacity, QelTime timeout);
};

// The epoll back end.
extern const QelSocketPollerOps kQelSocketPollerEpollOps;

// What the engine dispatches: one filter of one descriptor.
struct QelSocketPollerEvent
{
    void* userData; // the engine blanks it (NULL) to skip the event
    int32_t handle;
    int32_t filter;
    uint32_t readiness;
};

struct QelSocketPollerEntry_;

struct QelSocketPoller
{
    const QelSocketPollerOps* ops;
    void* state;
    QelAllocator* allocator;
    QelSocketPollerEntry_* entries; // indexed by descriptor
    size_t entryCount;
    int32_t* dirty; // descriptors with changes not yet applied
    size_t dirtyCount;
    size_t dirtyCapacity;
    QelSocketPollerReady* ready;
    size_t readyCapacity;
    int readyCount;
    QelSocketPollerEvent* events; // twice readyCapacity
    size_t eventCount;
};

// ops NULL: the back end selected for the process (epoll unless a test
// chose another). NULL when the back end or the first arrays fail.
QelSocketPoller* QelSocketPollerConstruct(QelSocketPoller* poller, const QelSocketPollerOps* ops,
                                          QelAllocator* allocator);
void QelSocketPollerDestruct(QelSocketPoller* poller);
// Records that a filter of the descriptor is wanted or not, with the user
// data its events carry. False when the descriptor's record cannot grow.
bool QelSocketPollerSetInterest(QelSocketPoller* poller, int32_t handle, int32_t filter, bool on,
                                void* userData);
// Room for at least this many ready descriptors per wait; false when it
// cannot grow (the old room stays).
bool QelSocketPollerReserve(QelSocketPoller* poller, size_t descriptors);
inline size_t QelSocketPollerGetCapacity(const QelSocketPoller* poller)
{
    return poller->readyCapacity;
}
// Applies the recorded changes to the system.
void QelSocketPollerApply(QelSocketPoller* poller);
// Waits (see QelSocketPollerOps::wait); the count of ready descriptors, or
// -1 with errno set.
int QelSocketPollerWait(QelSocketPoller* poller, QelTime timeout);
// The events of the last wait, one per armed filter that fired, read
// before write for one descriptor. Valid until the next wait.
size_t QelSocketPollerCollect(QelSocketPoller* poller, QelSocketPollerEvent** events);

// A timeout in whole milliseconds for the system's wait, rounded up so that
// a wait never ends before its deadline: -1 for a negative timeout (no
// limit), INT32_MAX at most.
int32_t QelSocketPollerTimeoutToMilliseconds(QelTime timeout);
// The back end new pollers use.
const QelSocketPollerOps* QelSocketPollerGetDefaultOps();
