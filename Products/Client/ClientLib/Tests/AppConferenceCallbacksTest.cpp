// The renderer's, capturer's and device managers' callbacks in a real
// conference: the logic joined to the loopback router in a private network
// namespace, its media object over Xvfb's GLX, a virtual camera in use.
// Lecture-mode views that wait for the join, participants the roster brings,
// and the camera in use unplugged.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AppJoinTestSupport.h"
#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Camera/QelCameraTesting.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "Products/Client/ClientLib/AppStatistics.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

using namespace client_test;

namespace
{

constexpr char kCamera[] = "conf-cam";

// The callback events the device callbacks post, with their records.
class CallbackWatch
{
  public:
    CallbackWatch() { AppLogicSetEventObserverForTesting(Observe, this); }
    ~CallbackWatch() { AppLogicSetEventObserverForTesting(nullptr, nullptr); }
    std::vector<std::vector<uint8_t>> Of(uint32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [c, bytes] : seen_)
            if (c == code)
                out.push_back(bytes);
        return out;
    }

  private:
    static void Observe(uint32_t source, uint32_t code, const void* payload, uint32_t size,
                        void* self)
    {
        auto* watch = static_cast<CallbackWatch*>(self);
        if (source != EVENT_SOURCE_CALLBACK)
            return;
        const auto* b = static_cast<const uint8_t*>(payload);
        std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->seen_.emplace_back(code,
                                  b ? std::vector<uint8_t>(b, b + size) : std::vector<uint8_t>());
    }
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seen_;
};

// The router's conference with one virtual camera plugged in before the
// logic's device managers start.
class ConferenceCallbacks : public join_test::AppJoinRouterTest
{
  protected:
    void SetUp() override
    {
        QelCameraInitialize(&kQelCameraVirtualOps);
        QelCameraVirtualReset();
        QelMediaFormat yuyv;
        QelMediaFormatConstructFromCStr(&yuyv, "YUYV");
        const QelCameraMode mode = {yuyv.code, 640, 360, 33333333};
        QelCameraVirtualSetModes(kCamera, &mode, 1);
        const QelCameraVirtualCamera camera = {kCamera, "Conference camera", "Test", 0};
        QelCameraVirtualAdd(&camera);
        join_test::AppJoinRouterTest::SetUp();
    }
    void TearDown() override
    {
        join_test::AppJoinRouterTest::TearDown();
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
    }
    void* CameraInUse()
    {
        return logic_->media ? QelAppCapturerGetCamera_(&logic_->media->capturer) : nullptr;
    }
};

// A view command that comes before the participant exists waits for the
// join, which applies it; stage 3 then restores the saved tile count and
// preferred layout and reports stage 10.
TEST_F(ConferenceCallbacks, LectureViewWaitsForTheJoinAndStageThreeRestores)
{
    if (!inside_)
        return;
    logic_->lectureMode = true;
    logic_->lectureModeRestoreInfo[0] = 3;
    logic_->lectureModeRestoreInfo[1] = 4;
    logic_->lectureModeRestoreInfo[2] = 0;
    const int32_t single = 1;
    AsEventThread([&] { LogicSetLectureModeViews(logic_.get(), &single); });
    EXPECT_EQ(1, logic_->lectureModePendingCommand);
    EXPECT_EQ(3, logic_->lectureModeStage);

    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_EQ(1, logic_->lectureModeStage);
    EXPECT_EQ(1u, logic_->currentTiles);
    EXPECT_EQ(1u, logic_->media->renderer.maxParticipants);
    EXPECT_EQ(1u, logic_->media->renderer.numPreferred);

    const int32_t end = 3;
    AsEventThread([&] { LogicSetLectureModeViews(logic_.get(), &end); });
    EXPECT_FALSE(logic_->lectureMode);
    EXPECT_EQ(3, logic_->lectureModeStage);
    EXPECT_EQ(4u, logic_->currentTiles);
    EXPECT_EQ(4u, logic_->media->renderer.maxParticipants);
    EXPECT_EQ(0u, logic_->media->renderer.numPreferred);
    const auto stages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE);
    ASSERT_EQ(1u, stages.size());
    ZeltoClientOutEventLectureModeStage_ stage{};
    std::memcpy(&stage, stages[0].bytes.data(), sizeof stage);
    EXPECT_EQ(10, stage.stage);
    // What is saved for the next lecture is the view now shown.
    EXPECT_EQ(4, logic_->lectureModeRestoreInfo[1]);
}

// Stopping a share in the call: without an external or screen share it is
// the window share; the receive limit goes back to the stored one and the
// sharing flag is cleared.
TEST_F(ConferenceCallbacks, UnshareInACallRestoresTheReceiveLimit)
{
    if (!inside_)
        return;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    logic_->media->maxReceiveRate = 500000;
    logic_->sharing = true;
    LogCapture log;
    AsEventThread([&] { Unshare(logic_.get()); });
    EXPECT_TRUE(log.Contains("Application window share stopped"));
    EXPECT_TRUE(log.Contains("Share stopped"));
    EXPECT_FALSE(logic_->sharing);
    EXPECT_EQ(500000, AppStatisticsGetReceiveLimit(logic_.get()));
}

// A person the roster lists joins the conference as seen by the renderer:
// the count of shown participants goes to the page twice, as the private
// 200600 and as 1202, with the same figure.
TEST_F(ConferenceCallbacks, ARosterParticipantIsCountedForThePage)
{
    if (!inside_)
        return;
    RouterPeerListPerson(router_, "ravu:p1@127.0.0.1", "Person One");
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    ASSERT_TRUE(join_test::WaitUntil(
        [&] { return !events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_COUNT).empty(); }));
    const auto count = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_COUNT);
    const auto privateCount = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANT_CHANGE);
    ASSERT_EQ(count.size(), privateCount.size());
    ASSERT_EQ(sizeof(ZeltoClientOutEventParticipantCount_), count.back().bytes.size());
    ASSERT_EQ(4u, privateCount.back().bytes.size());
    EXPECT_EQ(0, std::memcmp(count.back().bytes.data(), privateCount.back().bytes.data(), 4));
}

// The camera in use unplugged during the call is gone from the capturer at
// once and the event says it was in use; in IDLE the flag is clear.
TEST_F(ConferenceCallbacks, TheCameraInUseUnpluggedIsDroppedAtOnce)
{
    if (!inside_)
        return;
    for (const bool inCall : {true, false})
    {
        SCOPED_TRACE(inCall ? "in a call" : "idle");
        CallbackWatch watch;
        if (inCall)
        {
            Join();
            ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
        }
        ASSERT_TRUE(join_test::WaitUntil([&] { return CameraInUse() != nullptr; }))
            << "no camera in use";
        QelCameraVirtualRemove(kCamera);
        // At once: on the thread that unplugged it, before the event thread
        // hears of it.
        EXPECT_EQ(nullptr, CameraInUse());
        const auto posted = watch.Of(APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER);
        ASSERT_EQ(1u, posted.size());
        ASSERT_EQ(sizeof(AppDeviceEventRecord), posted[0].size());
        AppDeviceEventRecord record;
        std::memcpy(&record, posted[0].data(), sizeof record);
        EXPECT_EQ(1, record.event);
        EXPECT_STREQ("Conference camera", record.name);
        EXPECT_EQ(inCall ? 1 : 0, record.inUse);
        if (inCall)
        {
            LeaveConference();
            ASSERT_TRUE(Idle());
            // Plugged in again for the idle round, chosen as before.
            const QelCameraVirtualCamera camera = {kCamera, "Conference camera", "Test", 0};
            QelCameraVirtualAdd(&camera);
            AsEventThread([&] { SelectCamera(logic_.get()); });
        }
    }
}

// The camera in use suspended during the call is gone from the capturer at
// once; the event names it, suspended and in use.
TEST_F(ConferenceCallbacks, TheCameraInUseSuspendedIsDroppedAtOnce)
{
    if (!inside_)
        return;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    ASSERT_TRUE(join_test::WaitUntil([&] { return CameraInUse() != nullptr; }))
        << "no camera in use";
    CallbackWatch watch;
    QelCameraVirtualSetSuspended(kCamera, true);
    ASSERT_TRUE(join_test::WaitUntil(
        [&] { return !watch.Of(APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE).empty(); }, 5000));
    EXPECT_EQ(nullptr, CameraInUse());
    const auto posted = watch.Of(APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE);
    ASSERT_EQ(sizeof(AppCameraStateRecord), posted[0].size());
    AppCameraStateRecord record;
    std::memcpy(&record, posted[0].data(), sizeof record);
    EXPECT_EQ(0, record.state);
    EXPECT_STREQ("Conference camera", record.name);
    EXPECT_EQ(1, record.inUse);
}

// The same conference with a virtual speaker, which the logic plays on.
class ConferenceSpeaker : public ConferenceCallbacks
{
  protected:
    void SetUp() override
    {
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelAudioVirtualDevice speaker{};
        speaker.id = 41;
        speaker.name = "Conference speaker";
        speaker.manufacturer = "Test";
        speaker.output = true;
        speaker.sampleRate = 48000;
        speaker.channels = 2;
        speaker.blockFrames = 480;
        ASSERT_TRUE(QelAudioVirtualAddDevice(&speaker));
        ConferenceCallbacks::SetUp();
    }
    void TearDown() override
    {
        ConferenceCallbacks::TearDown();
        QelAudioVirtualReset();
        QelAudioInitialize(nullptr);
    }
};

// The speaker's playback resumed after an interruption restarts the
// conference's playback, unless the speaker is muted: then nothing changes.
TEST_F(ConferenceSpeaker, AResumedPlaybackRestartsOnlyAnUnmutedSpeaker)
{
    if (!inside_)
        return;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    QelAudioPlaybackDevice* speakers = QelAppRendererGetSpeakers_(&logic_->media->renderer);
    if (speakers == nullptr)
        GTEST_SKIP() << "the logic chose no speaker";
    for (const bool muted : {true, false})
    {
        SCOPED_TRACE(muted ? "muted" : "unmuted");
        logic_->speakerMuted = muted;
        LogCapture log;
        OnAudioPlaybackDeviceInterruptEvent(speakers, false, nullptr);
        EXPECT_TRUE(log.Contains("interrupt: Resumed"));
        EXPECT_EQ(muted ? 0u : 1u, log.Count("running before started it")) << log.Joined();
        EXPECT_EQ(speakers, QelAppRendererGetSpeakers_(&logic_->media->renderer));
    }
    logic_->speakerMuted = false;
}

} // namespace
