// Synthetic echo scenes: far-end speech played through a generated room
// response into the microphone, near-end speech of another voice and a low
// noise floor; the suppressor runs as the capture and playback paths drive
// it, with the flags of our voice activity detector. speexdsp's echo
// canceller and preprocessor run on the same scenes for comparison.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "QelAudioAES.h"
#include "QelAudioTestSupport.h"
#include "QelAudioVad.h"

namespace
{

struct Scene
{
    uint32_t rate;
    double delayMs;
    std::vector<int16_t> far;  // the reference as played
    std::vector<int16_t> mic;  // echo + near end + noise
    std::vector<int16_t> near; // the near end alone
    double farEnd = 0;         // seconds where the far end stops
    double nearStart = 0;      // and the near end starts
};

// Direct path after delay at -10 dB, then an exponential tail with an RT60
// of 200 ms starting 10 dB below the direct path.
std::vector<double> RoomResponse(uint32_t rate, double delayMs, unsigned seed)
{
    const size_t direct = static_cast<size_t>(rate * delayMs / 1000);
    const size_t tail = rate / 5;
    std::vector<double> h(direct + tail + 1, 0.0);
    h[direct] = std::pow(10.0, -10 / 20.0);
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0, 1);
    const double decay = 6.9078 / (0.2 * rate); // 60 dB over 200 ms
    for (size_t i = 1; i <= tail; ++i)
        h[direct + i] = h[direct] * 0.3 * d(rng) * std::exp(-decay * i) / std::sqrt(rate / 1000.0);
    return h;
}

// x convolved with h (the first x.size() samples), through FFTW.
std::vector<double> Convolve(const std::vector<int16_t>& x, const std::vector<double>& h)
{
    size_t n = 1;
    while (n < x.size() + h.size())
        n *= 2;
    std::vector<float> a(n, 0.0f), b(n, 0.0f), y(n);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    std::vector<fftwf_complex> fa(n / 2 + 1), fb(n / 2 + 1);
    const int size = static_cast<int>(n);
    fftwf_plan pa = fftwf_plan_dft_r2c_1d(size, a.data(), fa.data(), FFTW_ESTIMATE);
    fftwf_plan pb = fftwf_plan_dft_r2c_1d(size, b.data(), fb.data(), FFTW_ESTIMATE);
    fftwf_execute(pa);
    fftwf_execute(pb);
    for (size_t k = 0; k <= n / 2; ++k)
    {
        const float re = fa[k][0] * fb[k][0] - fa[k][1] * fb[k][1];
        const float im = fa[k][0] * fb[k][1] + fa[k][1] * fb[k][0];
        fa[k][0] = re / n;
        fa[k][1] = im / n;
    }
    fftwf_plan pi = fftwf_plan_dft_c2r_1d(size, fa.data(), y.data(), FFTW_ESTIMATE);
    fftwf_execute(pi);
    fftwf_destroy_plan(pa);
    fftwf_destroy_plan(pb);
    fftwf_destroy_plan(pi);
    return std::vector<double>(y.begin(), y.begin() + x.size());
}

Scene MakeScene(uint32_t rate, double delayMs)
{
    Scene s;
    s.rate = rate;
    s.delayMs = delayMs;
    const std::vector<int16_t> a =
        QelAudioResampleForTest(QelAudioLoadFixture("QelAudioVoiceA16k.raw"), 16000, rate);
    const std::vector<int16_t> b =
        QelAudioResampleForTest(QelAudioLoadFixture("QelAudioVoiceB16k.raw"), 16000, rate);
    // Far end from 0, near end from 7 s: far-end only, double talk, near-end
    // only.
    s.nearStart = 7.0;
    s.farEnd = static_cast<double>(a.size()) / rate;
    const size_t nearAt = static_cast<size_t>(s.nearStart * rate);
    const size_t total = (nearAt + b.size() + rate / 2) / (rate / 25) * (rate / 25);
    s.far.assign(total, 0);
    std::copy(a.begin(), a.end(), s.far.begin());
    s.near.assign(total, 0);
    std::copy(b.begin(), b.end(), s.near.begin() + nearAt);
    const std::vector<double> h = RoomResponse(rate, delayMs, rate);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 32768 * std::pow(10, -60 / 20.0));
    const std::vector<double> echo = Convolve(s.far, h);
    s.mic.resize(total);
    for (size_t i = 0; i < total; ++i)
    {
        const double v = echo[i] + s.near[i] + noise(rng);
        s.mic[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
    }
    return s;
}

struct Result
{
    std::vector<int16_t> out;
    std::vector<int32_t> delays; // per frame
    int32_t couplingDb = 0;      // at the end
};

// The capture and playback paths: per 40 ms, the playback block through its
// detector to the reference input, then the microphone frame through its
// detector to the suppressor. Both detectors hand their audio back 10 ms
// late, which keeps the two paths aligned.
Result RunOurs(const Scene& s)
{
    const uint32_t rate = s.rate, m = rate / 25, l = rate / 100;
    QelAudioAES aes;
    EXPECT_EQ(&aes, QelAudioAESConstruct(&aes, m, rate, l, QelAudioTestMalloc()));
    QelAudioAesSetAesOn(&aes);
    QelAudioVad playback, capture;
    QelAudioVadConstruct(&playback, rate, 1, l, QelAudioTestMalloc());
    QelAudioVadConstruct(&capture, rate, 1, l, QelAudioTestMalloc());
    Result r;
    r.out.resize(s.mic.size());
    std::vector<int16_t> block(m), frame(m);
    for (size_t at = 0; at + m <= s.mic.size(); at += m)
    {
        int32_t speech[4], periodic[4], activity[4], db;
        uint8_t any, anyPeriodic;
        std::copy(s.far.begin() + at, s.far.begin() + at + m, block.begin());
        QelAudioVadComputeVadAndEnergy(&playback, block.data(), m, &db, &any, &anyPeriodic);
        for (int j = 0; j < 4; ++j)
        {
            speech[j] = playback.speechFlags[j];
            periodic[j] = playback.periodicFlags[j];
            activity[j] = playback.activityFlags[j];
        }
        QelAudioAESUpdateReferenceInformation(&aes, block.data(), m, speech, periodic, activity, 4,
                                              rate, 1);
        std::copy(s.mic.begin() + at, s.mic.begin() + at + m, frame.begin());
        QelAudioVadComputeVadAndEnergy(&capture, frame.data(), m, &db, &any, &anyPeriodic);
        for (int j = 0; j < 4; ++j)
        {
            speech[j] = capture.speechFlags[j];
            periodic[j] = capture.periodicFlags[j];
            activity[j] = capture.activityFlags[j];
        }
        r.delays.push_back(QelAudioAESRunEchoSuppressor(&aes, frame.data(), speech, periodic,
                                                        activity, r.out.data() + at));
    }
    r.couplingDb = QelAudioAesGetEchoCoupling(&aes);
    QelAudioVadDestruct(&capture);
    QelAudioVadDestruct(&playback);
    QelAudioAESDestruct(&aes);
    return r;
}

// speexdsp: echo canceller with a 200 ms tail in 10 ms frames, then its
// preprocessor (denoiser and residual echo suppression) on the output.
std::vector<int16_t> RunSpeex(const Scene& s)
{
    const int n = static_cast<int>(s.rate / 100);
    SpeexEchoState* echo = speex_echo_state_init(n, static_cast<int>(s.rate / 5));
    int rate = static_cast<int>(s.rate);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(n, rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<int16_t> out(s.mic.size());
    for (size_t at = 0; at + n <= s.mic.size(); at += n)
    {
        speex_echo_cancellation(echo, s.mic.data() + at, s.far.data() + at, out.data() + at);
        speex_preprocess_run(pre, out.data() + at);
    }
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return out;
}

// Power in over power out in dB over [from, to) seconds, the output
// aligned by its delay.
double Attenuation(const Scene& s, const std::vector<int16_t>& out, double from, double to,
                   size_t delay)
{
    const size_t a = static_cast<size_t>(from * s.rate), b = static_cast<size_t>(to * s.rate);
    return 10 * std::log10(QelAudioPower(s.mic, a, b) / QelAudioPower(out, a + delay, b + delay));
}

TEST(QelAudioAESSceneTest, EchoScenes)
{
    const struct
    {
        uint32_t rate;
        double delayMs;
    } cases[] = {{16000, 40}, {32000, 60}, {48000, 120}};
    printf("echo scenes: far-end-only / near-end-only / double-talk attenuation in dB\n");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        const Scene s = MakeScene(c.rate, c.delayMs);
        const Result ours = RunOurs(s);
        const std::vector<int16_t> speex = RunSpeex(s);
        // Our output trails by 10 ms (detector) and 10 ms (overlap-add).
        const size_t delay = 2 * s.rate / 100;
        const double farOnly = Attenuation(s, ours.out, 3.0, s.nearStart, delay);
        const double nearOnly = Attenuation(s, ours.out, s.farEnd + 0.5, s.farEnd + 3.0, delay);
        const double both = Attenuation(s, ours.out, s.nearStart, s.farEnd, delay);
        const double speexFar = Attenuation(s, speex, 3.0, s.nearStart, 0);
        const double speexNear = Attenuation(s, speex, s.farEnd + 0.5, s.farEnd + 3.0, 0);
        const double speexBoth = Attenuation(s, speex, s.nearStart, s.farEnd, 0);
        // The returned delay once 3 s of far-end speech have been played.
        const std::vector<int> labels = QelAudioSpeechLabels(s.far, s.rate);
        size_t speech = 0, from = 0;
        for (size_t f = 0; f < labels.size() && from == 0; ++f)
            if (labels[f] == 1 && ++speech == 300)
                from = f / 4 + 1;
        int32_t worst = 0;
        for (size_t f = from; f < static_cast<size_t>(s.nearStart * 25); ++f)
            worst = std::max(worst, std::abs(ours.delays[f] - static_cast<int32_t>(c.delayMs)));
        printf("  %5u Hz, D %3.0f ms: ours %5.1f / %4.1f / %5.1f (delay off by at most %d ms from "
               "%.1f s, coupling %d dB)   speexdsp %5.1f / %4.1f / %5.1f\n",
               c.rate, c.delayMs, farOnly, nearOnly, both, worst, from / 25.0, ours.couplingDb,
               speexFar, speexNear, speexBoth);
        EXPECT_LE(worst, 10);
        EXPECT_GE(farOnly, 20.0);
        EXPECT_NEAR(0.0, nearOnly, 1.0);
    }
}

} // namespace
