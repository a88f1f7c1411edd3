// The temporal filter record, the plain forms of its kernels, their pointers
// and entries.
#include "QelTFilter.h"

#include <cstring>

#include "QelBlockKernels.h"
#include "QelOptFnsInternal.h"
#include "QelTFilterInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

// Keeps the temporal filter's settings and compares or blends a macroblock with the previous
// picture. Each kernel pointer starts at its plain form and QelTFilterKernelsInit_ replaces it
// where the processor allows; the AUTO entries fetch the pointer on each call and forward their
// arguments. The plain process forms share the ProcessBlock template, which takes its pixel work
// from PlainOps. The record is plain data that the caller owns, and it must be constructed before
// its thresholds are used.
std::atomic<QelAdjustDynamicRange16x16Fn> adjustDynamicRange16x16Fn{QelAdjustDynamicRange16x16_C_};
std::atomic<QelTFilterProcessYuv420Blk16x16BkgDetectionOnlyFn>
    tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn{
        QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_};
std::atomic<QelTFilterProcessYuv420Blk16x16Fn> tfilterProcessYuv420Blk16x16Fn{
    QelTFilterProcessYuv420Blk16x16_C_};
std::atomic<QelTFilterProcessYuv420Blk16x16StrongFilterFn>
    tfilterProcessYuv420Blk16x16StrongFilterFn{QelTFilterProcessYuv420Blk16x16StrongFilter_C_};

// The AVX2 step comes second so that its two process kernels replace the SSE2 ones. The range
// adjustment and the strong filter have no AVX2 form here and keep the SSE2 choice. Without either
// feature the plain forms stay.
void QelTFilterKernelsInit_()
{
    if (QelProcessorHasSse2())
    {
        Install<QelAdjustDynamicRange16x16Fn>(adjustDynamicRange16x16Fn,
                                              QelAdjustDynamicRange16x16_SSE2_);
        Install<QelTFilterProcessYuv420Blk16x16BkgDetectionOnlyFn>(
            tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn,
            QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_SSE2_);
        Install<QelTFilterProcessYuv420Blk16x16Fn>(tfilterProcessYuv420Blk16x16Fn,
                                                   QelTFilterProcessYuv420Blk16x16_SSE2_);
        Install<QelTFilterProcessYuv420Blk16x16StrongFilterFn>(
            tfilterProcessYuv420Blk16x16StrongFilterFn,
            QelTFilterProcessYuv420Blk16x16StrongFilter_SSE2_);
    }
    if (QelProcessorHasAvx2())
    {
        Install<QelTFilterProcessYuv420Blk16x16BkgDetectionOnlyFn>(
            tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn,
            QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AVX2_);
        Install<QelTFilterProcessYuv420Blk16x16Fn>(tfilterProcessYuv420Blk16x16Fn,
                                                   QelTFilterProcessYuv420Blk16x16_AVX2_);
    }
}

// ---------------------------------------------------------------- record
QelTFilter* QelTFilterConstruct(QelTFilter* tf)
{
    memset(tf, 0, sizeof *tf); // padding too, so that copies compare equal
    // These two are set here because QelTFilterResetThresh leaves them alone; both must follow the
    // memset, which would clear them.
    tf->on = 1;
    tf->bkgDetectionLumaBlkThresh = 128;
    QelTFilterResetThresh(tf);
    return tf;
}

QelTFilter* QelTFilterConstructCopy(QelTFilter* dst, const QelTFilter* src)
{
    *dst = *src;
    return dst;
}

QelTFilter* QelTFilterAssign(QelTFilter* dst, const QelTFilter* src)
{
    *dst = *src;
    return dst;
}

// The record holds numbers only, so there is nothing to release, and plain assignment makes a full
// copy.
void QelTFilterDestruct(QelTFilter*) {}

uint8_t QelTFilterIsOn(const QelTFilter* tf)
{
    return tf->on;
}

// Stores the byte as given, without reducing it to 0 or 1. Like the other setters it checks
// nothing and returns 0.
int32_t QelTFilterSetOn(QelTFilter* tf, uint8_t on)
{
    tf->on = on;
    return 0;
}

int32_t QelTFilterSetBlkThresh(QelTFilter* tf, uint16_t y, uint16_t c)
{
    tf->blkThreshY = y;
    tf->blkThreshC = c;
    return 0;
}

void QelTFilterGetThreshBkg(const QelTFilter* tf, uint8_t* y, uint8_t* c)
{
    *y = tf->threshBkgY;
    *c = tf->threshBkgC;
}

// Values above 126 are stored too; by the kernel rule in the header, such a threshold sends the
// block to the plain form, with the same result but without the vector speed.
int32_t QelTFilterSetThreshBkg(QelTFilter* tf, uint8_t y, uint8_t c)
{
    tf->threshBkgY = y;
    tf->threshBkgC = c;
    return 0;
}

void QelTFilterGetThreshNonBkg(const QelTFilter* tf, uint8_t* y, uint8_t* c)
{
    *y = tf->threshNonBkgY;
    *c = tf->threshNonBkgC;
}

int32_t QelTFilterSetThreshNonBkg(QelTFilter* tf, uint8_t y, uint8_t c)
{
    tf->threshNonBkgY = y;
    tf->threshNonBkgC = c;
    return 0;
}

// The SAD limit covers the whole luma block, while y, u and v are counts of changed pixels in
// their own planes.
int32_t QelTFilterSetBkgRequirement(QelTFilter* tf, uint32_t sad, uint8_t y, uint8_t u, uint8_t v)
{
    tf->bkgDetectionThresh = sad;
    tf->bkgRequirementY = y;
    tf->bkgRequirementU = u;
    tf->bkgRequirementV = v;
    return 0;
}

// Overwrites thresholds set earlier, so callers that want their own values must set them after
// this.
void QelTFilterResetThresh(QelTFilter* tf)
{
    tf->bkgRequirementY = 1;
    tf->bkgRequirementU = 1;
    tf->bkgRequirementV = 1;
    // Taken as differences of block sums, 256 over 256 luma pixels and 64 over 64 chroma pixels
    // both mean an average change of 1 a pixel.
    tf->blkThreshY = 256;
    tf->blkThreshC = 64;
    tf->threshBkgY = 10;
    tf->threshBkgC = 10;
    tf->threshNonBkgY = 2;
    tf->threshNonBkgC = 2;
    // Over the 256 luma pixels this allows an average absolute difference of 4.
    tf->bkgDetectionThresh = 1024;
    tf->strongFilterThresh = 20;
    tf->textureThresh = 64;
    tf->changeThreshBkg = 10;
    tf->changeThreshNonBkg = 2;
}

// ---------------------------------------------------------------- entries
QEL_ADJUST_DYNAMIC_RANGE_FORM(QelAdjustDynamicRange16x16_AUTO_)
{
    Get(adjustDynamicRange16x16Fn)(src, srcPitch, dst, dstPitch, minimum, maximum, offset, slope);
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AUTO_)
{
    return Get(tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn)(QEL_TFILTER_ARGUMENTS);
}
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_AUTO_)
{
    return Get(tfilterProcessYuv420Blk16x16Fn)(QEL_TFILTER_ARGUMENTS);
}
QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_AUTO_)
{
    Get(tfilterProcessYuv420Blk16x16StrongFilterFn)(
        threshold, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY,
        prevPitchC, dstY, dstU, dstV, dstPitchY, dstPitchC, mask);
}

// ---------------------------------------------------------------- plain forms
namespace
{

// Slope 128 keeps the pixel's scale. Pixel 200 with slope 64 and offset 50 gives 50 + 100 = 150,
// and a maximum of 140 cuts it to 140. The minimum is applied last, so it wins if the two limits
// cross.
inline uint8_t Adjust(uint8_t pixel, uint8_t minimum, uint8_t maximum, uint8_t offset,
                      uint8_t slope)
{
    int v = offset + ((pixel * slope) >> 7);
    v = v < maximum ? v : maximum;
    return uint8_t(v > minimum ? v : minimum);
}

struct PlainOps
{
    static void Adjust(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                       uint8_t minimum, uint8_t maximum, uint8_t offset, uint8_t slope)
    {
        // Goes through the full block form, so slope 0 copies here as well.
        QelAdjustDynamicRange16x16_C_(src, srcPitch, dst, dstPitch, minimum, maximum, offset,
                                      slope);
    }
    static uint32_t Sum(const uint8_t* p, size_t pitch, int n)
    {
        uint32_t sum = 0;
        for (int r = 0; r < n; ++r, p += pitch)
            for (int c = 0; c < n; ++c)
                sum += p[c];
        return sum;
    }
    // Takes one n x n plane in a single pass: Filter decides whether pixels are blended or copied,
    // while the change count and the SAD always describe the unfiltered input.
    template <bool Filter>
    static TFilterPlane Plane(const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                              size_t prevPitch, uint8_t* dst, size_t dstPitch, int n,
                              uint32_t changeThresh, uint32_t filterThresh)
    {
        TFilterPlane result = {0, 0, 0};
        for (int r = 0; r < n; ++r, cur += curPitch, prev += prevPitch, dst += dstPitch)
        {
            for (int c = 0; c < n; ++c)
            {
                // Taken before dst[c] is written, so the counts do not depend on the blended
                // value.
                const uint32_t d = AbsDiff(cur[c], prev[c]);
                // The weights 7 and 9 add up to 16 and lean toward the previous picture. Current
                // 100 and previous 108 with threshold 10 give (700 + 972 + 8) >> 4 = 105. A
                // difference equal to the threshold is still blended.
                dst[c] = Filter && d <= filterThresh ? uint8_t((7 * cur[c] + 9 * prev[c] + 8) >> 4)
                                                     : cur[c];
                // The comparison is strict: a difference equal to the change threshold does not
                // count as changed.
                result.changed += d > changeThresh;
                result.sad += d;
            }
            // Texture of what was written (the block itself when detecting only).
            for (int c = 0; n == 16 && c < n; c += 2)
                result.texture += AbsDiff(dst[c], dst[c + 1]);
        }
        return result;
    }
};

// Picks one of the two pixels and never blends. Threshold 0 reproduces the current block, 255 or
// more the previous one, and a difference equal to the threshold takes the previous pixel.
void StrongPlane(uint32_t threshold, const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                 size_t prevPitch, uint8_t* dst, size_t dstPitch, int n)
{
    for (int r = 0; r < n; ++r, cur += curPitch, prev += prevPitch, dst += dstPitch)
        for (int c = 0; c < n; ++c)
            dst[c] = AbsDiff(cur[c], prev[c]) > threshold ? cur[c] : prev[c];
}

} // namespace

QEL_ADJUST_DYNAMIC_RANGE_FORM(QelAdjustDynamicRange16x16_C_)
{
    // The formula would turn every pixel into the clamped offset at slope 0, so this case copies
    // instead and ignores the offset and both limits.
    if (slope == 0)
    {
        QelCopy16x16_C_(src, srcPitch, dst, dstPitch);
        return;
    }
    for (int r = 0; r < 16; ++r, src += srcPitch, dst += dstPitch)
        for (int c = 0; c < 16; ++c)
            dst[c] = Adjust(src[c], minimum, maximum, offset, slope);
}

// Compares totals, not pixels, so opposite changes cancel: 10, 20 against 20, 10 gives 0. An empty
// area gives 0. The 32-bit totals hold for areas up to 16,843,009 pixels.
uint32_t QelAbsDiffSum_(const uint8_t* a, size_t aPitch, const uint8_t* b, size_t bPitch,
                        uint32_t width, uint32_t height)
{
    uint32_t sumA = 0, sumB = 0;
    for (uint32_t r = 0; r < height; ++r, a += aPitch, b += bPitch)
        for (uint32_t c = 0; c < width; ++c)
        {
            sumA += a[c];
            sumB += b[c];
        }
    return AbsDiff(sumA, sumB);
}

QEL_ABS_DIFF_SUM_DYNAMIC_RANGE_FORM(QelAbsDiffSumWithDynamicRange16x16_C_)
{
    // The whole of dst is written before ref is summed, so a ref overlapping dst would be read
    // with its new pixels.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            dst[r * dstPitch + c] = Adjust(src[r * srcPitch + c], minimum, maximum, offset, slope);
    return QelAbsDiffSum_(dst, dstPitch, ref, refPitch, 16, 16);
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_)
{
    // With Filter false, Plane writes the current pixels unchanged and only gathers the
    // statistics.
    return ProcessBlock<false, PlainOps>(QEL_TFILTER_ARGUMENTS);
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_C_)
{
    return ProcessBlock<true, PlainOps>(QEL_TFILTER_ARGUMENTS);
}

QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_C_)
{
    // Each bit works alone: mask 5 writes luma and V and leaves U untouched. Higher bits are
    // ignored, and mask 0 writes nothing.
    if (mask & 1)
        StrongPlane(threshold, curY, curPitchY, prevY, prevPitchY, dstY, dstPitchY, 16);
    if (mask & 2)
        StrongPlane(threshold, curU, curPitchC, prevU, prevPitchC, dstU, dstPitchC, 8);
    if (mask & 4)
        StrongPlane(threshold, curV, curPitchC, prevV, prevPitchC, dstV, dstPitchC, 8);
}
