// One 1280x720 YUYV frame with padded rows from a scripted V4L2 device to the
// camera's frame callback, against libyuv's YUY2ToI420 over the same padded
// buffer. The camera's time runs on its capture thread from the moment the
// device hands the buffer over (VIDIOC_DQBUF) to the frame callback:
// conversion into a 4:2:0 image, the frame, QelVideoCapturerAddFrame.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Camera/QelCameraTesting.h"
#include "QelVideoCapturer.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"

namespace
{

constexpr int kWidth = 1280, kHeight = 720, kPadding = 64;
// YUYV takes 2 bytes per pixel, so a row is 2560 bytes of picture and 64 of padding, 2624 in all.
constexpr int kPitch = 2 * kWidth + kPadding;

std::vector<uint8_t> PaddedPicture()
{
    std::vector<uint8_t> picture(size_t(kPitch) * kHeight);
    // Adding the row number makes neighbouring rows differ; the sum is cut to its low 8 bits.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 13 + i / kPitch);
    return picture;
}

// Passes the arrival time from the capture thread to the benchmark thread. The plain field at is
// written before count is raised with release order, and read only after count was loaded with
// acquire order.
struct Arrival
{
    std::atomic<int64_t> count{0};
    int64_t at = 0; // steady clock, ns
};

void Arrived(QelVideoCapturer*, QelVideoFrame*, void* context)
{
    auto* a = static_cast<Arrival*>(context);
    a->at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
    a->count.fetch_add(1, std::memory_order_release);
}

void CameraPaddedYuyvToAddFrame(benchmark::State& state)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-camera-bench-XXXXXX";
    if (!mkdtemp(pattern))
    {
        state.SkipWithError("no folder");
        return;
    }
    const std::string folder = pattern;
    QelCameraLinuxSetDeviceFolderForTesting(folder.c_str());
    QelCameraLinuxSetSystemCallsForTesting(&kQelCameraScriptedSystemCalls);
    QelCameraInitialize(&kQelCameraLinuxOps);
    QelVideoCommonInitialize();
    QelVideoCapturerInitialize();
    QelCameraScriptedDevice d;
    d.path = folder + "/video0";
    d.card = "Bench";
    d.busInfo = "usb-1";
    d.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    QelCameraScriptedFormat f;
    f.pixelFormat = V4L2_PIX_FMT_YUYV;
    f.width = kWidth;
    f.height = kHeight;
    f.intervals = {{1, 30}};
    d.formats = {f};
    d.rowPadding = kPadding;
    QelCameraScriptedAdd(d);
    QelString name, id, maker;
    QelAllocator* a = QelMallocAllocatorGet();
    QelStringConstructCStr(&name, "Bench", a);
    // The id is "v4l2:" followed by the bus info and the card name given to the scripted device,
    // so the three have to change together.
    QelStringConstructCStr(&id, "v4l2:usb-1Bench", a);
    QelStringConstructCStr(&maker, "Bench", a);
    QelVideoCapturer camera;
    QelVideoCapturer* c = QelVideoCapturerConstruct(&camera, &name, &id, &maker, a);
    Arrival arrival;
    QelMediaFormat yuyv;
    QelMediaFormatConstructFromCStr(&yuyv, "YUYV");
    // A failed start does not return early: the teardown below still has to undo the test hooks
    // and remove the folder.
    if (!c || !QelVideoCapturerStart(c, kWidth, kHeight, &yuyv, 0, Arrived, &arrival))
        state.SkipWithError("camera did not start");
    else
    {
        const std::vector<uint8_t> picture = PaddedPicture();
        int64_t sent = 0;
        for (auto _ : state)
        {
            // Argument 1: the benchmark thread writes every frame into the
            // device's buffer, so the capture thread reads it from another
            // core's cache; 0: the four buffers are written once.
            const bool write = state.range(0) == 1 || sent < 8;
            // Spins until the scripted device takes the frame. A size of 0 hands over a buffer
            // without writing the picture into it.
            while (!QelCameraScriptedDeliver(d.path.c_str(), picture.data(),
                                             write ? picture.size() : 0, 0, 0))
                ;
            ++sent;
            // Waiting for each frame before sending the next makes sure that the arrival time read
            // below belongs to this frame.
            while (arrival.count.load(std::memory_order_acquire) < sent)
                ;
            const int64_t dequeued = QelCameraScriptedGetState(d.path.c_str()).lastDequeued;
            // The difference is in nanoseconds and manual time in seconds, so 500000 becomes
            // 0.0005.
            state.SetIterationTime(double(arrival.at - dequeued) * 1e-9);
        }
        QelVideoCapturerStop(c);
    }
    if (c)
        QelVideoCapturerDestruct(c);
    QelStringDestruct(&name);
    QelStringDestruct(&id);
    QelStringDestruct(&maker);
    QelVideoCapturerUninitialize();
    QelVideoCommonUninitialize();
    QelCameraInitialize(nullptr);
    QelCameraLinuxSetSystemCallsForTesting(nullptr);
    QelCameraLinuxSetDeviceFolderForTesting(nullptr);
    QelCameraScriptedReset();
    // rmdir removes only an empty folder, so the device file goes first.
    unlink(d.path.c_str());
    rmdir(folder.c_str());
}
// The interval is measured on the capture thread, so the benchmark reports the manual time instead
// of the time of its own loop.
BENCHMARK(CameraPaddedYuyvToAddFrame)->Arg(0)->Arg(1)->UseManualTime();

void LibyuvYuy2ToI420Padded(benchmark::State& state)
{
    const std::vector<uint8_t> picture = PaddedPicture();
    // In 4:2:0 each chroma plane has a quarter of the luma samples: 921600 for y, 230400 each for
    // u and v.
    std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
    for (auto _ : state)
    {
        // Passing the padded pitch as source stride makes libyuv step over the 64 extra bytes of
        // each row.
        libyuv::YUY2ToI420(picture.data(), kPitch, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                           kWidth / 2, kWidth, kHeight);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(LibyuvYuy2ToI420Padded)->UseRealTime();

} // namespace
