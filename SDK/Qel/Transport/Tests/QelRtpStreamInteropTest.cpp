// RTP over TCP with RFC 4571 framing against GStreamer's rtpstreampay and
// rtpstreamdepay on loopback, both ways, through the TCP transport and the
// RTP stream framer.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelStreamFramer.h"
#include "QelTcpTransport.h"
#include "QelTransportReceiverTestSupport.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace
{

using qeltest::EngineRunner;
using qeltest::RecordingReceiver;
using Tcp = qeltest::TcpOnEngine;

// Runs GStreamer pipelines as child processes and checks what crosses a TCP connection between
// them and the stream framer. When sending, the framer passes its output to Sent::OnSend, which
// records the bytes and forwards them to the connection, so the record can be compared with the
// file the pipeline writes. When receiving, the data hook moves the arrived bytes into the framer,
// which hands finished packets to Packets::OnPacket. The child must be listening, or the server's
// port known, before the two sides can connect.
class QelRtpStreamInteropTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// Waits for a spawned program to end by itself (a few seconds at most).
bool Ended(pid_t pid)
{
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been reaped, so
    // polling also fills in the status.
    bool ended = qeltest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::milliseconds(10000));
    if (!ended)
        qeltest::Stop(pid);
    // The status is looked at only for a reaped child; death by a signal or a non-zero exit code
    // counts as failure.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a mismatch
// in the caller's comparison.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The connection must be filled in before the first framer send, because OnSend uses it at once.
struct Sent
{
    QelTransportConnection* connection;
    std::string wire;
    static bool OnSend(QelStreamFramer*, const struct iovec* buffers, size_t count, void* data)
    {
        auto* self = static_cast<Sent*>(data);
        // One call may carry several pieces; appended in order they form the same byte sequence
        // that the connection is asked to send.
        for (size_t i = 0; i < count; ++i)
            self->wire.append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
        return QelTransportConnectionSendMsg(self->connection, buffers, count);
    }
};

// Builds a 12-byte RTP header (version 2, payload type 96, fixed SSRC) and a counting payload.
// Sequence 1000 is 0x03E8, so bytes 2 and 3 are 03 E8, and the payload starts at E8 and wraps
// after FF.
std::string RtpPacket(uint16_t sequence, size_t payload)
{
    std::string p = {'\x80',
                     '\x60',
                     static_cast<char>(sequence >> 8),
                     static_cast<char>(sequence),
                     0,
                     0,
                     static_cast<char>(sequence >> 8),
                     static_cast<char>(sequence),
                     '\x0a',
                     '\x0b',
                     '\x0c',
                     '\x0d'};
    for (size_t i = 0; i < payload; ++i)
        p += static_cast<char>(sequence + i);
    return p;
}

TEST_F(QelRtpStreamInteropTest, OurFramingIsReadByRtpStreamDepay)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir = qeltest::Shell("mktemp -d | tr -d '\\n'");
    // Depayloading removes the frame lengths and payloading adds them again, so the file matches
    // the sent bytes only if the frame boundaries were found correctly. The caps filter is needed
    // because the TCP source delivers untyped bytes.
    pid_t gst =
        qeltest::Spawn({"gst-launch-1.0", "-q", "tcpserversrc", "host=127.0.0.1", "port=7100", "!",
                        "application/x-rtp-stream", "!", "rtpstreamdepay", "!", "rtpstreampay", "!",
                        "filesink", "location=" + dir + "/out.bin"});
    // The child needs time to open its port; a connect before that would be refused.
    ASSERT_TRUE(qeltest::WaitFor(
        [] { return qeltest::Shell("ss -Htln 'sport = :7100'").find("7100") != std::string::npos; },
        std::chrono::milliseconds(10000)));
    Tcp tcp;
    QelTransportAddress any, remote;
    QelTransportAddressConstructDefault(&any, tcp.t);
    QelTransportAddressConstructFromString(&remote, tcp.t, "127.0.0.1:7100", 14);
    QelTransportSocket* socket = QelTransportCreateSocket(tcp.t, &any);
    RecordingReceiver receiver;
    QelTransportSocketStart(socket, &receiver.base);
    QelConnectionStatus status;
    Sent sent;
    sent.connection = QelTransportSocketCreateConnection(socket, &remote, &receiver, &status);
    ASSERT_NE(nullptr, sent.connection);
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.connectResults.size() == 1; }));
    ASSERT_TRUE(receiver.connectResults[0]);

    QelRtpStreamFramer framer;
    ASSERT_NE(nullptr, QelRtpStreamFramerConstruct(&framer, true, QelMallocAllocatorGet()));
    QelStreamFramer* f = QelRtpStreamFramerGetStreamFramer(&framer);
    for (uint16_t i = 0; i < 12; ++i)
    {
        // Packets run from 32 bytes (i = 0) to 1099 bytes (i = 11), so both bytes of the 16-bit
        // frame length get used.
        std::string p = RtpPacket(static_cast<uint16_t>(1000 + i), 20 + 97 * i);
        // The frame length precedes the packet on the wire, yet the first call brings just the
        // header; the false argument says that more of this packet follows.
        if (i % 3 == 0) // header and payload in two sends
        {
            ASSERT_TRUE(QelStreamFramerSend(f, p.data(), 12, false, Sent::OnSend, &sent));
            ASSERT_TRUE(
                QelStreamFramerSend(f, p.data() + 12, p.size() - 12, true, Sent::OnSend, &sent));
        }
        else
        {
            ASSERT_TRUE(QelStreamFramerSend(f, p.data(), p.size(), true, Sent::OnSend, &sent));
        }
    }
    QelTransportConnectionShutDown(sent.connection); // the end of the stream ends the pipeline
    // The output file is compared after the child has exited, when its sink has finished writing.
    EXPECT_TRUE(Ended(gst));
    EXPECT_EQ(sent.wire, ReadFile(dir + "/out.bin"));
    QelRtpStreamFramerDestruct(&framer);
    QelTransportSocketDestroyConnection(socket, sent.connection);
    QelTransportDestroySocket(tcp.t, socket);
    QelTransportAddressDestruct(&any);
    QelTransportAddressDestruct(&remote);
    qeltest::Shell("rm -rf " + dir);
}

// The test reads the packets and the broken mark after the connection's close has been recorded,
// when no more data is due.
struct Packets
{
    QelRtpStreamFramer framer;
    std::mutex mutex;
    std::vector<std::string> packets;
    bool broken = false;
    static void OnPacket(QelStreamFramer*, const uint8_t* bytes, size_t length, bool complete,
                         void*, void* data)
    {
        auto* self = static_cast<Packets*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        EXPECT_TRUE(complete);
        self->packets.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
};

TEST_F(QelRtpStreamInteropTest, RtpStreamPayIsReadByOurFramer)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Tcp tcp;
    QelTransportAddress local;
    // Port 0 lets the system choose a free port, which is read back below for the child's command
    // line.
    QelTransportAddressConstructFromString(&local, tcp.t, "127.0.0.1:0", 11);
    QelTransportSocket* server = QelTransportCreateSocket(tcp.t, &local);
    ASSERT_NE(nullptr, server);
    Packets packets;
    ASSERT_NE(nullptr, QelRtpStreamFramerConstruct(&packets.framer, true, QelMallocAllocatorGet()));
    RecordingReceiver receiver;
    receiver.onData = [&](QelTransportConnection* c)
    {
        std::string bytes;
        {
            std::lock_guard<std::mutex> lock(receiver.mutex);
            // Swapping under the lock takes the stored bytes out, so no byte reaches the framer
            // twice, and the lock is free again before the framer runs.
            bytes.swap(receiver.data[c]);
        }
        if (!QelStreamFramerDataReceived(&packets.framer.base,
                                         reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), nullptr, Packets::OnPacket, &packets))
            packets.broken = true;
    };
    QelTransportSocketStart(server, &receiver.base);
    QelTransportAddress bound;
    ASSERT_TRUE(QelTransportSocketGetLocalAddress(server, &bound));
    const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&bound));
    // Ten buffers of 160 samples should give ten packets, as mu-law stores one byte per sample.
    pid_t gst = qeltest::Spawn({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=10",
                                "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1",
                                "!", "mulawenc", "!", "rtppcmupay", "!", "rtpstreampay", "!",
                                "tcpclientsink", "host=127.0.0.1", "port=" + std::to_string(port)});
    EXPECT_TRUE(Ended(gst));
    // The child's exit shows that it has finished writing, not that the bytes were read here; the
    // close marks the end of the stream.
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.closed.size() == 1; }));
    EXPECT_FALSE(packets.broken);
    ASSERT_EQ(10u, packets.packets.size());
    // The payloader starts at a random sequence number, so the others are checked relative to the
    // first, with 65535 followed by 0.
    uint16_t first = 0;
    for (size_t i = 0; i < packets.packets.size(); ++i)
    {
        const std::string& p = packets.packets[i];
        ASSERT_EQ(12u + 160u, p.size()); // header and 20 ms of PCMU
        EXPECT_EQ(2, static_cast<uint8_t>(p[0]) >> 6);
        // The mask drops the marker bit, which may be set on a packet; the remaining payload type
        // 0 is PCMU.
        EXPECT_EQ(0, static_cast<uint8_t>(p[1]) & 0x7f);
        const uint16_t sequence =
            static_cast<uint16_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3]));
        if (i == 0)
            first = sequence;
        EXPECT_EQ(static_cast<uint16_t>(first + i), sequence);
        EXPECT_EQ(packets.packets[0].substr(8, 4), p.substr(8, 4)); // one SSRC
    }
    QelTransportSocketDestroyConnection(server, receiver.accepted[0]);
    QelTransportSocketStop(server);
    QelTransportDestroySocket(tcp.t, server);
    QelRtpStreamFramerDestruct(&packets.framer);
    QelTransportAddressDestruct(&local);
    QelTransportAddressDestruct(&bound);
}

} // namespace
