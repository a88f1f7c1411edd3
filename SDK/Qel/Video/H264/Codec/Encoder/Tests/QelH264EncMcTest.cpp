// Encoder inter prediction against the codec core's interpolation (the
// decoder's motion compensation, bit-exact with ffmpeg): luma at every
// quarter position and block kind (and the SAD measured as the luma
// prediction is formed, in both vector widths), chroma at every eighth position (one plane, and
// both in one pass), whole
// macroblocks of every partitioning, and far vectors clamped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QelH264EncMc.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

using namespace qel_enc_test;

namespace
{

// The picture is 4 by 3 macroblocks, which makes 0 and 11 opposite corners and 5 an inner one in
// the tests below.
constexpr uint32_t kW = 64, kH = 48;

struct NamedContent
{
    const char* name;
    Content luma;
};

std::vector<NamedContent> Contents()
{
    // Flat content must come back as 77 at every position. In the checkerboard the six-tap filter
    // always weighs the 255 samples by 16 of 32, so a half position between two samples is (16 *
    // 255 + 16) >> 5 = 128.
    return {{"random", RandomContent(7)},
            {"flat", [](int, int) { return uint8_t(77); }},
            {"alternating 255/0", [](int x, int y) { return uint8_t(((x ^ y) & 1) ? 255 : 0); }}};
}

class QelH264EncMcTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

// Fills out with the whole-sample plane followed by the three half-sample planes, each moved to
// the same block origin. One offset serves all four, so they must share the luma pitch. It returns
// out so that the call can stand inside another call's arguments.
const uint8_t* const* Planes(QelImage* ref, ptrdiff_t offset, const uint8_t* out[4])
{
    out[0] = ref->y + offset;
    for (int p = 0; p < 3; ++p)
        out[p + 1] = ref->halfPel[p] + offset;
    return out;
}

} // namespace

TEST_F(QelH264EncMcTest, LumaEqualsTheDecoderAtEveryQuarterPositionAndKind)
{
    for (const NamedContent& content : Contents())
    {
        Picture ref(allocator_, kW, kH, true);
        ASSERT_TRUE(ref.Ok());
        ref.Fill(content.luma, RandomContent(3));
        QelImage* im = ref.Get();
        // An original block of its own, rows 24 apart (the SAD's pitch below).
        uint8_t otherRows[16 * 24];
        // Since 97 is odd, the values do not repeat within 256 bytes, so an original read from the
        // wrong row or column changes the SAD.
        for (size_t i = 0; i < sizeof otherRows; ++i)
            otherRows[i] = uint8_t(i * 97 + 13);
        const uint8_t* other = otherRows;
        // Block origins inside the picture and whole offsets reaching the
        // bounds (18 samples outside, the farthest a vector goes).
        const int origins[][2] = {{0, 0}, {16, 16}, {48, 32}};
        const int whole[][2] = {{0, 0}, {-18, -18}, {3, -5}, {18 + 16, 18}, {-7, 18 + 16}};
        // Kinds index QelTblBlkDim, which gives the width and height of the seven block shapes.
        for (uint32_t kind = 0; kind < 7; ++kind)
            for (const auto& o : origins)
                for (const auto& w : whole)
                    for (int fy = 0; fy < 4; ++fy)
                        for (int fx = 0; fx < 4; ++fx)
                        {
                            // Vectors count quarter samples: a whole offset of -18 with fx = 3 is
                            // -72 + 3 = -69.
                            const QelMv mv{int16_t(4 * w[0] + fx), int16_t(4 * w[1] + fy)};
                            const int bw = QelTblBlkDim[kind][0], bh = QelTblBlkDim[kind][1];
                            // Leaves out blocks that would end more than 18 samples past the right
                            // or lower edge. At origin 48 an offset of 34 ends a 16-wide block at
                            // 98, beyond 82; at origin 16 it ends at 66 and is kept. The other two
                            // edges need no test, as no offset is below -18.
                            if (o[0] + w[0] + bw > int(kW) + 18 || o[1] + w[1] + bh > int(kH) + 18)
                                continue;
                            const ptrdiff_t at = ptrdiff_t(o[1]) * im->pitchY + o[0];
                            const uint8_t* planes[4];
                            uint8_t got[256], want[256];
                            // The fill value lets the check below see writes to the right of
                            // narrow blocks.
                            memset(got, 0xAA, sizeof got);
                            // This call also fills planes, which the SAD calls further down use
                            // again.
                            QelMcLumaBlk_(Planes(im, at, planes), int32_t(im->pitchY), mv, got, 16,
                                          kind);
                            // The reference starts from the whole samples alone, while the encoder
                            // reads the prepared half-sample planes. Agreement therefore covers
                            // the contents of those planes too.
                            QelInterpolateLuma(im->y + at, im->pitchY, want, 16, mv.x, mv.y, bw,
                                               bh);
                            for (int r = 0; r < bh; ++r)
                                ASSERT_EQ(0, memcmp(got + 16 * r, want + 16 * r, size_t(bw)))
                                    << content.name << " kind " << kind << " mv " << mv.x << ","
                                    << mv.y << " row " << r;
                            // Nothing written beyond the block.
                            for (int r = 0; r < bh; ++r)
                                for (int c = bw; c < 16; ++c)
                                    ASSERT_EQ(0xAA, got[16 * r + c]);
                            // The SAD measured as the prediction is formed
                            // equals the SAD of the prediction, against a
                            // block of the picture itself and a far one.
                            for (const uint8_t* org :
                                 {static_cast<const uint8_t*>(im->y + 5 * im->pitchY + 9), other})
                            {
                                // The expected sum is built from want, not from the encoder's own
                                // prediction. Both originals are read with rows 24 apart; for the
                                // one inside the picture that is not its real pitch, which does no
                                // harm as both sides read the same bytes.
                                uint32_t sad = 0;
                                for (int r = 0; r < bh; ++r)
                                    for (int c = 0; c < bw; ++c)
                                        sad += uint32_t(
                                            std::abs(int(org[r * 24 + c]) - int(want[16 * r + c])));
                                // Both widths of the 16-wide form (the 256-bit one only
                                // where the processor has AVX2).
                                for (bool wide : {true, false})
                                {
                                    // The setting stays in force after the call, so the wide form
                                    // is switched back on after the loop and later checks run with
                                    // the usual one.
                                    QelH264EncoderUseWideMcSadForTesting(wide);
                                    ASSERT_EQ(sad, QelMcLumaSad_(planes, int32_t(im->pitchY), mv,
                                                                 org, 24, kind))
                                        << content.name << " kind " << kind << " mv " << mv.x << ","
                                        << mv.y << " wide " << wide;
                                }
                                QelH264EncoderUseWideMcSadForTesting(true);
                            }
                        }
    }
}

// The grouped SAD keeps the original's rows across the group: each
// member equals the point SAD (tied to the decoder above), whatever the
// mix of whole, half and quarter positions in one group.
TEST_F(QelH264EncMcTest, GroupedLumaSadsEqualThePointSads)
{
    for (const NamedContent& content : Contents())
    {
        Picture ref(allocator_, kW, kH, true);
        ASSERT_TRUE(ref.Ok());
        ref.Fill(content.luma, RandomContent(5));
        QelImage* im = ref.Get();
        // The original lies inside the reference picture itself and, unlike in the test above, is
        // read with the picture's own pitch.
        const uint8_t* org = im->y + 3 * im->pitchY + 11;
        const int whole[][2] = {{0, 0}, {-18, -18}, {5, -2}, {18, 18}};
        for (uint32_t kind = 0; kind < 7; ++kind)
            for (const auto& w : whole)
                for (bool wide : {true, false})
                {
                    QelH264EncoderUseWideMcSadForTesting(wide);
                    // The block starts at sample (16, 16), so an offset of -18 reaches two samples
                    // outside the picture and the largest kind at +18 ends at 50.
                    const ptrdiff_t at = 16 * ptrdiff_t(im->pitchY) + 16;
                    const uint8_t* planes[4];
                    Planes(im, at, planes);
                    // All sixteen fractions of the offset, in groups of 4, 1, 6 and 5.
                    QelMv mvs[16];
                    // The low two bits of f are the horizontal fraction and the high two the
                    // vertical one. For f = 6 and offset {5, -2} the vector is {22, -7}.
                    for (int f = 0; f < 16; ++f)
                        mvs[f] = {int16_t(4 * w[0] + (f & 3)), int16_t(4 * w[1] + (f >> 2))};
                    uint32_t got[16];
                    // No real SAD can equal this value, since 256 samples differ by at most 256 *
                    // 255 = 65280, so an entry left unwritten fails the comparison.
                    std::fill(got, got + 16, ~0u);
                    uint32_t first = 0;
                    // The sizes add up to 16 and start at 0, 4, 5 and 11, so groups begin at
                    // different fractions and have lengths that are not all multiples of four.
                    for (uint32_t n : {4u, 1u, 6u, 5u})
                    {
                        QelMcLumaSadMany_(planes, int32_t(im->pitchY), mvs + first, n, org,
                                          im->pitchY, kind, got + first);
                        first += n;
                    }
                    // The comparison waits until all groups have run, so a group that writes past
                    // its own results is caught as well.
                    for (int f = 0; f < 16; ++f)
                        ASSERT_EQ(QelMcLumaSad_(planes, int32_t(im->pitchY), mvs[f], org,
                                                im->pitchY, kind),
                                  got[f])
                            << content.name << " kind " << kind << " mv " << mvs[f].x << ","
                            << mvs[f].y << " wide " << wide;
                }
        QelH264EncoderUseWideMcSadForTesting(true);
    }
}

TEST_F(QelH264EncMcTest, ChromaEqualsTheDecoderAtEveryEighthPositionAndWidth)
{
    for (const NamedContent& content : Contents())
    {
        Picture ref(allocator_, kW, kH, true);
        ASSERT_TRUE(ref.Ok());
        ref.Fill(content.luma, content.luma);
        QelImage* im = ref.Get();
        const uint32_t sizes[][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
        const int whole[][2] = {
            {0, 0},
            {-9, -9},
            {2, -3},
            {25, 17}}; // the last reaches 9 samples past the right and lower edges
        for (const auto& s : sizes)
            for (const auto& w : whole)
                for (int fy = 0; fy < 8; ++fy)
                    for (int fx = 0; fx < 8; ++fx)
                    {
                        // Chroma vectors count eighth samples: {2, -3} with fx = 5 and fy = 1 is
                        // {21, -23}.
                        const QelMv mv{int16_t(8 * w[0] + fx), int16_t(8 * w[1] + fy)};
                        uint8_t got[64], want[64], pairCb[64], pairCr[64], wantCr[64];
                        // The block starts at chroma sample (8, 8) of a 32 by 24 plane. An offset
                        // of -9 therefore reaches one sample beyond the left and upper edges.
                        const ptrdiff_t at = 8 * ptrdiff_t(im->pitchC) + 8;
                        QelMcChromaBlk_(im->u + at, im->pitchC, mv, got, 8, s[0], s[1]);
                        // The pair form must give the same result as two single calls. Both planes
                        // are checked against the decoder, so swapping Cb and Cr would fail.
                        QelMcChromaPair_(im->u + at, im->v + at, im->pitchC, mv, pairCb, pairCr, 8,
                                         s[0], s[1]);
                        QelInterpolateChroma(im->u + at, im->pitchC, want, 8, mv.x, mv.y,
                                             int32_t(s[0]), int32_t(s[1]));
                        QelInterpolateChroma(im->v + at, im->pitchC, wantCr, 8, mv.x, mv.y,
                                             int32_t(s[0]), int32_t(s[1]));
                        for (uint32_t r = 0; r < s[1]; ++r)
                        {
                            ASSERT_EQ(0, memcmp(got + 8 * r, want + 8 * r, s[0]))
                                << content.name << " " << s[0] << "x" << s[1] << " mv " << mv.x
                                << "," << mv.y;
                            // Both planes in one pass: Cr is 255 - Cb here.
                            ASSERT_EQ(0, memcmp(pairCb + 8 * r, want + 8 * r, s[0]))
                                << "pair, Cb, " << content.name << " " << s[0] << "x" << s[1]
                                << " mv " << mv.x << "," << mv.y;
                            ASSERT_EQ(0, memcmp(pairCr + 8 * r, wantCr + 8 * r, s[0]))
                                << "pair, Cr, " << content.name << " " << s[0] << "x" << s[1]
                                << " mv " << mv.x << "," << mv.y;
                        }
                    }
    }
}

namespace
{

// The macroblock prediction composed from the core's interpolation.
void Expected(const Layer& layer, QelMb& mb, uint32_t mbX, uint32_t mbY, uint8_t* y, uint8_t* cb,
              uint8_t* cr, bool clamp)
{
    // Working in 4x4 blocks suits every partitioning, because a predicted sample depends only on
    // its position, its reference and its vector, not on the size of the block around it.
    for (int blk = 0; blk < 16; ++blk)
    {
        // Turns the block index, which runs quadrant by quadrant, into a sample position. Block 6
        // is in quadrant 1, lower left, which gives x = 8 and yy = 4.
        const int x = 8 * ((blk >> 2) & 1) + 4 * (blk & 1),
                  yy = 8 * (blk >> 3) + 4 * ((blk >> 1) & 1);
        // Every 4x4 block carries the vector of its partition in these tests.
        QelMv mv = mb.mv[blk];
        // The bounds depend on the macroblock's column and row, so a vector cannot be clamped
        // without knowing its place.
        if (clamp)
        {
            mv.x = std::clamp(mv.x, layer.lyr.mvMinX[mbX], layer.lyr.mvMaxX[mbX]);
            mv.y = std::clamp(mv.y, layer.lyr.mvMinY[mbY], layer.lyr.mvMaxY[mbY]);
        }
        // References are held per 8x8 quadrant, four blocks each, hence blk >> 2.
        const QelImage* ref = layer.frameList.refPicList0[mb.ref_idx_l0[blk >> 2]];
        QelInterpolateLuma(ref->y + mb.reconOffsetY + yy * ref->pitchY + x, ref->pitchY,
                           y + 16 * yy + x, 16, mv.x, mv.y, 4, 4);
        // A 4x4 luma block covers 2x2 chroma samples at half the position: block 6 goes to (4, 2).
        const size_t c = mb.reconOffsetC + (yy / 2) * ref->pitchC + x / 2;
        // The luma vector is passed on unscaled. A quarter of a luma sample is an eighth of a
        // chroma sample at half the resolution, so the number stays the same.
        QelInterpolateChroma(ref->u + c, ref->pitchC, cb + 8 * (yy / 2) + x / 2, 8, mv.x, mv.y, 2,
                             2);
        QelInterpolateChroma(ref->v + c, ref->pitchC, cr + 8 * (yy / 2) + x / 2, 8, mv.x, mv.y, 2,
                             2);
    }
}

} // namespace

TEST_F(QelH264EncMcTest, MacroblocksOfEveryPartitioningEqualTheDecoder)
{
    // The two references hold different content, so a partition predicted from the wrong one
    // cannot match.
    Picture ref0(allocator_, kW, kH, true), ref1(allocator_, kW, kH, true);
    ASSERT_TRUE(ref0.Ok() && ref1.Ok());
    ref0.Fill(RandomContent(1), RandomContent(2));
    ref1.Fill(RandomContent(4), RandomContent(5));
    // The layer takes its pitches from ref0 and uses them for both references, which works because
    // both pictures have the same size.
    Layer layer(kW, kH, ref0.Get()->pitchY, ref0.Get()->pitchC, kW);
    layer.frameList.refPicList0[0] = ref0.Get();
    layer.frameList.refPicList0[1] = ref1.Get();
    std::mt19937 rng(11);
    // Partitions of each 4x4 block (its first block) per mb_type / sub_mb_type.
    struct Case
    {
        const char* name;
        uint8_t mbType;
        uint8_t sub[4];
        // True where some quadrant is split below 8x8, since the 8x8 transform is not allowed
        // across such partitions.
        bool clearsTransform8x8;
    };
    const Case cases[] = {
        {"16x16", 0, {0, 0, 0, 0}, false},      {"16x8", 1, {0, 0, 0, 0}, false},
        {"8x16", 2, {0, 0, 0, 0}, false},       {"8x8", 3, {0, 0, 0, 0}, false},
        {"8x8ref0", 4, {0, 0, 0, 0}, false},    {"8x4 quarter", 3, {1, 0, 0, 0}, true},
        {"4x8 quarter", 3, {0, 0, 2, 0}, true}, {"mixed", 3, {3, 2, 1, 0}, true},
        {"P_Skip", 9, {0, 0, 0, 0}, false},
    };
    // First 4x4 block of the partition holding each block.
    auto first = [](const Case& c, int blk)
    {
        // q is the quadrant and k the block within it. With sub type 1, block 3 gives 0 + (3 & 2)
        // = 2; with sub type 2, block 11 gives 8 + (3 & 1) = 9.
        const int q = blk >> 2, k = blk & 3;
        switch (c.mbType)
        {
        case 0:
        case 9:
            return 0;
        case 1:
            return blk < 8 ? 0 : 8;
        case 2:
            return (q & 1) ? 4 : 0;
        default:
            switch (c.sub[q])
            {
            case 0:
                return 4 * q;
            case 1:
                return 4 * q + (k & 2);
            case 2:
                return 4 * q + (k & 1);
            default:
                return blk;
            }
        }
    };
    // Within the bounds of every macroblock: 18 samples any way.
    std::uniform_int_distribution<int> vec(-72, 72);
    for (const Case& c : cases)
        for (uint32_t a : {0u, 5u, layer.lyr.numMbs - 1})
            for (int clamp = 0; clamp < 2; ++clamp)
            {
                // A copy is changed rather than the layer's record, so each case starts from the
                // same macroblock with its reconstruction offsets already set.
                QelMb mb = layer.mbs[a];
                mb.mb_type = c.mbType;
                memcpy(mb.sub_mb_type, c.sub, 4);
                for (int q = 0; q < 4; ++q)
                    mb.ref_idx_l0[q] = int8_t(c.mbType == 9 || c.mbType == 4 ? 0 : rng() & 1);
                // Quadrants of one partition must name the same reference. Expected reads the
                // index per quadrant and would otherwise describe a macroblock that cannot exist.
                if (c.mbType == 1)
                    mb.ref_idx_l0[1] = mb.ref_idx_l0[0], mb.ref_idx_l0[3] = mb.ref_idx_l0[2];
                if (c.mbType == 2)
                    mb.ref_idx_l0[2] = mb.ref_idx_l0[0], mb.ref_idx_l0[3] = mb.ref_idx_l0[1];
                if (c.mbType == 0)
                    memset(mb.ref_idx_l0, mb.ref_idx_l0[0], 4);
                for (int blk = 0; blk < 16; ++blk)
                    mb.mv[blk] = {int16_t(vec(rng)), int16_t(vec(rng))};
                // Only the first partition gets the far vector here; the loop below spreads it
                // over that partition's blocks, and other partitions keep vectors within the
                // bounds.
                if (clamp) // far vectors: only clamping keeps them in the border
                    mb.mv[0] = {-2000, 1999};
                // Copying in place works because a partition's first block maps to itself and
                // never comes after the others, so each source is already final when it is read.
                for (int blk = 0; blk < 16; ++blk)
                    mb.mv[blk] = mb.mv[first(c, blk)];
                QelSlice slice{};
                slice.mbX = a % layer.lyr.mbWidth;
                slice.mbY = a / layer.lyr.mbWidth;
                // Starts at 1 so that the check at the end can tell whether the call cleared it or
                // left it alone.
                slice.transform8x8Allowed = 1;
                uint8_t y[256], cb[64], cr[64], ey[256], ecb[64], ecr[64];
                QelMEMotionCompensate_(&layer.lyr, &slice, &mb, &layer.frameList, y, 16, cb, cr, 8,
                                       uint8_t(clamp));
                // P_Skip is expected to be clamped even when the argument is 0. Its random vectors
                // are within the bounds in that case, so the clamp changes nothing there.
                Expected(layer, mb, slice.mbX, slice.mbY, ey, ecb, ecr,
                         clamp != 0 || c.mbType == 9);
                EXPECT_EQ(0, memcmp(y, ey, 256)) << c.name << " mb " << a << " clamp " << clamp;
                EXPECT_EQ(0, memcmp(cb, ecb, 64)) << c.name << " mb " << a;
                EXPECT_EQ(0, memcmp(cr, ecr, 64)) << c.name << " mb " << a;
                EXPECT_EQ(c.clearsTransform8x8 ? 0 : 1, slice.transform8x8Allowed) << c.name;
            }
}

// A vector far outside, clamped, predicts what the bound vector predicts: the
// border replicates the edge, so the clamp changes no sample.
TEST_F(QelH264EncMcTest, FarVectorsClampToTheBounds)
{
    Picture ref(allocator_, kW, kH, true);
    ASSERT_TRUE(ref.Ok());
    ref.Fill(RandomContent(9), RandomContent(10));
    Layer layer(kW, kH, ref.Get()->pitchY, ref.Get()->pitchC, kW);
    layer.frameList.refPicList0[0] = ref.Get();
    // These are 8000 samples away and still fit in 16 bits. The mixed pairs leave one component
    // within the bounds, so each must be clamped on its own.
    const QelMv far[] = {{-32000, -32000}, {32000, 32000}, {-32000, 5}, {7, 32000}};
    // Every macroblock is visited because the bounds differ from column to column and from row to
    // row.
    for (uint32_t a = 0; a < layer.lyr.numMbs; ++a)
        for (QelMv v : far)
        {
            QelSlice slice{};
            slice.mbX = a % layer.lyr.mbWidth;
            slice.mbY = a / layer.lyr.mbWidth;
            QelMb mb = layer.mbs[a];
            mb.mb_type = 0;
            for (QelMv& m : mb.mv)
                m = v;
            uint8_t y[256], cb[64], cr[64], by[256], bcb[64], bcr[64];
            QelMEMotionCompensate_(&layer.lyr, &slice, &mb, &layer.frameList, y, 16, cb, cr, 8, 1);
            // The second run gets the bound vector directly and has clamping turned off, so it
            // shows what the first should have arrived at.
            for (QelMv& m : mb.mv)
                m = {std::clamp(v.x, layer.lyr.mvMinX[slice.mbX], layer.lyr.mvMaxX[slice.mbX]),
                     std::clamp(v.y, layer.lyr.mvMinY[slice.mbY], layer.lyr.mvMaxY[slice.mbY])};
            QelMEMotionCompensate_(&layer.lyr, &slice, &mb, &layer.frameList, by, 16, bcb, bcr, 8,
                                   0);
            EXPECT_EQ(0, memcmp(y, by, 256));
            EXPECT_EQ(0, memcmp(cb, bcb, 64));
        }
}

// A luma prediction at hand replaces the interpolation only for a
// one-partition macroblock of the same reference and (clamped) vector; any
// other macroblock is predicted as without it, and the chroma always is.
TEST_F(QelH264EncMcTest, KnownLumaServesOnlyItsReferenceAndVector)
{
    Picture ref0(allocator_, kW, kH, true), ref1(allocator_, kW, kH, true);
    ASSERT_TRUE(ref0.Ok() && ref1.Ok());
    ref0.Fill(RandomContent(21), RandomContent(22));
    ref1.Fill(RandomContent(23), RandomContent(24));
    Layer layer(kW, kH, ref0.Get()->pitchY, ref0.Get()->pitchC, kW);
    layer.frameList.refPicList0[0] = ref0.Get();
    layer.frameList.refPicList0[1] = ref1.Get();
    uint8_t marker[256];
    // Since 7 is odd, all 256 values differ. The pattern is unrelated to either reference, so a
    // copy is easily told from an interpolation.
    for (int i = 0; i < 256; ++i)
        marker[i] = uint8_t(7 * i + 1);
    enum Known
    {
        kSame,
        kOtherRef,
        kOtherMv
    };
    // Type 0 and P_Skip (9) have one partition and may use the known luma. Type 1 has two and must
    // not, even though both carry the same vector here.
    for (uint32_t a : {0u, 5u, layer.lyr.numMbs - 1})
        for (uint8_t mbType : {0, 9, 1})
            for (int8_t refIdx : {0, 1})
                for (Known known : {kSame, kOtherRef, kOtherMv})
                {
                    QelMb mb = layer.mbs[a];
                    mb.mb_type = mbType;
                    memset(mb.ref_idx_l0, mbType == 9 ? 0 : refIdx, 4);
                    // P_Skip's vector reaches past the bounds and is clamped.
                    const QelMv v = mbType == 9 ? QelMv{-4000, 13} : QelMv{5, -3};
                    for (QelMv& m : mb.mv)
                        m = v;
                    QelSlice slice{};
                    slice.mbX = a % layer.lyr.mbWidth;
                    slice.mbY = a / layer.lyr.mbWidth;
                    // The known prediction is labelled with the clamped vector, as that is the one
                    // compared. For P_Skip, -4000 is far left of the bound and only matches after
                    // clamping.
                    QelMv at = v;
                    if (mbType == 9)
                        at = {std::clamp(v.x, layer.lyr.mvMinX[slice.mbX],
                                         layer.lyr.mvMaxX[slice.mbX]),
                              std::clamp(v.y, layer.lyr.mvMinY[slice.mbY],
                                         layer.lyr.mvMaxY[slice.mbY])};
                    // The reference is ref1 for kOtherRef and ref0 otherwise, whatever the
                    // macroblock uses. With type 0 and refIdx 1 it is therefore kOtherRef that
                    // matches and kSame that does not.
                    QelMcKnownLuma k{marker, known == kOtherRef ? ref1.Get() : ref0.Get(), at};
                    // A quarter sample is enough to make the known luma useless, so the match must
                    // be exact.
                    if (known == kOtherMv)
                        k.mv.x = int16_t(k.mv.x + 1);
                    uint8_t y[256], cb[64], cr[64], py[256], pcb[64], pcr[64];
                    QelMEMotionCompensate_(&layer.lyr, &slice, &mb, &layer.frameList, y, 16, cb, cr,
                                           8, 0, &k);
                    // The same call without known luma gives the picture expected whenever nothing
                    // may be copied, and the chroma in all cases.
                    QelMEMotionCompensate_(&layer.lyr, &slice, &mb, &layer.frameList, py, 16, pcb,
                                           pcr, 8, 0);
                    // Worked out from the reference pointers and not from the names in Known,
                    // since those do not say which reference the macroblock uses.
                    const bool copies = mbType != 1 &&
                                        k.ref == layer.frameList.refPicList0[mb.ref_idx_l0[0]] &&
                                        known != kOtherMv;
                    EXPECT_EQ(0, memcmp(y, copies ? marker : py, 256))
                        << "mb " << a << " type " << int(mbType) << " ref " << int(refIdx)
                        << " known " << int(known);
                    // The known prediction holds luma only, so chroma must be interpolated even
                    // when luma is copied.
                    EXPECT_EQ(0, memcmp(cb, pcb, 64));
                    EXPECT_EQ(0, memcmp(cr, pcr, 64));
                }
}

TEST_F(QelH264EncMcTest, UnknownPartitioningStopsTheProcess)
{
    Picture ref(allocator_, kW, kH, true);
    ASSERT_TRUE(ref.Ok());
    Layer layer(kW, kH, ref.Get()->pitchY, ref.Get()->pitchC, kW);
    layer.frameList.refPicList0[0] = ref.Get();
    uint8_t y[256], cb[64], cr[64];
    // 5, 8 and 10 are types outside the known ones; 9 is missing because it is P_Skip. The last
    // pair has a valid type with an unknown sub-partitioning.
    for (auto [mbType, sub] : {std::pair{5, 0}, {8, 0}, {10, 0}, {3, 4}})
    {
        QelMb mb = layer.mbs[0];
        mb.mb_type = uint8_t(mbType);
        // Only quadrant 1 gets the bad value, so the call has to check sub-types beyond the first
        // quadrant.
        mb.sub_mb_type[1] = uint8_t(sub);
        QelSlice slice{};
        // The statement runs in a child process, so the loop goes on after each death. The error
        // output must contain the function's name, which tells this stop from an unrelated crash.
        EXPECT_DEATH(
            QelMEMotionCompensate_(&layer.lyr, &slice, &mb, &layer.frameList, y, 16, cb, cr, 8, 0),
            "QelMEMotionCompensate_");
    }
}
