// Vector forms of the block kernels. The _SSE_ forms handle blocks of 4 or 8
// pixel wide rows in XMM registers (no MMX state that floating-point code
// would have to clear): the SADs pack several rows into one register, the
// others work on the low halves; the _SSE2_ forms use whole registers.
#include <emmintrin.h>

#include <cstring>

#include "QelBlockKernels.h"

namespace
{

// Accepts any address: block rows start wherever the picture position puts them, so 16-byte
// alignment can't be assumed.
inline __m128i Load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
// Reads exactly 8 bytes and zeroes the upper half of the register. Kernels that process or sum
// whole registers rely on those zeros.
inline __m128i Load8(const void* p)
{
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}
// Goes through memcpy, so the address needs no alignment and just 4 bytes are read, never pixels
// past the end of a row. The upper 12 bytes of the result are zero.
inline __m128i Load4(const void* p)
{
    int32_t word;
    memcpy(&word, p, 4);
    return _mm_cvtsi32_si128(word);
}
inline void Store16(void* p, __m128i x)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), x);
}
inline void Store8(void* p, __m128i x)
{
    _mm_storel_epi64(static_cast<__m128i*>(p), x);
}
// Writes the lowest 4 bytes and leaves the memory after them untouched, which matters when the
// destination is a block inside a larger picture.
inline void Store4(void* p, __m128i x)
{
    const int32_t word = _mm_cvtsi128_si32(x);
    memcpy(p, &word, 4);
}
inline uint32_t Lane0(__m128i x)
{
    return uint32_t(_mm_cvtsi128_si32(x));
}
// Sum of the four 32-bit lanes.
inline uint32_t Sum32(__m128i x)
{
    // Swaps the halves and adds, then swaps neighbours and adds, which leaves the total in each
    // lane. Lanes 1, 2, 3, 4 become 4, 6, 4, 6 and then 10 throughout.
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return Lane0(x);
}
// Sum of the two 64-bit halves of a byte-wise SAD result.
inline uint32_t SadHalves(__m128i x)
{
    // The shift brings the upper half's sum down to lane 0. Reading 32 bits is correct even after
    // 16-bit additions, because the SAD instruction leaves zeros above the low 16 bits of each
    // half.
    return Lane0(_mm_add_epi32(x, _mm_srli_si128(x, 8)));
}

// Rows of 4 or 8 pixels packed into whole registers: two rows of 8 or four
// rows of 4 per SAD instruction. Each 64-bit half gathers at most
// 16 x 8 x 255 = 32,640 in its low 16-bit lane: no overflow.
template <int W, int H>
uint32_t SadNarrow(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    // Rows consumed per pass: 4 for width 4, 2 for width 8. H must be a multiple of it, or the
    // last pass would read rows below the block.
    constexpr int kRows = 16 / W;
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < H; r += kRows, a += kRows * aPitch, b += kRows * bPitch)
    {
        __m128i x, y;
        if (W == 4)
        {
            // Packs rows 0 to 3 in order. The order has no effect on the sum as long as y is
            // packed the same way, so that each pixel meets its counterpart.
            x = _mm_unpacklo_epi64(
                _mm_unpacklo_epi32(Load4(a), Load4(a + aPitch)),
                _mm_unpacklo_epi32(Load4(a + 2 * aPitch), Load4(a + 3 * aPitch)));
            y = _mm_unpacklo_epi64(
                _mm_unpacklo_epi32(Load4(b), Load4(b + bPitch)),
                _mm_unpacklo_epi32(Load4(b + 2 * bPitch), Load4(b + 3 * bPitch)));
        }
        else
        {
            x = _mm_unpacklo_epi64(Load8(a), Load8(a + aPitch));
            y = _mm_unpacklo_epi64(Load8(b), Load8(b + bPitch));
        }
        sum = _mm_add_epi16(sum, _mm_sad_epu8(x, y));
    }
    return SadHalves(sum);
}

// 16-pixel rows: each 64-bit half gathers at most 16 x 8 x 255 = 32,640.
template <int H>
uint32_t SadWide(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < H; ++r, a += aPitch, b += bPitch)
        sum = _mm_add_epi16(sum, _mm_sad_epu8(Load16(a), Load16(b)));
    return SadHalves(sum);
}

// Squared differences of 8 pixels (widened to 16 bits) added in pairs into
// the four 32-bit lanes of sum.
inline __m128i SsdStep(__m128i sum, __m128i x, __m128i y)
{
    const __m128i zero = _mm_setzero_si128();
    // Only the low 8 pixels of x and y take part. Widening first keeps the sign of the difference,
    // which lies between -255 and 255.
    const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
    // Squares each difference and adds neighbours: differences 3 and -4 give 9 + 16 = 25 in one
    // lane. A pair can reach 2 x 65,025 = 130,050, too much for 16 bits, hence the 32-bit lanes.
    return _mm_add_epi32(sum, _mm_madd_epi16(d, d));
}

// W is 4, 8 or 16; any other value would take the 16-pixel branch. The largest total, 256 x 65,025
// = 16,646,400 for 16x16, fits easily in the result. With W 4 the upper pixels load as zero in
// both blocks and add nothing.
template <int W, int H>
uint32_t Ssd(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < H; ++r, a += aPitch, b += bPitch)
    {
        if (W == 4)
            sum = SsdStep(sum, Load4(a), Load4(b));
        else if (W == 8)
            sum = SsdStep(sum, Load8(a), Load8(b));
        else
        {
            const __m128i x = Load16(a), y = Load16(b);
            sum = SsdStep(sum, x, y);
            // SsdStep looks at the low half only, so pixels 8 to 15 are shifted down for a second
            // step.
            sum = SsdStep(sum, _mm_srli_si128(x, 8), _mm_srli_si128(y, 8));
        }
    }
    return Sum32(sum);
}

// Rows x row length bytes, Length 4, 8 or 16.
template <int Rows, int Length>
inline void CopyBytes(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch)
{
    for (int r = 0; r < Rows; ++r, src += srcPitch, dst += dstPitch)
    {
        if (Length == 4)
            Store4(dst, Load4(src));
        else if (Length == 8)
            Store8(dst, Load8(src));
        else
            Store16(dst, Load16(src));
    }
}

// Rows of N 16-bit elements, N 4, 8 or 16.
template <int N>
inline void CopyInt16(const int16_t* src, size_t srcPitch, int16_t* dst, size_t dstPitch)
{
    // Pitches count 16-bit elements, not bytes, because the pointers they advance are int16_t.
    // Four elements fill 8 bytes, which is why N 4 uses the 8-byte load and store.
    for (int r = 0; r < N; ++r, src += srcPitch, dst += dstPitch)
    {
        if (N == 4)
            Store8(dst, Load8(src));
        else
            for (int c = 0; c < N; c += 8)
                Store16(dst + c, Load16(src + c));
    }
}

// pred (8 bytes widened) + res in wrapping 16-bit lanes.
inline __m128i PredPlusRes(__m128i pred8, const int16_t* res)
{
    return _mm_add_epi16(_mm_unpacklo_epi8(pred8, _mm_setzero_si128()), Load16(res));
}

// Adds the residual to the prediction and clips to 0..255: 250 + 10 stores 255, and 3 - 10 stores
// 0. The sum is formed in 16 bits before the clip, so a residual must not exceed 32,512, or 255
// plus it would wrap negative and be stored as 0.
template <int N>
void AddClip(const uint8_t* pred, size_t predPitch, const int16_t* res, size_t resPitch,
             uint8_t* out, size_t outPitch)
{
    for (int r = 0; r < N; ++r, pred += predPitch, res += resPitch, out += outPitch)
    {
        if (N == 4)
        {
            const __m128i v =
                _mm_add_epi16(_mm_unpacklo_epi8(Load4(pred), _mm_setzero_si128()), Load8(res));
            // The pack narrows with unsigned saturation, which does the clipping. Passing v twice
            // merely fills the upper half; the four results sit in the lowest 4 bytes.
            Store4(out, _mm_packus_epi16(v, v));
        }
        else
            for (int c = 0; c < N; c += 8)
            {
                const __m128i v = PredPlusRes(Load8(pred + c), res + c);
                Store8(out + c, _mm_packus_epi16(v, v));
            }
    }
}

// Adds two int16 blocks lane by lane. Unlike AddClip this wraps instead of saturating: 32,767 + 1
// gives -32,768. Pitches count elements.
template <int N>
void AddInt16(const int16_t* a, size_t aPitch, const int16_t* b, size_t bPitch, int16_t* out,
              size_t outPitch)
{
    for (int r = 0; r < N; ++r, a += aPitch, b += bPitch, out += outPitch)
    {
        if (N == 4)
            Store8(out, _mm_add_epi16(Load8(a), Load8(b)));
        else
            for (int c = 0; c < N; c += 8)
                Store16(out + c, _mm_add_epi16(Load16(a + c), Load16(b + c)));
    }
}

// Turns the low 8 bytes into unsigned 16-bit lanes, so a pixel of 200 stays 200 and doesn't become
// negative.
inline __m128i Widen(__m128i x)
{
    return _mm_unpacklo_epi8(x, _mm_setzero_si128());
}

} // namespace

// ---------------------------------------------------------------- SAD and SSD
QEL_BLOCK_MEASURE_FORM(QelSAD4x4Blk_SSE_)
{
    return SadNarrow<4, 4>(a, aPitch, b, bPitch);
}
// In the SAD and SSD names the width comes first: this block is 8 pixels wide and 4 rows high, two
// passes of two rows.
QEL_BLOCK_MEASURE_FORM(QelSAD8x4Blk_SSE_)
{
    return SadNarrow<8, 4>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSAD4x8Blk_SSE_)
{
    return SadNarrow<4, 8>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSAD8x8Blk_SSE_)
{
    return SadNarrow<8, 8>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSAD8x16Blk_SSE_)
{
    return SadNarrow<8, 16>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSAD16x8Blk_SSE2_)
{
    return SadWide<8>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSAD16x16Blk_SSE2_)
{
    return SadWide<16>(a, aPitch, b, bPitch);
}
// Measures one block a against n candidates that share bPitch; out[i] belongs to b[i]. With n 0
// nothing is read or written.
QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_SSE2_)
{
    for (uint32_t i = 0; i < n; ++i)
        out[i] = SadWide<16>(a, aPitch, b[i], bPitch);
}

QEL_BLOCK_MEASURE_FORM(QelSSD4x4Blk_SSE_)
{
    return Ssd<4, 4>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD8x8Blk_SSE2_)
{
    return Ssd<8, 8>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD16x16Blk_SSE2_)
{
    return Ssd<16, 16>(a, aPitch, b, bPitch);
}
// Two 4x4 blocks side by side, the second 4 pixels to the right. Squared errors simply add up, so
// the split gives the exact result.
QEL_BLOCK_MEASURE_FORM(QelSSD8x4Blk)
{
    return QelSSD4x4Blk_SSE_(a, aPitch, b, bPitch) +
           QelSSD4x4Blk_SSE_(a + 4, aPitch, b + 4, bPitch);
}
// Two 4x4 blocks one above the other, the second 4 rows down.
QEL_BLOCK_MEASURE_FORM(QelSSD4x8Blk)
{
    return QelSSD4x4Blk_SSE_(a, aPitch, b, bPitch) +
           QelSSD4x4Blk_SSE_(a + 4 * aPitch, aPitch, b + 4 * bPitch, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD16x8Blk)
{
    return QelSSD8x8Blk_SSE2_(a, aPitch, b, bPitch) +
           QelSSD8x8Blk_SSE2_(a + 8, aPitch, b + 8, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD8x16Blk)
{
    return QelSSD8x8Blk_SSE2_(a, aPitch, b, bPitch) +
           QelSSD8x8Blk_SSE2_(a + 8 * aPitch, aPitch, b + 8 * bPitch, bPitch);
}

// Compares cur with the unclipped sum pred + res, so a sum outside 0..255 counts with its full
// distance: cur 250 against 255 + 10 adds 15, not 5.
QEL_SAD_RESIDUAL_FORM(QelSad16x16Uint8WithUint8Int16_SSE2_)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int r = 0; r < 16; ++r, cur += curPitch, pred += predPitch, res += resPitch)
        for (int c = 0; c < 16; c += 8)
        {
            const __m128i x = PredPlusRes(Load8(pred + c), res + c);
            const __m128i y = Widen(Load8(cur + c));
            // |x - y| as max - min of signed lanes, read as unsigned (up to
            // 33,023), widened before it is added.
            const __m128i d = _mm_sub_epi16(_mm_max_epi16(x, y), _mm_min_epi16(x, y));
            sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(d, zero));
            sum = _mm_add_epi32(sum, _mm_unpackhi_epi16(d, zero));
        }
    return Sum32(sum);
}

// ---------------------------------------------------------------- copies
QEL_BLOCK_COPY_FORM(QelCopy4x4_SSE_)
{
    CopyBytes<4, 4>(src, srcPitch, dst, dstPitch);
}
// In the copy names the number of rows comes first: 4 rows of 8 bytes, whereas the 4x8 SAD is 4
// pixels wide and 8 rows high. Swapping the template arguments would copy the wrong shape.
QEL_BLOCK_COPY_FORM(QelCopy4x8_SSE_)
{
    CopyBytes<4, 8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy8x4_SSE_)
{
    CopyBytes<8, 4>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy8x8_SSE_)
{
    CopyBytes<8, 8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy8x16_SSE2_)
{
    CopyBytes<8, 16>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy16x8_SSE_)
{
    CopyBytes<16, 8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy16x16_SSE2_)
{
    CopyBytes<16, 16>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_INT16_FORM(QelCopy4x4Int16_SSE_)
{
    CopyInt16<4>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_INT16_FORM(QelCopy8x8Int16_SSE2_)
{
    CopyInt16<8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_INT16_FORM(QelCopy16x16Int16_SSE2_)
{
    CopyInt16<16>(src, srcPitch, dst, dstPitch);
}

// ---------------------------------------------------------------- additions
QEL_BLOCK_ADD_FORM(QelAdd4x4_SSE_)
{
    AddClip<4>(pred, predPitch, res, resPitch, out, outPitch);
}
QEL_BLOCK_ADD_FORM(QelAdd8x8_SSE2_)
{
    AddClip<8>(pred, predPitch, res, resPitch, out, outPitch);
}
QEL_BLOCK_ADD_FORM(QelAdd16x16_SSE2_)
{
    AddClip<16>(pred, predPitch, res, resPitch, out, outPitch);
}
QEL_BLOCK_ADD_INT16_FORM(QelAdd4x4Int16_SSE_)
{
    AddInt16<4>(a, aPitch, b, bPitch, out, outPitch);
}
QEL_BLOCK_ADD_INT16_FORM(QelAdd8x8Int16_SSE2_)
{
    AddInt16<8>(a, aPitch, b, bPitch, out, outPitch);
}
QEL_BLOCK_ADD_INT16_FORM(QelAdd16x16Int16_SSE2_)
{
    AddInt16<16>(a, aPitch, b, bPitch, out, outPitch);
}

// ---------------------------------------------------------------- differences
QEL_BLOCK_DIFF_FORM(QelDiff4x4_SSE_)
{
    for (int r = 0; r < 4; ++r, a += aPitch, b += bPitch, out += outPitch)
        Store8(out, _mm_sub_epi16(Widen(Load4(a)), Widen(Load4(b))));
}
QEL_BLOCK_DIFF_FORM(QelDiff8x8_SSE2_)
{
    for (int r = 0; r < 8; ++r, a += aPitch, b += bPitch, out += outPitch)
        Store16(out, _mm_sub_epi16(Widen(Load8(a)), Widen(Load8(b))));
}
// Computes cur - pred - res, what is left of the source after prediction and residual. The first
// difference always fits in 16 bits; subtracting res wraps if the result leaves the int16 range.
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff4x4Uint8WithUint8Int16_SSE_)
{
    for (int r = 0; r < 4;
         ++r, cur += curPitch, pred += predPitch, res += resPitch, out += outPitch)
    {
        const __m128i d = _mm_sub_epi16(Widen(Load4(cur)), Widen(Load4(pred)));
        Store8(out, _mm_sub_epi16(d, Load8(res)));
    }
}

// ---------------------------------------------------------------- sums
uint32_t QelSumBlk8x8_(const uint8_t* block, uint32_t pitch)
{
    __m128i sum = _mm_setzero_si128();
    // The SAD against zero is the plain sum of the bytes. Load8 clears the upper half, so the
    // whole total, at most 64 x 255 = 16,320, is in lane 0 and no halves need joining.
    for (int r = 0; r < 8; ++r, block += pitch)
        sum = _mm_add_epi32(sum, _mm_sad_epu8(Load8(block), _mm_setzero_si128()));
    return Lane0(sum);
}
uint32_t QelSumBlk16x16_(const uint8_t* block, uint32_t pitch)
{
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < 16; ++r, block += pitch)
        sum = _mm_add_epi32(sum, _mm_sad_epu8(Load16(block), _mm_setzero_si128()));
    // Here both halves hold pixels, 8 columns each, so they must be added. The total is at most
    // 256 x 255 = 65,280.
    return SadHalves(sum);
}
