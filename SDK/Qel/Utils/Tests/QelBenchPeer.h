#pragma once
// Measures a piece of our code against its peer (the standard library,
// OpenSSL, libexpat) in the same process. Each benchmark iteration is one
// round: both sides run once, in alternating order, so that load on a shared
// machine falls on both alike. Every side prepares its input outside the
// timed part (fresh copies to sort, empty maps). The counters give each
// side's median time per item and the median of the per-round ratios
// (ours / peer), which is the figure to report.
//
// Each side is timed on the thread's own processor-time clock, so that time
// the thread spends descheduled on a loaded machine counts for neither side.
//
// Memory is kept by the allocator for the whole run (no trimming, no mmap
// for large blocks), so that neither side times page faults of memory the
// other side just returned to the system.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace qelbench
{

inline void KeepMemory()
{
    static const bool once = []
    {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_TOP_PAD, 64 << 20);
        return true;
    }();
    (void)once;
}

struct Side
{
    std::function<void()> prepare; // untimed, may be empty
    std::function<void()> run;     // timed
};

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double ThreadNanoseconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

inline double TimeOnce(const Side& side)
{
    if (side.prepare)
        side.prepare();
    const double start = ThreadNanoseconds();
    side.run();
    return ThreadNanoseconds() - start;
}

// Register with ->UseManualTime(). `items` is what one run of a side handles
// (bytes, keys, packets), for the per-item counters.
inline void RunAgainstPeer(benchmark::State& state, const Side& ours, const Side& peer,
                           double items)
{
    KeepMemory();
    // One untimed round warms caches, the allocator's free lists and the
    // lazy set-up of both libraries.
    TimeOnce(ours);
    TimeOnce(peer);
    std::vector<double> a, b, ratio;
    bool oursFirst = true;
    for (auto _ : state)
    {
        double ta, tb;
        if (oursFirst)
        {
            ta = TimeOnce(ours);
            tb = TimeOnce(peer);
        }
        else
        {
            tb = TimeOnce(peer);
            ta = TimeOnce(ours);
        }
        oursFirst = !oursFirst;
        a.push_back(ta);
        b.push_back(tb);
        ratio.push_back(ta / tb);
        state.SetIterationTime((ta + tb) * 1e-9);
    }
    state.counters["ours_ns"] = Median(a) / items;
    state.counters["peer_ns"] = Median(b) / items;
    state.counters["ratio"] = Median(ratio);
}

} // namespace qelbench
