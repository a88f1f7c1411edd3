#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "QelAudioMixer.h"
#include "QelAudioTables.h"

namespace
{

std::vector<int16_t> Mix(QelAudioEnhMixer* m, const std::vector<int16_t>& a,
                         const std::vector<int16_t>& b, uint32_t rate, uint32_t channels)
{
    const int16_t* inputs[2] = {a.data(), b.data()};
    std::vector<int16_t> out(a.size());
    QelAudioEnhMixerProc(m, inputs, out.data(), static_cast<uint32_t>(a.size()), 2, rate, channels);
    return out;
}

TEST(QelAudioMixerTest, PlainMixerSaturatesBothWays)
{
    const int16_t a[3] = {30000, -30000, 5}, b[3] = {10000, -10000, -7};
    const int16_t* inputs[2] = {a, b};
    int16_t out[3] = {1, 1, 1};
    QelAudioMixer(inputs, out, 3, 2);
    EXPECT_EQ(32767, out[0]);
    EXPECT_EQ(-32768, out[1]);
    EXPECT_EQ(-2, out[2]);
    QelAudioMixer(inputs, out, 3, 0);
    EXPECT_EQ(32767, out[0]);
}

// Two inputs of 10000 with a burst of 20000 inside one 10 ms block: the
// clipped run becomes 32767, the 80 frames on each side ramp between unity
// and the run's gain along the raised cosine, and all of it comes 80 samples
// (5 ms) late.
TEST(QelAudioMixerTest, ClippedRunIsLimitedWithRampsAndDelayed)
{
    QelAudioEnhMixer m;
    ASSERT_TRUE(QelAudioEnhMixerConstruct(&m, 16000, 1));
    std::vector<int16_t> a(960, 10000);
    for (int i = 360; i < 440; ++i)
        a[i] = 20000;
    const std::vector<int16_t> out = Mix(&m, a, a, 16000, 1);
    const int64_t minGain = 32767 * SCALE_FACTOR / 40000;
    auto ramp = [&](int distance)
    {
        const int64_t g =
            minGain + smoothCurve_16000[distance] * (SCALE_FACTOR - minGain) / SCALE_FACTOR;
        return 20000.0 * static_cast<double>(g) / SCALE_FACTOR;
    };
    for (int n = 0; n < 80; ++n)
        ASSERT_EQ(0, out[n]) << n;
    for (int i = 0; i + 80 < 960; ++i)
    {
        const int16_t y = out[i + 80];
        if (i >= 360 && i < 440)
            ASSERT_EQ(32767, y) << i;
        else if (i > 360 - 80 && i < 360)
            ASSERT_NEAR(ramp(360 - i), y, 1.0) << i;
        else if (i >= 440 && i < 439 + 80)
            ASSERT_NEAR(ramp(i - 439), y, 1.0) << i;
        else
            ASSERT_EQ(20000, y) << i;
    }
    QelAudioEnhMixerDestruct(&m);
}

TEST(QelAudioMixerTest, UnclippedInputPassesFiveMillisecondsLate)
{
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> d(-16000, 16000);
    for (const auto& [rate, channels, delay] :
         {std::tuple{16000u, 1u, 80}, {48000u, 2u, 480}, {44100u, 1u, 220}, {96000u, 1u, 240}})
    {
        QelAudioEnhMixer m;
        QelAudioEnhMixerConstruct(&m, rate, channels);
        std::vector<int16_t> a(4000), b(4000), all;
        for (size_t i = 0; i < a.size(); ++i)
        {
            a[i] = static_cast<int16_t>(d(rng));
            b[i] = static_cast<int16_t>(d(rng));
        }
        // Calls of odd sizes: shorter than the delay, shorter than a block, longer.
        size_t at = 0;
        for (size_t size : {100u, 58u, 1000u, 334u, 2508u})
        {
            const std::vector<int16_t> x(a.begin() + at, a.begin() + at + size);
            const std::vector<int16_t> y(b.begin() + at, b.begin() + at + size);
            const std::vector<int16_t> out = Mix(&m, x, y, rate, channels);
            all.insert(all.end(), out.begin(), out.end());
            at += size;
        }
        for (size_t i = 0; i < all.size(); ++i)
        {
            const int expected = i < static_cast<size_t>(delay) ? 0 : a[i - delay] + b[i - delay];
            ASSERT_EQ(expected, all[i]) << rate << " Hz, " << channels << " channels, sample " << i;
        }
        QelAudioEnhMixerDestruct(&m);
    }
}

TEST(QelAudioMixerTest, ShortCallIsOneBlockAndNewFormatClearsTheDelay)
{
    QelAudioEnhMixer m;
    QelAudioEnhMixerConstruct(&m, 16000, 1);
    // 100 samples at 16 kHz: one block of 100, below the 160 of a 10 ms block.
    std::vector<int16_t> a(100, 10000);
    a[50] = 30000;
    std::vector<int16_t> out = Mix(&m, a, a, 16000, 1);
    EXPECT_EQ(1, m.blockCount);
    EXPECT_EQ(1, m.blocksProcessed);
    EXPECT_EQ(std::vector<int16_t>(80, 0), std::vector<int16_t>(out.begin(), out.begin() + 80));
    // The clip at 50 reaches 29 frames back and 29 frames into the next call.
    EXPECT_EQ(29, m.backReach);
    EXPECT_EQ(30, m.tailLength);
    EXPECT_EQ(30, m.pendingGains);
    out = Mix(&m, std::vector<int16_t>(100, 100), std::vector<int16_t>(100, 100), 16000, 1);
    EXPECT_EQ(32767, out[30]); // the clipped sample, 80 samples late
    EXPECT_LT(out[29], 20000);
    EXPECT_LT(out[31], 20000);

    // Stereo: the delay line starts empty again (2 x 80 samples).
    const std::vector<int16_t> s(320, 1000);
    out = Mix(&m, s, s, 16000, 2);
    EXPECT_EQ(std::vector<int16_t>(160, 0), std::vector<int16_t>(out.begin(), out.begin() + 160));
    EXPECT_EQ(2000, out[160]);
    QelAudioEnhMixerDestruct(&m);
}

TEST(QelAudioMixerTest, StereoBlockIsLimitedAsAWhole)
{
    QelAudioEnhMixer m;
    QelAudioEnhMixerConstruct(&m, 8000, 2);
    // Three 10 ms blocks of 160 samples; one left sample of the middle block clips.
    std::vector<int16_t> a(480, 1000);
    a[160 + 10] = 30000;
    const std::vector<int16_t> out = Mix(&m, a, a, 8000, 2);
    // 80 samples late, the middle block is at 240..399, scaled as a whole.
    const int64_t minGain = 32767 * SCALE_FACTOR / 60000;
    const int16_t run = static_cast<int16_t>((2000 * minGain + (SCALE_FACTOR >> 1)) >> 23);
    for (int i = 240; i < 400; ++i)
        ASSERT_EQ(i == 250 ? 32767 : run, out[i]) << i;
    // Ramps of 39 frames reach back into the first block and on into the third.
    EXPECT_EQ(2000, out[80 + 160 - 80]);
    EXPECT_LT(out[240 - 40], 2000); // 20 frames before the block
    EXPECT_GT(out[239], run);
    EXPECT_LT(out[239], 2000);
    EXPECT_GT(out[400], run);
    EXPECT_LT(out[400 + 40], 2000); // 20 frames after it
    EXPECT_EQ(2000, out[478]);
    QelAudioEnhMixerDestruct(&m);
}

TEST(QelAudioMixerTest, MoreThanTwoChannelsGetThePlainSum)
{
    QelAudioEnhMixer m;
    QelAudioEnhMixerConstruct(&m, 48000, 2);
    std::vector<int16_t> a(600), b(600);
    for (int i = 0; i < 600; ++i)
    {
        a[i] = static_cast<int16_t>(i * 100 - 30000);
        b[i] = static_cast<int16_t>(20000 - i * 30);
    }
    const std::vector<int16_t> out = Mix(&m, a, b, 48000, 6);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(std::clamp(a[i] + b[i], -32768, 32767), out[i]) << i;
    EXPECT_EQ(2u, m.channels); // the mixer's own state is left alone
    QelAudioEnhMixerDestruct(&m);
}

TEST(QelAudioMixerTest, PreSummedStreamTakesTheSameLimiter)
{
    QelAudioEnhMixer a, b;
    QelAudioEnhMixerConstruct(&a, 16000, 1);
    QelAudioEnhMixerConstruct(&b, 16000, 1);
    std::vector<int16_t> x(800);
    std::vector<int32_t> sum(800);
    for (int i = 0; i < 800; ++i)
    {
        x[i] = static_cast<int16_t>((i % 200) * 150);
        sum[i] = 2 * x[i];
    }
    const std::vector<int16_t> mixed = Mix(&a, x, x, 16000, 1);
    std::vector<int32_t> limited(800);
    QelAudioEnhMixerProcClipping(&b, sum.data(), limited.data(), 800, 16000, 1);
    for (int i = 0; i < 800; ++i)
        ASSERT_EQ(mixed[i], limited[i]) << i;
    QelAudioEnhMixerDestruct(&a);
    QelAudioEnhMixerDestruct(&b);
}

} // namespace
