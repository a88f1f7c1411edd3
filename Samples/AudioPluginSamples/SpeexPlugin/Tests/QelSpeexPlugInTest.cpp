// The "SPEEX" plug-ins over libspeex: packets, modes, refusals, loss
// concealment, stereo, and GStreamer's Speex elements as the outside peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelSpeexDecoderPlugIn.h"
#include "QelSpeexEncoderPlugIn.h"
#include "QelSpeexPlugIn.h"
#include "SDK/Qel/Audio/Common/Tests/QelAudioTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInTestSupport.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/Fuzz/QelSpeexFuzzTargets.h"

using namespace qelaudiotest;

namespace
{

// Wraps each test in the module's initialise/uninitialise pair and builds encoders and decoders
// that share the base fixture's source, sender, receiver and counting allocator.
class QelSpeexPlugInTest : public QelAudioPlugInTest
{
  protected:
    void SetUp() override
    {
        QelAudioPlugInTest::SetUp();
        ASSERT_TRUE(QelSpeexPlugInInitialize());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse, so the module is released while the base fixture still stands.
        QelSpeexPlugInUninitialize();
        QelAudioPlugInTest::TearDown();
    }
    // The media is a local that is destructed before the return, so the encoder must not depend on
    // it afterwards. A refused create comes back as nullptr, which the refusal tests rely on.
    QelEncoder* MakeEncoder(uint32_t rate, uint32_t channels = 1)
    {
        QelMedia media;
        MakeMedia(&media, 100, "SPEEX", rate, channels);
        QelEncoder* e = clienttest::PacketRecorder::Record(QelEncoderCreate(
            QelSpeexEncoderPlugInGetPlugIn(), &source, &media, sender, &userData, test.Get()));
        QelMediaDestruct(&media);
        return e;
    }
    QelDecoder* MakeDecoder(uint32_t rate, uint32_t channels = 1)
    {
        QelMedia media;
        MakeMedia(&media, 100, "SPEEX", rate, channels);
        QelDecoder* d = QelDecoderCreate(QelSpeexDecoderPlugInGetPlugIn(), &source, &media,
                                         receiver, &userData, test.Get());
        QelMediaDestruct(&media);
        return d;
    }
    // The packets of a tone coded in frames of perPacket samples per channel.
    std::vector<Bytes> TonePackets(QelEncoder* e, uint32_t rate, size_t count, size_t perPacket)
    {
        // The tone's start offset grows with each packet, so the signal runs on without a jump:
        // with perPacket 320, packet 2 starts at sample 640. Packets().back() is the right one
        // only because one Encode call yields one packet. The bytes are copied, so they outlive
        // the encoder.
        std::vector<Bytes> packets;
        for (size_t p = 0; p < count; ++p)
        {
            EXPECT_TRUE(Encode(e, Tone(perPacket, 440, rate, 8000, p * perPacket), rate));
            packets.push_back(Packets().back().bytes);
        }
        return packets;
    }
};

TEST_F(QelSpeexPlugInTest, ModeQualityAndPacketsByClockRate)
{
    // Frame sizes follow from 20 ms at each rate: 32000 / 50 = 640, 16000 / 50 = 320, 8000 / 50 =
    // 160.
    const struct
    {
        uint32_t rate;
        const SpeexMode* mode;
        int32_t quality;
        int32_t frameSize;
    } cases[] = {
        {32000, &speex_uwb_mode, 8, 640},
        {16000, &speex_wb_mode, 5, 320},
        {8000, &speex_nb_mode, 6, 160},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        // Drops the packets of the previous rate; without it the count of exactly one packet below
        // would fail from the second case on.
        clienttest::PacketRecorder::Reset();
        QelEncoder* e = MakeEncoder(c.rate);
        ASSERT_NE(nullptr, e);
        // Reaches the private state through the base pointer, which relies on base being the first
        // member of the instance.
        auto* s = reinterpret_cast<QelSpeexEncoderPlugInInstance*>(e);
        EXPECT_EQ(c.mode, s->mode);
        EXPECT_EQ(c.quality, s->quality);
        EXPECT_EQ(c.frameSize, s->frameSize);
        EXPECT_EQ(15000u, QelEncoderGetNominalBitRate(e)); // no packet length known yet

        // 40 ms: one packet of two Speex frames.
        const size_t n = 2 * static_cast<size_t>(c.frameSize);
        ASSERT_TRUE(Encode(e, Tone(n, 440, c.rate), c.rate, 1, 123, 456));
        const auto packets = Packets();
        ASSERT_EQ(1u, packets.size());
        const QelEncoderPacketMetaData& m = packets[0].metaData;
        // RTP time advances by both Speex frames together, 640 at 16000 Hz, not by one frame.
        EXPECT_EQ(n, m.timestampIncrement);
        EXPECT_TRUE(m.marker);
        EXPECT_EQ(456, m.elapsedTime); // the frame's elapsed time
        EXPECT_EQ(1u, m.precedenceClass);
        EXPECT_EQ(0, m.fec + m.fecEnd + m.cache + m.isIntra + m.intraStart + m.dropCategory);
        EXPECT_EQ(&userData, packets[0].userData);
        EXPECT_FALSE(packets[0].flag);

        // 25 packets a second of 488 bits of headers, plus the codec's rate.
        int codecRate = 0;
        // The codec is asked for its own rate, so the expected sum does not hard-code a figure per
        // mode.
        speex_encoder_ctl(s->state, SPEEX_GET_BITRATE, &codecRate);
        EXPECT_EQ(25u * 488 + static_cast<uint32_t>(codecRate), QelEncoderGetNominalBitRate(e));
        EXPECT_EQ(QelEncoderGetNominalBitRate(e), QelEncoderGetPreferredBitRate(e));
        // Two different start values, neither a plausible rate, make a range query that leaves an
        // output unwritten show up.
        uint32_t low = 1, high = 2;
        QelEncoderGetBitRateRange(e, &low, &high);
        EXPECT_EQ(QelEncoderGetNominalBitRate(e), low);
        EXPECT_EQ(low, high);

        // Our own decoder reads the two frames back.
        frames.clear();
        QelDecoder* d = MakeDecoder(c.rate);
        ASSERT_NE(nullptr, d);
        EXPECT_TRUE(Receive(d, 1, 1000, packets[0].bytes));
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(static_cast<size_t>(c.frameSize), frames[1].samples.size());
        EXPECT_EQ(1000 * 1000, frames[0].timeStamp);
        // Delivered times are the RTP timestamp times 1000, and the second frame lies one frame
        // later: at 16000 Hz, (1000 + 320) * 1000 = 1320000.
        EXPECT_EQ((1000 + c.frameSize) * 1000, frames[1].timeStamp);
        EXPECT_EQ("SPEEX", frames[0].codec);
        QelDecoderRemoveReference(d);
        QelEncoderRemoveReference(e);
    }
}

TEST_F(QelSpeexPlugInTest, EncoderRefusals)
{
    QelEncoder* e = MakeEncoder(16000);
    ASSERT_NE(nullptr, e);
    // Each case breaks one property and keeps the others valid, so the message shows which check
    // refused it. The stereo case has 640 samples, a full 320 per channel, and so fails on the
    // channel count and not on length.
    const struct
    {
        const char* name;
        uint32_t rate;
        uint32_t channels;
        size_t samples;
        const char* message;
    } cases[] = {
        {"10 ms", 16000, 1, 160,
         "Pcm Frame size  160 is smaller then 320 that is allowed by Speex"},
        {"another rate", 8000, 1, 320, "Pcm Sample Rate of 8000 was sent to 16000 encoder"},
        {"stereo", 16000, 2, 640,
         "Number of Audio Channels 2 does not match 1 that is configured by Speex"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Created inside the loop so that each capture holds the records of its own case, and
        // exactly one error is expected per refusal.
        QelAudioLogCapture log("QelSpeexEncoderPlugIn", QEL_LOG_LEVEL_ERROR);
        EXPECT_FALSE(Encode(e, Samples(c.samples, 100), c.rate, c.channels));
        const auto records = log.Messages();
        ASSERT_EQ(1u, records.size());
        EXPECT_NE(std::string::npos, records[0].find(c.message)) << records[0];
    }
    ExpectTakesOnlyPcm(e);
    // None of the refused frames may have left a packet behind, partial or whole.
    EXPECT_TRUE(Packets().empty());
    EXPECT_EQ(1u, QelEncoderGetVersion(e));
    EXPECT_FALSE(QelEncoderDoesRtx(QelSpeexEncoderPlugInGetPlugIn(), &e->media));
    EXPECT_EQ(nullptr, QelSpeexEncoderPlugInGetPlugIn()->stop);
    QelEncoderRemoveReference(e);

    // No clock rate, or more channels than intensity stereo codes.
    EXPECT_EQ(nullptr, MakeEncoder(0));
    EXPECT_EQ(nullptr, MakeEncoder(16000, 3));
    EXPECT_EQ(nullptr, MakeDecoder(0));
    EXPECT_EQ(nullptr, MakeDecoder(16000, 0));
    // Every allocation failure of Create leaves nothing behind.
    QelMedia media;
    // Built before a failure is armed, so that the failing allocation falls in the creates and not
    // in the media's own set-up.
    MakeMedia(&media, 100, "SPEEX", 16000);
    for (size_t call = 1; call <= 4; ++call)
    {
        test.FailOnCall(call);
        QelEncoder* failed = QelEncoderCreate(QelSpeexEncoderPlugInGetPlugIn(), &source, &media,
                                              sender, &userData, test.Get());
        // The result is released if there is one and not asserted to be null, since a create need
        // not make as many allocations as the call number that fails.
        if (failed != nullptr)
            QelEncoderRemoveReference(failed);
        QelDecoder* failedDecoder = QelDecoderCreate(QelSpeexDecoderPlugInGetPlugIn(), &source,
                                                     &media, receiver, &userData, test.Get());
        if (failedDecoder != nullptr)
            QelDecoderRemoveReference(failedDecoder);
    }
    QelMediaDestruct(&media);
}

// 20 ms packets at 16000 Hz: the losses counted and the frames concealed
// for each sequence of received packets.
TEST_F(QelSpeexPlugInTest, NominalRateHeldWhileEncoding)
{
    QelEncoder* e = MakeEncoder(16000);
    ASSERT_NE(nullptr, e);
    ExpectNominalRateHeldWhileEncoding(e, 16000);
    QelEncoderRemoveReference(e);
}

TEST_F(QelSpeexPlugInTest, LossCountingAndConcealment)
{
    QelEncoder* e = MakeEncoder(16000);
    // Thirty packets cover the highest number used in the table, 27, and the packet number doubles
    // as the index.
    const std::vector<Bytes> packets = TonePackets(e, 16000, 30, 320);
    QelEncoderRemoveReference(e);
    // Traced for 5, 6, 9: packets 7 and 8 are missing, so two are lost and two concealed, and
    // their frames at 2240 and 2560 come before the real one at 2880. From 1 to 27 there are 25
    // missing, which counts as no loss at all. From 1 to 6 four are missing: counted, but not
    // filled in. Packet 4 after 5 is refused and leaves the expected number alone, so 6 still
    // follows without a gap.
    const struct
    {
        const char* name;
        std::vector<uint16_t> sent; // packet numbers, timestamp 320 x number
        std::vector<bool> results;
        uint64_t lost;
        uint64_t concealed;
        std::vector<uint32_t> timestamps; // of the frames delivered
    } cases[] = {
        {"packets 5, 6, 9",
         {5, 6, 9},
         {true, true, true},
         2,
         2,
         {1600, 1920, 2880 - 640, 2880 - 320, 2880}},
        {"a gap of 25 is not counted", {1, 27}, {true, true}, 0, 0, {320, 27 * 320}},
        {"four frames missing: nothing concealed", {1, 6}, {true, true}, 4, 0, {320, 1920}},
        {"an older packet is dropped", {5, 4, 6}, {true, false, true}, 0, 0, {1600, 1920}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        frames.clear();
        // The totals carry over from case to case, so each case is judged by the difference and
        // not by the value.
        const uint64_t lostBefore = Total("PacketsLost");
        const uint64_t concealedBefore = Total("PacketsConcealed");
        // A new decoder per case starts with no sequence history; otherwise the last packet of one
        // case would make a gap or an old packet in the next.
        QelDecoder* d = MakeDecoder(16000);
        for (size_t i = 0; i < c.sent.size(); ++i)
            EXPECT_EQ(c.results[i], Receive(d, c.sent[i], 320u * c.sent[i], packets[c.sent[i]]))
                << i;
        EXPECT_EQ(c.lost, Total("PacketsLost") - lostBefore);
        EXPECT_EQ(c.concealed, Total("PacketsConcealed") - concealedBefore);
        std::vector<uint32_t> timestamps;
        for (const DecodedFrame& f : frames)
        {
            // Concealed frames must be as long as decoded ones, or the delivered timestamps would
            // not line up with the audio.
            EXPECT_EQ(320u, f.samples.size());
            // Undoes the factor of 1000 to compare in RTP timestamp units.
            timestamps.push_back(static_cast<uint32_t>(f.timeStamp / 1000));
        }
        EXPECT_EQ(c.timestamps, timestamps);
        QelDecoderRemoveReference(d);
    }
}

TEST_F(QelSpeexPlugInTest, SequenceWrapAndRefusedPackets)
{
    QelEncoder* e = MakeEncoder(8000);
    const std::vector<Bytes> packets = TonePackets(e, 8000, 3, 160);
    QelEncoderRemoveReference(e);
    QelDecoder* d = MakeDecoder(8000);
    // The timestamp is 160 below the 32-bit wrap, one narrowband frame, so the sequence number and
    // the timestamp both reach 0 with the next packet.
    EXPECT_TRUE(Receive(d, 65535, 0xFFFFFF60, packets[0]));
    EXPECT_TRUE(Receive(d, 0, 0, packets[1]));   // wrapped, in order
    EXPECT_FALSE(Receive(d, 1, 160, {}, false)); // no "#PKT"
    {
        QelAudioLogCapture log("QelSpeexDecoderPlugIn", QEL_LOG_LEVEL_INFO);
        EXPECT_FALSE(Receive(d, 2, 320, Bytes(40, 0xFF))); // mode 15 of a wideband bit: corrupt
        EXPECT_FALSE(log.Messages().empty());
    }
    // Neither the wrap from 65535 to 0 nor the two refused packets may count as loss.
    EXPECT_EQ(0u, Total("PacketsLost"));
    // The refused packets deliver no audio, not even a concealed frame; the two frames are those
    // of the first two packets.
    EXPECT_EQ(2u, frames.size());
    EXPECT_EQ(0, frames[1].elapsedTime);
    EXPECT_EQ(nullptr, QelSpeexDecoderPlugInGetPlugIn()->getDebug);
    EXPECT_EQ(0u, QelDecoderGetNackWindowSize(d));
    EXPECT_EQ(1u, QelDecoderGetVersion(d));
    QelDecoderRemoveReference(d);
}

// Two channels: intensity stereo travels in band, and a packet of two
// frames gives two interleaved stereo frames.
TEST_F(QelSpeexPlugInTest, StereoFramesKeepTheBalance)
{
    QelEncoder* e = MakeEncoder(16000, 2);
    ASSERT_NE(nullptr, e);
    QelDecoder* d = MakeDecoder(16000, 2);
    ASSERT_NE(nullptr, d);
    for (uint16_t p = 0; p < 4; ++p)
    {
        // 640 samples per channel are 40 ms, two Speex frames. The offset p * 640 keeps the tone
        // continuous across packets.
        const Samples tone = Tone(640, 440, 16000, 8000, p * 640u);
        Samples stereo(1280);
        for (size_t i = 0; i < 640; ++i)
        {
            stereo[2 * i] = tone[i];                               // left
            stereo[2 * i + 1] = static_cast<int16_t>(tone[i] / 8); // right, 18 dB lower
        }
        // Coding folds the frame to mono in place: in a copy, never in the
        // caller's samples.
        QelPcmFrame pcm;
        QelPcmFrameConstruct(&pcm, 16, 16000, 2, test.Get());
        // The count covers both channels, 2 * 640 = 1280 interleaved samples.
        QelPcmFrameSetSamples(&pcm, 1280, stereo.data());
        QelAudioFrame frame;
        QelAudioFrameConstruct(&frame, &pcm, 0, 0, test.Get());
        ASSERT_TRUE(QelEncoderEncode(e, QelAudioFrameGetBase(&frame)));
        QelAudioFrameDestruct(&frame);
        // Compared after the audio frame is gone: the samples must still be what went in, although
        // the encoder has coded them as mono.
        EXPECT_EQ(stereo, Samples(QelPcmFrameGetSamplesConst(&pcm),
                                  QelPcmFrameGetSamplesConst(&pcm) + 1280));
        QelPcmFrameDestruct(&pcm);
        // Time advances by samples per channel, so 640 and not 1280.
        EXPECT_EQ(640u, Packets().back().metaData.timestampIncrement);
        ASSERT_TRUE(Receive(d, p, 640u * p, Packets().back().bytes));
    }
    ASSERT_EQ(8u, frames.size());
    // One delivered frame is 320 samples in each of two channels. Index 6 is the first frame of
    // packet 3, hence the timestamp 3 * 640 = 1920.
    EXPECT_EQ(640u, frames[6].samples.size());
    EXPECT_EQ(2u, frames[6].channels);
    EXPECT_EQ(1920 * 1000, frames[6].timeStamp);
    EXPECT_EQ((1920 + 320) * 1000, frames[7].timeStamp);
    // Sums in double because 320 squares of 16-bit samples can exceed a 32-bit integer.
    double left = 0, right = 0;
    for (size_t i = 0; i < 320; ++i)
    {
        left += static_cast<double>(frames[7].samples[2 * i]) * frames[7].samples[2 * i];
        right += static_cast<double>(frames[7].samples[2 * i + 1]) * frames[7].samples[2 * i + 1];
    }
    // An eighth of the amplitude is a 64th of the power. Asking for a factor of 10 leaves room for
    // lossy coding but still fails if both channels come back equal.
    EXPECT_GT(left, 10 * right);
    QelDecoderRemoveReference(d);
    QelEncoderRemoveReference(e);
}

// GStreamer decodes our packets (rtpspeexdepay ! speexdec) to what our
// decoder makes of them, and our decoder turns GStreamer's packets
// (speexenc ! rtpspeexpay) into what GStreamer's decoder makes of them.
TEST_F(QelSpeexPlugInTest, GStreamerAgrees)
{
    if (!GstAvailable())
        GTEST_SKIP() << "GStreamer (gstreamer1.0-tools, -plugins-good) is needed";
    // A false answer ends the body here, before either comparison is made.
    if (!qeltest::InNetworkNamespace())
        return;
    // Payload type 100 must agree in three places: these caps, the packets built below and the
    // pt=100 of the payloader.
    const std::string caps = "media=audio,clock-rate=16000,encoding-name=SPEEX,payload=100";
    const std::string tail = "rtpspeexdepay ! speexdec ! audio/x-raw,format=S16LE,channels=1";

    QelEncoder* e = MakeEncoder(16000);
    std::vector<RtpPacket> ours;
    for (uint16_t p = 0; p < 25; ++p)
    {
        ASSERT_TRUE(Encode(e, Tone(320, 440, 16000, 8000, p * 320u), 16000));
        // Sequence numbers start at 1000 and timestamps at 5000, rising by 1 and 320 per packet,
        // so the last of the 25 is 1024 at 12680.
        ours.push_back(
            {100, true, static_cast<uint16_t>(1000 + p), 5000 + 320u * p, Packets().back().bytes});
    }
    QelEncoderRemoveReference(e);
    // A factory and not a decoder, so that each comparison can start from one with no history.
    auto make = [this] { return MakeDecoder(16000); };
    ExpectDecodedLikeGst(make, caps, tail, ours);

    // The opposite direction: 25 buffers of 320 samples at 16000 Hz make half a second of tone,
    // coded by GStreamer.
    ExpectGstToneDecodedLikeGst(
        make, caps, tail,
        "audiotestsrc num-buffers=25 samplesperbuffer=320 freq=440 ! "
        "audio/x-raw,format=S16LE,rate=16000,channels=1 ! speexenc ! rtpspeexpay pt=100",
        16000, 1600);
}

// Our streams at every rate, mono and stereo, are the fuzzer's seeds; then
// every input fuzzing found replays.
TEST_F(QelSpeexPlugInTest, FuzzSeedsAndCorpusReplay)
{
    // The fuzz entry point's formats, in its order.
    const uint32_t formats[][2] = {{8000, 1}, {16000, 1}, {32000, 1},
                                   {8000, 2}, {16000, 2}, {32000, 2}};
    // The index is passed on as the format selector, so a new format needs a row above, the same
    // place in the fuzz entry point and a higher bound here.
    for (uint8_t i = 0; i < 6; ++i)
        ExpectFuzzSeed(MakeEncoder(formats[i][0], formats[i][1]), i, formats[i][0], formats[i][1],
                       QelSpeexFuzzDecode);
    ExpectCorpusReplays(QelSpeexFuzzDecode);
}

} // namespace
