// The RTP session on the real UDP transport, in a network namespace of its
// own: latching to a peer's public address (with real datagrams from
// addresses added to the loopback interface), tshark dissecting what the
// session sends, and ffmpeg as a sending peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "QelRtpSessionTestSupport.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using namespace qelrtptest;

namespace
{

const char kTshark[] = "/usr/bin/tshark";
const char kFfmpeg[] = "/usr/bin/ffmpeg";

// A plain UDP socket of the peer.
class PeerSocket
{
  public:
    // Port 0 lets the kernel choose, and getsockname then reports the choice. The address must
    // already belong to an interface, or the bind fails.
    explicit PeerSocket(const char* ip, uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a)) << ip;
        // 200000 microseconds, so Receive gives up after 0.2 s instead of hanging the test.
        timeval tv{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~PeerSocket() { close(fd_); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;
    uint16_t port() const { return port_; }
    void SendTo(uint16_t port, const std::vector<uint8_t>& bytes)
    {
        // The target is loopback whatever address this socket is bound to. The bound address is
        // what the session sees as the source, which is how one machine plays both public and
        // private peers.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Empty after the receive timeout.
    std::vector<uint8_t> Receive()
    {
        // Larger than any UDP payload, so a datagram is never cut short.
        std::vector<uint8_t> buffer(65536);
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Holds one session with everything it runs on. Build brings the parts up from the engine to the
// session, and TearDown takes down only what was reached, in the opposite order. The engine
// delivers on its own thread while the test body runs, so the recorder is read under its mutex.
// Timers still hang on the manual clock and run when the test pumps the world.
class RtpSessionUdpTest : public ::testing::Test
{
  protected:
    // When this is false each test body returns at once, and TearDown finds nothing to take down.
    void SetUp() override { inside = qeltest::InNetworkNamespace(); }
    // The session at 127.0.0.1 on the real UDP transport.
    void Build(bool protect)
    {
        // The transport is built on the engine, so the engine has to be running first. Each flag
        // is set right after its object exists, which lets TearDown cope with a Build that stopped
        // halfway.
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(QelTimeMsecs(10));
        QelSocketEngine* engine = &runner->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, world.allocator));
        haveUdp = true;
        negotiated = std::make_unique<Negotiated>(protect);
        // Port 0 asks for free ports; the ones really bound are read back from the two sockets
        // below.
        AddressList local(QelUdpTransportGetTransport(&udp), {"127.0.0.1:0"});
        ASSERT_NE(nullptr,
                  MakeSession(&session, world, recorder, &local.vector, nullptr,
                              &negotiated->connection, protect ? &crypto.factory : nullptr));
        built = true;
        rtpPort = LocalPort(session.rtpSocket);
        rtcpPort = LocalPort(session.rtcpSocket);
    }
    void TearDown() override
    {
        // The session uses the transport's sockets and the transport uses the engine, so they go
        // in this order.
        if (built)
            QelRtpSessionDestruct(&session);
        if (haveUdp)
            QelUdpTransportDestruct(&udp);
        runner.reset();
    }
    static uint16_t LocalPort(QelTransportSocket* socket)
    {
        QelTransportAddress address;
        EXPECT_TRUE(QelTransportSocketGetLocalAddress(socket, &address));
        uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&address));
        QelTransportAddressDestruct(&address);
        return port;
    }
    bool Destinations(const char* rtp, const char* rtcp)
    {
        QelTransport* t = QelUdpTransportGetTransport(&udp);
        AddressList rtpList(t, {rtp});
        AddressList rtcpList(t, {rtcp});
        return QelRtpSessionSetDestinations(&session, &rtpList.vector, &rtcpList.vector,
                                            &negotiated->connection, nullptr);
    }
    std::string ActiveDestination(bool rtcp)
    {
        QelTransportAddress address;
        bool ok = rtcp ? QelRtpSessionGetActiveRtcpDestination(&session, &address)
                       : QelRtpSessionGetActiveRtpDestination(&session, &address);
        // An empty text stands for no active destination, so a polling caller just sees a mismatch
        // and tries again.
        if (!ok)
            return "";
        std::string text = Text(&address);
        QelTransportAddressDestruct(&address);
        return text;
    }
    bool SendRtp(uint16_t seq, uint32_t timestamp, bool marker, const std::vector<uint8_t>& payload)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, world.allocator);
        // This fixed SSRC is the one the tests look for in received bytes and in tshark's output.
        FillHeader(&header, seq, timestamp, 0x5EED0001);
        QelRtpHeaderSetMarker(&header, marker);
        bool ok = QelRtpSessionSendRtp(&session, &header, payload.data(), payload.size(),
                                       QEL_TIME_INFINITE);
        QelRtpHeaderDestruct(&header);
        return ok;
    }

    bool inside = false;
    // Declared ahead of the objects that use its timers and allocator, so it is destroyed after
    // them.
    World world;
    Recorder recorder;
    ToyCrypto crypto;
    std::unique_ptr<qeltest::EngineRunner> runner;
    // Unconstructed storage until Build has run; haveUdp tells whether it may be destructed, as
    // built does for the session.
    QelUdpTransport udp;
    bool haveUdp = false;
    std::unique_ptr<Negotiated> negotiated;
    QelRtpSession session;
    bool built = false;
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
};

} // namespace

TEST_F(RtpSessionUdpTest, OnlyAuthenticValidPacketsFromAPublicSourceMoveThePath)
{
    if (!inside)
        return;
    qeltest::Run("ip addr add 203.0.113.5/32 dev lo");
    qeltest::Run("ip addr add 10.1.2.3/32 dev lo");
    Build(true);
    ASSERT_TRUE(Destinations("192.168.1.20:6000", "192.168.1.20:6001"));
    PeerSocket publicRtp("203.0.113.5", 7000);
    PeerSocket publicRtcp("203.0.113.5", 7001);
    PeerSocket privateRtp("10.1.2.3", 7000);

    std::vector<uint8_t> version1 = RtpBytes(1, 1, 0x77, {1});
    // The top two bits hold the version, so 0x40 is version 1. Protect runs after this change,
    // which gives the packet a valid tag and leaves the RTP check to reject it.
    version1[0] = 0x40;
    std::vector<uint8_t> forged = ToyCrypto::Protect(RtpBytes(1, 1, 0x77, {1}));
    // Flips one bit of the tag and leaves the body intact, so only the authentication can turn
    // this packet away.
    forged.back() ^= 1;
    struct Case
    {
        const char* name;
        PeerSocket* from;
        std::vector<uint8_t> bytes;
        size_t delivered; // onRtpReceived calls so far
        const char* rtpDestination;
    };
    // The cases share one session and build on each other: delivered is a running total (0, 0, 1,
    // 2), and the case that moves the path comes last. The private source shows that a packet can
    // be delivered without moving the destination.
    const Case cases[] = {
        {"a forged datagram", &publicRtp, forged, 0, "192.168.1.20:6000"},
        {"authentic but not RTP", &publicRtp, ToyCrypto::Protect(version1), 0, "192.168.1.20:6000"},
        {"from a private source", &privateRtp, ToyCrypto::Protect(RtpBytes(2, 2, 0x77, {1})), 1,
         "192.168.1.20:6000"},
        {"authentic RTP from a public source", &publicRtp,
         ToyCrypto::Protect(RtpBytes(3, 3, 0x77, {1})), 2, "203.0.113.5:7000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.from->SendTo(rtpPort, c.bytes);
        // The engine counts the datagram before it is delivered: wait for
        // the outcome (or its absence) by sending a marker packet after.
        privateRtp.SendTo(rtpPort, ToyCrypto::Protect(RtpBytes(100, 0, 0x99, {})));
        // The marker packet is told apart by SSRC 0x99 and comes from the private source, so it
        // cannot move the path itself. Once it is the newest record, the datagram sent before it
        // on the same port has been dealt with.
        ASSERT_TRUE(qeltest::WaitFor(
            [&]
            {
                std::lock_guard<std::mutex> lock(recorder.mutex);
                return !recorder.rtp.empty() && recorder.rtp.back().ssrc == 0x99;
            }));
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            size_t real = 0;
            for (const Recorder::Rtp& r : recorder.rtp)
                real += r.ssrc == 0x77;
            EXPECT_EQ(c.delivered, real);
            // Removes the marker, or the next case's wait would be satisfied by this one.
            recorder.rtp.pop_back();
        }
        EXPECT_EQ(c.rtpDestination, ActiveDestination(false));
    }
    // Still the configured address, although RTP has moved by now.
    EXPECT_EQ("192.168.1.20:6001", ActiveDestination(true));

    // The next packet goes to the latched address.
    ASSERT_TRUE(SendRtp(1, 160, false, {0xD5}));
    // Protect gives the same output for the same input, so the exact bytes on the wire can be
    // worked out here.
    EXPECT_EQ(ToyCrypto::Protect(RtpBytes(1, 160, 0x5EED0001, {0xD5})), publicRtp.Receive());

    // RTCP latches on the RTCP socket alone.
    publicRtcp.SendTo(rtcpPort, ToyCrypto::Protect(SrBytes(0x77)));
    // Polled because the datagram is handled on the engine's thread, some time after SendTo
    // returns.
    ASSERT_TRUE(qeltest::WaitFor([&] { return ActiveDestination(true) == "203.0.113.5:7001"; }));
    EXPECT_EQ("203.0.113.5:7000", ActiveDestination(false));
}

TEST_F(RtpSessionUdpTest, TsharkDissectsWhatTheSessionSends)
{
    if (!inside)
        return;
    if (!ToolAvailable(kTshark))
        GTEST_SKIP() << "tshark is not installed";
    Build(false);
    PeerSocket rtp("127.0.0.1");
    PeerSocket rtcp("127.0.0.1");
    std::ostringstream rtpText, rtcpText;
    rtpText << "127.0.0.1:" << rtp.port();
    rtcpText << "127.0.0.1:" << rtcp.port();
    // Item 1 is the CNAME. It is set before the first report goes out, so that report can carry
    // it.
    ASSERT_TRUE(QelRtpSessionSetLocalMemberSdesItem(&session, 0x5EED0001, 1, "me@example.net"));
    ASSERT_TRUE(Destinations(rtpText.str().c_str(), rtcpText.str().c_str()));
    std::vector<Bytes> rtpReceived, rtcpReceived;
    for (uint16_t i = 0; i < 3; ++i)
    {
        // Starting at 65534 takes the sequence number over its wrap: 65534, 65535, 0. The
        // timestamps run 0, 160, 320, that is 20 ms a packet at 8000 Hz, and only the first packet
        // has the marker.
        ASSERT_TRUE(
            SendRtp(uint16_t(65534 + i), 160u * i, i == 0, std::vector<uint8_t>(160, 0xFF)));
        rtpReceived.push_back(rtp.Receive());
    }
    // The first regular report, then the BYE of Stop.
    world.Pump();
    // Taken off the socket before Stop sends the BYE, so the two compounds are captured in a known
    // order.
    rtcpReceived.push_back(rtcp.Receive());
    QelRtpSessionStop(&session, "end of test");
    rtcpReceived.push_back(rtcp.Receive());

    const std::string rtpPcap = TempPath("session-rtp.pcap");
    const std::string rtcpPcap = TempPath("session-rtcp.pcap");
    // The captures name ports 5004 and 5005 instead of the peers' random ones, so the tshark
    // options below can be fixed text.
    WritePcap(rtpPcap, rtpReceived, rtpPort, 5004);
    WritePcap(rtcpPcap, rtcpReceived, rtcpPort, 5005);
    const std::string base = std::string(kTshark) + " -n -r ";
    // One line per packet: sequence number, timestamp, SSRC, marker and payload type.
    EXPECT_EQ("65534;0;0x5eed0001;1;0\n65535;160;0x5eed0001;0;0\n0;320;0x5eed0001;0;0\n",
              RunCommand(base + rtpPcap +
                         " -d udp.port==5004,rtp -T fields -E separator=\";\" -e rtp.seq "
                         "-e rtp.timestamp -e rtp.ssrc -e rtp.marker -e rtp.p_type"));
    // The BYE compound leads with an RR: nothing was sent since the report.
    EXPECT_EQ("200,202;0x5eed0001;me@example.net\n"
              "201,202,203;0x5eed0001;me@example.net,end of test\n",
              RunCommand(base + rtcpPcap +
                         " -d udp.port==5005,rtcp -T fields -E separator=\";\" -E aggregator=, "
                         "-e rtcp.pt -e rtcp.senderssrc -e rtcp.sdes.text"));
    // The filter lets only malformed packets through, so empty output means that tshark found
    // none.
    EXPECT_EQ("", RunCommand(base + rtcpPcap + " -d udp.port==5005,rtcp -Y _ws.malformed"));
}

namespace
{

// A file that cannot be opened reads as empty, which lets a caller poll for one that another
// process has yet to create.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

} // namespace

TEST_F(RtpSessionUdpTest, FfmpegsPcmuStreamArrivesWholeAndInOrder)
{
    if (!inside)
        return;
    if (!ToolAvailable(kTshark) || !ToolAvailable(kFfmpeg))
        GTEST_SKIP() << "tshark or ffmpeg is not installed";
    Build(false);
    // A capture of what ffmpeg sends, as the reference for what must arrive.
    const std::string pcap = TempPath("ffmpeg-pcmu.pcap");
    std::ostringstream capture;
    // The capture ends once every octet has arrived, not after a fixed time
    // that a loaded machine's ffmpeg may outlast.
    capture << "timeout 20 " << kTshark << " -n -q -i lo -f 'udp and dst port " << rtpPort
            << "' -w " << pcap;
    // RunCommand returns only when the command ends, so the capture needs a thread of its own. The
    // timeout bounds it if the interrupt below never reaches it.
    std::thread tshark([&] { RunCommand(capture.str()); });
    // A file with content shows that tshark has started writing. Sending before that could leave
    // the first packets out of the reference.
    ASSERT_TRUE(qeltest::WaitFor([&] { return !ReadFile(pcap).empty(); },
                                 std::chrono::milliseconds(15000)));
    std::ostringstream send;
    // rtcpport sends ffmpeg's reports to the session's RTCP socket, whose port need not be the RTP
    // port plus one.
    send << "timeout 20 " << kFfmpeg
         << " -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -ar 8000 -ac 1 "
            "-c:a pcm_mulaw -f rtp rtp://127.0.0.1:"
         << rtpPort << "?rtcpport=" << rtcpPort;
    RunCommand(send.str());
    // One second at 8000 Hz is 8000 octets, one a sample. The result is not checked here, because
    // a shortfall fails the octet count below with the number that did arrive.
    qeltest::WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            size_t n = 0;
            for (const Recorder::Rtp& r : recorder.rtp)
                n += r.payload.size();
            return n >= 8000;
        },
        std::chrono::milliseconds(5000));
    // What arrived has passed the capture too; tshark writes out what it
    // holds when interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The brackets keep pkill from matching the shell that runs this very command: the pattern
    // matches "tshark", while the shell's command line contains "[t]shark".
    RunCommand("pkill -INT -f '[t]shark .*" + pcap + "'");
    // The capture file is complete only once tshark has exited.
    tshark.join();

    std::ostringstream fields;
    fields << kTshark << " -n -r " << pcap << " -d udp.port==" << rtpPort
           << ",rtp -T fields -E separator=\";\" -e rtp.seq -e rtp.timestamp -e rtp.ssrc";
    std::string expected = RunCommand(fields.str());
    ASSERT_FALSE(expected.empty());
    std::ostringstream seen;
    uint32_t ssrc = 0;
    size_t octets = 0;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        for (const Recorder::Rtp& r : recorder.rtp)
        {
            char ssrcText[16];
            // Eight hex digits after 0x is how tshark prints an SSRC, so the two texts can be
            // compared directly.
            snprintf(ssrcText, sizeof ssrcText, "0x%08x", r.ssrc);
            seen << r.seq << ";" << r.timestamp << ";" << ssrcText << "\n";
            EXPECT_EQ(0, r.payloadType);
            octets += r.payload.size();
            ssrc = r.ssrc;
        }
    }
    EXPECT_EQ(8000u, octets); // one second of 8 kHz mu-law
    // Comparing the whole text catches loss, duplicates, reordering and changed header fields at
    // once.
    EXPECT_EQ(expected, seen.str());
    // Its sender report reached the RTCP session and the owner.
    ASSERT_TRUE(qeltest::WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return std::find(recorder.rtcpTypes.begin(), recorder.rtcpTypes.end(), QEL_RTCP_SR) !=
                   recorder.rtcpTypes.end();
        }));
    // The engine's thread is still running and may change the member table, so the lookup and the
    // use of its pointer stay under the session's mutex.
    QelMutexLocker lock(&session.mutex);
    const QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(&session.rtcp, ssrc);
    ASSERT_NE(nullptr, member);
}

TEST_F(RtpSessionUdpTest, FfmpegDecodesTheFramesTheSessionSends)
{
    if (!inside)
        return;
    if (!ToolAvailable(kFfmpeg))
        GTEST_SKIP() << "ffmpeg is not installed";
    Build(false);
    // 75 frames of 20 ms of mu-law that ffmpeg made from a tone; ffmpeg
    // keeps the first second of what arrives.
    const std::string tone = TempPath("tone.ul");
    RunCommand(std::string(kFfmpeg) +
               " -nostdin -y -loglevel error -f lavfi -i "
               "sine=frequency=1000:duration=1.5 -ar 8000 -ac 1 -f mulaw " +
               tone);
    std::vector<uint8_t> frames = ReadFile(tone);
    // 1.5 s * 8000 samples of one byte = 12000 = 75 * 160, so the frames below use up the file
    // exactly.
    ASSERT_EQ(12000u, frames.size());

    const uint16_t port = 16000;
    const std::string sdp = TempPath("in.sdp");
    FILE* f = fopen(sdp.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // ffmpeg learns the port and the payload type from this description, since a bare RTP stream
    // does not announce them. Type 0 is what FillHeader sets by default.
    fprintf(f,
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\n"
            "m=audio %u RTP/AVP 0\na=rtpmap:0 PCMU/8000\n",
            port);
    fclose(f);
    const std::string received = TempPath("received.wav");
    std::ostringstream listen;
    // The listener ends by itself after one second of audio; the small probe settings keep it from
    // taking in much of the stream before decoding starts.
    listen << "timeout 20 " << kFfmpeg
           << " -nostdin -y -loglevel error -analyzeduration 0 -probesize 32 "
              "-protocol_whitelist file,udp,rtp -i "
           << sdp << " -t 1 -c:a pcm_s16le " << received;
    std::thread ffmpeg([&] { RunCommand(listen.str()); });
    // Datagrams sent before the port is open would be lost without an error, so the destinations
    // are set only after ss lists the socket.
    ASSERT_TRUE(qeltest::WaitFor([&] { return !RunCommand("ss -Hlun 'sport = :16000'").empty(); },
                                 std::chrono::milliseconds(15000)));
    ASSERT_TRUE(Destinations("127.0.0.1:16000", "127.0.0.1:16001"));
    for (uint16_t i = 0; i < 75; ++i)
    {
        // Frame i is bytes 160 * i up to 160 * (i + 1); the last, i = 74, ends at 12000. The
        // timestamps describe 1.5 s, though the pauses below add up to only about 150 ms.
        ASSERT_TRUE(SendRtp(
            uint16_t(1000 + i), 160u * i, i == 0,
            std::vector<uint8_t>(frames.begin() + 160 * i, frames.begin() + 160 * (i + 1))));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The 1.5 s sent is more than the second ffmpeg keeps, so it can stop by itself; the WAV file
    // is finished once it has exited.
    ffmpeg.join();

    // Both decoded to the same samples: the WAV's and the frames' own.
    const std::string fromWav = TempPath("from-wav.raw");
    const std::string fromFrames = TempPath("from-frames.raw");
    // Both sides become raw 16-bit samples, which keeps the WAV header out of the comparison.
    RunCommand(std::string(kFfmpeg) + " -nostdin -y -loglevel error -i " + received + " -f s16le " +
               fromWav);
    RunCommand(std::string(kFfmpeg) + " -nostdin -y -loglevel error -f mulaw -ar 8000 -ac 1 -i " +
               tone + " -t 1 -f s16le " + fromFrames);
    std::vector<uint8_t> a = ReadFile(fromWav);
    std::vector<uint8_t> b = ReadFile(fromFrames);
    // ffmpeg stops at the packet that completes the second.
    ASSERT_EQ(16000u, b.size());
    // 8000 samples of two bytes make the 16000. The received side may run past that, so only its
    // first b.size() bytes are compared.
    ASSERT_GE(a.size(), b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
}

TEST_F(RtpSessionUdpTest, GstreamersRtpStreamDepayTakesTheFramedStream)
{
    if (!inside)
        return;
    if (!ToolAvailable("/usr/bin/gst-launch-1.0"))
        GTEST_SKIP() << "GStreamer is not installed";
    const std::string out = TempPath("gst-pcmu.ul");
    std::ostringstream pipeline;
    // rtpstreamdepay strips the framing that marks packet boundaries on a TCP stream, and
    // rtppcmudepay leaves the bare payload, so the file should hold just the frames' bytes.
    pipeline << "timeout 20 gst-launch-1.0 -q tcpserversrc host=127.0.0.1 port=7100 ! "
                "application/x-rtp-stream ! rtpstreamdepay ! "
                "'application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0' ! "
                "rtppcmudepay ! filesink location="
             << out;
    std::thread gst([&] { RunCommand(pipeline.str()); });
    // The server must be listening before the session connects, or the connection would be
    // refused.
    ASSERT_TRUE(qeltest::WaitFor([&] { return !RunCommand("ss -Htln 'sport = :7100'").empty(); },
                                 std::chrono::milliseconds(15000)));

    // Build is not used because it sets up UDP. This transport is local to the test and is gone
    // before TearDown runs, so the session has to be destructed in the body.
    qeltest::TcpOnEngine tcp;
    negotiated = std::make_unique<Negotiated>(false);
    AddressList local(tcp.t, {});
    QelTransportAddress any;
    // Built from the transport alone, with no IP address or port named, which the text-based
    // AddressList constructors do not offer.
    QelTransportAddressConstructDefault(&any, tcp.t);
    QelVector_QelTransportAddressPushBack(&local.vector, &any);
    QelTransportAddressDestruct(&any);
    ASSERT_NE(nullptr, MakeSession(&session, world, recorder, &local.vector, nullptr,
                                   &negotiated->connection));
    built = true;
    // RTCP has nobody to talk to: its connect is refused.
    AddressList rtp(tcp.t, {"127.0.0.1:7100"});
    ASSERT_TRUE(QelRtpSessionSetDestinations(&session, &rtp.vector, nullptr,
                                             &negotiated->connection, nullptr));
    // Waits for the outcome without looking at its value, as the refused RTCP connect may count
    // against it. The RTP connection is checked by itself just after.
    ASSERT_TRUE(qeltest::WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return !recorder.destinationComplete.empty();
        }));
    ASSERT_EQ(QEL_CONNECTIONSTATUS_CONNECTED,
              QelTransportConnectionGetStatus(session.rtpConnection));
    std::vector<uint8_t> sent;
    for (uint16_t i = 0; i < 25; ++i)
    {
        std::vector<uint8_t> frame(160);
        // Each frame starts 7 higher than the one before, modulo 256, so a lost or swapped frame
        // changes the file. In all, 25 * 160 = 4000 bytes are sent.
        for (size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<uint8_t>(i * 7 + k);
        ASSERT_TRUE(SendRtp(i, 160u * i, i == 0, frame));
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    QelRtpSessionStop(&session, nullptr); // the end of the stream ends the pipeline
    // The output file is complete only when the pipeline has exited.
    gst.join();
    QelRtpSessionDestruct(&session);
    // Keeps TearDown from destructing the session a second time.
    built = false;
    EXPECT_TRUE(ReadFile(out) == sent);
}
