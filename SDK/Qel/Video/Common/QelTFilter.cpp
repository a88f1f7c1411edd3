// The temporal filter record, the plain forms of its kernels, their pointers
// and entries.
#include "QelTFilter.h"

#include <cstring>

#include "QelBlockKernels.h"
#include "QelOptFnsInternal.h"
#include "QelTFilterInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

std::atomic<QelAdjustDynamicRange16x16Fn> adjustDynamicRange16x16Fn{
    QelAdjustDynamicRange16x16_C_};
std::atomic<QelTFilterProcessYuv420Blk16x16BkgDetectionOnlyFn>
    tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn{
        QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_};
std::atomic<QelTFilterProcessYuv420Blk16x16Fn> tfilterProcessYuv420Blk16x16Fn{
    QelTFilterProcessYuv420Blk16x16_C_};
std::atomic<QelTFilterProcessYuv420Blk16x16StrongFilterFn>
    tfilterProcessYuv420Blk16x16StrongFilterFn{QelTFilterProcessYuv420Blk16x16StrongFilter_C_};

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
}

// ---------------------------------------------------------------- record
QelTFilter* QelTFilterConstruct(QelTFilter* tf)
{
    memset(tf, 0, sizeof *tf); // padding too, so that copies compare equal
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

void QelTFilterDestruct(QelTFilter*) {}

uint8_t QelTFilterIsOn(const QelTFilter* tf)
{
    return tf->on;
}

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

int32_t QelTFilterSetBkgRequirement(QelTFilter* tf, uint32_t sad, uint8_t y, uint8_t u, uint8_t v)
{
    tf->bkgDetectionThresh = sad;
    tf->bkgRequirementY = y;
    tf->bkgRequirementU = u;
    tf->bkgRequirementV = v;
    return 0;
}

void QelTFilterResetThresh(QelTFilter* tf)
{
    tf->bkgRequirementY = 1;
    tf->bkgRequirementU = 1;
    tf->bkgRequirementV = 1;
    tf->blkThreshY = 256;
    tf->blkThreshC = 64;
    tf->threshBkgY = 10;
    tf->threshBkgC = 10;
    tf->threshNonBkgY = 2;
    tf->threshNonBkgC = 2;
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

#define QEL_TFILTER_ARGUMENTS                                                                      \
    tf, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY, prevPitchC, dstY, \
        dstU, dstV, dstPitchY, dstPitchC, levelChange, minimum, maximum, offset, slope, scratch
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
    Get(tfilterProcessYuv420Blk16x16StrongFilterFn)(threshold, curY, curU, curV, curPitchY,
                                                    curPitchC, prevY, prevU, prevV, prevPitchY,
                                                    prevPitchC, dstY, dstU, dstV, dstPitchY,
                                                    dstPitchC, mask);
}

// ---------------------------------------------------------------- plain forms
namespace
{

inline uint8_t Adjust(uint8_t pixel, uint8_t minimum, uint8_t maximum, uint8_t offset,
                      uint8_t slope)
{
    int v = offset + ((pixel * slope) >> 7);
    v = v < maximum ? v : maximum;
    return uint8_t(v > minimum ? v : minimum);
}

inline uint32_t AbsDiff(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

struct PlaneResult
{
    uint32_t changed; // pixels whose difference exceeds the change threshold
    uint32_t sad;
};

// One plane of n x n pixels: writes the output and counts the changes.
template <bool Filter>
PlaneResult ProcessPlane(const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                         size_t prevPitch, uint8_t* dst, size_t dstPitch, int n,
                         uint32_t changeThresh, uint32_t filterThresh)
{
    PlaneResult result = {0, 0};
    for (int r = 0; r < n; ++r, cur += curPitch, prev += prevPitch, dst += dstPitch)
        for (int c = 0; c < n; ++c)
        {
            const uint32_t d = AbsDiff(cur[c], prev[c]);
            dst[c] = Filter && d <= filterThresh ? uint8_t((7 * cur[c] + 9 * prev[c] + 8) >> 4)
                                                 : cur[c];
            result.changed += d > changeThresh;
            result.sad += d;
        }
    return result;
}

template <bool Filter> QEL_TFILTER_PROCESS_FORM(Process)
{
    const uint8_t* a = curY;
    size_t aPitch = curPitchY;
    if (slope != 0)
    {
        QelAdjustDynamicRange16x16_C_(curY, curPitchY, scratch, 16, minimum, maximum, offset,
                                      slope);
        a = scratch;
        aPitch = 16;
    }
    const uint32_t level = QelAbsDiffSum_(prevY, prevPitchY, a, aPitch, 16, 16);
    *levelChange = level;
    const bool stable = level <= tf->blkThreshY;
    const PlaneResult y = ProcessPlane<Filter>(
        a, aPitch, prevY, prevPitchY, dstY, dstPitchY, 16,
        stable ? tf->changeThreshBkg : tf->changeThreshNonBkg,
        stable ? tf->threshBkgY : tf->threshNonBkgY);
    // Texture of what was written (the adjusted block itself when detecting only).
    uint32_t texture = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; c += 2)
            texture += AbsDiff(dstY[r * dstPitchY + c], dstY[r * dstPitchY + c + 1]);

    uint8_t result = 0;
    if (y.changed <= tf->bkgRequirementY && y.sad <= tf->bkgDetectionThresh)
        result |= QEL_TFILTER_BKG_Y;
    const uint8_t* curC[2] = {curU, curV};
    const uint8_t* prevC[2] = {prevU, prevV};
    uint8_t* dstC[2] = {dstU, dstV};
    const uint8_t requirement[2] = {tf->bkgRequirementU, tf->bkgRequirementV};
    for (int p = 0; p < 2; ++p)
    {
        const bool stableC =
            QelAbsDiffSum_(prevC[p], prevPitchC, curC[p], curPitchC, 8, 8) <= tf->blkThreshC;
        const PlaneResult c = ProcessPlane<Filter>(
            curC[p], curPitchC, prevC[p], prevPitchC, dstC[p], dstPitchC, 8,
            stableC ? tf->changeThreshBkg : tf->changeThreshNonBkg,
            stableC ? tf->threshBkgC : tf->threshNonBkgC);
        if (c.changed <= requirement[p])
            result |= uint8_t(QEL_TFILTER_BKG_U << p);
    }
    if (texture < tf->textureThresh)
        result |= QEL_TFILTER_FLAT;
    return result;
}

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
    if (slope == 0)
    {
        QelCopy16x16_C_(src, srcPitch, dst, dstPitch);
        return;
    }
    for (int r = 0; r < 16; ++r, src += srcPitch, dst += dstPitch)
        for (int c = 0; c < 16; ++c)
            dst[c] = Adjust(src[c], minimum, maximum, offset, slope);
}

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
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            dst[r * dstPitch + c] = Adjust(src[r * srcPitch + c], minimum, maximum, offset, slope);
    return QelAbsDiffSum_(dst, dstPitch, ref, refPitch, 16, 16);
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_)
{
    return Process<false>(QEL_TFILTER_ARGUMENTS);
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_C_)
{
    return Process<true>(QEL_TFILTER_ARGUMENTS);
}

QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_C_)
{
    if (mask & 1)
        StrongPlane(threshold, curY, curPitchY, prevY, prevPitchY, dstY, dstPitchY, 16);
    if (mask & 2)
        StrongPlane(threshold, curU, curPitchC, prevU, prevPitchC, dstU, dstPitchC, 8);
    if (mask & 4)
        StrongPlane(threshold, curV, curPitchC, prevV, prevPitchC, dstV, dstPitchC, 8);
}
