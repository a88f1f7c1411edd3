// Coding of one macroblock of an enhancement layer (twice the size of the
// layer below it, whose pictures are complete): the inherited coding kept
// where it fits, inherited motion refined or re-searched where neighbouring
// motion disagrees, residual prediction from the upsampled base residue by a
// SAD test, residual coding and P_Skip detection.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QelH264EncMb.h"
#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{

bool Equal(QelMv a, QelMv b)
{
    return a.x == b.x && a.y == b.y;
}

// Neighbouring motion that disagrees enough to be searched across.
bool Differ(QelMv a, QelMv b)
{
    // Vectors are in quarter samples, so the limit is two and a half samples summed over both
    // axes: a difference of (4, 5) gives 9 and passes as agreeing, (5, 5) gives 10 and counts as
    // disagreeing.
    return std::abs(int32_t(a.x) - b.x) + std::abs(int32_t(a.y) - b.y) >= 10;
}

// Each minimum must not exceed its maximum, as std::clamp requires. The callers pass
// quarter-sample bounds for the current column and row.
QelMv Clamp(QelMv v, int32_t minX, int32_t maxX, int32_t minY, int32_t maxY)
{
    return QelMv{int16_t(std::clamp<int32_t>(v.x, minX, maxX)),
                 int16_t(std::clamp<int32_t>(v.y, minY, maxY))};
}

// All three low bits must be set. The reset of bkgFrames at the end of QelEncodeMbEl_ looks at bit
// 0 alone, so the two tests can differ for one macroblock.
bool Background(const QelH264EncMbMeInfo* info)
{
    return (info->bkgFlags & 7) == 7;
}

// The coding macroblock (x, y) inherits from the layer below, derived from
// the base layer's records alone (which no thread writes any more); intra
// inheritance carries no motion.
void Inherit(const QelH264EncSLyrData* lyr, uint32_t x, uint32_t y, QelMb* out)
{
    // One base macroblock covers two by two macroblocks here, and the last argument names the
    // quarter. For x = 5, y = 2 the base is column 2, row 1, and the quarter is 1 + 2 * 0 = 1, the
    // upper right.
    const QelH264EncSLyrData* lower = lyr->lowerLyr;
    const QelMb* base = &lower->mb[(y / 2) * lower->mbWidth + x / 2];
    QelPredictMbFromBl1To2_(out, base, (x & 1) + 2 * (y & 1));
    if (out->mode < QEL_CODEC_MB_FIRST_INTER)
        memset(out->mv, 0, sizeof out->mv);
}

// What the edge mask sees of a neighbour: its vectors and its mask.
struct Neighbour
{
    // One vector per 4x4 block in coding order, four in a row per quarter: quarter q starts at
    // index 4 * q. Index 5 is the upper right corner block, 10 the lower left one, and 13 sits at
    // the right edge in the third row.
    QelMv mv[16];
    uint32_t mask;
};

// A left or upper neighbour coded earlier by this slice thread shows its
// final vectors and this picture's mask. Any other neighbour may be coded
// by another thread right now: it shows its inherited vectors and no mask,
// whatever the timing.
void Look(const QelH264EncSLyrData* lyr, const QelH264EncSlice* slice, uint32_t mbAddr,
          Neighbour* n)
{
    // Right and lower neighbours have higher addresses than the current macroblock, so they fail
    // this test and are derived afresh. Reading their records instead would make the output depend
    // on thread timing.
    if (mbAddr >= slice->firstMbInRegion && mbAddr < slice->core.mbAddr)
    {
        memcpy(n->mv, lyr->mb[mbAddr].mv, sizeof n->mv);
        n->mask = lyr->mbMeInfo[mbAddr].mvEdgeMask;
        return;
    }
    QelMb inherited{};
    Inherit(lyr, mbAddr % lyr->mbWidth, mbAddr / lyr->mbWidth, &inherited);
    memcpy(n->mv, inherited.mv, sizeof n->mv);
    n->mask = 0;
}

// Two bits per side: 0x01 and 0x02 for the left (upper, lower half), 0x04 and 0x08 for the right,
// 0x10 and 0x20 for above (left, right half), 0x40 and 0x80 for below. An entry of nb is filled
// only when that neighbour is available. The comparison flags at most one half of a side, the
// first that differs; both halves can be set only through a neighbour's own mask.
uint32_t EdgeMask(const QelH264EncSLyrData* lyr, const QelH264EncSlice* slice, const QelMb* mb,
                  uint32_t mbAddr, Neighbour nb[4])
{
    const uint8_t avail = lyr->availMask[mbAddr];
    const QelMv* own = mb->mv;
    uint32_t mask = 0;
    Neighbour& left = nb[0];
    Neighbour& right = nb[1];
    Neighbour& up = nb[2];
    Neighbour& down = nb[3];
    if (avail & QEL_NB_A)
    {
        Look(lyr, slice, mbAddr - 1, &left);
        // The neighbour's right edge is this macroblock's left edge, so its bits move down by two:
        // 0x0C becomes 0x03. A flag it already raised is taken over without comparing vectors,
        // since its re-search may have changed them.
        if (left.mask & 0x0C)
            mask |= (left.mask & 0x0C) >> 2;
        else if (Differ(own[0], left.mv[5]))
            mask |= 0x01;
        else if (Differ(own[8], left.mv[13]))
            mask |= 0x02;
    }
    if (avail & QEL_NB_RIGHT)
    {
        // No mask is consulted here or for the macroblock below, because Look gives these later
        // addresses a mask of 0.
        Look(lyr, slice, mbAddr + 1, &right);
        if (Differ(own[5], right.mv[0]))
            mask |= 0x04;
        else if (Differ(own[13], right.mv[8]))
            mask |= 0x08;
    }
    if (avail & QEL_NB_B)
    {
        Look(lyr, slice, mbAddr - lyr->mbWidth, &up);
        // The lower edge bits of the macroblock above become this one's upper edge bits, for
        // example 0x80 becomes 0x20.
        if (up.mask & 0xC0)
            mask |= (up.mask & 0xC0) >> 2;
        else if (Differ(own[0], up.mv[10]))
            mask |= 0x10;
        else if (Differ(own[4], up.mv[14]))
            mask |= 0x20;
    }
    if (avail & QEL_NB_BELOW)
    {
        Look(lyr, slice, mbAddr + lyr->mbWidth, &down);
        if (Differ(own[10], down.mv[0]))
            mask |= 0x40;
        else if (Differ(own[14], down.mv[4]))
            mask |= 0x80;
    }
    return mask;
}

uint32_t Bits(int32_t d)
{
    return QelMEMvBits(d);
}

// Steps of the quarter re-search: start point, window search and
// sub-sample refinement of quarter q against its inherited vector s.
QelMv SearchQuarter(QelMECtx* me, QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb,
                    uint32_t q, QelMv s, uint32_t lambda, bool subPel)
{
    QelSlice& sl = slice->core;
    const uint32_t x = sl.mbX, y = sl.mbY;
    QelMESetBlock_(me, lyr, &sl, mb, lyr->frameList, 8 * (q & 1), 8 * (q >> 1), 3);
    // Takes whole-sample vectors, relative to the position QelMESetBlock_ has set for this
    // quarter, so it must not be called before that.
    const auto sad = [&](QelMv c)
    {
        return me->sad[3](me->org, me->orgPitch, me->ref[0] + ptrdiff_t(c.y) * me->refPitch + c.x,
                          uint32_t(me->refPitch));
    };
    QelMv best{0, 0};
    // The zero vector is the first start point. Its rate is that of the difference to s, which is
    // s itself, as s is the predictor of this quarter.
    uint32_t bestCost = sad(best) + lambda * (Bits(s.x) + Bits(s.y));
    // The inherited vector is tried at whole samples unless that is the zero vector again. The
    // shift rounds down, so s = (3, 0) is left out but s = (-1, 0) is tried as (-1, 0) whole
    // samples. The rate counts the fraction left over: 13 gives 3 whole samples and a remainder of
    // 1.
    if ((s.x >> 2) != 0 || (s.y >> 2) != 0)
    {
        const QelMv cs = Clamp(s, lyr->mvMinX[x], lyr->mvMaxX[x], lyr->mvMinY[y], lyr->mvMaxY[y]);
        const QelMv c{int16_t(cs.x >> 2), int16_t(cs.y >> 2)};
        const uint32_t cost = sad(c) + lambda * (Bits(s.x & 3) + Bits(s.y & 3));
        if (cost < bestCost)
            best = c, bestCost = cost;
    }
    // Candidates are in whole samples, hence the factor 4 against s. The strict comparison keeps
    // the earlier start point on a tie.
    for (int32_t i = 0; i < me->numCand; ++i)
    {
        const QelMv c = me->cand[i];
        const uint32_t cost = sad(c) + lambda * (Bits(s.x - 4 * c.x) + Bits(s.y - 4 * c.y));
        if (cost < bestCost)
            best = c, bestCost = cost;
    }
    // The window holds offsets from the best start point, and stays empty for methods other than
    // 0. The upper limits give up 8 samples, and 8 more for a right or lower quarter: with a limit
    // of 40, best.x = 10 and a range of 16, the left quarters get min(22, 16) = 16 and the right
    // ones min(14, 16) = 14.
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (lyr->meMethod == 0)
    {
        const int32_t rx = int32_t(me->rangeX), ry = int32_t(me->rangeY);
        x0 = std::max(lyr->intMinX[x] - best.x, -rx);
        x1 = std::min(lyr->intMaxX[x] - 8 - 8 * int32_t(q & 1) - best.x, rx);
        y0 = std::max(lyr->intMinY[y] - best.y, -ry);
        y1 = std::min(lyr->intMaxY[y] - 8 - 8 * int32_t(q >> 1) - best.y, ry);
    }
    QelMv res{};
    // The result is in whole samples and is scaled by 4 for the sub-sample search, which starts
    // from its cost c8. Without that search the scaled vector is final.
    const uint32_t c8 = me->intSearch(me, s, &res, 3, lambda, best, bestCost, x0, x1, y0, y1);
    const QelMv start{int16_t(4 * res.x), int16_t(4 * res.y)};
    QelMv out = start;
    if (subPel)
        me->subPelSearch(me, start, &out, c8, s.x, s.y, 3, lambda);
    return out;
}

// Searches each quarter from its inherited vector, with flagged neighbours as extra candidates,
// then merges quarters that ended on equal vectors. Results go into me only: mb->mv must stay
// untouched until all quarters are done, because own points into it and still supplies predictors.
// QelMEUpdateMBStruct_ later carries the results into the record.
void Research(QelMECtx* me, QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb,
              uint32_t mask, const Neighbour nb[4], uint32_t lambda, bool subPel)
{
    QelSlice& sl = slice->core;
    const QelMv* own = mb->mv; // still the inherited vectors
    const uint8_t inheritedType = mb->mb_type;
    mb->mb_type = 3;
    slice->mvRefined = 0;
    QelMv v[4];
    for (uint32_t q = 0; q < 4; ++q)
    {
        const QelMv s = own[4 * q];
        // The inherited vector is the predictor that the vector will be coded against, so it also
        // serves as the rate reference in the search.
        me->mvp8x8[q] = s;
        QelMEPredictorResetCandidateList_(me);
        const auto add = [&](bool when, QelMv c)
        {
            if (when)
                QelMEPredictorAddCandidate_(me, lyr, s, c, sl.mbX, sl.mbY);
        };
        // Each quarter touches two outer edges and takes the neighbour's vector across an edge
        // whose bit is set. Quarters 1 to 3 also get the inherited vector of the quarter before
        // them.
        switch (q)
        {
        case 0:
            add(mask & 0x01, nb[0].mv[5]);
            add(mask & 0x10, nb[2].mv[10]);
            break;
        case 1:
            add(mask & 0x04, nb[1].mv[0]);
            add(mask & 0x20, nb[2].mv[14]);
            add(true, own[0]);
            break;
        case 2:
            add(mask & 0x02, nb[0].mv[13]);
            add(mask & 0x40, nb[3].mv[0]);
            add(true, own[4]);
            break;
        default:
            add(mask & 0x08, nb[1].mv[8]);
            add(mask & 0x80, nb[3].mv[4]);
            add(true, own[8]);
            break;
        }
        v[q] = SearchQuarter(me, lyr, slice, mb, q, s, lambda, subPel);
        me->mv8x8[q][0] = v[q];
        me->refIdx8x8[q] = 0;
        if (!Equal(v[q], s))
            slice->mvRefined = 1;
    }
    // The order matters, as four equal vectors would also satisfy both later tests. Vectors (4,
    // 0), (8, 0), (4, 0), (8, 0) match by column and give type 2, two 8x16 halves; if no test
    // holds, type 3 stays.
    if (Equal(v[0], v[1]) && Equal(v[0], v[2]) && Equal(v[0], v[3]))
    {
        mb->mb_type = 0;
        me->mv16x16[0] = v[0];
        me->mvp16x16 = own[0];
    }
    else if (Equal(v[0], v[2]) && Equal(v[1], v[3]))
    {
        mb->mb_type = 2;
        me->mv8x16[0] = v[0];
        me->mv8x16[1] = v[1];
        me->mvp8x16[0] = own[0];
        me->mvp8x16[1] = own[4];
    }
    else if (Equal(v[0], v[1]) && Equal(v[2], v[3]))
    {
        mb->mb_type = 1;
        // The lower 16x8 is kept by its quarter.
        me->mv16x8[0] = v[0];
        me->mv16x8[2] = v[2];
        me->mvp16x8[0] = own[0];
        me->mvp16x8[1] = own[8];
    }
    // The inherited coding can be signalled only when both the partitioning and every vector came
    // out unchanged. A merge back to 16x16 on a new vector still clears the flag, through
    // mvRefined.
    mb->base_mode_flag = mb->mb_type == inheritedType && !slice->mvRefined;
}

} // namespace

void QelMEInterPredictionEl_(QelMECtx* me, QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                             QelMb* mb, QelH264EncMbMeInfo* meInfo, uint32_t lambda)
{
    QelH264EncSLyrData* lyr = sqLyrData;
    QelSlice& sl = slice->core;
    const uint32_t x = sl.mbX, y = sl.mbY;
    const bool subPel = lyr->lowerLyr->meAccuracy != 0;
    const bool bkg = Background(meInfo);
    const QelImage* input = lyr->input;
    struct Part
    {
        // first is the partition's first 4x4 block, indexing mb->mv and hmeSad; kind selects the
        // block size for the SAD; quarter selects the reference index; the offsets are in samples.
        // mvp and mv say where the results go.
        uint8_t first, kind, quarter, offX, offY;
        QelMv* mvp;
        QelMv* mv;
    };
    Part parts[4];
    uint32_t count = 0;
    switch (mb->mb_type)
    {
    case 0:
        parts[count++] = {0, 0, 0, 0, 0, &me->mvp16x16, &me->mv16x16[0]};
        break;
    case 1:
        parts[count++] = {0, 1, 0, 0, 0, &me->mvp16x8[0], &me->mv16x8[0]};
        // The vector goes to slot 2, the quarter where the lower half begins, but its predictor
        // goes to slot 1, the partition's number. Research fills the same slots.
        parts[count++] = {8, 1, 2, 0, 8, &me->mvp16x8[1], &me->mv16x8[2]};
        break;
    case 2:
        parts[count++] = {0, 2, 0, 0, 0, &me->mvp8x16[0], &me->mv8x16[0]};
        parts[count++] = {4, 2, 1, 8, 0, &me->mvp8x16[1], &me->mv8x16[1]};
        break;
    default:
        QEL_ASSERT(mb->mb_type == 3);
        for (uint8_t q = 0; q < 4; ++q)
        {
            sl.nbRef[QelTblRefIdx[q]] = mb->ref_idx_l0[q];
            parts[count++] = {
                uint8_t(4 * q),  3, q, uint8_t(8 * (q & 1)), uint8_t(8 * (q >> 1)), &me->mvp8x8[q],
                &me->mv8x8[q][0]};
        }
        break;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        const Part& part = parts[i];
        const QelImage* ref = lyr->frameList->refPicList0[mb->ref_idx_l0[part.quarter]];
        me->org = input->y + mb->inputOffsetY + size_t(part.offY) * input->pitchY + part.offX;
        me->orgPitch = input->pitchY;
        // The offset is signed, so the later additions of negative vectors stay in signed
        // arithmetic. The same offset serves the whole-sample plane and the three half-sample
        // planes.
        const ptrdiff_t at =
            ptrdiff_t(mb->reconOffsetY) + ptrdiff_t(part.offY) * ref->pitchY + part.offX;
        me->ref[0] = ref->y + at;
        for (int p = 0; p < 3; ++p)
            me->ref[p + 1] = ref->halfPel[p] + at;
        me->refPitch = int32_t(ref->pitchY);
        const QelMv p = mb->mv[part.first];
        *part.mvp = p;
        // The bounds apply to the macroblock's corner, so they shift by the partition's offset in
        // quarter samples. For the right 8x16 half dx is 32, and bounds of -100 to 60 become -132
        // to 28.
        const int32_t dx = 4 * part.offX, dy = 4 * part.offY;
        QelMv v = Clamp(p, lyr->mvMinX[x] - dx, lyr->mvMaxX[x] - dx, lyr->mvMinY[y] - dy,
                        lyr->mvMaxY[y] - dy);
        // A 16x16 background macroblock is forced to zero motion and gets no refinement. If its
        // inherited vector was not zero, the comparison at the end of the loop gives up the
        // inherited coding.
        if (bkg && mb->mb_type == 0)
            v = QelMv{0, 0};
        uint32_t cost;
        if (lyr->rcMethod == 2 || lyr->rcMethod == 3)
            cost = meInfo->hmeSad[part.first];
        else
        {
            // Bit 1 of each component picks the half-sample plane and the shift by 2 the whole
            // samples; an odd quarter step is dropped. For v = (6, -2) this is plane 1 + 2 = 3 at
            // offset (1, -1).
            const uint8_t* plane = me->ref[((v.x >> 1) & 1) | (v.y & 2)];
            cost = me->sad[part.kind](me->org, me->orgPitch,
                                      plane + ptrdiff_t(v.y >> 2) * me->refPitch + (v.x >> 2),
                                      uint32_t(me->refPitch));
        }
        if (subPel && !bkg)
            me->subSearchEl(me, &v, cost, part.kind, lambda);
        *part.mv = v;
        // QelEncodeMbEl_ starts the flag at 1 and nothing here raises it again, so a single moved
        // partition is enough to signal the motion explicitly.
        if (!Equal(v, p))
            mb->base_mode_flag = 0;
    }
}

void QelMEEhnLyrInterModeDecision_(QelMECtx* me, QelH264EncSLyrData* sqLyrData,
                                   QelH264EncSlice* slice, QelMb* mb, QelH264EncMbMeInfo* meInfo,
                                   uint32_t lambda)
{
    QelH264EncSLyrData* lyr = sqLyrData;
    // Cleared before the early return, so that the right and lower neighbours, which read it
    // through Look, do not see a stale mask.
    meInfo->mvEdgeMask = 0;
    if (mb->mb_type != 0 || !lyr->me8x8 || lyr->afrLow != 0)
    {
        QelMEInterPredictionEl_(me, lyr, slice, mb, meInfo, lambda);
        return;
    }
    Neighbour nb[4];
    const uint32_t mask = EdgeMask(lyr, slice, mb, slice->core.mbAddr, nb);
    // Stored even when a background macroblock then skips the search, because neighbours coded
    // later take over its edge bits.
    meInfo->mvEdgeMask = mask;
    if (mask == 0 || Background(meInfo))
    {
        QelMEInterPredictionEl_(me, lyr, slice, mb, meInfo, lambda);
        return;
    }
    Research(me, lyr, slice, mb, mask, nb, lambda, lyr->lowerLyr->meAccuracy != 0);
}

namespace
{

QelMv SkipMv(const QelH264EncSLyrData* lyr, const QelSlice& s)
{
    QelMv skip{};
    QelDeriveSkipMV(s.nbMv, s.nbRef, lyr->availWork[s.mbAddr], &skip);
    return skip;
}

// Covers only the motion side of P_Skip: one 16x16 partition, reference 0 and exactly the derived
// vector. The caller must also know that no residue is to be sent.
bool SkipFits(const QelMb* mb, QelMv skip)
{
    return mb->mb_type == 0 && mb->ref_idx_l0[0] == 0 && Equal(mb->mv[0], skip);
}

// Skip replaces the inherited coding even where base_mode_flag was still 1, so the flag has to be
// cleared with it.
void MakeSkip(QelMb* mb)
{
    mb->mode = QEL_CODEC_MB_P_SKIP;
    mb->base_mode_flag = 0;
    mb->residual_prediction_flag = 0;
}

// Per 4x4 luma block in raster order: non-zero when a residue sample of
// the block is. Samples saturate to signed bytes, a block's rows are OR-ed
// and its flag is twice the sum of the four bytes, at most 255.
void NonZeroResidue(const int16_t* res, uint32_t pitch, uint8_t flags[16])
{
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 4; ++c)
        {
            uint8_t cols[4] = {0, 0, 0, 0};
            for (uint32_t i = 0; i < 4; ++i)
                for (uint32_t j = 0; j < 4; ++j)
                {
                    const int32_t v = res[(4 * r + i) * pitch + 4 * c + j];
                    // Saturating before the cast matters: 256 cast directly to a byte would become
                    // 0 and hide a non-zero sample. A value of -1 enters as 255.
                    cols[j] |= uint8_t(int8_t(std::clamp(v, -128, 127)));
                }
            const uint32_t sum = 2u * (uint32_t(cols[0]) + cols[1] + cols[2] + cols[3]);
            // The cap keeps the flag from wrapping to 0: a lone sample of -128 gives 2 * 128 =
            // 256, which a byte would store as 0.
            flags[4 * r + c] = uint8_t(std::min(sum, 255u));
        }
}

// Both predictions are packed 16 samples per row, while the source has its own pitch. A null
// resPred measures the plain prediction. The sum of prediction and residue is not clipped to the
// sample range.
uint32_t LumaSad(const uint8_t* src, uint32_t pitch, const uint8_t* pred, const int16_t* resPred)
{
    uint32_t sum = 0;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
        {
            const int32_t p = pred[16 * y + x] + (resPred ? resPred[16 * y + x] : 0);
            sum += uint32_t(std::abs(int32_t(src[y * pitch + x]) - p));
        }
    return sum;
}

void IntraFromBase(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb,
                   const QelEncMbPlanes& p, uint32_t qp)
{
    QelSlice& s = slice->core;
    const QelH264EncSLyrData* lower = lyr->lowerLyr;
    mb->transform_size_8x8_flag = lyr->transform8x8Mode != 0;
    if (s.slice_type == 10)
        mb->mb_type = 5;
    // No mode decision is made here: the upsampled base picture is the prediction, so it must be
    // in place before the residue is coded against it.
    lyr->intraUpsampleFn(&lyr->resamplingInfo, lower->ilIntraImgCur, lower->mb, lower->mbWidth,
                         lower->mbHeight, &s, 0);
    // Reconstructed whatever the layer's reconstruction flag: the layer's
    // own intra prediction and the layer above read it.
    QelTransQuantRecon_(p.srcY, p.srcCb, p.srcCr, p.srcPitchY, p.srcPitchC, slice->intraResY,
                        slice->resBufCb, slice->resBufCr, 16, 8, p.resY, p.resCb, p.resCr,
                        p.resPitchY, p.resPitchC, p.recY, p.recCb, p.recCr, p.recPitchY,
                        p.recPitchC, slice, qp, mb->qpC, 1, &mb->transform_size_8x8_flag,
                        lyr->coeffZero, 1);
}

void Inter(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb, QelH264EncMbMeInfo* info,
           const QelEncMbPlanes& p, uint32_t qp, int32_t lambda)
{
    QelSlice& s = slice->core;
    const QelH264EncSLyrData* lower = lyr->lowerLyr;
    mb->transform_size_8x8_flag = lyr->transform8x8Mode != 0;
    // All partitions are coded against their inherited vectors, which matches the predictors that
    // the motion decision leaves in me.
    memset(mb->motion_prediction_flag_l0, 1, sizeof mb->motion_prediction_flag_l0);
    QelMEEhnLyrInterModeDecision_(&slice->me, lyr, slice, mb, info, uint32_t(lambda));
    const int16_t* const bx[2] = {lyr->mvMinX, lyr->mvMaxX};
    const int16_t* const by[2] = {lyr->mvMinY, lyr->mvMaxY};
    // Moves the decision from me into the record. Motion compensation and the skip test both read
    // the record, so they have to follow.
    QelMEUpdateMBStruct_(bx, by, slice, mb, 1);
    const uint8_t keepResidue = QelEncMbKeepResidue_(lyr);
    // Above temporal layer 0 being background is enough to drop the residue. In layer 0 it also
    // takes a keepResidue of 0 and a bkgFrames of at least 5.
    const bool noResidual =
        Background(info) && (lyr->temporalId != 0 || (keepResidue == 0 && info->bkgFrames >= 5));
    if (noResidual)
    {
        mb->transform_size_8x8_flag = 0;
        // With no residue to add, the prediction is written straight into the reconstruction
        // instead of the scratch buffers. If the vector is not the skip vector, the macroblock
        // stays an ordinary inter one.
        QelMEMotionCompensate_(lyr, &s, mb, lyr->frameList, p.recY, p.recPitchY, p.recCb, p.recCr,
                               p.recPitchC, 0);
        if (SkipFits(mb, SkipMv(lyr, s)))
            MakeSkip(mb);
        return;
    }
    QelMEMotionCompensate_(lyr, &s, mb, lyr->frameList, s.predY, 16, s.predU, s.predV, 8, 1);
    // A zero return leaves residual prediction off. Otherwise the luma SAD alone decides, also for
    // chroma, and a tie keeps it off.
    if (QelResampleResidues1To2_(&lyr->resamplingInfo, lower->resReconImg, lower->mb,
                                 lower->mbWidth, &s))
    {
        const uint32_t s0 = LumaSad(p.srcY, p.srcPitchY, s.predY, nullptr);
        const uint32_t s1 = LumaSad(p.srcY, p.srcPitchY, s.predY, s.resPredY);
        mb->residual_prediction_flag = s1 < s0;
    }
    QelGetResidue_(p.srcY, p.srcCb, p.srcCr, p.srcPitchY, p.srcPitchC, slice,
                   mb->residual_prediction_flag);
    QelTransQuant_(slice, qp, mb->qpC, 0, &mb->transform_size_8x8_flag, lyr->coeffZero);
    // H.264 sends the 8x8 transform flag of an inter macroblock only along with luma coefficients,
    // so the record must hold 0 without them. Skip further needs empty chroma and no residual
    // prediction, since a skipped macroblock could not signal either.
    if (s.cbpLuma == 0)
    {
        mb->transform_size_8x8_flag = 0;
        if (!mb->residual_prediction_flag && s.cbpChroma == 0 && SkipFits(mb, SkipMv(lyr, s)))
            MakeSkip(mb);
    }
    // Returning here leaves residualNonZero at the zeros set by QelEncodeMbEl_.
    if (!lyr->reconstruct)
        return;
    QelRecon_(slice->intraResY, slice->resBufCb, slice->resBufCr, 16, 8, p.resY, p.resCb, p.resCr,
              p.resPitchY, p.resPitchC, p.recY, p.recCb, p.recCr, p.recPitchY, p.recPitchC, slice,
              qp, mb->qpC, mb->transform_size_8x8_flag, mb->residual_prediction_flag);
    NonZeroResidue(p.resY, p.resPitchY, mb->residualNonZero);
    if (mb->transform_size_8x8_flag && s.codecVersion >= 3)
        QelCoeffRasterToScanOrderConversion_8x8(mb->residualNonZero, mb->residualNonZero, false);
}

} // namespace

// s.mbX and s.mbY must already belong to mbAddr. Inheritance comes first, as it picks the intra or
// inter path; planes and QP follow because both paths need them; the pattern and the background
// count are settled last.
void QelEncodeMbEl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra)
{
    QelH264EncSLyrData* lyr = sqLyrData;
    QelSlice& s = slice->core;
    QelMb* mb = &lyr->mb[mbAddr];
    QelH264EncMbMeInfo* info = &lyr->mbMeInfo[mbAddr];
    // The inherited coding, derived afresh: a macroblock taken back out of
    // a full slice was cleared and is coded again.
    QelMb inherited{};
    Inherit(lyr, s.mbX, s.mbY, &inherited);
    mb->mode = inherited.mode;
    mb->mb_type = inherited.mb_type;
    memcpy(mb->ref_idx_l0, inherited.ref_idx_l0, sizeof mb->ref_idx_l0);
    memcpy(mb->mv, inherited.mv, sizeof mb->mv);
    memset(mb->sub_mb_type, 0, sizeof mb->sub_mb_type);
    memset(mb->residualNonZero, 0, sizeof mb->residualNonZero);
    // Only ordinary intra macroblocks code a chroma mode; CABAC neighbours
    // read 0 from all others.
    mb->intra_chroma_pred_mode = 0;
    slice->mvRefined = 0;
    // An intra macroblock never reaches the motion decision, so its mask is cleared here for the
    // neighbours that will read it.
    info->mvEdgeMask = 0;
    QelEncMbPlanes p{};
    QelEncMbSetPlanes_(lyr, slice, mb, &p);
    mb->transform_size_8x8_flag = 0;
    const uint32_t qp = QelEncMbQp_(lyr, slice, mbAddr);
    const int32_t lambda = QelTblLambda[qp];
    mb->base_mode_flag = 1;
    mb->residual_prediction_flag = 0;
    if (forceIntra)
    {
        mb->base_mode_flag = 0;
        QelEncMbCodeIntra_(lyr, slice, mbAddr, p, qp);
        // Ordinary intra coding leaves its pattern in separate fields, while the packing below
        // reads cbpLuma and cbpChroma.
        s.cbpLuma = s.cbpIntraY;
        s.cbpChroma = s.cbpIntraC;
    }
    else if (mb->mode < QEL_CODEC_MB_FIRST_INTER)
        IntraFromBase(lyr, slice, mb, p, qp);
    else
        Inter(lyr, slice, mb, info, p, qp, lambda);
    // The mode is tested again because forceIntra may have turned an inherited inter macroblock
    // into intra. Its leftover vectors and references are then wiped, so that neighbours do not
    // predict motion from them.
    if (mb->mode < QEL_CODEC_MB_FIRST_INTER)
    {
        QelEncMbKeepIntraForUpper_(lyr, mb, p);
        for (uint32_t q = 0; q < 4; ++q)
            mb->ref_idx_l0[q] = -1;
        memset(mb->mv, 0, sizeof mb->mv);
    }
    // Luma takes the low four bits and chroma the bits above: luma 15 with chroma 2 gives 0x2F.
    mb->cbp = uint8_t((s.cbpLuma & 15) | (s.cbpChroma << 4));
    // Restarts the count that Inter compares with 5, so a macroblock coded intra while not
    // background has to build it up again before its residue may be dropped.
    if (lyr->temporalId == 0 && mb->mode < QEL_CODEC_MB_FIRST_INTER && !(info->bkgFlags & 1))
        info->bkgFrames = 0;
}
