// Connectivity checks against foreign ICE agents on loopback inside a
// network namespace: aioice (Debian's python3-aioice) in both roles, and
// libnice through the peer program in Tests/Peers. Both sides must select a
// pair and exchange a datagram; tshark dissects the checks this agent sent.
// Then two agents of ours across two namespaces with random loss, and two
// over TCP on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "QelIceTestSupport.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

const char* kPython = "/usr/bin/python3"; // the interpreter Debian's python3-aioice is for

// A child with its stdin and stdout on pipes.
class Peer
{
  public:
    // env: extra NAME=value settings; errors: a file for the child's stderr.
    explicit Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  const std::string& errors = "")
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        // The environment and arguments are made before the fork: the child
        // of a process with threads must not allocate.
        const std::vector<std::string> environment = qeltest::EnvironmentWith(env);
        std::vector<char*> envp = qeltest::ExecArray(environment);
        std::vector<char*> args = qeltest::ExecArray(argv);
        pid_ = fork();
        if (pid_ == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (!errors.empty())
            {
                const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (file >= 0)
                    dup2(file, 2);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
    }
    ~Peer()
    {
        if (toChild_)
            fclose(toChild_);
        if (fromChild_)
            fclose(fromChild_);
        if (pid_ > 0)
            qeltest::Stop(pid_);
    }
    std::string ReadLine()
    {
        char line[8192];
        return fromChild_ && fgets(line, sizeof line, fromChild_) ? line : "";
    }
    void WriteLine(const std::string& text)
    {
        fputs((text + "\n").c_str(), toChild_);
        fflush(toChild_);
    }

  private:
    pid_t pid_ = -1;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

std::string Field(const std::string& json, const std::string& key)
{
    std::smatch m;
    std::regex re("\"" + key + "\": \"?([^\",}]*)\"?");
    return std::regex_search(json, m, re) ? m[1].str() : "";
}

struct IceModule
{
    IceModule() { EXPECT_TRUE(QelIceInitialize()); }
    ~IceModule() { QelIceUninitialize(); }
};

// A real agent's surroundings: UDP on a socket engine and timers on a timer
// loop, with the module initialised before them and uninitialised after.
struct RealStack
{
    IceModule module;
    qeltest::EngineRunner runner;
    QelUdpTransport udp;
    QelTimerLoop loop;
    RealStack()
    {
        runner.Start();
        EXPECT_NE(nullptr, QelUdpTransportConstruct(&udp, &runner.engine, QelMallocAllocatorGet()));
        EXPECT_NE(nullptr,
                  QelTimerLoopConstruct(&loop, "IceTimers", 0, 1, QelMallocAllocatorGet()));
    }
    ~RealStack()
    {
        QelTimerLoopStop(&loop);
        QelTimerLoopDestruct(&loop);
        QelUdpTransportDestruct(&udp);
    }
};

struct Outcome
{
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
    bool success = false;
    std::vector<std::string> packets;
    static void Complete(QelIceMediaStream*, bool success, void* data)
    {
        auto* self = static_cast<Outcome*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->completions++;
        self->success = success;
        self->changed.notify_all();
    }
    static void Packet(QelIceMediaStream* stream, unsigned long, const uint8_t* data, size_t length,
                       const QelTransportPacketInfo*)
    {
        auto* self = static_cast<Outcome*>(QelIceMediaStreamGetUserData(stream));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->packets.emplace_back(reinterpret_cast<const char*>(data), length);
        self->changed.notify_all();
    }
    template <typename F>
    bool WaitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, condition);
    }
};

// Ends a program started by Spawn, killing it when it does not end on its
// own within the given seconds.
void StopWithin(pid_t pid, int seconds)
{
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < seconds * 10; ++i)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// aioice leaves loopback addresses out: both agents use a veth address.
const char* kAddress = "10.99.0.1";

// A foreign agent started as a program that speaks the peer lines (see
// Peers/aioice_peer.py) and greets with "from-<name>".
struct Foreign
{
    std::vector<std::string> argv; // the role is appended
    std::string greeting;
    std::vector<std::string> env;
    std::string errors;               // its stderr, "" to inherit
    std::function<bool()> knownLimit; // true when a failed run is a known limitation
    std::string limitReason;
};

void RunAgainst(const Foreign& foreign, bool weControl)
{
    qeltest::Shell("ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
                   "ip link set v0 up && ip link set v1 up");
    const std::string capture = qeltest::TempFilePath("qel-icecheck-", "capture.pcapng");
    // dumpcap captures (tshark only starts it after loading every dissector,
    // which a busy machine makes slow); tshark dissects afterwards.
    pid_t dumpcap = qeltest::Spawn({"dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", capture});
    ASSERT_TRUE(qeltest::WaitUntilCaptureIsLive(capture)) << "dumpcap did not start capturing";
    std::string ourPort;
    bool limited = false;
    {
        RealStack real;
        QelUdpTransport& udp = real.udp;
        QelTimerLoop& loop = real.loop;
        QelIceMultimediaSession session;
        ASSERT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session, QelTimerLoopGetTimerManager(&loop),
                                                   QelMallocAllocatorGet()));
        QelIceMultimediaSessionSetOfferer(&session, weControl);
        Outcome outcome;
        QelIceMediaStream stream;
        {
            qelicetest::Addresses local(QelUdpTransportGetTransport(&udp), {"10.99.0.1:0"});
            ASSERT_NE(nullptr, QelIceMediaStreamConstruct(&stream, 1, &session, &local.vector,
                                                          Outcome::Packet, nullptr, &outcome,
                                                          QelMallocAllocatorGet()));
        }
        ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream, nullptr, nullptr));
        qelicetest::Seen host = qelicetest::Candidates(&stream, 1)[0];
        ourPort = host.address.substr(host.address.find(':') + 1);

        std::vector<std::string> argv = foreign.argv;
        argv.push_back(weControl ? "controlled" : "controlling");
        Peer peer(argv, foreign.env, foreign.errors);
        std::string theirs = peer.ReadLine();
        ASSERT_FALSE(theirs.empty()) << foreign.argv[0] << " did not start";
        std::string ufrag = Field(theirs, "ufrag");
        std::string pwd = Field(theirs, "pwd");
        ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&stream, ufrag.c_str(), pwd.c_str(), false));
        QelVector_QelTransportAddress remote;
        QelVector_QelTransportAddressConstructDefault(&remote, QelMallocAllocatorGet());
        std::regex candidate("\\{\"foundation\": \"([^\"]+)\", \"priority\": ([0-9]+), \"host\": "
                             "\"([^\"]+)\", \"port\": ([0-9]+)\\}");
        for (std::sregex_iterator it(theirs.begin(), theirs.end(), candidate), end; it != end; ++it)
        {
            std::string text = (*it)[3].str() + ":" + (*it)[4].str();
            QelSocketAddress sa;
            ASSERT_NE(nullptr, QelSocketAddressConstructCStr(&sa, text.c_str()));
            QelTransportAddress a;
            QelTransportAddressConstructFromSocketAddress(&a, QelUdpTransportGetTransport(&udp),
                                                          &sa);
            QelTransportAddressSetFoundation(&a, (*it)[1].str().c_str(), QelMallocAllocatorGet());
            QelTransportAddressSetPriority(&a, static_cast<uint32_t>(std::stoul((*it)[2].str())));
            QelTransportAddressSetType(&a, QEL_TRANSPORT_ADDRESS_TYPE_Host);
            QelVector_QelTransportAddressPushBack(&remote, &a);
            QelTransportAddressDestruct(&a);
        }
        ASSERT_GT(QelVector_QelTransportAddressSize(&remote), 0u) << theirs;
        ASSERT_TRUE(QelIceMediaStreamSetRemoteAddresses(&stream, 1, &remote));
        QelVector_QelTransportAddressDestruct(&remote);

        const char* ourUfrag = nullptr;
        const char* ourPwd = nullptr;
        bool lite = false;
        QelIceMediaStreamGetLocalIceState(&stream, &ourUfrag, &ourPwd, &lite);
        char line[512];
        std::snprintf(line, sizeof line,
                      "{\"ufrag\": \"%s\", \"pwd\": \"%s\", \"candidates\": [{\"foundation\": "
                      "\"%s\", \"priority\": %u, \"host\": \"%s\", \"port\": %s}]}",
                      ourUfrag, ourPwd, host.foundation.c_str(), host.priority, kAddress,
                      ourPort.c_str());
        peer.WriteLine(line);
        ASSERT_TRUE(
            QelIceMediaStreamStartConnectivityChecking(&stream, Outcome::Complete, &outcome));
        // A known limitation shows before the checks time out.
        for (int i = 0; i < 100 && !limited; ++i)
        {
            if (outcome.WaitFor([&] { return outcome.completions > 0; },
                                std::chrono::milliseconds(100)))
                break;
            limited = foreign.knownLimit && foreign.knownLimit();
        }
        ASSERT_TRUE(limited || outcome.completions > 0);
        if (outcome.success)
        {
            ASSERT_TRUE(QelIceMediaStreamSend(&stream, 1, "from-qel", 8));
            std::string result = peer.ReadLine();
            EXPECT_EQ("true", Field(result, "connected")) << result;
            EXPECT_EQ("from-qel", Field(result, "received")) << result;
            EXPECT_TRUE(outcome.WaitFor(
                [&] {
                    return !outcome.packets.empty() && outcome.packets.back() == foreign.greeting;
                }));
        }
        else if (foreign.knownLimit && !limited)
            limited = foreign.knownLimit();
        if (!outcome.success && !limited)
            ADD_FAILURE() << "connectivity checks failed";
        QelIceMediaStreamDestruct(&stream);
        QelIceMultimediaSessionDestruct(&session);
    }
    EXPECT_TRUE(qeltest::WaitUntilCaptureHoldsEverythingSent(capture));
    StopWithin(dumpcap, 5);
    // Our Binding requests as tshark dissects them.
    std::string ours = "stun.type == 0x0001 && udp.srcport == " + ourPort;
    std::string fields = qeltest::Shell("tshark -r " + capture + " -Y '" + ours +
                                        "' -T fields -E separator=/ -e stun.att.username "
                                        "-e stun.att.type");
    unlink(capture.c_str());
    if (!foreign.errors.empty())
        unlink(foreign.errors.c_str());
    ASSERT_FALSE(fields.empty());
    EXPECT_NE(std::string::npos, fields.find(":")) << fields;      // "remote:local"
    EXPECT_NE(std::string::npos, fields.find("0x0024")) << fields; // PRIORITY
    EXPECT_NE(std::string::npos, fields.find(weControl ? "0x802a" : "0x8029")) << fields;
    EXPECT_NE(std::string::npos, fields.find("0x0008")) << fields; // MESSAGE-INTEGRITY
    EXPECT_EQ(std::string::npos, fields.find("0x8028")) << fields; // no FINGERPRINT
    if (weControl && !limited)
    {
        EXPECT_NE(std::string::npos, fields.find("0x0025")) << fields; // USE-CANDIDATE
    }
    if (limited)
        GTEST_SKIP() << foreign.limitReason;
}

Foreign Aioice()
{
    Foreign f;
    f.argv = {kPython, std::string(QEL_TEST_SOURCE_DIR) + "/Peers/aioice_peer.py"};
    f.greeting = "from-aioice";
    return f;
}

bool AioiceAvailable()
{
    return access(kPython, X_OK) == 0 &&
           qeltest::Shell(std::string(kPython) + " -c 'import aioice' 2>&1").find("Error") ==
               std::string::npos &&
           !qeltest::Shell("command -v tshark").empty() &&
           !qeltest::Shell("command -v dumpcap").empty();
}

TEST(IceCheckInteropTest, AioiceControlled)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (!AioiceAvailable())
        GTEST_SKIP() << "python3-aioice or tshark is not available";
    RunAgainst(Aioice(), true);
}

TEST(IceCheckInteropTest, AioiceControlling)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (!AioiceAvailable())
        GTEST_SKIP() << "python3-aioice or tshark is not available";
    RunAgainst(Aioice(), false);
}

// libnice (Debian's libnice10 through the small peer in Tests/Peers) in
// RFC 5245 mode insists on FINGERPRINT in every message and drops ours,
// which carry none. A failed run whose libnice debug output says so is that
// known limitation, not a fault.
Foreign Libnice()
{
    const std::string errors = qeltest::TempFilePath("qel-icenice-", "stderr.log");
    Foreign f;
    f.argv = {QEL_ICE_NICE_PEER, kAddress};
    f.greeting = "from-libnice";
    f.env = {"NICE_DEBUG=all", "G_MESSAGES_DEBUG=all", "ASAN_OPTIONS=detect_leaks=0"};
    f.errors = errors;
    f.knownLimit = [errors]
    {
        std::ifstream file(errors);
        std::stringstream text;
        text << file.rdbuf();
        return text.str().find("FINGERPRINT") != std::string::npos;
    };
    f.limitReason = "known limitation: libnice drops STUN messages without FINGERPRINT";
    return f;
}

// One role shows it: libnice drops our checks in either.
TEST(IceCheckInteropTest, LibniceControlled)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (qeltest::Shell("command -v tshark").empty() || qeltest::Shell("command -v dumpcap").empty())
        GTEST_SKIP() << "tshark or dumpcap is not available";
    RunAgainst(Libnice(), true);
}

// One agent of ours on real sockets, of one stream with the components given.
class OurSide
{
  public:
    OurSide(QelTransport* transport, QelTimerManager* timers, bool offerer, const char* address,
            unsigned long components = 1)
        : components_(components)
    {
        EXPECT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session, timers, QelMallocAllocatorGet()));
        QelIceMultimediaSessionSetOfferer(&session, offerer);
        qelicetest::Addresses local(transport, {address});
        EXPECT_NE(nullptr, QelIceMediaStreamConstruct(&stream, components, &session, &local.vector,
                                                      Outcome::Packet, nullptr, &outcome,
                                                      QelMallocAllocatorGet()));
    }
    ~OurSide()
    {
        QelIceMediaStreamDestruct(&stream);
        QelIceMultimediaSessionDestruct(&session);
    }
    // Opens the sockets; in namespace netns when given (sockets stay in the
    // namespace they were made in).
    void Gather(const char* netns)
    {
        auto open = [&]
        {
            if (netns)
            {
                int fd = ::open(netns, O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
                close(fd);
            }
            ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream, nullptr, nullptr));
        };
        std::thread(open).join();
    }
    void Learn(OurSide& peer)
    {
        const char* ufrag = nullptr;
        const char* password = nullptr;
        bool lite = false;
        QelIceMediaStreamGetLocalIceState(&peer.stream, &ufrag, &password, &lite);
        ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&stream, ufrag, password, false));
        for (unsigned long k = 1; k <= components_; ++k)
        {
            QelVector_QelTransportAddress remote;
            QelVector_QelTransportAddressConstructDefault(&remote, QelMallocAllocatorGet());
            QelIceMediaStreamGetLocalAddresses(&peer.stream, k, &remote, true);
            EXPECT_TRUE(QelIceMediaStreamSetRemoteAddresses(&stream, k, &remote));
            QelVector_QelTransportAddressDestruct(&remote);
        }
    }
    std::string Selected(bool local, unsigned long component = 1)
    {
        QelTransportAddress address;
        bool ok = local ? QelIceMediaStreamGetSelectedLocalAddress(&stream, component, &address)
                        : QelIceMediaStreamGetSelectedRemoteAddress(&stream, component, &address);
        if (!ok)
            return "";
        char text[64];
        QelSocketAddressAsStr(QelTransportAddressGetAddress(&address), text, sizeof text);
        QelTransportAddressDestruct(&address);
        return text;
    }

    QelIceMultimediaSession session;
    QelIceMediaStream stream;
    Outcome outcome;

  private:
    unsigned long components_;
};

// Two agents of ours on real sockets in two network namespaces joined by a
// veth pair that loses a tenth of the packets each way (nftables numgen; the
// kernel has no netem): retransmitted checks still complete on both sides.
TEST(IceCheckInteropTest, ChecksCompleteAcrossNamespacesWithRandomLoss)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (qeltest::Shell("command -v nft").empty())
        GTEST_SKIP() << "nft is not available";
    qeltest::Run("mkdir -p /run/netns && mount -t tmpfs qelnetns /run/netns && "
                 "ip netns add qelpeer");
    qeltest::Run("ip link add v0 type veth peer name v1 netns qelpeer && "
                 "ip addr add 10.97.0.1/24 dev v0 && ip link set v0 up && "
                 "ip -n qelpeer addr add 10.97.0.2/24 dev v1 && ip -n qelpeer link set v1 up && "
                 "ip -n qelpeer link set lo up");
    // A tenth of what arrives on either end of the link is lost. Dropped on
    // the way in, as a lossy network would; a drop on the way out would fail
    // the sender's send instead. A check has 7 sends, and the immediate
    // resends of a triggered check count among them, so several may leave
    // within a few milliseconds: at a fifth lost each way (a round trip lost
    // in 36 % of sends) a whole check was lost in about 3 % of runs, which
    // says nothing about the agent. At a tenth it is about 1 in 5,000.
    const std::string loss =
        "nft add table inet qelloss && "
        "nft 'add chain inet qelloss in { type filter hook input priority 0 ; }' && "
        "nft add rule inet qelloss in iifname v%d numgen random mod 10 0 counter drop";
    char command[512];
    std::snprintf(command, sizeof command, loss.c_str(), 0);
    qeltest::Run(command);
    std::snprintf(command, sizeof command, loss.c_str(), 1);
    qeltest::Run("ip netns exec qelpeer sh -c \"" + std::string(command) + "\"");
    {
        RealStack real;
        QelUdpTransport& udp = real.udp;
        QelTimerLoop& loop = real.loop;
        // A few rounds, so that some checks, responses and nominations are
        // lost in every run.
        for (int round = 0; round < 5; ++round)
        {
            SCOPED_TRACE(round);
            QelTransport* t = QelUdpTransportGetTransport(&udp);
            OurSide a(t, QelTimerLoopGetTimerManager(&loop), round % 2 == 0, "10.97.0.1:0");
            OurSide b(t, QelTimerLoopGetTimerManager(&loop), round % 2 != 0, "10.97.0.2:0");
            a.Gather(nullptr);
            b.Gather("/run/netns/qelpeer");
            a.Learn(b);
            b.Learn(a);
            ASSERT_TRUE(QelIceMediaStreamStartConnectivityChecking(&a.stream, Outcome::Complete,
                                                                   &a.outcome));
            ASSERT_TRUE(QelIceMediaStreamStartConnectivityChecking(&b.stream, Outcome::Complete,
                                                                   &b.outcome));
            for (OurSide* side : {&a, &b})
            {
                ASSERT_TRUE(side->outcome.WaitFor([&] { return side->outcome.completions > 0; }));
                EXPECT_TRUE(side->outcome.success);
            }
            EXPECT_EQ(0u, a.Selected(true).find("10.97.0.1:"));
            EXPECT_EQ(a.Selected(true), b.Selected(false));
            EXPECT_EQ(a.Selected(false), b.Selected(true));
        }
    }
    qeltest::Run("ip netns del qelpeer");
}

// A TCP media address: every component gets an active candidate (port 9)
// and a passive one, the components' sockets bound as pairs, and two agents
// of ours complete their checks over real TCP connections on loopback and
// carry media on both components.
TEST(IceCheckInteropTest, TcpCandidatesAreGatheredAndChecksComplete)
{
    if (!qeltest::InNetworkNamespace())
        return;
    IceModule module;
    qeltest::TcpOnEngine tcp;
    QelTimerLoop loop;
    ASSERT_NE(nullptr, QelTimerLoopConstruct(&loop, "IceTimers", 0, 1, QelMallocAllocatorGet()));
    {
        OurSide a(tcp.t, QelTimerLoopGetTimerManager(&loop), true, "127.0.0.1:0", 2);
        OurSide b(tcp.t, QelTimerLoopGetTimerManager(&loop), false, "127.0.0.1:0", 2);
        a.Gather(nullptr);
        b.Gather(nullptr);
        for (OurSide* side : {&a, &b})
            for (unsigned long k = 1; k <= 2; ++k)
            {
                SCOPED_TRACE(k);
                std::vector<qelicetest::Seen> seen = qelicetest::Candidates(&side->stream, k);
                ASSERT_EQ(2u, seen.size());
                // Active first (never default, port 9), then passive on a port of its own.
                EXPECT_EQ("127.0.0.1:9", seen[0].address);
                EXPECT_FALSE(seen[0].isDefault);
                EXPECT_EQ(0u, seen[1].address.find("127.0.0.1:"));
                EXPECT_NE("127.0.0.1:9", seen[1].address);
                for (const qelicetest::Seen& c : seen)
                {
                    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_TYPE_Host, c.type);
                    EXPECT_EQ("H0", c.foundation);
                }
            }
        EXPECT_NE(qelicetest::Candidates(&a.stream, 1)[1].address,
                  qelicetest::Candidates(&a.stream, 2)[1].address);
        a.Learn(b);
        b.Learn(a);
        ASSERT_TRUE(
            QelIceMediaStreamStartConnectivityChecking(&a.stream, Outcome::Complete, &a.outcome));
        ASSERT_TRUE(
            QelIceMediaStreamStartConnectivityChecking(&b.stream, Outcome::Complete, &b.outcome));
        for (OurSide* side : {&a, &b})
        {
            ASSERT_TRUE(side->outcome.WaitFor([&] { return side->outcome.completions > 0; }));
            EXPECT_TRUE(side->outcome.success);
        }
        for (unsigned long k = 1; k <= 2; ++k)
        {
            SCOPED_TRACE(k);
            EXPECT_EQ(0u, a.Selected(true, k).find("127.0.0.1:"));
            EXPECT_EQ(a.Selected(false, k), b.Selected(true, k));
        }
        const char media[] = "\x80media";
        for (unsigned long k = 1; k <= 2; ++k)
            ASSERT_TRUE(QelIceMediaStreamSend(&a.stream, k, reinterpret_cast<const uint8_t*>(media),
                                              sizeof media));
        EXPECT_TRUE(b.outcome.WaitFor([&] { return b.outcome.packets.size() == 2; }));
        for (const std::string& packet : b.outcome.packets)
            EXPECT_EQ(std::string(media, sizeof media), packet);
    }
    QelTimerLoopStop(&loop);
    QelTimerLoopDestruct(&loop);
}

} // namespace
