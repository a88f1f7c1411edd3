#include "HostOutEvents.h"

#include "HostDispatch.h"
#include "HostLog.h"
#include "HostProcess.h"
#include "ZeltoAgent.h"
#include "Products/Client/ClientLib/ZeltoClient.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

std::atomic<int32_t> g_ConfStatus{0};

namespace
{

std::atomic<HostPrivateOutEventMapper> g_privateMapper{nullptr};

// ---- the queue -----------------------------------------------------------

struct OutEventHandlerArgs
{
    int32_t event;
    std::unique_ptr<unsigned char[]> payload;
    uint32_t size;
    void* userData;
};

std::mutex outEventHandler_mutex;
std::condition_variable outEventRecieved;
std::deque<OutEventHandlerArgs> OutEventsQueue;
std::thread g_outEventThread;

void Enqueue(OutEventHandlerArgs entry)
{
    {
        std::lock_guard<std::mutex> lock(outEventHandler_mutex);
        OutEventsQueue.push_back(std::move(entry));
    }
    outEventRecieved.notify_one();
}

// ---- delayed sends ---------------------------------------------------------

struct DelayedSend
{
    std::thread thread;
    std::atomic<bool> done{false};
};

std::mutex g_delayMutex;
std::condition_variable g_delayWake;
bool g_delayCancel = false;
std::list<DelayedSend> g_delayed;

void DelayOutEventThread(DelayedSend* self, Json::Value root, int64_t delayMicroseconds,
                         int32_t code)
{
    bool cancelled;
    {
        std::unique_lock<std::mutex> lock(g_delayMutex);
        cancelled = g_delayWake.wait_for(lock, std::chrono::microseconds(delayMicroseconds),
                                         [] { return g_delayCancel; });
    }
    if (!cancelled)
    {
        HOST_LOG_INFO("DelayOutEventThread Sending outEvent: [%d]", code);
        ZeltoAgent::getInstance().sendMessage(root, "DelayOutEvent");
    }
    self->done.store(true);
}

void StartDelayedSend(const Json::Value& root, int32_t code)
{
    std::lock_guard<std::mutex> lock(g_delayMutex);
    // Reap the threads that have finished.
    for (auto it = g_delayed.begin(); it != g_delayed.end();)
    {
        if (it->done.load())
        {
            it->thread.join();
            it = g_delayed.erase(it);
        }
        else
        {
            ++it;
        }
    }
    if (g_delayCancel)
        return;
    DelayedSend& slot = g_delayed.emplace_back();
    slot.thread = std::thread(DelayOutEventThread, &slot, root, int64_t{1000000}, code);
}

// ---- payload helpers -----------------------------------------------------

template <class Record> Record Load(const void* payload)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    Record record;
    std::memcpy(&record, payload, sizeof record);
    return record;
}

template <size_t N> Json::Value Text(const char (&field)[N])
{
    return Json::Value(std::string(field, strnlen(field, N)));
}

Json::Value U(uint32_t v)
{
    return Json::Value(Json::UInt(v));
}
Json::Value I(int32_t v)
{
    return Json::Value(Json::Int(v));
}
Json::Value B(uint8_t v)
{
    return Json::Value(v != 0);
}

const char* const kUserMessages[] = {
    "ChangesToAudioVideoDevices",                  // 0
    "CannotDetermineLogPath",                      // 1
    "CannotDetermineInstalledPath",                // 2
    "CannotWriteLogFile",                          // 3
    "InitError",                                   // 4
    "InitErrorZeltoSdkBase",                       // 5
    "InitErrorFrameworkLog",                       // 6
    "InitErrorZeltoDesktopLog",                    // 7
    "InitErrorZeltoproxyLog",                      // 8
    "InitErrorSdkClient",                          // 9
    "InitErrorConstructionZdLogic",                // 10
    "InitErrorStartZdLogic",                       // 11
    "InitErrorZdHelperConstruct",                  // 12
    "InitErrorZdHelperStart",                      // 13
    "InitErrorConstructionStringTranslationTable", // 14
    "InitErrorSse2CheckFailed",                    // 15
    "TaskbarIconError",                            // 16
    "ConfStatusHotkey",                            // 17
    "AudioDebugHotkey",                            // 18
    "LogSettingsHotkey",                           // 19
    "AppServerCommError",                          // 20
    "ProtocolVersionError",                        // 21
    "InvaliduserError",                            // 22
    "InvalidmacError",                             // 23
    "UserinconfError",                             // 24
    "InvalidconfError",                            // 25
    "MaxportsError",                               // 26
    "LockedconfError",                             // 27
    "NorouterError",                               // 28
    "ConfmaxusersError",                           // 29
    "MaxdesktopsError",                            // 30
    "OfflinecallerError",                          // 31
    "OfflinecalleeError",                          // 32
    "InternalError",                               // 33
    "StartVideoInternalError",                     // 34
    "StartAudioInternalError",                     // 35
    "ContactUserInternalError",                    // 36
    "UserNoAnswer",                                // 37
    "RouterRejectJoinError",                       // 38
    "OtherPartyHangup",                            // 39
    "NoCamera",                                    // 40
    "NoMicrophone",                                // 41
    "JoinInternalError",                           // 42
    "NoSpeakers",                                  // 43
    "CompleteCallInternalError",                   // 44
    "JoinError",                                   // 45
    "CallerCancelled",                             // 46
    "CalleeDeclined",                              // 47
    "LoggedInElsewhereError",                      // 48
    "NotLoggedInError",                            // 49
    "InCallError",                                 // 50
    "InCallOrConferenceError",                     // 51
    "UnexpectedError",                             // 52
    "CallInternalError",                           // 53
    "SigninInternalError",                         // 54
    "AcceptInternalError",                         // 55
    "IgnoreInternalError",                         // 56
    "RestartVideoInternalError",                   // 57
    "LockInternalError",                           // 58
    "MissingValueFOptionError",                    // 59
    "MissingValueLOptionError",                    // 60
    "MissingValueLsOptionError",                   // 61
    "RangeLsOptionError",                          // 62
    "MissingValueChOptionError",                   // 63
    "RangeChOptionError",                          // 64
    "MissingValueCwOptionError",                   // 65
    "RangeCwOptionError",                          // 66
    "MissingValueLpOptionError",                   // 67
    "RangeLpOptionError",                          // 68
    "MissingValueMdOptionError",                   // 69
    "RangeMdOptionError",                          // 70
    "MissingValuePOptionError",                    // 71
    "MissingValueSOptionError",                    // 72
    "MissingValueUOptionError",                    // 73
    "DirectXDisabledError",                        // 74
    "NoDirectXError",                              // 75
    "NoMacAddrError",                              // 76
    "DisconnectedFromConference",                  // 77
    "ConnectionToServerLost",                      // 78
    "HeartbeatFailed",                             // 79
    "Disconnected",                                // 80
    "HttpResponseCode",                            // 81
    "HttpResponse407",                             // 82
    "InvitationTimedOut",                          // 83
    "ProxyConnectError",                           // 84
    "CouldntResolveProxy",                         // 85
    "QueueInternalError",                          // 86
    "UnknownMessage",                              // 87
    "LoggedOutByServer",                           // 88
    "NetworkConnectivity",                         // 89
    "CallTimedOut",                                // 90
    "WebProxyError",                               // 91
    "UnknownMessage",                              // 92
    "UnknownMessage",                              // 93
    "CheckUpdatesNormalMsg",                       // 94
    "SelectedDeviceLostMsg",                       // 95
    "DeviceSelectionChangedMsg",                   // 96
    "AudioEchoCouplingWarning",                    // 97
    "DiagnosticsReportGenerated",                  // 98
    "TooFrequentStartVideoIgnored",                // 99
    "TooFrequentStopVideoIgnored",                 // 100
    "BadStunServer",                               // 101
    "NoNwInterfaces",                              // 102
    "FailedOpenMediaConnection",                   // 103
    "UnknownMessage",                              // 104
    "NoMessage",                                   // 105
};

const char* DeviceTypeText(int32_t type)
{
    switch (type)
    {
    case 1:
        return "AudioOut";
    case 2:
        return "AudioIn";
    case 3:
        return "Video";
    case 4:
        return "RingTone";
    default:
        return nullptr;
    }
}

std::string Base64(const unsigned char* data, size_t size)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < size; i += 3)
    {
        uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < size)
    {
        uint32_t n = uint32_t(data[i]) << 16;
        if (i + 1 < size)
            n |= uint32_t(data[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Frame bytes travel as base64; a frame whose text could not fit the
// browser's message limit is dropped before it is encoded.
bool FrameDataFits(int32_t event, size_t bytes)
{
    const size_t encoded = (bytes + 2) / 3 * 4;
    if (encoded >= kHostMaxOutgoingFrame)
    {
        HOST_LOG_ERROR("OutEventThread: OnOutEvent() EVENT: [%d] frame of %zu bytes exceeds the "
                       "message limit, dropped",
                       event, bytes);
        return false;
    }
    return true;
}

// Size check of a payload against its record: a shorter payload is logged
// and its event goes out with null params.
template <class Record> bool Fits(int32_t event, const void* payload, uint32_t size)
{
    if (payload && size >= sizeof(Record))
        return true;
    HOST_LOG_ERROR("OutEventThread: OnOutEvent() EVENT: [%d] payload of %u bytes is shorter than "
                   "its record (%zu bytes)",
                   event, size, sizeof(Record));
    return false;
}

} // namespace

const char* HostUserMessageText(uint32_t number)
{
    return number < sizeof kUserMessages / sizeof kUserMessages[0] ? kUserMessages[number]
                                                                   : "UnknownMessage";
}

const char* HostCallStateText(int32_t state)
{
    static const char* const kStates[] = {"Idle",    "Ringing",      "Calling",
                                          "Joining", "InConference", "Disconnecting"};
    return state >= 0 && state < 6 ? kStates[state] : "Idle";
}

void HostSetPrivateOutEventMapper(HostPrivateOutEventMapper mapper)
{
    g_privateMapper.store(mapper);
}

HostOutEventAction HostOutEventToJson(int32_t event, const void* payload, uint32_t size,
                                      Json::Value& root)
{
    if (event < 99 || event > 99999)
        return HOST_OUT_EVENT_PRIVATE;
    if (!payload)
        size = 0;
    HOST_LOG_INFO("OutEventThread: OnOutEvent() Entering EVENT: [%d]", event);
    root = Json::Value(Json::objectValue);
    root["code"] = event;
    Json::Value params; // null until the first member
    HostOutEventAction action = HOST_OUT_EVENT_SEND;

    switch (event)
    {
    case 100:
        if (Fits<ZeltoClientUserMessageType_>(event, payload, size))
        {
            auto r = Load<ZeltoClientUserMessageType_>(payload);
            params["messageType"] = HostUserMessageText(r.messageType);
            Json::Value codes(Json::arrayValue);
            for (uint32_t c : r.messageCode)
                codes.append(U(c));
            params["messageCode"] = codes;
        }
        break;
    case 200:
    {
        char version[32] = {0};
        ZeltoClientGetVersion(version, sizeof version);
        version[sizeof version - 1] = 0;
        HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED "
                      "ZeltoClient API Version: [%s]",
                      version);
        break;
    }
    case 300:
        if (Fits<ZeltoClientOutEventSignIn_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventSignIn_>(payload);
            params["guestLogin"] = B(r.guestLogin);
            params["showDialpad"] = B(r.showDialpad);
            params["showStartmeeting"] = B(r.showStartmeeting);
            params["signinType"] = I(r.signinType);
            params["signinSecured"] = B(r.signinSecured);
        }
        break;
    case 400:
    case 901:
    case 1100:
    case 1201:
        break; // null params
    case 601:
        if (Fits<ZeltoClientOutEventDeviceType_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventDeviceType_>(payload);
            if (const char* text = DeviceTypeText(r.deviceType))
                params["deviceType"] = text;
        }
        break;
    case 602:
        if (Fits<ZeltoClientOutEventDeviceSelection_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventDeviceSelection_>(payload);
            params["deviceType"] = I(r.deviceType);
            params["changeType"] = I(r.changeType);
            params["prevDeviceName"] = Text(r.prevDeviceName);
            params["newDeviceName"] = Text(r.newDeviceName);
        }
        break;
    case 603:
        if (Fits<ZeltoClientOutEventDeviceType_>(event, payload, size))
        {
            params["deviceType"] = I(Load<ZeltoClientOutEventDeviceType_>(payload).deviceType);
        }
        break;
    case 700:
    case 800:
    case 900:
    case 1000:
        if (Fits<ZeltoClientOutEventProgress_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventProgress_>(payload);
            params["numProgressSteps"] = U(r.numProgressSteps);
            params["caption"] = Text(r.caption);
        }
        break;
    case 1200:
        g_ConfStatus.store(1);
        break;
    case 1202:
        if (Fits<ZeltoClientOutEventParticipantCount_>(event, payload, size))
        {
            params["participantCount"] =
                I(Load<ZeltoClientOutEventParticipantCount_>(payload).participantCount);
        }
        break;
    case 1203:
        g_ConfStatus.store(0);
        break;
    case 1210:
    case 1211:
        if (Fits<ZeltoClientOutEventRemoteSource_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventRemoteSource_>(payload);
            params["sourceType"] = I(r.sourceType);
            params["participantURI"] = Text(r.participantURI);
            params["displayName"] = Text(r.displayName);
            params["sourceName"] = Text(r.sourceName);
        }
        break;
    case 1300:
        if (Fits<ZeltoClientOutEventIncomingCall_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventIncomingCall_>(payload);
            params["invitingUser"] = Text(r.invitingUser);
            params["onCallFlag"] = B(r.onCallFlag);
        }
        break;
    case 1400:
        if (Fits<ZeltoClientOutEventPreviewMode_>(event, payload, size))
        {
            params["previewMode"] = I(Load<ZeltoClientOutEventPreviewMode_>(payload).previewMode);
        }
        break;
    case 1500:
    case 1501:
    case 1502:
    case 1503:
    case 1504:
        if (Fits<ZeltoClientOutEventMuted_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventMuted_>(payload);
            params["isMuted"] = B(r.isMuted);
            params["errorCode"] = U(r.errorCode);
        }
        break;
    case 1600:
    case 1601:
        if (Fits<ZeltoClientOutEventShare_>(event, payload, size))
        {
            params["URI"] = Text(Load<ZeltoClientOutEventShare_>(payload).URI);
        }
        if (event == 1600)
            action = HOST_OUT_EVENT_DELAY;
        break;
    case 1700:
        if (Fits<ZeltoClientOutEventSnapResize_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventSnapResize_>(payload);
            params["width"] = U(r.width);
            params["height"] = U(r.height);
        }
        break;
    case 1800:
        if (Fits<ZeltoClientOutEventRendererLimits_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventRendererLimits_>(payload);
            params["bandwithLimit"] = I(r.bandwithLimit);
            params["cpuLimit"] = I(r.cpuLimit);
            params["userLimit"] = I(r.userLimit);
        }
        break;
    case 2000:
    case 2001:
        if (Fits<ZeltoClientOutEventKey_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventKey_>(payload);
            params["key"] = U(r.key);
            params["count"] = U(r.count);
        }
        break;
    case 2002:
    case 2003:
    case 2004:
    case 2005:
        if (Fits<ZeltoClientOutEventMouse_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventMouse_>(payload);
            params["button"] = U(r.button);
            params["count"] = U(r.count);
            params["xPos"] = I(r.xPos);
            params["yPos"] = I(r.yPos);
            params["shift"] = B(r.shift);
            params["ctrl"] = B(r.ctrl);
            params["alt"] = B(r.alt);
            params["command"] = B(r.command);
            params["scrollDeltaX"] = I(r.scrollDeltaX);
            params["scrollDeltaY"] = I(r.scrollDeltaY);
            params["scrollDeltaZ"] = I(r.scrollDeltaZ);
        }
        break;
    case 2007:
        if (Fits<ZeltoClientOutEventNativeWindow_>(event, payload, size))
        {
            char text[24];
            snprintf(text, sizeof text, "%016llX",
                     static_cast<unsigned long long>(
                         Load<ZeltoClientOutEventNativeWindow_>(payload).window));
            params["window"] = text;
        }
        break;
    case 2100:
        if (Fits<ZeltoClientOutEventFeccCount_>(event, payload, size))
        {
            params["numberParticipants"] =
                I(Load<ZeltoClientOutEventFeccCount_>(payload).numberParticipants);
        }
        break;
    case 2101:
        if (Fits<ZeltoClientOutEventFeccCommand_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventFeccCommand_>(payload);
            params["srcParticipantID"] = Text(r.srcParticipantID);
            params["cameraCommand"] = I(r.cameraCommand);
            params["commandId"] = Text(r.commandId);
            params["commandData"] = Text(r.commandData);
        }
        break;
    case 2102:
        if (Fits<ZeltoClientOutEventParticipantVideoMode_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventParticipantVideoMode_>(payload);
            params["uri"] = Text(r.uri);
            params["videoMode"] = I(r.videoMode);
            params["isSet"] = B(r.isSet);
        }
        break;
    case 2103:
        if (Fits<ZeltoClientOutEventRecordingStatus_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventRecordingStatus_>(payload);
            params["eventID"] = I(r.eventID);
            params["eventStatus"] = B(r.eventStatus);
        }
        break;
    case 2104:
        if (Fits<ZeltoClientOutEventFeccStatus_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventFeccStatus_>(payload);
            params["statusCode"] = I(r.statusCode);
            params["curFeccUri"] = Text(r.curFeccUri);
        }
        break;
    case 2200:
        if (Fits<ZeltoClientOutEventMediaControl_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventMediaControl_>(payload);
            params["mediaCommand"] = I(r.mediaCommand);
            params["mediaType"] = I(r.mediaType);
            params["mediaSource"] = I(r.mediaSource);
        }
        break;
    case 2300:
        if (Fits<ZeltoClientOutEventLogin_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventLogin_>(payload);
            params["error"] = U(r.error);
            params["portalUri"] = Text(r.portalUri);
            params["userName"] = Text(r.userName);
            HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_LOGIN: portal: [%s] "
                          "username: [%s] error: [%d]",
                          params["portalUri"].asCString(), params["userName"].asCString(),
                          static_cast<int>(r.error));
        }
        break;
    case 2302:
        if (Fits<ZeltoClientOutEventLinked_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventLinked_>(payload);
            params["error"] = I(r.error);
            HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_LINKED: error: [%d]",
                          r.error);
        }
        break;
    case 2303:
        HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_SIGNED_IN");
        break;
    case 2304:
        if (Fits<ZeltoClientOutEventSignedOut_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventSignedOut_>(payload);
            params["cause"] = I(r.cause);
            params["error"] = I(r.error);
            params["guestLogin"] = B(r.guestLogin);
            HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT: error: "
                          "[%d], cause: [%d], guestLogin: [%d]",
                          r.error, r.cause, static_cast<int>(r.guestLogin != 0));
        }
        break;
    case 2305:
        if (Fits<ZeltoClientOutEventRoomLink_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventRoomLink_>(payload);
            params["serverUri"] = Text(r.serverUri);
            params["error"] = I(r.error);
            params["state"] = I(r.state);
            HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_ROOM_LINK: state: "
                          "[%d] error: [%d] serverUri: [%s]",
                          r.state, r.error, params["serverUri"].asCString());
        }
        break;
    case 2306:
        if (Fits<ZeltoClientOutEventClientVersionCheck_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventClientVersionCheck_>(payload);
            params["error"] = I(r.error);
            params["currentTag"] = Text(r.currentTag);
            params["installerUri"] = Text(r.installerUri);
        }
        break;
    case 2500:
        if (Fits<ZeltoClientOutEventCallState_>(event, payload, size))
        {
            params["callState"] =
                HostCallStateText(Load<ZeltoClientOutEventCallState_>(payload).state);
        }
        break;
    case 2600:
    case 2601:
        if (Fits<ZeltoClientOutEventChat_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventChat_>(payload);
            params["uri"] = Text(r.uri);
            params["displayName"] = Text(r.displayName);
            params["message"] = Text(r.message);
        }
        break;
    case 2710:
        if (Fits<ZeltoClientOutEventPortalPrefix_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventPortalPrefix_>(payload);
            params["result"] = I(r.result);
            params["portalPrefix"] = Text(r.portalPrefix);
        }
        break;
    case 2715:
        if (Fits<ZeltoClientEventPortalFeatures_>(event, payload, size))
        {
            auto r = Load<ZeltoClientEventPortalFeatures_>(payload);
            // The count indexes a fixed array: never beyond its capacity.
            uint32_t count = r.featureCount;
            if (count > ZELTO_CLIENT_PORTAL_FEATURES_MAX)
            {
                HOST_LOG_ERROR(
                    "OutEventThread: OnOutEvent() EVENT: [%d] featureCount %u clamped to %d", event,
                    count, ZELTO_CLIENT_PORTAL_FEATURES_MAX);
                count = ZELTO_CLIENT_PORTAL_FEATURES_MAX;
            }
            params["featureCount"] = U(count);
            Json::Value list; // null when there is no feature
            for (uint32_t i = 0; i < count; ++i)
            {
                Json::Value entry;
                entry["featureName"] = I(r.features[i].featureName);
                entry["isEnabled"] = I(r.features[i].isEnabled ? 1 : 0);
                list.append(entry);
            }
            params["featureStatus"] = list;
        }
        break;
    case 2720:
        if (Fits<ZeltoClientOutEventCpuUsage_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventCpuUsage_>(payload);
            params["currentCpuUsageStatus"] = I(r.currentCpuUsageStatus);
            Json::Value actions;
            actions["reducedToThirtyFps"] = U(r.reducedToThirtyFps);
            actions["reducedToFifteenFps"] = U(r.reducedToFifteenFps);
            actions["reducedToSevenFps"] = U(r.reducedToSevenFps);
            actions["reducedToThreeFourthResolution"] = U(r.reducedToThreeFourthResolution);
            actions["reducedToHalfResolution"] = U(r.reducedToHalfResolution);
            actions["reducedNumberOfDecodeStreams"] = U(r.reducedNumberOfDecodeStreams);
            actions["reducedToHalfEncodeFps"] = U(r.reducedToHalfEncodeFps);
            actions["reducedToThreeFourthEncodeResolution"] =
                U(r.reducedToThreeFourthEncodeResolution);
            actions["reducedToHalfEncodeResolution"] = U(r.reducedToHalfEncodeResolution);
            params["cpuUsageActions"] = actions;
        }
        break;
    case 2800:
        if (Fits<ZeltoClientOutEventLectureModeStage_>(event, payload, size))
        {
            params["stage"] = I(Load<ZeltoClientOutEventLectureModeStage_>(payload).stage);
        }
        break;
    case 2802:
        if (Fits<ZeltoClientOutEventLecturePresenter_>(event, payload, size))
        {
            params["uriOfPresenter"] =
                Text(Load<ZeltoClientOutEventLecturePresenter_>(payload).uriOfPresenter);
        }
        break;
    case 2810:
        if (Fits<ZeltoClientOutEventAudioFrame_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventAudioFrame_>(payload);
            // The PCM bytes are whatever follows the header, up to the payload's end.
            const size_t bytes = size - sizeof r;
            if (!FrameDataFits(event, bytes))
                return HOST_OUT_EVENT_DROP;
            params["participantURI"] = Text(r.participantURI);
            params["sourceId"] = U(r.sourceId);
            params["viewPriority"] = U(r.viewPriority);
            Json::Value frame;
            frame["energy"] = I(r.energy);
            frame["bps"] = U(r.bps);
            frame["samplingRate"] = U(r.samplingRate);
            frame["channels"] = U(r.channels);
            frame["samples"] = U(r.samples);
            frame["data"] = Base64(static_cast<const unsigned char*>(payload) + sizeof r, bytes);
            params["frame"] = frame;
        }
        break;
    case 2811:
        if (Fits<ZeltoClientOutEventVideoFrame_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventVideoFrame_>(payload);
            // The frame's own size never reaches past the payload.
            size_t bytes = size - sizeof r;
            if (r.size < bytes)
                bytes = r.size;
            if (!FrameDataFits(event, bytes))
                return HOST_OUT_EVENT_DROP;
            params["participantURI"] = Text(r.participantURI);
            params["mediaType"] = I(r.mediaType);
            params["sourceId"] = U(r.sourceId);
            params["viewPriority"] = U(r.viewPriority);
            Json::Value frame;
            frame["width"] = U(r.width);
            frame["height"] = U(r.height);
            frame["format"] = U(r.format);
            frame["size"] = U(r.size);
            frame["data"] = Base64(static_cast<const unsigned char*>(payload) + sizeof r, bytes);
            params["frame"] = frame;
        }
        break;
    case 2820:
        if (Fits<ZeltoClientOutEventRoomSettingResult_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventRoomSettingResult_>(payload);
            params["requestId"] = U(r.requestId);
            params["roomSettingId"] = I(r.roomSettingId);
            params["result"] = I(r.result);
        }
        break;
    case 2830:
        if (Fits<ZeltoClientOutEventDeviceTest_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventDeviceTest_>(payload);
            if (const char* text = DeviceTypeText(r.deviceType))
                params["deviceType"] = text;
            if (r.action == 1)
                params["action"] = "DeviceTestStart";
            if (r.action == 2)
                params["action"] = "DeviceTestStop";
            if (r.result == 1)
                params["result"] = "DeviceTestSuccess";
            if (r.result == 2)
                params["result"] = "DeviceTestFailed";
        }
        break;
    case 2855:
        if (Fits<ZeltoClientOutEventControlAllResult_>(event, payload, size))
        {
            auto r = Load<ZeltoClientOutEventControlAllResult_>(payload);
            params["requestId"] = U(r.requestId);
            params["controlCommand"] = I(r.controlCommand);
            params["result"] = I(r.result);
        }
        break;
    case 2860:
        if (Fits<ZeltoClientOutEventNetworkInterfaces_>(event, payload, size))
        {
            params["numValidInterfaces"] =
                U(Load<ZeltoClientOutEventNetworkInterfaces_>(payload).numValidInterfaces);
        }
        break;
    default:
        HOST_LOG_INFO("OutEventThread: OnOutEvent() Unknown EVENT: [%d]", event);
        break;
    }
    root["params"] = params;
    return action;
}

void OnOutEvent(int32_t event, const void* payload, uint32_t size)
{
    Json::Value root;
    switch (HostOutEventToJson(event, payload, size, root))
    {
    case HOST_OUT_EVENT_SEND:
        ZeltoAgent::getInstance().sendMessage(root, "OnOutEvent");
        break;
    case HOST_OUT_EVENT_DELAY:
        StartDelayedSend(root, event);
        break;
    case HOST_OUT_EVENT_DROP:
        break;
    case HOST_OUT_EVENT_PRIVATE:
        if (HostPrivateOutEventMapper mapper = g_privateMapper.load())
        {
            mapper(event, payload, size);
        }
        else
        {
            HOST_LOG_INFO("OutEventThread: OnOutEvent() Unknown EVENT: [%d]", event);
        }
        break;
    }
}

void ZeltoClientCallback(int32_t event, const void* data, uint32_t size, void* userData)
{
    if (g_Debug.load() == -2)
    {
        HOST_LOG_INFO("ZeltoClientCallback() Received EVENT: [%d] while exiting, skipped.", event);
        return;
    }
    if (!data)
        size = 0;
    OutEventHandlerArgs entry{event, nullptr, size, userData};
    if (size)
    {
        entry.payload.reset(new (std::nothrow) unsigned char[size]);
        if (!entry.payload)
        {
            HOST_LOG_ERROR("ZeltoClientCallback() EVENT: [%d] cannot copy %u bytes, dropped", event,
                           size);
            return;
        }
        std::memcpy(entry.payload.get(), data, size);
    }
    Enqueue(std::move(entry));
    HOST_LOG_INFO("ZeltoClientCallback() Received and Queued EVENT: [%d]", event);
}

static void OnOutEventHandler()
{
    HOST_LOG_INFO("OutEventThread: STARTED");
    for (;;)
    {
        std::deque<OutEventHandlerArgs> batch;
        {
            std::unique_lock<std::mutex> lock(outEventHandler_mutex);
            outEventRecieved.wait(lock, [] { return !OutEventsQueue.empty(); });
            batch.swap(OutEventsQueue);
        }
        for (OutEventHandlerArgs& entry : batch)
        {
            if (entry.event == kHostExitSentinel)
            {
                HOST_LOG_INFO("OutEventThread: EXIT InputThread Exit (Mac)");
                HOST_LOG_INFO("OutEventThread: EXIT");
                return; // the rest of the batch is dropped with it
            }
            try
            {
                OnOutEvent(entry.event, entry.payload.get(), entry.size);
            }
            catch (...)
            {
                HOST_LOG_ERROR("OutEventThread: Error while processing EVENT: [%i]", entry.event);
            }
            entry.payload.reset();
        }
    }
}

void HostOutEventsStart()
{
    {
        std::lock_guard<std::mutex> lock(g_delayMutex);
        g_delayCancel = false;
    }
    g_outEventThread = std::thread(OnOutEventHandler);
}

void HostPostOutEventSentinel()
{
    Enqueue(OutEventHandlerArgs{kHostExitSentinel, nullptr, 0, nullptr});
}

void HostOutEventsJoin()
{
    if (g_outEventThread.joinable())
        g_outEventThread.join();
    {
        std::lock_guard<std::mutex> lock(outEventHandler_mutex);
        OutEventsQueue.clear();
    }
    std::list<DelayedSend> delayed;
    {
        std::lock_guard<std::mutex> lock(g_delayMutex);
        g_delayCancel = true;
        delayed.splice(delayed.end(), g_delayed);
    }
    g_delayWake.notify_all();
    for (DelayedSend& d : delayed)
        d.thread.join();
}
