// The AVX2 forms. Luma: the 16-wide block kernel with a whole row in one
// 256-bit register (its horizontal first stage from byte multiply-adds on
// two loads a row), the 8-wide one with the widening loads. Chroma: the
// byte multiply-add forms (8 - xF) A + xF B (and the row below) in one step
// per register; every weight is at most 64, so the 16-bit sums cannot
// saturate and the bytes equal those of the other forms. Loads stay inside
// the footprint. 4-wide luma and 2-wide chroma keep the kernels of the other
// forms, which are as fast at that size. The chroma pair holds a row of Cb
// and one of Cr in one 256-bit register: one pass and one call for both.
#include <immintrin.h>

#include <cstring>

#include "QelInterpolateLumaSimdInternal.h"

namespace
{

using V = __m128i;

inline V Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
}
inline V Load4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(uint8_t* p, V v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

// Byte pairs (first weight, second weight) repeated.
inline V Pairs(uint32_t first, uint32_t second)
{
    return _mm_set1_epi16(int16_t(first | (second << 8)));
}

// (top + bottom + 32) >> 6 to bytes.
inline V Round(V top, V bottom)
{
    const V v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top, bottom), _mm_set1_epi16(32)), 6);
    return _mm_packus_epi16(v, v);
}

void Chroma8(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch, uint32_t xF,
             uint32_t yF, uint32_t height)
{
    const ptrdiff_t sp = srcPitch, dp = dstPitch;
    if ((xF | yF) == 0)
    {
        for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
            _mm_storel_epi64(reinterpret_cast<V*>(dst), Load8(src));
        return;
    }
    const V ab = Pairs((8 - xF) * (8 - yF), xF * (8 - yF));
    const V cd = Pairs((8 - xF) * yF, xF * yF);
    // A row as (A, B) byte pairs: sample and right neighbour interleaved.
    auto pairs = [](const uint8_t* p) { return _mm_unpacklo_epi8(Load8(p), Load8(p + 1)); };
    if (yF == 0)
    {
        for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
            _mm_storel_epi64(reinterpret_cast<V*>(dst),
                             Round(_mm_maddubs_epi16(pairs(src), ab), _mm_setzero_si128()));
        return;
    }
    V top = pairs(src);
    for (uint32_t y = 0; y < height; ++y, src += sp, dst += dp)
    {
        const V below = pairs(src + sp);
        _mm_storel_epi64(reinterpret_cast<V*>(dst),
                         Round(_mm_maddubs_epi16(top, ab), _mm_maddubs_epi16(below, cd)));
        top = below;
    }
}

// Two rows per register: row y in the low half, row y + 1 in the high half.
void Chroma4(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch, uint32_t xF,
             uint32_t yF, uint32_t height)
{
    const ptrdiff_t sp = srcPitch, dp = dstPitch;
    const V ab = Pairs((8 - xF) * (8 - yF), xF * (8 - yF));
    const V cd = Pairs((8 - xF) * yF, xF * yF);
    auto pairs = [](const uint8_t* p) { return _mm_unpacklo_epi8(Load4(p), Load4(p + 1)); };
    V r0 = pairs(src);
    for (uint32_t y = 0; y + 1 < height; y += 2, src += 2 * sp, dst += 2 * dp)
    {
        const V r1 = pairs(src + sp);
        const V r2 = yF ? pairs(src + 2 * sp) : r1; // no row below is read when yF = 0
        const V v = Round(_mm_maddubs_epi16(_mm_unpacklo_epi64(r0, r1), ab),
                          _mm_maddubs_epi16(_mm_unpacklo_epi64(r1, r2), cd));
        Store4(dst, v);
        Store4(dst + dp, _mm_srli_si128(v, 4));
        r0 = yF ? r2 : pairs(src + 2 * sp);
    }
    if (height & 1) // an odd last row on its own
    {
        const V r1 = yF ? pairs(src + sp) : r0;
        Store4(dst, Round(_mm_maddubs_epi16(r0, ab), _mm_maddubs_epi16(r1, cd)));
    }
}

// A row of Cb and one of Cr as (A, B) byte pairs, Cb in the lower 128 bits.
template <uint32_t kWidth> inline __m256i PairRows(const uint8_t* cb, const uint8_t* cr)
{
    auto pairs = [](const uint8_t* p)
    {
        return kWidth == 8 ? _mm_unpacklo_epi8(Load8(p), Load8(p + 1))
                           : _mm_unpacklo_epi8(Load4(p), Load4(p + 1));
    };
    return _mm256_inserti128_si256(_mm256_castsi128_si256(pairs(cb)), pairs(cr), 1);
}

template <uint32_t kWidth> inline void StoreRow(uint8_t* p, V v)
{
    if constexpr (kWidth == 8)
        _mm_storel_epi64(reinterpret_cast<V*>(p), v);
    else
        Store4(p, v);
}

// Both planes in one pass: a 256-bit register holds a row of each.
template <uint32_t kWidth>
void ChromaPair(const uint8_t* cb, const uint8_t* cr, uint32_t srcPitch, uint8_t* dCb, uint8_t* dCr,
                uint32_t dstPitch, uint32_t xF, uint32_t yF, uint32_t height)
{
    const ptrdiff_t sp = srcPitch, dp = dstPitch;
    if ((xF | yF) == 0)
    {
        for (uint32_t y = 0; y < height; ++y, cb += sp, cr += sp, dCb += dp, dCr += dp)
        {
            StoreRow<kWidth>(dCb, kWidth == 8 ? Load8(cb) : Load4(cb));
            StoreRow<kWidth>(dCr, kWidth == 8 ? Load8(cr) : Load4(cr));
        }
        return;
    }
    const __m256i ab = _mm256_set1_epi16(int16_t((8 - xF) * (8 - yF) | (xF * (8 - yF)) << 8));
    const __m256i cd = _mm256_set1_epi16(int16_t((8 - xF) * yF | (xF * yF) << 8));
    const __m256i round = _mm256_set1_epi16(32);
    __m256i top = _mm256_maddubs_epi16(PairRows<kWidth>(cb, cr), ab);
    for (uint32_t y = 0; y < height; ++y, dCb += dp, dCr += dp)
    {
        __m256i sum = top;
        if (yF != 0) // no row below is read when yF = 0
        {
            const ptrdiff_t at = ptrdiff_t(y + 1) * sp;
            const __m256i below = PairRows<kWidth>(cb + at, cr + at);
            sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(below, cd));
            top = _mm256_maddubs_epi16(below, ab);
        }
        else if (y + 1 < height)
        {
            const ptrdiff_t at = ptrdiff_t(y + 1) * sp;
            top = _mm256_maddubs_epi16(PairRows<kWidth>(cb + at, cr + at), ab);
        }
        sum = _mm256_srli_epi16(_mm256_add_epi16(sum, round), 6);
        const __m256i bytes = _mm256_packus_epi16(sum, sum);
        StoreRow<kWidth>(dCb, _mm256_castsi256_si128(bytes));
        StoreRow<kWidth>(dCr, _mm256_extracti128_si256(bytes, 1));
    }
}

} // namespace

void QelInterpolateChromaPair_AVX2_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                    uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch,
                                    uint32_t xFrac, uint32_t yFrac, uint32_t width, uint32_t height)
{
    if (width == 8)
        return ChromaPair<8>(srcCb, srcCr, srcPitch, dstCb, dstCr, dstPitch, xFrac, yFrac, height);
    if (width == 4)
        return ChromaPair<4>(srcCb, srcCr, srcPitch, dstCb, dstCr, dstPitch, xFrac, yFrac, height);
    QelInterpolateChromaPair_SSE2_(srcCb, srcCr, srcPitch, dstCb, dstCr, dstPitch, xFrac, yFrac,
                                   width, height);
}

void QelInterpolateChroma_AVX2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                uint32_t height)
{
    QelInterpolateByWidth({8, 4, 2}, {Chroma8, Chroma4, QelInterpolateChroma2_},
                          QelInterpolateChroma_C_, src, srcPitch, dst, dstPitch, xFrac, yFrac,
                          width, height);
}

void QelInterpolateLuma_AVX2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                              uint32_t height)
{
    QelInterpolateByWidth({16, 8, 4}, {Block<16>, Block<8>, QelInterpolateLuma4_},
                          QelInterpolateLuma_C_, src, srcPitch, dst, dstPitch, xFrac, yFrac, width,
                          height);
}
