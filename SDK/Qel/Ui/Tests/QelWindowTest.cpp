// The window's frame queue and render thread with the recording renderer on
// the manual clock, placement and native input on the headless back end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Platform/Window/QelWindowTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Ui/StandIns/QelOpenGlRendererTesting.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"
#include "QelUiTestSupport.h"
#include "QelUiTesting.h"
#include "QelWindow.h"

using namespace qelui;

namespace
{

constexpr QelTime kSecond = 1000 * kMs;
constexpr QelTime kWait = 5 * kSecond;

std::mutex g_sleepMutex;
std::vector<QelTime> g_sleeps;

// The render thread's sleeps pass on the manual clock; a short real pause
// keeps a polling thread from spinning.
void SleepHook(QelTime ns)
{
    {
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        g_sleeps.push_back(ns);
    }
    QelTimeAdvanceManualMonotonicTimeForTesting(ns);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::vector<QelTime> Sleeps()
{
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    return g_sleeps;
}

size_t SleepCount()
{
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    return g_sleeps.size();
}

// Waits until the render thread has slept `more` further times: it has gone
// round its lip-sync poll and is holding its pictures.
void WaitForPolls(size_t more)
{
    const size_t target = SleepCount() + more;
    for (int i = 0; i < 5000 && SleepCount() < target; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(SleepCount(), target) << "the render thread stopped polling";
}

std::vector<uint8_t> DrawnIds()
{
    std::vector<uint8_t> ids;
    for (const QelOpenGlRendererDraw& d : QelOpenGlRendererDrawsForTesting())
        ids.push_back(d.firstLumaByte);
    return ids;
}

int SemaphoreCount(QelSemaphore* s)
{
    int value = -1;
    sem_getvalue(&s->sem, &value);
    return value;
}

struct Events
{
    std::vector<QelWindowEvent> codes;
    std::vector<QelWindowMouseEvent> mouse;
    std::vector<QelWindowKeyEvent> keys;
    std::vector<QelWindowResizeParams> resized;
};

void OnEvent(QelWindow*, QelWindowEvent code, void* record, void* userData)
{
    auto* events = static_cast<Events*>(userData);
    events->codes.push_back(code);
    if (code >= QEL_WINDOW_EVENT_MOUSE_DOWN && code <= QEL_WINDOW_EVENT_MOUSE_WHEEL)
        events->mouse.push_back(*static_cast<QelWindowMouseEvent*>(record));
    else if (code == QEL_WINDOW_EVENT_KEY_DOWN || code == QEL_WINDOW_EVENT_KEY_UP)
        events->keys.push_back(*static_cast<QelWindowKeyEvent*>(record));
    else if (code == QEL_WINDOW_EVENT_RESIZED)
        events->resized.push_back(*static_cast<QelWindowResizeParams*>(record));
}

std::atomic<int> g_errors{0};
// The rendering-error callback runs after the sync caller is released.
bool WaitForErrors(int n)
{
    for (int i = 0; i < 5000 && g_errors.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_errors.load() >= n;
}

std::atomic<int32_t> g_lastError{0};
void OnRenderingError(QelWindow*, int32_t result)
{
    g_lastError.store(result);
    ++g_errors;
}

class QelWindowTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelUiInitialize());
        QelWindowVirtualReset();
        QelOpenGlRendererResetForTesting();
        QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
        {
            std::lock_guard<std::mutex> lock(g_sleepMutex);
            g_sleeps.clear();
        }
        QelWindowSetSleepHookForTesting(&SleepHook);
        g_errors = 0;
    }
    void TearDown() override
    {
        QelOpenGlRendererSetGateForTesting(true);
        for (auto& w : windows_)
            QelWindowDestruct(w.get());
        windows_.clear();
        EXPECT_EQ(QelWindowVirtualLiveViews(), 0u);
        QelWindowSetSleepHookForTesting(nullptr);
        QelOpenGlRendererSetHooksForTesting(nullptr);
        QelTimeClearManualMonotonicTimeForTesting();
        QelUiUninitialize();
    }
    QelWindow* Open(int32_t width = 1000, int32_t height = 700)
    {
        auto w = std::make_unique<QelWindow>();
        if (!QelWindowConstruct(w.get(), "Video", width, height, OnEvent, &events_,
                                QelMallocAllocatorGet()))
            return nullptr;
        QelWindowSetDebugName(w.get(), "cam");
        windows_.push_back(std::move(w));
        return windows_.back().get();
    }
    // Holds the render thread inside the draw of a first picture (id 200),
    // so that the following pictures stay queued.
    void HoldThread(QelWindow* w, QelTime elapsed = 0)
    {
        QelOpenGlRendererSetGateForTesting(false);
        TestFrame first(64, 48, elapsed, 200);
        ASSERT_TRUE(QelWindowRenderImage(w, first.get()));
        ASSERT_TRUE(QelOpenGlRendererWaitAtGateForTesting(w, kWait));
    }
    void Push(QelWindow* w, uint8_t id, QelTime elapsed, bool expected = true)
    {
        TestFrame f(64, 48, elapsed, id);
        EXPECT_EQ(QelWindowRenderImage(w, f.get()), expected) << "picture " << int(id);
    }

    Events events_;
    std::vector<std::unique_ptr<QelWindow>> windows_;
};

TEST_F(QelWindowTest, BufferLimitRefusesTheFourthPictureAndTheThreadTrimsTheExcess)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    ASSERT_NE(w, nullptr);
    HoldThread(w);
    for (uint8_t id = 1; id <= 3; ++id)
        Push(w, id, id * 33 * kMs);
    Push(w, 4, 4 * 33 * kMs, false);
    EXPECT_EQ(log.CountEqual("Dropping frame for (cam) due to queue limit of 3. Delay is 0ms."),
              1u);
    QelOpenGlRendererSetGateForTesting(true);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(4, kWait));
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{200, 1, 2, 3}));

    // More queued than the limit (the limit lowered under a full queue): the
    // thread trims from the front, one semaphore count per picture.
    QelOpenGlRendererResetForTesting();
    QelWindowSetBufferLimit(w, 6);
    HoldThread(w, kSecond);
    for (uint8_t id = 1; id <= 6; ++id)
        Push(w, id, kSecond + id * 33 * kMs);
    QelWindowSetBufferLimit(w, 2);
    QelOpenGlRendererSetGateForTesting(true);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(3, kWait));
    EXPECT_EQ(log.CountEqual("Removing frame for (cam) due to queue limit. queue size is 6 "), 4u);
    EXPECT_EQ(SemaphoreCount(&w->renderSemaphore), 0);
    Push(w, 7, 2 * kSecond);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(4, kWait));
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{200, 5, 6, 7}));
}

TEST_F(QelWindowTest, WithADelayTheQueueHoldsSixteenPictures)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    QelWindowSetRenderDelay(w, 100);
    QelWindowSetBufferLimit(w, 16);
    HoldThread(w);
    // Every picture is drawn at once with a limit of 16, but the thread is
    // held, so the queue fills to its capacity.
    for (uint8_t id = 1; id <= 16; ++id)
        Push(w, id, id * kMs);
    Push(w, 17, 17 * kMs, false);
    EXPECT_EQ(log.CountEqual("Dropping frame for (cam) due to queue limit of 16. Delay is 100ms."),
              1u);
    QelOpenGlRendererSetGateForTesting(true);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(17, kWait));
}

TEST_F(QelWindowTest, LipSyncDelayHoldsPicturesUntilTheSpanReachesTheDelay)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    QelWindowSetRenderDelay(w, 100);
    // A single picture has a span of 0 and is drawn at once.
    Push(w, 1, 0);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(1, kWait));
    EXPECT_EQ(log.CountEqual("Adding Lip Sync delay for (cam) of 100ms. queue size is 1"), 1u);

    // 33 ms apart: held while the newest is less than 100 ms newer.
    HoldThread(w, kSecond);
    for (uint8_t id = 2; id <= 5; ++id)
        Push(w, id, kSecond + (id - 1) * 33 * kMs);
    QelOpenGlRendererSetGateForTesting(true);
    WaitForPolls(5);
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{1, 200}));
    Push(w, 6, kSecond + 5 * 33 * kMs); // 165 - 33 >= 100: the front goes
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(3, kWait));
    WaitForPolls(5);
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{1, 200, 2}));
    for (QelTime sleep : Sleeps())
        EXPECT_TRUE(sleep == 5 * kMs || sleep > 10 * kMs) << sleep;

    // The newest older than the front one (a negative span): drawn at once.
    QelWindow* other = Open();
    QelWindowSetRenderDelay(other, 100);
    QelOpenGlRendererResetForTesting();
    HoldThread(other, 0);
    Push(other, 1, 500 * kMs);
    Push(other, 2, 450 * kMs);
    QelOpenGlRendererSetGateForTesting(true);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(3, kWait));
}

TEST_F(QelWindowTest, ApproachingTheQueueLimitDrawsAtOnce)
{
    struct Case
    {
        uint64_t bufferLimit;
        size_t drawnAtOnce; // of the 14 queued pictures
        bool approaching;
    };
    // 16 - 3 = 13: the 14th and the 13th... only while more than 13 are
    // queued; a limit of 16 or above leaves no room before it.
    const Case cases[] = {{3, 1, true}, {16, 14, true}, {20, 14, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bufferLimit);
        LogCapture log("QelUi");
        QelOpenGlRendererResetForTesting();
        QelWindow* w = Open();
        QelWindowSetRenderDelay(w, 100);
        QelWindowSetBufferLimit(w, c.bufferLimit);
        HoldThread(w);
        for (uint8_t id = 1; id <= 14; ++id)
            Push(w, id, id * kMs);
        QelOpenGlRendererSetGateForTesting(true);
        ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(1 + c.drawnAtOnce, kWait));
        if (c.drawnAtOnce < 14)
        {
            WaitForPolls(5);
            EXPECT_EQ(QelOpenGlRendererDrawsForTesting().size(), 1 + c.drawnAtOnce);
        }
        EXPECT_EQ(log.CountEqual("Queue for (cam) is 14 approaching the limit of 16 with delay of "
                                 "100ms. Rendering now."),
                  c.approaching ? 1u : 0u);
    }
}

TEST_F(QelWindowTest, LoweringTheDelayDiscardsPicturesBeyondIt)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    QelWindowSetRenderDelay(w, 500);
    HoldThread(w);
    for (uint8_t id = 1; id <= 5; ++id)
        Push(w, id, id * 33 * kMs);
    QelWindowSetRenderDelay(w, 50); // 165 - 33, 165 - 66, 165 - 99 exceed 50 ms
    EXPECT_EQ(log.CountEqual("Dropping frame for (cam) due to decreased delay of 50ms."), 3u);
    QelOpenGlRendererSetGateForTesting(true);
    WaitForPolls(5);
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{200}));
    Push(w, 6, 200 * kMs);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(2, kWait));
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{200, 4}));
}

TEST_F(QelWindowTest, ClearDiscardsTheQueueAndDrawsAnEmptyPicture)
{
    QelWindow* w = Open();
    HoldThread(w);
    Push(w, 1, 33 * kMs);
    Push(w, 2, 66 * kMs);
    QelWindowClear(w);
    QelOpenGlRendererSetGateForTesting(true);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(2, kWait));
    const auto draws = QelOpenGlRendererDrawsForTesting();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[1].width, 0u);
    EXPECT_EQ(draws[1].height, 0u);
    // The last picture is kept: a render without a frame repeats it.
    EXPECT_TRUE(QelWindowRenderImage(w, nullptr));
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(3, kWait));
    EXPECT_EQ(DrawnIds().back(), 2);
}

TEST_F(QelWindowTest, SmoothnessSleepFollowsTheSourcePace)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    // The clock stands still: the second picture comes 40 ms later in the
    // source, so the thread sleeps 40 - 5 ms before drawing it.
    Push(w, 1, 1000 * kMs);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(1, kWait));
    Push(w, 2, 1040 * kMs);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(2, kWait));
    ASSERT_EQ(SleepCount(), 1u);
    EXPECT_EQ(Sleeps()[0], 35 * kMs);
    EXPECT_EQ(
        log.CountEqual("Adding Smoothness delay for (cam) of 35ms queue size is 1 delay 0ms)"), 1u);
    // A gap above a second is a jump, not a pace.
    Push(w, 3, 3000 * kMs);
    ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(3, kWait));
    EXPECT_EQ(SleepCount(), 1u);
}

TEST_F(QelWindowTest, EveryHundredAndTwentiethPictureLogsTheRate)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    // 40 ms a picture in the source and on the clock: 25 pictures a second,
    // and no smoothness sleep.
    for (int i = 0; i < 120; ++i)
    {
        TestFrame f(16, 16, i * 40 * kMs, 1);
        ASSERT_EQ(QelWindowRenderImageSync(w, f.get()), 1);
        QelTimeAdvanceManualMonotonicTimeForTesting(40 * kMs);
    }
    EXPECT_EQ(SleepCount(), 0u);
    EXPECT_EQ(log.CountEqual("Rendered for (cam) FPS: 25 TotalFrames: 120 @ 16x16"), 1u);
    // A clock that stands still (a screen faster than a millisecond) is not
    // a division by zero.
    QelWindow* still = Open();
    for (int i = 0; i < 120; ++i)
    {
        TestFrame f(8, 8, i * 2 * kSecond, 1);
        ASSERT_EQ(QelWindowRenderImageSync(still, f.get()), 1);
    }
    EXPECT_EQ(log.CountEqual("Rendered for (cam) FPS: 120000 TotalFrames: 120 @ 8x8"), 1u);
}

TEST_F(QelWindowTest, PlacementFollowsScalingAspectAndDrag)
{
    struct Case
    {
        int32_t scaling;
        uint32_t width, height, parNumerator, parDenominator;
        int32_t defaultScroll;
        QelRectangle expected;
        uint32_t displayWidth;
    };
    const Case cases[] = {
        // k = min(1000 / 1280, 700 / 720) = 0: the picture at its own size,
        // centred by the default scroll position (1, 1).
        {QEL_WINDOW_IMAGE_SCALING_INTEGER, 1280, 720, 1, 1, 1, {-140, -10, 1140, 710}, 1280},
        // The start and the end of the scroll range.
        {QEL_WINDOW_IMAGE_SCALING_INTEGER, 1280, 720, 1, 1, 0, {0, 0, 1280, 720}, 1280},
        {QEL_WINDOW_IMAGE_SCALING_INTEGER, 1280, 720, 1, 1, 2, {-280, -20, 1000, 700}, 1280},
        // k = min(3, 2) = 2.
        {QEL_WINDOW_IMAGE_SCALING_INTEGER, 320, 240, 1, 1, 1, {180, 110, 820, 590}, 320},
        {QEL_WINDOW_IMAGE_SCALING_NONE, 720, 576, 4, 3, 1, {20, 62, 980, 638}, 960},
        {QEL_WINDOW_IMAGE_SCALING_FIT, 1400, 700, 1, 1, 1, {0, 100, 1000, 600}, 1400},
        // Fill covers the client area; the overflow is centred.
        {QEL_WINDOW_IMAGE_SCALING_FILL, 1400, 700, 1, 1, 1, {-200, 0, 1200, 700}, 1400},
        // A pixel aspect ratio with a zero denominator is taken as square.
        {QEL_WINDOW_IMAGE_SCALING_NONE, 640, 480, 4, 0, 1, {180, 110, 820, 590}, 640},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " scroll " << c.defaultScroll);
        QelWindow* w = Open(1000, 700);
        QelWindowSetImageScaling(w, c.scaling);
        QelWindowSetDefaultScrollPosition(w, c.defaultScroll, c.defaultScroll);
        TestFrame f(c.width, c.height, 0, 1, c.parNumerator, c.parDenominator);
        ASSERT_TRUE(QelWindowRenderImage(w, f.get()));
        EXPECT_EQ(w->imageWidth, c.displayWidth);
        EXPECT_TRUE(QelRectangleEqual(&w->imageRectangle, &c.expected))
            << w->imageRectangle.minX << "," << w->imageRectangle.minY << " "
            << w->imageRectangle.maxX << "," << w->imageRectangle.maxY;
    }

    // Dragging the oversized picture: its left stays in [-280, 0], its top
    // in [-20, 0].
    QelWindow* w = windows_[0].get();
    QelNativeView view;
    QelWindowGetId(w, &view);
    auto drag = [&](int32_t kind, int32_t x, int32_t y)
    {
        QelNativeEvent e{};
        e.kind = kind;
        e.button = 1;
        e.x = x;
        e.y = y;
        e.clickCount = 1;
        ASSERT_TRUE(QelWindowVirtualInject(view, &e));
    };
    auto topLeftAfterNextPicture = [&]
    {
        TestFrame f(1280, 720, 0);
        EXPECT_TRUE(QelWindowRenderImage(w, f.get()));
        return std::make_pair(w->imageRectangle.minX, w->imageRectangle.minY);
    };
    drag(QEL_NATIVE_EVENT_MOUSE_DOWN, 500, 300);
    drag(QEL_NATIVE_EVENT_MOUSE_DRAG, 1000, 300);
    EXPECT_EQ(topLeftAfterNextPicture(), std::make_pair(0, -10));
    drag(QEL_NATIVE_EVENT_MOUSE_DRAG, -1000, 400);
    EXPECT_EQ(topLeftAfterNextPicture(), std::make_pair(-280, 0));
    drag(QEL_NATIVE_EVENT_MOUSE_DRAG, -950, 390);
    EXPECT_EQ(topLeftAfterNextPicture(), std::make_pair(-230, -10));
    EXPECT_EQ(events_.codes[0], QEL_WINDOW_EVENT_MOUSE_DOWN);
    EXPECT_EQ(events_.mouse[1].action, 2);
    EXPECT_EQ(events_.mouse[1].button, 0);
    // The oversized picture shows the open hand while dragging.
    const auto calls = QelWindowVirtualCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "cursor " + std::to_string(reinterpret_cast<uintptr_t>(view)) + " 1"),
              calls.end());

    // A picture of width or height 0 is queued but leaves the placement.
    const QelRectangle before = w->imageRectangle;
    TestFrame empty(0, 0, 0);
    EXPECT_TRUE(QelWindowRenderImage(w, empty.get()));
    EXPECT_TRUE(QelRectangleEqual(&w->imageRectangle, &before));
    EXPECT_EQ(w->imageWidth, 1280u);
}

TEST_F(QelWindowTest, SyncCallersAreReleasedOnEveryPath)
{
    QelWindow* w = Open();
    QelWindowSetRenderingErrorCallback(w, OnRenderingError);
    {
        TestFrame f(64, 48, 0, 1);
        EXPECT_EQ(QelWindowRenderImageSync(w, f.get()), 1);
        QelOpenGlRendererSetResultForTesting(3);
        TestFrame g(64, 48, 40 * kMs, 2);
        EXPECT_EQ(QelWindowRenderImageSync(w, g.get()), 3);
        ASSERT_TRUE(WaitForErrors(1));
        EXPECT_EQ(g_lastError.load(), 3);
        QelOpenGlRendererSetResultForTesting(1);
        EXPECT_EQ(QelWindowClearSync(w), 1);
    }

    // Refused: a frame that cannot be converted returns at once, as does a
    // picture over the queue limit.
    {
        QelMediaFormat unknown;
        QelMediaFormatConstructFromCStr(&unknown, "ABCD");
        uint8_t bytes[64] = {};
        QelVideoFrame frame;
        ASSERT_NE(QelVideoFrameConstructFromStaticBuffer(&frame, bytes, sizeof(bytes), &unknown, 8,
                                                         8, 1, 1, 0, 0, QelMallocAllocatorGet()),
                  nullptr);
        EXPECT_FALSE(QelWindowRenderImage(w, &frame));
        EXPECT_EQ(QelWindowRenderImageSync(w, &frame), QEL_WINDOW_NOT_DRAWN);
        QelVideoFrameDestruct(&frame);
    }
    // A window that is closing refuses at once (the flag is set by hand: the
    // render thread only reads it after a wake-up, and none comes).
    {
        TestFrame f(64, 48, 0, 9);
        w->quit.store(1);
        EXPECT_EQ(QelWindowRenderImageSync(w, f.get()), QEL_WINDOW_NOT_DRAWN);
        EXPECT_EQ(QelWindowClearSync(w), QEL_WINDOW_NOT_DRAWN);
        w->quit.store(0);
    }
    HoldThread(w, kSecond);
    for (uint8_t id = 1; id <= 3; ++id)
        Push(w, id, kSecond + id * kMs);
    {
        TestFrame f(64, 48, 0, 9);
        EXPECT_EQ(QelWindowRenderImageSync(w, f.get()), QEL_WINDOW_NOT_DRAWN);
    }

    // Discarded: trimmed away, marked by Clear, marked by a lowered delay.
    struct Discard
    {
        const char* name;
        void (*discard)(QelWindow*);
        uint32_t delay;
    };
    const Discard discards[] = {
        {"trimmed", [](QelWindow* w) { QelWindowSetBufferLimit(w, 1); }, 0},
        {"cleared", [](QelWindow* w) { QelWindowClear(w); }, 0},
        {"delay lowered", [](QelWindow* w) { QelWindowSetRenderDelay(w, 10); }, 1000},
    };
    for (const Discard& d : discards)
    {
        SCOPED_TRACE(d.name);
        QelOpenGlRendererSetGateForTesting(true);
        ASSERT_TRUE(QelOpenGlRendererWaitForDrawsForTesting(1, kWait));
        QelOpenGlRendererResetForTesting();
        QelWindow* v = Open();
        QelWindowSetBufferLimit(v, 5);
        QelWindowSetRenderDelay(v, d.delay);
        HoldThread(v, 0);
        std::atomic<int32_t> result{-1};
        std::thread caller(
            [&]
            {
                TestFrame f(64, 48, 10 * kMs, 7);
                result = QelWindowRenderImageSync(v, f.get());
            });
        auto queued = [v]
        {
            QelMutexLocker lock(&v->queueMutex);
            return QelDeque_QelWindowImageSize(&v->queue);
        };
        while (queued() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Push(v, 8, 500 * kMs);
        d.discard(v);
        QelOpenGlRendererSetGateForTesting(true);
        caller.join();
        EXPECT_EQ(result.load(), QEL_WINDOW_NOT_DRAWN);
        for (uint8_t id : DrawnIds())
            EXPECT_NE(id, 7);
    }
}

TEST_F(QelWindowTest, AFailedRendererConstructionIsRetriedWithTheNextPicture)
{
    QelWindow* w = Open();
    QelWindowSetRenderingErrorCallback(w, OnRenderingError);
    QelOpenGlRendererFailConstructionForTesting(true);
    TestFrame f(64, 48, 0);
    EXPECT_EQ(QelWindowRenderImageSync(w, f.get()), 4);
    EXPECT_TRUE(WaitForErrors(1));
    QelOpenGlRendererFailConstructionForTesting(false);
    EXPECT_EQ(QelWindowRenderImageSync(w, f.get()), 1);
    EXPECT_EQ(QelOpenGlRendererConstructionsForTesting(), 1u);
}

TEST_F(QelWindowTest, ThreeProducersKeepOrderAndCount)
{
    LogCapture log("QelUi");
    QelWindow* w = Open();
    QelWindowSetBufferLimit(w, 16);
    constexpr int kPerProducer = 250;
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (uint8_t p = 1; p <= 3; ++p)
        producers.emplace_back(
            [&, p]
            {
                for (int i = 0; i < kPerProducer; ++i)
                {
                    // Gaps over a second keep the smoothness sleep out.
                    TestFrame f(16, 16, (p * 100000 + i) * 2 * kSecond, p, 1, 1, i);
                    accepted += QelWindowRenderImage(w, f.get());
                }
            });
    for (auto& t : producers)
        t.join();
    // Every accepted picture is drawn or, when the producers raced past the
    // limit together, trimmed.
    auto accounted = [&]
    { return QelOpenGlRendererDrawsForTesting().size() + log.Count("Removing frame for (cam)"); };
    for (int i = 0; i < 5000 && accounted() < static_cast<size_t>(accepted.load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(accounted(), static_cast<size_t>(accepted.load()));
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(SemaphoreCount(&w->renderSemaphore), 0);
    // Each producer's pictures are drawn in the order it handed them in.
    int last[4] = {-1, -1, -1, -1};
    for (const QelOpenGlRendererDraw& d : QelOpenGlRendererDrawsForTesting())
    {
        ASSERT_GE(d.firstLumaByte, 1);
        ASSERT_LE(d.firstLumaByte, 3);
        EXPECT_GT(d.lastLumaByte, last[d.firstLumaByte]);
        last[d.firstLumaByte] = d.lastLumaByte;
    }
}

TEST_F(QelWindowTest, NativePartAndEvents)
{
    QelWindow full;
    EXPECT_EQ(
        QelWindowConstructFullScreen_(&full, 0, "Full", nullptr, nullptr, QelMallocAllocatorGet()),
        nullptr);
    EXPECT_EQ(QelWindowVirtualLiveViews(), 0u);

    // A 640 x 480 window on the 1440 x 900 screen opens at a random place.
    QelWindow* w = Open(640, 480);
    QelNativeView view;
    QelWindowGetId(w, &view);
    QelRectangle position = QelWindowGetPosition(w);
    EXPECT_GE(position.minX, 0);
    EXPECT_LT(position.minX, 800);
    EXPECT_GE(position.minY + kQelWindowVirtualTitleBar, 0);
    EXPECT_LT(position.minY + kQelWindowVirtualTitleBar, 420);
    EXPECT_EQ(QelRectangleGetHeight(&position), 480 + kQelWindowVirtualTitleBar);

    // A child that follows the width and stretches the height.
    auto child = std::make_unique<QelWindow>();
    QelRectangle r{10, 10, 110, 60};
    ASSERT_NE(QelWindowConstructChild(child.get(), w, &r,
                                      QEL_WINDOW_CHILD_FOLLOW_WIDTH |
                                          QEL_WINDOW_CHILD_FOLLOW_HEIGHT |
                                          QEL_WINDOW_CHILD_STRETCH_HEIGHT,
                                      0, nullptr, nullptr, QelMallocAllocatorGet()),
              nullptr);
    QelNativeView childView;
    QelWindowGetId(child.get(), &childView);
    EXPECT_EQ(QelWindowVirtualGetParent(childView), view);

    QelNativeEvent resized{};
    resized.kind = QEL_NATIVE_EVENT_RESIZED;
    resized.frame = {5, 6, 700, 500 + kQelWindowVirtualTitleBar};
    resized.clientWidth = 700;
    resized.clientHeight = 500;
    ASSERT_TRUE(QelWindowVirtualInject(view, &resized));
    const QelRectangle moved{70, 10, 170, 80};
    EXPECT_TRUE(QelRectangleEqual(&child->position, &moved));
    ASSERT_EQ(events_.resized.size(), 1u);
    EXPECT_TRUE(QelWindowResizeParamsIsComplete(&events_.resized[0]));
    const QelRectangle frame{5, 6, 705, 528};
    EXPECT_TRUE(QelRectangleEqual(&w->position, &frame));

    // Keys count their repeats; the wheel reports tenths of a line.
    QelNativeEvent key{};
    key.kind = QEL_NATIVE_EVENT_KEY_DOWN;
    key.keyCode = 49;
    ASSERT_TRUE(QelWindowVirtualInject(view, &key));
    key.isRepeat = 1;
    ASSERT_TRUE(QelWindowVirtualInject(view, &key));
    ASSERT_TRUE(QelWindowVirtualInject(view, &key));
    key.kind = QEL_NATIVE_EVENT_KEY_UP;
    ASSERT_TRUE(QelWindowVirtualInject(view, &key));
    ASSERT_EQ(events_.keys.size(), 4u);
    EXPECT_EQ(events_.keys[0].repeatCount, 1);
    EXPECT_EQ(events_.keys[2].repeatCount, 3);
    EXPECT_EQ(events_.keys[3].repeatCount, 1);
    EXPECT_EQ(events_.keys[3].action, 1);
    QelNativeEvent wheel{};
    wheel.kind = QEL_NATIVE_EVENT_WHEEL;
    wheel.wheelX = 0.25;
    wheel.wheelY = -1.0;
    ASSERT_TRUE(QelWindowVirtualInject(view, &wheel));
    EXPECT_EQ(events_.mouse.back().wheelX, -3);
    EXPECT_EQ(events_.mouse.back().wheelY, -10);

    // Moving the child to another window moves its registration too.
    QelWindow* other = Open(320, 240);
    QelNativeView otherView;
    QelWindowGetId(other, &otherView);
    QelWindowSetParent(child.get(), other);
    EXPECT_EQ(QelVector_QelVoidPtrSize(&w->children), 0u);
    EXPECT_EQ(QelVector_QelVoidPtrSize(&other->children), 1u);
    EXPECT_EQ(QelWindowVirtualGetParent(childView), otherView);
    QelNativeView parentId;
    QelWindowGetParentId(child.get(), &parentId);
    EXPECT_EQ(parentId, otherView);
    QelWindowSetParentExternal(child.get(), view);
    EXPECT_EQ(QelVector_QelVoidPtrSize(&other->children), 0u);
    EXPECT_EQ(child->parentWindow, nullptr);

    QelWindowSetParent(child.get(), w);
    QelWindowDestruct(child.get());
    EXPECT_EQ(QelVector_QelVoidPtrSize(&w->children), 0u);
}

TEST_F(QelWindowTest, ResizingModesFollowThePicture)
{
    QelWindow* w = Open(640, 480);
    QelWindowSetResizing(w, QEL_WINDOW_RESIZING_IMAGE_SIZE);
    TestFrame f(320, 240, 0);
    ASSERT_TRUE(QelWindowRenderImage(w, f.get()));
    QelRectangle client = QelWindowGetClientArea(w);
    EXPECT_EQ(QelRectangleGetWidth(&client), 320);
    EXPECT_EQ(QelRectangleGetHeight(&client), 240);

    // Aspect: the client height follows the width (16:9 at 320 wide).
    QelWindowSetResizing(w, QEL_WINDOW_RESIZING_ASPECT);
    QelWindowSetClientArea(w, 320, 500);
    TestFrame wide(1280, 720, kSecond);
    ASSERT_TRUE(QelWindowRenderImage(w, wide.get()));
    client = QelWindowGetClientArea(w);
    EXPECT_EQ(QelRectangleGetWidth(&client), 320);
    EXPECT_EQ(QelRectangleGetHeight(&client), 180);

    // Growing to hold a proposed 800 x 800 frame keeps its height.
    QelRectangle proposal{0, 0, 800, 800};
    QelWindowFixAspectRatio_(w, &proposal, 2);
    EXPECT_EQ(QelRectangleGetHeight(&proposal), 800);
    EXPECT_EQ(QelRectangleGetWidth(&proposal), static_cast<int32_t>(1280u * (800 - 22) / 720));
}

TEST_F(QelWindowTest, MediaFormatsOfferYuv420First)
{
    QelWindow* w = Open();
    QelVector_QelMediaFormat formats, own;
    QelVector_QelMediaFormatConstructDefault(&formats, QelMallocAllocatorGet());
    QelVector_QelMediaFormatConstructDefault(&own, QelMallocAllocatorGet());
    ASSERT_TRUE(QelWindowGetMediaFormats(w, &formats));
    ASSERT_TRUE(QelYuv420ImageGetMediaFormats(&own));
    ASSERT_EQ(QelVector_QelMediaFormatSize(&formats), 1 + QelVector_QelMediaFormatSize(&own));
    char text[8];
    EXPECT_STREQ(QelMediaFormatToCStr(QelVector_QelMediaFormatAt(&formats, 0), text), "*420");
    for (size_t i = 0; i < QelVector_QelMediaFormatSize(&own); ++i)
        EXPECT_TRUE(QelMediaFormatEqual(QelVector_QelMediaFormatAt(&formats, i + 1),
                                        QelVector_QelMediaFormatAt(&own, i)));
    QelVector_QelMediaFormatDestruct(&formats);
    QelVector_QelMediaFormatDestruct(&own);
}

} // namespace

namespace
{

TEST_F(QelWindowTest, SharpeningDrawsAWorkImageUnlessTheShaderPathRuns)
{
    QelWindow* w = Open();
    QelWindowSetSharpenLevel(w, 3);
    TestFrame f(64, 48, 0, 100);
    EXPECT_EQ(QelWindowRenderImageSync(w, f.get()), 1);
    // The work images are made with the picture's size and the drawn one
    // carries the picture's pixels.
    EXPECT_EQ(QelYuv420ImageGetWidth(&w->workImages[1]), 64u);
    EXPECT_EQ(QelYuv420ImageGetHeight(&w->workImages[1]), 48u);
    EXPECT_EQ(DrawnIds(), (std::vector<uint8_t>{100}));
    EXPECT_EQ(QelOpenGlRendererDrawsForTesting()[0].luma,
              QelYuv420ImageGetStartPixelY(&w->workImages[1]));

    // The renderer's shader path sharpens on its own: the picture is drawn
    // as it came, and the work images keep their size.
    w->shaderRendererInUse = 1;
    TestFrame big(128, 96, 40 * kMs, 101);
    EXPECT_EQ(QelWindowRenderImageSync(w, big.get()), 1);
    EXPECT_EQ(QelYuv420ImageGetWidth(&w->workImages[1]), 64u);
    EXPECT_EQ(QelOpenGlRendererDrawsForTesting()[1].luma,
              QelYuv420ImageGetStartPixelY(&w->lastImage.image));
}

TEST_F(QelWindowTest, LabelsAreKeptAsCopies)
{
    QelWindow* w = Open();
    QelLabel label;
    QelLabelConstruct(&label, 10, 80, 50, 10, QelMallocAllocatorGet());
    QelText text;
    QelTextConstruct(&text, "Alice", nullptr, QelTextColor{255, 255, 255}, QelMallocAllocatorGet());
    ASSERT_TRUE(QelLabelAddText(&label, &text));
    QelWindowAddLabel(w, &label);
    QelTextSetText(QelVector_QelTextAt(&label.texts, 0), "Bob");
    ASSERT_EQ(QelVector_QelLabelSize(&w->labels), 1u);
    EXPECT_STREQ(
        QelTextGetText(QelVector_QelTextAt(&QelVector_QelLabelAt(&w->labels, 0)->texts, 0)),
        "Alice");
    QelLabel two[2];
    QelLabelConstructCopy(&two[0], &label);
    QelLabelConstruct(&two[1], 0, 0, 100, 10, QelMallocAllocatorGet());
    QelWindowSetLabels(w, two, 2);
    ASSERT_EQ(QelVector_QelLabelSize(&w->labels), 2u);
    EXPECT_STREQ(
        QelTextGetText(QelVector_QelTextAt(&QelVector_QelLabelAt(&w->labels, 0)->texts, 0)), "Bob");
    QelWindowClearLabels(w);
    EXPECT_EQ(QelVector_QelLabelSize(&w->labels), 0u);
    QelLabelDestruct(&two[0]);
    QelLabelDestruct(&two[1]);
    QelTextDestruct(&text);
    QelLabelDestruct(&label);
}

} // namespace
