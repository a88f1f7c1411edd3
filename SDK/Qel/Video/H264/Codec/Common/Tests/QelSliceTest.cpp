// Macroblock and slice records: availability at picture, slice and block
// level, offsets, the slice buffer, and the neighbour caches of CAVLC and
// CABAC parsing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "QelMvPred.h"
#include "QelSlice.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

namespace
{

constexpr uint8_t A = QEL_NB_A, B = QEL_NB_B, C = QEL_NB_C, D = QEL_NB_D;
constexpr uint8_t R = QEL_NB_RIGHT, BL = QEL_NB_BELOW;
// The four neighbours that precede a macroblock in coding order. Slice starts change only these
// bits; R and BL describe picture geometry, so the tests mask with ABCD to leave them out.
constexpr uint8_t ABCD = A | B | C | D;

// Flags from picture geometry alone, as if the whole picture were one slice; the slice tests start
// from this and compare against it.
std::vector<uint8_t> Picture(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> flags(width * height);
    QelNeighborsSet16x16Blk_(width, height, flags.data());
    return flags;
}

} // namespace

// Addresses are in raster order, so in the 3x3 picture address 5 is row 1, column 2: the right
// column loses C and R but keeps D. In a picture one macroblock wide only B and BL can ever be
// set.
TEST(QelSliceAvailability, PictureLevel)
{
    struct Case
    {
        const char* what;
        uint32_t width, height, mb;
        uint8_t expected;
    };
    const Case cases[] = {
        {"1 wide: top", 1, 3, 0, BL},
        {"1 wide: middle", 1, 3, 1, B | BL},
        {"1 wide: bottom", 1, 3, 2, B},
        {"3x3 centre", 3, 3, 4, ABCD | R | BL},
        {"3x3 top left", 3, 3, 0, R | BL},
        {"3x3 top middle", 3, 3, 1, A | R | BL},
        {"3x3 top right", 3, 3, 2, A | BL},
        {"3x3 left", 3, 3, 3, B | C | R | BL},
        {"3x3 right", 3, 3, 5, A | B | D | BL},
        {"3x3 bottom right", 3, 3, 8, A | B | D},
        {"1x1", 1, 1, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Picture(c.width, c.height)[c.mb]) << c.what;
}

// The picture is 11 x 4, so address 22 is row 2, column 0, and 16 is row 1, column 5. A new slice
// must hide the macroblocks before its start from the first row's worth of macroblocks after it,
// and leave later ones as they were.
TEST(QelSliceAvailability, SliceStarts)
{
    const uint32_t width = 11, height = 4, count = width * height;
    // A slice at column 0 of row 2.
    auto flags = Picture(width, height);
    const auto before = flags;
    std::vector<uint8_t> starts(count, 0);
    starts[0] = 1;
    QelSliceUpdateNeighborFlags(flags.data(), starts.data(), 22, width, count);
    EXPECT_EQ(1, starts[22]);
    EXPECT_EQ(before[22] & ~ABCD, flags[22]);
    // The rest of row 2 has its left neighbour inside the new slice, but the row above belongs to
    // the previous one, so only A survives.
    for (uint32_t m = 23; m < 33; ++m)
        EXPECT_EQ(before[m] & ~(B | C | D), flags[m]) << m;
    // Column 0 has no D from the picture geometry either, so the mask removes nothing here: B (22)
    // and C (23) are both in the new slice.
    EXPECT_EQ(before[33] & ~D, flags[33]);
    for (uint32_t m = 34; m < count; ++m)
        EXPECT_EQ(before[m], flags[m]) << m;

    // A slice at column 5 of row 1: the macroblock below-left sees it again.
    flags = Picture(width, height);
    // The call above marked address 22 as a start. Left in place, that mark would end the next
    // walk before it reached 26 and 27.
    std::fill(starts.begin(), starts.end(), 0);
    QelSliceUpdateNeighborFlags(flags.data(), starts.data(), 16, width, count);
    // Address 26 is row 2, column 4, so its C is 16, the slice's first macroblock. Address 27 has
    // 16 as B but 15 as D, and 15 is in the previous slice.
    EXPECT_EQ(flags[26] & C, C);
    EXPECT_EQ(0, flags[27] & D);
    EXPECT_EQ(0, flags[16] & ABCD);
    EXPECT_EQ(A, flags[17] & ABCD);

    // The next slice start stops the walk: no C and no D change below.
    flags = Picture(width, height);
    std::fill(starts.begin(), starts.end(), 0);
    // The slice now covers only 16 to 18. Addresses 26 and 27 belong to the slice starting at 19,
    // so their flags must not be touched.
    starts[19] = 1;
    const auto held = flags;
    QelSliceUpdateNeighborFlags(flags.data(), starts.data(), 16, width, count);
    EXPECT_EQ(held[19], flags[19]);
    EXPECT_EQ(held[26], flags[26]);
    EXPECT_EQ(held[27], flags[27]);
    // A start on the last row has nothing below.
    QelSliceUpdateNeighborFlags(flags.data(), starts.data(), 40, width, count);
    EXPECT_EQ(0, flags[40] & ABCD);
    // The address equals the count, one past the end of both arrays, so it has to be rejected
    // before anything is indexed.
    QelSliceUpdateNeighborFlags(flags.data(), starts.data(), count, width, count); // ignored
}

// Entries 0 to 15 are the luma 4x4 blocks in coding order, 16 to 19 and 20 to 23 the two chroma
// planes' 2x2 blocks. A neighbour inside the macroblock counts only if it is coded earlier: block
// 3 at column 1, row 1 has block 4 as C, which comes later, so C is missing even when every
// macroblock around is present.
TEST(QelSliceAvailability, BlockLevel)
{
    struct Case
    {
        const char* what;
        uint8_t availability;
        std::vector<std::pair<int, uint8_t>> entries; // entry, expected bits
    };
    // Each row drops a macroblock neighbour and lists the blocks on the affected edge, plus some
    // that must not change. Without the left macroblock, block 2 loses both A and D, since its D
    // also lies in the left column; without the one above, block 2 still has all four.
    const Case cases[] = {
        {"all present",
         ABCD,
         {{0, ABCD},
          {3, A | B | D},
          {5, ABCD},
          {7, A | B | D},
          {11, A | B | D},
          {13, A | B | D},
          {15, A | B | D},
          {16, ABCD},
          {19, A | B | D},
          {23, A | B | D},
          {14, ABCD}}},
        {"no left",
         B | C | D,
         {{0, B | C | D},
          {2, B | C},
          {8, B | C},
          {10, B | C},
          {16, B | C | D},
          {18, B | C},
          {1, ABCD}}},
        {"no above", A | D, {{0, A | D}, {1, A}, {4, A}, {5, A}, {17, A}, {21, A}, {2, ABCD}}},
        {"no above-right", A | B | D, {{5, A | B | D}, {17, A | B | D}, {4, ABCD}}},
        {"no above-left", A | B | C, {{0, A | B | C}, {16, A | B | C}, {20, A | B | C}}},
        {"nothing",
         0,
         {{0, 0}, {1, A}, {5, A}, {10, B | C}, {3, A | B | D}, {15, A | B | D}, {19, A | B | D}}},
    };
    for (const Case& c : cases)
    {
        uint8_t table[24];
        QelSetBlkNeighbors(table, c.availability);
        for (auto [entry, bits] : c.entries)
            EXPECT_EQ(bits, table[entry]) << c.what << " entry " << entry;
    }
}

TEST(QelSliceRecords, ListInitResetAndOffsets)
{
    std::vector<QelMb> mbs(8);
    // A non-zero fill makes any byte that the list initialisation fails to clear show up in the
    // comparison. The offsets are written before the initialisation, which must therefore preserve
    // them.
    memset(mbs.data(), 0x5A, sizeof(QelMb) * mbs.size());
    QelOffsetsReconSet16x16Blk_(64, 32, mbs.data(), 128, 64);
    QelOffsetsInputSet16x16Blk_(64, 32, mbs.data(), 80, 40);
    QelMbListInit(mbs.data(), 8);
    // Every byte but the offsets and the two list-init values is cleared
    // (padding included: the record was filled with 0x5A).
    for (const QelMb& mb : mbs)
    {
        QelMb expected;
        // Clears the padding too; memcmp compares it, and assigning the members alone would leave
        // it undefined.
        memset(&expected, 0, sizeof expected);
        expected.mode = QEL_CODEC_MB_INTRA16x16;
        expected.mb_type = 1;
        expected.inputOffsetY = mb.inputOffsetY;
        expected.inputOffsetC = mb.inputOffsetC;
        expected.reconOffsetY = mb.reconOffsetY;
        expected.reconOffsetC = mb.reconOffsetC;
        EXPECT_EQ(0, memcmp(&expected, &mb, sizeof mb)) << &mb - mbs.data();
    }
    // 64 x 32 samples are 4 x 2 macroblocks, so address 6 is row 1, column 2: 16 rows of pitch 128
    // plus 32 samples gives 2080. Chroma uses 8 rows and 8 samples per macroblock.
    EXPECT_EQ(16u * 128 + 32, mbs[6].reconOffsetY);
    EXPECT_EQ(8u * 64 + 16, mbs[6].reconOffsetC);
    EXPECT_EQ(16u * 80 + 48, mbs[7].inputOffsetY);
    EXPECT_EQ(8u * 40 + 24, mbs[7].inputOffsetC);

    // The reset splits the record in two: mode, type, QP, QP delta, slice index, residual flags
    // and motion prediction flags survive, while vectors, cbp, reference indices and
    // base_mode_flag are cleared.
    QelMb mb = mbs[0];
    mb.mode = QEL_CODEC_MB_P;
    mb.mb_type = 3;
    mb.qpY = 30;
    mb.mb_qp_delta = -2;
    mb.mv[4] = {5, 6};
    mb.cbp = 0x2F;
    mb.ref_idx_l0[2] = 1;
    mb.sliceIdx = 2;
    mb.residualNonZero[3] = 1;
    mb.motion_prediction_flag_l0[1] = 1;
    mb.base_mode_flag = 1;
    QelMbReset_(&mb);
    EXPECT_EQ(QEL_CODEC_MB_P, mb.mode);
    EXPECT_EQ(3, mb.mb_type);
    EXPECT_EQ(30, mb.qpY);
    EXPECT_EQ(-2, mb.mb_qp_delta);
    EXPECT_EQ(2, mb.sliceIdx);
    EXPECT_EQ(1, mb.residualNonZero[3]);
    EXPECT_EQ(1, mb.motion_prediction_flag_l0[1]);
    // The values set above are all positive (5, 47, 1, 1), so they cannot cancel and one survivor
    // is enough to make the sum non-zero.
    EXPECT_EQ(0, mb.mv[4].x + mb.cbp + mb.ref_idx_l0[2] + mb.base_mode_flag);

    // Widths below 16 give no offsets.
    mbs[0].reconOffsetY = 77;
    QelOffsetsReconSet16x16Blk_(8, 32, mbs.data(), 128, 64);
    EXPECT_EQ(77u, mbs[0].reconOffsetY);
}

class QelSliceTest : public QelVideoTest
{
  protected:
    QelTestAllocator test_;
};

TEST_F(QelSliceTest, ConstructionAndInit)
{
    auto slice = std::make_unique<QelSlice>();
    ASSERT_NE(nullptr, QelSliceConstruct(slice.get(), test_.Get()));
    EXPECT_EQ(2000u, slice->bs.size);
    EXPECT_EQ(1, slice->isFree);
    EXPECT_EQ(&QelInvTrans4x4_SSE_, slice->invTrans4x4Fn);
    QelSliceSetInvTrans4x4Fn(slice.get(), true);
    EXPECT_EQ(&QelInvTrans4x4_SSE_Err_, slice->invTrans4x4Fn);
    // Where the processor offers no extensions the plain kernels serve.
    QelProcessorSetCpuIdHookForTesting(FakeProcessor::CpuId);
    // No feature bits are reported, so the choice has to fall back to the C kernels; the boolean
    // still selects the _Err_ variant independently of the processor.
    FakeProcessor::edx = 0;
    QelSliceSetInvTrans4x4Fn(slice.get(), true);
    EXPECT_EQ(&QelInvTrans4x4_C_Err_, slice->invTrans4x4Fn);
    QelSliceSetInvTrans4x4Fn(slice.get(), false);
    EXPECT_EQ(&QelInvTrans4x4_C_, slice->invTrans4x4Fn);
    // The hook is global, so it is taken out before the rest of the test and before other tests
    // run.
    QelProcessorSetCpuIdHookForTesting(nullptr);

    slice->cbpLuma = slice->cbpChroma = slice->encMbFlag = 7;
    // Address 25 in a picture 11 wide is 2 x 11 + 3, hence column 3, row 2. The sevens written
    // above show that the counters are really reset.
    QelSliceInit(slice.get(), 25, A | B, 11);
    EXPECT_EQ(25u, slice->mbAddr);
    EXPECT_EQ(3u, slice->mbX);
    EXPECT_EQ(2u, slice->mbY);
    EXPECT_EQ(0, slice->cbpLuma + slice->cbpChroma + slice->encMbFlag);
    EXPECT_EQ(1, slice->transform8x8Allowed);
    // With only A and B present, block 2 is complete because its D is in the left macroblock,
    // block 0 lacks D, and block 5 lacks C, which would come from the above-right macroblock.
    EXPECT_EQ(ABCD, slice->blkNeighbors[2]);
    EXPECT_EQ(A | B | C, slice->blkNeighbors[0]);
    EXPECT_EQ(A | B | D, slice->blkNeighbors[5]);
    QelSliceDestruct(slice.get());

    // The callback reports whether construction succeeded. After a failure it does not destruct,
    // so a failed construction has to release whatever it had already allocated.
    ForEachAllocationFailure(test_,
                             [&]
                             {
                                 if (QelSliceConstruct(slice.get(), test_.Get()) == nullptr)
                                     return false;
                                 QelSliceDestruct(slice.get());
                                 return true;
                             });
    EXPECT_EQ(nullptr, QelSliceConstruct(nullptr, test_.Get()));
}

// A NAL unit is accepted as it stands when its size plus 500 fits the buffer. Otherwise the buffer
// grows to the size plus 1500, rounded down to a multiple of 16 and capped at the maximum.
TEST_F(QelSliceTest, BufferGrowth)
{
    auto slice = std::make_unique<QelSlice>();
    ASSERT_NE(nullptr, QelSliceConstruct(slice.get(), test_.Get()));
    struct Step
    {
        uint64_t nalBytes;
        bool accepted;
        uint64_t bufferAfter;
    };
    // The steps run in order on one slice, so each bufferAfter is the next step's starting size.
    // 3996 + 500 is exactly 4496 and needs no growth. In the last step 2^32 + 500 would become 500
    // in 32-bit arithmetic and seem to fit.
    const Step steps[] = {
        {1500, true, 2000},                              // fits
        {3000, true, 4496},                              // 3000 + 1500, down to a multiple of 16
        {3996, true, 4496},                              // exactly fits
        {QEL_SLICE_MAX_BUFFER_BYTES - 499, false, 4496}, // refused, buffer unchanged
        {233000, true, 234496},                          // a large x264 slice
        {QEL_SLICE_MAX_BUFFER_BYTES - 500, true, QEL_SLICE_MAX_BUFFER_BYTES}, // the largest
        {uint64_t(1) << 32, false, QEL_SLICE_MAX_BUFFER_BYTES}, // no wrap to a small need
    };
    uint8_t byte = 0;
    for (const Step& s : steps)
    {
        QelBitstream nal;
        // The bitstream claims far more bytes than the single one behind it, so the size matching
        // may use the length only and must not read the data.
        QelBitstreamConstruct(&nal, &byte, s.nalBytes);
        EXPECT_EQ(s.accepted, QelSliceMatchBufferSize(slice.get(), &nal)) << s.nalBytes;
        EXPECT_EQ(s.bufferAfter, slice->bs.size) << s.nalBytes;
        // Checks the recorded size against the block actually held, which also shows that a
        // refusal keeps the old block alive.
        EXPECT_EQ(s.bufferAfter, test_.BlockSize(slice->bs.data)) << s.nalBytes;
    }
    QelSliceDestruct(slice.get());

    // A failed reallocation leaves no buffer; the next call recovers.
    ASSERT_NE(nullptr, QelSliceConstruct(slice.get(), test_.Get()));
    QelBitstream nal;
    QelBitstreamConstruct(&nal, &byte, 5000);
    test_.FailOnCall(1);
    EXPECT_FALSE(QelSliceMatchBufferSize(slice.get(), &nal));
    // Size and pointer must be cleared together: a stale size of 2000 would make the 10-byte unit
    // below seem to fit a buffer that is gone.
    EXPECT_EQ(0u, slice->bs.size);
    EXPECT_EQ(nullptr, slice->bs.data);
    QelBitstreamConstruct(&nal, &byte, 10);
    EXPECT_TRUE(QelSliceMatchBufferSize(slice.get(), &nal));
    // 10 + 1500 = 1510, rounded down to a multiple of 16.
    EXPECT_EQ(1504u, slice->bs.size);
    QelSliceDestruct(slice.get());
}

// ---------------------------------------------------------------- neighbour caches
namespace
{

// Three rows of three macroblocks; the current one is the centre (4).
struct Neighbourhood
{
    QelMb mbs[9];
    Neighbourhood()
    {
        QelMbListInit(mbs, 9);
        for (int n = 0; n < 9; ++n)
            for (int b = 0; b < 16; ++b)
            {
                // The x component encodes its source: 305 is macroblock 3, block 5. A wrong
                // macroblock or block in a cache is then visible from the value alone.
                mbs[n].mv[b] = {int16_t(n * 100 + b), int16_t(-b)};
                mbs[n].mvd_l0[b] = {int16_t(n * 10 + b), int16_t(b)};
            }
    }
    QelMb* Current() { return &mbs[4]; }
    QelMb& Left() { return mbs[3]; }
    QelMb& Above() { return mbs[1]; }
    QelMb& AboveRight() { return mbs[2]; }
    QelMb& AboveLeft() { return mbs[0]; }
    // Gives the four 8x8 partitions the consecutive indices ref to ref + 3, so that a cached index
    // tells which partition it was read from.
    void Inter(QelMb& mb, int8_t ref)
    {
        mb.mode = QEL_CODEC_MB_P;
        for (int p = 0; p < 4; ++p)
            mb.ref_idx_l0[p] = int8_t(ref + p);
    }
};

} // namespace

TEST(QelSliceCaches, Cavlc)
{
    Neighbourhood n;
    n.Inter(n.Above(), 10);
    n.Inter(n.AboveRight(), 20);
    n.Inter(n.AboveLeft(), 30);
    // Left stays intra.
    QelMv mv[30];
    int16_t ref[12];
    // Garbage in both caches proves that the entries checked below are written by the call and not
    // left over.
    memset(mv, 0x77, sizeof(mv));
    memset(ref, 0x77, sizeof(ref));
    QelInitNeighborMbCavlc(n.Current(), ABCD, 3, mv, ref);
    // Rows of four: D, two of B, C; then per partition row one of A, two for the current
    // macroblock and a right-hand entry that stays unavailable. The values come from the
    // partitions that touch the current macroblock: 30 + 3 for D, 10 + 2 and 10 + 3 for B, 20 + 2
    // for C. Intra gives -1, missing -2.
    const int16_t expectedRef[12] = {33, 12, 13, 22, -1, 0, 0, -2, -1, 0, 0, -2};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(expectedRef[k], ref[k]) << k;
    struct MvCase
    {
        int entry;
        int16_t x;
    };
    // The vector cache has rows of six. Entries 1 to 4 take the bottom row of the macroblock
    // above, blocks 10, 11, 14 and 15. The intra left neighbour gives zero vectors although its
    // record holds others.
    for (MvCase c : {MvCase{0, 15}, MvCase{1, 110}, MvCase{2, 111}, MvCase{3, 114}, MvCase{4, 115},
                     MvCase{5, 210}, MvCase{6, 0}, MvCase{12, 0}, MvCase{24, 0}, MvCase{7, 0}})
        EXPECT_EQ(c.x, mv[c.entry].x) << c.entry;

    // An inter left neighbour gives its right column; missing neighbours -2.
    n.Inter(n.Left(), 40);
    QelInitNeighborMbCavlc(n.Current(), A, 3, mv, ref);
    const int16_t leftOnly[12] = {-2, -2, -2, -2, 41, 0, 0, -2, 43, 0, 0, -2};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(leftOnly[k], ref[k]) << k;
    EXPECT_EQ(305, mv[6].x);
    EXPECT_EQ(307, mv[12].x);
    EXPECT_EQ(313, mv[18].x);
    EXPECT_EQ(315, mv[24].x);
    EXPECT_EQ(0, mv[1].x);
}

// The skip vector read straight from the records equals the one worked
// out from the full caches, whatever the neighbours are: intra, inter with
// any reference (0 or not), zero vectors, missing (the 16 availability
// combinations, C missing so that D stands in).
TEST(QelSliceCaches, SkipVectorFromRecordsEqualsCaches)
{
    // A fixed seed makes the sequence repeatable, so the round number in a failure message
    // identifies the same input on the next run.
    std::mt19937 random(7);
    auto pick = [&random](int n) { return int(random() % uint32_t(n)); };
    for (int round = 0; round < 2000; ++round)
    {
        Neighbourhood n;
        for (QelMb& mb : n.mbs)
        {
            mb.mode = pick(3) == 0 ? QEL_CODEC_MB_INTRA4x4
                                   : (pick(2) ? QEL_CODEC_MB_P : QEL_CODEC_MB_P_SKIP);
            for (int8_t& ref : mb.ref_idx_l0)
                ref = int8_t(pick(3) ? 0 : pick(3));
            // Small values, often zero, so that medians tie and the zero
            // shortcut is taken.
            for (QelMv& v : mb.mv)
                v = QelMv{int16_t(pick(3) - 1), int16_t(pick(2) ? 0 : pick(9) - 4)};
        }
        // 2000 rounds take each of the 16 combinations 125 times. Intra records keep random
        // vectors and indices, so both ways must go by the mode and not by what the record holds.
        const uint8_t availability = uint8_t(round % 16);
        QelMv mv[30];
        int16_t ref[12];
        QelInitNeighborMbCavlc(n.Current(), availability, 3, mv, ref);
        // The two start values differ, so the comparison fails if neither function writes its
        // result.
        QelMv fromCaches{99, 99}, fromRecords{-99, -99};
        QelDeriveSkipMV(mv, ref, availability, &fromCaches);
        QelDeriveSkipMVFromNeighbours(n.Current(), availability, 3, &fromRecords);
        ASSERT_TRUE(fromCaches.x == fromRecords.x && fromCaches.y == fromRecords.y)
            << "round " << round << ": " << fromCaches.x << "," << fromCaches.y << " against "
            << fromRecords.x << "," << fromRecords.y;
    }
}

TEST(QelSliceCaches, Cabac)
{
    auto slice = std::make_unique<QelSlice>();
    Neighbourhood n;
    // Above: I_PCM. Left: inter, coded with base_mode_flag and a cbp.
    n.Above().mode = QEL_CODEC_MB_IPCM;
    n.Inter(n.Left(), 0);
    n.Left().base_mode_flag = 1;
    // The chroma value sits above the four luma bits: 0x20 is chroma 2, and 0x2 marks 8x8 block 1,
    // the upper one in the column next to the current macroblock.
    n.Left().cbp = 0x20 | 0x2; // chroma 2, luma block 1
    n.Left().cbf[5] = 1;
    n.Left().cbf[16 + 3] = 1;
    n.Left().cbfDc[1] = 1;
    n.Inter(n.AboveRight(), 5);
    n.AboveRight().motion_prediction_flag_l0[2] = 1;
    QelInitNeighborMbCabac(n.Current(), ABCD, 3, slice.get());
    const uint8_t* nb = slice->cabacNb;
    struct Case
    {
        const char* what;
        int entry;
        uint8_t expected;
    };
    // Most entries add 1 for A and 2 for B; skip and mb_type count neighbours instead. The cbp
    // luma entries are inverted, 1 meaning not coded. I_PCM counts as coded throughout, although
    // the cbp and cbf fields of its record are zero here. The luma grid has rows of five and the
    // chroma grids rows of three, each with a top row and left column of neighbours.
    const Case cases[] = {
        {"skip: both not P_Skip", QEL_CABAC_NB_MB_SKIP, 2},
        {"mb_type: both above I_NxN", QEL_CABAC_NB_MB_TYPE, 2},
        {"cbp luma A, block 0 (A's 1 coded)", QEL_CABAC_NB_CBP_LUMA_A, 0},
        {"cbp luma A, block 2 (A's 3 not)", QEL_CABAC_NB_CBP_LUMA_A + 1, 1},
        {"cbp luma B is I_PCM", QEL_CABAC_NB_CBP_LUMA_B, 0},
        {"cbp luma B second", QEL_CABAC_NB_CBP_LUMA_B + 1, 0},
        {"chroma bin 0", QEL_CABAC_NB_CBP_CHROMA0, 3},
        {"chroma bin 1 plus 4", QEL_CABAC_NB_CBP_CHROMA1, 4 + 3},
        {"chroma pred mode", QEL_CABAC_NB_CHROMA_PRED, 0},
        {"luma DC flag: B (I_PCM) twice", QEL_CABAC_NB_CBF_DC, 2},
        {"Cb DC flag: A once, B twice", QEL_CABAC_NB_CBF_DC + 1, 3},
        {"luma grid corner", QEL_CABAC_NB_CBF_LUMA, 0},
        {"luma grid top 1", QEL_CABAC_NB_CBF_LUMA + 1, 1},
        {"luma grid top 4", QEL_CABAC_NB_CBF_LUMA + 4, 1},
        {"luma grid left 1 (A's block 5)", QEL_CABAC_NB_CBF_LUMA + 5, 1},
        {"luma grid left 2 (A's block 7)", QEL_CABAC_NB_CBF_LUMA + 10, 0},
        {"luma grid inner", QEL_CABAC_NB_CBF_LUMA + 6, 0},
        {"base mode: A coded with it, B not", QEL_CABAC_NB_BASE_MODE, 1},
        {"Cb grid top", QEL_CABAC_NB_CBF_CB + 1, 1},
        {"Cb grid left 2 (A's Cb block 3)", QEL_CABAC_NB_CBF_CB + 6, 1},
        {"Cb grid left 1", QEL_CABAC_NB_CBF_CB + 3, 0},
        {"Cr grid top", QEL_CABAC_NB_CBF_CR + 2, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, nb[c.entry]) << c.what;
    // References: A inter with base_mode_flag gives 0 to CABAC, its index to
    // the motion cache; C with motion prediction likewise; B intra -1.
    EXPECT_EQ(1, slice->nbRef[4]);
    // The two reference caches differ on purpose: the motion cache needs the real index, 0 + 1 for
    // A's partition 1, while the CABAC one sees 0 for an inferred index.
    EXPECT_EQ(0, slice->nbRefCabac[4]);
    EXPECT_EQ(7, slice->nbRef[3]);
    EXPECT_EQ(0, slice->nbRefCabac[3]);
    EXPECT_EQ(-1, slice->nbRef[1]);
    EXPECT_EQ(-1, slice->nbRefCabac[2]);
    EXPECT_EQ(-2, slice->nbRefCabac[7]);
    // 3 x 10 + 5 is the left macroblock's block 5. The I_PCM macroblock above contributes zero
    // although its record holds differences.
    EXPECT_EQ(35, slice->nbMvd[6].x);
    EXPECT_EQ(0, slice->nbMvd[1].x);

    // Nothing available: only the base-mode entry and the chroma offset.
    QelInitNeighborMbCabac(n.Current(), 0, 3, slice.get());
    // The slice still holds the first call's results, so the zeros also show that stale entries
    // are cleared. The base-mode entry counts neighbours not coded with the flag, and a missing
    // one counts too, hence 2.
    for (int k = 0; k < 56; ++k)
        EXPECT_EQ(k == QEL_CABAC_NB_BASE_MODE     ? 2
                  : k == QEL_CABAC_NB_CBP_CHROMA1 ? 4
                                                  : 0,
                  nb[k])
            << k;
    EXPECT_EQ(-2, slice->nbRef[0]);
    EXPECT_EQ(-2, slice->nbRefCabac[8]);
}
