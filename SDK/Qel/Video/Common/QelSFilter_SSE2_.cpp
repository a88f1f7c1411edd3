// SSE2 forms of the spatial filters: 16-bit lanes (no sum exceeds 65,408),
// the ends of each row and what the vector steps leave through the plain
// rules, so every form gives the plain form's bytes.
#include <emmintrin.h>

#include "QelOptFnsSimdInternal.h"
#include "QelSFilter.h"
#include "QelSFilterInternal.h"

using namespace qel_video;

namespace
{

// Low-passes or sharpens a plane eight columns at a time in 16-bit lanes. The two 3 x 3 forms hand
// Lpf3x3RowSse2 to the shared Lpf3x3Walk, which picks the neighbour rows and finishes the columns
// the row kernel leaves. The 5 x 5 form first stores horizontal sums of 5 in the scratch, then
// slides a 5-row window down each group of columns. The sharpener needs the complete whole-frame
// low-pass before its first output row, since each pixel uses three low-pass rows. Sizes and
// strengths that do not suit the lanes go to the plain forms.
inline __m128i Widen8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(Load8(p), _mm_setzero_si128());
}

// Sum of three neighbouring pixels (j - 1, j, j + 1) for 8 columns.
inline __m128i Sum3(const uint8_t* row, size_t j)
{
    // Reads bytes j - 1 to j + 8, so a step needs one readable pixel on each side of its 8
    // columns. A lane holds at most 765.
    return _mm_add_epi16(_mm_add_epi16(Widen8(row + j - 1), Widen8(row + j)), Widen8(row + j + 1));
}

// Interior columns [1, width - 1) of one row, 8 at a time; returns the
// columns done (from column 1).
uint32_t Lpf3x3RowSse2(const uint8_t* a, const uint8_t* c, const uint8_t* b, uint8_t* out,
                       uint32_t width)
{
    // Lpf3x3Walk calls this only for widths above 2, so width - 2 cannot wrap. Step offsets count
    // from column 1.
    return VectorSteps(
        width - 2, 8,
        [&](uint32_t k)
        {
            const size_t j = k + 1;
            __m128i sum;
            if (a != nullptr && b != nullptr)
            {
                // 1 1 1 / 1 8 1 / 1 1 1, + 8 >> 4
                sum = _mm_add_epi16(_mm_add_epi16(Sum3(a, j), Sum3(b, j)), Sum3(c, j));
                // Sum3 already counted the centre once, so adding 8 times and taking one away
                // leaves weight 8. With every pixel at 100: 900 + 800 - 100 = 1600, and (1600 + 8)
                // >> 4 = 100.
                sum = _mm_add_epi16(sum, _mm_slli_epi16(Widen8(c + j), 3));
                sum = _mm_srli_epi16(
                    _mm_add_epi16(_mm_sub_epi16(sum, Widen8(c + j)), _mm_set1_epi16(8)), 4);
            }
            else
            {
                // 1 4 1 / 0 2 0, + 4 >> 3
                const uint8_t* n = a != nullptr ? a : b;
                // The three-pixel sum plus three more centres gives 1 4 1. A band of at least 2
                // rows leaves every row one neighbour, so n is never null here.
                const __m128i centre = Widen8(c + j);
                sum = _mm_add_epi16(Sum3(c, j), _mm_add_epi16(_mm_slli_epi16(centre, 1), centre));
                sum = _mm_add_epi16(sum, _mm_slli_epi16(Widen8(n + j), 1));
                sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(4)), 3);
            }
            Store8(out + j, _mm_packus_epi16(sum, sum));
        });
}

} // namespace

QEL_LPF3X3_FORM(QelLpf3x3_SSE2_)
{
    // False selects the band's own edge rules: one-sided rows are filtered too, and row ends go
    // through Lpf3x3Ends.
    Lpf3x3Walk(src, srcPitch, width, height, dst, dstPitch, rowAbovePresent != 0,
               rowBelowPresent != 0, false, Lpf3x3RowSse2);
}

QEL_LPF3X3_FORM(QelLpf3x3WholeFrame_SSE2_)
{
    Lpf3x3Walk(src, srcPitch, width, height, dst, dstPitch, rowAbovePresent != 0,
               rowBelowPresent != 0, true, Lpf3x3RowSse2);
}

QEL_LPF5X5_FORM(QelLpf5x5VariableStrength_SSE2_)
{
    // Strength 0 copies; above 10 the 16-bit weights would wrap.
    if (height < 2 || strength == 0 || strength > 10)
        return QelLpf5x5VariableStrength_C_(src, srcPitch, width, height, dst, dstPitch, scratch,
                                            columnsLeftPresent, columnsRightPresent,
                                            rowsAbovePresent, rowsBelowPresent, strength);
    // The bounds are signed, so a small band gives an empty range rather than a wrapped one: 3
    // rows without neighbours give r0 = 2 and r1 = 1, and every row is copied.
    const Lpf5x5Area area =
        Lpf5x5Filtered(width, height, columnsLeftPresent != 0, columnsRightPresent != 0,
                       rowsAbovePresent != 0, rowsBelowPresent != 0);
    // Unfiltered rows, and the unfiltered columns of filtered rows, as they are.
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* row = src + y * srcPitch;
        uint8_t* out = dst + y * dstPitch;
        if (y < area.r0 || y >= area.r1)
            CopyRows(row, srcPitch, out, dstPitch, width, 1);
        else
            for (uint32_t x = 0; x < width; ++x)
                if (x < area.c0 || x >= area.c1)
                    out[x] = row[x];
    }
    if (area.r0 >= area.r1 || area.c0 >= area.c1)
        return;
    // Horizontal sums of 5 of rows r0 - 2 .. r1 + 1, groups of 8 columns
    // from column 0, in the scratch (16 bytes a group).
    const uint32_t groups = (width + 7) / 8;
    const size_t rowBytes = size_t(groups) * 16;
    // The aligned loads and stores below fault on an address that is not a multiple of 16;
    // rounding up can use 15 bytes of the scratch.
    uint8_t* sums =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(scratch) + 15) & ~uintptr_t(15));
    // Line k of the scratch holds source row first + k, and first is -2 when the rows above are
    // present. The row offset must therefore stay signed.
    const int64_t first = area.r0 - 2, rows = area.r1 - area.r0 + 4;
    for (int64_t k = 0; k < rows; ++k)
    {
        const uint8_t* row = src + (first + k) * ptrdiff_t(srcPitch);
        __m128i* out = reinterpret_cast<__m128i*>(sums + size_t(k) * rowBytes);
        for (uint32_t g = 0; g < groups; ++g)
        {
            const uint8_t* p = row + 8 * size_t(g);
            __m128i s = _mm_add_epi16(Widen8(p - 2), Widen8(p - 1));
            s = _mm_add_epi16(s, _mm_add_epi16(Widen8(p), Widen8(p + 1)));
            _mm_store_si128(out + g, _mm_add_epi16(s, Widen8(p + 2)));
        }
    }
    // A 5-row window slides down each group: out = (s S + (256 - 25 s)
    // centre + 128) >> 8 with S the 25-pixel sum.
    const __m128i weight = _mm_set1_epi16(int16_t(strength));
    // The window includes the centre, so its extra weight is 256 - 25 s, not 256 - 24 s. At s = 10
    // with every pixel 255: 6375 x 10 + 255 x 6 + 128 = 65408, which still fits an unsigned lane.
    const __m128i centreWeight = _mm_set1_epi16(int16_t(256 - 25 * strength));
    const __m128i round = _mm_set1_epi16(128);
    for (uint32_t g = 0; g < groups; ++g)
    {
        auto line = [&](int64_t k) {
            return _mm_load_si128(reinterpret_cast<const __m128i*>(sums + size_t(k) * rowBytes) +
                                  g);
        };
        __m128i window = _mm_add_epi16(_mm_add_epi16(line(0), line(1)),
                                       _mm_add_epi16(_mm_add_epi16(line(2), line(3)), line(4)));
        const int64_t x0 = 8 * int64_t(g);
        // With width 20 and no side columns, [2, 18) is filtered: group 1 is whole, while groups 0
        // and 2 are only partly stored.
        const bool whole = x0 >= area.c0 && x0 + 8 <= area.c1;
        for (int64_t y = area.r0; y < area.r1; ++y)
        {
            const int64_t k = y - first;
            if (y > area.r0)
                window = _mm_add_epi16(_mm_sub_epi16(window, line(k - 3)), line(k + 2));
            const uint8_t* centre = src + y * ptrdiff_t(srcPitch) + x0;
            __m128i v = _mm_add_epi16(_mm_mullo_epi16(window, weight),
                                      _mm_mullo_epi16(Widen8(centre), centreWeight));
            // The shift must be logical, since sums above 32767 would count as negative in an
            // arithmetic one.
            v = _mm_srli_epi16(_mm_add_epi16(v, round), 8);
            v = _mm_packus_epi16(v, v);
            uint8_t* out = dst + y * ptrdiff_t(dstPitch);
            if (whole)
            {
                Store8(out + x0, v);
                continue;
            }
            // A partial group goes through a buffer so that columns already copied, or beyond the
            // width, are not overwritten.
            alignas(16) uint8_t bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes), v);
            for (int64_t x = x0; x < x0 + 8; ++x)
                if (x >= area.c0 && x < area.c1)
                    out[x] = bytes[x - x0];
        }
    }
}

QEL_SHARPEN_FORM(QelSharpen_SSE2_)
{
    if (width < 24 || height <= 2)
        return QelSharpen_C_(src, srcPitch, width, height, lowPass, lowPassPitch, dst, dstPitch,
                             shift);
    QelLpf3x3WholeFrame_SSE2_(src, srcPitch, width, height, lowPass, lowPassPitch, 0, 0);
    shift = SharpenShift(shift);
    // A 16-bit arithmetic shift by 16 leaves only the sign, 0 or -1, just as the plain rule does
    // with its limit of 31.
    const __m128i count = _mm_cvtsi32_si128(int(shift < 16 ? shift : 16));
    CopyRows(src, srcPitch, dst, dstPitch, width, 1);
    CopyRows(src + (height - 1) * srcPitch, srcPitch, dst + (height - 1) * dstPitch, dstPitch,
             width, 1);
    for (uint32_t y = 1; y + 1 < height; ++y)
    {
        const uint8_t* s = src + y * srcPitch;
        const uint8_t* l = lowPass + y * lowPassPitch;
        uint8_t* out = dst + y * dstPitch;
        const uint8_t first = s[0], last = s[width - 1];
        // No overlapping steps: in place, a step would read what the one
        // before it wrote.
        uint32_t done = 0;
        // Width 30 has 28 interior columns: three steps do columns 1 to 24 and the plain rule does
        // 25 to 28.
        for (; done + 8 <= width - 2; done += 8)
        {
            {
                const size_t x = done + 1;
                const __m128i around = _mm_add_epi16(
                    _mm_add_epi16(Sum3(l - lowPassPitch, x), Sum3(l + lowPassPitch, x)),
                    _mm_add_epi16(Widen8(l + x - 1), Widen8(l + x + 1)));
                // The term lies within +-2040. With L = 100, neighbours of 90 and shift 2, it is
                // 80 >> 2 = 20, so a source of 110 becomes 130; the pack clamps to 0..255.
                const __m128i high = _mm_sub_epi16(_mm_slli_epi16(Widen8(l + x), 3), around);
                const __m128i v = _mm_add_epi16(_mm_sra_epi16(high, count), Widen8(s + x));
                Store8(out + x, _mm_packus_epi16(v, v));
            }
        }
        for (uint32_t x = 1 + done; x + 1 < width; ++x)
            out[x] = SharpenPixel(l + x, lowPassPitch, s[x], shift);
        out[0] = first;
        out[width - 1] = last;
    }
}
