// Encoder inter prediction: quarter-sample luma as rounded averages of two
// precomputed half-sample planes (never a six-tap filter here), chroma with
// the bilinear formula in 16-bit lanes.
#include "QelH264EncMc.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterpolate.h"

const uint8_t QelTblBlkDim[7][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// The entries where both fractions are even name one plane twice; the row code takes those
// positions from a single plane before it reaches the table. At x & 3 = 1, y & 3 = 2, entry 6
// gives planes 2 and 3: the vertical half sample and the centre one lie on either side of that
// position.
const int32_t hpSrcIdxTable[16][2] = {
    {0, 0}, {0, 2}, {2, 2}, {0, 2}, // x & 3 = 0, by y & 3
    {1, 0}, {1, 2}, {2, 3}, {1, 2}, // 1
    {1, 1}, {1, 3}, {3, 3}, {1, 3}, // 2
    {1, 0}, {1, 2}, {3, 2}, {1, 2}, // 3
};

namespace
{

// A width other than 16 or 8 is read as 4 bytes. The register's remaining bytes are zero, which
// lets a SAD over the whole register count just the block.
inline __m128i Load(const uint8_t* p, uint32_t width)
{
    if (width == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (width == 8)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Writes exactly 16, 8 or 4 bytes, so a partition doesn't spill over its neighbour in a shared
// destination. Any other width also writes 4 bytes, so two-wide chroma must not come here.
inline void Store(uint8_t* p, __m128i v, uint32_t width)
{
    if (width == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else if (width == 8)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    else
    {
        const int32_t w = _mm_cvtsi128_si32(v);
        memcpy(p, &w, 4);
    }
}

// The x bounds depend on the macroblock's column and the y bounds on its row, in the vector's own
// quarter-sample units. std::clamp requires that a lower bound doesn't exceed its upper one.
inline QelMv Clamp(QelMv v, const QelH264EncSLyrData* lyr, uint32_t mbX, uint32_t mbY)
{
    v.x = std::clamp(v.x, lyr->mvMinX[mbX], lyr->mvMaxX[mbX]);
    v.y = std::clamp(v.y, lyr->mvMinY[mbY], lyr->mvMaxY[mbY]);
    return v;
}

// One partition: luma block at (bx, by) inside the macroblock, kind `kind`,
// vector of 4x4 block `blk`, reference of quarter `quarter`.
struct Partition
{
    // Index of the partition's first 4x4 block in coding order. Its position, its vector and its
    // reference (entry blk >> 2) are all found from this number.
    uint8_t blk;
    uint8_t kind;
};

} // namespace

namespace
{

// The prediction rows of a luma block, each handed to `row(r, samples)`
// (the block's width in the low bytes): a plane's samples at whole and
// half positions, the rounded average of two planes at quarter ones.
template <typename Row>
inline void LumaRows(const uint8_t* const planes[4], int32_t pitch, QelMv mv, uint32_t blkKind,
                     Row row)
{
    const uint32_t width = QelTblBlkDim[blkKind][0], height = QelTblBlkDim[blkKind][1];
    // The arithmetic shift rounds down, so that the fraction from & 3 is never negative: mv.x = -3
    // gives whole part -1 and fraction 1, which is -0.75 samples.
    const ptrdiff_t offset = ptrdiff_t(mv.y >> 2) * pitch + (mv.x >> 2);
    const uint32_t fx = uint32_t(mv.x) & 3, fy = uint32_t(mv.y) & 3;
    // With both fractions 0 or 2 the position exists in a plane. Bit 0 of the plane index is the
    // horizontal half and bit 1 the vertical one, so fractions (2, 2) select plane 3, the centre.
    if (((fx | fy) & 1) == 0)
    {
        const uint8_t* src = planes[((fx >> 1) & 1) | (fy & 2)] + offset;
        for (uint32_t r = 0; r < height; ++r)
            row(r, Load(src + ptrdiff_t(r) * pitch, width));
        return;
    }
    // A fraction of 3 lies between a half sample and the next whole step, so one of the two planes
    // is read a step further on. With x fraction 0 and y fraction 3, the whole sample one row down
    // is averaged with the vertical half sample above it.
    const uint8_t* a = planes[hpSrcIdxTable[fx * 4 + fy][0]] + offset + (fy == 3 ? pitch : 0);
    const uint8_t* b = planes[hpSrcIdxTable[fx * 4 + fy][1]] + offset + (fx == 3 ? 1 : 0);
    for (uint32_t r = 0; r < height; ++r)
    {
        const ptrdiff_t at = ptrdiff_t(r) * pitch;
        // _mm_avg_epu8 computes (a + b + 1) >> 1, the rounding H.264 prescribes for quarter
        // samples: 10 and 13 give 12.
        row(r, _mm_avg_epu8(Load(a + at, width), Load(b + at, width)));
    }
}

} // namespace

void QelMcLumaBlk_(const uint8_t* const planes[4], int32_t pitch, QelMv mv, uint8_t* dst,
                   uint32_t dstPitch, uint32_t blkKind)
{
    const uint32_t width = QelTblBlkDim[blkKind][0];
    LumaRows(planes, pitch, mv, blkKind,
             [&](uint32_t r, __m128i v) { Store(dst + r * dstPitch, v, width); });
}

namespace
{

// Whether 16-wide SADs take their 256-bit form (the processor has AVX2) or
// the 128-bit one (tests choose).
std::atomic<bool> g_wideSad{QelProcessorHasAvx2() != 0};

// Rows p and p + step of a 16-wide block.
[[gnu::target("avx2")]] inline __m256i TwoRows(const uint8_t* p, ptrdiff_t step)
{
    // The intrinsic takes the high half's address first, so row p lands in the low lane. Original
    // and prediction both load through here, which keeps their rows paired in the SAD.
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + step),
                               reinterpret_cast<const __m128i*>(p));
}

// LumaRows' prediction of a 16-wide block, two rows per 256-bit register,
// against the original: the same samples and rounded averages, summed.
[[gnu::target("avx2")]] uint32_t LumaSad16Avx2(const uint8_t* const planes[4], int32_t pitch,
                                               QelMv mv, const uint8_t* org, uint32_t orgPitch,
                                               uint32_t height)
{
    // The offset, the plane choice and the extra row or column must stay in step with LumaRows;
    // otherwise the SAD would differ from the block QelMcLumaBlk_ writes, and from one processor
    // to another.
    const ptrdiff_t offset = ptrdiff_t(mv.y >> 2) * pitch + (mv.x >> 2);
    const uint32_t fx = uint32_t(mv.x) & 3, fy = uint32_t(mv.y) & 3;
    __m256i sum = _mm256_setzero_si256();
    if (((fx | fy) & 1) == 0)
    {
        const uint8_t* src = planes[((fx >> 1) & 1) | (fy & 2)] + offset;
        // Two rows a turn need an even height. The 16-wide kinds have 16 or 8 rows, so nothing is
        // read past the block.
        for (uint32_t r = 0; r < height; r += 2)
            sum =
                _mm256_add_epi64(sum, _mm256_sad_epu8(TwoRows(org + r * orgPitch, orgPitch),
                                                      TwoRows(src + ptrdiff_t(r) * pitch, pitch)));
    }
    else
    {
        const uint8_t* a = planes[hpSrcIdxTable[fx * 4 + fy][0]] + offset + (fy == 3 ? pitch : 0);
        const uint8_t* b = planes[hpSrcIdxTable[fx * 4 + fy][1]] + offset + (fx == 3 ? 1 : 0);
        for (uint32_t r = 0; r < height; r += 2)
        {
            const ptrdiff_t at = ptrdiff_t(r) * pitch;
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(TwoRows(org + r * orgPitch, orgPitch),
                                                        _mm256_avg_epu8(TwoRows(a + at, pitch),
                                                                        TwoRows(b + at, pitch))));
        }
    }
    // _mm256_sad_epu8 leaves four partial sums in 64-bit lanes. The two halves are added first,
    // then the remaining two lanes. The largest total, 256 * 255 = 65280, fits easily in 32 bits.
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return uint32_t(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// LumaSad16Avx2 at several vectors against one original, whose rows stay
// in registers: whole and half positions read one plane, quarter ones the
// rounded average of two.
template <uint32_t H>
[[gnu::target("avx2")]] void LumaSad16ManyAvx2(const uint8_t* const planes[4], int32_t pitch,
                                               const QelMv* mvs, uint32_t n, const uint8_t* org,
                                               uint32_t orgPitch, uint32_t* sads)
{
    // The original is loaded once, before the loop over the vectors: eight registers for 16 rows,
    // four for 8. This is what the grouped form saves over calling LumaSad16Avx2 n times.
    __m256i rows[H / 2];
    for (uint32_t r = 0; r < H / 2; ++r)
        rows[r] = TwoRows(org + 2 * r * orgPitch, orgPitch);
    const ptrdiff_t twoRows = 2 * ptrdiff_t(pitch);
    for (uint32_t i = 0; i < n; ++i)
    {
        const QelMv mv = mvs[i];
        const ptrdiff_t offset = ptrdiff_t(mv.y >> 2) * pitch + (mv.x >> 2);
        const uint32_t fx = uint32_t(mv.x) & 3, fy = uint32_t(mv.y) & 3;
        __m256i sum = _mm256_setzero_si256();
        if (((fx | fy) & 1) == 0)
        {
            const uint8_t* src = planes[((fx >> 1) & 1) | (fy & 2)] + offset;
            // The source advances by two rows a turn, matching the row pair held in rows[r].
            for (uint32_t r = 0; r < H / 2; ++r, src += twoRows)
                sum = _mm256_add_epi64(sum, _mm256_sad_epu8(rows[r], TwoRows(src, pitch)));
        }
        else
        {
            const uint8_t* a =
                planes[hpSrcIdxTable[fx * 4 + fy][0]] + offset + (fy == 3 ? pitch : 0);
            const uint8_t* b = planes[hpSrcIdxTable[fx * 4 + fy][1]] + offset + (fx == 3 ? 1 : 0);
            for (uint32_t r = 0; r < H / 2; ++r, a += twoRows, b += twoRows)
                sum = _mm256_add_epi64(
                    sum, _mm256_sad_epu8(rows[r],
                                         _mm256_avg_epu8(TwoRows(a, pitch), TwoRows(b, pitch))));
        }
        const __m128i s =
            _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        sads[i] = uint32_t(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
    }
}

} // namespace

void QelH264EncoderUseWideMcSadForTesting(bool on)
{
    // Asking for the wide form on a processor without AVX2 leaves the 128-bit one in use, so the
    // call can't lead to an unsupported instruction. Relaxed order is enough because the flag
    // publishes no other data.
    g_wideSad.store(on && QelProcessorHasAvx2(), std::memory_order_relaxed);
}

uint32_t QelMcLumaSad_(const uint8_t* const planes[4], int32_t pitch, QelMv mv, const uint8_t* org,
                       uint32_t orgPitch, uint32_t blkKind)
{
    // Kinds 0 and 1 are the 16-wide ones. Narrower blocks take the 128-bit path whatever the flag
    // says.
    if (QelTblBlkDim[blkKind][0] == 16 && g_wideSad.load(std::memory_order_relaxed))
        return LumaSad16Avx2(planes, pitch, mv, org, orgPitch, QelTblBlkDim[blkKind][1]);
    // Bytes beyond the block's width are zero on both sides.
    const uint32_t width = QelTblBlkDim[blkKind][0];
    __m128i sum = _mm_setzero_si128();
    LumaRows(planes, pitch, mv, blkKind,
             [&](uint32_t r, __m128i v)
             { sum = _mm_add_epi64(sum, _mm_sad_epu8(Load(org + r * orgPitch, width), v)); });
    // _mm_sad_epu8 keeps one sum per 8-byte half. Reading just 16 bits of the upper sum is enough:
    // over 16 rows it reaches at most 16 * 8 * 255 = 32640. For widths 8 and 4 it is zero.
    return uint32_t(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
}

void QelMcLumaSadMany_(const uint8_t* const planes[4], int32_t pitch, const QelMv* mvs, uint32_t n,
                       const uint8_t* org, uint32_t orgPitch, uint32_t blkKind, uint32_t* sads)
{
    if (QelTblBlkDim[blkKind][0] == 16 && g_wideSad.load(std::memory_order_relaxed))
    {
        // The height becomes a template argument so that the number of row registers is fixed at
        // compile time. A 16-wide block that isn't 16 rows high has 8.
        if (QelTblBlkDim[blkKind][1] == 16)
            LumaSad16ManyAvx2<16>(planes, pitch, mvs, n, org, orgPitch, sads);
        else
            LumaSad16ManyAvx2<8>(planes, pitch, mvs, n, org, orgPitch, sads);
        return;
    }
    // Without the wide form, or for narrower blocks, the vectors are measured one by one. The sums
    // are the same, and n = 0 writes nothing.
    for (uint32_t i = 0; i < n; ++i)
        sads[i] = QelMcLumaSad_(planes, pitch, mvs[i], org, orgPitch, blkKind);
}

void QelMcChromaBlk_(const uint8_t* src, uint32_t pitch, QelMv mv, uint8_t* dst, uint32_t dstPitch,
                     uint32_t width, uint32_t height)
{
    // With chroma at half the luma resolution, a quarter-sample luma vector counts eighths of a
    // chroma sample. As with luma, the shift rounds down and & 7 leaves a fraction from 0 to 7.
    src += ptrdiff_t(mv.y >> 3) * ptrdiff_t(pitch) + (mv.x >> 3);
    const int fx = mv.x & 7, fy = mv.y & 7;
    // Load and Store have no two-byte form, so the chroma of 4-wide luma partitions goes to the
    // separate routine with the same fractions.
    if (width == 2)
    {
        QelInterpolateChroma2_(src, pitch, dst, dstPitch, uint32_t(fx), uint32_t(fy), height);
        return;
    }
    // Eight 16-bit lanes: widths 8 and 4 (the upper lanes of width 4 are
    // computed from the bytes beyond and dropped).
    const __m128i wA = _mm_set1_epi16(int16_t((8 - fx) * (8 - fy)));
    // The four weights add up to 64: fractions 2 and 4 give 24, 8, 24 and 8. A lane therefore
    // reaches at most 64 * 255 + 32 = 16352 and can't overflow its 16 bits.
    const __m128i wB = _mm_set1_epi16(int16_t(fx * (8 - fy)));
    const __m128i wC = _mm_set1_epi16(int16_t((8 - fx) * fy));
    const __m128i wD = _mm_set1_epi16(int16_t(fx * fy));
    const __m128i round = _mm_set1_epi16(32), zero = _mm_setzero_si128();
    const uint32_t loadWidth = width == 8 ? 8 : 4;
    // The column to the right and the row below are read even when their fraction, and so their
    // weight, is zero. The source must hold width + 1 columns and height + 1 rows.
    __m128i topLeft = _mm_unpacklo_epi8(Load(src, loadWidth), zero);
    __m128i topRight = _mm_unpacklo_epi8(Load(src + 1, loadWidth), zero);
    for (uint32_t r = 0; r < height; ++r)
    {
        const uint8_t* below = src + ptrdiff_t(r + 1) * pitch;
        const __m128i bottomLeft = _mm_unpacklo_epi8(Load(below, loadWidth), zero);
        const __m128i bottomRight = _mm_unpacklo_epi8(Load(below + 1, loadWidth), zero);
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(topLeft, wA), _mm_mullo_epi16(topRight, wB));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(bottomLeft, wC));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(bottomRight, wD));
        // Adding 32 before the shift by 6 rounds to nearest. The result is at most 255, so the
        // pack that follows doesn't saturate.
        sum = _mm_srli_epi16(_mm_add_epi16(sum, round), 6);
        Store(dst + r * dstPitch, _mm_packus_epi16(sum, sum), width);
        // This row's lower samples are the next row's upper ones, so a source row is loaded and
        // widened just once.
        topLeft = bottomLeft;
        topRight = bottomRight;
    }
}

void QelMcChromaPair_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t pitch, QelMv mv,
                      uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch, uint32_t width,
                      uint32_t height)
{
    // One offset serves both planes because they share a pitch. The routine behind the pointer
    // receives already moved sources and just the fractions, so it must not apply the whole part
    // again.
    const ptrdiff_t offset = ptrdiff_t(mv.y >> 3) * ptrdiff_t(pitch) + (mv.x >> 3);
    interpolateChromaPairFn.load(std::memory_order_relaxed)(
        srcCb + offset, srcCr + offset, pitch, dstCb, dstCr, dstPitch, uint32_t(mv.x) & 7,
        uint32_t(mv.y) & 7, width, height);
}

void QelMEMotionCompensate_(const QelH264EncSLyrData* sqLyrData, QelSlice* slice, const QelMb* mb,
                            const QelFrameList* frameList, uint8_t* dstY, uint32_t dstPitchY,
                            uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitchC, uint8_t clampMvs,
                            const QelMcKnownLuma* known)
{
    Partition parts[16];
    uint32_t count = 0;
    // The decision is first flattened into a list of at most 16 partitions, so that one loop below
    // handles every shape. Types 0 and 9 are a single 16x16 block and share the path; they differ
    // in the clamping.
    switch (mb->mb_type)
    {
    case 0:
    case 9:
        parts[count++] = {0, 0};
        break;
    case 1:
        // Block 0 starts the upper half and block 8, at (0, 8), the lower one. For the 8x16 shape
        // the second partition starts at block 4, which is at (8, 0).
        parts[count++] = {0, 1};
        parts[count++] = {8, 1};
        break;
    case 2:
        parts[count++] = {0, 2};
        parts[count++] = {4, 2};
        break;
    case 3:
    case 4:
        for (uint8_t q = 0; q < 4; ++q)
        {
            const uint8_t first = uint8_t(4 * q);
            switch (mb->sub_mb_type[q])
            {
            case 0:
                parts[count++] = {first, 3};
                break;
            case 1:
                parts[count++] = {first, 4};
                // Within a quarter, block 2 lies four rows below block 0 and block 1 four columns
                // to its right. The second 8x4 therefore starts at first + 2 and the second 4x8 at
                // first + 1.
                parts[count++] = {uint8_t(first + 2), 4};
                break;
            case 2:
                parts[count++] = {first, 5};
                parts[count++] = {uint8_t(first + 1), 5};
                break;
            case 3:
                for (uint8_t k = 0; k < 4; ++k)
                    parts[count++] = {uint8_t(first + k), 6};
                break;
            default:
                QEL_ASSERT(0);
            }
            // H.264 doesn't allow the 8x8 transform over partitions smaller than 8x8. The flag
            // belongs to the slice and is cleared here but not set again.
            if (mb->sub_mb_type[q] != 0)
                slice->transform8x8Allowed = 0;
        }
        break;
    default:
        QEL_ASSERT(0);
    }
    const bool clamp = clampMvs != 0 || mb->mb_type == 9;
    for (uint32_t i = 0; i < count; ++i)
    {
        const Partition& p = parts[i];
        // luma4x4BlkIdx to position inside the macroblock.
        const uint32_t x = 8 * ((p.blk >> 2) & 1) + 4 * (p.blk & 1);
        // Bits 0 and 2 of the index give x, bits 1 and 3 give y: block 6 (binary 0110) is at x =
        // 8, y = 4, and block 13 (1101) at x = 12, y = 8.
        const uint32_t y = 8 * (p.blk >> 3) + 4 * ((p.blk >> 1) & 1);
        const QelImage* ref = frameList->refPicList0[mb->ref_idx_l0[p.blk >> 2]];
        QelMv mv = mb->mv[p.blk];
        if (clamp)
            mv = Clamp(mv, sqLyrData, slice->mbX, slice->mbY);
        // One offset serves the whole-sample plane and the three half-sample ones, so they must
        // share layout and pitch.
        const ptrdiff_t offY = ptrdiff_t(mb->reconOffsetY) + ptrdiff_t(y) * ref->pitchY + x;
        const uint8_t* const planes[4] = {ref->y + offY, ref->halfPel[0] + offY,
                                          ref->halfPel[1] + offY, ref->halfPel[2] + offY};
        // The comparison uses the vector after clamping, since the known one has its bounds
        // applied too. Kind 0 covers the whole macroblock, so x and y are zero and the copy starts
        // at dstY itself.
        if (known != nullptr && p.kind == 0 && ref == known->ref && mv.x == known->mv.x &&
            mv.y == known->mv.y)
            for (uint32_t r = 0; r < 16; ++r)
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(dstY + r * dstPitchY),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(known->pred + 16 * r)));
        else
            QelMcLumaBlk_(planes, int32_t(ref->pitchY), mv, dstY + y * dstPitchY + x, dstPitchY,
                          p.kind);
        // Chroma has half the luma size in both directions, so a 4x4 partition becomes 2x2 and a
        // 16x16 one 8x8. The luma vector is passed on unchanged.
        const uint32_t w = QelTblBlkDim[p.kind][0] / 2, h = QelTblBlkDim[p.kind][1] / 2;
        const ptrdiff_t offC = ptrdiff_t(mb->reconOffsetC) + ptrdiff_t(y / 2) * ref->pitchC + x / 2;
        const size_t dstC = (y / 2) * dstPitchC + x / 2;
        QelMcChromaPair_(ref->u + offC, ref->v + offC, ref->pitchC, mv, dstCb + dstC, dstCr + dstC,
                         dstPitchC, w, h);
    }
}
