// The window capturer: window events, frames and the cursor over the
// virtual capture layer, and under Xvfb windows of ImageMagick's display
// and xterm moved, resized, unmapped, mapped and killed with xdotool, their
// frames against ImageMagick's import.
#include <gtest/gtest.h>

#include <thread>

#include "QelScreenCaptureTestSupport.h"
#include "QelWindowCapturer.h"
#include "SDK/Qel/Os/QelMemory.h"

namespace
{

// Runs a window capturer against virtual windows and real X windows, and checks what its callbacks
// recorded. OnFrame and OnEvent cast userData back to the recorder that Capturer passes at the
// start, so events and frames land in one ordered log. A test changes the window, then polls that
// log until it ends as expected, since the capturer goes on by itself meanwhile. In the log, event
// 0 carries the window's size, 1 means closed, 2 hidden and 3 shown again. Both base fixtures
// initialise the capturer after their own base is set up and uninitialise it before that base is
// torn down.
void OnFrame(QelWindowCapturer*, QelVideoFrame* frame, void* userData)
{
    static_cast<QelCaptureRecorder*>(userData)->AddFrame(frame);
}

void OnEvent(QelWindowCapturer*, int32_t event, int32_t a, int32_t b, void* userData)
{
    static_cast<QelCaptureRecorder*>(userData)->AddEvent(event, a, b);
}

struct Capturer
{
    Capturer()
    {
        // EXPECT, not ASSERT: a fatal assertion returns from its function, which a constructor
        // does not allow.
        EXPECT_NE(QelWindowCapturerConstruct(&c, QelMallocAllocatorGetDefault()), nullptr);
    }
    // Runs before the members are destroyed, so the recorder that the callbacks write to is still
    // alive if the capturer is destructed while running.
    ~Capturer() { QelWindowCapturerDestruct(&c); }
    bool Start(uint32_t window, uint32_t flags, QelTime interval)
    {
        const QelWindowCapturerWindowId id = {window};
        return QelWindowCapturerStart(&c, &id, OnFrame, OnEvent, flags, interval, &recorder);
    }
    QelWindowCapturer c;
    QelCaptureRecorder recorder;
};

class QelWindowCapturerTest : public QelVirtualCaptureTest
{
  protected:
    void SetUp() override
    {
        QelVirtualCaptureTest::SetUp();
        ASSERT_TRUE(QelWindowCapturerInitialize());
        QelCaptureVirtualAddWindow(kWindow);
    }
    void TearDown() override
    {
        QelWindowCapturerUninitialize();
        QelVirtualCaptureTest::TearDown();
    }
    // Layer 0 and sharing 1 make it an ordinary window. The colour reads alpha, red, green, blue,
    // so a BGRA frame holds the bytes 0x30, 0x20, 0x10, 0xFF.
    static constexpr QelCaptureVirtualWindow kWindow = {42, {10, 10, 20, 15}, 0, 1, 0xFF102030, 1};
};

// Polls the recorder's log (with its own lock) until `done` holds.
bool WaitLog(QelCaptureRecorder& recorder,
             const std::function<bool(const std::vector<std::string>&)>& done)
{
    // 500 tries, 10 ms apart: gives up and returns false after about five seconds.
    for (int i = 0; i < 500; ++i)
    {
        if (done(recorder.Log()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool EndsWith(const std::vector<std::string>& log, const std::vector<std::string>& tail)
{
    // The size test must come first: with a log shorter than the tail, the iterator would start
    // before the log's beginning. An empty tail matches every log.
    return log.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), log.end() - long(tail.size()));
}

TEST_F(QelWindowCapturerTest, ReportsTheWindowsLifeAsEvents)
{
    Capturer capturer;
    EXPECT_EQ(QelWindowCapturerGetState(&capturer.c), QEL_WINDOW_CAPTURER_IDLE);
    // True although nothing was started yet, so this call doesn't tell whether a capture runs; the
    // state does.
    EXPECT_TRUE(QelWindowCapturerIsStarted(&capturer.c));
    const QelTime before = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(capturer.Start(42, 0, QelTimeMsecs(5)));
    auto reach = [&](const std::vector<std::string>& tail)
    { return WaitLog(capturer.recorder, [&](const auto& log) { return EndsWith(log, tail); }); };
    // The size comes before the first frame.
    ASSERT_TRUE(reach({"0:20x15", "frame"}));
    const QelRecordedFrame first = capturer.recorder.Frames()[0];
    EXPECT_EQ(first.format, "BGRA");
    ASSERT_EQ(first.width, 20);
    ASSERT_EQ(first.height, 15);
    EXPECT_EQ(first.pixels[0], 0x30);
    EXPECT_EQ(first.pixels[2], 0x10);
    // Stamped with the iteration's deadline: after the capture began.
    EXPECT_GT(first.elapsed, before);

    // At an interval of 5 ms, the pause below lets the capturer meet the move on its own, before
    // the size changes too. An event for it would show up in the full log compared at the end.
    QelCaptureVirtualSetWindowBounds(42, {12, 11, 20, 15}); // moved: no event
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QelCaptureVirtualSetWindowBounds(42, {12, 11, 25, 16});
    ASSERT_TRUE(reach({"0:25x16", "frame"}));
    EXPECT_EQ(capturer.recorder.Frames().back().width, 25);

    QelCaptureVirtualSetWindowHidden(42, true);
    ASSERT_TRUE(reach({"2:0x0"}));
    EXPECT_EQ(QelWindowCapturerGetState(&capturer.c), QEL_WINDOW_CAPTURER_HIDDEN);
    // About four intervals, enough for a repeated event or a stray frame to reach the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(EndsWith(capturer.recorder.Log(), {"2:0x0"})); // once, no frames

    // The size is still 25x16, so event 3 is followed directly by a frame, with no new size event.
    QelCaptureVirtualSetWindowHidden(42, false);
    ASSERT_TRUE(reach({"3:0x0", "frame"}));
    EXPECT_EQ(QelWindowCapturerGetState(&capturer.c), QEL_WINDOW_CAPTURER_RUNNING);

    QelCaptureVirtualRemoveWindow(42);
    ASSERT_TRUE(reach({"1:0x0"}));
    // The event can be logged before the state turns idle, so the state is polled too; the
    // predicate ignores the log it is given.
    ASSERT_TRUE(
        WaitLog(capturer.recorder, [&](const auto&)
                { return QelWindowCapturerGetState(&capturer.c) == QEL_WINDOW_CAPTURER_IDLE; }));
    // A closed window also resets the stored id to 0, the value that stands for no window.
    EXPECT_EQ(capturer.c.windowId.number, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The whole log, so that an extra or misplaced event fails as well. Frames keep coming between
    // events, but a run of them is expected as one "frame" entry.
    EXPECT_EQ(capturer.recorder.Log(),
              (std::vector<std::string>{"0:20x15", "frame", "0:25x16", "frame", "2:0x0", "3:0x0",
                                        "frame", "1:0x0"}));
}

TEST_F(QelWindowCapturerTest, StartAndStopRules)
{
    // 8 wide against the 20 of window 42, so a frame's width tells which window was captured.
    QelCaptureVirtualAddWindow({43, {0, 0, 8, 8}, 0, 1, 0xFF000000, 1});
    Capturer capturer;
    QelWindowCapturerStop(&capturer.c); // idle: returns at once
    ASSERT_TRUE(capturer.Start(42, 0, QelTimeMsecs(5)));
    // Running: true, the first window stays.
    EXPECT_TRUE(capturer.Start(43, 0, QelTimeMsecs(5)));
    ASSERT_TRUE(capturer.recorder.WaitForFrames(2));
    EXPECT_EQ(capturer.recorder.Frames().back().width, 20);
    QelWindowCapturerStop(&capturer.c);
    EXPECT_EQ(QelWindowCapturerGetState(&capturer.c), QEL_WINDOW_CAPTURER_IDLE);
    // Counted once the capturer has stopped; a frame arriving in the four intervals after that
    // would raise the number.
    const size_t frames = capturer.recorder.Frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(capturer.recorder.Frames().size(), frames);
    // Idle, the connection is given back; the next share reports its size
    // again.
    EXPECT_EQ(QelCaptureVirtualGetCounts().opens, QelCaptureVirtualGetCounts().closes);
    capturer.recorder.Clear();
    ASSERT_TRUE(capturer.Start(43, 0, QelTimeMsecs(5)));
    ASSERT_TRUE(WaitLog(capturer.recorder,
                        [](const auto& log) {
                            return EndsWith(log, {"0:8x8", "frame"});
                        }));
    // Window 0 captures nothing; destroyed while running.
}

TEST_F(QelWindowCapturerTest, NoWindowGivesNothing)
{
    Capturer capturer;
    // Starting with window 0 still succeeds; it just yields neither events nor frames.
    ASSERT_TRUE(capturer.Start(0, 0, QelTimeMsecs(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(capturer.recorder.Log().empty());
    // Stronger than the empty log: no grab was even tried.
    EXPECT_EQ(QelCaptureVirtualGetCounts().windowGrabs, 0u);
}

// The cursor over window 42 ({10, 10, 20, 15}): 3 x 2, hot spot (1, 1),
// opaque white, with maybe another window above or below it.
struct CursorCase
{
    // Becomes the end of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    uint32_t flags;
    // In screen points, not relative to the window.
    int32_t pointerX, pointerY;
    bool other;       // a second window {20, 5, 20, 20}
    bool otherAbove;  // stacked above window 42
    int32_t layer;    // of the other window
    int32_t sharing;  // of the other window
    bool otherHidden; // the other window not on screen
    int32_t scale;    // window 42's pixels per point
    bool drawn;
    // In frame pixels, after scaling; not looked at when drawn is false.
    int32_t x, y; // the cursor's top left corner in the frame
};

class QelWindowCapturerCursorTest : public QelWindowCapturerTest,
                                    public ::testing::WithParamInterface<CursorCase>
{
};

TEST_P(QelWindowCapturerCursorTest, DrawsTheCursorWhereTheWindowShowsThePointer)
{
    const CursorCase& c = GetParam();
    QelCaptureVirtualWindow window = kWindow;
    window.scale = c.scale;
    const QelCaptureVirtualWindow other = {50, {20, 5, 20, 20}, c.layer, c.sharing, 0xFF000000, 1};
    // The fixture has already added window 42. It is taken out and added again to get the case's
    // scale and its place in the stack: a window added later lies above the earlier ones.
    QelCaptureVirtualRemoveWindow(42);
    if (c.other && !c.otherAbove)
        QelCaptureVirtualAddWindow(other);
    QelCaptureVirtualAddWindow(window);
    if (c.other && c.otherAbove)
        QelCaptureVirtualAddWindow(other);
    QelCaptureVirtualSetWindowHidden(50, c.otherHidden);
    // White differs from the window's colour in every colour byte, so one byte per pixel is enough
    // to tell the two apart.
    const std::vector<uint8_t> white(3 * 2 * 4, 255);
    QelCaptureVirtualSetCursor(white.data(), 3, 2, 1, 1);
    QelCaptureVirtualSetPointer(c.pointerX, c.pointerY);

    Capturer capturer;
    ASSERT_TRUE(capturer.Start(42, c.flags, QelTimeMsecs(5)));
    ASSERT_TRUE(capturer.recorder.WaitForFrames(1));
    QelWindowCapturerStop(&capturer.c);
    const QelRecordedFrame f = capturer.recorder.Frames()[0];
    ASSERT_EQ(f.width, 20 * c.scale);
    for (int32_t y = 0; y < f.height; ++y)
        for (int32_t x = 0; x < f.width; ++x)
        {
            // Frame pixels under the cursor. At the bottom right corner the pointer (29, 24) gives
            // x = 29 - 10 - 1 = 18 and y = 24 - 10 - 1 = 13: columns 18 to 20 of a frame 20 wide,
            // so the loop meets only 18 and 19 and the third column is cut off.
            const bool covered =
                c.drawn && x >= c.x && y >= c.y && x < c.x + 3 * c.scale && y < c.y + 2 * c.scale;
            // Rows are packed without padding, four bytes per pixel.
            const uint8_t* p = &f.pixels[(size_t(y) * size_t(f.width) + size_t(x)) * 4];
            ASSERT_EQ(p[0], covered ? 0xFF : 0x30) << "at " << x << "," << y;
        }
}

// Places are pointer minus window origin minus hot spot, times the scale: (15, 12) gives (4, 1),
// and (8, 2) at scale 2. The cursor is left out when an ordinary window above holds the pointer;
// the five cases after that one each change a single condition (pointer elsewhere, layer 1,
// sharing 0, hidden, stacked below) and get the cursor back.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelWindowCapturerCursorTest,
    ::testing::Values(
        CursorCase{"OverTheWindow", 1, 15, 12, false, false, 0, 1, false, 1, true, 4, 1},
        CursorCase{"FlagClear", 0, 15, 12, false, false, 0, 1, false, 1, false, 0, 0},
        CursorCase{"PointerOutside", 1, 5, 5, false, false, 0, 1, false, 1, false, 0, 0},
        CursorCase{"CoveredByAnOrdinaryWindow", 1, 25, 12, true, true, 0, 1, false, 1, false, 0, 0},
        CursorCase{"OrdinaryWindowAboveElsewhere", 1, 15, 12, true, true, 0, 1, false, 1, true, 4,
                   1},
        CursorCase{"OverAMenu", 1, 25, 12, true, true, 1, 1, false, 1, true, 14, 1},
        CursorCase{"OverAnUnreadableWindow", 1, 25, 12, true, true, 0, 0, false, 1, true, 14, 1},
        CursorCase{"OverAHiddenWindow", 1, 25, 12, true, true, 0, 1, true, 1, true, 14, 1},
        CursorCase{"WindowBelow", 1, 25, 12, true, false, 0, 1, false, 1, true, 14, 1},
        // Twice the pixels: twice the size at the scaled place.
        CursorCase{"ScaledWindow", 1, 15, 12, false, false, 0, 1, false, 2, true, 8, 2},
        // Hanging over the window's top-left corner: the visible part's
        // corner is where the whole cursor goes.
        CursorCase{"AtTheTopLeftCorner", 1, 10, 10, false, false, 0, 1, false, 1, true, 0, 0},
        CursorCase{"AtTheBottomRightCorner", 1, 29, 24, false, false, 0, 1, false, 1, true, 18,
                   13}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ Xvfb

class QelWindowCapturerXvfbTest : public QelXvfbCaptureTest
{
  protected:
    void SetUp() override
    {
        // A skip or fatal failure inside StartServer returns only from StartServer, so it has to
        // be checked here before going on.
        StartServer("320x240x24");
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(QelWindowCapturerInitialize());
        m_png = TempPath("window.png");
        // A plasma picture varies from pixel to pixel, so a frame that is shifted or has its
        // colours swapped will not match it.
        ASSERT_EQ(std::system(
                      ("convert -size 90x70 plasma:fractal -seed 9 -depth 8 PNG24:'" + m_png + "'")
                          .c_str()),
                  0);
    }
    void TearDown() override
    {
        std::remove(m_png.c_str());
        QelWindowCapturerUninitialize();
        QelXvfbCaptureTest::TearDown();
    }
    uint32_t ShowPicture(const char* geometry)
    {
        // The second argument is the title display gives its window, made from the picture's file
        // name; it must change together with the name passed to TempPath.
        return Show({"display", "-geometry", geometry, "-borderwidth", "0", m_png.c_str()},
                    "ImageMagick: qelcap-" + std::to_string(getpid()) + "-window.png");
    }
    uint32_t ShowTerminal(const char* geometry)
    {
        // xterm takes its size in character cells, not pixels, so the window's pixel size depends
        // on the font.
        return Show({"xterm", "-T", "qelcap-term", "-geometry", geometry}, "qelcap-term");
    }
    static void Do(const std::string& command)
    {
        // A failure is recorded but ends only this helper; the calling test runs on.
        ASSERT_EQ(std::system(("xdotool " + command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    std::string m_png;
};

TEST_F(QelWindowCapturerXvfbTest, WindowEventsFollowXdotool)
{
    for (const char* program : {"display", "xterm"})
    {
        SCOPED_TRACE(program);
        const uint32_t id =
            std::string(program) == "display" ? ShowPicture("+20+20") : ShowTerminal("30x8+20+20");
        ASSERT_NE(id, 0u);
        Capturer capturer;
        ASSERT_TRUE(capturer.Start(id, QEL_WINDOW_CAPTURER_DRAW_CURSOR, QelTimeMsecs(20)));
        auto reach = [&](std::function<bool(const std::vector<std::string>&)> done)
        { return WaitLog(capturer.recorder, done); };
        ASSERT_TRUE(reach([](const auto& log) { return log.size() >= 2 && log[1] == "frame"; }));
        // Kept as it came, since the terminal's size in pixels isn't known beforehand; only the
        // event number is checked.
        const std::string first = capturer.recorder.Log()[0];
        EXPECT_EQ(first.substr(0, 2), "0:");
        const std::string id_ = std::to_string(id);
        Do("windowmove " + id_ + " 60 50");
        // Five intervals for the move to be seen apart from the resize; it must leave no entry in
        // the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Do("windowsize " + id_ + " 120 90");
        ASSERT_TRUE(reach([](const auto& log) { return EndsWith(log, {"0:120x90", "frame"}); }));
        Do("windowunmap " + id_);
        ASSERT_TRUE(reach([](const auto& log) { return EndsWith(log, {"2:0x0"}); }));
        Do("windowmap " + id_);
        ASSERT_TRUE(reach([](const auto& log) { return EndsWith(log, {"3:0x0", "frame"}); }));
        Do("windowkill " + id_);
        ASSERT_TRUE(reach([](const auto& log) { return EndsWith(log, {"1:0x0"}); }));
        EXPECT_EQ(capturer.recorder.Log(),
                  (std::vector<std::string>{first, "frame", "0:120x90", "frame", "2:0x0", "3:0x0",
                                            "frame", "1:0x0"}));
    }
}

TEST_F(QelWindowCapturerXvfbTest, FramesEqualImportsPicture)
{
    const uint32_t id = ShowPicture("+37+41");
    ASSERT_NE(id, 0u);
    // The picture covers x 37 to 126 and y 41 to 110, so the pointer is well outside and the frame
    // has no cursor, although the flag asks for one.
    Do("mousemove 300 220");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Capturer capturer;
    ASSERT_TRUE(capturer.Start(id, QEL_WINDOW_CAPTURER_DRAW_CURSOR, QelTimeMsecs(20)));
    ASSERT_TRUE(capturer.recorder.WaitForFrames(2));
    QelWindowCapturerStop(&capturer.c);
    const QelRecordedFrame f = capturer.recorder.Frames()[1];
    ASSERT_EQ(f.width, 90);
    ASSERT_EQ(f.height, 70);
    const std::string imported = TempPath("imported.png"), captured = TempPath("captured.ppm");
    ASSERT_EQ(std::system(("import -window " + std::to_string(id) + " '" + imported + "'").c_str()),
              0);
    ASSERT_TRUE(WritePpm(captured, f.pixels.data(), 90, 70, 90));
    EXPECT_EQ(Difference(imported, captured), 0);
    // Also compared with the source file, as both grabs could agree on a window that shows the
    // wrong thing.
    EXPECT_EQ(Difference(m_png, captured), 0);
    std::remove(imported.c_str());
    std::remove(captured.c_str());
}

TEST_F(QelWindowCapturerXvfbTest, NoCursorWhereAnotherWindowCoversThePointer)
{
    const uint32_t picture = ShowPicture("+20+20"); // 90 x 70
    ASSERT_NE(picture, 0u);
    ASSERT_NE(ShowTerminal("10x3+70+50"), 0u); // over the picture's lower right
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One frame with the pointer at (x, y), with and without the cursor.
    auto frame = [&](int x, int y, uint32_t flags)
    {
        // The picture spans (20, 20) to (109, 89) and the terminal starts at (70, 50), so (85, 60)
        // lies in both and (35, 35) in the picture alone.
        Do("mousemove " + std::to_string(x) + " " + std::to_string(y));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Capturer capturer;
        EXPECT_TRUE(capturer.Start(picture, flags, QelTimeMsecs(20)));
        EXPECT_TRUE(capturer.recorder.WaitForFrames(2));
        QelWindowCapturerStop(&capturer.c);
        const std::vector<QelRecordedFrame> frames = capturer.recorder.Frames();
        // Empty if no frame came; the size check on the first picture keeps two empty results from
        // passing as equal.
        return frames.empty() ? std::vector<uint8_t>() : frames.back().pixels;
    };
    const std::vector<uint8_t> plain = frame(85, 60, 0);
    ASSERT_EQ(plain.size(), 90u * 70u * 4u);
    EXPECT_EQ(frame(85, 60, QEL_WINDOW_CAPTURER_DRAW_CURSOR), plain) << "covered";
    // Each call moves the pointer and captures afresh, so it doesn't matter which argument is
    // evaluated first.
    EXPECT_NE(frame(35, 35, QEL_WINDOW_CAPTURER_DRAW_CURSOR), frame(35, 35, 0)) << "uncovered";
}

} // namespace
