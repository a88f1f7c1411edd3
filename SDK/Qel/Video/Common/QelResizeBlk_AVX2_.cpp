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
// 2x (one load) and 2x + 1, 2x + 2 (the next) times their weights.
inline void LpfStep(const LpfRows& rows, uint8_t* out, size_t x)
{
    const __m256i outerL = Pairs(1, 2), outerR = Pairs(2, 1);
    const __m256i innerL = Pairs(2, 11), innerR = Pairs(11, 2);
    __m256i sum = _mm256_set1_epi16(32);
    for (int r = 0; r < 4; ++r)
    {
        const uint8_t* p = rows.r[r] + 2 * x;
        const bool inner = r == 1 || r == 2;
        sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(Load32(p - 1), inner ? innerL : outerL));
        sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(Load32(p + 1), inner ? innerR : outerR));
    }
    const __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(sum, 6), sum);
    Store(out + x, _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
}

// 24 outputs (8 tiles) of a 16 to 9 row: per tile, the column pairs (P, Q)
// as words times the weights of the outputs that use them; D holds out0's
// first part, side[1], middle[2] and out2's first part, E the rest.
struct Weights16To9
{
    __m256i d, e;
};

inline __m256i Tiles(__m256i pq, const Weights16To9& w)
{
    const __m256i d = _mm256_madd_epi16(pq, w.d), e = _mm256_madd_epi16(pq, w.e);
    const __m256i first = _mm256_and_si256(d, _mm256_setr_epi32(-1, 0, 0, 0, -1, 0, 0, 0));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(first, e), _mm256_srli_si256(d, 4));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
}

inline void Tile16To9Step(const uint8_t* p, const uint8_t* q, uint8_t* out, const Weights16To9& w)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i vp = Load32(p), vq = Load32(q);
    const __m256i lo = _mm256_unpacklo_epi8(vp, vq), hi = _mm256_unpackhi_epi8(vp, vq);
    // Each 128-bit lane holds one tile: tiles 0 | 4, 1 | 5, 2 | 6, 3 | 7.
    const __m256i t04 = Tiles(_mm256_unpacklo_epi8(lo, zero), w);
    const __m256i t15 = Tiles(_mm256_unpackhi_epi8(lo, zero), w);
    const __m256i t26 = Tiles(_mm256_unpacklo_epi8(hi, zero), w);
    const __m256i t37 = Tiles(_mm256_unpackhi_epi8(hi, zero), w);
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(t04, t15), _mm256_packs_epi32(t26, t37));
    // Per lane four tiles of three bytes and a gap: close the gaps, then the lanes.
    const __m256i close = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, close),
                                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    Store(out, _mm256_castsi256_si128(packed));
    Store8(out + 16, _mm256_extracti128_si256(packed, 1));
}

} // namespace

QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_AVX2_)
{
    for (uint32_t y = 0; y < height; ++y)
    {
        const LpfRows rows =
            LpfSourceRows(src, srcPitch, y, height, rowAbovePresent != 0, rowBelowPresent != 0);
        uint8_t* out = dst + y * dstPitch;
        // Outputs 1 .. width - 2 have all their columns; the two ends and a
        // row too short for a step use the plain rule.
        const uint32_t done =
            width > 2 ? VectorSteps(width - 2, 16, [&](uint32_t k) { LpfStep(rows, out, k + 1); })
                      : 0;
        out[0] = LpfPixel(rows, 0, width);
        for (uint32_t x = 1 + done; x < width; ++x)
            out[x] = LpfPixel(rows, x, width);
    }
}

QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_AVX2_)
{
    const size_t scratchPitch = 4 * size_t(width);
    const __m256i weights = Pairs(1, 3), four = _mm256_set1_epi16(4);
    const __m256i taps = _mm256_set1_epi32(0x01030301);
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Row by row: each scratch row is read back while it is still in the
    // cache (the passes do not depend on each other's order).
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* s0 = src + 4 * size_t(y) * srcPitch;
        uint8_t* t = scratch + y * scratchPitch;
        const uint32_t columns = VectorSteps(
            4 * width, 32,
            [&](uint32_t c)
            {
                const __m256i a = Load32(s0 + c), b = Load32(s0 + srcPitch + c),
                              e = Load32(s0 + 2 * srcPitch + c), d = Load32(s0 + 3 * srcPitch + c);
                // (a + 3 b) + (d + 3 e) per column.
                __m256i lo =
                    _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), weights),
                                     _mm256_maddubs_epi16(_mm256_unpacklo_epi8(d, e), weights));
                __m256i hi =
                    _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), weights),
                                     _mm256_maddubs_epi16(_mm256_unpackhi_epi8(d, e), weights));
                lo = _mm256_srli_epi16(_mm256_add_epi16(lo, four), 3);
                hi = _mm256_srli_epi16(_mm256_add_epi16(hi, four), 3);
                Store32(t + c, _mm256_packus_epi16(lo, hi));
            });
        Vertical1331Row(s0, srcPitch, t, columns, 4 * width);
        uint8_t* out = dst + y * dstPitch;
        const uint32_t done = VectorSteps(
            width, 16,
            [&](uint32_t x)
            {
                const __m256i m0 = _mm256_maddubs_epi16(Load32(t + 4 * size_t(x)), taps);
                const __m256i m1 = _mm256_maddubs_epi16(Load32(t + 4 * size_t(x) + 32), taps);
                // Outputs 0-3, 8-11 | 4-7, 12-15.
                __m256i sum = _mm256_hadd_epi16(m0, m1);
                sum = _mm256_srli_epi16(_mm256_add_epi16(sum, four), 3);
                const __m256i bytes =
                    _mm256_permutevar8x32_epi32(_mm256_packus_epi16(sum, sum), inOrder);
                Store(out + x, _mm256_castsi256_si128(bytes));
            });
        Horizontal1331Row(t, out, done, width);
    }
}

QEL_RESIZE_FORM(QelResizeBlk16To9_AVX2_)
{
    // Word pairs (P, Q) of columns 0..3: D = [main 0, side 1, middle 2,
    // main 3], E = [0, middle 1, side 2, 0]; out0 = D0 + D1, out1 = E1 + D2,
    // out2 = E2 + D3.
    auto weights = [](int16_t mp, int16_t mq, int16_t sp, int16_t sq, int16_t cp, int16_t cq)
    {
        return Weights16To9{
            _mm256_setr_epi16(mp, mq, sp, sq, cp, cq, mp, mq, mp, mq, sp, sq, cp, cq, mp, mq),
            _mm256_setr_epi16(0, 0, cp, cq, sp, sq, 0, 0, 0, 0, cp, cq, sp, sq, 0, 0)};
    };
    const Weights16To9 edge = weights(177, 36, 36, 7, 107, 21);
    const Weights16To9 middle = weights(107, 107, 21, 21, 64, 64);
    Tile16To9Walk(src, srcPitch, dst, dstPitch, width, height, 8,
                  [&](const uint8_t* p, const uint8_t* q, uint8_t* out, bool isMiddle)
                  { Tile16To9Step(p, q, out, isMiddle ? middle : edge); });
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
