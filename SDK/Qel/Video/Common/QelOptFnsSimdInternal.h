#pragma once
// Vector helpers shared by the instruction-set files. Internal linkage on
// purpose: each file compiles them with its own instruction-set flags, and
// the linker must never hand one file's copy to another.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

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

} // namespace
