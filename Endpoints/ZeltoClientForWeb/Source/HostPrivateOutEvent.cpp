/*
 * Maps the library's private out-events, which arrive as a code and a raw record, to {"code",
 * "params"} JSON and sends it through the agent. Two levels of tables drive the work: an event
 * code picks a row in kPrivateOutEvents, whose field list and optional function fill "params". The
 * portal result event goes one level deeper, where the typeRequest at the start of its record
 * picks a row in kSoapTypes for the members and any nested records. The tables are constant, so
 * calls share no changing state here. Sizes are checked before records are read, and stated entry
 * counts are cut down to what the payload holds.
 */
#include "HostPrivateOutEvent.h"

#include "HostInEvent.h"
#include "ZeltoAgent.h"

#include <algorithm>
#include <cstring>

namespace
{

// ---------------------------------------------------------------- names

constexpr HostEnumName kResults[] = {{"RequestedServiceNotImplemented", 500},
                                     {"Success", 1000},
                                     {"Failure", 1001},
                                     {"WrongPIN", 1004},
                                     {"ConferenceLocked", 1005},
                                     {"RoomDisabled", 1006},
                                     {"GeneralFault", 1007},
                                     {"InvalidArgumentFault", 1008},
                                     {"MemberNotOnline", 1009},
                                     {"NotOwnerOfRoom", 1010},
                                     {"UserNotFound", 1011},
                                     {"UnexpectedSubelementInMessage", 1012},
                                     {"EndpointNotFound", 1013},
                                     {"FailedPlaceDirectCall", 1014},
                                     {"IpcJoinFailure", 1015},
                                     {"AllLinesInUse", 1016},
                                     {"ResourceNotAvailable", 1017},
                                     {"AccessRestricted", 1018},
                                     {"UserNotBound", 1019},
                                     {"CannotJoinGuest", 1020},
                                     {"RoomIsFull", 1021},
                                     {"PortalPrefixIsNotConfigured", 1022},
                                     {"ControlMeetingFailed", 1023},
                                     {"InvalidExtension", 1024},
                                     {"InvalidParameters", 1025},
                                     {"InvalidRoom", 1026}};
// Codes without an entry get the fallback name: 1002 and 1003 are not listed, so both come out as
// "UnknownErrorValue".
constexpr HostEnumTable kResultTable = HostEnums(kResults, 0, "UnknownErrorValue");

// Some names differ from the result names only in spelling, such as "WrongPin" here and "WrongPIN"
// there. They are output strings, so making them alike would change what the receiver has to
// compare with.
constexpr HostEnumName kFaults[] = {{"InvalidArgument", 1},
                                    {"General", 3},
                                    {"ConferenceLocked", 4},
                                    {"WrongPin", 6},
                                    {"ResourcesNotAvailable", 7},
                                    {"AccessRestricted", 8},
                                    {"UserNotBound", 9},
                                    {"RoomIsFull", 10},
                                    {"PortalPrefixNotConfigured", 11},
                                    {"ControlMeetingFailed", 12}};
// The fallback serves the value 0, but other unlisted values such as 2 and 5 take it too, so
// "None" in the JSON does not prove that the field held 0.
constexpr HostEnumTable kFaultTable = HostEnums(kFaults, 0, "None");

// ---------------------------------------------------------------- simple events

using LinkRequest = ZeltoClientPrivateOutEventLinkRequest_;
// The field lists below tie a JSON member name to a field of the record. The list also sets the
// least payload of its event, so adding a field that lies further into the record raises the size
// a payload must have.
constexpr HostField kLinkRequest[] = {
    HF_OUT_BOOL("hasPin", LinkRequest, hasPin),
    HF_OUT_TEXT("portalUri", LinkRequest, portalUri),
    HF_OUT_TEXT("roomKey", LinkRequest, roomKey),
};
using CommStatus = ZeltoClientPrivateOutEventPortalCommStatus_;
constexpr HostField kCommStatus[] = {
    HF_OUT_BOOL("status", CommStatus, status),
    HF_OUT_BOOL("useToken", CommStatus, useToken),
};
// Used by two events, the reason event and the one for missing credentials, so a change here shows
// in both.
constexpr HostField kReason[] = {
    HF_OUT_I32("reason", ZeltoClientPrivateOutEventReason_, reason),
};
using LoginStarting = ZeltoClientPrivateOutEventLoginStarting_;
constexpr HostField kLoginStarting[] = {
    HF_OUT_I32("loginType", LoginStarting, loginType),
    HF_OUT_TEXT("portalUri", LoginStarting, portalUri),
    HF_OUT_TEXT("userName", LoginStarting, userName),
    HF_OUT_BOOL("guestLogin", LoginStarting, guestLogin),
};
using DeviceState = ZeltoClientPrivateOutEventDeviceState_;
// Shared by the kiosk and the capture device events, which only their codes tell apart.
constexpr HostField kDeviceState[] = {
    HF_OUT_I32("deviceType", DeviceState, deviceType),
    HF_OUT_I32("changeType", DeviceState, changeType),
    HF_OUT_TEXT("deviceName", DeviceState, deviceName),
};
// A text that fills the payload: its width is the payload's size.
constexpr HostField kWebProxy[] = {
    HF_AT("webProxyURL", HOST_FIELD_TEXT, 0, 0, HOST_READ_NONE, HOST_WRITE_TEXT, nullptr, nullptr),
};
// Offset 0 and width 0 as for the proxy URL: the payload is the line itself, not a record with a
// text in it.
constexpr HostField kConsoleLine[] = {
    HF_AT("message", HOST_FIELD_TEXT, 0, 0, HOST_READ_NONE, HOST_WRITE_TEXT, nullptr, nullptr),
};
using Head = ZeltoClientPrivateSoapOutEventMandatoryPart_;
// The part at the front of a portal result. typeRequest must stay its first field, because the
// type lookup reads it directly at offset 0.
constexpr HostField kHead[] = {
    HF_OUT_U32("typeRequest", Head, typeRequest),
    HF_OUT_U32("error", Head, error),
    HF_OUT_U32("httpStatusCode", Head, httpStatusCode),
    HF_OUT_U32("requestId", Head, requestId),
};

// ---------------------------------------------------------------- entities

// One account record; flags and room members take two forms.
struct EntityRow
{
    const char* member;
    HostFieldType type;
    // Counted from the start of the account record, not of the payload, so the same rows serve an
    // account standing alone, in a list or inside a participant.
    uint32_t offset;
    uint32_t width;
    // In form F this mark has no effect and the member stays beside the others.
    bool room; // in form N inside "roomMode"
};

using Account = ZeltoClientAccountData_;
// Offset and width come from the record's own field, so a text array that changes its length in
// the header needs no change in the rows.
#define ER(member, field, type, room)                                                              \
    EntityRow                                                                                      \
    {                                                                                              \
        member, type, offsetof(Account, field), sizeof(Account::field), room                       \
    }
// Only text, I32 and BOOL8 may stand here: EntityObject takes any other type for a flag. The order
// of the rows does not matter to the output, since a JsonCpp object keeps its members sorted by
// name.
const EntityRow kEntity[] = {
    ER("entityID", entityID, HOST_FIELD_TEXT, false),
    ER("participantID", participantID, HOST_FIELD_TEXT, false),
    ER("entityType", entityType, HOST_FIELD_I32, false),
    ER("ownerID", ownerID, HOST_FIELD_TEXT, false),
    ER("displayName", displayName, HOST_FIELD_TEXT, false),
    ER("extension", extension, HOST_FIELD_TEXT, false),
    ER("emailAddress", emailAddress, HOST_FIELD_TEXT, false),
    ER("tenant", tenant, HOST_FIELD_TEXT, false),
    ER("language", language, HOST_FIELD_TEXT, false),
    ER("memberStatus", memberStatus, HOST_FIELD_I32, false),
    ER("memberMode", memberMode, HOST_FIELD_I32, false),
    ER("canCallDirect", canCallDirect, HOST_FIELD_BOOL8, false),
    ER("canJoinMeeting", canJoinMeeting, HOST_FIELD_BOOL8, false),
    ER("roomStatus", roomStatus, HOST_FIELD_I32, false),
    ER("roomURL", roomURL, HOST_FIELD_TEXT, true),
    ER("isRoomLocked", isRoomLocked, HOST_FIELD_BOOL8, true),
    ER("hasPIN", hasPIN, HOST_FIELD_BOOL8, true),
    ER("roomPIN", roomPIN, HOST_FIELD_TEXT, true),
    ER("hasModeratorPIN", hasModeratorPIN, HOST_FIELD_BOOL8, true),
    ER("moderatorPIN", moderatorPIN, HOST_FIELD_TEXT, true),
    ER("canControl", canControl, HOST_FIELD_BOOL8, false),
    ER("isInMyContacts", isInMyContacts, HOST_FIELD_BOOL8, false),
    ER("audio", audio, HOST_FIELD_BOOL8, false),
    ER("video", video, HOST_FIELD_BOOL8, false),
    ER("appShare", appShare, HOST_FIELD_BOOL8, false),
};

// Form F: every member directly in the object, flags as 0 or 1 and
// "roomMode" null. Form N: flags as booleans, the room members inside
// "roomMode".
Json::Value EntityObject(const void* account, bool formN)
{
    Json::Value object(Json::objectValue);
    // Filled in form N only; in form F it stays empty and is not used.
    Json::Value room(Json::objectValue);
    for (const EntityRow& row : kEntity)
    {
        // The form changes flags only. A canControl byte of 1 becomes true in form N and 1 in form
        // F, while texts and I32 values use the same rule in both.
        HostWriteRule write = row.type == HOST_FIELD_TEXT  ? HOST_WRITE_TEXT
                              : row.type == HOST_FIELD_I32 ? HOST_WRITE_SIGNED
                              : formN                      ? HOST_WRITE_BOOL
                                                           : HOST_WRITE_BOOL_INT;
        // Built for each row at run time because the write rule depends on the form, which a
        // constant field list could not express.
        HostField field{row.member, row.type,  HOST_READ_NONE, write,
                        row.offset, row.width, nullptr,        nullptr};
        // No size is passed, so the caller must have made sure that a whole account record lies at
        // `account`. WriteExtra does this with a size test for a single account and with Clamp for
        // lists.
        HostJsonWriteField(account, field, formN && row.room ? room : object);
    }
    // Set in both forms, so the member is present even when it is null.
    object["roomMode"] = formN ? room : Json::Value();
    return object;
}

// ---------------------------------------------------------------- portal result types

enum SoapExtra : uint8_t
{
    SOAP_NONE,
    SOAP_ACCOUNT,           // "accountData": one entity, form F
    SOAP_SEARCH,            // "accountData": numEntries entities, form F
    SOAP_PARTICIPANT_FIRST, // "participantData": the first participant
    SOAP_PARTICIPANT_ALL,   // "participantData": every participant
    SOAP_FEATURES,          // "features"
    SOAP_LOGIN_HISTORY,     // "loginHistory" of the banner answer
    SOAP_PROFILES           // "loginHistory" of the recording profiles
};

// One kind of portal answer. The fields cover the flat members at fixed places; `extra` names the
// nested or repeated records, which a field list cannot describe.
struct SoapType
{
    // Compared with the typeRequest of the payload.
    int32_t type;
    const char* name; // NULL: no "type" member
    // Empty for types that report nothing beyond their name.
    HostFields fields;
    SoapExtra extra;
};

// Writes the result as its name, so 1004 becomes "WrongPIN". RESULT_INT below keeps the number
// 1004 under the same member "result". Which of the two a type uses is part of its output and
// cannot be swapped freely.
#define RESULT_NAME(R)                                                                             \
    HF_ENUM("result", R, result, HOST_READ_NONE, HOST_WRITE_ENUM_NAME, nullptr, kResultTable)
#define RESULT_INT(R) HF_OUT_I32("result", R, result)
// These four shorthands fix the read rule to HOST_READ_NONE, as the records here are only turned
// into JSON and not filled from it.
#define TEXT(member, R, F) HF_TEXT(member, R, F, HOST_READ_NONE, HOST_WRITE_TEXT, nullptr)
#define FLAG(member, R, F) HF_BOOL(member, R, F, HOST_READ_NONE, HOST_WRITE_BOOL, nullptr)
#define INT(member, R, F) HF_I32(member, R, F, HOST_READ_NONE, HOST_WRITE_SIGNED, nullptr)
#define UINT(member, R, F) HF_U32(member, R, F, HOST_READ_NONE, HOST_WRITE_UNSIGNED, nullptr)

using Version = ZeltoClientSoapClientVersion_;
constexpr HostField kVersion[] = {
    FLAG("userInitiated", Version, userInitiated),
    TEXT("currentTag", Version, currentTag),
    TEXT("installerUri", Version, installerUri),
};
using Download = ZeltoClientSoapFileDownload_;
// The download state and progress are the only values taken from the record here. "installerPathW"
// has width 0 just after the mandatory part and the rule HOST_WRITE_TRUE, so the path text itself
// is not reported.
constexpr HostField kDownload[] = {
    INT("stateDownload", Download, stateDownload),
    HF_F64("progrDownload", Download, progrDownload, HOST_WRITE_DOUBLE),
    HF_AT("installerPathW", HOST_FIELD_U8, sizeof(Head), 0, HOST_READ_NONE, HOST_WRITE_TRUE,
          nullptr, nullptr),
};
constexpr HostField kBak[] = {TEXT("BAK", ZeltoClientSoapBrowserAccessKey_, BAK)};
using ResultOnly = ZeltoClientSoapResult_;
constexpr HostField kResult[] = {RESULT_NAME(ResultOnly)};
// The same record as kResult with the result as a number. Locking and unlocking a room and
// pausing, resuming and stopping a recording use this form.
constexpr HostField kResultNumber[] = {RESULT_INT(ResultOnly)};
using ResultFault = ZeltoClientSoapResultFault_;
// Both values go out by name: result 1001 with fault 6 gives "Failure" and "WrongPin".
constexpr HostField kResultFault[] = {
    RESULT_NAME(ResultFault),
    HF_ENUM("fault", ResultFault, fault, HOST_READ_NONE, HOST_WRITE_ENUM_NAME, nullptr,
            kFaultTable),
};
// Only the result is a plain field; the account in the same record is added by WriteExtra as
// "accountData".
constexpr HostField kAccount[] = {RESULT_NAME(ZeltoClientSoapAccount_)};
using Search = ZeltoClientSoapSearch_;
// "numEntries" is written as the payload states it, while WriteExtra may list fewer accounts when
// the capacity or the payload ends sooner. A reader should go by the length of the list.
constexpr HostField kSearch[] = {UINT("total", Search, total), UINT("start", Search, start),
                                 UINT("numEntries", Search, numEntries), RESULT_INT(Search)};
using Participants = ZeltoClientSoapParticipants_;
// Serves both participant answers, 24 and 74, which differ only in whether the first participant
// or the whole list follows.
constexpr HostField kParticipants[] = {
    UINT("total", Participants, total), UINT("start", Participants, start),
    RESULT_NAME(Participants), INT("numEntries", Participants, numEntries)};
using Text257 = ZeltoClientSoapText257_;
// Three answers share one record with a single text. Only the member name differs, so the type row
// must pick the list that names the text rightly.
constexpr HostField kUserName[] = {RESULT_NAME(Text257), TEXT("realUserName", Text257, text)};
constexpr HostField kAuthToken[] = {RESULT_NAME(Text257), TEXT("authToken", Text257, text)};
constexpr HostField kPasswordUrl[] = {RESULT_NAME(Text257),
                                      TEXT("changePasswordHtmlUrl", Text257, text)};
using UrlPin = ZeltoClientSoapUrlPin_;
// Webcast and moderator links share a record in the same way, told apart by the name of the URL
// member.
constexpr HostField kWebcastUrl[] = {RESULT_NAME(UrlPin), TEXT("webcastURL", UrlPin, url),
                                     FLAG("hasPin", UrlPin, hasPin)};
constexpr HostField kModeratorUrl[] = {RESULT_NAME(UrlPin), TEXT("moderatorURL", UrlPin, url),
                                       FLAG("hasPin", UrlPin, hasPin)};
using Scheduled = ZeltoClientSoapScheduledRoom_;
constexpr HostField kScheduled[] = {RESULT_NAME(Scheduled),
                                    TEXT("roomExtn", Scheduled, roomExtn),
                                    TEXT("roomPin", Scheduled, roomPin),
                                    TEXT("invite", Scheduled, invite),
                                    TEXT("subject", Scheduled, subject),
                                    TEXT("roomURL", Scheduled, roomURL)};
using Invite = ZeltoClientSoapInviteContent_;
constexpr HostField kInvite[] = {RESULT_NAME(Invite), TEXT("invite", Invite, invite),
                                 TEXT("subject", Invite, subject)};
using ConferenceId = ZeltoClientSoapConferenceId_;
constexpr HostField kConferenceId[] = {RESULT_NAME(ConferenceId),
                                       TEXT("conferenceID", ConferenceId, conferenceID)};
using Features = ZeltoClientSoapPortalFeatures_;
constexpr HostField kFeatures[] = {RESULT_NAME(Features),
                                   INT("featureCount", Features, featureCount)};
using Guest = ZeltoClientSoapGuestLink_;
// Mixes the two forms: the fault goes out as a name, the result as a number.
constexpr HostField kGuest[] = {
    INT("guestID", Guest, guestID),
    FLAG("isLocked", Guest, isLocked),
    FLAG("hasPin", Guest, hasPin),
    TEXT("vmaddress", Guest, vmaddress),
    TEXT("proxyaddress", Guest, proxyaddress),
    TEXT("loctag", Guest, loctag),
    TEXT("un", Guest, un),
    TEXT("pak", Guest, pak),
    TEXT("portal", Guest, portal),
    TEXT("portalVersion", Guest, portalVersion),
    INT("proxyType", Guest, proxyType),
    TEXT("reverseProxyAddress", Guest, reverseProxyAddress),
    TEXT("clientExternalIPAddress", Guest, clientExternalIPAddress),
    HF_ENUM("fault", Guest, fault, HOST_READ_NONE, HOST_WRITE_ENUM_NAME, nullptr, kFaultTable),
    RESULT_INT(Guest),
};
using Banner = ZeltoClientSoapLoginBanner_;
constexpr HostField kBanner[] = {TEXT("loginBanner", Banner, loginBanner),
                                 TEXT("welcomeBanner", Banner, welcomeBanner),
                                 TEXT("passwordExpiration", Banner, passwordExpiration),
                                 INT("numEntries", Banner, numEntries), RESULT_NAME(Banner)};
using Access = ZeltoClientSoapRoomAccessOptions_;
constexpr HostField kAccess[] = {RESULT_NAME(Access),
                                 INT("accessOptionCount", Access, accessOptionCount),
                                 TEXT("roomURL", Access, roomURL),
                                 TEXT("extension", Access, extension),
                                 TEXT("pin", Access, pin),
                                 TEXT("dialInNumber", Access, dialInNumber)};
using Recording = ZeltoClientSoapRecordingId_;
constexpr HostField kRecording[] = {
    RESULT_NAME(Recording), INT("recorderID", Recording, recorderID),
    TEXT("recorderName", Recording, recorderName),
    FLAG("recorderPaused", Recording, recorderPaused), FLAG("webCast", Recording, webCast)};
using Prefixes = ZeltoClientSoapRecordingPrefixes_;
// The profiles themselves follow through SOAP_PROFILES. The count must stay in this list, because
// the size check made from the list is what covers reading it there.
constexpr HostField kPrefixes[] = {RESULT_NAME(Prefixes),
                                   INT("profileCount", Prefixes, profileCount)};
using PortalPrefix = ZeltoClientSoapPortalPrefix_;
constexpr HostField kPortalPrefix[] = {RESULT_NAME(PortalPrefix),
                                       TEXT("portalPrefix", PortalPrefix, portalPrefix)};
constexpr HostField kControlAll[] = {RESULT_NAME(ZeltoClientSoapControlAll_)};
// T and the shorthands above are macros with very common names that stay defined to the end of the
// file. A header included below them could have its own text rewritten, so includes belong at the
// top.
#define T(type, name, fields, extra)                                                               \
    SoapType                                                                                       \
    {                                                                                              \
        type, name, fields, extra                                                                  \
    }
// For answers that add only their name, or nothing at all when the name is null as for type 11.
#define T0(type, name)                                                                             \
    SoapType                                                                                       \
    {                                                                                              \
        type, name, HostFields(), SOAP_NONE                                                        \
    }

// Searched from the top by type, so the order is free but a second row with the same type would
// not be reached. Type 3 has no row and adds nothing to the answer.
constexpr SoapType kSoapTypes[] = {
    T(1, "OutEventClientVersion", kVersion, SOAP_NONE),
    T(2, "OutEventFileDownload", kDownload, SOAP_NONE),
    T(4, "OutEventBrowserAccessKey", kBak, SOAP_NONE),
    T(5, "OutEventJoinConference", kResultFault, SOAP_NONE),
    T(6, "OutEventJoinConferenceByName", kResult, SOAP_NONE),
    T(7, "OutEventStartMyConference", kResult, SOAP_NONE),
    T0(8, "OutEventSoapLogin"),
    T(9, "OutEventSoapLogOut", kResult, SOAP_NONE),
    T(10, "OutEventLinkEndpoint", kAccount, SOAP_ACCOUNT),
    T0(11, nullptr),
    T(12, "OutEventSearch", kSearch, SOAP_SEARCH),
    T0(13, "SearchByEntityId"),
    T0(14, "SearchByMyEntityId"),
    T0(15, "GetEntityByEntityId"),
    T0(16, "SearchMyContact"),
    T0(17, "SearchMyContactEntityId"),
    T(18, "OutEventDirectCall", kResult, SOAP_NONE),
    T(19, "OutEventDirectCallByName", kResult, SOAP_NONE),
    T(20, "OutEventMyAccount", kAccount, SOAP_ACCOUNT),
    T(21, "OutEventAddToMyContacts", kResult, SOAP_NONE),
    T(22, "OutEventRemoveFromMyContacts", kResult, SOAP_NONE),
    T(23, "OutEventInviteToConference", kResult, SOAP_NONE),
    T(24, "OutEventGetParticipants", kParticipants, SOAP_PARTICIPANT_FIRST),
    T(25, "OutEventCreateRoom", kAccount, SOAP_ACCOUNT),
    T(26, "OutEventDeleteRoom", kResult, SOAP_NONE),
    T(27, "OutEventCreateRoomPin", kResult, SOAP_NONE),
    T(28, "OutEventRemoveRoomPin", kResult, SOAP_NONE),
    T0(29, "LockCurrentActiveRoom"),
    T(30, "OutEventLockRoom", kResultNumber, SOAP_NONE),
    T0(31, "UnlockCurrentActiveRoom"),
    T(32, "OutEventUnlockRoom", kResultNumber, SOAP_NONE),
    T(33, "OutEventDropParticipant", kResult, SOAP_NONE),
    T0(34, "PortalVersion"),
    T(35, "OutEventMuteAudio", kResult, SOAP_NONE),
    T(36, "OutEventUnmuteAudio", kResult, SOAP_NONE),
    T(37, "OutEventStartVideo", kResult, SOAP_NONE),
    T(38, "OutEventStopVideo", kResult, SOAP_NONE),
    T(39, "OutEventGetUserName", kUserName, SOAP_NONE),
    T(40, "OutEventCreateRoomUrl", kResult, SOAP_NONE),
    T(41, "OutEventRemoveRoomUrl", kResult, SOAP_NONE),
    T(42, "OutEventUpdatePassword", kResult, SOAP_NONE),
    T(43, "OutEventCreateWebcastUrl", kResult, SOAP_NONE),
    T(44, "OutEventRemoveWebcastUrl", kResult, SOAP_NONE),
    T(45, "OutEventGetWebcastUrl", kWebcastUrl, SOAP_NONE),
    T(46, "OutEventCreateWebcastPin", kResult, SOAP_NONE),
    T(47, "OutEventRemoveWebcastPin", kResult, SOAP_NONE),
    T(48, "OutEventCreateModeratorPin", kResult, SOAP_NONE),
    T(49, "OutEventRemoveModeratorPin", kResult, SOAP_NONE),
    T(50, "OutEventCreateScheduledRoom", kScheduled, SOAP_NONE),
    T(51, "OutEventGetInviteContent", kInvite, SOAP_NONE),
    T(52, "OutEventGetConferenceID", kConferenceId, SOAP_NONE),
    T(53, "OutEventGenerateAuthToken", kAuthToken, SOAP_NONE),
    T(54, "OutEventGetPortalFeatures", kFeatures, SOAP_FEATURES),
    T(55, "OutEventGetPortalFeaturesAnonymous", kFeatures, SOAP_FEATURES),
    T(56, "OutEventJoinIpcConference", kResultFault, SOAP_NONE),
    T(57, "PrivateOutEventZcsoapGuestLink", kGuest, SOAP_NONE),
    T(58, "OutEventJoinWithRoomKey", kResultFault, SOAP_NONE),
    T(59, "OutEventGetEntityByRoomKey", kAccount, SOAP_ACCOUNT),
    T0(60, "GuestClientVersionOnServer"),
    T(61, "OutEventLoginWelcomeBanner", kBanner, SOAP_LOGIN_HISTORY),
    T(62, "OutEventGetModeratorURL", kModeratorUrl, SOAP_NONE),
    T(63, "OutEventGetRoomAccessOptions", kAccess, SOAP_NONE),
    T(64, "OutEventStartConferenceRecording", kResult, SOAP_NONE),
    T(65, "OutEventPauseConferenceRecording", kResultNumber, SOAP_NONE),
    T(66, "OutEventResumeConferenceRecording", kResultNumber, SOAP_NONE),
    T(67, "OutEventStopConferenceRecording", kResultNumber, SOAP_NONE),
    T(68, "OutEventGetConferenceRecordingID", kRecording, SOAP_NONE),
    T(69, "OutEventGetConferenceRecordingPrefixes", kPrefixes, SOAP_PROFILES),
    T(70, "OutEventGetPortalPrefix", kPortalPrefix, SOAP_NONE),
    T0(71, "LectureClearRaiseHand"),
    T(72, "OutEventSetEndpointDetails", kResult, SOAP_NONE),
    T(73, "OutEventLogoutAllOtherSessions", kResult, SOAP_NONE),
    T(74, "OutEventGetParticipantsEx", kParticipants, SOAP_PARTICIPANT_ALL),
    T(75, "OutEventGetChangePasswordHtmlUrlWithToken", kPasswordUrl, SOAP_NONE),
    T(76, "OutEventDropAll", kResult, SOAP_NONE),
    T(77, "OutEventControlAudioServerAll", kControlAll, SOAP_NONE),
    T(78, "OutEventMuteAudioClientAll", kResult, SOAP_NONE),
    T(79, "OutEventPrivacyControlServerAll", kControlAll, SOAP_NONE),
    T(80, "OutEventPrivacyOnClientAll", kResult, SOAP_NONE),
};

// Returns NULL for a type without a row, which the caller takes as nothing to add.
const SoapType* FindSoapType(uint32_t type)
{
    // The type comes from the payload as an unsigned number, so the row's type is cast to compare
    // like with like. A linear search is enough for a table this short.
    for (const SoapType& row : kSoapTypes)
        if (static_cast<uint32_t>(row.type) == type)
            return &row;
    return nullptr;
}

// How many array entries to read: the stated count, at most the record's
// capacity and at most what the payload holds.
uint32_t Clamp(int64_t count, uint32_t capacity, uint32_t size, uint32_t arrayOffset,
               uint32_t stride)
{
    // This test must come before the subtraction below: with unsigned numbers, a size smaller than
    // the offset would wrap to a huge count. The 64-bit count takes signed and unsigned 32-bit
    // fields alike, so a negative one ends here and a large unsigned one stays positive.
    if (count <= 0 || size <= arrayOffset)
        return 0;
    // Rounds down, so an entry cut off by the end of the payload is not counted. With size 100,
    // offset 20 and stride 30 it gives 80 / 30 = 2; a stated count of 5 and a capacity of 10 then
    // yield 2.
    uint64_t held = (size - arrayOffset) / stride;
    // Narrowing loses nothing, since the smallest of the three cannot exceed the 32-bit capacity.
    return static_cast<uint32_t>(
        std::min<uint64_t>({static_cast<uint64_t>(count), capacity, held}));
}

// Reads the count fields without a size test of its own. It relies on the caller having checked
// the row's field list, so a type with a list must keep its count among its fields.
void WriteExtra(const SoapType& row, const uint8_t* payload, uint32_t size, Json::Value& params)
{
    switch (row.extra)
    {
    case SOAP_NONE:
        return;
    case SOAP_ACCOUNT:
    {
        uint32_t offset = offsetof(ZeltoClientSoapAccount_, account);
        // A payload that ends before the whole account leaves "accountData" out, while the result
        // already written stays.
        if (offset + sizeof(Account) <= size)
            params["accountData"] = EntityObject(payload + offset, false);
        return;
    }
    case SOAP_SEARCH:
    {
        uint32_t offset = offsetof(Search, account);
        // This count is read as unsigned, unlike those of the other lists, to match how the field
        // list writes it.
        uint32_t count = Clamp(HostJsonGetU32(payload, offsetof(Search, numEntries)),
                               ZELTO_CLIENT_SOAP_ENTRIES_MAX, size, offset, sizeof(Account));
        // Created as an array so that a search without hits gives [] and not null.
        Json::Value list(Json::arrayValue);
        for (uint32_t i = 0; i < count; ++i)
            list.append(EntityObject(payload + offset + i * sizeof(Account), false));
        params["accountData"] = list;
        return;
    }
    case SOAP_PARTICIPANT_FIRST:
    case SOAP_PARTICIPANT_ALL:
    {
        using Participant = ZeltoClientPrivateSoapConferenceParticipantData_;
        uint32_t offset = offsetof(Participants, participant);
        uint32_t count = Clamp(HostJsonGetI32(payload, offsetof(Participants, numEntries)),
                               ZELTO_CLIENT_SOAP_ENTRIES_MAX, size, offset, sizeof(Participant));
        // Captures by reference, which is fine because it is used only inside this case. The index
        // must be below `count`, as nothing in it tests the size again.
        auto object = [&](uint32_t i)
        {
            const uint8_t* p = payload + offset + i * sizeof(Participant);
            Json::Value entry(Json::objectValue);
            // The number is the most bytes the text may take, so a text without an end mark cannot
            // run into the next field.
            entry["uri"] = HostJsonText(p + offsetof(Participant, uri), 257);
            entry["isGuestParticipant"] = p[offsetof(Participant, isGuestParticipant)] != 0;
            // Participants carry their account in form N, with real booleans and a filled
            // "roomMode"; the accounts of searches and single answers use form F.
            entry["account"] = EntityObject(p + offsetof(Participant, account), true);
            return entry;
        };
        if (row.extra == SOAP_PARTICIPANT_FIRST)
        {
            // With no participant the member is left out, whereas the answer with every
            // participant gives an empty array.
            if (count > 0)
                params["participantData"] = object(0);
            return;
        }
        Json::Value list(Json::arrayValue);
        for (uint32_t i = 0; i < count; ++i)
            list.append(object(i));
        params["participantData"] = list;
        return;
    }
    case SOAP_FEATURES:
    {
        uint32_t offset = offsetof(Features, features);
        uint32_t count = Clamp(HostJsonGetI32(payload, offsetof(Features, featureCount)),
                               ZELTO_CLIENT_PORTAL_FEATURES_MAX, size, offset,
                               sizeof(ZeltoClientPortalFeatureEntry_));
        Json::Value list(Json::arrayValue);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* p = payload + offset + i * sizeof(ZeltoClientPortalFeatureEntry_);
            Json::Value entry(Json::objectValue);
            // Despite its name the member is a number, read from the start of the entry.
            entry["featureName"] = HostJsonGetI32(p, 0);
            // Reduced to 0 or 1 as a number, not a boolean: a byte of 255 also gives 1.
            entry["isEnabled"] =
                p[offsetof(ZeltoClientPortalFeatureEntry_, isEnabled)] != 0 ? 1 : 0;
            list.append(entry);
        }
        params["features"] = list;
        return;
    }
    case SOAP_LOGIN_HISTORY:
    {
        using History = ZeltoClientSoapLoginHistory_;
        uint32_t offset = offsetof(Banner, loginHistory);
        uint32_t count = Clamp(HostJsonGetI32(payload, offsetof(Banner, numEntries)),
                               ZELTO_CLIENT_SOAP_LOGIN_HISTORY_MAX, size, offset, sizeof(History));
        Json::Value list(Json::arrayValue);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* p = payload + offset + i * sizeof(History);
            Json::Value entry(Json::objectValue);
            // The widths are written out here rather than taken from the record, so they must be
            // changed together with its arrays.
            entry["result"] = HostJsonText(p + offsetof(History, result), 64);
            entry["ipAddress"] = HostJsonText(p + offsetof(History, ipAddress), 64);
            entry["timeOfResult"] = HostJsonText(p + offsetof(History, timeOfResult), 64);
            list.append(entry);
        }
        params["loginHistory"] = list;
        return;
    }
    case SOAP_PROFILES:
    {
        using Profile = ZeltoClientSoapRecordingProfile_;
        uint32_t offset = offsetof(Prefixes, profile);
        uint32_t count =
            Clamp(HostJsonGetI32(payload, offsetof(Prefixes, profileCount)),
                  ZELTO_CLIENT_SOAP_RECORDING_PROFILES_MAX, size, offset, sizeof(Profile));
        Json::Value list(Json::arrayValue);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* p = payload + offset + i * sizeof(Profile);
            Json::Value entry(Json::objectValue);
            entry["description"] = HostJsonText(p + offsetof(Profile, description), 64);
            entry["prefix"] = HostJsonText(p + offsetof(Profile, prefix), 64);
            list.append(entry);
        }
        // The same member name as in the login banner answer, but these entries hold "description"
        // and "prefix". A receiver has to look at "type" before reading the list.
        params["loginHistory"] = list;
        return;
    }
    }
}

// ---------------------------------------------------------------- window list

using WindowList = ZeltoClientPrivateOutEventWindowList_;
// The odd spelling in "thisMessageNumberInSequance" is part of the output, so correcting it would
// rename a member for the receiver.
constexpr HostField kWindowListHead[] = {
    UINT("requestId", WindowList, requestId),
    UINT("totalResponseMessages", WindowList, totalResponseMessages),
    UINT("thisMessageNumberInSequance", WindowList, thisMessageNumberInSequance),
    UINT("totalNumApplicationWindows", WindowList, totalNumApplicationWindows),
    HF_I32("numOfRecordsInThisMessage", WindowList, numOfRecordsInThisMessage, HOST_READ_NONE,
           HOST_WRITE_UNSIGNED, nullptr),
};

// The window records after the head the row's fields wrote.
bool WindowListRecords(HostJsonCall& call)
{
    // The answer already holds the head's members; the window members are added beside them.
    const uint8_t* payload = static_cast<const uint8_t*>(call.record);
    uint32_t size = call.size;
    Json::Value& params = call.answer;
    // The rectangles come last: a window is read only when the payload holds
    // its rectangle.
    uint32_t rects = offsetof(WindowList, windowRect);
    // Counting rectangles is enough to cover the ids and names too, because those arrays lie in
    // front at their full length. A stated count of 10 with room for only 3 rectangles gives 3
    // windows.
    uint32_t count = Clamp(HostJsonGetI32(payload, offsetof(WindowList, numOfRecordsInThisMessage)),
                           ZELTO_CLIENT_WINDOWS_MAX, size, rects, sizeof(ZeltoClientRect_));
    // An empty page sets the four members to null instead of empty arrays, unlike the lists of the
    // portal answers.
    if (count == 0)
    {
        params["windowID"] = Json::Value();
        params["WindowName"] = Json::Value();
        params["WindowOwnerName"] = Json::Value();
        params["windowRect"] = Json::Value();
        return true;
    }
    // Four parallel arrays: the same index in each belongs to the same window, so every pass of
    // the loop must append to all of them.
    Json::Value ids(Json::arrayValue), names(Json::arrayValue), owners(Json::arrayValue),
        rectList(Json::arrayValue);
    for (uint32_t i = 0; i < count; ++i)
    {
        // The id is read as a 32-bit number but handed on as text, in the form HostWindowId gives
        // it.
        ids.append(HostWindowId::toString(
            HostJsonGetU32(payload, offsetof(WindowList, windowId) + 4 * i)));
        names.append(HostJsonText(payload + offsetof(WindowList, windowName) + 257 * i, 257));
        owners.append(HostJsonText(payload + offsetof(WindowList, windowOwnerName) + 257 * i, 257));
        const uint8_t* r = payload + rects + sizeof(ZeltoClientRect_) * i;
        Json::Value rect(Json::objectValue);
        // Positions are signed, so a window left of or above the origin keeps its negative value.
        // The sizes are unsigned.
        rect["xPos"] = HostJsonGetI32(r, 0);
        rect["yPos"] = HostJsonGetI32(r, 4);
        rect["width"] = Json::UInt(HostJsonGetU32(r, 8));
        rect["height"] = Json::UInt(HostJsonGetU32(r, 12));
        rectList.append(rect);
    }
    params["windowID"] = ids;
    params["WindowName"] = names;
    params["WindowOwnerName"] = owners;
    params["windowRect"] = rectList;
    return true;
}

void LogTooSmall(int32_t event, uint32_t size)
{
    HOST_LOG_ERROR("OutEventThread: OnPrivateOutEvent() EVENT: [%d] payload of [%u] bytes is too "
                   "small",
                   event, size);
}

// The portal result: the type's members after the mandatory part.
bool PortalResult(HostJsonCall& call)
{
    // The row asks for at least the mandatory part, which is what covers this read at offset 0.
    HOST_LOG_INFO("OutEventThread: OnPrivateOutEvent() ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP: "
                  "typeRequest: [%d]",
                  HostJsonGetI32(call.record, 0));
    // Given the same answer object, so the type's members stand next to the head's and not in an
    // object of their own.
    OnPrivateZCSOAPOutEvent(call.record, call.size, call.answer);
    return true;
}

// The speaker test's sound has ended: its buffer is ours again. The page
// hears nothing of it.
bool SoundEnded(HostJsonCall& call)
{
    // The row's least payload is 0, so the size has to be tested here before a pointer is taken
    // from it.
    if (call.size >= sizeof(void*))
    {
        const void* data;
        // The payload holds the address of the buffer, not its sound. It is copied out bytewise
        // because a raw payload need not be aligned for a pointer.
        std::memcpy(&data, call.record, sizeof(data));
        HostSpeakerBufferRelease(data);
    }
    HOST_LOG_INFO("OutEventThread: OnPrivateOutEvent() Unknown EVENT: [%d]", call.row.code);
    return true;
}

// ---------------------------------------------------------------- the rows

// The least payload of a row is what its fields read.
#define PRIVATE(code, fields)                                                                      \
    HOST_JSON_ROW(nullptr, HOST_JSON_PRIVATE_OUT_EVENT, 0, code, HostFieldsSize(fields), fields,   \
                  nullptr, nullptr)

// Rows with an empty field list mark codes that are known but have no members to report; without a
// row the same code would be logged as unknown.
constexpr HostJsonType kPrivateOutEvents[] = {
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_RENDERER_INFO, HostFields()),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANT_CHANGE, HostFields()),
    HOST_JSON_ROW(nullptr, HOST_JSON_PRIVATE_OUT_EVENT, 0, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP,
                  sizeof(Head), kHead, nullptr, PortalResult),
    HOST_JSON_ROW(nullptr, HOST_JSON_PRIVATE_OUT_EVENT, 0,
                  ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED, 0, HostFields(), nullptr, SoundEnded),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_WEB_PROXY, kWebProxy),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CLEANUP_1, HostFields()),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CLEANUP_2, HostFields()),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG, kConsoleLine),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_LINK_REQUEST, kLinkRequest),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_COMM_STATUS, kCommStatus),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_REASON, kReason),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_LOGIN_STARTING, kLoginStarting),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_NO_CREDENTIALS, kReason),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_KIOSK_DEVICE_STATE, kDeviceState),
    PRIVATE(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CAPTURE_DEVICE_STATE, kDeviceState),
    // A page of the window list is read up to its rectangles; the sharing
    // state after them is not reported.
    HOST_JSON_ROW(nullptr, HOST_JSON_PRIVATE_OUT_EVENT, 0,
                  ZELTO_CLIENT_PRIVATE_OUT_EVENT_WINDOW_LIST_EXT,
                  offsetof(ZeltoClientPrivateOutEventWindowList_, sharingState), kWindowListHead,
                  nullptr, WindowListRecords),
};

} // namespace

// A view of the constant table, so it stays valid for the whole run and the caller owns nothing.
std::span<const HostJsonType> HostPrivateOutEventRows()
{
    return kPrivateOutEvents;
}

// Gives a name for any code, not NULL: 1021 yields "RoomIsFull", and a code outside the table
// yields the fallback.
const char* ProcessZCSOAPResult(int32_t code)
{
    const char* name = HostEnumNameOf(kResultTable, code);
    return name ? name : kResultTable.fallbackName;
}

// Works like the result lookup with the fault table: 12 yields "ControlMeetingFailed", 5 yields
// "None".
const char* ProcessZCSOAPFault(int32_t fault)
{
    const char* name = HostEnumNameOf(kFaultTable, fault);
    return name ? name : kFaultTable.fallbackName;
}

// Adds to `params` without clearing it, so members already there are kept. The payload must hold
// at least the 4 bytes of the type, since they are read before any size is compared.
void OnPrivateZCSOAPOutEvent(const void* payload, uint32_t size, Json::Value& params)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    const SoapType* row = FindSoapType(HostJsonGetU32(bytes, 0));
    if (!row)
        return; // types above 80 (and unknown ones) add nothing
    // Set before the size test, so that even an answer whose record is too short still tells which
    // kind it was.
    if (row->name)
        params["type"] = row->name;
    // The field offsets count from the start of the whole record, mandatory part included, so they
    // are compared with the full payload size.
    if (HostFieldsSize(row->fields) > size)
    {
        LogTooSmall(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, size);
        return;
    }
    HostJsonWriteFields(bytes, row->fields, params);
    // Must follow the size test above, which also covers the count fields this call reads.
    WriteExtra(*row, bytes, size, params);
}

// Returns false only for a code outside the private range, and then leaves `root` untouched. A
// code inside the range gives true even when its payload could not be mapped.
bool HostPrivateOutEventToJson(int32_t event, const void* payload, uint32_t size, Json::Value& root)
{
    if (event < ZELTO_CLIENT_PRIVATE_OUT_EVENT_FIRST || event > ZELTO_CLIENT_PRIVATE_OUT_EVENT_LAST)
    {
        HOST_LOG_ERROR("OutEventThread: OnPrivateOutEvent() Unknown EVENT: [%d]", event);
        return false;
    }
    HOST_LOG_INFO("OutEventThread: OnPrivateOutEvent() Entering EVENT: [%d]", event);
    root = Json::Value(Json::objectValue);
    root["code"] = event;
    // Starts as null and stays so when no row matches, so the receiver finds "params" in the
    // message either way.
    Json::Value params;
    // A code in the range without a row is logged but still reported by its number, so it reaches
    // the receiver with "params" null.
    if (const HostJsonType* row = HostJsonFindCode(kPrivateOutEvents, event))
        HostJsonWriteOutEvent(*row, payload, size, params);
    else
        HOST_LOG_INFO("OutEventThread: OnPrivateOutEvent() Unknown EVENT: [%d]", event);
    root["params"] = params;
    return true;
}

// The way in for one private event: maps it and sends the result. A reason event whose reason is
// 5, for example, goes out as its code with "params" {"reason": 5}.
void OnPrivateOutEvent(int32_t event, const void* payload, uint32_t size)
{
    Json::Value root;
    // A code outside the private range ends here with only the log entry, and no message is sent.
    if (HostPrivateOutEventToJson(event, payload, size, root))
        ZeltoAgent::getInstance().sendMessage(root, "OnPrivateOutEvent");
}
