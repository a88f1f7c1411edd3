// The scalable send path and the receive path back to back, without a
// network: the encoder plug-in in "H264-SVC" mode (two spatial layers, the
// base layer's slices behind prefix units), the payloads straight into the
// decoder plug-in over the real H.264 decoder. Every picture shown must equal
// the top layer that the same decoder makes of the encoder's own output fed
// to it directly, one access unit at a time; that decode's base layer must
// equal ffmpeg's decode of the stream (framemd5). At 1280x720 a picture is
// cut into several slices; at 320x180 it is one slice. With packets lost
// on the way (the encoder told of each intra request at once), no picture
// built on a lost one or with layers made up from the layers below is
// shown, and the decoder asks for an intra frame once when only one mends
// the chain.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PictureMd5TestSupport.h"
#include "QelH264SvcDecoderPlugIn.h"
#include "RecordingEncoderOps.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Payload/Tests/H264PeerToolsTestSupport.h"
#include "SvcDecoderTestHost.h"
#include "SvcEncoderTestSupport.h"

namespace
{
const char kFfmpeg[] = "/usr/bin/ffmpeg";

struct SizeCase
{
    const char* name;
    uint32_t width;
    uint32_t height;
    bool severalSlices;
};

// Each access unit's units through the real decoder, set up and fed as the
// decoder plug-in does (temporal-layer-0 access units are the ones later
// pictures refer to): the MD5 per access unit of the top picture of
// numLayers layers, or of the base layer decoded alone.
std::vector<std::string> DecodeDirectly(const std::vector<svcenctest::Bytes>& accessUnits,
                                        uint32_t numLayers, bool top)
{
    std::vector<std::string> out;
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxSLyrs = 3;
    cfg.decLoopMode = 1;
    cfg.annexB = 1;
    QelH264Decoder decoder;
    if (QelH264DecoderConstruct(&decoder, &cfg, QelMallocAllocatorGet()) == nullptr)
        return out;
    QelH264DecoderSetNumSLyrsToDecode(&decoder, top ? numLayers : 1, 1);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGet());
    uint32_t timestamp = 90000;
    for (const svcenctest::Bytes& unit : accessUnits)
    {
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 < unit.size(); i++)
            if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1)
                starts.push_back(i);
        starts.push_back(unit.size());
        // The temporal id of the first prefix or scalable slice (3 bytes of
        // extension after the unit's header).
        bool reference = true;
        for (size_t n = 0; n + 1 < starts.size(); n++)
        {
            const size_t at = starts[n] + 4;
            const uint8_t type = unit[at] & 0x1F;
            if ((type == 14 || type == 20) && at + 3 < unit.size())
            {
                reference = (unit[at + 3] >> 5) == 0;
                break;
            }
        }
        timestamp += 3000;
        uint32_t layers = 0;
        for (size_t n = 0; n + 1 < starts.size(); n++)
        {
            QelDataBuffer b;
            QelDataBufferConstruct(&b, starts[n + 1] - starts[n] + 1, QelMallocAllocatorGet());
            QelDataBufferWriteBytes(&b, unit.data() + starts[n], starts[n + 1] - starts[n]);
            uint32_t complete = 0;
            if (QelH264DecoderDecode(&decoder, &b, reference, timestamp, &complete) ==
                    QEL_H264_STATUS_Success &&
                complete > layers)
                layers = complete;
            QelDataBufferDestruct(&b);
        }
        QelH264DecodedImageInfo info;
        bool more = false;
        if (layers > 0 && QelH264DecoderGetYuv420Image(&decoder, top ? layers - 1 : 0, &image,
                                                       &info, &more) == QEL_H264_STATUS_Success)
            out.push_back(qeltest::PictureMd5(&image));
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&decoder);
    return out;
}

// The encoder over the recording one and a decoder plug-in instance.
template <typename Case>
class RoundTripFixture : public svcenctest::EncoderFixture,
                         public ::testing::WithParamInterface<Case>
{
  protected:
    void TearDown() override
    {
        if (decoder != nullptr)
            QelH264SvcDecoderPlugInGetPlugIn()->destroy(decoder);
        decoder = nullptr;
        svcenctest::EncoderFixture::TearDown();
        svcenctest::RecordingEncoder::Get().Uninstall();
    }
    // Frame f of a moving picture: each differs from the one before.
    static bool Paint(QelYuv420Image* image, uint32_t width, uint32_t height, uint32_t f)
    {
        if (svcenctest::MakeImage(image, width, height, 60) == nullptr)
            return false;
        uint8_t* y = QelYuv420ImageGetStartPixelY(image);
        const size_t pitch = QelYuv420ImageGetPitchY(image);
        for (uint32_t r = 0; r < height; r++)
            for (uint32_t x = 0; x < width; x++)
                y[r * pitch + x] = static_cast<uint8_t>((x / 4 + r / 2 + 3 * f) & 0xFF);
        return true;
    }
    QelDecoder* decoder = nullptr;
};

class SvcSliceRoundTripTest : public RoundTripFixture<SizeCase>
{
};

TEST_P(SvcSliceRoundTripTest, EveryPictureMatchesTheDirectDecode)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const SizeCase& c = GetParam();
    // Two temporal-layer periods and the next base picture.
    constexpr uint32_t kFrames = 9;
    svcenctest::RecordingEncoder::Get().Install(true);
    Create("H264-SVC");
    ASSERT_NE(instance, nullptr);
    for (uint32_t f = 0; f < kFrames; f++)
    {
        QelYuv420Image image;
        ASSERT_TRUE(Paint(&image, c.width, c.height, f));
        elapsed_ += QelTimeMsecs(33) + 333333;
        EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0,
                     QelTimeGetCurrentMonotonicTime());
        QelYuv420ImageDestruct(&image);
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
    }
    const std::vector<svcenctest::SentPacket> sent = svcenctest::Host::Get().Packets();
    const std::vector<svcenctest::Bytes> units = svcenctest::RecordingEncoder::Get().AccessUnits();
    const uint32_t layers = instance->encoder.numSLyrs;
    EXPECT_EQ(2u, layers);
    const std::vector<std::string> top = DecodeDirectly(units, layers, true);
    ASSERT_EQ(kFrames, top.size());
    EXPECT_EQ(h264peer::FfmpegFrameMd5s(svcenctest::RecordingEncoder::Get().Reference()),
              DecodeDirectly(units, layers, false));
    size_t slices = 0;
    for (const svcenctest::SentPacket& p : sent)
        for (const svcenctest::Bytes& unit : svcenctest::Units(p.payload))
            slices += svcenctest::NalType(unit) == 5;
    EXPECT_EQ(c.severalSlices, slices > 1) << slices << " slices in the IDR picture";

    svcdectest::TheHost().Reset();
    decoder = svcdectest::CreateDecoder("H264-SVC");
    ASSERT_NE(decoder, nullptr);
    uint16_t seq = 1000;
    uint32_t ts = 90000;
    for (const svcenctest::SentPacket& p : sent)
    {
        if (p.meta.timestampIncrement != 0)
            QelTimeAdvanceManualMonotonicTimeForTesting(
                static_cast<int64_t>(p.meta.timestampIncrement) * 1000000000 / 90000);
        ts += p.meta.timestampIncrement;
        ASSERT_TRUE(svcdectest::DeliverPacket(decoder, seq++, ts, p.payload));
        QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    }
    std::vector<std::string> shown;
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        for (const svcdectest::FrameRecord& f : svcdectest::TheHost().frames)
        {
            shown.push_back(f.md5);
            EXPECT_EQ(c.width, static_cast<uint32_t>(f.width));
            EXPECT_EQ(c.height, static_cast<uint32_t>(f.height));
        }
    }
    EXPECT_EQ(top, shown);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SvcSliceRoundTripTest,
                         ::testing::Values(SizeCase{"OneSlice", 320, 180, false},
                                           SizeCase{"SeveralSlices", 1280, 720, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& i)
                         { return std::string(i.param.name); });

// ---------------------------------------------------------------- loss

// Packets lost on the way: chosen ones, by the frame they belong to and
// their place in it (the frame's packets counted from 0), and a share of
// the others at random between frames 5 and 60 (a fixed generator, so each
// case is one fixed pattern). A lost packet may come again a few frames
// later, as a retransmission does.
struct LossCase
{
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> lost;
    int requests;         // intra requests, at most
    uint32_t percent = 0; // lost at random
    uint32_t seed = 0;
    uint32_t resendAfter = 0; // frames until a lost packet comes again (0: never)
};

class SvcLossTest : public RoundTripFixture<LossCase>
{
};

// The receiver asks for an intra picture; the encoder, told at once, makes
// the next one intra (and again every ten frames while the request stands,
// as the receiver repeats it until the intra frame comes). Every picture
// shown is the complete decode's picture of the same frame, of the top
// layer or, where only the base layer could be decoded from whole
// references, of the base layer: none is built on a lost one and none has
// layers made up from the layers below (those are held and counted; made
// up from the base layer, a base-level frame's upper layer came out at 17
// dB, and the pictures built on it at 11-22 dB). The decoder asks for an
// intra picture a few times at most, not once a packet, and the last
// pictures shown are the stream's last.
TEST_P(SvcLossTest, EveryPictureShownIsOneOfTheCompleteDecodes)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr uint32_t kFrames = 90;
    svcenctest::RecordingEncoder::Get().Install(true);
    Create("H264-SVC");
    ASSERT_NE(instance, nullptr);
    svcdectest::TheHost().Reset();
    decoder = svcdectest::CreateDecoder("H264-SVC");
    ASSERT_NE(decoder, nullptr);
    const LossCase& c = this->GetParam();
    uint16_t seq = 1000;
    uint32_t ts = 90000;
    size_t sentSoFar = 0;
    int firsSeen = 0, clearsSeen = 0, requests = 0;
    bool pending = false;
    uint32_t pendingSince = 0, random = c.seed;
    struct Resent
    {
        uint32_t due;
        uint16_t seq;
        uint32_t ts;
        svcenctest::Bytes payload;
    };
    std::vector<Resent> resent;
    std::vector<uint32_t> frameTs; // each frame's RTP timestamp
    // The frames with a packet delivered before any of a later frame (a
    // frame whose packets all come after a later one's is late, not held).
    std::vector<uint32_t> received;
    auto deliver = [&](uint16_t s, uint32_t t, const svcenctest::Bytes& payload)
    {
        if (received.empty() || static_cast<int32_t>(t - received.back()) > 0)
            received.push_back(t);
        ASSERT_TRUE(svcdectest::DeliverPacket(decoder, s, t, payload));
        QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    };
    for (uint32_t f = 0; f < kFrames; f++)
    {
        QelYuv420Image image;
        ASSERT_TRUE(Paint(&image, 320, 180, f));
        elapsed_ += QelTimeMsecs(33) + 333333;
        EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0,
                     QelTimeGetCurrentMonotonicTime());
        QelYuv420ImageDestruct(&image);
        const std::vector<svcenctest::SentPacket> sent = svcenctest::Host::Get().Packets();
        for (size_t k = sentSoFar; k < sent.size(); k++)
        {
            const svcenctest::SentPacket& p = sent[k];
            if (p.meta.timestampIncrement != 0)
                QelTimeAdvanceManualMonotonicTimeForTesting(
                    static_cast<int64_t>(p.meta.timestampIncrement) * 1000000000 / 90000);
            ts += p.meta.timestampIncrement;
            const std::pair<uint32_t, uint32_t> at{f, static_cast<uint32_t>(k - sentSoFar)};
            const uint16_t s = seq++;
            random = random * 1103515245u + 12345u;
            const bool atRandom = f >= 5 && f < 60 && (random >> 16) % 100 < c.percent;
            if (atRandom || std::find(c.lost.begin(), c.lost.end(), at) != c.lost.end())
            {
                if (c.resendAfter != 0)
                    resent.push_back({f + c.resendAfter, s, ts, p.payload});
                continue;
            }
            deliver(s, ts, p.payload);
        }
        sentSoFar = sent.size();
        frameTs.push_back(ts);
        for (const Resent& r : resent)
            if (r.due == f)
                deliver(r.seq, r.ts, r.payload);
        // The receiver sends one request until the intra frame comes (the
        // decoder clears it then): a request is a run of asks between clears.
        int firs, clears;
        {
            std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
            firs = svcdectest::TheHost().firs;
            clears = svcdectest::TheHost().clearFirs;
        }
        if (clears != clearsSeen)
            pending = false;
        if ((firs != firsSeen && !pending) || (pending && f - pendingSince >= 10))
        {
            requests += pending ? 0 : 1;
            pending = true;
            pendingSince = f;
            QelH264SvcEncoderPlugInProcessFir(&instance->base);
        }
        firsSeen = firs;
        clearsSeen = clears;
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
    }
    const std::vector<svcenctest::Bytes> units = svcenctest::RecordingEncoder::Get().AccessUnits();
    const std::vector<std::string> top = DecodeDirectly(units, instance->encoder.numSLyrs, true);
    const std::vector<std::string> base = DecodeDirectly(units, instance->encoder.numSLyrs, false);
    ASSERT_EQ(kFrames, top.size());
    ASSERT_EQ(kFrames, base.size());
    std::vector<std::string> shown;
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        held = svcdectest::TheHost().held[QEL_PICTURES_HELD_AWAITING_INTRA] +
               svcdectest::TheHost().held[QEL_PICTURES_HELD_AWAITING_REFERENCES];
        uint32_t previous = 0;
        for (const svcdectest::FrameRecord& r : svcdectest::TheHost().frames)
        {
            const auto at = std::find(frameTs.begin(), frameTs.end(), r.rtpTimestamp);
            ASSERT_NE(at, frameTs.end()) << r.rtpTimestamp;
            const size_t f = static_cast<size_t>(at - frameTs.begin());
            EXPECT_TRUE(r.md5 == top[f] || r.md5 == base[f])
                << "frame " << f << " shown as " << r.md5 << (r.info.conceal ? " (concealed)" : "");
            EXPECT_FALSE(r.info.conceal) << "frame " << f;
            EXPECT_TRUE(shown.empty() || static_cast<int32_t>(r.rtpTimestamp - previous) > 0)
                << "frame " << f;
            previous = r.rtpTimestamp;
            shown.push_back(r.md5);
        }
    }
    EXPECT_LE(requests, c.requests);
    if (c.lost.empty() && c.percent == 0)
    {
        EXPECT_EQ(top, shown);
    }
    // Whatever reached the decoder in time and was not shown was held and
    // counted, and no picture shown was counted as held (a retransmission
    // may bring a picture counted neither way, in time for neither).
    EXPECT_GE(held + shown.size(), received.size());
    EXPECT_LE(held + shown.size(), kFrames);
    // Back to the complete decode's pictures by the end.
    ASSERT_GE(shown.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(top.end() - 5, top.end()),
              std::vector<std::string>(shown.end() - 5, shown.end()));
    RecordProperty("shown", static_cast<int>(shown.size()));
    RecordProperty("held", static_cast<int>(held));
    RecordProperty("intra_requests", requests);
}

// Each frame is two packets, the base layer's and the upper layer's; the
// temporal levels of frames 0, 1, 2, 3 ... are 0, 3, 2, 3, 0 ...
INSTANTIATE_TEST_SUITE_P(
    Losses, SvcLossTest,
    ::testing::Values(LossCase{"None", {}, 0},
                      // A top-level frame's base: only that frame is held.
                      LossCase{"TopLevelBase", {{11, 0}}, 0},
                      // A middle-level frame's upper layer: it and the top-level frame
                      // built on it are held.
                      LossCase{"MiddleLevelUpper", {{10, 1}}, 0},
                      // A middle-level frame's base: it and the frame above are held.
                      LossCase{"MiddleLevelBase", {{10, 0}}, 0},
                      // A base-level frame's upper layer, or its base: the chain is
                      // broken until an intra frame, asked for once.
                      LossCase{"BaseLevelUpper", {{8, 1}}, 1},
                      LossCase{"BaseLevelBase", {{8, 0}}, 1},
                      LossCase{"Burst", {{10, 0}, {10, 1}, {11, 0}, {11, 1}, {12, 0}, {13, 1}}, 1},
                      // A fifth lost at random, never resent or resent 1 or 3 frames
                      // later (pictures made up at 11-17 dB were shown before, and
                      // an intra frame that lost its first packet left the
                      // decoder stuck).
                      LossCase{"RandomFifth", {}, 6, 20, 1},
                      LossCase{"RandomFifthResentSoon", {}, 6, 20, 2, 1},
                      LossCase{"RandomFifthResentLate", {}, 6, 20, 4, 3},
                      // The stream's first intra frame loses its first packet (its
                      // parameter sets and base layer) for good: nothing can be
                      // decoded until an intra frame is asked for (the tracker
                      // gives the packet up only once its window of 1024 packets
                      // has passed, long after this stream's end); resent in time,
                      // every picture is shown and none is asked for.
                      LossCase{"FirstIntraBase", {{0, 0}}, 1},
                      LossCase{"FirstIntraBaseResentSoon", {{0, 0}}, 0, 0, 0, 1},
                      LossCase{"FirstIntraUpper", {{0, 1}}, 1}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- jitter

// Counts the decoder plug-in's error lines that report a slice the H.264
// decoder refused as a repeat (a slice of a picture it has ended).
struct RefusalCounter
{
    QelLogListener listener;
    std::mutex mutex;
    int refusals = 0;
    static void Callback(QelLogListener* l, const QelLogRecord* r)
    {
        auto* self = static_cast<RefusalCounter*>(l->userData);
        if (r->message != nullptr && std::strstr(r->message, "Possible duplicate slice") != nullptr)
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->refusals++;
        }
    }
    RefusalCounter()
    {
        QelLogListenerConstruct(&listener, Callback, this, nullptr);
        QelLogListenerSetLevelAndCategory(&listener, QEL_LOG_LEVEL_ERROR,
                                          QelLogGetCategoryByName("QelH264SvcDecoderPlugIn"), true);
        QelLogRegisterListener(&listener);
    }
    ~RefusalCounter()
    {
        QelLogUnregisterListener(&listener);
        QelLogListenerDestruct(&listener);
    }
    RefusalCounter(const RefusalCounter&) = delete;
    RefusalCounter& operator=(const RefusalCounter&) = delete;
    int Refusals()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return refusals;
    }
};

struct JitterCase
{
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t frames;
    uint32_t seed; // of the delays
};

// A packet that comes late on a steady link, or never on a jittery one.
// The temporal levels of frames 0, 1, 2, 3, ... are 0, 3, 2, 3, 0, ...
struct LateCase
{
    enum Outcome
    {
        kDropped, // by the walk, never decoded
        kTaken,   // a further layer of the base-level frame, decoded late
        kRefused, // the same, refused by the decoder: dropped
    };
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t frame;   // the frame of the packet
    size_t fromEnd;   // its place in the frame, counted back from the last packet
    uint32_t behind;  // it comes after the last packet of this frame
    uint32_t delayed; // a frame whose packets come 40 ms late (0: none)
    Outcome outcome;
    bool chainBreaks; // the frames up to the next intra frame lack its layer
};

// One packet of the stream with the time it was sent.
struct Timed
{
    uint16_t seq;
    uint32_t ts;
    int64_t sentAt; // ns from the first picture
    svcenctest::Bytes payload;
};

template <typename Case> class JitterFixture : public RoundTripFixture<Case>
{
  protected:
    using RoundTripFixture<Case>::Create;
    using RoundTripFixture<Case>::Paint;
    using RoundTripFixture<Case>::decoder;
    using RoundTripFixture<Case>::elapsed_;
    using RoundTripFixture<Case>::instance;
    // Encodes `frames` moving pictures at 30 frames per second (two spatial
    // layers, temporal levels 0, 3, 2, 3, ...) and keeps the packets with
    // their RTP fields and sending times, and the complete decode's top
    // picture of each frame.
    void Encode(uint32_t frames, uint32_t width = 320, uint32_t height = 180)
    {
        svcenctest::RecordingEncoder::Get().Install(true);
        Create("H264-SVC");
        ASSERT_NE(instance, nullptr);
        for (uint32_t f = 0; f < frames; f++)
        {
            QelYuv420Image image;
            ASSERT_TRUE(Paint(&image, width, height, f));
            elapsed_ += QelTimeMsecs(33) + 333333;
            EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0,
                         QelTimeGetCurrentMonotonicTime());
            QelYuv420ImageDestruct(&image);
        }
        uint16_t seq = 1000;
        uint32_t ts = 90000;
        int64_t at = 0;
        for (const svcenctest::SentPacket& p : svcenctest::Host::Get().Packets())
        {
            at += static_cast<int64_t>(p.meta.timestampIncrement) * 1000000000 / 90000;
            ts += p.meta.timestampIncrement;
            stream.push_back({seq++, ts, at, p.payload});
            if (frameTs.empty() || frameTs.back() != ts)
                frameTs.push_back(ts);
        }
        top = DecodeDirectly(svcenctest::RecordingEncoder::Get().AccessUnits(),
                             instance->encoder.numSLyrs, true);
        ASSERT_EQ(frames, top.size());
        ASSERT_EQ(frames, frameTs.size());
        svcdectest::TheHost().Reset();
        decoder = svcdectest::CreateDecoder("H264-SVC");
        ASSERT_NE(decoder, nullptr);
        start_ = QelTimeGetCurrentMonotonicTime();
    }
    // Delivers a packet at `arrival` (ns from the first picture's sending)
    // on the manual clock, which only moves forward.
    void Deliver(const Timed& p, int64_t arrival)
    {
        const int64_t now = QelTimeGetCurrentMonotonicTime();
        if (start_ + arrival > now)
            QelTimeAdvanceManualMonotonicTimeForTesting(start_ + arrival - now);
        ASSERT_TRUE(svcdectest::DeliverPacket(decoder, p.seq, p.ts, p.payload));
        QelSvcDecoderWaitIdleForTesting(Svc());
    }
    // The packets (by index) in the order they arrive over a link with 50 +-
    // 20 ms of jitter (each delay drawn from 30-70 ms by a fixed generator),
    // with their arrival times.
    std::vector<std::pair<int64_t, size_t>> Jittered(uint32_t seed) const
    {
        uint32_t random = seed;
        std::vector<std::pair<int64_t, size_t>> arrivals;
        for (size_t i = 0; i < stream.size(); i++)
        {
            random = random * 1103515245u + 12345u;
            const int64_t delay = QelTimeMsecs(30) + QelTimeMsecs((random >> 16) % 41);
            arrivals.push_back({stream[i].sentAt + delay, i});
        }
        std::stable_sort(arrivals.begin(), arrivals.end());
        return arrivals;
    }
    // The index of the packet of frame `frame`, `fromEnd` before its last.
    size_t PacketOf(uint32_t frame, size_t fromEnd) const
    {
        size_t last = 0;
        for (size_t i = 0; i < stream.size(); i++)
            if (stream[i].ts == frameTs[frame])
                last = i;
        return last - fromEnd;
    }
    QelSvcDecoder* Svc() { return QelDecoderCastToSvcDecoder(decoder); }
    std::vector<uint32_t> ShownTimestamps(std::vector<std::string>* md5s = nullptr)
    {
        std::vector<uint32_t> out;
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        for (const svcdectest::FrameRecord& r : svcdectest::TheHost().frames)
        {
            out.push_back(r.rtpTimestamp);
            if (md5s != nullptr)
                md5s->push_back(r.md5);
            EXPECT_FALSE(r.info.conceal) << r.rtpTimestamp;
            EXPECT_EQ(r.info.activeLayers, 2) << r.rtpTimestamp;
        }
        return out;
    }
    int Firs()
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        return svcdectest::TheHost().firs;
    }
    uint64_t Held()
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        return svcdectest::TheHost().held[QEL_PICTURES_HELD_AWAITING_INTRA] +
               svcdectest::TheHost().held[QEL_PICTURES_HELD_AWAITING_REFERENCES];
    }
    std::vector<Timed> stream;
    std::vector<uint32_t> frameTs;
    std::vector<std::string> top;
    int64_t start_ = 0; // the manual clock when the first picture was sent
};

// A link with 50 +- 20 ms of jitter (each packet's delay drawn from 30-70
// ms by a fixed generator, so that packets of neighbouring pictures and the
// layers of one picture arrive interleaved, up to 40 ms out of order): every
// picture is shown, whole, as the in-order decode shows it; the decoder
// refuses no slice and asks for no intra picture.
class SvcJitterReorderTest : public JitterFixture<JitterCase>
{
};

TEST_P(SvcJitterReorderTest, ReorderedPacketsMakeEveryPictureWhole)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const JitterCase& c = GetParam();
    RefusalCounter refusals;
    Encode(c.frames, c.width, c.height);
    const std::vector<std::pair<int64_t, size_t>> arrivals = Jittered(c.seed);
    size_t moved = 0;
    for (size_t k = 0; k < arrivals.size(); k++)
        moved += arrivals[k].second != k;
    ASSERT_GT(moved, stream.size() / 4) << "the generator reordered too little";
    for (const auto& [arrival, i] : arrivals)
        Deliver(stream[i], arrival);
    std::vector<std::string> shown;
    EXPECT_EQ(frameTs, ShownTimestamps(&shown));
    EXPECT_EQ(top, shown);
    EXPECT_EQ(0, Firs());
    EXPECT_EQ(0, refusals.Refusals());
    EXPECT_EQ(0u, Svc()->latePackets);
    EXPECT_EQ(0u, Held());
}

// A packet that comes after the decoder moved past its picture, on a steady
// link: dropped and counted, never decoded, unless it is a further layer of
// the last base-level frame, which the decoder takes if it can (the frames
// after build on it) and otherwise refuses as a repeat of the part it
// concealed: dropped and counted. No intra request comes of it.
class SvcLatePacketTest : public JitterFixture<LateCase>
{
};

TEST_P(SvcLatePacketTest, IsDroppedOrTakenWithoutAnIntraRequest)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const LateCase& c = GetParam();
    RefusalCounter refusals;
    Encode(16, c.width, c.height);
    const size_t late = PacketOf(c.frame, c.fromEnd);
    const size_t behind = PacketOf(c.behind, 0);
    std::vector<std::pair<int64_t, size_t>> arrivals;
    for (size_t i = 0; i < stream.size(); i++)
        if (i != late)
        {
            const bool delayed = c.delayed != 0 && stream[i].ts == frameTs[c.delayed];
            arrivals.push_back({stream[i].sentAt + (delayed ? QelTimeMsecs(40) : 0), i});
        }
    std::stable_sort(arrivals.begin(), arrivals.end());
    for (const auto& [arrival, i] : arrivals)
    {
        Deliver(stream[i], arrival);
        if (i == behind)
        {
            const int firsBefore = Firs();
            Deliver(stream[late], arrival + QelTimeMsecs(5));
            EXPECT_EQ(firsBefore, Firs());
        }
    }
    EXPECT_EQ(c.outcome == LateCase::kTaken ? 0u : 1u, Svc()->latePackets);
    EXPECT_EQ(0, refusals.Refusals()); // reported as a decode failure
    const std::vector<uint32_t> shown = ShownTimestamps();
    EXPECT_EQ(shown.end(), std::find(shown.begin(), shown.end(), frameTs[c.frame]));
    if (c.chainBreaks)
        return;
    EXPECT_EQ(0, Firs());
    // The frames from the next base-level one on are shown.
    const std::vector<uint32_t> tail(frameTs.begin() + 8, frameTs.end());
    ASSERT_GE(shown.size(), tail.size());
    EXPECT_EQ(tail,
              std::vector<uint32_t>(shown.end() - static_cast<long>(tail.size()), shown.end()));
}

// A packet lost for good on the jittery link: the reordering allowance does
// not change what a loss does. The frame that lost it is held (no picture
// with layers made up is shown); when the frame was a base-level one the
// packet is asked for again, the frames built on it are held and an intra
// frame is asked for.
class SvcJitterLossTest : public JitterFixture<LateCase>
{
};

TEST_P(SvcJitterLossTest, LostPacketIsHeldAndAskedForAsBefore)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const LateCase& c = GetParam();
    RefusalCounter refusals;
    Encode(40);
    const size_t lost = PacketOf(c.frame, c.fromEnd);
    for (const auto& [arrival, i] : Jittered(0))
        if (i != lost)
            Deliver(stream[i], arrival);
    const size_t lostFrame = c.frame;
    const std::vector<uint32_t> shown = ShownTimestamps();
    EXPECT_EQ(shown.end(), std::find(shown.begin(), shown.end(), frameTs[lostFrame]));
    // Every frame before it is shown.
    const std::vector<uint32_t> before(frameTs.begin(), frameTs.begin() + lostFrame);
    ASSERT_GE(shown.size(), before.size());
    EXPECT_EQ(before, std::vector<uint32_t>(shown.begin(), shown.begin() + lostFrame));
    bool askedAgain = false;
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        const std::vector<uint16_t>& nacks = svcdectest::TheHost().nacks;
        askedAgain = std::find(nacks.begin(), nacks.end(), stream[lost].seq) != nacks.end();
    }
    // The tracker asks again for a base-level packet, not for a top-level one.
    EXPECT_EQ(c.chainBreaks, askedAgain);
    EXPECT_EQ(0, refusals.Refusals());
    EXPECT_EQ(0u, Svc()->latePackets);
    if (c.chainBreaks)
    {
        EXPECT_EQ(lostFrame, shown.size());
        EXPECT_GE(Firs(), 1);
    }
    else
    {
        EXPECT_EQ(frameTs.size() - 1, shown.size());
        EXPECT_EQ(0, Firs());
    }
}

// ---------------------------------------------------------------- repair

struct RepairCase
{
    const char* name;
    int64_t measuredMs; // how long the earlier repairs took (0: none yet)
    int64_t resentMs;   // the lost packet comes this long after the next one (-1: never)
    size_t fromEnd;     // its place in base-level frame 4, counted back from the last
    bool jittered;      // the link delays packets by 30-70 ms (else steady)
    bool chainWhole;    // every picture shown, whole; no intra request
    int reordered;      // requests answered within 15 ms after the earlier repairs
};

// The last slice of a base-level frame lost on a steady link and sent
// again: the walk waits for it as long as the retransmissions of the link
// took (with a margin, and at least the wait of a LAN), so that a repair on
// a long round trip mends the chain and every picture is shown. No longer:
// once the next frame has begun, the decoder has concealed the slice's
// place and refuses it, and every frame up to an intra frame lacks it, so
// the chain ends in an intra request after the bounded wait.
class SvcRepairTest : public JitterFixture<RepairCase>
{
};

TEST_P(SvcRepairTest, LostBaseLevelSliceIsWaitedForAsLongAsARepairTakes)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const RepairCase& c = GetParam();
    Encode(16, 1280, 720);
    if (c.measuredMs > 0)
    {
        // Earlier requests of the tracker, answered after the round trip.
        QelH264SvcPacketTracker* tracker = &QelDecoderCastToH264SvcDecoderPlugIn(decoder)->tracker;
        for (uint16_t seq = 10; seq < 13 + c.reordered; seq++)
        {
            SvcPacketNeeded(tracker, seq);
            QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(seq < 13 ? c.measuredMs : 15));
            SvcPacketNotNeeded(tracker, seq, QEL_H264_SVC_PACKET_TRACKER_RECEIVED);
        }
        start_ = QelTimeGetCurrentMonotonicTime();
    }
    // Frame 4 is a base-level frame, frame 5 a top-level one.
    const size_t lost = PacketOf(4, c.fromEnd);
    std::vector<std::pair<int64_t, size_t>> arrivals;
    int64_t next = 0; // when the packet after it came
    for (const auto& [arrival, i] : Jittered(0))
    {
        const int64_t at = c.jittered ? arrival : stream[i].sentAt;
        if (i != lost)
            arrivals.push_back({at, i});
        if (i == lost + 1)
            next = at;
    }
    if (c.resentMs >= 0)
        arrivals.push_back({next + QelTimeMsecs(c.resentMs), lost});
    std::stable_sort(arrivals.begin(), arrivals.end());
    for (const auto& [arrival, i] : arrivals)
        Deliver(stream[i], arrival);
    std::vector<std::string> shown;
    const std::vector<uint32_t> shownTs = ShownTimestamps(&shown);
    if (c.chainWhole)
    {
        EXPECT_EQ(frameTs, shownTs);
        EXPECT_EQ(top, shown);
        EXPECT_EQ(0, Firs());
        EXPECT_EQ(0u, Held());
        return;
    }
    // Nothing after the broken frame is shown (no picture with a slice made
    // up); one that never comes is asked for no longer than the wait.
    const std::vector<uint32_t> before(frameTs.begin(), frameTs.begin() + 4);
    EXPECT_EQ(before, shownTs);
    if (c.resentMs < 0)
    {
        EXPECT_GE(Firs(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, SvcRepairTest,
    ::testing::Values(
        // A round trip of 140 ms: the retransmission 150 ms on is waited for,
        // also when the slices after it were decoded.
        RepairCase{"ResentWithinTheMeasuredRoundTrip", 140, 150, 0, false, true, 0},
        // Packets that were only reordered answer most requests: they do not
        // shorten the wait.
        RepairCase{"ResentAfterManyReorderedPackets", 140, 150, 0, false, true, 40},
        RepairCase{"JitteredMiddleSliceResentWithinTheMeasuredRoundTrip", 140, 150, 2, true, true,
                   0},
        // Without a measured round trip the wait of a LAN holds.
        RepairCase{"ResentLaterThanTheLanWait", 0, 150, 0, false, false, 0},
        RepairCase{"ResentWithinTheLanWait", 0, 60, 0, false, true, 0},
        // The wait is bounded: by the round trip, and by its cap.
        RepairCase{"NeverResent", 140, -1, 0, false, false, 0},
        RepairCase{"JitteredMiddleSliceNeverResent", 140, -1, 2, true, false, 0},
        RepairCase{"ResentAfterTheMeasuredRoundTrip", 140, 250, 0, false, false, 0},
        RepairCase{"ResentAfterTheCap", 900, 400, 0, false, false, 0}),
    [](const ::testing::TestParamInfo<RepairCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Links, SvcJitterReorderTest,
    ::testing::Values(JitterCase{"OneSlice", 320, 180, 40, 0},
                      // The packets of the frame after the intra frame come first.
                      JitterCase{"FrameBeforeTheIntraFrame", 320, 180, 40, 17},
                      JitterCase{"SeveralSlices", 1280, 720, 10, 3}),
    [](const ::testing::TestParamInfo<JitterCase>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(
    Packets, SvcLatePacketTest,
    ::testing::Values(
        // Frame 4's upper layer, after the 100 ms the next frames wait for
        // it, before or after a frame above: its slice goes where nothing was
        // decoded yet, and mends the chain.
        LateCase{"BaseLevelUpper", 320, 180, 4, 0, 9, 0, LateCase::kTaken, false},
        LateCase{"BaseLevelUpperAfterAFrameAbove", 320, 180, 4, 0, 7, 7, LateCase::kTaken, false},
        // The last of several slices, after a frame above: the decoder
        // concealed its place when that frame began (taken for damage, it
        // cost an intra frame).
        LateCase{"BaseLevelLastSlice", 1280, 720, 4, 0, 7, 7, LateCase::kRefused, true},
        LateCase{"MiddleLevelUpper", 320, 180, 6, 0, 8, 0, LateCase::kDropped, false},
        LateCase{"TopLevelBase", 320, 180, 5, 1, 6, 0, LateCase::kDropped, false}),
    [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });
// Frame 12 is a base-level frame, frame 13 a top-level one.
INSTANTIATE_TEST_SUITE_P(
    Packets, SvcJitterLossTest,
    ::testing::Values(LateCase{"BaseLevelUpper", 320, 180, 12, 0, 0, 0, LateCase::kDropped, true},
                      LateCase{"TopLevelBase", 320, 180, 13, 1, 0, 0, LateCase::kDropped, false}),
    [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });
} // namespace
