// Vector forms of inter prediction: 16-bit lanes, eight (or four) samples of
// a row per register. Loads never reach past the footprint the header
// states: 4-wide blocks load 4 bytes per row where 8 would overrun it.
#include <emmintrin.h>

#include <cstring>

#include "QelInterpolateLumaSimdInternal.h"

// W is pasted into the five function names and passed on as the template argument, so it must be a
// bare number: W = 8 makes QelInterpolateLuma8_Y0_, which calls ClassY0<8>. Y0 and Y2 take xFrac,
// X0 and X2 take yFrac, and XY13 takes both.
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
    // Widths and kernels stand in the same order, widest first, so a change to one list needs the
    // matching change to the other.
    QelInterpolateByWidth(
        {16, 8, 4}, {QelInterpolateLuma16_, QelInterpolateLuma8_, QelInterpolateLuma4_},
        QelInterpolateLuma_C_, src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
}

// ---- chroma -------------------------------------------------------------------

namespace
{

// Rows of L lanes: L = 8 one row per register; L = 4 two rows per register
// (row y in the low half, row y + 1 in the high half).
template <int L> struct ChromaRows
{
    // Rows covered by one register, and so the step of the loops built on Get and Put. With L = 4
    // the height must be even, or the last step would read and write one row too many.
    static constexpr uint32_t kRows = L == 8 ? 1 : 2;
    // Samples arrive as 16-bit lanes, ready for the signed differences and products of the
    // callers. For L = 4 the row at p + sp is read as well.
    static inline V Get(const uint8_t* p, ptrdiff_t sp)
    {
        if constexpr (L == 8)
            return Load<8>(p);
        else
            return _mm_unpacklo_epi64(Load<4>(p), Load<4>(p + sp));
    }
    // The low half of bytes holds eight packed results. For L = 4, bytes 0 to 3 are row y and
    // bytes 4 to 7 are row y + 1, so a shift by 4 bytes brings the second row down for its store.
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

// Each fraction case is a function of its own, so that the cheap ones pay
// for no registers the general case saves.
template <int L>
[[gnu::noinline]] void ChromaCopy(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp,
                                  uint32_t height)
{
    for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
        Store<L>(dst, LoadRaw<L>(src));
}

// xF = 0: (8 A + yF (C - A) + 4) >> 3, the full formula with one column.
template <int L>
[[gnu::noinline]] void ChromaVertical(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp,
                                      uint32_t yF, uint32_t height)
{
    // C - A can be negative, but the low 16 bits of the product are right for signed values and
    // the sum ends in 0..2040. With A = 100, C = 20 and yF = 3 it is 800 - 240 = 560, and (560 +
    // 4) >> 3 = 70.
    const V vy = _mm_set1_epi16(int16_t(yF)), four = _mm_set1_epi16(4);
    V a = Load<L>(src);
    for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
    {
        // The last pass reads the row below the block, so height + 1 source rows must be readable.
        const V c = Load<L>(src + sp);
        V v = _mm_add_epi16(_mm_slli_epi16(a, 3), _mm_mullo_epi16(_mm_sub_epi16(c, a), vy));
        v = _mm_srli_epi16(_mm_add_epi16(v, four), 3);
        Store<L>(dst, _mm_packus_epi16(v, v));
        // The row below is the upper row of the next pass, so each source row is loaded once.
        a = c;
    }
}

// H = 8 A + xF (B - A) of the rows at p (two rows per register when L = 4).
template <int L> inline V RowH(const uint8_t* p, ptrdiff_t sp, V vx)
{
    using R = ChromaRows<L>;
    // Each lane becomes (8 - xF) A + xF B, at most 8 * 255 = 2040. It is left unrounded so that
    // ChromaBoth can round once at the end. One column past the L samples is read.
    const V a = R::Get(p, sp);
    return _mm_add_epi16(_mm_slli_epi16(a, 3),
                         _mm_mullo_epi16(_mm_sub_epi16(R::Get(p + 1, sp), a), vx));
}

// yF = 0: (H + 4) >> 3.
template <int L>
[[gnu::noinline]] void ChromaHorizontal(const uint8_t* src, ptrdiff_t sp, uint8_t* dst,
                                        ptrdiff_t dp, uint32_t xF, uint32_t height)
{
    using R = ChromaRows<L>;
    const ptrdiff_t step = ptrdiff_t(R::kRows);
    const V vx = _mm_set1_epi16(int16_t(xF)), four = _mm_set1_epi16(4);
    for (uint32_t y = 0; y < height; y += R::kRows, src += step * sp, dst += step * dp)
    {
        const V v = _mm_srli_epi16(_mm_add_epi16(RowH<L>(src, sp, vx), four), 3);
        // Packing v with itself puts all eight results in the low eight bytes, where Put expects
        // them.
        R::Put(dst, dp, _mm_packus_epi16(v, v));
    }
}

// Both fractions: (8 H0 + yF (H1 - H0) + 32) >> 6 with H of the row and of
// the row below. Some partial sums wrap in 16 bits; the final value lies in
// 32..16352, so the wrapped arithmetic gives it exactly.
template <int L>
[[gnu::noinline]] void ChromaBoth(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp,
                                  uint32_t xF, uint32_t yF, uint32_t height)
{
    using R = ChromaRows<L>;
    const V vx = _mm_set1_epi16(int16_t(xF)), vy = _mm_set1_epi16(int16_t(yF));
    const V thirtyTwo = _mm_set1_epi16(32);
    auto blend = [&](V h0, V h1)
    {
        // With h0 = 800, h1 = 1600 and yF = 2 the sum is 6400 + 1600 = 8000, and (8000 + 32) >> 6
        // = 125, which is 100 and 200 weighted 6 to 2.
        const V v =
            _mm_add_epi16(_mm_slli_epi16(h0, 3), _mm_mullo_epi16(_mm_sub_epi16(h1, h0), vy));
        const V r = _mm_srli_epi16(_mm_add_epi16(v, thirtyTwo), 6);
        return _mm_packus_epi16(r, r);
    };
    if constexpr (L == 8)
    {
        // H of a row serves as h1 of one output row and as h0 of the next, so each of the height +
        // 1 rows is filtered across once.
        V h0 = RowH<8>(src, sp, vx);
        for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
        {
            const V h1 = RowH<8>(src + sp, sp, vx);
            R::Put(dst, dp, blend(h0, h1));
            h0 = h1;
        }
    }
    else
    {
        // H of single rows in the low half, paired per output register, so
        // that no row beyond the one below the block is read.
        auto single = [&](const uint8_t* p)
        {
            const V a = Load<4>(p);
            return _mm_add_epi16(_mm_slli_epi16(a, 3),
                                 _mm_mullo_epi16(_mm_sub_epi16(Load<4>(p + 1), a), vx));
        };
        V h0 = single(src);
        for (uint32_t y = 0; y < height; y += 2, src += 2 * sp, dst += 2 * dp)
        {
            const V h1 = single(src + sp), h2 = single(src + 2 * sp);
            // Two output rows need three filtered rows: the upper register holds (h0, h1) and the
            // lower one (h1, h2), so row y blends h0 with h1 and row y + 1 blends h1 with h2.
            R::Put(dst, dp, blend(_mm_unpacklo_epi64(h0, h1), _mm_unpacklo_epi64(h1, h2)));
            h0 = h2;
        }
    }
}

// The cases differ in what they read: the column to the right only when xF is not 0, the row below
// only when yF is not 0. ChromaBoth would give the same samples for a zero fraction, but would
// touch memory the block does not need.
template <int L>
inline void ChromaPairs(const uint8_t* src, ptrdiff_t sp, uint8_t* dst, ptrdiff_t dp, uint32_t xF,
                        uint32_t yF, uint32_t height)
{
    if (yF == 0)
    {
        if (xF == 0)
            ChromaCopy<L>(src, sp, dst, dp, height);
        else
            ChromaHorizontal<L>(src, sp, dst, dp, xF, height);
    }
    else if (xF == 0)
        ChromaVertical<L>(src, sp, dst, dp, yF, height);
    else
        ChromaBoth<L>(src, sp, dst, dp, xF, yF, height);
}

} // namespace

void QelInterpolateChroma8_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                 uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    ChromaPairs<8>(src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
}

void QelInterpolateChroma4_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                 uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    // ChromaPairs<4> takes two rows at a time, so it gets the even part of the height: 5 gives
    // pairs = 4 and leaves row 4 to the scalar form. With height 1 pairs is 0 and the scalar form
    // writes the whole block.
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
    // The 2-wide kernel tests the processor itself, so a 2-wide block can run SSSE3 code even
    // through this entry point.
    QelInterpolateByWidth(
        {8, 4, 2},
        {QelInterpolateChroma8_SSE2_, QelInterpolateChroma4_SSE2_, QelInterpolateChroma2_},
        QelInterpolateChroma_C_, src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
}
