// Enhancement-layer macroblocks one at a time: the edge mask against the
// neighbours (the threshold, what a neighbour outside the slice thread's
// range shows, masks carried on), the merge of re-searched quarters, and the
// non-zero residue flags by codec version. The scene is a 64x64 upper layer
// over a 32x32 base whose macroblocks all move by one vector; the upper
// input is the upper reference moved per 8x8 quarter by whole samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "QelH264EncMb.h"
#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncSyntax.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

using namespace qel_enc_test;

namespace
{

constexpr uint32_t kW = 64, kH = 64;
constexpr uint32_t kMb = 5; // (1, 1): every neighbour exists
constexpr QelMv kBaseMv{4, 2};
constexpr QelMv kInherited{8, 4}; // twice the base vector: (2, 1) samples

bool Same(QelMv a, QelMv b)
{
    return a.x == b.x && a.y == b.y;
}

struct ElScene
{
    Picture input, ref, recon;
    Layer upper, lower;
    QelAlignedAllocator aligned{};
    QelImage residue{};
    QelH264EncPps pps{};
    QelH264EncSlice slice{};
    std::vector<uint8_t> avail;

    // motion: the whole-sample vector (in quarter samples) of each 8x8
    // quarter of the current macroblock; the rest of the input moves by
    // the inherited vector.
    ElScene(QelTestAllocator& allocator, std::function<QelMv(uint32_t quarter)> motion)
        : input(allocator, kW, kH, false), ref(allocator, kW, kH, true),
          recon(allocator, kW, kH, true),
          upper(kW, kH, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY),
          lower(kW / 2, kH / 2, kW / 2 + 64, kW / 4 + 32, kW / 2)
    {
        QelAlignedAllocatorConstruct(&aligned, 16, allocator.Get());
        QelImageConstructResidue(&residue, kW / 2, kH / 2, 0, &aligned);
        const auto chroma = [](int x, int y) { return uint8_t(100 + ((x * 3 + y * 5) & 15)); };
        ref.Fill(SmoothContent(), chroma);
        input.Fill(SmoothContent(), chroma);
        QelImage* in = input.Get();
        const QelImage* r = ref.Get();
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x)
            {
                const bool own = x / 16 == 1 && y / 16 == 1;
                const QelMv v = own ? motion(((y >> 3) & 1) * 2 + ((x >> 3) & 1)) : kInherited;
                in->y[y * in->pitchY + x] =
                    r->y[int32_t(y + v.y / 4) * int32_t(r->pitchY) + int32_t(x + v.x / 4)];
                if (x % 2 == 0 && y % 2 == 0)
                {
                    const size_t at = (y / 2 + v.y / 8) * r->pitchC + x / 2 + v.x / 8;
                    in->u[(y / 2) * in->pitchC + x / 2] = r->u[at];
                    in->v[(y / 2) * in->pitchC + x / 2] = r->v[at];
                }
            }
        QelH264EncSLyrData& b = lower.lyr;
        for (uint32_t a = 0; a < b.numMbs; ++a)
        {
            QelMb& m = b.mb[a];
            m.mode = QEL_CODEC_MB_P;
            m.mb_type = 0;
            for (QelMv& v : m.mv)
                v = kBaseMv;
        }
        b.resReconImg = &residue;
        b.meAccuracy = 0; // whole samples: no refinement
        QelH264EncSLyrData& l = upper.lyr;
        l.lowerLyr = &b;
        l.dependencyId = 1;
        l.input = in;
        l.reconPic = recon.Get();
        l.frameList->refPicList0[0] = ref.Get();
        l.frameList->numRefIdxL0 = 1;
        l.searchRangeX = l.searchRangeY = 16;
        l.meMethod = 1;
        l.meAccuracy = 2;
        l.me8x8 = 1;
        l.qp = 28;
        l.reconstruct = 1;
        QelInitPps(&pps, 1, 1, 0, 28, 0);
        l.pps = &pps;
        avail.resize(l.numMbs);
        QelNeighborsSet16x16Blk_(l.mbWidth, l.mbHeight, avail.data());
        l.availMask = l.availWork = avail.data();
        for (uint32_t a = 0; a < l.numMbs; ++a)
        {
            l.mb[a].inputOffsetC = 8 * ((a / l.mbWidth) * in->pitchC + a % l.mbWidth);
            QelPredictMbFromBl1To2_(&l.mb[a],
                                    &b.mb[(a / l.mbWidth / 2) * b.mbWidth + a % l.mbWidth / 2],
                                    (a % l.mbWidth & 1) + 2 * (a / l.mbWidth & 1));
        }
        QelSliceSetInvTrans4x4Fn(&slice.core, false);
        slice.core.slice_type = 10;
        slice.lastMbInRegion = l.numMbs - 1;
    }
    ~ElScene()
    {
        QelImageDestruct(&residue);
        QelAlignedAllocatorDestruct(&aligned);
    }
    QelMb* Mb(uint32_t a = kMb) { return &upper.mbs[a]; }
    QelH264EncMbMeInfo* Info(uint32_t a = kMb) { return &upper.meInfo[a]; }

    void Start()
    {
        QelH264EncSLyrData& l = upper.lyr;
        QelInitME(&l, &slice);
        QelSliceInit(&slice.core, kMb, l.availWork[kMb], l.mbWidth);
        QelInitNeighborMbCavlc(Mb(), l.availWork[kMb], l.mbWidth, slice.core.nbMv,
                               slice.core.nbRef);
    }
    void Decide()
    {
        Start();
        Mb()->base_mode_flag = 1;
        QelMEEhnLyrInterModeDecision_(&slice.me, &upper.lyr, &slice, Mb(), Info(),
                                      uint32_t(QelTblLambda[28]));
    }
};

class QelH264EncMbElTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

struct MaskCase
{
    const char* name;
    uint32_t regionFirst; // first macroblock of the slice thread's range
    QelMv leftMv;         // the left neighbour's record (final vectors when in range)
    uint32_t leftMask;
    uint32_t upperMask; // the upper neighbour's record
    QelMv rightBaseMv;  // base vector under the right neighbour's quarter
    uint32_t mask;
};

} // namespace

TEST_F(QelH264EncMbElTest, EdgeMask)
{
    const MaskCase cases[] = {
        {"equal", 0, kInherited, 0, 0, kBaseMv, 0},
        {"left differs by 10", 0, {18, 4}, 0, 0, kBaseMv, 0x01},
        {"left differs by 9", 0, {17, 4}, 0, 0, kBaseMv, 0},
        {"left differs by 5 + 5", 0, {13, 9}, 0, 0, kBaseMv, 0x01},
        // Outside the range the left neighbour may be coded by another
        // thread right now: its record is not read, its inherited vector
        // (equal) and an empty mask count.
        {"left outside the range", kMb, {18, 4}, 0x0C, 0, kBaseMv, 0},
        {"left in range carries its right bits", 0, kInherited, 0x08, 0, kBaseMv, 0x02},
        {"upper in range carries its lower bits", 0, kInherited, 0, 0x40, kBaseMv, 0x10},
        {"upper outside the range", kMb, kInherited, 0, 0xC0, kBaseMv, 0},
        // The right neighbour shows its inherited vectors: base vector
        // (9, 2) doubles to 10 quarter samples off.
        {"right from its base", 0, kInherited, 0, 0, {9, 2}, 0x04},
    };
    for (const MaskCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ElScene scene(allocator_, [](uint32_t) { return kInherited; });
        QelH264EncSLyrData& b = scene.lower.lyr;
        for (uint32_t k = 0; k < 16; ++k)
            b.mb[1].mv[k] = c.rightBaseMv;
        b.mb[1].mb_type = 3; // by quarters, the right neighbour's own quarter (2) moves
        for (uint32_t k = 0; k < 16; ++k)
            if (k / 4 != 2)
                b.mb[1].mv[k] = kBaseMv;
        scene.slice.firstMbInRegion = c.regionFirst;
        for (QelMv& v : scene.Mb(kMb - 1)->mv)
            v = c.leftMv;
        scene.Info(kMb - 1)->mvEdgeMask = c.leftMask;
        scene.Info(kMb - 4)->mvEdgeMask = c.upperMask;
        // What the right neighbour's record holds is never read.
        for (QelMv& v : scene.Mb(kMb + 1)->mv)
            v = QelMv{100, 100};
        scene.Decide();
        EXPECT_EQ(scene.Info()->mvEdgeMask, c.mask);
        // The content moves by the inherited vector: kept as it is, also
        // after a re-search of the quarters.
        EXPECT_EQ(scene.Mb()->mb_type, 0);
        EXPECT_TRUE(Same(scene.slice.me.mv16x16[0], kInherited));
        EXPECT_EQ(scene.Mb()->base_mode_flag, 1);
    }
}

TEST_F(QelH264EncMbElTest, ReSearchedQuartersMerge)
{
    constexpr QelMv kOther{16, 4}; // (4, 1) samples
    struct Case
    {
        const char* name;
        QelMv quarter[4];
        uint8_t mbType;
    } const cases[] = {
        {"columns", {kInherited, kOther, kInherited, kOther}, 2},
        {"rows", {kInherited, kInherited, kOther, kOther}, 1},
        {"four", {kInherited, kOther, {8, 12}, {0, 4}}, 3},
        {"all moved alike", {kOther, kOther, kOther, kOther}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ElScene scene(allocator_, [&](uint32_t q) { return c.quarter[q]; });
        scene.slice.firstMbInRegion = 0;
        // A differing left neighbour opens the re-search.
        for (QelMv& v : scene.Mb(kMb - 1)->mv)
            v = QelMv{40, 4};
        scene.Decide();
        ASSERT_NE(scene.Info()->mvEdgeMask, 0u);
        EXPECT_EQ(scene.Mb()->mb_type, c.mbType);
        EXPECT_EQ(scene.Mb()->base_mode_flag, 0);
        const QelMECtx& me = scene.slice.me;
        for (uint32_t q = 0; q < 4; ++q)
            EXPECT_TRUE(Same(me.mv8x8[q][0], c.quarter[q])) << q;
        if (c.mbType == 2)
        {
            EXPECT_TRUE(Same(me.mv8x16[1], kOther));
        }
        if (c.mbType == 1)
        {
            EXPECT_TRUE(Same(me.mv16x8[2], kOther));
        }
        if (c.mbType == 0)
        {
            EXPECT_TRUE(Same(me.mv16x16[0], kOther));
        }
    }
}

// The flag of a 4x4 block: its residue samples saturated to signed bytes,
// its rows OR-ed, twice the sum of the four bytes, at most 255; per block
// with codec version 2, the OR over each 8x8 block with version 3 and the
// 8x8 transform.
TEST_F(QelH264EncMbElTest, NonZeroResidueFlagsByCodecVersion)
{
    for (uint32_t version : {2u, 3u})
    {
        SCOPED_TRACE(version);
        ElScene scene(allocator_, [](uint32_t) { return kInherited; });
        scene.upper.lyr.transform8x8Mode = 1;
        scene.upper.lyr.qp = 0;
        // Small steps in quarters 0 and 3 only, other in each 4x4 column
        // of blocks, so that an 8x8 block's flags differ.
        QelImage* in = scene.input.Get();
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                if ((x < 8 && y < 8) || (x >= 8 && y >= 8))
                    in->y[(16 + y) * in->pitchY + 16 + x] += uint8_t(x % 8 < 4 ? 3 : 6);
        scene.slice.firstMbInRegion = kMb;
        scene.Start();
        scene.slice.core.codecVersion = version;
        QelEncodeMbEl_(&scene.upper.lyr, &scene.slice, kMb, 0);
        const QelMb* mb = scene.Mb();
        ASSERT_EQ(mb->mode, INTER_BL);
        ASSERT_EQ(mb->transform_size_8x8_flag, 1);
        // Each raster block's flag from its residue: reconstruction less
        // prediction (nothing clips in this content).
        const QelImage* rec = scene.recon.Get();
        uint8_t flag[16];
        for (uint32_t b = 0; b < 16; ++b)
        {
            uint8_t cols[4] = {};
            for (uint32_t i = 0; i < 16; ++i)
            {
                const uint32_t x = 4 * (b % 4) + i % 4, y = 4 * (b / 4) + i / 4;
                const int32_t r = int32_t(rec->y[mb->reconOffsetY + y * rec->pitchY + x]) -
                                  scene.slice.core.predY[16 * y + x];
                cols[i % 4] |= uint8_t(int8_t(r < -128 ? -128 : r > 127 ? 127 : r));
            }
            flag[b] = uint8_t(std::min(255, 2 * (cols[0] + cols[1] + cols[2] + cols[3])));
        }
        const auto quarter = [](uint32_t b) { return (b / 8) * 2 + (b % 4) / 2; };
        for (uint32_t b = 0; b < 16; ++b)
        {
            uint8_t expected = flag[b];
            if (version == 3)
                for (uint32_t k = 0; k < 16; ++k)
                    if (quarter(k) == quarter(b))
                        expected |= flag[k];
            EXPECT_EQ(mb->residualNonZero[b], expected) << b;
            EXPECT_EQ(expected != 0, quarter(b) == 0 || quarter(b) == 3) << b;
        }
        EXPECT_NE(flag[0] | flag[1] | flag[4] | flag[5], flag[0]) << "flags alike: no test";
    }
}

// A skipped slice over base motion far beyond the picture: the inherited
// vectors are twice the base's, so they can reach past the reference's
// border; the prediction is made at the vectors clamped to the macroblock's
// bounds, which reads only the border and gives the same samples a
// decoder's edge extension gives (every sample beyond is an edge sample).
TEST_F(QelH264EncMbElTest, SkippedSliceOverFarBaseMotionStaysInTheBorder)
{
    ElScene scene(allocator_, [](uint32_t) { return kInherited; });
    for (QelMb& m : scene.lower.mbs)
        for (QelMv& v : m.mv)
            v = QelMv{-200, -180}; // -50, -45 base samples: -100, -90 above
    QelH264Encoder encoder{};
    QelH264EncSLyrData& l = scene.upper.lyr;
    QelSlice& s = scene.slice.core;
    QelInitSliceHeader(&l, &s);
    s.slice_type = 10;
    s.slice_skip_flag = 1;
    s.first_mb_in_slice = 0;
    scene.slice.firstMbInRegion = 0;
    scene.slice.lastMbInRegion = l.numMbs - 1;
    std::vector<uint8_t> out(4096);
    QelBitstreamConstruct(&s.bs, out.data(), out.size());
    uint32_t last = 0;
    QelEncodeSlice(&encoder, &l, &scene.slice, &last, uint32_t(out.size()), true);
    EXPECT_EQ(last, l.numMbs - 1);
    EXPECT_EQ(s.num_mbs_in_slice_minus1, l.numMbs - 1);
    // Macroblock 0 lies wholly beyond the top-left corner: the corner sample.
    const QelImage* r = scene.ref.Get();
    const QelImage* rec = scene.recon.Get();
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(rec->y[y * rec->pitchY + x], r->y[0]) << x << "," << y;
}
