// The two callbacks of the shared voice-processing unit, one 10 ms slice
// each at the unit's 32000 Hz mono: the render callback pulling a speaker
// block, and the input callback taking the recording through the audio
// buffer into 20 ms microphone packets. The unit is the virtual one; the
// benchmark calls the callbacks as its thread does.
#include <benchmark/benchmark.h>

#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "QelAudioApple.h"
#include "QelAudioCapturer.h"
#include "QelAudioPlaybackDevice.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"

namespace
{

constexpr uint32_t kSliceFrames = 320;

struct Text
{
    QelString s;
    explicit Text(const char* t) { QelStringConstructCStr(&s, t, QelMallocAllocatorGetDefault()); }
    ~Text() { QelStringDestruct(&s); }
};

void Discard(QelAudioCapturer*, QelAudioFrame* frame, void*)
{
    benchmark::DoNotOptimize(QelAudioFrameGetEnergy(frame));
}

// A speaker and a microphone attached to the unit on the virtual layer.
struct Unit
{
    QelAudioPlaybackDevice speaker;
    QelAudioCapturer mic;
    QelAudioApple* apple;
    Unit()
    {
        QelAudioCommonInitialize();
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelAudioVirtualSetVoiceProcessing(true);
        QelAudioVirtualDevice in = {1, "Mic", "Bench", true, false, 48000, 0, 1, 480, false};
        QelAudioVirtualDevice out = {2, "Speaker", "Bench", false, true, 48000, 0, 2, 480, false};
        QelAudioVirtualAddDevice(&in);
        QelAudioVirtualAddDevice(&out);
        QelAudioVirtualVoiceUnitSetNearEnd(0.25f);
        QelAudioCapturerInitialize();
        QelAudioPlaybackDeviceInitialize();
        Text speakerName("Speaker"), speakerId("2"), micName("Mic"), micId("1"), maker("Bench");
        QelAllocator* a = QelMallocAllocatorGetDefault();
        QelAudioPlaybackDeviceConstruct(&speaker, &speakerName.s, &speakerId.s, &maker.s, nullptr,
                                        false, a);
        QelAudioCapturerConstruct(&mic, &micName.s, &micId.s, &maker.s, nullptr, false, true, a);
        QelAudioPlaybackDeviceStart(&speaker, 32000, 1, 16, nullptr);
        QelAudioCapturerStart(&mic, Discard, 32000, 1, 16, 20, nullptr);
        apple = QelAudioAppleGetInternal();
    }
    ~Unit()
    {
        QelAudioCapturerDestruct(&mic);
        QelAudioPlaybackDeviceDestruct(&speaker);
        QelAudioPlaybackDeviceUninitialize();
        QelAudioCapturerUninitialize();
        QelAudioVirtualReset();
        QelAudioInitialize(nullptr);
        QelAudioCommonUninitialize();
    }
};

void BM_VoiceUnitRenderSlice10ms(benchmark::State& state)
{
    Unit unit;
    std::vector<float> out(kSliceFrames);
    QelAudioVoiceBuffer buffer = {1, uint32_t(out.size() * sizeof(float)), out.data()};
    QelAudioVoiceBufferList list = {1, &buffer};
    for (auto _ : state)
        QelAudioAppleRenderCallback(unit.apple, kSliceFrames, &list);
}
BENCHMARK(BM_VoiceUnitRenderSlice10ms);

void BM_VoiceUnitInputSlice10ms(benchmark::State& state)
{
    Unit unit;
    for (auto _ : state)
        QelAudioAppleInputCallback(unit.apple, 0, QEL_AUDIO_VOICE_BUS_INPUT, kSliceFrames);
}
BENCHMARK(BM_VoiceUnitInputSlice10ms);

} // namespace
