#pragma once
// The width dispatch every general interpolation entry point shares, and
// the fallbacks of the chroma width kernels.
#include "QelInterpolate.h"

// The fixed-width kernel whose width matches, or `other` for any other width.
inline void QelInterpolateByWidth(const uint32_t (&widths)[3],
                                  const QelInterpolateBlockFn (&kernels)[3], QelInterpolateFn other,
                                  const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                  uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                  uint32_t height)
{
    for (int i = 0; i < 3; ++i)
        if (width == widths[i])
            return kernels[i](src, srcPitch, dst, dstPitch, xFrac, yFrac, height);
    other(src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
}

// The chroma width kernels without SSSE3: the SSE2 paths of the general
// entry point and the scalar 2-wide form (each gives the same bytes).
void QelInterpolateChroma8_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                 uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac,
                                 uint32_t height);
void QelInterpolateChroma4_SSE2_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                 uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac,
                                 uint32_t height);
void QelInterpolateChroma2_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height);
