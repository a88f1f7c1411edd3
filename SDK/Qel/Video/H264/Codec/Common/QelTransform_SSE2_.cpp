// Vector forms of scaling and the inverse transforms: 16-bit lanes, with the
// wrap-around and saturation that the header states for each kernel.
#include <emmintrin.h>

#include <cstring>

#include "QelTransform.h"
#include "QelTransformQuadInternal.h"
#include "QelTransformSimdInternal.h"

// Row loads and stores, the 8x8 transpose.
using namespace qel_transform;

namespace
{

// The 4-point butterfly on four vectors (one element of each line per lane).
inline void Butterfly4(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3)
{
    const __m128i e0 = _mm_add_epi16(d0, d2);
    const __m128i e1 = _mm_sub_epi16(d0, d2);
    const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3);
    const __m128i e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
    d0 = _mm_add_epi16(e0, e3);
    d1 = _mm_add_epi16(e1, e2);
    d2 = _mm_sub_epi16(e1, e2);
    d3 = _mm_sub_epi16(e0, e3);
}

// Transposes four rows of four 16-bit values held in the low halves.
inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3)
{
    const __m128i a = _mm_unpacklo_epi16(r0, r1); // 00 10 01 11 02 12 03 13
    const __m128i b = _mm_unpacklo_epi16(r2, r3); // 20 30 21 31 22 32 23 33
    const __m128i lo = _mm_unpacklo_epi32(a, b);  // 00 10 20 30 01 11 21 31
    const __m128i hi = _mm_unpackhi_epi32(a, b);  // 02 12 22 32 03 13 23 33
    r0 = lo;
    r1 = _mm_unpackhi_epi64(lo, lo);
    r2 = hi;
    r3 = _mm_unpackhi_epi64(hi, hi);
}

// Both passes on four rows held in the low halves of r0..r3, rounded and
// shifted: the rows of the residual.
inline void InvTrans4x4Rows(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, bool rowsFirst)
{
    // Each vector holds one row; the butterfly across the four vectors runs
    // down the columns. Rows first means: transpose, butterfly, transpose.
    if (rowsFirst)
        Transpose4(r0, r1, r2, r3);
    Butterfly4(r0, r1, r2, r3);
    Transpose4(r0, r1, r2, r3);
    Butterfly4(r0, r1, r2, r3);
    if (!rowsFirst)
        Transpose4(r0, r1, r2, r3);
    const __m128i round = _mm_set1_epi16(32);
    r0 = _mm_srai_epi16(_mm_add_epi16(r0, round), 6);
    r1 = _mm_srai_epi16(_mm_add_epi16(r1, round), 6);
    r2 = _mm_srai_epi16(_mm_add_epi16(r2, round), 6);
    r3 = _mm_srai_epi16(_mm_add_epi16(r3, round), 6);
}

// Lanes hold lines of the first pass; `rowsFirst` picks the standard order.
void InvTrans4x4(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                 bool rowsFirst)
{
    __m128i r0 = Load4(src), r1 = Load4(src + srcStride);
    __m128i r2 = Load4(src + 2 * srcStride), r3 = Load4(src + 3 * srcStride);
    InvTrans4x4Rows(r0, r1, r2, r3, rowsFirst);
    Store4(dst, r0);
    Store4(dst + dstStride, r1);
    Store4(dst + 2 * dstStride, r2);
    Store4(dst + 3 * dstStride, r3);
}

// The f terms of the 8-point butterfly in 16-bit lanes.
inline void Butterfly8Terms(const __m128i d[8], __m128i f[8])
{
    const __m128i e0 = _mm_add_epi16(d[0], d[4]);
    const __m128i e1 =
        _mm_sub_epi16(_mm_sub_epi16(_mm_sub_epi16(d[5], d[3]), d[7]), _mm_srai_epi16(d[7], 1));
    const __m128i e2 = _mm_sub_epi16(d[0], d[4]);
    const __m128i e3 =
        _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(d[1], d[7]), d[3]), _mm_srai_epi16(d[3], 1));
    const __m128i e4 = _mm_sub_epi16(_mm_srai_epi16(d[2], 1), d[6]);
    const __m128i e5 =
        _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(d[7], d[1]), d[5]), _mm_srai_epi16(d[5], 1));
    const __m128i e6 = _mm_add_epi16(d[2], _mm_srai_epi16(d[6], 1));
    const __m128i e7 =
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(d[3], d[5]), d[1]), _mm_srai_epi16(d[1], 1));
    f[0] = _mm_add_epi16(e0, e6);
    f[1] = _mm_add_epi16(e1, _mm_srai_epi16(e7, 2));
    f[2] = _mm_add_epi16(e2, e4);
    f[3] = _mm_add_epi16(e3, _mm_srai_epi16(e5, 2));
    f[4] = _mm_sub_epi16(e2, e4);
    f[5] = _mm_sub_epi16(_mm_srai_epi16(e3, 2), e5);
    f[6] = _mm_sub_epi16(e0, e6);
    f[7] = _mm_sub_epi16(e7, _mm_srai_epi16(e1, 2));
}

// (a + b) >> 6, or (a - b) >> 6, of 16-bit lanes as the 32-bit sum would
// give it: the sum has 17 bits, so its exact half is formed from the halves
// of a and b plus the carry of their low bits, and the result always fits in
// 16 bits (saturation never applies).
inline __m128i SumShift(__m128i a, __m128i b, bool subtract)
{
    const __m128i one = _mm_set1_epi16(1);
    __m128i half;
    if (subtract) // (a - b) >> 1 = (a >> 1) - (b >> 1) - (~a & b & 1)
        half = _mm_sub_epi16(_mm_sub_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)),
                             _mm_and_si128(_mm_andnot_si128(a, b), one));
    else // (a + b) >> 1 = (a >> 1) + (b >> 1) + (a & b & 1)
        half = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)),
                             _mm_and_si128(_mm_and_si128(a, b), one));
    return _mm_srai_epi16(half, 5);
}

// Both passes of the 8x8 transform on eight rows in place: the rows of the
// residual.
inline void InvTrans8x8Rows(__m128i r[8])
{
    __m128i f[8];
    // Row pass: transpose so that each vector holds one column position.
    Transpose8(r);
    Butterfly8Terms(r, f);
    r[0] = _mm_add_epi16(f[0], f[7]);
    r[1] = _mm_add_epi16(f[2], f[5]);
    r[2] = _mm_add_epi16(f[4], f[3]);
    r[3] = _mm_add_epi16(f[6], f[1]);
    r[4] = _mm_sub_epi16(f[6], f[1]);
    r[5] = _mm_sub_epi16(f[4], f[3]);
    r[6] = _mm_sub_epi16(f[2], f[5]);
    r[7] = _mm_sub_epi16(f[0], f[7]);
    // Column pass on the rows again.
    Transpose8(r);
    Butterfly8Terms(r, f);
    const __m128i round = _mm_set1_epi16(32);
    for (int k = 0; k < 8; k += 2)
        f[k] = _mm_add_epi16(f[k], round);
    r[0] = SumShift(f[0], f[7], false);
    r[1] = SumShift(f[2], f[5], false);
    r[2] = SumShift(f[4], f[3], false);
    r[3] = SumShift(f[6], f[1], false);
    r[4] = SumShift(f[6], f[1], true);
    r[5] = SumShift(f[4], f[3], true);
    r[6] = SumShift(f[2], f[5], true);
    r[7] = SumShift(f[0], f[7], true);
}

// Row i of an 8x8 block scaled: (level x scale + 2) >> 2, saturated.
inline __m128i Dequant8x8Row(const int16_t* levels, uint32_t qp, int i)
{
    const __m128i two = _mm_set1_epi32(2);
    const __m128i scale =
        _mm_load_si128(reinterpret_cast<const __m128i*>(qelTblInvV8x8AllQp[qp] + (i % 4) * 8));
    const __m128i level = Load8(levels);
    const __m128i lo = _mm_mullo_epi16(level, scale), hi = _mm_mulhi_epi16(level, scale);
    const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), two), 2);
    const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), two), 2);
    return _mm_packs_epi32(p0, p1);
}

inline __m128i LoadBytes4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void StoreBytes4(uint8_t* p, __m128i v)
{
    const int32_t out = _mm_cvtsi128_si32(v);
    memcpy(p, &out, 4);
}

// Two rows of four: prediction plus residual (r holds both rows of the
// residual, 16-bit), clipped. A saturating 16-bit sum clipped by the pack is
// the exact sum clipped: a sum the add saturates lies beyond 0..255 either way.
inline void AddTwoRows4(const uint8_t* pred, size_t predStride, uint8_t* dst, size_t dstStride,
                        __m128i r)
{
    const __m128i p = _mm_unpacklo_epi32(LoadBytes4(pred), LoadBytes4(pred + predStride));
    const __m128i sum = _mm_adds_epi16(_mm_unpacklo_epi8(p, _mm_setzero_si128()), r);
    const __m128i packed = _mm_packus_epi16(sum, sum);
    StoreBytes4(dst, packed);
    StoreBytes4(dst + dstStride, _mm_srli_si128(packed, 4));
}

// One row of eight: prediction plus residual, clipped.
inline void AddRow8(const uint8_t* pred, uint8_t* dst, __m128i r)
{
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred));
    const __m128i sum = _mm_adds_epi16(_mm_unpacklo_epi8(p, _mm_setzero_si128()), r);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(sum, sum));
}

// The scale rows of the 4x4 pattern for two blocks side by side: block rows
// 0 and 2, and 1 and 3.
inline void PairScales(uint32_t qp, __m128i* even, __m128i* odd)
{
    const __m128i scale = _mm_load_si128(reinterpret_cast<const __m128i*>(qelTblInvV4x4AllQp[qp]));
    *even = _mm_unpacklo_epi64(scale, scale);
    *odd = _mm_unpackhi_epi64(scale, scale);
}

// Two side-by-side blocks: rows of eight levels scaled, a's and b's DC
// joined to their (0,0) (lanes 0 and 4), transformed and added.
inline void DequantInvTransAddPair(const int16_t* levels, size_t levelStride, __m128i even,
                                   __m128i odd, int16_t a, int16_t b, const uint8_t* pred,
                                   size_t predStride, uint8_t* dst, size_t dstStride)
{
    __m128i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm_mullo_epi16(Load8(levels + i * levelStride), i % 2 ? odd : even);
    r[0] = _mm_add_epi16(r[0], _mm_setr_epi16(a, 0, 0, 0, b, 0, 0, 0));
    InvTrans4x4Side<Lanes128>(r);
    for (int i = 0; i < 4; ++i)
        AddRow8(pred + i * predStride, dst + i * dstStride, r[i]);
}

} // namespace

void QelDequant4x4_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp)
{
    const __m128i scale = _mm_load_si128(reinterpret_cast<const __m128i*>(qelTblInvV4x4AllQp[qp]));
    const __m128i odd = _mm_unpackhi_epi64(scale, scale);
    Store4(dst, _mm_mullo_epi16(Load4(src), scale));
    Store4(dst + dstStride, _mm_mullo_epi16(Load4(src + srcStride), odd));
    Store4(dst + 2 * dstStride, _mm_mullo_epi16(Load4(src + 2 * srcStride), scale));
    Store4(dst + 3 * dstStride, _mm_mullo_epi16(Load4(src + 3 * srcStride), odd));
}

void QelDequant8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp)
{
    for (int i = 0; i < 8; ++i)
        Store8(dst + i * dstStride, Dequant8x8Row(src + i * srcStride, qp, i));
}

void QelInvTrans4x4_SSE_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    InvTrans4x4(src, srcStride, dst, dstStride, true);
}

void QelInvTrans4x4_SSE_Err_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    InvTrans4x4(src, srcStride, dst, dstStride, false);
}

void QelInvTrans8x8_SSE2_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = Load8(src + i * srcStride);
    InvTrans8x8Rows(r);
    for (int i = 0; i < 8; ++i)
        Store8(dst + i * dstStride, r[i]);
}

void QelCheckZeroBlksInAnMbInt16_SSE2_(const int16_t* coef, size_t stride, uint8_t* flags)
{
    // Per row of blocks: each 16-bit coefficient saturated to 8 bits (a
    // non-zero value stays non-zero), the four rows ORed, the four bytes of a
    // block summed and doubled with unsigned saturation.
    for (int br = 0; br < 4; ++br)
    {
        __m128i any = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i)
        {
            const int16_t* row = coef + (br * 4 + i) * stride;
            any = _mm_or_si128(any, _mm_packs_epi16(Load8(row), Load8(row + 8)));
        }
        uint8_t bytes[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), any);
        for (int b = 0; b < 4; ++b)
        {
            unsigned sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += bytes[b * 4 + k];
            sum = sum > 255 ? 255 : sum;
            sum *= 2;
            flags[br * 4 + b] = uint8_t(sum > 255 ? 255 : sum);
        }
    }
}

void QelDequantInvTransAdd4x4_SSE2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                    int16_t dc, const uint8_t* pred, size_t predStride,
                                    uint8_t* dst, size_t dstStride)
{
    const __m128i scale = _mm_load_si128(reinterpret_cast<const __m128i*>(qelTblInvV4x4AllQp[qp]));
    const __m128i odd = _mm_unpackhi_epi64(scale, scale);
    // dc joins the scaled (0,0) in the 16-bit lane, as a separate addition would.
    __m128i r0 =
        _mm_add_epi16(_mm_mullo_epi16(Load4(levels), scale), _mm_cvtsi32_si128(uint16_t(dc)));
    __m128i r1 = _mm_mullo_epi16(Load4(levels + levelStride), odd);
    __m128i r2 = _mm_mullo_epi16(Load4(levels + 2 * levelStride), scale);
    __m128i r3 = _mm_mullo_epi16(Load4(levels + 3 * levelStride), odd);
    InvTrans4x4Rows(r0, r1, r2, r3, true);
    AddTwoRows4(pred, predStride, dst, dstStride, _mm_unpacklo_epi64(r0, r1));
    AddTwoRows4(pred + 2 * predStride, predStride, dst + 2 * dstStride, dstStride,
                _mm_unpacklo_epi64(r2, r3));
}

void QelDequantInvTransAdd8x8_SSE2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                    const uint8_t* pred, size_t predStride, uint8_t* dst,
                                    size_t dstStride)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = Dequant8x8Row(levels + i * levelStride, qp, i);
    InvTrans8x8Rows(r);
    for (int i = 0; i < 8; ++i)
        AddRow8(pred + i * predStride, dst + i * dstStride, r[i]);
}

void QelAddDc_SSE2_(int16_t residual, uint32_t size, const uint8_t* pred, size_t predStride,
                    uint8_t* dst, size_t dstStride)
{
    const __m128i r = _mm_set1_epi16(residual);
    if (size == 4)
    {
        AddTwoRows4(pred, predStride, dst, dstStride, r);
        AddTwoRows4(pred + 2 * predStride, predStride, dst + 2 * dstStride, dstStride, r);
        return;
    }
    for (uint32_t i = 0; i < size; ++i)
        for (uint32_t x = 0; x < size; x += 8)
            AddRow8(pred + i * predStride + x, dst + i * dstStride + x, r);
}

void QelDequantInvTransAdd4x4Quad_SSE2_(const int16_t* levels, size_t levelStride, uint32_t qp,
                                        const int16_t* dc, size_t dcStride, const uint8_t* pred,
                                        size_t predStride, uint8_t* dst, size_t dstStride)
{
    __m128i even, odd;
    PairScales(qp, &even, &odd);
    DequantInvTransAddPair(levels, levelStride, even, odd, dc[0], dc[1], pred, predStride, dst,
                           dstStride);
    DequantInvTransAddPair(levels + 4 * levelStride, levelStride, even, odd, dc[dcStride],
                           dc[dcStride + 1], pred + 4 * predStride, predStride, dst + 4 * dstStride,
                           dstStride);
}

void QelAddDcQuad_SSE2_(const int16_t residual[4], const uint8_t* pred, size_t predStride,
                        uint8_t* dst, size_t dstStride)
{
    const __m128i upper =
        _mm_unpacklo_epi64(_mm_set1_epi16(residual[0]), _mm_set1_epi16(residual[1]));
    const __m128i lower =
        _mm_unpacklo_epi64(_mm_set1_epi16(residual[2]), _mm_set1_epi16(residual[3]));
    for (int i = 0; i < 8; ++i)
        AddRow8(pred + i * predStride, dst + i * dstStride, i < 4 ? upper : lower);
}
