// The device selection manager: current lists, the choice rules, the user's
// choice and the operating-system default devices.
#include "AppDeviceSelection.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "AppConfiguration.h"
#include "AppDeviceDatabase.h"
#include "AppDeviceSelectionInternal.h"
#include "AppLogInternal.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturerManager.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackManager.h"

// Keeps a current device list each for speakers, microphones and cameras and decides which entry
// is chosen. A devices request goes through DeviceSelectionManagerSetNewDeviceList, which rebuilds
// a changed list and chooses by the configured method: kiosk, operating-system default or
// automatic. A user's pick goes through DeviceSelectionManagerSetSelectedDevice. Choices are
// stored as texts in the configuration, and some are learned in a database that later automatic
// choices consult. Audio choices can move both audio lists, so both locks are taken, microphone
// first. New lists are refused until DeviceSelectionManagerInitialize has run.
int DeviceSelectionDebug = 0;

namespace
{

constexpr uint32_t kSpeaker = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT;
constexpr uint32_t kMicrophone = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN;
constexpr uint32_t kCamera = ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
// Searches return this for no match, and a list's selected field holds it while nothing is chosen.
constexpr uint32_t kNone = DEVICE_SELECTION_NO_DEVICE;

// Indexed by kind - 1, so kind 2, the microphone, is g_lists[1]. Callers go through
// DeviceSelectionCurrentListRecord, which checks the range and makes sure the locks exist.
CurrentDeviceList g_lists[3]; // speaker, microphone, camera
std::once_flag g_once;
// Not owned: the pointer is only stored and read here, without a list lock. A null pointer is a
// normal state, and the accessors below then act as if nothing were stored.
std::atomic<AppConfiguration*> g_configuration{nullptr};
std::atomic<QelAllocator*> g_allocator{nullptr};
std::atomic<bool> g_ready{false};
// Guards the preference record only; nothing is called under it.
std::mutex g_preferenceMutex;
// Both preferences start at 1, the value with which PreferenceApplies puts recommended devices
// ahead of the system default.
DeviceSelectionManagerPreference g_preference = {false, 1, 1, false};

// Constructs the locks exactly once, whichever thread comes first. DestroyList leaves the locks in
// place, so a record can still be locked after the manager is uninitialized.
void InitializeRecords()
{
    std::call_once(g_once,
                   []
                   {
                       for (uint32_t i = 0; i < 3; ++i)
                       {
                           QelMutexConstruct(&g_lists[i].lock);
                           g_lists[i].kind = i + 1;
                           g_lists[i].selected = kNone;
                       }
                   });
}

bool IsAudio(uint32_t kind)
{
    return kind == kSpeaker || kind == kMicrophone;
}

const char* KindText(uint32_t kind)
{
    return DeviceSelectionZeltoClientDeviceTypeToCStr(kind);
}

// "Camera", "Microphone", "Speaker" as the configuration names them.
const char* KindTitle(uint32_t kind)
{
    return kind == kCamera ? "Camera" : kind == kMicrophone ? "Microphone" : "Speaker";
}

// A list that was not created counts as empty, so loops and range checks over Count need no test
// of their own for it.
size_t Count(const CurrentDeviceList* list)
{
    return list->created ? QelVector_DeviceDetailSize(&list->devices) : 0;
}

// Does no range check; the callers compare the index with Count first. The pointer refers into the
// list and must not be kept across a rebuild of it.
DeviceDetail* Entry(CurrentDeviceList* list, size_t index)
{
    return QelVector_DeviceDetailAt(&list->devices, index);
}

// Null when the list is not created, when nothing is chosen and when the index lies outside the
// list, so one null test covers all three cases.
const DeviceDetail* Chosen(CurrentDeviceList* list)
{
    return list->created && list->selected < Count(list) ? Entry(list, list->selected) : nullptr;
}

const char* NameOf(const DeviceDetail* d)
{
    return d ? QelStringGetCStr(&d->name) : "";
}

// Silent unless DeviceSelectionDebug is set, since it writes the names and ids of all devices to
// the log.
void DumpList(const CurrentDeviceList* list)
{
    if (!DeviceSelectionDebug || !list->created)
        return;
    std::string names, ids;
    for (size_t i = 0; i < Count(list); ++i)
    {
        const DeviceDetail* d = QelVector_DeviceDetailAtConst(&list->devices, i);
        names += (i ? "," : "") + std::string(QelStringGetCStr(&d->name));
        ids += (i ? "," : "") + std::string(QelStringGetCStr(&d->id));
    }
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Total %s = %u, Current Selection Id = %u",
                 KindText(list->kind), static_cast<unsigned>(Count(list)), list->selected);
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device Names of %s are: %s", KindText(list->kind),
                 names.c_str());
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device IDs of %s are: %s", KindText(list->kind), ids.c_str());
}

// ------------------------------------------------------------ configuration by kind

std::string StoredSelected(uint32_t kind)
{
    // A missing configuration reads the same as nothing stored: an empty text.
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c)
        return "";
    return kind == kCamera       ? AppConfigurationGetSelectedCamera(c)
           : kind == kMicrophone ? AppConfigurationGetSelectedMicrophone(c)
                                 : AppConfigurationGetSelectedSpeaker(c);
}
// The callers in the selection code do not look at the result: the choice in the list stands for
// this run even when it could not be stored.
bool SetStoredSelected(uint32_t kind, const std::string& text)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c)
        return false;
    const bool ok = kind == kCamera       ? AppConfigurationSetSelectedCamera(c, text.c_str())
                    : kind == kMicrophone ? AppConfigurationSetSelectedMicrophone(c, text.c_str())
                                          : AppConfigurationSetSelectedSpeaker(c, text.c_str());
    if (!ok)
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "AppConfigurationSetSelected%s() returned error!",
                     KindTitle(kind));
    return ok;
}
// The kiosk device is stored apart from the ordinary selection, so clearing the selection does not
// forget which device the kiosk is bound to.
std::string StoredKiosk(uint32_t kind)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c)
        return "";
    return kind == kCamera       ? AppConfigurationGetSelectedCameraKioskMode(c)
           : kind == kMicrophone ? AppConfigurationGetSelectedMicKioskMode(c)
                                 : AppConfigurationGetSelectedSpkKioskMode(c);
}
bool SetStoredKiosk(uint32_t kind, const std::string& text)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c)
        return false;
    const bool ok = kind == kCamera ? AppConfigurationSetSelectedCameraKioskMode(c, text.c_str())
                    : kind == kMicrophone
                        ? AppConfigurationSetSelectedMicKioskMode(c, text.c_str())
                        : AppConfigurationSetSelectedSpkKioskMode(c, text.c_str());
    if (!ok)
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR,
                     "AppConfigurationSetSelected%sKioskMode() returned error!", KindTitle(kind));
    return ok;
}
// For audio kinds only: whatever is not a microphone is taken for a speaker here, so a camera
// would read the speaker's text.
std::string StoredOsDefault(uint32_t kind)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c)
        return "";
    return kind == kMicrophone ? AppConfigurationGetSelectedMicOsDefaultMode(c)
                               : AppConfigurationGetSelectedSpkOsDefaultMode(c);
}
bool SetStoredOsDefault(uint32_t kind, const std::string& text)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c)
        return false;
    return kind == kMicrophone ? AppConfigurationSetSelectedMicOsDefaultMode(c, text.c_str())
                               : AppConfigurationSetSelectedSpkOsDefaultMode(c, text.c_str());
}
uint32_t StoredListCount(AppConfiguration* c, uint32_t kind)
{
    return kind == kCamera       ? AppConfigurationGetNumOfCameras(c)
           : kind == kMicrophone ? AppConfigurationGetNumOfMicrophones(c)
                                 : AppConfigurationGetNumOfSpeakers(c);
}
std::string StoredListAt(AppConfiguration* c, uint32_t kind, uint32_t i)
{
    return kind == kCamera       ? AppConfigurationGetCameraAt(c, i)
           : kind == kMicrophone ? AppConfigurationGetMicrophoneAt(c, i)
                                 : AppConfigurationGetSpeakerAt(c, i);
}
bool StoredListClear(AppConfiguration* c, uint32_t kind)
{
    return kind == kCamera       ? AppConfigurationClearCameras(c)
           : kind == kMicrophone ? AppConfigurationClearMicrophones(c)
                                 : AppConfigurationClearSpeakers(c);
}
bool StoredListAdd(AppConfiguration* c, uint32_t kind, const char* text)
{
    return kind == kCamera       ? AppConfigurationAddCamera(c, text)
           : kind == kMicrophone ? AppConfigurationAddMicrophone(c, text)
                                 : AppConfigurationAddSpeaker(c, text);
}

// A detail bound to the manager's allocator that frees itself.
struct Detail
{
    DeviceDetail d;
    Detail() { DeviceDetailConstructDefault(&d, QelMallocAllocatorGet()); }
    ~Detail() { DeviceDetailDestruct(&d); }
    // A copy would destruct the same strings a second time.
    Detail(const Detail&) = delete;
    Detail& operator=(const Detail&) = delete;
};

// The same idea as Detail for a single string: it is freed on every return path of the function
// that declares it.
struct Text
{
    QelString s;
    Text() { QelStringConstructDefault(&s, QelMallocAllocatorGet()); }
    ~Text() { QelStringDestruct(&s); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    const char* c() const { return QelStringGetCStr(&s); }
};

// ------------------------------------------------------------ echo and gain bits

void SetBit(uint32_t* properties, uint32_t bit, bool on)
{
    *properties = on ? (*properties | bit) : (*properties & ~bit);
}

// Turns echo cancellation on unless the chosen microphone and speaker form a pair that does
// without it, and writes the result to the configuration as well as to the entry. With no speaker
// chosen the pair test fails its range check and echo cancellation stays on. That test takes both
// audio locks again on a thread that already holds them, so the list locks have to be recursive.
void EchoByRecommendation(CurrentDeviceList* microphones, DeviceDetail* mic)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    CurrentDeviceList* speakers = DeviceSelectionCurrentListRecord(kSpeaker);
    bool echo = true;
    if (speakers->created && DeviceSelectionManagerIsEchoCancellationNotRecommended(
                                 microphones->selected, speakers->selected))
        echo = false;
    SetBit(&mic->properties, DEVICE_PROPERTY_ECHO_CANCELLATION, echo);
    if (c)
        echo ? AppConfigurationEnableEchoCancellation(c)
             : AppConfigurationDisableEchoCancellation(c);
}

// The gain bit simply follows the configuration and is cleared when there is none.
void AgcFromConfiguration(DeviceDetail* mic)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    SetBit(&mic->properties, DEVICE_PROPERTY_AGC, c && AppConfigurationAudioAGCEnabled(c));
}

// Repeats the stored settings instead of judging the pair of devices. Without a configuration both
// bits are cleared, whereas EchoByRecommendation would turn echo cancellation on.
void BitsFromConfiguration(DeviceDetail* mic)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    SetBit(&mic->properties, DEVICE_PROPERTY_ECHO_CANCELLATION,
           c && AppConfigurationEchoCancellationEnabled(c));
    AgcFromConfiguration(mic);
}

void SetAecAgcMethod3()
{
    if (AppConfiguration* c = DeviceSelectionConfiguration())
        AppConfigurationSetAecAgcMethod(c, 3);
}

// Sets the echo and AGC bits of the chosen microphone for the reason of
// the choice. The caller holds both audio list locks.
void SelectAecAndAgcForAudioDevice(int cause, uint32_t given)
{
    // Only the chosen microphone's entry carries these bits. Speaker choices come here too,
    // because whether echo cancellation is needed depends on the pair.
    CurrentDeviceList* microphones = DeviceSelectionCurrentListRecord(kMicrophone);
    if (!microphones->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "No mic for setting AEC and AGC");
        return;
    }
    if (microphones->selected >= kNone)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "No valid device selected for setting AEC and AGC");
        return;
    }
    if (microphones->selected >= Count(microphones))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device details for setting AEC and AGC");
        return;
    }
    DeviceDetail* mic = Entry(microphones, microphones->selected);
    switch (cause)
    {
    case DEVICE_SELECTION_CAUSE_KIOSK:
    case DEVICE_SELECTION_CAUSE_REQUESTED:
    case DEVICE_SELECTION_CAUSE_USER_OS_DEFAULT_MODE:
        // These are deliberate choices of a device, so the settings kept in the configuration are
        // applied as they are.
        BitsFromConfiguration(mic);
        break;
    case DEVICE_SELECTION_CAUSE_INIT_USER_SPECIFIED:
    case DEVICE_SELECTION_CAUSE_INIT_OS_DEFAULT:
    case DEVICE_SELECTION_CAUSE_INIT_FIRST:
    {
        // At start-up the microphone is compared with the one stored last time: the same
        // microphone gets its stored settings back, another one gets fresh ones. The stored text
        // must therefore still name the old device, which is why SelectUserSelectedOsDefaultDevice
        // and ChooseAsSystemDefault call ApplyCause before they store the new choice.
        const std::string stored = StoredSelected(kMicrophone);
        bool same = false;
        if (stored.empty())
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "The current %s is not selected",
                         KindText(kMicrophone));
        else
        {
            Detail old;
            same = GetUserSelectedDeviceDetailFromText(kMicrophone, stored.c_str(), &old.d) &&
                   DeviceSelectionManagerIsSameDevice(kMicrophone, NameOf(mic),
                                                      QelStringGetCStr(&mic->id), NameOf(&old.d),
                                                      QelStringGetCStr(&old.d.id));
        }
        if (same)
        {
            BitsFromConfiguration(mic);
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Selecting old mic %s during init and properties is %d", NameOf(mic),
                         static_cast<int>(mic->properties));
        }
        else
        {
            SetAecAgcMethod3();
            EchoByRecommendation(microphones, mic);
            AgcFromConfiguration(mic);
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting mic %s during init and properties is %d",
                         NameOf(mic), static_cast<int>(mic->properties));
        }
        break;
    }
    case DEVICE_SELECTION_CAUSE_AUTO_OS_DEFAULT:
    case DEVICE_SELECTION_CAUSE_AUTO_USER_SPECIFIED:
    case DEVICE_SELECTION_CAUSE_AUTO_FIRST:
        // An automatic choice outside start-up does not look at the earlier microphone; echo
        // cancellation is judged anew for the present pair.
        SetAecAgcMethod3();
        EchoByRecommendation(microphones, mic);
        AgcFromConfiguration(mic);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Selecting mic %s during auto device selection and properties is %d",
                     NameOf(mic), static_cast<int>(mic->properties));
        break;
    case DEVICE_SELECTION_CAUSE_LIST_CHANGED:
        // Without a speaker list there is no pair to judge. The bit is then set on the entry
        // alone, and the echo setting in the configuration stays as it was.
        if (DeviceSelectionCurrentListRecord(kSpeaker)->created)
            EchoByRecommendation(microphones, mic);
        else
            mic->properties |= DEVICE_PROPERTY_ECHO_CANCELLATION;
        AgcFromConfiguration(mic);
        break;
    case DEVICE_SELECTION_CAUSE_USER_AUTOMATIC:
        // Carries over the bits of the previously chosen microphone. It only adds: a bit the new
        // entry already has stays set even when the previous microphone did not have it.
        mic->properties |= given & (DEVICE_PROPERTY_ECHO_CANCELLATION | DEVICE_PROPERTY_AGC);
        break;
    case DEVICE_SELECTION_CAUSE_SPEAKER_USER_SPECIFIED:
    case DEVICE_SELECTION_CAUSE_SPEAKER_OS_DEFAULT:
    case DEVICE_SELECTION_CAUSE_SPEAKER_FIRST:
        if (!DeviceSelectionCurrentListRecord(kSpeaker)->created)
            break;
        // A new speaker can change whether the pair needs echo cancellation, although the
        // microphone stayed the same.
        EchoByRecommendation(microphones, mic);
        SetAecAgcMethod3();
        AgcFromConfiguration(mic);
        break;
    default:
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid device selection cause %d", cause);
        break;
    }
}

// The cause for a microphone, the speaker cause for a speaker (-1: none).
void ApplyCause(uint32_t kind, int microphoneCause, int speakerCause)
{
    // A negative cause means no change. The start-up choice of a speaker passes -1, so it leaves
    // the microphone's bits alone.
    if (kind == kMicrophone && microphoneCause >= 0)
        SelectAecAndAgcForAudioDevice(microphoneCause, 0);
    else if (kind == kSpeaker && speakerCause >= 0)
        SelectAecAndAgcForAudioDevice(speakerCause, 0);
}

// ------------------------------------------------------------ searches

// First device with exactly this name; 30 when none.
uint32_t FindByExactName(const CurrentDeviceList* list, const char* name)
{
    // Case counts here, unlike in the search by id below. The names searched for come from a
    // device manager's default device or from a caller.
    for (size_t i = 0; i < Count(list); ++i)
        if (std::strcmp(QelStringGetCStr(&QelVector_DeviceDetailAtConst(&list->devices, i)->name),
                        name) == 0)
            return static_cast<uint32_t>(i);
    return kNone;
}

// First device whose id equals `id` ignoring case; 30 when none.
uint32_t SelectSpecifiedDevice(const CurrentDeviceList* list, const QelString* id)
{
    for (size_t i = 0; i < Count(list); ++i)
        if (QelStringEqualIgnoringCase(&QelVector_DeviceDetailAtConst(&list->devices, i)->id, id))
            return static_cast<uint32_t>(i);
    return kNone;
}

uint32_t Find(const CurrentDeviceList* list, const DeviceDetail* detail)
{
    return list->created ? DeviceSelectionIsDeviceInList(&list->devices, detail) : kNone;
}

// ------------------------------------------------------------ the choices of 22.163

// The caller holds the kind's lock (both audio locks for audio kinds).
uint32_t SelectUserSelectedOsDefaultDevice(uint32_t kind, bool quiet)
{
    // Looks for the device the user picked while in operating-system default mode. When none is
    // stored or it is not plugged in, the selection is left untouched and kNone sends the caller
    // on to the system default.
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    const std::string text = StoredOsDefault(kind);
    if (text.empty())
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "User did not selected a specific %s in OS Default mode",
                     KindText(kind));
        return kNone;
    }
    Detail wanted;
    GetUserSelectedDeviceDetailFromText(kind, text.c_str(), &wanted.d);
    const uint32_t at = Find(list, &wanted.d);
    if (at == kNone)
        return kNone;
    // Keeps the echo and gain bits when the device does not change. A freshly rebuilt list always
    // takes the other branch, as its selection was reset to kNone; this one serves the other audio
    // list, which is chosen anew along with it.
    if (list->selected == at)
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selected %s is same - %s", KindText(kind),
                     NameOf(Entry(list, at)));
    else
    {
        list->selected = at;
        ApplyCause(kind,
                   quiet ? DEVICE_SELECTION_CAUSE_INIT_USER_SPECIFIED
                         : DEVICE_SELECTION_CAUSE_AUTO_USER_SPECIFIED,
                   quiet ? -1 : DEVICE_SELECTION_CAUSE_SPEAKER_USER_SPECIFIED);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting user specified %s %s in OS default mode",
                     KindText(kind), NameOf(Entry(list, at)));
    }
    SetStoredSelected(kind, DeviceSelectionGetSelectedTextFromDeviceDetail(Entry(list, at)));
    return at;
}

// Makes `at` the choice as the system default would be chosen.
uint32_t ChooseAsSystemDefault(uint32_t kind, uint32_t at, const QelString* defaultId, bool quiet)
{
    // Shared by the lookup through the device manager and by
    // DeviceSelectionManagerSelectGivenOSDefaultAudioDevice, which passes no id. If the entry is
    // already chosen, neither the stored text nor the echo and gain bits are touched.
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    DeviceDetail* entry = Entry(list, at);
    if (list->selected == at)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selected %s is same - %s", KindText(kind), NameOf(entry));
        return at;
    }
    list->selected = at;
    if (kind == kSpeaker)
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting default system speaker = %s ", NameOf(entry));
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting default system microphone = %s ",
                     NameOf(entry));
    // The virtual entry stands for whatever the system default is at the moment, so its id must
    // follow the default. This happens before the text is stored below, so that the stored text
    // carries the new id.
    if (defaultId && QelStringEqualCStr(&entry->name, DEVICE_SELECTION_VIRTUAL_DEVICE_NAME) &&
        !QelStringEqual(&entry->id, defaultId))
        QelStringAssign(&entry->id, defaultId);
    ApplyCause(kind,
               quiet ? DEVICE_SELECTION_CAUSE_INIT_OS_DEFAULT
                     : DEVICE_SELECTION_CAUSE_AUTO_OS_DEFAULT,
               quiet ? -1 : DEVICE_SELECTION_CAUSE_SPEAKER_OS_DEFAULT);
    SetStoredSelected(kind, DeviceSelectionGetSelectedTextFromDeviceDetail(entry));
    return at;
}

uint32_t SelectOSDefaultDevice(uint32_t kind, bool quiet)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    Text name, id;
    // Fails while the list has no device manager, as with a list read from the configuration at
    // start-up. The quiet flag then lowers the log level, because that is expected.
    if (!ZeltoClientGetOSDefaultDevice(kind, list->owner, &name.s, &id.s, quiet))
        return kNone;
    const uint32_t at = FindByExactName(list, name.c());
    if (at == kNone)
        return kNone;
    return ChooseAsSystemDefault(kind, at, &id.s, quiet);
}

uint32_t SelectFirstDeviceInList(uint32_t kind, bool quiet)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    // An empty list returns before the selection is touched.
    if (Count(list) == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "There are no device of type %d to select",
                     static_cast<int>(kind));
        return kNone;
    }
    // Set first, because SelectAecAndAgcForAudioDevice works on the entry that selected points to,
    // not on one passed to it.
    list->selected = 0;
    DeviceDetail* entry = Entry(list, 0);
    SetStoredSelected(kind, DeviceSelectionGetSelectedTextFromDeviceDetail(entry));
    if (kind == kMicrophone)
    {
        SelectAecAndAgcForAudioDevice(
            quiet ? DEVICE_SELECTION_CAUSE_INIT_FIRST : DEVICE_SELECTION_CAUSE_AUTO_FIRST, 0);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Selecting first microphone in device list = %s & set properties to %d",
                     NameOf(entry), static_cast<int>(entry->properties));
    }
    else if (kind == kSpeaker)
    {
        if (!quiet)
            SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_SPEAKER_FIRST, 0);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting first speaker %s from the device list",
                     NameOf(entry));
    }
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting first camera %s from the device list",
                     NameOf(entry));
    return 0;
}

// A new audio list in operating-system default mode. The caller holds both
// audio locks.
void SelectOSDefaultAudioDevices(bool quiet)
{
    // The microphone comes first, so that outside start-up the speaker's choice can judge echo
    // cancellation against the microphone just chosen.
    for (uint32_t kind : {kMicrophone, kSpeaker})
    {
        if (!DeviceSelectionCurrentListRecord(kind)->created)
            continue;
        if (SelectUserSelectedOsDefaultDevice(kind, quiet) != kNone)
            continue;
        if (SelectOSDefaultDevice(kind, quiet) != kNone)
            continue;
        // At start-up there is no fallback to the first device: the list may stay without a choice
        // until a later update offers a better reason.
        if (!quiet)
            SelectFirstDeviceInList(kind, quiet);
    }
}

// ------------------------------------------------------------ the choices of 22.162

uint32_t SelectKioskDevice(uint32_t kind)
{
    // Accepts only the stored kiosk device and never falls back to another one. It returns kNone
    // without touching the selection, and DeviceSelectionManagerSetNewDeviceList then assigns that
    // result, which leaves the list without a choice.
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No kiosk devices of type %s in current device list",
                     KindText(kind));
        return kNone;
    }
    Detail kiosk;
    if (!DeviceSelectionManagerGetKioskDeviceDetail(kind, &kiosk.d))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No kiosk devices of type %s selected", KindText(kind));
        return kNone;
    }
    const uint32_t at = Find(list, &kiosk.d);
    if (at == kNone)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Kiosk %s is not in device list - no selection is made",
                     KindText(kind));
        return kNone;
    }
    // Assigned here although the caller assigns the returned index as well: the echo and gain step
    // below reads the selection from the list.
    list->selected = at;
    if (kind == kMicrophone)
    {
        SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_KIOSK, 0);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Kiosk mic selected is %s with properties = %d",
                     NameOf(Entry(list, at)), static_cast<int>(Entry(list, at)->properties));
    }
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Kiosk %s selected is %s", KindText(kind),
                     NameOf(Entry(list, at)));
    return at;
}

void ChooseCamera(CurrentDeviceList* list, const ZeltoClientRequestDevices_* request,
                  bool useRequestIndex, bool retainPrevious, const DeviceDetail* previous)
{
    // The reasons are tried from strongest to weakest: the request's own index, the only camera, a
    // choice learned in the database, a recommended camera, the previous camera and last the first
    // in the list. The first branch that applies decides.
    const size_t n = Count(list);
    uint32_t at = kNone;
    // The index can be used directly, because the list was just rebuilt from this request in the
    // same order. A negative index or one past the end falls through to the other rules.
    if (useRequestIndex && request->currentIndex >= 0 &&
        static_cast<size_t>(request->currentIndex) < n)
    {
        at = static_cast<uint32_t>(request->currentIndex);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Using previously selected camera = %s",
                     NameOf(Entry(list, at)));
    }
    else if (n == 1)
    {
        at = 0;
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Modification of camera list led to selection of new camera= %s",
                     NameOf(Entry(list, at)));
    }
    else if ((at = DeviceSelectionDBSelectVideoDevice(&list->devices, nullptr)) != kNone)
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Modification of camera list led to selection of new camera= %s",
                     NameOf(Entry(list, at)));
    else if ((at = DeviceSelectionGetHighPreferredDevice(&list->devices, kCamera)) != kNone)
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Modification of camera list led to selection of recommended camera = %s",
                     NameOf(Entry(list, at)));
    else if (retainPrevious && previous)
    {
        // When the previous camera is to be kept but is gone, the result is no camera: this branch
        // has been taken, so the first-in-list rule below is not reached.
        at = Find(list, previous);
        if (at != kNone)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Retained previous camera = %s after modification of camera list",
                         NameOf(Entry(list, at)));
    }
    else if (n > 0)
    {
        at = 0;
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Modification of camera list led to selection of first camera from list= %s",
                     NameOf(Entry(list, at)));
    }
    list->selected = at;
    if (at == kNone)
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Modification of camera list led to selection no camera");
}

bool PreferenceApplies()
{
    // Example: with firstPreference 1 and laterPreference 0, recommended devices go ahead of the
    // system default for the first audio selection and behind it for later ones.
    std::lock_guard<std::mutex> lock(g_preferenceMutex);
    return g_preference.firstAudioSelectionDone ? g_preference.laterPreference == 1
                                                : g_preference.firstPreference == 1;
}

void SetFirstAudioSelectionDone()
{
    // Runs while the audio list locks are held. The preference mutex is always the innermost one,
    // so this cannot deadlock with code that reads the preference.
    std::lock_guard<std::mutex> lock(g_preferenceMutex);
    g_preference.firstAudioSelectionDone = true;
}

// Moves the pair onto one physical device when possible.
void FinalizeAudioDeviceSelection(CurrentDeviceList* microphones, CurrentDeviceList* speakers)
{
    // Works only on a complete pair; with either side unselected there is nothing to match.
    if (microphones->selected >= Count(microphones) || speakers->selected >= Count(speakers))
        return;
    const DeviceDetail* mic = Entry(microphones, microphones->selected);
    const DeviceDetail* spk = Entry(speakers, speakers->selected);
    // An equal id, ignoring case, is what marks a microphone and a speaker as parts of one device,
    // such as a headset.
    if (QelStringEqualIgnoringCase(&mic->id, &spk->id))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selected Mic and speaker are from the same device.");
        return;
    }
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selected Mic and speaker are from different device. "
                                     "Attempting to select them from same device.");
    const bool micRecommended = mic->properties & DEVICE_PROPERTY_RECOMMENDED;
    const bool spkRecommended = spk->properties & DEVICE_PROPERTY_RECOMMENDED;
    // The microphone leads if it is recommended or if neither device is; the speaker list is then
    // searched for the microphone's id. If only the speaker is recommended, this block is skipped
    // and the speaker leads.
    if (micRecommended || !spkRecommended)
    {
        const uint32_t s = SelectSpecifiedDevice(speakers, &mic->id);
        if (s != kNone)
        {
            speakers->selected = s;
            return;
        }
        // A microphone that alone is recommended is not given up just to match the speaker; the
        // mixed pair is kept. With both or neither recommended, the search goes on in the other
        // direction.
        if (micRecommended && !spkRecommended)
            return;
    }
    const uint32_t m = SelectSpecifiedDevice(microphones, &spk->id);
    if (m != kNone)
        microphones->selected = m;
}

void ChooseAudioAutomatic(CurrentDeviceList* list, const ZeltoClientRequestDevices_* request,
                          bool useRequestIndex, bool retainPrevious, const DeviceDetail* previous)
{
    // Automatic choice after an audio list was rebuilt. If only this list exists it is chosen by
    // itself; otherwise both selections are opened again and filled step by step, so a new speaker
    // can also change the microphone. The caller holds both audio locks.
    const uint32_t kind = list->kind;
    CurrentDeviceList* other =
        DeviceSelectionCurrentListRecord(kind == kSpeaker ? kMicrophone : kSpeaker);
    CurrentDeviceList* microphones = DeviceSelectionCurrentListRecord(kMicrophone);
    CurrentDeviceList* speakers = DeviceSelectionCurrentListRecord(kSpeaker);
    const size_t n = Count(list);
    // An explicit index wins over every rule and affects this list only: the other list keeps its
    // selection, and no attempt is made to bring the two onto one device.
    if (useRequestIndex && request->currentIndex >= 0 &&
        static_cast<size_t>(request->currentIndex) < n)
    {
        list->selected = static_cast<uint32_t>(request->currentIndex);
        if (kind == kMicrophone)
            SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_REQUESTED, 0);
        SetFirstAudioSelectionDone();
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Modification %s list led to selecting previously selected %s = %s",
                     KindText(kind), KindText(kind), NameOf(Entry(list, list->selected)));
        return;
    }
    const bool preference = PreferenceApplies();
    // With a single audio list the order is: a recommended device if the preference asks for it,
    // the only device, the system default, a recommended device after all, and the first entry.
    if (!other->created)
    {
        uint32_t at = kNone;
        if (preference &&
            (at = DeviceSelectionGetHighPreferredDevice(&list->devices, kind)) != kNone)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         kind == kMicrophone ? "Selecting the preferred microphone in the list = %s"
                                             : "Selecting the preferred speaker in the list = %s",
                         NameOf(Entry(list, at)));
        else if (n == 1)
        {
            at = 0;
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         kind == kMicrophone ? "Selecting the only microphone in the list = %s"
                                             : "Selecting the only speaker in the list = %s",
                         NameOf(Entry(list, at)));
        }
        else
        {
            Text name, id;
            if (ZeltoClientGetOSDefaultDevice(kind, list->owner, &name.s, &id.s, false) &&
                (at = FindByExactName(list, name.c())) != kNone)
            {
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             kind == kMicrophone ? "Selecting default system microphone = %s "
                                                 : "Selecting default system speaker = %s ",
                             name.c());
                // The device was found by name, so its id in the list may be out of date; the id
                // from the device manager replaces it.
                if (!QelStringEqual(&Entry(list, at)->id, &id.s))
                    QelStringAssign(&Entry(list, at)->id, &id.s);
            }
            else if (!preference &&
                     (at = DeviceSelectionGetHighPreferredDevice(&list->devices, kind)) != kNone)
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             kind == kMicrophone
                                 ? "Selecting the preferred microphone in the list = %s"
                                 : "Selecting the preferred speaker in the list = %s",
                             NameOf(Entry(list, at)));
            else if (n > 0)
            {
                at = 0;
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting first %s %s from the list",
                             KindText(kind), NameOf(Entry(list, at)));
            }
        }
        list->selected = at;
        if (kind == kMicrophone && at != kNone)
            SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_LIST_CHANGED, 0);
        SetFirstAudioSelectionDone();
        return;
    }

    // Both audio lists: the pair is chosen together.
    Detail otherPrevious;
    // Copied, because the next line clears the selection that Chosen depends on. The copy also
    // keeps the properties, which are needed if the device is taken back.
    const bool hadOther = Chosen(other) && DeviceDetailAssign(&otherPrevious.d, Chosen(other));
    other->selected = kNone;
    {
        QelVector_DeviceDetail all;
        QelVector_DeviceDetailConstructDefault(&all, list->allocator);
        // The database is asked with the union of both lists, as
        // DeviceSelectionCreateCurrentAudioDeviceList writes it, so the same set of devices leads
        // to the same record. The union is freed right after the query, before any of the returns
        // below.
        CreateVectorUnionSet(&speakers->devices, &microphones->devices, &all);
        Detail mic, spk;
        uint32_t micAt, spkAt;
        const bool fromDb =
            DeviceSelectionDBSelectAudioDevices(&all, &micAt, &spkAt, &mic.d, &spk.d);
        QelVector_DeviceDetailDestruct(&all);
        const uint32_t m = fromDb ? Find(microphones, &mic.d) : kNone;
        const uint32_t s = fromDb ? Find(speakers, &spk.d) : kNone;
        // A learned pair counts only when both halves are present. With one of them gone the
        // result is dropped and the rules below choose both.
        if (m != kNone && s != kNone)
        {
            microphones->selected = m;
            speakers->selected = s;
            DeviceDetail* chosen = Entry(microphones, m);
            // The learned echo and gain bits replace those of the entry, while the type bits stay
            // the entry's own. That is why this path returns without judging echo cancellation
            // again.
            chosen->properties = (mic.d.properties & ~DEVICE_PROPERTY_TYPE_MASK) |
                                 (chosen->properties & DEVICE_PROPERTY_TYPE_MASK);
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Modification of %s list led to selection of microphone = %s & speaker = "
                         "%s from DB, properties = %d",
                         KindText(kind), NameOf(chosen), NameOf(Entry(speakers, s)),
                         static_cast<int>(chosen->properties));
            SetFirstAudioSelectionDone();
            return;
        }
    }
    // Looks at the present selections on each call. The steps below fill only a side that is still
    // open, so an earlier rule is not overruled by a later one.
    auto missing = [&] { return microphones->selected == kNone || speakers->selected == kNone; };
    // With the preference on, recommended devices are taken before the previous device and the
    // system default; with it off, the same step comes only after them.
    if (preference)
        for (CurrentDeviceList* l : {microphones, speakers})
            if (l->selected == kNone)
                l->selected = DeviceSelectionGetHighPreferredDevice(&l->devices, l->kind);
    bool tookBackOther = false;
    if (missing() && retainPrevious && previous)
    {
        if (list->selected == kNone)
        {
            const uint32_t at = Find(list, previous);
            if (at != kNone)
            {
                list->selected = at;
                // The entry was rebuilt from the request, so the echo and gain settings the
                // microphone had before the change are put back.
                if (kind == kMicrophone)
                    Entry(list, at)->properties = previous->properties;
            }
        }
        // The other list did not change, but its selection was cleared above. Its previous device
        // is taken back only if no recommended device has filled the place.
        if (hadOther && other->selected == kNone)
        {
            const uint32_t at = Find(other, &otherPrevious.d);
            if (at != kNone)
            {
                other->selected = at;
                tookBackOther = true;
                if (other->kind == kMicrophone)
                    Entry(other, at)->properties = otherPrevious.d.properties;
            }
        }
    }
    // A list with one device leaves no choice, so the system need not be asked about it.
    if (missing())
        for (CurrentDeviceList* l : {list, other})
            if (l->selected == kNone && Count(l) == 1)
                l->selected = 0;
    if (missing())
    {
        Text micName, micId, spkName, spkId;
        // Both managers must answer. If either has no default, neither default is used, and the
        // rules below fill the open side.
        if (ZeltoClientGetOSDefaultDevice(kMicrophone, microphones->owner, &micName.s, &micId.s,
                                          false) &&
            ZeltoClientGetOSDefaultDevice(kSpeaker, speakers->owner, &spkName.s, &spkId.s, false))
        {
            const bool bothMissing = microphones->selected == kNone && speakers->selected == kNone;
            if (microphones->selected == kNone)
                microphones->selected = FindByExactName(microphones, micName.c());
            if (speakers->selected == kNone)
                speakers->selected = FindByExactName(speakers, spkName.c());
            if (bothMissing && !missing())
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             "Selecting default system microphone = %s & default speaker = %s",
                             micName.c(), spkName.c());
        }
    }
    if (!preference)
        for (CurrentDeviceList* l : {microphones, speakers})
            if (l->selected == kNone)
                l->selected = DeviceSelectionGetHighPreferredDevice(&l->devices, l->kind);
    // After this loop a side is open only if its list is empty.
    for (CurrentDeviceList* l : {speakers, microphones})
        if (l->selected == kNone && Count(l) > 0)
        {
            l->selected = 0;
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         l->kind == kSpeaker ? "Selecting first speaker %s from the list"
                                             : "Selecting first microphone %s from the list",
                         NameOf(Entry(l, 0)));
        }
    if (!missing())
    {
        // If the other list's previous device was taken back, the pair stays as it is, together
        // with its restored bits. Matching the two onto one device could otherwise move the user
        // off a device that was never unplugged.
        if (!tookBackOther)
        {
            FinalizeAudioDeviceSelection(microphones, speakers);
            SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_LIST_CHANGED, 0);
        }
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Modification of %s list led to selection of microphone = %s & speaker = %s "
                     "properties = %d",
                     KindText(kind), NameOf(Chosen(microphones)), NameOf(Chosen(speakers)),
                     static_cast<int>(Chosen(microphones)->properties));
    }
    else if (microphones->selected != kNone)
        APP_CORE_LOG(
            QEL_LOG_LEVEL_INFO,
            "No speaker could be selected after device list modification. Selected mic = %s",
            NameOf(Chosen(microphones)));
    else if (speakers->selected != kNone)
        APP_CORE_LOG(
            QEL_LOG_LEVEL_INFO,
            "No mic could be selected after device list modification. Selected speaker = %s",
            NameOf(Chosen(speakers)));
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "No Mic and Speaker could be selected after device list modification");
    SetFirstAudioSelectionDone();
}

void DeviceSelectionStoreDeviceList(uint32_t kind, CurrentDeviceList* list)
{
    // Replaces the stored list of the kind by the current one and then stores the selection, which
    // becomes an empty text when nothing is chosen.
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c || !list->created)
        return;
    // If the old list cannot be cleared nothing is added, as old and new devices would otherwise
    // be mixed in the configuration.
    if (!StoredListClear(c, kind))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "AppConfigurationClear%ss() returned error.",
                     KindTitle(kind));
        return;
    }
    for (size_t i = 0; i < Count(list); ++i)
    {
        const DeviceDetail* d = Entry(list, i);
        std::string text;
        if (!DeviceSelectionGetTextFromDeviceDetail(d, &text))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to get device details text for %s %s.",
                         KindText(kind), NameOf(d));
            // One device without a text is left out; the others and the selection are still
            // stored.
            continue;
        }
        if (!StoredListAdd(c, kind, text.c_str()))
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Failed to store device %s of current device list for %s.", NameOf(d),
                         KindText(kind));
    }
    SetStoredSelected(kind, Chosen(list)
                                ? DeviceSelectionGetSelectedTextFromDeviceDetail(Chosen(list))
                                : std::string());
}

bool IsDeviceListChanged(CurrentDeviceList* list, const ZeltoClientRequestDevices_* request,
                         size_t n)
{
    // Compares as sets of devices: the counts must agree, and each requested device must be found
    // somewhere in the list. A request with B, A against a list with A, B is thus unchanged.
    if (Count(list) != n)
        return true;
    for (size_t i = 0; i < n; ++i)
    {
        const ZeltoClientRequestDeviceEntry_* e = &request->devices[i];
        // The name fills a fixed array and may lack a terminating zero when it uses the whole of
        // it, so the length is bounded by the array size.
        const std::string name(e->deviceName, strnlen(e->deviceName, sizeof(e->deviceName)));
        const std::string id(e->deviceId, strnlen(e->deviceId, sizeof(e->deviceId)));
        bool found = false;
        for (size_t j = 0; j < Count(list) && !found; ++j)
            found = DeviceSelectionManagerIsSameDevice(list->kind, name.c_str(), id.c_str(),
                                                       NameOf(Entry(list, j)),
                                                       QelStringGetCStr(&Entry(list, j)->id));
        if (!found)
            return true;
    }
    return false;
}

// Creates the list at its first use. A later call returns at once and keeps the first allocator,
// whatever allocator it is given.
bool CreateList(CurrentDeviceList* list, QelAllocator* allocator)
{
    if (list->created)
        return true;
    if (!allocator)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to allocate memory");
        return false;
    }
    list->allocator = allocator;
    list->selected = kNone;
    list->owner = nullptr;
    QelVector_DeviceDetailConstructDefault(&list->devices, allocator);
    list->created = true;
    return true;
}

void DestroyList(CurrentDeviceList* list)
{
    // Takes just this list's lock. Only the contents go; the record and its lock stay for the next
    // initialisation.
    QelMutexLocker lock(&list->lock);
    if (list->created)
        QelVector_DeviceDetailDestruct(&list->devices);
    list->created = false;
    list->selected = kNone;
    list->owner = nullptr;
}

// Fills a request from the stored list of the kind.
bool InitializeDeviceList(QelAllocator* allocator, uint32_t kind)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    // Without a configuration there is nothing to load, which counts as success.
    if (!c)
        return true;
    ZeltoClientRequestDevices_* request = new ZeltoClientRequestDevices_();
    request->deviceType = static_cast<int32_t>(kind);
    request->currentIndex = static_cast<int32_t>(kNone);
    const uint32_t stored = StoredListCount(c, kind);
    // Texts that cannot be read are skipped, so numDevices may end up lower than the number of
    // stored entries; it also bounds the writes to the fixed device array.
    for (uint32_t i = 0; i < stored && request->numDevices < DEVICE_SELECTION_MAX_DEVICES; ++i)
    {
        const std::string text = StoredListAt(c, kind, i);
        Detail d;
        if (!DeviceSelectionGetDeviceDetailFromText(text.c_str(), &d.d))
            continue;
        ZeltoClientRequestDeviceEntry_* e = &request->devices[request->numDevices++];
        std::snprintf(e->deviceName, sizeof(e->deviceName), "%s", NameOf(&d.d));
        std::snprintf(e->deviceId, sizeof(e->deviceId), "%s", QelStringGetCStr(&d.d.id));
        e->properties = d.d.properties;
    }
    const int32_t at =
        ZeltoClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(allocator, kind);
    // Leaves the request at "no device" unless the stored selection falls within the devices just
    // read.
    if (at >= 0 && at < static_cast<int32_t>(kNone) &&
        static_cast<uint32_t>(at) < request->numDevices)
        request->currentIndex = at;
    bool ok = true;
    // The stored list takes the same way as one from a device manager. The flags let the stored
    // index win in automatic mode and mark the call as start-up, so the list just read is not
    // written back. An empty list is not handed over, and the record stays uncreated.
    if (request->numDevices > 0)
        ok = DeviceSelectionManagerSetNewDeviceList(allocator, request, true, true, false, false,
                                                    false, nullptr);
    delete request;
    return ok;
}

} // namespace

// ------------------------------------------------------------ internal interface

CurrentDeviceList* DeviceSelectionCurrentListRecord(uint32_t kind)
{
    // Initialises on each access, so the records can be used before
    // DeviceSelectionManagerInitialize. An unknown kind gives null; the returned address stays
    // valid for as long as the library is loaded.
    InitializeRecords();
    if (kind < kSpeaker || kind > kCamera)
        return nullptr;
    return &g_lists[kind - 1];
}

// The locks are always taken in the order microphone, speaker, camera. Two threads that took them
// in different orders could each wait for the lock the other holds.
DeviceSelectionListsLocker::DeviceSelectionListsLocker(bool microphone, bool speaker, bool camera)
    : microphone_(microphone), speaker_(speaker), camera_(camera)
{
    if (microphone_)
        QelMutexLock(&DeviceSelectionCurrentListRecord(kMicrophone)->lock);
    if (speaker_)
        QelMutexLock(&DeviceSelectionCurrentListRecord(kSpeaker)->lock);
    if (camera_)
        QelMutexLock(&DeviceSelectionCurrentListRecord(kCamera)->lock);
}

// Released in the reverse order, using the flags noted at construction.
DeviceSelectionListsLocker::~DeviceSelectionListsLocker()
{
    if (camera_)
        QelMutexUnlock(&DeviceSelectionCurrentListRecord(kCamera)->lock);
    if (speaker_)
        QelMutexUnlock(&DeviceSelectionCurrentListRecord(kSpeaker)->lock);
    if (microphone_)
        QelMutexUnlock(&DeviceSelectionCurrentListRecord(kMicrophone)->lock);
}

// Either audio kind takes both audio locks, because choosing one device can change the other
// list's selection and the microphone's echo bit.
DeviceSelectionListsLocker DeviceSelectionListsLocker::ForKind(uint32_t kind)
{
    return DeviceSelectionListsLocker(IsAudio(kind), IsAudio(kind), kind == kCamera);
}

AppConfiguration* DeviceSelectionConfiguration()
{
    return g_configuration.load();
}

uint32_t DeviceSelectionMethodFromConfiguration()
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    // Without a configuration the method is automatic.
    return c ? AppConfigurationGetDeviceSelectionMethod(c) : DEVICE_SELECTION_METHOD_AUTOMATIC;
}

void DeviceSelectionManagerSetConfiguration(AppConfiguration* configuration)
{
    // Only the pointer is kept, so the configuration must outlive its use here or be replaced by
    // null first.
    g_configuration.store(configuration);
}

AppConfiguration* DeviceSelectionManagerGetConfiguration()
{
    return DeviceSelectionConfiguration();
}

// ------------------------------------------------------------ lifecycle

bool DeviceSelectionManagerInitialize(QelAllocator* allocator, bool read)
{
    InitializeRecords();
    g_allocator.store(allocator);
    // Without reading, the manager just becomes ready: neither the database nor the stored lists
    // are loaded.
    if (!read)
    {
        g_ready.store(true);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(g_preferenceMutex);
        // A preference that was set before initialisation is kept; otherwise the defaults are put
        // in place.
        if (!g_preference.preferenceSet)
            g_preference = {false, 1, 1, false};
    }
    // A database that fails to open does not stop the start: only the learned choices are
    // affected.
    if (!DeviceSelectionDBInitialize(allocator))
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to initialize device selection DB.");
    // Must be set before the loop, since loading the stored lists calls
    // DeviceSelectionManagerSetNewDeviceList, which refuses to work while the manager is not
    // ready.
    g_ready.store(true);
    // When the microphones are loaded there is normally no speaker list yet, so they are chosen
    // alone; the speakers that follow are chosen with both lists present.
    for (uint32_t kind : {kCamera, kMicrophone, kSpeaker})
        if (!InitializeDeviceList(allocator, kind))
        {
            g_ready.store(false);
            return true;
        }
    return true;
}

bool DeviceSelectionManagerUninitialize(QelAllocator* allocator)
{
    InitializeRecords();
    // Cleared before the lists go, so that a later request is refused instead of filling a list
    // again.
    g_ready.store(false);
    for (uint32_t kind : {kMicrophone, kSpeaker, kCamera})
        DestroyList(DeviceSelectionCurrentListRecord(kind));
    if (!DeviceSelectionDBUninitialize(allocator))
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to uninitialize device selection DB.");
    std::lock_guard<std::mutex> lock(g_preferenceMutex);
    // Also forgets that a preference was set, so the next initialisation starts from the defaults.
    g_preference = {false, 1, 1, false};
    return true;
}

// Attaches the device manager that system default queries ask. The list is created if needed, so a
// manager can be attached before any device is known. A null manager is stored as well and makes
// those queries fail, whereas a null owner passed with a new list leaves the present one.
bool DeviceSelectionManagerUpdateSDKDeviceManagerPtr(QelAllocator* allocator, uint32_t kind,
                                                     void* manager)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return false;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!CreateList(list, allocator))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Current device list construct failed for %s",
                     KindText(kind));
        return false;
    }
    list->owner = manager;
    return true;
}

// useRequestIndex lets the request's current index win in automatic mode, and for cameras unless
// in kiosk mode. initialising marks start-up and skips storing the lists. retainPrevious allows
// falling back to the device chosen before, keepInOsMode makes that the only choice for audio in
// operating-system default mode, and force rebuilds a list that did not change.
bool DeviceSelectionManagerSetNewDeviceList(QelAllocator* allocator,
                                            const ZeltoClientRequestDevices_* request,
                                            bool useRequestIndex, bool initialising,
                                            bool retainPrevious, bool keepInOsMode, bool force,
                                            void* owner)
{
    if (!allocator || !request)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid parameters");
        return false;
    }
    if (!g_ready.load())
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "Device selection manager is not ready to update device list.");
        return false;
    }
    const uint32_t kind = static_cast<uint32_t>(request->deviceType);
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return false;
    }
    // Both audio lists, microphone first, whichever kind changed.
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!CreateList(list, allocator))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Current device list construct failed for %s",
                     KindText(kind));
        return false;
    }
    if (owner && owner != list->owner)
        list->owner = owner;
    // A count beyond the size of the request's array is cut, so the loops stay inside it.
    const size_t n = std::min<size_t>(request->numDevices, DEVICE_SELECTION_MAX_DEVICES);
    if (!IsDeviceListChanged(list, request, n))
    {
        bool goOn = false;
        const DeviceDetail* chosen = Chosen(list);
        // The devices are the same, but the request may name another current device. Only then, or
        // when forced, is the list worked through again.
        if (useRequestIndex && chosen && request->currentIndex >= 0 &&
            static_cast<size_t>(request->currentIndex) < n)
        {
            const ZeltoClientRequestDeviceEntry_* e = &request->devices[request->currentIndex];
            const std::string name(e->deviceName, strnlen(e->deviceName, sizeof(e->deviceName)));
            const std::string id(e->deviceId, strnlen(e->deviceId, sizeof(e->deviceId)));
            goOn = strcasecmp(name.c_str(), NameOf(chosen)) != 0 ||
                   strcasecmp(id.c_str(), QelStringGetCStr(&chosen->id)) != 0;
        }
        if (!goOn && !force)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device list is NOT changed");
            return true;
        }
    }
    // A deep copy, because clearing the vector below destroys the entry the selection points to.
    Detail previous;
    const bool hadPrevious = Chosen(list) && DeviceDetailAssign(&previous.d, Chosen(list));
    QelVector_DeviceDetailClear(&list->devices);
    list->selected = kNone;
    for (size_t i = 0; i < n; ++i)
    {
        const ZeltoClientRequestDeviceEntry_* e = &request->devices[i];
        DeviceDetail d;
        DeviceDetailConstructDefault(&d, list->allocator);
        const bool ok =
            QelStringAssignCStrLen(&d.name, e->deviceName,
                                   strnlen(e->deviceName, sizeof(e->deviceName))) &&
            QelStringAssignCStrLen(&d.id, e->deviceId, strnlen(e->deviceId, sizeof(e->deviceId)));
        // The type bits come from the kind of the list, not from the request; the other bits are
        // taken over. Lists joined for the database rely on these bits to tell microphones from
        // speakers.
        d.properties =
            (e->properties & ~DEVICE_PROPERTY_TYPE_MASK) | DeviceSelectionTypeBitsOfKind(kind);
        if (ok)
            QelVector_DeviceDetailPushBack(&list->devices, &d);
        DeviceDetailDestruct(&d);
    }
    // Returns before anything is chosen or stored: the list in memory is empty, but the
    // configuration keeps the last devices and the last selection for when devices return.
    if (Count(list) == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to create new device list");
        DumpList(list);
        return true;
    }
    const uint32_t method = DeviceSelectionMethodFromConfiguration();
    const DeviceDetail* prev = hadPrevious ? &previous.d : nullptr;
    if (kind == kCamera)
    {
        if (method == DEVICE_SELECTION_METHOD_KIOSK)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Working in Kiosk mode - Should select kiosk camera only");
            list->selected = SelectKioskDevice(kind);
        }
        else
            ChooseCamera(list, request, useRequestIndex, retainPrevious, prev);
    }
    else if (method == DEVICE_SELECTION_METHOD_KIOSK)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Working in Kiosk mode - Should select kiosk audio devices only");
        // Only the list of this kind is chosen; in kiosk mode microphone and speaker are not
        // matched with each other.
        list->selected = SelectKioskDevice(kind);
    }
    else if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT ||
             method == DEVICE_SELECTION_METHOD_OS_DEFAULT_2)
    {
        // Chooses both audio kinds again, not only the one whose list changed. An unchanged device
        // on the other side is recognised there and keeps its settings.
        if (!keepInOsMode)
            SelectOSDefaultAudioDevices(initialising);
        else
        {
            // Keeps the previous device or none at all: if it is gone, the system default is not
            // asked for here.
            const uint32_t at = prev ? Find(list, prev) : kNone;
            list->selected = at;
            if (at == kNone)
                APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                             "Modification of %s list led to selecting no device", KindText(kind));
            else if (kind == kMicrophone)
            {
                // The rebuilt entry carries the request's bits, so the echo and gain settings of
                // the kept microphone are put back.
                Entry(list, at)->properties = prev->properties;
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             "Modification of %s list led to selecting existing %s =  %s with "
                             "properties = %d",
                             KindText(kind), KindText(kind), NameOf(Entry(list, at)),
                             static_cast<int>(prev->properties));
            }
            else
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             "Modification of %s list led to selecting existing %s =  %s",
                             KindText(kind), KindText(kind), NameOf(Entry(list, at)));
        }
    }
    else
        ChooseAudioAutomatic(list, request, useRequestIndex, retainPrevious, prev);
    // At start-up the lists came from the configuration, so they are not written back to it.
    if (!initialising)
    {
        DeviceSelectionStoreDeviceList(kind, list);
        if (IsAudio(kind))
        {
            const uint32_t otherKind = kind == kSpeaker ? kMicrophone : kSpeaker;
            CurrentDeviceList* other = DeviceSelectionCurrentListRecord(otherKind);
            // The other audio list is stored too, because a choice made as a pair may have moved
            // its selection.
            if (other->created)
                DeviceSelectionStoreDeviceList(otherKind, other);
        }
    }
    DumpList(list);
    return true;
}

bool DeviceSelectionManagerIsSameDeviceList(const ZeltoClientRequestDevices_* request)
{
    if (!request)
        return false;
    const uint32_t kind = static_cast<uint32_t>(request->deviceType);
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
        return false;
    // An empty request is never the same, not even as an empty list, and neither is a request for
    // a list that was not created.
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    const size_t n = std::min<size_t>(request->numDevices, DEVICE_SELECTION_MAX_DEVICES);
    return list->created && n > 0 && !IsDeviceListChanged(list, request, n);
}

bool DeviceSelectionManagerExactSameToSdkDeviceList(const ZeltoClientRequestDevices_* request)
{
    if (!request)
        return false;
    const uint32_t kind = static_cast<uint32_t>(request->deviceType);
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
        return false;
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    // Stricter than DeviceSelectionManagerIsSameDeviceList: the order counts, and names and ids
    // must be equal apart from case. A request with B, A against a list with A, B is the same
    // there but not here. Two empty lists are equal here.
    const size_t n = std::min<size_t>(request->numDevices, DEVICE_SELECTION_MAX_DEVICES);
    if (!list->created || Count(list) != n)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        const ZeltoClientRequestDeviceEntry_* e = &request->devices[i];
        const std::string name(e->deviceName, strnlen(e->deviceName, sizeof(e->deviceName)));
        const std::string id(e->deviceId, strnlen(e->deviceId, sizeof(e->deviceId)));
        if (strcasecmp(name.c_str(), NameOf(Entry(list, i))) != 0 ||
            strcasecmp(id.c_str(), QelStringGetCStr(&Entry(list, i)->id)) != 0)
            return false;
    }
    return true;
}

namespace
{

// Whether a stored list entry matches a selected device: generic names by
// id, other names by the same-name rule. An entry that is not a device
// text is an old bare name.
bool StoredEntryMatches(uint32_t kind, const std::string& entry, const char* name, const char* id)
{
    Detail stored;
    std::string storedName, storedId;
    if (DeviceSelectionGetDeviceDetailFromText(entry.c_str(), &stored.d))
    {
        storedName = NameOf(&stored.d);
        storedId = QelStringGetCStr(&stored.d.id);
    }
    else
        storedName = entry;
    // A generic name can belong to several devices, so it proves nothing and the id decides. An
    // old bare name has no id and therefore does not match in that case.
    if (DeviceSelectionIsDeviceNameGeneric(storedName.c_str(), nullptr) ||
        DeviceSelectionIsDeviceNameGeneric(name, nullptr))
        return !storedId.empty() && strcasecmp(storedId.c_str(), id) == 0;
    return DeviceSelectionManagerIsSameDeviceName(kind, storedName.c_str(), name);
}

} // namespace

// The counterpart of DeviceSelectionManagerIsSameDeviceList for the stored texts: the counts must
// agree and each requested device must match some stored entry, in any order.
bool DeviceSelectionManagerIsSameDeviceListInConfiguration(
    QelAllocator*, const ZeltoClientRequestDevices_* request)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!request || !c)
        return false;
    const uint32_t kind = static_cast<uint32_t>(request->deviceType);
    if (!DeviceSelectionCurrentListRecord(kind))
        return false;
    const uint32_t stored = StoredListCount(c, kind);
    const size_t n = std::min<size_t>(request->numDevices, DEVICE_SELECTION_MAX_DEVICES);
    if (stored != n)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        const ZeltoClientRequestDeviceEntry_* e = &request->devices[i];
        const std::string name(e->deviceName, strnlen(e->deviceName, sizeof(e->deviceName)));
        const std::string id(e->deviceId, strnlen(e->deviceId, sizeof(e->deviceId)));
        bool found = false;
        for (uint32_t j = 0; j < stored && !found; ++j)
            found = StoredEntryMatches(kind, StoredListAt(c, kind, j), name.c_str(), id.c_str());
        if (!found)
            return false;
    }
    return true;
}

// ------------------------------------------------------------ queries

uint32_t DeviceSelectionManagerGetNumDevices(uint32_t kind)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        // Differs from 0, which stands for a known kind whose list is empty or not created.
        return 31;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created)
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No devices of type %s in current device list",
                     KindText(kind));
    return static_cast<uint32_t>(Count(list));
}

// Besides an index the result can be -1 for an unknown kind, -2 for a list that was not created
// and 30 when nothing is chosen, so a test for negative values alone does not prove that a device
// is selected.
int32_t DeviceSelectionManagerGetSelectedDeviceIndex(uint32_t kind)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return -1;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No devices of type %s in current device list",
                     KindText(kind));
        return -2;
    }
    return static_cast<int32_t>(list->selected);
}

// Both outputs may be null: without detail the call only tests for a selection and gives its
// index. The detail is a copy made under the lock, so it stays usable when the list changes later.
bool DeviceSelectionManagerGetSelectedDeviceDetails(uint32_t kind, DeviceDetail* detail,
                                                    uint32_t* index)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return false;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No devices of type %s in current device list",
                     KindText(kind));
        return false;
    }
    if (list->selected >= kNone)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "%s - No device is selected.", KindText(kind));
        return false;
    }
    // Guards against an index that lies below the "no device" value but past the end of the list.
    const DeviceDetail* chosen = Chosen(list);
    if (!chosen)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "%s - DeviceDetails for current device selected is invalid.", KindText(kind));
        return false;
    }
    if (index)
        *index = list->selected;
    return !detail || DeviceDetailAssign(detail, chosen);
}

bool DeviceSelectionManagerGetSelectedDeviceName(uint32_t kind, QelString* name)
{
    // Goes through a complete copy of the detail, so the lock is held only inside the call and
    // name receives text of its own.
    Detail d;
    return name && DeviceSelectionManagerGetSelectedDeviceDetails(kind, &d.d, nullptr) &&
           QelStringAssign(name, &d.d.name);
}

bool DeviceSelectionManagerGetSelectedDeviceId(uint32_t kind, QelString* id)
{
    Detail d;
    return id && DeviceSelectionManagerGetSelectedDeviceDetails(kind, &d.d, nullptr) &&
           QelStringAssign(id, &d.d.id);
}

bool DeviceSelectionManagerGetDeviceNameAtIndex(uint32_t kind, uint32_t index, QelString* name)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list || !name)
        return false;
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    // Also covers a list that was not created, whose count is 0.
    if (index >= Count(list))
        return false;
    return QelStringAssign(name, &Entry(list, index)->name) != nullptr;
}

uint32_t DeviceSelectionManagerGetDeviceIndexByName(uint32_t kind, const char* name)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return kNone;
    }
    // An empty name is refused before the search, so it cannot match an entry without a name.
    if (!name || !*name)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device name");
        return kNone;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    // Uses the same-name rule, not an exact comparison, and returns the first match.
    for (size_t i = 0; i < Count(list); ++i)
        if (DeviceSelectionManagerIsSameDeviceName(kind, NameOf(Entry(list, i)), name))
            return static_cast<uint32_t>(i);
    return kNone;
}

bool DeviceSelectionManagerGetAllDeviceDetails(uint32_t kind, ZeltoClientRequestDevices_* request)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list || !request)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return false;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No devices of type %s in current device list",
                     KindText(kind));
        return false;
    }
    // Clears everything first, so unused device slots and bytes after the names are zero. Names
    // and ids that do not fit their arrays are cut off with a terminating zero.
    std::memset(request, 0, sizeof(*request));
    request->deviceType = static_cast<int32_t>(kind);
    const size_t n = std::min<size_t>(Count(list), DEVICE_SELECTION_MAX_DEVICES);
    request->numDevices = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i)
    {
        ZeltoClientRequestDeviceEntry_* e = &request->devices[i];
        std::snprintf(e->deviceName, sizeof(e->deviceName), "%s", NameOf(Entry(list, i)));
        std::snprintf(e->deviceId, sizeof(e->deviceId), "%s",
                      QelStringGetCStr(&Entry(list, i)->id));
        e->properties = Entry(list, i)->properties;
    }
    // An empty list gives -1, while a filled list without a choice gives 30.
    request->currentIndex = n == 0 ? -1 : static_cast<int32_t>(list->selected);
    return true;
}

// Tells only which device is stored as the kiosk device. Whether it is plugged in is found out by
// SelectKioskDevice, which searches the current list for it.
bool DeviceSelectionManagerGetKioskDeviceDetail(uint32_t kind, DeviceDetail* detail)
{
    const std::string text = StoredKiosk(kind);
    if (text.empty())
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No kiosk %s is selected.", KindText(kind));
        return false;
    }
    return GetUserSelectedDeviceDetailFromText(kind, text.c_str(), detail);
}

// The index counts the entries stored in the configuration, which need not agree with the current
// list. Nothing stored, nothing matching and an unknown kind all give -1.
int32_t ZeltoClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(QelAllocator*,
                                                                                 uint32_t kind)
{
    AppConfiguration* c = DeviceSelectionConfiguration();
    if (!c || !DeviceSelectionCurrentListRecord(kind))
        return -1;
    const std::string selected = StoredSelected(kind);
    if (selected.empty())
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "The current %s is not selected", KindText(kind));
        return -1;
    }
    const uint32_t stored = StoredListCount(c, kind);
    if (stored == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "There are not %s on this machine", KindText(kind));
        return -1;
    }
    Detail wanted;
    GetUserSelectedDeviceDetailFromText(kind, selected.c_str(), &wanted.d);
    for (uint32_t i = 0; i < stored; ++i)
    {
        const std::string entry = StoredListAt(c, kind, i);
        if (entry.empty())
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid %s at index %d", KindText(kind),
                         static_cast<int>(i));
            // An empty entry is passed over but still counts, so the returned index stays a
            // position in the stored list.
            continue;
        }
        if (StoredEntryMatches(kind, entry, NameOf(&wanted.d), QelStringGetCStr(&wanted.d.id)))
            return static_cast<int32_t>(i);
    }
    return -1;
}

void ZeltoClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(QelAllocator*,
                                                                             uint32_t kind,
                                                                             QelString* name)
{
    if (!name)
        return;
    // Emptied first, so on every later return the caller finds either an empty text or the stored
    // name and never an old value.
    QelStringAssignCStr(name, "");
    const std::string selected = StoredSelected(kind);
    if (selected.empty())
        return;
    Detail d;
    GetUserSelectedDeviceDetailFromText(kind, selected.c_str(), &d.d);
    QelStringAssign(name, &d.d.name);
}

// ------------------------------------------------------------ names over the lists

bool DeviceSelectionHasMultipleDevicesOfThisName(uint32_t kind, const char* base)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return false;
    }
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created || !base || !*base)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "There are no %s", KindText(kind));
        return false;
    }
    uint32_t count = 0;
    // Counts names that contain the text, with case observed: for the base "USB Audio", the names
    // "USB Audio" and "USB Audio 2" count as two, so the result is true.
    for (size_t i = 0; i < Count(list); ++i)
        if (std::strstr(NameOf(Entry(list, i)), base))
            ++count;
    return count > 1;
}

bool DeviceSelectionManagerIsDeviceNameRecommended(uint32_t kind, const char* name)
{
    // Answers false until DeviceSelectionManagerInitialize has set the allocator.
    if (!g_allocator.load() || !name || !*name)
        return false;
    char tested[128];
    // The buffer holds 127 characters and the zero; a longer name is compared by its beginning
    // only.
    std::snprintf(tested, sizeof(tested), "%s", name);
    // The virtual device has no name of its own worth judging, so the physical device behind it is
    // tested in its place. If that cannot be found, the virtual name itself is tested.
    if (strcasecmp(tested, DEVICE_SELECTION_VIRTUAL_DEVICE_NAME) == 0)
    {
        CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
        if (!list)
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "GetPhysicalDeviceDetailsOfVirtualDevice: Device type %u is unknown",
                         kind);
        else
        {
            DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
            Text physicalName, physicalId;
            if (!list->created)
                APP_CORE_LOG(
                    QEL_LOG_LEVEL_DEBUG,
                    "GetPhysicalDeviceDetailsOfVirtualDevice: No %s in current device list",
                    KindText(kind));
            else if (ZeltoClientGetPhysicalDeviceOfVirtualDevice(kind, list->owner, &physicalName.s,
                                                                 &physicalId.s))
                std::snprintf(tested, sizeof(tested), "%s", physicalName.c());
        }
    }
    return DeviceSelectionIsDeviceNameRecommended(kind, tested, nullptr);
}

bool DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(uint32_t kind, uint32_t index,
                                                           DeviceDetail* detail)
{
    if (!detail)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid parameter");
        return false;
    }
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
        return false;
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No %s in current device list", KindText(kind));
        return false;
    }
    // The copy is changed below, never the entry in the list, which keeps its virtual name.
    if (index >= Count(list) || !DeviceDetailAssign(detail, Entry(list, index)))
        return false;
    if (!QelStringEqualCStr(&detail->name, DEVICE_SELECTION_VIRTUAL_DEVICE_NAME))
        return true;
    Text name, id;
    // If the physical device is unknown, the virtual entry's own detail is the answer and the call
    // still succeeds.
    if (!ZeltoClientGetPhysicalDeviceOfVirtualDevice(kind, list->owner, &name.s, &id.s))
        return true;
    APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "Selected %s with name %s is virtual and using %s",
                 KindText(kind), NameOf(detail), name.c());
    QelStringAssign(&detail->name, &name.s);
    if (!QelStringEqual(&detail->id, &id.s))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "Correcting device id for %s old = %s new = %s",
                     KindText(kind), QelStringGetCStr(&detail->id), id.c());
        QelStringAssign(&detail->id, &id.s);
    }
    return true;
}

// True only if both devices are recommended, both report the same index in the recommendations and
// the microphone is not among those recommended with echo cancellation on. Every doubtful case
// gives false, which EchoByRecommendation turns into echo cancellation being on.
bool DeviceSelectionManagerIsEchoCancellationNotRecommended(uint32_t microphone, uint32_t speaker)
{
    DeviceSelectionListsLocker lock(true, true, false);
    CurrentDeviceList* microphones = DeviceSelectionCurrentListRecord(kMicrophone);
    CurrentDeviceList* speakers = DeviceSelectionCurrentListRecord(kSpeaker);
    // Complains only if both lists are missing. If just one is, its count of 0 makes the range
    // test below return false.
    if (!microphones->created && !speakers->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Both mic and speaker list are not valid");
        return false;
    }
    if (microphone >= Count(microphones) || speaker >= Count(speakers))
        return false;
    // Physical details are used, so that a virtual device is judged by the hardware behind it.
    Detail mic, spk;
    if (!DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(kMicrophone, microphone, &mic.d) ||
        !DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(kSpeaker, speaker, &spk.d))
        return false;
    uint32_t micIndex = 0, spkIndex = 0, echoIndex = 0;
    return DeviceSelectionIsDeviceNameRecommended(kMicrophone, NameOf(&mic.d), &micIndex) &&
           DeviceSelectionIsDeviceNameRecommended(kSpeaker, NameOf(&spk.d), &spkIndex) &&
           micIndex == spkIndex &&
           !DeviceSelectionIsAudioDeviceRecommendedWithEchoEnabled(NameOf(&mic.d), &echoIndex);
}

// ------------------------------------------------------------ the user's choice

namespace
{

// Builds the device set under which an audio choice is learned, together with the positions of the
// chosen speaker and microphone in it. The caller holds both audio locks and must destruct out
// whatever the result is.
bool DeviceSelectionCreateCurrentAudioDeviceList(QelVector_DeviceDetail* out, uint32_t* speaker,
                                                 uint32_t* microphone)
{
    CurrentDeviceList* microphones = DeviceSelectionCurrentListRecord(kMicrophone);
    CurrentDeviceList* speakers = DeviceSelectionCurrentListRecord(kSpeaker);
    if (Count(microphones) == 0 || Count(speakers) == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "No microphone or speaker devices in current device list.");
        return false;
    }
    // At least four entries in total are needed, for example two microphones and two speakers. One
    // of each leaves no choice worth learning, and without a chosen device on both sides there is
    // no pair to store.
    if (Count(microphones) + Count(speakers) < 4 || !Chosen(microphones) || !Chosen(speakers))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Conditions to create union set for audio devices for writing to device "
                     "selection DB is not satisfied.");
        return false;
    }
    // The positions in the union differ from those in the separate lists, so both chosen devices
    // are searched for again in the union.
    CreateVectorUnionSet(&speakers->devices, &microphones->devices, out);
    *speaker = DeviceSelectionIsDeviceInList(out, Chosen(speakers));
    *microphone = DeviceSelectionIsDeviceInList(out, Chosen(microphones));
    if (*speaker == kNone || *microphone == kNone)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device selection for audio devices");
        return false;
    }
    // The set carries the chosen microphone's bits.
    QelVector_DeviceDetailAt(out, *microphone)->properties = Chosen(microphones)->properties;
    return true;
}

bool DeviceSelectionWriteAudioDeviceSelection()
{
    // DeviceSelectionManagerSetAudioSetting comes here holding the microphone lock only. As that
    // is the first lock in the common order, taking it again and then the speaker lock keeps to
    // the order.
    DeviceSelectionListsLocker lock(true, true, false);
    // Null as long as no microphone list was ever created; there is nothing to learn then.
    QelAllocator* allocator = DeviceSelectionCurrentListRecord(kMicrophone)->allocator;
    if (!allocator)
        return false;
    QelVector_DeviceDetail all;
    QelVector_DeviceDetailConstructDefault(&all, allocator);
    uint32_t speaker = kNone, microphone = kNone;
    bool ok = DeviceSelectionCreateCurrentAudioDeviceList(&all, &speaker, &microphone);
    if (ok)
        ok = DeviceSelectionManagerUpdateDeviceSetMap(allocator, DEVICE_DB_TYPE_AUDIO, &all, kNone,
                                                      speaker, microphone);
    QelVector_DeviceDetailDestruct(&all);
    return ok;
}

} // namespace

// Takes an index into the current list, or 30 to clear the selection. Any other index changes
// nothing and gives false. What else is stored depends on the selection method: the kiosk device,
// the pick for operating-system default mode, or a record in the database.
bool DeviceSelectionManagerSetSelectedDevice(uint32_t kind, uint32_t index, bool inConference)
{
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type %u is unknown", kind);
        return false;
    }
    // Learning an audio choice needs the other audio list too: both are
    // taken now, in the one order.
    DeviceSelectionListsLocker lock = DeviceSelectionListsLocker::ForKind(kind);
    if (!list->created)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Current device list for device type %s is NULL.",
                     KindText(kind));
        return false;
    }
    const uint32_t method = DeviceSelectionMethodFromConfiguration();
    const size_t n = Count(list);
    bool applied = false;
    if (method == DEVICE_SELECTION_METHOD_KIOSK)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Working in Kiosk mode - Should select kiosk camera only");
        if (index < n)
        {
            list->selected = index;
            DeviceDetail* d = Entry(list, index);
            d->properties |= DeviceSelectionTypeBitsOfKind(kind);
            const std::string text = DeviceSelectionGetSelectedTextFromDeviceDetail(d);
            // Stored as the kiosk device too, so the next list change selects this device again.
            SetStoredKiosk(kind, text);
            SetStoredSelected(kind, text);
            if (kind == kMicrophone)
                SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_KIOSK, 0);
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting %s with device name = %s properties = %d",
                         KindText(kind), NameOf(d), static_cast<int>(d->properties));
            applied = true;
        }
        else if (index == kNone)
        {
            // Clears the selection only. The kiosk text stays, so the next list change can bring
            // the kiosk device back.
            list->selected = kNone;
            SetStoredSelected(kind, "");
            applied = true;
        }
        else
            APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Device is not in current list.");
    }
    else if (IsAudio(kind) && (method == DEVICE_SELECTION_METHOD_OS_DEFAULT ||
                               method == DEVICE_SELECTION_METHOD_OS_DEFAULT_2))
    {
        if (index < n)
        {
            DeviceDetail* d = Entry(list, index);
            d->properties |= DeviceSelectionTypeBitsOfKind(kind);
            const std::string text = DeviceSelectionGetSelectedTextFromDeviceDetail(d);
            Text name, id;
            if (ZeltoClientGetOSDefaultDevice(kind, list->owner, &name.s, &id.s, false) &&
                QelStringEqual(&name.s, &d->name))
            {
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             "User selected %s is the current OS default device", KindText(kind));
                // A pick that equals the system default is not stored as a special wish. The
                // selection is then free to follow when the system default changes, whereas
                // another pick is stored and goes ahead of the default.
                SetStoredOsDefault(kind, "");
            }
            else
            {
                SetStoredOsDefault(kind, text);
                APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                             "User selected %s is not current OS default device. Device selection "
                             "mode is OS default",
                             KindText(kind));
            }
            list->selected = index;
            SetStoredSelected(kind, text);
            if (kind == kMicrophone)
                SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_USER_OS_DEFAULT_MODE, 0);
            APP_CORE_LOG(
                QEL_LOG_LEVEL_INFO,
                "User selected %s with device name = %s properties = %d in OS default mode",
                KindText(kind), NameOf(d), static_cast<int>(d->properties));
            applied = true;
        }
        else if (index == kNone)
        {
            // Both texts are cleared, so the next choice in this mode starts from the system
            // default.
            list->selected = kNone;
            SetStoredSelected(kind, "");
            SetStoredOsDefault(kind, "");
            applied = true;
        }
        else
            APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Device is not in current list.");
    }
    else if (index < n)
    {
        const DeviceDetail* before = Chosen(list);
        // Read before the selection moves, because Chosen follows it. The previous microphone's
        // echo and gain bits are handed on to the new one; without a previous one nothing is
        // added.
        const uint32_t previousProperties = before ? before->properties : 0;
        list->selected = index;
        DeviceDetail* d = Entry(list, index);
        if (kind == kMicrophone)
            SelectAecAndAgcForAudioDevice(DEVICE_SELECTION_CAUSE_USER_AUTOMATIC,
                                          previousProperties);
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Selecting %s with device id = %s and device name = %s.",
                     KindText(kind), QelStringGetCStr(&d->id), NameOf(d));
        SetStoredSelected(kind, DeviceSelectionGetSelectedTextFromDeviceDetail(d));
        // A choice is learned only while in a conference. One made beforehand is written by
        // DeviceSelectionManagerInConference if it is still in place then.
        if (inConference)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Device selection while in conference. Writting device "
                         "list & selection to DB.");
            if (kind == kCamera)
                DeviceSelectionManagerUpdateDeviceSetMap(list->allocator, DEVICE_DB_TYPE_VIDEO,
                                                         &list->devices, index, kNone, kNone);
            else
                DeviceSelectionWriteAudioDeviceSelection();
        }
        applied = true;
    }
    else if (index == kNone)
    {
        list->selected = kNone;
        SetStoredSelected(kind, "");
        applied = true;
    }
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device is not in current list.");
    DumpList(list);
    return applied;
}

// Changes the chosen microphone's entry and not the configuration. The result is false when no
// microphone is chosen.
bool DeviceSelectionManagerSetAudioSetting(bool echo, bool agc, bool learn)
{
    DeviceSelectionListsLocker lock(true, false, false);
    CurrentDeviceList* microphones = DeviceSelectionCurrentListRecord(kMicrophone);
    const DeviceDetail* chosen = Chosen(microphones);
    if (!chosen)
        return false;
    DeviceDetail* mic = Entry(microphones, microphones->selected);
    const uint32_t before = mic->properties;
    SetBit(&mic->properties, DEVICE_PROPERTY_ECHO_CANCELLATION, echo);
    SetBit(&mic->properties, DEVICE_PROPERTY_AGC, agc);
    // The database is written only when a bit really changed, the caller wants it learned and the
    // method is automatic; in the other modes the database does not decide on audio devices.
    if (before != mic->properties && learn &&
        DeviceSelectionMethodFromConfiguration() == DEVICE_SELECTION_METHOD_AUTOMATIC)
        return DeviceSelectionWriteAudioDeviceSelection();
    return true;
}

// Reads the bit of the chosen microphone's entry, not the configuration; without a chosen
// microphone the answer is false.
bool DeviceSelectionManagerEchoCancellationEnabled()
{
    DeviceSelectionListsLocker lock(true, false, false);
    const DeviceDetail* chosen = Chosen(DeviceSelectionCurrentListRecord(kMicrophone));
    if (!chosen)
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No microphone devices in current device list");
    return chosen && (chosen->properties & DEVICE_PROPERTY_ECHO_CANCELLATION);
}

bool DeviceSelectionManagerAgcEnabled()
{
    DeviceSelectionListsLocker lock(true, false, false);
    const DeviceDetail* chosen = Chosen(DeviceSelectionCurrentListRecord(kMicrophone));
    if (!chosen)
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No microphone devices in current device list");
    return chosen && (chosen->properties & DEVICE_PROPERTY_AGC);
}

// Learns the selections in use when a conference starts. In kiosk mode the device is fixed, so
// nothing is written.
bool DeviceSelectionManagerInConference()
{
    const uint32_t method = DeviceSelectionMethodFromConfiguration();
    if (method == DEVICE_SELECTION_METHOD_KIOSK)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "In conference - No action is required in Kioks mode");
        return true;
    }
    CurrentDeviceList* cameras = DeviceSelectionCurrentListRecord(kCamera);
    {
        // The camera lock is released at the end of this block. Taking the audio locks further
        // down while still holding it would break the order microphone, speaker, camera.
        DeviceSelectionListsLocker lock(false, false, true);
        if (!cameras->created)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No camera devices in current device list.");
        else if (Count(cameras) >= 2 && Chosen(cameras))
            DeviceSelectionManagerUpdateDeviceSetMap(cameras->allocator, DEVICE_DB_TYPE_VIDEO,
                                                     &cameras->devices, cameras->selected, kNone,
                                                     kNone);
    }
    // This method concerns audio devices only, so the camera choice above is learned in this mode
    // too.
    if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT ||
        method == DEVICE_SELECTION_METHOD_OS_DEFAULT_2)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "In conference - No action is required in OS default audio device selection "
                     "mode");
        return true;
    }
    return DeviceSelectionWriteAudioDeviceSelection();
}

// Passes over the user's stored pick, which
// DeviceSelectionManagerSelectCurrentOSDefaultAudioDevice honours. The result is true if at least
// one of the two kinds got a device.
bool DeviceSelectionManagerSelectCurrentOSDefaultAudioDevices(bool quiet)
{
    DeviceSelectionListsLocker lock(true, true, false);
    bool any = false;
    for (uint32_t kind : {kMicrophone, kSpeaker})
    {
        if (!DeviceSelectionCurrentListRecord(kind)->created)
            continue;
        uint32_t at = SelectOSDefaultDevice(kind, quiet);
        if (at == kNone)
            at = SelectFirstDeviceInList(kind, quiet);
        any = any || at != kNone;
    }
    return any;
}

uint32_t DeviceSelectionManagerSelectCurrentOSDefaultAudioDevice(uint32_t kind)
{
    if (!IsAudio(kind))
        return kNone;
    // Both audio locks are needed although one kind is chosen, because a speaker's choice also
    // sets the echo bit of the microphone.
    DeviceSelectionListsLocker lock(true, true, false);
    if (!DeviceSelectionCurrentListRecord(kind)->created)
        return kNone;
    // The order of reasons: the user's stored pick, the system default, the first device in the
    // list. 30 comes back only if all three fail.
    uint32_t at = SelectUserSelectedOsDefaultDevice(kind, false);
    if (at == kNone)
        at = SelectOSDefaultDevice(kind, false);
    if (at == kNone)
        at = SelectFirstDeviceInList(kind, false);
    return at;
}

// For a default device whose name the caller already knows, so the device manager is not asked.
// The user's stored pick still goes first, and an unknown or empty name leads to the first device
// in the list.
uint32_t DeviceSelectionManagerSelectGivenOSDefaultAudioDevice(uint32_t kind, const char* name)
{
    if (!IsAudio(kind))
        return kNone;
    DeviceSelectionListsLocker lock(true, true, false);
    CurrentDeviceList* list = DeviceSelectionCurrentListRecord(kind);
    if (!list->created)
        return kNone;
    uint32_t at = SelectUserSelectedOsDefaultDevice(kind, false);
    if (at != kNone)
        return at;
    if (!name || !*name)
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "device name is invalid");
    else if ((at = FindByExactName(list, name)) != kNone)
        return ChooseAsSystemDefault(kind, at, nullptr, false);
    return SelectFirstDeviceInList(kind, false);
}

bool ZeltoClientPrivateSetDeviceSelectionPreference(
    const ZeltoClientPrivateDeviceSelectionPreference_* preference)
{
    if (!preference)
        return false;
    std::lock_guard<std::mutex> lock(g_preferenceMutex);
    g_preference.preferenceSet = true;
    // Setting a preference starts a new count, so the next audio selection is treated as the first
    // one again.
    g_preference.firstAudioSelectionDone = false;
    // Values of 2 and above are read as 1: 0 stays 0, while 5 becomes 1.
    g_preference.firstPreference =
        preference->firstPreference >= 2 ? 1 : preference->firstPreference;
    g_preference.laterPreference =
        preference->laterPreference >= 2 ? 1 : preference->laterPreference;
    return true;
}

DeviceSelectionManagerPreference DeviceSelectionManagerGetPreference()
{
    // Returns a copy taken under the mutex, so the fields belong together even if the preference
    // is being changed.
    std::lock_guard<std::mutex> lock(g_preferenceMutex);
    return g_preference;
}

// ------------------------------------------------------------ operating-system queries

bool ZeltoClientGetOSDefaultDevice(uint32_t kind, void* manager, QelString* name, QelString* id,
                                   bool quiet)
{
    // The manager is an untyped pointer that is cast according to the kind, so the caller must
    // pass the manager that belongs to that kind.
    if (!manager)
    {
        APP_CORE_LOG(quiet ? QEL_LOG_LEVEL_DEBUG : QEL_LOG_LEVEL_ERROR,
                     "Invalid device manager object for device = %d", static_cast<int>(kind));
        return false;
    }
    const QelString* defaultName = nullptr;
    const QelString* defaultId = nullptr;
    if (kind == kMicrophone)
    {
        QelAudioCapturer* c =
            QelAudioCapturerManagerGetDefaultDevice(static_cast<QelAudioCapturerManager*>(manager));
        if (c)
        {
            defaultName = QelAudioCapturerGetName(c);
            defaultId = QelAudioCapturerGetId(c);
        }
    }
    else if (kind == kSpeaker)
    {
        QelAudioPlaybackDevice* d =
            QelAudioPlaybackManagerGetDefaultDevice(static_cast<QelAudioPlaybackManager*>(manager));
        if (d)
        {
            defaultName = QelAudioPlaybackDeviceGetName(d);
            defaultId = QelAudioPlaybackDeviceGetId(d);
        }
    }
    else
    {
        // Cameras have no system default here; the call fails for them and for unknown kinds.
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device type = %d", static_cast<int>(kind));
        return false;
    }
    if (!defaultName || !defaultId)
        return false;
    // Either output may be null and is then skipped.
    return (!name || QelStringAssign(name, defaultName)) && (!id || QelStringAssign(id, defaultId));
}

namespace
{

// The last device named "Same as system" gives the physical id; the first
// device with that id (ignoring case) gives name and id.
template <typename At, typename Name, typename Id, typename PhysicalId>
bool PhysicalOfVirtual(size_t n, At at, Name nameOf, Id idOf, PhysicalId physicalIdOf,
                       QelString* name, QelString* id)
{
    // Written once for both audio managers, whose types are unrelated; the functions passed in
    // supply the access. It works in two passes: find the physical id behind the virtual device,
    // then find the device that has this id.
    const QelString* physical = nullptr;
    // Counts down without letting the unsigned index wrap: with three devices it visits 2, 1 and
    // 0. A virtual device that gives no physical id does not end the search.
    for (size_t i = n; i-- > 0 && !physical;)
        if (auto* d = at(i);
            d && QelStringEqualCStr(nameOf(d), DEVICE_SELECTION_VIRTUAL_DEVICE_NAME))
            physical = physicalIdOf(d);
    // Without a physical id this loop does not run and the result is false.
    for (size_t i = 0; physical && i < n; ++i)
        if (auto* d = at(i); d && QelStringEqualIgnoringCase(idOf(d), physical))
            return (!name || QelStringAssign(name, nameOf(d))) &&
                   (!id || QelStringAssign(id, idOf(d)));
    return false;
}

} // namespace

bool ZeltoClientGetPhysicalDeviceOfVirtualDevice(uint32_t kind, void* manager, QelString* name,
                                                 QelString* id)
{
    if (!manager)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device manager object for device = %d",
                     static_cast<int>(kind));
        return false;
    }
    // The cast depends on the kind, as in ZeltoClientGetOSDefaultDevice; kinds other than the two
    // audio ones end in the warning below.
    if (kind == kMicrophone)
    {
        auto* m = static_cast<QelAudioCapturerManager*>(manager);
        return PhysicalOfVirtual(
            QelAudioCapturerManagerGetNumOfCapturers(m),
            [m](size_t i) { return QelAudioCapturerManagerGetCapturerAt(m, i); },
            QelAudioCapturerGetName, QelAudioCapturerGetId, QelAudioCapturerGetPhysicalId, name,
            id);
    }
    if (kind == kSpeaker)
    {
        auto* m = static_cast<QelAudioPlaybackManager*>(manager);
        return PhysicalOfVirtual(
            QelAudioPlaybackManagerGetNumOfPlaybackDevices(m),
            [m](size_t i) { return QelAudioPlaybackManagerGetPlayerAt(m, i); },
            QelAudioPlaybackDeviceGetName, QelAudioPlaybackDeviceGetId,
            QelAudioPlaybackDeviceGetPhysicalId, name, id);
    }
    APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device type = %d", static_cast<int>(kind));
    return false;
}

bool ZeltoClientGetDefaultSystemAudioDevices(QelString* microphone, QelString* speaker)
{
    APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "Finding default audio devices");
    void* microphones;
    void* speakers;
    {
        // The locks cover only the reading of the two manager pointers, not the queries that
        // follow.
        DeviceSelectionListsLocker lock(true, true, false);
        microphones = DeviceSelectionCurrentListRecord(kMicrophone)->owner;
        speakers = DeviceSelectionCurrentListRecord(kSpeaker)->owner;
    }
    const bool mic =
        ZeltoClientGetOSDefaultDevice(kMicrophone, microphones, microphone, nullptr, true);
    // Asked in its own statement, so the speaker's name is filled in even when the microphone has
    // no default.
    const bool spk = ZeltoClientGetOSDefaultDevice(kSpeaker, speakers, speaker, nullptr, true);
    return mic && spk;
}
