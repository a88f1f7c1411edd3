// The main-thread loop: the task queue and its waiters. How the loop thread
// sleeps and is woken belongs to the back end chosen at construction.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "QelMainLoop.h"
#include "QelMainLoopTesting.h"

namespace
{

// A waiter of QelMainLoopPerformAndWait lives on its caller's stack.
struct Waiter
{
    bool done = false;
    bool ran = false;
};

struct Task
{
    QelMainLoopTaskFn fn;
    void* arg;
    Waiter* waiter; // NULL for a plain post
};

std::atomic<QelMainLoop*> g_mainLoop{nullptr};

} // namespace

struct QelMainLoopState
{
    const QelMainLoopOps* ops = nullptr;
    void* waker = nullptr;
    mutable std::mutex mutex;
    std::condition_variable waiters; // signalled when a waited task finished or was dropped
    std::deque<Task> tasks;
    bool stopped = false;
    std::atomic<std::thread::id> loopThread{};
};

static void WakeLoop(QelMainLoopState* s)
{
    s->ops->wake(s->waker);
}

// Drops every queued task; must be called with the mutex held.
static void DropTasksLocked(QelMainLoopState* s)
{
    for (Task& t : s->tasks)
    {
        if (t.waiter)
            t.waiter->done = true; // ran stays false
    }
    s->tasks.clear();
    s->waiters.notify_all();
}

static void RunTask(QelMainLoopState* s, const Task& t)
{
    t.fn(t.arg);
    if (t.waiter)
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        t.waiter->ran = true;
        t.waiter->done = true;
        s->waiters.notify_all();
    }
}

QelMainLoop* QelMainLoopConstruct(QelMainLoop* loop, const QelMainLoopOps* ops,
                                  QelAllocator* allocator)
{
    if (!loop)
        return nullptr;
    void* memory = allocator ? QelAllocatorAllocate(allocator, sizeof(QelMainLoopState))
                             : ::operator new(sizeof(QelMainLoopState), std::nothrow);
    if (!memory)
        return nullptr;
    QelMainLoopState* s = new (memory) QelMainLoopState();
    s->ops = ops ? ops : &kQelMainLoopLinuxOps;
    s->waker = s->ops->open();
    if (!s->waker)
    {
        s->~QelMainLoopState();
        if (allocator)
            QelAllocatorDeallocate(allocator, memory, sizeof(QelMainLoopState));
        else
            ::operator delete(memory);
        return nullptr;
    }
    loop->state = s;
    loop->allocator = allocator;
    return loop;
}

void QelMainLoopDestruct(QelMainLoop* loop)
{
    if (!loop || !loop->state)
        return;
    QelMainLoopState* s = loop->state;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopped = true;
        DropTasksLocked(s);
    }
    QelMainLoop* expected = loop;
    g_mainLoop.compare_exchange_strong(expected, nullptr);
    s->ops->close(s->waker);
    s->~QelMainLoopState();
    if (loop->allocator)
        QelAllocatorDeallocate(loop->allocator, s, sizeof(QelMainLoopState));
    else
        ::operator delete(s);
    loop->state = nullptr;
}

size_t QelMainLoopRunPending(QelMainLoop* loop)
{
    QelMainLoopState* s = loop->state;
    std::deque<Task> batch;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopped)
            return 0;
        batch.swap(s->tasks);
    }
    std::thread::id previous = s->loopThread.exchange(std::this_thread::get_id());
    size_t ran = 0;
    for (size_t i = 0; i < batch.size(); ++i)
    {
        bool stopped;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            stopped = s->stopped;
            if (stopped)
            {
                // A task stopped the loop: the rest of the batch is dropped too.
                for (size_t j = i; j < batch.size(); ++j)
                {
                    if (batch[j].waiter)
                        batch[j].waiter->done = true;
                }
                s->waiters.notify_all();
            }
        }
        if (stopped)
            break;
        RunTask(s, batch[i]);
        ++ran;
    }
    s->loopThread.store(previous);
    return ran;
}

void QelMainLoopRun(QelMainLoop* loop)
{
    QelMainLoopState* s = loop->state;
    s->loopThread.store(std::this_thread::get_id());
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->stopped)
                break;
        }
        QelMainLoopRunPending(loop);
        s->loopThread.store(std::this_thread::get_id());
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->stopped)
                break;
        }
        // A task posted since the batch was taken has woken the back end, so
        // this wait returns at once; a back end that never blocks ends Run.
        if (!s->ops->wait(s->waker))
            break;
    }
    s->loopThread.store(std::thread::id());
}

void QelMainLoopStop(QelMainLoop* loop)
{
    QelMainLoopState* s = loop->state;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopped = true;
        DropTasksLocked(s);
    }
    WakeLoop(s);
}

bool QelMainLoopIsStopped(const QelMainLoop* loop)
{
    std::lock_guard<std::mutex> lock(loop->state->mutex);
    return loop->state->stopped;
}

bool QelMainLoopPost(QelMainLoop* loop, QelMainLoopTaskFn fn, void* arg)
{
    QelMainLoopState* s = loop->state;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopped)
            return false;
        s->tasks.push_back(Task{fn, arg, nullptr});
    }
    WakeLoop(s);
    return true;
}

bool QelMainLoopIsLoopThread(const QelMainLoop* loop)
{
    return loop->state->loopThread.load() == std::this_thread::get_id();
}

bool QelMainLoopPerformAndWait(QelMainLoop* loop, QelMainLoopTaskFn fn, void* arg)
{
    QelMainLoopState* s = loop->state;
    if (QelMainLoopIsLoopThread(loop))
    {
        if (QelMainLoopIsStopped(loop))
            return false;
        fn(arg);
        return true;
    }
    Waiter waiter;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->stopped)
        return false;
    s->tasks.push_back(Task{fn, arg, &waiter});
    lock.unlock();
    WakeLoop(s);
    lock.lock();
    s->waiters.wait(lock, [&] { return waiter.done; });
    return waiter.ran;
}

size_t QelMainLoopPendingCount(const QelMainLoop* loop)
{
    std::lock_guard<std::mutex> lock(loop->state->mutex);
    return loop->state->tasks.size();
}

void QelMainLoopSetMain(QelMainLoop* loop)
{
    g_mainLoop.store(loop);
}

QelMainLoop* QelMainLoopGetMain()
{
    return g_mainLoop.load();
}
