// RTP sessions protected by the plug-in on real UDP over loopback, in a
// network namespace of their own: two sessions talk to each other, tshark
// dissects what one sends (headers intact, payloads opaque and a tag
// longer), and GStreamer's srtpdec with the same key restores the payloads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "SDK/Qel/Rtp/Tests/QelRtpSessionTestSupport.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SrtpTestSupport.h"

using namespace qelrtptest;

namespace
{
const char kTshark[] = "/usr/bin/tshark";
const char kGstLaunch[] = "/usr/bin/gst-launch-1.0";
// The 60 hex digits are 30 octets: 16 of master key followed by 14 of salt, which is the split
// SrtpConnection gives to SrtpKeys.
const char* const kKeyA = "e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6";
const char* const kKeyB = "00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e";

// A connection protected with AES-CM-128 and HMAC-SHA1-80 under the key.
class SrtpConnection
{
  public:
    // Both components get the same suite, so RTP and RTCP packets each carry a tag of 80 bits, 10
    // octets. The packet lengths expected further down rest on that figure.
    explicit SrtpConnection(const char* key) : keys_(Unhex(key), 16)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelConnectionConstruct(&connection, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, a);
        for (int32_t type : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        {
            QelComponent component;
            QelComponentConstruct(&component, type, nullptr, a);
            QelComponentSetEncryptionCStr(&component, "AES", "CM", 128);
            QelComponentSetAuthenticationCStr(&component, "SHA-1", "HMAC", 160, 80);
            QelConnectionAddComponent(&connection, &component);
            QelComponentDestruct(&component);
        }
        QelConnectionSetSrtp(&connection, keys_.Get());
    }
    // The body runs before keys_ is destroyed, so the key data that was handed to the connection
    // is still there while the connection is taken apart.
    ~SrtpConnection() { QelConnectionDestruct(&connection); }
    QelConnection connection;

  private:
    SrtpKeys keys_;
};

// A plain UDP endpoint on loopback that knows nothing of SRTP, so a test sees the protected octets
// exactly as they were sent.
class PeerSocket
{
  public:
    PeerSocket()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays zero, so bind picks a free one and getsockname below reads back which it
        // was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // With a one-second limit on recv, a lost packet gives an empty result and a failed check
        // instead of a test that hangs.
        timeval tv{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~PeerSocket() { close(fd_); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    void SendTo(uint16_t port, const Bytes& bytes)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Bytes Receive()
    {
        Bytes buffer(65536);
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        // On timeout or error recv returns -1, which becomes an empty vector; size_t(-1) as a size
        // must not get through.
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class SrtpLoopbackTest : public SrtpTest
{
  protected:
    void SetUp() override
    {
        // When this is false nothing gets built, so the test bodies and TearDown check inside_
        // first and return at once.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        SrtpTest::SetUp();
        runner_ = std::make_unique<qeltest::EngineRunner>();
        runner_->Start(QelTimeMsecs(10));
        QelSocketEngine* engine = &runner_->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp_, &engine, 1, world_.allocator));
        // Set only after the transport was constructed. GoogleTest runs TearDown even when the
        // ASSERT above ends SetUp, and TearDown must then leave udp_ alone.
        haveUdp_ = true;
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        // Users go before what they use: sessions, then the transport holding their sockets, then
        // the engine, and last the factory in the base class, whose TearDown expects that no
        // cipher or authentication object is still referenced.
        for (auto& s : built_)
            QelRtpSessionDestruct(s.get());
        if (haveUdp_)
            QelUdpTransportDestruct(&udp_);
        runner_.reset();
        SrtpTest::TearDown();
    }
    // A session of the fixture with its recorder; NULL when it cannot be made.
    QelRtpSession* Build(const SrtpConnection& local)
    {
        // Port 0 lets the system choose, so sessions side by side do not collide; Port() finds out
        // the number afterwards.
        AddressList addresses(QelUdpTransportGetTransport(&udp_), {"127.0.0.1:0"});
        // Held by pointer, so the recorder a session refers to keeps its address when the vector
        // grows with the next session.
        recorders_.push_back(std::make_unique<Recorder>());
        auto session = std::make_unique<QelRtpSession>();
        if (!MakeSession(session.get(), world_, *recorders_.back(), &addresses.vector, nullptr,
                         &local.connection, SrtpFactoryGetBase(&factory_)))
            return nullptr;
        // A session enters built_ only once it was made, because TearDown destructs each entry.
        built_.push_back(std::move(session));
        return built_.back().get();
    }
    static Recorder& RecorderOf(QelRtpSession* s) { return *Recorder::Of(s); }
    static std::string Port(QelTransportSocket* socket)
    {
        QelTransportAddress address;
        EXPECT_TRUE(QelTransportSocketGetLocalAddress(socket, &address));
        const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&address));
        QelTransportAddressDestruct(&address);
        return "127.0.0.1:" + std::to_string(port);
    }
    // The remote connection brings the key the other side sends with. The session thus protects
    // with the key given to Build and unprotects with this one, so two talking sessions must each
    // name the other's connection.
    bool Destinations(QelRtpSession* s, const std::string& rtp, const std::string& rtcp,
                      const SrtpConnection& remote)
    {
        QelTransport* t = QelUdpTransportGetTransport(&udp_);
        AddressList rtpList(t, {rtp.c_str()});
        AddressList rtcpList(t, {rtcp.c_str()});
        return QelRtpSessionSetDestinations(s, &rtpList.vector, &rtcpList.vector,
                                            &remote.connection, nullptr);
    }
    static bool Send(QelRtpSession* s, uint16_t seq, uint32_t ssrc, const Bytes& payload)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, QelMallocAllocatorGet());
        // Timestamps advance by 160 per packet. The tshark test builds its plain packets with the
        // same rule, and both places have to agree.
        FillHeader(&header, seq, 160u * seq, ssrc);
        const bool ok =
            QelRtpSessionSendRtp(s, &header, payload.data(), payload.size(), QEL_TIME_INFINITE);
        QelRtpHeaderDestruct(&header);
        return ok;
    }
    // The fill octet depends on the sequence number, so packets mixed up with each other show:
    // 65534 gives 243, 65535 gives 250, 0 gives 1 and 1 gives 8.
    static Bytes Payload(uint16_t seq) { return Bytes(160, uint8_t(seq * 7 + 1)); }

    bool inside_ = false;
    World world_;
    std::unique_ptr<qeltest::EngineRunner> runner_;
    QelUdpTransport udp_;
    bool haveUdp_ = false;
    std::vector<std::unique_ptr<Recorder>> recorders_;
    std::vector<std::unique_ptr<QelRtpSession>> built_;
};

TEST_F(SrtpLoopbackTest, TwoProtectedSessionsExchangeRtp)
{
    if (!inside_)
        return;
    SrtpConnection a(kKeyA), b(kKeyB);
    QelRtpSession* sessionA = Build(a);
    QelRtpSession* sessionB = Build(b);
    ASSERT_TRUE(sessionA && sessionB);
    Recorder& recorderA = RecorderOf(sessionA);
    Recorder& recorderB = RecorderOf(sessionB);
    ASSERT_TRUE(Destinations(sessionA, Port(sessionB->rtpSocket), Port(sessionB->rtcpSocket), b));
    ASSERT_TRUE(Destinations(sessionB, Port(sessionA->rtpSocket), Port(sessionA->rtcpSocket), a));
    // The numbers wrap after the second packet. Both receivers must then raise the rollover
    // counter, which enters the packet index and the authentication tag; with a stale counter
    // packets 0 and 1 would be rejected.
    const uint16_t sequences[] = {65534, 65535, 0, 1};
    for (uint16_t seq : sequences)
    {
        ASSERT_TRUE(Send(sessionA, seq, 0xA0A0A0A0, Payload(seq)));
        ASSERT_TRUE(Send(sessionB, seq, 0xB0B0B0B0, Payload(seq)));
    }
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return recorderA.RtpCount() == 4 && recorderB.RtpCount() == 4; }));
    for (Recorder* r : {&recorderA, &recorderB})
    {
        // The sessions still run while the results are read, so the recorder's mutex is held for
        // the whole comparison.
        std::lock_guard<std::mutex> lock(r->mutex);
        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_EQ(sequences[i], r->rtp[i].seq);
            EXPECT_EQ(Payload(sequences[i]), r->rtp[i].payload);
        }
    }
    // Reports travel protected too: a pump sends the first regular ones.
    world_.Pump();
    ASSERT_TRUE(qeltest::WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(recorderB.mutex);
            return !recorderB.rtcpTypes.empty();
        }));
}

TEST_F(SrtpLoopbackTest, TsharkAndSrtpdecReadWhatTheSessionSends)
{
    if (!inside_)
        return;
    if (access(kTshark, X_OK) != 0 || access(kGstLaunch, X_OK) != 0)
        GTEST_SKIP() << "tshark or gst-launch-1.0 missing";
    // The session sends under kKeyA; kKeyB merely fills the remote side and decrypts nothing here.
    // This is why srtpdec is given kKeyA below.
    SrtpConnection a(kKeyA), peer(kKeyB);
    QelRtpSession* session = Build(a);
    ASSERT_NE(nullptr, session);
    PeerSocket rtp, rtcp;
    ASSERT_TRUE(Destinations(session, rtp.Address(), rtcp.Address(), peer));
    std::vector<Bytes> received, plain;
    // The counter is 16 bits wide and wraps, so the loop sends 65534, 65535, 0, 1 and 2. The
    // condition has to be an inequality, as a less-than would end it before the first packet.
    for (uint16_t seq = 65534; seq != 3; ++seq)
    {
        ASSERT_TRUE(Send(session, seq, 0x5EED0001, Payload(seq)));
        // Reading after each send keeps received and plain in step, index for index.
        received.push_back(rtp.Receive());
        plain.push_back(RtpBytes(seq, 160u * seq, 0x5EED0001, Payload(seq)));
        // 172 plain octets become 182. A receive that timed out is empty and fails here too.
        ASSERT_EQ(plain.back().size() + 10, received.back().size());
    }
    const std::string pcap = TempPath("srtp-session.pcap");
    // Port 5006 has to match the -d option below, which tells tshark to read that traffic as RTP.
    WritePcap(pcap, received, 5004, 5006);
    // tshark finds the headers intact and the protected payload (with the
    // tag behind it) as the payload: 10 octets longer than the plain one.
    std::ostringstream expected;
    // The UDP length counts its own 8-octet header: 8 + 172 + 10 = 190. Sequence numbers come from
    // octets 2 and 3 of the plain header.
    for (size_t i = 0; i < plain.size(); ++i)
        expected << unsigned(plain[i][2] << 8 | plain[i][3]) << ";0x5eed0001;0;"
                 << 8 + plain[i].size() + 10 << ";"
                 << Hex(Bytes(received[i].begin() + 12, received[i].end())) << "\n";
    std::string dissected = RunCommand(std::string(kTshark) + " -n -r " + pcap +
                                       " -d udp.port==5006,rtp -T fields -E separator=\";\" "
                                       "-e rtp.seq -e rtp.ssrc -e rtp.p_type -e udp.length "
                                       "-e rtp.payload");
    // Colons between the payload octets are dropped so that the text can match what Hex gives.
    dissected.erase(std::remove(dissected.begin(), dissected.end(), ':'), dissected.end());
    EXPECT_EQ(expected.str(), dissected);
    // The dissection was compared with the received octets themselves and would pass for an
    // unciphered payload as well. This check rules that out, and it stops at the plain length,
    // before the tag.
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_FALSE(std::equal(plain[i].begin() + 12, plain[i].end(), received[i].begin() + 12));

    // srtpdec with the key turns them back into the plain packets. It gets
    // the datagrams over UDP: it leaves buffers that share read-only memory
    // (as pcapparse gives) undecoded.
    const std::string out = TempPath("srtpdec.out");
    // The ssrc is 0x5EED0001 in decimal. A rollover counter of 0 fits the first packet, 65534;
    // srtpdec has to advance it by itself when the numbers wrap.
    const std::string caps =
        "application/x-srtp,payload=(int)0,ssrc=(uint)1592590337,clock-rate=(int)8000,"
        "srtp-key=(buffer)" +
        std::string(kKeyA) +
        ",srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-80,"
        "srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80,roc=(uint)0";
    const uint16_t kGstPort = 5008; // the namespace is the test's own
    // RunCommand blocks until the pipeline ends, so it needs a thread of its own while this one
    // sends. num-buffers makes udpsrc stop after the five datagrams, which lets the join below
    // return.
    std::thread gst(
        [&]
        {
            RunCommand(std::string(kGstLaunch) + " -q udpsrc address=127.0.0.1 port=" +
                       std::to_string(kGstPort) + " num-buffers=" + std::to_string(plain.size()) +
                       " caps='" + caps + "' ! srtpdec ! multifilesink location=" + out + ".%d");
        });
    // Bound once its port shows in the kernel's UDP table.
    char portHex[8];
    // The table lists ports as four upper-case hex digits, so 5008 is looked for as ":1390".
    std::snprintf(portHex, sizeof portHex, ":%04X", kGstPort);
    // UDP does not keep datagrams for a port nobody has bound yet, so sending earlier would lose
    // packets and leave the pipeline waiting for its count.
    ASSERT_TRUE(qeltest::WaitFor(
        [&]
        {
            std::ifstream table("/proc/net/udp");
            return std::string(std::istreambuf_iterator<char>(table), {}).find(portHex) !=
                   std::string::npos;
        }));
    PeerSocket sender;
    for (const Bytes& datagram : received)
        sender.SendTo(kGstPort, datagram);
    gst.join();
    for (size_t i = 0; i < plain.size(); ++i)
    {
        // multifilesink writes one file per packet, numbered from 0. A file that is missing reads
        // as empty and fails the comparison.
        std::ifstream file(out + "." + std::to_string(i), std::ios::binary);
        const Bytes restored((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
        EXPECT_EQ(Hex(plain[i]), Hex(restored)) << "packet " << i;
        std::remove((out + "." + std::to_string(i)).c_str());
    }
    std::remove(pcap.c_str());
}
} // namespace
