// The slabs on an off-screen scene: which streams get tiles and in what
// order, the stream and slot reports (sizes checked against the runtime's
// layout maker), the 1-point tolerance, picture in picture, stopping against
// a running frame, and a report callback that waits for another thread's
// scene operation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include "QelSlabsTestSupport.h"

// Mesa's software renderer runs threads of its own that the thread
// sanitizer cannot follow: its reports inside the driver are about the
// driver alone.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:swrast_dri.so\n";
}

// The driver keeps memory for the process's life (QelGlTestFixture.h).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:swrast_dri.so\nleak:libLLVM\nleak:libgallium\nleak:libGLX_mesa\n";
}

namespace qelslabs
{
namespace
{

std::vector<QelRectangle> RuntimeLayout(uint32_t n, uint32_t width, uint32_t height)
{
    QelLayoutMaker maker;
    QelLayoutMakerConstruct(&maker, 16, 9, 30, 0, true, true, true, QelMallocAllocatorGet());
    std::vector<QelRectangle> rects(n);
    std::vector<uint32_t> groups(n);
    EXPECT_TRUE(
        QelLayoutMakerGetLayout(&maker, n, ~0u, width, height, rects.data(), groups.data()));
    QelLayoutMakerDestruct(&maker);
    return rects;
}

uint32_t W(const QelRectangle& r)
{
    return static_cast<uint32_t>(r.maxX - r.minX);
}
uint32_t H(const QelRectangle& r)
{
    return static_cast<uint32_t>(r.maxY - r.minY);
}

const QelConferenceSceneStreamChange* ChangeOf(const Report& r, QelConferenceSceneStream* s)
{
    for (const QelConferenceSceneStreamChange& c : r.streams)
    {
        if (c.stream == s)
            return &c;
    }
    return nullptr;
}

TEST_F(SlabsTest, StreamsGetTilesByKindAndRankWithinThirtyTwo)
{
    struct Case
    {
        const char* name;
        size_t shares, video, local;
        uint32_t maxSlots;
        size_t displayedVideo;
    };
    const Case cases[] = {
        {"40 streams, 32 slots", 0, 40, 0, 32, 32},
        {"3 shares, 30 streams and the preview", 3, 30, 1, 32, 28},
        {"2 streams, 1 slot", 0, 2, 0, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Make(1280, 720));
        QelConferenceSceneSetMaxSlots(Scene(), c.maxSlots);
        const auto shares = Streams(c.shares, QEL_CONFERENCE_SCENE_SOURCE_WINDOW_SHARE, true);
        const auto video = Streams(c.video, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true);
        const auto local = Streams(c.local, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, false);
        const Report r = Frame();
        const size_t n = c.shares + c.displayedVideo + c.local;
        const std::vector<QelRectangle> rects = RuntimeLayout(static_cast<uint32_t>(n), 1280, 720);
        // Shares first in creation order, then the best-ranked video, then
        // the preview.
        for (size_t i = 0; i < shares.size(); ++i)
            EXPECT_EQ(getConferenceSceneLayoutIndex(shares[i]), int32_t(i));
        for (size_t i = 0; i < video.size(); ++i)
        {
            const int32_t expected = i < c.displayedVideo ? int32_t(c.shares + i) : -1;
            EXPECT_EQ(getConferenceSceneLayoutIndex(video[i]), expected) << i;
            const QelConferenceSceneStreamChange* change = ChangeOf(r, video[i]);
            ASSERT_EQ(change != nullptr, i < c.displayedVideo) << i;
            if (change)
            {
                EXPECT_EQ(change->state, 2u);
                EXPECT_EQ(QelConferenceSceneStreamChangeGetParameters(change), nullptr);
            }
        }
        for (size_t i = 0; i < local.size(); ++i)
            EXPECT_EQ(getConferenceSceneLayoutIndex(local[i]), int32_t(n - local.size() + i));
        for (QelConferenceSceneStream* s : shares)
        {
            const QelConferenceSceneStreamChange* change = ChangeOf(r, s);
            ASSERT_NE(change, nullptr);
            const QelRectangle& rect = rects[getConferenceSceneLayoutIndex(s)];
            const QelConferenceSceneStreamParameters expected = {W(rect), H(rect), 30};
            EXPECT_TRUE(QelConferenceSceneStreamParametersEqual(
                QelConferenceSceneStreamChangeGetParameters(change), &expected));
        }
        // One slot per displayed video stream, at its tile's size.
        ASSERT_EQ(r.slots.size(), c.displayedVideo);
        for (size_t j = 0; j < r.slots.size(); ++j)
        {
            const QelConferenceSceneSlotChange& slot = r.slots[j];
            EXPECT_EQ(slot.slotIndex, j);
            EXPECT_TRUE(slot.enabled);
            const QelRectangle& rect = rects[c.shares + j];
            EXPECT_EQ(slot.parameters.width, W(rect));
            EXPECT_EQ(slot.parameters.height, H(rect));
            EXPECT_EQ(slot.parameters.frameRate, 30u);
        }
        // Steady state: nothing to report.
        EXPECT_TRUE(Frame().streams.empty());
        // Fewer slots: the ones given up are disabled.
        QelConferenceSceneSetMaxSlots(Scene(), 0);
        const Report fewer = Frame();
        ASSERT_EQ(fewer.slots.size(), c.displayedVideo);
        EXPECT_FALSE(fewer.slots.back().enabled);
        EXPECT_EQ(QelConferenceSceneSlotChangeGetParameters(&fewer.slots.back()), nullptr);
        TearDown();
        SetUp();
    }
}

TEST_F(SlabsTest, OnlyChangesOfMoreThanOnePointAreReported)
{
    ASSERT_TRUE(Make(640, 360));
    QelConferenceSceneStream* preview =
        Stream(Participant("me"), QEL_CONFERENCE_SCENE_SOURCE_VIDEO, false);
    const Report first = Frame();
    ASSERT_EQ(first.streams.size(), 1u);
    EXPECT_EQ(first.streams[0].state, 1u);
    const uint32_t width0 = first.streams[0].parameters.width;
    struct Step
    {
        uint32_t width, height;
        bool reported;
    };
    for (const Step& step : {Step{641, 361, false}, Step{642, 362, true}, Step{642, 362, false}})
    {
        QelConferenceSceneResize(Scene(), step.width, step.height, true);
        const Report r = Frame();
        const QelRectangle tile = RuntimeLayout(1, step.width, step.height)[0];
        EXPECT_EQ(!r.streams.empty(), step.reported) << step.width;
        if (step.reported)
        {
            ASSERT_EQ(r.streams[0].stream, preview);
            EXPECT_EQ(r.streams[0].parameters.width, W(tile));
            EXPECT_GE(W(tile), width0 + 2);
        }
    }
}

TEST_F(SlabsTest, TwoLocalStreamsAreTilesAndAnUndisplayedDynamicStreamStaysQuiet)
{
    ASSERT_TRUE(Make(640, 360));
    QelSlabsSetPreviewMode(&slabs_, QEL_SLABS_PREVIEW_PIP);
    const auto local = Streams(2, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, false);
    QelConferenceSceneSetMaxSlots(Scene(), 0);
    QelConferenceSceneStream* dynamic =
        Stream(Participant("loudest"), QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true, true);
    const Report r = Frame();
    const std::vector<QelRectangle> rects = RuntimeLayout(2, 640, 360);
    ASSERT_EQ(r.streams.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        const QelConferenceSceneStreamChange* c = ChangeOf(r, local[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->parameters.width, W(rects[i]));
        EXPECT_EQ(c->parameters.height, H(rects[i]));
    }
    EXPECT_EQ(ChangeOf(r, dynamic), nullptr);
    EXPECT_EQ(getConferenceSceneLayoutIndex(dynamic), -1);
}

TEST_F(SlabsTest, ThePreviewSitsInTheChosenCorner)
{
    ASSERT_TRUE(Make(640, 360));
    QelConferenceSceneStream* remote = Streams(1, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true)[0];
    QelConferenceSceneStream* preview = Streams(1, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, false)[0];
    QelSlabsSetPreviewMode(&slabs_, QEL_SLABS_PREVIEW_PIP);
    const Report r = Frame();
    // A fifth of the area at 16:9, 4 points from the edges.
    const QelConferenceSceneStreamChange* c = ChangeOf(r, preview);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parameters.width, 128u);
    EXPECT_EQ(c->parameters.height, 72u);
    const FlatFrame red(64, 36, 81, 90, 240), blue(64, 36, 41, 240, 110);
    const int32_t corners[4][2] = {{4 + 64, 4 + 36},
                                   {640 - 4 - 64, 4 + 36},
                                   {4 + 64, 360 - 4 - 36},
                                   {640 - 4 - 64, 360 - 4 - 36}};
    for (uint32_t position = 0; position < 4; ++position)
    {
        QelSlabsSetPreviewPipPosition(&slabs_, position);
        Frame();
        QelConferenceSceneStreamRender(remote, red.get());
        QelConferenceSceneStreamRender(preview, blue.get());
        Frame();
        for (uint32_t corner = 0; corner < 4; ++corner)
        {
            const auto rgb = Pixel(corners[corner][0], corners[corner][1]);
            if (corner == position)
                EXPECT_GT(rgb[2], 200) << position;
            else
                EXPECT_GT(rgb[0], 200) << position << " " << corner;
        }
    }
}

// Stopping joins the scene's thread while its frame may be inside the
// report callback, which calls back into the slabs as an owner does.
class StopTest : public SlabsTest
{
  protected:
    void OnReportSeen(const Report&) override
    {
        inFrame_.store(true);
        // Give the stopping thread the moment to reach the slabs.
        for (int i = 0; i < 100 && !stopping_.load(); ++i)
            std::this_thread::yield();
        QelConferenceSceneSetNumPreferred(Scene(), -1);
    }
    void TearDown() override
    {
        SlabsTest::TearDown();
        QelSceneSetSleepForTesting(nullptr);
    }
    std::atomic<bool> inFrame_{false}, stopping_{false};
};

TEST_F(StopTest, StopNeverWaitsForAFrameThatWaitsForTheSlabs)
{
    ASSERT_TRUE(Make(64, 36, true));
    // No pacing between frames: each stop meets the frame it interrupts.
    QelSceneSetSleepForTesting([](QelTime) {});
    Stream(Participant("me"), QEL_CONFERENCE_SCENE_SOURCE_VIDEO, false);
    for (int i = 0; i < 1000; ++i)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A new size every time, so that every start has something to report.
        QelConferenceSceneResize(Scene(), i % 2 ? 64 : 128, i % 2 ? 36 : 72, true);
        inFrame_.store(false);
        stopping_.store(false);
        ASSERT_TRUE(QelConferenceSceneStart(Scene()));
        while (!inFrame_.load())
        {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
        stopping_.store(true);
        QelConferenceSceneStop(Scene());
    }
    EXPECT_EQ(slabs_.scene.threadState.load(), QEL_SCENE_THREAD_STOPPED);
}

// The owner's report handler waits for one of its own threads that is inside
// a scene operation: the handler runs outside slabsMutex.
class CrossThreadTest : public SlabsTest
{
  protected:
    void OnReportSeen(const Report&) override
    {
        if (done_)
            return;
        std::packaged_task<void()> task(
            [this]
            {
                QelConferenceSceneSetPreference(Scene(), participants_.data(),
                                                static_cast<uint32_t>(participants_.size()));
            });
        std::future<void> finished = task.get_future();
        other_ = std::thread(std::move(task));
        completed_ = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        done_ = true;
    }
    std::thread other_;
    bool done_ = false, completed_ = false;
};

TEST_F(CrossThreadTest, AReportHandlerMayWaitForAnotherThreadsSceneOperation)
{
    ASSERT_TRUE(Make(640, 360));
    Streams(2, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true);
    Frame();
    ASSERT_TRUE(done_);
    other_.join();
    EXPECT_TRUE(completed_);
}

double ThreadSeconds(pthread_t thread)
{
    clockid_t clock;
    timespec t = {0, 0};
    if (pthread_getcpuclockid(thread, &clock) == 0)
        clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double ProcessSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nine tiles of 640x360 with video at 30 frames per second: the layout is
// reported once, at the start, and never again while the video runs. 10 s
// with QEL_FULL_TESTS (which also prints the scene's CPU time per frame),
// 1 s of smaller tiles otherwise.
TEST_F(SlabsTest, SteadyVideoIsNeverReLaidOut)
{
    const bool full = std::getenv("QEL_FULL_TESTS") != nullptr;
    // Tiles of 640x360 need a 1920x1080 scene; the short run draws smaller.
    ASSERT_TRUE(full ? Make(1920, 1080, true) : Make(640, 360, true));
    const auto streams = Streams(9, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true);
    const int seconds = full ? 10 : 1;
    ASSERT_TRUE(QelConferenceSceneStart(Scene()));
    // The first frame lays the tiles out (and reports them) before any video.
    const auto first = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reportCount_ > 0)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), first);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double process0 = ProcessSeconds();
    const auto start = std::chrono::steady_clock::now();
    double scene = 0;
    for (int tick = 0; tick < seconds * 30; ++tick)
    {
        const QelTime elapsed = QelTime(tick) * 1000000000 / 30;
        const FlatFrame frame(640, 360, uint8_t(16 + tick % 200), 128, 128, elapsed);
        for (QelConferenceSceneStream* s : streams)
            QelConferenceSceneStreamRender(s, frame.get());
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * (tick + 1)));
        if (tick + 1 == seconds * 30)
            scene = ThreadSeconds(slabs_.scene.thread.id);
    }
    QelConferenceSceneStop(Scene());
    const double process = ProcessSeconds() - process0;
    const uint32_t frames = slabs_.scene.frameNumber; // the thread is joined
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(reportCount_, 1u);
    ASSERT_GT(frames, 0u);
    if (full)
        std::printf("nine 640x360 tiles: %u frames in %d s, scene thread %.2f ms CPU per frame, "
                    "process %.2f ms CPU per frame\n",
                    frames, seconds, scene * 1000 / frames, process * 1000 / frames);
}

} // namespace
} // namespace qelslabs
