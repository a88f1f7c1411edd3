#pragma once
// The 4-point Hadamard butterfly that the luma DC transforms of both
// directions share: rows (1,1,1,1), (1,1,-1,-1), (1,-1,-1,1), (1,-1,1,-1).
#include <cstdint>

namespace qel_transform
{
inline void Hadamard4(int32_t a, int32_t b, int32_t c, int32_t d, int32_t out[4])
{
    out[0] = a + b + c + d;
    out[1] = a + b - c - d;
    out[2] = a - b - c + d;
    out[3] = a - b + c - d;
}
} // namespace qel_transform
