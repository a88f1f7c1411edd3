/*
 * Serves the page's JSON requests by turning each one into a call on the ZeltoClient library,
 * driven by a table of rows. HostRequestRows hands out the table, and HostRequestHandle takes one
 * row through fixed steps: fill a zeroed C record from the request, run the prepare hook, send the
 * record, write it into the answer, run the finish hook. Plain members are described by field
 * lists, while hooks cover arrays, range checks and requests answered without the library.
 * Configuration has its own row table, which the getter and the setter share. The desktop ids from
 * the last window listing stay behind in a mutex-guarded table that HostDesktopTableGet reads, so
 * they are empty until RequestGetWindowsAndDesktops has succeeded.
 */
#include "HostRequest.h"

#include "HostDomainApproval.h"
#include "HostProcess.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

// ---------------------------------------------------------------- names

constexpr HostEnumName kCallStates[] = {{"Idle", 0},    {"Ringing", 1},      {"Calling", 2},
                                        {"Joining", 3}, {"InConference", 4}, {"Disconnecting", 5}};
constexpr HostEnumTable kCallStateTable = HostEnums(kCallStates, 0);

// The numbers start at 1, so a zero-filled record holds no device type from this list.
constexpr HostEnumName kDeviceTypes[] = {
    {"AudioOut", 1}, {"AudioIn", 2}, {"Video", 3}, {"RingTone", 4}};
constexpr HostEnumTable kDeviceTypeTable = HostEnums(kDeviceTypes, 0);

constexpr HostEnumName kEndpointStatus[] = {{"Inactive", 0}, {"Registered", 1}, {"Active", 2}};
constexpr HostEnumTable kEndpointStatusTable = HostEnums(kEndpointStatus, 0);

// The numbers are the library's values and must match the record field. "Idle" is 3 here but 0 in
// kCallStates, so the two lists cannot stand in for each other.
constexpr HostEnumName kDisplayContexts[] = {
    {"Conf", 0}, {"OutCall", 1}, {"InCall", 2}, {"Idle", 3}};
constexpr HostEnumTable kDisplayContextTable = HostEnums(kDisplayContexts, 0, "Conf");

// The values are not positions in the list: 3 has no name, and "Other" is 4.
constexpr HostEnumName kPreviewModes[] = {{"None", 0}, {"Pip", 1}, {"Dock", 2}, {"Other", 4}};
constexpr HostEnumTable kPreviewModeTable = HostEnums(kPreviewModes, 0, "None");

// Used in both directions: RequestSetWindowShares turns a name into its number and
// RequestGetWindowShares turns the number back into a name, so renaming an entry changes what the
// page must send as well as what it receives.
constexpr HostEnumName kShareRequestTypes[] = {
    {"ListSharingWindows", 0}, {"ChangeSharingWindow", 1},        {"ToggleSharingWindow", 2},
    {"StopSharingWindow", 3},  {"UpdateDisplaySharingWindow", 4}, {"AddSharingWindow", 5}};
constexpr HostEnumTable kShareRequestTypeTable = HostEnums(kShareRequestTypes, 0);

// The values have gaps (4 is followed by 10, 12 by 20 and 20 by 22), so a name has to be looked up
// and cannot be used as an index. Zero is "BestQuality", which is therefore what a zeroed
// configuration record means when the page sends no preference.
constexpr HostEnumName kVideoPreferences[] = {
    {"BestQuality", 0},    {"BestFramerate", 1},   {"BestResolution", 2},  {"LimitedBandwidth", 3},
    {"Advanced360p30", 4}, {"Advanced450p30", 10}, {"Advanced720p15", 11}, {"Advanced720p30", 12},
    {"1080p30", 20},       {"Advanced360p15", 22}};
constexpr HostEnumTable kVideoPreferenceTable = HostEnums(kVideoPreferences, 0);

// ---------------------------------------------------------------- records

using I32 = ZeltoClientRequestInt32_;
using U32 = ZeltoClientRequestUint32_;
using B8 = ZeltoClientRequestBool_;

// PrepareLogLevels looks at this text through the start of the record, so the field has to stay at
// offset 0 of its struct.
constexpr HostField kLogLevels[] = {
    HF_TEXT("levelsAndCategories", ZeltoClientRequestLogLevels_, levelsAndCategories,
            HOST_READ_ENUM_TEXT, HOST_WRITE_NONE, ""),
};
constexpr HostField kCallState[] = {
    HF_ENUM("callState", I32, value, HOST_READ_NONE, HOST_WRITE_ENUM, nullptr, kCallStateTable),
};
// Five muted-state queries share this list, so a change here alters all five answers.
constexpr HostField kMuted[] = {
    HF_BOOL("isMuted", B8, value, HOST_READ_NONE, HOST_WRITE_BOOL_IS_ONE, nullptr),
};
// Getter and setter use the same record type but separate lists: here reading is off, so a
// "volume" sent along with the query does not reach the record.
constexpr HostField kGetVolume[] = {
    HF_U32("volume", U32, value, HOST_READ_NONE, HOST_WRITE_SIGNED, nullptr),
};
// The counterpart of kGetVolume, with writing off. The range is not checked by the row;
// PrepareSetVolume does that once the field has been read.
constexpr HostField kSetVolume[] = {
    HF_U32("volume", U32, value, HOST_READ_INT, HOST_WRITE_NONE, "65535"),
};
constexpr HostField kEid[] = {
    HF_OUT_TEXT("EID", ZeltoClientRequestEid_, eid),
};
constexpr HostField kNumParticipants[] = {
    HF_OUT_U32("numParticipants", U32, value),
};
using NameAt = ZeltoClientRequestParticipantNameAt_;
// The index goes both ways: it is read from the request to choose the participant and written
// back, so the page can match the answer to its question. The other two members come from the
// library alone.
constexpr HostField kNameAt[] = {
    HF_IO_I32("index", NameAt, index, "0"),
    HF_OUT_BOOL("result", NameAt, result),
    HF_OUT_TEXT("name", NameAt, name),
};
constexpr HostField kGetKbps[] = {
    HF_U32("value", U32, value, HOST_READ_NONE, HOST_WRITE_SIGNED, nullptr),
};
// Uses the signed record where kGetKbps uses the unsigned one, which lets -1 be given as the
// default text. Both lists name the same member, "value".
constexpr HostField kSetKbps[] = {
    HF_I32("value", I32, value, HOST_READ_INT, HOST_WRITE_NONE, "-1"),
};
constexpr HostField kSetLabel[] = {
    HF_TEXT("labelText", ZeltoClientRequestSetLabel_, labelText, HOST_READ_TEXT, HOST_WRITE_NONE,
            ""),
};
using Echo = ZeltoClientRequestEchoRecommendation_;
// The two device indexes are inputs that are echoed back, and disableEcho is the library's verdict
// on that pair.
constexpr HostField kEcho[] = {
    HF_IO_I32("speakerIndex", Echo, speakerIndex, "0"),
    HF_IO_I32("micIndex", Echo, micIndex, "0"),
    HF_OUT_BOOL("disableEcho", Echo, disableEcho),
};
using Recommended = ZeltoClientRequestCheckRecommended_;
constexpr HostField kRecommended[] = {
    HF_ENUM("deviceType", Recommended, deviceType, HOST_READ_NONE, HOST_WRITE_ENUM_NUMBER, nullptr,
            kDeviceTypeTable),
    HF_OUT_I32("deviceIndex", Recommended, deviceIndex),
    HF_OUT_BOOL("isRecommended", Recommended, isRecommended),
};
using CurrentUser = ZeltoClientRequestCurrentUser_;
constexpr HostField kCurrentUser[] = {
    HF_OUT_TEXT("currentUserID", CurrentUser, currentUserID),
    HF_OUT_TEXT("currentUserDisplay", CurrentUser, currentUserDisplay),
};
using Limits = ZeltoClientRequestParticipantsLimit_;
constexpr HostField kLimits[] = {
    HF_OUT_U32("bandwidthLimited", Limits, bandwidthLimited),
    HF_OUT_U32("cpuLimited", Limits, cpuLimited),
    HF_OUT_U32("userLimited", Limits, userLimited),
};
constexpr HostField kProxyValid[] = {
    HF_OUT_BOOL("isValid", B8, value),
};
constexpr HostField kInvitingUser[] = {
    HF_OUT_TEXT("invitingUser", ZeltoClientRequestInvitingUser_, invitingUser),
};
constexpr HostField kRouter[] = {
    HF_OUT_TEXT("routerAddress", ZeltoClientRequestRouter_, routerAddress),
};
using EncRes = ZeltoClientRequestEncodeResolution_;
constexpr HostField kEncodeResolution[] = {
    HF_OUT_I32("rect.xPos", EncRes, x),
    HF_OUT_I32("rect.yPos", EncRes, y),
    HF_OUT_U32("rect.width", EncRes, width),
    HF_OUT_U32("rect.height", EncRes, height),
};
using FrameRate = ZeltoClientPrivateRequestGetVideoFrameRateInfo_;
constexpr HostField kFrameRate[] = {
    HF_OUT_U32("captureFrameRate", FrameRate, captureFrameRate),
    HF_OUT_U32("encodeFrameRate", FrameRate, encodeFrameRate),
    HF_OUT_U32("sendFrameRate", FrameRate, sendFrameRate),
};
using MediaInfo = ZeltoClientRequestMediaInfo_;
constexpr HostField kMediaInfo[] = {
    HF_OUT_U32("numIFrames", MediaInfo, numIFrames),
    HF_OUT_U32("numFirs", MediaInfo, numFirs),
    HF_OUT_U32("numNacks", MediaInfo, numNacks),
    HF_OUT_U32("mediaRTT", MediaInfo, mediaRTT),
};
constexpr HostField kCpu[] = {
    HF_OUT_U32("value", U32, value),
};
// Carries the suffix "Fields" because kEndpointStatus already names the list of enum names above.
constexpr HostField kEndpointStatusFields[] = {
    HF_ENUM("endpointStatus", I32, value, HOST_READ_NONE, HOST_WRITE_ENUM, nullptr,
            kEndpointStatusTable),
};
using DisplayInfo = ZeltoClientRequestSessionDisplayInfo_;
constexpr HostField kDisplayInfo[] = {
    HF_ENUM("sessionDisplayContext", DisplayInfo, sessionDisplayContext, HOST_READ_NONE,
            HOST_WRITE_ENUM_NAME, nullptr, kDisplayContextTable),
    HF_OUT_TEXT("sessionDisplayText", DisplayInfo, sessionDisplayText),
};
using ConfInfo = ZeltoClientRequestConferenceInfo_;
constexpr HostField kConferenceInfo[] = {
    HF_OUT_BOOL("recording", ConfInfo, recording),
    HF_OUT_BOOL("webcasting", ConfInfo, webcasting),
};
constexpr HostField kPreviewMode[] = {
    HF_ENUM("previewMode", ZeltoClientRequestPreviewMode_, previewMode, HOST_READ_NONE,
            HOST_WRITE_ENUM_NAME, nullptr, kPreviewModeTable),
};
// The row that uses this list has no flags, so the handler reads isEnable into the record and
// sends it like any query. With HOST_WRITE_NONE the field adds nothing to the answer, and without
// HOST_JSON_ANSWER_OK there is no "result" either.
constexpr HostField kEnableAppShare[] = {
    HF_BOOL("isEnable", B8, value, HOST_READ_INT, HOST_WRITE_NONE, "0"),
};
using ProxyCred = ZeltoClientRequestWebProxyCredentials_;
constexpr HostField kProxyCredentials[] = {
    HF_TEXT("username", ProxyCred, username, HOST_READ_ENUM_TEXT, HOST_WRITE_NONE, ""),
    HF_TEXT("password", ProxyCred, password, HOST_READ_ENUM_TEXT, HOST_WRITE_NONE, ""),
    HF_BOOL("persist", ProxyCred, persist, HOST_READ_BOOL, HOST_WRITE_NONE, nullptr),
};
using Energy = ZeltoClientPrivateRequestAudioEnergy_;
constexpr HostField kEnergy[] = {
    HF_OUT_I32("rendererEnergy", Energy, rendererEnergy),
    HF_OUT_I32("capturerEnergy", Energy, capturerEnergy),
};
using CamRes = ZeltoClientPrivateRequestCameraResolution_;
// PrepareCameraResolution reads these two values back by raw offset, 0 for width and 4 for height,
// so the struct's order matters beyond this list.
constexpr HostField kCameraResolution[] = {
    HF_I32("width", CamRes, width, HOST_READ_INT, HOST_WRITE_NONE, "1920"),
    HF_I32("height", CamRes, height, HOST_READ_INT, HOST_WRITE_NONE, "1080"),
};
using Layout = ZeltoClientPrivateRequestLayout_;
constexpr HostField kLayout[] = {
    HF_OUT_U32("layout_num", Layout, layoutNum),
    HF_OUT_U32("participants_limit_manual", Layout, participantsLimitManual),
    HF_OUT_U32("participants_limit_render", Layout, participantsLimitRender),
    HF_OUT_U32("participants_limit_safe", Layout, participantsLimitSafe),
    HF_OUT_U32("layout_wide", Layout, layoutWide),
};
using Stats = ZeltoClientParticipantStatistics_;
// As in kNameAt, the index selects the participant and is echoed. The resolution members are flat
// fields of the record even though their JSON names carry a "videoResolution." prefix.
constexpr HostField kStatistics[] = {
    HF_IO_I32("index", Stats, index, "0"),
    HF_OUT_BOOL("result", Stats, result),
    HF_OUT_TEXT("uri", Stats, uri),
    HF_OUT_TEXT("name", Stats, name),
    HF_OUT_I32("videoResolution.xPos", Stats, x),
    HF_OUT_I32("videoResolution.yPos", Stats, y),
    HF_OUT_I32("videoResolution.width", Stats, width),
    HF_OUT_I32("videoResolution.height", Stats, height),
    HF_OUT_I32("videoKBitsPerSecRecv", Stats, videoKBitsPerSecRecv),
    HF_OUT_I32("audioKBitsPerSecRecv", Stats, audioKBitsPerSecRecv),
    HF_OUT_I32("firs", Stats, firs),
    HF_OUT_I32("nacks", Stats, nacks),
    HF_OUT_I32("videoFrameRate", Stats, videoFrameRate),
    HF_OUT_I32("videoDecodedFrameRate", Stats, videoDecodedFrameRate),
    HF_OUT_I32("videoDisplayedFrameRate", Stats, videoDisplayedFrameRate),
};
using Names = ZeltoClientRequestParticipantNames_;
// Covers just the two numbers. The names themselves form an array, which FinishParticipantNames
// adds after these rows are written.
constexpr HostField kNames[] = {
    HF_OUT_U32("startIndex", Names, startIndex),
    HF_OUT_U32("numParticipants", Names, numParticipants),
};
using Fecc = ZeltoClientRequestFeccList_;
// The "uri" and "name" arrays are added by FinishFecc. The numbers here come straight from the
// record, so numberParticipants also counts entries that FinishFecc leaves out for having no name.
constexpr HostField kFecc[] = {
    HF_OUT_TEXT("privacyMode", Fecc, privacyMode),
    HF_OUT_U32("numberParticipants", Fecc, numberParticipants),
    HF_OUT_U32("feccParticipantIndex", Fecc, feccParticipantIndex),
};
using Conn = ZeltoClientRequestConnectivityInfo_;
constexpr HostField kConnectivity[] = {
    HF_OUT_TEXT("serverAddress", Conn, serverAddress),
    HF_OUT_TEXT("serverPort", Conn, serverPort),
    HF_BOOL("serverSecured", Conn, serverSecured, HOST_READ_NONE, HOST_WRITE_BOOL_INT, nullptr),
    HF_OUT_TEXT("vmIdentity", Conn, vmIdentity),
    HF_OUT_TEXT("userName", Conn, userName),
    HF_OUT_TEXT("portalAddress", Conn, portalAddress),
    HF_OUT_TEXT("portalVersion", Conn, portalVersion),
    HF_OUT_TEXT("locationTag", Conn, locationTag),
    HF_OUT_TEXT("zeltoProxyAddress", Conn, zeltoProxyAddress),
    HF_OUT_TEXT("zeltoProxyPort", Conn, zeltoProxyPort),
    HF_BOOL("guestLogin", Conn, guestLogin, HOST_READ_NONE, HOST_WRITE_BOOL_INT, nullptr),
    HF_OUT_TEXT("clientExternalIPAddress", Conn, clientExternalIPAddress),
    HF_OUT_I32("proxyType", Conn, proxyType),
    HF_OUT_TEXT("reverseProxyAddress", Conn, reverseProxyAddress),
    HF_OUT_TEXT("reverseProxyPort", Conn, reverseProxyPort),
};
using Bw = ZeltoClientPrivateRequestGetBandwidthInfo_;
// Shorthand for an output-only counter in the bandwidth record; it fixes the record type and the
// unsigned writer so that a row states just the JSON name and the field.
#define HF_BW(member, field) HF_U32(member, Bw, field, HOST_READ_NONE, HOST_WRITE_UNSIGNED, nullptr)
constexpr HostField kBandwidth[] = {
    HF_BW("AvailSendBwVideo", availSendVideo),
    HF_BW("AvailSendBwAudio", availSendAudio),
    HF_BW("AvailSendBwApplication", availSendApplication),
    HF_BW("AvailSendBwMax", availSendMax),
    HF_BW("ActualSendBwVideo", actualSendVideo),
    HF_BW("ActualSendBwAudio", actualSendAudio),
    HF_BW("ActualSendBwApplication", actualSendApplication),
    // The actual send maximum is not reported.
    HF_BW("AvailRecvBwVideo", availRecvVideo),
    HF_BW("AvailRecvBwAudio", availRecvAudio),
    HF_BW("AvailRecvBwApplication", availRecvApplication),
    HF_BW("AvailRecvBwMax", availRecvMax),
    HF_BW("ActualRecvBwVideo", actualRecvVideo),
    HF_BW("ActualRecvBwAudio", actualRecvAudio),
    HF_BW("ActualRecvBwApplication", actualRecvApplication),
    HF_BW("ActualRecvBwMax", actualRecvMax),
};
using Shaper = ZeltoClientPrivateRequestGetRateShaperInfo_;
// Reaches a field inside one element of the queue array by adding three offsets: the start of the
// array, q whole queue structs, and the field within the struct. With q = 2 and numFrames, the
// result is the third queue's frame count. From the rows below, 0 and 1 are the video queues
// (normal, retransmit), 2 and 3 the application ones.
#define HF_RS(member, q, field)                                                                    \
    HF_AT(member, HOST_FIELD_U32,                                                                  \
          offsetof(Shaper, queue) + (q) * sizeof(ZeltoClientRateShaperQueue_) +                    \
              offsetof(ZeltoClientRateShaperQueue_, field),                                        \
          4, HOST_READ_NONE, HOST_WRITE_UNSIGNED, nullptr, nullptr)
// The members keep the page's spelling.
constexpr HostField kRateShaper[] = {
    HF_RS("delayVideoPriorytyNormal", 0, delay),
    HF_RS("numPacketsVideoPriorytyNormal", 0, numPackets),
    HF_RS("numFramesVideoPriorytyNormal", 0, numFrames),
    HF_RS("numDroppedVideoPriorytyNormal", 0, numDropped),
    HF_RS("delayVideoPriorutyRetransmit", 1, delay),
    HF_RS("numPacketsVideoPriorutyRetransmit", 1, numPackets),
    HF_RS("numFramesVideoPriorutyRetransmit", 1, numFrames),
    HF_RS("numDroppedVideoPriorutyRetransmit", 1, numDropped),
    HF_RS("delayAppPriorityNormal", 2, delay),
    // The packet count of the application-normal queue is not reported.
    HF_RS("numFramesAppPriorityNormal", 2, numFrames),
    HF_RS("numDroppedAppPriorityNormal", 2, numDropped),
    HF_RS("delayAppPriorityRetransmit", 3, delay),
    HF_RS("numPacketsAppPriorityRetransmit", 3, numPackets),
    HF_RS("numFramesAppPriorityRetransmit", 3, numFrames),
    HF_RS("numDroppedAppPriorityRetransmit", 3, numDropped),
};
using Shares = ZeltoClientRequestWindowShares_;
// Holds the single-valued members for both the getter and the setter. The remoteAppName and
// remoteAppUri arrays are left to FinishGetWindowShares and PrepareSetWindowShares, which have to
// agree on the slot numbering.
constexpr HostField kWindowShares[] = {
    HF_ENUM("requestType", Shares, requestType, HOST_READ_ENUM, HOST_WRITE_ENUM, "0",
            kShareRequestTypeTable),
    HF_IO_I32("numApp", Shares, numApp, "0"),
    HF_IO_I32("currApp", Shares, currApp, "0"),
    HF_IO_TEXT("eventUri", Shares, eventUri),
    HF_IO_I32("newApp", Shares, newApp, "0"),
};
using Windows = ZeltoClientRequestGetWindowsAndDesktops_;

// ---------------------------------------------------------------- configuration

using Config = ZeltoClientRequestConfiguration_;

// Tells SetConfigurationMember how to treat a member. WriteConfiguration looks at it only to skip
// CFG_SET_ONLY and otherwise decides by the row's stride.
enum ConfigKind : uint8_t
{
    CFG_INT,      // integer reading into the field; written unsigned
    CFG_COUNT,    // a device count: integer reading, 31 or more (as unsigned) becomes 30
    CFG_TEXT,     // text reading cut to the width
    CFG_ARRAY,    // an array of device names or flags
    CFG_VIDEO,    // a video preference name
    CFG_GET_ONLY, // written by RequestGetConfiguration, passed over by the setter
    CFG_SET_ONLY  // read by the setter, not written by RequestGetConfiguration
};

// One configuration member. A stride of 0 marks a single value and any other stride an array,
// whatever the kind says: zeltoProxies is CFG_GET_ONLY, yet it is written as an array because its
// stride is 137. An array row must therefore fill in stride, countOffset and capacity together.
struct ConfigRow
{
    HostField field; // for arrays: element 0
    ConfigKind kind;
    uint32_t stride;      // arrays: bytes per element
    uint32_t countOffset; // arrays: the count field
    uint32_t capacity;    // arrays: elements
};

// A single 32-bit number. The zeros at the end are stride, countOffset and capacity, which mark
// the row as not being an array.
#define CFG_U32(member, field, kind)                                                               \
    ConfigRow                                                                                      \
    {                                                                                              \
        HF_U32(member, Config, field, HOST_READ_INT, HOST_WRITE_UNSIGNED, "0"), kind, 0, 0, 0      \
    }
// Addresses entry i of the switches array by its byte offset, 4 bytes per entry: enableEntryTone
// with i = 4 sits 16 bytes into the array. The index is part of the record's layout, so rows may
// be reordered here but must keep their numbers.
#define CFG_SWITCH(member, i)                                                                      \
    ConfigRow                                                                                      \
    {                                                                                              \
        HF_AT(member, HOST_FIELD_U32, offsetof(Config, switches) + 4 * (i), 4, HOST_READ_INT,      \
              HOST_WRITE_UNSIGNED, "0", nullptr),                                                  \
            CFG_INT, 0, 0, 0                                                                       \
    }
// A single text member. Both a reader and a writer are set, and the kind decides whether the
// setter uses the reader: CFG_GET_ONLY rows are written but not read.
#define CFG_TXT(member, field, kind)                                                               \
    ConfigRow                                                                                      \
    {                                                                                              \
        HF_TEXT(member, Config, field, HOST_READ_TEXT, HOST_WRITE_TEXT, ""), kind, 0, 0, 0         \
    }
// The width serves both as the text size of one element and as the stride, so it must equal the
// real size of the inner char array. A wrong value would shift each element after the first. The
// count argument names the record field that holds the number of used elements.
#define CFG_TEXT_ARRAY(member, field, count, width)                                                \
    ConfigRow                                                                                      \
    {                                                                                              \
        HF_AT(member, HOST_FIELD_TEXT, offsetof(Config, field), width, HOST_READ_TEXT,             \
              HOST_WRITE_TEXT, "", nullptr),                                                       \
            CFG_ARRAY, width, offsetof(Config, count), ZELTO_CLIENT_CONFIG_DEVICES_MAX             \
    }

// The JSON name is the lookup key and the first match wins, so names must stay unique. The three
// microphone arrays share numberMicrophones as their count, which means they are expected to run
// in parallel and are cut to the same length.
const ConfigRow kConfigRows[] = {
    CFG_TEXT_ARRAY("microphones", microphones, numberMicrophones, 128),
    CFG_TEXT_ARRAY("microphonePhyDeviceName", microphonePhyDeviceName, numberMicrophones, 128),
    ConfigRow{HF_AT("microphoneVoiceProcessingSupport", HOST_FIELD_BOOL8,
                    offsetof(Config, microphoneVoiceProcessingSupport), 1, HOST_READ_BOOL,
                    HOST_WRITE_BOOL, "false", nullptr),
              CFG_ARRAY, 1, offsetof(Config, numberMicrophones), ZELTO_CLIENT_CONFIG_DEVICES_MAX},
    CFG_U32("numberMicrophones", numberMicrophones, CFG_COUNT),
    CFG_U32("currentMicrophone", currentMicrophone, CFG_INT),
    CFG_TEXT_ARRAY("speakers", speakers, numberSpeakers, 128),
    CFG_U32("numberSpeakers", numberSpeakers, CFG_COUNT),
    CFG_U32("currentSpeaker", currentSpeaker, CFG_INT),
    CFG_TEXT_ARRAY("cameras", cameras, numberCameras, 128),
    CFG_U32("numberCameras", numberCameras, CFG_COUNT),
    CFG_U32("currentCamera", currentCamera, CFG_INT),
    CFG_U32("enableFeccEndpoint", enableFeccEndpoint, CFG_INT),
    CFG_U32("enableFeccController", enableFeccController, CFG_INT),
    ConfigRow{HF_AT("zeltoProxies", HOST_FIELD_TEXT, offsetof(Config, zeltoProxies), 137,
                    HOST_READ_NONE, HOST_WRITE_TEXT, "", nullptr),
              CFG_GET_ONLY, 137, offsetof(Config, numberZeltoProxies),
              ZELTO_CLIENT_CONFIG_PROXIES_MAX},
    CFG_U32("numberZeltoProxies", numberZeltoProxies, CFG_GET_ONLY),
    CFG_U32("currentZeltoProxy", currentZeltoProxy, CFG_GET_ONLY),
    CFG_TXT("userID", userID, CFG_TEXT),
    CFG_TXT("password", password, CFG_TEXT),
    CFG_TXT("serverAddress", serverAddress, CFG_TEXT),
    CFG_TXT("serverPort", serverPort, CFG_TEXT),
    CFG_TXT("zeltoProxyAddress", zeltoProxyAddress, CFG_GET_ONLY),
    CFG_TXT("zeltoProxyPort", zeltoProxyPort, CFG_GET_ONLY),
    CFG_TXT("webProxyAddress", webProxyAddress, CFG_TEXT),
    CFG_TXT("webProxyPort", webProxyPort, CFG_TEXT),
    CFG_TXT("webProxyUsername", webProxyUsername, CFG_TEXT),
    CFG_TXT("webProxyPassword", webProxyPassword, CFG_TEXT),
    CFG_TXT("webProxyIeAddress", webProxyIeAddress, CFG_GET_ONLY),
    CFG_TXT("webProxyIePort", webProxyIePort, CFG_GET_ONLY),
    CFG_TXT("portalAddress", portalAddress, CFG_TEXT),
    CFG_TXT("ringtoneDeviceName", ringtoneDeviceName, CFG_TEXT),
    CFG_TXT("verifyCertPortalAcct", verifyCertPortalAcct, CFG_TEXT),
    CFG_TXT("webProxyScriptUrl", webProxyScriptUrl, CFG_TEXT),
    CFG_TXT("webProxyIeScriptUrl", webProxyIeScriptUrl, CFG_GET_ONLY),
    CFG_U32("mediaLowPort", mediaLowPort, CFG_INT),
    CFG_U32("mediaHighPort", mediaHighPort, CFG_INT),
    CFG_U32("proxySettings", proxySettings, CFG_INT),
    ConfigRow{HF_ENUM("videoPreferences", Config, videoPreferences, HOST_READ_NONE, HOST_WRITE_ENUM,
                      nullptr, kVideoPreferenceTable),
              CFG_VIDEO, 0, 0, 0},
    CFG_SWITCH("enableLogging", 0),
    CFG_SWITCH("enableAutoAnswer", 1),
    CFG_SWITCH("enableForceProxy", 2),
    CFG_SWITCH("enableLogWindow", 3),
    CFG_SWITCH("enableEntryTone", 4),
    CFG_SWITCH("enableEchoDetection", 5),
    CFG_SWITCH("enableEchoCancellation", 6),
    CFG_SWITCH("enableFullScreenVideo", 7),
    CFG_SWITCH("showToolbarInFullScreenVideo", 8),
    CFG_SWITCH("enableAudioAGC", 9),
    CFG_SWITCH("enableAutoStart", 10),
    CFG_SWITCH("enableAutoLogIn", 11),
    CFG_SWITCH("enableShowConfParticipantName", 12),
    CFG_SWITCH("enableMuteMicrophoneOnJoin", 13),
    CFG_SWITCH("enableHideCameraOnJoin", 14),
    CFG_SWITCH("enableMuteSpeakerOnJoin", 15),
    CFG_SWITCH("enableEulaAgreed", 16),
    CFG_SWITCH("enableRendering", 17),
    CFG_SWITCH("enableBackgrounding", 18),
    CFG_SWITCH("enablePersonalRoomForSchedulingMeeting", 19),
    CFG_SWITCH("enableFullDisplaySharing", 20),
    CFG_SWITCH("selfViewLoopbackPolicy", 21),
    CFG_U32("enableLowBackgroundTimeout", enableLowBackgroundTimeout, CFG_SET_ONLY),
    CFG_U32("allowLetterBoxVideoScaling", allowLetterBoxVideoScaling, CFG_SET_ONLY),
};

// Compares the names one after another and returns a pointer into the static table, or null for a
// name that is not a configuration member. The caller must handle null.
const ConfigRow* FindConfigRow(const std::string& member)
{
    for (const ConfigRow& row : kConfigRows)
        if (member == row.field.member)
            return &row;
    return nullptr;
}

// Reads an array's count from the record and limits it to the array's capacity, so a count above
// the capacity cannot send WriteConfiguration past the end of the array.
uint32_t ClampedCount(const void* record, const ConfigRow& row)
{
    return std::min(HostJsonGetU32(record, row.countOffset), row.capacity);
}

// Finish hook of RequestGetConfiguration. That request has an empty field list, so the members of
// the answer come from here, built from the record the library has just filled.
bool WriteConfiguration(HostJsonCall& call)
{
    const void* record = call.record;
    Json::Value& answer = call.answer;
    for (const ConfigRow& row : kConfigRows)
    {
        if (row.kind == CFG_SET_ONLY)
            continue;
        // A single value goes straight into the answer under its own name.
        if (row.stride == 0)
        {
            HostJsonWriteField(record, row.field, answer);
            continue;
        }
        // An array with a count of 0 still produces an empty JSON array, so the page finds the
        // member either way.
        Json::Value array(Json::arrayValue);
        uint32_t count = ClampedCount(record, row);
        for (uint32_t i = 0; i < count; ++i)
        {
            // HostJsonWriteField writes a named member into an object and cannot append to an
            // array. Each element therefore gets a copy of the row moved to its own offset, is
            // written into a scratch object as "v", and is then taken out of it. Microphone 2,
            // counting from 0, is read 2 * 128 = 256 bytes past the first.
            HostField element = row.field;
            element.member = "v";
            element.offset += i * row.stride;
            Json::Value holder(Json::objectValue);
            HostJsonWriteField(record, element, holder);
            array.append(holder["v"]);
        }
        answer[row.field.member] = array;
    }
    return true;
}

// Members that arrive with the request but are not settings. They are dropped without a log entry,
// so that the unknown-key error stands for a real surprise.
const char* const kConfigPassedOver[] = {"_direction", "_id", "_tabId", "type"};

// Reads one member of RequestSetConfiguration into the record.
void SetConfigurationMember(const Json::Value& request, const std::string& member, void* record)
{
    const ConfigRow* row = FindConfigRow(member);
    if (!row)
    {
        for (const char* name : kConfigPassedOver)
            if (member == name)
                return;
        // An unknown key is logged and skipped; the remaining members are still read and the
        // request is still sent.
        HOST_LOG_ERROR("OutputThread: RequestSetConfiguration() Found unknown key: [%s]",
                       member.c_str());
        return;
    }
    switch (row->kind)
    {
    // These members appear in the answer of RequestGetConfiguration. A page that sends that answer
    // back changed may include them, and they are dropped here without an error.
    case CFG_GET_ONLY:
        return;
    case CFG_INT:
    case CFG_SET_ONLY:
    case CFG_TEXT:
        HostJsonReadField(request, row->field, record);
        return;
    case CFG_COUNT:
    {
        // The cast to unsigned lets one comparison catch both ends: 31 becomes 30, and -1 becomes
        // 4294967295 and so also 30. A count of exactly 30 passes unchanged.
        uint32_t count = static_cast<uint32_t>(HostJsonReader::readInt(request, member.c_str(), 0));
        if (count >= 31)
            count = ZELTO_CLIENT_CONFIG_DEVICES_MAX;
        HostJsonSetU32(record, row->field.offset, count);
        return;
    }
    case CFG_VIDEO:
    {
        // The value is stored only when the name is found. An unknown name leaves the field at 0
        // and raises no error.
        int32_t value;
        if (HostEnumValueOf(*row->field.names,
                            HostJsonReader::readEnumText(request, member.c_str(), ""), &value))
            HostJsonSetI32(record, row->field.offset, value);
        return;
    }
    case CFG_ARRAY:
    {
        // The number of elements to copy comes from the record's count field, which an earlier
        // member may already have set, and not simply from the length of this array.
        const Json::Value& array = request[member];
        uint8_t* countField = static_cast<uint8_t*>(record) + row->countOffset;
        uint32_t count;
        std::memcpy(&count, countField, 4);
        // With no count so far, the array's own length becomes the count and is stored for the
        // arrays that share it. If microphonePhyDeviceName holds 1 entry and is read first, a
        // later "microphones" array with 3 entries is cut to 1.
        if (count == 0 && array.isArray())
        {
            count = std::min<uint32_t>(array.size(), row->capacity);
            std::memcpy(countField, &count, 4);
        }
        // The count may come from another member, so it is limited again by the capacity of this
        // row before it is used as a loop bound.
        count = std::min(count, row->capacity);
        for (uint32_t i = 0; i < count; ++i)
        {
            // When the count is larger than the array, or the member is not an array at all, the
            // remaining slots are read from a null value instead of indexing past the end.
            Json::Value element = array.isArray() && i < array.size() ? array[i] : Json::Value();
            HostField slot = row->field;
            slot.offset += i * row->stride;
            HostJsonReadValue(element, slot, record);
        }
        return;
    }
    }
}

// Reads every member the page sent; the record stays zero where it sent none.
bool ReadConfiguration(HostJsonCall& call)
{
    // Names come out of jsoncpp sorted, not in the order the page sent them, and this affects
    // counts. "cameras" is read before "numberCameras": two cameras with a number of 1 copies both
    // names and then sets the count to 1. "numberSpeakers" is read before "speakers": the same
    // input copies one name.
    for (const std::string& member : call.request.getMemberNames())
    {
        // The exception is caught per member so that the log can name the key that caused it.
        // jsoncpp conversions report a wrong type by throwing.
        try
        {
            SetConfigurationMember(call.request, member, call.record);
        }
        catch (const std::exception&)
        {
            HOST_LOG_ERROR("OutputThread: RequestSetConfiguration() Unknown Exception at key: [%s]",
                           member.c_str());
            // Returning false stops HostRequestHandle before the send, so the library receives no
            // half-read configuration. Members already copied are lost with the record, and the
            // page gets this error text without a "result".
            call.answer["error"] = "unknown Exception";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- hooks

bool AnswerVersion(HostJsonCall& call)
{
    // The false below tells HostRequestHandle to return right after this hook, so nothing is sent
    // to the library and the version is the whole contribution to the answer.
    call.answer["version"] = kHostVersion;
    return false;
}

bool PrepareLogLevels(HostJsonCall& call)
{
    // An empty filter sends nothing and writes nothing.
    return static_cast<const char*>(call.record)[0] != '\0';
}

// Prepare hook of both volume setters. It runs after the field has been read and corrects the
// record in place, so an excessive volume is sent as 65535 instead of being refused. A negative
// number counts as too large: -1 is stored as 4294967295.
bool PrepareSetVolume(HostJsonCall& call)
{
    uint32_t volume = HostJsonGetU32(call.record, 0);
    if (volume > 65535)
    {
        // The value is logged as signed, so a page that sent -1 sees -1 in the log and not
        // 4294967295. The row's type tells which of the two setters was called.
        HOST_LOG_ERROR("OutputThread: %s() Invalid volume: [%d], setting it to [65535]",
                       call.row.type, static_cast<int32_t>(volume));
        HostJsonSetU32(call.record, 0, 65535);
    }
    return true;
}

// Only logs and lets the request go on. It reads the record by offset, so 0 and 4 have to match
// the positions of width and height in the struct.
bool PrepareCameraResolution(HostJsonCall& call)
{
    const void* record = call.record;
    HOST_LOG_INFO("OutputThread: RequestSetCameraResolution() Sending video resolution: [%d] x "
                  "[%d] to ZeltoClient.",
                  HostJsonGetI32(record, 0), HostJsonGetI32(record, 4));
    return true;
}

// Adds the name array to the two numbers already written. Empty names are kept, so a position in
// the array equals the slot in the record. The array stops at ZELTO_CLIENT_PARTICIPANT_NAMES_MAX
// even if numParticipants says more.
bool FinishParticipantNames(HostJsonCall& call)
{
    const Names* names = static_cast<const Names*>(call.record);
    Json::Value array(Json::arrayValue);
    uint32_t count = std::min<uint32_t>(names->numParticipants, ZELTO_CLIENT_PARTICIPANT_NAMES_MAX);
    for (uint32_t i = 0; i < count; ++i)
        array.append(HostJsonText(names->name[i], 128));
    call.answer["name"] = array;
    return true;
}

// Builds two parallel arrays. An entry without a name is left out of both, so uri[k] and name[k]
// belong together, but k may be smaller than the slot in the record.
bool FinishFecc(HostJsonCall& call)
{
    const Fecc* list = static_cast<const Fecc*>(call.record);
    Json::Value uris(Json::arrayValue), names(Json::arrayValue);
    uint32_t count = std::min<uint32_t>(list->numberParticipants, ZELTO_CLIENT_FECC_MAX);
    for (uint32_t i = 0; i < count; ++i)
    {
        std::string name = HostJsonText(list->name[i], 128);
        if (name.empty())
            continue;
        uris.append(HostJsonText(list->uri[i], 257));
        names.append(name);
    }
    call.answer["uri"] = uris;
    call.answer["name"] = names;
    return true;
}

// Reads the shares from slot 1 onwards and passes over slot 0. With numApp = 2 it reads slots 1
// and 2, which is why the limit is one less than the array size. A negative numApp is treated as 0
// and gives two empty arrays.
bool FinishGetWindowShares(HostJsonCall& call)
{
    const Shares* shares = static_cast<const Shares*>(call.record);
    Json::Value names(Json::arrayValue), uris(Json::arrayValue);
    int32_t count = std::clamp<int32_t>(shares->numApp, 0, ZELTO_CLIENT_WINDOW_SHARES_MAX - 1);
    for (int32_t i = 1; i <= count; ++i)
    {
        std::string name = HostJsonText(shares->remoteAppName[i], 257);
        // The name decides for both arrays, so they stay the same length; a share without a uri
        // still keeps its place with an empty text.
        if (name.empty())
            continue;
        names.append(name);
        uris.append(HostJsonText(shares->remoteAppUri[i], 257));
    }
    call.answer["remoteAppName"] = names;
    call.answer["remoteAppUri"] = uris;
    return true;
}

// Mirrors the getter's numbering: element i of the page's array goes to slot i + 1. It does not
// touch numApp, which comes from the page's own member, so the page must send a number that fits
// its arrays.
bool PrepareSetWindowShares(HostJsonCall& call)
{
    const Json::Value& request = call.request;
    Shares* shares = static_cast<Shares*>(call.record);
    const Json::Value& names = request["remoteAppName"];
    // Without a name array there is nothing to place, and the request still goes out with its
    // single-valued members.
    if (!names.isArray())
        return true;
    const Json::Value& uris = request["remoteAppUri"];
    // One slot is held back because slot 0 is not filled; longer arrays are cut without an error.
    uint32_t count = std::min<uint32_t>(names.size(), ZELTO_CLIENT_WINDOW_SHARES_MAX - 1);
    for (uint32_t i = 0; i < count; ++i)
    {
        HostField name =
            HF_TEXT("v", Shares, remoteAppName[0], HOST_READ_TEXT, HOST_WRITE_NONE, "");
        // The row describes slot 0 and is moved by whole slots of 257 bytes, so the first name
        // lands at offset 257. The number must equal the size of one name in the struct; the same
        // holds for the uri below.
        name.offset += (i + 1) * 257;
        HostJsonReadValue(names[i], name, shares);
        HostField uri = HF_TEXT("v", Shares, remoteAppUri[0], HOST_READ_TEXT, HOST_WRITE_NONE, "");
        uri.offset += (i + 1) * 257;
        // The uri array may be missing or shorter than the names. The slots left over keep the
        // zeros the record was created with, so their uri is empty.
        if (uris.isArray() && i < uris.size())
            HostJsonReadValue(uris[i], uri, shares);
    }
    return true;
}

// Guards g_desktops, which is rewritten by a window listing, read by HostDesktopTableGet and
// emptied by HostDesktopTableClear. Hold it for each access.
std::mutex g_desktopMutex;
// The library's own desktop ids, in the order of the last listing. The page sees just a running
// number for each, so this table is the way back from that number to the real id.
std::array<std::string, HOST_DESKTOP_TABLE_SIZE> g_desktops;

// The position stays signed, so a desktop left of or above the origin keeps its negative
// coordinates, while the size is written unsigned.
Json::Value RectObject(const ZeltoClientRect_& rect)
{
    Json::Value object(Json::objectValue);
    object["xPos"] = Json::Int(rect.x);
    object["yPos"] = Json::Int(rect.y);
    object["width"] = Json::UInt(rect.width);
    object["height"] = Json::UInt(rect.height);
    return object;
}

// Finish hook that writes the whole answer of the window listing, as its field list is empty. It
// also rebuilds g_desktops as a side effect, which makes the numbers from an earlier listing refer
// to the new order.
bool FinishWindowsAndDesktops(HostJsonCall& call)
{
    // Despite its name this is the answer being built, not the page's request.
    Json::Value& request = call.answer;
    const Windows* list = static_cast<const Windows*>(call.record);
    // Reduces any non-zero value to 1, so the page receives exactly 0 or 1.
    int32_t disabled = list->appSharesDisabled != 0 ? 1 : 0;
    request["appSharesDisabled"] = disabled;
    // With application sharing disabled the window members are left out altogether instead of
    // being sent empty. The desktops below are reported in both cases.
    if (disabled)
    {
        HOST_LOG_INFO("OutputThread: RequestGetWindowsAndDesktops() appSharesDisabled for Windows "
                      "8 and up.");
    }
    else
    {
        // This is the library's raw count. It can exceed the length of the arrays below, which
        // skip windows without an application name and stop at ZELTO_CLIENT_WINDOWS_MAX.
        request["numApplicationWindows"] = Json::UInt(list->numApplicationWindows);
        Json::Value appNames(Json::arrayValue), ids(Json::arrayValue), names(Json::arrayValue);
        uint32_t count = std::min<uint32_t>(list->numApplicationWindows, ZELTO_CLIENT_WINDOWS_MAX);
        for (uint32_t i = 0; i < count; ++i)
        {
            std::string appName = HostJsonText(list->appName[i], 257);
            if (appName.empty())
                continue;
            // The three arrays are filled together after the check, so one position describes the
            // same window in each of them.
            appNames.append(appName);
            ids.append(HostWindowId::toString(list->windowId[i]));
            names.append(HostJsonText(list->windowName[i], 257));
        }
        request["appWindowAppName"] = appNames;
        request["appWindowId"] = ids;
        request["appWindowName"] = names;
    }
    request["numSystemDesktops"] = Json::UInt(list->numSystemDesktops);
    Json::Value deskIds(Json::arrayValue), deskNames(Json::arrayValue), deskRects(Json::arrayValue);
    uint32_t desktops = std::min<uint32_t>(list->numSystemDesktops, ZELTO_CLIENT_DESKTOPS_MAX);
    // Held until the function returns, so a reader on another thread sees either the old table or
    // the finished new one, and not the cleared state in between.
    std::lock_guard<std::mutex> lock(g_desktopMutex);
    // Cleared first because the new list may be shorter: after a change from three desktops to
    // one, entries 1 and 2 would otherwise still hold old ids.
    for (std::string& entry : g_desktops)
        entry.clear();
    for (uint32_t i = 0; i < desktops; ++i)
    {
        // Relies on HOST_DESKTOP_TABLE_SIZE being no smaller than ZELTO_CLIENT_DESKTOPS_MAX, as
        // the index is limited only by the latter.
        g_desktops[i] = HostJsonText(list->desktopId[i], 128);
        // The page counts from 1 and the table from 0: the desktop sent as "2" is g_desktops[1].
        // Whoever turns the page's number into an index must subtract 1.
        deskIds.append(std::to_string(i + 1));
        deskNames.append(HostJsonText(list->desktopName[i], 257));
        deskRects.append(RectObject(list->desktopRect[i]));
    }
    request["sysDesktopId"] = deskIds;
    request["sysDesktopName"] = deskNames;
    request["sysDesktopRect"] = deskRects;
    return true;
}

// ---------------------------------------------------------------- the table

// A query writes its rows into the answer; a setter reads them and answers
// "result": "ok"; a private request travels inside 199999.
#define QUERY(type, code, R, fields, finish)                                                       \
    HOST_JSON_ROW(type, HOST_JSON_REQUEST, 0, code, sizeof(R), fields, nullptr, finish)
// Setters have no finish hook, and their rows are not written back. If the prepare hook returns
// false the request is not sent and "result" is missing too.
#define SETTER(type, code, R, fields, prepare)                                                     \
    HOST_JSON_ROW(type, HOST_JSON_REQUEST, HOST_JSON_ANSWER_OK, code, sizeof(R), fields, prepare,  \
                  nullptr)
// The code given here is the inner one, which HostRequestHandle puts into requestType. Flags are
// passed in because some private requests return data (0) and others just confirm
// (HOST_JSON_ANSWER_OK).
#define PRIVATE(type, flags, code, R, fields, prepare)                                             \
    HOST_JSON_ROW(type, HOST_JSON_REQUEST, HOST_JSON_PRIVATE | (flags), code, sizeof(R), fields,   \
                  prepare, nullptr)
// A row for a request whose hook does the work itself. AnswerVersion, for example, fills the
// answer and returns false to keep the handler from sending.
#define LOCAL(type, hook) HOST_JSON_LOCAL(type, HOST_JSON_REQUEST, hook)

// One row per request name. The record type sets how many bytes are allocated and sent, while the
// field list addresses that memory by offset, so both must belong to the same struct; a list for a
// larger struct would reach past the record. Large or irregular requests pass an empty
// HostFields() and leave the members to their hook.
constexpr HostJsonType kRequests[] = {
    LOCAL("RequestGetVersion", AnswerVersion),
    SETTER("RequestSetLogLevelsAndCategories", ZELTO_CLIENT_REQUEST_SET_LOG_LEVELS_AND_CATEGORIES,
           ZeltoClientRequestLogLevels_, kLogLevels, PrepareLogLevels),
    QUERY("RequestGetCallState", ZELTO_CLIENT_REQUEST_GET_CALL_STATE, I32, kCallState, nullptr),
    QUERY("RequestGetMutedAudioOut", ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_OUT, B8, kMuted, nullptr),
    QUERY("RequestGetMutedAudioIn", ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_IN, B8, kMuted, nullptr),
    QUERY("RequestGetMutedVideo", ZELTO_CLIENT_REQUEST_GET_MUTED_VIDEO, B8, kMuted, nullptr),
    QUERY("RequestGetMutedServerAudioIn", ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, B8,
          kMuted, nullptr),
    QUERY("RequestGetMutedServerVideo", ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_VIDEO, B8, kMuted,
          nullptr),
    QUERY("RequestGetVolumeAudioIn", ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, U32, kGetVolume,
          nullptr),
    SETTER("RequestSetVolumeAudioIn", ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, U32, kSetVolume,
           PrepareSetVolume),
    QUERY("RequestGetVolumeAudioOut", ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, U32, kGetVolume,
          nullptr),
    SETTER("RequestSetVolumeAudioOut", ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, U32, kSetVolume,
           PrepareSetVolume),
    QUERY("RequestGetEID", ZELTO_CLIENT_REQUEST_GET_EID, ZeltoClientRequestEid_, kEid, nullptr),
    PRIVATE("RequestGetAudioEnergyInfo", 0, ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO,
            Energy, kEnergy, nullptr),
    QUERY("RequestGetNumParticipants", ZELTO_CLIENT_REQUEST_GET_NUM_PARTICIPANTS, U32,
          kNumParticipants, nullptr),
    QUERY("RequestGetParticipantNameAt", ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT, NameAt,
          kNameAt, nullptr),
    QUERY("RequestGetParticipantStatisticsAt", ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT,
          Stats, kStatistics, nullptr),
    QUERY("RequestGetConfiguration", ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, Config, HostFields(),
          WriteConfiguration),
    QUERY("RequestGetSendMaxKbps", ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS, U32, kGetKbps, nullptr),
    SETTER("RequestSetSendMaxKbps", ZELTO_CLIENT_REQUEST_SET_SEND_MAX_KBPS, I32, kSetKbps, nullptr),
    QUERY("RequestGetReceiveMaxKbps", ZELTO_CLIENT_REQUEST_GET_RECV_MAX_KBPS, U32, kGetKbps,
          nullptr),
    SETTER("RequestSetReceiveMaxKbps", ZELTO_CLIENT_REQUEST_SET_RECV_MAX_KBPS, I32, kSetKbps,
           nullptr),
    SETTER("RequestSetLabel", ZELTO_CLIENT_REQUEST_SET_LABEL, ZeltoClientRequestSetLabel_,
           kSetLabel, nullptr),
    QUERY("RequestGetEchoRecommendation", ZELTO_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION, Echo, kEcho,
          nullptr),
    QUERY("RequestCheckRecommended", ZELTO_CLIENT_REQUEST_CHECK_RECOMMENDED, Recommended,
          kRecommended, nullptr),
    QUERY("RequestGetCurrentUser", ZELTO_CLIENT_REQUEST_GET_CURRENT_USER, CurrentUser, kCurrentUser,
          nullptr),
    QUERY("RequestGetParticipantsLimit", ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT, Limits,
          kLimits, nullptr),
    SETTER("RequestSetConfiguration", ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, Config, HostFields(),
           ReadConfiguration),
    QUERY("RequestGetWebProxySettingsValid", ZELTO_CLIENT_REQUEST_GET_WEB_PROXY_SETTING_VALID, B8,
          kProxyValid, nullptr),
    QUERY("RequestGetInvitingUser", ZELTO_CLIENT_REQUEST_GET_INVITING_USER,
          ZeltoClientRequestInvitingUser_, kInvitingUser, nullptr),
    QUERY("RequestGetCurrentSessionZeltoRouter",
          ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_ZELTO_ROUTER, ZeltoClientRequestRouter_, kRouter,
          nullptr),
    QUERY("RequestGetFeccList", ZELTO_CLIENT_REQUEST_GET_FECC_LIST, Fecc, kFecc, FinishFecc),
    QUERY("RequestGetEncodeResolution", ZELTO_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION, EncRes,
          kEncodeResolution, nullptr),
    QUERY("RequestGetVideoFrameRateInfo", ZELTO_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO, FrameRate,
          kFrameRate, nullptr),
    QUERY("RequestGetMediaInfo", ZELTO_CLIENT_REQUEST_GET_MEDIA_INFO, MediaInfo, kMediaInfo,
          nullptr),
    QUERY("RequestGetRateShaperInfo", ZELTO_CLIENT_REQUEST_GET_RATE_SHAPER_INFO, Shaper,
          kRateShaper, nullptr),
    QUERY("RequestGetCurrentCpuUtilization", ZELTO_CLIENT_REQUEST_GET_CURRENT_CPU_UTIL, U32, kCpu,
          nullptr),
    QUERY("RequestGetEndpointStatus", ZELTO_CLIENT_REQUEST_GET_ENDPOINT_STATUS, I32,
          kEndpointStatusFields, nullptr),
    QUERY("RequestGetCurrentSessionDisplayInfo",
          ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO, DisplayInfo, kDisplayInfo,
          nullptr),
    QUERY("RequestGetConferenceInfo", ZELTO_CLIENT_REQUEST_GET_CONFERENCE_INFO, ConfInfo,
          kConferenceInfo, nullptr),
    QUERY("RequestGetParticipants", ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST, Names, kNames,
          FinishParticipantNames),
    // The setter's rows, written back by the getter and never read by it.
    HOST_JSON_ROW("RequestGetWindowShares", HOST_JSON_REQUEST, HOST_JSON_WRITE_ONLY,
                  ZELTO_CLIENT_REQUEST_GET_WINDOW_SHARES, sizeof(Shares), kWindowShares, nullptr,
                  FinishGetWindowShares),
    QUERY("RequestGetWindowsAndDesktops", ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, Windows,
          HostFields(), FinishWindowsAndDesktops),
    QUERY("RequestGetPreviewMode", ZELTO_CLIENT_REQUEST_GET_PREVIEW_MODE,
          ZeltoClientRequestPreviewMode_, kPreviewMode, nullptr),
    SETTER("RequestSetWindowShares", ZELTO_CLIENT_REQUEST_SET_WINDOW_SHARES, Shares, kWindowShares,
           PrepareSetWindowShares),
    QUERY("RequestGetConnectivityInfo", ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, Conn,
          kConnectivity, nullptr),
    SETTER("RequestSetWebProxyCredentials", ZELTO_CLIENT_REQUEST_SET_WEBPROXY_USERNAME_PASSWORD,
           ProxyCred, kProxyCredentials, nullptr),
    QUERY("RequestGetBandwidthInfo", ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO, Bw, kBandwidth,
          nullptr),
    PRIVATE("RequestSetCameraResolution", HOST_JSON_ANSWER_OK,
            ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER, CamRes, kCameraResolution,
            PrepareCameraResolution),
    PRIVATE("RequestGetLayout", 0, ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, Layout, kLayout,
            nullptr),
    LOCAL("RequestGetCameraStatus", HostDomainAnswerCameraStatus),
    // Reads its one member, sends nothing and answers nothing.
    QUERY("RequestEnableAppShare", ZELTO_CLIENT_REQUEST_ENABLE_APP_SHARE, B8, kEnableAppShare,
          nullptr),
    LOCAL("RequestSetDomain", HostDomainSet),
};

} // namespace

// Returns a view of the constant table, not a copy. The table lives as long as the program, so the
// span and references to its rows stay valid.
std::span<const HostJsonType> HostRequestRows()
{
    return kRequests;
}

// Takes an index counted from 0, one less than the number shown to the page. It returns a copy, so
// the text stays usable after the lock is released and the table is rebuilt. An index outside the
// table gives an empty string, the same as an unused entry; 0 minus 1 wraps to a huge size_t and
// ends there too.
std::string HostDesktopTableGet(size_t index)
{
    std::lock_guard<std::mutex> lock(g_desktopMutex);
    return index < g_desktops.size() ? g_desktops[index] : std::string();
}

// Empties the entries but keeps the table's size, so lookups return empty strings until the next
// listing fills it again.
void HostDesktopTableClear()
{
    std::lock_guard<std::mutex> lock(g_desktopMutex);
    for (std::string& entry : g_desktops)
        entry.clear();
}

// Runs one request from start to finish. The answer is filled in place and can end in three ways:
// as the prepare hook left it when that returns false, with "error" when the library refuses, or
// with the written members or "result". Row, request and answer must outlive the call, as hooks
// receive them by reference.
void HostRequestHandle(const HostJsonType& row, const Json::Value& request, Json::Value& answer)
{
    // 8-byte aligned, zero-filled record (the largest is the window list).
    std::vector<uint64_t> storage((row.recordSize + 7) / 8, 0);
    // The vector owns the memory and frees it on return, so hooks must not keep this pointer.
    // Rounding up to whole 8-byte words means a 12-byte record gets 16 bytes, while the size
    // passed on is still 12.
    void* record = storage.data();
    // A write-only row shares its list with a setter. Skipping the read keeps members of the
    // page's message out of a record that should hold only what the library returns.
    if (!(row.flags & HOST_JSON_WRITE_ONLY))
        HostJsonReadFields(request, row.fields, record);
    // The hooks work on the same record and answer as this function, so a value corrected by
    // prepare is the one that is sent.
    HostJsonCall call{row, request, answer, record, row.recordSize};
    if (row.prepare && !row.prepare(call))
        return;

    int32_t result;
    if (row.flags & HOST_JSON_PRIVATE)
    {
        // Private requests travel in an envelope that points to the record instead of containing
        // it. The library's results are therefore found in the record itself, and the code after
        // the send is the same for both paths.
        ZeltoClientRequestPrivate_ privateRequest;
        std::memset(&privateRequest, 0, sizeof(privateRequest));
        privateRequest.requestType = static_cast<uint32_t>(row.code);
        privateRequest.data = record;
        privateRequest.dataSize = row.recordSize;
        result = ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &privateRequest,
                                        sizeof(privateRequest));
    }
    else
    {
        result = ZeltoClientSendRequest(row.code, record, row.recordSize);
    }
    // Any non-zero result is a failure. The record is then not written out and the finish hook
    // does not run, so the page gets "error" and no half-filled members.
    if (result != 0)
    {
        HOST_LOG_ERROR("OutputThread: %s() %s: [%d]", row.type, row.codeName, result);
        answer["error"] = HostClientErrorText(row.codeName);
        return;
    }
    // Setters answer only "result": "ok"; queries write their members.
    if (!(row.flags & HOST_JSON_ANSWER_OK))
        HostJsonWriteFields(record, row.fields, answer);
    // Runs after the field rows so that it can add arrays beside them or replace a member. Its
    // return value is not used, unlike that of the prepare hook.
    if (row.finish)
        row.finish(call);
    // Set last, so "result": "ok" appears only when the library has accepted the request.
    if (row.flags & HOST_JSON_ANSWER_OK)
        answer["result"] = "ok";
}
