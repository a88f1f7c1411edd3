// Vector forms of inter prediction: 16-bit lanes, eight (or four) samples of
// a row per register. Loads never reach past the footprint the header
// states: 4-wide blocks load 4 bytes per row where 8 would overrun it.
#include <emmintrin.h>

#include <cstring>

#include "QelInterpolate.h"

namespace
{

using V = __m128i;

// L samples (4 or 8) of a row, widened to 16-bit lanes.
template <int L> inline V Load(const uint8_t* p)
{
    if constexpr (L == 8)
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)),
                                 _mm_setzero_si128());
    else
    {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
    }
}
// L raw bytes in the low lanes.
template <int L> inline V LoadRaw(const uint8_t* p)
{
    if constexpr (L == 8)
        return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
    else
    {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
}
template <int L> inline void Store(uint8_t* p, V bytes)
{
    if constexpr (L == 8)
        _mm_storel_epi64(reinterpret_cast<V*>(p), bytes);
    else
    {
        const int32_t v = _mm_cvtsi128_si32(bytes);
        memcpy(p, &v, 4);
    }
}

// a + f - 5 (b + e) + 20 (c + d) as a + f + 5 (4 (c + d) - (b + e)), plus 16.
inline V Tap(V a, V b, V c, V d, V e, V f)
{
    const V t = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(c, d), 2), _mm_add_epi16(b, e));
    const V r = _mm_add_epi16(_mm_add_epi16(a, f), _mm_set1_epi16(16));
    return _mm_add_epi16(r, _mm_add_epi16(t, _mm_slli_epi16(t, 2)));
}
// A half sample from a first-stage value that already holds its rounding term.
inline V Half(V t)
{
    return _mm_packus_epi16(_mm_srai_epi16(t, 5), _mm_srai_epi16(t, 5));
}

// The centre sample from six first-stage values (each with +16), exact in
// 16 bits: (t0 + t5 - 5 (t1 + t4) + 20 (t2 + t3)) >> 10 as three nested
// floor shifts. Clamping t2 + t3 keeps the middle step inside 16 bits and
// changes no result: outside the bounds the sample is 0 or 255 anyway.
struct Centre
{
    V vlb = _mm_set1_epi16(-4686);
    V vub = _mm_set1_epi16(21069);
    inline V operator()(V t0, V t1, V t2, V t3, V t4, V t5) const
    {
        const V s = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(t2, t3), vlb), vub);
        const V m = _mm_add_epi16(t1, t4);
        V u = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(t0, t5), m), 2);
        u = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(u, s), m), 2);
        const V j = _mm_srai_epi16(_mm_add_epi16(u, s), 6);
        return _mm_packus_epi16(j, j);
    }
};

template <int L> inline V HorzTap(const uint8_t* p)
{
    return Tap(Load<L>(p - 2), Load<L>(p - 1), Load<L>(p), Load<L>(p + 1), Load<L>(p + 2),
               Load<L>(p + 3));
}

// ---- the five classes on L lanes --------------------------------------------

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
    V r0 = Load<L>(src - 2 * sp), r1 = Load<L>(src - sp), r2 = Load<L>(src);
    V r3 = Load<L>(src + sp), r4 = Load<L>(src + 2 * sp);
    const uint8_t* next = src + 3 * sp;
    for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp, next += sp)
    {
        const V r5 = Load<L>(next);
        V v = Half(Tap(r0, r1, r2, r3, r4, r5));
        if constexpr (kAvg)
            v = _mm_avg_epu8(v, _mm_packus_epi16(g ? r3 : r2, r2));
        Store<L>(dst, v);
        r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
}

inline V VertTap8(const uint8_t* p, ptrdiff_t sp)
{
    return Tap(Load<8>(p - 2 * sp), Load<8>(p - sp), Load<8>(p), Load<8>(p + sp),
               Load<8>(p + 2 * sp), Load<8>(p + 3 * sp));
}

// Vertical first-stage values of columns -2 .. L + 2, then the centre along
// the row; odd xFrac averages with the vertical half sample at column g.
template <int L, bool kAvg>
void Y2(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t g, uint32_t height)
{
    const Centre centre;
    for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
    {
        V t[6];
        const V a = VertTap8(src - 2, sp); // columns -2 .. 5
        if constexpr (L == 8)
        {
            // Columns 6 .. 10 from the values of columns 3 .. 10.
            const V c = _mm_srli_si128(VertTap8(src + 3, sp), 6);
            t[0] = a;
            t[1] = _mm_or_si128(_mm_srli_si128(a, 2), _mm_slli_si128(c, 14));
            t[2] = _mm_or_si128(_mm_srli_si128(a, 4), _mm_slli_si128(c, 12));
            t[3] = _mm_or_si128(_mm_srli_si128(a, 6), _mm_slli_si128(c, 10));
            t[4] = _mm_or_si128(_mm_srli_si128(a, 8), _mm_slli_si128(c, 8));
            t[5] = _mm_or_si128(_mm_srli_si128(a, 10), _mm_slli_si128(c, 6));
        }
        else
        {
            // Column 6 from the values of columns -1 .. 6.
            t[0] = a;
            t[1] = _mm_srli_si128(a, 2);
            t[2] = _mm_srli_si128(a, 4);
            t[3] = _mm_srli_si128(a, 6);
            t[4] = _mm_srli_si128(a, 8);
            t[5] = _mm_srli_si128(VertTap8(src - 1, sp), 8);
        }
        V v = centre(t[0], t[1], t[2], t[3], t[4], t[5]);
        if constexpr (kAvg)
            v = _mm_avg_epu8(v, Half(t[2 + g]));
        Store<L>(dst, v);
    }
}

// Horizontal first-stage values of rows -2 .. height + 2, then the centre
// down the column, averaged with the horizontal half sample of row g.
template <int L>
void X2(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t g, uint32_t height)
{
    const Centre centre;
    V r0 = HorzTap<L>(src - 2 * sp), r1 = HorzTap<L>(src - sp), r2 = HorzTap<L>(src);
    V r3 = HorzTap<L>(src + sp), r4 = HorzTap<L>(src + 2 * sp);
    const uint8_t* next = src + 3 * sp;
    for (uint32_t y = 0; y < height; ++y, dst += dp, next += sp)
    {
        const V r5 = HorzTap<L>(next);
        const V v = _mm_avg_epu8(centre(r0, r1, r2, r3, r4, r5), Half(g ? r3 : r2));
        Store<L>(dst, v);
        r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
}

// Horizontal half sample of row gy averaged with the vertical one of column gx.
template <int L>
void XY13(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t gx, uint32_t gy,
          uint32_t height)
{
    const uint8_t* col = src + gx;
    V r0 = Load<L>(col - 2 * sp), r1 = Load<L>(col - sp), r2 = Load<L>(col);
    V r3 = Load<L>(col + sp), r4 = Load<L>(col + 2 * sp);
    const uint8_t* next = col + 3 * sp;
    const uint8_t* row = src + ptrdiff_t(gy) * sp;
    for (uint32_t y = 0; y < height; ++y, row += sp, dst += dp, next += sp)
    {
        const V r5 = Load<L>(next);
        const V h = Half(Tap(r0, r1, r2, r3, r4, r5));
        Store<L>(dst, _mm_avg_epu8(h, Half(HorzTap<L>(row))));
        r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
}

// A class on a block of W columns: W / 8 halves of eight lanes, or four lanes.
template <int W, typename Fn> inline void Halves(const uint8_t* src, uint8_t* dst, Fn fn)
{
    if constexpr (W == 16)
    {
        fn.template operator()<8>(src, dst);
        fn.template operator()<8>(src + 8, dst + 8);
    }
    else
        fn.template operator()<W>(src, dst);
}

template <int W>
void ClassY0(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
             uint32_t height)
{
    Halves<W>(src, dst,
              [&]<int L>(const uint8_t* s, uint8_t* d)
              {
                  if (xFrac & 1)
                      Y0<L, true>(s, sp, d, dp, xFrac >> 1, height);
                  else
                      Y0<L, false>(s, sp, d, dp, 0, height);
              });
}
template <int W>
void ClassX0(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t yFrac,
             uint32_t height)
{
    Halves<W>(src, dst,
              [&]<int L>(const uint8_t* s, uint8_t* d)
              {
                  if (yFrac & 1)
                      X0<L, true>(s, sp, d, dp, yFrac >> 1, height);
                  else
                      X0<L, false>(s, sp, d, dp, 0, height);
              });
}
template <int W>
void ClassY2(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
             uint32_t height)
{
    Halves<W>(src, dst,
              [&]<int L>(const uint8_t* s, uint8_t* d)
              {
                  if (xFrac & 1)
                      Y2<L, true>(s, sp, d, dp, xFrac >> 1, height);
                  else
                      Y2<L, false>(s, sp, d, dp, 0, height);
              });
}
template <int W>
void ClassX2(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t yFrac,
             uint32_t height)
{
    Halves<W>(src, dst,
              [&]<int L>(const uint8_t* s, uint8_t* d) { X2<L>(s, sp, d, dp, yFrac >> 1, height); });
}
template <int W>
void ClassXY13(const uint8_t* src, uint32_t sp, uint8_t* dst, uint32_t dp, uint32_t xFrac,
               uint32_t yFrac, uint32_t height)
{
    Halves<W>(src, dst,
              [&]<int L>(const uint8_t* s, uint8_t* d)
              { XY13<L>(s, sp, d, dp, xFrac >> 1, yFrac >> 1, height); });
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

#define QEL_INTERPOLATE_LUMA_CLASS_KERNELS(W)                                                      \
    void QelInterpolateLuma##W##_Y0_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t xFrac, uint32_t height)           \
    {                                                                                              \
        ClassY0<W>(src, srcPitch, dst, dstPitch, xFrac, height);                                   \
    }                                                                                              \
    void QelInterpolateLuma##W##_X0_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t yFrac, uint32_t height)           \
    {                                                                                              \
        ClassX0<W>(src, srcPitch, dst, dstPitch, yFrac, height);                                   \
    }                                                                                              \
    void QelInterpolateLuma##W##_Y2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t xFrac, uint32_t height)           \
    {                                                                                              \
        ClassY2<W>(src, srcPitch, dst, dstPitch, xFrac, height);                                   \
    }                                                                                              \
    void QelInterpolateLuma##W##_X2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,          \
                                     uint32_t dstPitch, uint32_t yFrac, uint32_t height)           \
    {                                                                                              \
        ClassX2<W>(src, srcPitch, dst, dstPitch, yFrac, height);                                   \
    }                                                                                              \
    void QelInterpolateLuma##W##_XY13_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,        \
                                       uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac,          \
                                       uint32_t height)                                            \
    {                                                                                              \
        ClassXY13<W>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);                          \
    }
QEL_INTERPOLATE_LUMA_CLASS_KERNELS(16)
QEL_INTERPOLATE_LUMA_CLASS_KERNELS(8)
QEL_INTERPOLATE_LUMA_CLASS_KERNELS(4)
#undef QEL_INTERPOLATE_LUMA_CLASS_KERNELS

void QelInterpolateLuma16_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    Block<16>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}
void QelInterpolateLuma8_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    Block<8>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}
void QelInterpolateLuma4_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    Block<4>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}

void QelInterpolateLuma_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                              uint32_t height)
{
    switch (width)
    {
    case 16:
        QelInterpolateLuma16_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
        break;
    case 8:
        QelInterpolateLuma8_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
        break;
    case 4:
        QelInterpolateLuma4_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
        break;
    default:
        QelInterpolateLuma_C_(src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
        break;
    }
}

// ---- chroma -------------------------------------------------------------------

namespace
{

// (cA A + cB B + cC C + cD D + 32) >> 6 in 16-bit lanes: the weights sum to
// 64, so no partial sum leaves 0..16352.
struct Bilinear
{
    V cA, cB, cC, cD;
    Bilinear(uint32_t xF, uint32_t yF)
        : cA(_mm_set1_epi16(int16_t((8 - xF) * (8 - yF)))),
          cB(_mm_set1_epi16(int16_t(xF * (8 - yF)))), cC(_mm_set1_epi16(int16_t((8 - xF) * yF))),
          cD(_mm_set1_epi16(int16_t(xF * yF)))
    {
    }
    static inline V Round(V sum)
    {
        const V r = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
        return _mm_packus_epi16(r, r);
    }
    inline V Full(V a, V b, V c, V d) const
    {
        return Round(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, cA), _mm_mullo_epi16(b, cB)),
                                   _mm_add_epi16(_mm_mullo_epi16(c, cC), _mm_mullo_epi16(d, cD))));
    }
    // One neighbour only (the other fraction is 0).
    inline V Two(V a, V b, V cb) const
    {
        return Round(_mm_add_epi16(_mm_mullo_epi16(a, cA), _mm_mullo_epi16(b, cb)));
    }
};

// Rows of L lanes: L = 8 one row per register; L = 4 two rows per register
// (row y in the low half, row y + 1 in the high half).
template <int L> struct ChromaRows
{
    static constexpr uint32_t kRows = L == 8 ? 1 : 2;
    static inline V Get(const uint8_t* p, ptrdiff_t sp)
    {
        if constexpr (L == 8)
            return Load<8>(p);
        else
            return _mm_unpacklo_epi64(Load<4>(p), Load<4>(p + sp));
    }
    static inline void Put(uint8_t* p, ptrdiff_t dp, V bytes)
    {
        if constexpr (L == 8)
            Store<8>(p, bytes);
        else
        {
            Store<4>(p, bytes);
            Store<4>(p + dp, _mm_srli_si128(bytes, 4));
        }
    }
};

template <int L>
void ChromaPairs(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t xF,
                 uint32_t yF, uint32_t height)
{
    using R = ChromaRows<L>;
    const Bilinear w(xF, yF);
    const ptrdiff_t step = ptrdiff_t(R::kRows);
    if (xF == 0 && yF == 0)
    {
        for (uint32_t y = 0; y < height; y += R::kRows, src += step * sp, dst += step * dp)
            R::Put(dst, dp, _mm_packus_epi16(R::Get(src, sp), R::Get(src, sp)));
    }
    else if (yF == 0)
    {
        for (uint32_t y = 0; y < height; y += R::kRows, src += step * sp, dst += step * dp)
            R::Put(dst, dp, w.Two(R::Get(src, sp), R::Get(src + 1, sp), w.cB));
    }
    else if (xF == 0)
    {
        for (uint32_t y = 0; y < height; y += R::kRows, src += step * sp, dst += step * dp)
            R::Put(dst, dp, w.Two(R::Get(src, sp), R::Get(src + sp, sp), w.cC));
    }
    else
    {
        for (uint32_t y = 0; y < height; y += R::kRows, src += step * sp, dst += step * dp)
            R::Put(dst, dp,
                   w.Full(R::Get(src, sp), R::Get(src + 1, sp), R::Get(src + sp, sp),
                          R::Get(src + sp + 1, sp)));
    }
}

} // namespace

void QelInterpolateChroma8_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    ChromaPairs<8>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}

void QelInterpolateChroma4_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    const uint32_t pairs = height & ~1u;
    ChromaPairs<4>(src, srcPitch, dst, dstPitch, xFrac, yFrac, pairs);
    if (pairs != height) // an odd last row on its own
        QelInterpolateChroma_C_(src + pairs * srcPitch, srcPitch, dst + pairs * dstPitch, dstPitch,
                                xFrac, yFrac, 4, 1);
}

void QelInterpolateChroma_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                uint32_t height)
{
    switch (width)
    {
    case 8:
        QelInterpolateChroma8_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
        break;
    case 4:
        QelInterpolateChroma4_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
        break;
    case 2:
        QelInterpolateChroma2_(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
        break;
    default:
        QelInterpolateChroma_C_(src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
        break;
    }
}
