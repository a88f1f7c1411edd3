// Plain forms of the block resizers, their pointers and entries, and the
// selection of every resizing form.
#include <atomic>

#include "QelResize.h"
#include "QelResampleInternal.h"
#include "QelResizeInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

// Shrinks blocks of 8-bit samples by fixed ratios and routes callers to the fastest form the
// processor can run. The four atomic pointers start at the plain forms, so an entry works even
// before QelResizeKernelsInit_ has run; afterwards it passes the same arguments to the installed
// form. The plain forms leave the arithmetic to row, pixel and tile helpers, some of which the
// AVX2 forms share for columns left over from their vector steps.
std::atomic<QelLpfResizeBlk4To1Fn> lpfResizeBlk4To1Fn{QelLpfResizeBlk4To1_C_};
std::atomic<QelResizeBlk4To1Fn> resizeBlk4To1Fn{QelResizeBlk4To1_C_};
std::atomic<QelResizeBlk16To1Fn> resizeBlk16To1Fn{QelResizeBlk16To1_C_};
std::atomic<QelResizeBlk16To9Fn> resizeBlk16To9Fn{QelResizeBlk16To9_C_};

// Tests go from older to newer instruction sets, so the last matching Install decides and the
// order of the blocks matters.
void QelResizeKernelsInit_()
{
    InstallBilinearRow(QelProcessorHasSsse3() ? BilinearRowSsse3 : BilinearRowPlain);
    if (QelProcessorHasSse2())
    {
        Install<QelLpfResizeBlk4To1Fn>(lpfResizeBlk4To1Fn, QelLpfResizeBlk4To1_SSE2_);
        Install<QelResizeBlk4To1Fn>(resizeBlk4To1Fn, QelResizeBlk4To1_SSE2_);
        Install<QelResizeBlk16To1Fn>(resizeBlk16To1Fn, QelResizeBlk16To1_SSE2_);
        Install<QelResizeBlk16To9Fn>(resizeBlk16To9Fn, QelResizeBlk16To9_SSE2_);
    }
    if (QelProcessorHasSsse3())
    {
        Install<QelResampleGeneralHorizontalFn>(resampleGeneralHorizontalFn,
                                                QelResampleGeneralHorizontal_SSSE3_);
        Install<QelResampleGeneralVerticalFn>(resampleGeneralVerticalFn,
                                              QelResampleGeneralVertical_SSSE3_);
        Install<QelResampleGeneralVerticalFn>(resampleGeneralVerticalFn4,
                                              QelResampleGeneralVertical4_SSSE3_);
    }
    if (QelProcessorHasAvx2())
    {
        Install<QelLpfResizeBlk4To1Fn>(lpfResizeBlk4To1Fn, QelLpfResizeBlk4To1_AVX2_);
        Install<QelResizeBlk4To1Fn>(resizeBlk4To1Fn, QelResizeBlk4To1_AVX2_);
        Install<QelResizeBlk16To1Fn>(resizeBlk16To1Fn, QelResizeBlk16To1_AVX2_);
        Install<QelResizeBlk16To9Fn>(resizeBlk16To9Fn, QelResizeBlk16To9_AVX2_);
    }
    // The 2 x 2 mean and 16 to 9 have no form here and keep the pointer chosen above.
    if (QelProcessorHasAvx512Vnni())
    {
        Install<QelLpfResizeBlk4To1Fn>(lpfResizeBlk4To1Fn, QelLpfResizeBlk4To1_AVX512_);
        Install<QelResizeBlk16To1Fn>(resizeBlk16To1Fn, QelResizeBlk16To1_AVX512_);
    }
}

QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_C_)
{
    for (uint32_t y = 0; y < height; ++y)
    {
        // Source rows 2y - 1 to 2y + 2. The weights sum to 64, so a flat area of 100 gives (6400 +
        // 32) >> 6 = 100.
        const LpfRows rows =
            LpfSourceRows(src, srcPitch, y, height, rowAbovePresent != 0, rowBelowPresent != 0);
        uint8_t* out = dst + y * dstPitch;
        for (uint32_t x = 0; x < width; ++x)
            out[x] = LpfPixel(rows, x, width);
    }
}

QEL_RESIZE_FORM(QelResizeBlk4To1_C_)
{
    for (uint32_t y = 0; y < height; ++y)
    {
        // Widened before multiplying, so that large row offsets do not wrap at 32 bits.
        const uint8_t* r0 = src + 2 * size_t(y) * srcPitch;
        Mean2x2Row(r0, r0 + srcPitch, dst + y * dstPitch, 0, width);
    }
}

QEL_RESIZE_FORM(QelResizeBlk4To1Nn)
{
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* row = src + 2 * size_t(y) * srcPitch;
        uint8_t* out = dst + y * dstPitch;
        for (uint32_t x = 0; x < width; ++x)
            out[x] = row[2 * x];
    }
}

QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_C_)
{
    const size_t scratchPitch = 4 * size_t(width);
    // Rounds to bytes before the horizontal pass; faster forms must round here too. Column samples
    // 10, 20, 30, 40 give (10 + 60 + 90 + 40 + 4) >> 3 = 25.
    for (uint32_t y = 0; y < height; ++y)
        Vertical1331Row(src + 4 * size_t(y) * srcPitch, srcPitch, scratch + y * scratchPitch, 0,
                        4 * width);
    for (uint32_t y = 0; y < height; ++y)
        Horizontal1331Row(scratch + y * scratchPitch, dst + y * dstPitch, 0, width);
}

QEL_RESIZE_FORM(QelResizeBlk16To9_C_)
{
    // The step callback writes nothing, so the walk itself must produce every output. UINT32_MAX
    // tiles per step, where AVX2 passes 16, keeps the empty step from being taken.
    Tile16To9Walk(src, srcPitch, dst, dstPitch, width, height, UINT32_MAX,
                  [](const uint8_t*, const uint8_t*, uint8_t*, bool) {});
}

QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AUTO_)
{
    Get(lpfResizeBlk4To1Fn)(src, srcPitch, dst, dstPitch, width, height, rowAbovePresent,
                            rowBelowPresent);
}

QEL_RESIZE_FORM(QelResizeBlk4To1_AUTO_)
{
    Get(resizeBlk4To1Fn)(src, srcPitch, dst, dstPitch, width, height);
}

QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AUTO_)
{
    // Scratch must hold 4 x width x height bytes whichever form is installed.
    Get(resizeBlk16To1Fn)(src, srcPitch, dst, dstPitch, scratch, width, height);
}

QEL_RESIZE_FORM(QelResizeBlk16To9_AUTO_)
{
    Get(resizeBlk16To9Fn)(src, srcPitch, dst, dstPitch, width, height);
}
