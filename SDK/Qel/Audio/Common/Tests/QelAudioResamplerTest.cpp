/*
 * Drives a streaming sample rate converter with seeded noise and checks the samples it returns as
 * well as the open fields of its struct. Noise makes the input and Convert makes one 16-bit call;
 * tests that need 32-bit samples, refusals or odd block sizes call QelAudioResamplerResample
 * directly. History, position and coefficient cache carry over from call to call, so the order of
 * calls within a test matters. The FIR tests go underneath: they write ring, length and index by
 * hand and compare the SSE2 forms with the plain one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "QelAudioResampler.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Both bounds are inclusive, so the default amplitude covers the whole 16-bit range, -32768 to
// 32767. Equal arguments repeat equal samples, which lets two resamplers be compared on the same
// input.
std::vector<int16_t> Noise(size_t n, uint32_t seed, int amplitude = 32767)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude - 1, amplitude);
    std::vector<int16_t> v(n);
    for (auto& s : v)
        s = static_cast<int16_t>(d(rng));
    return v;
}

// Runs a resampler over the input in one call and returns the output.
std::vector<int16_t> Convert(QelAudioResampler* r, const std::vector<int16_t>& in, uint32_t inRate,
                             uint32_t outRate, uint32_t channels = 1)
{
    const uint32_t frames = static_cast<uint32_t>(in.size() / channels);
    // The prediction goes by the rates held before this call, yet the call may switch to inRate
    // and outRate. The 64 frames and the factor of 8 leave room for that; the steepest conversion
    // used with Convert, 8000 to 48000, gives 6 frames for one.
    std::vector<int16_t> out((QelAudioResamplerPredictedNumberOfOutputSamples(r, frames) + 64) *
                             channels * 8);
    uint32_t bytes = 0;
    EXPECT_TRUE(QelAudioResamplerResample(r, in.data(), inRate, out.data(), outRate, &bytes, frames,
                                          2, channels));
    out.resize(bytes / 2);
    return out;
}

// One rate pair and the filter layout it must lead to. phases is the output rate over the greatest
// common divisor of both rates: 48000 / 300 = 160 for 44100 to 48000. phaseBits gives the smallest
// power of two that holds them, here 8 bits for 256 slots. inUsed and outUsed are the rates after
// scaling into 16 bits.
struct StructureCase
{
    uint32_t in, out;
    uint32_t taps, phaseBits, phases;
    uint32_t inUsed, outUsed;
};

// The filter lengthens with the downsampling ratio but not with upsampling: 38 taps for 16000 to
// 48000 and 8000 to 48000, 75 for 2 to 1, 113 for 3 to 1. These lengths need the process default
// to be quality level 15.
TEST(QelAudioResamplerTest, StructureByRatePair)
{
    const StructureCase cases[] = {
        {16000, 48000, 38, 2, 3, 16000, 48000},   // upsampling, level 15
        {48000, 16000, 113, 0, 1, 48000, 16000},  //
        {16000, 8000, 75, 0, 1, 16000, 8000},     // one phase
        {44100, 48000, 38, 8, 160, 44100, 48000}, //
        {48000, 44100, 41, 8, 147, 48000, 44100}, //
        {8000, 48000, 38, 3, 6, 8000, 48000},     //
        {96000, 48000, 75, 0, 1, 32000, 16000},   // scaled by 3 into 16 bits
    };
    for (const StructureCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        QelTestAllocator test;
        QelAudioResampler r;
        ASSERT_TRUE(QelAudioResamplerConstruct(&r, test.Get()));
        // A fifth of a second runs through every phase many times, so the miss count has settled
        // after this call.
        Convert(&r, Noise(c.in / 5, 1), c.in, c.out);
        EXPECT_EQ(c.taps, r.taps);
        EXPECT_EQ(c.taps / 2, r.center);
        EXPECT_EQ(c.phaseBits, r.phaseBits);
        EXPECT_EQ(1u << c.phaseBits, r.phaseCount);
        EXPECT_EQ(c.inUsed, r.inRate);
        EXPECT_EQ(c.outUsed, r.outRate);
        // A fixed ratio computes each distinct phase once: a phase of 0 may
        // also come back as one a rounding step below 1, in the last slot.
        EXPECT_GE(r.cacheMisses, c.phases);
        EXPECT_LE(r.cacheMisses, c.phases + 1);
        const uint32_t misses = r.cacheMisses;
        // New samples at the same rates: the cached coefficients depend on the phase and not on
        // the signal, so no miss may be added.
        Convert(&r, Noise(c.in / 5, 2), c.in, c.out);
        EXPECT_EQ(misses, r.cacheMisses);
        EXPECT_EQ(r.outputCount, r.cacheMisses + r.cacheHits);
        QelAudioResamplerDestruct(&r);
    }
}

// A pair with a rate above 65535 is divided by a common g and rounded; one that fits stays as it
// is, although 48000 and 44100 share the divisor 300. 70001 / 2 = 35000.5 becomes 35001, so the
// ratio can shift slightly.
TEST(QelAudioResamplerTest, RateScaling)
{
    const struct
    {
        uint32_t in, out, scaledIn, scaledOut;
    } cases[] = {
        {48000, 44100, 48000, 44100}, // nothing above 65535
        {96000, 48000, 32000, 16000}, // g starts at 2 and grows to 3
        {88200, 44100, 29400, 14700},
        {70001, 8000, 35001, 4000}, // g stays 2
    };
    for (const auto& c : cases)
    {
        uint32_t in = c.in, out = c.out;
        QelAudioResamplerCorrectSampleRateRange(&in, &out);
        EXPECT_EQ(c.scaledIn, in) << c.in;
        EXPECT_EQ(c.scaledOut, out) << c.in;
    }
}

// ConstructWithDelay fills the history up front, so even block 0 gives 80 frames. After a plain
// construct the first center frames bring out nothing, and that block would fall short.
TEST(QelAudioResamplerTest, HalfTheFramesOncePrimed)
{
    QelTestAllocator test;
    QelAudioResampler r;
    ASSERT_TRUE(QelAudioResamplerConstructWithDelay(&r, 16000, 8000, 2, 1, test.Get()));
    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(80u, Convert(&r, Noise(160, block), 16000, 8000).size());
    QelAudioResamplerDestruct(&r);
}

// Exact equality shows that equal rates pass samples through unfiltered, only late. An even length
// 2c has a delay of c, so output k is input k. An odd length 2c + 1 has a delay of c + 1, so
// output k is input k - 1 and the first output is the zero of the fresh history.
TEST(QelAudioResamplerTest, EqualRatesDelayByTapsMinusCenter)
{
    // Level 15 has an even filter length, level 3 an odd one.
    for (uint32_t level : {15u, 3u})
    {
        SCOPED_TRACE(level);
        QelTestAllocator test;
        QelAudioResampler r;
        ASSERT_TRUE(QelAudioResamplerConstructWithQualityLevel(&r, level, test.Get()));
        const std::vector<int16_t> in = Noise(500, 7);
        // The cut at frame 123 checks that the history survives between calls: the second call
        // starts by giving out frames of the first.
        std::vector<int16_t> out =
            Convert(&r, std::vector<int16_t>(in.begin(), in.begin() + 123), 16000, 16000);
        const std::vector<int16_t> rest =
            Convert(&r, std::vector<int16_t>(in.begin() + 123, in.end()), 16000, 16000);
        out.insert(out.end(), rest.begin(), rest.end());
        const int delay = static_cast<int>(r.taps - r.center);
        // The first center frames fill the history; every later input frame
        // brings out the one taps - center frames older.
        ASSERT_EQ(in.size() - r.center, out.size());
        for (size_t k = 0; k < out.size(); ++k)
        {
            const int j = static_cast<int>(k + r.center) - delay;
            ASSERT_EQ(j >= 0 ? in[j] : 0, out[k]) << k;
        }
        QelAudioResamplerDestruct(&r);
    }
}

TEST(QelAudioResamplerTest, RefusalsGiveNoBytes)
{
    QelTestAllocator test;
    QelAudioResampler r;
    ASSERT_EQ(nullptr, QelAudioResamplerConstruct(&r, nullptr));
    ASSERT_TRUE(QelAudioResamplerConstruct(&r, test.Get()));
    int16_t in[32] = {0}, out[256];
    uint32_t bytes = 99;
    // This accepted call ties the resampler to one channel; without it, a count of 2 would be no
    // mismatch.
    ASSERT_TRUE(QelAudioResamplerResample(&r, in, 8000, out, 16000, &bytes, 16, 2, 1));
    const struct
    {
        const char* name;
        uint32_t inRate, bytesPerSample, channels;
    } refusals[] = {
        {"another channel count", 8000, 2, 2},
        {"odd sample size", 8000, 3, 1},
        {"sample size above 4", 8000, 6, 1},
        {"rate 0", 0, 2, 1},
    };
    for (const auto& c : refusals)
    {
        // A nonzero start value shows that the refusal itself wrote the 0.
        bytes = 99;
        EXPECT_FALSE(QelAudioResamplerResample(&r, in, c.inRate, out, 16000, &bytes, 16,
                                               c.bytesPerSample, c.channels))
            << c.name;
        EXPECT_EQ(0u, bytes) << c.name;
    }
    QelAudioResamplerDestruct(&r);

    // The coefficient cache cannot be allocated: the first call fails.
    test.FailOnCall(1);
    // Construction still succeeds, because the cache is not allocated until the first Resample.
    ASSERT_TRUE(QelAudioResamplerConstruct(&r, test.Get()));
    EXPECT_FALSE(QelAudioResamplerResample(&r, in, 8000, out, 16000, &bytes, 16, 2, 1));
    EXPECT_EQ(nullptr, QelAudioResamplerConstructWithDelay(&r, 8000, 16000, 2, 9, test.Get()));
    QelAudioResamplerDestruct(&r);
}

// The limits are uneven, -32768 and 32766, the values that doubling -16384 and 16383 gives.
// Expecting both exactly shows that the overshoot reaches the limits and stops there; a limit of
// 32767 would fail.
TEST(QelAudioResamplerTest, OutputStaysWithinTheHalvedRange)
{
    // A full-scale square wave overshoots in every filter.
    std::vector<int16_t> square(4800);
    // Seven low samples, then seven high. At 48000 Hz the fundamental is 3429 Hz and the third
    // harmonic 10286 Hz, above the 8000 Hz that a 16000 Hz output can carry. The sine that remains
    // peaks at 4 / pi times the square, about 41700, and has to be clipped.
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 7) % 2 ? 32767 : -32768;
    for (const auto& [in, out] : {std::pair{48000u, 16000u}, {16000u, 48000u}, {44100u, 48000u}})
    {
        QelTestAllocator test;
        QelAudioResampler r;
        QelAudioResamplerConstruct(&r, test.Get());
        const std::vector<int16_t> y = Convert(&r, square, in, out);
        int lo = 0, hi = 0;
        for (int16_t s : y)
        {
            lo = std::min<int>(lo, s);
            hi = std::max<int>(hi, s);
        }
        EXPECT_EQ(-32768, lo) << in << " -> " << out;
        EXPECT_EQ(32766, hi) << in << " -> " << out;
        QelAudioResamplerDestruct(&r);
    }
}

// Setting the fields by hand reaches lengths and ring positions without looking for a rate pair
// that leads to them. The lengths include 7 and 8, just below and at the eight 16-bit samples of
// one SSE2 register.
TEST(QelAudioResamplerTest, Sse2FirAgreesWithPlain)
{
    QelTestAllocator test;
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, test.Get());
    std::mt19937 rng(3);
    for (uint32_t taps : {1u, 7u, 8u, 38u, 113u, 1024u})
    {
        r.channels = 1;
        r.taps = taps;
        const std::vector<int16_t> history = Noise(taps, taps);
        std::copy(history.begin(), history.end(), r.history);
        const std::vector<int16_t> coefficients = Noise(taps, taps + 1);
        // The starts spread over the ring so that its wrap falls at different places in the sum:
        // 38 taps give a step of 5 and the indices 0, 5, up to 35.
        for (uint32_t index = 0; index < taps; index += 1 + taps / 9)
        {
            r.historyIndex = index;
            // The start values differ, so a form that leaves its sum unwritten or adds to the old
            // value shows up as a mismatch.
            int32_t plain = 0, sse = 1;
            QelAudioResamplerMultiChannelFir_C_(&r, coefficients.data(), &plain);
            QelAudioResamplerMultiChannelFir_SSE2_(&r, coefficients.data(), &sse);
            ASSERT_EQ(plain, sse) << taps << " taps, index " << index;
        }
    }
}

// Every channel count, ring positions and tails of every length; full-scale
// samples and coefficients so that the 32-bit sums wrap.
TEST(QelAudioResamplerTest, Sse2FirAgreesWithPlainForEveryChannelCount)
{
    QelTestAllocator test;
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, test.Get());
    for (uint32_t channels = 1; channels <= 8; ++channels)
        for (uint32_t taps : {1u, 3u, 4u, 9u, 17u, 38u, 113u, 1024u})
        {
            r.channels = channels;
            r.taps = taps;
            // The ring interleaves the channels. The largest case, 1024 taps by 8 channels, puts
            // 8192 samples into r.history, which has to hold them.
            std::vector<int16_t> history = Noise(taps * channels, taps + channels, 32767);
            // Each product is then 2^30, so two already pass the largest signed 32-bit value. Sums
            // modulo 2^32 do not depend on the order of adding, so a form that adds in groups must
            // still agree; one that saturates would not.
            if (taps == 1024)
                std::fill(history.begin(), history.end(), int16_t(-32768));
            std::copy(history.begin(), history.end(), r.history);
            std::vector<int16_t> coefficients = Noise(taps, taps + 1, 32767);
            if (taps == 1024)
                std::fill(coefficients.begin(), coefficients.end(), int16_t(-32768));
            for (uint32_t index = 0; index < taps; index += 1 + taps / 9)
            {
                r.historyIndex = index;
                int32_t plain[8] = {}, sse[8] = {1, 1, 1, 1, 1, 1, 1, 1};
                QelAudioResamplerMultiChannelFir_C_(&r, coefficients.data(), plain);
                QelAudioResamplerMultiChannelFir_SSE2_(&r, coefficients.data(), sse);
                for (uint32_t k = 0; k < channels; ++k)
                    ASSERT_EQ(plain[k], sse[k]) << channels << " channels, " << taps
                                                << " taps, index " << index << ", channel " << k;
            }
        }
    QelAudioResamplerDestruct(&r);
}

// The window form reads the ring's copy: over every channel count, lengths
// with and without a copy and tails of every length, the plain form's sums.
TEST(QelAudioResamplerTest, WindowFirAgreesWithPlain)
{
    QelTestAllocator test;
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, test.Get());
    for (uint32_t channels = 1; channels <= 8; ++channels)
        for (uint32_t taps : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 38u, 113u, 504u, 1024u})
        {
            r.channels = channels;
            r.taps = taps;
            std::vector<int16_t> history = Noise(taps * channels, taps + channels);
            if (taps == 504)
                std::fill(history.begin(), history.end(), int16_t(-32768));
            // With a nonzero filler, a stray read beyond the ring or its copy changes the sum
            // wherever the coefficient is not zero, instead of passing unnoticed.
            std::fill(std::begin(r.history), std::end(r.history), int16_t(0x5A5A));
            std::copy(history.begin(), history.end(), r.history);
            // The copy directly follows the ring, so taps frames from any index below taps lie in
            // one run without a wrap. It needs room for two rings and 16 more frames: 504 taps by
            // 8 channels take (1008 + 16) * 8 = 8192 samples, as many as the ring alone at 1024
            // taps. Where it does not fit, the sums must agree without it.
            if ((2 * taps + 16) * channels <= QEL_AUDIO_RESAMPLER_HISTORY)
                std::copy(history.begin(), history.end(), r.history + taps * channels);
            // Zero padding up to the next power of two, as the cache holds them.
            uint32_t pow2 = 1;
            while (pow2 < taps)
                pow2 *= 2;
            std::vector<int16_t> coefficients = Noise(taps, taps + 1);
            if (taps == 504)
                std::fill(coefficients.begin(), coefficients.end(), int16_t(-32768));
            // Padding has to follow the fill above, which would otherwise put -32768 into it. 38
            // taps grow to 64 coefficients, and the zeros cancel history samples read past the
            // filter's end.
            coefficients.resize(pow2, 0);
            for (uint32_t index = 0; index < taps; index += 1 + taps / 11)
            {
                r.historyIndex = index;
                int32_t plain[8] = {}, window[8] = {1, 1, 1, 1, 1, 1, 1, 1};
                QelAudioResamplerMultiChannelFir_C_(&r, coefficients.data(), plain);
                QelAudioResamplerMultiChannelFirWindow_SSE2_(&r, coefficients.data(), window);
                for (uint32_t k = 0; k < channels; ++k)
                    ASSERT_EQ(plain[k], window[k]) << channels << " channels, " << taps
                                                   << " taps, index " << index << ", channel " << k;
            }
        }
    QelAudioResamplerDestruct(&r);
}

// The resampler keeps the copy equal to the ring through conversions in
// chunks of every size and through rate changes that change the length.
TEST(QelAudioResamplerTest, RingCopyFollowsTheRing)
{
    QelTestAllocator test;
    for (uint32_t channels : {1u, 2u, 8u})
    {
        // One resampler goes through all the rate pairs without a reset, so the length changes
        // from 38 to 113 and back to 38 while the ring holds live history.
        QelAudioResampler r;
        QelAudioResamplerConstruct(&r, test.Get());
        const std::pair<uint32_t, uint32_t> rates[] = {
            {16000, 48000}, {48000, 16000}, {44100, 48000}, {48000, 8000}, {8000, 16000}};
        uint32_t seed = 1;
        // Each pair starts with a single frame, so the check comes right after the change of
        // length, before new input could refill the ring and hide a copy that fell out of step.
        for (auto [in, out] : rates)
            for (uint32_t frames : {1u, 7u, 160u, 441u})
            {
                const std::vector<int16_t> input = Noise(frames * channels, ++seed);
                std::vector<int16_t> output(frames * channels * 8 + 64);
                uint32_t bytes = 0;
                ASSERT_TRUE(QelAudioResamplerResample(&r, input.data(), in, output.data(), out,
                                                      &bytes, frames, 2, channels));
                const size_t n = size_t(r.taps) * channels;
                // Without room for two rings no copy is kept, so there is nothing to compare; the
                // conversion above still has to succeed.
                if ((2 * r.taps + 16) * channels > QEL_AUDIO_RESAMPLER_HISTORY)
                    continue;
                ASSERT_TRUE(std::equal(r.history, r.history + n, r.history + n))
                    << channels << " channels, " << in << " to " << out << ", " << frames;
            }
        QelAudioResamplerDestruct(&r);
    }
}

TEST(QelAudioResamplerTest, ConstructWithDelayActsAsAfterSilence)
{
    QelTestAllocator test;
    QelAudioResampler primed, plain;
    ASSERT_TRUE(QelAudioResamplerConstructWithDelay(&primed, 48000, 16000, 2, 2, test.Get()));
    ASSERT_TRUE(QelAudioResamplerConstruct(&plain, test.Get()));
    // These 1024 silent frames outnumber the 113 taps, so the whole ring is zero. At 3 to 1 their
    // number also decides which later input frames the outputs fall on, so it cannot be changed
    // freely.
    Convert(&plain, std::vector<int16_t>(2048, 0), 48000, 16000, 2);
    const std::vector<int16_t> in = Noise(960 * 2, 9, 10000);
    EXPECT_EQ(Convert(&plain, in, 48000, 16000, 2), Convert(&primed, in, 48000, 16000, 2));
    QelAudioResamplerDestruct(&primed);
    QelAudioResamplerDestruct(&plain);
}

TEST(QelAudioResamplerTest, PredictionResetAndRateChange)
{
    QelTestAllocator test;
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, test.Get());
    for (const auto& [in, out] :
         {std::pair{44100u, 48000u}, {48000u, 44100u}, {8000u, 48000u}, {32000u, 32000u}})
    {
        for (uint32_t frames : {1u, 37u, 441u})
        {
            const uint32_t predicted = QelAudioResamplerPredictedNumberOfOutputSamples(&r, frames);
            // The prediction is for the rates in use: change them first.
            if (r.inRate != in || r.outRate != out)
                continue;
            EXPECT_EQ(predicted, Convert(&r, Noise(frames, frames), in, out).size()) << in;
        }
        Convert(&r, Noise(10, 1), in, out);
    }
    // A rate change keeps the history; Reset clears it and the counters.
    ASSERT_TRUE(QelAudioResamplerReset(&r, 16000, 8000, 1));
    EXPECT_EQ(0u, r.outputCount);
    EXPECT_EQ(75u, r.taps);
    // The position is fixed point with 49 fraction bits and starts at the center, 75 / 2 = 37, so
    // the first 37 frames bring out nothing. The cast must come before the shift, as the result
    // does not fit an int.
    EXPECT_EQ(static_cast<int64_t>(37) << 49, r.position);
    EXPECT_EQ(37, QelAudioResamplerInputSamplesNeeded(&r));
    QelAudioResamplerDestruct(&r);
}

TEST(QelAudioResamplerTest, ThirtyTwoBitSamplesFilterTheirHighHalves)
{
    QelTestAllocator test;
    QelAudioResampler r16, r32;
    ASSERT_TRUE(QelAudioResamplerConstructWithDelay(&r16, 16000, 8000, 2, 1, test.Get()));
    ASSERT_TRUE(QelAudioResamplerConstructWithDelay(&r32, 16000, 8000, 4, 1, test.Get()));
    for (int block = 0; block < 3; ++block)
    {
        const std::vector<int16_t> in = Noise(160, 20 + block);
        std::vector<int32_t> in32(in.size());
        // The added 0x1234 does not carry into the high half, even for negative samples: -1
        // becomes -60876, whose high half is still -1.
        for (size_t i = 0; i < in.size(); ++i)
            in32[i] = static_cast<int32_t>(in[i]) * 65536 + 0x1234; // low halves are ignored
        const std::vector<int16_t> out16 = Convert(&r16, in, 16000, 8000);
        std::vector<int32_t> out32(200);
        uint32_t bytes = 0;
        ASSERT_TRUE(QelAudioResamplerResample(&r32, in32.data(), 16000, out32.data(), 8000, &bytes,
                                              160, 4, 1));
        ASSERT_EQ(80u * 4, bytes);
        for (size_t i = 0; i < out16.size(); ++i)
            EXPECT_EQ(static_cast<int32_t>(out16[i]) * 65536, out32[i]) << i;
    }
    QelAudioResamplerDestruct(&r16);
    QelAudioResamplerDestruct(&r32);
}

TEST(QelAudioResamplerTest, DefaultQualityLevel)
{
    EXPECT_EQ(15, QelAudioResamplerGetDefaultQualityLevel());
    EXPECT_EQ(15, QelAudioResamplerSetDefaultQualityLevel(16));
    EXPECT_EQ(4, QelAudioResamplerSetDefaultQualityLevel(4));
    QelTestAllocator test;
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, test.Get());
    // After a plain construct no level is chosen until the first conversion sets up the filter; -1
    // stands for that and for a null resampler.
    EXPECT_EQ(-1, QelAudioResamplerGetQualityLevel(&r));
    EXPECT_EQ(-1, QelAudioResamplerGetQualityLevel(nullptr));
    Convert(&r, Noise(100, 1), 16000, 48000);
    EXPECT_EQ(5, r.zeroCrossings); // the default at the time of initialisation
    // The default belongs to the process, not to r. Left at 4, it would change the filter lengths
    // other tests expect, such as 38 and 75.
    EXPECT_EQ(15, QelAudioResamplerSetDefaultQualityLevel(15));
    QelAudioResamplerDestruct(&r);
    QelAudioResamplerConstructWithQualityLevel(&r, 99, test.Get());
    EXPECT_EQ(15, QelAudioResamplerGetQualityLevel(&r));
}

// Whole conversions against fingerprints of the output this resampler has
// always given: every channel count the filters treat apart, rate pairs up
// and down (integer and fractional ratios), three quality levels, 16- and
// 32-bit samples, the input in blocks of uneven sizes so that frames owed
// across calls are taken. A faster filter must leave every byte as it was.
uint64_t Fingerprint(uint64_t h, const void* bytes, size_t n)
{
    // Each byte is xored in before a multiplication modulo 2^64, so order counts as well as value.
    // Passing the result back in as h makes several calls equal to one over the joined bytes.
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

TEST(QelAudioResamplerTest, OutputsStayAsTheyWere)
{
    // These numbers also depend on the noise: the standard fixes mt19937 but leaves the algorithm
    // of uniform_int_distribution to the library, so another standard library may give other
    // values for the same resampler.
    const struct
    {
        uint32_t channels;
        uint64_t expected;
    } cases[] = {{1, 5985426587832952961u},
                 {2, 18314310838365973741u},
                 {3, 14318873604785322673u},
                 {4, 673547063233830985u},
                 {8, 4903289558059004109u}};
    // Six pairs, three levels and two sample sizes feed one hash per channel count, 36 conversions
    // in all. A mismatch names only the channel count, and reordering any of these lists changes
    // the expected values.
    const std::pair<uint32_t, uint32_t> rates[] = {{16000, 48000}, {48000, 16000}, {44100, 48000},
                                                   {48000, 44100}, {8000, 16000},  {48000, 8000}};
    const uint32_t blocks[] = {160, 1, 441, 7, 480, 333};
    QelTestAllocator test;
    for (const auto& c : cases)
    {
        uint64_t h = 0xCBF29CE484222325ull;
        for (uint32_t level : {15u, 4u, 0u})
            for (auto [inRate, outRate] : rates)
                for (uint32_t bytesPerSample : {2u, 4u})
                {
                    QelAudioResampler r;
                    ASSERT_TRUE(QelAudioResamplerConstructWithQualityLevel(&r, level, test.Get()));
                    const std::vector<int16_t> noise =
                        Noise(1500 * c.channels, level + inRate + c.channels, 20000);
                    size_t at = 0;
                    for (size_t b = 0; at < 1500; ++b)
                    {
                        // at counts frames. The six blocks add up to 1422, so the seventh, 160
                        // again, is cut to the 78 frames left of 1500.
                        const uint32_t frames =
                            static_cast<uint32_t>(std::min<size_t>(blocks[b % 6], 1500 - at));
                        std::vector<int32_t> in(size_t(frames) * c.channels);
                        // In the 32-bit runs i % 977 fills only the low half, which the filter
                        // ignores; the high half is the same noise as in the 16-bit runs.
                        for (size_t i = 0; i < in.size(); ++i)
                            in[i] = bytesPerSample == 2
                                        ? noise[at * c.channels + i]
                                        : noise[at * c.channels + i] * 65536 + int32_t(i % 977);
                        std::vector<int16_t> in16(in.begin(), in.end());
                        std::vector<int32_t> out(size_t(frames) * 8 * c.channels + 64);
                        uint32_t bytes = 0;
                        const void* source = bytesPerSample == 2
                                                 ? static_cast<const void*>(in16.data())
                                                 : static_cast<const void*>(in.data());
                        ASSERT_TRUE(QelAudioResamplerResample(&r, source, inRate, out.data(),
                                                              outRate, &bytes, frames,
                                                              bytesPerSample, c.channels));
                        h = Fingerprint(h, out.data(), bytes);
                        at += frames;
                    }
                    // The counters are hashed as raw memory, so a change in caching or in the type
                    // of these fields alters the fingerprint even where the audio stays the same.
                    h = Fingerprint(h, &r.outputCount, sizeof r.outputCount);
                    h = Fingerprint(h, &r.cacheMisses, sizeof r.cacheMisses);
                    QelAudioResamplerDestruct(&r);
                }
        EXPECT_EQ(c.expected, h) << c.channels << " channels";
    }
}

} // namespace
