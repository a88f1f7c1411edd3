// Intra macroblocks: the searches' predictions against the core's plain
// prediction kernels (the decoder's) for every mode and neighbour set; the
// search orders, masks, biases and ties; the luma decision's rules; the
// levels against the scalar quantisation model; patterns and mb_type; and
// whole pictures coded in every coding mode, every macroblock's modes and
// levels handed to the decoder's macroblock reconstruction (bit-exact with
// FFmpeg), which must rebuild the encoder's samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "QelH264EncIntra.h"
#include "QelH264EncTestUtil.h"
#include "QelH264EncoderTesting.h"
#include "QelH264TransQuantModel.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"

// The decoder's macroblock reconstruction and chroma QP mapping, linked from
// the decoder module for this test only.
uint8_t QelChromaQp(int32_t qpI);
// Declared by hand, so the parameter list must be kept in step with the decoder module's
// definition. Coder::Decode calls it once per macroblock and checks the returned status.
QelH264Status QelDecodeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                          bool singleLoop);

namespace
{

using namespace qel_enc_test;

// A plane with a border wide enough for every neighbour read.
struct Plane
{
    // At takes unsigned coordinates, so callers reach left and upper neighbours by stepping back
    // from the pointer it returns. With 32 samples on each side such a step from At(0, 0) stays
    // inside buf, and positions a little below or right of the picture can be used as well.
    static constexpr uint32_t kBorder = 32;
    // Declared before buf because members are initialised in declaration order and the size of buf
    // is computed from pitch.
    uint32_t pitch;
    std::vector<uint8_t> buf;
    Plane(uint32_t w, uint32_t h) : pitch(w + 2 * kBorder), buf(pitch * (h + 2 * kBorder), 0) {}
    uint8_t* At(uint32_t x, uint32_t y) { return &buf[(y + kBorder) * pitch + x + kBorder]; }
};

// Flat is one random value for the whole plane, which makes many modes tie. Extremes picks 0 or
// 255 for each sample, which gives the largest differences a residue can have. The traces print
// these as numbers, so Random shows as 0 and Smooth as 3.
enum class Samples
{
    Random,
    Flat,
    Extremes,
    Smooth, // a gentle gradient with a little noise, like camera content
};

// Writes the border as well as the picture, so the samples beside and above the edge macroblocks
// hold content too. A search that read a neighbour its availability bits exclude would then see
// plausible data and not zeros.
void Fill(std::mt19937& rng, Samples kind, Plane& p)
{
    std::uniform_int_distribution<int> byte(0, 255), bit(0, 1), noise(-3, 3);
    // Drawn on every call, whatever the kind, so it also moves the generator on for the kinds that
    // do not use it.
    const int flat = byte(rng);
    for (size_t i = 0; i < p.buf.size(); i++)
    {
        // Coordinates count from the corner of the buffer, border included. The Smooth gradient
        // therefore stands at (32 * 3 + 32 * 2) / 2 = 80 at the picture's own corner, then grows
        // by 1.5 a column and 1 a row, give or take the noise of 3.
        const int x = int(i % p.pitch), y = int(i / p.pitch);
        int v = kind == Samples::Random     ? byte(rng)
                : kind == Samples::Flat     ? flat
                : kind == Samples::Extremes ? bit(rng) * 255
                                            : (x * 3 + y * 2) / 2 + noise(rng);
        // The clamp matters for Smooth alone, whose gradient can pass 255 at the far corner of a
        // large plane; without it the conversion would wrap to dark samples.
        p.buf[i] = uint8_t(std::clamp(v, 0, 255));
    }
}

class QelIntraTest : public ::testing::Test
{
  protected:
    // Runs once before the first test of the fixture. The tests call the searches and kernels
    // directly, without creating an encoder, so the kernel setup has to happen here.
    static void SetUpTestSuite() { QelIntraPredKernelsInit_(); }
};

// ---- predictions equal the decoder's ---------------------------------------------------

// The modes a decoder may meet with these availability bits.
bool Usable4x4(uint32_t m, uint8_t bits)
{
    // The above-right bit is left out on purpose: modes 3 and 7 do use those samples, but H.264
    // replaces them with the last upper sample when they are unavailable, so the upper neighbour
    // is enough.
    const bool a = bits & QEL_NB_A, b = bits & QEL_NB_B, d = bits & QEL_NB_D;
    switch (m)
    {
    case 0:
    case 3:
    case 7:
        return b;
    case 1:
    case 8:
        return a;
    case 2:
        return true;
    default:
        // Modes 4, 5 and 6 predict across the corner, so they need the left, upper and upper-left
        // samples together.
        return a && b && d;
    }
}

TEST_F(QelIntraTest, SearchPredictionsEqualTheDecodersForEveryModeAndNeighbourSet)
{
    // A fixed seed makes the content the same on each run, so a failure can be repeated from the
    // kind and bits in its trace.
    std::mt19937 rng(11);
    for (Samples kind : {Samples::Random, Samples::Flat, Samples::Extremes, Samples::Smooth})
        for (int round = 0; round < 3; round++)
        {
            Plane ref(16, 16);
            Fill(rng, kind, ref);
            // Covers each combination of the four neighbour flags, which occupy the low four bits.
            // The reference samples do not change with the bits, so only the flags tell the search
            // what it may use.
            for (uint8_t bits = 0; bits < 16; bits++)
            {
                SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " bits " << int(bits));
                // A source equal to a mode's prediction costs 0 with lambda 0:
                // the search must return that prediction, from whichever equal
                // mode it tried first, and it must be the decoder's for that mode.
                for (uint32_t m = 0; m < 9; m++)
                {
                    if (!Usable4x4(m, bits))
                        continue;
                    uint8_t src[16], want[16], got[16];
                    QelIntraL4x4Compensate_C_(ref.At(4, 4), ref.pitch, src, 4, bits, m);
                    uint32_t cost;
                    uint8_t mode;
                    // Passing m as the predicted mode has no effect on the cost here, since the
                    // bias is multiplied by lambda and lambda is 0.
                    QelIntra4x4Prediction(src, 4, ref.At(4, 4), ref.pitch, bits, 0, &cost, &mode,
                                          got, m, QEL_INTRA4x4_ALL_MODES);
                    // The expected block comes from the returned mode and not from m. On flat
                    // content, for example, a source made with mode 8 equals the vertical
                    // prediction too, and the search may rightly report mode 0.
                    QelIntraL4x4Compensate_C_(ref.At(4, 4), ref.pitch, want, 4, bits, mode);
                    EXPECT_EQ(cost, 0u) << "mode " << m;
                    EXPECT_EQ(0, memcmp(got, want, 16)) << "mode " << m;
                    EXPECT_EQ(0, memcmp(got, src, 16)) << "mode " << m;
                }
                for (uint32_t m = 0; m < 4; m++)
                {
                    const bool a = bits & QEL_NB_A, b = bits & QEL_NB_B, d = bits & QEL_NB_D;
                    // For 16x16 blocks 0 is vertical, 1 horizontal, 2 DC and 3 plane. DC is kept
                    // for each neighbour set because it falls back to the sides that exist, or to
                    // 128.
                    if ((m == 0 && !b) || (m == 1 && !a) || (m == 3 && !(a && b && d)))
                        continue;
                    uint8_t src[256], want[256], got[256];
                    QelIntraL16x16Compensate_C_(ref.At(16, 16), ref.pitch, src, 16, bits, m);
                    uint32_t cost;
                    uint8_t mode;
                    QelIntra16x16Prediction(src, 16, ref.At(16, 16), ref.pitch, bits, 0, &cost,
                                            &mode, got, QEL_INTRA16x16_ALL_MODES);
                    QelIntraL16x16Compensate_C_(ref.At(16, 16), ref.pitch, want, 16, bits, mode);
                    EXPECT_EQ(cost, 0u) << "16x16 mode " << m;
                    EXPECT_EQ(0, memcmp(got, want, 256)) << "16x16 mode " << m;
                    EXPECT_EQ(0, memcmp(got, src, 256)) << "16x16 mode " << m;
                    // Chroma: modes 0 DC, 1 horizontal, 2 vertical, 3 plane.
                    const uint32_t mc = m == 0 ? 2 : m == 1 ? 1 : m == 2 ? 0 : 3;
                    uint8_t cb[64], cr[64], gotCb[64], gotCr[64], wantCb[64], wantCr[64];
                    QelIntraC8x8Compensate_C_(ref.At(8, 8), ref.pitch, cb, 8, bits, mc);
                    // Cr is predicted at another spot of the same plane, eight rows below the
                    // 16x16 picture and still inside the border. Its neighbours differ from those
                    // of Cb on non-flat content, so mixing up the two planes would show.
                    QelIntraC8x8Compensate_C_(ref.At(8, 24), ref.pitch, cr, 8, bits, mc);
                    // One mode serves both chroma planes, so the cost can reach 0 only when that
                    // mode matches Cb and Cr at once.
                    QelIntraChromaPrediction(cb, cr, 8, ref.At(8, 8), ref.At(8, 24), ref.pitch,
                                             bits, 0, &cost, &mode, gotCb, gotCr);
                    QelIntraC8x8Compensate_C_(ref.At(8, 8), ref.pitch, wantCb, 8, bits, mode);
                    QelIntraC8x8Compensate_C_(ref.At(8, 24), ref.pitch, wantCr, 8, bits, mode);
                    EXPECT_EQ(cost, 0u) << "chroma mode " << mc;
                    EXPECT_EQ(0, memcmp(gotCb, wantCb, 64)) << "chroma mode " << mc;
                    EXPECT_EQ(0, memcmp(gotCr, wantCr, 64)) << "chroma mode " << mc;
                    EXPECT_EQ(0, memcmp(gotCb, cb, 64)) << "chroma mode " << mc;
                }
            }
        }
}

// ---- search orders, masks, biases, ties -------------------------------------------------

TEST_F(QelIntraTest, FourByFourSearchCases)
{
    Plane ref(16, 16);
    std::mt19937 rng(5);
    Fill(rng, Samples::Random, ref);
    const uint8_t all = QEL_NB_A | QEL_NB_B | QEL_NB_C | QEL_NB_D;
    // Predicts the block at (4, 4) with the plain kernel. It serves twice: to build a source that
    // one mode matches exactly, and to compute what the mode found should have returned.
    auto predOf = [&](uint32_t m, uint8_t bits, uint8_t out[16])
    { QelIntraL4x4Compensate_C_(ref.At(4, 4), ref.pitch, out, 4, bits, m); };
    struct Case
    {
        const char* name;
        uint8_t bits;
        uint32_t srcMode; // the source is this mode's prediction (9: flat 128 offset)
        uint32_t predicted;
        // Bit m allows mode m, so 1u << 2 allows DC alone.
        uint16_t mask;
        int32_t lambda;
        uint8_t mode;
        // 0xFFFFFFFF is a marker and not a cost: it says that the winner is not fixed in advance,
        // only that mode 5 must have been left out.
        uint32_t cost;
    };
    // Each source equals the prediction of its srcMode, so the SAD part of the cost is 0 and what
    // remains is the bias. A mode other than the predicted one pays 4 * lambda, hence 40 at lambda
    // 10, and the predicted mode pays nothing.
    const Case cases[] = {
        // Vertical is tried with the upper neighbour whatever the mask.
        {"vertical outside the mask", QEL_NB_B, 0, 2, 1u << 2, 10, 0, 40},
        // Horizontal likewise with only the left neighbour.
        {"horizontal outside the mask", QEL_NB_A, 1, 2, 1u << 2, 10, 1, 40},
        // The predicted mode is always allowed and has no bias.
        {"predicted mode outside the mask", all, 5, 5, 1u << 2, 10, 5, 0},
        {"masked mode not tried", all, 5, 2, 1u << 2, 0, 0, 0xFFFFFFFF},
        {"no neighbours: DC only", 0, 2, 0, QEL_INTRA4x4_ALL_MODES, 10, 2, 40},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t src[16], got[16], want[16];
        predOf(c.srcMode, c.bits, src);
        uint32_t cost;
        uint8_t mode;
        QelIntra4x4Prediction(src, 4, ref.At(4, 4), ref.pitch, c.bits, c.lambda, &cost, &mode, got,
                              c.predicted, c.mask);
        if (c.cost == 0xFFFFFFFF)
        {
            // With lambda 0 mode 5 would have won at cost 0 had it been tried, so any other result
            // shows that the mask kept it out.
            EXPECT_NE(mode, 5); // only vertical and DC were candidates
            EXPECT_TRUE(mode == 0 || mode == 2);
            continue;
        }
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(cost, c.cost);
        predOf(mode, c.bits, want);
        EXPECT_EQ(0, memcmp(got, want, 16));
    }
    // No neighbours: DC 128 whatever the mask and the samples around.
    uint8_t src[16], got[16];
    memset(src, 130, 16);
    uint32_t cost;
    uint8_t mode;
    // Mode 3 is predicted, the mask is empty and no neighbour exists, yet the search must still
    // return a usable mode and prediction.
    QelIntra4x4Prediction(src, 4, ref.At(4, 4), ref.pitch, 0, 7, &cost, &mode, got, 3, 0);
    EXPECT_EQ(mode, 2);
    // Sixteen samples of 130 against 128 give a SAD of 32. DC is not the predicted mode 3, so 4 *
    // lambda = 28 is added.
    EXPECT_EQ(cost, 32u + 28u);
    for (uint8_t v : got)
        EXPECT_EQ(v, 128);
}

TEST_F(QelIntraTest, TiesKeepTheModeTriedFirst)
{
    Plane ref(32, 32);
    // The whole buffer equals the source value, so each prediction that uses neighbours has a SAD
    // of 0 and only the order of trial and the lambda terms can decide.
    memset(ref.buf.data(), 100, ref.buf.size());
    uint8_t src[256];
    memset(src, 100, sizeof src);
    const uint8_t all = QEL_NB_A | QEL_NB_B | QEL_NB_C | QEL_NB_D;
    uint8_t pred[256], cb[64], cr[64];
    uint32_t cost;
    uint8_t mode;
    // Every 4x4 mode predicts 100: vertical first; with a bias, the predicted one.
    QelIntra4x4Prediction(src, 16, ref.At(4, 4), ref.pitch, all, 0, &cost, &mode, pred, 2,
                          QEL_INTRA4x4_ALL_MODES);
    EXPECT_EQ(mode, 0);
    // With lambda 3 the other modes cost 4 * 3 = 12 while mode 6 costs 0, so the bias overrides
    // the order of trial.
    QelIntra4x4Prediction(src, 16, ref.At(4, 4), ref.pitch, all, 3, &cost, &mode, pred, 6,
                          QEL_INTRA4x4_ALL_MODES);
    EXPECT_EQ(mode, 6);
    EXPECT_EQ(cost, 0u);
    // Without the upper neighbour vertical cannot be tried, so horizontal leads, and it also stays
    // ahead of DC, which ties with it here.
    QelIntra4x4Prediction(src, 16, ref.At(4, 4), ref.pitch, QEL_NB_A, 0, &cost, &mode, pred, 2,
                          QEL_INTRA4x4_ALL_MODES);
    EXPECT_EQ(mode, 1);
    // Cost 0 at lambda 9 shows that vertical carries no lambda term in the 16x16 search.
    QelIntra16x16Prediction(src, 16, ref.At(16, 16), ref.pitch, all, 9, &cost, &mode, pred, 15);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(cost, 0u);
    // Chroma: with lambda 0 vertical comes first; with weights DC is cheapest.
    QelIntraChromaPrediction(src, src, 16, ref.At(8, 8), ref.At(8, 8), ref.pitch, all, 0, &cost,
                             &mode, cb, cr);
    EXPECT_EQ(mode, 2);
    QelIntraChromaPrediction(src, src, 16, ref.At(8, 8), ref.At(8, 8), ref.pitch, all, 4, &cost,
                             &mode, cb, cr);
    EXPECT_EQ(mode, 0);
    // DC, mode 0 for chroma, pays one lambda. The other modes match the source equally well, so DC
    // can win only because their terms are larger.
    EXPECT_EQ(cost, 4u);
    // No neighbours: DC 128 at SADs + lambda; 16x16 DC 128.
    QelIntraChromaPrediction(src, src, 16, ref.At(8, 8), ref.At(8, 8), ref.pitch, 0, 4, &cost,
                             &mode, cb, cr);
    EXPECT_EQ(mode, 0);
    // Each of the two 8x8 planes differs from 128 by 28 in 64 samples, 3584 in all, and one lambda
    // of 4 brings the cost to 3588.
    EXPECT_EQ(cost, 2u * 64 * 28 + 4);
    EXPECT_EQ(cb[63], 128);
    QelIntra16x16Prediction(src, 16, ref.At(16, 16), ref.pitch, 0, 9, &cost, &mode, pred, 15);
    EXPECT_EQ(mode, 2);
    // The cost is the plain SAD of 7168: the lambda of 9 adds nothing for DC either.
    EXPECT_EQ(cost, 256u * 28);
    // 16x16 mask: horizontal and plane only when allowed; DC needs its bit.
    QelIntra16x16Prediction(src, 16, ref.At(16, 16), ref.pitch, QEL_NB_A, 0, &cost, &mode, pred, 0);
    // An empty mask still leaves horizontal in play when the left neighbour is the only one, as in
    // the 4x4 search.
    EXPECT_EQ(mode, 1);
}

// ---- the luma decision -------------------------------------------------------------------

// A picture of W x H macroblocks with its source, its reconstruction and
// the picture a decoder rebuilds from the coded modes and levels.
struct Coder
{
    // Must stay ahead of the planes and vectors, because the constructor sizes them from w and h
    // and members are initialised in declaration order.
    uint32_t w, h;
    // The decoder gets planes of its own. It then predicts from samples it rebuilt itself, so a
    // difference in one macroblock cannot be hidden by reading the encoder's reconstruction.
    Plane srcY, srcCb, srcCr, recY, recCb, recCr, decY, decCb, decCr;
    // Holds w + 1 zeroed records ahead of macroblock 0 and as many after the last. In a 3 x 2
    // picture that makes 14 records with macroblock 0 at index 4, so its upper-left neighbour is
    // index 0 and still inside the vector.
    std::vector<QelMb> mbs;
    std::vector<uint8_t> avail;
    QelH264EncSLyrData layer;
    std::unique_ptr<QelH264EncSlice> slice = MakeSlice();
    // Scratch space for the luma residue, handed over with a pitch of 16. Nothing here reads it
    // back.
    int16_t resY[256];

    Coder(uint32_t mbW, uint32_t mbH)
        : w(mbW), h(mbH), srcY(16 * w, 16 * h), srcCb(8 * w, 8 * h), srcCr(8 * w, 8 * h),
          recY(16 * w, 16 * h), recCb(8 * w, 8 * h), recCr(8 * w, 8 * h), decY(16 * w, 16 * h),
          decCb(8 * w, 8 * h), decCr(8 * w, 8 * h), mbs(w * h + 2 * w + 2), avail(w * h)
    {
        // Zero means coding mode 0 and unconstrained intra prediction; tests that want something
        // else set the field after construction.
        memset(&layer, 0, sizeof layer);
        memset(mbs.data(), 0, mbs.size() * sizeof(QelMb));
        layer.mb = mbs.data() + w + 1; // room for the records a constrained test reads
        layer.mbWidth = uint16_t(w);
        layer.mbHeight = uint16_t(h);
        // Works out for each macroblock which neighbours exist in a picture of this size. The
        // encoder side and the decoder side both read this one table.
        QelNeighborsSet16x16Blk_(w, h, avail.data());
        slice->core.slice_type = 2;
    }

    QelMb* Mb(uint32_t addr) { return layer.mb + addr; }

    // Decides and codes macroblock addr as the macroblock encoder does.
    void Code(uint32_t addr, uint32_t qp, uint32_t* lumaCost = nullptr, uint8_t* type = nullptr)
    {
        // Addresses run in raster order. Macroblocks have to be coded in ascending order, since
        // each one predicts from what the earlier ones left in the reconstruction planes.
        const uint32_t x = addr % w, y = addr / w;
        QelMb* mb = Mb(addr);
        // The luma decision is not passed a QP, only this record, so the QP must be stored before
        // the call.
        mb->qpY = uint8_t(qp);
        // Uses the decoder's own luma to chroma mapping; Decode later checks that the decoder
        // arrived at the same chroma QP.
        mb->qpC = QelChromaQp(int32_t(qp));
        // Has to come before the decision, because it sets the slice up for this address and its
        // neighbours, including the availability bits of each 4x4 block.
        QelSliceInit(&slice->core, addr, avail[addr], w);
        uint32_t cost, costC;
        uint8_t t, modeC;
        // Receives the raw availability together with the layer and applies the constrained-intra
        // rule itself. It leaves the mode codes in mb and hands back the winning kind and its
        // cost.
        QelChooseBestIntraLumaMode(&layer, slice.get(), mb, avail[addr], srcY.At(16 * x, 16 * y),
                                   srcY.pitch, recY.At(16 * x, 16 * y), recY.pitch, &cost, &t);
        // The chroma search is not given the layer, so the neighbours that constrained intra
        // prediction forbids must be removed from the bits before the call.
        const uint8_t bitsC = QelIntraConstrainMb_(&layer, mb, avail[addr]);
        QelIntraChromaPrediction(srcCb.At(8 * x, 8 * y), srcCr.At(8 * x, 8 * y), srcCb.pitch,
                                 recCb.At(8 * x, 8 * y), recCr.At(8 * x, 8 * y), recCb.pitch, bitsC,
                                 QelTblLambda[qp], &costC, &modeC, slice->core.predIntraU,
                                 slice->core.predIntraV);
        mb->intra_chroma_pred_mode = modeC;
        // The kind and the chroma mode must be in the record before the coding step, which chooses
        // its luma path from mb->mode.
        mb->mode = t;
        // Writes the levels into the slice and the rebuilt samples into the rec planes. The levels
        // last only until the next macroblock is coded, so Decode must be called for this address
        // before Code is called again.
        QelTransQuantReconIntra(mb, &layer, srcY.At(16 * x, 16 * y), srcY.pitch,
                                srcCb.At(8 * x, 8 * y), srcCr.At(8 * x, 8 * y), srcCb.pitch,
                                recY.At(16 * x, 16 * y), recY.pitch, recCb.At(8 * x, 8 * y),
                                recCr.At(8 * x, 8 * y), recCb.pitch, resY, 16, slice.get(), qp);
        if (lumaCost)
            *lumaCost = cost;
        if (type)
            *type = t;
    }

    // The decoder's own macroblock reconstruction, handed the modes and the
    // levels as the syntax carries them, rebuilding its own picture.
    struct Decoder
    {
        QelH264DecSLyrData layer;
        QelH264Pps pps;
        QelImage image;
        std::vector<QelMb> mbs;
        QelSlice slice;
    };
    std::unique_ptr<Decoder> dec;

    void MakeDecoder()
    {
        // Built on first use and kept, so that the decoder's picture and records build up over the
        // macroblocks of one test.
        if (!dec)
        {
            dec = std::make_unique<Decoder>();
            memset(&dec->layer, 0, sizeof dec->layer);
            memset(&dec->pps, 0, sizeof dec->pps);
            memset(&dec->image, 0, sizeof dec->image);
            // Copied once, at creation. The layer's flag must therefore be set before the first
            // call of MarkInter or Decode; a later change would not reach the decoder.
            dec->pps.constrained_intra_pred_flag = layer.constrainedIntraPred;
            dec->image.y = decY.At(0, 0);
            dec->image.u = decCb.At(0, 0);
            dec->image.v = decCr.At(0, 0);
            // One pitch serves both chroma planes, which holds because decCb and decCr are created
            // with equal sizes.
            dec->image.pitchY = decY.pitch;
            dec->image.pitchC = decCb.pitch;
            dec->mbs.resize(w * h);
            QelMbListInit(dec->mbs.data(), w * h);
            QelOffsetsReconSet16x16Blk_(16 * w, 16 * h, dec->mbs.data(), decY.pitch, decCb.pitch);
            dec->layer.pps = &dec->pps;
            dec->layer.recon = &dec->image;
            dec->layer.mbs = dec->mbs.data();
            dec->layer.widthInMbs = uint16_t(w);
            dec->layer.mbAvailWork = avail.data();
            memset(&dec->slice, 0, sizeof dec->slice);
            // Must follow the memset, which would clear the pointer. Taking it from the encoder's
            // slice makes both sides run the same inverse transform.
            dec->slice.invTrans4x4Fn = slice->core.invTrans4x4Fn;
        }
    }

    // An inter macroblock (left as zeros in both pictures) for the
    // constrained-intra rule.
    void MarkInter(uint32_t addr)
    {
        // Creates the decoder first, since the mode has to be set in its record as well. If only
        // one side knew of the inter macroblock, the two would allow different neighbours and
        // their predictions would part.
        MakeDecoder();
        Mb(addr)->mode = dec->mbs[addr].mode = QEL_CODEC_MB_P;
    }

    void Decode(uint32_t addr)
    {
        MakeDecoder();
        const QelMb* mb = Mb(addr);
        const QelH264EncSlice& e = *slice;
        QelMb* d = &dec->mbs[addr];
        QelSlice& ds = dec->slice;
        // Mirrors the encoder's setup for the same address and availability, so both sides start
        // from the same neighbour bits.
        QelSliceInit(&ds, addr, avail[addr], w);
        d->mode = mb->mode;
        d->intra_chroma_pred_mode = mb->intra_chroma_pred_mode;
        d->transform_size_8x8_flag = 0;
        // Intra16x16 differs in three ways below: entry 0 of the mode codes is a 16x16 mode passed
        // on as it is, the luma pattern is fixed at 15, and the DC levels travel apart from the AC
        // levels.
        const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16;
        for (uint32_t b = 0; b < 16; b++)
        {
            // prev_intra4x4_pred_mode_flag, else rem_intra4x4_pred_mode.
            const uint8_t code = mb->intraPredModeCode[b];
            // The low four bits hold the mode, 0x80 says it equals the predicted mode and 0x40
            // that it is greater. The syntax leaves the predicted mode out of its numbering, so a
            // greater mode is sent one lower. With mode 2 predicted, mode 5 is stored as 0x45 and
            // sent as 4, while mode 1 is stored and sent as 1.
            d->intraPredModeCode[b] = i16           ? code
                                      : code & 0x80 ? 0x80
                                                    : uint8_t((code & 15) - (code & 0x40 ? 1 : 0));
        }
        ds.qp = mb->qpY;
        ds.slice_type = 2;
        // An Intra16x16 macroblock hands on its AC levels whatever cbpIntraY says; the counts made
        // below tell the decoder which blocks have none.
        ds.cbpLuma = i16 ? 15 : e.core.cbpIntraY;
        ds.cbpChroma = e.core.cbpIntraC;
        // The encoder keeps four 8x8 quadrants of 64 levels in rows of 8, the decoder one 16 x 16
        // raster. Level 9 of quadrant 1 is row 1, column 1 of the upper right quadrant and goes to
        // 16 * 1 + 8 + 1 = 25.
        for (uint32_t q = 0; q < 4; q++)
            for (uint32_t i = 0; i < 64; i++)
                ds.coefY[16 * (8 * (q / 2) + i / 8) + 8 * (q % 2) + i % 8] = e.core.coefEncY[q][i];
        for (uint32_t b = 0; b < 4; b++)
            for (uint32_t i = 0; i < 16; i++)
            {
                // Chroma goes from four 4x4 blocks to one 8 x 8 raster: level 5 of block 3 is row
                // 1, column 1 of the lower right block, so it lands at 8 * 5 + 5 = 45.
                const uint32_t at = 8 * (4 * (b / 2) + i / 4) + 4 * (b % 2) + i % 4;
                ds.coefU[at] = e.core.coefEncU[b][i];
                ds.coefV[at] = e.core.coefEncV[b][i];
            }
        // Position 0 of an Intra16x16 or chroma block is no syntax element.
        for (uint32_t r = 0; r < 16; r += 4)
            for (uint32_t c = 0; c < 16; c += 4)
            {
                // Intra4x4 keeps its luma DC level here because that block codes all sixteen
                // levels together, while the DC of Intra16x16 goes through dcY.
                if (i16)
                    ds.coefY[16 * r + c] = 0;
                if (r < 8 && c < 8)
                    ds.coefU[8 * r + c] = ds.coefV[8 * r + c] = 0;
            }
        // The DC levels cleared from the block positions above reach the decoder through these
        // three arrays.
        memcpy(ds.dcY, e.intraDcY, sizeof ds.dcY);
        memcpy(ds.dcU, e.dcCb, sizeof ds.dcU);
        memcpy(ds.dcV, e.dcCr, sizeof ds.dcV);
        // The levels of each 4x4 block, as the parsers count them (the
        // decoder leaves a block without levels as it is).
        for (uint32_t b = 0; b < 16; b++)
        {
            // Turns the coding order of the blocks, a Z inside each quadrant and across the
            // quadrants, into a position: block 6 gives x = 8 and y = 4.
            const uint32_t x = 4 * (b % 2) + 8 * ((b / 4) % 2), y = 4 * ((b / 2) % 2) + 8 * (b / 8);
            uint32_t n = 0;
            for (uint32_t i = 0; i < 16; i++)
                n += ds.coefY[16 * (y + i / 4) + x + i % 4] != 0;
            // Counted after the DC positions were cleared, so a block whose only level is a
            // separately coded DC counts as 0.
            d->totalCoeff[b] = uint8_t(n);
        }
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t k = 0; k < 4; k++)
            {
                const int16_t* coef = c == 0 ? ds.coefU : ds.coefV;
                uint32_t n = 0;
                for (uint32_t i = 0; i < 16; i++)
                    n += coef[8 * (4 * (k / 2) + i / 4) + 4 * (k % 2) + i % 4] != 0;
                // Entries 16 to 19 are the Cb blocks and 20 to 23 the Cr blocks, after the sixteen
                // luma blocks.
                d->totalCoeff[16 + 4 * c + k] = uint8_t(n);
            }
        // A failed ASSERT leaves only this method, not the calling test, which then goes on to
        // compare the samples.
        ASSERT_EQ(QelDecodeMB(&dec->layer, &ds, addr, true), QEL_H264_STATUS_Success);
        ASSERT_EQ(d->qpC, mb->qpC);
    }

    bool SameAsDecoder(uint32_t addr)
    {
        // Compares row by row because the planes are wider than a macroblock; one memcmp over the
        // block would take in samples of its neighbours.
        const uint32_t x = addr % w, y = addr / w;
        for (uint32_t i = 0; i < 16; i++)
            if (memcmp(recY.At(16 * x, 16 * y + i), decY.At(16 * x, 16 * y + i), 16))
                return false;
        for (uint32_t i = 0; i < 8; i++)
            if (memcmp(recCb.At(8 * x, 8 * y + i), decCb.At(8 * x, 8 * y + i), 8) ||
                memcmp(recCr.At(8 * x, 8 * y + i), decCr.At(8 * x, 8 * y + i), 8))
                return false;
        return true;
    }
};

TEST_F(QelIntraTest, IntraPicturesReconstructAsTheDecoderDoes)
{
    std::mt19937 rng(3);
    // Goes through 2 x 3 x 4 x 5 = 120 pictures, each with a new Coder, so neither samples nor
    // records carry over from one combination to the next.
    for (uint8_t constrained : {0, 1})
        for (uint32_t codingMode : {0u, 1u, 2u})
            for (Samples kind :
                 {Samples::Smooth, Samples::Random, Samples::Extremes, Samples::Flat})
                for (uint32_t qp : {0u, 10u, 26u, 38u, 51u})
                {
                    SCOPED_TRACE(testing::Message()
                                 << "coding mode " << codingMode << " samples " << int(kind)
                                 << " qp " << qp << " constrained " << int(constrained));
                    Coder c(3, 2);
                    c.layer.iCodingMode = codingMode;
                    c.layer.constrainedIntraPred = constrained;
                    if (constrained)
                    {
                        // The constrained flag is already set at this point, as MarkInter creates
                        // the decoder and copies it. With 1 and 3 inter, macroblock 4 loses its
                        // upper and left neighbours but keeps both upper corners, a set that
                        // picture edges alone do not produce.
                        c.MarkInter(1);
                        c.MarkInter(3);
                    }
                    for (Plane* p : {&c.srcY, &c.srcCb, &c.srcCr})
                        Fill(rng, kind, *p);
                    uint32_t types[2] = {};
                    for (uint32_t addr = 0; addr < 6; addr++)
                    {
                        if (constrained && (addr == 1 || addr == 3))
                            continue;
                        uint8_t type;
                        c.Code(addr, qp, nullptr, &type);
                        // The comparison serves as the index: entry 1 counts Intra16x16
                        // macroblocks and entry 0 the others.
                        types[type == QEL_CODEC_MB_INTRA16x16]++;
                        // Decoding follows each macroblock at once, while the slice still holds
                        // its levels.
                        c.Decode(addr);
                        ASSERT_TRUE(c.SameAsDecoder(addr)) << "macroblock " << addr;
                        // Intra4x4 entries carry the predicted-mode bits consistently.
                        if (type == QEL_CODEC_MB_INTRA4x4)
                        {
                            for (uint8_t code : c.Mb(addr)->intraPredModeCode)
                                ASSERT_FALSE((code & 0x80) && (code & 0x40));
                        }
                    }
                    if (codingMode == 2)
                    {
                        // Coding mode 2 runs no 4x4 search, so nothing but Intra16x16 may come out
                        // of it.
                        EXPECT_EQ(types[0], 0u);
                    }
                }
}

TEST_F(QelIntraTest, NoNeighboursGiveDc128AndACheaperSixteenBySixteen)
{
    Coder c(1, 1);
    memset(c.srcY.buf.data(), 140, c.srcY.buf.size());
    memset(c.recY.buf.data(), 77, c.recY.buf.size()); // never read
    uint32_t cost;
    uint8_t type;
    // These tests call the decision without Coder::Code, so they must do its setup themselves: the
    // slice for this address, then the QP in the record.
    QelSliceInit(&c.slice->core, 0, 0, 1);
    c.Mb(0)->qpY = 28;
    QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), c.Mb(0), 0, c.srcY.At(0, 0), c.srcY.pitch,
                               c.recY.At(0, 0), c.recY.pitch, &cost, &type);
    for (uint8_t v : c.slice->core.predI4x4[0])
        EXPECT_EQ(v, 128);
    // Blocks on the top row or left column predict mode 2 (entry 0 now
    // holds the 16x16 mode).
    for (uint32_t b : {1u, 2u, 4u, 5u, 8u, 10u})
    {
        const uint8_t code = c.Mb(0)->intraPredModeCode[b];
        EXPECT_EQ(code & 0x80, (code & 15) == 2 ? 0x80 : 0) << b;
        EXPECT_EQ(code & 0x40, (code & 15) > 2 ? 0x40 : 0) << b;
    }
    // Every block chose DC: Intra16x16 DC 128 at cost C - C/4.
    EXPECT_EQ(type, QEL_CODEC_MB_INTRA16x16);
    EXPECT_EQ(c.Mb(0)->intraPredModeCode[0], 2);
    // The source of 140 lies 12 above the prediction, so C is 3072. A quarter of it, 768, comes
    // off for a macroblock without neighbours and leaves 2304.
    EXPECT_EQ(cost, 256u * 12 - 256u * 12 / 4);
    EXPECT_EQ(c.slice->core.predI16x16[255], 128);
}

TEST_F(QelIntraTest, SixteenVerticalBlocksForceSixteenBySixteen)
{
    // Rows of 4x4 blocks each 10 above the row before: every 4x4 block
    // predicts vertically from the reconstruction above it at residue 10,
    // cheaper than the 16x16 vertical, yet all sixteen chose vertical.
    Coder c(1, 2);
    std::mt19937 rng(9);
    // Capped at 200 so that the brightest row of blocks, 30 higher, stays at 230 and does not
    // wrap.
    std::uniform_int_distribution<int> stripe(0, 200);
    uint8_t top[16];
    for (uint8_t& v : top)
        v = uint8_t(stripe(rng));
    memcpy(c.recY.At(0, 15), top, 16); // the macroblock above, as reconstructed
    for (uint32_t i = 0; i < 16; i++)
    {
        for (uint32_t j = 0; j < 16; j++)
            *c.srcY.At(j, 16 + i) = uint8_t(top[j] + 10 * (i / 4));
    }
    c.Mb(0)->mode = 100; // inter above: its blocks count as mode 2
    uint32_t cost;
    uint8_t type;
    QelSliceInit(&c.slice->core, 1, c.avail[1], 1);
    // QP 0 keeps the quantiser fine, so each reconstructed block stays close to its source and the
    // block below it still sees a step of about 10.
    c.Mb(1)->qpY = 0;
    QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), c.Mb(1), c.avail[1], c.srcY.At(0, 16),
                               c.srcY.pitch, c.recY.At(0, 16), c.recY.pitch, &cost, &type);
    // Starts at 1 because entry 0 is overwritten with the 16x16 mode once that kind wins.
    for (uint32_t b = 1; b < 16; b++)
        EXPECT_EQ(c.Mb(1)->intraPredModeCode[b] & 15, 0) << b;
    EXPECT_EQ(type, QEL_CODEC_MB_INTRA16x16);
    EXPECT_EQ(c.Mb(1)->intraPredModeCode[0], 0);
    // The first four rows match the samples above exactly. The next three groups of four rows, 64
    // samples each, are off by 10, 20 and 30, which gives 64 * 60 = 3840.
    EXPECT_EQ(cost, 16u * 4 * (10 + 20 + 30)); // 16x16 vertical, no reduction
}

TEST_F(QelIntraTest, CodingModeTwoIsSixteenBySixteenOnly)
{
    std::mt19937 rng(4);
    // Address 0 has no neighbours and takes the reduced cost; address 4, in the middle of the
    // lower row, has some and takes the full cost.
    for (uint32_t addr : {0u, 4u})
    {
        Coder c(3, 2);
        c.layer.iCodingMode = 2;
        Fill(rng, Samples::Random, c.srcY);
        Fill(rng, Samples::Random, c.recY);
        const uint8_t bits = c.avail[addr];
        QelSliceInit(&c.slice->core, addr, bits, 3);
        c.Mb(addr)->qpY = 30;
        // An arbitrary value that shows whether the decision wrote to the field.
        c.Mb(addr)->mode = 55; // untouched by this mode
        const uint32_t x = 16 * (addr % 3), y = 16 * (addr / 3);
        uint32_t cost, c16;
        uint8_t type, m16, pred[256];
        QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), c.Mb(addr), bits, c.srcY.At(x, y),
                                   c.srcY.pitch, c.recY.At(x, y), c.recY.pitch, &cost, &type);
        // Runs the 16x16 search alone with all four modes allowed, as an independent value for the
        // decision's mode and cost. The decision must equal it, less a quarter when there are no
        // neighbours.
        QelIntra16x16Prediction(c.srcY.At(x, y), c.srcY.pitch, c.recY.At(x, y), c.recY.pitch, bits,
                                0, &c16, &m16, pred, 15);
        EXPECT_EQ(type, QEL_CODEC_MB_INTRA16x16);
        EXPECT_EQ(c.Mb(addr)->mode, 55);
        EXPECT_EQ(c.Mb(addr)->intraPredModeCode[0], m16);
        EXPECT_EQ(cost, addr == 0 ? c16 - (c16 >> 2) : c16) << addr;
    }
}

TEST_F(QelIntraTest, ConstrainedIntraBesideInter)
{
    Coder c(3, 3);
    c.layer.constrainedIntraPred = 1;
    std::mt19937 rng(8);
    Fill(rng, Samples::Random, c.recY);
    // Its neighbours are 3 on the left, 1 above, 0 above-left and 2 above-right. Record 1 stays
    // zeroed through the test and counts as intra, which is why the upper bit survives each check.
    const uint32_t addr = 4; // the middle: every neighbour available
    const uint8_t all = c.avail[addr];
    ASSERT_EQ(all & 15, 15);
    c.Mb(3)->mode = 100; // inter to the left
    EXPECT_EQ(QelIntraConstrainMb_(&c.layer, c.Mb(addr), all) & 15, QEL_NB_B | QEL_NB_C | QEL_NB_D);
    c.Mb(0)->mode = QEL_CODEC_MB_I_BL + 100; // inter above-left as well
    c.Mb(2)->mode = QEL_CODEC_MB_P_SKIP;     // and above-right
    EXPECT_EQ(QelIntraConstrainMb_(&c.layer, c.Mb(addr), all) & 15, QEL_NB_B);
    c.Mb(0)->mode = QEL_CODEC_MB_I_BL; // 10: not a plain intra kind
    EXPECT_EQ(QelIntraConstrainMb_(&c.layer, c.Mb(addr), all) & 15, QEL_NB_B);
    // Together with the check before, this fixes the limit: 9 still counts as intra and 10 does
    // not.
    c.Mb(0)->mode = 9;
    EXPECT_EQ(QelIntraConstrainMb_(&c.layer, c.Mb(addr), all) & 15, QEL_NB_B | QEL_NB_D);
    // Makes the above-right macroblock usable again, so that block 5 below, which reads from it,
    // is expected to keep all four bits.
    c.Mb(2)->mode = QEL_CODEC_MB_INTRA16x16;
    // Block level: left-column blocks lose the left, the upper-left where it
    // lies in the left macroblock; inner blocks keep their bits.
    QelSliceInit(&c.slice->core, addr, all, 3);
    const uint8_t* blk = c.slice->core.blkNeighbors;
    const uint8_t abcd = 15;
    struct Row
    {
        uint32_t b;
        uint8_t bits;
    };
    // Block 0 keeps its upper-left bit because that sample lies in macroblock 0, intra by now. For
    // blocks 2, 8 and 10 it lies in the inter macroblock on the left, so it goes too. Block 3
    // never had the above-right bit, as block 4 there is coded after it.
    const Row rows[] = {{0, abcd & ~QEL_NB_A},
                        {2, QEL_NB_B | QEL_NB_C},
                        {8, QEL_NB_B | QEL_NB_C},
                        {10, QEL_NB_B | QEL_NB_C},
                        {1, abcd},
                        {5, QEL_NB_A | QEL_NB_B | QEL_NB_C | QEL_NB_D},
                        {3, QEL_NB_A | QEL_NB_B | QEL_NB_D}};
    for (const Row& r : rows)
        EXPECT_EQ(QelIntraConstrainBlk_(&c.layer, c.Mb(addr), r.b, blk[r.b]), r.bits) << r.b;
    // With the flag off the function must return the bits unchanged, although the left macroblock
    // is still inter.
    c.layer.constrainedIntraPred = 0;
    EXPECT_EQ(QelIntraConstrainBlk_(&c.layer, c.Mb(addr), 0, blk[0]), blk[0]);
    c.layer.constrainedIntraPred = 1;
    // The decision: left-edge blocks predict mode 2; 16x16 offers no
    // horizontal or plane even for a source that is the horizontal prediction.
    QelIntraL16x16Compensate_C_(c.recY.At(16, 16), c.recY.pitch, c.srcY.At(16, 16), c.srcY.pitch,
                                all, 1);
    c.layer.iCodingMode = 2;
    uint32_t cost;
    uint8_t type;
    c.Mb(addr)->qpY = 20;
    // The raw bits are passed, left neighbour included, so the decision has to drop the left by
    // itself.
    QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), c.Mb(addr), all, c.srcY.At(16, 16),
                               c.srcY.pitch, c.recY.At(16, 16), c.recY.pitch, &cost, &type);
    EXPECT_NE(c.Mb(addr)->intraPredModeCode[0], 1);
    EXPECT_NE(c.Mb(addr)->intraPredModeCode[0], 3);
    c.layer.iCodingMode = 0;
    Fill(rng, Samples::Random, c.srcY);
    QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), c.Mb(addr), all, c.srcY.At(16, 16),
                               c.srcY.pitch, c.recY.At(16, 16), c.recY.pitch, &cost, &type);
    for (uint32_t b : {0u, 2u, 8u, 10u})
    {
        const uint8_t code = c.Mb(addr)->intraPredModeCode[b];
        const uint32_t m = code & 15;
        // Rebuilds the whole code from the mode on the assumption that 2 was predicted: mode 2
        // must read 0x82, mode 5 0x45 and mode 1 0x01.
        EXPECT_EQ(code, uint8_t(m | (m == 2 ? 0x80 : 0) | (m > 2 ? 0x40 : 0))) << b;
    }
}

TEST_F(QelIntraTest, EdgeAnalysis)
{
    struct Case
    {
        const char* name;
        int (*sample)(int r, int c);
        // The expected return value: true when one finding holds for so much of the macroblock
        // that the 4x4 search can be left out.
        bool skip;
        uint8_t mask16;
        // Bit m stands for 4x4 mode m and DC, worth 4, is in each row. 0x70 adds modes 4, 5 and 6,
        // 0x188 adds 3, 7 and 8, and 0x1F8 is the two together. A checkerboard gets both sets
        // since its samples are equal along both diagonals.
        uint16_t blockMask;
    };
    const Case cases[] = {
        {"flat", [](int, int) { return 100; }, true, 4, 4},
        {"vertical stripes", [](int, int c) { return (c * 37) % 200; }, true, 5, 4 | 1},
        {"horizontal stripes", [](int r, int) { return (r * 37) % 200; }, true, 6, 4 | 2},
        // Down-right diagonals: |D1| small, D2 large.
        {"down-right diagonals", [](int r, int c) { return ((c - r + 16) * 29) % 200; }, false, 15,
         4 | 0x70},
        // Up-right diagonals: |D2| small.
        {"up-right diagonals", [](int r, int c) { return ((c + r) * 29) % 200; }, false, 15,
         4 | 0x188},
        {"checkerboard", [](int r, int c) { return ((r + c) & 1) * 200; }, false, 15, 4 | 0x1F8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t src[256];
        for (int i = 0; i < 256; i++)
            src[i] = uint8_t(c.sample(i / 16, i % 16));
        uint16_t masks[16];
        // Both input and output: it starts with the four 16x16 modes allowed and keeps that value
        // when no direction prevails.
        uint8_t mask16 = 15;
        EXPECT_EQ(QelIntraEdgeAnalysis_(src, 16, 26, masks, &mask16), c.skip);
        EXPECT_EQ(mask16, c.mask16);
        EXPECT_EQ(masks[0], c.blockMask);
    }
    // Noise: all nine modes.
    std::mt19937 rng(2);
    uint8_t src[256];
    for (uint8_t& v : src)
        v = uint8_t(rng());
    uint16_t masks[16];
    uint8_t mask16 = 15;
    EXPECT_FALSE(QelIntraEdgeAnalysis_(src, 16, 26, masks, &mask16));
    EXPECT_EQ(mask16, 15);
    int full = 0;
    for (uint16_t m : masks)
        full += m == QEL_INTRA4x4_ALL_MODES;
    // Chance can make a noisy block pass a test, so the check asks for more than half of the
    // sixteen blocks and not for all of them.
    EXPECT_GT(full, 8);
}

// The edge tests one block at a time, sample by sample: the model the
// vector form must equal on any content.
bool EdgeAnalysisModel(const uint8_t* srcY, uint32_t pitch, uint32_t qp, uint16_t masks[16],
                       uint8_t* mask16)
{
    // The threshold depends on the QP alone and is shared by the four tests of a block.
    const int32_t t = tblThreshDir[qp];
    // Counts blocks smooth down the columns, smooth along the rows, and both. More than 11 means
    // at least 12 of the 16. The count for both has to be looked at first, because a flat
    // macroblock fills all three and would otherwise be reported as vertical, 5, in place of DC
    // only, 4.
    uint32_t nV = 0, nH = 0, nB = 0;
    for (uint32_t b = 0; b < 16; b++)
    {
        // Bits 3 and 1 of the block number give the row and bits 2 and 0 the column, the same
        // coding order as in Coder::Decode: block 6 lies at x 8, y 4.
        const uint8_t* p = srcY + (4 * (2 * ((b >> 3) & 1) + ((b >> 1) & 1))) * pitch +
                           4 * (2 * ((b >> 2) & 1) + (b & 1));
        auto s = [&](int r, int c) { return int32_t(p[r * pitch + c]); };
        // Strictly below the threshold: a difference equal to t already counts as an edge.
        auto small = [t](int32_t v) { return std::abs(v) < t; };
        // Three times the first sample less the other three is 0 along a constant line. A column
        // of 100, 101, 102, 103 gives 300 - 306 = -6. Only columns 0 and 2 are looked at, and both
        // must pass.
        const bool v = small(3 * s(0, 0) - s(1, 0) - s(2, 0) - s(3, 0)) &&
                       small(3 * s(0, 2) - s(1, 2) - s(2, 2) - s(3, 2));
        const bool h = small(3 * s(0, 0) - s(0, 1) - s(0, 2) - s(0, 3)) &&
                       small(3 * s(2, 0) - s(2, 1) - s(2, 2) - s(2, 3));
        nV += v;
        nH += h;
        nB += v && h;
        // The same sum along the two diagonals, first from the upper left corner and then from the
        // upper right one.
        masks[b] = QelIntraEdgeBlockMask_(v, h, small(3 * s(0, 0) - s(1, 1) - s(2, 2) - s(3, 3)),
                                          small(3 * s(0, 3) - s(1, 2) - s(2, 1) - s(3, 0)));
    }
    *mask16 = nB > 11 ? 4 : nV > 11 ? 5 : nH > 11 ? 6 : *mask16;
    return nB > 11 || nV > 11 || nH > 11;
}

TEST_F(QelIntraTest, EdgeAnalysisEqualsTheSampleBySampleModel)
{
    // Smooth content with noise near the threshold exercises every test
    // both ways; extremes reach the largest magnitudes.
    std::mt19937 rng(7);
    Plane p(16, 16);
    for (uint32_t round = 0; round < 6000; round++)
    {
        // Both widths (the 256-bit form only where the processor has AVX2).
        QelH264EncoderUseWideEdgeAnalysisForTesting(round % 2 == 0);
        const Samples kind = round % 4 == 3   ? Samples::Extremes
                             : round % 4 == 2 ? Samples::Random
                                              : Samples::Smooth;
        Fill(rng, kind, p);
        if (round % 4 == 1) // mostly flat, a few steps: whole-block edges
            for (uint8_t& v : p.buf)
                v = uint8_t(v / 40 * 40 + (rng() % 3));
        // The one starting value of 15 goes to both functions, since each of them leaves the mask
        // alone when no direction prevails.
        uint16_t got[16], want[16];
        uint8_t got16 = 15, want16 = 15;
        const uint32_t qp = rng() % 52;
        const bool skip = QelIntraEdgeAnalysis_(p.At(0, 0), p.pitch, qp, got, &got16);
        ASSERT_EQ(skip, EdgeAnalysisModel(p.At(0, 0), p.pitch, qp, want, &want16)) << round;
        ASSERT_EQ(got16, want16) << round;
        ASSERT_EQ(0, memcmp(got, want, sizeof got)) << round;
    }
    // The switch takes no object, so it acts beyond this test; the wide form is turned on again
    // for whatever runs next.
    QelH264EncoderUseWideEdgeAnalysisForTesting(true);
}

// A P macroblock's intra trial with a bound from the inter cost decides as
// the whole search does: the same winner, and when intra wins, the same
// kind, cost and modes.
TEST_F(QelIntraTest, TrialBoundKeepsTheOutcomeOfTheWholeSearch)
{
    std::mt19937 rng(11);
    // Tallies that prove at the end that the loops met both outcomes; otherwise the test could
    // pass without trying one of them.
    uint32_t stopped = 0, intraWins = 0, trials = 0;
    for (const Samples kind : {Samples::Smooth, Samples::Random, Samples::Extremes})
        for (uint32_t round = 0; round < 12; round++)
        {
            Coder c(3, 3);
            c.layer.iCodingMode = 1;
            Fill(rng, kind, c.srcY);
            Fill(rng, Samples::Smooth, c.recY);
            const uint32_t addr = 4; // every neighbour present
            const uint32_t qp = 20 + rng() % 20;
            const auto search =
                [&](const QelIntraTrialBound* bound, uint32_t* cost, uint8_t* type, QelMb* out)
            {
                QelSliceInit(&c.slice->core, addr, c.avail[addr], 3);
                QelMb* mb = c.Mb(addr);
                // Clears what the previous search left in the record, so the whole search and each
                // bounded one start alike. The QP must be stored after this.
                memset(mb, 0, sizeof *mb);
                mb->qpY = uint8_t(qp);
                QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), mb, c.avail[addr],
                                           c.srcY.At(16, 16), c.srcY.pitch, c.recY.At(16, 16),
                                           c.recY.pitch, cost, type, bound);
                *out = *mb;
            };
            uint32_t wholeCost;
            uint8_t wholeType;
            QelMb whole;
            search(nullptr, &wholeCost, &wholeType, &whole);
            // Inter costs around the whole search's: either side of it and at it.
            const uint32_t lambda = QelTblLambda[qp];
            // Step 0 puts the bound exactly at the total of the whole search; the other steps move
            // it by multiples of 8 lambda.
            for (int32_t step = -3; step <= 3; step++)
            {
                QelIntraTrialBound b;
                // Random extras from 200 to 599, drawn afresh for each bound, so the agreement
                // does not hang on one particular set.
                b.extra4x4 = 200 + rng() % 400;
                for (uint32_t& e : b.extra16x16)
                    e = 200 + rng() % 400;
                const uint32_t wholeTotal =
                    QelIntraTrialCost_(b, wholeCost, wholeType, whole.intraPredModeCode[0]);
                b.interCost =
                    uint32_t(std::max<int64_t>(0, int64_t(wholeTotal) + step * lambda * 8));
                uint32_t cost;
                uint8_t type;
                QelMb got;
                search(&b, &cost, &type, &got);
                // A tie goes to intra, so with the bound at the exact total the bounded search
                // must still run through to the full result.
                const bool wins = wholeTotal <= b.interCost;
                trials++;
                intraWins += wins;
                // A search cut short may return another cost, but that cost must still lose
                // against the bound. This is what lets the caller compare totals without knowing
                // whether the search was complete.
                ASSERT_EQ(QelIntraTrialCost_(b, cost, type, got.intraPredModeCode[0]) <=
                              b.interCost,
                          wins)
                    << round << " " << step;
                if (!wins)
                {
                    // A result that differs from the whole search's can only come from stopping
                    // early, so it counts as proof that the bound was used.
                    stopped += cost != wholeCost || type != wholeType;
                    continue;
                }
                ASSERT_EQ(type, wholeType);
                ASSERT_EQ(cost, wholeCost);
                // For Intra16x16 only entry 0 carries the chosen mode, so the other fifteen are
                // not compared.
                ASSERT_EQ(0, memcmp(got.intraPredModeCode, whole.intraPredModeCode,
                                    type == QEL_CODEC_MB_INTRA4x4 ? 16 : 1));
            }
        }
    // Both outcomes were met, and the bound did cut searches short.
    EXPECT_GT(intraWins, 0u);
    EXPECT_LT(intraWins, trials);
    EXPECT_GT(stopped, 0u);
}

TEST_F(QelIntraTest, FlatRegionInFastModeSkipsTheFourByFourSearch)
{
    // The middle macroblock has every neighbour and the first has none, which selects between the
    // two reductions checked at the end.
    for (uint32_t addr : {4u, 0u})
    {
        Coder c(3, 3);
        c.layer.iCodingMode = 1;
        memset(c.srcY.buf.data(), 100, c.srcY.buf.size());
        memset(c.recY.buf.data(), 90, c.recY.buf.size());
        const uint8_t bits = c.avail[addr];
        const uint32_t x = 16 * (addr % 3), y = 16 * (addr / 3);
        QelSliceInit(&c.slice->core, addr, bits, 3);
        c.Mb(addr)->qpY = 26;
        // As in the coding mode 2 test, an arbitrary value that must survive.
        c.Mb(addr)->mode = 55;
        uint32_t cost;
        uint8_t type;
        QelChooseBestIntraLumaMode(&c.layer, c.slice.get(), c.Mb(addr), bits, c.srcY.At(x, y),
                                   c.srcY.pitch, c.recY.At(x, y), c.recY.pitch, &cost, &type);
        EXPECT_EQ(c.Mb(addr)->mode, 55); // no 4x4 search ran
        EXPECT_EQ(type, QEL_CODEC_MB_INTRA16x16);
        // Vertical (tried first) and DC both cost 256 x 10: vertical stays,
        // or DC 128 without neighbours.
        const uint32_t c16 = addr == 0 ? 256u * 28 : 256u * 10;
        EXPECT_EQ(c.Mb(addr)->intraPredModeCode[0], addr == 0 ? 2 : 0);
        // A flat region takes off a quarter and missing neighbours another quarter of the same
        // cost. Address 0 goes from 7168 to 3584 and address 4 from 2560 to 1920.
        EXPECT_EQ(cost, addr == 0 ? c16 - 2 * (c16 >> 2) : c16 - (c16 >> 2)) << addr;
    }
}

TEST_F(QelIntraTest, FastModeRebuildsPredictionsFromTheReconstruction)
{
    // Source neighbours far from the reconstructed ones: the search predicts
    // from the source, the coding from what a decoder has.
    Coder c(2, 2);
    c.layer.iCodingMode = 1;
    std::mt19937 rng(21);
    Fill(rng, Samples::Random, c.srcY);
    Fill(rng, Samples::Random, c.srcCb);
    Fill(rng, Samples::Random, c.srcCr);
    for (uint32_t addr = 0; addr < 4; addr++)
    {
        uint8_t type;
        c.Code(addr, 30, nullptr, &type);
        if (type == QEL_CODEC_MB_INTRA4x4)
            for (uint32_t b = 0; b < 16; b++)
            {
                uint8_t want[16];
                // Position of block b in the picture: the macroblock's corner plus the block's
                // place in coding order.
                const uint32_t x = 16 * (addr % 2) + 4 * (2 * ((b >> 2) & 1) + (b & 1));
                const uint32_t y = 16 * (addr / 2) + 4 * (2 * ((b >> 3) & 1) + ((b >> 1) & 1));
                // Uses the neighbour bits that were stored for this block, so the expected
                // prediction falls back in the same way where a neighbour was excluded.
                QelIntraL4x4Compensate_C_(c.recY.At(x, y), c.recY.pitch, want, 4,
                                          c.slice->intraBlkFlags[b],
                                          c.Mb(addr)->intraPredModeCode[b] & 15);
                // Rebuilt after block b was reconstructed, the left and upper
                // samples are still those the prediction saw.
                EXPECT_EQ(0, memcmp(c.slice->core.predI4x4[b], want, 16)) << addr << " " << b;
            }
        c.Decode(addr);
        ASSERT_TRUE(c.SameAsDecoder(addr)) << addr;
    }
}

// ---- levels, patterns and mb_type -------------------------------------------------------

TEST_F(QelIntraTest, LevelsFollowTheIntraQuantiser)
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint32_t qp = 0; qp < 52; qp++)
    {
        // A new slice for each QP, so that no level or pattern bit of the previous QP can satisfy
        // the checks.
        auto slice = MakeSlice();
        uint8_t src[256], rec[256];
        int16_t res[256];
        for (uint8_t& v : src)
            v = uint8_t(byte(rng));
        for (uint8_t& v : slice->core.predI16x16)
            v = uint8_t(byte(rng));
        for (int b = 0; b < 16; b++)
            for (int i = 0; i < 16; i++)
                slice->core.predI4x4[b][i] = uint8_t(byte(rng));
        // The H.264 quantiser repeats every six QPs with one more bit of shift: QP 28 gives m = 4
        // and qbits = 19.
        const int m = int(qp % 6), qbits = 15 + int(qp / 6);
        // Block 6 lies at x 8, y 4: quadrant 1, column 0, row 4 of the quadrant.
        const uint32_t b = 6, bx = 0, by = 4;
        // Only the source pointer is moved to the block's place, 16 * 4 + 8 = 72; the residue and
        // the reconstruction are written at the start of their buffers.
        QelTransQuantReconIntra4x4Y_(src + 16 * by + 8 + bx, 16, res, 16, rec, 16, slice.get(), qp,
                                     b);
        int16_t want[16];
        for (int i = 0; i < 16; i++)
            want[i] = int16_t(src[16 * (by + i / 4) + 8 + bx + i % 4] - slice->core.predI4x4[b][i]);
        Fwd4x4(want, 4);
        bool any = false;
        for (int i = 0; i < 16; i++)
        {
            // The model transforms and quantises the same residue one coefficient at a time. The
            // factor depends on the position inside the block, the rounding term is made from
            // qbits and 3.
            want[i] = Quant(want[i], Mf4x4(m, i / 4, i % 4), qbits, Floor2(qbits, 3));
            any = any || want[i];
            // Row 4 of an 8 wide quadrant starts at 32, and the block's own rows are 8 apart:
            // coefficient 5 is found at 32 + 8 + 1 = 41.
            ASSERT_EQ(slice->core.coefEncY[1][32 + 8 * (i / 4) + i % 4], want[i]) << qp << " " << i;
        }
        // Bit 1 stands for quadrant 1. Only block 6 was coded, so no other bit may be set, and
        // this one only when a level is left.
        EXPECT_EQ(slice->core.cbpIntraY, any ? 2 : 0);
        // 16x16: the DC levels.
        QelTransQuantReconIntra16x16Y_(src, 16, res, 16, rec, 16, slice.get(), qp);
        int16_t dc[16];
        for (int k = 0; k < 16; k++)
        {
            int16_t s = 0;
            // The DC coefficient of the 4x4 transform is the plain sum of the sixteen residues, so
            // the transform itself is not needed. The sum is at most 16 * 255 = 4080 in magnitude.
            for (int i = 0; i < 16; i++)
            {
                const int r = 4 * (k / 4) + i / 4, col = 4 * (k % 4) + i % 4;
                s = int16_t(s + src[16 * r + col] - slice->core.predI16x16[16 * r + col]);
            }
            dc[k] = s;
        }
        int16_t h[16];
        for (int i = 0; i < 4; i++) // rows, then columns halved
        {
            const int16_t* x = dc + 4 * i;
            h[4 * i] = int16_t(x[0] + x[1] + x[2] + x[3]);
            h[4 * i + 1] = int16_t(x[0] + x[1] - x[2] - x[3]);
            h[4 * i + 2] = int16_t(x[0] - x[1] - x[2] + x[3]);
            h[4 * i + 3] = int16_t(x[0] - x[1] + x[2] - x[3]);
        }
        for (int j = 0; j < 4; j++)
        {
            // Held as int because the column sums outgrow 16 bits: four row sums of up to 16320
            // reach 65280. Halving brings that to 32640, which fits int16_t again.
            const int a = h[j], b2 = h[4 + j], c2 = h[8 + j], d = h[12 + j];
            const int16_t t[4] = {int16_t((a + b2 + c2 + d) >> 1), int16_t((a + b2 - c2 - d) >> 1),
                                  int16_t((a - b2 - c2 + d) >> 1), int16_t((a - b2 + c2 - d) >> 1)};
            // The DC levels use the factor of position 0, one more bit of shift and twice the
            // rounding term, so the rounding keeps the same proportion to the step as for the AC
            // levels.
            for (int i = 0; i < 4; i++)
                ASSERT_EQ(slice->intraDcY[4 * i + j],
                          Quant(t[i], Mf4x4(m, 0, 0), qbits + 1, 2 * Floor2(qbits, 3)))
                    << qp << " dc " << 4 * i + j;
        }
    }
}

TEST_F(QelIntraTest, PatternsAndMbType)
{
    // Residues (source less a flat prediction of 100) that produce each
    // pattern at QP 28.
    auto flat = [](int) { return 0; };
    auto dcOnly = [](int) { return 40; };                         // DC levels, no AC
    // Index 37 is row 2, column 5 in luma and row 4, column 5 in the 8 wide chroma block. One
    // strong sample spreads over the coefficients of its 4x4 block, so AC levels remain after
    // quantisation.
    auto oneAc = [](int i) { return i == 37 ? -120 : 0; };        // one AC somewhere
    auto lumaRich = [](int i) { return ((i * 7919) % 61) - 30; }; // everything
    struct Case
    {
        const char* name;
        uint16_t mode;
        uint8_t sliceType;
        uint8_t predMode16;
        int (*lumaRes)(int);
        int (*chromaRes)(int);
        uint8_t cbpY, cbpC, mbType;
    };
    // An Intra16x16 mb_type is 1 + mode + 4 * chroma pattern, plus 12 when the luma pattern is 15.
    // One AC level with mode 1 gives 1 + 1 + 12 = 14, and the rich vertical case 1 + 8 + 12 = 21.
    // A P slice adds 5, hence 26, and Intra4x4 is 0 or 5. A single AC level already turns the luma
    // pattern to 15.
    const Case cases[] = {
        {"4x4 in an I slice", QEL_CODEC_MB_INTRA4x4, 2, 0, lumaRich, flat, 15, 0, 0},
        {"4x4 in a P slice", QEL_CODEC_MB_INTRA4x4, 0, 0, flat, flat, 0, 0, 5},
        {"16x16 DC levels only", QEL_CODEC_MB_INTRA16x16, 2, 2, dcOnly, flat, 0, 0, 3},
        {"16x16 one AC level", QEL_CODEC_MB_INTRA16x16, 2, 1, oneAc, flat, 15, 0, 14},
        {"chroma DC only", QEL_CODEC_MB_INTRA16x16, 2, 3, flat, dcOnly, 0, 1, 8},
        {"chroma one AC", QEL_CODEC_MB_INTRA16x16, 2, 0, flat, oneAc, 0, 2, 9},
        {"vertical, rich: I", QEL_CODEC_MB_INTRA16x16, 2, 0, lumaRich, lumaRich, 15, 2, 21},
        {"vertical, rich: P", QEL_CODEC_MB_INTRA16x16, 0, 0, lumaRich, lumaRich, 15, 2, 26},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Coder k(1, 1);
        k.layer.iCodingMode = 1; // luma coded here, from the flags below
        QelMb* mb = k.Mb(0);
        mb->mode = c.mode;
        mb->qpY = mb->qpC = 28;
        mb->intra_chroma_pred_mode = 0;
        k.slice->core.slice_type = c.sliceType;
        // Residues sit on 128, the prediction filled in below. The largest, -120, leaves a sample
        // of 8, so no source value wraps.
        for (int i = 0; i < 256; i++)
            *k.srcY.At(i % 16, i / 16) = uint8_t(128 + c.lumaRes(i));
        // Only Cb carries the residue. Cr equals its prediction, so the chroma pattern must follow
        // from one plane alone.
        for (int i = 0; i < 64; i++)
        {
            *k.srcCb.At(i % 8, i / 8) = uint8_t(128 + c.chromaRes(i));
            *k.srcCr.At(i % 8, i / 8) = 128;
        }
        // Predictions 128: DC without neighbours everywhere (the 4x4
        // blocks are rebuilt from flags 0).
        memset(k.slice->core.predI16x16, 128, 256);
        // Chroma predictions are taken from the slice, where the chroma search would have left
        // them; no search runs here, so they are filled by hand.
        memset(k.slice->core.predIntraU, 128, 64);
        memset(k.slice->core.predIntraV, 128, 64);
        memset(k.slice->intraBlkFlags, 0, 16);
        for (uint8_t& code : mb->intraPredModeCode)
            code = 2;
        // Supplies the mode that enters mb_type. The prediction samples were set to 128 above,
        // whatever mode is named here.
        if (c.mode == QEL_CODEC_MB_INTRA16x16)
            mb->intraPredModeCode[0] = c.predMode16;
        QelTransQuantReconIntra(mb, &k.layer, k.srcY.At(0, 0), k.srcY.pitch, k.srcCb.At(0, 0),
                                k.srcCr.At(0, 0), k.srcCb.pitch, k.recY.At(0, 0), k.recY.pitch,
                                k.recCb.At(0, 0), k.recCr.At(0, 0), k.recCb.pitch, k.resY, 16,
                                k.slice.get(), 28);
        EXPECT_EQ(k.slice->core.cbpIntraY, c.cbpY);
        EXPECT_EQ(k.slice->core.cbpIntraC, c.cbpC);
        EXPECT_EQ(mb->mb_type, c.mbType);
        // dcOnly converts to the same function pointer the table holds, so this picks the one row
        // whose luma residue is 40 throughout.
        if (c.lumaRes == dcOnly)
        {
            bool dcLevel = false;
            for (int16_t v : k.slice->intraDcY)
                dcLevel = dcLevel || v;
            EXPECT_TRUE(dcLevel);
            // The DC levels alone must bring back 128 + 40 = 168, with 3 either way for the loss
            // in quantisation.
            for (int i = 0; i < 256; i++)
                EXPECT_NEAR(*k.recY.At(i % 16, i / 16), 168, 3) << i;
        }
    }
}

TEST_F(QelIntraTest, AnyOtherMacroblockKindStopsTheProcess)
{
    Coder k(1, 1);
    // A kind that is neither Intra4x4 nor Intra16x16, which the coding step has no path for.
    k.Mb(0)->mode = QEL_CODEC_MB_IPCM;
    k.Mb(0)->qpC = 28;
    // EXPECT_DEATH runs the call in a child process and looks for the last argument in its error
    // output. That text is the checked expression itself, so rewording the condition in the
    // encoder means changing it here too.
    EXPECT_DEATH(QelTransQuantReconIntra(k.Mb(0), &k.layer, k.srcY.At(0, 0), k.srcY.pitch,
                                         k.srcCb.At(0, 0), k.srcCr.At(0, 0), k.srcCb.pitch,
                                         k.recY.At(0, 0), k.recY.pitch, k.recCb.At(0, 0),
                                         k.recCr.At(0, 0), k.recCb.pitch, k.resY, 16, k.slice.get(),
                                         28),
                 "mb->mode == QEL_CODEC_MB_INTRA16x16");
}

} // namespace
