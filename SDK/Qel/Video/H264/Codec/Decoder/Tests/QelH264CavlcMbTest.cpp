// The CAVLC macroblock layer and block parser on hand-made bits: the cases
// the x264 streams never or rarely produce (I_PCM alignment, the second
// transform-flag rule, the 8x8 interleave, te() with two references, the
// MGS pattern repeat, wrapping runs) and the refusals.
#include <random>

#include "DecoderTestSupport.h"
#include "QelCavlcInternal.h"

using namespace dectest;

namespace
{
constexpr uint8_t kI = 2, kP = 0, kEI = 12;

// Two macroblock columns, one row: macroblock 1 has a left neighbour.
class CavlcMb : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mbs.resize(2);
        QelMbListInit(mbs.data(), 2);
        layer.mbs = mbs.data();
        layer.widthInMbs = 2;
        layer.heightInMbs = 1;
        layer.numMbs = 2;
        layer.pps = &pps;
        ASSERT_NE(QelSliceConstruct(&slice, &alloc.base), nullptr);
        own = slice.bs;
        slice.slice_type = kI;
        slice.qp = 26;
        slice.scan_idx_end = 15;
    }
    void TearDown() override
    {
        slice.bs = own;
        QelSliceDestruct(&slice);
    }
    // Parses `bits` (after `skip` bits) as macroblock mbAddr; the reader's
    // buffer holds the bits plus `padding` bytes of 0x01.
    uint32_t Parse(const Bits& bits, uint32_t mbAddr = 0, uint8_t availability = 0,
                   uint32_t skip = 0, size_t padding = QEL_H264_DEC_RBSP_PADDING)
    {
        buffer = bits.bytes();
        const size_t end = buffer.size();
        buffer.resize(end + padding, 0x01);
        QelBitstreamConstruct(&slice.bs, buffer.data(), buffer.size());
        slice.bs.dataEnd = end;
        QelSkipBits(&slice.bs, skip);
        QelSliceInit(&slice, mbAddr, availability, layer.widthInMbs);
        QelInitNeighborMbCavlc(&mbs[mbAddr], availability, layer.widthInMbs, slice.nbMv,
                               slice.nbRef);
        memset(slice.coefY, 0, sizeof slice.coefY);
        memset(slice.dcU, 0, sizeof slice.dcU);
        memset(slice.dcV, 0, sizeof slice.dcV);
        return QelGetMbDataCavlc(&layer, &slice, mbAddr);
    }

    CountingAllocator alloc;
    QelH264Pps pps{};
    QelH264DecSLyrData layer{};
    std::vector<QelMb> mbs;
    QelSlice slice;
    QelBitstream own;
    Bytes buffer;
};

TEST_F(CavlcMb, PcmSkipsToTheByteBoundary)
{
    for (uint32_t lead : {7u, 0u, 3u})
    {
        SCOPED_TRACE(lead);
        Bits b;
        b.u(0, lead).ue(25); // 9 bits of mb_type
        const uint32_t skipped = (8 - b.size() % 8) % 8;
        b.u(0, skipped);
        for (int i = 0; i < 384; ++i)
            b.u(uint32_t(i * 7) & 255, 8);
        EXPECT_EQ(Parse(b, 0, 0, lead), 9 + skipped + 384 * 8);
        EXPECT_EQ(mbs[0].mode, QEL_CODEC_MB_IPCM);
        EXPECT_EQ(slice.coefY[1], 7);
        EXPECT_EQ(slice.coefU[0], (256 * 7) & 255);
        EXPECT_EQ(slice.coefV[63], (383 * 7) & 255);
        EXPECT_EQ(slice.qp, 26);
    }
}

// P_8x8 with one reference: sub_mb_type, mvds, coded_block_pattern 1, then
// the transform flag only when no sub-partition is smaller than 8x8.
TEST_F(CavlcMb, SecondTransformFlagNeedsWholeEightByEights)
{
    pps.transform_8x8_mode_flag = 1;
    slice.slice_type = kP;
    for (uint32_t sub1 : {0u, 1u})
    {
        SCOPED_TRACE(sub1);
        Bits b;
        b.ue(3).ue(0).ue(sub1).ue(0).ue(0);
        for (int part = 0; part < 4 + int(sub1); ++part)
            b.se(part).se(-part);
        b.ue(2); // inter code 2: luma 8x8 block 0 only
        if (sub1 == 0)
            b.u(1, 1);
        b.se(0).u(0xF, 4); // mb_qp_delta, four empty 4x4 blocks
        EXPECT_EQ(Parse(b), b.size());
        EXPECT_EQ(mbs[0].transform_size_8x8_flag, sub1 == 0 ? 1 : 0);
        EXPECT_EQ(mbs[0].cbp, 1);
        // The vectors: first partition's mvd plus its (zero) predictor.
        EXPECT_EQ(mbs[0].mv[0].x, 0);
        EXPECT_EQ(mbs[0].mvd_l0[4].x, 1);
    }
}

TEST_F(CavlcMb, IntraNxNWithTransform8x8InterleavesItsBlocks)
{
    pps.transform_8x8_mode_flag = 1;
    Bits b;
    b.ue(0).u(1, 1);                  // I_NxN, transform_size_8x8_flag
    b.u(0xF, 4).ue(0);                // four predicted 8x8 modes, chroma DC
    b.ue(29).se(0);                   // intra code 29: luma 8x8 block 0 only
    b.u(0b01, 2).u(0, 1).u(1, 1);     // block 0: one trailing one, +1, total_zeros 0
    b.u(0b01, 2).u(1, 1).u(0b011, 3); // block 1: -1 after one zero
    b.u(1, 1).u(1, 1);                // blocks 2, 3: nothing coded
    EXPECT_EQ(Parse(b), b.size());
    EXPECT_EQ(mbs[0].mode, QEL_CODEC_MB_INTRA8x8);
    EXPECT_EQ(mbs[0].transform_size_8x8_flag, 1);
    EXPECT_EQ(mbs[0].intraPredModeCode[0], 0x80);
    // Coefficient k of 4x4 block j lands on 8x8 scan position 4k + j: block
    // 1's coefficient 1 on position 5, (2, 0) of the 8x8 zig-zag.
    EXPECT_EQ(slice.coefY[0], 1);
    EXPECT_EQ(slice.coefY[2], -1);
    const uint8_t counts[4] = {1, 1, 0, 0};
    EXPECT_EQ(0, memcmp(mbs[0].totalCoeff, counts, 4));
    const uint8_t merged[4] = {1, 1, 1, 1};
    EXPECT_EQ(0, memcmp(mbs[0].totalCoeffRef, merged, 4));
}

TEST_F(CavlcMb, TwoReferencesCostOneInvertedBit)
{
    slice.slice_type = kP;
    slice.num_ref_idx_l0_active_minus1 = 1;
    for (uint32_t bit : {1u, 0u})
    {
        Bits b;
        b.ue(0).u(bit, 1).se(3).se(-2).ue(0); // P_L0_16x16, te(), mvd, no residual
        EXPECT_EQ(Parse(b), b.size());
        EXPECT_EQ(mbs[0].ref_idx_l0[3], bit ? 0 : 1);
        EXPECT_EQ(mbs[0].mv[15].x, 3);
        EXPECT_EQ(mbs[0].mv[15].y, -2);
    }
}

// An MGS slice with scan range 0..7: coded_block_pattern 0 repeats the
// left macroblock's pattern, other codes are shifted by one.
TEST_F(CavlcMb, NarrowScanPatternZeroRepeatsTheLeftOne)
{
    QelH264DecSLyrData base{};
    layer.quality_id = 1;
    layer.lower = &base;
    slice.slice_type = kEI;
    slice.scan_idx_end = 7;
    mbs[0].cbp = 0x20;
    mbs[0].mode = QEL_CODEC_MB_INTRA4x4;
    Bits b;
    b.ue(0).u(0xFFFF, 16).ue(0); // I_NxN, 16 predicted modes, chroma DC
    b.ue(0).se(0);               // pattern 0: the left one
    b.u(0b01, 2).u(0b01, 2);     // empty chroma DC blocks
    b.u(0xFF, 8);                // eight empty chroma AC blocks
    EXPECT_EQ(Parse(b, 1, QEL_NB_A), b.size());
    EXPECT_EQ(mbs[1].cbp, 0x20);
    EXPECT_EQ(slice.cbpChroma, 2);

    Bits c;
    c.ue(0).u(0xFFFF, 16).ue(0).ue(4); // code 4: Table 9-4's code 3, intra 0
    EXPECT_EQ(Parse(c, 1, QEL_NB_A), c.size());
    EXPECT_EQ(mbs[1].cbp, 0);
}

// Enhancement layers: base mode and residual prediction need a lower layer.
TEST_F(CavlcMb, BaseModeAndResidualPredictionNeedALowerLayer)
{
    QelH264DecSLyrData base{};
    layer.dependency_id = 1;
    slice.slice_type = 10; // EP
    slice.adaptive_base_mode_flag = 1;
    slice.adaptive_residual_prediction_flag = 1;
    mbs[0].mode = QEL_CODEC_MB_I_BL;
    Bits baseMode;
    baseMode.u(1, 1).u(0, 1).ue(0); // base_mode_flag, residual_prediction_flag, cbp 0
    EXPECT_EQ(Parse(baseMode), 0u);
    layer.lower = &base;
    EXPECT_EQ(Parse(baseMode), baseMode.size());
    EXPECT_EQ(mbs[0].base_mode_flag, 1);
    EXPECT_EQ(mbs[0].mode, QEL_CODEC_MB_I_BL);
    const uint8_t fromBase[4] = {1, 1, 1, 1};
    EXPECT_EQ(0, memcmp(mbs[0].motion_prediction_flag_l0, fromBase, 4));

    // P_L0_16x16 without base mode, motion prediction off, residual
    // prediction on: refused without a lower layer.
    slice.adaptive_motion_prediction_flag = 1;
    Bits inter;
    inter.u(0, 1).ue(0).u(0, 1).se(1).se(1).u(1, 1).ue(0);
    EXPECT_EQ(Parse(inter), inter.size());
    EXPECT_EQ(mbs[0].residual_prediction_flag, 1);
    layer.lower = nullptr;
    EXPECT_EQ(Parse(inter), 0u);
}

TEST_F(CavlcMb, Refusals)
{
    struct Case
    {
        const char* name;
        uint8_t sliceType;
        uint32_t maxRef;
        Bits bits;
        bool ok;
    };
    std::vector<Case> cases = {
        {"qp delta 25", kI, 0, Bits().ue(1).ue(0).se(25).u(1, 1), true},
        {"qp delta -26", kI, 0, Bits().ue(1).ue(0).se(-26).u(1, 1), true},
        {"qp delta 26", kI, 0, Bits().ue(1).ue(0).se(26).u(1, 1), false},
        {"qp delta -27", kI, 0, Bits().ue(1).ue(0).se(-27).u(1, 1), false},
        {"I mb_type 26", kI, 0, Bits().ue(26), false},
        {"P mb_type 31", kP, 0, Bits().ue(31), false},
        {"P mb_type 256", kP, 0, Bits().ue(256), false},
        {"ref_idx 2 of 3", kP, 2, Bits().ue(0).ue(2).se(0).se(0).ue(0), true},
        {"ref_idx 3 of 3", kP, 2, Bits().ue(0).ue(3).se(0).se(0).ue(0), false},
        {"ref_idx 200 of 3", kP, 2, Bits().ue(0).ue(200).se(0).se(0).ue(0), false},
        {"sub_mb_type 4", kP, 0, Bits().ue(3).ue(4).ue(0).ue(0).ue(0), false},
        {"cbp code 48", kP, 0, Bits().ue(0).se(0).se(0).ue(48), false},
    };
    for (Case& c : cases)
    {
        slice.slice_type = c.sliceType;
        slice.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(c.maxRef);
        slice.qp = 26;
        const uint32_t bits = Parse(c.bits);
        EXPECT_EQ(bits != 0, c.ok) << c.name;
        if (c.ok)
        {
            EXPECT_LE(slice.qp, 51) << c.name;
        }
    }
}

// Exp-Golomb codes of 31 and 33 bits, either side of what the macroblock
// reader holds at once: both read whole, and what follows them too.
TEST_F(CavlcMb, LongCodesAreReadWhole)
{
    slice.slice_type = kP;
    slice.num_ref_idx_l0_active_minus1 = 0;
    // P_L0_16x16 and its mvd, the first 8x8 block coded (code 2), QP delta
    // 0 and four blocks with no coefficient.
    Bits bits;
    bits.ue(0).se(20000).se(-40000).ue(2).se(0).u(0b1111, 4);
    EXPECT_EQ(Parse(bits), bits.size());
    EXPECT_EQ(mbs[0].mvd_l0[0].x, 20000);
    EXPECT_EQ(mbs[0].mvd_l0[0].y, static_cast<int16_t>(-40000));
    EXPECT_EQ(mbs[0].cbp, 1);
}

// A macroblock cut off by the end of the reader's buffer (no padding): the
// reader gives zeros and marks the overrun, and the macroblock is refused
// even though zeros parse.
TEST_F(CavlcMb, MacroblockPastTheBufferIsRefused)
{
    Bits pcm;
    pcm.ue(25).u(0, 7).u(0xAB, 8); // I_PCM with one of its 384 samples
    EXPECT_EQ(Parse(pcm, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(QelBitstreamHasOverrun(&slice.bs));
    Bits whole;
    whole.ue(25).u(0, 7);
    for (int i = 0; i < 384; ++i)
        whole.u(0, 8);
    EXPECT_NE(Parse(whole, 0, 0, 0, 0), 0u);
}

TEST(QelGetResidualBlockCavlc, Cases)
{
    struct Case
    {
        const char* name;
        Bits bits;
        uint32_t startIdx, idxLast, ncClass, pitch;
        std::vector<std::pair<int, int>> expected; // (index, value), others 0
        uint32_t total;
    };
    std::vector<Case> cases = {
        // TotalCoeff 4 of 4: three trailing ones, a fourth level, and no
        // total_zeros.
        {"chroma DC full",
         Bits().u(0, 7).u(0b010, 3).u(1, 1),
         0,
         3,
         4,
         2,
         {{0, 1}, {1, 1}, {2, -1}, {3, 1}},
         4},
        {"chroma DC run", Bits().u(1, 1).u(0, 1).u(0b000, 3), 0, 3, 4, 2, {{3, 1}}, 1},
        // An AC block (positions 1..15) told of 15 zeros before its one
        // coefficient: position 16 wraps to 0, inside the block.
        {"run wraps", Bits().u(0b01, 2).u(0, 1).u(1, 9), 1, 15, 0, 4, {{0, 1}}, 1},
        // 4x4 block, level_prefix 15 escape (suffixLength 0): levelCode
        // 15 + 15 + suffix 7, +2 after fewer than three trailing ones: 39,
        // odd, so -20.
        {"escape", Bits().u(0b000101, 6).u(1, 16).u(7, 12).u(1, 1), 0, 15, 0, 4, {{0, -20}}, 1},
        {"nothing", Bits().u(1, 1), 0, 15, 0, 4, {}, 0},
    };
    for (Case& c : cases)
    {
        Bytes data = c.bits.bytes();
        data.resize(data.size() + 16, 0x01);
        QelBitstream bs;
        QelBitstreamConstruct(&bs, data.data(), data.size());
        int16_t block[4 + 16 + 4] = {};
        uint8_t total = 99;
        const uint32_t bits = QelGetResidualBlockCavlc(&bs, block + 4, c.pitch, c.startIdx,
                                                       c.idxLast, c.ncClass, &total, false, 0);
        EXPECT_EQ(bits, c.bits.size()) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
        int16_t expected[4 + 16 + 4] = {};
        for (auto [index, value] : c.expected)
            expected[4 + index] = static_cast<int16_t>(value);
        EXPECT_EQ(0, memcmp(block, expected, sizeof block)) << c.name;
    }
}

// residual_block_cavlc read code by code, each element as the syntax gives
// it, with the reader's rules for damage: levels beyond a 27-zero prefix
// refused, coefficients beyond the block's count not read, positions taken
// modulo the block.
// What the plain reader met, so that a test can show its cases were there.
struct PlainSeen
{
    int full = 0;    // blocks with every position coded
    int escapes = 0; // levels of a prefix of 15 or more
};

uint32_t PlainResidualBlock(QelBitstream* bs, int16_t* dst, uint32_t pitch, uint32_t startIdx,
                            uint32_t idxLast, uint32_t ncClass, uint8_t* totalOut, bool eight,
                            uint32_t blk, PlainSeen* seen = nullptr)
{
    const uint64_t start = bs->position;
    auto code = [&](const QelCavlcVlc* table, uint32_t* value, uint32_t* ones)
    {
        const uint32_t entry = QelCavlcLookup(table, QelNextBits(bs, 32));
        QelSkipBits(bs, QelCavlcLength(entry));
        *value = QelCavlcValue(entry);
        if (ones != nullptr)
            *ones = QelCavlcTrailingOnes(entry);
        return QelCavlcLength(entry) != 0;
    };
    uint32_t total = 0, trailingOnes = 0;
    if (!code(&tblAVC9_5Dec[ncClass], &total, &trailingOnes))
        return 0;
    *totalOut = uint8_t(total);
    if (total == 0)
        return uint32_t(bs->position - start);
    const uint32_t maxNumCoeff = idxLast - startIdx + 1;
    const uint32_t coded = std::min(total, maxNumCoeff);
    int32_t levels[16];
    uint32_t suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    for (uint32_t i = 0; i < coded; ++i)
    {
        if (i < trailingOnes)
        {
            levels[i] = QelGetOneBit(bs) ? -1 : 1;
            continue;
        }
        uint32_t prefix = 0;
        while (prefix < 32 && QelGetOneBit(bs) == 0)
            ++prefix;
        if (prefix > 27)
            return 0;
        if (seen != nullptr && prefix >= 15)
            ++seen->escapes;
        const uint32_t suffixSize = prefix == 14 && suffixLength == 0 ? 4
                                    : prefix >= 15                    ? prefix - 3
                                                                      : suffixLength;
        uint32_t levelCode = (std::min(prefix, 15u) << suffixLength) + QelGetBits(bs, suffixSize);
        if (prefix >= 15 && suffixLength == 0)
            levelCode += 15;
        if (prefix >= 16)
            levelCode += (1u << (prefix - 3)) - 4096;
        if (i == trailingOnes && trailingOnes < 3)
            levelCode += 2;
        levels[i] = levelCode % 2 == 0 ? int32_t(levelCode + 2) / 2 : -int32_t(levelCode + 1) / 2;
        if (suffixLength == 0)
            suffixLength = 1;
        if (std::abs(levels[i]) > (3 << (suffixLength - 1)) && suffixLength < 6)
            ++suffixLength;
    }
    uint32_t zerosLeft = 0;
    if (coded < maxNumCoeff &&
        !code(idxLast == 3 ? &tblAVC9_9aDec[coded] : &tblAVC9_7Dec[coded], &zerosLeft, nullptr))
        return 0;
    int32_t left = int32_t(zerosLeft), runs[16];
    for (uint32_t i = 0; i + 1 < coded; ++i)
    {
        uint32_t run = 0;
        if (left > 0 && !code(&tblAVC9_10Dec[std::min(left, 7)], &run, nullptr))
            return 0;
        runs[i] = int32_t(run);
        left -= int32_t(run);
    }
    runs[coded - 1] = left;
    if (seen != nullptr && coded == maxNumCoeff)
        ++seen->full;
    const uint32_t size = idxLast == 3 ? 4 : (eight ? 64 : 16);
    const uint8_t* scan =
        idxLast == 3 ? QelTblScanOrder2x2 : (eight ? QelTblScanOrder8x8 : QelTblScanOrder4x4);
    int32_t coeffNum = int32_t(startIdx) - 1;
    for (uint32_t i = coded; i-- > 0;)
    {
        coeffNum += runs[i] + 1;
        const int32_t at = (coeffNum * (eight ? 4 : 1) + int32_t(eight ? blk : 0)) % int32_t(size);
        const uint8_t xy = scan[at < 0 ? at + int32_t(size) : at];
        dst[(xy >> 4) * pitch + (xy & 15)] = int16_t(levels[i]);
    }
    return uint32_t(bs->position - start);
}

// The block reader against the plain one on random bits, dense in ones (so
// that most blocks are whole), even, and sparse (long runs of zeros: codes
// that do not exist, escapes, refusals): the same verdict, bits, count and
// block, every shape of block and nC class, at the pitches of the slice's
// own areas (which the reader places by tables of their own) and at others.
TEST(QelGetResidualBlockCavlc, EqualsThePlainReaderOnRandomBits)
{
    std::mt19937 rng(140);
    struct Shape
    {
        uint32_t startIdx, idxLast;
        bool eight;
    };
    // The shapes the macroblock layer reads, then the AC part of an 8x8
    // block, which only a damaged stream asks for.
    const Shape shapes[] = {
        {0, 15, false}, {1, 15, false}, {0, 3, false}, {0, 15, true}, {1, 15, true}};
    int refused = 0, read = 0;
    PlainSeen seen;
    for (int rep = 0; rep < 7500; ++rep)
    {
        const Shape shape = shapes[rep % 5];
        const uint32_t ncClass = shape.idxLast == 3 ? 4u : uint32_t(rng() % 4);
        const uint32_t blk = uint32_t(rng() % 4);
        const uint32_t ones = rep % 3 == 0 ? 50 : (rep % 3 == 1 ? 85 : 8); // percent of ones
        Bytes data(48);
        for (uint8_t& b : data)
            for (int k = 0; k < 8; ++k)
                b = uint8_t(b << 1 | (rng() % 100 < ones));
        QelBitstream a, b;
        QelBitstreamConstruct(&a, data.data(), data.size());
        QelBitstreamConstruct(&b, data.data(), data.size());
        int16_t ours[128] = {}, plain[128] = {};
        uint8_t countOurs = 99, countPlain = 99;
        // The areas' own pitches (16, 8, 4 and 2 by table) and others.
        const uint32_t pitchChoice = uint32_t(rep / 5);
        const uint32_t pitches4x4[] = {4, 8, 16, 24};
        const uint32_t pitch = shape.eight          ? (pitchChoice % 2 ? 16 : 8)
                               : shape.idxLast == 3 ? (pitchChoice % 2 ? 2 : 3)
                                                    : pitches4x4[pitchChoice % 4];
        const uint32_t bitsOurs = QelGetResidualBlockCavlc(
            &a, ours, pitch, shape.startIdx, shape.idxLast, ncClass, &countOurs, shape.eight, blk);
        const uint32_t bitsPlain =
            PlainResidualBlock(&b, plain, pitch, shape.startIdx, shape.idxLast, ncClass,
                               &countPlain, shape.eight, blk, &seen);
        ASSERT_EQ(bitsOurs, bitsPlain) << "rep " << rep;
        if (bitsOurs == 0)
        {
            ++refused;
            continue;
        }
        ++read;
        ASSERT_EQ(countOurs, countPlain) << "rep " << rep;
        ASSERT_EQ(a.position, b.position) << "rep " << rep;
        ASSERT_EQ(0, memcmp(ours, plain, sizeof ours)) << "rep " << rep;
    }
    // Both verdicts were seen many times, with whole blocks and escapes.
    EXPECT_GT(refused, 1000) << read;
    EXPECT_GT(read, 3000) << refused;
    EXPECT_GT(seen.full, 100);
    EXPECT_GT(seen.escapes, 100);
}
} // namespace
