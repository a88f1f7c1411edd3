// Motion search: predictors, integer searches, partition searches and the
// 8x8 merge.
#include "QelH264EncMe.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "QelH264EncMc.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{

// The table below has 3072 entries and needs 2 * kBitsSpan + 1 of them, so the span may be at most
// 1535.
constexpr int32_t kBitsSpan = kQelMEMvBitsSpan;

// Length in bits of the signed Exp-Golomb code of a vector difference, 2 * floor(log2|d|) + 3, and
// 1 for zero. The sign doesn't change it: 5 and -5 both have log2 = 2 and take 7 bits.
uint8_t SeLength(int32_t d)
{
    if (d == 0)
        return 1;
    uint32_t m = uint32_t(std::abs(d)), log2 = 0;
    while (m >>= 1)
        ++log2;
    return uint8_t(2 * log2 + 3);
}

const std::array<uint8_t, 3072> kValueToBit = []
{
    std::array<uint8_t, 3072> t{};
    // The index is shifted by the span so that negative differences have entries too; difference 0
    // sits at index kBitsSpan.
    for (int32_t d = -kBitsSpan; d <= kBitsSpan; ++d)
        t[size_t(d + kBitsSpan)] = SeLength(d);
    return t;
}();

inline uint32_t Bits(int32_t d)
{
    // A difference outside the table is computed instead, with the same result, so callers needn't
    // limit the distance between vector and predictor.
    return d >= -kBitsSpan && d <= kBitsSpan ? kValueToBit[size_t(d + kBitsSpan)] : SeLength(d);
}

inline uint32_t Sad(const QelMECtx* me, uint32_t kind, int32_t x, int32_t y)
{
    // x and y are whole samples relative to the block me->ref[0] points at. The block must have
    // been set up in `me` first, and the point isn't checked against the bounds here.
    return me->sad[kind](me->org, me->orgPitch, me->ref[0] + ptrdiff_t(y) * me->refPitch + x,
                         uint32_t(me->refPitch));
}

// Bits of a whole-sample point's vector against a quarter-sample predictor.
inline uint32_t IntBits(int32_t x, int32_t y, QelMv mvp)
{
    // The point is scaled to quarter samples before the difference is taken: x = 3 against mvp.x =
    // 10 gives 12 - 10 = 2, which costs 5 bits.
    return Bits(4 * x - mvp.x) + Bits(4 * y - mvp.y);
}

// Cost of a whole-sample point against a quarter-sample predictor.
inline uint32_t IntCost(const QelMECtx* me, uint32_t kind, int32_t x, int32_t y, QelMv mvp,
                        uint32_t lambda)
{
    return Sad(me, kind, x, y) + lambda * IntBits(x, y, mvp);
}

inline bool InBounds(const QelMECtx* me, int32_t x, int32_t y)
{
    // Both ends are included, so blkMaxX and blkMaxY are themselves positions that may be read.
    return x >= me->blkMinX && x <= me->blkMaxX && y >= me->blkMinY && y <= me->blkMaxY;
}

inline QelMv Whole4(QelMv v)
{
    // The integer searches work in whole samples, while the stored results, the neighbour cache
    // and the predictors use quarter samples. Results pass through here once, on the way out of a
    // search.
    return {int16_t(v.x * 4), int16_t(v.y * 4)};
}

inline bool Equal(QelMv a, QelMv b)
{
    return a.x == b.x && a.y == b.y;
}

// Block offsets inside the macroblock.
inline uint32_t QuadX(uint32_t q)
{
    return 8 * (q & 1);
}
inline uint32_t QuadY(uint32_t q)
{
    return 8 * (q >> 1);
}

// Records a chosen vector, with reference 0, in the slice's neighbour cache, where QelDeriveMVP
// finds it when a later block's predictor is derived. The reference entry is shared by the four
// blocks of a quarter.
void PutCache(QelSlice* slice, uint32_t blk, QelMv v)
{
    slice->nbMv[QelTblMVIdx[blk]] = v;
    slice->nbRef[QelTblRefIdx[blk >> 2]] = 0;
}

struct DiamondPoint
{
    // Offset from the step's centre, in whole samples.
    int8_t dx, dy;
    // `bit` identifies the point. `check` holds the bits of those earlier winners after which this
    // point is still unmeasured; the others would lead back to a position the last step covered.
    uint8_t bit, check;
};
// Point i must have bit 1 << i, because the search turns the winning bit back into an index. After
// a move to a tip such as (0, -2), five points are new; after a diagonal move such as (-1, -1),
// just three: (0, -2), (-1, -1) and (-2, 0).
constexpr DiamondPoint kDiamond[8] = {
    {0, -2, 1, 0x1F}, {-1, -1, 2, 0x0B}, {1, -1, 4, 0x15}, {-2, 0, 8, 0xAB},
    {2, 0, 16, 0xD5}, {-1, 1, 32, 0xA8}, {1, 1, 64, 0xD0}, {0, 2, 128, 0xF8},
};
// The last step's four neighbours of the centre.
constexpr DiamondPoint kCross[4] = {{-1, 0, 0, 0}, {1, 0, 0, 0}, {0, -1, 0, 0}, {0, 1, 0, 0}};

// The points of each step, in order: the first step's all eight, a later
// step's those whose check has the bit of the point that moved the centre
// (entry i after point i, entry 8 first), so the step walks a list instead
// of testing every point.
struct DiamondStep
{
    uint8_t n;
    uint8_t points[8];
};
constexpr std::array<DiamondStep, 9> kDiamondSteps = []
{
    std::array<DiamondStep, 9> steps{};
    for (uint32_t after = 0; after < 9; ++after)
    {
        const uint32_t mask = after == 8 ? 255u : kDiamond[after].bit;
        // Going through the points in ascending order keeps the order of kDiamond within a step,
        // on which the choice between equal costs depends.
        for (uint8_t i = 0; i < 8; ++i)
            if ((kDiamond[i].check & mask) != 0)
                steps[after].points[steps[after].n++] = i;
    }
    return steps;
}();

} // namespace

// The first entry belongs to the difference -kBitsSpan, so a reader has to add the span to its
// difference before indexing.
const uint8_t* const valueToBit = kValueToBit.data();

uint32_t QelMEMvBitsBeyondTable_(int32_t d)
{
    return SeLength(d);
}

// Fills in the block measures and the search routines for a method. The searches call through
// these pointers, so this must run before any of them.
void QelMESetFuncPointers(QelMECtx* me, uint32_t method)
{
    // The 16-wide forms the video module installed for this processor (AVX2
    // where it has it); the SSE2 forms, x86-64's baseline, before it did.
    const QelBlockMeasureFn sad16x16 = sad16x16BlkFn.load(std::memory_order_relaxed);
    const QelBlockMeasureFn sad16x8 = sad16x8BlkFn.load(std::memory_order_relaxed);
    // The C form here means that nothing faster has been installed yet; it is replaced by the SSE2
    // form, while any other installed routine is kept.
    me->sad[0] = sad16x16 != QelSAD16x16Blk_C_ ? sad16x16 : QelSAD16x16Blk_SSE2_;
    me->sad[1] = sad16x8 != QelSAD16x8Blk_C_ ? sad16x8 : QelSAD16x8Blk_SSE2_;
    me->sad[2] = QelSAD8x16Blk_SSE_;
    me->sad[3] = QelSAD8x8Blk_SSE_;
    me->sad[4] = QelSAD8x4Blk_SSE_;
    me->sad[5] = QelSAD4x8Blk_SSE_;
    me->sad[6] = QelSAD4x4Blk_SSE_;
    const QelBlockMeasureManyFn many = sad16x16BlkManyFn.load(std::memory_order_relaxed);
    me->sad16x16Many = many != QelSAD16x16BlkMany_C_ ? many : QelSAD16x16BlkMany_SSE2_;
    me->lumaSad = QelMcLumaSad_;
    me->lumaSadMany = QelMcLumaSadMany_;
    // Methods 1 and 2 use the diamond search for whole samples and its counterpart below them; any
    // other value gets the full search for both.
    const bool diamond = method == 1 || method == 2;
    me->intSearch = diamond ? QelMEIntSearch_ : QelMEFullIntSearch_;
    me->subPelSearch = diamond ? QelMEDiaSubPelSearch_ : QelMEFullSubPelSearch_;
    me->subSearchEl = QelMESubSearchEl;
}

void QelInitME(const QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice)
{
    QelMECtx* me = &slice->me;
    QelMESetFuncPointers(me, sqLyrData->meMethod);
    me->rangeX = sqLyrData->searchRangeX;
    me->rangeY = sqLyrData->searchRangeY;
    // With both ranges zero, half- and quarter-sample refinement stay off whatever the accuracy
    // setting. Quarter samples are never on without half samples.
    const bool searches = me->rangeX != 0 || me->rangeY != 0;
    me->halfPel = searches && sqLyrData->meAccuracy != 0;
    me->quarterPel = searches && sqLyrData->meAccuracy >= 2;
    // Half the sum of the ranges, rounded up: 16 and 8 give 12 steps. Two zero ranges give 0, at
    // which the diamond search returns its start unchanged.
    me->maxDiamondIter = (me->rangeX + me->rangeY + 1) / 2;
    me->orgPitch = sqLyrData->input->pitchY;
    // A picture without a reference still needs a pitch here, so the reconstruction's is taken.
    // QelMESetBlock_ replaces it with the pitch of the reference it uses.
    me->refPitch = int32_t(sqLyrData->frameList->refPicList0[0] != nullptr
                               ? sqLyrData->frameList->refPicList0[0]->pitchY
                               : sqLyrData->reconPic->pitchY);
}

void QelInitTLayerIdx(QelH264EncSLyrData* sqLyrData)
{
    const uint32_t t = sqLyrData->reconPic->tFrameIdx;
    if (t == 0)
        sqLyrData->temporalId = 0;
    else if (sqLyrData->tMode < 3)
        sqLyrData->temporalId = 2;
    else
    {
        // Spreads pictures over layers by position: odd ones get 3, positions 2 and 6 get 2,
        // position 4 gets 1. Position 0 has already been given layer 0 above.
        static const uint8_t kByPosition[4] = {1, 3, 2, 3};
        sqLyrData->temporalId = kByPosition[t % 4];
    }
}

void QelMESetBlockBounds_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, uint32_t mbX,
                          uint32_t mbY, uint32_t offX, uint32_t offY, uint32_t kind)
{
    // As the window search's caller computes its window: the lower bounds
    // are the macroblock's, the upper ones less the block's offset and size.
    me->blkMinX = sqLyrData->intMinX[mbX];
    me->blkMinY = sqLyrData->intMinY[mbY];
    // A block further right or lower has less room left: the right 8x16 half has offset 8 and
    // width 8, so its largest x is intMaxX - 16, the same as for the full 16x16 block.
    me->blkMaxX = sqLyrData->intMaxX[mbX] - int32_t(offX + QelTblBlkDim[kind][0]);
    me->blkMaxY = sqLyrData->intMaxY[mbY] - int32_t(offY + QelTblBlkDim[kind][1]);
}

// Points `me` at one block: original, four reference planes, pitches and bounds. The searches read
// this shared state, so it holds until the next call and must match the `kind` they are given.
// List 0 needs a first picture.
void QelMESetBlock_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, const QelSlice* slice,
                    const QelMb* mb, const QelFrameList* frameList, uint32_t offX, uint32_t offY,
                    uint32_t kind)
{
    const QelImage* input = sqLyrData->input;
    const QelImage* ref = frameList->refPicList0[0];
    me->org = input->y + mb->inputOffsetY + offY * input->pitchY + offX;
    me->orgPitch = input->pitchY;
    const ptrdiff_t at = ptrdiff_t(mb->reconOffsetY) + ptrdiff_t(offY) * ref->pitchY + offX;
    // Vector 0 is the block's own position, so points are plain offsets from here. The planes are
    // stored in the order the luma prediction expects: whole, then the three half-sample ones.
    me->ref[0] = ref->y + at;
    for (int p = 0; p < 3; ++p)
        me->ref[p + 1] = ref->halfPel[p] + at;
    me->refPitch = int32_t(ref->pitchY);
    QelMESetBlockBounds_(me, sqLyrData, slice->mbX, slice->mbY, offX, offY, kind);
}

void QelMEPredictorResetCandidateList_(QelMECtx* me)
{
    // The count alone decides which entries are valid. Without this reset, candidates of an
    // earlier block would stay in the list and fill it up.
    me->numCand = 0;
}

void QelMEPredictorAddCandidate_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelMv mvp,
                                 QelMv mv, uint32_t mbX, uint32_t mbY)
{
    // Neither needs a place in the list: the predictor search treats the zero vector and the
    // predictor as points of their own.
    if ((mv.x == 0 && mv.y == 0) || Equal(mv, mvp))
        return;
    // The vector is clamped in quarter samples and then rounded down to whole ones: 13 becomes 3
    // and -3 becomes -1.
    const QelMv c{int16_t(std::clamp(mv.x, sqLyrData->mvMinX[mbX], sqLyrData->mvMaxX[mbX]) >> 2),
                  int16_t(std::clamp(mv.y, sqLyrData->mvMinY[mbY], sqLyrData->mvMaxY[mbY]) >> 2)};
    // Duplicates are looked for after the rounding, so quarter-sample vectors such as 12 and 15
    // share one entry and the position is measured once.
    for (int32_t i = 0; i < me->numCand; ++i)
        if (Equal(me->cand[i], c))
            return;
    // Ten entries are also the number PredictorPoints sizes its arrays for; raising one means
    // raising the other.
    QEL_ASSERT(me->numCand < 10);
    me->cand[me->numCand++] = c;
}

namespace
{

// Steps 1 to 3 of the predictor search: the zero vector (when `zero`, else
// *best already holds its cost), the rounded predictor, then the
// candidates. Their SADs are measured together and the costs taken in that
// order, so the first of equal costs still wins.
void PredictorPoints(QelMECtx* me, const QelH264EncSLyrData* lyr, const QelSlice* slice, QelMv mvp,
                     QelMv* start, uint32_t kind, uint32_t lambda, uint32_t* best, bool zero)
{
    // At most the zero vector, the rounded predictor and ten candidates.
    int32_t xs[12], ys[12];
    // `rounded` starts at 12, an index the loops can't reach, so no point is mistaken for the
    // rounded predictor when there is none.
    uint32_t sads[12], n = 0, rounded = 12;
    if (zero)
    {
        xs[n] = ys[n] = 0;
        ++n;
    }
    // A predictor within 3 quarter samples of zero in both directions adds no point of its own.
    if (std::abs(mvp.x) > 3 || std::abs(mvp.y) > 3)
    {
        const int32_t cx = std::clamp(mvp.x, lyr->mvMinX[slice->mbX], lyr->mvMaxX[slice->mbX]);
        const int32_t cy = std::clamp(mvp.y, lyr->mvMinY[slice->mbY], lyr->mvMaxY[slice->mbY]);
        rounded = n;
        // Rounds to the nearest whole sample with halves going up: 6 becomes 2 and -6 becomes -1.
        xs[n] = (cx + 2) >> 2;
        ys[n] = (cy + 2) >> 2;
        ++n;
    }
    for (int32_t i = 0; i < me->numCand; ++i, ++n)
    {
        xs[n] = me->cand[i].x;
        ys[n] = me->cand[i].y;
    }
    // QelMEIntSads_ takes at most eight points, so twelve go as eight and then four.
    for (uint32_t i = 0; i < n; i += 8)
        QelMEIntSads_(me, kind, xs + i, ys + i, std::min(n - i, 8u), sads + i);
    uint32_t i = 0;
    if (zero)
    {
        *best = sads[i++] + lambda * (Bits(mvp.x) + Bits(mvp.y));
        *start = {0, 0};
    }
    for (; i < n; ++i)
    {
        // The rounded predictor is charged for the two fraction bits of mvp in each direction, the
        // other points for their distance from mvp. At mvp.x = 7 the x part is Bits(3) = 5.
        const uint32_t bits =
            i == rounded ? Bits(mvp.x & 3) + Bits(mvp.y & 3) : IntBits(xs[i], ys[i], mvp);
        const uint32_t cost = sads[i] + lambda * bits;
        if (cost < *best)
        {
            *best = cost;
            *start = {int16_t(xs[i]), int16_t(ys[i])};
        }
    }
}

} // namespace

// Measures several reference blocks against the one original in `me`. The grouped routine is
// preferred, and the loop gives the same sums one block at a time.
void QelMESads16x16_(const QelMECtx* me, const uint8_t* const* blocks, uint32_t n, uint32_t* sads)
{
    if (me->sad16x16Many != nullptr)
        me->sad16x16Many(me->org, me->orgPitch, blocks, uint32_t(me->refPitch), n, sads);
    else
        for (uint32_t i = 0; i < n; ++i)
            sads[i] = me->sad[0](me->org, me->orgPitch, blocks[i], uint32_t(me->refPitch));
}

void QelMEIntSads_(const QelMECtx* me, uint32_t kind, const int32_t* x, const int32_t* y,
                   uint32_t n, uint32_t* sads)
{
    // The block pointers below have room for eight.
    QEL_ASSERT(n <= 8);
    if (kind == 0)
    {
        const uint8_t* blocks[8];
        for (uint32_t i = 0; i < n; ++i)
            blocks[i] = me->ref[0] + ptrdiff_t(y[i]) * me->refPitch + x[i];
        QelMESads16x16_(me, blocks, n, sads);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        sads[i] = Sad(me, kind, x[i], y[i]);
}

// Returns the lowest cost and leaves its point in *start, in whole samples, ready for
// me->intSearch. The initial 0 doesn't count as a cost, because the zero vector's cost replaces it
// first.
uint32_t QelMEPredictorFind_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                             const QelSlice* slice, QelMv mvp, QelMv* start, uint32_t kind,
                             uint32_t lambda)
{
    uint32_t best = 0;
    PredictorPoints(me, sqLyrData, slice, mvp, start, kind, lambda, &best, true);
    return best;
}

uint32_t QelMEHmeRcPredictorFind16x16_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                       const QelSlice* slice, const QelH264EncMbMeInfo* meInfo,
                                       QelMv mvp, QelMv* start, uint32_t lambda)
{
    // The SADs of the zero vector and of *predMvRef come ready in meInfo, so neither is measured
    // here. This takes the place of the zero point, which is why PredictorPoints is called with
    // `zero` false.
    uint32_t best = meInfo->zeroMvSad + lambda * (Bits(mvp.x) + Bits(mvp.y));
    *start = {0, 0};
    if (meInfo->predMvRef != nullptr)
    {
        const QelMv v = *meInfo->predMvRef;
        // The vector's full quarter-sample value sets its bits, while *start below takes just its
        // whole part: 12 becomes 3. On equal costs the zero vector stays.
        const uint32_t cost = meInfo->predSad + lambda * (Bits(mvp.x - v.x) + Bits(mvp.y - v.y));
        if (cost < best)
        {
            best = cost;
            *start = {int16_t(v.x >> 2), int16_t(v.y >> 2)};
        }
    }
    PredictorPoints(me, sqLyrData, slice, mvp, start, 0, lambda, &best, false);
    return best;
}

// Diamond search from `start`: up to maxDiamondIter steps, moving the centre to the cheapest point
// while one beats the best, then the four direct neighbours. The window arguments are unnamed and
// ignored; they are there so that both searches fit the same pointer.
uint32_t QelMEIntSearch_(QelMECtx* me, QelMv mvp, QelMv* out, uint32_t kind, uint32_t lambda,
                         QelMv start, uint32_t startCost, int32_t, int32_t, int32_t, int32_t)
{
    *out = start;
    if (me->maxDiamondIter == 0)
        return startCost;
    uint32_t best = startCost;
    int32_t cx = start.x, cy = start.y;
    // The points of a step are measured together, then taken in order: the
    // first of equal costs still wins. Points whose block leaves the bounds
    // are never read. Every point lies within two samples of the step's
    // centre: the vector bits of those five columns and rows and the five
    // rows' offsets are looked up once a step, and where that whole square
    // lies inside the bounds no point is checked.
    const ptrdiff_t pitch = me->refPitch;
    const ptrdiff_t rowOffset[5] = {-2 * pitch, -pitch, 0, pitch, 2 * pitch};
    const uint8_t* at = nullptr;
    const uint8_t* blocks[8];
    const DiamondPoint* points[8];
    uint32_t sads[8], cost[8], n = 0;
    uint32_t bitsX[5], bitsY[5];
    bool inside = false;
    // The five bits' costs around c against p: one range check for the
    // five when they all lie in the table, as nearly every search's do.
    const auto lookUp = [lambda](uint32_t* costs, int32_t c, int32_t p)
    {
        // Neighbouring columns are one whole sample, so 4 quarter units, apart: centre 3 and
        // predictor 10 give differences -6, -2, 2, 6 and 10. Testing the first and the last covers
        // the three between.
        const int32_t first = 4 * (c - 2) - p;
        if (first >= -kBitsSpan && first + 16 <= kBitsSpan)
        {
            const uint8_t* t = kValueToBit.data() + (first + kBitsSpan);
            for (int32_t d = 0; d < 5; ++d)
                costs[d] = lambda * t[4 * d];
        }
        else
            for (int32_t d = 0; d < 5; ++d)
                costs[d] = lambda * Bits(first + 4 * d);
    };
    const auto centre = [&]
    {
        lookUp(bitsX, cx, mvp.x);
        lookUp(bitsY, cy, mvp.y);
        // The bounds form a rectangle, so two opposite corners inside mean that the whole five by
        // five square is inside.
        inside = InBounds(me, cx - 2, cy - 2) && InBounds(me, cx + 2, cy + 2);
        at = me->ref[0] + ptrdiff_t(cy) * pitch + cx;
    };
    // 16x16 blocks go to the grouped SAD straight from here.
    const bool grouped = kind == 0 && me->sad16x16Many != nullptr;
    const QelBlockMeasureFn measure = me->sad[kind];
    // Only the point itself is kept: its offsets and bit are read back for
    // the one that wins.
    auto add = [&](const DiamondPoint& p)
    {
        if (inside || InBounds(me, cx + p.dx, cy + p.dy))
        {
            points[n] = &p;
            // The address is formed after the bounds test, so a rejected point takes no slot in
            // the arrays and isn't measured.
            blocks[n] = at + rowOffset[p.dy + 2] + p.dx;
            cost[n++] = bitsX[p.dx + 2] + bitsY[p.dy + 2];
        }
    };
    auto take = [&]
    {
        if (grouped)
            me->sad16x16Many(me->org, me->orgPitch, blocks, uint32_t(pitch), n, sads);
        else
            for (uint32_t i = 0; i < n; ++i)
                sads[i] = measure(me->org, me->orgPitch, blocks[i], uint32_t(pitch));
        const DiamondPoint* won = nullptr;
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t c = sads[i] + cost[i];
            if (c < best)
            {
                best = c;
                won = points[i];
            }
        }
        // Emptied before either return, so that the next step collects its points from slot 0.
        n = 0;
        // Zero means that no point beat the best cost. The centre and *out stay as they were, and
        // the loop below ends.
        if (won == nullptr)
            return 0u;
        cx += won->dx;
        cy += won->dy;
        *out = {int16_t(cx), int16_t(cy)};
        // The winner's bit selects the points of the next step.
        return uint32_t(won->bit);
    };
    centre();
    // The first step takes all eight points, written out so that their
    // offsets are constants; a later one those its table lists.
    for (const DiamondPoint& p : kDiamond)
        add(p);
    uint32_t moved = take();
    for (uint32_t k = 1; moved != 0; ++k)
    {
        // The tables are renewed before the step limit is tested, because the final cross needs
        // them for the new centre even when the limit ends the loop here. When nothing moved, they
        // still fit.
        centre();
        if (k == me->maxDiamondIter)
            break;
        // `moved` has one bit set, whose position is the winner's index; the loop condition keeps
        // out zero, for which __builtin_ctz is undefined. A value of 8 gives entry 3, the points
        // to measure after a move to the left.
        const DiamondStep& step = kDiamondSteps[uint32_t(__builtin_ctz(moved))];
        for (uint32_t i = 0; i < step.n; ++i)
            add(kDiamond[step.points[i]]);
        moved = take();
    }
    // Diamond moves change x + y by an even amount, so these neighbours at distance one can't have
    // been measured by the steps before. Their bit is zero, and the result of take() isn't needed,
    // since `best` and *out are already updated.
    for (const DiamondPoint& p : kCross)
        add(p);
    take();
    return best;
}

uint32_t QelMEFullIntSearch_(QelMECtx* me, QelMv mvp, QelMv* out, uint32_t kind, uint32_t lambda,
                             QelMv start, uint32_t startCost, int32_t x0, int32_t x1, int32_t y0,
                             int32_t y1)
{
    // The window never reaches past the block's bounds, whichever start the
    // predictor step chose for this partition.
    x0 = std::max(x0, me->blkMinX - start.x);
    // The window is given relative to the start, so the bounds are made relative as well before
    // they are compared. If nothing remains, the loops don't run and the start is returned with
    // its own cost.
    x1 = std::min(x1, me->blkMaxX - start.x);
    y0 = std::max(y0, me->blkMinY - start.y);
    y1 = std::min(y1, me->blkMaxY - start.y);
    uint32_t best = startCost;
    *out = start;
    // Goes column by column, and a later point must be strictly cheaper. The order therefore
    // decides between equal costs, with the start ahead of them all.
    for (int32_t dx = x0; dx <= x1; ++dx)
        for (int32_t dy = y0; dy <= y1; ++dy)
        {
            const int32_t x = start.x + dx, y = start.y + dy;
            const uint32_t cost = IntCost(me, kind, x, y, mvp, lambda);
            if (cost < best)
            {
                best = cost;
                *out = {int16_t(x), int16_t(y)};
            }
        }
    return best;
}

uint32_t QelMEIntSearch16x16_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                              const QelMb* mb, const QelFrameList* frameList, uint32_t lambda,
                              QelMv start, uint32_t startCost, int32_t x0, int32_t x1, int32_t y0,
                              int32_t y1)
{
    // The start and its cost come from the caller, so its predictor step must have worked with
    // this same block and me->mvp16x16.
    QelMESetBlock_(me, sqLyrData, slice, mb, frameList, 0, 0, 0);
    QelMv v;
    const uint32_t cost =
        me->intSearch(me, me->mvp16x16, &v, 0, lambda, start, startCost, x0, x1, y0, y1);
    // The one vector is stored for all entries, in quarter samples, so that later steps can read
    // it by quarter as for the other shapes.
    for (QelMv& m : me->mv16x16)
        m = Whole4(v);
    me->cost16x16 = cost;
    std::fill(std::begin(me->refIdx16x16), std::end(me->refIdx16x16), 0);
    return cost;
}

uint32_t QelMEIntSearch16x8_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                             uint32_t q, uint32_t lambda, QelMv mvp, int32_t x0, int32_t x1,
                             int32_t y0, int32_t y1)
{
    // `q` is the partition's first quarter, 0 or 2. Just the bounds are set here: me->org and the
    // reference pointers must already be at this partition, or the search would measure another
    // block.
    QelMESetBlockBounds_(me, sqLyrData, slice->mbX, slice->mbY, 0, QuadY(q), 1);
    QelMv start, v;
    const uint32_t c0 = QelMEPredictorFind_(me, sqLyrData, slice, mvp, &start, 1, lambda);
    const uint32_t cost = me->intSearch(me, mvp, &v, 1, lambda, start, c0, x0, x1, y0, y1);
    // The vector goes to both quarters the partition covers, while the cost has one entry per
    // partition: q = 2 fills vectors 2 and 3 and cost 1.
    me->mv16x8[q] = me->mv16x8[q + 1] = Whole4(v);
    me->cost16x8[q / 2] = cost;
    me->refIdx16x8[q] = me->refIdx16x8[q + 1] = 0;
    return cost;
}

uint32_t QelMEIntSearch8x16_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                             uint32_t p, uint32_t lambda, int32_t x0, int32_t x1, int32_t y0,
                             int32_t y1)
{
    // As with 16x8, the block pointers must already be at this half. `p` is 0 or 1, and
    // me->mvp8x16[p] has to be filled before the call.
    QelMESetBlockBounds_(me, sqLyrData, slice->mbX, slice->mbY, QuadX(p), 0, 2);
    QelMv start, v;
    const QelMv mvp = me->mvp8x16[p];
    const uint32_t c0 = QelMEPredictorFind_(me, sqLyrData, slice, mvp, &start, 2, lambda);
    const uint32_t cost = me->intSearch(me, mvp, &v, 2, lambda, start, c0, x0, x1, y0, y1);
    // The left half covers quarters 0 and 2 and the right one 1 and 3, hence p and p + 2.
    me->mv8x16[p] = me->mv8x16[p + 2] = Whole4(v);
    me->cost8x16[p] = cost;
    me->refIdx8x16[p] = me->refIdx8x16[p + 2] = 0;
    return cost;
}

uint32_t QelMEIntSearch8x8_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                            const QelMb* mb, const QelFrameList* frameList, uint32_t q,
                            uint32_t lambda, QelMv mvp, int32_t x0, int32_t x1, int32_t y0,
                            int32_t y1)
{
    // Unlike the 16x8 and 8x16 searches, this sets the block pointers too, so quarters can be
    // searched without setting the block up first.
    QelMESetBlock_(me, sqLyrData, slice, mb, frameList, QuadX(q), QuadY(q), 3);
    QelMv start, v;
    const uint32_t c0 = QelMEPredictorFind_(me, sqLyrData, slice, mvp, &start, 3, lambda);
    const uint32_t cost = me->intSearch(me, mvp, &v, 3, lambda, start, c0, x0, x1, y0, y1);
    for (QelMv& m : me->mv8x8[q])
        m = Whole4(v);
    me->cost8x8[q] = cost;
    me->refIdx8x8[q] = 0;
    // The four blocks of the quarter go into the neighbour cache at once, so that predictors
    // derived for later quarters see this vector. Quarters are best searched in ascending order
    // for that reason.
    for (uint32_t b = 0; b < 4; ++b)
        PutCache(slice, 4 * q + b, Whole4(v));
    return cost;
}

uint32_t QelMESub8x8BlkIntSearch_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                  QelSlice* slice, const QelMb* mb, const QelFrameList* frameList,
                                  uint32_t q, uint32_t s, uint32_t kind, uint32_t lambda, QelMv mvp,
                                  int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    QEL_ASSERT(kind == 4 || kind == 5);
    const uint32_t offX = QuadX(q) + 4 * (s & 1), offY = QuadY(q) + 4 * (s >> 1);
    QelMESetBlock_(me, sqLyrData, slice, mb, frameList, offX, offY, kind);
    QelMv start, v;
    const uint32_t c0 = QelMEPredictorFind_(me, sqLyrData, slice, mvp, &start, kind, lambda);
    const uint32_t cost = me->intSearch(me, mvp, &v, kind, lambda, start, c0, x0, x1, y0, y1);
    // `s` is the partition's first 4x4 block. An 8x4 one also covers the block to its right, an
    // 4x8 one the block below, and both get the vector. The neighbour cache isn't updated here.
    const uint32_t second = kind == 4 ? s + 1 : s + 2;
    if (kind == 4)
    {
        me->mv8x4[q][s] = me->mv8x4[q][second] = Whole4(v);
        me->cost8x4[q][s] = cost;
        me->refIdx8x4[q] = 0;
    }
    else
    {
        me->mv4x8[q][s] = me->mv4x8[q][second] = Whole4(v);
        me->cost4x8[q][s] = cost;
        me->refIdx4x8[q] = 0;
    }
    return cost;
}

uint32_t QelMEIntSearch4x4_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData, QelSlice* slice,
                            const QelMb* mb, const QelFrameList* frameList, uint32_t q, uint32_t b,
                            uint32_t lambda, QelMv mvp, int32_t x0, int32_t x1, int32_t y0,
                            int32_t y1)
{
    // Block b = 3 of quarter 1 starts at x = 8 + 4 = 12, y = 0 + 4 = 4.
    const uint32_t offX = QuadX(q) + 4 * (b & 1), offY = QuadY(q) + 4 * (b >> 1);
    QelMESetBlock_(me, sqLyrData, slice, mb, frameList, offX, offY, 6);
    QelMv start, v;
    const uint32_t c0 = QelMEPredictorFind_(me, sqLyrData, slice, mvp, &start, 6, lambda);
    const uint32_t cost = me->intSearch(me, mvp, &v, 6, lambda, start, c0, x0, x1, y0, y1);
    me->mv4x4[q][b] = Whole4(v);
    me->cost4x4[q][b] = cost;
    me->refIdx4x4[q] = 0;
    return cost;
}

uint32_t QelMEIntSearchSub8x8Blk_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                  QelSlice* slice, const QelMb* mb, const QelFrameList* frameList,
                                  uint32_t q, uint32_t lambda, uint8_t* subType, int32_t x0,
                                  int32_t x1, int32_t y0, int32_t y1)
{
    uint32_t sum = 0;
    for (uint32_t b = 0; b < 4; ++b)
    {
        // The predictor depends on the vectors of neighbouring blocks, including those just
        // searched in this quarter. Deriving all four up front would use outdated cache entries.
        QelDeriveMVP(slice->nbMv, slice->nbRef, QEL_MVP_SHAPE_SUB, 0, q, b, 0, &me->mvp4x4[q][b]);
        sum += QelMEIntSearch4x4_(me, sqLyrData, slice, mb, frameList, q, b, lambda,
                                  me->mvp4x4[q][b], x0, x1, y0, y1);
        // Must come before the next turn of the loop, whose predictor reads it. On return the
        // cache holds the four 4x4 vectors of this quarter.
        PutCache(slice, 4 * q + b, me->mv4x4[q][b]);
    }
    *subType = 3;
    return sum;
}

// Looks for 8x8 quarters that ended with equal vectors and references and prices them as one
// larger partition without measuring again: the samples are the same, so just the bits change.
// sum8x8 must include the quarters' vector bits, or the unsigned subtractions could wrap.
void QelMEIntMerge8x8Blks_(QelMECtx* me, QelMb* mb, uint32_t sum8x8, const uint32_t cost8x8[4],
                           uint32_t* best16x16, uint32_t* best, uint32_t lambda)
{
    QelMv m[4];
    uint8_t r[4];
    uint32_t bits[4];
    for (uint32_t q = 0; q < 4; ++q)
    {
        m[q] = me->mv8x8[q][0];
        r[q] = me->refIdx8x8[q];
        bits[q] = Bits(m[q].x - me->mvp8x8[q].x) + Bits(m[q].y - me->mvp8x8[q].y);
    }
    // Equal pairs side by side allow 16x8, equal pairs one above the other 8x16, and both together
    // mean that all four quarters agree.
    const bool rows = r[0] == r[1] && r[2] == r[3] && Equal(m[0], m[1]) && Equal(m[2], m[3]);
    const bool cols = r[0] == r[2] && r[1] == r[3] && Equal(m[0], m[2]) && Equal(m[1], m[3]);
    if (rows && cols)
    {
        for (int8_t& ref : mb->ref_idx_l0)
            ref = int8_t(me->refIdx16x16[0]);
        // The 16x16 search has already found and priced this vector, so there is nothing to gain.
        if (Equal(me->mv16x16[0], m[0]))
            return;
        // The bits of quarters 1 to 3 and 8 more come off, which leaves the first quarter's vector
        // paid for. With lambda 4 and bits 3, 3 and 1 the saving is 4 * 15 = 60.
        const uint32_t cost = sum8x8 - lambda * (bits[1] + bits[2] + bits[3] + 8);
        if (cost < *best)
        {
            mb->mb_type = 0;
            *best = *best16x16 = me->cost16x16 = cost;
            me->mv16x16[0] = m[0];
        }
    }
    else if (cols)
    {
        me->mv8x16[0] = m[0];
        me->mv8x16[1] = m[1];
        // Two vectors remain, so the bits of the upper two quarters and 6 more come off. With a
        // sum of 1000, lambda 4 and bits 5 and 3, the cost is 1000 - 4 * 14 = 944.
        const uint32_t cost = sum8x8 - lambda * (bits[0] + bits[1] + 6);
        if (cost < *best)
        {
            mb->mb_type = 2;
            // References are listed by quarter, and the columns are quarters 0 and 2, 1 and 3, so
            // the two values alternate.
            const int8_t refs[4] = {int8_t(r[0]), int8_t(r[1]), int8_t(r[0]), int8_t(r[1])};
            std::copy(refs, refs + 4, mb->ref_idx_l0);
            *best = cost;
            // A half's cost is that of its two quarters less one vector's bits and 2 more. The
            // halves thus drop 4 such bits between them, against the 6 taken from the total.
            me->cost8x16[0] = cost8x8[0] + cost8x8[2] - lambda * (bits[0] + 2);
            me->cost8x16[1] = cost8x8[1] + cost8x8[3] - lambda * (bits[1] + 2);
        }
    }
    else if (rows)
    {
        me->mv16x8[0] = m[0];
        me->mv16x8[2] = m[2];
        // The same saving for the upper and lower halves, whose first quarters are 0 and 2. Their
        // vectors are stored at those indices, while the costs use 0 and 1.
        const uint32_t cost = sum8x8 - lambda * (bits[0] + bits[2] + 6);
        if (cost < *best)
        {
            mb->mb_type = 1;
            const int8_t refs[4] = {int8_t(r[0]), int8_t(r[0]), int8_t(r[2]), int8_t(r[2])};
            std::copy(refs, refs + 4, mb->ref_idx_l0);
            *best = cost;
            me->cost16x8[0] = cost8x8[0] + cost8x8[1] - lambda * (bits[0] + 2);
            me->cost16x8[1] = cost8x8[2] + cost8x8[3] - lambda * (bits[2] + 2);
        }
    }
}
