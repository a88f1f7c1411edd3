#pragma once
// A group of worker threads, named "<pool name>-<index>", that take jobs
// {function, argument} from one bounded QelQueue. The number of threads can
// be changed while the pool runs: growth starts threads in free slots,
// shrinking queues retire orders behind the waiting jobs and returns once
// that many threads have obeyed them. Jobs still queued when the pool is
// destructed are discarded without running.
#include <cstdint>

#include "QelAllocator.h"
#include "QelMutex.h"
#include "QelQueue.h"
#include "QelTypes.h"
#include "SDK/Qel/Utils/QelVector.h"

typedef void (*QelThreadPoolFunction)(void* argument);

struct QelThreadPool
{
    char* name;     // strlen + 1 bytes from the allocator
    QelMutex mutex; // recursive; guards everything below but the queue
    QelSizeT targetThreads;
    QelQueue jobs;
    QelSizeT runningThreads; // started and not yet destructed
    // Slot i holds the thread record of the thread with index i, or NULL.
    QelVector_QelVoidPtr threads;
    int32_t priority; // for threads started from now on
    QelSizeT stackSize;
    QelAllocator* allocator;
};

QelThreadPool* QelThreadPoolConstruct(QelThreadPool* pool, const char* name, int32_t priority,
                                      QelSizeT stackSize, QelSizeT threadCount,
                                      QelSizeT queueCapacity, QelAllocator* allocator);
void QelThreadPoolDestruct(QelThreadPool* pool);
// Queues a job, waiting while the job queue is full. False when the pool has
// no thread target, the job cannot be allocated or the queue is stopped.
bool QelThreadPoolExecute(QelThreadPool* pool, QelThreadPoolFunction function, void* argument);
// As Execute, but only when the queue has room.
bool QelThreadPoolTryExecute(QelThreadPool* pool, QelThreadPoolFunction function, void* argument);
QelSizeT QelThreadPoolGetNumThreads(QelThreadPool* pool);
// A lower count blocks until enough threads have retired: never call it from
// a pool thread. On a failed increase the target falls back to the number of
// threads actually running.
bool QelThreadPoolSetNumThreads(QelThreadPool* pool, QelSizeT count);
bool QelThreadPoolSetThreadParameters(QelThreadPool* pool, int32_t priority, QelSizeT stackSize);
