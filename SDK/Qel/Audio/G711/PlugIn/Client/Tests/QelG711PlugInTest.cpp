/*
 * Exercises the mu-law encoder and decoder through the public encoder and decoder calls, without a
 * network. Encoded packets land in a recorder, and decoded frames reach a hook on the receiver
 * that copies their samples and times into the fixture. The tests then compare those copies with
 * exact values, with loss counts, and with data from other mu-law implementations. Recorder and
 * receiver state is global, so it is reset around the tests, and counts are taken as differences
 * where one test makes several measurements.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SDK/Qel/Audio/Common/Tests/QelAudioTestSupport.h"
#include "QelG711DecoderPlugIn.h"
#include "QelG711EncoderPlugIn.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/StandIns/QelClientReceiverTesting.h"
#include "SDK/Qel/Client/Tests/QelEncoderPacketRecorder.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// A file that cannot be opened yields an empty vector, so callers check the size before indexing.
std::vector<uint8_t> Fixture(const char* name)
{
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Holds what both plug-ins need for a stream, plus helpers that push one packet or one frame
// through and return the outcome.
class QelG711PlugInTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Both libraries are initialized before any media object is built, and TearDown shuts them
        // down in the reverse order after those objects are gone.
        ASSERT_TRUE(QelMediaPayloadInitialize());
        ASSERT_TRUE(QelAudioCommonInitialize());
        clienttest::PacketRecorder::Reset();
        QelClientReceiverResetForTesting();
        QelMediaConstruct(&media, 0, "PCMU", test.Get());
        media.clockRate = 8000;
        QelSourceConstruct(&source, 1, 0xABCD, test.Get());
        // The hook captures this fixture, so TearDown has to reset the receiver before the fixture
        // dies.
        QelClientReceiverSetFrameHookForTesting(
            [this](QelMediaFrame* f)
            {
                QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(f);
                EXPECT_NE(nullptr, audio);
                const QelPcmFrame* pcm =
                    static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(audio));
                EXPECT_EQ(8000u, QelPcmFrameGetSampleFrequency(pcm));
                EXPECT_EQ(1u, QelPcmFrameGetNumberOfChannels(pcm));
                EXPECT_STREQ("PCMU", QelStringGetCStr(QelAudioFrameGetCodecMimeType(audio)));
                const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
                // Copies the samples, since the frame belongs to the caller and may be gone once
                // the hook returns.
                frames.emplace_back(s, s + QelPcmFrameGetNumberOfSamples(pcm));
                elapsed.push_back(QelAudioFrameGetElapsedTime(audio));
                return true;
            });
    }
    void TearDown() override
    {
        QelClientReceiverResetForTesting();
        QelSourceDestruct(&source);
        QelMediaDestruct(&media);
        QelAudioCommonUninitialize();
        QelMediaPayloadUninitialize();
    }

    QelDecoder* MakeDecoder()
    {
        return QelDecoderCreate(QelG711DecoderPlugInGetPlugIn(), &source, &media, receiver,
                                &userData, test.Get());
    }
    QelEncoder* MakeEncoder()
    {
        // Record wraps the creation so that the packets of this encoder go to the recorder, which
        // lets the sender stay null.
        return clienttest::PacketRecorder::Record(QelEncoderCreate(
            QelG711EncoderPlugInGetPlugIn(), &source, &media, sender, &userData, test.Get()));
    }
    // One received packet through the decoder; its result.
    bool Receive(QelDecoder* d, uint16_t sequence, uint32_t timestamp,
                 const std::vector<uint8_t>& bytes, bool withPacket = true)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, test.Get());
        header.sequenceNumber = sequence;
        header.timestamp = timestamp;
        QelMediaPayload payload;
        QelMediaPayloadConstructDefault(&payload, test.Get());
        // Without this block the payload holds no packet at all, which is a different case from a
        // packet of zero bytes.
        if (withPacket)
        {
            // This d hides the decoder parameter inside the block only; the decode call further
            // down uses the decoder again.
            QelMediaDescription d;
            QelMediaDescriptionConstructFromBuffer(&d, QelMediaFormatKeyFromCStr("#PKT"),
                                                   bytes.data(), bytes.size(), test.Get());
            QelMediaPayloadInsertMediaDescriptionByFormat(&payload, d.type, &d);
            QelMediaDescriptionDestruct(&d);
        }
        const bool ok = QelDecoderDecode(d, &header, &payload);
        QelMediaPayloadDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        return ok;
    }
    // Returns the bytes of the packet this call added, or an empty vector if there was none. A
    // refused frame fails the test here, so refusals are checked by calling the encoder directly.
    std::vector<uint8_t> Encode(QelEncoder* e, const std::vector<int16_t>& samples,
                                int64_t timeStamp)
    {
        QelPcmFrame pcm;
        QelPcmFrameConstruct(&pcm, 16, 8000, 1, test.Get());
        QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(samples.size()), samples.data());
        QelAudioFrame frame;
        QelAudioFrameConstruct(&frame, &pcm, 0, timeStamp, test.Get());
        // The recorder keeps packets from earlier calls, so without this count an empty frame
        // would return the previous packet's bytes.
        const size_t before = clienttest::PacketRecorder::Packets().size();
        EXPECT_TRUE(QelEncoderEncode(e, QelAudioFrameGetBase(&frame)));
        QelAudioFrameDestruct(&frame);
        QelPcmFrameDestruct(&pcm);
        const auto packets = clienttest::PacketRecorder::Packets();
        return packets.size() > before ? packets.back().bytes : std::vector<uint8_t>{};
    }
    // Sums the losses reported since the last reset; callers that want the loss of one stretch
    // subtract an earlier total.
    uint64_t LostTotal()
    {
        uint64_t lost = 0;
        for (const auto& c : QelClientReceiverCallsForTesting())
            if (c.name == "PacketsLost")
                lost += c.first;
        return lost;
    }

    QelTestAllocator test;
    QelMedia media;
    QelSource source;
    int userData = 0;
    QelClientSender* sender = nullptr; // packets go to the recorder
    // An address with no object behind it: it is only passed along and compared, and must not be
    // dereferenced.
    QelClientReceiver* receiver = reinterpret_cast<QelClientReceiver*>(0xEC5);
    std::vector<std::vector<int16_t>> frames;
    std::vector<int64_t> elapsed;
};

TEST_F(QelG711PlugInTest, EncoderPacketsAndSlots)
{
    QelEncoder* e = MakeEncoder();
    ASSERT_NE(nullptr, e);
    // A ramp from -16000 to 15800 in steps of 200, so both signs and many levels are encoded.
    std::vector<int16_t> block(160);
    for (int i = 0; i < 160; ++i)
        block[i] = static_cast<int16_t>(i * 200 - 16000);
    const std::vector<uint8_t> bytes = Encode(e, block, 777);
    ASSERT_EQ(160u, bytes.size());
    const auto packets = clienttest::PacketRecorder::Packets();
    const QelEncoderPacketMetaData& m = packets[0].metaData;
    // One tick per sample, so 160 samples advance the timestamp by 160.
    EXPECT_EQ(160u, m.timestampIncrement);
    EXPECT_EQ(777, m.elapsedTime);
    EXPECT_EQ(1u, m.precedenceClass);
    // Adding the fields lets one check cover them all, as any that is set makes the sum nonzero.
    EXPECT_EQ(0, m.marker + m.fec + m.fecEnd + m.cache + m.isIntra + m.intraStart + m.dropCategory);
    EXPECT_EQ(&userData, packets[0].userData);
    EXPECT_FALSE(packets[0].flag);

    // No samples: no packet, still true.
    EXPECT_TRUE(Encode(e, {}, 0).empty());
    EXPECT_EQ(1u, clienttest::PacketRecorder::Packets().size());
    // A coded frame is refused.
    QelMediaFormat ulaw;
    QelMediaFormatConstructFromCStr(&ulaw, "PCMU");
    QelAudioFrame coded;
    // The single byte is labelled PCMU, so the frame is valid audio but fails the encoder's PCM
    // test.
    QelAudioFrameConstructFromContiguousBuffer(&coded, "\xff", 1, &ulaw, 0, 0, test.Get());
    EXPECT_FALSE(QelEncoderEncode(e, QelAudioFrameGetBase(&coded)));
    QelAudioFrameDestruct(&coded);

    // 8-bit samples would be read past their storage: refused.
    QelPcmFrame narrow;
    QelPcmFrameConstruct(&narrow, 8, 8000, 1, test.Get());
    QelPcmFrameSetSamples(&narrow, 4, "\x01\x02\x03\x04");
    QelAudioFrame narrowFrame;
    QelAudioFrameConstruct(&narrowFrame, &narrow, 0, 0, test.Get());
    EXPECT_FALSE(QelEncoderEncode(e, QelAudioFrameGetBase(&narrowFrame)));
    QelAudioFrameDestruct(&narrowFrame);
    QelPcmFrameDestruct(&narrow);

    QelVector_QelMediaFormat formats;
    QelVector_QelMediaFormatConstructDefault(&formats, test.Get());
    EXPECT_TRUE(QelEncoderGetPreferredMediaFormats(e, &formats));
    EXPECT_TRUE(QelEncoderGetMediaFormats(e, &formats));
    // Each of the two queries appended one format to the same vector, which shows that neither
    // clears it.
    ASSERT_EQ(2, formats.end - formats.begin);
    EXPECT_EQ(QelAudioFramePcmFourCC(), QelMediaFormatToFourCC(formats.begin));
    QelVector_QelMediaFormatDestruct(&formats);
    EXPECT_EQ(1u, QelEncoderGetVersion(e));
    EXPECT_EQ(nullptr, QelG711EncoderPlugInGetPlugIn()->stop);
    EXPECT_FALSE(QelEncoderDoesRtx(QelG711EncoderPlugInGetPlugIn(), &media));
    EXPECT_EQ(0xABCDu, reinterpret_cast<QelG711EncoderPlugInInstance*>(e)->sourceId);
    QelEncoderRemoveReference(e);
}

// Each case feeds sequence numbers to a fresh decoder, with one expected result per packet and a
// total loss. From 11 to 13 one packet is missing and counted, while the jump from 10 to 40 counts
// none. After the late 9 is dropped, 11 must still be in order, so a dropped packet may not move
// the expected number back.
TEST_F(QelG711PlugInTest, DecoderSequenceCases)
{
    const struct
    {
        const char* name;
        std::vector<uint16_t> sequence;
        std::vector<bool> results;
        uint64_t lost;
    } cases[] = {
        {"one missing", {10, 11, 13}, {true, true, true}, 1},
        {"a restarted stream is not loss", {10, 40}, {true, true}, 0},
        {"a late packet is dropped", {10, 9, 11}, {true, false, true}, 0},
        {"wrap-around is in order", {65535, 0}, {true, true}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        frames.clear();
        // The receiver's log runs on across the cases, so each one measures from here.
        const uint64_t lostBefore = LostTotal();
        QelDecoder* d = MakeDecoder();
        ASSERT_NE(nullptr, d);
        size_t produced = 0;
        for (size_t i = 0; i < c.sequence.size(); ++i)
        {
            EXPECT_EQ(c.results[i], Receive(d, c.sequence[i], static_cast<uint32_t>(160 * i),
                                            std::vector<uint8_t>(160, 0x80)))
                << i;
            // A true result adds one, so the check after the loop demands exactly one frame for
            // each accepted packet and none for a refused one.
            produced += c.results[i];
        }
        EXPECT_EQ(produced, frames.size());
        EXPECT_EQ(c.lost, LostTotal() - lostBefore);
        QelDecoderRemoveReference(d);
    }
}

TEST_F(QelG711PlugInTest, DecoderRefusals)
{
    QelDecoder* d = MakeDecoder();
    // First a packet of zero bytes, then a payload with no packet in it; both must fail without
    // producing a frame.
    EXPECT_FALSE(Receive(d, 1, 0, {}));
    EXPECT_FALSE(Receive(d, 2, 160, {0xFF}, false));
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(Receive(d, 3, 320, {0x80, 0x00, 0xFF}));
    ASSERT_EQ(1u, frames.size());
    // The bytes are the extremes and the zero of mu-law: 0x80 is the largest positive value, 0x00
    // the largest negative one and 0xFF is zero.
    EXPECT_EQ((std::vector<int16_t>{32124, -32124, 0}), frames[0]);
    // Time counts from timestamp 0, that of the refused first packet: 320 / 8000 s is 40 ms, or
    // 40,000,000 ns.
    EXPECT_EQ(40000000, elapsed[0]); // 320 ticks at 8000 Hz
    EXPECT_EQ(nullptr, QelG711DecoderPlugInGetPlugIn()->getDebug);
    EXPECT_EQ(0u, QelDecoderGetNackWindowSize(d));
    EXPECT_EQ(1u, QelDecoderGetVersion(d));
    QelDecoderRemoveReference(d);
}

// A 1 kHz tone that GStreamer's mulawenc encoded decodes through our
// decoder; our encoder's bytes decoded as ffmpeg decodes mu-law (its table
// of all 256 bytes) give the tone back. Fixtures/QelG711PlugInFixturesMake.sh.
TEST_F(QelG711PlugInTest, OutsideEncodersAndDecodersAgree)
{
    const std::vector<uint8_t> gst = Fixture("QelG711GstTone.ul");
    ASSERT_EQ(1600u, gst.size());
    QelDecoder* d = MakeDecoder();
    // Cuts the 1600 bytes into ten packets of 160, with sequence numbers and timestamps that
    // follow on, so none is taken as late or lost.
    for (size_t p = 0; p < 10; ++p)
        ASSERT_TRUE(
            Receive(d, static_cast<uint16_t>(p), static_cast<uint32_t>(160 * p),
                    std::vector<uint8_t>(gst.begin() + 160 * p, gst.begin() + 160 * (p + 1))));
    std::vector<int16_t> decoded;
    for (const auto& f : frames)
        decoded.insert(decoded.end(), f.begin(), f.end());
    ASSERT_EQ(1600u, decoded.size());
    const double gstSnr = QelAudioToneSnr(decoded, 1000, 8000);
    // The coarse steps of mu-law alone hold a tone's SNR to the high thirties of dB, so this bound
    // leaves little room for any further error.
    EXPECT_GE(gstSnr, 35.0);
    QelDecoderRemoveReference(d);

    const std::vector<uint8_t> table = Fixture("QelG711FfmpegMuLaw.s16");
    // 256 entries of two bytes each, indexed by the mu-law byte.
    ASSERT_EQ(512u, table.size());
    QelEncoder* e = MakeEncoder();
    std::vector<int16_t> viaFfmpeg;
    for (int p = 0; p < 10; ++p)
    {
        std::vector<int16_t> tone(160);
        for (int i = 0; i < 160; ++i)
            tone[i] = static_cast<int16_t>(
                std::lround(16000 * std::sin(2 * M_PI * 1000 * (p * 160 + i) / 8000.0 + 0.3)));
        for (uint8_t b : Encode(e, tone, 0))
        {
            int16_t v;
            // Entry b starts at byte 2 * b; byte 0xFF, for example, reads bytes 510 and 511.
            // Copying avoids reading an int16_t through a byte pointer.
            memcpy(&v, &table[2 * b], 2);
            viaFfmpeg.push_back(v);
        }
    }
    ASSERT_EQ(1600u, viaFfmpeg.size());
    const double ffmpegSnr = QelAudioToneSnr(viaFfmpeg, 1000, 8000);
    EXPECT_GE(ffmpegSnr, 35.0);
    RecordProperty("gstreamer_snr_db", std::to_string(gstSnr));
    RecordProperty("ffmpeg_snr_db", std::to_string(ffmpegSnr));
    QelEncoderRemoveReference(e);
}

} // namespace
