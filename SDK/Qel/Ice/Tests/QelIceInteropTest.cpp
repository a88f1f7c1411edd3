// Gathering through the real UDP transport against coturn's turnserver in
// STUN-only mode: on loopback (the mapped address is the host's own, so the
// server-reflexive candidate is a duplicate), and from behind the
// masquerading router namespace, where the candidate becomes valid, takes
// the default and keeps the mapping alive; tshark there dissects what the
// agent sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "QelIceTestSupport.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelRouterNamespaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"

using qelicetest::Candidates;
using qelicetest::Seen;

namespace
{

struct Done
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool allValid = false;
    static void Callback(QelIceMediaStream*, bool done, bool allValid, void* data)
    {
        auto* self = static_cast<Done*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->done = done;
        self->allValid = allValid;
        self->changed.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return done; });
    }
};

// Waits until a UDP listener on port 3478 shows up (command: ss, maybe in
// another namespace).
bool WaitForListener(const std::string& ss)
{
    for (int i = 0; i < 100; ++i)
    {
        if (qeltest::Shell(ss).find("3478") != std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

// The module is initialised before the engine is built and after it is gone.
struct IceModule
{
    IceModule() { EXPECT_TRUE(QelIceInitialize()); }
    ~IceModule() { QelIceUninitialize(); }
};

// A program started for the test, ended with it however the test ends.
struct Child
{
    pid_t pid;
    ~Child() { qeltest::Stop(pid); }
};

// The real agent: UDP transport on a socket engine, timers on a timer loop.
class RealAgent
{
  public:
    RealAgent()
    {
        runner_.Start();
        EXPECT_NE(nullptr,
                  QelUdpTransportConstruct(&udp_, &runner_.engine, QelMallocAllocatorGet()));
        EXPECT_NE(nullptr,
                  QelTimerLoopConstruct(&loop_, "IceTimers", 0, 1, QelMallocAllocatorGet()));
        EXPECT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session, QelTimerLoopGetTimerManager(&loop_),
                                                   QelMallocAllocatorGet()));
        QelIceMultimediaSessionSetOfferer(&session, true);
    }
    ~RealAgent()
    {
        if (haveStream_)
            QelIceMediaStreamDestruct(&stream);
        QelIceMultimediaSessionDestruct(&session);
        QelTimerLoopStop(&loop_);
        QelTimerLoopDestruct(&loop_);
        QelUdpTransportDestruct(&udp_);
    }
    QelTransport* transport() { return QelUdpTransportGetTransport(&udp_); }
    void Gather(const char* local, Done* done)
    {
        qelicetest::Addresses addresses(transport(), {local});
        ASSERT_NE(nullptr,
                  QelIceMediaStreamConstruct(&stream, 1, &session, &addresses.vector, nullptr,
                                             nullptr, nullptr, QelMallocAllocatorGet()));
        haveStream_ = true;
        ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream, Done::Callback, done));
        ASSERT_TRUE(done->Wait());
    }
    std::vector<Seen> Local() { return Candidates(&stream, 1); }

    QelIceMultimediaSession session;
    QelIceMediaStream stream;

  private:
    IceModule module_;
    qeltest::EngineRunner runner_;
    QelUdpTransport udp_;
    QelTimerLoop loop_;
    bool haveStream_ = false;
};

const std::vector<std::string> kStunOnly = {"turnserver", "-n",       "-S",        "-z",
                                            "--no-cli",   "--no-tls", "--no-dtls", "-p",
                                            "3478",       "-l",       "stdout",    "--simple-log"};

TEST(IceInteropTest, LoopbackServerMapsToTheHostItself)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (qeltest::Shell("command -v turnserver").empty())
        GTEST_SKIP() << "turnserver (coturn) is not available";
    std::vector<std::string> argv = kStunOnly;
    argv.insert(argv.end(), {"-L", "127.0.0.1"});
    Child server{qeltest::Spawn(argv)};
    ASSERT_TRUE(WaitForListener("ss -Hlun 'sport = :3478'"));
    {
        RealAgent agent;
        ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&agent.session, "127.0.0.1", 3478));
        Done done;
        agent.Gather("127.0.0.1:0", &done);
        EXPECT_TRUE(done.allValid);
        std::vector<Seen> seen = agent.Local();
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Duplicate, seen[1].state);
        EXPECT_EQ(seen[0].address, seen[1].address);
        EXPECT_TRUE(seen[0].isDefault);
    }
}

TEST(IceInteropTest, BehindMasqueradingRouterTheCandidateIsValidAndKeptAlive)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (qeltest::Shell("command -v turnserver").empty() ||
        qeltest::Shell("command -v nft").empty() || qeltest::Shell("command -v tshark").empty())
        GTEST_SKIP() << "turnserver, nft or tshark is not available";
    qeltest::MasqueradingRouter router;
    router.Build();
    router.SetRate("10mbit");
    router.SetLossPercent(0);
    std::vector<std::string> argv = kStunOnly;
    argv.insert(argv.end(), {"-L", qeltest::MasqueradingRouter::kOutside});
    Child server{qeltest::MasqueradingRouter::SpawnOutside(argv)};
    ASSERT_TRUE(
        WaitForListener(qeltest::MasqueradingRouter::InOutside("ss -Hlun 'sport = :3478'")));
    std::string capture = std::string("/tmp/qel-ice-") + std::to_string(getpid()) + ".pcapng";
    Child tshark{qeltest::MasqueradingRouter::SpawnOutside(
        {"tshark", "-q", "-i", "s0", "-f", "udp port 3478", "-w", capture})};
    // tshark loads every dissector before it captures: on a busy machine that
    // alone can take well over ten seconds.
    for (int i = 0; i < 1200 && access(capture.c_str(), F_OK) != 0; ++i)
        usleep(50000);
    ASSERT_EQ(0, access(capture.c_str(), F_OK)) << "tshark did not start capturing";
    usleep(300000);
    {
        RealAgent agent;
        QelIceMultimediaSessionSetKeepaliveTimeInterval(&agent.session, QelTimeMsecs(300));
        ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(
            &agent.session, qeltest::MasqueradingRouter::kOutside, 3478));
        Done done;
        agent.Gather("10.0.0.2:0", &done);
        EXPECT_TRUE(done.allValid);
        std::vector<Seen> seen = agent.Local();
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, seen[1].state);
        EXPECT_EQ(0u, seen[1].address.find("198.51.100.1:")) << seen[1].address;
        EXPECT_TRUE(seen[1].isDefault);
        EXPECT_FALSE(seen[0].isDefault);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, agent.Local()[1].state);
    }
    usleep(300000);
    qeltest::Stop(tshark.pid);
    tshark.pid = 0;
    // Binding requests as tshark dissects them: the first and at least two
    // keepalives, none with USERNAME, MESSAGE-INTEGRITY or FINGERPRINT.
    std::string requests = qeltest::Shell("tshark -r " + capture +
                                          " -Y 'stun.type == 0x0001' -T fields -e stun.att.type");
    std::string attributes = qeltest::Shell("tshark -r " + capture +
                                            " -Y 'stun.type == 0x0001 && (stun.att.type == 0x0006"
                                            " || stun.att.type == 0x0008 || stun.att.type == "
                                            "0x8028)' -T fields -e frame.number");
    size_t count = 0;
    for (char c : requests)
        count += c == '\n';
    EXPECT_GE(count, 3u) << requests;
    EXPECT_TRUE(attributes.empty()) << attributes;
    unlink(capture.c_str());
}

// coturn's STUN client sends a plain Binding request, as any STUN client
// that is not an ICE agent would: a host candidate refuses it for lacking
// the credentials.
TEST(IceInteropTest, PlainStunClientAtAHostCandidateIsToldUsernameRequired)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (qeltest::Shell("command -v turnutils_stunclient").empty())
        GTEST_SKIP() << "turnutils_stunclient (coturn) is not available";
    RealAgent agent;
    Done done;
    agent.Gather("127.0.0.1:0", &done);
    std::string host = agent.Local()[0].address;
    std::string port = host.substr(host.find(':') + 1);
    std::string output =
        qeltest::Shell("timeout 10 turnutils_stunclient -p " + port + " 127.0.0.1 2>&1");
    EXPECT_NE(std::string::npos, output.find("The response is an error 401 (USERNAME required)"))
        << output;
}

} // namespace
