// AVC against real peers: the encoder behind the plug-in, its payloads
// written as RTP into a pcap that tshark dissects without complaint and that
// GStreamer's pcapparse ! rtph264depay turns back into a stream ffmpeg
// decodes to the same frames (framemd5) as the encoder's own output. The
// scripted SVC stream's PACSI and SVC headers as tshark reads them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/H264/Payload/Tests/H264PeerToolsTestSupport.h"
#include "SvcEncoderTestSupport.h"
#include "RecordingEncoderOps.h"

using namespace svcenctest;

namespace
{
// Both tests encode through the plug-in, take the payloads the host recorded, wrap them as RTP in
// a pcap inside a per-test temporary directory and compare the text that outside tools print about
// it. The AVC test installs the recording encoder before creating the plug-in and decodes two
// streams, the depayloaded one and the encoder's own, to compare them frame by frame. The SVC test
// scripts its second frame and checks header fields only, with no decoding. The UDP port 5004 and
// payload type 96 in the tool commands must agree with the packets written.
const char kGstLaunch[] = "/usr/bin/gst-launch-1.0";
const char kFfmpeg[] = "/usr/bin/ffmpeg";
const char kTshark[] = "/usr/bin/tshark";

using h264peer::NonComment;
using h264peer::Shell;
using h264peer::WritePcap;

// RTP packets of the recorded payloads: sequence numbers from 1000, the
// timestamp advanced by each payload's increment, the marker as given.
std::vector<Bytes> RtpPackets(const std::vector<SentPacket>& sent)
{
    std::vector<Bytes> out;
    uint16_t seq = 1000;
    uint32_t ts = 90000;
    for (const SentPacket& p : sent)
    {
        // Added before the header is built, so a packet's own increment counts: a first step of 1
        // gives 90001. Packets of one frame share a timestamp only if the later ones carry an
        // increment of 0.
        ts += p.meta.timestampIncrement;
        // A fixed 12-byte header: version 2 without padding, extension or CSRCs, then marker and
        // payload type 96, sequence number and timestamp in network order, and a constant SSRC.
        Bytes packet = {0x80,
                        static_cast<uint8_t>((p.meta.marker ? 0x80 : 0) | 96),
                        static_cast<uint8_t>(seq >> 8),
                        static_cast<uint8_t>(seq),
                        static_cast<uint8_t>(ts >> 24),
                        static_cast<uint8_t>(ts >> 16),
                        static_cast<uint8_t>(ts >> 8),
                        static_cast<uint8_t>(ts),
                        0x11,
                        0x22,
                        0x33,
                        0x44};
        packet.insert(packet.end(), p.payload.begin(), p.payload.end());
        out.push_back(packet);
        seq++;
    }
    return out;
}

class SvcEncoderAvcTest : public EncoderFixture
{
  protected:
    void SetUp() override
    {
        EncoderFixture::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qel_svcenc_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with its own
        // terminating zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
    }
    void TearDown() override
    {
        EncoderFixture::TearDown();
        RecordingEncoder::Get().Uninstall();
        // A failed test keeps its files. This also covers a failed mkdtemp, where dir_ is still
        // empty and there is nothing to remove.
        if (!HasFailure())
            Shell("rm -rf '" + dir_ + "'");
    }
    // A moving picture: a bright square crossing a gradient.
    void EncodeMoving(uint32_t frames, uint32_t width, uint32_t height)
    {
        for (uint32_t f = 0; f < frames; f++)
        {
            QelYuv420Image image;
            // On failure this returns from the helper only; the calling test goes on to its own
            // checks.
            ASSERT_NE(MakeImage(&image, width, height, static_cast<uint8_t>(40 + f)), nullptr);
            uint8_t* y = QelYuv420ImageGetStartPixelY(&image);
            const size_t pitch = QelYuv420ImageGetPitchY(&image);
            // Width and height must exceed 32, or the remainders divide by zero or wrap. The
            // offsets then keep the square inside the picture: at 352x288, frame 23 starts at row
            // 69, column 161.
            for (uint32_t r = 0; r < 32; r++)
                for (uint32_t c = 0; c < 32; c++)
                    y[(r + f * 3 % (height - 32)) * pitch + (c + f * 7) % (width - 32)] = 235;
            // 33,333,333 ns a frame, which is 3000 ticks at 90 kHz.
            elapsed_ += QelTimeMsecs(33) + 333333;
            EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0,
                         QelTimeGetCurrentMonotonicTime());
            QelYuv420ImageDestruct(&image);
            // With 24 frames the request follows frame index 12, so index 13 is the intra one.
            if (f == frames / 2)
                instance->base.plugIn->processFir(&instance->base); // a second intra frame
            // The plug-in ignores a FIR within a second of an intra frame. The manual clock
            // therefore moves 1.1 s a frame, independently of the media time in elapsed_.
            QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1100));
        }
    }
    std::string dir_;
};

TEST_F(SvcEncoderAvcTest, SlicesDissectAndDecodeThroughGStreamerAsTheEncodersOwnStream)
{
    RecordingEncoder::Get().Install();
    Create("H264");
    EncodeMoving(24, 352, 288);
    const std::vector<SentPacket> sent = Host::Get().Packets();
    ASSERT_GT(sent.size(), 24u);
    EXPECT_EQ(2u, RecordingEncoder::Get().IdrFrames());
    size_t markers = 0;
    for (const SentPacket& p : sent)
    {
        markers += p.meta.marker;
        EXPECT_LE(p.payload.size(), 1200u);
        EXPECT_NE(24, p.payload[0] & 0x1F); // single units only
    }
    // One marker for each of the 24 frames.
    EXPECT_EQ(24u, markers);

    const std::string pcap = dir_ + "/avc.pcap";
    WritePcap(pcap, RtpPackets(sent));
    // Neither the port nor the dynamic payload type tells tshark what it carries, so both are
    // mapped by hand.
    const std::string base =
        std::string(kTshark) + " -n -r '" + pcap + "' -d udp.port==5004,rtp -d rtp.pt==96,h264 ";
    EXPECT_EQ("", Shell(base + "-T fields -e _ws.expert.message -Y '_ws.malformed || "
                               "_ws.expert.severity >= 0x800000'"));
    const std::string types = Shell(base + "-T fields -e h264.nal_unit_hdr");
    // One SPS for each intra frame. This counts characters, so it relies on no other listed type
    // containing a 7.
    EXPECT_EQ(2u, static_cast<size_t>(std::count(types.begin(), types.end(), '7')));
    EXPECT_NE(std::string::npos, types.find("5\n"));

    const std::string depayloaded = dir_ + "/depay.h264";
    // A pcap carries no session description, so the caps state the clock rate, encoding and
    // payload type. Byte-stream output gives the start codes that ffmpeg's raw h264 input needs.
    Shell(std::string(kGstLaunch) + " -q filesrc location='" + pcap +
          "' ! pcapparse dst-port=5004 ! "
          "'application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96' ! "
          "rtph264depay ! video/x-h264,stream-format=byte-stream ! filesink location='" +
          depayloaded + "'");
    const std::string reference = dir_ + "/own.h264";
    {
        // The inner scope closes the file, so everything is flushed before ffmpeg reads it.
        std::ofstream out(reference, std::ios::binary);
        const Bytes bytes = RecordingEncoder::Get().Reference();
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const std::string ffmpeg = std::string(kFfmpeg) + " -v error -f h264 -i '";
    const std::string expected = NonComment(Shell(ffmpeg + reference + "' -f framemd5 -"));
    const std::string got = NonComment(Shell(ffmpeg + depayloaded + "' -f framemd5 -"));
    // Without this count, two empty decodes would compare equal.
    EXPECT_EQ(24u, static_cast<size_t>(std::count(expected.begin(), expected.end(), '\n')));
    EXPECT_EQ(expected, got);
}

TEST_F(SvcEncoderAvcTest, TsharkReadsPacsiAndSvcHeadersAsDescribed)
{
    Create("H264-SVC", 2);
    EncodeOne();
    FrameScript frame;
    frame.tId = 1; // NAL temporal_id 3
    {
        // The script is shared with the encoder, so it is changed under its mutex. It has to be
        // queued after the first EncodeOne, which would otherwise take it for the intra frame.
        std::lock_guard<std::mutex> lock(ScriptedEncoder::Get().mutex);
        ScriptedEncoder::Get().frames.push_back(frame);
    }
    EncodeOne();
    const std::vector<SentPacket> sent = Host::Get().Packets();
    // Two frames of two spatial layers, each layer in one STAP-A.
    ASSERT_EQ(4u, sent.size());
    const std::string pcap = dir_ + "/svc.pcap";
    WritePcap(pcap, RtpPackets(sent));
    const std::string base =
        std::string(kTshark) + " -n -r '" + pcap + "' -d udp.port==5004,rtp -d rtp.pt==96,h264 ";
    EXPECT_EQ("", Shell(base + "-T fields -e _ws.expert.message -Y '_ws.malformed || "
                               "_ws.expert.severity >= 0x800000'"));
    // Semicolons part the fields, commas the repeated values of one field within a packet. In the
    // first row "0,0,0" under tid is the PACSI's value and those of the two prefix units (type
    // 14); the PACSI-only fields have a single value. The upper layer's rows show one value even
    // for the shared header fields.
    const std::string fields =
        Shell(base + "-T fields -E separator=';' -E aggregator=, -e rtp.seq -e h264.nal_unit_hdr "
                     "-e h264.nal_hdr_ext.i -e h264.nal_hdr_ext.did -e h264.nal_hdr_ext.tid "
                     "-e h264.pacsi.a -e h264.pacsi.c -e h264.pacsi.s -e h264.pacsi.e "
                     "-e h264.pacsi.tl0picidx -e h264.pacsi.idrpicid");
    // Intra frame: the base layer's STAP-A (PACSI, parameter sets, SEI, two
    // prefixed slices aggregated) and the upper layer's; then the inter frame
    // at NAL temporal id 3, which keeps the TL0PICIDX of the last
    // temporal-layer-0 picture.
    EXPECT_EQ("1000;24,30,7,8,8,15,8,8,6,6,14,5,14,5;1,1,1;0,0,0;0,0,0;1;1;1;1;1;1\n"
              "1001;24,30,20,20;1;1;0;1;1;1;1;1;1\n"
              "1002;24,30,14,1,14,1;0,0,0;0,0,0;3,3,3;0;0;1;1;1;1\n"
              "1003;24,30,20,20;0;1;3;0;0;1;1;1;1\n",
              fields);
}
} // namespace
