#pragma once
// Geometry of the luma 4x4 blocks shared by the intra decision and coding.
#include <cstdint>

#include "QelH264EncSLyrData.h"

// Position of block b (luma4x4BlkIdx) in the macroblock, and its raster index.
constexpr uint32_t QelIntraBlkX_(uint32_t b)
{
    return 4 * (2 * ((b >> 2) & 1) + (b & 1));
}
constexpr uint32_t QelIntraBlkY_(uint32_t b)
{
    return 4 * (2 * ((b >> 3) & 1) + ((b >> 1) & 1));
}
constexpr uint32_t QelIntraBlkRaster_(uint32_t b)
{
    return QelIntraBlkY_(b) + QelIntraBlkX_(b) / 4;
}
static_assert(QelIntraBlkRaster_(5) == 3 && QelIntraBlkRaster_(10) == 12);

// Block b's place in the luma levels: quadrant b >> 2, rows of 8.
inline int16_t* QelIntraCoefY_(QelH264EncSlice* slice, uint32_t b)
{
    return slice->core.coefEncY[b >> 2] + 32 * ((b >> 1) & 1) + 4 * (b & 1);
}
