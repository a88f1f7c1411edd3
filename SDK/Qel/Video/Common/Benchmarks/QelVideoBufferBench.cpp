// The deinterlacer on 1280 x 720 frames (all still, about one block in
// seven moved as in ffmpeg's interlaced testsrc2, all moved) and one
// AddFrame plus GetFrame of the video buffer at 30 frames/s on the manual
// clock. No peer: neither libyuv nor swscale has this deinterlacer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "QelDeinterlacer.h"
#include "QelVideoBuffer.h"
#include "QelVideoCommon.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

constexpr int W = 1280, H = 720;

void Fill(QelYuv420Image* image, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int y = 0; y < H; ++y)
    {
        uint8_t* row = QelYuv420ImageGetStartPixelY(image) + y * QelYuv420ImageGetPitchY(image);
        for (int x = 0; x < W; ++x)
            row[x] = uint8_t(rng());
    }
}

// Luma of `from` copied into `to`, except every `stride`-th block column.
void CopyLumaExceptBlocks(const QelYuv420Image* from, QelYuv420Image* to, int stride)
{
    for (int y = 0; y < H; ++y)
        for (int bx = 0; bx < W / 16; ++bx)
            if (stride == 0 || bx % stride != 0)
                memcpy(QelYuv420ImageGetStartPixelY(to) + y * QelYuv420ImageGetPitchY(to) + bx * 16,
                       QelYuv420ImageGetStartPixelY(from) + y * QelYuv420ImageGetPitchY(from) +
                           bx * 16,
                       16);
}

// Arg: 0 all still, 7 one block column in seven moved, 1 all moved.
void BM_Deinterlace720p(benchmark::State& state)
{
    QelVideoCommonInitialize();
    QelAllocator* a = QelMallocAllocatorGet();
    QelYuv420Image frames[2], work;
    QelYuv420ImageConstruct(&frames[0], W, H, QelPlanarAllocatorGetDefault(), a);
    QelYuv420ImageConstruct(&frames[1], W, H, QelPlanarAllocatorGetDefault(), a);
    QelYuv420ImageConstruct(&work, W, H, QelPlanarAllocatorGetDefault(), a);
    Fill(&frames[0], 1);
    Fill(&frames[1], 2);
    const int stride = int(state.range(0));
    if (stride != 1)
        CopyLumaExceptBlocks(&frames[0], &frames[1], stride);
    QelDeinterlacer d;
    QelDeinterlacerConstruct(&d, a);
    QelDeinterlacerDeinterlaceYuv420Image(&d, &frames[0]);
    int next = 1;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The frame arrives as captured: no history of its own processing.
        QelI420Copy(QelYuv420ImageGetStartPixelY(&frames[next]), W,
                    QelYuv420ImageGetStartPixelU(&frames[next]), W / 2,
                    QelYuv420ImageGetStartPixelV(&frames[next]), W / 2,
                    QelYuv420ImageGetStartPixelY(&work), uint32_t(QelYuv420ImageGetPitchY(&work)),
                    QelYuv420ImageGetStartPixelU(&work), uint32_t(QelYuv420ImageGetPitchU(&work)),
                    QelYuv420ImageGetStartPixelV(&work), uint32_t(QelYuv420ImageGetPitchV(&work)),
                    W, H);
        next ^= 1;
        state.ResumeTiming();
        QelDeinterlacerDeinterlaceYuv420Image(&d, &work);
        benchmark::DoNotOptimize(QelYuv420ImageGetStartPixelY(&work));
    }
    QelDeinterlacerDestruct(&d);
    QelYuv420ImageDestruct(&work);
    QelYuv420ImageDestruct(&frames[1]);
    QelYuv420ImageDestruct(&frames[0]);
    QelVideoCommonUninitialize();
}
BENCHMARK(BM_Deinterlace720p)->Arg(0)->Arg(7)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_VideoBufferAddGet(benchmark::State& state)
{
    QelVideoCommonInitialize();
    QelAllocator* a = QelMallocAllocatorGet();
    QelYuv420Image image;
    QelYuv420ImageConstruct(&image, W, H, QelPlanarAllocatorGetDefault(), a);
    QelVideoBuffer buffer;
    QelVideoBufferConstruct(&buffer, a);
    QelVideoFrame out;
    QelVideoFrameConstructDefault(&out, a);
    QelTimeSetManualMonotonicTimeForTesting(1000000000);
    QelVideoFrame frame;
    QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, a);
    for (auto _ : state)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(33333333);
        frame.elapsedTime += 33333333;
        QelVideoBufferAddFrame(&buffer, &frame);
        benchmark::DoNotOptimize(QelVideoBufferGetFrame(&buffer, &out));
    }
    QelTimeClearManualMonotonicTimeForTesting();
    QelVideoFrameDestruct(&frame);
    QelVideoFrameDestruct(&out);
    QelVideoBufferDestruct(&buffer);
    QelYuv420ImageDestruct(&image);
    QelVideoCommonUninitialize();
}
BENCHMARK(BM_VideoBufferAddGet);

} // namespace
