#pragma once
// Intra predictions (16x16, 8x8 with its reference filter and 4x4 luma, 8x8
// chroma) and the small per-macroblock helpers around them: the predicted
// 4x4 mode, the chroma DC gathering, the per-block flag reordering, the
// copy of intra macroblocks between pictures and the encoder's test for
// newly exposed background.
//
// A prediction reads its reference samples from the reconstructed plane
// (ref points at the block's top-left sample; the row above is at -pitch,
// the column left at -1) and writes a compact block at dst with dstStride.
// Availability bits: 8 A (left), 4 B (above), 2 C (above-right), 1 D
// (above-left); 16 right and 32 below only for the background test. The
// bits decide DC, the above-right substitution and the 8x8 filter's ends;
// the other modes read their neighbours whatever the bits say, and the
// picture border keeps such reads inside the buffer.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QelImage.h"
#include "QelSlice.h"

// Status of the predictions: 0, or 32 for a mode beyond the prediction's
// range (nothing written).
constexpr int32_t QEL_INTRA_STATUS_UNSUPPORTED_MODE = 32;

// Each prediction has one kernel per mode in two forms: the plain form
// (the reference, QelIntra*Compensate_C_ with the mode as an argument) and
// an SSSE3 form giving the same bytes. The functions below go through the
// installed kernel of the mode; QelIntraPredKernelsInit_ installs the SSSE3
// forms when the processor has them (and the AVX2 plane with AVX2). The
// vector forms gather a left column with 8-byte loads that end at it: they
// read up to 8 samples left of the block, which the border covers.
typedef void (*QelIntraPredFn)(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                               uint8_t availability);
int32_t QelIntraL16x16Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                    uint32_t dstStride, uint8_t availability, uint32_t mode);
int32_t QelIntraL8x8Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                  uint32_t dstStride, uint8_t availability, uint32_t mode);
int32_t QelIntraL4x4Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                  uint32_t dstStride, uint8_t availability, uint32_t mode);
int32_t QelIntraC8x8Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                  uint32_t dstStride, uint8_t availability, uint32_t mode);
extern const QelIntraPredFn qelIntraL16x16_SSSE3_[4];
extern const QelIntraPredFn qelIntraL8x8_SSSE3_[9];
extern const QelIntraPredFn qelIntraL4x4_SSSE3_[9];
extern const QelIntraPredFn qelIntraC8x8_SSSE3_[4];
// The 16x16 plane prediction in AVX2, installed over the SSSE3 one.
void QelIntraL16x16Plane_AVX2_(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                               uint8_t availability);

// All nine 4x4 luma predictions of one block at once, with each one's SAD
// against the source block src (rows srcPitch apart): the mode search of an
// encoder tries most of them on every block, and one pass shares the
// neighbour loads and edge filters that the per-mode kernels each repeat.
// Only the modes whose neighbours the availability bits provide are formed
// (vertical and the two upper diagonals need B, horizontal and
// horizontal-up A, the three through the corner A, B and D, DC always):
// pred[m] holds the plain form's bytes, row-major, and sad[m] its SAD; the
// other modes' pred[m] is left as it is and their sad[m] is 0xFFFFFFFF.
// Unlike the per-mode kernels, this reads no neighbour the bits do not
// provide, so that it serves predictions from a picture without a border.
typedef void (*QelIntraL4x4AllFn)(const uint8_t* ref, uint32_t pitch, uint8_t availability,
                                  const uint8_t* src, uint32_t srcPitch, uint8_t pred[9][16],
                                  uint32_t sad[9]);
void QelIntraL4x4All_C_(const uint8_t* ref, uint32_t pitch, uint8_t availability,
                        const uint8_t* src, uint32_t srcPitch, uint8_t pred[9][16],
                        uint32_t sad[9]);
void QelIntraL4x4All_SSSE3_(const uint8_t* ref, uint32_t pitch, uint8_t availability,
                            const uint8_t* src, uint32_t srcPitch, uint8_t pred[9][16],
                            uint32_t sad[9]);
extern std::atomic<QelIntraL4x4AllFn> qelIntraL4x4AllFn;
inline void QelIntraL4x4All_(const uint8_t* ref, uint32_t pitch, uint8_t availability,
                             const uint8_t* src, uint32_t srcPitch, uint8_t pred[9][16],
                             uint32_t sad[9])
{
    qelIntraL4x4AllFn.load(std::memory_order_relaxed)(ref, pitch, availability, src, srcPitch, pred,
                                                      sad);
}

// The installed kernels by mode (plain until the module is initialised).
extern std::array<std::atomic<QelIntraPredFn>, 4> qelIntraL16x16Fns;
extern std::array<std::atomic<QelIntraPredFn>, 9> qelIntraL8x8Fns;
extern std::array<std::atomic<QelIntraPredFn>, 9> qelIntraL4x4Fns;
extern std::array<std::atomic<QelIntraPredFn>, 4> qelIntraC8x8Fns;

template <size_t N>
inline int32_t QelIntraPredict_(const std::array<std::atomic<QelIntraPredFn>, N>& kernels,
                                const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    if (mode >= N)
        return QEL_INTRA_STATUS_UNSUPPORTED_MODE;
    kernels[mode].load(std::memory_order_relaxed)(ref, pitch, dst, dstStride, availability);
    return 0;
}

// The predictions (16x16, 8x8 and 4x4 luma with modes as in H.264; one
// chroma plane (4:2:0): 0 DC, 1 Horizontal, 2 Vertical, 3 Plane).
inline int32_t QelIntraL16x16Compensate_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                         uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    return QelIntraPredict_(qelIntraL16x16Fns, ref, pitch, dst, dstStride, availability, mode);
}
inline int32_t QelIntraL8x8Compensate_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                       uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    return QelIntraPredict_(qelIntraL8x8Fns, ref, pitch, dst, dstStride, availability, mode);
}
inline int32_t QelIntraL4x4Compensate_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                       uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    return QelIntraPredict_(qelIntraL4x4Fns, ref, pitch, dst, dstStride, availability, mode);
}
inline int32_t QelIntraC8x8Compensate_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                       uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    return QelIntraPredict_(qelIntraC8x8Fns, ref, pitch, dst, dstStride, availability, mode);
}

// The 8x8 reference filter; corner points at the sample above-left of the
// block. Top: 16 samples above; left: 8 samples.
void QelIntra8x8FilterTop_(const uint8_t* corner, uint8_t out[16], uint8_t availability);
void QelIntra8x8FilterLeft_(const uint8_t* corner, uint32_t pitch, uint8_t out[8],
                            uint8_t availability);

// Neighbouring 4x4 blocks by luma4x4BlkIdx: whether the left (upper)
// neighbour lies in the macroblock to the left (above), and its index.
extern const uint8_t QelTblOffsetMbBlkLeft[16];
extern const uint8_t QelTblOffsetMbBlkUp[16];
extern const uint8_t QelTblBlkAIdx[16];
extern const uint8_t QelTblBlkBIdx[16];

// Predicted Intra4x4PredMode of block blkIdx; mb points at the current
// record of the picture's array, availability holds the block's A and B.
uint32_t QelIntraPredMode4x4_(const QelMb* mb, uint32_t blkIdx, uint32_t widthInMbs,
                              uint8_t availability);

// The four chroma DC coefficients (0,0), (4,0), (0,4), (4,4) of a raster.
void QelGetDcCoefs2x2_(int16_t out[4], const int16_t* coefficients, uint32_t stride);

// Raster flags to luma4x4BlkIdx order; with reorder clear the array stays
// where it is and src must equal dst.
void QelCoeffRasterToScanOrderConversion_4x4(uint8_t dst[16], const uint8_t src[16], bool reorder);
// Each 8x8 quadrant's OR over its four flags, to luma4x4BlkIdx order (or in
// place on the raster when reorder is clear; src must equal dst).
void QelCoeffRasterToScanOrderConversion_8x8(uint8_t dst[16], const uint8_t src[16], bool reorder);

// Copies the samples of every intra macroblock (mode 10 or less) of
// mbs[0..count) from src to dst.
void QelCopyIntraMbs_(QelImage* dst, const QelImage* src, const QelMb* mbs, uint32_t count);

// 1 when an inter macroblock borders motion that uncovers background (see
// the algorithm in the source), else 0.
uint32_t QelDetectNewlyExposedBackground_(const QelMb* mb, uint32_t widthInMbs, uint8_t neighbours,
                                          uint32_t threshold, bool directional);
