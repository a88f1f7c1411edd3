#include "QelThreadPool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <semaphore.h>

#include "QelAssert.h"
#include "QelThread.h"

namespace
{

struct PoolThread_
{
    QelThread thread;
    bool exited; // set under the pool mutex when the thread obeyed a retire order
};

struct PoolThreadContext_
{
    QelThreadPool* pool;
    QelSizeT index;
};

// A job whose function is NULL is a retire order; its argument is a StopRecord_.
struct PoolJob_
{
    void* argument;
    QelThreadPoolFunction function;
};

struct StopRecord_
{
    QelSizeT threadsToStop; // guarded by the pool mutex
    sem_t semaphore;        // posted by the last retiring thread
};

inline QelVoidPtr* Slot(QelThreadPool* pool, QelSizeT index)
{
    return QelVector_QelVoidPtrAt(&pool->threads, index);
}

inline QelSizeT SlotCount(const QelThreadPool* pool)
{
    return QelVector_QelVoidPtrSize(&pool->threads);
}

void SemaphoreWait(sem_t* semaphore)
{
    int ret;
    do
    {
        ret = sem_wait(semaphore);
    } while (ret != 0 && errno == EINTR);
    QEL_ASSERT(ret == 0);
}

void FreeJob(QelThreadPool* pool, PoolJob_* job)
{
    QelAllocatorDeallocate(pool->allocator, job, sizeof(PoolJob_));
}

void* PoolThreadMain(QelThread*, void* data)
{
    PoolThreadContext_* context = static_cast<PoolThreadContext_*>(data);
    QelThreadPool* pool = context->pool;
    const QelSizeT index = context->index;
    QelAllocatorDeallocate(pool->allocator, context, sizeof(PoolThreadContext_));

    while (true)
    {
        QelVoidPtr item = NULL;
        const QelQueuePopStatus status = QelQueuePop(&pool->jobs, &item);
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            return NULL;
        PoolJob_* job = static_cast<PoolJob_*>(item);
        if (job->function == NULL)
        {
            StopRecord_* stop = static_cast<StopRecord_*>(job->argument);
            bool last;
            {
                QelMutexLocker lock(&pool->mutex);
                QEL_ASSERT(stop->threadsToStop != 0);
                last = --stop->threadsToStop == 0;
                static_cast<PoolThread_*>(*Slot(pool, index))->exited = true;
            }
            FreeJob(pool, job);
            // The stop record lives on the waiting caller's stack: this post
            // is the last touch.
            if (last)
                sem_post(&stop->semaphore);
            return NULL;
        }
        if (status == QEL_QUEUE_POP_STATUS_OK)
            job->function(job->argument);
        FreeJob(pool, job);
    }
}

// Caller holds the pool mutex.
bool StartThread(QelThreadPool* pool, QelSizeT index)
{
    PoolThread_* record =
        static_cast<PoolThread_*>(QelAllocatorAllocate(pool->allocator, sizeof(PoolThread_)));
    if (record == NULL)
        return false;
    record->exited = false;
    PoolThreadContext_* context = static_cast<PoolThreadContext_*>(
        QelAllocatorAllocate(pool->allocator, sizeof(PoolThreadContext_)));
    if (context == NULL)
    {
        QelAllocatorDeallocate(pool->allocator, record, sizeof(PoolThread_));
        return false;
    }
    context->pool = pool;
    context->index = index;
    char name[64];
    snprintf(name, sizeof(name), "%s-%lu", pool->name, static_cast<unsigned long>(index));
    bool ok = QelThreadConstruct(&record->thread, name, pool->priority, pool->stackSize,
                                 PoolThreadMain, context) != NULL;
    if (ok)
    {
        if (index < SlotCount(pool) && *Slot(pool, index) == NULL)
        {
            *Slot(pool, index) = record;
            ok = QelThreadStart(&record->thread);
            if (!ok)
                *Slot(pool, index) = NULL;
        }
        else
        {
            ok = false;
        }
        if (!ok)
            QelThreadDestruct(&record->thread);
    }
    if (!ok)
    {
        QelAllocatorDeallocate(pool->allocator, context, sizeof(PoolThreadContext_));
        QelAllocatorDeallocate(pool->allocator, record, sizeof(PoolThread_));
        return false;
    }
    ++pool->runningThreads;
    return true;
}

void DestructThreadInSlot(QelThreadPool* pool, QelSizeT index)
{
    PoolThread_* record = static_cast<PoolThread_*>(*Slot(pool, index));
    QEL_ASSERT(pool->runningThreads != 0);
    QelThreadDestruct(&record->thread);
    QelAllocatorDeallocate(pool->allocator, record, sizeof(PoolThread_));
    *Slot(pool, index) = NULL;
    --pool->runningThreads;
}

bool Submit(QelThreadPool* pool, QelThreadPoolFunction function, void* argument, bool wait)
{
    QEL_ASSERT(function != NULL);
    {
        QelMutexLocker lock(&pool->mutex);
        if (pool->targetThreads == 0)
            return false;
    }
    PoolJob_* job = static_cast<PoolJob_*>(QelAllocatorAllocate(pool->allocator, sizeof(PoolJob_)));
    if (job == NULL)
        return false;
    job->argument = argument;
    job->function = function;
    const bool pushed = wait ? QelQueuePush(&pool->jobs, job) : QelQueueTryPush(&pool->jobs, job);
    if (!pushed)
        FreeJob(pool, job);
    return pushed;
}

// Caller holds the pool mutex (exactly once); returns with it held.
bool Shrink(QelThreadPool* pool, QelSizeT count)
{
    StopRecord_ stop;
    if (sem_init(&stop.semaphore, 0, 0) != 0)
        return false;
    const QelSizeT oldTarget = pool->targetThreads;
    stop.threadsToStop = oldTarget - count;
    pool->targetThreads = count;
    // Retire orders queue behind the jobs already waiting. The pool mutex
    // stays held while pushing: a thread that takes an order waits for it,
    // but has already freed the queue slot the next push needs.
    QelSizeT queued = 0;
    for (; queued < oldTarget - count; ++queued)
    {
        PoolJob_* job =
            static_cast<PoolJob_*>(QelAllocatorAllocate(pool->allocator, sizeof(PoolJob_)));
        if (job == NULL)
            break;
        job->argument = &stop;
        job->function = NULL;
        if (!QelQueuePush(&pool->jobs, job))
        {
            FreeJob(pool, job);
            break;
        }
    }
    const bool complete = queued == oldTarget - count;
    if (!complete)
    {
        // Only the orders that made it into the queue will be obeyed: wait
        // for those and keep the target in step with the threads left.
        stop.threadsToStop -= (oldTarget - count) - queued;
        pool->targetThreads = oldTarget - queued;
    }
    if (queued != 0)
    {
        QelMutexUnlock(&pool->mutex);
        SemaphoreWait(&stop.semaphore);
        QelMutexLock(&pool->mutex);
        QEL_ASSERT(stop.threadsToStop == 0);
    }
    sem_destroy(&stop.semaphore);
    for (QelSizeT i = 0; i < SlotCount(pool); ++i)
    {
        PoolThread_* record = static_cast<PoolThread_*>(*Slot(pool, i));
        if (record != NULL && record->exited)
            DestructThreadInSlot(pool, i);
    }
    return complete;
}

// Caller holds the pool mutex.
bool Grow(QelThreadPool* pool, QelSizeT count)
{
    const QelSizeT toStart = count - pool->targetThreads;
    pool->targetThreads = count;
    const QelVoidPtr none = NULL;
    bool ok = SlotCount(pool) >= count || QelVector_QelVoidPtrResize(&pool->threads, count, &none);
    QelSizeT started = 0;
    for (QelSizeT i = 0; ok && i < SlotCount(pool) && started < toStart; ++i)
    {
        PoolThread_* record = static_cast<PoolThread_*>(*Slot(pool, i));
        if (record != NULL)
        {
            QEL_ASSERT(!record->exited);
            continue;
        }
        ok = StartThread(pool, i);
        if (ok)
            ++started;
    }
    if (!ok)
    {
        // The target must never promise more threads than run: a later
        // decrease would queue retire orders that nobody obeys and wait
        // forever for them.
        pool->targetThreads = pool->runningThreads;
    }
    return ok;
}

} // namespace

QelThreadPool* QelThreadPoolConstruct(QelThreadPool* pool, const char* name, int32_t priority,
                                      QelSizeT stackSize, QelSizeT threadCount,
                                      QelSizeT queueCapacity, QelAllocator* allocator)
{
    QEL_ASSERT(pool != NULL);
    QEL_ASSERT(name != NULL);
    QEL_ASSERT(allocator != NULL);
    const QelSizeT nameSize = strlen(name) + 1;
    pool->allocator = allocator;
    pool->name = static_cast<char*>(QelAllocatorAllocate(allocator, nameSize));
    if (pool->name == NULL)
        return NULL;
    memcpy(pool->name, name, nameSize);
    if (QelMutexConstruct(&pool->mutex) == NULL)
    {
        QelAllocatorDeallocate(allocator, pool->name, nameSize);
        return NULL;
    }
    if (QelQueueConstruct(&pool->jobs, queueCapacity, allocator) == NULL)
    {
        QelMutexDestruct(&pool->mutex);
        QelAllocatorDeallocate(allocator, pool->name, nameSize);
        return NULL;
    }
    const QelVoidPtr none = NULL;
    if (QelVector_QelVoidPtrConstructN(&pool->threads, threadCount, &none, allocator) == NULL)
    {
        QelQueueDestruct(&pool->jobs);
        QelMutexDestruct(&pool->mutex);
        QelAllocatorDeallocate(allocator, pool->name, nameSize);
        return NULL;
    }
    pool->runningThreads = 0;
    pool->targetThreads = threadCount;
    pool->priority = priority;
    pool->stackSize = stackSize;
    bool ok = true;

    QelMutexLock(&pool->mutex);
    for (QelSizeT i = 0; ok && i < threadCount; ++i)
        ok = StartThread(pool, i);
    if (!ok)
    {
        QelQueueStop(&pool->jobs);
        for (QelSizeT i = 0; i < SlotCount(pool); ++i)
        {
            if (*Slot(pool, i) != NULL)
                DestructThreadInSlot(pool, i);
        }
        QelMutexUnlock(&pool->mutex);
        QelVector_QelVoidPtrDestruct(&pool->threads);
        QelQueueDestruct(&pool->jobs);
        QelMutexDestruct(&pool->mutex);
        QelAllocatorDeallocate(allocator, pool->name, nameSize);
        return NULL;
    }
    QEL_ASSERT(pool->runningThreads == pool->targetThreads);
    QelMutexUnlock(&pool->mutex);
    return pool;
}

void QelThreadPoolDestruct(QelThreadPool* pool)
{
    QelQueueStop(&pool->jobs);
    // The threads drain what is queued without running it (status Stopped)
    // and end when the queue is empty.
    // No pool lock while joining: a job still running may ask the pool for
    // its thread count. No retire order is in flight, so the threads no
    // longer touch the slots.
    for (QelSizeT i = 0; i < SlotCount(pool); ++i)
    {
        if (*Slot(pool, i) != NULL)
            DestructThreadInSlot(pool, i);
    }
    // With no thread left (a pool lowered to 0) the jobs are still queued.
    QelVoidPtr item;
    while (QelQueueTryPop(&pool->jobs, &item) != QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
        FreeJob(pool, static_cast<PoolJob_*>(item));
    QelVector_QelVoidPtrDestruct(&pool->threads);
    QelAllocatorDeallocate(pool->allocator, pool->name, strlen(pool->name) + 1);
    pool->name = NULL;
    QelQueueDestruct(&pool->jobs);
    QelMutexDestruct(&pool->mutex);
}

bool QelThreadPoolExecute(QelThreadPool* pool, QelThreadPoolFunction function, void* argument)
{
    return Submit(pool, function, argument, true);
}

bool QelThreadPoolTryExecute(QelThreadPool* pool, QelThreadPoolFunction function, void* argument)
{
    return Submit(pool, function, argument, false);
}

QelSizeT QelThreadPoolGetNumThreads(QelThreadPool* pool)
{
    QelMutexLocker lock(&pool->mutex);
    return pool->targetThreads;
}

bool QelThreadPoolSetNumThreads(QelThreadPool* pool, QelSizeT count)
{
    QelMutexLocker lock(&pool->mutex);
    if (count == pool->targetThreads)
        return true;
    if (count > pool->targetThreads)
        return Grow(pool, count);
    return Shrink(pool, count);
}

bool QelThreadPoolSetThreadParameters(QelThreadPool* pool, int32_t priority, QelSizeT stackSize)
{
    QelMutexLocker lock(&pool->mutex);
    pool->priority = priority;
    pool->stackSize = stackSize;
    return true;
}
