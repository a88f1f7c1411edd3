// The "RED" plug-ins: inner codecs from the registry, the window of frames
// and the reuse of coded bytes, recovery of lost packets from redundant
// blocks, and GStreamer's rtpredenc and rtpreddec as the outside peer. The
// RED encoder finds its inner codecs through a real client sender of a
// session whose audio connection negotiated them (UDP on 127.0.0.1 in a
// network namespace of the test's own).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QelRedDecoderPlugIn.h"
#include "QelRedEncoderPlugIn.h"
#include "QelRedPlugIn.h"
#include "SDK/Qel/Audio/Common/Tests/QelAudioTestSupport.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711DecoderPlugIn.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711EncoderPlugIn.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInTestSupport.h"
#include "Samples/AudioPluginSamples/RedPlugin/Fuzz/QelRedFuzzTargets.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"

using namespace qelaudiotest;

namespace
{

// The GStreamer pipelines and the expected "binding 116" message spell this number out, so a
// change here must be made there too.
constexpr uint32_t kRedPayloadType = 116;
constexpr uint32_t kSpeexPayloadType = 100;

// One block of a parsed RED payload. The offset is in RTP timestamp units, counted back from the
// packet's timestamp, and is 0 for the primary.
struct Block
{
    uint8_t payloadType;
    uint16_t offset;
    Bytes data;
};

// Bind collects formats, Sender negotiates them when an encoder is next made, and MakeEncoder and
// MakeDecoder build the plug-ins over a list of bindings. The encoder instance keeps a pointer to
// its sender, so the tests finish their Bind calls before making the encoders they use.
class QelRedPlugInTest : public QelAudioPlugInTest
{
  protected:
    void SetUp() override
    {
        // Returning from SetUp does not stop GoogleTest from running the test body, which is why
        // each test checks this flag again before it touches the session.
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return; // the test ran in its namespace
        QelAudioPlugInTest::SetUp();
        ASSERT_TRUE(QelRedPlugInInitialize());
        ASSERT_TRUE(QelSpeexPlugInInitialize());
        net = std::make_unique<clienttest::LoopbackSession>();
        // Payload type 0 is served as PCMU on both sides from here on, so the twoPcmu bindings
        // work in each test without further set-up.
        Bind(0, QelG711EncoderPlugInGetPlugIn(), "PCMU", 8000, 1);
        QelClientReceiverSetDecoderPlugInForTesting(0, QelG711DecoderPlugInGetPlugIn(), "PCMU",
                                                    8000, 1, nullptr);
        QelClientReceiverSetNameForTesting("rx7");
    }
    void TearDown() override
    {
        if (!inside)
            return;
        // The session goes first, while the plug-in modules whose encoders it was given are still
        // initialised; the rest is undone in the reverse of the SetUp order.
        net.reset();
        QelSpeexPlugInUninitialize();
        QelRedPlugInUninitialize();
        QelAudioPlugInTest::TearDown();
    }
    // An encoder the session offers for a payload type; the sender's audio
    // connection is negotiated again with it before the next encoder.
    void Bind(uint32_t payloadType, const QelEncoderPlugIn* plugIn, const char* name,
              uint32_t clockRate, uint32_t channels)
    {
        net->RegisterEncoder(name, plugIn);
        formats.push_back({payloadType, name, clockRate, channels});
        // The existing sender was negotiated without the new format. Dropping the pointer only
        // marks it stale: several Bind calls in a row cost one renegotiation, at the next call of
        // Sender.
        redSender = nullptr;
    }
    QelClientSender* Sender()
    {
        if (redSender == nullptr)
        {
            // The old source and connection are taken down before connecting again with the full
            // format list. The first call passes through here as well, since redSender starts out
            // null.
            QelClientMediaSessionUnregisterAllLocalSources(&net->session);
            QelClientMediaSessionDestroyConnection(&net->session, 1);
            net->Connect(QEL_SOURCETYPE_AUDIO, formats);
            redSender = net->Register(QEL_SOURCETYPE_AUDIO, 0xABCD);
        }
        return redSender;
    }
    // RED over the given bindings (none: a format without bindings).
    void MakeRedMedia(QelMedia* media, const std::vector<uint32_t>* bindings, uint32_t rate,
                      uint32_t channels = 1)
    {
        MakeMedia(media, kRedPayloadType, "RED", rate, channels);
        // A null pointer and an empty list are different cases: null leaves the media without
        // bindings, while an empty list is set as a binding list of length zero. The decoder
        // refuses the first and accepts the second.
        if (bindings == nullptr)
            return;
        QelVector_QelUint list;
        QelVector_QelUintConstructDefault(&list, test.Get());
        for (uint32_t b : *bindings)
            QelVector_QelUintPushBack(&list, &b);
        QelMediaSetBindings(media, &list);
        QelVector_QelUintDestruct(&list);
    }
    QelEncoder* MakeEncoder(const std::vector<uint32_t>* bindings, uint32_t rate = 8000,
                            uint32_t channels = 1)
    {
        QelMedia media;
        MakeRedMedia(&media, bindings, rate, channels);
        // Sender() may renegotiate the connection at this point. A refused creation comes back as
        // null through the recorder, which the failure tests rely on; otherwise the caller owns
        // the reference.
        QelEncoder* e = clienttest::PacketRecorder::Record(QelEncoderCreate(
            QelRedEncoderPlugInGetPlugIn(), &source, &media, Sender(), &userData, test.Get()));
        QelMediaDestruct(&media);
        return e;
    }
    bool inside = false;
    std::unique_ptr<clienttest::LoopbackSession> net;
    std::vector<clienttest::Format> formats;
    QelClientSender* redSender = nullptr;

    // Answers null when the plug-in refuses the bindings; otherwise the caller releases the
    // reference. The channel count is left at the default of one.
    QelDecoder* MakeDecoder(const std::vector<uint32_t>* bindings, uint32_t rate = 8000)
    {
        QelMedia media;
        MakeRedMedia(&media, bindings, rate);
        QelDecoder* d = QelDecoderCreate(QelRedDecoderPlugInGetPlugIn(), &source, &media, receiver,
                                         &userData, test.Get());
        QelMediaDestruct(&media);
        return d;
    }
    // The blocks of a RED payload, parsed on our own.
    static std::vector<Block> Blocks(const Bytes& payload)
    {
        // Headers come first and the data of the blocks follows in the same order, so the lengths
        // are collected in one pass and the data is cut up in a second. Expects complete headers
        // and lengths that fit the payload, as in the encoder's own packets.
        std::vector<Block> blocks;
        size_t at = 0;
        std::vector<size_t> lengths;
        // A set top bit marks a four-byte header with another header after it: 7 bits of payload
        // type, 14 of offset, 10 of length. For payload type 0, offset 160 and length 160 the
        // bytes are 80 02 80 A0: the offset is 2 << 6 | 0x80 >> 2 = 128 + 32, and the length is 0
        // << 8 | 0xA0 = 160.
        while (at < payload.size() && (payload[at] & 0x80))
        {
            blocks.push_back({static_cast<uint8_t>(payload[at] & 0x7F),
                              static_cast<uint16_t>(payload[at + 1] << 6 | payload[at + 2] >> 2),
                              {}});
            lengths.push_back(static_cast<size_t>((payload[at + 2] & 3) << 8 | payload[at + 3]));
            at += 4;
        }
        // An empty payload, as sent by an encoder without bindings, ends here with no blocks.
        if (at >= payload.size())
            return blocks;
        // The last header is a single byte with neither offset nor length, so the offset is filled
        // in as 0.
        blocks.push_back({static_cast<uint8_t>(payload[at] & 0x7F), 0, {}});
        ++at;
        // The primary's length is what the other blocks leave over. Two PCMU blocks of 160 bytes
        // make 4 + 1 + 320 = 325 bytes; after the headers 320 remain, less 160 for the redundant
        // block gives 160.
        size_t primary = payload.size() - at;
        for (size_t l : lengths)
            primary -= l;
        // With the primary's length appended, lengths and blocks have the same indices.
        lengths.push_back(primary);
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            blocks[i].data.assign(payload.begin() + at, payload.begin() + at + lengths[i]);
            at += lengths[i];
        }
        return blocks;
    }
    // 20 ms of a tone at 8000 Hz, frame number n.
    static Samples Frame(size_t n) { return Tone(160, 440, 8000, 8000, n * 160); }

    // Naming payload type 0 twice gives two inner encoders and so a window of two: each packet
    // carries the current frame and the one before it.
    const std::vector<uint32_t> twoPcmu = {0, 0};
};

TEST_F(QelRedPlugInTest, EncoderWindowOffsetsAndReusedBytes)
{
    if (!inside)
        return;
    QelEncoder* e = MakeEncoder(&twoPcmu);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(Encode(e, Frame(0), 8000, 1, 1000));
    EXPECT_TRUE(Packets().empty()); // the first frame only fills the window
    // Five frames through a window of two give four packets, as the first frame sends nothing.
    for (size_t n = 1; n < 5; ++n)
        ASSERT_TRUE(Encode(e, Frame(n), 8000, 1, 1000 + 20 * n));
    const auto packets = Packets();
    ASSERT_EQ(4u, packets.size());
    Bytes lastPrimary;
    for (size_t p = 0; p < packets.size(); ++p)
    {
        SCOPED_TRACE(p);
        EXPECT_EQ(160u, packets[p].metaData.timestampIncrement);
        EXPECT_TRUE(packets[p].metaData.marker);
        // Packet p leaves when frame p + 1 is captured, and it takes that frame's time: 1000 + 20
        // x (p + 1) = 1020 + 20 x p.
        EXPECT_EQ(static_cast<int64_t>(1020 + 20 * p), packets[p].metaData.elapsedTime);
        EXPECT_EQ(&userData, packets[p].userData);
        const std::vector<Block> blocks = Blocks(packets[p].bytes);
        ASSERT_EQ(2u, blocks.size());
        EXPECT_EQ(0, blocks[0].payloadType);
        // The redundant block is one frame older than the primary, and 20 ms at 8000 Hz is 160
        // timestamp units.
        EXPECT_EQ(160, blocks[0].offset);
        EXPECT_EQ(0, blocks[1].payloadType);
        EXPECT_EQ(160u, blocks[0].data.size());
        EXPECT_EQ(160u, blocks[1].data.size());
        // Each frame is coded once and travels twice.
        if (p > 0)
        {
            EXPECT_EQ(lastPrimary, blocks[0].data);
        }
        // This packet's primary must come back as the redundant block of the next one.
        lastPrimary = blocks[1].data;
    }
    EXPECT_EQ(0u, QelEncoderGetNominalBitRate(e)); // G.711 reports none
    ExpectTakesOnlyPcm(e);
    QelEncoderSetTargetBitRate(e, 64000);
    // The cast depends on base being the first member of the instance struct. The value is read
    // from the struct because the encoder only stores it.
    EXPECT_EQ(64000u, reinterpret_cast<QelRedEncoderPlugInInstance*>(e)->targetBitRate);
    EXPECT_EQ(1u, QelEncoderGetVersion(e));
    EXPECT_EQ(0u, QelEncoderGetCacheSize(e));

    // A frame at another rate is refused and sends nothing.
    {
        QelAudioLogCapture log("QelRedEncoderPlugIn", QEL_LOG_LEVEL_ERROR);
        // 320 samples at 16000 Hz are also 20 ms, so the rate is what sets this frame apart from
        // the accepted ones.
        EXPECT_FALSE(Encode(e, Tone(320, 440, 16000), 16000));
        ASSERT_EQ(1u, log.Messages().size());
        EXPECT_NE(std::string::npos,
                  log.Messages()[0].find("Pcm Sample Rate of 16000 was sent to 8000 encoder"));
    }
    EXPECT_EQ(4u, Packets().size());
    QelEncoderRemoveReference(e);

    // Without bindings every frame sends an empty payload.
    QelEncoder* empty = MakeEncoder(nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_TRUE(Encode(empty, Frame(0), 8000));
    // There is no window to fill here, so the very first frame already produces a packet.
    EXPECT_TRUE(Packets().back().bytes.empty());
    QelEncoderRemoveReference(empty);
}

// Two Speex bindings on a stereo RED format: the reused block gets the
// same offset as when it was coded (a frame's samples per channel, not
// over both channels).
TEST_F(QelRedPlugInTest, StereoOffsetsCountSamplesPerChannel)
{
    if (!inside)
        return;
    // The rate and channel count match the RED format made below; another clock rate would make
    // creation fail.
    Bind(kSpeexPayloadType, QelSpeexEncoderPlugInGetPlugIn(), "SPEEX", 16000, 2);
    const std::vector<uint32_t> bindings = {kSpeexPayloadType, kSpeexPayloadType};
    QelEncoder* e = MakeEncoder(&bindings, 16000, 2);
    ASSERT_NE(nullptr, e);
    // Two Speex encoders that have sent nothing yet: 15000 each.
    EXPECT_EQ(30000u, QelEncoderGetNominalBitRate(e));
    // The inner ranges add to what the caller holds.
    uint32_t low = 1, high = 2;
    QelRedEncoderPlugInGetBitRateRange(e, &low, &high);
    // The range is added to, not overwritten: 1 + 2 x 15000 = 30001 and 2 + 30000 = 30002. A
    // caller that wants the plain range has to start from zero.
    EXPECT_EQ(30001u, low);
    EXPECT_EQ(30002u, high);
    // 640 samples over two channels are 320 per channel, which is 20 ms at 16000 Hz.
    for (size_t n = 0; n < 5; ++n)
        ASSERT_TRUE(Encode(e, Tone(640, 440, 16000, 8000, n * 640), 16000, 2));
    const auto packets = Packets();
    ASSERT_EQ(4u, packets.size());
    for (size_t p = 0; p < packets.size(); ++p)
    {
        SCOPED_TRACE(p);
        EXPECT_EQ(320u, packets[p].metaData.timestampIncrement);
        const std::vector<Block> blocks = Blocks(packets[p].bytes);
        ASSERT_EQ(2u, blocks.size());
        EXPECT_EQ(kSpeexPayloadType, blocks[0].payloadType);
        // Counting the samples of both channels would give 640 here and place the redundant frame
        // 40 ms back instead of 20.
        EXPECT_EQ(320, blocks[0].offset);
        EXPECT_EQ(0, blocks[1].offset);
    }
    QelEncoderRemoveReference(e);
}

TEST_F(QelRedPlugInTest, CreateFailsWhenABindingCannotBeServed)
{
    if (!inside)
        return;
    // Registered at 16000 Hz on purpose, so that the 8000 Hz RED format below disagrees with it.
    Bind(kSpeexPayloadType, QelSpeexEncoderPlugInGetPlugIn(), "SPEEX", 16000, 1);
    // RED itself is registered for encoding and decoding, so a nested binding can be looked up and
    // the refusal has to come from the check against RED inside RED.
    Bind(kRedPayloadType, QelRedEncoderPlugInGetPlugIn(), "RED", 8000, 1);
    QelClientReceiverSetDecoderPlugInForTesting(kRedPayloadType, QelRedDecoderPlugInGetPlugIn(),
                                                "RED", 8000, 1, nullptr);
    // Two of the cases put the valid binding 0 ahead of the bad one, so creation fails after a
    // binding that can be served.
    const struct
    {
        const char* name;
        std::vector<uint32_t> bindings;
        const char* message;
    } cases[] = {
        {"an unregistered binding", {0, 9}, "No encoder plug-in registered for binding 9"},
        {"another clock rate",
         {kSpeexPayloadType},
         "RED Sample Rate of 8000 does not match 16000 SPEEX encoder"},
        {"RED inside RED", {0, kRedPayloadType}, "RED cannot be bound to itself (binding 116)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A capture per case keeps the messages apart, so the last one belongs to the creation
        // just tried.
        QelAudioLogCapture log("QelRedEncoderPlugIn", QEL_LOG_LEVEL_ERROR);
        EXPECT_EQ(nullptr, MakeEncoder(&c.bindings));
        ASSERT_FALSE(log.Messages().empty());
        EXPECT_NE(std::string::npos, log.Messages().back().find(c.message))
            << log.Messages().back();
    }
    {
        QelAudioLogCapture log("QelRedDecoderPlugIn", QEL_LOG_LEVEL_ERROR);
        // Null bindings, an unknown payload type and a nested RED are refused in turn, each
        // leaving one message, which is why the records are checked by position.
        EXPECT_EQ(nullptr, MakeDecoder(nullptr));
        const std::vector<uint32_t> unknown = {0, 9};
        EXPECT_EQ(nullptr, MakeDecoder(&unknown));
        const std::vector<uint32_t> nested = {kRedPayloadType};
        EXPECT_EQ(nullptr, MakeDecoder(&nested));
        const auto records = log.Messages();
        ASSERT_EQ(3u, records.size());
        EXPECT_NE(std::string::npos, records[0].find("No bindings for rx7"));
        EXPECT_NE(std::string::npos,
                  records[1].find("No decoder plug-in registered for binding 9"));
        EXPECT_NE(std::string::npos, records[2].find("RED cannot be bound to itself"));
    }
    // An inner encoder that cannot be made, at each allocation.
    QelMedia media;
    MakeRedMedia(&media, &twoPcmu, 8000);
    // Both outcomes are accepted, null or a finished object, because which call number hits which
    // allocation is not fixed here. What is exercised is the clean-up after a creation that stops
    // part of the way; an object that does get made is released before the next round.
    for (size_t call = 1; call <= 12; ++call)
    {
        test.FailOnCall(call);
        QelEncoder* e = QelEncoderCreate(QelRedEncoderPlugInGetPlugIn(), &source, &media, Sender(),
                                         &userData, test.Get());
        if (e != nullptr)
            QelEncoderRemoveReference(e);
        QelDecoder* d = QelDecoderCreate(QelRedDecoderPlugInGetPlugIn(), &source, &media, receiver,
                                         &userData, test.Get());
        if (d != nullptr)
            QelDecoderRemoveReference(d);
    }
    QelMediaDestruct(&media);
}

// Our own RED stream of [PCMU, PCMU] through our decoder: each sequence of
// received packets and what reaches the receiver.
TEST_F(QelRedPlugInTest, DecoderRecoversFromRedundantBlocks)
{
    if (!inside)
        return;
    QelEncoder* e = MakeEncoder(&twoPcmu);
    for (size_t n = 0; n < 8; ++n)
        ASSERT_TRUE(Encode(e, Frame(n), 8000));
    QelEncoderRemoveReference(e);
    const auto packets = Packets(); // packet k carries frames k and k + 1
    ASSERT_EQ(7u, packets.size());
    // The frame each sequence number stands for, from a lossless run.
    std::vector<Samples> reference;
    QelDecoder* lossless = MakeDecoder(&twoPcmu);
    // The timestamp belongs to the packet's primary, so sequence number p stands for frame p + 1.
    for (uint16_t p = 0; p < 7; ++p)
        ASSERT_TRUE(Receive(lossless, p, 160u * (p + 1), packets[p].bytes, true, kRedPayloadType));
    QelDecoderRemoveReference(lossless);
    // Seven packets give seven frames, not eight: frame 0 travels only as the redundant block of
    // the first packet and is not delivered.
    ASSERT_EQ(7u, frames.size());
    for (const DecodedFrame& f : frames)
        reference.push_back(f.samples);
    // Packet p has sequence number p and timestamp 160 x (p + 1) + base.
    const struct
    {
        const char* name;
        // Added to each timestamp in 32-bit arithmetic. 0xFFFFFF60 is 160 below the wrap, so
        // packet 0 lands on 0 and its redundant block before the wrap. With 0xFFFFFE00, 512 below
        // the wrap, packet 1 is at 192 below it, the recovered packet 2 at 32 below, and packet 3
        // at 128 after it.
        uint32_t base;
        std::vector<uint16_t> sent;
        // What Receive answers for each packet in sent. A packet older than one already taken
        // answers false and delivers nothing.
        std::vector<bool> results;
        // The rise of the "PacketsLost" total. Recovered packets count too: after {1, 3} it is 1
        // although sequence 2 is delivered from packet 3. After {1, 4} it is 2, with 3 recovered
        // from packet 4 and 2 gone, since each packet reaches back by one frame only.
        uint64_t lost;
        std::vector<uint16_t> sequences; // of the packets the inner decoder saw
    } cases[] = {
        {"packets 1 and 3", 1000, {1, 3}, {true, true}, 1, {1, 2, 3}},
        {"out of order", 1000, {2, 1, 3}, {true, false, true}, 0, {2, 3}},
        {"the first at timestamp 0", 0xFFFFFF60, {0, 1}, {true, true}, 0, {0, 1}},
        {"across the timestamp wrap", 0xFFFFFE00, {1, 3, 4}, {true, true, true}, 1, {1, 2, 3, 4}},
        // The inner decoder counts the packet that no redundancy filled.
        {"two lost: one recovered", 1000, {1, 4}, {true, true}, 2, {1, 3, 4}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        frames.clear();
        // The total runs on over the cases and the lossless run, so only the difference is
        // compared.
        const uint64_t lostBefore = Total("PacketsLost");
        QelDecoder* d = MakeDecoder(&twoPcmu);
        ASSERT_NE(nullptr, d);
        std::vector<uint32_t> expectedTimestamps;
        for (size_t i = 0; i < c.sent.size(); ++i)
            EXPECT_EQ(c.results[i], Receive(d, c.sent[i], c.base + 160u * (c.sent[i] + 1),
                                            packets[c.sent[i]].bytes, true, kRedPayloadType))
                << i;
        // A recovered frame must carry the timestamp its own packet would have had. In the first
        // case sequence 2 gets 1000 + 480 = 1480, which is packet 3's 1640 less the offset of 160.
        for (uint16_t s : c.sequences)
            expectedTimestamps.push_back(c.base + 160u * (s + 1));
        std::vector<uint32_t> timestamps;
        // Divided by 1000 and cut to 32 bits, the frame's time is comparable with the RTP
        // timestamp, also past the wrap.
        for (const DecodedFrame& f : frames)
            timestamps.push_back(static_cast<uint32_t>(f.timeStamp / 1000));
        EXPECT_EQ(expectedTimestamps, timestamps);
        EXPECT_EQ(c.lost, Total("PacketsLost") - lostBefore);
        // What was recovered is the frame itself.
        for (size_t i = 0; i < frames.size() && i < c.sequences.size(); ++i)
            EXPECT_EQ(reference[c.sequences[i]], frames[i].samples) << i;
        // The samples can be compared with the lossless run whatever was lost before them, because
        // G.711 codes each sample by itself.
        QelDecoderRemoveReference(d);
    }
}

TEST_F(QelRedPlugInTest, DecoderRefusalsAndBadBlocks)
{
    if (!inside)
        return;
    QelDecoder* d = MakeDecoder(&twoPcmu);
    QelAudioLogCapture warnings("QelRedDecoderPlugIn", QEL_LOG_LEVEL_WARNING);
    QelAudioLogCapture infos("QelRedDecoderPlugIn", QEL_LOG_LEVEL_INFO);
    EXPECT_FALSE(Receive(d, 5, 800, {}, false));          // no "#PKT"
    // The top bit announces a four-byte header, but only three bytes are there.
    EXPECT_FALSE(Receive(d, 6, 960, {0x80, 0x00, 0x00})); // malformed
    // Well formed, yet refused: the malformed packet 6 has already moved the last sequence number
    // past 5.
    EXPECT_FALSE(Receive(d, 5, 800, {0x00, 0xFF}));       // older than the last
    // A block without a matching inner decoder is not a refusal: the answer is true, no frame
    // comes out, and an info message records it.
    EXPECT_TRUE(Receive(d, 7, 1120, {0x08, 0xFF, 0x7F})); // payload type 8: no decoder
    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(1u, warnings.Messages().size());
    EXPECT_NE(std::string::npos,
              warnings.Messages()[0].find("rx7 Dropping an out of order packet"));
    ASSERT_EQ(1u, infos.Messages().size());
    EXPECT_NE(
        std::string::npos,
        infos.Messages()[0].find("rx7 Failed to decode a frame with timestamp:1120 sequence: 7"));
    // None of the packets above keeps the decoder from handling the next good one.
    EXPECT_TRUE(Receive(d, 8, 1280, {0x00, 0xFF, 0x7F}));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("PCMU", frames[0].codec);
    EXPECT_EQ(nullptr, QelRedDecoderPlugInGetPlugIn()->getDebug);
    EXPECT_EQ(1u, QelDecoderGetVersion(d));
    QelDecoderRemoveReference(d);

    // An empty binding list: a decoder without inner decoders.
    const std::vector<uint32_t> none;
    d = MakeDecoder(&none);
    ASSERT_NE(nullptr, d);
    // The packet is accepted but there is nothing to decode it with, so the count stays at the one
    // frame from before.
    EXPECT_TRUE(Receive(d, 1, 160, {0x00, 0xFF}));
    EXPECT_EQ(1u, frames.size());
    QelDecoderRemoveReference(d);
}

// GStreamer's rtpredenc over rtppcmupay with one packet removed: our
// decoder recovers it; and rtpreddec recovers a packet removed from our
// stream.
TEST_F(QelRedPlugInTest, GStreamerAgrees)
{
    if (!inside)
        return;
    if (!GstAvailable())
        GTEST_SKIP() << "GStreamer (gstreamer1.0-tools, -plugins-good) is needed";
    if (!qeltest::InNetworkNamespace())
        return;
    // One binding is enough for decoding: both blocks of a packet have payload type 0 and go to
    // the same inner decoder.
    const std::vector<uint32_t> onePcmu = {0};
    // 160 samples at 8000 Hz are 20 ms, equal to the minimum and maximum packet time in
    // nanoseconds, so each of the 20 buffers becomes one packet. distance=1 repeats the previous
    // frame in each packet; the first has none to repeat.
    const std::vector<RtpPacket> gst =
        EncodeWithGst("audiotestsrc num-buffers=20 samplesperbuffer=160 freq=440 ! "
                      "audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc ! "
                      "rtppcmupay pt=0 min-ptime=20000000 max-ptime=20000000 ! "
                      "rtpredenc pt=116 distance=1 allow-no-red-blocks=true");
    ASSERT_EQ(20u, gst.size());
    // Each call starts a fresh decoder and clears the fixture's frames, so the result is returned
    // as a copy that outlives the next call.
    auto decodeAll = [&](const std::vector<RtpPacket>& stream)
    {
        frames.clear();
        QelDecoder* d = MakeDecoder(&onePcmu);
        for (const RtpPacket& p : stream)
            EXPECT_TRUE(Receive(d, p.sequence, p.timestamp, p.payload, true, p.payloadType));
        QelDecoderRemoveReference(d);
        std::vector<DecodedFrame> out = frames;
        return out;
    };
    const std::vector<DecodedFrame> whole = decodeAll(gst);
    std::vector<RtpPacket> lossy = gst;
    // The frame of the removed tenth packet is also in the eleventh, so the output must match the
    // whole run in count, samples and times.
    lossy.erase(lossy.begin() + 9);
    const std::vector<DecodedFrame> recovered = decodeAll(lossy);
    ASSERT_EQ(20u, whole.size());
    ASSERT_EQ(whole.size(), recovered.size());
    for (size_t i = 0; i < whole.size(); ++i)
    {
        EXPECT_EQ(whole[i].samples, recovered[i].samples) << i;
        EXPECT_EQ(whole[i].timeStamp, recovered[i].timeStamp) << i;
    }

    // Ours to rtpreddec, packet 9 removed.
    QelEncoder* e = MakeEncoder(&twoPcmu);
    std::vector<RtpPacket> ours;
    // 21 frames for 20 packets, since frame 0 only fills the window.
    for (size_t n = 0; n < 21; ++n)
    {
        ASSERT_TRUE(Encode(e, Frame(n), 8000));
        if (n > 0)
            ours.push_back({static_cast<uint8_t>(kRedPayloadType), true,
                            static_cast<uint16_t>(300 + n), 4000 + 160u * static_cast<uint32_t>(n),
                            Packets().back().bytes});
    }
    QelEncoderRemoveReference(e);
    // Decoded here, before the packet is erased below, so this is the lossless result to compare
    // with.
    const Samples ourWhole = [&]
    {
        Samples all;
        for (const DecodedFrame& f : decodeAll(ours))
            all.insert(all.end(), f.samples.begin(), f.samples.end());
        return all;
    }();
    // Index 9 is n = 10, with sequence 310 and timestamp 4000 + 1600 = 5600. The next packet has
    // timestamp 5760 and repeats that frame at offset 160, which leads back to 5600.
    ours.erase(ours.begin() + 9);
    // pt=116 tells rtpreddec which packets to unpack; the caps describe payload type 0, the PCMU
    // packets that come out of it.
    const Samples theirs = DecodeWithGst("media=audio,clock-rate=8000,encoding-name=PCMU,payload=0",
                                         "rtpreddec pt=116 ! rtppcmudepay ! mulawdec", ours);
    EXPECT_EQ(ourWhole, theirs);
}

// Our streams over "PCMU" and over "SPEEX" are the fuzzer's seeds; then
// every input fuzzing found replays.
TEST_F(QelRedPlugInTest, FuzzSeedsAndCorpusReplay)
{
    if (!inside)
        return;
    // 8000 Hz mono here, not 16000 as in the other tests, because the clock rate has to match the
    // default RED format of MakeEncoder. Bound before the first encoder is made, so both encoders
    // share one negotiated sender.
    Bind(kSpeexPayloadType, QelSpeexEncoderPlugInGetPlugIn(), "SPEEX", 8000, 1);
    const std::vector<uint32_t> twoSpeex = {kSpeexPayloadType, kSpeexPayloadType};
    ExpectFuzzSeed(MakeEncoder(&twoPcmu), 0, 8000, 1, QelRedFuzzDecode, "-pcmu");
    ExpectFuzzSeed(MakeEncoder(&twoSpeex), 0, 8000, 1, QelRedFuzzDecode, "-speex");
    ExpectCorpusReplays(QelRedFuzzDecode);
}

} // namespace
