// Plain forms of the upsampling and vector-doubling kernels, their table
// entries and the entry points that dispatch through them.
#include <cstring>

#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "QelUpsample.h"
#include "SDK/Qel/Os/QelProcessor.h"

using qel_codec::Get;
using qel_codec::Install;

// The four table entries start at the plain forms through constant initialization, so a call made
// before QelUpsampleKernelsInit_ still finds a working kernel.
std::atomic<QelResampleBlockResiduesFn> resampleBlockResidues4x4To8x8Fn{
    QelResampleBlockResidues4x4To8x8_C_};
std::atomic<QelResampleBlockResiduesFn> resampleBlockResidues8x8To16x16Fn{
    QelResampleBlockResidues8x8To16x16_C_};
std::atomic<QelResampleIntraInterpolateFn> resampleIntraPixels1To2InterpolateFn{
    QelResampleIntraPixels1To2Interpolate_C_};
std::atomic<QelInterMvFromBlFn> interMvFromBl1To2Fn{QelInterMvFromBl1To2_C_};

// Swaps the table entries to the vector forms. Without SSE2 it returns early and leaves the plain
// forms in place, so the _AUTO_ entry points work either way.
void QelUpsampleKernelsInit_()
{
    if (!QelProcessorHasSse2())
        return;
    Install<QelResampleBlockResiduesFn>(resampleBlockResidues4x4To8x8Fn,
                                        QelResampleBlockResidues4x4To8x8_SSE2_);
    Install<QelResampleBlockResiduesFn>(resampleBlockResidues8x8To16x16Fn,
                                        QelResampleBlockResidues8x8To16x16_SSE2_);
    Install<QelResampleIntraInterpolateFn>(resampleIntraPixels1To2InterpolateFn,
                                           QelResampleIntraPixels1To2Interpolate_SSE2_);
    Install<QelInterMvFromBlFn>(interMvFromBl1To2Fn, QelInterMvFromBl1To2_SSE2_);
}

// Computes each output directly from four source samples with 32-bit sums, which cannot overflow
// for 16-bit input. The source is read again for every output, so dst must not overlap src.
void QelResampleBlockResidues1To2_C_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                     uint32_t pitchDst, uint32_t size)
{
    // Output i lies between source (i - 1) / 2 and (i + 1) / 2 with weights
    // 4 and 12 towards the nearer one; positions outside the block clamp.
    const int32_t m = int32_t(size);
    // With m = 4, output 0 takes both taps from source 0, output 3 takes source 1 by 12 and source
    // 2 by 4, and output 7 takes source 3 twice. Clamping keeps the weights adding to 16 at the
    // edges.
    auto taps = [m](int32_t i, int32_t* x0, int32_t* x1, int32_t* w0, int32_t* w1)
    {
        if ((i & 1) == 0)
        {
            *x0 = i / 2 - 1 < 0 ? 0 : i / 2 - 1;
            *x1 = i / 2;
            *w0 = 4;
            *w1 = 12;
        }
        else
        {
            *x0 = (i - 1) / 2;
            *x1 = *x0 + 1 > m - 1 ? m - 1 : *x0 + 1;
            *w0 = 12;
            *w1 = 4;
        }
    };
    for (int32_t r = 0; r < 2 * m; ++r)
    {
        int32_t y0, y1, v0, v1;
        taps(r, &y0, &y1, &v0, &v1);
        for (int32_t c = 0; c < 2 * m; ++c)
        {
            int32_t x0, x1, w0, w1;
            taps(c, &x0, &x1, &w0, &w1);
            const int16_t* r0 = src + size_t(y0) * pitchSrc;
            const int16_t* r1 = src + size_t(y1) * pitchSrc;
            const int32_t sum = v0 * (w0 * r0[x0] + w1 * r0[x1]) + v1 * (w0 * r1[x0] + w1 * r1[x1]);
            // The weights multiply to a total of 256, hence the shift by 8 with 128 for rounding.
            // For r = c = 1 and sources 10, 20 over 30, 40 the sum is 12 * 200 + 4 * 520 = 4480,
            // which gives 18.
            dst[size_t(r) * pitchDst + size_t(c)] = int16_t((sum + 128) >> 8);
        }
    }
}

void QelResampleBlockResidues4x4To8x8_C_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                         uint32_t pitchDst)
{
    QelResampleBlockResidues1To2_C_(src, pitchSrc, dst, pitchDst, 4);
}

void QelResampleBlockResidues8x8To16x16_C_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                           uint32_t pitchDst)
{
    QelResampleBlockResidues1To2_C_(src, pitchSrc, dst, pitchDst, 8);
}

namespace
{

// The 1:2 taps of the interpolation: enhancement sample i uses window
// samples first(i) .. first(i) + 3 (luma, window starting two samples before
// the quadrant) or first(i) .. first(i) + 1 (chroma, one sample before).
constexpr int32_t kLumaEven[4] = {-1, 8, 28, -3};
// The odd taps mirror the even ones. Each set adds up to 32, so a horizontal and a vertical pass
// together scale by 1024.
constexpr int32_t kLumaOdd[4] = {-3, 28, 8, -1};

// Bilinear with weights 4 and 12 in each direction. The horizontal sums are kept unrounded, so
// rounding happens once, after the vertical pass.
void InterpolateChromaPlane(const uint8_t* win, uint8_t* pred)
{
    int32_t h[6][8];
    for (int r = 0; r < 6; ++r)
        for (int i = 0; i < 8; ++i)
        {
            const int k = i >> 1;
            // Column 0 reads window samples 0 and 1, column 1 reads 1 and 2, and column 7 reads 4
            // and 5, the last of the six.
            const uint8_t* s = win + r * 8 + k + (i & 1);
            h[r][i] = (i & 1) == 0 ? 4 * s[0] + 12 * s[1] : 12 * s[0] + 4 * s[1];
        }
    for (int j = 0; j < 8; ++j)
    {
        const int k = j >> 1;
        const int r = k + (j & 1);
        for (int i = 0; i < 8; ++i)
        {
            const int32_t sum =
                (j & 1) == 0 ? 4 * h[r][i] + 12 * h[r + 1][i] : 12 * h[r][i] + 4 * h[r + 1][i];
            // No clamp is needed: the weights are positive and total 256, so the largest value is
            // (65280 + 128) >> 8 = 255.
            pred[j * 8 + i] = uint8_t((sum + 128) >> 8);
        }
    }
}

} // namespace

// Filters all twelve window rows horizontally first, because output row 15 needs rows 8 to 11. The
// window must already be complete, as nothing here clamps positions at its edges.
void QelResampleIntraPixels1To2Interpolate_C_(QelSlice* work, const uint8_t* winY,
                                              const uint8_t* winU, const uint8_t* winV)
{
    int32_t h[12][16];
    for (int r = 0; r < 12; ++r)
        for (int i = 0; i < 16; ++i)
        {
            const int32_t* w = (i & 1) == 0 ? kLumaEven : kLumaOdd;
            // Columns 0 and 1 start at window samples 0 and 1, and both put weight 28 on sample 2,
            // the first of the quadrant. Column 15 ends at sample 11.
            const uint8_t* s = winY + r * 16 + (i >> 1) + (i & 1);
            h[r][i] = w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3];
        }
    for (int j = 0; j < 16; ++j)
    {
        const int32_t* w = (j & 1) == 0 ? kLumaEven : kLumaOdd;
        const int r = (j >> 1) + (j & 1);
        for (int i = 0; i < 16; ++i)
        {
            const int32_t sum =
                w[0] * h[r][i] + w[1] * h[r + 1][i] + w[2] * h[r + 2][i] + w[3] * h[r + 3][i];
            const int32_t v = (sum + 512) >> 10;
            // The negative taps can push the result below 0 or above 255 near sharp edges, so luma
            // has to be clamped, unlike chroma.
            work->predY[j * 16 + i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    InterpolateChromaPlane(winU, work->predU);
    InterpolateChromaPlane(winV, work->predV);
}

// Each base vector is read just before its four copies are written, so mvEl must not overlap mvBl.
void QelInterMvFromBl1To2_C_(QelMv* mvEl, const QelMv* mvBl)
{
    for (int j = 0; j < 4; ++j)
    {
        // Doubling wraps instead of saturating: 16384 becomes -32768, as it does in the 16-bit
        // lanes of the vector form.
        const QelMv doubled{int16_t(uint16_t(mvBl[j].x) * 2u), int16_t(uint16_t(mvBl[j].y) * 2u)};
        for (int q = 0; q < 4; ++q)
            mvEl[4 * j + q] = doubled;
    }
}

// The _AUTO_ entry points look up their table entry on each call, so they follow whatever
// QelUpsampleKernelsInit_ has installed.
void QelResampleBlockResidues4x4To8x8_AUTO_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                            uint32_t pitchDst)
{
    Get(resampleBlockResidues4x4To8x8Fn)(src, pitchSrc, dst, pitchDst);
}

void QelResampleBlockResidues8x8To16x16_AUTO_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                              uint32_t pitchDst)
{
    Get(resampleBlockResidues8x8To16x16Fn)(src, pitchSrc, dst, pitchDst);
}

void QelResampleIntraPixels1To2Interpolate_AUTO_(QelSlice* work, const uint8_t* winY,
                                                 const uint8_t* winU, const uint8_t* winV)
{
    Get(resampleIntraPixels1To2InterpolateFn)(work, winY, winU, winV);
}

void QelInterMvFromBl1To2_AUTO_(QelMv* mvEl, const QelMv* mvBl)
{
    Get(interMvFromBl1To2Fn)(mvEl, mvBl);
}
