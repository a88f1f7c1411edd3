// Forward transforms and quantisers: the edge cases of each kernel, the
// tables, the vector forms against the plain ones over every residual an
// 8-bit source gives (with each stated difference a row of its own), the 4x4
// transform against its matrix, and round trips through the decoder's
// scaling and inverse transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "QelFwdTrans.h"
#include "QelTransform.h"

namespace
{

using Block4 = std::array<int16_t, 16>;
using Block8 = std::array<int16_t, 64>;

// One entry per kernel, so that a test body can be written once and run on either form. The
// instances below are filled by position, and trans4x4 and trans8x8 share a type, as do quant4x4
// and quant8x8, so swapping two such entries would still compile and call the wrong kernel.
struct Quantisers
{
    const char* name;
    QelFwdTransFn trans4x4, trans8x8;
    QelQuantFn quant4x4, quant8x8;
    QelQuantDcFn quant4x4Dc;
    QelQuant2x2DcFn quant2x2Dc;
    QelTransQuantLumaFn luma;
    QelTransQuantChromaFn chroma;
    QelZeroCoefChromaFn zeroChroma;
};

const Quantisers kPlain = {"plain",
                           QelTrans4x4_C_,
                           QelTrans8x8_C_,
                           QelQuant4x4_C_,
                           QelQuant8x8_C_,
                           QelQuant4x4Dc_C_,
                           QelQuant2x2Dc_C_,
                           QelTransQuantLuma_C_,
                           QelTransQuantChroma_C_,
                           QelZeroCoefChroma_C_};
const Quantisers kVector = {"vector",
                            QelTrans4x4_SSE_,
                            QelTrans8x8_SSE2_,
                            QelQuant4x4_SSE2_,
                            QelQuant8x8_SSE2_,
                            QelQuant4x4Dc_SSE2_,
                            QelQuant2x2Dc_SSE2_,
                            QelTransQuantLuma_SSE2_,
                            QelTransQuantChroma_SSE2_,
                            QelZeroCoefChroma_SSE2_};
// Tests loop over this list where both forms must give the same answer. Inputs on which they
// differ belong in StatedDifferencesOfTheForms instead.
const Quantisers* const kForms[] = {&kPlain, &kVector};

// Residuals as an 8-bit source gives them: random, and the extremes.
template <size_t N>
std::vector<std::array<int16_t, N>> Residuals(uint32_t seed, int count, int extreme = 255)
{
    // A fixed seed makes every run see the same blocks. The result holds 3 flat blocks, 4 sign
    // patterns and then count random ones, so its size is count + 7 and back() is random whenever
    // count is above 0.
    std::mt19937 rng(seed);
    std::vector<std::array<int16_t, N>> blocks;
    for (int16_t v : {int16_t(extreme), int16_t(-extreme), int16_t(0)})
    {
        std::array<int16_t, N> b;
        b.fill(v);
        blocks.push_back(b);
    }
    // Blocks at full amplitude whose signs follow the parity of k + k / (pattern + 1). With
    // pattern 1 the sum runs 0, 1, 3, 4, 6, 7, so the signs go -, +, +, -, -, +.
    for (int pattern = 0; pattern < 4; ++pattern)
    {
        std::array<int16_t, N> b;
        for (size_t k = 0; k < N; ++k)
            b[k] = int16_t(((k + k / (pattern + 1)) % 2) ? extreme : -extreme);
        blocks.push_back(b);
    }
    for (int n = 0; n < count; ++n)
    {
        std::array<int16_t, N> b;
        // Three amplitudes in turn: -extreme..extreme, -15..15 and -3..3. The small ones give
        // coefficients near the rounding threshold, where a level turns from 0 to 1. Each range is
        // odd, so subtracting range / 2 centres it on 0.
        const int range = n % 3 == 0 ? 2 * extreme + 1 : n % 3 == 1 ? 31 : 7;
        for (auto& v : b)
            v = int16_t(int(rng() % range) - range / 2);
        blocks.push_back(b);
    }
    return blocks;
}

TEST(QelFwdTrans, Tables)
{
    // A quantiser table has four rows indexed by QP: the shift, QP % 6, the inter rounding and the
    // intra rounding.
    struct Row
    {
        const int32_t (*table)[52];
        uint32_t qp;
        int32_t qbits, inter, intra;
    };
    // The shift grows by one every six QPs: 15 + 51 / 6 = 23 for 4x4. Rounding is 2^qbits / 6 for
    // inter and / 3 for intra, cut to an integer: 32768 / 6 gives 5461. The DC table holds the 4x4
    // roundings doubled, hence 21844 = 2 x 10922 where the 8x8 table has 21845.
    const Row rows[] = {
        {qelTblQuant4x4, 0, 15, 5461, 10922},       {qelTblQuant8x8, 0, 16, 10922, 21845},
        {qelTblQuantDc, 0, 16, 10922, 21844},       {qelTblQuant4x4, 51, 23, 1398101, 2796202},
        {qelTblQuant8x8, 51, 24, 2796202, 5592405}, {qelTblQuantDc, 51, 24, 2796202, 5592404},
    };
    for (const Row& r : rows)
    {
        EXPECT_EQ(r.qbits, r.table[0][r.qp]);
        EXPECT_EQ(int32_t(r.qp % 6), r.table[1][r.qp]);
        EXPECT_EQ(r.inter, r.table[2][r.qp]);
        EXPECT_EQ(r.intra, r.table[3][r.qp]);
    }
    // MF by position: A at (0,0), B at (0,1), C at (1,1); the 8x8 classes.
    EXPECT_EQ(13107, qelTblV[0][0]);
    // The first index is QP % 6 and the second the raster position, so entry 5 is row 1, column 1
    // and entry 15 is row 3, column 3, both of class C.
    EXPECT_EQ(8066, qelTblV[0][1]);
    EXPECT_EQ(5243, qelTblV[0][5]);
    EXPECT_EQ(2893, qelTblV[5][15]);
    EXPECT_EQ(13107, qelTblV8x8[0][4 * 8 + 4]);
    EXPECT_EQ(11428, qelTblV8x8[0][1 * 8 + 3]);
    EXPECT_EQ(20972, qelTblV8x8[0][2 * 8 + 6]);
    EXPECT_EQ(12222, qelTblV8x8[0][4 * 8 + 1]);
    EXPECT_EQ(16777, qelTblV8x8[0][0 * 8 + 2]);
    EXPECT_EQ(8640, qelTblV8x8[5][1 * 8 + 2]);
    EXPECT_EQ(1, tblSign[0]);
    EXPECT_EQ(-1, tblSign[1]);
    // Aligned SSE loads fault on an address that is not a multiple of 16, so the alignment of the
    // tables is checked along with their values.
    for (const void* table :
         {static_cast<const void*>(&qelTblV), static_cast<const void*>(&qelTblV8x8),
          static_cast<const void*>(&qelTblQuant4x4), static_cast<const void*>(&qelTblQuant8x8),
          static_cast<const void*>(&qelTblQuantDc)})
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(table) % 16);
}

TEST(QelFwdTrans, EdgeCasesOfBothForms)
{
    for (const Quantisers* f : kForms)
    {
        SCOPED_TRACE(f->name);
        // Ones transform to 16 at (0,0), in place, with a wide stride.
        int16_t wide[4 * 7];
        for (auto& v : wide)
            v = 1;
        // Source and destination are the same array and the stride is not a multiple of 4, so a
        // kernel that writes a row before reading all it needs, or assumes packed rows, fails
        // here.
        f->trans4x4(wide, 7, wide, 7);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(i == 0 && j == 0 ? 16 : 0, wide[7 * i + j]);
        EXPECT_EQ(1, wide[4]); // outside the block: untouched

        // 2 and -2 at QP 0: intra keeps the DC, inter rounds both away.
        for (uint32_t intra : {1u, 0u})
        {
            // At (0,0) MF is 13107: 2 x 13107 + 10922 = 37136 passes 2^15 and gives level 1, while
            // the inter rounding gives 26214 + 5461 = 31675 and level 0. At (3,1) MF is 8066, and
            // 16132 + 10922 = 27054 is too small even for intra.
            Block4 b{}, out;
            b[0] = 2;
            b[3 * 4 + 1] = -2;
            // The preset is none of the expected words, so a quantiser that forgets to store its
            // result is caught. The same holds for the later presets of word.
            uint32_t word = 0xdead;
            f->quant4x4(b.data(), 4, out.data(), 4, 0, intra, &word);
            EXPECT_EQ(intra ? 0x81u : 0u, word);
            for (int k = 0; k < 16; ++k)
                EXPECT_EQ(k == 0 && intra ? 1 : 0, out[k]) << k;
        }
        // Zeros: word 0 from every quantiser, pattern 0 from the macroblock.
        int16_t zeros[256] = {};
        // The calls below quantise this array in place, so each relies on the one before having
        // left it at zero.
        uint32_t word = 0xdead;
        f->quant8x8(zeros, 8, zeros, 8, 30, 1, &word);
        EXPECT_EQ(0u, word);
        word = 0xdead;
        f->quant4x4Dc(zeros, 4, zeros, 4, 30, &word);
        EXPECT_EQ(0u, word);
        word = 0xdead;
        f->quant2x2Dc(zeros, zeros, 30, 1, &word);
        EXPECT_EQ(0u, word);
        // All bits start set, so the check also shows that the kernel replaces the pattern and
        // does not merely add bits to it.
        uint8_t cbp = 0xff;
        f->luma(zeros, 30, 1, &cbp);
        EXPECT_EQ(0, cbp);

        // Chroma DC dropping.
        struct Drop
        {
            std::array<int16_t, 8> in, out;
            uint8_t flag;
        };
        // The eight levels are judged as two groups of four. A group whose only level is 1 or -1
        // is zeroed, while two ones or a single 2 are kept. The flag becomes 0 only when both
        // groups end up zero; otherwise it keeps the 7 it came in with, as in the second row,
        // where one group is dropped and the other stays.
        const Drop drops[] = {
            {{1, 0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
            {{1, 1, 0, 0, 0, 0, -1, 0}, {1, 1, 0, 0, 0, 0, 0, 0}, 7},
            {{0, 0, 0, 0, 0, 2, 0, 0}, {0, 0, 0, 0, 0, 2, 0, 0}, 7},
            {{0, 0, 0, 300, 0, 0, 0, 0}, {0, 0, 0, 300, 0, 0, 0, 0}, 7},
            {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        };
        for (const Drop& d : drops)
        {
            auto dc = d.in;
            uint8_t flag = 7;
            f->zeroChroma(dc.data(), &flag);
            EXPECT_EQ(d.out, dc);
            EXPECT_EQ(d.flag, flag);
        }
    }
}

// Every place where the forms differ, with what each gives.
TEST(QelFwdTrans, StatedDifferencesOfTheForms)
{
    // Expected results of both forms for one input. The run function stores the value of interest
    // in out[0] and a word or flag in the last argument, whatever kernel it calls, so that one
    // loop can check all rows.
    struct Row
    {
        const char* what;
        int16_t plain, vector;
        uint32_t plainWord, vectorWord;
        std::function<void(const Quantisers&, int16_t*, uint32_t*)> run;
    };
    // Builds a run function for one QP and rounding, captured by value because the row calls it
    // later. The input -32768 is the one 16-bit value whose magnitude does not fit in 16 bits.
    auto quant4x4 = [](uint32_t qp, uint32_t intra)
    {
        return [qp, intra](const Quantisers& f, int16_t* out, uint32_t* word)
        {
            Block4 b{};
            b[0] = -32768;
            f.quant4x4(b.data(), 4, out, 4, qp, intra, word);
        };
    };
    // ceil((32768 MF - f) / 2^qbits) and floor((32768 MF + f) / 2^qbits).
    auto vectorLevel = [](int64_t mf, int64_t f, int qbits)
    { return int16_t((32768 * mf - f + (int64_t(1) << qbits) - 1) >> qbits); };
    // Example, luma DC at QP 12: 32768 x 13107 / 2^18 = 1638.375 and f adds or takes away about
    // 0.167. The plain form floors 1638.54 and negates it to -1638; the vector form rounds 1638.21
    // up and gives +1639, with the sign lost. The products exceed 32 bits once MF is large, hence
    // int64_t.
    auto plainLevel = [](int64_t mf, int64_t f, int qbits)
    { return int16_t(-((32768 * mf + f) >> qbits)); };
    const Row rows[] = {
        {"4x4, QP 51, intra", -36, 37, 0x81, 0x81, quant4x4(51, 1)},
        {"4x4, QP 0, inter", plainLevel(13107, 5461, 15), vectorLevel(13107, 5461, 15), 0x81, 0x81,
         quant4x4(0, 0)},
        {"8x8, QP 20, intra, (2,2)", plainLevel(15978, 174762, 19), vectorLevel(15978, 174762, 19),
         1, 1,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             Block8 b{};
             b[2 * 8 + 2] = -32768;
             // The 8x8 kernel writes 64 levels and the caller's out has room for 16, so the result
             // goes to a local block and only the level at (2,2) is passed on.
             Block8 o;
             f.quant8x8(b.data(), 8, o.data(), 8, 20, 1, word);
             out[0] = o[2 * 8 + 2];
         }},
        {"luma DC, QP 12", plainLevel(13107, 43690, 18), vectorLevel(13107, 43690, 18), 0x81, 0x81,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             Block4 b{};
             b[0] = -32768;
             f.quant4x4Dc(b.data(), 4, out, 4, 12, word);
         }},
        {"chroma DC, QP 7, inter", plainLevel(11916, 21844, 17), vectorLevel(11916, 21844, 17),
         0x81, 0x81,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             const int16_t b[4] = {-32768, 0, 0, 0};
             f.quant2x2Dc(b, out, 7, 0, word);
         }},
        {"8x8 transform beyond 16 bits: 30000 and -30000 at the ends of row 0, (0,1)", 24464, -8304,
         0, 0,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             // The difference of the ends is 60000 and the coefficient is that plus its half. Kept
             // wide until the end, 90000 is cut to 90000 - 65536 = 24464. In 16-bit lanes 60000
             // has already wrapped to -5536, and -5536 - 2768 = -8304.
             Block8 b{}, o;
             b[0] = 30000;
             b[7] = -30000;
             f.trans8x8(b.data(), 8, o.data(), 8);
             out[0] = o[1];
             *word = 0;
         }},
        {"chroma DC drop of a lone -32768 (level kept = -32768, dropped = 0)", -32768, 0, 7, 7,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             // The 5 in the second group keeps that group alive, so the flag stays 7 in both forms
             // and the row shows the difference in the level alone.
             int16_t dc[8] = {0, 0, -32768, 0, 5, 0, 0, 0};
             uint8_t flag = 7;
             f.zeroChroma(dc, &flag);
             out[0] = dc[2];
             *word = flag;
         }},
        {"chroma DC drop of -32768 beside a 1", -32768, 0, 0, 0,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             // The flag goes in as 0, so it comes out as 0 whether or not the group is kept.
             int16_t dc[8] = {0, 0, 0, 0, -32768, -1, 0, 0};
             uint8_t flag = 0;
             f.zeroChroma(dc, &flag);
             out[0] = dc[4];
             *word = flag;
         }},
        {"chroma flags preset to 0x55 with DC levels only (level = Cb flag, word = Cr flag)", 0x55,
         0, 0x55, 0,
         [](const Quantisers& f, int16_t* out, uint32_t* word)
         {
             // A flat residual transforms to DC coefficients only, so no AC level calls for a
             // flag. The plain kernel then leaves the flags as they came in, while the vector one
             // stores 0.
             int16_t residual[128];
             for (auto& v : residual)
                 v = 10;
             uint8_t cb = 0x55, cr = 0x55;
             f.chroma(residual, 20, 1, &cb, &cr);
             // Makes sure that a DC level really survived, as the row's text claims; with all
             // levels zero the case would say less.
             EXPECT_NE(0, residual[0]);
             out[0] = cb;
             *word = cr;
         }},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        int16_t out[16];
        uint32_t word = 0xdead;
        r.run(kPlain, out, &word);
        EXPECT_EQ(r.plain, out[0]);
        EXPECT_EQ(r.plainWord, word);
        // Set again so that the word left by the plain form cannot pass for a result of the vector
        // form.
        word = 0xdead;
        r.run(kVector, out, &word);
        EXPECT_EQ(r.vector, out[0]);
        EXPECT_EQ(r.vectorWord, word);
        // A row is only worth keeping while the forms differ. If a kernel changes so that they
        // agree, the row should move to the agreement test.
        EXPECT_NE(r.plain, r.vector);
    }
}

// The 4x4 core transform as the matrix product Cf X Cf^T, in 64 bits.
Block4 Reference4x4(const Block4& x)
{
    // Row i of the left factor combines the rows of x and row j of the right one its columns. The
    // largest sum for an 8-bit residual is 36 x 255 = 9180, at (1,1), so the cut to int16_t below
    // loses nothing for those blocks.
    static const int cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    Block4 y;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            int64_t sum = 0;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    sum += cf[i][a] * x[4 * a + b] * cf[j][b];
            y[4 * i + j] = int16_t(sum);
        }
    return y;
}

TEST(QelFwdTrans, FormsAgreeOnEveryEightBitResidual)
{
    // Transforms: both forms, and the 4x4 also against its matrix (which
    // wraps as the kernels do, the transform being linear).
    for (const Block4& x : Residuals<16>(1, 3000))
    {
        Block4 plain, vector;
        QelTrans4x4_C_(x.data(), 4, plain.data(), 4);
        QelTrans4x4_SSE_(x.data(), 4, vector.data(), 4);
        ASSERT_EQ(Reference4x4(x), plain);
        ASSERT_EQ(plain, vector);
    }
    // The 8x8 forms agree on every block within -511..511.
    for (const Block8& x : Residuals<64>(2, 3000, 511))
    {
        // A flat block of 511 has the DC 64 x 511 = 32704, which still fits in 16 bits; 512 would
        // give 32768 and wrap. Beyond this range the forms may part, as the 30000 row above shows.
        Block8 plain, vector;
        QelTrans8x8_C_(x.data(), 8, plain.data(), 8);
        QelTrans8x8_SSE2_(x.data(), 8, vector.data(), 8);
        ASSERT_EQ(plain, vector);
    }
    // Quantisers over every value but -32768, every QP, both roundings.
    std::mt19937 rng(3);
    // The value -32768 is replaced because the forms are known to differ on it; every other 16-bit
    // value can come up.
    auto anyValue = [&rng]()
    {
        const int16_t v = int16_t(rng());
        return v == -32768 ? int16_t(32767) : v;
    };
    for (uint32_t qp = 0; qp < 52; ++qp)
        for (uint32_t intra : {0u, 1u})
            for (int n = 0; n < 40; ++n)
            {
                // Odd cases draw from the whole 16-bit range, even ones from -2000..2000, so that
                // high QPs meet both zero and nonzero levels. Case 0 is the largest magnitude in
                // every position.
                Block8 x;
                for (size_t k = 0; k < x.size(); ++k)
                    x[k] = n % 2 ? anyValue() : int16_t(int(rng() % 4001) - 2000);
                if (n == 0)
                    x.fill(32767);
                Block8 a, b;
                uint32_t wa, wb;
                QelQuant8x8_C_(x.data(), 8, a.data(), 8, qp, intra, &wa);
                QelQuant8x8_SSE2_(x.data(), 8, b.data(), 8, qp, intra, &wb);
                ASSERT_EQ(a, b);
                ASSERT_EQ(wa, wb);
                // A 4x4 block at stride 8 lies within the first 32 values. Comparing all 32 also
                // covers the gaps between its rows, which hold equal levels from the 8x8 calls
                // above, so a form that writes past its four columns is caught. The 8x8 calls must
                // therefore come first.
                QelQuant4x4_C_(x.data(), 8, a.data(), 8, qp, intra, &wa);
                QelQuant4x4_SSE2_(x.data(), 8, b.data(), 8, qp, intra, &wb);
                ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(int16_t) * 32));
                ASSERT_EQ(wa, wb);
                // The offset of one value and the stride of 5 give rows without 16-byte alignment,
                // which the vector form must accept.
                QelQuant4x4Dc_C_(x.data() + 1, 5, a.data(), 4, qp, &wa);
                QelQuant4x4Dc_SSE2_(x.data() + 1, 5, b.data(), 4, qp, &wb);
                ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(int16_t) * 16));
                ASSERT_EQ(wa, wb);
                QelQuant2x2Dc_C_(x.data() + 3, a.data(), qp, intra, &wa);
                QelQuant2x2Dc_SSE2_(x.data() + 3, b.data(), qp, intra, &wb);
                ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(int16_t) * 4));
                ASSERT_EQ(wa, wb);
            }
    // Macroblock kernels on residual macroblocks (flags cleared first, as a
    // caller of the plain chroma kernel does when it needs them clear).
    const auto luma = Residuals<256>(4, 200);
    const auto chroma = Residuals<128>(5, 200);
    for (size_t n = 0; n < luma.size(); ++n)
    {
        // There are 207 macroblocks, and the rounding changes after each 52, so every QP is run
        // with both roundings.
        const uint32_t qp = uint32_t(n % 52), intra = uint32_t(n / 52 % 2);
        auto a = luma[n], b = luma[n];
        // The two presets have no bit in common, so equal patterns afterwards show that both
        // kernels wrote every bit.
        uint8_t ca = 0x55, cb = 0xaa;
        QelTransQuantLuma_C_(a.data(), qp, intra, &ca);
        QelTransQuantLuma_SSE2_(b.data(), qp, intra, &cb);
        ASSERT_EQ(a, b);
        ASSERT_EQ(ca, cb);
        auto c = chroma[n], d = chroma[n];
        uint8_t f[4] = {0, 0, 0, 0};
        QelTransQuantChroma_C_(c.data(), qp, intra, &f[0], &f[1]);
        QelTransQuantChroma_SSE2_(d.data(), qp, intra, &f[2], &f[3]);
        ASSERT_EQ(c, d);
        ASSERT_EQ(f[0], f[2]);
        ASSERT_EQ(f[1], f[3]);
        // Chroma DC levels of the macroblock, dropped by both forms alike.
        int16_t dc[2][8];
        // Taking the levels % 3 leaves -2..2, which lands on both sides of the dropping rule.
        // Every fourth macroblock uses its levels unchanged. Index 16 * k is the first coefficient
        // of block k.
        for (int k = 0; k < 8; ++k)
            dc[0][k] = dc[1][k] = int16_t(n % 4 ? c[16 * k] % 3 : c[16 * k]);
        uint8_t flags[2] = {9, 9};
        QelZeroCoefChroma_C_(dc[0], &flags[0]);
        QelZeroCoefChroma_SSE2_(dc[1], &flags[1]);
        ASSERT_EQ(0, memcmp(dc[0], dc[1], sizeof(dc[0])));
        ASSERT_EQ(flags[0], flags[1]);
    }
}

// The macroblock kernels are the single-block kernels over the stated
// layouts, with the pattern and flags the levels call for.
TEST(QelFwdTrans, MacroblockLayouts)
{
    const auto luma = Residuals<256>(6, 30);
    for (size_t n = 0; n < luma.size(); ++n)
    {
        // 7 and 52 have no common factor, so the 37 macroblocks get 37 different QPs.
        const uint32_t qp = uint32_t(7 * n % 52);
        auto mb = luma[n];
        uint8_t cbp = 0xff;
        QelTransQuantLuma_C_(mb.data(), qp, 0, &cbp);
        uint8_t expected = 0;
        for (int k = 0; k < 16; ++k)
        {
            // The macroblock is four 8x8 blocks of 64 values, each stored with stride 8 and
            // holding four 4x4 blocks. For k = 7 the offset is 64 + 32 + 4 = 100: the second 8x8
            // block, lower right quarter.
            const size_t at = 64 * (k >> 2) + 32 * ((k >> 1) & 1) + 4 * (k & 1);
            Block4 block, out;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    block[4 * i + j] = luma[n][at + 8 * i + j];
            uint32_t word;
            QelTrans4x4_C_(block.data(), 4, block.data(), 4);
            QelQuant4x4_C_(block.data(), 4, out.data(), 4, qp, 0, &word);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_EQ(out[4 * i + j], mb[at + 8 * i + j]) << k;
            // One pattern bit serves an 8x8 block, so a nonzero word in any of its four 4x4 blocks
            // sets it.
            if (word != 0)
                expected |= uint8_t(1 << (k >> 2));
        }
        EXPECT_EQ(expected, cbp);
    }
    // Chroma: an AC level in Cr's third block alone raises Cr's flag only.
    for (const Quantisers* f : kForms)
    {
        // Blocks of 16 values: 0 to 3 are Cb and 4 to 7 are Cr, so block 6 is the third of Cr.
        int16_t residual[128] = {};
        for (int i = 0; i < 4; ++i)
            residual[16 * 6 + 4 * i] = 40; // one column: DC and AC levels
        // Cleared beforehand because the plain kernel leaves a flag alone when there is nothing to
        // raise.
        uint8_t cb = 0, cr = 0;
        f->chroma(residual, 10, 1, &cb, &cr);
        EXPECT_EQ(0, cb) << f->name;
        EXPECT_EQ(2, cr) << f->name;
    }
}

TEST(QelFwdTrans, DcTransformsAndHelpers)
{
    // Hadamard of a DC plane: a constant c gives 8c at (0,0) (16c halved).
    Block4 dc;
    dc.fill(3);
    QelTrans4x4Dc_(dc.data(), 4, dc.data(), 4);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(k == 0 ? 24 : 0, dc[k]);
    // In raster order the outputs are the sum 10, the column difference 1 - 2 + 3 - 4 = -2, the
    // row difference 1 + 2 - 3 - 4 = -4 and the diagonal one 1 - 2 - 3 + 4 = 0.
    const int16_t c[4] = {1, 2, 3, 4};
    int16_t d[4];
    QelTrans2x2Dc_(c, d);
    EXPECT_EQ((std::array<int16_t, 4>{10, -2, -4, 0}),
              (std::array<int16_t, 4>{d[0], d[1], d[2], d[3]}));

    // The helpers are transform then quantiser, in place or not.
    for (const Block4& x : Residuals<16>(7, 50))
    {
        // The expected levels come from calling the two plain kernels one after the other. The
        // helper with a trailing underscore writes to a separate block, the one without overwrites
        // its input, hence the copy in inPlace.
        Block4 t, expected, out, inPlace = x;
        uint32_t we, wo, wi;
        QelTrans4x4_C_(x.data(), 4, t.data(), 4);
        QelQuant4x4_C_(t.data(), 4, expected.data(), 4, 26, 1, &we);
        QelTransQuant4x4_(x.data(), 4, out.data(), 4, 26, 1, &wo);
        QelTransQuant4x4(inPlace.data(), 4, 26, 1, &wi);
        EXPECT_EQ(expected, out);
        EXPECT_EQ(expected, inPlace);
        EXPECT_EQ(we, wo);
        EXPECT_EQ(we, wi);

        QelTrans4x4Dc_(x.data(), 4, t.data(), 4);
        QelQuant4x4Dc_C_(t.data(), 4, expected.data(), 4, 20, &we);
        // The copy now holds the levels of the previous check, so it is loaded from x again.
        inPlace = x;
        QelTransQuant4x4Dc(inPlace.data(), 4, 20, &wi);
        EXPECT_EQ(expected, inPlace);
        EXPECT_EQ(we, wi);

        int16_t two[4] = {x[0], x[1], x[2], x[3]}, t2[4], e2[4];
        QelTrans2x2Dc_(two, t2);
        QelQuant2x2Dc_C_(t2, e2, 20, 0, &we);
        QelTransQuant2x2Dc(two, 20, 0, &wi);
        EXPECT_EQ(0, memcmp(e2, two, sizeof(two)));
        EXPECT_EQ(we, wi);
    }
    // back() takes the single random block, which spans -255..255, rather than one of the seven
    // fixed ones.
    Block8 x8 = Residuals<64>(8, 1).back(), e8, o8;
    uint32_t w8e, w8o;
    QelTrans8x8_C_(x8.data(), 8, e8.data(), 8);
    QelQuant8x8_C_(e8.data(), 8, e8.data(), 8, 18, 0, &w8e);
    QelTransQuant8x8_(x8.data(), 8, o8.data(), 8, 18, 0, &w8o);
    EXPECT_EQ(e8, o8);
    EXPECT_EQ(w8e, w8o);

    // Only the pointers are compared; the buffers are left unset and their contents are not read.
    int16_t bufA[1], bufB[1];
    int16_t *a = bufA, *b = bufB;
    QelSwapPtrsInt16(&a, &b);
    EXPECT_EQ(bufB, a);
    EXPECT_EQ(bufA, b);
}

// Quantisation step of a QP: 0.625 x 2^(QP / 6) scaled by the sixth.
double Qstep(uint32_t qp)
{
    // The step doubles every six QPs: QP 28 gives 1.0 x 2^4 = 16 and QP 51 gives 0.875 x 2^8 =
    // 224.
    static const double base[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
    return base[qp % 6] * std::ldexp(1.0, int(qp / 6));
}

// RMS of the reconstruction error of a block.
template <size_t N> double Rms(const std::array<int16_t, N>& a, const std::array<int16_t, N>& b)
{
    double sum = 0;
    for (size_t k = 0; k < N; ++k)
        sum += double(a[k] - b[k]) * double(a[k] - b[k]);
    return std::sqrt(sum / N);
}

TEST(QelFwdTrans, RoundTripThroughTheDecoderKernels)
{
    const auto blocks4 = Residuals<16>(9, 300);
    const auto blocks8 = Residuals<64>(10, 300);
    for (uint32_t qp = 0; qp < 52; ++qp)
        for (uint32_t intra : {0u, 1u})
        {
            SCOPED_TRACE(testing::Message() << "QP " << qp << " intra " << intra);
            // Reconstructed samples are whole numbers, so the error does not shrink along with a
            // step below 1. The floor of 1.0 takes effect for QP 0 to 3 only, since the step at QP
            // 4 is exactly 1.
            const double bound = std::max(Qstep(qp), 1.0);
            for (const Block4& x : blocks4)
            {
                Block4 levels, back;
                uint32_t word;
                QelTransQuant4x4_(x.data(), 4, levels.data(), 4, qp, intra, &word);
                QelDequantInvTrans4x4_(levels.data(), 4, back.data(), 4, qp, QelInvTrans4x4_C_);
                ASSERT_LE(Rms(x, back), bound);
            }
            for (const Block8& x : blocks8)
            {
                Block8 levels, back;
                uint32_t word;
                QelTransQuant8x8_(x.data(), 8, levels.data(), 8, qp, intra, &word);
                // For 8x8 the scaling and the inverse transform are separate calls, the second one
                // in place; the 4x4 path above does both in one and takes the inverse kernel as an
                // argument.
                QelDequant8x8_C_(levels.data(), 8, back.data(), 8, qp);
                QelInvTrans8x8_C_(back.data(), 8, back.data(), 8);
                ASSERT_LE(Rms(x, back), bound);
            }
        }
}

// The Intra_16x16 and chroma paths: AC levels of each 4x4 block, DC levels
// through the Hadamard transforms, back through the decoder's DC paths.
TEST(QelFwdTrans, RoundTripOfTheDcPaths)
{
    std::mt19937 rng(11);
    for (uint32_t qp = 0; qp < 52; ++qp)
        for (int n = 0; n < 20; ++n)
        {
            SCOPED_TRACE(testing::Message() << "QP " << qp << " case " << n);
            // Odd cases span -255..255 and even ones -31..31, where at high QPs few levels are
            // left.
            const int range = n % 2 ? 511 : 63;
            std::array<int16_t, 256> x;
            for (auto& v : x)
                v = int16_t(int(rng() % range) - range / 2);
            // 16x16 residual, raster layout with stride 16.
            std::array<int16_t, 256> coef;
            int16_t dcIn[16], dcLevels[16], dcBack[16];
            for (int b = 0; b < 16; ++b)
            {
                // Block b sits at row b / 4 and column b % 4 of the 16x16 area; four rows of
                // stride 16 make 64. Block 6 starts at 64 + 8 = 72.
                int16_t* c = coef.data() + (b / 4) * 64 + (b % 4) * 4;
                QelTrans4x4_C_(x.data() + (b / 4) * 64 + (b % 4) * 4, 16, c, 16);
                // The DC has to be saved before the quantiser below, which works in place and
                // would replace it with a level. The sixteen values form a 4x4 plane in the raster
                // order of the blocks.
                dcIn[b] = c[0];
                uint32_t word;
                QelQuant4x4_C_(c, 16, c, 16, qp, 1, &word);
            }
            uint32_t word;
            QelTransQuant4x4Dc_(dcIn, 4, dcLevels, 4, qp, &word);
            QelDequantInvTrans4x4Dc_(dcLevels, 4, dcBack, 4, qp);
            std::array<int16_t, 256> back;
            for (int b = 0; b < 16; ++b)
            {
                const size_t at = (b / 4) * 64 + (b % 4) * 4;
                // The DC is handed over separately, already scaled by the DC path, so only the AC
                // levels in coef still need scaling with this QP.
                QelDequantInvTrans4x4NoDcDequant_(coef.data() + at, 16, back.data() + at, 16, qp,
                                                  dcBack[b], QelInvTrans4x4_C_);
            }
            ASSERT_LE(Rms(x, back), std::max(Qstep(qp), 1.0));

            // One chroma component: four 4x4 blocks of stride 4.
            std::array<int16_t, 64> cx, ccoef, cback;
            for (auto& v : cx)
                v = int16_t(int(rng() % range) - range / 2);
            int16_t cdc[4], cdcBack[4];
            for (int b = 0; b < 4; ++b)
            {
                int16_t* c = ccoef.data() + 16 * b;
                QelTrans4x4_C_(cx.data() + 16 * b, 4, c, 4);
                cdc[b] = c[0];
                QelQuant4x4_C_(c, 4, c, 4, qp, 1, &word);
            }
            // Works in place: cdc holds the four block DCs on entry and their levels afterwards,
            // which the next call turns back into DCs for the four blocks.
            QelTransQuant2x2Dc(cdc, qp, 1, &word);
            QelDequantInvTrans2x2Dc_(cdc, cdcBack, qp);
            for (int b = 0; b < 4; ++b)
                QelDequantInvTrans4x4NoDcDequant_(ccoef.data() + 16 * b, 4, cback.data() + 16 * b,
                                                  4, qp, cdcBack[b], QelInvTrans4x4_C_);
            ASSERT_LE(Rms(cx, cback), std::max(Qstep(qp), 1.0));
        }
}

} // namespace
