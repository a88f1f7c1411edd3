// Vector forms of the edge filters and of the internal-edge boundary
// strengths. The filters take the 16 lines of a luma edge (8 of a chroma
// edge) at once, one register per sample position, transposing around
// vertical edges; the arithmetic runs in 16-bit lanes, which makes every
// intermediate exact.
#include <emmintrin.h>

#include <cstring>

#include "QelDeblock.h"

namespace
{

struct Lanes
{
    __m128i lo, hi;
};

Lanes Widen(__m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    return {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
}

__m128i Narrow(const Lanes& v)
{
    return _mm_packus_epi16(v.lo, v.hi);
}

__m128i AbsDiff(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

__m128i Clip(__m128i v, __m128i lo, __m128i hi)
{
    return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

__m128i Select(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

struct Side
{
    __m128i s0, s1, s2; // strong filter
    __m128i w0;         // the 3-tap filter of the side's first sample
};

// The bS-4 results of one side (x0..x3 on it, y0 and y1 across the edge).
Side BsFourSide(__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i y0, __m128i y1)
{
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i xy = _mm_add_epi16(x0, y0);
    Side r;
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
    r.w0 = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(x1, 1), _mm_add_epi16(x0, y1)), two), 2);
    return r;
}

// Eight lanes of one edge. s[0..7] are p3 p2 p1 p0 q0 q1 q2 q3.
// normal: lanes taking the bS 1-3 filter; strong: lanes taking bS 4.
template <bool Luma>
void FilterLanes(__m128i* s, __m128i alpha, __m128i beta, __m128i tc0, __m128i normal,
                 __m128i strong)
{
    const __m128i p3 = s[0], p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6],
                  q3 = s[7];
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
    const __m128i dpq = AbsDiff(p0, q0);
    const __m128i on = _mm_and_si128(_mm_cmplt_epi16(dpq, alpha),
                                     _mm_and_si128(_mm_cmplt_epi16(AbsDiff(p1, p0), beta),
                                                   _mm_cmplt_epi16(AbsDiff(q1, q0), beta)));
    normal = _mm_and_si128(normal, on);
    strong = _mm_and_si128(strong, on);
    const __m128i ap = _mm_cmplt_epi16(AbsDiff(p2, p0), beta);
    const __m128i aq = _mm_cmplt_epi16(AbsDiff(q2, q0), beta);
    // bS 1-3.
    const __m128i tc = Luma ? _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq) : _mm_add_epi16(tc0, one);
    __m128i delta = _mm_srai_epi16(
        _mm_add_epi16(
            _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1)), four),
        3);
    delta = Clip(delta, _mm_sub_epi16(zero, tc), tc);
    __m128i np0 = Select(normal, Clip(_mm_add_epi16(p0, delta), zero, max), p0);
    __m128i nq0 = Select(normal, Clip(_mm_sub_epi16(q0, delta), zero, max), q0);
    __m128i np1 = p1, nq1 = q1, np2 = p2, nq2 = q2;
    if (Luma)
    {
        const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
        const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
        const __m128i dp1 =
            Clip(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1, 1)), 1),
                 ntc0, tc0);
        const __m128i dq1 =
            Clip(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1, 1)), 1),
                 ntc0, tc0);
        np1 = Select(_mm_and_si128(normal, ap), _mm_add_epi16(p1, dp1), p1);
        nq1 = Select(_mm_and_si128(normal, aq), _mm_add_epi16(q1, dq1), q1);
        // bS 4.
        const __m128i near = _mm_cmplt_epi16(dpq, _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
        const __m128i sp = _mm_and_si128(strong, _mm_and_si128(ap, near));
        const __m128i sq = _mm_and_si128(strong, _mm_and_si128(aq, near));
        const __m128i wp = _mm_andnot_si128(sp, strong), wq = _mm_andnot_si128(sq, strong);
        const Side ps = BsFourSide(p0, p1, p2, p3, q0, q1);
        const Side qs = BsFourSide(q0, q1, q2, q3, p0, p1);
        np0 = Select(sp, ps.s0, Select(wp, ps.w0, np0));
        np1 = Select(sp, ps.s1, np1);
        np2 = Select(sp, ps.s2, p2);
        nq0 = Select(sq, qs.s0, Select(wq, qs.w0, nq0));
        nq1 = Select(sq, qs.s1, nq1);
        nq2 = Select(sq, qs.s2, q2);
    }
    else
    {
        np0 = Select(strong, BsFourSide(p0, p1, p2, p3, q0, q1).w0, np0);
        nq0 = Select(strong, BsFourSide(q0, q1, q2, q3, p0, p1).w0, nq0);
    }
    s[1] = np2;
    s[2] = np1;
    s[3] = np0;
    s[4] = nq0;
    s[5] = nq1;
    s[6] = nq2;
}

// Filters 16 lanes held as 8 byte registers (p3..q3). lineBs and lineTc0
// give each lane's bS and tC0; allStrong makes bS-4 lanes take the bS-4
// filter (edge 0 with all four segments 4), otherwise every lane with a
// non-zero bS takes the bS 1-3 filter.
template <bool Luma>
void FilterEdge(__m128i* rows, uint8_t alpha, uint8_t beta, const uint8_t* lineBs,
                const uint8_t* lineTc0, bool allStrong)
{
    const __m128i bs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lineBs));
    const __m128i tc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lineTc0));
    const __m128i zero = _mm_setzero_si128();
    const __m128i nonZero = _mm_xor_si128(_mm_cmpeq_epi8(bs, zero), _mm_set1_epi8(-1));
    const __m128i strong = allStrong ? nonZero : zero;
    const __m128i normal = allStrong ? zero : nonZero;
    Lanes v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = Widen(rows[i]);
    const __m128i a = _mm_set1_epi16(alpha), b = _mm_set1_epi16(beta);
    const Lanes t = Widen(tc),
                n = {_mm_unpacklo_epi8(normal, normal), _mm_unpackhi_epi8(normal, normal)},
                st = {_mm_unpacklo_epi8(strong, strong), _mm_unpackhi_epi8(strong, strong)};
    __m128i lo[8], hi[8];
    for (int i = 0; i < 8; ++i)
    {
        lo[i] = v[i].lo;
        hi[i] = v[i].hi;
    }
    FilterLanes<Luma>(lo, a, b, t.lo, n.lo, st.lo);
    FilterLanes<Luma>(hi, a, b, t.hi, n.hi, st.hi);
    for (int i = 0; i < 8; ++i)
        rows[i] = Narrow({lo[i], hi[i]});
}

// 16 rows of 8 bytes (row r in the low half of in[r]) into 8 registers of
// 16 bytes (out[c] byte r = row r, column c), and back.
void Transpose16x8(const __m128i* in, __m128i* out)
{
    __m128i a[8], b[8], c[8];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(in[2 * i], in[2 * i + 1]);
    for (int j = 0; j < 4; ++j)
    {
        b[2 * j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);     // columns 0-3
        b[2 * j + 1] = _mm_unpackhi_epi16(a[2 * j], a[2 * j + 1]); // columns 4-7
    }
    for (int h = 0; h < 2; ++h) // rows 0-7, rows 8-15
        for (int k = 0; k < 2; ++k)
        {
            c[4 * h + 2 * k] = _mm_unpacklo_epi32(b[4 * h + k], b[4 * h + 2 + k]);
            c[4 * h + 2 * k + 1] = _mm_unpackhi_epi32(b[4 * h + k], b[4 * h + 2 + k]);
        }
    // c[4h + m] holds columns 2m', ... of rows 8h..8h+7: m 0 -> columns 0, 1;
    // 1 -> 2, 3; 2 -> 4, 5; 3 -> 6, 7.
    for (int m = 0; m < 4; ++m)
    {
        out[2 * m] = _mm_unpacklo_epi64(c[m], c[4 + m]);
        out[2 * m + 1] = _mm_unpackhi_epi64(c[m], c[4 + m]);
    }
}

void Transpose8x16(const __m128i* in, __m128i* out)
{
    __m128i a[8], b[8];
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
            const __m128i x = b[4 * h + r], y = b[4 * h + 2 + r];
            const __m128i lo = _mm_unpacklo_epi32(x, y), hi = _mm_unpackhi_epi32(x, y);
            out[8 * h + 4 * r] = lo;
            out[8 * h + 4 * r + 1] = _mm_srli_si128(lo, 8);
            out[8 * h + 4 * r + 2] = hi;
            out[8 * h + 4 * r + 3] = _mm_srli_si128(hi, 8);
        }
}

// Each lane's bS and tC0 for luma edge e (4 lines per segment) or chroma
// edge e (2 lines per segment, 8 lanes).
void LumaLanes(const uint8_t* bS, const uint8_t* tc0, int e, uint8_t* lb, uint8_t* lt)
{
    for (int i = 0; i < 16; ++i)
    {
        lb[i] = bS[4 * e + i / 4];
        lt[i] = tc0[4 * e + i / 4];
    }
}

void ChromaLanes(const uint8_t* bS, const uint8_t* tc0, int e, uint8_t* lb, uint8_t* lt)
{
    memset(lb, 0, 16);
    memset(lt, 0, 16);
    for (int i = 0; i < 8; ++i)
    {
        lb[i] = bS[8 * e + i / 2];
        lt[i] = tc0[4 * e + i / 2];
    }
}

bool AllFour(const uint8_t* bS)
{
    uint32_t v;
    memcpy(&v, bS, 4);
    return v == 0x04040404u;
}

__m128i Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
void Store8(uint8_t* p, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

} // namespace

void QelDeblockFilterLumaVerticalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                            const uint8_t* beta, const uint8_t* tc0,
                                            const uint8_t* bS)
{
    for (int e = 0; e < 4; ++e)
    {
        uint8_t lb[16], lt[16];
        LumaLanes(bS, tc0, e, lb, lt);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lb)),
                                             _mm_setzero_si128())) == 0xFFFF)
            continue;
        uint8_t* s = pix + 4 * e - 4;
        __m128i rows[16], cols[8];
        for (int r = 0; r < 16; ++r)
            rows[r] = Load8(s + r * pitch);
        Transpose16x8(rows, cols);
        FilterEdge<true>(cols, alpha[e != 0], beta[e != 0], lb, lt, e == 0 && AllFour(bS));
        Transpose8x16(cols, rows);
        for (int r = 0; r < 16; ++r)
            Store8(s + r * pitch, rows[r]);
    }
}

void QelDeblockFilterLumaHorizontalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS)
{
    for (int e = 0; e < 4; ++e)
    {
        uint8_t lb[16], lt[16];
        LumaLanes(bS, tc0, e, lb, lt);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lb)),
                                             _mm_setzero_si128())) == 0xFFFF)
            continue;
        uint8_t* s = pix + (4 * e - 4) * pitch;
        __m128i rows[8];
        for (int r = 0; r < 8; ++r)
            rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + r * pitch));
        FilterEdge<true>(rows, alpha[e != 0], beta[e != 0], lb, lt, e == 0 && AllFour(bS));
        for (int r = 1; r < 7; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + r * pitch), rows[r]);
    }
}

void QelDeblockFilterChromaVerticalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS)
{
    for (int e = 0; e < 2; ++e)
    {
        uint8_t lb[16], lt[16];
        ChromaLanes(bS, tc0, e, lb, lt);
        uint32_t any;
        memcpy(&any, bS + 8 * e, 4);
        if (any == 0)
            continue;
        // p1..q1 of each line, in the middle of an 8-byte row.
        uint8_t* s = pix + 4 * e - 4;
        __m128i rows[16], cols[8];
        for (int r = 0; r < 16; ++r)
        {
            uint8_t line[8] = {};
            if (r < 8)
                memcpy(line + 2, s + 2 + r * pitch, 4);
            rows[r] = Load8(line);
        }
        Transpose16x8(rows, cols);
        FilterEdge<false>(cols, alpha[e], beta[e], lb, lt, e == 0 && AllFour(bS));
        Transpose8x16(cols, rows);
        for (int r = 0; r < 8; ++r)
        {
            uint8_t line[8];
            Store8(line, rows[r]);
            memcpy(s + 3 + r * pitch, line + 3, 2);
        }
    }
}

void QelDeblockFilterChromaHorizontalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                                const uint8_t* beta, const uint8_t* tc0,
                                                const uint8_t* bS)
{
    for (int e = 0; e < 2; ++e)
    {
        uint8_t lb[16], lt[16];
        ChromaLanes(bS, tc0, e, lb, lt);
        uint32_t any;
        memcpy(&any, bS + 8 * e, 4);
        if (any == 0)
            continue;
        uint8_t* s = pix + (4 * e - 4) * pitch;
        __m128i rows[8];
        for (int r = 0; r < 8; ++r)
            rows[r] = r >= 2 && r < 6 ? Load8(s + r * pitch) : _mm_setzero_si128();
        FilterEdge<false>(rows, alpha[e], beta[e], lb, lt, e == 0 && AllFour(bS));
        Store8(s + 3 * pitch, rows[3]);
        Store8(s + 4 * pitch, rows[4]);
    }
}

void QelGetInternalEdgeBs_SSE2_(const QelMb* mb, const uint8_t* /*blkIdx*/,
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
    // two blocks across an internal edge.
    const uint8_t* order = direction ? tblVEdgeToBlkIdx : tblHEdgeToBlkIdx;
    alignas(16) uint8_t coef[16];
    for (int i = 0; i < 16; ++i)
        coef[i] = mb->totalCoeffRef[order[i]];
    const __m128i zero = _mm_setzero_si128();
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(coef));
    const __m128i set = _mm_xor_si128(_mm_cmpeq_epi8(c, zero), _mm_set1_epi8(-1));
    const __m128i pair = _mm_or_si128(set, _mm_srli_si128(set, 4)); // entry k: k or k + 4
    const __m128i v = _mm_and_si128(pair, _mm_set1_epi8(iBl ? 1 : 2));
    alignas(16) uint8_t out[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), v);
    memcpy(bS, out, 12);
    if (iBl)
        return;
    if (mb->residual_prediction_flag)
    {
        // residualNonZero is raster; transpose it for vertical edges.
        alignas(16) uint8_t res[16];
        for (int i = 0; i < 16; ++i)
            res[i] = mb->residualNonZero[direction ? 4 * (i & 3) + (i >> 2) : i];
        const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(res));
        const __m128i rs = _mm_xor_si128(_mm_cmpeq_epi8(r, zero), _mm_set1_epi8(-1));
        const __m128i rp = _mm_and_si128(_mm_or_si128(rs, _mm_srli_si128(rs, 4)), _mm_set1_epi8(2));
        _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_max_epu8(v, rp));
        memcpy(bS, out, 12);
    }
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
