#pragma once
// Inter prediction samples: luma at quarter positions (6-tap filter, then
// rounded averages) and 4:2:0 chroma at eighth positions (bilinear). Every
// form gives the same bytes for every position it accepts.
//
// `src` is the reference sample under the block's top-left sample at the
// integer part of the vector; the fractions come separately. A luma kernel
// reads rows -2 .. height + 2 and columns -2 .. width + 2 around the block, a
// chroma kernel the block plus one column right and one row below; the
// caller keeps that footprint inside the plane (the motion-vector bounds and
// the picture borders do). Pitches are in bytes; nothing needs alignment.
//
// The luma kernels need xFrac | yFrac != 0: whole-sample blocks are the
// caller's copy. The chroma kernels copy at (0, 0).
#include <atomic>
#include <cstddef>
#include <cstdint>

typedef void (*QelInterpolateFn)(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                 uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                 uint32_t height);
typedef void (*QelInterpolateBlockFn)(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                      uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac,
                                      uint32_t height);

// Luma, any block up to 16x16, 32-bit intermediates.
void QelInterpolateLuma_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t xFrac, uint32_t yFrac, uint32_t width, uint32_t height);
// Widths 16, 8, 4 through the block kernels; any other width the plain form.
void QelInterpolateLuma_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                              uint32_t height);
// Width 16 with a row per 256-bit register, 8 with the AVX2 loads
// (processors with AVX2); 4 the block kernel above, others the plain form.
void QelInterpolateLuma_AVX2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                              uint32_t height);
void QelInterpolateLuma_AUTO_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                              uint32_t height);

// Vector block kernels of one width (16-bit intermediates; the centre
// position with the exact clamped scheme).
void QelInterpolateLuma16_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t xFrac, uint32_t yFrac, uint32_t height);
void QelInterpolateLuma8_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t xFrac, uint32_t yFrac, uint32_t height);
void QelInterpolateLuma4_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t xFrac, uint32_t yFrac, uint32_t height);

// One position class at one width. Y0: yFrac 0 (a, b, c); X0: xFrac 0
// (d, h, n); Y2: yFrac 2 (i, j, k); X2: xFrac 2 with odd yFrac (f, q);
// XY13: both odd (e, g, p, r). The single-fraction classes take the
// fraction that varies.
#define QEL_INTERPOLATE_LUMA_CLASSES(W)                                                            \
    void QelInterpolateLuma##W##_Y0_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t xFrac, uint32_t height);          \
    void QelInterpolateLuma##W##_X0_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t yFrac, uint32_t height);          \
    void QelInterpolateLuma##W##_Y2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t xFrac, uint32_t height);          \
    void QelInterpolateLuma##W##_X2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t yFrac, uint32_t height);          \
    void QelInterpolateLuma##W##_XY13_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,        \
                                       uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac,          \
                                       uint32_t height);
QEL_INTERPOLATE_LUMA_CLASSES(16)
QEL_INTERPOLATE_LUMA_CLASSES(8)
QEL_INTERPOLATE_LUMA_CLASSES(4)
#undef QEL_INTERPOLATE_LUMA_CLASSES

// Whole quarter-sample vector: whole-sample vectors copy, others go to the
// block kernel of the width (the plain form for other widths).
void QelInterpolateLuma(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                        int32_t mvX, int32_t mvY, int32_t width, int32_t height);

// Chroma, any block, the full bilinear formula per sample.
void QelInterpolateChroma_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t xFrac, uint32_t yFrac, uint32_t width, uint32_t height);
// Width 8 and 4 vector paths (4 in the low half of a 128-bit register),
// width 2 the scalar kernel, other widths the plain arithmetic.
void QelInterpolateChroma_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                uint32_t height);
// Widths 8 and 4 with the byte multiply-add (processors with AVX2), 2 the
// scalar kernel, others the plain form.
void QelInterpolateChroma_AVX2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                uint32_t height);
void QelInterpolateChroma_AUTO_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                uint32_t height);
void QelInterpolateChroma8_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height);
void QelInterpolateChroma4_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height);
void QelInterpolateChroma2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height);
// The width kernels' plain forms and their table entries (8, 4, 2 wide):
// the width kernels themselves where the processor has SSE2.
void QelInterpolateChroma8_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height);
void QelInterpolateChroma4_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height);
extern std::atomic<QelInterpolateBlockFn> interpolateChroma8Fn;
extern std::atomic<QelInterpolateBlockFn> interpolateChroma4Fn;
extern std::atomic<QelInterpolateBlockFn> interpolateChroma2Fn;
// Whole eighth-sample chroma vector.
void QelInterpolateChroma(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          int32_t mvX, int32_t mvY, int32_t width, int32_t height);

extern std::atomic<QelInterpolateFn> interpolateLumaFn;
extern std::atomic<QelInterpolateFn> interpolateChromaFn;

// The Cb and Cr blocks at one place of the two planes, which share
// `srcPitch`, into two destinations that share `dstPitch`; the same bytes
// as the chroma kernel on each plane. Any width and height the chroma
// kernels take.
typedef void (*QelInterpolatePairFn)(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                     uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch,
                                     uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                     uint32_t height);
// The plain form on each plane.
void QelInterpolateChromaPair_C_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                 uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch, uint32_t xFrac,
                                 uint32_t yFrac, uint32_t width, uint32_t height);
// The width kernels (8, 4, 2) on each plane, other widths the plain form.
void QelInterpolateChromaPair_SSE2_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                    uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch,
                                    uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                    uint32_t height);
// Widths 8 and 4 with both planes in one 256-bit pass (processors with
// AVX2), others as the form above.
void QelInterpolateChromaPair_AVX2_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                    uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch,
                                    uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                    uint32_t height);
extern std::atomic<QelInterpolatePairFn> interpolateChromaPairFn;
