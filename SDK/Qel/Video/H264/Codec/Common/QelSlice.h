#pragma once
// The per-macroblock record (QelMb) and the working record of one slice
// (QelSlice), shared by the decoder and the encoder, with the neighbour
// availability rules, the macroblock sample offsets, the growth of the slice
// bitstream buffer and the per-macroblock neighbour caches that parsing and
// motion-vector prediction read.
#include <cstdint>

#include "QelCabac.h"
#include "QelTransform.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelBitstream.h"

struct QelImage;

// Neighbour availability bits (macroblock and 4x4-block level).
enum : uint8_t
{
    QEL_NB_D = 1,      // above-left
    QEL_NB_C = 2,      // above-right
    QEL_NB_B = 4,      // above
    QEL_NB_A = 8,      // left
    QEL_NB_RIGHT = 16, // macroblock level only
    QEL_NB_BELOW = 32, // macroblock level only
};

// Macroblock kinds: below 100 intra, 100 and above inter.
enum : uint16_t
{
    QEL_CODEC_MB_INTRA4x4 = 0,
    QEL_CODEC_MB_INTRA8x8 = 1,
    QEL_CODEC_MB_INTRA16x16 = 2,
    QEL_CODEC_MB_IPCM = 3,
    QEL_CODEC_MB_I_BL = 10,
    QEL_CODEC_MB_P_SKIP = 101,
    QEL_CODEC_MB_P = 102, // mb_type 0..4; the shape stays in mb_type
    INTER_BL = 110,       // kind and motion inferred from the base layer
};
constexpr uint16_t QEL_CODEC_MB_FIRST_INTER = 100;

struct QelMv
{
    int16_t x; // quarter samples
    int16_t y;
};

// 4x4-block arrays are in luma4x4BlkIdx order unless said otherwise.
struct QelMb
{
    uint16_t mode;
    uint8_t qpY;
    uint8_t qpC;  // Cb
    uint8_t qpCr; // from second_chroma_qp_index_offset, which may differ from Cb's
    // What the deblocking filter needs to know first, kept beside the first
    // vector so that a quiet macroblock costs it one cache line here: set by
    // the decoder once the macroblock is final (QelDeblockKindOf), 0 where
    // nobody set it (the filter then works it out from the record).
    uint8_t deblockKind;
    QelMv mv[16];
    uint8_t totalCoeff[24];      // 16 luma, 4 Cb, 4 Cr
    uint8_t totalCoeffRef[24];   // as deblocking sees them
    uint8_t residualNonZero[16]; // raster order
    uint8_t intraPredModeCode[16];
    uint32_t inputOffsetY;
    uint32_t inputOffsetC;
    uint32_t reconOffsetY;
    uint32_t reconOffsetC;
    uint8_t decoded;
    uint8_t deblocked;
    uint8_t disable_deblocking_filter_idc;
    int8_t FilterOffsetA;
    int8_t FilterOffsetB;
    uint8_t mb_type; // as coded; 9 marks P_Skip
    uint8_t transform_size_8x8_flag;
    uint8_t intra_chroma_pred_mode;
    uint8_t sub_mb_type[4];
    int8_t ref_idx_l0[4];
    // The picture each 8x8 partition predicts from, resolved through its
    // slice's list: deblocking compares pictures, since two indices (or two
    // slices' lists) can name the same one.
    const QelImage* refPic[4];
    QelMv mvd_l0[16];
    uint8_t cbp; // luma bits 0-3, chroma 0..2 in bits 4-5
    int8_t mb_qp_delta;
    uint8_t cbf[24]; // 16 luma, 4 Cb AC, 4 Cr AC
    uint8_t cbfDc[3];
    uint8_t sliceIdx;
    uint8_t base_mode_flag;
    uint8_t residual_prediction_flag;
    uint8_t motion_prediction_flag_l0[4];
    // Chroma DC levels (Cb 4, Cr 4) after any level prediction, kept while
    // the layer has an upper layer: a same-size upper layer predicts its
    // own from them (the residue picture holds the transformed DC there).
    int16_t chromaDcLevels[8];
};

// Entries of QelSlice::cabacNb.
enum : uint8_t
{
    QEL_CABAC_NB_MB_SKIP = 0,
    QEL_CABAC_NB_MB_TYPE = 1,
    QEL_CABAC_NB_CBP_LUMA_A = 2, // 2, 3: current 8x8 blocks 0 and 2
    QEL_CABAC_NB_CBP_LUMA_B = 4, // 4, 5: current 8x8 blocks 0 and 1
    QEL_CABAC_NB_CBP_CHROMA0 = 6,
    QEL_CABAC_NB_CBP_CHROMA1 = 7,
    QEL_CABAC_NB_CHROMA_PRED = 8,
    QEL_CABAC_NB_CBF_DC = 9,    // 9, 10, 11: luma, Cb, Cr
    QEL_CABAC_NB_CBF_LUMA = 12, // 5 x 5 grid
    QEL_CABAC_NB_BASE_MODE = 37,
    QEL_CABAC_NB_CBF_CB = 38, // 3 x 3 grid
    QEL_CABAC_NB_CBF_CR = 47, // 3 x 3 grid
};

// Explicit weighted prediction of list 0 (pred_weight_table), one entry per
// reference index; absent weights hold 1 << denominator with offset 0.
struct QelPredWeightTable
{
    uint16_t luma_log2_weight_denom;
    uint16_t chroma_log2_weight_denom;
    uint8_t luma_weight_l0_flag[16];
    int16_t luma_weight_l0[16];
    int16_t luma_offset_l0[16];
    uint8_t chroma_weight_l0_flag[16];
    int16_t chroma_weight_l0[16][2];
    int16_t chroma_offset_l0[16][2];
};
static_assert(sizeof(QelPredWeightTable) == 228);

struct QelSlice
{
    uint8_t blkNeighbors[24]; // 16 luma, 4 Cb (2x2 raster), 4 Cr
    uint8_t cbpLuma;
    uint8_t cbpChroma;
    uint8_t cbpIntraY;
    uint8_t cbpIntraC;
    uint8_t encMbFlag;
    uint8_t isFree;
    // Caches: entry 6 (row + 1) + (col + 1) for 4x4 position (col, row),
    // col -1..4, row -1..3; entry 4 (row + 1) + (col + 1) for 8x8 position
    // (col, row), col -1..2, row -1..1. References: -2 not available, -1 intra.
    QelMv nbMv[30];
    int16_t nbRef[12];
    QelMv nbMvd[30];
    int16_t nbRefCabac[12];
    QelBitstream bs; // over the slice's own buffer (data, size first)
    uint8_t cabacNb[56];
    QelCabacEngine cabacEngine;
    QelCtxVars ctxVars;
    int32_t mbsLeft;
    uint32_t mbAddr;
    uint32_t mbX;
    uint32_t mbY;
    uint8_t qp;
    uint8_t transform8x8Allowed;
    QelBlockInvTransFn invTrans4x4Fn;
    QelAllocator* allocator;
    uint32_t codecVersion;

    // Work areas of reconstruction and parsing.
    alignas(16) uint8_t predI4x4[16][16];
    alignas(16) uint8_t predI16x16[256];
    alignas(16) uint8_t predIntraU[64];
    alignas(16) uint8_t predIntraV[64];
    alignas(16) int16_t dcYScaled[16];
    alignas(16) int16_t dcUVScaled[8];
    alignas(16) uint8_t predY[256];
    alignas(16) uint8_t predU[64];
    alignas(16) uint8_t predV[64];
    alignas(16) int16_t dcU[4];
    alignas(16) int16_t dcV[4];
    alignas(16) int16_t dcY[16];
    alignas(16) int16_t coefY[256]; // 16 x 16, pitch 16
    alignas(16) int16_t coefU[64];
    alignas(16) int16_t coefV[64];
    // The encoder's coefficients.
    alignas(16) int16_t coefEncY[4][64];
    alignas(16) int16_t coefEncU[4][16];
    alignas(16) int16_t coefEncV[4][16];
    // Inter-layer windows and upsampled residual.
    alignas(16) uint8_t ilWinY[256];
    alignas(16) uint8_t ilWinU[64];
    alignas(16) uint8_t ilWinV[64];
    alignas(16) int16_t resPredY[256];
    alignas(16) int16_t resPredU[64];
    alignas(16) int16_t resPredV[64];
    // Copies of the frame list's lists: list 0, then list 1.
    QelImage* refPicList0[34];
    uint32_t numRefIdxL0;
    uint32_t numRefIdxL1;

    // Slice header values.
    uint32_t first_mb_in_slice;
    uint32_t frame_num;
    uint8_t slice_type;
    uint8_t num_ref_idx_active_override_flag;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t cabac_init_idc;
    int8_t slice_qp_delta;
    uint8_t disable_deblocking_filter_idc;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t base_pred_weight_table_flag;
    uint8_t slice_skip_flag;
    uint32_t num_mbs_in_slice_minus1;
    uint8_t adaptive_base_mode_flag;
    uint8_t default_base_mode_flag;
    uint8_t adaptive_motion_prediction_flag;
    uint8_t default_motion_prediction_flag;
    uint8_t adaptive_residual_prediction_flag;
    uint8_t default_residual_prediction_flag;
    uint8_t scan_idx_start;
    uint8_t scan_idx_end;
    uint8_t ref_layer_chroma_phase_x_plus1_flag;
    uint8_t ref_layer_chroma_phase_y_plus1;
    int16_t scaled_ref_layer_left_offset;
    int16_t scaled_ref_layer_top_offset;
    int16_t scaled_ref_layer_right_offset;
    int16_t scaled_ref_layer_bottom_offset;
    QelPredWeightTable predWeightTable;
};

// Every record to the list-init values (I_16x16, mb_type 1, nothing coded).
void QelMbListInit(QelMb* mbs, uint32_t count);
// Clears the coding decisions before the encoder codes the macroblock.
void QelMbReset_(QelMb* mb);
// Picture-level availability bytes, one per macroblock.
void QelNeighborsSet16x16Blk_(uint32_t widthInMbs, uint32_t heightInMbs, uint8_t* flags);
// Offsets of every macroblock's first luma and chroma sample.
void QelOffsetsReconSet16x16Blk_(uint32_t width, uint32_t height, QelMb* mbs, uint32_t pitchY,
                                 uint32_t pitchC);
void QelOffsetsInputSet16x16Blk_(uint32_t width, uint32_t height, QelMb* mbs, uint32_t pitchY,
                                 uint32_t pitchC);

// NULL for NULL storage or when the 2000-byte buffer cannot be allocated.
QelSlice* QelSliceConstruct(QelSlice* slice, QelAllocator* allocator);
void QelSliceDestruct(QelSlice* slice);
// Standard order, or the swapped order (columns first); the vector form when
// the processor has SSE.
void QelSliceSetInvTrans4x4Fn(QelSlice* slice, bool swappedOrder);
void QelSliceInit(QelSlice* slice, uint32_t mbAddr, uint8_t availability, uint32_t widthInMbs);
void QelSetBlkNeighbors(uint8_t table[24], uint8_t availability);
// Removes availability across the boundary of a slice starting at firstMb.
// Its stores pair with QelNeighborFlagsLoad.
void QelSliceUpdateNeighborFlags(uint8_t* availability, uint8_t* sliceStart, uint32_t firstMb,
                                 uint32_t widthInMbs, uint32_t numMbs);
// One macroblock's byte of a picture's availability array that
// QelSliceUpdateNeighborFlags may be changing meanwhile: on a damaged stream
// a starting slice can overlap one that is decoding. Relaxed: on every
// processor this is the plain byte load it replaces.
inline uint8_t QelNeighborFlagsLoad(const uint8_t* availability, uint32_t mbAddr)
{
    return __atomic_load_n(availability + mbAddr, __ATOMIC_RELAXED);
}
// The largest slice buffer (16 MiB), the NAL unit and 500 bytes of padding.
// Far above any coded slice a level allows: a picture of level 5.1's largest
// frame size (36864 macroblocks) coded as PCM is about 14.2 MB. Buffers grow
// to the unit in hand, so small streams keep small buffers.
constexpr uint64_t QEL_SLICE_MAX_BUFFER_BYTES = uint64_t(16) << 20;
// True when the slice buffer can hold the NAL unit the stream covers (grows
// it when needed); false when the unit and 500 bytes exceed
// QEL_SLICE_MAX_BUFFER_BYTES or the buffer cannot grow (the slice then has
// no buffer until the next successful call).
bool QelSliceMatchBufferSize(QelSlice* slice, const QelBitstream* nal);
void QelInitNeighborMbCavlc(const QelMb* mb, uint8_t availability, uint32_t widthInMbs,
                            QelMv mvCache[30], int16_t refCache[12]);
void QelInitNeighborMbCabac(const QelMb* mb, uint8_t availability, uint32_t widthInMbs,
                            QelSlice* slice);
// The P_Skip vector (QelDeriveSkipMV) read from the neighbour records as
// QelInitNeighborMbCavlc would put them in the caches; the caches are left
// alone.
void QelDeriveSkipMVFromNeighbours(const QelMb* mb, uint8_t availability, uint32_t widthInMbs,
                                   QelMv* out);
// ctxIdxInc of mb_skip_flag: the left and upper neighbours that are
// available and not skipped (the rest of the CABAC caches is not needed).
inline uint32_t QelCabacSkipCtxInc(const QelMb* mb, uint8_t availability, uint32_t widthInMbs)
{
    return uint32_t((availability & QEL_NB_A) != 0 && mb[-1].mode != QEL_CODEC_MB_P_SKIP) +
           uint32_t((availability & QEL_NB_B) != 0 &&
                    mb[-ptrdiff_t(widthInMbs)].mode != QEL_CODEC_MB_P_SKIP);
}
// For intra macroblocks (not intra from the base layer): unavailable left
// and upper neighbours count as coded in every coded_block_flag increment of
// the slice's cabacNb.
void QelCabacMarkMissingNeighboursCoded_(uint8_t* nb, uint8_t availability);
