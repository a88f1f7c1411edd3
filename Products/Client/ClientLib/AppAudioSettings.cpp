// Audio settings: echo cancellation and gain control (the operating
// system's, the endpoint's own, or both), speaker volume, microphone gain and
// master volume, the choice of speaker and microphone, speaker mute and the
// start of audio capture in a conference.
#include "AppAudioSettingsTesting.h"
#include "AppConfiguration.h"
#include "AppDeviceDetail.h"
#include "AppDeviceSelection.h"
#include "AppLogicDevices.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "AppMediaControlInternal.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "ZeltoClientRecords.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace
{

// Device kinds as the device selection calls take them; kMicrophone is also the kind the cached
// name lookups at the end compare against.
constexpr uint32_t kSpeaker = 1;
constexpr uint32_t kMicrophone = 2;
// The index that means "no device chosen". The cached device lists are read up to 30 entries,
// indices 0 to 29, so 30 cannot be mistaken for one of those.
constexpr uint32_t kNone = 30;
const char kEcho[] = "ApplyEchoCancellation";
const char kAgc[] = "ApplyAgcSettingToDevice";

// The renderer's speaker hand-over (a test may put another in its place).
AppSpeakerHandOverFn g_setSpeakers = QelAppRendererSetSpeakers;

// The level is pasted onto QEL_LOG_LEVEL_, so it has to be a bare word such as INFO; a variable
// holding a level would not compile.
#define AUDIO_LOG(level, fn, ...) APP_LOGIC_LOG(QEL_LOG_LEVEL_##level, fn, __VA_ARGS__)

// Gives null both when there is no media object and when the capturer has no microphone, so
// callers need a single null check for the two cases.
QelAudioCapturer* Microphone(AppLogic* logic)
{
    return AppMediaGateMedia(logic) ? QelAppCapturerGetMic_(&AppMediaGateMedia(logic)->capturer)
                                    : nullptr;
}

// Which canceller and gain control to use: 0 is Zelto's own, 1 the operating system's, 3 the
// system's with Zelto's own as fallback, and other values run both. Without a configuration the
// answer is 3, the value LogicUpdateEchoCancellationSetting also stores.
uint32_t Method(AppLogic* logic)
{
    return logic->configuration ? AppConfigurationGetAecAgcMethod(logic->configuration) : 3;
}

// Joining counts as being in a conference too: every state other than idle does.
bool InConference(AppLogic* logic)
{
    return logic->state != APP_STATE_IDLE;
}

// Returns a copy, and an empty string for a null microphone, so the result can go straight into a
// log line or be kept across later calls on the device.
std::string MicrophoneName(QelAudioCapturer* microphone)
{
    return microphone ? QelStringGetCStr(QelAudioCapturerGetName(microphone)) : "";
}

// The two operating-system features share one shape: probe, read, switch.
struct OsFeature
{
    // The three query functions return whether the call worked and put the answer in the bool they
    // are given; a false return therefore says nothing about the feature itself. The setter
    // returns whether the switch succeeded.
    bool (*has)(QelAudioCapturer*, bool*);
    bool (*settable)(QelAudioCapturer*, bool*);
    bool (*get)(QelAudioCapturer*, bool*);
    bool (*set)(QelAudioCapturer*, bool);
};
// The entries follow the member order of OsFeature. The first three share one signature, so
// swapping them would still compile and would quietly ask the wrong question.
constexpr OsFeature kVoiceProcessing = {
    QelAudioCapturerHasVoiceProcessing, QelAudioCapturerIsVoiceProcessingSettable,
    QelAudioCapturerGetVoiceProcessing, QelAudioCapturerSetVoiceProcessing};
constexpr OsFeature kAutoGain = {QelAudioCapturerHasAutoGain, QelAudioCapturerIsAutoGainSettable,
                                 QelAudioCapturerGetAutoGain, QelAudioCapturerSetAutoGain};

// Grades an OS feature for the current microphone: 0 when there is no microphone, the query fails
// or the feature is absent; 1 when it is present but fixed; 2 when it can be switched. A failed
// "settable" query counts as 1, so doubt leads to the cautious grade.
uint32_t Probe(AppLogic* logic, const OsFeature& feature)
{
    QelAudioCapturer* microphone = Microphone(logic);
    bool has = false;
    if (microphone == nullptr || !feature.has(microphone, &has) || !has)
        return 0;
    bool settable = false;
    return feature.settable(microphone, &settable) && settable ? 2 : 1;
}

// What the reading of an OS feature's state gave.
enum class Os
{
    On,
    Off,
    Unknown, // the read failed
};

Os Read(QelAudioCapturer* microphone, const OsFeature& feature)
{
    bool on = false;
    // A failed read must stay distinct from Off: the code that switches a feature off treats
    // Unknown as possibly on and forces it off, which it skips for Off.
    if (!feature.get(microphone, &on))
        return Os::Unknown;
    return on ? Os::On : Os::Off;
}

// State 0 is what counts as started here. The regular OS switches are mostly tried under this
// condition, while the forced ones below go ahead without it.
bool Started(QelAudioCapturer* microphone)
{
    return QelAudioCapturerGetState(microphone) == 0;
}

// ---------------------------------------------------------------- echo

struct EchoTarget
{
    // Built on the stack for one ApplyEchoCancellation call, which has already checked that the
    // microphone is not null; the helpers below rely on that and do not check again.
    QelAudioCapturer* microphone;
    QelAppParticipantHandle participant;
};

// "Forced" means that the setter is called without looking at the probe grade, the current state
// or whether the microphone is started. A failure is logged and not reported back, so callers
// carry on regardless.
void ForceOsAecOff(const EchoTarget& t)
{
    if (QelAudioCapturerSetVoiceProcessing(t.microphone, false))
        AUDIO_LOG(INFO, kEcho, "Forced OS Echo cancellation off before trun Zelto AEC on");
    else
        AUDIO_LOG(ERROR, kEcho, "Forcing OS Echo cancellation off before trun Zelto AEC on failed");
}

// Leaves a running canceller alone and only picks the log text by what it found. The texts go
// through "%s", so a percent sign in them would not be read as a format.
void OwnAecOn(const EchoTarget& t, const char* remain, const char* activated)
{
    if (QelAppParticipantIsAesOn(t.participant))
    {
        AUDIO_LOG(INFO, kEcho, "%s", remain);
        return;
    }
    QelAppParticipantSetAesOn(t.participant);
    AUDIO_LOG(INFO, kEcho, "%s", activated);
}

// Used by the methods that prefer the OS feature, so that Zelto's own canceller is out of the way
// before the OS one is looked at.
void OwnAecOffIfOn(const EchoTarget& t)
{
    if (!QelAppParticipantIsAesOn(t.participant))
        return;
    QelAppParticipantSetAesOff(t.participant);
    AUDIO_LOG(INFO, kEcho, "Zelto AEC is turned off.");
}

// Method 1's handling of the OS feature (method 2 shares it).
void OsAecOnly(const EchoTarget& t, uint32_t probe)
{
    // Only a switchable feature is touched. Grades 1 and 0 fall through to the log lines at the
    // end and change nothing.
    if (probe == 2)
    {
        const Os state = Read(t.microphone, kVoiceProcessing);
        // Switching on needs both a certain Off and a started microphone. Off on a microphone that
        // is not started, or an unreadable state, ends in the warning below with the device left
        // as it was.
        if (state == Os::Off && Started(t.microphone))
        {
            if (QelAudioCapturerSetVoiceProcessing(t.microphone, true))
                AUDIO_LOG(INFO, kEcho, "OS Echo cancellation is activated");
            else
                AUDIO_LOG(ERROR, kEcho, "Failed activate OS Echo cancellation");
        }
        else if (state == Os::On)
        {
            AUDIO_LOG(INFO, kEcho, "OS Echo cancellation remain activated");
        }
        else
        {
            AUDIO_LOG(WARNING, kEcho, "OS Echo cancellation state could not be changed");
        }
        return;
    }
    if (probe == 1)
        AUDIO_LOG(INFO, kEcho, "OS Echo cancellation is not changable for this microphone");
    else
        AUDIO_LOG(INFO, kEcho, "OS Echo cancellation is not supported for this microphone");
}

// Prefers the OS canceller and falls back to Zelto's own. Grade 0 goes straight to the own one; an
// OS canceller already on is kept, whether or not it can be switched; one that is off is switched
// on if possible. Whatever remains, such as grade 1 with the state off, ends with the OS feature
// forced off and the own canceller on.
void EchoMethod3(const EchoTarget& t, uint32_t probe)
{
    AUDIO_LOG(INFO, kEcho, "Enabling AEC and configured for OS or Zelto AEC.");
    // Comes first so that the paths returning early with the OS canceller active do not leave both
    // running; the fallback paths turn the own one on again.
    OwnAecOffIfOn(t);
    if (probe == 0)
    {
        OwnAecOn(t,
                 "OS Echo cancellation is not supported, Zelto Internal Echo cancellation remain "
                 "activated",
                 "OS Echo cancellation is not supported, Zelto Internal Echo cancellation is "
                 "activated");
        return;
    }
    const Os state = Read(t.microphone, kVoiceProcessing);
    if (state == Os::On)
    {
        AUDIO_LOG(INFO, kEcho,
                  probe == 2 ? "OS Echo cancellation remain activated"
                             : "OS Echo cancellation remain activated and is not changable");
        return;
    }
    // The order of the conditions matters: the setter sits last, so it runs only for a switchable
    // feature that is known to be off on a started microphone. If it fails, control drops to the
    // fallback.
    if (probe == 2 && state == Os::Off && Started(t.microphone) &&
        QelAudioCapturerSetVoiceProcessing(t.microphone, true))
    {
        AUDIO_LOG(INFO, kEcho, "OS Echo cancellation is activated");
        return;
    }
    // The OS state may be unknown here, or a switch may just have failed, so it is forced off
    // before the own canceller starts; otherwise two cancellers could work on the same signal.
    ForceOsAecOff(t);
    OwnAecOn(
        t, "Failed to set OS Echo cancellation, Zelto Internal Echo cancellation is kept activated",
        "Failed to set OS Echo cancellation, Zelto Internal Echo cancellation is activated");
}

// Uses Zelto's own canceller alone: gets the OS one off first, by the regular switch if possible
// and by force if not, then turns the own one on whatever came of that.
void EchoMethod0(const EchoTarget& t, uint32_t probe)
{
    AUDIO_LOG(INFO, kEcho, "Enabling AEC and configured for Zelto AEC.");
    if (probe != 0)
    {
        const Os state = Read(t.microphone, kVoiceProcessing);
        bool force = false;
        // The regular way off. If it fails, force makes the code try once more through
        // ForceOsAecOff.
        if (probe == 2 && state == Os::On && Started(t.microphone))
        {
            if (QelAudioCapturerSetVoiceProcessing(t.microphone, false))
                AUDIO_LOG(INFO, kEcho, "OS Echo cancellation is de-activated");
            else
                force = true;
        }
        else if (state != Os::Off)
        {
            force = true;
        }
        if (force)
        {
            AUDIO_LOG(WARNING, kEcho, "OS Echo cancellation could not be de-activated");
            ForceOsAecOff(t);
        }
    }
    OwnAecOn(t, "Zelto Internal Echo cancellation remain activated",
             "Zelto Internal Echo cancellation is activated");
}

// Switches both cancellers off. Unlike EchoMethod0 it does not ask for grade 2 before the regular
// switch, so a feature reported as fixed is tried as well.
void EchoDisable(const EchoTarget& t, uint32_t probe)
{
    AUDIO_LOG(INFO, kEcho, "configuration is to disable AEC.");
    if (probe != 0)
    {
        const Os state = Read(t.microphone, kVoiceProcessing);
        // An unreadable state is handled as if the feature might be on.
        bool force = state == Os::Unknown;
        // Force becomes true when the microphone is not started, in which case the setter is not
        // called at all, or when the setter fails. For example, On with a stopped microphone gives
        // !(false), so the forced call follows.
        if (state == Os::On)
            force =
                !(Started(t.microphone) && QelAudioCapturerSetVoiceProcessing(t.microphone, false));
        if (force)
            ForceOsAecOff(t);
    }
    if (QelAppParticipantIsAesOn(t.participant))
    {
        QelAppParticipantSetAesOff(t.participant);
        AUDIO_LOG(INFO, kEcho, "Zelto Internal Echo cancellation is de-activated");
    }
    else
    {
        AUDIO_LOG(INFO, kEcho, "Zelto Internal Echo cancellation remain de-activated");
    }
}

// ---------------------------------------------------------------- gain control

struct AgcTarget
{
    // Like EchoTarget, filled for a single call with a microphone that has been checked for null;
    // the helpers check only the gain control.
    QelAudioCapturer* microphone;
    QelAudioOldAgc* own; // NULL when the chain has none
};

// Calls the setter without regard to grade, state or a started microphone, and only logs a
// failure.
void ForceOsAgcOff(const AgcTarget& t)
{
    if (QelAudioCapturerSetAutoGain(t.microphone, false))
        AUDIO_LOG(INFO, kAgc, "Forcefully disabled OS AGC");
    else
        AUDIO_LOG(ERROR, kAgc, "Failed to forcefully disable OS AGC");
}

// Does nothing when the chain has no gain control or it is already disabled, so it can be called
// ahead of every method that may leave the work to the OS.
void OwnAgcOff(const AgcTarget& t)
{
    if (t.own && QelAudioOldAgcIsAgcEnabled(t.own))
    {
        QelAudioOldAgcDisable(t.own);
        AUDIO_LOG(INFO, kAgc, "Disabled zelto internal AGC");
    }
}

// The text for a fresh switch-on comes first and the one for "already on" second, the reverse of
// OwnAecOn. Both are plain strings, so a mix-up would compile and merely log the wrong line.
void OwnAgcOn(const AgcTarget& t, const char* enabled, const char* remain)
{
    if (t.own == nullptr)
        return;
    if (QelAudioOldAgcIsAgcEnabled(t.own))
    {
        AUDIO_LOG(INFO, kAgc, "%s", remain);
        return;
    }
    QelAudioOldAgcEnable(t.own);
    AUDIO_LOG(INFO, kAgc, "%s", enabled);
}

// Switches a switchable OS AGC off (on failure, or when it cannot be
// switched cleanly, by force).
void OsAgcOff(const AgcTarget& t, uint32_t probe, const char* done)
{
    const Os state = Read(t.microphone, kAutoGain);
    if (probe == 2 && state == Os::On && Started(t.microphone))
    {
        if (QelAudioCapturerSetAutoGain(t.microphone, false))
            AUDIO_LOG(INFO, kAgc, "%s", done);
        else
            ForceOsAgcOff(t);
        return;
    }
    // Catches what the regular switch did not cover: a feature that is on but fixed, one on a
    // microphone that is not started, and an unreadable state. So grade 1 with the state on is
    // still given a forced attempt.
    if (state != Os::Off)
        ForceOsAgcOff(t);
}

// The gain counterpart of EchoMethod3: OS first, Zelto's own as fallback. The difference is grade
// 1 with the OS gain control not on: here the own one is enabled without first forcing the OS one
// off.
void AgcMethod3(const AgcTarget& t, uint32_t probe)
{
    // Done before the state is looked at, so that an early return with OS gain control active
    // leaves only one of the two running.
    OwnAgcOff(t);
    const char* ownOn =
        "Failed to set OS AGC. So zelto internal AGC is enabled for this microphone";
    if (probe == 0)
    {
        OwnAgcOn(t, "OS AGC is not available. So zelto internal AGC is enabled for this microphone",
                 "OS AGC is not available. So zelto internal AGC is enabled for this microphone");
        return;
    }
    const Os state = Read(t.microphone, kAutoGain);
    if (probe == 1)
    {
        // An unreadable state takes the else branch with Off, so the own gain control is enabled
        // for it too.
        if (state == Os::On)
            AUDIO_LOG(INFO, kAgc,
                      "OS AGC is remain enabled for this microphone and is not changable");
        else
            OwnAgcOn(t,
                     "OS AGC is in disabled state and not changable. So zelto internal AGC is "
                     "enabled for this microphone",
                     "OS AGC is in disabled state and not changable. So zelto internal AGC is "
                     "enabled for this microphone");
        return;
    }
    // The OS one already does the job and the own one was disabled above, so nothing is left to
    // do.
    if (state == Os::On)
        return;
    if (state == Os::Off && Started(t.microphone) &&
        QelAudioCapturerSetAutoGain(t.microphone, true))
    {
        AUDIO_LOG(INFO, kAgc, "OS AGC is enabled for this microphone");
        return;
    }
    // Reached when the state could not be read, the microphone is not started or the switch
    // failed. The OS feature is forced off so that the own gain control does not work against it.
    ForceOsAgcOff(t);
    OwnAgcOn(t, ownOn, ownOn);
}

// Callers must have found grade 2. It acts only on a known Off with a started microphone; already
// on, unreadable or not started all leave the device alone. No result is returned, so no caller
// falls back on its account.
void AgcOsOn(const AgcTarget& t, const char* enabled)
{
    if (Read(t.microphone, kAutoGain) == Os::Off && Started(t.microphone))
    {
        if (QelAudioCapturerSetAutoGain(t.microphone, true))
            AUDIO_LOG(INFO, kAgc, "%s", enabled);
        else
            AUDIO_LOG(ERROR, kAgc, "Failed to enable OS AGC for this microphone");
        return;
    }
    AUDIO_LOG(INFO, kAgc, "OS AGC is left as it is for this microphone");
}

// ---------------------------------------------------------------- devices

QelAudioPlaybackDevice* PlayerAt(AppLogic* logic, uint32_t index)
{
    // The manager is a member held by value, and asking it before it has been built would touch an
    // object that is not set up yet.
    if (!logic->audioPlaybackManagerBuilt)
        return nullptr;
    return QelAudioPlaybackManagerGetPlayerAt(&logic->audioPlaybackManager, index);
}

// Whether a device is still among the manager's (it may have gone since it
// was chosen).
template <typename Manager, typename Device, typename Size>
bool InList(bool built, Manager* manager, Device* device, Size (*count)(Manager*),
            Device* (*at)(Manager*, Size), bool (*equal)(const Device*, const Device*))
{
    // An unbuilt manager gives false, so a device then counts as gone.
    if (!built)
        return false;
    const Size n = count(manager);
    for (Size i = 0; i < n; ++i)
    {
        Device* other = at(manager, i);
        // The pointer test comes first as the cheap case. The equality function covers a list
        // rebuilt with new objects for the same device, and is kept away from null entries.
        if (other == device || (other && equal(other, device)))
            return true;
    }
    return false;
}

bool PlayerInList(AppLogic* logic, QelAudioPlaybackDevice* device)
{
    // The size type is spelled out because the two managers count in different types, size_t here
    // and uint64_t for capturers.
    return InList<QelAudioPlaybackManager, QelAudioPlaybackDevice, size_t>(
        logic->audioPlaybackManagerBuilt, &logic->audioPlaybackManager, device,
        QelAudioPlaybackManagerGetNumOfPlaybackDevices, QelAudioPlaybackManagerGetPlayerAt,
        QelAudioPlaybackDeviceEqual);
}

bool MicrophoneInList(AppLogic* logic, QelAudioCapturer* microphone)
{
    return InList<QelAudioCapturerManager, QelAudioCapturer, uint64_t>(
        logic->audioCapturerManagerBuilt, &logic->audioCapturerManager, microphone,
        QelAudioCapturerManagerGetNumOfCapturers, QelAudioCapturerManagerGetCapturerAt,
        QelAudioCapturerEqual);
}

// Returns the C string itself, not a copy as MicrophoneName does, so use it at once and do not
// keep it past the device.
const char* PlayerName(QelAudioPlaybackDevice* device)
{
    return device ? QelStringGetCStr(QelAudioPlaybackDeviceGetName(device)) : "";
}

// Either the user's own choice to join muted or a mute by the server is enough to keep capture
// from starting in SelectMic.
bool Muted(AppLogic* logic)
{
    return logic->muteMicrophoneOnJoin || logic->serverMutedAudio;
}

} // namespace

void AppAudioSetSpeakerHandOverForTesting(AppSpeakerHandOverFn handOver)
{
    // Null puts the real renderer function back, which lets a test undo its replacement.
    g_setSpeakers = handOver ? handOver : QelAppRendererSetSpeakers;
}

// ---------------------------------------------------------------- probes

uint32_t LogicHasOsAec(AppLogic* logic)
{
    // Returns the grades of Probe: 0 absent, 1 fixed, 2 switchable. Callers that only test for
    // zero treat a fixed feature as present.
    return Probe(logic, kVoiceProcessing);
}

uint32_t LogicHasOsAgc(AppLogic* logic)
{
    return Probe(logic, kAutoGain);
}

// A microphone alone is not enough; it also needs a use, either a local participant or a running
// microphone test.
bool HaveMicrophone(AppLogic* logic)
{
    return Microphone(logic) != nullptr &&
           (AppLocalParticipant(logic) != nullptr || logic->microphoneTestRunning);
}

// ---------------------------------------------------------------- echo and gain

bool AuditEchoCancellationState(AppLogic* logic)
{
    // Returns true only when it overruled the saved setting: the microphone has an OS canceller,
    // fixed or switchable, while the device manager has echo cancellation saved as off. The
    // setting is then saved as on, and ApplyEchoCancellation goes on to enable it although it was
    // asked to disable.
    if (LogicHasOsAec(logic) == 0 || DeviceSelectionManagerEchoCancellationEnabled())
        return false;
    if (logic->configuration)
        AppConfigurationSetEchoCancellation(logic->configuration, true);
    // The gain setting is passed back as it was read, since the call writes both at once. A
    // failure is logged, but the audit still answers true.
    if (!DeviceSelectionManagerSetAudioSetting(true, DeviceSelectionManagerAgcEnabled(),
                                               InConference(logic)))
        AUDIO_LOG(ERROR, "AuditEchoCancellationState",
                  "Failed to update audio setting to device manager");
    if (HaveMicrophone(logic))
        AUDIO_LOG(WARNING, "AuditEchoCancellationState",
                  "Disabled status of AEC for %s is not valid. Enabling AEC for this device.",
                  MicrophoneName(Microphone(logic)).c_str());
    return true;
}

// Puts the echo setting into effect on the current microphone. Without a microphone or a local
// participant nothing is applied and nothing saved.
void ApplyEchoCancellation(AppLogic* logic, bool enable)
{
    QelAudioCapturer* microphone = Microphone(logic);
    if (microphone == nullptr || AppLocalParticipant(logic) == nullptr)
        return;
    const EchoTarget target = {microphone, &AppMediaGateMedia(logic)->participant};
    const uint32_t probe = LogicHasOsAec(logic);
    // The audit runs only for a request to disable, and it can turn that request into an enable.
    // It looks at the device manager's saved value, not at the argument, so it matters whether a
    // caller saves before or after this call.
    if (!enable && !AuditEchoCancellationState(logic))
    {
        EchoDisable(target, probe);
        return;
    }
    switch (Method(logic))
    {
    case 3:
        EchoMethod3(target, probe);
        break;
    case 1:
        AUDIO_LOG(INFO, kEcho, "Enabling AEC and Configured for OS AEC.");
        // Method 1 has no fallback: with a microphone that lacks the OS feature, the own canceller
        // is still turned off here and neither one runs.
        OwnAecOffIfOn(target);
        OsAecOnly(target, probe);
        break;
    case 0:
        EchoMethod0(target, probe);
        break;
    default:
        AUDIO_LOG(INFO, kEcho, "Enabling AEC and configured for both OS and Zelto AEC.");
        // Skipping grade 0 only avoids the "not supported" log line. The own canceller is turned
        // on afterwards whatever the OS step did, which is what sets this method apart from 1 and
        // 3.
        if (probe != 0)
            OsAecOnly(target, probe);
        OwnAecOn(target, "Zelto Internal Echo cancellation remain activated",
                 "Zelto Internal Echo cancellation is activated");
        break;
    }
}

// Puts the gain setting into effect, with the same preconditions as ApplyEchoCancellation. There
// is no audit here, so a request to disable is carried out as given.
void ApplyAgcSettingToDevice(AppLogic* logic, bool enable)
{
    QelAudioCapturer* microphone = Microphone(logic);
    if (microphone == nullptr || AppLocalParticipant(logic) == nullptr)
    {
        AUDIO_LOG(INFO, kAgc, "No mic selected to apply the AGC setting");
        return;
    }
    // The microphone is not null, so the media object was there when it was looked up. The gain
    // control may still be null, which the helpers allow for.
    const AgcTarget target = {microphone, AppMediaGateMedia(logic)->capturer.gainControl};
    const uint32_t probe = LogicHasOsAgc(logic);
    if (!enable)
    {
        // Disabling covers both sides whatever the configured method, since an earlier call under
        // another method may have enabled either.
        OwnAgcOff(target);
        if (probe == 0)
            AUDIO_LOG(INFO, kAgc, "OS AGC is not supported for this microphone");
        else
            OsAgcOff(target, probe, "OS AGC is disabled for microphone");
        return;
    }
    switch (Method(logic))
    {
    case 3:
        AgcMethod3(target, probe);
        break;
    case 1:
        // With method 1 the own gain control stays off even if the OS one is missing or cannot be
        // changed.
        OwnAgcOff(target);
        if (probe == 2)
            AgcOsOn(target, "OS AGC is enabled for this microphone");
        else
            AUDIO_LOG(INFO, kAgc,
                      probe == 0 ? "OS AGC is not available for this microphone"
                                 : "OS AGC is not changable for this microphone");
        break;
    case 0:
        // A switchable OS gain control is turned off the regular way. A fixed one is forced off
        // only when both it and OS voice processing read as on; for instance, gain on with voice
        // processing off is left alone, and the own gain control is enabled next to it.
        if (probe == 2)
        {
            OsAgcOff(target, probe, "OS AGC is de-activated");
        }
        else if (probe == 1 && Read(microphone, kAutoGain) == Os::On &&
                 Read(microphone, kVoiceProcessing) == Os::On)
        {
            ForceOsAgcOff(target);
        }
        OwnAgcOn(target, "Zelto internal AGC is enabled for this microphone",
                 "Zelto internal AGC remain enabled for this microphone");
        break;
    default:
        if (probe == 2)
            AgcOsOn(target, "Enable both AGC. OS AGC is enabled for this microphone");
        else
            AUDIO_LOG(INFO, kAgc,
                      probe == 0 ? "Enable both AGC. But OS AGC is not supported"
                                 : "Enable both AGC. OS AGC is not changable");
        // Runs whatever the OS step achieved, so at least the own gain control is on if the chain
        // has one.
        OwnAgcOn(target, "Enable both AGC. Zelto internal AGC is enabled for this microphone",
                 "Enable both AGC. Zelto internal AGC is enabled for this microphone");
        break;
    }
}

// Reads each setting from the device manager just before applying it. Echo goes first because its
// audit may rewrite the saved settings; the gain value is read after that.
void ApplyEchoCancellationAndAutoAdjustGain(AppLogic* logic)
{
    ApplyEchoCancellation(logic, DeviceSelectionManagerEchoCancellationEnabled());
    ApplyAgcSettingToDevice(logic, DeviceSelectionManagerAgcEnabled());
}

void OnGuiSetAudioSetting(AppLogic* logic, bool echo, bool agc)
{
    const char* fn = "OnGuiSetAudioSetting";
    // Both old values are taken before anything is saved, because the checks below compare against
    // them and the device manager is overwritten near the end.
    const bool echoBefore = DeviceSelectionManagerEchoCancellationEnabled();
    const bool agcBefore = DeviceSelectionManagerAgcEnabled();
    const bool live = Microphone(logic) != nullptr && AppLocalParticipant(logic) != nullptr;
    AppConfiguration* config = logic->configuration;
    bool changed = false;
    if (echo != echoBefore)
    {
        AUDIO_LOG(INFO, fn, echo ? "Echo cancellation enabled" : "Echo cancellation disabled");
        // Applied before the new value is saved. Going from on to off, the audit still finds "on"
        // in the device manager, answers false, and the canceller is really disabled; if saved
        // first, a microphone with OS echo cancellation would have it switched straight back on.
        if (live)
            ApplyEchoCancellation(logic, echo);
        if (config)
            AppConfigurationSetEchoCancellation(config, echo);
        changed = true;
    }
    bool agcNow = agcBefore;
    if (agc != agcBefore)
    {
        AUDIO_LOG(INFO, fn, agc ? "AudioAGC enabled" : "AudioAGC disabled");
        if (config)
            AppConfigurationSetAudioAGC(config, agc);
        agcNow = agc;
        changed = true;
    }
    if (changed)
    {
        // Runs even when only the echo setting changed, and does its own check for a microphone
        // and participant. The two settings are then saved together in one call.
        ApplyAgcSettingToDevice(logic, agcNow);
        if (!DeviceSelectionManagerSetAudioSetting(echo, agcNow, InConference(logic)))
            AUDIO_LOG(ERROR, fn, "Failed to update audio setting to device manager");
    }
    // Applies the microphone gain only on the step from both off to at least one on. Off/off to
    // on/off does it; on/off to on/on does not. Room system mode and a missing microphone or
    // participant rule it out.
    if (!echoBefore && !agcBefore && (echo || agc) && !AppLogicGetRoomSystemMode() && live)
        ApplyMicrophoneVolumeGain(logic);
}

// Decides whether echo cancellation should be on for the selected pair of devices and saves the
// decision. It does not touch the microphone; that takes a later ApplyEchoCancellation.
void LogicUpdateEchoCancellationSetting(AppLogic* logic, bool user)
{
    const char* fn = "LogicUpdateEchoCancellationSetting";
    uint32_t indices[2] = {kNone, kNone};
    // Microphone first, then speaker: the log texts test for index 0 and the pair check below
    // takes the indices in this order.
    const uint32_t kinds[2] = {kMicrophone, kSpeaker};
    for (int i = 0; i < 2; ++i)
    {
        DeviceDetail detail;
        if (!DeviceDetailConstructDefault(&detail, logic->allocator))
            return;
        const bool ok =
            DeviceSelectionManagerGetSelectedDeviceDetails(kinds[i], &detail, &indices[i]);
        // Only the index is needed, so the detail is destructed before the result is checked; that
        // way the two early returns below need no clean-up of their own.
        DeviceDetailDestruct(&detail);
        if (!ok)
        {
            AUDIO_LOG(ERROR, fn, "Failed to get selected device for %s.",
                      i == 0 ? "microphone" : "speaker");
            return;
        }
        if (indices[i] == kNone)
        {
            AUDIO_LOG(WARNING, fn,
                      i == 0 ? "Attempt to change echo cancellation failed becasue no microphone "
                               "is selected."
                             : "Attempt to change echo cancellation failed becasue no speaker is "
                               "selected.");
            return;
        }
    }
    AppConfiguration* config = logic->configuration;
    // Done only once both devices are known, so a missing microphone or speaker leaves the
    // configured method alone.
    if (config)
        AppConfigurationSetAecAgcMethod(config, 3);
    const bool echo = DeviceSelectionManagerEchoCancellationEnabled();
    const bool agc = DeviceSelectionManagerAgcEnabled();
    if (DeviceSelectionManagerIsEchoCancellationNotRecommended(indices[0], indices[1]))
    {
        if (echo)
        {
            DeviceSelectionManagerSetAudioSetting(false, agc, InConference(logic));
            AUDIO_LOG(INFO, fn,
                      "Echo cancellation is disabled for the selected pair of recommended audio "
                      "devices");
        }
        else
        {
            AUDIO_LOG(INFO, fn,
                      "Echo cancellation kept disabled for the selected pair of recommended audio "
                      "devices");
        }
        // Written even if echo cancellation was already off, which keeps the configuration in step
        // with the device manager.
        if (config)
            AppConfigurationSetEchoCancellation(config, false);
        return;
    }
    if (echo)
    {
        AUDIO_LOG(INFO, fn,
                  "Selected pair of audio devices are not recommended. Echo cancellation remain "
                  "enabled(default or current user setting)");
        return;
    }
    const uint32_t method = config ? AppConfigurationGetDeviceSelectionMethod(config) : 0;
    // Decides whether an "off" setting may be turned back on for a pair that needs it. Device
    // selection method 2 or 3 allows it, and so does a call made for the user; method 0 with user
    // false, for example, leaves it off.
    if (method != 2 && method != 3 && !user)
    {
        AUDIO_LOG(INFO, fn,
                  "Selected pair of audio devices are not recommended. Echo cancellation is kept "
                  "disabled(default or current user setting)");
        return;
    }
    if (config)
        AppConfigurationSetEchoCancellation(config, true);
    if (DeviceSelectionManagerSetAudioSetting(true, agc, InConference(logic)))
        AUDIO_LOG(INFO, fn,
                  "Echo cancellation is enabled for the selected pair of non-recommended audio "
                  "devices");
    else
        AUDIO_LOG(ERROR, fn, "Failed to enable echo cancellation on device manager DB");
}

// ---------------------------------------------------------------- volumes

uint32_t AppSpeakerVolumePercent(uint32_t configured, bool chat50)
{
    // Only the low 16 bits count, so v is at most 65535 and the product at most 13,107,000, well
    // within 32 bits.
    const uint32_t v = configured & 0xFFFF;
    const uint32_t scale = chat50 ? 150 : 200;
    const uint32_t product = v * scale;
    uint32_t n = product / 65535;
    // Rounds to the nearest whole percent. A configured 32767 at scale 200 gives 6,553,400, which
    // is 99 with a remainder of 65,435, and so becomes 100.
    if (product % 65535 > 32766)
        ++n;
    if (n <= 100)
        return n;
    // Squeezes the part above 100 for the smaller scale. Full volume at scale 150 gives n = 150
    // and then 50 * 50 / 100 + 100 = 125. At scale 200 the formula changes nothing: 200 stays 200.
    return (scale - 100) * (n - 100) / 100 + 100;
}

void ApplySpeakerVolumeToDevice(AppLogic* logic)
{
    if (AppMediaGateMedia(logic) == nullptr)
        return;
    QelAudioPlaybackDevice* player =
        QelAppRendererGetSpeakers_(&AppMediaGateMedia(logic)->renderer);
    const bool chat50 = player && std::strstr(PlayerName(player), "Chat 50") != nullptr;
    // The default of 32767 comes out as 100 percent, or 75 for a speaker with "Chat 50" in its
    // name.
    const uint32_t configured =
        logic->configuration ? AppConfigurationGetSpeakerVolume(logic->configuration) : 32767;
    const uint32_t volume = AppSpeakerVolumePercent(configured, chat50);
    AUDIO_LOG(DEBUG, "ApplySpeakerVolumeToDevice",
              "Volume scale value %u normalized to %u%% to apply to audio device", configured,
              volume);
    // The volume goes to the renderer only while a conference participant or a speaker test is
    // there to use it; otherwise it is merely worked out and logged.
    if (AppLocalParticipant(logic) || logic->speakerTestRunning)
        QelAppRendererSetAudioPlaybackVolume(&AppMediaGateMedia(logic)->renderer, volume);
}

void ApplyMicrophoneVolumeGain(AppLogic* logic)
{
    QelAudioCapturer* microphone = Microphone(logic);
    if (microphone == nullptr || AppLocalParticipant(logic) == nullptr)
        return;
    const uint32_t gain = logic->configuration
                              ? AppConfigurationGetMicrophoneStreamVolumeGain(logic->configuration)
                              : 65535;
    // Turns the 16-bit gain into a percentage by whole division: 65535 / 655 is 100, 32767 / 655
    // is 50, and values below 655 become 0. The missing-configuration default is thus full gain.
    QelAudioCapturerSetVolume(microphone, gain / 655);
}

void ApplyMicrophoneVolumeToDevice(AppLogic* logic, bool remember)
{
    const char* fn = "ApplyMicrophoneVolumeToDevice";
    // The stream gain is applied before the configuration check, so it takes effect even where the
    // master volume must be left alone.
    ApplyMicrophoneVolumeGain(logic);
    if (logic->configuration &&
        AppConfigurationDoNotChangeMicMasterVolumeEnabled(logic->configuration))
    {
        AUDIO_LOG(INFO, fn, "Configured for not changing microphone master volume");
        return;
    }
    QelAudioCapturer* microphone = Microphone(logic);
    if (microphone == nullptr || AppLocalParticipant(logic) == nullptr)
        return;
    const std::string name = MicrophoneName(microphone);
    if (name.empty())
        return;
    int32_t volume = 0;
    if (!QelAppGetMicrophoneMasterVolume(microphone, &volume))
    {
        AUDIO_LOG(ERROR, fn, "Failed to read microphone master volume of %s", name.c_str());
        return;
    }
    // Below a quarter the far end hardly hears the speaker.
    constexpr int32_t kFloor = 25;
    // At or above the floor the user's own volume stands. A reading of 10 is raised to 25; a
    // reading of 60 is kept.
    if (volume >= kFloor)
    {
        AUDIO_LOG(INFO, fn, "Microphone master volume of %s is kept at %d", name.c_str(), volume);
        return;
    }
    if (QelAppSetMicrophoneMasterVolume(microphone, kFloor))
    {
        AUDIO_LOG(INFO, fn,
                  "Changed microphone master volume of %s from %d to minimum required value (%d)",
                  name.c_str(), volume, kFloor);
        // The flag is set only after a successful change, so LogicRestoreMicMasterVolume does not
        // write to a microphone whose volume was left as it was. The value to go back to was saved
        // by SelectMic.
        if (remember)
            logic->restoreMasterVolume = true;
    }
    else
    {
        AUDIO_LOG(ERROR, fn,
                  "Failed to change microphone master volume of %s from %d to minimum required "
                  "value (%d)",
                  name.c_str(), volume, kFloor);
    }
}

// Works on the capturer's current microphone, so it has to run before another one is set. With a
// volume of 10 at selection that was raised to 25, this writes 10 back.
void LogicRestoreMicMasterVolume(AppLogic* logic)
{
    const char* fn = "LogicRestoreMicMasterVolume";
    QelAudioCapturer* microphone = Microphone(logic);
    if (logic->restoreMasterVolume && microphone)
    {
        const std::string name = MicrophoneName(microphone);
        if (QelAppSetMicrophoneMasterVolume(microphone, logic->savedMasterVolume))
            AUDIO_LOG(INFO, fn, "Restored microphone master volume of %s to %d", name.c_str(),
                      logic->savedMasterVolume);
        else
            AUDIO_LOG(ERROR, fn, "Failed to restore microphone master volume of %s to %d",
                      name.c_str(), logic->savedMasterVolume);
    }
    // Cleared even if the restore failed or there was no microphone, so there is one attempt and
    // an old value is not written to a later device.
    logic->restoreMasterVolume = false;
    logic->savedMasterVolume = 0;
}

// ---------------------------------------------------------------- speaker

void MuteSpeaker(AppLogic* logic)
{
    // Muting asks for no loudest speakers, mutes the device and then has the renderer stop it.
    // Outside joining and joined it does nothing.
    QelLocalParticipant* local = AppLocalParticipant(logic);
    const int32_t state = logic->state;
    if (local == nullptr || (state != APP_STATE_JOINING && state != APP_STATE_JOINED))
        return;
    QelLocalParticipantSetNumberOfLoudestSpeakers(local, 0);
    QelAppRenderer* renderer = &AppMediaGateMedia(logic)->renderer;
    QelAudioPlaybackDevice* player = QelAppRendererGetSpeakers_(renderer);
    if (player)
        QelAudioPlaybackDeviceMute(player);
    // The last argument tells the hand-overs apart: 2 stops the speaker here, 1 restarts it in
    // UnmuteSpeaker and 0 is used when a device is chosen. The player may be null, and the name in
    // the log is then empty.
    if (!g_setSpeakers(renderer, player, false, 2))
        AUDIO_LOG(ERROR, "MuteSpeaker", "Failed to stop speaker %s after mute", PlayerName(player));
}

void UnmuteSpeaker(AppLogic* logic)
{
    QelLocalParticipant* local = AppLocalParticipant(logic);
    const int32_t state = logic->state;
    if (local == nullptr || (state != APP_STATE_JOINING && state != APP_STATE_JOINED))
        return;
    // Takes back the zero set by MuteSpeaker. Since SelectSpeaker calls this for every newly taken
    // speaker that is not muted, 3 is also the value an ordinary join ends up with.
    QelLocalParticipantSetNumberOfLoudestSpeakers(local, 3);
    QelAppRenderer* renderer = &AppMediaGateMedia(logic)->renderer;
    QelAudioPlaybackDevice* player = QelAppRendererGetSpeakers_(renderer);
    if (player)
        QelAudioPlaybackDeviceUnmute(player);
    // The renderer answers a restart with false although it restarted the
    // speaker: the restart counts as done.
    g_setSpeakers(renderer, player, false, 1);
}

// Chooses a speaker and, in a conference, hands it to the renderer. The result says whether a
// device was chosen, not whether it started: a failed start is logged and true still comes back.
bool SelectSpeaker(AppLogic* logic)
{
    const char* fn = "SelectSpeaker";
    const uint32_t index = LogicSelectDevice(logic, kSpeaker);
    QelApp_* media = AppMediaGateMedia(logic);
    // Without a media object there is nothing to hand over to, so only the outcome of the choice
    // is reported.
    if (media == nullptr)
        return index != kNone;
    QelAppRenderer* renderer = &media->renderer;
    if (index == kNone)
    {
        if (logic->mediaReady)
        {
            g_setSpeakers(renderer, nullptr, false, 0);
            AUDIO_LOG(INFO, fn, "No speaker device selected");
        }
        logic->speakerSelected = false;
        return false;
    }
    QelAudioPlaybackDevice* device = PlayerAt(logic, index);
    // The renderer is asked for its speaker only once media is ready; before that the code goes on
    // as if there were none.
    QelAudioPlaybackDevice* current =
        logic->mediaReady ? QelAppRendererGetSpeakers_(renderer) : nullptr;
    // The same device, by pointer or by equality, keeps playing: hand-over, mute and volume are
    // all skipped, which avoids an interruption.
    if (device && current && (current == device || QelAudioPlaybackDeviceEqual(current, device)))
    {
        AUDIO_LOG(INFO, fn, "Selected speaker is retained: %s", PlayerName(device));
    }
    else
    {
        bool oldGone = false;
        // A speaker that has left the manager's list is reported to the renderer through oldGone.
        if (current && !PlayerInList(logic, current))
        {
            AUDIO_LOG(WARNING, fn, "Speaker %s is missing in SDK list", PlayerName(current));
            oldGone = true;
        }
        const int32_t state = logic->state;
        if (device && AppLocalParticipant(logic) &&
            (state == APP_STATE_JOINING || state == APP_STATE_JOINED))
        {
            // The lock is held over both attempts and the forced stops between them, and the flag
            // is set under it before the first hand-over, so others who take this lock do not see
            // a half-finished change.
            QelMutexLock(&logic->speakerLock);
            logic->speakerTakenByConference = true;
            if (g_setSpeakers(renderer, device, oldGone, 0))
            {
                AUDIO_LOG(INFO, fn, "Selected speaker and is started: %s", PlayerName(device));
            }
            else
            {
                AUDIO_LOG(ERROR, fn, "Failed to start selected speaker: %s", PlayerName(device));
                // Another device may still hold the sound card: stop every
                // started one, then hand over once more.
                const size_t count =
                    QelAudioPlaybackManagerGetNumOfPlaybackDevices(&logic->audioPlaybackManager);
                for (size_t i = 0; i < count; ++i)
                {
                    QelAudioPlaybackDevice* other = PlayerAt(logic, static_cast<uint32_t>(i));
                    if (other && QelAudioPlaybackDeviceIsStarted(other))
                    {
                        AUDIO_LOG(WARNING, fn, "Forcefully stopping speaker %s", PlayerName(other));
                        QelAudioPlaybackDeviceStop(other);
                    }
                }
                // By now the old speaker has been dealt with in the first attempt, so oldGone is
                // passed as false.
                if (g_setSpeakers(renderer, device, false, 0))
                    AUDIO_LOG(INFO, fn, "Selected speaker and is started on 2nd attempt: %s",
                              PlayerName(device));
                else
                    AUDIO_LOG(ERROR, fn, "Failed to start selected speaker again: %s",
                              PlayerName(device));
            }
            QelMutexUnlock(&logic->speakerLock);
        }
        // Follows the hand-over because both calls act on the speaker the renderer holds at that
        // moment. Without a local participant, or outside joining and joined, they return at once.
        if (logic->muteSpeakerOnJoin)
            MuteSpeaker(logic);
        else
            UnmuteSpeaker(logic);
        ApplySpeakerVolumeToDevice(logic);
        logic->speakerSelected = true;
    }
    // Done for a retained speaker as well, so the saved echo and gain settings are applied again
    // on each selection while joined.
    if (logic->state == APP_STATE_JOINED)
        ApplyEchoCancellationAndAutoAdjustGain(logic);
    return true;
}

// ---------------------------------------------------------------- microphone

bool SelectMic(AppLogic* logic)
{
    // Chooses a microphone, gives it to the capturer and starts capture if joined and not muted.
    // As with SelectSpeaker, true means that a device was chosen, not that capture is running.
    const char* fn = "SelectMic";
    const uint32_t index = LogicSelectDevice(logic, kMicrophone);
    QelApp_* media = AppMediaGateMedia(logic);
    if (media == nullptr)
        return index != kNone;
    QelAppCapturer* capturer = &media->capturer;
    if (index == kNone)
    {
        if (logic->mediaReady)
        {
            QelAppCapturerSetMic(capturer, nullptr, false);
            AUDIO_LOG(INFO, fn, "No microphone device selected");
        }
        logic->microphoneSelected = false;
        return false;
    }
    if (logic->mediaReady)
    {
        QelAudioCapturer* chosen =
            logic->audioCapturerManagerBuilt
                ? QelAudioCapturerManagerGetCapturerAt(&logic->audioCapturerManager, index)
                : nullptr;
        QelAudioCapturer* old = QelAppCapturerGetMic_(capturer);
        // The same microphone stays in place: the settings are applied again if joined, but
        // capture is not restarted and the saved master volume is not read anew.
        if (chosen && old && (old == chosen || QelAudioCapturerEqual(old, chosen)))
        {
            AUDIO_LOG(INFO, fn, "Selected microphone remain: %s", MicrophoneName(old).c_str());
            if (logic->state == APP_STATE_JOINED)
                ApplyEchoCancellationAndAutoAdjustGain(logic);
            logic->microphoneSelected = true;
            return true;
        }
        // A microphone no longer in the list gets no volume restore, and the capturer is told so
        // when it stops or replaces it.
        const bool missing = old && !MicrophoneInList(logic, old);
        if (Muted(logic) && old && AppLocalParticipant(logic))
        {
            AUDIO_LOG(INFO, fn, "Stopping microphone as it is muted: %s",
                      MicrophoneName(old).c_str());
            QelAppCapturerStopAudio(capturer, missing);
        }
        // Has to come before QelAppCapturerSetMic: the restore looks up the current microphone,
        // and after the change the old volume would land on the new device.
        if (old && !missing)
            LogicRestoreMicMasterVolume(logic);
        if (old && chosen)
            AUDIO_LOG(INFO, fn, "Changed microphone from: %s to: %s", MicrophoneName(old).c_str(),
                      MicrophoneName(chosen).c_str());
        else if (old)
            AUDIO_LOG(INFO, fn, "Changed microphone from: %s to none", MicrophoneName(old).c_str());
        else
            AUDIO_LOG(INFO, fn, "Selected microphone is: %s", MicrophoneName(chosen).c_str());
        QelAppCapturerSetMic(capturer, chosen, missing);
        // Remembers the volume the user had before StartAudioCapt may raise it to the floor; read
        // any later, the raised value would be saved as the original. Where the configuration
        // forbids changing it, there is nothing to restore.
        if (chosen && !(logic->configuration &&
                        AppConfigurationDoNotChangeMicMasterVolumeEnabled(logic->configuration)))
        {
            int32_t volume = 0;
            if (QelAppGetMicrophoneMasterVolume(chosen, &volume))
                logic->savedMasterVolume = volume;
        }
    }
    // Set even when media is not ready yet. StartAudioCapt tests both flags, so it returns until
    // media is ready.
    logic->microphoneSelected = true;
    if (!Muted(logic) && logic->state == APP_STATE_JOINED)
        StartAudioCapt(logic);
    return true;
}

// Starts capture, then applies the settings and finally unmutes. It returns quietly unless media
// is ready, a microphone has been selected and a local participant exists.
void StartAudioCapt(AppLogic* logic)
{
    const char* fn = "StartAudioCapt";
    QelApp_* media = AppMediaGateMedia(logic);
    if (media == nullptr || !logic->microphoneSelected || !logic->mediaReady ||
        AppLocalParticipant(logic) == nullptr)
        return;
    QelAppCapturer* capturer = &media->capturer;
    QelAudioCapturer* microphone = QelAppCapturerGetMic_(capturer);
    const std::string name = MicrophoneName(microphone);
    AUDIO_LOG(INFO, fn, "Starting audio capture using mic %s", name.c_str());
    // A capturer without a microphone is reported in the same way as a failed start, with a log
    // line and a message to the user.
    if (microphone == nullptr || !QelAppCapturerStartAudio(capturer))
    {
        AUDIO_LOG(ERROR, fn, "QelAppCapturerStartAudio() returned error!");
        AppLogicSendUserMessage(logic, 35, nullptr);
        return;
    }
    // Placed after the start because the regular OS switches want a started microphone; before it
    // they would fall to the forced or fallback paths.
    ApplyEchoCancellationAndAutoAdjustGain(logic);
    ApplyMicrophoneVolumeToDevice(logic, true);
    AppConfiguration* config = logic->configuration;
    // Here ApplyMicrophoneVolumeToDevice did not raise the volume, so a very low one is reported
    // instead. A volume of 9 sends the event, while 10 is only logged.
    if (config && AppConfigurationDoNotChangeMicMasterVolumeEnabled(config))
    {
        int32_t volume = 0;
        if (!QelAppGetMicrophoneMasterVolume(microphone, &volume))
        {
            AUDIO_LOG(ERROR, fn, "Failed to read master volume of %s", name.c_str());
        }
        else if (volume <= 9)
        {
            // Zeroed first because the whole record is sent by size, unused bytes included. The
            // volume travels in changeType, and a name too long for its field is cut with its
            // terminator kept.
            ZeltoClientPrivateOutEventDeviceState_ record{};
            record.deviceType = 2;
            record.changeType = volume;
            std::snprintf(record.deviceName, sizeof(record.deviceName), "%s", name.c_str());
            AUDIO_LOG(WARNING, fn, "Sending low master volume (%d) event for %s", volume,
                      name.c_str());
            AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_CAPTURE_DEVICE_STATE, &record,
                              sizeof(record));
        }
        else
        {
            AUDIO_LOG(INFO, fn, "Master volume of %s is %d", name.c_str(), volume);
        }
    }
    // Changes only the stored configuration value; the device itself is not written here.
    if (AppLogicGetRoomSystemMode() && config)
        AppConfigurationSetMicrophoneMasterVolume(config, 16384);
    // Comes last, so that the microphone is unmuted only after the echo, gain and volume settings
    // have been applied.
    if (HaveMicrophone(logic))
    {
        QelAudioCapturerUnmute(microphone);
        if (capturer->gainControl)
            QelAudioOldAgcSetAudioUnmuting(capturer->gainControl);
    }
}

// ---------------------------------------------------------------- cached lookups

bool ZeltoClientIsVoiceProcessingSupported(AppLogic* logic, const char* microphone)
{
    // Answers from the cached device list without asking the device. A null or unlisted name gives
    // false, the same answer as a microphone without the feature.
    if (microphone == nullptr)
        return false;
    AppDeviceLogic* devices = &logic->devices;
    QelMutexLock(&devices->localDeviceListLock);
    bool supported = false;
    // Capped at 30 whatever the stored count says, so the loop does not go past the entries the
    // list is read for.
    const uint32_t count = std::min<uint32_t>(devices->numMicrophones, 30);
    for (uint32_t i = 0; i < count; ++i)
        if (DeviceSelectionManagerIsSameDeviceName(kMicrophone, devices->microphones[i].name,
                                                   microphone))
        {
            // The first matching name decides. The loop ends with break, not return, so the unlock
            // below is reached.
            supported = devices->microphones[i].voiceProcessing;
            break;
        }
    QelMutexUnlock(&devices->localDeviceListLock);
    return supported;
}

bool ZeltoClientGetPhysicalDeviceName(AppLogic* logic, uint32_t kind, const char* name,
                                      char* physical)
{
    // Unknown kinds and null pointers are turned away before the lock is taken. Whenever the
    // result is false, the output buffer has not been written.
    if ((kind != kSpeaker && kind != kMicrophone) || name == nullptr || physical == nullptr)
        return false;
    AppDeviceLogic* devices = &logic->devices;
    QelMutexLock(&devices->localDeviceListLock);
    bool found = false;
    if (kind == kMicrophone)
    {
        const uint32_t count = std::min<uint32_t>(devices->numMicrophones, 30);
        for (uint32_t i = 0; i < count && !found; ++i)
            if (DeviceSelectionManagerIsSameDeviceName(kind, devices->microphones[i].name, name))
            {
                // Copies the full 128 bytes whatever the length of the name, so the caller's
                // buffer must hold at least 128. It is done under the lock, as the entry may
                // change once that is released.
                std::memcpy(physical, devices->microphones[i].physicalName, 128);
                found = true;
            }
    }
    else
    {
        // The same search over the speakers, with the same cap and copy size; found ends the loop,
        // so the first match wins here too.
        const uint32_t count = std::min<uint32_t>(devices->numSpeakers, 30);
        for (uint32_t i = 0; i < count && !found; ++i)
            if (DeviceSelectionManagerIsSameDeviceName(kind, devices->speakers[i].name, name))
            {
                std::memcpy(physical, devices->speakers[i].physicalName, 128);
                found = true;
            }
    }
    QelMutexUnlock(&devices->localDeviceListLock);
    return found;
}
