// The main-thread loop: the task queue and its waiters, timers and watched
// descriptors. How the loop thread sleeps and is woken belongs to the back
// end chosen at construction.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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

struct Timer
{
    QelTime due;
    QelTime interval; // 0: once
    QelMainLoopTaskFn fn;
    void* arg;
};

struct Watch
{
    int fd;
    uint32_t events;
    QelMainLoopWatchFn fn;
    void* arg;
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
    uint64_t nextId = 1;
    std::map<uint64_t, Timer> timers;
    std::map<uint64_t, Watch> watches;
    // The timer or watch whose callback runs now (0: none), so that a cancel
    // from another thread can wait for it to finish.
    uint64_t runningId = 0;
    std::thread::id runningThread{};
    std::condition_variable callbackDone;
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
        s->timers.clear();
        s->watches.clear();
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

// Marks id as running on this thread; with the mutex held.
static void BeginCallbackLocked(QelMainLoopState* s, uint64_t id)
{
    s->runningId = id;
    s->runningThread = std::this_thread::get_id();
}

static void EndCallback(QelMainLoopState* s)
{
    std::lock_guard<std::mutex> lock(s->mutex);
    s->runningId = 0;
    s->runningThread = std::thread::id();
    s->callbackDone.notify_all();
}

// The watched descriptors as the back end's wait takes them, with their ids.
static void CollectFds(QelMainLoopState* s, std::vector<QelMainLoopPollFd>* fds,
                       std::vector<uint64_t>* ids)
{
    std::lock_guard<std::mutex> lock(s->mutex);
    fds->clear();
    ids->clear();
    for (const auto& [id, w] : s->watches)
    {
        fds->push_back(QelMainLoopPollFd{w.fd, w.events, 0});
        ids->push_back(id);
    }
}

// Calls the watches that the wait found ready and that are still watched.
static size_t DispatchFds(QelMainLoopState* s, const std::vector<QelMainLoopPollFd>& fds,
                          const std::vector<uint64_t>& ids)
{
    size_t ran = 0;
    for (size_t i = 0; i < fds.size(); ++i)
    {
        if (!fds[i].ready)
            continue;
        Watch w;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            auto it = s->watches.find(ids[i]);
            if (s->stopped || it == s->watches.end())
                continue;
            w = it->second;
            BeginCallbackLocked(s, ids[i]);
        }
        w.fn(w.fd, fds[i].ready & (w.events | QEL_MAIN_LOOP_HANG_UP), w.arg);
        EndCallback(s);
        ++ran;
    }
    return ran;
}

// Calls every timer due at now once; a periodic one is due again an interval
// later, or an interval after now when it fell behind by more than that.
static size_t RunDueTimers(QelMainLoopState* s, QelTime now)
{
    std::vector<uint64_t> due;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        for (const auto& [id, t] : s->timers)
        {
            if (t.due <= now)
                due.push_back(id);
        }
    }
    size_t ran = 0;
    for (uint64_t id : due)
    {
        Timer t;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            auto it = s->timers.find(id);
            if (s->stopped || it == s->timers.end())
                continue;
            t = it->second;
            if (t.interval > 0)
            {
                QelTime next = t.due + t.interval;
                it->second.due = next > now ? next : now + t.interval;
            }
            else
                s->timers.erase(it);
            BeginCallbackLocked(s, id);
        }
        t.fn(t.arg);
        EndCallback(s);
        ++ran;
    }
    return ran;
}

// One pass without blocking: the descriptors ready now, the tasks queued now
// and the timers due now. The back end looks at the descriptors first, so a
// wake-up it consumes there belongs to tasks that this pass still runs.
static size_t Serve(QelMainLoop* loop, std::vector<QelMainLoopPollFd>* fds,
                    std::vector<uint64_t>* ids)
{
    QelMainLoopState* s = loop->state;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopped)
            return 0;
    }
    CollectFds(s, fds, ids);
    s->ops->wait(s->waker, fds->data(), fds->size(), 0);
    std::thread::id previous = s->loopThread.exchange(std::this_thread::get_id());
    size_t ran = DispatchFds(s, *fds, *ids);
    std::deque<Task> batch;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        batch.swap(s->tasks);
    }
    for (size_t i = 0; i < batch.size(); ++i)
    {
        bool stopped;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            stopped = s->stopped;
            if (stopped)
            {
                // A callback stopped the loop: the rest of the batch is dropped too.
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
    ran += RunDueTimers(s, QelTimeGetCurrentMonotonicTime());
    s->loopThread.store(previous);
    return ran;
}

size_t QelMainLoopRunPending(QelMainLoop* loop)
{
    std::vector<QelMainLoopPollFd> fds;
    std::vector<uint64_t> ids;
    return Serve(loop, &fds, &ids);
}

QelTime QelMainLoopNextTimerDue(const QelMainLoop* loop)
{
    std::lock_guard<std::mutex> lock(loop->state->mutex);
    QelTime next = -1;
    for (const auto& [id, t] : loop->state->timers)
    {
        if (next < 0 || t.due < next)
            next = t.due;
    }
    return next;
}

void QelMainLoopRun(QelMainLoop* loop)
{
    QelMainLoopState* s = loop->state;
    std::vector<QelMainLoopPollFd> fds;
    std::vector<uint64_t> ids;
    s->loopThread.store(std::this_thread::get_id());
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->stopped)
                break;
        }
        Serve(loop, &fds, &ids);
        s->loopThread.store(std::this_thread::get_id());
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->stopped)
                break;
        }
        // A task posted since the batch was taken has woken the back end, so
        // this wait returns at once; so does a descriptor still ready. A back
        // end that never blocks ends Run.
        QelTime next = QelMainLoopNextTimerDue(loop);
        QelTime timeout =
            next < 0 ? -1 : std::max<QelTime>(0, next - QelTimeGetCurrentMonotonicTime());
        CollectFds(s, &fds, &ids);
        if (!s->ops->wait(s->waker, fds.data(), fds.size(), timeout))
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

uint64_t QelMainLoopAddTimer(QelMainLoop* loop, QelTime delay, QelTime interval,
                             QelMainLoopTaskFn fn, void* arg)
{
    QelMainLoopState* s = loop->state;
    QelTime due = QelTimeGetCurrentMonotonicTime() + std::max<QelTime>(0, delay);
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopped || !fn)
            return 0;
        try
        {
            id = s->nextId++;
            s->timers.emplace(id, Timer{due, std::max<QelTime>(0, interval), fn, arg});
        }
        catch (const std::bad_alloc&)
        {
            return 0;
        }
    }
    // The loop may sleep with a later timeout than this timer's.
    WakeLoop(s);
    return id;
}

uint64_t QelMainLoopWatchDescriptor(QelMainLoop* loop, int fd, uint32_t events,
                                    QelMainLoopWatchFn fn, void* arg)
{
    QelMainLoopState* s = loop->state;
    if (fd < 0 || !fn)
        return 0;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopped)
            return 0;
        try
        {
            id = s->nextId++;
            s->watches.emplace(id, Watch{fd, events, fn, arg});
        }
        catch (const std::bad_alloc&)
        {
            return 0;
        }
    }
    // The loop sleeps on the descriptors it knew before.
    WakeLoop(s);
    return id;
}

bool QelMainLoopCancel(QelMainLoop* loop, uint64_t id)
{
    QelMainLoopState* s = loop->state;
    std::unique_lock<std::mutex> lock(s->mutex);
    bool found = s->timers.erase(id) + s->watches.erase(id) > 0;
    // The callback may be running on the loop thread right now (a one-shot
    // timer's even though it is no longer listed); the caller may free what
    // it uses once this returns.
    if (s->runningThread != std::this_thread::get_id())
        s->callbackDone.wait(lock, [&] { return s->runningId != id; });
    return found;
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
