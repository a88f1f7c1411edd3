// SSSE3 forms: de-interleaving with byte shuffles. Built with -mssse3 and
// only ever reached when the processor has SSSE3.
#include <tmmintrin.h>

#include <cstring>

#include "QelOptFnsInternal.h"
#include "QelOptFnsSimdInternal.h"
#include "QelOptFns_.h"

using namespace qel_video;

namespace
{

// Even bytes and odd bytes of 32 bytes, 16 each.
inline void SplitEvenOdd(__m128i a, __m128i b, __m128i* even, __m128i* odd)
{
    // Even-indexed bytes go to the low half and odd ones to the high half of each register, so two
    // 64-bit unpacks finish the split with a's bytes ahead of b's.
    const __m128i order = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    a = _mm_shuffle_epi8(a, order);
    b = _mm_shuffle_epi8(b, order);
    *even = _mm_unpacklo_epi64(a, b);
    *odd = _mm_unpackhi_epi64(a, b);
}

// A step reads 32 source bytes and writes 16 to each output, and it runs only while 16 whole pairs
// remain. With 37 pairs, two steps cover pairs 0 to 31 and DeinterleaveRow takes over at j = 32.
void DeinterleaveRowSsse3(const uint8_t* src, uint8_t* u, uint8_t* v, uint32_t pairs)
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

// A step covers 8 pairs: 32 packed bytes from each row become 16 luma bytes per row and 8 U and 8
// V bytes shared by both rows.
template <typename L>
void PackedRowPairSsse3(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                        uint8_t* v, uint32_t pairs)
{
    uint32_t j = 0;
    // Equal row pointers skip the vector loop, so j stays 0 and PackedRowPair does the entire row.
    if (r0 != r1)
        for (; j + 8 <= pairs; j += 8)
        {
            __m128i ea, oa, eb, ob;
            SplitEvenOdd(Load(r0 + 4 * j), Load(r0 + 4 * j + 16), &ea, &oa);
            SplitEvenOdd(Load(r1 + 4 * j), Load(r1 + 4 * j + 16), &eb, &ob);
            // kY0 == 0 means luma sits in the even bytes and chroma in the odd ones; any other
            // value swaps the roles.
            const bool lumaFirst = L::kY0 == 0;
            Store(y0 + 2 * j, lumaFirst ? ea : oa);
            Store(y1 + 2 * j, lumaFirst ? eb : ob);
            __m128i uu, vv;
            // The byte average rounds up, so 10 and 13 give 12. The averaged chroma is still
            // interleaved; splitting it against zero leaves 8 useful bytes in the low half of each
            // result, hence the 8-byte stores.
            SplitEvenOdd(_mm_avg_epu8(lumaFirst ? oa : ea, lumaFirst ? ob : eb),
                         _mm_setzero_si128(), &uu, &vv);
            Store8(u + j, uu);
            Store8(v + j, vv);
        }
    PackedRowPair<L>(r0, r1, y0, y1, u, v, j, pairs);
}

} // namespace

void QelPlanarUVDeinterlace_SSSE3_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                   uint32_t uPitch, uint8_t* v, uint32_t vPitch, uint32_t pairs,
                                   uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, u += uPitch, v += vPitch)
        DeinterleaveRowSsse3(src, u, v, pairs);
}

// The output fills from its right end while the source is read from its left, so mirroring a row
// onto itself would read bytes already replaced.
void QelPlanarMirror_SSSE3_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t width, uint32_t height)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Both limits round down. A width of 100 gives blocks = 64 and singles = 96, leaving 4 bytes
    // for the last loop.
    const uint32_t blocks = width / 64 * 64, singles = width / 16 * 16;
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
    {
        uint8_t* end = dst + width;
        uint32_t c = 0;
        for (; c < blocks; c += 64)
        {
            __m128i a = Load(src + c), b = Load(src + c + 16), x = Load(src + c + 32),
                    y = Load(src + c + 48);
            Store(end - 16 - c, _mm_shuffle_epi8(a, reverse));
            Store(end - 32 - c, _mm_shuffle_epi8(b, reverse));
            Store(end - 48 - c, _mm_shuffle_epi8(x, reverse));
            Store(end - 64 - c, _mm_shuffle_epi8(y, reverse));
        }
        for (; c < singles; c += 16)
            Store(end - 16 - c, _mm_shuffle_epi8(Load(src + c), reverse));
        // The cast to signed makes the index negative instead of wrapping. For width 100, c = 96
        // writes dst[3] and c = 99 writes dst[0].
        for (; c < width; ++c)
            end[-1 - int32_t(c)] = src[c];
    }
}

void QelPlanarUVDeinterlaceMirror_SSSE3_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                         uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                         uint32_t pairs, uint32_t height)
{
    // Each 16 source bytes give 8 U then 8 V, both reversed.
    const __m128i order = _mm_setr_epi8(14, 12, 10, 8, 6, 4, 2, 0, 15, 13, 11, 9, 7, 5, 3, 1);
    const uint32_t blocks = pairs / 16 * 16;
    for (uint32_t r = 0; r < height; ++r, src += srcPitch, u += uPitch, v += vPitch)
    {
        for (uint32_t j = 0; j < blocks; j += 16)
        {
            __m128i a = _mm_shuffle_epi8(Load(src + 2 * j), order);
            __m128i b = _mm_shuffle_epi8(Load(src + 2 * j + 16), order);
            // b goes in the low half because its pairs come later in the source and must land
            // further left. With 20 pairs this store fills u[4] to u[19], and the loop below fills
            // u[3] down to u[0].
            Store(u + pairs - 16 - j, _mm_unpacklo_epi64(b, a));
            Store(v + pairs - 16 - j, _mm_unpackhi_epi64(b, a));
        }
        for (uint32_t j = blocks; j < pairs; ++j)
        {
            u[pairs - 1 - j] = src[2 * j];
            v[pairs - 1 - j] = src[2 * j + 1];
        }
    }
}

QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_SSSE3_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     PackedRowPairSsse3<Yuy2Layout>);
}

QEL_PACKED_TO_I420_FORM(QelUYVYToI420_SSSE3_)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     PackedRowPairSsse3<UyvyLayout>);
}

QEL_PACKED_TO_I420_FORM(QelM420ToI420_SSSE3_)
{
    M420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height, CopyRow,
             DeinterleaveRowSsse3);
}
