#pragma once
// The 4x4 inverse transform of blocks lying side by side in a vector, four
// 16-bit lanes per block: two blocks in 128 bits, four in 256 (two in each
// half, the halves apart as the 256-bit unpacks keep them). Each register
// holds one row of every block; the arithmetic is the single-block vector
// form's (rows first, 16-bit lanes, wrapping), so each block comes out as
// that form gives it.
#include <immintrin.h>

namespace qel_transform
{

// The lane operations of one register width, by its intrinsics' prefix.
#define QEL_TRANSFORM_LANES(Name, Vector, mm)                                                      \
    struct Name                                                                                    \
    {                                                                                              \
        using V = Vector;                                                                          \
        static V Add(V a, V b) { return mm##_add_epi16(a, b); }                                    \
        static V Sub(V a, V b) { return mm##_sub_epi16(a, b); }                                    \
        static V Half(V a) { return mm##_srai_epi16(a, 1); }                                       \
        static V Round6(V a)                                                                       \
        {                                                                                          \
            return mm##_srai_epi16(mm##_add_epi16(a, mm##_set1_epi16(32)), 6);                     \
        }                                                                                          \
        static V Lo16(V a, V b) { return mm##_unpacklo_epi16(a, b); }                              \
        static V Hi16(V a, V b) { return mm##_unpackhi_epi16(a, b); }                              \
        static V Lo32(V a, V b) { return mm##_unpacklo_epi32(a, b); }                              \
        static V Hi32(V a, V b) { return mm##_unpackhi_epi32(a, b); }                              \
        static V Lo64(V a, V b) { return mm##_unpacklo_epi64(a, b); }                              \
        static V Hi64(V a, V b) { return mm##_unpackhi_epi64(a, b); }                              \
    };

QEL_TRANSFORM_LANES(Lanes128, __m128i, _mm)
#ifdef __AVX2__
QEL_TRANSFORM_LANES(Lanes256, __m256i, _mm256)
#endif
#undef QEL_TRANSFORM_LANES

// Rows of two side-by-side 4x4 blocks (per 128 bits) to their columns, and
// back: the same shuffle both ways.
template <typename L> inline void TransposePairs(typename L::V r[4])
{
    const auto a0 = L::Lo16(r[0], r[1]), b0 = L::Hi16(r[0], r[1]);
    const auto a1 = L::Lo16(r[2], r[3]), b1 = L::Hi16(r[2], r[3]);
    const auto a01 = L::Lo32(a0, a1), a23 = L::Hi32(a0, a1);
    const auto b01 = L::Lo32(b0, b1), b23 = L::Hi32(b0, b1);
    r[0] = L::Lo64(a01, b01);
    r[1] = L::Hi64(a01, b01);
    r[2] = L::Lo64(a23, b23);
    r[3] = L::Hi64(a23, b23);
}

template <typename L> inline void Butterfly4Lines(typename L::V r[4])
{
    const auto e0 = L::Add(r[0], r[2]), e1 = L::Sub(r[0], r[2]);
    const auto e2 = L::Sub(L::Half(r[1]), r[3]), e3 = L::Add(r[1], L::Half(r[3]));
    r[0] = L::Add(e0, e3);
    r[1] = L::Add(e1, e2);
    r[2] = L::Sub(e1, e2);
    r[3] = L::Sub(e0, e3);
}

// Scaled rows in, residual rows out (rounded and shifted).
template <typename L> inline void InvTrans4x4Side(typename L::V r[4])
{
    TransposePairs<L>(r);
    Butterfly4Lines<L>(r);
    TransposePairs<L>(r);
    Butterfly4Lines<L>(r);
    for (int i = 0; i < 4; ++i)
        r[i] = L::Round6(r[i]);
}

} // namespace qel_transform
