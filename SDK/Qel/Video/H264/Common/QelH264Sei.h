#pragma once
// SEI messages of the scalable stream and the DQ tables built from them:
// user data unregistered (the codec-version message among them),
// scalability information, layers not present, TL0 picture index and the
// header of scalable nesting.
//
// Writers write the payload size in front of the payload (the caller writes
// the type; the nesting header writer writes neither) and return the bits
// written; readers start on the first payload bit and return the bits
// consumed. Both return 0 on failure: a count out of range, a failed
// allocation, a read past the data or a write past the buffer.
//
// Where the scalability message departs from the standard, peers rely on
// the departure: the parameter-set counts are coded like counts minus one,
// layer_profile_level_idc carries only the level (rewriting_profile_level_idc
// only 16 bits), and a layer has at most one region of interest.
#include <cstdint>

#include "QelH264Status.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelBitstream.h"

constexpr uint32_t QEL_H264_SEI_MAX_MESSAGES = 100; // GetNumType's types hold one more
constexpr uint32_t QEL_H264_SVC_MAX_LAYERS = 24;
constexpr uint32_t QEL_H264_SEI_URI_BYTES = 100;
constexpr uint32_t QEL_H264_DQ_MAX_TEMPORAL_LEVELS = 8;
constexpr uint32_t QEL_H264_DQ_MAX_IDS = 128;

// The uuid of the codec-version message: the 16 ASCII bytes
// "ZeltoCodecVerNum", no NUL. Its payload is "<codec version>:<a.b.c.d>".
extern const uint8_t QEL_H264_CODEC_VERSION_SEI_UUID[16];

// ---- walking the messages of an SEI RBSP -------------------------------------

// One 0xFF-coded value (a run of 0xFF bytes worth 255 each, then a byte
// below 0xFF); the bits read, 0 for a NULL output or a value cut off.
uint32_t QelH264SeiGetTypeFromBs(QelBitstream* bs, uint32_t* type);
uint32_t QelH264SeiGetSizeFromBs(QelBitstream* bs, uint32_t* size);

// The largest SEI RBSP the readers take: the largest NAL unit the decoder
// takes (16 MiB), so an SEI unit the decoder passes on is never refused
// here for its size alone.
constexpr uint64_t QEL_H264_SEI_MAX_BYTES = uint64_t(16) << 20;

// The payload type of each message of the SEI RBSP in rbsp (walked from its
// data start); types must hold 101 entries. 0; 34 for more than
// QEL_H264_SEI_MAX_BYTES bytes; 48 for more than 100 messages (count 101, the 101st type stored);
// 49 when a message's type or size is cut off.
QelH264Status QelH264SeiGetNumType(const QelDataBuffer* rbsp, uint32_t* count, uint32_t* types);
// Parses message number index into out when its type is type: 24, 28, 30
// and 34 are parsed and must consume exactly their payload (else 49); other
// types give 0 without parsing, as does an index beyond the last message.
// 49 for another type at index.
QelH264Status QelH264SeiGetRbsp(const QelDataBuffer* rbsp, uint32_t index, uint32_t type,
                                void* out);

// ---- user data unregistered (type 5) ---------------------------------------------

struct QelH264UserDataUnregisteredSei
{
    uint8_t uuid[16];
    uint8_t* payload;  // owned
    uint32_t size;     // bytes in use
    uint32_t capacity; // bytes allocated
    QelAllocator* allocator;
};

QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiConstructDefault(QelH264UserDataUnregisteredSei* sei,
                                               QelAllocator* allocator);
// Room for length bytes; the payload is copied when given. NULL when the
// allocation fails.
QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiConstruct(QelH264UserDataUnregisteredSei* sei, const uint8_t* uuid,
                                        const uint8_t* payload, uint32_t length,
                                        QelAllocator* allocator);
// Constructs sei with other's allocator and contents.
QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiConstructCopy(QelH264UserDataUnregisteredSei* sei,
                                            const QelH264UserDataUnregisteredSei* other);
// sei is constructed; grows its buffer through its own allocator.
QelH264UserDataUnregisteredSei*
QelH264UserDataUnregisteredSeiAssign(QelH264UserDataUnregisteredSei* sei,
                                     const QelH264UserDataUnregisteredSei* other);
void QelH264UserDataUnregisteredSeiDestruct(QelH264UserDataUnregisteredSei* sei);
// Size (16 + payload bytes, 0xFF coding), uuid, payload.
uint32_t QelH264UserDataUnregisteredSeiSetRbsp(const QelH264UserDataUnregisteredSei* sei,
                                               QelBitstream* bs);
// The uuid and payloadSize - 16 payload bytes; 0 and nothing read when
// payloadSize is below 16 or the data holds fewer bytes.
uint32_t QelH264UserDataUnregisteredSeiGetRbsp(QelH264UserDataUnregisteredSei* sei,
                                               QelBitstream* bs, uint32_t payloadSize);

// ---- scalability information (type 24) -----------------------------------------------

struct QelH264SvcScalabilityInfoSeiLyrCfg
{
    uint16_t layer_id;
    uint8_t priority_id;
    bool discardable_flag;
    uint8_t temporal_id;
    uint8_t dependency_id;
    uint8_t quality_id;
    bool sub_pic_layer_flag;
    bool sub_region_layer_flag;
    bool iroi_division_info_present_flag;
    bool profile_level_info_present_flag;
    bool bitrate_info_present_flag;
    bool frm_rate_info_present_flag;
    bool frm_size_info_present_flag;
    bool layer_dependency_info_present_flag;
    bool parameter_sets_info_present_flag;
    bool bitstream_restriction_info_present_flag;
    bool exact_inter_layer_pred_flag;
    bool exact_sample_value_match_flag;
    bool layer_conversion_flag;
    bool layer_output_flag;
    uint8_t layer_profile_level_idc; // the level only
    uint16_t avg_bitrate;
    uint16_t max_bitrate_layer;
    uint16_t max_bitrate_layer_representation;
    uint16_t max_bitrate_calc_window;
    uint8_t constant_frm_rate_idc;
    uint16_t avg_frm_rate; // frames per 256 s
    uint16_t frm_width_in_mbs_minus1;
    uint16_t frm_height_in_mbs_minus1;
    uint16_t base_region_layer_id;
    bool dynamic_rect_flag;
    uint16_t horizontal_offset;
    uint16_t vertical_offset;
    uint16_t region_width;
    uint16_t region_height;
    uint16_t roi_id;
    bool iroi_grid_flag;
    uint16_t grid_width_in_mbs_minus1;
    uint16_t grid_height_in_mbs_minus1;
    uint16_t num_rois_minus1; // only 0
    uint16_t first_mb_in_roi;
    uint16_t roi_width_in_mbs_minus1;
    uint16_t roi_height_in_mbs_minus1;
    uint16_t num_directly_dependent_layers; // 0..24
    uint16_t directly_dependent_layer_id_delta_minus1[QEL_H264_SVC_MAX_LAYERS];
    uint16_t dependent_layer_id[QEL_H264_SVC_MAX_LAYERS]; // derived: layer_id - delta - 1
    uint16_t layer_dependency_info_src_layer_id_delta;
    uint16_t num_seq_parameter_sets; // coded like a count minus one: count + 1 deltas
    uint16_t seq_parameter_set_id_delta[32];
    uint16_t num_subset_seq_parameter_sets; // likewise
    uint16_t subset_seq_parameter_set_id_delta[32];
    uint16_t num_pic_parameter_sets_minus1;
    uint16_t pic_parameter_set_id_delta[256];
    uint16_t parameter_sets_info_src_layer_id_delta;
    bool motion_vectors_over_pic_boundaries_flag;
    uint16_t max_bytes_per_pic_denom;
    uint16_t max_bits_per_mb_denom;
    uint16_t log2_max_mv_length_horizontal;
    uint16_t log2_max_mv_length_vertical;
    uint16_t max_num_reorder_frames;
    uint16_t max_dec_frame_buffering;
    uint16_t conversion_type_idc;
    bool rewriting_info_flag[2];
    uint16_t rewriting_profile_level_idc[2]; // the low 16 bits only
    uint16_t rewriting_avg_bitrate[2];
    uint16_t rewriting_max_bitrate[2];
};

struct QelH264SvcScalabilityInfoSei
{
    QelAllocator* allocator;
    bool temporal_id_nesting_flag;
    bool priority_layer_info_present_flag;
    bool priority_id_setting_flag;
    uint16_t num_layers_minus1;
    QelH264SvcScalabilityInfoSeiLyrCfg* layers[QEL_H264_SVC_MAX_LAYERS];
    uint16_t pr_num_dId_minus1;
    uint8_t pr_dependency_id[3];
    uint16_t pr_num_minus1[3];
    uint16_t pr_id[3][2];
    uint32_t pr_profile_level_idc[3][2];
    uint16_t pr_avg_bitrate[3][2];
    uint16_t pr_max_bitrate[3][2];
    char priority_id_setting_uri[QEL_H264_SEI_URI_BYTES];
    uint16_t numLyrsHeld; // layer records allocated so far
};

// numLayers (1..24) records with ids taken from their position; NULL for 0,
// more than 24 or a failed allocation.
QelH264SvcScalabilityInfoSei*
QelH264SvcScalabilityInfoSeiConstruct(QelH264SvcScalabilityInfoSei* sei, uint32_t numLayers,
                                      QelAllocator* allocator);
// A copy with other's allocator and as many records as other uses.
QelH264SvcScalabilityInfoSei*
QelH264SvcScalabilityInfoSeiConstructCopy(QelH264SvcScalabilityInfoSei* sei,
                                          const QelH264SvcScalabilityInfoSei* other);
// sei keeps its allocator (its records go back to it) and allocates the
// records it lacks; NULL when that fails.
QelH264SvcScalabilityInfoSei*
QelH264SvcScalabilityInfoSeiAssign(QelH264SvcScalabilityInfoSei* sei,
                                   const QelH264SvcScalabilityInfoSei* other);
void QelH264SvcScalabilityInfoSeiDestruct(QelH264SvcScalabilityInfoSei* sei);
uint32_t QelH264SvcScalabilityInfoSeiSetRbsp(QelBitstream* bs,
                                             const QelH264SvcScalabilityInfoSei* sei);
uint32_t QelH264SvcScalabilityInfoSeiGetRbsp(QelH264SvcScalabilityInfoSei* sei, QelBitstream* bs);

uint32_t QelH264SvcScalabilityInfoSeiGetNumLyrs(const QelH264SvcScalabilityInfoSei* sei);
// 1..24 layers whose records exist; false otherwise. The records beyond n
// stay held.
bool QelH264SvcScalabilityInfoSeiSetNumLyrs(QelH264SvcScalabilityInfoSei* sei, uint32_t n);
QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfg(QelH264SvcScalabilityInfoSei* sei, uint32_t position);
const QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgConst(const QelH264SvcScalabilityInfoSei* sei,
                                           uint32_t position);
QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByLyrId(QelH264SvcScalabilityInfoSei* sei, uint32_t layerId);
const QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByLyrIdConst(const QelH264SvcScalabilityInfoSei* sei,
                                                  uint32_t layerId);
QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByTDQ(QelH264SvcScalabilityInfoSei* sei, uint32_t temporalId,
                                           uint32_t dependencyId, uint32_t qualityId);
const QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiGetLyrCfgByTDQConst(const QelH264SvcScalabilityInfoSei* sei,
                                                uint32_t temporalId, uint32_t dependencyId,
                                                uint32_t qualityId);

QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiLyrCfgConstruct(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                            uint16_t layerId, uint8_t temporalId,
                                            uint8_t dependencyId, uint8_t qualityId);
QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiLyrCfgConstructCopy(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                                const QelH264SvcScalabilityInfoSeiLyrCfg* other);
QelH264SvcScalabilityInfoSeiLyrCfg*
QelH264SvcScalabilityInfoSeiLyrCfgAssign(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                         const QelH264SvcScalabilityInfoSeiLyrCfg* other);
void QelH264SvcScalabilityInfoSeiLyrCfgDestruct(QelH264SvcScalabilityInfoSeiLyrCfg* cfg);

// Ids answer 255 and counts and sizes 0 for a NULL record; the flag getters
// and GetAvgFrmRate need a record.
uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetLyrId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint8_t QelH264SvcScalabilityInfoSeiLyrCfgGetTId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint8_t QelH264SvcScalabilityInfoSeiLyrCfgGetDId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint8_t QelH264SvcScalabilityInfoSeiLyrCfgGetQId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
bool QelH264SvcScalabilityInfoSeiLyrCfgIsFrmRateInfoPresent(
    const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
double
QelH264SvcScalabilityInfoSeiLyrCfgGetAvgFrmRate(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
bool QelH264SvcScalabilityInfoSeiLyrCfgIsLyrDepInfoPresent(
    const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint32_t
QelH264SvcScalabilityInfoSeiLyrCfgGetNumDepLyrs(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
const uint16_t*
QelH264SvcScalabilityInfoSeiLyrCfgGetDepLyrId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
bool QelH264SvcScalabilityInfoSeiLyrCfgIsFrmSizeInfoPresent(
    const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint32_t
QelH264SvcScalabilityInfoSeiLyrCfgGetFrmWidthInMbs(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint32_t
QelH264SvcScalabilityInfoSeiLyrCfgGetFrmHeightInMbs(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
bool QelH264SvcScalabilityInfoSeiLyrCfgIsParamSetInfoPresent(
    const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetSpsId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
uint32_t QelH264SvcScalabilityInfoSeiLyrCfgGetPpsId(const QelH264SvcScalabilityInfoSeiLyrCfg* cfg);
void QelH264SvcScalabilityInfoSeiLyrCfgSetLyrId(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                                uint16_t layerId);
void QelH264SvcScalabilityInfoSeiLyrCfgSetTId(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                              uint8_t temporalId);
void QelH264SvcScalabilityInfoSeiLyrCfgSetDId(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                              uint8_t dependencyId);
void QelH264SvcScalabilityInfoSeiLyrCfgSetQId(QelH264SvcScalabilityInfoSeiLyrCfg* cfg,
                                              uint8_t qualityId);

// ---- layers not present (type 28) ---------------------------------------------------

struct QelH264SvcScalabilityInfoLyrsNotPresentSei
{
    uint16_t num_layers; // at most 23 accepted from the wire
    uint16_t layer_id[QEL_H264_SVC_MAX_LAYERS];
};

// Copies at most 24 ids (layerIds may be NULL for none).
QelH264SvcScalabilityInfoLyrsNotPresentSei*
QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(QelH264SvcScalabilityInfoLyrsNotPresentSei* sei,
                                                    uint32_t numLayers, const uint16_t* layerIds);
QelH264SvcScalabilityInfoLyrsNotPresentSei* QelH264SvcScalabilityInfoLyrsNotPresentSeiConstructCopy(
    QelH264SvcScalabilityInfoLyrsNotPresentSei* sei,
    const QelH264SvcScalabilityInfoLyrsNotPresentSei* other);
QelH264SvcScalabilityInfoLyrsNotPresentSei* QelH264SvcScalabilityInfoLyrsNotPresentSeiAssign(
    QelH264SvcScalabilityInfoLyrsNotPresentSei* sei,
    const QelH264SvcScalabilityInfoLyrsNotPresentSei* other);
void QelH264SvcScalabilityInfoLyrsNotPresentSeiDestruct(
    QelH264SvcScalabilityInfoLyrsNotPresentSei* sei);
uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(
    QelBitstream* bs, const QelH264SvcScalabilityInfoLyrsNotPresentSei* sei);
uint32_t
QelH264SvcScalabilityInfoLyrsNotPresentSeiGetRbsp(QelH264SvcScalabilityInfoLyrsNotPresentSei* sei,
                                                  QelBitstream* bs);
// 0xFFFF for NULL.
uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiGetNumLyrs(
    const QelH264SvcScalabilityInfoLyrsNotPresentSei* sei);
void QelH264SvcScalabilityInfoLyrsNotPresentSeiSetNumLyrs(
    QelH264SvcScalabilityInfoLyrsNotPresentSei* sei, uint32_t n);
// 255 for NULL or an index beyond the 24 entries.
uint32_t QelH264SvcScalabilityInfoLyrsNotPresentSeiGetLyrId(
    const QelH264SvcScalabilityInfoLyrsNotPresentSei* sei, uint32_t i);
// Ignores an index at or above num_layers.
void QelH264SvcScalabilityInfoLyrsNotPresentSeiSetLyrId(
    QelH264SvcScalabilityInfoLyrsNotPresentSei* sei, uint32_t i, uint16_t id);

// ---- TL0 picture index (type 34) ----------------------------------------------------

struct QelH264Tl0PicIdxSei
{
    uint8_t tl0_dep_rep_idx;
};

QelH264Tl0PicIdxSei* QelH264Tl0PicIdxSeiConstruct(QelH264Tl0PicIdxSei* sei, uint8_t idx);
// NULL when other is NULL.
QelH264Tl0PicIdxSei* QelH264Tl0PicIdxSeiConstructCopy(QelH264Tl0PicIdxSei* sei,
                                                      const QelH264Tl0PicIdxSei* other);
QelH264Tl0PicIdxSei* QelH264Tl0PicIdxSeiAssign(QelH264Tl0PicIdxSei* sei,
                                               const QelH264Tl0PicIdxSei* other);
void QelH264Tl0PicIdxSeiDestruct(QelH264Tl0PicIdxSei* sei);
uint8_t QelH264Tl0PicIdxSeiGetIdx(const QelH264Tl0PicIdxSei* sei);
void QelH264Tl0PicIdxSeiSetIdx(QelH264Tl0PicIdxSei* sei, uint8_t idx);
uint32_t QelH264Tl0PicIdxSeiSetRbsp(QelBitstream* bs, const QelH264Tl0PicIdxSei* sei);
uint32_t QelH264Tl0PicIdxSeiGetRbsp(QelH264Tl0PicIdxSei* sei, QelBitstream* bs);

// ---- scalable nesting header (type 30) --------------------------------------------------

struct QelH264ScalableNestingSei
{
    bool all_layer_representations_in_au_flag;
    uint16_t num_layer_representations_minus1; // 0..23
    uint8_t sei_dependency_id[QEL_H264_SVC_MAX_LAYERS];
    uint8_t sei_quality_id[QEL_H264_SVC_MAX_LAYERS];
    uint8_t sei_temporal_id;
};

// Without allLayers, numLayers (1..24) id pairs; NULL otherwise.
QelH264ScalableNestingSei* QelH264ScalableNestingSeiConstruct(QelH264ScalableNestingSei* sei,
                                                              bool allLayers, uint32_t numLayers,
                                                              const uint8_t* dependencyIds,
                                                              const uint8_t* qualityIds,
                                                              uint8_t temporalId);
QelH264ScalableNestingSei*
QelH264ScalableNestingSeiConstructCopy(QelH264ScalableNestingSei* sei,
                                       const QelH264ScalableNestingSei* other);
QelH264ScalableNestingSei* QelH264ScalableNestingSeiAssign(QelH264ScalableNestingSei* sei,
                                                           const QelH264ScalableNestingSei* other);
void QelH264ScalableNestingSeiDestruct(QelH264ScalableNestingSei* sei);
// The header only (no type, size or nested message), aligned with a 1 bit
// and zero bits.
uint32_t QelH264ScalableNestingSeiSetRbsp(const QelH264ScalableNestingSei* sei, QelBitstream* bs);
uint32_t QelH264ScalableNestingSeiGetRbsp(QelH264ScalableNestingSei* sei, QelBitstream* bs);

// ---- DQ tables -------------------------------------------------------------------------

// One temporal level: the DQ ids (dependency_id x 16 + quality_id) present,
// slot 0 always DQ id 0, then ascending.
struct QelH264TLyrDqTable
{
    uint8_t numDQIds;
    uint8_t dqIds[QEL_H264_DQ_MAX_IDS];
    uint8_t numDLyrs;
    uint8_t numQLyrs;
};

struct QelH264SvcDqTable
{
    uint8_t numTLyrs;
    QelH264TLyrDqTable tLyrs[QEL_H264_DQ_MAX_TEMPORAL_LEVELS];
};

// Lists DQ id 0 with one dependency and one quality layer.
QelH264TLyrDqTable* QelH264TLyrDqTableConstruct(QelH264TLyrDqTable* table);
QelH264TLyrDqTable* QelH264TLyrDqTableConstructCopy(QelH264TLyrDqTable* table,
                                                    const QelH264TLyrDqTable* other);
QelH264TLyrDqTable* QelH264TLyrDqTableAssign(QelH264TLyrDqTable* table,
                                             const QelH264TLyrDqTable* other);
void QelH264TLyrDqTableDestruct(QelH264TLyrDqTable* table);
uint32_t QelH264TLyrDqTableGetNumSLyrs(const QelH264TLyrDqTable* table);
uint32_t QelH264TLyrDqTableGetNumDLyrs(const QelH264TLyrDqTable* table);
uint32_t QelH264TLyrDqTableGetNumQLyrs(const QelH264TLyrDqTable* table);
// The slot of dqId, -1 when not listed.
int32_t QelH264TLyrDqTableGetSLyr(const QelH264TLyrDqTable* table, int32_t dqId);
// The DQ id in a slot, 255 out of range.
uint8_t QelH264TLyrDqTableGetDQId(const QelH264TLyrDqTable* table, int32_t index);

// Eight temporal levels in use, each listing DQ id 0: a plain AVC stream
// finds its layer without any scalability message.
QelH264SvcDqTable* QelH264SvcDqTableConstruct(QelH264SvcDqTable* table);
QelH264SvcDqTable* QelH264SvcDqTableConstructCopy(QelH264SvcDqTable* table,
                                                  const QelH264SvcDqTable* other);
QelH264SvcDqTable* QelH264SvcDqTableAssign(QelH264SvcDqTable* table,
                                           const QelH264SvcDqTable* other);
void QelH264SvcDqTableDestruct(QelH264SvcDqTable* table);
// Rebuilds the table from the scalability message's layers, leaving out
// those listed in lnp (may be NULL). NULL when a layer record is missing or
// has a DQ id above 127 or a temporal id above 7: the build then stops with
// the lists as constructed.
QelH264SvcDqTable* QelH264SvcDqTableCreate(QelH264SvcDqTable* table,
                                           const QelH264SvcScalabilityInfoSei* sei,
                                           const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp);
uint32_t QelH264SvcDqTableGetNumTLyrs(const QelH264SvcDqTable* table);
uint32_t QelH264SvcDqTableGetNumSLyrs(const QelH264SvcDqTable* table, int32_t temporalId);
// The spatial/quality layer index of dqId at a temporal level, -1 when absent.
int32_t QelH264SvcDqTableGetSQLyr(const QelH264SvcDqTable* table, int32_t temporalId, int32_t dqId);
int32_t QelH264SvcDqTableGetDQId(const QelH264SvcDqTable* table, int32_t temporalId, int32_t index);
