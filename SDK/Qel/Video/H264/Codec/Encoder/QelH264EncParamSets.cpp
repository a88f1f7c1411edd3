// Parameter sets and SEI of the encoder. SPSs go through the syntax module's
// writer; PPS and SEI NAL units are written here. Every unit gets emulation
// prevention (a large ue(v) or an extreme aspect ratio can hold two zero
// bytes in a row), and every getter writes through the bounded stream, so a
// buffer that is too small gives status 11 and is never written past.
#include <cstdio>
#include <cstring>

#include "QelH264EncSyntax.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"

namespace
{

// The stream is given the buffer's capacity, not its current length, so whatever the buffer held
// is overwritten from the start. Its length stays as it was until Finish sets it.
void BindBuffer(QelBitstream* bs, QelDataBuffer* buffer)
{
    QelBitstreamConstruct(bs, QelDataBufferGetData(buffer), QelDataBufferGetCapacity(buffer));
}

// Status 11 when the unit did not fit, else the buffer's new length.
QelH264Status Finish(QelBitstream* bs, uint32_t bits, QelDataBuffer* buffer)
{
    // Three conditions share one status: a writer that reported 0 bits, a stream that overran, and
    // a unit that does not end on a byte boundary. In each case the buffer's length is left
    // untouched.
    if (bits == 0 || QelBitstreamHasOverrun(bs) || bs->position % 8 != 0)
        return QEL_H264_STATUS_DataBufferSizeTooSmall;
    QelDataBufferSetLength(buffer, bs->position / 8);
    return QEL_H264_STATUS_Success;
}

// Returns the bits of start code and header. The callers here ignore that and measure from a
// position saved before the call, because EndNal can lengthen the unit.
uint32_t PutNalStart(QelBitstream* bs, uint8_t nalRefIdc, uint8_t nalUnitType, bool annexB)
{
    uint32_t bits = 0;
    // The value 1 in 32 bits is the four-byte start code 00 00 00 01. Without Annex B the unit
    // starts directly with its header, and no length prefix is written in its place.
    if (annexB)
        bits += QelPutBits(bs, 1, 32);
    bits += QelPutNalUnitHeader(bs, nalRefIdc, nalUnitType);
    // Emulation prevention starts after the header: the start code is left
    // alone.
    bs->epbConvertedPos = bs->byteIndex;
    bs->epbZeroCount = 0;
    return bits;
}

// Converts the unit written since PutNalStart; 0 bits when it overran.
uint32_t EndNal(QelBitstream* bs, uint64_t start)
{
    // The overrun flag is read after the conversion, so bytes inserted by emulation prevention
    // count as well: a unit that fitted before can still fail here.
    if (QelMakeRbsp(bs) != QEL_H264_STATUS_Success || QelBitstreamHasOverrun(bs))
        return 0;
    // The caller takes `start` before PutNalStart, so the result covers start code, header,
    // payload and inserted bytes.
    return uint32_t(bs->position - start);
}

uint32_t NumTemporalLevels(uint32_t tMode)
{
    // Temporal mode 2 writes temporal_id 0 and 3: its levels run to 3 so that
    // a reader finds every temporal_id the stream carries.
    return tMode <= 1 ? 1 : 4;
}

} // namespace

// Everything is reset first, so a PPS that is set up again keeps nothing from its earlier use.
// Fields not assigned below stay at their value-initialised state.
void QelInitPps(QelH264EncPps* pps, uint8_t ppsId, uint8_t spsId, uint8_t entropyCodingModeFlag,
                uint8_t initQp, uint8_t constrainedIntraPredFlag)
{
    *pps = QelH264EncPps{};
    pps->pic_parameter_set_id = ppsId;
    pps->seq_parameter_set_id = spsId;
    pps->entropy_coding_mode_flag = entropyCodingModeFlag;
    // H.264 codes the initial QP relative to 26: 30 is stored as 4 and 20 as -6. The QP range 0 to
    // 51 gives -26 to 25, which fits the signed byte.
    pps->pic_init_qp_minus26 = int8_t(int(initQp) - 26);
    // With this flag set, H.264 slice headers carry deblocking fields, so the slice header writer
    // has to agree with it.
    pps->deblocking_filter_control_present_flag = 1;
    pps->constrained_intra_pred_flag = constrainedIntraPredFlag;
}

// The calls below follow the syntax order of the H.264 picture parameter set. The fields carry no
// tags, so a swapped or dropped call shifts everything a reader parses after it. Returns the
// unit's length in bits, or 0 when it did not fit.
uint32_t QelPutPpsByteStreamNal(QelBitstream* bs, const QelH264EncPps* pps, bool annexB)
{
    const uint64_t start = bs->position;
    PutNalStart(bs, 3, 8, annexB);
    QelPutUe8(bs, pps->pic_parameter_set_id);
    QelPutUe8(bs, pps->seq_parameter_set_id);
    QelPutBits(bs, pps->entropy_coding_mode_flag, 1);
    QelPutBits(bs, pps->bottom_field_pic_order_in_frame_present_flag, 1);
    // A nonzero count would have to be followed by a slice group map, which this writer does not
    // produce, so one slice group is a precondition.
    QEL_ASSERT(pps->num_slice_groups_minus1 == 0);
    QelPutUe8(bs, pps->num_slice_groups_minus1);
    QelPutUe8(bs, pps->num_ref_idx_l0_default_active_minus1);
    QelPutUe8(bs, pps->num_ref_idx_l1_default_active_minus1);
    QelPutBits(bs, pps->weighted_pred_flag, 1);
    QelPutBits(bs, pps->weighted_bipred_idc, 2);
    QelPutSe8(bs, pps->pic_init_qp_minus26);
    QelPutSe8(bs, 0); // pic_init_qs_minus26
    QelPutSe8(bs, pps->chroma_qp_index_offset);
    QelPutBits(bs, pps->deblocking_filter_control_present_flag, 1);
    QelPutBits(bs, pps->constrained_intra_pred_flag, 1);
    QelPutBits(bs, pps->redundant_pic_cnt_present_flag, 1);
    // These three fields are written together or not at all. A reader learns that they exist only
    // from payload data remaining before the trailing bits, so one of them cannot be sent alone.
    if (pps->transform_8x8_mode_flag || pps->pic_scaling_matrix_present_flag ||
        pps->second_chroma_qp_index_offset)
    {
        QelPutBits(bs, pps->transform_8x8_mode_flag, 1);
        QelPutBits(bs, pps->pic_scaling_matrix_present_flag, 1);
        QelPutSe8(bs, pps->second_chroma_qp_index_offset);
    }
    // The stop bit and alignment must come before EndNal, as Finish rejects a unit that does not
    // end on a whole byte.
    QelPutTrailingBits(bs);
    return EndNal(bs, start);
}

void QelH264EncInitSps_(QelH264Sps* sps, uint8_t sqLyr, uint32_t width, uint32_t height,
                        uint32_t fps, uint32_t tMode, bool allRef, bool cabac, bool transform8x8,
                        uint16_t sarWidth, uint16_t sarHeight)
{
    // The order of the tests matters: an upper layer gets the scalable profile whatever its tools,
    // and the 8x8 transform needs High (100) even when CABAC, which alone would give Main (77), is
    // also on.
    const uint8_t profile = sqLyr > 0 ? 83 : transform8x8 ? 100 : cabac ? 77 : 66;
    // Rounds up to whole macroblocks: a height of 1080 gives 1095 / 16 = 68 rows, or 1088 lines.
    // The exact size is passed on beside the macroblock counts.
    const uint32_t mbW = (width + 15) / 16, mbH = (height + 15) / 16;
    const uint32_t refs = QelConvertTLayerModeToNumRefFrames(tMode) + (allRef ? 2 : 0);
    QelInitSps(sps, profile, sqLyr, cabac, width, height, mbW, mbH, uint8_t(refs), double(fps));
    // Lets frame_num jump, as happens when frames of upper temporal layers are taken out of the
    // stream before it reaches the decoder.
    sps->gaps_in_frame_num_value_allowed_flag = tMode > 1;
    // Equal values, including 0 and 0, mean square or unspecified samples, and the aspect ratio is
    // then left out. A pair such as 4 and 3 is written in full.
    if (sarWidth != sarHeight)
    {
        sps->vui_parameters_present_flag = true;
        sps->vui.aspect_ratio_info_present_flag = true;
        sps->vui.aspect_ratio_idc = 255; // Extended_SAR
        sps->vui.sar_width = sarWidth;
        sps->vui.sar_height = sarHeight;
    }
}

QelH264Status QelH264EncoderGetSeqParamSet(QelH264Encoder* encoder, uint32_t sqLyr,
                                           QelDataBuffer* dataBuffer)
{
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidCodec;
    if (sqLyr >= encoder->numSQLyrs)
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    // The arguments are checked before the lock, since the mutex lives in the encoder and both
    // early returns must leave it unlocked. From here on the SPS and the configuration are read
    // under it.
    QelMutexLock(&encoder->mutex);
    QelBitstream bs;
    BindBuffer(&bs, dataBuffer);
    // The SPS is looked up through `spsIdx`, since a layer's number need not be its index in
    // `sps`.
    const uint32_t bits = QelPutSpsByteStreamNal(&bs, &encoder->sps[encoder->spsIdx[sqLyr]],
                                                 QelH264EncCfgIsAnnexB(&encoder->cfg));
    const QelH264Status status = Finish(&bs, bits, dataBuffer);
    QelMutexUnlock(&encoder->mutex);
    return status;
}

QelH264Status QelH264EncoderGetPicParamSets(QelH264Encoder* encoder, uint32_t sqLyr,
                                            QelDataBuffer* dataBuffers, uint32_t* numPps)
{
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidCodec;
    if (sqLyr >= encoder->numSQLyrs)
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    QelMutexLock(&encoder->mutex);
    // `lastPpsId` holds the last id of each layer, and the ids run on from layer to layer. With
    // last ids 2 and 5, layer 0 owns 0 to 2 and layer 1 owns 3 to 5.
    const uint32_t first = sqLyr == 0 ? 0 : encoder->lastPpsId[sqLyr - 1] + 1;
    const uint32_t last = encoder->lastPpsId[sqLyr];
    QelH264Status status = QEL_H264_STATUS_Success;
    uint32_t count = 0;
    // A layer whose last id lies below its first has no PPS: the loop is skipped and the call
    // succeeds with a count of 0.
    for (uint32_t id = first; id <= last && last >= first; ++id)
    {
        // Tested before `dataBuffers` is indexed, so at most this many buffers are touched. The
        // caller must supply one for each PPS of the layer up to that limit.
        if (count == QEL_H264_MAX_PPS_PER_SLYR)
        {
            status = QEL_H264_STATUS_PpsDataBufferTooSmall;
            break;
        }
        const QelH264EncPps* pps = &encoder->pps[id];
        QelBitstream bs;
        BindBuffer(&bs, &dataBuffers[count]);
        const uint32_t bits =
            QelPutPpsByteStreamNal(&bs, pps, QelH264EncCfgIsAnnexB(&encoder->cfg));
        status = Finish(&bs, bits, &dataBuffers[count]);
        // Stops at the first PPS that does not fit. The count then covers just the buffers
        // completed before it.
        if (status != QEL_H264_STATUS_Success)
            break;
        ++count;
    }
    *numPps = count;
    QelMutexUnlock(&encoder->mutex);
    return status;
}

uint32_t QelH264EncCodecVersionText_(const QelH264Encoder* encoder, char* text, uint32_t size)
{
    QelString sdk;
    QelStringConstructDefault(&sdk, encoder->allocator);
    QelVideoCommonGetVersionInfo(&sdk);
    const int n = snprintf(text, size, "%u:%s", QelH264EncoderGetActiveCodecVersion(encoder),
                           QelStringGetCStr(&sdk));
    QelStringDestruct(&sdk);
    // snprintf returns the length it wanted, not what it stored. With a size of 128, a wanted
    // length of 200 is reported as 127, the characters really present without the terminator.
    // `size` must be at least 1.
    return n < 0 ? 0 : uint32_t(n) < size ? uint32_t(n) : size - 1;
}

namespace
{

// Sixteen characters, the length of the identifier that starts an unregistered user data message.
// The terminator is not part of it, and a reader recognises the message by these exact bytes.
constexpr char kVersionUuid[] = "ZeltoCodecVerNum";

QelLogCategory SettingsLog()
{
    static QelLogCategory category = QEL_LOG_CATEGORY_INVALID;
    const char* known = QelLogCategoryGetName(category);
    if (category == QEL_LOG_CATEGORY_INVALID || known == nullptr ||
        strcmp(known, "QelH264EncoderSettings") != 0)
        category = QelLogRegisterCategory("QelH264EncoderSettings", "H.264 encoder settings");
    return category;
}

uint32_t PutVersionSei(QelH264Encoder* encoder, QelBitstream* bs)
{
    char text[128];
    const uint32_t length = QelH264EncCodecVersionText_(encoder, text, sizeof text);
    QEL_LOG_DEBUG(SettingsLog(),
                  "Putting unregistered SEI message (id %s, value: %s) into bitstream ",
                  kVersionUuid, text);
    QelH264UserDataUnregisteredSei sei;
    // A failed construction returns 0 bits with no overrun, which QelH264EncoderGetSei_ reports as
    // an invalid SEI and not as a small buffer.
    if (QelH264UserDataUnregisteredSeiConstruct(
            &sei, reinterpret_cast<const uint8_t*>(kVersionUuid),
            reinterpret_cast<const uint8_t*>(text), length, encoder->allocator) == nullptr)
        return 0;
    const uint32_t bits = QelH264UserDataUnregisteredSeiSetRbsp(&sei, bs);
    QelH264UserDataUnregisteredSeiDestruct(&sei);
    return bits;
}

// The scalability record: every SQ layer at every temporal level it writes.
uint32_t PutScalabilitySei(QelH264Encoder* encoder, QelBitstream* bs)
{
    // The record lives in the encoder and its entries are filled again on each call, so nothing is
    // allocated here.
    QelH264SvcScalabilityInfoSei* sei = &encoder->scalabilityInfoSei;
    const uint32_t fps = encoder->fps;
    uint32_t entry = 0;
    for (uint32_t s = 0; s < encoder->numSQLyrs; ++s)
    {
        const QelH264EncSLyrData* lyr = encoder->sqLyrData[s];
        const uint32_t n = NumTemporalLevels(lyr->tMode);
        for (uint32_t t = 0; t < n; ++t)
        {
            // When the layers and levels need more entries than the record holds, the whole
            // message is given up rather than sent with layers missing.
            if (entry >= sei->numLyrsHeld)
                return 0;
            QelH264SvcScalabilityInfoSeiLyrCfg* e = sei->layers[entry++];
            *e = QelH264SvcScalabilityInfoSeiLyrCfg{};
            // Dependency id 1 with quality id 0 gives 16, and temporal level 2 then gets layer id
            // 16 * 8 + 2 = 130. Ids stay distinct while the quality id is below 16 and the level
            // below 8.
            const uint32_t dq = lyr->dependencyId * 16u + lyr->qualityId;
            e->layer_id = uint16_t(dq * 8 + t);
            e->dependency_id = lyr->dependencyId;
            e->quality_id = lyr->qualityId;
            e->temporal_id = uint8_t(t);
            e->frm_rate_info_present_flag = true;
            e->frm_size_info_present_flag = true;
            e->layer_dependency_info_present_flag = true;
            e->parameter_sets_info_present_flag = true;
            e->constant_frm_rate_idc = 1;
            // Rates count frames per 256 seconds. At 30 fps, mode 2 gives 3840 for levels 0 to 2
            // and 7680 for level 3; the other four-level modes give 1920, 1920, 3840 and 7680. The
            // 16-bit field holds full rates up to 255 fps.
            uint32_t rate;
            if (lyr->tMode == 2) // levels 0..2 at half the rate, 3 at the full rate
                rate = t < 3 ? 128 * fps : 256 * fps;
            else if (n == 1)
                rate = 256 * fps;
            else
                rate = t == 0 ? 64 * fps : t == 1 ? 64 * fps : t == 2 ? 128 * fps : 256 * fps;
            e->avg_frm_rate = uint16_t(rate);
            e->frm_width_in_mbs_minus1 = uint16_t(lyr->mbWidth - 1);
            e->frm_height_in_mbs_minus1 = uint16_t(lyr->mbHeight - 1);
            uint16_t deps = 0;
            // Each level above 0 depends on the one below it, whose layer id is smaller by 1;
            // coded minus one, that is 0.
            if (t > 0)
                e->directly_dependent_layer_id_delta_minus1[deps++] = 0;
            if (s > 0)
            {
                // The reference layer's entry of the same temporal level.
                const QelH264EncSLyrData* ref = lyr->lowerLyr ? lyr->lowerLyr : lyr;
                const uint32_t refDq = ref->dependencyId * 16u + ref->qualityId;
                // The temporal level is the same in both ids and cancels out. From dq 16 down to 0
                // the ids differ by 128, so 127 is stored.
                e->directly_dependent_layer_id_delta_minus1[deps++] =
                    uint16_t(8 * (dq - refDq) - 1);
            }
            e->num_directly_dependent_layers = deps;
            // A count of 0 writes one delta (the fields are coded minus one).
            e->num_seq_parameter_sets = 0;
            e->seq_parameter_set_id_delta[0] = uint16_t(encoder->spsIdx[s]);
            e->num_subset_seq_parameter_sets = 0;
            e->subset_seq_parameter_set_id_delta[0] = uint16_t(encoder->spsIdx[s]);
            e->num_pic_parameter_sets_minus1 = 0;
            e->pic_parameter_set_id_delta[0] = lyr->pps ? lyr->pps->pic_parameter_set_id : 0;
        }
    }
    if (entry == 0)
        return 0;
    sei->num_layers_minus1 = uint16_t(entry - 1);
    sei->temporal_id_nesting_flag = false;
    sei->priority_layer_info_present_flag = false;
    sei->priority_id_setting_flag = false;
    return QelH264SvcScalabilityInfoSeiSetRbsp(bs, sei);
}

} // namespace

QelH264Status QelH264EncoderGetSei_(QelH264Encoder* encoder, uint32_t payloadType,
                                    QelDataBuffer* dataBuffer)
{
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidCodec;
    if (payloadType != 5 && payloadType != 24)
        return QEL_H264_STATUS_InvalidSeiBitstream;
    QelBitstream bs;
    BindBuffer(&bs, dataBuffer);
    const uint64_t start = bs.position;
    PutNalStart(&bs, 0, 6, QelH264EncCfgIsAnnexB(&encoder->cfg));
    // The payload type takes a single byte, which is enough for values below 255; both accepted
    // types are.
    QelPutBits(&bs, payloadType, 8);
    const uint32_t body =
        payloadType == 5 ? PutVersionSei(encoder, &bs) : PutScalabilitySei(encoder, &bs);
    // An empty body without an overrun means the message could not be built. With an overrun the
    // code goes on, so that Finish can return the status for a small buffer.
    if (body == 0 && !QelBitstreamHasOverrun(&bs))
        return QEL_H264_STATUS_InvalidSeiBitstream;
    QelPutTrailingBits(&bs);
    // EndNal is an argument, so it runs before the body of Finish: the length Finish reads already
    // includes the inserted bytes.
    return Finish(&bs, EndNal(&bs, start), dataBuffer);
}
