// Boundary strengths, the plain edge filters and the two passes.
#include "QelDeblock.h"

#include "QelInterLayer.h"

#include <emmintrin.h>

#include <cstring>

#include "QelDeblockKernels.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"

const uint8_t tblVEdgeToBlkIdx[16] = {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15};
const uint8_t tblVEdgeToBlk8x8Idx[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
const uint8_t tblVEdgeToBlk4x4Idx[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
const uint8_t tblHEdgeToBlkIdx[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
const uint8_t tblHEdgeToBlk8x8Idx[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
const uint8_t tblHEdgeToBlk4x4Idx[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};

const uint8_t tblAlpha[52] = {0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                              0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                              15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                              71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t tblBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                             2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                             11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// tC0 for bS 1, 2 and 3, then 0: read at column (bS + 3) & 3.
const uint8_t tblTC0[52][4] = {
    {0, 0, 0, 0},    {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},
    {0, 0, 0, 0},    {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},
    {0, 0, 0, 0},    {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},
    {0, 0, 0, 0},    {0, 0, 0, 0},   {0, 0, 1, 0},   {0, 0, 1, 0},   {0, 0, 1, 0},
    {0, 0, 1, 0},    {0, 1, 1, 0},   {0, 1, 1, 0},   {1, 1, 1, 0},   {1, 1, 1, 0},
    {1, 1, 1, 0},    {1, 1, 1, 0},   {1, 1, 2, 0},   {1, 1, 2, 0},   {1, 1, 2, 0},
    {1, 1, 2, 0},    {1, 2, 3, 0},   {1, 2, 3, 0},   {2, 2, 3, 0},   {2, 2, 4, 0},
    {2, 3, 4, 0},    {2, 3, 4, 0},   {3, 3, 5, 0},   {3, 4, 6, 0},   {3, 4, 6, 0},
    {4, 5, 7, 0},    {4, 5, 8, 0},   {4, 6, 9, 0},   {5, 7, 10, 0},  {6, 8, 11, 0},
    {6, 8, 13, 0},   {7, 10, 14, 0}, {8, 11, 16, 0}, {9, 12, 18, 0}, {10, 13, 20, 0},
    {11, 15, 23, 0}, {13, 17, 25, 0}};

namespace
{

bool IsSingleVector(const QelMb* mb)
{
    return mb->mode >= QEL_CODEC_MB_FIRST_INTER && (mb->mb_type == 0 || mb->mb_type == 9);
}

// Motion rule between the blocks at edge-table positions pp (of p) and pq
// (of q): vectors 4 quarter samples apart, or other pictures.
bool MotionDiffers(const QelMb* p, uint32_t pp, const QelMb* q, uint32_t pq,
                   const uint8_t* blk8x8Idx, const uint8_t* blk4x4Idx)
{
    const QelMv& a = p->mv[4 * blk8x8Idx[pp] + blk4x4Idx[pp]];
    const QelMv& b = q->mv[4 * blk8x8Idx[pq] + blk4x4Idx[pq]];
    return a.x - b.x >= 4 || b.x - a.x >= 4 || a.y - b.y >= 4 || b.y - a.y >= 4 ||
           p->refPic[blk8x8Idx[pp]] != q->refPic[blk8x8Idx[pq]];
}

// The motion rule between two single-vector macroblocks, without
// branches: a component difference d is 4 or more apart exactly when
// d + 3 falls outside 0..6.
inline bool SingleVectorsDiffer(const QelMb* q, const QelMb* p)
{
    const QelMv a = q->mv[0], b = p->mv[0];
    return (static_cast<uint32_t>(a.x - b.x + 3) > 6) | (static_cast<uint32_t>(a.y - b.y + 3) > 6) |
           (q->refPic[0] != p->refPic[0]);
}

// Skipped and most 16x16 macroblocks: one vector, no residual. Their inner
// edges have no strength, and between two of them only the motion rule is
// left.
bool OneVectorNoResidual(const QelMb* mb)
{
    return QelDeblockKindOf(mb) == QEL_DEBLOCK_KIND_PLAIN;
}

// The same from the kind the decoder left, where it left one: the rest of
// the record stays out of the cache.
bool Plain(const QelMb* mb)
{
    const uint8_t kind = mb->deblockKind;
    return kind != QEL_DEBLOCK_KIND_UNSET ? kind == QEL_DEBLOCK_KIND_PLAIN
                                          : OneVectorNoResidual(mb);
}

int Clip3(int lo, int hi, int v)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

uint8_t Abs(int d)
{
    return QelTblAbsUI8[256 + d];
}
uint8_t Clip(int v)
{
    return QelTblClipUI8[256 + v];
}

// One line across an edge: s[-k * step] is p(k-1), s[k * step] is q(k).
template <bool Luma> void FilterLine(uint8_t* s, int64_t step, int alpha, int beta, int bS, int tc0)
{
    const int p0 = s[-step], p1 = s[-2 * step], q0 = s[0], q1 = s[step];
    if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta)
        return;
    if (Luma)
    {
        const int p2 = s[-3 * step], q2 = s[2 * step];
        const bool ap = Abs(p2 - p0) < beta, aq = Abs(q2 - q0) < beta;
        if (bS < 4)
        {
            const int tc = tc0 + ap + aq;
            const int delta = Clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
            s[-step] = Clip(p0 + delta);
            s[0] = Clip(q0 - delta);
            if (ap)
                s[-2 * step] = static_cast<uint8_t>(
                    p1 + Clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
            if (aq)
                s[step] = static_cast<uint8_t>(
                    q1 + Clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
            return;
        }
        const bool strong = Abs(p0 - q0) < (alpha >> 2) + 2;
        const int p3 = s[-4 * step], q3 = s[3 * step];
        if (ap && strong)
        {
            s[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            s[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
            s[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        }
        else
            s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
        if (aq && strong)
        {
            s[0] = static_cast<uint8_t>((q2 + 2 * q1 + 2 * q0 + 2 * p0 + p1 + 4) >> 3);
            s[step] = static_cast<uint8_t>((q2 + q1 + q0 + p0 + 2) >> 2);
            s[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        }
        else
            s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        return;
    }
    if (bS < 4)
    {
        const int tc = tc0 + 1;
        const int delta = Clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
        s[-step] = Clip(p0 + delta);
        s[0] = Clip(q0 - delta);
        return;
    }
    s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
}

// across: sample step across the edge; along: step from line to line.
void FilterLumaEdges(uint8_t* pix, int64_t across, int64_t along, const uint8_t* alpha,
                     const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS)
{
    for (int edge = 0; edge < 4; ++edge)
        for (int line = 0; line < 16; ++line)
        {
            const int i = 4 * edge + line / 4;
            if (bS[i] != 0)
                FilterLine<true>(pix + 4 * edge * across + line * along, across, alpha[edge != 0],
                                 beta[edge != 0], bS[i], tc0[i]);
        }
}

void FilterChromaEdges(uint8_t* pix, int64_t across, int64_t along, const uint8_t* alpha,
                       const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS)
{
    for (int edge = 0; edge < 2; ++edge)
        for (int line = 0; line < 8; ++line)
        {
            const int b = bS[8 * edge + line / 2];
            if (b != 0)
                FilterLine<false>(pix + 4 * edge * across + line * along, across, alpha[edge],
                                  beta[edge], b, tc0[4 * edge + line / 2]);
        }
}

} // namespace

void QelDeblockFilterLumaVerticalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                         const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS)
{
    FilterLumaEdges(pix, 1, pitch, alpha, beta, tc0, bS);
}
void QelDeblockFilterLumaHorizontalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                           const uint8_t* beta, const uint8_t* tc0,
                                           const uint8_t* bS)
{
    FilterLumaEdges(pix, pitch, 1, alpha, beta, tc0, bS);
}
void QelDeblockFilterChromaVerticalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                           const uint8_t* beta, const uint8_t* tc0,
                                           const uint8_t* bS)
{
    FilterChromaEdges(pix, 1, pitch, alpha, beta, tc0, bS);
}
void QelDeblockFilterChromaHorizontalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                             const uint8_t* beta, const uint8_t* tc0,
                                             const uint8_t* bS)
{
    FilterChromaEdges(pix, pitch, 1, alpha, beta, tc0, bS);
}

QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairVerticalEdge_C_)
{
    FilterChromaEdges(cb, 1, pitch, alpha, beta, tc0, bS);
    FilterChromaEdges(cr, 1, pitch, alpha + 2, beta + 2, tc0 + 8, bS);
}
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairHorizontalEdge_C_)
{
    FilterChromaEdges(cb, pitch, 1, alpha, beta, tc0, bS);
    FilterChromaEdges(cr, pitch, 1, alpha + 2, beta + 2, tc0 + 8, bS);
}

void QelGetInternalEdgeBs_C_(const QelMb* mb, const uint8_t* blkIdx, const uint8_t* blk8x8Idx,
                             const uint8_t* blk4x4Idx, uint8_t direction, uint32_t sMode,
                             uint8_t* bS)
{
    const bool iBl = mb->mode == QEL_CODEC_MB_I_BL;
    if (mb->mode <= 9 || (iBl && sMode == QEL_H264_SMODE_OneToOne))
    {
        memset(bS, 3, 12);
        return;
    }
    for (uint32_t e = 1; e < 4; ++e)
        for (uint32_t s = 0; s < 4; ++s)
        {
            const uint32_t pp = 4 * (e - 1) + s, pq = 4 * e + s;
            const bool coef = mb->totalCoeffRef[blkIdx[pp]] || mb->totalCoeffRef[blkIdx[pq]];
            uint8_t v = coef ? (iBl ? 1 : 2) : 0;
            if (!iBl && v == 0 && mb->residual_prediction_flag)
            {
                const uint32_t rp = direction ? 4 * s + e - 1 : pp;
                const uint32_t rq = direction ? 4 * s + e : pq;
                if (mb->residualNonZero[rp] || mb->residualNonZero[rq])
                    v = 2;
            }
            if (!iBl && v == 0 && !IsSingleVector(mb) &&
                MotionDiffers(mb, pp, mb, pq, blk8x8Idx, blk4x4Idx))
                v = 1;
            bS[pp] = v;
        }
}

void QelGetSliceBoundaryBs_(const QelMb* q, const QelMb* p, const uint8_t* blkIdx,
                            const uint8_t* blk8x8Idx, const uint8_t* blk4x4Idx, uint8_t direction,
                            uint32_t sMode, uint8_t* bS)
{
    // residualNonZero entries next to the edge: q's at s (or 4s), p's at
    // 12 + s (or 4s + 3).
    auto qRes = [&](uint32_t s) { return q->residualNonZero[direction ? 4 * s : s]; };
    auto pRes = [&](uint32_t s) { return p->residualNonZero[direction ? 4 * s + 3 : 12 + s]; };
    if (q->mode < QEL_CODEC_MB_FIRST_INTER || p->mode < QEL_CODEC_MB_FIRST_INTER)
    {
        memset(bS, 4, 4);
        if (sMode == QEL_H264_SMODE_OneToOne)
            return;
        const bool qBl = q->mode == QEL_CODEC_MB_I_BL, pBl = p->mode == QEL_CODEC_MB_I_BL;
        for (uint32_t s = 0; s < 4; ++s)
        {
            if (qBl && pBl)
                bS[s] = q->totalCoeffRef[blkIdx[s]] || p->totalCoeffRef[blkIdx[12 + s]] ? 1 : 0;
            else if (qBl && p->mode >= 11)
                bS[s] = pRes(s) ? 2 : 1;
            else if (pBl && q->mode >= 11)
                bS[s] = qRes(s) ? 2 : 1;
        }
        return;
    }
    if (Plain(q) && Plain(p))
    {
        memset(bS, SingleVectorsDiffer(q, p) ? 1 : 0, 4);
        return;
    }
    for (uint32_t s = 0; s < 4; ++s)
        bS[s] = q->totalCoeffRef[blkIdx[s]] || p->totalCoeffRef[blkIdx[12 + s]] ||
                        (qRes(s) && q->residual_prediction_flag) ||
                        (pRes(s) && p->residual_prediction_flag)
                    ? 2
                    : 0;
    if (IsSingleVector(q) && IsSingleVector(p))
    {
        const bool differs = SingleVectorsDiffer(q, p);
        for (uint32_t s = 0; s < 4; ++s)
            if (bS[s] == 0 && differs)
                bS[s] = 1;
        return;
    }
    for (uint32_t s = 0; s < 4; ++s)
        if (bS[s] == 0 && MotionDiffers(p, 12 + s, q, s, blk8x8Idx, blk4x4Idx))
            bS[s] = 1;
}

namespace
{

struct Thresholds
{
    uint8_t alpha[2];
    uint8_t beta[2];
    uint8_t indexA[2];
};

struct Offsets
{
    int a;
    int b;
};

Offsets OwnOffsets(const QelMb* mb)
{
    return {mb->FilterOffsetA, mb->FilterOffsetB};
}

void SetThresholds(Thresholds* t, int which, int qp, Offsets o)
{
    const int indexA = Clip3(0, 51, qp + o.a);
    const int indexB = Clip3(0, 51, qp + o.b);
    t->alpha[which] = tblAlpha[indexA];
    t->beta[which] = tblBeta[indexB];
    t->indexA[which] = static_cast<uint8_t>(indexA);
}

// The row of tblTC0 that indexA picks (tC0 for bS 1, 2, 3, then 0), as
// four bytes.
int TcRow(uint8_t indexA)
{
    int32_t row;
    memcpy(&row, tblTC0[indexA], 4);
    return row;
}

// Each lane's tC0 from the tblTC0 row of its group of four lanes (rows)
// and its bS: bS 1-3 pick the row's bytes 0-2 (compared lane by lane), bS
// 0 and 4 its byte 3, which is 0. Byte c of each row is spread over its
// group by a shift, a mask and two doublings.
__m128i PickTc(__m128i rows, __m128i strengths)
{
    const __m128i low = _mm_set1_epi32(0xff), twice = _mm_set1_epi16(0x0101);
    __m128i tc = _mm_setzero_si128();
    for (int column = 0; column < 3; ++column)
    {
        __m128i spread = _mm_and_si128(_mm_srli_epi32(rows, 8 * column), low);
        spread = _mm_mullo_epi16(spread, twice); // 0x0000vvvv
        spread = _mm_or_si128(spread, _mm_slli_epi32(spread, 16));
        const __m128i picked =
            _mm_cmpeq_epi8(strengths, _mm_set1_epi8(static_cast<char>(column + 1)));
        tc = _mm_or_si128(tc, _mm_and_si128(picked, spread));
    }
    return tc;
}

// tC0 of every piece of edge at once. Luma pieces 0-3 lie on edge 0 (row
// indexA[0]), the rest inside (indexA[1]); chroma pieces are bS bytes 0-3
// (edge 0) and 8-11 (edge 2), Cb's 8 then Cr's.
void SetTc(const Thresholds& y, const Thresholds& cb, const Thresholds& cr, __m128i strengths,
           uint8_t* tcY, uint8_t* tcC)
{
    const __m128i edges02 = _mm_unpacklo_epi32(strengths, _mm_srli_si128(strengths, 8));
    const __m128i chroma = _mm_unpacklo_epi64(edges02, edges02);
    const int inner = TcRow(y.indexA[1]);
    const __m128i rowsY = _mm_set_epi32(inner, inner, inner, TcRow(y.indexA[0]));
    const __m128i rowsC = _mm_set_epi32(TcRow(cr.indexA[1]), TcRow(cr.indexA[0]),
                                        TcRow(cb.indexA[1]), TcRow(cb.indexA[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tcY), PickTc(rowsY, strengths));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tcC), PickTc(rowsC, chroma));
}

struct Direction
{
    const uint8_t* blkIdx;
    const uint8_t* blk8x8Idx;
    const uint8_t* blk4x4Idx;
    uint8_t byte;
    QelDeblockEdgeFn luma;
    QelDeblockChromaPairFn chroma;
};

const Direction kVertical = {tblVEdgeToBlkIdx,
                             tblVEdgeToBlk8x8Idx,
                             tblVEdgeToBlk4x4Idx,
                             1,
                             QelDeblockFilterLumaVerticalEdge_AUTO_,
                             QelDeblockFilterChromaPairVerticalEdge_AUTO_};
const Direction kHorizontal = {tblHEdgeToBlkIdx,
                               tblHEdgeToBlk8x8Idx,
                               tblHEdgeToBlk4x4Idx,
                               0,
                               QelDeblockFilterLumaHorizontalEdge_AUTO_,
                               QelDeblockFilterChromaPairHorizontalEdge_AUTO_};

// The thresholds of a macroblock's inner edges, the same in both
// directions: worked out once, by the first direction that needs them.
struct Inner
{
    Thresholds y, cb, cr;
    bool set;
};

// Whether edge 0 between a macroblock with one vector and no residual and
// its neighbour p has no strength: p is of the same kind with the same
// motion.
[[gnu::always_inline]] inline bool QuietEdge(const QelMb* mb, const QelMb* p)
{
    return Plain(p) && !SingleVectorsDiffer(mb, p);
}

// Filters the edges of one direction of mb whose strengths are bS (16
// entries, 4 x edge + segment). p is the neighbour across edge 0 or NULL
// when edge 0 stays unfiltered; internal edges only when internal.
void FilterEdges(QelImage* picture, QelMb* mb, const QelMb* p, const Direction& d, bool internal,
                 Offsets o, Inner* inner, const uint8_t* bS)
{
    // The strengths read back edge by edge, as they were written: a load
    // wider than the stores just made waits for them to reach the cache.
    uint32_t edge0, edge1, edge2, edge3;
    memcpy(&edge0, bS, 4);
    memcpy(&edge1, bS + 4, 4);
    memcpy(&edge2, bS + 8, 4);
    memcpy(&edge3, bS + 12, 4);
    // Most edges of a still or smoothly moving picture have strength 0:
    // their thresholds are not worked out.
    if ((edge0 | edge1 | edge2 | edge3) == 0)
        return;
    // Chroma has edges 0 and 2 only.
    const bool anyChroma = (edge0 | edge2) != 0;
    // Thresholds only for the edges that have a strength: the filters pass
    // over the others without reading theirs.
    Thresholds y{}, cb{}, cr{};
    if (p != nullptr && edge0 != 0)
    {
        SetThresholds(&y, 0, (mb->qpY + p->qpY + 1) >> 1, o);
        SetThresholds(&cb, 0, (mb->qpC + p->qpC + 1) >> 1, o);
        SetThresholds(&cr, 0, (mb->qpCr + p->qpCr + 1) >> 1, o);
    }
    if (internal && (edge1 | edge2 | edge3) != 0)
    {
        if (!inner->set)
        {
            SetThresholds(&inner->y, 1, mb->qpY, o);
            SetThresholds(&inner->cb, 1, mb->qpC, o);
            SetThresholds(&inner->cr, 1, mb->qpCr, o);
            inner->set = true;
        }
        auto take = [](Thresholds* t, const Thresholds& from)
        {
            t->alpha[1] = from.alpha[1];
            t->beta[1] = from.beta[1];
            t->indexA[1] = from.indexA[1];
        };
        take(&y, inner->y);
        take(&cb, inner->cb);
        take(&cr, inner->cr);
    }
    uint8_t tcY[16], tcC[16];
    SetTc(y, cb, cr,
          _mm_set_epi32(static_cast<int>(edge3), static_cast<int>(edge2), static_cast<int>(edge1),
                        static_cast<int>(edge0)),
          tcY, tcC);
    d.luma(picture->y + mb->reconOffsetY, picture->pitchY, y.alpha, y.beta, tcY, bS);
    if (!anyChroma)
        return;
    const uint8_t alphaC[4] = {cb.alpha[0], cb.alpha[1], cr.alpha[0], cr.alpha[1]};
    const uint8_t betaC[4] = {cb.beta[0], cb.beta[1], cr.beta[0], cr.beta[1]};
    d.chroma(picture->u + mb->reconOffsetC, picture->v + mb->reconOffsetC, picture->pitchC, alphaC,
             betaC, tcC, bS);
}

// Filters one direction of mb. p is the neighbour across edge 0 or NULL
// when edge 0 stays unfiltered; internal edges only when internal. plain:
// mb has one vector and no residual (OneVectorNoResidual); the caller has
// already dropped a neighbour whose edge is quiet (QuietEdge).
void FilterDirection(QelImage* picture, QelMb* mb, const QelMb* p, const Direction& d,
                     uint32_t sMode, bool internal, Offsets o, bool plain, Inner* inner)
{
    // One vector and no residual: no inner edge has a strength. Most
    // macroblocks of a still or smoothly moving picture end here, without
    // the strengths going through memory.
    if ((plain || !internal) && p == nullptr)
        return;
    uint8_t bS[16] = {};
    if (p != nullptr)
        QelGetSliceBoundaryBs_(mb, p, d.blkIdx, d.blk8x8Idx, d.blk4x4Idx, d.byte, sMode, bS);
    if (internal && !plain)
    {
        QelGetInternalEdgeBs_AUTO_(mb, d.blkIdx, d.blk8x8Idx, d.blk4x4Idx, d.byte, sMode, bS + 4);
        if (mb->transform_size_8x8_flag)
        {
            memset(bS + 4, 0, 4);
            memset(bS + 12, 0, 4);
        }
    }
    FilterEdges(picture, mb, p, d, internal, o, inner, bS);
}

// Whether the strengths of edge 0 between an inter macroblock and p follow
// the coefficient and motion rules alone: p is inter and neither side
// predicts its residual from a lower layer.
bool InterEdge(const QelMb* p)
{
    return p->mode >= QEL_CODEC_MB_FIRST_INTER && !p->residual_prediction_flag;
}

// A 4x4 byte matrix, row-major, transposed.
inline __m128i Transpose4x4Bytes(__m128i m)
{
    const __m128i a = _mm_unpacklo_epi8(m, _mm_srli_si128(m, 8)); // rows 0 and 2, 1 and 3
    return _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));
}

// All ones in the bytes of blocks with coefficients, raster order (byte
// 4 row + column); totalCoeffRef is in 8x8-quadrant order, whose byte
// pairs are raster pairs.
inline __m128i CoefRaster(const QelMb* mb)
{
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mb->totalCoeffRef));
    c = _mm_shufflelo_epi16(c, _MM_SHUFFLE(3, 1, 2, 0));
    c = _mm_shufflehi_epi16(c, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_xor_si128(_mm_cmpeq_epi8(c, _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// The four rows of vectors (raster order, a row per register) of a
// macroblock, whose vectors are stored by 8x8 quadrant.
struct MvRows
{
    __m128i r[4];
};
inline MvRows RowsOf(const QelMb* mb)
{
    const __m128i* v = reinterpret_cast<const __m128i*>(mb->mv);
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i c = _mm_loadu_si128(v + 2), e = _mm_loadu_si128(v + 3);
    return {{_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(c, e),
             _mm_unpackhi_epi64(c, e)}};
}
// The same as columns (a column per register, rows in its lanes).
inline MvRows ColumnsOf(const MvRows& m)
{
    const __m128i a = _mm_unpacklo_epi32(m.r[0], m.r[1]), b = _mm_unpackhi_epi32(m.r[0], m.r[1]);
    const __m128i c = _mm_unpacklo_epi32(m.r[2], m.r[3]), e = _mm_unpackhi_epi32(m.r[2], m.r[3]);
    return {{_mm_unpacklo_epi64(a, c), _mm_unpackhi_epi64(a, c), _mm_unpacklo_epi64(b, e),
             _mm_unpackhi_epi64(b, e)}};
}

// All ones in the 32-bit lanes whose vectors are 4 or more quarter samples
// apart in either component (saturating differences: vectors at the ends of
// the 16-bit range stay apart).
inline __m128i Apart(__m128i a, __m128i b)
{
    const __m128i d = _mm_subs_epi16(a, b);
    const __m128i size = _mm_max_epi16(d, _mm_subs_epi16(_mm_setzero_si128(), d));
    const __m128i far = _mm_cmpgt_epi16(size, _mm_set1_epi16(3));
    return _mm_xor_si128(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_set1_epi32(-1));
}

// Four lane masks (one per edge, 32-bit lanes) as 16 bytes, edge by edge.
inline __m128i EdgeBytes(__m128i e0, __m128i e1, __m128i e2, __m128i e3)
{
    return _mm_packs_epi16(_mm_packs_epi32(e0, e1), _mm_packs_epi32(e2, e3));
}

// Lane masks of an edge whose halves border other pictures: segments 0-1
// when first, 2-3 when second.
inline __m128i Halves(bool first, bool second)
{
    const int a = -static_cast<int>(first), b = -static_cast<int>(second);
    return _mm_set_epi32(b, b, a, a);
}

// The strengths of both directions of an inter macroblock without residual
// prediction at once (vertical into bsV, horizontal into bsH, 4 x edge +
// segment): 2 where either block has coefficients, else 1 where the
// vectors are apart or the pictures differ, as the strength routines give;
// edge 0 only towards l or t, and by the routines' own rules where that
// neighbour is intra or predicts its residual.
void InterStrengths(const QelMb* mb, const QelMb* l, const QelMb* t, uint32_t sMode, uint8_t* bsV,
                    uint8_t* bsH)
{
    const bool single = mb->mb_type == 0 || mb->mb_type == 9;
    const __m128i coef = CoefRaster(mb);
    const __m128i coefT = Transpose4x4Bytes(coef);
    const bool fastL = l != nullptr && InterEdge(l), fastT = t != nullptr && InterEdge(t);
    // Blocks before each edge: the previous row (column), edge 0's from the
    // neighbour's last one.
    __m128i beforeH = _mm_slli_si128(coef, 4), beforeV = _mm_slli_si128(coefT, 4);
    if (fastT)
        beforeH = _mm_or_si128(beforeH, _mm_srli_si128(CoefRaster(t), 12));
    if (fastL)
        beforeV = _mm_or_si128(beforeV, _mm_srli_si128(Transpose4x4Bytes(CoefRaster(l)), 12));
    const __m128i two = _mm_set1_epi8(2), one = _mm_set1_epi8(1);
    __m128i sH = _mm_and_si128(_mm_or_si128(coef, beforeH), two);
    __m128i sV = _mm_and_si128(_mm_or_si128(coefT, beforeV), two);

    const MvRows rows = RowsOf(mb);
    const MvRows cols = ColumnsOf(rows);
    const __m128i zero = _mm_setzero_si128();
    // Edge 0: the neighbour's last row (column) against the first; two
    // single-vector macroblocks compare their one vector and picture.
    auto edgeZero = [&](const QelMb* p, bool fast, bool vertical) -> __m128i
    {
        if (!fast)
            return zero;
        const bool pSingle = p->mb_type == 0 || p->mb_type == 9;
        if (single && pSingle)
            return SingleVectorsDiffer(mb, p) ? _mm_set1_epi32(-1) : zero;
        const MvRows pr = RowsOf(p);
        const __m128i last = vertical ? ColumnsOf(pr).r[3] : pr.r[3];
        const __m128i apart = Apart(last, vertical ? cols.r[0] : rows.r[0]);
        const __m128i pictures =
            vertical ? Halves(p->refPic[1] != mb->refPic[0], p->refPic[3] != mb->refPic[2])
                     : Halves(p->refPic[2] != mb->refPic[0], p->refPic[3] != mb->refPic[1]);
        return _mm_or_si128(apart, pictures);
    };
    __m128i mH, mV;
    if (single)
    {
        // Inner edges of one vector have no motion strength.
        mH = _mm_and_si128(EdgeBytes(edgeZero(t, fastT, false), zero, zero, zero), one);
        mV = _mm_and_si128(EdgeBytes(edgeZero(l, fastL, true), zero, zero, zero), one);
    }
    else
    {
        // Inner edge 2 is the one between 8x8 quadrants, whose pictures may
        // differ.
        const __m128i pictH =
            Halves(mb->refPic[0] != mb->refPic[2], mb->refPic[1] != mb->refPic[3]);
        const __m128i pictV =
            Halves(mb->refPic[0] != mb->refPic[1], mb->refPic[2] != mb->refPic[3]);
        mH = _mm_and_si128(EdgeBytes(edgeZero(t, fastT, false), Apart(rows.r[0], rows.r[1]),
                                     _mm_or_si128(Apart(rows.r[1], rows.r[2]), pictH),
                                     Apart(rows.r[2], rows.r[3])),
                           one);
        mV = _mm_and_si128(EdgeBytes(edgeZero(l, fastL, true), Apart(cols.r[0], cols.r[1]),
                                     _mm_or_si128(Apart(cols.r[1], cols.r[2]), pictV),
                                     Apart(cols.r[2], cols.r[3])),
                           one);
    }
    sH = _mm_max_epu8(sH, mH);
    sV = _mm_max_epu8(sV, mV);
    if (mb->transform_size_8x8_flag)
    {
        // Edges 1 and 3 lie inside the 8x8 transform blocks.
        const __m128i keep = _mm_set_epi32(0, -1, 0, -1);
        sH = _mm_and_si128(sH, keep);
        sV = _mm_and_si128(sV, keep);
    }
    // No neighbour: edge 0 stays unfiltered.
    const __m128i inner = _mm_set_epi32(-1, -1, -1, 0);
    if (t == nullptr)
        sH = _mm_and_si128(sH, inner);
    if (l == nullptr)
        sV = _mm_and_si128(sV, inner);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bsH), sH);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bsV), sV);
    if (l != nullptr && !fastL)
        QelGetSliceBoundaryBs_(mb, l, tblVEdgeToBlkIdx, tblVEdgeToBlk8x8Idx, tblVEdgeToBlk4x4Idx, 1,
                               sMode, bsV);
    if (t != nullptr && !fastT)
        QelGetSliceBoundaryBs_(mb, t, tblHEdgeToBlkIdx, tblHEdgeToBlk8x8Idx, tblHEdgeToBlk4x4Idx, 0,
                               sMode, bsH);
}

} // namespace

void QelDeblockFilterSlice(QelImage* picture, QelMb* mbs, const uint8_t* availability,
                           uint32_t widthInMbs, uint32_t firstMb, uint32_t lastMb, uint32_t sMode)
{
    if (firstMb > lastMb)
        return;
    uint32_t column = firstMb % widthInMbs;
    for (uint32_t addr = firstMb; addr <= lastMb;
         ++addr, column = column + 1 == widthInMbs ? 0 : column + 1)
    {
        QelMb* mb = &mbs[addr];
        if (mb->deblocked || mb->disable_deblocking_filter_idc == 1)
            continue;
        mb->deblocked = mb->decoded;
        const bool keepBoundaries =
            mb->disable_deblocking_filter_idc == 2 || mb->disable_deblocking_filter_idc == 3;
        const bool left = column != 0 && (!keepBoundaries || (availability[addr] & QEL_NB_A) != 0);
        const bool top =
            addr >= widthInMbs && (!keepBoundaries || (availability[addr] & QEL_NB_B) != 0);
        const QelMb* l = left ? mb - 1 : nullptr;
        const QelMb* t = top ? mb - widthInMbs : nullptr;
        // Most macroblocks have one vector and no residual, and so do their
        // neighbours with the same motion: nothing to filter, decided here
        // without a call.
        const bool plain = Plain(mb);
        if (plain)
        {
            if (l != nullptr && QuietEdge(mb, l))
                l = nullptr;
            if (t != nullptr && QuietEdge(mb, t))
                t = nullptr;
            if (l == nullptr && t == nullptr)
                continue;
        }
        Inner inner{};
        if (!plain && mb->mode >= QEL_CODEC_MB_FIRST_INTER && !mb->residual_prediction_flag)
        {
            // Both directions' strengths in one pass over the records.
            alignas(16) uint8_t bS[2][16];
            InterStrengths(mb, l, t, sMode, bS[0], bS[1]);
            FilterEdges(picture, mb, l, kVertical, true, OwnOffsets(mb), &inner, bS[0]);
            FilterEdges(picture, mb, t, kHorizontal, true, OwnOffsets(mb), &inner, bS[1]);
            continue;
        }
        FilterDirection(picture, mb, l, kVertical, sMode, true, OwnOffsets(mb), plain, &inner);
        FilterDirection(picture, mb, t, kHorizontal, sMode, true, OwnOffsets(mb), plain, &inner);
    }
}

void QelDeblockFilterSliceBoundaries(QelImage* picture, QelMb* mbs, const uint8_t* availability,
                                     uint32_t widthInMbs, uint32_t numMbs, uint32_t sMode)
{
    const uint32_t end = ((numMbs - 1) / widthInMbs + 1) * widthInMbs;
    for (uint32_t addr = 0; addr < end; ++addr)
    {
        QelMb* mb = &mbs[addr];
        const bool plain = Plain(mb);
        Inner inner{};
        // A quiet edge between two macroblocks of one vector has nothing to
        // filter.
        auto across = [&](const QelMb* p) { return plain && QuietEdge(mb, p) ? nullptr : p; };
        if (addr % widthInMbs != 0 && (availability[addr] & QEL_NB_A) == 0)
            FilterDirection(picture, mb, across(mb - 1), kVertical, sMode, false, OwnOffsets(mb),
                            plain, &inner);
        if (addr >= widthInMbs && (availability[addr] & QEL_NB_B) == 0)
            FilterDirection(picture, mb, across(mb - widthInMbs), kHorizontal, sMode, false,
                            OwnOffsets(mb), plain, &inner);
    }
}

void QelDeblockFilterSliceIMbs(QelImage* picture, QelMb* mbs, uint32_t widthInMbs,
                               const uint8_t* availability, uint32_t firstMb, uint32_t lastMb,
                               uint8_t idc, int8_t filterOffsetA, int8_t filterOffsetB,
                               uint32_t sMode)
{
    if (idc == 1)
        return;
    const Offsets o = {filterOffsetA, filterOffsetB};
    const bool keepBoundaries = idc == 2 || idc == 3;
    // Only intra samples are upsampled: an edge towards an inter neighbour
    // is left as it is (its samples are not the base layer's in single-loop
    // decoding).
    auto usable = [](const QelMb* p) { return p->mode < QEL_CODEC_MB_FIRST_INTER; };
    for (uint32_t addr = firstMb; addr <= lastMb && firstMb <= lastMb; ++addr)
    {
        QelMb* mb = &mbs[addr];
        if (mb->mode >= QEL_CODEC_MB_FIRST_INTER)
            continue;
        const bool left = addr % widthInMbs != 0 &&
                          (!keepBoundaries || (availability[addr] & QEL_NB_A) != 0) &&
                          usable(mb - 1);
        const bool top = addr >= widthInMbs &&
                         (!keepBoundaries || (availability[addr] & QEL_NB_B) != 0) &&
                         usable(mb - widthInMbs);
        // Intra macroblocks only: never one vector without residual.
        Inner inner{};
        FilterDirection(picture, mb, left ? mb - 1 : nullptr, kVertical, sMode, true, o, false,
                        &inner);
        FilterDirection(picture, mb, top ? mb - widthInMbs : nullptr, kHorizontal, sMode, true, o,
                        false, &inner);
    }
}
