// AVX2 forms of the 16-pixel-wide SADs (built with -mavx2, reached only when
// the processor has it): two rows per byte-wise SAD instruction. Each 64-bit
// lane gathers at most 4 rows x 8 x 255 = 8,160 per 16 rows.
#include <immintrin.h>

#include "QelBlockKernels.h"

namespace
{

inline __m256i LoadRows(const uint8_t* p, uint32_t pitch)
{
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + pitch),
                               reinterpret_cast<const __m128i*>(p));
}

template <int H>
uint32_t SadWide(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    __m256i sum = _mm256_setzero_si256();
    for (int r = 0; r < H; r += 2, a += 2 * aPitch, b += 2 * bPitch)
        sum = _mm256_add_epi32(sum, _mm256_sad_epu8(LoadRows(a, aPitch), LoadRows(b, bPitch)));
    const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(x, _mm_srli_si128(x, 8))));
}

} // namespace

QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_AVX2_)
{
    // The original block's 16 rows stay in eight registers, two rows each.
    __m256i rows[8];
    for (int r = 0; r < 8; ++r)
        rows[r] = LoadRows(a + 2 * r * aPitch, aPitch);
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint8_t* c = b[i];
        __m256i sum = _mm256_sad_epu8(rows[0], LoadRows(c, bPitch));
        for (int r = 1; r < 8; ++r)
            sum = _mm256_add_epi32(sum,
                                   _mm256_sad_epu8(rows[r], LoadRows(c + 2 * r * bPitch, bPitch)));
        const __m128i x =
            _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        out[i] = uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(x, _mm_srli_si128(x, 8))));
    }
}

QEL_BLOCK_MEASURE_FORM(QelSAD16x8Blk_AVX2_)
{
    return SadWide<8>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSAD16x16Blk_AVX2_)
{
    return SadWide<16>(a, aPitch, b, bPitch);
}
