// 256-bit form of the half-sample planes, sixteen columns at a time. The
// horizontal and vertical planes use 16-bit lanes (exact for 8-bit samples).
// The centre plane pairs its symmetric intermediates first (each pair sum
// fits 16 bits) and forms a - 5 c + 20 b + 512 with two multiply-adds into
// 32-bit lanes, so that it equals the plain form for every picture.
#include <immintrin.h>

#include "QelHalfPelInternal.h"
#include "QelImage.h"

namespace
{

constexpr int64_t kStep = 16;

inline __m256i Bytes16(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i Load16(const int16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// F(p0..p5) in 16-bit lanes as 5 x (4 (p2 + p3) - p1 - p4) + p0 + p5.
inline __m256i Tap16(__m256i p0, __m256i p1, __m256i p2, __m256i p3, __m256i p4, __m256i p5)
{
    const __m256i inner =
        _mm256_sub_epi16(_mm256_slli_epi16(_mm256_add_epi16(p2, p3), 2), _mm256_add_epi16(p1, p4));
    const __m256i five = _mm256_add_epi16(_mm256_slli_epi16(inner, 2), inner);
    return _mm256_add_epi16(five, _mm256_add_epi16(p0, p5));
}

// Sixteen 16-bit lanes to sixteen bytes in order (saturated).
inline void StoreBytes(uint8_t* p, __m256i words)
{
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

inline __m256i Round5(__m256i v)
{
    return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5);
}

// Vertical intermediates and the horizontal and vertical outputs of the
// sixteen columns from `x`.
inline void Columns16(const uint8_t* s, ptrdiff_t p, int64_t x, int16_t* row, uint8_t* h,
                      uint8_t* v)
{
    const uint8_t* c = s + x;
    const __m256i hv = Tap16(Bytes16(c - 2 * p), Bytes16(c - p), Bytes16(c), Bytes16(c + p),
                             Bytes16(c + 2 * p), Bytes16(c + 3 * p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), hv);
    StoreBytes(v + x, Round5(hv));
    const __m256i bh = Tap16(Bytes16(c - 2), Bytes16(c - 1), Bytes16(c), Bytes16(c + 1),
                             Bytes16(c + 2), Bytes16(c + 3));
    StoreBytes(h + x, Round5(bh));
}

// The centre outputs of the sixteen columns from `x`.
inline void Centre16(const int16_t* row, uint8_t* out, int64_t x)
{
    const __m256i a = _mm256_add_epi16(Load16(row + x - 2), Load16(row + x + 3));
    const __m256i b = _mm256_add_epi16(Load16(row + x), Load16(row + x + 1));
    const __m256i c = _mm256_add_epi16(Load16(row + x - 1), Load16(row + x + 2));
    const __m256i oneMinusFive = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(-5)) << 16 | 1));
    const __m256i twentyRound = _mm256_set1_epi32(int32_t(512u << 16 | 20));
    const __m256i round = _mm256_set1_epi16(1);
    // Lanes interleaved within each 128-bit half; the pack below restores
    // their order.
    const __m256i lo =
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, c), oneMinusFive),
                         _mm256_madd_epi16(_mm256_unpacklo_epi16(b, round), twentyRound));
    const __m256i hi =
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, c), oneMinusFive),
                         _mm256_madd_epi16(_mm256_unpackhi_epi16(b, round), twentyRound));
    StoreBytes(out + x, _mm256_packs_epi32(_mm256_srai_epi32(lo, 10), _mm256_srai_epi32(hi, 10)));
}

// Steps of sixteen over 0 .. width; the last one ends at the row's end and
// may cover columns an earlier step wrote (with the same values). Rows
// narrower than a step take the plain form.
template <typename Step, typename Plain> inline void Steps(int64_t width, Step step, Plain plain)
{
    if (width < kStep)
    {
        plain();
        return;
    }
    for (int64_t x = 0; x + kStep <= width; x += kStep)
        step(x);
    if (width % kStep != 0)
        step(width - kStep);
}

} // namespace

void QelImageCreateHalfPelImages_AVX2_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp)
{
    const int64_t w = int64_t(width);
    qel_halfpel::Pass(
        src, horizontal, vertical, centre, pitch, width, height, tmp,
        [=](const uint8_t* s, int16_t* row, uint8_t* h, uint8_t* v)
        {
            Steps(
                w, [&](int64_t x) { Columns16(s, ptrdiff_t(pitch), x, row, h, v); },
                [&] { qel_halfpel::SampleColumns(s, pitch, 0, w, row, h, v); });
        },
        [=](const int16_t* row, uint8_t* out)
        {
            Steps(
                w, [&](int64_t x) { Centre16(row, out, x); },
                [&] { qel_halfpel::CentreRow(row, out, 0, w); });
        });
}
