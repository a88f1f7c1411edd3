#pragma once
// Helpers of the socket engine, timer loop and sender tests: an engine run
// on its own thread, connected socket pairs, a latch, and waiting for a
// condition with a deadline.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"
#include "SDK/Qel/Transport/QelSocket.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"

namespace qeltest
{

// Polls the predicate until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& predicate,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
{
    return WaitUntil(predicate, limit);
}

// A one-shot gate: Wait blocks until Open, at most `limit` (false then): a
// gate that is never opened, because the code under test never got there or
// the test left early, fails the test instead of hanging its program.
class Latch
{
  public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, limit, [this] { return open_; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Two connected local sockets (stream or datagram) as QelSocket records.
struct SocketPair
{
    QelSocket end[2];
    explicit SocketPair(int type = SOCK_STREAM)
    {
        int handles[2] = {-1, -1};
        EXPECT_EQ(0, socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, handles));
        for (int i = 0; i < 2; ++i)
            end[i] = QelSocket{handles[i], AF_UNIX, -1};
    }
    ~SocketPair()
    {
        for (QelSocket& s : end)
            if (s.handle >= 0)
                close(s.handle);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// An engine executed on its own thread (deadline: no limit) until it is
// destroyed or the runner stops it.
class EngineRunner
{
  public:
    EngineRunner()
    {
        EXPECT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    }
    ~EngineRunner()
    {
        Stop();
        if (!destroyed_)
            QelSocketEngineDestruct(&engine);
    }
    // period: the longest wait of a cycle (0: none), as a timer loop with a
    // periodic timer would wait.
    void Start(QelTime period = 0)
    {
        thread_ = std::thread(
            [this, period]
            {
                for (;;)
                {
                    QelTime deadline =
                        period ? QelTimeGetCurrentMonotonicTime() + period : QEL_TIME_NEVER;
                    QelSocketEngineResult r = QelSocketEngineExecute(&engine, deadline);
                    ++cycles;
                    if (r == QEL_SOCKET_ENGINE_DESTRUCTED)
                    {
                        lastResult = r;
                        return;
                    }
                    if (stop_.load())
                        return;
                }
            });
    }
    void Stop()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        if (!destroyed_)
            QelSocketEngineUserWakeup(&engine);
        thread_.join();
    }
    // Destroys the engine while its thread waits in it; returns when
    // Destruct did. Between two cycles the engine is idle, and Destruct of an
    // idle engine frees it at once (its owner is not in it): the thread's
    // next cycle would then run on a freed engine. So this waits until the
    // thread is in the wait and no more cycles run (nothing is left to wake
    // it) before it destroys.
    void Destroy()
    {
        for (int settled = 0; settled < 5;)
        {
            const uint64_t before = cycles.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_mutex_lock(&engine.mutex);
            const bool waiting = engine.state == QEL_SOCKET_ENGINE_WAITING_;
            pthread_mutex_unlock(&engine.mutex);
            settled = waiting && cycles.load() == before ? settled + 1 : 0;
        }
        destroyed_ = true;
        QelSocketEngineDestruct(&engine);
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    QelSocketEngine engine;
    std::atomic<uint64_t> cycles{0};
    std::atomic<int> lastResult{-1};

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool destroyed_ = false;
};

} // namespace qeltest
