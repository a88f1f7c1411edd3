// The renderer's preview, window groups, background, display names, call
// lifecycle and small settings, on a real renderer (Xvfb's GLX, drawing off
// screen with read-back) with headless windows. The local participant is a
// bare record that only names the renderer, as the participant's call
// events reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Window/QelWindowTesting.h"
#include "QelAppPreviewTestSupport.h"
#include "QelAppRendererSettings.h"
#include "QelRemoteTestSupport.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"

namespace
{

QelAllocator* Malloc()
{
    return QelMallocAllocatorGet();
}

// Recorded window calls name a window by its native view as a decimal number; the expected lines,
// such as a "hide" followed by that number, are built from this text.
std::string ViewId(const QelWindow* window)
{
    QelNativeView view = nullptr;
    QelWindowGetId(window, &view);
    return std::to_string(reinterpret_cast<uintptr_t>(view));
}

// The whole line has to match, arguments and quotes included. The search covers everything
// recorded so far, not just the last step, so a call made earlier in the same case also counts as
// found.
bool Called(const std::string& line)
{
    const std::vector<std::string> calls = QelWindowVirtualCalls();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

struct Limit
{
    uint32_t kind, limit;
};

// One fixture object serves the whole table of cases. What a case may change is the renderer and
// the two lists filled by its callbacks, and Remake replaces those; the local participant record
// and the fixed clock stay the same throughout.
class AppRendererSettingsTest : public qelui::GlTest
{
  public:
    void SetUp() override
    {
        GlTest::SetUp();
        // The base class can skip the test while setting up. GoogleTest still runs TearDown then,
        // which copes because resetting an empty pointer and freeing null do nothing.
        if (IsSkipped())
            return;
        // With the clock held at a fixed value, the connect time a renderer stores can be compared
        // exactly.
        QelTimeSetManualMonotonicTimeForTesting(5000000000);
        // The record is zeroed memory on which no constructor has run. Only appRenderer is ever
        // filled in, so a call event tested through it must get by with zeros in every other
        // field.
        lp_ = static_cast<QelLocalParticipant*>(std::calloc(1, sizeof(QelLocalParticipant)));
    }
    void TearDown() override
    {
        // The renderer is destroyed while the record that points to it and the manual clock still
        // exist; both go only afterwards.
        renderer_.reset();
        std::free(lp_);
        QelTimeClearManualMonotonicTimeForTesting();
        GlTest::TearDown();
    }

    // A renderer of 320 x 180 of its own, named by the local participant.
    void Remake()
    {
        // The old renderer goes first, so whatever it reports while being destroyed is thrown away
        // by the two clears and cannot be counted against the next case.
        renderer_.reset();
        limits_.clear();
        events_.clear();
        // The limit callback is in place from construction on, so limits_ may already hold reports
        // when a case starts. Cases that count reports clear it first.
        renderer_ = std::make_unique<qeltest::PreviewRenderer>(OnLimit, this);
        r_ = renderer_->get();
        // The call events are given only the local participant and find the renderer through this
        // field, so it has to follow each new renderer.
        lp_->appRenderer = r_;
    }

    // A window group of n headless windows, as full screen would build it.
    QelAfWindowGroup* Group(uint32_t n)
    {
        // The group and its window array are two blocks from the same allocator. The count starts
        // at 1, and that reference belongs to the caller: a case either passes it on through
        // QelAppRendererChangeWindowGroup or returns it with QelAfWindowGroupRemoveReference.
        auto* g = static_cast<QelAfWindowGroup*>(
            QelAllocatorAllocate(Malloc(), sizeof(QelAfWindowGroup)));
        *g = {1, r_, n,
              static_cast<QelWindow*>(QelAllocatorAllocate(Malloc(), sizeof(QelWindow) * n))};
        // Each window gets the group as its callback data, which is what lets the handler work out
        // the monitor from the window's place in the array. These are EXPECT checks because ASSERT
        // needs a function that returns void.
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_NE(QelWindowConstruct(&g->windows[i], "Screen", 320, 180,
                                         OnFullScreenWindowEvent, g, Malloc()),
                      nullptr);
        return g;
    }

    // The name the scene shows for a remote participant that joins now.
    std::string JoinedName(const char* user)
    {
        qeltest::Remote remote(user, QEL_SOURCETYPE_AUDIO);
        OnRemoteParticipantJoined(lp_, &remote.participant, nullptr);
        // The lookup is paired with the release below. When there is no data, the returned
        // "(none)" makes the caller's comparison fail with a readable text instead of following a
        // null pointer.
        QelAppParticipantData* d = QelAppParticipantDataGet_(r_, &remote.participant);
        if (!d)
            return "(none)";
        auto* scene = reinterpret_cast<QelSlabsParticipant*>(d->sceneParticipant);
        // The text is copied into a string while the reference is still held, because the label
        // belongs to the scene's participant and the leave event comes before the return.
        const std::string name = QelTextGetText(&scene->nameText);
        QelAppParticipantDataRelease_(r_, d);
        OnRemoteParticipantLeft(lp_, &remote.participant, nullptr);
        return name;
    }

    static void OnLimit(QelAppRenderer*, uint32_t kind,
                        const QelAppRendererParticipantLimitParams* p, void* data)
    {
        static_cast<AppRendererSettingsTest*>(data)->limits_.push_back({kind, p->limit});
    }
    // Events are flattened to numbers in the order event, main window, full screen, monitor, item,
    // so that a whole list can be compared in one check.
    static void OnEvent(int32_t event, const void*, const QelAppRendererEventParams* p, void* data)
    {
        static_cast<AppRendererSettingsTest*>(data)->events_.push_back(
            {event, p->mainWindow, p->fullScreen, p->monitor, p->item});
    }

    std::unique_ptr<qeltest::PreviewRenderer> renderer_;
    QelAppRenderer* r_ = nullptr;
    QelLocalParticipant* lp_ = nullptr;
    std::vector<Limit> limits_;
    std::vector<std::vector<int32_t>> events_;
};

// Counts cover only messages written while the returned object exists. Cases therefore create it
// just before the calls they count, after any set-up that logs the same text.
qeltest::LogCapture Capture()
{
    return qeltest::LogCapture({"QelAppFramework"},
                               qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                               qeltest::LogCapture::kMessage);
}

using Fixture = AppRendererSettingsTest;

TEST_F(AppRendererSettingsTest, PreviewWindowGroupsAndSettings)
{
    struct Case
    {
        const char* name;
        std::function<void(Fixture&)> run;
    };
    // Each entry pairs a sentence, shown when a check fails, with the steps to run. No entry
    // relies on the one before it, so entries can be added, moved or removed freely.
    const Case cases[] = {
        {"enabling the preview twice makes one stream; disabling destroys it",
         [](Fixture& t)
         {
             auto log = Capture();
             QelAppRendererEnablePreview(t.r_, true, nullptr);
             QelConferenceSceneStream* stream = t.r_->previewStream;
             ASSERT_NE(stream, nullptr);
             // The second request has to find the existing stream. The same pointer, a stream
             // count of 1 and a single layout update together show that nothing was built again.
             QelAppRendererEnablePreview(t.r_, true, nullptr);
             EXPECT_EQ(t.r_->previewStream, stream);
             EXPECT_EQ(t.r_->slabs.numStreams, 1u);
             // Without a preview window the layout follows each change.
             EXPECT_EQ(log.CountEqual("Calling Renderer update"), 1u);
             QelAppRendererEnablePreview(t.r_, false, nullptr);
             EXPECT_EQ(t.r_->previewStream, nullptr);
             EXPECT_EQ(t.r_->slabs.numStreams, 0u);
             EXPECT_EQ(log.CountEqual("Calling Renderer update"), 2u);
         }},
        {"mode 0 to 1 moves the preview into the slabs without an update; 1 to 2 updates",
         [](Fixture& t)
         {
             // Mode 0 gives the preview a window record of its own. Without full screen that
             // record names the default group and the main conference window.
             QelAppRendererSetPreviewMode(t.r_, 0);
             ASSERT_NE(t.r_->previewWindow, nullptr);
             EXPECT_EQ(t.r_->previewWindow->group, t.r_->defaultWindowGroup);
             EXPECT_EQ(t.r_->previewWindow->window, &t.r_->conferenceWindow);
             auto log = Capture();
             QelAppRendererSetPreviewPipPosition(t.r_, 0); // stored; the corner used is 3
             QelAppRendererSetPreviewMode(t.r_, 1);
             EXPECT_EQ(log.CountEqual("Calling Renderer update"), 0u);
             EXPECT_EQ(t.r_->slabs.previewMode, uint32_t(QEL_SLABS_PREVIEW_PIP));
             EXPECT_EQ(t.r_->slabs.previewPipPosition, 3u);
             EXPECT_EQ(t.r_->previewPipPosition, 0u);
             QelAppRendererSetPreviewMode(t.r_, 1); // unchanged: nothing
             // This is the only one of the three mode changes under capture that updates the
             // layout, hence a total of 1. It also drops the window record, as the preview is now
             // a tile.
             QelAppRendererSetPreviewMode(t.r_, 2);
             EXPECT_EQ(log.CountEqual("Calling Renderer update"), 1u);
             EXPECT_EQ(t.r_->previewWindow, nullptr);
             EXPECT_EQ(t.r_->slabs.previewMode, uint32_t(QEL_SLABS_PREVIEW_TILE));
             // Every record went back: the default group holds its own three.
             EXPECT_EQ(t.r_->defaultWindowGroup->refs, 3);
         }},
        {"with read-back the main window stays; the preview moves to the new group",
         [](Fixture& t)
         {
             QelAppRendererSetPreviewMonitor(t.r_, true);
             QelAppRendererSetPreviewMode(t.r_, 0);
             QelAfWindowGroup* group = t.Group(2);
             // The call takes over the caller's reference. The group arrives with a count of 1 and
             // ends at 3 with three holders named below, so none of the three belongs to the test.
             QelAppRendererChangeWindowGroup(t.r_, group);
             EXPECT_FALSE(Called("hide " + ViewId(&t.r_->conferenceWindow)));
             EXPECT_EQ(t.r_->mainWindowGroup, group);
             for (uint32_t i = 0; i < 2; ++i)
                 EXPECT_TRUE(Called("show " + ViewId(&group->windows[i]))) << i;
             EXPECT_EQ(t.r_->previewWindow->group, group);
             EXPECT_EQ(t.r_->previewWindow->window, &group->windows[0]); // the first monitor
             // Main, video and preview hold it; the default group is back to its own.
             EXPECT_EQ(group->refs, 3);
             // From here on group must not be read: its holders move back to the default group,
             // and the test has no reference that would keep it alive.
             QelAppRendererDisableFullScreen(t.r_);
             EXPECT_EQ(t.r_->mainWindowGroup, t.r_->defaultWindowGroup);
             EXPECT_EQ(t.r_->previewWindow->group, t.r_->defaultWindowGroup);
         }},
        {"without read-back the main window is hidden for the group",
         [](Fixture& t)
         {
             // The flag is cleared on a finished renderer and takes effect at the next change of
             // group, so the call that left the main window alone in the case before now hides it.
             t.r_->glReadParams.enabled = 0;
             QelAppRendererChangeWindowGroup(t.r_, t.Group(1));
             EXPECT_TRUE(Called("hide " + ViewId(&t.r_->conferenceWindow)));
             QelAppRendererDisableFullScreen(t.r_);
         }},
        {"full screen is refused when its window cannot be made; nothing changes",
         [](Fixture& t)
         {
             const int32_t monitors[2] = {0, 1};
             // Zero monitors come with a null list, two with a real one. Either way the main group
             // must still be the default one, with its count back at 3, so a failed attempt leaves
             // no reference behind.
             for (uint32_t n : {0u, 2u})
             {
                 // Clearing the record on each pass means that any line starting with "show" comes
                 // from this attempt.
                 QelWindowVirtualClearCalls();
                 QelAppRendererEnableFullScreen(t.r_, n, n ? monitors : nullptr);
                 EXPECT_EQ(t.r_->mainWindowGroup, t.r_->defaultWindowGroup) << n;
                 EXPECT_EQ(t.r_->defaultWindowGroup->refs, 3) << n;
                 for (const std::string& call : QelWindowVirtualCalls())
                     EXPECT_NE(call.rfind("show", 0), 0u) << call;
             }
         }},
        {"full-screen window events: input to the application, the timer tiles the background",
         [](Fixture& t)
         {
             QelAppRendererRegisterEventCallback(t.r_, Fixture::OnEvent);
             QelAfWindowGroup* group = t.Group(2);
             OnFullScreenWindowEvent(&group->windows[1], QEL_WINDOW_EVENT_MOUSE_DOWN, nullptr,
                                     group);
             OnFullScreenWindowEvent(&group->windows[0], QEL_WINDOW_EVENT_RESIZED, nullptr, group);
             // The click came from windows[1], hence monitor 1 in the fourth place. The resize
             // that followed adds no entry, so it is not passed on to the application.
             EXPECT_EQ(t.events_, (std::vector<std::vector<int32_t>>{{5, 1, 1, 1, 0}}));
             // A 100 x 60 picture under a 320 x 180 client area: 4 x 3 copies.
             QelYuv420Image image;
             ASSERT_NE(QelYuv420ImageConstruct(&image, 100, 60, Malloc(), Malloc()), nullptr);
             // The value x + 2y changes along both axes, so a copy placed at a wrong column or row
             // shows up. Its largest value, 99 + 118 = 217, still fits a byte.
             for (uint32_t y = 0; y < 60; ++y)
                 for (uint32_t x = 0; x < 100; ++x)
                     QelYuv420ImageGetStartPixelY(&image)[y * QelYuv420ImageGetPitchY(&image) + x] =
                         uint8_t(x + 2 * y);
             QelAppRendererSetBackgroundImage(t.r_, &image, 3);
             // The picture is destroyed before the background is looked at, so the renderer has to
             // work from pixels of its own.
             QelYuv420ImageDestruct(&image);
             EXPECT_EQ(QelWindowGetImageScaling(&t.r_->conferenceWindow), 0);
             const QelYuv420Image* tiled = &t.r_->backgroundImage;
             ASSERT_EQ(QelYuv420ImageGetWidth(tiled), 400u);
             ASSERT_EQ(QelYuv420ImageGetHeight(tiled), 180u);
             const uint8_t* luma = QelYuv420ImageGetStartPixelY(tiled);
             const uint64_t pitch = QelYuv420ImageGetPitchY(tiled);
             // Column 250 and row 130 lie in the third copy across and the third down: 250 - 200 =
             // 50 and 130 - 120 = 10, which gives 70. The next check takes the very last pixel, to
             // show that the final copies are complete.
             EXPECT_EQ(luma[130 * pitch + 250], uint8_t(50 + 2 * 10));
             EXPECT_EQ(luma[179 * pitch + 399], uint8_t(99 + 2 * 59));
             // Large enough already: the timer leaves it.
             OnFullScreenWindowEvent(&group->windows[0], QEL_WINDOW_EVENT_TIMER, nullptr, group);
             EXPECT_EQ(QelYuv420ImageGetWidth(&t.r_->backgroundImage), 400u);
             // The window scalings of the background scalings; others change nothing.
             const int32_t expected[] = {1, 2, 0, 0, 0};
             for (uint32_t scaling = 0; scaling < 5; ++scaling)
             {
                 SetBackgroundScaling(&group->windows[0], scaling);
                 EXPECT_EQ(QelWindowGetImageScaling(&group->windows[0]), expected[scaling])
                     << scaling;
             }
             // This group was never handed to the renderer, so the case returns its own reference.
             QelAfWindowGroupRemoveReference(group);
         }},
        {"rendering mode set by two requests at once",
         [](Fixture& t)
         {
             // The renderer's mode and the scene's must come from the same
             // request, whichever wins.
             int mismatched = 0;
             for (int trial = 0; trial < 2000; ++trial)
             {
                 // The latch holds both threads until each has arrived, so the two requests start
                 // as close together as possible. One trial would rarely overlap, hence the many
                 // repeats.
                 std::latch start(2);
                 auto set = [&](int32_t mode)
                 {
                     start.arrive_and_wait();
                     QelAppRendererSetRenderingMode_(t.r_, mode);
                 };
                 std::thread a(set, 0), b(set, QEL_APP_RENDERER_MODE_EXTERNAL);
                 a.join();
                 b.join();
                 // Both threads are joined by now, so the two values can be read without a lock.
                 // If the requests had interleaved, one value would say external and the other
                 // not; such trials are added up and checked once, after the loop.
                 const bool external = t.r_->renderMode == QEL_APP_RENDERER_MODE_EXTERNAL;
                 mismatched += external != (t.r_->slabs.externalRendering != 0) ? 1 : 0;
             }
             EXPECT_EQ(mismatched, 0);
             QelAppRendererSetRenderingMode_(t.r_, 0);
         }},
        {"playback volume, AGC, letter boxing and overlay labels",
         [](Fixture& t)
         {
             // The setter returns the volume it stored: 250 is cut to 200, while 150 is within
             // range and kept.
             EXPECT_EQ(QelAppRendererSetAudioPlaybackVolume(t.r_, 250), 200u);
             EXPECT_EQ(QelAppRendererGetAudioPlaybackVolume(t.r_), 200u);
             EXPECT_EQ(QelAppRendererSetAudioPlaybackVolume(t.r_, 150), 150u);
             QelAppRendererDisableAgc(t.r_);
             EXPECT_FALSE(QelAppRendererIsAgcOn(t.r_));
             auto log = Capture();
             QelAppRendererAllowLetterBoxScaling_(t.r_, false);
             // Repeating the same setting is no change, so the message is still counted once.
             QelAppRendererAllowLetterBoxScaling_(t.r_, false);
             EXPECT_EQ(log.CountEqual("Letter box scalling is not allowed"), 1u);
             const uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
             // With one colour missing the whole call is ignored, label included, so the default
             // text stays. The next call has both colours and takes effect.
             QelAppRendererSetOverlayLabels(t.r_, "Me", white, nullptr);
             EXPECT_STREQ(QelStringGetCStr(&t.r_->selfViewLabel), "Self View");
             QelAppRendererSetOverlayLabels(t.r_, "Me", white, black);
             EXPECT_STREQ(QelStringGetCStr(&t.r_->selfViewLabel), "Me");
             EXPECT_EQ(t.r_->selfViewTextColor[0], 255);
             EXPECT_EQ(t.r_->selfViewBackgroundColor[0], 0);
         }},
        {"display names apply to participants that join later",
         [](Fixture& t)
         {
             EXPECT_EQ(t.JoinedName("alice"), "alice");
             QelUri uri;
             QelUriConstructCStr(&uri, "ravu:alice@example.com", Malloc());
             EXPECT_TRUE(QelAppRendererSetParticipantDisplayName(t.r_, &uri, "Alice A."));
             // A second name for the same address replaces the first, so one reset is enough to
             // bring back the plain user name and another finds nothing to remove.
             EXPECT_TRUE(QelAppRendererSetParticipantDisplayName(t.r_, &uri, "Alice"));
             EXPECT_EQ(t.JoinedName("alice"), "Alice");
             EXPECT_EQ(t.JoinedName("bob"), "bob");
             EXPECT_TRUE(QelAppRendererResetParticipantDisplayName(t.r_, &uri));
             EXPECT_FALSE(QelAppRendererResetParticipantDisplayName(t.r_, &uri));
             EXPECT_EQ(t.JoinedName("alice"), "alice");
             QelUriDestruct(&uri);
         }},
        {"the first join with every budget at its starting value asks for a selection",
         [](Fixture& t)
         {
             // Nothing moved a budget since construction: no limit is known
             // yet, and without one the router would never be asked.
             ASSERT_EQ(t.r_->participantLimit, -1);
             auto log = Capture();
             QelAppRendererOnJoined_(t.lp_);
             EXPECT_EQ(t.r_->participantLimit, int32_t(t.r_->maxParticipants));
             // The space after the 9 keeps a larger number that begins with 9 from matching.
             EXPECT_EQ(log.Count("Requesting selected N = 9 "), 1u);
             EXPECT_EQ(log.Count("Ignoring invalid request"), 0u);
             // A later join keeps the limit it has.
             t.limits_.clear();
             QelAppRendererOnJoined_(t.lp_);
             EXPECT_TRUE(t.limits_.empty());
         }},
        {"connecting notes the time and the flag; after leaving every limit is new",
         [](Fixture& t)
         {
             // Both flags are set by hand first, so the zeros checked below can only come from
             // connecting.
             t.r_->bandwidthAveraged = t.r_->showParamsInitialised = 1;
             QelAppRendererOnConnected_(t.lp_, true);
             EXPECT_EQ(t.r_->connectTime, 5000000000);
             EXPECT_EQ(t.r_->bandwidthAveraged, 0);
             EXPECT_EQ(t.r_->showParamsInitialised, 0);
             EXPECT_EQ(t.r_->connectedFlag, 1);
             // A first evaluation fixes the limits; a second one has nothing new.
             QelAppRendererUpdateDecodeLimits(t.r_, false);
             t.limits_.clear();
             QelAppRendererUpdateDecodeLimits(t.r_, false);
             EXPECT_TRUE(t.limits_.empty());
             // These values differ from what leaving should restore, so each check after it proves
             // a reset: 3 becomes 1, 95 becomes 0 and the pending flag goes from 0 to 1.
             t.r_->cpuUsageState = 3;
             t.r_->smoothedCpuUsage = 95;
             t.r_->showParamsPending = 0;
             QelAppRendererOnLeft_(t.lp_);
             EXPECT_EQ(t.r_->decodeLimit, -1);
             EXPECT_EQ(t.r_->viewableStreams, -1);
             // Unlike the other two limits, this one does not go back to -1; it holds the maximum
             // number of participants.
             EXPECT_EQ(t.r_->participantLimit, 9);
             EXPECT_EQ(t.r_->cpuUsageState, 1u);
             EXPECT_EQ(t.r_->smoothedCpuUsage, 0u);
             EXPECT_EQ(t.r_->showParamsPending, 1);
             EXPECT_EQ(t.r_->userPixelRate, 1000000000u);
             EXPECT_TRUE(Called("caption " + ViewId(&t.r_->conferenceWindow) + " 'Conference'"))
                 << ::testing::PrintToString(QelWindowVirtualCalls());
             // The same call reported nothing before leaving. With the limits back at -1 it
             // returns true, and the single entry covers both the leaving and this evaluation.
             EXPECT_TRUE(QelAppRendererUpdateDecodeLimits(t.r_, false));
             ASSERT_EQ(t.limits_.size(), 1u);
             EXPECT_EQ(t.limits_[0].kind, 1u);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Remake();
        // A failed ASSERT only leaves the case's own function, so the cases after it still run,
        // each on a new renderer.
        c.run(*this);
    }
}

} // namespace
