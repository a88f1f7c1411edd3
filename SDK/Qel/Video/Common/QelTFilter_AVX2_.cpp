// 256-bit forms of the temporal filter's block kernels: the SSE2 forms'
// arithmetic with several rows per register (two luma rows, four chroma
// rows). Differences are max - min of unsigned bytes clamped to 127 and
// compared with the thresholds as signed bytes; counters are per-byte lanes
// (at most eight rows each) summed at the end; sums use the byte-wise SAD
// instruction on the full values.
#include <immintrin.h>

#include "QelTFilter.h"
#include "QelTFilterInternal.h"

using namespace qel_video;

namespace
{

// Filters or merely measures one block of a YUV 4:2:0 picture against the previous picture, 32
// bytes at a time. Both entry points send threshold sets that signed byte comparison cannot handle
// to the C form and pass the rest to ProcessBlock with WideOps as its arithmetic. There each plane
// goes through RulePlane, which ends in Detect for detection alone and in Sum followed by Plane
// for filtering. Those loops read through LoadRows, write through StoreRows and reduce their lane
// totals with SadLanes. No state outlives a call.
inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint64_t Load8(const uint8_t* p)
{
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

inline void Store8(uint8_t* p, uint64_t v)
{
    __builtin_memcpy(p, &v, 8);
}

// The 32 bytes of rows r, r + 1 (n 16) or r .. r + 3 (n 8) of a block.
inline __m256i LoadRows(const uint8_t* p, size_t pitch, int n)
{
    if (n == 16)
        return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p)), Load16(p + pitch), 1);
    // The first row lands in the lowest 64 bits, the order StoreRows relies on when it writes the
    // rows back.
    return _mm256_setr_epi64x(int64_t(Load8(p)), int64_t(Load8(p + pitch)),
                              int64_t(Load8(p + 2 * pitch)), int64_t(Load8(p + 3 * pitch)));
}

inline void StoreRows(uint8_t* p, size_t pitch, int n, __m256i v)
{
    if (n == 16)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + pitch), _mm256_extracti128_si256(v, 1));
        return;
    }
    Store8(p, uint64_t(_mm256_extract_epi64(v, 0)));
    Store8(p + pitch, uint64_t(_mm256_extract_epi64(v, 1)));
    Store8(p + 2 * pitch, uint64_t(_mm256_extract_epi64(v, 2)));
    Store8(p + 3 * pitch, uint64_t(_mm256_extract_epi64(v, 3)));
}

// The sum of the four 64-bit lanes of SAD results.
inline uint32_t SadLanes(__m256i x)
{
    // Folds the upper 128 bits onto the lower, then the upper 64 onto the lower. A 32-bit result
    // is wide enough: the largest total here, 256 luma pixels of 255, is 65280.
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8))));
}

// Computes ((pixel * slope) >> 7) + offset in 16-bit words, so a slope of 128 is a gain of 1. The
// largest product, 255 * 255 = 65025, fits only an unsigned word, which is why the shift must be
// the logical one. With slope 160 and offset 5, pixel 100 gives 16000 >> 7 = 125, then 130.
inline __m256i AdjustRows(__m256i pixels, __m256i minimum, __m256i maximum, __m256i offset,
                          __m256i slope)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_add_epi16(
        _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(pixels, zero), slope), 7),
        offset);
    const __m256i hi = _mm256_add_epi16(
        _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(pixels, zero), slope), 7),
        offset);
    // Unpack and pack both work within 128-bit halves, so the bytes return to their own places.
    // The pack saturates at 255 before the limits apply, and minimum comes last, so it wins if it
    // exceeds maximum.
    return _mm256_max_epu8(_mm256_min_epu8(_mm256_packus_epi16(lo, hi), maximum), minimum);
}

// The form's operations for the shared block rules.
struct WideOps
{
    static void Adjust(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                       uint8_t minimum, uint8_t maximum, uint8_t offset, uint8_t slope)
    {
        const __m256i lo = _mm256_set1_epi8(char(minimum)), hi = _mm256_set1_epi8(char(maximum));
        const __m256i off = _mm256_set1_epi16(offset), s = _mm256_set1_epi16(slope);
        for (int r = 0; r < 16; r += 2, src += 2 * srcPitch, dst += 2 * dstPitch)
            StoreRows(dst, dstPitch, 16, AdjustRows(LoadRows(src, srcPitch, 16), lo, hi, off, s));
    }

    static uint32_t Sum(const uint8_t* p, size_t pitch, int n)
    {
        __m256i sum = _mm256_setzero_si256();
        const int step = 32 / n;
        for (int r = 0; r < n; r += step, p += step * pitch)
            sum = _mm256_add_epi64(sum,
                                   _mm256_sad_epu8(LoadRows(p, pitch, n), _mm256_setzero_si256()));
        return SadLanes(sum);
    }

    // One plane of n x n pixels (n 16 or 8), 32 / n rows per register.
    template <bool Filter>
    static TFilterPlane Plane(const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                              size_t prevPitch, uint8_t* dst, size_t dstPitch, int n,
                              uint8_t changeThresh, uint8_t filterThresh)
    {
        const __m256i zero = _mm256_setzero_si256(), clamp = _mm256_set1_epi8(127);
        const __m256i change = _mm256_set1_epi8(char(changeThresh));
        const __m256i filter = _mm256_set1_epi8(char(filterThresh));
        const __m256i seven = _mm256_set1_epi16(7), nine = _mm256_set1_epi16(9);
        const __m256i eight = _mm256_set1_epi16(8);
        const __m256i evenBytes = _mm256_set1_epi16(0x00FF);
        __m256i counts = zero, sad = zero, texture = zero;
        const int step = 32 / n;
        for (int r = 0; r < n;
             r += step, cur += step * curPitch, prev += step * prevPitch, dst += step * dstPitch)
        {
            const __m256i a = LoadRows(cur, curPitch, n);
            const __m256i p = LoadRows(prev, prevPitch, n);
            // A difference of 200 would read as -56 in a signed comparison; clamped to 127 it
            // still exceeds every threshold up to 126.
            const __m256i d = _mm256_min_epu8(
                _mm256_sub_epi8(_mm256_max_epu8(a, p), _mm256_min_epu8(a, p)), clamp);
            // The comparison gives -1 in each byte above the threshold, so subtracting it adds
            // one. A lane gains at most 8 over a luma plane and cannot wrap.
            counts = _mm256_sub_epi8(counts, _mm256_cmpgt_epi8(d, change));
            sad = _mm256_add_epi64(sad, _mm256_sad_epu8(a, p));
            __m256i out = a;
            if (Filter)
            {
                // Where d exceeds the threshold the blend's second operand is the
                // current pixel itself: (7 a + 9 a + 8) >> 4 gives a back.
                const __m256i second = _mm256_blendv_epi8(p, a, _mm256_cmpgt_epi8(d, filter));
                // Rounds (7 x + 9 y) / 16 to the nearest: current 100 and previous 104 give (700 +
                // 936 + 8) >> 4 = 102. The largest sum, 16 * 255 + 8 = 4088, stays well inside a
                // word.
                auto blend = [&](__m256i x, __m256i y)
                {
                    return _mm256_srli_epi16(
                        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, seven),
                                                          _mm256_mullo_epi16(y, nine)),
                                         eight),
                        4);
                };
                out = _mm256_packus_epi16(
                    blend(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(second, zero)),
                    blend(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(second, zero)));
            }
            // Both inputs of these rows are in registers by now, so the loop also works when dst
            // is the cur or prev plane itself at the same pitch. Texture is then measured on out,
            // not on the input.
            StoreRows(dst, dstPitch, n, out);
            // Luma only: column pairs (0, 1), (2, 3) ...: even bytes against odd
            // bytes.
            if (n == 16)
                texture =
                    _mm256_add_epi64(texture, _mm256_sad_epu8(_mm256_and_si256(out, evenBytes),
                                                              _mm256_srli_epi16(out, 8)));
        }
        return {SadLanes(_mm256_sad_epu8(counts, zero)), SadLanes(sad), SadLanes(texture)};
    }

    // Detection alone in one pass a plane: the block sums and the changes
    // under both thresholds gathered as the rows are copied.
    static TFilterDetectPlane Detect(const uint8_t* cur, size_t curPitch, const uint8_t* prev,
                                     size_t prevPitch, uint8_t* dst, size_t dstPitch, int n,
                                     uint8_t changeStable, uint8_t changeMoving)
    {
        const __m256i zero = _mm256_setzero_si256(), clamp = _mm256_set1_epi8(127);
        const __m256i stable = _mm256_set1_epi8(char(changeStable));
        const __m256i moving = _mm256_set1_epi8(char(changeMoving));
        const __m256i evenBytes = _mm256_set1_epi16(0x00FF);
        __m256i countStable = zero, countMoving = zero, sad = zero, texture = zero;
        __m256i sumCur = zero, sumPrev = zero;
        const int step = 32 / n;
        for (int r = 0; r < n;
             r += step, cur += step * curPitch, prev += step * prevPitch, dst += step * dstPitch)
        {
            const __m256i a = LoadRows(cur, curPitch, n);
            const __m256i p = LoadRows(prev, prevPitch, n);
            sumCur = _mm256_add_epi64(sumCur, _mm256_sad_epu8(a, zero));
            sumPrev = _mm256_add_epi64(sumPrev, _mm256_sad_epu8(p, zero));
            const __m256i d = _mm256_min_epu8(
                _mm256_sub_epi8(_mm256_max_epu8(a, p), _mm256_min_epu8(a, p)), clamp);
            // The sums that choose between stable and moving are known only after the last row, so
            // both counts are kept and RulePlane takes one of them.
            countStable = _mm256_sub_epi8(countStable, _mm256_cmpgt_epi8(d, stable));
            countMoving = _mm256_sub_epi8(countMoving, _mm256_cmpgt_epi8(d, moving));
            sad = _mm256_add_epi64(sad, _mm256_sad_epu8(a, p));
            StoreRows(dst, dstPitch, n, a);
            if (n == 16)
                texture = _mm256_add_epi64(texture, _mm256_sad_epu8(_mm256_and_si256(a, evenBytes),
                                                                    _mm256_srli_epi16(a, 8)));
        }
        // The values are matched to the fields of TFilterDetectPlane by position; swapping the two
        // counts would still compile and report the wrong threshold's result.
        return {SadLanes(sumCur),
                SadLanes(sumPrev),
                SadLanes(_mm256_sad_epu8(countStable, zero)),
                SadLanes(_mm256_sad_epu8(countMoving, zero)),
                SadLanes(sad),
                SadLanes(texture)};
    }
};

} // namespace

QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AVX2_)
{
    // All six thresholds are tested, the filter ones too, although this form blends nothing; one
    // above 126 sends the whole block to the C form.
    if (!VectorFormsFit(tf))
        return QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_(QEL_TFILTER_ARGUMENTS);
    return ProcessBlock<false, WideOps>(QEL_TFILTER_ARGUMENTS);
}

// With Filter true, RulePlane runs Sum on both blocks first, and their difference decides which
// change and filter thresholds Plane receives.
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_AVX2_)
{
    if (!VectorFormsFit(tf))
        return QelTFilterProcessYuv420Blk16x16_C_(QEL_TFILTER_ARGUMENTS);
    return ProcessBlock<true, WideOps>(QEL_TFILTER_ARGUMENTS);
}
