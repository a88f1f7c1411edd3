// The requests that need a conference: statistics of the session, the
// capturer and the remote participants, the bandwidth limits and the
// volume through the devices, the statistics log and the audio frames the
// renderer hands on, with the logic joined to the loopback conference
// router in a private network namespace and its media object over Xvfb's
// GLX.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "AppJoinTestSupport.h"
#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppDeviceSelection.h"
#include "Products/Client/ClientLib/AppJoin.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "Products/Client/ClientLib/AppRequest.h"
#include "Products/Client/ClientLib/AppRequestTesting.h"
#include "Products/Client/ClientLib/AppStatistics.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "Tests/Peers/Router/RouterPeer.h"

using namespace client_test;

namespace
{

// A started logic with its configuration and media object beside the
// router; Join() takes it into the router's conference.
class ConferenceRequests : public join_test::AppJoinRouterTest
{
  protected:
    bool Join()
    {
        AppJoinRouterTest::Join();
        return !HasFatalFailure() && Joined();
    }
    void Leave()
    {
        LeaveConference();
        join_test::WaitUntil([&] { return State() == APP_STATE_IDLE; });
        AppLogicWaitIdleForTesting(logic_.get(), 5000);
    }
    template <typename T> int32_t Send(int32_t code, T* record, uint32_t size = sizeof(T))
    {
        return AppLogicOnGuiRequest(code, record, size, logic_.get());
    }
    void SendPrivate(uint32_t code, void* data, uint64_t size, uint64_t argument = 0)
    {
        ZeltoClientRequestPrivate_ request{code, data, size, argument};
        OnGuiPrivateRequest(logic_.get(), &request);
    }
};

// Pauses one thread's request right after it took hold of the media
// objects: until another thread has begun to change them, then long enough
// for that change to finish were it not waiting for the request.
class HoldPause
{
  public:
    explicit HoldPause(AppLogic* logic) : logic_(logic)
    {
        AppRequestSetHoldHookForTesting(&HoldPause::Hook, this);
    }
    ~HoldPause() { AppRequestSetHoldHookForTesting(nullptr, nullptr); }
    HoldPause(const HoldPause&) = delete;
    HoldPause& operator=(const HoldPause&) = delete;
    // Pauses the next request of the calling thread.
    void PauseThisThread() { thread_ = std::this_thread::get_id(); }
    // The paused request holds the objects (waits up to five seconds).
    bool WaitUntilHeld()
    {
        return join_test::WaitUntil([&] { return held_.load(); });
    }
    // What the paused request saw: another thread closing the gate, and that
    // thread done with its change while the request still held the objects.
    bool closerSeen() const { return closerSeen_; }
    std::atomic<bool> changeDone{false};
    bool changedUnderTheRequest() const { return changedUnderTheRequest_; }

  private:
    static void Hook(AppLogic* logic, void* data)
    {
        auto* self = static_cast<HoldPause*>(data);
        if (logic != self->logic_ || std::this_thread::get_id() != self->thread_.load())
            return;
        self->thread_ = std::thread::id();
        self->held_ = true;
        self->closerSeen_ = join_test::WaitUntil(
            [&]
            {
                std::lock_guard<std::mutex> lock(logic->mediaGate.lock);
                return logic->mediaGate.closers > 0;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        self->changedUnderTheRequest_ = self->changeDone.load();
    }

    AppLogic* logic_;
    std::atomic<std::thread::id> thread_{};
    std::atomic<bool> held_{false};
    bool closerSeen_ = false;
    bool changedUnderTheRequest_ = false;
};

template <size_t N> std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Filled with a pattern no answer writes, to tell written records apart.
template <typename T> T Marked()
{
    T record;
    std::memset(&record, 0xA5, sizeof record);
    return record;
}

template <typename T> bool StillMarked(const T& record)
{
    const T marked = Marked<T>();
    return std::memcmp(&record, &marked, sizeof record) == 0;
}

// Outside a call the statistics requests refuse and write nothing; in the
// conference they answer from the session, the capturer and the (empty)
// participant list; after the leave they refuse again.
TEST_F(ConferenceRequests, StatisticsAnswerOnlyInACall)
{
    if (!inside_)
        return;
    auto bandwidth = Marked<ZeltoClientPrivateRequestGetBandwidthInfo_>();
    auto shaper = Marked<ZeltoClientPrivateRequestGetRateShaperInfo_>();
    auto encode = Marked<ZeltoClientRequestEncodeResolution_>();
    auto rates = Marked<ZeltoClientPrivateRequestGetVideoFrameRateInfo_>();
    auto info = Marked<ZeltoClientRequestParticipantInfo_>();
    auto firs = Marked<uint32_t>();
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO, &bandwidth));
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, &shaper));
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, &encode));
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO, &rates));
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_INFO, &info));
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_FIRS, &firs, sizeof firs);
    EXPECT_TRUE(StillMarked(bandwidth) && StillMarked(shaper) && StillMarked(encode) &&
                StillMarked(rates) && StillMarked(info) && StillMarked(firs));

    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO, &bandwidth));
    EXPECT_FALSE(StillMarked(bandwidth));
    // One available figure for every kind, in both directions.
    EXPECT_EQ(bandwidth.availSendVideo, bandwidth.availSendMax);
    EXPECT_EQ(bandwidth.availRecvVideo, bandwidth.availRecvApplication);
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, &shaper));
    EXPECT_FALSE(StillMarked(shaper));
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, &encode));
    EXPECT_EQ(0, encode.x);
    EXPECT_EQ(0, encode.y);
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO, &rates));
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_INFO, &info));
    EXPECT_EQ(0u, info.numParticipants);
    EXPECT_EQ(2, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_INFO, &info, sizeof info - 1));
    ZeltoClientRequestMediaInfo_ media;
    const int32_t mediaResult = Send(ZELTO_CLIENT_REQUEST_GET_MEDIA_INFO, &media);
    EXPECT_EQ(0, mediaResult & ~(8 | 16)) << mediaResult;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_FIRS, &firs, sizeof firs);
    EXPECT_FALSE(StillMarked(firs));

    auto list = std::make_unique<ZeltoClientRequestParticipantStatisticsList_>();
    list->startIndex = 0;
    list->numParticipants = 99;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST, list.get()));
    EXPECT_EQ(0u, list->numParticipants);
    ZeltoClientParticipantStatistics_ one{};
    one.index = 0;
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT, &one));
    EXPECT_EQ(0, one.result);
    auto details = Marked<ZeltoClientRequestParticipantDetailsAt_>();
    details.index = 3;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_DETAILS_AT, &details));
    EXPECT_TRUE(StillMarked(details.details));
    struct Text
    {
        char text[40];
    };
    auto uri = Marked<Text>();
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_URI_AT, uri.text, sizeof uri.text, 0);
    EXPECT_TRUE(StillMarked(uri));

    Leave();
    bandwidth = Marked<ZeltoClientPrivateRequestGetBandwidthInfo_>();
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO, &bandwidth));
    EXPECT_TRUE(StillMarked(bandwidth));
}

// The private sub-requests that answer only in a call: the encoder's layer
// counts, the echo coupling (-99 without a microphone that cancels echo),
// the echo and gain record and the window shares with the type beside
// the record.
TEST_F(ConferenceRequests, PrivateSubRequestsInACall)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    auto layers = Marked<ZeltoClientPrivateRequestEncoderLayers_>();
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS, &layers, sizeof layers);
    EXPECT_LE(layers.temporalLayers, 3u);
    EXPECT_LE(layers.spatialLayers, 3u);
    int32_t coupling = 7;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS, &coupling, sizeof coupling);
    const bool microphone = HaveMicrophone(logic_.get());
    if (!microphone)
    {
        EXPECT_EQ(-99, coupling);
    }
    auto aec = Marked<ZeltoClientPrivateRequestAecAgcInformation_>();
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION, &aec, sizeof aec);
    EXPECT_EQ(1, aec.joined);
    EXPECT_EQ(microphone ? 1 : 0, aec.microphoneUsable);
    EXPECT_EQ(AppConfigurationGetAecAgcMethod(&config_), aec.aecAgcMethod);
    if (!microphone)
    {
        EXPECT_EQ(0, aec.hasVoiceProcessing | aec.voiceProcessingOn | aec.echoSuppressorOn |
                         aec.oldAgcOn);
    }

    auto shares = std::make_unique<ZeltoClientRequestWindowShares_>();
    shares->newApp = 2;
    shares->requestType = 1; // the type beside the record counts, not this one
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES, shares.get(), sizeof *shares,
                2);
    EXPECT_EQ(0, shares->numApp);
    EXPECT_EQ(2, shares->newApp); // a toggle over no shares changes nothing

    Leave();
    layers = Marked<ZeltoClientPrivateRequestEncoderLayers_>();
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS, &layers, sizeof layers);
    EXPECT_TRUE(StillMarked(layers));
}

// Thirty participants in the roster: the participant list and the
// participant private count report them, the list holds the first 24.
TEST_F(ConferenceRequests, ThirtyParticipantsReportTwentyFour)
{
    if (!inside_)
        return;
    for (int i = 0; i < 30; ++i)
    {
        const std::string n = std::to_string(i);
        RouterPeerListPerson(router_, ("ravu:p" + n + "@127.0.0.1").c_str(), ("P " + n).c_str());
    }
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    uint64_t count = 0;
    ASSERT_TRUE(join_test::WaitUntil(
        [&]
        {
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_PARTICIPANTS, &count, sizeof count);
            return count >= 30;
        },
        10000))
        << count;
    auto list = Marked<ZeltoClientRequestParticipants_>();
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS, &list));
    EXPECT_EQ(24u, list.numParticipants);
}

// The receive limit goes through the statistics' rule: limited bandwidth
// caps the automatic limit at 280 kbit/s, the allowed maximum reads back
// as automatic; the send limit switches automatic mode.
TEST_F(ConferenceRequests, BandwidthLimitsThroughTheStatisticsRules)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    struct Case
    {
        uint32_t preference;
        int32_t kbps;
        int32_t readBack;
    } cases[] = {
        {3, -1, 280}, {3, 500, 280}, {3, 100, 100}, {0, -1, -1}, {0, 100000, -1}, {0, 640, 640},
    };
    for (const Case& c : cases)
    {
        AppConfigurationSetVideoPreferences(&config_, c.preference);
        ZeltoClientRequestInt32_ value{c.kbps};
        EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_RECV_MAX_KBPS, &value));
        ZeltoClientRequestInt32_ read{0};
        EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_RECV_MAX_KBPS, &read));
        EXPECT_EQ(c.readBack, read.value) << c.preference << " " << c.kbps;
    }
    ZeltoClientRequestInt32_ send{768};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_SEND_MAX_KBPS, &send));
    ZeltoClientRequestInt32_ read{0};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS, &read));
    EXPECT_EQ(768, read.value);
    send.value = -1;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_SEND_MAX_KBPS, &send));
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS, &read));
    EXPECT_EQ(-1, read.value);
}

// In a call the speaker volume is quantised, stored and applied through
// the device function: 32768 stores 32767 and plays at 100 %.
TEST_F(ConferenceRequests, SpeakerVolumeInACallIsAppliedToTheDevice)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    ZeltoClientRequestUint32_ value{32768};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, &value));
    EXPECT_EQ(32767u, value.value);
    EXPECT_EQ(32767u, AppConfigurationGetSpeakerVolume(&config_));
    EXPECT_EQ(100u, QelAppRendererGetAudioPlaybackVolume(&logic_->media->renderer));
}

// With statistics logging on, a measurement in the call writes the three
// headers and the video, bandwidth and rate-shaper lines.
TEST_F(ConferenceRequests, StatisticsLogHasBandwidthAndRateShaperLines)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    LogCapture log;
    EXPECT_EQ(0, Send<void>(ZELTO_CLIENT_REQUEST_STATISTICS_ENABLE, nullptr, 0));
    StatisticsMeasure(logic_.get(), 12, 0);
    for (const char* text : {"Video CPU% Widt Heig", "Bandwidth ViTxAv", "Rateshaper VDeN",
                             "Video   12 ", "Bandwidth ", "Rateshape "})
        EXPECT_TRUE(log.Contains(text)) << text;
}

// The renderer hands every received audio frame to the logic.
TEST_F(ConferenceRequests, RendererHandsAudioFramesToTheLogic)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    ASSERT_NE(nullptr, logic_->media);
    EXPECT_NE(nullptr, logic_->media->renderer.audioFrameCallback);
}

// The devices-with-state request serves cameras only: for microphones it
// answers 0x400000 and leaves the record as it was; for cameras the list
// and a selection within it.
TEST_F(ConferenceRequests, DevicesWithStateServeCamerasOnly)
{
    if (!inside_)
        return;
    auto record = Marked<ZeltoClientPrivateRequestGetDevices_>();
    record.deviceType = 2;
    const auto before = record;
    EXPECT_EQ(0x400000u, OnGuiGetDevicesWithState(logic_.get(), &record));
    EXPECT_EQ(0, std::memcmp(&before, &record, sizeof record));
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &record, sizeof record);
    EXPECT_EQ(0, std::memcmp(&before, &record, sizeof record));

    record.deviceType = 3;
    EXPECT_EQ(0u, OnGuiGetDevicesWithState(logic_.get(), &record));
    EXPECT_LE(record.numDevices, uint32_t(ZELTO_CLIENT_DEVICES_MAX));
    EXPECT_LT(record.currentIndex, int32_t(record.numDevices));
    for (uint32_t i = 0; i < record.numDevices; ++i)
        EXPECT_LT(std::strlen(record.devices[i].name), sizeof record.devices[i].name);
}

// With a media object but outside a call the energies are 0 and the layout
// record takes its five values; in the call the communication status and
// the proxy rows follow the conference's own (direct) path, the active
// users are the playback streams that hold sound and a new label is drawn.
TEST_F(ConferenceRequests, MediaObjectAnswersOutsideAndInsideTheCall)
{
    if (!inside_)
        return;
    bool made = false;
    AsEventThread([&] { made = CreateQelAppObj(logic_.get()); });
    ASSERT_TRUE(made);
    ZeltoClientPrivateRequestAudioEnergy_ energy{7, 7};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_AUDIO_ENERGY_INFO, &energy));
    EXPECT_EQ(0, energy.rendererEnergy);
    EXPECT_EQ(0, energy.capturerEnergy);

    AppConfigurationEnablePreferredLayout(&config_);
    auto layout = Marked<ZeltoClientPrivateRequestLayout_>();
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, &layout, sizeof layout);
    EXPECT_EQ(GetNumberOfTiles(logic_.get()) == 9 ? 32u : GetNumberOfTiles(logic_.get()),
              layout.layoutNum);
    EXPECT_EQ(0u, layout.participantsLimitManual);
    EXPECT_EQ(0u, layout.participantsLimitRender);
    EXPECT_EQ(0u, layout.participantsLimitSafe);
    EXPECT_EQ(1u, layout.layoutWide);
    // One byte short leaves the record as it was.
    layout = Marked<ZeltoClientPrivateRequestLayout_>();
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, &layout, sizeof layout - 1);
    EXPECT_TRUE(StillMarked(layout));

    auto status = Marked<ZeltoClientRequestCommunicationStatus_>();
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_COMMUNICATION_STATUS, &status));
    EXPECT_EQ(0, status.mediaConnected);

    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    status = Marked<ZeltoClientRequestCommunicationStatus_>();
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_COMMUNICATION_STATUS, &status));
    EXPECT_EQ(1, status.mediaConnected);
    EXPECT_EQ(0, status.mediaViaZeltoProxy);
    EXPECT_EQ(0, status.mediaViaWebProxy);
    for (uint32_t code : {ZELTO_CLIENT_PRIVATE_REQUEST_GET_USING_PROXY,
                          ZELTO_CLIENT_PRIVATE_REQUEST_GET_WEB_PROXY_STATE})
    {
        uint32_t via = 7;
        SendPrivate(code, &via, sizeof via);
        EXPECT_EQ(0u, via) << code;
    }

    auto users = Marked<ZeltoClientRequestAudioActiveUsers_>();
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_AUDIO_ACTIVE_USERS, &users));
    if (QelAppRendererGetSpeakers_(&logic_->media->renderer))
        for (const ZeltoClientAudioActiveUser_& user : users.users)
        {
            EXPECT_GE(user.level, 0);
            EXPECT_LT(std::strlen(user.name), sizeof user.name);
        }

    LogCapture log;
    AppConfigurationEnableShowConfParticipantName(&config_);
    ZeltoClientRequestSetLabel_ label{};
    std::strcpy(label.labelText, "Room 4");
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_LABEL, &label));
    EXPECT_STREQ("Room 4", logic_->overlayLabel);
    EXPECT_TRUE(log.Contains("Participant Display name is tuned on"));
}

// In a call, two request threads read what the event thread changes: the
// tile limits and lecture-mode state (layout events), the CPU alarms
// (impact reports), the mutes, the send and receive limits and the
// connection figures. Every field a request reads is atomic or copied
// under its lock (the ThreadSanitizer build checks this test).
TEST_F(ConferenceRequests, RequestsInACallBesideTheEventThread)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    std::atomic<bool> done{false};
    auto requester = [&]
    {
        while (!done.load())
        {
            ZeltoClientRequestParticipantsLimit_ limit{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT, &limit));
            ZeltoClientRequestAlarms_ alarms{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_ALARMS, &alarms));
            ZeltoClientRequestInt32_ value{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_LANGUAGE, &value));
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS, &value));
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_RECV_MAX_KBPS, &value));
            ZeltoClientRequestBool_ muted{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, &muted));
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_MUTED_VIDEO, &muted));
            ZeltoClientRequestCommunicationStatus_ status{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_COMMUNICATION_STATUS, &status));
            ZeltoClientPrivateRequestLectureModeStatus_ lecture{};
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LECTURE_MODE_STATUS, &lecture,
                        sizeof lecture);
        }
    };
    std::thread a(requester);
    std::thread b(requester);
    for (int i = 0; i < 60; ++i)
    {
        // One tile without a conference view, then a grid of up to four.
        ZeltoClientPrivateInEventLayout_ layout{0, i & 1 ? 1 : 6, i & 1 ? 0 : 1, 4, 0};
        AppLogicOnGuiEvent(ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT, &layout, sizeof layout,
                           logic_.get());
        const int32_t impact[15] = {2, 0, 0, 0, 1, 0, 5, 0, 0, 3, 4, 0, 8, 9, i & 1 ? 9 : 0};
        OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CPU_USAGE_IMPACT, impact, sizeof impact,
                logic_.get());
        ZeltoClientInEventMute_ mute{static_cast<ZeltoClientBool8>(i & 1)};
        AppLogicOnGuiEvent(ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_IN + i % 3, &mute, sizeof mute,
                           logic_.get());
        AppLogicWaitIdleForTesting(logic_.get(), 5000);
    }
    done = true;
    a.join();
    b.join();
    // The last layout asked for one tile, the last report cleared the alarms.
    EXPECT_EQ(1u, logic_->tileLimits[2].load());
    ZeltoClientRequestAlarms_ alarms{};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_ALARMS, &alarms));
    EXPECT_EQ(0, alarms.raised[7]);
    EXPECT_EQ(0, alarms.raised[4]);
    Leave();
}

// Two window shares in the conference, offered by two persons of the
// router's roster: the toggle shows the first, then the second (hiding the
// first), then goes past the last, which leaves no share shown and newApp
// 0; one more starts over at the first. The modes are the renderer's own.
TEST_F(ConferenceRequests, WindowShareToggleGoesPastTheLastShare)
{
    if (!inside_)
        return;
    RouterPeerListSharingPerson(router_, "ravu:s1@127.0.0.1", "Sharer 1");
    RouterPeerListSharingPerson(router_, "ravu:s2@127.0.0.1", "Sharer 2");
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    QelAppRenderer* renderer = &logic_->media->renderer;
    // The renderer's shares by the URI of their participant, with their modes.
    auto modes = [&]
    {
        std::map<std::string, uint32_t> byUri;
        QelVector_QelRemoteSource shares;
        QelVector_QelRemoteSourceConstructDefault(&shares, QelMallocAllocatorGet());
        QelAppRendererGetWindowShareList(renderer, &shares);
        for (QelRemoteSource* s = shares.begin; s != shares.end; ++s)
        {
            QelRemoteParticipant p = QelRemoteSourceGetParticipant(s);
            char uri[257] = "";
            if (p.impl && QelRemoteParticipantGetUri(&p))
                QelUriAsStr(QelRemoteParticipantGetUri(&p), uri, sizeof uri);
            byUri[uri] = QelAppRendererGetVideoMode(renderer, s);
        }
        QelVector_QelRemoteSourceDestruct(&shares);
        return byUri;
    };
    // Both listed, and both taken in by the renderer (it reports each share
    // once it keeps a mode for it).
    ASSERT_TRUE(join_test::WaitUntil(
        [&] {
            return modes().size() == 2 &&
                   events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SHARE_ADDED).size() == 2;
        },
        20000))
        << RouterPeerEvents(router_);

    auto record = std::make_unique<ZeltoClientRequestWindowShares_>();
    std::memset(record.get(), 0, sizeof *record);
    record->requestType = 2;
    auto toggle = [&]
    {
        EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_WINDOW_SHARES, record.get()));
        EXPECT_EQ(2, record->numApp);
    };
    // Only the share at newApp is shown (none for newApp 0).
    auto shown = [&]
    {
        std::map<std::string, uint32_t> expected;
        for (int32_t i = 1; i <= record->numApp; ++i)
            expected[FieldText(record->remoteAppUri[i])] = i == record->newApp ? 1u : 0u;
        return expected;
    };
    toggle();
    ASSERT_EQ(1, record->newApp);
    const std::string first = FieldText(record->remoteAppUri[1]);
    const std::string second = FieldText(record->remoteAppUri[2]);
    EXPECT_NE(first, second);
    EXPECT_EQ(1u, modes().count(first));
    EXPECT_EQ(1u, modes().count(second));
    EXPECT_EQ(shown(), modes());
    EXPECT_TRUE(QelAppRendererHaveContentsShare(renderer));

    toggle();
    EXPECT_EQ(2, record->newApp);
    EXPECT_EQ(shown(), modes());
    EXPECT_EQ((std::map<std::string, uint32_t>{{first, 0u}, {second, 1u}}), modes());

    // Past the last share: none shown.
    toggle();
    EXPECT_EQ(0, record->newApp);
    EXPECT_EQ((std::map<std::string, uint32_t>{{first, 0u}, {second, 0u}}), modes());
    EXPECT_FALSE(QelAppRendererHaveContentsShare(renderer));

    toggle();
    EXPECT_EQ(1, record->newApp);
    EXPECT_EQ((std::map<std::string, uint32_t>{{first, 1u}, {second, 0u}}), modes());

    // Each change of the shown shares works the receive limit out again over
    // the new set of windows (here the user's 800 kbit/s); a listing does not.
    ZeltoClientRequestInt32_ limit{800};
    ASSERT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_RECV_MAX_KBPS, &limit));
    renderer->userBandwidth = 1;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_WINDOW_SHARES, record.get()));
    EXPECT_EQ(1u, renderer->userBandwidth);
    toggle();
    EXPECT_EQ(800000u, renderer->userBandwidth);
    Leave();
}

// A request that holds the media object keeps it alive while another thread
// destroys it: the event thread's destruction, and a request (setting the
// GUI window) that destroys it itself, wait until the paused request is
// done with the renderer; a request that arrives meanwhile sees no media
// object at once instead of waiting.
TEST_F(ConferenceRequests, MediaObjectOutlivesTheRequestsUsingIt)
{
    if (!inside_)
        return;
    struct Case
    {
        const char* name;
        std::function<void(AppLogic*)> destroy;
    } cases[] = {
        {"the event thread", [](AppLogic* logic) { DestroyQelAppObj(logic); }},
        {"a request",
         [](AppLogic* logic)
         {
             void* window = reinterpret_cast<void*>(uintptr_t{0x5e7});
             EXPECT_EQ(0, AppLogicOnGuiRequest(ZELTO_CLIENT_REQUEST_SET_GUI_WINDOW, &window,
                                               sizeof window, logic));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool made = false;
        AsEventThread([&] { made = CreateQelAppObj(logic_.get()); });
        ASSERT_TRUE(made);
        HoldPause pause(logic_.get());
        ZeltoClientRequestUint32_ volume{0xA5A5A5A5};
        int32_t answer = -1;
        std::thread request(
            [&]
            {
                pause.PauseThisThread();
                answer = Send(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &volume);
            });
        ASSERT_TRUE(pause.WaitUntilHeld());
        std::thread destroyer(
            [&]
            {
                c.destroy(logic_.get());
                pause.changeDone = true;
            });
        // Another request meanwhile answers at once, without the object.
        ASSERT_TRUE(join_test::WaitUntil(
            [&]
            {
                std::lock_guard<std::mutex> lock(logic_->mediaGate.lock);
                return logic_->mediaGate.closers > 0;
            }));
        ZeltoClientRequestUint32_ other{7};
        EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &other));
        request.join();
        destroyer.join();
        EXPECT_TRUE(pause.closerSeen());
        EXPECT_FALSE(pause.changedUnderTheRequest());
        EXPECT_EQ(0, answer);
        EXPECT_NE(0xA5A5A5A5u, volume.value);
        EXPECT_EQ(nullptr, logic_->media);
        EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &other));
        logic_->parentView = nullptr;
    }
}

// Two request threads use the renderer and the capturer while the event
// thread builds and destroys the media object again and again: each request
// answers with the object or without it, never with a freed one (the
// ThreadSanitizer build checks this test).
TEST_F(ConferenceRequests, RequestsBesideTheMediaObjectBuiltAndDestroyed)
{
    if (!inside_)
        return;
    std::atomic<bool> done{false};
    std::atomic<int> withObject{0};
    auto requester = [&]
    {
        while (!done.load())
        {
            ZeltoClientRequestUint32_ volume{};
            const int32_t answer = Send(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &volume);
            EXPECT_TRUE(answer == 0 || answer == 1) << answer;
            withObject += answer == 0 ? 1 : 0;
            ZeltoClientRequestSnapResize_ snap{};
            snap.width = snap.windowWidth = snap.maxWidth = 640;
            snap.height = snap.windowHeight = snap.maxHeight = 360;
            const int32_t snapped = Send(ZELTO_CLIENT_REQUEST_SNAP_RESIZE, &snap);
            EXPECT_TRUE(snapped == 0 || snapped == 1) << snapped;
            ZeltoClientPrivateRequestAudioEnergy_ energy{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_AUDIO_ENERGY_INFO, &energy));
            uint32_t docked = 0;
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_DOCKED_WINDOWS, &docked,
                        sizeof docked);
        }
    };
    std::thread a(requester);
    std::thread b(requester);
    for (int i = 0; i < 8; ++i)
    {
        bool made = false;
        AsEventThread([&] { made = CreateQelAppObj(logic_.get()); });
        EXPECT_TRUE(made);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        AsEventThread([&] { DestroyQelAppObj(logic_.get()); });
    }
    done = true;
    a.join();
    b.join();
    EXPECT_GT(withObject.load(), 0);
}

// In a call, a request that holds the participant keeps it alive while the
// leave's cleanup destroys it on the event thread. The request reads the
// participant's list whatever the call state; by then the leave has
// emptied it.
TEST_F(ConferenceRequests, ParticipantOutlivesTheRequestUsingIt)
{
    if (!inside_)
        return;
    RouterPeerListPerson(router_, "ravu:p1@127.0.0.1", "P 1");
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    // The roster names the listed person (and the router's own entry).
    ZeltoClientRequestUint32_ before{0};
    ASSERT_TRUE(join_test::WaitUntil(
        [&] {
            return Send(ZELTO_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, &before) == 0 &&
                   before.value > 0;
        },
        10000));
    HoldPause pause(logic_.get());
    auto names = std::make_unique<ZeltoClientRequestParticipantNames_>();
    names->startIndex = 0;
    names->numParticipants = 0xA5A5A5A5;
    int32_t answer = -1;
    std::thread request(
        [&]
        {
            pause.PauseThisThread();
            answer = Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST, names.get());
        });
    ASSERT_TRUE(pause.WaitUntilHeld());
    std::thread leave(
        [&]
        {
            LeaveConference();
            EXPECT_TRUE(join_test::WaitUntil([&] { return State() == APP_STATE_IDLE; }));
            pause.changeDone = true;
        });
    request.join();
    leave.join();
    EXPECT_TRUE(pause.closerSeen());
    EXPECT_FALSE(pause.changedUnderTheRequest());
    EXPECT_EQ(0, answer);
    EXPECT_LE(names->numParticipants, before.value);
    ASSERT_NE(nullptr, logic_->media);
    EXPECT_EQ(nullptr, logic_->media->participant);
    AppLogicWaitIdleForTesting(logic_.get(), 5000);
}

// In a call with a microphone and automatic gain on, the page may only
// move the microphone volume to its two ends.
TEST_F(ConferenceRequests, MicrophoneVolumeUnderAutomaticGain)
{
    if (!inside_)
        return;
    // The selection lists a microphone; the conference's capturer is given
    // one that is never started (this machine has no sound devices).
    auto list = std::make_unique<ZeltoClientRequestDevices_>();
    list->deviceType = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN;
    list->currentIndex = 0;
    ZeltoClientRequestDeviceEntry_* e = &list->devices[list->numDevices++];
    std::snprintf(e->deviceName, sizeof e->deviceName, "Desk Mic");
    std::snprintf(e->deviceId, sizeof e->deviceId, "desk-mic");
    e->properties = DeviceSelectionTypeBitsOfKind(ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN);
    ASSERT_TRUE(Join()) << RouterPeerEvents(router_);
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(QelMallocAllocatorGet(), list.get(), true,
                                                       false, false, false, true, nullptr));
    ASSERT_EQ(0, DeviceSelectionManagerGetSelectedDeviceIndex(ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN));
    struct Microphone
    {
        explicit Microphone(QelAppCapturer* capturer) : capturer(capturer)
        {
            QelAllocator* a = QelMallocAllocatorGet();
            QelString name;
            QelStringConstructCStr(&name, "Desk Mic", a);
            built = QelAudioCapturerConstruct(&mic, &name, &name, &name, nullptr, false, false,
                                              a) != nullptr;
            QelStringDestruct(&name);
            if (built)
                QelAppCapturerSetMic(capturer, &mic, false);
        }
        ~Microphone()
        {
            if (!built)
                return;
            QelAppCapturerSetMic(capturer, nullptr, false);
            QelAudioCapturerDestruct(&mic);
        }
        QelAppCapturer* capturer;
        QelAudioCapturer mic;
        bool built = false;
    } microphone(&logic_->media->capturer);
    ASSERT_TRUE(microphone.built);
    ASSERT_TRUE(HaveMicrophone(logic_.get()));
    const bool echo = DeviceSelectionManagerEchoCancellationEnabled();
    ASSERT_TRUE(DeviceSelectionManagerSetAudioSetting(echo, true, false));
    ASSERT_TRUE(DeviceSelectionManagerAgcEnabled());
    for (uint32_t value : {0u, 65535u})
    {
        ZeltoClientRequestUint32_ volume{value};
        EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume)) << value;
        EXPECT_EQ(value, AppConfigurationGetMicrophoneMasterVolume(&config_));
    }
    ZeltoClientRequestUint32_ volume{30000};
    EXPECT_EQ(0x800000, Send(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume));
    EXPECT_EQ(65535u, AppConfigurationGetMicrophoneMasterVolume(&config_));
    DeviceSelectionManagerSetAudioSetting(echo, false, false);
}

} // namespace
