// The renderer's construction, start and stop, main-window clicks and
// floating share windows, on Xvfb's GLX with headless windows. The scene
// draws off screen with read-back (no window is shown).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/QelWindowTesting.h"
#include "QelAppParticipantTestSupport.h"
#include "QelAppPreviewTestSupport.h"
#include "QelRemoteTestSupport.h"
#include "QelAppFramework.h"
#include "QelAppRenderer.h"
#include "QelAppRendererMedia.h"
#include "QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcDecoderPlugIn.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"

namespace
{

QelAllocator* Malloc()
{
    return QelMallocAllocatorGet();
}

struct Event
{
    // The source is taken out of the parameters during the callback, so a test can compare it
    // later without following a pointer inside the copied parameters.
    int32_t event;
    QelAppRendererEventParams params;
    QelRemoteSourceImpl* source;
};

// The renderer is a plain member that Make constructs in place, so made_ is the only record of
// whether there is something to destruct. Code that destroys the renderer itself must clear the
// flag.
class AppRendererTest : public qelui::GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        if (IsSkipped())
            return;
        // Window calls recorded by earlier tests are dropped, so a test that looks through the
        // whole record sees only its own.
        QelWindowVirtualReset();
        QelAppFrameworkLogInit();
        QelAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, true, true, true);
    }
    void TearDown() override
    {
        // Some tests call TearDown and SetUp in a loop to get a new renderer for each case, and
        // GoogleTest calls TearDown once more at the end. Clearing the flag keeps the renderer
        // from being destroyed twice, or when Make never ran.
        if (made_)
            QelAppRendererDestruct(&r_);
        made_ = false;
        GlTest::TearDown();
    }

    bool Make(uint32_t maxParticipants = 9, int32_t preferred = -1, int32_t renderMode = 0,
              QelResourceMonitor monitor = qeltest::ScoredMonitor(4, 10000))
    {
        // The read-back target holds 640 x 360 pixels of 4 bytes, 921600 in all. The renderer is
        // given its address and size, so the vector must not be resized while a renderer exists.
        buffer_.assign(640 * 360 * 4, 0);
        const QelAppRendererGlReadParams read = {
            1, 1, uint32_t(buffer_.size()), buffer_.data(), OnRead, this};
        made_ = QelAppRendererConstruct(&r_, 640, 360, renderMode, &options_, maxParticipants,
                                        preferred, &monitor, nullptr, nullptr, nullptr, &read, this,
                                        false, false, Malloc()) != nullptr;
        // Make owns the monitor it was passed and destroys it whether or not construction worked,
        // so the renderer cannot go on using this object.
        QelResourceMonitorDestruct(&monitor);
        if (made_)
            r_.eventCallback = OnEvent;
        return made_;
    }

    // A participant on the loopback interface of the virtual network.
    static void LoopbackParticipant(QelAppParticipant** slot)
    {
        // The virtual network has to be chosen before the framework starts. EndParticipant goes
        // the other way round: it stops the framework first and only then switches the network
        // back.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        ASSERT_EQ(qeltest::ConstructLoopbackParticipant(slot, 0, nullptr), 0);
    }
    // The renderer goes before its participant, whose call events then
    // reach no renderer (leaving tells the renderer first).
    void EndParticipant(QelAppParticipant** slot)
    {
        QelAppRendererDestruct(&r_);
        // The renderer was destroyed by hand a line earlier, so TearDown must not do it again.
        made_ = false;
        EXPECT_FALSE(QelAppParticipantLeave(slot)); // no call to end
        QelAppParticipantDestruct(slot);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }

    bool SceneRunning() const
    {
        return r_.slabs.scene.threadState.load() == QEL_SCENE_THREAD_RUNNING;
    }

    static void OnRead(const void*, uint32_t bytes, uint32_t width, uint32_t height, void* data)
    {
        // Only full frames count, 640 x 360 with 921600 bytes. A read of another size is ignored,
        // so a test waiting for frames runs into its deadline. The counter is atomic because
        // frames arrive while the test thread polls it.
        auto* t = static_cast<AppRendererTest*>(data);
        if (bytes == width * height * 4 && width == 640 && height == 360)
            t->reads_.fetch_add(1);
    }
    static void OnEvent(int32_t event, const void*, const QelAppRendererEventParams* params,
                        void* data)
    {
        auto* t = static_cast<AppRendererTest*>(data);
        t->events_.push_back({event, *params, params->source ? params->source->source : nullptr});
    }

    QelAppRenderer2dLayoutOptions options_;
    QelAppRenderer r_;
    bool made_ = false;
    std::vector<uint8_t> buffer_;
    std::atomic<int> reads_{0};
    std::vector<Event> events_;
};

TEST_F(AppRendererTest, ConstructionStoresLimitsAndThresholds)
{
    struct Case
    {
        uint32_t maxParticipants;
        int32_t preferred;
        uint32_t processors, score;
        uint32_t storedMax, storedPreferred;
        bool automatic;
        uint32_t high, low;
        const char* log;
    };
    // The rows sit on the edges. 17 participants are cut to 16, and a preferred count of -1 is
    // stored as 0 with the automatic flag set. The higher thresholds need both four processors and
    // a score of 10000: a score of 9999 with four, or three processors with 20000, gives 85 and
    // 75.
    const Case cases[] = {
        {17, -1, 4, 10000, 16, 0, true, 90, 85,
         "Machine is declared as quad core or better for CPU usage initially. High =  90% and "
         "Low =  85%"},
        {16, 3, 4, 9999, 16, 3, false, 85, 75,
         "Machine is declared as dual core for CPU usage initially due to low CPU score (9999). "
         "High =  85% and Low =  75%"},
        {2, -1, 3, 20000, 2, 0, true, 85, 75,
         "Machine is declared as dual core for CPU usage initially. High =  85% and Low =  75%"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.log);
        qeltest::LogCapture log({"QelAppFramework"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kMessage);
        ASSERT_TRUE(
            Make(c.maxParticipants, c.preferred, 0, qeltest::ScoredMonitor(c.processors, c.score)));
        EXPECT_EQ(r_.maxParticipants, c.storedMax);
        EXPECT_EQ(r_.numPreferred, c.storedPreferred);
        EXPECT_EQ(r_.numPreferredAuto != 0, c.automatic);
        EXPECT_EQ(r_.cpuHigh, c.high);
        EXPECT_EQ(r_.cpuLow, c.low);
        EXPECT_EQ(log.CountEqual(c.log), 1u);
        EXPECT_EQ(log.CountEqual("Using QelAppRendererAlt"), 1u);
        // A new renderer holds three references to its default group, the figure that other tests
        // compare with and that destruction has to bring down.
        EXPECT_EQ(r_.defaultWindowGroup->refs, 3);
        // The next case needs the same member constructed again, so the fixture is taken down and
        // set up between cases.
        TearDown();
        SetUp();
    }
}

TEST_F(AppRendererTest, ReadBackWithoutAWindowDrawsOffScreenAndShowsNothing)
{
    ASSERT_TRUE(Make());
    EXPECT_TRUE(r_.slabs.offScreen);
    for (const std::string& call : QelWindowVirtualCalls())
        EXPECT_EQ(call.rfind("show", 0), std::string::npos) << call;
    // Frames arrive in their own time, so the test polls for up to five seconds. Waiting for three
    // shows that drawing carries on after the first frame.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads_.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(reads_.load(), 3);
}

TEST_F(AppRendererTest, StartAndStopDriveTheSceneUnlessRenderingIsExternal)
{
    for (int32_t mode : {0, 2})
    {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(Make(9, -1, mode));
        // With external rendering the scene thread is expected to stay stopped at every step, even
        // after a start. In the other mode it follows the calls.
        const bool drives = mode != QEL_APP_RENDERER_MODE_EXTERNAL;
        EXPECT_EQ(SceneRunning(), drives);
        QelAppRendererStop(&r_);
        EXPECT_EQ(r_.mixState, 2u);
        EXPECT_FALSE(SceneRunning());
        QelAppRendererStart(&r_);
        EXPECT_EQ(r_.mixState, 0u);
        EXPECT_EQ(SceneRunning(), drives);
        // A reset leaves mixState at 2, as a stop does, yet the scene runs again as after a start.
        // The two states therefore have to be checked separately.
        QelAppRendererReset(&r_);
        EXPECT_EQ(r_.mixState, 2u);
        EXPECT_EQ(SceneRunning(), drives);
        TearDown();
        SetUp();
    }
}

TEST_F(AppRendererTest, AClickReachesTheApplicationOnlyOnAShare)
{
    ASSERT_TRUE(Make());
    qeltest::Remote camera("cam", QEL_SOURCETYPE_VIDEO), share("share", QEL_SOURCETYPE_APPLICATION);
    QelConferenceSceneParticipant* p =
        QelConferenceSceneCreateParticipant(r_.conferenceScene, "cam", nullptr);
    QelConferenceSceneStream* shareStream = QelConferenceSceneParticipantCreateStream(
        p, "", QEL_CONFERENCE_SCENE_SOURCE_WINDOW_SHARE, true, false, nullptr);
    QelConferenceSceneStream* cameraStream = QelConferenceSceneParticipantCreateStream(
        p, "", QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true, false, nullptr);
    // These records stand in for what a real call would build. Each ties a remote source, through
    // its user data, to the scene stream that shows it, and the click handler needs that link to
    // get from a tile to a source.
    QelAppVideo shareVideo, cameraVideo;
    QelAppVideoConstruct(&shareVideo, Malloc());
    QelAppVideoConstruct(&cameraVideo, Malloc());
    shareVideo.mainStream = shareStream;
    cameraVideo.mainStream = cameraStream;
    QelRemoteSourceSetUserData(&share.source, &shareVideo);
    QelRemoteSourceSetUserData(&camera.source, &cameraVideo);
    // The camera goes into the list first, although the scene lays out the share first. List index
    // and tile index thus differ for both sources, and mixing up the two would pick the wrong one.
    QelVector_QelRemoteSourcePushBack(&r_.sourceLists[QEL_APP_RENDERER_LIST_DISPLAY],
                                      &camera.source);
    QelVector_QelRemoteSourcePushBack(&r_.sourceLists[QEL_APP_RENDERER_LIST_DISPLAY],
                                      &share.source);
    r_.numDisplayedSources = 2;
    r_.altFrom = 32;
    // The scene lays out the share first, the camera second, and reports
    // the sizes after the layout: wait for both, the report can come later
    // on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto slots = [&]
    {
        // The count changes while the test is waiting, so each poll takes the lock that guards the
        // slots.
        QelMutexLocker lock(&r_.slotMutex);
        return r_.numEnabledSlots;
    };
    while ((getConferenceSceneLayoutIndex(cameraStream) != 1 || slots() == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // These are ASSERT checks because the rectangles set below are only right for this order: tile
    // 0 the share, tile 1 the camera.
    ASSERT_EQ(getConferenceSceneLayoutIndex(shareStream), 0);
    ASSERT_EQ(getConferenceSceneLayoutIndex(cameraStream), 1);
    // The scene's size reports reached the renderer's slots.
    EXPECT_NE(slots(), 0u);

    // The rectangles are left, top, right and bottom, so the tiles split the picture at x = 320.
    // They are written by hand to make the hits independent of the real layout.
    r_.numLayoutRects = 2;
    r_.layoutRects[0] = {0, 0, 320, 360};
    r_.layoutRects[1] = {320, 0, 640, 360};
    struct Case
    {
        int32_t x, y;
        const char* line;
        size_t events;
    };
    // x = 700 lies right of both tiles and hits nothing. x = 400 falls in tile 1, the camera,
    // which is source 0 in the list. x = 10 falls in tile 0, the share, which is source 1, and
    // only that click reaches the application.
    const Case cases[] = {
        {700, 10, "findAppRemoteSource x: 700 , y: 10 hitIndex: -1", 0},
        {400, 10, "remoteSource 0 is NOT a share", 0},
        {10, 10, "remoteSource 1 is a share", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        events_.clear();
        qeltest::LogCapture log({"QelAppFramework"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kMessage);
        QelWindowMouseEvent click = {1, 1, 1, c.x, c.y, 0, 0, 0, 0, 0, 0, 0};
        // The handler is called directly, with the renderer as its data, so no real window input
        // is needed.
        OnGizmoWindowEvent(&r_.conferenceWindow, QEL_WINDOW_EVENT_MOUSE_DOWN, &click, &r_);
        EXPECT_EQ(log.CountEqual(c.line), 1u);
        ASSERT_EQ(events_.size(), c.events);
        if (c.events)
        {
            EXPECT_EQ(events_[0].event, QEL_WINDOW_EVENT_MOUSE_DOWN);
            EXPECT_TRUE(events_[0].params.mainWindow);
            EXPECT_EQ(events_[0].params.item, QEL_APP_RENDERER_ITEM_SHARE);
            EXPECT_EQ(events_[0].source, share.source.impl);
        }
    }
    // Releases, moves and wheels go to the application as window events.
    events_.clear();
    QelWindowMouseEvent move = {2, 0, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0};
    OnGizmoWindowEvent(&r_.conferenceWindow, QEL_WINDOW_EVENT_MOUSE_MOVE, &move, &r_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].params.item, QEL_APP_RENDERER_ITEM_WINDOW);

    // The order matters here. The scene is stopped first, then the list is emptied under its lock
    // and the sources let go of the local video records, and only then are the streams and finally
    // their participant destroyed. Otherwise something could still reach an object that is already
    // gone.
    QelAppRendererStop(&r_);
    QelMutexLock(&r_.sourceMutex);
    QelVector_QelRemoteSourceClear(&r_.sourceLists[QEL_APP_RENDERER_LIST_DISPLAY]);
    QelMutexUnlock(&r_.sourceMutex);
    QelRemoteSourceSetUserData(&share.source, nullptr);
    QelRemoteSourceSetUserData(&camera.source, nullptr);
    QelConferenceSceneStreamDestroy(shareStream);
    QelConferenceSceneStreamDestroy(cameraStream);
    QelConferenceSceneParticipantDestroy(p);
    QelMutexDestruct(&shareVideo.mutex);
    QelMutexDestruct(&cameraVideo.mutex);
}

TEST_F(AppRendererTest, FloatingSharesUseTheirSizeUpTo1920AndAZeroSizeHidesTheSource)
{
    ASSERT_TRUE(Make());
    qeltest::Remote share("share", QEL_SOURCETYPE_APPLICATION);
    struct Case
    {
        int32_t width, height;
        int32_t resizing;
        size_t tooBig;
    };
    // The first row is the largest share shown at its own size. The others are one pixel too wide
    // and one pixel too high, so going over on either side alone is enough to make the window
    // freely resizable and log the message.
    for (const Case& c : {Case{1920, 1080, QEL_WINDOW_RESIZING_IMAGE_SIZE, 0},
                          Case{1921, 1080, QEL_WINDOW_RESIZING_FREE, 1},
                          Case{1280, 1081, QEL_WINDOW_RESIZING_FREE, 1}})
    {
        SCOPED_TRACE(c.width);
        qeltest::LogCapture log({"QelAppFramework"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kMessage);
        // The window reads the share's size from the renderer when it is constructed, so both
        // values are set beforehand.
        r_.actualShareWidth = c.width;
        r_.actualShareHeight = c.height;
        QelFloatingWindow f;
        ASSERT_NE(QelFloatingWindowConstruct(&f, &share.source, 640, 360, &r_), nullptr);
        EXPECT_EQ(QelWindowGetResizing(&f.window), c.resizing);
        EXPECT_EQ(QelWindowGetImageScaling(&f.window), QEL_WINDOW_IMAGE_SCALING_FIT);
        EXPECT_EQ(log.Count("is too big. Hence not using actual size"), c.tooBig);

        // Minimised to nothing: the source is shut off.
        f.window.clientArea = {0, 0, 0, 0};
        const QelWindowResizeParams complete = {1, 0};
        OnFloatingWindowEvent(&f.window, QEL_WINDOW_EVENT_RESIZED, (void*)&complete, &f);
        EXPECT_EQ(log.CountEqual("Window minimized. Shutting off source."), 1u);
        EXPECT_EQ(log.Count("Requesting new video size"), 0u);
        f.window.clientArea = {0, 0, 400, 300};
        OnFloatingWindowEvent(&f.window, QEL_WINDOW_EVENT_RESIZED, (void*)&complete, &f);
        // The request is one and a half times the client area on each side: 400 x 300 becomes 600
        // x 450.
        EXPECT_EQ(log.CountEqual("Window resized. Requesting new video size 600x450."), 1u);
        QelFloatingWindowRemoveReference(&f);
    }
}

// The renderer is hung on the participant's local participant, once.
TEST_F(AppRendererTest, AttachingHangsTheRendererOnTheLocalParticipantOnce)
{
    QelAppParticipant* slot = nullptr;
    // A failed ASSERT inside the helper returns only from the helper, so this wrapper is what ends
    // the test when there is no participant to work with.
    ASSERT_NO_FATAL_FAILURE(LoopbackParticipant(&slot));
    QelLocalParticipant* lp = QelAppParticipantGetLocalParticipant(&slot);
    ASSERT_TRUE(Make());
    // Detaching returns false while nothing is attached. Once attached, a second attach is refused
    // in the same way and changes nothing.
    EXPECT_FALSE(QelAppRendererDetachParticipant_(&r_));
    EXPECT_TRUE(QelAppRendererAttachParticipant_(&r_, slot));
    EXPECT_EQ(QelLocalParticipantGetAppRenderer_(lp), &r_);
    EXPECT_EQ(r_.localParticipant, lp);
    // Attaching links both sides and also takes the echo suppressor from the participant's audio.
    // Detaching has to clear both links, as checked below.
    EXPECT_EQ(r_.echoSuppressor, slot->audioAes);
    EXPECT_FALSE(QelAppRendererAttachParticipant_(&r_, slot));
    EXPECT_TRUE(QelAppRendererDetachParticipant_(&r_));
    EXPECT_EQ(r_.localParticipant, nullptr);
    EXPECT_EQ(QelLocalParticipantGetAppRenderer_(lp), nullptr);
    EndParticipant(&slot);
}

// Decoders the participant creates once interpolation is on interpolate
// when they are H.264 SVC ones; others, and those made while it is off,
// keep the decoder's default.
TEST_F(AppRendererTest, SvcDecodersCreatedWithInterpolationOnInterpolate)
{
    QelAppParticipant* slot = nullptr;
    ASSERT_NO_FATAL_FAILURE(LoopbackParticipant(&slot));
    QelLocalParticipant* lp = QelAppParticipantGetLocalParticipant(&slot);
    ASSERT_TRUE(Make());
    ASSERT_TRUE(QelAppRendererAttachParticipant_(&r_, slot));
    struct Case
    {
        bool interpolation;
        const char* codec;
        uint32_t type;
    };
    const Case cases[] = {
        {false, "H264-SVC", 0},
        {true, "H264-SVC", 1},
        {true, "H264", 0}, // the same plug-in in its AVC mode
    };
    for (const Case& c : cases)
    {
        // The switch is set before the decoder exists, because it is applied when the creation of
        // a decoder is reported.
        QelAppRendererEnableInterpolation_(&r_, c.interpolation);
        QelSource source;
        QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, 1, Malloc());
        QelMedia media;
        QelMediaConstruct(&media, 96, c.codec, Malloc());
        media.clockRate = 90000;
        QelDecoder* decoder =
            QelH264SvcDecoderPlugInGetPlugIn()->create(&source, &media, nullptr, nullptr, Malloc());
        // The source and media only describe the decoder to be made and are destroyed before it is
        // used.
        QelMediaDestruct(&media);
        QelSourceDestruct(&source);
        ASSERT_NE(decoder, nullptr) << c.codec;
        // As the media session reports a decoder it made.
        QelClientMediaSessionOnDecoderCreated_(&lp->mediaSession, 1, decoder, nullptr);
        // The decoder's default is 0, so the first and third rows check that it is left alone, and
        // only the second expects a change.
        EXPECT_EQ(QelH264SvcDecoderGetInterpolationType(decoder), c.type)
            << c.codec << (c.interpolation ? " on" : " off");
        QelH264SvcDecoderPlugInGetPlugIn()->destroy(decoder);
    }
    // The renderer lets go of the local participant while that still exists; EndParticipant then
    // destroys the renderer first and the participant after it.
    EXPECT_TRUE(QelAppRendererDetachParticipant_(&r_));
    EndParticipant(&slot);
}

TEST_F(AppRendererTest, ADefaultGroupStillReferencedAtDestructionStopsTheProcess)
{
    // In this style the child process starts the test program afresh and runs the test up to the
    // death statement, which suits a renderer that has threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ASSERT_TRUE(Make());
            r_.defaultWindowGroup->refs += 1;
            QelAppRendererDestruct(&r_);
        },
        "r->defaultWindowGroup->refs == 1");
}

} // namespace
