#pragma once
// Pixel rules of the block resizers, shared by the plain and the faster
// forms (which hand their edges and remainders to these).
#include <cstddef>
#include <cstdint>

#include "QelOptFnsInternal.h"
#include "QelResize.h"

namespace qel_video
{
// Internal linkage on purpose, as in QelOptFnsInternal.h.
namespace
{

// ---------------------------------------------------------------- low-pass 2:1
// The four source rows of output row y: rows -1 and 2 x height are read when
// their flag says they exist, and replaced by the nearest row otherwise.
struct LpfRows
{
    const uint8_t* r[4];
};
inline LpfRows LpfSourceRows(const uint8_t* src, size_t pitch, uint32_t y, uint32_t height,
                             bool above, bool below)
{
    ptrdiff_t top = 2 * ptrdiff_t(y) - 1, bottom = 2 * ptrdiff_t(y) + 2;
    if (top < 0 && !above)
        top = 0;
    if (bottom >= 2 * ptrdiff_t(height) && !below)
        bottom = 2 * ptrdiff_t(height) - 1;
    return {{src + top * ptrdiff_t(pitch), src + 2 * ptrdiff_t(y) * ptrdiff_t(pitch),
             src + (2 * ptrdiff_t(y) + 1) * ptrdiff_t(pitch), src + bottom * ptrdiff_t(pitch)}};
}

// Output column x of a row; source columns -1 and 2 x width are replaced by
// the nearest column.
inline uint8_t LpfPixel(const LpfRows& rows, uint32_t x, uint32_t width)
{
    const size_t c1 = 2 * size_t(x), c2 = c1 + 1;
    const size_t c0 = x == 0 ? 0 : c1 - 1, c3 = x + 1 == width ? c2 : c1 + 2;
    const uint8_t *a = rows.r[0], *b = rows.r[1], *c = rows.r[2], *d = rows.r[3];
    const int32_t corners = a[c0] + a[c3] + d[c0] + d[c3];
    const int32_t edges = a[c1] + a[c2] + d[c1] + d[c2] + b[c0] + b[c3] + c[c0] + c[c3];
    const int32_t centre = b[c1] + b[c2] + c[c1] + c[c2];
    return uint8_t((corners + 2 * edges + 11 * centre + 32) >> 6);
}

// ---------------------------------------------------------------- 2 x 2 mean
inline void Mean2x2Row(const uint8_t* r0, const uint8_t* r1, uint8_t* out, uint32_t x0, uint32_t x1)
{
    for (uint32_t x = x0; x < x1; ++x)
        out[x] = uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
}

// ---------------------------------------------------------------- 16 to 1
// [1 3 3 1] / 8 over four samples `step` bytes apart.
inline uint8_t Taps1331(const uint8_t* p, size_t step)
{
    return uint8_t((p[0] + 3 * p[step] + 3 * p[2 * step] + p[3 * step] + 4) >> 3);
}
inline void Vertical1331Row(const uint8_t* src, size_t pitch, uint8_t* out, uint32_t c0,
                            uint32_t c1)
{
    for (uint32_t c = c0; c < c1; ++c)
        out[c] = Taps1331(src + c, pitch);
}
inline void Horizontal1331Row(const uint8_t* t, uint8_t* out, uint32_t x0, uint32_t x1)
{
    for (uint32_t x = x0; x < x1; ++x)
        out[x] = Taps1331(t + 4 * size_t(x), 1);
}

// ---------------------------------------------------------------- 16 to 9
// Output row r of a tile row reads rows P and Q: the first row a and b, the
// middle row b and c, the last row d and c (from the top of the tile).
inline void Tile16To9Rows(const uint8_t* src, size_t pitch, uint32_t r, const uint8_t** p,
                          const uint8_t** q)
{
    const uint8_t* a = src + size_t(r / 3) * 4 * pitch;
    switch (r % 3)
    {
    case 0:
        *p = a, *q = a + pitch;
        break;
    case 1:
        *p = a + pitch, *q = a + 2 * pitch;
        break;
    default:
        *p = a + 3 * pitch, *q = a + 2 * pitch;
        break;
    }
}

// Outputs [x0, x1) of an output row whose rows are P and Q; middle: the
// tile's middle row.
inline void Tile16To9Row(const uint8_t* p, const uint8_t* q, bool middle, uint8_t* out, uint32_t x0,
                         uint32_t x1)
{
    for (uint32_t x = x0; x < x1; ++x)
    {
        const uint8_t* pt = p + 4 * size_t(x / 3);
        const uint8_t* qt = q + 4 * size_t(x / 3);
        int32_t v;
        switch (x % 3)
        {
        case 0:
            v = middle ? 107 * pt[0] + 21 * pt[1] + 107 * qt[0] + 21 * qt[1]
                       : 177 * pt[0] + 36 * pt[1] + 36 * qt[0] + 7 * qt[1];
            break;
        case 1:
            v = middle ? 64 * (pt[1] + pt[2] + qt[1] + qt[2])
                       : 107 * pt[1] + 107 * pt[2] + 21 * qt[1] + 21 * qt[2];
            break;
        default:
            v = middle ? 107 * pt[3] + 21 * pt[2] + 107 * qt[3] + 21 * qt[2]
                       : 177 * pt[3] + 36 * pt[2] + 36 * qt[3] + 7 * qt[2];
            break;
        }
        // The middle sample's (sum + 2) >> 2 is (64 x sum + 128) >> 8.
        out[x] = uint8_t((v + 128) >> 8);
    }
}

// The walk of the 16 to 9 forms: step(p, q, out, middle) converts
// `tilesPerStep` whole tiles of an output row, the plain rules the rest.
template <typename Step>
inline void Tile16To9Walk(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                          uint32_t width, uint32_t height, uint32_t tilesPerStep, Step step)
{
    const uint32_t tiles = width / 3;
    for (uint32_t r = 0; r < height; ++r)
    {
        const uint8_t *p, *q;
        Tile16To9Rows(src, srcPitch, r, &p, &q);
        uint8_t* out = dst + r * dstPitch;
        const bool middle = r % 3 == 1;
        const uint32_t done =
            VectorSteps(tiles, tilesPerStep,
                        [&](uint32_t t) {
                            step(p + 4 * size_t(t), q + 4 * size_t(t), out + 3 * size_t(t), middle);
                        });
        Tile16To9Row(p, q, middle, out, 3 * done, width);
    }
}

} // namespace
} // namespace qel_video
