// Resampler against speexdsp (its default quality) and libsoxr, per output
// sample, on the same speech-like input in 10 ms blocks; and the SSE2 volume
// scaling against the plain one. Runs of the contenders are interleaved; the
// ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <soxr.h>
#include <speex/speex_resampler.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "QelAudioProcessingBench.h"
#include "QelAudioResampler.h"
#include "QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

// The flag lets construction happen on the first call alone; later calls hand back the same
// object, which as a static outlives the resamplers built on it. The flag is a plain bool, so
// calls must come from one thread.
QelAllocator* Allocator()
{
    static QelAllocator a;
    static bool made = false;
    if (!made)
    {
        QelMallocAllocatorConstruct(&a);
        made = true;
    }
    return &a;
}

// Tones and noise, interleaved for the channel count.
std::vector<int16_t> Speechlike(uint32_t rate, uint32_t channels, double seconds)
{
    // The fixed seed gives the same samples on each call, so that runs can be compared.
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 800);
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // The three tones add up to 10500 at most and the noise has a deviation of 800, so the sum
        // stays far inside the 16-bit range and the cast below needs no clamp.
        const double s = 6000 * std::sin(2 * M_PI * 220 * t) +
                         3000 * std::sin(2 * M_PI * 1250 * t) +
                         1500 * std::sin(2 * M_PI * 3100 * t) + noise(rng);
        // Channels after the first carry the same signal at 0.7 of its level, so 1000 becomes 700.
        for (uint32_t c = 0; c < channels; ++c)
            v[i * channels + c] = static_cast<int16_t>(std::lround(s * (c ? 0.7 : 1.0)));
    }
    return v;
}

// 60 s of speech from espeak-ng, converted by sox to the rate and channel
// count (the second channel a copy); empty when either tool is missing.
std::vector<int16_t> Speech(uint32_t rate, uint32_t channels)
{
    static const char kText[] =
        "The quarterly review starts at ten. Please join the call a few minutes early so that "
        "we can check the audio and the video before the guests arrive. We will go through the "
        "sales figures first, then the plans for the new office, and finally the questions that "
        "came in by mail during the week. If the connection drops, dial in again with the same "
        "meeting number and the organiser will let you back in. Thank you all for the hard work "
        "over the last three months; the numbers look better than anyone expected in spring.";
    // A writable array, because mkstemp puts the unique name into it in place.
    char path[] = "/tmp/qel-bench-speech-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    // Only the reserved name is needed from here on; sox writes to the path itself.
    close(fd);
    const std::string wav = std::string(path) + ".wav";
    // The text is spoken three times in one go. The && runs sox only when espeak-ng succeeded, so
    // a missing tool gives a non-zero status and the vector stays empty.
    const std::string command = "espeak-ng -s 150 -w " + wav + " \"" + kText + " " + kText + " " +
                                kText + "\" && sox " + wav + " -t raw -e signed -b 16 -r " +
                                std::to_string(rate) + " -c " + std::to_string(channels) + " " +
                                path + " 2>/dev/null";
    std::vector<int16_t> v;
    if (system(command.c_str()) == 0)
        if (FILE* f = fopen(path, "rb"))
        {
            int16_t buffer[4096];
            size_t n;
            while ((n = fread(buffer, sizeof(int16_t), 4096, f)) > 0)
                v.insert(v.end(), buffer, buffer + n);
            fclose(f);
        }
    remove(path);
    remove(wav.c_str());
    // Exactly 60 s: repeated or cut.
    const size_t want = size_t(rate) * channels * 60;
    // Empty is the sign on which Input falls back to tones; with nothing to repeat, the length
    // could not be reached anyway.
    if (v.empty())
        return v;
    while (v.size() < want)
        v.insert(v.end(), v.begin(), v.begin() + std::min(v.size(), want - v.size()));
    v.resize(want);
    return v;
}

// The benchmark input: speech, or tones and noise without espeak-ng.
const std::vector<int16_t>& Input(uint32_t rate, uint32_t channels)
{
    // Built once per rate and channel count, so the tools run outside the timed loops and the
    // contenders share one buffer. A std::map keeps its elements in place, so references handed
    // out earlier survive new entries.
    static std::map<std::pair<uint32_t, uint32_t>, std::vector<int16_t>> inputs;
    auto& v = inputs[{rate, channels}];
    if (v.empty())
    {
        v = Speech(rate, channels);
        // The fallback is one second long, so the contenders come round to its start after 100
        // blocks of 10 ms.
        if (v.empty())
            v = Speechlike(rate, channels, 1.0);
    }
    return v;
}

std::map<std::string, double> g_outputsPerIteration;

// One conversion, handed by value to the three contenders so that they work on the same rates and
// channel count.
struct Pair
{
    uint32_t in, out, channels;
};

// Feeds the input block by block to one resampler that lives through the whole run, so its state
// carries over and construction is not timed. Speex and Soxr below repeat the same scheme with the
// same block, buffer and wrap rules; a change to one has to be made in all three to keep the
// ratios fair.
void Ours(benchmark::State& state, Pair p)
{
    const std::vector<int16_t>& input = Input(p.in, p.channels);
    const uint32_t block = p.in / 100;
    // Room for one converted block and 64 spare frames: 160 frames from 16 kHz to 48 kHz give 480
    // + 64 = 544 frames.
    std::vector<int16_t> out((block * p.out / p.in + 64) * p.channels);
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, Allocator());
    size_t at = 0, outputs = 0;
    for (auto _ : state)
    {
        uint32_t bytes = 0;
        QelAudioResamplerResample(&r, input.data() + at * p.channels, p.in, out.data(), p.out,
                                  &bytes, block, 2, p.channels);
        // Bytes become frames, not single samples: 1920 bytes of 5.1 are 1920 / 2 / 6 = 160. The
        // figure is therefore per output frame whatever the channel count.
        outputs += bytes / 2 / p.channels;
        // Goes on only if a whole block follows. With 960000 frames and blocks of 160 the last
        // start is 959840, after which reading begins again at 0.
        at = at + 2 * block > input.size() / p.channels ? 0 : at + block;
    }
    // An inverted rate is time divided by count, in seconds: 1000000 outputs in 0.01 s give 1e-8.
    // The collector turns that into nanoseconds.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(outputs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    QelAudioResamplerDestruct(&r);
}

void Speex(benchmark::State& state, Pair p)
{
    const std::vector<int16_t>& input = Input(p.in, p.channels);
    const uint32_t block = p.in / 100;
    std::vector<int16_t> out((block * p.out / p.in + 64) * p.channels);
    int error = 0;
    SpeexResamplerState* st =
        speex_resampler_init(p.channels, p.in, p.out, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
    size_t at = 0, outputs = 0;
    for (auto _ : state)
    {
        // Both lengths are set anew in each pass, since the call replaces them: going in they are
        // the frames offered and the room per channel, coming out the frames used and written.
        spx_uint32_t inLength = block,
                     outLength = static_cast<spx_uint32_t>(out.size() / p.channels);
        speex_resampler_process_interleaved_int(st, input.data() + at * p.channels, &inLength,
                                                out.data(), &outLength);
        outputs += outLength;
        at = at + 2 * block > input.size() / p.channels ? 0 : at + block;
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(outputs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    speex_resampler_destroy(st);
}

void Soxr(benchmark::State& state, Pair p)
{
    const std::vector<int16_t>& input = Input(p.in, p.channels);
    const uint32_t block = p.in / 100;
    std::vector<int16_t> out((block * p.out / p.in + 64) * p.channels);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_error_t error = nullptr;
    // The null quality and runtime settings select the library's defaults.
    soxr_t s = soxr_create(p.in, p.out, p.channels, &error, &io, nullptr, nullptr);
    size_t at = 0, outputs = 0;
    for (auto _ : state)
    {
        // The library may hold samples back and return them in a later call, so the output is
        // counted from what each call reports, not from the block size.
        size_t used = 0, made = 0;
        soxr_process(s, input.data() + at * p.channels, block, &used, out.data(),
                     out.size() / p.channels, &made);
        outputs += made;
        at = at + 2 * block > input.size() / p.channels ? 0 : at + block;
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(outputs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    soxr_delete(s);
}

// The template argument picks the variant, so each registered benchmark runs one of them. Scaling
// is done in place, and each pass works on the result of the pass before.
template <bool Sse2> void Volume(benchmark::State& state)
{
    // 20 ms of 48 kHz stereo are 960 frames, or 1920 samples.
    std::vector<int16_t> samples = Speechlike(48000, 2, 0.02);
    for (auto _ : state)
    {
        if (Sse2)
            QelVolumeAdjustAmplitude_SSE2_(samples.data(), samples.data(),
                                           static_cast<uint32_t>(samples.size()), 97);
        else
            QelVolumeAdjustAmplitude_C_(samples.data(), samples.data(),
                                        static_cast<uint32_t>(samples.size()), 97);
        benchmark::DoNotOptimize(samples.data());
    }
    // Each sample of both channels counts here, unlike the resamplers, which count frames.
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samples.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Keeps the best figure of each benchmark over the interleaved rounds, and
// every figure for the medians.
class Collector : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> best;
    std::map<std::string, std::vector<double>> all;
    // An unknown name, as when a filter left the benchmark out, gives 0 instead of failing.
    double Median(const std::string& name)
    {
        std::vector<double> v = all[name];
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        // Five rounds take the sorted value at index 2; four would average those at 1 and 2.
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
        {
            // Looks for the prefix, so that ns_per_sample and ns_per_call are both found; runs
            // without such a counter are printed but not collected.
            auto it = r.counters.begin();
            while (it != r.counters.end() && it->first.rfind("ns_per_", 0) != 0)
                ++it;
            if (it == r.counters.end())
                continue;
            const double ns = it->second.value * 1e9;
            // The name is the same in each round, which is what gathers the rounds under one key.
            const std::string name = r.benchmark_name();
            all[name].push_back(ns);
            // The count is tested first because best[name] would create a 0 that no figure could
            // beat.
            if (!best.count(name) || ns < best[name])
                best[name] = ns;
        }
    }
};

} // namespace

// Registers everything, lets the library run it with the collector listening, then prints the
// ratios. The names looked up at the end must match the registered ones letter for letter.
int main(int argc, char** argv)
{
    const struct
    {
        const char* label;
        Pair pair;
    } pairs[] = {{"mono 16k->48k", {16000, 48000, 1}},     {"mono 48k->16k", {48000, 16000, 1}},
                 {"mono 44.1k->48k", {44100, 48000, 1}},   {"stereo 48k->16k", {48000, 16000, 2}},
                 {"stereo 44.1k->48k", {44100, 48000, 2}}, {"5.1 48k->16k", {48000, 16000, 6}}};
    // The whole set is registered five times over instead of asking for repetitions, so the
    // contenders alternate and a slow spell of the machine does not fall on one of them alone.
    for (int round = 0; round < 5; ++round)
    {
        for (const auto& p : pairs)
        {
            benchmark::RegisterBenchmark((std::string("ours ") + p.label).c_str(), Ours, p.pair);
            benchmark::RegisterBenchmark((std::string("speex ") + p.label).c_str(), Speex, p.pair);
            benchmark::RegisterBenchmark((std::string("soxr ") + p.label).c_str(), Soxr, p.pair);
        }
        benchmark::RegisterBenchmark("volume sse2", Volume<true>);
        benchmark::RegisterBenchmark("volume plain", Volume<false>);
        QelAudioProcessingBenchRegister();
    }
    // Takes the library's own options, such as a filter, out of the arguments before the run.
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printf("\nns per output sample (median of 5 interleaved rounds; 10 ms blocks of 60 s of "
           "speech):\n");
    for (const auto& p : pairs)
    {
        const double ours = collector.Median(std::string("ours ") + p.label);
        const double speex = collector.Median(std::string("speex ") + p.label);
        const double soxr = collector.Median(std::string("soxr ") + p.label);
        printf("%-18s ours %.2f  speex(q%d) %.2f  soxr %.2f  ours/speex %.2f  ours/soxr %.2f\n",
               p.label, ours, SPEEX_RESAMPLER_QUALITY_DEFAULT, speex, soxr, ours / speex,
               ours / soxr);
    }
    // Volume uses the lowest figure of the rounds, while the resamplers above use the median.
    const double sse2 = collector.best["volume sse2"], plain = collector.best["volume plain"];
    printf("volume scaling: sse2 %.3f  plain %.3f  sse2/plain %.2f\n", sse2, plain, sse2 / plain);
    QelAudioProcessingBenchReport(collector.best);
    benchmark::Shutdown();
    return 0;
}
