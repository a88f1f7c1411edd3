// The camera back ends over the Linux camera layer with a scripted V4L2
// device in the kernel's place: modes from format ranges, matching a start,
// the automatic adjustments, frames (stamps, mirroring, padded rows against
// libyuv on pictures made by ffmpeg), the legacy back end chosen by
// ZELTO_VIDEO_FRAMEWORK, and the camera list hearing cameras come and go.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libyuv.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Camera/QelCameraTesting.h"
#include "QelDeviceManagerTesting.h"
#include "QelVideoCapturer.h"
#include "QelVideoCapturerManager.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

using qeltest::LogCapture;

// The text form in which the tests compare modes: size, interval in nanoseconds and media code, so
// 640x480 at 30 frames a second in YUYV reads "640x480@33333333/YUYV".
std::string Describe(const QelVideoCapturerCapability* c)
{
    // Room for the four characters of a media code and the terminating zero.
    char t[5];
    return std::to_string(c->width) + "x" + std::to_string(c->height) + "@" +
           std::to_string(c->minFrameInterval) + "/" + QelMediaFormatToCStr(&c->mediaFormat, t);
}

// The capabilities stay in the capturer's own order, so a test that compares this list checks the
// sorting as well as the contents.
std::vector<std::string> Modes(QelVideoCapturer* c)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < QelVideoCapturerGetNumOfCapabilities(c); ++i)
        out.push_back(Describe(QelVideoCapturerGetCapabilityAt(c, i)));
    return out;
}

// Polls done about once a millisecond, up to 2000 times, and so gives up after two seconds or a
// little more. On success done is called once more for the return value: a condition with a side
// effect must stay true without repeating it, as the delivery in
// SlowerRateThanTheDeviceKeepsTheFramesDueAtIt does with its flag.
template <typename F> bool WaitUntil(F done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A format of one size with a list of separate intervals. The fractions are seconds per frame, so
// the default {1, 30} means 30 frames a second.
QelCameraScriptedFormat Fixed(uint32_t pixelFormat, uint32_t w, uint32_t h,
                              std::vector<QelCameraFraction> intervals = {{1, 30}})
{
    QelCameraScriptedFormat f;
    f.pixelFormat = pixelFormat;
    f.width = w;
    f.height = h;
    f.intervals = intervals;
    return f;
}

// Reuses the interval list for the two ends of a range: with stepwiseIntervals set, the first
// entry is the shortest interval (fastest rate) and the second the longest. Swapping the arguments
// would turn the range inside out.
QelCameraScriptedFormat Range(uint32_t pixelFormat, uint32_t w, uint32_t h,
                              QelCameraFraction shortest, QelCameraFraction longest)
{
    QelCameraScriptedFormat f = Fixed(pixelFormat, w, h, {shortest, longest});
    f.stepwiseIntervals = true;
    return f;
}

// What a frame callback saw, the last frame kept.
struct Seen
{
    // Guards the fields below other than count, which is atomic so that a test can poll it without
    // the lock. A test first waits for the count and then takes the mutex to read the rest.
    std::mutex mutex;
    std::atomic<int> count{0};
    std::string format;
    bool mirrored = false;
    uint32_t rotation = 0, parH = 0, parV = 0;
    QelTime elapsed = 0, stamp = 0;
    std::vector<QelTime> times; // every frame's capture time less 1 s
    // The address the frame's data had during the callback. Tests only compare it with the
    // device's buffer, to tell whether a copy was made; they do not read through it later.
    const void* data = nullptr;
    // The planes without row padding, filled for "*420" frames and left empty for other formats.
    std::vector<uint8_t> y, u, v;
};

// The frame callback given to every start here, with a Seen as its context. It runs wholly under
// the Seen's mutex and copies out what the tests look at, since the frame itself is used only
// while the callback lasts.
void OnFrame(QelVideoCapturer*, QelVideoFrame* frame, void* context)
{
    auto* s = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    char t[5];
    s->format = QelMediaFormatToCStr(QelVideoFrameGetFormat(frame), t);
    s->mirrored = QelVideoFrameGetMirrored(frame);
    s->rotation = QelVideoFrameGetRotation(frame);
    QelVideoFrameGetPixelAspectRatio(frame, &s->parH, &s->parV);
    s->elapsed = QelVideoFrameGetElapsedTime(frame);
    // The tests that look at this list stamp their first frame at 1 s, so the entries read as
    // offsets: 0, 33333000, 66666000 and so on.
    s->times.push_back(s->elapsed - 1000000000);
    s->stamp = QelVideoFrameGetTimeStamp(frame);
    s->data = QelVideoFrameGetFrame(frame);
    // Emptied for every frame, so that one passed on untouched does not appear to have the planes
    // of a converted frame before it.
    s->y.clear();
    s->u.clear();
    s->v.clear();
    // For this code the frame's data is a QelYuv420Image object; for others it is taken as plain
    // bytes and only its address is kept. The cast below is valid only under this condition.
    if (s->format == "*420")
    {
        const auto* image = static_cast<const QelYuv420Image*>(s->data);
        const int w = int(QelYuv420ImageGetWidth(image)), h = int(QelYuv420ImageGetHeight(image));
        // Copied row by row because the pitch may be larger than the width; one copy of pitch
        // times height would bring the padding along and shift the later rows.
        for (int r = 0; r < h; ++r)
        {
            const uint8_t* row =
                QelYuv420ImageGetStartPixelY(image) + r * QelYuv420ImageGetPitchY(image);
            s->y.insert(s->y.end(), row, row + w);
        }
        // Chroma is halved both ways in 4:2:0, so a 320x240 picture gives 120 rows of 160 bytes in
        // u and in v. Odd sizes would be rounded down.
        for (int r = 0; r < h / 2; ++r)
        {
            const uint8_t* u =
                QelYuv420ImageGetStartPixelU(image) + r * QelYuv420ImageGetPitchU(image);
            const uint8_t* v =
                QelYuv420ImageGetStartPixelV(image) + r * QelYuv420ImageGetPitchV(image);
            s->u.insert(s->u.end(), u, u + w / 2);
            s->v.insert(s->v.end(), v, v + w / 2);
        }
    }
    // Raised last and still under the lock: a test that sees the new count and then locks the
    // mutex finds the fields of that frame complete.
    ++s->count;
}

// Gives each test its own temporary folder in place of /dev and scripted system calls in place of
// the kernel, then brings up the real layers above them. Tests describe devices with Device, add
// them, and make capturers with Make. What is swapped in is global to the process, so TearDown has
// to put all of it back.
class QelCameraBackEndTest : public ::testing::Test
{
  protected:
    // The order matters: the environment and the kept framework choice are cleared first, the
    // folder and system calls are in place before the camera layer is initialized, and the
    // capturers come up last on top of it. If an assertion fails here, googletest skips the test
    // body but still runs TearDown.
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it created.
        char pattern[] = "/tmp/qel-camera-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        unsetenv("ZELTO_VIDEO_FRAMEWORK");
        QelVideoCapturerForgetFrameworkChoiceForTesting();
        QelCameraScriptedReset();
        QelCameraLinuxSetDeviceFolderForTesting(folder_.c_str());
        QelCameraLinuxSetSystemCallsForTesting(&kQelCameraScriptedSystemCalls);
        QelCameraInitialize(&kQelCameraLinuxOps);
        ASSERT_TRUE(QelVideoCommonInitialize());
        ASSERT_TRUE(QelVideoCapturerInitialize());
    }
    // Takes things down from the top: capturers before their library, the library before the
    // camera layer, and the layer before the system calls and folder under it. The variable and
    // the kept choice are cleared again, so that a legacy test does not decide the back end of the
    // next one.
    void TearDown() override
    {
        for (QelVideoCapturer* c : made_)
            QelVideoCapturerDestruct(c);
        QelVideoCapturerUninitialize();
        QelVideoCommonUninitialize();
        QelCameraInitialize(nullptr);
        QelCameraLinuxSetSystemCallsForTesting(nullptr);
        QelCameraLinuxSetDeviceFolderForTesting(nullptr);
        QelCameraScriptedReset();
        QelTimeClearManualMonotonicTimeForTesting();
        unsetenv("ZELTO_VIDEO_FRAMEWORK");
        QelVideoCapturerForgetFrameworkChoiceForTesting();
        // rmdir removes only an empty folder, so the nodes left by scripted devices are unlinked
        // first. Skipping names that start with a dot leaves out "." and "..". If the folder could
        // not be made, folder_ is empty, opendir fails and nothing is unlinked.
        if (DIR* dir = opendir(folder_.c_str()))
        {
            while (dirent* d = readdir(dir))
                if (d->d_name[0] != '.')
                    unlink((folder_ + "/" + d->d_name).c_str());
            closedir(dir);
        }
        rmdir(folder_.c_str());
    }

    // A scripted capture device; its camera id is "v4l2:<bus>Cam".
    QelCameraScriptedDevice Device(const char* node, const char* bus,
                                   std::vector<QelCameraScriptedFormat> formats)
    {
        // Only describes the device. The caller adds it afterwards, and can first set fields such
        // as rowPadding, pixelAspect or setFormatError for its own case.
        QelCameraScriptedDevice d;
        d.path = folder_ + "/" + node;
        d.card = "Cam";
        d.driver = "uvcvideo";
        d.busInfo = bus;
        d.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        d.formats = std::move(formats);
        return d;
    }

    // Builds a capturer for a camera id in the next unused slot of cameras_ and notes it for
    // TearDown. The slot index is the number made so far, so a failed construction leaves its slot
    // for the next call. A test can make at most four. The result is null when construction fails,
    // which callers assert on.
    QelVideoCapturer* Make(const std::string& id)
    {
        QelString n, i, m;
        QelStringConstructCStr(&n, "Cam", QelMallocAllocatorGet());
        QelStringConstructCStr(&i, id.c_str(), QelMallocAllocatorGet());
        QelStringConstructCStr(&m, "uvcvideo", QelMallocAllocatorGet());
        QelVideoCapturer* c =
            QelVideoCapturerConstruct(&cameras_[made_.size()], &n, &i, &m, QelMallocAllocatorGet());
        QelStringDestruct(&n);
        QelStringDestruct(&i);
        QelStringDestruct(&m);
        if (c)
            made_.push_back(c);
        return c;
    }

    // Starts with OnFrame as the callback and seen as its context, so seen has to live for as long
    // as frames can arrive. The interval is in nanoseconds; tests that do not care about the rate
    // pass 0.
    static bool Start(QelVideoCapturer* c, int w, int h, const char* format, int64_t interval,
                      Seen* seen)
    {
        QelMediaFormat f;
        QelMediaFormatConstructFromCStr(&f, format);
        return QelVideoCapturerStart(c, uint32_t(w), uint32_t(h), &f, interval, OnFrame, seen);
    }

    std::string folder_;
    // Storage for the capturers, which are built in place. A fixed array keeps their addresses
    // unchanged while more are made.
    QelVideoCapturer cameras_[4];
    // The capturers that were constructed, in order; TearDown destructs exactly these, and the
    // size doubles as the index of the next free slot.
    std::vector<QelVideoCapturer*> made_;
};

// Ranges give the usual rates inside them (not twice near an end), formats
// the converter cannot read are offered in the device's first one it can,
// V4L2 codes become media codes, stepwise sizes become the usual sizes.
TEST_F(QelCameraBackEndTest, ModesFromTheDeviceFormats)
{
    // Sizes from 320x240 up to 640x480 in steps of 16. Of the usual sizes, 320x240, 352x288 (two
    // steps wider, three higher) and 640x480 are expected from it.
    QelCameraScriptedFormat steps = Fixed(V4L2_PIX_FMT_NV12, 640, 480);
    steps.minWidth = 320;
    steps.minHeight = 240;
    steps.stepWidth = steps.stepHeight = 16;
    // The first range runs from 30 down to 1 frame a second and is expected to give seven rates:
    // 30, 25, 20, 15, 10, 5 and 1. The second stops at 15 and gives four. The third ends at
    // 66667000 ns, which is 334 ns from the usual 66666666, so its own end is listed and the usual
    // value left out.
    QelCameraScriptedAdd(Device(
        "video0", "usb-1",
        {Range(V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}, {1, 1}),
         Range(V4L2_PIX_FMT_YUYV, 320, 240, {1, 30}, {1, 15}),
         // 66667000 ns: within 1000 ns of 15 per second
         Range(V4L2_PIX_FMT_YUYV, 1280, 720, {1, 30}, {66667, 1000000}),
         Fixed(V4L2_PIX_FMT_MJPEG, 1920, 1080), Fixed(V4L2_PIX_FMT_BGR24, 160, 120),
         Fixed(V4L2_PIX_FMT_YUV420, 160, 120), Fixed(V4L2_PIX_FMT_XBGR32, 160, 120), steps}));
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    // The order is part of the check: smaller sizes first, then longer intervals before shorter
    // ones, then the format, with NV12 ahead of YUYV at the same size and rate. The MJPEG size
    // appears as YUYV, the device's first readable format, while YUV420, XBGR32 and BGR24 appear
    // as I420, BGRA and 24BG.
    EXPECT_EQ(Modes(c),
              (std::vector<std::string>{
                  "160x120@33333333/I420",   "160x120@33333333/BGRA",  "160x120@33333333/24BG",
                  "320x240@66666666/YUYV",   "320x240@50000000/YUYV",  "320x240@40000000/YUYV",
                  "320x240@33333333/NV12",   "320x240@33333333/YUYV",  "352x288@33333333/NV12",
                  "640x480@1000000000/YUYV", "640x480@200000000/YUYV", "640x480@100000000/YUYV",
                  "640x480@66666666/YUYV",   "640x480@50000000/YUYV",  "640x480@40000000/YUYV",
                  "640x480@33333333/NV12",   "640x480@33333333/YUYV",  "1280x720@66667000/YUYV",
                  "1280x720@50000000/YUYV",  "1280x720@40000000/YUYV", "1280x720@33333333/YUYV",
                  "1920x1080@33333333/YUYV"}));
}

// A start asks the device for the matching format and the interval, with
// the automatic adjustments on; a size offered only in another format is
// asked for in the wanted one; an absent size or rate fails without asking.
TEST_F(QelCameraBackEndTest, StartMatchesTheDeviceFormats)
{
    QelCameraScriptedDevice d = Device("video0", "usb-1",
                                       {Range(V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}, {1, 1}),
                                        Fixed(V4L2_PIX_FMT_MJPEG, 1920, 1080)});
    d.controls = 7;
    QelCameraScriptedAdd(d);
    QelCameraScriptedDevice busy = Device("video1", "usb-2", {Fixed(V4L2_PIX_FMT_YUYV, 640, 480)});
    // Makes setting the format fail on this device alone. EBUSY is 16 on Linux, which is the error
    // number in the message expected at the end of the test.
    busy.setFormatError = EBUSY;
    QelCameraScriptedAdd(busy);
    const std::string path = folder_ + "/video0";
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    LogCapture log("QelVideoCapturer", qeltest::LogLevels(0, 8));
    Seen seen;

    // 50000000 ns is 20 frames a second, a rate inside the range rather than at one of its ends.
    // Over 1000000000 and in lowest terms it is 1/20, the fraction the device is expected to be
    // asked for.
    ASSERT_TRUE(Start(c, 640, 480, "YUYV", 50000000, &seen));
    QelCameraScriptedState s = QelCameraScriptedGetState(path.c_str());
    EXPECT_EQ(s.pixelFormat, uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(s.width, 640u);
    EXPECT_EQ(s.interval.numerator, 1u);
    EXPECT_EQ(s.interval.denominator, 20u);
    EXPECT_TRUE(s.streaming);
    EXPECT_EQ(s.buffers, 4u);
    EXPECT_EQ(s.controls, (std::vector<std::pair<uint32_t, int32_t>>{
                              {V4L2_CID_AUTO_WHITE_BALANCE, 1},
                              {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY},
                              {V4L2_CID_FOCUS_AUTO, 1}}));
    for (const char* line : {"Continuous auto white balance supported and enabled on device Cam",
                             "Continuous auto exposure supported and enabled on device Cam",
                             "Continuous auto focus supported and enabled on device Cam"})
        EXPECT_TRUE(log.Contains(line)) << line;
    QelVideoCapturerStop(c);
    EXPECT_FALSE(QelCameraScriptedGetState(path.c_str()).streaming);

    // The device lists this size only as MJPEG, yet it must be asked for YUYV. No rate is given,
    // so the listed 1/30 s is used in its nanosecond form: 33333333 and 1000000000 have no common
    // factor, and the fraction stays as it is.
    ASSERT_TRUE(Start(c, 1920, 1080, "YUYV", 0, &seen));
    s = QelCameraScriptedGetState(path.c_str());
    EXPECT_EQ(s.pixelFormat, uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.interval.numerator, 33333333u);
    EXPECT_EQ(s.interval.denominator, 1000000000u);
    QelVideoCapturerStop(c);

    EXPECT_FALSE(Start(c, 800, 600, "YUYV", 0, &seen));
    // 16666666 ns would be 60 frames a second, while the range ends at 30. A rate that is too fast
    // is refused; one that is too slow is handled differently, as
    // SlowerRateThanTheDeviceKeepsTheFramesDueAtIt shows.
    EXPECT_FALSE(Start(c, 640, 480, "YUYV", 16666666, &seen)); // faster than the range
    // Still the width of the last successful start, which shows that the two refused starts did
    // not reach the device: neither 800 nor 640 was asked for.
    EXPECT_EQ(QelCameraScriptedGetState(path.c_str()).width, 1920u);
    EXPECT_EQ(QelVideoCapturerGetState(c), 2);

    QelVideoCapturer* b = Make("v4l2:usb-2Cam");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(Start(b, 640, 480, "YUYV", 0, &seen));
    EXPECT_TRUE(log.Contains("Unable to initialize video input from video capturer Cam "
                             "(v4l2:usb-2Cam).  The device may have been opened exclusively by a "
                             "vDig-based application (error 16)"));
}

// Tight rows pass without a copy; a front camera's frames are mirrored; the
// pixel aspect is the device's; a monotonic capture time is kept (the stamp
// moved onto the wall clock), a frame without one gets the time of arrival.
TEST_F(QelCameraBackEndTest, FramesCarryTimesAspectAndMirroring)
{
    QelCameraScriptedDevice d = Device("video0", "usb-1", {Fixed(V4L2_PIX_FMT_YUYV, 64, 32)});
    // V4L2 states the pixel aspect as height over width, so 10/11 must come out of the frame the
    // other way round, as 11 horizontally to 10 vertically.
    d.pixelAspect = {10, 11};
    QelCameraScriptedAdd(d);
    const std::string path = folder_ + "/video0";
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    Seen seen;
    ASSERT_TRUE(Start(c, 64, 32, "YUYV", 0, &seen));
    // Stops the monotonic clock at 7 s. The first frame is stamped 5 s and is therefore 2 s old on
    // arrival, which gives exact values for the elapsed time and a known shift for the wall clock
    // stamp.
    QelTimeSetManualMonotonicTimeForTesting(7000000000);
    std::vector<uint8_t> picture(64 * 2 * 32, 0x80);
    ASSERT_TRUE(QelCameraScriptedDeliver(path.c_str(), picture.data(), picture.size(), 5000000000,
                                         V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC));
    ASSERT_TRUE(WaitUntil([&] { return seen.count == 1; }));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.format, "YUYV");
        // The same address as the buffer the device filled: the rows are tight, so the frame is
        // handed on in place.
        EXPECT_EQ(seen.data, QelCameraScriptedGetState(path.c_str()).lastFilled);
        EXPECT_TRUE(seen.mirrored);
        EXPECT_EQ(seen.rotation, 0u);
        EXPECT_EQ(seen.parH, 11u);
        EXPECT_EQ(seen.parV, 10u);
        EXPECT_EQ(seen.elapsed, 5000000000);
        // The wall clock is not under the test's control and is read a little later than the
        // frame's stamp was made, so a second either way is allowed. That is still less than the 2
        // s shift being checked.
        EXPECT_NEAR(double(seen.stamp), double(QelTimeGetCurrentWallTime() - 2000000000), 1e9);
    }
    // Neither flag says that the stamp comes from the monotonic clock. The 5 s passed with the
    // frame must therefore be ignored and the stopped clock's 7 s, the time of arrival, reported
    // instead.
    for (uint32_t flags :
         {uint32_t(V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN), uint32_t(V4L2_BUF_FLAG_TIMESTAMP_COPY)})
    {
        // The count runs on from the earlier frames, so each pass waits for one more than it
        // found.
        const int before = seen.count;
        ASSERT_TRUE(QelCameraScriptedDeliver(path.c_str(), picture.data(), picture.size(),
                                             5000000000, flags));
        ASSERT_TRUE(WaitUntil([&] { return seen.count == before + 1; }));
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.elapsed, 7000000000);
        EXPECT_NEAR(double(seen.stamp), double(QelTimeGetCurrentWallTime()), 1e9);
    }
}

// A rate slower than any the device has at the size (a camera filming only
// 30 frames a second, asked for 15 or 20): the device films at its slowest
// and only the frames due at the asked rate are passed on; a size the device
// does not have still fails.
TEST_F(QelCameraBackEndTest, SlowerRateThanTheDeviceKeepsTheFramesDueAtIt)
{
    // At 64x32 the slowest rate is 30 a second although 60 is listed first, so taking the first
    // interval instead of the longest would fail here. The second format exists for the last part
    // of the test, where a slow rate meets a size that is offered only in another format.
    QelCameraScriptedAdd(Device("video0", "usb-1",
                                {Fixed(V4L2_PIX_FMT_YUYV, 64, 32, {{1, 60}, {1, 30}}),
                                 Fixed(V4L2_PIX_FMT_MJPEG, 128, 64, {{1, 30}})}));
    const std::string path = folder_ + "/video0";
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    // Every frame handed over is seen, however quickly they follow.
    QelVideoCapturerDropLateFrames(c, false);
    std::vector<uint8_t> picture(64 * 2 * 32, 0x80);
    struct Case
    {
        int64_t interval;
        std::vector<QelTime> kept; // capture times passed on, of frames every 1/30 s
    };
    const int64_t frame = 33333333;
    const int64_t step = 33333000; // stamps are in microseconds
    // Worked on frames 33.333 ms apart. At 66.666666 ms the third frame comes at 66.666 ms, 666 ns
    // early, and still has to count as due. At 50 ms the due times are 0, 50, 100 and 150: frames
    // 0, 2, 3 and 5 serve them, and frame 4 at 133.3 ms is dropped. Due times follow a fixed grid;
    // counted from the last kept frame (66.7 + 50), frame 3 would be dropped instead.
    for (const Case& k : {Case{frame, {0, step, 2 * step, 3 * step, 4 * step, 5 * step}},
                          Case{66666666, {0, 2 * step, 4 * step}},
                          Case{50000000, {0, 2 * step, 3 * step, 5 * step}}})
    {
        SCOPED_TRACE(k.interval);
        Seen seen;
        ASSERT_TRUE(Start(c, 64, 32, "YUYV", k.interval, &seen));
        const QelCameraScriptedState s = QelCameraScriptedGetState(path.c_str());
        // The same for all three cases: the device runs at its slowest rate, and the slower ones
        // are made by leaving out frames.
        EXPECT_EQ(QelCameraFractionToNs(s.interval), frame) << "the device's slowest rate";
        // Frames stamped every 1/30 s from 1 s on (a buffer is free again
        // once the capture thread has taken the last one).
        for (int i = 0; i < 6; ++i)
        {
            // WaitUntil calls its condition again after it has succeeded. The flag stops that last
            // call from delivering the same frame a second time.
            bool handed = false;
            ASSERT_TRUE(WaitUntil(
                [&]
                {
                    handed =
                        handed || QelCameraScriptedDeliver(path.c_str(), picture.data(),
                                                           picture.size(), 1000000000 + i * step,
                                                           V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
                    return handed;
                }));
        }
        // On a timeout the capture times seen so far are printed, which shows which frames were
        // wrongly kept or dropped.
        ASSERT_TRUE(WaitUntil([&] { return seen.count == int(k.kept.size()); }))
            << ::testing::PrintToString(seen.times);
        // The expected count may be reached before a surplus frame arrives. The pause gives such a
        // frame time to show up in the comparison below.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<QelTime> kept;
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            kept = seen.times;
        }
        EXPECT_EQ(kept, k.kept);
        // Stopped inside the loop because seen ends with this pass and OnFrame writes into it; the
        // same capturer is started again for the next case.
        QelVideoCapturerStop(c);
    }
    // The size in another format only, asked for slower: the device films it
    // at 30 in the wanted format.
    Seen seen;
    ASSERT_TRUE(Start(c, 128, 64, "YUYV", 66666666, &seen));
    QelCameraScriptedState s = QelCameraScriptedGetState(path.c_str());
    EXPECT_EQ(s.pixelFormat, uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(QelCameraFractionToNs(s.interval), frame);
    QelVideoCapturerStop(c);
    // Only the rate may fall back to what the device has. A size that it lists in no format is
    // refused, however slow the request.
    EXPECT_FALSE(Start(c, 320, 240, "YUYV", 66666666, &seen));
}

// The turn of the picture follows the camera's orientation and which way
// it faces; a camera that cannot tell is taken as turned a quarter.
TEST_F(QelCameraBackEndTest, RotationFollowsOrientationAndPosition)
{
    // Replaces the Linux layer from SetUp with the virtual one, where a test can set a camera's
    // orientation. TearDown clears whichever layer is in use.
    QelCameraInitialize(&kQelCameraVirtualOps);
    QelCameraVirtualReset();
    const struct
    {
        QelCameraOrientation orientation;
        // The expected rotation in degrees for a front camera (position 0) and a back camera
        // (position 1). The two differ only when the device lies on its side: a turn to the right
        // gives 270 in front and 90 at the back, and a turn to the left the reverse.
        uint32_t front, back;
    } cases[] = {
        {QEL_CAMERA_ORIENTATION_UNKNOWN, 90, 90},
        {QEL_CAMERA_ORIENTATION_UPRIGHT, 0, 0},
        {QEL_CAMERA_ORIENTATION_UPSIDE_DOWN, 180, 180},
        {QEL_CAMERA_ORIENTATION_TURNED_RIGHT, 270, 90},
        {QEL_CAMERA_ORIENTATION_TURNED_LEFT, 90, 270},
    };
    const QelCameraMode mode = {V4L2_PIX_FMT_YUYV, 16, 8, 0};
    for (int32_t position : {0, 1})
    {
        const std::string id = "cam-" + std::to_string(position);
        const QelCameraVirtualCamera cam = {id.c_str(), "Cam", "Maker", position};
        QelCameraVirtualSetModes(id.c_str(), &mode, 1);
        QelCameraVirtualAdd(&cam);
        QelVideoCapturer* c = Make(id);
        ASSERT_NE(c, nullptr);
        // Make passes only name, id and manufacturer, so the position is set by hand; both the
        // rotation and the mirroring depend on it.
        QelVideoCapturerSetPosition(c, position);
        Seen seen;
        ASSERT_TRUE(Start(c, 16, 8, "YUYV", 0, &seen));
        // The camera is started once and turned while it runs, so the rotation has to be worked
        // out for each frame and not fixed at the start.
        for (const auto& k : cases)
        {
            QelCameraVirtualSetOrientation(id.c_str(), k.orientation);
            // The results are read straight after this call without waiting, so the test relies on
            // the virtual camera running the callback before the call returns.
            QelCameraVirtualDeliverFrame(id.c_str(), QEL_CAMERA_VIRTUAL_TIGHT);
            EXPECT_EQ(seen.rotation, position == 0 ? k.front : k.back)
                << "orientation " << k.orientation << ", position " << position;
            EXPECT_EQ(seen.mirrored, position == 0);
        }
    }
}

// A start that finds the node gone (the camera was plugged in again) opens
// the camera anew and starts there.
TEST_F(QelCameraBackEndTest, StartReopensAStaleNode)
{
    QelCameraScriptedAdd(Device("video0", "usb-1", {Fixed(V4L2_PIX_FMT_YUYV, 64, 32)}));
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    const std::string path = folder_ + "/video0";
    // The capturer was made while the node existed. Taking the node away now leaves it with a
    // camera that is gone, which only the next start discovers.
    QelCameraScriptedRemove(path.c_str());
    Seen seen;
    LogCapture log("QelVideoCapturer", qeltest::LogLevels(0, 8));
    EXPECT_FALSE(Start(c, 64, 32, "YUYV", 0, &seen));
    EXPECT_TRUE(log.Contains("Unable to find video capturer Cam (v4l2:usb-1Cam)"));
    // The same bus and card give the same camera id, so the capturer made at the beginning must be
    // able to start again without being rebuilt.
    QelCameraScriptedAdd(Device("video0", "usb-1", {Fixed(V4L2_PIX_FMT_YUYV, 64, 32)}));
    ASSERT_TRUE(Start(c, 64, 32, "YUYV", 0, &seen));
    EXPECT_TRUE(QelCameraScriptedGetState(path.c_str()).streaming);
}

// ---------------------------------------------------------------- padded rows against libyuv

struct ConvertCase
{
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    uint32_t pixelFormat;
    const char* ffmpegFormat;
    const char* mediaFormat;
    // Extra bytes at the end of every row, beyond the bytes the pixels take.
    uint32_t padding;
};

// Adds the parameter to the camera fixture, so every case gets its own folder and devices.
class QelCameraConvertTest : public QelCameraBackEndTest,
                             public ::testing::WithParamInterface<ConvertCase>
{
};

// A picture of ffmpeg's testsrc2 in the format, tight. The file is named by
// the process too: ctest runs the cases of one format side by side.
std::vector<uint8_t> Picture(const char* ffmpegFormat, int w, int h)
{
    const std::string file = std::string(QEL_TEST_BINARY_DIR) + "/camera-" + ffmpegFormat + "-" +
                             std::to_string(w) + "x" + std::to_string(h) + "-" +
                             std::to_string(getpid()) + ".raw";
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
        std::to_string(h) + ":rate=1 -frames:v 1 -pix_fmt " + ffmpegFormat + " -f rawvideo " + file;
    // Not fatal, since googletest's fatal assertions cannot be used in a function that returns a
    // value. If ffmpeg fails, the returned picture has the wrong size, and the caller's size check
    // ends the test.
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    std::remove(file.c_str());
    return bytes;
}

// Delivers a padded copy of a picture through the scripted device and compares the planes that
// reach the callback with those libyuv makes from the tight original. The padding must change
// nothing but the path taken: the frame is converted instead of being handed on in place.
TEST_P(QelCameraConvertTest, PaddedRowsEqualLibyuv)
{
    const ConvertCase& k = GetParam();
    const int w = 320, h = 240;
    const std::vector<uint8_t> tight = Picture(k.ffmpegFormat, w, h);
    const bool nv12 = k.pixelFormat == V4L2_PIX_FMT_NV12;
    // Bytes per pixel in a row. NV12 counts as 1 because a row of interleaved chroma has as many
    // bytes as a row of luma; its half-height chroma adds 120 rows to the 240, so the picture is
    // 320 * 360 = 115200 bytes.
    const int bpp = nv12 ? 1 : k.pixelFormat == V4L2_PIX_FMT_BGR24 ? 3 : 2;
    const int rows = nv12 ? h * 3 / 2 : h;
    ASSERT_EQ(tight.size(), size_t(w * bpp * rows));
    QelCameraScriptedDevice d = Device("video0", "usb-1", {Fixed(k.pixelFormat, w, h)});
    d.rowPadding = k.padding;
    QelCameraScriptedAdd(d);
    const std::string path = folder_ + "/video0";
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    Seen seen;
    ASSERT_TRUE(Start(c, w, h, k.mediaFormat, 0, &seen));
    // YUYV gives 640 + 64 = 704 bytes. BGR24 gives 960 + 48 = 1008, which is 336 whole pixels, or
    // 960 + 64 = 1024, which does not divide by 3; a pitch kept in pixels would go wrong there.
    const int pitch = w * bpp + int(k.padding);
    ASSERT_EQ(QelCameraScriptedGetState(path.c_str()).bytesPerLine, uint32_t(pitch));
    // The padding is filled with a value of its own, so that a converter reading into it produces
    // visibly wrong samples.
    std::vector<uint8_t> padded(size_t(pitch) * rows, 0xEE);
    for (int r = 0; r < rows; ++r)
        std::copy_n(&tight[size_t(r) * w * bpp], w * bpp, &padded[size_t(r) * pitch]);
    ASSERT_TRUE(QelCameraScriptedDeliver(path.c_str(), padded.data(), padded.size(), 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return seen.count == 1; }));

    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    // The reference comes from the tight picture, so it does not depend on how padding is handled.
    // libyuv's RGB24 has blue first in memory, the same byte order as V4L2's BGR24 and ffmpeg's
    // bgr24.
    if (k.pixelFormat == V4L2_PIX_FMT_YUYV)
        libyuv::YUY2ToI420(tight.data(), 2 * w, y.data(), w, u.data(), w / 2, v.data(), w / 2, w,
                           h);
    else if (nv12)
        libyuv::NV12ToI420(tight.data(), w, tight.data() + w * h, w, y.data(), w, u.data(), w / 2,
                           v.data(), w / 2, w, h);
    else
        libyuv::RGB24ToI420(tight.data(), 3 * w, y.data(), w, u.data(), w / 2, v.data(), w / 2, w,
                            h);
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.format, "*420");
    // Fatal, because within1 walks the first plane and indexes the second with the same position.
    ASSERT_EQ(seen.y.size(), y.size());
    // Allows a difference of one step per sample, which leaves room for rounding between the two
    // converters. A failure names the first position that differs and both values.
    const auto within1 = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
    {
        for (size_t i = 0; i < a.size(); ++i)
            if (std::abs(int(a[i]) - int(b[i])) > 1)
                return ::testing::AssertionFailure()
                       << "at " << i << ": " << int(a[i]) << " vs " << int(b[i]);
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(within1(seen.y, y));
    EXPECT_TRUE(within1(seen.u, u));
    EXPECT_TRUE(within1(seen.v, v));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, QelCameraConvertTest,
    ::testing::Values(ConvertCase{"Yuyv", V4L2_PIX_FMT_YUYV, "yuyv422", "YUYV", 64},
                      ConvertCase{"Nv12", V4L2_PIX_FMT_NV12, "nv12", "NV12", 64},
                      ConvertCase{"Bgr24", V4L2_PIX_FMT_BGR24, "bgr24", "24BG", 48},
                      // a row length that is no whole number of pixels
                      ConvertCase{"Bgr24Odd", V4L2_PIX_FMT_BGR24, "bgr24", "24BG", 64}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) { return std::string(info.param.name); });

// A Bayer mosaic has one byte per sample: tight rows pass untouched, padded
// rows are read with their real length (the same picture as the tight one).
TEST_F(QelCameraBackEndTest, MosaicRowsAreMeasuredInBytes)
{
    const int w = 64, h = 32;
    // The code is put together from its characters and is expected to reach the capturer as the
    // media code "BYR1".
    const uint32_t byr1 = v4l2_fourcc('B', 'Y', 'R', '1');
    std::vector<uint8_t> tight(w * h);
    // The added row number makes every row start differently (0, 193, 130 and so on, modulo 256).
    // With i * 7 alone the rows would repeat after four, and a row read from the wrong place could
    // go unnoticed.
    for (size_t i = 0; i < tight.size(); ++i)
        tight[i] = uint8_t(i * 7 + i / w);
    QelYuv420Image expected;
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, "BYR1");
    // The reference is converted directly from the tight mosaic, without a device. It is made once
    // and used for the padded pass.
    ASSERT_NE(QelYuv420ImageConstructUsingMediaFormat(&expected, &format, tight.data(), w, w, h,
                                                      QelMallocAllocatorGet(),
                                                      QelMallocAllocatorGet()),
              nullptr);
    for (uint32_t padding : {0u, 16u})
    {
        SCOPED_TRACE(padding);
        QelCameraScriptedDevice d = Device("video0", "usb-1", {Fixed(byr1, w, h)});
        d.rowPadding = padding;
        QelCameraScriptedAdd(d);
        QelVideoCapturer* c = Make("v4l2:usb-1Cam");
        ASSERT_NE(c, nullptr);
        Seen seen;
        ASSERT_TRUE(Start(c, w, h, "BYR1", 0, &seen));
        // 64 bytes in the first pass and 80 in the second. With one byte per sample, bytes and
        // pixels are the same count here, and no factor of two may slip in.
        const int pitch = w + int(padding);
        std::vector<uint8_t> rows(size_t(pitch) * h, 0xEE);
        for (int r = 0; r < h; ++r)
            std::copy_n(&tight[size_t(r) * w], w, &rows[size_t(r) * pitch]);
        const std::string path = folder_ + "/video0";
        ASSERT_TRUE(QelCameraScriptedDeliver(path.c_str(), rows.data(), rows.size(), 0, 0));
        ASSERT_TRUE(WaitUntil([&] { return seen.count == 1; }));
        QelVideoCapturerStop(c);
        std::lock_guard<std::mutex> lock(seen.mutex);
        // Tight rows need no conversion: the frame keeps its code and is the device's own buffer.
        // There are no planes to compare, so the pass ends here.
        if (padding == 0)
        {
            EXPECT_EQ(seen.format, "BYR1");
            EXPECT_EQ(seen.data, QelCameraScriptedGetState(path.c_str()).lastFilled);
            continue;
        }
        ASSERT_EQ(seen.format, "*420");
        // Compares the luma of the padded picture sample by sample. seen.y is tight and stepped by
        // w, while the reference is stepped by its own pitch.
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(seen.y[size_t(r) * w + x],
                          QelYuv420ImageGetStartPixelY(
                              &expected)[r * QelYuv420ImageGetPitchY(&expected) + x]);
    }
    QelYuv420ImageDestruct(&expected);
}

// ---------------------------------------------------------------- the legacy back end

// "QTKit" in any case picks the legacy back end: fixed rates up to 30 per
// second in the first format it may ask for, the five usual sizes for a
// device without a readable mode, rates asked for by their exact value, and
// every stop 200 ms longer.
TEST_F(QelCameraBackEndTest, LegacyBackEndChosenByTheEnvironment)
{
    // The back end is chosen once and then kept, and SetUp has already initialized the capturers
    // with the variable unset. The choice must be forgotten after setting the variable and before
    // Make, or the earlier one could remain. The mixed case checks that the name is compared
    // without regard to case.
    setenv("ZELTO_VIDEO_FRAMEWORK", "qTkIt", 1);
    QelVideoCapturerForgetFrameworkChoiceForTesting();
    LogCapture log("QelVideoCapturer", qeltest::LogLevels(0, 8));
    // 100/2997 s is 29.97 frames a second, or 33366700 ns. It must be listed with that value and
    // not rounded to 33333333. The rate of 60 is there to be left out with a message.
    QelCameraScriptedAdd(Device("video0", "usb-1",
                                {Fixed(V4L2_PIX_FMT_YUYV, 640, 480, {{1, 15}, {1, 30}, {1, 60}}),
                                 Fixed(V4L2_PIX_FMT_YUYV, 320, 240, {{100, 2997}})}));
    // A device with no formats at all, for the list of usual sizes that stands in for missing
    // modes.
    QelCameraScriptedAdd(Device("video1", "usb-2", {}));
    QelVideoCapturer* c = Make("v4l2:usb-1Cam");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(log.Contains("QelVideoCapturer using QTKit"));
    EXPECT_EQ(Modes(c), (std::vector<std::string>{"320x240@33366700/2vuy", "640x480@66666666/2vuy",
                                                  "640x480@33333333/2vuy"}));
    EXPECT_TRUE(log.Contains("Ignoring capability 640x480@60.00 - 2vuy of video capturer Cam "
                             "(v4l2:usb-1Cam), since QTKit doesn't support frame rates above 30 "
                             "FPS."));
    QelVideoCapturer* bare = Make("v4l2:usb-2Cam");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(Modes(bare),
              (std::vector<std::string>{"320x240@33333333/2vuy", "352x288@33333333/2vuy",
                                        "640x480@33333333/2vuy", "960x720@33333333/2vuy",
                                        "1280x720@33333333/2vuy"}));

    Seen seen;
    ASSERT_TRUE(Start(c, 640, 480, "2vuy", 66666666, &seen));
    const QelCameraScriptedState s = QelCameraScriptedGetState((folder_ + "/video0").c_str());
    EXPECT_EQ(QelCameraFractionToNs(s.interval), 66666666);
    // Measured with the real steady clock, since the legacy stop really waits. Only a lower bound
    // is checked, so a slow machine does not fail the test.
    const auto before = std::chrono::steady_clock::now();
    QelVideoCapturerStop(c);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    // The legacy frames are neither turned nor mirrored.
    ASSERT_TRUE(Start(c, 320, 240, "2vuy", 33366700, &seen));
    // 640 is the row length in bytes here: 320 pixels of 2 bytes, in 240 rows.
    std::vector<uint8_t> picture(640 * 240, 0x80);
    ASSERT_TRUE(QelCameraScriptedDeliver((folder_ + "/video0").c_str(), picture.data(),
                                         picture.size(), 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return seen.count == 1; }));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_FALSE(seen.mirrored);
    EXPECT_EQ(seen.rotation, 0u);
}

// ---------------------------------------------------------------- the camera list

struct Heard
{
    // Events are recorded in the manager's callback, which can run on another thread while the
    // test is polling.
    std::mutex mutex;
    std::vector<std::string> events;
    // Returns a copy made under the lock, so a caller can compare or index it while further events
    // arrive.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// The manager's callback, with a Heard as its data. It writes an event as number, id, name and
// position, such as "0 v4l2:usb-1Cam/Cam/0", where event 0 is a camera added and 1 a camera
// removed. The texts are copied at once, so the record does not depend on the capturer living on.
void Record(QelDeviceManagerHandle*, int32_t event, void* device, void* data)
{
    auto* h = static_cast<Heard*>(data);
    auto* camera = static_cast<QelVideoCapturer*>(device);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->events.push_back(std::to_string(event) + " " +
                        QelStringGetCStr(QelVideoCapturerGetId(camera)) + "/" +
                        QelStringGetCStr(QelVideoCapturerGetName(camera)) + "/" +
                        std::to_string(QelVideoCapturerGetPosition(camera)));
}

// A camera without an id is not listed, one without a name is "Unknown";
// only the V4L2 side reports a back-facing camera.
TEST_F(QelCameraBackEndTest, CameraListNamesAndPositions)
{
    // The virtual layer lets the test set names, ids and positions freely, which the scripted
    // devices' ids made from bus and card do not.
    QelCameraInitialize(&kQelCameraVirtualOps);
    for (const char* value : {"", "qtkit"})
    {
        SCOPED_TRACE(value);
        setenv("ZELTO_VIDEO_FRAMEWORK", value, 1);
        // Needed in each pass: the manager would otherwise go on with the back end chosen before.
        QelVideoCapturerForgetFrameworkChoiceForTesting();
        QelCameraVirtualReset();
        const QelCameraMode mode = {V4L2_PIX_FMT_YUYV, 64, 32, 0};
        for (const QelCameraVirtualCamera& cam : {QelCameraVirtualCamera{"", "No id", "M", 0},
                                                  QelCameraVirtualCamera{"back", "", "", 1}})
        {
            QelCameraVirtualSetModes(cam.id, &mode, 1);
            QelCameraVirtualAdd(&cam);
        }
        ASSERT_TRUE(QelVideoCapturerManagerInitialize());
        LogCapture log("QelVideoCapturerManager", qeltest::LogLevels(0, 8));
        QelVideoCapturerManager m;
        QelVideoCapturerManagerConstruct(&m);
        Heard heard;
        ASSERT_TRUE(QelVideoCapturerManagerStart(&m, Record, &heard));
        const bool legacy = value[0] != '\0';
        // Read without waiting, so cameras already present must be reported before the manager's
        // start returns. The same camera at position 1 is reported as 1 by one back end and as 0
        // by the legacy one.
        EXPECT_EQ(heard.Events(),
                  (std::vector<std::string>{legacy ? "0 back/Unknown/0" : "0 back/Unknown/1"}));
        EXPECT_TRUE(log.Contains(legacy ? "QelVideoCapturerManager using QTKit"
                                        : "QelVideoCapturerManager using AVFoundation"));
        QelVideoCapturer* camera = QelVideoCapturerManagerGetCapturerAt(&m, 0);
        ASSERT_NE(camera, nullptr);
        EXPECT_STREQ(QelStringGetCStr(QelVideoCapturerGetManufacturer(camera)), "Unknown");
        // The whole manager is taken down in each pass, since the next one initializes it anew for
        // the other back end.
        QelVideoCapturerManagerStop(&m);
        QelVideoCapturerManagerDestruct(&m);
        QelVideoCapturerManagerUninitialize();
    }
    // The virtual cameras are global and outlive the fixture, so they are cleared for later tests.
    QelCameraVirtualReset();
}

// A node appearing in the watched folder starts a change pass; a started
// camera answering ENODEV is heard as removed (event 1).
TEST_F(QelCameraBackEndTest, CameraListHearsPlugAndUnplug)
{
    ASSERT_TRUE(QelVideoCapturerManagerInitialize());
    LogCapture log("QelVideoCapturerManager", qeltest::LogLevels(0, 8));
    QelVideoCapturerManager m;
    QelVideoCapturerManagerConstruct(&m);
    Heard heard;
    ASSERT_TRUE(QelVideoCapturerManagerStart(&m, Record, &heard));
    // The folder is still empty, so any event heard from here on comes from the devices added
    // below.
    EXPECT_TRUE(heard.Events().empty());
    QelCameraScriptedAdd(Device("video0", "usb-1", {Fixed(V4L2_PIX_FMT_YUYV, 64, 32)}));
    // The change is noticed in the background, so the test polls for the event; the same goes for
    // the removal further down.
    ASSERT_TRUE(WaitUntil([&] { return heard.Events().size() == 1; }));
    EXPECT_EQ(heard.Events()[0], "0 v4l2:usb-1Cam/Cam/0");
    EXPECT_TRUE(log.Contains("Received notification from OS that video capturers have been added"));
    QelVideoCapturer* camera = QelVideoCapturerManagerGetCapturerAt(&m, 0);
    ASSERT_NE(camera, nullptr);
    Seen seen;
    // The camera is started so that its capture meets ENODEV when the device goes, which is how
    // the removal is noticed.
    ASSERT_TRUE(Start(camera, 64, 32, "YUYV", 0, &seen));
    QelCameraScriptedRemove((folder_ + "/video0").c_str());
    ASSERT_TRUE(WaitUntil([&] { return heard.Events().size() == 2; }));
    // The event for a removed camera still carries its id and name, so the capturer must remain
    // readable during the callback.
    EXPECT_EQ(heard.Events()[1], "1 v4l2:usb-1Cam/Cam/0");
    EXPECT_TRUE(
        log.Contains("Received notification from OS that video capturers have been removed"));
    QelVideoCapturerManagerStop(&m);
    QelVideoCapturerManagerDestruct(&m);
    QelVideoCapturerManagerUninitialize();
}

// ---------------------------------------------------------------- a real camera

// Lines of a command's output.
std::vector<std::string> Lines(const std::string& command)
{
    // Lines keep their newline, and one longer than 511 characters comes back in pieces. The exit
    // status is not looked at: a command that fails or does not exist is the same as one that
    // prints nothing.
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char line[512];
    while (fgets(line, sizeof line, pipe))
        lines.emplace_back(line);
    pclose(pipe);
    return lines;
}

// The discrete modes v4l2-ctl lists for the node, "FMT WxH@fps" with the
// layer's renaming, rates to 0.1 frames per second; none when it lists a
// range (which the layer reduces to the usual sizes).
std::vector<std::string> V4l2CtlModes(const std::string& node)
{
    std::vector<std::string> modes;
    std::string format, size;
    for (const std::string& line : Lines("v4l2-ctl -d " + node + " --list-formats-ext 2>/dev/null"))
    {
        char code[5] = {};
        unsigned w = 0, h = 0;
        double fps = 0;
        size_t at;
        // One range anywhere discards the whole list, which the caller takes as nothing to compare
        // with.
        if (line.find("Stepwise") != std::string::npos ||
            line.find("Continuous") != std::string::npos)
            return {};
        // %4c stores four characters without a terminator; the fifth, zeroed element of code
        // supplies it.
        if ((at = line.find("]: '")) != std::string::npos &&
            sscanf(line.c_str() + at, "]: '%4c'", code) == 1)
        {
            format = code;
            for (const auto& [from, to] : {std::pair<const char*, const char*>{"YU12", "I420"},
                                           {"BGR3", "24BG"},
                                           {"BGR4", "BGRA"},
                                           {"XR24", "BGRA"}})
                if (format == from)
                    format = to;
        }
        else if ((at = line.find("Size: Discrete ")) != std::string::npos &&
                 sscanf(line.c_str() + at, "Size: Discrete %ux%u", &w, &h) == 2)
            size = std::to_string(w) + "x" + std::to_string(h);
        else if ((at = line.find("Interval: Discrete ")) != std::string::npos &&
                 (at = line.find('(', at)) != std::string::npos &&
                 sscanf(line.c_str() + at, "(%lf fps)", &fps) == 1)
        {
            char rate[32];
            snprintf(rate, sizeof rate, "%.1f", fps);
            modes.push_back(format + " " + size + "@" + rate);
        }
    }
    // Sorted as text, like the list it is compared with, so the order in which either side lists
    // its modes does not matter.
    std::sort(modes.begin(), modes.end());
    return modes;
}

// Skipped on machines without a camera: the camera layer's formats equal
// v4l2-ctl's list after the renaming (where v4l2-ctl is there), and frames
// flow for 2 s.
TEST(QelCameraRealTest, RealCameraListsItsModesAndDeliversFrames)
{
    // Outside the fixture, so the Linux layer works with its real system calls and the machine's
    // own devices. Everything is set up and taken down by hand.
    QelCameraInitialize(&kQelCameraLinuxOps);
    QelCameraEntry entries[16];
    size_t count = 0;
    if (!QelCameraGetOps()->listCameras(entries, 16, &count) || count == 0)
        GTEST_SKIP() << "no video-capture node in /dev";
    const std::string id = entries[0].id;
    std::vector<QelCameraFormat> formats(1024);
    ASSERT_TRUE(QelCameraGetOps()->listFormats(id.c_str(), formats.data(), formats.size(), &count));
    // The count may be larger than the room given, so the list is cut to the smaller of the two.
    formats.resize(std::min(count, formats.size()));
    std::string node;
    // Finds the first readable node whose v4l2-ctl information contains the camera's name. The
    // command prints "yes" only on a match, so any output at all means found. Without v4l2-ctl the
    // node stays empty, and the comparison below is skipped.
    for (const char* candidate : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"})
        if (access(candidate, R_OK) == 0 && node.empty() &&
            !Lines(std::string("v4l2-ctl -d ") + candidate + " --info 2>/dev/null | grep -q '" +
                   entries[0].name + "' && echo yes")
                 .empty())
            node = candidate;
    if (!node.empty() && !V4l2CtlModes(node).empty())
    {
        std::vector<std::string> ours;
        for (const QelCameraFormat& f : formats)
        {
            char code[5] = {};
            memcpy(code, &f.format, 4);
            char rate[32];
            // The interval is seconds per frame, so the rate is the fraction turned over. One
            // decimal makes 1/30 and 33333333/1000000000 both read "30.0", matching the rounding
            // in V4l2CtlModes.
            snprintf(rate, sizeof rate, "%.1f",
                     double(f.minInterval.denominator) / f.minInterval.numerator);
            ours.push_back(std::string(code) + " " + std::to_string(f.width) + "x" +
                           std::to_string(f.height) + "@" + rate);
        }
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, V4l2CtlModes(node));
    }

    ASSERT_TRUE(QelVideoCommonInitialize());
    ASSERT_TRUE(QelVideoCapturerInitialize());
    QelString n, i, m;
    QelStringConstructCStr(&n, entries[0].name, QelMallocAllocatorGet());
    QelStringConstructCStr(&i, id.c_str(), QelMallocAllocatorGet());
    QelStringConstructCStr(&m, entries[0].manufacturer, QelMallocAllocatorGet());
    QelVideoCapturer camera;
    QelVideoCapturer* c = QelVideoCapturerConstruct(&camera, &n, &i, &m, QelMallocAllocatorGet());
    ASSERT_NE(c, nullptr);
    ASSERT_GT(QelVideoCapturerGetNumOfCapabilities(c), 0u);
    // Started with the first mode the capturer offers itself, so the start asks for something the
    // camera is known to list.
    const QelVideoCapturerCapability* first = QelVideoCapturerGetCapabilityAt(c, 0);
    Seen seen;
    ASSERT_TRUE(QelVideoCapturerStart(c, uint32_t(first->width), uint32_t(first->height),
                                      &first->mediaFormat, first->minFrameInterval, OnFrame,
                                      &seen));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    QelVideoCapturerStop(c);
    // One frame is enough: how many arrive in 2 s depends on the camera and the light.
    EXPECT_GT(seen.count, 0);
    QelVideoCapturerDestruct(c);
    QelStringDestruct(&n);
    QelStringDestruct(&i);
    QelStringDestruct(&m);
    QelVideoCapturerUninitialize();
    QelVideoCommonUninitialize();
    QelCameraInitialize(nullptr);
}

} // namespace
