// The shared voice-processing unit on a private PulseAudio server, with an
// echo path of two null sinks: what the unit plays into the "speaker" sink
// is looped back into the "echo" sink, whose monitor is the microphone the
// echo canceller records. sox's pink noise played through the unit must
// come back in the microphone's packets at least 15 dB lower with echo
// cancellation on than with it bypassed.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/Tests/QelPulseTestServer.h"
#include "Platform/MainLoop/QelMainLoop.h"
#include "QelAudioApple.h"
#include "QelDeviceTestSupport.h"

namespace
{

std::vector<int16_t> g_noise;
std::atomic<size_t> g_noisePosition{0};

void PlayNoise(QelAudioPlaybackDevice*, QelPcmFrame* frame, void*)
{
    int16_t* s = QelPcmFrameGetSamples(frame);
    const uint32_t n = QelPcmFrameGetNumberOfSamples(frame);
    for (uint32_t i = 0; i < n; ++i)
        s[i] = g_noise[g_noisePosition++ % g_noise.size()];
}

struct Recording
{
    std::mutex mutex;
    std::vector<int16_t> samples;
    static void OnPacket(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        auto* self = static_cast<Recording*>(data);
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->samples.insert(self->samples.end(), s, s + QelPcmFrameGetNumberOfSamples(pcm));
    }
    // Waits (at most 15 s) until packets carry the loud echo again: switching
    // the canceller loads the server's module anew, which takes seconds on a
    // loaded machine.
    bool WaitForEcho()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline)
            if (LevelOver(200) > -40.0)
                return true;
        return false;
    }
    // Level (dB full scale) of what arrives in the next `ms` milliseconds.
    double LevelOver(int ms)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            samples.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard<std::mutex> lock(mutex);
        double sum = 1e-9;
        for (int16_t v : samples)
            sum += double(v) * v;
        return samples.empty() ? -200 : 10 * std::log10(sum / samples.size() / (32768.0 * 32768.0));
    }
};

uint32_t SinkId(const char* description)
{
    QelAudioDeviceEntry entries[8];
    size_t count = 0;
    if (!QelAudioGetOps()->listDevices(QEL_AUDIO_OUTPUT, entries, 8, &count))
        return 0;
    for (size_t i = 0; i < std::min<size_t>(count, 8); ++i)
        if (std::string(entries[i].name) == description)
            return entries[i].id;
    return 0;
}

TEST(QelAudioApplePulseTest, EchoCancellationRemovesThePlayedNoise)
{
    QelPulseTestServer server;
    ASSERT_TRUE(server.Start({
        "module-null-sink sink_name=speaker rate=32000 channels=1 "
        "sink_properties=device.description=Speaker",
        "module-null-sink sink_name=echo rate=32000 channels=1 "
        "sink_properties=device.description=Echo",
        "module-loopback source=speaker.monitor sink=echo source_dont_move=1 sink_dont_move=1 "
        "latency_msec=20",
    }));
    QelPulseShell("pactl set-default-sink speaker; pactl set-default-source echo.monitor");
    const std::string raw = (server.Folder() / "pink.raw").string();
    QelPulseShell("sox -n -r 32000 -c 1 -b 16 -e signed -t raw " + raw +
                  " synth 4 pinknoise vol 0.3");
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    g_noise.assign(reinterpret_cast<const int16_t*>(bytes.data()),
                   reinterpret_cast<const int16_t*>(bytes.data()) + bytes.size() / 2);
    ASSERT_GT(g_noise.size(), 32000u) << "sox made no noise";

    ASSERT_TRUE(QelAudioCommonInitialize());
    QelAudioInitialize(&kQelAudioLinuxOps);
    ASSERT_TRUE(QelAudioCapturerInitialize());
    ASSERT_TRUE(QelAudioPlaybackDeviceInitialize());
    QelMainLoop loop;
    ASSERT_TRUE(QelMainLoopConstruct(&loop, nullptr, nullptr));
    QelMainLoopSetMain(&loop);
    std::thread mainThread([&] { QelMainLoopRun(&loop); });
    {
        const std::string speakerId = std::to_string(SinkId("Speaker"));
        QelTestString name("Speaker"), id(speakerId.c_str()), maker("Test");
        auto* speaker =
            static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
        ASSERT_TRUE(QelAudioPlaybackDeviceConstruct(speaker, name.get(), id.get(), maker.get(),
                                                    nullptr, false,
                                                    QelMallocAllocatorGetDefault()));
        QelAudioPlaybackDeviceRegisterMixedSamplesCallback(speaker, &PlayNoise);
        // The echo sink's monitor is no listed microphone: the unit records
        // the system's default source.
        QelTestString micName("Microphone"), micId("0");
        auto* mic = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
        Recording recording;
        ASSERT_TRUE(QelAudioCapturerConstruct(mic, micName.get(), micId.get(), maker.get(), nullptr,
                                              false, true, QelMallocAllocatorGetDefault()));
        ASSERT_TRUE(QelAudioPlaybackDeviceStart(speaker, 32000, 1, 16, nullptr));
        ASSERT_TRUE(QelAudioCapturerStart(mic, &Recording::OnPacket, 32000, 1, 16, 20, &recording));

        // The canceller needs a few seconds of packets to converge.
        const auto firstPacket = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (recording.LevelOver(100) <= -200 && std::chrono::steady_clock::now() < firstPacket)
        {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const double cancelled = recording.LevelOver(1000);
        // Failures below still stop the devices and the loop: the test must
        // end, not hang on its threads.
        EXPECT_GT(cancelled, -200.0) << "no packets with the canceller on";
        EXPECT_TRUE(QelAudioCapturerSetVoiceProcessing(mic, false));
        EXPECT_TRUE(recording.WaitForEcho()) << "no echo came back once bypassed";
        const double bypassed = recording.LevelOver(1000);
        EXPECT_GT(bypassed, -40.0) << "no echo came back";
        EXPECT_GE(bypassed - cancelled, 15.0)
            << "cancelled " << cancelled << " dBFS, bypassed " << bypassed << " dBFS";

        QelAudioCapturerStop(mic);
        QelAudioPlaybackDeviceStop(speaker);
        QelAudioCapturerDestruct(mic);
        QelAudioPlaybackDeviceDestruct(speaker);
        std::free(mic);
        std::free(speaker);
    }
    QelMainLoopStop(&loop);
    mainThread.join();
    QelMainLoopSetMain(nullptr);
    QelMainLoopDestruct(&loop);
    QelAudioPlaybackDeviceUninitialize();
    QelAudioCapturerUninitialize();
    QelAudioInitialize(nullptr);
    QelAudioCommonUninitialize();
}

} // namespace
