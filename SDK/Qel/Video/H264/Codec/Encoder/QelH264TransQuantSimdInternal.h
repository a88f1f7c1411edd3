#pragma once
// 128-bit integer helpers of the encoder's residual paths (eight 16-bit
// lanes): loads and stores, the forward 4x4 core transform of two blocks
// side by side, and the quantiser with 32-bit products.
#include <emmintrin.h>

#include <cstdint>

#include "SDK/Qel/Video/H264/Codec/Common/QelFwdTrans.h"

namespace qel_tq
{

inline __m128i LoadU(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void StoreU(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
inline __m128i Load4(const int16_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store4(int16_t* p, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Widen8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}
inline bool AnyNonZero(__m128i v)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0xffff;
}
// Sum of the eight lanes, wrapping in 16 bits.
inline int16_t LaneSum(__m128i v)
{
    v = _mm_add_epi16(v, _mm_srli_si128(v, 8));
    v = _mm_add_epi16(v, _mm_srli_si128(v, 4));
    v = _mm_add_epi16(v, _mm_srli_si128(v, 2));
    return int16_t(_mm_cvtsi128_si32(v));
}

// The forward 4x4 core transform of blocks side by side, written once for
// each vector width: V the vector type, P the intrinsics' prefix (_mm_ or
// _mm256_), ATTR the functions' attributes. Every step works within 128-bit
// halves, so a 256-bit vector holds two independent 128-bit forms.
//
// Fwd4 is one 1-D pass on four vectors; Transpose4Pair transposes the 4x4
// blocks held side by side in r[0..3] (row i of the left block in lanes 0-3
// of r[i] (of each half), of the right block in lanes 4-7); Fwd4x4Pair is
// the whole transform, linear without shifts, so the order of the passes
// does not matter.
#define QEL_TRANSQUANT_FORWARD_FORMS(ATTR, V, P)                                                   \
    ATTR void Fwd4(V& x0, V& x1, V& x2, V& x3)                                                     \
    {                                                                                              \
        const V s = P##add_epi16(x0, x3), d = P##sub_epi16(x0, x3);                                \
        const V t = P##add_epi16(x1, x2), e = P##sub_epi16(x1, x2);                                \
        x0 = P##add_epi16(s, t);                                                                   \
        x1 = P##add_epi16(P##add_epi16(d, d), e);                                                  \
        x2 = P##sub_epi16(s, t);                                                                   \
        x3 = P##sub_epi16(d, P##add_epi16(e, e));                                                  \
    }                                                                                              \
    ATTR void Transpose4Pair(V r[4])                                                               \
    {                                                                                              \
        const V t0 = P##unpacklo_epi16(r[0], r[1]), t1 = P##unpackhi_epi16(r[0], r[1]);            \
        const V t2 = P##unpacklo_epi16(r[2], r[3]), t3 = P##unpackhi_epi16(r[2], r[3]);            \
        const V u0 = P##unpacklo_epi32(t0, t2), u1 = P##unpackhi_epi32(t0, t2);                    \
        const V u2 = P##unpacklo_epi32(t1, t3), u3 = P##unpackhi_epi32(t1, t3);                    \
        r[0] = P##unpacklo_epi64(u0, u2);                                                          \
        r[1] = P##unpackhi_epi64(u0, u2);                                                          \
        r[2] = P##unpacklo_epi64(u1, u3);                                                          \
        r[3] = P##unpackhi_epi64(u1, u3);                                                          \
    }                                                                                              \
    ATTR void Fwd4x4Pair(V r[4])                                                                   \
    {                                                                                              \
        Fwd4(r[0], r[1], r[2], r[3]);                                                              \
        Transpose4Pair(r);                                                                         \
        Fwd4(r[0], r[1], r[2], r[3]);                                                              \
        Transpose4Pair(r);                                                                         \
    }

QEL_TRANSQUANT_FORWARD_FORMS(inline, __m128i, _mm_)

// Rounding of one QP: offset and shift.
struct Rounding
{
    __m128i f;
    __m128i shift;
};

inline Rounding MakeRounding(const int32_t (&table)[4][52], uint32_t qp, uint8_t intraRounding)
{
    return {_mm_set1_epi32(table[2 + (intraRounding ? 1 : 0)][qp]),
            _mm_cvtsi32_si128(table[0][qp])};
}

// sign(c) x min(32767, (|c| MF + f) >> qbits) on eight lanes. |c| is taken
// as an unsigned 16-bit value, so -32768 quantises like +32768 with the
// sign restored; the products and sums need 32 bits.
inline __m128i Quant8(__m128i c, __m128i mf, const Rounding& r)
{
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    const __m128i lo = _mm_mullo_epi16(mag, mf), hi = _mm_mulhi_epu16(mag, mf);
    __m128i p0 = _mm_add_epi32(_mm_unpacklo_epi16(lo, hi), r.f);
    __m128i p1 = _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), r.f);
    p0 = _mm_srl_epi32(p0, r.shift);
    p1 = _mm_srl_epi32(p1, r.shift);
    const __m128i level = _mm_packs_epi32(p0, p1);
    return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

// The 4x4 multipliers of one QP as four row vectors, each row twice; the
// rows of the six QP classes narrowed once, not per macroblock.
inline void MfRows4x4(uint32_t qp, __m128i mf[4])
{
    struct Rows
    {
        alignas(16) int16_t v[6][4][8];
    };
    static const Rows rows = []
    {
        Rows t{};
        for (int m = 0; m < 6; m++)
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 8; j++)
                    t.v[m][i][j] = int16_t(qelTblV[m][4 * i + j % 4]);
        return t;
    }();
    for (int i = 0; i < 4; i++)
        mf[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(rows.v[qp % 6][i]));
}

} // namespace qel_tq
