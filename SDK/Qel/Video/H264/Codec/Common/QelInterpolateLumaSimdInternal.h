#pragma once
// The luma block kernels in 16-bit lanes, written once for the vector forms:
// each form's file includes this with its own instruction-set flags, and
// everything here has internal linkage, so the copies never mix. With AVX2
// a 16-wide row is one 256-bit register; otherwise two 128-bit halves.
#include <immintrin.h>

#include <cstring>

#include "QelInterpolateInternal.h"

namespace
{

using V = __m128i;
// Sixteen 16-bit lanes as two halves of eight.
struct V2
{
    V lo, hi;
};
// The lanes of an L-wide row: 4 or 8 in one register, 16 in two.
template <int L> struct LanesOf
{
    using T = V;
};
#ifdef __AVX2__
using V16 = __m256i;
#else
using V16 = V2;
#endif
template <> struct LanesOf<16>
{
    using T = V16;
};
template <int L> using Lanes = typename LanesOf<L>::T;

#define QEL_LANE_OP(name, intrinsic)                                                               \
    inline V name(V a, V b)                                                                        \
    {                                                                                              \
        return intrinsic(a, b);                                                                    \
    }                                                                                              \
    inline V2 name(V2 a, V2 b)                                                                     \
    {                                                                                              \
        return {intrinsic(a.lo, b.lo), intrinsic(a.hi, b.hi)};                                     \
    }
QEL_LANE_OP(Add, _mm_add_epi16)
QEL_LANE_OP(Sub, _mm_sub_epi16)
QEL_LANE_OP(Min, _mm_min_epi16)
QEL_LANE_OP(Max, _mm_max_epi16)
#undef QEL_LANE_OP
#ifdef __AVX2__
inline __m256i Add(__m256i a, __m256i b)
{
    return _mm256_add_epi16(a, b);
}
inline __m256i Sub(__m256i a, __m256i b)
{
    return _mm256_sub_epi16(a, b);
}
inline __m256i Min(__m256i a, __m256i b)
{
    return _mm256_min_epi16(a, b);
}
inline __m256i Max(__m256i a, __m256i b)
{
    return _mm256_max_epi16(a, b);
}
template <int n> inline __m256i Shl(__m256i a)
{
    return _mm256_slli_epi16(a, n);
}
template <int n> inline __m256i Sar(__m256i a)
{
    return _mm256_srai_epi16(a, n);
}
inline V Pack(__m256i a)
{
    return _mm_packus_epi16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}
#endif
template <int n> inline V Shl(V a)
{
    return _mm_slli_epi16(a, n);
}
template <int n> inline V2 Shl(V2 a)
{
    return {_mm_slli_epi16(a.lo, n), _mm_slli_epi16(a.hi, n)};
}
template <int n> inline V Sar(V a)
{
    return _mm_srai_epi16(a, n);
}
template <int n> inline V2 Sar(V2 a)
{
    return {_mm_srai_epi16(a.lo, n), _mm_srai_epi16(a.hi, n)};
}
// To bytes with unsigned saturation: L bytes in the low lanes.
inline V Pack(V a)
{
    return _mm_packus_epi16(a, a);
}
inline V Pack(V2 a)
{
    return _mm_packus_epi16(a.lo, a.hi);
}
template <typename T> inline T Splat(int16_t v);
template <> inline V Splat<V>(int16_t v)
{
    return _mm_set1_epi16(v);
}
template <> inline V2 Splat<V2>(int16_t v)
{
    return {_mm_set1_epi16(v), _mm_set1_epi16(v)};
}
#ifdef __AVX2__
template <> inline __m256i Splat<__m256i>(int16_t v)
{
    return _mm256_set1_epi16(v);
}
#endif

// L raw bytes in the low lanes.
template <int L> inline V LoadRaw(const uint8_t* p)
{
    if constexpr (L == 16)
        return _mm_loadu_si128(reinterpret_cast<const V*>(p));
    else if constexpr (L == 8)
        return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
    else
    {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
}
// L samples of a row, widened to 16-bit lanes.
template <int L> inline Lanes<L> Load(const uint8_t* p)
{
    const V zero = _mm_setzero_si128();
    const V bytes = LoadRaw<L>(p);
#ifdef __AVX2__
    if constexpr (L == 16)
        return _mm256_cvtepu8_epi16(bytes);
    else
    {
        (void)zero;
        return _mm_cvtepu8_epi16(bytes);
    }
#else
    if constexpr (L == 16)
        return V2{_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
    else
        return _mm_unpacklo_epi8(bytes, zero);
#endif
}
template <int L> inline void Store(uint8_t* p, V bytes)
{
    if constexpr (L == 16)
        _mm_storeu_si128(reinterpret_cast<V*>(p), bytes);
    else if constexpr (L == 8)
        _mm_storel_epi64(reinterpret_cast<V*>(p), bytes);
    else
    {
        const int32_t v = _mm_cvtsi128_si32(bytes);
        memcpy(p, &v, 4);
    }
}

// a + f - 5 (b + e) + 20 (c + d) as a + f + 5 (4 (c + d) - (b + e)), plus
// the rounding term 16.
template <typename T> inline T Tap(T a, T b, T c, T d, T e, T f)
{
    const T t = Sub(Shl<2>(Add(c, d)), Add(b, e));
    return Add(Add(Add(a, f), Splat<T>(16)), Add(t, Shl<2>(t)));
}
// A half sample from a first-stage value that already holds its rounding term.
template <typename T> inline V Half(T t)
{
    return Pack(Sar<5>(t));
}

// The centre sample from six first-stage values (each with +16), exact in
// 16 bits: (t0 + t5 - 5 (t1 + t4) + 20 (t2 + t3)) >> 10 as three nested
// floor shifts. Clamping t2 + t3 to [vlb, vub] keeps the middle step inside
// 16 bits and changes no result: outside the bounds the sample is 0 or 255
// anyway.
template <int L> struct Centre
{
    using T = Lanes<L>;
    T vlb = Splat<T>(-4686);
    T vub = Splat<T>(21069);
    inline V operator()(T t0, T t1, T t2, T t3, T t4, T t5) const
    {
        const T s = Min(Max(Add(t2, t3), vlb), vub);
        const T m = Add(t1, t4);
        T u = Sar<2>(Sub(Add(t0, t5), m));
        u = Sar<2>(Sub(Add(u, s), m));
        return Pack(Sar<6>(Add(u, s)));
    }
};

#ifdef __AVX2__
// The horizontal first stage of a 16-wide row with byte multiply-adds: the
// low lane holds bytes -2 .. 13 for samples 0 .. 7, the high lane bytes
// 3 .. 18 for samples 8 .. 15 (the last byte the footprint allows). Each
// lane's shuffles gather the byte pairs (-2, -1), (0, 1) and (2, 3) about
// every sample, weighted (1, -5), (20, 20) and (-5, 1). No pair sum
// saturates (at most 10200 in size) and neither does their total, so the
// value equals Tap's, rounding term included.
inline __m256i HorzTap16(const uint8_t* p)
{
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const V*>(p - 2))),
        _mm_loadu_si128(reinterpret_cast<const V*>(p + 3)), 1);
    auto pairs = [](int lo, int hi)
    {
        // Byte indices (k + i, k + i + 1) for sample i of the lane starting at k.
        return _mm256_setr_epi8(
            char(lo), char(lo + 1), char(lo + 1), char(lo + 2), char(lo + 2), char(lo + 3),
            char(lo + 3), char(lo + 4), char(lo + 4), char(lo + 5), char(lo + 5), char(lo + 6),
            char(lo + 6), char(lo + 7), char(lo + 7), char(lo + 8), char(hi), char(hi + 1),
            char(hi + 1), char(hi + 2), char(hi + 2), char(hi + 3), char(hi + 3), char(hi + 4),
            char(hi + 4), char(hi + 5), char(hi + 5), char(hi + 6), char(hi + 6), char(hi + 7),
            char(hi + 7), char(hi + 8));
    };
    const __m256i outer = _mm256_set1_epi16(int16_t(uint16_t(1) | uint16_t(uint8_t(-5)) << 8));
    const __m256i inner = _mm256_set1_epi16(int16_t(20 | 20 << 8));
    const __m256i last = _mm256_set1_epi16(int16_t(uint16_t(uint8_t(-5)) | uint16_t(1) << 8));
    const __m256i a = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bytes, pairs(0, 3)), outer);
    const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bytes, pairs(2, 5)), inner);
    const __m256i c = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bytes, pairs(4, 7)), last);
    return _mm256_add_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, _mm256_set1_epi16(16)));
}
#endif

template <int L> inline Lanes<L> HorzTap(const uint8_t* p)
{
#ifdef __AVX2__
    if constexpr (L == 16)
        return HorzTap16(p);
#endif
    return Tap(Load<L>(p - 2), Load<L>(p - 1), Load<L>(p), Load<L>(p + 1), Load<L>(p + 2),
               Load<L>(p + 3));
}

// ---- the five classes on L-wide rows ------------------------------------------

template <int L, bool kAvg>
void Y0(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t g, uint32_t height)
{
    for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
    {
        V v = Half(HorzTap<L>(src));
        if constexpr (kAvg)
            v = _mm_avg_epu8(v, LoadRaw<L>(src + g));
        Store<L>(dst, v);
    }
}

template <int L, bool kAvg>
void X0(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t g, uint32_t height)
{
    using T = Lanes<L>;
    T r0 = Load<L>(src - 2 * sp), r1 = Load<L>(src - sp), r2 = Load<L>(src);
    T r3 = Load<L>(src + sp), r4 = Load<L>(src + 2 * sp);
    const uint8_t* next = src + 3 * sp;
    for (uint32_t y = 0; y < height; ++y, dst += dp, next += sp)
    {
        const T r5 = Load<L>(next);
        V v = Half(Tap(r0, r1, r2, r3, r4, r5));
        if constexpr (kAvg)
            v = _mm_avg_epu8(v, Pack(g ? r3 : r2));
        Store<L>(dst, v);
        r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
}

// Vertical first-stage values of columns -2 .. L + 2 for every row (groups
// of eight columns walked down the block, the last group overlapping so
// that no load passes column L + 2), then the centre along each row; odd
// xFrac averages with the vertical half sample of column g.
template <int L, bool kAvg>
void Y2(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t g, uint32_t height)
{
    using T = Lanes<L>;
    alignas(16) int16_t mid[16][32];
    constexpr int kGroups = L == 16 ? 3 : 2;
    constexpr int kStart[3] = {-2, L == 4 ? -1 : L == 8 ? 3 : 6, 11};
#ifdef __AVX2__
    if constexpr (L != 16)
    {
        // Both groups in one 256-bit register: the first in the low half.
        auto rows = [&](const uint8_t* p)
        {
            return _mm256_cvtepu8_epi16(
                _mm_unpacklo_epi64(LoadRaw<8>(p + kStart[0]), LoadRaw<8>(p + kStart[1])));
        };
        __m256i r0 = rows(src - 2 * sp), r1 = rows(src - sp), r2 = rows(src);
        __m256i r3 = rows(src + sp), r4 = rows(src + 2 * sp);
        const uint8_t* next = src + 3 * sp;
        for (uint32_t y = 0; y < height; ++y, next += sp)
        {
            const __m256i r5 = rows(next);
            const __m256i t = Tap(r0, r1, r2, r3, r4, r5);
            _mm_storeu_si128(reinterpret_cast<V*>(&mid[y][kStart[0] + 2]),
                             _mm256_castsi256_si128(t));
            _mm_storeu_si128(reinterpret_cast<V*>(&mid[y][kStart[1] + 2]),
                             _mm256_extracti128_si256(t, 1));
            r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
        }
    }
    else
#endif
        for (int k = 0; k < kGroups; ++k)
        {
            const uint8_t* s = src + kStart[k];
            V r0 = Load<8>(s - 2 * sp), r1 = Load<8>(s - sp), r2 = Load<8>(s);
            V r3 = Load<8>(s + sp), r4 = Load<8>(s + 2 * sp);
            const uint8_t* next = s + 3 * sp;
            for (uint32_t y = 0; y < height; ++y, next += sp)
            {
                const V r5 = Load<8>(next);
                _mm_storeu_si128(reinterpret_cast<V*>(&mid[y][kStart[k] + 2]),
                                 Tap(r0, r1, r2, r3, r4, r5));
                r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
            }
        }
    const Centre<L> centre;
    auto at = [&](uint32_t y, int k) -> T
    {
        const V lo = _mm_loadu_si128(reinterpret_cast<const V*>(&mid[y][k]));
#ifdef __AVX2__
        if constexpr (L == 16)
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&mid[y][k]));
#else
        if constexpr (L == 16)
            return V2{lo, _mm_loadu_si128(reinterpret_cast<const V*>(&mid[y][k + 8]))};
#endif
        else
            return lo;
    };
    for (uint32_t y = 0; y < height; ++y, dst += dp)
    {
        const T t0 = at(y, 0), t1 = at(y, 1), t2 = at(y, 2), t3 = at(y, 3), t4 = at(y, 4),
                t5 = at(y, 5);
        V v = centre(t0, t1, t2, t3, t4, t5);
        if constexpr (kAvg)
            v = _mm_avg_epu8(v, Half(g ? t3 : t2));
        Store<L>(dst, v);
    }
}

// Horizontal first-stage values of rows -2 .. height + 2, then the centre
// down the column, averaged with the horizontal half sample of row g.
template <int L>
void X2(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t g, uint32_t height)
{
    using T = Lanes<L>;
    const Centre<L> centre;
    T r0 = HorzTap<L>(src - 2 * sp), r1 = HorzTap<L>(src - sp), r2 = HorzTap<L>(src);
    T r3 = HorzTap<L>(src + sp), r4 = HorzTap<L>(src + 2 * sp);
    const uint8_t* next = src + 3 * sp;
    for (uint32_t y = 0; y < height; ++y, dst += dp, next += sp)
    {
        const T r5 = HorzTap<L>(next);
        Store<L>(dst, _mm_avg_epu8(centre(r0, r1, r2, r3, r4, r5), Half(g ? r3 : r2)));
        r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
}

// Horizontal half sample of row gy averaged with the vertical one of column gx.
template <int L>
void XY13(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t gx, uint32_t gy,
          uint32_t height)
{
    using T = Lanes<L>;
    const uint8_t* col = src + gx;
    T r0 = Load<L>(col - 2 * sp), r1 = Load<L>(col - sp), r2 = Load<L>(col);
    T r3 = Load<L>(col + sp), r4 = Load<L>(col + 2 * sp);
    const uint8_t* next = col + 3 * sp;
    const uint8_t* row = src + ptrdiff_t(gy) * sp;
    for (uint32_t y = 0; y < height; ++y, row += sp, dst += dp, next += sp)
    {
        const T r5 = Load<L>(next);
        const V h = Half(Tap(r0, r1, r2, r3, r4, r5));
        Store<L>(dst, _mm_avg_epu8(h, Half(HorzTap<L>(row))));
        r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
}

// Odd fractions average with the sample `fraction >> 1` beside the half
// sample; even ones take the half sample alone.
template <auto kHalf, auto kAveraged>
inline void ByOddness(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t fraction,
                      uint32_t height)
{
    if (fraction & 1)
        kAveraged(src, sp, dst, dp, fraction >> 1, height);
    else
        kHalf(src, sp, dst, dp, 0, height);
}
template <int W>
void ClassY0(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
             uint32_t height)
{
    ByOddness<Y0<W, false>, Y0<W, true>>(src, sp, dst, dp, xFrac, height);
}
template <int W>
void ClassX0(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t yFrac,
             uint32_t height)
{
    ByOddness<X0<W, false>, X0<W, true>>(src, sp, dst, dp, yFrac, height);
}
template <int W>
void ClassY2(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
             uint32_t height)
{
    ByOddness<Y2<W, false>, Y2<W, true>>(src, sp, dst, dp, xFrac, height);
}
template <int W>
void ClassX2(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t yFrac,
             uint32_t height)
{
    X2<W>(src, sp, dst, dp, yFrac >> 1, height);
}
template <int W>
void ClassXY13(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
               uint32_t yFrac, uint32_t height)
{
    XY13<W>(src, sp, dst, dp, xFrac >> 1, yFrac >> 1, height);
}

template <int W>
inline void Block(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
                  uint32_t yFrac, uint32_t height)
{
    if (yFrac == 0)
        ClassY0<W>(src, sp, dst, dp, xFrac, height);
    else if (xFrac == 0)
        ClassX0<W>(src, sp, dst, dp, yFrac, height);
    else if (yFrac == 2)
        ClassY2<W>(src, sp, dst, dp, xFrac, height);
    else if (xFrac == 2)
        ClassX2<W>(src, sp, dst, dp, yFrac, height);
    else
        ClassXY13<W>(src, sp, dst, dp, xFrac, yFrac, height);
}

} // namespace
