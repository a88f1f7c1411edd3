// The camera object over the virtual camera layer: mode lists, start and
// stop, frames in every layout, suspension and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Camera/QelCameraTesting.h"
#include "QelVideoCapturer.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

// Turns a four-character text into the number that mode tables and the camera layer use.
uint32_t Code(const char* text)
{
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, text);
    return f.code;
}

// Gives texts such as "640x480@33333333/2vuy", with the interval in nanoseconds, so that whole
// lists can be compared and read in a failure message. The buffer holds four characters and the
// terminator.
std::string Describe(const QelVideoCapturerCapability* c)
{
    char t[5];
    return std::to_string(c->width) + "x" + std::to_string(c->height) + "@" +
           std::to_string(c->minFrameInterval) + "/" + QelMediaFormatToCStr(&c->mediaFormat, t);
}

// User data of OnFrame. A non-null `stopInside` makes the callback stop the camera it was called
// for.
struct Frames
{
    std::atomic<int> count{0};
    std::vector<std::string> checks; // a text per frame describing what arrived
    QelVideoCapturer* stopInside = nullptr;
};

// The frame is noted and counted before the optional Stop, so a test that stops from inside still
// sees that frame.
void OnFrame(QelVideoCapturer* camera, QelVideoFrame* frame, void* data)
{
    auto* f = static_cast<Frames*>(data);
    char t[5];
    f->checks.push_back(std::string(QelMediaFormatToCStr(QelVideoFrameGetFormat(frame), t)) +
                        (QelVideoFrameGetMirrored(frame) ? " mirrored" : ""));
    ++f->count;
    if (f->stopInside)
        QelVideoCapturerStop(camera);
}

class QelVideoCapturerTest : public ::testing::Test
{
  protected:
    // The virtual layer must be in place before Make, because constructing a camera object opens
    // its camera through it.
    void SetUp() override
    {
        ASSERT_TRUE(QelVideoCommonInitialize());
        ASSERT_TRUE(QelVideoCapturerInitialize());
        QelCameraInitialize(&kQelCameraVirtualOps);
        QelCameraVirtualReset();
    }
    void TearDown() override
    {
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
        QelVideoCapturerUninitialize();
        QelVideoCommonUninitialize();
    }

    // A virtual camera with these modes, and its object.
    QelVideoCapturer* Make(const char* id, std::vector<QelCameraMode> modes,
                           const char* name = "Cam", int32_t position = 0)
    {
        // The virtual camera and its modes have to exist before the object is constructed, since
        // construction opens the camera and reads the list once.
        const QelCameraVirtualCamera cam = {id, name, "Maker", position};
        QelCameraVirtualAdd(&cam);
        QelCameraVirtualSetModes(id, modes.data(), modes.size());
        QelString n, i, m;
        QelStringConstructCStr(&n, name, QelMallocAllocatorGet());
        QelStringConstructCStr(&i, id, QelMallocAllocatorGet());
        QelStringConstructCStr(&m, "Maker", QelMallocAllocatorGet());
        // The slot is used up even when construction fails and NULL is returned. There are four
        // slots, so a loop that makes more cameras must give its slot back with --used_.
        QelVideoCapturer* c =
            QelVideoCapturerConstruct(&cameras_[used_++], &n, &i, &m, QelMallocAllocatorGet());
        // Position is not an argument of the constructor, so it is set afterwards. It decides
        // whether frames count as mirrored.
        if (c)
            QelVideoCapturerSetPosition(c, position);
        // These end here while tests read the name much later, so the camera object must not
        // depend on them.
        QelStringDestruct(&n);
        QelStringDestruct(&i);
        QelStringDestruct(&m);
        return c;
    }

    // Also checks the end of the range: the index equal to the count must give NULL, even for an
    // empty list.
    static std::vector<std::string> List(QelVideoCapturer* c)
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < QelVideoCapturerGetNumOfCapabilities(c); ++i)
            out.push_back(Describe(QelVideoCapturerGetCapabilityAt(c, i)));
        EXPECT_EQ(QelVideoCapturerGetCapabilityAt(c, QelVideoCapturerGetNumOfCapabilities(c)),
                  nullptr);
        return out;
    }

    // Plain storage: Make constructs into it, and each test destructs what it got, as the fixture
    // does not.
    QelVideoCapturer cameras_[4];
    int used_ = 0;
};

struct ListCase
{
    const char* name;
    std::vector<QelCameraMode> modes;
    std::vector<std::string> expected;
};

TEST_F(QelVideoCapturerTest, ModesAreSortedWithoutDuplicates)
{
    const uint32_t vuy = Code("2vuy");
    // The order is width, height, longer interval first, then format code; an interval of 0 stands
    // for 33333333. In the first case 640x480 at 66666666 thus precedes 33333333, and the repeated
    // mode goes. In the last, the first character is the lowest byte of the code, so "yuvs"
    // (0x73767579) comes before "420v" (0x76303234), although the text would sort the other way.
    const std::vector<ListCase> cases = {
        {"four modes, one twice",
         {{vuy, 640, 480, 33333333},
          {vuy, 320, 240, 66666666},
          {vuy, 640, 480, 66666666},
          {vuy, 640, 480, 33333333}},
         {"320x240@66666666/2vuy", "640x480@66666666/2vuy", "640x480@33333333/2vuy"}},
        {"width within a height",
         {{vuy, 1280, 960, 0}, {vuy, 1280, 720, 0}, {vuy, 960, 720, 0}},
         {"960x720@33333333/2vuy", "1280x720@33333333/2vuy", "1280x960@33333333/2vuy"}},
        // Formats at equal mode: unsigned code order keeps equal ones
        // adjacent, so both copies of "yuvs" go.
        {"formats",
         {{Code("yuvs"), 640, 480, 0}, {Code("420v"), 640, 480, 0}, {Code("yuvs"), 640, 480, 0}},
         {"640x480@33333333/yuvs", "640x480@33333333/420v"}},
    };
    for (const ListCase& k : cases)
    {
        SCOPED_TRACE(k.name);
        // Set up before Make, because the line counted below is logged during construction.
        qeltest::LogCapture log({"QelVideoCapturer"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kLevelMessage);
        QelVideoCapturer* c = Make(k.name, k.modes);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(List(c), k.expected);
        // A new camera is configured with the first entry of the sorted list, not the first mode
        // the system named.
        EXPECT_EQ(Describe(&c->configuration), k.expected[0]);
        QelVector_QelVideoCapturerCapability copy;
        QelVector_QelVideoCapturerCapabilityConstructDefault(&copy, QelMallocAllocatorGet());
        ASSERT_TRUE(QelVideoCapturerGetCapabilities(c, &copy));
        EXPECT_EQ(QelVector_QelVideoCapturerCapabilitySize(&copy), k.expected.size());
        QelVector_QelVideoCapturerCapabilityDestruct(&copy);
        // One line covers the whole list, however many modes it has.
        EXPECT_EQ(log.Count("Capbilities: "), 1u);
        QelVideoCapturerDestruct(c);
        // Gives the slot back, so that every turn builds in the same one.
        --used_;
    }
}

TEST_F(QelVideoCapturerTest, CapabilityTextIsCutAtItsBuffer)
{
    qeltest::LogCapture log({"QelVideoCapturer"},
                            qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                            qeltest::LogCapture::kLevelMessage);
    // 18 characters plus separator fit in 23 per mode; a long entry is cut.
    QelVideoCapturer* c =
        Make("cam", {{Code("2vuy"), 320, 240, 66666666}, {Code("2vuy"), 1920, 1080, 16666666}});
    ASSERT_NE(c, nullptr);
    // The log shows rates, not intervals: 1e9 / 66666666 is 15.00 and 1e9 / 16666666 is 60.00. The
    // second entry would take 20 characters and loses the last two of its format.
    EXPECT_TRUE(log.Contains(
        "INFO Video Capturer Cam (cam) Capbilities: 320x240@15.00/2vuy, 1920x1080@60.00/2v"))
        << log.Joined();
    QelVideoCapturerDestruct(c);
}

TEST_F(QelVideoCapturerTest, CapabilityValue)
{
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, "2vuy");
    QelVideoCapturerCapability a, b;
    QelVideoCapturerCapabilityConstruct(&a, &f, 640, 480, 0);
    // An interval of 0 is replaced by that of 30 frames a second: 1e9 / 33333333 gives the 30
    // below.
    EXPECT_EQ(QelVideoCapturerCapabilityGetMinFrameInterval(&a), 33333333);
    EXPECT_EQ(QelVideoCapturerCapabilityGetMaxSamplingRate(&a), 30);
    // Codes compare unsigned: a code with the top bit set comes last.
    QelMediaFormat high = {0x80000000u};
    QelVideoCapturerCapabilityConstruct(&b, &high, 640, 480, 0);
    // Size and interval are equal, so the code alone decides. Compared as signed numbers,
    // 0x80000000 would be negative and come first.
    EXPECT_TRUE(QelVideoCapturerCapabilityLess(&a, &b));
    EXPECT_FALSE(QelVideoCapturerCapabilityLess(&b, &a));
    // A missing operand is refused with false instead of being read.
    EXPECT_FALSE(QelVideoCapturerCapabilitySwap(nullptr, &a));
    ASSERT_TRUE(QelVideoCapturerCapabilitySwap(&a, &b));
    EXPECT_EQ(a.mediaFormat.code, 0x80000000u);
}

TEST_F(QelVideoCapturerTest, CameraWithoutModes)
{
    QelVideoCapturer* c = Make("none", {});
    ASSERT_NE(c, nullptr);
    // Without modes the configuration is a placeholder: 1x1, no format and the largest 64-bit
    // interval. One second divided by that interval is 0, hence the rate of 0 below.
    EXPECT_EQ(Describe(&c->configuration), "1x1@9223372036854775807/NULL");
    EXPECT_EQ(QelVideoCapturerGetTargetSamplingRate(c), 0);
    Frames frames;
    // A NULL format means that of capability 0, which does not exist here, so Start fails.
    EXPECT_FALSE(QelVideoCapturerStart(c, 640, 480, nullptr, 0, OnFrame, &frames));
    // State 2 is stopped; a started camera reports 0.
    EXPECT_EQ(QelVideoCapturerGetState(c), 2);
    // Start refused before it reached the camera layer, so nothing has to be undone.
    EXPECT_EQ(QelCameraVirtualGetInfo("none").starts, 0u);
    // With a format given it still finds no mode of that size.
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, "2vuy");
    EXPECT_FALSE(QelVideoCapturerStart(c, 640, 480, &f, 0, OnFrame, &frames));
    EXPECT_EQ(QelCameraVirtualGetInfo("none").starts, 0u);
    QelVideoCapturerDestruct(c);
}

TEST_F(QelVideoCapturerTest, StartStopAndTheFrameCallback)
{
    QelVideoCapturer* c = Make("cam", {{Code("yuvs"), 1280, 720, 0},
                                       {Code("2vuy"), 320, 240, 66666666},
                                       {Code("2vuy"), 640, 480, 0}});
    ASSERT_NE(c, nullptr);
    Frames first, second;
    // NULL format: capability 0's format with the given size and interval.
    ASSERT_TRUE(QelVideoCapturerStart(c, 640, 480, nullptr, 0, OnFrame, &first));
    EXPECT_EQ(Describe(&c->configuration), "640x480@33333333/2vuy");
    QelCameraVirtualInfo info = QelCameraVirtualGetInfo("cam");
    EXPECT_EQ(info.lastMode.format, Code("2vuy"));
    EXPECT_EQ(info.lastMode.width, 640);
    // Late frames are dropped unless the owner says otherwise.
    EXPECT_TRUE(info.lastDropLateFrames);
    EXPECT_EQ(QelVideoCapturerGetState(c), 0);
    // A second Start keeps the first configuration and callback.
    QelMediaFormat yuvs;
    QelMediaFormatConstructFromCStr(&yuvs, "yuvs");
    // Starting a started camera succeeds but ignores its arguments, so a caller cannot change
    // size, format or callback without a Stop first.
    EXPECT_TRUE(QelVideoCapturerStart(c, 1280, 720, &yuvs, 66666666, OnFrame, &second));
    EXPECT_EQ(Describe(&c->configuration), "640x480@33333333/2vuy");
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").starts, 1u);
    EXPECT_EQ(QelCameraVirtualDeliverFrame("cam", QEL_CAMERA_VIRTUAL_TIGHT), 1u);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.count, 0);
    // After Stop the frame the system still had is not passed on.
    QelVideoCapturerStop(c);
    EXPECT_EQ(QelVideoCapturerGetState(c), 2);
    // The layer does hand this frame over, as the 1 shows, so it is the camera object that must
    // hold it back after Stop.
    EXPECT_EQ(QelCameraVirtualDeliverLateFrame("cam", QEL_CAMERA_VIRTUAL_TIGHT), 1u);
    EXPECT_EQ(first.count, 1);
    // Stop again changes nothing.
    QelVideoCapturerStop(c);
    // The second Stop did not reach the camera layer.
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").stops, 1u);
    // Started again, the new callback and the new drop setting are used.
    QelVideoCapturerDropLateFrames(c, false);
    ASSERT_TRUE(QelVideoCapturerStart(c, 320, 240, nullptr, 66666666, OnFrame, &second));
    // The setting is passed to the layer at Start, so it was changed while the camera stood still.
    EXPECT_FALSE(QelCameraVirtualGetInfo("cam").lastDropLateFrames);
    // 1e9 / 66666666 is just over 15 and comes out as 15.
    EXPECT_EQ(QelVideoCapturerGetTargetSamplingRate(c), 15);
    QelCameraVirtualDeliverFrame("cam", QEL_CAMERA_VIRTUAL_TIGHT);
    EXPECT_EQ(second.count, 1);
    // The camera is still running here; destruction alone must stop it and close its session.
    QelVideoCapturerDestruct(c);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").openSessions, 0u);
}

TEST_F(QelVideoCapturerTest, FailedStartLeavesTheCameraStopped)
{
    QelVideoCapturer* c = Make("cam", {{Code("2vuy"), 320, 240, 0}});
    ASSERT_NE(c, nullptr);
    Frames frames;
    // Fails one start in the layer. The object must fall back to stopped, so that the same call
    // can succeed right after, with nothing done in between.
    QelCameraVirtualFailNextStart(1);
    EXPECT_FALSE(QelVideoCapturerStart(c, 320, 240, nullptr, 0, OnFrame, &frames));
    EXPECT_EQ(QelVideoCapturerGetState(c), 2);
    EXPECT_FALSE(QelVideoCapturerIsStarted(c));
    EXPECT_TRUE(QelVideoCapturerStart(c, 320, 240, nullptr, 0, OnFrame, &frames));
    QelVideoCapturerDestruct(c);
}

TEST_F(QelVideoCapturerTest, ConstructionFailsWhenTheCameraCannotBeOpened)
{
    QelCameraVirtualFailNextOpen(1);
    // A camera that cannot be opened gives no object, so there is nothing to destruct.
    EXPECT_EQ(Make("cam", {{Code("2vuy"), 320, 240, 0}}), nullptr);
    // Modes that cannot be read leave a camera without modes.
    QelCameraVirtualFailNextModes(1);
    QelVideoCapturer* c = Make("cam2", {{Code("2vuy"), 320, 240, 0}});
    ASSERT_NE(c, nullptr);
    // Unlike a failed open, an unreadable mode list is not fatal: the object exists but has
    // nothing to start with.
    EXPECT_EQ(QelVideoCapturerGetNumOfCapabilities(c), 0u);
    // Camera objects cannot be copied or assigned; both calls return NULL. Slot 3 is free for
    // this, as Make has used only 0 and 1.
    EXPECT_EQ(QelVideoCapturerConstructCopy(&cameras_[3], c), nullptr);
    EXPECT_EQ(QelVideoCapturerAssign(&cameras_[3], c), nullptr);
    QelVideoCapturerDestruct(c);
}

TEST_F(QelVideoCapturerTest, EqualComparesIdsOnly)
{
    QelVideoCapturer* a = Make("same", {}, "One");
    QelVideoCapturer* b = Make("same", {}, "Two");
    QelVideoCapturer* c = Make("other", {}, "One");
    // The first pair shares an id under different names, the second a name under different ids, so
    // a comparison that looked at names would fail one of the two.
    EXPECT_TRUE(QelVideoCapturerEqual(a, b));
    EXPECT_FALSE(QelVideoCapturerEqual(a, c));
    QelVideoCapturerDestruct(a);
    QelVideoCapturerDestruct(b);
    QelVideoCapturerDestruct(c);
}

// What the owner sees of one frame in each layout: packed tight rows pass
// as they are, padded rows and planes apart arrive as a 4:2:0 image that
// holds the pattern's samples.
struct LayoutCase
{
    const char* format;
    QelCameraVirtualLayout layout;
    // "*420" means the frame was converted and holds a QelYuv420Image; otherwise the camera's own
    // format comes through.
    const char* arrives;
};

// A copy of one frame: a converted image fills y, u and v, any other frame fills `bytes`. The test
// can then compare after the callback has returned.
struct Seen
{
    std::string format;
    bool mirrored = false;
    std::vector<uint8_t> y, u, v;
    std::vector<uint8_t> bytes;
};

void Capture(QelVideoCapturer*, QelVideoFrame* frame, void* data)
{
    auto* s = static_cast<Seen*>(data);
    *s = Seen();
    char t[5];
    s->format = QelMediaFormatToCStr(QelVideoFrameGetFormat(frame), t);
    s->mirrored = QelVideoFrameGetMirrored(frame);
    // For this format the frame's data is an image object with three planes, not a run of pixel
    // bytes, so it has to be read through its accessors.
    if (s->format == "*420")
    {
        const auto* image = static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(frame));
        const int w = int(QelYuv420ImageGetWidth(image)), h = int(QelYuv420ImageGetHeight(image));
        // Rows are stepped by the pitch, which may exceed the width, and only the visible samples
        // are taken.
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                s->y.push_back(
                    QelYuv420ImageGetStartPixelY(image)[r * QelYuv420ImageGetPitchY(image) + x]);
        // Colour is halved both ways: a 16 x 8 image has 8 x 4 = 32 samples in each of U and V.
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x)
            {
                s->u.push_back(
                    QelYuv420ImageGetStartPixelU(image)[r * QelYuv420ImageGetPitchU(image) + x]);
                s->v.push_back(
                    QelYuv420ImageGetStartPixelV(image)[r * QelYuv420ImageGetPitchV(image) + x]);
            }
    }
    else
    {
        const auto* p = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
        s->bytes.assign(p, p + QelVideoFrameGetSize(frame));
    }
}

TEST_F(QelVideoCapturerTest, FramesInEveryLayout)
{
    const int w = 16, h = 8;
    const std::vector<LayoutCase> cases = {
        {"2vuy", QEL_CAMERA_VIRTUAL_TIGHT, "2vuy"},
        {"2vuy", QEL_CAMERA_VIRTUAL_PADDED, "*420"},
        {"NV12", QEL_CAMERA_VIRTUAL_TIGHT, "NV12"},
        {"NV12", QEL_CAMERA_VIRTUAL_PADDED, "*420"},
        {"NV12", QEL_CAMERA_VIRTUAL_TWO_PLANES, "*420"},
    };
    for (const LayoutCase& k : cases)
    {
        SCOPED_TRACE(std::string(k.format) + " layout " + std::to_string(k.layout));
        QelVideoCapturer* c = Make("cam", {{Code(k.format), w, h, 0}});
        ASSERT_NE(c, nullptr);
        Seen seen;
        ASSERT_TRUE(QelVideoCapturerStart(c, w, h, nullptr, 0, Capture, &seen));
        // The second frame, so that the pattern has moved.
        QelCameraVirtualDeliverFrame("cam", k.layout);
        ASSERT_EQ(QelCameraVirtualDeliverFrame("cam", k.layout), 1u);
        EXPECT_EQ(seen.format, k.arrives);
        EXPECT_TRUE(seen.mirrored);
        // "2vuy" stores U, Y, V, Y, so the brightness of pixel x is byte 2x + 1 of its row: pixel
        // 3 is byte 7. In NV12 it is simply byte x of the first plane.
        const bool packed = std::string(k.format) == "2vuy";
        if (seen.format == "*420")
        {
            ASSERT_EQ(seen.y.size(), size_t(w * h));
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(seen.y[r * w + x],
                              QelCameraVirtualPatternByte(1, 0, packed ? 2 * x + 1 : x, r))
                        << x << "," << r;
            // NV12 keeps U and V in turn in its second plane, already at half size, so each sample
            // has one source byte: 2x for U, 2x + 1 for V. "2vuy" has colour on every row and must
            // be reduced, so no single byte can be expected there.
            if (!packed)
                for (int r = 0; r < h / 2; ++r)
                    for (int x = 0; x < w / 2; ++x)
                    {
                        ASSERT_EQ(seen.u[r * w / 2 + x],
                                  QelCameraVirtualPatternByte(1, 1, 2 * x, r));
                        ASSERT_EQ(seen.v[r * w / 2 + x],
                                  QelCameraVirtualPatternByte(1, 1, 2 * x + 1, r));
                    }
        }
        else
        {
            const int rowBytes = packed ? 2 * w : w;
            // "2vuy" takes 32 * 8 = 256 bytes. NV12 takes 16 * 8 = 128 for brightness and half as
            // much again for colour, 192 in all. These sizes also show that no padding came along.
            ASSERT_EQ(seen.bytes.size(), size_t(rowBytes * h + (packed ? 0 : rowBytes * h / 2)));
            // Compares the first h rows: the whole picture for "2vuy", the brightness plane for
            // NV12.
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < rowBytes; ++x)
                    ASSERT_EQ(seen.bytes[r * rowBytes + x],
                              QelCameraVirtualPatternByte(1, 0, x, r));
        }
        QelVideoCapturerDestruct(c);
        // Five layouts would overrun the four slots, so each turn reuses the first one. The reset
        // below removes the camera, as the next turn adds "cam" again with other modes.
        --used_;
        QelCameraVirtualReset();
    }
    // A back-facing camera's frames are not mirrored.
    QelVideoCapturer* c = Make("back", {{Code("2vuy"), w, h, 0}}, "Back", 1);
    Seen seen;
    ASSERT_TRUE(QelVideoCapturerStart(c, w, h, nullptr, 0, Capture, &seen));
    QelCameraVirtualDeliverFrame("back", QEL_CAMERA_VIRTUAL_TIGHT);
    // Position 1 is the back; the cameras above had the default 0 and were mirrored.
    EXPECT_FALSE(seen.mirrored);
    EXPECT_TRUE(QelVideoCapturerGetLocation(c));
    QelVideoCapturerDestruct(c);
}

TEST_F(QelVideoCapturerTest, StopFromInsideTheFrameCallback)
{
    QelVideoCapturer* c = Make("cam", {{Code("2vuy"), 32, 16, 0}});
    Frames frames;
    frames.stopInside = c;
    ASSERT_TRUE(QelVideoCapturerStart(c, 32, 16, nullptr, 0, OnFrame, &frames));
    // Delivery calls OnFrame, which calls Stop on the same camera. A Stop that waited for the
    // running callback to end would hang here.
    QelCameraVirtualDeliverFrame("cam", QEL_CAMERA_VIRTUAL_TIGHT);
    EXPECT_EQ(QelVideoCapturerGetState(c), 2);
    // Nobody takes the second frame, because the Stop from inside has reached the camera layer.
    EXPECT_EQ(QelCameraVirtualDeliverFrame("cam", QEL_CAMERA_VIRTUAL_TIGHT), 0u);
    EXPECT_EQ(frames.count, 1);
    QelVideoCapturerDestruct(c);
}

// `release` starts as true, so OnSuspended passes straight through; a test that sets it to false
// holds the callback after `entered` is set.
struct Suspension
{
    std::atomic<int> suspended{0};
    std::atomic<int> unsuspended{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{true};
};

// The name is read after the wait, not before, so that a camera destroyed during the callback
// would show up as a wrong name or a crash.
void OnSuspended(QelVideoCapturer* camera, void* data)
{
    auto* s = static_cast<Suspension*>(data);
    s->entered = true;
    while (!s->release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The camera must still be whole here.
    EXPECT_EQ(std::string(QelStringGetCStr(QelVideoCapturerGetName(camera))), "Cam");
    ++s->suspended;
}

void OnUnsuspended(QelVideoCapturer*, void* data)
{
    ++static_cast<Suspension*>(data)->unsuspended;
}

TEST_F(QelVideoCapturerTest, SuspensionReportsReachTheCallbacks)
{
    QelVideoCapturer* c = Make("cam", {{Code("2vuy"), 32, 16, 0}});
    Suspension s;
    EXPECT_TRUE(QelVideoCapturerRegisterSuspendedCallback(c, OnSuspended, &s));
    EXPECT_TRUE(QelVideoCapturerRegisterUnsuspendedCallback(c, OnUnsuspended, &s));
    // The callbacks run within this call, which is why the counts below can be read without
    // waiting.
    QelCameraVirtualSetSuspended("cam", true);
    EXPECT_TRUE(QelVideoCapturerIsSuspended(c));
    QelCameraVirtualSetSuspended("cam", false);
    EXPECT_FALSE(QelVideoCapturerIsSuspended(c));
    EXPECT_EQ(s.suspended, 1);
    EXPECT_EQ(s.unsuspended, 1);
    EXPECT_FALSE(QelVideoCapturerHasPropertySheet(c));
    EXPECT_FALSE(QelVideoCapturerHasDeviceDialog(c));
    // Launching is reported as done even though the camera has no dialog to show.
    EXPECT_TRUE(QelVideoCapturerLaunchDeviceDialog(c));
    QelVideoCapturerDestruct(c);
}

TEST_F(QelVideoCapturerTest, DestructionWaitsForARunningSuspensionCallback)
{
    QelVideoCapturer* c = Make("cam", {{Code("2vuy"), 32, 16, 0}});
    Suspension s;
    // Must come before the suspension is reported, or the callback would run through and leave
    // nothing to wait for.
    s.release = false;
    QelVideoCapturerRegisterSuspendedCallback(c, OnSuspended, &s);
    // The report needs a thread of its own, since it stays inside the callback until `release` is
    // set.
    std::thread system([] { QelCameraVirtualSetSuspended("cam", true); });
    if (!qeltest::WaitUntil([&] { return s.entered.load(); }))
    {
        // The callback is let go and the thread joined before the failure returns: a std::thread
        // destroyed while joinable ends the whole program.
        s.release = true;
        system.join();
        QelVideoCapturerDestruct(c);
        FAIL() << "the suspension never reached the callback";
    }
    std::atomic<bool> destroyed{false};
    // Destruction is expected to block, so it runs on another thread and leaves this one free to
    // watch and then release.
    std::thread owner(
        [&]
        {
            QelVideoCapturerDestruct(c);
            destroyed = true;
        });
    // Time for a destruction that does not wait to finish and set `destroyed`. Being slow to start
    // can only hide such an error, not cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(destroyed);
    s.release = true;
    // Both threads must be joined before `s`, `destroyed` and the slot go away, as they use them
    // by reference.
    owner.join();
    system.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(s.suspended, 1);
}

} // namespace
