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
#include "QelClientSessionTestSupport.h"
#include "QelClientSender.h"
#include "SDK/Qel/MediaPayload/QelOwnNegotiation.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Exercises the media session's send-side settings, its division of bandwidth and its teardown
// through the C functions, reading results back through getters, captured log lines and fake
// encoders. One fixture has no network and moves a manual clock, so timers fire when a test runs
// the manager. The other builds on a loopback session in a network namespace, and its tests return
// early when that namespace is not available. A flag or a null pointer in each fixture records
// what was built, and tests that destroy or rebuild the session themselves must keep it up to
// date.
QelAllocator* const a = QelMallocAllocatorGet();
constexpr uint32_t kVideo = 0;
constexpr uint32_t kAudio = 1;
// The value read back while a bandwidth is not known. It is the largest 32-bit number, so logs
// show it as 4294967295, or as 4294967 where they count in thousands.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// One millisecond is 1000000 units, so these times count nanoseconds, and kStart below stands for
// 1000 seconds.
constexpr QelTime kMs = 1000000;
constexpr QelTime kStart = 1000000 * kMs;

// A session on a timer manager driven by hand, on the manual clock.
class ClientMediaSessionControlTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelClientInitialize());
        // The clock is set by hand before the manager and the session exist, so neither is built
        // on real time.
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, this));
        // Reached only when construction succeeded, because a failed ASSERT leaves SetUp early.
        // TearDown still runs then and must not destruct a session that was not built.
        built = true;
    }
    void TearDown() override
    {
        if (built)
            QelClientMediaSessionDestruct(&session);
        // The manager goes after the session, whose reallocation timer was set up on it.
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
        QelClientUninitialize();
    }
    // Starts from an empty string, so the result holds just what the session wrote. The text is
    // copied into a std::string before the QelString that owns the characters is destructed.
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
    // True while session holds a constructed object. A test that destructs the session itself has
    // to clear this, or TearDown would destruct it a second time.
    bool built = false;
};

struct ControlCase
{
    std::string name;
    // Receives the capture as well as the session, so that a case can check the log between two
    // calls and not just at its end.
    std::function<void(QelClientMediaSession*, qeltest::LogCapture&)> run;
    std::vector<std::string> log; // "LEVEL Category message"
};

// Each row runs on a newly constructed session, so no setting carries over to the next row and
// rows can be added or moved freely.
TEST_F(ClientMediaSessionControlTest, SettingsTable)
{
    const std::vector<ControlCase> cases = {
        {"the current maximum again neither logs nor reallocates; another value does both",
         [](QelClientMediaSession* s, qeltest::LogCapture& log)
         {
             // Without a remote budget every reallocation says so.
             QelClientMediaSessionSetMaxRemoteReceiveBandwidth(s, 0);
             QelClientMediaSessionSetMaxSendBandwidth(s, 100000000);
             // Both calls above have to be silent. The second passes 100000000, the maximum a new
             // session starts with, so nothing changes; a reallocation would have logged its
             // complaint, as the remote budget is 0.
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
             // Given while the adjustment is on, this value is hidden while it is off, where the
             // available bandwidth reads as unknown, and comes back as 300 once it is on again.
             EXPECT_TRUE(QelClientMediaSessionSetStartingSendBandwidth(s, 300000));
             EXPECT_TRUE(QelClientMediaSessionDisableAutoSendBandwidth(s));
             EXPECT_FALSE(QelClientMediaSessionIsAutoSendBandwidthEnabled(s));
             EXPECT_EQ(kUnknown, QelClientMediaSessionGetAvailableSendBandwidth(s));
             QelClientMediaSessionSetMaxSendBandwidth(s, 1000000);
             // 1000000 plus 10 % is 1100000, printed in thousands as 1100.
             EXPECT_EQ(" Good uplink channel: Increase your Tx Bandwidth to 1100.", Diagnostics());
             // At 100 Mbit/s the suggestion does not wrap.
             QelClientMediaSessionSetMaxSendBandwidth(s, 100000000);
             // 100000000 plus 10 % is 110000000, printed as 110000. Multiplying by 110 before
             // dividing by 100 would pass through 11000000000, which is beyond 32 bits.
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
             // A refused starting value must leave the adjustment's own 800000 in place, which the
             // next line checks.
             EXPECT_FALSE(QelClientMediaSessionSetStartingSendBandwidth(s, 600000));
             EXPECT_EQ(800000u, QelClientMediaSessionGetAvailableSendBandwidth(s));
             EXPECT_TRUE(QelClientMediaSessionDisableAutoSendBandwidth(s));
             // Switching the adjustment off lifts the refusal seen above, so the same 600000 is
             // now accepted.
             EXPECT_TRUE(QelClientMediaSessionSetStartingSendBandwidth(s, 600000));
         },
         {}},
        {"threshold level 3 is refused for the tracker, level 2 taken by all",
         [](QelClientMediaSession* s, qeltest::LogCapture&)
         {
             QelClientMediaSessionSetAbaThreshold(s, 3);
             // The level is applied to each part separately. Level 3 takes the two algorithms to
             // 50000000 while the tracker reads 20000000, so one refusal does not hold back the
             // others.
             EXPECT_EQ(20000000, s->aba.delayDiffTracker.congestionThreshold);
             EXPECT_EQ(50000000, s->aba.sendAlgorithm.congestionThreshold);
             EXPECT_EQ(50000000, s->aba.receiveAlgorithm.congestionThreshold);
             QelClientMediaSessionSetAbaThreshold(s, 2);
             EXPECT_EQ(80000000, s->aba.delayDiffTracker.congestionThreshold);
             EXPECT_EQ(80000000, s->aba.sendAlgorithm.congestionThreshold);
             // For level 2 the receive side is checked by its increase threshold, 40000000, which
             // is half the congestion threshold of the other two.
             EXPECT_EQ(40000000, s->aba.receiveAlgorithm.increaseThreshold);
         },
         {"WARNING QelClientBitRate Invalid ABA algorithm DDT leve 3"}},
        {"the summary of all types is zeros; limits are stored as given",
         [](QelClientMediaSession* s, qeltest::LogCapture&)
         {
             // Filled with 7 so that a zero afterwards proves the output was written and not just
             // left alone.
             uint32_t v[6] = {7, 7, 7, 7, 7, 7};
             QelClientMediaSessionGetBandwidthSummary(s, QEL_CLIENT_MEDIA_TYPES, 0, 0, &v[0], &v[1],
                                                      &v[2], &v[3], &v[4], &v[5]);
             for (uint32_t x : v)
                 EXPECT_EQ(0u, x);
             QelClientMediaSessionSetTargetEncodeBitRate(s, kVideo, 250000);
             QelClientMediaSessionGetBandwidthSummary(s, kVideo, 0, 0, &v[0], &v[1], &v[2], &v[3],
                                                      &v[4], &v[5]);
             // The second output is the target encode rate, here exactly the value set two
             // statements earlier.
             EXPECT_EQ(250000u, v[1]);
             QelClientMediaSessionSetMaxReceiveBandwidth(s, 123);
             // As small a limit as 123 comes back unchanged, so the setter applies no lower bound
             // to it. The remote side's limit, read next, keeps its initial 100000000.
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
        // Cleared while no session exists, so that a failing construction below leaves TearDown
        // nothing to destruct.
        built = false;
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, this));
        built = true;
        // Opened after construction, so messages logged while building the session do not reach
        // the row's list. It is closed at the end of each round, before the next session is built.
        qeltest::LogCapture log({"QelClientBw", "QelClientBitRate"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kLevelCategoryMessage);
        c.run(&session, log);
        // Compares the whole list, so an extra line, a missing line or a changed order fails the
        // row. In the first row the reallocation's message has to come before the one for the new
        // maximum.
        EXPECT_EQ(c.log, log.Messages());
    }
}

TEST_F(ClientMediaSessionControlTest, TimerReallocatesEvery100Milliseconds)
{
    qeltest::LogCapture log("QelClientBw", {QEL_LOG_LEVEL_INFO});
    // With a remote budget of 0 each reallocation logs one "No bandwidth" line, so counting those
    // lines counts the firings.
    QelClientMediaSessionSetMaxRemoteReceiveBandwidth(&session, 0);
    ASSERT_TRUE(QelTimerStart(&session.uplinkReallocationTimer, 100 * kMs));
    // Moves the clock to t after kStart and then runs the timers that are due. The value returned
    // is the time of the next expiry, which the checks below rely on.
    auto fireAt = [&](QelTime t)
    {
        QelTimeSetManualMonotonicTimeForTesting(kStart + t);
        return QelTimerManagerExecute(&timers, 0);
    };
    // One millisecond early nothing fires, and the next expiry is still the first one, at 100 ms.
    EXPECT_EQ(kStart + 100 * kMs, fireAt(99 * kMs));
    EXPECT_EQ(0u, log.Count("No bandwidth"));
    for (int round = 1; round <= 3; ++round)
    {
        // The timer rearms itself: round 2 runs at 200 ms, reports 300 ms as the next expiry and
        // brings the count to 2.
        EXPECT_EQ(kStart + (round + 1) * 100 * kMs, fireAt(round * 100 * kMs));
        EXPECT_EQ(static_cast<size_t>(round), log.Count("No bandwidth"));
    }
    // 350 ms lies between the expiries at 300 and 400 ms, so the count must stay at 3.
    fireAt(350 * kMs);
    EXPECT_EQ(3u, log.Count("No bandwidth"));
}

TEST_F(ClientMediaSessionControlTest, SummaryAtMostTwiceASecond)
{
    qeltest::LogCapture log("QelClientBw", {QEL_LOG_LEVEL_INFO});
    // One enabled audio source is enough to divide; nothing is connected.
    session.enabledSourceCount[kAudio] = 1;
    // Ten times kStart is far beyond the time set in SetUp, so a half-second limit counted from
    // there has long run out and the first calculation may log.
    QelTime t = 10 * kStart;
    QelTimeSetManualMonotonicTimeForTesting(t);
    QelBandwidthReallocationCalculate(&session);
    for (int i = 1; i <= 10; ++i)
    {
        QelTimeSetManualMonotonicTimeForTesting(t + i * 100 * kMs);
        QelBandwidthReallocationCalculate(&session);
    }
    // The count was raised by hand with no source behind it, so it is put back before the session
    // is destructed.
    session.enabledSourceCount[kAudio] = 0;
    const std::vector<std::string> lines = log.Messages();
    // Eleven calculations run from 0 to 1000 ms in steps of 100 ms. Those at 0, 500 and 1000 ms
    // log a summary, which makes three.
    ASSERT_EQ(3u, lines.size());
    // Rates are printed in thousands: the limits of 100000000 appear as 100000 and the unknown
    // available bandwidth as 4294967. With no connection, every rate of the four rows is 0.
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

// Real connections and registered senders in a network namespace of the
// test's own: the division reaches the shapers, the encoders and the RTCP
// sessions.
class ClientMediaSessionReallocationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        // Without the namespace net and s stay null, which is why each test checks inside before
        // it touches them.
        if (!inside)
            return;
        net = std::make_unique<clienttest::LoopbackSession>();
        s = &net->session;
        // The codec names have to match those of kPcmu and kVp8 below, which Source selects.
        net->RegisterEncoder("PCMU", qeltest::FakeEncoderTable());
        net->RegisterEncoder("VP8", qeltest::FakeEncoderTable());
    }
    void TearDown() override { net.reset(); }
    // A selected source with a fake encoder of the range and a maximum.
    QelClientSender* Source(QelSourceType type, uint32_t id, uint32_t minimum, uint32_t maximum)
    {
        QelClientSender* sender = net->Register(type, id);
        EXPECT_NE(nullptr, sender);
        // The range travels through globals shared by the fake encoders, so it has to be set
        // before Select and holds until the next call of Source replaces it.
        qeltest::g_fakeEncoderMinimum = minimum;
        qeltest::g_fakeEncoderMaximum = maximum;
        EXPECT_TRUE(net->Select(id, type == QEL_SOURCETYPE_AUDIO ? kPcmu : kVp8));
        QelClientMediaSessionSetMaxEncodeBitRateSource(s, id, maximum);
        return sender;
    }
    // The connection of the type must already exist, since the result of the look-up is used
    // without a check.
    uint32_t RtcpBandwidth(uint32_t type)
    {
        QelMediaConnection* mc = QelClientMediaSessionFindConnection(s, type);
        return QelRtcpSessionGetSessionBandwidth(&QelMediaConnectionGetRtpSession(mc)->rtcp);
    }
    // Reads the last target the fake encoder was given; 0 means that it has had none.
    uint32_t EncoderTarget(QelClientSender* sender)
    {
        return qeltest::ReadFake(sender, 0u,
                                 [](qeltest::FakeEncoder* f)
                                 { return f->targets.empty() ? 0u : f->targets.back(); });
    }

    const clienttest::Format kPcmu{0, "PCMU", 8000, 1};
    const clienttest::Format kVp8{96, "VP8", 90000, 1};
    bool inside = false;
    std::unique_ptr<clienttest::LoopbackSession> net;
    // Points into net, so it is valid just as long as net is.
    QelClientMediaSession* s = nullptr;
};

TEST_F(ClientMediaSessionReallocationTest, DivisionReachesShapersEncodersAndRtcp)
{
    if (!inside)
        return;
    // Connections come before sources, because a source of a type without a connection cannot be
    // registered.
    ASSERT_NE(nullptr, net->Create(QEL_SOURCETYPE_VIDEO, {kVp8}));
    ASSERT_NE(nullptr, net->Create(QEL_SOURCETYPE_AUDIO, {kPcmu}));
    QelClientSender* microphone = Source(QEL_SOURCETYPE_AUDIO, 11, 32000, 64000);
    QelClientSender* camera = Source(QEL_SOURCETYPE_VIDEO, 22, 100000, 2000000);
    QelClientMediaSessionEnableEncoder(s, 11, nullptr, nullptr);
    QelClientMediaSessionEnableEncoder(s, 22, nullptr, nullptr);
    // The new maximum differs from the current one, so it triggers the division at once, with both
    // sources already enabled.
    QelClientMediaSessionSetMaxSendBandwidth(s, 1000000);
    // Audio takes its best rate first; video gets what remains.
    EXPECT_EQ(64000u, QelClientMediaSessionGetTargetEncodeBitRate(s, kAudio));
    // 1000000 less audio's 64000 leaves 936000, which is within the camera's range of 100000 to
    // 2000000.
    EXPECT_EQ(936000u, QelClientMediaSessionGetTargetEncodeBitRate(s, kVideo));
    EXPECT_EQ(936000u, QelBandwidthManagerGetAvailBandwidth(&s->bandwidthManager, kVideo));
    EXPECT_EQ(64000u, EncoderTarget(microphone));
    EXPECT_EQ(936000u, EncoderTarget(camera));
    // Video: min(936000 / 5, 936000 / 20); audio's 3200 is raised to 10000.
    EXPECT_EQ(46800u, RtcpBandwidth(kVideo));
    EXPECT_EQ(10000u, RtcpBandwidth(kAudio));
    // Without its source, video gets nothing and its connection the least
    // RTCP bandwidth.
    QelClientMediaSessionDisableEncoder(s, 22);
    // Disabling the last source of a type leaves the division to the timer, so a changed maximum
    // is used here to force one.
    QelClientMediaSessionSetMaxSendBandwidth(s, 500000);
    EXPECT_EQ(0u, QelClientMediaSessionGetTargetEncodeBitRate(s, kVideo));
    EXPECT_EQ(64000u, QelClientMediaSessionGetTargetEncodeBitRate(s, kAudio));
    EXPECT_EQ(10000u, RtcpBandwidth(kVideo));
}

TEST_F(ClientMediaSessionReallocationTest, ConnectEnablesWithSendersAndDisconnectReleasesThem)
{
    if (!inside)
        return;
    QelMediaConnection* mc = net->Create(QEL_SOURCETYPE_VIDEO, {kVp8});
    ASSERT_NE(nullptr, mc);
    QelClientSender* camera = Source(QEL_SOURCETYPE_VIDEO, 22, 100000, 2000000);
    // The connection's own local view stands for the negotiated remote one.
    QelVector_QelConnection remotes;
    QelVector_QelConnectionConstructDefault(&remotes, a);
    ASSERT_TRUE(QelVector_QelConnectionPushBack(&remotes, &mc->localConnection));
    // Points at the vector's own element, so the flag set through it further down is what the
    // second connect reads.
    QelConnection* remote = remotes.begin;
    ASSERT_TRUE(QelClientMediaSessionConnect(s, &remotes, true));
    // No source is enabled yet, so the connection stays disabled, but the reallocation timer
    // starts all the same.
    EXPECT_FALSE(QelMediaConnectionIsEnabled(mc));
    EXPECT_TRUE(QelTimerPending(&s->uplinkReallocationTimer));
    EXPECT_EQ(QelConnectionGetAbaFeedbackType(remote), s->aba.feedbackType);
    // An enabled source enables the connection on the next connect, which
    // also takes the old feedback form when the remote asks for it.
    QelClientMediaSessionEnableEncoder(s, 22, nullptr, nullptr);
    // Enabling the encoder has already enabled the connection. It is disabled again by hand so
    // that the check below shows the work of the connect alone.
    QelMediaConnectionDisable(mc);
    remote->useOldAbaFeedback = true;
    ASSERT_TRUE(QelClientMediaSessionConnect(s, &remotes, false));
    EXPECT_TRUE(QelMediaConnectionIsEnabled(mc));
    EXPECT_EQ(0, s->aba.feedbackType);
    // Gives the adjustment a known value, so that reading unknown after the disconnect proves it
    // was reset.
    QelAbaSetSendBandwidth(&s->aba, 700000);
    EXPECT_TRUE(QelClientMediaSessionDisconnect(s));
    EXPECT_FALSE(QelTimerPending(&s->uplinkReallocationTimer));
    // The sender can still be asked after the disconnect, but it has no encoder left to hand out.
    EXPECT_EQ(nullptr, QelClientSenderCheckOutEncoder(camera));
    EXPECT_EQ(kUnknown, QelAbaGetSendBandwidth(&s->aba));
    EXPECT_TRUE(QelClientMediaSessionReset(s));
    QelVector_QelConnectionDestruct(&remotes);
}

// Notifications on three threads (an encoder's, a transport's, a timer's)
// while the owner destroys the session: destruction waits until every one in
// progress has returned.
std::atomic<int> g_inside{0};
// Counts callbacks that have run to their end, while g_inside counts entries and is not lowered
// again.
std::atomic<int> g_finished{0};
// Set after the destruct call has returned, so a callback that sees it true has outlived the
// session.
std::atomic<bool> g_destroyed{false};

// Announces itself first, then sleeps so that the destruction begins while it is still running,
// and counts itself finished last. The state is global because the registered callbacks are
// lambdas without captures.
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
    // Waits until all three callbacks have been entered, so the destruction starts with each
    // notification in progress and not before one has begun.
    while (g_inside < 3)
        std::this_thread::yield();
    QelClientMediaSessionDestruct(&session);
    g_destroyed = true;
    built = false;
    // Checked before the joins on purpose: joining would let the callbacks finish anyway and hide
    // a destruction that returned too early.
    EXPECT_EQ(3, g_finished.load());
    for (std::thread& t : threads)
        t.join();
}

} // namespace
