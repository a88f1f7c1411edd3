// Timer manager against a std::priority_queue timer set with the same
// locking (one mutex) and lazy cancellation, the usual hand-rolled baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <vector>

#include "QelAllocator.h"
#include "QelInit.h"
#include "QelTimer.h"

namespace
{

// 2^60 lies so far ahead that timers started in the start and stop benchmarks do not come due
// while they run.
constexpr QelTime kFar = QelTime(1) << 60;

// The fixed seed gives the same times on every run, so the manager and the baseline get identical
// schedules for the same n. Results lie between base + 1 and base + 1000000.
std::vector<QelTime> Expiries(size_t n, QelTime base)
{
    std::mt19937_64 rng(7);
    std::vector<QelTime> times(n);
    for (auto& t : times)
        t = base + 1 + static_cast<QelTime>(rng() % 1000000);
    return times;
}

struct Counter
{
    // The timer manager reaches this count through the data pointer, the baseline through a lambda
    // that captures the Counter. Either way the Counter must outlive the timers.
    int64_t fired = 0;
    static void Fire(QelTimer*, void* data) { ++static_cast<Counter*>(data)->fired; }
};

// ---------------------------------------------------------------- baseline

class BaselineTimers
{
  public:
    // Ids are indexes into m_generation, so they must be below n.
    explicit BaselineTimers(size_t n) : m_generation(n, 0) {}
    void Start(size_t id, QelTime at, std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation[id]; // a restart cancels the old schedule
        m_heap.push(Entry{at, id, m_generation[id], std::move(fn)});
    }
    void Stop(size_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The heap entry stays where it is and merely goes stale. If Start made generation 1, this
        // makes it 2, and Execute drops the entry when its time comes because 1 no longer matches.
        ++m_generation[id];
    }
    // Pops the entries due at now in order of time and runs those whose generation is still
    // current. The result is the time of the next entry, which may be a stale one, or
    // QEL_TIME_NEVER when the heap is empty.
    QelTime Execute(QelTime now)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_heap.empty() && m_heap.top().at <= now)
        {
            // A copy is needed because top returns a reference into the heap, which pop
            // invalidates.
            Entry e = m_heap.top();
            m_heap.pop();
            if (e.generation != m_generation[e.id])
                continue; // stopped or restarted
            ++m_generation[e.id];
            // The callback runs without the lock so that it may call Start or Stop, which take the
            // same non-recursive mutex. The loop then looks at the heap afresh under the lock and
            // sees whatever the callback changed.
            lock.unlock();
            e.fn();
            lock.lock();
        }
        return m_heap.empty() ? QEL_TIME_NEVER : m_heap.top().at;
    }

  private:
    struct Entry
    {
        QelTime at;
        size_t id;
        uint64_t generation;
        std::function<void()> fn;
        // std::priority_queue keeps its largest element on top, so the comparison is reversed to
        // bring up the earliest time. Of 5 and 9, the entry at 9 counts as the smaller and 5 comes
        // out first.
        bool operator<(const Entry& o) const { return at > o.at; }
    };
    std::mutex m_mutex;
    std::priority_queue<Entry> m_heap;
    std::vector<uint64_t> m_generation;
};

// ---------------------------------------------------------------- start + stop

void BM_TimerStartStop(benchmark::State& state)
{
    QelOsInitialize();
    const size_t n = static_cast<size_t>(state.range(0));
    QelTimerManager tm;
    QelTimerManagerConstruct(&tm, n, 1, QelMallocAllocatorGet());
    Counter counter;
    std::vector<QelTimer> timers(n);
    for (auto& t : timers)
        QelTimerConstruct(&t, Counter::Fire, &counter, &tm);
    const std::vector<QelTime> times = Expiries(n, kFar);
    for (auto _ : state)
    {
        for (size_t i = 0; i < n; ++i)
            QelTimerStartAbsolute(&timers[i], times[i]);
        for (size_t i = 0; i < n; ++i)
            QelTimerStop(&timers[i]);
        benchmark::DoNotOptimize(QelTimerManagerExecute(&tm, 0));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    // The timers were constructed with a pointer to the manager, so they are destroyed before it,
    // and the Os layer is shut down last.
    for (auto& t : timers)
        QelTimerDestruct(&t);
    QelTimerManagerDestruct(&tm);
    QelOsUninitialize();
}
BENCHMARK(BM_TimerStartStop)->Arg(64)->Arg(4096);

// Start and Stop each advance the generation, so Execute finds every entry stale and runs no
// callback. Its time, kFar + 2000000, is beyond the latest possible expiry of kFar + 1000000, so
// each round ends with an empty heap.
void BM_BaselineStartStop(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    BaselineTimers timers(n);
    Counter counter;
    const std::vector<QelTime> times = Expiries(n, kFar);
    for (auto _ : state)
    {
        for (size_t i = 0; i < n; ++i)
            timers.Start(i, times[i], [&counter] { ++counter.fired; });
        for (size_t i = 0; i < n; ++i)
            timers.Stop(i);
        // Lazy cancellation leaves the entries behind: drain them as an
        // expiry pass would, or the heap grows without bound.
        benchmark::DoNotOptimize(timers.Execute(kFar + 2000000));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_BaselineStartStop)->Arg(64)->Arg(4096);

// ---------------------------------------------------------------- expiry

void BM_TimerExpiry(benchmark::State& state)
{
    QelOsInitialize();
    const size_t n = static_cast<size_t>(state.range(0));
    QelTimerManager tm;
    QelTimerManagerConstruct(&tm, n, 1, QelMallocAllocatorGet());
    Counter counter;
    std::vector<QelTimer> timers(n);
    for (auto& t : timers)
        QelTimerConstruct(&t, Counter::Fire, &counter, &tm);
    const std::vector<QelTime> times = Expiries(n, 0); // all in the past: due at once
    for (auto _ : state)
    {
        for (size_t i = 0; i < n; ++i)
            QelTimerStartAbsolute(&timers[i], times[i]);
        benchmark::DoNotOptimize(QelTimerManagerExecute(&tm, 0));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    // Each timer is started once per iteration and has to fire once. With 64 timers and 1000
    // iterations the count must be 64000, and any other total turns the result into an error.
    if (counter.fired != state.iterations() * static_cast<int64_t>(n))
        state.SkipWithError("timers lost");
    for (auto& t : timers)
        QelTimerDestruct(&t);
    QelTimerManagerDestruct(&tm);
    QelOsUninitialize();
}
BENCHMARK(BM_TimerExpiry)->Arg(64)->Arg(4096);

void BM_BaselineExpiry(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    BaselineTimers timers(n);
    Counter counter;
    const std::vector<QelTime> times = Expiries(n, 0);
    for (auto _ : state)
    {
        for (size_t i = 0; i < n; ++i)
            timers.Start(i, times[i], [&counter] { ++counter.fired; });
        // The latest expiry is 1000000, so this single call runs all n callbacks and leaves the
        // heap empty for the next round.
        benchmark::DoNotOptimize(timers.Execute(2000000));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_BaselineExpiry)->Arg(64)->Arg(4096);

} // namespace
