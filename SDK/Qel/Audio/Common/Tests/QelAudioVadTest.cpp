/*
 * Exercises the voice activity detector through its C interface and, where a rule can't be seen
 * from outside, through the fields of its state. Whole-call tests push 10 ms pieces through the
 * detector, which overwrites the caller's samples with audio delayed by one sub-frame and leaves
 * its flags in arrays inside the state. Numeric tests check the fixed-point logarithm and
 * predictor, and a hand-driven test fills the 8 kHz history to watch the rate decisions fall after
 * a burst. The last test mixes recorded voices with noise and scores the detector beside speexdsp
 * and WebRTC.
 */
#include <gtest/gtest.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "QelAudioTestSupport.h"
#include "QelAudioVad.h"
#include "QelAudioVadInternal.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// A voiced vowel-like buzz: harmonics of f0 with falling amplitudes.
std::vector<int16_t> Buzz(size_t n, uint32_t rate, double f0, double amplitude)
{
    // Even if the harmonics peaked together, the sum of 1/k up to 12 is about 3.10, so amplitude
    // 20000 gives at most about 31030 after the halving and still fits int16_t.
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i)
    {
        double v = 0;
        for (int k = 1; k <= 12; ++k)
            v += std::sin(2 * M_PI * f0 * k * i / rate) / k;
        x[i] = static_cast<int16_t>(std::lround(amplitude * v / 2));
    }
    return x;
}

// Ties a detector to a scope, so that a failed assertion, which returns early from a test, still
// releases it. Tests check made() before using the state.
class Vad
{
  public:
    Vad(uint32_t rate, uint32_t channels)
    {
        // A sub-frame is 10 ms counted over all channels together: 48000 Hz with 2 channels gives
        // 960 samples.
        made_ = QelAudioVadConstruct(&vad_, rate, channels, rate * channels / 100,
                                     QelAudioTestMalloc()) != nullptr;
    }
    ~Vad()
    {
        // After a failed construction there is nothing to release, and destructing the unset state
        // would act on garbage.
        if (made_)
            QelAudioVadDestruct(&vad_);
    }
    bool made() const { return made_; }
    QelAudioVad* get() { return &vad_; }
    // Runs the whole signal in calls of `chunk` samples; per handled
    // sub-frame the speech flag.
    std::vector<int> SpeechFlags(std::vector<int16_t> x, size_t chunk)
    {
        // The signal is taken by value because each call writes delayed audio back into it. A tail
        // shorter than `chunk` is dropped.
        std::vector<int> flags;
        for (size_t i = 0; i + chunk <= x.size(); i += chunk)
        {
            int32_t db = 0;
            uint8_t speech, periodic;
            // The return value says how many leading entries of speechFlags belong to this call.
            // They are read at once, because the next call fills the array from index 0 again.
            const uint32_t n = QelAudioVadComputeVadAndEnergy(
                &vad_, x.data() + i, static_cast<uint32_t>(chunk), &db, &speech, &periodic);
            for (uint32_t f = 0; f < n; ++f)
                flags.push_back(vad_.speechFlags[f]);
        }
        return flags;
    }

  private:
    QelAudioVad vad_;
    bool made_ = false;
};

TEST(QelAudioVadTest, Log10)
{
    const int64_t two31 = int64_t(1) << 31;
    // Results carry 32 fractional bits: log10(2^31) is about 9.33193, and times 2^32 that is about
    // 40080333581. Inputs above 2^31 share one saturated value, which lies 2 below the result at
    // 2^31 itself.
    EXPECT_EQ(40080333581, QelAudioVadLog10(two31));
    EXPECT_EQ(40080333579, QelAudioVadLog10(two31 + 1));
    EXPECT_EQ(40080333579, QelAudioVadLog10(UINT64_MAX));
    // Within 2e-5 x 2^32 of the exact value and never above it by more
    // than 1, over every power of two and a spread of others.
    std::mt19937 rng(3);
    std::vector<uint64_t> xs;
    for (int b = 0; b <= 31; ++b)
        xs.push_back(uint64_t(1) << b);
    // The remainder is below 2^31, so adding 1 gives 1 to 2^31: zero, which has no logarithm, and
    // the saturated range both stay out.
    for (int i = 0; i < 20000; ++i)
        xs.push_back(1 + rng() % two31);
    for (uint64_t x = 1; x < 1000; ++x)
        xs.push_back(x);
    for (uint64_t x : xs)
    {
        const double exact = std::log10(static_cast<double>(x)) * 4294967296.0;
        const double got = static_cast<double>(QelAudioVadLog10(x));
        ASSERT_LE(got, exact + 1.0) << x;
        // The permitted shortfall is about 85899 units, or 0.0002 dB once a logarithm is
        // multiplied by ten.
        ASSERT_GE(got, exact - 2e-5 * 4294967296.0) << x;
    }
}

TEST(QelAudioVadTest, DurbinSolvesAKnownPredictor)
{
    // The autocorrelation of a first-order process x[n] = 0.5 x[n-1] + e:
    // r[k] = 0.5^k r[0]; the predictor is 0.5 at lag 1 and 0 elsewhere.
    Vad vad(8000, 1);
    ASSERT_TRUE(vad.made());
    // Order 10 needs lags 0 to 10, and the coefficients likewise run from a[0] to a[10], hence 11
    // entries.
    int64_t r[11], a[11];
    for (int k = 0; k <= 10; ++k)
        r[k] = (int64_t(1) << 40) >> k;
    QelAudioDurbin(vad.get(), r, a, 10);
    // Coefficients have 16 fractional bits and a[0] is fixed at -1, so a predictor of 0.5 appears
    // as +32768 at lag 1. The tolerance of 2 leaves room for rounding in the recursion.
    EXPECT_EQ(-65536, a[0]);
    EXPECT_NEAR(32768, a[1], 2);
    for (int k = 2; k <= 10; ++k)
        EXPECT_NEAR(0, a[k], 2) << k;
    // A reflection beyond 0.9999 is clamped: r[1] = r[0].
    int64_t flat[2] = {1000000, 1000000}, b[2];
    QelAudioDurbin(vad.get(), flat, b, 1);
    // At order 1 the predictor is the reflection itself. 0.9999 x 2^24 is 16775538, and dropping 8
    // bits leaves 65529, just under the 65536 that an unclamped 1.0 would give.
    EXPECT_EQ(16775538 >> 8, b[1]);
}

TEST(QelAudioVadTest, CallFlow)
{
    Vad vad(32000, 1);
    ASSERT_TRUE(vad.made());
    QelAudioVad* v = vad.get();
    const std::vector<int16_t> loud = Buzz(3200, 32000, 140, 8000);
    // Start values that no result here would produce, so that the checks below can tell an
    // untouched output from a written one.
    int32_t db = 123;
    uint8_t speech = 9, periodic = 9;

    // Fewer samples than a sub-frame: none handled, the level untouched, the
    // first samples back are the 10 ms of leading silence.
    std::vector<int16_t> part(loud.begin(), loud.begin() + 100);
    // With no sub-frame complete, the speech flag is still written as 0 while the level keeps its
    // old value.
    EXPECT_EQ(0u, QelAudioVadComputeVadAndEnergy(v, part.data(), 100, &db, &speech, &periodic));
    EXPECT_EQ(123, db);
    EXPECT_EQ(0, speech);
    EXPECT_EQ(std::vector<int16_t>(100, 0), part);
    // The rest of the sub-frame completes it; still silence comes back.
    part.assign(loud.begin() + 100, loud.begin() + 320);
    EXPECT_EQ(1u, QelAudioVadComputeVadAndEnergy(v, part.data(), 220, &db, &speech, &periodic));
    EXPECT_EQ(std::vector<int16_t>(220, 0), part);

    // 320-sample calls: one sub-frame each, the audio 10 ms late, N = 0 for
    // the first two processed sub-frames and periodic 0 for the first six.
    for (int call = 1; call < 10; ++call)
    {
        // The two partial calls above consumed sub-frame 0, so `call` is also the index of the
        // sub-frame going in, and the one coming back is call - 1.
        part.assign(loud.begin() + 320 * call, loud.begin() + 320 * (call + 1));
        EXPECT_EQ(1u, QelAudioVadComputeVadAndEnergy(v, part.data(), 320, &db, &speech, &periodic));
        EXPECT_EQ(std::vector<int16_t>(loud.begin() + 320 * (call - 1), loud.begin() + 320 * call),
                  part)
            << call;
        // Call 1 brings the second processed sub-frame, the last one for which the speech flag is
        // held at 0 whatever the signal. The periodic flag is held longer, through call 5.
        if (call < 2)
        {
            EXPECT_EQ(0, v->speechFlags[0]) << call;
        }
        if (call < 6)
        {
            EXPECT_EQ(0, v->periodicFlags[0]) << call;
        }
        EXPECT_GT(db, -96);
        EXPECT_LE(db, -3);
    }
    // One sub-frame from the two partial calls plus nine from the loop.
    EXPECT_EQ(10u, v->subFrameCount);

    // Near silence (all within -29..29): flags 0, -96 dB, no state change.
    const uint32_t count = v->subFrameCount;
    const int32_t toggle = v->analysisToggle;
    std::vector<int16_t> quiet = QelAudioGaussianNoise(640, 8, 1);
    // Clamping makes sure that no stray peak of the noise reaches 30 and turns the block into a
    // processed one.
    for (auto& s : quiet)
        s = std::max<int16_t>(-29, std::min<int16_t>(29, s));
    EXPECT_EQ(2u, QelAudioVadComputeVadAndEnergy(v, quiet.data(), 640, &db, &speech, &periodic));
    EXPECT_EQ(-96, db);
    EXPECT_EQ(0, speech);
    // OR-ing the three flags gives 0 when none of them is set, so one check per sub-frame covers
    // all three arrays.
    for (int f = 0; f < 2; ++f)
        EXPECT_EQ(0, v->speechFlags[f] | v->periodicFlags[f] | v->activityFlags[f]);
    EXPECT_EQ(count, v->subFrameCount);
    EXPECT_EQ(toggle, v->analysisToggle);
}

TEST(QelAudioVadTest, RatesAndChannels)
{
    // Each 10 ms call handles exactly one sub-frame and returns the previous
    // call's audio, over enough calls for the resampler's phase to wander.
    const struct
    {
        uint32_t rate, channels;
    } cases[] = {{8000, 1}, {16000, 1}, {24000, 2}, {32000, 1}, {44100, 1}, {48000, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        Vad vad(c.rate, c.channels);
        ASSERT_TRUE(vad.made());
        // Samples per call over all channels, for example 441 at 44100 Hz mono, which the detector
        // has to bring down to 80 samples at 8 kHz.
        const uint32_t e = c.rate * c.channels / 100;
        const std::vector<int16_t> x = QelAudioGaussianNoise(e * 300, 3000, c.rate);
        // Starts as zeros because the first call returns the 10 ms of leading silence.
        std::vector<int16_t> previous(e, 0);
        for (size_t call = 0; call < 300; ++call)
        {
            std::vector<int16_t> part(x.begin() + call * e, x.begin() + (call + 1) * e);
            int32_t db;
            // The energy-only entry point delays the audio in the same way as the full one, so
            // `part` no longer holds its input after this call.
            ASSERT_EQ(1u, QelAudioVadComputeEnergyOnly(vad.get(), part.data(), e, &db));
            ASSERT_EQ(previous, part) << call;
            // Refilled from `x`, since `part` has just been overwritten with the older audio.
            previous.assign(x.begin() + call * e, x.begin() + (call + 1) * e);
        }
        // The count skips near-silent sub-frames, so this total also depends on the noise being
        // loud enough in every call.
        EXPECT_EQ(300u, vad.get()->subFrameCount);
    }
}

TEST(QelAudioVadTest, RefusedConfigurationsAndCalls)
{
    QelAudioLogCapture log("QelAudio", QEL_LOG_LEVEL_ERROR);
    // 10 ms at 11025 and 22050 Hz is no whole number of 8 kHz samples.
    for (uint32_t rate : {11025u, 22050u})
    {
        QelAudioVad vad;
        // 11025 / 100 truncates to 110 samples where 10 ms would need 110.25. The length argument
        // matches what a caller would compute, so the rate alone is at issue.
        EXPECT_EQ(nullptr, QelAudioVadConstruct(&vad, rate, 1, rate / 100, QelAudioTestMalloc()));
    }
    QelAudioVad vad;
    // Three channels are refused even though 1440 is the right 10 ms length for them. The next
    // call has a supported rate and channel count but a 20 ms sub-frame.
    EXPECT_EQ(nullptr, QelAudioVadConstruct(&vad, 48000, 3, 1440, QelAudioTestMalloc()));
    EXPECT_EQ(nullptr, QelAudioVadConstruct(&vad, 16000, 1, 320, QelAudioTestMalloc()));
    // Two rates, the channel count and the sub-frame length: each refusal logs exactly one error.
    EXPECT_EQ(4u, log.Messages().size());

    // Nine sub-frames in one call would write past the flag arrays: refused,
    // the caller's samples untouched, and the detector goes on afterwards.
    log.Clear();
    // The default configuration uses sub-frames of 320 samples, on which the sizes below rely.
    ASSERT_EQ(&vad, QelAudioVadConstructDefault(&vad, QelAudioTestMalloc()));
    std::vector<int16_t> x = QelAudioGaussianNoise(9 * 320, 3000, 2);
    const std::vector<int16_t> original = x;
    int32_t db = 7;
    uint8_t speech = 0, periodic = 0;
    // The refusal shows as a return of 0 with the level still 7, so a caller cannot tell it from a
    // call that was merely too short by the count alone.
    EXPECT_EQ(0u, QelAudioVadComputeVadAndEnergy(&vad, x.data(), 9 * 320, &db, &speech, &periodic));
    EXPECT_EQ(original, x);
    EXPECT_EQ(7, db);
    ASSERT_EQ(1u, log.Messages().size());
    EXPECT_NE(std::string::npos, log.Messages()[0].find("at most 8 sub-frames"));
    // Eight sub-frames plus a remainder pass; the remainder then completes
    // a sub-frame with the next call.
    EXPECT_EQ(
        8u, QelAudioVadComputeVadAndEnergy(&vad, x.data(), 8 * 320 + 100, &db, &speech, &periodic));
    // The delay works on samples, not on whole sub-frames: of the 2660 samples passed in, the
    // first 320 come back as zeros and the other 2340 are the start of the input, remainder
    // included.
    EXPECT_EQ(std::vector<int16_t>(320, 0), std::vector<int16_t>(x.begin(), x.begin() + 320));
    EXPECT_EQ(std::vector<int16_t>(original.begin(), original.begin() + 7 * 320 + 100),
              std::vector<int16_t>(x.begin() + 320, x.begin() + 8 * 320 + 100));
    // 100 samples are waiting from the previous call, so 220 more make up the 320.
    std::vector<int16_t> rest(220, 5);
    EXPECT_EQ(1u, QelAudioVadComputeVadAndEnergy(&vad, rest.data(), 220, &db, &speech, &periodic));
    QelAudioVadDestruct(&vad);
}

TEST(QelAudioVadTest, ConstructionReleasesEverythingOnFailure)
{
    QelTestAllocator allocator;
    for (size_t call = 1; call <= 8; ++call)
    {
        QelAudioVad vad;
        allocator.FailOnCall(call);
        // No destruct follows, so a constructor that gives up has to release what it had already
        // obtained. If construction ever makes more allocations, the loop bound must grow to reach
        // the new ones.
        EXPECT_EQ(nullptr, QelAudioVadConstruct(&vad, 16000, 1, 160, allocator.Get())) << call;
    }
    allocator.Heal();
    QelAudioVad vad;
    // The same configuration now succeeds, which shows that the null results came from the
    // allocator and not from the arguments.
    ASSERT_EQ(&vad, QelAudioVadConstruct(&vad, 16000, 1, 160, allocator.Get()));
    QelAudioVadDestruct(&vad);
}

// Drives the analysis stage by hand: a loud analysis (raw band decision 1)
// then silent ones (raw -1) at a fixed low-band SNR index; the rate
// decisions that follow show the hangover.
std::vector<int32_t> RatesAfterBurst(int32_t snrIndex)
{
    Vad vad(8000, 1);
    QelAudioVad* v = vad.get();
    // Well past the first sub-frames, for which the flags are held at 0, so that start-up
    // behaviour does not mix with the hangover.
    v->subFrameCount = 100;
    const std::vector<int16_t> burst = QelAudioGaussianNoise(QEL_AUDIO_VAD_HISTORY_8K, 8000, 5);
    // Writing the 8 kHz history directly bypasses resampling and sub-frame collection, so each
    // analysis sees exactly this signal.
    for (int i = 0; i < QEL_AUDIO_VAD_HISTORY_8K; ++i)
        v->history8k[i] = burst[i];
    // Noise estimates far below the burst make the first raw decision come out as 1.
    v->noiseEstimate[0] = v->noiseEstimate[1] = 1000;
    v->snrIndex[0] = v->snrIndex[1] = snrIndex;
    QelAudioVadAnalyse(v);
    std::vector<int32_t> rates{v->rateDecision};
    for (int i = 0; i < QEL_AUDIO_VAD_HISTORY_8K; ++i)
        v->history8k[i] = 0;
    for (int a = 0; a < 8; ++a)
    {
        // Set again before every analysis so that an index updated by the previous one cannot
        // change the hangover length halfway.
        v->snrIndex[0] = v->snrIndex[1] = snrIndex;
        QelAudioVadAnalyse(v);
        rates.push_back(v->rateDecision);
        // Silence resets the energy threshold; the noise floor holds.
        EXPECT_EQ(625000, v->energyThreshold);
        // The low band has a floor of 160 and the high band one of 80, even when the history is
        // all zeros.
        EXPECT_GE(v->noiseEstimate[0], 160u);
        EXPECT_GE(v->noiseEstimate[1], 80u);
    }
    return rates;
}

TEST(QelAudioVadTest, RateHangover)
{
    // The first entry is the burst itself and the other eight are silent analyses: here five stay
    // at 1, one reports 0, and then the raw -1 comes through. With `three`, three stay at 1.
    const std::vector<int32_t> five = {1, 1, 1, 1, 1, 1, 0, -1, -1};
    const std::vector<int32_t> three = {1, 1, 1, 1, 0, -1, -1, -1, -1};
    // No hangover: the first -1 after a 1 reports 0, the next -1.
    const std::vector<int32_t> none = {1, 0, -1, -1, -1, -1, -1, -1, -1};
    const struct
    {
        int32_t index;
        const std::vector<int32_t>& rates;
    } cases[] = {{0, five}, {2, five}, {3, three}, {4, none}, {7, none}};
    for (const auto& c : cases)
        EXPECT_EQ(c.rates, RatesAfterBurst(c.index)) << "SNR index " << c.index;
}

TEST(QelAudioVadTest, EstimatesStayWithinTheirBounds)
{
    Vad vad(16000, 1);
    ASSERT_TRUE(vad.made());
    std::vector<int16_t> x = Buzz(16000 * 2, 16000, 120, 20000);
    // Two seconds of very loud noise after two of buzz push the estimates towards their upper
    // bound, while the start of the signal tests the lower one.
    const std::vector<int16_t> tail = QelAudioGaussianNoise(16000 * 2, 30000, 9);
    x.insert(x.end(), tail.begin(), tail.end());
    for (size_t i = 0; i + 160 <= x.size(); i += 160)
    {
        int32_t db;
        QelAudioVadComputeEnergyOnly(vad.get(), x.data() + i, 160, &db);
        for (int b = 0; b < 2; ++b)
        {
            ASSERT_LE(vad.get()->noiseEstimate[b], 82000000u);
            ASSERT_GE(vad.get()->noiseEstimate[b], b == 0 ? 160u : 80u);
            // Both bands keep an index from 0 to 7.
            ASSERT_GE(vad.get()->snrIndex[b], 0);
            ASSERT_LE(vad.get()->snrIndex[b], 7);
        }
    }
}

// Percentages from 0 to 100, each relative to its own kind of sub-frame.
struct Score
{
    double speechHit;  // speech sub-frames flagged
    double noiseFalse; // noise-only sub-frames flagged
};

Score Rate(const std::vector<int>& flags, const std::vector<int>& labels)
{
    // Noise-only: no speech label within 100 ms, so that a detector's
    // hangover after a word does not count against it.
    size_t hits = 0, speech = 0, falses = 0, noise = 0;
    // Flags and labels are paired by index, and a surplus at the end of either list is ignored.
    for (size_t f = 0; f < flags.size() && f < labels.size(); ++f)
    {
        if (labels[f] == 1)
        {
            ++speech;
            hits += flags[f] != 0;
            continue;
        }
        bool far = labels[f] == 0;
        // Looks at ten sub-frames on both sides, cut off at the ends of the list: for f = 3 it
        // covers 0 to 13. The test on f keeps the unsigned subtraction from wrapping round.
        for (size_t g = f >= 10 ? f - 10 : 0; far && g <= f + 10 && g < labels.size(); ++g)
            far = labels[g] != 1;
        if (far)
        {
            ++noise;
            falses += flags[f] != 0;
        }
    }
    // The labels must contain at least one speech and one noise-only sub-frame, otherwise a
    // division by zero makes the score meaningless.
    return {100.0 * hits / speech, 100.0 * falses / noise};
}

std::vector<int> SpeexFlags(const std::vector<int16_t>& x, uint32_t rate)
{
    const int n = static_cast<int>(rate / 100);
    SpeexPreprocessState* st = speex_preprocess_state_init(n, static_cast<int>(rate));
    int on = 1;
    // Without this setting the return value of speex_preprocess_run does not carry a voice
    // decision.
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
    std::vector<int> flags;
    std::vector<int16_t> frame(n);
    for (size_t i = 0; i + n <= x.size(); i += n)
    {
        // The preprocessor works in place, so it gets a copy and the caller's signal stays as it
        // was for the next detector.
        std::copy(x.begin() + i, x.begin() + i + n, frame.begin());
        flags.push_back(speex_preprocess_run(st, frame.data()));
    }
    speex_preprocess_state_destroy(st);
    return flags;
}

std::vector<int> WebRtcFlags(const std::vector<int16_t>& x, uint32_t rate)
{
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->voice_detection()->Enable(true);
    webrtc::AudioFrame frame;
    frame.sample_rate_hz_ = static_cast<int>(rate);
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = rate / 100;
    std::vector<int> flags;
    for (size_t i = 0; i + rate / 100 <= x.size(); i += rate / 100)
    {
        std::copy(x.begin() + i, x.begin() + i + rate / 100, frame.data_);
        apm->ProcessStream(&frame);
        // The decision belongs to the frame just processed and must be read before the next
        // ProcessStream call.
        flags.push_back(apm->voice_detection()->stream_has_voice() ? 1 : 0);
    }
    return flags;
}

TEST(QelAudioVadTest, LabelledSpeechInNoise)
{
    const uint32_t rate = 16000;
    const std::vector<int16_t> voices[] = {QelAudioLoadFixture("QelAudioVoiceA16k.raw"),
                                           QelAudioLoadFixture("QelAudioVoiceB16k.raw")};
    const std::vector<int16_t> noises[] = {QelAudioLoadFixture("QelAudioWhiteNoise16k.raw"),
                                           QelAudioLoadFixture("QelAudioPinkNoise16k.raw")};
    const char* noiseNames[] = {"white", "pink"};
    // Each voice must be longer than 5 seconds, which also stops the test early when a fixture
    // comes back empty.
    for (const auto& v : voices)
        ASSERT_GT(v.size(), rate * 5u);
    printf("voice activity, %% of speech sub-frames flagged / %% of noise-only ones:\n");
    for (double snr : {20.0, 10.0})
        for (int n = 0; n < 2; ++n)
        {
            std::vector<int> ours, speex, webrtc, labels;
            for (const auto& voice : voices)
            {
                const std::vector<int16_t> mixed = QelAudioMixAtSnr(voice, noises[n], rate, snr);
                // Labels come from the clean voice, so the added noise cannot disturb the
                // reference.
                const std::vector<int> l = QelAudioSpeechLabels(voice, rate);
                // A new detector for each voice, so that noise estimates adapted to the first one
                // do not carry over to the second.
                Vad vad(rate, 1);
                const std::vector<int> o = vad.SpeechFlags(mixed, rate / 100);
                const std::vector<int> s = SpeexFlags(mixed, rate);
                const std::vector<int> w = WebRtcFlags(mixed, rate);
                // The lists of both voices are joined in the same order. A detector has to return
                // as many flags as there are labels for the first voice, or the second voice's
                // flags would be scored against shifted labels.
                labels.insert(labels.end(), l.begin(), l.end());
                ours.insert(ours.end(), o.begin(), o.end());
                speex.insert(speex.end(), s.begin(), s.end());
                webrtc.insert(webrtc.end(), w.begin(), w.end());
            }
            const Score o = Rate(ours, labels), s = Rate(speex, labels), w = Rate(webrtc, labels);
            printf("  %2.0f dB %-5s  ours %5.1f / %5.1f   speexdsp %5.1f / %5.1f   webrtc %5.1f / "
                   "%5.1f\n",
                   snr, noiseNames[n], o.speechHit, o.noiseFalse, s.speechHit, s.noiseFalse,
                   w.speechHit, w.noiseFalse);
            // Limits apply to this detector at 20 dB; the 10 dB figures and the other two
            // detectors are printed for comparison.
            if (snr == 20.0)
            {
                EXPECT_GE(o.speechHit, 85.0) << noiseNames[n];
                EXPECT_LE(o.noiseFalse, 10.0) << noiseNames[n];
            }
        }
}

} // namespace
