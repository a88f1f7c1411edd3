#pragma once
// Motion search of one macroblock: context set-up, start candidates and
// predictors, the integer searches (diamond and window), one search per
// partition shape, the merge of four 8x8 results, and the sub-sample
// refinements. Costs are SAD + lambda x (L(dx) + L(dy)) with L the length of
// the signed Exp-Golomb code of a quarter-sample difference; every decision
// takes a strictly lower cost, so the candidate tried first wins a tie.
#include <cstddef>
#include <cstdint>

#include "QelH264EncMeCtx.h"
#include "QelH264EncSLyrData.h"

// L(d) for d in -1535..1535 at entry d + 1535 (entry 3071 is 0).
constexpr int32_t kQelMEMvBitsSpan = 1535;
extern const uint8_t* const valueToBit;
// L(d) for any d: the table within its span (inline: every search point
// asks), computed beyond it.
uint32_t QelMEMvBitsBeyondTable_(int32_t d);
inline uint32_t QelMEMvBits(int32_t d)
{
    return d >= -kQelMEMvBitsSpan && d <= kQelMEMvBitsSpan ? valueToBit[d + kQelMEMvBitsSpan]
                                                           : QelMEMvBitsBeyondTable_(d);
}

// Asks for the cache lines holding the 64 bytes right of `rows` rows at p
// (a pitch apart): where macroblocks are walked left to right, those hold
// the next four's samples, so they arrive before those need them instead
// of one line at a time on demand (a block's rows are too many streams for
// the processor to follow). Called for every fourth macroblock. A hint:
// nothing is read, any address will do.
inline void QelMEPrefetchRows_(const uint8_t* p, ptrdiff_t pitch, uint32_t rows)
{
    // Integer arithmetic: the lines may lie past the picture's buffer.
    const uintptr_t at = reinterpret_cast<uintptr_t>(p) + 64;
    for (uint32_t r = 0; r < rows; ++r)
    {
        const uintptr_t row = at + uintptr_t(ptrdiff_t(r) * pitch);
        __builtin_prefetch(reinterpret_cast<const void*>(row));
        __builtin_prefetch(reinterpret_cast<const void*>(row + 63));
    }
}

void QelMESetFuncPointers(QelMECtx* me, uint32_t method);
void QelInitME(const QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice);
void QelInitTLayerIdx(QelH264EncSLyrData* sqLyrData);

// The whole-sample bounds of a block of `kind` at (offX, offY) inside the
// macroblock (mbX, mbY), kept in the context for the diamond search.
void QelMESetBlockBounds_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, uint32_t mbX,
                          uint32_t mbY, uint32_t offX, uint32_t offY, uint32_t kind);
// Points org and the four reference planes at the block (offX, offY) of the
// macroblock and sets its bounds.
void QelMESetBlock_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, const QelSlice* slice,
                    const QelMb* mb, const QelFrameList* frameList, uint32_t offX, uint32_t offY,
                    uint32_t kind);

void QelMEPredictorResetCandidateList_(QelMECtx* me);
void QelMEPredictorAddCandidate_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelMv mvp,
                                 QelMv mv, uint32_t mbX, uint32_t mbY);
uint32_t QelMEPredictorFind_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                             const QelSlice* slice, QelMv mvp, QelMv* start, uint32_t kind,
                             uint32_t lambda);
uint32_t QelMEHmeRcPredictorFind16x16_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                       const QelSlice* slice, const QelH264EncMbMeInfo* meInfo,
                                       QelMv mvp, QelMv* start, uint32_t lambda);

// The 16x16 SADs of the original block against blocks[i], i < n, which
// share the reference pitch.
void QelMESads16x16_(const QelMECtx* me, const uint8_t* const* blocks, uint32_t n, uint32_t* sads);
// The SADs of the whole-sample points (x[i], y[i]) of a block of `kind`,
// i < n (at most 8).
void QelMEIntSads_(const QelMECtx* me, uint32_t kind, const int32_t* x, const int32_t* y,
                   uint32_t n, uint32_t* sads);

uint32_t QelMEIntSearch_(QelMECtx* me, QelMv mvp, QelMv* out, uint32_t kind, uint32_t lambda,
                         QelMv start, uint32_t startCost, int32_t x0, int32_t x1, int32_t y0,
                         int32_t y1);
uint32_t QelMEFullIntSearch_(QelMECtx* me, QelMv mvp, QelMv* out, uint32_t kind, uint32_t lambda,
                             QelMv start, uint32_t startCost, int32_t x0, int32_t x1, int32_t y0,
                             int32_t y1);

// Partition searches: each returns its cost and stores result, cost and
// reference index 0 in the context (8x8 and 4x4 results also go into the
// slice's vector cache, so that later predictors see them).
uint32_t QelMEIntSearch16x16_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                              const QelMb* mb, const QelFrameList* frameList, uint32_t lambda,
                              QelMv start, uint32_t startCost, int32_t x0, int32_t x1, int32_t y0,
                              int32_t y1);
uint32_t QelMEIntSearch16x8_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                             uint32_t q, uint32_t lambda, QelMv mvp, int32_t x0, int32_t x1,
                             int32_t y0, int32_t y1);
uint32_t QelMEIntSearch8x16_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                             uint32_t p, uint32_t lambda, int32_t x0, int32_t x1, int32_t y0,
                             int32_t y1);
uint32_t QelMEIntSearch8x8_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                            const QelMb* mb, const QelFrameList* frameList, uint32_t q,
                            uint32_t lambda, QelMv mvp, int32_t x0, int32_t x1, int32_t y0,
                            int32_t y1);
uint32_t QelMESub8x8BlkIntSearch_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                  QelSlice* slice, const QelMb* mb, const QelFrameList* frameList,
                                  uint32_t q, uint32_t s, uint32_t kind, uint32_t lambda, QelMv mvp,
                                  int32_t x0, int32_t x1, int32_t y0, int32_t y1);
uint32_t QelMEIntSearch4x4_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                            const QelMb* mb, const QelFrameList* frameList, uint32_t q, uint32_t b,
                            uint32_t lambda, QelMv mvp, int32_t x0, int32_t x1, int32_t y0,
                            int32_t y1);
uint32_t QelMEIntSearchSub8x8Blk_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                  QelSlice* slice, const QelMb* mb, const QelFrameList* frameList,
                                  uint32_t q, uint32_t lambda, uint8_t* subType, int32_t x0,
                                  int32_t x1, int32_t y0, int32_t y1);
void QelMEIntMerge8x8Blks_(QelMECtx* me, QelMb* mb, uint32_t sum8x8, const uint32_t cost8x8[4],
                           uint32_t* best16x16, uint32_t* best, uint32_t lambda);

// ---- sub-sample refinement (quarter-sample vectors)
// Costs (x, y) against the predictor; 1 when it became the best.
int32_t QelMEQPelSearch_(QelMECtx* me, uint32_t* best, uint32_t kind, int32_t predX, int32_t predY,
                         int32_t x, int32_t y, int32_t* outX, int32_t* outY, uint32_t lambda);
uint32_t QelMEDiaSubPelSearch_(QelMECtx* me, QelMv start, QelMv* out, uint32_t startCost,
                               int32_t predX, int32_t predY, uint32_t kind, uint32_t lambda);
uint32_t QelMEFullSubPelSearch_(QelMECtx* me, QelMv start, QelMv* out, uint32_t startCost,
                                int32_t predX, int32_t predY, uint32_t kind, uint32_t lambda);
uint32_t QelMESubSearchEl(QelMECtx* me, QelMv* mv, uint32_t cost, uint32_t kind, uint32_t lambda);
// Refines the partitioning recorded in mb (mb_type 0..4, sub_mb_type 0..3);
// lowers *best and takes P_Skip (16x16 at mvSkip) when skipCost is below it.
uint32_t QelMESubPelSearchAllPartition_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                        QelSlice* slice, QelMb* mb, const QelFrameList* frameList,
                                        uint32_t lambda, uint32_t* best, uint32_t skipCost);

// ---- background map (image threads, per band)
// Records the band's background flags of every layer 0..topIdx; each image
// thread runs it on its bands before the barrier that opens the clean-up.
void QelSetBgdBlSnapshot_(QelH264EncSLyrData* topLyr, uint32_t topIdx, const uint32_t* bandStartMb,
                          const uint32_t* bandEndMb);
// Clean-up of the top layer's band, propagation down the layers, and the
// zero-vector SADs of the lowest layer's band. Macroblocks of other threads'
// bands are read as they stood at the barrier and never written, so the
// outcome depends on the band layout only, not on thread timing.
void QelSetBgdBl_(QelH264EncSLyrData* topLyr, uint32_t topIdx, const uint32_t* bandStartMb,
                  const uint32_t* bandEndMb);

// ---- inter decision of the lowest layer
extern const uint32_t QelTblSkipThresh[52];
// The P_Skip luma SAD, its prediction left in me->qpelBuf. The block
// pointers must already be the macroblock's 16x16 ones (QelMESetBlock_).
uint32_t QelMESkipModeCost_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                            const QelSlice* slice, const QelMb* mb, const QelFrameList* frameList,
                            uint8_t withChroma, uint32_t* chromaSad);
// The SAD of both 8x8 chroma blocks at the P_Skip vector (clamped).
uint32_t QelMESkipChromaSad_(const QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                             const QelSlice* slice, const QelMb* mb, const QelFrameList* frameList);
uint8_t QelMEIsBgd16x16Blk_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                            const QelSlice* slice, QelMb* mb, const QelH264EncMbMeInfo* meInfo,
                            uint32_t* cost, uint32_t lambda);
// Sum over the macroblocks of the motion-compensated SAD estimate that rate
// control reads (predSad, predMvRef); leaves each vector clamped.
uint32_t QelMEFindPredSadBlPic_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                                uint32_t firstMb, uint32_t lastMb);
// Decides P_Skip, 16x16, 16x8, 8x16 or 8x8 (with sub-partitions) for the
// slice's current macroblock; the choice is left in mb and in me.
uint32_t QelMEInterModeDecisionWithOneSubPelMe_(QelMECtx* me, QelH264EncSLyrData* sqLyrData,
                                                QelSlice* slice, QelMb* mb,
                                                const QelH264EncMbMeInfo* meInfo, uint32_t lambda,
                                                uint8_t availFlags, uint32_t* cost);
