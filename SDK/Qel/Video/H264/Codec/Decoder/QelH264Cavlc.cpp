// CAVLC macroblock layer (base layer and scalable extension) and the CAVLC
// residual block parser.
#include <cstring>

#include "QelCavlcInternal.h"
#include "QelH264DecoderInternal.h"
#include "QelMbLayerInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{
template <int N> constexpr auto ZigZag()
{
    struct Table
    {
        uint8_t v[N * N];
    } t{};
    int p = 0;
    for (int s = 0; s <= 2 * (N - 1); ++s)
    {
        const int lo = s < N ? 0 : s - N + 1;
        const int hi = s < N ? s : N - 1;
        for (int i = 0; i <= hi - lo; ++i)
        {
            // Odd diagonals run down-left, even ones up-right.
            const int x = (s & 1) ? hi - i : lo + i;
            t.v[p++] = static_cast<uint8_t>(x | (s - x) << 4);
        }
    }
    return t;
}
constexpr auto kZigZag4 = ZigZag<4>();
constexpr auto kZigZag8 = ZigZag<8>();
constexpr uint8_t kScan2x2[4] = {0x00, 0x01, 0x10, 0x11};
} // namespace

const uint8_t QelTblScanOrder4x4[16] = {
    kZigZag4.v[0],  kZigZag4.v[1],  kZigZag4.v[2],  kZigZag4.v[3], kZigZag4.v[4],  kZigZag4.v[5],
    kZigZag4.v[6],  kZigZag4.v[7],  kZigZag4.v[8],  kZigZag4.v[9], kZigZag4.v[10], kZigZag4.v[11],
    kZigZag4.v[12], kZigZag4.v[13], kZigZag4.v[14], kZigZag4.v[15]};
const uint8_t QelTblScanOrder2x2[4] = {kScan2x2[0], kScan2x2[1], kScan2x2[2], kScan2x2[3]};
const uint8_t QelTblScanOrder8x8[64] = {
#define QEL_Z8(i) kZigZag8.v[i], kZigZag8.v[i + 1], kZigZag8.v[i + 2], kZigZag8.v[i + 3]
    QEL_Z8(0),  QEL_Z8(4),  QEL_Z8(8),  QEL_Z8(12), QEL_Z8(16), QEL_Z8(20), QEL_Z8(24), QEL_Z8(28),
    QEL_Z8(32), QEL_Z8(36), QEL_Z8(40), QEL_Z8(44), QEL_Z8(48), QEL_Z8(52), QEL_Z8(56), QEL_Z8(60),
#undef QEL_Z8
};

using namespace mb_layer;

namespace
{
// Table 9-4 for 4:2:0: coded_block_pattern by code number, Intra_4x4 and
// Intra_8x8 first, Inter second.
const uint8_t tblAVC9_4a[48][2] = {
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},
    {7, 5},   {11, 10}, {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13},
    {16, 14}, {3, 6},   {5, 9},   {10, 31}, {12, 35}, {19, 37}, {21, 42}, {26, 44},
    {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},  {2, 45},  {4, 46},
    {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41},
};

constexpr uint32_t kMaxMbTypeI = 25;
constexpr uint32_t kMaxMbTypeP = 30;

// The reader's next 64 bits held in a register while a macroblock is read:
// codes are peeked and skipped there, and the reader itself moves only when
// fewer than 32 unread bits are left and once at the end. It ends where
// reading code by code would have left it, with the same overrun mark.
class BitCache
{
  public:
    explicit BitCache(QelBitstream* bs) : m_bs(bs), m_window(QelBitstreamDetail::Window(bs)) {}
    // The next 32 bits when at most 32 bits were skipped since the last
    // Ensure; past that only the first 64 less the skipped ones are the
    // stream's (a block's coeff_token and trailing signs take 19 at most).
    uint32_t Peek32() const { return static_cast<uint32_t>((m_window << m_used) >> 32); }
    // The next 8 bits, one shift shorter than Peek32() >> 24 for table
    // indices on the chain from one code to the next.
    uint32_t Peek8() const { return static_cast<uint32_t>((m_window << m_used) >> 56); }
    void Skip(uint32_t n) { m_used += n; }
    void Ensure()
    {
        if (m_used > 32)
        {
            QelBitstreamDetail::Advance(m_bs, m_used);
            m_window = QelBitstreamDetail::Window(m_bs);
            m_used = 0;
        }
    }
    // For Peek8 alone: at least 8 unread bits. Refilled after 56 bits
    // rather than 32, so the level loop meets the refill branch, which the
    // predictor cannot foresee, less often.
    void Ensure8()
    {
        if (m_used > 56)
        {
            QelBitstreamDetail::Advance(m_bs, m_used);
            m_window = QelBitstreamDetail::Window(m_bs);
            m_used = 0;
        }
    }
    // Moves the reader to the cache's position; the cache is not read after.
    void Finish()
    {
        QelBitstreamDetail::Advance(m_bs, m_used);
        m_used = 0;
    }
    uint32_t Bits(uint32_t n)
    {
        Ensure();
        const uint32_t value = Peek32() >> (32 - n);
        Skip(n);
        return value;
    }
    uint32_t Bit() { return Bits(1); }
    uint32_t Ue()
    {
        Ensure();
        const uint32_t window = Peek32();
        // At most 15 leading zeros: the whole code (twice the zeros and one
        // bits) is in the window, and read as a number it is the code number
        // plus one.
        if (window >= 1u << 16) [[likely]]
        {
            const uint32_t length = 2 * static_cast<uint32_t>(__builtin_clz(window)) + 1;
            Skip(length);
            return (window >> (32 - length)) - 1;
        }
        // Longer codes (and damage, with its overrun mark) by the reader.
        Finish();
        uint32_t value = 0;
        QelGetUe32(m_bs, &value);
        m_window = QelBitstreamDetail::Window(m_bs);
        return value;
    }
    int32_t Se() { return QelBitstreamDetail::MapSigned(Ue()); }

  private:
    QelBitstream* m_bs;
    uint64_t m_window;
    uint32_t m_used = 0;
};

// nC class of a block from the counts of its left and upper neighbours
// (0..31), by a look-up: the comparisons mispredicted on every few blocks.
constexpr auto kNcClass = []
{
    struct Table
    {
        uint8_t v[32];
    } t{};
    for (uint32_t nC = 0; nC < 32; ++nC)
        t.v[nC] = static_cast<uint8_t>(nC < 2 ? 0 : (nC < 4 ? 1 : (nC < 8 ? 2 : 3)));
    return t;
}();
uint32_t NcClass(uint32_t nC)
{
    return kNcClass.v[nC & 31];
}

uint32_t NeighbourCount(const QelMb* mb, uint32_t index)
{
    return mb->mode == QEL_CODEC_MB_IPCM ? 16u : mb->totalCoeff[index];
}

// The coefficient counts of a macroblock's luma blocks and of the blocks
// beside them, for nC: 4x4 blocks in raster order one row and one column in,
// row 0 the upper macroblock's bottom blocks and column 0 the left one's
// right blocks, kNoNeighbour where that macroblock is not available (blocks
// inside the macroblock always are). A block's nC is then one sum: below
// kNoNeighbour both are there and it is their rounded mean; otherwise the
// low bits are the one that is there, or 0.
constexpr uint8_t kNoNeighbour = 64;
// Grid cell of each luma block (8x8 quadrants, then 4x4 blocks in each).
constexpr uint8_t kGridCell[16] = {6, 7, 11, 12, 8, 9, 13, 14, 16, 17, 21, 22, 18, 19, 23, 24};
struct LumaCounts
{
    uint8_t cell[25];
};

void LumaCountsInit(LumaCounts* counts, const QelMb* mb, const QelSlice* slice, uint32_t widthInMbs)
{
    memset(counts->cell, 0, sizeof counts->cell);
    // Blocks 0, 1, 4, 5 are the top row, 0, 2, 8, 10 the left column.
    constexpr uint8_t kTop[4] = {0, 1, 4, 5}, kLeft[4] = {0, 2, 8, 10};
    const bool a = slice->blkNeighbors[0] & QEL_NB_A, b = slice->blkNeighbors[0] & QEL_NB_B;
    for (uint32_t i = 0; i < 4; ++i)
    {
        counts->cell[1 + i] = static_cast<uint8_t>(
            b ? NeighbourCount(mb - widthInMbs, QelTblBlkBIdx[kTop[i]]) : kNoNeighbour);
        counts->cell[5 * (1 + i)] = static_cast<uint8_t>(
            a ? NeighbourCount(mb - 1, QelTblBlkAIdx[kLeft[i]]) : kNoNeighbour);
    }
}

uint32_t LumaNc(const LumaCounts& counts, uint32_t blk)
{
    const uint32_t cell = kGridCell[blk];
    uint32_t n = counts.cell[cell - 1] + counts.cell[cell - 5];
    if (n < kNoNeighbour)
        n = (n + 1) >> 1;
    return NcClass(n & 31);
}

// Chroma AC block i (2x2 raster) of plane p (0 Cb, 1 Cr).
uint32_t ChromaNc(const QelMb* mb, const QelSlice* slice, uint32_t widthInMbs, uint32_t plane,
                  uint32_t i)
{
    const uint32_t base = 16 + 4 * plane;
    const uint8_t bits = slice->blkNeighbors[base + i];
    const bool a = bits & QEL_NB_A, b = bits & QEL_NB_B;
    const uint32_t nA = a ? NeighbourCount((i & 1) ? mb : mb - 1, base + (i ^ 1)) : 0;
    const uint32_t nB = b ? NeighbourCount((i & 2) ? mb : mb - widthInMbs, base + (i ^ 2)) : 0;
    return NcClass(a && b ? (nA + nB + 1) >> 1 : nA + nB);
}

// CAVLC forms of the inter prediction elements.
struct CavlcInterReader
{
    static constexpr bool kMvdEverywhere = false;
    BitCache& cache;
    uint32_t SubMbType() { return cache.Ue(); }
    uint32_t MotionPredictionFlag() { return cache.Bit(); }
    uint32_t RefIdx(uint32_t maxRef, uint32_t) { return maxRef == 1 ? !cache.Bit() : cache.Ue(); }
    QelMv Mvd(const Partition&)
    {
        QelMv mvd;
        mvd.x = static_cast<int16_t>(cache.Se());
        mvd.y = static_cast<int16_t>(cache.Se());
        return mvd;
    }
};

// levelCode from which suffixLength grows, by suffixLength (1..6): a level
// above 3 << (suffixLength - 1) in magnitude, ((levelCode + 2) >> 1) > limit.
constexpr uint32_t kLevelCodeGrow[7] = {0, 6, 12, 24, 48, 96, UINT32_MAX};

constexpr int32_t LevelOf(uint32_t levelCode)
{
    const int32_t half = static_cast<int32_t>((levelCode + 2) >> 1);
    return (levelCode & 1) ? -half : half;
}
constexpr uint32_t NextSuffixLength(uint32_t suffixLength, uint32_t levelCode)
{
    const uint32_t next = suffixLength == 0 ? 1 : suffixLength;
    return next + (levelCode >= kLevelCodeGrow[next]);
}

// Levels whose prefix, one bit and suffix fit the next 8 bits, by
// suffixLength and those bits; 0 for longer codes, read by the general
// path. Most levels of real streams are found here in one look-up.
// codes: levelCode | length << 10. steps, for levels that take no increment
// (all but the first after fewer than three trailing ones), decoded whole:
// the level in the low byte (signed), the code's length in bits 8-11 and the
// suffixLength that follows in bits 12-14.
struct LevelTables
{
    uint16_t codes[7][256];
    uint16_t steps[7][256];
};
constexpr LevelTables MakeLevelTables()
{
    LevelTables t{};
    for (uint32_t suffixLength = 0; suffixLength < 7; ++suffixLength)
        for (uint32_t bits = 1; bits < 256; ++bits)
        {
            uint32_t prefix = 0;
            while (!(bits & (0x80u >> prefix)))
                ++prefix;
            const uint32_t length = prefix + 1 + suffixLength;
            if (length > 8)
                continue;
            const uint32_t suffix = (bits >> (8 - length)) & ((1u << suffixLength) - 1);
            const uint32_t levelCode = (prefix << suffixLength) + suffix;
            t.codes[suffixLength][bits] = static_cast<uint16_t>(levelCode | length << 10);
            t.steps[suffixLength][bits] =
                static_cast<uint16_t>(static_cast<uint8_t>(LevelOf(levelCode)) | length << 8 |
                                      NextSuffixLength(suffixLength, levelCode) << 12);
        }
    return t;
}
constexpr LevelTables kLevels = MakeLevelTables();

// coeff_token of no coefficient by nC class (chroma DC last).
struct NoCoefficient
{
    uint32_t code, length;
};
constexpr NoCoefficient kNoCoefficient[5] = {
    {0b1, 1}, {0b11, 2}, {0b1111, 4}, {0b000011, 6}, {0b01, 2}};

} // namespace

const QelCavlcDirect& QelCavlcDirectTables()
{
    static const QelCavlcDirect tables = []
    {
        QelCavlcDirect t{};
        for (uint32_t c = 0; c < 5; ++c)
        {
            for (uint32_t bits = 0; bits < 256; ++bits)
            {
                const uint32_t entry = QelCavlcLookup(&tblAVC9_5Dec[c], bits << 24);
                if (QelCavlcLength(entry) != 0 && QelCavlcLength(entry) <= 8)
                    t.shortTokens[c][bits] = static_cast<uint16_t>(entry);
            }
            // Every code's suffix after its leading zeros and first one is
            // at most 3 bits where the short table does not decide.
            for (uint32_t z = 0; z <= 16; ++z)
                for (uint32_t bits = 0; bits < 8; ++bits)
                    t.longTokens[c][z][bits] = static_cast<uint16_t>(
                        QelCavlcLookup(&tblAVC9_5Dec[c], (0x80000000u >> z) | (bits << 28 >> z)));
        }
        auto pack = [](uint32_t entry)
        {
            return static_cast<uint8_t>(
                QelCavlcLength(entry) == 0 ? 0 : QelCavlcValue(entry) | QelCavlcLength(entry) << 4);
        };
        for (uint32_t coded = 1; coded < 16; ++coded)
            for (uint32_t bits = 0; bits < 512; ++bits)
                t.totalZeros[coded][bits] = pack(QelCavlcLookup(&tblAVC9_7Dec[coded], bits << 23));
        for (uint32_t coded = 1; coded < 4; ++coded)
            for (uint32_t bits = 0; bits < 8; ++bits)
                t.totalZerosDc[coded][bits] =
                    pack(QelCavlcLookup(&tblAVC9_9aDec[coded], bits << 29));
        return t;
    }();
    return tables;
}

namespace
{
// The shapes of residual blocks: first and last scan position, and whether
// the block is one of the four interleaved parts of an 8x8 block. The
// reader is made once per shape the macroblock layer reads, so that the
// scan, the mask and the coefficient count are constants there; kAnyShape
// takes them from the arguments.
struct BlockShape
{
    uint32_t startIdx, idxLast;
    bool eight;
};
enum ShapeKind
{
    kLuma4x4,
    kAc4x4,
    kLuma8x8,
    kChromaDc,
    kAnyShape
};
constexpr BlockShape kShapes[4] = {{0, 15, false}, {1, 15, false}, {0, 15, true}, {0, 3, false}};

// No coefficient, the commonest token of coded areas, without the table
// look-up: skipped, and true, when the cache starts with it.
[[gnu::always_inline]] inline bool SkipNoCoefficient(BitCache& cache, uint32_t ncClass)
{
    cache.Ensure();
    const uint32_t noneLength = kNoCoefficient[ncClass].length;
    if (cache.Peek32() >> (32 - noneLength) != kNoCoefficient[ncClass].code)
        return false;
    cache.Skip(noneLength);
    return true;
}

// One residual_block_cavlc through a cache the caller owns (and finishes):
// the blocks of a macroblock share one. False for an invalid code. The
// token of no coefficient was looked for already (the table gives it too).
// With kDirect the block's scan gives offsets into dst itself (the pitch is
// one the reader has a table for: DirectScan); otherwise x | y << 4 placed
// by the pitch.
template <ShapeKind kKind, bool kDirect = false>
[[gnu::always_inline]] inline bool
ReadCodedBlock(BitCache& cache, const QelCavlcDirect& tables, int16_t* dst, uint32_t pitch,
               BlockShape shape, uint32_t ncClass, uint8_t* totalCoeffOut, uint32_t blk4x4,
               const uint8_t* directScan = nullptr)
{
    if constexpr (kKind != kAnyShape)
        shape = kShapes[kKind];
    const uint32_t startIdx = shape.startIdx, idxLast = shape.idxLast;
    const bool interleave8x8 = shape.eight;
    QEL_ASSERT(idxLast < 16);
    cache.Ensure();
    const uint32_t window = cache.Peek32();
    const uint32_t token = QelCavlcDirectToken(tables, ncClass, window);
    if (QelCavlcLength(token) == 0)
        return false;
    cache.Skip(QelCavlcLength(token));
    const uint32_t total = QelCavlcValue(token);
    const uint32_t trailingOnes = QelCavlcTrailingOnes(token);
    QEL_ASSERT(total < 17 && trailingOnes < 4);
    *totalCoeffOut = static_cast<uint8_t>(total);
    if (total == 0)
        return true;

    const uint32_t maxNumCoeff = idxLast - startIdx + 1;
    const uint32_t coded = total < maxNumCoeff ? total : maxNumCoeff;
    int32_t levels[16];
    uint32_t suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    // The trailing ones' signs, at most 3 bits, all at once and without a
    // loop over their count (which the predictor missed): the i-th one's
    // sign is the i-th bit. Levels past the ones are written again below,
    // or not read.
    const uint32_t ones = trailingOnes < coded ? trailingOnes : coded;
    const uint32_t signs = cache.Peek32() >> 29;
    cache.Skip(ones);
    levels[0] = 1 - 2 * static_cast<int32_t>(signs >> 2);
    levels[1] = 1 - 2 * static_cast<int32_t>((signs >> 1) & 1);
    levels[2] = 1 - 2 * static_cast<int32_t>(signs & 1);
    // A level from its levelCode, and the suffixLength that follows; false
    // for a level too large for the coefficients.
    auto readLevel = [&](uint32_t window, uint32_t increment, int32_t* level)
    {
        uint32_t levelCode;
        if (const uint32_t known = kLevels.codes[suffixLength][window >> 24]; known != 0)
        {
            cache.Skip(known >> 10);
            levelCode = known & 1023;
        }
        else
        {
            const uint32_t prefix =
                window == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(window));
            cache.Skip(window == 0 ? 32u : prefix + 1);
            // Beyond this no level fits the 16-bit coefficients (and the
            // suffix would not fit one read).
            if (prefix > 27)
                return false;
            levelCode = (prefix < 15 ? prefix : 15) << suffixLength;
            uint32_t suffixSize = suffixLength;
            if (prefix == 14 && suffixLength == 0)
                suffixSize = 4;
            else if (prefix >= 15)
                suffixSize = prefix - 3;
            if (suffixSize > 0)
            {
                cache.Ensure();
                levelCode += cache.Peek32() >> (32 - suffixSize);
                cache.Skip(suffixSize);
            }
            if (prefix >= 15 && suffixLength == 0)
                levelCode += 15;
            if (prefix >= 16)
                levelCode += (1u << (prefix - 3)) - 4096;
        }
        levelCode += increment;
        *level = LevelOf(levelCode);
        suffixLength = NextSuffixLength(suffixLength, levelCode);
        return true;
    };
    uint32_t n = ones;
    // The first level after fewer than three trailing ones is one larger in
    // magnitude than its code says.
    if (trailingOnes < 3 && n < coded)
    {
        cache.Ensure();
        if (!readLevel(cache.Peek32(), 2, &levels[n]))
            return false;
        ++n;
    }
    for (; n < coded; ++n)
    {
        cache.Ensure8();
        if (const uint32_t step = kLevels.steps[suffixLength][cache.Peek8()]; step != 0)
        {
            cache.Skip((step >> 8) & 15);
            levels[n] = static_cast<int8_t>(step & 255);
            suffixLength = step >> 12;
            continue;
        }
        cache.Ensure();
        if (!readLevel(cache.Peek32(), 0, &levels[n]))
            return false;
    }

    uint32_t zerosLeft = 0;
    if (coded < maxNumCoeff)
    {
        cache.Ensure();
        const uint32_t code = QelCavlcDirectTotalZeros(tables, idxLast == 3, coded, cache.Peek32());
        if (code == 0)
            return false;
        cache.Skip(code >> 4);
        zerosLeft = code & 15;
    }

    // A damaged stream can ask for more positions than the block has: every
    // position is taken modulo the block (a power of two, so a mask, which
    // also maps negative positions the way the modulo did), so nothing lands
    // outside it.
    const uint32_t mask = idxLast == 3 ? 3u : (interleave8x8 ? 63u : 15u);
    const uint8_t* scan =
        kDirect ? directScan
                : (idxLast == 3 ? kScan2x2 : (interleave8x8 ? kZigZag8.v : kZigZag4.v));
    const uint32_t step = interleave8x8 ? 4u : 1u;
    const uint32_t offset = interleave8x8 ? blk4x4 : 0u;
    auto at = [&](uint32_t coeffNum) -> int16_t&
    {
        const uint8_t xy = scan[(coeffNum * step + offset) & mask];
        if constexpr (kDirect)
            return dst[xy];
        else
            return dst[(xy >> 4) * pitch + (xy & 15)];
    };
    // Coefficients are placed from the first (the highest position) down,
    // each run read just before the coefficient it comes after. While no
    // run exceeds the zeros left, the positions span less than the block,
    // so none meet and the order of the writes does not matter.
    uint32_t coeffNum = startIdx + zerosLeft + coded - 1;
    uint32_t placed[16];
    placed[0] = coeffNum;
    at(coeffNum) = static_cast<int16_t>(levels[0]);
    uint32_t i = 1;
    for (; i < coded && zerosLeft > 0; ++i)
    {
        cache.Ensure();
        const uint32_t code = QelCavlcRunBefore(zerosLeft, cache.Peek32());
        if (code == 0)
            return false;
        cache.Skip(code >> 4);
        const uint32_t run = code & 15;
        coeffNum -= run + 1;
        if (run > zerosLeft) [[unlikely]]
        {
            // Only in a damaged stream: the positions may meet, and where
            // they do the first coefficient's level is the one left. Every
            // coefficient is written again from the lowest position up.
            for (uint32_t k = i; k < coded; ++k)
                placed[k] = coeffNum--;
            for (uint32_t k = coded; k-- > 0;)
                at(placed[k]) = static_cast<int16_t>(levels[k]);
            return true;
        }
        zerosLeft -= run;
        placed[i] = coeffNum;
        at(coeffNum) = static_cast<int16_t>(levels[i]);
    }
    for (; i < coded; ++i)
        at(--coeffNum) = static_cast<int16_t>(levels[i]);
    return true;
}

// Scans as offsets at the pitches of the slice's own coefficient areas
// (luma 16, chroma 8, the luma DC of Intra16x16 4, chroma DC 2), where
// blocks are placed on every macroblock of a single layer.
template <size_t N> constexpr auto AtPitch(const uint8_t (&xy)[N], uint32_t pitch)
{
    struct Table
    {
        uint8_t v[N];
    } t{};
    for (size_t i = 0; i < N; ++i)
        t.v[i] = static_cast<uint8_t>((xy[i] >> 4) * pitch + (xy[i] & 15));
    return t;
}
constexpr auto kZigZag4At8 = AtPitch(kZigZag4.v, 8);
constexpr auto kZigZag4At4 = AtPitch(kZigZag4.v, 4);
constexpr auto kScan2x2At2 = AtPitch(kScan2x2, 2);

// The scan of offsets for a block of kind kKind at this pitch, or null.
template <ShapeKind kKind> const uint8_t* DirectScan(uint32_t pitch)
{
    if constexpr (kKind == kChromaDc)
        return pitch == 2 ? kScan2x2At2.v : nullptr;
    else if constexpr (kKind == kLuma8x8)
        return pitch == 16 ? kZigZag8.v : nullptr;
    else if constexpr (kKind == kAnyShape)
        return nullptr;
    else
        return pitch == 16  ? kZigZag4.v
               : pitch == 8 ? kZigZag4At8.v
               : pitch == 4 ? kZigZag4At4.v
                            : nullptr;
}

// A block with coefficients, read through a copy of the cache that lives in
// registers: with the caller's, every code's position went through memory
// (the coefficient stores may alias it as far as the compiler knows).
template <ShapeKind kKind, bool kDirect>
[[gnu::always_inline]] inline bool
ReadCodedBlockCopy(BitCache& shared, const QelCavlcDirect& tables, int16_t* dst, uint32_t pitch,
                   BlockShape shape, uint32_t ncClass, uint8_t* totalCoeffOut, uint32_t blk4x4,
                   const uint8_t* directScan)
{
    BitCache cache = shared;
    const bool read = ReadCodedBlock<kKind, kDirect>(cache, tables, dst, pitch, shape, ncClass,
                                                     totalCoeffOut, blk4x4, directScan);
    shared = cache;
    return read;
}

// Blocks at other pitches (the residue pictures of layered streams): apart,
// so that the common reader does not carry their position arithmetic.
template <ShapeKind kKind>
[[gnu::noinline]] bool
ReadCodedBlockAnyPitch(BitCache& shared, const QelCavlcDirect& tables, int16_t* dst, uint32_t pitch,
                       BlockShape shape, uint32_t ncClass, uint8_t* totalCoeffOut, uint32_t blk4x4)
{
    return ReadCodedBlockCopy<kKind, false>(shared, tables, dst, pitch, shape, ncClass,
                                            totalCoeffOut, blk4x4, nullptr);
}

template <ShapeKind kKind>
[[gnu::noinline]] bool ReadCodedBlockOutOfLine(BitCache& shared, const QelCavlcDirect& tables,
                                               int16_t* dst, uint32_t pitch, BlockShape shape,
                                               uint32_t ncClass, uint8_t* totalCoeffOut,
                                               uint32_t blk4x4)
{
    const uint8_t* scan = DirectScan<kKind>(pitch);
    if (scan == nullptr)
        return ReadCodedBlockAnyPitch<kKind>(shared, tables, dst, pitch, shape, ncClass,
                                             totalCoeffOut, blk4x4);
    return ReadCodedBlockCopy<kKind, true>(shared, tables, dst, pitch, shape, ncClass,
                                           totalCoeffOut, blk4x4, scan);
}

// A block without coefficients (about a third of those read) is taken where
// the macroblock layer asks for it, without a call.
template <ShapeKind kKind>
[[gnu::always_inline]] inline bool
ReadBlock(BitCache& cache, const QelCavlcDirect& tables, int16_t* dst, uint32_t pitch,
          BlockShape shape, uint32_t ncClass, uint8_t* totalCoeffOut, uint32_t blk4x4)
{
    if (SkipNoCoefficient(cache, ncClass))
    {
        *totalCoeffOut = 0;
        return true;
    }
    return ReadCodedBlockOutOfLine<kKind>(cache, tables, dst, pitch, shape, ncClass, totalCoeffOut,
                                          blk4x4);
}

// The residual of one macroblock, every block read through one cache.
bool ReadResidualBlocks(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, BitCache& cache)
{
    const uint32_t width = layer->widthInMbs;
    const Destinations d = DestinationsOf(layer, slice);
    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16 && !mb->base_mode_flag;
    const QelCavlcDirect& tables = QelCavlcDirectTables();
    const BlockShape any{};
    LumaCounts counts;
    LumaCountsInit(&counts, mb, slice, width);
    uint8_t count = 0;
    if (i16 &&
        !ReadBlock<kLuma4x4>(cache, tables, slice->dcY, 4, any, LumaNc(counts, 0), &count, 0))
        return false;

    const bool t8 = mb->transform_size_8x8_flag != 0;
    for (uint32_t q = 0; q < 4; ++q)
    {
        if (!(slice->cbpLuma >> q & 1))
            continue;
        uint32_t sum = 0;
        for (uint32_t j = 0; j < 4; ++j)
        {
            const uint32_t blk = 4 * q + j;
            uint32_t x = 8 * (q & 1), y = 8 * (q >> 1);
            if (!t8)
            {
                x += 4 * (j & 1);
                y += 4 * (j >> 1);
            }
            int16_t* dst = d.y + y * d.pitchY + x;
            const uint32_t nc = LumaNc(counts, blk);
            const bool read =
                t8    ? (i16 ? ReadBlock<kAnyShape>(cache, tables, dst, d.pitchY, {1, 15, true}, nc,
                                                 &count, j)
                             : ReadBlock<kLuma8x8>(cache, tables, dst, d.pitchY, any, nc, &count, j))
                : i16 ? ReadBlock<kAc4x4>(cache, tables, dst, d.pitchY, any, nc, &count, 0)
                      : ReadBlock<kLuma4x4>(cache, tables, dst, d.pitchY, any, nc, &count, 0);
            if (!read)
                return false;
            mb->totalCoeff[blk] = mb->totalCoeffRef[blk] = count;
            counts.cell[kGridCell[blk]] = count;
            sum += count;
        }
        if (t8 && sum != 0)
            memset(&mb->totalCoeffRef[4 * q], 1, 4);
    }

    if (slice->cbpChroma & 3)
    {
        if (!ReadBlock<kChromaDc>(cache, tables, slice->dcU, 2, any, 4, &count, 0) ||
            !ReadBlock<kChromaDc>(cache, tables, slice->dcV, 2, any, 4, &count, 0))
            return false;
    }
    if (slice->cbpChroma & 2)
    {
        for (uint32_t plane = 0; plane < 2; ++plane)
        {
            int16_t* base = plane == 0 ? d.u : d.v;
            for (uint32_t i = 0; i < 4; ++i)
            {
                int16_t* dst = base + 4 * (i >> 1) * d.pitchC + 4 * (i & 1);
                if (!ReadBlock<kAc4x4>(cache, tables, dst, d.pitchC, any,
                                       ChromaNc(mb, slice, width, plane, i), &count, 0))
                    return false;
                mb->totalCoeff[16 + 4 * plane + i] = mb->totalCoeffRef[16 + 4 * plane + i] = count;
            }
        }
    }
    return true;
}

} // namespace

uint32_t QelGetResidualBlockCavlc(QelBitstream* bs, int16_t* dst, uint32_t pitch, uint32_t startIdx,
                                  uint32_t idxLast, uint32_t ncClass, uint8_t* totalCoeffOut,
                                  bool interleave8x8, uint32_t blk4x4)
{
    const uint64_t start = bs->position;
    BitCache cache(bs);
    // The copy the macroblock layer uses for this shape, so that checks of
    // this function hold for those.
    const BlockShape shape{startIdx, idxLast, interleave8x8};
    auto is = [&](ShapeKind kind)
    {
        return shape.startIdx == kShapes[kind].startIdx && shape.idxLast == kShapes[kind].idxLast &&
               shape.eight == kShapes[kind].eight;
    };
    const QelCavlcDirect& tables = QelCavlcDirectTables();
    const bool read =
        is(kLuma4x4)
            ? ReadBlock<kLuma4x4>(cache, tables, dst, pitch, shape, ncClass, totalCoeffOut, blk4x4)
        : is(kAc4x4)
            ? ReadBlock<kAc4x4>(cache, tables, dst, pitch, shape, ncClass, totalCoeffOut, blk4x4)
        : is(kLuma8x8)
            ? ReadBlock<kLuma8x8>(cache, tables, dst, pitch, shape, ncClass, totalCoeffOut, blk4x4)
        : is(kChromaDc)
            ? ReadBlock<kChromaDc>(cache, tables, dst, pitch, shape, ncClass, totalCoeffOut, blk4x4)
            : ReadBlock<kAnyShape>(cache, tables, dst, pitch, shape, ncClass, totalCoeffOut,
                                   blk4x4);
    cache.Finish();
    return read ? static_cast<uint32_t>(bs->position - start) : 0;
}

namespace
{
enum class MbRead
{
    kFailed,
    // I_PCM or no residual in the layer's scan range: an overrun refuses
    // the macroblock without a message.
    kEarly,
    kWhole
};

MbRead ReadMb(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, BitCache& cache)
{
    const bool enh = IsEnhancement(layer);
    const bool pSlice = IsPSlice(slice);
    mb->base_mode_flag = 0;
    mb->transform_size_8x8_flag = 0;
    memset(mb->totalCoeff, 0, sizeof mb->totalCoeff);
    memset(mb->totalCoeffRef, 0, sizeof mb->totalCoeffRef);
    if (!enh)
        memset(mb->motion_prediction_flag_l0, 0, sizeof mb->motion_prediction_flag_l0);

    if (enh)
        mb->base_mode_flag = slice->adaptive_base_mode_flag ? static_cast<uint8_t>(cache.Bit())
                                                            : slice->default_base_mode_flag;
    if (mb->base_mode_flag)
    {
        if (layer->lower == nullptr)
        {
            Fail("Invalid set of base_mode_flag when there is no base layer");
            return MbRead::kFailed;
        }
        memset(mb->motion_prediction_flag_l0, 1, sizeof mb->motion_prediction_flag_l0);
    }
    else
    {
        const uint32_t type = cache.Ue();
        // Above these values Table 7-11 has no type; the intra formulas
        // would give a chroma pattern of 3.
        if (type > (pSlice ? kMaxMbTypeP : kMaxMbTypeI))
        {
            Fail("Invalid mb_type value");
            return MbRead::kFailed;
        }
        mb->mb_type = static_cast<uint8_t>(type);
        const bool inter = pSlice && type < 5;
        const uint32_t intra = pSlice ? type - 5 : type;
        if (inter)
        {
            mb->mode = QEL_CODEC_MB_P;
            CavlcInterReader reader{cache};
            if (!ReadInter(layer, slice, mb, reader))
                return MbRead::kFailed;
        }
        else if (intra == 0)
        {
            if (layer->pps->transform_8x8_mode_flag)
                mb->transform_size_8x8_flag = static_cast<uint8_t>(cache.Bit());
            mb->mode = mb->transform_size_8x8_flag;
            const uint32_t count = mb->transform_size_8x8_flag ? 4 : 16;
            for (uint32_t i = 0; i < count; ++i)
            {
                const uint32_t flag = cache.Bit();
                mb->intraPredModeCode[i] = static_cast<uint8_t>(flag ? 0x80 : cache.Bits(3));
            }
            mb->intra_chroma_pred_mode = Byte(cache.Ue());
        }
        else if (intra == 25)
        {
            cache.Finish();
            ReadPcmSamples(slice, mb);
            return MbRead::kEarly;
        }
        else
        {
            mb->mode = QEL_CODEC_MB_INTRA16x16;
            mb->intraPredModeCode[0] = static_cast<uint8_t>((intra - 1) % 4);
            slice->cbpLuma = intra > 12 ? 15 : 0;
            slice->cbpChroma =
                static_cast<uint8_t>(intra > 12 ? (intra - 13) / 4 : (intra - 1) / 4);
            mb->intra_chroma_pred_mode = Byte(cache.Ue());
        }
    }

    const bool isIntra = mb->mode < QEL_CODEC_MB_FIRST_INTER;
    mb->residual_prediction_flag = 0;
    if (enh && slice->slice_type != 12 && (mb->base_mode_flag || !isIntra))
    {
        uint8_t flag = slice->adaptive_residual_prediction_flag
                           ? static_cast<uint8_t>(cache.Bit())
                           : slice->default_residual_prediction_flag;
        if (isIntra)
            flag = 0;
        if (flag && layer->lower == nullptr)
        {
            Fail("Invalid set residual_prediction_flag when there is no base layer");
            return MbRead::kFailed;
        }
        mb->residual_prediction_flag = flag;
    }

    if (slice->scan_idx_end < slice->scan_idx_start)
        return MbRead::kEarly;

    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16 && !mb->base_mode_flag;
    if (!i16)
    {
        const uint32_t code = cache.Ue();
        if (code > 47)
        {
            Fail("Invalid cbp code num");
            return MbRead::kFailed;
        }
        const bool fullRange = !enh || slice->scan_idx_end - slice->scan_idx_start > 14;
        const uint32_t column = mb->mode <= QEL_CODEC_MB_INTRA8x8 ? 0 : 1;
        uint8_t cbp = 0;
        if (fullRange)
            cbp = tblAVC9_4a[code][column];
        else if (code > 0)
            cbp = tblAVC9_4a[code - 1][column];
        else if (slice->blkNeighbors[0] & QEL_NB_A)
            cbp = (mb - 1)->cbp;
        else if (slice->blkNeighbors[0] & QEL_NB_B)
            cbp = (mb - layer->widthInMbs)->cbp;
        mb->cbp = cbp;
        slice->cbpLuma = cbp & 15;
        slice->cbpChroma = static_cast<uint8_t>(cbp >> 4);

        bool allEight = mb->mb_type < 3;
        if (mb->mb_type >= 3)
            allEight = (mb->sub_mb_type[0] | mb->sub_mb_type[1] | mb->sub_mb_type[2] |
                        mb->sub_mb_type[3]) == 0;
        if (slice->cbpLuma != 0 && layer->pps->transform_8x8_mode_flag &&
            (mb->base_mode_flag || (mb->mode == QEL_CODEC_MB_P && allEight)))
            mb->transform_size_8x8_flag = static_cast<uint8_t>(cache.Bit());
    }

    if (slice->cbpLuma != 0 || slice->cbpChroma != 0 || i16)
    {
        const int32_t delta = cache.Se();
        // Outside this range the QP would leave 0..51 and index past the
        // 52-row tables of reconstruction.
        if (delta < -26 || delta > 25)
        {
            Fail("Invalid mb_qp_delta value");
            return MbRead::kFailed;
        }
        mb->mb_qp_delta = static_cast<int8_t>(delta);
        slice->qp = static_cast<uint8_t>((slice->qp + delta + 52) % 52);
        if (!ReadResidualBlocks(layer, slice, mb, cache))
        {
            Fail("Invalid coefficient bits");
            return MbRead::kFailed;
        }
    }
    return MbRead::kWhole;
}
} // namespace

uint32_t QelGetMbDataCavlc(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                           bool singleLoop)
{
    (void)singleLoop;
    QelBitstream* bs = &slice->bs;
    const uint64_t start = bs->position;
    BitCache cache(bs);
    const MbRead read = ReadMb(layer, slice, layer->mbs + mbAddr, cache);
    cache.Finish();
    if (read == MbRead::kFailed)
        return 0;
    // The reader gives zeros past its buffer; a macroblock that needed them
    // was cut off.
    if (QelBitstreamHasOverrun(bs))
        return read == MbRead::kWhole ? Fail("Invalid coefficient bits") : 0;
    return static_cast<uint32_t>(bs->position - start);
}
