// The renderer, capturer, device and screen callbacks, the statistics and the
// lecture-mode views on a logic record: out-events as the page would see
// them, alarms through the recording join module, events as queued; the
// screen list over the scripted display layer and under Xvfb against xrandr.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppConfigurationTestSupport.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppJoin.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "Products/Client/ClientLib/AppPortalTesting.h"
#include "Products/Client/ClientLib/AppRequest.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/AppStatistics.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "Platform/Capture/QelCaptureTesting.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Screens/QelScreensTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/Tests/QelRemoteTestSupport.h"
#include "SDK/Qel/AppFramework/Tests/QelSvcEncoderTestSupport.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncCfg.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace
{

struct Event
{
    int32_t code;
    std::vector<uint8_t> bytes;
};

struct Recorder
{
    std::mutex lock;
    std::vector<Event> events;
    static void Callback(int32_t code, const void* data, uint32_t size, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        const auto* b = static_cast<const uint8_t*>(data);
        r->events.push_back({code, b ? std::vector<uint8_t>(b, b + size) : std::vector<uint8_t>()});
    }
    std::vector<Event> Of(int32_t code)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.code == code)
                out.push_back(e);
        return out;
    }
};

// The header of a 2810 record followed by pcmBytes bytes.
ZeltoClientOutEventAudioFrame_ AudioHead(const Event& event, size_t pcmBytes)
{
    ZeltoClientOutEventAudioFrame_ head{};
    EXPECT_EQ(sizeof(head) + pcmBytes, event.bytes.size());
    if (event.bytes.size() >= sizeof(head))
        std::memcpy(&head, event.bytes.data(), sizeof(head));
    return head;
}

struct Queued
{
    uint32_t source;
    uint32_t code;
    std::vector<uint8_t> bytes;
};
std::vector<Queued> g_queued;
void Observe(uint32_t source, uint32_t code, const void* payload, uint32_t size, void*)
{
    const auto* b = static_cast<const uint8_t*>(payload);
    g_queued.push_back(
        {source, code, b ? std::vector<uint8_t>(b, b + size) : std::vector<uint8_t>()});
}

class MediaCallbacks : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelOsInitialize()); }
    static void TearDownTestSuite() { QelOsUninitialize(); }

  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        AppStatisticsResetForTesting();
        g_queued.clear();
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(&logic_, Recorder::Callback, &rec_,
                                                             QelMallocAllocatorGet()));
        ASSERT_TRUE(QelMutexConstruct(&logic_.screenListLock));
        for (std::atomic<uint32_t>& t : logic_.tileLimits)
            t = 9;
        logic_.currentTiles = 9;
        logic_.lectureModeStage = 3;
        logic_.lectureModePendingCommand = 3;
        logic_.lectureModeRestoreInfo[0] = 3;
        logic_.lectureModeRestoreInfo[1] = 9;
        logic_.lectureModeRestoreInfo[2] = 1;
        AppLogicSetEventObserverForTesting(Observe, nullptr);
    }
    void TearDown() override
    {
        AppLogicSetEventObserverForTesting(nullptr, nullptr);
        QelMutexDestruct(&logic_.screenListLock);
        AppLogicDestructRecordForTesting(&logic_);
        ZeltoClientForceRunningStatusForTesting(-1);
        AppLogicResetForTesting();
    }
    AppLogic logic_;
    Recorder rec_;
};

// ------------------------------------------------------------ callbacks, one table

TEST_F(MediaCallbacks, ShareEventsTable)
{
    strcpy(logic_.participantId, "me-1234");
    const std::string at256 = "sip:" + std::string(252, 'a');
    const std::string at257 = at256 + "b";
    const std::string own = "sip:me-1234@router";
    struct Case
    {
        const char* name;
        std::string uri;
        bool noAction;
        bool reported;
    } cases[] = {
        {"257 characters", at257, false, false},     {"256 characters", at256, false, true},
        {"own share, events off", own, true, false}, {"other share, events off", at256, true, true},
        {"own share, events on", own, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        rec_.events.clear();
        EXPECT_EQ(c.reported, AppLogicReportShare(&logic_, c.uri.c_str(), true, c.noAction));
        auto priv = rec_.Of(200200);
        auto pub = rec_.Of(ZELTO_CLIENT_OUT_EVENT_SHARE_ADDED);
        ASSERT_EQ(c.reported ? 1u : 0u, priv.size());
        ASSERT_EQ(c.reported ? 1u : 0u, pub.size());
        if (!c.reported)
            continue;
        EXPECT_EQ(c.uri.size() + 1, priv[0].bytes.size());
        EXPECT_EQ(0, priv[0].bytes.back());
        ASSERT_EQ(sizeof(ZeltoClientOutEventShare_), pub[0].bytes.size());
        EXPECT_EQ(c.uri, std::string(reinterpret_cast<const char*>(pub[0].bytes.data())));
    }
}

// The renderer's four share callbacks on remote sources (the URI lengths
// are the table above: the URI parser takes no longer ones): what they
// report and what they tell the renderer.
TEST_F(MediaCallbacks, ShareCallbacksOnRemoteSources)
{
    strcpy(logic_.participantId, "me-1234");
    qeltest::Remote other("wasp", QEL_SOURCETYPE_APPLICATION);
    qeltest::Remote own("me-1234", QEL_SOURCETYPE_APPLICATION);
    struct Case
    {
        const char* name;
        QelRemoteSource* source;
        bool noAction;
        uint32_t answer;
        bool reported;
    } cases[] = {
        {"other share, events on", &other.source, false, 0, true},
        {"own share, events on", &own.source, false, 0, true},
        {"own share, events off", &own.source, true, 1, false},
        {"other share, events off", &other.source, true, 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        rec_.events.clear();
        EXPECT_EQ(c.answer,
                  (c.noAction ? ShareAddEventNoAction : ShareAddEvent)(nullptr, c.source, &logic_));
        (c.noAction ? ShareRemEventNoAction : ShareRemEvent)(nullptr, c.source, &logic_);
        for (int32_t code : {200200, 200201, int32_t(ZELTO_CLIENT_OUT_EVENT_SHARE_ADDED),
                             int32_t(ZELTO_CLIENT_OUT_EVENT_SHARE_REMOVED)})
            EXPECT_EQ(c.reported ? 1u : 0u, rec_.Of(code).size()) << code;
    }
}

TEST_F(MediaCallbacks, ParticipantLimitRaisesAndClearsTheCpuAlarm)
{
    AppLogicHandleParticipantLimit(&logic_, 3, 1, 5);
    EXPECT_TRUE(logic_.cpuAlarmRaised[6]);
    EXPECT_EQ(1, logic_.cpuAlarmLevel[6]);
    auto info = rec_.Of(ZELTO_CLIENT_PRIVATE_OUT_EVENT_RENDERER_INFO);
    ASSERT_EQ(1u, info.size());
    uint32_t capped = 0;
    std::memcpy(&capped, info[0].bytes.data(), 4);
    EXPECT_EQ(3u, capped);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_RENDERER_LIMITS).size());
    // Raised once only.
    AppLogicHandleParticipantLimit(&logic_, 3, 1, 5);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_ALARM_RAISED).size());
    AppLogicHandleParticipantLimit(&logic_, 9, 1, 5);
    EXPECT_FALSE(logic_.cpuAlarmRaised[6]);
    // The user's own limit is no alarm; bandwidth stores its limit.
    AppLogicHandleParticipantLimit(&logic_, 1, 0, 5);
    EXPECT_FALSE(logic_.cpuAlarmRaised[6]);
    AppLogicHandleParticipantLimit(&logic_, 2, 2, 5);
    EXPECT_TRUE(logic_.cpuAlarmRaised[5]);
    EXPECT_EQ(2u, logic_.tileLimits[0]);
}

TEST_F(MediaCallbacks, TileLimitCapsByTheSixteenTileFeature)
{
    LogicSetParticipantsLimit(&logic_, 20);
    EXPECT_EQ(9u, logic_.tileLimits[2]);
    EXPECT_EQ(9u, GetNumberOfTiles(&logic_));
    AppLogicSetPortalFeatureForTesting(&logic_, 13, true);
    LogicSetParticipantsLimit(&logic_, 20);
    EXPECT_EQ(16u, logic_.tileLimits[2]);
    const int32_t record = 4;
    OnGuiSetParticipantsLimit(&logic_, &record);
    EXPECT_EQ(4u, GetNumberOfTiles(&logic_));
}

TEST_F(MediaCallbacks, SnapResizeReportsOnlyWithoutSharedMemory)
{
    logic_.videoRect = {10, 20, 110, 120};
    AppLogicSnapResizeTo(&logic_, 640, 360);
    auto snap = rec_.Of(ZELTO_CLIENT_OUT_EVENT_SNAP_RESIZE);
    ASSERT_EQ(1u, snap.size());
    EXPECT_EQ(650, logic_.videoRect.right);
    EXPECT_EQ(380, logic_.videoRect.bottom);
    logic_.sharedVideoMemoryOn = true;
    logic_.state = APP_STATE_JOINED;
    AppLogicSnapResizeTo(&logic_, 320, 180);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_SNAP_RESIZE).size());
    EXPECT_EQ(650, logic_.videoRect.right);
}

TEST_F(MediaCallbacks, AudioFrameCarriesThePcmBytes)
{
    std::vector<uint8_t> pcm(1280);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(AppLogicReportAudioFrame(&logic_, "sip:x@y", 7, 2, 55, 16, 48000, 2, 320,
                                         pcm.data(), 1280));
    auto frames = rec_.Of(ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME);
    ASSERT_EQ(1u, frames.size());
    const ZeltoClientOutEventAudioFrame_ head = AudioHead(frames[0], 1280);
    EXPECT_STREQ("sip:x@y", head.participantURI);
    EXPECT_EQ(320u, head.samples);
    EXPECT_EQ(2u, head.channels);
    EXPECT_EQ(0, std::memcmp(pcm.data(), frames[0].bytes.data() + sizeof(head), 1280));
    // A buffer that does not match channels x samples x bits / 8 is refused.
    EXPECT_FALSE(AppLogicReportAudioFrame(&logic_, "sip:x@y", 7, 2, 55, 16, 48000, 2, 320,
                                          pcm.data(), 1279));
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME).size());
}

// Counts what is allocated through it, handing the work to malloc.
struct CountingAllocator
{
    QelAllocator base{Allocate, Deallocate, SIZE_MAX, nullptr};
    std::atomic<uint32_t> allocations{0};
    static void* Allocate(QelAllocator* a, size_t size)
    {
        ++reinterpret_cast<CountingAllocator*>(a)->allocations;
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator*, void* block, size_t) { std::free(block); }
};

// A stereo PCM frame of a remote audio source through the renderer's frame
// callback: the frame counts 640 samples over both channels, the page's
// record 320 per channel and the 1280 bytes after it. The logic allocates
// the record only. A frame of a video source is refused.
TEST_F(MediaCallbacks, AcquiredStereoFrameThroughTheRendererCallback)
{
    qeltest::Remote bee("bee", QEL_SOURCETYPE_AUDIO);
    std::vector<int16_t> samples(640);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 97 - 30000);
    QelPcmFrame pcm;
    ASSERT_NE(nullptr, QelPcmFrameConstruct(&pcm, 16, 48000, 2, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelPcmFrameSetSamples(&pcm, 640, samples.data()));
    QelAudioFrame audio;
    ASSERT_NE(nullptr, QelAudioFrameConstruct(&audio, &pcm, 0, 0, QelMallocAllocatorGet()));
    QelAudioFrameSetEnergy(&audio, -20);

    CountingAllocator counting;
    logic_.allocator = &counting.base;
    for (int frame = 0; frame < 10; ++frame)
        ReceivedAcquiredAudioFrame(nullptr, &bee.source, QelAudioFrameGetBase(&audio), &logic_);
    logic_.allocator = QelMallocAllocatorGet();
    EXPECT_EQ(10u, counting.allocations.load());

    auto frames = rec_.Of(ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME);
    ASSERT_EQ(10u, frames.size());
    const ZeltoClientOutEventAudioFrame_ head = AudioHead(frames[0], 1280);
    EXPECT_STREQ("ravu:bee@example.com", head.participantURI);
    EXPECT_EQ(QelRemoteSourceGetId(&bee.source), head.sourceId);
    EXPECT_EQ(-20, head.energy);
    EXPECT_EQ(16u, head.bps);
    EXPECT_EQ(48000u, head.samplingRate);
    EXPECT_EQ(2u, head.channels);
    EXPECT_EQ(320u, head.samples);
    EXPECT_EQ(0, std::memcmp(samples.data(), frames[0].bytes.data() + sizeof(head), 1280));

    qeltest::Remote camera("cam", QEL_SOURCETYPE_VIDEO);
    ReceivedAcquiredAudioFrame(nullptr, &camera.source, QelAudioFrameGetBase(&audio), &logic_);
    EXPECT_EQ(10u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME).size());
    QelAudioFrameDestruct(&audio);
    QelPcmFrameDestruct(&pcm);
}

// The source's participant is only viewed: each report names it and leaves
// its references as they were (dropping one freed it under the roster).
TEST_F(MediaCallbacks, SourceReportsLeaveTheParticipantAlive)
{
    qeltest::Remote bee("bee", QEL_SOURCETYPE_AUDIO);
    for (int i = 0; i < 3; ++i)
    {
        ParticipantRemoteSourceAddEvent(nullptr, QEL_SOURCETYPE_AUDIO, &bee.source, &logic_);
        ParticipantRemoteSourceRemovedEvent(nullptr, QEL_SOURCETYPE_AUDIO, &bee.source, &logic_);
    }
    for (int32_t code :
         {ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_ADDED, ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_REMOVED})
    {
        const auto reports = rec_.Of(code);
        ASSERT_EQ(3u, reports.size());
        ZeltoClientOutEventRemoteSource_ record;
        std::memcpy(&record, reports.back().bytes.data(), sizeof(record));
        EXPECT_STREQ("bee", record.displayName);
        EXPECT_EQ(2u, record.sourceType);
    }
    EXPECT_STREQ("bee", QelRemoteParticipantGetName(&bee.participant));
}

// In lecture mode the presenter leaving is announced (an empty presenter in
// 2802, the view reset to stage 0 through the event thread); the endpoint
// itself or anyone else leaving is only counted.
TEST_F(MediaCallbacks, PresenterDroppedInLectureMode)
{
    qeltest::Remote bee("bee", QEL_SOURCETYPE_AUDIO);
    struct Case
    {
        const char* name;
        const char* joinId;
        const char* presenter;
        bool announced;
    } cases[] = {
        {"the presenter", "me-1234", "bee@example", true},
        {"this endpoint", "bee@example", "bee", false},
        {"someone else", "me-1234", "wasp", false},
    };
    logic_.state = APP_STATE_JOINED;
    logic_.lectureMode = true;
    ZeltoClientForceRunningStatusForTesting(3);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        rec_.events.clear();
        g_queued.clear();
        std::strcpy(logic_.participantId, c.joinId);
        std::strcpy(logic_.lectureModePresenterId, c.presenter);
        ParticipantRemoved(nullptr, &bee.participant, &logic_);
        EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_COUNT).size());
        EXPECT_EQ(1u, rec_.Of(200600).size());
        const auto presenter = rec_.Of(ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED);
        ASSERT_EQ(c.announced ? 1u : 0u, presenter.size());
        ASSERT_EQ(c.announced ? 1u : 0u, g_queued.size());
        if (!c.announced)
            continue;
        EXPECT_EQ(0, presenter[0].bytes[0]);
        EXPECT_EQ(uint32_t(APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW), g_queued[0].code);
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), g_queued[0].bytes);
        EXPECT_STREQ("", logic_.lectureModePresenterId);
    }
}

TEST_F(MediaCallbacks, ShareFrameShorterThanItsSizeIsRefused)
{
    const uint32_t i420 = QEL_MEDIAFORMAT_FOURCC('I', '4', '2', '0');
    EXPECT_EQ(64u * 48 * 3 / 2, AppLogicShareFrameBytes(i420, 64, 48));
    EXPECT_EQ(0u, AppLogicShareFrameBytes(i420, 63, 48));
    EXPECT_EQ(0u, AppLogicShareFrameBytes(i420, 0, 48));
    EXPECT_EQ(0u, AppLogicShareFrameBytes(QEL_MEDIAFORMAT_FOURCC('Z', 'Z', 'Z', 'Z'), 64, 48));
    // Exactly sized heap buffers: a read past the end would show under ASan.
    const uint32_t head[4] = {64, 48, i420, 0};
    const uint32_t full = 16 + 64 * 48 * 3 / 2;
    std::vector<uint8_t> shortFrame(full - 1);
    std::memcpy(shortFrame.data(), head, sizeof(head));
    EXPECT_FALSE(OnGuiSendShareFrame(&logic_, shortFrame.data(), full - 1));
    const uint32_t odd[4] = {63, 48, i420, 0};
    std::vector<uint8_t> oddFrame(full);
    std::memcpy(oddFrame.data(), odd, sizeof(odd));
    EXPECT_FALSE(OnGuiSendShareFrame(&logic_, oddFrame.data(), full));
    EXPECT_FALSE(OnGuiSendShareFrame(&logic_, head, 8));
}

TEST_F(MediaCallbacks, CpuUsageImpactAnswersAtOnce)
{
    QelAppCpuUsageImpactInfo info{};
    info.action = QEL_APP_CPU_ACTION_HALVE_ENCODE_FPS;
    ZeltoClientForceRunningStatusForTesting(1);
    EXPECT_EQ(9, OnCpuUsageChangeEvent(nullptr, &info, &logic_));
    ZeltoClientForceRunningStatusForTesting(3);
    EXPECT_EQ(1, OnCpuUsageChangeEvent(nullptr, &info, &logic_));
    ASSERT_EQ(1u, g_queued.size());
    EXPECT_EQ(25u, g_queued[0].code);
    info.action = QEL_APP_CPU_ACTION_DECODE_STEP_INITIAL;
    EXPECT_EQ(9, OnCpuUsageChangeEvent(nullptr, &info, &logic_));
    EXPECT_EQ(1u, g_queued.size());
}

// The camera's encoder takes the thread count for this machine and decode
// loop mode 1, keeps its spatial layers and is announced to the event
// thread (28); a share's encoder takes the decode loop only.
TEST_F(MediaCallbacks, EncoderTakesThreadsAndTheDecodeLoop)
{
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    QelEncoder* encoder = qeltest::MakeSvcVideoEncoder();
    ASSERT_NE(nullptr, encoder);
    QelH264SvcEncoderPlugIn* svc = QelEncoderCastToH264SvcEncoderPlugIn(encoder);
    char brand[49] = {};
    QelProcessorGetX86ProcessorBrandString(brand);
    const uint32_t cores = QelProcessorGetNumLogicalCores();
    const uint32_t threads = cores > 4 || (cores == 4 && std::strstr(brand, "i7")) ? 5 : 2;
    auto decodeLoop = [&]
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstructDefault(&cfg);
        QelH264SvcEncoderPlugInGetEncCfg(svc, &cfg);
        const uint32_t mode = QelH264EncCfgGetDecLoopMode(&cfg);
        QelH264EncCfgDestruct(&cfg);
        return mode;
    };
    // The encoder starts in single-loop mode here, so that the change shows.
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstructDefault(&cfg);
        QelH264EncSLyrCfg layerCfgs[QEL_H264_ENC_MAX_SLYRS];
        const QelH264EncSLyrCfg* list[QEL_H264_ENC_MAX_SLYRS + 1] = {};
        for (uint32_t i = 0; i < QEL_H264_ENC_MAX_SLYRS; ++i)
            QelH264EncSLyrCfgConstructDefault(&layerCfgs[i]);
        for (uint32_t i = 0; i < QelH264SvcEncoderPlugInGetNumSLyrs(svc); ++i)
            list[i] = &layerCfgs[i];
        ASSERT_TRUE(QelH264SvcEncoderPlugInGetEncCfg(svc, &cfg));
        ASSERT_TRUE(QelH264SvcEncoderPlugInGetSLyrCfg(svc, layerCfgs));
        QelH264EncCfgSetDecLoopMode(&cfg, 0);
        EXPECT_TRUE(QelH264SvcEncoderPlugInSetParams(svc, &cfg, list));
        for (QelH264EncSLyrCfg& layer : layerCfgs)
            QelH264EncSLyrCfgDestruct(&layer);
        QelH264EncCfgDestruct(&cfg);
    }
    ASSERT_EQ(0u, decodeLoop());
    const uint32_t layers = QelH264SvcEncoderPlugInGetNumSLyrs(svc);
    ZeltoClientForceRunningStatusForTesting(3);

    QelH264SvcEncoderPlugInSetMaxThreads(svc, 3);
    EncoderCallback(nullptr, encoder, false, &logic_);
    EXPECT_EQ(threads, QelH264SvcEncoderPlugInGetMaxThreads(svc));
    EXPECT_EQ(1u, decodeLoop());
    EXPECT_EQ(layers < 2 ? layers : 2, QelH264SvcEncoderPlugInGetNumSLyrs(svc));
    ASSERT_EQ(1u, g_queued.size());
    EXPECT_EQ(uint32_t(APP_INTERNALEVENT_VIDEO_ENCODER_CREATED), g_queued[0].code);

    g_queued.clear();
    QelH264SvcEncoderPlugInSetMaxThreads(svc, 3);
    EncoderCallback(nullptr, encoder, true, &logic_);
    EXPECT_EQ(3u, QelH264SvcEncoderPlugInGetMaxThreads(svc));
    EXPECT_EQ(1u, decodeLoop());
    EXPECT_TRUE(g_queued.empty());

    encoder->plugIn->stop(encoder);
    encoder->plugIn->destroy(encoder);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
}

// The capturer's encode changes against the alarms, in turn from alarms 1
// and 3 raised: a halved rate without a change of size raises the rate
// alarm of its cause (bandwidth at level 1, the processor at level 2); no
// halving clears the rate alarms and the bandwidth size alarm; a size
// change without a downsampling mode clears the size alarms. The
// window-gone report ends the local share.
TEST_F(MediaCallbacks, CaptureChangesRaiseAndClearTheEncodeAlarms)
{
    struct Case
    {
        const char* name;
        QelAppCapturerVideoEncodeChangeParams params;
        std::vector<int> raised;
    } cases[] = {
        {"bandwidth halves the rate", {1280, 720, 15, 1, 1, 2, 0, 1}, {1, 2, 3}},
        {"the processor halves the rate", {1280, 720, 15, 1, 1, 2, 1, 0}, {1, 2, 3, 4}},
        {"nothing halved", {1280, 720, 30, 1, 1, 2, 0, 0}, {3}},
        {"a smaller size, no mode", {640, 360, 30, 1, 2, 2, 0, 0}, {}},
    };
    logic_.cpuAlarmRaised[1] = logic_.cpuAlarmRaised[3] = true;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureInfo(nullptr, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE, &c.params, &logic_);
        std::vector<int> raised;
        for (int alarm = 1; alarm <= 4; ++alarm)
            if (logic_.cpuAlarmRaised[alarm])
                raised.push_back(alarm);
        EXPECT_EQ(c.raised, raised);
        if (logic_.cpuAlarmRaised[4])
        {
            EXPECT_EQ(1, logic_.cpuAlarmLevel[2]);
            EXPECT_EQ(2, logic_.cpuAlarmLevel[4]);
        }
    }
    logic_.sharing = true;
    CaptureInfo(nullptr, QEL_APP_CAPTURER_INFO_WINDOW_GONE, nullptr, &logic_);
    EXPECT_FALSE(logic_.sharing);
    EXPECT_EQ(1u, rec_.Of(2850).size());
}

// The window's events reach the page as their records say: 2000 the second
// and third fields, 2001 the second and a zero, 2002 to 2004 from the second
// field on, 2006 the seventh, fifth and sixth fields and the kind; others
// nothing.
TEST_F(MediaCallbacks, WindowEventsAsThePageReadsThem)
{
    int32_t record[16];
    for (int i = 0; i < 16; ++i)
        record[i] = 10 + i;
    record[0] = 7; // a kind beyond 2: 3
    struct Case
    {
        int32_t event;
        int32_t code;
        std::vector<int32_t> fields; // the first ones of the record sent
    } cases[] = {
        {3, 2000, {11, 12}}, {4, 2001, {11, 0}},         {6, 2003, {11, 12, 13, 14}},
        {7, 2004, {11, 12}}, {9, 2006, {16, 14, 15, 3}}, {8, 0, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.event);
        rec_.events.clear();
        WindowEvent(c.event, record, nullptr, &logic_);
        if (c.code == 0)
        {
            EXPECT_TRUE(rec_.events.empty());
            continue;
        }
        ASSERT_EQ(1u, rec_.events.size());
        EXPECT_EQ(c.code, rec_.events[0].code);
        ASSERT_GE(rec_.events[0].bytes.size(), c.fields.size() * 4);
        std::vector<int32_t> sent(c.fields.size());
        std::memcpy(sent.data(), rec_.events[0].bytes.data(), sent.size() * 4);
        EXPECT_EQ(c.fields, sent);
    }
}

// An approved domain matches the host itself or a host below it, never a
// text that merely contains it.
TEST_F(MediaCallbacks, ApprovedDomainsMatchWholeLabels)
{
    client_test::PreferencesFolder prefs;
    AppConfiguration config;
    ASSERT_NE(nullptr, AppConfigurationConstruct(&config, "", QelMallocAllocatorGet()));
    ASSERT_TRUE(AppConfigurationSetApprovedDomainNamesListAt(&config, "example.com", 0));
    logic_.configuration = &config;
    struct Case
    {
        const char* domain;
        bool approved;
    } cases[] = {
        {"example.com", true},
        {"meet.example.com", true},
        {"example.com.attacker.net", false},
        {"badexample.com", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.approved, IsInApprovedDomainsList(&logic_, c.domain)) << c.domain;
    logic_.configuration = nullptr;
    AppConfigurationDestruct(&config);
}

// ------------------------------------------------------------ devices, screens, workers

TEST_F(MediaCallbacks, MicrophoneEventTwoBecomesOsDefaultChange)
{
    logic_.deviceSelectionInitialised = true;
    OnAudioCapturerManagerEvent(nullptr, 2, nullptr, &logic_);
    ASSERT_EQ(1u, g_queued.size());
    EXPECT_EQ(1u, g_queued[0].source);
    EXPECT_EQ(4u, g_queued[0].code);
    ASSERT_EQ(132u, g_queued[0].bytes.size());
    int32_t type = 0;
    std::memcpy(&type, g_queued[0].bytes.data(), 4);
    EXPECT_EQ(2, type);
    // An event above 2 is dropped; before initialisation nothing is posted.
    OnAudioCapturerManagerEvent(nullptr, 5, nullptr, &logic_);
    logic_.deviceSelectionInitialised = false;
    OnAudioCapturerManagerEvent(nullptr, 1, nullptr, &logic_);
    EXPECT_EQ(1u, g_queued.size());
}

TEST_F(MediaCallbacks, LocalScreensGivePositiveSizes)
{
    logic_.screenCount = 2;
    logic_.screens[0] = {{1920, 0, 0, 1080}, {}, "1", "Left", 96, 96, 1};
    logic_.screens[1] = {{1920, 1080, 3840, 0}, {}, "2", "Right", 96, 96, 0};
    auto* request = new ZeltoClientRequestGetWindowsAndDesktops_{};
    EXPECT_TRUE(OnGuiGetLocalScreens(&logic_, request));
    ASSERT_EQ(2u, request->numSystemDesktops);
    EXPECT_EQ(1920u, request->desktopRect[0].width);
    EXPECT_EQ(1080u, request->desktopRect[0].height);
    EXPECT_EQ(0, request->desktopRect[0].x);
    EXPECT_STREQ("2", request->desktopId[1]);
    EXPECT_STREQ("Right", request->desktopName[1]);
    logic_.running = false;
    EXPECT_TRUE(OnGuiGetLocalScreens(&logic_, request));
    EXPECT_EQ(0u, request->numSystemDesktops);
    logic_.running = true;
    delete request;
}

TEST_F(MediaCallbacks, ProgressFollowsRetryThenState)
{
    struct Case
    {
        bool retry;
        int32_t state;
        int32_t code;
    } cases[] = {{true, APP_STATE_ANSWERING, 1001},
                 {false, APP_STATE_ANSWERING, 801},
                 {false, APP_STATE_JOINING, 901}};
    for (const Case& c : cases)
    {
        rec_.events.clear();
        logic_.joinRetry = c.retry;
        logic_.state = c.state;
        EXPECT_TRUE(UpdateProgress(&logic_));
        ASSERT_EQ(1u, rec_.events.size());
        EXPECT_EQ(c.code, rec_.events[0].code);
    }
    rec_.events.clear();
    logic_.terminateRequested = true;
    EXPECT_FALSE(UpdateProgress(&logic_));
    EXPECT_TRUE(rec_.events.empty());
}

// ------------------------------------------------------------ the screen list

// The logic's screen list over a screen manager of its own, and the page's
// windows-and-desktops request through the request dispatch.
class MediaCallbacksScreens : public MediaCallbacks
{
  protected:
    void SetUp() override
    {
        MediaCallbacks::SetUp();
        ASSERT_NE(nullptr, QelScreenManagerConstruct(&logic_.screenManager, &logic_,
                                                     QelMallocAllocatorGet()));
        record_ = std::make_unique<ZeltoClientRequestGetWindowsAndDesktops_>();
        std::memset(record_.get(), 0x5A, sizeof(*record_));
    }
    void TearDown() override
    {
        QelScreenManagerDestruct(&logic_.screenManager);
        QelScreensVirtualSet(nullptr, 0);
        QelScreensInitialize(nullptr);
        QelCaptureVirtualReset();
        QelCaptureInitialize(nullptr);
        MediaCallbacks::TearDown();
    }
    int32_t Request()
    {
        return AppLogicOnGuiRequest(ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, record_.get(),
                                    sizeof(*record_), &logic_);
    }

    std::unique_ptr<ZeltoClientRequestGetWindowsAndDesktops_> record_;
};

// Twenty displays: the list keeps the first sixteen, each with its id (the
// display's number as text) and its place relative to the primary display;
// a display right and above of it keeps a positive size.
TEST_F(MediaCallbacksScreens, TwentyDisplaysGiveSixteenWithTheirPlaces)
{
    QelCaptureVirtualReset();
    QelCaptureInitialize(&kQelCaptureVirtualOps);
    QelScreensInitialize(&kQelScreensVirtualOps);
    std::vector<QelScreensEntry> screens(20);
    for (size_t i = 0; i < screens.size(); ++i)
    {
        std::memset(&screens[i], 0, sizeof(QelScreensEntry));
        screens[i].id = 100 + uint32_t(i);
        screens[i].bounds = {int32_t(i) * 1920, 0, int32_t(i) * 1920 + 1920, 1080};
        screens[i].workArea = screens[i].bounds;
        std::snprintf(screens[i].name, sizeof(screens[i].name), "Panel %zu", i);
    }
    screens[1].bounds = {-1280, -200, 0, 824};
    screens[1].primary = false;
    screens[0].primary = true;
    QelScreensVirtualSet(screens.data(), screens.size());

    UpdateLocalScreenList(&logic_);
    EXPECT_EQ(16u, logic_.screenCount);
    ASSERT_EQ(0, Request());
    const auto& r = *record_;
    ASSERT_EQ(16u, r.numSystemDesktops);
    EXPECT_STREQ("100", r.desktopId[0]);
    EXPECT_STREQ("Panel 0", r.desktopName[0]);
    EXPECT_STREQ("115", r.desktopId[15]);
    const ZeltoClientRect_ second = {-1280, -200, 1280, 1024};
    EXPECT_EQ(0, std::memcmp(&second, &r.desktopRect[1], sizeof second));
    const ZeltoClientRect_ last = {15 * 1920, 0, 1920, 1080};
    EXPECT_EQ(0, std::memcmp(&last, &r.desktopRect[15], sizeof last));

    // Fewer displays later: the list follows, nothing of the old one stays.
    QelScreensVirtualSet(screens.data(), 3);
    UpdateLocalScreenList(&logic_);
    ASSERT_EQ(0, Request());
    EXPECT_EQ(3u, record_->numSystemDesktops);
}

// Under Xvfb with two monitors set by xrandr: the request's desktops are
// xrandr's monitors, in its order, each named by its monitor-name atom and
// placed relative to the primary monitor.
TEST_F(MediaCallbacksScreens, DesktopsMatchXrandrMonitors)
{
    for (const char* tool : {"Xvfb", "xrandr", "xlsatoms"})
        if (!XvfbServer::HaveProgram(tool))
            GTEST_SKIP() << "no " << tool;
    XvfbServer server;
    ASSERT_TRUE(server.Start("640x480x24", false));
    setenv("DISPLAY", server.display().c_str(), 1);
    QelCaptureInitialize(nullptr);
    QelScreensInitialize(nullptr);
    qeltest::RunTool("xrandr --setmonitor left 100/30x480/100+0+0 none");
    qeltest::RunTool("xrandr --setmonitor right 540/150x400/100+100+40 none");
    const std::string monitors = qeltest::RunTool("xrandr --listmonitors");
    const std::regex line("\\d+: \\+?(\\*?)(\\S+) (\\d+)/\\d+x(\\d+)/\\d+\\+(\\d+)\\+(\\d+)");
    struct Monitor
    {
        std::string name;
        bool primary;
        ZeltoClientRect_ rect;
    };
    std::vector<Monitor> expected;
    for (auto it = std::sregex_iterator(monitors.begin(), monitors.end(), line);
         it != std::sregex_iterator(); ++it)
        expected.push_back({(*it)[2],
                            (*it)[1] == "*",
                            {std::stoi((*it)[5]), std::stoi((*it)[6]),
                             uint32_t(std::stoul((*it)[3])), uint32_t(std::stoul((*it)[4]))}});
    ASSERT_GE(expected.size(), 2u) << monitors;
    int32_t originX = 0, originY = 0;
    for (const Monitor& m : expected)
        if (m.primary)
        {
            originX = m.rect.x;
            originY = m.rect.y;
            break;
        }

    UpdateLocalScreenList(&logic_);
    ASSERT_EQ(0, Request());
    const auto& r = *record_;
    ASSERT_EQ(expected.size(), r.numSystemDesktops) << monitors;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].name);
        // "<atom>\t<name>"
        const std::string atom = qeltest::RunTool("xlsatoms -name " + expected[i].name);
        EXPECT_EQ(atom.substr(0, atom.find('\t')), r.desktopId[i]);
        ZeltoClientRect_ rect = expected[i].rect;
        rect.x -= originX;
        rect.y -= originY;
        EXPECT_EQ(rect.x, r.desktopRect[i].x);
        EXPECT_EQ(rect.y, r.desktopRect[i].y);
        EXPECT_EQ(rect.width, r.desktopRect[i].width);
        EXPECT_EQ(rect.height, r.desktopRect[i].height);
    }
    server.Stop();
    unsetenv("DISPLAY");
}

// ------------------------------------------------------------ statistics

TEST_F(MediaCallbacks, HighCpuRaisedOnceAndClearedByFiveLowSamples)
{
    logic_.state = APP_STATE_JOINED;
    for (int second = 0; second < 30; ++second)
        StatisticsMeasure(&logic_, 95, 40);
    EXPECT_TRUE(logic_.cpuAlarmRaised[0]);
    EXPECT_EQ(2, logic_.cpuAlarmLevel[0]);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_ALARM_RAISED).size());
    // While raised, the last five samples decide: (4 x 95 + 85) / 5 = 93
    // keeps it, (3 x 95 + 2 x 85) / 5 = 91 too, (2 x 95 + 3 x 85) / 5 = 89
    // clears it.
    StatisticsMeasure(&logic_, 85, 40);
    StatisticsMeasure(&logic_, 85, 40);
    EXPECT_TRUE(logic_.cpuAlarmRaised[0]);
    StatisticsMeasure(&logic_, 85, 40);
    EXPECT_FALSE(logic_.cpuAlarmRaised[0]);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED).size());
    // The history was zeroed: one more high sample does not raise it.
    StatisticsMeasure(&logic_, 95, 40);
    EXPECT_FALSE(logic_.cpuAlarmRaised[0]);
}

// A rise of 50 ms or more over the last measurement is a spike.
TEST_F(MediaCallbacks, RttSpikeFromFiftyMilliseconds)
{
    logic_.state = APP_STATE_JOINED;
    // The library registers its category when it starts; here it does not.
    ASSERT_NE(QEL_LOG_CATEGORY_INVALID, QelLogRegisterCategory("App", "application logic"));
    qeltest::LogCapture log(qeltest::LogCapture::AllCategoriesUpTo{"debug"});
    struct Case
    {
        uint32_t from;
        uint32_t to;
        bool spike;
    } cases[] = {{40, 89, false}, {40, 90, true}, {90, 40, false}, {0, 400, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        AppStatisticsResetForTesting();
        StatisticsMeasure(&logic_, 10, c.from);
        const size_t before = log.Count("RTT measurements spike");
        StatisticsMeasure(&logic_, 10, c.to);
        const std::string line = "RTT measurements spike from " + std::to_string(c.from) +
                                 " ms to " + std::to_string(c.to) + " ms";
        EXPECT_EQ(c.spike ? 1u : 0u, log.Count(line));
        EXPECT_EQ(before + (c.spike ? 1 : 0), log.Count("RTT measurements spike"));
    }
}

// The statistics thread on the manual clock over fixture processor times:
// nothing measured while JOINING; once JOINED, one measurement a second of
// the clock (the busy share alternates so that each one shows); thirty busy
// seconds raise "High CPU usage" once, a few quiet ones clear it.
TEST_F(MediaCallbacks, StatisticsThreadMeasuresEachSecondOfTheClock)
{
    constexpr QelTime kSecond = 1000000000;
    char folder[] = "/tmp/appstatXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string root = folder;
    ASSERT_EQ(0, std::system(("mkdir -p " + root + "/proc").c_str()));
    uint64_t busy = 1000, idle = 1000;
    // Written aside and renamed over, so the thread never reads a file cut
    // short (an empty read would spoil its baseline for the next second).
    auto write = [&]
    {
        const std::string path = root + "/proc/stat";
        FILE* f = std::fopen((path + ".new").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fprintf(f, "cpu  %llu 0 0 %llu 0 0 0 0 0 0\n", (unsigned long long)busy,
                     (unsigned long long)idle);
        std::fclose(f);
        ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
    };
    write();
    QelProcessorSetFixtureRootForTesting(root.c_str());
    QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
    QelTimeSetSleepsFollowManualClockForTesting(true);
    logic_.state = APP_STATE_JOINING;
    ASSERT_TRUE(AppLogicStartWorker(&logic_, &logic_.statThread, "AppLogicStatThread",
                                    StatisticsThreadEntry));
    // Stopped on every way out of the test, a failed assertion included: a
    // thread left asleep on the manual clock would never wake, and the
    // record it reads goes with the fixture.
    struct Stop
    {
        AppLogic* logic;
        std::string root;
        ~Stop()
        {
            logic->statThread.running = false;
            qeltest::ReleaseManualClock();
            AppLogicStopWorker(logic, &logic->statThread);
            QelProcessorSetFixtureRootForTesting(nullptr);
            std::system(("rm -rf " + root).c_str());
        }
    } stop{&logic_, root};
    // A second of the given load; true once the thread has measured it (an
    // advance the thread missed while it finished its last second is made
    // again).
    auto second = [&](uint32_t percent, int attempts = 25)
    {
        busy += percent;
        idle += 100 - percent;
        write();
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            QelTimeAdvanceManualMonotonicTimeForTesting(kSecond);
            for (int i = 0; i < 20; ++i)
            {
                if (logic_.cpuUsage.load() == percent)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return false;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(second(95, 1));
    EXPECT_EQ(0u, logic_.cpuUsage.load());

    logic_.state = APP_STATE_JOINED;
    for (uint32_t k = 0; k < 30; ++k)
        ASSERT_TRUE(second(95 + k % 2)) << k;
    EXPECT_TRUE(logic_.cpuAlarmRaised[0]);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_ALARM_RAISED).size());
    for (uint32_t k = 0; k < 5; ++k)
        ASSERT_TRUE(second(80 + k % 2)) << k;
    EXPECT_FALSE(logic_.cpuAlarmRaised[0]);
    EXPECT_EQ(1u, rec_.Of(ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED).size());
}

TEST_F(MediaCallbacks, RollingAverageNeedsEnoughHighSamples)
{
    AppCpuRollingAverage a{};
    uint32_t average = 0;
    for (int i = 0; i < 28; ++i)
        average = GetCpuRollingAverage(&a, 95, false);
    EXPECT_LE(average, 90u); // 28 x 95 / 30 = 88
    average = GetCpuRollingAverage(&a, 95, false);
    EXPECT_GT(average, 90u);
}

TEST_F(MediaCallbacks, NothingMeasuredOutsideAConference)
{
    for (int32_t state : {APP_STATE_IDLE, APP_STATE_JOINING})
    {
        logic_.state = state;
        for (int second = 0; second < 40; ++second)
            StatisticsMeasure(&logic_, 100, 40);
        EXPECT_FALSE(logic_.cpuAlarmRaised[0]);
        EXPECT_EQ(0u, logic_.cpuUsage.load());
    }
}

TEST_F(MediaCallbacks, ParticipantRatesFromTheSecondSecond)
{
    EXPECT_TRUE(StatisticsUpdateParticipant(&logic_, "sip:p@h", 1000, 500));
    StatisticsEntry e{};
    ASSERT_TRUE(StatisticsGetParticipant(&logic_, "sip:p@h", &e));
    EXPECT_EQ(0u, e.videoKbps);
    EXPECT_TRUE(StatisticsUpdateParticipant(&logic_, "sip:p@h", 126000, 4500));
    ASSERT_TRUE(StatisticsGetParticipant(&logic_, "sip:p@h", &e));
    EXPECT_EQ(1000u, e.videoKbps);
    EXPECT_EQ(32u, e.audioKbps);
    StatisticsClear(&logic_);
    EXPECT_FALSE(StatisticsGetParticipant(&logic_, "sip:p@h", &e));
}

// Two request threads read while the statistics thread inserts (rehashes
// included): the lock keeps every read on live memory.
TEST_F(MediaCallbacks, MapReadWhileInserting)
{
    StatisticsUpdateParticipant(&logic_, "sip:0@h", 0, 0);
    std::atomic<bool> done{false};
    auto reader = [&]
    {
        StatisticsEntry e{};
        while (!done.load())
            for (int i = 0; i < 50; ++i)
                StatisticsGetParticipant(&logic_, ("sip:" + std::to_string(i) + "@h").c_str(), &e);
    };
    std::thread a(reader);
    std::thread b(reader);
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 2000; ++i)
            StatisticsUpdateParticipant(&logic_, ("sip:" + std::to_string(i) + "@h").c_str(),
                                        i * 1000, i);
    done = true;
    a.join();
    b.join();
    StatisticsEntry e{};
    ASSERT_TRUE(StatisticsGetParticipant(&logic_, "sip:1999@h", &e));
    EXPECT_EQ(1999000u, e.videoBytes);
}

// ------------------------------------------------------------ lecture mode

TEST_F(MediaCallbacks, LectureViewBeforeTheParticipantIsPostponed)
{
    const int32_t stage = 1;
    LogicSetLectureModeViews(&logic_, &stage);
    EXPECT_EQ(1, logic_.lectureModePendingCommand);
    EXPECT_EQ(3, logic_.lectureModeStage);
    EXPECT_TRUE(rec_.events.empty());
}

TEST_F(MediaCallbacks, LectureViewsCapTilesAndParticipants)
{
    SetLectureModeViews(&logic_, 12, 1, 0);
    EXPECT_EQ(9u, logic_.currentTiles);
    AppLogicSetPortalFeatureForTesting(&logic_, 13, true);
    SetLectureModeViews(&logic_, 12, 1, 0);
    EXPECT_EQ(12u, logic_.currentTiles);
    logic_.lectureMode = true;
    logic_.lectureModeSingleView = true;
    EXPECT_EQ(1u, AppSetMaxParticipants(&logic_, 4));
    logic_.lectureModeSingleView = false;
    EXPECT_EQ(0u, AppSetMaxParticipants(&logic_, 4));
    EXPECT_EQ(1u, AppSetMaxParticipants(&logic_, 1));
}

} // namespace
