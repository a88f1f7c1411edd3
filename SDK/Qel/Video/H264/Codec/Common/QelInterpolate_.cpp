// Inter prediction samples: the plain forms, the scalar 2-wide chroma kernel, the
// whole-vector entry points and the family's kernel selection.
#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "QelInterpolateInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"

// Builds motion-compensated blocks from a reference picture, six-tap filtered for luma and
// bilinear for chroma. A caller either passes a quarter- or eighth-sample vector to
// QelInterpolateLuma or QelInterpolateChroma, which split it into a whole offset and a fraction,
// or passes the fraction itself to the _AUTO_ forms, which call through the atomic slots below.
// The slots start at the C forms, so a call made before QelInterpolateKernelsInit_ still works.
// Source pointers refer to the block's first whole sample, and the filters read beyond the block
// around it, so the picture needs readable margins.
std::atomic<QelInterpolateFn> interpolateLumaFn{QelInterpolateLuma_C_};
std::atomic<QelInterpolateFn> interpolateChromaFn{QelInterpolateChroma_C_};
std::atomic<QelInterpolateBlockFn> interpolateChroma8Fn{QelInterpolateChroma8_C_};
std::atomic<QelInterpolateBlockFn> interpolateChroma4Fn{QelInterpolateChroma4_C_};
std::atomic<QelInterpolateBlockFn> interpolateChroma2Fn{QelInterpolateChroma2_C_};
std::atomic<QelInterpolatePairFn> interpolateChromaPairFn{QelInterpolateChromaPair_C_};

// Has no branch for a plain processor because the slots already hold the C forms.
void QelInterpolateKernelsInit_()
{
    if (QelProcessorHasSse2())
    {
        qel_codec::Install<QelInterpolateFn>(interpolateLumaFn, QelInterpolateLuma_SSE2_);
        qel_codec::Install<QelInterpolateFn>(interpolateChromaFn, QelInterpolateChroma_SSE2_);
        qel_codec::Install<QelInterpolateBlockFn>(interpolateChroma8Fn, QelInterpolateChroma8_);
        qel_codec::Install<QelInterpolateBlockFn>(interpolateChroma4Fn, QelInterpolateChroma4_);
        qel_codec::Install<QelInterpolateBlockFn>(interpolateChroma2Fn, QelInterpolateChroma2_);
        qel_codec::Install<QelInterpolatePairFn>(interpolateChromaPairFn,
                                                 QelInterpolateChromaPair_SSE2_);
    }
    // Comes after the SSE2 step so that its three entries take over those slots. The 8-, 4- and
    // 2-wide chroma slots are not named here and keep what the SSE2 step gave them.
    if (QelProcessorHasAvx2())
    {
        qel_codec::Install<QelInterpolateFn>(interpolateLumaFn, QelInterpolateLuma_AVX2_);
        qel_codec::Install<QelInterpolateFn>(interpolateChromaFn, QelInterpolateChroma_AVX2_);
        qel_codec::Install<QelInterpolatePairFn>(interpolateChromaPairFn,
                                                 QelInterpolateChromaPair_AVX2_);
    }
}

void QelInterpolateChroma8_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    // With the general form doing the work, the row below and the column to the right are read
    // even when a fraction is 0.
    QelInterpolateChroma_C_(src, srcPitch, dst, dstPitch, xFrac, yFrac, 8, height);
}

void QelInterpolateChroma4_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    QelInterpolateChroma_C_(src, srcPitch, dst, dstPitch, xFrac, yFrac, 4, height);
}

void QelInterpolateChromaPair_C_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                 uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch, uint32_t xFrac,
                                 uint32_t yFrac, uint32_t width, uint32_t height)
{
    QelInterpolateChroma_C_(srcCb, srcPitch, dstCb, dstPitch, xFrac, yFrac, width, height);
    QelInterpolateChroma_C_(srcCr, srcPitch, dstCr, dstPitch, xFrac, yFrac, width, height);
}

void QelInterpolateChromaPair_SSE2_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                    uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch,
                                    uint32_t xFrac, uint32_t yFrac, uint32_t width, uint32_t height)
{
    // Both planes share one width, so the kernel is picked once and run twice. A width outside 8,
    // 4 and 2, such as 16, leaves it null and takes the C pair.
    const QelInterpolateBlockFn kernel = width == 8   ? QelInterpolateChroma8_
                                         : width == 4 ? QelInterpolateChroma4_
                                         : width == 2 ? QelInterpolateChroma2_
                                                      : nullptr;
    if (kernel == nullptr)
        return QelInterpolateChromaPair_C_(srcCb, srcCr, srcPitch, dstCb, dstCr, dstPitch, xFrac,
                                           yFrac, width, height);
    kernel(srcCb, srcPitch, dstCb, dstPitch, xFrac, yFrac, height);
    kernel(srcCr, srcPitch, dstCr, dstPitch, xFrac, yFrac, height);
}

void QelInterpolateLuma_AUTO_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                              uint32_t height)
{
    // The fractions go on unchanged and there is no copy branch for (0, 0), unlike in
    // QelInterpolateLuma.
    qel_codec::Get(interpolateLumaFn)(src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
}

void QelInterpolateChroma_AUTO_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t width,
                                uint32_t height)
{
    qel_codec::Get(interpolateChromaFn)(src, srcPitch, dst, dstPitch, xFrac, yFrac, width, height);
}

namespace
{

inline int32_t Tap(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4, int32_t p5)
{
    // The weights 1, -5, 20, 20, -5, 1 add up to 32, so a flat area of 100 gives 3200. The sum
    // stays unrounded because the centre sample filters such sums a second time.
    return p0 - 5 * (p1 + p4) + 20 * (p2 + p3) + p5;
}
inline int32_t Clip(int32_t v)
{
    // The offset of 256 makes room for negative values. Half asks for -80 .. 335 and the centre
    // samples for -209 .. 464, so the table has to cover indices 47 .. 720.
    return QelTblClipUI8[256 + v];
}
inline int32_t Half(int32_t sum)
{
    // Divides by the weight total of 32 with rounding. Across an edge 0, 0, 0, 255, 255, 255 the
    // sum is 4080, and (4080 + 16) >> 5 = 128.
    return Clip((sum + 16) >> 5);
}
inline int32_t Avg(int32_t a, int32_t b)
{
    // Ties round up: 100 and 101 give 101.
    return (a + b + 1) >> 1;
}
inline int32_t HorzSum(const uint8_t* p)
{
    return Tap(p[-2], p[-1], p[0], p[1], p[2], p[3]);
}
inline int32_t VertSum(const uint8_t* p, ptrdiff_t pitch)
{
    return Tap(p[-2 * pitch], p[-pitch], p[0], p[pitch], p[2 * pitch], p[3 * pitch]);
}

} // namespace

void QelInterpolateLuma_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t xFrac, uint32_t yFrac, uint32_t width, uint32_t height)
{
    const ptrdiff_t sp = srcPitch;
    // First-stage sums: columns -2 .. width + 2 (index + 2) of the block rows,
    // or rows -2 .. height + 2 of the block columns.
    int32_t mid[32][32];
    // Each branch expects at least one nonzero fraction. (0, 0) would land here and yield the
    // horizontal half sample instead of a copy, which is why QelInterpolateLuma handles whole
    // vectors first.
    if (yFrac == 0)
    {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
            {
                const uint8_t* p = src + ptrdiff_t(y) * sp + x;
                int32_t v = Half(HorzSum(p));
                // The shift picks the nearer whole sample: xFrac 1 averages with p[0], xFrac 3
                // with p[1].
                if (xFrac & 1)
                    v = Avg(v, p[xFrac >> 1]);
                dst[y * dstPitch + x] = uint8_t(v);
            }
    }
    else if (xFrac == 0)
    {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
            {
                const uint8_t* p = src + ptrdiff_t(y) * sp + x;
                int32_t v = Half(VertSum(p, sp));
                if (yFrac & 1)
                    v = Avg(v, p[ptrdiff_t(yFrac >> 1) * sp]);
                dst[y * dstPitch + x] = uint8_t(v);
            }
    }
    else if (yFrac == 2)
    {
        for (uint32_t y = 0; y < height; ++y)
        {
            // Needs five extra columns, two left and three right, for the second pass. With 32
            // entries per row of mid, width can be at most 27 and height at most 32.
            for (uint32_t c = 0; c < width + 5; ++c)
                mid[y][c] = VertSum(src + ptrdiff_t(y) * sp + c - 2, sp);
            for (uint32_t x = 0; x < width; ++x)
            {
                const int32_t* m = &mid[y][x + 2];
                // Two passes scale by 32 * 32 = 1024, hence one rounding at the end: flat 100
                // gives 3200, then 102400, and (102400 + 512) >> 10 = 100. Rounding after the
                // first pass would change results.
                int32_t v = Clip((Tap(m[-2], m[-1], m[0], m[1], m[2], m[3]) + 512) >> 10);
                // The vertical sum of column x or x + 1 is already in mid, so only its rounding
                // remains.
                if (xFrac & 1)
                    v = Avg(v, Half(m[xFrac >> 1]));
                dst[y * dstPitch + x] = uint8_t(v);
            }
        }
    }
    else if (xFrac == 2)
    {
        // Stored transposed, with the column as first index, so that the six vertical taps lie
        // side by side for the second pass. Here height + 5 must fit in 32.
        for (uint32_t r = 0; r < height + 5; ++r)
            for (uint32_t x = 0; x < width; ++x)
                mid[x][r] = HorzSum(src + (ptrdiff_t(r) - 2) * sp + x);
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t y = 0; y < height; ++y)
            {
                const int32_t* m = &mid[x][y + 2];
                const int32_t j = Clip((Tap(m[-2], m[-1], m[0], m[1], m[2], m[3]) + 512) >> 10);
                // Averages without a test, since yFrac can only be 1 or 3 here; 0 and 2 were taken
                // by earlier branches.
                dst[y * dstPitch + x] = uint8_t(Avg(j, Half(m[yFrac >> 1])));
            }
    }
    else
    {
        // Both fractions are odd, so the sample lies diagonally between two half samples. For
        // xFrac 3, yFrac 1 these are the horizontal one of row y and the vertical one of column x
        // + 1.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
            {
                const uint8_t* p = src + ptrdiff_t(y) * sp + x;
                const int32_t b = Half(HorzSum(p + ptrdiff_t(yFrac >> 1) * sp));
                const int32_t h = Half(VertSum(p + (xFrac >> 1), sp));
                dst[y * dstPitch + x] = uint8_t(Avg(b, h));
            }
    }
}

void QelInterpolateLuma(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                        int32_t mvX, int32_t mvY, int32_t width, int32_t height)
{
    // The shift rounds down and the mask gives the matching positive remainder: mvX = -3 becomes
    // offset -1 and fraction 1, that is -1 + 1/4. Widening before the multiply keeps a negative
    // row offset from wrapping in unsigned arithmetic.
    src += ptrdiff_t(mvY >> 2) * ptrdiff_t(srcPitch) + (mvX >> 2);
    if (((mvX | mvY) & 3) == 0)
    {
        QelBufferCopyByteWithRoi_(src, srcPitch, dst, dstPitch, uint32_t(width), uint32_t(height));
        return;
    }
    QelInterpolateByWidth({16, 8, 4},
                          {QelInterpolateLuma16_, QelInterpolateLuma8_, QelInterpolateLuma4_},
                          QelInterpolateLuma_C_, src, srcPitch, dst, dstPitch, uint32_t(mvX & 3),
                          uint32_t(mvY & 3), uint32_t(width), uint32_t(height));
}

// Reads width + 1 columns and height + 1 rows whatever the fractions are. The four weights are
// never negative and total 64, so the result stays within 0 .. 255 without clipping.
void QelInterpolateChroma_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t xFrac, uint32_t yFrac, uint32_t width, uint32_t height)
{
    const int32_t xF = int32_t(xFrac), yF = int32_t(yFrac);
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* p = src + y * srcPitch;
        const uint8_t* q = p + srcPitch;
        for (uint32_t x = 0; x < width; ++x)
        {
            const int32_t a = p[x], b = p[x + 1], c = q[x], d = q[x + 1];
            // Equals the weights (8 - xF)(8 - yF), xF(8 - yF), (8 - xF)yF and xF yF multiplied
            // out. With a, b, c, d = 10, 20, 30, 40, xF = 2 and yF = 4: (640 + 160 + 640 + 0 + 32)
            // >> 6 = 23.
            dst[y * dstPitch + x] = uint8_t(
                (64 * a + 8 * xF * (b - a) + 8 * yF * (c - a) + xF * yF * (a - b - c + d) + 32) >>
                6);
        }
    }
}

void QelInterpolateChroma2_C_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                              uint32_t dstPitch, uint32_t xFrac, uint32_t yFrac, uint32_t height)
{
    const int32_t xF = int32_t(xFrac), yF = int32_t(yFrac);
    // Splitting by zero fractions narrows the reads: the third column is touched only when xF is
    // nonzero, the row below the block only when yF is.
    if (xF != 0 && yF != 0)
    {
        const int32_t cA = (8 - xF) * (8 - yF), cB = xF * (8 - yF), cC = (8 - xF) * yF,
                      cD = xF * yF;
        int32_t a0 = src[0], a1 = src[1], a2 = src[2];
        for (uint32_t y = 0; y < height; ++y, dst += dstPitch)
        {
            src += srcPitch;
            const int32_t c0 = src[0], c1 = src[1], c2 = src[2];
            dst[0] = uint8_t((cA * a0 + cB * a1 + cC * c0 + cD * c1 + 32) >> 6);
            dst[1] = uint8_t((cA * a1 + cB * a2 + cC * c1 + cD * c2 + 32) >> 6);
            // The lower row becomes the next upper row, so each source row is loaded once.
            a0 = c0, a1 = c1, a2 = c2;
        }
    }
    else if (xF != 0) // yF = 0: one row
    {
        for (uint32_t y = 0; y < height; ++y, src += srcPitch, dst += dstPitch)
        {
            const int32_t a0 = src[0], a1 = src[1], a2 = src[2];
            // Same result as the 64-weight form, since every term there is a multiple of 8. For 20
            // and 10 with xF = 3: (-30 + 4) >> 3 = -4, giving 16, and (1280 - 240 + 32) >> 6 is 16
            // too.
            dst[0] = uint8_t(a0 + ((xF * (a1 - a0) + 4) >> 3));
            dst[1] = uint8_t(a1 + ((xF * (a2 - a1) + 4) >> 3));
        }
    }
    else if (yF != 0) // xF = 0: one column pair
    {
        int32_t a0 = src[0], a1 = src[1];
        for (uint32_t y = 0; y < height; ++y, dst += dstPitch)
        {
            src += srcPitch;
            const int32_t c0 = src[0], c1 = src[1];
            dst[0] = uint8_t((64 * a0 + 8 * yF * (c0 - a0) + 32) >> 6);
            dst[1] = uint8_t((64 * a1 + 8 * yF * (c1 - a1) + 32) >> 6);
            a0 = c0, a1 = c1;
        }
    }
    else
    {
        for (uint32_t y = 0; y < height; ++y, src += srcPitch, dst += dstPitch)
        {
            dst[0] = src[0];
            dst[1] = src[1];
        }
    }
}

void QelInterpolateChroma(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          int32_t mvX, int32_t mvY, int32_t width, int32_t height)
{
    // Chroma vectors count eighths: mvX = -3 becomes offset -1 and fraction 5, that is -3/8. Whole
    // vectors are not split off here; they reach the kernel with both fractions 0.
    src += ptrdiff_t(mvY >> 3) * ptrdiff_t(srcPitch) + (mvX >> 3);
    QelInterpolateChroma_SSE2_(src, srcPitch, dst, dstPitch, uint32_t(mvX & 7), uint32_t(mvY & 7),
                               uint32_t(width), uint32_t(height));
}
