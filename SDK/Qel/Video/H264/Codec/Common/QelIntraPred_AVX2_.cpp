// AVX2 form of the 16x16 plane prediction: two rows per 32-byte vector
// after the SSSE3 gradient sums. Built with -mavx2 and reached only when the
// processor has AVX2; gives the plain form's bytes.
#include <immintrin.h>

#include "QelIntraPredVectorInternal.h"

void QelIntraL16x16Plane_AVX2_(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                               uint8_t)
{
    const size_t stride = dstStride;
    __m128i b128, c128;
    PlaneSlopes<5>(Plane16Sums(ref, pitch), &b128, &c128);
    const __m256i b = _mm256_broadcastsi128_si256(b128);
    const __m256i c = _mm256_broadcastsi128_si256(c128);
    // One row in 16 lanes: base + b (x - 7) + c (y - 7), from row 0.
    const __m256i steps = _mm256_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8);
    __m256i even =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_set1_epi16(int16_t(PlaneBase(ref, pitch, 16))),
                                          _mm256_mullo_epi16(b, steps)),
                         _mm256_mullo_epi16(c, _mm256_set1_epi16(7)));
    __m256i odd = _mm256_add_epi16(even, c);
    const __m256i twoRows = _mm256_add_epi16(c, c);
    for (int y = 0; y < 16; y += 2)
    {
        // The pack interleaves the rows by 128-bit halves; the permute puts
        // row y in the low half and row y + 1 in the high one.
        const __m256i rows = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_srai_epi16(even, 5), _mm256_srai_epi16(odd, 5)), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride),
                         _mm256_castsi256_si128(rows));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (y + 1) * stride),
                         _mm256_extracti128_si256(rows, 1));
        even = _mm256_add_epi16(even, twoRows);
        odd = _mm256_add_epi16(odd, twoRows);
    }
}
