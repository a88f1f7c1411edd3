// The private request 199999: one table of sub-codes with their data sizes.
// A sub-request whose stated size is not its record's leaves the data
// untouched; texts are bounded by the stated size.
#include "AppRequestInternal.h"

#include <algorithm>
#include <memory>

#include "AppConfiguration.h"
#include "AppDeviceSelection.h"
#include "AppDomainMatch.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "AppPortalCache.h"
#include "AppRequestTesting.h"
#include "AppStatistics.h"
#include "Platform/MainLoop/QelMainLoop.h"
#include "SDK/Qel/AppFramework/QelAppCpuUsage.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/Ui/QelAudioDebugDialog.h"
#include "ZeltoClient.h"

namespace
{

// The cast checks nothing. It relies on the size rule of the matching row in kRows, which
// OnGuiPrivateRequest tests before it calls a handler, so the type named here must be the one
// whose size the row states.
template <typename T> T* As(void* data)
{
    return static_cast<T*>(data);
}

// Copies bytes instead of assigning through a cast pointer, so the caller's block need not be
// aligned for uint32_t. It writes four bytes, which is why the rows that lead here state a size of
// 4.
void PutU32(void* data, uint32_t value)
{
    std::memcpy(data, &value, sizeof value);
}

// Writes a single byte holding 0 or 1, so a row whose handler answers this way states a size of 1,
// not the size of some wider boolean type.
void PutBool(void* data, bool value)
{
    *static_cast<uint8_t*>(data) = value ? 1 : 0;
}

// Reads one byte and takes every value except 0 as true, so a caller that sends 2 or 255 switches
// the setting on just as 1 does.
bool GetBool(const void* data)
{
    return *static_cast<const uint8_t*>(data) != 0;
}

// ---------------------------------------------------------------- approved domains

bool DomainApproved(AppConfiguration* configuration, const char* host)
{
    // A missing configuration or an empty host approves nothing. The host is dereferenced here, so
    // callers must pass a real string; both of them pass the c_str() of a std::string.
    if (!configuration || !*host)
        return false;
    // Walks all slots instead of stopping at the stored count, and skips empty ones, so a gap in
    // the list does not hide the domains after it. The host is the first argument of the match and
    // the stored name the second; the two are not interchangeable by type alone.
    for (uint32_t i = 0; i < APP_CONFIGURATION_APPROVED_DOMAINS; ++i)
    {
        const char* name = AppConfigurationGetApprovedDomainNamesListAt(configuration, i);
        if (*name && AppDomainMatch(host, name))
            return true;
    }
    return false;
}

// The verdict goes back inside the caller's own record. The return value is 0 whether or not the
// domain is approved, so a caller has to read the approved field to learn the answer.
int32_t IsApprovedDomain(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientPrivateRequestIsApprovedDomain_>(data);
    std::string host = AppRequestGetText(record->domain);
    record->approved = DomainApproved(logic->configuration, host.c_str()) ? 1 : 0;
    return 0;
}

int32_t SaveApprovedDomain(AppLogic* logic, void* data, uint32_t)
{
    std::string host =
        AppRequestGetText(As<ZeltoClientPrivateRequestSaveApprovedDomain_>(data)->domain);
    AppConfiguration* c = logic->configuration;
    // An empty domain or a missing configuration stores nothing, yet the request still counts as
    // handled and returns 0.
    if (host.empty() || !c)
        return 0;
    // Two saves at once must not pick the same slot.
    QelMutexLocker lock(&logic->requestLock);
    // The test sits inside the lock so that two simultaneous saves of one host store it once. A
    // host that an existing entry already matches uses up no slot.
    if (DomainApproved(c, host.c_str()))
        return 0;
    // The slots are used in turn: once all ten hold a domain, each new one
    // replaces the oldest, the first slot first.
    if (logic->approvedDomainNext == 0)
        logic->approvedDomainNext = AppConfigurationGetNumOfApprovedDomains(c) + 1;
    // approvedDomainNext holds the next slot number plus one, with 0 meaning that it has not been
    // set up yet. With three domains stored it starts at 4, which gives slot 3. With all ten
    // stored it starts at 11, and 10 % 10 gives slot 0, the first to be replaced.
    const uint32_t slot = (logic->approvedDomainNext - 1) % APP_CONFIGURATION_APPROVED_DOMAINS;
    AppConfigurationSetApprovedDomainNamesListAt(c, host.c_str(), slot);
    // One is added for the next slot and one for the offset that keeps 0 free as the unset mark.
    // After slot 3 the value is 5, so slot 4 follows; after slot 9 it is 11, which the modulo
    // turns back into slot 0.
    logic->approvedDomainNext = slot + 2;
    return 0;
}

// ---------------------------------------------------------------- layout and windows

int32_t SetVirtualCameraBuffer(AppLogic* logic, void* data, uint32_t)
{
    const auto* record = As<ZeltoClientPrivateRequestCameraResolution_>(data);
    APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Setting Virtual Camera resolution to %d x %d",
                    record->width, record->height);
    // Both dimensions have to be stored before the layout is adjusted, because that call receives
    // only the logic and no size of its own.
    logic->virtualCameraWidth = record->width;
    logic->virtualCameraHeight = record->height;
    // The published picture takes the new size: the video rectangle follows.
    LogicAdjustLayoutRectForVirtualCamera(logic);
    return 0;
}

int32_t GetLayout(AppLogic* logic, void* data, uint32_t)
{
    // Without media or a configuration the request fails with 1 and the caller's record keeps its
    // old contents.
    if (!AppMediaGateMedia(logic) || !logic->configuration)
        return 1;
    ZeltoClientPrivateRequestLayout_ out{};
    // A pending command of 0 or 1 is reported as the layout straight away, ahead of what is
    // currently shown. For other values the current number is looked up: a pending 1 answers 1
    // whatever the present layout is, while a pending 3 asks AppRequestLayoutNumber.
    const int32_t command = logic->lectureModePendingCommand;
    out.layoutNum = command == 1 ? 1 : command == 0 ? 0 : AppRequestLayoutNumber(logic);
    out.layoutWide = AppConfigurationPreferredLayoutEnabled(logic->configuration) ? 1 : 0;
    *As<ZeltoClientPrivateRequestLayout_>(data) = out;
    return 0;
}

int32_t GetNumDockedWindows(AppLogic* logic, void* data, uint32_t)
{
    // Having no media is not an error here: the answer is then 1 with a result of 0, unlike
    // GetLayout, which fails in the same situation.
    if (!AppMediaGateMedia(logic))
    {
        PutU32(data, 1);
        return 0;
    }
    PutU32(data, AppMediaGateMedia(logic)->renderer.numDockedShares);
    return 0;
}

int32_t ControlResourceMonitoring(AppLogic* logic, void* data, uint32_t)
{
    // The data is two separate bytes, the CPU switch first and the RX BW switch second. The order
    // of the names below and of resourceMonitoringSwitches has to match it.
    const auto* flags = static_cast<const uint8_t*>(data);
    const char* what[2] = {"CPU", "RX BW"};
    // A switch is stored and logged just when it changes. If both are off and the bytes are 1 and
    // 0, one line is logged, for CPU, and the RX BW entry is left alone.
    for (int i = 0; i < 2; ++i)
        if (logic->resourceMonitoringSwitches[i] != (flags[i] != 0))
        {
            logic->resourceMonitoringSwitches[i] = flags[i] != 0;
            APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Resource monitoring for %s is modified to %d",
                            what[i], flags[i] != 0);
        }
    // The renderer is told both values on each request, changed or not. Without media the switches
    // are still remembered in the logic and the request succeeds.
    if (AppMediaGateMedia(logic))
        QelAppRendererControlResourceMonitoring(&AppMediaGateMedia(logic)->renderer, flags[0] != 0,
                                                flags[1] != 0);
    return 0;
}

int32_t SetCallWindowAutoClean(AppLogic* logic, void* data, uint32_t)
{
    logic->callWindowAutoClean = GetBool(data);
    return 0;
}

// ---------------------------------------------------------------- session, user and portal data

int32_t GetBwStatus(AppLogic*, void* data, uint32_t)
{
    // The answer is the constant 1; no state of the logic is consulted.
    PutU32(data, 1);
    return 0;
}

int32_t GetCurrentUser(AppLogic* logic, void* data, uint32_t size)
{
    std::string user;
    // The name is given out only while the subscription status is 2. In other states the text
    // stays empty and the request still returns 0, so an empty answer is a normal result.
    if (logic->managerSubscriptionStatus.load() == 2)
    {
        // The lock covers the reading of the shared name, and the block ends before the copy to
        // the caller, which works on the local string. An empty display name falls back to the
        // user id.
        QelMutexLocker lock(&logic->requestLock);
        user = AppRequestGetText(logic->displayName);
        if (user.empty())
            user = AppRequestCurrentUserId(logic);
    }
    AppRequestCopyText(static_cast<char*>(data), size, user.c_str());
    return 0;
}

int32_t SetGuestTag(AppLogic* logic, void* data, uint32_t)
{
    const auto* record = As<ZeltoClientPrivateRequestGuestTag_>(data);
    QelMutexLocker lock(&logic->requestLock);
    // The switch and the text follow different tests. Flag 0 turns the tag off and clears it, flag
    // 1 turns it on with the given text, and another value, such as 2, turns it on with an empty
    // text.
    logic->guestTagOn = record->flag != 0;
    AppRequestSetText(logic->guestTag,
                      record->flag == 1 ? AppRequestGetText(record->tag).c_str() : "");
    return 0;
}

int32_t GetInvitingUser(AppLogic* logic, void* data, uint32_t size)
{
    // The lock is held across the copy because inviteSource is read in place. Outside the
    // answering state the caller receives the text "<None>" instead of an old inviter.
    QelMutexLocker lock(&logic->requestLock);
    AppRequestCopyText(static_cast<char*>(data), size,
                       logic->state.load() == APP_STATE_ANSWERING ? logic->inviteSource : "<None>");
    return 0;
}

int32_t GetMediaServerIp(AppLogic* logic, void* data, uint32_t size)
{
    QelMutexLocker lock(&logic->requestLock);
    AppRequestCopyText(static_cast<char*>(data), size,
                       AppRequestGetText(logic->routerAddress).c_str());
    return 0;
}

int32_t GetOnCallFlag(AppLogic* logic, void* data, uint32_t)
{
    // Everything but the idle state counts as being on a call, so a client that is still answering
    // an invitation already reports 1.
    PutBool(data, logic->state.load() != APP_STATE_IDLE);
    return 0;
}

// In a conference the media's own path counts, else the manager's.
int32_t GetUsingProxy(AppLogic* logic, void* data, uint32_t)
{
    // Without a participant, types 2 and 4 count here and types 3 and 4 in GetWebProxyState. Type
    // 4 therefore makes both requests answer 1, while type 2 shows up here alone.
    const int32_t type = logic->managerConnectionType;
    PutU32(data, AppRequestHaveParticipant(logic) ? AppRequestMediaViaProxy(logic, false)
                                                  : type == 2 || type == 4);
    return 0;
}

// Works as GetUsingProxy does, but passes true to the media check and accepts type 3 where the
// other accepts type 2. A change to the meaning of the connection types has to be made in both.
int32_t GetWebProxyState(AppLogic* logic, void* data, uint32_t)
{
    const int32_t type = logic->managerConnectionType;
    PutU32(data, AppRequestHaveParticipant(logic) ? AppRequestMediaViaProxy(logic, true)
                                                  : type == 3 || type == 4);
    return 0;
}

int32_t GetCurrentLanguage(AppLogic* logic, void* data, uint32_t)
{
    // Without a configuration there is no language to report: the request fails with 1 and leaves
    // the data as it was.
    if (!logic->configuration)
        return 1;
    PutU32(data, AppConfigurationGetCurrentLanguage(logic->configuration));
    return 0;
}

int32_t GetPortalServerAddress(AppLogic* logic, void* data, uint32_t size)
{
    AppRequestCopyText(static_cast<char*>(data), size, AppRequestPortalAddress(logic).c_str());
    return 0;
}

int32_t GetSignedInfo(AppLogic* logic, void* data, uint32_t)
{
    // Two bytes are written, dial pad first and start meeting second. For a guest login both are 0
    // whatever the configuration says, and the null test on the configuration comes before either
    // option is read.
    auto* bytes = static_cast<uint8_t*>(data);
    AppConfiguration* c = logic->configuration;
    bytes[0] = !logic->guestLogin && c && AppConfigurationShowDialpadEnabled(c);
    bytes[1] = !logic->guestLogin && c && AppConfigurationShowStartmeetingEnabled(c);
    return 0;
}

int32_t GetEntityInfo(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientPrivateRequestEntityInfo_>(data);
    // The answer is built in a zeroed local record and copied over at the end. With no account
    // data saved, the caller receives an all-zero record and a result of 0.
    ZeltoClientPrivateRequestEntityInfo_ out;
    std::memset(&out, 0, sizeof out);
    QelMutexLocker lock(&logic->requestLock);
    if (logic->accountDataSaved)
    {
        ZeltoClientAccountData_ account;
        // The saved account is copied into a typed structure before its entity ID is read. The
        // display name does not come from there but from the logic's own field, which is why the
        // lock has to span both.
        std::memcpy(&account, logic->accountData, sizeof account);
        AppRequestSetText(out.entityID, AppRequestGetText(account.entityID).c_str());
        AppRequestSetText(out.displayName, logic->displayName);
    }
    *record = out;
    return 0;
}

int32_t GetSelfAccountData(AppLogic* logic, void* data, uint32_t)
{
    auto* record = As<ZeltoClientPrivateRequestSelfAccountData_>(data);
    QelMutexLocker lock(&logic->requestLock);
    // When nothing has been saved, only the valid field is written and the account bytes stay as
    // the caller left them. A caller must therefore look at valid before it uses the account.
    record->valid = logic->accountDataSaved ? 1 : 0;
    if (logic->accountDataSaved)
        std::memcpy(record->account, logic->accountData, sizeof record->account);
    return 0;
}

int32_t GetRcEnabled(AppLogic* logic, void* data, uint32_t)
{
    PutBool(data,
            logic->configuration && AppConfigurationRemoteControlEnabled(logic->configuration));
    return 0;
}

int32_t GetPlugins(AppLogic* logic, void* data, uint32_t)
{
    const auto* record = As<ZeltoClientPrivateRequestBuffer_>(data);
    // The row's size rule covers just the outer record. The text goes to a second block that the
    // record points to, so its pointer and size are tested here, with the same result 2 that a
    // wrong outer size gives.
    if (!record->buffer || record->size == 0)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 2;
    }
    // A missing configuration yields an empty list, not an error, so a caller cannot tell it from
    // a configuration that names no plugins.
    std::string plugins =
        logic->configuration ? AppConfigurationGetZeltoClientPlugins(logic->configuration) : "";
    AppRequestCopyText(record->buffer, record->size, plugins.c_str());
    return 0;
}

int32_t GetVersion(AppLogic*, void* data, uint32_t size)
{
    ZeltoClientGetVersion(static_cast<char*>(data), size);
    return 0;
}

int32_t SetPid(AppLogic* logic, void* data, uint32_t)
{
    // The participant id is replaced under the lock, as other shared texts are. The limit of 127
    // given to the reader lies within the 129 bytes that the row demands, so the reading does not
    // depend on a terminator in the block.
    QelMutexLocker lock(&logic->requestLock);
    AppRequestSetText(logic->participantId,
                      AppRequestReadText(static_cast<const char*>(data), 127).c_str());
    return 0;
}

int32_t SetClientLink(AppLogic* logic, void* data, uint32_t)
{
    logic->clientLinkEnabled = GetBool(data);
    return 0;
}

int32_t SetHelperPortRoomLink(AppLogic* logic, void* data, uint32_t)
{
    logic->helperPortRoomLinkEnabled = GetBool(data);
    return 0;
}

int32_t GetLectureModeStatus(AppLogic* logic, void* data, uint32_t)
{
    ZeltoClientPrivateRequestLectureModeStatus_ out{};
    out.active = logic->lectureMode ? 1 : 0;
    out.restorePending = logic->lectureModeRestorePending ? 1 : 0;
    // The pending command value 3 stands for no hold; all others set stageHeld. GetLayout reads
    // the same field but lets only 0 and 1 decide the layout.
    out.stageHeld = logic->lectureModePendingCommand != 3 ? 1 : 0;
    *As<ZeltoClientPrivateRequestLectureModeStatus_>(data) = out;
    return 0;
}

int32_t SetLoginType(AppLogic* logic, void* data, uint32_t)
{
    int32_t type = 0;
    // The number is copied out by bytes, so the data need not be aligned for int32_t.
    std::memcpy(&type, data, sizeof type);
    logic->loginType = type;
    return 0;
}

int32_t SetAuthenticationCertificate(AppLogic* logic, void* data, uint32_t)
{
    const auto* record = As<ZeltoClientPrivateRequestCertificate_>(data);
    QelMutexLocker lock(&logic->requestLock);
    // Text and number are joined by a semicolon, so "abc" with 2 is kept as "abc;2". snprintf ends
    // the result with a terminator and cuts it to the array, and a cut takes the end first, which
    // is where the number stands.
    std::snprintf(logic->authenticationCertificate, sizeof logic->authenticationCertificate,
                  "%s;%d", AppRequestGetText(record->certificate).c_str(), record->number);
    return 0;
}

// The data must not be dereferenced here: a pointer value of 5 sets language 5, and its row uses
// the rule without a size. Without a configuration the value is dropped and the result is still 0,
// whereas GetCurrentLanguage returns 1.
int32_t SetCurrentLanguage(AppLogic* logic, void* data, uint32_t)
{
    // The language travels in the data pointer itself.
    if (logic->configuration)
        AppConfigurationSetCurrentLanguage(
            logic->configuration, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
    return 0;
}

// Serves the rows whose requests are acknowledged without any effect. Callers get 0, not the 4 of
// an unknown code.
int32_t Accepted(AppLogic*, void*, uint32_t)
{
    return 0;
}

int32_t GetNumParticipants(AppLogic* logic, void* data, uint32_t)
{
    // The count is 64 bits wide to fill the eight bytes its row demands. Outside a joined
    // conference it stays 0, and the request succeeds with that.
    uint64_t count = 0;
    if (AppRequestJoined(logic) && AppRequestHaveParticipant(logic))
    {
        QelVector_QelRemoteParticipant list;
        // The list is built here, filled by the participant call and has to be destructed on this
        // path. The count must be taken before that, since begin and end mean nothing afterwards.
        QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
        QelLocalParticipantGetRemoteParticipants(&AppMediaGateParticipant(logic)->localParticipant,
                                                 &list);
        count = static_cast<uint64_t>(list.end - list.begin);
        QelVector_QelRemoteParticipantDestruct(&list);
    }
    std::memcpy(data, &count, sizeof count);
    return 0;
}

// ---------------------------------------------------------------- window shares and the debug
// window

int32_t GetOrSetWindowShares(AppLogic* logic, void* data, uint32_t, uint64_t requestType)
{
    // The type travels beside the record; one beyond any known type only
    // lists the shares.
    const int32_t type = requestType <= INT32_MAX ? static_cast<int32_t>(requestType) : -1;
    // The type arrives through the extra argument, which OnGuiPrivateRequest fills from the
    // request's reserved field. A value of 2147483648 or more becomes -1 above, so narrowing
    // cannot turn it into some known type.
    return AppRequestWindowShares(logic, As<ZeltoClientRequestWindowShares_>(data), true, type, 79);
}

// Takes an untyped pointer so that it fits the main loop's callback. The caller can hand it to the
// loop or call it directly with the same argument.
void ShowAudioDebugDialog(void* dialog)
{
    QelAudioDebugDialogShowDialog(static_cast<QelAudioDebugDialog*>(dialog));
}

int32_t ShowAudioDebugWindow(AppLogic* logic, void*, uint32_t)
{
    // Either a missing media object or a missing dialog ends the request with 1, before the main
    // thread is involved.
    QelApp_* media = AppMediaGateMedia(logic);
    void* dialog = media ? media->audioDebugDialog : nullptr;
    if (!dialog)
        return 1;
    // The dialog lives on the main thread; the caller waits until it shows.
    QelMainLoop* loop = QelMainLoopGetMain();
    // On the main thread the dialog is shown directly, because waiting there for work that the
    // same thread must carry out would never end. The direct call is also taken when there is no
    // main loop. From another thread, a loop that does not perform the call gives 1.
    if (!loop || QelMainLoopIsLoopThread(loop))
        ShowAudioDebugDialog(dialog);
    else if (!QelMainLoopPerformAndWait(loop, ShowAudioDebugDialog, dialog))
        return 1;
    return 0;
}

// ---------------------------------------------------------------- encoder and audio state

int32_t GetVideoEncoderLayers(AppLogic* logic, void* data, uint32_t)
{
    if (!AppRequestJoined(logic))
        return 1;
    // Layer counts from 1 to 3 are passed on and others are reported as 0. A count of 2 stays 2,
    // while 7 becomes 0.
    auto keep = [](uint32_t layers) { return layers >= 1 && layers <= 3 ? layers : 0u; };
    ZeltoClientPrivateRequestEncoderLayers_ out{};
    // When the client has joined but there is no media, the record goes out with both counts 0 and
    // the request succeeds; only the state before joining gives 1.
    if (AppMediaGateMedia(logic))
    {
        out.temporalLayers = keep(
            QelAppCapturerGetNumVideoTemporalLayersEncoded(&AppMediaGateMedia(logic)->capturer));
        out.spatialLayers = keep(
            QelAppCapturerGetNumVideoSpatialLayersEncoded(&AppMediaGateMedia(logic)->capturer));
    }
    *As<ZeltoClientPrivateRequestEncoderLayers_>(data) = out;
    return 0;
}

int32_t GetAudioStats(AppLogic* logic, void* data, uint32_t)
{
    if (!AppRequestJoined(logic))
        return 1;
    // This value stays in place when no coupling can be read. The participant is queried only
    // after all three conditions hold: a participant, a microphone and echo cancellation switched
    // on. A caller has to treat -99 as no measurement, since the result is 0 either way.
    int32_t coupling = -99;
    if (AppRequestHaveParticipant(logic) && HaveMicrophone(logic) &&
        DeviceSelectionManagerEchoCancellationEnabled())
        coupling = QelAppParticipantGetAesEchoCoupling(&AppMediaGateMedia(logic)->participant);
    std::memcpy(data, &coupling, sizeof coupling);
    return 0;
}

// One capability or state of the microphone; false when it cannot be read.
bool MicrophoneFlag(QelAudioCapturer* microphone, bool (*read)(QelAudioCapturer*, bool*))
{
    // The flag starts as false and counts only if the read itself succeeds. A failed read
    // therefore looks the same as a flag that is off.
    bool value = false;
    return read(microphone, &value) && value;
}

int32_t GetAecAgcInformation(AppLogic* logic, void* data, uint32_t)
{
    ZeltoClientPrivateRequestAecAgcInformation_ out;
    std::memset(&out, 0, sizeof out);
    // The method, the two device selection switches, the joined state and the microphone's
    // usability are filled in whether or not a call is running. The remaining fields depend on the
    // checks further down.
    out.aecAgcMethod =
        logic->configuration ? AppConfigurationGetAecAgcMethod(logic->configuration) : 0;
    out.aecOn = DeviceSelectionManagerEchoCancellationEnabled();
    out.agcOn = DeviceSelectionManagerAgcEnabled();
    out.joined = AppRequestJoined(logic);
    out.microphoneUsable = HaveMicrophone(logic);
    QelAudioCapturer* microphone = AppMediaGateMedia(logic)
                                       ? QelAppCapturerGetMic_(&AppMediaGateMedia(logic)->capturer)
                                       : nullptr;
    // The pointer is tested besides HaveMicrophone because it is passed on to each of the reads
    // below. If one of the three conditions fails, the hardware fields keep the zero from the
    // memset and the request still returns 0.
    if (out.joined && out.microphoneUsable && microphone)
    {
        out.hasVoiceProcessing = MicrophoneFlag(microphone, QelAudioCapturerHasVoiceProcessing);
        out.hasAutoGain = MicrophoneFlag(microphone, QelAudioCapturerHasAutoGain);
        out.voiceProcessingSettable =
            MicrophoneFlag(microphone, QelAudioCapturerIsVoiceProcessingSettable);
        out.autoGainSettable = MicrophoneFlag(microphone, QelAudioCapturerIsAutoGainSettable);
        out.voiceProcessingOn = MicrophoneFlag(microphone, QelAudioCapturerGetVoiceProcessing);
        out.autoGainOn = MicrophoneFlag(microphone, QelAudioCapturerGetAutoGain);
        // The echo suppressor belongs to the participant, not the microphone, so it needs a check
        // of its own before the participant is used.
        out.echoSuppressorOn = AppRequestHaveParticipant(logic) &&
                               QelAppParticipantIsAesOn(&AppMediaGateMedia(logic)->participant);
        // The gain control object may be absent; that is reported as off.
        QelAudioOldAgc* agc = AppMediaGateMedia(logic)->capturer.gainControl;
        out.oldAgcOn = agc && QelAudioOldAgcIsAgcEnabled(agc);
    }
    *As<ZeltoClientPrivateRequestAecAgcInformation_>(data) = out;
    return 0;
}

// ---------------------------------------------------------------- portal directory cache

int32_t GetPortalDataCache(AppLogic* logic, void* data, uint32_t)
{
    PortalDataCacheRetrieveUserData(logic, As<ZeltoClientPrivateOutEventPortalCache_>(data));
    return 0;
}

int32_t SetPortalDataCacheDebug(AppLogic*, void*, uint32_t)
{
    PortalDataCacheSetDebug();
    return 0;
}

int32_t GetPortalDataCacheSummary(AppLogic* logic, void* data, uint32_t)
{
    PortalDataCacheRetrieveCacheSummay(logic, As<PortalDataCacheSummary_>(data));
    return 0;
}

// ---------------------------------------------------------------- camera choice

int32_t SetDevices(AppLogic* logic, void* data, uint32_t)
{
    // A camera is chosen in two steps. The page's index is checked against a fresh device list,
    // then the camera's name is taken from that list and looked up in the device manager. Other
    // device types are refused with 1.
    constexpr int32_t kCamera = ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
    const auto* asked = As<ZeltoClientPrivateRequestSetDevices_>(data);
    if (asked->deviceType != kCamera)
        return 1;
    // The index is one of the list the page was given; compare it with the
    // list as it is now.
    auto now = std::make_unique<ZeltoClientPrivateRequestGetDevices_>();
    // The type has to be set before the call, which gets this record as its only description of
    // what to list.
    now->deviceType = kCamera;
    OnGuiGetDevicesWithState(logic, now.get());
    const int32_t index = asked->currentIndex;
    // An index of -1 asks for no camera at all, and this branch is taken only if one is selected
    // now. A negative result from SetVideoCaptureDevice is the success case here, as it confirms
    // that no device is set.
    if (index == -1 && index != now->currentIndex)
    {
        if (SetVideoCaptureDevice(logic, -1) < 0)
            APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Camera selection is removed via GUI");
        else
            APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Camera selection is removed via GUI failed");
        return 0;
    }
    // Refuses the current index, negative ones and those past the list. With three devices and 1
    // selected, 0 and 2 go on, while 1, 3 and -2 are refused, as is -1 when nothing is selected.
    // The sign is tested before the cast to unsigned, and the minimum keeps the index inside the
    // array if numDevices exceeds it.
    if (index == now->currentIndex || index < 0 ||
        static_cast<uint32_t>(index) >=
            std::min<uint32_t>(now->numDevices, ZELTO_CLIENT_DEVICES_MAX))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING,
                        "Camera selection change request via GUI is invalid");
        return 1;
    }
    // The entry may be read only now that the index is known to lie inside the list.
    if (!now->devices[index].enabled)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_WARNING, "Selected a disabled camera via GUI");
        return 1;
    }
    // From here on the name identifies the camera, because its place in the page's list need not
    // be its index in the device manager.
    const std::string name = AppRequestGetText(now->devices[index].name);
    QelString selectedName;
    QelStringConstructDefault(&selectedName, QelMallocAllocatorGet());
    const bool haveSelected = DeviceSelectionManagerGetSelectedDeviceName(kCamera, &selectedName);
    // The selected name is read only if the lookup succeeded, and the comparison must finish
    // before the string is destructed in the next statement. Only its result is used after that.
    const bool same = haveSelected && name == QelStringGetCStr(&selectedName);
    QelStringDestruct(&selectedName);
    // The list index differed but the manager already has this camera selected, so the request
    // succeeds without setting the device again.
    if (same)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Camera %s remain selected after change from GUI",
                        name.c_str());
        return 0;
    }
    // An index at or past the manager's device count is treated as not found. The set call reports
    // the index now in use, so success means getting the same number back: if page entry 2 is
    // manager device 4, the call must return 4.
    const uint32_t managerIndex = DeviceSelectionManagerGetDeviceIndexByName(kCamera, name.c_str());
    if (managerIndex < DeviceSelectionManagerGetNumDevices(kCamera) &&
        SetVideoCaptureDevice(logic, static_cast<int32_t>(managerIndex)) ==
            static_cast<int32_t>(managerIndex))
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_INFO, "Camera selection changed via GUI to %s", name.c_str());
        return 0;
    }
    APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Camera selection change via GUI failed");
    return 1;
}

// Fills the plain handler and leaves the handler with the extra argument null. OnGuiPrivateRequest
// chooses between them by testing the first, so a row needs exactly one of the two.
#define ROW(code, rule, size, handler)                                                             \
    {                                                                                              \
        code, #code, QEL_LOG_LEVEL_DEBUG, rule, size, handler, nullptr                             \
    }
// The counterpart of ROW for handlers that also take the request's reserved field, such as a
// participant index. The plain handler is null, which is what sends the call to the other one.
#define INDEXED(code, rule, size, handler)                                                         \
    {                                                                                              \
        code, #code, QEL_LOG_LEVEL_DEBUG, rule, size, nullptr, handler                             \
    }
// The code passes through this macro before ROW turns it into the logged name. That keeps the name
// readable only for codes that are not macros themselves; a macro would be expanded first and its
// replacement would be logged.
#define EXACT(code, size, handler) ROW(code, APP_REQUEST_SIZE_EXACT, size, handler)
// For texts of a size the caller picks. At least one byte is demanded, which leaves room for the
// terminator of an empty text.
#define TEXT(code, handler) ROW(code, APP_REQUEST_SIZE_AT_LEAST, 1, handler)
// For handlers that are given no data block. The data pointer may still carry a value of its own,
// as it does for SetCurrentLanguage.
#define NONE(code, handler) ROW(code, APP_REQUEST_SIZE_NONE, 0, handler)

// The size in a row is what protects the casts and writes in its handler, so the two must be
// changed together. The order of the rows has no effect on the lookup unless a code appears twice,
// in which case the first row wins.
const AppRequestRow kRows[] = {
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW, sizeof(void*), AppRequestSetGuiWindow),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT, sizeof(ZeltoClientRect_),
          AppRequestSetLayoutRect),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SNAP_WINDOW_RESIZE, sizeof(ZeltoClientRequestSnapResize_),
          AppRequestSnapResize),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_BW_STATUS, 4, GetBwStatus),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_BANDWIDTH_INFO,
          sizeof(ZeltoClientPrivateRequestGetBandwidthInfo_), AppPrivateGetBandwidthInfo),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_RESOLUTION, sizeof(ZeltoClientRect_),
          AppPrivateGetCaptureResolution),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_FRAME_RATE, 4,
          AppPrivateGetCaptureFrameRate),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_RESOLUTION,
          sizeof(ZeltoClientRequestEncodeResolution_), AppPrivateGetEncodeResolution),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_FRAME_RATE, 4,
          AppPrivateGetEncodeFrameRate),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_FRAME_RATE_INFO,
          sizeof(ZeltoClientPrivateRequestGetVideoFrameRateInfo_), AppPrivateGetFrameRateInfo),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_IFRAMES, 4, AppPrivateGetNumIFrames),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_FIRS, 4, AppPrivateGetNumFirs),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_NACKS, 4, AppPrivateGetNumNacks),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_MEDIA_RTT, 4, AppPrivateGetMediaRtt),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_RATE_SHAPER_INFO,
          sizeof(ZeltoClientPrivateRequestGetRateShaperInfo_), AppPrivateGetRateShaperInfo),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_CURRENT_CPU_UTIL, 4, AppRequestGetCpuUtil),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_TOTAL_VIDEO_RESOLUTION, sizeof(float),
          AppPrivateGetTotalVideoResolution),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_URI_AT, APP_REQUEST_SIZE_AT_LEAST, 1,
            AppPrivateGetParticipantUriAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NAME_AT, APP_REQUEST_SIZE_AT_LEAST, 1,
            AppPrivateGetParticipantNameAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NUM_FIRS_AT, APP_REQUEST_SIZE_EXACT, 4,
            AppPrivateGetParticipantFirsAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NUM_NACKS_AT, APP_REQUEST_SIZE_EXACT, 4,
            AppPrivateGetParticipantNacksAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_FRAME_RATE_AT,
            APP_REQUEST_SIZE_EXACT, 4, AppPrivateGetParticipantFrameRateAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_DECODED_FRAME_RATE_AT,
            APP_REQUEST_SIZE_EXACT, 4, AppPrivateGetParticipantDecodedFrameRateAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_DISPLAYED_FRAME_RATE_AT,
            APP_REQUEST_SIZE_EXACT, 4, AppPrivateGetParticipantDisplayedFrameRateAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_RESOLUTION_AT,
            APP_REQUEST_SIZE_EXACT, sizeof(ZeltoClientRect_), AppPrivateGetParticipantResolutionAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT,
            APP_REQUEST_SIZE_EXACT, 4, AppPrivateGetParticipantVideoKbpsAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_AUDIO_KBITS_PER_SEC_RECV_AT,
            APP_REQUEST_SIZE_EXACT, 4, AppPrivateGetParticipantAudioKbpsAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_STATISTIC_AT, APP_REQUEST_SIZE_EXACT,
            sizeof(ZeltoClientParticipantStatistics_), AppPrivateGetParticipantStatisticAt),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_DETAILS_AT, APP_REQUEST_SIZE_EXACT,
            sizeof(ZeltoClientRequestParticipantDetails_), AppPrivateGetParticipantDetailsAt),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS,
          sizeof(ZeltoClientPrivateRequestEncoderLayers_), GetVideoEncoderLayers),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS, 4, GetAudioStats),
    INDEXED(ZELTO_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES, APP_REQUEST_SIZE_EXACT,
            sizeof(ZeltoClientRequestWindowShares_), GetOrSetWindowShares),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW, ShowAudioDebugWindow),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION,
          sizeof(ZeltoClientPrivateRequestAecAgcInformation_), GetAecAgcInformation),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE,
          sizeof(ZeltoClientPrivateOutEventPortalCache_), GetPortalDataCache),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_SET_PORTAL_DATA_CACHE_DEBUG, SetPortalDataCacheDebug),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE_SUMMARY,
          sizeof(PortalDataCacheSummary_), GetPortalDataCacheSummary),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_DEVICES, sizeof(ZeltoClientPrivateRequestGetDevices_),
          AppPrivateGetDevices),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_DEVICES, sizeof(ZeltoClientPrivateRequestSetDevices_),
          SetDevices),
    TEXT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_CURRENT_USER, GetCurrentUser),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, sizeof(ZeltoClientPrivateRequestLayout_),
          GetLayout),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_SEND_MAX_KBPS, 4, AppRequestGetSendMaxKbps),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_SEND_MAX_KBPS, 4, AppRequestSetSendMaxKbps),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_RECV_MAX_KBPS, 4, AppRequestGetRecvMaxKbps),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_RECV_MAX_KBPS, 4, AppRequestSetRecvMaxKbps),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_STATISTICS_ENABLE, AppRequestStatisticsEnable),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_STATISTICS_DISABLE, AppRequestStatisticsDisable),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_PARTICIPANTS, 8, GetNumParticipants),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_GUEST_TAG, sizeof(ZeltoClientPrivateRequestGuestTag_),
          SetGuestTag),
    TEXT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_INVITING_USER, GetInvitingUser),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_DOCKED_WINDOWS, 4, GetNumDockedWindows),
    TEXT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_MEDIA_SERVER_IP, GetMediaServerIp),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_ON_CALL_FLAG, 1, GetOnCallFlag),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_USING_PROXY, 4, GetUsingProxy),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_CURRENT_LANGUAGE, 4, GetCurrentLanguage),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_SET_CURRENT_LANGUAGE, SetCurrentLanguage),
    TEXT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_SERVER_ADDRESS, GetPortalServerAddress),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_WEB_PROXY_STATE, 4, GetWebProxyState),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_SIGNED_INFO, 2, GetSignedInfo),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO,
          sizeof(ZeltoClientPrivateRequestAudioEnergy_), AppRequestGetAudioEnergy),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_ENTITY_INFO,
          sizeof(ZeltoClientPrivateRequestEntityInfo_), GetEntityInfo),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_SELF_ACCOUNT_DATA,
          sizeof(ZeltoClientPrivateRequestSelfAccountData_), GetSelfAccountData),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_RC_ENABLED, 1, GetRcEnabled),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PLUGINS, sizeof(ZeltoClientPrivateRequestBuffer_),
          GetPlugins),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_ZELTO_CLIENT_VERSION, 32, GetVersion),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_PID, 129, SetPid),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_ENABLE_CLIENT_LINK, 1, SetClientLink),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_ENABLE_HELPER_PORT_ROOM_LINK, 1, SetHelperPortRoomLink),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LECTURE_MODE_STATUS,
          sizeof(ZeltoClientPrivateRequestLectureModeStatus_), GetLectureModeStatus),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_CONTROL_RESOURCE_MONITORING, 2, ControlResourceMonitoring),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_CALL_WINDOW_AUTO_CLEAN, 1, SetCallWindowAutoClean),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_LOGIN_TYPE, 4, SetLoginType),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_AUTHENTICATION_CERTIFICATE,
          sizeof(ZeltoClientPrivateRequestCertificate_), SetAuthenticationCertificate),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_SET_REMOTE_SHARE_ENABLED, Accepted),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_GET_CAMERA_STATUS, Accepted),
    NONE(ZELTO_CLIENT_PRIVATE_REQUEST_SEND_KEYPRESS, Accepted),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN,
          sizeof(ZeltoClientPrivateRequestIsApprovedDomain_), IsApprovedDomain),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN,
          sizeof(ZeltoClientPrivateRequestSaveApprovedDomain_), SaveApprovedDomain),
    EXACT(ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER,
          sizeof(ZeltoClientPrivateRequestCameraResolution_), SetVirtualCameraBuffer),
};
#undef NONE
#undef TEXT
#undef EXACT
#undef INDEXED
#undef ROW

} // namespace

// Searches the table from the front and returns a pointer into it, which stays valid for the life
// of the program. An unknown code gives nullptr, which callers must test.
const AppRequestRow* AppRequestFindPrivateRow(uint32_t code)
{
    for (const AppRequestRow& row : kRows)
        if (static_cast<uint32_t>(row.code) == code)
            return &row;
    return nullptr;
}

// Returns 2 for a missing request or a wrong size, 4 for an unknown code and 1 for a missing
// logic; otherwise the handler's own result is passed on. Handlers use 1 and 2 as well, so these
// numbers alone do not tell who refused.
int32_t OnGuiPrivateRequest(AppLogic* logic, ZeltoClientRequestPrivate_* request)
{
    if (!request)
        return 2;
    const AppRequestRow* row = AppRequestFindPrivateRow(request->requestType);
    if (!row)
    {
        APP_REQUEST_EVENTS_LOG(QEL_LOG_LEVEL_WARNING,
                               "Received ZELTO_CLIENT_REQUEST_PRIVATE that is unknown!(requestType "
                               "= %d)",
                               static_cast<int>(request->requestType));
        return 4;
    }
    // Logged before the size is tested, so a request with a wrong size leaves both its name and
    // the error in the log.
    AppRequestLog("AppEvents", row->level, __func__, "Received %s", row->name);
    // The second test is needed for rows that set just a lower bound, since the size is narrowed
    // to 32 bits below. Without it a size of 4294967297 would reach the handler as 1.
    if (!AppRequestSizeMatches(row, request->data, request->dataSize) ||
        request->dataSize > UINT32_MAX)
    {
        APP_REQUEST_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 2;
    }
    // Comes after the checks on code and size, so those give the same results whether or not a
    // logic exists. The handlers use the logic without testing it again.
    if (!logic)
        return 1;
    const uint32_t size = static_cast<uint32_t>(request->dataSize);
    // The scope lasts until the handler has returned, because the return expression is evaluated
    // before locals are destroyed. The handlers' AppMediaGate calls therefore run inside it.
    AppMediaScope scope(logic);
    return row->handler ? row->handler(logic, request->data, size)
                        : row->argumentHandler(logic, request->data, size, request->reserved);
}

// Collects the rows through the same lookups that serve requests instead of reading a table
// directly, so a test sees what a caller could reach.
std::vector<AppRequestRowInfo> AppRequestGetRowsForTesting(bool privateRows)
{
    std::vector<AppRequestRowInfo> rows;
    // Tries each code from 100000 to 399999. The result is therefore sorted by code, not in table
    // order, lists a repeated code once and leaves out rows whose code lies outside this range.
    for (int32_t code = 100000; code < 400000; ++code)
    {
        const AppRequestRow* row = privateRows
                                       ? AppRequestFindPrivateRow(static_cast<uint32_t>(code))
                                       : AppRequestFindRow(code);
        if (row)
            rows.push_back({row->code, row->name, row->rule, row->size});
    }
    return rows;
}
