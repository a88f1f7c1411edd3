/*
 * Tests the noise suppressor from its configuration up to measured results on speech in noise. A
 * small wrapper owns the suppressor and feeds it whole frames with one speech flag per 10 ms
 * sub-frame; the noise estimate lives in the suppressor and carries over between runs. The last
 * test takes its flags from the voice detector, runs the suppressor and speexdsp on the same mix,
 * and compares levels after shifting each output by its delay.
 */
#include <gtest/gtest.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "QelAudioCommonTesting.h"
#include "QelAudioNS.h"
#include "QelAudioTestSupport.h"
#include "QelAudioVad.h"

namespace
{

// Owns one suppressor for the length of a test and switches it on after construction. Construction
// may fail for an unsupported rate or frame size, so check made() before using get() or Run(); the
// destructor releases only what was made.
class Ns
{
  public:
    Ns(uint32_t rate, uint32_t frameSize)
    {
        made_ = QelAudioNSConstruct(&ns_, frameSize, rate, QelAudioTestMalloc()) != nullptr;
        if (made_)
            QelAudioNSSetNSOn(&ns_);
    }
    ~Ns()
    {
        if (made_)
            QelAudioNSDestruct(&ns_);
    }
    bool made() const { return made_; }
    QelAudioNS* get() { return &ns_; }
    // The whole signal in frames, flags per sub-frame (all 0 when empty).
    std::vector<int16_t> Run(const std::vector<int16_t>& x, const std::vector<int>& flags = {})
    {
        // An incomplete last frame is dropped from both input and output. State is kept between
        // calls, but the flags are indexed from the start of each signal.
        const uint32_t n = ns_.frameSize, l = ns_.subFrameLength;
        std::vector<int16_t> out(x.size() / n * n);
        std::vector<int32_t> f(ns_.subFramesPerCall);
        for (size_t i = 0; i + n <= x.size(); i += n)
        {
            for (uint32_t j = 0; j < f.size(); ++j)
            {
                // Sub-frame number within the whole signal. With 640-sample frames and 160-sample
                // sub-frames, the second frame starts at i = 640 and reads flags 4 to 7. Flags
                // past the end of the vector count as 0.
                const size_t k = i / l + j;
                f[j] = k < flags.size() ? flags[k] : 0;
            }
            QelAudioNSRunNoiseSuppressor(&ns_, x.data() + i, f.data(), out.data() + i);
        }
        return out;
    }

  private:
    QelAudioNS ns_;
    bool made_ = false;
};

TEST(QelAudioNSTest, Configuration)
{
    const struct
    {
        uint32_t rate;
        bool made;
        uint32_t fftSize, bands;
    } cases[] = {{8000, true, 256, 32},   {11025, true, 256, 32},  {16000, true, 512, 48},
                 {22050, true, 512, 48},  {24000, true, 512, 48},  {32000, true, 1024, 64},
                 {44100, true, 1024, 64}, {48000, true, 1024, 64}, {12000, false, 0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        Ns ns(c.rate, c.rate / 100 * 4);
        ASSERT_EQ(c.made, ns.made());
        if (!c.made)
            continue;
        EXPECT_EQ(c.fftSize, ns.get()->fftSize);
        EXPECT_EQ(c.bands, ns.get()->bands.count);
        // The bands end exactly at bin H.
        EXPECT_EQ(c.fftSize / 2, ns.get()->bands.end[c.bands - 1]);
    }
    // At 16000 Hz a sub-frame is 160 samples, so 100 cannot be divided into them.
    Ns odd(16000, 100);
    EXPECT_FALSE(odd.made()) << "not a whole number of sub-frames";
}

TEST(QelAudioNSTest, SwitchesAndLevel)
{
    // Captures warnings so that the two refused levels, 3 and -1, can be counted below; the
    // accepted level 2 must not log one.
    QelAudioLogCapture log("QelAudio", QEL_LOG_LEVEL_WARNING);
    Ns ns(16000, 640);
    ASSERT_TRUE(ns.made());
    QelAudioNS* n = ns.get();
    EXPECT_TRUE(QelAudioNSIsNSOn(n));
    QelAudioNSSetNSOff(n);
    EXPECT_FALSE(QelAudioNSIsNSOn(n));
    EXPECT_EQ(1, QelAudioNSGetNsLevel(n));
    QelAudioNSSetNsLevel(n, 2);
    EXPECT_EQ(2, QelAudioNSGetNsLevel(n));
    // A level from the settings outside the table keeps the old one.
    QelAudioNSSetNsLevel(n, 3);
    QelAudioNSSetNsLevel(n, -1);
    EXPECT_EQ(2, QelAudioNSGetNsLevel(n));
    EXPECT_EQ(2u, log.Messages().size());
    // Reset also puts the level back to its initial value of 1.
    QelAudioNSReset(n);
    EXPECT_EQ(1, QelAudioNSGetNsLevel(n));
    // NULL is harmless.
    QelAudioNSReset(nullptr);
    QelAudioNSSetNSOn(nullptr);
    EXPECT_FALSE(QelAudioNSIsNSOn(nullptr));
    EXPECT_EQ(0, QelAudioNSGetNsLevel(nullptr));
}

TEST(QelAudioNSTest, DigitalSilenceStaysSilent)
{
    Ns ns(16000, 640);
    ASSERT_TRUE(ns.made());
    const std::vector<int16_t> out = ns.Run(std::vector<int16_t>(640 * 10, 0));
    EXPECT_EQ(std::vector<int16_t>(640 * 10, 0), out);
    QelAudioNS* n = ns.get();
    // Silence must not train the estimate: no sub-frame counts as active, the first update is
    // still to come, and the band noise stays at its tiny starting value instead of zero.
    EXPECT_EQ(0u, n->activeSubFrames);
    EXPECT_EQ(1, n->firstUpdate);
    for (uint32_t b = 0; b < n->bands.count; ++b)
        ASSERT_EQ(1e-6f, n->bandNoise[b]);
    for (uint32_t k = 0; k <= n->halfSize; ++k)
        ASSERT_EQ(0.0f, n->noiseSpectrum[k]);
}

TEST(QelAudioNSTest, UnitGainsReconstructTheInputTenMillisecondsLate)
{
    for (uint32_t rate : {8000u, 11025u, 16000u, 44100u, 48000u})
    {
        SCOPED_TRACE(rate);
        const uint32_t l = rate / 100;
        Ns ns(rate, 4 * l);
        ASSERT_TRUE(ns.made());
        // With all gains at one, only the analysis and synthesis steps remain, so the output has
        // to be the input delayed by one sub-frame. At 8000 Hz that is 80 samples: out[80] equals
        // x[0], give or take 1 for rounding.
        QelAudioNSSetUnitGainsForTesting(ns.get(), true);
        const std::vector<int16_t> x = QelAudioGaussianNoise(4 * l * 5, 8000, rate);
        const std::vector<int16_t> out = ns.Run(x);
        for (size_t i = 0; i < l; ++i)
            ASSERT_EQ(0, out[i]);
        for (size_t i = l; i < out.size(); ++i)
            ASSERT_NEAR(x[i - l], out[i], 1) << i;
    }
}

TEST(QelAudioNSTest, SpeechHoldsTheNoiseEstimate)
{
    Ns ns(16000, 640);
    ASSERT_TRUE(ns.made());
    QelAudioNS* n = ns.get();
    // 50 frames of 640 samples are 2 s, or 200 sub-frames, all flagged as noise because no flags
    // are passed.
    ns.Run(QelAudioGaussianNoise(640 * 50, 300, 1)); // past the start-up sub-frames
    std::vector<float> before(n->noiseSpectrum, n->noiseSpectrum + n->halfSize + 1);
    // Louder, flagged as speech: no bin rises.
    ns.Run(QelAudioGaussianNoise(640 * 10, 3000, 2), std::vector<int>(40, 1));
    for (uint32_t k = 2; k < n->halfSize; ++k)
        ASSERT_LE(n->noiseSpectrum[k], before[k]) << k;
    // Quieter, still speech: the estimate falls.
    before.assign(n->noiseSpectrum, n->noiseSpectrum + n->halfSize + 1);
    ns.Run(QelAudioGaussianNoise(640 * 10, 30, 3), std::vector<int>(40, 1));
    double sumBefore = 0, sumAfter = 0;
    for (uint32_t k = 2; k < n->halfSize; ++k)
    {
        ASSERT_LE(n->noiseSpectrum[k], before[k]) << k;
        sumBefore += before[k];
        sumAfter += n->noiseSpectrum[k];
    }
    EXPECT_LT(sumAfter, sumBefore * 0.5);
}

// Speexdsp's denoiser alone, in 10 ms frames.
std::vector<int16_t> SpeexDenoise(std::vector<int16_t> x, uint32_t rate)
{
    // The library works in place on 10 ms frames, which is why the signal is passed by value.
    // Samples after the last whole frame are returned unprocessed.
    const int n = static_cast<int>(rate / 100);
    SpeexPreprocessState* st = speex_preprocess_state_init(n, static_cast<int>(rate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    for (size_t i = 0; i + n <= x.size(); i += n)
        speex_preprocess_run(st, x.data() + i);
    speex_preprocess_state_destroy(st);
    return x;
}

struct Figures
{
    double noiseDropDb;   // power in over power out, noise-only sub-frames
    double worstSpeechDb; // largest level change of a speech segment
};

// After the first 2 s: noise-only sub-frames (no speech within 100 ms), noisy
// input against output; and the speech segments (speech up to a pause of
// 300 ms), clean voice against output. The output is aligned by its delay.
Figures Measure(const std::vector<int16_t>& clean, const std::vector<int16_t>& in,
                const std::vector<int16_t>& out, const std::vector<int>& labels, size_t delay,
                uint32_t rate)
{
    // Sub-frames are 10 ms, so 200 of them skip the first 2 s. This also keeps f - 10 below from
    // wrapping around, since size_t has no negative values.
    const size_t n = rate / 100, start = 200;
    double noiseIn = 0, noiseOut = 0, worst = 0;
    for (size_t f = start; f < labels.size() && (f + 1) * n + delay <= out.size(); ++f)
    {
        bool far = labels[f] == 0;
        // One speech label within 10 sub-frames on either side disqualifies the sub-frame, which
        // keeps the edges of speech out of the noise figure.
        for (size_t g = f - 10; far && g <= f + 10 && g < labels.size(); ++g)
            far = labels[g] != 1;
        if (far)
        {
            noiseIn += QelAudioPower(in, f * n, (f + 1) * n);
            // Output for sub-frame f sits delay samples later; the loop condition makes sure that
            // range exists.
            noiseOut += QelAudioPower(out, f * n + delay, (f + 1) * n + delay);
        }
    }
    for (size_t f = start; f < labels.size();)
    {
        if (labels[f] != 1)
        {
            ++f;
            continue;
        }
        // A segment runs until a pause of 300 ms.
        size_t end = f, quiet = 0;
        // end follows the last speech sub-frame and quiet counts the pause since then. With speech
        // in 200 to 209 and silence up to 239, the count reaches 30 and end stays at 210, so the
        // closing pause is left out. Shorter pauses stay inside the segment.
        for (size_t g = f; g < labels.size() && quiet < 30; ++g)
        {
            quiet = labels[g] == 1 ? 0 : quiet + 1;
            if (labels[g] == 1)
                end = g + 1;
        }
        if (end * n + delay <= out.size())
        {
            const double a = QelAudioPower(clean, f * n, end * n);
            const double b = QelAudioPower(out, f * n + delay, end * n + delay);
            // The absolute value makes a boost count like a loss; half the power is a change of
            // about 3 dB.
            worst = std::max(worst, std::fabs(10 * std::log10(b / a)));
        }
        // labels[f] is speech here, so end is at least f + 1 and the loop moves on even when the
        // segment was too late to measure.
        f = end;
    }
    return {10 * std::log10(noiseIn / noiseOut), worst};
}

TEST(QelAudioNSTest, SpeechInStationaryNoise)
{
    const uint32_t rate = 16000;
    const std::vector<int16_t> voice = QelAudioLoadFixture("QelAudioVoiceA16k.raw");
    // More than 8 s of voice leaves over 6 s to measure after the skipped start.
    ASSERT_GT(voice.size(), rate * 8u);
    // Labels come from the clean voice and serve only to measure. The suppressor gets flags
    // detected in the noisy mix, so it has to cope with the detector's mistakes.
    const std::vector<int> labels = QelAudioSpeechLabels(voice, rate);
    const struct
    {
        const char* name;
        std::vector<int16_t> noise;
    } noises[] = {{"white", QelAudioLoadFixture("QelAudioWhiteNoise16k.raw")},
                  {"pink", QelAudioLoadFixture("QelAudioPinkNoise16k.raw")}};
    printf("noise suppression after 2 s: noise-only drop / worst speech segment change, dB\n");
    for (const auto& noise : noises)
    {
        const std::vector<int16_t> x = QelAudioMixAtSnr(voice, noise.noise, rate, 15.0);
        // The capture path's flags: our detector's speech decisions.
        QelAudioVad vad;
        ASSERT_NE(nullptr, QelAudioVadConstruct(&vad, rate, 1, 160, QelAudioTestMalloc()));
        std::vector<int> flags;
        // The detector is given a separate copy, so x stays as mixed for both suppressors.
        std::vector<int16_t> scratch(x);
        for (size_t i = 0; i + 160 <= scratch.size(); i += 160)
        {
            int32_t db;
            uint8_t s, p;
            QelAudioVadComputeVadAndEnergy(&vad, scratch.data() + i, 160, &db, &s, &p);
            // Each call passes exactly one 160-sample sub-frame, so only the first flag is of
            // interest.
            flags.push_back(vad.speechFlags[0]);
        }
        QelAudioVadDestruct(&vad);

        Ns ns(rate, 640);
        ASSERT_TRUE(ns.made());
        // Our output is 160 samples late, one sub-frame at 16000 Hz, while speexdsp's is compared
        // without a shift. Its figures are printed for comparison; the limits below apply to ours
        // alone.
        const Figures ours = Measure(voice, x, ns.Run(x, flags), labels, 160, rate);
        const Figures speex = Measure(voice, x, SpeexDenoise(x, rate), labels, 0, rate);
        printf("  15 dB %-5s  ours %5.1f / %4.1f   speexdsp %5.1f / %4.1f\n", noise.name,
               ours.noiseDropDb, ours.worstSpeechDb, speex.noiseDropDb, speex.worstSpeechDb);
        EXPECT_GE(ours.noiseDropDb, 10.0) << noise.name;
        EXPECT_LE(ours.worstSpeechDb, 3.0) << noise.name;
    }
}

} // namespace
