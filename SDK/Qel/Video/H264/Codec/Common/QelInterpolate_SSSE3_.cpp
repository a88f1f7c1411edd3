// The width kernels of chroma interpolation, QelInterpolateChroma8_, 4_ and
// 2_. Decoding calls them once per block of 2 to 8 rows, so the fixed cost
// of a call matters as much as the loop: each picks its fraction case once
// and runs a loop without branches. With SSSE3 a row is (A, B) byte pairs
// and one byte multiply-add gives (8 - xF) A + xF B; every weight is at most
// 64, so the 16-bit sums cannot saturate. Rounding shifts go through the
// rounding multiply-high: ((v >> (14 - k)) + 1) >> 1 equals (v + 2^(k-1)) >> k
// for the shifts by 3 and 6 used here. Without SSSE3 the kernels are the
// SSE2 paths and the scalar 2-wide form. Loads stay inside the footprint:
// no row below the block when yF = 0, no byte past column width.
#include <immintrin.h>

#include <cstring>

#include "QelInterpolateInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

#define QEL_SSSE3 [[gnu::target("ssse3")]]
#define QEL_SSSE3_LAMBDA __attribute__((target("ssse3")))

namespace
{

using V = __m128i;

const bool kHasSsse3 = QelProcessorHasSsse3();

QEL_SSSE3 inline V Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
}
QEL_SSSE3 inline V Load4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
QEL_SSSE3 inline void Store8(uint8_t* p, V v)
{
    _mm_storel_epi64(reinterpret_cast<V*>(p), v);
}
QEL_SSSE3 inline void Store4(uint8_t* p, V v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}
// The byte-pair weights ((8 - x) f, x f) for x = 0 .. 7 and f = 0 .. 8,
// repeated across a register: one load in place of forming them per call.
struct alignas(16) PairTable
{
    int16_t lanes[8][9][8];
};
constexpr PairTable MakePairTable()
{
    PairTable t{};
    for (int x = 0; x < 8; ++x)
        for (int f = 0; f <= 8; ++f)
            for (int i = 0; i < 8; ++i)
                t.lanes[x][f][i] = int16_t((8 - x) * f | (x * f) << 8);
    return t;
}
constexpr PairTable kPairs = MakePairTable();
inline V Weights(uint32_t x, uint32_t f)
{
    return _mm_load_si128(reinterpret_cast<const V*>(kPairs.lanes[x][f]));
}

// (v + 4) >> 3 and (v + 32) >> 6 of nonnegative 16-bit lanes, to bytes.
QEL_SSSE3 inline V Round3(V v)
{
    const V r = _mm_mulhrs_epi16(v, _mm_set1_epi16(1 << 12));
    return _mm_packus_epi16(r, r);
}
QEL_SSSE3 inline V Round6(V v)
{
    const V r = _mm_mulhrs_epi16(v, _mm_set1_epi16(1 << 9));
    return _mm_packus_epi16(r, r);
}

// An 8-wide row as (sample, right neighbour) pairs.
QEL_SSSE3 inline V Pairs8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(Load8(p), Load8(p + 1));
}
// Two 4-wide rows, p in the low half and q in the high half.
QEL_SSSE3 inline V Pairs4(const uint8_t* p)
{
    return _mm_unpacklo_epi8(Load4(p), Load4(p + 1));
}
QEL_SSSE3 inline V Pairs4x2(const uint8_t* p, const uint8_t* q)
{
    return _mm_unpacklo_epi64(Pairs4(p), Pairs4(q));
}

// Whole-sample blocks, inlined in the entry points. Two rows per step, held
// in vector registers (the empty asm keeps GCC from moving them through
// general ones) and addressed from one pointer, four rows per pass of the
// loop: measured against the other shapes (general registers, a pointer
// moved row by row, four loads before four stores, two rows per pass),
// this one is up to a third faster.
template <int W> inline __m128i CopyLoad(const uint8_t* p)
{
    if constexpr (W == 8)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    uint32_t v = 0;
    memcpy(&v, p, W);
    return _mm_cvtsi32_si128(int32_t(v));
}
template <int W> inline void CopyStore(uint8_t* p, __m128i v)
{
    if constexpr (W == 8)
        return _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    const uint32_t x = uint32_t(_mm_cvtsi128_si32(v));
    memcpy(p, &x, W);
}
template <int W>
[[gnu::always_inline]] inline void Copy(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                        ptrdiff_t dp, uint32_t height)
{
    auto two = [&]
    {
        __m128i a = CopyLoad<W>(src), b = CopyLoad<W>(src + sp);
        asm("" : "+x"(a), "+x"(b));
        src += 2 * sp;
        CopyStore<W>(dst, a), CopyStore<W>(dst + dp, b);
        dst += 2 * dp;
    };
    if (height & 1)
    {
        CopyStore<W>(dst, CopyLoad<W>(src));
        src += sp, dst += dp;
    }
    if (height & 2)
        two();
    for (uint32_t y = height >> 2; y != 0; --y)
        two(), two();
}

QEL_SSSE3 inline void Put4x2(uint8_t* d, ptrdiff_t pitch, V bytes)
{
    Store4(d, bytes);
    Store4(d + pitch, _mm_srli_si128(bytes, 4));
}

// The fraction cases of widths 8 (a row per register) and 4 (two rows per
// register, row y in the low half, row y + 1 in the high half; an odd last
// row on its own), each a function of its own so that it saves few
// registers. yF = 0: (A, B) pairs with the weights w.
template <int W>
[[gnu::noinline]] QEL_SSSE3 void Horizontal(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                            ptrdiff_t dp, V w, uint32_t height)
{
    if constexpr (W == 8)
        for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
            Store8(dst, Round3(_mm_maddubs_epi16(Pairs8(src), w)));
    else
    {
        uint32_t y = 0;
        for (; y + 2 <= height; y += 2, src += 2 * sp, dst += 2 * dp)
            Put4x2(dst, dp, Round3(_mm_maddubs_epi16(Pairs4x2(src, src + sp), w)));
        if (y < height)
            Store4(dst, Round3(_mm_maddubs_epi16(Pairs4(src), w)));
    }
}

// xF = 0: column pairs (A, C), the row and the row below interleaved.
template <int W>
[[gnu::noinline]] QEL_SSSE3 void Vertical(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                          ptrdiff_t dp, V w, uint32_t height)
{
    if constexpr (W == 8)
    {
        V a = Load8(src);
        for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
        {
            const V c = Load8(src + sp);
            Store8(dst, Round3(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, c), w)));
            a = c;
        }
    }
    else
    {
        V a = Load4(src);
        uint32_t y = 0;
        for (; y + 2 <= height; y += 2, src += 2 * sp, dst += 2 * dp)
        {
            const V b = Load4(src + sp), c = Load4(src + 2 * sp);
            const V cols = _mm_unpacklo_epi64(_mm_unpacklo_epi8(a, b), _mm_unpacklo_epi8(b, c));
            Put4x2(dst, dp, Round3(_mm_maddubs_epi16(cols, w)));
            a = c;
        }
        if (y < height)
            Store4(dst, Round3(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, Load4(src + sp)), w)));
    }
}

// Both fractions: (A, B) pairs with the weights ab plus the pairs of the row
// below with cd.
template <int W>
[[gnu::noinline]] QEL_SSSE3 void Both(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp,
                                      V ab, V cd, uint32_t height)
{
    auto blend = [&](V top, V below) QEL_SSSE3_LAMBDA
    { return Round6(_mm_add_epi16(_mm_maddubs_epi16(top, ab), _mm_maddubs_epi16(below, cd))); };
    if constexpr (W == 8)
    {
        V top = Pairs8(src);
        for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
        {
            const V below = Pairs8(src + sp);
            Store8(dst, blend(top, below));
            top = below;
        }
    }
    else
    {
        V r0 = Pairs4(src);
        uint32_t y = 0;
        for (; y + 2 <= height; y += 2, src += 2 * sp, dst += 2 * dp)
        {
            const V r1 = Pairs4(src + sp), r2 = Pairs4(src + 2 * sp);
            Put4x2(dst, dp, blend(_mm_unpacklo_epi64(r0, r1), _mm_unpacklo_epi64(r1, r2)));
            r0 = r2;
        }
        if (y < height)
            Store4(dst, blend(r0, Pairs4(src + sp)));
    }
}

// N rows of a 2-wide block in one register, row r as the bytes (s0, s1, s1,
// s2) in 32-bit lane r: both (sample, right neighbour) pairs. Each 16-bit
// half is inserted straight from memory, so that no general register
// assembles them.
inline int Load16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
template <int N> QEL_SSSE3 inline V Pairs2(const uint8_t* p, ptrdiff_t sp)
{
    // The lane numbers must be constants even without optimisation.
    V v = _mm_insert_epi16(_mm_cvtsi32_si128(Load16(p)), Load16(p + 1), 1);
    if constexpr (N > 1)
        v = _mm_insert_epi16(_mm_insert_epi16(v, Load16(p + sp), 2), Load16(p + sp + 1), 3);
    if constexpr (N > 2)
        v = _mm_insert_epi16(_mm_insert_epi16(v, Load16(p + 2 * sp), 4), Load16(p + 2 * sp + 1), 5);
    if constexpr (N > 3)
        v = _mm_insert_epi16(_mm_insert_epi16(v, Load16(p + 3 * sp), 6), Load16(p + 3 * sp + 1), 7);
    return v;
}

// R (1, 2 or 4) rows of a 2-wide block in one register: the pair lanes of
// the rows take the weights ab and, with kBelow, the lanes one row further
// down (the same register moved by a lane) the weights cd.
template <bool kBelow, int R>
QEL_SSSE3 inline void Chroma2Rows(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp,
                                  V ab, V cd)
{
    V v;
    if constexpr (!kBelow)
        v = Round3(_mm_maddubs_epi16(Pairs2<R>(src, sp), ab));
    else
    {
        // The row below the last one: in the same register up to 3 rows.
        constexpr int kRows = R == 4 ? 4 : R + 1;
        const V top = Pairs2<kRows>(src, sp);
        V below = _mm_srli_si128(top, 4);
        if constexpr (R == 4)
            below = _mm_or_si128(below, _mm_slli_si128(Pairs2<1>(src + 4 * sp, sp), 12));
        v = Round6(_mm_add_epi16(_mm_maddubs_epi16(top, ab), _mm_maddubs_epi16(below, cd)));
    }
    // Row r's two bytes are 16-bit lane r.
    uint64_t out = uint64_t(_mm_cvtsi128_si64(v));
    for (int r = 0; r < R; ++r, out >>= 16, dst += dp)
    {
        const uint16_t row = uint16_t(out);
        memcpy(dst, &row, 2);
    }
}

// Any height in steps of 4, 2 and 1 rows.
template <bool kBelow>
[[gnu::noinline]] QEL_SSSE3 void Chroma2Any(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                            ptrdiff_t dp, V ab, V cd, uint32_t height)
{
    uint32_t y = 0;
    for (; y + 4 <= height; y += 4, src += 4 * sp, dst += 4 * dp)
        Chroma2Rows<kBelow, 4>(src, sp, dst, dp, ab, cd);
    if (y + 2 <= height)
    {
        Chroma2Rows<kBelow, 2>(src, sp, dst, dp, ab, cd);
        y += 2, src += 2 * sp, dst += 2 * dp;
    }
    if (y < height)
        Chroma2Rows<kBelow, 1>(src, sp, dst, dp, ab, cd);
}

// The block heights of decoding (2 and 4) in one step each, in a function
// that saves few registers; others through the loop above.
template <bool kBelow>
QEL_SSSE3 inline void Chroma2Case(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp,
                                  V ab, V cd, uint32_t height)
{
    if (height == 2)
        return Chroma2Rows<kBelow, 2>(src, sp, dst, dp, ab, cd);
    if (height == 4)
        return Chroma2Rows<kBelow, 4>(src, sp, dst, dp, ab, cd);
    Chroma2Any<kBelow>(src, sp, dst, dp, ab, cd, height);
}

template <>
[[gnu::noinline]] QEL_SSSE3 void Horizontal<2>(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                               ptrdiff_t dp, V w, uint32_t height)
{
    Chroma2Case<false>(src, sp, dst, dp, w, V(), height);
}
template <>
[[gnu::noinline]] QEL_SSSE3 void Both<2>(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                         ptrdiff_t dp, V ab, V cd, uint32_t height)
{
    Chroma2Case<true>(src, sp, dst, dp, ab, cd, height);
}

// The fraction case is chosen here, once per call, and its weights formed.
// Whole-sample blocks take the copy before this, without SSSE3 too.
template <int W>
inline void Chroma(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t xF,
                   uint32_t yF, uint32_t height)
{
    if (yF == 0) // xF != 0: the entry points copy whole-sample blocks
        return Horizontal<W>(src, sp, dst, dp, Weights(xF, 1), height);
    if (xF == 0)
    {
        if constexpr (W == 2) // the 2-wide rows carry B and D at weight 0
            return Both<W>(src, sp, dst, dp, Weights(0, 8 - yF), Weights(0, yF), height);
        else
            return Vertical<W>(src, sp, dst, dp, Weights(yF, 1), height);
    }
    // From the start of row xF: fewer registers live than two whole indices.
    const V* row = reinterpret_cast<const V*>(kPairs.lanes[xF]);
    Both<W>(src, sp, dst, dp, _mm_load_si128(row + 8 - yF), _mm_load_si128(row + yF), height);
}

} // namespace

void QelInterpolateChroma8_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    if ((xFrac | yFrac) == 0)
        return Copy<8>(src, srcPitch, dst, dstPitch, height);
    if (kHasSsse3)
        return Chroma<8>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
    QelInterpolateChroma8_SSE2_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}

void QelInterpolateChroma4_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    if ((xFrac | yFrac) == 0)
        return Copy<4>(src, srcPitch, dst, dstPitch, height);
    if (kHasSsse3)
        return Chroma<4>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
    QelInterpolateChroma4_SSE2_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}

void QelInterpolateChroma2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    if ((xFrac | yFrac) == 0)
        return Copy<2>(src, srcPitch, dst, dstPitch, height);
    if (kHasSsse3)
        return Chroma<2>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
    QelInterpolateChroma2_C_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}
