// Vector forms of the forward transforms and the quantisers: 16-bit lanes
// for the transforms, 32-bit lanes for the products of the quantisers, with
// the wrap-around the header states for each kernel.
#include <emmintrin.h>

#include "QelFwdTrans.h"
#include "QelTransformSimdInternal.h"

// Row loads and stores, the 8x8 transpose.
using namespace qel_transform;

namespace
{

inline __m128i Load32(const int32_t* p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
// Two rows of four values in one vector.
inline __m128i LoadRows(const int16_t* a, const int16_t* b)
{
    return _mm_unpacklo_epi64(Load4(a), Load4(b));
}
inline void StoreRows(int16_t* a, int16_t* b, __m128i v)
{
    Store4(a, v);
    Store4(b, _mm_unpackhi_epi64(v, v));
}

// The 4-point forward butterfly across four vectors (lane by lane).
inline void Butterfly4(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3)
{
    const __m128i s03 = _mm_add_epi16(x0, x3), s12 = _mm_add_epi16(x1, x2);
    const __m128i d03 = _mm_sub_epi16(x0, x3), d12 = _mm_sub_epi16(x1, x2);
    x0 = _mm_add_epi16(s03, s12);
    x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    x2 = _mm_sub_epi16(s03, s12);
    x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Transposes two 4x4 blocks side by side: lanes 0-3 of the four rows hold
// one block, lanes 4-7 the other.
inline void Transpose4Pair(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3)
{
    const __m128i a01 = _mm_unpacklo_epi16(r0, r1), a23 = _mm_unpacklo_epi16(r2, r3);
    const __m128i b01 = _mm_unpackhi_epi16(r0, r1), b23 = _mm_unpackhi_epi16(r2, r3);
    const __m128i aLo = _mm_unpacklo_epi32(a01, a23), aHi = _mm_unpackhi_epi32(a01, a23);
    const __m128i bLo = _mm_unpacklo_epi32(b01, b23), bHi = _mm_unpackhi_epi32(b01, b23);
    r0 = _mm_unpacklo_epi64(aLo, bLo);
    r1 = _mm_unpackhi_epi64(aLo, bLo);
    r2 = _mm_unpacklo_epi64(aHi, bHi);
    r3 = _mm_unpackhi_epi64(aHi, bHi);
}

// Forward 4x4 transform of the blocks held as in Transpose4Pair: columns
// (across the rows), then rows.
inline void Trans4x4Pair(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3)
{
    Butterfly4(r0, r1, r2, r3);
    Transpose4Pair(r0, r1, r2, r3);
    Butterfly4(r0, r1, r2, r3);
    Transpose4Pair(r0, r1, r2, r3);
}

// The 8-point forward butterfly across eight vectors, wrapping in 16 bits.
inline void Butterfly8(__m128i p[8])
{
    const __m128i a0 = _mm_add_epi16(p[0], p[7]), a1 = _mm_add_epi16(p[1], p[6]);
    const __m128i a2 = _mm_add_epi16(p[2], p[5]), a3 = _mm_add_epi16(p[3], p[4]);
    const __m128i a4 = _mm_sub_epi16(p[0], p[7]), a5 = _mm_sub_epi16(p[1], p[6]);
    const __m128i a6 = _mm_sub_epi16(p[2], p[5]), a7 = _mm_sub_epi16(p[3], p[4]);
    const __m128i b0 = _mm_add_epi16(a0, a3), b1 = _mm_add_epi16(a1, a2);
    const __m128i b2 = _mm_sub_epi16(a0, a3), b3 = _mm_sub_epi16(a1, a2);
    const __m128i b4 =
        _mm_add_epi16(_mm_add_epi16(a5, a6), _mm_add_epi16(_mm_srai_epi16(a4, 1), a4));
    const __m128i b5 =
        _mm_sub_epi16(_mm_sub_epi16(a4, a7), _mm_add_epi16(_mm_srai_epi16(a6, 1), a6));
    const __m128i b6 =
        _mm_sub_epi16(_mm_add_epi16(a4, a7), _mm_add_epi16(_mm_srai_epi16(a5, 1), a5));
    const __m128i b7 =
        _mm_add_epi16(_mm_sub_epi16(a5, a6), _mm_add_epi16(_mm_srai_epi16(a7, 1), a7));
    p[0] = _mm_add_epi16(b0, b1);
    p[1] = _mm_add_epi16(b4, _mm_srai_epi16(b7, 2));
    p[2] = _mm_add_epi16(b2, _mm_srai_epi16(b3, 1));
    p[3] = _mm_add_epi16(b5, _mm_srai_epi16(b6, 2));
    p[4] = _mm_sub_epi16(b0, b1);
    p[5] = _mm_sub_epi16(b6, _mm_srai_epi16(b5, 2));
    p[6] = _mm_sub_epi16(_mm_srai_epi16(b2, 1), b3);
    p[7] = _mm_sub_epi16(_mm_srai_epi16(b4, 2), b7);
}

// The quantiser's rounding: offset and shift of one block kind.
struct Rounding
{
    __m128i offset; // 32-bit lanes
    __m128i shift;  // count for the 32-bit arithmetic shifts
};

inline Rounding MakeRounding(const int32_t (&table)[4][52], uint32_t qp, uint32_t intra)
{
    return {_mm_set1_epi32(table[2 + intra][qp]), _mm_cvtsi32_si128(table[0][qp])};
}

// Eight levels from eight values. |x| is taken in 16 bits (-32768 stays
// -32768) and widened with zero high halves, so that one multiply-add with
// the 32-bit multipliers (high halves zero too) forms |x| MF.
inline __m128i Quant8(__m128i x, __m128i mfLo, __m128i mfHi, const Rounding& r)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i abs = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(abs, zero), mfLo);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(abs, zero), mfHi);
    lo = _mm_sra_epi32(_mm_add_epi32(lo, r.offset), r.shift);
    hi = _mm_sra_epi32(_mm_add_epi32(hi, r.offset), r.shift);
    const __m128i level = _mm_packs_epi32(lo, hi);
    return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

// Zero lanes of two level vectors as bytes of 1, to be summed.
inline __m128i ZeroBytes(__m128i a, __m128i b)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_and_si128(_mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
                         _mm_set1_epi8(1));
}

inline uint32_t ByteSum(__m128i bytes)
{
    const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

// The non-zero word of `lanes` levels whose zero lanes `zeros` counts; the
// level at (0,0) is lane 0 of `first`.
inline uint32_t Word(uint32_t lanes, uint32_t zeros, __m128i first)
{
    const uint32_t dc = uint32_t(_mm_cvtsi128_si32(first)) & 0xffff;
    return (lanes - zeros) | (dc != 0 ? 0x80u : 0u);
}

// One 4x4 block held as rows 0-1 and rows 2-3.
inline void Quant4x4Rows(__m128i& v01, __m128i& v23, const int32_t* mf, const Rounding& r)
{
    const __m128i mfEven = Load32(mf), mfOdd = Load32(mf + 4);
    v01 = Quant8(v01, mfEven, mfOdd, r);
    v23 = Quant8(v23, mfEven, mfOdd, r);
}

// Two 4x4 blocks side by side (Transpose4Pair layout): each row shares its
// multipliers between the two blocks.
inline void Quant4x4Pair(__m128i r[4], const int32_t* mf, const Rounding& r4)
{
    for (int i = 0; i < 4; ++i)
    {
        const __m128i m = Load32(mf + 4 * i);
        r[i] = Quant8(r[i], m, m, r4);
    }
}

inline bool Any(__m128i v)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xffff;
}

} // namespace

void QelTrans4x4_SSE_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    __m128i r0 = Load4(src), r1 = Load4(src + srcStride);
    __m128i r2 = Load4(src + 2 * srcStride), r3 = Load4(src + 3 * srcStride);
    Trans4x4Pair(r0, r1, r2, r3);
    Store4(dst, r0);
    Store4(dst + dstStride, r1);
    Store4(dst + 2 * dstStride, r2);
    Store4(dst + 3 * dstStride, r3);
}

void QelTrans8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    __m128i p[8];
    for (int i = 0; i < 8; ++i)
        p[i] = Load8(src + i * srcStride);
    // Rows first: transposed, each vector holds one position of every row.
    Transpose8(p);
    Butterfly8(p);
    Transpose8(p);
    Butterfly8(p);
    for (int i = 0; i < 8; ++i)
        Store8(dst + i * dstStride, p[i]);
}

void QelQuant4x4_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    const Rounding r = MakeRounding(qelTblQuant4x4, qp, intra);
    __m128i v01 = LoadRows(src, src + srcStride);
    __m128i v23 = LoadRows(src + 2 * srcStride, src + 3 * srcStride);
    Quant4x4Rows(v01, v23, qelTblV[qelTblQuant4x4[1][qp]], r);
    StoreRows(dst, dst + dstStride, v01);
    StoreRows(dst + 2 * dstStride, dst + 3 * dstStride, v23);
    *nonZero = Word(16, ByteSum(ZeroBytes(v01, v23)), v01);
}

void QelQuant8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    const Rounding r = MakeRounding(qelTblQuant8x8, qp, intra);
    const int16_t* mf = qelTblV8x8[qelTblQuant8x8[1][qp]];
    const __m128i zero = _mm_setzero_si128();
    __m128i zeros = zero, first = zero;
    __m128i previous = zero;
    for (int i = 0; i < 8; ++i)
    {
        const __m128i m = Load8(mf + 8 * i);
        const __m128i level = Quant8(Load8(src + i * srcStride), _mm_unpacklo_epi16(m, zero),
                                     _mm_unpackhi_epi16(m, zero), r);
        Store8(dst + i * dstStride, level);
        if (i == 0)
            first = level;
        if (i % 2 == 1)
            zeros = _mm_add_epi8(zeros, ZeroBytes(previous, level));
        previous = level;
    }
    *nonZero = Word(64, ByteSum(zeros), first);
}

void QelQuant4x4Dc_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp, uint32_t* nonZero)
{
    const Rounding r = MakeRounding(qelTblQuantDc, qp, 1);
    const __m128i mf = _mm_set1_epi32(qelTblV[qelTblQuantDc[1][qp]][0]);
    __m128i v01 = LoadRows(src, src + srcStride);
    __m128i v23 = LoadRows(src + 2 * srcStride, src + 3 * srcStride);
    v01 = Quant8(v01, mf, mf, r);
    v23 = Quant8(v23, mf, mf, r);
    StoreRows(dst, dst + dstStride, v01);
    StoreRows(dst + 2 * dstStride, dst + 3 * dstStride, v23);
    *nonZero = Word(16, ByteSum(ZeroBytes(v01, v23)), v01);
}

void QelQuant2x2Dc_SSE2_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                         uint32_t* nonZero)
{
    const Rounding r = MakeRounding(qelTblQuantDc, qp, intra);
    const __m128i mf = _mm_set1_epi32(qelTblV[qelTblQuantDc[1][qp]][0]);
    // Lanes 4-7 load as zero and quantise to zero: eight lanes, four known.
    const __m128i level = Quant8(Load4(src), mf, mf, r);
    Store4(dst, level);
    *nonZero = Word(8, ByteSum(ZeroBytes(level, _mm_set1_epi16(1))), level);
}

void QelTransQuantLuma_SSE2_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp)
{
    const Rounding r = MakeRounding(qelTblQuant4x4, qp, intra);
    const int32_t* mf = qelTblV[qelTblQuant4x4[1][qp]];
    uint32_t bits = 0;
    // Each 8x8 block: its upper pair of 4x4 blocks, then its lower pair.
    for (int b = 0; b < 4; ++b)
    {
        __m128i any = _mm_setzero_si128();
        for (int half = 0; half < 2; ++half)
        {
            int16_t* rows = residual + 64 * b + 32 * half;
            __m128i v[4] = {Load8(rows), Load8(rows + 8), Load8(rows + 16), Load8(rows + 24)};
            Trans4x4Pair(v[0], v[1], v[2], v[3]);
            Quant4x4Pair(v, mf, r);
            for (int i = 0; i < 4; ++i)
            {
                Store8(rows + 8 * i, v[i]);
                any = _mm_or_si128(any, v[i]);
            }
        }
        bits |= uint32_t(Any(any)) << b;
    }
    *cbp = uint8_t(bits);
}

void QelTransQuantChroma_SSE2_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbFlag,
                               uint8_t* crFlag)
{
    *cbFlag = 0;
    *crFlag = 0;
    const Rounding r = MakeRounding(qelTblQuant4x4, qp, intra);
    const int32_t* mf = qelTblV[qelTblQuant4x4[1][qp]];
    // Clears the DC lanes (0 and 4) of the first row of a pair.
    const __m128i noDc = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    for (int c = 0; c < 2; ++c)
    {
        __m128i ac = _mm_setzero_si128();
        // Two pairs of blocks per component: block k in lanes 0-3, k + 1 in 4-7.
        for (int pair = 0; pair < 2; ++pair)
        {
            int16_t* a = residual + 64 * c + 32 * pair;
            int16_t* b = a + 16;
            __m128i v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = LoadRows(a + 4 * i, b + 4 * i);
            Trans4x4Pair(v[0], v[1], v[2], v[3]);
            Quant4x4Pair(v, mf, r);
            for (int i = 0; i < 4; ++i)
            {
                Store4(a + 4 * i, v[i]);
                Store4(b + 4 * i, _mm_unpackhi_epi64(v[i], v[i]));
            }
            ac = _mm_or_si128(ac, _mm_and_si128(v[0], noDc));
            ac = _mm_or_si128(ac, _mm_or_si128(v[1], _mm_or_si128(v[2], v[3])));
        }
        if (Any(ac))
            *(c == 0 ? cbFlag : crFlag) = 2;
    }
}

void QelZeroCoefChroma_SSE2_(int16_t* dc, uint8_t* flag)
{
    const __m128i v = Load8(dc);
    const __m128i sign = _mm_srai_epi16(v, 15);
    const __m128i abs = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    // Bytes saturate |x| to 255, and |-32768| (still negative) to 0; Cb's
    // four in the low half, Cr's in the high half, each summed.
    const __m128i bytes = _mm_packus_epi16(_mm_move_epi64(abs), _mm_srli_si128(abs, 8));
    const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
    // Per group: all ones when its sum is at most 1.
    const __m128i drop = _mm_cmplt_epi32(sums, _mm_set1_epi32(2));
    // Spread each group's verdict (dword 0 and dword 2) over its four lanes.
    const __m128i dropMask = _mm_shuffle_epi32(drop, _MM_SHUFFLE(2, 2, 0, 0));
    Store8(dc, _mm_andnot_si128(dropMask, v));
    const int both = _mm_movemask_epi8(dropMask);
    if (both == 0xffff)
        *flag = 0;
}
