// Vector forms of weighted prediction: samples widened to 16 bits, the low
// 16 bits of x w, rounding and offset added with signed saturation, packed
// with unsigned saturation. With 8-bit weights and offsets and denominators
// up to 7 no product wraps and the saturations act only where the final
// clip would.
#include <emmintrin.h>

#include <cstring>

#include "QelWeightedPred.h"

namespace
{

struct Weights
{
    __m128i w, round, o, d;
    Weights(int32_t weight, int32_t offset, uint32_t denom)
        : w(_mm_set1_epi16(int16_t(weight))),
          round(_mm_set1_epi16(int16_t(denom ? 1 << (denom - 1) : 0))),
          o(_mm_set1_epi16(int16_t(offset))), d(_mm_cvtsi32_si128(int(denom)))
    {
    }
    // Eight 16-bit samples to eight bytes (in both halves).
    inline __m128i operator()(__m128i x) const
    {
        __m128i v = _mm_adds_epi16(_mm_mullo_epi16(x, w), round);
        v = _mm_adds_epi16(_mm_sra_epi16(v, d), o);
        return _mm_packus_epi16(v, v);
    }
};

inline __m128i Load4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(uint8_t* p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

// Two rows of four samples per register.
void Chroma4x4(uint8_t* block, uint32_t pitch, const Weights& weights)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t y = 0; y < 4; y += 2, block += 2 * pitch)
    {
        const __m128i rows = _mm_unpacklo_epi32(Load4(block), Load4(block + pitch));
        const __m128i v = weights(_mm_unpacklo_epi8(rows, zero));
        Store4(block, v);
        Store4(block + pitch, _mm_srli_si128(v, 4));
    }
}

} // namespace

void QelWpGetLumaPred_SSE2_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                            uint32_t pitch)
{
    const Weights weights(table->luma_weight_l0[refIdx], table->luma_offset_l0[refIdx],
                          table->luma_log2_weight_denom);
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t y = 0; y < 8; ++y, block += pitch)
    {
        __m128i* p = reinterpret_cast<__m128i*>(block);
        _mm_storel_epi64(p, weights(_mm_unpacklo_epi8(_mm_loadl_epi64(p), zero)));
    }
}

// Installed with SSE; every x86-64 processor has the SSE2 integer
// instructions it uses. Two rows of four samples share one register.
void QelWpGetChromaPred_SSE_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                             uint8_t* cr, uint32_t pitch)
{
    const uint32_t d = table->chroma_log2_weight_denom;
    Chroma4x4(cb, pitch,
              Weights(table->chroma_weight_l0[refIdx][0], table->chroma_offset_l0[refIdx][0], d));
    Chroma4x4(cr, pitch,
              Weights(table->chroma_weight_l0[refIdx][1], table->chroma_offset_l0[refIdx][1], d));
}
