// What every received frame pays for the periodic resource check when
// neither the bandwidth average nor the check is due: the renderer's CPU
// lock and two comparisons of the frame's time.
#include <benchmark/benchmark.h>

#include <cstring>

#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

void BM_ResourceCheckNothingDue(benchmark::State& state)
{
    // Only the fields a check that is not due reads: the lock and the times.
    static QelAppRenderer r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    QelMutexConstruct(&r.cpuMutex);
    r.monitorWindowSize = 5;
    const int64_t start = QelTimeGetCurrentMonotonicTime();
    r.lastAverageTime = r.connectTime = start;
    int64_t now = start;
    for (auto _ : state)
    {
        QelAppRendererResourceCheck_(&r, now);
        now += 1; // stays within the second
        benchmark::ClobberMemory();
    }
    if (r.connectTime != start || r.lastAverageTime != start)
        state.SkipWithError("a check ran");
    QelMutexDestruct(&r.cpuMutex);
}
BENCHMARK(BM_ResourceCheckNothingDue);

} // namespace
