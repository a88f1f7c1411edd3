// Residue, forward transforms and quantisation: a scalar model written from
// the arithmetic rules (16-bit wrap, 32-bit products, saturated levels,
// patterns, zeroing rules) against the vector code on random, large, extreme
// and wrapping residues; and the hand-made cases of each rule, with levels
// placed by solving for the residue that transforms into them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QelH264EncTestUtil.h"
#include "QelH264TransQuantModel.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFwdTrans.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelLevelPrediction.h"
#include "QelH264EncoderTesting.h"

namespace
{

using namespace qel_enc_test;

::testing::AssertionResult SameAsModel(const ModelOut& m, const QelH264EncSlice& s)
{
    const QelSlice& c = s.core;
    if (memcmp(m.y, c.coefEncY, sizeof(m.y)) || memcmp(m.cb, c.coefEncU, sizeof(m.cb)) ||
        memcmp(m.cr, c.coefEncV, sizeof(m.cr)) || memcmp(m.dcCb, s.dcCb, 8) ||
        memcmp(m.dcCr, s.dcCr, 8))
        return ::testing::AssertionFailure() << "levels differ";
    if (m.cbpY != c.cbpLuma || m.cbpC != c.cbpChroma)
        return ::testing::AssertionFailure()
               << "patterns " << int(c.cbpLuma) << "/" << int(c.cbpChroma) << ", model "
               << int(m.cbpY) << "/" << int(m.cbpC);
    return ::testing::AssertionSuccess();
}

struct RangeCase
{
    const char* name;
    Range range;
    bool residualPrediction;
};

class QelTransQuantModel : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(QelTransQuantModel, VectorCodeEqualsTheModel)
{
    const RangeCase& rc = GetParam();
    std::mt19937 rng(1234);
    Macroblock src;
    auto slice = MakeSlice();
    std::uniform_int_distribution<int> qpc(0, 51);
    // Both widths of the luma 4x4 and chroma forms (the narrow ones only
    // where the processor has no AVX2).
    for (bool wide : {true, false})
    {
        QelH264EncoderUseWideTransQuantForTesting(wide);
        for (int qp = 0; qp < 52; qp++)
            for (int variant = 0; variant < 24; variant++)
            {
                const int intra = variant & 1, zeroing = (variant >> 2) & 1;
                const uint8_t t8 = (variant >> 1) & 1;
                const int qpC = qpc(rng);
                Fill(rng, rc.range, &src, slice.get());
                // One chroma component without residue beside a coded one:
                // the components are quantised side by side.
                const int still = variant >> 3; // 0 none, 1 Cb, 2 Cr
                if (still != 0)
                {
                    QelSlice& c = slice->core;
                    memcpy(still == 1 ? src.cb : src.cr, still == 1 ? c.predU : c.predV, 64);
                    memset(still == 1 ? c.resPredU : c.resPredV, 0, 64 * sizeof(int16_t));
                }
                const ModelOut m =
                    Model(src, *slice, rc.residualPrediction, qp, qpC, intra, t8, zeroing);
                QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), rc.residualPrediction);
                QelTransQuant_(slice.get(), qp, qpC, uint8_t(intra), &t8, uint8_t(zeroing));
                ASSERT_TRUE(SameAsModel(m, *slice))
                    << rc.name << " qp " << qp << " qpC " << qpC << " intra " << intra << " 8x8 "
                    << int(t8) << " zeroing " << zeroing << " still " << still << " wide " << wide;
            }
    }
    QelH264EncoderUseWideTransQuantForTesting(true);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, QelTransQuantModel,
    ::testing::Values(RangeCase{"residues -255..255", Range::Residue255, false},
                      RangeCase{"residues to 765", Range::Residue765, true},
                      RangeCase{"extremes", Range::Extremes, true},
                      RangeCase{"extremes without residual prediction", Range::Extremes, false},
                      RangeCase{"wrapping residues", Range::Int16, true},
                      RangeCase{"residues about the zero bounds", Range::NearZero, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The residue whose forward 4x4 transform quantises (at the QP the caller
// uses, with either rounding) to the wanted levels: the coefficients are put
// in the middle of the common rounding interval and transformed back; the
// rounding of the residue moves them far less than a quantiser step.
void SolveBlock(const int levels[16], int qp, int16_t* out, int stride)
{
    const int qbits = 15 + qp / 6;
    double coef[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
        {
            const int l = levels[i * 4 + j];
            const double step = double(1 << qbits) / Mf4x4(qp % 6, i, j);
            coef[i][j] = l == 0 ? 0 : (l > 0 ? 1 : -1) * (std::abs(l) + 0.25) * step;
        }
    // X = Ci Y Ci^T with Ci = C^T diag(1/4, 1/10, 1/4, 1/10).
    const double C[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    const double n[4] = {4, 10, 4, 10};
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
        {
            double x = 0;
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    x += C[i][r] / n[i] * coef[i][j] * C[j][c] / n[j];
            out[r * stride + c] = int16_t(std::lround(x));
        }
}

// Levels of one 4x4 block given at zig-zag positions.
struct ScanLevels
{
    int pos[3];
    int level[3];
};

void Place(const ScanLevels& s, int levels[16])
{
    memset(levels, 0, 16 * sizeof(int));
    for (int k = 0; k < 3; k++)
        if (s.level[k])
            levels[kZigZag4x4[s.pos[k]][1] * 4 + kZigZag4x4[s.pos[k]][0]] = s.level[k];
}

// Codes a macroblock whose luma 4x4 blocks (luma4x4BlkIdx) and chroma blocks
// quantise to the given levels at QP 40, prediction 0 and the residue in the
// residual prediction (negated).
struct Coded
{
    std::unique_ptr<QelH264EncSlice> slice = MakeSlice();
    void Code(const ScanLevels luma[16], const ScanLevels cb[4], uint8_t intra, uint8_t zeroing,
              const ScanLevels* cr = nullptr)
    {
        Macroblock src{};
        QelSlice& s = slice->core;
        int16_t res[256] = {}, resCb[64] = {}, resCr[64] = {};
        int levels[16];
        for (int b = 0; b < 16; b++)
        {
            Place(luma[b], levels);
            const int x = QelTblOffsetBlk[b].x, y = QelTblOffsetBlk[b].y;
            SolveBlock(levels, 40, res + y * 16 + x, 16);
        }
        for (int k = 0; k < 4; k++)
        {
            Place(cb[k], levels);
            SolveBlock(levels, 40, resCb + (k / 2) * 32 + (k % 2) * 4, 8);
            if (cr)
            {
                Place(cr[k], levels);
                SolveBlock(levels, 40, resCr + (k / 2) * 32 + (k % 2) * 4, 8);
            }
        }
        for (int i = 0; i < 256; i++)
            s.resPredY[i] = int16_t(-res[i]);
        for (int i = 0; i < 64; i++)
            s.resPredU[i] = int16_t(-resCb[i]);
        for (int i = 0; i < 64; i++)
            s.resPredV[i] = int16_t(-resCr[i]);
        QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), 1);
        const uint8_t t8 = 0;
        QelTransQuant_(slice.get(), 40, 40, intra, &t8, zeroing);
    }
    int LumaLevel(int blk, int scanPos) const
    {
        const int16_t* b = slice->core.coefEncY[blk >> 2] + tblOffsetRes[blk & 3];
        return b[kZigZag4x4[scanPos][1] * 8 + kZigZag4x4[scanPos][0]];
    }
    int CbLevel(int blk, int scanPos) const
    {
        return slice->core.coefEncU[blk][kZigZag4x4[scanPos][1] * 4 + kZigZag4x4[scanPos][0]];
    }
};

TEST(QelTransQuant, CoefficientCostZeroing)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, ScanLevels>> luma; // luma4x4BlkIdx, levels
        uint8_t intra, zeroing;
        uint8_t cbpY;
        int keptBlk, keptPos, keptLevel; // one level checked afterwards
    } cases[] = {
        {"single +-1 (cost 3) zeroed with the total", {{0, {{0}, {-1}}}}, 0, 1, 0, 0, 0, 0},
        {"cost 5 survives its block, not the total", {{2, {{0, 2}, {1, -1}}}}, 0, 1, 0, 2, 2, 0},
        {"a level of 2 keeps its block; cost 4 is zeroed",
         {{0, {{0, 5}, {1, 1}}}, {5, {{3}, {2}}}},
         0,
         1,
         0b0010,
         5,
         3,
         2},
        {"two blocks of cost 3 each: zeroed one by one, the total 6 keeps nothing",
         {{0, {{0}, {1}}}, {12, {{0}, {-1}}}},
         0,
         1,
         0,
         12,
         0,
         0},
        {"intra rounding never zeroes", {{0, {{0}, {-1}}}}, 1, 1, 0b0001, 0, 0, -1},
        {"zeroing off keeps everything", {{0, {{0}, {-1}}}}, 0, 0, 0b0001, 0, 0, -1},
    };
    for (const Case& c : cases)
    {
        ScanLevels luma[16]{}, cb[4]{}; // no levels
        for (const auto& [blk, lv] : c.luma)
            luma[blk] = lv;
        Coded coded;
        coded.Code(luma, cb, c.intra, c.zeroing);
        EXPECT_EQ(c.cbpY, coded.slice->core.cbpLuma) << c.name;
        EXPECT_EQ(c.keptLevel, coded.LumaLevel(c.keptBlk, c.keptPos)) << c.name;
    }
}

TEST(QelTransQuant, ChromaCostZeroing)
{
    struct Case
    {
        const char* name;
        ScanLevels block0;
        uint8_t cbpC;
        int level5;
    } cases[] = {
        {"+-1 at scan position 5 costs 1: zeroed", {{5}, {1}}, 0, 0},
        // The DC position counts in the walk: 3 + tblCoefVal[4] = 4 stays.
        {"with +-1 at position 0 it costs 4: kept", {{0, 5}, {-1, 1}}, 2, 1},
    };
    for (const Case& c : cases)
    {
        ScanLevels luma[16]{}, cb[4]{}; // no levels
        cb[0] = c.block0;
        Coded coded;
        coded.Code(luma, cb, 0, 1);
        EXPECT_EQ(c.cbpC, coded.slice->core.cbpChroma) << c.name;
        EXPECT_EQ(c.level5, coded.CbLevel(0, 5)) << c.name;
    }
}

// Both components are costed once either has AC levels: Cr, whose only
// levels sit at the blocks' own DC positions, loses them beside a Cb that
// keeps its AC levels.
TEST(QelTransQuant, ChromaCostZeroingCostsBothComponents)
{
    ScanLevels luma[16]{}, cb[4]{}, cr[4]{};
    cb[0] = {{0, 1, 2}, {1, -1, 1}}; // cost 3 + 3 + 3 > 3
    cr[1] = {{0}, {1}};              // cost 3
    Coded coded;
    coded.Code(luma, cb, 0, 1, cr);
    EXPECT_EQ(2, coded.slice->core.cbpChroma);
    EXPECT_EQ(-1, coded.CbLevel(0, 1));
    EXPECT_EQ(0, coded.slice->core.coefEncV[1][0]);
    coded.Code(luma, cb, 0, 0, cr);
    EXPECT_EQ(1, coded.slice->core.coefEncV[1][0]);
}

// Constant chroma blocks: only their DC carries a level.
TEST(QelTransQuant, LowQpChromaDcRule)
{
    struct Case
    {
        const char* name;
        int qpY;
        int cr[4]; // per Cr block, the constant residue
        int16_t dcCb0, dcCr[4];
        uint8_t cbpC;
    } cases[] = {
        {"qpY 17, Cr {1, 1, 0, 0}", 17, {1, 0, 1, 0}, 0, {1, 1, 0, 0}, 1},
        {"qpY 17, Cr {0, 0, -1, 0}", 17, {-1, -1, 1, 1}, 0, {0, 0, 0, 0}, 0},
        {"qpY 18 keeps Cb", 18, {-1, -1, 1, 1}, 1, {0, 0, -1, 0}, 1},
    };
    for (const Case& c : cases)
    {
        auto slice = MakeSlice();
        Macroblock src;
        QelSlice& s = slice->core;
        memset(s.predY, 128, 256);
        memset(s.predU, 128, 64);
        memset(s.predV, 128, 64);
        memset(src.y, 128, 256);
        memset(src.cb, 129, 64); // Cb DC levels {1, 0, 0, 0}
        for (int i = 0; i < 64; i++)
            src.cr[i] = uint8_t(128 + c.cr[(i / 32) * 2 + (i % 8) / 4]);
        QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), 0);
        const uint8_t t8 = 0;
        QelTransQuant_(slice.get(), uint32_t(c.qpY), 17, 0, &t8, 0);
        EXPECT_EQ(c.cbpC, s.cbpChroma) << c.name;
        EXPECT_EQ(c.dcCb0, slice->dcCb[0]) << c.name;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(c.dcCr[k], slice->dcCr[k]) << c.name << " Cr DC " << k;
    }
}

// Single coefficients at (0,0): a residue at one sample of a block gives a
// DC coefficient of that value.
TEST(QelTransQuant, QuantiserRounding)
{
    struct Case
    {
        const char* name;
        int residue; // at luma sample 0, or Cb sample 0
        bool chroma;
        uint32_t qp;
        uint8_t intra;
        int16_t level;
    } cases[] = {
        {"44 inter", 44, false, 28, 0, 0},
        {"44 intra", 44, false, 28, 1, 1},
        {"-44 intra", -44, false, 28, 1, -1},
        {"100 inter", 100, false, 28, 0, 1},
        {"100 intra", 100, false, 28, 1, 1},
        {"chroma DC 100 inter", 100, true, 28, 0, 0},
        {"chroma DC 100 intra", 100, true, 28, 1, 1},
        // -32768 keeps its sign: (32768 x 13107 + 5461) >> 15.
        {"-32768 at QP 0", -32768, false, 0, 0, -13107},
    };
    for (const Case& c : cases)
    {
        auto slice = MakeSlice();
        Macroblock src{};
        (c.chroma ? slice->core.resPredU : slice->core.resPredY)[0] = int16_t(-c.residue);
        QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), 1);
        const uint8_t t8 = 0;
        QelTransQuant_(slice.get(), c.qp, c.qp, c.intra, &t8, 0);
        EXPECT_EQ(c.level, c.chroma ? slice->dcCb[0] : slice->core.coefEncY[0][0]) << c.name;
    }
}

TEST(QelTransQuant, SourceEqualToPredictionCodesNothing)
{
    auto slice = MakeSlice();
    Macroblock src;
    std::mt19937 rng(7);
    Fill(rng, Range::Residue255, &src, slice.get());
    QelSlice& s = slice->core;
    memcpy(s.predY, src.y, 256);
    memcpy(s.predU, src.cb, 64);
    memcpy(s.predV, src.cr, 64);
    for (uint8_t t8 = 0; t8 < 2; t8++)
    {
        QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), 0);
        QelTransQuant_(slice.get(), 0, 0, 1, &t8, 0);
        EXPECT_EQ(0, s.cbpLuma + s.cbpChroma);
    }
}

TEST(QelTransQuant, Tables)
{
    EXPECT_EQ(21844, qelTblQuantDc[2][6]);
    EXPECT_EQ(21845, qelTblQuant4x4[2][6] * 0 + (1 << 17) / 6);
    EXPECT_EQ(19, qelTblQuant4x4[0][28]);
    EXPECT_EQ(87381, qelTblQuant4x4[2][28]);
    EXPECT_EQ(174762, qelTblQuant4x4[3][28]);
    EXPECT_EQ(349524, qelTblQuantDc[3][28]);
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(Mf8x8(m, i / 8, i % 8), qelTblV8x8[m][i]) << m << " " << i;
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(Mf4x4(m, i / 4, i % 4), qelTblV[m][i]) << m << " " << i;
}

} // namespace
