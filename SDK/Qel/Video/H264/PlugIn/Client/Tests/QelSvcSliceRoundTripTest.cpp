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
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PictureMd5TestSupport.h"
#include "RecordingEncoderOps.h"
#include "SDK/Qel/Os/QelAllocator.h"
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
                      LossCase{"RandomFifthResentLate", {}, 6, 20, 4, 3}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });
} // namespace
