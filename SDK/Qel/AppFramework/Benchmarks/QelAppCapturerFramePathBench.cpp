// The camera frame path per 1280x720 YUYV frame encoded at 3/4 (960x540
// I420: conversion, scale, the last image kept, the outgoing frame built)
// against libyuv's YUY2ToI420 followed by a bilinear I420Scale.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <vector>

#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Three quarters of the input: 1280 * 3 / 4 = 960 and 720 * 3 / 4 = 540. The downsampling fraction
// set in BM_FramePath must agree with these.
constexpr int kOutWidth = 960;
constexpr int kOutHeight = 540;

const std::vector<uint8_t>& Picture()
{
    static std::vector<uint8_t> p;
    if (p.empty())
    {
        // YUYV takes two bytes per pixel, 1843200 in all. The pattern wraps at 256 and lifts the
        // odd bytes, which are the chroma, by 64.
        p.resize(size_t(kWidth) * kHeight * 2);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth * 2; ++x)
                p[size_t(y) * kWidth * 2 + x] = uint8_t(x * 7 + y * 3 + (x & 1) * 64);
    }
    return p;
}

void BM_FramePath(benchmark::State& state)
{
    QelAppFrameworkInitialize();
    QelAllocator* a = QelMallocAllocatorGet();
    QelAppCapturer c;
    QelAppCapturerConstruct(&c, 16, 9, 124416000, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                            a);
    c.effectiveDownsampling[0] = 3;
    c.effectiveDownsampling[1] = 4;
    QelVideoCapturerInfo info;
    // Fields not set below stay zero. The clearing has to come before the rate tracker and the
    // last image are constructed, or it would wipe them.
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    info.capturer = &c;
    info.pixelAspectChecked = 1;
    info.cropWidth = kWidth;
    info.cropHeight = kHeight;
    info.captureRate = info.encodeRate = 30;
    info.frameDivider = info.previewDivider = 1;
    QelRateTrackerConstruct(&info.captureRateTracker, QelTimeSecs(1), a);
    QelYuv420ImageConstructDefault(&info.lastImage, a);
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, "YUYV");
    const std::vector<uint8_t>& picture = Picture();
    QelTime t = 0;
    for (auto _ : state)
    {
        // A new frame around the same picture in each pass, so its construction and destruction
        // are part of the measured time.
        QelVideoFrame frame;
        QelVideoFrameConstructFromStaticBuffer(&frame, picture.data(), picture.size(), &format,
                                               kWidth, kHeight, 1, 1, t, t, a);
        ProcessVideoSampleWithScaleAndRotate(nullptr, &frame, &info);
        QelVideoFrameDestruct(&frame);
        // One thirtieth of a second in nanoseconds, in step with the capture and encode rates of
        // 30.
        t += 33333333;
    }
    // Guards the comparison: if the path did not leave a 960x540 image, the time measured belongs
    // to other work and the result is reported as an error.
    if (QelYuv420ImageGetWidth(&info.lastImage) != kOutWidth ||
        QelYuv420ImageGetHeight(&info.lastImage) != kOutHeight)
        state.SkipWithError("unexpected output size");
    QelYuv420ImageDestruct(&info.lastImage);
    QelRateTrackerDestruct(&info.captureRateTracker);
    QelAppCapturerDestruct(&c);
    QelAppFrameworkUninitialize();
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMicrosecond);

void BM_LibyuvConvertThenScale(benchmark::State& state)
{
    const std::vector<uint8_t>& picture = Picture();
    // I420 needs one and a half bytes per pixel: 1382400 for the full picture and 777600 for the
    // scaled one.
    std::vector<uint8_t> full(size_t(kWidth) * kHeight * 3 / 2);
    std::vector<uint8_t> out(size_t(kOutWidth) * kOutHeight * 3 / 2);
    uint8_t* y = full.data();
    // The planes lie back to back: 921600 bytes of luma, then U and V with 230400 each, a quarter
    // of the luma because chroma is halved both ways.
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + kWidth * kHeight / 4;
    uint8_t* oy = out.data();
    uint8_t* ou = oy + kOutWidth * kOutHeight;
    uint8_t* ov = ou + kOutWidth * kOutHeight / 4;
    for (auto _ : state)
    {
        // The strides are bytes per row: 2560 for packed YUY2, 1280 for luma and 640 for each
        // chroma plane.
        libyuv::YUY2ToI420(picture.data(), kWidth * 2, y, kWidth, u, kWidth / 2, v, kWidth / 2,
                           kWidth, kHeight);
        libyuv::I420Scale(y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight, oy, kOutWidth,
                          ou, kOutWidth / 2, ov, kOutWidth / 2, kOutWidth, kOutHeight,
                          libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibyuvConvertThenScale)->Unit(benchmark::kMicrosecond);

} // namespace
