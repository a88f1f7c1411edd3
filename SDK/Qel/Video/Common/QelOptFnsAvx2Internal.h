#pragma once
// Vector helpers shared by the AVX2 files (compiled with -mavx2 only).
// Internal linkage, as in QelOptFnsSimdInternal.h.
#include <immintrin.h>

#include <cstdint>

#include "QelOptFnsSimdInternal.h"

namespace
{

inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store32(uint8_t* p, __m256i x)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
}

} // namespace
