#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "QelAudioOldAgc.h"
#include "QelAudioTables.h"
#include "QelAudioTestSupport.h"
#include "QelAudioVad.h"

namespace
{

constexpr int64_t kOne23 = int64_t(1) << 23;

double GainDb(int64_t gain)
{
    return 20 * std::log10(static_cast<double>(gain) / kOne23);
}

class Agc
{
  public:
    Agc(uint32_t rate, uint32_t channels, uint32_t frameSize, int32_t target)
    {
        made_ = QelAudioOldAgcConstruct(&agc_, rate, channels, frameSize, target) != nullptr;
        if (made_)
            QelAudioOldAgcEnable(&agc_);
    }
    ~Agc()
    {
        if (made_)
            QelAudioOldAgcDestruct(&agc_);
    }
    bool made() const { return made_; }
    QelAudioOldAgc* get() { return &agc_; }
    // One frame with one flag for all its sub-frames.
    void Frame(int16_t* samples, int32_t flag)
    {
        std::vector<int32_t> flags(agc_.subFramesPerFrame, flag);
        QelAudioOldAgcUpdateVadInfo(&agc_, flags.data());
        QelAudioOldAgcAdjustVolume(&agc_, samples);
    }

  private:
    QelAudioOldAgc agc_;
    bool made_ = false;
};

std::vector<int16_t> Tone(size_t n, uint32_t rate, double frequency, double amplitude)
{
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate)));
    return x;
}

TEST(QelAudioOldAgcTest, Configuration)
{
    const struct
    {
        int32_t target;
        int64_t level; // Q16
    } targets[] = {{30, agcTargetLevelLinear[40]},
                   {95, agcTargetLevelLinear[90]},
                   {77, agcTargetLevelLinear[77]}};
    for (const auto& t : targets)
    {
        Agc agc(16000, 1, 640, t.target);
        ASSERT_TRUE(agc.made());
        EXPECT_EQ(t.level, agc.get()->target) << t.target;
    }

    QelAudioLogCapture log("QelAudioOldAgc", QEL_LOG_LEVEL_DEBUG);
    QelAudioOldAgc agc;
    EXPECT_EQ(nullptr, QelAudioOldAgcConstruct(&agc, 12000, 1, 480, 77));
    EXPECT_EQ(std::vector<std::string>{"QelAudioOldAgcInitialize: Sampling Frequency Was Not "
                                       "Supported"},
              log.Messages());
    // Three channels, seventeen sub-frames, or a last sub-frame beyond the
    // work areas.
    EXPECT_EQ(nullptr, QelAudioOldAgcConstruct(&agc, 16000, 3, 480, 77));
    EXPECT_EQ(nullptr, QelAudioOldAgcConstruct(&agc, 16000, 1, 17 * 160, 77));
    EXPECT_EQ(nullptr, QelAudioOldAgcConstruct(&agc, 48000, 1, 961, 77));
    // 40 ms at 44100 Hz: three sub-frames of 440 and a last one of 444.
    ASSERT_EQ(&agc, QelAudioOldAgcConstruct(&agc, 44100, 1, 1764, 77));
    EXPECT_EQ(4u, agc.subFramesPerFrame);
    EXPECT_EQ(220u, agc.delayLength);
    EXPECT_FALSE(QelAudioOldAgcIsAgcEnabled(&agc));
    QelAudioOldAgcDestruct(&agc);
}

TEST(QelAudioOldAgcTest, DelayLineAndPassThrough)
{
    // Stereo at 16 kHz: D = 80 frames x 2 channels. The first channel all
    // zero: the sub-frames pass untouched (the second channel not scaled)
    // and do not count as adaptive.
    Agc agc(16000, 2, 640, 77);
    ASSERT_TRUE(agc.made());
    agc.get()->gain = 10 * kOne23;
    std::vector<int16_t> in(640 * 3), out;
    for (size_t i = 1; i < in.size(); i += 2)
        in[i] = static_cast<int16_t>(i % 200);
    for (size_t f = 0; f < 3; ++f)
    {
        std::vector<int16_t> frame(in.begin() + f * 640, in.begin() + (f + 1) * 640);
        agc.Frame(frame.data(), 1);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    for (size_t i = 0; i < 160; ++i)
        ASSERT_EQ(0, out[i]) << i;
    for (size_t i = 160; i < out.size(); ++i)
        ASSERT_EQ(in[i - 160], out[i]) << i;
    EXPECT_EQ(0, agc.get()->adaptationCount);

    // Disabled: no processing and no delay.
    QelAudioOldAgcDisable(agc.get());
    std::vector<int16_t> frame(in.begin(), in.begin() + 640);
    agc.Frame(frame.data(), 1);
    EXPECT_EQ(std::vector<int16_t>(in.begin(), in.begin() + 640), frame);
    // Reset clears the delay line but keeps the target and the switch.
    QelAudioOldAgcReset(agc.get());
    EXPECT_FALSE(QelAudioOldAgcIsAgcEnabled(agc.get()));
    EXPECT_EQ(agcTargetLevelLinear[77], agc.get()->target);
    EXPECT_EQ(kOne23, agc.get()->gain);
}

TEST(QelAudioOldAgcTest, NoSpeechNeverRaisesTheGain)
{
    Agc agc(16000, 1, 160, 77);
    ASSERT_TRUE(agc.made());
    std::mt19937 rng(4);
    std::normal_distribution<double> d(0, 1);
    int64_t previous = agc.get()->gain;
    bool fell = false;
    for (int f = 0; f < 300; ++f)
    {
        // Bursts of a quiet tone and noise far below the target.
        std::vector<int16_t> x = Tone(160, 16000, 300, f % 20 < 10 ? 400 : 40);
        for (auto& s : x)
            s = static_cast<int16_t>(s + std::lround(20 * d(rng)));
        agc.Frame(x.data(), 0);
        ASSERT_LE(agc.get()->gain, previous) << f;
        fell = fell || agc.get()->gain < previous;
        previous = agc.get()->gain;
    }
    EXPECT_TRUE(fell); // the start-up background of 2000 still lowers it
}

TEST(QelAudioOldAgcTest, SlewFollowsTheDistanceToTheTarget)
{
    // A steady tone 20 dB above a 60 dB target: the speech level is set to
    // the tone's RMS (a steady tone never counts as active speech), so the
    // distance is exact and the gain falls until the output meets the
    // target, then holds.
    Agc agc(16000, 1, 160, 60);
    ASSERT_TRUE(agc.made());
    QelAudioOldAgc* a = agc.get();
    a->gain = 100 * kOne23;
    a->speechLevel = 100 * 65536;
    a->backgroundLevel = 10 * 65536; // quiet background: nothing holds the gain down
    a->adaptationCount = 20;
    a->firstStep = 1;
    const std::vector<int16_t> tone = Tone(16000 * 4, 16000, 500, 100 * std::sqrt(2.0));
    int far = 0, near = 0;
    for (size_t f = 0; f + 160 <= tone.size(); f += 160)
    {
        const double distance = GainDb(a->gain) + 20 * std::log10(100.0 / 1000.0);
        const double before = GainDb(a->gain);
        std::vector<int16_t> x(tone.begin() + f, tone.begin() + f + 160);
        agc.Frame(x.data(), 1);
        const double slope = (GainDb(a->gain) - before) * 100; // dB per second
        if (distance >= 8.05)
        {
            ASSERT_NEAR(-40.0, slope, 0.2) << "at " << distance << " dB";
            ++far;
        }
        else if (distance > 0.06 && distance <= 3.95)
        {
            ASSERT_NEAR(-5.0, slope, 0.05) << "at " << distance << " dB";
            ++near;
        }
    }
    EXPECT_GT(far, 20);
    EXPECT_GT(near, 50);
    EXPECT_NEAR(20.0, GainDb(a->gain), 0.1);
}

TEST(QelAudioOldAgcTest, LimiterDipsAroundAPeak)
{
    // Gain 10 without adaptation on a constant 100; one full-scale sample in
    // the middle of the sixth sub-frame.
    Agc agc(16000, 1, 160, 77);
    ASSERT_TRUE(agc.made());
    QelAudioOldAgc* a = agc.get();
    a->gain = 10 * kOne23;
    const size_t peak = 5 * 160 + 80, d = a->delayLength, s = a->smoothLength;
    std::vector<int16_t> in(160 * 10, 100), out;
    in[peak] = 32767;
    for (size_t f = 0; f < in.size(); f += 160)
    {
        std::vector<int16_t> x(in.begin() + f, in.begin() + f + 160);
        agc.Frame(x.data(), -1);
        out.insert(out.end(), x.begin(), x.end());
    }
    for (size_t i = 0; i < d; ++i)
        ASSERT_EQ(0, out[i]) << "the delay line starts empty";
    const int64_t minGain = (int64_t(32767) * kOne23 * kOne23) / (327670 * kOne23);
    for (size_t i = 0; i + d < out.size(); ++i)
    {
        int64_t e = kOne23;
        if (i + (s - 1) >= peak && i < peak)
            e = minGain +
                ((kOne23 - smoothCurve_16000[i + (s - 1) - peak]) * (kOne23 - minGain) >> 23);
        else if (i >= peak && i < peak + s)
            e = minGain + ((smoothCurve_16000[i - peak] * (kOne23 - minGain)) >> 23);
        const int64_t expected = e * (10 * static_cast<int64_t>(in[i])) / kOne23;
        ASSERT_EQ(expected, out[i + d]) << "sample " << i;
    }
    EXPECT_EQ(32766, out[peak + d]); // the peak itself just inside 16 bits
    EXPECT_EQ(10 * kOne23, a->gain); // the release ended within the sub-frame
}

TEST(QelAudioOldAgcTest, AttackReachesIntoThePreviousSubFrame)
{
    // A peak ten samples into a sub-frame: the attack begins 69 samples
    // before it, in the previous sub-frame, which has not left yet.
    Agc agc(16000, 1, 320, 77);
    ASSERT_TRUE(agc.made());
    QelAudioOldAgc* a = agc.get();
    a->gain = 10 * kOne23;
    const size_t peak = 160 + 10, d = a->delayLength, s = a->smoothLength;
    std::vector<int16_t> x(320, 100);
    x[peak] = 32767;
    const std::vector<int16_t> in = x;
    agc.Frame(x.data(), -1);
    std::vector<int16_t> next(320, 100);
    agc.Frame(next.data(), -1);
    x.insert(x.end(), next.begin(), next.end());
    const int64_t minGain = (int64_t(32767) * kOne23) / 327670;
    for (size_t i = peak - (s - 1); i < peak; ++i)
    {
        const int64_t e =
            minGain + ((kOne23 - smoothCurve_16000[i + (s - 1) - peak]) * (kOne23 - minGain) >> 23);
        ASSERT_EQ(e * 1000 / kOne23, x[i + d]) << "sample " << i;
    }
    EXPECT_EQ(1000, x[peak - s + d]);
}

TEST(QelAudioOldAgcTest, QuietSpeechReachesTheTarget)
{
    // Voice A at an active speech level of -40 dB and noise at -75 dB,
    // flagged by our detector's periodic-speech decisions, in 40 ms frames.
    const uint32_t rate = 16000;
    const std::vector<int16_t> clean = QelAudioLoadFixture("QelAudioVoiceA16k.raw");
    ASSERT_GT(clean.size(), rate * 8u);
    const std::vector<int> labels = QelAudioSpeechLabels(clean, rate);
    const double scale =
        std::pow(10, (-40 - QelAudioActiveSpeechLevel(clean, 0, clean.size(), rate)) / 20);
    std::mt19937 rng(6);
    std::normal_distribution<double> d(0, 32768 * std::pow(10, -75 / 20.0));
    std::vector<int16_t> x(clean.size() / 640 * 640);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(std::lround(clean[i] * scale + d(rng)));
    const std::vector<int16_t> x0 = x;

    QelAudioVad vad;
    ASSERT_NE(nullptr, QelAudioVadConstruct(&vad, rate, 1, 160, QelAudioTestMalloc()));
    Agc agc(rate, 1, 640, 77);
    ASSERT_TRUE(agc.made());
    // Where the first 3 s of speech end, in the input and in the output
    // (which trails by 10 ms of detector and 5 ms of limiter look-ahead).
    const size_t delay = 160 + agc.get()->delayLength;
    size_t seen = 0, settled = 0;
    for (size_t f = 0; f < labels.size() && settled == 0; ++f)
        if (labels[f] == 1 && ++seen == 300)
            settled = (f + 1) * 160;
    ASSERT_GT(settled, 0u);
    double worstRelative = 0;
    for (size_t i = 0; i < x.size(); i += 640)
    {
        int32_t flags[4] = {};
        for (int j = 0; j < 4; ++j)
        {
            int32_t db;
            uint8_t speech, periodic;
            QelAudioVadComputeVadAndEnergy(&vad, x.data() + i + 160 * j, 160, &db, &speech,
                                           &periodic);
            flags[j] = vad.periodicFlags[0];
        }
        QelAudioOldAgcUpdateVadInfo(agc.get(), flags);
        QelAudioOldAgcAdjustVolume(agc.get(), x.data() + i);
        // The tracked speech level times the gain, against the target.
        if (i >= settled)
            worstRelative = std::max(worstRelative, std::fabs(GainDb(agc.get()->relativeLevel)));
    }
    QelAudioVadDestruct(&vad);

    // The speech level the gain control tracks follows the short-term level
    // of speech onsets upwards fast and down slowly: an upper envelope. In
    // the output that is the level of the loud sub-frames (the 95th
    // percentile of the 10 ms levels), which lands on the target; the ITU-T
    // P.56 active level of all speech lies some 7 dB lower.
    std::vector<double> levels;
    for (size_t f = settled / 160; f < labels.size() && (f + 1) * 160 + delay <= x.size(); ++f)
        if (labels[f] == 1)
            levels.push_back(10 *
                             std::log10(QelAudioPower(x, f * 160 + delay, (f + 1) * 160 + delay) /
                                        (32768.0 * 32768)));
    std::sort(levels.begin(), levels.end());
    const double loud = levels[levels.size() * 95 / 100];
    const double inputLevel = QelAudioActiveSpeechLevel(x0, 0, x0.size(), rate);
    const double active = QelAudioActiveSpeechLevel(x, settled + delay, x.size(), rate);
    const double target = 20 * std::log10(7079.5 / 32768);
    printf("gain control after 3 s of speech at %.1f dB: loud sub-frames %.1f dB, active level "
           "%.1f dB (target %.1f dB), tracked level within %.1f dB, gain %+.1f dB\n",
           inputLevel, loud, active, target, worstRelative, GainDb(agc.get()->gain));
    EXPECT_NEAR(-40.0, inputLevel, 0.1);
    EXPECT_LE(worstRelative, 3.0);
    EXPECT_NEAR(target, loud, 3.0);
}

} // namespace
