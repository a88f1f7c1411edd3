// Inter-layer prediction: the resampling record and its positions, the
// presetting of enhancement macroblocks from their base (dyadic and
// same-size, ranges and margins), and the filtering of a base layer's intra
// macroblocks against the slice pass.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "QelDeblock.h"
#include "QelInterLayer.h"

// Each case compares the whole record with memcmp, so every field has to come out exactly,
// including those that the failure message does not print.
TEST(QelInterLayer, ResamplingRecordFields)
{
    struct Case
    {
        uint8_t level;
        uint32_t scaledW, scaledH, refW, refH;
        int32_t phaseX, phaseY, refPhaseX, refPhaseY;
        QelResamplingInfo expected;
    };
    // In the first case 32768 is the ratio 176/352 in 16-bit fixed point, and 18432 is 16384 +
    // 2048, half a base sample's step plus a rounding term of 65536 / 32. The phase of -1 halves
    // the first part for chroma columns: 8192 + 2048 = 10240. In the 1.5 case 320 * 65536 / 480 is
    // 43690.67, hence 43691.
    const Case cases[] = {
        // Dyadic QCIF to CIF at a low level: 16-bit fixed point.
        {30,
         352,
         288,
         176,
         144,
         -1,
         0,
         0,
         0,
         {16, 16, 32768, 32768, 18432, 18432, 10240, 18432, 8, 8, 8, 8}},
        // Above level 3 the shifts follow the reference size: 31 - 8, 31 - 8.
        {31,
         352,
         288,
         176,
         144,
         0,
         1,
         -1,
         1,
         {23, 23, 4194304, 4194304, 2359296, 2359296, 2359296, 3407872, 8, 8, 4, 12}},
        // A ratio of 1.5, rounded to nearest.
        {30,
         480,
         270,
         320,
         180,
         0,
         0,
         0,
         0,
         {16, 16, 43691, 43691, 23893, 23893, 23893, 23893, 8, 8, 8, 8}},
        // Ceil(Log2(0)) is 0 and an empty enhancement layer divides nothing.
        {40,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         {31, 31, 0, 0, 67108864, 67108864, 67108864, 67108864, 8, 8, 8, 8}},
    };
    for (const Case& c : cases)
    {
        QelResamplingInfo info;
        // The fill makes an unwritten field visible: it would keep 0x55 bytes and the memcmp below
        // would fail.
        memset(&info, 0x55, sizeof info);
        QelResamplingInfoInit(&info, c.level, c.scaledW, c.scaledH, c.refW, c.refH, c.phaseX,
                              c.phaseY, c.refPhaseX, c.refPhaseY);
        EXPECT_EQ(0, memcmp(&info, &c.expected, sizeof info))
            << int(c.level) << " " << c.scaledW << " " << info.shiftX << " " << info.scaleX << " "
            << info.addX << " " << info.addXC << " " << info.addYC << " " << info.deltaXC;
    }
}

// Levels 30 and 51 stand for the two fixed-point forms of the record, the constant 16-bit shift
// and the one derived from the reference size. Both have to give identical positions for a 2:1
// ratio, so the expected value needs no level term.
TEST(QelInterLayer, DyadicPositionsAreTheFixedOnesAtEveryLevel)
{
    // Enhancement sample i lies at (8i - 4) / 16 base samples, luma and
    // chroma with zero phases, whatever the level; an offset moves the
    // origin and positions left of it round towards minus infinity.
    for (const uint8_t level : {uint8_t(30), uint8_t(51)})
    {
        QelResamplingInfo info;
        QelResamplingInfoInit(&info, level, 1280, 720, 640, 360, 0, 0, 0, 0);
        for (int32_t i = 0; i < 1280; ++i)
        {
            ASSERT_EQ(8 * i - 4, QelResamplingInfoGetBlPtX_(&info, i, 0)) << int(level) << " " << i;
            ASSERT_EQ(8 * i - 4, QelResamplingInfoGetBlPtXC_(&info, i, 0));
            // The picture has 720 rows against 1280 columns, so vertical positions are checked
            // only for rows that exist.
            if (i < 720)
            {
                ASSERT_EQ(8 * i - 4, QelResamplingInfoGetBlPtY_(&info, i, 0));
                ASSERT_EQ(8 * i - 4, QelResamplingInfoGetBlPtYC_(&info, i, 0));
            }
        }
        // The offset is subtracted before scaling: 8 * (5 - 6) - 4 = -12 here, and 8 * (0 - 2) - 4
        // = -20 on the next line.
        EXPECT_EQ(-12, QelResamplingInfoGetBlPtX_(&info, 5, 6));
        EXPECT_EQ(-20, QelResamplingInfoGetBlPtY_(&info, 0, 2));
    }
    // Chroma phase -1 (chroma_phase_x_plus1_flag 0) moves chroma columns a
    // quarter of a base sample to the left.
    QelResamplingInfo info;
    QelResamplingInfoInit(&info, 30, 352, 288, 176, 144, -1, 0, 0, 0);
    EXPECT_EQ(-6, QelResamplingInfoGetBlPtXC_(&info, 0, 0));
    // Column 2 lies one whole base sample after column 0, and 10 - (-6) is 16 sixteenths.
    EXPECT_EQ(10, QelResamplingInfoGetBlPtXC_(&info, 2, 0));
}

namespace
{

// Builds a zeroed record whose motion differs in each 4x4 block and each quadrant, so that a
// preset reading the wrong block or quadrant gives a wrong number instead of an accidental match.
QelMb Mb(uint16_t mode, uint8_t mbType = 0)
{
    QelMb mb;
    memset(&mb, 0, sizeof mb);
    mb.mode = mode;
    mb.mb_type = mbType;
    // Block 5, for example, gets the vector (51, -17).
    for (uint32_t i = 0; i < 16; ++i)
        mb.mv[i] = {int16_t(10 * i + 1), int16_t(-3 * int(i) - 2)};
    for (uint32_t q = 0; q < 4; ++q)
        mb.ref_idx_l0[q] = int8_t(q);
    return mb;
}

// A record no preset wrote: every byte 0x5A.
QelMb Untouched()
{
    QelMb mb;
    memset(&mb, 0x5A, sizeof mb);
    return mb;
}

// Compares every byte of the two records, so a change to a field that a test does not name shows
// as well.
bool Same(const QelMb& a, const QelMb& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// Under the dyadic relation one quadrant of a base macroblock covers a whole enhancement
// macroblock, so the partitioning moves up one size: an 8x4 sub-block becomes a 16x8 partition,
// and 4x4 sub-blocks become 8x8 partitions. The cases pin that mapping, the residual flag and the
// fields that have to stay as they were.
TEST(QelInterLayer, DyadicPresetOfOneMacroblock)
{
    struct Case
    {
        const char* name;
        QelMb base;
        uint32_t quadrant;
        uint16_t mode;
        uint8_t mbType;
        uint8_t residualPrediction;
        bool subTypesCleared;
    };
    QelMb intraCoded = Mb(QEL_CODEC_MB_INTRA4x4);
    // The base's residual_prediction_flag stays 0, yet the case expects 1 in the enhancement
    // record; the intra base carries coefficients through this nonzero cbp.
    intraCoded.cbp = 0x10;
    QelMb skip = Mb(QEL_CODEC_MB_P_SKIP, 9);
    // Quadrants 0 and 3 carry different sub-block types, so the two P_8x8 cases read the same base
    // and still expect different results: type 1 from quadrant 0, and type 3 with cleared
    // sub-types from quadrant 3.
    QelMb p8x8 = Mb(QEL_CODEC_MB_P, 3);
    p8x8.sub_mb_type[0] = 1;
    p8x8.sub_mb_type[3] = 3;
    // A quadrant of a 16x8 macroblock has no further split, so it grows into one 16x16 partition,
    // type 0. The set residual flag has to be carried over.
    QelMb predicted = Mb(QEL_CODEC_MB_P, 1);
    predicted.residual_prediction_flag = 1;
    predicted.sub_mb_type[2] = 2; // not read for a 16x8 macroblock
    const Case cases[] = {
        {"intra base", intraCoded, 2, QEL_CODEC_MB_I_BL, 0, 1, false},
        {"P_Skip base", skip, 1, INTER_BL, 0, 0, false},
        {"P_8x8 with 4x4 sub-blocks", p8x8, 3, INTER_BL, 3, 0, true},
        {"P_8x8 with 8x4 sub-blocks", p8x8, 0, INTER_BL, 1, 0, false},
        {"16x8 with predicted residual", predicted, 2, INTER_BL, 0, 1, false},
    };
    for (const Case& c : cases)
    {
        // A 2 x 2 enhancement picture over one base macroblock: only the
        // quadrant's own record is looked at.
        QelMb el[4];
        for (QelMb& m : el)
            m = Untouched();
        // A copy of the record before the call; the checks below use it to tell fields that were
        // left alone from fields that were written.
        const QelMb before = el[c.quadrant];
        ASSERT_EQ(QEL_H264_STATUS_Success,
                  QelPredictFromBl_(1, el, nullptr, &c.base, nullptr, c.quadrant, c.quadrant + 1, 0,
                                    0, 2, 2, 1));
        const QelMb& e = el[c.quadrant];
        EXPECT_EQ(c.mode, e.mode) << c.name;
        EXPECT_EQ(c.mbType, e.mb_type) << c.name;
        EXPECT_EQ(c.residualPrediction, e.residual_prediction_flag) << c.name;
        // Vectors are stored four to a quadrant, so quadrant 2 starts at mv[8], which Mb() set to
        // (81, -26); the intra case therefore expects (162, -52) in mv[0].
        const QelMv* bmv = c.base.mv + 4 * c.quadrant;
        if (c.mode == QEL_CODEC_MB_I_BL)
        {
            EXPECT_EQ(2 * bmv[0].x, e.mv[0].x) << c.name;
            EXPECT_EQ(2 * bmv[0].y, e.mv[0].y) << c.name;
            // No other motion field changes.
            EXPECT_EQ(0, memcmp(e.mv + 1, before.mv + 1, sizeof e.mv - sizeof e.mv[0])) << c.name;
            EXPECT_EQ(0, memcmp(e.ref_idx_l0, before.ref_idx_l0, 4)) << c.name;
        }
        else
        {
            // Each base 4x4 block grows to 8x8 and fills four consecutive entries, hence j / 4. In
            // quadrant 3, j = 6 reads base block 13, (131, -41), and expects (262, -82).
            for (uint32_t j = 0; j < 16; ++j)
            {
                EXPECT_EQ(2 * bmv[j / 4].x, e.mv[j].x) << c.name << " " << j;
                EXPECT_EQ(2 * bmv[j / 4].y, e.mv[j].y) << c.name << " " << j;
            }
            // The whole enhancement macroblock lies inside one base quadrant, so all four of its
            // reference indices take that quadrant's index.
            for (const int8_t r : e.ref_idx_l0)
                EXPECT_EQ(c.base.ref_idx_l0[c.quadrant], r) << c.name;
        }
        const uint8_t zero[4] = {};
        // An untouched record holds 0x5A here, so zeros can only come from the preset having
        // cleared the sub-types.
        EXPECT_EQ(c.subTypesCleared, memcmp(e.sub_mb_type, zero, 4) == 0) << c.name;
        // The other fields of the record keep their values.
        EXPECT_EQ(before.cbp, e.cbp) << c.name;
        EXPECT_EQ(before.qpY, e.qpY) << c.name;
        EXPECT_EQ(0, memcmp(e.intraPredModeCode, before.intraPredModeCode, 16)) << c.name;
        for (uint32_t q = 0; q < 4; ++q)
        {
            EXPECT_TRUE(q == c.quadrant || Same(el[q], Untouched())) << c.name << " " << q;
        }
    }
}

// Doubling has to wrap, not saturate: 2 * 20000 = 40000 does not fit in int16_t and is kept as
// -25536, while -40000 becomes 25536.
TEST(QelInterLayer, DoubledVectorsKeepTheirLowSixteenBits)
{
    QelMb base = Mb(QEL_CODEC_MB_P);
    base.mv[0] = {20000, -20000};
    QelMb el = Untouched();
    QelPredictFromBl_(1, &el, nullptr, &base, nullptr, 0, 1, 0, 0, 2, 2, 1);
    EXPECT_EQ(int16_t(40000 - 65536), el.mv[0].x);
    EXPECT_EQ(int16_t(65536 - 40000), el.mv[0].y);
}

// With equal picture sizes the motion is copied unscaled. Unlike the dyadic preset, an intra base
// here hands over all of its vectors, reference indices, macroblock type and residual flag.
TEST(QelInterLayer, SameSizePresetCopiesTheBase)
{
    QelMb skip = Mb(QEL_CODEC_MB_P_SKIP, 9);
    QelMb p8x8 = Mb(QEL_CODEC_MB_P, 3);
    p8x8.sub_mb_type[1] = 2;
    QelMb intra = Mb(QEL_CODEC_MB_INTRA16x16, 7);
    intra.residual_prediction_flag = 1;
    struct Case
    {
        const QelMb* base;
        uint16_t mode;
        uint8_t mbType;
        bool subTypesCopied;
    };
    // The skip base carries type 9 but the result has to be 0, while the intra base keeps its type
    // 7.
    const Case cases[] = {
        {&skip, INTER_BL, 0, false},
        {&p8x8, INTER_BL, 3, true},
        {&intra, QEL_CODEC_MB_I_BL, 7, false},
    };
    for (const Case& c : cases)
    {
        QelMb el = Untouched();
        ASSERT_EQ(QEL_H264_STATUS_Success,
                  QelPredictFromBl_(0, &el, nullptr, c.base, nullptr, 0, 1, 0, 0, 1, 1, 1));
        EXPECT_EQ(c.mode, el.mode);
        EXPECT_EQ(c.mbType, el.mb_type);
        EXPECT_EQ(c.base->residual_prediction_flag, el.residual_prediction_flag);
        EXPECT_EQ(0, memcmp(el.mv, c.base->mv, sizeof el.mv));
        EXPECT_EQ(0, memcmp(el.ref_idx_l0, c.base->ref_idx_l0, 4));
        // In the cases without a copy the base holds zeros and the enhancement record still holds
        // 0x5A, so the comparison has to fail there.
        EXPECT_EQ(c.subTypesCopied, memcmp(el.sub_mb_type, c.base->sub_mb_type, 4) == 0);
    }
}

// Each case lists the addresses that may be written. The end address is exclusive, margins count
// macroblocks dropped at the right and bottom, and a refused relation must leave the picture as it
// was.
TEST(QelInterLayer, RangesMarginsAndRefusedRelations)
{
    // A 6 x 4 enhancement picture over 3 x 2 base macroblocks.
    std::vector<QelMb> base(6);
    // Intra and inter base macroblocks alternate so that the ranges run through both branches of
    // the preset.
    for (uint32_t i = 0; i < 6; ++i)
        base[i] = Mb(i % 2 ? QEL_CODEC_MB_P : QEL_CODEC_MB_INTRA16x16);
    struct Case
    {
        uint32_t sMode, first, end;
        int32_t right, bottom;
        QelH264Status status;
        std::vector<uint32_t> written;
    };
    // A right margin of 1 drops column 5, addresses 5, 11, 17 and 23. A right margin of -2 acts as
    // 0, and a bottom margin of 2 drops rows 2 and 3, leaving 0 to 11.
    const Case cases[] = {
        {1, 4, 15, 0, 0, QEL_H264_STATUS_Success, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {1, 0, 24, 1, 0, QEL_H264_STATUS_Success, {0,  1,  2,  3,  4,  6,  7,  8,  9,  10,
                                                   12, 13, 14, 15, 16, 18, 19, 20, 21, 22}},
        {1, 0, 24, -2, 2, QEL_H264_STATUS_Success, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {2, 0, 24, 0, 0, QEL_H264_STATUS_UnsupportedSpatialScalability, {}},
        {7, 0, 24, 0, 0, QEL_H264_STATUS_UnsupportedSpatialScalability, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<QelMb> el(24, Untouched());
        EXPECT_EQ(c.status, QelPredictFromBl_(c.sMode, el.data(), nullptr, base.data(), nullptr,
                                              c.first, c.end, c.right, c.bottom, 6, 4, 3));
        // Collects the touched addresses by comparing with the fill, so stray writes outside the
        // requested range are caught along with missing ones.
        std::vector<uint32_t> written;
        for (uint32_t a = 0; a < 24; ++a)
            if (!Same(el[a], Untouched()))
                written.push_back(a);
        EXPECT_EQ(c.written, written) << c.sMode << " " << c.first << " " << c.right;
    }
}

// One form is driven by enhancement addresses and the other by base addresses. Run over a whole
// picture, they have to leave byte-identical records.
TEST(QelInterLayer, EncoderFormEqualsThePresetOverTheSameMacroblocks)
{
    std::mt19937 rng(7);
    std::vector<QelMb> base(6);
    for (QelMb& b : base)
    {
        static const uint16_t modes[] = {QEL_CODEC_MB_INTRA4x4, QEL_CODEC_MB_I_BL,
                                         QEL_CODEC_MB_P_SKIP, QEL_CODEC_MB_P};
        b = Mb(modes[rng() % 4], uint8_t(rng() % 5));
        for (uint8_t& s : b.sub_mb_type)
            s = uint8_t(rng() % 4);
        // A cbp of 0 or 1 gives intra macroblocks both with and without coefficients.
        b.cbp = uint8_t(rng() % 2);
    }
    for (const uint32_t sMode : {0u, 1u})
    {
        const uint32_t wEl = sMode ? 6 : 3, hEl = sMode ? 4 : 2;
        // Both pictures start from the same fill, so a macroblock that only one form reaches, or a
        // field that only one writes, shows as a difference.
        std::vector<QelMb> fromBl(wEl * hEl, Untouched()), toEl(wEl * hEl, Untouched());
        QelPredictFromBl_(sMode, fromBl.data(), nullptr, base.data(), nullptr, 0, wEl * hEl, 0, 0,
                          wEl, hEl, 3);
        // Two slices of the base: 0..3 and 4..5.
        ASSERT_EQ(QEL_H264_STATUS_Success,
                  QelPredictToEl_(sMode, base.data(), nullptr, toEl.data(), nullptr, 3, 0, 4));
        // The second slice starts inside base row 1, which holds macroblocks 3 to 5, so the split
        // does not fall on a row boundary.
        QelPredictToEl_(sMode, base.data(), nullptr, toEl.data(), nullptr, 3, 4, 6);
        for (uint32_t a = 0; a < wEl * hEl; ++a)
            EXPECT_TRUE(Same(fromBl[a], toEl[a])) << sMode << " " << a;
    }
    std::vector<QelMb> el(24, Untouched());
    EXPECT_EQ(QEL_H264_STATUS_UnsupportedSpatialScalability,
              QelPredictToEl_(2, base.data(), nullptr, el.data(), nullptr, 3, 0, 6));
    for (const QelMb& m : el)
        EXPECT_TRUE(Same(m, Untouched()));
}

namespace
{

// A 3 x 3 macroblock picture of noisy samples (so that every edge filter
// acts) with intra records of random kinds and coefficients.
struct NoisyPicture
{
    static constexpr uint32_t kW = 3, kMbs = 9;
    std::vector<uint8_t> y = std::vector<uint8_t>(48 * 48), u = std::vector<uint8_t>(24 * 24),
                         v = std::vector<uint8_t>(24 * 24);
    // Its plane pointers refer to the vectors of this same object. A copied NoisyPicture would
    // still point at the original's samples, so the tests construct a second one from the same
    // seed, which gives identical content.
    QelImage image;
    QelMb mbs[kMbs];
    uint8_t availability[kMbs];

    explicit NoisyPicture(uint32_t seed)
    {
        std::mt19937 rng(seed);
        // Samples stay within 100 to 111, so steps between neighbours are at most 11, small enough
        // for the filter to treat them as coding noise at these QPs.
        for (uint8_t& s : y)
            s = uint8_t(100 + rng() % 12);
        for (uint8_t& s : u)
            s = uint8_t(120 + rng() % 8);
        for (uint8_t& s : v)
            s = uint8_t(60 + rng() % 8);
        memset(&image, 0, sizeof image);
        image.y = y.data();
        image.u = u.data();
        image.v = v.data();
        image.pitchY = 48;
        image.pitchC = 24;
        static const uint16_t modes[] = {QEL_CODEC_MB_INTRA4x4, QEL_CODEC_MB_INTRA8x8,
                                         QEL_CODEC_MB_INTRA16x16, QEL_CODEC_MB_IPCM,
                                         QEL_CODEC_MB_I_BL};
        for (uint32_t i = 0; i < kMbs; ++i)
        {
            QelMb& mb = mbs[i];
            memset(&mb, 0, sizeof mb);
            mb.mode = modes[rng() % 5];
            mb.transform_size_8x8_flag = mb.mode == QEL_CODEC_MB_INTRA8x8;
            mb.qpY = uint8_t(20 + rng() % 25);
            mb.qpC = uint8_t(20 + rng() % 25);
            mb.qpCr = mb.qpC;
            for (uint8_t& t : mb.totalCoeffRef)
                t = uint8_t(rng() % 3 == 0);
            mb.decoded = 1;
            // Offsets are in samples from the plane start: macroblock 5 (row 1, column 2) gets 16
            // * 48 + 32 = 800 in luma and 8 * 24 + 16 = 208 in chroma.
            mb.reconOffsetY = (i / kW) * 16 * 48 + (i % kW) * 16;
            mb.reconOffsetC = (i / kW) * 8 * 24 + (i % kW) * 8;
            // The left neighbour is missing in column 0 and the upper one in row 0. Tests clear
            // further bits to simulate slice borders.
            availability[i] = uint8_t((i % kW ? QEL_NB_A : 0) | (i >= kW ? QEL_NB_B : 0));
        }
    }
};

} // namespace

// The slice pass reads its filter settings from each record, while the intra filter takes them as
// arguments. On a picture without inter macroblocks the two have to agree in all three planes.
TEST(QelInterLayer, IntraFilterOverAllIntraPicturesEqualsTheSlicePass)
{
    struct Case
    {
        uint8_t idc;
        int8_t a, b;
        uint32_t sMode;
    };
    const Case cases[] = {
        {0, 0, 0, 0}, {0, 4, 2, 1}, {4, 12, 12, 0}, {2, 0, 6, 1}, {3, 2, 0, 0}, {0, 0, 0, 1},
    };
    for (uint32_t seed = 1; seed <= 4; ++seed)
        for (const Case& c : cases)
        {
            NoisyPicture mine(seed), pass(seed);
            // The slice pass with every record's values set to the arguments;
            // the second slice starts at macroblock 4.
            for (NoisyPicture* p : {&mine, &pass})
                for (uint32_t i = 4; i < NoisyPicture::kMbs; ++i)
                    if (i == 4 || i == 3 + NoisyPicture::kW)
                        p->availability[i] &= uint8_t(i == 4 ? ~QEL_NB_A & ~QEL_NB_B : ~QEL_NB_B);
            // Only the records of the slice pass get the settings. Those of the other picture keep
            // zeros, so a filter that read them instead of its arguments would differ whenever a
            // case is not all zero.
            for (QelMb& mb : pass.mbs)
            {
                mb.disable_deblocking_filter_idc = c.idc;
                mb.FilterOffsetA = c.a;
                mb.FilterOffsetB = c.b;
            }
            // Filtering works in place, so the unfiltered picture is rebuilt from the seed for the
            // comparisons below.
            const NoisyPicture original(seed);
            QelDeblockFilterSliceIMbs(&mine.image, mine.mbs, NoisyPicture::kW, mine.availability, 0,
                                      NoisyPicture::kMbs - 1, c.idc, c.a, c.b, c.sMode);
            QelDeblockFilterSlice(&pass.image, pass.mbs, pass.availability, NoisyPicture::kW, 0,
                                  NoisyPicture::kMbs - 1, c.sMode);
            EXPECT_EQ(pass.y, mine.y) << seed << " " << int(c.idc) << " " << int(c.a);
            EXPECT_EQ(pass.u, mine.u) << seed << " " << int(c.idc);
            EXPECT_EQ(pass.v, mine.v) << seed << " " << int(c.idc);
            EXPECT_NE(original.y, mine.y);
            // No record is written, and a second call filters again.
            EXPECT_EQ(0, memcmp(original.mbs, mine.mbs, sizeof mine.mbs));
            // Nothing marks a macroblock as filtered, so a caller has to run the filter once per
            // picture; a repeated call changes the samples further.
            const std::vector<uint8_t> once = mine.y;
            QelDeblockFilterSliceIMbs(&mine.image, mine.mbs, NoisyPicture::kW, mine.availability, 0,
                                      NoisyPicture::kMbs - 1, c.idc, c.a, c.b, c.sMode);
            EXPECT_NE(once, mine.y);
        }
}

// Macroblock 4, the centre, is the one examined. Its upper neighbour is inter and the other three
// are intra, so each of its outer edges tests a different condition.
TEST(QelInterLayer, IntraFilterLeavesInterMacroblocksAndTheirEdges)
{
    struct Case
    {
        const char* name;
        uint8_t idc;
        int8_t a;
        bool leftOtherSlice;
        bool mb4Changes;
        bool leftEdgeOf4Changes;
    };
    // With idc 2 macroblock 4 still changes although its left edge is kept, because the edges it
    // shares with 5 and 7 lie within the slice as their flags tell it.
    const Case cases[] = {
        {"idc 1 changes nothing", 1, 0, false, false, false},
        {"offset -12 at QP 12: alpha 0", 0, -12, false, false, false},
        {"idc 2 keeps the slice border", 2, 0, true, true, false},
        {"idc 0 filters it", 0, 0, true, true, true},
        {"idc 4 acts as 0", 4, 0, true, true, true},
    };
    for (const Case& c : cases)
    {
        // Flat macroblocks of 60 + 5 i: only macroblock edges can change.
        NoisyPicture pic(9);
        // Macroblock 4 is 80 throughout, with 75 to its left, 85 to its right, 65 above and 95
        // below.
        for (uint32_t i = 0; i < NoisyPicture::kMbs; ++i)
        {
            QelMb& mb = pic.mbs[i];
            mb.mode = i == 1 ? QEL_CODEC_MB_P : QEL_CODEC_MB_INTRA4x4; // 1 is above 4
            mb.transform_size_8x8_flag = 0;
            // QP 12 with offset -12 gives table index 0, where alpha is 0 and no edge passes the
            // filter's threshold. QP 40 is high enough for the steps used here.
            mb.qpY = mb.qpC = mb.qpCr = c.a < 0 ? 12 : 40;
            for (uint32_t r = 0; r < 16; ++r)
                memset(&pic.y[mb.reconOffsetY + r * 48], 60 + 5 * int(i), 16);
        }
        if (c.leftOtherSlice)
            pic.availability[4] &= uint8_t(~QEL_NB_A);
        const std::vector<uint8_t> original = pic.y;
        QelDeblockFilterSliceIMbs(&pic.image, pic.mbs, 3, pic.availability, 0, 8, c.idc, c.a, 0, 0);
        // The inter macroblock's samples stay, and so does the edge below it.
        const uint32_t o1 = pic.mbs[1].reconOffsetY, o4 = pic.mbs[4].reconOffsetY;
        for (uint32_t r = 0; r < 16; ++r)
            EXPECT_EQ(0, memcmp(&pic.y[o1 + r * 48], &original[o1 + r * 48], 16)) << c.name;
        // Only columns 4 to 11 of the top row are compared, since filtering the left and right
        // edges may change up to three samples on either side.
        EXPECT_EQ(0, memcmp(&pic.y[o4 + 4], &original[o4 + 4], 8)) << c.name;
        bool any = false, left = false;
        for (uint32_t r = 0; r < 16; ++r)
        {
            any |= memcmp(&pic.y[o4 + r * 48], &original[o4 + r * 48], 16) != 0;
            // (the bottom edge reaches rows 13 to 15)
            left |= r < 13 && pic.y[o4 + r * 48] != original[o4 + r * 48];
        }
        EXPECT_EQ(c.mb4Changes, any) << c.name;
        EXPECT_EQ(c.leftEdgeOf4Changes, left) << c.name;
    }
}

TEST(QelInterLayer, IntraFilterPairRuleOfUpsampledMacroblocks)
{
    // Two I_BL macroblocks side by side, flat 80 and 90 inside each 4x4
    // column: with a spatial step no edge is filtered without coefficients;
    // a coefficient in the current block at segment 1 gives bS 1 there.
    for (const bool coefficient : {false, true})
    {
        NoisyPicture pic(3);
        // The remaining macroblocks are inter, so no edge between them and the first two is
        // filtered and only the pair can change.
        for (uint32_t i = 0; i < NoisyPicture::kMbs; ++i)
        {
            pic.mbs[i].mode = i < 2 ? QEL_CODEC_MB_I_BL : QEL_CODEC_MB_P;
            pic.mbs[i].transform_size_8x8_flag = 0;
            pic.mbs[i].qpY = pic.mbs[i].qpC = pic.mbs[i].qpCr = 40;
            memset(pic.mbs[i].totalCoeffRef, 0, sizeof pic.mbs[i].totalCoeffRef);
        }
        // Every 4-sample column is 4 higher than the one before, so each vertical 4x4 edge has a
        // step to smooth: 92 meets 96 at the border between the two macroblocks.
        for (uint32_t r = 0; r < 16; ++r)
            for (uint32_t x = 0; x < 32; ++x)
                pic.y[r * 48 + x] = uint8_t(80 + 4 * (x / 4));
        if (coefficient)
            pic.mbs[1].totalCoeffRef[2] = 1; // block 2: rows 4..7 of column 0
        const std::vector<uint8_t> before = pic.y;
        QelDeblockFilterSliceIMbs(&pic.image, pic.mbs, 3, pic.availability, 0, 8, 0, 0, 0, 1);
        // Rows 4..7 cross the bS-1 segments; the horizontal edges at rows 4
        // and 8 (block 2's) then meet the steps this made and move rows 2, 3,
        // 8 and 9 too.
        for (uint32_t r = 0; r < 16; ++r)
        {
            const bool changed = memcmp(&pic.y[r * 48], &before[r * 48], 32) != 0;
            // Without a coefficient every row has to stay. With one, rows 0, 1 and 10 to 15 have
            // to stay and rows 4 to 7 have to change, while rows 2, 3, 8 and 9 may do either.
            const bool quiet = !coefficient || r < 2 || r >= 10;
            EXPECT_TRUE(quiet ? !changed : (r < 4 || r >= 8 || changed)) << coefficient << " " << r;
        }
    }
}
