// A window's whole drawing of 1280 x 720 pictures through its OpenGL
// renderer (upload, conversion on the GPU, presentation), paced at 30
// pictures a second: the process's CPU time per frame, all threads
// included. Compare with the minimal loop of QelOpenGlSceneBench.cpp
// (minimal_cpu_ms at 1280 x 720) in the same run.
//
// The fixed-function upload (conversion to RGBA on the CPU, then the
// texture update) against libyuv's I420ToABGR and glTexSubImage2D of the
// same RGBA picture, run in turns on one context.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "QelOpenGlRenderer.h"
#include "QelWindow.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

double ProcessSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The window the benchmark draws into, on its own Xvfb; false (with the
// benchmark skipped) when there is none.
bool OpenWindow(benchmark::State& state, QelWindow* w)
{
    static XvfbForGl xvfb;
    static const bool started = xvfb.Start();
    if (!started || !QelUiInitialize())
    {
        state.SkipWithError("no Xvfb with GLX");
        return false;
    }
    QelWindowPlatformInitialize(&kQelWindowXlibOps);
    QelGlPlatformInitialize(nullptr);
    if (!QelWindowConstruct(w, "Bench", 1280, 720, nullptr, nullptr, QelMallocAllocatorGet()))
    {
        state.SkipWithError("no window");
        QelUiUninitialize();
        return false;
    }
    QelWindowShow(w);
    return true;
}

// Two 1280 x 720 pictures (diagonal ramps in luma) that differ.
void MakePictures(QelYuv420Image images[2], QelVideoFrame frames[2])
{
    QelAllocator* a = QelMallocAllocatorGet();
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
}

void FreePictures(QelYuv420Image images[2], QelVideoFrame frames[2])
{
    for (int i = 0; i < 2; ++i)
    {
        QelVideoFrameDestruct(&frames[i]);
        QelYuv420ImageDestruct(&images[i]);
    }
}

void BM_WindowRendererFrame(benchmark::State& state)
{
    QelWindow w;
    if (!OpenWindow(state, &w))
        return;
    QelYuv420Image images[2];
    QelVideoFrame frames[2];
    MakePictures(images, frames);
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
    FreePictures(images, frames);
    QelUiUninitialize();
}
BENCHMARK(BM_WindowRendererFrame)->Iterations(90)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VersionOneUploadAgainstLibyuv(benchmark::State& state)
{
    QelWindow w;
    if (!OpenWindow(state, &w))
        return;
    QelAllocator* a = QelMallocAllocatorGet();
    QelOpenGlRenderer r;
    if (!QelOpenGlRendererConstruct(&r, &w, a))
    {
        state.SkipWithError("no renderer");
        QelWindowDestruct(&w);
        QelUiUninitialize();
        return;
    }
    QelYuv420Image images[2];
    QelVideoFrame frames[2];
    MakePictures(images, frames);
    QelOpenGlContextMakeCurrent(&r.context);
    const QelGlApi* gl = QelGlGetApi();
    // The reference's texture: the same power-of-two size as the renderer's.
    GLuint texture = 0;
    gl->GenTextures(1, &texture);
    gl->BindTexture(GL_TEXTURE_2D, texture);
    gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2048, 1024, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    std::vector<uint8_t> rgba(size_t{1280} * 720 * 4);
    auto reference = [&](const QelYuv420Image* image)
    {
        libyuv::I420ToABGR(
            QelYuv420ImageGetStartPixelY(image), static_cast<int>(QelYuv420ImageGetPitchY(image)),
            QelYuv420ImageGetStartPixelU(image), static_cast<int>(QelYuv420ImageGetPitchU(image)),
            QelYuv420ImageGetStartPixelV(image), static_cast<int>(QelYuv420ImageGetPitchV(image)),
            rgba.data(), 1280 * 4, 1280, 720);
        gl->BindTexture(GL_TEXTURE_2D, texture);
        gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1280, 720, GL_RGBA, GL_UNSIGNED_BYTE,
                          rgba.data());
    };
    // One warm-up each: the renderer makes its texture and buffer here.
    QelOpenGlRendererRenderImageToTextureV1(&r, &images[0], 1280, 720);
    reference(&images[0]);
    gl->Finish();
    // The conversions alone as well, to tell the CPU's share from the upload's.
    std::vector<uint8_t> converted(rgba.size());
    double ours = 0, theirs = 0, oursConvert = 0, theirsConvert = 0;
    uint64_t n = 0;
    for (auto _ : state)
    {
        const QelYuv420Image* image = &images[n & 1];
        double start = WallSeconds();
        QelYuv420ImageToABGR(image, converted.data(), 1280 * 4, 0);
        oursConvert += WallSeconds() - start;
        start = WallSeconds();
        libyuv::I420ToABGR(
            QelYuv420ImageGetStartPixelY(image), static_cast<int>(QelYuv420ImageGetPitchY(image)),
            QelYuv420ImageGetStartPixelU(image), static_cast<int>(QelYuv420ImageGetPitchU(image)),
            QelYuv420ImageGetStartPixelV(image), static_cast<int>(QelYuv420ImageGetPitchV(image)),
            converted.data(), 1280 * 4, 1280, 720);
        theirsConvert += WallSeconds() - start;
        start = WallSeconds();
        QelOpenGlRendererRenderImageToTextureV1(&r, image, 1280, 720);
        gl->Finish();
        ours += WallSeconds() - start;
        start = WallSeconds();
        reference(image);
        gl->Finish();
        theirs += WallSeconds() - start;
        ++n;
    }
    state.counters["v1_upload_ms"] = ours * 1e3 / static_cast<double>(n);
    state.counters["libyuv_upload_ms"] = theirs * 1e3 / static_cast<double>(n);
    state.counters["ratio"] = ours / theirs;
    state.counters["v1_convert_ms"] = oursConvert * 1e3 / static_cast<double>(n);
    state.counters["libyuv_convert_ms"] = theirsConvert * 1e3 / static_cast<double>(n);
    gl->DeleteTextures(1, &texture);
    QelOpenGlContextClearCurrent(&r.context);
    QelOpenGlRendererDestruct(&r);
    QelWindowDestruct(&w);
    FreePictures(images, frames);
    QelUiUninitialize();
}
BENCHMARK(BM_VersionOneUploadAgainstLibyuv)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
