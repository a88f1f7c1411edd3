#pragma once
// Video usability information of a sequence parameter set, the hypothetical
// reference decoder parameters it may carry, and the SVC VUI extension of a
// subset SPS. Writers return the bits written, readers the bits consumed;
// both return 0 on failure (a count out of range, a failed allocation, a
// read past the data or a write past the buffer).
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelBitstream.h"

constexpr uint32_t QEL_H264_MAX_CPB_CNT = 32;
// Entries a received SVC VUI extension may carry.
constexpr uint32_t QEL_H264_MAX_VUI_EXT_ENTRIES = 24;
// Construct refuses this capacity and more.
constexpr uint32_t QEL_H264_VUI_EXT_CAPACITY_LIMIT = 1024;

struct QelH264HrdParams
{
    uint8_t cpb_cnt_minus1;
    uint8_t bit_rate_scale;
    uint8_t cpb_size_scale;
    uint32_t bit_rate_value_minus1[QEL_H264_MAX_CPB_CNT];
    uint32_t cpb_size_value_minus1[QEL_H264_MAX_CPB_CNT];
    bool cbr_flag[QEL_H264_MAX_CPB_CNT];
    uint8_t initial_cpb_removal_delay_length_minus1;
    uint8_t cpb_removal_delay_length_minus1;
    uint8_t dpb_output_delay_length_minus1;
    uint8_t time_offset_length;
};

struct QelH264VuiParams
{
    bool aspect_ratio_info_present_flag;
    uint8_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
    bool overscan_info_present_flag;
    bool overscan_appropriate_flag;
    bool video_signal_type_present_flag;
    uint8_t video_format;
    bool video_full_range_flag;
    bool colour_description_present_flag;
    uint8_t colour_primaries;
    uint8_t transfer_characteristics;
    uint8_t matrix_coefficients;
    bool chroma_loc_info_present_flag;
    uint8_t chroma_sample_loc_type_top_field;
    uint8_t chroma_sample_loc_type_bottom_field;
    bool timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    bool fixed_frame_rate_flag;
    bool nal_hrd_parameters_present_flag;
    bool vcl_hrd_parameters_present_flag;
    bool low_delay_hrd_flag;
    bool pic_struct_present_flag;
    bool bitstream_restriction_flag;
    bool motion_vectors_over_pic_boundaries_flag;
    uint8_t max_bytes_per_pic_denom;
    uint8_t max_bits_per_mb_denom;
    uint8_t log2_max_mv_length_horizontal;
    uint8_t log2_max_mv_length_vertical;
    uint8_t num_reorder_frames;
    uint8_t max_dec_frame_buffering;
    QelH264HrdParams nal_hrd;
    QelH264HrdParams vcl_hrd;
};

// One entry of the SVC VUI extension. On the wire the ids come in the order
// dependency, temporal, quality (peers rely on this order).
struct QelH264VuiParamsExtLyr
{
    uint8_t vui_ext_dependency_id;
    uint8_t vui_ext_temporal_id;
    uint8_t vui_ext_quality_id;
    bool vui_ext_timing_info_present_flag;
    uint32_t vui_ext_num_units_in_tick;
    uint32_t vui_ext_time_scale;
    bool vui_ext_fixed_frame_rate_flag;
    bool vui_ext_nal_hrd_parameters_present_flag;
    bool vui_ext_vcl_hrd_parameters_present_flag;
    bool vui_ext_low_delay_hrd_flag;
    bool vui_ext_pic_struct_present_flag;
    QelH264HrdParams vui_ext_nal_hrd;
    QelH264HrdParams vui_ext_vcl_hrd;
};

// The SVC VUI extension; owns its entries, allocated through `allocator`.
// An extension without allocator uses entries lent by its holder (the SPS
// record) and never frees or grows them.
struct QelH264VuiParamsExt
{
    QelAllocator* allocator;
    uint16_t capacity; // entries allocated
    uint16_t vui_ext_num_entries_minus1;
    QelH264VuiParamsExtLyr* entries;
};

QelH264HrdParams* QelH264HrdParamsConstruct(QelH264HrdParams* hrd);
QelH264HrdParams* QelH264HrdParamsConstructCopy(QelH264HrdParams* hrd,
                                                const QelH264HrdParams* other);
QelH264HrdParams* QelH264HrdParamsAssign(QelH264HrdParams* hrd, const QelH264HrdParams* other);
void QelH264HrdParamsDestruct(QelH264HrdParams* hrd);
uint32_t QelH264HrdParamsPut(const QelH264HrdParams* hrd, QelBitstream* bs);
uint32_t QelH264HrdParamsGet(QelH264HrdParams* hrd, QelBitstream* bs);

QelH264VuiParams* QelH264VuiParamsConstruct(QelH264VuiParams* vui);
QelH264VuiParams* QelH264VuiParamsConstructCopy(QelH264VuiParams* vui,
                                                const QelH264VuiParams* other);
QelH264VuiParams* QelH264VuiParamsAssign(QelH264VuiParams* vui, const QelH264VuiParams* other);
void QelH264VuiParamsDestruct(QelH264VuiParams* vui);
uint32_t QelH264VuiParamsPut(const QelH264VuiParams* vui, QelBitstream* bs);
// Stores every field it reads and leaves the others as they were.
uint32_t QelH264VuiParamsGet(QelH264VuiParams* vui, QelBitstream* bs);

// NULL for NULL.
QelH264VuiParamsExtLyr* QelH264VuiParamsExtLyrConstruct(QelH264VuiParamsExtLyr* entry);
// Copy when the destination is not NULL; return the destination.
QelH264VuiParamsExtLyr* QelH264VuiParamsExtLyrConstructCopy(QelH264VuiParamsExtLyr* entry,
                                                            const QelH264VuiParamsExtLyr* other);
QelH264VuiParamsExtLyr* QelH264VuiParamsExtLyrAssign(QelH264VuiParamsExtLyr* entry,
                                                     const QelH264VuiParamsExtLyr* other);
void QelH264VuiParamsExtLyrDestruct(QelH264VuiParamsExtLyr* entry);
uint32_t QelH264VuiParamsExtLyrPut(const QelH264VuiParamsExtLyr* entry, QelBitstream* bs);
uint32_t QelH264VuiParamsExtLyrGet(QelH264VuiParamsExtLyr* entry, QelBitstream* bs);

// Room for `capacity` cleared entries (below 1024); NULL when refused or
// when the allocation fails.
QelH264VuiParamsExt* QelH264VuiParamsExtConstruct(QelH264VuiParamsExt* ext, uint32_t capacity,
                                                  QelAllocator* allocator);
QelH264VuiParamsExt* QelH264VuiParamsExtConstructCopy(QelH264VuiParamsExt* ext,
                                                      const QelH264VuiParamsExt* other,
                                                      QelAllocator* allocator);
// NULL when the source holds more entries than the destination's capacity.
QelH264VuiParamsExt* QelH264VuiParamsExtAssign(QelH264VuiParamsExt* ext,
                                               const QelH264VuiParamsExt* other);
void QelH264VuiParamsExtDestruct(QelH264VuiParamsExt* ext);
uint32_t QelH264VuiParamsExtPut(const QelH264VuiParamsExt* ext, QelBitstream* bs);
// Grows the entries to the count read (never shrinks them); refuses more
// than 24 entries.
uint32_t QelH264VuiParamsExtGet(QelH264VuiParamsExt* ext, QelBitstream* bs);
