#pragma once
// Encoding half of the residual path: residual samples (source minus
// prediction) become quantised coefficient levels. Forward 4x4 and 8x8 core
// transforms, the Hadamard transforms of the Intra_16x16 luma DC and the
// chroma DC, the quantisers with their tables, and the transform-and-quantise
// kernels of a whole macroblock.
//
// Blocks are signed 16-bit, row-major, with a stride in elements; source and
// destination are disjoint or the same block with the same stride (every
// kernel works in place). No alignment is required. QP is 0..51 and intra is
// 0 or 1; other values are the caller's fault (the plain quantisers divide by
// zero or read past the tables).
//
// Non-zero word of the quantisers: bits 0-6 count the non-zero levels, bit 7
// (0x80) marks a non-zero level at (0,0) (the first value of a 2x2 block).
// It is written even when every level is zero.
//
// The vector forms give the plain forms' results for every residual an 8-bit
// source can produce. Where they differ outside that range, the difference is
// stated per kernel below.
#include <atomic>
#include <cstddef>
#include <cstdint>

// Forward multiplier MF per QP % 6 in raster order of the 4x4 block (32-bit
// lanes whose high halves are zero, ready for a 16-bit multiply-add).
extern const int32_t (&qelTblV)[6][16];
// Forward multiplier of the 8x8 block per QP % 6, raster order.
extern const int16_t (&qelTblV8x8)[6][64];
// Per QP: [0] qbits, [1] QP % 6, [2] inter rounding offset, [3] intra offset.
extern const int32_t (&qelTblQuant4x4)[4][52];
extern const int32_t (&qelTblQuant8x8)[4][52];
extern const int32_t (&qelTblQuantDc)[4][52];
// The sign of a value indexed by its sign bit: 1, -1.
extern const int16_t (&tblSign)[2];

typedef void (*QelFwdTransFn)(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
typedef void (*QelQuantFn)(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                           uint32_t qp, uint32_t intra, uint32_t* nonZero);
typedef void (*QelQuantDcFn)(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                             uint32_t qp, uint32_t* nonZero);
typedef void (*QelQuant2x2DcFn)(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                                uint32_t* nonZero);
typedef void (*QelTransQuantLumaFn)(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp);
typedef void (*QelTransQuantChromaFn)(int16_t* residual, uint32_t qp, uint32_t intra,
                                      uint8_t* cbFlag, uint8_t* crFlag);
typedef void (*QelZeroCoefChromaFn)(int16_t* dc, uint8_t* flag);

// Forward 4x4 core transform: columns, then rows. Linear without shifts, so
// both forms wrap alike and agree for every input.
void QelTrans4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelTrans4x4_SSE_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelTrans4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
// Forward 8x8 transform: rows, then columns. The plain form computes a pass
// in 32 bits and stores it as 16 bits, the vector form wraps in 16-bit lanes
// throughout: they agree for every block within -511..511.
void QelTrans8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelTrans8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelTrans8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
// Hadamard of the 16 luma DC values: columns, then rows halved (>> 1).
void QelTrans4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
// 2x2 chroma DC ((0,0), (0,1), (1,0), (1,1)), no shift.
void QelTrans2x2Dc_(const int16_t* src, int16_t* dst);

// level = (|x| MF + f) >> qbits with the sign of x. The vector forms take
// |-32768| in 16 bits as -32768: for that input they give
// +ceil((32768 MF - f) / 2^qbits) where the plain forms give
// -floor((32768 MF + f) / 2^qbits); every other input agrees.
void QelQuant4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                    uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelQuant4x4_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelQuant4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelQuant8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                    uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelQuant8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelQuant8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero);
// The luma DC block, always with the intra offset.
void QelQuant4x4Dc_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp, uint32_t* nonZero);
void QelQuant4x4Dc_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp, uint32_t* nonZero);
void QelQuant4x4Dc_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp, uint32_t* nonZero);
void QelQuant2x2Dc_C_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                      uint32_t* nonZero);
void QelQuant2x2Dc_SSE2_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                         uint32_t* nonZero);
void QelQuant2x2Dc_AUTO_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                         uint32_t* nonZero);

// The 256 luma residuals of a macroblock as four 8x8 blocks (the standard's
// 8x8 block order, each row-major with stride 8): the sixteen 4x4 blocks are
// transformed and quantised in place (the DC as an ordinary coefficient);
// *cbp is cleared, then bit k >> 2 set for each 4x4 block k with a level.
void QelTransQuantLuma_C_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp);
void QelTransQuantLuma_SSE2_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp);
void QelTransQuantLuma_AUTO_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp);
// The 128 chroma residuals: Cb's four 4x4 blocks (stride 4), then Cr's. A
// component's flag becomes 2 when one of its blocks keeps a level outside
// (0,0). The plain form never lowers a flag (a caller that needs them clear
// clears them first); the vector form clears both on entry.
void QelTransQuantChroma_C_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbFlag,
                            uint8_t* crFlag);
void QelTransQuantChroma_SSE2_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbFlag,
                               uint8_t* crFlag);
void QelTransQuantChroma_AUTO_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbFlag,
                               uint8_t* crFlag);
// Cb's four DC levels, then Cr's: a group whose absolute values sum to at
// most 1 is zeroed; when both were, *flag becomes 0. The vector form sums the
// absolute values saturated to 255 and takes |-32768| as 0, so it also zeroes
// a group of -32768s with at most one level of +-1 beside them.
void QelZeroCoefChroma_C_(int16_t* dc, uint8_t* flag);
void QelZeroCoefChroma_SSE2_(int16_t* dc, uint8_t* flag);
void QelZeroCoefChroma_AUTO_(int16_t* dc, uint8_t* flag);

// Transform, then quantise the destination, with the vector forms.
void QelTransQuant4x4_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelTransQuant8x8_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero);
void QelTransQuant4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp, uint32_t* nonZero);
void QelTransQuant2x2Dc_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                         uint32_t* nonZero);
// The same in place.
void QelTransQuant4x4(int16_t* block, size_t stride, uint32_t qp, uint32_t intra,
                      uint32_t* nonZero);
void QelTransQuant4x4Dc(int16_t* block, size_t stride, uint32_t qp, uint32_t* nonZero);
void QelTransQuant2x2Dc(int16_t* block, uint32_t qp, uint32_t intra, uint32_t* nonZero);

// Exchanges two buffer pointers (double-buffered coefficient areas).
void QelSwapPtrsInt16(int16_t** a, int16_t** b);

extern std::atomic<QelFwdTransFn> trans4x4Fn;
extern std::atomic<QelFwdTransFn> trans8x8Fn;
extern std::atomic<QelQuantFn> quant4x4Fn;
extern std::atomic<QelQuantFn> quant8x8Fn;
extern std::atomic<QelQuantDcFn> quant4x4DcFn;
extern std::atomic<QelQuant2x2DcFn> quant2x2DcFn;
extern std::atomic<QelTransQuantLumaFn> transquantLumaFn;
extern std::atomic<QelTransQuantChromaFn> transquantChromaFn;
extern std::atomic<QelZeroCoefChromaFn> zeroCoefChromaFn;
