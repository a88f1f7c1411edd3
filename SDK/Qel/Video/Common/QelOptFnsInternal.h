#pragma once
// Row helpers shared by the plain and the faster kernel forms: the faster
// forms run their vector body over whole blocks and hand the remaining
// columns and rows to these, so every form gives the plain form's bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QelOptFns_.h"

namespace qel_video
{

// Dither noise of the conversions out of I420: sample (r, c) of a plane takes
// table entry (start + r x stride + c) mod 16384.
struct Dither
{
    int32_t level;   // 0..3
    uint32_t startY; // multiple of 8 below 16384
    uint32_t startU; // below 16384 (multiples of 8 for the packed layouts)
    uint32_t startV;
    uint32_t lumaStride;   // width rounded up to 8
    uint32_t chromaStride; // packed layouts: width >> 1 rounded up to 8; RGB: width >> 1
};
// Clamps the level and draws the start offsets (only when dithering): for
// the packed 4:2:2 layouts and for RGB.
Dither DitherBegin(int32_t level, uint32_t width);
Dither DitherBeginRgb(int32_t level, uint32_t width);

// The mirror forms that the I420 and semi-planar mirroring conversions run.
// The public mirror pointers keep their plain form whatever the processor;
// these take the fastest form the plane kernels' init finds, with the same
// bytes.
extern std::atomic<QelPlanarMirrorFn> mirrorRowsFn;
extern std::atomic<QelPlanarUVDeinterlaceMirrorFn> uvMirrorRowsFn;

// Everything below has internal linkage on purpose: the instruction-set
// files compile it with their own flags, and the linker must never hand one
// file's (vectorised) copy to another.
namespace
{

// The kernel pointers are relaxed atomics: free to read, and a kernel that
// runs while the init functions install forms sees one valid form or another.
template <typename Fn> inline Fn Get(const std::atomic<Fn>& pointer)
{
    return pointer.load(std::memory_order_relaxed);
}
template <typename Fn> inline void Install(std::atomic<Fn>& pointer, Fn form)
{
    pointer.store(form, std::memory_order_relaxed);
}

// The vector steps of a row: step(j) converts units j .. j + n - 1, for j = 0,
// n, 2n ... while they fit below limit; a last step at limit - n overlaps the
// one before (and writes the same bytes again) so that no short tail is left
// to the plain rules. Returns the units done.
template <typename Step> inline uint32_t VectorSteps(uint32_t limit, uint32_t n, Step step)
{
    if (limit < n)
        return 0;
    uint32_t j = 0;
    for (; j + n <= limit; j += n)
        step(j);
    if (j < limit)
    {
        step(limit - n);
        j = limit;
    }
    return j;
}

// Byte positions inside a packed 4:2:2 group of four bytes.
struct Yuy2Layout
{
    static constexpr int kY0 = 0, kU = 1, kY1 = 2, kV = 3;
};
struct UyvyLayout
{
    static constexpr int kU = 0, kY0 = 1, kV = 2, kY1 = 3;
};

// Sample conversions applied while unpacking: none for YUY2 and UYVY; yuv2
// maps full-range luma to 16..235 and signed chroma to 15..240.
struct Identity
{
    static uint8_t Luma(uint8_t y) { return y; }
    static uint8_t Chroma(uint8_t c) { return c; }
};
struct Yuv2Range
{
    static uint8_t Luma(uint8_t y) { return uint8_t(((y * 220) >> 8) + 16); }
    static uint8_t Chroma(uint8_t c)
    {
        // Arithmetic shift: floor(s x 113 / 128) for the signed sample s.
        return uint8_t(128 + ((int32_t(int8_t(c)) * 113) >> 7));
    }
};

// A source of rows with a signed height: the first row to read and the step
// to the next (bottom-up sources start at their last stored row).
struct Rows
{
    const uint8_t* first;
    ptrdiff_t step;
    uint32_t count;
};
inline Rows SourceRows(const uint8_t* src, int32_t pitch, int32_t height)
{
    if (height >= 0)
        return {src, pitch, uint32_t(height)};
    uint32_t count = uint32_t(-int64_t(height));
    return {src + ptrdiff_t(count - 1) * pitch, -ptrdiff_t(pitch), count};
}

// Converts pixel pairs [j0, j1) of two packed rows into two luma rows and one
// chroma row (the rounded-up mean of the two rows). r0 == r1 gives the single
// last row of an odd height.
template <typename L, typename C = Identity>
inline void PackedRowPair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1,
                          uint8_t* u, uint8_t* v, uint32_t j0, uint32_t j1)
{
    for (uint32_t j = j0; j < j1; ++j)
    {
        const uint8_t* a = r0 + 4 * j;
        const uint8_t* b = r1 + 4 * j;
        y0[2 * j] = C::Luma(a[L::kY0]);
        y0[2 * j + 1] = C::Luma(a[L::kY1]);
        y1[2 * j] = C::Luma(b[L::kY0]);
        y1[2 * j + 1] = C::Luma(b[L::kY1]);
        u[j] = uint8_t((C::Chroma(a[L::kU]) + C::Chroma(b[L::kU]) + 1) >> 1);
        v[j] = uint8_t((C::Chroma(a[L::kV]) + C::Chroma(b[L::kV]) + 1) >> 1);
    }
}

// The common walk of the packed converters; `pairBody(r0, r1, y0, y1, u, v,
// pairs)` converts one row pair (or the single last row with r0 == r1) and
// may leave a remainder to PackedRowPair.
template <typename PairBody>
inline void PackedToI420Walk(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                             uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                             int32_t height, PairBody pairBody)
{
    Rows rows = SourceRows(src, srcPitch, height);
    uint32_t pairs = width >> 1;
    if (pairs == 0)
        return;
    const uint8_t* row = rows.first;
    for (uint32_t i = 0; i < rows.count >> 1; ++i)
    {
        pairBody(row, row + rows.step, y, y + yPitch, u, v, pairs);
        row += 2 * rows.step;
        y += 2 * size_t(yPitch);
        u += uPitch;
        v += vPitch;
    }
    if (rows.count & 1)
        pairBody(row, row, y, y + yPitch, u, v, pairs);
}

inline uint8_t DitherLuma(uint8_t value, int32_t noise, int32_t level)
{
    int32_t shift = 3 - level;
    int32_t round = (1 << shift) >> 1;
    return QelTblByteClip[320 + value + ((noise + round) >> shift)];
}
inline uint8_t DitherChroma(uint8_t value, int32_t noise, int32_t level)
{
    int32_t shift = 4 - level;
    int32_t round = 1 << (3 - level);
    return QelTblByteClip[320 + value + ((noise + round) >> shift)];
}

// Pixel pairs [j0, j1) of luma rows 2i, 2i+1 and chroma row i into two packed
// rows. L gives the group layout.
template <typename L>
inline void I420ToPackedRowPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                const uint8_t* v, uint8_t* d0, uint8_t* d1, uint32_t i, uint32_t j0,
                                uint32_t j1, const Dither& dither)
{
    if (dither.level == 0)
    {
        for (uint32_t j = j0; j < j1; ++j)
        {
            uint8_t* a = d0 + 4 * j;
            uint8_t* b = d1 + 4 * j;
            a[L::kY0] = y0[2 * j];
            a[L::kY1] = y0[2 * j + 1];
            b[L::kY0] = y1[2 * j];
            b[L::kY1] = y1[2 * j + 1];
            a[L::kU] = b[L::kU] = u[j];
            a[L::kV] = b[L::kV] = v[j];
        }
        return;
    }
    const int32_t d = dither.level;
    const uint32_t row0 = dither.startY + 2 * i * dither.lumaStride;
    const uint32_t row1 = row0 + dither.lumaStride;
    const uint32_t rowU = dither.startU + i * dither.chromaStride;
    const uint32_t rowV = dither.startV + i * dither.chromaStride;
    for (uint32_t j = j0; j < j1; ++j)
    {
        uint8_t* a = d0 + 4 * j;
        uint8_t* b = d1 + 4 * j;
        a[L::kY0] = DitherLuma(y0[2 * j], QelTblDitherStd4[(row0 + 2 * j) & 0x3FFF], d);
        a[L::kY1] = DitherLuma(y0[2 * j + 1], QelTblDitherStd4[(row0 + 2 * j + 1) & 0x3FFF], d);
        b[L::kY0] = DitherLuma(y1[2 * j], QelTblDitherStd4[(row1 + 2 * j) & 0x3FFF], d);
        b[L::kY1] = DitherLuma(y1[2 * j + 1], QelTblDitherStd4[(row1 + 2 * j + 1) & 0x3FFF], d);
        a[L::kU] = b[L::kU] = DitherChroma(u[j], QelTblDitherStd4[(rowU + j) & 0x3FFF], d);
        a[L::kV] = b[L::kV] = DitherChroma(v[j], QelTblDitherStd4[(rowV + j) & 0x3FFF], d);
    }
}

// One row pair of an I420 to packed conversion: sources, destinations and
// the first noise index of each row.
struct I420RowPair
{
    const uint8_t *y0, *y1, *u, *v;
    uint8_t *d0, *d1;
    uint32_t noise0, noise1, noiseU, noiseV;
};

// The walk of the conversions out of I420, row pair by row pair:
// `body(rows, dither, pairs)` converts the leading pixel pairs of a row pair
// and returns how many; `rest(rows, dither, i, j, pairs)` converts the others.
// Callers check for an empty picture before drawing the dither offsets.
template <typename Body, typename Rest>
inline void I420RowPairWalk(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                            const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t width, uint32_t height, const Dither& dither, Body body,
                            Rest rest)
{
    const uint32_t pairs = width >> 1;
    for (uint32_t i = 0; i < height >> 1; ++i)
    {
        I420RowPair rows;
        rows.y0 = y + 2 * i * size_t(yPitch);
        rows.y1 = rows.y0 + yPitch;
        rows.u = u + i * size_t(uPitch);
        rows.v = v + i * size_t(vPitch);
        rows.d0 = dst + 2 * i * size_t(dstPitch);
        rows.d1 = rows.d0 + dstPitch;
        rows.noise0 = dither.startY + 2 * i * dither.lumaStride;
        rows.noise1 = rows.noise0 + dither.lumaStride;
        rows.noiseU = dither.startU + i * dither.chromaStride;
        rows.noiseV = dither.startV + i * dither.chromaStride;
        const uint32_t j = body(rows, dither, pairs);
        rest(rows, dither, i, j, pairs);
    }
}

// The conversions to packed 4:2:2: `body` as above, the rest through
// I420ToPackedRowPair.
template <typename L, typename Body>
inline void I420ToPackedWalk(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                             const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, int32_t ditherLevel, Body body)
{
    if ((width >> 1) == 0 || height < 2)
        return;
    I420RowPairWalk(
        y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
        DitherBegin(ditherLevel, width), body,
        [](const I420RowPair& rows, const Dither& dither, uint32_t i, uint32_t j0, uint32_t j1) {
            I420ToPackedRowPair<L>(rows.y0, rows.y1, rows.u, rows.v, rows.d0, rows.d1, i, j0, j1,
                                   dither);
        });
}

// The destination of source pixel (r, c) of a w x h plane turned by angle.
inline uint8_t* Rotated(uint8_t* dst, size_t pitch, uint32_t w, uint32_t h, uint32_t angle,
                        uint32_t r, uint32_t c)
{
    switch (angle)
    {
    case 90:
        return dst + c * pitch + (h - 1 - r);
    case 180:
        return dst + (h - 1 - r) * pitch + (w - 1 - c);
    case 270:
        return dst + (w - 1 - c) * pitch + r;
    default:
        return dst + r * pitch + c;
    }
}

// Source row of row p of the even-height picture that the packed rotation
// builds. An odd height needs one extra row for the chroma pairs; it repeats
// the row that ends up next to the storage row or column: the last row at 0
// and 270 degrees, the first row at 90 and 180, so that every source row
// stays inside the picture and the chroma pairs keep their place.
inline uint32_t RotationSourceRow(uint32_t p, uint32_t height, uint32_t angle)
{
    if ((height & 1) == 0)
        return p;
    if (angle == 90 || angle == 180)
        return p == 0 ? 0 : p - 1;
    return p < height ? p : height - 1;
}

// One row pair of the packed rotation, pixel pairs [j0, j1), written to the
// rotated destination (luma w x h2, chroma w/2 x h2/2; h2 even).
template <typename L>
inline void PackedRotatedRowPair(const uint8_t* r0, const uint8_t* r1, uint32_t i, uint8_t* y,
                                 size_t yPitch, uint8_t* u, size_t uPitch, uint8_t* v,
                                 size_t vPitch, uint32_t w, uint32_t h2, uint32_t angle,
                                 uint32_t j0, uint32_t j1)
{
    for (uint32_t j = j0; j < j1; ++j)
    {
        const uint8_t* a = r0 + 4 * j;
        const uint8_t* b = r1 + 4 * j;
        *Rotated(y, yPitch, w, h2, angle, 2 * i, 2 * j) = a[L::kY0];
        *Rotated(y, yPitch, w, h2, angle, 2 * i, 2 * j + 1) = a[L::kY1];
        *Rotated(y, yPitch, w, h2, angle, 2 * i + 1, 2 * j) = b[L::kY0];
        *Rotated(y, yPitch, w, h2, angle, 2 * i + 1, 2 * j + 1) = b[L::kY1];
        *Rotated(u, uPitch, w / 2, h2 / 2, angle, i, j) = uint8_t((a[L::kU] + b[L::kU] + 1) >> 1);
        *Rotated(v, vPitch, w / 2, h2 / 2, angle, i, j) = uint8_t((a[L::kV] + b[L::kV] + 1) >> 1);
    }
}

// Chroma de-interleave of pairs [j0, j1) of one row.
inline void DeinterleaveRow(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t j0, uint32_t j1)
{
    for (uint32_t j = j0; j < j1; ++j)
    {
        u[j] = src[2 * j];
        v[j] = src[2 * j + 1];
    }
}

// The walk of the M420 converters; copyRow(src, dst, n) copies one luma line
// and deinterleave(src, u, v, pairs) splits one chroma line. A bottom-up
// source stores its groups from the bottom of the picture: the last group
// holds the top rows, its second luma line above its first.
template <typename CopyRowFn, typename DeinterleaveFn>
inline void M420Walk(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                     uint32_t vPitch, const uint8_t* src, int32_t groupPitch, uint32_t width,
                     int32_t height, CopyRowFn copyRow, DeinterleaveFn deinterleave)
{
    const bool bottomUp = height < 0;
    const int32_t groupCount = int32_t(uint32_t(bottomUp ? -int64_t(height) : height) >> 1);
    Rows groups = SourceRows(src, groupPitch, bottomUp ? -groupCount : groupCount);
    const size_t lumaOffset0 = bottomUp ? width : 0;
    const size_t lumaOffset1 = bottomUp ? 0 : width;
    const uint8_t* group = groups.first;
    for (uint32_t i = 0; i < groups.count; ++i)
    {
        copyRow(group + lumaOffset0, y, width);
        copyRow(group + lumaOffset1, y + yPitch, width);
        deinterleave(group + 2 * size_t(width), u, v, width >> 1);
        group += groups.step;
        y += 2 * size_t(yPitch);
        u += uPitch;
        v += vPitch;
    }
}

} // namespace
} // namespace qel_video
