// Reconstruction against the decoder's residual path (the same scaling and
// inverse-transform kernels, called the way the decoder's macroblock
// reconstruction calls them, which matches FFmpeg bit for bit) for random
// levels at every QP (dense, and sparse as coded macroblocks are), both
// transform sizes and chroma, with each 4x4 kernel;
// the fixed cases of the dequantisers; the whole path with and without
// reconstruction; and the rate-distortion cost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "QelH264EncTestUtil.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelLevelPrediction.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"

namespace
{

using namespace qel_enc_test;

// Output buffers of one reconstruction, with strides unlike the slice's.
struct Outputs
{
    // The six strides all differ, so a mixed-up pair puts values in the wrong place and the
    // comparisons notice. Each exceeds its block width of 16 or 8, which leaves spare columns
    // after every row.
    static constexpr uint32_t kDqY = 20, kDqC = 11, kResY = 24, kResC = 9, kRecY = 40, kRecC = 17;
    int16_t dqY[16 * kDqY], dqCb[8 * kDqC], dqCr[8 * kDqC];
    int16_t resY[16 * kResY], resCb[8 * kResC], resCr[8 * kResC];
    uint8_t recY[16 * kRecY], recCb[8 * kRecC], recCr[8 * kRecC];
    // Filling the whole object, spare columns included, lets two Outputs be compared with a single
    // memcmp. A write beyond the block width by only one of them then shows up as a difference.
    Outputs() { memset(this, 0x5a, sizeof(*this)); }
    // The dequantised values and the residue go to separate buffers here, so both can be inspected
    // after the call. ZeroLevelsIntoOneBuffer covers the case where they share one.
    void Recon(QelH264EncSlice* s, uint32_t qpY, uint32_t qpC, uint8_t t8, uint8_t addResPred)
    {
        QelRecon_(dqY, dqCb, dqCr, kDqY, kDqC, resY, resCb, resCr, kResY, kResC, recY, recCb, recCr,
                  kRecY, kRecC, s, qpY, qpC, t8, addResPred);
    }
    // The same qp serves luma and chroma, the intra flag is 0 and zeroing is 1. The source planes
    // are read with strides 16 and 8. EqualsItsSteps makes the call directly because it varies
    // those arguments.
    void TransQuantRecon(const Macroblock& src, QelH264EncSlice* s, uint32_t qp, uint8_t t8,
                         uint8_t reconstruct)
    {
        QelTransQuantRecon_(src.y, src.cb, src.cr, 16, 8, dqY, dqCb, dqCr, kDqY, kDqC, resY, resCb,
                            resCr, kResY, kResC, recY, recCb, recCr, kRecY, kRecC, s, qp, qp, 0,
                            &t8, 1, reconstruct);
    }
};

// The decoder's residual path on the slice's levels: luma in a 16x16 array,
// chroma in 8x8 arrays, each scaled and inverse-transformed in place.
struct DecoderPath
{
    // Strides are 16 for luma and 8 for chroma, without spare columns. The arrays hold levels
    // first, then scaled values, then the residue, because each step overwrites its input.
    int16_t y[256], u[64], v[64];
    uint8_t recY[256], recU[64], recV[64];

    // The constructor does all the work, so a finished object holds the final residue in y, u and
    // v and the samples in recY, recU and recV. The slice is only read.
    DecoderPath(const QelH264EncSlice& s, uint32_t qpY, uint32_t qpC, bool t8,
                QelBlockInvTransFn kernel, bool addResPred)
    {
        const QelSlice& c = s.core;
        // Each coefEncY[b] is one 8x8 quadrant in raster order, spread here over the 16x16 array.
        // For b = 3 and i = 10 the row is 8 + 1 = 9 and the column 8 + 2 = 10, index 154.
        for (int b = 0; b < 4; b++)
            for (int i = 0; i < 64; i++)
                y[(8 * (b >> 1) + i / 8) * 16 + 8 * (b & 1) + i % 8] = c.coefEncY[b][i];
        for (int q = 0; q < 4; q++)
        {
            // Top left of quadrant q: q = 2 gives 128, which is row 8, column 0. Only the 8x8
            // transform uses it, since the 4x4 blocks are located through the offset table.
            int16_t* quad = y + 16 * 8 * (q / 2) + 8 * (q % 2);
            if (t8)
                QelDequantInvTrans8x8_AUTO_(quad, 16, quad, 16, qpY);
            else
                for (int b = 4 * q; b < 4 * q + 4; b++)
                {
                    int16_t* blk = y + 16 * QelTblOffsetBlk[b].y + QelTblOffsetBlk[b].x;
                    // Scaling has to come before the inverse transform, and both work in place on
                    // the same 16-wide array.
                    QelDequant4x4_AUTO_(blk, 16, blk, 16, qpY);
                    kernel(blk, 16, blk, 16);
                }
        }
        // Chroma goes through the 4x4 kernel whichever luma transform size is chosen.
        Chroma(c.coefEncU, s.dcCb, u, qpC, kernel);
        Chroma(c.coefEncV, s.dcCr, v, qpC, kernel);
        // Residual prediction is added after the inverse transform and before the clip. y, u and v
        // then hold the sum, which is what the encoder's residue buffers are compared with.
        if (addResPred)
        {
            for (int i = 0; i < 256; i++)
                y[i] = int16_t(y[i] + c.resPredY[i]);
            for (int i = 0; i < 64; i++)
            {
                u[i] = int16_t(u[i] + c.resPredU[i]);
                v[i] = int16_t(v[i] + c.resPredV[i]);
            }
        }
        Clip(c.predY, y, recY, 256);
        Clip(c.predU, u, recU, 64);
        Clip(c.predV, v, recV, 64);
    }
    static void Chroma(const int16_t (*lev)[16], const int16_t* dc, int16_t* out, uint32_t qp,
                       QelBlockInvTransFn kernel)
    {
        int16_t scaled[4];
        // The four DCs are scaled together by their own 2x2 transform, giving one finished DC for
        // each 4x4 block.
        QelDequantInvTrans2x2Dc_(dc, scaled, qp);
        for (int k = 0; k < 4; k++)
        {
            // The four blocks lie in raster order in the 8x8 array: k = 3 starts at 32 + 4 = 36,
            // row 4, column 4.
            int16_t* blk = out + 8 * 4 * (k / 2) + 4 * (k % 2);
            for (int i = 0; i < 16; i++)
                blk[(i / 4) * 8 + i % 4] = lev[k][i];
            QelDequant4x4_AUTO_(blk, 8, blk, 8, qp);
            // The DC must be put in after the dequantiser has run, or it would be scaled twice. It
            // also replaces whatever level stood at lev[k][0], so that place has no effect on the
            // result.
            blk[0] = scaled[k];
            kernel(blk, 8, blk, 8);
        }
    }
    static void Clip(const uint8_t* pred, const int16_t* res, uint8_t* rec, int n)
    {
        // The sum is formed as int, so it can leave the 8-bit range before it is clamped: 250 + 10
        // becomes 255 and 3 - 10 becomes 0.
        for (int i = 0; i < n; i++)
            rec[i] = uint8_t(std::clamp(pred[i] + res[i], 0, 255));
    }
};

::testing::AssertionResult SameAsDecoder(const Outputs& o, const DecoderPath& d)
{
    // Only the 16x16 and 8x8 areas are compared, each side with its own stride; the spare columns
    // are not looked at. The first mismatch ends the check and is reported as column, row.
    // Dequantised values are left to SameDequantised, because DecoderPath has overwritten its own
    // by now.
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
        {
            if (o.resY[r * Outputs::kResY + c] != d.y[r * 16 + c])
                return ::testing::AssertionFailure() << "luma residue at " << c << "," << r;
            if (o.recY[r * Outputs::kRecY + c] != d.recY[r * 16 + c])
                return ::testing::AssertionFailure() << "luma sample at " << c << "," << r;
        }
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
            if (o.resCb[r * Outputs::kResC + c] != d.u[r * 8 + c] ||
                o.resCr[r * Outputs::kResC + c] != d.v[r * 8 + c] ||
                o.recCb[r * Outputs::kRecC + c] != d.recU[r * 8 + c] ||
                o.recCr[r * Outputs::kRecC + c] != d.recV[r * 8 + c])
                return ::testing::AssertionFailure() << "chroma at " << c << "," << r;
    return ::testing::AssertionSuccess();
}

// The 4x4 luma levels scaled as the decoder's dequantiser scales them.
::testing::AssertionResult SameDequantised(const Outputs& o, const QelH264EncSlice& s, uint32_t qp)
{
    for (int b = 0; b < 16; b++)
    {
        int16_t want[16];
        // Block b is part b & 3 of quadrant b >> 2, read with the quadrant's stride of 8 and
        // written tightly with stride 4. The plain C dequantiser is the reference here, whichever
        // width the encoder uses.
        QelDequant4x4_C_(s.core.coefEncY[b >> 2] + tblOffsetRes[b & 3], 8, want, 4, qp);
        // The same block in the output, found by its sample position and the stride of the
        // dequantised luma buffer.
        const int16_t* got = o.dqY + QelTblOffsetBlk[b].y * Outputs::kDqY + QelTblOffsetBlk[b].x;
        for (int i = 0; i < 16; i++)
            if (got[(i / 4) * Outputs::kDqY + i % 4] != want[i])
                return ::testing::AssertionFailure() << "block " << b << " value " << i;
    }
    return ::testing::AssertionSuccess();
}

// Levels as streams carry them: mostly zero, small, now and then large.
int16_t RandomLevel(std::mt19937& rng)
{
    // Of 16 equally likely kinds, ten give zero, five a level from -20 to 20 and one a level from
    // -2047 to 2047. The remainder is taken while the number is still unsigned, so the cast to int
    // cannot make it negative.
    const int kind = int(rng() % 16);
    if (kind < 10)
        return 0;
    if (kind < 15)
        return int16_t(int(rng() % 41) - 20);
    return int16_t(int(rng() % 4095) - 2047);
}

// Fills everything Recon reads besides its arguments and the kernel: levels, chroma DCs,
// prediction samples and residual prediction. Tests that want no levels call this first and
// ClearLevels afterwards, which keeps the random predictions.
void RandomLevels(std::mt19937& rng, QelH264EncSlice* s)
{
    QelSlice& c = s->core;
    for (auto& b : c.coefEncY)
        for (auto& v : b)
            v = RandomLevel(rng);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 16; i++)
        {
            c.coefEncU[k][i] = RandomLevel(rng);
            c.coefEncV[k][i] = RandomLevel(rng);
        }
    for (int k = 0; k < 4; k++)
    {
        s->dcCb[k] = RandomLevel(rng);
        s->dcCr[k] = RandomLevel(rng);
    }
    // The loop variable is a pointer, so the plane's size comes from comparing it with predY: 256
    // samples for luma, 64 for chroma.
    for (auto* plane : {c.predY, c.predU, c.predV})
        for (size_t i = 0; i < (plane == c.predY ? 256u : 64u); i++)
            plane[i] = uint8_t(rng());
    // Values run from -510 to 510, twice the span of a difference of two 8-bit samples, so that
    // prediction plus residue often needs clipping.
    for (int i = 0; i < 256; i++)
        c.resPredY[i] = int16_t(int(rng() % 1021) - 510);
    for (int i = 0; i < 64; i++)
    {
        c.resPredU[i] = int16_t(int(rng() % 1021) - 510);
        c.resPredV[i] = int16_t(int(rng() % 1021) - 510);
    }
}

// As coded macroblocks mostly are: whole transform blocks without levels,
// chroma blocks with the DC alone (from zero to the largest levels), and the
// rest random.
void SparseLevels(std::mt19937& rng, QelH264EncSlice* s)
{
    // Starting from random levels also fills the predictions; the steps below then only take
    // levels away.
    RandomLevels(rng, s);
    QelSlice& c = s->core;
    // Each 4x4 part is cleared with probability 3/4. Part q = 3 starts at 32 + 4 = 36 in the
    // 8-wide quadrant, row 4, column 4.
    for (auto& b : c.coefEncY)
        for (int q = 0; q < 4; q++)
            if (rng() % 4 != 0) // a quarter of the 8x8 block: a 4x4 block
                for (int r = 0; r < 4; r++)
                    for (int i = 0; i < 4; i++)
                        b[(q >> 1) * 32 + (q & 1) * 4 + r * 8 + i] = 0;
    // lev points to rows of 16 levels, so sizeof lev[k] is the 32 bytes of one block and not the
    // size of a pointer.
    for (auto* lev : {c.coefEncU, c.coefEncV})
        for (int k = 0; k < 4; k++)
            if (rng() % 4 != 0)
                memset(lev[k], 0, sizeof lev[k]);
    // The DCs are drawn independently of the cleared blocks, so a block without other levels may
    // still have a DC, and a block with levels may have a DC of zero.
    const int16_t dcs[] = {0, 0, 1, -1, 3, -40, 2047, -2047};
    for (int k = 0; k < 4; k++)
    {
        s->dcCb[k] = dcs[rng() % 8];
        s->dcCr[k] = dcs[rng() % 8];
    }
}

// Every level of the macroblock zero: luma, chroma and the chroma DCs.
void ClearLevels(QelH264EncSlice* s)
{
    // Predictions and residual prediction stay as they are, so a reconstruction after this call
    // has a known result: prediction, plus residual prediction if asked for.
    QelSlice& c = s->core;
    memset(c.coefEncY, 0, sizeof(c.coefEncY));
    memset(c.coefEncU, 0, sizeof(c.coefEncU));
    memset(c.coefEncV, 0, sizeof(c.coefEncV));
    memset(s->dcCb, 0, sizeof s->dcCb);
    memset(s->dcCr, 0, sizeof s->dcCr);
}

struct KernelCase
{
    // Printed in failure messages only. The names contain spaces, which test names may not, so the
    // instantiation below builds those from the index.
    const char* name;
    QelBlockInvTransFn kernel;
};

class QelReconDecoder : public ::testing::TestWithParam<KernelCase>
{
};

// Both widths of the luma 4x4 form (the narrow one only where the processor
// has no AVX2), with every dequantised value and residue as well.
TEST_P(QelReconDecoder, EqualsTheDecodersResidualPath)
{
    for (bool wide : {true, false})
    {
        // The switch takes no slice or encoder, so it applies to every later call until it is set
        // again.
        QelH264EncoderUseWideTransQuantForTesting(wide);
        // Generator and slice are made anew for each width, so the wide and the narrow form get
        // the same sequence of inputs.
        std::mt19937 rng(99);
        auto slice = MakeSlice();
        slice->core.invTrans4x4Fn = GetParam().kernel;
        for (uint32_t qp = 0; qp < 52; qp++)
            for (int variant = 0; variant < 16; variant++)
            {
                // Bit 0 of variant picks the 8x8 transform, bit 1 residual prediction and bit 3
                // sparse levels; bit 2 only adds more draws and another chroma QP. Variant 13 is
                // 8x8, without residual prediction, sparse.
                const uint8_t t8 = variant & 1, addResPred = (variant >> 1) & 1;
                // 7 and 52 have no common factor, so for a fixed variant the chroma QP takes each
                // of the 52 values once while qp runs through its range. With qp 30 and variant 5
                // it is 215 % 52 = 7.
                const uint32_t qpC = (qp * 7 + uint32_t(variant)) % 52;
                if (variant & 8)
                    SparseLevels(rng, slice.get());
                else
                    RandomLevels(rng, slice.get());
                // Worked out before Recon runs, so the expected values come from the levels as
                // they were drawn.
                const DecoderPath expected(*slice, qp, qpC, t8, GetParam().kernel, addResPred);
                Outputs out;
                out.Recon(slice.get(), qp, qpC, t8, addResPred);
                ASSERT_TRUE(SameAsDecoder(out, expected))
                    << GetParam().name << " qp " << qp << " qpC " << qpC << " 8x8 " << int(t8)
                    << " residual prediction " << int(addResPred) << " wide " << wide;
                // The dequantised values are the layer's output too.
                if (!t8)
                {
                    // This reads the levels from the slice again after Recon, so it also depends
                    // on Recon leaving them unchanged.
                    ASSERT_TRUE(SameDequantised(out, *slice, qp))
                        << "qp " << qp << " wide " << wide;
                }
            }
    }
    // Puts the wide form back, since the setting would otherwise carry over into the tests that
    // follow.
    QelH264EncoderUseWideTransQuantForTesting(true);
}

INSTANTIATE_TEST_SUITE_P(Kernels, QelReconDecoder,
                         ::testing::Values(KernelCase{"SSE", QelInvTrans4x4_SSE_},
                                           KernelCase{"plain", QelInvTrans4x4_C_},
                                           KernelCase{"SSE columns first", QelInvTrans4x4_SSE_Err_},
                                           KernelCase{"plain columns first",
                                                      QelInvTrans4x4_C_Err_}),
                         [](const auto& info) { return "Kernel" + std::to_string(info.index); });

// Levels of real residues: the vector and plain 4x4 kernels differ only on
// intermediate values that quantised 8-bit residues never reach.
TEST(QelRecon, PlainAndVectorKernelsReconstructAlike)
{
    std::mt19937 rng(5);
    Macroblock src;
    auto slice = MakeSlice();
    // Each pair sets a vector kernel against the plain one of the same pass order; kernels of
    // different order are not compared with each other.
    const QelBlockInvTransFn pairs[2][2] = {{QelInvTrans4x4_SSE_, QelInvTrans4x4_C_},
                                            {QelInvTrans4x4_SSE_Err_, QelInvTrans4x4_C_Err_}};
    for (const auto& pair : pairs)
        for (uint32_t qp = 0; qp < 52; qp++)
        {
            Fill(rng, Range::Residue255, &src, slice.get());
            const uint8_t t8 = 0;
            // The residue must be in the slice before QelTransQuant_ runs, which turns it into the
            // levels that both reconstructions read.
            QelGetResidue_(src.y, src.cb, src.cr, 16, 8, slice.get(), 0);
            QelTransQuant_(slice.get(), qp, qp, 1, &t8, 0);
            Outputs a, b;
            // Recon takes its 4x4 kernel from the slice, so changing this pointer between the two
            // calls is the only difference between a and b.
            slice->core.invTrans4x4Fn = pair[0];
            a.Recon(slice.get(), qp, qp, 0, 0);
            slice->core.invTrans4x4Fn = pair[1];
            b.Recon(slice.get(), qp, qp, 0, 0);
            ASSERT_EQ(0, memcmp(&a, &b, sizeof(a))) << "qp " << qp;
        }
}

TEST(QelRecon, ZeroLevels)
{
    // With no levels, the residue must equal the residual prediction, or zero without it, and the
    // samples the clipped sum. The dequantised buffer must be zero in both cases, because residual
    // prediction belongs to the residue alone.
    for (uint8_t addResPred = 0; addResPred < 2; addResPred++)
    {
        std::mt19937 rng(3);
        auto slice = MakeSlice();
        RandomLevels(rng, slice.get());
        QelSlice& c = slice->core;
        ClearLevels(slice.get());
        Outputs o;
        o.Recon(slice.get(), 30, 29, 0, addResPred);
        for (int r = 0; r < 16; r++)
            for (int x = 0; x < 16; x++)
            {
                const int res = addResPred ? c.resPredY[r * 16 + x] : 0;
                ASSERT_EQ(0, o.dqY[r * Outputs::kDqY + x]);
                ASSERT_EQ(res, o.resY[r * Outputs::kResY + x]);
                ASSERT_EQ(std::clamp(c.predY[r * 16 + x] + res, 0, 255),
                          o.recY[r * Outputs::kRecY + x]);
            }
        for (int r = 0; r < 8; r++)
            for (int x = 0; x < 8; x++)
            {
                const int res = addResPred ? c.resPredV[r * 8 + x] : 0;
                ASSERT_EQ(0, o.dqCr[r * Outputs::kDqC + x]);
                ASSERT_EQ(res, o.resCr[r * Outputs::kResC + x]);
                ASSERT_EQ(std::clamp(c.predV[r * 8 + x] + res, 0, 255),
                          o.recCr[r * Outputs::kRecC + x]);
            }
    }
}

// The encoder's own call: one buffer for the dequantised values and the
// residue (as a single layer passes them), garbage beforehand, and no level
// anywhere: the buffers come out zero, the dequantised chroma DCs too, and
// the reconstruction is the prediction.
TEST(QelRecon, ZeroLevelsIntoOneBuffer)
{
    std::mt19937 rng(4);
    auto slice = MakeSlice();
    RandomLevels(rng, slice.get());
    QelSlice& c = slice->core;
    ClearLevels(slice.get());
    // Garbage in the dequantised DCs means that the zeros checked at the end must have been
    // written by the call, even when there is nothing to scale.
    memset(slice->dqDcCb, 0x5a, 8);
    memset(slice->dqDcCr, 0x5a, 8);
    int16_t y[256], cb[64], cr[64];
    uint8_t recY[256], recCb[64], recCr[64];
    // b is a pointer, so the byte counts are taken from the arrays themselves: 512 for luma and
    // 128 for each chroma plane.
    for (auto* b : {y, cb, cr})
        memset(b, 0x5a, b == y ? sizeof y : sizeof cb);
    for (uint8_t t8 = 0; t8 < 2; t8++)
    {
        // The same pointers and strides are passed for the dequantised values and for the residue,
        // so the second result overwrites the first.
        QelRecon_(y, cb, cr, 16, 8, y, cb, cr, 16, 8, recY, recCb, recCr, 16, 8, slice.get(), 27,
                  29, t8, 0);
        for (int i = 0; i < 256; i++)
            ASSERT_TRUE(y[i] == 0 && recY[i] == c.predY[i]) << i;
        for (int i = 0; i < 64; i++)
            ASSERT_TRUE(cb[i] == 0 && cr[i] == 0 && recCb[i] == c.predU[i] &&
                        recCr[i] == c.predV[i])
                << i;
        for (int k = 0; k < 4; k++)
            ASSERT_TRUE(slice->dqDcCb[k] == 0 && slice->dqDcCr[k] == 0) << k;
    }
}

// One level alone, at each place a level can be (every luma coefficient,
// every chroma coefficient, each chroma DC), is reconstructed as the
// decoder reconstructs it: the macroblock is not taken for one without
// levels.
TEST(QelRecon, OneLevelAnywhere)
{
    std::mt19937 rng(8);
    auto slice = MakeSlice();
    RandomLevels(rng, slice.get());
    QelSlice& c = slice->core;
    // Pointers into the slice, 256 luma + 128 chroma + 8 DC = 392 in all. They stay valid because
    // ClearLevels zeroes the arrays in place.
    std::vector<int16_t*> places;
    for (auto& b : c.coefEncY)
        for (auto& v : b)
            places.push_back(&v);
    // This includes index 0 of each chroma block, where the decoder path puts the DC instead. A
    // level there must leave the plain prediction.
    for (auto* lev : {c.coefEncU, c.coefEncV})
        for (int k = 0; k < 4; k++)
            for (auto& v : lev[k])
                places.push_back(&v);
    for (int k = 0; k < 4; k++)
    {
        places.push_back(&slice->dcCb[k]);
        places.push_back(&slice->dcCr[k]);
    }
    for (size_t i = 0; i < places.size(); i++)
        for (uint8_t t8 = 0; t8 < 2; t8++)
        {
            // Clearing first leaves a single nonzero level, -1 at even places and 9 at odd ones,
            // so both signs are tried.
            ClearLevels(slice.get());
            *places[i] = int16_t(i % 2 ? 9 : -1);
            // The reference uses the kernel already set in the slice, so both sides run the same
            // inverse transform.
            const DecoderPath expected(*slice, 20, 23, t8, c.invTrans4x4Fn, false);
            Outputs out;
            out.Recon(slice.get(), 20, 23, t8, 0);
            ASSERT_TRUE(SameAsDecoder(out, expected)) << "place " << i << " 8x8 " << int(t8);
        }
}

TEST(QelRecon, DequantisedValues)
{
    auto slice = MakeSlice();
    QelSlice& c = slice->core;
    // With every luma level at 1, each dequantised value is the scale factor of its position.
    for (auto& b : c.coefEncY)
        for (auto& v : b)
            v = 1;
    for (uint8_t t8 = 0; t8 < 2; t8++)
    {
        Outputs o;
        o.Recon(slice.get(), 51, 0, t8, 0);
        // QP 51 is 8 * 6 + 3, so the 4x4 factors 14, 18 and 23 are shifted left by 8: 3584, 4608
        // and 5888. The largest stands where both row and column are odd.
        const int16_t row0[4] = {3584, 4608, 3584, 4608}, row1[4] = {4608, 5888, 4608, 5888};
        for (int r = 0; r < 16; r++)
            for (int x = 0; x < 16; x++)
            {
                // 8x8 table rows: 0 for block rows 0 and 4, 1 for odd rows, 2 for 2 and 6.
                const int tableRow = r % 2 ? 1 : (r % 4 == 0 ? 0 : 2);
                // The 4x4 pattern repeats every two rows and columns. The 8x8 one is looked up by
                // row class: r = 6, x = 10 reads table entry 8 * 2 + 2 = 18, a quarter of which is
                // expected.
                const int16_t* row4x4 = r % 2 ? row1 : row0;
                const int want =
                    t8 ? qelTblInvV8x8AllQp[51][8 * tableRow + x % 8] / 4 : row4x4[x % 4];
                ASSERT_EQ(want, o.dqY[r * Outputs::kDqY + x])
                    << "t8 " << int(t8) << " x " << x << " r " << r << " want " << want;
            }
    }
    // Chroma DC (1, 0, 0, 0) at QP 0: scale 10, every block's DC 10 >> 1.
    slice->dcCb[0] = 1;
    Outputs o;
    o.Recon(slice.get(), 0, 0, 0, 0);
    for (int k = 0; k < 4; k++)
    {
        // The scaled DC has to appear both in the slice and at the first position of its block in
        // the output; block 3 starts at 4 * 11 + 4 = 48.
        EXPECT_EQ(5, slice->dqDcCb[k]);
        EXPECT_EQ(5, o.dqCb[4 * (k >> 1) * Outputs::kDqC + 4 * (k & 1)]);
    }
}

TEST(QelTransQuantRecon, ReconstructsOnlyWhenAsked)
{
    std::mt19937 rng(11);
    Macroblock src;
    auto slice = MakeSlice();
    Fill(rng, Range::Residue255, &src, slice.get());
    // Both objects start with the same fill, so untouched shows what o must still look like if no
    // output buffer is written.
    Outputs untouched, o;
    o.TransQuantRecon(src, slice.get(), 20, 0, 0);
    EXPECT_EQ(0, memcmp(&untouched, &o, sizeof(o)));
    // Without reconstruction the quantising half must still have run, which the coded luma pattern
    // shows.
    EXPECT_NE(0, slice->core.cbpLuma);
}

TEST(QelTransQuantRecon, LastCallDecides)
{
    std::mt19937 rng(12);
    Macroblock src;
    auto once = MakeSlice(), twice = MakeSlice();
    Fill(rng, Range::Residue255, &src, once.get());
    // The whole record is copied, so the memcmp of the two slices below starts from identical
    // bytes, any padding included.
    memcpy(twice.get(), once.get(), sizeof(QelH264EncSlice));
    for (uint8_t t8 = 0; t8 < 2; t8++)
    {
        Outputs a, b;
        a.TransQuantRecon(src, once.get(), 26, t8, 1);
        // The first call uses the other transform size and leaves its results in both b and the
        // slice. The second must replace all of them, or the comparisons with the single call
        // fail.
        b.TransQuantRecon(src, twice.get(), 26, uint8_t(!t8), 1);
        b.TransQuantRecon(src, twice.get(), 26, t8, 1);
        ASSERT_EQ(0, memcmp(&a, &b, sizeof(a)));
        ASSERT_EQ(0, memcmp(once.get(), twice.get(), sizeof(QelH264EncSlice)));
        // And the reconstruction is the decoder's.
        ASSERT_TRUE(SameAsDecoder(a, DecoderPath(*once, 26, 26, t8, QelInvTrans4x4_SSE_, false)));
    }
}

// The whole path against its steps (residue, transforms and quantisers,
// reconstruction) with residues about the zero bounds, where most
// macroblocks come out without a level and the rest with a few, and with
// random ones: the levels, patterns, every output buffer and the rest of
// the slice record alike.
TEST(QelTransQuantRecon, EqualsItsSteps)
{
    std::mt19937 rng(13);
    Macroblock src;
    auto whole = MakeSlice(), steps = MakeSlice();
    std::uniform_int_distribution<int> qpc(0, 51);
    // Counted so that the test fails if the inputs stop producing either empty or coded
    // macroblocks in good number.
    uint32_t empty = 0, coded = 0;
    for (bool wide : {true, false})
    {
        QelH264EncoderUseWideTransQuantForTesting(wide);
        for (Range range : {Range::NearZero, Range::Residue255})
            for (uint32_t qp = 0; qp < 52; qp++)
                for (int variant = 0; variant < 8; variant++)
                {
                    // Bit 0 of variant is intra, bit 1 zeroing and bit 2 the 8x8 transform:
                    // variant 6 is not intra, with zeroing and 8x8. Two widths, two ranges, 52 QPs
                    // and 8 variants make 1664 macroblocks.
                    const uint8_t intra = variant & 1, zeroing = (variant >> 1) & 1;
                    const uint8_t t8 = (variant >> 2) & 1;
                    const uint32_t qpC = uint32_t(qpc(rng));
                    Fill(rng, range, &src, whole.get());
                    // Copied after Fill, so both slices hold the new input and whatever the
                    // previous round left in whole. Any difference found later then comes from
                    // this round.
                    memcpy(steps.get(), whole.get(), sizeof(QelH264EncSlice));
                    Outputs a, b;
                    QelTransQuantRecon_(src.y, src.cb, src.cr, 16, 8, a.dqY, a.dqCb, a.dqCr,
                                        Outputs::kDqY, Outputs::kDqC, a.resY, a.resCb, a.resCr,
                                        Outputs::kResY, Outputs::kResC, a.recY, a.recCb, a.recCr,
                                        Outputs::kRecY, Outputs::kRecC, whole.get(), qp, qpC, intra,
                                        &t8, zeroing, 1);
                    // The three steps in the order the whole path must match: residue, then
                    // levels, then reconstruction from those levels without residual prediction.
                    QelGetResidue_(src.y, src.cb, src.cr, 16, 8, steps.get(), 0);
                    QelTransQuant_(steps.get(), qp, qpC, intra, &t8, zeroing);
                    b.Recon(steps.get(), qp, qpC, t8, 0);
                    ASSERT_EQ(0, memcmp(&a, &b, sizeof(a)))
                        << "qp " << qp << " qpC " << qpC << " variant " << variant << " wide "
                        << wide;
                    ASSERT_EQ(0, memcmp(whole.get(), steps.get(), sizeof(QelH264EncSlice)))
                        << "qp " << qp << " qpC " << qpC << " variant " << variant << " wide "
                        << wide;
                    // A macroblock is empty when neither luma nor chroma has a coded pattern; the
                    // conditional picks which counter is raised.
                    const QelSlice& c = whole->core;
                    (c.cbpLuma == 0 && c.cbpChroma == 0 ? empty : coded)++;
                }
    }
    QelH264EncoderUseWideTransQuantForTesting(true);
    // Both outcomes were met many times over.
    EXPECT_GT(empty, 100u);
    EXPECT_GT(coded, 100u);
}

// ---------------------------------------------------------------- RD cost

TEST(QelRdCost, Cases)
{
    // Maps a scan index to a raster position in the 8x8 block: index 10 is position 32, row 4,
    // column 0.
    const uint8_t kScan8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // The strides differ, 16 for the source and 20 for the reconstruction, so the cost function
    // must use each with its own plane.
    uint8_t src[16 * 16], rec[16 * 20];
    for (int i = 0; i < 256; i++)
        src[i] = uint8_t(i * 7);
    for (int i = 0; i < 16 * 20; i++)
        rec[i] = uint8_t(i * 3);
    // The distortion part of the cost, summed over the 16 visible columns only. It is the same for
    // all cases, which differ in the rate part.
    int sad = 0;
    for (int r = 0; r < 16; r++)
        for (int x = 0; x < 16; x++)
            sad += std::abs(src[r * 16 + x] - rec[r * 20 + x]);
    // The rate is lambda * (0.125 * leading zeros + 1.228 * magnitude + 3.802), and nothing when
    // cbp is 0. Bit b of cbp stands for 8x8 block b, so block 3 needs 8. Ten zeros and a 1 at QP
    // 17 cost 1.25 + 5.03 = 6.28.
    struct Case
    {
        const char* name;
        int block, scanIdx, level;
        uint8_t cbp;
        uint32_t qp;
        double rate;
    } cases[] = {
        {"cbp 0 is the SAD whatever the levels", 2, 5, 9, 0, 40, 0},
        {"-3 at scan index 0", 1, 0, -3, 2, 10, 3 * 1.228 + 3.802},
        {"+-1 at scan index 10: ten leading zeros", 3, 10, 1, 8, 17, 10 * 0.125 + 1.228 + 3.802},
        {"lambda 58 at QP 51", 0, 63, -1, 1, 51, 58 * (63 * 0.125 + 1.228 + 3.802)},
        {"lambda 2 at QP 18", 0, 0, 1, 1, 18, 2 * (1.228 + 3.802)},
    };
    for (const Case& c : cases)
    {
        // A new slice for each case, so the level of the case before does not add to the rate.
        auto slice = MakeSlice();
        slice->core.coefEncY[c.block][kScan8x8[c.scanIdx]] = int16_t(c.level);
        slice->core.cbpLuma = c.cbp;
        // The expected cost is the same for both transform sizes: zeros are counted along the 8x8
        // scan even with t8 = 0.
        for (uint8_t t8 = 0; t8 < 2; t8++)
        {
            const double j = QelTransQuantGetRDCost(slice.get(), t8, c.qp, src, 16, rec, 20);
            EXPECT_NEAR(sad + c.rate, j, 1e-9) << c.name << " 8x8 " << int(t8);
        }
    }
    EXPECT_NEAR(7.486, 3 * 1.228 + 3.802, 1e-12);
    // Lambda stays 1 up to QP 17, which is why the cases at QP 10 and 17 have no factor while the
    // one at QP 18 has 2.
    for (int qp = 0; qp < 18; qp++)
        EXPECT_EQ(1, QelTblLambda[qp]);
}

} // namespace
