// Weighted prediction: the sample formula on known values, the plain and
// vector forms over every weight, offset and denominator a stream can carry,
// and the macroblock walk that weights only the quadrants whose reference
// index has weights.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelWeightedPred.h"

namespace
{

// Hands each test a table of zero denominators, weights, offsets and flags, so a test sets only
// the entries it uses. A weight left at 0 is not neutral: it scales the sample to 0, leaving just
// the offset.
QelPredWeightTable Table()
{
    QelPredWeightTable t;
    memset(&t, 0, sizeof t);
    return t;
}

class QelWeightedPredTest : public ::testing::Test
{
  protected:
    // Runs once before the suite's first test rather than per test. The last test relies on it, as
    // it reads the function pointers without initialising anything itself.
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264CodecCommonInitialize()); }
    static void TearDownTestSuite() { QelH264CodecCommonUninitialize(); }
};

} // namespace

TEST_F(QelWeightedPredTest, SampleFormulaOnKnownValues)
{
    struct Case
    {
        uint16_t denom;
        int16_t weight, offset;
        uint8_t in, out;
    };
    // The cases cover rounding, negative weights and clipping at both ends. For example {7, -128,
    // 127, 255, 0}: (255 * -128 + 64) >> 7 is -255, plus 127 is -128, clipped to 0. With
    // denominator 0 there is no rounding term: 100 * 2 - 10 = 190.
    const Case cases[] = {
        {0, 1, 0, 100, 100},   {0, 1, 0, 255, 255},  {0, 2, -10, 100, 190},
        {6, 64, 0, 77, 77},    {6, 64, 0, 255, 255}, {6, 32, 0, 77, 39}, // (77 * 32 + 32) >> 6
        {6, 32, 0, 1, 1},      {6, 32, 0, 255, 128}, {7, -128, 127, 255, 0},
        {0, 2, 127, 200, 255}, {3, 5, -128, 10, 0},  {1, 3, 0, 5, 8}, // (15 + 1) >> 1
    };
    for (const Case& c : cases)
    {
        QelPredWeightTable t = Table();
        t.luma_log2_weight_denom = c.denom;
        t.chroma_log2_weight_denom = c.denom;
        // Only entry 3 is filled. A form that read another entry would find weight 0 and offset 0
        // and give 0, which fails wherever the expected sample is not 0. No flag is set: the block
        // functions are expected to weight regardless, and the flags matter to QelWpApply_.
        t.luma_weight_l0[3] = c.weight;
        t.luma_offset_l0[3] = c.offset;
        t.chroma_weight_l0[3][0] = t.chroma_weight_l0[3][1] = c.weight;
        t.chroma_offset_l0[3][0] = t.chroma_offset_l0[3][1] = c.offset;
        for (QelWpLumaFn luma : {QelWpGetLumaPred_C_, QelWpGetLumaPred_SSE2_})
        {
            // Eight rows of 11 bytes for a block 8 wide: the last three bytes of each row lie
            // outside the block and must keep the input value, so a store that runs past the row's
            // end shows up when the weighted value differs.
            std::vector<uint8_t> block(8 * 11, c.in);
            luma(&t, 3, block.data(), 11);
            for (size_t i = 0; i < block.size(); ++i)
                ASSERT_EQ(i % 11 < 8 ? c.out : c.in, block[i])
                    << "denom " << c.denom << " weight " << c.weight << " in " << int(c.in);
        }
        for (QelWpChromaFn chroma : {QelWpGetChromaPred_C_, QelWpGetChromaPred_SSE_})
        {
            // The same guard for chroma, with one spare byte after each row of four.
            std::vector<uint8_t> cb(4 * 5, c.in), cr(4 * 5, c.in);
            chroma(&t, 3, cb.data(), cr.data(), 5);
            for (size_t i = 0; i < cb.size(); ++i)
            {
                ASSERT_EQ(i % 5 < 4 ? c.out : c.in, cb[i]) << "denom " << c.denom;
                ASSERT_EQ(i % 5 < 4 ? c.out : c.in, cr[i]) << "denom " << c.denom;
            }
        }
    }
}

// Every weight and every denominator with every sample value; every offset
// in full runs, a spread of them (both ends included) otherwise.
TEST_F(QelWeightedPredTest, PlainAndVectorFormsAgreeOverTheWholeRange)
{
    const int offsetStep = std::getenv("QEL_FULL_TESTS") ? 1 : 17;
    std::vector<int> offsets;
    for (int o = -128; o <= 127; o += offsetStep)
        offsets.push_back(o);
    // Keeps the upper end in the list whatever the step. A step of 17 already lands on it (-128 +
    // 15 * 17 = 127), and the duplicate merely repeats a case.
    offsets.push_back(127);
    // 256 sample values as four 8x8 luma blocks, or sixteen 4x4 chroma pairs.
    uint8_t samples[256];
    // 97 is odd, so its multiples modulo 256 do not repeat before i reaches 256.
    for (int i = 0; i < 256; ++i)
        samples[i] = uint8_t(i * 97); // every value once, not in order
    QelPredWeightTable t = Table();
    for (uint16_t d = 0; d <= 7; ++d)
        for (int w = -128; w <= 127; ++w)
            for (const int o : offsets)
            {
                t.luma_log2_weight_denom = t.chroma_log2_weight_denom = d;
                t.luma_weight_l0[0] = int16_t(w);
                t.luma_offset_l0[0] = int16_t(o);
                t.chroma_weight_l0[0][0] = int16_t(w);
                t.chroma_offset_l0[0][0] = int16_t(o);
                // -1 - w mirrors the range onto itself (-128 becomes 127) and never equals w, so
                // Cb and Cr always carry different weights and offsets. Mixing up the two planes'
                // parameters therefore shows.
                t.chroma_weight_l0[0][1] = int16_t(-1 - w);
                t.chroma_offset_l0[0][1] = int16_t(-1 - o);
                uint8_t plain[256], vector[256];
                memcpy(plain, samples, 256);
                memcpy(vector, samples, 256);
                for (int b = 0; b < 4; ++b)
                {
                    QelWpGetLumaPred_C_(&t, 0, plain + 64 * b, 8);
                    QelWpGetLumaPred_SSE2_(&t, 0, vector + 64 * b, 8);
                }
                ASSERT_EQ(0, memcmp(plain, vector, 256))
                    << "luma d " << d << " w " << w << " o " << o;
                // The luma calls weighted both arrays in place, so the samples are restored before
                // the chroma pass.
                memcpy(plain, samples, 256);
                memcpy(vector, samples, 256);
                // Each call takes 32 bytes, 16 as a packed Cb block and the next 16 as Cr, so
                // eight calls use up all 256 samples.
                for (int b = 0; b < 8; ++b)
                {
                    QelWpGetChromaPred_C_(&t, 0, plain + 32 * b, plain + 32 * b + 16, 4);
                    QelWpGetChromaPred_SSE_(&t, 0, vector + 32 * b, vector + 32 * b + 16, 4);
                }
                ASSERT_EQ(0, memcmp(plain, vector, 256))
                    << "chroma d " << d << " w " << w << " o " << o;
            }
}

namespace
{

// A macroblock prediction in its slice-buffer shape, every sample 100.
struct Prediction
{
    Prediction()
    {
        memset(y, 100, sizeof y);
        memset(u, 100, sizeof u);
        memset(v, 100, sizeof v);
    }
    uint8_t y[256], u[64], v[64];
    // Whether any sample of the quadrant's block differs from 100.
    bool LumaChanged(int q) const { return Changed(y, 16, 8, q); }
    bool ChromaChanged(int q) const { return Changed(u, 8, 4, q) && Changed(v, 8, 4, q); }
    // Bit 1 of q picks the lower half and bit 0 the right half. For luma, quadrant 3 starts at 8 *
    // 16 + 8 = 136.
    static bool Changed(const uint8_t* plane, int pitch, int size, int q)
    {
        bool changed = false;
        for (int r = 0; r < size; ++r)
            for (int c = 0; c < size; ++c)
                changed |= plane[(size * (q >> 1) + r) * pitch + size * (q & 1) + c] != 100;
        return changed;
    }
};

} // namespace

TEST_F(QelWeightedPredTest, MacroblockWeightsOnlyQuadrantsWithWeights)
{
    // refIdx holds one reference index per quadrant; luma and chroma say which quadrants are
    // expected to change.
    struct Case
    {
        const char* name;
        int8_t refIdx[4];
        uint8_t lumaFlag1, chromaFlag1;
        bool luma[4], chroma[4];
    };
    // Reference 1 carries the weights; the others have none.
    const Case cases[] = {
        {"P_8x8 with 0 1 0 2", {0, 1, 0, 2}, 1, 1, {0, 1, 0, 0}, {0, 1, 0, 0}},
        {"chroma weights only", {1, 1, 1, 1}, 0, 1, {0, 0, 0, 0}, {1, 1, 1, 1}},
        {"luma weights only", {1, 0, 0, 1}, 1, 0, {1, 0, 0, 1}, {0, 0, 0, 0}},
        {"no weights", {0, 0, 2, 2}, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Indices outside the table weight nothing and read nothing.
        {"indices out of the table", {-1, 16, -128, 1}, 1, 1, {0, 0, 0, 1}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases)
    {
        QelPredWeightTable t = Table();
        t.luma_log2_weight_denom = t.chroma_log2_weight_denom = 1;
        // Weight 2 over denominator 1 is the identity, (100 * 2 + 1) >> 1 = 100, so any change in
        // a quadrant comes from entry 1.
        for (int r = 0; r < 16; ++r)
        {
            t.luma_weight_l0[r] = 2;
            t.chroma_weight_l0[r][0] = t.chroma_weight_l0[r][1] = 2;
        }
        // Entry 1 gets its weights and offsets in every case, even with its flag clear. In "chroma
        // weights only" the luma stays at 100 only if the flag is respected.
        t.luma_weight_l0_flag[1] = c.lumaFlag1;
        t.luma_weight_l0[1] = 3;
        t.luma_offset_l0[1] = 5;
        t.chroma_weight_l0_flag[1] = c.chromaFlag1;
        t.chroma_weight_l0[1][0] = 1;
        t.chroma_weight_l0[1][1] = 2;
        t.chroma_offset_l0[1][0] = 7;
        t.chroma_offset_l0[1][1] = -3;
        // Built afresh for each case because the weighting works in place.
        Prediction p;
        QelWpApply_(&t, c.refIdx, p.y, 16, p.u, p.v, 8);
        for (int q = 0; q < 4; ++q)
        {
            EXPECT_EQ(c.luma[q], p.LumaChanged(q)) << c.name << " quadrant " << q;
            EXPECT_EQ(c.chroma[q], p.ChromaChanged(q)) << c.name << " quadrant " << q;
        }
        // The weighted values: luma (100 * 3 + 1) >> 1 + 5, Cb (100 + 1) >> 1
        // + 7, Cr (200 + 1) >> 1 - 3.
        for (int q = 0; q < 4; ++q)
        {
            if (c.luma[q])
            {
                // Checks the top right sample of the quadrant; the chroma checks below take the
                // bottom left one.
                EXPECT_EQ(155, p.y[(8 * (q >> 1)) * 16 + 8 * (q & 1) + 7]) << c.name;
            }
            if (c.chroma[q])
            {
                EXPECT_EQ(57, p.u[(4 * (q >> 1) + 3) * 8 + 4 * (q & 1)]) << c.name;
                EXPECT_EQ(97, p.v[(4 * (q >> 1) + 3) * 8 + 4 * (q & 1)]) << c.name;
            }
        }
    }
}

TEST_F(QelWeightedPredTest, InitialisationInstallsTheVectorForms)
{
    // The cast turns the function name into a pointer of the type that load() returns, so both
    // sides compare as the same type.
    EXPECT_EQ(QelWpLumaFn(QelWpGetLumaPred_SSE2_), wpGetLumaPred.load());
    EXPECT_EQ(QelWpChromaFn(QelWpGetChromaPred_SSE_), wpGetChromaPred.load());
    QelPredWeightTable t = Table();
    // The denominators stay 0, so the results are plain products: 10 * 2 = 20 and 10 * 3 = 30.
    t.luma_weight_l0[0] = 2;
    t.chroma_weight_l0[0][0] = t.chroma_weight_l0[0][1] = 3;
    uint8_t y[64], cb[16], cr[16];
    memset(y, 10, sizeof y);
    memset(cb, 10, sizeof cb);
    memset(cr, 10, sizeof cr);
    QelWpGetLumaPred_AUTO_(&t, 0, y, 8);
    QelWpGetChromaPred_AUTO_(&t, 0, cb, cr, 4);
    // The last luma and Cb samples and the first Cr sample stand for their blocks.
    EXPECT_EQ(20, y[63]);
    EXPECT_EQ(30, cb[15]);
    EXPECT_EQ(30, cr[0]);
}
