// Cost per received packet of the bandwidth adjustment, with the reads the
// media connection makes for every packet it sends.
#include <benchmark/benchmark.h>

#include "QelAba.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

void NoFeedback(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, uint32_t, int32_t)
{
}

void BM_AbaRtpPacketReceived(benchmark::State& state)
{
    QelAba aba;
    QelAbaConstruct(&aba, NoFeedback, "bench", nullptr, QelMallocAllocatorGet());
    QelTime now = 100000000000;
    uint32_t seq = 0;
    uint32_t ts = 0;
    for (auto _ : state)
    {
        // 1,200-byte packets at 1 Mbit/s; every 50th lost.
        now += 9600000;
        ts += 9600;
        QelTimeSetManualMonotonicTimeForTesting(now);
        if (++seq % 50 == 0)
            continue;
        QelTfrcExtensionHeader tfrc{40000, ts};
        QelAbaRtpPacketReceived(&aba, &tfrc, &seq, now, 1000000, nullptr);
        benchmark::DoNotOptimize(QelAbaGetRtt(&aba));
        benchmark::DoNotOptimize(QelAbaIncrementAndGetSessionSequence(&aba));
    }
    QelTimeClearManualMonotonicTimeForTesting();
    QelAbaDestruct(&aba);
}
BENCHMARK(BM_AbaRtpPacketReceived);

} // namespace
