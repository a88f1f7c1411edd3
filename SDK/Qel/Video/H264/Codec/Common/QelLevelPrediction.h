#pragma once
// Coefficient levels of quality layers predicted from their same-size base
// layer: the base levels rescaled by the QP difference and added, and the
// encoder's removal of the base layer's dequantised coefficients from its
// own before quantisation. All sums keep the low 16 bits.
#include <cstdint>

#include "QelImage.h"
#include "QelSlice.h"

// (x, y) sample offset of each 4x4 luma block in luma4x4BlkIdx order.
struct QelBlkOffset
{
    uint8_t x;
    uint8_t y;
};
extern const QelBlkOffset QelTblOffsetBlk[16];
// luma4x4BlkIdx to raster block address.
extern const uint8_t QelTblBlkIdxToBlkAddr[16];

// The base level v scaled by 2^((qpBl - qp) / 6), approximately:
// ((v x S[s % 6]) << (s / 6)) >> 12 with s = qpBl - qp + 54, taken from the
// exact value's low 16 bits.
int16_t QelScaleLevelBl_(int16_t v, uint32_t qp, uint32_t qpBl);

// Adds the rescaled levels of the co-located base macroblock (16 x 16 luma,
// 8 x 8 Cb and Cr; pitches in samples) to the current macroblock's.
void QelAddScaledCoefsBl_(int16_t* levY, int16_t* levU, int16_t* levV, uint32_t pitchLevY,
                          uint32_t pitchLevC, const int16_t* blY, const int16_t* blU,
                          const int16_t* blV, uint32_t pitchBlY, uint32_t pitchBlC, uint32_t qpY,
                          uint32_t qpC, uint32_t qpYBl, uint32_t qpCBl);
// The same for DC levels: each 4x4 block's first base level into the
// slice's dcY (raster block address), dcU and dcV.
void QelAddScaledCoefsDcBl_(QelSlice* slice, const int16_t* blY, const int16_t* blU,
                            const int16_t* blV, uint32_t pitchBlY, uint32_t pitchBlC, uint32_t qpY,
                            uint32_t qpC, uint32_t qpYBl, uint32_t qpCBl);
// Encoder: removes the dequantised coefficients of the base macroblock at
// slice->mbAddr (in the residue picture at its offsets) from coefEncY/U/V
// and the chroma DC levels.
void QelSubtractScaledCoefsDqBl_(const QelImage* dqImgBl, const QelMb* mbsBl, QelSlice* slice);
