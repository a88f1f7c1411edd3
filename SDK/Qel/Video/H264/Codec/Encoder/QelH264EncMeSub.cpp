// Sub-sample refinement: half-sample points read one of the four planes,
// quarter-sample points the rounded average of two of them, measured as
// it is formed.
#include <algorithm>

#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{

// Coordinates are in quarter samples. With both even, bit 1 of x and of y selects the plane and
// the rest gives the position. For (6, -2) the plane is 1 + 2 = 3, the column 1 and the row -1, as
// the shift rounds down. An odd component needs an average of two planes and goes to lumaSad.
uint32_t PointSad(QelMECtx* me, uint32_t kind, int32_t x, int32_t y)
{
    if (((x | y) & 1) == 0)
    {
        const uint8_t* block =
            me->ref[((x >> 1) & 1) + (y & 2)] + ptrdiff_t(y >> 2) * me->refPitch + (x >> 2);
        return me->sad[kind](me->org, me->orgPitch, block, uint32_t(me->refPitch));
    }
    return me->lumaSad(me->ref, me->refPitch, {int16_t(x), int16_t(y)}, me->org, me->orgPitch,
                       kind);
}

// The half-sample step: its centre is a whole-sample vector and its steps
// are 2, so no candidate has both components odd.
bool HalfStep(QelMECtx* me, uint32_t* best, uint32_t kind, int32_t predX, int32_t predY,
              int32_t nTempMVx, int32_t nTempMVy, QelMv* out, uint32_t lambda)
{
    QEL_ASSERT(!((nTempMVx)&1 && (nTempMVy)&1));
    // The search works on 32-bit coordinates, so the vector is unpacked and repacked around it. If
    // the point loses, the same vector is written back.
    int32_t x = out->x, y = out->y;
    const bool took =
        QelMEQPelSearch_(me, best, kind, predX, predY, nTempMVx, nTempMVy, &x, &y, lambda) != 0;
    *out = {int16_t(x), int16_t(y)};
    return took;
}

// As HalfStep, but both components may be odd here, so there is no such check.
bool QuarterStep(QelMECtx* me, uint32_t* best, uint32_t kind, int32_t predX, int32_t predY,
                 int32_t x, int32_t y, QelMv* out, uint32_t lambda)
{
    int32_t ox = out->x, oy = out->y;
    const bool took = QelMEQPelSearch_(me, best, kind, predX, predY, x, y, &ox, &oy, lambda) != 0;
    *out = {int16_t(ox), int16_t(oy)};
    return took;
}

// The small diamond in units of its step: four sides, then the two corners
// beside the winning side (left, right, up, down).
constexpr int32_t kDiamondSides[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
// The first index is the winning side's position in kDiamondSides, so the two tables must keep the
// same order. Side 1, right, leads to (1, 1) and (1, -1).
constexpr int32_t kDiamondCorners[4][2][2] = {
    {{-1, 1}, {-1, -1}}, {{1, 1}, {1, -1}}, {{-1, -1}, {1, -1}}, {{-1, 1}, {1, 1}}};

// Four neighbours at distance `step`, then the two corners beside the
// winner.
template <typename Step> void SmallDiamond(QelMv centre, int32_t step, Step evaluate)
{
    // The centre is a copy. evaluate may move the caller's vector on a gain, and the remaining
    // points must still be laid out round the old centre.
    const int32_t x = centre.x, y = centre.y;
    int winner = -1;
    // Each accepted point lowers the best cost, so the last one accepted is the cheapest side.
    for (int i = 0; i < 4; ++i)
        if (evaluate(x + step * kDiamondSides[i][0], y + step * kDiamondSides[i][1]))
            winner = i;
    // If no side improves on the centre, the corners are not measured at all.
    if (winner >= 0)
        for (const auto& c : kDiamondCorners[winner])
            evaluate(x + step * c[0], y + step * c[1]);
}

// The half-sample small diamond of a 16x16 block: every point reads one of
// the four planes, so each group (the sides, then the winner's corners) is
// measured at once and taken in order, as SmallDiamond takes them.
void HalfDiamond16x16(QelMECtx* me, uint32_t* best, int32_t predX, int32_t predY, QelMv* out,
                      uint32_t lambda)
{
    // Saved before the first group can change *out, so that the corners are placed round the same
    // centre as the sides. The centre must be a whole-sample vector: steps of 2 then keep both
    // components even, and each point can be read straight from a plane.
    const int32_t x = out->x, y = out->y;
    // Measures up to four points and returns the index of the last that lowered *best, or -1 if
    // none did.
    auto group = [&](const int32_t(*steps)[2], uint32_t n)
    {
        const uint8_t* blocks[4];
        int32_t px[4], py[4];
        uint32_t sads[4];
        for (uint32_t i = 0; i < n; ++i)
        {
            px[i] = x + 2 * steps[i][0];
            py[i] = y + 2 * steps[i][1];
            // The same choice of plane as in PointSad: from (0, 0) the right side (2, 0) reads
            // plane 1 and the corner (2, 2) plane 3.
            blocks[i] = me->ref[((px[i] >> 1) & 1) + (py[i] & 2)] +
                        ptrdiff_t(py[i] >> 2) * me->refPitch + (px[i] >> 2);
        }
        QelMESads16x16_(me, blocks, n, sads);
        int winner = -1;
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t cost =
                sads[i] + lambda * (QelMEMvBits(px[i] - predX) + QelMEMvBits(py[i] - predY));
            // The comparison is strict, so a tie keeps the earlier point, and the centre before
            // all others.
            if (cost < *best)
            {
                *best = cost;
                *out = {int16_t(px[i]), int16_t(py[i])};
                winner = int(i);
            }
        }
        return winner;
    };
    const int winner = group(kDiamondSides, 4);
    if (winner >= 0)
        group(kDiamondCorners[winner], 2);
}

// The quarter-sample small diamond as HalfDiamond16x16 takes the half
// one, its points' predictions formed as they are measured.
void QuarterDiamond(QelMECtx* me, uint32_t* best, uint32_t kind, int32_t predX, int32_t predY,
                    QelMv* out, uint32_t lambda)
{
    // The centre is the half-sample winner if there was one, otherwise the start vector.
    const int32_t x = out->x, y = out->y;
    auto group = [&](const int32_t(*steps)[2], uint32_t n)
    {
        QelMv mvs[4];
        uint32_t sads[4];
        for (uint32_t i = 0; i < n; ++i)
            mvs[i] = {int16_t(x + steps[i][0]), int16_t(y + steps[i][1])};
        // No null check here: the caller takes this path only when lumaSadMany is set.
        me->lumaSadMany(me->ref, me->refPitch, mvs, n, me->org, me->orgPitch, kind, sads);
        int winner = -1;
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t cost =
                sads[i] + lambda * (QelMEMvBits(mvs[i].x - predX) + QelMEMvBits(mvs[i].y - predY));
            if (cost < *best)
            {
                *best = cost;
                *out = mvs[i];
                winner = int(i);
            }
        }
        return winner;
    };
    const int winner = group(kDiamondSides, 4);
    if (winner >= 0)
        group(kDiamondCorners[winner], 2);
}

} // namespace

// Tries one point: its SAD plus lambda times the bits of its distance from the predictor. Returns
// 1 and writes the outputs only if the point is strictly cheaper than *best; otherwise they keep
// their values.
int32_t QelMEQPelSearch_(QelMECtx* me, uint32_t* best, uint32_t kind, int32_t predX, int32_t predY,
                         int32_t x, int32_t y, int32_t* outX, int32_t* outY, uint32_t lambda)
{
    const uint32_t cost =
        PointSad(me, kind, x, y) + lambda * (QelMEMvBits(x - predX) + QelMEMvBits(y - predY));
    if (cost >= *best)
        return 0;
    *best = cost;
    *outX = x;
    *outY = y;
    return 1;
}

// Two small diamonds, the half-sample one first and the quarter-sample one round its winner.
// startCost must be on the same scale as the point costs, SAD plus weighted vector bits, because
// the start itself is not measured again. With both steps switched off, start and startCost come
// back unchanged.
uint32_t QelMEDiaSubPelSearch_(QelMECtx* me, QelMv start, QelMv* out, uint32_t startCost,
                               int32_t predX, int32_t predY, uint32_t kind, uint32_t lambda)
{
    uint32_t best = startCost;
    *out = start;
    // The grouped form needs a 16x16 block and a start whose fraction is zero. Other blocks and
    // starts go through SmallDiamond point by point.
    if (me->halfPel && kind == 0 && (start.x & 3) == 0 && (start.y & 3) == 0)
        HalfDiamond16x16(me, &best, predX, predY, out, lambda);
    else if (me->halfPel)
        SmallDiamond(*out, 2,
                     [&](int32_t x, int32_t y)
                     { return HalfStep(me, &best, kind, predX, predY, x, y, out, lambda); });
    // Without the grouped kernel the same diamond is walked point by point through lumaSad.
    if (me->quarterPel && me->lumaSadMany != nullptr)
        QuarterDiamond(me, &best, kind, predX, predY, out, lambda);
    else if (me->quarterPel)
        SmallDiamond(*out, 1,
                     [&](int32_t x, int32_t y)
                     { return QuarterStep(me, &best, kind, predX, predY, x, y, out, lambda); });
    return best;
}

// Measures the full 3x3 grid at half-sample distance and then the 3x3 grid at quarter-sample
// distance round its winner: 18 points with both steps on, against at most 12 for the diamonds.
uint32_t QelMEFullSubPelSearch_(QelMECtx* me, QelMv start, QelMv* out, uint32_t startCost,
                                int32_t predX, int32_t predY, uint32_t kind, uint32_t lambda)
{
    uint32_t best = startCost;
    *out = start;
    // A step that is switched off shrinks to a grid of one point, so its loops still run once, at
    // the centre.
    const int32_t h = me->halfPel ? 1 : 0, q = me->quarterPel ? 1 : 0;
    for (int32_t dx = -2 * h; dx <= 2 * h; dx += 2)
        for (int32_t dy = -2 * h; dy <= 2 * h; dy += 2)
            HalfStep(me, &best, kind, predX, predY, start.x + dx, start.y + dy, out, lambda);
    // Copied before the loops, since QuarterStep may change *out and the grid must not move with
    // it.
    const int32_t bx = out->x, by = out->y;
    for (int32_t dx = -q; dx <= q; ++dx)
        for (int32_t dy = -q; dy <= q; ++dy)
            QuarterStep(me, &best, kind, predX, predY, bx + dx, by + dy, out, lambda);
    return best;
}

// Walks from the incoming vector in quarter-sample steps, taking the cheapest of the sides each
// round. The incoming vector also serves as predictor, so the bits charged grow with the distance
// from it. At most 8 rounds, so the result lies no more than 8 quarter samples away in total.
uint32_t QelMESubSearchEl(QelMECtx* me, QelMv* mv, uint32_t cost, uint32_t kind, uint32_t lambda)
{
    const int32_t px = mv->x, py = mv->y;
    uint32_t best = cost;
    QelMv c = *mv;
    bool left = true, right = true, up = true, down = true;
    for (int round = 0; round < 8; ++round)
    {
        // b collects the round's winner while c stays the centre for all four points. If the two
        // are equal afterwards, no side was cheaper and the walk ends.
        QelMv b = c;
        if (left)
            QuarterStep(me, &best, kind, px, py, c.x - 1, c.y, &b, lambda);
        if (right)
            QuarterStep(me, &best, kind, px, py, c.x + 1, c.y, &b, lambda);
        if (up)
            QuarterStep(me, &best, kind, px, py, c.x, c.y - 1, &b, lambda);
        if (down)
            QuarterStep(me, &best, kind, px, py, c.x, c.y + 1, &b, lambda);
        if (b.x == c.x && b.y == c.y)
            break;
        // The side facing back is the previous centre, which has already lost to the new one, so
        // it is not measured again. After a step right, from x = 4 to x = 5, the left point x = 4
        // is left out.
        left = right = up = down = true;
        if (b.x > c.x)
            left = false;
        else if (b.x < c.x)
            right = false;
        else if (b.y < c.y)
            down = false;
        else
            up = false;
        c = b;
    }
    *mv = c;
    return best;
}

namespace
{

// Writes the vector only; the reference index in the cache stays as it was.
void PutCache(QelSlice* slice, uint32_t blk, QelMv v)
{
    slice->nbMv[QelTblMVIdx[blk]] = v;
}

bool Same(QelMv a, QelMv b)
{
    return a.x == b.x && a.y == b.y;
}

} // namespace

// Refines each partition of the type already chosen, from its whole-sample vector and cost, and
// stores the results back in me. *best is lowered only on a gain. It may change sub_mb_type, and
// mb_type when the skip wins, so reference indices must be set after it.
uint32_t QelMESubPelSearchAllPartition_(QelMECtx* me, const QelH264EncSLyrData* sqLyrData,
                                        QelSlice* slice, QelMb* mb, const QelFrameList* frameList,
                                        uint32_t lambda, uint32_t* best, uint32_t skipCost)
{
    // The block pointers must be moved to the partition before the search, because the kernels
    // read me->org and me->ref directly.
    auto refine = [&](uint32_t offX, uint32_t offY, uint32_t kind, QelMv start, uint32_t cost,
                      QelMv pred, QelMv* v)
    {
        QelMESetBlock_(me, sqLyrData, slice, mb, frameList, offX, offY, kind);
        return me->subPelSearch(me, start, v, cost, pred.x, pred.y, kind, lambda);
    };
    uint32_t c = 0;
    QelMv v;
    switch (mb->mb_type)
    {
    case 0:
    {
        // For 16x16 the refined vector is stored only when it beats *best; the other shapes store
        // theirs in any case.
        const uint32_t r = refine(0, 0, 0, me->mv16x16[0], me->cost16x16, me->mvp16x16, &v);
        if (r < *best)
        {
            *best = r;
            for (QelMv& m : me->mv16x16)
                m = v;
        }
        c = r;
        break;
    }
    case 1:
        for (uint32_t k = 0; k < 2; ++k)
        {
            c += refine(0, 8 * k, 1, me->mv16x8[2 * k], me->cost16x8[k], me->mvp16x8[k], &v);
            // The vectors are kept per quarter, so the upper half fills entries 0 and 1 and the
            // lower half 2 and 3.
            me->mv16x8[2 * k] = me->mv16x8[2 * k + 1] = v;
            if (k == 0)
                PutCache(slice, 2, v);
        }
        break;
    case 2:
        for (uint32_t k = 0; k < 2; ++k)
        {
            c += refine(8 * k, 0, 2, me->mv8x16[k], me->cost8x16[k], me->mvp8x16[k], &v);
            // The left half fills entries 0 and 2, the right half 1 and 3.
            me->mv8x16[k] = me->mv8x16[k + 2] = v;
            if (k == 0)
                PutCache(slice, 1, v);
        }
        break;
    case 3:
    case 4:
    {
        // These carry over from quarter to quarter and limit how later 4x4 quarters may be
        // simplified. One that turned into 4x8 bars 8x4 from then on, the reverse holds too, and
        // one that fits neither bars both.
        bool rowsOk = true, colsOk = true;
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint32_t qx = 8 * (q & 1), qy = 8 * (q >> 1);
            switch (mb->sub_mb_type[q])
            {
            case 0:
                c += refine(qx, qy, 3, me->mv8x8[q][0], me->cost8x8[q], me->mvp8x8[q], &v);
                for (QelMv& m : me->mv8x8[q])
                    m = v;
                // All four 4x4 blocks of the quarter get the vector in the neighbour cache.
                for (uint32_t b = 0; b < 4; ++b)
                    PutCache(slice, 4 * q + b, v);
                break;
            case 1:
                for (uint32_t s : {0u, 2u})
                {
                    // s is 0 or 2, so the lower half starts at 2 * 2 = 4 rows into the quarter.
                    // Both halves share the quarter's 8x8 predictor.
                    c += refine(qx, qy + 2 * s, 4, me->mv8x4[q][s], me->cost8x4[q][s],
                                me->mvp8x8[q], &v);
                    me->mv8x4[q][s] = me->mv8x4[q][s + 1] = v;
                }
                break;
            case 2:
                for (uint32_t s : {0u, 1u})
                {
                    // s is 0 or 1, so the right half starts 4 columns in.
                    c += refine(qx + 4 * s, qy, 5, me->mv4x8[q][s], me->cost4x8[q][s],
                                me->mvp8x8[q], &v);
                    me->mv4x8[q][s] = me->mv4x8[q][s + 2] = v;
                }
                break;
            case 3:
            {
                QelMv w[4];
                for (uint32_t b = 0; b < 4; ++b)
                {
                    // Unlike the larger sub-shapes, each 4x4 block has a predictor of its own.
                    c += refine(qx + 4 * (b & 1), qy + 4 * (b >> 1), 6, me->mv4x4[q][b],
                                me->cost4x4[q][b], me->mvp4x4[q][b], &w[b]);
                    me->mv4x4[q][b] = w[b];
                    PutCache(slice, 4 * q + b, w[b]);
                }
                // Equal vectors side by side allow two 8x4 blocks, equal vectors one above the
                // other two 4x8 blocks. Vectors a, b, a, b pass the second test only.
                const bool rows = rowsOk && Same(w[0], w[1]) && Same(w[2], w[3]);
                const bool cols = colsOk && Same(w[0], w[2]) && Same(w[1], w[3]);
                const QelMv* p = me->mvp4x4[q];
                auto bits = [&](uint32_t b)
                { return QelMEMvBits(w[b].x - p[b].x) + QelMEMvBits(w[b].y - p[b].y); };
                if (rows && cols)
                {
                    // Four equal vectors make one 8x8 block. This also needs both flags, so an
                    // earlier quarter that was simplified to a rectangle or left as 4x4 prevents
                    // it.
                    mb->sub_mb_type[q] = 0;
                    // The index moves with the sub-type, because the final reference indices are
                    // read from the array that belongs to it.
                    me->refIdx8x8[q] = me->refIdx4x4[q];
                    for (QelMv& m : me->mv8x8[q])
                        m = w[0];
                }
                else if (cols)
                {
                    mb->sub_mb_type[q] = 2;
                    me->mv4x8[q][0] = me->mv4x8[q][2] = w[0];
                    me->mv4x8[q][1] = me->mv4x8[q][3] = w[1];
                    me->refIdx4x8[q] = me->refIdx4x4[q];
                    // Two of the four vectors need no coding any more, so their bits are taken
                    // off. With lambda 4 and bits of 3 and 5, c drops by 32.
                    c -= lambda * (bits(0) + bits(1));
                    rowsOk = false;
                }
                else if (rows)
                {
                    mb->sub_mb_type[q] = 1;
                    me->mv8x4[q][0] = me->mv8x4[q][1] = w[0];
                    me->mv8x4[q][2] = me->mv8x4[q][3] = w[2];
                    me->refIdx8x4[q] = me->refIdx4x4[q];
                    // Here blocks 0 and 2 stand for the two rows whose second vector falls away.
                    c -= lambda * (bits(0) + bits(2));
                    colsOk = false;
                }
                else
                    rowsOk = colsOk = false;
                break;
            }
            default:
                QEL_ASSERT(0);
            }
        }
        break;
    }
    default:
        QEL_ASSERT(0);
    }
    // Type 0 is left out because its case has already updated *best.
    if (mb->mb_type != 0 && c < *best)
        *best = c;
    // The last comparison, against the whole-macroblock skip prediction, whichever shape was
    // refined. If the skip is cheaper, the macroblock becomes type 0 at the skip vector, not type
    // 9.
    if (skipCost < *best)
    {
        *best = skipCost;
        mb->mb_type = 0;
        me->mv16x16[0] = me->mvSkip;
    }
    // This is the sum of the refined partitions even where *best stayed lower or the skip took
    // over; the cost of the decision is in *best.
    return c;
}
