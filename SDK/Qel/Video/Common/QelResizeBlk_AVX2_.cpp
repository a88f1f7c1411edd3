// AVX2 forms of the block resizers (built with -mavx2, reached only when
// the processor has it). Each gives the plain form's bytes: the byte
// multiply-adds take weights of at most 13 per pair (sums far below 32,767),
// the 16 to 9 sums are taken in 32-bit lanes.
#include <immintrin.h>

#include "QelOptFnsAvx2Internal.h"
#include "QelResize.h"
#include "QelResizeInternal.h"

using namespace qel_video;

namespace
{

inline __m256i Pairs(int8_t a, int8_t b)
{
    return _mm256_set1_epi16(int16_t(uint16_t(uint8_t(a)) | uint16_t(uint8_t(b)) << 8));
}

// 16 outputs of a low-pass 2:1 row from x: per source row, columns 2x - 1,
// 2x (one load) and 2x + 1, 2x + 2 (the next) times their weights. Two
// output rows at a time share the loads of the two rows between them.
struct LpfLoads
{
    __m256i left, right;
};
inline LpfLoads LpfLoad(const uint8_t* row, size_t x)
{
    return {Load32(row + 2 * x - 1), Load32(row + 2 * x + 1)};
}
// The first 16 outputs: column -1 is column 0, so the left load is the row
// from column 0 moved up a byte with column 0 repeated below it.
inline LpfLoads LpfLoadFirst(const uint8_t* row, size_t)
{
    const __m256i v = Load32(row);
    const __m256i up = _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 15);
    const __m256i first = _mm256_and_si256(v, _mm256_setr_epi64x(0xff, 0, 0, 0));
    return {_mm256_or_si256(up, first), Load32(row + 1)};
}
// The last 16 outputs (x = width - 16): column 2 x width is column 2 x
// width - 1, so the right load is the row's last 32 bytes moved down a byte
// with the last column repeated above it. Nothing past the row is read.
inline LpfLoads LpfLoadLast(const uint8_t* row, size_t x)
{
    const __m256i v = Load32(row + 2 * x);
    const __m256i down = _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 1);
    const __m256i last =
        _mm256_and_si256(v, _mm256_setr_epi64x(0, 0, 0, int64_t(0xff00000000000000ull)));
    return {Load32(row + 2 * x - 1), _mm256_or_si256(down, last)};
}
inline __m256i LpfTaps(const LpfLoads& l, bool inner)
{
    const __m256i outerL = Pairs(1, 2), outerR = Pairs(2, 1);
    const __m256i innerL = Pairs(2, 11), innerR = Pairs(11, 2);
    return _mm256_add_epi16(_mm256_maddubs_epi16(l.left, inner ? innerL : outerL),
                            _mm256_maddubs_epi16(l.right, inner ? innerR : outerR));
}
// The 16 outputs of rows a .. d as words: the sum stays below 16,384, so
// (sum + 32) >> 6 is one multiply-high with rounding by 512.
inline __m256i LpfWords(const LpfLoads& a, const LpfLoads& b, const LpfLoads& c, const LpfLoads& d)
{
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(LpfTaps(a, false), LpfTaps(b, true)),
                                         _mm256_add_epi16(LpfTaps(c, true), LpfTaps(d, false)));
    return _mm256_mulhrs_epi16(sum, _mm256_set1_epi16(512));
}
// 16 outputs of one output row from x, each source row loaded by `load`.
template <typename Loader>
inline void LpfStep(const LpfRows& rows, uint8_t* out, size_t x, Loader load)
{
    const __m256i w =
        LpfWords(load(rows.r[0], x), load(rows.r[1], x), load(rows.r[2], x), load(rows.r[3], x));
    Store(out + x,
          _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08)));
}
// Rows of the next output row: its first two are this one's last two. The
// two rows' outputs are packed together.
template <typename Loader>
inline void LpfStep2(const LpfRows& rows, const LpfRows& next, uint8_t* out, uint8_t* nextOut,
                     size_t x, Loader load)
{
    const LpfLoads c = load(rows.r[2], x), d = load(rows.r[3], x);
    const __m256i w0 = LpfWords(load(rows.r[0], x), load(rows.r[1], x), c, d);
    const __m256i w1 = LpfWords(c, d, load(next.r[2], x), load(next.r[3], x));
    const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(w0, w1), 0xd8);
    Store(out + x, _mm256_castsi256_si128(both));
    Store(nextOut + x, _mm256_extracti128_si256(both, 1));
}

// 48 outputs (16 tiles, 64 source bytes) of a 16 to 9 row, as three
// vectors of 16 word sums. Output k of a tile pairs P and Q columns (a, b):
// (0, 1), (1, 2), (3, 2) for k = 0, 1, 2. Each 128-bit lane makes 8 outputs
// from a 16-byte window of P and of Q; byte multiply-adds take the pairs.
// The weights above 127 of the edge rows are split: 177 = 128 + 49 on
// column a, and the second output's 107 a + 107 b = 128 a - 21 a + 107 b
// (each multiply-add then stays below 32,768). The sums reach 65,408 and are
// taken modulo 2^16, which the final logical shift reads exactly.
constexpr int kLanes16To9 = 6;
// First output and window start (bytes from the first tile) of each lane;
// no window reads past the 16 tiles.
constexpr int kLaneOutput[kLanes16To9] = {0, 8, 16, 24, 32, 40};
constexpr int kLaneWindow[kLanes16To9] = {0, 8, 20, 32, 40, 48};

struct Tables16To9
{
    __m256i pairs[3];   // pshufb control: the (a, b) bytes of each output
    __m256i low[3];     // 0x00ff where column a takes 128, else 0 (middle rows)
    __m256i weightP[3]; // (a, b) weights of P
    __m256i weightQ[3]; // (a, b) weights of Q
};

inline Tables16To9 MakeTables16To9(bool middle)
{
    static const int a[3] = {0, 1, 3}, b[3] = {1, 2, 2};
    // Weights of (a, b) in P and Q, and the 128 taken out of P's a.
    static const int edgeP[3][2] = {{49, 36}, {-21, 107}, {49, 36}};
    static const int edgeQ[3][2] = {{36, 7}, {21, 21}, {36, 7}};
    static const int middleW[3][2] = {{107, 21}, {64, 64}, {107, 21}};
    alignas(32) int8_t pairs[3][32], wp[3][32], wq[3][32];
    alignas(32) int16_t low[3][16];
    for (int lane = 0; lane < kLanes16To9; ++lane)
        for (int i = 0; i < 8; ++i)
        {
            const int out = kLaneOutput[lane] + i, tile = out / 3, k = out % 3;
            const int g = lane / 2, byte = (lane % 2) * 16 + 2 * i;
            pairs[g][byte] = int8_t(4 * tile + a[k] - kLaneWindow[lane]);
            pairs[g][byte + 1] = int8_t(4 * tile + b[k] - kLaneWindow[lane]);
            for (int j = 0; j < 2; ++j)
            {
                wp[g][byte + j] = int8_t(middle ? middleW[k][j] : edgeP[k][j]);
                wq[g][byte + j] = int8_t(middle ? middleW[k][j] : edgeQ[k][j]);
            }
            low[g][(lane % 2) * 8 + i] = int16_t(middle ? 0 : 0xff);
        }
    Tables16To9 t;
    for (int g = 0; g < 3; ++g)
    {
        t.pairs[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs[g]));
        t.low[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low[g]));
        t.weightP[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(wp[g]));
        t.weightQ[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(wq[g]));
    }
    return t;
}

// The two windows of group g (lanes 2g and 2g + 1) of a row.
inline __m256i Windows16To9(const uint8_t* row, int g)
{
    const __m256i lo = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kLaneWindow[2 * g])));
    const __m256i hi = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kLaneWindow[2 * g + 1])));
    return _mm256_blend_epi32(lo, hi, 0xf0);
}

template <bool kMiddle>
inline __m256i Group16To9(const uint8_t* p, const uint8_t* q, const Tables16To9& t, int g)
{
    const __m256i pp = _mm256_shuffle_epi8(Windows16To9(p, g), t.pairs[g]);
    const __m256i qp = _mm256_shuffle_epi8(Windows16To9(q, g), t.pairs[g]);
    __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(pp, t.weightP[g]),
                                   _mm256_maddubs_epi16(qp, t.weightQ[g]));
    if (!kMiddle)
        sum = _mm256_add_epi16(sum, _mm256_slli_epi16(_mm256_and_si256(pp, t.low[g]), 7));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

template <bool kMiddle>
inline void Tile16To9Step(const uint8_t* p, const uint8_t* q, uint8_t* out, const Tables16To9& t)
{
    const __m256i w0 = Group16To9<kMiddle>(p, q, t, 0);
    const __m256i w1 = Group16To9<kMiddle>(p, q, t, 1);
    const __m256i w2 = Group16To9<kMiddle>(p, q, t, 2);
    Store32(out, _mm256_permute4x64_epi64(_mm256_packus_epi16(w0, w1), 0xd8));
    Store(out + 32,
          _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(w2, w2), 0x08)));
}

} // namespace

QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AVX2_)
{
    const bool above = rowAbovePresent != 0, below = rowBelowPresent != 0;
    if (width < 17)
    {
        // Narrower than the edge steps (each reads 33 source columns from
        // its end of the row): the plain rule.
        for (uint32_t y = 0; y < height; ++y)
        {
            const LpfRows rows = LpfSourceRows(src, srcPitch, y, height, above, below);
            for (uint32_t x = 0; x < width; ++x)
                dst[y * dstPitch + x] = LpfPixel(rows, x, width);
        }
        return;
    }
    // Every output by vector steps, without a branch inside the row: the
    // first and the last step stand in the missing edge columns (below 32
    // outputs they overlap), the ones between (outputs 16 .. width - 17, the
    // last of them overlapping) have all their columns.
    const uint32_t last = width - 16;
    auto row = [&](auto step)
    {
        step(0, [](const uint8_t* r, size_t x) { return LpfLoadFirst(r, x); });
        for (uint32_t x = 16; x < last; x += 16)
            step(x + 16 <= last ? x : last - 16,
                 [](const uint8_t* r, size_t x) { return LpfLoad(r, x); });
        step(last, [](const uint8_t* r, size_t x) { return LpfLoadLast(r, x); });
    };
    uint32_t y = 0;
    for (; y + 1 < height; y += 2)
    {
        const LpfRows rows = LpfSourceRows(src, srcPitch, y, height, above, below);
        const LpfRows next = LpfSourceRows(src, srcPitch, y + 1, height, above, below);
        uint8_t* out = dst + y * dstPitch;
        row([&](size_t x, auto load) { LpfStep2(rows, next, out, out + dstPitch, x, load); });
    }
    if (y < height)
    {
        const LpfRows rows = LpfSourceRows(src, srcPitch, y, height, above, below);
        row([&](size_t x, auto load) { LpfStep(rows, dst + y * dstPitch, x, load); });
    }
}

QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AVX2_)
{
    const size_t scratchPitch = 4 * size_t(width);
    const __m256i weights = Pairs(1, 3), four = _mm256_set1_epi16(4);
    const __m256i taps = _mm256_set1_epi32(0x01030301);
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // 32 columns of the vertical pass, kept in the scratch as the plain form
    // leaves it.
    auto vertical = [&](const uint8_t* s0, uint8_t* t)
    {
        const __m256i a = Load32(s0), b = Load32(s0 + srcPitch), e = Load32(s0 + 2 * srcPitch),
                      d = Load32(s0 + 3 * srcPitch);
        // (a + 3 b) + (d + 3 e) per column.
        __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), weights),
                                      _mm256_maddubs_epi16(_mm256_unpacklo_epi8(d, e), weights));
        __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), weights),
                                      _mm256_maddubs_epi16(_mm256_unpackhi_epi8(d, e), weights));
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, four), 3);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, four), 3);
        const __m256i column = _mm256_packus_epi16(lo, hi);
        Store32(t, column);
        return column;
    };
    // Each step: 64 columns down, then their 16 outputs across while the
    // columns are still in registers.
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* s0 = src + 4 * size_t(y) * srcPitch;
        uint8_t* t = scratch + y * scratchPitch;
        uint8_t* out = dst + y * dstPitch;
        const uint32_t done =
            VectorSteps(width, 16,
                        [&](uint32_t x)
                        {
                            const size_t c = 4 * size_t(x);
                            const __m256i m0 = _mm256_maddubs_epi16(vertical(s0 + c, t + c), taps);
                            const __m256i m1 =
                                _mm256_maddubs_epi16(vertical(s0 + c + 32, t + c + 32), taps);
                            // Outputs 0-3, 8-11 | 4-7, 12-15.
                            __m256i sum = _mm256_hadd_epi16(m0, m1);
                            sum = _mm256_srli_epi16(_mm256_add_epi16(sum, four), 3);
                            const __m256i bytes =
                                _mm256_permutevar8x32_epi32(_mm256_packus_epi16(sum, sum), inOrder);
                            Store(out + x, _mm256_castsi256_si128(bytes));
                        });
        Vertical1331Row(s0, srcPitch, t, 4 * done, 4 * width);
        Horizontal1331Row(t, out, done, width);
    }
}

QEL_RESIZE_FORM(QelResizeBlk16To9_AVX2_)
{
    const Tables16To9 edge = MakeTables16To9(false), middle = MakeTables16To9(true);
    Tile16To9Walk(src, srcPitch, dst, dstPitch, width, height, 16,
                  [&](const uint8_t* p, const uint8_t* q, uint8_t* out, bool isMiddle)
                  {
                      if (isMiddle)
                          Tile16To9Step<true>(p, q, out, middle);
                      else
                          Tile16To9Step<false>(p, q, out, edge);
                  });
}

QEL_RESIZE_FORM(QelResizeBlk4To1_AVX2_)
{
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* r0 = src + 2 * size_t(y) * srcPitch;
        const uint8_t* r1 = r0 + srcPitch;
        uint8_t* out = dst + y * dstPitch;
        const uint32_t done = VectorSteps(
            width, 16,
            [&](uint32_t x)
            {
                __m256i sum =
                    _mm256_add_epi16(_mm256_maddubs_epi16(Load32(r0 + 2 * size_t(x)), ones),
                                     _mm256_maddubs_epi16(Load32(r1 + 2 * size_t(x)), ones));
                sum = _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
                const __m256i bytes = _mm256_packus_epi16(sum, sum);
                Store(out + x, _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
            });
        Mean2x2Row(r0, r1, out, done, width);
    }
}
