// Real time: a shaper on a timer loop releases packets through a UDP socket
// on the loopback of a network namespace of its own; the rate on the wire is
// measured from a tshark capture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QelRateShaper.h"
#include "QelRateShaperTestSupport.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTimerLoop.h"

// Sends 430 UDP datagrams through a shaper into the loopback and compares the rate seen by tshark
// with the bandwidth set. The single test enters a network namespace of its own, starts tshark
// there and feeds the shaper once the capture is live. The shaper's timer loop then calls
// SendOverUdp with the shared Sender, whose atomic counter tells the test thread when all packets
// have left. The capture is read back only after tshark has exited, first for completeness and
// then for the rate.
extern char** environ;

namespace
{

constexpr uint16_t kPort = 40000;
constexpr uint32_t kBandwidth = 2000000;
constexpr size_t kPayload = 1200;
constexpr int kPackets = 430; // 2.06 s at 2 Mbit/s

bool BringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    // The flags are written back only if they were read; otherwise the call would set IFF_UP alone
    // and clear the others.
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

// Tests the predicate before the deadline, so a condition that already holds returns without
// sleeping and even a zero timeout gets one try.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A file that cannot be opened yields an empty string, so polling a log that is not there yet
// simply finds nothing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shared by the test thread and the timer loop's thread. sent is atomic because one polls it while
// the other counts; the payload buffer is reused for each datagram.
struct Sender
{
    int fd;
    sockaddr_in to;
    std::atomic<int> sent{0};
    char payload[kPayload];
};

bool SendOverUdp(void* data, void*, uint32_t, uint32_t)
{
    auto* s = static_cast<Sender*>(data);
    // Each datagram carries its sequence number, so the capture shows which
    // ones it holds.
    const uint32_t sequence = htonl(static_cast<uint32_t>(s->sent.load()));
    // Network byte order makes the hex text of the capture read as the number itself: sequence 258
    // shows as 00000102.
    std::memcpy(s->payload, &sequence, sizeof sequence);
    const ssize_t n = sendto(s->fd, s->payload, sizeof s->payload, 0,
                             reinterpret_cast<const sockaddr*>(&s->to), sizeof s->to);
    // Counted after sendto returns, and also when it fails, so the waiting test does not hang on a
    // failed send; the capture's packet count shows the loss instead.
    s->sent.fetch_add(1);
    return n == static_cast<ssize_t>(sizeof s->payload);
}

// The packets are bare handles with nothing to free. A dropped one is not counted as sent, so the
// wait for kPackets would time out.
void Drop(void*, void*) {}

TEST(RateShaperLoopbackTest, WireRateMatchesTheAvailableBandwidth)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is missing (scripts/packages.sh installs it)";
    // This thread, and what it starts, sees only the namespace's loopback.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(BringLoopbackUp());

    char dir[] = "/tmp/qelrsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string capture = std::string(dir) + "/shaped.pcap";
    const std::string log = std::string(dir) + "/tshark.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout must be redirected before it is duplicated onto stderr, where tshark writes the
    // "Capturing on" line that is awaited below.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string filter = "udp dst port " + std::to_string(kPort);
    std::vector<const char*> args = {"tshark",        "-i",   "lo", "-f", filter.c_str(), "-w",
                                     capture.c_str(), nullptr};
    pid_t tshark = 0;
    ASSERT_EQ(posix_spawnp(&tshark, "tshark", &actions, nullptr, const_cast<char**>(args.data()),
                           environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Kept in a variable and asserted only after the cleanup, so that a failure here does not
    // leave tshark running.
    const bool capturing =
        WaitFor([&] { return ReadFile(log).find("Capturing on") != std::string::npos; },
                std::chrono::seconds(60));

    const bool live = capturing && qeltest::WaitUntilCaptureIsLive(capture, kPort);

    // Bound but never read: an open port keeps the loopback from answering with ICMP port
    // unreachable. Datagrams that overflow its buffer have already passed the capture.
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    Sender sender;
    sender.fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::memset(sender.payload, 0x5A, sizeof sender.payload);
    sender.to = sockaddr_in{};
    sender.to.sin_family = AF_INET;
    sender.to.sin_port = htons(kPort);
    sender.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<const sockaddr*>(&sender.to), sizeof sender.to), 0);

    ASSERT_TRUE(QelRateShaperInitialize());
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "ShaperTest",
                                    (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2, 1,
                                    QelMallocAllocatorGet()),
              nullptr);
    QelRateShaperParams params = qelrs::DefaultParams();
    // Room for all 430 packets at once, since they are fed far faster than they leave. The backlog
    // makes the measured rate the shaper's own and not that of the feeding loop.
    params.queueSize = 1000;
    QelRateShaper shaper;
    ASSERT_NE(QelRateShaperConstruct(&shaper, &params, QelTimerLoopGetTimerManager(&loop), &sender,
                                     SendOverUdp, Drop, QelMallocAllocatorGet()),
              nullptr);
    QelRateShaperSetAvailBandwidth(&shaper, kBandwidth);
    if (live)
    {
        for (int i = 0; i < kPackets; ++i)
            ASSERT_TRUE(QelRateShaperFeedPacket(&shaper, qelrs::Packet(i + 1), kPayload, i + 1,
                                                static_cast<uint16_t>(i), 1, 0, 1));
        EXPECT_TRUE(
            WaitFor([&] { return sender.sent.load() == kPackets; }, std::chrono::seconds(20)));
        EXPECT_TRUE(qeltest::WaitUntilCaptureHoldsEverythingSent(capture, kPort));
    }
    // The shaper goes before the loop whose timer manager it uses, and the socket is closed only
    // when no callback can send on it.
    QelRateShaperDestruct(&shaper);
    QelTimerLoopStop(&loop);
    QelTimerLoopDestruct(&loop);
    QelRateShaperUninitialize();
    close(sender.fd);
    close(receiver);
    // SIGINT lets tshark finish the capture file, and the wait makes sure it has done so before
    // the file is read.
    kill(tshark, SIGINT);
    int status = 0;
    waitpid(tshark, &status, 0);
    ASSERT_TRUE(capturing) << ReadFile(log);
    ASSERT_TRUE(live) << "no probe reached the capture";

    // Capture times, UDP lengths (payload plus the 8-byte header) and the
    // sequence number at the start of each payload.
    const std::string command =
        "tshark -r " + capture +
        " -Y 'udp.length != 13' -T fields -e frame.time_epoch -e udp.length -e data.data "
        "2>/dev/null";
    // A shaped datagram has a UDP length of 1208; the excluded 13 is a 5-byte payload plus the
    // header.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<double, long>> packets;
    std::vector<unsigned long> sequences;
    double at;
    long length;
    char data[16];
    // The first 8 hex digits are the 4-byte sequence number; the suppressed field skips the rest
    // of the payload and does not add to the count of 3.
    while (std::fscanf(pipe, "%lf %ld %8s%*s", &at, &length, data) == 3)
    {
        packets.emplace_back(at, length);
        sequences.push_back(std::strtoul(data, nullptr, 16));
    }
    pclose(pipe);
    std::system(("rm -rf " + std::string(dir)).c_str());

    // The capture is live before the first packet (the probes, left out
    // above, prove it), so it holds every datagram.
    ASSERT_EQ(packets.size(), static_cast<size_t>(kPackets));
    // The numbers are given at send time, so a gap means a datagram missing from the capture and
    // says nothing about the order of feeding.
    for (size_t i = 1; i < sequences.size(); ++i)
        ASSERT_EQ(sequences[i], sequences[i - 1] + 1)
            << "the capture lost a datagram in the middle";
    double bits = 0;
    // The first packet only starts the clock: 429 packets of 9600 bits make 4,118,400 bits, about
    // 2.06 s at 2 Mbit/s. The header is taken off because the shaper was fed payload sizes.
    for (size_t i = 1; i < packets.size(); ++i)
        bits += (packets[i].second - 8) * 8.0;
    const double span = packets.back().first - packets.front().first;
    EXPECT_GT(span, 1.8);
    const double rate = bits / span;
    EXPECT_NEAR(rate, kBandwidth, kBandwidth * 0.05) << "over " << span << " s";
    std::printf("wire rate %.0f bit/s over %.3f s (%zu packets)\n", rate, span, packets.size());
}

} // namespace
