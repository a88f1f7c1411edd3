// One whole endpoint (the host program with its client library) driven only
// through the page's JSON, on loopback in a private network namespace: it
// signs in at the portal, its conference manager tells it to join the
// router's conference, and the page's leave ends the conference. What the
// page sees is the endpoint's own account of the call.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Os/QelTime.h"
// After the time module, which it uses without including.
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

const char kRouterUri[] = "ravu:conf-one@127.0.0.1:5070;transport=TCP";

class EndToEndJoinTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        folder_ = e2e::PrepareHostNamespace("join");
        ASSERT_FALSE(folder_.empty());
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        frameworkUp_ = true;
        ASSERT_TRUE(QelCsRavoInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(nullptr, router_);
        portal_ = std::make_unique<qelpeer::PortalSoapPeer>();
        manager_ = std::make_unique<qelpeer::RavoManager>("127.0.0.1", "manager-1", "ep-1");
        ASSERT_TRUE(manager_->ok());
        manager_->SetParticipantId("participant-1");
        portal_->AddUser("user1", "pw");
        portal_->SetUserManager("user1", "manager-1", manager_->AddressText());
        ASSERT_TRUE(sound_.Start(folder_ + "/pulse")) << sound_.log();
        ASSERT_TRUE(display_.Start("1280x720x24", true)) << "no Xvfb with GLX";
        host_ = std::make_unique<e2e::Host>(
            e2e::HostOptions(folder_ + "/host", display_.display(), sound_.Address()));
        ASSERT_TRUE(host_->started());
    }

    void TearDown() override
    {
        if (!inside_)
            return;
        host_.reset();
        display_.Stop();
        sound_.Stop();
        manager_.reset();
        portal_.reset();
        if (router_)
            RouterPeerDestroy(router_);
        if (frameworkUp_)
            QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
        if (!HasFailure())
            std::filesystem::remove_all(folder_);
    }

    // "InEventStart", then "InEventLogin" at the portal, whose answer names
    // the manager; the endpoint registers with it (out-event 400).
    void StartAndSignIn()
    {
        ASSERT_EQ("ZeltoClient started", e2e::StartLibrary(*host_, 60000)) << host_->Transcript();
        Json::Value login;
        login["type"] = "InEventLogin";
        login["portalUri"] = portal_->ServicesUrl();
        login["userName"] = "user1";
        login["userPass"] = "pw";
        host_->Send(login);
        qelpeer::RavoDocument join;
        ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                      QELCSRAVOPARSERNOTIFICATION_Join, &join, 0, 30))
            << host_->Transcript();
        bool registered = false;
        for (int attempt = 0; attempt < 40 && !registered; ++attempt)
        {
            const size_t from = host_->Count();
            manager_->SendCommand(ravotest::StartUpdates);
            registered = !host_->WaitForCode(400, 500, from).isNull();
        }
        ASSERT_TRUE(registered) << host_->Transcript();
    }

    // The call states the page was told from frame `from` on, in order.
    std::vector<std::string> CallStates(size_t from)
    {
        std::vector<std::string> states;
        const std::vector<Json::Value> frames = host_->Received();
        for (size_t i = from; i < frames.size(); ++i)
            if (frames[i].isObject() && frames[i]["code"].asInt() == 2500)
                states.push_back(frames[i]["params"]["callState"].asString());
        return states;
    }

    // The index of the first frame with the code from `from` on (-1: none).
    long IndexOf(int code, size_t from = 0)
    {
        const std::vector<Json::Value> frames = host_->Received();
        for (size_t i = from; i < frames.size(); ++i)
            if (frames[i].isObject() && frames[i]["code"].asInt() == code)
                return static_cast<long>(i);
        return -1;
    }

    // The host: this process's child running the host program (0: none).
    static pid_t HostPid()
    {
        const std::string parent = std::to_string(getpid());
        for (const auto& process : std::filesystem::directory_iterator("/proc"))
        {
            const std::string stat = e2e::ReadFile(process.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos &&
                stat.compare(close + 4, parent.size() + 1, parent + " ") == 0 &&
                e2e::ReadFile(process.path().string() + "/cmdline").find(ZCFW_HOST_EXE) == 0)
                return static_cast<pid_t>(std::stol(process.path().filename().string()));
        }
        return 0;
    }

    // Whether the host has a thread of that name (as the OS shows it, cut to
    // 15 characters).
    static bool HostRunsThread(const std::string& name)
    {
        std::error_code error;
        const std::string task = "/proc/" + std::to_string(HostPid()) + "/task";
        for (const auto& thread : std::filesystem::directory_iterator(task, error))
            if (e2e::ReadFile(thread.path().string() + "/comm") == name + "\n")
                return true;
        return false;
    }

    // The local ports of the host's UDP sockets, as ss lists them.
    static std::set<std::string> HostUdpPorts()
    {
        std::set<std::string> ports;
        std::istringstream lines(e2e::Shell("ss -Hunap 2>/dev/null"));
        const std::string host = "pid=" + std::to_string(HostPid()) + ",";
        for (std::string line; std::getline(lines, line);)
        {
            if (line.find(host) == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string state, rq, sq, local;
            fields >> state >> rq >> sq >> local;
            ports.insert(local.substr(local.rfind(':') + 1));
        }
        return ports;
    }

    // The manager's JoinConf naming the router; 1200 after frame `from`.
    void JoinTheRouter(size_t from)
    {
        manager_->SendCommand(
            [](unsigned id, const std::string& sender) {
                return qelpeer::RavoManager::BuildJoinConf(id, sender, "conf-one", "router-1",
                                                           kRouterUri);
            });
        ASSERT_FALSE(host_->WaitForCode(1200, 30000, from).isNull())
            << host_->Transcript() << RouterPeerEvents(router_);
    }

    bool inside_ = false;
    bool frameworkUp_ = false;
    std::string folder_;
    RouterPeer* router_ = nullptr;
    std::unique_ptr<qelpeer::PortalSoapPeer> portal_;
    std::unique_ptr<qelpeer::RavoManager> manager_;
    e2e::SoundServer sound_;
    XvfbServer display_;
    std::unique_ptr<e2e::Host> host_;
};

// The main road: signed in, the manager's JoinConf gives 900 naming the
// conference, "Joining", the router accepts, "InConference" and 1200, and
// the statistics thread runs; "InEventLeave", acknowledged by the router,
// ends in 1201 and 1203 and "Idle"; the host then stops cleanly.
TEST_F(EndToEndJoinTest, TheManagersJoinEntersTheConferenceAndThePagesLeaveEndsIt)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(StartAndSignIn());
    const size_t before = host_->Count();
    ASSERT_NO_FATAL_FAILURE(JoinTheRouter(before));
    const Json::Value progress = host_->WaitForCode(900, 0, before);
    EXPECT_EQ("conf-one", progress["params"]["caption"].asString()) << progress;
    EXPECT_EQ((std::vector<std::string>{"Joining", "InConference"}), CallStates(before));
    EXPECT_LT(IndexOf(900, before), IndexOf(1200, before));
    EXPECT_EQ(1u, RouterPeerMembers(router_).size());
    EXPECT_TRUE(HostRunsThread("AppLogicStatThr"));

    const size_t joined = host_->Count();
    Json::Value leave;
    leave["type"] = "InEventLeave";
    host_->Send(leave);
    ASSERT_FALSE(host_->WaitForCode(1203, 30000, joined).isNull()) << host_->Transcript();
    // 1201 follows the clearing (1203) when no end reason was pending: it
    // may still be on its way when 1203 is read.
    EXPECT_FALSE(host_->WaitForCode(1201, 10000, joined).isNull()) << host_->Transcript();
    const std::vector<std::string> states = CallStates(joined);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ("Idle", states.back());
    const std::string logs = host_->Logs();
    EXPECT_NE(std::string::npos, logs.find("got leave completed callback"));
    EXPECT_EQ(std::string::npos, logs.find("past QelQueuePop(), no callback"));
    EXPECT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).empty(); }, 10000))
        << RouterPeerEvents(router_);
    EXPECT_FALSE(HostRunsThread("AppLogicStatThr"));

    host_->CloseInput();
    EXPECT_EQ(0, host_->Wait(30000)) << host_->StderrText();
    EXPECT_EQ(std::string::npos, host_->StderrText().find("Sanitizer")) << host_->StderrText();
}

// Media flows: with a second member in the conference (the framework's test
// endpoint playing a tone and filming a test picture) and the router
// relaying, tshark, decoding the router's media ports as RTP, sees the
// host's RTP go to the router and the other member's come back to it on the
// video and the audio connection, each way with a dynamic payload type the
// calls negotiated (the same for video); and the ICE checks, STUN binding
// requests and success responses.
TEST_F(EndToEndJoinTest, TsharkSeesRtpBothWaysAndTheConnectivityChecks)
{
    if (!inside_)
        return;
    RouterPeerRelayMedia(router_);
    ASSERT_EQ("", e2e::Shell("sox -n -r 32000 -c 1 -b 16 " + folder_ +
                             "/tone.wav synth 8 sine 600 vol 0.5 2>&1"));
    ASSERT_EQ("", e2e::Shell("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=30 "
                             "-frames:v 30 -pix_fmt yuyv422 -f rawvideo " +
                             folder_ + "/camera.yuyv 2>&1"));
    ASSERT_NO_FATAL_FAILURE(StartAndSignIn());
    const std::string capture = folder_ + "/media.pcapng";
    const pid_t tshark = qeltest::Spawn({"tshark", "-q", "-i", "lo", "-w", capture});
    ASSERT_GT(tshark, 0);
    const bool live = qeltest::WaitUntilCaptureIsLive(capture);
    std::set<std::string> host;
    if (live)
    {
        ASSERT_NO_FATAL_FAILURE(JoinTheRouter(host_->Count()));
        const pid_t member = qeltest::Spawn(
            {"sh", "-c",
             std::string("exec ") + QEL_APP_TEST_ENDPOINT + " --router '" + kRouterUri +
                 "' --port 5075 --name B --seconds 5 --mic " + folder_ + "/tone.wav --camera " +
                 folder_ + "/camera.yuyv >" + folder_ + "/member.txt 2>&1"});
        ASSERT_GT(member, 0);
        EXPECT_TRUE(e2e::WaitUntil([&] { return RouterPeerMembers(router_).size() == 2; }, 20000))
            << RouterPeerEvents(router_);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        host = HostUdpPorts();
        int status = 0;
        waitpid(member, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << e2e::ReadFile(folder_ + "/member.txt");
        Json::Value leave;
        leave["type"] = "InEventLeave";
        const size_t joined = host_->Count();
        host_->Send(leave);
        EXPECT_FALSE(host_->WaitForCode(1203, 30000, joined).isNull()) << host_->Transcript();
        EXPECT_TRUE(qeltest::WaitUntilCaptureHoldsEverythingSent(capture));
    }
    kill(tshark, SIGINT);
    int status = 0;
    waitpid(tshark, &status, 0);
    ASSERT_TRUE(live) << "the capture did not start";
    const std::string stun =
        e2e::Shell("tshark -r " + capture + " -Y stun -T fields -e stun.type 2>/dev/null");
    EXPECT_NE(std::string::npos, stun.find("0x0001")) << stun;
    EXPECT_NE(std::string::npos, stun.find("0x0101")) << stun;
    for (uint32_t connection : {1u, 2u})
    {
        SCOPED_TRACE(connection == 1 ? "video" : "audio");
        const std::string router = std::to_string(RouterPeerMediaPort(router_, connection, false));
        std::istringstream packets(e2e::Shell("tshark -r " + capture + " -d udp.port==" + router +
                                              ",rtp -Y rtp.p_type -T fields -e udp.srcport "
                                              "-e udp.dstport -e rtp.p_type 2>/dev/null"));
        std::map<std::string, size_t> sent, received; // packets by payload type
        for (std::string line; std::getline(packets, line);)
        {
            std::istringstream fields(line);
            std::string from, to, type;
            fields >> from >> to >> type;
            if (to == router && host.count(from))
                ++sent[type];
            if (from == router && host.count(to))
                ++received[type];
        }
        // The payload type that carries the media (the most packets); a
        // video connection also carries a few of a second format.
        auto main = [](const std::map<std::string, size_t>& byType)
        {
            std::string best;
            for (const auto& [type, n] : byType)
                if (best.empty() || n > byType.at(best))
                    best = type;
            return best;
        };
        ASSERT_FALSE(sent.empty()) << RouterPeerEvents(router_);
        ASSERT_FALSE(received.empty()) << RouterPeerEvents(router_);
        // Dynamic payload types, as the calls negotiated them: each member
        // has its own for audio (the codec it chose), so the relayed audio
        // may carry another than the host's.
        for (const std::string& type : {main(sent), main(received)})
        {
            EXPECT_GE(std::stoi(type), 96);
            EXPECT_LE(std::stoi(type), 127);
        }
        if (connection == 1)
        {
            EXPECT_EQ(main(sent), main(received));
        }
        const std::string kind = connection == 1 ? "video" : "audio";
        RecordProperty(kind + "_payload_type_sent", main(sent));
        RecordProperty(kind + "_payload_type_received", main(received));
        RecordProperty(kind + "_packets_sent", std::to_string(sent.at(main(sent))));
        RecordProperty(kind + "_packets_received", std::to_string(received.at(main(received))));
    }
}

} // namespace
