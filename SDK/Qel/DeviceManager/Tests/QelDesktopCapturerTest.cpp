// The display capturer: over the virtual capture layer (frames, cursor
// placement, lifecycle), and under Xvfb against ImageMagick's own picture
// of the screen and xdotool's pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QelDesktopCapturer.h"
#include "QelScreenCaptureTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"

namespace
{

// A display as the screen manager would describe it.
struct TestScreen
{
    // The capturer reads this text as a number: "7" is expected back as backEnd.displayId 7.
    const char* id;
    const char* name;
    QelRectangle bounds;
    // Counts calls of the table's last entry, so that tests can tell how often the capturer let go
    // of the screen.
    std::atomic<int> clears{0};
    // Atomic because a test flips it while a capturer is running and may be asking for the bounds.
    std::atomic<bool> present{true};
};

TestScreen* Of(const QelScreen* screen)
{
    // Undoes the cast in AsScreen. No real QelScreen exists in these tests, so the pointer must
    // only be looked into through kTestScreens.
    return reinterpret_cast<TestScreen*>(const_cast<QelScreen*>(screen));
}

// Entries are matched by position: id, name, bounds, clear. Each turns the opaque pointer back
// into its TestScreen.
const QelDesktopCapturerScreenAccess kTestScreens = {
    [](const QelScreen* s) { return Of(s)->id; },
    [](const QelScreen* s) { return Of(s)->name; },
    [](const QelScreen* s, QelRectangle* bounds)
    {
        *bounds = Of(s)->bounds;
        // The bounds are filled in either way; the result alone says whether the display is there.
        // While it is false no frames are expected, yet the capturer stays started.
        return Of(s)->present.load();
    },
    [](QelScreen* s) { ++Of(s)->clears; },
};

QelScreen* AsScreen(TestScreen* screen)
{
    return reinterpret_cast<QelScreen*>(screen);
}

// userData is the recorder that Capturer::Start hands over as its last argument.
void OnFrame(QelDesktopCapturer*, QelVideoFrame* frame, void* userData)
{
    static_cast<QelCaptureRecorder*>(userData)->AddFrame(frame);
}

// A capturer constructed for the test and destroyed after it.
struct Capturer
{
    Capturer()
    {
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_NE(QelDesktopCapturerConstruct(&c, QelMallocAllocatorGetDefault()), nullptr);
    }
    // May run on a capturer that is still started. Members are destroyed after this body, so the
    // recorder is still alive while the capturer shuts down.
    ~Capturer() { QelDesktopCapturerDestruct(&c); }
    bool Start(TestScreen* screen, uint32_t flags, QelTime interval)
    {
        // The capturer gets the address of this object's recorder, so a Capturer must stay where
        // it is while started.
        return QelDesktopCapturerStart(&c, AsScreen(screen), OnFrame, flags, interval, &recorder);
    }
    QelDesktopCapturer c;
    QelCaptureRecorder recorder;
};

class QelDesktopCapturerTest : public QelVirtualCaptureTest
{
  protected:
    void SetUp() override
    {
        QelVirtualCaptureTest::SetUp();
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(QelDesktopCapturerInitialize());
        QelDesktopCapturerSetScreenAccess(&kTestScreens);
        m_desktop = QelCapturePattern(64, 48);
        QelCaptureVirtualSetDesktop(m_desktop.data(), 64, 48, 1);
        // The screen covers x 8 to 39 and y 4 to 27 of a 64 x 48 desktop. Being smaller and off
        // the origin, it makes a capture that ignores the offset or the size fail the pixel
        // comparison.
        QelRectangleConstructMinAndSize(&m_screen.bounds, 8, 4, 32, 24);
    }
    void TearDown() override
    {
        QelDesktopCapturerSetScreenAccess(nullptr);
        QelDesktopCapturerUninitialize();
        QelVirtualCaptureTest::TearDown();
    }
    std::vector<uint8_t> m_desktop;
    TestScreen m_screen{"7", "Virtual display", {}};
};

TEST_F(QelDesktopCapturerTest, DeliversTheScreensAreaUntilStopped)
{
    Capturer capturer;
    // The constructor's default, checked before Start passes an interval of its own.
    EXPECT_EQ(capturer.c.frameInterval, 333333333);
    EXPECT_EQ(QelDesktopCapturerGetState(&capturer.c), QEL_DESKTOP_CAPTURER_STOPPED);
    // Lower bound for the first frame's stamp in the loop below.
    const QelTime before = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(capturer.Start(&m_screen, 0, QelTimeMsecs(5)));
    EXPECT_TRUE(QelDesktopCapturerIsStarted(&capturer.c));
    EXPECT_EQ(QelDesktopCapturerGetState(&capturer.c), QEL_DESKTOP_CAPTURER_RUNNING);
    EXPECT_EQ(QelDesktopCapturerGetScreen(&capturer.c), AsScreen(&m_screen));
    EXPECT_EQ(capturer.c.backEnd.displayId, 7u);
    ASSERT_TRUE(capturer.recorder.WaitForFrames(3));
    QelDesktopCapturerStop(&capturer.c);
    EXPECT_EQ(QelDesktopCapturerGetState(&capturer.c), QEL_DESKTOP_CAPTURER_STOPPED);
    EXPECT_EQ(QelDesktopCapturerGetScreen(&capturer.c), nullptr);
    EXPECT_FALSE(QelDesktopCapturerIsStarted(&capturer.c));
    // One clear for the whole run: a second one, at Start for instance, would fail here.
    EXPECT_EQ(m_screen.clears.load(), 1);

    const std::vector<QelRecordedFrame> frames = capturer.recorder.Frames();
    QelTime previous = before;
    for (const QelRecordedFrame& f : frames)
    {
        EXPECT_EQ(f.format, "BGRA");
        ASSERT_EQ(f.width, 32);
        ASSERT_EQ(f.height, 24);
        // Frame row y is desktop row y + 4 from column 8 on. Row 0 thus starts at pixel 4 * 64 + 8
        // = 264, byte 1056, and runs for 128 bytes.
        for (int32_t y = 0; y < 24; ++y)
            ASSERT_EQ(0, memcmp(&f.pixels[size_t(y) * 32 * 4],
                                &m_desktop[(size_t(y + 4) * 64 + 8) * 4], 32 * 4))
                << "row " << y;
        // Stamped with the start of its capture: later than the previous
        // frame's by about the interval, never in the future.
        EXPECT_GE(f.elapsed, previous);
        EXPECT_LE(f.elapsed, QelTimeGetCurrentMonotonicTime());
        EXPECT_GT(f.timestamp, 0);
        previous = f.elapsed;
    }
    // No frame after Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The sleep spans six intervals of 5 ms, time enough for a capture that went on to show
    // itself.
    EXPECT_EQ(capturer.recorder.Frames().size(), frames.size());
    const QelCaptureVirtualCounts counts = QelCaptureVirtualGetCounts();
    EXPECT_EQ(counts.opens, counts.closes);
}

// Where the cursor lands: a 3 x 2 cursor, hot spot (1, 1), opaque blue
// with a transparent bottom-right pixel.
struct CursorCase
{
    // Becomes the suffix of the test's name, so it must be unique among the cases and hold only
    // letters, digits or underscores.
    const char* name;
    uint32_t flags;
    int32_t scale; // desktop pixels per point
    // In desktop points, not relative to the screen.
    int32_t pointerX, pointerY;
    bool drawn;
    // Pointer minus screen origin minus hot spot, times the scale: 20 - 8 - 1 = 11 and 10 - 4 - 1
    // = 5, or 22 and 10 at scale 2. Ignored when drawn is false.
    int32_t x, y; // top left corner in the frame, in pixels
};

class QelDesktopCapturerCursorTest : public QelDesktopCapturerTest,
                                     public ::testing::WithParamInterface<CursorCase>
{
};

TEST_P(QelDesktopCapturerCursorTest, DrawsTheCursorAtThePointer)
{
    const CursorCase& c = GetParam();
    // Replaces the fixture's desktop. The screen's bounds stay in points, so at scale 2 the same
    // 32 x 24 area gives a 64 x 48 frame.
    m_desktop = QelCapturePattern(64 * c.scale, 48 * c.scale);
    QelCaptureVirtualSetDesktop(m_desktop.data(), 64 * c.scale, 48 * c.scale, c.scale);
    std::vector<uint8_t> cursor(3 * 2 * 4);
    // Sets bytes 0 and 3 of each BGRA pixel, blue and alpha; green and red stay 0.
    for (size_t i = 0; i < cursor.size(); i += 4)
        cursor[i] = cursor[i + 3] = 255;
    // Pixel 5 is column 2 of row 1 in a cursor three pixels wide.
    cursor[5 * 4] = cursor[5 * 4 + 3] = 0;
    QelCaptureVirtualSetCursor(cursor.data(), 3, 2, 1, 1);
    // Cursor and pointer are set before Start because the very first frame is the one compared.
    QelCaptureVirtualSetPointer(c.pointerX, c.pointerY);

    Capturer capturer;
    ASSERT_TRUE(capturer.Start(&m_screen, c.flags, QelTimeMsecs(5)));
    ASSERT_TRUE(capturer.recorder.WaitForFrames(1));
    QelDesktopCapturerStop(&capturer.c);
    const QelRecordedFrame f = capturer.recorder.Frames()[0];
    const int32_t w = 32 * c.scale, h = 24 * c.scale;
    ASSERT_EQ(f.width, w);
    ASSERT_EQ(f.height, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            // Maps a frame pixel back to a cursor pixel. Division rounds toward zero, so at scale
            // 2 with c.x = 22 column 21 also gives cx = 0; the x >= c.x and y >= c.y tests below
            // keep such pixels out.
            const int32_t cx = (x - c.x) / c.scale, cy = (y - c.y) / c.scale;
            const bool covered =
                c.drawn && x >= c.x && y >= c.y && cx < 3 && cy < 2 && !(cx == 2 && cy == 1);
            const uint8_t* under = &m_desktop[(size_t(y + 4 * c.scale) * size_t(64 * c.scale) +
                                               size_t(x + 8 * c.scale)) *
                                              4];
            const uint8_t blue[4] = {255, 0, 0, 255};
            ASSERT_EQ(0, memcmp(&f.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4],
                                covered ? blue : under, 4))
                << "at " << x << "," << y;
        }
}

// OnAnotherDisplay puts the pointer at x = 50, on the desktop but right of the screen's last
// column, 39. ClippedTopLeft leaves a single blue pixel, at (0, 0), as the transparent one falls
// on (1, 0). ClippedBottomRight leaves four, in columns 30 and 31 of rows 22 and 23.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelDesktopCapturerCursorTest,
    ::testing::Values(CursorCase{"Inside", 1, 1, 20, 10, true, 11, 5},
                      CursorCase{"FlagClear", 0, 1, 20, 10, false, 0, 0},
                      CursorCase{"OnAnotherDisplay", 1, 1, 50, 10, false, 0, 0},
                      // Twice the pixels: twice the size at the scaled place.
                      CursorCase{"ScaledDisplay", 1, 2, 20, 10, true, 22, 10},
                      // Hanging over the top-left and bottom-right corners: clipped.
                      CursorCase{"ClippedTopLeft", 1, 1, 8, 4, true, -1, -1},
                      CursorCase{"ClippedBottomRight", 1, 1, 39, 27, true, 30, 22}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QelDesktopCapturerTest, StartStopAndDestructRules)
{
    // Same bounds as m_screen, so only the pointer and the clear counts tell the two apart.
    TestScreen other{"8", "Other display", m_screen.bounds};
    {
        Capturer capturer;
        EXPECT_FALSE(QelDesktopCapturerStart(&capturer.c, nullptr, OnFrame, 0, QelTimeMsecs(5),
                                             &capturer.recorder));
        QelDesktopCapturerStop(&capturer.c); // stopped: nothing happens
        EXPECT_EQ(m_screen.clears.load(), 0);
        ASSERT_TRUE(capturer.Start(&m_screen, 0, QelTimeMsecs(5)));
        // Running: true, the first screen stays.
        EXPECT_TRUE(capturer.Start(&other, 0, QelTimeMsecs(5)));
        EXPECT_EQ(QelDesktopCapturerGetScreen(&capturer.c), AsScreen(&m_screen));
        // A display that cannot be read gives no frame, then frames again.
        QelCaptureVirtualFailNextGrabs(3);
        ASSERT_TRUE(capturer.recorder.WaitForFrames(1));
        EXPECT_GE(QelCaptureVirtualGetCounts().displayGrabs, 4u);
        // Set before the recorder is cleared; the other way round, a frame arriving in between
        // would count as one from the missing display.
        m_screen.present = false;
        capturer.recorder.Clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(capturer.recorder.Frames().empty());
        m_screen.present = true;
        // The recorder was just seen empty, so this frame must come from after the display's
        // return.
        ASSERT_TRUE(capturer.recorder.WaitForFrames(1));
        // Destroyed while running: stopped first.
    }
    // The refused Start, the Stop while stopped and the second Start add nothing; the one clear
    // comes from destroying the running capturer.
    EXPECT_EQ(m_screen.clears.load(), 1);
    EXPECT_EQ(other.clears.load(), 0);
    const QelCaptureVirtualCounts counts = QelCaptureVirtualGetCounts();
    EXPECT_EQ(counts.opens, counts.closes);
}

TEST_F(QelDesktopCapturerTest, AWindowSystemOutOfReachIsTriedAgain)
{
    QelCaptureVirtualFailOpen(true);
    Capturer capturer;
    // Start succeeds although the window system cannot be opened: the failure shows only as
    // missing frames.
    ASSERT_TRUE(capturer.Start(&m_screen, 0, QelTimeMsecs(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(capturer.recorder.Frames().empty());
    QelCaptureVirtualFailOpen(false);
    // Frames come without a second Start, so the running capturer itself must have tried to open
    // again.
    EXPECT_TRUE(capturer.recorder.WaitForFrames(1));
}

// ------------------------------------------------------------------ Xvfb

class QelDesktopCapturerXvfbTest : public QelXvfbCaptureTest
{
  protected:
    void SetUp() override
    {
        StartServer("320x240x24");
        // A skip or fatal failure inside StartServer returns only from that function, so it has to
        // be checked for here.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(QelDesktopCapturerInitialize());
        QelDesktopCapturerSetScreenAccess(&kTestScreens);
        // The whole server screen from the origin, so frame and screen coordinates are the same.
        QelRectangleConstructMinAndSize(&m_screen.bounds, 0, 0, 320, 240);
    }
    void TearDown() override
    {
        QelDesktopCapturerSetScreenAccess(nullptr);
        QelDesktopCapturerUninitialize();
        QelXvfbCaptureTest::TearDown();
    }
    // One frame with the flags, after the server has drawn everything.
    QelRecordedFrame CaptureOne(uint32_t flags)
    {
        Capturer capturer;
        EXPECT_TRUE(capturer.Start(&m_screen, flags, QelTimeMsecs(20)));
        EXPECT_TRUE(capturer.recorder.WaitForFrames(3));
        QelDesktopCapturerStop(&capturer.c);
        const std::vector<QelRecordedFrame> frames = capturer.recorder.Frames();
        // The newest of the frames. With none recorded an empty one is returned, after the EXPECT
        // above has marked the test as failed.
        return frames.empty() ? QelRecordedFrame{} : frames.back();
    }
    TestScreen m_screen{"0", "Xvfb", {}};
};

TEST_F(QelDesktopCapturerXvfbTest, CapturesAShownPictureExactly)
{
    const std::string png = TempPath("shown.png"), captured = TempPath("captured.ppm");
    ASSERT_EQ(
        std::system(
            ("convert -size 90x70 plasma:fractal -seed 5 -depth 8 PNG24:'" + png + "'").c_str()),
        0);
    ASSERT_NE(Show({"display", "-geometry", "+37+41", "-borderwidth", "0", png.c_str()},
                   "ImageMagick: qelcap-" + std::to_string(getpid()) + "-shown.png"),
              0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pointer away from the picture.
    QelCaptureShell("xdotool mousemove 300 220");
    // The cursor is asked for, yet the picture must come out untouched: it covers x 37 to 126 and
    // y 41 to 110, far from the pointer.
    const QelRecordedFrame f = CaptureOne(QEL_DESKTOP_CAPTURER_DRAW_CURSOR);
    ASSERT_EQ(f.width, 320);
    ASSERT_EQ(f.height, 240);
    // Starts at the first alpha byte and steps by pixel; the whole screen must be opaque.
    for (size_t i = 3; i < f.pixels.size(); i += 4)
        ASSERT_EQ(f.pixels[i], 255) << "alpha at byte " << i;
    // Cuts the picture out of the frame: it begins at pixel 41 * 320 + 37 = 13157, and the last
    // argument is the frame's row length in pixels.
    ASSERT_TRUE(WritePpm(captured, &f.pixels[(41 * 320 + 37) * 4], 90, 70, 320));
    EXPECT_EQ(Difference(png, captured), 0);
    std::remove(png.c_str());
    std::remove(captured.c_str());
}

TEST_F(QelDesktopCapturerXvfbTest, DrawsTheCursorAtThePointerOnlyWhenAsked)
{
    QelCaptureShell("xdotool mousemove 150 100");
    const QelRecordedFrame plain = CaptureOne(0);
    const QelRecordedFrame withCursor = CaptureOne(QEL_DESKTOP_CAPTURER_DRAW_CURSOR);
    // Fatal, because the loop below indexes both buffers with the same offsets.
    ASSERT_EQ(plain.pixels.size(), withCursor.pixels.size());
    // Every changed pixel lies in a cursor-sized box around the pointer,
    // and some do.
    size_t changed = 0;
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x)
        {
            const size_t at = (size_t(y) * 320 + size_t(x)) * 4;
            if (memcmp(&plain.pixels[at], &withCursor.pixels[at], 4) == 0)
                continue;
            ++changed;
            EXPECT_LT(std::abs(x - 150), 32) << x << "," << y;
            EXPECT_LT(std::abs(y - 100), 32) << x << "," << y;
        }
    // Without this a capturer that never draws the cursor would pass, as the loop would find
    // nothing to check.
    EXPECT_GT(changed, 10u);
}

TEST_F(QelDesktopCapturerXvfbTest, HundredMillisecondsGiveTenFramesASecond)
{
    Capturer capturer;
    ASSERT_TRUE(capturer.Start(&m_screen, QEL_DESKTOP_CAPTURER_DRAW_CURSOR, QelTimeMsecs(100)));
    // The count starts after the first frame, which keeps the time needed to start up out of the
    // two seconds.
    ASSERT_TRUE(capturer.recorder.WaitForFrames(1));
    capturer.recorder.Clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Read before Stop, so frames delivered while stopping are not counted.
    const size_t frames = capturer.recorder.Frames().size();
    QelDesktopCapturerStop(&capturer.c);
    // Two seconds at 100 ms make 20 frames; two either way are allowed for scheduling.
    EXPECT_GE(frames, 18u);
    EXPECT_LE(frames, 22u);
}

} // namespace
