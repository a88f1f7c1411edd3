#pragma once
// Intra macroblocks of the encoder: the mode decision (the 4x4, 16x16 and
// chroma searches and the luma choice between Intra4x4 and Intra16x16) and
// the residual coding of the chosen modes (transform, intra quantisation,
// coded-block patterns, mb_type and the reconstruction a decoder will make).
//
// Predictions are exactly the codec core's (the decoder's), built from the
// neighbour samples around the given position. Sample pointers address the
// block's top-left sample; pitches count samples (bytes) or elements.
// Availability bits: QEL_NB_A left, QEL_NB_B above, QEL_NB_C above-right,
// QEL_NB_D above-left. Buffers live in the encoder slice (QelH264EncSlice).
#include <cstdint>

#include "QelH264EncSLyrData.h"

// ---- residual coding -----------------------------------------------------------------

// One luma 4x4 block b (luma4x4BlkIdx) predicted by slice predI4x4[b]:
// levels into coefEncY, cbpIntraY bit b >> 2, decoded residue into resY and
// the reconstruction into recY.
void QelTransQuantReconIntra4x4Y_(const uint8_t* src, uint32_t srcPitch, int16_t* resY,
                                  uint32_t resPitchY, uint8_t* recY, uint32_t recPitchY,
                                  QelH264EncSlice* slice, uint32_t qp, uint32_t b);
// Intra16x16 luma predicted by predI16x16: AC levels in coefEncY, DC levels
// in intraDcY, cbpIntraY 0 or 15.
void QelTransQuantReconIntra16x16Y_(const uint8_t* srcY, uint32_t srcPitch, int16_t* resY,
                                    uint32_t resPitchY, uint8_t* recY, uint32_t recPitchY,
                                    QelH264EncSlice* slice, uint32_t qp);
// Both chroma components predicted by predIntraU / predIntraV: levels in
// coefEncU / coefEncV and dcCb / dcCr, cbpIntraC 0 (none), 1 (DC only) or 2.
void QelTransQuantReconIntraC_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                               int16_t* resCb, int16_t* resCr, uint32_t resPitchC, uint8_t* recCb,
                               uint8_t* recCr, uint32_t recPitchC, QelH264EncSlice* slice,
                               uint32_t qpC);
// Codes one intra macroblock whose mode (Intra4x4 or Intra16x16) and
// prediction modes are decided, and sets its mb_type. With the layer's
// intra coding mode 0 an Intra4x4 luma was already coded by the search.
void QelTransQuantReconIntra(QelMb* mb, const QelH264EncSLyrData* layer, const uint8_t* srcY,
                             uint32_t srcPitchY, const uint8_t* srcCb, const uint8_t* srcCr,
                             uint32_t srcPitchC, uint8_t* recY, uint32_t recPitchY, uint8_t* recCb,
                             uint8_t* recCr, uint32_t recPitchC, int16_t* resY, uint32_t resPitchY,
                             QelH264EncSlice* slice, uint32_t qp);

// ---- mode decision -------------------------------------------------------------------

// Edge-analysis threshold and the fast search's Intra4x4 penalty, by QP.
extern const uint8_t tblThreshDir[52];
extern const uint16_t tblSadDeltaForFast4x4[52];

// Full mode masks.
constexpr uint16_t QEL_INTRA4x4_ALL_MODES = 0x01FF;
constexpr uint8_t QEL_INTRA16x16_ALL_MODES = 15;

// The three searches; each returns 0. Costs are SADs plus mode-side
// estimates weighted by lambda; the best prediction goes to pred.
int32_t QelIntra4x4Prediction(const uint8_t* src, uint32_t srcPitch, const uint8_t* ref,
                              uint32_t refPitch, uint8_t availability, int32_t lambda,
                              uint32_t* cost, uint8_t* mode, uint8_t pred[16],
                              uint32_t predictedMode, uint16_t mask);
int32_t QelIntra16x16Prediction(const uint8_t* srcY, uint32_t srcPitch, const uint8_t* recY,
                                uint32_t recPitchY, uint8_t availability, int32_t lambda,
                                uint32_t* cost, uint8_t* mode, uint8_t pred[256], uint8_t mask);
int32_t QelIntraChromaPrediction(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                 const uint8_t* recCb, const uint8_t* recCr, uint32_t recPitchC,
                                 uint8_t availability, int32_t lambda, uint32_t* cost,
                                 uint8_t* mode, uint8_t predCb[64], uint8_t predCr[64]);

// Availability bits with neighbours coded as inter removed, when the layer
// predicts intra from intra macroblocks only: at macroblock level (mb is
// the record in the layer's array) and for 4x4 block b.
uint8_t QelIntraConstrainMb_(const QelH264EncSLyrData* layer, const QelMb* mb,
                             uint8_t availability);
uint8_t QelIntraConstrainBlk_(const QelH264EncSLyrData* layer, const QelMb* mb, uint32_t b,
                              uint8_t availability);

// A block's 4x4 mode mask from its edge tests: down the columns, along
// the rows and the two diagonals (which count only when neither of the
// first two holds).
constexpr uint16_t QelIntraEdgeBlockMask_(bool v, bool h, bool d1, bool d2)
{
    if (v || h)
        return uint16_t(4 | (v && !h ? 1 : 0) | (h && !v ? 2 : 0));
    return !d1 && !d2 ? QEL_INTRA4x4_ALL_MODES : uint16_t(4 | (d1 ? 0x70 : 0) | (d2 ? 0x188 : 0));
}

// Edge analysis of the fast search on the source macroblock: each block's
// 4x4 mask, and the 16x16 mask (narrowed when the 4x4 search is skipped).
// Returns true when the 4x4 search is to be skipped.
bool QelIntraEdgeAnalysis_(const uint8_t* srcY, uint32_t srcPitch, uint32_t qp, uint16_t masks[16],
                           uint8_t* mask16x16);

// The intra trial of a P macroblock: intra wins when its whole cost (the
// luma cost plus what the kind of luma prediction adds to it: the chroma
// cost and the mode's side bits) is at most the inter cost.
struct QelIntraTrialBound
{
    uint32_t interCost;
    uint32_t extra4x4;
    uint32_t extra16x16[4]; // by Intra16x16 prediction mode
};

// The whole cost of an intra choice under a trial bound.
inline uint32_t QelIntraTrialCost_(const QelIntraTrialBound& b, uint32_t lumaCost, uint8_t type,
                                   uint8_t mode16x16)
{
    return lumaCost + (type == QEL_CODEC_MB_INTRA4x4 ? b.extra4x4 : b.extra16x16[mode16x16 & 3]);
}

// Decides the luma of macroblock mb (the record in layer->mb): the modes in
// intraPredModeCode, the predictions in the slice, *cost and *type
// (QEL_CODEC_MB_INTRA4x4 or QEL_CODEC_MB_INTRA16x16). With a trial bound
// the fast 4x4 search stops once its partial cost shows that no choice it
// could lead to wins over inter (then *type is Intra4x4 with a cost that
// loses, and the modes are incomplete), or that Intra16x16 is chosen; the
// outcome for the caller is always that of the whole search.
void QelChooseBestIntraLumaMode(const QelH264EncSLyrData* layer, QelH264EncSlice* slice, QelMb* mb,
                                uint8_t availability, const uint8_t* srcY, uint32_t srcPitchY,
                                uint8_t* recY, uint32_t recPitchY, uint32_t* cost, uint8_t* type,
                                const QelIntraTrialBound* bound = nullptr);
