// The real FFT against FFTW (single precision, plans made with
// FFTW_ESTIMATE), forward plus inverse; the capture chain of detector,
// noise suppressor and gain control per 10 ms against speexdsp's
// preprocessor with its denoiser, AGC and VAD on, on the same speech; and
// the echo suppressor per 40 ms frame (reference and microphone) against
// speexdsp's echo canceller (200 ms tail, 10 ms frames) followed by its
// preprocessor, on the same echo.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <soxr.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "QelAudioAES.h"
#include "QelAudioNS.h"
#include "QelAudioOldAgc.h"
#include "QelAudioProcessingBench.h"
#include "QelAudioRFFT.h"
#include "QelAudioVad.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

// The static initialiser runs the constructor once, and callers get the pointer it returned.
QelAllocator* Malloc()
{
    static QelAllocator a;
    static QelAllocator* made = QelMallocAllocatorConstruct(&a);
    return made;
}

// These lists drive both the registration and the report, so a size or rate added here shows up in
// both under the same name.
const uint32_t kFftSizes[] = {256, 512, 1024};
const uint32_t kChainRates[] = {16000, 48000};
const uint32_t kEchoRates[] = {32000, 48000};

// Call it after the timed loop, when the iteration count is final. The counter is seconds per
// iteration, and its ns_per_ prefix is what the collector of the main program looks for.
void CountCalls(benchmark::State& state)
{
    state.counters["ns_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The size is also the seed, so both FFT contenders start from the same samples.
std::vector<float> Signal(uint32_t n)
{
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> x(n);
    for (float& v : x)
        v = d(rng);
    return x;
}

// The inverse writes back into x, which is the next pass's input. One 1/N scaling per round trip,
// put on the forward transform here, keeps the values at their level however many passes are run.
void FftOurs(benchmark::State& state, uint32_t n)
{
    QelAudioRFFT rfft;
    QelAudioRFFTConstruct(&rfft, n, Malloc());
    QelAudioRFFTScaleForward(&rfft, true);
    std::vector<float> x = Signal(n), spectrum(n);
    for (auto _ : state)
    {
        QelAudioRFFTForwardTransform(&rfft, x.data(), n, spectrum.data());
        QelAudioRFFTInverseTransform(&rfft, spectrum.data(), n, x.data());
        benchmark::DoNotOptimize(x.data());
    }
    CountCalls(state);
    QelAudioRFFTDestruct(&rfft);
}

// FFTW leaves both directions unscaled, so a round trip multiplies by n. Without the loop over in,
// values would grow 256 times per pass at n = 256 and soon overflow.
void FftFftw(benchmark::State& state, uint32_t n)
{
    std::vector<float> x = Signal(n);
    float* in = fftwf_alloc_real(n);
    // A real input of n samples has n / 2 + 1 distinct complex bins, 129 for n = 256.
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    // The plans are tied to these two arrays, so they must stay allocated until the plans are
    // destroyed.
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, in, spectrum, FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, in, FFTW_ESTIMATE);
    // Filled after planning, because planning may overwrite the arrays unless FFTW_ESTIMATE is
    // used; the order holds for other flags too.
    std::copy(x.begin(), x.end(), in);
    const float scale = 1.0f / n;
    for (auto _ : state)
    {
        fftwf_execute(forward);
        fftwf_execute(inverse);
        // The same work as ours: one pass of 1/N scaling.
        for (uint32_t i = 0; i < n; ++i)
            in[i] *= scale;
        benchmark::DoNotOptimize(in);
    }
    CountCalls(state);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(in);
    fftwf_free(spectrum);
}

// Voice A with white noise at 20 dB, at the rate.
const std::vector<int16_t>& Speech(uint32_t rate)
{
    static std::vector<int16_t> cache[2];
    std::vector<int16_t>& x = cache[rate == 48000];
    if (!x.empty())
        return x;
    // The fixture is found from the path of this source file as compiled, so the program needs the
    // source tree in the same place when it runs.
    std::string dir(__FILE__);
    dir = dir.substr(0, dir.rfind('/')) + "/../Tests/Fixtures/";
    std::ifstream file(dir + "QelAudioVoiceA16k.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<int16_t> voice(bytes.size() / 2);
    // Assembles the low byte first, whatever the machine's byte order: 0x34, 0x12 become 0x1234.
    // The unsigned casts keep a low byte above 127 from spreading its sign into the high one.
    for (size_t i = 0; i < voice.size(); ++i)
        voice[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0, 300);
    // Clamped before the cast, since noise on a loud sample can leave the 16-bit range.
    for (auto& v : voice)
        v = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v + noise(rng))));
    // Room for the converted length and 16 spare samples; at 48000 that is three output samples
    // per input sample.
    x.resize(voice.size() * rate / 16000 + 16);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_oneshot(16000, rate, 1, voice.data(), voice.size(), nullptr, x.data(), x.size(), &done,
                 &io, nullptr, nullptr);
    // Cut to what was written, rounded down to whole 10 ms blocks: at 48000, 1000 samples become
    // 960.
    x.resize(done / (rate / 100) * (rate / 100));
    return x;
}

// Order matters inside the loop: the detector fills its flags, the suppressor reads speechFlags,
// and the gain control reads periodicFlags before it adjusts the already suppressed frame. The
// objects live through the run, so adaptation carries on from block to block.
void ChainOurs(benchmark::State& state, uint32_t rate)
{
    const std::vector<int16_t>& input = Speech(rate);
    const uint32_t n = rate / 100;
    QelAudioVad vad;
    QelAudioNS ns;
    QelAudioOldAgc agc;
    QelAudioVadConstruct(&vad, rate, 1, n, Malloc());
    QelAudioNSConstruct(&ns, n, rate, Malloc());
    QelAudioNSSetNSOn(&ns);
    QelAudioOldAgcConstruct(&agc, rate, 1, n, 77);
    QelAudioOldAgcEnable(&agc);
    std::vector<int16_t> frame(n);
    size_t at = 0;
    for (auto _ : state)
    {
        // The stages work in place, so each pass starts from a fresh copy. ChainSpeex copies too,
        // which puts the same cost on both sides.
        std::copy(input.begin() + at, input.begin() + at + n, frame.begin());
        // Moves on only while another whole block is left, otherwise starts over at 0.
        at = at + 2 * n > input.size() ? 0 : at + n;
        int32_t db;
        uint8_t speech, periodic;
        // The three results are not used; the later stages take the flags kept in the detector.
        QelAudioVadComputeVadAndEnergy(&vad, frame.data(), n, &db, &speech, &periodic);
        QelAudioNSRunNoiseSuppressor(&ns, frame.data(), vad.speechFlags, frame.data());
        QelAudioOldAgcUpdateVadInfo(&agc, vad.periodicFlags);
        QelAudioOldAgcAdjustVolume(&agc, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    CountCalls(state);
    QelAudioOldAgcDestruct(&agc);
    QelAudioNSDestruct(&ns);
    QelAudioVadDestruct(&vad);
}

// One preprocessor call does the denoising, gain control and voice detection that ChainOurs
// spreads over three objects, again in place on a copy.
void ChainSpeex(benchmark::State& state, uint32_t rate)
{
    const std::vector<int16_t>& input = Speech(rate);
    const int n = static_cast<int>(rate / 100);
    SpeexPreprocessState* st = speex_preprocess_state_init(n, static_cast<int>(rate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
    std::vector<int16_t> frame(n);
    size_t at = 0;
    for (auto _ : state)
    {
        std::copy(input.begin() + at, input.begin() + at + n, frame.begin());
        at = at + 2 * n > input.size() ? 0 : at + n;
        // The return value is the voice decision; holding on to it keeps the call from being
        // dropped.
        benchmark::DoNotOptimize(speex_preprocess_run(st, frame.data()));
    }
    CountCalls(state);
    speex_preprocess_state_destroy(st);
}

// The far end (voice A with noise) and the microphone: its echo 60 ms late
// at -10 dB over low noise.
struct Echo
{
    // Equal in length and aligned by index, so one position addresses the same moment in both.
    std::vector<int16_t> far, mic;
};

const Echo& EchoSignals(uint32_t rate)
{
    static Echo cache[2];
    Echo& e = cache[rate == 48000];
    if (!e.far.empty())
        return e;
    e.far = Speech(rate);
    // 60 ms in samples, 2880 at 48000. Before that point the microphone holds noise alone.
    const size_t delay = rate * 60 / 1000;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 30);
    e.mic.resize(e.far.size());
    // 0.316 is -10 dB as an amplitude, 10^(-10/20). A full-scale 32767 becomes about 10354, so the
    // low noise cannot push it over the 16-bit range.
    for (size_t i = 0; i < e.far.size(); ++i)
        e.mic[i] = static_cast<int16_t>((i >= delay ? 0.316 * e.far[i - delay] : 0) + noise(rng));
    return e;
}

// One pass is a 40 ms frame of four 10 ms sub-frames, 1920 samples at 48000. The reference is
// handed over before the microphone frame of the same moment, because the suppressor works against
// what it has been told of the far end.
void EchoOurs(benchmark::State& state, uint32_t rate)
{
    const Echo& e = EchoSignals(rate);
    const uint32_t m = rate / 25;
    QelAudioAES aes;
    QelAudioAESConstruct(&aes, m, rate, rate / 100, Malloc());
    QelAudioAesSetAesOn(&aes);
    std::vector<int16_t> frame(m);
    // Fixed flags, one per sub-frame, stand in for a detector, so its cost is not part of this
    // figure.
    int32_t speech[4] = {1, 1, 0, 1}, periodic[4] = {1, 0, 0, 1}, activity[4] = {1, 1, 1, 1};
    size_t at = 0;
    for (auto _ : state)
    {
        QelAudioAESUpdateReferenceInformation(&aes, e.far.data() + at, m, speech, periodic,
                                              activity, 4, rate, 1);
        std::copy(e.mic.begin() + at, e.mic.begin() + at + m, frame.begin());
        QelAudioAESRunEchoSuppressor(&aes, frame.data(), speech, periodic, activity, frame.data());
        benchmark::DoNotOptimize(frame.data());
        at = at + 2 * m > e.far.size() ? 0 : at + m;
    }
    CountCalls(state);
    QelAudioAESDestruct(&aes);
}

// Covers the same 40 ms per pass as EchoOurs, but in four calls of 10 ms. The tail of r / 5
// samples is 200 ms, 9600 at 48000.
void EchoSpeex(benchmark::State& state, uint32_t rate)
{
    const Echo& e = EchoSignals(rate);
    const int n = static_cast<int>(rate / 100), m = 4 * n;
    int r = static_cast<int>(rate);
    SpeexEchoState* echo = speex_echo_state_init(n, r / 5);
    // The canceller's init takes no rate, so it has to be told separately.
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    SpeexPreprocessState* pre = speex_preprocess_state_init(n, r);
    // Links the preprocessor to the canceller so that it can reduce the echo left over. It keeps
    // the pointer, which is why it is destroyed first below.
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<int16_t> out(m);
    size_t at = 0;
    for (auto _ : state)
    {
        for (int j = 0; j < 4; ++j)
        {
            // The microphone comes first and the far end second; the preprocessor then works on
            // the result in place.
            speex_echo_cancellation(echo, e.mic.data() + at + j * n, e.far.data() + at + j * n,
                                    out.data() + j * n);
            speex_preprocess_run(pre, out.data() + j * n);
        }
        benchmark::DoNotOptimize(out.data());
        at = at + 2 * m > e.far.size() ? 0 : at + m;
    }
    CountCalls(state);
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}

} // namespace

// Each call adds the full set once more, and main calls it once per round so that these benchmarks
// alternate like its own.
void QelAudioProcessingBenchRegister()
{
    for (uint32_t n : kFftSizes)
    {
        benchmark::RegisterBenchmark(("fft ours " + std::to_string(n)).c_str(), FftOurs, n);
        benchmark::RegisterBenchmark(("fft fftw " + std::to_string(n)).c_str(), FftFftw, n);
    }
    for (uint32_t rate : kChainRates)
    {
        benchmark::RegisterBenchmark(("chain ours " + std::to_string(rate)).c_str(), ChainOurs,
                                     rate);
        benchmark::RegisterBenchmark(("chain speex " + std::to_string(rate)).c_str(), ChainSpeex,
                                     rate);
    }
    for (uint32_t rate : kEchoRates)
    {
        benchmark::RegisterBenchmark(("echo ours " + std::to_string(rate)).c_str(), EchoOurs, rate);
        benchmark::RegisterBenchmark(("echo speex " + std::to_string(rate)).c_str(), EchoSpeex,
                                     rate);
    }
}

// Rebuilds each name from the same lists and prefixes as the registration; a prefix changed in one
// place only would print zeros. Ratios below 1 mean that ours took less time.
void QelAudioProcessingBenchReport(const std::map<std::string, double>& best)
{
    // The map is const, so a missing name is looked up without being created and reads as 0.
    auto get = [&best](const std::string& name)
    {
        const auto it = best.find(name);
        return it == best.end() ? 0.0 : it->second;
    };
    printf("\nreal FFT, forward + inverse, ns per pair (best of the rounds):\n");
    for (uint32_t n : kFftSizes)
    {
        const double ours = get("fft ours " + std::to_string(n));
        const double fftw = get("fft fftw " + std::to_string(n));
        printf("  N = %4u  ours %8.0f  fftw %8.0f  ours/fftw %.2f\n", n, ours, fftw, ours / fftw);
    }
    printf("detector + noise suppressor + gain control per 10 ms mono, ns:\n");
    for (uint32_t rate : kChainRates)
    {
        const double ours = get("chain ours " + std::to_string(rate));
        const double speex = get("chain speex " + std::to_string(rate));
        printf("  %5u Hz  ours %8.0f  speexdsp preprocessor %8.0f  ours/speexdsp %.2f\n", rate,
               ours, speex, ours / speex);
    }
    printf("echo suppression per 40 ms frame (reference and microphone), ns:\n");
    for (uint32_t rate : kEchoRates)
    {
        const double ours = get("echo ours " + std::to_string(rate));
        const double speex = get("echo speex " + std::to_string(rate));
        printf("  %5u Hz  ours %8.0f  speexdsp echo canceller + preprocessor %8.0f  "
               "ours/speexdsp %.2f\n",
               rate, ours, speex, ours / speex);
    }
}
