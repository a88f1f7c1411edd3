// Macroblock reconstruction of one macroblock without neighbours: I_PCM
// samples, the Intra16x16 DC path with a luma DC residual, chroma DC scaled
// with each component's own QP, and the refusals; and, over a whole stream,
// the deblocking kind each decoded macroblock leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FrameHarness.h"
#include "QelDecodeMbInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelDeblock.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"

namespace
{

class QelDecodeMbTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelH264CodecCommonInitialize());
        memset(&image_, 0, sizeof image_);
        image_.y = y_.data();
        image_.u = u_.data();
        image_.v = v_.data();
        image_.pitchY = 16;
        image_.pitchC = 8;
        memset(&pps_, 0, sizeof pps_);
        layer_ = std::make_unique<QelH264DecSLyrData>();
        layer_->pps = &pps_;
        layer_->recon = &image_;
        layer_->mbs = &mb_;
        layer_->widthInMbs = 1;
        layer_->mbAvailWork = &avail_;
        memset(&mb_, 0, sizeof mb_);
        slice_ = std::make_unique<QelSlice>();
        slice_->invTrans4x4Fn = QelInvTrans4x4_C_;
    }
    void TearDown() override { QelH264CodecCommonUninitialize(); }

    QelH264Status Decode() { return QelDecodeMB(layer_.get(), slice_.get(), 0, false); }

    std::vector<uint8_t> y_ = std::vector<uint8_t>(256), u_ = std::vector<uint8_t>(64),
                         v_ = std::vector<uint8_t>(64);
    QelImage image_;
    QelH264Pps pps_;
    QelMb mb_;
    uint8_t avail_ = 0;
    std::unique_ptr<QelH264DecSLyrData> layer_;
    std::unique_ptr<QelSlice> slice_;
};

} // namespace

TEST_F(QelDecodeMbTest, PcmWritesLowBytesAndChromaQpOfTheOffsetsAlone)
{
    mb_.mode = QEL_CODEC_MB_IPCM;
    slice_->qp = 30;
    pps_.chroma_qp_index_offset = 12;
    pps_.second_chroma_qp_index_offset = -12;
    for (int i = 0; i < 256; ++i)
        slice_->coefY[i] = int16_t(0x100 + i);
    for (int i = 0; i < 64; ++i)
    {
        slice_->coefU[i] = int16_t(i);
        slice_->coefV[i] = int16_t(255 - i);
    }
    ASSERT_EQ(Decode(), QEL_H264_STATUS_Success);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(y_[i], i);
    EXPECT_EQ(u_[63], 63);
    EXPECT_EQ(v_[63], 192);
    EXPECT_EQ(mb_.qpY, 0);
    EXPECT_EQ(mb_.qpC, 12);
    EXPECT_EQ(mb_.qpCr, 0);
    EXPECT_EQ(slice_->coefY[255], 0);
}

TEST_F(QelDecodeMbTest, DcResidualsFollowTheScalingArithmetic)
{
    // Intra16x16 DC and chroma DC with nothing around predict 128. A luma DC
    // level L at QP 28 comes back as L per sample; a chroma DC level 4 gives
    // 9 at QP 29 and 2 at QP 17: with a second offset 12 below the first,
    // Cr must take QP 17 while Cb takes 29.
    struct Case
    {
        int16_t lumaDc;
        int8_t secondOffset;
        uint8_t y, u, v;
    };
    const Case cases[] = {{5, 0, 133, 137, 137}, {-7, -12, 121, 137, 130}};
    for (const Case& c : cases)
    {
        SetUp();
        mb_.mode = QEL_CODEC_MB_INTRA16x16;
        mb_.intraPredModeCode[0] = 2; // DC
        slice_->qp = 28;
        pps_.chroma_qp_index_offset = 1; // Cb: QPc(29) = 29
        pps_.second_chroma_qp_index_offset = static_cast<int8_t>(1 + c.secondOffset);
        slice_->dcY[0] = c.lumaDc;
        slice_->cbpChroma = 1;
        slice_->dcU[0] = 4;
        slice_->dcV[0] = 4;
        ASSERT_EQ(Decode(), QEL_H264_STATUS_Success);
        EXPECT_EQ(y_[0], c.y);
        EXPECT_EQ(y_[255], c.y);
        EXPECT_EQ(u_[0], c.u);
        EXPECT_EQ(u_[63], c.u);
        EXPECT_EQ(v_[63], c.v) << int(c.secondOffset);
        EXPECT_EQ(mb_.ref_idx_l0[0], -1);
        TearDown();
    }
}

TEST_F(QelDecodeMbTest, Refusals)
{
    struct Case
    {
        uint16_t mode;
        uint8_t predMode;
        uint8_t sliceType;
        QelH264Status want;
    };
    const Case cases[] = {
        {QEL_CODEC_MB_INTRA16x16, 4, 0, QEL_H264_STATUS_UnsupportedPredictionType},
        {5, 0, 0, QEL_H264_STATUS_UnsupportedMbMode},
        {QEL_CODEC_MB_I_BL, 0, 0, QEL_H264_STATUS_UnsupportedMbMode},
        {QEL_CODEC_MB_P, 0, 2, QEL_H264_STATUS_UnsupportedMbMode}, // inter in an I slice
    };
    for (const Case& c : cases)
    {
        mb_.mode = c.mode;
        mb_.intraPredModeCode[0] = c.predMode;
        slice_->slice_type = c.sliceType;
        EXPECT_EQ(Decode(), c.want) << c.mode;
    }
}

TEST_F(QelDecodeMbTest, PredictedLevelsOutsideTheCodedPatternAreScaledAndTransformed)
{
    // A same-size layer with level prediction: the reference macroblock's
    // chroma levels arrive although this macroblock codes no chroma. They
    // must give what the same levels coded here give, not be added to the
    // prediction as they stand.
    std::vector<int16_t> resY(256), resU(64), resV(64);
    QelImage res;
    memset(&res, 0, sizeof res);
    res.resY[0] = resY.data();
    res.resU = resU.data();
    res.resV = resV.data();
    res.pitchY = 16;
    res.pitchC = 8;
    res.isResPic = 1;
    QelMb lowerMb;
    memset(&lowerMb, 0, sizeof lowerMb);
    lowerMb.qpY = 28;
    lowerMb.qpC = lowerMb.qpCr = QelChromaQp(28);
    QelH264DecSLyrData lower{};
    lower.mbs = &lowerMb;
    lower.widthInMbs = 1;
    lower.numMbs = 1;
    lower.resPic = &res;
    struct Case
    {
        int16_t level;
        uint32_t at; // chroma position, raster in the 8x8 area
    };
    const Case cases[] = {{1, 1}, {-3, 9}, {5, 36}, {2, 0}};
    for (const Case& c : cases)
    {
        auto run = [&](bool predicted)
        {
            memset(&mb_, 0, sizeof mb_);
            mb_.mode = QEL_CODEC_MB_INTRA16x16;
            mb_.intraPredModeCode[0] = 2; // DC: 128 without neighbours
            mb_.intra_chroma_pred_mode = 0;
            *slice_ = QelSlice{};
            slice_->invTrans4x4Fn = QelInvTrans4x4_C_;
            slice_->qp = 28;
            std::fill(resU.begin(), resU.end(), 0);
            memset(lowerMb.chromaDcLevels, 0, sizeof lowerMb.chromaDcLevels);
            layer_->lower = predicted ? &lower : nullptr;
            layer_->tcoeff_level_prediction_flag = predicted;
            // The reference keeps its DC levels in its record (its residue
            // picture holds the transformed DC there), the others in place.
            const bool dc = c.at == 0 || c.at == 4 || c.at == 32 || c.at == 36;
            const uint32_t k = (c.at / 32) * 2 + (c.at % 8) / 4;
            if (predicted && dc)
                lowerMb.chromaDcLevels[k] = c.level;
            else if (predicted)
                resU[c.at] = c.level;
            else
            {
                if (dc)
                    slice_->dcU[k] = c.level;
                else
                {
                    // As the parsers count it.
                    slice_->coefU[c.at] = c.level;
                    mb_.totalCoeff[16 + k] = 1;
                }
                slice_->cbpChroma = 2;
            }
            EXPECT_EQ(Decode(), QEL_H264_STATUS_Success);
            return u_;
        };
        const std::vector<uint8_t> coded = run(false);
        EXPECT_EQ(run(true), coded) << c.level << " at " << c.at;
        EXPECT_NE(coded, std::vector<uint8_t>(64, 128));
    }
}

TEST_F(QelDecodeMbTest, LevelPredictionAcrossASpatialStepIsRefused)
{
    // The levels of a layer half the size do not lie over this macroblock's:
    // the macroblock is refused rather than the process stopped.
    QelMb lowerMb;
    memset(&lowerMb, 0, sizeof lowerMb);
    QelH264DecSLyrData lower{};
    lower.mbs = &lowerMb;
    lower.widthInMbs = 1;
    lower.numMbs = 1;
    layer_->lower = &lower;
    layer_->sMode = 1;
    layer_->tcoeff_level_prediction_flag = 1;
    mb_.mode = QEL_CODEC_MB_INTRA16x16;
    slice_->qp = 28;
    const std::vector<uint8_t> before = y_;
    EXPECT_EQ(Decode(), QEL_H264_STATUS_UnsupportedMbMode);
    EXPECT_EQ(y_, before);
}

TEST_F(QelDecodeMbTest, BaseModeIntraUnderLevelPredictionTakesTheReferencesModes)
{
    // An I_BL macroblock of a same-size layer with level prediction is
    // predicted with the reference macroblock's kind and modes: horizontal
    // 16x16 from the left column and horizontal chroma, not the modes left
    // in its own record. Reference kinds without such modes are refused.
    QelMb mbs[2], lowerMbs[2];
    memset(mbs, 0, sizeof mbs);
    memset(lowerMbs, 0, sizeof lowerMbs);
    std::vector<int16_t> resY(512), resU(128), resV(128);
    QelImage res;
    memset(&res, 0, sizeof res);
    res.resY[0] = resY.data();
    res.resU = resU.data();
    res.resV = resV.data();
    res.pitchY = 32;
    res.pitchC = 16;
    QelH264DecSLyrData lower{};
    lower.mbs = lowerMbs;
    lower.widthInMbs = 2;
    lower.numMbs = 2;
    lower.resPic = &res;
    std::vector<uint8_t> y(32 * 16), u(16 * 8), v(16 * 8);
    for (uint32_t r = 0; r < 16; ++r)
        y[r * 32 + 15] = uint8_t(10 * r);
    for (uint32_t r = 0; r < 8; ++r)
        u[r * 16 + 7] = v[r * 16 + 7] = uint8_t(20 * r);
    image_.y = y.data();
    image_.u = u.data();
    image_.v = v.data();
    image_.pitchY = 32;
    image_.pitchC = 16;
    uint8_t avail[2] = {0, QEL_NB_A};
    layer_->mbs = mbs;
    layer_->widthInMbs = 2;
    layer_->mbAvailWork = avail;
    layer_->lower = &lower;
    layer_->tcoeff_level_prediction_flag = 1;
    slice_->qp = 28;
    slice_->mbX = 1;
    struct Case
    {
        uint16_t lowerMode;
        QelH264Status want;
    };
    const Case cases[] = {{QEL_CODEC_MB_INTRA16x16, QEL_H264_STATUS_Success},
                          {QEL_CODEC_MB_IPCM, QEL_H264_STATUS_UnsupportedMbMode},
                          {QEL_CODEC_MB_INTRA8x8, QEL_H264_STATUS_UnsupportedMbMode}};
    for (const Case& c : cases)
    {
        mbs[1] = QelMb{};
        mbs[1].mode = QEL_CODEC_MB_I_BL;
        mbs[1].base_mode_flag = 1;
        mbs[1].reconOffsetY = 16;
        mbs[1].reconOffsetC = 8;
        lowerMbs[1] = QelMb{};
        lowerMbs[1].mode = c.lowerMode;
        lowerMbs[1].qpY = 28;
        lowerMbs[1].intraPredModeCode[0] = 1;   // horizontal
        lowerMbs[1].intra_chroma_pred_mode = 1; // horizontal
        EXPECT_EQ(QelDecodeMB(layer_.get(), slice_.get(), 1, false), c.want) << c.lowerMode;
        if (c.want != QEL_H264_STATUS_Success)
            continue;
        EXPECT_EQ(mbs[1].mode, QEL_CODEC_MB_INTRA16x16);
        for (uint32_t r = 0; r < 16; ++r)
            EXPECT_EQ(y[r * 32 + 16 + 9], 10 * r) << r;
        for (uint32_t r = 0; r < 8; ++r)
            EXPECT_EQ(v[r * 16 + 8 + 5], 20 * r) << r;
    }
}

// The filter trusts the kind a decoded macroblock leaves instead of reading
// its record: in every picture (intra, and still ones of skipped
// macroblocks), from one thread and from two decoding slices side by side,
// it must be the one the final record gives.
TEST(QelDecodeMbKindTest, EveryDecodedMacroblockLeavesTheKindOfItsRecord)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_NO_FATAL_FAILURE(dectest::MakeClip("size_640x360", "streams.txt"));
    const auto pictures =
        dectest::AccessUnits(dectest::SplitAnnexB(dectest::kClipDir + "/size_640x360.264"));
    for (const uint32_t threads : {1u, 2u})
    {
        dectest::Harness harness({threads, false});
        ASSERT_TRUE(harness.Made());
        uint32_t seen[3] = {};
        for (const auto& picture : pictures)
        {
            ASSERT_TRUE(harness.RunUnits({picture}).statuses.empty());
            const QelH264DecSLyrData* layer = harness.Decoder()->sqLyrData[0];
            for (const QelMb* mb = layer->mbs; mb != layer->mbs + layer->numMbs; ++mb)
            {
                ASSERT_EQ(mb->deblockKind, QelDeblockKindOf(mb))
                    << threads << " threads, macroblock " << mb - layer->mbs;
                ++seen[mb->deblockKind];
            }
        }
        EXPECT_GT(seen[QEL_DEBLOCK_KIND_PLAIN], 0u);
        EXPECT_GT(seen[QEL_DEBLOCK_KIND_OTHER], 0u);
    }
    QelH264DecoderUninitialize();
}
