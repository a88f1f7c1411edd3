// SSE2 forms of the plane and packed-YUV kernels. Each gives the plain
// form's bytes: the vector body covers whole blocks with unaligned loads and
// stores, the remaining columns and rows go through the plain row helpers.
#include <emmintrin.h>

#include <cstring>

#include "QelOptFnsInternal.h"
#include "QelOptFnsSimdInternal.h"
#include "QelOptFns_.h"

using namespace qel_video;

namespace
{

// Bytes of a 16-byte vector in reverse order.
inline __m128i Reverse16(__m128i x)
{
    // SSE2 has no byte shuffle, so the order is reversed in three stages: doublewords, then words
    // within them, then bytes within words. Byte 0 moves to 12, then 14, then 15.
    x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

// Even bytes (0, 2, ... 30) and odd bytes of 32 bytes, 16 each.
inline void SplitEvenOdd(__m128i a, __m128i b, __m128i* even, __m128i* odd)
{
    // Each word is reduced to 0..255 before the pack, so saturation can't alter it. Callers that
    // have only 16 bytes pass zero as `b` and find their 8 even and 8 odd bytes in the low halves.
    const __m128i low = _mm_set1_epi16(0x00FF);
    *even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    *odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}

// Splits 16 chroma pairs per step, reading 32 bytes, and lets DeinterleaveRow continue from pair
// j. With fewer than 16 pairs the helper does the full row.
void DeinterleaveRowSse2(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t pairs)
{
    uint32_t j = 0;
    for (; j + 16 <= pairs; j += 16)
    {
        __m128i even, odd;
        SplitEvenOdd(Load(src + 2 * j), Load(src + 2 * j + 16), &even, &odd);
        Store(u + j, even);
        Store(v + j, odd);
    }
    DeinterleaveRow(src, u, v, j, pairs);
}

} // namespace

// ---------------------------------------------------------------- plane kernels
void QelPlanarCopy_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                         uint32_t width, uint32_t height)
{
    // Rows that follow each other without a gap are one long row.
    if (height > 1 && int64_t(srcPitch) == int64_t(width) && dstPitch == width)
    {
        // Reached only if both pitches equal the width, so no padding bytes are copied or
        // overwritten. size_t keeps width * height from wrapping at 32 bits.
        memcpy(dst, src, size_t(width) * height);
        return;
    }
    // Rows with padding, a single row or a negative source pitch are copied one by one; a negative
    // pitch makes src walk upwards in memory.
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
        CopyRow(src, dst, width);
}

// Each output row averages source rows 2i and 2i + 1, so `height` is the number of output rows and
// twice as many source rows must exist.
void QelPlanarUV422To420_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height)
{
    for (uint32_t i = 0; i < height; ++i, src += 2 * ptrdiff_t(srcPitch), dst += dstPitch)
    {
        const uint8_t* a = src;
        const uint8_t* b = src + srcPitch;
        uint32_t j = 0;
        // _mm_avg_epu8 adds 1 before halving, the same rounding as the byte loop, so 10 and 13
        // give 12 in either one.
        for (; j + 16 <= width; j += 16)
            Store(dst + j, _mm_avg_epu8(Load(a + j), Load(b + j)));
        // The bytes are promoted to int before the addition, so even 255 + 255 + 1 doesn't
        // overflow and yields 255.
        for (; j < width; ++j)
            dst[j] = uint8_t((a[j] + b[j] + 1) >> 1);
    }
}

void QelPlanarUVDeinterlace_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, u += uPitch, v += vPitch)
        DeinterleaveRowSse2(src, u, v, pairs);
}

// Mirror: 16 source bytes land reversed at the mirrored place; the columns
// short of a whole block go byte by byte.
void QelPlanarMirror_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t width, uint32_t height)
{
    // With width 40, blocks is 32: source columns 0..15 land at 24..39 and 16..31 at 8..23, then
    // the byte loop puts 32..39 at 7..0.
    const uint32_t blocks = width / 16 * 16;
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
    {
        for (uint32_t c = 0; c < blocks; c += 16)
            Store(dst + width - 16 - c, Reverse16(Load(src + c)));
        for (uint32_t c = blocks; c < width; ++c)
            dst[width - 1 - c] = src[c];
    }
}

// Splits and mirrors in one pass: the pair order is reversed in each plane, while U and V are
// separated first so that reversal can't swap them.
void QelPlanarUVDeinterlaceMirror_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                        uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                        uint32_t pairs, uint32_t height)
{
    const uint32_t blocks = pairs / 16 * 16;
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, u += uPitch, v += vPitch)
    {
        for (uint32_t j = 0; j < blocks; j += 16)
        {
            __m128i even, odd;
            SplitEvenOdd(Load(src + 2 * j), Load(src + 2 * j + 16), &even, &odd);
            // Positions count from the right end of the plane row. With 20 pairs the block fills
            // 4..19, and pairs 16..19 go to 3..0 in the byte loop.
            Store(u + pairs - 16 - j, Reverse16(even));
            Store(v + pairs - 16 - j, Reverse16(odd));
        }
        for (uint32_t j = blocks; j < pairs; ++j)
        {
            u[pairs - 1 - j] = src[2 * j];
            v[pairs - 1 - j] = src[2 * j + 1];
        }
    }
}

namespace
{

// Rotation of a w x h plane by 90 or 270 degrees in 8 x 8 tiles; `load(r, c)`
// gives 8 bytes of source row r from column c (in the low half).
template <typename LoadRow>
void RotateTiles(LoadRow load, uint8_t* dst, size_t dstPitch, uint32_t w, uint32_t h,
                 uint32_t angle)
{
    // Only whole 8 x 8 tiles are handled; the caller must fill the rest with RotateRest. A plane
    // under 8 in either direction gets no tile at all.
    for (uint32_t r0 = 0; r0 + 8 <= h; r0 += 8)
        for (uint32_t c0 = 0; c0 + 8 <= w; c0 += 8)
        {
            __m128i rows[8], cols[8];
            for (int k = 0; k < 8; ++k)
                // At 90 degrees the destination row runs from the last source
                // row to the first.
                rows[k] = load(angle == 90 ? r0 + 7 - k : r0 + k, c0);
            // After the transpose, cols[k] holds source column c0 + k across the eight loaded
            // rows, which is a run of 8 bytes in one destination row.
            Transpose8x8(rows, cols);
            for (int k = 0; k < 8; ++k)
            {
                // The destination is h wide and w high. At 90 degrees source column c becomes row
                // c, and with h = 24 the tile at r0 = 8 fills columns 8..15. Otherwise column c
                // becomes row w - 1 - c and source rows keep their order.
                uint8_t* out = angle == 90 ? dst + (c0 + k) * dstPitch + (h - 8 - r0)
                                           : dst + (w - 1 - c0 - k) * dstPitch + r0;
                Store8(out, cols[k]);
            }
        }
}

// 16 x 16 byte transpose: source rows r[0..15] become columns c[0..15].
inline void Transpose16x16(const __m128i r[16], __m128i c[16])
{
    // Four rounds of interleaving join runs of 1, 2, 4 and 8 rows. `t` pairs neighbouring rows,
    // and each later array holds half as many columns per vector with twice as many rows.
    __m128i t[16], u[16], v[16];
    for (int k = 0; k < 8; ++k)
    {
        t[k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);     // columns 0..7
        t[k + 8] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]); // columns 8..15
    }
    // Here `h` selects the left or right eight columns. u[h + k] holds columns h..h+3 and u[h + k
    // + 4] columns h+4..h+7, both for rows 4k..4k+3.
    for (int h = 0; h < 16; h += 8)
        for (int k = 0; k < 4; ++k)
        {
            u[h + k] = _mm_unpacklo_epi16(t[h + 2 * k], t[h + 2 * k + 1]);
            u[h + k + 4] = _mm_unpackhi_epi16(t[h + 2 * k], t[h + 2 * k + 1]);
        }
    // v[g + k] holds columns g and g+1, v[g + k + 2] columns g+2 and g+3; k = 0 covers rows 0-7
    // and k = 1 rows 8-15.
    for (int g = 0; g < 16; g += 4)
        for (int k = 0; k < 2; ++k)
        {
            v[g + k] = _mm_unpacklo_epi32(u[g + 2 * k], u[g + 2 * k + 1]);
            v[g + k + 2] = _mm_unpackhi_epi32(u[g + 2 * k], u[g + 2 * k + 1]);
        }
    // Joining the upper and lower eight rows gives one full column per vector: the low halves form
    // column b and the high halves column b + 1.
    for (int b = 0; b < 16; b += 2)
    {
        c[b] = _mm_unpacklo_epi64(v[b], v[b + 1]);
        c[b + 1] = _mm_unpackhi_epi64(v[b], v[b + 1]);
    }
}

// Rotation by 90 or 270 degrees of a plane of at least 16 x 16 in 16 x 16
// tiles. A size that is not a multiple of 16 ends on a tile that overlaps
// the one before it: the overlap is written twice with the same bytes, so
// no byte is left to slower code.
inline void RotateTiles16(const uint8_t* src, ptrdiff_t srcPitch, uint8_t* dst, size_t dstPitch,
                          uint32_t w, uint32_t h, uint32_t angle)
{
    // The last tile is pulled back to end at the edge: with n = 40 the tiles start at 0, 16 and
    // 24. A length under 16 would make n - 16 wrap, so the caller must check both dimensions
    // first.
    auto start = [](uint32_t i, uint32_t n) { return i + 16 <= n ? i : n - 16; };
    for (uint32_t ri = 0; ri < h; ri += 16)
    {
        const uint32_t r0 = start(ri, h);
        // The row offset is computed in ptrdiff_t, so a negative source pitch addresses rows
        // correctly.
        const uint8_t* rows = src + ptrdiff_t(r0) * srcPitch;
        for (uint32_t ci = 0; ci < w; ci += 16)
        {
            const uint32_t c0 = start(ci, w);
            __m128i in[16], out[16];
            for (int k = 0; k < 16; ++k)
                // At 90 degrees the destination row runs from the last source
                // row to the first.
                in[k] = Load(rows + ptrdiff_t(angle == 90 ? 15 - k : k) * srcPitch + c0);
            Transpose16x16(in, out);
            // At 90 degrees tile column k becomes destination row c0 + k, starting at h - 16 - r0,
            // so the top source rows end up at the right. In the other case the rows are filled
            // from the bottom up and start at r0.
            if (angle == 90)
                for (int k = 0; k < 16; ++k)
                    Store(dst + (c0 + k) * dstPitch + (h - 16 - r0), out[k]);
            else
                for (int k = 0; k < 16; ++k)
                    Store(dst + (w - 1 - c0 - k) * dstPitch + r0, out[k]);
        }
    }
}

// The pixels that whole tiles or blocks leave: rows from r0 on (all
// columns) and columns from c0 on (rows before r0).
template <typename Pixel>
void RotateRest(Pixel pixel, uint8_t* dst, size_t dstPitch, uint32_t w, uint32_t h, uint32_t angle,
                uint32_t r0, uint32_t c0)
{
    // With a 20 x 13 plane, r0 = 8 and c0 = 16, rows 0..7 supply columns 16..19 and rows 8..12 all
    // 20 columns. Passing r0 = h limits the work to the right-hand strip.
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = r < r0 ? c0 : 0; c < w; ++c)
            *Rotated(dst, dstPitch, w, h, angle, r, c) = pixel(r, c);
}

} // namespace

// Chooses a path by angle: a copy for 0, reversed rows for 180 and tiles otherwise. The tile code
// tests only for 90 and treats other values as 270, so callers must pass one of these four angles.
void QelPlanarRotation_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, uint32_t angle)
{
    // The cast matters: an unsigned row number times a negative int32_t pitch would be computed as
    // unsigned and give a huge offset.
    auto row = [&](uint32_t r) { return src + ptrdiff_t(r) * srcPitch; };
    auto pixel = [&](uint32_t r, uint32_t c) { return row(r)[c]; };
    switch (angle)
    {
    case 0:
        // An in-place call at angle 0 has nothing to do, and the copy could otherwise run memcpy
        // on identical buffers.
        if (src != dst)
            QelPlanarCopy_SSE2_(src, srcPitch, dst, dstPitch, width, height);
        return;
    case 180:
    {
        const uint32_t blocks = width / 16 * 16;
        for (uint32_t r = 0; r < height; ++r)
        {
            uint8_t* out = dst + size_t(height - 1 - r) * dstPitch;
            for (uint32_t c = 0; c < blocks; c += 16)
                Store(out + width - 16 - c, Reverse16(Load(row(r) + c)));
        }
        // Passing r0 = height means that only the columns from `blocks` on are left to do, since
        // the loop above has covered each row up to there.
        RotateRest(pixel, dst, dstPitch, width, height, angle, height, blocks);
        return;
    }
    default:
        // From 16 x 16 upwards the overlapping tiles cover the plane completely, so no RotateRest
        // follows.
        if (width >= 16 && height >= 16)
        {
            RotateTiles16(src, srcPitch, dst, dstPitch, width, height, angle);
            return;
        }
        // Smaller planes use 8 x 8 tiles plus single pixels. At 100 x 10 the tiles cover 96 x 8,
        // and RotateRest does columns 96..99 of the first 8 rows and then rows 8 and 9.
        RotateTiles([&](uint32_t r, uint32_t c) { return Load8(row(r) + c); }, dst, dstPitch, width,
                    height, angle);
        RotateRest(pixel, dst, dstPitch, width, height, angle, height / 8 * 8, width / 8 * 8);
        return;
    }
}

// Does the split and the rotation without an intermediate buffer. `pairs` is the width of each
// output plane, and column c of a plane comes from source bytes 2c (U) and 2c + 1 (V).
void QelPlanarUVDeinterlaceRotation_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                          uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                          uint32_t pairs, uint32_t height, uint32_t angle)
{
    auto row = [&](uint32_t r) { return src + ptrdiff_t(r) * srcPitch; };
    switch (angle)
    {
    case 0:
        QelPlanarUVDeinterlace_SSE2_(src, srcPitch, u, uPitch, v, vPitch, pairs, height);
        return;
    case 180:
    {
        const uint32_t blocks = pairs / 16 * 16;
        for (uint32_t r = 0; r < height; ++r)
        {
            // Both planes use the same mirrored row number but their own pitches, which may
            // differ.
            uint8_t* outU = u + size_t(height - 1 - r) * uPitch;
            uint8_t* outV = v + size_t(height - 1 - r) * vPitch;
            for (uint32_t c = 0; c < blocks; c += 16)
            {
                __m128i even, odd;
                SplitEvenOdd(Load(row(r) + 2 * c), Load(row(r) + 2 * c + 16), &even, &odd);
                Store(outU + pairs - 16 - c, Reverse16(even));
                Store(outV + pairs - 16 - c, Reverse16(odd));
            }
        }
        // RotateRest writes one plane per call, so it runs twice, with a reader that picks the
        // even byte for U and the odd byte for V.
        RotateRest([&](uint32_t r, uint32_t c) { return row(r)[2 * c]; }, u, uPitch, pairs, height,
                   angle, height, blocks);
        RotateRest([&](uint32_t r, uint32_t c) { return row(r)[2 * c + 1]; }, v, vPitch, pairs,
                   height, angle, height, blocks);
        return;
    }
    default:
    {
        // Reads 16 bytes, or 8 pairs, and returns their U bytes in the low half, as RotateTiles
        // expects. loadV does the same for the odd bytes, so each tile is read once per plane.
        auto loadU = [&](uint32_t r, uint32_t c)
        {
            __m128i even, odd;
            SplitEvenOdd(Load(row(r) + 2 * c), _mm_setzero_si128(), &even, &odd);
            return even;
        };
        auto loadV = [&](uint32_t r, uint32_t c)
        {
            __m128i even, odd;
            SplitEvenOdd(Load(row(r) + 2 * c), _mm_setzero_si128(), &even, &odd);
            return odd;
        };
        RotateTiles(loadU, u, uPitch, pairs, height, angle);
        RotateTiles(loadV, v, vPitch, pairs, height, angle);
        // These are the first row and column outside the whole 8 x 8 tiles; they must agree with
        // the tile loop's bounds, or pixels would be missed.
        const uint32_t r0 = height / 8 * 8, c0 = pairs / 8 * 8;
        RotateRest([&](uint32_t r, uint32_t c) { return row(r)[2 * c]; }, u, uPitch, pairs, height,
                   angle, r0, c0);
        RotateRest([&](uint32_t r, uint32_t c) { return row(r)[2 * c + 1]; }, v, vPitch, pairs,
                   height, angle, r0, c0);
        return;
    }
    }
}

namespace
{

// Flips a plane in place by exchanging rows from the outside inwards. Of 5 rows, 0 and 4 are
// swapped, then 1 and 3, and row 2 stays where it is.
void SwapRowsSse2(uint8_t* plane, size_t pitch, uint32_t width, uint32_t rows)
{
    for (uint32_t r = 0; r < rows / 2; ++r)
    {
        uint8_t* a = plane + r * pitch;
        uint8_t* b = plane + (rows - 1 - r) * pitch;
        uint32_t c = 0;
        for (; c + 16 <= width; c += 16)
        {
            // Row a's block is held in x because the next store overwrites it before it can go to
            // row b.
            __m128i x = Load(a + c);
            Store(a + c, Load(b + c));
            Store(b + c, x);
        }
        for (; c < width; ++c)
        {
            uint8_t t = a[c];
            a[c] = b[c];
            b[c] = t;
        }
    }
}

} // namespace

void QelI420FlipVertical_SSE2_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                               uint32_t vPitch, uint32_t width, uint32_t height)
{
    // Luma is flipped at full size and the chroma planes at half size in both directions, rounded
    // down: at height 7, three chroma rows are flipped.
    SwapRowsSse2(y, yPitch, width, height);
    SwapRowsSse2(u, uPitch, width / 2, height / 2);
    SwapRowsSse2(v, vPitch, width / 2, height / 2);
}

// ---------------------------------------------------------------- packed 4:2:2 to I420
namespace
{

// 16 pixels (8 pairs) of one packed row: luma (16 bytes) and chroma pairs
// U, V, U, V ... (16 bytes).
template <typename L> inline void UnpackPacked16(const uint8_t* p, __m128i* luma, __m128i* chroma)
{
    // The split always yields even bytes first, so the layouts differ only in which output pointer
    // receives them.
    if (L::kY0 == 0)
        SplitEvenOdd(Load(p), Load(p + 16), luma, chroma);
    else
        SplitEvenOdd(Load(p), Load(p + 16), chroma, luma);
}

// 8 pixels (4 pairs) of one packed row: luma and chroma pairs, 8 bytes each
// in the low halves.
template <typename L> inline void UnpackPacked8(const uint8_t* p, __m128i* luma, __m128i* chroma)
{
    // Reads just 16 bytes; zero as the second operand leaves the upper 8 bytes of both results
    // empty.
    if (L::kY0 == 0)
        SplitEvenOdd(Load(p), _mm_setzero_si128(), luma, chroma);
    else
        SplitEvenOdd(Load(p), _mm_setzero_si128(), chroma, luma);
}

// Takes 32 bytes from each row per step, giving 16 luma bytes per row and 8 bytes of U and V for
// the two rows together.
template <typename L>
void PackedRowPairSse2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, uint32_t pairs)
{
    uint32_t j = 0;
    // Equal row pointers bypass the vector loop, so PackedRowPair handles that pair from j = 0.
    if (r0 != r1)
        for (; j + 8 <= pairs; j += 8)
        {
            __m128i la, ca, lb, cb;
            UnpackPacked16<L>(r0 + 4 * j, &la, &ca);
            UnpackPacked16<L>(r1 + 4 * j, &lb, &cb);
            Store(y0 + 2 * j, la);
            Store(y1 + 2 * j, lb);
            __m128i uu, vv;
            // Chroma is averaged before U and V are split, which needs one average instead of two.
            // The zero operand leaves 8 results of each in the low half, the part that Store8
            // writes.
            SplitEvenOdd(_mm_avg_epu8(ca, cb), _mm_setzero_si128(), &uu, &vv);
            Store8(u + j, uu);
            Store8(v + j, vv);
        }
    // Continues at pair j with the same layout; below 8 pairs it does the entire row pair.
    PackedRowPair<L>(r0, r1, y0, y1, u, v, j, pairs);
}

} // namespace

// The walk drives the rows and PackedRowPairSse2 does the work for two at a time; only the layout
// argument differs from the UYVY form.
QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_SSE2_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     PackedRowPairSse2<Yuy2Layout>);
}

QEL_PACKED_TO_I420_FORM(QelUYVYToI420_SSE2_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     PackedRowPairSse2<UyvyLayout>);
}

namespace
{

// 4 pairs (16 bytes) of a yuv2 row: converted luma and chroma as 8 bytes each.
inline void UnpackYuv2(const uint8_t* p, __m128i* luma, __m128i* chroma)
{
    const __m128i x = Load(p);
    __m128i y = _mm_and_si128(x, _mm_set1_epi16(0x00FF));
    // Scales luma from 0..255 to 16..235: 255 * 220 = 56100, >> 8 is 219, plus 16 is 235. The
    // product exceeds 32767 but fits in 16 unsigned bits, so the shift must be the logical one.
    y = _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(y, _mm_set1_epi16(220)), 8),
                      _mm_set1_epi16(16));
    __m128i c = _mm_srai_epi16(x, 8); // the signed chroma byte
    // The chroma product is signed and needs an arithmetic shift. -128 * 113 = -14464, >> 7 is
    // -113, giving 15 after the offset; 127 gives 112 and so 240. Both fit a byte, so the pack
    // doesn't clamp.
    c = _mm_add_epi16(_mm_srai_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(113)), 7),
                      _mm_set1_epi16(128));
    *luma = _mm_packus_epi16(y, y);
    *chroma = _mm_packus_epi16(c, c);
}

void Yuv2RowPairSse2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                     uint8_t* v, uint32_t pairs)
{
    // One 16-byte load per row holds only 4 pairs, and UnpackYuv2 returns 8 luma and 8 chroma
    // bytes for it, so this loop moves 4 pairs at a time.
    uint32_t j = 0;
    if (r0 != r1)
        for (; j + 4 <= pairs; j += 4)
        {
            __m128i la, ca, lb, cb;
            UnpackYuv2(r0 + 4 * j, &la, &ca);
            UnpackYuv2(r1 + 4 * j, &lb, &cb);
            Store8(y0 + 2 * j, la);
            Store8(y1 + 2 * j, lb);
            __m128i uu, vv;
            // The average is taken after the range conversion, on bytes that are already offset by
            // 128; averaging the raw signed chroma bytes as unsigned would be wrong across zero.
            SplitEvenOdd(_mm_avg_epu8(ca, cb), _mm_setzero_si128(), &uu, &vv);
            Store4(u + j, uu);
            Store4(v + j, vv);
        }
    // Yuv2Range makes the tail apply the range conversion too. It must stay in step with the
    // constants in UnpackYuv2, or the last columns would differ in colour.
    PackedRowPair<Yuy2Layout, Yuv2Range>(r0, r1, y0, y1, u, v, j, pairs);
}

} // namespace

QEL_PACKED_TO_I420_FORM(QelYuv2ToI420_SSE2_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     Yuv2RowPairSse2);
}

QEL_PACKED_TO_I420_FORM(QelM420ToI420_SSE2_)
{
    // Two row kernels are passed in: CopyRow for luma and DeinterleaveRowSse2 for the interleaved
    // chroma.
    M420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height, CopyRow,
             DeinterleaveRowSse2);
}

// ---------------------------------------------------------------- I420 to packed 4:2:2
namespace
{

// 16 luma samples of a row with their noise, clamped back to bytes.
inline __m128i DitherLuma16(__m128i luma, uint32_t index, int32_t level)
{
    const __m128i zero = _mm_setzero_si128();
    // `round` is half of the divisor 1 << shift, so the scaled noise is rounded rather than cut.
    // At level 3 the shift is 0 and round becomes 0 as well.
    const int32_t shift = 3 - level, round = (1 << shift) >> 1;
    // The index is wrapped once for 16 consecutive values, the second eight being read at noise +
    // 8, so entries just past 16383 can be read.
    const int16_t* noise = QelTblDitherStd4 + (index & 0x3FFF);
    __m128i lo = AddNoise(_mm_unpacklo_epi8(luma, zero), noise, shift, round);
    __m128i hi = AddNoise(_mm_unpackhi_epi8(luma, zero), noise + 8, shift, round);
    // The unsigned pack clamps the noisy sums: 250 + 9 becomes 255 and 3 - 5 becomes 0, instead of
    // wrapping to the opposite end.
    return _mm_packus_epi16(lo, hi);
}

inline __m128i DitherChroma8(__m128i chroma, uint32_t index, int32_t level)
{
    // One more shift than luma, with the matching half as round: level 1 gives shift 3 and round
    // 4, level 3 shift 1 and round 1. The level must lie in 1..3, because 0 is skipped by the
    // caller.
    const int32_t shift = 4 - level, round = 1 << (3 - level);
    __m128i c = AddNoise(_mm_unpacklo_epi8(chroma, _mm_setzero_si128()),
                         QelTblDitherStd4 + (index & 0x3FFF), shift, round);
    return _mm_packus_epi16(c, c);
}

template <typename L>
void I420ToPackedSse2(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                      const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                      uint32_t width, uint32_t height, int32_t ditherLevel)
{
    // The lambda handles blocks of 8 pairs for two rows and returns how many pairs it did, so the
    // remaining columns can carry on from there.
    I420ToPackedWalk<L>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, ditherLevel,
                        [](const I420RowPair& rows, const Dither& dither, uint32_t pairs)
                        {
                            uint32_t j = 0;
                            for (; j + 8 <= pairs; j += 8)
                            {
                                __m128i a = Load(rows.y0 + 2 * j), b = Load(rows.y1 + 2 * j);
                                // Eight U and eight V samples serve both rows, as 4:2:0 has one
                                // chroma row for two luma rows.
                                __m128i cu = Load8(rows.u + j), cv = Load8(rows.v + j);
                                if (dither.level != 0)
                                {
                                    a = DitherLuma16(a, rows.noise0 + 2 * j, dither.level);
                                    b = DitherLuma16(b, rows.noise1 + 2 * j, dither.level);
                                    cu = DitherChroma8(cu, rows.noiseU + j, dither.level);
                                    cv = DitherChroma8(cv, rows.noiseV + j, dither.level);
                                }
                                // Interleaving gives U0 V0 U1 V1 ..., one chroma byte per pixel,
                                // so it can be merged with 16 luma bytes directly.
                                const __m128i uv = _mm_unpacklo_epi8(cu, cv);
                                if (L::kY0 == 0)
                                {
                                    // Luma as the first operand gives Y0 U0 Y1 V0. The low unpack
                                    // covers pixels 0-7 and the high one 8-15, so the two stores
                                    // are already in order.
                                    Store(rows.d0 + 4 * j, _mm_unpacklo_epi8(a, uv));
                                    Store(rows.d0 + 4 * j + 16, _mm_unpackhi_epi8(a, uv));
                                    Store(rows.d1 + 4 * j, _mm_unpacklo_epi8(b, uv));
                                    Store(rows.d1 + 4 * j + 16, _mm_unpackhi_epi8(b, uv));
                                }
                                else
                                {
                                    // Swapped operands put chroma first: U0 Y0 V0 Y1.
                                    Store(rows.d0 + 4 * j, _mm_unpacklo_epi8(uv, a));
                                    Store(rows.d0 + 4 * j + 16, _mm_unpackhi_epi8(uv, a));
                                    Store(rows.d1 + 4 * j, _mm_unpacklo_epi8(uv, b));
                                    Store(rows.d1 + 4 * j + 16, _mm_unpackhi_epi8(uv, b));
                                }
                            }
                            return j;
                        });
}

} // namespace

QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_SSE2_)
{
    I420ToPackedSse2<Yuy2Layout>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                                 ditherLevel);
}

QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_SSE2_)
{
    I420ToPackedSse2<UyvyLayout>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                                 ditherLevel);
}

// ---------------------------------------------------------------- packed 4:2:2 rotated
namespace
{

// At 180 degrees it converts and reverses directly into the planes; other angles go through
// RotatePackedBands with the ordinary row-pair kernel.
template <typename L>
void PackedToI420WithRotationSse2(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, const uint8_t* src, int32_t srcPitch,
                                  uint32_t width, int32_t height, uint32_t angle)
{
    Rows rows = SourceRows(src, srcPitch, height);
    // h2 is h rounded up to even, so an odd picture still forms whole row pairs. With 5 rows it is
    // 6, and at 180 degrees the first pair writes luma row 5, so the luma plane needs room for h2
    // rows.
    const uint32_t h = rows.count, h2 = (h + 1) & ~1u, pairs = width / 2;
    // With an odd h, `p` reaches h itself, one past the last source row, so RotationSourceRow has
    // to map that value onto a real row.
    auto sourceRow = [&](uint32_t p)
    { return rows.first + ptrdiff_t(RotationSourceRow(p, h, angle)) * rows.step; };
    if (angle == 180)
    {
        for (uint32_t i = 0; i < h2 / 2; ++i)
        {
            const uint8_t* r0 = sourceRow(2 * i);
            const uint8_t* r1 = sourceRow(2 * i + 1);
            // Pairs are written from the bottom up: with h2 = 6 the first pair goes to luma rows 5
            // and 4 and chroma row 2, the last to rows 1 and 0 and chroma row 0.
            uint8_t* out0 = y + size_t(h2 - 1 - 2 * i) * yPitch;
            uint8_t* out1 = out0 - yPitch;
            uint8_t* outU = u + size_t(h2 / 2 - 1 - i) * uPitch;
            uint8_t* outV = v + size_t(h2 / 2 - 1 - i) * vPitch;
            uint32_t j = 0;
            for (; j + 8 <= pairs; j += 8)
            {
                __m128i la, ca, lb, cb, uu, vv;
                UnpackPacked16<L>(r0 + 4 * j, &la, &ca);
                UnpackPacked16<L>(r1 + 4 * j, &lb, &cb);
                // Luma counts from the right end of the row in steps of 16 pixels, twice the
                // chroma step of 8, because each pair carries two luma samples.
                Store(out0 + width - 16 - 2 * j, Reverse16(la));
                Store(out1 + width - 16 - 2 * j, Reverse16(lb));
                SplitEvenOdd(_mm_avg_epu8(ca, cb), _mm_setzero_si128(), &uu, &vv);
                // The 8 chroma bytes sit in the low half: reversed, they land
                // in the high half.
                Store8(outU + pairs - 8 - j, _mm_unpackhi_epi64(Reverse16(uu), uu));
                Store8(outV + pairs - 8 - j, _mm_unpackhi_epi64(Reverse16(vv), vv));
            }
            // The helper gets the planes' start and the pair number i, not the row pointers
            // computed here, and finishes pairs j up to `pairs`.
            PackedRotatedRowPair<L>(r0, r1, i, y, yPitch, u, uPitch, v, vPitch, width, h2, angle, j,
                                    pairs);
        }
        return;
    }
    RotatePackedBands<L>(PackedRowPairSse2<L>, sourceRow, y, yPitch, u, uPitch, v, vPitch, width,
                         h2, angle);
}

} // namespace

QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_SSE2_)
{
    // The unrotated converter takes angle 0, so the function below sees only angles that need a
    // rotation.
    if (angle == 0)
        return QelYUY2ToI420_SSE2_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
    PackedToI420WithRotationSse2<Yuy2Layout>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                             height, angle);
}

QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_SSE2_)
{
    if (angle == 0)
        return QelUYVYToI420_SSE2_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
    PackedToI420WithRotationSse2<UyvyLayout>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                             height, angle);
}
