// Inter mode decision of a lowest-layer macroblock: P_Skip, the background
// shortcut, the 16x16 search (final when its cost is low), the 8x8, sub-8x8
// and rectangle searches, the merge and one sub-sample refinement of the
// winner.
#include <algorithm>

#include "QelH264EncHme.h"
#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

// Indexed by mb->qpY, so the QP must lie in 0..51. One entry serves three tests: the background
// skip, the early P_Skip and, times kUnsplitSkipThreshes, the end of the search after 16x16. At QP
// 26 the entry is 116, which gives a chroma limit of 116 / 4 + 1 = 30 and an unsplit limit of 928.
const uint32_t QelTblSkipThresh[52] = {
    1,   1,   1,   1,   1,    2,    3,    3,    5,    7,    9,    12,   16,
    16,  19,  23,  28,  35,   43,   52,   63,   76,   86,   97,   107,  110,
    116, 125, 134, 147, 167,  189,  215,  265,  310,  362,  424,  496,  563,
    639, 725, 756, 901, 1079, 1299, 1573, 1914, 2341, 2876, 5356, 6866, 8800};

namespace
{

// Below this many skip thresholds a 16x16 cost ends the search unsplit.
constexpr uint32_t kUnsplitSkipThreshes = 8;

// Each component is clamped on its own, x by the macroblock column's bounds and y by the row's, in
// the vector's own quarter-sample units.
QelMv ClampMv(QelMv v, const QelH264EncSLyrData* lyr, uint32_t mbX, uint32_t mbY)
{
    return {std::clamp(v.x, lyr->mvMinX[mbX], lyr->mvMaxX[mbX]),
            std::clamp(v.y, lyr->mvMinY[mbY], lyr->mvMaxY[mbY])};
}

// A layer without the refreshPending array has nothing pending. A nonzero result rules out both
// the background skip and the early P_Skip.
uint8_t Pending(const QelH264EncSLyrData* lyr, uint32_t mbAddr)
{
    return lyr->refreshPending != nullptr ? lyr->refreshPending[mbAddr] : 0;
}

uint32_t MvBits(QelMv v)
{
    return QelMEMvBits(v.x) + QelMEMvBits(v.y);
}

} // namespace

// Measures both 8x8 chroma blocks at the clamped skip vector and returns the sum of the two SADs.
// The predictions go to a local buffer, so the luma prediction in qpelBuf survives the call.
uint32_t QelMESkipChromaSad_(const QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                             const QelSlice* slice, const QelMb* mb, const QelFrameList* frameList)
{
    const QelMv v = ClampMv(me->mvSkip, sqLyrData, slice->mbX, slice->mbY);
    const QelImage* ref = frameList->refPicList0[0];
    const QelImage* input = sqLyrData->input;
    alignas(16) uint8_t pred[2][64];
    QelMcChromaPair_(ref->u + mb->reconOffsetC, ref->v + mb->reconOffsetC, ref->pitchC, v, pred[0],
                     pred[1], 8, 8, 8);
    return me->sad[3](input->u + mb->inputOffsetC, input->pitchC, pred[0], 8) +
           me->sad[3](input->v + mb->inputOffsetC, input->pitchC, pred[1], 8);
}

// Returns the luma SAD alone, with no vector cost added, and reports chroma separately through
// chromaSad, which is 0 when withChroma is 0. me->ref and me->org must already point at the whole
// macroblock.
uint32_t QelMESkipModeCost_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                            const QelSlice* slice, const QelMb* mb, const QelFrameList* frameList,
                            uint8_t withChroma, uint32_t* chromaSad)
{
    const QelMv v = ClampMv(me->mvSkip, sqLyrData, slice->mbX, slice->mbY);
    QelMcLumaBlk_(me->ref, me->refPitch, v, me->qpelBuf, 16, 0);
    // Reference and vector are recorded together with the buffer they describe. The vector kept is
    // the clamped one, which can differ from mvSkip near the picture's edge.
    me->skipPredRef = frameList->refPicList0[0];
    me->skipPredMv = v;
    *chromaSad = withChroma ? QelMESkipChromaSad_(me, sqLyrData, slice, mb, frameList) : 0;
    return me->sad[0](me->org, me->orgPitch, me->qpelBuf, 16);
}

// Returns 1 when the caller can stop and 0 when the search must go on. The cost is written on
// every path, but after a 0 the caller replaces it with the skip cost and then the 16x16 cost.
uint8_t QelMEIsBgd16x16Blk_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                            const QelSlice* slice, QelMb* mb, const QelH264EncMbMeInfo* meInfo,
                            uint32_t* cost, uint32_t lambda)
{
    *cost = meInfo->zeroMvSad;
    // All three low flag bits must be set: a value of 5 fails the test and 7 passes.
    if ((meInfo->bkgFlags & 7) != 7)
    {
        mb->mb_type = 0;
        return 0;
    }
    // Type 9 carries no vector of its own, so it can stand for zero motion only when the derived
    // skip vector is itself zero. At QP 26 a zero-motion SAD of 115 passes and 116 does not.
    if (meInfo->zeroMvSad < QelTblSkipThresh[mb->qpY] && Pending(sqLyrData, slice->mbAddr) == 0 &&
        me->mvSkip.x == 0 && me->mvSkip.y == 0)
    {
        mb->mb_type = 9;
        return 1;
    }
    *cost += lambda * MvBits(me->mvp16x16);
    // When the skip is refused, the block becomes a 16x16 with a zero vector, charged for the
    // distance between that vector and the predictor.
    for (QelMv& m : me->mv16x16)
        m = {0, 0};
    mb->mb_type = 0;
    // With searchBg set, a background macroblock still goes through the normal search, and the
    // result prepared here is only provisional.
    return sqLyrData->searchBg ? 0 : 1;
}

// Estimates each macroblock's SAD as the smaller of its zero-motion SAD and the SAD at its stored
// vector, and returns the sum. Both ends of the range are included, and firstMb above lastMb gives
// 0.
uint32_t QelMEFindPredSadBlPic_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                                uint32_t firstMb, uint32_t lastMb)
{
    QelMECtx* me = &slice->me;
    const QelImage* ref = sqLyrData->frameList->refPicList0[0];
    const QelImage* input = sqLyrData->input;
    uint32_t sum = 0;
    for (uint32_t a = firstMb; a <= lastMb; ++a)
    {
        QelH264EncMbMeInfo& info = sqLyrData->mbMeInfo[a];
        QelMb& mb = sqLyrData->mb[a];
        info.predMvRef = nullptr;
        info.predSad = info.zeroMvSad;
        if ((info.bkgFlags & 7) != 7)
        {
            mb.mb_type = 0;
            const uint32_t x = a % sqLyrData->mbWidth, y = a / sqLyrData->mbWidth;
            const QelMv v = ClampMv(mb.mv[0], sqLyrData, x, y);
            // The clamped vector is written back because predMvRef may point at this entry. It
            // must keep its value for as long as predMvRef is read.
            mb.mv[0] = v;
            // A vector whose whole-sample part is zero would read the same block as zeroMvSad. The
            // shift rounds down: (3, 2) gives (0, 0) and is passed over, while (-1, 0) gives (-1,
            // 0) and is measured.
            if ((v.x >> 2) != 0 || (v.y >> 2) != 0)
            {
                // The offsets are widened to ptrdiff_t so that a negative row or column steps back
                // from the macroblock instead of wrapping round.
                const uint32_t s = me->sad[0](input->y + mb.inputOffsetY, input->pitchY,
                                              ref->y + ptrdiff_t(mb.reconOffsetY) +
                                                  ptrdiff_t(v.y >> 2) * ref->pitchY + (v.x >> 2),
                                              ref->pitchY);
                // On a tie zero motion stays, and predMvRef stays null.
                if (s < info.predSad)
                {
                    info.predSad = s;
                    info.predMvRef = &mb.mv[0];
                }
            }
        }
        sum += info.predSad;
    }
    return sum;
}

namespace
{

struct Window
{
    int32_t x0, x1, y0, y1;
};

// The window of a block whose upper bounds lose `w` x `h` plus its offset:
// clipped to the bounds for the window search, the plain range otherwise.
Window MakeWindow(const QelMECtx* me, const QelH264EncSLyrData* lyr, uint32_t mbX, uint32_t mbY,
                  QelMv start, int32_t right, int32_t below)
{
    // The ranges are made signed before they are negated; an unsigned negation would turn the
    // lower limit into a huge value.
    const int32_t rx = int32_t(me->rangeX), ry = int32_t(me->rangeY);
    if (lyr->meMethod != 0)
        return {-rx, rx, -ry, ry};
    // The tighter of bound and range wins on each side. With intMaxX 40, right 16, start.x 10 and
    // a range of 16, the upper x offset is min(40 - 16 - 10, 16) = 14.
    return {std::max(lyr->intMinX[mbX] - start.x, -rx),
            std::min(lyr->intMaxX[mbX] - right - start.x, rx),
            std::max(lyr->intMinY[mbY] - start.y, -ry),
            std::min(lyr->intMaxY[mbY] - below - start.y, ry)};
}

// Records a partition's vector, with reference index 0, in the neighbour cache, so that the
// predictor derived for the next partition sees it. Blocks count in 4x4 scan order, four to a
// quarter: first 0 and count 8 cover the upper half.
void PutCache(QelSlice* slice, uint32_t firstBlk, uint32_t count, QelMv v)
{
    for (uint32_t b = firstBlk; b < firstBlk + count; ++b)
    {
        slice->nbMv[QelTblMVIdx[b]] = v;
        slice->nbRef[QelTblRefIdx[b >> 2]] = 0;
    }
}

// Copies the reference indices of the chosen shape into the macroblock. It must run after the last
// change of mb_type or sub_mb_type, since these select the array that is read.
void SetReferenceIndices(QelMECtx* me, QelMb* mb)
{
    switch (mb->mb_type)
    {
    case 9:
        std::fill(mb->ref_idx_l0, mb->ref_idx_l0 + 4, 0);
        break;
    case 3:
    {
        bool allZero = true;
        for (uint32_t q = 0; q < 4; ++q)
        {
            // The order follows sub_mb_type: 0 is 8x8, 1 is 8x4, 2 is 4x8 and 3 is 4x4. Each
            // quarter picks its own array.
            const uint8_t* bySub[4] = {me->refIdx8x8, me->refIdx8x4, me->refIdx4x8, me->refIdx4x4};
            mb->ref_idx_l0[q] = int8_t(bySub[mb->sub_mb_type[q] & 3][q]);
            allZero = allZero && mb->ref_idx_l0[q] == 0;
        }
        // Type 4 is the same split into quarters with all four reference indices zero; one nonzero
        // index keeps type 3.
        if (allZero)
            mb->mb_type = 4;
        break;
    }
    case 0:
    case 1:
    case 2:
    {
        const uint8_t* refs[3] = {me->refIdx16x16, me->refIdx16x8, me->refIdx8x16};
        for (uint32_t q = 0; q < 4; ++q)
            mb->ref_idx_l0[q] = int8_t(refs[mb->mb_type][q]);
        break;
    }
    default:
        break;
    }
}

} // namespace

// The result lies in mb's types and reference indices, the vectors in me and *cost. There are four
// ways out: background, early skip, a cheap 16x16, and the full search. The neighbour cache in
// slice must hold this macroblock's neighbours on entry, as the predictors are derived from it.
uint32_t QelMEInterModeDecisionWithOneSubPelMe_(QelMECtx* me, QelH264EncSLyrData* sqLyrData,
                                                QelSlice* slice, QelMb* mb,
                                                const QelH264EncMbMeInfo* meInfo, uint32_t lambda,
                                                uint8_t availFlags, uint32_t* cost)
{
    const QelFrameList* frameList = sqLyrData->frameList;
    const uint32_t x = slice->mbX, y = slice->mbY;
    const QelH264EncSLyrData* lyr = sqLyrData;
    // 1. Pointers and predictors.
    me->skipPredRef = nullptr;
    // Offset (0, 0) with shape 0 selects the whole macroblock. The background test needs both
    // vectors derived next: mvSkip for its skip condition and mvp16x16 for its cost.
    QelMESetBlock_(me, lyr, slice, mb, frameList, 0, 0, 0);
    QelDeriveSkipMV(slice->nbMv, slice->nbRef, availFlags, &me->mvSkip);
    QelDeriveMVP16x16(slice->nbMv, slice->nbRef, 0, &me->mvp16x16);
    // 2. Background shortcut.
    if (QelMEIsBgd16x16Blk_(me, lyr, slice, mb, meInfo, cost, lambda))
    {
        // The helper leaves these vectors alone when it chooses type 9, so they are cleared here
        // for both of its outcomes.
        for (QelMv& m : me->mv16x16)
            m = {0, 0};
        SetReferenceIndices(me, mb);
        return 0;
    }
    // 3. P_Skip. Its chroma only decides the early skip: it is measured
    // once the luma has passed.
    uint32_t chromaSkip = 0;
    const uint32_t skipCost = QelMESkipModeCost_(me, lyr, slice, mb, frameList, 0, &chromaSkip);
    *cost = skipCost;
    // Type, vectors and cost are filled in as a complete P_Skip first, so the early exit below has
    // only the reference indices left to set.
    for (QelMv& m : me->mv16x16)
        m = me->mvSkip;
    mb->mb_type = 9;
    // 4. Early skip.
    const uint32_t thresh = QelTblSkipThresh[mb->qpY];
    // The conditions run from cheap to dear: chroma is predicted only if everything before it
    // passed. The + 1 keeps the chroma limit above zero for thresholds under 4, where a chroma SAD
    // of 0 still passes.
    if (lyr->earlySkip && skipCost < thresh && Pending(lyr, slice->mbAddr) == 0 &&
        QelMESkipChromaSad_(me, lyr, slice, mb, frameList) < thresh / 4 + 1)
    {
        SetReferenceIndices(me, mb);
        return 0;
    }
    // 5. Start point. The block pointers are still the macroblock's, as
    // step 1 set them: nothing since moved them.
    QelMEPredictorResetCandidateList_(me);
    // The coded neighbours' vectors (left, above, above-right, above-left):
    // the motion of a pan, zoom or shake runs through the picture, and the
    // median predictor alone leaves the search in a local minimum wherever
    // the neighbours disagree or the texture repeats.
    for (const auto& nb : {std::pair{QelTblMVAIdx[0], QelTblRefIdxAIdx[0]},
                           std::pair{QelTblMVBIdx[0], QelTblRefIdxBIdx[0]},
                           std::pair{QelTblMVCIdx[5], QelTblRefIdxCIdx[5]},
                           std::pair{QelTblMVDIdx[0], QelTblRefIdxDIdx[0]}})
        if (slice->nbRef[nb.second] == 0)
            QelMEPredictorAddCandidate_(me, lyr, me->mvp16x16, slice->nbMv[nb.first], x, y);
    QelMv start{};
    uint32_t startCost;
    // A layer without hierarchical state has no start vectors in its
    // records: it searches as method 1.
    const bool hme = lyr->meMethod == 2 && QelMEHmeClampLevels_(lyr, lyr->hmeNumLyrs) != 0;
    // Rate control methods 2 and 3 use their own start search. Otherwise the vectors stored for
    // the first 4x4 block of each quarter join the candidate list, and the common search picks
    // from it.
    if (hme && (lyr->rcMethod == 2 || lyr->rcMethod == 3))
        startCost =
            QelMEHmeRcPredictorFind16x16_(me, lyr, slice, meInfo, me->mvp16x16, &start, lambda);
    else
    {
        if (hme)
            for (uint32_t b : {0u, 4u, 8u, 12u})
                QelMEPredictorAddCandidate_(me, lyr, me->mvp16x16, mb->mv[b], x, y);
        startCost = QelMEPredictorFind_(me, lyr, slice, me->mvp16x16, &start, 0, lambda);
    }
    // 6, 7. 16x16.
    Window w = MakeWindow(me, lyr, x, y, start, 16, 16);
    // From here *cost is the 16x16 cost even if the skip was cheaper. skipCost is kept aside and
    // competes again at the end of the sub-sample refinement.
    uint32_t cost16 = QelMEIntSearch16x16_(me, lyr, slice, mb, frameList, lambda, start, startCost,
                                           w.x0, w.x1, w.y0, w.y1) +
                      lambda;
    mb->mb_type = 0;
    *cost = cost16;
    QelMEPredictorAddCandidate_(me, lyr, me->mvp16x16, me->mv16x16[0], x, y);
    // A macroblock that 16x16 already predicts well is not split: on camera
    // content (pans, zooms, shakes of photographs at 1280x720) the quarters'
    // extra vectors there cost more bits than their residual saves, and
    // their searches took an eighth of the encoding time.
    if (cost16 < kUnsplitSkipThreshes * thresh)
    {
        // At QP 26 this path takes 16x16 costs below 8 * 116 = 928. The skip can still win inside
        // the call.
        QelMESubPelSearchAllPartition_(me, lyr, slice, mb, frameList, lambda, cost, skipCost);
        SetReferenceIndices(me, mb);
        return 0;
    }
    // 8. Four 8x8 quarters.
    uint32_t c8[4];
    for (uint32_t q = 0; q < 4; ++q)
    {
        QelDeriveMVP(slice->nbMv, slice->nbRef, QEL_MVP_SHAPE_SUB, 0, q, 0, 1, &me->mvp8x8[q]);
        // The last two arguments are the quarter's offset plus its size: 8 and 8 for quarter 0, 16
        // and 8 for quarter 1, 16 and 16 for quarter 3.
        const Window wq =
            MakeWindow(me, lyr, x, y, start, int32_t(8 + 8 * (q & 1)), int32_t(8 + 8 * (q >> 1)));
        c8[q] = QelMEIntSearch8x8_(me, lyr, slice, mb, frameList, q, lambda, me->mvp8x8[q], wq.x0,
                                   wq.x1, wq.y0, wq.y1) +
                lambda;
    }
    // Invariant from here on: total8 is 5 * lambda plus the four entries of c8. Changes to c8 go
    // through update, which keeps the two in step.
    uint32_t total8 = 5 * lambda + c8[0] + c8[1] + c8[2] + c8[3];
    // Captures by reference, so each call sees the quarter costs and the total as they stand then,
    // not as they were here.
    auto merge = [&] { QelMEIntMerge8x8Blks_(me, mb, total8, c8, &cost16, cost, lambda); };
    auto update = [&](uint32_t q, uint32_t c, uint8_t sub)
    {
        if (c < c8[q])
        {
            mb->sub_mb_type[q] = sub;
            // The unsigned difference wraps, but the sum comes out right: a total of 500 with a
            // quarter going from 100 to 80 becomes 480.
            total8 += c - c8[q];
            c8[q] = c;
        }
    };
    auto take8x8 = [&]
    {
        // *cost holds the best shape so far, so this can be called again after each round of
        // updates and acts only on a real gain.
        if (total8 < *cost)
        {
            mb->mb_type = 3;
            *cost = total8;
        }
    };
    bool merged = false;
    // 9.
    if (cost16 < total8)
    {
        // The quarters together cost more than 16x16, so no finer split and no rectangle search is
        // tried, only the merge.
        merge();
        merged = true;
    }
    else
    {
        // Every quarter starts as 8x8. update changes an entry only when a finer shape is cheaper,
        // so the others must already be valid.
        std::fill(mb->sub_mb_type, mb->sub_mb_type + 4, 0);
        take8x8();
        if (lyr->me4x4)
        {
            // Modes 0 and 1 let one call per quarter choose the sub-shape and report it in sub.
            // Higher modes measure 4x4 first and use its total to decide whether 8x4 and 4x8 are
            // worth a search.
            if (lyr->nonSqrBlkMode <= 1)
            {
                for (uint32_t q = 0; q < 4; ++q)
                {
                    uint8_t sub = 0;
                    const uint32_t c =
                        QelMEIntSearchSub8x8Blk_(me, lyr, slice, mb, frameList, q, lambda, &sub,
                                                 w.x0, w.x1, w.y0, w.y1) +
                        5 * lambda;
                    update(q, c, sub);
                }
                take8x8();
            }
            else
            {
                uint32_t c4[4], sum4 = 5 * lambda;
                for (uint32_t q = 0; q < 4; ++q)
                {
                    c4[q] = 5 * lambda;
                    for (uint32_t b = 0; b < 4; ++b)
                        c4[q] += QelMEIntSearch4x4_(me, lyr, slice, mb, frameList, q, b, lambda,
                                                    me->mvp8x8[q], w.x0, w.x1, w.y0, w.y1);
                    sum4 += c4[q];
                }
                // Must be computed before the updates below, which lower total8. It holds when
                // each split beat the coarser one: 4x4 under 8x8, and 8x8 under 16x16.
                const bool finer = sum4 < total8 && total8 < cost16;
                // Quarters are judged one by one, so a single quarter may turn to 4x4 even where
                // the 4x4 total lost.
                for (uint32_t q = 0; q < 4; ++q)
                    update(q, c4[q], 3);
                if (finer)
                {
                    for (uint32_t kind : {4u, 5u})
                        for (uint32_t q = 0; q < 4; ++q)
                        {
                            uint32_t c = 3 * lambda;
                            // s is the first 4x4 block of each half: 0 and 2 for the upper and
                            // lower 8x4 (kind 4), 0 and 1 for the left and right 4x8 (kind 5).
                            for (uint32_t s : {0u, kind == 4 ? 2u : 1u})
                                c += QelMESub8x8BlkIntSearch_(me, lyr, slice, mb, frameList, q, s,
                                                              kind, lambda, me->mvp8x8[q], w.x0,
                                                              w.x1, w.y0, w.y1);
                            update(q, c, uint8_t(kind == 4 ? 1 : 2));
                        }
                }
                take8x8();
                if (finer)
                {
                    merge();
                    merged = true;
                }
            }
        }
    }
    // 10. Rectangles.
    if (!merged)
    {
        // Mode 0 runs no rectangle search and relies on the merge alone.
        if (lyr->nonSqrBlkMode == 0)
            merge();
        else
        {
            uint32_t c = 3 * lambda;
            // q is the first quarter of each half, so 4 * q places the block 0 or 8 rows down and
            // q / 2 indexes the predictor.
            for (uint32_t q : {0u, 2u})
            {
                QelDeriveMVP(slice->nbMv, slice->nbRef, QEL_MVP_SHAPE_16x8, 0, q, 0, 0,
                             &me->mvp16x8[q / 2]);
                QelMESetBlock_(me, lyr, slice, mb, frameList, 0, 4 * q, 1);
                c += QelMEIntSearch16x8_(me, lyr, slice, q, lambda, me->mvp16x8[q / 2], w.x0, w.x1,
                                         w.y0, w.y1);
                // The lower half's predictor depends on the upper half's vector, so this must be
                // stored before the next pass derives it.
                if (q == 0)
                    PutCache(slice, 0, 8, me->mv16x8[0]);
            }
            if (c < *cost)
            {
                mb->mb_type = 1;
                *cost = c;
            }
            c = 3 * lambda;
            for (uint32_t p : {0u, 1u})
            {
                QelDeriveMVP(slice->nbMv, slice->nbRef, QEL_MVP_SHAPE_8x16, 0, p, 0, 1,
                             &me->mvp8x16[p]);
                QelMESetBlock_(me, lyr, slice, mb, frameList, 8 * p, 0, 2);
                c += QelMEIntSearch8x16_(me, lyr, slice, p, lambda, w.x0, w.x1, w.y0, w.y1);
                if (p == 0)
                {
                    // The left half is quarters 0 and 2, which are blocks 0..3 and 8..11 in scan
                    // order, hence two calls. This overwrites what the 16x8 search left in those
                    // entries.
                    PutCache(slice, 0, 4, me->mv8x16[0]);
                    PutCache(slice, 8, 4, me->mv8x16[0]);
                }
            }
            if (c < *cost)
            {
                mb->mb_type = 2;
                *cost = c;
            }
        }
    }
    // 11. Sub-sample refinement of the winner.
    QelMESubPelSearchAllPartition_(me, lyr, slice, mb, frameList, lambda, cost, skipCost);
    // 12.
    SetReferenceIndices(me, mb);
    // The reference indices were set last because the refinement can still change the type and the
    // sub-types.
    return 0;
}
