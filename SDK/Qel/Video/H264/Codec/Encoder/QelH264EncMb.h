#pragma once
// Coding of the lowest layer's macroblocks and the slice loop that writes
// them: one call of QelEncodeSlice produces one slice NAL unit of a layer
// picture within its size limit.
#include <cstdint>

#include "QelH264Encoder.h"

// Threshold above which an inter macroblock is also tried as intra, by the
// layer's intra-skip mode (0 always, 4 never) and QP.
extern const uint32_t QelTblISkipThresh[5][52];
// Inter cost above which an intra macroblock that was tried is taken.
extern const uint32_t QelTblIForceThresh[52];

// The chroma QP of a luma QP with the layer's chroma QP offset.
uint8_t QelEncChromaQp_(const QelH264EncSLyrData* lyr, uint32_t qp);

// Turns the motion decision in the slice's context into the macroblock's
// vectors and differences (and the slice's neighbour caches). The bounds
// are the layer's per-column (min, max) and per-row (min, max) arrays.
void QelMEUpdateMBStruct_(const int16_t* const mvBoundsX[2], const int16_t* const mvBoundsY[2],
                          QelH264EncSlice* slice, QelMb* mb, uint8_t isEnhancement);

// Codes macroblock mbAddr of a layer without a layer below; the slice
// record was prepared for it by QelSliceInit.
void QelEncodeMbBl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra);

// Enhancement-layer macroblocks (another piece of the encoder provides
// them); the slice loop calls it for layers with a layer below.
void QelEncodeMbEl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra);

// One slice NAL unit from the first macroblock the region's earlier slices
// did not take. The caller has bound slice->core.bs to the output buffer
// (emulation prevention starting behind the start code) and runs the
// remaining emulation prevention afterwards. *lastMbOut receives the slice's
// last macroblock; numMbsEncoded, residualBits and qpSum grow. A slice always
// holds at least one macroblock, however large.
void QelEncodeSlice(QelH264Encoder* encoder, QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                    uint32_t* lastMbOut, uint32_t maxSliceSize, bool annexB);
