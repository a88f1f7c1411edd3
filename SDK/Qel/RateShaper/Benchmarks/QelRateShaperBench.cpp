// One packet through the shaper in steady state: fed, weighed and released
// by the timer, with one bit-rate tracker update, as the media session does
// for each outgoing packet. The timer manager runs on the same thread on the
// manual clock, which advances by each packet's byte time, so every packet
// that is fed also leaves. Reported: ns per packet and allocations per packet
// (expected 0) and packets sent per packet fed (about 1).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "QelRateShaper.h"
#include "QelRateTracker.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"

namespace
{

constexpr QelTime kSecond = 1000000000;

struct CountingAllocator
{
    QelAllocator base;
    long allocations = 0;
    CountingAllocator()
    {
        base.allocate = [](QelAllocator* a, size_t size)
        {
            ++static_cast<CountingAllocator*>(a->userData)->allocations;
            return std::malloc(size);
        };
        base.deallocate = [](QelAllocator*, void* block, size_t) { std::free(block); };
        base.maxSize = SIZE_MAX;
        base.userData = this;
    }
};

bool Send(void* sent, void*, uint32_t, uint32_t)
{
    ++*static_cast<long*>(sent);
    return true;
}
void Drop(void*, void*) {}

// Arguments: packet bytes, queue mix (0: NORM only, 1: HIGH/NORM/LOW in turn),
// per-queue statistics on or off.
void BM_FeedAndRelease(benchmark::State& state)
{
    const QelUint64 bytes = static_cast<QelUint64>(state.range(0));
    const bool mixed = state.range(1) != 0;
    QelRateShaperInitialize();
    QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    CountingAllocator allocator;
    QelTimerManager manager;
    QelTimerManagerConstruct(&manager, 16, 1, &allocator.base);
    QelRateShaperParams params{};
    params.queueSize = 1000;
    params.delayThreshold[0] = params.delayThreshold[1] = UINT64_MAX;
    for (int c = 2; c < 8; ++c)
        params.delayThreshold[c] = 200;
    params.dropOnFeed = 1;
    params.minFramesForLateDrop = 1;
    params.thinningDelay = 1000;
    params.statsEnabled = static_cast<uint8_t>(state.range(2));
    QelRateShaper shaper;
    long sent = 0;
    QelRateShaperConstruct(&shaper, &params, &manager, &sent, Send, Drop, &allocator.base);
    // At most a few hundred packets per 5 ms cycle: the queues never fill.
    const uint32_t bandwidth = 200000000;
    QelRateShaperSetAvailBandwidth(&shaper, bandwidth);
    const QelTime byteTime = static_cast<QelTime>(bytes * 8 * kSecond / bandwidth);
    QelRateTracker sentBits;
    QelRateTrackerConstruct(&sentBits, kSecond, &allocator.base);

    uint32_t i = 0;
    auto one = [&]
    {
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        const uint32_t queue = mixed ? 2 - i % 3 : 1;
        QelRateShaperFeedPacket(&shaper, reinterpret_cast<void*>(uintptr_t{i + 1}), bytes, i / 4,
                                static_cast<uint16_t>(i), queue, 2, 1);
        QelRateTrackerUpdateWithTime(&sentBits, bytes * 8, now);
        QelTimeSetManualMonotonicTimeForTesting(now + byteTime);
        QelTimerManagerExecute(&manager, 0);
        ++i;
    };
    for (int warm = 0; warm < 10000; ++warm)
        one();
    const long allocationsBefore = allocator.allocations;
    const long sentBefore = sent;
    for (auto _ : state)
        one();
    state.counters["allocs/packet"] =
        static_cast<double>(allocator.allocations - allocationsBefore) /
        static_cast<double>(state.iterations());
    state.counters["sent/packet"] =
        static_cast<double>(sent - sentBefore) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());

    QelRateTrackerDestruct(&sentBits);
    QelRateShaperDestruct(&shaper);
    QelTimerManagerDestruct(&manager);
    QelTimeClearManualMonotonicTimeForTesting();
    QelRateShaperUninitialize();
}

BENCHMARK(BM_FeedAndRelease)
    ->ArgNames({"bytes", "mixed", "stats"})
    ->Args({1200, 0, 0})
    ->Args({1200, 0, 1})
    ->Args({1200, 1, 1})
    ->Args({200, 1, 1});

} // namespace
