#pragma once
// Helpers of the vector intra kernels. Each instruction-set file compiles
// its own copy (internal linkage), so every form keeps the encoding of its
// own file.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QelIntraPred.h"

namespace
{

inline __m128i Load4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store4(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}
inline void Store8(uint8_t* p, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
inline void Store16(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Bytes(const uint8_t (&b)[16])
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
}

// (a + 2b + c + 2) >> 2 per byte, exactly: the rounded-down mean of a and c,
// then the rounded-up mean with b.
inline __m128i Tap3(__m128i a, __m128i b, __m128i c)
{
    const __m128i low = _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1));
    return _mm_avg_epu8(_mm_sub_epi8(_mm_avg_epu8(a, c), low), b);
}

inline uint32_t LeftAt(const uint8_t* ref, uint32_t pitch, int y)
{
    return ref[y * int64_t(pitch) - 1];
}

// Left samples 0..3, sample 0 in the lowest byte.
inline uint32_t Left4(const uint8_t* ref, uint32_t pitch)
{
    return LeftAt(ref, pitch, 0) | LeftAt(ref, pitch, 1) << 8 | LeftAt(ref, pitch, 2) << 16 |
           LeftAt(ref, pitch, 3) << 24;
}

// Left samples 0..7 in the high 8 bytes: each row's 8 bytes ending at its
// left sample, interleaved down until the last bytes of the rows meet.
inline __m128i Left8High(const uint8_t* ref, uint32_t pitch)
{
    const uint8_t* p = ref - 8;
    const int64_t s = pitch;
    const __m128i r01 = _mm_unpacklo_epi8(Load8(p), Load8(p + s));
    const __m128i r23 = _mm_unpacklo_epi8(Load8(p + 2 * s), Load8(p + 3 * s));
    const __m128i r45 = _mm_unpacklo_epi8(Load8(p + 4 * s), Load8(p + 5 * s));
    const __m128i r67 = _mm_unpacklo_epi8(Load8(p + 6 * s), Load8(p + 7 * s));
    return _mm_unpackhi_epi32(_mm_unpackhi_epi16(r01, r23), _mm_unpackhi_epi16(r45, r67));
}

// Left samples 0..7 in the low 8 bytes.
inline __m128i Left8(const uint8_t* ref, uint32_t pitch)
{
    return _mm_srli_si128(Left8High(ref, pitch), 8);
}

inline uint32_t Sum8(__m128i v8)
{
    return uint32_t(_mm_cvtsi128_si32(_mm_sad_epu8(_mm_move_epi64(v8), _mm_setzero_si128())));
}
inline uint32_t Sum16(__m128i v)
{
    const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))));
}

// DC of n samples above (B) and n left (A); 128 without either.
inline uint32_t DcValue(uint32_t top, uint32_t left, int log2n, uint8_t availability)
{
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    if (a && b)
        return (top + left + (1u << log2n)) >> (log2n + 1);
    if (a || b)
        return ((a ? left : top) + (1u << (log2n - 1))) >> log2n;
    return 128;
}

inline void FillRows8(uint8_t* dst, size_t stride, __m128i row, int rows)
{
    for (int y = 0; y < rows; ++y)
        Store8(dst + y * stride, row);
}

// The gradient sums of a plane prediction from eight 16-bit partial sums
// (four of h, then four of v): h in word 0, v in word 4. 16-bit lanes hold
// them: |h|, |v| <= 36 x 255.
inline __m128i PlaneSums(__m128i partial)
{
    const __m128i pairs = _mm_add_epi16(partial, _mm_shuffle_epi32(partial, 0xB1));
    return _mm_add_epi16(pairs, _mm_srli_epi32(pairs, 16));
}

// b and c of a plane prediction as 16-bit broadcasts, from its gradient sums
// (h in word 0, v in word 4): (scale x sum + 32) >> 6, with scale 5 for 16
// wide and 34 for 8 wide. The rounding multiply gives exactly that:
// ((sum x scale x 512 >> 14) + 1) >> 1.
template <int scale> inline void PlaneSlopes(__m128i sums, __m128i* b, __m128i* c)
{
    const __m128i bc = _mm_mulhrs_epi16(sums, _mm_set1_epi16(int16_t(scale * 512)));
    *b = _mm_shuffle_epi32(_mm_shufflelo_epi16(bc, 0x00), 0x00);
    *c = _mm_shuffle_epi32(_mm_shufflehi_epi16(bc, 0x00), 0xAA);
}

constexpr int8_t kPlaneWeights16[16] = {-8, -7, -6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8};

// The gradient sums of a 16x16 plane prediction: above samples -1..6 and
// 8..15 weighted -8..-1 and 1..8, the left ones likewise (-1 the corner).
inline __m128i Plane16Sums(const uint8_t* ref, uint32_t pitch)
{
    const uint8_t* above = ref - pitch;
    const int64_t s = pitch;
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPlaneWeights16));
    const __m128i h = _mm_maddubs_epi16(_mm_unpacklo_epi64(Load8(above - 1), Load8(above + 8)), w);
    const __m128i v = _mm_maddubs_epi16(
        _mm_unpackhi_epi64(Left8High(ref - s, pitch), Left8High(ref + 8 * s, pitch)), w);
    return PlaneSums(_mm_hadd_epi16(h, v));
}

// 16 (a + 1): a plane prediction's offset at the centre, rounded.
inline int32_t PlaneBase(const uint8_t* ref, uint32_t pitch, int n)
{
    const int64_t s = pitch;
    return 16 * (ref[(n - 1) * s - 1] + ref[n - 1 - s]) + 16;
}

} // namespace
