// The microphone chain per 40 ms packet at 32 kHz (voice detection, noise
// suppression, gain control, noise attenuation, energy; echo suppressor
// off, so that the noise suppressor runs) against speexdsp's preprocessor
// (denoise, AGC and VAD on) over the same packets.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

constexpr uint32_t kRate = 32000;
// 32000 * 40 / 1000 = 1280 mono samples in a packet.
constexpr uint32_t kPacket = kRate * 40 / 1000;

// Ten seconds of a voiced-like signal (a gliding harmonic series switching
// on and off every 700 ms) over steady noise.
const std::vector<int16_t>& Signal()
{
    // Built on the first call and kept, so both benchmarks read the same samples and the synthesis
    // stays outside their timed loops.
    static std::vector<int16_t> s;
    if (!s.empty())
        return s;
    // The fixed seed gives the same noise in each run, which keeps results comparable.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 300);
    s.resize(kRate * 10);
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i)
    {
        const double t = static_cast<double>(i) / kRate;
        // Summing the phase step by step keeps the wave continuous while the pitch glides between
        // 110 and 170 Hz.
        phase += 2 * M_PI * (140 + 30 * std::sin(2 * M_PI * 0.5 * t)) / kRate;
        double voice = 0;
        for (int h = 1; h <= 8; ++h)
            voice += std::sin(h * phase) / h;
        // At t = 0.5 s the quotient truncates to 0 and the voice is on; at 0.8 s it is 1 and only
        // noise is left.
        const bool on = static_cast<int>(t / 0.7) % 2 == 0;
        // The eight harmonics sum to less than 2.72, so the voice stays below 10900 and leaves the
        // noise ample room within 16 bits.
        s[i] = static_cast<int16_t>(std::lround((on ? 4000 * voice : 0) + noise(random)));
    }
    return s;
}

void BM_MicrophoneChain40ms32k(benchmark::State& state)
{
    QelLogInitialize();
    QelAppFrameworkLogInit();
    QelAudioCommonInitialize();
    QelAudioCapturerInitialize();
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelString name, id, maker;
    QelStringConstructCStr(&name, "Microphone", a);
    QelStringConstructCStr(&id, "1", a);
    QelStringConstructCStr(&maker, "Bench", a);
    // Raw memory with an explicit constructor, matched below by the destructor and then free.
    auto* mic = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    QelAudioCapturerConstruct(mic, &name, &id, &maker, nullptr, false, false, a);
    QelAppCapturer c;
    QelAppCapturerConstruct(&c, 16, 9, 124416000, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                            a);
    QelAppCapturerSetMic(&c, mic, false); // 32 kHz, 40 ms packets
    QelAudioOldAgcEnable(c.gainControl);
    // Running and shared, muted: the whole chain without the hand-off.
    c.audioState = 2;
    c.audioShareState = 2;
    c.muted = 1;
    auto* source = static_cast<QelAppCapturerAudioSource*>(QelAudioCapturerGetUserData(mic));

    const std::vector<int16_t>& input = Signal();
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, kRate, 1, a);
    QelPcmFrameSetSamples(&pcm, kPacket, input.data());
    QelAudioFrame frame;
    QelAudioFrameConstruct(&frame, &pcm, 0, 0, a);
    // Taken from the audio frame and not from pcm, so that each packet is written into the buffer
    // the chain is given.
    int16_t* samples =
        QelPcmFrameGetSamples(static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&frame)));
    size_t at = 0;
    for (auto _ : state)
    {
        // Refilled in each pass, so the chain gets fresh input whatever it did to the buffer
        // before. The copy is timed here and in the speexdsp loop alike.
        std::copy(input.begin() + at, input.begin() + at + kPacket, samples);
        // Goes back to 0 when no full packet would follow: after offset 318720, the last of the
        // 250 packets, 318720 + 2560 exceeds 320000.
        at = at + 2 * kPacket > input.size() ? 0 : at + kPacket;
        ProcessAudioSample(mic, &frame, source);
        benchmark::DoNotOptimize(samples[0]);
    }
    // Reported so a reader can see that the intended chain was measured: ns_ran must be 1, and aes
    // must be 0 for the echo suppressor to be off.
    state.counters["ns_ran"] = c.noiseSuppressor != nullptr && c.noiseSuppressor->ringCounter > 0;
    state.counters["aes"] = c.echoSuppressor != nullptr;
    QelAudioFrameDestruct(&frame);
    QelPcmFrameDestruct(&pcm);
    c.audioState = 0;
    c.audioShareState = 0;
    // The capturer goes first, while the microphone it was given still exists.
    QelAppCapturerDestruct(&c);
    QelAudioCapturerDestruct(mic);
    std::free(mic);
    QelStringDestruct(&name);
    QelStringDestruct(&id);
    QelStringDestruct(&maker);
}
BENCHMARK(BM_MicrophoneChain40ms32k);

void BM_SpeexPreprocess40ms32k(benchmark::State& state)
{
    const std::vector<int16_t>& input = Signal();
    SpeexPreprocessState* st = speex_preprocess_state_init(kPacket, kRate);
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
    // speexdsp processes the packet in place, so it works on a copy and the shared signal stays
    // intact.
    std::vector<int16_t> frame(kPacket);
    size_t at = 0;
    for (auto _ : state)
    {
        std::copy(input.begin() + at, input.begin() + at + kPacket, frame.begin());
        // The same stepping as in the chain benchmark, so both go through the same packets in the
        // same order.
        at = at + 2 * kPacket > input.size() ? 0 : at + kPacket;
        benchmark::DoNotOptimize(speex_preprocess_run(st, frame.data()));
    }
    speex_preprocess_state_destroy(st);
}
BENCHMARK(BM_SpeexPreprocess40ms32k);

} // namespace
