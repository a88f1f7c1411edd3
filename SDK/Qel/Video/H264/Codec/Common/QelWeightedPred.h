#pragma once
// Explicit weighted prediction of list 0 on a macroblock's inter prediction:
// per sample Clip1(((x w + 2^(d-1)) >> d) + o), or Clip1(x w + o) for d = 0,
// with the weight w and offset o of the partition's reference index. The
// vector forms give the plain bytes for every weight and offset in
// -128..127 and every denominator 0..7 (the slice header refuses others).
#include <atomic>
#include <cstdint>

#include "QelSlice.h"

typedef void (*QelWpLumaFn)(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                            uint32_t pitch);
typedef void (*QelWpChromaFn)(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                              uint8_t* cr, uint32_t pitch);

// One 8x8 luma block in place with the luma weight and offset of refIdx.
void QelWpGetLumaPred_C_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                         uint32_t pitch);
void QelWpGetLumaPred_SSE2_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                            uint32_t pitch);
void QelWpGetLumaPred_AUTO_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                            uint32_t pitch);
// One 4x4 block of each chroma component in place (Cb and Cr share the pitch).
void QelWpGetChromaPred_C_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                           uint8_t* cr, uint32_t pitch);
void QelWpGetChromaPred_SSE_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                             uint8_t* cr, uint32_t pitch);
void QelWpGetChromaPred_AUTO_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                              uint8_t* cr, uint32_t pitch);

// The whole macroblock, quadrant by quadrant with refIdx[q]: blocks whose
// reference index carries no weights (flag 0) stay as they are, which is
// what the default weights give. An index outside the table weights nothing.
void QelWpApply_(const QelPredWeightTable* table, const int8_t refIdx[4], uint8_t* y,
                 uint32_t pitchY, uint8_t* cb, uint8_t* cr, uint32_t pitchC);

extern std::atomic<QelWpLumaFn> wpGetLumaPred;
extern std::atomic<QelWpChromaFn> wpGetChromaPred;
