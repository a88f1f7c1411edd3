#include "HostDispatch.h"

#include "HostLog.h"
#include "HostProcess.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace
{

const HostRequestType kTypes[] = {
    {"RequestGetVersion", HOST_KIND_LOCAL, 0, ""},
    {"RequestSetLogLevelsAndCategories", HOST_KIND_REQUEST, 102000,
     "ZELTO_CLIENT_REQUEST_SET_LOG_LEVELS_AND_CATEGORIES"},
    {"RequestGetCallState", HOST_KIND_REQUEST, 101508, "ZELTO_CLIENT_REQUEST_GET_CALL_STATE"},
    {"RequestGetMutedAudioOut", HOST_KIND_REQUEST, 101001,
     "ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_OUT"},
    {"RequestGetMutedAudioIn", HOST_KIND_REQUEST, 101000,
     "ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_IN"},
    {"RequestGetMutedVideo", HOST_KIND_REQUEST, 101002, "ZELTO_CLIENT_REQUEST_GET_MUTED_VIDEO"},
    {"RequestGetMutedServerAudioIn", HOST_KIND_REQUEST, 101003,
     "ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN"},
    {"RequestGetMutedServerVideo", HOST_KIND_REQUEST, 101004,
     "ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_VIDEO"},
    {"RequestGetVolumeAudioIn", HOST_KIND_REQUEST, 100300,
     "ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN"},
    {"RequestSetVolumeAudioIn", HOST_KIND_REQUEST, 100301,
     "ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN"},
    {"RequestGetVolumeAudioOut", HOST_KIND_REQUEST, 100302,
     "ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT"},
    {"RequestSetVolumeAudioOut", HOST_KIND_REQUEST, 100303,
     "ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT"},
    {"RequestGetEID", HOST_KIND_REQUEST, 100200, "ZELTO_CLIENT_REQUEST_GET_EID"},
    {"RequestGetAudioEnergyInfo", HOST_KIND_PRIVATE_REQUEST, 302000,
     "ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO"},
    {"RequestGetNumParticipants", HOST_KIND_REQUEST, 101609,
     "ZELTO_CLIENT_REQUEST_GET_NUM_PARTICIPANTS"},
    {"RequestGetParticipantNameAt", HOST_KIND_REQUEST, 101610,
     "ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT"},
    {"RequestGetParticipantStatisticsAt", HOST_KIND_REQUEST, 101611,
     "ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT"},
    {"RequestGetConfiguration", HOST_KIND_REQUEST, 100100,
     "ZELTO_CLIENT_REQUEST_GET_CONFIGURATION"},
    {"RequestGetSendMaxKbps", HOST_KIND_REQUEST, 100400, "ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS"},
    {"RequestSetSendMaxKbps", HOST_KIND_REQUEST, 100401, "ZELTO_CLIENT_REQUEST_SET_SEND_MAX_KBPS"},
    {"RequestGetReceiveMaxKbps", HOST_KIND_REQUEST, 100402,
     "ZELTO_CLIENT_REQUEST_GET_RECV_MAX_KBPS"},
    {"RequestSetReceiveMaxKbps", HOST_KIND_REQUEST, 100403,
     "ZELTO_CLIENT_REQUEST_SET_RECV_MAX_KBPS"},
    {"RequestSetLabel", HOST_KIND_REQUEST, 100600, "ZELTO_CLIENT_REQUEST_SET_LABEL"},
    {"RequestGetEchoRecommendation", HOST_KIND_REQUEST, 101300,
     "ZELTO_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION"},
    {"RequestCheckRecommended", HOST_KIND_REQUEST, 101301,
     "ZELTO_CLIENT_REQUEST_CHECK_RECOMMENDED"},
    {"RequestGetCurrentUser", HOST_KIND_REQUEST, 101500, "ZELTO_CLIENT_REQUEST_GET_CURRENT_USER"},
    {"RequestGetParticipantsLimit", HOST_KIND_REQUEST, 101502,
     "ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT"},
    {"RequestSetConfiguration", HOST_KIND_REQUEST, 100101,
     "ZELTO_CLIENT_REQUEST_SET_CONFIGURATION"},
    {"RequestGetWebProxySettingsValid", HOST_KIND_REQUEST, 101400,
     "ZELTO_CLIENT_REQUEST_GET_WEB_PROXY_SETTING_VALID"},
    {"RequestGetInvitingUser", HOST_KIND_REQUEST, 101504, "ZELTO_CLIENT_REQUEST_GET_INVITING_USER"},
    {"RequestGetCurrentSessionZeltoRouter", HOST_KIND_REQUEST, 101505,
     "ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_ZELTO_ROUTER"},
    {"RequestGetFeccList", HOST_KIND_REQUEST, 101506, "ZELTO_CLIENT_REQUEST_GET_FECC_LIST"},
    {"RequestGetEncodeResolution", HOST_KIND_REQUEST, 101603,
     "ZELTO_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION"},
    {"RequestGetVideoFrameRateInfo", HOST_KIND_REQUEST, 101604,
     "ZELTO_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO"},
    {"RequestGetMediaInfo", HOST_KIND_REQUEST, 101605, "ZELTO_CLIENT_REQUEST_GET_MEDIA_INFO"},
    {"RequestGetRateShaperInfo", HOST_KIND_REQUEST, 101606,
     "ZELTO_CLIENT_REQUEST_GET_RATE_SHAPER_INFO"},
    {"RequestGetCurrentCpuUtilization", HOST_KIND_REQUEST, 101607,
     "ZELTO_CLIENT_REQUEST_GET_CURRENT_CPU_UTIL"},
    {"RequestGetEndpointStatus", HOST_KIND_REQUEST, 101800,
     "ZELTO_CLIENT_REQUEST_GET_ENDPOINT_STATUS"},
    {"RequestGetCurrentSessionDisplayInfo", HOST_KIND_REQUEST, 101501,
     "ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO"},
    {"RequestGetConferenceInfo", HOST_KIND_REQUEST, 101507,
     "ZELTO_CLIENT_REQUEST_GET_CONFERENCE_INFO"},
    {"RequestGetParticipants", HOST_KIND_REQUEST, 101612,
     "ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST"},
    {"RequestGetWindowShares", HOST_KIND_REQUEST, 100500, "ZELTO_CLIENT_REQUEST_GET_WINDOW_SHARES"},
    {"RequestGetWindowsAndDesktops", HOST_KIND_REQUEST, 102200,
     "ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS"},
    {"RequestGetPreviewMode", HOST_KIND_REQUEST, 100900, "ZELTO_CLIENT_REQUEST_GET_PREVIEW_MODE"},
    {"RequestSetWindowShares", HOST_KIND_REQUEST, 100501, "ZELTO_CLIENT_REQUEST_SET_WINDOW_SHARES"},
    {"RequestGetConnectivityInfo", HOST_KIND_REQUEST, 100204,
     "ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO"},
    {"RequestSetWebProxyCredentials", HOST_KIND_REQUEST, 101402,
     "ZELTO_CLIENT_REQUEST_SET_WEBPROXY_USERNAME_PASSWORD"},
    {"RequestGetBandwidthInfo", HOST_KIND_REQUEST, 101602,
     "ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO"},
    {"RequestSetCameraResolution", HOST_KIND_PRIVATE_REQUEST, 307003,
     "ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER"},
    {"RequestGetLayout", HOST_KIND_PRIVATE_REQUEST, 300400,
     "ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT"},
    {"RequestGetCameraStatus", HOST_KIND_LOCAL, 0, ""},
    {"RequestEnableAppShare", HOST_KIND_REQUEST, 100502, "ZELTO_CLIENT_REQUEST_ENABLE_APP_SHARE"},
    {"RequestSetDomain", HOST_KIND_LOCAL, 0, ""},
    {"InEventStart", HOST_KIND_START, 0, ""},
    {"InEventStop", HOST_KIND_STOP, 101508, "ZELTO_CLIENT_REQUEST_GET_CALL_STATE"},
    {"InEventResize", HOST_KIND_IN_EVENT, 800, "ZELTO_CLIENT_IN_EVENT_RESIZE"},
    {"InEventParticipantsLimit", HOST_KIND_IN_EVENT, 900,
     "ZELTO_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT"},
    {"InEventToggleShare", HOST_KIND_ACCEPTED, 0, ""},
    {"InEventLayout", HOST_KIND_IN_EVENT, 901, "ZELTO_CLIENT_IN_EVENT_LAYOUT"},
    {"InEventLeave", HOST_KIND_IN_EVENT, 201, "ZELTO_CLIENT_IN_EVENT_LEAVE"},
    {"InEventCancel", HOST_KIND_IN_EVENT, 200, "ZELTO_CLIENT_IN_EVENT_CANCEL"},
    {"InEventShare", HOST_KIND_IN_EVENT, 600, "ZELTO_CLIENT_IN_EVENT_SHARE"},
    {"InEventUnshare", HOST_KIND_IN_EVENT, 601, "ZELTO_CLIENT_IN_EVENT_UNSHARE"},
    {"InEventGroupChat", HOST_KIND_IN_EVENT, 2000, "ZELTO_CLIENT_IN_EVENT_GROUP_CHAT"},
    {"InEventPrivateChat", HOST_KIND_IN_EVENT, 2001, "ZELTO_CLIENT_IN_EVENT_PRIVATE_CHAT"},
    {"InEventMuteAudioIn", HOST_KIND_IN_EVENT, 500, "ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_IN"},
    {"InEventMuteAudioOut", HOST_KIND_IN_EVENT, 501, "ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_OUT"},
    {"InEventMuteVideo", HOST_KIND_IN_EVENT, 502, "ZELTO_CLIENT_IN_EVENT_MUTE_VIDEO"},
    {"InEventSignIn", HOST_KIND_IN_EVENT, 100, "ZELTO_CLIENT_IN_EVENT_SIGN_IN"},
    {"InEventLoginCancel", HOST_KIND_IN_EVENT, 1601, "ZELTO_CLIENT_IN_EVENT_LOGIN_CANCEL"},
    {"InEventLogin", HOST_KIND_IN_EVENT, 1600, "ZELTO_CLIENT_IN_EVENT_LOGIN"},
    {"InEventSignoff", HOST_KIND_IN_EVENT, 1603, "ZELTO_CLIENT_IN_EVENT_SIGNOFF"},
    {"InEventSetEchoDetection", HOST_KIND_IN_EVENT, 1100, "ZELTO_CLIENT_IN_EVENT_SET_ECHO_DETECT"},
    {"InEventSetEchoCancellation", HOST_KIND_IN_EVENT, 1101,
     "ZELTO_CLIENT_IN_EVENT_SET_ECHO_CANCEL"},
    {"InEventSetAGC", HOST_KIND_IN_EVENT, 1200, "ZELTO_CLIENT_IN_EVENT_SET_AUDIO_AGC"},
    {"InEventSetFreezeImage", HOST_KIND_IN_EVENT, 1701, "ZELTO_CLIENT_IN_EVENT_SET_FREEZE_IMAGE"},
    {"InEventPrecallTestCamera", HOST_KIND_IN_EVENT, 3245,
     "ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_CAMERA"},
    {"InEventPrecallTestMicrophone", HOST_KIND_IN_EVENT, 3246,
     "ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_MICROPHONE"},
    {"InEventAnswer", HOST_KIND_IN_EVENT, 300, "ZELTO_CLIENT_IN_EVENT_ANSWER"},
    {"InEventDecline", HOST_KIND_IN_EVENT, 301, "ZELTO_CLIENT_IN_EVENT_DECLINE"},
    {"InEventSetDisplayName", HOST_KIND_IN_EVENT, 3000, "ZELTO_CLIENT_IN_EVENT_SET_DISPLAY_NAME"},
    {"InEventResetDisplayName", HOST_KIND_IN_EVENT, 3100,
     "ZELTO_CLIENT_IN_EVENT_RESET_DISPLAY_NAME"},
    {"InEventPinParticipant", HOST_KIND_IN_EVENT, 1401,
     "ZELTO_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE"},
    {"InEventControlCamera", HOST_KIND_IN_EVENT, 1400, "ZELTO_CLIENT_IN_EVENT_CONTROL_CAMERA"},
    {"InEventSetSendBandwidthLimit", HOST_KIND_IN_EVENT, 1502,
     "ZELTO_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH"},
    {"InEventSetOffline", HOST_KIND_IN_EVENT, 1700, "ZELTO_CLIENT_IN_EVENT_SET_OFFLINE"},
    {"InEventControlConferenceRoomSettings", HOST_KIND_IN_EVENT, 3240,
     "ZELTO_CLIENT_IN_EVENT_CONTROL_CONFERENCE_ROOM_SETTINGS"},
    {"InEventStartPrecallTestSpeaker", HOST_KIND_IN_EVENT, 3247,
     "ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER"},
    {"InEventStopPrecallTestSpeaker", HOST_KIND_IN_EVENT, 3248,
     "ZELTO_CLIENT_IN_EVENT_STOP_PRECALL_TEST_SPEAKER"},
    {"InEventPlayDtmfTone", HOST_KIND_IN_EVENT, 1301,
     "ZELTO_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE"},
    {"InEventGetWindowsExt", HOST_KIND_PRIVATE_IN_EVENT, 201600,
     "ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT"},
    {"EventPreview", HOST_KIND_IN_EVENT, 400, "ZELTO_CLIENT_IN_EVENT_PREVIEW"},
    {"PrivateInEventZcsoapGuestLink", HOST_KIND_PRIVATE_IN_EVENT, 201000,
     "ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP"},
    {"PrivateInEventStartMyMeeting", HOST_KIND_PRIVATE_IN_EVENT, 200200,
     "ZELTO_CLIENT_PRIVATE_IN_EVENT_START_MY_MEETING"},
    {"PrivateInEventLayout", HOST_KIND_PRIVATE_IN_EVENT, 200100,
     "ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT"},
};

// Registered mapping handlers by type. Filled before the request worker
// starts; the lock keeps late registrations (tests) safe all the same.
std::mutex g_handlersLock;
std::map<std::string, HostRequestHandler, std::less<>>& Handlers()
{
    static std::map<std::string, HostRequestHandler, std::less<>> handlers;
    return handlers;
}

// The only host-local type this file answers itself.
void RequestGetVersion(Json::Value& request)
{
    request["version"] = kHostVersion;
}

const Json::Value* FindMember(const Json::Value& object, const char* name)
{
    return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

} // namespace

const HostRequestType* HostFindRequestType(std::string_view type)
{
    for (const HostRequestType& row : kTypes)
    {
        if (type == row.type)
            return &row;
    }
    return nullptr;
}

const HostRequestType* HostRequestTypes(size_t* count)
{
    if (count)
        *count = sizeof kTypes / sizeof kTypes[0];
    return kTypes;
}

void HostDispatchRegister(const char* type, HostRequestHandler handler)
{
    std::lock_guard<std::mutex> lock(g_handlersLock);
    if (handler)
        Handlers()[type] = handler;
    else
        Handlers().erase(std::string(type));
}

HostRequestHandler HostDispatchLookup(std::string_view type)
{
    {
        std::lock_guard<std::mutex> lock(g_handlersLock);
        auto it = Handlers().find(type);
        if (it != Handlers().end())
            return it->second;
    }
    if (type == "RequestGetVersion")
        return RequestGetVersion;
    return nullptr;
}

void HostDispatchClear()
{
    std::lock_guard<std::mutex> lock(g_handlersLock);
    Handlers().clear();
}

// ---- member readers ------------------------------------------------------

int32_t request_handler::valToInt(const Json::Value& value)
{
    if (value.isInt())
        return value.asInt();
    if (value.isString())
    {
        // Leading white space, an optional sign and the leading decimal digits,
        // as the standard conversion reads them; a value beyond 32 bits cannot be
        // a valid number here and reads like any other unreadable value.
        const char* text = value.asCString();
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(text, &end, 10);
        if (end == text)
            return 0;
        if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
            return INT32_MIN;
        return static_cast<int32_t>(n);
    }
    if (value.isNumeric())
    { // doubles and integers beyond 32 bits
        double d = std::trunc(value.asDouble() + 0.5);
        if (!(d >= static_cast<double>(INT32_MIN) && d <= static_cast<double>(INT32_MAX)))
            return INT32_MIN;
        return static_cast<int32_t>(d);
    }
    return INT32_MIN; // booleans, null, arrays, objects
}

int32_t request_handler::readInt(const Json::Value& request, const char* name, int32_t def)
{
    const Json::Value* member = FindMember(request, name);
    return member ? valToInt(*member) : def;
}

std::string request_handler::readText(const Json::Value& request, const char* name, const char* def,
                                      size_t width)
{
    const Json::Value* member = FindMember(request, name);
    std::string text;
    if (!member)
    {
        text = def ? def : "";
    }
    else if (member->isString())
    {
        text = member->asString();
    }
    else
    {
        throw HostMemberError(std::string("member is not a text: ") + name);
    }
    if (width && text.size() > width)
        text.resize(width);
    return text;
}

void request_handler::copyText(char* field, size_t width, std::string_view text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string request_handler::readEnumText(const Json::Value& request, const char* name,
                                          const char* def)
{
    const Json::Value* member = FindMember(request, name);
    if (!member)
        return def ? def : "";
    switch (member->type())
    {
    case Json::nullValue:
        return "";
    case Json::arrayValue:
    case Json::objectValue:
        throw HostMemberError(std::string("member is not an enumeration: ") + name);
    default:
        return member->asString(); // numbers as decimal text, booleans as true/false
    }
}

static bool ReadBoolValue(const Json::Value& value, const char* name)
{
    switch (value.type())
    {
    case Json::nullValue:
        return false;
    case Json::booleanValue:
        return value.asBool();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return value.asBool();
    default:
        throw HostMemberError(std::string("member is not a boolean: ") + name);
    }
}

bool request_handler::readBool(const Json::Value& request, const char* name, const Json::Value& def)
{
    const Json::Value* member = FindMember(request, name);
    return ReadBoolValue(member ? *member : def, name);
}

// ---- the dispatcher ------------------------------------------------------

void request_handler::handleRequest(Json::Value& request)
{
    // Line mode and the exiting host skip the direction check.
    if (g_Debug.load() == 0)
    {
        const Json::Value* direction = FindMember(request, "_direction");
        if (!direction || valToInt(*direction) != 1)
        {
            request["error"] = "No or invalid direction";
            HOST_LOG_ERROR("OutputThread: handleRequest() No or invalid direction");
            return;
        }
    }
    const Json::Value* typeMember = FindMember(request, "type");
    if (!typeMember || !typeMember->isString())
    {
        request["error"] = "Type is not a string";
        HOST_LOG_ERROR("OutputThread: handleRequest() Type is not a string");
        return;
    }
    const std::string type = typeMember->asString();
    request.removeMember("error");
    HOST_LOG_INFO("OutputThread: handleRequest() Processing Request: [%s]", type.c_str());

    HostRequestHandler handler = HostDispatchLookup(type);
    if (!handler)
    {
        HOST_LOG_ERROR("OutputThread: handleRequest() Unknown request: [%s]", type.c_str());
        request["error"] = "unknown request";
        return;
    }
    try
    {
        handler(request);
    }
    catch (...)
    {
        HOST_LOG_ERROR(
            "OutputThread: handleRequest() Unknown Exception while processing request: [%s]",
            type.c_str());
        request["error"] = "unknown error";
    }
}

// One message of the request worker: parse, dispatch, and always produce
// exactly one reply object.
Json::Value HostHandleMessageText(const std::string& text, request_handler& handler)
{
    HOST_LOG_DEBUG("OutputThread: Handling request: [%s]", text.c_str());
    Json::Value value;
    try
    {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        bool parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
        if (!value.isObject() && !value.isNull())
        {
            // An array, number or string (complete, or the start of a broken
            // text) cannot carry the answer's members: answer with a fresh object.
            value = Json::Value(Json::objectValue);
            parsed = false;
        }
        if (!parsed)
        {
            value["error"] = "Not a valid JSON object";
            HOST_LOG_ERROR("OutputThread: Not a valid JSON object: [%s]", text.c_str());
        }
        else
        {
            handler.handleRequest(value);
        }
    }
    catch (...)
    {
        if (!value.isObject())
            value = Json::Value(Json::objectValue);
        value["error"] = "Error while handling request";
        HOST_LOG_ERROR("OutputThread: Exception while handling request: [%s]", text.c_str());
    }
    return value;
}
