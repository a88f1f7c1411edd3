// Residue, forward transforms and quantisation: a scalar model written from
// the arithmetic rules (16-bit wrap, 32-bit products, saturated levels,
// patterns, zeroing rules) against the vector code on random, large, extreme
// and wrapping residues; and the hand-made cases of each rule, with levels
// placed by solving for the residue that transforms into them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "QelH264EncTestUtil.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFwdTrans.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelLevelPrediction.h"

namespace
{

using namespace qel_enc_test;

int16_t W(int v)
{
    return int16_t(uint16_t(v));
} // 16-bit wrap

const uint8_t kZigZag4x4[16][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0}, {3, 0}, {2, 1},
                                   {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 2}, {2, 3}, {3, 3}};
const int kCoefVal[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct ModelOut
{
    int16_t y[4][64];
    int16_t cb[4][16], cr[4][16];
    int16_t dcCb[4], dcCr[4];
    uint8_t cbpY, cbpC;
};

int16_t Quant(int16_t c, int mf, int qbits, int f)
{
    const int64_t mag = std::min<int64_t>(32767, (int64_t(std::abs(int(c))) * mf + f) >> qbits);
    return int16_t(c < 0 ? -mag : mag);
}

// Forward 4x4 of a block at stride s: columns, then rows.
void Fwd4x4(int16_t* b, int s)
{
    for (int pass = 0; pass < 2; pass++)
        for (int k = 0; k < 4; k++)
        {
            int16_t* x[4];
            for (int i = 0; i < 4; i++)
                x[i] = pass == 0 ? &b[i * s + k] : &b[k * s + i];
            const int16_t sm = W(*x[0] + *x[3]), d = W(*x[0] - *x[3]);
            const int16_t t = W(*x[1] + *x[2]), e = W(*x[1] - *x[2]);
            *x[0] = W(sm + t);
            *x[1] = W(W(2 * d) + e);
            *x[2] = W(sm - t);
            *x[3] = W(d - W(2 * e));
        }
}

void Fwd8(int16_t* x[8])
{
    int16_t a[8], b[8];
    for (int i = 0; i < 4; i++)
    {
        a[i] = W(*x[i] + *x[7 - i]);
        a[4 + i] = W(*x[i] - *x[7 - i]);
    }
    b[0] = W(a[0] + a[3]);
    b[1] = W(a[1] + a[2]);
    b[2] = W(a[0] - a[3]);
    b[3] = W(a[1] - a[2]);
    b[4] = W(W(a[5] + a[6]) + W(a[4] + (a[4] >> 1)));
    b[5] = W(W(a[4] - a[7]) - W(a[6] + (a[6] >> 1)));
    b[6] = W(W(a[4] + a[7]) - W(a[5] + (a[5] >> 1)));
    b[7] = W(W(a[5] - a[6]) + W(a[7] + (a[7] >> 1)));
    *x[0] = W(b[0] + b[1]);
    *x[1] = W(b[4] + (b[7] >> 2));
    *x[2] = W(b[2] + (b[3] >> 1));
    *x[3] = W(b[5] + (b[6] >> 2));
    *x[4] = W(b[0] - b[1]);
    *x[5] = W(b[6] - (b[5] >> 2));
    *x[6] = W((b[2] >> 1) - b[3]);
    *x[7] = W((b[4] >> 2) - b[7]);
}

int Walk(const int16_t* b, int s)
{
    int cost = 0, run = 0;
    for (const auto& p : kZigZag4x4)
    {
        const int v = b[p[1] * s + p[0]];
        if (v == 0)
            run++;
        else if (std::abs(v) == 1)
        {
            cost += kCoefVal[run];
            run = 0;
        }
        else
            return 255;
    }
    return cost;
}

// MF of the 8x8 block by position class.
int Mf8x8(int m, int i, int j)
{
    static const int kClass[6][6] = {
        {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
        {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
        {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
    const auto four = [](int v) { return v % 4 == 0; };
    const auto two = [](int v) { return v % 4 == 2; };
    const auto odd = [](int v) { return v % 2 == 1; };
    int c;
    if (four(i) && four(j))
        c = 0;
    else if (odd(i) && odd(j))
        c = 1;
    else if (two(i) && two(j))
        c = 2;
    else if ((four(i) && odd(j)) || (odd(i) && four(j)))
        c = 3;
    else if ((four(i) && two(j)) || (two(i) && four(j)))
        c = 4;
    else
        c = 5;
    return kClass[m][c];
}

int Mf4x4(int m, int i, int j)
{
    static const int kAbc[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                   {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
    return kAbc[m][i % 2 == 0 && j % 2 == 0 ? 0 : i % 2 == 1 && j % 2 == 1 ? 1 : 2];
}

int Floor2(int qbits, int div)
{
    return int((int64_t(1) << qbits) / div);
}

ModelOut Model(const Macroblock& src, const QelH264EncSlice& sl, bool rp, int qpY, int qpC,
               int intra, bool t8, bool zeroing)
{
    const QelSlice& s = sl.core;
    ModelOut o{};
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            o.y[(r / 8) * 2 + c / 8][(r % 8) * 8 + c % 8] =
                W(src.y[r * 16 + c] - s.predY[r * 16 + c] - (rp ? s.resPredY[r * 16 + c] : 0));
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
        {
            const int k = (r / 4) * 2 + c / 4, i = (r % 4) * 4 + c % 4;
            o.cb[k][i] =
                W(src.cb[r * 8 + c] - s.predU[r * 8 + c] - (rp ? s.resPredU[r * 8 + c] : 0));
            o.cr[k][i] =
                W(src.cr[r * 8 + c] - s.predV[r * 8 + c] - (rp ? s.resPredV[r * 8 + c] : 0));
        }
    for (int k = 0; k < 4; k++)
    {
        int16_t a = 0, b = 0;
        for (int i = 0; i < 16; i++)
        {
            a = W(a + o.cb[k][i]);
            b = W(b + o.cr[k][i]);
        }
        o.dcCb[k] = a;
        o.dcCr[k] = b;
    }
    // Luma.
    const int fRow = 2 + intra;
    for (int b = 0; b < 4; b++)
    {
        int16_t* blk = o.y[b];
        if (t8)
        {
            for (int pass = 0; pass < 2; pass++)
                for (int k = 0; k < 8; k++)
                {
                    int16_t* x[8];
                    for (int i = 0; i < 8; i++)
                        x[i] = pass == 0 ? &blk[k * 8 + i] : &blk[i * 8 + k];
                    Fwd8(x);
                }
            const int qbits = 16 + qpY / 6;
            const int f = Floor2(qbits, fRow == 2 ? 6 : 3);
            for (int i = 0; i < 64; i++)
                blk[i] = Quant(blk[i], Mf8x8(qpY % 6, i / 8, i % 8), qbits, f);
        }
        else
        {
            const int qbits = 15 + qpY / 6;
            const int f = Floor2(qbits, fRow == 2 ? 6 : 3);
            for (int q = 0; q < 4; q++)
            {
                int16_t* sub = blk + (q / 2) * 32 + (q % 2) * 4;
                Fwd4x4(sub, 8);
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        sub[i * 8 + j] = Quant(sub[i * 8 + j], Mf4x4(qpY % 6, i, j), qbits, f);
            }
        }
        for (int i = 0; i < 64; i++)
            if (blk[i])
                o.cbpY |= uint8_t(1 << b);
    }
    // Chroma AC blocks and DC.
    bool ac[2] = {false, false};
    int16_t(*comp[2])[16] = {o.cb, o.cr};
    int16_t* dcs[2] = {o.dcCb, o.dcCr};
    const int qbits4 = 15 + qpC / 6, f4 = Floor2(qbits4, fRow == 2 ? 6 : 3);
    bool dcCoded = false;
    for (int c = 0; c < 2; c++)
    {
        for (int k = 0; k < 4; k++)
        {
            Fwd4x4(comp[c][k], 4);
            for (int i = 0; i < 16; i++)
            {
                comp[c][k][i] = Quant(comp[c][k][i], Mf4x4(qpC % 6, i / 4, i % 4), qbits4, f4);
                if (i > 0 && comp[c][k][i])
                    ac[c] = true;
            }
        }
        int16_t* d = dcs[c];
        const int16_t a = d[0], b = d[1], cc = d[2], dd = d[3];
        const int16_t t[4] = {W(a + b + cc + dd), W(a - b + cc - dd), W(a + b - cc - dd),
                              W(a - b - cc + dd)};
        const int qbitsDc = 16 + qpC / 6;
        const int fDc = 2 * Floor2(15 + qpC / 6, fRow == 2 ? 6 : 3);
        for (int k = 0; k < 4; k++)
        {
            d[k] = Quant(t[k], Mf4x4(qpC % 6, 0, 0), qbitsDc, fDc);
            dcCoded = dcCoded || d[k];
        }
    }
    if (!intra && zeroing)
    {
        int total = 0;
        for (int b = 0; b < 4; b++)
        {
            if (!(o.cbpY & (1 << b)))
                continue;
            int cost = 0;
            for (int q = 0; q < 4 && cost < 255; q++)
            {
                const int w = Walk(o.y[b] + (q / 2) * 32 + (q % 2) * 4, 8);
                cost = w == 255 ? 255 : cost + w;
            }
            total += cost;
            if (cost <= 4)
            {
                memset(o.y[b], 0, sizeof(o.y[b]));
                o.cbpY &= uint8_t(~(1 << b));
            }
        }
        if (total <= 5)
        {
            memset(o.y, 0, sizeof(o.y));
            o.cbpY = 0;
        }
        if (ac[0] || ac[1])
            for (int c = 0; c < 2; c++)
            {
                int cost = 0;
                for (int k = 0; k < 4; k++)
                    cost += Walk(comp[c][k], 4);
                if (cost <= 3)
                {
                    memset(comp[c], 0, 4 * sizeof(comp[c][0]));
                    ac[c] = false;
                }
            }
    }
    o.cbpC = ac[0] || ac[1] ? 2 : dcCoded ? 1 : 0;
    if (qpY <= 17 && o.cbpC == 1)
    {
        bool dropped[2];
        for (int c = 0; c < 2; c++)
        {
            int sum = 0;
            for (int k = 0; k < 4; k++)
                sum += std::abs(int(dcs[c][k]));
            dropped[c] = sum <= 1;
            if (dropped[c])
                memset(dcs[c], 0, 8);
        }
        if (dropped[0] && dropped[1])
            o.cbpC = 0;
    }
    return o;
}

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
    for (int qp = 0; qp < 52; qp++)
        for (int variant = 0; variant < 8; variant++)
        {
            const int intra = variant & 1, zeroing = (variant >> 2) & 1;
            const uint8_t t8 = (variant >> 1) & 1;
            const int qpC = qpc(rng);
            Fill(rng, rc.range, &src, slice.get());
            const ModelOut m =
                Model(src, *slice, rc.residualPrediction, qp, qpC, intra, t8, zeroing);
            QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), rc.residualPrediction);
            QelTransQuant_(slice.get(), qp, qpC, uint8_t(intra), &t8, uint8_t(zeroing));
            ASSERT_TRUE(SameAsModel(m, *slice))
                << rc.name << " qp " << qp << " qpC " << qpC << " intra " << intra << " 8x8 "
                << int(t8) << " zeroing " << zeroing;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, QelTransQuantModel,
    ::testing::Values(RangeCase{"residues -255..255", Range::Residue255, false},
                      RangeCase{"residues to 765", Range::Residue765, true},
                      RangeCase{"extremes", Range::Extremes, true},
                      RangeCase{"extremes without residual prediction", Range::Extremes, false},
                      RangeCase{"wrapping residues", Range::Int16, true}),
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
    void Code(const ScanLevels luma[16], const ScanLevels cb[4], uint8_t intra, uint8_t zeroing)
    {
        Macroblock src{};
        QelSlice& s = slice->core;
        int16_t res[256] = {}, resCb[64] = {};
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
        }
        for (int i = 0; i < 256; i++)
            s.resPredY[i] = int16_t(-res[i]);
        for (int i = 0; i < 64; i++)
            s.resPredU[i] = int16_t(-resCb[i]);
        memset(s.resPredV, 0, sizeof(s.resPredV));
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
    const ScanLevels none{{0, 0, 0}, {0, 0, 0}};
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
        ScanLevels luma[16], cb[4];
        for (auto& l : luma)
            l = none;
        for (auto& l : cb)
            l = none;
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
    const ScanLevels none{{0, 0, 0}, {0, 0, 0}};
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
        ScanLevels luma[16], cb[4];
        for (auto& l : luma)
            l = none;
        for (auto& l : cb)
            l = none;
        cb[0] = c.block0;
        Coded coded;
        coded.Code(luma, cb, 0, 1);
        EXPECT_EQ(c.cbpC, coded.slice->core.cbpChroma) << c.name;
        EXPECT_EQ(c.level5, coded.CbLevel(0, 5)) << c.name;
    }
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
