// The UDP transport on loopback inside a private network namespace:
// datagrams of the largest real sizes delivered whole and NUL-terminated,
// RTP/RTCP port pairs (ranges, fallback), the 65,535-byte datagram and the
// receive errors on a fake receive call, and tshark's dissection of RTP
// sent through the transport.
#include "QelUdpTransport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelTcpTransport.h"
#include "QelTransportReceiverTestSupport.h"
#include "QelTransportTestSupport.h"
#include "QelTransportTesting.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace
{

using qeltest::EngineRunner;
using qeltest::RecordingReceiver;
using Address = qeltest::TestAddress;

// Every test here runs between one initialize and one uninitialize of the transport module, so
// objects a test makes from it must be gone by the end of its body. The Udp helper is a local of
// each test for that reason: its destructor runs before TearDown.
class QelUdpTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override
    {
        // The receive hook is global, so it is put back here as well as in the test that sets it:
        // an ASSERT that fails returns early from the test body, and the fake would otherwise stay
        // in place for the tests after it.
        QelSocketSetRecvFromForTesting(nullptr);
        QelTransportUninitialize();
    }
};

// A UDP transport over one or more socket engines, with everything destroyed in the right order.
// The transport is given pointers to the engines inside `runners`, so the array must stay where it
// is for as long as the transport lives.
struct Udp
{
    std::unique_ptr<EngineRunner[]> runners;
    QelUdpTransport udp;
    QelTransport* t;
    // With `start` false the engines get no Start call: the test either drives them itself through
    // QelSocketEngineExecute or needs no traffic at all.
    explicit Udp(size_t engines = 1, bool start = true) : runners(new EngineRunner[engines])
    {
        std::vector<QelSocketEngine*> list;
        for (size_t i = 0; i < engines; ++i)
        {
            if (start)
                runners[i].Start();
            list.push_back(&runners[i].engine);
        }
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return from the function,
        // which a constructor does not allow.
        EXPECT_NE(nullptr,
                  QelUdpTransportConstructEx(&udp, list.data(), engines, QelMallocAllocatorGet()));
        t = QelUdpTransportGetTransport(&udp);
    }
    // The body of a destructor runs before the members are destroyed, so the transport goes first
    // and the engines it uses go after it.
    ~Udp() { QelUdpTransportDestruct(&udp); }
};

// Returns the port a socket is really bound to, and its address as text if `ip` is given. Tests
// that bind to port 0 learn the system's choice only this way.
uint16_t PortOf(QelTransportSocket* socket, QelTransport* t, std::string* ip = nullptr)
{
    QelTransportAddress local;
    EXPECT_TRUE(QelTransportSocketGetLocalAddress(socket, &local));
    const QelSocketAddress* sa = QelTransportAddressGetAddress(&local);
    uint16_t port = QelSocketAddressGetPort(sa);
    if (ip)
    {
        char text[QEL_IPADDRESS_STRING_SIZE];
        QelIpAddressAsStr(&sa->ipAddress, text, sizeof(text));
        *ip = text;
    }
    // `sa` was obtained from `local`, so the port and the text are copied out before this call.
    QelTransportAddressDestruct(&local);
    (void)t;
    return port;
}

TEST_F(QelUdpTransportTest, TheLargestDatagramsArriveWholeAndNulTerminated)
{
    // The outer process gets false here and leaves; the rerun inside the namespace gets true and
    // does the work below.
    if (!qeltest::InNetworkNamespace())
        return;
    Udp udp;
    EXPECT_STREQ("UDP", QelTransportGetName(udp.t));
    EXPECT_FALSE(QelTransportIsReliable(udp.t));
    EXPECT_TRUE(QelTransportIsConnectionless(udp.t));
    EXPECT_TRUE(QelTransportIsFramed(udp.t));
    EXPECT_TRUE(QelTransportIsQelUdp_(udp.t));
    // The largest UDP payloads: 65,507 bytes over IPv4, 65,527 over IPv6.
    const struct
    {
        const char* any;
        // An IPv4 packet holds 65,535 bytes, its 20-byte header included: less 8 for the UDP
        // header, 65,507 remain. The IPv6 length field does not count that protocol's own header,
        // so only the 8 go off: 65,527.
        size_t size;
    } cases[] = {{"127.0.0.1:0", 65507}, {"[::1]:0", 65527}};
    for (const auto& c : cases)
    {
        Address local(udp.t, c.any);
        // Both sockets are made from the same port 0 address, and each is bound to a port of its
        // own.
        QelTransportSocket* receiving = QelTransportCreateSocket(udp.t, local.get());
        QelTransportSocket* sending = QelTransportCreateSocket(udp.t, local.get());
        ASSERT_NE(nullptr, receiving);
        ASSERT_NE(nullptr, sending);
        RecordingReceiver receiver;
        QelTransportSocketStart(receiving, &receiver.base);
        std::string ip;
        const uint16_t port = PortOf(receiving, udp.t, &ip);
        const std::string target =
            (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
        Address remote(udp.t, target.c_str());
        QelConnectionStatus status = -1;
        QelTransportConnection* connection =
            QelTransportSocketCreateConnection(sending, remote.get(), nullptr, &status);
        ASSERT_NE(nullptr, connection);
        EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, status);
        EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(connection));
        // The sends below must still succeed after this, which is what shows that shutting down a
        // UDP connection has no effect.
        QelTransportConnectionShutDown(connection); // nothing happens

        // The pattern repeats every 23 bytes, a length that divides no power of two, so a block
        // delivered at the wrong place would show: byte 4096 is 'C' (4096 % 23 is 2), not 'A' as
        // byte 0 is.
        std::string big(c.size, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('A' + i % 23);
        ASSERT_TRUE(QelTransportConnectionSend(connection, big.data(), big.size()));
        // Two parts, one datagram: the receiver must see the single text "gathered".
        struct iovec parts[] = {{const_cast<char*>("gath"), 4}, {const_cast<char*>("ered"), 4}};
        ASSERT_TRUE(QelTransportConnectionSendMsg(connection, parts, 2));
        // One byte more than the largest datagram: refused and logged.
        std::string tooBig(c.size + 1, 'x');
        EXPECT_FALSE(QelTransportConnectionSend(connection, tooBig.data(), tooBig.size()));

        // Two datagrams are expected from three sends, as the oversized one is refused before it
        // leaves. The checks below rely on the two arriving in the order they were sent.
        ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.datagrams.size() == 2; }));
        const std::string senderText = [&]
        {
            std::string sip;
            uint16_t sport = PortOf(sending, udp.t, &sip);
            return (sip.find(':') != std::string::npos ? "[" + sip + "]" : sip) + ":" +
                   std::to_string(sport);
        }();
        EXPECT_EQ(big, receiver.datagrams[0].bytes);
        EXPECT_EQ("gathered", receiver.datagrams[1].bytes);
        for (const qeltest::Datagram& d : receiver.datagrams)
        {
            EXPECT_TRUE(d.nulAfter);
            EXPECT_TRUE(d.hasInfo);
            EXPECT_EQ(senderText, d.sender);
        }
        QelTransportSocketDestroyConnection(sending, connection);
        // `receiver` lives for one pass of the loop only, so the socket must stop delivering to it
        // before the pass ends.
        QelTransportSocketStop(receiving);
        QelTransportDestroySocket(udp.t, receiving);
        QelTransportDestroySocket(udp.t, sending);
    }
}

TEST_F(QelUdpTransportTest, RtpAndRtcpPortPairs)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    // The engines stay unstarted: the test writes their load fields directly, and no datagram has
    // to be delivered.
    Udp udp(3, false);
    // Load on the first two engines: pairs go to the third.
    udp.udp.engines[0].bytes = 1000;
    udp.udp.engines[1].sockets = 5;
    Address range(udp.t, "127.0.0.1:0");
    // Ten ports, 50000 to 50009, hold five pairs that begin with an even port, from 50000/50001 to
    // 50008/50009.
    QelTransportAddressSetMinPort(range.get(), 50000);
    QelTransportAddressSetMaxPort(range.get(), 50009);
    QelTransportSocket *rtp = nullptr, *rtcp = nullptr;
    ASSERT_TRUE(QelTransportCreateSocketPair(udp.t, range.get(), nullptr, &rtp, &rtcp));
    std::string ip1, ip2;
    const uint16_t p1 = PortOf(rtp, udp.t, &ip1);
    const uint16_t p2 = PortOf(rtcp, udp.t, &ip2);
    EXPECT_EQ(0, p1 % 2);
    EXPECT_EQ(p1 + 1, p2);
    EXPECT_TRUE(p1 >= 50000 && p2 <= 50009) << p1;
    EXPECT_EQ("127.0.0.1", ip1);
    EXPECT_EQ(ip1, ip2);
    EXPECT_EQ(2, udp.udp.engines[2].sockets); // both on one engine
    QelTransportDestroySocket(udp.t, rtp);
    QelTransportDestroySocket(udp.t, rtcp);

    // Address 1 with its own port and no address 2: that port and the next.
    Address own(udp.t, "127.0.0.1:6000");
    ASSERT_TRUE(QelTransportCreateSocketPair(udp.t, own.get(), nullptr, &rtp, &rtcp));
    EXPECT_EQ(6000, PortOf(rtp, udp.t));
    EXPECT_EQ(6001, PortOf(rtcp, udp.t));
    QelTransportDestroySocket(udp.t, rtp);
    QelTransportDestroySocket(udp.t, rtcp);
    // Nothing has been logged so far, so the one message expected below can only come from the
    // failing call.
    EXPECT_TRUE(log.Messages().empty());

    // 50001..50002 holds no even/odd pair: no attempt at all.
    QelTransportAddressSetMinPort(range.get(), 50001);
    // The only even port here is 50002, and its partner 50003 lies outside the range.
    QelTransportAddressSetMaxPort(range.get(), 50002);
    EXPECT_FALSE(QelTransportCreateSocketPair(udp.t, range.get(), nullptr, &rtp, &rtcp));
    // `rtp` still held the pointer of the socket destroyed above, so null shows that the failing
    // call cleared it.
    EXPECT_EQ(nullptr, rtp);
    EXPECT_EQ(std::vector<std::string>{"Unable to assign local port pair."}, log.Messages());
    // Every socket is gone again (the second engine's 5 were made up).
    EXPECT_EQ(5,
              udp.udp.engines[0].sockets + udp.udp.engines[1].sockets + udp.udp.engines[2].sockets);
}

// With the system's port choice limited to one odd port and the next 63
// even ports taken, the 64 attempts in the full range fail and the search
// moves to 49152..65535.
TEST_F(QelUdpTransportTest, AFullRangeThatFailsFallsBackToTheDynamicPorts)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // This setting belongs to the network namespace, so the change ends with it and does not touch
    // the machine's own. From here on, a bind to port 0 on this address can only get 40001.
    qeltest::Run("sysctl -qw net.ipv4.ip_local_port_range='40001 40001'");
    // One attempt goes to 40001, which is odd, and 63 to the even ports after it: i from 0 to 62
    // gives 40002 to 40126, and 1 + 63 makes the 64.
    std::vector<QelSocket> taken(63);
    for (size_t i = 0; i < taken.size(); ++i)
    {
        QelSocketAddress a;
        QelSocketAddressConstructCStr(&a, ("127.0.0.1:" + std::to_string(40002 + 2 * i)).c_str());
        ASSERT_NE(nullptr, QelSocketConstructUdp(&taken[i], &a));
    }
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_DEBUG});
    Udp udp(1, false);
    Address any(udp.t, "127.0.0.1:0");
    QelTransportSocket *rtp = nullptr, *rtcp = nullptr;
    ASSERT_TRUE(QelTransportCreateSocketPair(udp.t, any.get(), nullptr, &rtp, &rtcp));
    const uint16_t p1 = PortOf(rtp, udp.t);
    // The system's own choice is limited to 40001, so a port this high must have been asked for by
    // number.
    EXPECT_GE(p1, 49152);
    EXPECT_EQ(0, p1 % 2);
    EXPECT_EQ(p1 + 1, PortOf(rtcp, udp.t));
    EXPECT_TRUE(log.Contains("Rejecting odd port 40001 for receive socket 1."));
    // 40126 is the last of the taken ports, so this message shows that the search went through all
    // of them before it moved on.
    EXPECT_TRUE(log.Contains("Unable to open receive socket 1 on port 40126."));
    QelTransportDestroySocket(udp.t, rtp);
    QelTransportDestroySocket(udp.t, rtcp);
    for (QelSocket& s : taken)
        QelSocketDestruct(&s);
}

// ---------------------------------------------------------------- fake receives

std::atomic<int> g_fakeMode{0};
enum
{
    // Counting starts at 1, so the initial 0 of g_fakeMode is none of these modes.
    kFake65535 = 1,
    kFakeReset,
    kFakeWouldBlock,
    // Has no case of its own in FakeRecvFrom: the default branch answers it with EIO.
    kFakeBroken,
};

// Takes the real datagram (so that readiness clears) and reports instead
// what the test asks for.
int32_t FakeRecvFrom(int32_t handle, void* buffer, size_t length, int32_t flags,
                     struct sockaddr* address, socklen_t* addressLength)
{
    ssize_t n = recvfrom(handle, buffer, length, flags, address, addressLength);
    // With nothing to read, the real result and its errno pass through unchanged, so a further
    // receive on an emptied socket is not faked.
    if (n < 0)
        return -1;
    switch (g_fakeMode.load())
    {
    case kFake65535:
        // The caller must offer room for exactly this many bytes, because the next line fills them
        // all. No real datagram reaches this size (65,527 is the most), hence the fake.
        EXPECT_EQ(65535u, length);
        std::memset(buffer, 'f', 65535);
        return 65535;
    case kFakeReset:
        errno = ECONNRESET;
        return -1;
    case kFakeWouldBlock:
        errno = EAGAIN;
        return -1;
    default:
        errno = EIO;
        return -1;
    }
}

TEST_F(QelUdpTransportTest, FakeReceivesOfTheLargestSizeAndErrors)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG});
    Udp udp(1, false);
    QelSocketEngine* engine = &udp.runners[0].engine;
    Address local(udp.t, "127.0.0.1:0");
    QelTransportSocket* socket = QelTransportCreateSocket(udp.t, local.get());
    RecordingReceiver receiver;
    QelTransportSocketStart(socket, &receiver.base);
    QelSocketAddress target;
    QelSocketAddressConstructCStr(&target,
                                  ("127.0.0.1:" + std::to_string(PortOf(socket, udp.t))).c_str());
    QelSocket peer;
    ASSERT_NE(nullptr, QelSocketConstructUdpAny(&peer, QEL_IPADDRESSFAMILY_IPV4));
    QelSocketSetRecvFromForTesting(FakeRecvFrom);

    const int modes[] = {kFake65535, kFakeReset, kFakeWouldBlock, kFakeBroken};
    for (int mode : modes)
    {
        // The mode is set before the engine runs. The engine has no thread of its own here, so the
        // receive happens on this thread, inside the two Execute calls below.
        g_fakeMode = mode;
        size_t sent = 0;
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSendTo(&peer, "r", 1, 0, &sent, &target));
        QelSocketEngineExecute(engine, 0);
        QelSocketEngineExecute(engine, 0);
    }
    // Four datagrams were sent, but only the first mode reports data; the three errors must
    // deliver nothing. The ASSERT also guards the indexing below.
    ASSERT_EQ(1u, receiver.datagrams.size());
    EXPECT_EQ(std::string(65535, 'f'), receiver.datagrams[0].bytes);
    // The NUL stands after byte 65,535, so the receive buffer needs room for one byte more than
    // the receive call is offered.
    EXPECT_TRUE(receiver.datagrams[0].nulAfter);
    int errors = 0;
    // The search is case-sensitive: "Normal error receiving packet", logged for the reset, has a
    // small "e" and is not counted.
    for (const std::string& m : log.Messages())
        if (m.find("Error receiving packet") != std::string::npos)
            ++errors;
    EXPECT_TRUE(log.Contains("Normal error receiving packet: Connection reset"));
    EXPECT_EQ(1, errors); // the broken receive only; "would block" is no error
    QelSocketSetRecvFromForTesting(nullptr);
    QelSocketDestruct(&peer);
    QelTransportSocketStop(socket);
    QelTransportDestroySocket(udp.t, socket);
}

// ---------------------------------------------------------------- tshark

std::string ReadFile(const std::string& path)
{
    // A file that does not exist yet reads as an empty string, which lets a caller poll for output
    // before the program has created it.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(QelUdpTransportTest, TsharkDissectsRtpSentThroughTheTransport)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Udp udp;
    Address local(udp.t, "127.0.0.1:0");
    QelTransportSocket* receiving = QelTransportCreateSocket(udp.t, local.get());
    QelTransportSocket* sending = QelTransportCreateSocket(udp.t, local.get());
    RecordingReceiver receiver;
    QelTransportSocketStart(receiving, &receiver.base);
    const uint16_t port = PortOf(receiving, udp.t);
    // The newline is cut off because the name is joined with "/out" and "/err" below.
    const std::string dir = qeltest::Shell("mktemp -d | tr -d '\\n'");
    // RTP has no fixed port, so tshark must be told to dissect this one as RTP.
    const std::string filter = "udp.port==" + std::to_string(port) + ",rtp";
    // The `exec` replaces the shell with tshark, so the process id waited for below is tshark's
    // own. It ends after three packets or ten seconds, whichever comes first.
    pid_t tshark = qeltest::Spawn(
        {"sh", "-c",
         "exec tshark -i lo -f 'udp port " + std::to_string(port) + "' -c 3 -a duration:10 -d " +
             filter +
             " -T fields -E separator=, -e rtp.version -e rtp.p_type -e rtp.seq -e rtp.timestamp"
             " -e rtp.ssrc -e rtp.marker > " +
             dir + "/out 2> " + dir + "/err"});
    // tshark loads every dissector before it captures: on a busy machine that
    // alone can take well over ten seconds.
    ASSERT_TRUE(qeltest::WaitFor(
        [&] { return ReadFile(dir + "/err").find("Capture started") != std::string::npos; },
        std::chrono::milliseconds(60000)));
    Address remote(udp.t, ("127.0.0.1:" + std::to_string(port)).c_str());
    QelConnectionStatus status;
    QelTransportConnection* c =
        QelTransportSocketCreateConnection(sending, remote.get(), nullptr, &status);
    // Sent only once the capture runs: a packet missed at the start would leave tshark short of
    // its three until the time limit.
    for (uint16_t i = 0; i < 3; ++i)
    {
        // RTP version 2, PCMU, marker on the first, SSRC 0x11223344.
        uint8_t header[12] = {0x80, static_cast<uint8_t>(i == 0 ? 0x80 : 0x00),
                              0x10, static_cast<uint8_t>(i),
                              0,    0,
                              0x01, static_cast<uint8_t>(0x40 + i),
                              0x11, 0x22,
                              0x33, 0x44};
        uint8_t payload[160];
        std::memset(payload, 0xff, sizeof(payload));
        // Header and payload are separate buffers but must leave as one datagram, or tshark would
        // not see a whole RTP packet.
        struct iovec parts[] = {{header, sizeof(header)}, {payload, sizeof(payload)}};
        ASSERT_TRUE(QelTransportConnectionSendMsg(c, parts, 2));
    }
    int exitStatus = 0;
    // The output file is complete only when tshark has ended, so it is read after this wait.
    waitpid(tshark, &exitStatus, 0);
    const std::string out = ReadFile(dir + "/out");
    // The fields follow from the header bytes: sequence 0x1000 + i is 4096 + i and timestamp
    // 0x0140 + i is 320 + i, so the last packet (i = 2) shows 4098 and 322. Only the first has the
    // marker bit, the top bit of the second byte; the other seven bits are payload type 0.
    EXPECT_EQ("2,0,4096,320,0x11223344,1\n"
              "2,0,4097,321,0x11223344,0\n"
              "2,0,4098,322,0x11223344,0\n",
              out)
        << ReadFile(dir + "/err");
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.datagrams.size() == 3; }));
    qeltest::Shell("rm -rf " + dir);
    QelTransportSocketDestroyConnection(sending, c);
    QelTransportSocketStop(receiving);
    QelTransportDestroySocket(udp.t, receiving);
    QelTransportDestroySocket(udp.t, sending);
}

} // namespace
