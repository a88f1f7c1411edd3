#pragma once
// Test support of the audio codec plug-ins: a fixture that drives encoders
// and decoders through the packet recorder and the recording receiver, and
// GStreamer as an outside peer over TCP on loopback (RTP packets framed as
// in RFC 4571, the RTP headers written by the test).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/Tests/QelAudioTestSupport.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Client/StandIns/QelClientReceiverTesting.h"
#include "SDK/Qel/Client/Tests/QelEncoderPacketRecorder.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInFuzzSupport.h"

extern char** environ;

namespace qelaudiotest
{

typedef std::vector<uint8_t> Bytes;
typedef std::vector<int16_t> Samples;

// One decoded frame as the receiver got it.
struct DecodedFrame
{
    Samples samples;
    uint32_t rate;
    uint32_t channels;
    int64_t elapsedTime;
    int64_t timeStamp; // the stand-in's wall clock: 1000 x the RTP timestamp
    std::string codec;
};

// A tone of the given frequency, amplitude and phase offset in samples.
inline Samples Tone(size_t count, double frequency, double rate, double amplitude = 8000,
                    size_t start = 0)
{
    Samples s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * frequency * (start + i) / rate)));
    return s;
}

// ---------------------------------------------------------------- GStreamer over loopback

struct RtpPacket
{
    uint8_t payloadType;
    bool marker;
    uint16_t sequence;
    uint32_t timestamp;
    Bytes payload;
};

inline Bytes BuildRtp(const RtpPacket& p, uint32_t ssrc = 0x1234ABCD)
{
    Bytes b = {0x80,
               static_cast<uint8_t>((p.marker ? 0x80 : 0) | (p.payloadType & 0x7F)),
               static_cast<uint8_t>(p.sequence >> 8),
               static_cast<uint8_t>(p.sequence),
               static_cast<uint8_t>(p.timestamp >> 24),
               static_cast<uint8_t>(p.timestamp >> 16),
               static_cast<uint8_t>(p.timestamp >> 8),
               static_cast<uint8_t>(p.timestamp),
               static_cast<uint8_t>(ssrc >> 24),
               static_cast<uint8_t>(ssrc >> 16),
               static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc)};
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    return b;
}

// A plain RTP packet without CSRCs, extension or padding (what the
// GStreamer payloaders send); false otherwise.
inline bool ParseRtp(const Bytes& b, RtpPacket* p)
{
    if (b.size() < 12 || (b[0] & 0xC0) != 0x80 || (b[0] & 0x3F) != 0)
        return false;
    p->marker = (b[1] & 0x80) != 0;
    p->payloadType = b[1] & 0x7F;
    p->sequence = static_cast<uint16_t>(b[2] << 8 | b[3]);
    p->timestamp = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
    p->payload.assign(b.begin() + 12, b.end());
    return true;
}

inline bool GstAvailable()
{
    return system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
}

// Runs "sh -c command" with its output in logPath; the child's pid or -1.
inline pid_t SpawnShell(const std::string& command, const std::string& logPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to timeoutMs for the child; kills it when it is still running.
// True when it exited with status 0.
inline bool WaitChild(pid_t pid, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// A TCP listener on 127.0.0.1 with a port of the kernel's choice.
class LoopbackListener
{
  public:
    LoopbackListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    uint16_t Port() const { return port_; }
    // The peer's connection, or -1 after timeoutMs.
    int Accept(int timeoutMs = 20000)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline std::string TempName(const char* stem)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid());
}

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Samples ToSamples(const Bytes& bytes)
{
    Samples s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return s;
}

// GStreamer's decode of our packets: they are streamed to
//   tcpclientsrc ! application/x-rtp-stream,<caps> ! rtpstreamdepay ! <tail>
// and what the pipeline writes (signed 16-bit little-endian) is returned.
inline Samples DecodeWithGst(const std::string& caps, const std::string& tail,
                             const std::vector<RtpPacket>& packets)
{
    LoopbackListener listener;
    const std::string out = TempName("qelgstdec.raw");
    const std::string log = TempName("qelgstdec.log");
    const std::string command = "exec gst-launch-1.0 -q tcpclientsrc host=127.0.0.1 port=" +
                                std::to_string(listener.Port()) + " ! 'application/x-rtp-stream," +
                                caps + "' ! rtpstreamdepay ! " + tail +
                                " ! filesink location=" + out;
    const pid_t pid = SpawnShell(command, log);
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return {};
    const int connection = listener.Accept();
    EXPECT_GE(connection, 0) << command;
    if (connection >= 0)
    {
        for (const RtpPacket& p : packets)
        {
            Bytes framed = BuildRtp(p);
            const uint16_t length = static_cast<uint16_t>(framed.size());
            framed.insert(framed.begin(),
                          {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
            EXPECT_EQ(static_cast<ssize_t>(framed.size()),
                      send(connection, framed.data(), framed.size(), MSG_NOSIGNAL));
        }
        close(connection);
    }
    const bool exited = WaitChild(pid);
    const Bytes output = ReadFileBytes(log);
    EXPECT_TRUE(exited) << command << "\n" << std::string(output.begin(), output.end());
    const Samples samples = ToSamples(ReadFileBytes(out));
    unlink(out.c_str());
    unlink(log.c_str());
    return samples;
}

// GStreamer's packets: `head` (a source, an encoder and an RTP payloader)
// is streamed through rtpstreampay to us as fast as it is made (the sink
// does not wait for the media's clock); the RTP packets received.
inline std::vector<RtpPacket> EncodeWithGst(const std::string& head)
{
    LoopbackListener listener;
    const std::string log = TempName("qelgstenc.log");
    const std::string command = "exec gst-launch-1.0 -q " + head +
                                " ! rtpstreampay ! tcpclientsink sync=false host=127.0.0.1 port=" +
                                std::to_string(listener.Port());
    const pid_t pid = SpawnShell(command, log);
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return {};
    Bytes stream;
    const int connection = listener.Accept();
    EXPECT_GE(connection, 0) << command;
    if (connection >= 0)
    {
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = recv(connection, buffer, sizeof(buffer), 0)) > 0)
            stream.insert(stream.end(), buffer, buffer + n);
        close(connection);
    }
    EXPECT_TRUE(WaitChild(pid)) << command;
    unlink(log.c_str());
    std::vector<RtpPacket> packets;
    for (size_t at = 0; at + 2 <= stream.size();)
    {
        const size_t length = static_cast<size_t>(stream[at] << 8 | stream[at + 1]);
        if (at + 2 + length > stream.size())
            break;
        RtpPacket p;
        if (ParseRtp(Bytes(stream.begin() + at + 2, stream.begin() + at + 2 + length), &p))
            packets.push_back(p);
        at += 2 + length;
    }
    return packets;
}

// What a GStreamer pipeline (ending in raw audio) writes, as samples.
inline Samples RunGst(const std::string& pipeline)
{
    const std::string out = TempName("qelgst.raw");
    const std::string log = TempName("qelgst.log");
    const pid_t pid =
        SpawnShell("exec gst-launch-1.0 -q " + pipeline + " ! filesink location=" + out, log);
    EXPECT_TRUE(pid > 0 && WaitChild(pid)) << pipeline;
    const Samples samples = ToSamples(ReadFileBytes(out));
    unlink(out.c_str());
    unlink(log.c_str());
    return samples;
}

// The lag of b against a (b[i + lag] ~ a[i]) within [-maxLag, maxLag] with
// the smallest largest difference over the overlap, and that difference.
inline std::pair<int, int> BestAlignment(const Samples& a, const Samples& b, int maxLag)
{
    std::pair<int, int> best = {0, INT32_MAX};
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        int worst = 0;
        size_t overlap = 0;
        for (size_t i = 0; i < a.size(); ++i)
        {
            const long j = static_cast<long>(i) + lag;
            if (j < 0 || j >= static_cast<long>(b.size()))
                continue;
            worst = std::max(worst, std::abs(a[i] - b[static_cast<size_t>(j)]));
            ++overlap;
        }
        if (overlap >= std::min(a.size(), b.size()) / 2 && worst < best.second)
            best = {lag, worst};
    }
    return best;
}

// Signal-to-error ratio in dB of y against the reference x over [begin, end).
inline double SegmentSnr(const Samples& x, const Samples& y, size_t begin, size_t end)
{
    double signal = 0, error = 0;
    for (size_t i = begin; i < end && i < x.size() && i < y.size(); ++i)
    {
        signal += static_cast<double>(x[i]) * x[i];
        error += static_cast<double>(x[i] - y[i]) * (x[i] - y[i]);
    }
    return 10 * std::log10((signal + 1) / (error + 1));
}

// ---------------------------------------------------------------- the fixture

// Drives codec instances with the packet recorder and the recording receiver.
class QelAudioPlugInTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelMediaPayloadInitialize());
        ASSERT_TRUE(QelAudioCommonInitialize());
        clienttest::PacketRecorder::Reset();
        QelClientReceiverResetForTesting();
        QelSourceConstruct(&source, 1, 0xABCD, test.Get());
        QelClientReceiverSetFrameHookForTesting(
            [this](QelMediaFrame* f)
            {
                QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(f);
                EXPECT_NE(nullptr, audio);
                if (audio == nullptr)
                    return false;
                const auto* pcm = static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(audio));
                const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
                frames.push_back(
                    {Samples(s, s + QelPcmFrameGetNumberOfSamples(pcm)),
                     QelPcmFrameGetSampleFrequency(pcm), QelPcmFrameGetNumberOfChannels(pcm),
                     QelAudioFrameGetElapsedTime(audio), QelAudioFrameGetTimeStamp(audio),
                     QelStringGetCStr(QelAudioFrameGetCodecMimeType(audio))});
                return true;
            });
    }
    void TearDown() override
    {
        clienttest::PacketRecorder::Reset();
        QelClientReceiverResetForTesting();
        QelSourceDestruct(&source);
        QelAudioCommonUninitialize();
        QelMediaPayloadUninitialize();
    }

    // A negotiated format; the caller destructs it.
    void MakeMedia(QelMedia* media, uint32_t payloadType, const char* name, uint32_t clockRate,
                   uint32_t channels = 1)
    {
        QelMediaConstruct(media, payloadType, name, test.Get());
        media->clockRate = clockRate;
        media->numberOfChannels = channels;
    }

    // Encodes one "*PCM" frame of interleaved samples; Encode's result.
    bool Encode(QelEncoder* e, const Samples& samples, uint32_t rate, uint32_t channels = 1,
                int64_t timeStamp = 0, int64_t elapsedTime = 0)
    {
        QelPcmFrame pcm;
        QelPcmFrameConstruct(&pcm, 16, rate, channels, test.Get());
        QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(samples.size()), samples.data());
        QelAudioFrame frame;
        QelAudioFrameConstruct(&frame, &pcm, elapsedTime, timeStamp, test.Get());
        const bool ok = QelEncoderEncode(e, QelAudioFrameGetBase(&frame));
        QelAudioFrameDestruct(&frame);
        QelPcmFrameDestruct(&pcm);
        return ok;
    }
    std::vector<clienttest::RecordedPacket> Packets()
    {
        return clienttest::PacketRecorder::Packets();
    }

    // One received packet through the decoder; its result.
    bool Receive(QelDecoder* d, uint16_t sequence, uint32_t timestamp, const Bytes& bytes,
                 bool withPacket = true, uint8_t payloadType = 0)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, test.Get());
        header.sequenceNumber = sequence;
        header.timestamp = timestamp;
        header.payloadType = payloadType;
        QelMediaPayload payload;
        QelMediaPayloadConstructDefault(&payload, test.Get());
        if (withPacket)
        {
            QelMediaDescription description;
            QelMediaDescriptionConstructFromBuffer(&description, QelMediaFormatKeyFromCStr("#PKT"),
                                                   bytes.data(), bytes.size(), test.Get());
            QelMediaPayloadInsertMediaDescriptionByFormat(&payload, description.type, &description);
            QelMediaDescriptionDestruct(&description);
        }
        const bool ok = QelDecoderDecode(d, &header, &payload);
        QelMediaPayloadDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        return ok;
    }

    // Six packets of 20 ms frames of a tone (the same on every channel)
    // through the encoder, which may hold back its first frames.
    std::vector<Bytes> SixTonePackets(QelEncoder* e, uint32_t rate, uint32_t channels = 1)
    {
        const size_t before = Packets().size();
        const size_t perFrame = rate / 50;
        for (size_t n = 0; n < 10 && Packets().size() < before + 6; ++n)
        {
            const Samples mono = Tone(perFrame, 440, rate, 8000, n * perFrame);
            Samples interleaved;
            for (int16_t v : mono)
                interleaved.insert(interleaved.end(), channels, v);
            EXPECT_TRUE(Encode(e, interleaved, rate, channels));
        }
        std::vector<Bytes> packets;
        const auto sent = Packets();
        for (size_t p = before; p < sent.size(); ++p)
            packets.push_back(sent[p].bytes);
        EXPECT_EQ(6u, packets.size());
        return packets;
    }

    // The sender asks an encoder for its nominal rate on another thread than
    // the one encoding: while a tone (which every frame codes) is encoded
    // frame after frame, a reader never sees the "nothing sent" rate of 0.
    void ExpectNominalRateHeldWhileEncoding(QelEncoder* e, uint32_t rate)
    {
        const size_t perFrame = rate / 50;
        ASSERT_TRUE(Encode(e, Tone(perFrame, 440, rate), rate));
        std::atomic<bool> done{false};
        std::atomic<uint32_t> zeros{0}, reads{0};
        std::thread reader(
            [&]
            {
                while (!done.load())
                {
                    zeros += QelEncoderGetNominalBitRate(e) == 0 ? 1 : 0;
                    ++reads;
                }
            });
        for (size_t n = 1; n < 100; ++n)
            EXPECT_TRUE(Encode(e, Tone(perFrame, 440, rate, 8000, n * perFrame), rate));
        done = true;
        reader.join();
        EXPECT_GT(reads.load(), 0u);
        EXPECT_EQ(0u, zeros.load()) << "of " << reads.load() << " reads";
    }

    // Our stream from the encoder (six 20 ms packets, the third late) as the
    // input of a fuzz entry point for its format formatIndex: it decodes
    // without breaking a property, and it is the fuzzer's seed
    // "seed-<rate>-<channels><tag>". Takes the encoder's reference.
    void ExpectFuzzSeed(QelEncoder* e, uint8_t formatIndex, uint32_t rate, uint32_t channels,
                        int (*entry)(const uint8_t*, size_t), const std::string& tag = "")
    {
        const std::string name =
            "seed-" + std::to_string(rate) + "-" + std::to_string(channels) + tag;
        SCOPED_TRACE(name);
        ASSERT_NE(nullptr, e);
        const auto input = qelaudiofuzz::MakeInput(
            formatIndex, qelaudiofuzz::LateThirdPacket(SixTonePackets(e, rate, channels),
                                                       static_cast<int8_t>(rate / 2000)));
        QelEncoderRemoveReference(e);
        EXPECT_EQ(0, entry(input.data(), input.size()));
        EXPECT_GE(qelaudiofuzz::DeliveredFrames(), 6u);
        qelaudiofuzz::WriteSeed(name, input);
    }

    // Every input of the module's corpus (the seeds and what fuzzing found)
    // replays through the fuzz entry point.
    void ExpectCorpusReplays(int (*entry)(const uint8_t*, size_t))
    {
        EXPECT_GT(
            qelaudiofuzz::ReplayCorpus(std::string(QEL_TEST_SOURCE_DIR) + "/../Fuzz/Corpus", entry),
            0u);
    }

    // The sum of the first argument of the receiver calls of that name.
    uint64_t Total(const char* call)
    {
        uint64_t sum = 0;
        for (const auto& c : QelClientReceiverCallsForTesting())
            if (c.name == call)
                sum += c.first;
        return sum;
    }

    // The decoded samples so far, one after the other.
    Samples AllSamples()
    {
        Samples all;
        for (const DecodedFrame& f : frames)
            all.insert(all.end(), f.samples.begin(), f.samples.end());
        return all;
    }

    // Decodes the packets with a new decoder and with GStreamer's
    //   rtpstreamdepay ! <tail>
    // and expects the same samples, aligned, within one unit (one decoder
    // converting floats otherwise than the other). Our samples.
    template <typename MakeDecoder>
    Samples ExpectDecodedLikeGst(MakeDecoder make, const std::string& caps, const std::string& tail,
                                 const std::vector<RtpPacket>& packets);

    // GStreamer's packets of a 440 Hz tone at rate (`head`: the source, its
    // encoder and payloader; at least 20 packets) decoded by a new decoder
    // like GStreamer decodes them; after the first `settle` samples our
    // samples are the tone.
    template <typename MakeDecoder>
    void ExpectGstToneDecodedLikeGst(MakeDecoder make, const std::string& caps,
                                     const std::string& tail, const std::string& head,
                                     uint32_t rate, size_t settle)
    {
        const std::vector<RtpPacket> gst = EncodeWithGst(head);
        ASSERT_GE(gst.size(), 20u);
        const Samples decoded = ExpectDecodedLikeGst(make, caps, tail, gst);
        ASSERT_GT(decoded.size(), settle);
        EXPECT_GE(QelAudioToneSnr(
                      Samples(decoded.begin() + static_cast<std::ptrdiff_t>(settle), decoded.end()),
                      440, rate),
                  10.0);
    }

    // Coded audio is refused; "*PCM" is the preferred and only input.
    void ExpectTakesOnlyPcm(QelEncoder* e)
    {
        QelMediaFormat ulaw;
        QelMediaFormatConstructFromCStr(&ulaw, "PCMU");
        QelAudioFrame coded;
        QelAudioFrameConstructFromContiguousBuffer(&coded, "\xff", 1, &ulaw, 0, 0, test.Get());
        EXPECT_FALSE(QelEncoderEncode(e, QelAudioFrameGetBase(&coded)));
        QelAudioFrameDestruct(&coded);
        QelVector_QelMediaFormat formats;
        QelVector_QelMediaFormatConstructDefault(&formats, test.Get());
        EXPECT_TRUE(QelEncoderGetPreferredMediaFormats(e, &formats));
        EXPECT_TRUE(QelEncoderGetMediaFormats(e, &formats));
        ASSERT_EQ(2, formats.end - formats.begin);
        EXPECT_EQ(QelAudioFramePcmFourCC(), QelMediaFormatToFourCC(formats.begin));
        EXPECT_EQ(QelAudioFramePcmFourCC(), QelMediaFormatToFourCC(formats.begin + 1));
        QelVector_QelMediaFormatDestruct(&formats);
    }

    QelTestAllocator test;
    QelSource source;
    int userData = 0;
    QelClientSender* sender = nullptr; // packets go to the recorder
    QelClientReceiver* receiver = reinterpret_cast<QelClientReceiver*>(0xEC5);
    std::vector<DecodedFrame> frames;
};

template <typename MakeDecoder>
Samples QelAudioPlugInTest::ExpectDecodedLikeGst(MakeDecoder make, const std::string& caps,
                                                 const std::string& tail,
                                                 const std::vector<RtpPacket>& packets)
{
    frames.clear();
    QelDecoder* d = make();
    EXPECT_NE(nullptr, d);
    if (d == nullptr)
        return {};
    for (const RtpPacket& p : packets)
        EXPECT_TRUE(Receive(d, p.sequence, p.timestamp, p.payload, true, p.payloadType));
    QelDecoderRemoveReference(d);
    const Samples ours = AllSamples();
    const Samples theirs = DecodeWithGst(caps, tail, packets);
    EXPECT_EQ(ours.size(), theirs.size());
    const auto alignment = BestAlignment(ours, theirs, 960);
    EXPECT_EQ(0, alignment.first);
    EXPECT_LE(alignment.second, 1);
    return ours;
}

} // namespace qelaudiotest
