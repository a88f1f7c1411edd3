// The CAVLC macroblock layer of the encoder: residual blocks, the
// macroblock syntax, the pending mb_skip_run and the snapshot that lets the
// slice loop take a macroblock back out.
#include <emmintrin.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "QelH264EncCavlcInternal.h"
#include "QelH264EncSyntax.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelAssert.h"

// Zig-zag scans as raster positions of a block with rows `stride` apart:
// entry x | y << 4.
const uint8_t QelEncScan4x4[16] = {0x00, 0x01, 0x10, 0x20, 0x11, 0x02, 0x03, 0x12,
                                   0x21, 0x30, 0x31, 0x22, 0x13, 0x23, 0x32, 0x33};
const uint8_t QelEncScan8x8[64] = {
    0x00, 0x01, 0x10, 0x20, 0x11, 0x02, 0x03, 0x12, 0x21, 0x30, 0x40, 0x31, 0x22, 0x13, 0x04, 0x05,
    0x14, 0x23, 0x32, 0x41, 0x50, 0x60, 0x51, 0x42, 0x33, 0x24, 0x15, 0x06, 0x07, 0x16, 0x25, 0x34,
    0x43, 0x52, 0x61, 0x70, 0x71, 0x62, 0x53, 0x44, 0x35, 0x26, 0x17, 0x27, 0x36, 0x45, 0x54, 0x63,
    0x72, 0x73, 0x64, 0x55, 0x46, 0x37, 0x47, 0x56, 0x65, 0x74, 0x75, 0x66, 0x57, 0x67, 0x76, 0x77};

namespace
{

// Chroma QP by qPI (Table 8-15).
constexpr uint8_t kChromaQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                   26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35,
                                   35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// The codes of one residual block gathered in a word and handed to the
// stream up to 32 bits at a time: the same bits in the same order, in a
// fraction of the calls.
struct BlockBits
{
    // Destination stream. Bits held in word are not in it yet, so bs->position lags behind by
    // count until Flush runs.
    QelBitstream* bs;
    uint64_t word = 0; // the pending bits, the oldest highest
    // Number of valid low bits in word, never more than 32 because Put flushes before the sum
    // would pass that.
    uint32_t count = 0;

    // Appends the low n bits of value. With 30 bits pending and n = 5, the 30 go out first and the
    // 5 start a new word, so a code is never split between two calls. The mask drops higher bits
    // of value that would otherwise overwrite older pending bits.
    void Put(uint32_t value, uint32_t n)
    {
        QEL_ASSERT(n <= 32);
        if (count + n > 32)
            Flush();
        word = (word << n) | (value & ((uint64_t(1) << n) - 1));
        count += n;
    }
    void Flush()
    {
        // An empty word makes no call, so flushing twice in a row writes nothing the second time.
        if (count != 0)
            QelPutBits(bs, uint32_t(word), count);
        word = 0;
        count = 0;
    }
};

// A length of 0 marks a table entry without a code, meaning the caller's combination of counts
// cannot occur; the assert catches it before the stream loses sync.
void PutCode(BlockBits& out, QelCavlcCode c)
{
    QEL_ASSERT(c.length != 0);
    out.Put(c.code, c.length);
}

// Maps the predicted count nC to the first index of the coeff_token table: 0 and 1 give 0, 2 and 3
// give 1, 4 to 7 give 2, 8 and up give 3. Class 4, chroma DC, is passed directly by the caller.
uint32_t NcClass(uint32_t nc)
{
    return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
}

// Position (x, y) in 4x4 units of luma block b, and back.
uint32_t BlkX(uint32_t b)
{
    // Blocks are numbered in 8x8 quadrants, so bits 0 and 2 of the index form x and bits 1 and 3
    // form y. Block 6 (binary 0110) gives x = 2, y = 1, and BlkIdx(2, 1) = 4 + 2 = 6 leads back to
    // it.
    return (b & 1) | ((b >> 1) & 2);
}
uint32_t BlkY(uint32_t b)
{
    return ((b >> 1) & 1) | ((b >> 2) & 2);
}
uint32_t BlkIdx(uint32_t x, uint32_t y)
{
    return (y >> 1) * 8 + (x >> 1) * 4 + (y & 1) * 2 + (x & 1);
}

// One level: levelCode with the prefix/suffix rule of the current
// suffixLength, escapes included.
void PutLevel(BlockBits& out, uint32_t levelCode, uint32_t suffixLength)
{
    // Without a suffix the code is purely unary: levelCode 5 is written as five zeros and a one,
    // six bits in all.
    if (suffixLength == 0 && levelCode < 14)
        return out.Put(1, levelCode + 1);
    // Codes 14 to 29 share prefix 14 with a 4-bit suffix, so levelCode 20 becomes fourteen zeros,
    // a one and the value 6.
    if (suffixLength == 0 && levelCode < 30)
    {
        out.Put(1, 15);
        return out.Put(levelCode - 14, 4);
    }
    // Regular case: the high part goes into the unary prefix, the low suffixLength bits follow.
    // With suffixLength 2 and levelCode 13, the prefix is 3 and the suffix 1. Prefixes stop at 14
    // here, since 15 announces an escape.
    if (suffixLength > 0 && levelCode < (15u << suffixLength))
    {
        out.Put(1, (levelCode >> suffixLength) + 1);
        return out.Put(levelCode & ((1u << suffixLength) - 1), suffixLength);
    }
    // First levelCode the escape can carry: 30 for suffixLength 0 and also for 1, 60 for 2. The
    // extra 15 for suffixLength 0 covers the range already served by prefix 14 and its 4-bit
    // suffix.
    const uint32_t base = (15u << suffixLength) + (suffixLength == 0 ? 15 : 0);
    const uint32_t rem = levelCode - base;
    if (rem < 4096)
    {
        // Prefix 15: fifteen zeros, a one and a 12-bit suffix, enough for a remainder of 0 to
        // 4095.
        out.Put(1, 16);
        return out.Put(rem, 12);
    }
    // level_prefix 16 and above: level_prefix - 3 suffix bits on top of
    // (1 << (level_prefix - 3)) - 4096.
    uint32_t prefix = 16;
    // Finds the prefix whose suffix range holds rem. Prefix 16 covers 4096 to 12287 with 13 bits,
    // and 17 starts at 12288 with 14 bits. Since rem is at least 4096 here, the unsigned
    // subtraction does not wrap for prefix 16, and each further step is taken only once rem has
    // reached the next range.
    while (rem - ((1u << (prefix - 3)) - 4096) >= (1u << (prefix - 3)))
        ++prefix;
    out.Put(1, prefix + 1);
    out.Put(rem - ((1u << (prefix - 3)) - 4096), prefix - 3);
}

// The non-zero coefficients of a 4x4 block as a mask in zig-zag order (bit i
// for scan position i): a raster mask from one compare, turned into scan
// order a byte at a time.
const std::array<std::array<uint16_t, 256>, 2> kScanBitsOfRaster = []
{
    std::array<std::array<uint16_t, 256>, 2> t{};
    for (uint32_t half = 0; half < 2; ++half)
        for (uint32_t v = 0; v < 256; ++v)
            for (uint32_t i = 0; i < 16; ++i)
            {
                // Converts a scan entry into a raster index of 0 to 15 in a packed 4x4 block. Scan
                // position 2 is 0x10, row 1 column 0, hence raster 4, so byte value 0x10 in the
                // lower half maps to mask bit 2.
                const uint32_t raster = (QelEncScan4x4[i] >> 4) * 4 + (QelEncScan4x4[i] & 15);
                if (raster / 8 == half && (v >> (raster % 8)) & 1)
                    t[half][v] = uint16_t(t[half][v] | (1u << i));
            }
    return t;
}();

// Works on four rows of four coefficients, stride elements apart, and reads the whole block
// whatever the caller's startIdx; the caller masks out the positions it does not want.
uint32_t NonZeroScanMask4x4(const int16_t* coeffs, uint32_t stride)
{
    auto rows = [&](uint32_t r)
    {
        return _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(coeffs + r * stride)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(coeffs + (r + 1) * stride)));
    };
    const __m128i zero = _mm_setzero_si128();
    // Each compare yields 0xFFFF for a zero coefficient, which packs with signed saturation to the
    // byte 0xFF, so movemask returns one bit per coefficient, set where it is zero. The inversion
    // below turns that into the non-zero mask.
    const uint32_t zeros = uint32_t(_mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpeq_epi16(rows(0), zero), _mm_cmpeq_epi16(rows(2), zero))));
    const uint32_t raster = ~zeros & 0xFFFF;
    return kScanBitsOfRaster[0][raster & 0xFF] | kScanBitsOfRaster[1][raster >> 8];
}

} // namespace

// Codes one block as coeff_token, trailing-one signs, remaining levels, total_zeros and
// run_before, and returns the bits written. Levels and runs are gathered first, from the highest
// frequency down, because the token needs the totals before any level can be sent. totalCoeffOut
// receives the non-zero count, which the caller keeps as context for later blocks. With
// interleave8x8 the block is every fourth coefficient of an 8x8 scan, starting at blk4x4, and
// stride is ignored.
uint32_t QelPutResidualBlockCavlc(QelBitstream* bs, const int16_t* coeffs, uint32_t stride,
                                  uint32_t startIdx, uint32_t endIdx, uint32_t nCClass,
                                  uint8_t* totalCoeffOut, bool interleave8x8, uint32_t blk4x4)
{
    QEL_ASSERT(endIdx < 16);
    const uint64_t start = bs->position;
    int32_t levels[16];
    uint32_t runs[16];
    uint32_t total = 0, totalZeros = 0, run = 0;
    bool seen = false;
    if (!interleave8x8 && endIdx == 15)
    {
        // Whole 4x4 blocks: only the non-zero levels are visited, the runs
        // come from the distances between them.
        uint32_t m = NonZeroScanMask4x4(coeffs, stride) & (0xFFFFu << startIdx);
        if (m != 0)
        {
            // Highest set bit, the last non-zero coefficient in scan order. The builtin is
            // undefined for 0, so both uses run only after a check that m is not empty.
            uint32_t at = 31 - uint32_t(__builtin_clz(m));
            // Zeros below the last non-zero coefficient. With positions 0, 2 and 5 set and
            // startIdx 0 this is 5 - 0 + 1 - 3 = 3; the loop then stores runs 2 and 1, and the
            // final run is 0.
            totalZeros = at - startIdx + 1 - uint32_t(__builtin_popcount(m));
            for (;;)
            {
                const uint32_t pos = QelEncScan4x4[at];
                levels[total++] = coeffs[(pos >> 4) * stride + (pos & 15)];
                m &= ~(1u << at);
                if (m == 0)
                    break;
                const uint32_t next = 31 - uint32_t(__builtin_clz(m));
                runs[total - 1] = at - next - 1;
                at = next;
            }
            // Zeros between the lowest non-zero coefficient and startIdx; stored after both paths
            // join, so that runs has the same layout for either.
            run = at - startIdx;
        }
    }
    else
        // Reverse scan order: levels from the highest frequency down, each
        // with the zeros in front of it.
        for (int32_t i = int32_t(endIdx); i >= int32_t(startIdx); --i)
        {
            uint32_t pos;
            // Block blk4x4 takes 8x8 scan positions blk4x4, blk4x4 + 4 and so on: for block 1, i =
            // 2 reads position 9. That is how CAVLC splits an 8x8 transform block into four blocks
            // of 16.
            if (interleave8x8)
                pos = QelEncScan8x8[4 * i + blk4x4];
            else if (endIdx < 4)
                pos = uint32_t(i);
            else
                pos = QelEncScan4x4[i];
            // Chroma DC positions are 0 to 3 with no row part, so those four values are read
            // consecutively and the stride has no effect.
            const int32_t v = coeffs[(pos >> 4) * (interleave8x8 ? 8 : stride) + (pos & 15)];
            if (v != 0)
            {
                // The run counted so far belongs to the level found before this one, as the zeros
                // lie in front of it in scan order.
                if (seen)
                    runs[total - 1] = run;
                levels[total++] = v;
                seen = true;
                run = 0;
            }
            else if (seen)
            {
                ++run;
                ++totalZeros;
            }
        }
    // An empty block has no last entry, and the index total - 1 would wrap.
    if (total > 0)
        runs[total - 1] = run; // inferred by a reader from total_zeros
    // Up to three levels of magnitude 1 at the high-frequency end are coded by the token and a
    // sign bit each. Levels 1, -1, 3, 1 give two, because the 3 ends the sequence.
    uint32_t trailingOnes = 0;
    while (trailingOnes < total && trailingOnes < 3 && std::abs(levels[trailingOnes]) == 1)
        ++trailingOnes;
    // 16 for a full block, 15 for an AC block that starts at 1, and 4 for chroma DC. It decides
    // whether total_zeros is sent and from which table.
    const uint32_t maxCoeff = endIdx - startIdx + 1;
    QEL_ASSERT(nCClass < 5 && total < 17 && trailingOnes < 4);
    QEL_ASSERT(total <= maxCoeff);
    *totalCoeffOut = uint8_t(total);
    BlockBits out{bs};
    PutCode(out, tblAVC9_5Enc[nCClass][total][trailingOnes]);
    // An empty block consists of its token alone.
    if (total == 0)
    {
        out.Flush();
        return uint32_t(bs->position - start);
    }
    for (uint32_t i = 0; i < trailingOnes; ++i)
        out.Put(levels[i] < 0 ? 1 : 0, 1);
    // Many coefficients with few trailing ones suggest larger levels, so the first one already
    // starts with a suffix bit. The decoder derives the same start value from the token.
    uint32_t suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    for (uint32_t i = trailingOnes; i < total; ++i)
    {
        const int32_t level = levels[i];
        // Interleaves the signs: 1, -1, 2, -2 become 0, 1, 2, 3.
        uint32_t levelCode = level > 0 ? uint32_t(2 * level - 2) : uint32_t(-2 * level - 1);
        // With fewer than three trailing ones the next level cannot be 1 or -1, or it would have
        // been counted as one. Its code is therefore at least 2, and shifting down by 2 uses the
        // free codes: a level of 2 is sent as 0.
        if (i == trailingOnes && trailingOnes < 3)
            levelCode -= 2;
        PutLevel(out, levelCode, suffixLength);
        // Adapts the suffix for the next level exactly as a decoder does. The step from 0 to 1
        // comes first, and the threshold of 3 is then tested with the new value: a first level of
        // 5 moves suffixLength from 0 to 2. Later thresholds are 6, 12, 24 and 48, and it stops at
        // 6.
        if (suffixLength == 0)
            suffixLength = 1;
        if (uint32_t(std::abs(level)) > (3u << (suffixLength - 1)) && suffixLength < 6)
            ++suffixLength;
    }
    // A full block has no room for zeros, so a decoder knows the count is 0 and nothing is sent.
    if (total < maxCoeff)
    {
        if (maxCoeff == 4)
        {
            QEL_ASSERT(total < 4 && totalZeros < 4);
            PutCode(out, tblAVC9_9aEnc[total - 1][totalZeros]);
        }
        else if (total < 8)
        {
            QEL_ASSERT(totalZeros < 16);
            PutCode(out, tblAVC9_7Enc[total - 1][totalZeros]);
        }
        else
        {
            QEL_ASSERT(total < 16 && totalZeros < 9);
            PutCode(out, tblAVC9_8Enc[total - 8][totalZeros]);
        }
    }
    // Each run is coded against the zeros still unplaced and stops once none are left. For runs 2
    // and 1 with three zeros, the first code uses row 2, the second row 0. The lowest
    // coefficient's run is what remains and is not sent.
    uint32_t zerosLeft = totalZeros;
    for (uint32_t i = 0; i + 1 < total && zerosLeft > 0; ++i)
    {
        if (zerosLeft <= 6)
        {
            QEL_ASSERT(runs[i] < 7);
            PutCode(out, tblAVC9_10aEnc[zerosLeft - 1][runs[i]]);
        }
        else
        {
            QEL_ASSERT(runs[i] < 15);
            PutCode(out, tblAVC9_10bEnc[runs[i]]);
        }
        zerosLeft -= runs[i];
    }
    // The position is only meaningful once the pending bits have reached the stream, so this must
    // precede the return value.
    out.Flush();
    return uint32_t(bs->position - start);
}

// Collects the context Nc needs from outside the macroblock: the right column of the left
// neighbour and the bottom row of the upper one. Both must already be coded, as their totalCoeff
// is read. Indices 0 to 15 are luma, 16 to 19 Cb, 20 to 23 Cr.
void QelEncInitNeighborMbCavlc_(const QelMb* mbs, uint32_t mbAddr, uint8_t availability,
                                uint32_t widthInMbs, QelEncCavlcNeighbors* nb)
{
    const QelMb* left = (availability & QEL_NB_A) ? &mbs[mbAddr - 1] : nullptr;
    const QelMb* up = (availability & QEL_NB_B) ? &mbs[mbAddr - widthInMbs] : nullptr;
    // Bit 3 where a block has a left neighbour inside the macroblock, bit 2
    // where it has one above; the macroblock's own neighbours add the rest.
    static constexpr uint8_t kInner[24] = {0,  8,  4,  12, 8, 8, 12, 12, 4, 12, 4, 12,
                                           12, 12, 12, 12, 0, 8, 4,  12, 0, 8,  4, 12};
    // Adding these bits to every block is harmless for inner ones: a block without bit 3 in kInner
    // lies in the left column, one without bit 2 in the top row, and only those change.
    const uint8_t outer = uint8_t((left ? 8 : 0) | (up ? 4 : 0));
    for (uint32_t b = 0; b < 24; ++b)
        nb->avail[b] = uint8_t(kInner[b] | outer);
    // Entries of a missing neighbour stay 0, and Nc uses the avail bits to tell that apart from a
    // real count of 0.
    memset(nb->countA, 0, sizeof nb->countA);
    memset(nb->countB, 0, sizeof nb->countB);
    // A neighbour in an I_PCM macroblock counts 16.
    const auto count = [](const QelMb* m, uint32_t idx)
    { return m->mode == QEL_CODEC_MB_IPCM ? uint8_t(16) : m->totalCoeff[idx]; };
    if (left)
    {
        for (uint32_t y = 0; y < 4; ++y)
            nb->countA[BlkIdx(0, y)] = count(left, BlkIdx(3, y));
        // Chroma blocks are 2x2 per plane: the left neighbour gives its odd blocks, the upper one
        // below gives its last two.
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t y = 0; y < 2; ++y)
                nb->countA[16 + 4 * c + 2 * y] = count(left, 16 + 4 * c + 2 * y + 1);
    }
    if (up)
    {
        for (uint32_t x = 0; x < 4; ++x)
            nb->countB[BlkIdx(x, 0)] = count(up, BlkIdx(x, 3));
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t x = 0; x < 2; ++x)
                nb->countB[16 + 4 * c + x] = count(up, 16 + 4 * c + 2 + x);
    }
}

namespace
{

// nC of block b from the neighbours: inside the macroblock from the counts
// written so far, outside from the neighbour bytes.
uint32_t Nc(const QelEncCavlcNeighbors* nb, const QelMb* mb, uint32_t b)
{
    // Relies on the blocks being coded in index order with totalCoeff cleared at the start of the
    // macroblock, so that skipped blocks count as 0.
    uint32_t nA = 0, nB = 0;
    const uint8_t bits = nb->avail[b];
    if (b < 16)
    {
        const uint32_t x = BlkX(b), y = BlkY(b);
        nA = x > 0 ? mb->totalCoeff[BlkIdx(x - 1, y)] : nb->countA[b];
        nB = y > 0 ? mb->totalCoeff[BlkIdx(x, y - 1)] : nb->countB[b];
    }
    else
    {
        const uint32_t k = (b - 16) & 3, x = k & 1, y = k >> 1;
        nA = x > 0 ? mb->totalCoeff[b - 1] : nb->countA[b];
        nB = y > 0 ? mb->totalCoeff[b - 2] : nb->countB[b];
    }
    // Both neighbours present: the average rounds up, so 3 and 4 give 4. With one neighbour its
    // count is used as it is, and with none nC is 0.
    if ((bits & 8) && (bits & 4))
        return (nA + nB + 1) >> 1;
    if (bits & 8)
        return nA;
    if (bits & 4)
        return nB;
    return 0;
}

// Partition geometry of macroblock and sub-macroblock types, by type & 3.
constexpr uint8_t tblMaxMvdIdx[4] = {1, 4, 2, 4};
// Step between the partitions that carry data. Together with the limits above, type 0 visits index
// 0, type 1 indices 0 and 2, type 2 indices 0 and 1, and type 3 all four.
constexpr uint8_t tblMvdIdxInc[4] = {1, 2, 1, 1};

void PutMvd(QelBitstream* bs, QelMv d)
{
    QelPutSe16(bs, d.x);
    QelPutSe16(bs, d.y);
}

// Writes all sub-macroblock types, then all reference indices, then all vector differences; the
// syntax groups them by kind, so the loops cannot be merged per partition.
void PutInterPrediction(QelBitstream* bs, const QelSlice& s, const QelMb* mb)
{
    const uint32_t range = s.num_ref_idx_l0_active_minus1;
    if (mb->mb_type == 3 || mb->mb_type == 4)
    {
        for (uint32_t q = 0; q < 4; ++q)
            QelPutUe8(bs, mb->sub_mb_type[q]);
        // Type 4 implies reference 0 for every quadrant and sends no indices. An index is also
        // left out where the motion prediction flag is set, or where only one reference is active.
        if (range != 0 && mb->mb_type == 3)
            for (uint32_t q = 0; q < 4; ++q)
                if (!mb->motion_prediction_flag_l0[q])
                {
                    // With a range of 1 the te(v) code is a single bit, so only indices 0 and 1
                    // can be expressed.
                    QEL_ASSERT(range > 1 || mb->ref_idx_l0[q] <= 1);
                    QelPutTe8(bs, range, uint8_t(mb->ref_idx_l0[q]));
                }
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint32_t t = mb->sub_mb_type[q] & 3;
            for (uint32_t i = 0; i < tblMaxMvdIdx[t]; i += tblMvdIdxInc[t])
                PutMvd(bs, mb->mvd_l0[4 * q + i]);
        }
        return;
    }
    const uint32_t t = mb->mb_type & 3;
    if (range != 0)
        for (uint32_t i = 0; i < tblMaxMvdIdx[t]; i += tblMvdIdxInc[t])
            if (!mb->motion_prediction_flag_l0[i])
            {
                QEL_ASSERT(range > 1 || mb->ref_idx_l0[i] <= 1);
                QelPutTe8(bs, range, uint8_t(mb->ref_idx_l0[i]));
            }
    // Partitions in 8x8 units: 16x16 at 0; 16x8 at 0 and 2; 8x16 at 0 and 1.
    for (uint32_t i = 0; i < tblMaxMvdIdx[t]; i += tblMvdIdxInc[t])
        PutMvd(bs, mb->mvd_l0[4 * i]);
}

uint8_t ChromaQp(const QelH264EncSLyrData* lyr, uint32_t qp)
{
    // A missing PPS counts as offset 0. The sum is clamped to 0 to 51 before the lookup: luma QP
    // 30 with offset 2 gives index 32 and chroma QP 31.
    const int32_t qpi = int32_t(qp) + (lyr->pps ? lyr->pps->chroma_qp_index_offset : 0);
    return kChromaQp[qpi < 0 ? 0 : qpi > 51 ? 51 : qpi];
}

} // namespace

uint8_t QelEncChromaQp_(const QelH264EncSLyrData* lyr, uint32_t qp)
{
    return ChromaQp(lyr, qp);
}

// Sets the state of a macroblock that sends no mb_qp_delta. A decoder then keeps the previous QP,
// so qpY must follow slice->prevQp whatever QP was chosen for it, and prevQp itself stays
// unchanged.
void QelEncMbWithoutQpDelta_(const QelH264EncSLyrData* lyr, const QelH264EncSlice* slice, QelMb* mb)
{
    mb->qpY = slice->prevQp;
    mb->qpC = mb->qpCr = ChromaQp(lyr, mb->qpY);
    mb->mb_qp_delta = 0;
    mb->transform_size_8x8_flag = 0;
    for (uint8_t& c : mb->totalCoeffRef)
        c = 0;
}

// Codes one macroblock and returns its bits without the skip run in front of it; residualBits gets
// the share of the residual blocks, or 0 on the early returns. It updates slice->prevQp, the
// macroblock's counts and mbSkipRun, so macroblocks must be passed in coding order. The snapshot
// copies only the stream state.
uint32_t QelPutMbDataCavlc(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                           const QelEncCavlcNeighbors* nb, uint32_t mbAddr, uint32_t* residualBits,
                           QelBitstream* snapshot, uint16_t* mbSkipRun)
{
    QelSlice& s = slice->core;
    QelBitstream* bs = &s.bs;
    QelMb* mb = &sqLyrData->mb[mbAddr];
    QEL_ASSERT(mb->mode != QEL_CODEC_MB_INTRA8x8);
    *residualBits = 0;
    for (uint8_t& c : mb->totalCoeff)
        c = 0;
    // Matches slice types 0 and 10, the ones in which macroblocks can be skipped.
    const bool interSlice = (s.slice_type % 10) == 0;
    if (interSlice && mb->mode == QEL_CODEC_MB_P_SKIP)
    {
        // A skipped macroblock writes nothing; it only lengthens the run, which the next coded
        // macroblock puts in front of itself. The snapshot is left alone.
        mb->cbp = 0;
        QelEncMbWithoutQpDelta_(sqLyrData, slice, mb);
        ++*mbSkipRun;
        return 0;
    }
    // Dropping a macroblock after an empty run also drops the "1" of that
    // run; after a non-empty run the run stays and ends the slice.
    if (interSlice && *mbSkipRun == 0)
        *snapshot = *bs;
    const uint64_t start = bs->position;
    if (interSlice)
    {
        // Sent before every coded macroblock of such a slice, even when the run is 0, which takes
        // one bit.
        QelPutUe16(bs, *mbSkipRun);
        if (*mbSkipRun != 0)
            *snapshot = *bs;
        *mbSkipRun = 0;
    }
    else
        *snapshot = *bs;
    const uint64_t mbStart = bs->position;
    (void)start;
    const bool upper = sqLyrData->dependencyId != 0 || sqLyrData->qualityId != 0;
    if (upper && s.adaptive_base_mode_flag)
        QelPutBits(bs, mb->base_mode_flag, 1);
    const bool intra4x4 = mb->mode == QEL_CODEC_MB_INTRA4x4;
    const bool intra16x16 = mb->mode == QEL_CODEC_MB_INTRA16x16;
    const bool inter = mb->mode >= QEL_CODEC_MB_FIRST_INTER;
    const QelH264EncPps* pps = sqLyrData->pps;
    if (!mb->base_mode_flag)
    {
        QelPutUe8(bs, mb->mb_type);
        if (inter)
            PutInterPrediction(bs, s, mb);
        else if (intra4x4)
        {
            // The macroblock type does not tell 4x4 from 8x8 intra prediction, so the transform
            // flag has to be sent as 0 when the PPS allows 8x8 transforms.
            if (pps->transform_8x8_mode_flag)
                QelPutBits(bs, 0, 1);
            for (uint32_t b = 0; b < 16; ++b)
            {
                // Bit 7 means the predicted mode is used and costs one bit. Otherwise bit 6
                // subtracts one from the low bits: 0x45 is sent as 4, and 0x03 as 3. Written in 4
                // bits, the leading zero is the flag.
                const uint8_t code = mb->intraPredModeCode[b];
                if (code & 0x80)
                    QelPutBits(bs, 1, 1);
                else
                    QelPutBits(bs, (code - (code >> 6)) & 7, 4); // flag 0, then 3 bits
            }
            QelPutUe8(bs, mb->intra_chroma_pred_mode);
        }
        else
            QelPutUe8(bs, mb->intra_chroma_pred_mode);
    }
    const bool ei = s.slice_type == 12;
    if (s.adaptive_residual_prediction_flag && !ei && (mb->base_mode_flag || inter))
        QelPutBits(bs, mb->residual_prediction_flag, 1);
    // An empty scan range carries no residual syntax at all, so neither the coded block pattern
    // nor a QP delta follows.
    if (s.scan_idx_end < s.scan_idx_start)
        return uint32_t(bs->position - mbStart);
    const uint8_t cbpY = s.cbpLuma & 15, cbpC = s.cbpChroma;
    mb->cbp = uint8_t(cbpY | cbpC << 4);
    QEL_ASSERT(mb->cbp < 48);
    // Intra 16x16 carries the pattern inside mb_type. For the others, the table gives the code
    // number with one column for intra 4x4 and one for the rest.
    if (!intra16x16)
        QelPutUe8(bs, tblAVC9_4a[mb->cbp][intra4x4 ? 0 : 1]);
    // An empty pattern ends the macroblock without a QP delta. Intra 16x16 continues, because its
    // delta and luma DC block are sent in either case.
    if (mb->cbp == 0 && !intra16x16)
    {
        QelEncMbWithoutQpDelta_(sqLyrData, slice, mb);
        return uint32_t(bs->position - mbStart);
    }
    // Without luma coefficients the flag is not sent: a decoder takes the
    // 4x4 transform.
    if (cbpY == 0)
        mb->transform_size_8x8_flag = 0;
    const bool t8 = mb->transform_size_8x8_flag != 0;
    if (cbpY != 0 && pps->transform_8x8_mode_flag &&
        (mb->base_mode_flag || (inter && s.transform8x8Allowed)))
        QelPutBits(bs, mb->transform_size_8x8_flag, 1);
    // Wraps the difference into -26 to 25, as QP arithmetic is modulo 52. From 10 to 50 the
    // difference 40 becomes -12, and a decoder gets 10 - 12 + 52 = 50.
    int32_t dqp = int32_t(mb->qpY) - int32_t(slice->prevQp);
    if (dqp < -26)
        dqp += 52;
    else if (dqp > 25)
        dqp -= 52;
    mb->mb_qp_delta = int8_t(dqp);
    QelPutSe8(bs, int8_t(dqp));
    // Advanced only where a delta was sent, which keeps it equal to the decoder's predictor.
    slice->prevQp = mb->qpY;
    const uint64_t resStart = bs->position;
    uint8_t count;
    if (intra16x16)
    {
        // The luma DC block borrows the context of block 0. Its count goes to cbfDc and not into
        // totalCoeff, which for this mode describes the AC blocks alone.
        QelPutResidualBlockCavlc(bs, slice->intraDcY, 4, 0, 15, NcClass(Nc(nb, mb, 0)), &count,
                                 false, 0);
        mb->cbfDc[0] = count != 0;
    }
    for (uint32_t q = 0; q < 4; ++q)
    {
        // Blocks of an uncoded quadrant keep the count 0 set at the start, which later neighbours
        // use as context.
        if (!((cbpY >> q) & 1))
            continue;
        for (uint32_t k = 0; k < 4; ++k)
        {
            const uint32_t b = 4 * q + k;
            // With the 8x8 transform all four blocks start at the same quadrant data and differ by
            // the interleave offset k; otherwise each has its own 4x4 area within rows of 8.
            const int16_t* block = s.coefEncY[q] + (t8 ? 0 : tblOffsetRes[k]);
            QelPutResidualBlockCavlc(bs, block, 8, intra16x16 ? 1 : 0, 15, NcClass(Nc(nb, mb, b)),
                                     &count, t8, k);
            // Must be stored before the next block is coded, since Nc reads it as left or upper
            // neighbour.
            mb->totalCoeff[b] = count;
        }
    }
    // A second set of counts, separate from the coding context. With the 8x8 transform a quadrant
    // acts as one block: counts 0, 3, 0, 0 become 1, 1, 1, 1 here, while totalCoeff keeps the
    // individual values.
    for (uint32_t b = 0; b < 16; ++b)
        mb->totalCoeffRef[b] = mb->totalCoeff[b];
    if (t8)
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint8_t any = mb->totalCoeff[4 * q] | mb->totalCoeff[4 * q + 1] |
                                mb->totalCoeff[4 * q + 2] | mb->totalCoeff[4 * q + 3];
            for (uint32_t k = 0; k < 4; ++k)
                mb->totalCoeffRef[4 * q + k] = any ? 1 : 0;
        }
    if (cbpC != 0)
    {
        // Both DC blocks come before any chroma AC block and are sent for cbpC 1 and 2. Their
        // counts are discarded because class 4 is fixed and needs no context.
        QelPutResidualBlockCavlc(bs, slice->dcCb, 2, 0, 3, 4, &count, false, 0);
        QelPutResidualBlockCavlc(bs, slice->dcCr, 2, 0, 3, 4, &count, false, 0);
    }
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t k = 0; k < 4; ++k)
        {
            const uint32_t b = 16 + 4 * c + k;
            // AC blocks, starting at scan index 1, are present only for the value 2. Otherwise the
            // count remains 0 and is copied as such.
            if (cbpC == 2)
            {
                const int16_t* block = c == 0 ? s.coefEncU[k] : s.coefEncV[k];
                QelPutResidualBlockCavlc(bs, block, 4, 1, 15, NcClass(Nc(nb, mb, b)), &count, false,
                                         0);
                mb->totalCoeff[b] = count;
            }
            mb->totalCoeffRef[b] = mb->totalCoeff[b];
        }
    *residualBits = uint32_t(bs->position - resStart);
    return uint32_t(bs->position - mbStart);
}
