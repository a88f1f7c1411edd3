#pragma once
// The residual path of one macroblock on the encoder's slice buffers: the
// residue of source and prediction, the forward transforms and quantisation
// into levels with the coded-block patterns and the encoder's zeroing rules,
// the reconstruction a decoder will make of those levels, and the
// rate-distortion cost that chooses between transform sizes.
//
// Residues, coefficients and levels are int16 with two's-complement
// wrap-around; level magnitudes saturate at 32767. QPs are 0..51 (the
// caller's duty); the chroma QP is already mapped through the chroma QP
// table. Buffer layouts: see QelH264EncSlice.
#include <cstdint>

#include "QelH264EncSLyrData.h"

// Cost of a level of magnitude 1 by the zero levels before it in scan order.
extern const uint8_t tblCoefVal[16];
// Offsets of the four 4x4 quadrants inside an 8x8 block of rows of 8.
extern const uint8_t tblOffsetRes[4];
// The encoder's Lagrangian multiplier by QP.
extern const int32_t QelTblLambda[52];

// Residue of the macroblock at srcY / srcCb / srcCr (strides in bytes) less
// the slice's prediction, and less its residual prediction when asked; the
// chroma DC buffers receive the sum of each chroma block's 16 residues.
void QelGetResidue_(const uint8_t* srcY, const uint8_t* srcCb, const uint8_t* srcCr,
                    uint32_t strideY, uint32_t strideC, QelH264EncSlice* slice,
                    uint8_t residualPrediction);

// Forward transforms and quantisation in place on the slice's residue (chroma
// DC buffers holding the block sums): levels, cbpLuma and cbpChroma. The
// intra rounding offset (intraRounding 1) rounds up more; coefficient-cost
// zeroing (coeffZeroing) applies with the inter offset only. *transform8x8
// selects the 8x8 luma transform.
void QelTransQuant_(QelH264EncSlice* slice, uint32_t qpY, uint32_t qpC, uint8_t intraRounding,
                    const uint8_t* transform8x8, uint8_t coeffZeroing);

// Cost of the levels of one 4x4 block (rows `stride` apart) walked in zig-zag
// order: 255 as soon as a level of magnitude 2 or more is met.
uint32_t QelCoefCost8x8or4x4_(const int16_t* block, uint32_t stride);

// Reconstruction of an inter macroblock from the slice's levels: dequantised
// coefficients into dqY / dqCb / dqCr, the residue (plus the slice's residual
// prediction when addResPred) into resY / resCb / resCr, prediction plus
// residue clipped into recY / recCb / recCr. Strides count elements.
void QelRecon_(int16_t* dqY, int16_t* dqCb, int16_t* dqCr, uint32_t dqStrideY, uint32_t dqStrideC,
               int16_t* resY, int16_t* resCb, int16_t* resCr, uint32_t resStrideY,
               uint32_t resStrideC, uint8_t* recY, uint8_t* recCb, uint8_t* recCr,
               uint32_t recStrideY, uint32_t recStrideC, QelH264EncSlice* slice, uint32_t qpY,
               uint32_t qpC, uint8_t transform8x8, uint8_t addResPred);

// Residue (without residual prediction), QelTransQuant_, and when
// `reconstruct` the reconstruction of QelRecon_ without residual prediction.
void QelTransQuantRecon_(const uint8_t* srcY, const uint8_t* srcCb, const uint8_t* srcCr,
                         uint32_t strideY, uint32_t strideC, int16_t* dqY, int16_t* dqCb,
                         int16_t* dqCr, uint32_t dqStrideY, uint32_t dqStrideC, int16_t* resY,
                         int16_t* resCb, int16_t* resCr, uint32_t resStrideY, uint32_t resStrideC,
                         uint8_t* recY, uint8_t* recCb, uint8_t* recCr, uint32_t recStrideY,
                         uint32_t recStrideC, QelH264EncSlice* slice, uint32_t qpY, uint32_t qpC,
                         uint8_t intraRounding, const uint8_t* transform8x8, uint8_t coeffZeroing,
                         uint8_t reconstruct);

// Luma distortion (SAD of source and reconstruction) plus lambda(qp) times an
// estimate of the luma level bits from the slice's levels and cbpLuma. The
// transform size changes neither part.
double QelTransQuantGetRDCost(const QelH264EncSlice* slice, uint8_t transform8x8, uint32_t qp,
                              const uint8_t* src, uint32_t srcStride, const uint8_t* rec,
                              uint32_t recStride);
