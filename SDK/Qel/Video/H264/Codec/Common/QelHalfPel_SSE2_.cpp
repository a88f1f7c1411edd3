// Vector form of the half-sample planes, eight columns at a time. The
// horizontal and vertical planes use 16-bit lanes (exact for 8-bit samples);
// the centre plane is formed in 32-bit lanes, so that it equals the plain
// form for every picture: with 16-bit lanes its sum wraps on alternating
// extreme columns, and the encoder would reconstruct from samples no decoder
// sees.
#include <emmintrin.h>

#include "QelHalfPelInternal.h"
#include "QelImage.h"

namespace
{

inline __m128i Bytes8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

// F(p0..p5) in 16-bit lanes as 5 x (4 (p2 + p3) - p1 - p4) + p0 + p5.
inline __m128i Tap16(__m128i p0, __m128i p1, __m128i p2, __m128i p3, __m128i p4, __m128i p5)
{
    const __m128i inner =
        _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(p2, p3), 2), _mm_add_epi16(p1, p4));
    const __m128i five = _mm_add_epi16(_mm_slli_epi16(inner, 2), inner);
    return _mm_add_epi16(five, _mm_add_epi16(p0, p5));
}

inline __m128i Round5x8(__m128i v)
{
    const __m128i r = _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
    return _mm_packus_epi16(r, r);
}

inline void Store8(uint8_t* p, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

inline __m128i Load16x8(const int16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four sign-extended 32-bit lanes of the low or high half.
inline __m128i Lo32(__m128i v)
{
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
inline __m128i Hi32(__m128i v)
{
    return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}

// a - 5 c + 20 b in 32-bit lanes, a, b, c the symmetric pair sums.
inline __m128i Centre32(__m128i a, __m128i b, __m128i c)
{
    const __m128i b20 = _mm_add_epi32(_mm_slli_epi32(b, 4), _mm_slli_epi32(b, 2));
    const __m128i c5 = _mm_add_epi32(_mm_slli_epi32(c, 2), c);
    const __m128i j = _mm_add_epi32(_mm_sub_epi32(a, c5), b20);
    return _mm_srai_epi32(_mm_add_epi32(j, _mm_set1_epi32(512)), 10);
}

void CentreRow(const int16_t* row, uint8_t* out, int64_t width)
{
    int64_t x = 0;
    for (; x + 8 <= width; x += 8)
    {
        const __m128i m2 = Load16x8(row + x - 2), m1 = Load16x8(row + x - 1);
        const __m128i c0 = Load16x8(row + x), p1 = Load16x8(row + x + 1);
        const __m128i p2 = Load16x8(row + x + 2), p3 = Load16x8(row + x + 3);
        const __m128i lo =
            Centre32(_mm_add_epi32(Lo32(m2), Lo32(p3)), _mm_add_epi32(Lo32(c0), Lo32(p1)),
                     _mm_add_epi32(Lo32(m1), Lo32(p2)));
        const __m128i hi =
            Centre32(_mm_add_epi32(Hi32(m2), Hi32(p3)), _mm_add_epi32(Hi32(c0), Hi32(p1)),
                     _mm_add_epi32(Hi32(m1), Hi32(p2)));
        const __m128i words = _mm_packs_epi32(lo, hi);
        Store8(out + x, _mm_packus_epi16(words, words));
    }
    qel_halfpel::CentreRow(row, out, x, width);
}

} // namespace

void QelImageCreateHalfPelImages_SSE2_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp)
{
    using namespace qel_halfpel;
    const int64_t w = int64_t(width);
    const ptrdiff_t p = ptrdiff_t(pitch);
    auto columns = [&](const uint8_t* s, int16_t* row, uint8_t* h, uint8_t* v)
    {
        int64_t x = 0;
        for (; x + 8 <= w; x += 8)
        {
            const uint8_t* c = s + x;
            const __m128i hv = Tap16(Bytes8(c - 2 * p), Bytes8(c - p), Bytes8(c), Bytes8(c + p),
                                     Bytes8(c + 2 * p), Bytes8(c + 3 * p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), hv);
            Store8(v + x, Round5x8(hv));
            const __m128i bh = Tap16(Bytes8(c - 2), Bytes8(c - 1), Bytes8(c), Bytes8(c + 1),
                                     Bytes8(c + 2), Bytes8(c + 3));
            Store8(h + x, Round5x8(bh));
        }
        SampleColumns(s, pitch, x, w, row, h, v);
    };
    Pass(src, horizontal, vertical, centre, pitch, width, height, tmp, columns,
         [&](const int16_t* row, uint8_t* out) { CentreRow(row, out, w); });
}
