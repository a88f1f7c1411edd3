// Parameter sets, SEI, prefix units and trailing bits of the encoder, read
// back through the syntax module's parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncSyntax.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

struct Encoder
{
    QelTestAllocator allocator;
    std::unique_ptr<QelH264Encoder> enc = std::make_unique<QelH264Encoder>();
    QelH264EncSLyrData lyr{};
    QelH264EncPps pps{};
    Encoder(uint32_t width, uint32_t height, uint16_t sarW, uint16_t sarH)
    {
        memset(enc.get(), 0, sizeof(QelH264Encoder));
        enc->allocator = allocator.Get();
        enc->numSQLyrs = 1;
        enc->sqLyrData[0] = &lyr;
        QelMutexConstruct(&enc->mutex);
        QelH264EncInitSps_(&enc->sps[0], 0, width, height, 30, 0, false, false, false, sarW, sarH);
        QelInitPps(&pps, 0, 0, 0, 26, 0);
        enc->pps = &pps;
        lyr.pps = &pps;
    }
    ~Encoder() { QelMutexDestruct(&enc->mutex); }
};

// The SPS of an extreme aspect ratio holds two zero bytes in a row: the
// unit carries emulation prevention and parses back to the same values.
TEST(EncSyntax, SpsWithExtremeAspectRatioParsesBack)
{
    Encoder e(1366, 768, 16384, 1);
    QelDataBuffer buf;
    QelDataBufferConstruct(&buf, 1024, e.allocator.Get());
    ASSERT_EQ(QelH264EncoderGetSeqParamSet(e.enc.get(), 0, &buf), QEL_H264_STATUS_Success);
    QelBitstream in, rbsp;
    std::vector<uint8_t> out(1024);
    QelBitstreamConstruct(&in, QelDataBufferGetData(&buf), QelDataBufferGetLength(&buf));
    QelBitstreamConstruct(&rbsp, out.data(), out.size());
    uint8_t refIdc, type;
    bool more;
    ASSERT_EQ(QelGetNalUnit(&in, &rbsp, &refIdc, &type, &more, false), QEL_H264_STATUS_Success);
    EXPECT_LT(rbsp.dataEnd + 1, QelDataBufferGetLength(&buf)); // prevention bytes were added
    auto sps = std::make_unique<QelH264Sps>();
    uint32_t bits = 0;
    ASSERT_EQ(QelGetSpsRbsp(&rbsp, sps.get(), false, &bits), QEL_H264_SPS_STATUS_Ok);
    EXPECT_EQ(sps->profile_idc, 66);
    EXPECT_EQ(sps->level_idc, 50); // 86 x 48 = 4128 macroblocks
    EXPECT_EQ(sps->frame_crop_right_offset, 5);
    EXPECT_TRUE(sps->vui_parameters_present_flag);
    EXPECT_EQ(sps->vui.sar_width, 16384);
    EXPECT_EQ(sps->vui.sar_height, 1);
    QelDataBufferDestruct(&buf);
}

// A buffer one byte too small gives 11 and keeps its length; nothing is
// written past its end (the buffers are exact, under the address checker).
TEST(EncSyntax, TooSmallBuffersGiveStatus11)
{
    Encoder e(176, 144, 1, 1);
    for (int kind = 0; kind < 3; ++kind)
    {
        QelDataBuffer big;
        QelDataBufferConstruct(&big, 1024, e.allocator.Get());
        const auto get = [&](QelDataBuffer* b)
        {
            uint32_t n = 0;
            return kind == 0   ? QelH264EncoderGetSeqParamSet(e.enc.get(), 0, b)
                   : kind == 1 ? QelH264EncoderGetPicParamSets(e.enc.get(), 0, b, &n)
                               : QelH264EncoderGetPrefixNalUnit(e.enc.get(), b);
        };
        if (kind == 2)
            e.lyr.nalRefIdc = 2;
        ASSERT_EQ(get(&big), QEL_H264_STATUS_Success);
        const size_t need = QelDataBufferGetLength(&big);
        QelDataBuffer exact, small;
        QelDataBufferConstruct(&exact, need, e.allocator.Get());
        QelDataBufferConstruct(&small, need - 1, e.allocator.Get());
        EXPECT_EQ(get(&exact), QEL_H264_STATUS_Success) << kind;
        EXPECT_EQ(memcmp(QelDataBufferGetData(&exact), QelDataBufferGetData(&big), need), 0);
        QelDataBufferSetLength(&small, 0);
        EXPECT_EQ(get(&small), QEL_H264_STATUS_DataBufferSizeTooSmall) << kind;
        EXPECT_EQ(QelDataBufferGetLength(&small), 0u);
        for (QelDataBuffer* b : {&big, &exact, &small})
            QelDataBufferDestruct(b);
    }
}

// A non-reference prefix unit is its four header bytes; a reference one
// adds one byte of flags and trailing bits.
TEST(EncSyntax, PrefixUnitSizes)
{
    QelH264EncSLyrData lyr{};
    uint8_t buf[16];
    for (uint8_t refIdc : {0, 2})
    {
        lyr.nalRefIdc = refIdc;
        QelBitstream bs;
        QelBitstreamConstruct(&bs, buf, sizeof buf);
        EXPECT_EQ(QelPutPrefixNalUnit(&bs, &lyr, true), refIdc ? 72u : 64u);
        EXPECT_EQ(buf[4], uint8_t(refIdc << 5 | 14));
    }
}

// A CABAC slice never ends in a zero byte: its cabac_zero_word goes out as
// 00 00 03 and the conversion after it leaves it alone.
TEST(EncSyntax, CabacSliceEndsWithProtectedZeroWord)
{
    uint8_t buf[16] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf, sizeof buf);
    QelPutBits(&bs, 0x80, 8); // the flush's stop bit and alignment
    QelPutSliceTrailingBits(&bs, true);
    QelMakeRbsp(&bs);
    ASSERT_EQ(bs.position, 32u);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 3);
}

// The RBSP of the SEI unit in buf (no start code), into out.
size_t SeiRbsp(QelDataBuffer* buf, std::vector<uint8_t>* out)
{
    QelBitstream in, rbsp;
    out->assign(1024, 0);
    QelBitstreamConstruct(&in, QelDataBufferGetData(buf), QelDataBufferGetLength(buf));
    QelBitstreamConstruct(&rbsp, out->data(), out->size());
    uint8_t refIdc = 9, type = 0;
    bool more;
    EXPECT_EQ(QelGetNalUnit(&in, &rbsp, &refIdc, &type, &more, false), QEL_H264_STATUS_Success);
    EXPECT_EQ(refIdc, 0);
    EXPECT_EQ(type, 6);
    return rbsp.dataEnd;
}

// The codec-version message: uuid, then "<version>:<sdk version>", its
// size byte 16 + the text.
TEST(EncSyntax, CodecVersionSeiReadsBack)
{
    Encoder e(176, 144, 1, 1);
    e.enc->cfg.activeCodecVersion = 2;
    char text[128];
    const uint32_t length = QelH264EncCodecVersionText_(e.enc.get(), text, sizeof text);
    ASSERT_GT(length, 2u);
    EXPECT_EQ(std::string(text, 2), "2:");
    QelDataBuffer buf;
    QelDataBufferConstruct(&buf, 256, e.allocator.Get());
    ASSERT_EQ(QelH264EncoderGetSei_(e.enc.get(), 5, &buf), QEL_H264_STATUS_Success);
    std::vector<uint8_t> rbsp;
    SeiRbsp(&buf, &rbsp);
    EXPECT_EQ(rbsp[0], 5);
    EXPECT_EQ(rbsp[1], 16 + length);
    EXPECT_EQ(memcmp(rbsp.data() + 2, QEL_H264_CODEC_VERSION_SEI_UUID, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rbsp.data()) + 18, length),
              std::string(text, length));
    EXPECT_EQ(QelH264EncoderGetSei_(e.enc.get(), 6, &buf), QEL_H264_STATUS_InvalidSeiBitstream);
    EXPECT_EQ(QelH264EncoderGetSei_(nullptr, 5, &buf), QEL_H264_STATUS_InvalidCodec);
    QelDataBufferDestruct(&buf);
}

// Temporal mode 2 writes temporal_id 0 and 3: the scalability message lists
// levels 0 to 3 of each layer (half the frame rate below 3), and the upper
// layer depends on the lower layer's entry of the same level.
TEST(EncSyntax, ScalabilitySeiCoversEveryTemporalId)
{
    Encoder e(176, 144, 1, 1);
    QelH264EncSLyrData upper{};
    e.lyr.tMode = upper.tMode = 2;
    e.lyr.mbWidth = 11;
    e.lyr.mbHeight = 9;
    upper.mbWidth = 22;
    upper.mbHeight = 18;
    upper.dependencyId = 1;
    upper.lowerLyr = &e.lyr;
    QelH264EncPps upperPps = e.pps;
    upperPps.pic_parameter_set_id = 1;
    upper.pps = &upperPps;
    e.enc->numSQLyrs = 2;
    e.enc->sqLyrData[1] = &upper;
    e.enc->spsIdx[1] = 1;
    e.enc->fps = 30;
    ASSERT_NE(
        QelH264SvcScalabilityInfoSeiConstruct(&e.enc->scalabilityInfoSei, 24, e.allocator.Get()),
        nullptr);
    QelDataBuffer buf, rbspBuf;
    QelDataBufferConstruct(&buf, 1024, e.allocator.Get());
    ASSERT_EQ(QelH264EncoderGetSei_(e.enc.get(), 24, &buf), QEL_H264_STATUS_Success);
    std::vector<uint8_t> rbsp;
    const size_t n = SeiRbsp(&buf, &rbsp);
    QelDataBufferConstruct(&rbspBuf, n, e.allocator.Get());
    memcpy(QelDataBufferGetData(&rbspBuf), rbsp.data(), n);
    QelDataBufferSetLength(&rbspBuf, n);
    QelH264SvcScalabilityInfoSei sei;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 1, e.allocator.Get()), nullptr);
    ASSERT_EQ(QelH264SeiGetRbsp(&rbspBuf, 0, 24, &sei), QEL_H264_STATUS_Success);
    ASSERT_EQ(QelH264SvcScalabilityInfoSeiGetNumLyrs(&sei), 8u);
    for (uint32_t i = 0; i < 8; ++i)
    {
        const QelH264SvcScalabilityInfoSeiLyrCfg* l = sei.layers[i];
        const uint32_t t = i % 4, d = i / 4;
        EXPECT_EQ(l->temporal_id, t);
        EXPECT_EQ(l->dependency_id, d);
        EXPECT_EQ(l->layer_id, d * 128 + t);
        EXPECT_EQ(l->avg_frm_rate, t < 3 ? 128 * 30 : 256 * 30);
        EXPECT_EQ(l->num_directly_dependent_layers, (t > 0) + d);
        if (d == 1)
        {
            EXPECT_EQ(l->dependent_layer_id[(t > 0) ? 1 : 0], t) << i;
        }
        EXPECT_EQ(l->pic_parameter_set_id_delta[0], d);
    }
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    QelH264SvcScalabilityInfoSeiDestruct(&e.enc->scalabilityInfoSei);
    QelDataBufferDestruct(&rbspBuf);
    QelDataBufferDestruct(&buf);
}

} // namespace
