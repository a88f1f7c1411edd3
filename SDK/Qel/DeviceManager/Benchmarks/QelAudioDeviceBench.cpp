// The two real-time paths of the device objects: one 20 ms microphone
// packet (48 kHz stereo delivered, 16 kHz mono packets) and one 10 ms
// speaker block mixed from 8 streams (48 kHz stereo). The devices run on the
// virtual sound layer; the benchmark calls the paths the back end calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "QelAudioCapturer.h"
#include "QelAudioPlaybackDevice.h"
#include "QelAudioPlaybackStream.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"

namespace
{

std::vector<int16_t> Tone(size_t frames, uint32_t channels, uint32_t rate)
{
    // The samples are interleaved, so 960 frames of 2 channels take 1920 values, and both channels
    // of a frame hold the same one.
    std::vector<int16_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            v[i * channels + c] =
                int16_t(std::lround(8000 * std::sin(2 * M_PI * 440.0 * i / rate)));
    return v;
}

// Identity strings of a benchmark device.
struct Names
{
    QelString name, id, maker;
    Names(const char* n, const char* i)
    {
        QelAllocator* a = QelMallocAllocatorGetDefault();
        QelStringConstructCStr(&name, n, a);
        QelStringConstructCStr(&id, i, a);
        QelStringConstructCStr(&maker, "Bench", a);
    }
    // A benchmark declares Names after Setup, so these strings are released before the modules are
    // uninitialized.
    ~Names()
    {
        QelStringDestruct(&name);
        QelStringDestruct(&id);
        QelStringDestruct(&maker);
    }
};

// Holds the modules and both virtual devices for one benchmark. It has to be the first local
// there, so that its destructor runs after everything that uses the modules.
struct Setup
{
    Setup()
    {
        QelAudioCommonInitialize();
        QelAudioCapturerInitialize();
        QelAudioPlaybackDeviceInitialize();
        QelAudioPlaybackStreamInitialize();
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        // The id 7 is the one the capturer benchmark passes as the text "7"; the speaker's 9 pairs
        // with "9" in the same way. Change them together.
        QelAudioVirtualDevice mic = {7, "Mic", "Bench", true, false, 48000, 0, 2, 960, false};
        QelAudioVirtualDevice speaker = {9,     "Speaker", "Bench", false, true,
                                         48000, 0,         2,       480,   false};
        QelAudioVirtualAddDevice(&mic);
        QelAudioVirtualAddDevice(&speaker);
    }
    // Drops the virtual devices, then uninitializes the modules in the reverse of the order they
    // were initialized.
    ~Setup()
    {
        QelAudioVirtualReset();
        QelAudioPlaybackStreamUninitialize();
        QelAudioPlaybackDeviceUninitialize();
        QelAudioCapturerUninitialize();
        QelAudioCommonUninitialize();
    }
};

void Discard(QelAudioCapturer*, QelAudioFrame* frame, void*)
{
    // Consuming the energy keeps the compiler from dropping its computation.
    benchmark::DoNotOptimize(QelAudioFrameGetEnergy(frame));
}

void BM_CapturerPacket20ms(benchmark::State& state)
{
    Setup setup;
    Names names("Mic", "7");
    // new only provides the storage here; Construct and Destruct do the set-up and release, so
    // Destruct has to run before delete.
    auto* c = new QelAudioCapturer;
    QelAudioCapturerConstruct(c, &names.name, &names.id, &names.maker, nullptr, false, false,
                              QelMallocAllocatorGetDefault());
    QelAudioCapturerStart(c, Discard, 16000, 1, 16, 20, nullptr);
    // 960 frames at 48 kHz are 20 ms, so each timed call brings the audio of one packet: 1920
    // samples in, 320 out at 16 kHz mono. The count passed on is in samples, not frames.
    const std::vector<int16_t> block = Tone(960, 2, 48000);
    for (auto _ : state)
        QelAudioCapturerAddSamples(c, block.data(), uint32_t(block.size()), 0);
    QelAudioCapturerDestruct(c);
    delete c;
}
BENCHMARK(BM_CapturerPacket20ms);

void BM_SpeakerBlock10msEightStreams(benchmark::State& state)
{
    Setup setup;
    Names names("Speaker", "9");
    QelAllocator* a = QelMallocAllocatorGetDefault();
    auto* d = new QelAudioPlaybackDevice;
    QelAudioPlaybackDeviceConstruct(d, &names.name, &names.id, &names.maker, nullptr, false, a);
    QelAudioPlaybackDeviceStart(d, 48000, 2, 16, nullptr);
    std::vector<QelAudioPlaybackStream*> streams;
    for (int i = 0; i < 8; ++i)
    {
        streams.push_back(QelAudioPlaybackDeviceAddStream(d, nullptr));
        QelAudioPlaybackStreamStart(streams.back());
        QelAudioPlaybackStreamSetVolume(streams.back(), 30);
    }
    const std::vector<int16_t> tone = Tone(480, 2, 48000);
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 48000, 2, a);
    std::vector<int16_t> out(960);
    int64_t elapsed = 0;
    for (auto _ : state)
    {
        // Feeding the streams stays outside the measurement; only the mixing call is timed.
        state.PauseTiming();
        for (QelAudioPlaybackStream* s : streams)
        {
            // Each stream gets 960 samples per iteration, as many as the device is then asked for,
            // so input and output stay in step.
            QelPcmFrameSetSamples(&pcm, 960, tone.data());
            QelAudioFrame f;
            QelAudioFrameConstruct(&f, &pcm, elapsed, 0, a);
            QelAudioPlaybackStreamPlayAudioFrame(s, &f);
            QelAudioFrameDestruct(&f);
        }
        // The frame time is in nanoseconds: 10 ms per block.
        elapsed += 10000000;
        state.ResumeTiming();
        QelAudioPlaybackDeviceGetSamples(d, out.data(), 960);
        benchmark::DoNotOptimize(out.data());
    }
    QelPcmFrameDestruct(&pcm);
    // The device stops before its streams are removed, and both happen before it is destructed.
    QelAudioPlaybackDeviceStop(d);
    QelAudioPlaybackDeviceRemoveAllStreams(d);
    QelAudioPlaybackDeviceDestruct(d);
    delete d;
}
BENCHMARK(BM_SpeakerBlock10msEightStreams);

} // namespace
