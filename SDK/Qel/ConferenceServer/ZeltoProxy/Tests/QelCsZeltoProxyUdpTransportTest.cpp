// The relay UDP transport against the in-tree test relay on loopback, inside
// a private network namespace. CreateSocket blocks, so it always runs on a
// plain thread of its own; the socket timers run on a manager the test
// drives by hand with the manual clock, while the relay's answers arrive in
// real time on the socket engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "QelCsZeltoProxy.h"
#include "QelCsZeltoProxyMessage.h"
#include "QelCsZeltoProxyUdpTransport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace
{

using qeltest::LogCapture;
using qeltest::TestAddress;
using qeltest::WaitFor;

// QelTime counts nanoseconds here: one millisecond is 1000000, one second 1000000000. A test can
// therefore stop a single nanosecond before a deadline.
constexpr QelTime kMs = 1000000;
constexpr QelTime kSecond = 1000 * kMs;

// Owns a QelString for the length of a scope. Calls borrow it through &x.s, so the object must be
// a named local that outlives the call.
struct Str
{
    QelString s;
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s); }
};

struct Datagram
{
    std::string bytes;
    std::string sender;
    // Only records whether the info pointer was non-null; its contents are not kept.
    bool hasInfo;
};

// Records the datagrams a socket delivers (the bytes are copied exactly as
// long as given).
struct PacketReceiver
{
    QelTransportReceiver base; // first member
    QelTransportReceiverPlugIn table;
    // Guards datagrams, which Packet fills on the delivering thread while the test thread polls
    // through Get.
    std::mutex mutex;
    std::vector<Datagram> datagrams;
    // Read without the mutex, so a test must set it before any peer sends to the socket.
    std::function<void(QelTransportSocket*)> onPacket; // called after recording

    PacketReceiver()
    {
        QelTransportReceiverPlugInConstruct(&table, nullptr, nullptr, nullptr, nullptr, Packet);
        QelTransportReceiverConstructBase(&base, &table);
    }
    ~PacketReceiver() { QelTransportReceiverDestructBase(&base); }
    static void Packet(QelTransportReceiver* r, QelTransportSocket* socket, const uint8_t* bytes,
                       size_t length, QelTransport*, const QelTransportAddress* sender,
                       const QelTransportPacketInfo* info)
    {
        // Valid only because base sits at offset zero, which makes the receiver's address also the
        // address of the whole PacketReceiver.
        auto* self = reinterpret_cast<PacketReceiver*>(r);
        char text[64];
        QelTransportAddressGetAddressAsStr(sender, text, sizeof(text));
        {
            // The lock ends with this block, before onPacket runs. std::mutex is not recursive, so
            // a callback that called Get under it would deadlock.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->datagrams.push_back(
                {std::string(reinterpret_cast<const char*>(bytes), length), text, info != nullptr});
        }
        // The socket is not touched after this call, because the callback may destroy it.
        if (self->onPacket)
            self->onPacket(socket);
    }
    // Returns a copy made under the lock, so the caller can index it while further datagrams
    // arrive.
    std::vector<Datagram> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams;
    }
};

// A plain UDP socket on 127.0.0.1: the far peer of a relayed socket.
struct UdpPeer
{
    int fd = -1;
    uint16_t port = 0;
    UdpPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(a);
        // The zeroed address carries port 0, so the kernel picks a free port; getsockname then
        // reads back which one.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        // Three seconds of receive timeout turn a datagram that never comes into an empty result
        // instead of a hung test.
        timeval limit{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~UdpPeer() { close(fd); }
    // Takes one datagram. A timeout, an error and a zero-length datagram all give an empty string,
    // and bytes past 2048 are cut off.
    std::string Receive()
    {
        char buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

// Reads the port by printing the local address and parsing the text again. 0 means the socket has
// no local address or the text has no valid port.
uint16_t Port(QelTransportSocket* socket)
{
    QelTransportAddress local;
    if (!QelTransportSocketGetLocalAddress(socket, &local))
        return 0;
    char text[64];
    QelTransportAddressGetAddressAsStr(&local, text, sizeof(text));
    QelTransportAddressDestruct(&local);
    return QelCsZeltoProxyUdpTransportGetPortNum(text);
}

// The transport over TCP (or TLS) on an engine thread, its timers on a
// manager driven by the test.
struct Client
{
    // Declared first, so it is destroyed last: the proxy built on tcp.t is destructed in the
    // destructor body, before any member goes.
    qeltest::TcpOnEngine tcp;
    QelTimerManager timers;
    QelCsZeltoProxyUdpTransport proxy;
    QelTransport* t = nullptr;
    PacketReceiver receiver;
    // The sockets the destructor will destroy. A test that destroys one itself must take it out of
    // here first, or it would be destroyed twice.
    std::vector<QelTransportSocket*> sockets;

    explicit Client(const std::string& relayAddress, bool useTls = false,
                    const QelString* caList = nullptr, QelTimerManager* external = nullptr)
    {
        // Constructed even when an external manager is given, so the destructor can destruct it
        // unconditionally. In that case Tick does not drive the proxy's timers.
        QelTimerManagerConstruct(&timers, 8, 1, QelMallocAllocatorGet());
        Str address(relayAddress);
        // EXPECT rather than ASSERT, since gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_NE(nullptr, QelCsZeltoProxyUdpTransportConstruct(
                               &proxy, nullptr, tcp.t, useTls, false, caList, &address.s,
                               external ? external : &timers, QelMallocAllocatorGet()));
        t = QelCsZeltoProxyUdpTransportGetTransport(&proxy);
    }
    ~Client()
    {
        // Teardown runs from user to used: sockets first, then the transport that made them, then
        // the timer manager the transport was given.
        for (QelTransportSocket* s : sockets)
            QelTransportDestroySocket(t, s);
        QelCsZeltoProxyUdpTransportDestruct(&proxy);
        QelTimerManagerDestruct(&timers);
    }
    // CreateSocket on a plain thread of its own.
    std::future<QelTransportSocket*> CreateAsync(const std::string& text)
    {
        // The explicit async policy matters: the default one may defer the call until get() and
        // run it on the test thread. The text is captured by value because the caller's string may
        // be gone before the thread reads it. The future's destructor also waits for the call to
        // end.
        return std::async(std::launch::async,
                          [this, text]
                          {
                              TestAddress local(t, text.c_str());
                              return QelTransportCreateSocket(t, local.get());
                          });
    }
    // Blocks the test thread until creation ends, so nothing can call Tick meanwhile; a test that
    // needs the clock to move during creation uses CreateAsync. On success the socket is started
    // with the receiver and left to the destructor; on failure null is returned and nothing is
    // recorded.
    QelTransportSocket* Create(const std::string& text = "0.0.0.0:0")
    {
        QelTransportSocket* s = CreateAsync(text).get();
        if (s)
        {
            sockets.push_back(s);
            QelTransportSocketStart(s, &receiver.base);
        }
        return s;
    }
    // Moves the clock first and then runs the due timers on the calling thread, so their direct
    // effects are visible on return. Whatever the relay answers arrives later in real time and
    // needs a WaitFor.
    void Tick(QelTime elapsed)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(elapsed);
        QelTimerManagerExecute(&timers, 0);
    }
};

// socat sends one datagram to the relay's side of a socket; the source port
// it used.
uint16_t SendFromPeer(const std::string& bytes, uint16_t to)
{
    const uint16_t from = UdpPeer().port; // free again once the probe is gone
    // The bytes go into a single-quoted shell word that is also printf's format, so they must
    // contain no quote, percent sign or backslash.
    qeltest::Run("printf '" + bytes + "' | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(to) +
                 ",sourceport=" + std::to_string(from));
    return from;
}

// The relay confirmed a move of the socket to a new connection.
bool Replaced(LogCapture& log)
{
    // Both phrases must occur in the same message; two separate Contains calls could be satisfied
    // by two unrelated lines.
    for (const std::string& m : log.Messages())
        if (m.find("Replace UDP socket") != std::string::npos &&
            m.find("succeeded") != std::string::npos)
            return true;
    return false;
}

class QelCsZeltoProxyUdpTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelCsZeltoProxyInitialize());
        // The manual clock is set before a Client exists, so its timers are armed against the same
        // clock that Tick later advances.
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
    }
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        QelCsZeltoProxyUninitialize();
    }
};

TEST_F(QelCsZeltoProxyUdpTransportTest, AddressesAndPortNumbers)
{
    qeltest::TcpOnEngine tcp;
    QelTimerManager timers;
    QelTimerManagerConstruct(&timers, 8, 1, QelMallocAllocatorGet());
    QelCsZeltoProxyUdpTransport proxy;
    Str address("127.0.0.1:443");
    // A null timer manager is refused with a null result, and the same storage can then be
    // constructed properly.
    EXPECT_EQ(nullptr,
              QelCsZeltoProxyUdpTransportConstruct(&proxy, nullptr, tcp.t, false, false, nullptr,
                                                   &address.s, nullptr, QelMallocAllocatorGet()));
    ASSERT_NE(nullptr,
              QelCsZeltoProxyUdpTransportConstruct(&proxy, nullptr, tcp.t, false, false, nullptr,
                                                   &address.s, &timers, QelMallocAllocatorGet()));
    QelTransport* t = QelCsZeltoProxyUdpTransportGetTransport(&proxy);
    EXPECT_STREQ("ZeltoProxyUDP", QelTransportGetName(t));
    EXPECT_FALSE(QelTransportIsReliable(t));
    EXPECT_TRUE(QelTransportIsConnectionless(t));
    char text[64];
    {
        // The inner block destroys the addresses before the transport that made them is
        // destructed.
        TestAddress byDefault(t);
        EXPECT_EQ(9u, QelTransportAddressGetAddressAsStr(byDefault.get(), text, sizeof(text)));
        EXPECT_STREQ("0.0.0.0:0", text);
        TestAddress name(t, "media.example.com:5004");
        // Six bytes hold five characters and the terminator, giving "media", while the result is
        // still the full length of 22. A caller can detect truncation by comparing it with the
        // buffer size.
        EXPECT_EQ(22u, QelTransportAddressGetAddressAsStr(name.get(), text, 6));
        EXPECT_STREQ("media", text);
        // A host name has no numeric address to return, unlike the literal below.
        EXPECT_EQ(nullptr, QelTransportAddressGetAddress(name.get()));
        TestAddress literal(t, "10.1.2.3:80");
        EXPECT_NE(nullptr, QelTransportAddressGetAddress(literal.get()));
    }
    // A missing, non-numeric or too large port gives 0, as do empty and null text; 65536 is one
    // more than 16 bits hold. For "h:7:8" the number after the first colon counts and parsing
    // stops at the second.
    const struct
    {
        const char* text;
        uint16_t port;
    } ports[] = {{"1.2.3.4:5004", 5004}, {"host", 0}, {"", 0},     {nullptr, 0},
                 {"h:65536", 0},         {"h:x", 0},  {"h:7:8", 7}};
    for (const auto& k : ports)
        EXPECT_EQ(k.port, QelCsZeltoProxyUdpTransportGetPortNum(k.text)) << (k.text ? k.text : "");
    QelCsZeltoProxyUdpTransportDestruct(&proxy);
    QelTimerManagerDestruct(&timers);
}

TEST_F(QelCsZeltoProxyUdpTransportTest, CreatesAndRelaysDatagramsBothWays)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    Client client(relay.Address());
    QelTransportSocket* s = client.Create();
    ASSERT_NE(nullptr, s);
    const uint16_t relayPort = Port(s);
    ASSERT_NE(0, relayPort);
    // Frames reach the relay in real time, so wait for the start frame before reading the list and
    // before a peer sends to the socket.
    ASSERT_TRUE(WaitFor([&] { return relay.Count(QEL_CS_ZELTOPROXY_START_UDP) == 1; }));
    const std::vector<qelpeer::RelayFrame> frames = relay.Frames();
    EXPECT_EQ(QEL_CS_ZELTOPROXY_CREATE_UDP, frames[0].type);
    EXPECT_EQ("0", frames[0].payload) << "the default address asks for any port";

    // A real peer's datagram arrives with its source and no packet info.
    const uint16_t source = SendFromPeer("from peer", relayPort);
    ASSERT_TRUE(WaitFor([&] { return client.receiver.Get().size() == 1; }));
    const Datagram d = client.receiver.Get()[0];
    EXPECT_EQ("from peer", d.bytes);
    EXPECT_EQ("127.0.0.1:" + std::to_string(source), d.sender);
    EXPECT_FALSE(d.hasInfo);

    // SendMsg gathers its buffers into one datagram.
    UdpPeer peer;
    const std::string to = "127.0.0.1:" + std::to_string(peer.port);
    TestAddress remote(client.t, to.c_str());
    // Starts as the opposite of the expected value, so CONNECTED below proves that the call wrote
    // it. The check after the stop works the same way in reverse.
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    QelTransportConnection* c =
        QelTransportSocketCreateConnection(s, remote.get(), nullptr, &status);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, status);
    char a[] = "abc", b[] = "def";
    // The empty middle buffer with its null pointer must add nothing: "abc", nothing and "def"
    // arrive as "abcdef".
    struct iovec list[3] = {{a, 3}, {nullptr, 0}, {b, 3}};
    ASSERT_TRUE(QelTransportConnectionSendMsg(c, list, 3));
    EXPECT_EQ("abcdef", peer.Receive());
    ASSERT_TRUE(QelTransportConnectionSend(c, "single", 6));
    EXPECT_EQ("single", peer.Receive());
    // A list of zero buffers is refused. The frame comparison below, which finds exactly two data
    // frames, confirms that nothing went out for it.
    EXPECT_FALSE(QelTransportConnectionSendMsg(c, list, 0));
    char text[64];
    EXPECT_EQ(to.size(), QelTransportConnectionGetRemoteAddressStr(c, text, sizeof(text)));
    EXPECT_EQ(to, text);
    std::vector<std::string> sent;
    for (const qelpeer::RelayFrame& f : relay.Frames())
        if (f.type == QEL_CS_ZELTOPROXY_UDP_DATA)
            sent.push_back(f.payload);
    EXPECT_EQ((std::vector<std::string>{to + "abcdef", to + "single"}), sent);
    QelTransportSocketDestroyConnection(s, c);

    // A stopped socket sends nothing and accepts no connection.
    QelTransportSocketStop(s);
    EXPECT_EQ(nullptr, QelTransportSocketCreateConnection(s, remote.get(), nullptr, &status));
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, status);
}

TEST_F(QelCsZeltoProxyUdpTransportTest, SilentRelayFailsCreationAfter15Seconds)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    relay.SilentCreate(true);
    Client client(relay.Address());
    LogCapture log("QelCsZeltoProxy", {QEL_LOG_LEVEL_ERROR});
    std::future<QelTransportSocket*> created = client.CreateAsync("0.0.0.0:0");
    ASSERT_TRUE(WaitFor([&] { return relay.Count(QEL_CS_ZELTOPROXY_CREATE_UDP) == 1; }));
    // Creation runs on another thread, so the relay having the request is not enough. The timeout
    // must already be in the timer heap before the clock moves, or it would be counted from the
    // later time.
    ASSERT_TRUE(WaitFor([&] { return QelTimerManagerGetHeapSize(&client.timers, 0) == 1; }));
    // One nanosecond short of the limit. The 100 ms wait in real time shows that the call is still
    // blocked.
    client.Tick(15 * kSecond - 1);
    EXPECT_EQ(std::future_status::timeout, created.wait_for(std::chrono::milliseconds(100)));
    // The last nanosecond makes exactly 15 seconds, which is enough for the timeout to fire.
    client.Tick(1);
    ASSERT_EQ(std::future_status::ready, created.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(nullptr, created.get());
    EXPECT_TRUE(log.Contains("Attempt to create UDP socket on ProxyServer failed or timed out."));
}

TEST_F(QelCsZeltoProxyUdpTransportTest, SilentRelayFailsCreationInRealTime)
{
    // Fifteen seconds of wall time: only in the full run.
    if (!std::getenv("QEL_FULL_TESTS") || !qeltest::InNetworkNamespace())
        return;
    // Undoes the manual clock from SetUp, which would otherwise stand still because nothing here
    // advances it.
    QelTimeClearManualMonotonicTimeForTesting();
    qelpeer::ZeltoProxyRelay relay;
    relay.SilentCreate(true);
    // Runs the timers without the test's help, so the test thread can block in get() until the
    // timeout.
    QelTimerLoop loop;
    ASSERT_NE(nullptr,
              QelTimerLoopConstruct(&loop, "relay-udp-test", 0, 1, QelMallocAllocatorGet()));
    {
        // Lives in an inner block so that the transport is destructed before the loop whose timer
        // manager it uses is stopped.
        Client client(relay.Address(), false, nullptr, QelTimerLoopGetTimerManager(&loop));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, client.CreateAsync("0.0.0.0:0").get());
        const auto waited = std::chrono::steady_clock::now() - start;
        // The bounds allow 100 ms below the 15 seconds for clock differences and two seconds above
        // for a slow machine.
        EXPECT_GE(waited, std::chrono::milliseconds(14900));
        EXPECT_LT(waited, std::chrono::milliseconds(17000));
    }
    QelTimerLoopStop(&loop);
    QelTimerLoopDestruct(&loop);
}

TEST_F(QelCsZeltoProxyUdpTransportTest, SocketPairs)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    Client client(relay.Address());
    // Creating a pair blocks like creating one socket, so it gets a thread too. Capturing by
    // reference is fine because get() waits for that thread before the lambda returns.
    auto Pair =
        [&](const char* first, const char* second, QelTransportSocket** s1, QelTransportSocket** s2)
    {
        return std::async(
                   std::launch::async,
                   [&]
                   {
                       TestAddress a1(client.t, first);
                       if (!second)
                           return QelTransportCreateSocketPair(client.t, a1.get(), nullptr, s1, s2);
                       TestAddress a2(client.t, second);
                       return QelTransportCreateSocketPair(client.t, a1.get(), a2.get(), s1, s2);
                   })
            .get();
    };
    QelTransportSocket *s1 = nullptr, *s2 = nullptr;
    // Without a second port the second socket asks for the first one's plus one.
    ASSERT_TRUE(Pair("0.0.0.0:0", nullptr, &s1, &s2));
    ASSERT_NE(nullptr, s1);
    ASSERT_NE(nullptr, s2);
    client.sockets = {s1, s2};
    EXPECT_EQ(Port(s1) + 1, Port(s2));
    std::vector<std::string> asked;
    for (const qelpeer::RelayFrame& f : relay.Frames())
        if (f.type == QEL_CS_ZELTOPROXY_CREATE_UDP)
            asked.push_back(f.payload);
    // The first request asks for any port; the second can only be formed once the relay has
    // answered. If the first socket got 40000, the second request reads "40001".
    EXPECT_EQ((std::vector<std::string>{"0", std::to_string(Port(s1) + 1)}), asked);

    // A given second port is asked for as it is.
    QelTransportSocket *t1 = nullptr, *t2 = nullptr;
    ASSERT_TRUE(Pair("0.0.0.0:40000", "0.0.0.0:40010", &t1, &t2));
    client.sockets.push_back(t1);
    client.sockets.push_back(t2);
    EXPECT_EQ(40010, Port(t2));

    // A first port at the end of the range leaves no socket.
    const size_t before = relay.Count(QEL_CS_ZELTOPROXY_CREATE_UDP);
    // Both start non-null, so the null checks below prove that a failed call clears its outputs.
    // They are copies, so s1 and s2 still belong to the client.
    QelTransportSocket *u1 = s1, *u2 = s2;
    EXPECT_FALSE(Pair("0.0.0.0:65535", nullptr, &u1, &u2));
    EXPECT_EQ(nullptr, u1);
    EXPECT_EQ(nullptr, u2);
    // Port 65535 plus one does not fit into 16 bits, so only the first socket's request reaches
    // the relay and no second one follows.
    EXPECT_EQ(before + 1, relay.Count(QEL_CS_ZELTOPROXY_CREATE_UDP));
}

// A created socket with pings answered by hand.
struct PingFixture
{
    // Declared before the client, so it is destroyed after it and the relay outlives every
    // connection made to it.
    qelpeer::ZeltoProxyRelay relay;
    std::unique_ptr<Client> client;
    QelTransportSocket* socket = nullptr;
    // As a member it exists before the constructor body runs, so it also captures the lines logged
    // while the socket is created and started.
    LogCapture log{"QelCsZeltoProxy", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_WARNING}};

    PingFixture()
    {
        // Set before the client connects, so that no ping can be answered automatically.
        relay.ManualPings(true);
        client = std::make_unique<Client>(relay.Address());
        socket = client->Create();
        EXPECT_TRUE(WaitFor([&] { return log.Contains("Start UDP socket"); }));
    }
    // Next tick: a ping goes out; it is answered after the round trip.
    bool Ping(uint32_t number, QelTime roundTrip, QelTime sinceLastTick, uint32_t answer)
    {
        // The ping count runs from the relay's start, not from the last connection. The answer is
        // the number placed in the response and may differ from the ping just sent, to play an
        // outdated one.
        client->Tick(sinceLastTick);
        // The clock stands still until the relay has the ping, so the measured round trip is
        // exactly the given one however slow the machine is.
        if (!WaitFor([&] { return relay.Count(QEL_CS_ZELTOPROXY_PING) == number; }))
            return false;
        // Advances the clock without running timers, so no further ping can start within the round
        // trip.
        QelTimeAdvanceManualMonotonicTimeForTesting(roundTrip);
        // The trailing " on" ends the number, so waiting for response 1 cannot be satisfied by a
        // line about response 10.
        const std::string received = "Ping response " + std::to_string(answer) + " on";
        return relay.AnswerPing(answer) && WaitFor([&] { return log.Contains(received); });
    }
};

// The receipt line is logged before the verdict, so a test waits for the
// verdict itself rather than reading it right after the receipt.
std::string Verdict(bool ok, int ms)
{
    // Including the milliseconds ties the text to one ping: Verdict(true, 300) gives "ping
    // response OK (300 ms)".
    return (ok ? "ping response OK (" : "ping response took too long (") + std::to_string(ms) +
           " ms)";
}

TEST_F(QelCsZeltoProxyUdpTransportTest, PingRoundTripThresholds)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const struct
    {
        int firstMs;  // the first round trip (measured against 500 ms)
        int secondMs; // measured against the first
        bool firstOk;
        bool secondOk;
    } cases[] = {
        {300, 450, true, false}, // 150 ms above the last
        {300, 350, true, true},  // 50 ms above
        {300, 399, true, true},
        {300, 400, true, false}, // exactly 100 ms above
        {499, 100, true, true},
        {500, 100, false, true}, // 500 ms is too long; the switch restarts pinging
    };
    for (const auto& k : cases)
    {
        const std::string label = std::to_string(k.firstMs) + "/" + std::to_string(k.secondMs);
        // A new fixture for each case, so the captured log, the ping numbers and the frame counts
        // start from nothing.
        PingFixture f;
        ASSERT_NE(nullptr, f.socket);
        ASSERT_TRUE(f.Ping(1, k.firstMs * kMs, kSecond, 1)) << label;
        EXPECT_TRUE(WaitFor([&] { return f.log.Contains(Verdict(k.firstOk, k.firstMs)); }))
            << label;
        EXPECT_FALSE(f.log.Contains(Verdict(!k.firstOk, k.firstMs))) << label;
        if (!k.firstOk)
        {
            // The next tick replaces the connection; the relay confirms and
            // pinging starts over with ping 2 on the new connection.
            f.client->Tick(kSecond - k.firstMs * kMs);
            ASSERT_TRUE(WaitFor([&] { return Replaced(f.log); })) << label;
        }
        // Ticks are a second apart. After a good first ping of 300 ms only 700 ms remain; after a
        // replacement the last tick has just run, so a full second is due.
        const QelTime wait = k.firstOk ? kSecond - k.firstMs * kMs : kSecond;
        ASSERT_TRUE(f.Ping(2, k.secondMs * kMs, wait, 2)) << label;
        EXPECT_TRUE(WaitFor([&] { return f.log.Contains(Verdict(k.secondOk, k.secondMs)); }))
            << label;
        EXPECT_FALSE(f.log.Contains(Verdict(!k.secondOk, k.secondMs))) << label;
        // A slow second ping adds no replacement here, because the replacement would only come at
        // the next tick and the case ends before it. Only a slow first ping has led to one.
        EXPECT_EQ(k.firstOk ? 0u : 1u, f.relay.Count(QEL_CS_ZELTOPROXY_REPLACE_UDP)) << label;
    }
}

TEST_F(QelCsZeltoProxyUdpTransportTest, OldPingAnswerThenReplacementDropsOldBytes)
{
    if (!qeltest::InNetworkNamespace())
        return;
    PingFixture f;
    ASSERT_NE(nullptr, f.socket);
    f.relay.StaleDataOnReplace(true);
    // Ping 1 is answered with number 0, which does not match, so ping 1 stays outstanding although
    // a response came in.
    ASSERT_TRUE(f.Ping(1, 10 * kMs, kSecond, 0));
    EXPECT_TRUE(WaitFor([&] { return f.log.Contains("old ping response received."); }));
    EXPECT_FALSE(f.log.Contains("ping response OK"));
    // Still outstanding at the next tick: replacement. The relay sends a
    // datagram on the old connection before confirming the move.
    f.client->Tick(kSecond);
    // Needs no WaitFor: the line is logged by the timer, which Tick ran on this thread.
    EXPECT_TRUE(f.log.Contains("will initiate a TCP replacement"));
    ASSERT_TRUE(WaitFor([&] { return Replaced(f.log); }));
    EXPECT_TRUE(f.log.Contains("switching to new TCP connection."));
    // Data flows on the new connection, and the stale datagram never arrived.
    SendFromPeer("after", Port(f.socket));
    ASSERT_TRUE(WaitFor([&] { return !f.client->receiver.Get().empty(); }));
    const std::vector<Datagram> got = f.client->receiver.Get();
    // The stale datagram was sent before the move was confirmed and so ahead of "after". Had it
    // been delivered, it would make the count two.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("after", got[0].bytes);
}

TEST_F(QelCsZeltoProxyUdpTransportTest, LosingTheRelayConnection)
{
    if (!qeltest::InNetworkNamespace())
        return;
    {
        // While created: the socket survives and moves to a new connection.
        PingFixture f;
        ASSERT_NE(nullptr, f.socket);
        const uint16_t port = Port(f.socket);
        f.relay.HangUpClients();
        ASSERT_TRUE(WaitFor([&] { return f.log.Contains("lost TCP connection."); }));
        // The port can still be read after the loss, so the socket has kept its relayed address
        // while it has no connection.
        EXPECT_EQ(port, Port(f.socket)) << "still created";
        f.client->Tick(kSecond);
        ASSERT_TRUE(WaitFor([&] { return Replaced(f.log); }));
        // Sent to the port from before the loss, which shows that the relay moved the same socket
        // rather than opening another.
        SendFromPeer("moved", port);
        // The lambda after the stream operator runs only when the assertion fails, and then prints
        // the whole captured log.
        ASSERT_TRUE(WaitFor([&] { return f.client->receiver.Get().size() == 1; })) << [&]
        {
            std::string all;
            for (const std::string& m : f.log.Messages())
                all += m + "\n";
            return all;
        }();
        EXPECT_EQ("moved", f.client->receiver.Get()[0].bytes);
    }
    {
        // While creating: CreateSocket ends at once.
        qelpeer::ZeltoProxyRelay relay;
        relay.SilentCreate(true);
        Client client(relay.Address());
        LogCapture log("QelCsZeltoProxy", {QEL_LOG_LEVEL_INFO});
        std::future<QelTransportSocket*> created = client.CreateAsync("0.0.0.0:0");
        // Hanging up before the request has arrived would test a failure other than losing the
        // connection in mid-creation.
        ASSERT_TRUE(WaitFor([&] { return relay.Count(QEL_CS_ZELTOPROXY_CREATE_UDP) == 1; }));
        relay.HangUpClients();
        // The manual clock has not moved since the request, so this result cannot come from the 15
        // second timeout; the lost connection alone ended the call.
        ASSERT_EQ(std::future_status::ready, created.wait_for(std::chrono::seconds(5)));
        EXPECT_EQ(nullptr, created.get());
        EXPECT_TRUE(log.Contains("lost TCP connection while creating the socket."));
    }
}

TEST_F(QelCsZeltoProxyUdpTransportTest, DestroyInsideProcessPacketWaitsForTheFramer)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    Client client(relay.Address());
    LogCapture log("QelCsZeltoProxy", {QEL_LOG_LEVEL_INFO});
    QelTransportSocket* s = client.Create();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Start UDP socket"); }));
    // Written on the thread that delivers the packet and polled by the test thread.
    std::atomic<bool> destroyed{false};
    client.receiver.onPacket = [&](QelTransportSocket* socket)
    {
        QelTransportDestroySocket(client.t, socket);
        destroyed = true;
    };
    client.sockets.clear(); // the callback owns it now
    SendFromPeer("last", Port(s));
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
    // Needs no wait: the line is logged inside the destroy call, which returns before the flag is
    // set.
    EXPECT_TRUE(log.Contains("delayed until end of framer callback"));
    // The inner TCP socket goes with it before the TCP transport does.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            // The count is read under the transport's own mutex, and polled because the delayed
            // teardown finishes only after the packet callback has returned.
            QelMutexLocker lock(&client.tcp.tcp.statisticsMutex);
            return client.tcp.tcp.engines[0].listeners == 0;
        }));
}

TEST_F(QelCsZeltoProxyUdpTransportTest, ReplacementVerifiesTheRelayCertificate)
{
    if (!qeltest::InNetworkNamespace())
        return;
    char dir[] = "/tmp/qel-relay-udp-tls-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string d(dir);
    // Both certificates are self-signed and name the same host, so only the authority list tells
    // them apart. A refusal of the second cannot be due to a wrong host name.
    for (const char* name : {"good", "bad"})
        qeltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 "
                     "-addext subjectAltName=DNS:localhost -keyout " +
                     d + "/" + name + ".key -out " + d + "/" + name + ".pem");
    // Removes the files and stops the TLS front even when an assertion ends
    // the test early.
    struct Cleanup
    {
        std::string dir;
        pid_t socat = -1;
        ~Cleanup()
        {
            qeltest::Stop(socat);
            qeltest::Shell("rm -rf " + dir);
        }
    } cleanup{d};
    // A reference, so the cleanup stops whichever front was started last.
    pid_t& socat = cleanup.socat;
    qelpeer::ZeltoProxyRelay relay;
    uint16_t tlsPort = 0;
    // Listening briefly finds a free port, and closing releases it for socat. Both fronts must use
    // this one port because the client reconnects to the address it was constructed with.
    close(qelpeer::ListenLoopback(&tlsPort));
    auto Front = [&](const std::string& name)
    {
        // Ends TLS here and passes plain TCP on to the relay. With fork the front serves further
        // connections after the first, and reuseaddr lets the next front bind the port while old
        // connections linger. verify=0 asks the client for no certificate.
        pid_t pid = qeltest::Spawn({"socat",
                                    "OPENSSL-LISTEN:" + std::to_string(tlsPort) +
                                        ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + d + "/" +
                                        name + ".pem,key=" + d + "/" + name + ".key",
                                    "TCP:" + relay.Address()});
        // A spawned process is not listening yet, so wait until the port shows up among the
        // listening sockets.
        EXPECT_TRUE(WaitFor(
            [&]
            {
                return qeltest::Shell("ss -ltn 2>/dev/null").find(":" + std::to_string(tlsPort)) !=
                       std::string::npos;
            },
            std::chrono::milliseconds(10000)));
        return pid;
    };
    socat = Front("good");
    Str caList(d + "/good.pem");
    {
        Client client("localhost:" + std::to_string(tlsPort), true, &caList.s);
        LogCapture log("QelCsZeltoProxy", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_WARNING});
        QelTransportSocket* s = client.Create();
        ASSERT_NE(nullptr, s);
        // The relay now presents a certificate the authority list does not
        // cover, and the connection is cut: the replacement must refuse it.
        qeltest::Stop(socat);
        socat = Front("bad");
        // Comes after the fronts are exchanged, so that the replacement started by the next tick
        // can only meet the bad certificate.
        relay.HangUpClients();
        ASSERT_TRUE(WaitFor([&] { return log.Contains("lost TCP connection."); }));
        client.Tick(kSecond);
        ASSERT_TRUE(WaitFor(
            [&] {
                return log.Contains("replacement connection attempt to ZeltoProxy server failed");
            }));
        // The refusal happens during the TLS handshake, before any request to move the socket
        // reaches the relay.
        EXPECT_EQ(0u, relay.Count(QEL_CS_ZELTOPROXY_REPLACE_UDP));
        // With the right certificate again the next tick succeeds.
        qeltest::Stop(socat);
        socat = Front("good");
        // One failed attempt does not give the socket up; the next tick tries again.
        client.Tick(kSecond);
        ASSERT_TRUE(WaitFor([&] { return Replaced(log); }));
        // Exactly one request in total, from the attempt that met the good certificate.
        EXPECT_EQ(1u, relay.Count(QEL_CS_ZELTOPROXY_REPLACE_UDP));
    }
}

} // namespace
