#pragma once
// Pixel rules of the spatial filters, shared by the plain and SSE2 forms.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QelSFilter.h"

namespace qel_video
{
// Internal linkage on purpose, as in QelOptFnsInternal.h.
namespace
{

inline void CopyRows(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                     uint32_t width, uint32_t height)
{
    if (width == 0 || src == dst)
        return;
    for (uint32_t r = 0; r < height; ++r)
        memmove(dst + r * dstPitch, src + r * srcPitch, width);
}

// The rows above (a) and below (b) row y of a band; NULL where there is none
// to read.
struct Neighbours
{
    const uint8_t *a, *b;
};
inline Neighbours RowNeighbours(const uint8_t* row, size_t pitch, uint32_t y, uint32_t height,
                                bool above, bool below)
{
    return {y > 0 || above ? row - pitch : nullptr,
            y + 1 < height || below ? row + pitch : nullptr};
}

// ---------------------------------------------------------------- 3 x 3
inline uint8_t Lpf3x3Interior(const uint8_t* a, const uint8_t* c, const uint8_t* b, size_t j)
{
    return uint8_t((a[j - 1] + a[j] + a[j + 1] + c[j - 1] + 8 * c[j] + c[j + 1] + b[j - 1] + b[j] +
                    b[j + 1] + 8) >>
                   4);
}
// A row without its neighbour on one side: n is the other neighbour.
inline uint8_t Lpf3x3Edge(const uint8_t* c, const uint8_t* n, size_t j)
{
    return uint8_t((c[j - 1] + 4 * c[j] + c[j + 1] + 2 * n[j] + 4) >> 3);
}
// First and last pixel of a row with both neighbours, and of a row with one.
inline void Lpf3x3Ends(const uint8_t* a, const uint8_t* c, const uint8_t* b, uint8_t* out, size_t w)
{
    if (a != nullptr && b != nullptr)
    {
        out[0] = uint8_t((a[0] + a[1] + 3 * c[0] + c[1] + b[0] + b[1] + 4) >> 3);
        out[w - 1] =
            uint8_t((a[w - 2] + a[w - 1] + c[w - 2] + 3 * c[w - 1] + b[w - 2] + b[w - 1] + 4) >> 3);
        return;
    }
    const uint8_t* n = a != nullptr ? a : b;
    out[0] = uint8_t((2 * c[0] + c[1] + n[0] + 2) >> 2);
    out[w - 1] = uint8_t((c[w - 2] + 2 * c[w - 1] + n[w - 1] + 2) >> 2);
}
// Columns [j0, j1) of the interior of a row.
inline void Lpf3x3Run(const uint8_t* a, const uint8_t* c, const uint8_t* b, uint8_t* out, size_t j0,
                      size_t j1)
{
    for (size_t j = j0; j < j1; ++j)
        out[j] = a != nullptr && b != nullptr ? Lpf3x3Interior(a, c, b, j)
                                              : Lpf3x3Edge(c, a != nullptr ? a : b, j);
}

// The walk of the 3 x 3 low-passes: `run(a, c, b, out, width)` filters the
// leading interior columns of a row (from column 1) and returns how many;
// the plain rules do the rest. The whole-frame filter keeps the ends of each
// row and the rows without both neighbours.
template <typename Run>
inline void Lpf3x3Walk(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height,
                       uint8_t* dst, size_t dstPitch, bool above, bool below, bool wholeFrame,
                       Run run)
{
    if (!wholeFrame && (height < 2 || width < 2))
        return CopyRows(src, srcPitch, dst, dstPitch, width, height);
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* c = src + y * srcPitch;
        const Neighbours n = RowNeighbours(c, srcPitch, y, height, above, below);
        uint8_t* out = dst + y * dstPitch;
        if (wholeFrame && (width <= 2 || n.a == nullptr || n.b == nullptr))
        {
            CopyRows(c, srcPitch, out, dstPitch, width, 1);
            continue;
        }
        const uint8_t first = c[0], last = c[width - 1];
        const uint32_t done = width > 2 ? run(n.a, c, n.b, out, width) : 0;
        Lpf3x3Run(n.a, c, n.b, out, 1 + done, width - 1);
        if (wholeFrame)
        {
            out[0] = first;
            out[width - 1] = last;
        }
        else
            Lpf3x3Ends(n.a, c, n.b, out, width);
    }
}

// ---------------------------------------------------------------- 5 x 5
// The rows and columns a band filters: [r0, r1) x [c0, c1).
struct Lpf5x5Area
{
    int64_t r0, r1, c0, c1;
};
inline Lpf5x5Area Lpf5x5Filtered(uint32_t width, uint32_t height, bool left, bool right, bool above,
                                 bool below)
{
    return {above ? 0 : 2, below ? int64_t(height) : int64_t(height) - 2, left ? 0 : 2,
            right ? int64_t(width) : int64_t(width) - 2};
}
// One filtered pixel; strengths above 10 make weights negative, and the
// result is clamped.
inline uint8_t Lpf5x5Pixel(const uint8_t* centre, size_t pitch, uint32_t strength)
{
    int64_t all = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            all += centre[dy * ptrdiff_t(pitch) + dx];
    const int64_t c = centre[0], s = strength;
    const int64_t v = (s * (all - c) + (256 - 24 * s) * c + 128) >> 8;
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// ---------------------------------------------------------------- sharpen
inline uint32_t SharpenShift(uint32_t shift)
{
    // The high-pass term lies within +-2040: shifting by 11 or more leaves
    // only its sign, and shifts of 32 or more are not defined.
    return shift < 31 ? shift : 31;
}
inline uint8_t SharpenPixel(const uint8_t* l, size_t lp, uint8_t source, uint32_t shift)
{
    const ptrdiff_t p = ptrdiff_t(lp);
    const int32_t around =
        l[-p - 1] + l[-p] + l[-p + 1] + l[-1] + l[1] + l[p - 1] + l[p] + l[p + 1];
    const int32_t v = ((8 * l[0] - around) >> shift) + source;
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace
} // namespace qel_video
