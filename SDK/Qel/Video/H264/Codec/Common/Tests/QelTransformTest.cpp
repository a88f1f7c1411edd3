// Scaling and inverse transforms against the standard's clauses written out
// here independently (8.5.10 to 8.5.13, flat matrices, 8-bit samples), the
// edge cases of each kernel, and the vector forms against the plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "QelTransform.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

using Block4 = std::array<int16_t, 16>;
using Block8 = std::array<int16_t, 64>;

// ---------------------------------------------------------------- the oracle
// LevelScale for the flat matrix (weightScale 16) from the standard's v tables.
int64_t LevelScale4x4(int m, int i, int j)
{
    // The row is QP % 6 and the column is the position class worked out below: both indices even,
    // both odd, or one of each.
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    // For m = 0 this gives 10 at (0,0), 16 at (1,1) and 13 at (0,1), which is the repeating
    // pattern the kernel's table test expects.
    const int k = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
    // The factor 16 is the flat weight. The scaling functions below take it out again through
    // their shifts, while the kernels' tables hold the values without it.
    return 16 * v[m][k];
}

// The six classes exclude one another, so each position meets one branch. For m = 0, row 0 reads
// 20, 19, 25, 19 and then repeats. What is left for the last branch is one odd index with one that
// is 2 modulo 4, such as (2,1), which gives 24.
int64_t LevelScale8x8(int m, int i, int j)
{
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    int k;
    if (i % 4 == 0 && j % 4 == 0)
        k = 0;
    else if (i % 2 == 1 && j % 2 == 1)
        k = 1;
    else if (i % 4 == 2 && j % 4 == 2)
        k = 2;
    else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        k = 3;
    else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        k = 4;
    else
        k = 5;
    return 16 * v[m][k];
}

// 8.5.12.1 (AC and DC alike here, as the kernel scales every position).
int64_t Scale4x4(int64_t c, int qp, int i, int j)
{
    const int64_t ls = LevelScale4x4(qp % 6, i, j);
    // From QP 24 on, the period shift QP / 6 is at least the 4 bits of the flat weight, so nothing
    // is lost on the right and no rounding is needed.
    if (qp >= 24)
        return (c * ls) << (qp / 6 - 4);
    // The scale is a multiple of 16, so this division is exact and the rounding term changes
    // nothing: level 1 at QP 0 and (0,0) gives (160 + 8) >> 4 = 10. That is why a kernel may
    // simply multiply by a table entry.
    return (c * ls + (int64_t(1) << (3 - qp / 6))) >> (4 - qp / 6);
}

// 8.5.13.1.
int64_t Scale8x8(int64_t c, int qp, int i, int j)
{
    const int64_t ls = LevelScale8x8(qp % 6, i, j);
    if (qp >= 36)
        return (c * ls) << (qp / 6 - 6);
    // Here two more bits are divided out than the flat weight supplies, so rounding does matter at
    // low QP. Level 1 at QP 0 and (0,1) is 304 / 64 = 4.75 and becomes (304 + 32) >> 6 = 5. With
    // the weight cancelled this is (level * entry + 2) >> 2, the form the equality test uses.
    return (c * ls + (int64_t(1) << (5 - qp / 6))) >> (6 - qp / 6);
}

// 8.5.12.2 on exact integers.
std::array<int64_t, 16> Transform4x4(const std::array<int64_t, 16>& d)
{
    // Rows go first and columns second. The order is part of the result, because the halvings
    // round down (-1 >> 1 is -1), so swapping the passes can change a sample. The edge case with
    // 31 and -1 shows such a block.
    std::array<int64_t, 16> f{}, r{};
    for (int i = 0; i < 4; ++i)
    {
        const int64_t* di = &d[i * 4];
        const int64_t e0 = di[0] + di[2], e1 = di[0] - di[2];
        const int64_t e2 = (di[1] >> 1) - di[3], e3 = di[1] + (di[3] >> 1);
        f[i * 4 + 0] = e0 + e3;
        f[i * 4 + 1] = e1 + e2;
        f[i * 4 + 2] = e1 - e2;
        f[i * 4 + 3] = e0 - e3;
    }
    for (int j = 0; j < 4; ++j)
    {
        const int64_t g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j];
        const int64_t g2 = (f[4 + j] >> 1) - f[12 + j], g3 = f[4 + j] + (f[12 + j] >> 1);
        // The rounding 32 and the shift by 6 come only after the second pass. Rounding between the
        // passes would lose low bits that the column sums still need.
        r[j] = (g0 + g3 + 32) >> 6;
        r[4 + j] = (g1 + g2 + 32) >> 6;
        r[8 + j] = (g1 - g2 + 32) >> 6;
        r[12 + j] = (g0 - g3 + 32) >> 6;
    }
    return r;
}

// 8.5.13.2 on exact integers, one dimension.
void Transform8(const int64_t* d, int64_t* out)
{
    // The a values are the first stage, the b values the second, and r joins each even b with an
    // odd one by sum and difference. The results are collected in r before out is written, so out
    // may be the same array as d.
    const int64_t a0 = d[0] + d[4], a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    const int64_t a2 = d[0] - d[4], a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int64_t a4 = (d[2] >> 1) - d[6], a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    const int64_t a6 = d[2] + (d[6] >> 1), a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int64_t b0 = a0 + a6, b1 = a1 + (a7 >> 2), b2 = a2 + a4, b3 = a3 + (a5 >> 2);
    const int64_t b4 = a2 - a4, b5 = (a3 >> 2) - a5, b6 = a0 - a6, b7 = a7 - (a1 >> 2);
    const int64_t r[8] = {b0 + b7, b2 + b5, b4 + b3, b6 + b1, b6 - b1, b4 - b3, b2 - b5, b0 - b7};
    for (int k = 0; k < 8; ++k)
        out[k] = r[k];
}

std::array<int64_t, 64> Transform8x8(const std::array<int64_t, 64>& d)
{
    std::array<int64_t, 64> g{}, r{};
    for (int i = 0; i < 8; ++i)
        Transform8(&d[i * 8], &g[i * 8]);
    for (int j = 0; j < 8; ++j)
    {
        // The one-dimensional step takes eight adjacent values, so each column is gathered first
        // and scattered again afterwards, when the final rounding is applied.
        int64_t col[8], out[8];
        for (int k = 0; k < 8; ++k)
            col[k] = g[k * 8 + j];
        Transform8(col, out);
        for (int k = 0; k < 8; ++k)
            r[k * 8 + j] = (out[k] + 32) >> 6;
    }
    return r;
}

// Decides for which values a test may demand equality with a 16-bit kernel. Where a kernel adds 32
// before its last shift, callers pass the value plus 32, since that sum is what has to fit.
bool Fits16(int64_t v)
{
    return v >= -32768 && v <= 32767;
}

// ---------------------------------------------------------------- helpers
Block4 Run4x4(QelBlockInvTransFn kernel, const Block4& in)
{
    // Input and output are packed blocks with a pitch of 4, and the output is a separate array, so
    // the caller's input stays available for the next kernel.
    Block4 out{};
    kernel(in.data(), 4, out.data(), 4);
    return out;
}

// The first number of each pair is the raster index, row * 4 + column, so 5 means (1,1). Positions
// not named are zero.
Block4 Only(std::initializer_list<std::pair<int, int16_t>> values)
{
    Block4 b{};
    for (auto [at, v] : values)
        b[at] = v;
    return b;
}

struct Kernel4x4
{
    const char* name;
    QelBlockInvTransFn fn;
    bool vector;
    bool swapped;
};
// The order matters: the oracle test takes entries 0 and 1 as the two kernels that follow the
// standard's pass order. The swapped pair must stay behind them, as it gives other samples for
// some blocks.
const Kernel4x4 kKernels4x4[] = {
    {"plain", QelInvTrans4x4_C_, false, false},
    {"vector", QelInvTrans4x4_SSE_, true, false},
    {"plain swapped", QelInvTrans4x4_C_Err_, false, true},
    {"vector swapped", QelInvTrans4x4_SSE_Err_, true, true},
};

// The two checks are declared here because the oracle tests call them ahead of their definitions.
// Each later unnamed namespace in this source is the same one, so the declarations and definitions
// match.
std::array<int64_t, 16> SecondPass(const Block4& in, bool swapped);
bool EightByEightStaysIn16Bits(const Block8& in);

// Levels whose scaled values stay near what a conforming stream carries.
int LevelRange(int largestScale, int budget)
{
    // Random levels shrink as the scale grows: with a budget of 2000, scale 16 allows levels up to
    // 125, while scale 5888 would give 0. The lower limit of 1 keeps the blocks from being all
    // zero at high QP.
    return std::max(1, budget / largestScale);
}

} // namespace

TEST(QelTransformTables, HoldTheScalePatterns)
{
    // A 4x4 table entry holds two rows of four, since rows 2 and 3 repeat rows 0 and 1. At QP 51
    // the remainder is 3 and the shift 8, so 14, 18 and 23 become 3584, 4608 and 5888.
    const int16_t row0[8] = {10, 13, 10, 13, 13, 16, 13, 16};
    const int16_t row51[8] = {3584, 4608, 3584, 4608, 4608, 5888, 4608, 5888};
    for (int k = 0; k < 8; ++k)
    {
        EXPECT_EQ(row0[k], qelTblInvV4x4AllQp[0][k]);
        EXPECT_EQ(row51[k], qelTblInvV4x4AllQp[51][k]);
    }
    const int16_t row0x8[8] = {20, 19, 25, 19, 20, 19, 25, 19};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(row0x8[k], qelTblInvV8x8AllQp[0][k]);
    // The largest entry is 45 << 8 = 11520, at QP 51 where both indices are 2 modulo 4. It shows
    // that the whole table fits in signed 16-bit values.
    int16_t largest = 0;
    for (auto& row : qelTblInvV8x8AllQp)
        for (int16_t v : row)
            largest = std::max(largest, v);
    EXPECT_EQ(11520, largest);
    EXPECT_EQ(11520, qelTblInvV8x8AllQp[51][2 * 8 + 2]);
    // Aligned 128-bit loads need addresses that are multiples of 16, so the alignment of both
    // tables is checked as well as their contents.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(qelTblInvV4x4AllQp) % 16);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(qelTblInvV8x8AllQp) % 16);
    // Every table entry is the standard's LevelScale / 16, shifted by QP / 6.
    for (int qp = 0; qp < 52; ++qp)
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
            {
                // The division binds tighter than the shift, so the weight is removed first and
                // the QP period applied after it. The table keeps four rows for eight, as the
                // pattern repeats: position (6,6) is read from row 2.
                EXPECT_EQ(LevelScale8x8(qp % 6, i, j) / 16 << (qp / 6),
                          qelTblInvV8x8AllQp[qp][(i % 4) * 8 + j]);
                // The smaller table has one full 8x8 pattern for each QP remainder and no period
                // shift, so QP 0 to 5 cover it.
                if (qp < 6)
                {
                    EXPECT_EQ(LevelScale8x8(qp, i, j) / 16, qelTblInvV8x8[qp][i * 8 + j]);
                }
                if (i < 4 && j < 4)
                {
                    // The same check for the 4x4 table, where the row index is taken modulo 2
                    // because only two rows are stored.
                    EXPECT_EQ(LevelScale4x4(qp % 6, i, j) / 16 << (qp / 6),
                              qelTblInvV4x4AllQp[qp][(i % 2) * 4 + j]);
                }
            }
}

// Scaling plus transform equals the standard's residual for random levels of
// every QP (the sizes keep all values inside what a conforming stream has).
TEST(QelTransformOracle, FourByFourMatchesTheStandard)
{
    // A fixed seed makes a failing trial come back on the next run with the same standard library,
    // so the QP and position in the message are enough to find it.
    std::mt19937 rng(4);
    for (int qp = 0; qp < 52; ++qp)
        for (int trial = 0; trial < 200; ++trial)
        {
            // Entry 5 is position (1,1), the largest scale of a 4x4 block. At QP 0 it is 16,
            // giving levels up to 125; at QP 51 it is 5888, giving -1 to 1.
            const int range = LevelRange(qelTblInvV4x4AllQp[qp][5], 2000);
            std::uniform_int_distribution<int> level(-range, range);
            Block4 in;
            std::array<int64_t, 16> scaled;
            bool fits = true;
            for (int k = 0; k < 16; ++k)
            {
                in[k] = int16_t(level(rng));
                scaled[k] = Scale4x4(in[k], qp, k / 4, k % 4);
                fits = fits && Fits16(scaled[k]);
            }
            // The oracle works on 64-bit integers while the kernels work on 16-bit ones, so a
            // block whose scaled values do not fit is left out.
            if (!fits)
                continue;
            const auto expected = Transform4x4(scaled);
            Block4 scaled16;
            for (int k = 0; k < 16; ++k)
                scaled16[k] = int16_t(scaled[k]);
            // Scaled values that fit can still add up to too much in the second pass. There the
            // vector kernel wraps h + 32 and departs from the exact result, so such blocks are
            // skipped before the comparison.
            bool conforming = true;
            for (int64_t h : SecondPass(scaled16, false))
                conforming = conforming && Fits16(h + 32);
            if (!conforming)
                continue;
            for (const Kernel4x4& kernel : {kKernels4x4[0], kKernels4x4[1]})
            {
                Block4 out{};
                QelDequantInvTrans4x4_(in.data(), 4, out.data(), 4, uint32_t(qp), kernel.fn);
                for (int k = 0; k < 16; ++k)
                    ASSERT_EQ(expected[k], out[k]) << kernel.name << " qp " << qp << " at " << k;
            }
        }
}

TEST(QelTransformOracle, EightByEightMatchesTheStandard)
{
    std::mt19937 rng(8);
    for (int qp = 0; qp < 52; ++qp)
        for (int trial = 0; trial < 100; ++trial)
        {
            // Entry (2,2) is the largest 8x8 scale, and the division by 4 matches the two extra
            // bits the 8x8 scaling takes off. At QP 0 it is 32 / 4 = 8, so levels reach 400 / 8 =
            // 50.
            const int range = LevelRange(qelTblInvV8x8AllQp[qp][2 * 8 + 2] / 4, 400);
            std::uniform_int_distribution<int> level(-range, range);
            Block8 in;
            std::array<int64_t, 64> scaled;
            for (int k = 0; k < 64; ++k)
            {
                in[k] = int16_t(level(rng));
                scaled[k] = Scale8x8(in[k], qp, k / 8, k % 8);
            }
            const auto expected = Transform8x8(scaled);
            // The cast loses nothing: with this range the scaled values stay around 400, or at
            // most 11520 / 4 = 2880 once the range has come down to 1.
            Block8 scaled16;
            for (int k = 0; k < 64; ++k)
                scaled16[k] = int16_t(scaled[k]);
            // Outside this condition the plain and vector transforms may differ from each other,
            // so they could not both equal the exact result.
            if (!EightByEightStaysIn16Bits(scaled16))
                continue;
            Block8 plain{}, vector{}, combined{};
            // Three routes to one residual: scale and transform in plain code, the same in vector
            // code, and the joined entry. The transforms run in place on the scaled block, which
            // checks that source and destination may be the same.
            QelDequant8x8_C_(in.data(), 8, plain.data(), 8, uint32_t(qp));
            QelInvTrans8x8_C_(plain.data(), 8, plain.data(), 8);
            QelDequant8x8_SSE2_(in.data(), 8, vector.data(), 8, uint32_t(qp));
            QelInvTrans8x8_SSE2_(vector.data(), 8, vector.data(), 8);
            QelDequantInvTrans8x8_(in.data(), 8, combined.data(), 8, uint32_t(qp));
            for (int k = 0; k < 64; ++k)
            {
                ASSERT_EQ(expected[k], plain[k]) << "qp " << qp << " at " << k;
                ASSERT_EQ(expected[k], vector[k]) << "qp " << qp << " at " << k;
                ASSERT_EQ(expected[k], combined[k]) << "qp " << qp << " at " << k;
            }
        }
}

// 8.5.10: Hadamard first, then dcY; 8.5.11: 2x2 transform, then dcC.
TEST(QelTransformOracle, DcPathsMatchTheStandard)
{
    std::mt19937 rng(10);
    std::uniform_int_distribution<int> level(-60, 60);
    // The matrix is symmetric, so one table serves both sides of the product h * c * h that the
    // loops below write out term by term.
    static const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    for (int qp = 0; qp < 52; ++qp)
        for (int trial = 0; trial < 50; ++trial)
        {
            Block4 c;
            for (auto& v : c)
                v = int16_t(level(rng));
            Block4 out{};
            QelDequantInvTrans4x4Dc_(c.data(), 4, out.data(), 4, uint32_t(qp));
            const int64_t ls = LevelScale4x4(qp % 6, 0, 0);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                {
                    int64_t f = 0;
                    for (int a = 0; a < 4; ++a)
                        for (int b = 0; b < 4; ++b)
                            f += h[i][a] * c[a * 4 + b] * h[b][j];
                    // The transform comes before the scaling here, and all sixteen results use the
                    // (0,0) scale. For f = 4 at QP 0 this is (640 + 32) >> 6 = 10.
                    const int64_t dc =
                        qp >= 36 ? (f * ls) << (qp / 6 - 6)
                                 : (f * ls + (int64_t(1) << (5 - qp / 6))) >> (6 - qp / 6);
                    // High QPs soon leave 16 bits: at QP 51 each unit of f is worth 224 << 2 =
                    // 896, so f = 36 gives 32256 and is compared, while f = 37 gives 33152 and is
                    // not.
                    if (Fits16(dc))
                    {
                        ASSERT_EQ(dc, out[i * 4 + j]) << "qp " << qp;
                    }
                }
            // Dividing by 8 keeps the four levels between -7 and 7, so their sums stay small
            // enough for many of the results to fit even at high QP.
            int16_t chroma[4] = {int16_t(level(rng) / 8), int16_t(level(rng) / 8),
                                 int16_t(level(rng) / 8), int16_t(level(rng) / 8)};
            int16_t separate[4], scaled[4], combined[4];
            // The separate kernels scale before they transform, the reverse of the oracle. Both
            // orders agree because scaling is a plain multiplication and the one lossy step comes
            // last: (f * 16 * v << n) >> 5 equals (f * v << n) >> 1.
            QelDequant2x2Dc_(chroma, scaled, uint32_t(qp));
            QelInvTrans2x2Dc_(scaled, separate);
            QelDequantInvTrans2x2Dc_(chroma, combined, uint32_t(qp));
            const int64_t f[4] = {chroma[0] + chroma[1] + chroma[2] + chroma[3],
                                  chroma[0] - chroma[1] + chroma[2] - chroma[3],
                                  chroma[0] + chroma[1] - chroma[2] - chroma[3],
                                  chroma[0] - chroma[1] - chroma[2] + chroma[3]};
            for (int k = 0; k < 4; ++k)
            {
                const int64_t dcC = ((f[k] * ls) << (qp / 6)) >> 5;
                // A single scaled level reaches at most 7 * 3584 = 25088 and fits; it is the
                // transformed sum that can overflow. At QP 51 a unit of f is worth 1792, so f = 18
                // gives 32256 and f = 19 gives 34048, which is skipped.
                if (Fits16(int64_t(chroma[k]) * ls / 16 << (qp / 6)) && Fits16(dcC))
                {
                    EXPECT_EQ(dcC, separate[k]) << "qp " << qp;
                    EXPECT_EQ(dcC, combined[k]) << "qp " << qp;
                }
            }
        }
}

// ---------------------------------------------------------------- edge cases
TEST(QelTransformEdges, FourByFourKernels)
{
    // Each input carries four expected blocks, because the forms can part in two ways: by the
    // order of the passes and by how the vector forms wrap.
    struct Case
    {
        const char* what;
        Block4 in;
        Block4 plainStd, vectorStd, plainSwapped, vectorSwapped;
    };
    const Block4 zero{};
    Block4 ones, plus511, plus512, minus512;
    // Expected samples of a lone DC value h are (h + 32) >> 6. 32735 gives 32767 >> 6 = 511 and
    // 32736 gives 32768 >> 6 = 512; cut to 16 bits, 32768 becomes -32768, whose shift gives -512.
    ones.fill(1);
    plus511.fill(511);
    plus512.fill(512);
    minus512.fill(-512);
    // Row 1 holds only -1 at column 1, so the row pass turns it into -1, -1, 1, 1, while row 0
    // becomes 31 throughout. Column 0 then has halves of -1 and ends as 0, 0, 1, 1; column 2 has a
    // half of 0 and ends as 1, 0, 0, 0.
    const Block4 standard = {0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0};
    // The input lies on the diagonal and so is its own transpose. Running the passes in the other
    // order therefore gives the transpose of the block above.
    const Block4 swapped = {0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0};
    const Case cases[] = {
        {"all zero", zero, zero, zero, zero, zero},
        {"DC 64", Only({{0, 64}}), ones, ones, ones, ones},
        {"31 and -1 separate the orders", Only({{0, 31}, {5, -1}}), standard, standard, swapped,
         swapped},
        // A lone DC value v gives h = v everywhere: from 32736 on the vector
        // forms wrap h + 32 in 16 bits.
        {"h 32735 still fits", Only({{0, 32735}}), plus511, plus511, plus511, plus511},
        {"h 32736 wraps", Only({{0, 32736}}), plus512, minus512, plus512, minus512},
        {"h 32740 wraps", Only({{0, 32740}}), plus512, minus512, plus512, minus512},
        {"h 32767 wraps", Only({{0, 32767}}), plus512, minus512, plus512, minus512},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.plainStd, Run4x4(QelInvTrans4x4_C_, c.in)) << c.what;
        EXPECT_EQ(c.vectorStd, Run4x4(QelInvTrans4x4_SSE_, c.in)) << c.what;
        EXPECT_EQ(c.plainSwapped, Run4x4(QelInvTrans4x4_C_Err_, c.in)) << c.what;
        EXPECT_EQ(c.vectorSwapped, Run4x4(QelInvTrans4x4_SSE_Err_, c.in)) << c.what;
        // The output buffer is the input buffer here, so a kernel that wrote samples before it had
        // read all it needs would differ from the separate-buffer run.
        for (const Kernel4x4& k : kKernels4x4)
        {
            // The dispatching entry runs the kernel it is given; in place works.
            Block4 io = c.in;
            QelInvTrans4x4_AUTO_(io.data(), 4, io.data(), 4, k.fn);
            EXPECT_EQ(Run4x4(k.fn, c.in), io) << c.what << " " << k.name;
        }
    }
}

TEST(QelTransformEdges, Scaling)
{
    // The plain and vector results have their own fields because the 8x8 forms are expected to
    // differ once a product leaves 16 bits. For 4x4 the two fields hold the same number.
    struct Case
    {
        const char* what;
        int at;
        int16_t level;
        uint32_t qp;
        int16_t plain, vector;
    };
    // 4x4: 8 x 5888 = 47104 keeps its low 16 bits in both forms.
    const Case fourByFour[] = {{"QP 51 wraps", 5, 8, 51, -18432, -18432},
                               {"QP 0 DC", 0, 1, 0, 10, 10},
                               {"negative", 5, -3, 12, -3 * 16 * 4, -3 * 16 * 4}};
    for (const Case& c : fourByFour)
    {
        Block4 in{}, plain{}, vector{};
        in[c.at] = c.level;
        QelDequant4x4_C_(in.data(), 4, plain.data(), 4, c.qp);
        QelDequant4x4_SSE2_(in.data(), 4, vector.data(), 4, c.qp);
        EXPECT_EQ(c.plain, plain[c.at]) << c.what;
        EXPECT_EQ(c.vector, vector[c.at]) << c.what;
    }
    // 8x8 beyond 16 bits: low half versus saturation.
    const Case eightByEight[] = {{"100 at (2,2) QP 51", 2 * 8 + 2, 100, 51, 25856, 32767},
                                 {"-100 at (2,2) QP 51", 2 * 8 + 2, -100, 51, -25856, -32768},
                                 {"rounding below QP 36", 0, 1, 0, 5, 5}};
    // Level 100 times 11520, plus 2, shifted right by 2 is 288000. The plain form keeps the low 16
    // bits, 288000 - 4 * 65536 = 25856, and the vector form stops at 32767. The last case shows
    // the rounding: (20 + 2) >> 2 = 5.
    for (const Case& c : eightByEight)
    {
        Block8 in{}, plain{}, vector{};
        in[c.at] = c.level;
        QelDequant8x8_C_(in.data(), 8, plain.data(), 8, c.qp);
        QelDequant8x8_SSE2_(in.data(), 8, vector.data(), 8, c.qp);
        EXPECT_EQ(c.plain, plain[c.at]) << c.what;
        EXPECT_EQ(c.vector, vector[c.at]) << c.what;
    }
}

TEST(QelTransformEdges, DcAndCombinedHelpers)
{
    // A lone first level makes all four transformed values 1, so each output is half the (0,0)
    // table entry: 10 / 2 = 5 at QP 0 and 3584 / 2 = 1792 at QP 51.
    const int16_t unit[4] = {1, 0, 0, 0};
    struct Case
    {
        uint32_t qp;
        int16_t expected;
    };
    for (Case c : {Case{0, 5}, Case{51, 1792}})
    {
        int16_t out[4];
        QelDequantInvTrans2x2Dc_(unit, out, c.qp);
        for (int16_t v : out)
            EXPECT_EQ(c.expected, v) << "QP " << c.qp;
    }
    // The given DC is used as it is; the level at (0,0) is ignored.
    Block4 in = Only({{0, 1000}}), withDc{}, plainDc = Only({{0, 64}});
    // The arguments 30 and 64 are the QP and the ready DC. At QP 30 the scale is 320, so if the
    // level 1000 or a second scaling of 64 got into the sum, the result would not be all ones.
    QelDequantInvTrans4x4NoDcDequant_(in.data(), 4, withDc.data(), 4, 30, 64, QelInvTrans4x4_C_);
    Block4 ones;
    ones.fill(1);
    EXPECT_EQ(ones, withDc);
    EXPECT_EQ(ones, Run4x4(QelInvTrans4x4_C_, plainDc));
}

TEST(QelTransformEdges, ZeroBlockFlags)
{
    struct Case
    {
        const char* what;
        int row, col;
        int16_t value;
        uint8_t vectorFlag; // the plain form always writes 1
    };
    const Case cases[] = {
        {"-32768 alone", 0, 0, -32768, 255},
        {"1 alone", 5, 9, 1, 2},
        {"-1 alone", 15, 15, -1, 255},
        {"300 saturates to 127", 10, 3, 300, 254},
    };
    for (const Case& c : cases)
    {
        // One level in an otherwise empty macroblock shows both that its own block is flagged and
        // that the other fifteen are not.
        std::array<int16_t, 256> coef{};
        coef[c.row * 16 + c.col] = c.value;
        uint8_t plain[16], vector[16];
        // Both flag arrays start at 0xEE, which no case expects, so a flag that a kernel fails to
        // write shows up as an error.
        memset(plain, 0xEE, 16);
        memset(vector, 0xEE, 16);
        QelCheckZeroBlksInAnMbInt16_C_(coef.data(), 16, plain);
        QelCheckZeroBlksInAnMbInt16_SSE2_(coef.data(), 16, vector);
        // Blocks are numbered in raster order, four to a row, not in the order in which a stream
        // codes them: the level at row 5, column 9 belongs to block 4 + 2 = 6.
        const int block = (c.row / 4) * 4 + c.col / 4;
        for (int k = 0; k < 16; ++k)
        {
            EXPECT_EQ(k == block ? 1 : 0, plain[k]) << c.what << " block " << k;
            // The value of a set vector flag depends on the level: 2 for 1, 254 for 300 and 255
            // for the negative levels. A reader of the flags must test for non-zero and not
            // compare with 1.
            EXPECT_EQ(k == block ? c.vectorFlag : 0, vector[k]) << c.what << " block " << k;
        }
    }
}

// ---------------------------------------------------------------- equality harness
namespace
{

// The exact second-pass values h of a 4x4 kernel, from the 16-bit first pass.
[[maybe_unused]] std::array<int64_t, 16> SecondPass(const Block4& in, bool swapped)
{
    // The sums are formed in 64 bits, so overflow shows in the result and is not hidden by the
    // arithmetic.
    auto butterfly = [](int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t* f)
    {
        const int64_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
        f[0] = e0 + e3;
        f[1] = e1 + e2;
        f[2] = e1 - e2;
        f[3] = e0 - e3;
    };
    // Index (line, position) of the first pass in the block.
    auto at = [swapped](int line, int k) { return swapped ? k * 4 + line : line * 4 + k; };
    // First-pass results are cut to 16 bits when stored, just as the kernels hold them. Without
    // the cut, blocks of extreme levels would give other second-pass values than the kernels see.
    int16_t first[16];
    int64_t f[4];
    for (int line = 0; line < 4; ++line)
    {
        butterfly(in[at(line, 0)], in[at(line, 1)], in[at(line, 2)], in[at(line, 3)], f);
        for (int k = 0; k < 4; ++k)
            first[at(line, k)] = int16_t(f[k]);
    }
    std::array<int64_t, 16> h{};
    for (int line = 0; line < 4; ++line)
    {
        // The second pass runs across the first pass's lines.
        auto at2 = [&](int k) { return at(k, line); };
        butterfly(first[at2(0)], first[at2(1)], first[at2(2)], first[at2(3)], f);
        for (int k = 0; k < 4; ++k)
            h[at2(k)] = f[k];
    }
    // The values are returned before rounding and shifting, so a caller can check whether h + 32
    // fits and then form either the exact or the wrapped sample.
    return h;
}

} // namespace

// Random 16-bit blocks: every vector output is the plain one when h + 32 fits
// in 16 bits, else ((h + 32) wrapped) >> 6, as stated.
TEST(QelTransformEquality, FourByFourOnRandomBlocks)
{
    std::mt19937 rng(44);
    // Odd trials use the full 16-bit range, where wrapping is common; even ones use smaller
    // levels, for which more of the sums fit.
    std::uniform_int_distribution<int> any(-32768, 32767), small(-2048, 2047);
    for (int trial = 0; trial < 20000; ++trial)
    {
        Block4 in;
        for (auto& v : in)
            v = int16_t(trial % 2 ? any(rng) : small(rng));
        for (bool swapped : {false, true})
        {
            const Block4 plain = Run4x4(swapped ? QelInvTrans4x4_C_Err_ : QelInvTrans4x4_C_, in);
            const Block4 vector =
                Run4x4(swapped ? QelInvTrans4x4_SSE_Err_ : QelInvTrans4x4_SSE_, in);
            const auto h = SecondPass(in, swapped);
            for (int k = 0; k < 16; ++k)
            {
                ASSERT_EQ(int16_t((h[k] + 32) >> 6), plain[k]);
                // The wrapped case cuts h + 32 to 16 bits before the shift, the plain one after
                // it. That order is the whole difference: for h = 32736 it gives -512 against 512.
                const int64_t expected =
                    Fits16(h[k] + 32) ? plain[k] : int16_t(int16_t(h[k] + 32) >> 6);
                ASSERT_EQ(expected, vector[k]) << "trial " << trial << " at " << k;
            }
        }
    }
}

namespace
{

// The stated condition for the 8x8 forms to agree: in the row pass e1, e3,
// e5, e7 fit in 16 bits; in the column pass those and f1, f3, f5, f7 fit, and
// f0, f2, f4, f6 plus 32 do; all computed as the plain form does.
bool EightByEightStaysIn16Bits(const Block8& in)
{
    bool fits = true;
    // One routine serves both passes, and fits is captured by reference, so a single value out of
    // range in either pass clears it for the whole block.
    auto pass = [&fits](const int64_t* d, int64_t* out, bool column)
    {
        const int64_t e0 = d[0] + d[4], e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
        const int64_t e2 = d[0] - d[4], e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
        const int64_t e4 = (d[2] >> 1) - d[6], e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
        const int64_t e6 = d[2] + (d[6] >> 1), e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
        const int64_t f[8] = {e0 + e6, e1 + (e7 >> 2), e2 + e4, e3 + (e5 >> 2),
                              e2 - e4, (e3 >> 2) - e5, e0 - e6, e7 - (e1 >> 2)};
        fits = fits && Fits16(e1) && Fits16(e3) && Fits16(e5) && Fits16(e7);
        // Each output is an even f plus or minus an odd one, so adding 32 to the even f rounds
        // both outputs. Hence the even values are tested with 32 added and the odd ones as they
        // are.
        if (column)
            for (int k = 0; k < 8; ++k)
                fits = fits && Fits16(k % 2 ? f[k] : f[k] + 32);
        const int64_t r[8] = {f[0] + f[7], f[2] + f[5], f[4] + f[3], f[6] + f[1],
                              f[6] - f[1], f[4] - f[3], f[2] - f[5], f[0] - f[7]};
        // The outputs themselves are not required to fit. The row pass cuts them to 16 bits, and
        // the column pass then starts from the cut values, as a kernel with 16-bit storage does.
        for (int k = 0; k < 8; ++k)
            out[k] = int16_t(r[k]);
    };
    int64_t rows[64];
    for (int i = 0; i < 8; ++i)
    {
        int64_t d[8];
        for (int k = 0; k < 8; ++k)
            d[k] = in[i * 8 + k];
        pass(d, rows + i * 8, false);
    }
    for (int j = 0; j < 8; ++j)
    {
        int64_t d[8], out[8];
        for (int k = 0; k < 8; ++k)
            d[k] = rows[k * 8 + j];
        pass(d, out, true);
    }
    return fits;
}

} // namespace

// 8x8: the transforms agree wherever the stated intermediates fit in 16 bits
// (every block a conforming stream gives); the scaling forms differ only
// beyond 16 bits.
TEST(QelTransformEquality, EightByEightAndScaling)
{
    std::mt19937 rng(88);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-600, 600);
    // Counts the blocks that met the condition. The check after the loop needs it, because a
    // condition that rejected every block would otherwise let the test pass without comparing a
    // single transform.
    int compared = 0;
    for (int trial = 0; trial < 20000; ++trial)
    {
        Block8 in;
        for (auto& v : in)
            v = int16_t(trial % 2 ? any(rng) : small(rng));
        const uint32_t qp = uint32_t(trial % 52);
        Block8 plain{}, vector{};
        QelDequant8x8_C_(in.data(), 8, plain.data(), 8, qp);
        QelDequant8x8_SSE2_(in.data(), 8, vector.data(), 8, qp);
        for (int k = 0; k < 64; ++k)
        {
            // The table entry already contains the QP period shift, so one rounding shift by 2
            // covers every QP. The product is formed in 64 bits; the plain form must keep its low
            // half and the vector form must saturate it.
            const int64_t exact =
                (int64_t(in[k]) * qelTblInvV8x8AllQp[qp][(k / 8 % 4) * 8 + k % 8] + 2) >> 2;
            ASSERT_EQ(int16_t(exact), plain[k]);
            ASSERT_EQ(std::clamp<int64_t>(exact, -32768, 32767), vector[k]);
        }
        // The transforms on the raw block: equal exactly when the stated
        // intermediates fit in 16 bits.
        QelInvTrans8x8_C_(in.data(), 8, plain.data(), 8);
        QelInvTrans8x8_SSE2_(in.data(), 8, vector.data(), 8);
        // Only blocks that meet the condition are compared. For the others nothing is claimed
        // about either result.
        if (EightByEightStaysIn16Bits(in))
        {
            ++compared;
            ASSERT_EQ(plain, vector) << "trial " << trial;
        }
    }
    EXPECT_GT(compared, 1000);
}

// The decoder's 8x8 path in scalar code gives the vector result bit for
// bit, saturation and wrap-around included: random levels of every size,
// blocks of the extremes, and lone extreme coefficients.
TEST(QelTransformEquality, ScalarEightByEightPathReproducesTheVectorPath)
{
    std::mt19937 rng(808);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-600, 600), pick(0, 3);
    const int16_t extremes[4] = {-32768, 32767, -1, 0};
    for (int trial = 0; trial < 30000; ++trial)
    {
        Block8 in;
        // The four kinds are full-range levels, small levels, a mix of the extremes, and one
        // extreme level alone. The last first draws like the third and is then cleared and set
        // below.
        const int kind = trial % 4;
        for (auto& v : in)
            v = int16_t(kind == 0 ? any(rng) : kind == 1 ? small(rng) : extremes[pick(rng)]);
        if (kind == 3)
        {
            in.fill(0);
            // Trials of this kind come every fourth time, so trial / 4 goes up by one each time
            // and moves the lone level through all 64 positions in turn. The draw modulo 2 picks
            // -32768 or 32767.
            in[size_t(trial / 4) % 64] = extremes[pick(rng) % 2];
        }
        const uint32_t qp = uint32_t(trial % 52);
        Block8 scalar{}, vector{}, inPlace = in;
        QelDequantInvTrans8x8_C_(in.data(), 8, scalar.data(), 8, qp);
        QelDequantInvTrans8x8_(in.data(), 8, vector.data(), 8, qp);
        ASSERT_EQ(vector, scalar) << "trial " << trial << " qp " << qp;
        // In place on a wider array, as the decoder calls it.
        std::array<int16_t, 16 * 8> wide{};
        // The block sits in the right half of rows 16 values wide, so a kernel that mistook the
        // row length of 8 for the stride would read and write the wrong places.
        for (int r = 0; r < 8; ++r)
            std::copy_n(in.data() + 8 * r, 8, wide.data() + 16 * r + 8);
        QelDequantInvTrans8x8_C_(wide.data() + 8, 16, wide.data() + 8, 16, qp);
        for (int r = 0; r < 8; ++r)
            std::copy_n(wide.data() + 16 * r + 8, 8, inPlace.data() + 8 * r);
        ASSERT_EQ(vector, inPlace) << "trial " << trial;
    }
}

TEST(QelTransformEquality, ScalingFourByFourAndZeroFlagsOnRandomBlocks)
{
    std::mt19937 rng(16);
    // About one coefficient in 41 is drawn as a level, which leaves roughly two thirds of the 4x4
    // blocks empty, since (40/41)^16 is about 0.67. Both flag states therefore turn up often.
    std::uniform_int_distribution<int> any(-32768, 32767), sparse(0, 40);
    for (int trial = 0; trial < 5000; ++trial)
    {
        Block4 in;
        for (auto& v : in)
            v = int16_t(any(rng));
        Block4 plain{}, vector{};
        QelDequant4x4_C_(in.data(), 4, plain.data(), 4, uint32_t(trial % 52));
        QelDequant4x4_SSE2_(in.data(), 4, vector.data(), 4, uint32_t(trial % 52));
        ASSERT_EQ(plain, vector);
        std::array<int16_t, 16 * 20> coef{}; // stride 20
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
                coef[r * 20 + c] = sparse(rng) == 0 ? int16_t(any(rng)) : 0;
        uint8_t f1[16], f2[16];
        QelCheckZeroBlksInAnMbInt16_C_(coef.data(), 20, f1);
        QelCheckZeroBlksInAnMbInt16_SSE2_(coef.data(), 20, f2);
        // The flags are compared only as zero or non-zero, since the plain form writes 1 where the
        // vector form may write another non-zero value.
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(f1[k] != 0, f2[k] != 0);
    }
}

namespace
{

// prediction + residual clipped, the sum as the decoder forms it.
uint8_t AddClip(uint8_t p, int16_t r)
{
    // The sum is formed as int, so it cannot wrap before the clip: 200 + 100 gives 300 and then
    // 255.
    return uint8_t(std::clamp(int(p) + int(r), 0, 255));
}

} // namespace

// The kernels that scale, transform and add in one step give what the
// separate vector kernels give, added to the prediction and clipped; a
// block with only its (0,0) coefficient gives the one-value residual.
// Random levels of every size (wrap-around and saturation included), lone
// DC values, random predictions, pitches apart, and dst on top of pred.
TEST(QelTransformEquality, FusedReconstructionEqualsTheSeparateKernels)
{
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-300, 300), byte(0, 255);
    std::uniform_int_distribution<int> kindOf(0, 3);
    const int16_t extremes[4] = {-32768, 32767, -1, 1};
    // The three strides differ from one another and from the block width, so a kernel that used
    // one in place of another would give wrong samples.
    constexpr size_t kLevelStride = 12, kPredStride = 10, kDstStride = 24;
    for (int trial = 0; trial < 20000; ++trial)
    {
        const uint32_t qp = uint32_t(trial % 52);
        const int kind = kindOf(rng);
        // Seven has no common factor with 52, so over the trials the in-place form meets every QP.
        const bool inPlace = trial % 7 == 0;
        std::array<int16_t, 8 * kLevelStride> levels{};
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                levels[r * kLevelStride + c] = int16_t(kind == 0 ? any(rng) : small(rng));
        if (kind >= 2) // lone DC: the DC-only path
        {
            levels.fill(0);
            levels[0] = kind == 2 ? int16_t(small(rng)) : extremes[trial % 4];
        }
        const int16_t dc = int16_t(trial % 3 == 0 ? 0 : kind == 0 ? any(rng) : small(rng));
        std::array<uint8_t, 8 * kPredStride> pred{};
        for (auto& p : pred)
            p = uint8_t(byte(rng));
        std::array<uint8_t, 8 * kDstStride> got{};
        const uint8_t* from = pred.data();
        size_t fromStride = kPredStride;
        // Must run before each kernel call: in place, the previous call has overwritten the
        // prediction in got. It copies only the n x n area about to be rebuilt and points the
        // source at got; otherwise the source stays pred.
        auto prepare = [&](int n)
        {
            // In place: the prediction is laid into dst first.
            if (!inPlace)
                return;
            for (int r = 0; r < n; ++r)
                std::copy_n(pred.data() + r * kPredStride, n, got.data() + r * kDstStride);
            from = got.data();
            fromStride = kDstStride;
        };

        // got against prediction plus residual (an n x n block), clipped.
        auto expect = [&](int n, const int16_t* res, const char* what)
        {
            for (int k = 0; k < n * n; ++k)
                if (AddClip(pred[k / n * kPredStride + k % n], res[k]) !=
                    got[k / n * kDstStride + k % n])
                    return ::testing::AssertionFailure()
                           << what << " trial " << trial << " at " << k;
            return ::testing::AssertionSuccess();
        };

        // 4x4: scaling, dc added to the scaled (0,0), the standard-order transform.
        Block4 res{};
        QelDequant4x4_SSE2_(levels.data(), kLevelStride, res.data(), 4, qp);
        // The DC joins after scaling and is not scaled itself. The sum is taken modulo 65536, so
        // 32767 + 1 becomes -32768, which is the wrap-around the fused kernel has to reproduce.
        res[0] = int16_t(uint16_t(res[0]) + uint16_t(dc));
        QelInvTrans4x4_SSE_(res.data(), 4, res.data(), 4);
        prepare(4);
        QelDequantInvTransAdd4x4_SSE2_(levels.data(), kLevelStride, qp, dc, from, fromStride,
                                       got.data(), kDstStride);
        ASSERT_TRUE(expect(4, res.data(), "4x4"));
        if (kind >= 2)
        {
            // With only (0,0) set, both passes copy that value to every position, so one residual
            // can stand for the block. The 4x4 product keeps its low 16 bits before the DC is
            // added.
            const int16_t scaled =
                int16_t(uint16_t(levels[0]) * uint16_t(qelTblInvV4x4AllQp[qp][0]) + uint16_t(dc));
            prepare(4);
            QelAddDc_SSE2_(QelDcOnlyResidual(scaled), 4, from, fromStride, got.data(), kDstStride);
            ASSERT_TRUE(expect(4, res.data(), "4x4 DC"));
        }

        // 8x8: the decoder's scaling-and-transform path.
        Block8 in{}, res8{};
        for (int r = 0; r < 8; ++r)
            std::copy_n(levels.data() + r * kLevelStride, 8, in.data() + 8 * r);
        QelDequantInvTrans8x8_(in.data(), 8, res8.data(), 8, qp);
        prepare(8);
        QelDequantInvTransAdd8x8_SSE2_(levels.data(), kLevelStride, qp, from, fromStride,
                                       got.data(), kDstStride);
        ASSERT_TRUE(expect(8, res8.data(), "8x8"));
        if (kind >= 2)
        {
            // Unlike the 4x4 product, the 8x8 one is rounded and saturated, to match the vector
            // scaling. No separate DC is joined on this path.
            const int64_t v = (int64_t(levels[0]) * qelTblInvV8x8AllQp[qp][0] + 2) >> 2;
            const int16_t scaled = int16_t(std::clamp<int64_t>(v, -32768, 32767));
            prepare(8);
            QelAddDc_SSE2_(QelDcOnlyResidual(scaled), 8, from, fromStride, got.data(), kDstStride);
            ASSERT_TRUE(expect(8, res8.data(), "8x8 DC"));
        }
    }
}

// The kernels that reconstruct the four 4x4 blocks of an 8x8 area at once
// give, block for block, what the single-block kernel gives (each with its
// own DC joined), for every form the processor runs; the one-value add of
// the four blocks gives what four one-value adds give. Random and extreme
// levels, blocks with none or only (0,0), DC values apart by their stride,
// pitches apart, dst on top of pred.
TEST(QelTransformEquality, QuadReconstructionEqualsFourSingleBlocks)
{
    // The SSE2 form is tested everywhere. The AVX2 form joins the list only after the processor
    // check, since its instructions would stop the test with an illegal-instruction fault on a
    // processor without them.
    std::vector<QelDequantInvTransAddQuadFn> forms = {QelDequantInvTransAdd4x4Quad_SSE2_};
    if (QelProcessorHasAvx2())
        forms.push_back(QelDequantInvTransAdd4x4Quad_AVX2_);
    std::mt19937 rng(162);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-300, 300), byte(0, 255);
    const int16_t extremes[6] = {-32768, 32767, -1, 1, 32736, -32737};
    // With a stride of 3 the four DC values sit at indices 0, 1, 3 and 4. The gaps at 2 and 5 also
    // receive random values, so a kernel that read them would usually give other samples.
    constexpr size_t kLevelStride = 12, kPredStride = 10, kDstStride = 24, kDcStride = 3;
    for (int trial = 0; trial < 20000; ++trial)
    {
        const uint32_t qp = uint32_t(trial % 52);
        const int kind = trial % 4;
        std::array<int16_t, 8 * kLevelStride> levels{};
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
            {
                const int16_t v = int16_t(kind == 0   ? any(rng)
                                          : kind == 1 ? small(rng)
                                                      : extremes[(r + c + trial) % 6]);
                // Some blocks empty or with (0,0) alone.
                const int block = (r / 4) * 2 + c / 4, shape = (trial / 4 + block) % 3;
                levels[r * kLevelStride + c] =
                    shape == 0 || (shape == 1 && (r % 4 != 0 || c % 4 != 0)) ? 0 : v;
            }
        std::array<int16_t, 2 * kDcStride> dc{};
        for (auto& d : dc)
            d = int16_t(trial % 5 == 0 ? 0 : kind == 0 ? any(rng) : small(rng));
        std::array<uint8_t, 8 * kPredStride> pred{};
        for (auto& p : pred)
            p = uint8_t(byte(rng));
        const bool inPlace = trial % 3 == 0;
        // Both buffers start from the same fill, and the whole arrays are compared later, so a
        // byte changed outside the 8x8 area by just one side fails as well. In place, the
        // prediction goes on top of the fill.
        auto lay = [&](std::array<uint8_t, 8 * kDstStride>& out)
        {
            out.fill(0xA5);
            if (inPlace)
                for (int r = 0; r < 8; ++r)
                    std::copy_n(pred.data() + r * kPredStride, 8, out.data() + r * kDstStride);
        };
        std::array<uint8_t, 8 * kDstStride> want{}, got{};
        lay(want);
        // The reference comes from four calls of the single-block kernel, which the previous test
        // ties to the separate kernels. Block k lies at x = 4 * (k % 2), y = 4 * (k / 2), so k = 2
        // is the lower left one.
        for (int k = 0; k < 4; ++k)
        {
            const size_t x = 4 * (k % 2), y = 4 * (k / 2);
            const uint8_t* from =
                inPlace ? want.data() + y * kDstStride + x : pred.data() + y * kPredStride + x;
            QelDequantInvTransAdd4x4_SSE2_(levels.data() + y * kLevelStride + x, kLevelStride, qp,
                                           dc[(k / 2) * kDcStride + k % 2], from,
                                           inPlace ? kDstStride : kPredStride,
                                           want.data() + y * kDstStride + x, kDstStride);
        }
        for (size_t f = 0; f < forms.size(); ++f)
        {
            // The buffer is laid anew for each form, as the form before it has replaced the
            // prediction with its own samples.
            lay(got);
            forms[f](levels.data(), kLevelStride, qp, dc.data(), kDcStride,
                     inPlace ? got.data() : pred.data(), inPlace ? kDstStride : kPredStride,
                     got.data(), kDstStride);
            ASSERT_EQ(want, got) << "form " << f << " trial " << trial;
        }

        // Four one-value residuals.
        const int16_t residual[4] = {int16_t(dc[0] >> 6), int16_t(dc[1] >> 6),
                                     int16_t(dc[kDcStride] >> 6), extremes[trial % 6]};
        lay(want);
        for (int k = 0; k < 4; ++k)
        {
            const size_t x = 4 * (k % 2), y = 4 * (k / 2);
            const uint8_t* from =
                inPlace ? want.data() + y * kDstStride + x : pred.data() + y * kPredStride + x;
            QelAddDc_SSE2_(residual[k], 4, from, inPlace ? kDstStride : kPredStride,
                           want.data() + y * kDstStride + x, kDstStride);
        }
        lay(got);
        // The four residuals are passed packed and in raster order, without the stride that the DC
        // values of the quad kernel have.
        QelAddDcQuad_SSE2_(residual, inPlace ? got.data() : pred.data(),
                           inPlace ? kDstStride : kPredStride, got.data(), kDstStride);
        ASSERT_EQ(want, got) << "one-value adds, trial " << trial;
    }
}
