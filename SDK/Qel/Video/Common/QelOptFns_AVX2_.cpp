// AVX2 forms (32 bytes per instruction) of the kernels that run once per
// frame at full resolution. Built with -mavx2 and only ever reached when the
// processor has AVX2 with the YMM state saved; each gives the plain bytes.
#include <immintrin.h>

#include <cstring>

#include "QelOptFnsInternal.h"
#include "QelOptFnsAvx2Internal.h"
#include "QelOptFns_.h"

using namespace qel_video;

namespace
{

// Even bytes and odd bytes of 64 bytes, 32 each, in order.
inline void SplitEvenOdd32(__m256i a, __m256i b, __m256i* even, __m256i* odd)
{
    // Masking and shifting leave each 16-bit word at 0..255, so the unsigned pack never saturates.
    // The pack works per 128-bit lane and leaves the quadwords as a-low, b-low, a-high, b-high;
    // 0xD8 swaps the middle two to restore source order.
    const __m256i low = _mm256_set1_epi16(0x00FF);
    *even = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xD8);
    *odd = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)), 0xD8);
}

// Even and odd bytes of 32 bytes, 16 each (the low halves of the results).
inline void SplitEvenOdd16(__m256i a, __m128i* even, __m128i* odd)
{
    __m256i e, o;
    // The zero operand fills the upper 16 bytes of each result, so the wanted bytes lie in order
    // in the low halves that the casts keep.
    SplitEvenOdd32(a, _mm256_setzero_si256(), &e, &o);
    *even = _mm256_castsi256_si128(e);
    *odd = _mm256_castsi256_si128(o);
}

// Copies in steps of 128, then 32, then hands the remainder to CopyRow. With width 200 that is one
// step of 128, two of 32 and a tail of 8 bytes.
void CopyRowAvx2(const uint8_t* src, uint8_t* dst, uint32_t width)
{
    uint32_t c = 0;
    for (; c + 128 <= width; c += 128)
    {
        __m256i a = Load32(src + c), b = Load32(src + c + 32), x = Load32(src + c + 64),
                y = Load32(src + c + 96);
        Store32(dst + c, a);
        Store32(dst + c + 32, b);
        Store32(dst + c + 64, x);
        Store32(dst + c + 96, y);
    }
    for (; c + 32 <= width; c += 32)
        Store32(dst + c, Load32(src + c));
    CopyRow(src + c, dst + c, width - c);
}

// Turns UVUV... into separate U and V rows. `pairs` counts chroma pairs, so 2 * pairs bytes of src
// are read.
void DeinterleaveRowAvx2(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t pairs)
{
    uint32_t j = 0;
    for (; j + 32 <= pairs; j += 32)
    {
        __m256i even, odd;
        SplitEvenOdd32(Load32(src + 2 * j), Load32(src + 2 * j + 32), &even, &odd);
        Store32(u + j, even);
        Store32(v + j, odd);
    }
    // The pointers stay at the row start because the helper takes the start index itself: with 40
    // pairs the loop does 0..31 and the helper 32..39.
    DeinterleaveRow(src, u, v, j, pairs);
}

} // namespace

void QelPlanarCopy_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                         uint32_t width, uint32_t height)
{
    // Rows that follow each other without a gap are one long row.
    if (height > 1 && int64_t(srcPitch) == int64_t(width) && dstPitch == width)
    {
        // A bottom-up source has a negative pitch and can't equal the width, so it goes to the row
        // loop instead. The product is formed in size_t so that a large plane doesn't wrap at 32
        // bits. No YMM register is used on this path, hence no zeroupper.
        memcpy(dst, src, size_t(width) * height);
        return;
    }
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
        CopyRowAvx2(src, dst, width);
    // Clears the upper register halves so that SSE code run afterwards doesn't pay the AVX
    // transition penalty.
    _mm256_zeroupper();
}

// Halves the chroma rows by averaging them two by two. `height` counts output rows, so 2 * height
// source rows are read.
void QelPlanarUV422To420_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height)
{
    // The pitch is widened before the doubled step is computed, which keeps the product out of
    // 32-bit arithmetic and keeps the sign of a negative pitch.
    for (uint32_t i = 0; i < height; ++i, src += 2 * ptrdiff_t(srcPitch), dst += dstPitch)
    {
        const uint8_t* a = src;
        const uint8_t* b = src + srcPitch;
        uint32_t j = 0;
        // The vector average rounds up, (a + b + 1) >> 1, just as the byte loop below does: 3 and
        // 4 give 4 in both, so the result doesn't depend on where the blocks end.
        for (; j + 32 <= width; j += 32)
            Store32(dst + j, _mm256_avg_epu8(Load32(a + j), Load32(b + j)));
        for (; j < width; ++j)
            dst[j] = uint8_t((a[j] + b[j] + 1) >> 1);
    }
    _mm256_zeroupper();
}

void QelPlanarUVDeinterlace_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, u += uPitch, v += vPitch)
        DeinterleaveRowAvx2(src, u, v, pairs);
    _mm256_zeroupper();
}

// Handles 0 and 180 degrees here and passes other angles to the SSE2 form. At 180 degrees the
// planes must not overlap, since the first source row is written to the last destination row
// before that row has been read.
void QelPlanarRotation_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, uint32_t angle)
{
    if (angle == 0)
    {
        // At angle 0 with equal pointers the picture is already in place, and calling the copy
        // would hand memcpy overlapping buffers.
        if (src != dst)
            QelPlanarCopy_AVX2_(src, srcPitch, dst, dstPitch, width, height);
        return;
    }
    if (angle != 180)
        return QelPlanarRotation_SSE2_(src, srcPitch, dst, dstPitch, width, height, angle);
    // The byte shuffle can't cross 128-bit lanes, so it reverses each lane by itself; the later
    // permute with control 1 swaps the two lanes and completes the 32-byte reversal.
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const uint32_t blocks = width / 32 * 32;
    for (uint32_t r = 0; r < height; ++r, src += srcPitch)
    {
        // Source row r lands on row height - 1 - r, so rows are written from the bottom up while
        // the columns are reversed within each.
        uint8_t* out = dst + size_t(height - 1 - r) * dstPitch;
        // With width 70, blocks is 64: columns 0..31 land at 38..69 and 32..63 at 6..37. The byte
        // loop then puts columns 64..69 at 5..0.
        for (uint32_t c = 0; c < blocks; c += 32)
        {
            __m256i x = _mm256_shuffle_epi8(Load32(src + c), reverse);
            Store32(out + width - 32 - c, _mm256_permute2x128_si256(x, x, 1));
        }
        for (uint32_t c = blocks; c < width; ++c)
            out[width - 1 - c] = src[c];
    }
    _mm256_zeroupper();
}

// Reverses the columns of each row and keeps the row order. Blocks are stored from the right end
// of the destination inwards, so src and dst must be separate rows.
void QelPlanarMirror_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t width, uint32_t height)
{
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    auto mirrored = [&](const uint8_t* p)
    {
        __m256i x = _mm256_shuffle_epi8(Load32(p), reverse);
        return _mm256_permute2x128_si256(x, x, 1);
    };
    // Both limits are multiples of their block size, so `c` can run on from one loop to the next.
    // Width 100 gives 64 and 96, leaving 4 columns for the byte loop.
    const uint32_t pairs = width / 64 * 64, blocks = width / 32 * 32;
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
    {
        uint8_t* end = dst + width;
        uint32_t c = 0;
        for (; c < pairs; c += 64)
        {
            // The left source block goes rightmost: at width 100, `a` fills destination bytes
            // 68..99 and `b` fills 36..67.
            __m256i a = mirrored(src + c), b = mirrored(src + c + 32);
            Store32(end - 32 - c, a);
            Store32(end - 64 - c, b);
        }
        for (; c < blocks; c += 32)
            Store32(end - 32 - c, mirrored(src + c));
        // `c` is cast to signed because -1 - c in unsigned arithmetic would wrap to a huge
        // positive index instead of stepping back from `end`.
        for (; c < width; ++c)
            end[-1 - int32_t(c)] = src[c];
    }
    _mm256_zeroupper();
}

// ---------------------------------------------------------------- packed 4:2:2 to I420
namespace
{

// Converts two packed rows into two luma rows and one chroma row. Each step takes 64 bytes per
// row, which is 16 pairs or 32 pixels, and writes 32 luma bytes per row and 16 bytes each of U and
// V.
template <typename L>
void PackedRowPairAvx2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, uint32_t pairs)
{
    uint32_t j = 0;
    // When both pointers name the same row the vector loop is skipped, j stays 0 and PackedRowPair
    // does the full width.
    if (r0 != r1)
        for (; j + 16 <= pairs; j += 16)
        {
            __m256i ea, oa, eb, ob;
            SplitEvenOdd32(Load32(r0 + 4 * j), Load32(r0 + 4 * j + 32), &ea, &oa);
            SplitEvenOdd32(Load32(r1 + 4 * j), Load32(r1 + 4 * j + 32), &eb, &ob);
            // kY0 is the place of the first luma byte in a pair: at 0 luma takes the even bytes
            // and chroma the odd ones, otherwise the reverse.
            const bool lumaFirst = L::kY0 == 0;
            Store32(y0 + 2 * j, lumaFirst ? ea : oa);
            Store32(y1 + 2 * j, lumaFirst ? eb : ob);
            __m128i uu, vv;
            // The rows are averaged while U and V are still interleaved, so one average serves
            // both planes; the split then gives 16 bytes of each.
            SplitEvenOdd16(_mm256_avg_epu8(lumaFirst ? oa : ea, lumaFirst ? ob : eb), &uu, &vv);
            Store(u + j, uu);
            Store(v + j, vv);
        }
    PackedRowPair<L>(r0, r1, y0, y1, u, v, j, pairs);
}

} // namespace

QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_AVX2_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     PackedRowPairAvx2<Yuy2Layout>);
    // Done once after the whole walk, because the row kernel itself leaves the upper halves dirty
    // between row pairs.
    _mm256_zeroupper();
}

QEL_PACKED_TO_I420_FORM(QelUYVYToI420_AVX2_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     PackedRowPairAvx2<UyvyLayout>);
    _mm256_zeroupper();
}

// ---------------------------------------------------------------- I420 to packed 4:2:2
namespace
{

// 16 samples widened to 16 bits plus their scaled noise (16 table values
// from a wrapped index).
inline __m256i AddNoise16(__m128i samples, uint32_t index, int32_t shift, int32_t round)
{
    // The mask limits only the start of the read. From index 16383 the load still takes 16 values,
    // so the table must be readable for 15 entries beyond that index.
    __m256i n =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(QelTblDitherStd4 + (index & 0x3FFF)));
    // The shift is arithmetic, so negative noise stays negative. With shift 2 and round 2, noise 6
    // becomes 2 and noise -6 becomes -1.
    n = _mm256_sra_epi16(_mm256_add_epi16(n, _mm256_set1_epi16(int16_t(round))),
                         _mm_cvtsi32_si128(shift));
    // The sum may fall below 0 or above 255; callers clamp it with the unsigned pack.
    return _mm256_add_epi16(_mm256_cvtepu8_epi16(samples), n);
}

// 32 luma samples with noise; the two halves read the table separately so
// that each read of 16 stays inside it.
inline __m256i DitherLuma32(__m256i luma, uint32_t index, int32_t level)
{
    // A higher level means a smaller shift and stronger noise: level 1 gives shift 2 and round 2,
    // level 3 gives shift 0 and round 0. Levels above 3 would make the shift negative.
    const int32_t shift = 3 - level, round = (1 << shift) >> 1;
    __m256i lo = AddNoise16(_mm256_castsi256_si128(luma), index, shift, round);
    // The second half wraps on its own: with index 16376 the first read starts there and the
    // second at 16392 & 0x3FFF = 8. This matches the SSE2 form, which wraps anew for each 16 luma
    // samples.
    __m256i hi = AddNoise16(_mm256_extracti128_si256(luma, 1), index + 16, shift, round);
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}

// The shift is one more than for luma, so the same table value moves chroma about half as far: at
// level 2 it is 2 instead of 1.
inline __m128i DitherChroma16(__m128i chroma, uint32_t index, int32_t level)
{
    const int32_t shift = 4 - level, round = 1 << (3 - level);
    __m256i c = AddNoise16(chroma, index, shift, round);
    // Packing c with itself leaves its low half twice and then its high half twice; 0xD8 brings
    // one copy of each together in the low 16 bytes.
    c = _mm256_permute4x64_epi64(_mm256_packus_epi16(c, c), 0xD8);
    return _mm256_castsi256_si128(c);
}

template <typename L>
void I420ToPackedAvx2(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                      const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                      uint32_t width, uint32_t height, int32_t ditherLevel)
{
    // The walk supplies the row pairs and noise positions, and the lambda writes whole blocks of
    // 16 pairs. It returns the number of pairs done, which is where the remaining columns begin.
    I420ToPackedWalk<L>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, ditherLevel,
                        [](const I420RowPair& rows, const Dither& dither, uint32_t pairs)
                        {
                            uint32_t j = 0;
                            for (; j + 16 <= pairs; j += 16)
                            {
                                __m256i a = Load32(rows.y0 + 2 * j), b = Load32(rows.y1 + 2 * j);
                                __m128i cu = Load(rows.u + j), cv = Load(rows.v + j);
                                // At level 0 the samples pass through unchanged. Otherwise the
                                // luma index moves by 2 * j and the chroma index by j, in step
                                // with the two samples of luma per pair.
                                if (dither.level != 0)
                                {
                                    a = DitherLuma32(a, rows.noise0 + 2 * j, dither.level);
                                    b = DitherLuma32(b, rows.noise1 + 2 * j, dither.level);
                                    cu = DitherChroma16(cu, rows.noiseU + j, dither.level);
                                    cv = DitherChroma16(cv, rows.noiseV + j, dither.level);
                                }
                                // Chroma pairs 0-7 in the low lane, 8-15 in the high lane.
                                const __m256i uv = _mm256_setr_m128i(_mm_unpacklo_epi8(cu, cv),
                                                                     _mm_unpackhi_epi8(cu, cv));
                                for (int row = 0; row < 2; ++row)
                                {
                                    const __m256i luma = row == 0 ? a : b;
                                    __m256i lo, hi;
                                    // Unpacking works per lane, which is why uv was split by lane
                                    // beforehand. Afterwards `lo` holds pixels 0-7 and 16-23, and
                                    // `hi` holds 8-15 and 24-31.
                                    if (L::kY0 == 0)
                                    {
                                        lo = _mm256_unpacklo_epi8(luma, uv);
                                        hi = _mm256_unpackhi_epi8(luma, uv);
                                    }
                                    else
                                    {
                                        lo = _mm256_unpacklo_epi8(uv, luma);
                                        hi = _mm256_unpackhi_epi8(uv, luma);
                                    }
                                    uint8_t* out = (row == 0 ? rows.d0 : rows.d1) + 4 * j;
                                    // 0x20 joins the two low lanes into pixels 0-15, and 0x31
                                    // joins the two high lanes into pixels 16-31.
                                    Store32(out, _mm256_permute2x128_si256(lo, hi, 0x20));
                                    Store32(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
                                }
                            }
                            return j;
                        });
    _mm256_zeroupper();
}

} // namespace

QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_AVX2_)
{
    I420ToPackedAvx2<Yuy2Layout>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                                 ditherLevel);
}

QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_AVX2_)
{
    I420ToPackedAvx2<UyvyLayout>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                                 ditherLevel);
}

// ---------------------------------------------------------------- packed 4:2:2 rotated
namespace
{

template <typename L>
void PackedToI420WithRotationAvx2(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, const uint8_t* src, int32_t srcPitch,
                                  uint32_t width, int32_t height, uint32_t angle)
{
    Rows rows = SourceRows(src, srcPitch, height);
    // An odd row count is rounded up to even because rows are converted in pairs: 5 source rows
    // are handled as 6.
    const uint32_t h = rows.count, h2 = (h + 1) & ~1u;
    auto sourceRow = [&](uint32_t p)
    { return rows.first + ptrdiff_t(RotationSourceRow(p, h, angle)) * rows.step; };
    // The same row-pair kernel as in the unrotated conversion is passed in, so rotated and
    // unrotated pictures share one luma split and chroma average.
    RotatePackedBands<L>(PackedRowPairAvx2<L>, sourceRow, y, yPitch, u, uPitch, v, vPitch, width,
                         h2, angle);
    _mm256_zeroupper();
}

} // namespace

QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_AVX2_)
{
    if (angle == 0)
        return QelYUY2ToI420_AVX2_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
    // 180 degrees goes to the SSE2 form, which has its own loop for reversed rows; only the
    // remaining angles reach the banded rotation below.
    if (angle == 180)
        return QelYUY2ToI420WithRotation_SSE2_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch,
                                               width, height, angle);
    PackedToI420WithRotationAvx2<Yuy2Layout>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                             height, angle);
}

QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_AVX2_)
{
    if (angle == 0)
        return QelUYVYToI420_AVX2_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
    if (angle == 180)
        return QelUYVYToI420WithRotation_SSE2_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch,
                                               width, height, angle);
    PackedToI420WithRotationAvx2<UyvyLayout>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                             height, angle);
}
