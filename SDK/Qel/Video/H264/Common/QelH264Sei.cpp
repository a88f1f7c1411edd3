#include "QelH264Sei.h"

#include <algorithm>
#include <cstring>

#include "QelH264SyntaxInternal.h"

using namespace QelH264Syntax;

const uint8_t QEL_H264_CODEC_VERSION_SEI_UUID[16] = {'Z', 'e', 'l', 't', 'o', 'C', 'o', 'd',
                                                     'e', 'c', 'V', 'e', 'r', 'N', 'u', 'm'};

namespace
{
constexpr uint32_t kTypeScalabilityInfo = 24;
constexpr uint32_t kTypeLayersNotPresent = 28;
constexpr uint32_t kTypeScalableNesting = 30;
constexpr uint32_t kTypeTl0PicIdx = 34;

// ---- 0xFF coding -----------------------------------------------------------

uint32_t GetFfCoded(QelBitstream* bs, uint32_t* value)
{
    if (value == nullptr)
        return 0;
    const uint64_t start = bs->position;
    uint64_t sum = 0;
    uint32_t byte;
    // Past the end the stream gives zeros, which ends the run.
    while ((byte = QelGetBits(bs, 8)) == 0xFF)
        sum += 255;
    sum += byte;
    if (ReadOverran(bs) || sum > UINT32_MAX)
        return 0;
    *value = static_cast<uint32_t>(sum);
    return static_cast<uint32_t>(bs->position - start);
}

void PutFfCoded(QelBitstream* bs, uint32_t value)
{
    for (; value >= 255; value -= 255)
        QelPutBits(bs, 0xFF, 8);
    QelPutBits(bs, value, 8);
}

// Skips to the byte boundary counted from start.
void SkipToBoundary(QelBitstream* bs, uint64_t start)
{
    QelSkipBits(bs, (8 - (bs->position - start) % 8) % 8);
}

QelBitstream OverBuffer(const QelDataBuffer* buffer)
{
    QelBitstream bs;
    // Only read: the stream needs a non-const pointer.
    QelBitstreamConstruct(&bs, const_cast<uint8_t*>(QelDataBufferGetDataConst(buffer)),
                          QelDataBufferGetLength(buffer));
    return bs;
}

// After a message: the walk ends at the end of the data or on the
// rbsp_trailing_bits byte that ends it.
bool WalkEnded(const QelBitstream* bs)
{
    const uint64_t end = DataEnd(bs);
    return bs->byteIndex >= end || (bs->byteIndex + 1 == end && bs->data[bs->byteIndex] == 0x80);
}

// ---- scalability layer records ------------------------------------------------

using LyrCfg = QelH264SvcScalabilityInfoSeiLyrCfg;

LyrCfg* NewLayer(QelAllocator* allocator)
{
    if (allocator == nullptr)
        return nullptr;
    auto* cfg = static_cast<LyrCfg*>(QelAllocatorAllocate(allocator, sizeof(LyrCfg)));
    if (cfg != nullptr)
        std::memset(cfg, 0, sizeof *cfg);
    return cfg;
}

void FreeLayer(QelAllocator* allocator, LyrCfg* cfg)
{
    QelAllocatorDeallocate(allocator, cfg, sizeof *cfg);
}

// Allocates the records missing below count; on failure frees those it
// allocated and returns false.
bool EnsureLayers(QelH264SvcScalabilityInfoSei* sei, uint32_t count)
{
    bool fresh[QEL_H264_SVC_MAX_LAYERS] = {};
    for (uint32_t i = 0; i < count; ++i)
    {
        if (sei->layers[i] != nullptr)
            continue;
        sei->layers[i] = NewLayer(sei->allocator);
        fresh[i] = true;
        if (sei->layers[i] == nullptr)
        {
            for (uint32_t j = 0; j < i; ++j)
                if (fresh[j])
                {
                    FreeLayer(sei->allocator, sei->layers[j]);
                    sei->layers[j] = nullptr;
                }
            return false;
        }
    }
    sei->numLyrsHeld = static_cast<uint16_t>(std::max<uint32_t>(sei->numLyrsHeld, count));
    return true;
}

void CopyHeader(QelH264SvcScalabilityInfoSei* sei, const QelH264SvcScalabilityInfoSei* other)
{
    sei->temporal_id_nesting_flag = other->temporal_id_nesting_flag;
    sei->priority_layer_info_present_flag = other->priority_layer_info_present_flag;
    sei->priority_id_setting_flag = other->priority_id_setting_flag;
    sei->num_layers_minus1 = other->num_layers_minus1;
    sei->pr_num_dId_minus1 = other->pr_num_dId_minus1;
    std::memcpy(sei->pr_dependency_id, other->pr_dependency_id, sizeof sei->pr_dependency_id);
    std::memcpy(sei->pr_num_minus1, other->pr_num_minus1, sizeof sei->pr_num_minus1);
    std::memcpy(sei->pr_id, other->pr_id, sizeof sei->pr_id);
    std::memcpy(sei->pr_profile_level_idc, other->pr_profile_level_idc,
                sizeof sei->pr_profile_level_idc);
    std::memcpy(sei->pr_avg_bitrate, other->pr_avg_bitrate, sizeof sei->pr_avg_bitrate);
    std::memcpy(sei->pr_max_bitrate, other->pr_max_bitrate, sizeof sei->pr_max_bitrate);
    // The URI up to and including its NUL, at most 100 bytes.
    std::memset(sei->priority_id_setting_uri, 0, sizeof sei->priority_id_setting_uri);
    for (uint32_t i = 0; i < QEL_H264_SEI_URI_BYTES; ++i)
        if ((sei->priority_id_setting_uri[i] = other->priority_id_setting_uri[i]) == '\0')
            break;
}

// Copies other's header and layers into sei, whose records must exist.
QelH264SvcScalabilityInfoSei* CopyInto(QelH264SvcScalabilityInfoSei* sei,
                                       const QelH264SvcScalabilityInfoSei* other)
{
    const uint32_t count = other->num_layers_minus1 + 1u;
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(sei->layers[i], other->layers[i], sizeof(LyrCfg));
    CopyHeader(sei, other);
    return sei;
}

bool SourceIsCopyable(const QelH264SvcScalabilityInfoSei* other)
{
    if (other->num_layers_minus1 >= QEL_H264_SVC_MAX_LAYERS)
        return false;
    for (uint32_t i = 0; i <= other->num_layers_minus1; ++i)
        if (other->layers[i] == nullptr)
            return false;
    return true;
}

// ---- scalability layer syntax -----------------------------------------------------

bool PutLayer(QelBitstream* bs, const LyrCfg* c)
{
    QelPutUe16(bs, c->layer_id);
    QelPutBits(bs, c->priority_id, 6);
    PutFlag(bs, c->discardable_flag);
    QelPutBits(bs, c->dependency_id, 3);
    QelPutBits(bs, c->quality_id, 4);
    QelPutBits(bs, c->temporal_id, 3);
    for (bool flag :
         {c->sub_pic_layer_flag, c->sub_region_layer_flag, c->iroi_division_info_present_flag,
          c->profile_level_info_present_flag, c->bitrate_info_present_flag,
          c->frm_rate_info_present_flag, c->frm_size_info_present_flag,
          c->layer_dependency_info_present_flag, c->parameter_sets_info_present_flag,
          c->bitstream_restriction_info_present_flag, c->exact_inter_layer_pred_flag})
        PutFlag(bs, flag);
    if (c->sub_pic_layer_flag || c->iroi_division_info_present_flag)
        PutFlag(bs, c->exact_sample_value_match_flag);
    PutFlag(bs, c->layer_conversion_flag);
    PutFlag(bs, c->layer_output_flag);
    if (c->profile_level_info_present_flag)
        QelPutBits(bs, c->layer_profile_level_idc, 24); // profile and constraint bytes 0
    if (c->bitrate_info_present_flag)
    {
        QelPutBits(bs, c->avg_bitrate, 16);
        QelPutBits(bs, c->max_bitrate_layer, 16);
        QelPutBits(bs, c->max_bitrate_layer_representation, 16);
        QelPutBits(bs, c->max_bitrate_calc_window, 16);
    }
    if (c->frm_rate_info_present_flag)
    {
        QelPutBits(bs, c->constant_frm_rate_idc, 2);
        QelPutBits(bs, c->avg_frm_rate, 16);
    }
    if (c->frm_size_info_present_flag || c->iroi_division_info_present_flag)
    {
        QelPutUe16(bs, c->frm_width_in_mbs_minus1);
        QelPutUe16(bs, c->frm_height_in_mbs_minus1);
    }
    if (c->sub_region_layer_flag)
    {
        QelPutUe16(bs, c->base_region_layer_id);
        PutFlag(bs, c->dynamic_rect_flag);
        if (!c->dynamic_rect_flag)
        {
            QelPutBits(bs, c->horizontal_offset, 16);
            QelPutBits(bs, c->vertical_offset, 16);
            QelPutBits(bs, c->region_width, 16);
            QelPutBits(bs, c->region_height, 16);
        }
    }
    if (c->sub_pic_layer_flag)
        QelPutUe16(bs, c->roi_id);
    if (c->iroi_division_info_present_flag)
    {
        PutFlag(bs, c->iroi_grid_flag);
        if (c->iroi_grid_flag)
        {
            QelPutUe16(bs, c->grid_width_in_mbs_minus1);
            QelPutUe16(bs, c->grid_height_in_mbs_minus1);
        }
        else
        {
            if (c->num_rois_minus1 != 0)
                return false;
            QelPutUe16(bs, c->num_rois_minus1);
            QelPutUe16(bs, c->first_mb_in_roi);
            QelPutUe16(bs, c->roi_width_in_mbs_minus1);
            QelPutUe16(bs, c->roi_height_in_mbs_minus1);
        }
    }
    if (c->layer_dependency_info_present_flag)
    {
        if (c->num_directly_dependent_layers > QEL_H264_SVC_MAX_LAYERS)
            return false;
        QelPutUe16(bs, c->num_directly_dependent_layers);
        for (uint32_t j = 0; j < c->num_directly_dependent_layers; ++j)
            QelPutUe16(bs, c->directly_dependent_layer_id_delta_minus1[j]);
    }
    else
    {
        QelPutUe16(bs, c->layer_dependency_info_src_layer_id_delta);
    }
    if (c->parameter_sets_info_present_flag)
    {
        if (c->num_seq_parameter_sets > 31 || c->num_subset_seq_parameter_sets > 31 ||
            c->num_pic_parameter_sets_minus1 > 255)
            return false;
        QelPutUe16(bs, c->num_seq_parameter_sets);
        for (uint32_t j = 0; j <= c->num_seq_parameter_sets; ++j)
            QelPutUe16(bs, c->seq_parameter_set_id_delta[j]);
        QelPutUe16(bs, c->num_subset_seq_parameter_sets);
        for (uint32_t j = 0; j <= c->num_subset_seq_parameter_sets; ++j)
            QelPutUe16(bs, c->subset_seq_parameter_set_id_delta[j]);
        QelPutUe16(bs, c->num_pic_parameter_sets_minus1);
        for (uint32_t j = 0; j <= c->num_pic_parameter_sets_minus1; ++j)
            QelPutUe16(bs, c->pic_parameter_set_id_delta[j]);
    }
    else
    {
        QelPutUe16(bs, c->parameter_sets_info_src_layer_id_delta);
    }
    if (c->bitstream_restriction_info_present_flag)
    {
        PutFlag(bs, c->motion_vectors_over_pic_boundaries_flag);
        QelPutUe16(bs, c->max_bytes_per_pic_denom);
        QelPutUe16(bs, c->max_bits_per_mb_denom);
        QelPutUe16(bs, c->log2_max_mv_length_horizontal);
        QelPutUe16(bs, c->log2_max_mv_length_vertical);
        QelPutUe16(bs, c->max_num_reorder_frames);
        QelPutUe16(bs, c->max_dec_frame_buffering);
    }
    if (c->layer_conversion_flag)
    {
        QelPutUe16(bs, c->conversion_type_idc);
        for (uint32_t j = 0; j < 2; ++j)
        {
            PutFlag(bs, c->rewriting_info_flag[j]);
            if (c->rewriting_info_flag[j])
            {
                QelPutBits(bs, c->rewriting_profile_level_idc[j], 24); // top byte 0
                QelPutBits(bs, c->rewriting_avg_bitrate[j], 16);
                QelPutBits(bs, c->rewriting_max_bitrate[j], 16);
            }
        }
    }
    return true;
}

bool GetLayer(QelBitstream* bs, QelH264SvcScalabilityInfoSei* sei, uint32_t position)
{
    LyrCfg* c = sei->layers[position];
    // A record reused from an earlier message keeps nothing of it.
    std::memset(c, 0, sizeof *c);
    QelGetUe16(bs, &c->layer_id);
    c->priority_id = static_cast<uint8_t>(QelGetBits(bs, 6));
    c->discardable_flag = GetFlag(bs);
    c->dependency_id = static_cast<uint8_t>(QelGetBits(bs, 3));
    c->quality_id = static_cast<uint8_t>(QelGetBits(bs, 4));
    c->temporal_id = static_cast<uint8_t>(QelGetBits(bs, 3));
    for (bool* flag :
         {&c->sub_pic_layer_flag, &c->sub_region_layer_flag, &c->iroi_division_info_present_flag,
          &c->profile_level_info_present_flag, &c->bitrate_info_present_flag,
          &c->frm_rate_info_present_flag, &c->frm_size_info_present_flag,
          &c->layer_dependency_info_present_flag, &c->parameter_sets_info_present_flag,
          &c->bitstream_restriction_info_present_flag, &c->exact_inter_layer_pred_flag})
        *flag = GetFlag(bs);
    if (c->sub_pic_layer_flag || c->iroi_division_info_present_flag)
        c->exact_sample_value_match_flag = GetFlag(bs);
    c->layer_conversion_flag = GetFlag(bs);
    c->layer_output_flag = GetFlag(bs);
    if (c->profile_level_info_present_flag)
        c->layer_profile_level_idc = static_cast<uint8_t>(QelGetBits(bs, 24));
    if (c->bitrate_info_present_flag)
    {
        c->avg_bitrate = static_cast<uint16_t>(QelGetBits(bs, 16));
        c->max_bitrate_layer = static_cast<uint16_t>(QelGetBits(bs, 16));
        c->max_bitrate_layer_representation = static_cast<uint16_t>(QelGetBits(bs, 16));
        c->max_bitrate_calc_window = static_cast<uint16_t>(QelGetBits(bs, 16));
    }
    if (c->frm_rate_info_present_flag)
    {
        c->constant_frm_rate_idc = static_cast<uint8_t>(QelGetBits(bs, 2));
        c->avg_frm_rate = static_cast<uint16_t>(QelGetBits(bs, 16));
    }
    if (c->frm_size_info_present_flag || c->iroi_division_info_present_flag)
    {
        QelGetUe16(bs, &c->frm_width_in_mbs_minus1);
        QelGetUe16(bs, &c->frm_height_in_mbs_minus1);
    }
    if (c->sub_region_layer_flag)
    {
        QelGetUe16(bs, &c->base_region_layer_id);
        c->dynamic_rect_flag = GetFlag(bs);
        if (!c->dynamic_rect_flag)
        {
            c->horizontal_offset = static_cast<uint16_t>(QelGetBits(bs, 16));
            c->vertical_offset = static_cast<uint16_t>(QelGetBits(bs, 16));
            c->region_width = static_cast<uint16_t>(QelGetBits(bs, 16));
            c->region_height = static_cast<uint16_t>(QelGetBits(bs, 16));
        }
    }
    if (c->sub_pic_layer_flag)
        QelGetUe16(bs, &c->roi_id);
    uint32_t count;
    if (c->iroi_division_info_present_flag)
    {
        c->iroi_grid_flag = GetFlag(bs);
        if (c->iroi_grid_flag)
        {
            QelGetUe16(bs, &c->grid_width_in_mbs_minus1);
            QelGetUe16(bs, &c->grid_height_in_mbs_minus1);
        }
        else
        {
            QelGetUe32(bs, &count);
            if (count != 0)
                return false;
            QelGetUe16(bs, &c->first_mb_in_roi);
            QelGetUe16(bs, &c->roi_width_in_mbs_minus1);
            QelGetUe16(bs, &c->roi_height_in_mbs_minus1);
        }
    }
    if (c->layer_dependency_info_present_flag)
    {
        QelGetUe32(bs, &count);
        if (count > QEL_H264_SVC_MAX_LAYERS)
            return false;
        c->num_directly_dependent_layers = static_cast<uint16_t>(count);
        for (uint32_t j = 0; j < count; ++j)
        {
            QelGetUe16(bs, &c->directly_dependent_layer_id_delta_minus1[j]);
            c->dependent_layer_id[j] = static_cast<uint16_t>(
                c->layer_id - c->directly_dependent_layer_id_delta_minus1[j] - 1);
        }
    }
    else
    {
        // The dependencies are those of the record at position
        // layer_id - delta.
        QelGetUe16(bs, &c->layer_dependency_info_src_layer_id_delta);
        if (c->layer_id < c->layer_dependency_info_src_layer_id_delta)
            return false;
        const uint32_t source = c->layer_id - c->layer_dependency_info_src_layer_id_delta;
        if (source >= QEL_H264_SVC_MAX_LAYERS || sei->layers[source] == nullptr)
            return false;
        const LyrCfg* s = sei->layers[source];
        c->num_directly_dependent_layers = s->num_directly_dependent_layers;
        std::memcpy(c->dependent_layer_id, s->dependent_layer_id, sizeof c->dependent_layer_id);
    }
    if (c->parameter_sets_info_present_flag)
    {
        QelGetUe32(bs, &count);
        if (count > 31)
            return false;
        c->num_seq_parameter_sets = static_cast<uint16_t>(count);
        for (uint32_t j = 0; j <= count; ++j)
            QelGetUe16(bs, &c->seq_parameter_set_id_delta[j]);
        QelGetUe32(bs, &count);
        if (count > 31)
            return false;
        c->num_subset_seq_parameter_sets = static_cast<uint16_t>(count);
        for (uint32_t j = 0; j <= count; ++j)
            QelGetUe16(bs, &c->subset_seq_parameter_set_id_delta[j]);
        QelGetUe32(bs, &count);
        if (count > 255)
            return false;
        c->num_pic_parameter_sets_minus1 = static_cast<uint16_t>(count);
        for (uint32_t j = 0; j <= count && !ReadOverran(bs); ++j)
            QelGetUe16(bs, &c->pic_parameter_set_id_delta[j]);
    }
    else
    {
        QelGetUe16(bs, &c->parameter_sets_info_src_layer_id_delta);
    }
    if (c->bitstream_restriction_info_present_flag)
    {
        c->motion_vectors_over_pic_boundaries_flag = GetFlag(bs);
        QelGetUe16(bs, &c->max_bytes_per_pic_denom);
        QelGetUe16(bs, &c->max_bits_per_mb_denom);
        QelGetUe16(bs, &c->log2_max_mv_length_horizontal);
        QelGetUe16(bs, &c->log2_max_mv_length_vertical);
        QelGetUe16(bs, &c->max_num_reorder_frames);
        QelGetUe16(bs, &c->max_dec_frame_buffering);
    }
    if (c->layer_conversion_flag)
    {
        QelGetUe16(bs, &c->conversion_type_idc);
        for (uint32_t j = 0; j < 2; ++j)
        {
            c->rewriting_info_flag[j] = GetFlag(bs);
            if (c->rewriting_info_flag[j])
            {
                c->rewriting_profile_level_idc[j] = static_cast<uint16_t>(QelGetBits(bs, 24));
                c->rewriting_avg_bitrate[j] = static_cast<uint16_t>(QelGetBits(bs, 16));
                c->rewriting_max_bitrate[j] = static_cast<uint16_t>(QelGetBits(bs, 16));
            }
        }
    }
    return !ReadOverran(bs);
}

template <typename Sei, typename Cfg>
Cfg* FindLayer(Sei* sei, uint32_t layerId, bool byTdq, uint32_t t, uint32_t d, uint32_t q)
{
    if (sei == nullptr || sei->num_layers_minus1 >= QEL_H264_SVC_MAX_LAYERS)
        return nullptr;
    for (uint32_t i = 0; i <= sei->num_layers_minus1; ++i)
    {
        Cfg* c = sei->layers[i];
        if (c == nullptr)
            continue;
        if (byTdq ? (c->temporal_id == t && c->dependency_id == d && c->quality_id == q)
                  : c->layer_id == layerId)
            return c;
    }
    return nullptr;
}
} // namespace

// ---- walking the messages of an SEI RBSP -------------------------------------

uint32_t QelH264SeiGetTypeFromBs(QelBitstream* bs, uint32_t* type)
{
    return GetFfCoded(bs, type);
}

uint32_t QelH264SeiGetSizeFromBs(QelBitstream* bs, uint32_t* size)
{
    return GetFfCoded(bs, size);
}

QelH264Status QelH264SeiGetNumType(const QelDataBuffer* rbsp, uint32_t* count, uint32_t* types)
{
    *count = 0;
    if (QelDataBufferGetLength(rbsp) > QEL_H264_SEI_MAX_BYTES)
        return QEL_H264_STATUS_BitstreamTooLarge;
    QelBitstream bs = OverBuffer(rbsp);
    for (;;)
    {
        uint32_t type, size;
        if (GetFfCoded(&bs, &type) == 0 || GetFfCoded(&bs, &size) == 0)
            return QEL_H264_STATUS_InvalidSeiBitstream;
        types[*count] = type;
        if (++*count > QEL_H264_SEI_MAX_MESSAGES)
            return QEL_H264_STATUS_SeiNumTooLarge;
        QelSkipBytes(&bs, size);
        if (WalkEnded(&bs))
            return QEL_H264_STATUS_Success;
    }
}

QelH264Status QelH264SeiGetRbsp(const QelDataBuffer* rbsp, uint32_t index, uint32_t type, void* out)
{
    QelBitstream bs = OverBuffer(rbsp);
    for (uint32_t i = 0;; ++i)
    {
        uint32_t messageType, size;
        if (GetFfCoded(&bs, &messageType) == 0 || GetFfCoded(&bs, &size) == 0)
            return QEL_H264_STATUS_InvalidSeiBitstream;
        if (i == index)
        {
            if (messageType != type)
                return QEL_H264_STATUS_InvalidSeiBitstream;
            if (type != kTypeScalabilityInfo && type != kTypeLayersNotPresent &&
                type != kTypeScalableNesting && type != kTypeTl0PicIdx)
                return QEL_H264_STATUS_Success;
            if (out == nullptr)
                return QEL_H264_STATUS_InvalidSeiBitstream;
            // The reader sees the payload only: one that claims more than
            // its size overruns.
            const uint64_t begin = bs.byteIndex;
            const uint64_t end = DataEnd(&bs);
            QelBitstream payload;
            QelBitstreamConstruct(&payload, bs.data + std::min(begin, end),
                                  begin < end ? std::min<uint64_t>(size, end - begin) : 0);
            uint32_t bits = 0;
            switch (type)
            {
            case kTypeScalabilityInfo:
                bits = QelH264SvcScalabilityInfoSeiGetRbsp(
                    static_cast<QelH264SvcScalabilityInfoSei*>(out), &payload);
                break;
            case kTypeLayersNotPresent:
                bits = QelH264SvcScalabilityInfoLyrsNotPresentSeiGetRbsp(
                    static_cast<QelH264SvcScalabilityInfoLyrsNotPresentSei*>(out), &payload);
                break;
            case kTypeScalableNesting:
                bits = QelH264ScalableNestingSeiGetRbsp(
                    static_cast<QelH264ScalableNestingSei*>(out), &payload);
                break;
            default:
                bits = QelH264Tl0PicIdxSeiGetRbsp(static_cast<QelH264Tl0PicIdxSei*>(out), &payload);
                break;
            }
            return bits != 0 && uint64_t{bits} == uint64_t{size} * 8
                       ? QEL_H264_STATUS_Success
                       : QEL_H264_STATUS_InvalidSeiBitstream;
        }
        QelSkipBytes(&bs, size);
        if (WalkEnded(&bs))
            return QEL_H264_STATUS_Success;
    }
}

// ---- user data unregistered ----------------------------------------------------------

QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiConstructDefault(QelH264UserDataUnregisteredSei* sei,
                                               QelAllocator* allocator)
{
    std::memset(sei, 0, sizeof *sei);
    sei->allocator = allocator;
    return sei;
}

QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiConstruct(QelH264UserDataUnregisteredSei* sei, const uint8_t* uuid,
                                        const uint8_t* payload, uint32_t length,
                                        QelAllocator* allocator)
{
    QelH264UserDataUnregisteredSeiConstructDefault(sei, allocator);
    if (uuid != nullptr)
        std::memcpy(sei->uuid, uuid, sizeof sei->uuid);
    if (length != 0)
    {
        sei->payload = static_cast<uint8_t*>(QelAllocatorAllocate(allocator, length));
        if (sei->payload == nullptr)
            return nullptr;
        sei->capacity = length;
        if (payload != nullptr)
        {
            std::memcpy(sei->payload, payload, length);
            sei->size = length;
        }
    }
    return sei;
}

QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiConstructCopy(QelH264UserDataUnregisteredSei* sei,
                                            const QelH264UserDataUnregisteredSei* other)
{
    QelH264UserDataUnregisteredSeiConstructDefault(sei, other->allocator);
    return QelH264UserDataUnregisteredSeiAssign(sei, other);
}

QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiAssign(QelH264UserDataUnregisteredSei* sei,
                                     const QelH264UserDataUnregisteredSei* other)
{
    if (sei == other)
        return sei;
    if (sei->capacity < other->size)
    {
        QelH264UserDataUnregisteredSeiDestruct(sei);
        sei->payload = static_cast<uint8_t*>(QelAllocatorAllocate(sei->allocator, other->capacity));
        if (sei->payload == nullptr)
            return nullptr;
        sei->capacity = other->capacity;
    }
    std::memcpy(sei->uuid, other->uuid, sizeof sei->uuid);
    if (other->size != 0)
        std::memcpy(sei->payload, other->payload, other->size);
    sei->size = other->size;
    return sei;
}

void QelH264UserDataUnregisteredSeiDestruct(QelH264UserDataUnregisteredSei* sei)
{
    if (sei->capacity != 0)
        QelAllocatorDeallocate(sei->allocator, sei->payload, sei->capacity);
    sei->payload = nullptr;
    sei->size = 0;
    sei->capacity = 0;
}

uint32_t QelH264UserDataUnregisteredSeiSetRbsp(const QelH264UserDataUnregisteredSei* sei,
                                               QelBitstream* bs)
{
    if (sei->size > UINT32_MAX - 16)
        return 0;
    const uint64_t start = bs->position;
    // From 239 payload bytes on the size no longer fits one byte.
    PutFfCoded(bs, 16 + sei->size);
    for (uint8_t byte : sei->uuid)
        QelPutBits(bs, byte, 8);
    for (uint32_t i = 0; i < sei->size && !bs->overrun; ++i)
        QelPutBits(bs, sei->payload[i], 8);
    return WriteResult(bs, start);
}

uint32_t QelH264UserDataUnregisteredSeiGetRbsp(QelH264UserDataUnregisteredSei* sei,
                                               QelBitstream* bs, uint32_t payloadSize)
{
    if (payloadSize < 16)
        return 0;
    // A size beyond the data is refused before anything is allocated.
    const uint64_t available = DataEnd(bs) * 8 > bs->position ? DataEnd(bs) * 8 - bs->position : 0;
    if (uint64_t{payloadSize} * 8 > available || bs->overrun)
        return 0;
    const uint32_t n = payloadSize - 16;
    if (sei->capacity < n)
    {
        QelH264UserDataUnregisteredSeiDestruct(sei);
        sei->payload = static_cast<uint8_t*>(QelAllocatorAllocate(sei->allocator, n));
        if (sei->payload == nullptr)
            return 0;
        sei->capacity = n;
    }
    const uint64_t start = bs->position;
    for (uint8_t& byte : sei->uuid)
        byte = static_cast<uint8_t>(QelGetBits(bs, 8));
    for (uint32_t i = 0; i < n; ++i)
        sei->payload[i] = static_cast<uint8_t>(QelGetBits(bs, 8));
    sei->size = n;
    return ReadResult(bs, start);
}

// ---- scalability information ----------------------------------------------------------

QelH264SvcScalabilityInfoSei*
QelH264SvcScalabilityInfoSeiConstruct(QelH264SvcScalabilityInfoSei* sei, uint32_t numLayers,
                                      QelAllocator* allocator)
{
    if (numLayers == 0 || numLayers > QEL_H264_SVC_MAX_LAYERS)
        return nullptr;
    std::memset(sei, 0, sizeof *sei);
    sei->allocator = allocator;
    if (!EnsureLayers(sei, numLayers))
        return nullptr;
    for (uint32_t i = 0; i < numLayers; ++i)
        QelH264SvcScalabilityInfoSeiLyrCfgConstruct(
            sei->layers[i], static_cast<uint16_t>(i), static_cast<uint8_t>(i % 8),
            static_cast<uint8_t>((i / 8) % 8), static_cast<uint8_t>((i / 64) % 16));
    sei->num_layers_minus1 = static_cast<uint16_t>(numLayers - 1);
    return sei;
}

QelH264SvcScalabilityInfoSei*
QelH264SvcScalabilityInfoSeiConstructCopy(QelH264SvcScalabilityInfoSei* sei,
                                          const QelH264SvcScalabilityInfoSei* other)
{
    if (!SourceIsCopyable(other))
        return nullptr;
    std::memset(sei, 0, sizeof *sei);
    sei->allocator = other->allocator;
    if (!EnsureLayers(sei, other->num_layers_minus1 + 1u))
        return nullptr;
    return CopyInto(sei, other);
}

QelH264SvcScalabilityInfoSei*
QelH264SvcScalabilityInfoSeiAssign(QelH264SvcScalabilityInfoSei* sei,
                                   const QelH264SvcScalabilityInfoSei* other)
{
    if (sei == other)
        return sei;
    // The destination keeps its allocator: the records it holds go back to
    // the allocator they came from.
    if (!SourceIsCopyable(other) || !EnsureLayers(sei, other->num_layers_minus1 + 1u))
        return nullptr;
    return CopyInto(sei, other);
}

void QelH264SvcScalabilityInfoSeiDestruct(QelH264SvcScalabilityInfoSei* sei)
{
    for (LyrCfg*& cfg : sei->layers)
    {
        if (cfg != nullptr)
            FreeLayer(sei->allocator, cfg);
        cfg = nullptr;
    }
    sei->numLyrsHeld = 0;
    sei->num_layers_minus1 = 0;
}

uint32_t QelH264SvcScalabilityInfoSeiSetRbsp(QelBitstream* bs,
                                             const QelH264SvcScalabilityInfoSei* sei)
{
    // The size placeholder is patched in place: it must be a whole byte.
    if (sei->num_layers_minus1 >= QEL_H264_SVC_MAX_LAYERS || bs->bitOffset != 0 || bs->overrun)
        return 0;
    const uint64_t start = bs->position;
    const uint64_t sizeAt = bs->byteIndex;
    QelPutBits(bs, 0, 8);
    PutFlag(bs, sei->temporal_id_nesting_flag);
    PutFlag(bs, sei->priority_layer_info_present_flag);
    PutFlag(bs, sei->priority_id_setting_flag);
    QelPutUe16(bs, sei->num_layers_minus1);
    for (uint32_t i = 0; i <= sei->num_layers_minus1; ++i)
        if (sei->layers[i] == nullptr || !PutLayer(bs, sei->layers[i]))
            return 0;
    if (sei->priority_layer_info_present_flag)
    {
        if (sei->pr_num_dId_minus1 > 2)
            return 0;
        QelPutUe16(bs, sei->pr_num_dId_minus1);
        for (uint32_t i = 0; i <= sei->pr_num_dId_minus1; ++i)
        {
            if (sei->pr_num_minus1[i] > 1)
                return 0;
            QelPutBits(bs, sei->pr_dependency_id[i], 3);
            QelPutUe16(bs, sei->pr_num_minus1[i]);
            for (uint32_t j = 0; j <= sei->pr_num_minus1[i]; ++j)
            {
                QelPutUe16(bs, sei->pr_id[i][j]);
                QelPutBits(bs, sei->pr_profile_level_idc[i][j], 24);
                QelPutBits(bs, sei->pr_avg_bitrate[i][j], 16);
                QelPutBits(bs, sei->pr_max_bitrate[i][j], 16);
            }
        }
    }
    if (sei->priority_id_setting_flag)
    {
        const void* nul = std::memchr(sei->priority_id_setting_uri, '\0', QEL_H264_SEI_URI_BYTES);
        if (nul == nullptr)
            return 0;
        const char* end = static_cast<const char*>(nul);
        for (const char* c = sei->priority_id_setting_uri; c <= end; ++c)
            QelPutBits(bs, static_cast<uint8_t>(*c), 8);
    }
    PutAlignOneThenZeros(bs);
    if (bs->overrun)
        return 0;
    // Sizes of 255 and more take 0xFF bytes in front of the last size byte:
    // the payload moves up to make room.
    const uint64_t size = bs->byteIndex - sizeAt - 1;
    const uint64_t extra = size / 255;
    if (extra != 0)
    {
        if (bs->byteIndex + extra > bs->size)
        {
            bs->overrun = true;
            return 0;
        }
        std::memmove(bs->data + sizeAt + 1 + extra, bs->data + sizeAt + 1, size);
        std::memset(bs->data + sizeAt, 0xFF, extra);
        QelSkipBytes(bs, extra);
    }
    bs->data[sizeAt + extra] = static_cast<uint8_t>(size % 255);
    return WriteResult(bs, start);
}

uint32_t QelH264SvcScalabilityInfoSeiGetRbsp(QelH264SvcScalabilityInfoSei* sei, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    sei->temporal_id_nesting_flag = GetFlag(bs);
    sei->priority_layer_info_present_flag = GetFlag(bs);
    sei->priority_id_setting_flag = GetFlag(bs);
    uint32_t count;
    QelGetUe32(bs, &count);
    if (count >= QEL_H264_SVC_MAX_LAYERS || ReadOverran(bs))
        return 0;
    if (!EnsureLayers(sei, count + 1))
        return 0;
    sei->num_layers_minus1 = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i <= count; ++i)
        if (!GetLayer(bs, sei, i))
            return 0;

    sei->pr_num_dId_minus1 = 0;
    std::memset(sei->pr_dependency_id, 0, sizeof sei->pr_dependency_id);
    std::memset(sei->pr_num_minus1, 0, sizeof sei->pr_num_minus1);
    if (sei->priority_layer_info_present_flag)
    {
        QelGetUe32(bs, &count);
        if (count > 2)
            return 0;
        sei->pr_num_dId_minus1 = static_cast<uint16_t>(count);
        for (uint32_t i = 0; i <= count; ++i)
        {
            sei->pr_dependency_id[i] = static_cast<uint8_t>(QelGetBits(bs, 3));
            uint32_t entries;
            QelGetUe32(bs, &entries);
            if (entries > 1)
                return 0;
            sei->pr_num_minus1[i] = static_cast<uint16_t>(entries);
            for (uint32_t j = 0; j <= entries; ++j)
            {
                QelGetUe16(bs, &sei->pr_id[i][j]);
                sei->pr_profile_level_idc[i][j] = QelGetBits(bs, 24);
                sei->pr_avg_bitrate[i][j] = static_cast<uint16_t>(QelGetBits(bs, 16));
                sei->pr_max_bitrate[i][j] = static_cast<uint16_t>(QelGetBits(bs, 16));
            }
        }
    }
    std::memset(sei->priority_id_setting_uri, 0, sizeof sei->priority_id_setting_uri);
    if (sei->priority_id_setting_flag)
    {
        // Up to and including the NUL; the hundredth byte ends it in any case.
        for (uint32_t i = 0; i < QEL_H264_SEI_URI_BYTES && !ReadOverran(bs); ++i)
            if ((sei->priority_id_setting_uri[i] = static_cast<char>(QelGetBits(bs, 8))) == '\0')
                break;
    }
    SkipToBoundary(bs, start);
    return ReadResult(bs, start);
}

uint32_t QelH264SvcScalabilityInfoSeiGetNumLyrs(const QelH264SvcScalabilityInfoSei* sei)
{
    return sei != nullptr ? sei->num_layers_minus1 + 1u : 0;
}

bool QelH264SvcScalabilityInfoSeiSetNumLyrs(QelH264SvcScalabilityInfoSei* sei, uint32_t n)
{
    if (sei == nullptr || n == 0 || n > QEL_H264_SVC_MAX_LAYERS)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (sei->layers[i] == nullptr)
            return false;
    sei->num_layers_minus1 = static_cast<uint16_t>(n - 1);
    return true;
}

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfg(QelH264SvcScalabilityInfoSei* sei, uint32_t position)
{
    if (sei == nullptr || position > sei->num_layers_minus1 || position >= QEL_H264_SVC_MAX_LAYERS)
        return nullptr;
    return sei->layers[position];
}

const QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgConst(const QelH264SvcScalabilityInfoSei* sei,
                                           uint32_t position)
{
    return QelH264SvcScalabilityInfoSeiGetLyrCfg(const_cast<QelH264SvcScalabilityInfoSei*>(sei),
                                                 position);
}

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByLyrId(QelH264SvcScalabilityInfoSei* sei, uint32_t layerId)
{
    return FindLayer<QelH264SvcScalabilityInfoSei, LyrCfg>(sei, layerId, false, 0, 0, 0);
}

const QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByLyrIdConst(const QelH264SvcScalabilityInfoSei* sei,
                                                  uint32_t layerId)
{
    return FindLayer<const QelH264SvcScalabilityInfoSei, const LyrCfg>(sei, layerId, false, 0, 0,
                                                                       0);
}

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByTDQ(QelH264SvcScalabilityInfoSei* sei, uint32_t temporalId,
                                           uint32_t dependencyId, uint32_t qualityId)
{
    return FindLayer<QelH264SvcScalabilityInfoSei, LyrCfg>(sei, 0, true, temporalId, dependencyId,
                                                           qualityId);
}

const QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByTDQConst(const QelH264SvcScalabilityInfoSei* sei,
                                                uint32_t temporalId, uint32_t dependencyId,
                                                uint32_t qualityId)
{
    return FindLayer<const QelH264SvcScalabilityInfoSei, const LyrCfg>(sei, 0, true, temporalId,
                                                                       dependencyId, qualityId);
}

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiLyrCfgConstruct(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                            uint16_t layerId, uint8_t temporalId,
                                            uint8_t dependencyId, uint8_t qualityId)
{
    std::memset(cfg, 0, sizeof *cfg);
    cfg->layer_id = layerId;
    cfg->temporal_id = temporalId;
    cfg->dependency_id = dependencyId;
    cfg->quality_id = qualityId;
    return cfg;
}

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiLyrCfgConstructCopy(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                                const QelH264SvcScalabilityInfoSeiLyrCfg* other)
{
    return CopyRecord(cfg, other);
}

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiLyrCfgAssign(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                         const QelH264SvcScalabilityInfoSeiLyrCfg* other)
{
    return QelH264SvcScalabilityInfoSeiLyrCfgConstructCopy(cfg, other);
}

void QelH264SvcScalabilityInfoSeiLyrCfgDestruct(QelH264SvcScalabilityInfoSeiLyrCfg*) {}

uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetLyrId(const LyrCfg* cfg)
{
    return cfg ? cfg->layer_id : 255;
}
uint8_t QelH264SvcScalabilityInfoSeiLyrCfgGetTId(const LyrCfg* cfg)
{
    return cfg ? cfg->temporal_id : 255;
}
uint8_t QelH264SvcScalabilityInfoSeiLyrCfgGetDId(const LyrCfg* cfg)
{
    return cfg ? cfg->dependency_id : 255;
}
uint8_t QelH264SvcScalabilityInfoSeiLyrCfgGetQId(const LyrCfg* cfg)
{
    return cfg ? cfg->quality_id : 255;
}

bool QelH264SvcScalabilityInfoSeiLyrCfgIsFrmRateInfoPresent(const LyrCfg* cfg)
{
    return cfg != nullptr && cfg->frm_rate_info_present_flag;
}

double QelH264SvcScalabilityInfoSeiLyrCfgGetAvgFrmRate(const LyrCfg* cfg)
{
    return cfg != nullptr ? cfg->avg_frm_rate / 256.0 : 0.0;
}

bool QelH264SvcScalabilityInfoSeiLyrCfgIsLyrDepInfoPresent(const LyrCfg* cfg)
{
    return cfg != nullptr && (cfg->layer_dependency_info_present_flag ||
                              cfg->layer_dependency_info_src_layer_id_delta != 0);
}

uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetNumDepLyrs(const LyrCfg* cfg)
{
    return cfg ? cfg->num_directly_dependent_layers : 0;
}

const uint16_t* QelH264SvcScalabilityInfoSeiLyrCfgGetDepLyrId(const LyrCfg* cfg)
{
    return cfg ? cfg->dependent_layer_id : nullptr;
}

bool QelH264SvcScalabilityInfoSeiLyrCfgIsFrmSizeInfoPresent(const LyrCfg* cfg)
{
    return cfg != nullptr && cfg->frm_size_info_present_flag;
}

uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetFrmWidthInMbs(const LyrCfg* cfg)
{
    return cfg ? cfg->frm_width_in_mbs_minus1 + 1u : 0;
}

uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetFrmHeightInMbs(const LyrCfg* cfg)
{
    return cfg ? cfg->frm_height_in_mbs_minus1 + 1u : 0;
}

bool QelH264SvcScalabilityInfoSeiLyrCfgIsParamSetInfoPresent(const LyrCfg* cfg)
{
    return cfg != nullptr && cfg->parameter_sets_info_present_flag;
}

uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetSpsId(const LyrCfg* cfg)
{
    return cfg ? cfg->seq_parameter_set_id_delta[0] : 255;
}

uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetPpsId(const LyrCfg* cfg)
{
    return cfg ? cfg->pic_parameter_set_id_delta[0] : 255;
}

void QelH264SvcScalabilityInfoSeiLyrCfgSetLyrId(LyrCfg* cfg, uint16_t layerId)
{
    if (cfg)
        cfg->layer_id = layerId;
}
void QelH264SvcScalabilityInfoSeiLyrCfgSetTId(LyrCfg* cfg, uint8_t temporalId)
{
    if (cfg)
        cfg->temporal_id = temporalId;
}
void QelH264SvcScalabilityInfoSeiLyrCfgSetDId(LyrCfg* cfg, uint8_t dependencyId)
{
    if (cfg)
        cfg->dependency_id = dependencyId;
}
void QelH264SvcScalabilityInfoSeiLyrCfgSetQId(LyrCfg* cfg, uint8_t qualityId)
{
    if (cfg)
        cfg->quality_id = qualityId;
}

// ---- layers not present ------------------------------------------------------------------

using Lnp = QelH264SvcScalabilityInfoLyrsNotPresentSei;

Lnp* QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(Lnp* sei, uint32_t numLayers,
                                                         const uint16_t* layerIds)
{
    std::memset(sei, 0, sizeof *sei);
    sei->num_layers = static_cast<uint16_t>(std::min(numLayers, QEL_H264_SVC_MAX_LAYERS));
    if (layerIds != nullptr)
        std::memcpy(sei->layer_id, layerIds, sei->num_layers * sizeof(uint16_t));
    else
        sei->num_layers = 0;
    return sei;
}

Lnp* QelH264SvcScalabilityInfoLyrsNotPresentSeiConstructCopy(Lnp* sei, const Lnp* other)
{
    return CopyRecord(sei, other);
}

Lnp* QelH264SvcScalabilityInfoLyrsNotPresentSeiAssign(Lnp* sei, const Lnp* other)
{
    return QelH264SvcScalabilityInfoLyrsNotPresentSeiConstructCopy(sei, other);
}

void QelH264SvcScalabilityInfoLyrsNotPresentSeiDestruct(Lnp*) {}

uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(QelBitstream* bs, const Lnp* sei)
{
    if (sei->num_layers > QEL_H264_SVC_MAX_LAYERS)
        return 0;
    uint32_t bits = QelBitsUe16(sei->num_layers);
    for (uint32_t i = 0; i < sei->num_layers; ++i)
        bits += QelBitsUe16(sei->layer_id[i]);
    const uint64_t start = bs->position;
    PutFfCoded(bs, (bits + 7) / 8);
    QelPutUe16(bs, sei->num_layers);
    for (uint32_t i = 0; i < sei->num_layers; ++i)
        QelPutUe16(bs, sei->layer_id[i]);
    PutAlignOneThenZeros(bs);
    return WriteResult(bs, start);
}

uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiGetRbsp(Lnp* sei, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    uint32_t count;
    QelGetUe32(bs, &count);
    if (count > QEL_H264_SVC_MAX_LAYERS - 1 || ReadOverran(bs))
        return 0;
    sei->num_layers = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; ++i)
        QelGetUe16(bs, &sei->layer_id[i]);
    SkipToBoundary(bs, start);
    return ReadResult(bs, start);
}

uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiGetNumLyrs(const Lnp* sei)
{
    return sei != nullptr ? sei->num_layers : 0xFFFF;
}

void QelH264SvcScalabilityInfoLyrsNotPresentSeiSetNumLyrs(Lnp* sei, uint32_t n)
{
    if (sei != nullptr)
        sei->num_layers = static_cast<uint16_t>(std::min(n, QEL_H264_SVC_MAX_LAYERS));
}

uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiGetLyrId(const Lnp* sei, uint32_t i)
{
    return sei != nullptr && i < QEL_H264_SVC_MAX_LAYERS ? sei->layer_id[i] : 255;
}

void QelH264SvcScalabilityInfoLyrsNotPresentSeiSetLyrId(Lnp* sei, uint32_t i, uint16_t id)
{
    if (sei != nullptr && i < sei->num_layers && i < QEL_H264_SVC_MAX_LAYERS)
        sei->layer_id[i] = id;
}

// ---- TL0 picture index ---------------------------------------------------------------------

QelH264Tl0PicIdxSei* QelH264Tl0PicIdxSeiConstruct(QelH264Tl0PicIdxSei* sei, uint8_t idx)
{
    sei->tl0_dep_rep_idx = idx;
    return sei;
}

QelH264Tl0PicIdxSei* QelH264Tl0PicIdxSeiConstructCopy(QelH264Tl0PicIdxSei* sei,
                                                      const QelH264Tl0PicIdxSei* other)
{
    if (other == nullptr)
        return nullptr;
    sei->tl0_dep_rep_idx = other->tl0_dep_rep_idx;
    return sei;
}

QelH264Tl0PicIdxSei* QelH264Tl0PicIdxSeiAssign(QelH264Tl0PicIdxSei* sei,
                                               const QelH264Tl0PicIdxSei* other)
{
    return QelH264Tl0PicIdxSeiConstructCopy(sei, other);
}

void QelH264Tl0PicIdxSeiDestruct(QelH264Tl0PicIdxSei*) {}

uint8_t QelH264Tl0PicIdxSeiGetIdx(const QelH264Tl0PicIdxSei* sei)
{
    return sei->tl0_dep_rep_idx;
}

void QelH264Tl0PicIdxSeiSetIdx(QelH264Tl0PicIdxSei* sei, uint8_t idx)
{
    if (sei != nullptr)
        sei->tl0_dep_rep_idx = idx;
}

uint32_t QelH264Tl0PicIdxSeiSetRbsp(QelBitstream* bs, const QelH264Tl0PicIdxSei* sei)
{
    const uint64_t start = bs->position;
    QelPutBits(bs, 1, 8);
    QelPutBits(bs, sei->tl0_dep_rep_idx, 8);
    PutAlignOneThenZeros(bs);
    return WriteResult(bs, start);
}

uint32_t QelH264Tl0PicIdxSeiGetRbsp(QelH264Tl0PicIdxSei* sei, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    sei->tl0_dep_rep_idx = static_cast<uint8_t>(QelGetBits(bs, 8));
    return ReadResult(bs, start);
}

// ---- scalable nesting header ---------------------------------------------------------------

QelH264ScalableNestingSei* QelH264ScalableNestingSeiConstruct(QelH264ScalableNestingSei* sei,
                                                              bool allLayers, uint32_t numLayers,
                                                              const uint8_t* dependencyIds,
                                                              const uint8_t* qualityIds,
                                                              uint8_t temporalId)
{
    std::memset(sei, 0, sizeof *sei);
    sei->all_layer_representations_in_au_flag = allLayers;
    if (allLayers)
        return sei;
    if (numLayers == 0 || numLayers > QEL_H264_SVC_MAX_LAYERS || dependencyIds == nullptr ||
        qualityIds == nullptr)
        return nullptr;
    sei->num_layer_representations_minus1 = static_cast<uint16_t>(numLayers - 1);
    std::memcpy(sei->sei_dependency_id, dependencyIds, numLayers);
    std::memcpy(sei->sei_quality_id, qualityIds, numLayers);
    sei->sei_temporal_id = temporalId;
    return sei;
}

QelH264ScalableNestingSei*
QelH264ScalableNestingSeiConstructCopy(QelH264ScalableNestingSei* sei,
                                       const QelH264ScalableNestingSei* other)
{
    return CopyRecord(sei, other);
}

QelH264ScalableNestingSei* QelH264ScalableNestingSeiAssign(QelH264ScalableNestingSei* sei,
                                                           const QelH264ScalableNestingSei* other)
{
    return QelH264ScalableNestingSeiConstructCopy(sei, other);
}

void QelH264ScalableNestingSeiDestruct(QelH264ScalableNestingSei*) {}

uint32_t QelH264ScalableNestingSeiSetRbsp(const QelH264ScalableNestingSei* sei, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    PutFlag(bs, sei->all_layer_representations_in_au_flag);
    if (sei->all_layer_representations_in_au_flag)
    {
        QelPutTrailingBits(bs);
        return WriteResult(bs, start);
    }
    if (sei->num_layer_representations_minus1 >= QEL_H264_SVC_MAX_LAYERS)
        return 0;
    QelPutUe16(bs, sei->num_layer_representations_minus1);
    for (uint32_t i = 0; i <= sei->num_layer_representations_minus1; ++i)
    {
        QelPutBits(bs, sei->sei_dependency_id[i], 3);
        QelPutBits(bs, sei->sei_quality_id[i], 4);
    }
    QelPutBits(bs, sei->sei_temporal_id, 3);
    PutAlignOneThenZeros(bs);
    return WriteResult(bs, start);
}

uint32_t QelH264ScalableNestingSeiGetRbsp(QelH264ScalableNestingSei* sei, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    sei->all_layer_representations_in_au_flag = GetFlag(bs);
    if (!sei->all_layer_representations_in_au_flag)
    {
        uint32_t count;
        QelGetUe32(bs, &count);
        if (count >= QEL_H264_SVC_MAX_LAYERS || ReadOverran(bs))
            return 0;
        sei->num_layer_representations_minus1 = static_cast<uint16_t>(count);
        for (uint32_t i = 0; i <= count; ++i)
        {
            sei->sei_dependency_id[i] = static_cast<uint8_t>(QelGetBits(bs, 3));
            sei->sei_quality_id[i] = static_cast<uint8_t>(QelGetBits(bs, 4));
        }
        sei->sei_temporal_id = static_cast<uint8_t>(QelGetBits(bs, 3));
    }
    // The alignment bits are zeros in the standard and a 1 then zeros from
    // the own writer: either is accepted.
    SkipToBoundary(bs, start);
    return ReadResult(bs, start);
}

// ---- DQ tables -------------------------------------------------------------------------

QelH264TLyrDqTable* QelH264TLyrDqTableConstruct(QelH264TLyrDqTable* table)
{
    std::memset(table, 0, sizeof *table);
    table->numDQIds = 1;
    table->numDLyrs = 1;
    table->numQLyrs = 1;
    return table;
}

QelH264TLyrDqTable* QelH264TLyrDqTableConstructCopy(QelH264TLyrDqTable* table,
                                                    const QelH264TLyrDqTable* other)
{
    return CopyRecord(table, other);
}

QelH264TLyrDqTable* QelH264TLyrDqTableAssign(QelH264TLyrDqTable* table,
                                             const QelH264TLyrDqTable* other)
{
    return QelH264TLyrDqTableConstructCopy(table, other);
}

void QelH264TLyrDqTableDestruct(QelH264TLyrDqTable*) {}

uint32_t QelH264TLyrDqTableGetNumSLyrs(const QelH264TLyrDqTable* table)
{
    return table ? table->numDQIds : 0;
}
uint32_t QelH264TLyrDqTableGetNumDLyrs(const QelH264TLyrDqTable* table)
{
    return table ? table->numDLyrs : 0;
}
uint32_t QelH264TLyrDqTableGetNumQLyrs(const QelH264TLyrDqTable* table)
{
    return table ? table->numQLyrs : 0;
}

int32_t QelH264TLyrDqTableGetSLyr(const QelH264TLyrDqTable* table, int32_t dqId)
{
    if (table == nullptr)
        return -1;
    const uint32_t count = std::min<uint32_t>(table->numDQIds, QEL_H264_DQ_MAX_IDS);
    for (uint32_t i = 0; i < count; ++i)
        if (table->dqIds[i] == dqId)
            return static_cast<int32_t>(i);
    return -1;
}

uint8_t QelH264TLyrDqTableGetDQId(const QelH264TLyrDqTable* table, int32_t index)
{
    if (table == nullptr || index < 0 || index >= table->numDQIds ||
        index >= static_cast<int32_t>(QEL_H264_DQ_MAX_IDS))
        return 255;
    return table->dqIds[index];
}

QelH264SvcDqTable* QelH264SvcDqTableConstruct(QelH264SvcDqTable* table)
{
    table->numTLyrs = QEL_H264_DQ_MAX_TEMPORAL_LEVELS;
    for (QelH264TLyrDqTable& level : table->tLyrs)
        QelH264TLyrDqTableConstruct(&level);
    return table;
}

QelH264SvcDqTable* QelH264SvcDqTableConstructCopy(QelH264SvcDqTable* table,
                                                  const QelH264SvcDqTable* other)
{
    return CopyRecord(table, other);
}

QelH264SvcDqTable* QelH264SvcDqTableAssign(QelH264SvcDqTable* table, const QelH264SvcDqTable* other)
{
    return QelH264SvcDqTableConstructCopy(table, other);
}

void QelH264SvcDqTableDestruct(QelH264SvcDqTable*) {}

QelH264SvcDqTable* QelH264SvcDqTableCreate(QelH264SvcDqTable* table,
                                           const QelH264SvcScalabilityInfoSei* sei,
                                           const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp)
{
    QelH264SvcDqTableConstruct(table);
    table->numTLyrs = 1;
    if (sei == nullptr || sei->num_layers_minus1 >= QEL_H264_SVC_MAX_LAYERS)
        return nullptr;
    bool present[QEL_H264_DQ_MAX_TEMPORAL_LEVELS][QEL_H264_DQ_MAX_IDS] = {};
    const uint32_t absent =
        lnp != nullptr ? std::min<uint32_t>(lnp->num_layers, QEL_H264_SVC_MAX_LAYERS) : 0;
    for (uint32_t i = 0; i <= sei->num_layers_minus1; ++i)
    {
        const LyrCfg* c = sei->layers[i];
        if (c == nullptr)
            return nullptr;
        const uint32_t dq = c->dependency_id * 16u + c->quality_id;
        const uint32_t t = c->temporal_id;
        if (dq >= QEL_H264_DQ_MAX_IDS || t >= QEL_H264_DQ_MAX_TEMPORAL_LEVELS)
            return nullptr;
        if (absent != 0 &&
            std::find(lnp->layer_id, lnp->layer_id + absent, c->layer_id) != lnp->layer_id + absent)
            continue;
        present[t][dq] = true;
        if (t >= table->numTLyrs)
            ++table->numTLyrs;
        QelH264TLyrDqTable& level = table->tLyrs[t];
        if (c->dependency_id >= level.numDLyrs)
            ++level.numDLyrs;
        if (c->quality_id >= level.numQLyrs)
            ++level.numQLyrs;
    }
    for (uint32_t t = 0; t < table->numTLyrs; ++t)
    {
        QelH264TLyrDqTable& level = table->tLyrs[t];
        // Slot 0 is DQ id 0 whether or not such a layer is present.
        uint32_t n = 1;
        for (uint32_t dq = 1; dq < QEL_H264_DQ_MAX_IDS; ++dq)
            if (present[t][dq])
                level.dqIds[n++] = static_cast<uint8_t>(dq);
        level.numDQIds = static_cast<uint8_t>(n);
    }
    return table;
}

uint32_t QelH264SvcDqTableGetNumTLyrs(const QelH264SvcDqTable* table)
{
    return table ? table->numTLyrs : 0;
}

namespace
{
const QelH264TLyrDqTable* Level(const QelH264SvcDqTable* table, int32_t temporalId)
{
    if (table == nullptr || temporalId < 0 || temporalId >= table->numTLyrs ||
        temporalId >= static_cast<int32_t>(QEL_H264_DQ_MAX_TEMPORAL_LEVELS))
        return nullptr;
    return &table->tLyrs[temporalId];
}
} // namespace

uint32_t QelH264SvcDqTableGetNumSLyrs(const QelH264SvcDqTable* table, int32_t temporalId)
{
    return QelH264TLyrDqTableGetNumSLyrs(Level(table, temporalId));
}

int32_t QelH264SvcDqTableGetSQLyr(const QelH264SvcDqTable* table, int32_t temporalId, int32_t dqId)
{
    return QelH264TLyrDqTableGetSLyr(Level(table, temporalId), dqId);
}

int32_t QelH264SvcDqTableGetDQId(const QelH264SvcDqTable* table, int32_t temporalId, int32_t index)
{
    const QelH264TLyrDqTable* level = Level(table, temporalId);
    if (level == nullptr || index < 0 || index >= level->numDQIds)
        return -1;
    return level->dqIds[index];
}
