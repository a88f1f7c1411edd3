// The "OPUS" plug-ins over libopus: packets and settings, refusals, recovery
// of lost packets from in-band forward error correction, malformed packets,
// and GStreamer's Opus elements as the outside peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelOpusDecoderPlugIn.h"
#include "QelOpusEncoderPlugIn.h"
#include "QelOpusPlugIn.h"
#include "SDK/Qel/Audio/Common/Tests/QelAudioTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInTestSupport.h"
#include "Samples/AudioPluginSamples/OpusPlugin/Fuzz/QelOpusFuzzTargets.h"

using namespace qelaudiotest;

namespace
{

// Gives each test an initialised Opus module and builds the encoders and decoders the tests share.
// Whoever calls MakeEncoder or MakeDecoder owns one reference and must remove it before TearDown
// shuts the module down.
class QelOpusPlugInTest : public QelAudioPlugInTest
{
  protected:
    void SetUp() override
    {
        QelAudioPlugInTest::SetUp();
        ASSERT_TRUE(QelOpusPlugInInitialize());
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the module goes down while the base fixture it was brought up on
        // still stands.
        QelOpusPlugInUninitialize();
        QelAudioPlugInTest::TearDown();
    }
    // Payload type 121 and the name "OPUS" are fixed here; a test varies just the rate and the
    // channel count. The encoder is wrapped by the packet recorder, which is what lets Packets()
    // return its output. The result is null when the plug-in refuses the format.
    QelEncoder* MakeEncoder(uint32_t rate = 48000, uint32_t channels = 1)
    {
        QelMedia media;
        MakeMedia(&media, 121, "OPUS", rate, channels);
        QelEncoder* e = clienttest::PacketRecorder::Record(QelEncoderCreate(
            QelOpusEncoderPlugInGetPlugIn(), &source, &media, sender, &userData, test.Get()));
        QelMediaDestruct(&media);
        return e;
    }
    QelDecoder* MakeDecoder(uint32_t rate = 48000, uint32_t channels = 1)
    {
        QelMedia media;
        MakeMedia(&media, 121, "OPUS", rate, channels);
        QelDecoder* d = QelDecoderCreate(QelOpusDecoderPlugInGetPlugIn(), &source, &media, receiver,
                                         &userData, test.Get());
        QelMediaDestruct(&media);
        return d;
    }
    // Codes count frames of perPacket samples with one encoder, so that later packets build on the
    // codec state of earlier ones. At 48 kHz, 960 samples make a 20 ms packet and 1920 a 40 ms
    // one. The last argument of Tone moves on by perPacket each time. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::vector<Bytes> TonePackets(size_t count, size_t perPacket)
    {
        QelEncoder* e = MakeEncoder();
        std::vector<Bytes> packets;
        for (size_t p = 0; p < count; ++p)
        {
            EXPECT_TRUE(Encode(e, Tone(perPacket, 440, 48000, 8000, p * perPacket), 48000));
            packets.push_back(Packets().back().bytes);
        }
        QelEncoderRemoveReference(e);
        return packets;
    }
};

TEST_F(QelOpusPlugInTest, EncoderPacketsSettingsAndBitRate)
{
    QelEncoder* e = MakeEncoder();
    ASSERT_NE(nullptr, e);
    // Reaches into the plug-in's instance for the libopus state, so that the settings are read
    // back from the codec itself and not from what the plug-in reports.
    OpusEncoder* state = reinterpret_cast<QelOpusEncoderPlugInInstance*>(e)->state;
    const struct
    {
        int request;
        opus_int32 value;
    } settings[] = {
        {OPUS_GET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE},
        {OPUS_GET_BITRATE_REQUEST, 72000},
        {OPUS_GET_VBR_REQUEST, 1},
        {OPUS_GET_INBAND_FEC_REQUEST, 1},
        {OPUS_GET_COMPLEXITY_REQUEST, 5},
        {OPUS_GET_PACKET_LOSS_PERC_REQUEST, 0},
        {OPUS_GET_VBR_CONSTRAINT_REQUEST, 1},
        {OPUS_GET_DTX_REQUEST, 1},
        {OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_VOIP},
    };
    for (const auto& s : settings)
    {
        // None of the expected values is -1, so a request that left value unwritten would fail the
        // comparison.
        opus_int32 value = -1;
        ASSERT_EQ(OPUS_OK, opus_encoder_ctl(state, s.request, &value));
        EXPECT_EQ(s.value, value) << s.request;
    }
    EXPECT_EQ(72000u, QelEncoderGetNominalBitRate(e)); // before the first frame

    // 1920 samples at 48 kHz are 40 ms. They must leave as a single packet whose increment is the
    // full 1920, although libopus splits it into two frames inside.
    ASSERT_TRUE(Encode(e, Tone(1920, 440, 48000), 48000, 1, 11, 22));
    auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(1920u, packets[0].metaData.timestampIncrement);
    EXPECT_TRUE(packets[0].metaData.marker);
    EXPECT_EQ(22, packets[0].metaData.elapsedTime);
    EXPECT_EQ(1u, packets[0].metaData.precedenceClass);
    EXPECT_EQ(&userData, packets[0].userData);
    EXPECT_EQ(2, opus_packet_get_nb_frames(packets[0].bytes.data(),
                                           static_cast<opus_int32>(packets[0].bytes.size())));
    // Once a frame has been coded, the nominal rate is the one libopus reports, and the range
    // collapses to that single value.
    opus_int32 codecRate = 0;
    opus_encoder_ctl(state, OPUS_GET_BITRATE(&codecRate));
    EXPECT_EQ(static_cast<uint32_t>(codecRate), QelEncoderGetNominalBitRate(e));
    uint32_t low = 0, high = 0;
    QelEncoderGetBitRateRange(e, &low, &high);
    EXPECT_EQ(static_cast<uint32_t>(codecRate), low);
    EXPECT_EQ(low, high);

    // The refused frames, with their messages; an encoding error zeroes the rate.
    const struct
    {
        const char* name;
        uint32_t rate;
        uint32_t channels;
        size_t samples;
        const char* message;
    } refused[] = {
        {"10 ms", 48000, 1, 480, "Pcm Frame size  480 is smaller then 960 that is allowed by Opus"},
        {"another rate", 16000, 1, 960, "Pcm Sample Rate of 16000 was sent to 48000 encoder"},
        {"stereo", 48000, 2, 1920,
         "Number of Audio Channels 2 does not match 1 that is configured by Opus"},
        {"not an Opus duration", 48000, 1, 1000, "Error -1 while encoding."},
    };
    // Each row breaks one rule and keeps the others: the stereo row has 1920 samples so that 960
    // remain per channel, and 1000 samples pass the minimum of 960 but last 20.83 ms, which only
    // libopus itself refuses. That row has to stay last, because the zero rate checked after the
    // loop comes from its encoding error.
    for (const auto& r : refused)
    {
        SCOPED_TRACE(r.name);
        // Created inside the loop so that each case starts with an empty log and can demand
        // exactly one message.
        QelAudioLogCapture log("QelOpusEncoderPlugIn", QEL_LOG_LEVEL_ERROR);
        EXPECT_FALSE(Encode(e, Samples(r.samples, 100), r.rate, r.channels));
        const auto records = log.Messages();
        ASSERT_EQ(1u, records.size());
        EXPECT_NE(std::string::npos, records[0].find(r.message)) << records[0];
    }
    // Still the one packet of the good frame: a refused frame must send nothing.
    EXPECT_EQ(1u, Packets().size());
    EXPECT_EQ(0u, QelEncoderGetNominalBitRate(e));
    ExpectTakesOnlyPcm(e);
    EXPECT_EQ(nullptr, QelOpusEncoderPlugInGetPlugIn()->setPaceParams);
    EXPECT_EQ(nullptr, QelOpusEncoderPlugInGetPlugIn()->getEncodedQuality);
    EXPECT_EQ(nullptr, QelOpusEncoderPlugInGetPlugIn()->stop);
    QelEncoderRemoveReference(e);

    {
        // 44100 Hz is not among the rates Opus takes (8, 12, 16, 24 and 48 kHz), so creation fails
        // in libopus. The block ends the log capture before the next checks.
        QelAudioLogCapture log("QelOpusEncoderPlugIn", QEL_LOG_LEVEL_ERROR);
        EXPECT_EQ(nullptr, MakeEncoder(44100));
        ASSERT_EQ(1u, log.Messages().size());
        EXPECT_NE(std::string::npos,
                  log.Messages()[0].find("Unable to create Opus encoder with error -1"));
    }
    // An Opus decoder takes one or two channels.
    EXPECT_EQ(nullptr, MakeDecoder(48000, 3));
    // Two channels: 72 kbit/s each.
    QelEncoder* stereo = MakeEncoder(48000, 2);
    EXPECT_EQ(144000u, QelEncoderGetNominalBitRate(stereo));
    QelEncoderRemoveReference(stereo);
}

TEST_F(QelOpusPlugInTest, NominalRateHeldWhileEncoding)
{
    QelEncoder* e = MakeEncoder();
    ASSERT_NE(nullptr, e);
    ExpectNominalRateHeldWhileEncoding(e, 48000);
    QelEncoderRemoveReference(e);
}

// 40 ms packets: losses counted, the frames recovered from the next
// packet's forward error correction, each sequence of received packets.
TEST_F(QelOpusPlugInTest, LossRecovery)
{
    // The highest packet number used below is 22, so 40 packets cover every case.
    const std::vector<Bytes> packets = TonePackets(40, 1920);
    // With 10, 11, 13 the missing packet 12 is rebuilt from packet 13 and comes out before it, at
    // 12 x 1920 = 23040. From 10 to 15 four packets are missing: they are counted, but none is
    // rebuilt. From 1 to 22 twenty are missing, and the jump is not counted as loss at all. A late
    // packet 9 gives no frame and does not disturb packet 11.
    const struct
    {
        const char* name;
        std::vector<uint16_t> sent; // packet numbers, timestamp 1920 x number
        uint64_t lost;
        uint64_t concealed;
        std::vector<uint32_t> timestamps;
    } cases[] = {
        {"packets 10, 11, 13", {10, 11, 13}, 1, 1, {19200, 21120, 24960 - 1920, 24960}},
        {"a gap of four packet lengths", {10, 15}, 4, 0, {19200, 28800}},
        {"a gap of 20 is not counted", {1, 22}, 0, 0, {1920, 42240}},
        {"an older packet is dropped", {10, 9, 11}, 0, 0, {19200, 21120}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fixture collects frames across decoders, and the counters run on from case to case.
        // Hence the cleared list, the totals taken beforehand and a new decoder with no sequence
        // history.
        frames.clear();
        const uint64_t lostBefore = Total("PacketsLost");
        const uint64_t concealedBefore = Total("PacketsConcealed");
        QelDecoder* d = MakeDecoder();
        for (uint16_t n : c.sent)
            Receive(d, n, 1920u * n, packets[n]);
        EXPECT_EQ(c.lost, Total("PacketsLost") - lostBefore);
        EXPECT_EQ(c.concealed, Total("PacketsConcealed") - concealedBefore);
        std::vector<uint32_t> timestamps;
        for (const DecodedFrame& f : frames)
        {
            // Holds for a rebuilt frame too: it has the full length of the packet it stands in
            // for.
            EXPECT_EQ(1920u, f.samples.size());
            // timeStamp carries the RTP timestamp times 1000, and elapsedTime is the same instant
            // in nanoseconds. For packet 10: 19200 x 1000000000 / 48000 = 400000000, which is 400
            // ms.
            EXPECT_EQ(f.timeStamp / 1000 * 1000000000 / 48000, f.elapsedTime);
            timestamps.push_back(static_cast<uint32_t>(f.timeStamp / 1000));
        }
        EXPECT_EQ(c.timestamps, timestamps);
        QelDecoderRemoveReference(d);
    }
}

// An empty, cut or garbage packet must never size a frame: it is dropped,
// counted lost, and the stream goes on.
TEST_F(QelOpusPlugInTest, MalformedPacketsAreDroppedAndCounted)
{
    const std::vector<Bytes> twenty = TonePackets(3, 960);
    const std::vector<Bytes> forty = TonePackets(2, 1920);
    QelDecoder* d = MakeDecoder();
    // A good packet first, so that the malformed ones arrive in a running stream with a known
    // sequence number and frame length.
    ASSERT_TRUE(Receive(d, 1, 960, twenty[1]));
    // The first four rows are turned away before the codec sees them and count as lost; 63 frames
    // of 60 ms would be 3780 ms, far above the 120 ms an Opus packet may last. The last row gets
    // as far as the codec and fails there, so no loss is expected for it.
    const struct
    {
        const char* name;
        Bytes packet;
        bool lost; // refused before decoding
    } cases[] = {
        {"empty", {}, true},
        {"code 3 without its frame count", {0x03}, true},
        {"code 3 with no frames", {0x03, 0x00}, true},
        {"63 frames of 60 ms", Bytes{0x1B, 0x3F}, true},
        {"two equal frames in an odd length", {0x01, 0x00}, false},
    };
    // Runs on without a gap through the whole test. A skipped number would itself count as loss
    // and could bring a rebuilt frame, upsetting both the counters and the number of frames.
    uint16_t sequence = 2;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const uint64_t lostBefore = Total("PacketsLost");
        EXPECT_FALSE(Receive(d, sequence++, 1920, c.packet));
        EXPECT_EQ(c.lost ? 1u : 0u, Total("PacketsLost") - lostBefore);
    }
    // Just the frame of the opening packet: none of the malformed ones produced sound.
    EXPECT_EQ(1u, frames.size());
    // A new duration gets a frame of its own length.
    ASSERT_TRUE(Receive(d, sequence++, 1920, twenty[2]));
    // The duration changes from 20 ms to 40 ms and back, and each timestamp moves on by the length
    // of the packet before it: 1920 + 960 = 2880, then 2880 + 1920 = 4800.
    ASSERT_TRUE(Receive(d, sequence++, 2880, forty[1]));
    ASSERT_TRUE(Receive(d, sequence++, 4800, twenty[0]));
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(960u, frames[1].samples.size());
    EXPECT_EQ(1920u, frames[2].samples.size());
    EXPECT_EQ(960u, frames[3].samples.size());
    EXPECT_FALSE(Receive(d, sequence++, 5760, {}, false)); // no "#PKT"
    EXPECT_EQ(1u, QelDecoderGetVersion(d));
    EXPECT_EQ(0u, QelDecoderGetNackWindowSize(d));
    QelDecoderRemoveReference(d);
}

// GStreamer decodes our packets (rtpopusdepay ! opusdec) to what our
// decoder makes of them, and our decoder turns GStreamer's packets
// (opusenc ! rtpopuspay) into what GStreamer's decoder makes of them.
TEST_F(QelOpusPlugInTest, GStreamerAgrees)
{
    if (!GstAvailable())
        GTEST_SKIP() << "GStreamer (gstreamer1.0-tools, -plugins-base, -plugins-good) is needed";
    if (!qeltest::InNetworkNamespace())
        return;
    // The payload type, clock rate and name must agree with MakeMedia and with the 121 put into
    // the packets below, or the two sides would be describing different streams.
    const std::string caps = "media=audio,clock-rate=48000,encoding-name=OPUS,payload=121";
    const std::string tail = "rtpopusdepay ! opusdec ! audio/x-raw,format=S16LE,channels=1";

    std::vector<RtpPacket> ours;
    const std::vector<Bytes> packets = TonePackets(12, 1920);
    // Sequence numbers start at 7 and timestamps at 0, moving on by 1 and by 1920 for each 40 ms
    // packet.
    for (uint16_t p = 0; p < packets.size(); ++p)
        ours.push_back({121, true, static_cast<uint16_t>(7 + p), 1920u * p, packets[p]});
    // A factory and not a decoder, so that the helpers can make their own.
    auto make = [this] { return MakeDecoder(); };
    ExpectDecodedLikeGst(make, caps, tail, ours);

    // The opposite direction: 25 buffers of 960 samples, half a second of tone, coded and packed
    // by GStreamer.
    ExpectGstToneDecodedLikeGst(
        make, caps, tail,
        "audiotestsrc num-buffers=25 samplesperbuffer=960 freq=440 ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=121",
        48000, 4800);
}

// Speech that GStreamer's encoder coded with in-band FEC: one packet
// removed, the frame our decoder recovers from the next packet is closer to
// the lost frame than the codec's plain concealment.
TEST_F(QelOpusPlugInTest, InBandFecRecoversALostPacket)
{
    if (!GstAvailable())
        GTEST_SKIP() << "GStreamer (gstreamer1.0-tools, -plugins-base, -plugins-good) is needed";
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string voice =
        std::string(QEL_TEST_SOURCE_DIR) +
        "/../../../../SDK/Qel/Audio/Common/Tests/Fixtures/QelAudioVoiceA16k.raw";
    // 30 blocks of 3200 bytes are 96000 bytes, or 48000 16-bit samples: three seconds at 16 kHz.
    // In 20 ms frames that is about 150 packets, so the check for 140 leaves some slack while
    // still covering the packet numbers used below.
    const std::vector<RtpPacket> gst = EncodeWithGst(
        "filesrc location=" + voice +
        " blocksize=3200 num-buffers=30 ! rawaudioparse use-sink-caps=false format=pcm "
        "pcm-format=s16le sample-rate=16000 num-channels=1 ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1 ! opusenc audio-type=voice "
        "bitrate=24000 inband-fec=true packet-loss-percentage=10 frame-size=20 ! "
        "rtpopuspay pt=121");
    ASSERT_GE(gst.size(), 140u);

    // Every packet, to know what each frame decodes to.
    QelDecoder* d = MakeDecoder();
    for (const RtpPacket& p : gst)
        ASSERT_TRUE(Receive(d, p.sequence, p.timestamp, p.payload));
    QelDecoderRemoveReference(d);
    // One frame per packet, so that the same index means the same 20 ms in gst and in the decoded
    // frames.
    ASSERT_EQ(gst.size(), frames.size());
    // A copy, since frames is cleared for the second run.
    const std::vector<DecodedFrame> lossless = frames;
    // The loudest frame of the speech: the one to lose.
    size_t lost = 20;
    // Searching from 20 to 129 keeps the start of the stream out and ensures that the packet after
    // the chosen one exists, which the recovery needs.
    for (size_t i = 20; i < 130; ++i)
        if (QelAudioPower(lossless[i].samples, 0, 960) >
            QelAudioPower(lossless[lost].samples, 0, 960))
            lost = i;

    frames.clear();
    d = MakeDecoder();
    // Stops at the packet just after the lost one, the one that carries its redundant data. If
    // lost is 50, packets 0 to 49 and 51 are received: 51 packets, yet 52 frames, and the frame at
    // index 50 is the rebuilt one.
    for (size_t i = 0; i <= lost + 1; ++i)
    {
        if (i == lost)
            continue;
        ASSERT_TRUE(Receive(d, gst[i].sequence, gst[i].timestamp, gst[i].payload));
    }
    QelDecoderRemoveReference(d);
    ASSERT_EQ(lost + 2, frames.size());
    EXPECT_EQ(gst[lost].timestamp, static_cast<uint32_t>(frames[lost].timeStamp / 1000));
    const double recovered = SegmentSnr(lossless[lost].samples, frames[lost].samples, 0, 960);

    // The codec's concealment of the same frame, from the same state.
    int error = 0;
    OpusDecoder* plain = opus_decoder_create(48000, 1, &error);
    ASSERT_NE(nullptr, plain);
    Samples concealed(960);
    // Brings a bare libopus decoder to the state it has just before the loss. The output is
    // overwritten on each pass and does not matter here.
    for (size_t i = 0; i < lost; ++i)
        ASSERT_EQ(960, opus_decode(plain, gst[i].payload.data(),
                                   static_cast<opus_int32>(gst[i].payload.size()), concealed.data(),
                                   960, 0));
    // Null data of length 0 tells libopus that a packet is missing. The frame size must then be
    // the missing duration, 960 samples for 20 ms.
    ASSERT_EQ(960, opus_decode(plain, nullptr, 0, concealed.data(), 960, 0));
    opus_decoder_destroy(plain);
    const double plc = SegmentSnr(lossless[lost].samples, concealed, 0, 960);
    RecordProperty("fec_snr_db", std::to_string(recovered));
    RecordProperty("plc_snr_db", std::to_string(plc));
    // A margin of 3 dB means that the error of the rebuilt frame has at most about half the power
    // of the error left by concealment.
    EXPECT_GT(recovered, plc + 3.0) << "FEC " << recovered << " dB, concealment " << plc << " dB";
}

// Our streams at several rates, mono and stereo, are the fuzzer's seeds;
// then every input fuzzing found replays.
TEST_F(QelOpusPlugInTest, FuzzSeedsAndCorpusReplay)
{
    // The fuzz entry point's formats, in its order.
    const uint32_t formats[][2] = {{48000, 1}, {48000, 2}, {16000, 1},
                                   {8000, 2},  {24000, 1}, {12000, 2}};
    // The bound 6 is the number of rows in formats and has to follow the table. Between them the
    // rows cover all five sampling rates of Opus and both channel counts.
    for (uint8_t i = 0; i < 6; ++i)
        ExpectFuzzSeed(MakeEncoder(formats[i][0], formats[i][1]), i, formats[i][0], formats[i][1],
                       QelOpusFuzzDecode);
    ExpectCorpusReplays(QelOpusFuzzDecode);
}

} // namespace
