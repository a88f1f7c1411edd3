// PACE on the manual clock: operating points, thresholds, the hysteresis
// windows, server limits, the minimum bit rate, graceful degradation, and a
// decision for every class of the layer table; the callback runs without the
// PACE mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "QelH264ClientPlugIn.h"
#include "QelPace.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{
constexpr QelTime kStart = QelTimeSecs(1000);

// A PACE of its own whose reports are appended to `got`.
bool ConstructCollecting(QelPace* p, std::vector<QelPaceEncoderConfig>* got)
{
    if (QelPaceConstruct(p, QelMallocAllocatorGet()) == nullptr)
        return false;
    QelPaceSetUserData(p, got);
    QelPaceSetCallback(
        p, [](void* user, QelPaceEncoderConfig* config)
        { static_cast<std::vector<QelPaceEncoderConfig>*>(user)->push_back(*config); });
    return true;
}

class PaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelH264ClientPlugInInitialize());
        ASSERT_NE(QelPaceConstruct(&pace, QelMallocAllocatorGet()), nullptr);
    }
    void TearDown() override
    {
        QelPaceDestruct(&pace);
        QelH264ClientPlugInUninitialize();
    }
    static void OnReport(void* userData, QelPaceEncoderConfig* config)
    {
        auto* self = static_cast<PaceTest*>(userData);
        self->reports.push_back(*config);
    }
    QelPaceFrameRatePoint& Cell(uint32_t point, uint32_t rate = 0)
    {
        return pace.points[point].frameRates[rate];
    }
    QelPace pace;
    std::vector<QelPaceEncoderConfig> reports;
};

TEST_F(PaceTest, CapabilityGivesOperatingPointsAndLayerCaps)
{
    struct Row
    {
        uint32_t w, h, f;
        uint32_t sizes[3][2];
        uint32_t rates[2];
        uint32_t caps[3];
    };
    const Row rows[] = {
        {1280, 720, 30, {{1280, 720}, {960, 540}, {640, 360}}, {30, 15}, {3, 3, 3}},
        {321, 181, 30, {{320, 180}, {240, 134}, {160, 90}}, {30, 15}, {2, 1, 1}},
        {640, 480, 25, {{640, 480}, {480, 360}, {320, 240}}, {25, 13}, {3, 2, 2}},
    };
    for (const Row& row : rows)
    {
        QelPaceSetMaxInputParams(&pace, row.w, row.h, row.f);
        for (uint32_t p = 0; p < 3; p++)
        {
            EXPECT_EQ(row.sizes[p][0], pace.points[p].width) << row.w << " point " << p;
            EXPECT_EQ(row.sizes[p][1], pace.points[p].height) << row.w << " point " << p;
            EXPECT_EQ(row.caps[p], Cell(p).layerCap) << row.w << " point " << p;
            for (uint32_t f = 0; f < 2; f++)
                EXPECT_EQ(row.rates[f], Cell(p, f).frameRate);
        }
    }
}

TEST_F(PaceTest, ThresholdsFollowTheNominalRateAndTheLevel)
{
    QelPaceSetMaxInputParams(&pace, 1280, 720, 30);
    const uint32_t level0[9] = {13824000, 1728000, 870000, 247000, 247000,
                                522000,   870000,  783000, 939600};
    for (uint32_t k = 0; k < 9; k++)
        EXPECT_EQ(level0[k], Cell(0).thresholds[k]) << QelPaceHistIdxGetString(k);
    QelPaceSetMinimumPixelRateThreshLevel(&pace, 2);
    EXPECT_EQ(27648000u / 4, Cell(0).thresholds[1]);
    QelPaceSetMinimumPixelRateThreshLevel(&pace, 1);
    EXPECT_EQ(27648000u / 8, Cell(0).thresholds[1]);
    EXPECT_STREQ("TargetbitrateMinInBpsToAllow3SL", QelPaceHistIdxGetString(8));
    EXPECT_STREQ("error", QelPaceHistIdxGetString(9));
    // A pixel rate beyond 32 bits stays the largest threshold, not a wrapped
    // small one.
    QelPaceSetMaxInputParams(&pace, 16384, 16384, 60);
    EXPECT_EQ(UINT32_MAX, Cell(0).thresholds[0]);
}

TEST_F(PaceTest, FrameRatePointCountIsOneOrTwo)
{
    const uint32_t given[] = {5, 1, 2, 0, 3};
    const uint32_t stored[] = {2, 1, 2, 1, 2};
    for (int i = 0; i < 5; i++)
    {
        QelPaceSetMaxNumberOfFrameRatePoints(&pace, given[i]);
        EXPECT_EQ(stored[i], QelPaceGetMaxNumberOfFrameRatePoints(&pace)) << given[i];
    }
}

// A value above its threshold for 19 s of a 20 s window sets the flag, 15 s
// leaves it, 10 s clears it.
TEST_F(PaceTest, HysteresisWindowSetsKeepsOrClearsTheFlag)
{
    struct Row
    {
        int aboveSeconds;
        uint8_t before;
        uint8_t after;
    };
    const Row rows[] = {{19, 0, 1}, {15, 0, 0}, {15, 1, 1}, {10, 1, 0}, {0, 1, 0}};
    for (const Row& row : rows)
    {
        QelPaceSetMaxInputParams(&pace, 640, 360, 30);
        QelPaceSetEnable(&pace, true);
        const uint32_t threshold = Cell(0).thresholds[5];
        for (uint32_t p = 0; p < 3; p++)
            for (uint32_t f = 0; f < 2; f++)
                Cell(p, f).flags[5] = row.before;
        const uint32_t high = threshold + 1;
        const uint32_t low = threshold - 1;
        QelPaceEncoderParamsUpdateWithHisteresis(&pace, 0, high, 1, 1, 5, 5, 0, true, kStart);
        QelPaceEncoderParamsUpdateWithHisteresis(&pace, high, low, 1, 1, 5, 5, 0, true,
                                                 kStart + QelTimeSecs(row.aboveSeconds));
        QelPaceEncoderParamsUpdateWithHisteresis(&pace, low, low, 1, 1, 5, 5, 0, true,
                                                 kStart + QelTimeSecs(21));
        EXPECT_EQ(row.after, Cell(0).flags[5]) << row.aboveSeconds << "s from " << +row.before;
        // Cells outside the range given are left alone.
        EXPECT_EQ(row.before, Cell(1).flags[5]);
        QelPaceSetEnable(&pace, false);
    }
}

TEST_F(PaceTest, ServerLimitsAndTheMinimumBitRate)
{
    struct Row
    {
        uint32_t level;
        uint32_t bandwidth;
        uint32_t minimum;
    };
    // 50 Mbit/s at level 1 used to wrap to a tiny minimum in 32 bits.
    const Row rows[] = {{1, 900000, 1000000},    {0, 900000, 1125000},
                        {2, 900000, 900000},     {0, 30000, 50000},
                        {1, 50000000, 55555556}, {0, 4000000000u, UINT32_MAX}};
    for (const Row& row : rows)
    {
        QelPace p;
        std::vector<QelPaceEncoderConfig> got;
        ASSERT_TRUE(ConstructCollecting(&p, &got));
        QelPaceSetMaxInputParams(&p, 640, 360, 30);
        QelPaceSetMinimumPixelRateThreshLevel(&p, row.level);
        QelPaceSetEnable(&p, true);
        QelPaceSetEncoderParams(&p, 640, 360, 30, 1, nullptr, false);
        EXPECT_TRUE(QelPaceSetServerParams(&p, 0, 0, 0, 0, 0, 0, 0, 0, row.bandwidth, 0, kStart));
        EXPECT_FALSE(QelPaceSetServerParams(&p, 0, 0, 0, 0, 0, 0, 0, 0, row.bandwidth, 0, kStart));
        QelPaceProcess(&p, kStart + QelTimeSecs(6));
        ASSERT_EQ(1u, got.size()) << row.bandwidth;
        EXPECT_TRUE(QelPaceEncoderConfigIsBitRateRangeChanged(&got[0]));
        EXPECT_EQ(row.minimum, QelPaceEncoderConfigGetMinimumBitRate(&got[0])) << row.bandwidth;
        EXPECT_EQ(0u, QelPaceEncoderConfigGetMaximumBitRate(&got[0]));
        // Within 5 s of a decision nothing is decided again.
        QelPaceProcess(&p, kStart + QelTimeSecs(10));
        EXPECT_EQ(1u, got.size());
        QelPaceDestruct(&p);
    }
}

// Every class of the layer table, through the decision of the one point in
// use: the recommended layer count is the table's, capped, and a class the
// table forbids falls back to the best-effort point (recorded as 2).
TEST_F(PaceTest, DecisionForEveryLayerTableClass)
{
    const uint8_t table[3][3][3] = {{{1, 0, 0}, {2, 2, 0}, {2, 2, 3}},
                                    {{0, 0, 0}, {2, 2, 0}, {2, 2, 3}},
                                    {{0, 0, 0}, {0, 0, 0}, {3, 3, 3}}};
    for (uint32_t pc = 0; pc < 3; pc++)
        for (uint32_t r = 0; r < 3; r++)
            for (uint32_t b = 0; b < 3; b++)
            {
                EXPECT_EQ(table[pc][r][b], QelPaceGetTblNumSLs(pc, r, b));
                QelPace p;
                ASSERT_NE(QelPaceConstruct(&p, QelMallocAllocatorGet()), nullptr);
                QelPaceSetMaxInputParams(&p, 1280, 720, 30);
                QelPaceSetNoResolutionChangeFlag(&p, true);
                QelPaceSetMaxNumberOfFrameRatePoints(&p, 1);
                QelPaceSetEnable(&p, true);
                QelPaceSetEncoderParams(&p, 1280, 720, 30, 1, nullptr, false);
                QelPaceFrameRatePoint& cell = p.points[0].frameRates[0];
                // Pixel-rate class: 1 without a minimum pixel rate, 2 below
                // threshold 1, 0 with flag 0.
                const uint32_t pixelRate = pc == 1 ? 0 : (pc == 2 ? 1000 : cell.thresholds[1]);
                // Bandwidth class: 0 without a minimum bandwidth.
                const uint32_t bandwidth = b == 0 ? 0 : 100000;
                QelPaceSetServerParams(&p, 0, 0, 0, 0, 0, 0, pixelRate, 0, bandwidth, 0, kStart);
                p.targetBitRate = b == 2 ? 7 * cell.thresholds[3] + 1
                                         : (b == 1 ? 3 * cell.thresholds[2] + 1 : 1000);
                cell.flags[0] = pc == 0;
                cell.flags[1] = 1;
                cell.flags[2] = 0;
                cell.flags[3] = 0;
                cell.flags[6] = 1; // no low-bit-rate mode
                cell.flags[7] = r == 1;
                cell.flags[8] = r == 2;
                if (b == 1)
                    cell.flags[3] = 1; // rule out class 2
                QelPaceProcess(&p, kStart + QelTimeSecs(6));
                const uint32_t expected = table[pc][r][b] ? table[pc][r][b] : 2;
                EXPECT_EQ(expected, cell.decision) << pc << r << b;
                QelOperatingMode mode;
                QelPaceGetPreferredOperatingMode(&p, &mode);
                QelOperatingMode wanted;
                QelOperatingModeConstruct(&wanted);
                QelPaceSetOperatingMode_(&wanted, expected, false);
                if (expected != 1)
                {
                    EXPECT_EQ(wanted.scalability, mode.scalability) << pc << r << b;
                }
                QelPaceDestruct(&p);
            }
}

TEST_F(PaceTest, NoAllowedPointFallsBackToTheLastWithOneFrameRatePoint)
{
    QelPaceSetUserData(&pace, this);
    QelPaceSetCallback(&pace, OnReport);
    QelPaceSetMaxInputParams(&pace, 1280, 720, 30);
    QelPaceSetMaxNumberOfFrameRatePoints(&pace, 0);
    QelPaceSetEnable(&pace, true);
    QelPaceSetEncoderParams(&pace, 1280, 720, 30, 2, nullptr, false);
    QelPaceSetServerParams(&pace, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, kStart);
    for (QelPaceOperatingPoint& op : pace.points)
        for (QelPaceFrameRatePoint& fr : op.frameRates)
            fr.flags[5] = 0;   // no point but the last may be tried
    pace.targetBitRate = 1000; // nothing allows more than one layer
    QelPaceProcess(&pace, kStart + QelTimeSecs(6));
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(640u, QelPaceEncoderConfigGetWidth(&reports[0]));
    EXPECT_EQ(360u, QelPaceEncoderConfigGetHeight(&reports[0]));
    EXPECT_EQ(30u, QelPaceEncoderConfigGetFrameRate(&reports[0]));
    EXPECT_TRUE(QelPaceEncoderConfigIsResolutionChanged(&reports[0]));
    EXPECT_EQ(1280u, QelPaceEncoderConfigGetCurrentWidth(&reports[0]));
    // Reported flags are cleared once the callback had them.
    EXPECT_FALSE(QelPaceResolutionChanged(&pace));
}

TEST_F(PaceTest, GracefulDegradationMovesTheSmallestPointTried)
{
    QelPaceSetMaxInputParams(&pace, 1280, 720, 30);
    QelPaceSetEnable(&pace, true);
    QelPaceSetEncoderParams(&pace, 960, 540, 30, 2, nullptr, false);
    EXPECT_EQ(1u, pace.currentPoint);
    QelPaceOnGdSignal(&pace, 1);
    EXPECT_EQ(2u, pace.minPointIndex);
    QelPaceOnGdSignal(&pace, 1);
    EXPECT_EQ(2u, pace.minPointIndex);
    QelPaceOnGdSignal(&pace, 2);
    QelPaceOnGdSignal(&pace, 2);
    QelPaceOnGdSignal(&pace, 2);
    EXPECT_EQ(0u, pace.minPointIndex);
    // A size outside the table, once the encoder produced output, takes the
    // largest point not above its pixel count.
    QelPaceProcess(&pace, kStart);
    QelPaceSetEncoderParams(&pace, 1000, 600, 30, 2, nullptr, false);
    EXPECT_EQ(1u, pace.currentPoint);
}
// A camera at a low target, driven as the capturer drives it (two layers,
// threshold level 0, a server minimum bandwidth only) for 30 s: once the
// target has stayed below the full size's resolution-change threshold (six
// tenths of its nominal rate) for a 20 s window, the recommendation is the
// largest point whose frame-rate point allows layers at that target. The
// encoder's low-target rate work assumes a 640x360 camera is not held at
// 640x360 under about 148 kbit/s, nor 1280x720 under 522. The encoder's own
// advice to downsample (its base layer held at its QP ceiling for a few
// seconds, as at 125 kbit/s) brings the same move at the next decision.
TEST_F(PaceTest, LowTargetsMoveTheCameraToASmallerPicture)
{
    struct Row
    {
        uint32_t width, height, bitsPerSecond;
        uint32_t adviceAt; // seconds; 0: the encoder gives no advice
        // The sizes recommended in turn (widths) and the second of the first.
        std::vector<uint32_t> widths;
        uint32_t firstAt;
    };
    const Row rows[] = {{640, 360, 125000, 0, {320}, 25},
                        {640, 360, 125000, 6, {480, 320}, 7},
                        {640, 360, 250000, 0, {}, 0},
                        {1280, 720, 500000, 0, {960}, 25},
                        {1280, 720, 1000000, 0, {}, 0}};
    for (const Row& row : rows)
    {
        QelPace p;
        std::vector<QelPaceEncoderConfig> got;
        ASSERT_TRUE(ConstructCollecting(&p, &got));
        QelPaceSetMaxInputParams(&p, row.width, row.height, 30);
        QelPaceSetEnable(&p, true);
        QelPaceSetEncoderParams(&p, row.width, row.height, 30, 2, nullptr, false);
        QelPaceEncoderParamsUpdateTargetBitrate(&p, row.bitsPerSecond, kStart);
        QelPaceSetServerParams(&p, 0, 0, 0, 0, 0, 0, 0, 0, 100000, 0, kStart);
        std::vector<uint32_t> widths;
        uint32_t firstAt = 0;
        for (uint32_t s = 1; s <= 40; s++)
        {
            got.clear();
            if (s == row.adviceAt)
                QelPaceOnGdSignal(&p, 1);
            QelPaceProcess(&p, kStart + QelTimeSecs(s));
            for (const QelPaceEncoderConfig& c : got)
                if (QelPaceEncoderConfigIsResolutionChanged(&c))
                {
                    // The frame rate is kept; the application codes the new
                    // size, which comes back to PACE.
                    EXPECT_EQ(30u, QelPaceEncoderConfigGetFrameRate(&c));
                    widths.push_back(QelPaceEncoderConfigGetWidth(&c));
                    firstAt = firstAt != 0 ? firstAt : s;
                    QelPaceSetEncoderParams(&p, QelPaceEncoderConfigGetWidth(&c),
                                            QelPaceEncoderConfigGetHeight(&c), 30, 2, nullptr,
                                            false);
                }
        }
        EXPECT_EQ(row.widths, widths) << row.width << " at " << row.bitsPerSecond;
        EXPECT_EQ(row.firstAt, firstAt) << row.width << " at " << row.bitsPerSecond;
        QelPaceDestruct(&p);
    }
}

// The application sets the encoder from the callback, and the encoder's
// graceful-degradation signal reaches PACE under the encoder's mutex: the
// PACE mutex must be free while the callback runs, for any thread.
TEST_F(PaceTest, CallbackRunsWithoutThePaceMutex)
{
    struct Probe
    {
        QelPace* pace;
        std::future<uint32_t> other;
        bool freeDuringCallback = false;
        static void OnReport(void* userData, QelPaceEncoderConfig*)
        {
            auto* self = static_cast<Probe*>(userData);
            self->other = std::async(std::launch::async, [pace = self->pace]
                                     { return QelPaceGetPreferredWidth(pace); });
            self->freeDuringCallback =
                self->other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        }
    } probe{&pace, {}};
    QelPaceSetUserData(&pace, &probe);
    QelPaceSetCallback(&pace, Probe::OnReport);
    QelPaceSetMaxInputParams(&pace, 1280, 720, 30);
    QelPaceSetEnable(&pace, true);
    QelPaceSetEncoderParams(&pace, 1280, 720, 30, 2, nullptr, false);
    QelPaceSetServerParams(&pace, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, kStart);
    QelPaceProcess(&pace, kStart + QelTimeSecs(6));
    ASSERT_TRUE(probe.other.valid());
    EXPECT_NE(0u, probe.other.get());
    EXPECT_TRUE(probe.freeDuringCallback);
}
} // namespace
