// Cases of the public encode call beyond the stream table: a cut in a shared
// window turns the next upper-layer frame into a TL0 frame (intra slices
// after a strong change) that every decoder and every temporal sub-stream
// takes, the image and slice threads running their callbacks while
// another thread reads the encoder's unlocked getters, and a slice delivery
// that asks for the nominal rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QelH264EncDriven.h"
#include "QelH264EncTraceUtil.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

using qel_enc_test::CallerPicture;
using qel_enc_test::Driven;
using qel_enc_test::DrivenCase;

class DriverCases : public qel_enc_test::EncoderStreams
{
};

// Luma and chroma far from the pattern's: every block of the cut differs
// from the picture before it by much more than the strong-change SAD.
void CutTo(CallerPicture* picture, uint32_t f, uint32_t seed)
{
    picture->Fill(f, seed);
    for (int p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < picture->Rows(p); ++y)
            for (uint32_t x = 0; x < picture->Cols(p); ++x)
                picture->Row(p, y)[x] = uint8_t(picture->Row(p, y)[x] + 128);
}

// A shared window, still for the first frames, then cut to another picture
// right after a TL0 frame: the frame at the cut, which would have been
// temporal index 3, is coded as a TL0 frame in every layer, its units carry
// temporal_id 0, and the stream and its TL0 frames alone decode to the
// reconstruction. The rate control and search the encoder comes with (the
// hierarchical search measures the predicted SAD) see a strong change: I
// slices. A fixed QP with the diamond search measures no SAD: a normal
// change, whose frame keeps predicting.
TEST_F(DriverCases, CutInASharedWindowGivesATl0Frame)
{
    struct Row
    {
        const char* name;
        uint32_t threads;
        bool cabac, strong;
    };
    for (const Row& r :
         {Row{"scd_strong_cabac", 2, true, true}, Row{"scd_normal_cavlc", 1, false, false}})
    {
        SCOPED_TRACE(r.name);
        DrivenCase c{r.name, 192, 128, 0, 2, 4, r.cabac, r.threads, true};
        if (r.strong)
        {
            c.meMethod = 2;
            c.configure = [](QelH264EncCfg*, QelH264EncSLyrCfg* layer, uint32_t)
            { QelRateControllerConstruct(&layer->qLyrCfg[0].rateController, 51); };
        }
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        const QelH264EncSLyrData* base = e->sqLyrData[0];
        CallerPicture picture(c.width, c.height);
        picture.Fill(0, 3);
        const uint32_t none[3] = {0, 0, 0};
        qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_INFO});
        uint32_t cut = 0;
        std::vector<uint32_t> indices;
        std::vector<uint8_t> sliceTypes, since;
        for (uint32_t f = 0; f < 40 && (cut == 0 || f < cut + 4); ++f)
        {
            // Six TL0 frames passed, the last frame a TL0 frame, and the
            // window not held at TL0 (its QP low, or ten such frames done).
            if (cut == 0 && f > 0 && base->tl0SinceConversion >= 6 && indices.back() == 0 &&
                (e->sqLyrData[1]->qp < 27 || e->syntheticTl0Count >= 10))
            {
                cut = f;
                CutTo(&picture, f, 5);
            }
            ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success) << f;
            ASSERT_FALSE(QelH264EncoderIsFrameSkipped(e)) << f;
            indices.push_back(QelH264EncoderCurrentSliceGetTemporalId(e, 0));
            sliceTypes.push_back(base->sliceList[0].core.slice_type);
            since.push_back(base->tl0SinceConversion);
        }
        ASSERT_NE(cut, 0u) << "never six TL0 frames";
        // The still picture shows no change after the first frame; the cut
        // one.
        EXPECT_EQ(log.Count("SCD - "), 2u) << log.Joined();
        EXPECT_EQ(log.Count("SCD - Strong"), r.strong ? 1u : 0u) << log.Joined();
        EXPECT_EQ(log.Count("to TL0 frame"), 1u) << log.Joined();
        EXPECT_EQ(log.CountEqual("Convert TL1 to TL0 frame"), 1u) << log.Joined();
        EXPECT_EQ(indices[cut], 0u);
        EXPECT_EQ(d.baseTemporalIds[cut], 0u);
        EXPECT_EQ(since[cut], 0u);
        EXPECT_EQ(sliceTypes[cut], r.strong ? 2u : 0u);
        EXPECT_EQ(sliceTypes[cut - 1], 0u);
        qel_enc_test::CheckDriven(r.name, d, 2);
        // The slices as a decoder reads them: I (2 or 7) after a strong
        // change.
        const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/drv-" + r.name + ".base.264";
        std::vector<long> types;
        for (const auto& [name, value] : qel_enc_test::TraceHeaders(path))
            if (name == "slice_type")
                types.push_back(value % 5);
        ASSERT_EQ(types.size(), d.frameEnds.size() * r.threads);
        for (uint32_t t = 0; t < r.threads; ++t)
            EXPECT_EQ(types[cut * r.threads + t], r.strong ? 2 : 0) << t;
        // The TL0 frames alone: the converted frame predicts from none of
        // the upper temporal layers.
        const qel_enc_test::SubStream tl0 = qel_enc_test::TemporalSubStream(d, 0);
        ASSERT_NE(std::find(tl0.frames.begin(), tl0.frames.end(), size_t(cut)), tl0.frames.end());
        const std::string tl0Path =
            std::string(QEL_TEST_BINARY_DIR) + "/drv-" + r.name + ".tl0.base.264";
        qel_enc_test::WriteFile(tl0Path, qel_enc_test::BaseLayer(tl0.stream));
        std::vector<std::string> expected[2];
        for (size_t f : tl0.frames)
            for (uint32_t k = 0; k < 2; ++k)
                expected[k].push_back(d.recMd5[k][f]);
        EXPECT_EQ(qel_enc_test::FfmpegMd5s(tl0Path), expected[0]);
        for (uint32_t k = 0; k < 2; ++k)
        {
            EXPECT_EQ(qel_enc_test::OwnDecoderMd5s(tl0.stream, tl0.ends, 2, k), expected[k])
                << "layer " << k;
        }
    }
}

// The image threads (every phase, the hierarchical search's included) and
// the slice threads with both callbacks, which read the current-slice
// getters, while another thread keeps reading the getters that take no
// lock and those that wait for the frame to end: a case for the thread
// sanitizer, whose stream must still decode as reconstructed.
TEST_F(DriverCases, GettersReadWhileThreadsEncode)
{
    DrivenCase c{"getters_while_encoding", 192, 128, 6, 2, 4, true, 3};
    c.gd = true;
    c.meMethod = 2;
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    const uint32_t version = QelH264EncoderGetActiveCodecVersion(e);
    const uint32_t nominal = QelH264EncoderGetNominalBitrate(e);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> reads{0};
    std::thread reader(
        [&]()
        {
            while (!stop.load())
            {
                EXPECT_EQ(QelH264EncoderGetActiveCodecVersion(e), version);
                EXPECT_LE(QelH264EncoderGetEncodedFps(e), 30u);
                (void)QelH264EncoderIsFrameSkipped(e);
                EXPECT_EQ(QelH264EncoderGetNominalBitrate(e), nominal);
                EXPECT_GE(QelH264EncoderGetPreferredBitrate(e), nominal);
                ++reads;
            }
        });
    const QelH264Status status = d.Run();
    stop = true;
    reader.join();
    ASSERT_EQ(status, QEL_H264_STATUS_Success);
    EXPECT_GT(reads.load(), 0u);
    qel_enc_test::CheckDriven(c.name, d, c.layers);
}

// The codec threads deliver a frame's slices while the thread that encodes
// it holds the encoder's mutex and waits for them, and a sender asks its
// encoder for the nominal rate from the delivery of its first packets: the
// question waited for the mutex and the frame never ended. It gets the rate
// the frame began with.
TEST_F(DriverCases, ASliceDeliveryAsksForTheNominalRate)
{
    DrivenCase c{"nominal_from_slices", 192, 128, 3, 2, 4, true, 3};
    uint32_t nominal = 0;
    std::atomic<uint32_t> asked{0}, other{0};
    c.onDeliver = [&](QelH264Encoder* e)
    {
        if (QelH264EncoderGetNominalBitrate(e) != nominal)
            ++other;
        ++asked;
    };
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    nominal = QelH264EncoderGetNominalBitrate(d.Enc());
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    EXPECT_GE(asked.load(), 3u * 2u * 3u); // three slices a layer
    EXPECT_EQ(other.load(), 0u);
    qel_enc_test::CheckDriven(c.name, d, c.layers);
}

} // namespace
