// Slice headers (AVC and SVC), the prefix NAL unit and the slice trailing
// bits. Values come from the layer's NAL header fields, its reference-list
// and marking record (filled by the frame list) and the slice record.
#include "QelH264EncSyntax.h"
#include "SDK/Qel/Os/QelAssert.h"

const int8_t tblDblkBOffset[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6,
                                   6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 4, 3, 2, 1, 0};

namespace
{

// Slice types of enhancement layers are held 10 higher than they are written: 10 goes out as 0
// (P), 12 as 2 (I).
constexpr uint8_t kSvcOffset = 10;

// The temporal id comes from nalTemporalId, the value meant for the stream, not from the layer
// index temporalId. Fields not assigned here stay 0 through the empty initialiser.
QelH264NalUnitHeader NalHeader(const QelH264EncSLyrData* lyr, uint8_t nalUnitType)
{
    QelH264NalUnitHeader h{};
    h.nal_ref_idc = lyr->nalRefIdc;
    h.nal_unit_type = nalUnitType;
    h.idr_flag = lyr->idrFlag;
    h.no_inter_layer_pred_flag = lyr->noInterLayerPredFlag;
    h.dependency_id = lyr->dependencyId;
    h.quality_id = lyr->qualityId;
    h.temporal_id = lyr->nalTemporalId;
    h.output_flag = 1;
    return h;
}

// Writes the commands up to and including the terminator. The record must hold a terminator (3)
// within its 16 entries, as none is added here. With entries 0 then 3 and a difference of 0, the
// bits are 1 for the flag, 1 and 1 for the first command and 5 for the terminator, 8 in all.
uint32_t PutRefPicListModification(QelBitstream* bs, const QelRefPicCtrl& c)
{
    uint32_t bits = QelPutBits(bs, c.ref_pic_list_modification_flag_l0, 1);
    if (!c.ref_pic_list_modification_flag_l0)
        return bits;
    for (uint32_t i = 0; i < 16; ++i)
    {
        const uint8_t idc = c.modification_of_pic_nums_idc[i];
        bits += QelPutUe8(bs, idc);
        if (idc == 0 || idc == 1)
            bits += QelPutUe16(bs, c.abs_diff_pic_num_minus1[i]);
        else if (idc == 2)
            bits += QelPutUe8(bs, c.long_term_pic_num_mod[i]);
        else
            break;
    }
    return bits;
}

// An IDR picture empties the reference buffer anyway, so it carries two flags and no operations.
// Otherwise the operation list must end with a 0, which is written too.
uint32_t PutDecRefPicMarking(QelBitstream* bs, const QelRefPicCtrl& c, bool idr)
{
    if (idr)
        return QelPutBits(bs, c.no_output_of_prior_pics_flag, 1) +
               QelPutBits(bs, c.long_term_reference_flag, 1);
    uint32_t bits = QelPutBits(bs, c.adaptive_ref_pic_marking_mode_flag, 1);
    if (!c.adaptive_ref_pic_marking_mode_flag)
        return bits;
    for (uint32_t i = 0; i < 16; ++i)
    {
        const uint8_t op = c.memory_management_control_operation[i];
        bits += QelPutUe8(bs, op);
        // Separate tests rather than a chain, because operation 3 takes two operands, the picture
        // difference first and then the long-term index. Operation 5 has none.
        if (op == 1 || op == 3)
            bits += QelPutUe16(bs, c.difference_of_pic_nums_minus1[i]);
        if (op == 2)
            bits += QelPutUe8(bs, c.long_term_pic_num[i]);
        if (op == 3 || op == 6)
            bits += QelPutUe8(bs, c.long_term_frame_idx[i]);
        if (op == 4)
            bits += QelPutUe8(bs, c.max_long_term_frame_idx_plus1[i]);
        if (op == 0)
            break;
    }
    return bits;
}

// slice_qp_delta, then the deblocking syntax with the slice's own mode: the
// slice thread sets the one the encoder filters its reference with.
uint32_t PutQpAndDeblocking(QelBitstream* bs, const QelH264EncSLyrData* lyr, QelSlice* s)
{
    QEL_ASSERT(s->qp <= 51);
    // The decoder adds the delta to 26 plus pic_init_qp_minus26, so s->qp must be final before the
    // header is written. QP 30 with pic_init_qp_minus26 at 2 gives a delta of 2.
    s->slice_qp_delta = int8_t(int(s->qp) - 26 - lyr->pps->pic_init_qp_minus26);
    uint32_t bits = QelPutSe8(bs, s->slice_qp_delta);
    // Without this syntax a decoder assumes mode 0 and zero offsets.
    if (!lyr->pps->deblocking_filter_control_present_flag)
        return bits;
    // Mode 1 turns the filter off, and the syntax then has no offsets.
    if (s->disable_deblocking_filter_idc == 1)
        return bits + QelPutUe8(bs, 1);
    bits += QelPutUe8(bs, s->disable_deblocking_filter_idc);
    bits += QelPutSe8(bs, s->slice_alpha_c0_offset_div2);
    bits += QelPutSe8(bs, s->slice_beta_offset_div2);
    return bits;
}

// Fields common to both header kinds. Neither picture order count nor field syntax is written, so
// the SPS in use must be one that calls for neither.
uint32_t PutHeaderStart(QelBitstream* bs, const QelH264EncSLyrData* lyr, const QelSlice* s,
                        uint8_t sliceType, bool idr, bool annexB)
{
    uint32_t bits = QelPutUe16(bs, uint16_t(s->first_mb_in_slice));
    bits += QelPutUe8(bs, sliceType);
    bits += QelPutUe8(bs, lyr->pps->pic_parameter_set_id);
    // The fixed width of 8 bits has to match log2_max_frame_num in the SPS; frame number 260 goes
    // out as 4.
    bits += QelPutBits(bs, s->frame_num & 255, 8);
    if (idr)
        bits += QelPutUe16(bs, lyr->idrPicId);
    if (lyr->pps->redundant_pic_cnt_present_flag)
        bits += QelPutUe8(bs, 0);
    (void)annexB;
    return bits;
}

} // namespace

// slice_type and qp are left alone and must be set separately.
void QelInitSliceHeader(QelH264EncSLyrData* sqLyrData, QelSlice* sh)
{
    sh->first_mb_in_slice = 0;
    sh->frame_num = sqLyrData->frameNum;
    sh->num_ref_idx_active_override_flag = 1;
    const uint32_t active = sqLyrData->frameList ? sqLyrData->frameList->numRefIdxL0 : 0;
    // With no frame list or no active reference the count is 0, and subtracting 1 would wrap to
    // 255.
    sh->num_ref_idx_l0_active_minus1 = uint8_t(active > 0 ? active - 1 : 0);
    sh->cabac_init_idc = 0;
    sh->slice_qp_delta = 0;
    sh->disable_deblocking_filter_idc = 0;
    sh->slice_alpha_c0_offset_div2 = 0;
    sh->slice_beta_offset_div2 = 0;
    sh->slice_skip_flag = 0;
    sh->num_mbs_in_slice_minus1 = 0;
    sh->scan_idx_start = 0;
    sh->scan_idx_end = 15;
    const bool upper = sqLyrData->dependencyId != 0 || sqLyrData->qualityId != 0;
    // In enhancement layers base mode and residual prediction are signalled per macroblock, while
    // motion prediction is fixed on by its default. In the base layer these flags are all 0.
    sh->adaptive_base_mode_flag = upper;
    sh->default_base_mode_flag = 0;
    sh->adaptive_motion_prediction_flag = 0;
    sh->default_motion_prediction_flag = upper;
    sh->adaptive_residual_prediction_flag = upper;
    sh->default_residual_prediction_flag = upper;
}

// Returns the bits written, or 0 if the buffer was too small. A non-reference unit with a start
// code takes 32 + 8 + 24 = 64 bits; a reference one adds a byte for two flags and the trailing
// bits.
uint32_t QelPutPrefixNalUnit(QelBitstream* bs, const QelH264EncSLyrData* sqLyrData, bool annexB)
{
    const uint64_t start = bs->position;
    if (annexB)
        QelPutBits(bs, 1, 32);
    QelPutNalUnitHeader(bs, sqLyrData->nalRefIdc, 14);
    const QelH264NalUnitHeader h = NalHeader(sqLyrData, 14);
    QelPutNalUnitHeaderSvc(bs, &h);
    if (sqLyrData->nalRefIdc != 0)
    {
        QelPutBits(bs, 0, 1); // store_ref_base_pic_flag
        QelPutBits(bs, 0, 1); // additional_prefix_nal_unit_extension_flag
        QelPutTrailingBits(bs);
    }
    return QelBitstreamHasOverrun(bs) ? 0 : uint32_t(bs->position - start);
}

QelH264Status QelH264EncoderGetPrefixNalUnit(QelH264Encoder* encoder, QelDataBuffer* dataBuffer)
{
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidCodec;
    QelBitstream bs;
    QelBitstreamConstruct(&bs, QelDataBufferGetData(dataBuffer),
                          QelDataBufferGetCapacity(dataBuffer));
    const uint32_t bits =
        QelPutPrefixNalUnit(&bs, encoder->sqLyrData[0], QelH264EncCfgIsAnnexB(&encoder->cfg));
    // The buffer's length is left as it was on this path.
    if (bits == 0)
        return QEL_H264_STATUS_DataBufferSizeTooSmall;
    // The division is exact, because the unit ends on a byte boundary with or without its payload.
    QelDataBufferSetLength(dataBuffer, bits / 8);
    return QEL_H264_STATUS_Success;
}

uint32_t QelPutSliceHeaderAvc(const QelH264EncSLyrData* sqLyrData, QelSlice* slice, bool annexB)
{
    QelBitstream* bs = &slice->bs;
    const uint64_t start = bs->position;
    QEL_ASSERT(slice->slice_type != 3 && slice->slice_type != 4);
    if (annexB)
        QelPutBits(bs, 1, 32);
    QelPutNalUnitHeader(bs, sqLyrData->nalRefIdc, sqLyrData->nalUnitType);
    // In the base layer the NAL unit type itself tells a decoder that idr_pic_id follows.
    const bool idr = sqLyrData->nalUnitType == 5;
    PutHeaderStart(bs, sqLyrData, slice, slice->slice_type, idr, annexB);
    const QelRefPicCtrl& c = sqLyrData->refListState;
    if (slice->slice_type == 0)
    {
        QelPutBits(bs, slice->num_ref_idx_active_override_flag, 1);
        if (slice->num_ref_idx_active_override_flag)
            QelPutUe8(bs, slice->num_ref_idx_l0_active_minus1);
    }
    if (slice->slice_type != 2)
        PutRefPicListModification(bs, c);
    if (sqLyrData->nalRefIdc != 0)
        PutDecRefPicMarking(bs, c, idr || sqLyrData->idrFlag);
    if (sqLyrData->pps->entropy_coding_mode_flag && slice->slice_type != 2)
        QelPutUe8(bs, slice->cabac_init_idc);
    PutQpAndDeblocking(bs, sqLyrData, slice);
    return uint32_t(bs->position - start);
}

// Type 20 does not reveal an IDR picture, so idrFlag, also sent in the header extension, decides
// that here. The fields written match a subset SPS whose slice_header_restriction_flag is 0.
uint32_t QelPutSliceHeaderSvc(const QelH264EncSLyrData* sqLyrData, QelSlice* slice, bool annexB)
{
    QelBitstream* bs = &slice->bs;
    const uint64_t start = bs->position;
    QEL_ASSERT(slice->slice_type >= kSvcOffset);
    const uint8_t type = uint8_t(slice->slice_type - kSvcOffset);
    if (annexB)
        QelPutBits(bs, 1, 32);
    QelPutNalUnitHeader(bs, sqLyrData->nalRefIdc, 20);
    const QelH264NalUnitHeader h = NalHeader(sqLyrData, 20);
    QelPutNalUnitHeaderSvc(bs, &h);
    PutHeaderStart(bs, sqLyrData, slice, type, sqLyrData->idrFlag, annexB);
    const QelRefPicCtrl& c = sqLyrData->refListState;
    // Quality layers above 0 share the reference list and marking of quality 0 in the same
    // dependency layer, so their headers omit both.
    if (sqLyrData->qualityId == 0)
    {
        if (type == 0)
        {
            QelPutBits(bs, slice->num_ref_idx_active_override_flag, 1);
            if (slice->num_ref_idx_active_override_flag)
                QelPutUe8(bs, slice->num_ref_idx_l0_active_minus1);
        }
        if (type != 2)
            PutRefPicListModification(bs, c);
        if (sqLyrData->nalRefIdc != 0)
        {
            PutDecRefPicMarking(bs, c, sqLyrData->idrFlag);
            QelPutBits(bs, 0, 1); // store_ref_base_pic_flag
        }
    }
    if (sqLyrData->pps->entropy_coding_mode_flag && type != 2)
        QelPutUe8(bs, slice->cabac_init_idc);
    PutQpAndDeblocking(bs, sqLyrData, slice);
    if (!sqLyrData->noInterLayerPredFlag)
    {
        if (sqLyrData->qualityId == 0)
            QelPutUe8(bs, sqLyrData->refDqId);
        QelPutUe8(bs, sqLyrData->interLayerDeblockIdc);
        if (sqLyrData->interLayerDeblockIdc != 1)
        {
            QelPutSe8(bs, sqLyrData->interLayerAlphaOffset);
            QelPutSe8(bs, sqLyrData->interLayerBetaOffset);
        }
        QelPutBits(bs, 0, 1); // constrained_intra_resampling_flag
        QelPutBits(bs, slice->slice_skip_flag, 1);
        // QelEncodeSlice sets this count before the header goes out; macroblocks 40 to 98 give 58.
        if (slice->slice_skip_flag)
            QelPutUe16(bs, uint16_t(slice->num_mbs_in_slice_minus1));
        else
        {
            // A default is written only where its adaptive flag is 0. The values from
            // QelInitSliceHeader for an enhancement layer produce the four bits 1011: adaptive
            // base mode, no adaptive motion prediction, its default of 1, adaptive residual
            // prediction.
            QelPutBits(bs, slice->adaptive_base_mode_flag, 1);
            if (!slice->adaptive_base_mode_flag)
                QelPutBits(bs, slice->default_base_mode_flag, 1);
            if (!slice->default_base_mode_flag)
            {
                QelPutBits(bs, slice->adaptive_motion_prediction_flag, 1);
                if (!slice->adaptive_motion_prediction_flag)
                    QelPutBits(bs, slice->default_motion_prediction_flag, 1);
            }
            QelPutBits(bs, slice->adaptive_residual_prediction_flag, 1);
            if (!slice->adaptive_residual_prediction_flag)
                QelPutBits(bs, slice->default_residual_prediction_flag, 1);
        }
    }
    // A skipped slice codes no coefficients and so has no scan range.
    if (!slice->slice_skip_flag)
    {
        QelPutBits(bs, slice->scan_idx_start, 4);
        QelPutBits(bs, slice->scan_idx_end, 4);
    }
    return uint32_t(bs->position - start);
}

// Must follow the last slice data, and for CABAC also QelEncCabacEnd_: that branch adds no stop
// bit of its own, only zeros up to the byte boundary. At 5 bits into a byte it adds 3.
uint32_t QelPutSliceTrailingBits(QelBitstream* bs, bool cabac)
{
    const uint64_t start = bs->position;
    if (!cabac)
        QelPutTrailingBits(bs);
    else
    {
        if (bs->position % 8 != 0)
            QelPutBits(bs, 0, 8 - uint32_t(bs->position % 8));
        // cabac_zero_word: a NAL unit may not end in a zero byte, so the word
        // goes out with its emulation-prevention byte already in place, and
        // the caller's conversion starts behind it.
        QelMakeRbsp(bs);
        // The earlier bytes have to be converted before this, since the position set next marks
        // everything up to here as done.
        QelPutBits(bs, 0x000003, 24);
        bs->epbConvertedPos = bs->byteIndex;
        // The last byte written is 3, so no run of zeros carries over.
        bs->epbZeroCount = 0;
    }
    return uint32_t(bs->position - start);
}
