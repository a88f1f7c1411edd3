#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "QelAudioAES.h"
#include "QelAudioTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

constexpr uint32_t kRate = 16000, kL = 160, kM = 640, kK = 4;

class Aes
{
  public:
    explicit Aes(uint32_t rate = kRate, uint32_t frame = kM, uint32_t extra = kL,
                 QelAllocator* allocator = QelAudioTestMalloc())
    {
        made_ = QelAudioAESConstruct(&aes_, frame, rate, extra, allocator) != nullptr;
    }
    ~Aes()
    {
        if (made_)
            QelAudioAESDestruct(&aes_);
    }
    bool made() const { return made_; }
    QelAudioAES* get() { return &aes_; }
    // A reference block of count samples with one flag value per kind.
    void Reference(const std::vector<int16_t>& x, int32_t flag, uint32_t flags = kK,
                   uint32_t rate = kRate, uint32_t channels = 1)
    {
        std::vector<int32_t> speech(flags, flag), periodic(flags, flag), activity(flags, flag);
        QelAudioAESUpdateReferenceInformation(&aes_, x.data(), static_cast<uint32_t>(x.size()),
                                              speech.data(), periodic.data(), activity.data(),
                                              flags, rate, channels);
    }
    int32_t Frame(std::vector<int16_t>& x, int32_t speech, int32_t activity = 1)
    {
        std::vector<int32_t> s(kK, speech), p(kK, speech), a(kK, activity);
        return QelAudioAESRunEchoSuppressor(&aes_, x.data(), s.data(), p.data(), a.data(),
                                            x.data());
    }

  private:
    QelAudioAES aes_;
    bool made_ = false;
};

TEST(QelAudioAESTest, Configuration)
{
    const struct
    {
        uint32_t rate, frame;
        bool made;
        uint32_t l, n, bands;
    } cases[] = {
        {12000, 480, false, 0, 0, 0},      {44100, 1764, true, 441, 1024, 64},
        {16000, 640, true, 160, 512, 48},  {8000, 320, true, 80, 256, 32},
        {16000, 600, false, 0, 0, 0}, // not whole sub-frames
        {16000, 160 * 17, false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        Aes aes(c.rate, c.frame, c.rate / 100);
        ASSERT_EQ(c.made, aes.made());
        if (!c.made)
            continue;
        EXPECT_EQ(c.l, aes.get()->subFrameLength);
        EXPECT_EQ(c.n, aes.get()->fftSize);
        EXPECT_EQ(c.bands, aes.get()->bands.count);
        EXPECT_EQ(c.n / 2, aes.get()->bands.end[c.bands - 1]);
        EXPECT_FALSE(QelAudioAesIsAesOn(aes.get()));
        // Frames run at every supported rate, including those that are no
        // multiple of 2000 Hz (whole groups of samples per 2 kHz sample).
        QelAudioAesSetAesOn(aes.get());
        for (int f = 0; f < 30; ++f)
        {
            std::vector<int32_t> flags(c.frame / c.l, 1);
            const std::vector<int16_t> reference = QelAudioGaussianNoise(c.frame, 3000, f);
            QelAudioAESUpdateReferenceInformation(aes.get(), reference.data(), c.frame,
                                                  flags.data(), flags.data(), flags.data(),
                                                  c.frame / c.l, c.rate, 1);
            std::vector<int16_t> x = QelAudioGaussianNoise(c.frame, 3000, 100 + f);
            const int32_t ms = QelAudioAESRunEchoSuppressor(aes.get(), x.data(), flags.data(),
                                                            flags.data(), flags.data(), x.data());
            ASSERT_GE(ms, 10);
        }
    }
    // Every failed allocation of the construction is released.
    QelTestAllocator allocator;
    for (size_t call = 1; call <= 40; ++call)
    {
        allocator.FailOnCall(call);
        QelAudioAES aes;
        if (QelAudioAESConstruct(&aes, kM, kRate, kL, allocator.Get()) != nullptr)
            QelAudioAESDestruct(&aes);
    }
}

TEST(QelAudioAESTest, FreshState)
{
    QelAudioLogCapture log("QelAudioAec", QEL_LOG_LEVEL_ERROR);
    Aes aes;
    ASSERT_TRUE(aes.made());
    QelAudioAES* a = aes.get();
    // Coupling: -99 while off, -80 (the 1e-8 floor) before seven updates.
    EXPECT_EQ(-99, QelAudioAesGetEchoCoupling(a));
    QelAudioAesSetAesOn(a);
    EXPECT_EQ(-80, QelAudioAesGetEchoCoupling(a));
    std::vector<int32_t> flags(16, 7);
    QelAudioAESGetLatestSpkVadInfo(a, flags.data(), 16);
    EXPECT_EQ(std::vector<int32_t>(16, 0), flags);
    // The delay estimate starts at 10 ms and never leaves 10..300.
    std::vector<int16_t> frame = QelAudioGaussianNoise(kM, 1000, 1);
    EXPECT_EQ(10, aes.Frame(frame, 1));
    for (int f = 0; f < 20; ++f)
    {
        aes.Reference(QelAudioGaussianNoise(kM, 1000, f), 1);
        frame = QelAudioGaussianNoise(kM, 1000, 100 + f);
        const int32_t ms = aes.Frame(frame, 1);
        EXPECT_GE(ms, 10);
        EXPECT_LE(ms, 300);
    }
    uint32_t count = 0;
    QelAudioAESGetCurrentReferenceVadDecesions(a, flags.data(), &count);
    EXPECT_EQ(kK, count);

    // Streams never go below 0.
    QelAudioAesRemoveStream(a);
    EXPECT_EQ(0, QelAudioAesGetStreamNum(a));
    QelAudioAesAddStream(a);
    QelAudioAesAddStream(a);
    QelAudioAesRemoveStream(a);
    EXPECT_EQ(1, QelAudioAesGetStreamNum(a));
    QelAudioAesSetStreamNum(a, 5);
    EXPECT_EQ(5, QelAudioAesGetStreamNum(a));

    // NULL arguments are logged and ignored.
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ(-99, QelAudioAesGetEchoCoupling(nullptr));
    EXPECT_FALSE(QelAudioAesIsAesOn(nullptr));
    EXPECT_EQ(0, QelAudioAESRunEchoSuppressor(a, nullptr, flags.data(), flags.data(), flags.data(),
                                              frame.data()));
    QelAudioAESUpdateReferenceInformation(a, nullptr, 0, flags.data(), flags.data(), flags.data(),
                                          0, kRate, 1);
    const std::vector<std::string> expected = {
        "Null: Input AES is null.", "Null: Input AES is null.",
        "QelAudioAESRunEchoSuppressor: Some or all of the input parameters are null.",
        "QelAudioAESUpdateReferenceInformation: some or all of the input parameters are null."};
    EXPECT_EQ(expected, log.Messages());

    // A block beyond the scratch buffers or the flag limit is refused
    // before anything is written.
    log.Clear();
    const uint32_t written = a->refWrite;
    aes.Reference(QelAudioGaussianNoise(38402, 1000, 9), 1, 4, kRate, 2);
    aes.Reference(QelAudioGaussianNoise(kM, 1000, 9), 1, 41);
    EXPECT_EQ(written, a->refWrite);
    EXPECT_EQ(2u, log.Messages().size());
}

// Runs frames of noise with a reference of the given amplitude and flags.
std::vector<int16_t> RunFrames(Aes& aes, int frames, double reference, int32_t referenceFlag,
                               int32_t micSpeech)
{
    std::vector<int16_t> out;
    for (int f = 0; f < frames; ++f)
    {
        aes.Reference(QelAudioGaussianNoise(kM, reference, 1000 + f), referenceFlag);
        std::vector<int16_t> x = QelAudioGaussianNoise(kM, 2000, 2000 + f);
        aes.Frame(x, micSpeech);
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

TEST(QelAudioAESTest, NothingIsSuppressedWithoutReferenceOrWithNearEndOnly)
{
    // A digitally silent reference: every first-stage gain stays 1.
    {
        Aes aes;
        QelAudioAesSetAesOn(aes.get());
        RunFrames(aes, 30, 0, 0, 1);
        const QelAudioAES* a = aes.get();
        for (uint32_t k = 2; k <= a->halfFftSize; ++k)
            ASSERT_EQ(1.0f, a->suppressionGain[k]) << k;
    }
    // A loud reference whose activity flags stayed 0 for the last 30
    // sub-frames, and microphone speech: near-end only, unit gains.
    {
        Aes aes;
        QelAudioAesSetAesOn(aes.get());
        RunFrames(aes, 30, 8000, 0, 1);
        const QelAudioAES* a = aes.get();
        EXPECT_EQ(1, a->nearEndOnly);
        for (uint32_t k = 2; k <= a->halfFftSize; ++k)
            ASSERT_EQ(1.0f, a->suppressionGain[k]) << k;
    }
}

TEST(QelAudioAESTest, ComfortNoiseIsReproducible)
{
    // Two suppressors, and one of them again after a reset, give the same
    // output for the same input: the generator restarts from 3147.
    Aes first, second;
    QelAudioAesSetAesOn(first.get());
    QelAudioAesSetAesOn(second.get());
    EXPECT_EQ(3147u, first.get()->comfortTable[0]);
    const std::vector<int16_t> a = RunFrames(first, 20, 3000, 1, 0);
    const std::vector<int16_t> b = RunFrames(second, 20, 3000, 1, 0);
    EXPECT_EQ(a, b);
    QelAudioAESReset(first.get());
    EXPECT_EQ(a, RunFrames(first, 20, 3000, 1, 0));
}

TEST(QelAudioAESTest, StereoReferenceAtAnotherRate)
{
    QelTestAllocator allocator;
    {
        Aes aes(32000, 1280, 320, allocator.Get());
        ASSERT_TRUE(aes.made());
        QelAudioAES* a = aes.get();
        QelAudioAesSetAesOn(a);
        std::vector<int16_t> frame(1280, 0);
        aes.Frame(frame, 0); // activates the speaker side
        // 40 ms of 48 kHz stereo: the first channel, resampled to 32 kHz.
        std::vector<int16_t> stereo(3840);
        for (size_t i = 0; i < stereo.size(); i += 2)
        {
            stereo[i] = static_cast<int16_t>(8000 * std::sin(i * 0.01));
            stereo[i + 1] = 12345; // the second channel is ignored
        }
        const uint32_t written = a->refWrite;
        aes.Reference(stereo, 1, 4, 48000, 2);
        EXPECT_EQ(48000u, a->referenceRate);
        const size_t calls = allocator.Calls();
        aes.Reference(stereo, 1, 4, 48000, 2);
        EXPECT_EQ(calls, allocator.Calls()) << "the resampler is rebuilt only on a rate change";
        EXPECT_EQ((written + 2 * 1280) % a->refRingLength, a->refWrite);
        aes.Reference(std::vector<int16_t>(1280, 0), 1, 4, 32000, 1);
        EXPECT_EQ(calls, allocator.Calls()) << "the suppressor's own rate needs no resampler";
    }
}

TEST(QelAudioAESTest, ReferenceFlagsBeyondTheCallersArrays)
{
    // A block whose leftover from the previous one completes one more
    // sub-frame than it has flags: nothing is read or written past the
    // caller's arrays (the sanitizer watches exactly sized heap arrays).
    QelAppRendererAudioInfo info;
    ASSERT_NE(nullptr, QelAppRendererAudioInfoConstruct(&info, kRate, QelAudioTestMalloc()));
    info.active = 1;
    std::vector<int16_t> x = QelAudioGaussianNoise(kL + 100, 3000, 3);
    auto speech = std::make_unique<int32_t[]>(1), periodic = std::make_unique<int32_t[]>(1),
         activity = std::make_unique<int32_t[]>(1);
    speech[0] = periodic[0] = 1;
    activity[0] = 0;
    QelAppRendererAudioInfoSpkUpdate(&info, speech.get(), periodic.get(), activity.get(), 1,
                                     x.data(), static_cast<uint32_t>(x.size()), kL);
    EXPECT_EQ(100u, info.leftoverCount);
    // 220 more samples with one flag: two sub-frames complete.
    x = QelAudioGaussianNoise(kL + 60, 30000, 4); // loud: the onset rule fires
    const int32_t before = info.spkVadCntIdx;
    QelAppRendererAudioInfoSpkUpdate(&info, speech.get(), periodic.get(), activity.get(), 1,
                                     x.data(), static_cast<uint32_t>(x.size()), kL);
    EXPECT_EQ(before + 2, info.spkVadCntIdx);
    EXPECT_EQ(1, info.speechFlags[before]);
    EXPECT_EQ(0, info.speechFlags[before + 1]) << "a sub-frame without a flag reads 0";
    QelAppRendererAudioInfoDestruct(&info);
}

TEST(QelAudioAESTest, SpeakerSideRules)
{
    QelAppRendererAudioInfo info;
    ASSERT_NE(nullptr, QelAppRendererAudioInfoConstruct(&info, kRate, QelAudioTestMalloc()));
    auto feed = [&info](const std::vector<int16_t>& x, int32_t speech, int32_t* activity)
    {
        const uint32_t n = static_cast<uint32_t>(x.size() / kL);
        std::vector<int32_t> s(n, speech), p(n, speech);
        QelAppRendererAudioInfoSpkUpdate(&info, s.data(), p.data(), activity, n, x.data(),
                                         static_cast<uint32_t>(x.size()), kL);
    };
    int32_t activity[4] = {};
    // Inactive: ignored.
    feed(QelAudioGaussianNoise(kM, 1000, 1), 0, activity);
    EXPECT_EQ(0, info.spkFrameIdx);
    info.active = 1;
    // Shorter than a sub-frame: only the leftover grows.
    const int32_t start = info.spkVadCntIdx;
    feed(QelAudioGaussianNoise(100, 1000, 2), 0, activity);
    EXPECT_EQ(start, info.spkVadCntIdx);
    EXPECT_EQ(100u, info.leftoverCount);
    feed(QelAudioGaussianNoise(60, 1000, 3), 0, activity);
    // 30 quiet sub-frames, then a rise of 40 dB: the onset raises the
    // activity flag the detector left at 0; the second speech sub-frame
    // after the silence starts burst 2.
    for (int i = 0; i < 8; ++i)
        feed(QelAudioGaussianNoise(kM, 10, 10 + i), 0, activity);
    // Speech rising by 2 dB a sub-frame.
    std::vector<int16_t> rising = QelAudioGaussianNoise(kM, 1000, 30);
    for (size_t i = 0; i < rising.size(); ++i)
        rising[i] = static_cast<int16_t>(rising[i] * std::pow(1.26, static_cast<double>(i / kL)));
    int32_t loud[4] = {};
    feed(rising, 1, loud);
    EXPECT_EQ(1, loud[0]);
    const int32_t first = info.spkVadCntIdx - 4;
    EXPECT_EQ(1, info.activityFlags[first]);
    EXPECT_EQ(1, info.burst2Active);
    EXPECT_EQ(info.spkFrameIdx - 3, info.burst2Start) << "the second speech sub-frame";
    EXPECT_EQ(2, info.speechRun[first + 1]);
    EXPECT_GE(info.silenceRun[first + 1], 30);
    // A fall ends it; the cooldown (counted down by the microphone side)
    // holds off the next one.
    feed(QelAudioGaussianNoise(kM, 10, 40), 0, activity);
    EXPECT_EQ(0, info.burst2Active);
    EXPECT_EQ(20, info.cooldown2);
    for (int i = 0; i < 8; ++i)
        feed(QelAudioGaussianNoise(kM, 10, 50 + i), 0, activity);
    feed(rising, 1, loud);
    EXPECT_EQ(0, info.burst2Active);
    QelAppRendererAudioInfoDestruct(&info);
}

TEST(QelAudioAESTest, EchoDetector)
{
    Aes aes;
    QelAudioAES* a = aes.get();
    QelAudioEchoDetector* d = a->detector;
    const int32_t active[4] = {1, 1, 1, 1}, silent[4] = {};
    // No far-end speech: echo stays 1, weak 0.
    // Each frame takes the reference sub-frames that came since the last
    // one, as the suppressor hands them over.
    for (int f = 0; f < 50; ++f)
    {
        QelAudioEchoDetectorUpdateRefFrameCnt(d, 4);
        QelAudioEchoDetectorRun(d, a, active, 4);
        QelAudioEchoDetectorResetRefFrameCnt(d);
        EXPECT_TRUE(QelAudioEchoDetectorIsEcho(d));
        EXPECT_FALSE(QelAudioEchoDetectorIsTimeToUpdateWeakCoupling(d));
    }
    // Far-end voiced speech 35 sub-frames back, 35 silent microphone
    // sub-frames: ones go into ring B and the weak-coupling flag is set.
    for (int i = 0; i < QEL_AUDIO_AES_FLAG_RING; ++i)
        a->refPeriodicRing[i] = 1;
    for (int f = 0; f < 9; ++f)
        QelAudioEchoDetectorRun(d, a, silent, 4);
    QelAudioEchoDetectorUpdateRefFrameCnt(d, 4);
    QelAudioEchoDetectorRun(d, a, silent, 4);
    QelAudioEchoDetectorResetRefFrameCnt(d);
    EXPECT_EQ(4, d->sumB);
    EXPECT_EQ(0, d->sumA);
    EXPECT_TRUE(QelAudioEchoDetectorIsTimeToUpdateWeakCoupling(d));
    // Past 50 far-end sub-frames the flag follows the rings.
    for (int f = 0; f < 12; ++f)
    {
        QelAudioEchoDetectorUpdateRefFrameCnt(d, 4);
        QelAudioEchoDetectorRun(d, a, silent, 4);
        QelAudioEchoDetectorResetRefFrameCnt(d);
    }
    EXPECT_FALSE(QelAudioEchoDetectorIsEcho(d));
    EXPECT_TRUE(QelAudioEchoDetectorIsEcho(nullptr));
    EXPECT_FALSE(QelAudioEchoDetectorIsTimeToUpdateWeakCoupling(nullptr));
}

// The delay search on crafted 2 kHz difference signals. A probe copy of the
// microphone side, fed the same samples, tells which window the real one
// will correlate; the speaker's buffer is then filled so that this window
// correlates with it at a chosen lag by a chosen amount.
class Search
{
  public:
    Search()
    {
        QelAppCapturerAudioInfoConstruct(&mic_, kRate, kL, QelAudioTestMalloc());
        QelAppCapturerAudioInfoConstruct(&probe_, kRate, kL, QelAudioTestMalloc());
        QelAppRendererAudioInfoConstruct(&spk_, kRate, QelAudioTestMalloc());
        spk_.active = 1;
        // One second of history on both microphone copies.
        const std::vector<int16_t> x = QelAudioGaussianNoise(kRate, 3000, 1);
        for (QelAppCapturerAudioInfo* m : {&mic_, &probe_})
        {
            QelAudioAecSignalHighPass(&m->signal, x.data(), m->signal.buf, kRate);
            QelAudioAecSignalDecimate(&m->signal, m->signal.buf, kRate);
        }
    }
    ~Search()
    {
        QelAppCapturerAudioInfoDestruct(&mic_);
        QelAppCapturerAudioInfoDestruct(&probe_);
        QelAppRendererAudioInfoDestruct(&spk_);
    }
    QelAppCapturerAudioInfo* mic() { return &mic_; }

    // One frame whose coarse correlation at lag (2 kHz samples) is about
    // target; returns the coarse correlation found.
    float Frame(int32_t lag, double target)
    {
        const std::vector<int16_t> x = QelAudioGaussianNoise(kM, 3000, ++frames_ + 100);
        QelAudioAecSignalHighPass(&probe_.signal, x.data(), probe_.signal.buf, kM);
        QelAudioAecSignalDecimate(&probe_.signal, probe_.signal.buf, kM);
        const int32_t* a = probe_.signal.dsDiff + probe_.signal.dsIdx - 400;
        // The speaker's newest sample pairs with the microphone's newest.
        QelAudioAecSignal& s = spk_.signal;
        std::mt19937 rng(frames_);
        std::normal_distribution<double> d(0, 1);
        for (uint32_t i = 0; i < s.dsIdx; ++i)
            s.dsDiff[i] = static_cast<int32_t>(std::lround(3000 * d(rng)));
        const int32_t start = static_cast<int32_t>(s.dsIdx) - 400 - lag;
        std::vector<double> noise(400);
        for (auto& v : noise)
            v = d(rng);
        const double beta = Mix(a, noise, target);
        for (int j = 0; j < 400; ++j)
            s.dsDiff[start + j] = static_cast<int32_t>(std::lround(a[j] + beta * noise[j]));
        s.dsTotal = 100000;
        mic_.dsStartOffset = s.dsTotal - probe_.signal.dsTotal;
        int32_t speech[4] = {}, activity[4] = {1, 1, 1, 1}, update[4], subFrames, samples;
        float gains[4], coarse[4] = {}, fine[4], full[4];
        QelAppCapturerAudioInfoDelayEstimationUpdate(
            &mic_, &spk_, speech, activity, kK, 1.0f, x.data(), kM, gains, update, &subFrames,
            &samples, coarse, fine, full, true, false, false);
        return coarse[0];
    }

  private:
    // The noise weight that gives the window correlation target.
    static double Mix(const int32_t* a, const std::vector<double>& n, double target)
    {
        auto corr = [&](double beta)
        {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 400; ++j)
            {
                const double b = std::lround(a[j] + beta * n[j]);
                sa += a[j];
                sb += b;
                saa += static_cast<double>(a[j]) * a[j];
                sbb += b * b;
                sab += a[j] * b;
            }
            const double ma = sa / 400, mb = sb / 400;
            return std::fabs(sab / 400 - ma * mb) /
                   std::sqrt((saa / 400 - ma * ma) * (sbb / 400 - mb * mb));
        };
        double lo = 0, hi = 1e7;
        for (int i = 0; i < 80; ++i)
        {
            const double mid = (lo + hi) / 2;
            (corr(mid) > target ? lo : hi) = mid;
        }
        return (lo + hi) / 2;
    }

    QelAppCapturerAudioInfo mic_, probe_;
    QelAppRendererAudioInfo spk_;
    int frames_ = 0;
};

TEST(QelAudioAESTest, DelaySearchAcceptance)
{
    const struct
    {
        int32_t lag;
        double target;
        int32_t recorded; // delays in the histogram afterwards
        int32_t estimate; // ms
    } cases[] = {
        {100, 0.5899, 0, 10}, // below 0.6: not accepted
        {100, 0.6001, 1, 50},
        {21, 0.95, 1, 10},  // the smallest lag searched, recorded as 10 ms
        {400, 0.95, 0, 10}, // the largest gives 200 ms: not recorded
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lag);
        SCOPED_TRACE(c.target);
        Search search;
        const float corr = search.Frame(c.lag, c.target);
        EXPECT_NEAR(c.target, corr, 0.0005);
        EXPECT_EQ(c.recorded, search.mic()->delays.recorded);
        EXPECT_EQ(c.estimate, search.mic()->delayEstimate);
    }
}

TEST(QelAudioAESTest, DelayEstimateIsTheMedianOfTheLastEleven)
{
    Search search;
    const int32_t delays[11] = {40, 40, 40, 180, 40, 40, 45, 45, 40, 40, 40};
    for (int32_t ms : delays)
        search.Frame(2 * ms, 0.95);
    EXPECT_EQ(11, search.mic()->delays.recorded);
    EXPECT_EQ(40, search.mic()->delayEstimate);
    EXPECT_EQ(40, search.mic()->delays.topBin);
    EXPECT_EQ(8, search.mic()->delays.topCount);
}

TEST(QelAudioAESTest, MicrophoneAheadReplaysOneSpeakerSubFrame)
{
    Aes aes;
    QelAudioAES* a = aes.get();
    QelAudioAesSetAesOn(a);
    std::vector<int16_t> frame(kM, 0);
    aes.Frame(frame, 0); // activation
    int64_t fed = 0;
    for (int f = 0; f < 40; ++f)
    {
        // Five reference sub-frames go missing before the 101st microphone
        // sub-frame: one whole block and one sub-frame of another.
        const uint32_t subFrames = f == 10 ? 0 : (f == 20 ? 3 : 4);
        if (subFrames > 0)
            aes.Reference(QelAudioGaussianNoise(subFrames * kL, 1000, f), 0, subFrames);
        fed += subFrames;
        frame = QelAudioGaussianNoise(kM, 1000, 500 + f);
        aes.Frame(frame, 0);
    }
    EXPECT_GT(a->micInfo->micFrameIdx, 101);
    EXPECT_EQ(fed + 1, a->spkInfo->spkFrameIdx) << "exactly one replayed sub-frame";
    EXPECT_EQ(4, a->micInfo->drift);
}

// An allocator that several threads may use, counting the live blocks.
class SharedAllocator
{
  public:
    SharedAllocator()
    {
        base_.allocate = [](QelAllocator* a, size_t size) -> void*
        {
            auto* self = static_cast<SharedAllocator*>(a->userData);
            void* block = std::malloc(size ? size : 1);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->live_[block] = size;
            return block;
        };
        base_.deallocate = [](QelAllocator* a, void* block, size_t size)
        {
            auto* self = static_cast<SharedAllocator*>(a->userData);
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto it = self->live_.find(block);
            ASSERT_NE(it, self->live_.end());
            EXPECT_EQ(it->second, size);
            self->live_.erase(it);
            std::free(block);
        };
        base_.maxSize = SIZE_MAX;
        base_.userData = this;
    }
    QelAllocator* Get() { return &base_; }
    size_t Live()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }

  private:
    QelAllocator base_{};
    std::mutex mutex_;
    std::map<void*, size_t> live_;
};

TEST(QelAudioAESTest, ReconfigureKeepsTheObject)
{
    QelAudioLogCapture log("QelAudioAec", QEL_LOG_LEVEL_ERROR);
    Aes aes;
    QelAudioAES* a = aes.get();
    QelAudioAesSetAesOn(a);
    QelAudioAesSetStreamNum(a, 2);
    // Refused: the old configuration stays and works.
    EXPECT_FALSE(QelAudioAESReconfigure(a, 480, 12000, 120));
    EXPECT_EQ(kRate, a->sampleRate);
    std::vector<int16_t> frame = QelAudioGaussianNoise(kM, 1000, 1);
    EXPECT_EQ(10, aes.Frame(frame, 1));
    // Accepted: new rate and frame, state from the start, on and streams kept.
    ASSERT_TRUE(QelAudioAESReconfigure(a, 1920, 48000, 480));
    EXPECT_EQ(48000u, a->sampleRate);
    EXPECT_EQ(480u, a->subFrameLength);
    EXPECT_EQ(4u, a->subFrames);
    EXPECT_TRUE(QelAudioAesIsAesOn(a));
    EXPECT_EQ(2, QelAudioAesGetStreamNum(a));
    frame = QelAudioGaussianNoise(1920, 1000, 2);
    std::vector<int32_t> flags(4, 1);
    EXPECT_EQ(10, QelAudioAESRunEchoSuppressor(a, frame.data(), flags.data(), flags.data(),
                                               flags.data(), frame.data()));
}

TEST(QelAudioAESTest, ReconfigureWhilePlaybackFeedsAndTheApplicationSwitches)
{
    // The capture thread re-configures on rate changes and runs frames, the
    // playback thread feeds the reference, a third thread switches on and
    // off: the object and its mutex survive, nothing is lost.
    SharedAllocator allocator;
    {
        QelAudioAES aes;
        ASSERT_EQ(&aes, QelAudioAESConstruct(&aes, 1280, 32000, 320, allocator.Get()));
        QelAudioAesSetAesOn(&aes);
        std::atomic<bool> done{false};
        std::thread playback(
            [&]
            {
                const std::vector<int16_t> block = QelAudioGaussianNoise(1920, 2000, 1);
                int32_t s[4] = {1, 1, 0, 0}, p[4] = {1, 0, 0, 0}, act[4] = {1, 1, 1, 0};
                while (!done)
                {
                    QelAudioAESUpdateReferenceInformation(&aes, block.data(), 1920, s, p, act, 4,
                                                          48000, 1);
                    std::this_thread::yield();
                }
            });
        std::thread application(
            [&]
            {
                for (int i = 0; !done; ++i)
                {
                    if (i % 2)
                        QelAudioAesSetAesOn(&aes);
                    else
                        QelAudioAesSetAesOff(&aes);
                    (void)QelAudioAesGetEchoCoupling(&aes);
                    std::this_thread::yield();
                }
            });
        const uint32_t rates[] = {16000, 48000, 32000, 8000};
        for (int round = 0; round < 8; ++round)
        {
            const uint32_t rate = rates[round % 4], m = rate / 25;
            ASSERT_TRUE(QelAudioAESReconfigure(&aes, m, rate, rate / 100));
            std::vector<int16_t> frame = QelAudioGaussianNoise(m, 1000, round);
            int32_t flags[4] = {1, 1, 1, 1};
            for (int f = 0; f < 5; ++f)
                QelAudioAESRunEchoSuppressor(&aes, frame.data(), flags, flags, flags, frame.data());
        }
        done = true;
        playback.join();
        application.join();
        QelAudioAESDestruct(&aes);
    }
    EXPECT_EQ(0u, allocator.Live());
}

} // namespace
