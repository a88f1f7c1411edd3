#include "QelMainLoop.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A waiter of QelMainLoopPerformAndWait lives on its caller's stack.
struct Waiter {
  bool done = false;
  bool ran = false;
};

struct Task {
  QelMainLoopTaskFn fn;
  void* arg;
  Waiter* waiter;  // NULL for a plain post
};

std::atomic<QelMainLoop*> s_mainLoop{nullptr};

}  // namespace

struct QelMainLoopState {
  QelMainLoopBackEnd_ backEnd;
  int eventFd = -1;
  mutable std::mutex mutex;
  std::condition_variable waiters;  // signalled when a waited task finished or was dropped
  std::deque<Task> tasks;
  bool stopped = false;
  std::atomic<std::thread::id> loopThread{};
};

static void WakeLoop(QelMainLoopState* s)
{
  if (s->eventFd < 0) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(s->eventFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the counter is already non-zero: the loop wakes anyway.
}

static void DrainWake(QelMainLoopState* s)
{
  uint64_t value;
  ssize_t n;
  do {
    n = read(s->eventFd, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

// Drops every queued task; must be called with the mutex held.
static void DropTasksLocked(QelMainLoopState* s)
{
  for (Task& t : s->tasks) {
    if (t.waiter) t.waiter->done = true;  // ran stays false
  }
  s->tasks.clear();
  s->waiters.notify_all();
}

static void RunTask(QelMainLoopState* s, const Task& t)
{
  t.fn(t.arg);
  if (t.waiter) {
    std::lock_guard<std::mutex> lock(s->mutex);
    t.waiter->ran = true;
    t.waiter->done = true;
    s->waiters.notify_all();
  }
}

QelMainLoop* QelMainLoopConstruct(QelMainLoop* loop, QelMainLoopBackEnd_ backEnd,
                                  QelAllocator* allocator)
{
  if (!loop) return nullptr;
  void* memory = allocator ? QelAllocatorAllocate(allocator, sizeof(QelMainLoopState))
                           : ::operator new(sizeof(QelMainLoopState), std::nothrow);
  if (!memory) return nullptr;
  QelMainLoopState* s = new (memory) QelMainLoopState();
  s->backEnd = backEnd;
  if (backEnd == QEL_MAIN_LOOP_BACK_END_EVENTFD) {
    s->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->eventFd < 0) {
      s->~QelMainLoopState();
      if (allocator) QelAllocatorDeallocate(allocator, memory, sizeof(QelMainLoopState));
      else ::operator delete(memory);
      return nullptr;
    }
  }
  loop->state = s;
  loop->allocator = allocator;
  return loop;
}

void QelMainLoopDestruct(QelMainLoop* loop)
{
  if (!loop || !loop->state) return;
  QelMainLoopState* s = loop->state;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->stopped = true;
    DropTasksLocked(s);
  }
  QelMainLoop* expected = loop;
  s_mainLoop.compare_exchange_strong(expected, nullptr);
  if (s->eventFd >= 0) close(s->eventFd);
  s->~QelMainLoopState();
  if (loop->allocator) QelAllocatorDeallocate(loop->allocator, s, sizeof(QelMainLoopState));
  else ::operator delete(s);
  loop->state = nullptr;
}

size_t QelMainLoopRunPending(QelMainLoop* loop)
{
  QelMainLoopState* s = loop->state;
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->stopped) return 0;
    batch.swap(s->tasks);
  }
  std::thread::id previous = s->loopThread.exchange(std::this_thread::get_id());
  size_t ran = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      stopped = s->stopped;
      if (stopped) {
        // A task stopped the loop: the rest of the batch is dropped too.
        for (size_t j = i; j < batch.size(); ++j) {
          if (batch[j].waiter) batch[j].waiter->done = true;
        }
        s->waiters.notify_all();
      }
    }
    if (stopped) break;
    RunTask(s, batch[i]);
    ++ran;
  }
  s->loopThread.store(previous);
  return ran;
}

void QelMainLoopRun(QelMainLoop* loop)
{
  QelMainLoopState* s = loop->state;
  if (s->backEnd == QEL_MAIN_LOOP_BACK_END_VIRTUAL) {
    QelMainLoopRunPending(loop);
    return;
  }
  s->loopThread.store(std::this_thread::get_id());
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->stopped) break;
    }
    QelMainLoopRunPending(loop);
    s->loopThread.store(std::this_thread::get_id());
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->stopped) break;
      if (!s->tasks.empty()) continue;
    }
    struct pollfd pfd = {s->eventFd, POLLIN, 0};
    int r = poll(&pfd, 1, -1);
    if (r > 0) DrainWake(s);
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
    if (s->stopped) return false;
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
  if (QelMainLoopIsLoopThread(loop)) {
    if (QelMainLoopIsStopped(loop)) return false;
    fn(arg);
    return true;
  }
  Waiter waiter;
  std::unique_lock<std::mutex> lock(s->mutex);
  if (s->stopped) return false;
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
  s_mainLoop.store(loop);
}

QelMainLoop* QelMainLoopGetMain()
{
  return s_mainLoop.load();
}
