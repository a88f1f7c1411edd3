// The private in-events of the page and of the library's own helpers on the
// event thread: one table of every code with its name, record size and
// handler, as for the public in-events.
#include "AppInEventsInternal.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "AppCalls.h"
#include "AppConfiguration.h"
#include "AppInEvent.h"
#include "AppJoin.h"
#include "AppLogSettings.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "AppPortal.h"
#include "AppPortalCache.h"
#include "AppRequestInternal.h"
#include "AppSignIn.h"
#include "AppStatistics.h"
#include "AppWindowList.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "ZeltoClient.h"
#include "ZeltoClientOutEvents.h"

namespace
{

// The rows hold only the short name of a code; log lines put this in front to give the full one.
constexpr const char kPrivatePrefix[] = "ZELTO_CLIENT_PRIVATE_IN_EVENT_";

// A portal request's answer goes to the page as a private out-event.
void SendPrivateEvent(AppLogic* logic, int32_t code, const void* data, uint32_t size)
{
    AppLogicSendPrivateEvent(logic, code, data, size);
}

// ------------------------------------------------------------ layout

void LayoutChange(AppLogic* logic, const void* payload, uint32_t size)
{
    // The tile count settled in the branches below goes to the limit, the configuration and the
    // participant maximum, and at the end into what is saved for leaving lecture mode. The code
    // relies on logic->media being set; its table row carries the media-joined gate.
    const char* fn = "LayoutChange";
    // The page's five values: the preferred layout, the tile request, the
    // flag that keeps a one-tile request a conference view, the tile maximum
    // (the wide-layout value is not read here).
    const auto record = AppInEventRecord<ZeltoClientPrivateInEventLayout_>(payload, size);
    const uint32_t preferred = static_cast<uint32_t>(record.layoutNum);
    // Read as unsigned, a negative request turns very large and is then cut by the maximum and the
    // cap: -1 with a maximum of 25 gives 25, then 16 or 9.
    const uint32_t request = static_cast<uint32_t>(record.participantsLimitManual);
    const int32_t flag = record.participantsLimitRender;
    const uint32_t maximum = static_cast<uint32_t>(record.participantsLimitSafe);
    AppInEventApplyPreferredLayout(logic, preferred, fn);
    // A request of 32 stands for nine tiles and skips the page's maximum, so 32 with a maximum of
    // 4 gives 9, while 12 with a maximum of 6 gives 6.
    uint32_t count = request == 32 ? 9 : std::min(request, maximum);
    // The test is on the request and not on the count, so a request for four tiles that a maximum
    // of 1 cuts to one takes the other branch and stays a conference view.
    if (flag == 0 && request == 1)
    {
        count = 1;
        logic->tileLimits[2] = 1;
        // In lecture mode the configuration keeps its number, and only the limits in use change.
        // The other branch follows the same rule.
        if (!logic->lectureMode && logic->configuration)
            AppConfigurationSetNumberOfTiles(logic->configuration, 1);
        AppSetMaxParticipants(logic, 1);
        QelLocalParticipant* local =
            logic->media->participant
                ? QelAppParticipantGetLocalParticipant(&logic->media->participant)
                : nullptr;
        QelAppRendererOnLeft_(local);
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_DEBUG, fn, "One tile: the renderer shows no conference");
    }
    else
    {
        // Feature 13 raises the cap from 9 to 16: a count of 12 stays 12 with it and becomes 9
        // without.
        const uint32_t cap = LogicIsPortalFeaturesEnabled(logic, 13, false) ? 16 : 9;
        count = std::min(count, cap);
        logic->tileLimits[2] = count;
        if (!logic->lectureMode && logic->configuration)
            AppConfigurationSetNumberOfTiles(logic->configuration, count);
        AppSetMaxParticipants(logic, count);
    }
    if (logic->media->participant && !AppLogicGetRoomSystemMode())
    {
        // The stored rates are a thousand times the unit the setters take, so 1500000 is passed as
        // 1500. A -1 is handed on as it is, because the integer division would turn it into 0.
        const int32_t send = logic->media->maxSendRate;
        const int32_t receive = logic->media->maxReceiveRate;
        SetSendMaxKbps(logic, send == -1 ? -1 : send / 1000);
        SetRecvMaxKbps(logic, receive == -1 ? -1 : receive / 1000);
    }
    // Applies only while a return from lecture mode is pending: the layout just chosen then
    // replaces the one saved for that return.
    if (logic->lectureModeRestorePending)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn,
                         "Updating layout to save when we come out of lecture mode");
        const bool preferredOn =
            logic->configuration && AppConfigurationPreferredLayoutEnabled(logic->configuration);
        // Cleared only now, because the branches above test lectureMode to decide whether the
        // count goes to the configuration.
        logic->lectureMode = false;
        logic->lectureModeRestorePending = true;
        // The first value is fixed, followed by the tile count and whether the preferred layout is
        // on: four tiles with it on are saved as 3, 4, 1.
        logic->lectureModeRestoreInfo[0] = 3;
        logic->lectureModeRestoreInfo[1] = static_cast<int32_t>(count);
        logic->lectureModeRestoreInfo[2] = preferredOn ? 1 : 0;
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_DEBUG, "SetLectureModeRestoreInfo",
                         "Lecture Mode : Saving :  (%d, %d, %d, %d)", 0, 1, static_cast<int>(count),
                         preferredOn ? 1 : 0);
    }
}

// ------------------------------------------------------------ portal pass-through

void StartMyMeeting(AppLogic* logic, const void*, uint32_t)
{
    // This input serves the check alone, so only its type is filled. If the check refuses, no
    // request is made; otherwise the request goes out through its own call with the session's
    // credentials.
    ZeltoClientSoapRequestInput_ gate{};
    gate.typeRequest = ZELTO_SOAP_START_MY_CONFERENCE;
    if (!LogicHandleSoapRequestForConference(logic, &gate))
        return;
    AppInEventCredentials credentials;
    AppInEventSessionCredentials(logic, &credentials);
    ZeltoClientSoapInterfaceStartMyConference(logic, "", 0, credentials.portal, credentials.user,
                                              credentials.password, SendPrivateEvent);
}

// A path appended to the page's portal address within its field.
void AppendPath(char* address, size_t width, const char* path)
{
    // Measuring at most width - 1 leaves snprintf at least one byte, so the field stays terminated
    // and a path that does not fit is cut: a 10-byte field holding "abcdefg" takes "/services" as
    // "abcdefg/s".
    const size_t used = strnlen(address, width - 1);
    std::snprintf(address + used, width - used, "%s", path);
}

// The order matters: the input is read, the portal address settled, the conference check asked,
// and only then is the request made. The check gets the same input as the request, with any path
// already appended.
void Zcsoap(AppLogic* logic, const void* payload, uint32_t size)
{
    // A failed allocation ends the event without a request instead of throwing on the event
    // thread.
    std::unique_ptr<ZeltoClientSoapRequestInput_> in(new (std::nothrow)
                                                         ZeltoClientSoapRequestInput_());
    if (!in)
        return;
    AppInEventPortalRequestInput(in.get(), payload, size);
    const uint32_t type = in->typeRequest;
    AppInEventCredentials credentials;
    AppInEventSessionCredentials(logic, &credentials);
    // These two types go to the address given by the page and not to the session's. An address P
    // becomes P/services/ for the login type and P/services for the guest features, and then
    // replaces the portal in the credentials.
    if (type == ZELTO_SOAP_GET_LOGIN_TYPE || type == ZELTO_SOAP_GET_PORTAL_FEATURES_GUEST)
    {
        AppendPath(in->portalUri, sizeof(in->portalUri),
                   type == ZELTO_SOAP_GET_LOGIN_TYPE ? "/services/" : "/services");
        std::snprintf(credentials.portal, sizeof(credentials.portal), "%s", in->portalUri);
    }
    else if (credentials.portal[0] == '\0' && type == ZELTO_SOAP_GUEST_LOG_IN)
    {
        // A guest login without a session portal uses the page's address with no path added. If
        // the session has a portal, that one is kept.
        std::snprintf(credentials.portal, sizeof(credentials.portal), "%s", in->portalUri);
    }
    if (!LogicHandleSoapRequestForConference(logic, in.get()))
        return;
    ZeltoClientSoapInterfaceMakeSoapRequest(logic, in.get(), credentials.portal, credentials.user,
                                            credentials.password, SendPrivateEvent);
    // Runs only for the two direct call types and after their request has been made; a request
    // refused by the check never gets here.
    if (type == ZELTO_SOAP_DIRECT_CALL || type == ZELTO_SOAP_DIRECT_CALL_BY_NAME)
        LogicHandleOutGoingCallRequest(logic);
}

void PortalDataCache(AppLogic* logic, const void* payload, uint32_t size)
{
    PortalDataCacheProcessEvent(logic, payload, size);
}

// ------------------------------------------------------------ settings and maintenance

void ShowLogSettings(AppLogic*, const void*, uint32_t)
{
    // Without a settings object the event does nothing.
    if (AppLogSettings* settings = ZeltoClientLogSettings_())
        AppLogSettingsShowDialog(settings, APP_LOG_SETTINGS_LOGGER_FILE);
}

void ChangeBandwidthsEvent(AppLogic* logic, const void* payload, uint32_t size)
{
    ChangeBandwidths(logic, AppInEventRecord<ZeltoClientPrivateInEventValue_>(payload, size).value);
}

void SetMonitorsEvent(AppLogic* logic, const void* payload, uint32_t size)
{
    // An event without a payload is valid and passes null on, which is different from a record
    // that is too short: that one is dropped and changes nothing.
    if (payload == nullptr)
    {
        SetMonitors(logic, nullptr);
        return;
    }
    // The table row asks for no minimum size, so a short record has to be stopped here, before it
    // is read as AppGuiMonitorParams.
    if (size < sizeof(AppGuiMonitorParams))
    {
        AppRequestLog("AppEvents", QEL_LOG_LEVEL_WARNING, "OnPrivateInEvent",
                      "Dropped %sSET_MONITORS: %u bytes given, its record needs %u", kPrivatePrefix,
                      size, static_cast<uint32_t>(sizeof(AppGuiMonitorParams)));
        return;
    }
    const auto params = AppInEventRecord<AppGuiMonitorParams>(payload, size);
    SetMonitors(logic, &params);
}

void SetBackgroundImage(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "SetBackgroundImage";
    const auto record = AppInEventRecord<ZeltoClientPrivateInEventSetBackground_>(payload, size);
    // The logic has a single set of background parameters. While the worker runs, a new picture is
    // refused instead of being written over them.
    if (logic->setBackgroundThread.running)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "Set background thread is already running");
        // The pixels came with the event: a refused picture is let go here,
        // or nobody would.
        AppGuiImageParams refused{};
        std::memcpy(refused.format, record.format, 4);
        refused.width = record.width;
        refused.height = record.height;
        refused.pixels = record.pixels;
        // The allocator wants the size of the block, which follows from the format: three bytes a
        // pixel for "24BG", else four. A 640 by 480 picture gives 921600 or 1228800 bytes. The
        // factor is 64 bits wide and comes first, so the product is not computed in 32 bits.
        if (refused.pixels)
            QelAllocatorDeallocate(logic->allocator, refused.pixels,
                                   (std::strncmp(refused.format, "24BG", 4) == 0 ? 3ull : 4ull) *
                                       refused.width * refused.height);
        return;
    }
    AppGuiImageParams& params = logic->backgroundParams;
    // Only four bytes are copied next, so clearing the field first removes what an earlier picture
    // left behind them.
    std::memset(params.format, 0, sizeof(params.format));
    std::memcpy(params.format, record.format, 4);
    params.width = record.width;
    params.height = record.height;
    // Only the pointer is taken over, and this path does not free the pixels; they have to stay
    // valid for the worker.
    params.pixels = record.pixels;
    // Started last, so that the thread finds the parameters complete.
    AppLogicStartWorker(logic, &logic->setBackgroundThread, "AppLogicSetBackgroundThread",
                        SetBackgroundThreadEntry);
}

void GetConfiguration(AppLogic* logic, const void* payload, uint32_t size)
{
    // The record lives on the heap and is freed when the handler returns, after the out-event has
    // been sent.
    auto record = std::make_unique<ZeltoClientPrivateInEventConfiguration_>();
    *record = AppInEventRecord<ZeltoClientPrivateInEventConfiguration_>(payload, size);
    // The request works on the record's own configuration buffer, and the whole record is sent
    // back afterwards. The order must stay, or the page would get its own input back as the
    // answer.
    ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, record->configuration,
                           sizeof(record->configuration));
    AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONFIGURATION, record.get(),
                      sizeof(*record));
}

void SetConfiguration(AppLogic*, const void* payload, uint32_t size)
{
    auto record = std::make_unique<ZeltoClientPrivateInEventConfiguration_>();
    *record = AppInEventRecord<ZeltoClientPrivateInEventConfiguration_>(payload, size);
    // Uses the same record as reading the configuration, but no out-event follows.
    ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, record->configuration,
                           sizeof(record->configuration));
}

// ------------------------------------------------------------ join a conference on a router

void JoinSvcs(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "JoinSvcs";
    const auto record = AppInEventRecord<ZeltoClientPrivateInEventJoinSvcs_>(payload, size);
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Entered");
    const int32_t state = logic->state;
    // A join starts only from idle. In any other state the user gets message 52 if a call is
    // waiting, calling or accepted, else 51, and the state and stored address stay untouched.
    if (state != APP_STATE_IDLE)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "Unexpected state of %s!",
                         AppLogicStateName(state));
        const bool waiting = state == APP_STATE_WAIT_CALLING || state == APP_STATE_CALLING ||
                             state == APP_STATE_ACCEPTED;
        AppLogicSendUserMessage(logic, waiting ? 52 : 51, nullptr);
        return;
    }
    // Set before the steps that can fail, which is why the failure path at the end has to clear
    // the conference status.
    UpdateState(logic, APP_STATE_JOINING);
    // StartJoin takes only the logic, so everything about this join has to be stored there before
    // the call: these flags, the router address and the conference id.
    logic->directRouterJoin = true;
    logic->guestLogin = false;
    if (logic->configuration)
        AppConfigurationSetRavoSecured(logic->configuration, record.secure ? 1 : 0);
    // One byte longer than the record's fields, so a field filled to its last byte still has room
    // for a terminator.
    char host[sizeof(record.host) + 1];
    char port[sizeof(record.port) + 1];
    AppInEventText(host, record.host);
    AppInEventText(port, record.port);
    bool ok = true;
    int written;
    {
        // Requests copy the router address under this lock.
        QelMutexLocker lock(&logic->requestLock);
        // Host "r1" and port "443" with secure set give "ravu:r1:443;transport=TLS"; without it
        // the transport is TCP. The lock covers just the formatting and is released before
        // StartJoin.
        written =
            std::snprintf(logic->routerAddress, sizeof(logic->routerAddress),
                          "ravu:%s:%s;transport=%s", host, port, record.secure ? "TLS" : "TCP");
    }
    if (written < 0)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelStringConstructFormatted() returned error!");
        ok = false;
    }
    if (ok)
    {
        AppInEventText(logic->conferenceId, record.conferenceId);
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn,
                         "Request to join conference %s on SVCS with address %s",
                         logic->conferenceId, logic->routerAddress);
        // Reset so that values left by an earlier join do not carry over into this one.
        logic->forceProxy = false;
        logic->joinRetry = false;
        if (!StartJoin(logic))
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartJoin() returned error!");
            ok = false;
        }
    }
    // Both failures, of the address and of StartJoin, end here: the user gets message 42, and the
    // status set on entry is cleared.
    if (!ok)
    {
        AppLogicSendUserMessage(logic, 42, nullptr);
        ClearConferenceStatus(logic);
    }
}

// ------------------------------------------------------------ manager, memory, devices

void StopRavo(AppLogic* logic, const void*, uint32_t)
{
    // Reset even when there is no client to stop.
    logic->managerSubscriptionStatus = 0;
    if (logic->ravoClient)
        AppRavoClientStop(logic->ravoClient);
}

void RestartRavoUser(AppLogic* logic, const void*, uint32_t)
{
    // Dropping the guest flag first is the only difference from RestartRavo, which restarts with
    // the flag as it stands.
    logic->guestLogin = false;
    LogicRestartRavo(logic);
}

void RestartRavo(AppLogic* logic, const void*, uint32_t)
{
    LogicRestartRavo(logic);
}

void SetParticipantLimit(AppLogic* logic, const void* payload, uint32_t size)
{
    LogicSetParticipantsLimit(
        logic, static_cast<uint32_t>(
                   AppInEventRecord<ZeltoClientPrivateInEventValue_>(payload, size).value));
}

void HandleLowMemory(AppLogic* logic, const void*, uint32_t)
{
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, "HandleLowMemory", "HandleLowMemory() called!");
    // The call is cancelled before the user is told. Message 52 is the same one that JoinSvcs
    // sends for a waiting call.
    Cancel(logic, 0);
    AppLogicSendUserMessage(logic, 52, nullptr);
}

void OnGuiRestartDeviceManagerSpeaker(AppLogic* logic, const void*, uint32_t)
{
    const char* fn = "OnGuiRestartDeviceManagerSpeaker";
    // A manager that was never built is left alone. The flag is not changed here even if the start
    // fails, so a later event can stop and start the manager again.
    if (!logic->audioPlaybackManagerBuilt)
        return;
    QelAudioPlaybackManagerStop(&logic->audioPlaybackManager);
    if (QelAudioPlaybackManagerStart(&logic->audioPlaybackManager, OnAudioPlaybackManagerEvent,
                                     logic))
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "QelAudioPlaybackManagerStart() successful!");
    else
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAudioPlaybackManagerStart() returned error!");
}

void GetWindowsExt(AppLogic* logic, const void* payload, uint32_t size)
{
    // The request id's int32 is ours from the hand-over: read, then free it.
    const auto record = AppInEventRecord<ZeltoClientPrivateInEventGetWindowsExt_>(payload, size);
    // The id stays 0 if the event brought no pointer. A given one is released with std::free, so
    // it has to come from malloc or its kin.
    int32_t requestId = 0;
    if (record.requestId)
    {
        requestId = *record.requestId;
        std::free(record.requestId);
    }
    // Passes the address of a local, which is valid only until this handler returns.
    ZeltoClientWindowListGetApplicationWindowsExt(&requestId, logic);
}

// ------------------------------------------------------------ the table

constexpr int kInfo = QEL_LOG_LEVEL_INFO;
constexpr AppInEventCategory kEvents = APP_IN_EVENT_LOG_EVENTS;
constexpr AppInEventGate kAny = APP_IN_EVENT_GATE_NONE;

// Code and name are built from one token, so they cannot drift apart: LAYOUT gives
// ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT and "LAYOUT". The record argument is a size in bytes, with
// 0 for events that need none; log category and level are the same for all rows.
#define PRIVATE_ROW(code, gate, record, handler)                                                   \
    {                                                                                              \
        ZELTO_CLIENT_PRIVATE_IN_EVENT_##code, #code, kEvents, kInfo, gate, record, handler         \
    }

// Each size is taken from the type its handler reads, so the two have to change together. PREVIEW
// and VGA2USB have no handler; their rows keep the codes listed with a name.
const AppInEventRow kPrivateRows[] = {
    PRIVATE_ROW(LAYOUT, APP_IN_EVENT_GATE_MEDIA_JOINED, sizeof(ZeltoClientPrivateInEventLayout_),
                LayoutChange),
    PRIVATE_ROW(START_MY_MEETING, kAny, 0, StartMyMeeting),
    PRIVATE_ROW(SHOW_LOG_SETTINGS, kAny, 0, ShowLogSettings),
    PRIVATE_ROW(CHANGE_BANDWIDTHS, kAny, sizeof(ZeltoClientPrivateInEventValue_),
                ChangeBandwidthsEvent),
    // The monitors' record is optional: its handler checks a given one.
    PRIVATE_ROW(SET_MONITORS, kAny, 0, SetMonitorsEvent),
    PRIVATE_ROW(SET_BACKGROUND, kAny, sizeof(ZeltoClientPrivateInEventSetBackground_),
                SetBackgroundImage),
    PRIVATE_ROW(GET_CONFIGURATION, kAny, sizeof(ZeltoClientPrivateInEventConfiguration_),
                GetConfiguration),
    PRIVATE_ROW(SET_CONFIGURATION, kAny, sizeof(ZeltoClientPrivateInEventConfiguration_),
                SetConfiguration),
    PRIVATE_ROW(JOIN_SVCS, kAny, sizeof(ZeltoClientPrivateInEventJoinSvcs_), JoinSvcs),
    PRIVATE_ROW(ZCSOAP, kAny, sizeof(ZeltoClientPrivateInEventZcsoap_), Zcsoap),
    // The command's type and cache id; the cache checks the rest by type.
    PRIVATE_ROW(PORTAL_DATA_CACHE, kAny, 2 * sizeof(uint32_t), PortalDataCache),
    PRIVATE_ROW(STOP_RAVO, kAny, 0, StopRavo),
    PRIVATE_ROW(RESTART_RAVO_USER, kAny, 0, RestartRavoUser),
    PRIVATE_ROW(RESTART_RAVO, kAny, 0, RestartRavo),
    PRIVATE_ROW(SET_PARTICIPANT_LIMIT, kAny, sizeof(ZeltoClientPrivateInEventValue_),
                SetParticipantLimit),
    PRIVATE_ROW(LOW_MEMORY, kAny, 0, HandleLowMemory),
    PRIVATE_ROW(RESTART_DEVICE_MANAGER_SPEAKER, kAny, 0, OnGuiRestartDeviceManagerSpeaker),
    PRIVATE_ROW(GET_WINDOWS_EXT, kAny, sizeof(ZeltoClientPrivateInEventGetWindowsExt_),
                GetWindowsExt),
    PRIVATE_ROW(PREVIEW, kAny, 0, nullptr),
    PRIVATE_ROW(VGA2USB, kAny, 0, nullptr),
};

#undef PRIVATE_ROW

} // namespace

const AppInEventRow* AppPrivateInEventFindRow(uint32_t code)
{
    return AppInEventFindIn(kPrivateRows, std::size(kPrivateRows), code);
}

// The rows are static and constant: the pointer stays valid for the life of the program, and the
// caller must not free it. The count is written without a test, so it must not be null.
const AppInEventRow* AppPrivateInEventGetRows(size_t* count)
{
    *count = std::size(kPrivateRows);
    return kPrivateRows;
}

void OnPrivateInEvent(AppLogic* logic, uint32_t code, const void* payload, uint32_t size)
{
    // The handlers are reached only through the table given here, so a new event needs a handler
    // and a row but no change to this call. The text is the one for a code without a row.
    AppInEventDispatch(logic, kPrivateRows, std::size(kPrivateRows), kPrivatePrefix,
                       "Received unknown private in event!", code, payload, size);
}
