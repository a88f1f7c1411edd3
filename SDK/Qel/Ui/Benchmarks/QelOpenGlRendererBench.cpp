// A window's whole drawing of 1280 x 720 pictures through its OpenGL
// renderer (upload, conversion on the GPU, presentation), paced at 30
// pictures a second: the process's CPU time per frame, all threads
// included. Compare with the minimal loop of QelOpenGlSceneBench.cpp
// (minimal_cpu_ms at 1280 x 720) in the same run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "QelWindow.h"

namespace
{

double ProcessSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

void BM_WindowRendererFrame(benchmark::State& state)
{
    static XvfbForGl xvfb;
    static const bool started = xvfb.Start();
    if (!started || !QelUiInitialize())
    {
        state.SkipWithError("no Xvfb with GLX");
        return;
    }
    QelWindowPlatformInitialize(&kQelWindowXlibOps);
    QelGlPlatformInitialize(nullptr);
    QelAllocator* a = QelMallocAllocatorGet();
    QelWindow w;
    if (!QelWindowConstruct(&w, "Bench", 1280, 720, nullptr, nullptr, a))
    {
        state.SkipWithError("no window");
        QelUiUninitialize();
        return;
    }
    QelWindowShow(&w);
    QelYuv420Image images[2];
    QelVideoFrame frames[2];
    for (int i = 0; i < 2; ++i)
    {
        QelYuv420ImageConstruct(&images[i], 1280, 720, a, a);
        uint8_t* y = QelYuv420ImageGetStartPixelY(&images[i]);
        for (uint32_t row = 0; row < 720; ++row)
            for (uint32_t x = 0; x < 1280; ++x)
                y[row * QelYuv420ImageGetPitchY(&images[i]) + x] =
                    static_cast<uint8_t>(x + row + 40 * i);
        QelVideoFrameConstruct(&frames[i], &images[i], 1, 1, 0, 0, a);
    }
    QelRectangle r;
    QelRectangleSetMinAndMax(&r, 0, 0, 1280, 720);
    QelWindowRenderImageToRectSync(&w, &frames[0], &r); // the renderer is made here
    double seconds = 0;
    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        next += std::chrono::microseconds(33333);
        const double start = ProcessSeconds();
        QelWindowRenderImageToRectSync(&w, &frames[n & 1], &r);
        seconds += ProcessSeconds() - start;
        ++n;
        std::this_thread::sleep_until(next);
    }
    state.counters["renderer_cpu_ms"] = seconds * 1e3 / static_cast<double>(n);
    QelWindowDestruct(&w);
    for (int i = 0; i < 2; ++i)
    {
        QelVideoFrameDestruct(&frames[i]);
        QelYuv420ImageDestruct(&images[i]);
    }
    QelUiUninitialize();
}
BENCHMARK(BM_WindowRendererFrame)->Iterations(90)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
