#pragma once
// Sample side of inter-layer prediction in scalable streams: the upsampling
// of a base layer's intra samples (with the construction of the samples of
// neighbouring base macroblocks that may not be used) and of its residual to
// a layer twice its size, the copy for same-size layers, and the doubling of
// motion vectors into the larger layer.
//
// Each enhancement macroblock (mbX, mbY) of a dyadic layer covers one 8x8
// quadrant (mbX & 1, mbY & 1) of the base macroblock (mbX / 2, mbY / 2).
// The layer's resampling record is passed along but not read: the positions
// are the fixed ones of the 1:2 ratio.
//
// The macroblock-level functions compute with the vector kernels' arithmetic
// whatever the dispatch selected (x86-64 always has SSE2), so that decoder
// and encoder agree on every machine.
#include <atomic>
#include <cstdint>

#include "QelImage.h"
#include "QelSlice.h"

struct QelResamplingInfo;

// Residual reconstruction of one layer for the layer above it.
struct QelRrData
{
    QelImage* levelImg;    // parsed levels at their samples' positions (residue picture)
    QelImage* resReconImg; // reconstructed residual (residue picture)
    QelMb* mbs;
    uint32_t widthInMbs;
};

// m x m block of residues to 2m x 2m (pitches in samples). The plain forms
// are exact for every 16-bit input; the vector forms compute in 16-bit lanes
// and equal them for inputs in -2048..2047 (beyond, the lane sums wrap).
typedef void (*QelResampleBlockResiduesFn)(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                           uint32_t pitchDst);
void QelResampleBlockResidues1To2_C_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                     uint32_t pitchDst, uint32_t size);
void QelResampleBlockResidues4x4To8x8_C_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                         uint32_t pitchDst);
void QelResampleBlockResidues4x4To8x8_SSE2_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                            uint32_t pitchDst);
void QelResampleBlockResidues4x4To8x8_AUTO_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                            uint32_t pitchDst);
void QelResampleBlockResidues8x8To16x16_C_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                           uint32_t pitchDst);
void QelResampleBlockResidues8x8To16x16_SSE2_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                              uint32_t pitchDst);
void QelResampleBlockResidues8x8To16x16_AUTO_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                              uint32_t pitchDst);

// Interpolation of a completed window: 12 x 12 luma (pitch 16) into
// work->predY, two 6 x 6 chroma windows (pitch 8) into predU and predV. Both
// forms identical for every input.
typedef void (*QelResampleIntraInterpolateFn)(QelSlice* work, const uint8_t* winY,
                                              const uint8_t* winU, const uint8_t* winV);
void QelResampleIntraPixels1To2Interpolate_C_(QelSlice* work, const uint8_t* winY,
                                              const uint8_t* winU, const uint8_t* winV);
void QelResampleIntraPixels1To2Interpolate_SSE2_(QelSlice* work, const uint8_t* winY,
                                                 const uint8_t* winU, const uint8_t* winV);
void QelResampleIntraPixels1To2Interpolate_AUTO_(QelSlice* work, const uint8_t* winY,
                                                 const uint8_t* winU, const uint8_t* winV);

// mvEl[4j + q] = 2 mvBl[j] for j, q = 0..3, both components, modulo 2^16.
typedef void (*QelInterMvFromBlFn)(QelMv* mvEl, const QelMv* mvBl);
void QelInterMvFromBl1To2_C_(QelMv* mvEl, const QelMv* mvBl);
void QelInterMvFromBl1To2_SSE2_(QelMv* mvEl, const QelMv* mvBl);
void QelInterMvFromBl1To2_AUTO_(QelMv* mvEl, const QelMv* mvBl);

extern std::atomic<QelResampleBlockResiduesFn> resampleBlockResidues4x4To8x8Fn;
extern std::atomic<QelResampleBlockResiduesFn> resampleBlockResidues8x8To16x16Fn;
extern std::atomic<QelResampleIntraInterpolateFn> resampleIntraPixels1To2InterpolateFn;
extern std::atomic<QelInterMvFromBlFn> interMvFromBl1To2Fn;
void QelUpsampleKernelsInit_();

// The layer's intra resampling function (dyadic and same-size forms).
typedef void (*QelResampleIntraFn)(const QelResamplingInfo* info, const QelImage* imageBl,
                                   const QelMb* mbsBl, uint32_t widthInMbsBl,
                                   uint32_t heightInMbsBl, QelSlice* slice,
                                   uint8_t constrainedIntraResampling);

// I_BL prediction of (mbX, mbY) from the base layer's inter-layer intra
// picture: the quadrant's window, with the samples of base macroblocks that
// are not intra (or, when constrainedIntraResampling is set, belong to
// another slice, or lie outside the picture) constructed from their
// neighbours, interpolated into predY, predU and predV.
void QelResampleIntraPixels1To2_(const QelResamplingInfo* info, const QelImage* imageBl,
                                 const QelMb* mbsBl, uint32_t widthInMbsBl, uint32_t heightInMbsBl,
                                 QelSlice* slice, uint8_t constrainedIntraResampling);
// Same-size layers: the base macroblock at mbAddr copied into predY, predU,
// predV (the last three arguments are not read).
void QelResampleIntraPixels1To1_(const QelResamplingInfo* info, const QelImage* imageBl,
                                 const QelMb* mbsBl, uint32_t widthInMbsBl, uint32_t heightInMbsBl,
                                 QelSlice* slice, uint8_t constrainedIntraResampling);

// The quadrant of the residue picture upsampled into resPredY/U/V (luma in
// four 4 x 4 blocks).
void QelResampleResidues1To2__(const QelImage* resReconImgBl, const QelMb* mbsBl,
                               uint32_t widthInMbsBl, QelSlice* slice);
// The encoder's residual prediction: 0 (nothing written) when the base
// macroblock is P_Skip or has no residual, else upsamples and gives 1.
uint8_t QelResampleResidues1To2_(const QelResamplingInfo* info, const QelImage* resReconImgBl,
                                 const QelMb* mbsBl, uint32_t widthInMbsBl, QelSlice* slice);
// The base macroblock's whole residue copied into resPredY/U/V; 0 (nothing
// written) when it is P_Skip or has no residual.
uint8_t QelGetBlReconCoefs_(const QelImage* resReconImgBl, const QelMb* mbsBl,
                            uint32_t widthInMbsBl, QelSlice* slice);
// The decoder's residual prediction: rebuilds the quadrant's base residual
// (with what it inherits from the base's own base, rrDataList[1], which may
// be NULL) when reconstruct is set and keepRecon is not, then upsamples it.
// 1 when resPredY/U/V were written.
uint8_t QelResampleResidues1To2WithIdct_(const QelResamplingInfo* info,
                                         QelRrData* const rrDataList[2], QelSlice* slice,
                                         uint8_t levelsScaled, uint8_t reconstruct,
                                         uint8_t keepRecon);
