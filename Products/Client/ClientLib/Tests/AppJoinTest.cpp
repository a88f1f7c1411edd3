// Joining, leaving and clearing a conference: the conference transports in
// every proxy combination, the join thread's outcomes and the two-phase
// leave, against the loopback conference router in a private network
// namespace, with the application media object over Xvfb's GLX.
#include "AppJoinTestSupport.h"
#include "Products/Client/ClientLib/AppConferenceTransportsTesting.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

using namespace client_test;
using namespace join_test;

namespace
{

// ------------------------------------------------------------ transports

using AppConferenceTransportsTest = AppJoinFixture;

// Every proxy combination: the kind of media base transport, which
// transports stand under "UDP", "TCP" and "TLS", TLS towards the web proxy
// exactly on port 443, a ZeltoProxy without port on 443; deleting them puts
// the framework's own transports back.
TEST_F(AppConferenceTransportsTest, ProxyCombinationsRegisterTheirTransportsAndUndoThem)
{
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    struct Case
    {
        bool secured;
        const char* zeltoProxy;
        const char* zeltoProxyPort;
        const char* webProxy;
        const char* webProxyPort;
        bool webTls;
        const char* log;
    };
    const Case cases[] = {
        {false, nullptr, nullptr, nullptr, nullptr, false, nullptr},
        {true, nullptr, nullptr, nullptr, nullptr, false,
         "Using TLS for conference control signaling with router"},
        {false, nullptr, nullptr, "127.0.0.1", "443", true,
         "Connecting through web proxy at 127.0.0.1:443 for media with WebProxy TLS = 1"},
        {false, nullptr, nullptr, "127.0.0.1", "8080", false,
         "Connecting through web proxy at 127.0.0.1:8080 for media with WebProxy TLS = 0"},
        {false, "127.0.0.1", "", nullptr, nullptr, false,
         "Using ZeltoProxy at 127.0.0.1:443 for media. ZeltoProxy TLS = 0"},
        {true, "127.0.0.1", "7000", "127.0.0.1", "3128", false,
         "Using ZeltoProxy at 127.0.0.1:7000 for conference control signaling. ZeltoProxy TLS = 0"},
    };
    QelTransport* frameworkUdp = QelAppParticipantGetUdpTransport();
    QelTransport* frameworkTcp = QelAppParticipantGetTcpTransport();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.zeltoProxy ? "zp " : "") + (c.webProxy ? c.webProxyPort : "") +
                     (c.secured ? " secured" : ""));
        LogCapture log;
        logic_->media->managerSecured = c.secured;
        ASSERT_TRUE(CreateCsTransports(logic_.get(), c.zeltoProxy, c.zeltoProxyPort, c.webProxy,
                                       c.webProxyPort, nullptr, nullptr, 0));
        AppConferenceTransports* t = AppConferenceTransportsOf(logic_->media);
        ASSERT_NE(nullptr, t);
        const bool proxied = c.zeltoProxy || c.webProxy;
        EXPECT_EQ(proxied, t->mediaBaseTcp);
        EXPECT_EQ(t->media, Registered("UDP"));
        EXPECT_NE(frameworkUdp, Registered("UDP"));
        EXPECT_EQ(c.zeltoProxy != nullptr, t->viaZeltoProxy);
        EXPECT_EQ(c.webProxy != nullptr, t->viaWebProxy);
        if (c.secured)
        {
            EXPECT_EQ(t->signaling, Registered("TLS"));
            EXPECT_EQ(frameworkTcp, Registered("TCP"));
        }
        else
        {
            EXPECT_EQ(t->signaling, Registered("TCP"));
        }
        if (c.webProxy)
        {
            EXPECT_EQ(c.webTls, t->mediaWebProxy.head.common.useTls != 0);
            EXPECT_EQ(c.webTls, t->signalingWebProxy.head.common.useTls != 0);
        }
        if (c.log)
        {
            EXPECT_TRUE(log.Contains(c.log));
        }
        DeleteCsTransports(logic_->media);
        EXPECT_EQ(nullptr, AppConferenceTransportsOf(logic_->media));
        EXPECT_EQ(frameworkUdp, Registered("UDP"));
        EXPECT_EQ(frameworkTcp, Registered("TCP"));
    }
}

// Through a ZeltoProxy the participant offers the one media address
// 0.0.0.0:0 and one signalling address; directly, one address per usable
// local address and two signalling addresses; with no usable address the
// direct join cannot build its media addresses.
TEST_F(AppConferenceTransportsTest, MediaAndSignalingAddresses)
{
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    QelAllocator* a = QelMallocAllocatorGet();
    for (bool relay : {true, false})
    {
        SCOPED_TRACE(relay);
        LogCapture log;
        qeltest::Script({qeltest::Entry("eth0", "127.0.0.1"), qeltest::Entry("eth0", "::1")});
        RefreshStoredValidIpAddress(logic_.get());
        ASSERT_TRUE(CreateCsTransports(logic_.get(), relay ? "127.0.0.1" : nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, 0));
        QelVector_QelTransportAddress media;
        QelVector_QelTransportAddressConstructDefault(&media, a);
        ASSERT_TRUE(LogicCreateMediaTransportAddress(logic_.get(), &media, 50000, 50010));
        ASSERT_EQ(relay ? 1u : 2u, QelVector_QelTransportAddressSize(&media));
        char text[64] = {};
        QelTransportAddressGetAddressAsStr(QelVector_QelTransportAddressAt(&media, 0), text,
                                           sizeof text);
        EXPECT_EQ(relay ? "0.0.0.0:0" : "127.0.0.1:0", std::string(text));
        EXPECT_EQ(50000, QelTransportAddressGetMinPort(QelVector_QelTransportAddressAt(&media, 0)));
        EXPECT_EQ(50010, QelTransportAddressGetMaxPort(QelVector_QelTransportAddressAt(&media, 0)));
        QelVector_QelTransportAddressDestruct(&media);
        QelUri uri;
        QelVector_QelTransportAddress signaling;
        ASSERT_TRUE(
            LogicCreateSignalingTransportAddresses(logic_.get(), "ep-join", &uri, &signaling));
        EXPECT_EQ(relay ? 1u : 2u, QelVector_QelTransportAddressSize(&signaling));
        EXPECT_STREQ("ep-join", QelUriGetHost(&uri));
        QelVector_QelTransportAddressDestruct(&signaling);
        QelUriDestruct(&uri);
        if (relay)
        {
            EXPECT_TRUE(log.Contains("Call thru ZeltoProxy. Using 0.0.0.0:0"));
        }
        DeleteCsTransports(logic_->media);
    }
    LogCapture log;
    qeltest::Script({});
    ASSERT_TRUE(RefreshStoredValidIpAddress(logic_.get()));
    EXPECT_FALSE(CreateLocalParticipant(logic_.get(), "ep-join", "Tester", 50000, 50010));
    EXPECT_TRUE(
        log.Contains("The machine has not valid network interface to establish connection"));
    EXPECT_EQ(nullptr, logic_->media->participant);
    EXPECT_EQ(nullptr, AppConferenceTransportsOf(logic_->media));
    EXPECT_EQ(QelAppParticipantGetUdpTransport(), Registered("UDP"));
}

// Secured media signals over TLS towards the router: its addresses name the
// trusted certificates and check the router's host name, unless the
// account was accepted without a certificate ('Account Without
// Certificate' set), which turns the check off.
TEST_F(AppConferenceTransportsTest,
       SecureSignalingChecksTheHostNameUnlessTheAccountHasNoCertificate)
{
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    logic_->media->managerSecured = true;
    for (const char* account : {"", "portal.example/user1"})
    {
        SCOPED_TRACE(account);
        LogCapture log;
        AppConfigurationSetverifyCertPortalAcct(&config_, account);
        ASSERT_TRUE(CreateCsTransports(logic_.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 0));
        QelUri uri;
        QelVector_QelTransportAddress signaling;
        ASSERT_TRUE(LogicCreateSecureSignalingTransportAddresses(logic_.get(), "ep-join", &uri,
                                                                 &signaling));
        char text[128] = {};
        QelUriAsStr(&uri, text, sizeof text);
        EXPECT_NE(std::string::npos, std::string(text).find("transport=TLS")) << text;
        const bool verify = account[0] == '\0';
        EXPECT_EQ(verify ? 2u : 0u, log.Count("Enabling host name verification of certificate"));
        EXPECT_EQ(verify ? 0u : 2u, log.Count("Disabling host name verification of certificate"));
        QelVector_QelTransportAddressDestruct(&signaling);
        QelUriDestruct(&uri);
        DeleteCsTransports(logic_->media);
    }
}

// ------------------------------------------------------------ end reasons, alarms

using AppConferenceStatusTest = AppJoinFixture;

// A pending end reason reaches the page once, with 1201 and 1203, and IDLE;
// one recorded in IDLE is refused. Alarms report their first raise and the
// last clear only; clearing the conference clears the rest.
TEST_F(AppConferenceStatusTest, EndReasonsAndAlarms)
{
    ASSERT_TRUE(AppLogicStart(logic_.get(), "ep-join"));
    LogCapture log;
    SetConferenceEndReason(logic_.get(), 80);
    EXPECT_TRUE(log.Contains("in idle state!"));
    EXPECT_EQ(105, logic_->pendingEndReason);

    UpdateState(logic_.get(), APP_STATE_JOINED);
    SetConferenceEndReason(logic_.get(), 78);
    SetConferenceEndReason(logic_.get(), 80); // the first reason stays
    RaiseAlarm(logic_.get(), 13, 1);
    RaiseAlarm(logic_.get(), 13, 2);
    RaiseAlarm(logic_.get(), 0, 1);
    EXPECT_EQ(2u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ALARM_RAISED).size());
    EXPECT_EQ(1, logic_->cpuAlarmLevel[13]);
    ClearAlarm(logic_.get(), 13);
    EXPECT_EQ(0u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED).size());
    EXPECT_TRUE(log.Contains("Using proxy alarm cleared"));

    ClearConferenceStatus(logic_.get());
    EXPECT_EQ(std::vector<uint32_t>{78}, Messages());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED).size());
    EXPECT_FALSE(logic_->cpuAlarmRaised[0]);
    EXPECT_EQ(APP_STATE_IDLE, State());
    EXPECT_EQ(105, logic_->pendingEndReason);
}

// ------------------------------------------------------------ joins without a router

using AppJoinOutcomeTest = AppJoinFixture;

// A join the user terminated before the participant exists ends BAD without
// a media object (so without touching the network) and reaches IDLE; a
// retry through the proxy to an IPv6-only router ends BAD at once.
TEST_F(AppJoinOutcomeTest, EarlyEndsAreBadAndTouchNoNetwork)
{
    ASSERT_TRUE(AppLogicStart(logic_.get(), "ep-join"));
    struct Case
    {
        const char* router;
        bool terminate;
        bool retry;
        const char* log;
    };
    const Case cases[] = {
        {kRouterUri, true, false, "got user cancel before CreateQelAppObj()"},
        {"ravu:conf-1@[::1]:5070;transport=TCP", false, true,
         "ZeltoRouter has only IPV6 address. Will not retry using ZeltoProxy"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.log);
        InternalWatch watch;
        LogCapture log;
        logic_->terminateRequested = c.terminate;
        logic_->joinRetry = c.retry;
        Join(c.router);
        ASSERT_TRUE(WaitUntil([&] { return State() == APP_STATE_IDLE; }));
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
        EXPECT_EQ(1u, watch.Count(APP_INTERNALEVENT_JOINTHREADEND_BAD));
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_EQ(nullptr, logic_->media);
        EXPECT_TRUE(NoWorkerRuns());
    }
    // The first attempt named the conference; the retry reported 1000.
    auto progress = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_900);
    ASSERT_EQ(1u, progress.size());
    ZeltoClientOutEventProgress_ first{};
    std::memcpy(&first, progress[0].bytes.data(), sizeof(first));
    EXPECT_STREQ("conf-1", first.caption);
    EXPECT_EQ(0u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000).size());
}

// The participant's constructor errors become the conference's end reason,
// which reaches the page when the failed join is cleared, after the
// creation failure (33).
TEST_F(AppJoinOutcomeTest, ConstructorErrorsBecomeEndReasons)
{
    ASSERT_TRUE(AppLogicStart(logic_.get(), "ep-join"));
    qeltest::Script({qeltest::Entry("eth0", "127.0.0.1")});
    RefreshStoredValidIpAddress(logic_.get());
    const std::pair<int32_t, uint32_t> cases[] = {{2, 101}, {4, 102}, {5, 103},
                                                  {6, 103}, {1, 45},  {8, 45}};
    for (const auto& [error, reason] : cases)
    {
        SCOPED_TRACE(error);
        events_.Clear();
        LogCapture log;
        AppConferenceTransportsFailParticipantForTesting(error);
        Join();
        ASSERT_TRUE(WaitUntil([&] { return State() == APP_STATE_IDLE && NoWorkerRuns(); }))
            << State() << log.Joined();
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
        EXPECT_TRUE(log.Contains("QelAppParticipantConstructEx() returned error = " +
                                 std::to_string(error)));
        EXPECT_EQ((std::vector<uint32_t>{33, reason}), Messages());
        EXPECT_EQ(nullptr, AppConferenceTransportsOf(logic_->media));
        EXPECT_EQ(QelAppParticipantGetUdpTransport(), Registered("UDP"));
    }
    AppConferenceTransportsFailParticipantForTesting(0);
}

// The main road: JOINING, the router accepts, JOINED with 900 naming the
// conference and 1200, the statistics thread runs; our leave, acknowledged
// by the router, ends in IDLE with 1201 and 1203 and no thread left.
TEST_F(AppJoinRouterTest, JoinLeaveAndClear)
{
    if (!inside_)
        return;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_EQ(1u, RouterPeerMembers(router_).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_900).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    EXPECT_TRUE(logic_->statThread.running);
    EXPECT_EQ((std::vector<int32_t>{3, 4}), PublicStates());

    LogCapture log;
    LeaveConference();
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("got leave completed callback"));
    EXPECT_FALSE(log.Contains("past QelQueuePop(), no callback"));
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED).size());
    EXPECT_EQ((std::vector<int32_t>{3, 4, 5, 5, 0}), PublicStates());
    EXPECT_EQ(nullptr, logic_->media->participant);
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
    EXPECT_EQ(QelAppParticipantGetTcpTransport(), Registered("TCP"));
}

// tshark on loopback sees the ICE checks of the media connections: STUN
// binding requests from the endpoint and the router's success responses.
TEST_F(AppJoinRouterTest, TsharkSeesTheConnectivityChecks)
{
    if (!inside_)
        return;
    const std::string capture = dir_.Path() + "/join.pcapng";
    LoopbackCapture tshark(capture);
    if (tshark.live())
    {
        Join();
        EXPECT_TRUE(Joined()) << RouterPeerEvents(router_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        LeaveConference();
        EXPECT_TRUE(Idle());
    }
    tshark.Stop();
    ASSERT_TRUE(tshark.live()) << "the capture did not start";
    const std::string types =
        Shell("tshark -r " + capture + " -Y stun -T fields -e stun.type 2>/dev/null");
    EXPECT_NE(std::string::npos, types.find("0x0001")) << types;
    EXPECT_NE(std::string::npos, types.find("0x0101")) << types;
}

// A refusal without a proxy to retry through ends the join with end reason
// 38; the router ending the call while JOINED clears the conference with
// 80 (a conference, not a point-to-point call).
TEST_F(AppJoinRouterTest, RefusalAndRemoteDisconnectEndTheConference)
{
    if (!inside_)
        return;
    LogCapture log;
    RouterPeerSetAnswer(router_, ROUTER_REFUSE, 1);
    Join();
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("JoinNAck() called!"));
    EXPECT_TRUE(HasMessage(38));

    RouterPeerSetAnswer(router_, ROUTER_ACCEPT, 0);
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    ASSERT_TRUE(RouterPeerEndCall(router_));
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(HasMessage(80));
    EXPECT_EQ(nullptr, logic_->media->participant);
}

// A refusal on the direct attempt with a ZeltoProxy available retries
// through it: RETRY, CLEANUP_RETRY, JOINING again with progress 1000; the
// router refuses the call through the relay too, and with no retry left
// that ends the join with "JoinNAck() called!" and end reason 38. A relay
// that does not answer leaves the second attempt without a participant
// (84): its media connections cannot be built (end reason 103).
TEST_F(AppJoinRouterTest, RefusalWithAProxyRetriesThroughIt)
{
    if (!inside_)
        return;
    qelpeer::ZeltoProxyRelay relay;
    for (bool relayAnswers : {true, false})
    {
        SCOPED_TRACE(relayAnswers);
        events_.Clear();
        InternalWatch watch;
        LogCapture log;
        const std::string proxy = relayAnswers ? relay.Address() : "127.0.0.1:9";
        ASSERT_TRUE(AppConfigurationAddZeltoProxy(&config_, proxy.c_str()));
        RouterPeerSetAnswer(router_, ROUTER_REFUSE, 1);
        Join();
        ASSERT_TRUE(
            WaitUntil([&] { return watch.Count(APP_INTERNALEVENT_JOINTHREADEND_RETRY) == 1; }));
        ASSERT_TRUE(Idle());
        EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000).size());
        EXPECT_EQ(1u, watch.Count(APP_INTERNALEVENT_CLEANUPTHREADEND));
        EXPECT_TRUE(log.Contains("Using ZeltoProxy at " + proxy + " for media"));
        EXPECT_EQ(relayAnswers, log.Contains("JoinNAck() called!"));
        EXPECT_EQ((relayAnswers ? std::vector<uint32_t>{38} : std::vector<uint32_t>{84, 103}),
                  Messages());
        ASSERT_TRUE(AppConfigurationClearZeltoProxies(&config_));
    }
}

// With a ZeltoProxy available a router that holds the call fires the retry
// timer after 6 s of the manual clock, 18 s in the limited-bandwidth mode
// ('Video Preferences' 3): TIMEOUT, then the leave and the cleanup of the
// retry.
TEST_F(AppJoinRouterTest, SilentRouterFiresTheRetryTimer)
{
    if (!inside_)
        return;
    constexpr QelTime kSecond = 1000LL * 1000 * 1000;
    ASSERT_TRUE(AppConfigurationAddZeltoProxy(&config_, "127.0.0.1:9"));
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    for (const auto& [preference, seconds] : {std::pair{1u, 6}, std::pair{3u, 18}})
    {
        SCOPED_TRACE(preference);
        InternalWatch watch;
        LogCapture log;
        AppConfigurationSetVideoPreferences(&config_, preference);
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        Join();
        ASSERT_TRUE(
            WaitUntil([&] { return log.Contains("returned from QelAppParticipantJoin()"); }));
        QelTimeAdvanceManualMonotonicTimeForTesting((seconds - 1) * kSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(0u, watch.Count(APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT));
        QelTimeAdvanceManualMonotonicTimeForTesting(1 * kSecond);
        ASSERT_TRUE(
            WaitUntil([&] { return watch.Count(APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT) == 1; }));
        EXPECT_TRUE(log.Contains("Join timeout happened"));
        ASSERT_TRUE(WaitUntil([&] { return watch.Count(APP_INTERNALEVENT_LEAVETHREADEND) == 1; }));
        QelTimeClearManualMonotonicTimeForTesting();
        ASSERT_TRUE(Idle());
    }
}

// Stop while JOINED leaves, stops and leaves no thread behind; a chat and a
// camera command racing the leave reach no participant that cleanup
// destroyed.
TEST_F(AppJoinRouterTest, StopAndCommandsRacingTheLeave)
{
    if (!inside_)
        return;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    std::atomic<bool> done{false};
    std::thread racer(
        [&]
        {
            ZeltoClientInEventGroupChat_ chat{};
            std::strcpy(chat.message, "hello");
            ZeltoClientInEventControlCamera_ camera{};
            while (!done)
            {
                AppFeccSendBroadcastTextMessage(&chat);
                AppFeccSendCameraControl(logic_.get(), &camera);
                std::this_thread::yield();
            }
        });
    LeaveConference();
    ASSERT_TRUE(Idle());
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_TRUE(AppLogicStop(logic_.get()));
    done = true;
    racer.join();
    EXPECT_EQ(APP_STATE_IDLE, State());
    EXPECT_TRUE(NoWorkerRuns());
}

} // namespace
