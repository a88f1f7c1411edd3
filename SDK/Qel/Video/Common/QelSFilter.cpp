// Plain forms of the spatial filters, their pointers and entries.
#include "QelSFilter.h"

#include <atomic>

#include "QelOptFnsInternal.h"
#include "QelSFilterInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

// Provides the plain 3 x 3 and 5 x 5 low-pass filters and the sharpener, and routes callers to the
// form chosen for the processor. The four pointers are the only shared state: they start at the
// plain forms, QelSFilterKernelsInit_ may replace them, and the AUTO entries fetch them through
// Get on every call. Starting from constant function addresses, they are set before any dynamic
// initialisation runs.
std::atomic<QelLpf3x3Fn> lpf3x3Fn{QelLpf3x3_C_};
std::atomic<QelLpf3x3WholeFrameFn> lpf3x3WholeFrameFn{QelLpf3x3WholeFrame_C_};
std::atomic<QelLpf5x5VariableStrengthFn> lpf5x5VariableStrengthFn{QelLpf5x5VariableStrength_C_};
std::atomic<QelSharpenFn> sharpenFn{QelSharpen_C_};

// Without SSE2 the pointers are left alone, so the plain forms stay in use.
void QelSFilterKernelsInit_()
{
    if (QelProcessorHasSse2())
    {
        Install<QelLpf3x3Fn>(lpf3x3Fn, QelLpf3x3_SSE2_);
        Install<QelLpf3x3WholeFrameFn>(lpf3x3WholeFrameFn, QelLpf3x3WholeFrame_SSE2_);
        Install<QelLpf5x5VariableStrengthFn>(lpf5x5VariableStrengthFn,
                                             QelLpf5x5VariableStrength_SSE2_);
        Install<QelSharpenFn>(sharpenFn, QelSharpen_SSE2_);
    }
}

namespace
{

// Fills the step argument of Lpf3x3Walk for the plain forms: it touches no pixels and returns 0.
uint32_t NoVectorSteps(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint32_t)
{
    return 0;
}

} // namespace

QEL_LPF3X3_FORM(QelLpf3x3_C_)
{
    Lpf3x3Walk(src, srcPitch, width, height, dst, dstPitch, rowAbovePresent != 0,
               rowBelowPresent != 0, false, NoVectorSteps);
}

// Differs from QelLpf3x3_C_ only in the true passed before NoVectorSteps.
QEL_LPF3X3_FORM(QelLpf3x3WholeFrame_C_)
{
    Lpf3x3Walk(src, srcPitch, width, height, dst, dstPitch, rowAbovePresent != 0,
               rowBelowPresent != 0, true, NoVectorSteps);
}

QEL_LPF5X5_FORM(QelLpf5x5VariableStrength_C_)
{
    (void)scratch;
    // The area is half-open: rows r0 to r1 - 1 and columns c0 to c1 - 1 are filtered, and pixels
    // outside it are copied from the source.
    const Lpf5x5Area area =
        Lpf5x5Filtered(width, height, columnsLeftPresent != 0, columnsRightPresent != 0,
                       rowsAbovePresent != 0, rowsBelowPresent != 0);
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* row = src + y * srcPitch;
        uint8_t* out = dst + y * dstPitch;
        // A strength of 0 or a height below 2 turns the whole call into a copy.
        if (height < 2 || strength == 0 || y < area.r0 || y >= area.r1)
        {
            CopyRows(row, srcPitch, out, dstPitch, width, 1);
            continue;
        }
        for (uint32_t x = 0; x < width; ++x)
            out[x] =
                x < area.c0 || x >= area.c1 ? row[x] : Lpf5x5Pixel(row + x, srcPitch, strength);
    }
}

QEL_SHARPEN_FORM(QelSharpen_C_)
{
    // The low-pass image is completed first, in the caller's lowPass buffer, because SharpenPixel
    // gets a pointer into it with its pitch. The source supplies only the centre sample.
    QelLpf3x3WholeFrame_C_(src, srcPitch, width, height, lowPass, lowPassPitch, 0, 0);
    // Has to come before the copies: with a height or width of 0, height - 1 and width - 1 would
    // wrap.
    if (height == 0 || width == 0)
        return;
    shift = SharpenShift(shift);
    CopyRows(src, srcPitch, dst, dstPitch, width, 1);
    CopyRows(src + (height - 1) * srcPitch, srcPitch, dst + (height - 1) * dstPitch, dstPitch,
             width, 1);
    // Writing the bound as y + 1 < height avoids the subtraction. Heights 1 and 2 have no inner
    // rows, so the copies above are the whole result.
    for (uint32_t y = 1; y + 1 < height; ++y)
    {
        const uint8_t* s = src + y * srcPitch;
        const uint8_t* l = lowPass + y * lowPassPitch;
        uint8_t* out = dst + y * dstPitch;
        const uint8_t first = s[0], last = s[width - 1];
        for (uint32_t x = 1; x + 1 < width; ++x)
            out[x] = SharpenPixel(l + x, lowPassPitch, s[x], shift);
        // The outer columns keep their source values. At width 1 both writes hit the same pixel
        // with the same value.
        out[0] = first;
        out[width - 1] = last;
    }
}

QEL_LPF3X3_FORM(QelLpf3x3_AUTO_)
{
    Get(lpf3x3Fn)(src, srcPitch, width, height, dst, dstPitch, rowAbovePresent, rowBelowPresent);
}

QEL_LPF3X3_FORM(QelLpf3x3WholeFrame_AUTO_)
{
    Get(lpf3x3WholeFrameFn)(src, srcPitch, width, height, dst, dstPitch, rowAbovePresent,
                            rowBelowPresent);
}

QEL_LPF5X5_FORM(QelLpf5x5VariableStrength_AUTO_)
{
    Get(lpf5x5VariableStrengthFn)(src, srcPitch, width, height, dst, dstPitch, scratch,
                                  columnsLeftPresent, columnsRightPresent, rowsAbovePresent,
                                  rowsBelowPresent, strength);
}

QEL_SHARPEN_FORM(QelSharpen_AUTO_)
{
    Get(sharpenFn)(src, srcPitch, width, height, lowPass, lowPassPitch, dst, dstPitch, shift);
}
