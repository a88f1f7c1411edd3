#pragma once
// Vector helpers shared by the instruction-set files. Internal linkage on
// purpose: each file compiles them with its own instruction-set flags, and
// the linker must never hand one file's copy to another.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "QelOptFnsInternal.h"

namespace
{

inline __m128i Load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}
inline __m128i Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i x)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
}
inline void Store4(uint8_t* p, __m128i x)
{
    uint32_t word = uint32_t(_mm_cvtsi128_si32(x));
    memcpy(p, &word, 4);
}

// Adds the scaled noise (noise + round) >> shift to 8 samples widened to 16
// bits; the caller clamps.
inline __m128i AddNoise(__m128i samples, const int16_t* noise, int32_t shift, int32_t round)
{
    __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise));
    n = _mm_sra_epi16(_mm_add_epi16(n, _mm_set1_epi16(int16_t(round))), _mm_cvtsi32_si128(shift));
    return _mm_add_epi16(samples, n);
}

// Copies one row: 128 bytes per step, then 16, then single bytes.
inline void CopyRow(const uint8_t* src, uint8_t* dst, uint32_t width)
{
    uint32_t c = 0;
    for (; c + 128 <= width; c += 128)
    {
        __m128i x[8];
        for (int k = 0; k < 8; ++k)
            x[k] = Load(src + c + 16 * k);
        for (int k = 0; k < 8; ++k)
            Store(dst + c + 16 * k, x[k]);
    }
    for (; c + 16 <= width; c += 16)
        Store(dst + c, Load(src + c));
    for (; c < width; ++c)
        dst[c] = src[c];
}

// 8 x 8 byte transpose: rows in the low halves of r[0..7] become columns.
inline void Transpose8x8(const __m128i r[8], __m128i c[8])
{
    __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]);
    __m128i t1 = _mm_unpacklo_epi8(r[2], r[3]);
    __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]);
    __m128i t3 = _mm_unpacklo_epi8(r[6], r[7]);
    __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    __m128i v0 = _mm_unpacklo_epi32(u0, u2);
    __m128i v1 = _mm_unpackhi_epi32(u0, u2);
    __m128i v2 = _mm_unpacklo_epi32(u1, u3);
    __m128i v3 = _mm_unpackhi_epi32(u1, u3);
    c[0] = v0;
    c[1] = _mm_unpackhi_epi64(v0, v0);
    c[2] = v1;
    c[3] = _mm_unpackhi_epi64(v1, v1);
    c[4] = v2;
    c[5] = _mm_unpackhi_epi64(v2, v2);
    c[6] = v3;
    c[7] = _mm_unpackhi_epi64(v3, v3);
}

// Packed 4:2:2 to I420 turned by 90 or 270 degrees: bands of 8 picture rows
// (4 row pairs), converted block by block by rowPair(r0, r1, y0, y1, u, v,
// pairs) into a scratch of the call and turned from there in 8 x 8
// transposes (chroma: 4 rows by 8 columns); the rest in plain code.
// sourceRow(p) is the source row of picture row p (h2 rows, even).
template <typename L, typename RowPair, typename SourceRow>
inline void RotatePackedBands(RowPair rowPair, SourceRow sourceRow, uint8_t* y, uint32_t yPitch,
                              uint8_t* u, uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                              uint32_t width, uint32_t h2, uint32_t angle)
{
    using namespace qel_video;
    const uint32_t pairs = width / 2;
    constexpr uint32_t kBlock = 256;
    alignas(16) uint8_t scratchY[8][kBlock];
    alignas(16) uint8_t scratchU[4][kBlock / 2];
    alignas(16) uint8_t scratchV[4][kBlock / 2];
    const uint32_t tileRows = h2 / 8 * 8, tileCols = width / 8 * 8;
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t p0 = 0; p0 < tileRows; p0 += 8)
        for (uint32_t c0 = 0; c0 < tileCols; c0 += kBlock)
        {
            const uint32_t bw = tileCols - c0 < kBlock ? tileCols - c0 : kBlock;
            for (uint32_t k = 0; k < 4; ++k)
                rowPair(sourceRow(p0 + 2 * k) + 2 * c0, sourceRow(p0 + 2 * k + 1) + 2 * c0,
                        scratchY[2 * k], scratchY[2 * k + 1], scratchU[k], scratchV[k], bw / 2);
            for (uint32_t t = 0; t < bw; t += 8)
            {
                __m128i rowsIn[8], cols[8];
                for (int k = 0; k < 8; ++k)
                    rowsIn[k] = Load8(scratchY[angle == 90 ? 7 - k : k] + t);
                Transpose8x8(rowsIn, cols);
                for (uint32_t k = 0; k < 8; ++k)
                {
                    const uint32_t c = c0 + t + k;
                    Store8(angle == 90 ? y + c * size_t(yPitch) + (h2 - 8 - p0)
                                       : y + (width - 1 - c) * size_t(yPitch) + p0,
                           cols[k]);
                }
            }
            for (int plane = 0; plane < 2; ++plane)
            {
                uint8_t(*scratch)[kBlock / 2] = plane == 0 ? scratchU : scratchV;
                uint8_t* out = plane == 0 ? u : v;
                const size_t pitch = plane == 0 ? uPitch : vPitch;
                const uint32_t cw = bw / 2, ci = p0 / 2;
                uint32_t t = 0;
                for (; t + 8 <= cw; t += 8)
                {
                    __m128i rowsIn[8] = {zero, zero, zero, zero, zero, zero, zero, zero}, cols[8];
                    for (int k = 0; k < 4; ++k)
                        rowsIn[k] = Load8(scratch[angle == 90 ? 3 - k : k] + t);
                    Transpose8x8(rowsIn, cols);
                    for (uint32_t k = 0; k < 8; ++k)
                    {
                        const uint32_t c = c0 / 2 + t + k;
                        Store4(angle == 90 ? out + c * pitch + (h2 / 2 - 4 - ci)
                                           : out + (pairs - 1 - c) * pitch + ci,
                               cols[k]);
                    }
                }
                for (; t < cw; ++t)
                    for (uint32_t k = 0; k < 4; ++k)
                        *Rotated(out, pitch, pairs, h2 / 2, angle, ci + k, c0 / 2 + t) =
                            scratch[k][t];
            }
        }
    // Rows below the tiles, then the columns right of them.
    for (uint32_t i = 0; i < h2 / 2; ++i)
        PackedRotatedRowPair<L>(sourceRow(2 * i), sourceRow(2 * i + 1), i, y, yPitch, u, uPitch, v,
                                vPitch, width, h2, angle, 2 * i < tileRows ? tileCols / 2 : 0,
                                pairs);
}

} // namespace
