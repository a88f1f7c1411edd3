#pragma once
// The virtual back end of the socket poller and its script. It never
// blocks: each wait reports the real readiness of the registered
// descriptors (poll with no timeout), changed by the next scripted cycle,
// if one is queued. Tests select it for the engines they construct.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocketPoller.h"

extern const QelSocketPollerOps kQelSocketPollerVirtualOps;

// Pollers constructed afterwards use this back end (NULL: epoll again).
void QelSocketPollerSetDefaultOpsForTesting(const QelSocketPollerOps* ops);

// One descriptor's readiness in a scripted cycle: the bits in set are
// reported whatever the socket says, the bits in clear are never reported.
struct QelSocketPollerVirtualReadiness
{
    int32_t handle;
    uint32_t set;
    uint32_t clear;
};

// Queues a cycle: the next wait that finds no earlier cycle queued uses it.
void QelSocketPollerVirtualScriptCycle(const QelSocketPollerVirtualReadiness* entries,
                                       size_t count);
// Queues a cycle whose wait fails with the error number.
void QelSocketPollerVirtualScriptFailure(int error);
// Forgets the script and the counters.
void QelSocketPollerVirtualReset();
// Waits so far, and the timeout the last one was given (negative: none).
uint64_t QelSocketPollerVirtualGetWaitCount();
QelTime QelSocketPollerVirtualGetLastTimeout();
