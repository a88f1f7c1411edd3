// Screen and window shares: start and stop with their sources, the
// bit-rate ceiling and the too-big warning of share frames, a window closed
// under a share, and the share rates.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Capture/QelCaptureTesting.h"
#include "QelAppCapturerVideoTestSupport.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Ui/QelScreenManager.h"

namespace
{

// Checks that a screen or window share keeps three things in step: the capturer's share state, the
// share record hung on the platform capturer's userData, and the local participant's list of
// sources. The fixture swaps screen and window capture for a virtual back end, so windows appear
// and vanish on command and desktop frames are handed straight to the sample callback. A share
// runs at state 2 and is over at state 0; starting adds one local source and stopping removes it.
class QelAppCapturerShareTest : public qeltest::CapturerVideoTest
{
  protected:
    void SetUp() override
    {
        qeltest::CapturerVideoTest::SetUp();
        QelCaptureVirtualReset();
        QelCaptureInitialize(&kQelCaptureVirtualOps);
        QelAllocator* a = QelMallocAllocatorGet();
        QelString id, name;
        QelStringConstructCStr(&id, "7", a);
        QelStringConstructCStr(&name, "Virtual display", a);
        QelRectangle r{0, 0, 64, 48};
        // Not a display the screens layer knows: the desktop capturer finds
        // no bounds and delivers nothing, so the test feeds the frames.
        QelScreenConstruct(&screen_, &id, &name, &name, &r, &r, 96, 96, 1, 0, a);
        QelStringDestruct(&id);
        QelStringDestruct(&name);
    }
    // Shares are stopped first, since a running screen share was started with screen_; then the
    // screen, the base fixture and the capture back end go. A test may therefore end with a share
    // still running, as the restart checks do.
    void TearDown() override
    {
        if (constructed_)
        {
            QelAppCapturerStopScreenShare(&capturer_);
            QelAppCapturerStopWindowShare(&capturer_);
        }
        QelScreenDestruct(&screen_);
        qeltest::CapturerVideoTest::TearDown();
        QelCaptureInitialize(nullptr);
        QelCaptureVirtualReset();
    }

    // Tests read this count right after a start or stop, so the list must have changed before
    // those calls return.
    size_t Sources()
    {
        return QelVector_QelLocalSourceSize(
            &QelAppParticipantGetLocalParticipant(&participant_)->localSources);
    }

    // Waits up to two seconds for the condition.
    template <typename F> static bool WaitFor(F done)
    {
        for (int i = 0; i < 200 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asks once more, so a condition met during the last sleep still counts.
        return done();
    }

    QelScreen screen_;
};

// Feeds frames of several sizes through one running share. The ceiling is half the pixel count
// plus 100000, capped at 800000: 1280 x 720 gives 460800 + 100000 = 560800, and 64 x 48 gives 1536
// + 100000 = 101536. The size check works on dimensions rounded up to multiples of 64, so 4032 x
// 2561 counts as 4032 x 2624.
TEST_F(QelAppCapturerShareTest, ShareFramesSetTheCeilingAndWarnOnceForTooBigPictures)
{
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    ASSERT_TRUE(QelAppCapturerStartScreenShare(c, &screen_));
    auto* share = static_cast<QelAppCapturerShareInfo*>(c->desktopCapturer.userData);
    ASSERT_NE(share, nullptr);
    // Row order matters: a too-big row warns only if its size differs from that of the row before
    // it.
    struct
    {
        int32_t w, h;
        uint32_t bitRate;
        bool warns;
    } const rows[] = {
        {1920, 1080, 800000, false}, // 1036800 + 100000, capped
        {1280, 720, 560800, false},  {4096, 2560, 800000, true},
        {4096, 2560, 800000, false}, // warned at the size change only
        {3840, 2160, 800000, false}, // 3840 x 2176 blocks: within the limit
        {4032, 2561, 800000, true},  // 4032 x 2624 blocks
        {64, 48, 101536, false},
    };
    // One buffer serves all rows. It covers the largest width and the largest rounded-up height at
    // 4 bytes a pixel, so no row describes more memory than exists.
    std::vector<uint8_t> pixels(size_t(4096) * 2624 * 4);
    QelMediaFormat bgra;
    QelMediaFormatConstructFromCStr(&bgra, "BGRA");
    for (const auto& r : rows)
    {
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_WARNING});
        QelVideoFrame frame;
        ASSERT_NE(QelVideoFrameConstructFromStaticBuffer(&frame, pixels.data(),
                                                         size_t(r.w) * r.h * 4, &bgra, r.w, r.h, 1,
                                                         1, 0, 0, QelMallocAllocatorGet()),
                  nullptr);
        // Runs the callback on this thread with the record from userData, so its effects are
        // complete when the checks below run.
        OnDesktopCapturerSample(&c->desktopCapturer, &frame, share);
        QelVideoFrameDestruct(&frame);
        EXPECT_EQ(QelLocalSourceGetMaxBitRate(&share->localSource), r.bitRate) << r.w << "x" << r.h;
        EXPECT_EQ(share->lastWidth, uint32_t(r.w));
        const std::vector<std::string> want =
            r.warns ? std::vector<std::string>{"Windows resolution (" + std::to_string(r.h) + "x" +
                                               std::to_string(r.w) + ") too big to encode/share"}
                    : std::vector<std::string>{};
        EXPECT_EQ(log.Messages(), want) << r.w << "x" << r.h;
    }
}

// A refused second start must leave the first share untouched: same record, same state, capturer
// still started, still one source. Stopping twice is allowed; the second call finds state 0 and
// only logs.
TEST_F(QelAppCapturerShareTest, ScreenShareRunsOnceAndStops)
{
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    {
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_WARNING});
        EXPECT_FALSE(QelAppCapturerStartScreenShare(c, nullptr));
        EXPECT_EQ(log.Messages(),
                  std::vector<std::string>{"Screen share start - Invalid paramater"});
    }
    // Set before the start so that the capturer is started with it: 4 frames per second is
    // 1000000000 / 4 = 250000000 ns between frames.
    QelAppCapturerSetDesktopShareFps(c, 4);
    ASSERT_TRUE(QelAppCapturerStartScreenShare(c, &screen_));
    EXPECT_EQ(c->screenShareState, 2);
    EXPECT_EQ(c->desktopCapturer.frameInterval, 250000000);
    EXPECT_EQ(c->desktopCapturer.flags, QEL_DESKTOP_CAPTURER_DRAW_CURSOR);
    void* first = c->desktopCapturer.userData;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(QelLocalSourceGetName(&static_cast<QelAppCapturerShareInfo*>(first)->localSource),
                 "Desktop");
    EXPECT_EQ(QelLocalSourceGetType(&static_cast<QelAppCapturerShareInfo*>(first)->localSource),
              QEL_SOURCETYPE_APPLICATION);
    EXPECT_EQ(Sources(), 1u);
    {
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
        EXPECT_FALSE(QelAppCapturerStartScreenShare(c, &screen_));
        EXPECT_EQ(log.Messages(),
                  std::vector<std::string>{"Screen share start - desktopState is already running"});
    }
    EXPECT_EQ(c->screenShareState, 2);
    EXPECT_EQ(c->desktopCapturer.userData, first);
    EXPECT_TRUE(QelDesktopCapturerIsStarted(&c->desktopCapturer));
    EXPECT_EQ(Sources(), 1u);

    qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
    QelAppCapturerStopScreenShare(c);
    QelAppCapturerStopScreenShare(c);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Screen share is stopped",
                                        "Screen share is not stopped because the state is 0"}));
    EXPECT_EQ(c->screenShareState, 0);
    EXPECT_FALSE(QelDesktopCapturerIsStarted(&c->desktopCapturer));
    EXPECT_EQ(Sources(), 0u);
    // A stopped share starts again.
    EXPECT_TRUE(QelAppCapturerStartScreenShare(c, &screen_));
}

TEST_F(QelAppCapturerShareTest, SharesNeedAParticipant)
{
    QelAppCapturer* c = Construct(27648000);
    const QelWindowCapturerWindowId window = {0x400001};
    EXPECT_FALSE(QelAppCapturerStartScreenShare(c, &screen_));
    EXPECT_FALSE(QelAppCapturerStartWindowShare(c, &window, "Editor"));
    EXPECT_EQ(c->screenShareState, 0);
    EXPECT_EQ(c->windowShareState, 0);
    EXPECT_FALSE(QelDesktopCapturerIsStarted(&c->desktopCapturer));
}

// Follows a window share to its end without a stop call: once the window is removed, the report
// arrives, the state returns to 0, the source is dropped and statistics are refused.
TEST_F(QelAppCapturerShareTest, ClosedWindowEndsTheShareAndIsReported)
{
    QelCaptureVirtualAddWindow({0x400001, {0, 0, 32, 24}, 0, 1, 0xFF2040A0u, 1});
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    QelAppCapturerSetWindowShareFps(c, 20);
    const QelWindowCapturerWindowId window = {0x400001};
    ASSERT_TRUE(QelAppCapturerStartWindowShare(c, &window, "Editor"));
    EXPECT_EQ(c->windowCapturer.frameInterval, 50000000);
    auto* share = static_cast<QelAppCapturerShareInfo*>(c->windowCapturer.userData);
    ASSERT_NE(share, nullptr);
    EXPECT_STREQ(QelLocalSourceGetName(&share->localSource), "Editor");
    // Two grabs show that capture repeats; at 20 frames per second they are 50 ms apart, well
    // inside the two-second wait.
    EXPECT_TRUE(WaitFor([&] { return QelCaptureVirtualGetCounts().windowGrabs >= 2; }));
    QelAppCapturerStats stats = {};
    EXPECT_TRUE(QelAppCapturerGetWindowShareStats_(c, &stats));
    EXPECT_EQ(stats.captureFrameRate, 0u);

    QelCaptureVirtualRemoveWindow(0x400001);
    EXPECT_TRUE(WaitFor([&] { return windowGoneReports.load() == 1; }));
    // The closed window is handled on another thread while this one sleeps in WaitFor, so the
    // state is read under stateLock.
    QelMutexLock(&c->stateLock);
    EXPECT_EQ(c->windowShareState, 0);
    QelMutexUnlock(&c->stateLock);
    EXPECT_EQ(Sources(), 0u);
    EXPECT_FALSE(QelAppCapturerGetWindowShareStats_(c, &stats));
    // The share is over: a stop is refused, a new share starts.
    QelAppCapturerStopWindowShare(c);
    QelCaptureVirtualAddWindow({0x400002, {0, 0, 16, 16}, 0, 1, 0xFF000000u, 1});
    const QelWindowCapturerWindowId other = {0x400002};
    EXPECT_TRUE(QelAppCapturerStartWindowShare(c, &other, "Terminal"));
    EXPECT_EQ(Sources(), 1u);
}

// A window closing while its share stops is still reported; the stop frees
// the record.
TEST_F(QelAppCapturerShareTest, WindowGoneWhileStoppingIsReportedAndLeftToTheStop)
{
    QelCaptureVirtualAddWindow({0x400001, {0, 0, 32, 24}, 0, 1, 0xFF2040A0u, 1});
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    const QelWindowCapturerWindowId window = {0x400001};
    ASSERT_TRUE(QelAppCapturerStartWindowShare(c, &window, "Editor"));
    auto* share = static_cast<QelAppCapturerShareInfo*>(c->windowCapturer.userData);
    QelMutexLock(&c->stateLock);
    // State 3 stands for a stop under way. Setting it by hand lets the close event land in that
    // moment without a race between threads.
    c->windowShareState = 3;
    QelMutexUnlock(&c->stateLock);
    // A size event must not count as the window being gone.
    OnWindowCapturerWindowEvent(&c->windowCapturer, QEL_WINDOW_CAPTURER_EVENT_SIZE, 5, 5, share);
    EXPECT_EQ(windowGoneReports.load(), 0);
    OnWindowCapturerWindowEvent(&c->windowCapturer, QEL_WINDOW_CAPTURER_EVENT_CLOSED, 0, 0, share);
    EXPECT_EQ(windowGoneReports.load(), 1);
    EXPECT_EQ(c->windowShareState, 3);
    EXPECT_EQ(Sources(), 1u); // still the stop's to remove
    QelMutexLock(&c->stateLock);
    // Back to the running state, so that the real stop acts and removes the source the event
    // handler left alone.
    c->windowShareState = 2;
    QelMutexUnlock(&c->stateLock);
    QelAppCapturerStopWindowShare(c);
    EXPECT_EQ(c->windowShareState, 0);
    EXPECT_EQ(Sources(), 0u);
}

// The rates start at 3 for windows and 2 for desktops. A value from 1 to 30 is taken and logged
// only when it differs from the current one; 0 and 31 are ignored silently. The rows build on each
// other: rate 2 changes the window rate but not the desktop rate, which is already 2, so one
// message appears.
TEST_F(QelAppCapturerShareTest, ShareRatesTakeOneToThirtyWhenChanged)
{
    QelAppCapturer* c = Construct(27648000);
    QelAppCapturerSetWindowShareFps(nullptr, 5);
    QelAppCapturerSetDesktopShareFps(nullptr, 5);
    struct
    {
        uint32_t rate;
        uint32_t window; // the rates afterwards
        uint32_t desktop;
        std::vector<std::string> logs;
    } const rows[] = {
        {0, 3, 2, {}},
        {31, 3, 2, {}},
        {2, 2, 2, {"Window share FPS is set to 2 bps"}},
        {30, 30, 30, {"Window share FPS is set to 30 bps", "Desktop share FPS is set to 30 bps"}},
        {30, 30, 30, {}},
        {1, 1, 1, {"Window share FPS is set to 1 bps", "Desktop share FPS is set to 1 bps"}},
    };
    for (const auto& r : rows)
    {
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
        QelAppCapturerSetWindowShareFps(c, r.rate);
        QelAppCapturerSetDesktopShareFps(c, r.rate);
        EXPECT_EQ(c->windowShareRate, r.window) << r.rate;
        EXPECT_EQ(c->desktopShareRate, r.desktop) << r.rate;
        EXPECT_EQ(log.Messages(), r.logs) << r.rate;
    }
}

} // namespace
