// Vector forms of the temporal filter kernels. Differences are max - min of
// unsigned bytes clamped to 127 and compared with the thresholds as signed
// bytes; counters are per-byte lanes summed at the end; sums use the
// byte-wise SAD instruction on the full values.
#include <emmintrin.h>

#include "QelTFilter.h"
#include "QelTFilterInternal.h"

using namespace qel_video;

namespace
{

// Provides 128-bit kernels for block filtering, detection, luma range adjustment and the strong
// filter. The two block entry points send thresholds above 126 to the C forms and otherwise run
// ProcessBlock with VectorOps, which leads to AdjustBlock, SumBlock and ProcessPlane. VectorOps
// has no Detect, so detection alone also sums both blocks first and then runs ProcessPlane without
// blending. The range forms use AdjustBlock directly, and the strong filter goes through
// StrongPlane, plane by plane. Nothing is kept between calls.
inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load8(const uint8_t* p)
{
    // Reads only 8 bytes and clears the upper half of the register, so an 8-pixel row is not read
    // past its end.
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(uint8_t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}
inline void Store8(uint8_t* p, __m128i x)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
}
inline uint32_t SadHalves(__m128i x)
{
    // The SAD instruction leaves one total in each 64-bit half; both stay far below 32 bits, so
    // 32-bit additions lose nothing.
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(x, _mm_srli_si128(x, 8))));
}
inline __m128i Adjust(__m128i pixels, __m128i minimum, __m128i maximum, __m128i offset,
                      __m128i slope)
{
    const __m128i zero = _mm_setzero_si128();
    // The largest product, 65025, fits an unsigned word. After the shift and the offset at most
    // 508 + 255 = 763 is left, which the pack reads as a positive signed word and saturates to
    // 255.
    const __m128i lo = _mm_add_epi16(
        _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(pixels, zero), slope), 7), offset);
    const __m128i hi = _mm_add_epi16(
        _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(pixels, zero), slope), 7), offset);
    return _mm_max_epu8(_mm_min_epu8(_mm_packus_epi16(lo, hi), maximum), minimum);
}

// Writes the adjusted 16 x 16 block (every pixel, whatever the slope).
void AdjustBlock(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                 uint8_t minimum, uint8_t maximum, uint8_t offset, uint8_t slope)
{
    // With slope 0 every pixel becomes offset limited to minimum and maximum, not a copy of the
    // source; a caller that wants a copy tests for slope 0 first.
    const __m128i lo = _mm_set1_epi8(char(minimum)), hi = _mm_set1_epi8(char(maximum));
    const __m128i off = _mm_set1_epi16(offset), s = _mm_set1_epi16(slope);
    for (int r = 0; r < 16; ++r, src += srcPitch, dst += dstPitch)
        Store16(dst, Adjust(Load16(src), lo, hi, off, s));
}

// Two 8-pixel rows in one register: the first in the low half.
inline __m128i LoadRows8(const uint8_t* p, size_t pitch)
{
    return _mm_unpacklo_epi64(Load8(p), Load8(p + pitch));
}

uint32_t SumBlock(const uint8_t* p, size_t pitch, int n)
{
    __m128i sum = _mm_setzero_si128();
    const int step = n == 16 ? 1 : 2;
    for (int r = 0; r < n; r += step, p += step * pitch)
        sum = _mm_add_epi32(
            sum, _mm_sad_epu8(n == 16 ? Load16(p) : LoadRows8(p, pitch), _mm_setzero_si128()));
    return SadHalves(sum);
}

// One plane of n x n pixels (n 16 or 8); for n 8 each register holds two rows.
template <bool Filter>
TFilterPlane ProcessPlane(const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                          size_t prevPitch, uint8_t* dst, size_t dstPitch, int n,
                          uint8_t changeThresh, uint8_t filterThresh)
{
    const __m128i zero = _mm_setzero_si128(), clamp = _mm_set1_epi8(127);
    const __m128i change = _mm_set1_epi8(char(changeThresh));
    const __m128i filter = _mm_set1_epi8(char(filterThresh));
    const __m128i seven = _mm_set1_epi16(7), nine = _mm_set1_epi16(9), eight = _mm_set1_epi16(8);
    const __m128i evenBytes = _mm_set1_epi16(0x00FF);
    __m128i counts = zero, sad = zero, texture = zero;
    const int step = n == 16 ? 1 : 2;
    for (int r = 0; r < n;
         r += step, cur += step * curPitch, prev += step * prevPitch, dst += step * dstPitch)
    {
        const __m128i a = n == 16 ? Load16(cur) : LoadRows8(cur, curPitch);
        const __m128i p = n == 16 ? Load16(prev) : LoadRows8(prev, prevPitch);
        // Subtracting the smaller byte from the larger gives the absolute difference without
        // widening: 20 and 250 give 230, which the clamp turns into 127 so that the signed
        // comparison still sees it as large.
        const __m128i d = _mm_min_epu8(_mm_sub_epi8(_mm_max_epu8(a, p), _mm_min_epu8(a, p)), clamp);
        counts = _mm_sub_epi8(counts, _mm_cmpgt_epi8(d, change));
        sad = _mm_add_epi32(sad, _mm_sad_epu8(a, p));
        __m128i out = a;
        if (Filter)
        {
            // Where d exceeds the threshold the blend's second operand is the
            // current pixel itself: (7 a + 9 a + 8) >> 4 gives a back.
            const __m128i keep = _mm_cmpgt_epi8(d, filter);
            // SSE2 has no byte-wise blend instruction, so the mask picks a where keep is set and p
            // elsewhere.
            const __m128i second = _mm_or_si128(_mm_and_si128(keep, a), _mm_andnot_si128(keep, p));
            // The previous pixel weighs slightly more: current 50 and previous 60, within the
            // threshold, give (350 + 540 + 8) >> 4 = 56.
            const __m128i lo = _mm_srli_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), seven),
                                            _mm_mullo_epi16(_mm_unpacklo_epi8(second, zero), nine)),
                              eight),
                4);
            const __m128i hi = _mm_srli_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), seven),
                                            _mm_mullo_epi16(_mm_unpackhi_epi8(second, zero), nine)),
                              eight),
                4);
            out = _mm_packus_epi16(lo, hi);
        }
        if (n == 16)
        {
            Store16(dst, out);
            // Column pairs (0, 1), (2, 3) ...: even bytes against odd bytes.
            texture = _mm_add_epi32(
                texture, _mm_sad_epu8(_mm_and_si128(out, evenBytes), _mm_srli_epi16(out, 8)));
        }
        else
        {
            Store8(dst, out);
            // The second row sits in the upper half, where LoadRows8 placed it.
            Store8(dst + dstPitch, _mm_unpackhi_epi64(out, out));
        }
    }
    return {SadHalves(_mm_sad_epu8(counts, zero)), SadHalves(sad), SadHalves(texture)};
}

// Gives the kernels above the names that ProcessBlock expects. The functions are static because
// the block rules take only the type and make no object of it.
struct VectorOps
{
    static void Adjust(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                       uint8_t minimum, uint8_t maximum, uint8_t offset, uint8_t slope)
    {
        AdjustBlock(src, srcPitch, dst, dstPitch, minimum, maximum, offset, slope);
    }
    static uint32_t Sum(const uint8_t* p, size_t pitch, int n) { return SumBlock(p, pitch, n); }
    template <bool Filter>
    static TFilterPlane Plane(const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                              size_t prevPitch, uint8_t* dst, size_t dstPitch, int n,
                              uint8_t changeThresh, uint8_t filterThresh)
    {
        return ProcessPlane<Filter>(cur, curPitch, prev, prevPitch, dst, dstPitch, n, changeThresh,
                                    filterThresh);
    }
};

// Writes the previous pixel itself, with no blend, wherever the difference is at most threshold.
// With threshold 10, current 50 and previous 58 write 58, but previous 61 writes 50. Each register
// holds one row, for chroma too, and nothing is counted.
void StrongPlane(__m128i threshold, const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                 size_t prevPitch, uint8_t* dst, size_t dstPitch, int n)
{
    const __m128i clamp = _mm_set1_epi8(127);
    for (int r = 0; r < n; ++r, cur += curPitch, prev += prevPitch, dst += dstPitch)
    {
        const __m128i a = n == 16 ? Load16(cur) : Load8(cur);
        const __m128i p = n == 16 ? Load16(prev) : Load8(prev);
        const __m128i d = _mm_min_epu8(_mm_sub_epi8(_mm_max_epu8(a, p), _mm_min_epu8(a, p)), clamp);
        const __m128i keep = _mm_cmpgt_epi8(d, threshold);
        const __m128i out = _mm_or_si128(_mm_and_si128(keep, a), _mm_andnot_si128(keep, p));
        if (n == 16)
            Store16(dst, out);
        else
            Store8(dst, out);
    }
}

} // namespace

QEL_ADJUST_DYNAMIC_RANGE_FORM(QelAdjustDynamicRange16x16_SSE2_)
{
    // Here slope 0 means an unchanged copy, with the limits not applied.
    if (slope == 0)
    {
        for (int r = 0; r < 16; ++r, src += srcPitch, dst += dstPitch)
            Store16(dst, Load16(src));
        return;
    }
    AdjustBlock(src, srcPitch, dst, dstPitch, minimum, maximum, offset, slope);
}

QEL_ABS_DIFF_SUM_DYNAMIC_RANGE_FORM(QelAbsDiffSumWithDynamicRange16x16_SSE2_)
{
    // dst must be complete before it is summed. Only the two block totals are compared, so
    // opposite pixel differences cancel: one pixel up by 10 and another down by 10 give 0.
    AdjustBlock(src, srcPitch, dst, dstPitch, minimum, maximum, offset, slope);
    return AbsDiff(SumBlock(dst, dstPitch, 16), SumBlock(ref, refPitch, 16));
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_SSE2_)
{
    if (!VectorFormsFit(tf))
        return QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_(QEL_TFILTER_ARGUMENTS);
    return ProcessBlock<false, VectorOps>(QEL_TFILTER_ARGUMENTS);
}

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_SSE2_)
{
    if (!VectorFormsFit(tf))
        return QelTFilterProcessYuv420Blk16x16_C_(QEL_TFILTER_ARGUMENTS);
    return ProcessBlock<true, VectorOps>(QEL_TFILTER_ARGUMENTS);
}

QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_SSE2_)
{
    // A difference clamped to 127 could not exceed a threshold of 127 or more, so those go to the
    // C form.
    if (threshold > kVectorThresholdLimit)
    {
        QelTFilterProcessYuv420Blk16x16StrongFilter_C_(
            threshold, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY,
            prevPitchC, dstY, dstU, dstV, dstPitchY, dstPitchC, mask);
        return;
    }
    const __m128i t = _mm_set1_epi8(char(threshold));
    // Bits 0, 1 and 2 of mask select Y, U and V; a plane whose bit is clear is neither read nor
    // written here.
    if (mask & 1)
        StrongPlane(t, curY, curPitchY, prevY, prevPitchY, dstY, dstPitchY, 16);
    if (mask & 2)
        StrongPlane(t, curU, curPitchC, prevU, prevPitchC, dstU, dstPitchC, 8);
    if (mask & 4)
        StrongPlane(t, curV, curPitchC, prevV, prevPitchC, dstV, dstPitchC, 8);
}
