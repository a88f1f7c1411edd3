// The media session's bandwidth settings, diagnostics and summary, the
// reallocation timer fired by hand on the manual clock, the rate-limited
// reallocation summary, the division applied to the shapers, the encoders
// and the RTCP sessions of real connections, and notifications racing the
// session's destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QelBandwidthReallocation.h"
#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientMediaSessionBitRate.h"
#include "QelClientMediaSessionControl.h"
#include "QelClientFakeEncoderTestSupport.h"
#include "QelClientSender.h"
#include "SDK/Qel/MediaPayload/QelOwnNegotiation.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

QelAllocator* const a = QelMallocAllocatorGet();
constexpr uint32_t kVideo = 0;
constexpr uint32_t kAudio = 1;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
constexpr QelTime kMs = 1000000;
constexpr QelTime kStart = 1000000 * kMs;

// A session on a timer manager driven by hand, on the manual clock.
class ClientMediaSessionControlTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelClientInitialize());
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, this));
        built = true;
    }
    void TearDown() override
    {
        if (built)
            QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
        QelClientUninitialize();
    }
    std::string Diagnostics()
    {
        QelString text;
        QelStringConstructCStr(&text, "", a);
        QelClientMediaSessionRunChannelStateDiagnostics(&session, &text);
        std::string out = QelStringGetCStr(&text);
        QelStringDestruct(&text);
        return out;
    }

    QelTimerManager timers;
    QelClientMediaSession session;
    bool built = false;
};

struct ControlCase
{
    std::string name;
    std::function<void(QelClientMediaSession*, qeltest::LogCapture&)> run;
    std::vector<std::string> log; // "LEVEL Category message"
};

TEST_F(ClientMediaSessionControlTest, SettingsTable)
{
    const std::vector<ControlCase> cases = {
        {"the current maximum again neither logs nor reallocates; another value does both",
         [](QelClientMediaSession* s, qeltest::LogCapture& log)
         {
             // Without a remote budget every reallocation says so.
             QelClientMediaSessionSetMaxRemoteReceiveBandwidth(s, 0);
             QelClientMediaSessionSetMaxSendBandwidth(s, 100000000);
             EXPECT_TRUE(log.Lines().empty());
             QelClientMediaSessionSetMaxSendBandwidth(s, 2000000);
             EXPECT_EQ(2000000u, QelClientMediaSessionGetMaxSendBandwidth(s));
         },
         {"INFO QelClientBw No bandwidth is available for reallocation: max 2000000, remote 0, "
          "avail 4294967295",
          "DEBUG QelClientBw max TX bandwidth 2000000 set"}},
        {"sending adjustment off: unlimited, and the maximum plus 10 % suggested",
         [this](QelClientMediaSession* s, qeltest::LogCapture&)
         {
             EXPECT_TRUE(QelClientMediaSessionSetStartingSendBandwidth(s, 300000));
             EXPECT_TRUE(QelClientMediaSessionDisableAutoSendBandwidth(s));
             EXPECT_FALSE(QelClientMediaSessionIsAutoSendBandwidthEnabled(s));
             EXPECT_EQ(kUnknown, QelClientMediaSessionGetAvailableSendBandwidth(s));
             QelClientMediaSessionSetMaxSendBandwidth(s, 1000000);
             EXPECT_EQ(" Good uplink channel: Increase your Tx Bandwidth to 1100.", Diagnostics());
             // At 100 Mbit/s the suggestion does not wrap.
             QelClientMediaSessionSetMaxSendBandwidth(s, 100000000);
             EXPECT_EQ(" Good uplink channel: Increase your Tx Bandwidth to 110000.",
                       Diagnostics());
             EXPECT_TRUE(QelClientMediaSessionEnableAutoSendBandwidth(s));
             EXPECT_EQ(" Your available bandwidth is 300.", Diagnostics());
         },
         {"DEBUG QelClientBw max TX bandwidth 1000000 set",
          "DEBUG QelClientBw max TX bandwidth 100000000 set"}},
        {"a starting bandwidth is taken until the adjustment has its own",
         [](QelClientMediaSession* s, qeltest::LogCapture&)
         {
             EXPECT_TRUE(QelClientMediaSessionIsAutoSendBandwidthEnabled(s));
             EXPECT_EQ(kUnknown, QelClientMediaSessionGetAvailableSendBandwidth(s));
             EXPECT_TRUE(QelClientMediaSessionSetStartingSendBandwidth(s, 500000));
             EXPECT_EQ(500000u, QelClientMediaSessionGetAvailableSendBandwidth(s));
             // What the first feedback does.
             QelAbaSetSendBandwidth(&s->aba, 800000);
             EXPECT_FALSE(QelClientMediaSessionSetStartingSendBandwidth(s, 600000));
             EXPECT_EQ(800000u, QelClientMediaSessionGetAvailableSendBandwidth(s));
             EXPECT_TRUE(QelClientMediaSessionDisableAutoSendBandwidth(s));
             EXPECT_TRUE(QelClientMediaSessionSetStartingSendBandwidth(s, 600000));
         },
         {}},
        {"threshold level 3 is refused for the tracker, level 2 taken by all",
         [](QelClientMediaSession* s, qeltest::LogCapture&)
         {
             QelClientMediaSessionSetAbaThreshold(s, 3);
             EXPECT_EQ(20000000, s->aba.delayDiffTracker.congestionThreshold);
             EXPECT_EQ(50000000, s->aba.sendAlgorithm.congestionThreshold);
             EXPECT_EQ(50000000, s->aba.receiveAlgorithm.congestionThreshold);
             QelClientMediaSessionSetAbaThreshold(s, 2);
             EXPECT_EQ(80000000, s->aba.delayDiffTracker.congestionThreshold);
             EXPECT_EQ(80000000, s->aba.sendAlgorithm.congestionThreshold);
             EXPECT_EQ(40000000, s->aba.receiveAlgorithm.increaseThreshold);
         },
         {"WARNING QelClientBitRate Invalid ABA algorithm DDT leve 3"}},
        {"the summary of all types is zeros; limits are stored as given",
         [](QelClientMediaSession* s, qeltest::LogCapture&)
         {
             uint32_t v[6] = {7, 7, 7, 7, 7, 7};
             QelClientMediaSessionGetBandwidthSummary(s, QEL_CLIENT_MEDIA_TYPES, 0, 0, &v[0], &v[1],
                                                      &v[2], &v[3], &v[4], &v[5]);
             for (uint32_t x : v)
                 EXPECT_EQ(0u, x);
             QelClientMediaSessionSetTargetEncodeBitRate(s, kVideo, 250000);
             QelClientMediaSessionGetBandwidthSummary(s, kVideo, 0, 0, &v[0], &v[1], &v[2], &v[3],
                                                      &v[4], &v[5]);
             EXPECT_EQ(250000u, v[1]);
             QelClientMediaSessionSetMaxReceiveBandwidth(s, 123);
             EXPECT_EQ(123u, QelClientMediaSessionGetMaxReceiveBandwidth(s));
             EXPECT_EQ(100000000u, QelClientMediaSessionGetRemoteRecvBandwidth(s));
             EXPECT_EQ(kUnknown, QelClientMediaSessionGetAvailableRecvBandwidth(s));
             EXPECT_EQ(0u, QelClientMediaSessionGetRecvBitRate(s, QEL_CLIENT_MEDIA_TYPES));
         },
         {}},
    };
    for (const ControlCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelClientMediaSessionDestruct(&session);
        built = false;
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, this));
        built = true;
        qeltest::LogCapture log({"QelClientBw", "QelClientBitRate"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kLevelCategoryMessage);
        c.run(&session, log);
        EXPECT_EQ(c.log, log.Messages());
    }
}

TEST_F(ClientMediaSessionControlTest, TimerReallocatesEvery100Milliseconds)
{
    qeltest::LogCapture log("QelClientBw", {QEL_LOG_LEVEL_INFO});
    QelClientMediaSessionSetMaxRemoteReceiveBandwidth(&session, 0);
    ASSERT_TRUE(QelTimerStart(&session.uplinkReallocationTimer, 100 * kMs));
    auto fireAt = [&](QelTime t)
    {
        QelTimeSetManualMonotonicTimeForTesting(kStart + t);
        return QelTimerManagerExecute(&timers, 0);
    };
    EXPECT_EQ(kStart + 100 * kMs, fireAt(99 * kMs));
    EXPECT_EQ(0u, log.Count("No bandwidth"));
    for (int round = 1; round <= 3; ++round)
    {
        EXPECT_EQ(kStart + (round + 1) * 100 * kMs, fireAt(round * 100 * kMs));
        EXPECT_EQ(static_cast<size_t>(round), log.Count("No bandwidth"));
    }
    fireAt(350 * kMs);
    EXPECT_EQ(3u, log.Count("No bandwidth"));
}

TEST_F(ClientMediaSessionControlTest, SummaryAtMostTwiceASecond)
{
    qeltest::LogCapture log("QelClientBw", {QEL_LOG_LEVEL_INFO});
    // One enabled audio source is enough to divide; nothing is connected.
    session.enabledSourceCount[kAudio] = 1;
    QelTime t = 10 * kStart;
    QelTimeSetManualMonotonicTimeForTesting(t);
    QelBandwidthReallocationCalculate(&session);
    for (int i = 1; i <= 10; ++i)
    {
        QelTimeSetManualMonotonicTimeForTesting(t + i * 100 * kMs);
        QelBandwidthReallocationCalculate(&session);
    }
    session.enabledSourceCount[kAudio] = 0;
    const std::vector<std::string> lines = log.Messages();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(
        "\nAudio: tx-br     0, alloc     0, rtcpBw     0, enc-br     0 (tar     0, max     0), "
        "sources 1"
        "\nVideo: tx-br     0, alloc     0, rtcpBw     0, enc-br     0 (tar     0, max     0), "
        "sources 0, delay    0, delayThresh 0, fps 0"
        "\nData : tx-br     0, alloc     0, rtcpBw     0, enc-br     0 (tar     0, max     0), "
        "sources 0, delay    0"
        "\nTotal: tx-br     0, alloc     0, rtcpBw     0, enc-br     0, maxBw 100000, remoteBw "
        "100000, availBw 4294967",
        lines[0]);
}

// Real connections in a network namespace of the test's own: the division
// reaches the shapers, the encoders and the RTCP sessions.
class ClientMediaSessionReallocationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return;
        ASSERT_TRUE(QelClientInitialize());
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(QelTimeMsecs(10));
        QelSocketEngine* engine = &runner->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, a));
        haveUdp = true;
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, this));
        built = true;
        qeltest::RegisterFakeEncoders(&session);
    }
    void TearDown() override
    {
        if (!inside)
            return;
        for (QelClientSender* s : senders)
            qeltest::RemoveFakeSender(&session, s);
        if (built)
            QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        if (haveUdp)
            QelUdpTransportDestruct(&udp);
        runner.reset();
        QelClientUninitialize();
    }
    QelMediaConnection* Create(QelSourceType type, uint32_t payloadType, const char* codec)
    {
        QelConnection c;
        QelConnectionConstruct(&c, 1, type, QEL_PROFILE_AVPF, a);
        mctest::AddLoopbackComponents(&c, QelUdpTransportGetTransport(&udp), a);
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, a);
        QelMedia m;
        QelMediaConstruct(&m, payloadType, codec, a);
        m.clockRate = type == QEL_SOURCETYPE_AUDIO ? 8000 : 90000;
        QelVector_QelMediaPushBack(&media, &m);
        QelMediaDestruct(&m);
        QelConnectionSetMedia(&c, &media);
        QelVector_QelMediaDestruct(&media);
        QelMediaConnection* mc = QelClientMediaSessionCreateConnection(&session, &c);
        QelConnectionDestruct(&c);
        return mc;
    }
    uint32_t RtcpBandwidth(uint32_t type)
    {
        QelMediaConnection* mc = QelClientMediaSessionFindConnection(&session, type);
        return QelRtcpSessionGetSessionBandwidth(&QelMediaConnectionGetRtpSession(mc)->rtcp);
    }
    uint32_t EncoderTarget(QelClientSender* s)
    {
        return qeltest::ReadFake(s, 0u,
                                 [](qeltest::FakeEncoder* f)
                                 { return f->targets.empty() ? 0u : f->targets.back(); });
    }

    bool inside = false;
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udp;
    bool haveUdp = false;
    QelTimerManager timers;
    QelClientMediaSession session;
    bool built = false;
    std::vector<QelClientSender*> senders;
};

TEST_F(ClientMediaSessionReallocationTest, NewMaximumReachesShapersEncodersAndRtcp)
{
    if (!inside)
        return;
    ASSERT_NE(nullptr, Create(QEL_SOURCETYPE_VIDEO, 96, "VP8"));
    ASSERT_NE(nullptr, Create(QEL_SOURCETYPE_AUDIO, 0, "PCMU"));
    senders.push_back(qeltest::AddFakeSender(&session, kAudio, 11, 32000, 64000, 64000));
    senders.push_back(qeltest::AddFakeSender(&session, kVideo, 22, 100000, 2000000, 2000000));
    for (QelClientSender* s : senders)
        ASSERT_NE(nullptr, s);
    session.enabledSourceCount[kAudio] = 1;
    session.enabledSourceCount[kVideo] = 1;
    QelBandwidthManagerStartSource(&session.bandwidthManager, kVideo);
    QelClientMediaSessionSetMaxSendBandwidth(&session, 1000000);
    // Audio takes its best rate first; video gets what remains.
    EXPECT_EQ(64000u, QelClientMediaSessionGetTargetEncodeBitRate(&session, kAudio));
    EXPECT_EQ(936000u, QelClientMediaSessionGetTargetEncodeBitRate(&session, kVideo));
    EXPECT_EQ(936000u, QelBandwidthManagerGetAvailBandwidth(&session.bandwidthManager, kVideo));
    EXPECT_EQ(64000u, EncoderTarget(senders[0]));
    EXPECT_EQ(936000u, EncoderTarget(senders[1]));
    // Video: min(936000 / 5, 936000 / 20); audio's 3200 is raised to 10000.
    EXPECT_EQ(46800u, RtcpBandwidth(kVideo));
    EXPECT_EQ(10000u, RtcpBandwidth(kAudio));
    // A type whose sources are gone gets nothing and its connection the
    // least RTCP bandwidth.
    session.enabledSourceCount[kVideo] = 0;
    QelBandwidthManagerSetAvailBandwidth(&session.bandwidthManager, kVideo, 1);
    QelClientMediaSessionSetMaxSendBandwidth(&session, 500000);
    EXPECT_EQ(0u, QelClientMediaSessionGetTargetEncodeBitRate(&session, kVideo));
    EXPECT_EQ(0u, QelBandwidthManagerGetAvailBandwidth(&session.bandwidthManager, kVideo));
    EXPECT_EQ(10000u, RtcpBandwidth(kVideo));
    session.enabledSourceCount[kAudio] = 0;
}

TEST_F(ClientMediaSessionReallocationTest, ConnectEnablesWithSendersAndDisconnectReleasesThem)
{
    if (!inside)
        return;
    QelMediaConnection* mc = Create(QEL_SOURCETYPE_VIDEO, 96, "VP8");
    ASSERT_NE(nullptr, mc);
    senders.push_back(qeltest::AddFakeSender(&session, kVideo, 22, 100000, 2000000, 2000000));
    ASSERT_NE(nullptr, senders[0]);
    // The connection's own local view stands for the negotiated remote one.
    QelVector_QelConnection remotes;
    QelVector_QelConnectionConstructDefault(&remotes, a);
    ASSERT_TRUE(QelVector_QelConnectionPushBack(&remotes, &mc->localConnection));
    QelConnection* remote = remotes.begin;
    ASSERT_TRUE(QelClientMediaSessionConnect(&session, &remotes, true));
    EXPECT_FALSE(QelMediaConnectionIsEnabled(mc));
    EXPECT_TRUE(QelTimerPending(&session.uplinkReallocationTimer));
    EXPECT_EQ(QelConnectionGetAbaFeedbackType(remote), session.aba.feedbackType);
    // With an enabled source and the old feedback form asked for.
    session.enabledSourceCount[kVideo] = 1;
    remote->useOldAbaFeedback = true;
    ASSERT_TRUE(QelClientMediaSessionConnect(&session, &remotes, false));
    EXPECT_TRUE(QelMediaConnectionIsEnabled(mc));
    EXPECT_EQ(0, session.aba.feedbackType);
    session.enabledSourceCount[kVideo] = 0;
    QelAbaSetSendBandwidth(&session.aba, 700000);
    EXPECT_TRUE(QelClientMediaSessionDisconnect(&session));
    EXPECT_FALSE(QelTimerPending(&session.uplinkReallocationTimer));
    EXPECT_EQ(nullptr, QelClientSenderCheckOutEncoder(senders[0]));
    EXPECT_EQ(kUnknown, QelAbaGetSendBandwidth(&session.aba));
    EXPECT_TRUE(QelClientMediaSessionReset(&session));
    QelVector_QelConnectionDestruct(&remotes);
}

// Notifications on three threads (an encoder's, a transport's, a timer's)
// while the owner destroys the session: destruction waits until every one in
// progress has returned.
std::atomic<int> g_inside{0};
std::atomic<int> g_finished{0};
std::atomic<bool> g_destroyed{false};

void SlowCallback()
{
    ++g_inside;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(g_destroyed.load());
    ++g_finished;
}

TEST_F(ClientMediaSessionControlTest, DestructionWaitsForNotificationsInProgress)
{
    g_inside = 0;
    g_finished = 0;
    g_destroyed = false;
    QelClientMediaSessionRegisterEncoderCreatedCallback(
        &session,
        [](QelClientMediaSession*, QelRtpSourceId, QelEncoder*, void*, void*) { SlowCallback(); });
    QelClientMediaSessionRegisterEncoderDestroyedCallback(
        &session,
        [](QelClientMediaSession*, QelRtpSourceId, QelEncoder*, void*, void*) { SlowCallback(); });
    QelClientMediaSessionRegisterLocalSourceRemovedCallback_(
        &session, [](QelClientMediaSession*, void*, void*) { SlowCallback(); });
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&] { QelClientMediaSessionOnEncoderCreated_(&session, 1, nullptr, nullptr); });
    threads.emplace_back(
        [&] { QelClientMediaSessionOnEncoderDestroyed_(&session, 1, nullptr, nullptr); });
    threads.emplace_back([&] { QelClientMediaSessionOnLocalSourceRemoved_(&session, nullptr); });
    while (g_inside < 3)
        std::this_thread::yield();
    QelClientMediaSessionDestruct(&session);
    g_destroyed = true;
    built = false;
    EXPECT_EQ(3, g_finished.load());
    for (std::thread& t : threads)
        t.join();
}

} // namespace
