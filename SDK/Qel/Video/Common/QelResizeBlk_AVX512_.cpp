// AVX-512 forms of the low-pass 2:1 and the 16 to 1 block resizers (built
// with the foundation, byte and word, vector-length, byte-permute and byte
// dot-product flags; reached only when QelProcessorHasAvx512Vnni says the
// processor has them all). Each gives the plain form's bytes.
//
// Low-pass 2:1: output x of a row is a dot product of four bytes per source
// row: columns 2x - 1 .. 2x + 2, weighed 1 2 2 1 on the outer rows and
// 2 11 11 2 on the inner ones. A 64-byte load from column 2x - 1 holds in its
// 32-bit lanes the columns of outputs x, x + 2, ... x + 30; moved down a
// 16-bit lane it holds those of x + 1, ... x + 29 (its last lane runs past
// the load), so a step makes 31 outputs from one load per source row. One
// byte dot product per source row and lane set accumulates the outputs in
// 32-bit sums. With the weights taken four times over, (sum + 32) >> 6 is
// the second byte of 4 x sum + 128 (below 65,536), and one byte permute
// picks the outputs of both lane sets in order.
#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "QelResize.h"
#include "QelResizeInternal.h"

using namespace qel_video;

namespace
{

// The zero-masking forms of two intrinsics: GCC 12 builds the plain ones on
// an undefined vector that its own flow analysis then reports. With every
// mask bit set they are the same instructions.
inline __m512i PermuteBytes(__m512i index, __m512i x)
{
    return _mm512_maskz_permutexvar_epi8(~__mmask64(0), index, x);
}
inline __m256i Low256(__m512i x)
{
    return _mm512_maskz_extracti64x4_epi64(0xf, x, 0);
}

// Index tables of the byte and lane moves, made at compile time.
struct LpfTables
{
    alignas(64) int8_t up[64];        // bytes moved up one, byte 0 repeated
    alignas(64) int8_t down[64];      // bytes moved down one, byte 63 repeated
    alignas(64) int8_t merge[64];     // byte 1 of each lane of the even, then the odd sums
    alignas(64) int16_t nextLane[32]; // 16-bit lanes moved down one
};
constexpr LpfTables MakeLpfTables()
{
    LpfTables t{};
    for (int i = 0; i < 64; ++i)
    {
        t.up[i] = int8_t(i == 0 ? 0 : i - 1);
        t.down[i] = int8_t(i == 63 ? 63 : i + 1);
        // Output 2j of a step is lane j of the even sums (table index 4j + 1),
        // output 2j + 1 lane j of the odd sums (64 + 4j + 1); bytes 32 and up
        // are not stored.
        t.merge[i] = int8_t((i % 2) * 64 + 4 * ((i / 2) % 16) + 1);
    }
    for (int i = 0; i < 32; ++i)
        t.nextLane[i] = int16_t(i == 31 ? 31 : i + 1);
    return t;
}
constexpr LpfTables kLpfTables = MakeLpfTables();

struct LpfConstants
{
    __m512i outer, inner; // 4 x (1 2 2 1) and 4 x (2 11 11 2) per 32-bit lane
    __m512i round;        // 128 per lane
    __m512i up, down, nextLane, merge;
};

LpfConstants MakeLpfConstants()
{
    auto load = [](const void* p) { return _mm512_load_si512(p); };
    return {_mm512_set1_epi32(0x04080804), _mm512_set1_epi32(0x082c2c08), _mm512_set1_epi32(128),
            load(kLpfTables.up),           load(kLpfTables.down),         load(kLpfTables.nextLane),
            load(kLpfTables.merge)};
}

// Where a step stands in a row: the first step repeats column 0 in place of
// column -1, the last repeats column 2 x width - 1 in place of 2 x width;
// neither reads outside the row.
enum class LpfAt
{
    kMiddle,
    kFirst,
    kLast
};

struct LpfLanes
{
    __m512i even, odd;
};

// The lanes of outputs x .. x + 30 of one source row.
template <LpfAt kAt>
inline LpfLanes LpfLoadLanes(const uint8_t* row, size_t x, const LpfConstants& k)
{
    __m512i columns;
    if constexpr (kAt == LpfAt::kFirst)
        columns = PermuteBytes(k.up, _mm512_loadu_si512(row));
    else if constexpr (kAt == LpfAt::kLast)
        columns = PermuteBytes(k.down, _mm512_loadu_si512(row + 2 * x - 2));
    else
        columns = _mm512_loadu_si512(row + 2 * x - 1);
    // Kept in a register: folded into the lane move as a memory operand, the
    // (line-splitting) load would be issued twice.
    __asm__("" : "+v"(columns));
    return {columns, _mm512_permutexvar_epi16(k.nextLane, columns)};
}

template <typename F, int... kI> inline void Unrolled(F f, std::integer_sequence<int, kI...>)
{
    (f(std::integral_constant<int, kI>()), ...);
}

// Outputs x .. x + 30 of kRows output rows from their 2 x kRows + 2 source
// rows: source row i is row i - 2j of output row j (0 and 3 outer, 1 and 2
// inner), so each is loaded once for the (at most) two outputs it feeds.
template <int kRows, LpfAt kAt>
inline void LpfStep(const uint8_t* const* rows, uint8_t* out, size_t dstPitch, size_t x,
                    const LpfConstants& k)
{
    __m512i even[kRows], odd[kRows];
    Unrolled([&](auto j) { even[j] = odd[j] = k.round; }, std::make_integer_sequence<int, kRows>());
    Unrolled(
        [&](auto i)
        {
            const LpfLanes lanes = LpfLoadLanes<kAt>(rows[i], x, k);
            Unrolled(
                [&](auto j)
                {
                    constexpr int position = i - 2 * j;
                    if constexpr (position >= 0 && position <= 3)
                    {
                        const __m512i w = position == 0 || position == 3 ? k.outer : k.inner;
                        even[j] = _mm512_dpbusd_epi32(even[j], lanes.even, w);
                        odd[j] = _mm512_dpbusd_epi32(odd[j], lanes.odd, w);
                    }
                },
                std::make_integer_sequence<int, kRows>());
        },
        std::make_integer_sequence<int, 2 * kRows + 2>());
    Unrolled(
        [&](auto j)
        {
            const __m256i bytes = Low256(_mm512_permutex2var_epi8(even[j], k.merge, odd[j]));
            uint8_t* to = out + j * dstPitch + x;
            // 32 bytes: the last is written again by the next step, except at
            // the end of the row.
            if constexpr (kAt == LpfAt::kLast)
                _mm256_mask_storeu_epi8(to, 0x7fffffff, bytes);
            else
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), bytes);
        },
        std::make_integer_sequence<int, kRows>());
}

// Output rows y .. y + kRows - 1, width at least 32: the first step at 0,
// then every 31 outputs (the last of these no further than width - 33, the
// furthest whose load and 32-byte store stay in the row), then the last
// step at width - 31. With `ahead` (the next pass has as many rows, all
// inside the picture) each middle step also asks for the lines of its
// columns in the source rows of the next pass: the loads would otherwise
// wait on the second-level cache or memory, several rows at once, where the
// hardware's own prefetching keeps too little ahead of a step this dense.
template <int kRows>
inline void LpfRowsPass(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                        uint32_t width, uint32_t height, uint32_t y, bool above, bool below,
                        bool ahead, const LpfConstants& k)
{
    const uint8_t* rows[2 * kRows + 2];
    rows[0] = LpfSourceRows(src, srcPitch, y, height, above, below).r[0];
    for (int i = 1; i <= 2 * kRows; ++i)
        rows[i] = src + (2 * ptrdiff_t(y) + i - 1) * ptrdiff_t(srcPitch);
    rows[2 * kRows + 1] = LpfSourceRows(src, srcPitch, y + kRows - 1, height, above, below).r[3];
    uint8_t* out = dst + y * dstPitch;
    const uint32_t last = width - 31;
    // The next pass reads rows 2 .. 2 x kRows + 1 of this one 2 x kRows rows
    // further down (its first two are this pass's last two).
    const ptrdiff_t next = 2 * kRows * ptrdiff_t(srcPitch);
    LpfStep<kRows, LpfAt::kFirst>(rows, out, dstPitch, 0, k);
    for (uint32_t x = 31; x < last; x += 31)
    {
        const size_t at = x + 33 <= width ? x : width - 33;
        LpfStep<kRows, LpfAt::kMiddle>(rows, out, dstPitch, at, k);
        if (ahead)
            for (int i = 2; i < 2 * kRows + 2; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(rows[i] + next + 2 * at), _MM_HINT_T0);
    }
    LpfStep<kRows, LpfAt::kLast>(rows, out, dstPitch, last, k);
}

// ---------------------------------------------------------------- 16 to 1
// The vertical pass of 64 columns: each column's (a + 3 b) + (d + 3 c) by
// byte multiply-adds on the rows' interleaved bytes (at most 2,040), then
// (sum + 4) >> 3 as one multiply-high with rounding by 4,096; the pack
// undoes the interleave's order. The horizontal pass is one byte dot
// product per 32-bit lane (four columns, one output) with 32 96 96 32 and
// 128 to start: the sum stays below 65,536 and its second byte is
// (sum / 32 + 4) >> 3, the plain form's output.
struct Quarter
{
    __m512i pairs, round, taps, start, merge;
};

// Byte 1 of each 32-bit lane of the first, then of the second vector.
struct QuarterTables
{
    alignas(64) int8_t merge[64];
};
constexpr QuarterTables MakeQuarterTables()
{
    QuarterTables t{};
    for (int i = 0; i < 64; ++i)
        t.merge[i] = int8_t((i / 16) % 2 * 64 + 4 * (i % 16) + 1);
    return t;
}
constexpr QuarterTables kQuarterTables = MakeQuarterTables();

Quarter MakeQuarter()
{
    return {_mm512_set1_epi16(0x0301), _mm512_set1_epi16(4096), _mm512_set1_epi32(0x20606020),
            _mm512_set1_epi32(128), _mm512_load_si512(kQuarterTables.merge)};
}

// 16 outputs (as the second bytes of 32-bit lanes) from 64 columns of the
// four rows from s; the vertical pass goes to t. With a mask, only its
// columns are read and written.
template <bool kMasked>
inline __m512i QuarterStep(const uint8_t* s, size_t pitch, uint8_t* t, __mmask64 columns,
                           const Quarter& k)
{
    auto load = [&](const uint8_t* p)
    { return kMasked ? _mm512_maskz_loadu_epi8(columns, p) : _mm512_loadu_si512(p); };
    const __m512i a = load(s), b = load(s + pitch), c = load(s + 2 * pitch),
                  d = load(s + 3 * pitch);
    auto taps = [&](__m512i ab, __m512i dc)
    {
        const __m512i sum =
            _mm512_add_epi16(_mm512_maddubs_epi16(ab, k.pairs), _mm512_maddubs_epi16(dc, k.pairs));
        return _mm512_mulhrs_epi16(sum, k.round);
    };
    const __m512i lo = taps(_mm512_unpacklo_epi8(a, b), _mm512_unpacklo_epi8(d, c));
    const __m512i hi = taps(_mm512_unpackhi_epi8(a, b), _mm512_unpackhi_epi8(d, c));
    const __m512i vertical = _mm512_packus_epi16(lo, hi);
    if constexpr (kMasked)
        _mm512_mask_storeu_epi8(t, columns, vertical);
    else
        _mm512_storeu_si512(t, vertical);
    return _mm512_dpbusd_epi32(k.start, vertical, k.taps);
}

// Outputs x .. x + 31 of a row (with kMasked, the first `count` of them).
template <bool kMasked>
inline void QuarterOutputs(const uint8_t* s, size_t pitch, uint8_t* t, uint8_t* out, uint32_t count,
                           const Quarter& k)
{
    __mmask64 first = ~__mmask64(0), second = ~__mmask64(0);
    if constexpr (kMasked)
    {
        const uint32_t bytes = 4 * count;
        first = bytes >= 64 ? ~__mmask64(0) : (__mmask64(1) << bytes) - 1;
        second = bytes <= 64 ? 0 : (__mmask64(1) << (bytes - 64)) - 1;
    }
    const __m512i low = QuarterStep<kMasked>(s, pitch, t, first, k);
    const __m512i high = QuarterStep<kMasked>(s + 64, pitch, t + 64, second, k);
    const __m256i bytes = Low256(_mm512_permutex2var_epi8(low, k.merge, high));
    if constexpr (kMasked)
        _mm256_mask_storeu_epi8(out, (__mmask32(1) << count) - 1, bytes);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

} // namespace

QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AVX512_)
{
    if (width < 32)
    {
        // Narrower than one load: the AVX2 form (which the processor has).
        QelLpfResizeBlk4To1_AVX2_(src, srcPitch, dst, dstPitch, width, height, rowAbovePresent,
                                  rowBelowPresent);
        return;
    }
    const bool above = rowAbovePresent != 0, below = rowBelowPresent != 0;
    const LpfConstants k = MakeLpfConstants();
    // Four output rows at a time: their ten source rows are loaded once each
    // (one row at a time would load sixteen). Then pairs and a last row.
    // A pass asks for the rows of the next only where that is a four-row
    // pass too and all its rows are inside the picture.
    uint32_t y = 0;
    for (; y + 4 <= height; y += 4)
        LpfRowsPass<4>(src, srcPitch, dst, dstPitch, width, height, y, above, below, y + 8 < height,
                       k);
    for (; y + 2 <= height; y += 2)
        LpfRowsPass<2>(src, srcPitch, dst, dstPitch, width, height, y, above, below, false, k);
    if (y < height)
        LpfRowsPass<1>(src, srcPitch, dst, dstPitch, width, height, y, above, below, false, k);
}

QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AVX512_)
{
    const Quarter k = MakeQuarter();
    const size_t scratchPitch = 4 * size_t(width);
    // 32 outputs a step; the rest of a row (below 32) with masks, which read
    // and write nothing outside it.
    const uint32_t whole = width & ~31u, rest = width - whole;
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* s = src + 4 * size_t(y) * srcPitch;
        uint8_t* t = scratch + y * scratchPitch;
        uint8_t* out = dst + y * dstPitch;
        // Each step also asks for the lines of its columns in the four source
        // rows of the next output row: on a picture that has left the
        // second-level cache the loads of four rows at once would otherwise
        // wait on memory, the hardware's own prefetching keeping too little
        // ahead.
        const bool ahead = y + 1 < height;
        const uint8_t* next = ahead ? s + 4 * srcPitch : s;
        for (uint32_t x = 0; x < whole; x += 32)
        {
            QuarterOutputs<false>(s + 4 * size_t(x), srcPitch, t + 4 * size_t(x), out + x, 32, k);
            if (ahead)
                for (int i = 0; i < 4; ++i)
                {
                    const char* p =
                        reinterpret_cast<const char*>(next + i * srcPitch + 4 * size_t(x));
                    _mm_prefetch(p, _MM_HINT_T0);
                    _mm_prefetch(p + 64, _MM_HINT_T0);
                }
        }
        if (rest != 0)
            QuarterOutputs<true>(s + 4 * size_t(whole), srcPitch, t + 4 * size_t(whole),
                                 out + whole, rest, k);
    }
}
