// The netfilter-queue impairment on the loopback of a network namespace of
// the test's own, with the firewall sending one port's datagrams to it:
// the loss follows the setting, every datagram let through arrives within
// the delay and jitter asked and no sooner, the jitter reorders them, and
// once the consumer stops they pass unimpaired.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ImpairmentQueue.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

constexpr uint16_t kQueue = 7;

struct Udp
{
    Udp() : fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in a = Address(0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Udp() { close(fd); }
    static sockaddr_in Address(uint16_t p)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd;
    uint16_t port = 0;
};

struct Arrival
{
    uint32_t sequence;
    QelTime late; // after its sending
};

// `count` datagrams from one socket to another, 1 ms apart, each carrying
// its sequence number and sending time; what arrives within `wait` after the
// last, in arrival order.
std::vector<Arrival> SendAndCollect(int count, QelTime wait)
{
    Udp from, to;
    std::string rule = "-o lo -p udp --dport " + std::to_string(to.port) +
                       " -j NFQUEUE --queue-num " + std::to_string(kQueue) + " --queue-bypass";
    EXPECT_EQ(0, std::system(("iptables -A OUTPUT " + rule).c_str()));
    std::vector<Arrival> arrived;
    auto collect = [&](QelTime until)
    {
        for (;;)
        {
            const QelTime left = until - QelTimeGetCurrentMonotonicTime();
            pollfd p{to.fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left / QelTimeMsecs(1)) + 1) <= 0)
            {
                if (left <= 0)
                    return;
                continue;
            }
            struct
            {
                uint32_t sequence;
                QelTime sent;
            } m;
            if (recv(to.fd, &m, sizeof m, MSG_DONTWAIT) == sizeof m)
                arrived.push_back({m.sequence, QelTimeGetCurrentMonotonicTime() - m.sent});
        }
    };
    const sockaddr_in target = Udp::Address(to.port);
    for (int i = 0; i < count; ++i)
    {
        struct
        {
            uint32_t sequence;
            QelTime sent;
        } m{static_cast<uint32_t>(i), QelTimeGetCurrentMonotonicTime()};
        sendto(from.fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        collect(QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(1));
    }
    collect(QelTimeGetCurrentMonotonicTime() + wait);
    EXPECT_EQ(0, std::system(("iptables -D OUTPUT " + rule).c_str()));
    return arrived;
}

TEST(ImpairmentQueueTest, LossDelayAndJitterOnTheQueuedPortAndBypassOnceStopped)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (std::system("iptables -L OUTPUT >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no iptables";
    qelpeer::ImpairmentQueue queue(42);
    ASSERT_TRUE(queue.Start(kQueue));
    qelpeer::Impairment impairment;
    impairment.delay = QelTimeMsecs(30);
    impairment.jitter = QelTimeMsecs(40);
    impairment.dropPercent = 10;
    queue.SetImpairment(impairment);

    const int count = 400;
    const std::vector<Arrival> arrived = SendAndCollect(count, QelTimeMsecs(300));
    // Every datagram was either dropped or let through, and what was let
    // through arrived, once.
    EXPECT_EQ(uint64_t(count), queue.Dropped() + queue.Accepted());
    EXPECT_EQ(queue.Accepted(), arrived.size());
    // 10 % of 400: 40, binomially spread (sd 6).
    EXPECT_GT(queue.Dropped(), 20u);
    EXPECT_LT(queue.Dropped(), 60u);
    std::vector<bool> seen(count);
    int reordered = 0;
    uint32_t highest = 0;
    QelTime least = impairment.delay * 10, most = 0;
    // The consumer gives its verdicts within a few milliseconds of the due
    // time; a loaded machine may hold its thread off the processor now and
    // then, so the bound holds for nearly all, not every one.
    const QelTime bound = impairment.delay + impairment.jitter + QelTimeMsecs(25);
    size_t beyond = 0;
    for (const Arrival& a : arrived)
    {
        beyond += a.late > bound;
        ASSERT_LT(a.sequence, uint32_t(count));
        EXPECT_FALSE(seen[a.sequence]) << a.sequence << " twice";
        seen[a.sequence] = true;
        reordered += a.sequence < highest;
        highest = std::max(highest, a.sequence);
        least = std::min(least, a.late);
        most = std::max(most, a.late);
    }
    EXPECT_GE(least, impairment.delay);
    EXPECT_LE(beyond * 20, arrived.size()) << beyond << " of " << arrived.size() << " late";
    EXPECT_LE(most, bound + QelTimeMsecs(250));
    // Spread over the whole jitter: the lowest and highest delays are apart
    // by most of it, and packets 1 ms apart overtake each other.
    EXPECT_GT(most - least, impairment.jitter / 2);
    EXPECT_GT(reordered, 20);

    // Stopped: the bypass lets everything through at once.
    queue.Stop();
    const std::vector<Arrival> direct = SendAndCollect(50, QelTimeMsecs(100));
    EXPECT_EQ(50u, direct.size());
    for (const Arrival& a : direct)
        EXPECT_LT(a.late, QelTimeMsecs(10));
}

} // namespace
