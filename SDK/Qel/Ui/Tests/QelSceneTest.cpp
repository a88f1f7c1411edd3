// The scene object on an off-screen context: pacing and the rate log on the
// manual clock, frames of width 0, the view's half extents, which read-back
// callback is served, the render thread, and read-back through pixel-pack
// buffers (the first image, and a size that changes every frame). On a
// window: read-back while the window's size changes under a frame.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "QelGlTestFixture.h"
#include "QelOpenGlScene.h"
#include "QelScene.h"
#include "QelSceneLabel.h"
#include "QelSceneTesting.h"
#include "QelUiTestSupport.h"
#include "QelVideoScreen.h"
#include "Platform/Window/QelWindow.h"
#include "QelWindow.h"
#include "SDK/Qel/Os/QelOsTesting.h"

// Mesa's software renderer runs threads of its own that the thread
// sanitizer cannot follow (the driver is not instrumented): its reports
// inside the driver are about the driver alone.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:swrast_dri.so\n";
}

namespace qelui
{
namespace
{

constexpr QelTime kStart = 1000000000000;

std::vector<QelTime> g_sleeps;

void ManualSleep(QelTime nanoseconds)
{
    g_sleeps.push_back(nanoseconds);
    QelTimeAdvanceManualMonotonicTimeForTesting(nanoseconds);
}

struct Seen
{
    std::mutex mutex;
    std::vector<uint32_t> frameCallbacks;
    std::set<std::thread::id> threads;
    std::vector<uint32_t> readFrames; // frame numbers
    std::vector<uint32_t> firstPixels;
    std::vector<uint32_t> readBuffers;
    std::vector<uint32_t> sizeErrors; // frames delivered with a wrong byte count
    std::vector<uint8_t> lastBytes;
    uint32_t bytesTouched = 0;
};

Seen* g_seen = nullptr;

// Touches every delivered byte, so that a read past the delivered memory is
// reported by the address sanitizer.
uint32_t Touch(const void* bytes, uint32_t n)
{
    uint32_t sum = 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

void OnFrame(QelScene*, uint32_t frameNumber, void*)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->frameCallbacks.push_back(frameNumber);
    g_seen->threads.insert(std::this_thread::get_id());
}

void OnReadFrame(QelScene*, const QelVideoFrame* frame, uint32_t frameNumber, void*)
{
    const auto* bytes = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
    const uint32_t size = static_cast<uint32_t>(QelVideoFrameGetSize(frame));
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->readFrames.push_back(frameNumber);
    g_seen->firstPixels.push_back(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                  static_cast<uint32_t>(bytes[3]) << 24);
    if (size !=
        static_cast<uint32_t>(QelVideoFrameGetWidth(frame) * QelVideoFrameGetHeight(frame) * 4))
        g_seen->sizeErrors.push_back(frameNumber);
    g_seen->bytesTouched += Touch(bytes, size);
}

void OnReadBuffer(QelScene*, const void* buffer, uint32_t bytes, uint32_t width, uint32_t height,
                  uint32_t frameNumber, void*)
{
    std::lock_guard<std::mutex> lock(g_seen->mutex);
    g_seen->readBuffers.push_back(frameNumber);
    if (bytes != width * height * 4)
        g_seen->sizeErrors.push_back(frameNumber);
    const auto* p = static_cast<const uint8_t*>(buffer);
    g_seen->lastBytes.assign(p, p + std::min<uint32_t>(bytes, 4));
    g_seen->bytesTouched += Touch(buffer, bytes);
}

// Sizes a frame callback cycles through, one per frame.
const uint32_t kSizes[][2] = {{64, 64}, {96, 80}, {32, 48}, {128, 96}, {64, 32}};

void ResizeEveryFrame(QelScene* scene, uint32_t frameNumber, void* data)
{
    OnFrame(scene, frameNumber, data);
    const auto& size = kSizes[frameNumber % 5];
    QelSceneResize(scene, size[0], size[1]);
}

class SceneTest : public GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        g_seen = &seen_;
        g_sleeps.clear();
    }
    void TearDown() override
    {
        if (made_)
            QelSceneDestruct(&scene_);
        made_ = false;
        QelSceneSetSleepForTesting(nullptr);
        QelTimeClearManualMonotonicTimeForTesting();
        g_seen = nullptr;
        GlTest::TearDown();
    }

    // Off screen; on the manual clock unless realTime.
    bool Make(uint32_t width, uint32_t height, uint32_t fps = 0, bool pbo = false,
              bool realTime = false)
    {
        if (!realTime)
        {
            QelTimeSetManualMonotonicTimeForTesting(kStart);
            QelSceneSetSleepForTesting(ManualSleep);
        }
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesSetOffScreen(&p, true);
        QelSceneRendererPropertiesMaxFPS(&p, fps);
        QelSceneRendererPropertiesAllowPBO(&p, pbo);
        made_ = QelSceneConstructEx(&scene_, nullptr, width, height, &p, nullptr,
                                    QelMallocAllocatorGet()) != nullptr;
        return made_;
    }

    // Waits (really) until the render thread has delivered this many frames.
    bool WaitForFrames(size_t n)
    {
        for (int i = 0; i < 300; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(seen_.mutex);
                if (seen_.frameCallbacks.size() >= n)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    QelScene scene_;
    bool made_ = false;
    Seen seen_;
};

TEST_F(SceneTest, PacingKeepsADriftFreeScheduleAndRestartsItAfterALateFrame)
{
    struct Case
    {
        uint32_t fps;
        QelTime period;
    };
    for (const Case& c : {Case{0, 16666666}, Case{30, 33333333}})
    {
        ASSERT_TRUE(Make(32, 32, c.fps));
        EXPECT_EQ(scene_.framePeriod, c.period);
        g_sleeps.clear();
        QelSceneRender(&scene_); // at the construction time: a whole period
        QelTimeAdvanceManualMonotonicTimeForTesting(5 * kMs); // a frame of 5 ms
        QelSceneRender(&scene_);
        QelTimeAdvanceManualMonotonicTimeForTesting(3 * c.period); // late
        QelSceneRender(&scene_);
        QelSceneRender(&scene_); // the schedule starts from the late frame's end
        EXPECT_EQ(g_sleeps, (std::vector<QelTime>{c.period, c.period - 5 * kMs, c.period}));
        EXPECT_EQ(scene_.frameNumber, 4u);
        QelSceneDestruct(&scene_);
        made_ = false;
    }
}

TEST_F(SceneTest, TheRateIsLoggedOnlyAfterMoreThanThreeSeconds)
{
    LogCapture log("QelUi");
    ASSERT_TRUE(Make(64, 64, 30));
    // Frame k starts at k periods: frame 90 at 2.99999997 s, frame 91 past 3 s.
    for (int k = 0; k <= 90; ++k)
        QelSceneRender(&scene_);
    EXPECT_EQ(log.Count("FPS:"), 0u);
    QelSceneRender(&scene_);
    // 92 frames of 4096 pixels in 3.033333303 s, whole numbers per second.
    EXPECT_EQ(log.CountEqual("FPS: 30, PPS: 124230"), 1u);
}

TEST_F(SceneTest, AFrameOfWidthZeroDrawsNothingButCounts)
{
    ASSERT_TRUE(Make(32, 32));
    QelSceneRegisterFrameCallback(&scene_, OnFrame);
    QelSceneRegisterReadFrameCallback(&scene_, OnReadFrame);
    QelSceneResize(&scene_, 0, 32);
    QelSceneRender(&scene_);
    QelSceneRender(&scene_);
    EXPECT_EQ(seen_.frameCallbacks, (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(seen_.readFrames.empty());
    EXPECT_EQ(g_sleeps.size(), 2u); // pacing runs too
    QelSceneResize(&scene_, 32, 32);
    QelSceneRender(&scene_);
    EXPECT_EQ(seen_.readFrames, (std::vector<uint32_t>{2}));
}

TEST_F(SceneTest, TheViewExtentIsFittedOrFilled)
{
    ASSERT_TRUE(Make(400, 400));
    struct Case
    {
        bool fit;
        double halfWidth, halfHeight;
    };
    for (const Case& c : {Case{true, 8, 8}, Case{false, 4.5, 4.5}})
    {
        QelSceneSetViewOrtho(&scene_, c.fit, 16, 9, -1, 1);
        QelSceneRender(&scene_);
        EXPECT_DOUBLE_EQ(scene_.halfWidth, c.halfWidth) << c.fit;
        EXPECT_DOUBLE_EQ(scene_.halfHeight, c.halfHeight) << c.fit;
    }
}

TEST_F(SceneTest, ReadBackServesTheFrameCallbackFirstAndGuardsTheCallersBuffer)
{
    ASSERT_TRUE(Make(16, 8));
    const uint8_t orange[3] = {255, 128, 0};
    QelSceneSetBackgroundColor(&scene_, orange);
    std::vector<uint8_t> buffer(16 * 8 * 4);
    struct Case
    {
        bool frameCallback;
        uint32_t bufferSize;
        size_t frames, buffers, warnings;
    };
    const Case cases[] = {
        {true, 16 * 8 * 4, 1, 0, 0},  // both registered: only the frame
        {false, 16 * 8 * 4, 0, 1, 0}, // the buffer, in BGRA
        {false, 16 * 8 * 4 - 1, 0, 0, 1},
    };
    for (const Case& c : cases)
    {
        LogCapture log("QelUi");
        seen_.readFrames.clear();
        seen_.readBuffers.clear();
        QelSceneRegisterReadFrameCallback(&scene_, c.frameCallback ? OnReadFrame : nullptr);
        const QelSceneReadFrameWithSceneSizeConfig config = {buffer.data(), c.bufferSize, nullptr,
                                                             OnReadBuffer};
        QelSceneSetReadFrameWithSceneSizeConfig(&scene_, &config);
        QelSceneRender(&scene_);
        EXPECT_EQ(seen_.readFrames.size(), c.frames);
        EXPECT_EQ(seen_.readBuffers.size(), c.buffers);
        EXPECT_EQ(
            log.CountEqual("OpenGl readframe buffer size 512 is higher than the buffer size 511 "
                           "provided"),
            c.warnings);
        if (c.frames)
        {
            EXPECT_EQ(seen_.firstPixels.back(), 0xff0080ffu); // R, G, B, A in memory
        }
        if (c.buffers)
        {
            EXPECT_EQ(seen_.lastBytes, (std::vector<uint8_t>{0, 128, 255, 255}));
        }
    }
}

TEST_F(SceneTest, TheRenderThreadStartsOnceAndStops)
{
    ASSERT_TRUE(Make(32, 32, 0, false, true));
    QelSceneRegisterFrameCallback(&scene_, OnFrame);
    EXPECT_TRUE(QelSceneStart(&scene_));
    EXPECT_TRUE(QelSceneStart(&scene_));
    ASSERT_TRUE(WaitForFrames(5));
    QelSceneStop(&scene_);
    QelSceneStop(&scene_);
    EXPECT_EQ(scene_.threadState.load(), QEL_SCENE_THREAD_STOPPED);
    std::lock_guard<std::mutex> lock(seen_.mutex);
    EXPECT_EQ(seen_.threads.size(), 1u);
    // Frame numbers run on without a gap or a repeat.
    for (size_t i = 0; i < seen_.frameCallbacks.size(); ++i)
        EXPECT_EQ(seen_.frameCallbacks[i], i);
}

TEST_F(SceneTest, ThePixelBuffersDeliverThePreviousFrameAndTheFirstIsUnfilled)
{
    ASSERT_TRUE(Make(32, 32, 0, true, true));
    const uint8_t red[3] = {255, 0, 0};
    QelSceneSetBackgroundColor(&scene_, red);
    QelSceneRegisterFrameCallback(&scene_, OnFrame);
    QelSceneRegisterReadFrameCallback(&scene_, OnReadFrame);
    ASSERT_TRUE(QelSceneStart(&scene_));
    ASSERT_TRUE(WaitForFrames(4));
    QelSceneStop(&scene_);
    std::lock_guard<std::mutex> lock(seen_.mutex);
    ASSERT_GE(seen_.firstPixels.size(), 3u);
    EXPECT_EQ(seen_.readFrames[0], 0u);
    EXPECT_NE(seen_.firstPixels[0], 0xff0000ffu);
    for (size_t i = 1; i < seen_.firstPixels.size(); ++i)
        EXPECT_EQ(seen_.firstPixels[i], 0xff0000ffu) << i;
}

TEST_F(SceneTest, PixelBufferReadBackFollowsASizeThatChangesEveryFrame)
{
    for (bool frameCallback : {true, false})
    {
        ASSERT_TRUE(Make(64, 64, 0, true, true));
        std::vector<uint8_t> buffer(128 * 96 * 4);
        QelSceneRegisterFrameCallback(&scene_, ResizeEveryFrame);
        if (frameCallback)
            QelSceneRegisterReadFrameCallback(&scene_, OnReadFrame);
        else
        {
            const QelSceneReadFrameWithSceneSizeConfig config = {
                buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, OnReadBuffer};
            QelSceneSetReadFrameWithSceneSizeConfig(&scene_, &config);
        }
        seen_.frameCallbacks.clear();
        ASSERT_TRUE(QelSceneStart(&scene_));
        ASSERT_TRUE(WaitForFrames(12));
        QelSceneStop(&scene_);
        EXPECT_TRUE(seen_.sizeErrors.empty());
        EXPECT_GE(frameCallback ? seen_.readFrames.size() : seen_.readBuffers.size(), 11u);
        QelSceneDestruct(&scene_);
        made_ = false;
    }
}

TEST_F(SceneTest, OwnersChangeTheGraphWhileTheRenderThreadDraws)
{
    ASSERT_TRUE(Make(64, 64, 0, false, true));
    QelAllocator* a = QelMallocAllocatorGet();
    QelSpinner spinner;
    ASSERT_NE(QelSpinnerConstruct(&spinner, a, 32, 32, 0, 0, 0, 1), nullptr);
    QelVideoScreen screen;
    ASSERT_NE(QelVideoScreenConstruct(&screen, a), nullptr);
    QelSceneItemSetTransform(QelVideoScreenGetItem(&screen), QelSpinnerGetTransform(&spinner));
    QelSceneLabel label;
    ASSERT_NE(QelSceneLabelConstruct(&label, a), nullptr);
    QelText run;
    ASSERT_NE(QelTextConstruct(&run, "0", nullptr, {255, 255, 255}, a), nullptr);
    QelSceneLabelAddText(&label, &run);
    QelTextDestruct(&run);
    QelSceneSetViewOrtho(&scene_, true, 64, 64, -10, 10);
    QelSceneAddItem(&scene_, QelVideoScreenGetItem(&screen));
    QelSceneAddItem(&scene_, QelSceneLabelGetItem(&label));
    QelSceneRegisterFrameCallback(&scene_, OnFrame);
    ASSERT_TRUE(QelSceneStart(&scene_));
    for (int i = 0;; ++i)
    {
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            if (seen_.frameCallbacks.size() >= 20 || i > 100000)
                break;
        }
        TestFrame frame(32, 32, i * 33 * kMs, static_cast<uint8_t>(i));
        QelVideoScreenSetImage(&screen, frame.get());
        QelSpinnerSetPosition(&spinner, i % 360);
        QelSceneItemSetVisible(QelSceneLabelGetItem(&label), i % 2 == 0);
        QelVideoScreenSetRect(&screen, -16, -16, 16 + i % 8, 16, 0);
        QelSceneLabelSetTextFormatted(&label, "%d", i);
        QelSceneLabelSetRect(&label, -32, 16, 32, 32, 1);
        QelScenePickItem(&scene_, 32, 8, nullptr);
        if (i % 10 == 0)
        {
            QelSceneRemoveItem(&scene_, QelVideoScreenGetItem(&screen));
            QelSceneAddItem(&scene_, QelVideoScreenGetItem(&screen));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QelSceneStop(&scene_);
    QelSceneRemoveItem(&scene_, QelVideoScreenGetItem(&screen));
    QelSceneRemoveItem(&scene_, QelSceneLabelGetItem(&label));
    QelVideoScreenDestruct(&screen);
    QelSceneLabelDestruct(&label);
    QelSpinnerDestruct(&spinner);
    std::lock_guard<std::mutex> lock(seen_.mutex);
    EXPECT_GE(seen_.frameCallbacks.size(), 20u);
}

// The window layer resizes the conference window on its own connection when
// the layout snaps, at any point of a frame the render thread is drawing,
// and the scene hears of the new size only later. Here the pause between a
// frame's drawing and its presentation resizes the X window (alternately
// far smaller and back) while the scene keeps its size. Mesa bounds a read
// by the window size it saw when the frame began, and looks at the window
// again after a swap: a read-back after the swap ran past the buffer it
// had just shrunk. Every read must stay within what the driver holds, and
// show the frame drawn (the front buffer after a swap reads black here).
struct WindowResizer
{
    Display* display = nullptr;
    Window window = 0;
    std::atomic<uint32_t> resizes{0};
    bool realTime = false;
};

WindowResizer* g_resizer = nullptr;

void ResizeWindowInThePause(QelTime nanoseconds)
{
    WindowResizer& r = *g_resizer;
    const uint32_t n = r.resizes.fetch_add(1);
    const unsigned size = n % 2 == 0 ? 8u : 320u;
    XResizeWindow(r.display, r.window, size, size * 3 / 4);
    XSync(r.display, False); // applied before the driver looks again
    if (r.realTime)
        QelThreadSleep(nanoseconds);
    else
        ManualSleep(nanoseconds);
}

TEST_F(SceneTest, ReadBackStaysWithinAWindowResizedUnderTheFrame)
{
    QelWindowPlatformInitialize(&kQelWindowXlibOps);
    WindowResizer resizer;
    resizer.display = XOpenDisplay(nullptr);
    ASSERT_NE(resizer.display, nullptr);
    g_resizer = &resizer;
    const uint8_t orange[3] = {255, 128, 0};
    for (bool renderThread : {false, true})
    {
        SCOPED_TRACE(renderThread ? "render thread, pixel buffers" : "one-shot frames");
        auto window = std::make_unique<QelWindow>();
        ASSERT_TRUE(QelWindowConstruct(window.get(), "Conference", 320, 240, nullptr, nullptr,
                                       QelMallocAllocatorGet()));
        QelNativeView id = nullptr;
        QelWindowGetId(window.get(), &id);
        resizer.window = static_cast<Window>(reinterpret_cast<uintptr_t>(id));
        resizer.resizes = 0;
        resizer.realTime = renderThread;
        if (!renderThread)
            QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelSceneSetSleepForTesting(ResizeWindowInThePause);
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesMaxFPS(&p, 30);
        ASSERT_NE(QelSceneConstructEx(&scene_, window.get(), 320, 240, &p, nullptr,
                                      QelMallocAllocatorGet()),
                  nullptr);
        made_ = true;
        QelSceneSetBackgroundColor(&scene_, orange);
        std::vector<uint8_t> buffer(320 * 240 * 4);
        const QelSceneReadFrameWithSceneSizeConfig config = {
            buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, OnReadBuffer};
        QelSceneSetReadFrameWithSceneSizeConfig(&scene_, &config);
        QelSceneRegisterFrameCallback(&scene_, OnFrame);
        seen_.readBuffers.clear();
        seen_.lastBytes.clear();
        std::vector<std::vector<uint8_t>> firstPixels;
        if (renderThread)
        {
            ASSERT_TRUE(QelSceneStart(&scene_));
            for (int i = 0; i < 500 && resizer.resizes < 12; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QelSceneStop(&scene_);
        }
        else
        {
            for (int i = 0; i < 12; ++i)
            {
                QelSceneRender(&scene_);
                firstPixels.push_back(seen_.lastBytes);
            }
        }
        EXPECT_GE(resizer.resizes.load(), 12u);
        EXPECT_TRUE(seen_.sizeErrors.empty());
        // The frame drawn, in BGRA; with pixel buffers the first delivered
        // image is one that no frame has filled.
        EXPECT_GE(seen_.readBuffers.size(), 12u);
        EXPECT_EQ(seen_.lastBytes, (std::vector<uint8_t>{0, 128, 255, 255}));
        for (size_t i = 0; i < firstPixels.size(); ++i)
            EXPECT_EQ(firstPixels[i], (std::vector<uint8_t>{0, 128, 255, 255})) << "frame " << i;
        QelSceneDestruct(&scene_);
        made_ = false;
        QelSceneSetSleepForTesting(nullptr);
        QelTimeClearManualMonotonicTimeForTesting();
        QelWindowDestruct(window.get());
    }
    g_resizer = nullptr;
    XCloseDisplay(resizer.display);
}

} // namespace
} // namespace qelui
