// SSSE3 forms of the general resampling kernels: pixel pairs times tap
// pairs with the unsigned-by-signed multiply-add, summed with saturating
// 16-bit adds. With taps from the filter banks (rows of 64, at most 128 x 255
// per pair) no sum saturates, so the bytes are the plain forms'.
#include <tmmintrin.h>

#include "QelOptFnsSimdInternal.h"
#include "QelResampleInternal.h"
#include "QelResize.h"

using namespace qel_video;

namespace
{

// Turns eight 16-bit sums into results. Its callers pack them with unsigned saturation, which
// supplies the clamp to 0..255 that ResampleResult does by hand.
inline __m128i Finish(__m128i sum, int16_t rounding, int16_t shift)
{
    sum = _mm_adds_epi16(sum, _mm_set1_epi16(rounding));
    // The shift is arithmetic, so a negative sum stays negative and the later pack makes it 0.
    return _mm_sra_epi16(sum, _mm_cvtsi32_si128(shift));
}

// ---------------------------------------------------------------- horizontal
// Columns are done in chunks: their first source samples and tap rows
// first, then every row of the chunk.
constexpr uint32_t kChunk = 256;

// Needs phases and srcWidth above zero: phases is a divisor, and clamping uses srcWidth - 1. Each
// chunk's columns are worked out once and reused by every row, with tables that stay the same size
// however wide the output is.
void HorizontalSsse3(const uint8_t* src, size_t srcPitch, uint32_t srcWidth, uint32_t rows,
                     uint8_t* dst, size_t dstPitch, uint32_t dstWidth, const int8_t* taps,
                     uint32_t phases, int16_t rounding, int16_t shift)
{
    // One Anchor runs through all chunks, since Next() must be called exactly once per output
    // column, in order.
    Anchor anchor(srcWidth, dstWidth);
    int32_t first[kChunk];
    // Each entry holds the 8 taps of an even column, then those of the odd column after it,
    // matching the pixel layout below. The alignment is required by _mm_load_si128.
    alignas(16) int8_t pairTaps[kChunk / 2][16];
    for (uint32_t c0 = 0; c0 < dstWidth; c0 += kChunk)
    {
        const uint32_t n = dstWidth - c0 < kChunk ? dstWidth - c0 : kChunk;
        for (uint32_t k = 0; k < n; ++k)
        {
            // Signed because the left edge goes below zero: anchor 0 gives -4. Adding 4 later
            // gives the anchor back.
            first[k] = int32_t(anchor.Next()) - 4;
            // The phase follows the absolute column, so it carries on across chunks: with 3
            // phases, column 256 uses row 1, not row 0.
            const int8_t* row = taps + size_t((c0 + k) % phases) * 8;
            for (int t = 0; t < 8; ++t)
                pairTaps[k / 2][(k % 2) * 8 + t] = row[t];
        }
        // The vector steps take groups of 8 columns whose samples all lie
        // inside the row; the others, and the tail, are done one by one.
        auto inside = [&](uint32_t k)
        { return first[k] >= 0 && first[k] + 8 <= int32_t(srcWidth); };
        for (uint32_t r = 0; r < rows; ++r)
        {
            const uint8_t* line = src + r * srcPitch;
            uint8_t* out = dst + r * dstPitch + c0;
            uint32_t k = 0;
            for (; k + 8 <= n; k += 8)
            {
                // Anchors never decrease, so testing the first and last column covers the six
                // between them.
                if (!inside(k) || !inside(k + 7))
                {
                    for (uint32_t m = k; m < k + 8; ++m)
                        out[m] = ResampleOne<8>(line, 1, srcWidth, uint32_t(first[m] + 4),
                                                pairTaps[m / 2] + (m % 2) * 8, rounding, shift);
                    continue;
                }
                __m128i products[4];
                for (int q = 0; q < 4; ++q)
                {
                    const uint32_t m = k + 2 * q;
                    const __m128i pixels =
                        _mm_unpacklo_epi64(Load8(line + first[m]), Load8(line + first[m + 1]));
                    // The operand order matters: pixels are taken as unsigned bytes, taps as
                    // signed. Each column yields four 16-bit pair sums.
                    products[q] = _mm_maddubs_epi16(
                        pixels, _mm_load_si128(reinterpret_cast<const __m128i*>(pairTaps[m / 2])));
                }
                // Two rounds of horizontal adds reduce four words per column to two, then one,
                // leaving columns k to k + 7 in order.
                const __m128i sum = _mm_hadds_epi16(_mm_hadds_epi16(products[0], products[1]),
                                                    _mm_hadds_epi16(products[2], products[3]));
                const __m128i result = Finish(sum, rounding, shift);
                Store8(out + k, _mm_packus_epi16(result, result));
            }
            // kChunk is a multiple of 8, so only the last chunk can leave columns here.
            for (; k < n; ++k)
                out[k] = ResampleOne<8>(line, 1, srcWidth, uint32_t(first[k] + 4),
                                        pairTaps[k / 2] + (k % 2) * 8, rounding, shift);
        }
    }
}

// ---------------------------------------------------------------- vertical
template <int kTaps>
void VerticalSsse3(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t srcRows,
                   uint8_t* dst, size_t dstPitch, uint32_t dstRows, const int8_t* taps,
                   uint32_t phases, int16_t rounding, int16_t shift)
{
    Anchor anchor(srcRows, dstRows);
    for (uint32_t i = 0; i < dstRows; ++i)
    {
        const uint32_t k = anchor.Next();
        const int8_t* row = taps + size_t(i % phases) * kTaps;
        const uint8_t* lines[kTaps];
        __m128i pairs[kTaps / 2];
        // Clamping the row indices repeats the edge rows, so the column loop needs no edge test.
        // With 8 taps and anchor 0 the rows are 0, 0, 0, 0, 0, 1, 2, 3.
        for (int t = 0; t < kTaps; ++t)
            lines[t] = src + ClampIndex(int64_t(k) - kTaps / 2 + t, srcRows) * srcPitch;
        // Puts two taps in each word, the first in the low byte, to match the interleaved rows.
        // Going through uint8_t stops a negative tap from overwriting its neighbour: -1 and 64
        // give 0x40FF.
        for (int t = 0; t < kTaps / 2; ++t)
            pairs[t] = _mm_set1_epi16(
                int16_t(uint16_t(uint8_t(row[2 * t])) | uint16_t(uint8_t(row[2 * t + 1])) << 8));
        uint8_t* out = dst + i * dstPitch;
        const uint32_t done = VectorSteps(
            width, 16,
            [&](uint32_t c)
            {
                // lo gathers columns c to c + 7 and hi the next eight; the final pack joins them
                // in that order.
                __m128i lo = _mm_setzero_si128(), hi = lo;
                for (int t = 0; t < kTaps / 2; ++t)
                {
                    const __m128i a = Load(lines[2 * t] + c), b = Load(lines[2 * t + 1] + c);
                    lo = _mm_adds_epi16(lo, _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), pairs[t]));
                    hi = _mm_adds_epi16(hi, _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), pairs[t]));
                }
                Store(out + c,
                      _mm_packus_epi16(Finish(lo, rounding, shift), Finish(hi, rounding, shift)));
            });
        // Here the step is srcPitch, so ResampleOne walks down column c with the same row
        // clamping.
        for (uint32_t c = done; c < width; ++c)
            out[c] = ResampleOne<kTaps>(src + c, srcPitch, srcRows, k, row, rounding, shift);
    }
}

} // namespace

QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal_SSSE3_)
{
    // Narrow outputs go to the plain form, as do zero phases or width, which HorizontalSsse3
    // cannot take.
    if (dstWidth < 64 || phases == 0 || srcWidth == 0)
        return QelResampleGeneralHorizontal_C_(src, srcPitch, srcWidth, rows, dst, dstPitch,
                                               dstWidth, taps, phases, rounding, shift);
    HorizontalSsse3(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth, taps, phases, rounding,
                    shift);
}

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical_SSSE3_)
{
    // Returns with dst untouched; otherwise the phase would divide by zero, or the last row index
    // would wrap.
    if (phases == 0 || srcRows == 0)
        return;
    VerticalSsse3<8>(src, srcPitch, width, srcRows, dst, dstPitch, dstRows, taps, phases, rounding,
                     shift);
}

// Tap rows are 4 long here, covering source rows anchor - 2 to anchor + 1.
QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical4_SSSE3_)
{
    if (phases == 0 || srcRows == 0)
        return;
    VerticalSsse3<4>(src, srcPitch, width, srcRows, dst, dstPitch, dstRows, taps, phases, rounding,
                     shift);
}

void qel_video::BilinearRowSsse3(const uint8_t* line, uint32_t srcWidth, uint8_t* out,
                                 uint32_t width, const int32_t* x0, const int32_t* fx,
                                 const BilinearColumns& columns)
{
    const __m128i round = _mm_set1_epi32(128);
    for (uint32_t g = 0; g < columns.groups; ++g)
    {
        const uint32_t j0 = 8 * g;
        // The last group may run past width, hence the limit on j1.
        if (columns.start[g] < 0)
        {
            const uint32_t j1 = j0 + 8 < width ? j0 + 8 : width;
            for (uint32_t j = j0; j < j1; ++j)
                out[j] = BilinearOne(line, srcWidth, x0[j], fx[j]);
            continue;
        }
        // A start of zero or more must leave a full window to read and eight outputs to write, as
        // neither is checked here.
        const __m128i window = Load(line + columns.start[g]);
        const __m128i* masks = reinterpret_cast<const __m128i*>(columns.masks + 32 * size_t(g));
        const __m128i* weights = reinterpret_cast<const __m128i*>(columns.weights + 16 * size_t(g));
        // Each 32-bit lane becomes left x (256 - fx) + right x fx. For 10 and 20 with fx 64 that
        // is 1920 + 1280 = 3200; adding 128 and shifting by 8 gives 13.
        __m128i lo = _mm_madd_epi16(_mm_shuffle_epi8(window, _mm_loadu_si128(masks)),
                                    _mm_loadu_si128(weights));
        __m128i hi = _mm_madd_epi16(_mm_shuffle_epi8(window, _mm_loadu_si128(masks + 1)),
                                    _mm_loadu_si128(weights + 1));
        // Sums reach 255 x 256 + 128 = 65408, too large for signed 16 bits, so they stay in 32-bit
        // lanes until shifted. The result is at most 255, so neither pack clips.
        lo = _mm_srli_epi32(_mm_add_epi32(lo, round), 8);
        hi = _mm_srli_epi32(_mm_add_epi32(hi, round), 8);
        const __m128i words = _mm_packs_epi32(lo, hi);
        Store8(out + j0, _mm_packus_epi16(words, words));
    }
    for (uint32_t j = 8 * columns.groups; j < width; ++j)
        out[j] = BilinearOne(line, srcWidth, x0[j], fx[j]);
}
