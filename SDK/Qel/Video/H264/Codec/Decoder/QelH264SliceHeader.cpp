// Slice headers of the base layer and of the enhancement layers, read into
// the slice record and the layer record.
#include <cstring>

#include "QelH264DecoderInternal.h"

namespace
{

uint8_t Flag(QelBitstream* bs)
{
    return static_cast<uint8_t>(QelGetOneBit(bs));
}

// The store keeps at most 16 reference pictures plus the current one; the
// picture order count field and the cropped view must be representable.
bool SpsUsable(const QelH264Sps* sps)
{
    // With log2_max_pic_order_cnt_lsb_minus4 at 12 the field is 12 + 4 = 16 bits long, the most
    // that the uint16_t pic_order_cnt_lsb filled by ReadStart can hold.
    if (sps->num_ref_frames > 16)
        return false;
    if (sps->pic_order_cnt_type == 0 && sps->log2_max_pic_order_cnt_lsb_minus4 > 12)
        return false;
    // Crop offsets count pairs of luma samples, hence the factor 2 below. With 68 rows of
    // macroblocks the height is 1088, and a bottom offset of 4 removes 8 lines and leaves 1080.
    // The comparison is strict, so a crop that leaves no sample is refused too.
    const uint32_t width = (sps->pic_width_in_mbs_minus1 + 1u) * 16;
    const uint32_t height = (sps->pic_height_in_map_units_minus1 + 1u) * 16;
    const uint32_t cropX = 2u * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
    const uint32_t cropY = 2u * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
    return cropX < width && cropY < height;
}

// Steps shared by both headers: slice type, parameter sets, activation,
// frame_num, idr_pic_id, picture order count and redundant_pic_cnt.
QelH264Status ReadStart(QelH264Sps* spsList, QelH264Pps* ppsList, QelH264DecSLyrData* layer,
                        QelSlice* slice, bool svc, bool idr, bool* activated)
{
    // The fields must be read in this order, since each has a length or a presence that depends on
    // what came before: the PPS id leads to the SPS, and the SPS gives the width of frame_num and
    // of the picture order count. Fields already written stay written when a later step fails.
    QelBitstream* bs = &slice->bs;
    uint16_t firstMb = 0;
    QelGetUe16(bs, &firstMb);
    slice->first_mb_in_slice = firstMb;
    // Uses the numMbs the record holds on entry, because the SPS of this slice is not known until
    // the PPS id has been read. The result is signed.
    slice->mbsLeft = static_cast<int32_t>(layer->numMbs - slice->first_mb_in_slice);
    uint8_t type = 0;
    QelGetUe8(bs, &type);
    if (type >= 5)
        type = static_cast<uint8_t>(type - 5);
    slice->slice_type = svc ? static_cast<uint8_t>(type + 10) : type;
    // Tests the type before the 10 is added, so one condition serves both headers. Only P (0) and
    // I (2) pass; B, SP and SI slices are refused here.
    if (type != 0 && type != 2)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: %u",
                      QelH264StatusGetString(QEL_H264_STATUS_UnsupportedSliceType),
                      slice->slice_type);
        return QEL_H264_STATUS_UnsupportedSliceType;
    }
    uint8_t ppsId = 0;
    QelGetUe8(bs, &ppsId);
    QelH264Pps* pps = &ppsList[ppsId];
    // The mask keeps the index within 0 to 31, the range of SPS ids in H.264.
    QelH264Sps* sps = &spsList[pps->seq_parameter_set_id & 31];
    if (svc)
    {
        // Profile 83 is Scalable Baseline and level_idc 50 is level 5.0. An enhancement layer
        // outside these is refused, while the base layer below only logs a mismatch and goes on.
        if (sps->profile_idc != 83 || sps->level_idc > 50)
        {
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "Unsupported profile_idc (%u) or level_idc (%u)",
                          sps->profile_idc, sps->level_idc);
            return QEL_H264_STATUS_UnsupportedSps;
        }
    }
    else if (sps->profile_idc != 66 || sps->level_idc > 50)
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "Not fully supported profile_idc (%u) or level_idc (%u), decoding might "
                      "have problems",
                      sps->profile_idc, sps->level_idc);
    // A record whose build failed is built again by the next slice.
    // So is one whose NAL header changes its role: a quality layer works in
    // the store of the layer below, any other layer in a store of its own.
    *activated = layer->sps != sps || layer->width == 0 ||
                 layer->widthInMbs != sps->pic_width_in_mbs_minus1 + 1 ||
                 layer->heightInMbs != sps->pic_height_in_map_units_minus1 + 1 ||
                 (layer->quality_id > 0) != (layer->qualityRole != 0);
    // Tested on every slice, not only on activation: a set of the same id
    // and picture size may have replaced the active one in place.
    if (!SpsUsable(sps))
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s",
                      QelH264StatusGetString(QEL_H264_STATUS_UnsupportedSps));
        return QEL_H264_STATUS_UnsupportedSps;
    }
    // Assigned after SpsUsable has accepted the set, so a refused SPS does not become the layer's.
    // The flag itself reaches the caller as SpsChanged, through EndTest.
    if (*activated)
        layer->sps = sps;
    // The length comes from the SPS, so the SPS must be resolved first: log2_max_frame_num_minus4
    // of 0 means a 4-bit field. The mask holds the value to 16 bits.
    slice->frame_num = QelGetBits(bs, sps->log2_max_frame_num_minus4 + 4u) & 0xFFFF;
    // Slices of the picture being decoded on other threads read the layer's
    // PPS: a slice of that picture naming another one is inconsistent and
    // must not replace it under them.
    if (layer->pps != pps)
    {
        // The picture counts as still open while macroblocks are missing and frame_num repeats.
        // With 40 of 99 macroblocks decoded and frame_num 7 in both records, another PPS is
        // refused; with frame_num 8 in the slice a new picture begins and the PPS is replaced.
        const bool continues =
            layer->mbsDecoded < layer->numMbs && layer->frame_num == slice->frame_num;
        if (continues && layer->pps != nullptr)
        {
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: PPS %u in a picture begun with PPS %u",
                          QelH264StatusGetString(QEL_H264_STATUS_InvalidSliceHeader), ppsId,
                          layer->pps->pic_parameter_set_id);
            return QEL_H264_STATUS_InvalidSliceHeader;
        }
        layer->pps = pps;
    }
    if (idr)
        QelGetUe16(bs, &layer->idr_pic_id);
    if (sps->pic_order_cnt_type == 0)
    {
        // At most 16 bits, as SpsUsable has checked, so the cast loses nothing. Picture order
        // count type 2 sends no field at all and passes both branches.
        layer->pic_order_cnt_lsb =
            static_cast<uint16_t>(QelGetBits(bs, sps->log2_max_pic_order_cnt_lsb_minus4 + 4u));
        if (pps->bottom_field_pic_order_in_frame_present_flag)
            QelGetSe32(bs, &layer->delta_pic_order_cnt_bottom);
    }
    else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag)
    {
        QelGetSe32(bs, &layer->delta_pic_order_cnt[0]);
        if (pps->bottom_field_pic_order_in_frame_present_flag)
            QelGetSe32(bs, &layer->delta_pic_order_cnt[1]);
    }
    if (pps->redundant_pic_cnt_present_flag)
    {
        // The value is dropped, but it must be read so that the bitstream stands at the next field
        // when the caller goes on.
        uint8_t redundant = 0;
        QelGetUe8(bs, &redundant);
    }
    return QEL_H264_STATUS_Success;
}

// Called for P and EP slices only. An override read here can be larger than the reference lists
// allow, so both callers run NumRefIdxValid before they use the count.
void ReadNumRefIdx(QelSlice* slice, const QelH264Pps* pps)
{
    QelBitstream* bs = &slice->bs;
    slice->num_ref_idx_active_override_flag = Flag(bs);
    if (slice->num_ref_idx_active_override_flag)
        QelGetUe8(bs, &slice->num_ref_idx_l0_active_minus1);
    else
        slice->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
}

// Reads the commands that reorder reference list 0. For intra slices no bit is read and the flag
// is cleared, so commands left from an earlier slice are not taken as current.
void ReadModification(QelBitstream* bs, QelRefPicCtrl* c, bool inter)
{
    c->ref_pic_list_modification_flag_l0 = inter ? Flag(bs) : 0;
    if (!c->ref_pic_list_modification_flag_l0)
        return;
    for (uint32_t i = 0; i < 16; ++i)
    {
        uint8_t idc = 0;
        QelGetUe8(bs, &idc);
        // Stored before the test for 3, so the terminator lands in the array and marks the end for
        // a reader. Commands 0, 4, 3 give idc[0] = 0, abs_diff_pic_num_minus1[0] = 4 and idc[1] =
        // 3; later entries keep old values.
        c->modification_of_pic_nums_idc[i] = idc;
        if (idc == 0 || idc == 1)
            QelGetUe16(bs, &c->abs_diff_pic_num_minus1[i]);
        else if (idc == 2)
            QelGetUe8(bs, &c->long_term_pic_num_mod[i]);
        if (idc == 3)
            return;
    }
    // Sixteen commands and then their 3, as an encoder duplicating every
    // reference for weighting writes them: the 3 is consumed (ue 3 is 00100).
    // A header whose 16th command is followed by other syntax keeps it.
    if (QelNextBits(bs, 5) == 0x4)
        QelSkipBits(bs, 5);
}

// Weights beyond 8 bits and denominators beyond 7 would overflow the
// weighting arithmetic; the caller refuses the slice.
bool ReadPredWeightTable(QelBitstream* bs, QelSlice* slice)
{
    // Fills the slice's own table; the callers copy it to the layer once it has been accepted.
    // When a value is out of range the loops stop at once and the rest of the table stays unread,
    // so the bitstream cannot be used further after false.
    QelPredWeightTable* t = &slice->predWeightTable;
    QelGetUe16(bs, &t->luma_log2_weight_denom);
    QelGetUe16(bs, &t->chroma_log2_weight_denom);
    bool ok = t->luma_log2_weight_denom <= 7 && t->chroma_log2_weight_denom <= 7;
    // Applied only to values read from the stream. The default weight for denominator 7 is 128,
    // which lies outside this range but is valid, and it is not tested.
    const auto inRange = [](int16_t v) { return v >= -128 && v <= 127; };
    // num_ref_idx_l0_active_minus1 of 2 gives 3 entries. The callers have already refused values
    // above 15; the cap at 16 keeps the loop inside the table independently of them.
    const uint32_t count =
        slice->num_ref_idx_l0_active_minus1 < 15 ? slice->num_ref_idx_l0_active_minus1 + 1u : 16u;
    for (uint32_t i = 0; i < count && ok; ++i)
    {
        t->luma_weight_l0_flag[i] = Flag(bs);
        // The default is a weight of one in fixed point: denominator 5 gives 32, which with offset
        // 0 leaves the prediction unchanged. It is written first and replaced only when the flag
        // is set.
        t->luma_weight_l0[i] = static_cast<int16_t>(1 << (t->luma_log2_weight_denom & 15));
        t->luma_offset_l0[i] = 0;
        if (t->luma_weight_l0_flag[i])
        {
            QelGetSe16(bs, &t->luma_weight_l0[i]);
            QelGetSe16(bs, &t->luma_offset_l0[i]);
            ok = inRange(t->luma_weight_l0[i]) && inRange(t->luma_offset_l0[i]);
        }
        t->chroma_weight_l0_flag[i] = Flag(bs);
        // One flag covers both chroma planes, but each has its own weight and offset: j is 0 for
        // Cb and 1 for Cr. The test of ok skips this when the luma values were already refused.
        for (uint32_t j = 0; j < 2 && ok; ++j)
        {
            t->chroma_weight_l0[i][j] =
                static_cast<int16_t>(1 << (t->chroma_log2_weight_denom & 15));
            t->chroma_offset_l0[i][j] = 0;
            if (t->chroma_weight_l0_flag[i])
            {
                QelGetSe16(bs, &t->chroma_weight_l0[i][j]);
                QelGetSe16(bs, &t->chroma_offset_l0[i][j]);
                ok = inRange(t->chroma_weight_l0[i][j]) && inRange(t->chroma_offset_l0[i][j]);
            }
        }
    }
    return ok;
}

void ReadMarking(QelBitstream* bs, QelRefPicCtrl* c, bool idr)
{
    // All three flags are cleared first because an IDR slice and a non-IDR slice each send only
    // some of them, and the record may still hold those of an earlier slice.
    c->no_output_of_prior_pics_flag = 0;
    c->long_term_reference_flag = 0;
    c->adaptive_ref_pic_marking_mode_flag = 0;
    if (idr)
    {
        c->no_output_of_prior_pics_flag = Flag(bs);
        c->long_term_reference_flag = Flag(bs);
        return;
    }
    c->adaptive_ref_pic_marking_mode_flag = Flag(bs);
    if (!c->adaptive_ref_pic_marking_mode_flag)
        return;
    // Operations end with 0, which is stored as well. Sixteen operations without a 0 fill the
    // array and leave no terminator in it, so a reader must also stop at 16.
    for (uint32_t i = 0; i < 16; ++i)
    {
        uint8_t op = 0;
        QelGetUe8(bs, &op);
        c->memory_management_control_operation[i] = op;
        // These are separate tests, not a chain, because operation 3 carries two operands: first
        // the picture number difference, then the long-term frame index. Their order here is the
        // order in the stream. Operation 5 has no operand.
        if (op == 1 || op == 3)
            QelGetUe16(bs, &c->difference_of_pic_nums_minus1[i]);
        if (op == 2)
            QelGetUe8(bs, &c->long_term_pic_num[i]);
        if (op == 3 || op == 6)
            QelGetUe8(bs, &c->long_term_frame_idx[i]);
        if (op == 4)
            QelGetUe8(bs, &c->max_long_term_frame_idx_plus1[i]);
        if (op == 0)
            break;
    }
}

QelH264Status InvalidHeader(const char* what)
{
    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: %s",
                  QelH264StatusGetString(QEL_H264_STATUS_InvalidSliceHeader), what);
    return QEL_H264_STATUS_InvalidSliceHeader;
}

// num_ref_idx_l0_active_minus1 indexes 17-entry lists.
bool NumRefIdxValid(const QelSlice* slice)
{
    // Must hold before the modification commands and the weight table are parsed, as both callers
    // arrange, because the count also sizes the weight table.
    return slice->num_ref_idx_l0_active_minus1 <= 15;
}

// QP, deblocking values and the end test shared by both headers.
QelH264Status ReadEnd(QelSlice* slice, QelH264DecSLyrData* layer, const QelH264Pps* pps, bool intra)
{
    QelBitstream* bs = &slice->bs;
    if (pps->entropy_coding_mode_flag && !intra)
        QelGetUe8(bs, &slice->cabac_init_idc);
    QelGetSe8(bs, &slice->slice_qp_delta);
    // The cast lets one comparison catch both ends. An initial value of 2 and a delta of -4 give
    // 24; -20 and -10 give -4, which wraps to 252 and fails the test against 51 like any QP that
    // is too high.
    const uint8_t qp = static_cast<uint8_t>(26 + pps->pic_init_qp_minus26 + slice->slice_qp_delta);
    slice->qp = qp;
    if (qp > 51)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "Invalid slice_qp_delta (%d) resulting in invalid QP value of %u",
                      slice->slice_qp_delta, qp);
        return QEL_H264_STATUS_InvalidQp;
    }
    // Reached only with a QP of 0 to 51, so a refused slice leaves the layer's previous QP in
    // place.
    layer->qp = qp;
    if (pps->deblocking_filter_control_present_flag)
    {
        QelGetUe8(bs, &slice->disable_deblocking_filter_idc);
        // The value 1 turns the filter off for the slice, and then the two offsets are not in the
        // stream.
        if (slice->disable_deblocking_filter_idc != 1)
        {
            QelGetSe8(bs, &slice->slice_alpha_c0_offset_div2);
            QelGetSe8(bs, &slice->slice_beta_offset_div2);
        }
    }
    return QEL_H264_STATUS_Success;
}

// Runs last, since slice data must still follow the header. Success becomes SpsChanged when
// ReadStart activated an SPS, so that status means a header parsed to its end, not a failure. A
// header that exhausts the data gives InvalidBitstream even if it activated one.
QelH264Status EndTest(const QelSlice* slice, bool activated)
{
    if (slice->bs.byteIndex >= slice->bs.dataEnd)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "Invalid bitstream: no more bits to read after the slice header");
        return QEL_H264_STATUS_InvalidBitstream;
    }
    return activated ? QEL_H264_STATUS_SpsChanged : QEL_H264_STATUS_Success;
}

} // namespace

// Parses a base layer header in stream order, writing both records as it goes. nal_unit_type,
// idr_flag and nal_ref_idc of the layer must be set before the call, because they decide which
// fields are present. Callers have to handle SpsChanged apart from both success and errors.
QelH264Status QelGetSliceHeaderAvc(QelH264Sps* spsList, QelH264Pps* ppsList,
                                   QelH264DecSLyrData* layer, QelSlice* slice)
{
    QelBitstream* bs = &slice->bs;
    const bool idr = layer->nal_unit_type == 5 || layer->idr_flag;
    bool activated = false;
    QelH264Status status = ReadStart(spsList, ppsList, layer, slice, false, idr, &activated);
    if (status != QEL_H264_STATUS_Success)
        return status;
    const QelH264Pps* pps = layer->pps;
    const bool p = slice->slice_type == 0;
    if (p)
        ReadNumRefIdx(slice, pps);
    if (!NumRefIdxValid(slice))
        return InvalidHeader("num_ref_idx_l0_active_minus1");
    // The base layer has neither slice skipping nor a partial coefficient range. Setting no skip
    // and the full range 0 to 15 gives these fields the same meaning after either header function.
    slice->slice_skip_flag = 0;
    slice->scan_idx_start = 0;
    slice->scan_idx_end = 15;
    QelRefPicCtrl* c = &layer->refPicCtrl;
    c->num_ref_idx_l0_active_minus1 = slice->num_ref_idx_l0_active_minus1;
    ReadModification(bs, c, p);
    if (pps->weighted_pred_flag && p)
    {
        if (!ReadPredWeightTable(bs, slice))
            return InvalidHeader("pred_weight_table");
        // The layer's copy is what an enhancement layer above takes over when its header sets
        // base_pred_weight_table_flag.
        layer->predWeightTable = slice->predWeightTable;
    }
    // A picture with nal_ref_idc 0 is not used for reference and carries no marking syntax, so the
    // marking fields in refPicCtrl are left as they were.
    if (layer->nal_ref_idc != 0)
        ReadMarking(bs, c, idr);
    status = ReadEnd(slice, layer, pps, !p);
    if (status != QEL_H264_STATUS_Success)
        return status;
    return EndTest(slice, activated);
}

namespace
{

// Slices of the picture decoding on other threads read the layer's
// per-picture flags: a slice header repeating them leaves them untouched.
void StoreIfChanged(uint8_t* field, uint8_t value)
{
    if (*field != value)
        *field = value;
}

} // namespace

// Parses an enhancement layer header. Layers with quality_id 0 read their own reference and
// marking syntax; higher quality layers take it from layer->lower, so the lower layer's header
// must be parsed first. The NAL header fields of the layer must already be set.
QelH264Status QelGetSliceHeaderSvc(QelH264Sps* subsetSpsList, QelH264Pps* ppsList,
                                   QelH264DecSLyrData* layer, QelSlice* slice)
{
    QelBitstream* bs = &slice->bs;
    const bool idr = layer->idr_flag != 0;
    bool activated = false;
    QelH264Status status = ReadStart(subsetSpsList, ppsList, layer, slice, true,
                                     layer->nal_unit_type == 5 || idr, &activated);
    if (status != QEL_H264_STATUS_Success)
        return status;
    const QelH264Pps* pps = layer->pps;
    const QelH264Sps* sps = layer->sps;
    const bool ep = slice->slice_type == 10;
    // These defaults matter because the flag and the scan range are read only under conditions.
    // Without inter-layer prediction slice_skip_flag is not in the stream, yet the test near the
    // end of this function depends on it.
    slice->slice_skip_flag = 0;
    slice->scan_idx_start = 0;
    slice->scan_idx_end = 15;
    QelRefPicCtrl* c = &layer->refPicCtrl;
    if (layer->quality_id == 0)
    {
        if (ep)
            ReadNumRefIdx(slice, pps);
        if (!NumRefIdxValid(slice))
            return InvalidHeader("num_ref_idx_l0_active_minus1");
        layer->store_ref_base_pic_flag = 0;
        c->num_ref_idx_l0_active_minus1 = slice->num_ref_idx_l0_active_minus1;
        ReadModification(bs, c, ep);
        if (ep && pps->weighted_pred_flag)
        {
            // Without inter-layer prediction the flag is not sent and counts as 0, so the slice
            // must bring its own table. When it is 1, no weights follow and the slice uses those
            // of the layer below.
            slice->base_pred_weight_table_flag = layer->no_inter_layer_pred_flag ? 0 : Flag(bs);
            if (!slice->base_pred_weight_table_flag)
            {
                if (!ReadPredWeightTable(bs, slice))
                    return InvalidHeader("pred_weight_table");
                layer->predWeightTable = slice->predWeightTable;
            }
            else if (layer->lower != nullptr)
                slice->predWeightTable = layer->lower->predWeightTable;
        }
        if (layer->nal_ref_idc != 0)
        {
            ReadMarking(bs, c, idr);
            if (!sps->slice_header_restriction_flag)
            {
                layer->store_ref_base_pic_flag = Flag(bs);
                // Marking of base pictures is sent only in non-IDR slices, and only when base
                // representations are stored or used for reference. Testing either flag alone
                // would leave bits unread in the other case.
                if ((layer->store_ref_base_pic_flag || layer->use_ref_base_pic_flag) && !idr)
                    QelGetDecRefBasePicMarking(bs, c);
            }
        }
    }
    else if (layer->lower != nullptr)
    {
        // No bits are consumed here: a quality layer's header omits this syntax, and its
        // references and marking are those of the layer below.
        layer->refPicCtrl = layer->lower->refPicCtrl;
        layer->store_ref_base_pic_flag = layer->lower->store_ref_base_pic_flag;
    }
    status = ReadEnd(slice, layer, pps, slice->slice_type == 12);
    if (status != QEL_H264_STATUS_Success)
        return status;
    // The low four bits hold the quality id and the bits above them the dependency id: dependency
    // 1 with quality 2 gives 18.
    layer->dqId = static_cast<uint8_t>(layer->dependency_id * 16 + layer->quality_id);
    if (!layer->no_inter_layer_pred_flag)
    {
        // A quality layer refers to the one directly below it, so nothing is sent: 18 refers to
        // 17. Only a layer with quality_id 0 names its reference layer in the stream.
        if (layer->quality_id != 0)
            layer->ref_layer_dq_id = static_cast<uint8_t>(layer->dqId - 1);
        else
        {
            QelGetUe8(bs, &layer->ref_layer_dq_id);
            if (sps->inter_layer_deblocking_filter_control_present_flag)
            {
                QelGetUe8(bs, &layer->disable_inter_layer_deblocking_filter_idc);
                if (layer->disable_inter_layer_deblocking_filter_idc != 1)
                {
                    QelGetSe8(bs, &layer->inter_layer_slice_alpha_c0_offset_div2);
                    QelGetSe8(bs, &layer->inter_layer_slice_beta_offset_div2);
                }
            }
            StoreIfChanged(&layer->constrained_intra_resampling_flag, Flag(bs));
            // With the value 2 each slice header carries its own scaling geometry, which is not
            // parsed here, so reading on would take those bits for later fields. For other values
            // the geometry is copied from the SPS below.
            if (sps->extended_spatial_scalability == 2)
                return QEL_H264_STATUS_UnsupportedSpatialScalability;
            slice->ref_layer_chroma_phase_x_plus1_flag =
                sps->seq_ref_layer_chroma_phase_x_plus1_flag;
            slice->ref_layer_chroma_phase_y_plus1 = sps->seq_ref_layer_chroma_phase_y_plus1;
            slice->scaled_ref_layer_left_offset = sps->seq_scaled_ref_layer_left_offset;
            slice->scaled_ref_layer_top_offset = sps->seq_scaled_ref_layer_top_offset;
            slice->scaled_ref_layer_right_offset = sps->seq_scaled_ref_layer_right_offset;
            slice->scaled_ref_layer_bottom_offset = sps->seq_scaled_ref_layer_bottom_offset;
        }
        slice->slice_skip_flag = Flag(bs);
        if (slice->slice_skip_flag)
        {
            // A skipped slice sends its length in place of the prediction flags: 98 means 99
            // macroblocks.
            uint16_t n = 0;
            QelGetUe16(bs, &n);
            slice->num_mbs_in_slice_minus1 = n;
        }
        else
        {
            slice->adaptive_base_mode_flag = Flag(bs);
            // The defaults stand for flags that are not sent. Bits 0, 1 for adaptive and default
            // base mode skip the motion flags, leaving adaptive motion at 1 and default motion at
            // 0. A first bit of 1 leaves default base mode at 0, so the motion flags are read.
            slice->default_base_mode_flag = 0;
            slice->adaptive_motion_prediction_flag = 1;
            slice->default_motion_prediction_flag = 0;
            slice->default_residual_prediction_flag = 0;
            if (!slice->adaptive_base_mode_flag)
                slice->default_base_mode_flag = Flag(bs);
            if (!slice->default_base_mode_flag)
            {
                slice->adaptive_motion_prediction_flag = Flag(bs);
                if (!slice->adaptive_motion_prediction_flag)
                    slice->default_motion_prediction_flag = Flag(bs);
            }
            slice->adaptive_residual_prediction_flag = Flag(bs);
            if (!slice->adaptive_residual_prediction_flag)
                slice->default_residual_prediction_flag = Flag(bs);
        }
        // The SPS supplies the value unless it allows each slice to choose, in which case one more
        // bit is read and replaces it.
        uint8_t levelPrediction = sps->seq_tcoeff_level_prediction_flag;
        if (sps->adaptive_tcoeff_level_prediction_flag)
            levelPrediction = Flag(bs);
        StoreIfChanged(&layer->tcoeff_level_prediction_flag, levelPrediction);
    }
    // A skipped slice has no coefficients and a restricted header omits the range; both keep the 0
    // to 15 set above. Otherwise two 4-bit values select the coefficients this slice carries.
    if (!sps->slice_header_restriction_flag && !slice->slice_skip_flag)
    {
        slice->scan_idx_start = static_cast<uint8_t>(QelGetBits(bs, 4));
        slice->scan_idx_end = static_cast<uint8_t>(QelGetBits(bs, 4));
    }
    return EndTest(slice, activated);
}

// Same scheme as ReadMarking, applied to base representations and with operands for operations 1
// and 2 only. The caller must first establish that the syntax is present, since the flag is read
// unconditionally.
void QelGetDecRefBasePicMarking(QelBitstream* bs, QelRefPicCtrl* c)
{
    c->adaptive_ref_base_pic_marking_mode_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    if (!c->adaptive_ref_base_pic_marking_mode_flag)
        return;
    for (uint32_t i = 0; i < 16; ++i)
    {
        uint8_t op = 0;
        QelGetUe8(bs, &op);
        // The closing 0 is stored too. Operation 1 with difference 2, then 0, gives operation[0] =
        // 1, difference[0] = 2 and operation[1] = 0. After sixteen operations the loop ends
        // without one.
        c->memory_management_base_control_operation[i] = op;
        if (op == 1)
            QelGetUe16(bs, &c->difference_of_base_pic_nums_minus1[i]);
        else if (op == 2)
            QelGetUe8(bs, &c->long_term_base_pic_num[i]);
        if (op == 0)
            break;
    }
}
