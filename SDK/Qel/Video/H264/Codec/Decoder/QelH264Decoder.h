#pragma once
// The scalable H.264 decoder: one object per received video source. It takes
// one NAL unit per Decode call, keeps the parameter sets and the SEI records
// it acts on, parses slice headers into per-layer records (up to six
// dependency/quality layers) and, for temporal-level-0 access units, keeps
// separate layer lists ("DR rows") keyed by the access unit's timestamp.
//
// Decode may be called from several threads at once: each NAL unit occupies
// one of the decoder's slice records (1..32) and the decoder's recursive lock
// guards the bookkeeping. Statuses are QelH264Status values.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelCondition.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThreadPool.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterLayer.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelSlice.h"
#include "SDK/Qel/Video/H264/Common/QelH264HighLevel.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

constexpr uint32_t QEL_H264_DEC_MAX_THREADS = 32;
constexpr uint32_t QEL_H264_DEC_MAX_SLYRS = 6;
constexpr uint32_t QEL_H264_DEC_MAX_DR_FRAMES = 6;
constexpr uint32_t QEL_H264_DEC_NUM_SPS = 32;
constexpr uint32_t QEL_H264_DEC_NUM_PPS = 256;
// The largest buffer Decode takes, and the largest NAL unit plus the 500
// bytes of padding behind its RBSP: the slice buffers' limit.
constexpr uint64_t QEL_H264_DEC_MAX_NAL_BYTES = QEL_SLICE_MAX_BUFFER_BYTES;
// Bytes of 0x01 after every RBSP in a slice record: bit readers stop inside.
constexpr uint32_t QEL_H264_DEC_RBSP_PADDING = 500;

// ---- module ------------------------------------------------------------------

bool QelH264DecoderInitialize();
void QelH264DecoderUninitialize();
bool QelH264DecoderInit();

uint8_t QelH264DecoderGetAvcProfileIdc();
uint8_t QelH264DecoderGetAvcConstraintSet0Flag();
uint8_t QelH264DecoderGetAvcConstraintSet1Flag();
uint8_t QelH264DecoderGetAvcConstraintSet2Flag();
uint8_t QelH264DecoderGetAvcConstraintSet3Flag();
uint8_t QelH264DecoderGetSvcProfileIdc();
uint8_t QelH264DecoderGetSvcConstraintSet0Flag();
uint8_t QelH264DecoderGetSvcConstraintSet1Flag();
uint8_t QelH264DecoderGetSvcConstraintSet2Flag();
uint8_t QelH264DecoderGetSvcConstraintSet3Flag();
uint8_t QelH264DecoderGetLevelIdc();
uint32_t QelH264DecoderGetCodecVersion();

// ---- configuration -----------------------------------------------------------------

struct QelH264DecCfg
{
    uint32_t maxThreads;
    uint32_t maxSLyrs;
    uint32_t decLoopMode;
    uint8_t annexB;
    uint32_t interpolationType;
    uint32_t maxDRFrames;
};

QelH264DecCfg* QelH264DecCfgConstruct(QelH264DecCfg* cfg);
QelH264DecCfg* QelH264DecCfgConstructCopy(QelH264DecCfg* cfg, const QelH264DecCfg* other);
QelH264DecCfg* QelH264DecCfgAssign(QelH264DecCfg* cfg, const QelH264DecCfg* other);
void QelH264DecCfgDestruct(QelH264DecCfg* cfg);
uint32_t QelH264DecCfgGetMaxThreads(const QelH264DecCfg* cfg);
uint32_t QelH264DecCfgGetMaxSLyrs(const QelH264DecCfg* cfg);
uint32_t QelH264DecCfgGetDecLoopMode(const QelH264DecCfg* cfg);
uint8_t QelH264DecCfgGetAnnexB(const QelH264DecCfg* cfg);
uint32_t QelH264DecCfgGetInterpolationType(const QelH264DecCfg* cfg);
uint32_t QelH264DecCfgGetMaxDRFrames(const QelH264DecCfg* cfg);
void QelH264DecCfgSetMaxThreads(QelH264DecCfg* cfg, uint32_t n);
void QelH264DecCfgSetMaxSLyrs(QelH264DecCfg* cfg, uint32_t n);
void QelH264DecCfgSetDecLoopMode(QelH264DecCfg* cfg, uint32_t mode);
void QelH264DecCfgSetAnnexB(QelH264DecCfg* cfg, uint8_t annexB);
void QelH264DecCfgSetInterpolationType(QelH264DecCfg* cfg, uint32_t type);
void QelH264DecCfgSetMaxDRFrames(QelH264DecCfg* cfg, uint32_t n);

// ---- information of an output image ---------------------------------------------------

struct QelH264DecodedImageInfo
{
    uint32_t timestamp;
    uint8_t interpolated;
    uint8_t concealed;
    uint8_t display;
    uint8_t qp[QEL_H264_DEC_MAX_SLYRS];
};

QelH264DecodedImageInfo* QelH264DecodedImageInfoConstruct(QelH264DecodedImageInfo* info,
                                                          uint32_t timestamp, uint8_t interpolated,
                                                          uint8_t concealed, uint8_t display);
QelH264DecodedImageInfo* QelH264DecodedImageInfoConstructDefault(QelH264DecodedImageInfo* info);
QelH264DecodedImageInfo* QelH264DecodedImageInfoConstructCopy(QelH264DecodedImageInfo* info,
                                                              const QelH264DecodedImageInfo* other);
QelH264DecodedImageInfo* QelH264DecodedImageInfoAssign(QelH264DecodedImageInfo* info,
                                                       const QelH264DecodedImageInfo* other);
void QelH264DecodedImageInfoDestruct(QelH264DecodedImageInfo* info);
QelH264Status QelH264DecodedImageInfoSetTimestamp(QelH264DecodedImageInfo* info, uint32_t value);
QelH264Status QelH264DecodedImageInfoSetInterpolated(QelH264DecodedImageInfo* info, uint8_t value);
QelH264Status QelH264DecodedImageInfoSetConcealed(QelH264DecodedImageInfo* info, uint8_t value);
QelH264Status QelH264DecodedImageInfoSetDisplay(QelH264DecodedImageInfo* info, uint8_t value);
QelH264Status QelH264DecodedImageInfoSetQp(QelH264DecodedImageInfo* info, uint32_t layer,
                                           uint8_t qp);
uint32_t QelH264DecodedImageInfoGetTimestamp(const QelH264DecodedImageInfo* info);
uint8_t QelH264DecodedImageInfoGetInterpolated(const QelH264DecodedImageInfo* info);
uint8_t QelH264DecodedImageInfoGetConcealed(const QelH264DecodedImageInfo* info);
uint8_t QelH264DecodedImageInfoGetDisplay(const QelH264DecodedImageInfo* info);
uint8_t QelH264DecodedImageInfoGetQp(const QelH264DecodedImageInfo* info, uint32_t layer);

// ---- picture parameter set ---------------------------------------------------------

struct QelH264Pps
{
    uint8_t pic_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag;
    uint8_t bottom_field_pic_order_in_frame_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t num_ref_idx_l0_default_active_minus1;
    uint8_t num_ref_idx_l1_default_active_minus1;
    int8_t pic_init_qp_minus26;
    int8_t chroma_qp_index_offset; // clamped to -12..12
    uint8_t deblocking_filter_control_present_flag;
    uint8_t constrained_intra_pred_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t transform_8x8_mode_flag;
    uint8_t pic_scaling_matrix_present_flag;
    int8_t second_chroma_qp_index_offset;
    uint8_t weighted_bipred_idc;
    uint8_t weighted_pred_flag;
};

// ---- layer record --------------------------------------------------------------------

struct QelH264DecSLyrData
{
    QelAlignedAllocator* allocator;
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
    QelH264Sps* sps;
    QelH264Pps* pps;
    QelFrameList* frameList;
    QelRefPicCtrl refPicCtrl; // list modification and marking of the current slice
    QelImage* recon;
    QelImage* resPic;
    QelImage* resPic2;
    QelImage* ilIntraPic;
    QelImage* ilPic;
    QelMb* mbs;
    uint32_t width; // 0: not built
    uint32_t height;
    uint32_t widthMb16;
    uint32_t heightMb16;
    uint16_t widthInMbs;
    uint16_t heightInMbs;
    uint32_t numMbs;
    uint32_t frame_num;
    uint32_t mbsDecoded;
    // The cropping the layer's pictures were given at the last IDR, in the
    // parameter set's units (left, right, top, bottom): a later parameter set
    // with the same id replaces the stored record but not these pictures.
    uint16_t pictureCrop[4];
    uint8_t pictureCropSet;
    uint8_t ownsTables;
    // Set where the record made its store itself: a quality layer shares the
    // store of the layer below, and the quality id of later NAL headers may
    // differ from the one the record was built for.
    uint8_t ownsFrameList;
    // Built for a quality layer (working in the store of the layer below):
    // a header giving the record the other role rebuilds it at an IDR.
    uint8_t qualityRole;
    uint8_t updatePrevRefFrameNum;
    // A copy whose macroblock records, availability bytes and pictures are
    // not built yet: most lists of records are never decoded into, so a
    // copy builds them when its list is first used
    // (QelH264DecSLyrDataBuildArrays_).
    uint8_t arraysPending;
    uint32_t sMode; // 0 same size as the lower layer, 1 dyadic
    uint8_t* mbAvail;
    uint8_t* mbAvailWork;
    uint8_t* mbSliceMap;
    uint16_t idr_pic_id;
    uint16_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    uint8_t store_ref_base_pic_flag;
    uint8_t disable_inter_layer_deblocking_filter_idc;
    int8_t inter_layer_slice_alpha_c0_offset_div2;
    int8_t inter_layer_slice_beta_offset_div2;
    uint8_t constrained_intra_resampling_flag;
    uint8_t dqId;
    uint8_t ref_layer_dq_id;
    uint8_t tcoeff_level_prediction_flag;
    QelPredWeightTable predWeightTable;
    uint8_t concealed;
    QelH264DecSLyrData* lower;
    QelH264DecSLyrData* upper;
    void* resampleIntraFn;
    QelResamplingInfo resamplingInfo;
    int16_t* mvMinX;
    int16_t* mvMaxX;
    int16_t* mvMinY;
    int16_t* mvMaxY;
    uint8_t ilIntraCopied;
    uint8_t ilIntraDeblocked;
    uint8_t boundariesDeblocked;
    uint8_t sliceCount;
    int32_t qp;
    // Deblocking behind the slices (a layer with no layer above or below):
    // macroblocks reconstructed per macroblock row of the picture in
    // progress, the rows deblocked so far, and who walks that front.
    uint16_t* rowMbsDone;
    uint32_t rowsDeblocked;
    uint32_t rowsPadded; // rows whose samples no filter changes any more
    // Set once the picture in progress was deblocked whole at its end: a
    // later pass over it looks at every macroblock again, while the first
    // starts below the rows filtered behind the slices.
    uint8_t deblockedWhole;
    uint8_t deblockBusy;
    // Per macroblock row, the thread that completed it (a small number of
    // the thread's own, 0 none yet), and the threads decoding or waiting
    // beside slices of the picture in progress (a bit per number modulo
    // 64), both atomic: a row is filtered where its samples were written,
    // in that thread's cache, unless that thread has left. The count of
    // those threads (atomic: a picture is left only once it is 0), of the
    // picture's slices whose macroblocks are being decoded, of its slices
    // begun (both touched atomically, changed under the lock) and of the
    // slices the layer's last picture had (lock held).
    uint8_t* rowOwner;
    uint64_t deblockThreads;
    uint8_t deblockWorkers;
    uint8_t slicesDecoding;
    uint8_t slicesBegun;
    uint8_t slicesLastPicture;
    // A slice waiting beside the others that has seen the front stand for
    // a while sleeps on helperWake, a count that whoever completes a row,
    // moves the front, ends a slice or leaves bumps (with a wake-up) while
    // helpersAsleep is not 0 (both atomic).
    uint8_t helpersAsleep;
    uint32_t helperWake;
    // Per macroblock row, whether its macroblock records were cleared for
    // the picture in progress (0 not yet, 1 being cleared, 2 cleared): such
    // a layer's records are cleared a row at a time by the first slice to
    // reach the row, rather than all at once when the picture starts.
    uint8_t* rowRecords;
    // Set while the picture in progress is a store picture never cleared
    // before: its samples are left to the slices that write them, and what
    // none wrote is cleared when the picture is left (QelFinishRowClears_).
    uint8_t clearReconRows;
};

// Builds the record from layer->sps (rebuilding a built one); NULL on failure
// with nothing held.
QelH264DecSLyrData* QelH264DecSLyrDataConstruct(QelH264DecSLyrData* layer,
                                                QelAlignedAllocator* allocator);
// dst shares src's frame list and clamp tables; its own pictures and
// macroblock records are built when it is first used (arraysPending).
QelH264DecSLyrData* QelH264DecSLyrDataConstructCopy(QelH264DecSLyrData* dst,
                                                    const QelH264DecSLyrData* src);
void QelH264DecSLyrDataDestruct(QelH264DecSLyrData* layer);

// ---- decoder ---------------------------------------------------------------------------

struct QelH264DecSkipJob
{
    struct QelH264Decoder* decoder;
    QelH264DecSLyrData* layer;
    QelSlice* slice;
    uint8_t singleLoop;
    QelH264Status status; // of the pool's half
    uint8_t sliceCount;   // the slice's number in its picture
};

struct QelH264Decoder
{
    uint32_t maxThreads;
    uint32_t maxSLyrs;
    uint32_t decLoopMode;
    uint8_t annexB;
    uint32_t interpolationType;
    uint32_t maxDRFrames;
    uint8_t drAu;
    uint8_t drAuStarted;
    uint32_t numSLyrsToDecode;
    uint32_t numSLyrsDecoded;
    uint32_t numSLyrsDecodedDr;
    uint8_t outputDone;
    uint8_t spsChanged;
    QelH264DecSLyrData* sqLyrDataList[QEL_H264_DEC_MAX_SLYRS];
    QelH264DecSLyrData** sqLyrData; // the list in use
    uint32_t drCur;
    uint32_t drCount;
    uint32_t drEntry[QEL_H264_DEC_MAX_DR_FRAMES];
    uint8_t drRowUsed[QEL_H264_DEC_MAX_DR_FRAMES];
    // Row number of each entry: an entry keeps its row until it closes.
    uint32_t drRow[QEL_H264_DEC_MAX_DR_FRAMES];
    QelH264DecSLyrData* sqLyrDataRListBuff[QEL_H264_DEC_MAX_DR_FRAMES][QEL_H264_DEC_MAX_SLYRS];
    QelH264Sps spsList[QEL_H264_DEC_NUM_SPS];
    QelH264Sps subsetSpsList[QEL_H264_DEC_NUM_SPS];
    QelH264Pps ppsList[QEL_H264_DEC_NUM_PPS];
    // Whether each entry holds a set that was received and accepted: an
    // entry never set, or zeroed by a refusal, reads like a valid set.
    uint8_t spsReceived[QEL_H264_DEC_NUM_SPS];
    uint8_t subsetSpsReceived[QEL_H264_DEC_NUM_SPS];
    uint8_t ppsReceived[QEL_H264_DEC_NUM_PPS];
    uint8_t dqTableValid;
    QelH264SvcDqTable dqTable;
    QelH264SvcScalabilityInfoSei scalabilityInfoSei;
    QelH264SvcScalabilityInfoLyrsNotPresentSei lyrsNotPresentSei;
    QelH264ScalableNestingSei nestingSei;
    QelH264Tl0PicIdxSei tl0PicIdxSei;
    QelSlice* slices[QEL_H264_DEC_MAX_THREADS];
    void* fi; // frame interpolation record, built by the output step
    QelH264DecodedImageInfo di;
    QelAllocator* allocator;
    QelAlignedAllocator alignedAllocator;
    QelMutex mutex;
    uint8_t prefixNalSeen;
    uint8_t interpolatedOut;
    QelThreadPool threadPool;
    QelSemaphore semThread;
    QelH264DecSkipJob skipJob;
    QelSlice* skipSlice;
    QelMutex skipMutex; // one skipped slice at a time uses skipJob and skipSlice
    // Slices decoding their macroblocks outside the lock: no picture starts,
    // and no record is rebuilt, while one is (they write into the records).
    uint32_t slicesInFlight;
    QelCondition slicesDone; // on mutex: notified when slicesInFlight falls to 0
    uint32_t activeCodecVersion;
};

QelH264Decoder* QelH264DecoderConstruct(QelH264Decoder* decoder, const QelH264DecCfg* cfg,
                                        QelAllocator* allocator);
void QelH264DecoderDestruct(QelH264Decoder* decoder);

// Decodes the NAL unit (Annex B: units) in data, at most
// QEL_H264_DEC_MAX_NAL_BYTES bytes.
// layersComplete: 0 for a unit that is neither slice nor prefix, else its
// layer index, plus 1 once it completes its layer's picture.
QelH264Status QelH264DecoderDecode(QelH264Decoder* decoder, const QelDataBuffer* data, bool drAu,
                                   uint32_t timestamp, uint32_t* layersComplete);

uint32_t QelH264DecoderGetMaxSLyrs(const QelH264Decoder* decoder);
QelH264Status QelH264DecoderSetNumSLyrsToDecode(QelH264Decoder* decoder, uint32_t numSLyrs,
                                                uint32_t decLoopMode);
QelH264Status QelH264DecoderSetInterpolationType(QelH264Decoder* decoder, uint32_t type);
uint32_t QelH264DecoderGetInterpolationType(QelH264Decoder* decoder);
QelH264Status QelH264DecoderFrameReset(QelH264Decoder* decoder);
// The picture of `layer` for the access unit last decoded, sharing the
// decoder's planes: a missing upper layer is concealed from the layers
// below, and with interpolation on an averaged picture may come first (more
// is then set: call again for the same access unit). 56 when nothing new was
// decoded, 51 while a Decode call holds a slice record.
QelH264Status QelH264DecoderGetYuv420Image(QelH264Decoder* decoder, uint32_t layer,
                                           QelYuv420Image* image, QelH264DecodedImageInfo* info,
                                           bool* more);
// The reconstructed picture of `layer` in the newest open DR entry's row.
QelH264Status QelH264DecoderGetRYuv420Image(QelH264Decoder* decoder, uint32_t layer,
                                            QelYuv420Image* image);

uint32_t QelH264DecoderGetSLyrWidth(const QelH264Decoder* decoder, uint32_t layer);
uint32_t QelH264DecoderGetSLyrHeight(const QelH264Decoder* decoder, uint32_t layer);
QelH264Status QelH264DecoderGetSLyrCropOffsets(const QelH264Decoder* decoder, uint32_t layer,
                                               uint16_t* left, uint16_t* right, uint16_t* top,
                                               uint16_t* bottom);
QelH264Status QelH264DecoderVuiGetSampleAspectRatio(const QelH264Decoder* decoder, uint32_t layer,
                                                    uint16_t* sarWidth, uint16_t* sarHeight);
void QelH264DecoderUseInvTrans4x4WithErr(QelH264Decoder* decoder);
void QelH264DecoderUseInvTrans4x4WithNoErr(QelH264Decoder* decoder);

uint32_t QelH264DecoderGetActiveCodecVersion(const QelH264Decoder* decoder);
bool QelH264DecoderSetActiveCodecVersion(QelH264Decoder* decoder, uint32_t version);

// The scalability information and layers-not-present SEI records of the last
// SEI NAL unit decoded; read by the caller after a successful SEI NAL unit.
const QelH264SvcScalabilityInfoSei*
QelH264DecoderGetScalabilityInfoSei(const QelH264Decoder* decoder);
const QelH264SvcScalabilityInfoLyrsNotPresentSei*
QelH264DecoderGetLyrsNotPresentSei(const QelH264Decoder* decoder);
