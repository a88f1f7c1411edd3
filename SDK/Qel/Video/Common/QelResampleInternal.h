#pragma once
// The resampling kernel's table and the per-sample rules of the general
// resampling kernels, shared by the plain and the SSSE3 forms.
#include <cstddef>
#include <cstdint>

#include "QelResize.h"

namespace qel_video
{

constexpr int kResampleTableSize = 16384; // x = i / 1024, 0 <= x < 16

// The kernel x 32768 at x = i / 1024, and its forward differences.
struct ResampleTable
{
    const int16_t* values;
    const int16_t* differences;
};
// Built at the first call of the process (under a once-only guard).
const ResampleTable& ResampleKernelTable();

// QelI420Resize, reporting whether it wrote the picture: false for a size of
// zero or less, or without working memory.
bool I420ResizeFast(const uint8_t* srcY, size_t srcYPitch, const uint8_t* srcU, size_t srcUPitch,
                    const uint8_t* srcV, size_t srcVPitch, int32_t srcWidth, int32_t srcHeight,
                    uint8_t* dstY, size_t dstYPitch, uint8_t* dstU, size_t dstUPitch, uint8_t* dstV,
                    size_t dstVPitch, int32_t dstWidth, int32_t dstHeight, QelAllocator* allocator);

// The columns of a bilinear row in groups of 8 outputs: where a group's
// source pairs lie within 16 bytes of the row, the window's first byte, the
// byte pairs to pick from it (as words) and the weights 256 - fx, fx.
struct BilinearColumns
{
    uint32_t groups;
    int32_t* start;   // per group; -1: the group is done one output at a time
    uint8_t* masks;   // 32 bytes a group
    int16_t* weights; // 16 a group
};
// One row interpolated horizontally: out[j] = (line[x0] (256 - fx) +
// line[x0 + 1] fx + 128) >> 8, the neighbour of the last column being itself.
typedef void (*BilinearRowFn)(const uint8_t* line, uint32_t srcWidth, uint8_t* out, uint32_t width,
                              const int32_t* x0, const int32_t* fx, const BilinearColumns& columns);
void BilinearRowPlain(const uint8_t* line, uint32_t srcWidth, uint8_t* out, uint32_t width,
                      const int32_t* x0, const int32_t* fx, const BilinearColumns& columns);
void BilinearRowSsse3(const uint8_t* line, uint32_t srcWidth, uint8_t* out, uint32_t width,
                      const int32_t* x0, const int32_t* fx, const BilinearColumns& columns);
// The row form of the bilinear path, chosen with the resizing kernels.
void InstallBilinearRow(BilinearRowFn row);

// Internal linkage on purpose, as in QelOptFnsInternal.h.
namespace
{

// The anchors of outputs 0, 1, ... of S source and D output samples:
// ceil(i S / D), kept incrementally.
struct Anchor
{
    uint64_t s, d, b;
    uint32_t k;
    Anchor(uint32_t source, uint32_t dest) : s(source), d(dest), b(dest), k(0) {}
    // The anchor of the next output.
    uint32_t Next()
    {
        while (b > d)
        {
            b -= d;
            ++k;
        }
        const uint32_t anchor = k;
        b += s;
        return anchor;
    }
};

inline uint32_t ClampIndex(int64_t i, uint32_t size)
{
    return i < 0 ? 0 : i >= int64_t(size) ? size - 1 : uint32_t(i);
}

// The result of one output: ((rounding + sum) >> shift), its low 16 bits as
// a signed value, clamped to 0..255.
inline uint8_t ResampleResult(int32_t acc, int16_t shift)
{
    const int16_t r = int16_t(acc >> shift);
    return r < 0 ? 0 : r > 255 ? 255 : uint8_t(r);
}

inline uint8_t BilinearOne(const uint8_t* line, uint32_t srcWidth, int32_t x0, int32_t fx)
{
    const uint32_t a = uint32_t(x0), b = a + 1 < srcWidth ? a + 1 : srcWidth - 1;
    return uint8_t((line[a] * (256 - fx) + line[b] * fx + 128) >> 8);
}

// One output from the 2c samples at anchor - c + t (clamped), `step` bytes
// apart.
template <int kTaps>
inline uint8_t ResampleOne(const uint8_t* line, size_t step, uint32_t size, uint32_t anchor,
                           const int8_t* taps, int16_t rounding, int16_t shift)
{
    int32_t acc = rounding;
    for (int t = 0; t < kTaps; ++t)
        acc += taps[t] * line[ClampIndex(int64_t(anchor) - kTaps / 2 + t, size) * step];
    return ResampleResult(acc, shift);
}

} // namespace
} // namespace qel_video
