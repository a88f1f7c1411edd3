// The busiest road into the host: remote audio handed on by the renderer as
// out-event 2810. The logic's part (the renderer's frame callback building
// the record, with the allocations it makes counted) and the host's part
// (the out-event's JSON, its compact text and the frame written, here to
// /dev/null, as the out-event thread sends it) for 20 ms frames, 48 kHz
// stereo and 32 kHz mono. Four remote sources at 50 frames a second make 200
// of each a second. Run pinned to one core (taskset -c N).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Endpoints/ZeltoClientForWeb/Source/HostOutEvents.h"
#include "Endpoints/ZeltoClientForWeb/Source/ZeltoAgent.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "SDK/Qel/AppFramework/Tests/QelRemoteTestSupport.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

// Counts the blocks asked of it, handing the work to malloc.
struct CountingAllocator
{
    QelAllocator base{Allocate, Deallocate, SIZE_MAX, nullptr};
    uint64_t allocations = 0;
    static void* Allocate(QelAllocator* a, size_t size)
    {
        ++reinterpret_cast<CountingAllocator*>(a)->allocations;
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator*, void* block, size_t) { std::free(block); }
};

// The Os module up before any member that allocates.
struct OsUp
{
    OsUp() { QelOsInitialize(); }
};

// One remote audio frame of 20 ms and the record the logic makes of it.
struct Frame : OsUp
{
    Frame(uint32_t rate, uint32_t channels)
    {
        const uint32_t samples = rate / 50 * channels;
        std::vector<int16_t> pcmSamples(samples);
        for (uint32_t k = 0; k < samples; ++k)
            pcmSamples[k] = static_cast<int16_t>(k * 97 - 30000);
        QelPcmFrameConstruct(&pcm, 16, rate, channels, QelMallocAllocatorGet());
        QelPcmFrameSetSamples(&pcm, samples, pcmSamples.data());
        QelAudioFrameConstruct(&audio, &pcm, 0, 0, QelMallocAllocatorGet());
        QelAudioFrameSetEnergy(&audio, -20);
    }
    ~Frame()
    {
        QelAudioFrameDestruct(&audio);
        QelPcmFrameDestruct(&pcm);
    }
    QelPcmFrame pcm;
    QelAudioFrame audio;
    qeltest::Remote bee{"bee", QEL_SOURCETYPE_AUDIO};
};

struct Kept
{
    std::string record;
    static void Callback(int32_t, const void* data, uint32_t size, void* user)
    {
        static_cast<Kept*>(user)->record.assign(static_cast<const char*>(data), size);
    }
};

void BM_LogicAudioFrame(benchmark::State& state)
{
    Frame frame(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    Kept kept;
    CountingAllocator counting;
    AppLogic logic;
    AppLogicConstructRecordForTesting(&logic, Kept::Callback, &kept, &counting.base);
    const uint64_t before = counting.allocations;
    for (auto _ : state)
        ReceivedAcquiredAudioFrame(nullptr, &frame.bee.source, QelAudioFrameGetBase(&frame.audio),
                                   &logic);
    state.counters["allocations_per_frame"] =
        double(counting.allocations - before) / double(state.iterations());
    state.counters["record_bytes"] = double(kept.record.size());
    AppLogicDestructRecordForTesting(&logic);
}

void BM_HostAudioFrameJson(benchmark::State& state)
{
    Frame frame(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    Kept kept;
    AppLogic logic;
    AppLogicConstructRecordForTesting(&logic, Kept::Callback, &kept, QelMallocAllocatorGet());
    ReceivedAcquiredAudioFrame(nullptr, &frame.bee.source, QelAudioFrameGetBase(&frame.audio),
                               &logic);
    FILE* sink = std::fopen("/dev/null", "wb");
    ZeltoAgent::getInstance().setOutput(sink);
    for (auto _ : state)
    {
        Json::Value root;
        HostOutEventToJson(2810, kept.record.data(), static_cast<uint32_t>(kept.record.size()),
                           root);
        ZeltoAgent::getInstance().sendMessage(root, "OnOutEvent");
    }
    ZeltoAgent::getInstance().setOutput(nullptr);
    std::fclose(sink);
    AppLogicDestructRecordForTesting(&logic);
}

BENCHMARK(BM_LogicAudioFrame)->Args({48000, 2})->Args({32000, 1});
BENCHMARK(BM_HostAudioFrameJson)->Args({48000, 2})->Args({32000, 1});

} // namespace
