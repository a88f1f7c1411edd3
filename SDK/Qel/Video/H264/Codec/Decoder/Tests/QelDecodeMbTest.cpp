// Macroblock reconstruction of one macroblock without neighbours: I_PCM
// samples, the Intra16x16 DC path with a luma DC residual, chroma DC scaled
// with each component's own QP, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "QelDecodeMbInternal.h"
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
