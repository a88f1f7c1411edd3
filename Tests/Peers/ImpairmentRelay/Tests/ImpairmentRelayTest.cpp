// The impairment relay on the loopback of a network namespace of the test's
// own: delays held to the manual clock to the nanosecond, loss and
// reordering that follow the seed, TCP bytes kept in order under jitter,
// and the relay's own thread on the real clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ImpairmentRelay.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Each test puts loopback sockets on both sides of a relay, sends through it and compares what
// comes out. The fixture pins the monotonic clock, which the relay reads by default, so time moves
// only when a test advances it. The working order is send, Pump() to read the data at the current
// time, advance the clock, then Pump() again to release what is due. Through() repeats that cycle
// for a whole impairment so that runs with equal or different seeds can be compared. The last test
// clears the manual clock and leaves the pumping to the relay's thread.
struct Socket
{
    explicit Socket(int type) : fd(socket(AF_INET, type, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    // With port 0 the kernel picks a free port, and getsockname() reads it back. The result is in
    // host byte order, as Address() and SendTo() expect.
    uint16_t Bind(uint16_t port = 0)
    {
        sockaddr_in a = Address(port);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }
    static sockaddr_in Address(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void SendTo(uint16_t port, const std::string& text)
    {
        sockaddr_in a = Address(port);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // What is waiting, without blocking; "" when nothing.
    std::string Receive()
    {
        char buffer[2048];
        // With nothing waiting recv() gives -1, and at the end of a TCP stream 0; both come back
        // as "".
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    int fd;
};

class ImpairmentRelayTest : public ::testing::Test
{
  protected:
    void SetUp() override { QelTimeSetManualMonotonicTimeForTesting(QelTimeMsecs(1000)); }
    void TearDown() override { QelTimeClearManualMonotonicTimeForTesting(); }
    static std::string To(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(ImpairmentRelayTest, UdpDelayBothWaysOnTheManualClock)
{
    // Checked before any socket is made, because a socket belongs to the namespace its thread is
    // in at that moment. When it is false the body ends without checking anything.
    if (!qeltest::InNetworkNamespace())
        return;
    Socket client(SOCK_DGRAM), server(SOCK_DGRAM);
    client.Bind();
    const uint16_t serverPort = server.Bind();
    qelpeer::ImpairmentRelay relay(1);
    const uint16_t port = relay.AddUdp("127.0.0.1", 0, To(serverPort));
    ASSERT_NE(0, port);
    relay.SetImpairment({.delay = QelTimeMsecs(20)});

    client.SendTo(port, "ping");
    // This pump takes the datagram in at the current time and fixes its due time 20 ms later.
    // Without it the datagram would first be read after the advance, and its delay would count
    // from there.
    EXPECT_EQ(0u, relay.Pump());
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20) - 1);
    EXPECT_EQ(0u, relay.Pump());
    EXPECT_EQ("", server.Receive());
    // The last time unit: a datagram is released when the clock equals its due time, not one unit
    // later.
    QelTimeAdvanceManualMonotonicTimeForTesting(1);
    EXPECT_EQ(1u, relay.Pump());
    // The answer goes to where the datagram came from, the relay's own
    // socket, and comes back to the client after the same delay.
    sockaddr_in from{};
    socklen_t length = sizeof from;
    char text[16];
    ASSERT_EQ(4, recvfrom(server.fd, text, sizeof text, MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &length));
    EXPECT_EQ("ping", std::string(text, 4));
    // The source port seen by the server is that of the relay's onward socket, not the listening
    // port the client sent to.
    const uint16_t back = ntohs(from.sin_port);
    server.SendTo(back, "pong");
    relay.Pump();
    EXPECT_EQ("", client.Receive());
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20));
    relay.Pump();
    EXPECT_EQ("pong", client.Receive());
}

// 300 numbered datagrams 1 ms apart through a relay with the impairment:
// the numbers that arrive, in arrival order.
std::vector<int> Through(const qelpeer::Impairment& impairment, uint64_t seed, uint64_t* dropped)
{
    Socket client(SOCK_DGRAM), server(SOCK_DGRAM);
    client.Bind();
    const uint16_t serverPort = server.Bind();
    qelpeer::ImpairmentRelay relay(seed);
    const uint16_t port = relay.AddUdp("127.0.0.1", 0, "127.0.0.1:" + std::to_string(serverPort));
    relay.SetImpairment(impairment);
    std::vector<int> arrived;
    auto collect = [&]
    {
        // Draining after each pump keeps the numbers in release order. The empty string can mark
        // the end because every datagram carries at least one digit.
        for (std::string s = server.Receive(); !s.empty(); s = server.Receive())
            arrived.push_back(std::stoi(s));
    };
    for (int i = 0; i < 300; ++i)
    {
        client.SendTo(port, std::to_string(i));
        relay.Pump();
        collect();
        // The 1 ms spacing lets a later datagram overtake: number 0 held for 30 ms leaves after
        // number 5 held for 10 ms, which is due at 15 ms.
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1));
    }
    // Far beyond the longest hold among the cases (50 ms), so the next pump empties the relay.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1000));
    relay.Pump();
    collect();
    *dropped = relay.Dropped();
    EXPECT_EQ(arrived.size(), relay.Forwarded());
    return arrived;
}

TEST_F(ImpairmentRelayTest, UdpLossAndReorderingFollowTheSeed)
{
    if (!qeltest::InNetworkNamespace())
        return;
    struct Case
    {
        const char* name;
        qelpeer::Impairment impairment;
        // Bounds for the loss count: 20 % of 300 is 60 on average, and 30 to 90 leaves room for
        // the spread between seeds.
        uint64_t minDropped, maxDropped;
        bool reordered;
    };
    const Case cases[] = {
        {"delay only", {.delay = QelTimeMsecs(5)}, 0, 0, false},
        {"loss 20 %", {.dropPercent = 20}, 30, 90, false},
        {"jitter 30 ms", {.delay = QelTimeMsecs(10), .jitter = QelTimeMsecs(30)}, 0, 0, true},
        {"reorder 10 % by 50 ms",
         {.reorderPercent = 10, .reorderDelay = QelTimeMsecs(50)},
         0,
         0,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint64_t dropped = 0, droppedAgain = 0;
        const std::vector<int> arrived = Through(c.impairment, 7, &dropped);
        EXPECT_GE(dropped, c.minDropped);
        EXPECT_LE(dropped, c.maxDropped);
        // Each datagram must be either delivered or counted as dropped; one lost any other way
        // breaks the sum.
        EXPECT_EQ(300u, arrived.size() + dropped);
        // The sorted copy serves two checks: equal neighbours reveal a duplicate, and a difference
        // from the arrival order reveals reordering.
        std::vector<int> sorted = arrived;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
            << "a datagram arrived twice";
        EXPECT_EQ(c.reordered, sorted != arrived);
        // The same seed replays the same fates; another seed does not.
        EXPECT_EQ(arrived, Through(c.impairment, 7, &droppedAgain));
        // A plain delay gives the same arrivals for any seed, so only cases with a random outcome
        // are compared with seed 8.
        if (c.reordered || c.maxDropped > 0)
        {
            EXPECT_NE(arrived, Through(c.impairment, 8, &droppedAgain));
        }
    }
}

TEST_F(ImpairmentRelayTest, TcpKeepsTheOrderUnderJitterAndPassesTheCloseOn)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Socket listener(SOCK_STREAM);
    const uint16_t serverPort = listener.Bind();
    // The kernel completes connections into the backlog, so the relay can connect during its pump
    // before the test calls accept().
    ASSERT_EQ(0, listen(listener.fd, 4));
    qelpeer::ImpairmentRelay relay(3);
    const uint16_t port = relay.AddTcp("127.0.0.1", 0, To(serverPort));
    ASSERT_NE(0, port);
    relay.SetImpairment({.delay = QelTimeMsecs(20), .jitter = QelTimeMsecs(15)});

    Socket client(SOCK_STREAM);
    sockaddr_in a = Socket::Address(port);
    ASSERT_EQ(0, connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    relay.Pump(); // accepts and connects onwards
    // Made only to own the accepted connection: its first descriptor is closed and replaced, and
    // the destructor closes the accepted one.
    Socket server(SOCK_STREAM);
    close(server.fd);
    server.fd = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server.fd, 0);

    std::string sent;
    for (int i = 0; i < 40; ++i)
    {
        const std::string chunk = "<" + std::to_string(i) + ">";
        sent += chunk;
        ASSERT_EQ(static_cast<ssize_t>(chunk.size()),
                  send(client.fd, chunk.data(), chunk.size(), 0));
        // Pumping after each send keeps the pieces apart; sent together, they could be read as one
        // chunk with a single jitter.
        relay.Pump(); // one chunk each, with a jitter of its own
        // Forty steps of 0.1 ms make 4 ms, still short of the 20 ms minimum delay at the check
        // below.
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1) / 10);
    }
    EXPECT_EQ("", server.Receive()) << "nothing is due before 20 ms";
    // Only the sending side is closed, so the client can still receive the answer at the end of
    // the test.
    shutdown(client.fd, SHUT_WR);
    relay.Pump();
    // Longer than the largest delay plus jitter, 20 + 15 = 35 ms, so all the chunks and the close
    // are due.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(100));
    relay.Pump();
    std::string got;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = recv(server.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break; // end of stream: the close was passed on after the bytes
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(sent, got);

    // And back: the server's answer reaches the client after the delay.
    ASSERT_EQ(2, send(server.fd, "ok", 2, 0));
    relay.Pump();
    EXPECT_EQ("", client.Receive());
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(40));
    relay.Pump();
    EXPECT_EQ("ok", client.Receive());
}

TEST_F(ImpairmentRelayTest, OwnThreadOnTheRealClock)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // Undoes SetUp() before the relay is built, so that its delays run on real time.
    QelTimeClearManualMonotonicTimeForTesting();
    Socket client(SOCK_DGRAM), server(SOCK_DGRAM);
    client.Bind();
    const uint16_t serverPort = server.Bind();
    qelpeer::ImpairmentRelay relay(1);
    const uint16_t port = relay.AddUdp("127.0.0.1", 0, To(serverPort));
    relay.SetImpairment({.delay = QelTimeMsecs(20)});
    relay.Start();
    // Taken before the send, so the measured time covers the whole delay and the 20 ms lower bound
    // holds.
    const auto start = std::chrono::steady_clock::now();
    client.SendTo(port, "rt");
    std::string got;
    // The two-second limit turns a lost datagram into a failed comparison instead of an endless
    // loop.
    while (got.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
        got = server.Receive();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    relay.Stop();
    EXPECT_EQ("rt", got);
    EXPECT_GE(elapsed, std::chrono::milliseconds(20));
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}

} // namespace
