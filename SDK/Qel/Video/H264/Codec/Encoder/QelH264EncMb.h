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

// Where one macroblock's samples are read and written: the source, the
// reconstruction and the residue set (the slice's scratch buffers, or the
// layer's residue picture when a layer above predicts from it).
struct QelEncMbPlanes
{
    const uint8_t* srcY;
    const uint8_t* srcCb;
    const uint8_t* srcCr;
    uint32_t srcPitchY, srcPitchC;
    uint8_t* recY;
    uint8_t* recCb;
    uint8_t* recCr;
    uint32_t recPitchY, recPitchC;
    int16_t* resY;
    int16_t* resCb;
    int16_t* resCr;
    uint32_t resPitchY, resPitchC;
};
// For the slice's current macroblock mb (QelSliceInit has run).
void QelEncMbSetPlanes_(const QelH264EncSLyrData* lyr, QelH264EncSlice* slice, const QelMb* mb,
                        QelEncMbPlanes* p);
// The macroblock's QP from the rate controller (or the layer's fixed QP)
// into the slice and the record, its chroma QPs, and the slice's QP sum.
uint32_t QelEncMbQp_(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t mbAddr);
// An intra macroblock's reconstruction copied into the layer's inter-layer
// intra picture when a layer above exists.
void QelEncMbKeepIntraForUpper_(QelH264EncSLyrData* lyr, const QelMb* mb, const QelEncMbPlanes& p);
// Whether a background macroblock keeps its residue (0: it may go without
// once it has been background long enough): always, except at the rate
// controller's lowest QP without background refresh, where only when the
// adaptive frame rate is not low.
uint8_t QelEncMbKeepResidue_(const QelH264EncSLyrData* lyr);
// Ordinary intra coding of macroblock mbAddr: the mode decision, then
// residual coding and reconstruction (mode, levels, cbpIntraY/C).
void QelEncMbCodeIntra_(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t mbAddr,
                        const QelEncMbPlanes& p, uint32_t qp);

// Codes macroblock mbAddr of a layer without a layer below; the slice
// record was prepared for it by QelSliceInit.
void QelEncodeMbBl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra);

// Codes macroblock mbAddr of a layer twice the size of the layer below,
// whose pictures are complete: from the inherited coding of its co-located
// base macroblock (intra from the upsampled base, or the base's motion
// scaled, refined and re-searched), with residual prediction where it
// helps. forceIntra codes it as an ordinary intra macroblock instead.
void QelEncodeMbEl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra);
// The motion decision of an inherited inter macroblock: the edge mask
// against its neighbours and, where it is set on a 16x16 macroblock, a
// search of the four quarters; else the inherited partitions refined.
// Leaves vectors and predictors in me, and mb_type and base_mode_flag.
void QelMEEhnLyrInterModeDecision_(QelMECtx* me, QelH264EncSLyrData* sqLyrData,
                                   QelH264EncSlice* slice, QelMb* mb, QelH264EncMbMeInfo* meInfo,
                                   uint32_t lambda);
// The inherited partitions, each at its clamped inherited vector refined to
// quarter samples when the layer below searched below whole samples.
void QelMEInterPredictionEl_(QelMECtx* me, QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                             QelMb* mb, QelH264EncMbMeInfo* meInfo, uint32_t lambda);

// One slice NAL unit from the first macroblock the region's earlier slices
// did not take. The caller has bound slice->core.bs to the output buffer
// (emulation prevention starting behind the start code) and runs the
// remaining emulation prevention afterwards. *lastMbOut receives the slice's
// last macroblock; numMbsEncoded, residualBits and qpSum grow. A slice always
// holds at least one macroblock, however large.
void QelEncodeSlice(QelH264Encoder* encoder, QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                    uint32_t* lastMbOut, uint32_t maxSliceSize, bool annexB);
