// The synchronous requests of the page: one table of every code with its
// name, log level, record size and handler. Each request runs on the caller's
// thread (the host's request worker) while the event thread changes the
// logic, so a handler reads the logic's atomics, copies texts under the lock
// that guards them and leaves the record untouched unless it answers.
#include "AppRequestInternal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "AppConfiguration.h"
#include "AppConferenceTransportsInternal.h"
#include "AppConfigurationZone.h"
#include "AppConnectionPaths.h"
#include "AppDeviceSelection.h"
#include "AppFecc.h"
#include "AppLogSettings.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "AppPortal.h"
#include "AppRequestTesting.h"
#include "AppStatistics.h"
#include "AppStrings.h"
#include "AppWindowList.h"
#include "Products/Common/WpadClient/AppWpad.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/Utils/QelUri.h"

// Looks the category up and asks whether anyone listens at this level before formatting, so a
// request that nobody logs costs no text work. A category name the log system doesn't know drops
// the line silently.
void AppRequestLog(const char* categoryName, int level, const char* function, const char* format,
                   ...)
{
    QelLogCategory category = QelLogGetCategoryByName(categoryName);
    if (category == QEL_LOG_CATEGORY_INVALID || !QelLogHasListener_(level, category))
        return;
    // The line is cut at 1023 characters plus the NUL, because vsnprintf gets the buffer's size.
    // Longer texts lose their tail and are still logged.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes through "%s" and not as the format itself, since a percent sign
    // inside a name or filter would otherwise be read as a conversion with no argument behind it.
    QelLogDoFormatted_(level, category, __FILE__, __LINE__, function, "%s", line);
}

// ---------------------------------------------------------------- speaker volume scale

uint32_t AppSpeakerVolumeScale(const char* deviceName)
{
    // A null name gives the 200 scale, so callers may pass on a missing device name. The match is
    // a case-sensitive search anywhere in the name.
    return deviceName && std::strstr(deviceName, "Chat 50") ? 150 : 200;
}

// Turns a device percentage into the page's 0 to 65535 range. On the 200 scale 100 percent gives
// 100 * 65535 / 200 = 32767 and 200 percent gives 65535. On the 150 scale 100 percent gives 43690.
// Percentages above the top are cut to it first, so the result can't pass 65535.
// AppSpeakerVolumeToPercent is the way back, and the two must change together.
uint32_t AppSpeakerPercentToVolume(uint32_t percent, uint32_t scale)
{
    // The device's boost range tops out at 200 on the 200 scale, 125 on the 150.
    const uint32_t top = 100 + (scale - 100) * (scale - 100) / 100;
    uint64_t p = std::min<uint32_t>(percent, top);
    // Only the boost part above 100 is stretched to fill the scale. On the 150 scale the top of
    // 125 percent becomes 25 * 100 / 50 + 100 = 150, which then maps to the full 65535.
    if (p > 100)
        p = (p - 100) * 100 / (scale - 100) + 100;
    return static_cast<uint32_t>(p * 65535 / scale);
}

// The reverse of AppSpeakerPercentToVolume. With 50000 on the 150 scale the product 7500000
// divided by 65535 gives 114, and the boost part shrinks to 100 + 14 * 50 / 100 = 107 percent.
// Values above 65535 count as 65535.
uint32_t AppSpeakerVolumeToPercent(uint32_t value, uint32_t scale)
{
    const uint64_t product = uint64_t(std::min<uint32_t>(value, 65535)) * scale;
    uint64_t t = product / 65535;
    // Rounds to the nearest step, which undoes the truncation of the other direction. 100 percent
    // on the 200 scale was stored as 32767, and 32767 * 200 / 65535 is 99 with a remainder of
    // 65435, so without this step it would come back as 99.
    if (product % 65535 > 32766)
        ++t;
    if (t > 100)
        t = 100 + (t - 100) * (scale - 100) / 100;
    return static_cast<uint32_t>(t);
}

// ---------------------------------------------------------------- shared state reads

bool AppRequestHaveParticipant(AppLogic* logic)
{
    // Asks the media gate anew on each call. Handlers use this to tell a live participant from a
    // mere media object, which may exist without one.
    return AppMediaGateParticipant(logic) != nullptr;
}

// A single atomic read, so it needs no lock and may be called with requestLock held, as
// GetSessionDisplayInfo does.
bool AppRequestJoined(AppLogic* logic)
{
    return logic->state.load() == APP_STATE_JOINED;
}

// Nine tiles are reported to the page as 32, and other counts pass unchanged. GetParticipantsLimit
// reports the raw tile count instead, so the two answers differ at nine.
uint32_t AppRequestLayoutNumber(AppLogic* logic)
{
    uint32_t tiles = GetNumberOfTiles(logic);
    return tiles == 9 ? 32 : tiles;
}

// Copies the whole sign-in record out, so callers can read its texts after the lock is gone. It
// returns true only when both the logic and the saved record say guest login, and on false the
// output is left as it was. It takes requestLock itself, so GetCurrentUser and GetConnectivityInfo
// call it before they lock.
bool AppRequestGuestSession(AppLogic* logic, ZeltoClientInEventSignIn_* out)
{
    // The sign-in record is replaced on the event thread under this lock.
    QelMutexLocker lock(&logic->requestLock);
    if (!logic->guestLogin || !logic->savedSignIn.guestLogin)
        return false;
    std::memcpy(out, &logic->savedSignIn, sizeof *out);
    return true;
}

// A guest session answers from its own sign-in record, any other session from the configuration.
// Without a configuration the text is empty, so callers get no separate sign of failure.
std::string AppRequestPortalAddress(AppLogic* logic)
{
    auto guest = std::make_unique<ZeltoClientInEventSignIn_>();
    if (AppRequestGuestSession(logic, guest.get()))
        return AppRequestGetText(guest->portalAddress);
    return logic->configuration ? AppConfigurationGetPortalAddress(logic->configuration) : "";
}

// Follows the same order as AppRequestPortalAddress: the guest's record first, then the
// configuration, then an empty text. It locks inside AppRequestGuestSession, so call it before
// taking requestLock.
std::string AppRequestCurrentUserId(AppLogic* logic)
{
    auto guest = std::make_unique<ZeltoClientInEventSignIn_>();
    if (AppRequestGuestSession(logic, guest.get()))
        return AppRequestGetText(guest->userName);
    return logic->configuration ? AppConfigurationGetUserID(logic->configuration) : "";
}

// False when there is no media object or it has no transports, so a call without media reads as
// not proxied. The flag picks which of the two proxy kinds is asked about.
bool AppRequestMediaViaProxy(AppLogic* logic, bool webProxy)
{
    QelApp_* media = AppMediaGateMedia(logic);
    const AppConferenceTransports* t = media ? AppConferenceTransportsOf(media) : nullptr;
    return t && (webProxy ? t->viaWebProxy : t->viaZeltoProxy);
}

namespace
{

AppConfiguration* Config(AppLogic* logic)
{
    return logic->configuration;
}

template <typename T> T* As(void* data)
{
    return static_cast<T*>(data);
}

// Copies bytes instead of writing through a uint32_t pointer, so the page's buffer needs no
// particular alignment.
void PutU32(void* data, uint32_t value)
{
    std::memcpy(data, &value, sizeof value);
}

void PutBool(void* data, bool value)
{
    *static_cast<uint8_t*>(data) = value ? 1 : 0;
}

// The renderer is a member of the media object, so the pointer is borrowed and lasts only as long
// as that object. It is null without media, which is why handlers test the media gate before they
// hand this result to a renderer call.
QelAppRenderer* Renderer(AppLogic* logic)
{
    QelApp_* media = AppMediaGateMedia(logic);
    return media ? &media->renderer : nullptr;
}

// Null until the gate has a participant. Like the renderer, the result points into an object owned
// elsewhere and must not be destructed here.
QelLocalParticipant* LocalParticipant(AppLogic* logic)
{
    return AppRequestHaveParticipant(logic) ? &AppMediaGateParticipant(logic)->localParticipant
                                            : nullptr;
}

// ---------------------------------------------------------------- identity and session

int32_t GetPid(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestPid_>(data);
    // The participant ID is copied while the lock is held, so the event thread can't change the
    // text halfway through the copy.
    QelMutexLocker lock(&logic->requestLock);
    AppRequestSetText(record->pid, logic->participantId);
    return 0;
}

int32_t GetEid(AppLogic* logic, void* data, uint32_t size)
{
    return static_cast<int32_t>(AppLogicOnGuiGetEid(logic, data, size));
}

// Fills a local record from the guest's sign-in or from the configuration and assigns it to the
// page's record in one step at the end. A missing configuration returns 1 before anything was
// written, even for a guest.
int32_t GetConnectivityInfo(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestConnectivityInfo_>(data);
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    ZeltoClientRequestConnectivityInfo_ out;
    // Fields that neither branch sets stay zero in the answer, such as guestLogin for an ordinary
    // user.
    std::memset(&out, 0, sizeof out);
    ZeltoClientInEventSignIn_ guest;
    // The guest copy has no initial value and is filled only when this returns true, so it must
    // not be read in the other branch.
    if (AppRequestGuestSession(logic, &guest))
    {
        AppRequestSetText(out.serverAddress, AppRequestGetText(guest.serverAddress).c_str());
        AppRequestSetText(out.serverPort, AppRequestGetText(guest.serverPort).c_str());
        out.serverSecured = guest.ravoSecured ? 1 : 0;
        AppRequestSetText(out.vmIdentity, AppRequestGetText(guest.vmIdentity).c_str());
        AppRequestSetText(out.userName, AppRequestGetText(guest.userName).c_str());
        AppRequestSetText(out.portalAddress, AppRequestGetText(guest.portalAddress).c_str());
        AppRequestSetText(out.portalVersion, AppRequestGetText(guest.portalVersion).c_str());
        AppRequestSetText(out.locationTag, AppRequestGetText(guest.locationTag).c_str());
        out.guestLogin = 1;
        AppRequestSetText(out.clientExternalIPAddress,
                          AppRequestGetText(guest.clientExternalIPAddress).c_str());
    }
    else
    {
        AppRequestSetText(out.serverAddress, AppConfigurationGetServerAddress(c).c_str());
        AppRequestSetText(out.serverPort, AppConfigurationGetServerPort(c).c_str());
        out.serverSecured = AppConfigurationGetRavoSecured(c) ? 1 : 0;
        AppRequestSetText(out.vmIdentity, AppConfigurationGetZeltoManagerId(c).c_str());
        AppRequestSetText(out.userName, AppConfigurationGetUserID(c).c_str());
        AppRequestSetText(out.portalAddress, AppConfigurationGetPortalAddress(c).c_str());
        AppRequestSetText(out.portalVersion, AppConfigurationGetPortalVersion(c).c_str());
        AppRequestSetText(out.locationTag, AppConfigurationGetEndPointLocationTag(c).c_str());
        AppRequestSetText(out.clientExternalIPAddress,
                          AppConfigurationGetClientExternalIPAddress(c).c_str());
    }
    {
        // The proxies are read from the sign-in record in guest login.
        QelMutexLocker lock(&logic->requestLock);
        // Locked only around this call, because AppRequestGuestSession took and released the same
        // lock above. The call writes both proxies and the type straight into the local record.
        GetCurrentZeltoManagerProxyAddress(logic, out.zeltoProxyAddress, out.zeltoProxyPort,
                                           out.reverseProxyAddress, out.reverseProxyPort,
                                           &out.proxyType);
    }
    *record = out;
    return 0;
}

// Reports the security of the session in use. With a participant it comes from the media object,
// in guest login from the guest session's flag, and otherwise from the configured setting. The
// certificate text comes from the configuration in all three cases.
int32_t GetSecureConnection(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestSecureConnection_>(data);
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    // The order matters: a guest who already has a participant gets the media object's flag and
    // not the one noted for the guest session.
    if (AppRequestHaveParticipant(logic))
        record->secured = AppMediaGateMedia(logic)->managerSecured ? 1 : 0;
    else if (logic->guestLogin)
        record->secured = logic->guestSessionSecured ? 1 : 0;
    else
        record->secured = AppConfigurationGetRavoSecured(c);
    AppRequestSetText(record->verifyCertPortalAcct,
                      AppConfigurationGetVerifyCertPortalAcct(c).c_str());
    return 0;
}

// Gathers the answer from three places: the user ID from the sign-in or configuration, the display
// name from the logic, and the rest from the saved account data. Whatever isn't available stays
// empty and the request still returns 0. Only a missing configuration fails it.
int32_t GetCurrentUser(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestCurrentUser_>(data);
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    ZeltoClientRequestCurrentUser_ out;
    std::memset(&out, 0, sizeof out);
    // Must come before the lock below, since this helper takes requestLock on its own.
    AppRequestSetText(out.currentUserID, AppRequestCurrentUserId(logic).c_str());
    QelMutexLocker lock(&logic->requestLock);
    // The display name is given only at subscription status 2. At any other status the field stays
    // empty while currentUserID is still filled.
    if (logic->managerSubscriptionStatus.load() == 2)
        AppRequestSetText(out.currentUserDisplay, logic->displayName);
    if (logic->accountDataSaved)
    {
        ZeltoClientAccountData_ account;
        // The saved account data is copied into a typed record first, and its fields are read from
        // that copy. The lock is still held here, so all fields belong to the same saved state.
        std::memcpy(&account, logic->accountData, sizeof account);
        AppRequestSetText(out.entityID, AppRequestGetText(account.entityID).c_str());
        AppRequestSetText(out.extension, AppRequestGetText(account.extension).c_str());
        AppRequestSetText(out.emailAddress, AppRequestGetText(account.emailAddress).c_str());
        AppRequestSetText(out.roomURL, AppRequestGetText(account.roomURL).c_str());
        out.hasPIN = account.hasPIN ? 1 : 0;
        AppRequestSetText(out.roomPIN, AppRequestGetText(account.roomPIN).c_str());
        out.hasModeratorPIN = account.hasModeratorPIN ? 1 : 0;
        AppRequestSetText(out.moderatorPIN, AppRequestGetText(account.moderatorPIN).c_str());
    }
    *record = out;
    return 0;
}

// The call type is written whether or not a call is joined, while the title needs a joined call.
// Outside one the text is cleared and 1 returned, so a page that ignores the result doesn't show
// an old title.
int32_t GetSessionDisplayInfo(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestSessionDisplayInfo_>(data);
    QelMutexLocker lock(&logic->requestLock);
    record->sessionDisplayContext = logic->callType;
    if (!AppRequestJoined(logic))
    {
        std::memset(record->sessionDisplayText, 0, sizeof record->sessionDisplayText);
        return 1;
    }
    AppRequestSetText(record->sessionDisplayText, logic->callTitle);
    return 0;
}

// Answers only while a call is waiting to be answered. This is one of the few requests whose
// buffer may vary in length: the table asks for at least 64 bytes, and the copy is given the
// caller's real size as its limit.
int32_t GetInvitingUser(AppLogic* logic, void* data, uint32_t size)
{
    if (logic->state.load() != APP_STATE_ANSWERING)
        return 1;
    QelMutexLocker lock(&logic->requestLock);
    AppRequestCopyText(static_cast<char*>(data), size, logic->inviteSource);
    return 0;
}

// Clears the record before any check, so each failure leaves an empty address behind. The saved
// address is copied under the lock, then parsed and written again as URI text outside it, so a
// text that isn't a valid URI returns 1 and never reaches the page.
int32_t GetRouter(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestRouter_>(data);
    std::memset(record, 0, sizeof *record);
    if (!AppRequestJoined(logic))
        return 1;
    std::string address;
    {
        QelMutexLocker lock(&logic->requestLock);
        address = AppRequestGetText(logic->routerAddress);
    }
    QelUri uri;
    // A failed construct returns at once without a destruct. After a successful one the URI is
    // destructed before the length test, so both later exits have released it.
    if (!QelUriConstructCStr(&uri, address.c_str(), QelMallocAllocatorGet()))
        return 1;
    char text[sizeof record->routerAddress];
    QelSizeT written = QelUriAsStr(&uri, text, sizeof text);
    QelUriDestruct(&uri);
    // A length equal to or above the buffer's size means the text didn't fit with its NUL. The
    // request then fails instead of handing out a shortened address.
    if (written >= sizeof text)
        return 1;
    AppRequestSetText(record->routerAddress, text);
    return 0;
}

// The internal state is translated by AppLogicPublicCallState before it leaves, so the numbers the
// page sees aren't those of the APP_STATE values used in this code.
int32_t GetCallState(AppLogic* logic, void* data, uint32_t)
{
    As<ZeltoClientRequestInt32_>(data)->value = AppLogicPublicCallState(logic->state.load());
    return 0;
}

int32_t GetEndpointStatus(AppLogic* logic, void* data, uint32_t)
{
    As<ZeltoClientRequestInt32_>(data)->value = logic->managerSubscriptionStatus.load();
    return 0;
}

// Reports two independent links. The manager link is judged by the subscription status and
// connection type, the media link by a participant in a joined call. The local record starts at
// zero, so a link that is down also shows no proxy.
int32_t GetCommunicationStatus(AppLogic* logic, void* data, uint32_t)
{
    ZeltoClientRequestCommunicationStatus_ out{};
    const int32_t status = logic->managerSubscriptionStatus.load();
    if (status == 1 || status == 2)
    {
        out.managerConnected = 1;
        // Type 2 sets the Zelto proxy flag, type 3 the web proxy flag and type 4 both. Any other
        // type leaves both at zero.
        const int32_t type = logic->managerConnectionType;
        out.managerViaZeltoProxy = type == 2 || type == 4;
        out.managerViaWebProxy = type == 3 || type == 4;
    }
    if (AppRequestHaveParticipant(logic) && AppRequestJoined(logic))
    {
        out.mediaConnected = 1;
        out.mediaViaZeltoProxy = AppRequestMediaViaProxy(logic, false);
        out.mediaViaWebProxy = AppRequestMediaViaProxy(logic, true);
    }
    *As<ZeltoClientRequestCommunicationStatus_>(data) = out;
    return 0;
}

int32_t GetLanguage(AppLogic* logic, void* data, uint32_t)
{
    As<ZeltoClientRequestInt32_>(data)->value = logic->languageCode;
    return 0;
}

// Hands out a pointer into the string table and not a copy, so the caller must not free it. An
// index without a string gives a null text and still returns 0, so the page has to test the
// pointer.
int32_t GetString(AppLogic*, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestString_>(data);
    const QelString* text = AppStringsGetStringPrivate(static_cast<uint32_t>(record->index));
    record->text = text ? QelStringGetCStr(text) : nullptr;
    return 0;
}

int32_t SetLogLevels(AppLogic*, void* data, uint32_t size)
{
    // The filter is read up to its NUL or the record's end, whichever is first.
    std::string filter = AppRequestReadText(static_cast<const char*>(data), size);
    APP_REQUEST_EVENTS_LOG(QEL_LOG_LEVEL_INFO, "setting log levels and categories to %s",
                           filter.c_str());
    AppLogSettings* settings = ZeltoClientLogSettings_();
    // Both loggers get the same filter. A failure on the first, or missing settings, is logged and
    // doesn't stop the second, and the request still returns 0. The error lines in the log are the
    // only sign of a bad filter.
    for (int logger = 0; logger < 2; ++logger)
        if (!settings || !AppLogSettingsSetLogParamFromString(settings, logger, filter.c_str()))
            APP_REQUEST_EVENTS_LOG(QEL_LOG_LEVEL_ERROR, "bad log level/category string!");
    return 0;
}

int32_t GetCpuUtil(AppLogic* logic, void* data, uint32_t)
{
    PutU32(data, logic->cpuUtilisation.load());
    return 0;
}

// ---------------------------------------------------------------- volume and mute

int32_t GetVolumeIn(AppLogic* logic, void* data, uint32_t)
{
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    // The configured gain is the answer unless the device may be asked below.
    uint32_t value = AppConfigurationGetMicrophoneStreamVolumeGain(c);
    QelApp_* media = AppMediaGateMedia(logic);
    QelAudioCapturer* microphone = media ? QelAppCapturerGetMic_(&media->capturer) : nullptr;
    // The device's own volume replaces the configured one only if the setting allows the master
    // volume to be touched, a microphone exists, and it is in use by a participant or the
    // microphone test. A device volume of 100 becomes 65500, slightly under the 65535 that
    // SetVolumeIn accepts.
    if (!AppConfigurationDoNotChangeMicMasterVolumeEnabled(c) && microphone &&
        (AppRequestHaveParticipant(logic) || logic->microphoneTestRunning.load()))
        value = QelAudioCapturerGetVolume(microphone) * 655;
    PutU32(data, value);
    return 0;
}

// Limits the value to 65535, stores it as both master volume and stream gain, and then applies it
// if a microphone is there. Without media or a microphone the value is still stored and 0
// returned. A failed store is logged and doesn't stop the rest.
int32_t SetVolumeIn(AppLogic* logic, void* data, uint32_t)
{
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    uint32_t value = std::min<uint32_t>(As<ZeltoClientRequestUint32_>(data)->value, 65535);
    const bool microphone = AppMediaGateMedia(logic) && HaveMicrophone(logic);
    // While automatic gain control is on, only the two ends 0 and 65535 get through. A value such
    // as 30000 is refused with the special result 0x800000 before anything is stored. The check is
    // skipped when there is no microphone.
    if (microphone && DeviceSelectionManagerAgcEnabled() && value != 0 && value != 65535)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "Mic volume change is not allowed when AGC is ON");
        return 0x800000;
    }
    if (!AppConfigurationSetMicrophoneMasterVolume(c, value))
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR,
                        "AppConfigurationSetMicrophoneMasterVolume() returned error!");
    if (!AppConfigurationSetMicrophoneStreamVolumeGain(c, value))
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR,
                        "AppConfigurationSetMicrophoneStreamVolumeGain() returned error!");
    // The call is given no volume, so both settings above have to be stored before it runs.
    if (microphone)
        ApplyMicrophoneVolumeToDevice(logic, false);
    return 0;
}

// The scale of the renderer's playback device (200 without one).
uint32_t SpeakerScale(QelAppRenderer* renderer, bool* haveDevice)
{
    QelAudioPlaybackDevice* device = renderer ? QelAppRendererGetSpeakers_(renderer) : nullptr;
    *haveDevice = device != nullptr;
    // The 200 returned here is only a default. Callers look at haveDevice to tell it from a real
    // device on the 200 scale.
    if (!device)
        return 200;
    const QelString* name = QelAudioPlaybackDeviceGetName(device);
    return AppSpeakerVolumeScale(name ? QelStringGetCStr(name) : nullptr);
}

// With a playback device the renderer's live percentage is converted to the page's range, for
// example 100 percent to 32767 on the 200 scale. Without one the stored setting is returned
// unchanged. No media object at all gives 1.
int32_t GetVolumeOut(AppLogic* logic, void* data, uint32_t)
{
    AppConfiguration* c = Config(logic);
    if (!c || !AppMediaGateMedia(logic))
        return 1;
    bool haveDevice = false;
    uint32_t scale = SpeakerScale(Renderer(logic), &haveDevice);
    if (!haveDevice)
        PutU32(data, AppConfigurationGetSpeakerVolume(c));
    else
        PutU32(data, AppSpeakerPercentToVolume(
                         QelAppRendererGetAudioPlaybackVolume(Renderer(logic)), scale));
    return 0;
}

// Works in two ways. Without a participant the value is stored as given, up to 65535. With one it
// is first rounded to a whole device percentage, and the rounded value is both stored and written
// back to the page's record.
int32_t SetVolumeOut(AppLogic* logic, void* data, uint32_t)
{
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    auto* record = As<ZeltoClientRequestUint32_>(data);
    uint32_t value = std::min<uint32_t>(record->value, 65535);
    if (!AppRequestHaveParticipant(logic))
    {
        if (!AppConfigurationSetSpeakerVolume(c, value))
            APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR,
                            "AppConfigurationSetSpeakerVolume() returned error!");
        // The new volume is already stored at this point, so a result of 1 means only that it
        // wasn't applied. It is applied at once if the speaker test is running and there is media.
        if (!logic->speakerTestRunning.load() || !AppMediaGateMedia(logic))
            return 1;
        ApplySpeakerVolumeToDevice(logic);
        return 0;
    }
    bool haveDevice = false;
    uint32_t scale = SpeakerScale(Renderer(logic), &haveDevice);
    // Goes to percent and back so the page shows what the device can really do. On the 200 scale
    // 50000 becomes 153 percent and returns as 50134, on the 150 scale it becomes 107 percent and
    // returns as 49806.
    uint32_t percent = AppSpeakerVolumeToPercent(value, scale);
    uint32_t quantised = AppSpeakerPercentToVolume(percent, scale);
    record->value = quantised;
    APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "Normalized volume %u%% converted to %u scale value",
                    percent, quantised);
    // Stored before it is applied, because ApplySpeakerVolumeToDevice gets no value of its own.
    if (!AppConfigurationSetSpeakerVolume(c, quantised))
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "AppConfigurationSetSpeakerVolume() returned error!");
    ApplySpeakerVolumeToDevice(logic);
    return 0;
}

// The user's own mute only. A mute set by the server is kept apart and read through
// GetMutedServerIn, so a microphone can be silent while this answers 0. AppRequestGetAudioEnergy
// checks both flags.
int32_t GetMutedIn(AppLogic* logic, void* data, uint32_t)
{
    PutBool(data, logic->microphoneMuted.load());
    return 0;
}

int32_t GetMutedOut(AppLogic* logic, void* data, uint32_t)
{
    PutBool(data, logic->speakerMuted.load());
    return 0;
}

int32_t GetMutedVideo(AppLogic* logic, void* data, uint32_t)
{
    PutBool(data, logic->videoMuted.load());
    return 0;
}

int32_t GetMutedServerIn(AppLogic* logic, void* data, uint32_t)
{
    PutBool(data, logic->serverMutedAudio);
    return 0;
}

int32_t GetMutedServerVideo(AppLogic* logic, void* data, uint32_t)
{
    PutBool(data, logic->serverMutedVideo);
    return 0;
}

// The record is input and output at once: the page fills in the two device indexes, and only
// disableEcho is changed.
int32_t GetEchoRecommendation(AppLogic*, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestEchoRecommendation_>(data);
    record->disableEcho =
        DeviceSelectionManagerIsEchoCancellationNotRecommended(
            static_cast<uint32_t>(record->micIndex), static_cast<uint32_t>(record->speakerIndex))
            ? 1
            : 0;
    return 0;
}

// Validates the page's type and index before asking the device manager for a name. An unknown
// type, an index out of range or a device without a name all count as not recommended, and the
// request returns 0 in each case.
int32_t CheckRecommended(AppLogic*, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestCheckRecommended_>(data);
    bool recommended = false;
    const int32_t type = record->deviceType;
    // The negative index is ruled out before the cast to unsigned for the comparison with the
    // device count.
    if (type >= 1 && type <= 3 && record->deviceIndex >= 0 &&
        static_cast<uint32_t>(record->deviceIndex) <
            DeviceSelectionManagerGetNumDevices(static_cast<uint32_t>(type)))
    {
        QelString name;
        QelStringConstructDefault(&name, QelMallocAllocatorGet());
        if (DeviceSelectionManagerGetDeviceNameAtIndex(
                static_cast<uint32_t>(type), static_cast<uint32_t>(record->deviceIndex), &name) &&
            QelStringGetLength(&name) > 0)
            recommended = DeviceSelectionManagerIsDeviceNameRecommended(static_cast<uint32_t>(type),
                                                                        QelStringGetCStr(&name));
        // The string was constructed whether or not a name was found, so this destruct sits
        // outside the condition and runs in both cases.
        QelStringDestruct(&name);
    }
    record->isRecommended = recommended ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------- bandwidth

int32_t GetMaxKbps(AppLogic* logic, void* data, bool send)
{
    QelApp_* media = AppMediaGateMedia(logic);
    if (!media)
        return 1;
    const int32_t rate = send ? media->maxSendRate : media->maxReceiveRate;
    // Rates are kept in bits per second and reported in kilobits, so 512000 gives 512. The -1 for
    // automatic is passed through on its own, because -1 / 1000 is 0 in integer division and would
    // read as a limit of zero.
    As<ZeltoClientRequestInt32_>(data)->value = rate == -1 ? -1 : rate / 1000;
    return 0;
}

// The leading :: on the call selects the global function of the same name. Inside this namespace
// the plain name would find this handler instead.
int32_t SetSendMaxKbps(AppLogic* logic, void* data, uint32_t)
{
    if (!AppMediaGateMedia(logic))
        return 1;
    ::SetSendMaxKbps(logic, As<ZeltoClientRequestInt32_>(data)->value);
    return 0;
}

// Sets the limit through the global function of the same name and logs the rate the media object
// holds afterwards, so the log shows the stored result in bits per second and not the page's
// number. A value of -1 is logged as Auto.
int32_t SetRecvMaxKbps(AppLogic* logic, void* data, uint32_t)
{
    if (!AppMediaGateMedia(logic))
        return 1;
    const int32_t kbps = As<ZeltoClientRequestInt32_>(data)->value;
    ::SetRecvMaxKbps(logic, kbps);
    if (kbps == -1)
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "GUI - Setting max receive BW to Auto");
    else
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "GUI - Setting max receive BW to %u bps",
                        static_cast<uint32_t>(AppMediaGateMedia(logic)->maxReceiveRate));
    return 0;
}

// ---------------------------------------------------------------- window shares

int32_t GetWindowShares(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestWindowShares_>(data);
    // Reading and setting share one function and differ in the flag. The request type comes from
    // the page's record in both.
    return AppRequestWindowShares(logic, record, false, record->requestType);
}

int32_t SetWindowShares(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestWindowShares_>(data);
    return AppRequestWindowShares(logic, record, true, record->requestType);
}

// Answers 0 so the page carries on, but nothing changes: the record isn't read and the warning is
// the only effect.
int32_t EnableAppShare(AppLogic*, void*, uint32_t)
{
    APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                    "Application share enable/disable is only supported on Windows 8 and above");
    return 0;
}

// ---------------------------------------------------------------- windows and desktops

int32_t GetWindowsAndDesktops(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestGetWindowsAndDesktops_>(data);
    record->appSharesDisabled = 0;
    // A failed window listing ends the request with 8, a result no other handler here returns
    // itself, and the screens are then not filled in.
    if (!ZeltoClientWindowListGetApplicationWindows(record))
        return 8;
    // The desktops are the screens the screen manager lists, with their
    // places on the desktop.
    OnGuiGetLocalScreens(logic, record);
    return 0;
}

// Clears the record before the configuration check, so a failure leaves a count of zero. The count
// is limited to the record's capacity, and stored entries beyond it are left out.
int32_t GetWhiteList(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestSharableWindowWhiteList_>(data);
    std::memset(record, 0, sizeof *record);
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    const uint32_t count = std::min<uint32_t>(AppConfigurationGetNumOfSharableWindowWhiteList(c),
                                              ZELTO_CLIENT_WHITE_LIST_MAX);
    for (uint32_t i = 0; i < count; ++i)
        AppRequestSetText(record->entries[i],
                          AppConfigurationGetSharableWindowWhiteListAt(c, i).c_str());
    record->count = count;
    return 0;
}

// Replaces the whole list: the old one is cleared and the page's entries are added one by one. A
// count of zero therefore empties it. Too large a count is logged and cut to the record's
// capacity, which also keeps the loop inside the entries array.
int32_t SetWhiteList(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestSharableWindowWhiteList_>(data);
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    uint32_t count = record->count;
    if (count > ZELTO_CLIENT_WHITE_LIST_MAX)
    {
        APP_REQUEST_LOG(
            QEL_LOG_LEVEL_WARNING,
            "Invalid number of windows in SetSharableWindowWhiteList = %d. Taking first "
            "%d entries",
            static_cast<int>(count), ZELTO_CLIENT_WHITE_LIST_MAX);
        count = ZELTO_CLIENT_WHITE_LIST_MAX;
    }
    // If the old list can't be cleared, nothing is added, since the new entries would otherwise
    // mix with the old ones. The result is still 0, so only the log tells.
    if (!AppConfigurationClearSharableWindowWhiteList(c))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR,
                        "Failed to clear sharable window white list. Aborting the request");
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        std::string entry = AppRequestGetText(record->entries[i]);
        // Empty or refused entries are logged and skipped, and the loop goes on with the next one.
        if (entry.empty())
            APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                            "Failed to add entry (%d) to sharable window white list as it is empty",
                            static_cast<int>(i));
        else if (!AppConfigurationAddSharableWindowWhiteList(c, entry.c_str()))
            APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                            "Failed to add entry (%d - %s) to sharable window white list.",
                            static_cast<int>(i), entry.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------- rendering and layout

int32_t SetLabel(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestSetLabel_>(data);
    // Label 0 is the only one known. Others are logged and ignored with result 0.
    if (record->labelId != 0)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "ZeltoClientRequestSetLabel - Unknown labelID %d",
                        record->labelId);
        return 0;
    }
    // The text is read from the page's record into a local copy, which is then used both under the
    // lock and for the media call after it.
    const std::string text = AppRequestGetText(record->labelText);
    {
        QelMutexLocker lock(&logic->requestLock);
        AppRequestSetText(logic->overlayLabel, text.c_str());
        logic->overlayLabelSet = true;
    }
    // The label was saved in the logic above, so it is remembered even when there is no media
    // object to show it yet.
    if (!AppMediaGateMedia(logic))
        return 0;
    AppLogicSetOverlayLabelInfo(logic, text.c_str());
    if (AppRequestJoined(logic) && Config(logic) &&
        AppConfigurationGetShowConfParticipantName(Config(logic)))
    {
        // Labels drawn again pick the new text up.
        QelAppRendererEnableLabels(Renderer(logic), false);
        QelAppRendererEnableLabels(Renderer(logic), true);
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Participant Display name is tuned on");
    }
    return 0;
}

int32_t SetupCamera(AppLogic*, void*, uint32_t)
{
    // Cameras here have no property sheet to open.
    return 0;
}

int32_t GetPreviewMode(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestPreviewMode_>(data);
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    record->previewMode = static_cast<int32_t>(AppConfigurationGetSelfViewPIPStatus(c));
    return 0;
}

// The first two limits are read from the logic's tile limits, bandwidth before CPU. The user's
// limit is the plain tile count, without the change from 9 to 32 that GetLayout makes.
int32_t GetParticipantsLimit(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipantsLimit_>(data);
    record->bandwidthLimited = logic->tileLimits[0];
    record->cpuLimited = logic->tileLimits[1];
    record->userLimited = GetNumberOfTiles(logic);
    return 0;
}

int32_t GetDockCounts(AppLogic*, void*, uint32_t)
{
    return 1; // not supported
}

// Accepted and answered with 0, but it has no effect.
int32_t SetBackground(AppLogic*, void*, uint32_t)
{
    return 0;
}

int32_t SetRenderingMode(AppLogic* logic, void* data, uint32_t)
{
    const uint32_t mode = As<ZeltoClientRequestUint32_>(data)->value;
    APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "will set rendering mode in logic object");
    // The mode is noted before the media check, so it is kept even without a renderer. This also
    // holds for the unknown modes that are only logged below.
    logic->renderingMode = static_cast<int32_t>(mode);
    if (!AppMediaGateMedia(logic))
        return 0;
    if (mode == 0)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "will pass auto rendering mode to QelAppRenderer");
        QelAppRendererSetRenderingMode_(Renderer(logic), 0);
    }
    else if (mode == 1)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "will pass manual rendering mode to QelAppRenderer");
        // The page's mode 1 is the renderer's mode 2, while 0 is the same on both sides. Passing
        // the page's number straight through would be wrong for 1.
        QelAppRendererSetRenderingMode_(Renderer(logic), 2);
    }
    else
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "Rendering mode %u!", mode);
    return 0;
}

// Draws only in a joined call or during the camera test, and otherwise does nothing and returns 0.
// Its table row has level -1, so AppLogicOnGuiRequest writes no "Received" line for it.
int32_t Render(AppLogic* logic, void*, uint32_t)
{
    if (AppMediaGateMedia(logic) && (AppRequestJoined(logic) || logic->cameraTestRunning.load()))
        QelAppRendererRender_(Renderer(logic));
    return 0;
}

int32_t GetLayout(AppLogic* logic, void* data, uint32_t)
{
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    ZeltoClientRequestLayout_ out{};
    out.layout_wide = AppConfigurationPreferredLayoutEnabled(c) ? 1 : 0;
    out.layout_num = AppRequestLayoutNumber(logic);
    *As<ZeltoClientRequestLayout_>(data) = out;
    return 0;
}

// Four-character codes as the page sends them (first character lowest).
constexpr uint32_t FourCc(const char (&text)[5])
{
    // The parameter type accepts only a literal of four characters plus NUL. Each character passes
    // through uint8_t so that one above 127 can't spread its sign into the higher bytes. "I420"
    // gives 0x30323449, whose bytes on a little-endian machine lie in memory in reading order.
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

int32_t GetWatchFormat(AppLogic* logic, void* data, uint32_t)
{
    uint32_t code = 0;
    {
        QelMutexLocker lock(&logic->requestLock);
        // Takes the four characters without the closing NUL, the same bytes that SetWatchFormat
        // stores, so the page reads back the code it set.
        std::memcpy(&code, logic->framePixelFormat, 4);
    }
    PutU32(data, code);
    return 0;
}

int32_t SetWatchFormat(AppLogic* logic, void* data, uint32_t)
{
    const uint32_t code = As<ZeltoClientRequestUint32_>(data)->value;
    // An unsupported code leaves the current format in place and is logged, and the page still
    // gets 0. To see whether a change was taken it has to ask with GetWatchFormat.
    if (code != FourCc("I420") && code != FourCc("YU12") && code != FourCc("ARGB"))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                        "Received request to change watch video format to %u is ignored as it is "
                        "not supported",
                        code);
        return 0;
    }
    QelMutexLocker lock(&logic->requestLock);
    std::memcpy(logic->framePixelFormat, &code, 4);
    // The copy above writes exactly four bytes, so the fifth is set here to keep the field usable
    // as a C string.
    logic->framePixelFormat[4] = '\0';
    return 0;
}

// ---------------------------------------------------------------- participants and statistics

// Fills up to 24 entries from a participant list.
void FillParticipants(ZeltoClientRequestParticipants_* record, const QelRemoteParticipant* begin,
                      const QelRemoteParticipant* end)
{
    uint32_t count = 0;
    // Stops at the end of the list or the record's capacity, whichever comes first. Further
    // participants are dropped, and numParticipants counts only the entries written, so slots
    // behind it keep their old content.
    for (const QelRemoteParticipant* p = begin; p != end && count < ZELTO_CLIENT_PARTICIPANTS_MAX;
         ++p, ++count)
    {
        char uri[257] = "";
        const QelUri* u = QelRemoteParticipantGetUri(p);
        // A length that doesn't fit the buffer means the text was cut. The entry then gets an
        // empty URI but keeps its place and its name.
        if (u && QelUriAsStr(u, uri, sizeof uri) >= sizeof uri)
            uri[0] = '\0';
        AppRequestSetText(record->uri[count], uri);
        const char* name = QelRemoteParticipantGetName(p);
        AppRequestSetText(record->name[count], name ? name : "");
    }
    record->numParticipants = count;
}

// Lists everyone the local participant knows, while GetRenderedParticipants lists those the
// renderer has selected. It needs both a joined call and a participant. Otherwise it sets the
// count to zero and returns 1, leaving the other fields alone.
int32_t GetParticipants(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipants_>(data);
    QelLocalParticipant* lp = LocalParticipant(logic);
    if (!AppRequestJoined(logic) || !lp)
    {
        record->numParticipants = 0;
        return 1;
    }
    QelVector_QelRemoteParticipant list;
    QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
    QelLocalParticipantGetRemoteParticipants(lp, &list);
    // The texts are copied into the record here, so the list can be destructed right after it.
    FillParticipants(record, list.begin, list.end);
    QelVector_QelRemoteParticipantDestruct(&list);
    record->haveContentsShare = QelAppRendererHaveContentsShare(Renderer(logic)) ? 1 : 0;
    record->haveFloatingContentsShare =
        QelAppRendererHaveFloatingContentsShare(Renderer(logic)) ? 1 : 0;
    return 0;
}

// Takes the renderer's selection and not the full list of the call, but fills the same record
// through FillParticipants. Outside a joined call it returns 1 and doesn't touch the record.
int32_t GetRenderedParticipants(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipants_>(data);
    if (!AppRequestJoined(logic))
        return 1;
    if (!AppMediaGateMedia(logic))
        return 0;
    QelVector_QelRemoteParticipant list;
    QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
    QelAppRendererGetSelectedParticipantList_(Renderer(logic), &list);
    FillParticipants(record, list.begin, list.end);
    QelVector_QelRemoteParticipantDestruct(&list);
    record->haveContentsShare = QelAppRendererHaveContentsShare(Renderer(logic)) ? 1 : 0;
    record->haveFloatingContentsShare =
        QelAppRendererHaveFloatingContentsShare(Renderer(logic)) ? 1 : 0;
    return 0;
}

// The remote participant at an index of the local participant's list (a
// new reference, released by the caller); false when none.
bool ParticipantAt(AppLogic* logic, uint32_t index, QelRemoteParticipant* out)
{
    QelLocalParticipant* lp = LocalParticipant(logic);
    if (!lp)
        return false;
    QelVector_QelRemoteParticipant list;
    QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
    QelLocalParticipantGetRemoteParticipants(lp, &list);
    bool found = index < static_cast<uint32_t>(list.end - list.begin);
    // The copy is made before the list is destructed, so the participant outlives the list. The
    // output is constructed only when the index exists, so a caller must destruct it after true
    // and must not after false.
    if (found)
        QelRemoteParticipantConstructCopy(out, &list.begin[index]);
    QelVector_QelRemoteParticipantDestruct(&list);
    return found;
}

// Without media the request fails, while media without a joined call is a valid answer of zero.
// The list is fetched only to be counted.
int32_t GetNumParticipants(AppLogic* logic, void* data, uint32_t)
{
    if (!AppMediaGateMedia(logic))
        return 1;
    uint32_t count = 0;
    QelLocalParticipant* lp = LocalParticipant(logic);
    if (AppRequestJoined(logic) && lp)
    {
        QelVector_QelRemoteParticipant list;
        QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
        QelLocalParticipantGetRemoteParticipants(lp, &list);
        count = static_cast<uint32_t>(list.end - list.begin);
        QelVector_QelRemoteParticipantDestruct(&list);
    }
    PutU32(data, count);
    return 0;
}

// Success is told through the record's result field and not the return value, which is 0 either
// way. When the index doesn't exist, the name field keeps what the page had in it.
int32_t GetParticipantNameAt(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipantNameAt_>(data);
    record->result = 0;
    QelRemoteParticipant p;
    // A negative index ends the test before the cast, and p is not constructed on this exit, so
    // there is nothing to destruct.
    if (record->index < 0 || !ParticipantAt(logic, static_cast<uint32_t>(record->index), &p))
        return 0;
    // The name is copied into the record before p is destructed below.
    const char* name = QelRemoteParticipantGetName(&p);
    AppRequestSetText(record->name, name ? name : "");
    record->result = 1;
    QelRemoteParticipantDestruct(&p);
    return 0;
}

// Lets the page read a long list in parts: it starts at startIndex and returns up to the record's
// capacity. With ten participants and a startIndex of 8 at most two names come back, and a start
// beyond the end gives a count of zero with result 0. The list is fetched anew each time, so it
// can change between two parts.
int32_t GetParticipantNameList(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestParticipantNames_>(data);
    QelLocalParticipant* lp = LocalParticipant(logic);
    if (!lp)
    {
        record->numParticipants = 0;
        return 1;
    }
    QelVector_QelRemoteParticipant list;
    QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
    QelLocalParticipantGetRemoteParticipants(lp, &list);
    const uint32_t total = static_cast<uint32_t>(list.end - list.begin);
    uint32_t count = 0;
    for (uint32_t i = record->startIndex; i < total && count < ZELTO_CLIENT_PARTICIPANT_NAMES_MAX;
         ++i, ++count)
    {
        const char* name = QelRemoteParticipantGetName(&list.begin[i]);
        AppRequestSetText(record->name[count], name ? name : "");
    }
    QelVector_QelRemoteParticipantDestruct(&list);
    record->numParticipants = count;
    return 0;
}

// Only sets the flag in the logic. The request has no record, so the table doesn't check its data
// or size.
int32_t StatisticsEnable(AppLogic* logic, void*, uint32_t)
{
    logic->statisticsLogging = true;
    return 0;
}

int32_t StatisticsDisable(AppLogic* logic, void*, uint32_t)
{
    logic->statisticsLogging = false;
    return 0;
}

int32_t GetAlarms(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestAlarms_>(data);
    for (int i = 0; i < ZELTO_CLIENT_ALARM_MAX; ++i)
    {
        record->raised[i] = logic->cpuAlarmRaised[i] ? 1 : 0;
        record->level[i] = logic->cpuAlarmLevel[i];
    }
    return 0;
}

int32_t GetPortalFeatures(AppLogic* logic, void* data, uint32_t)
{
    // The user's list, copied under the portal state's lock that its writer
    // holds.
    ZeltoClientEventPortalFeatures_ out;
    LogicGetUserPortalfeatures(logic, &out);
    std::memcpy(data, &out, sizeof out);
    return 0;
}

// ---------------------------------------------------------------- web proxy

int32_t GetWebProxyValid(AppLogic* logic, void* data, uint32_t)
{
    AppConfiguration* c = Config(logic);
    if (!c)
        return 1;
    const uint32_t bits = AppConfigurationGetProxySettings(c);
    // Three things must hold before any proxy source is looked at: bit 3 is set, a user name is
    // stored, and the password isn't empty. If one is missing the answer is 0.
    bool valid = (bits & APP_PROXY_SETTINGS_BIT3) &&
                 !AppConfigurationGetWebProxyUsername(c).empty() &&
                 *AppConfigurationGetWebProxyPassword(c) != '\0';
    if (valid)
    {
        // Bit 0x20 picks the manual configuration, otherwise the system's.
        if (bits & APP_PROXY_SETTINGS_MANUAL)
            valid = (bits & APP_PROXY_SETTINGS_MANUAL_AUTO_DETECT) ||
                    ((bits & APP_PROXY_SETTINGS_MANUAL_PAC) &&
                     !AppConfigurationGetWebProxyScriptUrl(c).empty()) ||
                    ((bits & APP_PROXY_SETTINGS_MANUAL_PROXY) &&
                     !AppConfigurationGetWebProxyAddress(c).empty() &&
                     !AppConfigurationGetWebProxyPort(c).empty());
        else
            valid = (bits & APP_PROXY_SETTINGS_SYSTEM_AUTO_DETECT) ||
                    ((bits & APP_PROXY_SETTINGS_SYSTEM_PAC) &&
                     !AppConfigurationGetWebProxyIeScriptUrl(c).empty()) ||
                    ((bits & APP_PROXY_SETTINGS_SYSTEM_PROXY) &&
                     !AppConfigurationGetWebProxyIeAddress(c).empty() &&
                     !AppConfigurationGetWebProxyIePort(c).empty());
    }
    // Within the chosen group one usable source is enough: automatic detection by itself, a script
    // with its URL, or a proxy with both address and port. A manual proxy with an address but no
    // port, and no other source set, therefore gives 0. The system group isn't tried when the
    // manual one fails.
    PutBool(data, valid);
    return 0;
}

int32_t IsWebProxySkipped(AppLogic*, void*, uint32_t)
{
    return 0;
}

// The credentials go to the configuration if the page asks to keep them and there is a
// configuration. In all other cases they go to the Wpad client alone, so a request to keep them
// without a configuration still takes effect there. The user name is logged when stored, the
// password is not.
int32_t SetWebProxyCredentials(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientRequestWebProxyCredentials_>(data);
    std::string user = AppRequestGetText(record->username);
    std::string password = AppRequestGetText(record->password);
    AppConfiguration* c = Config(logic);
    if (record->persist && c)
    {
        AppConfigurationSetWebProxyUsername(c, user.c_str());
        AppConfigurationSetWebProxyPassword(c, password.c_str());
        APP_REQUEST_PROXY_LOG(QEL_LOG_LEVEL_INFO, "Web Proxy UN set to %s", user.c_str());
        AppWpadSetWebProxyUsernamePassword("", "");
    }
    else
        AppWpadSetWebProxyUsernamePassword(user.c_str(), password.c_str());
    return 0;
}

// ---------------------------------------------------------------- handed on

int32_t GetConfiguration(AppLogic* logic, void* data, uint32_t size)
{
    return OnGuiGetConfigurationRequest(logic, data, size);
}

int32_t SetConfiguration(AppLogic* logic, void* data, uint32_t size)
{
    return OnGuiSetConfigurationRequest(logic, data, size);
}

int32_t GetHistory(AppLogic* logic, void* data, uint32_t size)
{
    return GetPortalHistory(logic->configuration, data, size);
}

int32_t SetHistory(AppLogic* logic, void* data, uint32_t size)
{
    return SetPortalHistory(logic->configuration, data, size);
}

int32_t GetFeccList(AppLogic* logic, void* data, uint32_t size)
{
    return AppFeccOnGuiGetFeccListRequest(logic, As<ZeltoClientRequestFeccList_>(data), size);
}

int32_t GetConferenceInfo(AppLogic* logic, void* data, uint32_t size)
{
    return AppFeccOnGuiGetGeneralConferenceInfoRequest(
        logic, As<ZeltoClientRequestConferenceInfo_>(data), size);
}

// The private request reports through its own record. The result here is 0 whatever it did.
int32_t Private(AppLogic* logic, void* data, uint32_t)
{
    OnGuiPrivateRequest(logic, As<ZeltoClientRequestPrivate_>(data));
    return 0;
}

int32_t SetGuiWindowRequest(AppLogic* logic, void* data, uint32_t size)
{
    AppRequestSetGuiWindow(logic, data, size);
    return 0;
}

int32_t GetAudioEnergyRequest(AppLogic* logic, void* data, uint32_t size)
{
    AppRequestGetAudioEnergy(logic, data, size);
    return 0;
}

// The code is used twice, as the number to match and, through #code, as the name written to the
// log. Renaming a request code therefore also changes its log line.
#define ROW(code, level, rule, size, handler)                                                      \
    {                                                                                              \
        code, #code, level, rule, size, handler, nullptr                                           \
    }
// The usual row: debug level, and a size that must equal the named record's. Because the size
// comes from the type, a record that grows makes a page built with the old layout fail the size
// check with result 2.
#define EXACT(code, record, handler)                                                               \
    ROW(code, QEL_LOG_LEVEL_DEBUG, APP_REQUEST_SIZE_EXACT, sizeof(record), handler)
constexpr int kDebug = QEL_LOG_LEVEL_DEBUG;
constexpr int kInfo = QEL_LOG_LEVEL_INFO;

// Every request code. A handler runs only once the size check passed.
const AppRequestRow kRows[] = {
    ROW(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, kInfo, APP_REQUEST_SIZE_EXACT,
        sizeof(ZeltoClientRequestConfiguration_), GetConfiguration),
    ROW(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, kInfo, APP_REQUEST_SIZE_EXACT,
        sizeof(ZeltoClientRequestConfiguration_), SetConfiguration),
    EXACT(ZELTO_CLIENT_REQUEST_GET_EID, ZeltoClientRequestEid_, GetEid),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PID, ZeltoClientRequestPid_, GetPid),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, ZeltoClientRequestConnectivityInfo_,
          GetConnectivityInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, ZeltoClientRequestUint32_, GetVolumeIn),
    EXACT(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, ZeltoClientRequestUint32_, SetVolumeIn),
    EXACT(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, ZeltoClientRequestUint32_, GetVolumeOut),
    EXACT(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, ZeltoClientRequestUint32_, SetVolumeOut),
    EXACT(ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS, ZeltoClientRequestInt32_,
          AppRequestGetSendMaxKbps),
    EXACT(ZELTO_CLIENT_REQUEST_SET_SEND_MAX_KBPS, ZeltoClientRequestInt32_, SetSendMaxKbps),
    EXACT(ZELTO_CLIENT_REQUEST_GET_RECV_MAX_KBPS, ZeltoClientRequestInt32_,
          AppRequestGetRecvMaxKbps),
    EXACT(ZELTO_CLIENT_REQUEST_SET_RECV_MAX_KBPS, ZeltoClientRequestInt32_, SetRecvMaxKbps),
    EXACT(ZELTO_CLIENT_REQUEST_GET_WINDOW_SHARES, ZeltoClientRequestWindowShares_, GetWindowShares),
    EXACT(ZELTO_CLIENT_REQUEST_SET_WINDOW_SHARES, ZeltoClientRequestWindowShares_, SetWindowShares),
    EXACT(ZELTO_CLIENT_REQUEST_ENABLE_APP_SHARE, ZeltoClientRequestBool_, EnableAppShare),
    EXACT(ZELTO_CLIENT_REQUEST_SET_LABEL, ZeltoClientRequestSetLabel_, SetLabel),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PORTAL_HISTORY, ZeltoClientRequestPortalHistory_, GetHistory),
    EXACT(ZELTO_CLIENT_REQUEST_SET_PORTAL_HISTORY, ZeltoClientRequestPortalHistory_, SetHistory),
    EXACT(ZELTO_CLIENT_REQUEST_SNAP_RESIZE, ZeltoClientRequestSnapResize_, AppRequestSnapResize),
    ROW(ZELTO_CLIENT_REQUEST_SETUP_CAMERA, kDebug, APP_REQUEST_SIZE_NONE, 0, SetupCamera),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PREVIEW_MODE, ZeltoClientRequestPreviewMode_, GetPreviewMode),
    EXACT(ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_IN, ZeltoClientRequestBool_, GetMutedIn),
    EXACT(ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_OUT, ZeltoClientRequestBool_, GetMutedOut),
    EXACT(ZELTO_CLIENT_REQUEST_GET_MUTED_VIDEO, ZeltoClientRequestBool_, GetMutedVideo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, ZeltoClientRequestBool_,
          GetMutedServerIn),
    EXACT(ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_VIDEO, ZeltoClientRequestBool_,
          GetMutedServerVideo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_LANGUAGE, ZeltoClientRequestInt32_, GetLanguage),
    EXACT(ZELTO_CLIENT_REQUEST_GET_SECURE_CONNECTION, ZeltoClientRequestSecureConnection_,
          GetSecureConnection),
    EXACT(ZELTO_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION, ZeltoClientRequestEchoRecommendation_,
          GetEchoRecommendation),
    EXACT(ZELTO_CLIENT_REQUEST_CHECK_RECOMMENDED, ZeltoClientRequestCheckRecommended_,
          CheckRecommended),
    ROW(ZELTO_CLIENT_REQUEST_GET_WEB_PROXY_SETTING_VALID, kDebug, APP_REQUEST_SIZE_EXACT,
        sizeof(ZeltoClientRequestBool_), GetWebProxyValid),
    ROW(ZELTO_CLIENT_REQUEST_IS_WEBPROXY_SKIPPED, kDebug, APP_REQUEST_SIZE_NONE, 0,
        IsWebProxySkipped),
    EXACT(ZELTO_CLIENT_REQUEST_SET_WEBPROXY_USERNAME_PASSWORD,
          ZeltoClientRequestWebProxyCredentials_, SetWebProxyCredentials),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CURRENT_USER, ZeltoClientRequestCurrentUser_, GetCurrentUser),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO,
          ZeltoClientRequestSessionDisplayInfo_, GetSessionDisplayInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT, ZeltoClientRequestParticipantsLimit_,
          GetParticipantsLimit),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS, ZeltoClientRequestParticipants_, GetParticipants),
    ROW(ZELTO_CLIENT_REQUEST_GET_INVITING_USER, kDebug, APP_REQUEST_SIZE_AT_LEAST, 64,
        GetInvitingUser),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_ZELTO_ROUTER, ZeltoClientRequestRouter_,
          GetRouter),
    EXACT(ZELTO_CLIENT_REQUEST_GET_FECC_LIST, ZeltoClientRequestFeccList_, GetFeccList),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CONFERENCE_INFO, ZeltoClientRequestConferenceInfo_,
          GetConferenceInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CALL_STATE, ZeltoClientRequestInt32_, GetCallState),
    EXACT(ZELTO_CLIENT_REQUEST_GET_RENDERED_PARTICIPANTS, ZeltoClientRequestParticipants_,
          GetRenderedParticipants),
    ROW(ZELTO_CLIENT_REQUEST_STATISTICS_ENABLE, kDebug, APP_REQUEST_SIZE_NONE, 0, StatisticsEnable),
    ROW(ZELTO_CLIENT_REQUEST_STATISTICS_DISABLE, kDebug, APP_REQUEST_SIZE_NONE, 0,
        StatisticsDisable),
    EXACT(ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO, ZeltoClientPrivateRequestGetBandwidthInfo_,
          AppRequestGetBandwidthInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, ZeltoClientRequestEncodeResolution_,
          AppRequestGetEncodeResolution),
    EXACT(ZELTO_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO,
          ZeltoClientPrivateRequestGetVideoFrameRateInfo_, AppRequestGetFrameRateInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_MEDIA_INFO, ZeltoClientRequestMediaInfo_,
          AppRequestGetMediaInfo),
    ROW(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_INFO, kDebug, APP_REQUEST_SIZE_AT_LEAST,
        sizeof(ZeltoClientRequestParticipantInfo_), AppRequestGetParticipantInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST,
          ZeltoClientRequestParticipantStatisticsList_, AppRequestGetParticipantStatisticsList),
    EXACT(ZELTO_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, ZeltoClientPrivateRequestGetRateShaperInfo_,
          AppRequestGetRateShaperInfo),
    EXACT(ZELTO_CLIENT_REQUEST_GET_CURRENT_CPU_UTIL, ZeltoClientRequestUint32_, GetCpuUtil),
    EXACT(ZELTO_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, ZeltoClientRequestUint32_, GetNumParticipants),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, ZeltoClientRequestParticipantNameAt_,
          GetParticipantNameAt),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT, ZeltoClientParticipantStatistics_,
          AppRequestGetParticipantStatisticsAt),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST, ZeltoClientRequestParticipantNames_,
          GetParticipantNameList),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_DETAILS_AT, ZeltoClientRequestParticipantDetailsAt_,
          AppRequestGetParticipantDetailsAt),
    EXACT(ZELTO_CLIENT_REQUEST_GET_AUDIO_ACTIVE_USERS, ZeltoClientRequestAudioActiveUsers_,
          AppRequestGetAudioActiveUsers),
    EXACT(ZELTO_CLIENT_REQUEST_GET_AUDIO_ENERGY_INFO, ZeltoClientPrivateRequestAudioEnergy_,
          GetAudioEnergyRequest),
    EXACT(ZELTO_CLIENT_REQUEST_GET_STRING, ZeltoClientRequestString_, GetString),
    EXACT(ZELTO_CLIENT_REQUEST_GET_ENDPOINT_STATUS, ZeltoClientRequestInt32_, GetEndpointStatus),
    EXACT(ZELTO_CLIENT_REQUEST_SET_LAYOUT_RECT, ZeltoClientRect_, AppRequestSetLayoutRect),
    ROW(ZELTO_CLIENT_REQUEST_SET_GUI_WINDOW, kInfo, APP_REQUEST_SIZE_EXACT, sizeof(void*),
        SetGuiWindowRequest),
    ROW(ZELTO_CLIENT_REQUEST_SET_LOG_LEVELS_AND_CATEGORIES, kInfo, APP_REQUEST_SIZE_AT_LEAST, 1,
        SetLogLevels),
    ROW(ZELTO_CLIENT_REQUEST_GET_DOCK_COUNTS, kDebug, APP_REQUEST_SIZE_AT_LEAST,
        sizeof(ZeltoClientRequestDockCounts_), GetDockCounts),
    ROW(ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, kDebug, APP_REQUEST_SIZE_AT_LEAST,
        sizeof(ZeltoClientRequestGetWindowsAndDesktops_), GetWindowsAndDesktops),
    EXACT(ZELTO_CLIENT_REQUEST_GET_SHARABLE_WINDOW_WHITE_LIST,
          ZeltoClientRequestSharableWindowWhiteList_, GetWhiteList),
    EXACT(ZELTO_CLIENT_REQUEST_SET_SHARABLE_WINDOW_WHITE_LIST,
          ZeltoClientRequestSharableWindowWhiteList_, SetWhiteList),
    ROW(ZELTO_CLIENT_REQUEST_SET_BACKGROUND, kDebug, APP_REQUEST_SIZE_NONE, 0, SetBackground),
    EXACT(ZELTO_CLIENT_REQUEST_SET_RENDERING_MODE, ZeltoClientRequestUint32_, SetRenderingMode),
    ROW(ZELTO_CLIENT_REQUEST_RENDER, -1, APP_REQUEST_SIZE_NONE, 0, Render),
    EXACT(ZELTO_CLIENT_REQUEST_GET_ALARMS, ZeltoClientRequestAlarms_, GetAlarms),
    EXACT(ZELTO_CLIENT_REQUEST_GET_PORTAL_FEATURES, ZeltoClientPrivatePortalFeatures_,
          GetPortalFeatures),
    EXACT(ZELTO_CLIENT_REQUEST_GET_LAYOUT, ZeltoClientRequestLayout_, GetLayout),
    EXACT(ZELTO_CLIENT_REQUEST_GET_WATCH_VIDEO_FRAME_FORMAT, ZeltoClientRequestUint32_,
          GetWatchFormat),
    EXACT(ZELTO_CLIENT_REQUEST_SET_WATCH_VIDEO_FRAME_FORMAT, ZeltoClientRequestUint32_,
          SetWatchFormat),
    EXACT(ZELTO_CLIENT_REQUEST_GET_COMMUNICATION_STATUS, ZeltoClientRequestCommunicationStatus_,
          GetCommunicationStatus),
    EXACT(ZELTO_CLIENT_REQUEST_PRIVATE, ZeltoClientRequestPrivate_, Private),
};
#undef EXACT
#undef ROW

} // namespace

// ---------------------------------------------------------------- shared handlers

int32_t AppRequestGetSendMaxKbps(AppLogic* logic, void* data, uint32_t)
{
    return GetMaxKbps(logic, data, true);
}

int32_t AppRequestGetRecvMaxKbps(AppLogic* logic, void* data, uint32_t)
{
    return GetMaxKbps(logic, data, false);
}

// Forwards to the table's handler so that both ways in behave alike. The three arguments pick that
// handler over the global two-argument function of the same name.
int32_t AppRequestSetSendMaxKbps(AppLogic* logic, void* data, uint32_t size)
{
    return SetSendMaxKbps(logic, data, size);
}

int32_t AppRequestSetRecvMaxKbps(AppLogic* logic, void* data, uint32_t size)
{
    return SetRecvMaxKbps(logic, data, size);
}

int32_t AppRequestStatisticsEnable(AppLogic* logic, void* data, uint32_t size)
{
    return StatisticsEnable(logic, data, size);
}

int32_t AppRequestStatisticsDisable(AppLogic* logic, void* data, uint32_t size)
{
    return StatisticsDisable(logic, data, size);
}

int32_t AppRequestGetCpuUtil(AppLogic* logic, void* data, uint32_t size)
{
    return GetCpuUtil(logic, data, size);
}

// Right and bottom of a page rectangle, kept within 32 bits.
static int32_t Edge(int32_t origin, uint32_t extent)
{
    // The sum is made in 64 bits, because the origin is signed and the extent may use all 32 bits.
    // An origin of 100 with an extent of 4294967295 ends at 2147483647 and doesn't wrap to a
    // negative edge.
    return static_cast<int32_t>(std::min<int64_t>(int64_t(origin) + extent, INT32_MAX));
}

// Turns the page's position and size into the four edges kept in the logic, so x 10 with width 300
// is stored as left 10 and right 310. The four are replaced together under the lock, so a reader
// that takes it can't see a mix of old and new.
int32_t AppRequestSetLayoutRect(AppLogic* logic, void* data, uint32_t)
{
    const auto* record = As<ZeltoClientRect_>(data);
    {
        QelMutexLocker lock(&logic->requestLock);
        logic->videoRect = {record->x, record->y, Edge(record->x, record->width),
                            Edge(record->y, record->height)};
    }
    // Runs after the lock's block has ended and the new rectangle is in place.
    if (logic->sharedVideoMemoryOn)
        LogicAdjustLayoutRectForVirtualCamera(logic);
    return 0;
}

int32_t AppRequestSnapResize(AppLogic* logic, void* data, uint32_t)
{
    if (!AppMediaGateMedia(logic))
        return 1;
    // Width and height are passed by address, so the renderer's answer replaces the page's
    // proposal in the same record. Modes above 2 are treated as 2.
    auto* r = As<ZeltoClientRequestSnapResize_>(data);
    QelAppRendererSnapResize(Renderer(logic), &r->width, &r->height, r->windowWidth,
                             r->windowHeight, r->minWidth, r->minHeight, r->maxWidth, r->maxHeight,
                             std::min<uint32_t>(r->mode, 2));
    return 0;
}

// Stores the window handle, and if media already exists also tears it down. Without media only the
// handle is noted. A refused or unchanged handle is logged and returns 0 as well, so the page
// can't tell these cases apart by the result.
int32_t AppRequestSetGuiWindow(AppLogic* logic, void* data, uint32_t)
{
    void* handle = nullptr;
    // The record is the handle value itself. Its table row demands exactly the size of a pointer,
    // so the copy stays within the page's data.
    std::memcpy(&handle, data, sizeof handle);
    if (!AppMediaGateMedia(logic))
    {
        logic->parentView = handle;
        return 0;
    }
    const int32_t state = logic->state.load();
    // The comparison relies on the order of the state values: every state behind APP_STATE_CALLING
    // refuses the change, since the media object in use would be destroyed below.
    if (state > APP_STATE_CALLING)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                        "GUI Window handle cannot be changed when in state %d", state);
        return 0;
    }
    // Without this test a page that sends the same handle again would destroy the media object for
    // nothing.
    if (handle == logic->parentView)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO,
                        "Ignoring the request to change GUI Window handle as window handle remain "
                        "unchanged (%p)",
                        handle);
        return 0;
    }
    // The new handle is stored before the media object is destroyed, so the logic doesn't hold the
    // former window once the media is gone.
    logic->parentView = handle;
    DestroyQelAppObj(logic);
    APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Using the updated GUI Window handle %p", handle);
    return 0;
}

int32_t AppRequestGetAudioEnergy(AppLogic* logic, void* data, uint32_t)
{
    // Both energies stay at -100 when there is no media, which the page can tell from the 0 used
    // for silence by mute or outside a call.
    ZeltoClientPrivateRequestAudioEnergy_ out{-100, -100};
    if (AppMediaGateMedia(logic))
    {
        const bool joined = AppRequestJoined(logic);
        out.rendererEnergy =
            logic->speakerMuted.load() || !joined ? 0 : QelAppRendererGetEnergy(Renderer(logic));
        // The microphone also counts during its test, so with no call joined, the test running and
        // no mute set the capturer's live value is reported while the renderer's is 0. Either
        // mute, the user's or the server's, forces 0.
        out.capturerEnergy = logic->microphoneMuted.load() || logic->serverMutedAudio ||
                                     (!joined && !logic->microphoneTestRunning.load())
                                 ? 0
                                 : QelAppCapturerGetEnergy(&AppMediaGateMedia(logic)->capturer);
    }
    std::memcpy(data, &out, sizeof out);
    return 0;
}

// ---------------------------------------------------------------- dispatch

namespace
{
std::atomic<AppRequestObserver> g_observer{nullptr};
std::atomic<void*> g_observerData{nullptr};
} // namespace

// The data is stored before the observer. A request on another thread that already sees the new
// observer then also sees its data. A null observer turns observing off.
void AppRequestSetObserverForTesting(AppRequestObserver observer, void* userData)
{
    g_observerData = userData;
    g_observer = observer;
}

// True means the observer has answered the request, and AppLogicOnGuiRequest then returns the
// observer's result without looking at the table. Without an observer this is false and the
// request takes its normal way.
bool AppRequestObserve_(int32_t request, void* data, uint32_t size, int32_t* result)
{
    AppRequestObserver observer = g_observer.load();
    return observer && observer(request, data, size, g_observerData.load(), result);
}

// Searches the table from the top, so if a code were listed twice the first row would win. Null
// means the code isn't known.
const AppRequestRow* AppRequestFindRow(int32_t code)
{
    for (const AppRequestRow& row : kRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

// A null data pointer fails both sized rules even if the size is right, so the handlers of such
// rows can use their record without testing it. Rows without a record accept anything, and their
// handlers must not touch the data.
bool AppRequestSizeMatches(const AppRequestRow* row, const void* data, uint64_t size)
{
    switch (row->rule)
    {
    case APP_REQUEST_SIZE_EXACT:
        return data && size == row->size;
    case APP_REQUEST_SIZE_AT_LEAST:
        return data && size >= row->size;
    case APP_REQUEST_SIZE_NONE:
    default:
        return true;
    }
}

// The way in for every request: observer, table lookup, log line, size check, logic check, then
// the handler. The results made here are 4 for an unknown code, 2 for a wrong size and 1 for a
// missing logic. Anything else comes from the handler or the observer.
int32_t AppLogicOnGuiRequest(int32_t request, void* data, uint32_t size, AppLogic* logic)
{
    int32_t answered = 0;
    if (AppRequestObserve_(request, data, size, &answered))
        return answered;
    const AppRequestRow* row = AppRequestFindRow(request);
    if (!row)
    {
        APP_REQUEST_EVENTS_LOG(QEL_LOG_LEVEL_WARNING, "Got an unhandled ZeltoClientRequest!");
        return 4;
    }
    // A negative level keeps the request out of the log, as for the render request.
    if (row->level >= 0)
        AppRequestLog("AppEvents", row->level, __func__, "Received %s", row->name);
    if (!AppRequestSizeMatches(row, data, size))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 2;
    }
    // Tested after the size, so a badly sized request gives 2 even before there is a logic. No
    // handler runs with a null logic, and they rely on that.
    if (!logic)
        return 1;
    // Must stand before the handler call: it lives until this function returns and so spans the
    // whole handler, including each of its calls to the media gate.
    AppMediaScope scope(logic);
    return row->handler(logic, data, size);
}
