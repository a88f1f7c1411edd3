// The configuration record the page reads and changes in one piece, and the
// portal history. A change compares the page's record with a fresh read and
// applies only what differs; every failure adds its bit to the result and
// the remaining fields are still applied.
#include "AppRequestInternal.h"

#include <algorithm>

#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppDeviceDetail.h"
#include "AppDeviceSelection.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "ZeltoClientOutEvents.h"
#include "Products/Common/WpadClient/AppWpad.h"

namespace
{

// Result bits of SET_CONFIGURATION.
enum : int32_t
{
    // The values are separate bits, so several failures can be ORed into one result. They start at
    // 0x8 and so stay clear of the plain codes 1 (no configuration) and 2 (bad record) that the
    // same request returns: a result of 0x28 means both a bad microphone index and a bad speaker
    // index.
    BAD_MICROPHONE_INDEX = 0x8,
    MICROPHONE_FAILED = 0x10,
    BAD_SPEAKER_INDEX = 0x20,
    SPEAKER_FAILED = 0x40,
    BAD_CAMERA_INDEX = 0x80,
    CAMERA_FAILED = 0x100,
    USER_ID_FAILED = 0x200,
    PASSWORD_FAILED = 0x400,
    SERVER_ADDRESS_FAILED = 0x800,
    SERVER_PORT_FAILED = 0x1000,
    MEDIA_LOW_PORT_FAILED = 0x2000,
    MEDIA_HIGH_PORT_FAILED = 0x4000,
    LOGGING_FAILED = 0x8000,
    AUTO_ANSWER_FAILED = 0x10000,
    LOG_WINDOW_FAILED = 0x40000,
    ENTRY_TONE_FAILED = 0x80000,
    BAD_VIDEO_PREFERENCE = 0x100000,
    BAD_LOOPBACK_POLICY = 0x200000,
    AEC_REFUSED = 0x1000000,
    AGC_REFUSED = 0x2000000,
};

// The switches of the record, in their order.
enum
{
    // These are positions in the record's switches array, shared with the page, so inserting or
    // reordering an entry shifts the meaning of the ones after it.
    SW_LOGGING = 0,
    SW_AUTO_ANSWER,
    SW_FORCE_PROXY,
    SW_LOG_WINDOW,
    SW_ENTRY_TONE,
    SW_ECHO_DETECTION,
    SW_AEC,
    SW_FULL_SCREEN_VIDEO,
    SW_TOOLBAR_IN_FULL_SCREEN,
    SW_AGC,
    SW_AUTO_START,
    SW_AUTO_LOGIN,
    SW_SHOW_PARTICIPANT_NAME,
    SW_MUTE_MICROPHONE_ON_JOIN,
    SW_HIDE_CAMERA_ON_JOIN,
    SW_MUTE_SPEAKER_ON_JOIN,
    SW_EULA_AGREED,
    SW_RENDERING,
    SW_BACKGROUNDING,
    SW_PERSONAL_ROOM,
    SW_FULL_DISPLAY_SHARING,
    SW_SELF_VIEW_LOOPBACK_POLICY,
};
// Catches an entry added or removed on one side alone. It compares the count, so two swapped
// entries still compile.
static_assert(SW_SELF_VIEW_LOOPBACK_POLICY + 1 == ZELTO_CLIENT_CONFIG_SWITCHES);

// The proxy bits the page never sets: they describe the system's settings.
constexpr uint32_t kSystemProxyBits = 0x2 | 0x4 | APP_PROXY_SETTINGS_SYSTEM_AUTO_DETECT |
                                      APP_PROXY_SETTINGS_SYSTEM_PAC |
                                      APP_PROXY_SETTINGS_SYSTEM_PROXY;

// Membership decides, not a range: 4 and 10 are accepted, while 5 to 9 are refused with
// BAD_VIDEO_PREFERENCE and leave the stored preference as it was.
constexpr uint32_t kVideoPreferences[] = {0, 1, 2, 3, 4, 10, 11, 12, 20, 22, 50, 51, 52, 53, 54};

// Fills names (and physical names and voice-processing flags for audio) of
// one device kind; the index of the selected one or -1.
template <size_t N>
uint32_t FillDevices(uint32_t kind, const char* what, char (&names)[N][128], char (*physical)[128],
                     ZeltoClientBool8* voice, uint32_t* number)
{
    // One snapshot supplies the count, the names, the properties and the selected index. It is
    // zeroed first, so if nothing is filled in, the count is 0 and the result is -1, because index
    // 0 is not below 0.
    ZeltoClientRequestDevices_ devices;
    std::memset(&devices, 0, sizeof devices);
    DeviceSelectionManagerGetAllDeviceDetails(kind, &devices);
    uint32_t count = devices.numDevices;
    // The loop below writes to arrays of N entries, so a longer device list is cut to its first N.
    // The reported number is the cut one, and a selected device beyond it comes back as not
    // selected.
    if (count > N)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "Found %d %s. Will return only %d",
                        static_cast<int>(count), what, static_cast<int>(N));
        count = N;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        AppRequestSetText(names[i], AppRequestGetText(devices.devices[i].deviceName).c_str());
        APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "Get Config - %s %s at index %d",
                        kind == ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN    ? "Mic"
                        : kind == ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT ? "Spk"
                                                                     : "Cam",
                        names[i], static_cast<int>(i));
        if (physical)
        {
            // The physical name comes from a second lookup by the same index. When that lookup
            // fails the field keeps the zeros Fill put there, and the detail is destructed on both
            // paths.
            DeviceDetail detail;
            DeviceDetailConstructDefault(&detail, QelMallocAllocatorGet());
            if (DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(kind, i, &detail))
                AppRequestSetText(physical[i], QelStringGetCStr(&detail.name));
            DeviceDetailDestruct(&detail);
        }
        // Only the microphone call passes this array. OnGuiSetConfigurationRequest later reads
        // these flags to decide whether echo cancellation and gain control may be switched off.
        if (voice)
            voice[i] = (devices.devices[i].properties & DEVICE_PROPERTY_ECHO_CANCELLATION) ? 1 : 0;
    }
    *number = count;
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. The index must lie below both the returned count and 30, the value SelectDevice and
    // SelectCamera send for no selection. With 3 devices, 0 to 2 are returned as they are and 3
    // becomes -1.
    const int32_t selected = devices.currentIndex;
    if (selected >= 0 && static_cast<uint32_t>(selected) < std::min<uint32_t>(count, 30))
        return static_cast<uint32_t>(selected);
    return static_cast<uint32_t>(-1);
}

// The index is unsigned, and its all-ones value means no selection, so that case gets its own
// wording instead of a number.
void LogSelection(const char* kind, uint32_t total, uint32_t selected)
{
    if (selected != static_cast<uint32_t>(-1))
        APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "Get Config - Total = %d and Selected %s index = %d",
                        static_cast<int>(total), kind, static_cast<int>(selected));
    else
        APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "Get Config - Total = %d and %s not selected",
                        static_cast<int>(total), kind);
}

// Builds the whole record from the live device state and the stored configuration. The get request
// hands it to the page, and the set request uses it as the baseline for its comparison, so a field
// added here and compared there must be produced in the same form for both.
void Fill(AppLogic* logic, ZeltoClientRequestConfiguration_* r)
{
    AppConfiguration* c = logic->configuration;
    // Fields that are filled conditionally below, such as the system proxy texts, rely on this to
    // read as empty when they are skipped.
    std::memset(r, 0, sizeof *r);
    // Echo cancellation and gain control first come from the device manager. They may be replaced
    // further down, once the selected devices are known.
    r->switches[SW_AEC] = DeviceSelectionManagerEchoCancellationEnabled();
    r->switches[SW_ECHO_DETECTION] = AppConfigurationEchoDetectionEnabled(c);
    r->switches[SW_AGC] = DeviceSelectionManagerAgcEnabled();

    r->currentMicrophone = FillDevices(ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN, "microphones",
                                       r->microphones, r->microphonePhyDeviceName,
                                       r->microphoneVoiceProcessingSupport, &r->numberMicrophones);
    LogSelection("Mic", r->numberMicrophones, r->currentMicrophone);
    r->currentSpeaker = FillDevices(ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT, "speakers", r->speakers,
                                    r->speakerPhyDeviceName, nullptr, &r->numberSpeakers);
    LogSelection("Spk", r->numberSpeakers, r->currentSpeaker);
    // Without both a microphone and a speaker selected, the device manager's values are replaced
    // by the stored settings. This has to follow both FillDevices calls, which supply the two
    // indexes.
    if (r->currentMicrophone == static_cast<uint32_t>(-1) ||
        r->currentSpeaker == static_cast<uint32_t>(-1))
    {
        r->switches[SW_AEC] = AppConfigurationEchoCancellationEnabled(c);
        r->switches[SW_AGC] = AppConfigurationAudioAGCEnabled(c);
    }
    r->currentCamera = FillDevices(ZELTO_CLIENT_DEVICE_TYPE_VIDEO, "cameras", r->cameras, nullptr,
                                   nullptr, &r->numberCameras);
    LogSelection("Cam", r->numberCameras, r->currentCamera);

    // The record has room for a fixed number of proxies, so extra configured ones are left out and
    // the reported number matches the rows written.
    const uint32_t proxies = std::min<uint32_t>(AppConfigurationGetNumOfZeltoProxies(c),
                                                ZELTO_CLIENT_CONFIG_PROXIES_MAX);
    for (uint32_t i = 0; i < proxies; ++i)
        AppRequestCopyText(r->zeltoProxies[i], 64, AppConfigurationGetZeltoProxyAt(c, i).c_str());
    r->numberZeltoProxies = proxies;
    r->currentZeltoProxy = AppConfigurationGetCurrentZeltoProxy(c);

    // A text longer than its field is cut to the width less one. The set request compares against
    // a baseline cut the same way, so a page that returns the cut text unchanged does not
    // overwrite the longer stored value.
    AppRequestSetText(r->userID, AppConfigurationGetUserID(c).c_str());
    AppRequestSetText(r->password, AppConfigurationGetPassword(c));
    AppRequestSetText(r->serverAddress, AppConfigurationGetServerAddress(c).c_str());
    AppRequestSetText(r->serverPort, AppConfigurationGetServerPort(c).c_str());

    r->mediaLowPort = AppConfigurationGetMediaLowPort(c);
    r->mediaHighPort = AppConfigurationGetMediaHighPort(c);
    r->switches[SW_LOGGING] = AppConfigurationLoggingEnabled(c);
    r->switches[SW_AUTO_ANSWER] = AppConfigurationAutoAnswerEnabled(c);
    r->switches[SW_FORCE_PROXY] = AppConfigurationForceProxyEnabled(c);
    r->switches[SW_LOG_WINDOW] = AppConfigurationLogWindowEnabled(c);
    r->switches[SW_ENTRY_TONE] = AppConfigurationEntryToneEnabled(c);
    r->switches[SW_FULL_SCREEN_VIDEO] = AppConfigurationGetFullScreenVideo(c);
    r->switches[SW_TOOLBAR_IN_FULL_SCREEN] = AppConfigurationGetShowToolbarInFullScreenVideo(c);
    r->switches[SW_AUTO_START] = AppConfigurationAutoStartEnabled(c);
    r->switches[SW_AUTO_LOGIN] = AppConfigurationAutoLogInEnabled(c);
    r->switches[SW_SHOW_PARTICIPANT_NAME] = AppConfigurationGetShowConfParticipantName(c);
    r->switches[SW_MUTE_MICROPHONE_ON_JOIN] = AppConfigurationMuteMicrophoneOnJoinEnabled(c);
    r->switches[SW_HIDE_CAMERA_ON_JOIN] = AppConfigurationHideCameraOnJoinEnabled(c);
    r->switches[SW_MUTE_SPEAKER_ON_JOIN] = AppConfigurationMuteSpeakerOnJoinEnabled(c);
    r->switches[SW_EULA_AGREED] = AppConfigurationEulaAgreedEnabled(c);
    r->switches[SW_RENDERING] = AppConfigurationRenderingEnabled(c);
    r->switches[SW_BACKGROUNDING] = AppConfigurationBackgroundingEnabled(c);
    r->switches[SW_PERSONAL_ROOM] = AppConfigurationPersonalRoomForSchedulingMeetingEnabled(c);
    r->switches[SW_FULL_DISPLAY_SHARING] = AppConfigurationFullDisplaySharingEnabled(c);
    // Unlike the on/off switches around it, this slot carries a number; the set request accepts 0
    // to 2 for it.
    r->switches[SW_SELF_VIEW_LOOPBACK_POLICY] = AppConfigurationGetSelfViewLoopbackPolicy(c);
    r->enableLowBackgroundTimeout = AppConfigurationLowBackgroundTimeoutEnabled(c);
    r->allowLetterBoxVideoScaling = AppConfigurationLetterBoxScalingAllowed(c);
    AppRequestSetText(r->verifyCertPortalAcct, AppConfigurationGetVerifyCertPortalAcct(c).c_str());

    const uint32_t proxy = AppConfigurationGetProxySettings(c);
    r->proxySettings = proxy;
    AppRequestSetText(r->webProxyAddress, AppConfigurationGetWebProxyAddress(c).c_str());
    AppRequestSetText(r->webProxyPort, AppConfigurationGetWebProxyPort(c).c_str());
    AppRequestSetText(r->webProxyUsername, AppConfigurationGetWebProxyUsername(c).c_str());
    AppRequestSetText(r->webProxyPassword, AppConfigurationGetWebProxyPassword(c));
    AppRequestSetText(r->webProxyScriptUrl, AppConfigurationGetWebProxyScriptUrl(c).c_str());
    // The system's proxy address and port are given only while the matching bit is set, and the
    // script address below depends on its own bit. Otherwise the fields stay empty.
    if (proxy & APP_PROXY_SETTINGS_SYSTEM_PROXY)
    {
        AppRequestSetText(r->webProxyIeAddress, AppConfigurationGetWebProxyIeAddress(c).c_str());
        AppRequestSetText(r->webProxyIePort, AppConfigurationGetWebProxyIePort(c).c_str());
    }
    if (proxy & APP_PROXY_SETTINGS_SYSTEM_PAC)
        AppRequestSetText(r->webProxyIeScriptUrl,
                          AppConfigurationGetWebProxyIeScriptUrl(c).c_str());
    // This is the address in use, which in guest login belongs to the guest session and not to the
    // configuration. The set request compares with the same value, so returning it unchanged
    // stores nothing.
    AppRequestSetText(r->portalAddress, AppRequestPortalAddress(logic).c_str());
    r->videoPreferences = AppConfigurationGetVideoPreferences(c);
    AppRequestSetText(r->ringtoneDeviceName, AppConfigurationGetRingtoneDeviceName(c).c_str());
    r->enableFeccEndpoint = AppConfigurationGetFeccEndpoint(c);
    r->enableFeccController = AppConfigurationGetFeccController(c);
}

// Applies one device kind's new index; the result bits.
int32_t SelectDevice(AppLogic* logic, uint32_t kind, uint32_t index, uint32_t count,
                     bool inConference, int32_t badIndex, int32_t failed)
{
    const char* what = kind == ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN ? "microphone" : "speaker";
    // All ones means no selection and must be let through before the range test, which it would
    // otherwise fail. With 2 devices, 0 and 1 pass, 2 returns badIndex, and 0xFFFFFFFF goes on as
    // selection 30.
    if (index != static_cast<uint32_t>(-1) && index >= count)
        return badIndex;
    const uint32_t selection = index == static_cast<uint32_t>(-1) ? 30 : index;
    // A refusal here is logged and does not end the function; the result bit depends on the
    // SelectMic or SelectSpeaker call that follows.
    if (!DeviceSelectionManagerSetSelectedDevice(kind, selection, inConference))
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Failed to update current device selection for %s.",
                        what);
    const bool done =
        kind == ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN ? SelectMic(logic) : SelectSpeaker(logic);
    // Failing to switch the media side counts as an error only when a real device was asked for.
    // With selection 30 the request still succeeds.
    if (!done && selection != 30)
        return failed;
    // The name is read back from the device manager, so the log shows the selection it now holds
    // and not merely the index the page sent.
    QelString name;
    QelStringConstructDefault(&name, QelMallocAllocatorGet());
    DeviceSelectionManagerGetSelectedDeviceName(kind, &name);
    APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "%s selection changed via GUI to %s",
                    kind == ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN ? "Mic" : "Speaker",
                    QelStringGetCStr(&name));
    QelStringDestruct(&name);
    return 0;
}

// Follows the index rules of SelectDevice, but here the device manager's own answer decides the
// result bit. There is no separate media step, and the in-conference argument is always false.
int32_t SelectCamera(uint32_t index, uint32_t count)
{
    if (index != static_cast<uint32_t>(-1) && index >= count)
        return BAD_CAMERA_INDEX;
    const uint32_t selection = index == static_cast<uint32_t>(-1) ? 30 : index;
    if (!DeviceSelectionManagerSetSelectedDevice(ZELTO_CLIENT_DEVICE_TYPE_VIDEO, selection, false))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR,
                        selection == 30 ? "Failed to change camera from GUI to no selection"
                                        : "Failed to change camera from GUI");
        return CAMERA_FAILED;
    }
    if (selection == 30)
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Camera selection changed via GUI to no selection");
    else
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Camera selection changed via GUI to %d",
                        static_cast<int>(index));
    return 0;
}

// Stores a changed text; sets `bit` when the store fails.
template <size_t N, typename Set>
int32_t StoreText(const char (&was)[N], const char (&now)[N], Set set, int32_t bit, bool* changed)
{
    // Both sides are compared as text up to the terminator or the field's end, so leftover bytes
    // behind a terminator do not count as a change. The field may also fill its whole array
    // without a terminator.
    std::string value = AppRequestGetText(now);
    if (AppRequestGetText(was) == value)
        return 0;
    // The setter must return true on success. On failure the changed marker is left alone, so a
    // value that was not stored does not cause a connection reset.
    if (!set(value.c_str()))
        return bit;
    // The marker is set and never cleared here, which lets several calls share one variable and
    // gather whether at least one of them stored something.
    if (changed)
        *changed = true;
    return 0;
}

} // namespace

// Returns 2 for a missing record or a wrong size, 1 when there is no configuration and 0 once the
// record is filled. The size must match exactly, because Fill overwrites the entire record.
int32_t OnGuiGetConfigurationRequest(AppLogic* logic, void* record, uint32_t size)
{
    if (!record || size != sizeof(ZeltoClientRequestConfiguration_))
        return 2;
    if (!logic->configuration)
        return 1;
    Fill(logic, static_cast<ZeltoClientRequestConfiguration_*>(record));
    return 0;
}

// Returns 2 or 1 before anything is touched, as the get request does; after that the result is 0
// or a union of the failure bits. Devices go first because the echo and gain checks need the
// outcome of the index comparison, and the connection reset goes last because it depends on what
// was stored before it.
int32_t OnGuiSetConfigurationRequest(AppLogic* logic, void* record, uint32_t size)
{
    if (!record || size != sizeof(ZeltoClientRequestConfiguration_))
        return 2;
    AppConfiguration* c = logic->configuration;
    if (!c)
        return 1;
    APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Received GUI request to change configuration");
    const auto* n = static_cast<const ZeltoClientRequestConfiguration_*>(record);
    // The baseline is freed at the single return at the end, so an early return added in between
    // would leak it. It must be taken before the first setter runs, or changes made here would
    // look like the old state.
    auto* was = new ZeltoClientRequestConfiguration_;
    Fill(logic, was);
    int32_t result = 0;
    // Any state other than idle counts as in conference, including those before a call is fully
    // joined. It is read once, so the microphone and speaker steps work from the same answer.
    const bool inConference = logic->state.load() != APP_STATE_IDLE;

    // Devices.
    const bool speakerChanges =
        n->currentSpeaker != was->currentSpeaker && n->currentSpeaker < was->numberSpeakers;
    const bool micChanged = n->currentMicrophone != was->currentMicrophone;
    // When a valid new speaker follows, the microphone step is told it is not in a conference and
    // the speaker step carries the real flag. A speaker index that is out of range or -1 does not
    // count as such a change, since 0xFFFFFFFF is not below the number of speakers.
    if (micChanged)
        result |= SelectDevice(logic, ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN, n->currentMicrophone,
                               was->numberMicrophones, inConference && !speakerChanges,
                               BAD_MICROPHONE_INDEX, MICROPHONE_FAILED);
    // Wider than speakerChanges above: deselecting the speaker or sending a bad index counts too.
    // It also makes the echo and gain values below be checked again.
    const bool speakerChanged = n->currentSpeaker != was->currentSpeaker;
    if (speakerChanged)
        result |=
            SelectDevice(logic, ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT, n->currentSpeaker,
                         was->numberSpeakers, inConference, BAD_SPEAKER_INDEX, SPEAKER_FAILED);
    if (n->currentCamera != was->currentCamera)
        result |= SelectCamera(n->currentCamera, was->numberCameras);

    // Far-end camera control.
    if (n->enableFeccEndpoint != was->enableFeccEndpoint)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO,
                        n->enableFeccEndpoint ? "FECC Endpoint enabled" : "FECC Endpoint disabled");
        AppConfigurationSetFeccEndpoint(c, n->enableFeccEndpoint);
    }
    if (n->enableFeccController != was->enableFeccController)
        AppConfigurationSetFeccController(c, n->enableFeccController);

    // Echo cancellation and gain control: a microphone with its own voice
    // processing keeps both on.
    bool aec = n->switches[SW_AEC] != 0;
    bool agc = n->switches[SW_AGC] != 0;
    const bool aecChanged = aec != (was->switches[SW_AEC] != 0);
    const bool agcChanged = agc != (was->switches[SW_AGC] != 0);
    // Picks the microphone whose flag decides: the requested one if its index is valid, otherwise
    // the one selected before. Deselecting the microphone therefore still consults the previous
    // one.
    const uint32_t mic = n->currentMicrophone < was->numberMicrophones ? n->currentMicrophone
                                                                       : was->currentMicrophone;
    // The earlier selection may itself be -1, so the bound is tested before the array is indexed.
    // With no microphone on either side there is no voice processing and nothing is refused.
    const bool voiceProcessing =
        mic < ZELTO_CLIENT_CONFIG_DEVICES_MAX && was->microphoneVoiceProcessingSupport[mic];
    // The check runs only if the value or a device changed, so an unrelated change does not report
    // a refusal. A refused value falls back to the one before the request: with echo cancellation
    // on and the page asking for off, the bit is set, aec returns to true and the comparison below
    // finds nothing to apply.
    if ((aecChanged || micChanged || speakerChanged) && voiceProcessing && !aec)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "Invalid AEC value for the selected microphone (%d)",
                        static_cast<int>(mic));
        result |= AEC_REFUSED;
        aec = was->switches[SW_AEC] != 0;
    }
    if ((agcChanged || micChanged || speakerChanged) && voiceProcessing && !agc)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "Invalid AGC value for the selected microphone (%d)",
                        static_cast<int>(mic));
        result |= AGC_REFUSED;
        agc = was->switches[SW_AGC] != 0;
    }
    // The call takes both values together, so a change of one passes the other along as it stands.
    // It must come after both refusals, which may have put the old values back.
    if (aec != (was->switches[SW_AEC] != 0) || agc != (was->switches[SW_AGC] != 0))
        DeviceSelectionManagerSetAudioSetting(aec, agc, true);

    // Plain switches.
    auto flag = [&](int sw, bool (*set)(AppConfiguration*, bool))
    {
        // Both sides are reduced to on or off first, so 1 against 5 is no change. The setter's
        // answer is dropped, so switches applied this way add no bit to the result.
        if ((n->switches[sw] != 0) != (was->switches[sw] != 0))
            set(c, n->switches[sw] != 0);
    };
    flag(SW_FULL_SCREEN_VIDEO, AppConfigurationSetFullScreenVideo);
    flag(SW_TOOLBAR_IN_FULL_SCREEN, AppConfigurationSetShowToolbarInFullScreenVideo);
    flag(SW_AUTO_START, AppConfigurationSetAutoStart);
    flag(SW_AUTO_LOGIN, AppConfigurationSetAutoLogIn);
    if ((n->switches[SW_SHOW_PARTICIPANT_NAME] != 0) !=
        (was->switches[SW_SHOW_PARTICIPANT_NAME] != 0))
    {
        const bool on = n->switches[SW_SHOW_PARTICIPANT_NAME] != 0;
        AppConfigurationSetShowConfParticipantName(c, on);
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, on ? "Conf Turning ON the participant display name"
                                               : "Conf Turning OFF the participant display name");
    }
    const uint32_t policy = n->switches[SW_SELF_VIEW_LOOPBACK_POLICY];
    // Compared as a number, since reducing it to on or off would hide a change from 1 to 2. A
    // value above 2 is refused and the stored policy stays.
    if (policy != was->switches[SW_SELF_VIEW_LOOPBACK_POLICY])
    {
        if (policy > 2)
            result |= BAD_LOOPBACK_POLICY;
        else
            AppConfigurationSetSelfViewLoopbackPolicy(c, policy);
    }
    flag(SW_MUTE_MICROPHONE_ON_JOIN, AppConfigurationSetMuteMicrophoneOnJoin);
    flag(SW_HIDE_CAMERA_ON_JOIN, AppConfigurationSetHideCameraOnJoin);
    flag(SW_MUTE_SPEAKER_ON_JOIN, AppConfigurationSetMuteSpeakerOnJoin);
    flag(SW_EULA_AGREED, AppConfigurationSetEulaAgreed);
    flag(SW_RENDERING, AppConfigurationSetRendering);
    flag(SW_BACKGROUNDING, AppConfigurationSetBackgrounding);
    flag(SW_PERSONAL_ROOM, AppConfigurationSetPersonalRoomForSchedulingMeeting);
    // The new value picks one of two functions, and the one chosen is then called with the
    // configuration.
    if ((n->enableLowBackgroundTimeout != 0) != (was->enableLowBackgroundTimeout != 0))
        (n->enableLowBackgroundTimeout ? AppConfigurationEnableLowBackgroundTimeout
                                       : AppConfigurationDisableLowBackgroundTimeout)(c);
    if ((n->switches[SW_FULL_DISPLAY_SHARING] != 0) !=
        (was->switches[SW_FULL_DISPLAY_SHARING] != 0))
        (n->switches[SW_FULL_DISPLAY_SHARING] ? AppConfigurationEnableFullDisplaySharing
                                              : AppConfigurationDisableFullDisplaySharing)(c);
    if ((n->allowLetterBoxVideoScaling != 0) != (was->allowLetterBoxVideoScaling != 0))
        (n->allowLetterBoxVideoScaling ? AppConfigurationAllowLetterBoxScaling
                                       : AppConfigurationDisallowLetterBoxScaling)(c);

    // Account and server.
    bool credentials = false;
    // The four account and server texts share the credentials marker, so storing just one of them
    // is enough to restart the connection paths at the end.
    result |= StoreText(
        was->userID, n->userID, [&](const char* v) { return AppConfigurationSetUserID(c, v); },
        USER_ID_FAILED, &credentials);
    // This setter reports success as 0, so the lambda turns its answer into the true that
    // StoreText expects.
    result |= StoreText(
        was->password, n->password,
        [&](const char* v) { return AppConfigurationSetPassword(c, v) == 0; }, PASSWORD_FAILED,
        &credentials);
    result |= StoreText(
        was->serverAddress, n->serverAddress,
        [&](const char* v) { return AppConfigurationSetServerAddress(c, v); },
        SERVER_ADDRESS_FAILED, &credentials);
    result |= StoreText(
        was->serverPort, n->serverPort,
        [&](const char* v) { return AppConfigurationSetServerPort(c, v); }, SERVER_PORT_FAILED,
        &credentials);
    // The setter runs only when the port differs, because the second condition is not evaluated
    // otherwise. Either port can fail without holding back the other.
    if (n->mediaLowPort != was->mediaLowPort &&
        !AppConfigurationSetMediaLowPort(c, n->mediaLowPort))
        result |= MEDIA_LOW_PORT_FAILED;
    if (n->mediaHighPort != was->mediaHighPort &&
        !AppConfigurationSetMediaHighPort(c, n->mediaHighPort))
        result |= MEDIA_HIGH_PORT_FAILED;

    // Switches compared with the live keys.
    auto live = [&](int sw, bool now, bool (*set)(AppConfiguration*, bool), int32_t bit)
    {
        // The current value is passed in at the time of the call instead of being taken from the
        // baseline, so a key that already has the wanted value is not written again. The bit is
        // added only when a write was needed and failed.
        if ((n->switches[sw] != 0) != now && !set(c, n->switches[sw] != 0))
            result |= bit;
    };
    live(SW_LOGGING, AppConfigurationLoggingEnabled(c), AppConfigurationSetLogging, LOGGING_FAILED);
    live(SW_AUTO_ANSWER, AppConfigurationAutoAnswerEnabled(c), AppConfigurationSetAutoAnswer,
         AUTO_ANSWER_FAILED);
    live(SW_LOG_WINDOW, AppConfigurationLogWindowEnabled(c), AppConfigurationSetLogWindow,
         LOG_WINDOW_FAILED);
    live(SW_ENTRY_TONE, AppConfigurationEntryToneEnabled(c), AppConfigurationSetEntryTone,
         ENTRY_TONE_FAILED);

    if (n->videoPreferences != was->videoPreferences)
    {
        if (std::find(std::begin(kVideoPreferences), std::end(kVideoPreferences),
                      n->videoPreferences) == std::end(kVideoPreferences))
        {
            APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                            "Attempt to set invalid (%d) video preference mode is ignored",
                            static_cast<int>(n->videoPreferences));
            result |= BAD_VIDEO_PREFERENCE;
        }
        else
            AppConfigurationSetVideoPreferences(c, n->videoPreferences);
    }

    // Web proxy.
    bool rediscover = false;
    // Two separate effects are gathered here and carried out at the end: rediscover empties the
    // WPAD cache, and reset sends the connection back to its first path. Wherever rediscover is
    // set below, reset is set with it.
    bool reset = false;
    const uint32_t oldProxy = was->proxySettings;
    if (n->proxySettings != oldProxy)
    {
        // System bits sent back by the page are stripped before storing. They are stripped from
        // the old value too before the two are compared: with 0x2 before and 0 now, 0 is stored
        // but no bit counts as changed, so neither effect is triggered.
        const uint32_t value = n->proxySettings & ~kSystemProxyBits;
        AppConfigurationSetProxySettings(c, value);
        APP_REQUEST_PROXY_LOG(QEL_LOG_LEVEL_INFO, "proxy setting changed to %x", value);
        const uint32_t changed = value ^ (oldProxy & ~kSystemProxyBits);
        const uint32_t manualBits = APP_PROXY_SETTINGS_MANUAL_AUTO_DETECT |
                                    APP_PROXY_SETTINGS_MANUAL_PAC | APP_PROXY_SETTINGS_MANUAL_PROXY;
        // Turning manual mode on or off always counts. A change among the manual options matters
        // only while manual mode is on in the new value; otherwise it is stored without any effect
        // on the connection.
        if ((changed & (APP_PROXY_SETTINGS_BIT4 | APP_PROXY_SETTINGS_MANUAL)) ||
            ((value & APP_PROXY_SETTINGS_MANUAL) && (changed & manualBits)))
            rediscover = reset = true;
        // These bits restart the connection paths but leave the WPAD cache as it is.
        if (changed & (APP_PROXY_SETTINGS_FORCE_ZELTO_PROXY | 0x1000))
            reset = true;
    }
    // Taken from the page's new settings, so proxy texts sent together with a switch to manual
    // mode already count as in use.
    const bool manual = (n->proxySettings & APP_PROXY_SETTINGS_MANUAL) != 0;
    auto proxyText = [&](const char* label, const std::string& before, const std::string& now,
                         bool (*set)(AppConfiguration*, const char*))
    {
        // An unchanged text is neither stored nor logged. A changed one is stored in any mode, but
        // it triggers rediscovery and a reset only in manual mode.
        if (before == now)
            return;
        set(c, now.c_str());
        APP_REQUEST_PROXY_LOG(QEL_LOG_LEVEL_INFO, "%s changed to %s", label, now.c_str());
        if (manual)
            rediscover = reset = true;
    };
    proxyText("Web proxy address", AppRequestGetText(was->webProxyAddress),
              AppRequestGetText(n->webProxyAddress), AppConfigurationSetWebProxyAddress);
    proxyText("Web proxy port", AppRequestGetText(was->webProxyPort),
              AppRequestGetText(n->webProxyPort), AppConfigurationSetWebProxyPort);
    proxyText("Web proxy script url", AppRequestGetText(was->webProxyScriptUrl),
              AppRequestGetText(n->webProxyScriptUrl), AppConfigurationSetWebProxyScriptUrl);
    const std::string user = AppRequestGetText(n->webProxyUsername);
    // A new proxy user name, like the password below, is stored without setting rediscover or
    // reset. The password's change is not logged.
    if (user != AppRequestGetText(was->webProxyUsername))
    {
        AppConfigurationSetWebProxyUsername(c, user.c_str());
        APP_REQUEST_PROXY_LOG(QEL_LOG_LEVEL_INFO, "Web Proxy UN set to %s", user.c_str());
    }
    const std::string proxyPassword = AppRequestGetText(n->webProxyPassword);
    if (proxyPassword != AppRequestGetText(was->webProxyPassword))
        AppConfigurationSetWebProxyPassword(c, proxyPassword.c_str());
    const std::string portal = AppRequestGetText(n->portalAddress);
    if (portal != AppRequestGetText(was->portalAddress))
        AppConfigurationSetPortalAddress(c, portal.c_str());
    // A change here restarts the connection paths whatever the proxy mode is, but keeps the WPAD
    // cache.
    const std::string verify = AppRequestGetText(n->verifyCertPortalAcct);
    if (verify != AppRequestGetText(was->verifyCertPortalAcct))
    {
        AppConfigurationSetverifyCertPortalAcct(c, verify.c_str());
        reset = true;
    }
    // Written on every request that gets this far, without a comparison with the baseline.
    AppConfigurationSetRingtoneDeviceName(c, AppRequestGetText(n->ringtoneDeviceName).c_str());

    // Discovery results kept from the old proxy settings would otherwise be reused, so the cache
    // is emptied before the paths are put back to the start.
    if (rediscover)
        AppWpadCacheClear();
    if (credentials || reset)
    {
        // A call keeps its connection: the next reconnection starts from the
        // first path with the new settings.
        logic->connectionPath = 0;
        logic->nextConnectionPath = 0;
    }
    delete was;
    return result;
}

// Unlike the configuration request, a missing configuration is not an error here: the record is
// cleared first, so the page receives an empty list and 0.
int32_t GetPortalHistory(AppConfiguration* c, void* record, uint32_t size)
{
    if (!record || size != sizeof(ZeltoClientRequestPortalHistory_))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 2;
    }
    auto* r = static_cast<ZeltoClientRequestPortalHistory_*>(record);
    std::memset(r, 0, sizeof *r);
    if (!c)
        return 0;
    // The count is cut to the rows of the record, so the loop stays inside the array and
    // numPortals matches what was written.
    const uint32_t count = std::min<uint32_t>(AppConfigurationGetNumOfPortalHistory(c),
                                              ZELTO_CLIENT_PORTAL_HISTORY_MAX);
    for (uint32_t i = 0; i < count; ++i)
        AppRequestSetText(r->portalAddress[i], AppConfigurationGetPortalHistoryAt(c, i).c_str());
    r->numPortals = count;
    return 0;
}

// Replaces the whole history instead of merging. A missing configuration gives 0 with nothing
// stored, while a bad record gives 2 and leaves the history alone.
int32_t SetPortalHistory(AppConfiguration* c, void* record, uint32_t size)
{
    if (!record || size != sizeof(ZeltoClientRequestPortalHistory_))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 2;
    }
    const auto* r = static_cast<const ZeltoClientRequestPortalHistory_*>(record);
    if (!c)
        return 0;
    // Clearing comes first so that old entries do not mix with the new ones; a record with
    // numPortals 0 therefore just empties the history.
    AppConfigurationClearPortalHistory(c);
    // The number comes from the page, so it is cut to the size of the array before it is used to
    // index it. The entries are then added in the order the page listed them.
    const uint32_t count = std::min<uint32_t>(r->numPortals, ZELTO_CLIENT_PORTAL_HISTORY_MAX);
    for (uint32_t i = 0; i < count; ++i)
        AppConfigurationAddPortalHistory(c, AppRequestGetText(r->portalAddress[i]).c_str());
    return 0;
}
