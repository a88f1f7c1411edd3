#pragma once
// The vector forms of the edge filters and of the internal-edge boundary
// strengths, written once in 128-bit intrinsics and compiled by each form's
// file under its own instruction set (the including file names the entry
// points through QEL_DEBLOCK_FORM before including this). A luma edge's 16
// lines (both chroma edges of a block, 8 lines each) are one register per
// sample position, transposed around vertical edges, and filtered in 8-bit
// lanes with saturating arithmetic and averages; every result is the exact
// value of the plain form (the derivations are at each step). The strong
// luma filter, which only edge 0 of intra macroblocks takes, widens to
// 16-bit lanes.
#ifndef QEL_DEBLOCK_FORM
#error "QEL_DEBLOCK_FORM(name) names the entry points of the including form"
#endif
#include <emmintrin.h>

#include <cstring>

#include "QelDeblock.h"

namespace
{

using V = __m128i;

inline V Splat(int b)
{
    return _mm_set1_epi8(static_cast<char>(b));
}
inline V Not(V v)
{
    return _mm_xor_si128(v, _mm_set1_epi8(-1));
}
inline V AbsDiff(V a, V b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
inline V Select(V mask, V a, V b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
// All ones where d < t (t - d saturates to 0 exactly when d >= t).
inline V Less(V d, V t)
{
    return Not(_mm_cmpeq_epi8(_mm_subs_epu8(t, d), _mm_setzero_si128()));
}
// floor((a + b) / 2): the rounded average less the bit it rounded up.
inline V AvgFloor(V a, V b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), Splat(1)));
}

// The lanes left alone: those failing a threshold test and those of bS 0.
// Each difference below its threshold leaves t - d non-zero, and so does
// a non-zero bS: the lane is off where the minimum of the four is 0.
inline V Off(V p1, V p0, V q0, V q1, V alpha, V beta, V bs)
{
    const V m = _mm_min_epu8(
        _mm_min_epu8(_mm_subs_epu8(alpha, AbsDiff(p0, q0)), _mm_subs_epu8(beta, AbsDiff(p1, p0))),
        _mm_min_epu8(_mm_subs_epu8(beta, AbsDiff(q1, q0)), bs));
    return _mm_cmpeq_epi8(m, _mm_setzero_si128());
}

// p0 + d and q0 - d, clipped to 0..255, with
// d = Clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3); tc is 0 in the
// lanes left alone. With X = q0 - p0 and Y = p1 - q1,
// d = floor((X + 1 + floor(Y / 4)) / 2) = floor(X / 2) + floor((X & 1 + 1 +
// floor(Y / 4)) / 2), each part a byte average:
//   avg(p1, 255 - q1) = floor(Y / 2) + 128; halved: F = floor(Y / 4) + 64;
//   avg(F + (X & 1), 64) = floor((X & 1 + 1 + floor(Y / 4)) / 2) + 64 (32..96);
//   avg(q0, 255 - p0) = floor(X / 2) + 128.
// Their saturating sum less 64 is d + 128 clamped to 0..191; |d| beyond 63
// exceeds every tc (at most 27), so the clamp changes no result.
inline void P0Q0(V p1, V& p0, V& q0, V q1, V tc)
{
    const V f = _mm_and_si128(_mm_srli_epi16(_mm_avg_epu8(p1, Not(q1)), 1), Splat(0x7f));
    const V x1 = _mm_and_si128(_mm_xor_si128(p0, q0), Splat(1));
    const V v = _mm_avg_epu8(_mm_add_epi8(f, x1), Splat(64));
    const V h = _mm_avg_epu8(q0, Not(p0));
    const V r = _mm_subs_epu8(_mm_adds_epu8(h, v), Splat(64));
    const V up = _mm_min_epu8(_mm_subs_epu8(r, Splat(128)), tc);
    const V down = _mm_min_epu8(_mm_subs_epu8(Splat(128), r), tc);
    p0 = _mm_adds_epu8(_mm_subs_epu8(p0, down), up);
    q0 = _mm_adds_epu8(_mm_subs_epu8(q0, up), down);
}

// The bS-4 value of a side's first sample when the strong filter is off:
// (2 x1 + x0 + y1 + 2) >> 2 = avg(x1, floor((x0 + y1) / 2)) (the halved
// remainder of x0 + y1 never carries past the rounding).
inline V Weak(V x1, V x0, V y1)
{
    return _mm_avg_epu8(x1, AvgFloor(x0, y1));
}

struct Lanes
{
    V lo, hi;
};
Lanes Widen(V v)
{
    const V zero = _mm_setzero_si128();
    return {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
}

// The strong filter of one side in 16-bit lanes (x0..x3 on it, y0 and y1
// across the edge): the new x0, x1, x2.
struct Strong
{
    V s0, s1, s2;
};
Strong StrongSide(V x0, V x1, V x2, V x3, V y0, V y1)
{
    const V two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const V xy = _mm_add_epi16(x0, y0);
    Strong r;
    r.s0 = _mm_srai_epi16(
        _mm_add_epi16(
            _mm_add_epi16(_mm_add_epi16(x2, _mm_slli_epi16(_mm_add_epi16(x1, xy), 1)), y1), four),
        3);
    r.s1 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x2, x1), xy), two), 2);
    r.s2 = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(x3, 1),
                                                  _mm_mullo_epi16(x2, _mm_set1_epi16(3))),
                                    _mm_add_epi16(x1, xy)),
                      four),
        3);
    return r;
}

// Both halves of a side, back to bytes.
[[gnu::always_inline]] inline Strong StrongBytes(V x0, V x1, V x2, V x3, V y0, V y1)
{
    const Lanes a = Widen(x0), b = Widen(x1), c = Widen(x2), d = Widen(x3), e = Widen(y0),
                f = Widen(y1);
    const Strong lo = StrongSide(a.lo, b.lo, c.lo, d.lo, e.lo, f.lo);
    const Strong hi = StrongSide(a.hi, b.hi, c.hi, d.hi, e.hi, f.hi);
    return {_mm_packus_epi16(lo.s0, hi.s0), _mm_packus_epi16(lo.s1, hi.s1),
            _mm_packus_epi16(lo.s2, hi.s2)};
}

// One luma edge of 16 lines, s[0..7] = p3 p2 p1 p0 q0 q1 q2 q3. bs and tc0
// give each lane's bS and tC0; strong makes the lanes take the bS-4 filter
// (edge 0 with all four segments 4), otherwise every lane with a non-zero
// bS takes the bS 1-3 filter.
[[gnu::always_inline]] inline void FilterLuma(V* s, uint8_t alpha, uint8_t beta, V bs, V tc0,
                                              bool strong)
{
    const V p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6];
    const V b = Splat(beta);
    const V off = Off(p1, p0, q0, q1, Splat(alpha), b, bs);
    const V ap = _mm_andnot_si128(off, Less(AbsDiff(p2, p0), b));
    const V aq = _mm_andnot_si128(off, Less(AbsDiff(q2, q0), b));
    if (!strong)
    {
        // p1 + Clip3(-tC0, tC0, (p2 + ((p0 + q0 + 1) >> 1) - 2 p1) >> 1) is
        // floor((p2 + avg(p0, q0)) / 2) clamped to p1 -+ tC0; a tC0 of 0
        // keeps p1 where ap (aq) is false or the lane is off.
        const V tp = _mm_and_si128(tc0, ap), tq = _mm_and_si128(tc0, aq);
        const V m = _mm_avg_epu8(p0, q0);
        s[2] = _mm_min_epu8(_mm_max_epu8(AvgFloor(p2, m), _mm_subs_epu8(p1, tp)),
                            _mm_adds_epu8(p1, tp));
        s[5] = _mm_min_epu8(_mm_max_epu8(AvgFloor(q2, m), _mm_subs_epu8(q1, tq)),
                            _mm_adds_epu8(q1, tq));
        // tC = tC0 + ap + aq (masks are -1).
        const V tc = _mm_sub_epi8(_mm_sub_epi8(_mm_andnot_si128(off, tc0), ap), aq);
        V np0 = p0, nq0 = q0;
        P0Q0(p1, np0, nq0, q1, tc);
        s[3] = np0;
        s[4] = nq0;
        return;
    }
    const V near = Less(AbsDiff(p0, q0), Splat((alpha >> 2) + 2));
    const V sp = _mm_and_si128(ap, near), sq = _mm_and_si128(aq, near);
    const Strong ps = StrongBytes(p0, p1, p2, s[0], q0, q1);
    const Strong qs = StrongBytes(q0, q1, q2, s[7], p0, p1);
    s[1] = Select(sp, ps.s2, p2);
    s[2] = Select(sp, ps.s1, p1);
    s[3] = Select(sp, ps.s0, Select(off, p0, Weak(p1, p0, q1)));
    s[4] = Select(sq, qs.s0, Select(off, q0, Weak(q1, q0, p1)));
    s[5] = Select(sq, qs.s1, q1);
    s[6] = Select(sq, qs.s2, q2);
}

// Both chroma edges of a block (edge 0 in the low 8 lanes, the middle edge
// in the high 8; they share no sample): p0 and q0 change.
[[gnu::always_inline]] inline void FilterChroma(V p1, V& p0, V& q0, V q1, V alpha, V beta, V bs,
                                                V tc0, V strong)
{
    const V off = Off(p1, p0, q0, q1, alpha, beta, bs);
    const V tc = _mm_andnot_si128(off, _mm_add_epi8(tc0, Splat(1)));
    V np0 = p0, nq0 = q0;
    P0Q0(p1, np0, nq0, q1, tc);
    const V st = _mm_andnot_si128(off, strong);
    p0 = Select(st, Weak(p1, p0, q1), np0);
    q0 = Select(st, Weak(q1, q0, p1), nq0);
}

// 16 rows of N bytes (N 4, 8 or 16; row r in the low N bytes of in[r])
// into N registers of 16 bytes (out[c] byte r = row r, column c).
template <int N> [[gnu::always_inline]] inline void Transpose16xN(const V* in, V* out)
{
    constexpr int kHalves = N == 16 ? 2 : 1; // of 8 columns
    constexpr int kQuads = N == 4 ? 1 : 2;   // of 4 columns in each half
    V a[16], b[16], c[16];
    for (int i = 0; i < 8; ++i)
    {
        a[2 * i] = _mm_unpacklo_epi8(in[2 * i], in[2 * i + 1]); // columns 0-7
        if (kHalves == 2)
            a[2 * i + 1] = _mm_unpackhi_epi8(in[2 * i], in[2 * i + 1]); // columns 8-15
    }
    // Rows 4j..4j+3, four columns at a time: b[4j + m] holds columns
    // 4m..4m+3.
    for (int j = 0; j < 4; ++j)
        for (int h = 0; h < kHalves; ++h)
        {
            b[4 * j + 2 * h] = _mm_unpacklo_epi16(a[4 * j + h], a[4 * j + 2 + h]);
            if (kQuads == 2)
                b[4 * j + 2 * h + 1] = _mm_unpackhi_epi16(a[4 * j + h], a[4 * j + 2 + h]);
        }
    // Rows 8k..8k+7, two columns at a time: c[8k + n] holds columns 2n and
    // 2n + 1.
    for (int k = 0; k < 2; ++k)
        for (int m = 0; m < N / 4; ++m)
        {
            c[8 * k + 2 * m] = _mm_unpacklo_epi32(b[8 * k + m], b[8 * k + 4 + m]);
            c[8 * k + 2 * m + 1] = _mm_unpackhi_epi32(b[8 * k + m], b[8 * k + 4 + m]);
        }
    for (int n = 0; n < N / 2; ++n)
    {
        out[2 * n] = _mm_unpacklo_epi64(c[n], c[8 + n]);
        out[2 * n + 1] = _mm_unpackhi_epi64(c[n], c[8 + n]);
    }
}

[[gnu::always_inline]] inline void Transpose8x16(const V* in, V* out)
{
    V a[8], b[8];
    for (int i = 0; i < 4; ++i)
    {
        a[2 * i] = _mm_unpacklo_epi8(in[2 * i], in[2 * i + 1]);     // rows 0-7
        a[2 * i + 1] = _mm_unpackhi_epi8(in[2 * i], in[2 * i + 1]); // rows 8-15
    }
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 2; ++k)
        {
            // columns 4k..4k+3 of rows 8h..8h+7 (4 at a time)
            b[4 * h + 2 * k] = _mm_unpacklo_epi16(a[4 * k + h], a[4 * k + 2 + h]);
            b[4 * h + 2 * k + 1] = _mm_unpackhi_epi16(a[4 * k + h], a[4 * k + 2 + h]);
        }
    for (int h = 0; h < 2; ++h)
        for (int r = 0; r < 2; ++r)
        {
            const V x = b[4 * h + r], y = b[4 * h + 2 + r];
            const V lo = _mm_unpacklo_epi32(x, y), hi = _mm_unpackhi_epi32(x, y);
            out[8 * h + 4 * r] = lo;
            out[8 * h + 4 * r + 1] = _mm_srli_si128(lo, 8);
            out[8 * h + 4 * r + 2] = hi;
            out[8 * h + 4 * r + 3] = _mm_srli_si128(hi, 8);
        }
}

// The inverse of Transpose16xN<4>: 4 columns of 16 rows into 4 registers of 4 rows of 4 bytes
// (out[k] holds rows 4k..4k+3).
void Transpose4x16(const V* in, V* out)
{
    const V a0 = _mm_unpacklo_epi8(in[0], in[1]), a1 = _mm_unpackhi_epi8(in[0], in[1]);
    const V b0 = _mm_unpacklo_epi8(in[2], in[3]), b1 = _mm_unpackhi_epi8(in[2], in[3]);
    out[0] = _mm_unpacklo_epi16(a0, b0);
    out[1] = _mm_unpackhi_epi16(a0, b0);
    out[2] = _mm_unpacklo_epi16(a1, b1);
    out[3] = _mm_unpackhi_epi16(a1, b1);
}

// Each 4-byte group of p repeated over 4 lanes (a luma edge's segments).
V Spread4(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    const V x = _mm_cvtsi32_si128(static_cast<int>(v));
    const V y = _mm_unpacklo_epi8(x, x);
    return _mm_unpacklo_epi16(y, y);
}
// Each byte of a (4 bytes) and b (4 bytes) repeated over 2 lanes: the
// chroma edges' segments of 2 lines.
V Spread2(const uint8_t* a, const uint8_t* b)
{
    uint32_t u, v;
    memcpy(&u, a, 4);
    memcpy(&v, b, 4);
    const V x = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(u)),
                                   _mm_cvtsi32_si128(static_cast<int>(v)));
    return _mm_unpacklo_epi8(x, x);
}

bool AllZero(const uint8_t* bS)
{
    uint32_t v;
    memcpy(&v, bS, 4);
    return v == 0;
}
bool AllFour(const uint8_t* bS)
{
    uint32_t v;
    memcpy(&v, bS, 4);
    return v == 0x04040404u;
}

V Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
}
void Store8(uint8_t* p, V v)
{
    _mm_storel_epi64(reinterpret_cast<V*>(p), v);
}
V Load4(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}
void Store4(uint8_t* p, V v)
{
    const uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    memcpy(p, &x, 4);
}
V Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}
void Store16(uint8_t* p, V v)
{
    _mm_storeu_si128(reinterpret_cast<V*>(p), v);
}

// The chroma parameters of both edges: alpha, beta and bS of edge 0 in the
// low lanes, of the middle edge in the high lanes; edge 0 takes the bS-4
// filter when all its four segments are 4.
struct ChromaEdges
{
    V alpha, beta, bs, tc0, strong;
};
ChromaEdges ChromaParameters(const uint8_t* alpha, const uint8_t* beta, const uint8_t* tc0,
                             const uint8_t* bS)
{
    ChromaEdges c;
    c.alpha = _mm_unpacklo_epi64(Splat(alpha[0]), Splat(alpha[1]));
    c.beta = _mm_unpacklo_epi64(Splat(beta[0]), Splat(beta[1]));
    c.bs = Spread2(bS, bS + 8);
    c.tc0 = Spread2(tc0, tc0 + 4);
    c.strong =
        AllFour(bS) ? _mm_unpacklo_epi64(Splat(-1), _mm_setzero_si128()) : _mm_setzero_si128();
    return c;
}

} // namespace

// An edge alone (most often edge 0, between macroblocks of different
// motion) is transposed on its own, 8 columns around it; with more edges to
// filter the whole macroblock is transposed once for all four.
void QEL_DEBLOCK_FORM(QelDeblockFilterLumaVerticalEdge)(uint8_t* pix, int64_t pitch,
                                                        const uint8_t* alpha, const uint8_t* beta,
                                                        const uint8_t* tc0, const uint8_t* bS)
{
    int edges = 0, last = 0;
    for (int e = 0; e < 4; ++e)
        if (!AllZero(bS + 4 * e))
        {
            ++edges;
            last = e;
        }
    if (edges <= 1)
    {
        if (edges == 0)
            return;
        uint8_t* s = pix + 4 * last - 4;
        V rows[16], cols[8];
        for (int r = 0; r < 16; ++r)
            rows[r] = Load8(s + r * pitch);
        Transpose16xN<8>(rows, cols);
        FilterLuma(cols, alpha[last != 0], beta[last != 0], Spread4(bS + 4 * last),
                   Spread4(tc0 + 4 * last), last == 0 && AllFour(bS));
        Transpose8x16(cols, rows);
        for (int r = 0; r < 16; ++r)
            Store8(s + r * pitch, rows[r]);
        return;
    }
    const bool first = !AllZero(bS);
    V rows[16], left[16];
    for (int r = 0; r < 16; ++r)
        rows[r] = Load16(pix + r * pitch);
    if (first)
        for (int r = 0; r < 16; ++r)
            left[r] = Load4(pix - 4 + r * pitch);
    // cols[0..3]: columns -4..-1, cols[4..19]: columns 0..15.
    V cols[20];
    Transpose16xN<16>(rows, cols + 4);
    if (first)
    {
        Transpose16xN<4>(left, cols);
        FilterLuma(cols, alpha[0], beta[0], Spread4(bS), Spread4(tc0), AllFour(bS));
    }
    for (int e = 1; e < 4; ++e)
        if (!AllZero(bS + 4 * e))
            FilterLuma(cols + 4 * e, alpha[1], beta[1], Spread4(bS + 4 * e), Spread4(tc0 + 4 * e),
                       false);
    Transpose16xN<16>(cols + 4, rows);
    for (int r = 0; r < 16; ++r)
        Store16(pix + r * pitch, rows[r]);
    if (first)
    {
        V quads[4];
        Transpose4x16(cols, quads);
        for (int k = 0; k < 4; ++k)
        {
            uint8_t* s = pix - 4 + 4 * k * pitch;
            Store4(s, quads[k]);
            Store4(s + pitch, _mm_srli_si128(quads[k], 4));
            Store4(s + 2 * pitch, _mm_srli_si128(quads[k], 8));
            Store4(s + 3 * pitch, _mm_srli_si128(quads[k], 12));
        }
    }
}

void QEL_DEBLOCK_FORM(QelDeblockFilterLumaHorizontalEdge)(uint8_t* pix, int64_t pitch,
                                                          const uint8_t* alpha, const uint8_t* beta,
                                                          const uint8_t* tc0, const uint8_t* bS)
{
    for (int e = 0; e < 4; ++e)
    {
        if (AllZero(bS + 4 * e))
            continue;
        uint8_t* s = pix + (4 * e - 4) * pitch;
        const bool strong = e == 0 && AllFour(bS);
        V rows[8];
        for (int r = 0; r < 8; ++r)
            rows[r] = r == 0 || r == 7 ? (strong ? Load16(s + r * pitch) : _mm_setzero_si128())
                                       : Load16(s + r * pitch);
        FilterLuma(rows, alpha[e != 0], beta[e != 0], Spread4(bS + 4 * e), Spread4(tc0 + 4 * e),
                   strong);
        // The normal filter changes p1..q1, the strong one p2..q2 too.
        for (int r = strong ? 1 : 2; r < (strong ? 7 : 6); ++r)
            Store16(s + r * pitch, rows[r]);
    }
}

void QEL_DEBLOCK_FORM(QelDeblockFilterChromaVerticalEdge)(uint8_t* pix, int64_t pitch,
                                                          const uint8_t* alpha, const uint8_t* beta,
                                                          const uint8_t* tc0, const uint8_t* bS)
{
    if (AllZero(bS) && AllZero(bS + 8))
        return;
    const ChromaEdges c = ChromaParameters(alpha, beta, tc0, bS);
    // Columns -2..5 of the 8 lines: p1 p0 q0 q1 of edge 0, then of edge 4.
    // Without edge 0 the columns left of the block may not exist (the
    // picture's first column): its lanes are zeros, and stay unwritten.
    const bool first = !AllZero(bS);
    uint8_t* s = pix - 2;
    V r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = first ? Load8(s + i * pitch) : _mm_slli_epi64(Load4(s + 4 + i * pitch), 32);
    // 8 x 8 transpose: column k of the lines in the low half of register
    // k & 3 when k < 4, in its high half otherwise.
    const V a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]),
            a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const V b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1),
            b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const V c01 = _mm_unpacklo_epi32(b0, b2), c23 = _mm_unpackhi_epi32(b0, b2),
            c45 = _mm_unpacklo_epi32(b1, b3), c67 = _mm_unpackhi_epi32(b1, b3);
    const V p1 = _mm_unpacklo_epi64(c01, c45), q1 = _mm_unpackhi_epi64(c23, c67);
    V p0 = _mm_unpackhi_epi64(c01, c45), q0 = _mm_unpacklo_epi64(c23, c67);
    FilterChroma(p1, p0, q0, q1, c.alpha, c.beta, c.bs, c.tc0, c.strong);
    // Back: columns 0-3 and 4-7 of each line.
    const V d0 = _mm_unpacklo_epi8(p1, p0), d1 = _mm_unpacklo_epi8(q0, q1),
            d2 = _mm_unpackhi_epi8(p1, p0), d3 = _mm_unpackhi_epi8(q0, q1);
    const V e0 = _mm_unpacklo_epi16(d0, d1), e1 = _mm_unpackhi_epi16(d0, d1),
            e2 = _mm_unpacklo_epi16(d2, d3), e3 = _mm_unpackhi_epi16(d2, d3);
    const V lines[4] = {_mm_unpacklo_epi32(e0, e2), _mm_unpackhi_epi32(e0, e2),
                        _mm_unpacklo_epi32(e1, e3), _mm_unpackhi_epi32(e1, e3)};
    for (int i = 0; i < 8; ++i)
    {
        const V line = i % 2 == 0 ? lines[i / 2] : _mm_srli_si128(lines[i / 2], 8);
        if (first)
            Store8(s + i * pitch, line);
        else
            Store4(s + 4 + i * pitch, _mm_srli_epi64(line, 32));
    }
}

void QEL_DEBLOCK_FORM(QelDeblockFilterChromaHorizontalEdge)(uint8_t* pix, int64_t pitch,
                                                            const uint8_t* alpha,
                                                            const uint8_t* beta, const uint8_t* tc0,
                                                            const uint8_t* bS)
{
    if (AllZero(bS) && AllZero(bS + 8))
        return;
    const ChromaEdges c = ChromaParameters(alpha, beta, tc0, bS);
    // Rows -2..1 around edge 0 in the low halves, rows 2..5 around edge 4 in
    // the high ones. Without edge 0 the rows above may not exist (the
    // picture's first row): its lanes are zeros, and stay unwritten.
    const bool first = !AllZero(bS);
    auto rows = [&](int r)
    {
        return _mm_unpacklo_epi64(first ? Load8(pix + r * pitch) : _mm_setzero_si128(),
                                  Load8(pix + (r + 4) * pitch));
    };
    const V p1 = rows(-2), q1 = rows(1);
    V p0 = rows(-1), q0 = rows(0);
    FilterChroma(p1, p0, q0, q1, c.alpha, c.beta, c.bs, c.tc0, c.strong);
    if (first)
    {
        Store8(pix - pitch, p0);
        Store8(pix, q0);
    }
    Store8(pix + 3 * pitch, _mm_srli_si128(p0, 8));
    Store8(pix + 4 * pitch, _mm_srli_si128(q0, 8));
}

namespace
{

// The parameters of one chroma edge of both planes, Cb's 8 lines (or
// columns) in the low lanes and Cr's in the high ones: edge 0 (middle 0)
// or the middle edge (middle 1), whose bS entries are 0-3 or 8-11 and whose
// tC0 are Cb's and Cr's entries 0-3 or 4-7.
ChromaEdges PairParameters(const uint8_t* alpha, const uint8_t* beta, const uint8_t* tc0,
                           const uint8_t* bS, int middle)
{
    ChromaEdges c;
    c.alpha = _mm_unpacklo_epi64(Splat(alpha[middle]), Splat(alpha[2 + middle]));
    c.beta = _mm_unpacklo_epi64(Splat(beta[middle]), Splat(beta[2 + middle]));
    c.bs = Spread2(bS + 8 * middle, bS + 8 * middle);
    c.tc0 = Spread2(tc0 + 4 * middle, tc0 + 8 + 4 * middle);
    c.strong = middle == 0 && AllFour(bS) ? Splat(-1) : _mm_setzero_si128();
    return c;
}

[[gnu::always_inline]] inline void FilterPairEdge(V p1, V& p0, V& q0, V q1, const ChromaEdges& c)
{
    FilterChroma(p1, p0, q0, q1, c.alpha, c.beta, c.bs, c.tc0, c.strong);
}

} // namespace

// Both planes' lines in one transpose: Cb's 8 lines above Cr's, columns
// -2..5, so that each edge is filtered once for both planes.
QEL_DEBLOCK_CHROMA_PAIR_FORM(QEL_DEBLOCK_FORM(QelDeblockFilterChromaPairVerticalEdge))
{
    const bool first = !AllZero(bS), middle = !AllZero(bS + 8);
    if (!first && !middle)
        return;
    // Without edge 0 the columns left of the block may not exist (the
    // picture's first column): their lanes are zeros, and stay unwritten.
    V rows[16], cols[8];
    for (int i = 0; i < 16; ++i)
    {
        uint8_t* s = (i < 8 ? cb : cr) + (i % 8) * pitch - 2;
        rows[i] = first ? Load8(s) : _mm_slli_epi64(Load4(s + 4), 32);
    }
    Transpose16xN<8>(rows, cols);
    if (first)
        FilterPairEdge(cols[0], cols[1], cols[2], cols[3], PairParameters(alpha, beta, tc0, bS, 0));
    if (middle)
        FilterPairEdge(cols[4], cols[5], cols[6], cols[7], PairParameters(alpha, beta, tc0, bS, 1));
    Transpose8x16(cols, rows);
    for (int i = 0; i < 16; ++i)
    {
        uint8_t* s = (i < 8 ? cb : cr) + (i % 8) * pitch - 2;
        if (first)
            Store8(s, rows[i]);
        else
            Store4(s + 4, _mm_srli_epi64(rows[i], 32));
    }
}

// Each edge's four lines of both planes side by side: Cb's 8 columns, then
// Cr's.
QEL_DEBLOCK_CHROMA_PAIR_FORM(QEL_DEBLOCK_FORM(QelDeblockFilterChromaPairHorizontalEdge))
{
    auto rows = [&](int r)
    { return _mm_unpacklo_epi64(Load8(cb + r * pitch), Load8(cr + r * pitch)); };
    auto store = [&](int r, V v)
    {
        Store8(cb + r * pitch, v);
        Store8(cr + r * pitch, _mm_srli_si128(v, 8));
    };
    // Edge 0 alone reads the rows above the block, which the picture's
    // first row does not have.
    for (int middle = 0; middle < 2; ++middle)
    {
        if (AllZero(bS + 8 * middle))
            continue;
        const int r = 4 * middle;
        V p0 = rows(r - 1), q0 = rows(r);
        FilterPairEdge(rows(r - 2), p0, q0, rows(r + 1),
                       PairParameters(alpha, beta, tc0, bS, middle));
        store(r - 1, p0);
        store(r, q0);
    }
}

namespace
{

// A 4x4 byte matrix, row-major, transposed.
inline __m128i Transpose4x4(__m128i m)
{
    const __m128i a = _mm_unpacklo_epi8(m, _mm_srli_si128(m, 8)); // rows 0 and 2, 1 and 3
    return _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));
}

// The per-block values of a macroblock (8x8 quadrants, 4x4 blocks inside
// each) in the order of the internal edges: raster order for horizontal
// edges, its transpose for vertical ones. The quadrant order keeps byte pairs
// together, so raster order is a shuffle of 16-bit words.
inline __m128i EdgeOrder(__m128i blocks, uint8_t vertical)
{
    __m128i raster = _mm_shufflelo_epi16(blocks, _MM_SHUFFLE(3, 1, 2, 0));
    raster = _mm_shufflehi_epi16(raster, _MM_SHUFFLE(3, 1, 2, 0));
    return vertical ? Transpose4x4(raster) : raster;
}

} // namespace

void QEL_DEBLOCK_FORM(QelGetInternalEdgeBs)(const QelMb* mb, const uint8_t* /*blkIdx*/,
                                            const uint8_t* blk8x8Idx, const uint8_t* blk4x4Idx,
                                            uint8_t direction, uint32_t sMode, uint8_t* bS)
{
    const bool iBl = mb->mode == QEL_CODEC_MB_I_BL;
    if (mb->mode <= 9 || (iBl && sMode == QEL_H264_SMODE_OneToOne))
    {
        memset(bS, 3, 12);
        return;
    }
    // Coefficient flags in edge-position order; position k and k + 4 are the
    // two blocks across an internal edge. Formed in registers: bytes gathered
    // through the stack cost a failed store forwarding on every call.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i c =
        EdgeOrder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mb->totalCoeffRef)), direction);
    const __m128i set = _mm_xor_si128(_mm_cmpeq_epi8(c, zero), ones);
    const __m128i pair = _mm_or_si128(set, _mm_srli_si128(set, 4)); // entry k: k or k + 4
    __m128i v = _mm_and_si128(pair, _mm_set1_epi8(iBl ? 1 : 2));
    if (!iBl && mb->residual_prediction_flag)
    {
        // residualNonZero is raster, the horizontal edges' order already.
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mb->residualNonZero));
        const __m128i rs =
            _mm_xor_si128(_mm_cmpeq_epi8(direction ? Transpose4x4(r) : r, zero), ones);
        v = _mm_max_epu8(v,
                         _mm_and_si128(_mm_or_si128(rs, _mm_srli_si128(rs, 4)), _mm_set1_epi8(2)));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bS), v);
    const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    memcpy(bS + 8, &last, 4);
    if (iBl)
        return;
    if (mb->mb_type == 0 || mb->mb_type == 9)
        return;
    for (int k = 0; k < 12; ++k)
    {
        if (bS[k] != 0)
            continue;
        const QelMv& a = mb->mv[4 * blk8x8Idx[k] + blk4x4Idx[k]];
        const QelMv& b = mb->mv[4 * blk8x8Idx[k + 4] + blk4x4Idx[k + 4]];
        if (a.x - b.x >= 4 || b.x - a.x >= 4 || a.y - b.y >= 4 || b.y - a.y >= 4 ||
            mb->refPic[blk8x8Idx[k]] != mb->refPic[blk8x8Idx[k + 4]])
            bS[k] = 1;
    }
}
