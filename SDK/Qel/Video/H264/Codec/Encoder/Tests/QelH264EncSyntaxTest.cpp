// Parameter sets, SEI, prefix units and trailing bits of the encoder, read
// back through the syntax module's parsers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncSyntax.h"
#include "QelH264EncTraceUtil.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"

// The decoder's enhancement-layer slice header parser (linked from the
// decoder module; its header is the decoder's own).
QelH264Status QelGetSliceHeaderSvc(QelH264Sps* subsetSpsList, QelH264Pps* ppsList,
                                   QelH264DecSLyrData* layer, QelSlice* slice);

namespace
{

// These tests write the encoder's headers into memory and read them back with the syntax module's
// parsers, the decoder's slice header parser or ffmpeg's trace, comparing element by element. The
// fixture fills an encoder object by hand with one layer, one SPS and one PPS instead of running
// its construction call. A test that needs a second layer must set the layer count, the SPS index
// and whatever else its call uses. Where the fixture is used, its allocator backs the data
// buffers, so they are destructed before it goes out of scope.
struct Encoder
{
    QelTestAllocator allocator;
    std::unique_ptr<QelH264Encoder> enc = std::make_unique<QelH264Encoder>();
    QelH264EncSLyrData lyr{};
    QelH264EncPps pps{};
    Encoder(uint32_t width, uint32_t height, uint16_t sarW, uint16_t sarH, uint32_t fps = 30,
            bool cabac = false, bool transform8x8 = false)
    {
        // The clearing has to come before the assignments below: run later, it would wipe the
        // allocator, the layer pointer and the constructed mutex.
        memset(enc.get(), 0, sizeof(QelH264Encoder));
        enc->allocator = allocator.Get();
        enc->numSQLyrs = 1;
        // The encoder borrows addresses of this struct's own members, lyr here and pps below, so
        // it is usable only while the fixture lives.
        enc->sqLyrData[0] = &lyr;
        QelMutexConstruct(&enc->mutex);
        QelH264EncInitSps_(&enc->sps[0], 0, width, height, fps, 0, false, cabac, transform8x8, sarW,
                           sarH);
        // The 8x8 transform has to be announced in three places that agree: the SPS, where it
        // moves the profile to 100, the layer, and the PPS flag set below.
        lyr.transform8x8Mode = transform8x8 ? 1 : 0;
        // Both ids are 0 and the initial QP is 26. The call has no argument for the 8x8 transform,
        // so the flag is set after it.
        QelInitPps(&pps, 0, 0, cabac ? 1 : 0, 26, 0);
        pps.transform_8x8_mode_flag = transform8x8;
        enc->pps = &pps;
        lyr.pps = &pps;
    }
    ~Encoder() { QelMutexDestruct(&enc->mutex); }
};

// The SPS of an extreme aspect ratio holds two zero bytes in a row: the
// unit carries emulation prevention and parses back to the same values.
TEST(EncSyntax, SpsWithExtremeAspectRatioParsesBack)
{
    // As 16-bit fields, 16384 and 1 put 14 + 15 = 29 zero bits in a row. At whatever bit offset
    // they start, at most 7 go to finish a byte, 16 fill two zero bytes, and at least 6 begin the
    // next byte, which is then 3 or less: the pattern that forces a prevention byte.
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
    // A one-byte NAL header plus the RBSP would equal the unit's length exactly if nothing had
    // been inserted, so the comparison has to be strict.
    EXPECT_LT(rbsp.dataEnd + 1, QelDataBufferGetLength(&buf)); // prevention bytes were added
    auto sps = std::make_unique<QelH264Sps>();
    uint32_t bits = 0;
    ASSERT_EQ(QelGetSpsRbsp(&rbsp, sps.get(), false, &bits), QEL_H264_SPS_STATUS_Ok);
    EXPECT_EQ(sps->profile_idc, 66);
    EXPECT_EQ(sps->level_idc, 50); // 86 x 48 = 4128 macroblocks
    // The width rounds up to 86 * 16 = 1376, 10 samples too many, and 4:2:0 cropping counts in
    // steps of two luma samples: 10 / 2 = 5.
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
    // Kind 0 is the SPS, 1 the PPS and 2 the prefix unit.
    for (int kind = 0; kind < 3; ++kind)
    {
        QelDataBuffer big;
        QelDataBufferConstruct(&big, 1024, e.allocator.Get());
        // One signature for the three writers, so that the same size checks run on each. The
        // number of PPS written is not needed here.
        const auto get = [&](QelDataBuffer* b)
        {
            uint32_t n = 0;
            return kind == 0   ? QelH264EncoderGetSeqParamSet(e.enc.get(), 0, b)
                   : kind == 1 ? QelH264EncoderGetPicParamSets(e.enc.get(), 0, b, &n)
                               : QelH264EncoderGetPrefixNalUnit(e.enc.get(), b);
        };
        // A reference picture gives the longer form of the prefix unit, so the size limit is also
        // tried on its extra flags byte.
        if (kind == 2)
            e.lyr.nalRefIdc = 2;
        ASSERT_EQ(get(&big), QEL_H264_STATUS_Success);
        // The size is measured in a roomy buffer first. The exact buffer then shows that the
        // writer needs no slack, and the small one that a single missing byte is noticed.
        const size_t need = QelDataBufferGetLength(&big);
        QelDataBuffer exact, small;
        QelDataBufferConstruct(&exact, need, e.allocator.Get());
        QelDataBufferConstruct(&small, need - 1, e.allocator.Get());
        EXPECT_EQ(get(&exact), QEL_H264_STATUS_Success) << kind;
        EXPECT_EQ(memcmp(QelDataBufferGetData(&exact), QelDataBufferGetData(&big), need), 0);
        // Gives the length a known value before the call, so that the check after the failure has
        // something definite to compare with.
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
        // With the last argument true a 4-byte start code comes first: 32 + 32 = 64 bits, and 72
        // with the flags byte.
        EXPECT_EQ(QelPutPrefixNalUnit(&bs, &lyr, true), refIdc ? 72u : 64u);
        // The NAL header is the first byte after the start code. For refIdc 2 it is 2 << 5 | 14 =
        // 78.
        EXPECT_EQ(buf[4], uint8_t(refIdc << 5 | 14));
    }
}

// The prefix unit's header as the syntax module's parser reads it, element
// by element: the picture's temporal_id (0, 2 or 3, never the layer's
// configuration index), the IDR and reference flags; and, in reference
// units, store_ref_base_pic_flag and the extension flag 0 before the
// trailing bits.
TEST(EncSyntax, PrefixUnitElementsParseBack)
{
    struct Case
    {
        uint8_t refIdc, temporalId, idr;
    };
    for (const Case c : {Case{3, 0, 1}, Case{2, 0, 0}, Case{2, 2, 0}, Case{0, 3, 0}})
    {
        QelH264EncSLyrData lyr{};
        lyr.nalRefIdc = c.refIdc;
        lyr.nalTemporalId = c.temporalId;
        lyr.idrFlag = c.idr;
        lyr.noInterLayerPredFlag = 1;
        uint8_t buf[16] = {};
        QelBitstream bs;
        QelBitstreamConstruct(&bs, buf, sizeof buf);
        // No start code here, so the reader below begins directly at the NAL header byte.
        ASSERT_NE(QelPutPrefixNalUnit(&bs, &lyr, false), 0u);
        QelBitstream in;
        // The reader gets exactly the bytes written. That is what lets the two checks at the end
        // of the loop catch both a leftover byte and a missing one.
        QelBitstreamConstruct(&in, buf, bs.position / 8);
        // The first header byte is read by hand because QelGetNalUnitHeaderSvc starts at the three
        // extension bytes behind it.
        EXPECT_EQ(QelGetBits(&in, 1), 0u); // forbidden_zero_bit
        EXPECT_EQ(QelGetBits(&in, 2), c.refIdc);
        EXPECT_EQ(QelGetBits(&in, 5), 14u);
        QelH264NalUnitHeader h{};
        ASSERT_EQ(QelGetNalUnitHeaderSvc(&in, &h), QEL_H264_STATUS_Success);
        EXPECT_EQ(h.idr_flag, c.idr);
        EXPECT_EQ(h.priority_id, 0);
        EXPECT_EQ(h.no_inter_layer_pred_flag, 1);
        EXPECT_EQ(h.dependency_id, 0);
        EXPECT_EQ(h.quality_id, 0);
        EXPECT_EQ(h.temporal_id, c.temporalId);
        EXPECT_EQ(h.use_ref_base_pic_flag, 0);
        EXPECT_EQ(h.discardable_flag, 0);
        EXPECT_EQ(h.output_flag, 1);
        if (c.refIdc != 0)
        {
            EXPECT_EQ(QelGetBits(&in, 1), 0u);    // store_ref_base_pic_flag
            EXPECT_EQ(QelGetBits(&in, 1), 0u);    // additional_prefix_nal_unit_extension_flag
            // Two flags and these six bits fill one byte: the stop bit 1 and five zeros make
            // 100000, or 0x20.
            EXPECT_EQ(QelGetBits(&in, 6), 0x20u); // rbsp_stop_one_bit, alignment
        }
        // Position 32 for a non-reference unit, 40 for a reference one.
        EXPECT_EQ(in.position, in.size * 8);
        EXPECT_FALSE(QelBitstreamHasOverrun(&in));
    }
}

// The subset SPS of a layer above the first (NAL unit type 15, profile 83)
// parsed back by the syntax module, element by element.
TEST(EncSyntax, SubsetSpsParsesBack)
{
    Encoder e(176, 144, 1, 1);
    // Only the count, the SPS index and the second SPS are set up. sqLyrData[1] stays null, so
    // this test relies on the SPS call not needing the layer's data.
    e.enc->numSQLyrs = 2;
    e.enc->spsIdx[1] = 1;
    QelH264EncInitSps_(&e.enc->sps[1], 1, 352, 288, 30, 2, false, true, false, 1, 1);
    QelDataBuffer buf;
    QelDataBufferConstruct(&buf, 1024, e.allocator.Get());
    ASSERT_EQ(QelH264EncoderGetSeqParamSet(e.enc.get(), 1, &buf), QEL_H264_STATUS_Success);
    QelBitstream in, rbsp;
    std::vector<uint8_t> out(1024);
    QelBitstreamConstruct(&in, QelDataBufferGetData(&buf), QelDataBufferGetLength(&buf));
    QelBitstreamConstruct(&rbsp, out.data(), out.size());
    uint8_t refIdc, type;
    bool more;
    ASSERT_EQ(QelGetNalUnit(&in, &rbsp, &refIdc, &type, &more, false), QEL_H264_STATUS_Success);
    EXPECT_EQ(refIdc, 3);
    EXPECT_EQ(type, 15);
    auto sps = std::make_unique<QelH264Sps>();
    uint32_t bits = 0;
    ASSERT_EQ(QelGetSpsRbsp(&rbsp, sps.get(), true, &bits), QEL_H264_SPS_STATUS_Ok);
    // The parser must have used up the whole RBSP, trailing bits included. An element too many or
    // too few in the subset extension would show here even if the values happened to match.
    EXPECT_EQ(bits, rbsp.dataEnd * 8);
    // The reference count and the gaps flag are compared with what the init function chose, not
    // with constants, so a change of that choice does not break this test.
    const QelH264Sps& w = e.enc->sps[1];
    EXPECT_EQ(sps->profile_idc, 83);
    EXPECT_EQ(sps->level_idc, 22); // 396 macroblocks with CABAC
    EXPECT_EQ(sps->seq_parameter_set_id, 1);
    EXPECT_EQ(sps->num_ref_frames, w.num_ref_frames);
    EXPECT_EQ(sps->gaps_in_frame_num_value_allowed_flag, w.gaps_in_frame_num_value_allowed_flag);
    // frame_num has 4 + 4 = 8 bits and wraps at 256.
    EXPECT_EQ(sps->log2_max_frame_num_minus4, 4);
    EXPECT_EQ(sps->pic_order_cnt_type, 2);
    // 352 / 16 - 1 = 21 and, for the height, 288 / 16 - 1 = 17. Both sizes are whole macroblocks
    // and the samples are square, so neither cropping nor VUI is expected below.
    EXPECT_EQ(sps->pic_width_in_mbs_minus1, 21);
    EXPECT_EQ(sps->pic_height_in_map_units_minus1, 17);
    EXPECT_TRUE(sps->direct_8x8_inference_flag);
    EXPECT_FALSE(sps->frame_cropping_flag);
    EXPECT_FALSE(sps->vui_parameters_present_flag);
    EXPECT_TRUE(sps->inter_layer_deblocking_filter_control_present_flag);
    EXPECT_EQ(sps->extended_spatial_scalability, 0);
    EXPECT_TRUE(sps->chroma_phase_x_plus1_flag);
    EXPECT_EQ(sps->chroma_phase_y_plus1, 1);
    EXPECT_FALSE(sps->seq_tcoeff_level_prediction_flag);
    EXPECT_FALSE(sps->slice_header_restriction_flag);
    EXPECT_FALSE(sps->svc_vui_parameters_present_flag);
    QelDataBufferDestruct(&buf);
}

// Coded slice extension headers (type 20) read back by the decoder's parser
// from the subset SPS and PPS the encoder announces: EP and EI slices, IDR
// and reference or not, CAVLC and CABAC, skipped slices with their
// macroblock count, and every inter-layer element.
TEST(EncSyntax, SvcSliceHeaderParsesBack)
{
    // The encoder's PPS is copied bytewise into the decoder's list further down. This stops a
    // difference in size only; the order of the members has to stay the same as well.
    static_assert(sizeof(QelH264Pps) == sizeof(QelH264EncPps));
    struct Case
    {
        uint8_t sliceType, idr, refIdc, cabac, skip, interLayerDeblock, temporalId;
    };
    // Slice type 10 is EP and 12 is EI. Inter-layer deblocking takes 0, 1 and 2 because 1 leaves
    // the two offsets out of the header.
    const Case cases[] = {
        {10, 0, 2, 0, 0, 2, 0}, {10, 0, 0, 1, 0, 1, 3}, {12, 1, 3, 0, 0, 2, 0},
        {12, 1, 3, 1, 1, 0, 0}, {10, 0, 2, 1, 1, 2, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("slice type " + std::to_string(c.sliceType) + (c.cabac ? " CABAC" : "") +
                     (c.skip ? " skipped" : ""));
        QelH264Sps sps{};
        QelH264EncInitSps_(&sps, 1, 352, 288, 30, 0, false, c.cabac, false, 1, 1);
        QelH264EncPps pps{};
        QelInitPps(&pps, 1, 1, c.cabac, 30, 0);
        QelH264EncSLyrData lyr{};
        lyr.sps = &sps;
        lyr.pps = &pps;
        lyr.nalRefIdc = c.refIdc;
        lyr.nalUnitType = 20;
        lyr.idrFlag = c.idr;
        lyr.dependencyId = 1;
        lyr.nalTemporalId = c.temporalId;
        lyr.frameNum = c.idr ? 0 : 77;
        lyr.idrPicId = 5;
        lyr.refDqId = 0;
        lyr.interLayerDeblockIdc = c.interLayerDeblock;
        lyr.interLayerAlphaOffset = -2;
        lyr.interLayerBetaOffset = 3;
        auto slice = std::make_unique<QelSlice>();
        memset(slice.get(), 0, sizeof(QelSlice));
        QelSlice& sh = *slice;
        // A skipped slice here covers the whole picture, 395 + 1 = 396 macroblocks, and so must
        // start at 0. The others start at 23 to send a value that is not zero.
        sh.first_mb_in_slice = c.skip ? 0 : 23;
        sh.frame_num = lyr.frameNum;
        sh.slice_type = c.sliceType;
        sh.num_ref_idx_active_override_flag = 1;
        sh.num_ref_idx_l0_active_minus1 = 1;
        sh.qp = 27; // slice_qp_delta -3 from pic_init_qp 30
        sh.slice_alpha_c0_offset_div2 = 2;
        sh.slice_beta_offset_div2 = -1;
        sh.slice_skip_flag = c.skip;
        sh.num_mbs_in_slice_minus1 = 395;
        // These flags decide which others are sent. With adaptive base mode on, its default is
        // left out. Adaptive motion prediction stays 0, so its default is sent and compared below.
        // Adaptive residual prediction is on, so the default residual flag set here is not sent,
        // and it is not compared.
        sh.adaptive_base_mode_flag = 1;
        sh.default_motion_prediction_flag = 1;
        sh.adaptive_residual_prediction_flag = 1;
        sh.default_residual_prediction_flag = 1;
        sh.scan_idx_end = 15;
        uint8_t buf[64] = {};
        QelBitstreamConstruct(&sh.bs, buf, sizeof buf);
        const uint32_t bits = QelPutSliceHeaderSvc(&lyr, &sh, false);
        ASSERT_FALSE(QelBitstreamHasOverrun(&sh.bs));

        // The decoder's side: the parameter sets by id, the NAL header read.
        std::vector<QelH264Sps> spsList(32);
        // The lists are indexed by parameter set id, and both the SPS and the PPS above have id 1.
        // 32 and 256 entries cover every id the standard allows.
        spsList[1] = sps;
        std::vector<QelH264Pps> ppsList(256);
        memcpy(&ppsList[1], &pps, sizeof pps);
        auto layer = std::make_unique<QelH264DecSLyrData>();
        memset(layer.get(), 0, sizeof(QelH264DecSLyrData));
        layer->numMbs = 396;
        auto read = std::make_unique<QelSlice>();
        memset(read.get(), 0, sizeof(QelSlice));
        // Slice data follows the header.
        QelBitstreamConstruct(&read->bs, buf, (bits + 7) / 8 + 1);
        EXPECT_EQ(QelGetBits(&read->bs, 8), uint32_t(c.refIdc << 5 | 20));
        QelH264NalUnitHeader h{};
        ASSERT_EQ(QelGetNalUnitHeaderSvc(&read->bs, &h), QEL_H264_STATUS_Success);
        EXPECT_EQ(h.temporal_id, c.temporalId);
        EXPECT_EQ(h.dependency_id, 1);
        // The slice header parser takes the NAL header's fields from the layer, so they are copied
        // over before it is called.
        layer->nal_ref_idc = c.refIdc;
        layer->nal_unit_type = 20;
        layer->idr_flag = h.idr_flag;
        layer->dependency_id = h.dependency_id;
        layer->quality_id = h.quality_id;
        layer->temporal_id = h.temporal_id;
        layer->no_inter_layer_pred_flag = h.no_inter_layer_pred_flag;
        // A first slice activates the subset SPS.
        ASSERT_EQ(QelGetSliceHeaderSvc(spsList.data(), ppsList.data(), layer.get(), read.get()),
                  QEL_H264_STATUS_SpsChanged);
        const QelSlice& r = *read;
        // Although the status above is not Success, the header has been read to its end: the
        // reader stops at the very bit where the writer did, counted from the NAL header byte.
        EXPECT_EQ(read->bs.position, uint64_t(bits));
        EXPECT_EQ(r.first_mb_in_slice, sh.first_mb_in_slice);
        EXPECT_EQ(r.slice_type, c.sliceType);
        EXPECT_EQ(r.frame_num, lyr.frameNum);
        if (c.idr)
        {
            EXPECT_EQ(layer->idr_pic_id, 5);
        }
        if (c.sliceType == 10)
        {
            EXPECT_EQ(r.num_ref_idx_l0_active_minus1, 1);
        }
        EXPECT_EQ(r.qp, 30 - 3);
        EXPECT_EQ(r.disable_deblocking_filter_idc, 0);
        EXPECT_EQ(r.slice_alpha_c0_offset_div2, 2);
        EXPECT_EQ(r.slice_beta_offset_div2, -1);
        EXPECT_EQ(layer->ref_layer_dq_id, 0);
        EXPECT_EQ(layer->disable_inter_layer_deblocking_filter_idc, c.interLayerDeblock);
        if (c.interLayerDeblock != 1)
        {
            EXPECT_EQ(layer->inter_layer_slice_alpha_c0_offset_div2, -2);
            EXPECT_EQ(layer->inter_layer_slice_beta_offset_div2, 3);
        }
        EXPECT_EQ(layer->constrained_intra_resampling_flag, 0);
        EXPECT_EQ(r.slice_skip_flag, c.skip);
        // A skipped slice's header carries its macroblock count in place of the prediction flags
        // and scan range, so the remaining checks do not apply to it.
        if (c.skip)
        {
            EXPECT_EQ(r.num_mbs_in_slice_minus1, 395u);
            continue;
        }
        EXPECT_EQ(r.adaptive_base_mode_flag, 1);
        EXPECT_EQ(r.adaptive_motion_prediction_flag, 0);
        EXPECT_EQ(r.default_motion_prediction_flag, 1);
        EXPECT_EQ(r.adaptive_residual_prediction_flag, 1);
        EXPECT_EQ(r.scan_idx_start, 0);
        EXPECT_EQ(r.scan_idx_end, 15);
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
    // 00 00 03 is itself a pattern that emulation prevention would escape. A second conversion of
    // it would give five bytes, 40 bits, instead of the 32 checked below.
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
    // The vector keeps its 1024 bytes after parsing, so a caller has to take the length of the
    // RBSP from the return value.
    out->assign(1024, 0);
    QelBitstreamConstruct(&in, QelDataBufferGetData(buf), QelDataBufferGetLength(buf));
    QelBitstreamConstruct(&rbsp, out->data(), out->size());
    // 9 does not fit the two bits of the field, so reading 0 afterwards proves that the parser
    // wrote it.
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
    // One size byte is enough while the sum stays below 255. The text buffer of 128 bytes keeps it
    // to 144 at most.
    EXPECT_EQ(rbsp[1], 16 + length);
    EXPECT_EQ(memcmp(rbsp.data() + 2, QEL_H264_CODEC_VERSION_SEI_UUID, 16), 0);
    // The text starts after the type byte, the size byte and the 16 bytes of uuid: 1 + 1 + 16 =
    // 18.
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
    // The encoder will point at this local and, through it, at upperPps. Both are destroyed before
    // e, which works because the fixture's destructor touches only the mutex.
    QelH264EncSLyrData upper{};
    e.lyr.tMode = upper.tMode = 2;
    e.lyr.mbWidth = 11;
    e.lyr.mbHeight = 9;
    upper.mbWidth = 22;
    upper.mbHeight = 18;
    upper.dependencyId = 1;
    upper.lowerLyr = &e.lyr;
    // A PPS id of its own lets the message tell the layers apart: the parsed delta is 0 for the
    // lower layer and 1 for the upper.
    QelH264EncPps upperPps = e.pps;
    upperPps.pic_parameter_set_id = 1;
    upper.pps = &upperPps;
    e.enc->numSQLyrs = 2;
    e.enc->sqLyrData[1] = &upper;
    e.enc->spsIdx[1] = 1;
    e.enc->fps = 30;
    // The fixture does not construct this message, so the test does so before asking for the SEI
    // and destructs it at the end.
    ASSERT_NE(
        QelH264SvcScalabilityInfoSeiConstruct(&e.enc->scalabilityInfoSei, 24, e.allocator.Get()),
        nullptr);
    QelDataBuffer buf, rbspBuf;
    QelDataBufferConstruct(&buf, 1024, e.allocator.Get());
    ASSERT_EQ(QelH264EncoderGetSei_(e.enc.get(), 24, &buf), QEL_H264_STATUS_Success);
    std::vector<uint8_t> rbsp;
    const size_t n = SeiRbsp(&buf, &rbsp);
    // The SEI parser takes a data buffer, so the RBSP is copied into one of exactly its length,
    // without the vector's unused tail.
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
        // Entries run through the temporal levels first, then the layers. Entry 6 is level 2 of
        // the upper layer, with layer_id 1 * 128 + 2 = 130.
        const uint32_t t = i % 4, d = i / 4;
        EXPECT_EQ(l->temporal_id, t);
        EXPECT_EQ(l->dependency_id, d);
        EXPECT_EQ(l->layer_id, d * 128 + t);
        // The rate is in frames per 256 seconds: 256 * 30 = 7680 at level 3, and half of that,
        // 3840, below it.
        EXPECT_EQ(l->avg_frm_rate, t < 3 ? 128 * 30 : 256 * 30);
        // One dependency on the level below in the same layer, unless t is 0, and one on the lower
        // layer, if there is one. Entry 0 has none, entry 6 has two.
        EXPECT_EQ(l->num_directly_dependent_layers, (t > 0) + d);
        if (d == 1)
        {
            // The dependency in the same layer is listed first, which pushes the lower layer's
            // entry to index 1 except at level 0. For entry 6 it is 2, the layer_id of entry 2.
            EXPECT_EQ(l->dependent_layer_id[(t > 0) ? 1 : 0], t) << i;
        }
        EXPECT_EQ(l->pic_parameter_set_id_delta[0], d);
    }
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    QelH264SvcScalabilityInfoSeiDestruct(&e.enc->scalabilityInfoSei);
    QelDataBufferDestruct(&rbspBuf);
    QelDataBufferDestruct(&buf);
}

// ffmpeg's trace of a stream held in memory, by element name.
std::map<std::string, std::vector<long>> TraceHeaders(const std::vector<uint8_t>& stream)
{
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/enc-syntax-trace.264";
    std::map<std::string, std::vector<long>> values;
    FILE* f = fopen(path.c_str(), "wb");
    // An ASSERT cannot be used in a function that returns a value, hence the separate return
    // below.
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
        return values;
    fwrite(stream.data(), 1, stream.size(), f);
    // The file has to be closed before ffmpeg opens it, or buffered bytes could be missing from
    // the trace.
    fclose(f);
    for (const auto& [name, value] : qel_enc_test::TraceHeaders(path))
        values[name].push_back(value);
    return values;
}

// One row of encoder settings and the elements expected from them. A negative cropRight means that
// no cropping is expected, and cropBottom is then not looked at.
struct SpsCase
{
    uint32_t width, height, fps;
    bool cabac, transform8x8;
    uint16_t sarWidth, sarHeight;
    long profile, level, cropRight, cropBottom;
};

// Profiles, levels by macroblock count and frame rate, cropping and the
// aspect-ratio VUI, as ffmpeg reads them from the parameter sets.
TEST(EncSyntax, ParameterSetsAsFfmpegTracesThem)
{
    // Rows next to each other sit on either side of a limit. 396 macroblocks at 15 frames are 5940
    // a second and fit level 12's 6000; at 16 they are 6336 and need level 13. CABAC rows do not
    // go below level 22 here, even at 99 macroblocks.
    const SpsCase cases[] = {
        {176, 144, 15, false, false, 1, 1, 66, 12, -1, -1}, // 99 macroblocks
        {176, 144, 15, true, false, 1, 1, 77, 22, -1, -1},
        {352, 288, 15, false, false, 1, 1, 66, 12, -1, -1}, // 396
        {352, 288, 16, false, false, 1, 1, 66, 13, -1, -1},
        {352, 288, 16, true, false, 1, 1, 77, 22, -1, -1},
        {350, 288, 15, false, false, 2, 1, 66, 12, 1, 0},
        {640, 368, 30, false, true, 1, 1, 100, 30, -1, -1},  // 920
        {1280, 720, 30, true, false, 1, 1, 77, 40, -1, -1},  // 3600
        {144, 6544, 30, false, false, 1, 1, 66, 50, -1, -1}, // 9 x 409 = 3681
        {1366, 768, 30, false, true, 16, 11, 100, 50, 5, 0},
    };
    for (const SpsCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.fps) + (c.cabac ? " CABAC" : ""));
        Encoder e(c.width, c.height, c.sarWidth, c.sarHeight, c.fps, c.cabac, c.transform8x8);
        // ffmpeg finds the units in the raw file by their start codes.
        e.enc->cfg.annexB = true;
        std::vector<uint8_t> stream;
        QelDataBuffer buf;
        QelDataBufferConstruct(&buf, 1024, e.allocator.Get());
        ASSERT_EQ(QelH264EncoderGetSeqParamSet(e.enc.get(), 0, &buf), QEL_H264_STATUS_Success);
        // Copied out at once, because the same buffer receives the PPS next.
        stream.insert(stream.end(), QelDataBufferGetData(&buf),
                      QelDataBufferGetData(&buf) + QelDataBufferGetLength(&buf));
        uint32_t n = 0;
        ASSERT_EQ(QelH264EncoderGetPicParamSets(e.enc.get(), 0, &buf, &n), QEL_H264_STATUS_Success);
        stream.insert(stream.end(), QelDataBufferGetData(&buf),
                      QelDataBufferGetData(&buf) + QelDataBufferGetLength(&buf));
        QelDataBufferDestruct(&buf);
        auto v = TraceHeaders(stream);
        // Gives -99 both for an element that is absent and for one traced more than once, so a
        // parameter set written twice fails too.
        const auto one = [&](const char* name) { return v[name].size() == 1 ? v[name][0] : -99; };
        EXPECT_EQ(one("profile_idc"), c.profile);
        EXPECT_EQ(one("level_idc"), c.level);
        // Rounded up to whole macroblocks: (1366 + 15) / 16 = 86, so 85 is expected.
        EXPECT_EQ(one("pic_width_in_mbs_minus1"), long((c.width + 15) / 16) - 1);
        EXPECT_EQ(one("pic_height_in_map_units_minus1"), long((c.height + 15) / 16) - 1);
        EXPECT_EQ(one("frame_cropping_flag"), c.cropRight >= 0 ? 1 : 0);
        if (c.cropRight >= 0)
        {
            EXPECT_EQ(one("frame_crop_right_offset"), c.cropRight);
            EXPECT_EQ(one("frame_crop_bottom_offset"), c.cropBottom);
        }
        const bool square = c.sarWidth == c.sarHeight;
        EXPECT_EQ(one("vui_parameters_present_flag"), square ? 0 : 1);
        if (!square)
        {
            // 255 says that the ratio is given explicitly by the width and height that follow,
            // rather than by a table entry.
            EXPECT_EQ(one("aspect_ratio_idc"), 255);
            EXPECT_EQ(one("sar_width"), c.sarWidth);
            EXPECT_EQ(one("sar_height"), c.sarHeight);
        }
        EXPECT_EQ(one("entropy_coding_mode_flag"), c.cabac ? 1 : 0);
        // The flag belongs to the optional end of the PPS, which is written only with the 8x8
        // transform on. Without it the element must be missing, not 0.
        EXPECT_EQ(one("transform_8x8_mode_flag"), c.transform8x8 ? 1 : -99);
    }
}

} // namespace
