/*
 * Fills HRD, VUI and SVC VUI extension records with varied values, so that a field lost or swapped
 * between writer and reader shows, and compares two SPS records. The Fill functions run the
 * record's Construct first and then set fields on top. FillVui and FillExtLyr rely on FillHrd,
 * with a different seed for the NAL and the VCL parameters.
 */
#pragma once
// Records with every field set, for round trips of the writers and readers.
#include <cstring>

#include "QelH264HighLevel.h"
#include "QelH264Vui.h"

namespace h264test
{
// schedules must be 1 to QEL_H264_MAX_CPB_CNT: 0 would wrap cpb_cnt_minus1 to 255, and more would
// run past the arrays.
inline void FillHrd(QelH264HrdParams* hrd, uint32_t schedules, uint32_t seed)
{
    QelH264HrdParamsConstruct(hrd);
    hrd->cpb_cnt_minus1 = static_cast<uint8_t>(schedules - 1);
    // Masked to four bits, the width of the field: seed 14 gives 17 & 15 = 1.
    hrd->bit_rate_scale = static_cast<uint8_t>((seed + 3) & 15);
    hrd->cpb_size_scale = static_cast<uint8_t>((seed + 5) & 15);
    for (uint32_t i = 0; i < schedules; ++i)
    {
        // Rates rise and sizes fall with the index. Seed 1 gives rates 1001 and 2001, and sizes
        // 0xFFFFFFFD and 0xFFFFFFFC, close to the largest value an Exp-Golomb code of 32 bits can
        // carry.
        hrd->bit_rate_value_minus1[i] = 1000u * (i + 1) + seed;
        hrd->cpb_size_value_minus1[i] = 0xFFFFFFFEu - i - seed;
        hrd->cbr_flag[i] = (i + seed) % 2 == 0;
    }
    hrd->initial_cpb_removal_delay_length_minus1 = 23;
    hrd->cpb_removal_delay_length_minus1 = static_cast<uint8_t>(seed & 31);
    hrd->dpb_output_delay_length_minus1 = 31;
    hrd->time_offset_length = 17;
}

// Sets each presence flag together with the fields behind it, since fields behind a clear flag are
// not coded.
inline void FillVui(QelH264VuiParams* v)
{
    QelH264VuiParamsConstruct(v);
    v->aspect_ratio_info_present_flag = true;
    // 255 is the extended aspect ratio, the one value for which width and height are coded.
    v->aspect_ratio_idc = 255;
    v->sar_width = 4;
    v->sar_height = 3;
    v->overscan_info_present_flag = true;
    v->overscan_appropriate_flag = true;
    v->video_signal_type_present_flag = true;
    v->video_format = 5;
    v->video_full_range_flag = true;
    v->colour_description_present_flag = true;
    v->colour_primaries = 1;
    v->transfer_characteristics = 13;
    v->matrix_coefficients = 6;
    v->chroma_loc_info_present_flag = true;
    v->chroma_sample_loc_type_top_field = 2;
    v->chroma_sample_loc_type_bottom_field = 5;
    v->timing_info_present_flag = true;
    v->num_units_in_tick = 1001;
    v->time_scale = 60000;
    v->fixed_frame_rate_flag = true;
    v->nal_hrd_parameters_present_flag = true;
    FillHrd(&v->nal_hrd, 2, 1);
    v->vcl_hrd_parameters_present_flag = true;
    FillHrd(&v->vcl_hrd, 1, 2);
    v->low_delay_hrd_flag = true;
    v->pic_struct_present_flag = true;
    v->bitstream_restriction_flag = true;
    v->motion_vectors_over_pic_boundaries_flag = true;
    v->max_bytes_per_pic_denom = 2;
    v->max_bits_per_mb_denom = 1;
    v->log2_max_mv_length_horizontal = 16;
    v->log2_max_mv_length_vertical = 15;
    v->num_reorder_frames = 3;
    v->max_dec_frame_buffering = 4;
}

// The ids wrap at their field widths: i = 5 gives dependency 5, temporal 0 and quality 9. Without
// everything, just the ids are set on top of Construct.
inline void FillExtLyr(QelH264VuiParamsExtLyr* e, uint32_t i, bool everything)
{
    QelH264VuiParamsExtLyrConstruct(e);
    e->vui_ext_dependency_id = static_cast<uint8_t>(i % 8);
    e->vui_ext_temporal_id = static_cast<uint8_t>((i + 3) % 8);
    e->vui_ext_quality_id = static_cast<uint8_t>((i * 5) % 16);
    if (!everything)
        return;
    e->vui_ext_timing_info_present_flag = true;
    e->vui_ext_num_units_in_tick = 1 + i;
    e->vui_ext_time_scale = 30000 + i;
    e->vui_ext_fixed_frame_rate_flag = true;
    e->vui_ext_nal_hrd_parameters_present_flag = true;
    FillHrd(&e->vui_ext_nal_hrd, 3, i);
    e->vui_ext_vcl_hrd_parameters_present_flag = true;
    FillHrd(&e->vui_ext_vcl_hrd, 1, i + 7);
    e->vui_ext_low_delay_hrd_flag = true;
    e->vui_ext_pic_struct_present_flag = true;
}

// Byte comparison of two SPS records, apart from where svcVui's entries live.
inline bool SameSps(const QelH264Sps& a, const QelH264Sps& b)
{
    // entries may point into the SPS record it belongs to, so equal records can hold different
    // addresses. The pointers are cleared in copies, leaving a and b as they were.
    QelH264Sps x = a, y = b;
    x.svcVui.entries = y.svcVui.entries = nullptr;
    return std::memcmp(&x, &y, sizeof x) == 0;
}
} // namespace h264test
