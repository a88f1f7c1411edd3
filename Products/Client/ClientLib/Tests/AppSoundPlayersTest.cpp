// The sound players and the device tests on a logic record, over the
// virtual sound layer on the manual clock: the players' sleeps follow the
// clock the test runs, and what a device played is read back from its
// recording.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "Devices/AppDeviceTestSupport.h"
#include "Products/Client/ClientLib/AppDeviceTests.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "Products/Client/ClientLib/AppSounds.h"
#include "Products/Client/ClientLib/AppSoundsTesting.h"
#include "SDK/Qel/AppFramework/Tests/QelToneTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

using namespace client_test;

namespace
{

constexpr QelTime kMs = 1000000;
constexpr uint32_t kMain = 1; // the first output: the default device
constexpr uint32_t kRing = 2;

// A 16 kHz mono 16-bit WAV image of a sine (canonical 44-byte head).
std::vector<uint8_t> SineWav(double frequency, uint32_t samples)
{
    std::vector<uint8_t> w(44 + samples * 2);
    auto put32 = [&](size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            w[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint16_t v)
    {
        w[at] = static_cast<uint8_t>(v);
        w[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(&w[0], "RIFF", 4);
    put32(4, static_cast<uint32_t>(w.size() - 8));
    std::memcpy(&w[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 16000);
    put32(28, 32000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(&w[36], "data", 4);
    put32(40, samples * 2);
    for (uint32_t i = 0; i < samples; ++i)
        put16(44 + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(
                              12000 * std::sin(2 * M_PI * frequency * i / 16000.0))));
    return w;
}

// Power of one frequency in the samples (Goertzel), per sample.
double Goertzel(const std::vector<int16_t>& x, double frequency, double rate = 16000)
{
    const double k = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (int16_t v : x)
    {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (x.empty() ? 1 : double(x.size()) * x.size());
}

std::vector<int16_t> Recording(uint32_t id)
{
    std::vector<int16_t> out(QelAudioVirtualRecordingSize(id));
    out.resize(QelAudioVirtualCopyRecording(id, out.data(), out.size()));
    return out;
}

bool Silent(const std::vector<int16_t>& x)
{
    for (int16_t v : x)
        if (v != 0)
            return false;
    return true;
}

std::atomic<int> g_soundEnds{0};
void Observe(uint32_t source, uint32_t code, const void*, uint32_t, void*)
{
    if (source == EVENT_SOURCE_INTERNAL && code == APP_INTERNALEVENT_SOUNDTHREADEND)
        ++g_soundEnds;
}

class SoundPlayers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        ASSERT_TRUE(QelOsInitialize());
        QelLogRegisterCategory("App", "Main Application");
        log_ = std::make_unique<LogCapture>();
        config_ = AppConfigurationConstruct(&storage_, "/ignored", QelMallocAllocatorGet());
        ASSERT_NE(nullptr, config_);
        managers_.Initialize();
        device_test::Managers::AddAudio(kMain, "Speakers", false);
        device_test::Managers::AddAudio(kRing, "Ring Box", false);
        QelTimeSetManualMonotonicTimeForTesting(1000 * kMs);
        QelTimeSetSleepsFollowManualClockForTesting(true);
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr,
                  AppLogicConstructRecordForTesting(logic_.get(), OutEventRecorder::Callback,
                                                    &events_, QelMallocAllocatorGet()));
        for (QelMutex* m :
             {&logic_->threadRegistry.lock, &logic_->speakerLock, &logic_->sharedMemoryLock})
            ASSERT_NE(nullptr, QelMutexConstruct(m));
        logic_->configuration = config_;
        ZeltoClientForceRunningStatusForTesting(3);
        g_soundEnds = 0;
        AppLogicSetEventObserverForTesting(Observe, nullptr);
    }
    void TearDown() override
    {
        logic_->state = APP_STATE_IDLE;
        logic_->speakerTestStop = true;
        // The players wait on the manual clock: run it until the stop has
        // joined the thread (the stop unlists the thread and clears its flag
        // before it joins, so neither tells that the thread has ended).
        std::atomic<bool> stopped{false};
        std::thread join(
            [this, &stopped]
            {
                AppLogicStopWorker(logic_.get(), &logic_->soundThread);
                stopped = true;
            });
        // Bounded: a player that the clock does not bring to its end fails
        // the test, and with sleeps back on real time its join still ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopped && std::chrono::steady_clock::now() < deadline)
            Run(40);
        if (!stopped)
        {
            ADD_FAILURE() << "the sound thread did not end on the manual clock";
            qeltest::ReleaseManualClock();
        }
        join.join();
        AppLogicSetEventObserverForTesting(nullptr, nullptr);
        AppLogicControlVideoSharedMemory(logic_.get(), false);
        logic_->media = nullptr;
        if (media_)
            QelAppCapturerDestruct(&media_->capturer);
        media_.reset();
        for (QelMutex* m :
             {&logic_->sharedMemoryLock, &logic_->speakerLock, &logic_->threadRegistry.lock})
            QelMutexDestruct(m);
        logic_->configuration = nullptr;
        AppLogicDestructRecordForTesting(logic_.get());
        QelTimeSetSleepsFollowManualClockForTesting(false);
        QelTimeClearManualMonotonicTimeForTesting();
        managers_.Stop();
        AppConfigurationDestruct(config_);
        ZeltoClientForceRunningStatusForTesting(-1);
        log_.reset();
        QelOsUninitialize();
        AppLogicResetForTesting();
    }
    // A media object of a capturer alone (the renderer stays unbuilt).
    QelApp_* CapturerOnlyMedia()
    {
        media_ = std::make_unique<QelApp_>();
        if (!QelAppCapturerConstruct(&media_->capturer, 16, 9, 124416000, nullptr, 0, nullptr,
                                     nullptr, nullptr, logic_.get(), QelMallocAllocatorGet()))
        {
            media_.reset();
            return nullptr;
        }
        logic_->media = media_.get();
        return media_.get();
    }
    // The managers started, with a microphone "Desk Mic" among them.
    QelAudioCapturer* StartManagersWithMicrophone()
    {
        device_test::Managers::AddAudio(3, "Desk Mic", true);
        managers_.Start(&devices_);
        const uint64_t count = QelAudioCapturerManagerGetNumOfCapturers(&managers_.microphones_);
        for (uint64_t i = 0; i < count; ++i)
        {
            QelAudioCapturer* c = QelAudioCapturerManagerGetCapturerAt(&managers_.microphones_, i);
            if (std::strcmp(QelStringGetCStr(QelAudioCapturerGetName(c)), "Desk Mic") == 0)
                return c;
        }
        return nullptr;
    }
    QelAudioPlaybackDevice* Speaker(const char* name)
    {
        const size_t count = QelAudioPlaybackManagerGetNumOfPlaybackDevices(&managers_.speakers_);
        for (size_t i = 0; i < count; ++i)
        {
            QelAudioPlaybackDevice* d = QelAudioPlaybackManagerGetPlayerAt(&managers_.speakers_, i);
            if (std::strcmp(QelStringGetCStr(QelAudioPlaybackDeviceGetName(d)), name) == 0)
                return d;
        }
        return nullptr;
    }
    // Runs the devices and the clock in 10 ms steps, giving the player time
    // to look at the clock between them.
    void Run(QelTime ms)
    {
        for (QelTime done = 0; done < ms; done += 10)
        {
            QelAudioVirtualRun(10 * kMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool WaitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 300 && !done(); ++i)
            Run(10);
        return done();
    }
    struct Record
    {
        const uint8_t* data;
        uint64_t size;
    };
    std::vector<const void*> HandedBack()
    {
        std::vector<const void*> out;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED))
        {
            const void* p = nullptr;
            if (e.bytes.size() == sizeof(p))
                std::memcpy(&p, e.bytes.data(), sizeof(p));
            out.push_back(p);
        }
        return out;
    }

    PreferencesFolder prefs_;
    std::unique_ptr<LogCapture> log_;
    AppConfiguration storage_;
    AppConfiguration* config_ = nullptr;
    device_test::Managers managers_;
    AppDeviceLogic devices_{};
    std::unique_ptr<QelApp_> media_;
    OutEventRecorder events_;
    std::unique_ptr<AppLogic> logic_;
};

// The ringtone plays on the device 'Ringtone Device' names exactly, else on
// the default device, until the call state leaves ANSWERING; then the device
// stops and the thread posts its end.
TEST_F(SoundPlayers, RingtoneDeviceIsMatchedExactly)
{
    const std::vector<uint8_t> wav = SineWav(440, 8000);
    const Record record{wav.data(), wav.size()};
    struct Case
    {
        const char* setting;
        uint32_t plays;
        uint32_t silent;
    } cases[] = {{"Ring Box", kRing, kMain}, {"ring box", kMain, kRing}, {"", kMain, kRing}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        QelAudioVirtualClearRecording(kMain);
        QelAudioVirtualClearRecording(kRing);
        const int ends = g_soundEnds;
        ASSERT_TRUE(AppConfigurationSetRingtoneDeviceName(config_, c.setting));
        logic_->state = APP_STATE_ANSWERING;
        OnGuiPlayRingtone(logic_.get(), &record);
        ASSERT_TRUE(logic_->soundPlaying);
        ASSERT_TRUE(WaitFor([&] { return QelAudioVirtualOpenStreams(c.plays) == 1; }));
        Run(800);
        const std::vector<int16_t> played = Recording(c.plays);
        EXPECT_GT(Goertzel(played, 440), 1000 * Goertzel(played, 1000));
        EXPECT_TRUE(Silent(Recording(c.silent)));
        logic_->state = APP_STATE_IDLE;
        ASSERT_TRUE(WaitFor([&] { return g_soundEnds > ends; }));
        EXPECT_TRUE(WaitFor([&] { return QelAudioVirtualOpenStreams(c.plays) == 0; }));
        AppLogicStopWorker(logic_.get(), &logic_->soundThread);
        logic_->soundPlaying = false; // as the event thread does on the end
    }
    EXPECT_TRUE(log_->Contains("About to PlayRingtone on Ring Box"));
    EXPECT_TRUE(log_->Contains("Using Speakers to play ringtone"));
    EXPECT_TRUE(log_->Contains("Stopped Ring Box after play ringtone"));
}

// A ringtone without one whole frame plays nothing, and its thread waits a
// frame period per round instead of spinning.
TEST_F(SoundPlayers, ShortRingtoneWaitsAFramePeriodPerRound)
{
    const std::vector<uint8_t> wav = SineWav(440, 639);
    const Record record{wav.data(), wav.size()};
    logic_->state = APP_STATE_ANSWERING;
    OnGuiPlayRingtone(logic_.get(), &record);
    ASSERT_TRUE(WaitFor([&] { return QelAudioVirtualOpenStreams(kMain) == 1; }));
    const uint64_t before = AppSoundIdleRoundsForTesting();
    Run(400);
    const uint64_t rounds = AppSoundIdleRoundsForTesting() - before;
    EXPECT_GE(rounds, 8u);
    EXPECT_LE(rounds, 12u);
    EXPECT_TRUE(Silent(Recording(kMain)));
}

// While the ringtone plays, a sound, a second ringtone and a speaker test
// are refused, each image handed back at once (201100), also a sound
// dropped at the queue; the ringtone goes on.
TEST_F(SoundPlayers, RequestsDuringARingtoneAreRefusedAndHandedBack)
{
    const std::vector<uint8_t> ring = SineWav(440, 8000);
    const std::vector<uint8_t> other = SineWav(1000, 8000);
    const Record ringRecord{ring.data(), ring.size()};
    const Record otherRecord{other.data(), other.size()};
    logic_->state = APP_STATE_ANSWERING;
    OnGuiPlayRingtone(logic_.get(), &ringRecord);
    ASSERT_TRUE(WaitFor([&] { return QelAudioVirtualOpenStreams(kMain) == 1; }));

    // The refusals do not look at the call state, and the state stays
    // ANSWERING: the ringtone thread ends as soon as it sees it leave.
    OnGuiPlaySound(logic_.get(), &otherRecord);
    OnGuiPlayRingtone(logic_.get(), &otherRecord);
    AppLogicOnGuiEvent(1000, &otherRecord, sizeof(otherRecord), logic_.get());
    EXPECT_FALSE(LogicStartSpeakerTest(logic_.get(), &otherRecord));
    EXPECT_EQ(std::vector<const void*>(4, other.data()), HandedBack());
    EXPECT_TRUE(log_->Contains("Play Sound Thread created and busy!"));
    EXPECT_TRUE(
        log_->Contains("Play Sound Thread created and busy - Multiple players are not allowed"));

    QelAudioVirtualClearRecording(kMain);
    Run(400);
    const std::vector<int16_t> played = Recording(kMain);
    EXPECT_GT(Goertzel(played, 440), 1000 * Goertzel(played, 1000));
    EXPECT_TRUE(logic_->soundPlaying);
    EXPECT_EQ(0, g_soundEnds.load());
}

TEST_F(SoundPlayers, NullSoundIsRefused)
{
    const Record none{nullptr, 0};
    OnGuiPlaySound(logic_.get(), &none);
    EXPECT_EQ(std::vector<const void*>{nullptr}, HandedBack());
    EXPECT_TRUE(log_->Contains("Play Sound - null  data passed"));
    EXPECT_FALSE(logic_->soundPlaying);
    EXPECT_FALSE(LogicStartSpeakerTest(logic_.get(), &none));
    EXPECT_TRUE(log_->Contains("Starting speaker for test is not allowed when soundData is null"));
}

// A sound that cannot play into the conference (no media object here) ends
// at once with its end event; so does a ringtone whose image does not parse.
TEST_F(SoundPlayers, UnplayableSoundsEndAtOnce)
{
    std::vector<uint8_t> wav = SineWav(440, 8000);
    const Record record{wav.data(), wav.size()};
    logic_->state = APP_STATE_JOINED;
    OnGuiPlaySound(logic_.get(), &record);
    ASSERT_TRUE(WaitFor([&] { return g_soundEnds == 1; }));
    AppLogicStopWorker(logic_.get(), &logic_->soundThread);
    logic_->soundPlaying = false;
    wav[0] = 'X';
    logic_->state = APP_STATE_ANSWERING;
    OnGuiPlayRingtone(logic_.get(), &record);
    ASSERT_TRUE(WaitFor([&] { return g_soundEnds == 2; }));
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(kMain));
}

// A sound into the conference plays on the renderer's speakers while the
// call is JOINED: a 2-second sound, with less than a frame over, gives 50
// frames (the part frame is not played) and the speaker sounds its tone.
// Leaving the call ends it at the next frame.
TEST_F(SoundPlayers, SoundIntoTheConferencePlaysItsWholeFramesOnTheSpeakers)
{
    managers_.Start(&devices_);
    QelAudioPlaybackDevice* speaker = Speaker("Speakers");
    ASSERT_NE(nullptr, speaker);
    QelApp_* media = CapturerOnlyMedia();
    ASSERT_NE(nullptr, media);
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(speaker, 16000, 1, 16, nullptr));
    media->renderer.speakers = speaker; // the renderer's choice, without a renderer
    // Only looked at, never called, by the player: the conference is joined.
    QelAppParticipant participant{};
    media->participant = &participant;

    const uint32_t samples = 50 * 640 + 600;
    const std::vector<uint8_t> wav = SineWav(440, samples);
    const Record record{wav.data(), wav.size()};
    logic_->state = APP_STATE_JOINED;
    QelAudioVirtualClearRecording(kMain);
    const uint64_t before = AppSoundFramesPlayedForTesting();
    OnGuiPlaySound(logic_.get(), &record);
    ASSERT_TRUE(WaitFor([&] { return g_soundEnds == 1; }));
    EXPECT_EQ(50u, AppSoundFramesPlayedForTesting() - before);
    Run(200);
    // The device's output (after its own mixing and filtering) is the tone.
    const std::vector<int16_t> played = Recording(kMain);
    EXPECT_GT(Goertzel(played, 440), 1000 * Goertzel(played, 1000));
    EXPECT_GT(Goertzel(played, 440), 1000 * Goertzel(played, 697));

    // A longer sound stops once the call is left.
    AppLogicStopWorker(logic_.get(), &logic_->soundThread);
    logic_->soundPlaying = false;
    const std::vector<uint8_t> longer = SineWav(440, 16000 * 10);
    const Record longRecord{longer.data(), longer.size()};
    QelAudioVirtualClearRecording(kMain);
    const uint64_t started = AppSoundFramesPlayedForTesting();
    OnGuiPlaySound(logic_.get(), &longRecord);
    Run(400);
    logic_->state = APP_STATE_IDLE;
    ASSERT_TRUE(WaitFor([&] { return g_soundEnds == 2; }));
    EXPECT_LT(AppSoundFramesPlayedForTesting() - started, 50u); // of 250
    QelAudioVirtualClearRecording(kMain);
    Run(200);
    EXPECT_TRUE(Silent(Recording(kMain)));

    media->participant = nullptr;
    media->renderer.speakers = nullptr;
    QelAudioPlaybackDeviceStop(speaker);
}

// ------------------------------------------------------------ device tests

TEST_F(SoundPlayers, TestsAreRefusedOutsideIdle)
{
    logic_->state = APP_STATE_JOINED;
    EXPECT_FALSE(LogicStartCameraTest(logic_.get()));
    EXPECT_FALSE(LogicStartMicrophoneTest(logic_.get()));
    EXPECT_TRUE(log_->Contains("Call processing state 6 is invalid to start camera test"));
    EXPECT_TRUE(log_->Contains("Call processing state 6 is invalid to start microphone test"));
    EXPECT_EQ(nullptr, logic_->media);
    EXPECT_FALSE(logic_->cameraTestRunning);
    // Stops without a media object fail.
    EXPECT_FALSE(LogicStopCameraTest(logic_.get()));
    EXPECT_FALSE(LogicStopMicrophoneTest(logic_.get()));
    EXPECT_FALSE(LogicStopSpeakerTest(logic_.get()));
}

// Stopping the camera test leaves a black frame for the readers of the
// shared video memory file.
TEST_F(SoundPlayers, CameraTestStopBlanksTheSharedFrame)
{
    TempDir dir;
    setenv("TMPDIR", dir.Path().c_str(), 1);
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic_.get(), true));
    unsetenv("TMPDIR");
    ASSERT_NE(nullptr, logic_->sharedMemoryMapping);
    constexpr size_t kBytes = 33177600;
    std::memset(logic_->sharedMemoryMapping, 0x5a, kBytes);
    ASSERT_NE(nullptr, CapturerOnlyMedia());
    logic_->cameraTestRunning = true;
    EXPECT_TRUE(LogicStopCameraTest(logic_.get()));
    EXPECT_FALSE(logic_->cameraTestRunning);
    EXPECT_TRUE(log_->Contains("Camera test stopped"));
    const int fd = open((dir.Path() + "/zeltoshared").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> file(kBytes);
    ASSERT_EQ(static_cast<ssize_t>(kBytes), pread(fd, file.data(), kBytes, 0));
    close(fd);
    EXPECT_EQ(file.end(), std::find_if(file.begin(), file.end(), [](uint8_t b) { return b; }));
}

// The microphone test runs the microphone without sending and, when it
// stops, puts back a master volume that was raised while it ran.
TEST_F(SoundPlayers, MicrophoneTestPutsTheMasterVolumeBack)
{
    QelAudioCapturer* mic = StartManagersWithMicrophone();
    ASSERT_NE(nullptr, mic);
    ASSERT_TRUE(QelAudioCapturerSetMasterVolume(mic, 25));
    QelApp_* media = CapturerOnlyMedia();
    ASSERT_NE(nullptr, media);
    ASSERT_TRUE(QelAppCapturerSetMic(&media->capturer, mic, false));
    // As the microphone's selection left it: 10 saved, raised to 25.
    logic_->savedMasterVolume = 10;
    logic_->restoreMasterVolume = true;

    ASSERT_TRUE(LogicStartMicrophoneTest(logic_.get()));
    EXPECT_TRUE(logic_->microphoneTestRunning);
    EXPECT_TRUE(QelAudioCapturerIsStarted(mic));
    EXPECT_TRUE(log_->Contains("Microphone test started"));
    ASSERT_TRUE(LogicStopMicrophoneTest(logic_.get()));
    EXPECT_FALSE(logic_->microphoneTestRunning);
    EXPECT_FALSE(logic_->restoreMasterVolume);
    int32_t volume = -1;
    ASSERT_TRUE(QelAudioCapturerGetMasterVolume(mic, &volume));
    EXPECT_EQ(10, volume);
    EXPECT_TRUE(log_->Contains("Microphone test stopped"));
}

// A camera test keeps the configured camera while 'Video Preferences' is
// what it was configured for; after the user changed it, the camera is
// chosen and configured afresh first (here no camera is left to choose).
TEST_F(SoundPlayers, CameraTestReconfiguresAfterAPreferenceChange)
{
    device_test::Managers::AddCamera("cam1", "Cam One");
    QelAllocator* a = QelMallocAllocatorGet();
    QelString name;
    QelStringConstructCStr(&name, "cam1", a);
    QelVideoCapturer camera;
    ASSERT_EQ(&camera, QelVideoCapturerConstruct(&camera, &name, &name, &name, a));
    QelStringDestruct(&name);
    AppDeviceLogicCallbacks callbacks = {};
    ASSERT_NE(nullptr, AppDeviceLogicConstruct(&logic_->devices, &callbacks, a));
    QelApp_* media = CapturerOnlyMedia();
    ASSERT_NE(nullptr, media);
    ASSERT_TRUE(QelAppCapturerSetCamera(&media->capturer, &camera, nullptr, false));
    logic_->videoPreference = static_cast<int32_t>(AppConfigurationGetVideoPreferences(config_));

    EXPECT_TRUE(LogicSelectCameraForTest(logic_.get()));
    EXPECT_EQ(&camera, QelAppCapturerGetCamera_(&media->capturer));

    ASSERT_TRUE(
        AppConfigurationSetVideoPreferences(config_, logic_->videoPreference == 1 ? 2u : 1u));
    EXPECT_FALSE(LogicSelectCameraForTest(logic_.get()));
    EXPECT_EQ(nullptr, QelAppCapturerGetCamera_(&media->capturer));
    EXPECT_TRUE(log_->Contains("Failed to select camera to start camera test"));
    AppDeviceLogicDestruct(&logic_->devices);
    QelVideoCapturerDestruct(&camera);
}

std::vector<int> DtmfFrequencies(const std::vector<int16_t>& x)
{
    return qeltest::DtmfFrequencies(x, 0, x.size(), 16000);
}

// A dial tone sounds on the speaker and is queued into the microphone
// stream at once: both hold the key's two frequencies and no other, as the
// same key made by sox does.
TEST_F(SoundPlayers, DialToneOnTheSpeakerAndIntoTheMicrophone)
{
    const std::string reference = Shell(
        "sox -D -n -r 16000 -c 1 -b 16 -e signed-integer -t raw - synth 0.2 sine 697 synth 0.2 "
        "sine mix 1209 2>/dev/null");
    ASSERT_EQ(6400u, reference.size()) << "sox did not run";
    std::vector<int16_t> expected(reference.size() / 2);
    std::memcpy(expected.data(), reference.data(), reference.size());
    ASSERT_EQ((std::vector<int>{697, 1209}), DtmfFrequencies(expected));

    QelAudioCapturer* mic = StartManagersWithMicrophone();
    ASSERT_NE(nullptr, mic);
    QelApp_* media = CapturerOnlyMedia();
    ASSERT_NE(nullptr, media);
    // Without speakers nothing plays.
    ASSERT_TRUE(QelAppCapturerSetMic(&media->capturer, mic, false));
    EXPECT_FALSE(PlayDialTone(logic_.get(), '1', 200));
    QelAudioPlaybackDevice* speaker = Speaker("Speakers");
    ASSERT_NE(nullptr, speaker);
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(speaker, 16000, 1, 16, nullptr));
    media->renderer.speakers = speaker; // the renderer's choice, without a renderer
    QelAudioVirtualClearRecording(kMain);
    ASSERT_TRUE(PlayDialTone(logic_.get(), '1', 200));
    Run(400);
    media->renderer.speakers = nullptr;
    QelAudioPlaybackDeviceStop(speaker);
    EXPECT_EQ(DtmfFrequencies(expected), DtmfFrequencies(Recording(kMain)));
    std::vector<int16_t> microphone(3200);
    ASSERT_TRUE(
        QelToneGeneratorGetTone(&media->capturer.toneGenerator, microphone.data(), 3200, 16000, 1));
    EXPECT_EQ((std::vector<int>{697, 1209}), DtmfFrequencies(microphone));
}

} // namespace
