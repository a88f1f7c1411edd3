// The shared voice-processing unit on the virtual sound layer: speakers and
// microphones attached and detached through the main loop (run on a thread
// of its own, as the host runs it), the unit's set-up and instance rules,
// its two callbacks, and the adapters' formats.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/MainLoop/QelMainLoop.h"
#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "QelAudioApple.h"
#include "QelDeviceTestSupport.h"

namespace
{

constexpr uint32_t kMic = 1, kSpeaker = 2, kMic2 = 3, kSpeaker2 = 4;
constexpr uint32_t kSliceSamples = 320; // 10 ms at the unit's 32000 Hz

struct Mic
{
    QelAudioCapturer* c;
    std::vector<std::vector<int16_t>> packets;
    explicit Mic(uint32_t deviceId, const char* name = "Virtual microphone")
    {
        c = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
        const std::string idText = std::to_string(deviceId);
        QelTestString n(name), id(idText.c_str()), maker("Test");
        EXPECT_TRUE(QelAudioCapturerConstruct(c, n.get(), id.get(), maker.get(), this, false, true,
                                              QelMallocAllocatorGetDefault()));
    }
    ~Mic()
    {
        QelAudioCapturerDestruct(c);
        std::free(c);
    }
    bool Start(uint32_t rate = 32000, uint32_t interval = 20)
    {
        return QelAudioCapturerStart(c, &OnPacket, rate, 1, 16, interval, this);
    }
    static void OnPacket(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        static_cast<Mic*>(data)->packets.emplace_back(s, s + QelPcmFrameGetNumberOfSamples(pcm));
    }
};

// A speaker whose mixed block is rewritten to a constant level.
struct Speaker
{
    QelAudioPlaybackDevice* d;
    static inline int16_t level = 0;
    explicit Speaker(uint32_t deviceId, const char* name = "Virtual speaker")
    {
        d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
        const std::string idText = std::to_string(deviceId);
        QelTestString n(name), id(idText.c_str()), maker("Test");
        EXPECT_TRUE(QelAudioPlaybackDeviceConstruct(d, n.get(), id.get(), maker.get(), nullptr,
                                                    false, QelMallocAllocatorGetDefault()));
        QelAudioPlaybackDeviceRegisterMixedSamplesCallback(d, &Fill);
    }
    ~Speaker()
    {
        QelAudioPlaybackDeviceDestruct(d);
        std::free(d);
    }
    bool Start() { return QelAudioPlaybackDeviceStart(d, 16000, 1, 16, nullptr); }
    static void Fill(QelAudioPlaybackDevice*, QelPcmFrame* frame, void*)
    {
        int16_t* s = QelPcmFrameGetSamples(frame);
        std::fill(s, s + QelPcmFrameGetNumberOfSamples(frame), level);
    }
};

std::vector<float> Played()
{
    std::vector<float> out(1 << 20);
    out.resize(QelAudioVirtualVoiceUnitCopyPlayed(out.data(), out.size()));
    return out;
}

class QelAudioAppleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelAudioCommonInitialize());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelAudioVirtualSetVoiceProcessing(true);
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
        QelAddVirtualAudioDevice(kMic, "Virtual microphone", true, false, 48000, 1, 480);
        QelAddVirtualAudioDevice(kSpeaker, "Virtual speaker", false, true, 48000, 2, 480);
        QelAddVirtualAudioDevice(kMic2, "Second microphone", true, false, 48000, 1, 480);
        QelAddVirtualAudioDevice(kSpeaker2, "Second speaker", false, true, 48000, 2, 480);
        ASSERT_TRUE(QelAudioCapturerInitialize());
        ASSERT_TRUE(QelAudioPlaybackDeviceInitialize());
        ASSERT_TRUE(QelAudioPlaybackStreamInitialize());
        apple = QelAudioAppleGetInternal();
        ASSERT_NE(apple, nullptr);
        ASSERT_TRUE(QelMainLoopConstruct(&loop, nullptr, nullptr));
        QelMainLoopSetMain(&loop);
        mainThread = std::thread([this] { QelMainLoopRun(&loop); });
        Speaker::level = 0;
    }
    void TearDown() override
    {
        QelMainLoopStop(&loop);
        mainThread.join();
        QelMainLoopSetMain(nullptr);
        QelMainLoopDestruct(&loop);
        QelAudioPlaybackStreamUninitialize();
        QelAudioPlaybackDeviceUninitialize();
        QelAudioCapturerUninitialize();
        QelAudioVirtualReset();
        QelTimeClearManualMonotonicTimeForTesting();
        QelAudioInitialize(nullptr);
        QelAudioCommonUninitialize();
    }
    static void Run(uint32_t slices) { QelAudioVirtualVoiceUnitRun(slices * QelTimeMsecs(10)); }

    QelAudioApple* apple = nullptr;
    QelMainLoop loop;
    std::thread mainThread;
};

// Speaker first, then the microphone: the stopped unit is set up again with
// both and no instance is added; both devices run at the unit's format.
TEST_F(QelAudioAppleTest, MicrophoneAfterSpeakerReusesTheRetainedUnit)
{
    QelDeviceLogCapture log({"QelAudioApple"});
    Speaker speaker(kSpeaker);
    Mic mic(kMic);
    EXPECT_EQ(mic.c->sampleRate, 16000u);
    EXPECT_EQ(mic.c->channels, 1u);
    ASSERT_TRUE(speaker.Start());
    EXPECT_EQ(QelAudioPlaybackDeviceGetSamplingRate(speaker.d), 32000u);
    EXPECT_EQ(QelAudioPlaybackDeviceGetNumberOfChannel(speaker.d), 1u);
    EXPECT_EQ(QelAudioVirtualVoiceUnitDevice(QEL_AUDIO_VOICE_BUS_OUTPUT), kSpeaker);
    ASSERT_TRUE(mic.Start(16000));
    EXPECT_EQ(mic.c->actualSampleRate, 32000u);
    EXPECT_EQ(mic.c->actualChannels, 1u);
    EXPECT_EQ(QelAudioVirtualVoiceUnitCreated(), 1u);
    EXPECT_EQ(QelAudioVirtualVoiceUnitLive(), 1u);
    EXPECT_TRUE(QelAudioVirtualVoiceUnitRunning());
    EXPECT_EQ(QelAudioVirtualVoiceUnitDevice(QEL_AUDIO_VOICE_BUS_INPUT), kMic);
    EXPECT_TRUE(log.Contains("has been retained"));
    EXPECT_TRUE(log.Contains("is being reused"));
    // Started with both switches on: echo cancellation and gain control.
    bool on = false;
    EXPECT_TRUE(QelAudioCapturerGetVoiceProcessing(mic.c, &on));
    EXPECT_TRUE(on);
    EXPECT_TRUE(QelAudioCapturerGetAutoGain(mic.c, &on));
    EXPECT_TRUE(on);
    // A 16000 Hz microphone still gets 16000 Hz packets of its interval.
    Run(10);
    ASSERT_GE(mic.packets.size(), 4u);
    for (const std::vector<int16_t>& p : mic.packets)
        EXPECT_EQ(p.size(), 320u);

    // The microphone leaves, the speaker keeps the unit running.
    QelAudioCapturerStop(mic.c);
    EXPECT_TRUE(QelAudioVirtualVoiceUnitRunning());
    EXPECT_FALSE(apple->sampleAudioBufferBuilt);
    const size_t before = Played().size();
    Run(2);
    EXPECT_EQ(Played().size(), before + 2 * kSliceSamples);
    QelAudioPlaybackDeviceStop(speaker.d);
    EXPECT_FALSE(QelAudioVirtualVoiceUnitRunning());
    EXPECT_EQ(QelAudioVirtualVoiceUnitLive(), 0u);
}

// A second device of a kind is refused with its text; the first keeps
// running, and detaching the refused one changes nothing.
TEST_F(QelAudioAppleTest, SecondDeviceOfAKindIsRefused)
{
    QelDeviceLogCapture log({"QelAudioApple", "QelAudioCapturer", "QelAudioPlaybackDevice"});
    Speaker speaker(kSpeaker), speaker2(kSpeaker2, "Second speaker");
    Mic mic(kMic), mic2(kMic2, "Second microphone");
    ASSERT_TRUE(speaker.Start());
    ASSERT_TRUE(mic.Start());
    EXPECT_FALSE(speaker2.Start());
    EXPECT_FALSE(mic2.Start());
    for (const char* text :
         {"ERROR Only one playback device can run at a time",
          "ERROR Only one capturer can run at a time",
          "Failed to start audio playback device Second speaker (4): OS specific failure.",
          "Failed to start audio capturer Second microphone (3): OS specific failure."})
        EXPECT_TRUE(log.Contains(text)) << text;
    EXPECT_EQ(apple->playbackDevice.load(), speaker.d);
    EXPECT_EQ(apple->capturer.load(), mic.c);
    EXPECT_TRUE(QelAudioApplePlaybackDeviceStop(apple, speaker2.d));
    EXPECT_TRUE(QelAudioAppleCapturerStop(apple, mic2.c));
    EXPECT_EQ(apple->playbackDevice.load(), speaker.d);
    EXPECT_EQ(apple->capturer.load(), mic.c);
    Speaker::level = 16384;
    Run(3);
    EXPECT_EQ(mic.packets.size(), 1u);
    EXPECT_EQ(Played().back(), 0.5f);
    QelAudioCapturerStop(mic.c);
    QelAudioPlaybackDeviceStop(speaker.d);
}

// A host stops the library after its main loop has ended: devices then
// stop on the calling thread and leave the unit, so destroying a speaker
// leaves nothing of it attached (the next device's stop compared itself
// with the freed one) and the unit stops.
TEST_F(QelAudioAppleTest, DevicesStopAndLeaveTheUnitAfterTheMainLoopEnded)
{
    auto speaker = std::make_unique<Speaker>(kSpeaker);
    Mic mic(kMic);
    ASSERT_TRUE(speaker->Start());
    ASSERT_TRUE(mic.Start());
    QelMainLoopStop(&loop);
    mainThread.join();
    speaker.reset();
    EXPECT_EQ(apple->playbackDevice.load(), nullptr);
    EXPECT_TRUE(QelAudioVirtualVoiceUnitRunning());
    QelAudioCapturerStop(mic.c);
    EXPECT_EQ(apple->capturer.load(), nullptr);
    EXPECT_FALSE(QelAudioVirtualVoiceUnitRunning());
    mainThread = std::thread([] {});
}

// Sample conversion both ways, with the microphone's full scale saturated,
// and the packets the unit hands over: one interval (640 samples at 32000
// Hz for 20 ms) after every second 10 ms slice.
TEST_F(QelAudioAppleTest, ConvertsSamplesAndDeliversWholePackets)
{
    Speaker speaker(kSpeaker);
    Mic mic(kMic);
    Speaker::level = 16384;
    ASSERT_TRUE(speaker.Start());
    ASSERT_TRUE(mic.Start(32000, 20));
    Run(2);
    EXPECT_EQ(Played().back(), 0.5f);
    const struct
    {
        float level;
        int16_t sample;
    } cases[] = {{0.5f, 16384},   {-0.5f, -16384}, {0.99999f, 32767}, {1.0f, 32767},
                 {1.5f, 32767},   {-1.0f, -32768}, {-2.0f, -32768},   {0.00004f, 1},
                 {-0.00004f, -1}, {0.0f, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        QelAudioVirtualVoiceUnitSetNearEnd(c.level);
        mic.packets.clear();
        Run(1);
        EXPECT_TRUE(mic.packets.empty());
        Run(1);
        ASSERT_EQ(mic.packets.size(), 1u);
        ASSERT_EQ(mic.packets[0].size(), 640u);
        // The last samples of the packet lie past any smoothing at a step.
        EXPECT_EQ(mic.packets[0].back(), c.sample);
    }
    QelAudioCapturerStop(mic.c);
    QelAudioPlaybackDeviceStop(speaker.d);
}

// While a device's start/stop marker is raised the callbacks leave it
// alone; a detached speaker is heard as silence.
TEST_F(QelAudioAppleTest, CallbacksSkipMarkedDevicesAndPlaySilenceWithoutSpeaker)
{
    Speaker speaker(kSpeaker);
    Mic mic(kMic);
    Speaker::level = 16384;
    ASSERT_TRUE(speaker.Start());
    ASSERT_TRUE(mic.Start());
    speaker.d->startStopInProgress = 1;
    mic.c->startStopCount = 1;
    Run(4);
    EXPECT_EQ(Played().back(), 0.0f);
    EXPECT_TRUE(mic.packets.empty());
    speaker.d->startStopInProgress = 0;
    mic.c->startStopCount = 0;
    Run(2);
    EXPECT_EQ(Played().back(), 0.5f);
    EXPECT_EQ(mic.packets.size(), 1u);
    QelAudioPlaybackDeviceStop(speaker.d);
    EXPECT_TRUE(QelAudioVirtualVoiceUnitRunning());
    Run(1);
    const std::vector<float> played = Played();
    EXPECT_TRUE(
        std::all_of(played.end() - kSliceSamples, played.end(), [](float v) { return v == 0.0f; }));
    QelAudioCapturerStop(mic.c);
}

// Echo cancellation removes the played sound from the microphone signal;
// switched off (bypass), the echo comes through. Property operations on a
// microphone that is not started or not attached are refused.
TEST_F(QelAudioAppleTest, VoiceProcessingSwitchesTheEchoAndChecksTheMicrophone)
{
    QelDeviceLogCapture log({"QelAudioApple"});
    Speaker speaker(kSpeaker);
    Mic mic(kMic), other(kMic2, "Second microphone");
    EXPECT_FALSE(QelAudioAppleCapturerSetVoiceProcessing(apple, mic.c, true));
    EXPECT_TRUE(log.Contains("WARNING Voice Processing operations cannot be performed "
                             "until Audio Capturer is started"));
    Speaker::level = 16384;
    ASSERT_TRUE(speaker.Start());
    ASSERT_TRUE(mic.Start());
    Run(4);
    ASSERT_FALSE(mic.packets.empty());
    EXPECT_EQ(mic.packets.back().back(), 0);

    ASSERT_TRUE(QelAudioCapturerSetVoiceProcessing(mic.c, false));
    bool on = true;
    EXPECT_TRUE(QelAudioCapturerGetVoiceProcessing(mic.c, &on));
    EXPECT_FALSE(on);
    mic.packets.clear();
    Run(4);
    ASSERT_FALSE(mic.packets.empty());
    EXPECT_EQ(mic.packets.back().back(), 8192); // half of what was played
    bool settable = false;
    EXPECT_TRUE(QelAudioCapturerIsVoiceProcessingSettable(mic.c, &settable));
    EXPECT_TRUE(settable);

    other.c->started = true; // started elsewhere, not on the unit
    EXPECT_FALSE(QelAudioAppleCapturerSetVoiceProcessing(apple, other.c, true));
    other.c->started = false;
    EXPECT_TRUE(log.Contains("ERROR Capturer comparison failed"));
    QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY, 1);
    EXPECT_FALSE(QelAudioAppleCapturerSetAutoGain(apple, mic.c, false));
    EXPECT_TRUE(log.Contains("WARNING Failed to set AGC to OFF on Virtual microphone (1), "
                             "error -1"));
    QelAudioCapturerStop(mic.c);
    QelAudioPlaybackDeviceStop(speaker.d);
}

// Selecting a device fails once: the set-up tries again after 200 ms and
// succeeds. Failing twice fails the set-up, and the discarded instance is
// forgotten: neither disposed again nor reused.
TEST_F(QelAudioAppleTest, DeviceSelectionIsRetriedOnceAfter200Ms)
{
    QelDeviceLogCapture log({"QelAudioApple"});
    Speaker speaker(kSpeaker);
    QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_SELECT_DEVICE, 1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(speaker.Start());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(
        log.Contains("ERROR Failed to set current capture device to Virtual microphone (id 1)"));
    EXPECT_TRUE(log.Contains("INFO capture device set to 1 (Virtual microphone)"));
    QelAudioPlaybackDeviceStop(speaker.d);

    // The reused instance fails its set-up: it is dropped from the records.
    Mic mic(kMic);
    ASSERT_TRUE(speaker.Start());
    ASSERT_TRUE(mic.Start());
    QelAudioCapturerStop(mic.c);
    const uint32_t created = QelAudioVirtualVoiceUnitCreated();
    QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_SELECT_DEVICE, 2);
    EXPECT_FALSE(mic.Start());
    EXPECT_EQ(apple->retainedAudioUnit, nullptr);
    EXPECT_EQ(apple->componentInstanceCount, 0);
    EXPECT_EQ(QelAudioVirtualVoiceUnitLive(), 0u);
    // The speaker stays attached; the next attach sets up a fresh unit.
    EXPECT_EQ(apple->playbackDevice.load(), speaker.d);
    ASSERT_TRUE(mic.Start());
    EXPECT_EQ(QelAudioVirtualVoiceUnitCreated(), created + 1);
    QelAudioCapturerStop(mic.c);
    QelAudioPlaybackDeviceStop(speaker.d);
    EXPECT_EQ(QelAudioVirtualVoiceUnitLive(), 0u);
}

// A unit whose devices have all vanished stays recorded; the fifth set-up
// disposes the four kept ones first.
TEST_F(QelAudioAppleTest, InstancesOfVanishedDevicesAreDisposedByFours)
{
    QelDeviceLogCapture log({"QelAudioApple"});
    Speaker speaker(kSpeaker2, "Second speaker");
    for (uint32_t round = 1; round <= 5; ++round)
    {
        SCOPED_TRACE(round);
        QelAddVirtualAudioDevice(kSpeaker2, "Second speaker", false, true, 48000, 2, 480);
        ASSERT_TRUE(speaker.Start());
        QelAudioVirtualRemoveDevice(kSpeaker2);
        QelAudioVirtualRemoveDevice(kMic);
        QelAudioVirtualRemoveDevice(kMic2);
        QelAudioPlaybackDeviceStop(speaker.d);
        EXPECT_EQ(QelAudioVirtualVoiceUnitLive(), round <= 4 ? round : 1u);
        QelAddVirtualAudioDevice(kMic, "Virtual microphone", true, false, 48000, 1, 480);
    }
    EXPECT_TRUE(
        log.Contains("WARNING Number of undisposed component instances in 4. Disposing now..."));
}

// The input callback's early exits clear its in-progress flag, so that a
// detaching thread does not wait for ever.
TEST_F(QelAudioAppleTest, InputCallbackClearsItsFlagOnEveryExit)
{
    QelDeviceLogCapture log({"QelAudioApple"});
    Mic mic(kMic);
    ASSERT_TRUE(mic.Start());
    QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_RENDER_INPUT, 1);
    Run(1);
    EXPECT_TRUE(log.Contains("ERROR Failed to get new audio data"));
    EXPECT_FALSE(apple->inCapturerCallback.load());
    mic.c->startStopCount = 1;
    Run(1);
    EXPECT_FALSE(apple->inCapturerCallback.load());
    mic.c->startStopCount = 0;
    QelAudioCapturerStop(mic.c);
    EXPECT_FALSE(QelAudioVirtualVoiceUnitRunning());
}

// Which microphones take the voice unit: built-in ones (or the system
// maker's) whenever the unit is offered, others as they were asked;
// built-in answers come from the device lists.
TEST_F(QelAudioAppleTest, BuiltInMicrophonesTakeTheUnitWhenOffered)
{
    constexpr uint32_t kBuiltIn = 5;
    QelAudioVirtualDevice d = {kBuiltIn, "Built-in", "Test", true, false, 48000, 0, 1, 480, true};
    ASSERT_TRUE(QelAudioVirtualAddDevice(&d));
    const struct
    {
        uint32_t device;
        const char* maker;
        bool asked;
        bool offered;
        bool voice;
    } cases[] = {
        {kBuiltIn, "Test", false, true, true},   {kBuiltIn, "Test", false, false, false},
        {kMic, "Apple Inc.", false, true, true}, {kMic, "Test", false, true, false},
        {kMic, "Test", true, true, true},        {kMic, "Test", true, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.device) + c.maker + std::to_string(c.asked) +
                     std::to_string(c.offered));
        QelAudioVirtualSetVoiceProcessing(c.offered);
        const std::string idText = std::to_string(c.device);
        QelTestString n("Mic"), id(idText.c_str()), maker(c.maker);
        QelAudioCapturer mic;
        ASSERT_TRUE(QelAudioCapturerConstruct(&mic, n.get(), id.get(), maker.get(), nullptr, false,
                                              c.asked, QelMallocAllocatorGetDefault()));
        EXPECT_EQ(mic.voiceProcessingMode, c.voice);
        EXPECT_EQ(mic.builtIn, c.device == kBuiltIn || std::string(c.maker) == "Apple Inc.");
        QelAudioCapturerDestruct(&mic);
    }
    QelDeviceLogCapture log({"QelAudioApple"});
    Speaker gone(77, "Gone");
    EXPECT_FALSE(QelAudioApplePlaybackDeviceIsBuiltIn(gone.d));
    EXPECT_TRUE(log.Contains("ERROR Failed to get transport type property for audio device 77"));
}

// The main-thread hand-off: a worker's call waits until the loop runs it;
// on the loop thread the call runs at once.
TEST(QelAudioAppleMainThreadTest, WorkerWaitsForTheLoopAndTheLoopRunsAtOnce)
{
    ASSERT_TRUE(QelAudioCommonInitialize());
    QelAudioInitialize(&kQelAudioVirtualOps);
    QelAudioVirtualReset();
    QelAudioVirtualSetVoiceProcessing(true);
    QelAddVirtualAudioDevice(kSpeaker, "Virtual speaker", false, true, 48000, 2, 480);
    ASSERT_TRUE(QelAudioPlaybackDeviceInitialize());
    QelMainLoop loop;
    ASSERT_TRUE(QelMainLoopConstruct(&loop, &kQelMainLoopVirtualOps, nullptr));
    QelMainLoopSetMain(&loop);
    {
        Speaker speaker(kSpeaker);
        std::atomic<bool> done{false};
        std::thread worker(
            [&]
            {
                EXPECT_TRUE(speaker.Start());
                done = true;
            });
        while (QelMainLoopPendingCount(&loop) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(done.load());
        EXPECT_FALSE(QelAudioVirtualVoiceUnitRunning());
        EXPECT_EQ(QelMainLoopRunPending(&loop), 1u);
        worker.join();
        EXPECT_TRUE(done.load());
        EXPECT_TRUE(QelAudioVirtualVoiceUnitRunning());

        // On the loop thread: no hand-off, nothing queued.
        auto stopOnLoop = [](void* arg)
        { QelAudioPlaybackDeviceStop(static_cast<Speaker*>(arg)->d); };
        ASSERT_TRUE(QelMainLoopPost(&loop, stopOnLoop, &speaker));
        EXPECT_EQ(QelMainLoopRunPending(&loop), 1u);
        EXPECT_EQ(QelMainLoopPendingCount(&loop), 0u);
        EXPECT_FALSE(QelAudioVirtualVoiceUnitRunning());
    }
    QelMainLoopSetMain(nullptr);
    QelMainLoopDestruct(&loop);
    QelAudioPlaybackDeviceUninitialize();
    QelAudioVirtualReset();
    QelAudioInitialize(nullptr);
    QelAudioCommonUninitialize();
}

// Microphones started from several threads at once, each holding its mutex
// while the loop works, and a loop task that reads the microphones: the
// loop never waits for a device mutex.
TEST_F(QelAudioAppleTest, StartsHoldingTheDeviceMutexDoNotBlockTheLoop)
{
    Mic mic(kMic), mic2(kMic2, "Second microphone");
    std::thread a([&] { mic.Start(); });
    std::thread b([&] { mic2.Start(); });
    a.join();
    b.join();
    EXPECT_NE(apple->capturer.load(), nullptr);
    EXPECT_TRUE(QelAudioCapturerIsStarted(mic.c) != QelAudioCapturerIsStarted(mic2.c));
    QelAudioCapturerStop(mic.c);
    QelAudioCapturerStop(mic2.c);
    EXPECT_FALSE(QelAudioVirtualVoiceUnitRunning());
}

} // namespace
