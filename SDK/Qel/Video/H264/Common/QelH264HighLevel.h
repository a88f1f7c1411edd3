#pragma once
// The lowest syntax layer of the scalable H.264 codec: NAL units in a byte
// stream or a data buffer, the one-byte NAL unit header and the three-byte
// SVC extension, emulation prevention in both directions, and sequence
// parameter sets (with the SVC extension of a subset SPS).
//
// Every function works on a QelBitstream. Readers are bounded by the data
// they are given (`dataEnd`) and fail when a read runs past it; writers stop
// at the buffer's end and fail. Syntax writers return the bits written and
// readers the bits consumed, 0 on failure; the NAL functions return a
// QelH264Status and the SPS reader a QelH264SpsStatus.
#include <cstdint>

#include "QelH264Status.h"
#include "QelH264Vui.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelBitstream.h"

// The one-byte header plus the SVC header extension of NAL unit types 14
// and 20.
struct QelH264NalUnitHeader
{
    uint8_t nal_ref_idc;
    uint8_t nal_unit_type;
    uint8_t idr_flag;
    uint8_t priority_id;
    uint8_t no_inter_layer_pred_flag;
    uint8_t dependency_id;
    uint8_t quality_id;
    uint8_t temporal_id;
    uint8_t use_ref_base_pic_flag;
    uint8_t discardable_flag;
    uint8_t output_flag;
};

// One sequence parameter set: 4:2:0 and 8 bits implied. The constraint flags,
// chroma_format_idc, the bit depths, the transform bypass flag and the field
// flags have no fields: the writer fixes them and the reader checks them.
struct QelH264Sps
{
    uint8_t profile_idc;
    uint8_t level_idc;
    uint8_t seq_parameter_set_id;
    bool seq_scaling_matrix_present_flag;
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    bool delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t offset_for_ref_frame[256];
    uint8_t num_ref_frames_in_pic_order_cnt_cycle;
    uint8_t num_ref_frames;
    bool gaps_in_frame_num_value_allowed_flag;
    bool direct_8x8_inference_flag;
    uint16_t pic_width_in_mbs_minus1;
    uint16_t pic_height_in_map_units_minus1; // frames only: height in macroblocks - 1
    uint16_t frame_crop_left_offset;         // crop offsets in units of 2 pixels
    uint16_t frame_crop_right_offset;
    uint16_t frame_crop_top_offset;
    uint16_t frame_crop_bottom_offset;
    bool frame_cropping_flag;
    bool vui_parameters_present_flag;
    // Subset SPS (seq_parameter_set_svc_extension).
    bool inter_layer_deblocking_filter_control_present_flag;
    uint8_t extended_spatial_scalability; // the 2-bit idc
    bool chroma_phase_x_plus1_flag;
    uint8_t chroma_phase_y_plus1;
    bool seq_ref_layer_chroma_phase_x_plus1_flag;
    uint8_t seq_ref_layer_chroma_phase_y_plus1;
    int16_t seq_scaled_ref_layer_left_offset;
    int16_t seq_scaled_ref_layer_top_offset;
    int16_t seq_scaled_ref_layer_right_offset;
    int16_t seq_scaled_ref_layer_bottom_offset;
    bool seq_tcoeff_level_prediction_flag;
    bool adaptive_tcoeff_level_prediction_flag;
    bool slice_header_restriction_flag;
    bool svc_vui_parameters_present_flag;
    QelH264VuiParams vui;
    // The SVC VUI extension of a subset SPS. Its entries are the record's own
    // svcVuiEntries (no allocator): QelGetSpsRbsp and QelInitSps point
    // svcVui.entries there, and the writer always takes svcVuiEntries, so a
    // record copied byte for byte is read through svcVuiEntries.
    QelH264VuiParamsExt svcVui;
    QelH264VuiParamsExtLyr svcVuiEntries[QEL_H264_MAX_VUI_EXT_ENTRIES];
};

// Buffers larger than this are refused by the data-buffer readers.
constexpr uint32_t QEL_H264_MAX_NAL_BUFFER_BYTES = 100000;

// ---- NAL unit reading ------------------------------------------------------

// Reads one NAL unit header at the current (byte-aligned) position, after
// the start code in Annex B mode. 0, 20 (too short) or 21 (misaligned, no
// start code, forbidden bit set).
QelH264Status QelGetNalUnitHeader(QelBitstream* bs, uint8_t* nalRefIdc, uint8_t* nalUnitType,
                                  bool annexB);

// Header, then the payload with emulation prevention removed into bsRbsp
// (reset first; its `dataEnd` becomes the RBSP length, its position stays
// 0). `more` tells whether another NAL unit follows in bsIn, which is then
// positioned on its start code.
QelH264Status QelGetNalUnit(QelBitstream* bsIn, QelBitstream* bsRbsp, uint8_t* nalRefIdc,
                            uint8_t* nalUnitType, bool* more, bool annexB);

// The same from in (starting at its byte-aligned bit position, which moves
// on as bsIn does) into out's storage from its data start; out is made
// exclusive first and its length becomes the RBSP length. 34 when either
// length exceeds 100000 bytes or the RBSP does not fit out's storage.
QelH264Status QelGetNalUnitFromDataBuffer(QelDataBuffer* in, QelDataBuffer* out, uint8_t* nalRefIdc,
                                          uint8_t* nalUnitType, bool* more, bool annexB);

// The payload step of the two functions above: input on the first payload
// byte, bsRbsp reset. 0, 20 (nothing left), 21 (00 00 02) or 34 (the RBSP
// does not fit bsRbsp's buffer).
QelH264Status QelStripScPreventionBytes(QelBitstream* bsIn, QelBitstream* bsRbsp, bool* more);

// The SVC header extension of a prefix (14) or coded slice extension (20)
// NAL unit from the current position of its RBSP into the nine SVC fields of
// header. 33 when the RBSP holds fewer than three bytes.
QelH264Status QelGetNalUnitHeaderSvc(QelBitstream* bsRbsp, QelH264NalUnitHeader* header);

// A quick look at the NAL unit at the start of buffer, without copying or
// removing emulation prevention: the kind of unit and its parameter set id
// (SPS and subset SPS: seq_parameter_set_id, 27 above 31; PPS:
// pic_parameter_set_id). 20 when the unit ends before the id or flag.
QelH264Status QelGetNalUnitInfo(const QelDataBuffer* buffer, bool* isIdr, bool* isSps,
                                bool* isSubsetSps, bool* isPps, uint32_t* id, bool annexB);

// ---- NAL unit writing --------------------------------------------------------

uint32_t QelPutNalUnitHeader(QelBitstream* bs, uint8_t nalRefIdc, uint8_t nalUnitType);
// svc_extension_flag 1, the nine fields cut to their widths, reserved 3.
uint32_t QelPutNalUnitHeaderSvc(QelBitstream* bs, const QelH264NalUnitHeader* header);

// Inserts emulation-prevention bytes into what was written since the last
// call (the stream keeps the converted position and the zero-byte count, so
// a NAL unit can be converted piece by piece). 34 when an inserted byte does
// not fit the buffer (the stream is then marked overrun).
QelH264Status QelMakeRbsp(QelBitstream* bs);

// ---- sequence parameter sets ---------------------------------------------------

// Fills an encoder SPS (picture order count type 2, frame_num of 8 bits).
QelH264Sps* QelInitSps(QelH264Sps* sps, uint8_t profileIdc, uint8_t spsId, bool level22,
                       uint32_t widthInPixels, uint32_t heightInPixels, uint32_t widthInMbs,
                       uint32_t heightInMbs, uint8_t numRefFrames, double frameRate);

// The SPS RBSP with its trailing bits. The record must have no scaling
// matrix, picture order count type 2 and, for profile 83,
// extended_spatial_scalability 0 (broken invariants stop the process).
uint32_t QelPutSpsRbsp(QelBitstream* bs, const QelH264Sps* sps);
// The whole NAL unit (type 15 for profile 83, else 7; nal_ref_idc 3) with
// emulation prevention, after a four-byte start code when asked.
uint32_t QelPutSpsByteStreamNal(QelBitstream* bs, const QelH264Sps* sps, bool withStartCode);

// Parses an SPS RBSP (isSubsetSps for NAL unit type 15). On success
// bitsRead holds the bits consumed, trailing bits included. An id of 32 or
// more leaves the record untouched; a later refusal leaves the fields read
// so far. A read past the data gives 12.
QelH264SpsStatus QelGetSpsRbsp(QelBitstream* bsRbsp, QelH264Sps* sps, bool isSubsetSps,
                               uint32_t* bitsRead);
