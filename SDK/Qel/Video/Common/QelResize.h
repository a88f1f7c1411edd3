#pragma once
// Scaling: the fixed-ratio block resizers, the general resampling kernels and
// their filter banks, the plane resampler, and the two I420 resizers.
//
// Kernel forms and pointers follow QelOptFns_.h: the plain form (_C_)
// defines the result, faster forms give its bytes, _AUTO_ calls through the
// pointer that QelResizeKernelsInit_ sets. Pitches are in bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"

// ---------------------------------------------------------------- block resizers
// Width and height are the output size; the kernels read 2, 4 or 4/3 times
// as many source columns and rows.

// Halves both directions with the 4 x 4 low-pass 1 2 2 1 / 2 11 11 2 / ...
// (sum + 32) >> 6. Source column -1 and column 2 x width are replaced by the
// nearest column; source row -1 (row 2 x height) is read when the row-above
// (row-below) flag is set and replaced by the nearest row otherwise.
typedef void (*QelLpfResizeBlk4To1Fn)(const uint8_t* src, size_t srcPitch, uint8_t* dst,
                                      size_t dstPitch, uint32_t width, uint32_t height,
                                      uint8_t rowAbovePresent, uint8_t rowBelowPresent);
// 2 x 2 mean, (a + b + c + d + 2) >> 2.
typedef void (*QelResizeBlk4To1Fn)(const uint8_t* src, size_t srcPitch, uint8_t* dst,
                                   size_t dstPitch, uint32_t width, uint32_t height);
// Quarters both directions with [1 3 3 1] / 8 vertically into the caller's
// scratch (4 x width x height bytes), then horizontally.
typedef void (*QelResizeBlk16To1Fn)(const uint8_t* src, size_t srcPitch, uint8_t* dst,
                                    size_t dstPitch, uint8_t* scratch, uint32_t width,
                                    uint32_t height);
// Each 4 x 4 source tile to a 3 x 3 output tile. Sizes that are not
// multiples of 3 write the leading outputs of the last tile, which read no
// more than ceil(4 x width / 3) columns and ceil(4 x height / 3) rows.
typedef QelResizeBlk4To1Fn QelResizeBlk16To9Fn;

#define QEL_LPF_RESIZE_FORM(name)                                                                  \
    void name(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch, uint32_t width,  \
              uint32_t height, uint8_t rowAbovePresent, uint8_t rowBelowPresent)
#define QEL_RESIZE_FORM(name)                                                                      \
    void name(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch, uint32_t width,  \
              uint32_t height)
#define QEL_RESIZE_16TO1_FORM(name)                                                                \
    void name(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,                  \
              uint8_t* scratch, uint32_t width, uint32_t height)

QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_C_);
QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_SSE2_);
QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AVX2_);
QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AVX512_);
QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AUTO_);
extern std::atomic<QelLpfResizeBlk4To1Fn> lpfResizeBlk4To1Fn;

QEL_RESIZE_FORM(QelResizeBlk4To1_C_);
QEL_RESIZE_FORM(QelResizeBlk4To1_SSE2_);
QEL_RESIZE_FORM(QelResizeBlk4To1_AVX2_);
QEL_RESIZE_FORM(QelResizeBlk4To1_AUTO_);
extern std::atomic<QelResizeBlk4To1Fn> resizeBlk4To1Fn;

// Nearest: output (x, y) = source (2x, 2y).
QEL_RESIZE_FORM(QelResizeBlk4To1Nn);

QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_C_);
QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_SSE2_);
QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AVX2_);
QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AVX512_);
QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AUTO_);
extern std::atomic<QelResizeBlk16To1Fn> resizeBlk16To1Fn;

QEL_RESIZE_FORM(QelResizeBlk16To9_C_);
QEL_RESIZE_FORM(QelResizeBlk16To9_SSE2_);
QEL_RESIZE_FORM(QelResizeBlk16To9_AVX2_);
QEL_RESIZE_FORM(QelResizeBlk16To9_AUTO_);
extern std::atomic<QelResizeBlk16To9Fn> resizeBlk16To9Fn;

// ---------------------------------------------------------------- general resampling
// Output i of S source and D output samples is anchored at source sample
// ceil(i S / D) and uses tap row i mod phases; tap t weighs the source sample
// at anchor - c + t (clamped into the picture), c being 4 (8 taps) or 2 (4
// taps). Result: ((rounding + sum) >> shift), its low 16 bits read as signed
// and clamped to 0..255. The horizontal kernels make dstWidth columns of
// every row, the vertical kernels dstRows rows of every column.
typedef void (*QelResampleGeneralHorizontalFn)(const uint8_t* src, size_t srcPitch,
                                               uint32_t srcWidth, uint32_t rows, uint8_t* dst,
                                               size_t dstPitch, uint32_t dstWidth,
                                               const int8_t* taps, uint32_t phases,
                                               int16_t rounding, int16_t shift);
typedef void (*QelResampleGeneralVerticalFn)(const uint8_t* src, size_t srcPitch, uint32_t width,
                                             uint32_t srcRows, uint8_t* dst, size_t dstPitch,
                                             uint32_t dstRows, const int8_t* taps, uint32_t phases,
                                             int16_t rounding, int16_t shift);
#define QEL_RESAMPLE_H_FORM(name)                                                                  \
    void name(const uint8_t* src, size_t srcPitch, uint32_t srcWidth, uint32_t rows, uint8_t* dst, \
              size_t dstPitch, uint32_t dstWidth, const int8_t* taps, uint32_t phases,             \
              int16_t rounding, int16_t shift)
#define QEL_RESAMPLE_V_FORM(name)                                                                  \
    void name(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t srcRows, uint8_t* dst, \
              size_t dstPitch, uint32_t dstRows, const int8_t* taps, uint32_t phases,              \
              int16_t rounding, int16_t shift)

QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal_C_);
QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal_SSSE3_);
QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal_AUTO_);
extern std::atomic<QelResampleGeneralHorizontalFn> resampleGeneralHorizontalFn;

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical_C_);
QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical_SSSE3_);
QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical_AUTO_);
extern std::atomic<QelResampleGeneralVerticalFn> resampleGeneralVerticalFn;

// The 4-tap horizontal kernel keeps its plain form.
QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal4_C_);
QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal4_AUTO_);
extern std::atomic<QelResampleGeneralHorizontalFn> resampleGeneralHorizontalFn4;

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical4_C_);
QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical4_SSSE3_);
QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical4_AUTO_);
extern std::atomic<QelResampleGeneralVerticalFn> resampleGeneralVerticalFn4;

// A windowed-sinc filter bank from S to D samples: phases rows of 2c signed
// taps (c = 2 or 4), each row summing to 64, taken from the aligned
// allocator. At most 1024 phases.
struct QelPlaneResamplerFilter
{
    QelAlignedAllocator* allocator;
    uint32_t phases;
    int8_t* taps;
};
QelPlaneResamplerFilter* QelPlaneResamplerFilterConstruct(QelPlaneResamplerFilter* bank,
                                                          uint32_t sourceSize, uint32_t destSize,
                                                          uint32_t c,
                                                          QelAlignedAllocator* allocator);
void QelPlaneResamplerFilterDestruct(QelPlaneResamplerFilter* bank);

// Resamples planes of one size pair (and of the halved pair, for chroma)
// with a horizontal and a vertical bank; when both directions change, the
// passes meet in an intermediate plane (horizontal first when the height
// shrinks). One thread at a time.
struct QelPlaneResampler
{
    QelAllocator* allocator;
    QelAlignedAllocator aligned;
    uint64_t sourceWidth, sourceHeight, destWidth, destHeight;
    uint32_t c;
    uint8_t* intermediate;
    size_t intermediateSize;
    QelPlaneResamplerFilter horizontal;
    QelPlaneResamplerFilter vertical;
};
QelPlaneResampler* QelPlaneResamplerConstruct(QelPlaneResampler* resampler, uint32_t sourceWidth,
                                              uint32_t sourceHeight, uint32_t destWidth,
                                              uint32_t destHeight, uint32_t c,
                                              QelAllocator* allocator);
void QelPlaneResamplerDestruct(QelPlaneResampler* resampler);
bool QelPlaneResamplerResample(QelPlaneResampler* resampler, const uint8_t* src, size_t srcPitch,
                               uint32_t sourceWidth, uint32_t sourceHeight, uint8_t* dst,
                               size_t dstPitch, uint32_t destWidth, uint32_t destHeight);

// ---------------------------------------------------------------- I420 resizers
// Windowed-sinc resize: exact 2:1 through the low-pass block resizer, equal
// sizes copied, anything else through a plane resampler (8 taps). False,
// with nothing written, for a zero or odd size or when the filter banks
// cannot be built (more than 1024 phases, no memory).
bool QelI420Resize_(const uint8_t* srcY, size_t srcYPitch, const uint8_t* srcU, size_t srcUPitch,
                    const uint8_t* srcV, size_t srcVPitch, uint32_t srcWidth, uint32_t srcHeight,
                    uint8_t* dstY, size_t dstYPitch, uint8_t* dstU, size_t dstUPitch, uint8_t* dstV,
                    size_t dstVPitch, uint32_t dstWidth, uint32_t dstHeight,
                    QelAllocator* allocator);
// Fast resize: exact 2:1, 4:1 and 4:3 through the block resizers, anything
// else bilinear in 8.8 fixed point (the last column and row interpolate with
// themselves). Chroma is the luma size halved toward zero. Nothing is
// written for a size of zero or less, or without working memory.
void QelI420Resize(const uint8_t* srcY, size_t srcYPitch, const uint8_t* srcU, size_t srcUPitch,
                   const uint8_t* srcV, size_t srcVPitch, int32_t srcWidth, int32_t srcHeight,
                   uint8_t* dstY, size_t dstYPitch, uint8_t* dstU, size_t dstUPitch, uint8_t* dstV,
                   size_t dstVPitch, int32_t dstWidth, int32_t dstHeight, QelAllocator* allocator);

void QelResizeKernelsInit_();
