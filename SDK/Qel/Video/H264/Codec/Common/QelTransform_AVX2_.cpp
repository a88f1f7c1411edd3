// AVX2 form of the fused 4x4 reconstruction of an 8x8 area: the four blocks
// in one pass, the upper two in the low 128 bits of each register and the
// lower two in the high ones. Built with -mavx2 and reached only when the
// processor has AVX2.
#include <immintrin.h>

#include "QelTransform.h"
#include "QelTransformQuadInternal.h"

using namespace qel_transform;

namespace
{

inline __m256i LoadRows(const int16_t* upper, const int16_t* lower)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower)), 1);
}

} // namespace

void QelDequantInvTransAdd4x4Quad_AVX2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                        const int16_t* dc, size_t dcStride, const uint8_t* pred,
                                        size_t predStride, uint8_t* dst, size_t dstStride)
{
    const __m128i scale = _mm_load_si128(reinterpret_cast<const __m128i*>(qelTblInvV4x4AllQp[qp]));
    const __m256i even = _mm256_broadcastq_epi64(scale);
    const __m256i odd = _mm256_broadcastq_epi64(_mm_unpackhi_epi64(scale, scale));
    __m256i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm256_mullo_epi16(
            LoadRows(levels + i * levelStride, levels + (i + 4) * levelStride), i % 2 ? odd : even);
    r[0] = _mm256_add_epi16(r[0], _mm256_setr_epi16(dc[0], 0, 0, 0, dc[1], 0, 0, 0, dc[dcStride], 0,
                                                    0, 0, dc[dcStride + 1], 0, 0, 0));
    InvTrans4x4Side<Lanes256>(r);
    // Row i of the upper blocks and row i + 4 of the lower ones: a saturating
    // 16-bit sum clipped by the pack is the exact sum clipped.
    for (int i = 0; i < 4; ++i)
    {
        const uint8_t* p = pred + i * predStride;
        uint8_t* d = dst + i * dstStride;
        const __m128i bytes = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * predStride)));
        const __m256i sum = _mm256_adds_epi16(_mm256_cvtepu8_epi16(bytes), r[i]);
        const __m256i packed = _mm256_packus_epi16(sum, sum);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 4 * dstStride),
                         _mm256_extracti128_si256(packed, 1));
    }
}
