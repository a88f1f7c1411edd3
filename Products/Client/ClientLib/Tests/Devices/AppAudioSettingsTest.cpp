// The audio settings of a logic record over the virtual sound layer and its
// voice-processing unit: the echo-cancellation and gain-control decisions for
// every method, OS probe and state (switchable on a started microphone of
// the unit, fixed when the unit refuses to say it is switchable, absent on
// a microphone without the unit), the audit, the master-volume floor and its
// low-volume report, and the choice of microphone and speaker.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppAudioSettingsTesting.h"
#include "AppDeviceTestSupport.h"
#include "AppLogic.h"
#include "AppLogicMedia.h"
#include "AppLogicTesting.h"
#include "AppMediaControl.h"
#include "ClientTestSupport.h"
#include "SDK/Qel/Audio/Common/QelAudioAES.h"
#include "SDK/Qel/Audio/Common/QelAudioOldAgc.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturerManager.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackManager.h"
#include "ZeltoClientRecords.h"

namespace
{

using device_test::Managers;

constexpr uint32_t kVoiceMic = 1, kPlainMic = 2, kSpeakers = 5, kHeadset = 6;

enum class Fail
{
    None,
    Read,
    Set,
};

// One row of a decision table: the method, the asked setting, the OS probe
// (0 no unit, 1 the unit does not say it is switchable, 2 switchable), the
// OS state before, whether the microphone counts as started, an injected
// failure, the endpoint's own feature before; then the OS and own states
// after and a line the decision logs (and one it must not).
struct Row
{
    uint32_t method;
    bool enable;
    int probe;
    bool osBefore;
    bool started;
    Fail fail;
    bool ownBefore;
    bool osAfter;
    bool ownAfter;
    const char* logged;
    const char* notLogged = nullptr;
};

std::string Describe(const Row& r)
{
    return "method " + std::to_string(r.method) + (r.enable ? " enable" : " disable") + " probe " +
           std::to_string(r.probe) + (r.osBefore ? " os on" : " os off") +
           (r.started ? " started" : " not started") +
           (r.fail == Fail::Read  ? " read fails"
            : r.fail == Fail::Set ? " set fails"
                                  : "") +
           (r.ownBefore ? " own on" : " own off");
}

QelAudioCapturer* NewMic(uint32_t id, const char* name, bool voice)
{
    auto* c = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    QelAllocator* a = QelMallocAllocatorGet();
    const std::string idText = std::to_string(id);
    QelString n, i, m;
    QelStringConstructCStr(&n, name, a);
    QelStringConstructCStr(&i, idText.c_str(), a);
    QelStringConstructCStr(&m, "Test", a);
    EXPECT_TRUE(QelAudioCapturerConstruct(c, &n, &i, &m, nullptr, false, voice, a));
    QelStringDestruct(&n);
    QelStringDestruct(&i);
    QelStringDestruct(&m);
    return c;
}

void DeleteMic(QelAudioCapturer* c)
{
    if (c == nullptr)
        return;
    QelAudioCapturerDestruct(c);
    std::free(c);
}

class AudioSettings : public device_test::DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        managers_.Initialize();
        QelAudioVirtualSetVoiceProcessing(true);
        Managers::AddAudio(kVoiceMic, "Desk Mic", true);
        Managers::AddAudio(kPlainMic, "Plain Mic", true);
        Managers::AddAudio(kSpeakers, "Speakers", false);
        Managers::AddAudio(kHeadset, "Headset", false);
        Initialize();
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(
                               logic_.get(), client_test::OutEventRecorder::Callback, &events_,
                               QelMallocAllocatorGet()));
        ASSERT_NE(nullptr, QelMutexConstruct(&logic_->speakerLock));
        logic_->configuration = config_;
        media_ = std::make_unique<QelApp_>();
        ASSERT_NE(nullptr,
                  QelAppCapturerConstruct(&media_->capturer, 16, 9, 124416000, nullptr, 0, nullptr,
                                          nullptr, nullptr, logic_.get(), QelMallocAllocatorGet()));
        // A participant of a joined conference as far as these settings
        // look: its echo suppressor and its local participant's lock.
        participant_ = std::make_unique<QelAppParticipant>();
        aes_ = std::make_unique<QelAudioAES>();
        ASSERT_NE(nullptr,
                  QelAudioAESConstruct(aes_.get(), 1280, 32000, 320, QelMallocAllocatorGet()));
        participant_->audioAes = aes_.get();
        ASSERT_NE(nullptr, QelMutexConstruct(&participant_->localParticipant.lock));
        media_->participant = participant_.get();
        logic_->media = media_.get();
        logic_->mediaReady = true;
        voiceMic_ = NewMic(kVoiceMic, "Desk Mic", true);
        plainMic_ = NewMic(kPlainMic, "Plain Mic", false);
        ASSERT_TRUE(voiceMic_->voiceProcessingMode);
        ASSERT_FALSE(plainMic_->voiceProcessingMode);
        // The microphone's echo and gain bits come from the selection
        // manager's chosen microphone.
        ASSERT_TRUE(Hand(device_test::kMicrophone, {{"Desk Mic", "1"}}));
    }
    void TearDown() override
    {
        AppAudioSetSpeakerHandOverForTesting(nullptr);
        if (media_)
        {
            QelAppCapturerSetMic(&media_->capturer, nullptr, false);
            QelAppCapturerDestruct(&media_->capturer);
        }
        DeleteMic(voiceMic_);
        DeleteMic(plainMic_);
        if (participant_)
            QelMutexDestruct(&participant_->localParticipant.lock);
        if (aes_)
            QelAudioAESDestruct(aes_.get());
        if (logic_)
        {
            StopLogicManagers();
            logic_->media = nullptr;
            logic_->configuration = nullptr;
            QelMutexDestruct(&logic_->speakerLock);
            AppLogicDestructRecordForTesting(logic_.get());
        }
        QelAudioVirtualVoiceUnitReset();
        DeviceSelectionManagerUninitialize(QelMallocAllocatorGet());
        managers_.Stop();
        DeviceTest::TearDown();
    }
    // The microphone in use, started on its device (and on the unit).
    void UseMic(QelAudioCapturer* mic)
    {
        QelAppCapturer* capturer = &media_->capturer;
        if (QelAppCapturerGetMic_(capturer) == mic && QelAudioCapturerIsStarted(mic))
            return;
        ASSERT_TRUE(QelAppCapturerSetMic(capturer, nullptr, false));
        ASSERT_TRUE(QelAppCapturerSetMic(capturer, mic, false));
        ASSERT_TRUE(QelAppCapturerStartAudioForTest(capturer));
        ASSERT_TRUE(QelAudioCapturerIsStarted(mic));
        ASSERT_NE(nullptr, capturer->gainControl);
    }
    // Prepares the microphone for a row and injects its failures. Returns
    // the microphone; RowDone undoes the start state.
    QelAudioCapturer* PrepareRow(const Row& r, bool (*setOs)(QelAudioCapturer*, bool))
    {
        QelAudioCapturer* mic = r.probe == 0 ? plainMic_ : voiceMic_;
        UseMic(mic);
        QelAudioVirtualVoiceUnitReset();
        if (r.probe != 0)
        {
            EXPECT_TRUE(QelAudioCapturerSetVoiceProcessing(mic, true));
            EXPECT_TRUE(setOs(mic, r.osBefore));
        }
        AppConfigurationSetAecAgcMethod(config_, r.method);
        // Echo stays enabled for the selection manager, so that a disable
        // is not overridden by the audit.
        EXPECT_TRUE(DeviceSelectionManagerSetAudioSetting(true, true, false));
        // A microphone between states (a device switch under way) counts as
        // not started although the unit runs it.
        if (!r.started)
            QelAudioCapturerSetState(mic, 1);
        // The probe's question whether the feature can be switched is the
        // first call on the unit.
        if (r.probe == 1)
            QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY, 1);
        if (r.fail == Fail::Read)
            QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_GET_PROPERTY, 1);
        if (r.fail == Fail::Set)
            QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_SET_PROPERTY, 1);
        log_->Clear();
        return mic;
    }
    void CheckRow(const Row& r, QelAudioCapturer* mic, bool (*getOs)(QelAudioCapturer*, bool*),
                  bool own)
    {
        QelAudioCapturerSetState(mic, 0);
        QelAudioVirtualVoiceUnitReset();
        bool os = false;
        EXPECT_TRUE(getOs(mic, &os));
        EXPECT_EQ(r.osAfter, os);
        EXPECT_EQ(r.ownAfter, own);
        EXPECT_TRUE(Logged(r.logged)) << r.logged;
        if (r.notLogged)
        {
            EXPECT_FALSE(Logged(r.notLogged)) << r.notLogged;
        }
    }
    QelAppParticipantHandle Participant() { return &media_->participant; }

    // The logic's own device managers over the virtual layer, with the
    // device lists' logic record pointing at them.
    void StartLogicManagers()
    {
        AppDeviceLogicCallbacks callbacks = {};
        ASSERT_NE(nullptr,
                  AppDeviceLogicConstruct(&logic_->devices, &callbacks, QelMallocAllocatorGet()));
        devicesBuilt_ = true;
        ASSERT_TRUE(QelAudioCapturerManagerConstruct(&logic_->audioCapturerManager));
        logic_->audioCapturerManagerBuilt = true;
        ASSERT_TRUE(QelAudioPlaybackManagerConstruct(&logic_->audioPlaybackManager));
        logic_->audioPlaybackManagerBuilt = true;
        ASSERT_TRUE(QelAudioCapturerManagerStart(&logic_->audioCapturerManager, &Ignore, nullptr));
        ASSERT_TRUE(QelAudioPlaybackManagerStart(&logic_->audioPlaybackManager, &Ignore, nullptr));
        logic_->devices.audioCapturerManager = &logic_->audioCapturerManager;
        logic_->devices.audioPlaybackManager = &logic_->audioPlaybackManager;
    }
    void StopLogicManagers()
    {
        if (logic_->audioPlaybackManagerBuilt)
        {
            QelAudioPlaybackManagerStop(&logic_->audioPlaybackManager);
            QelAudioPlaybackManagerDestruct(&logic_->audioPlaybackManager);
            logic_->audioPlaybackManagerBuilt = false;
        }
        if (logic_->audioCapturerManagerBuilt)
        {
            QelAppCapturerSetMic(&media_->capturer, nullptr, false);
            QelAudioCapturerManagerStop(&logic_->audioCapturerManager);
            QelAudioCapturerManagerDestruct(&logic_->audioCapturerManager);
            logic_->audioCapturerManagerBuilt = false;
        }
        if (devicesBuilt_)
            AppDeviceLogicDestruct(&logic_->devices);
        devicesBuilt_ = false;
    }
    static void Ignore(QelDeviceManagerHandle*, int32_t, void*, void*) {}

    Managers managers_;
    client_test::OutEventRecorder events_;
    std::unique_ptr<AppLogic> logic_;
    std::unique_ptr<QelApp_> media_;
    std::unique_ptr<QelAppParticipant> participant_;
    std::unique_ptr<QelAudioAES> aes_;
    QelAudioCapturer* voiceMic_ = nullptr;
    QelAudioCapturer* plainMic_ = nullptr;
    bool devicesBuilt_ = false;
};

constexpr bool T = true, F = false;
constexpr Fail N = Fail::None, R = Fail::Read, S = Fail::Set;
const char kForcedEcho[] = "Forced OS Echo cancellation off before trun Zelto AEC on";
const char kOwnEchoOn[] = "Failed to set OS Echo cancellation, Zelto Internal Echo cancellation "
                          "is activated";

TEST_F(AudioSettings, EchoCancellationFollowsTheMethodTable)
{
    const Row rows[] = {
        // OS or own: OS where it can be kept or switched on, else own.
        {3, T, 2, T, T, N, T, T, F, "OS Echo cancellation remain activated", kOwnEchoOn},
        {3, T, 2, F, T, N, F, T, F, "OS Echo cancellation is activated"},
        {3, T, 2, F, T, S, F, F, T, kOwnEchoOn},
        {3, T, 2, F, F, N, F, F, T, kOwnEchoOn},
        {3, T, 2, T, T, R, F, F, T, kForcedEcho},
        {3, T, 1, T, T, N, T, T, F, "OS Echo cancellation remain activated and is not changable"},
        {3, T, 1, F, T, N, F, F, T, kOwnEchoOn},
        {3, T, 1, T, T, R, F, F, T, kForcedEcho},
        {3, T, 0, F, T, N, F, F, T,
         "OS Echo cancellation is not supported, Zelto Internal Echo cancellation is activated"},
        // OS only.
        {1, T, 2, F, T, N, T, T, F, "OS Echo cancellation is activated"},
        {1, T, 2, F, T, S, T, F, F, "Failed activate OS Echo cancellation"},
        {1, T, 2, T, T, N, T, T, F, "OS Echo cancellation remain activated"},
        {1, T, 2, F, F, N, F, F, F, "Enabling AEC and Configured for OS AEC.",
         "OS Echo cancellation is activated"},
        {1, T, 2, F, T, R, F, F, F, "Enabling AEC and Configured for OS AEC.",
         "OS Echo cancellation is activated"},
        {1, T, 1, F, T, N, T, F, F, "Enabling AEC and Configured for OS AEC."},
        {1, T, 0, F, T, N, T, F, F, "OS Echo cancellation is not supported for this microphone"},
        // Both: the own suppressor is not switched off first.
        {2, T, 2, F, T, N, F, T, T, "Enabling AEC and configured for both OS and Zelto AEC."},
        {2, T, 1, F, T, N, T, F, T, "Zelto Internal Echo cancellation remain activated"},
        {2, T, 0, F, T, N, F, F, T, "Zelto Internal Echo cancellation is activated"},
        // Own only: the OS feature goes off, by force where it must.
        {0, T, 2, T, T, N, F, F, T, "OS Echo cancellation is de-activated", kForcedEcho},
        {0, T, 2, T, T, S, F, F, T, kForcedEcho},
        {0, T, 2, T, F, N, F, F, T, kForcedEcho},
        {0, T, 2, T, T, R, F, F, T, kForcedEcho},
        {0, T, 1, T, T, N, F, F, T, kForcedEcho},
        {0, T, 1, T, T, R, F, F, T, kForcedEcho},
        {0, T, 2, F, T, N, T, F, T, "Zelto Internal Echo cancellation remain activated",
         kForcedEcho},
        {0, T, 0, F, T, N, F, F, T, "Zelto Internal Echo cancellation is activated"},
        // Disabled.
        {3, F, 2, T, T, N, T, F, F, "Zelto Internal Echo cancellation is de-activated",
         kForcedEcho},
        {3, F, 2, T, T, S, T, F, F, kForcedEcho},
        {3, F, 2, T, F, N, F, F, F, "Zelto Internal Echo cancellation remain de-activated"},
        {3, F, 2, T, F, N, F, F, F, kForcedEcho},
        {3, F, 2, T, T, R, F, F, F, kForcedEcho},
        {3, F, 1, T, T, N, T, F, F, "configuration is to disable AEC.", kForcedEcho},
        {3, F, 0, F, T, N, T, F, F, "Zelto Internal Echo cancellation is de-activated"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(Describe(r));
        QelAudioCapturer* mic = PrepareRow(r, QelAudioCapturerSetVoiceProcessing);
        if (r.ownBefore)
            QelAppParticipantSetAesOn(Participant());
        else
            QelAppParticipantSetAesOff(Participant());
        ApplyEchoCancellation(logic_.get(), r.enable);
        CheckRow(r, mic, QelAudioCapturerGetVoiceProcessing,
                 QelAppParticipantIsAesOn(Participant()));
    }
}

TEST_F(AudioSettings, GainControlFollowsTheMethodTable)
{
    const char kForced[] = "Forcefully disabled OS AGC";
    const Row rows[] = {
        {3, T, 2, T, T, N, T, T, F, "Disabled zelto internal AGC"},
        {3, T, 2, F, T, N, F, T, F, "OS AGC is enabled for this microphone"},
        {3, T, 2, F, T, S, F, F, T, "Failed to set OS AGC. So zelto internal AGC is enabled"},
        {3, T, 2, F, F, N, F, F, T, "Failed to set OS AGC. So zelto internal AGC is enabled"},
        {3, T, 2, T, T, R, F, F, T, kForced},
        {3, T, 1, T, T, N, F, T, F,
         "OS AGC is remain enabled for this microphone and is not "
         "changable"},
        {3, T, 1, F, T, N, F, F, T, "OS AGC is in disabled state and not changable"},
        {3, T, 1, T, T, R, F, T, T, "OS AGC is in disabled state and not changable"},
        {3, T, 0, F, T, N, F, F, T, "OS AGC is not available. So zelto internal AGC is enabled"},
        {1, T, 2, F, T, N, T, T, F, "OS AGC is enabled for this microphone"},
        {1, T, 2, F, F, N, F, F, F, "OS AGC is left as it is", "OS AGC is enabled"},
        {1, T, 2, F, T, R, F, F, F, "OS AGC is left as it is", "OS AGC is enabled"},
        {1, T, 1, F, T, N, F, F, F, "OS AGC is not changable for this microphone"},
        {1, T, 0, F, T, N, T, F, F, "OS AGC is not available for this microphone"},
        {2, T, 2, F, T, N, F, T, T, "Enable both AGC. OS AGC is enabled for this microphone"},
        {2, T, 1, F, T, N, F, F, T, "Enable both AGC. Zelto internal AGC is enabled"},
        {2, T, 0, F, T, N, F, F, T, "Enable both AGC. But OS AGC is not supported"},
        {0, T, 2, T, T, N, F, F, T, "OS AGC is de-activated", kForced},
        {0, T, 2, T, T, S, F, F, T, kForced},
        {0, T, 2, T, F, N, F, F, T, kForced},
        {0, T, 2, T, T, R, F, F, T, kForced},
        {0, T, 2, F, T, N, T, F, T, "Zelto internal AGC remain enabled", kForced},
        {0, T, 0, F, T, N, T, F, T, "Zelto internal AGC remain enabled for this microphone"},
        {5, F, 2, T, T, N, T, F, F, "OS AGC is disabled for microphone", kForced},
        {5, F, 2, T, T, S, T, F, F, kForced},
        {5, F, 2, T, F, N, F, F, F, kForced},
        {5, F, 2, T, T, R, F, F, F, kForced},
        {5, F, 1, T, T, N, F, F, F, kForced},
        {5, F, 0, F, T, N, T, F, F, "OS AGC is not supported for this microphone"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(Describe(r));
        QelAudioCapturer* mic = PrepareRow(r, QelAudioCapturerSetAutoGain);
        QelAudioOldAgc* own = media_->capturer.gainControl;
        if (r.ownBefore)
            QelAudioOldAgcEnable(own);
        else
            QelAudioOldAgcDisable(own);
        ApplyAgcSettingToDevice(logic_.get(), r.enable);
        CheckRow(r, mic, QelAudioCapturerGetAutoGain, QelAudioOldAgcIsAgcEnabled(own));
    }
    // Own only with a fixed OS AGC: forced off only while OS voice
    // processing is on as well.
    for (const bool voice : {true, false})
    {
        SCOPED_TRACE(voice ? "voice processing on" : "voice processing off");
        const Row r = {0, T, 1, T, T, N, F, !voice, T, "Zelto internal AGC is enabled"};
        QelAudioCapturer* mic = PrepareRow(r, QelAudioCapturerSetAutoGain);
        QelAudioVirtualVoiceUnitReset();
        ASSERT_TRUE(QelAudioCapturerSetVoiceProcessing(mic, voice));
        QelAudioVirtualVoiceUnitFailNext(QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY, 1);
        QelAudioOldAgcDisable(media_->capturer.gainControl);
        ApplyAgcSettingToDevice(logic_.get(), true);
        CheckRow(r, mic, QelAudioCapturerGetAutoGain,
                 QelAudioOldAgcIsAgcEnabled(media_->capturer.gainControl));
    }
}

// Echo cancellation switched off by the user does not hold where the OS
// offers voice processing: the next decision enables it again, in the
// configuration and the selection manager. Without OS voice processing the
// user's choice stands.
TEST_F(AudioSettings, AuditEnablesEchoCancellationWhereTheOsOffersIt)
{
    for (const bool voice : {true, false})
    {
        SCOPED_TRACE(voice ? "OS voice processing" : "no OS voice processing");
        UseMic(voice ? voiceMic_ : plainMic_);
        ASSERT_TRUE(DeviceSelectionManagerSetAudioSetting(true, true, false));
        AppConfigurationSetEchoCancellation(config_, true);
        OnGuiSetAudioSetting(logic_.get(), false, true);
        EXPECT_FALSE(DeviceSelectionManagerEchoCancellationEnabled());
        EXPECT_FALSE(AppConfigurationEchoCancellationEnabled(config_));
        log_->Clear();
        ApplyEchoCancellationAndAutoAdjustGain(logic_.get());
        EXPECT_EQ(voice, DeviceSelectionManagerEchoCancellationEnabled());
        EXPECT_EQ(voice, AppConfigurationEchoCancellationEnabled(config_));
        EXPECT_EQ(voice, Logged("Disabled status of AEC for Desk Mic is not valid. Enabling AEC "
                                "for this device."));
        EXPECT_EQ(!voice, Logged("configuration is to disable AEC."));
    }
}

// The microphone's master volume is raised to a floor of 25 (and put back
// later); with 'DoNotChangeMicMasterVolumeV01' it is left, and a volume of 9
// or less is reported (202110) at every start of capture.
TEST_F(AudioSettings, MasterVolumeFloorAndLowVolumeReport)
{
    auto setVolume = [](uint32_t percent)
    { ASSERT_TRUE(QelAudioGetOps()->setVolume(kPlainMic, QEL_AUDIO_INPUT, 0, percent)); };
    auto volume = [this]
    {
        int32_t v = -1;
        EXPECT_TRUE(QelAppGetMicrophoneMasterVolume(plainMic_, &v));
        return v;
    };
    UseMic(plainMic_);
    struct
    {
        uint32_t before;
        bool remember;
        int32_t after;
        bool restore;
    } const cases[] = {{24, true, 25, true},
                       {24, false, 25, false},
                       {25, true, 25, false},
                       {0, true, 25, true},
                       {80, true, 80, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.before) + (c.remember ? " remembered" : ""));
        setVolume(c.before);
        logic_->restoreMasterVolume = false;
        ApplyMicrophoneVolumeToDevice(logic_.get(), c.remember);
        EXPECT_EQ(c.after, volume());
        EXPECT_EQ(c.restore, logic_->restoreMasterVolume);
    }
    // The raise is put back.
    setVolume(24);
    logic_->savedMasterVolume = 24;
    ApplyMicrophoneVolumeToDevice(logic_.get(), true);
    LogicRestoreMicMasterVolume(logic_.get());
    EXPECT_EQ(24, volume());
    EXPECT_FALSE(logic_->restoreMasterVolume);

    // The key is only read from the stored preferences (of a language
    // chosen before, or the start counts as a first one).
    prefs_->Write(R"({"2.0": {"Current Language": 0, "DoNotChangeMicMasterVolumeV01": true}})");
    ASSERT_NE(nullptr, Construct());
    logic_->configuration = config_;
    setVolume(24);
    ApplyMicrophoneVolumeToDevice(logic_.get(), true);
    EXPECT_EQ(24, volume());
    EXPECT_TRUE(Logged("Configured for not changing microphone master volume"));

    logic_->microphoneSelected = true;
    for (const uint32_t level : {9u, 10u})
    {
        SCOPED_TRACE(level);
        setVolume(level);
        events_.Clear();
        StartAudioCapt(logic_.get());
        StartAudioCapt(logic_.get());
        const auto reports = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CAPTURE_DEVICE_STATE);
        EXPECT_EQ(static_cast<int32_t>(level), volume()); // never changed
        if (level > 9)
        {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(2u, reports.size());
        for (const auto& e : reports)
        {
            ASSERT_EQ(136u, e.bytes.size());
            ZeltoClientPrivateOutEventDeviceState_ record;
            std::memcpy(&record, e.bytes.data(), sizeof(record));
            EXPECT_EQ(2, record.deviceType);
            EXPECT_EQ(9, record.changeType);
            EXPECT_STREQ("Plain Mic", record.deviceName);
        }
    }
}

// Selecting the microphone that already captures changes nothing: the
// capture keeps running on the same stream.
TEST_F(AudioSettings, SelectingTheMicrophoneInUseDoesNotRestartIt)
{
    StartLogicManagers();
    ASSERT_TRUE(SelectMic(logic_.get()));
    QelAudioCapturer* mic = QelAppCapturerGetMic_(&media_->capturer);
    ASSERT_NE(nullptr, mic);
    ASSERT_TRUE(QelAppCapturerStartAudioForTest(&media_->capturer));
    ASSERT_TRUE(QelAudioCapturerIsStarted(mic));
    const uint32_t id = std::strcmp(QelStringGetCStr(QelAudioCapturerGetName(mic)), "Desk Mic") == 0
                            ? kVoiceMic
                            : kPlainMic;
    // Its stream (or the voice unit) opened once.
    const size_t streams = QelAudioVirtualOpenStreams(id);
    const uint32_t units = QelAudioVirtualVoiceUnitCreated();
    ASSERT_EQ(1u, streams + (mic->voiceProcessingMode ? 1u : 0u));
    logic_->state = APP_STATE_JOINED;
    logic_->microphoneSelected = true;
    log_->Clear();
    ASSERT_TRUE(SelectMic(logic_.get()));
    EXPECT_EQ(mic, QelAppCapturerGetMic_(&media_->capturer));
    EXPECT_TRUE(QelAudioCapturerIsStarted(mic));
    EXPECT_EQ(streams, QelAudioVirtualOpenStreams(id));
    EXPECT_EQ(units, QelAudioVirtualVoiceUnitCreated());
    EXPECT_EQ(2, media_->capturer.audioState.load());
    EXPECT_TRUE(Logged("Selected microphone remain: "));
    EXPECT_FALSE(Logged("Changed microphone"));
    EXPECT_FALSE(Logged("Starting audio capture"));
    logic_->state = APP_STATE_IDLE;
}

// The renderer's hand-over as a test sees it: the first one refused, the
// rest recorded with whether any playback device of the logic still ran.
struct HandOvers
{
    static inline AppLogic* logic = nullptr;
    static inline int refuse = 0;
    struct Call
    {
        QelAudioPlaybackDevice* device;
        bool gone;
        uint32_t mode;
        bool anyStarted;
    };
    static inline std::vector<Call> calls;
    static bool Fake(QelAppRenderer* renderer, QelAudioPlaybackDevice* device, bool gone,
                     uint32_t mode)
    {
        bool anyStarted = false;
        QelAudioPlaybackManager* m = &logic->audioPlaybackManager;
        for (size_t i = 0; i < QelAudioPlaybackManagerGetNumOfPlaybackDevices(m); ++i)
            anyStarted = anyStarted ||
                         QelAudioPlaybackDeviceIsStarted(QelAudioPlaybackManagerGetPlayerAt(m, i));
        calls.push_back({device, gone, mode, anyStarted});
        if (mode == 0 && refuse > 0)
        {
            --refuse;
            return false;
        }
        if (mode == 0)
            renderer->speakers = device;
        return mode != 1;
    }
};

// A refused hand-over of the speaker is tried once more, after every started
// playback device was stopped; a second refusal is logged and not retried.
TEST_F(AudioSettings, RefusedSpeakerHandOverIsRetriedOnceAfterStoppingEveryPlayer)
{
    StartLogicManagers();
    HandOvers::logic = logic_.get();
    AppAudioSetSpeakerHandOverForTesting(HandOvers::Fake);
    QelAudioPlaybackManager* m = &logic_->audioPlaybackManager;
    const size_t players = QelAudioPlaybackManagerGetNumOfPlaybackDevices(m);
    ASSERT_GE(players, 2u);
    logic_->state = APP_STATE_JOINING;
    for (const int refusals : {1, 2})
    {
        SCOPED_TRACE(refusals);
        media_->renderer.speakers = nullptr;
        for (size_t i = 0; i < players; ++i)
            ASSERT_TRUE(QelAudioPlaybackDeviceStart(QelAudioPlaybackManagerGetPlayerAt(m, i), 16000,
                                                    1, 16, nullptr));
        HandOvers::calls.clear();
        HandOvers::refuse = refusals;
        log_->Clear();
        ASSERT_TRUE(SelectSpeaker(logic_.get()));
        std::vector<HandOvers::Call> handOvers;
        for (const auto& c : HandOvers::calls)
            if (c.mode == 0)
                handOvers.push_back(c);
        ASSERT_EQ(2u, handOvers.size());
        EXPECT_TRUE(handOvers[0].anyStarted);
        EXPECT_FALSE(handOvers[1].anyStarted);
        EXPECT_EQ(handOvers[0].device, handOvers[1].device);
        EXPECT_FALSE(handOvers[1].gone);
        EXPECT_EQ(players, log_->Count("Forcefully stopping speaker"));
        EXPECT_EQ(refusals == 1, Logged("Selected speaker and is started on 2nd attempt: "));
        EXPECT_EQ(refusals == 2, Logged("Failed to start selected speaker again: "));
        EXPECT_TRUE(logic_->speakerTakenByConference);
        EXPECT_TRUE(logic_->speakerSelected);
    }
    logic_->state = APP_STATE_IDLE;
    media_->renderer.speakers = nullptr;
}

} // namespace
