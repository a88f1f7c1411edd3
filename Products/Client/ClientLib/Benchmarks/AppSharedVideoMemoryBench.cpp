// The shared video memory's frame path against libyuv's chain for the same
// work (BGRA bottom-up to I420, to UYVY, copy into the mapping), on frames of
// the two sizes a virtual camera is configured with. Run pinned to one core
// (taskset -c N).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

struct Fixture
{
    Fixture()
    {
        QelOsInitialize();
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

void Libyuv(benchmark::State& state)
{
    Fixture& f = Shared();
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    if (!Prepare(state, &width, &height, &bgra))
        return;
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    std::vector<uint8_t> u(static_cast<size_t>(width / 2) * (height / 2));
    std::vector<uint8_t> v(u.size());
    std::vector<uint8_t> packed(static_cast<size_t>(width) * height * 2);
    for (auto _ : state)
    {
        // Memory B,G,R,A is libyuv's "ARGB"; the negative height flips.
        libyuv::ARGBToI420(bgra.data(), width * 4, y.data(), width, u.data(), width / 2, v.data(),
                           width / 2, width, -height);
        libyuv::I420ToUYVY(y.data(), width, u.data(), width / 2, v.data(), width / 2, packed.data(),
                           width * 2, width, height);
        std::memcpy(f.logic->sharedMemoryMapping, packed.data(), packed.size());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(Logic)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(Libyuv)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
