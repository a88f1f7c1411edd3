// Conferences the endpoint is told to join by a test conference manager
// through the real RAVO client; a silent router joined on the retry through
// the ZeltoProxy relay; and routers that stop answering: one that ignores
// our leave, one that goes silent while we are in the conference, and one
// that ends a point-to-point call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "AppJoinTestSupport.h"
#include "ManagerTestSupport.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugInTesting.h"
#include "Platform/Audio/QelAudioTesting.h"
#include "Products/Client/ClientLib/AppCertificateStoreInternal.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/Tests/ProxyTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavoClient.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/MediaPayload/QelMediaConnection.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/DeviceManager/Tests/QelDeviceTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "Tests/Peers/ImpairmentRelay/ImpairmentRelay.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

using namespace client_test;
using namespace join_test;

namespace
{

constexpr QelTime kSecond = 1000LL * 1000 * 1000;

// ------------------------------------------------------------ through the manager

constexpr const char* kManager = "manager-1";

// The logic registered with the test conference manager, the router beside.
class AppJoinManagerTest : public AppJoinRouterTest
{
  protected:
    void SetUp() override
    {
        AppJoinRouterTest::SetUp();
        if (!inside_ || IsSkipped() || HasFatalFailure())
            return;
        manager_ = std::make_unique<qelpeer::RavoManager>("127.0.0.1", kManager, "ep-join");
        manager_->Expect(QelCsRavoGetVersion());
        address_ = "127.0.0.1:" + std::to_string(manager_->port());
        ASSERT_TRUE(RegisterWithTheManager(logic_.get(), *manager_, kManager, address_));
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
    }
    void TearDown() override
    {
        if (inside_ && constructed_)
            AppLogicStop(logic_.get());
        if (manager_)
        {
            EXPECT_EQ(manager_->Problems(), std::vector<std::string>{});
        }
        manager_.reset();
        AppJoinRouterTest::TearDown();
    }

    std::string address_;
    std::unique_ptr<qelpeer::RavoManager> manager_;
};

// The manager's JoinConf names the router: JOINING, the router accepts,
// JOINED with 900 naming the conference and 1200, the statistics thread
// runs. The manager's LeaveConf makes the endpoint wait for the router,
// which ends the call: IDLE with the manager's end reason 77, 1201 and
// 1203, and no thread left.
TEST_F(AppJoinManagerTest, JoinConfJoinsTheRouterAndLeaveConfWaitsForIt)
{
    if (!inside_)
        return;
    LogCapture log;
    manager_->SendCommand(
        [](unsigned id, const std::string& sender) {
            return qelpeer::RavoManager::BuildJoinConf(id, sender, "conf-1", "router-1",
                                                       kRouterUri);
        });
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_TRUE(log.Contains("Request to join conference conf-1 at router router-1"));
    EXPECT_EQ(1u, RouterPeerMembers(router_).size());
    auto progress = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_900);
    ASSERT_EQ(1u, progress.size());
    ZeltoClientOutEventProgress_ first{};
    std::memcpy(&first, progress[0].bytes.data(), sizeof(first));
    EXPECT_STREQ("conf-1", first.caption);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    EXPECT_TRUE(logic_->statThread.running);
    EXPECT_EQ((std::vector<int32_t>{3, 4}), PublicStates());

    manager_->SendCommand([](unsigned id, const std::string& sender)
                          { return qelpeer::RavoManager::BuildCommand("LeaveConf", id, sender); });
    ASSERT_TRUE(
        WaitUntil([&] { return log.Contains("will wait for remote disconnect from router"); }));
    ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
    EXPECT_EQ(APP_STATE_JOINED, State());
    ASSERT_TRUE(RouterPeerEndCall(router_));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(std::vector<uint32_t>{77}, Messages());
    EXPECT_FALSE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED).empty());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED).size());
    EXPECT_EQ(nullptr, logic_->media->participant);
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
}

// ------------------------------------------------------------ the retry through the relay

size_t Count(const std::string& events, const std::string& line)
{
    size_t n = 0;
    for (size_t at = 0; (at = events.find(line, at)) != std::string::npos; at += line.size())
        n += (at == 0 || events[at - 1] == '\n') ? 1 : 0;
    return n;
}

// With a ZeltoProxy available, a router that holds the direct call fires the
// retry timer at 6 s of the manual clock: TIMEOUT, LEAVING_RETRY and
// CLEANUP_RETRY, then the second attempt calls the router through the
// relay (progress 1000 without a name) and joins, reported as 1204.
TEST_F(AppJoinRouterTest, ASilentRouterIsJoinedThroughTheZeltoProxyOnRetry)
{
    if (!inside_)
        return;
    qelpeer::ZeltoProxyRelay relay;
    InternalWatch watch;
    LogCapture log;
    const std::string port = std::to_string(relay.Port());
    ASSERT_TRUE(AppConfigurationAddZeltoProxy(&config_, ("127.0.0.1:" + port).c_str()));
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
    Join();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("returned from QelAppParticipantJoin()"); }));
    QelTimeAdvanceManualMonotonicTimeForTesting(6 * kSecond);
    ASSERT_TRUE(
        WaitUntil([&] { return watch.Count(APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Count(RouterPeerEvents(router_), "call") == 2; }))
        << RouterPeerEvents(router_);
    EXPECT_TRUE(log.Contains("Using ZeltoProxy at 127.0.0.1:" + port +
                             " for conference control signaling"));
    ASSERT_TRUE(RouterPeerAnswer(router_));
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_EQ(1u, watch.Count(APP_INTERNALEVENT_LEAVETHREADEND));
    EXPECT_EQ(1u, watch.Count(APP_INTERNALEVENT_CLEANUPTHREADEND));
    EXPECT_TRUE(log.Contains("Changing Call state to APP_STATE_LEAVING_RETRY"));
    EXPECT_TRUE(log.Contains("Changing Call state to APP_STATE_CLEANUP_RETRY"));
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_900).size());
    auto retried = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000);
    ASSERT_EQ(1u, retried.size());
    ZeltoClientOutEventProgress_ progress{};
    std::memcpy(&progress, retried[0].bytes.data(), sizeof(progress));
    EXPECT_STREQ("", progress.caption);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE_SILENT).size());
    EXPECT_EQ(0u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    LeaveWithTheRouterGone();
    ASSERT_TRUE(Idle()) << State();
}

// ------------------------------------------------------------ through a web proxy

// A join sent through the ZeltoProxy relay reaches the relay through the
// configured web proxy: squid on 8080, spoken to in the clear, or squid
// behind an stunnel TLS front on 443, spoken to in TLS. Squid's access log
// shows the CONNECT to the relay; tshark on loopback sees that CONNECT on
// 8080 and only TLS records on 443.
class AppJoinWebProxyTest : public AppJoinRouterTest
{
  protected:
    void JoinThrough(const char* port)
    {
        const std::string d = dir_.Path();
        ASSERT_EQ("", Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                            "-days 2 -subj /CN=proxy -addext subjectAltName=IP:127.0.0.1 "
                            "-keyout " +
                            d + "/proxy.key -out " + d + "/proxy.pem 2>/dev/null"));
        // The endpoint trusts the TLS front's certificate alone (this test
        // runs in a process of its own, inside its network namespace).
        ASSERT_TRUE(AppCertificateStoreSetPathToCertificateFile_(d.c_str(), ""));
        ASSERT_EQ("", Shell("cp " + d + "/proxy.pem " + AppCertificateStoreGetPath_() + " 2>&1"));
        client_test::TempDir squidDir;
        qeltest::Squid squid(squidDir.Path(), "", "", 8080);
        ASSERT_TRUE(squid.ok());
        qeltest::TlsFront front(d, 8080, d + "/proxy.pem", d + "/proxy.key", 443);
        ASSERT_TRUE(front.ok());
        qelpeer::ZeltoProxyRelay relay;
        const std::string tunnel = "127.0.0.1:" + std::to_string(relay.Port());
        ASSERT_TRUE(AppConfigurationAddZeltoProxy(&config_, tunnel.c_str()));
        AppConfigurationSetProxySettings(&config_, APP_PROXY_SETTINGS_MANUAL |
                                                       APP_PROXY_SETTINGS_MANUAL_PROXY);
        AppConfigurationSetWebProxyAddress(&config_, "127.0.0.1");
        AppConfigurationSetWebProxyPort(&config_, port);
        logic_->forceProxy = true;
        const std::string capture = d + "/proxy.pcapng";
        LoopbackCapture tshark(capture);
        const bool tls = std::string(port) == "443";
        if (tshark.live())
        {
            LogCapture log;
            Join();
            EXPECT_TRUE(Joined()) << RouterPeerEvents(router_);
            EXPECT_TRUE(log.Contains(std::string("Connecting through web proxy at 127.0.0.1:") +
                                     port +
                                     " for conference control signaling  with WebProxy "
                                     "TLS = " +
                                     (tls ? "1" : "0")));
            QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
            LeaveWithTheRouterGone();
            EXPECT_TRUE(Idle()) << State();
        }
        tshark.Stop();
        ASSERT_TRUE(tshark.live()) << "the capture did not start";
        EXPECT_TRUE(WaitUntil(
            [&] { return squid.AccessLog().find("CONNECT " + tunnel) != std::string::npos; },
            10000))
            << squid.AccessLog();
        const auto connects = [&](const char* onPort)
        {
            return Shell("tshark -r " + capture + " -Y 'tcp.port==" + onPort +
                         " && http.request.method == \"CONNECT\"' -T fields -e "
                         "http.request.uri 2>/dev/null");
        };
        EXPECT_NE(std::string::npos, connects("8080").find(tunnel)) << connects("8080");
        const std::string records = Shell("tshark -r " + capture +
                                          " -Y 'tcp.port==443 && tls.record' -T fields -e "
                                          "tls.record.content_type 2>/dev/null");
        if (tls)
        {
            EXPECT_NE(std::string::npos, records.find("23")) << records;
            EXPECT_EQ("", connects("443"));
        }
        else
        {
            EXPECT_EQ("", records);
        }
    }
};

TEST_F(AppJoinWebProxyTest, OnPort8080TheWebProxyIsSpokenToInTheClear)
{
    if (!inside_)
        return;
    JoinThrough("8080");
}

TEST_F(AppJoinWebProxyTest, OnPort443TheWebProxyIsSpokenToInTls)
{
    if (!inside_)
        return;
    JoinThrough("443");
}

// A router whose media sockets answer no connectivity checks: the
// signalling joins the conference, then the media's checks fail while
// JOINED (the ICE agent's own time-outs, some ten seconds), so the endpoint
// leaves the conference (the router sees it go, so the retried call meets
// no ghost of its own) and retries; with the checks answered again the
// retry joins (1204) and the conference ends as usual.
TEST_F(AppJoinRouterTest, ConnectivityChecksFailingInTheConferenceLeaveAndRetry)
{
    if (!inside_)
        return;
    InternalWatch watch;
    LogCapture log;
    RouterPeerDropStun(router_, true);
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    ASSERT_TRUE(WaitUntil([&] { return watch.Count(APP_INTERNALEVENT_LEAVE_AND_RETRY) == 1; }))
        << RouterPeerEvents(router_);
    RouterPeerDropStun(router_, false);
    EXPECT_TRUE(log.Contains("Got RTP session connectivity check failed callback is state " +
                             std::to_string(APP_STATE_JOINED)));
    ASSERT_TRUE(WaitUntil([&] { return watch.Count(APP_INTERNALEVENT_JOINTHREADEND_GOOD) == 2; }))
        << RouterPeerEvents(router_);
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_EQ(1u, RouterPeerMembers(router_).size()) << RouterPeerEvents(router_);
    EXPECT_EQ(1u, Count(RouterPeerEvents(router_), "left ravu:ep-join;transport=TCP"))
        << RouterPeerEvents(router_);
    EXPECT_TRUE(log.Contains("Changing Call state to APP_STATE_LEAVING_RETRY"));
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE_SILENT).size());
    LeaveConference();
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(RouterPeerMembers(router_).empty()) << RouterPeerEvents(router_);
}

// ------------------------------------------------------------ secured signalling and media

constexpr const char* kSecuredRouterUri = "ravu:conf-1@127.0.0.1:5071;transport=TLS";

// The router listening with TLS under a certificate for 127.0.0.1, made for
// the test and the one the endpoint's trust list holds.
class AppJoinSecuredRouterTest : public AppJoinRouterTest
{
  protected:
    void SetUp() override
    {
        routerListensAt_ = "127.0.0.1:5071";
        routerUri_ = kSecuredRouterUri;
        if (std::getenv("QEL_TEST_IN_NETNS") != nullptr)
        {
            routerCertificate_ = dir_.Path() + "/router.pem";
            routerKey_ = dir_.Path() + "/router.key";
            ASSERT_EQ("", Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                "-nodes -days 2 -subj /CN=router -addext "
                                "subjectAltName=IP:127.0.0.1 -keyout " +
                                routerKey_ + " -out " + routerCertificate_ + " 2>/dev/null"));
        }
        AppJoinRouterTest::SetUp();
        if (!inside_ || IsSkipped() || HasFatalFailure())
            return;
        // The trust list holds the router's certificate alone (this test
        // runs in a process of its own, inside its network namespace).
        ASSERT_TRUE(AppCertificateStoreSetPathToCertificateFile_(dir_.Path().c_str(), ""));
        ASSERT_EQ("", Shell(std::string("cp ") + routerCertificate_ + " " +
                            AppCertificateStoreGetPath_() + " 2>&1"));
    }
};

// With the manager connection secured the endpoint calls the router over
// TLS, verifying its certificate and host name, and offers SRTP keys, which
// the router answers with keys of its own: the join completes, and on
// loopback the signalling shows as TLS records only.
TEST_F(AppJoinSecuredRouterTest, SignallingIsTls)
{
    if (!inside_)
        return;
    const std::string capture = dir_.Path() + "/secured.pcapng";
    LoopbackCapture tshark(capture);
    if (tshark.live())
    {
        LogCapture log;
        AppConfigurationSetRavoSecured(&config_, 1);
        Join(kSecuredRouterUri);
        EXPECT_TRUE(Joined()) << RouterPeerEvents(router_);
        EXPECT_TRUE(log.Contains("Using TLS for conference control signaling with router"));
        EXPECT_TRUE(log.Contains("Using secured RTP for media transport"));
        LeaveConference();
        EXPECT_TRUE(Idle());
    }
    tshark.Stop();
    ASSERT_TRUE(tshark.live()) << "the capture did not start";
    const std::string records = Shell(
        "tshark -r " + capture +
        " -Y 'tcp.port==5071 && tls.record' -T fields -e tls.record.content_type 2>/dev/null");
    EXPECT_NE(std::string::npos, records.find("22")) << records; // handshake
    EXPECT_NE(std::string::npos, records.find("23")) << records; // application data
    // Nothing of the calls' text crosses in the clear.
    EXPECT_EQ("", Shell("tshark -r " + capture +
                        " -Y 'tcp.port==5071 && frame contains \"conf-1\"' 2>/dev/null"));
}

// The secured router's conference with a virtual microphone playing a
// tone. The microphone makes its blocks on the manual clock, which a thread
// of the test moves with real time, 10 ms a step, from the join on.
class AppJoinSecuredMediaTest : public AppJoinSecuredRouterTest
{
  protected:
    static constexpr uint32_t kMic = 31;

    void SetUp() override
    {
        if (std::getenv("QEL_TEST_IN_NETNS") != nullptr)
        {
            QelAudioInitialize(&kQelAudioVirtualOps);
            QelAudioVirtualReset();
            ASSERT_NO_FATAL_FAILURE(
                QelAddVirtualAudioDevice(kMic, "Secured microphone", true, false, 48000, 1, 480));
            QelAudioVirtualSetSine(kMic, 600, -12);
            devices_ = true;
        }
        AppJoinSecuredRouterTest::SetUp();
    }
    void TearDown() override
    {
        StopClock();
        AppJoinSecuredRouterTest::TearDown();
        if (devices_)
        {
            QelAudioVirtualReset();
            QelAudioInitialize(nullptr);
        }
    }
    void StartClock()
    {
        QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
        ticking_ = true;
        clock_ = std::thread(
            [this]
            {
                auto next = std::chrono::steady_clock::now();
                while (ticking_)
                {
                    QelAudioVirtualRun(QelTimeMsecs(10));
                    next += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(next);
                }
            });
    }
    void StopClock()
    {
        ticking_ = false;
        if (clock_.joinable())
            clock_.join();
    }
    // The master key and salt the endpoint offered on a connection, in hex.
    std::string OfferedKey(uint32_t mediaType)
    {
        QelLocalParticipant* local =
            QelAppParticipantGetLocalParticipant(&logic_->media->participant);
        QelMediaConnection* mc =
            local ? QelClientMediaSessionFindConnection(&local->mediaSession, mediaType) : nullptr;
        QelConnection offered;
        if (mc == nullptr || QelMediaConnectionGetLocalConnection(mc, &offered) == nullptr)
            return "";
        std::string hex;
        const QelSrtp* srtp = QelConnectionGetSrtp(&offered);
        if (srtp != nullptr && QelSrtpGetMasterKeyListSize(srtp) > 0)
        {
            const QelMasterKey* key = QelSrtpGetMasterKeyAtIndex(srtp, 0);
            char two[3];
            for (size_t i = 0; i < QelMasterKeyGetKeyLength(key); ++i)
                hex += (std::snprintf(two, sizeof two, "%02x", QelMasterKeyGetKey(key)[i]), two);
            for (size_t i = 0; i < QelMasterKeyGetSaltLength(key); ++i)
                hex += (std::snprintf(two, sizeof two, "%02x", QelMasterKeyGetSalt(key)[i]), two);
        }
        QelConnectionDestruct(&offered);
        return hex;
    }

    bool devices_ = false;
    std::atomic<bool> ticking_{false};
    std::thread clock_;
};

// The same packet, hex, with its sequence number moved on by 500: a packet
// not seen yet, whose authenticated header no longer matches its tag.
std::string Tampered(const std::string& hex)
{
    const unsigned sequence = std::stoul(hex.substr(4, 4), nullptr, 16);
    char moved[5];
    std::snprintf(moved, sizeof moved, "%04x", (sequence + 500) & 0xFFFF);
    return hex.substr(0, 4) + moved + hex.substr(8);
}

// Sends the hex bytes as one datagram to the loopback port.
bool SendHex(const std::string& hex, uint16_t port)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent =
        fd >= 0 && sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                          sizeof to) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
        close(fd);
    return sent;
}

// Secured, the endpoint's audio reaches the router as SRTP, and the RTCP
// of its video and audio connections as SRTCP, that the router's libsrtp2
// authenticates and decrypts under the keys the endpoint offered, every
// packet of them. A packet of the endpoint's audio from the wire is
// authenticated by libsrtp2 with its own ciphers, in a process of its own,
// too; the same packet with its header changed is refused by both.
TEST_F(AppJoinSecuredMediaTest, MediaFlowsAsSrtpTheRouterAuthenticates)
{
    if (!inside_)
        return;
    const std::string capture = dir_.Path() + "/srtp.pcapng";
    LoopbackCapture tshark(capture);
    ASSERT_TRUE(tshark.live()) << "the capture did not start";
    RouterPeerRelayMedia(router_);
    AppConfigurationSetRavoSecured(&config_, 1);
    StartClock();
    Join(kSecuredRouterUri);
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    constexpr uint32_t kVideo = 1, kAudio = 2;
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            return RouterPeerSrtpCounts(router_, kAudio).rtp > 20 &&
                   RouterPeerSrtpCounts(router_, kAudio).rtcp > 0 &&
                   RouterPeerSrtpCounts(router_, kVideo).rtcp > 0;
        },
        20000))
        << RouterPeerEvents(router_);
    const std::string audioKey = OfferedKey(QEL_SOURCETYPE_AUDIO);
    tshark.Stop();
    EXPECT_EQ(0u, RouterPeerSrtpCounts(router_, 0).failed);

    // One SRTP packet of the endpoint's audio, as it crossed loopback.
    const uint16_t audioPort = RouterPeerMediaPort(router_, kAudio, false);
    std::istringstream payloads(Shell("tshark -r " + capture +
                                      " -Y 'udp.dstport==" + std::to_string(audioPort) +
                                      "' -T fields -e udp.payload 2>/dev/null"));
    std::string genuine;
    for (std::string line; genuine.empty() && std::getline(payloads, line);)
        if (line.size() > 40 && (line[0] == '8' || line[0] == '9')) // RTP version 2
            genuine = line;
    ASSERT_FALSE(genuine.empty());
    const std::string tampered = Tampered(genuine);

    // libsrtp2 with its own ciphers, apart from the endpoint's plug-in.
    ASSERT_EQ(60u, audioKey.size());
    const std::string lines = "u " + genuine + "\nu " + tampered + "\n";
    const std::string answers =
        Shell("printf '" + lines + "' | " + SRTP_REFERENCE_PEER + " aes128-80 " + audioKey);
    std::istringstream answer(answers);
    std::string plain, refused;
    std::getline(answer, plain);
    std::getline(answer, refused);
    EXPECT_EQ(genuine.substr(0, 24), plain.substr(0, 24)) << answers; // the header, unchanged
    EXPECT_EQ(genuine.size() - 20, plain.size()) << answers;          // less the 80-bit tag
    EXPECT_EQ(0u, refused.rfind("error", 0)) << answers;

    // The router refuses the changed packet and counts it.
    ASSERT_TRUE(SendHex(tampered, audioPort));
    EXPECT_TRUE(WaitUntil([&] { return RouterPeerSrtpCounts(router_, kAudio).failed == 1; }, 5000));
    EXPECT_EQ(0u, RouterPeerSrtpCounts(router_, kVideo).failed);

    LeaveConference();
    ASSERT_TRUE(Idle());
    StopClock();
}

// Media both ways: a second member, the framework's test endpoint in a
// process of its own, joins the secured conference over TLS too, filming a
// test picture and playing a tone, and the router relays each member's SRTP
// to the other under the key it answered that member with. The router's
// libsrtp2 authenticates every packet of both members, the second member's
// video and both members' audio; the relayed packets are authenticated by
// the SRTP plug-in of each member.
TEST_F(AppJoinSecuredMediaTest, SrtpFlowsBothWaysThroughTheRouter)
{
    if (!inside_)
        return;
    const std::string d = dir_.Path();
    ASSERT_EQ("",
              Shell("sox -n -r 32000 -c 1 -b 16 " + d + "/tone.wav synth 8 sine 440 vol 0.5 2>&1"));
    ASSERT_EQ("", Shell("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=30 -frames:v 30 "
                        "-pix_fmt yuyv422 -f rawvideo " +
                        d + "/camera.yuyv 2>&1"));
    RouterPeerRelayMedia(router_);
    AppConfigurationSetRavoSecured(&config_, 1);
    uint64_t before[8] = {};
    SrtpStatsGetCountersForTesting(before);
    StartClock();
    Join(kSecuredRouterUri);
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    const pid_t member = qeltest::Spawn(
        {"sh", "-c",
         std::string("exec ") + QEL_APP_TEST_ENDPOINT + " --router '" + kSecuredRouterUri +
             "' --port 5075 --name B --seconds 6 --trust " + routerCertificate_ + " --mic " + d +
             "/tone.wav --camera " + d + "/camera.yuyv >" + d + "/member.txt 2>&1"});
    ASSERT_GT(member, 0);
    constexpr uint32_t kVideo = 1, kAudio = 2;
    uint64_t now[8] = {};
    const bool flowed = WaitUntil(
        [&]
        {
            SrtpStatsGetCountersForTesting(now);
            return RouterPeerMembers(router_).size() == 2 &&
                   RouterPeerSrtpCounts(router_, kVideo).rtp > 20 &&
                   RouterPeerSrtpCounts(router_, kAudio).rtp > 100 && now[4] - before[4] > 20;
        },
        20000);
    int status = 0;
    waitpid(member, &status, 0);
    const std::string said = Shell("cat " + d + "/member.txt");
    ASSERT_TRUE(flowed) << RouterPeerEvents(router_) << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    // What the second member's plug-in authenticated of what the router
    // relayed to it: our audio, and the RTCP.
    unsigned long long memberRtp = 0, memberRtcp = 0;
    const size_t at = said.find("\nsrtp ");
    ASSERT_NE(std::string::npos, at) << said;
    std::istringstream(said.substr(at + 6)) >> memberRtp >> memberRtcp;
    EXPECT_GT(memberRtp, 20u) << said;
    EXPECT_GT(memberRtcp, 0u) << said;
    EXPECT_EQ(0u, RouterPeerSrtpCounts(router_, 0).failed) << RouterPeerEvents(router_);
    LeaveConference();
    ASSERT_TRUE(Idle());
    StopClock();
}

// ------------------------------------------------------------ statistics end with the conference

using AppConferenceClearTest = AppJoinFixture;

// A conference that ends while its statistics thread runs (left after its
// media failed the connectivity checks while JOINED, which goes through
// EndJoin, or cleared by any other way) stops that thread: stop used to wait
// for it forever, and the next conference could not start its own.
TEST_F(AppConferenceClearTest, TheStatisticsThreadEndsWithTheConference)
{
    ASSERT_TRUE(AppLogicStart(logic_.get(), "ep-join"));
    const std::vector<std::function<void()>> endings = {
        [&] { ClearConferenceStatus(logic_.get()); },
        [&] { EndJoin(logic_.get(), true, false); },
    };
    for (const auto& end : endings)
    {
        UpdateState(logic_.get(), APP_STATE_JOINED);
        ASSERT_TRUE(AppLogicStartWorker(logic_.get(), &logic_->statThread, "AppLogicStatThread",
                                        StatisticsThreadEntry));
        AsEventThread(end);
        EXPECT_FALSE(logic_->statThread.running);
        EXPECT_EQ(APP_STATE_IDLE, State());
    }
    EXPECT_TRUE(AppLogicStop(logic_.get()));
}

// ------------------------------------------------------------ a router that stops answering

// The router behind a TCP link of the test's own (the URI's port in front,
// the router one port up): holding what crosses it makes the router look
// deaf and dumb to the endpoint while its calls stay up.
class AppJoinSilentRouterTest : public AppJoinRouterTest
{
  protected:
    AppJoinSilentRouterTest() { routerListensAt_ = "127.0.0.1:5071"; }
    void SetUp() override
    {
        AppJoinRouterTest::SetUp();
        if (!inside_ || IsSkipped() || HasFatalFailure())
            return;
        link_ = std::make_unique<qelpeer::ImpairmentRelay>(
            1,
            []
            {
                return static_cast<QelTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
            });
        ASSERT_EQ(5070, link_->AddTcp("127.0.0.1", 5070, "127.0.0.1:5071"));
        link_->Start();
    }
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        if (inside_ && constructed_)
            AppLogicStop(logic_.get());
        link_.reset();
        AppJoinRouterTest::TearDown();
    }
    // From now on nothing crosses the link (for an hour), and the clock is
    // the manual one, set to the real time.
    void Silence()
    {
        qelpeer::Impairment held;
        held.delay = 3600 * kSecond;
        link_->SetImpairment(held);
        QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
    }

    // Joined, then our leave meets a router gone silent: the leave thread
    // waits on its queue, the leave timer armed.
    void LeaveASilentRouter(LogCapture& log)
    {
        Join();
        ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
        Silence();
        LeaveConference();
        ASSERT_TRUE(
            WaitUntil([&] { return log.Contains("returned from QelAppParticipantLeave()"); }));
    }

    std::unique_ptr<qelpeer::ImpairmentRelay> link_;
};

// ------------------------------------------------------------ stop in the middle

// A stop of the library while a join or a leave waits on its queue with its
// timer armed, on the manual clock: stop ends the call and joins every
// thread, and the timer is gone, so the clock moved past it afterwards
// fires nothing.
class AppJoinStopTest : public AppJoinSilentRouterTest
{
  protected:
    bool Armed(QelTimer* AppLogic::*timer)
    {
        std::lock_guard<std::mutex> lock(logic_->joinTimerLock);
        return logic_.get()->*timer != nullptr;
    }
    // Stops the library on a thread of its own while the manual clock moves
    // a tick at a time (stop's wait for the call to end sleeps on it); once
    // stop has given up waiting, the clock moves at a quarter of real time
    // only, as the threads it joins may sleep too. The clock time it took.
    QelTime StopOnTheManualClock(LogCapture& log)
    {
        constexpr QelTime kTick = 25LL * 1000 * 1000;
        std::atomic<bool> done{false};
        std::thread stopper(
            [&]
            {
                EXPECT_TRUE(AppLogicStop(logic_.get()));
                done = true;
            });
        QelTime advanced = 0;
        while (!done)
        {
            QelTimeAdvanceManualMonotonicTimeForTesting(kTick);
            advanced += kTick;
            const bool gaveUp = log.Contains("application not in idle state even after wait");
            std::this_thread::sleep_for(std::chrono::milliseconds(gaveUp ? 100 : 5));
        }
        stopper.join();
        return advanced;
    }
    void ExpectEverythingEnded(LogCapture& log)
    {
        EXPECT_EQ(APP_STATE_IDLE, State());
        EXPECT_TRUE(NoWorkerRuns());
        EXPECT_FALSE(Armed(&AppLogic::joinRetryTimer));
        EXPECT_FALSE(Armed(&AppLogic::leaveTimer));
        AdvanceUntil([] { return false; }, 40);
        EXPECT_FALSE(log.Contains("Join timeout happened"));
        EXPECT_FALSE(log.Contains("Leave timer expired"));
    }
};

// The join waits for a router that holds the call, its 6 s retry timer
// armed (a ZeltoProxy is available): stop, within those 6 s, ends it.
TEST_F(AppJoinStopTest, StopWhileTheJoinWaitsCancelsTheRetryTimer)
{
    if (!inside_)
        return;
    ASSERT_TRUE(AppConfigurationAddZeltoProxy(&config_, "127.0.0.1:9"));
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
    LogCapture log;
    Join();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("returned from QelAppParticipantJoin()"); }));
    ASSERT_TRUE(Armed(&AppLogic::joinRetryTimer));
    EXPECT_LT(StopOnTheManualClock(log), 6 * kSecond);
    ExpectEverythingEnded(log);
}

// The leave waits for a router gone silent, its 30 s leave timer armed.
TEST_F(AppJoinStopTest, StopWhileTheLeaveWaitsCancelsTheLeaveTimer)
{
    if (!inside_)
        return;
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(LeaveASilentRouter(log));
    ASSERT_TRUE(Armed(&AppLogic::leaveTimer));
    EXPECT_LT(StopOnTheManualClock(log), 30 * kSecond);
    ExpectEverythingEnded(log);
}

// Our leave finds no answer: the leave thread waits for the whole 30 s leave
// timer of the manual clock, then the conference is cleared as usual.
TEST_F(AppJoinSilentRouterTest, ALeaveTheRouterIgnoresEndsWithTheLeaveTimer)
{
    if (!inside_)
        return;
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(LeaveASilentRouter(log));
    EXPECT_EQ(29, AdvanceUntil([] { return false; }, 29));
    EXPECT_EQ(APP_STATE_LEAVING, State());
    EXPECT_FALSE(log.Contains("Leave timer expired"));
    AdvanceUntil([&] { return log.Contains("Leave timer expired"); }, 2);
    EXPECT_TRUE(log.Contains("Leave timer expired"));
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("past QelQueuePop(), no callback"));
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED).size());
    EXPECT_EQ((std::vector<int32_t>{3, 4, 5, 5, 0}), PublicStates());
    EXPECT_EQ(nullptr, logic_->media->participant);
}

// A router gone silent while we are in the conference: the session's
// watchdog gives up within a minute of the manual clock, the disconnect
// carries the lost-connection flag, and the conference ends with 78.
TEST_F(AppJoinSilentRouterTest, ARouterGoneSilentEndsTheConferenceWith78)
{
    if (!inside_)
        return;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    Silence();
    LogCapture log;
    // The clock goes on until the endpoint is idle, not only until it has
    // left the joined state: on a loaded machine the watchdog can give up
    // late in the advance, and timers armed after it on the manual clock
    // would then wait for the real clock to catch up once it is cleared.
    AdvanceUntil([&] { return State() == APP_STATE_IDLE; }, 120);
    QelTimeClearManualMonotonicTimeForTesting();
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("Connection to server lost"));
    EXPECT_EQ(std::vector<uint32_t>{78}, Messages());
    EXPECT_EQ(nullptr, logic_->media->participant);
}

// The router ending a point-to-point call: the remote disconnect without
// the lost-connection flag ends it with 39 (a conference gets 80).
TEST_F(AppJoinRouterTest, TheRouterEndingAPointToPointCallGives39)
{
    if (!inside_)
        return;
    logic_->directCall = true;
    Join();
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    ASSERT_TRUE(RouterPeerEndCall(router_));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(std::vector<uint32_t>{39}, Messages());
}

} // namespace
