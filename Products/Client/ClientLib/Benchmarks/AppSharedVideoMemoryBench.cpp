// The shared video memory's frame path against libyuv's chain for the same
// work (BGRA bottom-up to I420, to UYVY, copy into the mapping), on frames of
// the two sizes a virtual camera is configured with. The program pins itself
// to one core (the first it may use, or QEL_BENCH_CPU), prints the ratio of
// the two from interleaved rounds, then runs the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"

namespace
{

struct Fixture
{
    Fixture()
    {
        QelOsInitialize();
        // The kernels the library's start selects for this processor.
        QelVideoCommonInitialize();
        char pattern[] = "/tmp/zsvm_XXXXXX";
        folder = mkdtemp(pattern);
        setenv("TMPDIR", folder.c_str(), 1);
        logic = std::make_unique<AppLogic>();
        AppLogicConstructRecordForTesting(logic.get(), nullptr, nullptr, QelMallocAllocatorGet());
        QelMutexConstruct(&logic->sharedMemoryLock);
        ok = AppLogicControlVideoSharedMemory(logic.get(), true);
        logic->state = APP_STATE_JOINED;
    }
    ~Fixture()
    {
        AppLogicControlVideoSharedMemory(logic.get(), false);
        QelMutexDestruct(&logic->sharedMemoryLock);
        AppLogicDestructRecordForTesting(logic.get());
        QelVideoCommonUninitialize();
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::string folder;
    std::unique_ptr<AppLogic> logic;
    bool ok = false;
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

std::vector<uint8_t> Picture(int width, int height)
{
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    uint32_t seed = 12345;
    for (size_t i = 0; i < bgra.size(); ++i)
    {
        seed = seed * 1103515245u + 12345u;
        bgra[i] = static_cast<uint8_t>((i / 4 % width) + (seed >> 28));
    }
    return bgra;
}

// The benchmark's frame size and picture; false (the run skipped) without
// shared memory.
bool Prepare(benchmark::State& state, int* width, int* height, std::vector<uint8_t>* bgra)
{
    if (!Shared().ok)
    {
        state.SkipWithError("no shared memory");
        return false;
    }
    *width = static_cast<int>(state.range(0));
    *height = static_cast<int>(state.range(1));
    *bgra = Picture(*width, *height);
    return true;
}

void Logic(benchmark::State& state)
{
    Fixture& f = Shared();
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    if (!Prepare(state, &width, &height, &bgra))
        return;
    for (auto _ : state)
    {
        LogicOnGlReadExtractedFrame(bgra.data(), static_cast<uint32_t>(bgra.size()), width, height,
                                    f.logic.get());
        benchmark::ClobberMemory();
    }
}

// libyuv's chain with its buffers made once.
struct LibyuvChain
{
    LibyuvChain(int w, int h)
        : width(w), height(h), y(static_cast<size_t>(w) * h),
          u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size()),
          packed(static_cast<size_t>(w) * h * 2)
    {
    }
    void Run(const uint8_t* bgra, uint8_t* mapping)
    {
        // Memory B,G,R,A is libyuv's "ARGB"; the negative height flips.
        libyuv::ARGBToI420(bgra, width * 4, y.data(), width, u.data(), width / 2, v.data(),
                           width / 2, width, -height);
        libyuv::I420ToUYVY(y.data(), width, u.data(), width / 2, v.data(), width / 2, packed.data(),
                           width * 2, width, height);
        std::memcpy(mapping, packed.data(), packed.size());
    }
    int width, height;
    std::vector<uint8_t> y, u, v, packed;
};

void Libyuv(benchmark::State& state)
{
    Fixture& f = Shared();
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    if (!Prepare(state, &width, &height, &bgra))
        return;
    LibyuvChain chain(width, height);
    for (auto _ : state)
    {
        chain.Run(bgra.data(), f.logic->sharedMemoryMapping);
        benchmark::ClobberMemory();
    }
}

// One core for the whole run: QEL_BENCH_CPU, else the first one allowed.
void Pin()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return;
    int cpu = -1;
    if (const char* chosen = std::getenv("QEL_BENCH_CPU"))
        cpu = std::atoi(chosen);
    for (int i = 0; cpu < 0 && i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0)
        std::printf("pinned to cpu %d\n", cpu);
}

// Rounds of a few frames of each road in turn; the medians of the per-frame
// times and their ratio.
void Compare(int width, int height)
{
    Fixture& f = Shared();
    if (!f.ok)
        return;
    const std::vector<uint8_t> bgra = Picture(width, height);
    LibyuvChain chain(width, height);
    auto frameTime = [](auto&& run)
    {
        constexpr int kFrames = 8;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i)
            run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                   .count() /
               kFrames;
    };
    std::vector<double> logic, libyuv;
    for (int round = 0; round < 41; ++round)
    {
        logic.push_back(frameTime(
            [&]
            {
                LogicOnGlReadExtractedFrame(bgra.data(), static_cast<uint32_t>(bgra.size()), width,
                                            height, f.logic.get());
            }));
        libyuv.push_back(frameTime([&] { chain.Run(bgra.data(), f.logic->sharedMemoryMapping); }));
    }
    auto median = [](std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double a = median(logic), b = median(libyuv);
    std::printf("%dx%d: LogicOnGlReadExtractedFrame %.3f ms, libyuv chain %.3f ms, ratio %.2f\n",
                width, height, a, b, a / b);
}

} // namespace

BENCHMARK(Logic)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(Libyuv)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    Pin();
    Compare(1920, 1080);
    Compare(1280, 720);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
