// Block kernels: the vectors that pin their arithmetic, every vector form
// against the plain form on random and extreme blocks, and the SAD and SSD
// against libavutil's pixelutils and libyuv.
#include <gtest/gtest.h>
#include <libyuv/compare.h>

// Checks the block kernels in three ways: against results worked out by hand, against plain or
// generic forms of the same operation, and against outside libraries. The builders below make the
// shared inputs, planes of random and extreme bytes and residuals from fixed seeds, and the tests
// read blocks out of them at odd offsets. Outputs are usually prefilled with a marker and compared
// over the whole plane, so a write outside the block fails as well as a wrong value. AVX2 forms
// run only where the processor has them. The libavutil header is C and needs C linkage here.
extern "C"
{
#include <libavutil/pixelutils.h>
}

#include <algorithm>
#include <cstring>
#include <tuple>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QelBlockKernels.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "QelVideoTestFrames.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Shorts = std::vector<int16_t>;

// A 32 x 32 picture (pitch 37, odd so no row is aligned) filled by `fill`.
constexpr uint32_t kPitch = 37;
// 32 x 37 = 1184 elements. A 16 x 16 block fits at any start up to row 16, column 21.
constexpr size_t kPlane = 32 * kPitch;

// Calls `fill` once per element in index order, so a generator behind it gives the same plane for
// the same seed.
Bytes Plane(const std::function<uint8_t(size_t)>& fill)
{
    Bytes b(kPlane);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = fill(i);
    return b;
}

// Random, all 0, all 255, and random extremes.
std::vector<Bytes> Pictures(uint32_t seed)
{
    // One generator feeds both random planes. The braces below evaluate left to right, so the last
    // plane continues the sequence where the first one stopped.
    std::mt19937 rng(seed);
    return {Plane([&](size_t) { return uint8_t(rng()); }), Plane([](size_t) { return 0; }),
            Plane([](size_t) { return 255; }),
            Plane([&](size_t) { return uint8_t(rng() & 1 ? 255 : 0); })};
}

// Residuals up to +-32,512 (pred + res stays within 16 bits), small ones and
// the extremes.
std::vector<Shorts> Residuals(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Shorts> all(4, Shorts(kPlane));
    for (size_t i = 0; i < kPlane; ++i)
    {
        // The remainder is 0 to 65024, so the value is -32512 to 32512. Adding a prediction of 255
        // to the top gives 32767, the largest 16-bit value.
        all[0][i] = int16_t(int(rng() % 65025) - 32512);
        all[1][i] = int16_t(int(rng() % 601) - 300);
        all[2][i] = rng() & 1 ? 32512 : -32512;
        // Full 16-bit range: adding a prediction here may leave 16 bits, for example 32767 + 255.
        // Tests that need the sum to fit must leave out this last set.
        all[3][i] = int16_t(rng());
    }
    return all;
}

// ---------------------------------------------------------------- vectors

TEST(QelBlockKernels, SadOfExtremesAndIdenticalBlocks)
{
    const Bytes white(16 * 16, 255), black(16 * 16, 0);
    // 256 differences of 255 make 65280, the largest 16 x 16 SAD; a block of half the size gives
    // 32640.
    EXPECT_EQ(65280u, QelSAD16x16Blk_C_(white.data(), 16, black.data(), 16));
    EXPECT_EQ(65280u, QelSAD16x16Blk_SSE2_(white.data(), 16, black.data(), 16));
    EXPECT_EQ(32640u, QelSAD8x16Blk_SSE_(white.data(), 16, black.data(), 16));
    EXPECT_EQ(0u, QelSAD16x16Blk_SSE2_(white.data(), 16, white.data(), 16));
    EXPECT_EQ(0u, QelSSD16x16Blk_SSE2_(white.data(), 16, white.data(), 16));
    EXPECT_EQ(0u, QelSATD16x16Blk(white.data(), 16, white.data(), 16));
    // The largest SSD: 255 squared is 65025, taken 256 times.
    EXPECT_EQ(256u * 65025, QelSSD16x16Blk_SSE2_(white.data(), 16, black.data(), 16));
    if (QelProcessorHasAvx2())
    {
        EXPECT_EQ(65280u, QelSAD16x16Blk_AVX2_(white.data(), 16, black.data(), 16));
        EXPECT_EQ(32640u, QelSAD16x8Blk_AVX2_(white.data(), 16, black.data(), 16));
        EXPECT_EQ(0u, QelSAD16x16Blk_AVX2_(white.data(), 16, white.data(), 16));
    }
}

TEST(QelBlockKernels, SatdTransformAndDcTruncation)
{
    const Bytes zero(256, 0);
    // Every difference -1: each sub-block's DC is -16 (DCk -4, no AC); the DC
    // matrix of -4 transforms to one -64, so the measure is 64 >> 1.
    const Bytes one(256, 1);
    EXPECT_EQ(32u, QelSATD16x16Blk(zero.data(), 16, one.data(), 16));

    // n differences of -1 in the first row of sub-block 0 give DC -n. For
    // n = 1..3 DCk is 0 (truncated toward zero; flooring would add the 16
    // coefficients of a -1 to the second stage); n = 4 gives DCk -1.
    // Expected: (AC magnitudes + second stage) >> 1.
    const uint32_t expected[5] = {0, (15 + 0) >> 1, (14 + 0) >> 1, (21 + 0) >> 1, (12 + 16) >> 1};
    // For n = 1 all 16 coefficients are 1 in magnitude, so 15 remain beside the DC. For n = 2 the
    // magnitudes add up to 16, less the DC of 2. For n = 3 they add up to 24, less 3. For n = 4
    // they add up to 16, less 4, and the DCk of -1 spreads to 16 coefficients of 1 in the second
    // stage: (12 + 16) >> 1 = 14.
    for (int n = 1; n <= 4; ++n)
    {
        Bytes a(256, 0), b(256, 0);
        for (int i = 0; i < n; ++i)
            b[i] = 1;
        EXPECT_EQ(expected[n], QelSATD16x16Blk(a.data(), 16, b.data(), 16)) << n;
        // Swapping the blocks flips the sign of each difference. The measure must not change,
        // which holds because the DC is truncated toward zero for both signs; flooring would treat
        // them differently.
        EXPECT_EQ(expected[n], QelSATD16x16Blk(b.data(), 16, a.data(), 16)) << n;
    }
}

TEST(QelBlockKernels, AdditionsClipAndWrap)
{
    struct Case
    {
        uint8_t pred;
        int16_t res;
        uint8_t out;
    };
    // 10 - 300 clips to 0 and 250 + 10 to 255, while 100 + 27 passes unchanged. The last two cases
    // use the largest residuals that keep the sum within 16 bits.
    for (const Case& c : {Case{10, -300, 0}, Case{250, 10, 255}, Case{100, 27, 127},
                          Case{0, 32512, 255}, Case{255, -32512, 0}})
        for (auto add : {QelAdd4x4_C_, QelAdd4x4_SSE_})
        {
            const Bytes pred(16, c.pred);
            const Shorts res(16, c.res);
            // 77 is not an expected result of the table, so a byte left unwritten is noticed.
            Bytes out(16, 77);
            add(pred.data(), 4, res.data(), 4, out.data(), 4);
            EXPECT_EQ(Bytes(16, c.out), out) << int(c.pred) << " + " << c.res;
        }

    // 16-bit sums wrap instead of clipping: 32767 + 1 gives -32768, and the difference below goes
    // back from -32768 - 1 to 32767.
    const Shorts max(16, 32767), one(16, 1), min(16, -32768);
    for (auto add : {QelAdd4x4Int16_C_, QelAdd4x4Int16_SSE_})
    {
        Shorts out(16);
        add(max.data(), 4, one.data(), 4, out.data(), 4);
        EXPECT_EQ(min, out);
    }
    Shorts out(16);
    QelDiff4x4Int16(min.data(), 4, one.data(), 4, out.data(), 4);
    EXPECT_EQ(max, out);
    // Takes no pitch: the four values lie one after the other, and out[3] is the last of them.
    QelAdd2x2Int16(max.data(), one.data(), out.data());
    EXPECT_EQ(-32768, out[3]);

    // 16 x 4096 is 65536, which wraps to 0. In the mixed block seven pairs give -1 each and the
    // last pair gives 15 - 100 = -85, together -92.
    const Shorts v4096(16, 4096),
        mixed = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -100};
    EXPECT_EQ(0, QelSum4x4Int16(v4096.data(), 4));
    EXPECT_EQ(-92, QelSum4x4Int16(mixed.data(), 4));
    const Shorts big(16, 30000); // 480000 wraps to 480000 - 7 x 65536 = 21248
    EXPECT_EQ(21248, QelSum4x4Int16(big.data(), 4));
}

TEST(QelBlockKernels, ScalarHelpers)
{
    // The arguments are lower bound, upper bound, value. With the bounds crossed, as here, 7 lies
    // below the lower bound of 10 and the lower bound wins.
    EXPECT_EQ(10, QelClip3(10, 5, 7));
    EXPECT_EQ(7, QelClip3(0, 10, 7));
    EXPECT_EQ(10, QelClip3(0, 10, 70));
    EXPECT_EQ(0, QelClip3(0, 10, -7));
    // Covers the median in different positions, a tie and negative numbers; the middle of the
    // sorted three is the reference.
    for (auto [a, b, c] : {std::tuple{3, 1, 2}, {1, 2, 3}, {2, 3, 1}, {2, 2, 9}, {-5, 0, -9}})
    {
        int sorted[3] = {a, b, c};
        std::sort(sorted, sorted + 3);
        EXPECT_EQ(sorted[1], QelMedian(a, b, c)) << a << " " << b << " " << c;
    }
    EXPECT_EQ(0, QelByteClip(-320));
    EXPECT_EQ(255, QelByteClip(575));
    EXPECT_EQ(100, QelByteClip(100));
    // The table is read with an offset of 256, so a difference of -255 sits at index 1 and 255 at
    // index 511. Index 0 is outside this loop and is checked on its own.
    for (int d = -255; d <= 255; ++d)
        ASSERT_EQ(std::abs(d), QelTblAbsUI8[256 + d]);
    EXPECT_EQ(0, QelTblAbsUI8[0]);
    // Same offset: the 1024 entries checked cover -256 to 767, so a value can be clipped by lookup
    // as long as it stays in that range.
    for (int v = -256; v < 768; ++v)
        ASSERT_EQ(std::clamp(v, 0, 255), QelTblClipUI8[256 + v]);
}

TEST(QelBlockKernels, CopiesTouchOnlyTheirBlock)
{
    // rows x row length, and the forms.
    struct Case
    {
        int rows, length;
        QelBlockCopyFn forms[2];
    };
    const Case cases[] = {
        {4, 4, {QelCopy4x4_C_, QelCopy4x4_SSE_}},
        {4, 8, {QelCopy4x8_C_, QelCopy4x8_SSE_}},
        {8, 4, {QelCopy8x4_C_, QelCopy8x4_SSE_}},
        {8, 8, {QelCopy8x8_C_, QelCopy8x8_SSE_}},
        {8, 16, {QelCopy8x16_C_, QelCopy8x16_SSE2_}},
        {16, 8, {QelCopy16x8_C_, QelCopy16x8_SSE_}},
        {16, 16, {QelCopy16x16_C_, QelCopy16x16_SSE2_}},
    };
    // One random plane serves as source for all the sizes. It is read from offset 3 and written to
    // offset 1, so source and destination have different alignments.
    const Bytes src = Pictures(1)[0];
    for (const Case& c : cases)
        for (QelBlockCopyFn copy : c.forms)
        {
            Bytes dst(kPlane, 0xEE);
            copy(src.data() + 3, kPitch, dst.data() + 1, kPitch);
            for (size_t i = 0; i < kPlane; ++i)
            {
                // Turns a plane index back into a block position: i = 40 is row 1, column 2, and
                // must hold src[3 + 37 + 2]. For i = 0 the subtraction wraps around, and the test
                // for i >= 1 puts that byte outside the block.
                const size_t r = (i - 1) / kPitch, col = (i - 1) % kPitch;
                const bool inside = i >= 1 && r < size_t(c.rows) && col < size_t(c.length);
                ASSERT_EQ(inside ? src[3 + r * kPitch + col] : 0xEE, dst[i])
                    << c.rows << "x" << c.length << " byte " << i;
            }
        }

    struct Case16
    {
        int n;
        QelBlockCopyInt16Fn forms[2];
    };
    const Case16 cases16[] = {{4, {QelCopy4x4Int16_C_, QelCopy4x4Int16_SSE_}},
                              {8, {QelCopy8x8Int16_C_, QelCopy8x8Int16_SSE2_}},
                              {16, {QelCopy16x16Int16_C_, QelCopy16x16Int16_SSE2_}}};
    // The full-range set, so that each bit of the 16-bit elements has to survive the copy.
    const Shorts src16 = Residuals(2)[3];
    for (const Case16& c : cases16)
        for (QelBlockCopyInt16Fn copy : c.forms)
        {
            Shorts dst(kPlane, 0x1234);
            // The source starts one element in and the destination at 0, hence src16[i + 1] in the
            // comparison.
            copy(src16.data() + 1, kPitch, dst.data(), kPitch);
            for (size_t i = 0; i < kPlane; ++i)
            {
                const bool inside = i / kPitch < size_t(c.n) && i % kPitch < size_t(c.n);
                ASSERT_EQ(inside ? src16[i + 1] : 0x1234, dst[i]) << c.n << " element " << i;
            }
        }
}

TEST(QelBlockKernels, RegionCopies)
{
    const Bytes src = Pictures(3)[0];
    // Every partition shape, an odd region and height 0 (width, height).
    for (auto [w, h] : {std::pair{16u, 16u},
                        {8u, 16u},
                        {16u, 8u},
                        {8u, 8u},
                        {4u, 8u},
                        {8u, 4u},
                        {4u, 4u},
                        {5u, 3u},
                        {5u, 0u},
                        {12u, 16u}})
    {
        Bytes dst(kPlane, 0xEE), bytes(kPlane, 0xEE);
        // The short copy gets the same picture widened to 16 bits. Its marker of -1 cannot be
        // mistaken for a copied value, as those are 0 to 255.
        Shorts wide(src.begin(), src.end()), shorts(kPlane, -1);
        QelBufferCopyByteWithRoi_(src.data(), kPitch, dst.data(), kPitch, w, h);
        QelBufferCopyByte_(src.data(), kPitch, bytes.data(), kPitch, w, h);
        QelBufferCopyShort_(wide.data(), kPitch, shorts.data(), kPitch, w, h);
        // Counts the elements treated as inside, to show that the region lay wholly in the plane;
        // the region of height 0 must count none and leave all the markers in place.
        size_t copied = 0;
        for (size_t i = 0; i < kPlane; ++i)
        {
            const bool inside = i / kPitch < h && i % kPitch < w;
            copied += inside;
            ASSERT_EQ(inside ? src[i] : 0xEE, dst[i]) << w << "x" << h;
            ASSERT_EQ(dst[i], bytes[i]);
            ASSERT_EQ(inside ? int16_t(src[i]) : -1, shorts[i]);
        }
        EXPECT_EQ(size_t(w) * h, copied);
    }
}

// ---------------------------------------------------------------- forms agree

TEST(QelBlockKernels, MeasureFormsEqualThePlainForms)
{
    // `plain` may be null for sizes that have one form only; those are still checked against the
    // generic SAD or SSD loop.
    struct Case
    {
        const char* name;
        int w, h;
        QelBlockMeasureFn plain, fast;
    };
    std::vector<Case> cases = {
        {"SAD4x4", 4, 4, QelSAD4x4Blk_C_, QelSAD4x4Blk_SSE_},
        {"SAD8x4", 8, 4, QelSAD8x4Blk_C_, QelSAD8x4Blk_SSE_},
        {"SAD4x8", 4, 8, QelSAD4x8Blk_C_, QelSAD4x8Blk_SSE_},
        {"SAD8x8", 8, 8, QelSAD8x8Blk_C_, QelSAD8x8Blk_SSE_},
        {"SAD8x16", 8, 16, QelSAD8x16Blk_C_, QelSAD8x16Blk_SSE_},
        {"SAD16x8", 16, 8, QelSAD16x8Blk_C_, QelSAD16x8Blk_SSE2_},
        {"SAD16x16", 16, 16, QelSAD16x16Blk_C_, QelSAD16x16Blk_SSE2_},
        {"SSD4x4", 4, 4, QelSSD4x4Blk_C_, QelSSD4x4Blk_SSE_},
        {"SSD8x8", 8, 8, QelSSD8x8Blk_C_, QelSSD8x8Blk_SSE2_},
        {"SSD16x16", 16, 16, QelSSD16x16Blk_C_, QelSSD16x16Blk_SSE2_},
        {"SSD8x4", 8, 4, nullptr, QelSSD8x4Blk},
        {"SSD4x8", 4, 8, nullptr, QelSSD4x8Blk},
        {"SSD16x8", 16, 8, nullptr, QelSSD16x8Blk},
        {"SSD8x16", 8, 16, nullptr, QelSSD8x16Blk},
    };
    // Added at run time, since calling these forms on a processor without AVX2 would fault.
    if (QelProcessorHasAvx2())
    {
        cases.push_back({"SAD16x8 AVX2", 16, 8, QelSAD16x8Blk_C_, QelSAD16x8Blk_AVX2_});
        cases.push_back({"SAD16x16 AVX2", 16, 16, QelSAD16x16Blk_C_, QelSAD16x16Blk_AVX2_});
    }
    const std::vector<Bytes> a = Pictures(10), b = Pictures(11);
    // The third offset, 16 x 37 + 13 = 605, is the tightest: a 16 x 16 block there ends at index
    // 605 + 15 x 37 + 15 = 1175, still within the 1184 bytes.
    for (const Case& c : cases)
        for (const Bytes& x : a)
            for (const Bytes& y : b)
                for (size_t at : {size_t(0), size_t(5 * kPitch + 3), size_t(16 * kPitch + 13)})
                {
                    // The second letter of the name picks the reference, 'S' for SSD and 'A' for
                    // SAD, so a new row in the table must keep that naming.
                    const bool ssd = c.name[1] == 'S';
                    const uint32_t expected =
                        ssd ? QelSsd_(x.data() + at, kPitch, y.data() + at, kPitch, c.w, c.h)
                            : QelSad_(x.data() + at, kPitch, y.data() + at, kPitch, c.w, c.h);
                    if (c.plain)
                    {
                        ASSERT_EQ(expected, c.plain(x.data() + at, kPitch, y.data() + at, kPitch))
                            << c.name;
                    }
                    ASSERT_EQ(expected, c.fast(x.data() + at, kPitch, y.data() + at, kPitch))
                        << c.name << " at " << at;
                }
}

// One original block against up to eight candidates at random offsets of
// a random and an extreme picture (the whole-sample points of a search):
// every form gives each candidate's plain 16 x 16 SAD, and writes no more
// sums than asked for.
TEST(QelBlockKernels, ManySadFormsEqualThePlainSad)
{
    std::vector<std::pair<const char*, QelBlockMeasureManyFn>> forms = {
        {"C", QelSAD16x16BlkMany_C_}, {"SSE2", QelSAD16x16BlkMany_SSE2_}};
    if (QelProcessorHasAvx2())
        forms.push_back({"AVX2", QelSAD16x16BlkMany_AVX2_});
    std::mt19937 rng(29);
    // Start rows are drawn from 0 to 47 and start columns from 0 to 79, so a 16 x 16 block stays
    // inside the 96 x 64 picture.
    constexpr uint32_t kW = 96, kH = 64;
    Bytes picture(kW * kH), extremes(kW * kH);
    for (size_t i = 0; i < picture.size(); ++i)
    {
        picture[i] = uint8_t(rng());
        extremes[i] = rng() & 1 ? 255 : 0;
    }
    for (int round = 0; round < 300; ++round)
    {
        // Odd rounds search the picture of 0 and 255 bytes, even rounds the random one; the
        // original block comes from the random picture in both.
        const Bytes& ref = round & 1 ? extremes : picture;
        const uint8_t* org = picture.data() + rng() % (kH - 16) * kW + rng() % (kW - 16);
        const uint32_t n = 1 + rng() % 8;
        const uint8_t* blocks[8];
        // One more entry than the largest candidate count, so that there is room for the marker
        // when n is 8.
        uint32_t expected[9] = {};
        for (uint32_t i = 0; i < n; ++i)
        {
            blocks[i] = ref.data() + rng() % (kH - 16) * kW + rng() % (kW - 16);
            expected[i] = QelSAD16x16Blk_C_(org, kW, blocks[i], kW);
        }
        // The loop below compares entry n too. A form that writes one sum too many overwrites this
        // marker, which no real SAD can equal because the largest is 65280.
        expected[n] = 0xDEADBEEF;
        for (const auto& [name, form] : forms)
        {
            uint32_t sads[9];
            std::fill(std::begin(sads), std::end(sads), 0xDEADBEEF);
            form(org, kW, blocks, kW, n, sads);
            for (uint32_t i = 0; i <= n; ++i)
                ASSERT_EQ(expected[i], sads[i]) << name << " round " << round << " block " << i;
        }
    }
}

TEST(QelBlockKernels, ResidualFormsEqualThePlainForms)
{
    const std::vector<Bytes> pictures = Pictures(20);
    const std::vector<Shorts> residuals = Residuals(21);
    for (const Bytes& cur : pictures)
        for (const Bytes& pred : pictures)
            for (size_t k = 0; k < residuals.size(); ++k)
            {
                const Shorts& res = residuals[k];
                // Sets 0 to 2 keep the sum of prediction and residual in 16 bits. Set 3 does not,
                // and the vector SAD and the clipping additions are compared only where the sum
                // fits.
                const bool fits = k != 3; // pred + res within 16 bits
                if (fits)
                {
                    // Three different offsets give the three inputs different alignments.
                    ASSERT_EQ(QelSadUint8WithUint8Int16_(cur.data() + 1, kPitch, pred.data() + 2,
                                                         kPitch, res.data() + 3, kPitch, 16, 16),
                              QelSad16x16Uint8WithUint8Int16_SSE2_(cur.data() + 1, kPitch,
                                                                   pred.data() + 2, kPitch,
                                                                   res.data() + 3, kPitch));
                }
                // The plain 16 x 16 form is held to the generic loop for all the sets, the
                // full-range one included.
                ASSERT_EQ(QelSad16x16Uint8WithUint8Int16_C_(cur.data(), kPitch, pred.data(), kPitch,
                                                            res.data(), kPitch),
                          QelSadUint8WithUint8Int16_(cur.data(), kPitch, pred.data(), kPitch,
                                                     res.data(), kPitch, 16, 16));

                struct Add
                {
                    QelBlockAddFn plain, fast;
                };
                for (Add add : {Add{QelAdd4x4_C_, QelAdd4x4_SSE_},
                                {QelAdd8x8_C_, QelAdd8x8_SSE2_},
                                {QelAdd16x16_C_, QelAdd16x16_SSE2_}})
                {
                    if (!fits)
                        continue;
                    // Both planes start out as 1 and are compared whole, so a form that writes
                    // beyond its block fails too. The same holds for the comparisons below.
                    Bytes expected(kPlane, 1), got(kPlane, 1);
                    add.plain(pred.data() + 1, kPitch, res.data() + 2, kPitch, expected.data() + 3,
                              kPitch);
                    add.fast(pred.data() + 1, kPitch, res.data() + 2, kPitch, got.data() + 3,
                             kPitch);
                    ASSERT_EQ(expected, got);
                }
                struct Add16
                {
                    QelBlockAddInt16Fn plain, fast;
                };
                // No set is left out here: these additions wrap in 16 bits, and the forms must
                // wrap alike.
                for (Add16 add : {Add16{QelAdd4x4Int16_C_, QelAdd4x4Int16_SSE_},
                                  {QelAdd8x8Int16_C_, QelAdd8x8Int16_SSE2_},
                                  {QelAdd16x16Int16_C_, QelAdd16x16Int16_SSE2_}})
                {
                    Shorts expected(kPlane, 1), got(kPlane, 1);
                    add.plain(res.data() + 1, kPitch, residuals[0].data(), kPitch,
                              expected.data() + 2, kPitch);
                    add.fast(res.data() + 1, kPitch, residuals[0].data(), kPitch, got.data() + 2,
                             kPitch);
                    ASSERT_EQ(expected, got);
                }
                struct Diff
                {
                    QelBlockDiffFn plain, fast;
                };
                for (Diff diff :
                     {Diff{QelDiff4x4_C_, QelDiff4x4_SSE_}, {QelDiff8x8_C_, QelDiff8x8_SSE2_}})
                {
                    Shorts expected(kPlane, 1), got(kPlane, 1);
                    diff.plain(cur.data() + 1, kPitch, pred.data(), kPitch, expected.data() + 2,
                               kPitch);
                    diff.fast(cur.data() + 1, kPitch, pred.data(), kPitch, got.data() + 2, kPitch);
                    ASSERT_EQ(expected, got);
                }
                Shorts expected(kPlane, 1), got(kPlane, 1);
                // Also runs on the full-range residuals, so both forms must cut the difference to
                // 16 bits in the same way.
                QelDiff4x4Uint8WithUint8Int16_C_(cur.data(), kPitch, pred.data() + 1, kPitch,
                                                 res.data() + 2, kPitch, expected.data() + 3,
                                                 kPitch);
                QelDiff4x4Uint8WithUint8Int16_SSE_(cur.data(), kPitch, pred.data() + 1, kPitch,
                                                   res.data() + 2, kPitch, got.data() + 3, kPitch);
                ASSERT_EQ(expected, got);
            }
}

// These functions are held to the formula itself, written out per element, instead of to another
// form.
TEST(QelBlockKernels, WiderDifferencesAndSumsFollowTheirDefinition)
{
    const Bytes cur = Pictures(30)[0], pred = Pictures(31)[0];
    const Shorts res = Residuals(32)[3];
    Shorts d16(kPlane), d8(kPlane), r8(kPlane), r16(kPlane);
    QelDiff16x16(cur.data(), kPitch, pred.data(), kPitch, d16.data(), kPitch);
    QelDiff8x8Uint8WithUint8Int16_(cur.data(), kPitch, pred.data(), kPitch, res.data(), kPitch,
                                   r8.data(), kPitch);
    QelDiff16x16Uint8WithUint8Int16_(cur.data(), kPitch, pred.data(), kPitch, res.data(), kPitch,
                                     r16.data(), kPitch);
    uint32_t sum8 = 0, sum16 = 0;
    for (size_t r = 0; r < 16; ++r)
        for (size_t c = 0; c < 16; ++c)
        {
            const size_t i = r * kPitch + c;
            ASSERT_EQ(cur[i] - pred[i], d16[i]);
            // The cast wraps as the kernel must: 0 - 255 - 32767 is -33022, which is stored as
            // 32514.
            ASSERT_EQ(int16_t(cur[i] - pred[i] - res[i]), r16[i]);
            if (r < 8 && c < 8)
            {
                // The 8 x 8 result must equal the top left quarter of the 16 x 16 one, since both
                // start at the same sample.
                ASSERT_EQ(r16[i], r8[i]);
                sum8 += cur[i];
            }
            sum16 += cur[i];
        }
    EXPECT_EQ(sum8, QelSumBlk8x8_(cur.data(), kPitch));
    EXPECT_EQ(sum16, QelSumBlk16x16_(cur.data(), kPitch));
    const Bytes white(256, 255);
    // The largest possible sum, 256 x 255.
    EXPECT_EQ(65280u, QelSumBlk16x16_(white.data(), 16));
}

// ---------------------------------------------------------------- outside truth

// libavutil's SAD on random blocks and on ffmpeg's testsrc2 picture against
// its own next frame position (a block shifted by a motion vector).
TEST(QelBlockKernels, SadEqualsLibavutil)
{
    // libavutil takes block sizes as powers of two: 3 stands for 8 samples and 4 for 16. The 0
    // says that neither block is known to be aligned, as the random positions below require.
    av_pixelutils_sad_fn sad8 = av_pixelutils_get_sad_fn(3, 3, 0, nullptr);
    av_pixelutils_sad_fn sad16 = av_pixelutils_get_sad_fn(4, 4, 0, nullptr);
    ASSERT_NE(nullptr, sad8);
    ASSERT_NE(nullptr, sad16);
    // The picture is rendered by ffmpeg at test time, so the test fails here when that is not
    // possible.
    const qel_test::Frame frame = qel_test::Render("testsrc2", 320, 240, {"gray"});
    ASSERT_FALSE(frame.layouts.empty()) << "ffmpeg could not render testsrc2";
    const Bytes& gray = frame.layouts.at("gray");
    std::mt19937 rng(7);
    const Bytes noise = Pictures(40)[0];
    for (int i = 0; i < 400; ++i)
    {
        // Start columns stop at 303 and start rows at 223, which keeps a 16 x 16 block inside the
        // 320 x 240 picture.
        const int x0 = int(rng() % (320 - 16)), y0 = int(rng() % (240 - 16));
        const int x1 = int(rng() % (320 - 16)), y1 = int(rng() % (240 - 16));
        const uint8_t* a = gray.data() + y0 * 320 + x0;
        // Odd rounds compare two places of the same picture; even rounds compare it with noise.
        // The noise plane has its own pitch of 37, so the two blocks are then stepped differently.
        const uint8_t* b = i & 1 ? gray.data() + y1 * 320 + x1 : noise.data() + (i % 16);
        const uint32_t pitchB = i & 1 ? 320 : kPitch;
        ASSERT_EQ(uint32_t(sad8(a, 320, b, pitchB)), QelSAD8x8Blk_SSE_(a, 320, b, pitchB));
        ASSERT_EQ(uint32_t(sad8(a, 320, b, pitchB)), QelSAD8x8Blk_C_(a, 320, b, pitchB));
        ASSERT_EQ(uint32_t(sad16(a, 320, b, pitchB)), QelSAD16x16Blk_SSE2_(a, 320, b, pitchB));
        ASSERT_EQ(uint32_t(sad16(a, 320, b, pitchB)), QelSAD16x16Blk_C_(a, 320, b, pitchB));
        if (QelProcessorHasAvx2())
        {
            ASSERT_EQ(uint32_t(sad16(a, 320, b, pitchB)), QelSAD16x16Blk_AVX2_(a, 320, b, pitchB));
        }
    }
}

// libyuv's whole-plane sum of squared errors equals our 16 x 16 SSD summed
// over the macroblocks of a 1280 x 720 plane.
TEST(QelBlockKernels, SsdSumsToLibyuvPlaneError)
{
    // Both sides are multiples of 16: 80 x 45 blocks cover the plane with nothing left over, which
    // the comparison with a whole-plane sum needs.
    constexpr int W = 1280, H = 720;
    std::mt19937 rng(9);
    Bytes a(size_t(W) * H), b(size_t(W) * H);
    for (size_t i = 0; i < a.size(); ++i)
    {
        a[i] = uint8_t(rng());
        // Every third byte is independent and gives large errors; the others differ from `a` in
        // the lowest three bits at most, so small errors are summed as well.
        b[i] = uint8_t(i % 3 == 0 ? rng() : a[i] ^ (rng() & 7));
    }
    for (auto ssd : {QelSSD16x16Blk_C_, QelSSD16x16Blk_SSE2_})
    {
        // 64 bits are needed: 921600 samples with an error of up to 65025 each can reach about
        // 59.9 billion, far beyond 32 bits.
        uint64_t sum = 0;
        for (int y = 0; y < H; y += 16)
            for (int x = 0; x < W; x += 16)
                sum += ssd(a.data() + y * W + x, W, b.data() + y * W + x, W);
        EXPECT_EQ(libyuv::ComputeSumSquareErrorPlane(a.data(), W, b.data(), W, W, H), sum);
    }
}

} // namespace
