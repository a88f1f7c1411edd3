#pragma once
// Decoding half of the residual path: scaling (dequantisation) of coefficient
// levels and the inverse transforms, for 8-bit samples and flat scaling
// matrices. Every kernel delivers residuals only; adding the prediction and
// clipping are the caller's.
//
// Blocks are signed 16-bit, row-major, given by the address of element (0,0)
// and a stride in elements. Source and destination are disjoint or the same
// block with the same stride. No kernel needs aligned blocks. QP is 0..51.
//
// The vector forms compute in 16-bit lanes; where they differ from the plain
// forms (only for values no conforming 8-bit stream produces, except the 4x4
// rounding edge h = 32736..32767), the difference is stated per kernel.
#include <atomic>
#include <cstddef>
#include <cstdint>

// Constant, 16-byte aligned. Row QP: two 4-entry rows of the 4x4 scale pattern (block rows 0/2,
// 1/3); entry = normAdjust4x4(QP % 6, i, j) << (QP / 6).
extern const int16_t (&qelTblInvV4x4AllQp)[52][8];
// Row QP: four 8-entry rows; block row i uses row i % 4.
extern const int16_t (&qelTblInvV8x8AllQp)[52][32];
// normAdjust8x8(m, i, j) without the QP shift. Kept for reference readers.
extern const int16_t (&qelTblInvV8x8)[6][64];

typedef void (*QelBlockScaleFn)(const int16_t* src, size_t srcStride, int16_t* dst,
                                size_t dstStride, uint32_t qp);
typedef void (*QelBlockInvTransFn)(const int16_t* src, size_t srcStride, int16_t* dst,
                                   size_t dstStride);
typedef void (*QelCheckZeroBlksFn)(const int16_t* coef, size_t stride, uint8_t* flags);

// Scaling of a 4x4 block: low 16 bits of level x scale. Both forms identical.
void QelDequant4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp);
void QelDequant4x4_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp);
void QelDequant4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp);
// Scaling of an 8x8 block: (level x scale + 2) >> 2. The plain form keeps the
// low 16 bits, the vector form saturates.
void QelDequant8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp);
void QelDequant8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp);
void QelDequant8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp);

// Intra 16x16 luma DC: Hadamard (rows, then columns, 16-bit stores), then
// scaling by (f x s + 2) >> 2 with s the DC scale of row QP.
void QelInvTrans4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelDequant4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp);
// Chroma DC (four values (0,0), (0,1), (1,0), (1,1)): scaling, then the 2x2
// transform with a final >> 1.
void QelDequant2x2Dc_(const int16_t* src, int16_t* dst, uint32_t qp);
void QelInvTrans2x2Dc_(const int16_t* src, int16_t* dst);

// Inverse 4x4 transform, rows then columns (standard order), and the _Err_
// forms with the passes swapped (columns first), which a peer must match. The
// vector forms wrap in 16 bits: for a second-pass value h of 32736..32767
// they give -512 where the plain forms give 512.
void QelInvTrans4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelInvTrans4x4_SSE_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelInvTrans4x4_C_Err_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelInvTrans4x4_SSE_Err_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
// The kernel is passed by the caller (a slice keeps its own).
void QelInvTrans4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                          QelBlockInvTransFn kernel);

// Inverse 8x8 transform. The vector form wraps in 16 bits except in the last
// butterfly, which it forms in 32 bits and saturates.
void QelInvTrans8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelInvTrans8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);
void QelInvTrans8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride);

// Scaling into dst, then `kernel` (one of the four 4x4 inverse kernels) in place.
void QelDequantInvTrans4x4_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                            uint32_t qp, QelBlockInvTransFn kernel);
// The same with the already scaled DC value put at (0,0) before the transform
// (blocks whose DC comes from the DC path).
void QelDequantInvTrans4x4NoDcDequant_(const int16_t* src, size_t srcStride, int16_t* dst,
                                       size_t dstStride, uint32_t qp, int16_t dc,
                                       QelBlockInvTransFn kernel);
// Vector scaling and vector 8x8 transform, in place on dst.
void QelDequantInvTrans8x8_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                            uint32_t qp);
// The same arithmetic in scalar code (saturating scaling, 16-bit lanes in
// the transform, the exact last butterfly), so that a processor without the
// vector forms decodes 8x8 blocks bit for bit as one with them; and the
// dispatching entry the decoder calls.
void QelDequantInvTrans8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                              uint32_t qp);
void QelDequantInvTrans8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst,
                                 size_t dstStride, uint32_t qp);
void QelDequantInvTrans4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                              uint32_t qp);
void QelDequantInvTrans2x2Dc_(const int16_t* src, int16_t* dst, uint32_t qp);

// Reconstruction of one block from its levels straight into the picture:
// scaling, the inverse transform and the sum with the prediction, clipped to
// 0..255, with the arithmetic of the vector forms above (QelDequant4x4_SSE2_
// then QelInvTrans4x4_SSE_; QelDequantInvTrans8x8_), so that the result is
// theirs added to the prediction. The 4x4 form adds `dc` (wrapping) to the
// scaled value at (0,0) before the transform: a DC that comes from the DC
// path. pred and dst may be the same block.
void QelDequantInvTransAdd4x4_SSE2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                    int16_t dc, const uint8_t* pred, size_t predStride,
                                    uint8_t* dst, size_t dstStride);
void QelDequantInvTransAdd8x8_SSE2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                    const uint8_t* pred, size_t predStride, uint8_t* dst,
                                    size_t dstStride);
// The four 4x4 blocks of an 8x8 area (levels, prediction and picture alike)
// in one call, each as QelDequantInvTransAdd4x4_SSE2_ gives it; dc[0] and
// dc[1] join the upper two blocks' (0,0), dc[dcStride] and dc[dcStride + 1]
// the lower two's. The AVX2 form gives the same bytes; callers take the
// pointer below (the SSE2 form, or the AVX2 one where the processor has it).
typedef void (*QelDequantInvTransAddQuadFn)(const int16_t* levels, size_t levelStride, uint32_t qp,
                                            const int16_t* dc, size_t dcStride, const uint8_t* pred,
                                            size_t predStride, uint8_t* dst, size_t dstStride);
void QelDequantInvTransAdd4x4Quad_SSE2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                        const int16_t* dc, size_t dcStride, const uint8_t* pred,
                                        size_t predStride, uint8_t* dst, size_t dstStride);
void QelDequantInvTransAdd4x4Quad_AVX2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                        const int16_t* dc, size_t dcStride, const uint8_t* pred,
                                        size_t predStride, uint8_t* dst, size_t dstStride);
extern std::atomic<QelDequantInvTransAddQuadFn> dequantInvTransAdd4x4QuadFn;
// An 8x8 area whose four 4x4 blocks each have a one-value residual
// (residual[k], blocks in raster order): prediction plus residual, clipped.
void QelAddDcQuad_SSE2_(const int16_t residual[4], const uint8_t* pred, size_t predStride,
                        uint8_t* dst, size_t dstStride);
// A block (size 4, 8 or 16) whose residual is one value, as a block with only
// its (0,0) coefficient d transforms to (4x4 and 8x8 alike): residual =
// int16_t(d + 32) >> 6. Prediction plus residual, clipped.
void QelAddDc_SSE2_(int16_t residual, uint32_t size, const uint8_t* pred, size_t predStride,
                    uint8_t* dst, size_t dstStride);
// The residual of a block whose only coefficient is the scaled (0,0) value d.
inline int16_t QelDcOnlyResidual(int16_t d)
{
    return int16_t(int16_t(d + 32) >> 6);
}

// Flags of the 16 4x4 blocks of a 16x16 coefficient array, raster order
// (k = 4 x block row + block column): 0 for an all-zero block. The plain form
// writes 1 for a non-zero block, the vector form some value 1..255.
void QelCheckZeroBlksInAnMbInt16_C_(const int16_t* coef, size_t stride, uint8_t* flags);
void QelCheckZeroBlksInAnMbInt16_SSE2_(const int16_t* coef, size_t stride, uint8_t* flags);
void QelCheckZeroBlksInAnMbInt16_AUTO_(const int16_t* coef, size_t stride, uint8_t* flags);

extern std::atomic<QelBlockScaleFn> dequant4x4Fn;
extern std::atomic<QelBlockScaleFn> dequant8x8Fn;
extern std::atomic<QelBlockInvTransFn> invTrans8x8Fn;
extern std::atomic<QelBlockScaleFn> dequantInvTrans8x8Fn;
extern std::atomic<QelCheckZeroBlksFn> checkZeroBlksInAnMbInt16Fn;
