// Temporal filter: the record, the block scenarios that pin the detection
// and filter rules, and the vector forms against the plain forms for every
// threshold (larger thresholds go to the plain form).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QelTFilter.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

using Bytes = std::vector<uint8_t>;
// Both pitches leave three bytes after each row (16 + 3 and 8 + 3). Those bytes show a write past
// the block, and since neither pitch is a multiple of 16 the rows start at changing alignments,
// which the vector forms must cope with.
constexpr size_t kPitchY = 19, kPitchC = 11;

// One macroblock in three planes, with odd pitches.
struct Macroblock
{
    Bytes y = Bytes(16 * kPitchY), u = Bytes(8 * kPitchC), v = Bytes(8 * kPitchC);
    uint8_t& Y(int r, int c) { return y[r * kPitchY + c]; }
    // Fills the bytes between the rows as well, so a destination filled this way has a known value
    // everywhere a form must not write.
    void Fill(uint8_t value)
    {
        std::fill(y.begin(), y.end(), value);
        std::fill(u.begin(), u.end(), value);
        std::fill(v.begin(), v.end(), value);
    }
};

// Everything one call can write. Process and the initial values put markers in each part, so bytes
// that a form leaves alone stay recognisable.
struct Output
{
    uint8_t result = 0;
    uint32_t level = 0xDEAD;
    Macroblock dst;
    Bytes scratch = Bytes(256, 0xCC);
    // Compares whole vectors, the bytes after each row and the scratch block included. Two forms
    // are therefore equal only if they also leave the same bytes untouched.
    bool operator==(const Output& o) const
    {
        return result == o.result && level == o.level && dst.y == o.dst.y && dst.u == o.dst.u &&
               dst.v == o.dst.v && scratch == o.scratch;
    }
};

// The defaults mean no adjustment: slope 0 switches it off, whatever the other three values are.
struct DynamicRange
{
    uint8_t minimum = 0, maximum = 255, offset = 0, slope = 0;
};

// Runs one form on a fresh Output, so nothing carries over from an earlier call. The source,
// previous and destination planes share the same pitches, while the scratch block is 16 x 16 bytes
// without gaps.
Output Process(QelTFilterProcessFn fn, const QelTFilter& tf, Macroblock& cur, Macroblock& prev,
               DynamicRange range = {})
{
    Output out;
    out.dst.Fill(0xEE);
    out.result = fn(&tf, cur.y.data(), cur.u.data(), cur.v.data(), kPitchY, kPitchC, prev.y.data(),
                    prev.u.data(), prev.v.data(), kPitchY, kPitchC, out.dst.y.data(),
                    out.dst.u.data(), out.dst.v.data(), kPitchY, kPitchC, &out.level, range.minimum,
                    range.maximum, range.offset, range.slope, out.scratch.data());
    return out;
}

struct Forms
{
    const char* name;
    QelTFilterProcessFn detect, filter;
};
// The plain form first, then the vector forms this processor runs.
std::vector<Forms> FormsHere()
{
    // The plain form has to stay at index 0: the comparison test takes kForms[0] as its reference
    // and starts its loop at 1.
    std::vector<Forms> forms{{"plain", QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_,
                              QelTFilterProcessYuv420Blk16x16_C_},
                             {"SSE2", QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_SSE2_,
                              QelTFilterProcessYuv420Blk16x16_SSE2_}};
    // The AVX2 entries may only be listed after this check, because running them on a processor
    // without AVX2 would be an illegal instruction.
    if (QelProcessorHasAvx2())
        forms.push_back({"AVX2", QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AVX2_,
                         QelTFilterProcessYuv420Blk16x16_AVX2_});
    return forms;
}
// Must stay above the INSTANTIATE_TEST_SUITE_P that reads it: within one source file, such objects
// are initialised in the order of their definitions.
const std::vector<Forms> kForms = FormsHere();

// Looks at the 16 x 16 pixels only, because the bytes after each row keep their 0xEE marker.
bool EveryLuma(Macroblock& m, uint8_t value)
{
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            if (m.Y(r, c) != value)
                return false;
    return true;
}

TEST(QelTFilter, RecordDefaultsSettersAndReset)
{
    QelTFilter tf;
    ASSERT_EQ(&tf, QelTFilterConstruct(&tf));
    EXPECT_EQ(1, QelTFilterIsOn(&tf));
    EXPECT_EQ(256, tf.blkThreshY);
    EXPECT_EQ(64, tf.blkThreshC);
    EXPECT_EQ(1024u, tf.bkgDetectionThresh);
    EXPECT_EQ(20u, tf.strongFilterThresh);
    EXPECT_EQ(64u, tf.textureThresh);
    EXPECT_EQ(128, tf.bkgDetectionLumaBlkThresh);
    uint8_t y = 0, c = 0;
    QelTFilterGetThreshBkg(&tf, &y, &c);
    EXPECT_EQ(10, y);
    EXPECT_EQ(10, c);
    QelTFilterGetThreshNonBkg(&tf, &y, &c);
    EXPECT_EQ(2, y);
    EXPECT_EQ(2, c);

    QelTFilter defaults;
    // Keeps a snapshot of the defaults before the setters change the record; the reset is measured
    // against it further down.
    QelTFilterConstructCopy(&defaults, &tf);
    EXPECT_EQ(0, QelTFilterSetOn(&tf, 0));
    EXPECT_EQ(0, QelTFilterSetBlkThresh(&tf, 1, 2));
    EXPECT_EQ(0, QelTFilterSetThreshBkg(&tf, 3, 4));
    EXPECT_EQ(0, QelTFilterSetThreshNonBkg(&tf, 5, 6));
    // 100000 does not fit in 16 bits and the 300 below does not fit in 8, so reading them back
    // also proves the width of the two fields.
    EXPECT_EQ(0, QelTFilterSetBkgRequirement(&tf, 100000, 7, 8, 9));
    tf.bkgDetectionLumaBlkThresh = 300;
    QelTFilterGetThreshNonBkg(&tf, &y, &c);
    EXPECT_EQ(5, y);
    EXPECT_EQ(6, c);
    EXPECT_EQ(100000u, tf.bkgDetectionThresh);
    EXPECT_EQ(9, tf.bkgRequirementV);

    // Reset restores the thresholds but keeps the filter off and the
    // encoder's own luma level rule.
    QelTFilterResetThresh(&tf);
    EXPECT_EQ(0, QelTFilterIsOn(&tf));
    EXPECT_EQ(300, tf.bkgDetectionLumaBlkThresh);
    // The two fields that the reset keeps are put back by hand. After that the whole record must
    // match the snapshot byte for byte, so a threshold the reset had missed, such as the 9 in
    // bkgRequirementV, would show.
    tf.on = 1;
    tf.bkgDetectionLumaBlkThresh = 128;
    EXPECT_EQ(0, memcmp(&defaults, &tf, sizeof tf));
    QelTFilter copy;
    QelTFilterConstruct(&copy);
    // Makes the target differ from the source, whose filter is on, so the comparison fails if the
    // assignment does nothing.
    copy.on = 0;
    EXPECT_EQ(&copy, QelTFilterAssign(&copy, &tf));
    EXPECT_EQ(0, memcmp(&copy, &tf, sizeof tf));
    QelTFilterDestruct(&copy);
}

// Each TEST_P below runs once per entry of kForms, with the default thresholds. The planes start
// as zeros, so chroma that a test does not fill is equal in both pictures and counts as unchanged.
class QelTFilterBlock : public ::testing::TestWithParam<Forms>
{
  protected:
    void SetUp() override { QelTFilterConstruct(&tf); }
    QelTFilter tf;
    Macroblock cur, prev;
};

TEST_P(QelTFilterBlock, IdenticalBlockIsFlatBackground)
{
    cur.Fill(100);
    prev.Fill(100);
    for (QelTFilterProcessFn fn : {GetParam().detect, GetParam().filter})
    {
        Output out = Process(fn, tf, cur, prev);
        // The result is a set of bits: 0x01, 0x02 and 0x04 say that Y, U and V are background,
        // 0x10 that the luma has little texture. Here all four are set.
        EXPECT_EQ(0x17, out.result);
        EXPECT_EQ(0u, out.level);
        EXPECT_TRUE(EveryLuma(out.dst, 100)) << "(7 v + 9 v + 8) >> 4 is v";
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
            {
                ASSERT_EQ(100, out.dst.u[r * kPitchC + c]);
                ASSERT_EQ(100, out.dst.v[r * kPitchC + c]);
            }
        EXPECT_EQ(0xEE, out.dst.Y(0, 16)) << "nothing beyond the block";
    }
}

TEST_P(QelTFilterBlock, LevelChangeOfTenLowersTheThresholds)
{
    prev.Fill(100);
    cur.Fill(100);
    std::fill(cur.y.begin(), cur.y.end(), 110);
    Output out = Process(GetParam().filter, tf, cur, prev);
    // 256 pixels x 10. This is above blkThreshY (256), so the lower thresholds of 2 apply instead
    // of 10. The chroma is unchanged and the luma is flat, which leaves 0x02, 0x04 and 0x10 in the
    // result.
    EXPECT_EQ(2560u, out.level);
    EXPECT_EQ(0x16, out.result) << "every luma pixel changed";
    EXPECT_TRUE(EveryLuma(out.dst, 110)) << "10 is above the lowered filter threshold 2";
    EXPECT_EQ(0x16, Process(GetParam().detect, tf, cur, prev).result);
}

TEST_P(QelTFilterBlock, LevelChangeOfOneIsFilteredBackground)
{
    prev.Fill(100);
    cur.Fill(100);
    std::fill(cur.y.begin(), cur.y.end(), 101);
    Output out = Process(GetParam().filter, tf, cur, prev);
    EXPECT_EQ(256u, out.level) << "not above 256: the thresholds stay 10";
    EXPECT_EQ(0x17, out.result) << "no changed pixel, luma SAD 256 <= 1024";
    // (707 + 900 + 8) >> 4 is 100, so the filtered block falls back to the previous value. The
    // detection form below only copies and keeps 101.
    EXPECT_TRUE(EveryLuma(out.dst, uint8_t((7 * 101 + 9 * 100 + 8) >> 4)));
    Output detect = Process(GetParam().detect, tf, cur, prev);
    EXPECT_EQ(0x17, detect.result);
    EXPECT_TRUE(EveryLuma(detect.dst, 101));
}

TEST_P(QelTFilterBlock, TwoChangedPixelsAreNotBackground)
{
    prev.Fill(100);
    cur.Fill(100);
    // Differs by 50 from the previous picture and from its pair neighbour in column 5. The texture
    // is then 50, below 64, so the 0x10 bit stays set.
    cur.Y(3, 4) = 150;
    EXPECT_EQ(0x17, Process(GetParam().detect, tf, cur, prev).result)
        << "one changed pixel is allowed";
    cur.Y(3, 5) = 150; // the same column pair: no texture
    Output out = Process(GetParam().detect, tf, cur, prev);
    // Two differences of 50. The sum is below 256, so the thresholds remain 10 and it is the
    // second changed pixel that clears the luma bit.
    EXPECT_EQ(100u, out.level);
    EXPECT_EQ(0x16, out.result);
    // A changed chroma pixel beyond the allowance clears its plane's bit.
    cur.v[2 * kPitchC + 1] = 200;
    // Both V pixels now differ by 100 while U is untouched, so 0x16 loses only 0x04.
    cur.v[5 * kPitchC + 6] = 0;
    EXPECT_EQ(0x12, Process(GetParam().detect, tf, cur, prev).result);
}

TEST_P(QelTFilterBlock, TextureOfColumnPairs)
{
    prev.Fill(100);
    cur.Fill(100);
    for (int r = 0; r < 16; ++r) // pairs (0, 1) differ by 4 in every row: texture 64
        cur.Y(r, 1) = 104;
    // Keeping the previous luma equal to the current one holds the background bits at 0x07, so
    // only the texture can change the result. A texture of exactly 64 already clears 0x10.
    prev.y = cur.y;
    EXPECT_EQ(0x07, Process(GetParam().detect, tf, cur, prev).result);
    cur.Y(0, 1) = 103; // 63
    prev.y = cur.y;
    EXPECT_EQ(0x17, Process(GetParam().detect, tf, cur, prev).result);
    // Columns 1 and 2 belong to different pairs: no texture.
    for (int r = 0; r < 16; ++r)
        cur.Y(r, 1) = cur.Y(r, 0) = 130;
    // Columns 0 and 1 are both 130 and column 2 is 100. The step of 30 in each row lies between
    // two pairs and adds nothing to the texture.
    prev.y = cur.y;
    EXPECT_EQ(0x17, Process(GetParam().detect, tf, cur, prev).result);
}

TEST_P(QelTFilterBlock, DynamicRange)
{
    std::mt19937 rng(5);
    for (auto& b : cur.y)
        b = uint8_t(rng());
    prev = cur;
    // Slope 0: the other parameters change nothing.
    Output plain = Process(GetParam().filter, tf, cur, prev);
    // With these limits an adjustment would turn every pixel into 200, since the minimum wins over
    // the maximum 10. Equal output therefore proves that slope 0 skips the step and does not
    // multiply by 0.
    Output slope0 = Process(GetParam().filter, tf, cur, prev, {200, 10, 50, 0});
    EXPECT_EQ(plain.result, slope0.result);
    EXPECT_EQ(plain.dst.y, slope0.dst.y);
    EXPECT_EQ(Bytes(256, 0xCC), slope0.scratch) << "no scratch without adjustment";

    // Slope 128 clamps to 16..235; the previous picture holds the clamped
    // values, so the block is unchanged and receives the clamped values.
    for (auto& b : prev.y)
        b = uint8_t(std::clamp(int(b), 16, 235));
    for (QelTFilterProcessFn fn : {GetParam().detect, GetParam().filter})
    {
        // (p x 128) >> 7 is p and the offset is 0, so only the limits act: 250 becomes 235 and 3
        // becomes 16.
        Output out = Process(fn, tf, cur, prev, {16, 235, 0, 128});
        EXPECT_EQ(0u, out.level);
        // Only the luma bit is tested, because the texture bit depends on the random pixels.
        EXPECT_EQ(QEL_TFILTER_BKG_Y, out.result & QEL_TFILTER_BKG_Y);
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
            {
                ASSERT_EQ(prev.Y(r, c), out.dst.Y(r, c));
                // The scratch block holds the adjusted source with a pitch of 16, not kPitchY.
                ASSERT_EQ(prev.Y(r, c), out.scratch[r * 16 + c]);
            }
    }
}

TEST_P(QelTFilterBlock, StrongFilter)
{
    // The strong filter has a single vector form, so the AVX2 parameter runs the SSE2 one too.
    auto strong = std::string(GetParam().name) == "plain"
                      ? QelTFilterProcessYuv420Blk16x16StrongFilter_C_
                      : QelTFilterProcessYuv420Blk16x16StrongFilter_SSE2_;
    prev.Fill(100);
    cur.Fill(120);
    cur.Y(0, 0) = 121;
    cur.u[0] = 121;
    // Each mask bit selects one plane: 1 for Y, 2 for U, 4 for V. A plane that is not selected
    // must keep its 0xEE bytes. In a selected one, a pixel within the threshold takes the previous
    // value unblended, and a pixel beyond it keeps the current value.
    for (uint8_t mask : {0, 1, 2, 4, 7})
    {
        Macroblock dst;
        dst.Fill(0xEE);
        strong(20, cur.y.data(), cur.u.data(), cur.v.data(), kPitchY, kPitchC, prev.y.data(),
               prev.u.data(), prev.v.data(), kPitchY, kPitchC, dst.y.data(), dst.u.data(),
               dst.v.data(), kPitchY, kPitchC, mask);
        Macroblock expected;
        expected.Fill(0xEE);
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
            {
                if (mask & 1)
                    expected.Y(r, c) = r == 0 && c == 0 ? 121 : 100; // 21 > 20; 20 is not
                if (r < 8 && c < 8 && (mask & 2))
                    expected.u[r * kPitchC + c] = r == 0 && c == 0 ? 121 : 100;
                if (r < 8 && c < 8 && (mask & 4))
                    expected.v[r * kPitchC + c] = 100;
            }
        EXPECT_EQ(expected.y, dst.y) << int(mask);
        EXPECT_EQ(expected.u, dst.u) << int(mask);
        EXPECT_EQ(expected.v, dst.v) << int(mask);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, QelTFilterBlock, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- forms agree

// Random pictures near the previous one (small differences around every
// threshold), and far from it.
void RandomPair(std::mt19937& rng, Macroblock& cur, Macroblock& prev, int spread)
{
    // The current value is the previous one plus a difference from -spread to spread, clamped to a
    // byte. For threshold 10 the caller passes 12, which puts differences on both sides of 10.
    for (auto [c, p0] : {std::pair{&cur.y, &prev.y}, {&cur.u, &prev.u}, {&cur.v, &prev.v}})
        for (size_t i = 0; i < c->size(); ++i)
        {
            const int p = int(rng() % 256);
            (*p0)[i] = uint8_t(p);
            (*c)[i] = uint8_t(std::clamp(p + int(rng() % (2 * spread + 1)) - spread, 0, 255));
        }
}

TEST(QelTFilterForms, EqualThePlainFormsForEveryThreshold)
{
    // The fixed seed makes mt19937 repeat the same sequence, so a failure can be reproduced.
    std::mt19937 rng(11);
    Macroblock cur, prev;
    QelTFilter tf;
    QelTFilterConstruct(&tf);
    // Reads tf, cur and prev by reference, so the loops must set them before each call. A failed
    // ASSERT leaves only this lambda, and the loops go on with the next case.
    auto check = [&](uint32_t strongThreshold)
    {
        // The values inside the braces are evaluated from left to right, which keeps the order of
        // the random draws fixed. As function arguments they would have no fixed order.
        const DynamicRange range = rng() % 2 ? DynamicRange{}
                                             : DynamicRange{uint8_t(rng()), uint8_t(rng()),
                                                            uint8_t(rng()), uint8_t(rng())};
        for (size_t f = 1; f < kForms.size(); ++f)
        {
            ASSERT_TRUE(Process(kForms[0].detect, tf, cur, prev, range) ==
                        Process(kForms[f].detect, tf, cur, prev, range))
                << kForms[f].name;
            ASSERT_TRUE(Process(kForms[0].filter, tf, cur, prev, range) ==
                        Process(kForms[f].filter, tf, cur, prev, range))
                << kForms[f].name;
        }
        Macroblock a, b;
        a.Fill(0xEE);
        b.Fill(0xEE);
        // Drawn once, ahead of the loop, so that both strong filters get the same planes to work
        // on.
        const uint8_t mask = uint8_t(rng() % 8);
        for (auto [strong, dst] : {std::pair{&QelTFilterProcessYuv420Blk16x16StrongFilter_C_, &a},
                                   {&QelTFilterProcessYuv420Blk16x16StrongFilter_SSE2_, &b}})
            strong(strongThreshold, cur.y.data(), cur.u.data(), cur.v.data(), kPitchY, kPitchC,
                   prev.y.data(), prev.u.data(), prev.v.data(), kPitchY, kPitchC, dst->y.data(),
                   dst->u.data(), dst->v.data(), kPitchY, kPitchC, mask);
        ASSERT_EQ(a.y, b.y);
        ASSERT_EQ(a.u, b.u);
        ASSERT_EQ(a.v, b.v);
    };
    for (uint32_t t = 0; t <= 126; ++t)
        for (int spread : {int(t) + 2, 255})
        {
            SCOPED_TRACE("threshold " + std::to_string(t));
            RandomPair(rng, cur, prev, spread);
            // Three thresholds take the value under test, and the other three are drawn from 0 to
            // 126. None may exceed 126 here, or the vector code would not be exercised.
            tf.changeThreshBkg = tf.threshBkgY = tf.threshNonBkgC = uint8_t(t);
            tf.changeThreshNonBkg = uint8_t(rng() % 127);
            tf.threshBkgC = uint8_t(rng() % 127);
            tf.threshNonBkgY = uint8_t(rng() % 127);
            // The limits are drawn from ranges that real sums fall into. With t = 10 the
            // differences average about 6, so 256 pixels add up to about 1600, and blkThreshY from
            // 0 to 2999 can lie on either side.
            tf.blkThreshY = uint16_t(rng() % 3000);
            tf.blkThreshC = uint16_t(rng() % 800);
            tf.bkgRequirementY = uint8_t(rng() % 64);
            tf.bkgDetectionThresh = rng() % 20000;
            tf.textureThresh = rng() % 3000;
            check(t);
        }
    // Above 126 the vector entries hand the call to the plain forms.
    for (int i = 0; i < 200; ++i)
    {
        RandomPair(rng, cur, prev, 255);
        uint8_t* thresholds[6] = {&tf.changeThreshBkg, &tf.changeThreshNonBkg, &tf.threshBkgY,
                                  &tf.threshBkgC,      &tf.threshNonBkgY,      &tf.threshNonBkgC};
        for (uint8_t* t : thresholds)
            *t = uint8_t(rng() % 256);
        *thresholds[i % 6] = uint8_t(127 + rng() % 129);
        tf.blkThreshY = uint16_t(rng() % 40000);
        // The first 100 rounds use strong thresholds from 127 to 255. Later ones spread over 32
        // bits, where a form that kept only the low byte would read 256 as 0.
        check(127 + (i < 100 ? rng() % 129 : rng()));
    }
}

TEST(QelTFilterForms, DynamicRangeFormsEqualThePlainForms)
{
    std::mt19937 rng(12);
    Bytes src(16 * kPitchY), ref(16 * kPitchY);
    for (int i = 0; i < 3000; ++i)
    {
        for (size_t k = 0; k < src.size(); ++k)
        {
            // Every seventh round uses only 0 and 255, the values that strain the arithmetic most:
            // 255 + ((255 x 255) >> 7) is 763, far above a byte before the limits apply.
            src[k] = uint8_t(i % 7 == 0 ? 255 * (rng() & 1) : rng());
            ref[k] = uint8_t(rng());
        }
        const uint8_t minimum = uint8_t(rng()), maximum = uint8_t(rng()), offset = uint8_t(rng());
        const uint8_t slope = uint8_t(i % 5 == 0 ? 0 : rng());
        // Each pair starts with the same marker, so comparing whole vectors also covers the bytes
        // after each row.
        Bytes a(16 * kPitchY, 1), b(16 * kPitchY, 1), c(16 * kPitchY, 2), d(16 * kPitchY, 2);
        QelAdjustDynamicRange16x16_C_(src.data(), kPitchY, a.data(), kPitchY, minimum, maximum,
                                      offset, slope);
        QelAdjustDynamicRange16x16_SSE2_(src.data(), kPitchY, b.data(), kPitchY, minimum, maximum,
                                         offset, slope);
        ASSERT_EQ(a, b);
        const uint32_t sumC = QelAbsDiffSumWithDynamicRange16x16_C_(
            src.data(), kPitchY, ref.data(), kPitchY, c.data(), kPitchY, minimum, maximum, offset,
            slope);
        const uint32_t sumD = QelAbsDiffSumWithDynamicRange16x16_SSE2_(
            src.data(), kPitchY, ref.data(), kPitchY, d.data(), kPitchY, minimum, maximum, offset,
            slope);
        ASSERT_EQ(c, d);
        ASSERT_EQ(sumC, sumD);
        // Recomputes the sum from the adjusted pixels just written, which ties the returned value
        // to the stored block.
        ASSERT_EQ(QelAbsDiffSum_(c.data(), kPitchY, ref.data(), kPitchY, 16, 16), sumC);
        // The definition, one pixel: minimum wins over maximum.
        const int v = std::max(std::min(offset + ((src[kPitchY + 3] * slope) >> 7), int(maximum)),
                               int(minimum));
        ASSERT_EQ(v, c[kPitchY + 3]);
        // The two functions differ at slope 0. The plain adjustment copies the source, while the
        // summing one still applies the formula: with offset 50 and limits 16 and 235 it stores 50
        // for every pixel. Callers that want no adjustment must not use the summing one.
        ASSERT_EQ(slope == 0 ? src[kPitchY + 3] : v, a[kPitchY + 3]);
    }
}

} // namespace
