/*
 * Checks the volume helpers: the decibel table, the conversion from energy to decibels, the
 * scaling of samples by a percentage and the measurement of a block's level. Expected values are
 * either worked out by hand or come from a slower independent calculation. The plain and SSE2
 * scaling routines have to agree sample for sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "QelVolumeAdjust.h"

namespace
{

TEST(QelVolumeAdjustTest, TableFollowsTheFormula)
{
    for (int i = 0; i < 92; ++i)
        EXPECT_EQ(std::llround(std::pow(10.0, i / 10.0)), Tbl_dB[i]) << i;
}

TEST(QelVolumeAdjustTest, EnergyToDb)
{
    // The result is the index of the last table entry not above the energy, minus 96. For 9 that
    // is entry 9, which holds 8, giving -87. Entries 2 and 3 both hold 2, and the later one wins,
    // giving -93. Zero and negative energies give -96, and the table's end caps the result at -5.
    const struct
    {
        int32_t energy, db;
    } cases[] = {
        {INT32_MIN, -96}, {-1, -96},        {0, -96},         {1, -95},
        {2, -93},         {9, -87},         {10, -86},        {1073741824, -6},
        {999999999, -7},  {1258925411, -6}, {1258925412, -5}, {INT32_MAX, -5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.db, QelVolumeAdjustEnergy2dB(c.energy)) << c.energy;
    // Against a linear search over the table.
    std::mt19937 rng(5);
    for (int n = 0; n < 10000; ++n)
    {
        // The shift drops one bit, so the value lies between 0 and INT32_MAX and the cast cannot
        // turn negative.
        const int32_t e = static_cast<int32_t>(rng() >> 1);
        int linear = 0;
        while (linear + 1 < 92 && Tbl_dB[linear + 1] <= e)
            ++linear;
        ASSERT_EQ(linear - 96, QelVolumeAdjustEnergy2dB(e)) << e;
    }
}

TEST(QelVolumeAdjustTest, ScalingCases)
{
    // Volume is a percentage, with 100 leaving samples unchanged. Results are cut towards zero, so
    // -3 at 50 gives -1 and not -2, and they saturate: 20000 at 200 would be 40000 and becomes
    // 32767.
    const struct
    {
        int16_t in;
        int32_t volume;
        int16_t out;
    } cases[] = {
        {20000, 100, 20000},   {-32768, 100, -32768}, {20000, 200, 32767},
        {-20000, 200, -32768}, {-3, 50, -1},          {3, 50, 1},
        {32767, 0, 0},         {16384, 400, 32767},
    };
    for (const auto& c : cases)
    {
        // Eight copies so that the SSE2 form takes its vector path too.
        std::vector<int16_t> in(9, c.in), plain(9), sse(9);
        QelVolumeAdjustAmplitude_C_(in.data(), plain.data(), 9, c.volume);
        QelVolumeAdjustAmplitude_SSE2_(in.data(), sse.data(), 9, c.volume);
        for (int i = 0; i < 9; ++i)
        {
            EXPECT_EQ(c.out, plain[i]) << c.in << " x " << c.volume;
            EXPECT_EQ(c.out, sse[i]) << c.in << " x " << c.volume;
        }
    }
}

TEST(QelVolumeAdjustTest, Sse2AgreesWithPlainOnRandomBlocks)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    for (int32_t volume = 0; volume <= 400; ++volume)
    {
        const uint32_t count = 1 + rng() % 67; // odd counts exercise the scalar tail
        std::vector<int16_t> in(count), plain(count);
        for (auto& s : in)
            s = static_cast<int16_t>(sample(rng));
        QelVolumeAdjustAmplitude_C_(in.data(), plain.data(), count, volume);
        std::vector<int16_t> inPlace = in;
        // Source and destination are the same here, so the vector form must also be right when it
        // overwrites its own input.
        QelVolumeAdjustAmplitude_SSE2_(inPlace.data(), inPlace.data(), count, volume);
        ASSERT_EQ(plain, inPlace) << "volume " << volume << " count " << count;
    }
}

TEST(QelVolumeAdjustTest, GetVolumeTakesTheLoudestChannel)
{
    std::vector<int16_t> stereo;
    for (int i = 0; i < 80; ++i)
    {
        stereo.push_back(0);
        stereo.push_back(i % 2 ? 32767 : -32768);
    }
    // The mean square of the second channel alone, as the first is silent. The sum is near 8.6e10,
    // which is why the factors are 64-bit; the quotient of 1073709056 fits int32_t and converts to
    // -6 dB.
    const int32_t expected =
        static_cast<int32_t>((40LL * 32767 * 32767 + 40LL * 32768 * 32768) / 80);
    EXPECT_EQ(expected, QelVolumeAdjustGetVolume(stereo.data(), 160, 2, false));
    EXPECT_EQ(-6, QelVolumeAdjustGetVolume(stereo.data(), 160, 2, true));
    const int16_t silence[4] = {0, 0, 0, 0};
    EXPECT_EQ(-96, QelVolumeAdjustGetVolume(silence, 4, 1, true));
    // Odd counts: the per-channel count is rounded down.
    const int16_t odd[3] = {10, 10, 1000};
    // 3 samples over 2 channels make one per channel, so both measure 10 x 10 = 100 and the
    // trailing 1000 is ignored.
    EXPECT_EQ(100, QelVolumeAdjustGetVolume(odd, 3, 2, false));
}

TEST(QelVolumeAdjustDeathTest, FewerSamplesThanChannelsStops)
{
    const int16_t one[1] = {0};
    // One sample over two channels rounds down to zero per channel, which leaves nothing to
    // average, so the process has to stop with a message naming sampleNum.
    EXPECT_DEATH(QelVolumeAdjustGetVolume(one, 1, 2, false), "sampleNum");
}

} // namespace
