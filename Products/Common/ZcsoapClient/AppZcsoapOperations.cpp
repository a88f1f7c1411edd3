// Every table operation of the portal: one row each (request element and
// form, SOAPAction, children, answer reader, fault style) and one skeleton
// that runs a row: build the text, exchange, read the answer or map the
// Fault.
#include <cstring>
#include <iterator>

#include "AppZcsoapClientInternal.h"
#include "AppZcsoapClientTesting.h"
#include "AppZcsoapOperations.h"

namespace
{

// The arguments of one operation call, handed by const reference to form functions, children
// writers and answer readers. The reference is const but the pointers are not to const, so readers
// store what they find straight into the caller's record through r.
struct Call
{
    AppZcsoap_* soap;
    AppZcsoapRequest_* r;
    const char* servicePathArg; // GetPortalVersionRequest's service path
    int addClientType;          // LogIn's third argument
};

// The namespace prefix and marks that BuildRequest hands to Begin for the request element. A row
// either fixes them or computes them per call through its choose function.
struct Form
{
    AppZcsoapPrefix_ prefix;
    uint8_t marks;
};

// What a reader made of a parsed body. Finish turns both values other than Ok into
// APP_ZCSOAP_BAD_ANSWER; they differ only in that WrongAlternative also logs the row's
// accessorLog.
enum class Read
{
    Ok,
    WrongAlternative, // the body holds another answer
    NotUnderstood,    // the right answer without a required value
};

// How Finish treats an HTTP status other than 200, and for Unchecked whether it looks at the
// status at all.
enum class FaultStyle : uint8_t
{
    // The body of a failed answer is not parsed; the result code is the plain failure code, or
    // untouched if the row has NO_RESULT.
    None,
    // The Fault's faultstring text is mapped to a result code by GetResultFromFaultString.
    String,
    // GetResultOrFault supplies both a result code and an error class, and the record's errorClass
    // is written only for this style.
    Detail,
    // Finish replaces both statuses with 0 and 200 before using them, so the outcome rests only on
    // whether the expected answer is in the body.
    Unchecked,
};

// Row flags.
enum : uint8_t
{
    // Each flag is its own bit, so a row can combine them: LogIn's REDIRECT | NO_RESULT |
    // CHOOSE_FORM is 1 + 2 + 16 = 19. A new flag must take the next free bit, 32, and must fit the
    // uint8_t of Operation::flags.
    REDIRECT = 1,        // a 302 answer's target goes into the record
    NO_RESULT = 2,       // the record's result code is never written
    RESULT_ON_ERROR = 4, // success leaves the result code as it was
    FAILURE_IS_1001 = 8, // every failure reports 1001, also after a Fault
    CHOOSE_FORM = 16,    // the row's form function decides prefix and marks
};

// One table row. Rows are initialized by position, so moving or inserting a field means changing
// every row, and the answer macros below rely on accessorLog and read being neighbours, because
// each macro fills both.
struct Operation
{
    // The key Find compares. It must equal the public function's name exactly, because
    // APP_ZCSOAP_OPERATION turns that name into the lookup string.
    const char* name;
    // Goes into the default log lines: "LogIn" gives "GenerateLogInRequestHC() returned error!"
    // and "ParseLogInResponse() returned error!".
    const char* logName;
    const char* element;
    // Read only when the row lacks CHOOSE_FORM; rows that have the flag put NONE here.
    Form form;
    // Called without a null check when CHOOSE_FORM is set and ignored otherwise, so the flag and
    // the function must be added or removed together.
    Form (*choose)(const Call&);
    const char* action;
    // Called for every request without a null check; a row with nothing to write uses NoChildren,
    // not nullptr.
    void (*children)(AppZcsoapRequestText&, const Call&);
    // Text for the log only. It is printed when read returns WrongAlternative and need not match
    // the accessor that read really calls.
    const char* accessorLog;
    // Runs only after ParseResponse succeeded. It must copy what it needs into the record, because
    // Finish destroys the parsed body right after the call.
    Read (*read)(ZcsoapResponses*, const Call&);
    FaultStyle fault;
    uint8_t flags;
    // The default member values of the last two fields let most rows leave them out; a row that
    // needs only parseLog would still have to give generateLog, since the order is fixed.
    const char* generateLog = nullptr; // nullptr: from the log name
    const char* parseLog = nullptr;    // nullptr: from the log name
};

// Passed as the length argument for deviceModel by both link rows and by SetEndpointDetails on a
// path that is not the guest service; on the guest path SetEndpointDetails passes SIZE_MAX
// instead.
constexpr size_t kDeviceModelLength = 73;
constexpr AppZcsoapPrefix_ USER = APP_ZCSOAP_PREFIX_USER;
constexpr AppZcsoapPrefix_ V1 = APP_ZCSOAP_PREFIX_V1;
constexpr AppZcsoapPrefix_ GUES = APP_ZCSOAP_PREFIX_GUES;
constexpr AppZcsoapPrefix_ GEN = APP_ZCSOAP_PREFIX_GEN;
constexpr AppZcsoapPrefix_ CAC = APP_ZCSOAP_PREFIX_CAC;
constexpr AppZcsoapPrefix_ DES = APP_ZCSOAP_PREFIX_DES;
constexpr uint8_t W = APP_ZCSOAP_MARK_W;
constexpr uint8_t H = APP_ZCSOAP_MARK_H;

// Looks for the service name anywhere in the path, so a leading slash or folder does not matter.
// PortalVersionForm differs: it wants the name at the very start. The path must not be null, since
// strstr reads it directly.
bool IsGuestService(const char* path)
{
    return std::strstr(path, "ZeltoPortalGuestService") != nullptr;
}

// An exact, case-sensitive comparison: "OK" passes, while "ok", an empty text and a missing
// element (null) do not.
bool IsOk(const char* ok)
{
    return ok != nullptr && std::strcmp(ok, "OK") == 0;
}

// ---------------------------------------------------------------------------
// Feature and access-option names.

constexpr AppZcsoapTextCode kPortalFeatures[] = {
    {"ScheduledRoom2", 1},
    {"Guest", 2},
    {"IPCoutbound", 3},
    {"IPCinbound", 4},
    {"ModeratorURL", 5},
    {"TlsTunneling", 6},
    {"LoginBanner", 7},
    {"WelcomeBanner", 8},
    {"EndpointPrivateChat", 9},
    {"EndpointPublicChat", 10},
    {"CDR2_1", 11},
    {"EndpointDetails", 12},
    {"16TILES", 13},
    {"HTMLChangePswd", 14},
    {"RouterParticipantInformation", 15},
};
// Stands for a feature name that is not in the table and for an item without a name. It is one
// past the last code, 15, so a new table entry needs this value moved up to stay distinct.
constexpr int32_t kOtherPortalFeature = 16;

constexpr AppZcsoapTextCode kAccessOptions[] = {
    {"roomURL", 1}, {"extension", 2}, {"PIN", 3}, {"dial-in-Number", 4}};
// Used for an unknown or missing option name; one past the last table code, 4, for the same reason
// as kOtherPortalFeature.
constexpr int32_t kOtherAccessOption = 5;

constexpr AppZcsoapTextCode kLogInTypes[] = {
    {"CAC", 4}, {"SAML_BROWSER", 3}, {"FACEBOOK_OAUTH2_CLIENT", 2}, {"PORTAL", 1}};
// Equal to the code of "PORTAL", so an unknown or missing login type is reported as a portal login
// and the caller cannot tell the cases apart.
constexpr int32_t kOtherLogInType = 1;

// ---------------------------------------------------------------------------
// Children shared by several rows.

void ApplicationChildren(AppZcsoapRequestText& t, const AppZcsoapRequest_* r, size_t modelLength)
{
    t.ChildIf("applicationName", r->applicationName);
    t.ChildIf("applicationVersion", r->applicationVersion);
    t.ChildIf("applicationOs", r->applicationOs);
    // Only the device model gets a length from the caller; the other three fields are passed
    // without one.
    t.ChildIf("deviceModel", r->deviceModel, modelLength);
}

// The element's spelling depends on the portal: "PIN" once a WSDL version is known, "pin" while
// wsdlVersion is empty. Only the two join rows for signed-in users need this; the guest join
// writes "pin" and RoomIdPin writes "PIN" in either case.
void PinChild(AppZcsoapRequestText& t, const Call& c)
{
    t.ChildIf(c.soap->wsdlVersion[0] != '\0' ? "PIN" : "pin", c.r->pin);
}

// The number goes out only when cdrVersion is exactly 2; otherwise the record's value is dropped
// without an error. StartMyConference uses this as its whole children function, so its request
// element has no children with any other cdrVersion.
void ReferenceNumber(AppZcsoapRequestText& t, const Call& c)
{
    if (c.soap->cdrVersion == 2)
        t.ChildIf("referenceNumber", c.r->referenceNumber);
}

// Writes the paging filter of the search rows. Without full it holds only start and limit. With
// start 0, limit 25, sortBy 1 and direction 0, a full filter holds 0, 25, "extension", "ASC" and
// the query text.
void SearchFilter(AppZcsoapRequestText& t, const AppZcsoapRequest_* r, bool full)
{
    t.Open("Filter");
    t.Int("start", r->start);
    t.Int("limit", r->limit);
    if (full)
    {
        // Zero is the only value meaning "name" or "ASC"; any other number picks the second
        // choice, so out-of-range values are not rejected.
        t.Child("sortBy", r->sortBy == 0 ? "name" : "extension");
        t.Child("dir", r->direction == 0 ? "ASC" : "DESC");
        t.Child("query", r->query);
    }
    // Must name the same element as the Open above, or the request text would not be well-formed
    // XML.
    t.Close("Filter");
}

void RoomId(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("roomID", c.r->roomID);
}

// Goes through ChildIf where RoomId uses Child. GetInviteContent and GetRoomAccessOptions use this
// variant; the rows that change a room use RoomId or a function that writes roomID with Child.
void RoomIdIf(AppZcsoapRequestText& t, const Call& c)
{
    t.ChildIf("roomID", c.r->roomID);
}

// Serves the rows that create a room PIN, a webcast PIN or a moderator PIN. In all three the new
// PIN comes from the record's pin field, also for the moderator PIN; moderatorPIN is not read
// here.
void RoomIdPin(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("roomID", c.r->roomID);
    t.Child("PIN", c.r->pin);
}

// Here the moderator PIN accompanies a lock or unlock request, so it comes from moderatorPIN
// rather than pin.
void RoomIdModeratorPin(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("roomID", c.r->roomID);
    t.ChildIf("moderatorPIN", c.r->moderatorPIN);
}

// Shared by leaving a conference and by muting, unmuting, starting or stopping the video of one
// participant. The rows differ in element and action, not in children.
void ConferenceParticipant(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("conferenceID", c.r->conferenceID);
    t.Child("participantID", c.r->participantID);
}

void ConferenceModeratorPin(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("conferenceID", c.r->conferenceID);
    t.ChildIf("moderatorPIN", c.r->moderatorPIN);
}

// One request serves both directions: muteState 1 writes true, and every other value, 0 or 2
// alike, writes false. The client-side "all" rows have no such state and use
// ConferenceModeratorPin.
void ConferenceMuteModeratorPin(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("conferenceID", c.r->conferenceID);
    t.Bool("muteState", c.r->muteState == 1);
    t.ChildIf("moderatorPIN", c.r->moderatorPIN);
}

// Sends the record's recorderID. The ID that Participants finds lands in recorderIDOut, and
// nothing here carries it over, so the caller must do that before stopping, pausing or resuming.
void RecorderChildren(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("conferenceID", c.r->conferenceID);
    t.Int("recorderID", c.r->recorderID);
    t.ChildIf("moderatorPIN", c.r->moderatorPIN);
}

void EntityId(AppZcsoapRequestText& t, const Call& c)
{
    t.Child("entityID", c.r->entityID);
}

// Fills the children field of rows whose request element is empty, since BuildRequest calls that
// pointer unconditionally.
void NoChildren(AppZcsoapRequestText&, const Call&) {}

// ---------------------------------------------------------------------------
// Forms that depend on the call.

Form UserOrCac(const Call& c)
{
    // The login type alone decides the prefix; the W mark is used in both cases.
    return {c.r->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC ? CAC : USER, W};
}

// Like UserOrCac, but the ordinary prefix is DES and no mark is set.
Form DesOrCac(const Call& c)
{
    return {c.r->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC ? CAC : DES, 0};
}

// Judges the path given as an argument, not soap->servicePath as the other path-dependent forms
// do. A null argument becomes an empty path and so gives USER.
Form PortalVersionForm(const Call& c)
{
    const char* path = c.servicePathArg != nullptr ? c.servicePathArg : "";
    // 23 is the length of "ZeltoPortalGuestService", which makes this a prefix test:
    // "ZeltoPortalGuestService/x" gives GUES, but "/ZeltoPortalGuestService" gives USER. Change
    // the number together with the name.
    return {std::strncmp(path, "ZeltoPortalGuestService", 23) == 0 ? GUES : USER, W};
}

// Prefix and marks change together: the guest service gets GUES without marks, every other path V1
// with the H mark.
Form FeaturesForm(const Call& c)
{
    return IsGuestService(c.soap->servicePath) ? Form{GUES, 0} : Form{V1, H};
}

// Must use the same guest test as the children function of the SetEndpointDetails row, which adds
// guestID exactly when GUES is chosen here.
Form EndpointDetailsForm(const Call& c)
{
    return IsGuestService(c.soap->servicePath) ? Form{GUES, 0} : Form{USER, W};
}

// Chooses between GUES and V1 by the same guest test that the raise and unraise rows use to decide
// whether to write the guest's ID and name.
Form RaiseHandForm(const Call& c)
{
    return {IsGuestService(c.soap->servicePath) ? GUES : V1, 0};
}

// A known WSDL version selects V1 without marks; an empty wsdlVersion selects USER with the W
// mark.
Form InviteForm(const Call& c)
{
    return c.soap->wsdlVersion[0] != '\0' ? Form{V1, 0} : Form{USER, W};
}

// ---------------------------------------------------------------------------
// Answer readers.

template <auto Get> Read AnyAnswer(ZcsoapResponses* body, const Call&)
{
    // The presence of the answer element is the whole test; its content is not looked at. Get is a
    // template argument, so each accessor gives a separate function with the one signature the
    // table needs.
    return Get(body) != nullptr ? Read::Ok : Read::WrongAlternative;
}

// For answers that carry nothing but a confirmation. An answer element whose OK text is missing or
// different is NotUnderstood, so the operation fails even though the HTTP status was 200.
template <auto Get, auto GetOk> Read OkRequired(ZcsoapResponses* body, const Call&)
{
    auto* answer = Get(body);
    if (answer == nullptr)
        return Read::WrongAlternative;
    return IsOk(GetOk(answer)) ? Read::Ok : Read::NotUnderstood;
}

// Unlike OkRequired, an answer without "OK" is still Read::Ok and only okFlag becomes 0. The
// operation then returns APP_ZCSOAP_OK, so callers of the guest link and guest join must look at
// okFlag too.
template <auto Get, auto GetOk> Read OkFlag(ZcsoapResponses* body, const Call& c)
{
    auto* answer = Get(body);
    if (answer == nullptr)
        return Read::WrongAlternative;
    c.r->okFlag = IsOk(GetOk(answer)) ? 1 : 0;
    return Read::Ok;
}

// The single entity goes into accountData, not into the entities array that the paged readers
// fill. MyAccount, CreateRoom, LinkEndpoint and GetEntityByRoomKey share that field, so a later
// call on the same record writes to the same place.
template <auto Get, auto GetEntity> Read OneEntity(ZcsoapResponses* body, const Call& c)
{
    auto* answer = Get(body);
    if (answer == nullptr)
        return Read::WrongAlternative;
    readSingleZcsoapEntityParam(GetEntity(answer), &c.r->accountData);
    return Read::Ok;
}

// A page of entities: the count is what was read from the answer, never
// more than the answer holds, whatever its "total" says.
void ReadPage(const QelInt* total, QelVector_ZcsoapEntityParam* entities, int32_t expected,
              AppZcsoapRequest_* r)
{
    // The portal's own total is kept as it came, since a caller needs it for paging: total 120
    // with 25 entities in the answer gives total 120 and entityCount 25.
    r->total = total != nullptr ? *total : 0;
    r->entityCount = 0;
    // The value of expected only decides whether entities are read at all; the count is whatever
    // readMultipleZcsoapEntityParam returns. Because entityCount was set to 0 first, an empty page
    // does not keep the count of an earlier call.
    if (expected > 0 && entities != nullptr && QelVector_ZcsoapEntityParamSize(entities) > 0)
        r->entityCount = readMultipleZcsoapEntityParam(entities, r->entities);
}

template <auto Get, auto GetTotal, auto GetEntity>
Read SearchPage(ZcsoapResponses* body, const Call& c)
{
    auto* answer = Get(body);
    if (answer == nullptr)
        return Read::WrongAlternative;
    const QelInt* total = GetTotal(answer);
    const int32_t t = total != nullptr ? *total : 0;
    // The smaller of total and limit is what the page should hold. Total 40 with limit 25 gives
    // 25, total 3 gives 3. With a missing total or a limit of 0 the result is 0 and the entities
    // are skipped, even if the answer has some.
    ReadPage(total, GetEntity(answer), t < c.r->limit ? t : c.r->limit, c.r);
    return Read::Ok;
}

// This request has no Filter and therefore no limit, so the total alone decides whether entities
// are read.
Read EntitiesById(ZcsoapResponses* body, const Call& c)
{
    auto* answer = ZcsoapResponsesGetGetEntityByEntityIDResponse(body);
    if (answer == nullptr)
        return Read::WrongAlternative;
    const QelInt* total = ZcsoapGetEntityByEntityIDResponseParamGetTotal(answer);
    ReadPage(total, ZcsoapGetEntityByEntityIDResponseParamGetEntity(answer),
             total != nullptr ? *total : 0, c.r);
    return Read::Ok;
}

// Works as SearchPage does and also picks up the recorder ID, which is why it is not an instance
// of that template.
Read Participants(ZcsoapResponses* body, const Call& c)
{
    auto* answer = ZcsoapResponsesGetGetParticipantsResponse(body);
    if (answer == nullptr)
        return Read::WrongAlternative;
    const QelInt* total = ZcsoapGetParticipantsResponseParamGetTotal(answer);
    const int32_t t = total != nullptr ? *total : 0;
    ReadPage(total, ZcsoapGetParticipantsResponseParamGetEntity(answer),
             t < c.r->limit ? t : c.r->limit, c.r);
    const QelInt* recorder = ZcsoapGetParticipantsResponseParamGetRecorderID(answer);
    // A missing recorder ID is stored as 0, which also clears the value of an earlier poll on the
    // same record.
    c.r->recorderIDOut = recorder != nullptr ? *recorder : 0;
    return Read::Ok;
}

// Lets the user and guest answers, which have different types, share ReadLogin. It owns nothing
// and lives only for that call. Both callers fill it by position, and all fields have the same
// type, so two swapped entries would compile without a warning.
struct LoginTexts
{
    const char* pak;
    const char* vmaddress;
    const char* proxyAddress;
    const char* reverseProxy;
    const char* clientIPAddress;
    const char* locTag;
    const char* un; // guest answers only
    const char* pak2;
    const char* answerName;
};

// Copies a login answer into the record. Missing addresses and a missing location tag are only
// logged; the login is refused solely when both pak and pak2 end up empty.
Read ReadLogin(const LoginTexts& l, AppZcsoapRequest_* r, bool guest)
{
    APP_ZCSOAP_COPY_IF(r->pak, l.pak);
    // Logged as an error, yet reading goes on and the login can still succeed without this
    // address.
    if (l.vmaddress != nullptr)
        APP_ZCSOAP_COPY(r->vmaddress, l.vmaddress);
    else
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringAssignCStr() returned error for VM address!");
    if (l.proxyAddress != nullptr)
    {
        APP_ZCSOAP_COPY(r->proxyAddress, l.proxyAddress);
        r->proxyKind = 1;
    }
    else
        QEL_LOG_INFO(appZcsoapCategory, "No Zelto proxy address in %s!", l.answerName);
    // Tested after the proxy address, so the reverse proxy wins: with both present both addresses
    // are stored and proxyKind ends as 2. With neither, proxyKind keeps the value it had, 0 after
    // AppZcsoapRequestInit.
    if (l.reverseProxy != nullptr)
    {
        APP_ZCSOAP_COPY(r->reverseProxy, l.reverseProxy);
        r->proxyKind = 2;
    }
    else
        QEL_LOG_INFO(appZcsoapCategory, "No reverse proxy address in %s!", l.answerName);
    if (l.clientIPAddress != nullptr)
        APP_ZCSOAP_COPY(r->clientIPAddress, l.clientIPAddress);
    else
        QEL_LOG_INFO(appZcsoapCategory, "No client external IP address in %s!", l.answerName);
    if (l.locTag != nullptr)
        APP_ZCSOAP_COPY(r->locTag, l.locTag);
    else
        QEL_LOG_DEBUG(appZcsoapCategory,
                      "QelStringAssignCStr() returned error for end point location tag!");
    if (guest)
        APP_ZCSOAP_COPY_IF(r->un, l.un);
    APP_ZCSOAP_COPY(r->pak2, l.pak2);
    // One of the two is enough. An answer with only pak2 is accepted; with both empty the function
    // reports NotUnderstood and Finish returns APP_ZCSOAP_BAD_ANSWER.
    if (r->pak[0] == '\0' && r->pak2[0] == '\0')
    {
        QEL_LOG_ERROR(appZcsoapCategory, "Paks are empty - login can not procceed!");
        return Read::NotUnderstood;
    }
    return Read::Ok;
}

Read LogInAnswer(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetLogInResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    // Cleared first so that a pak left in the record by an earlier login cannot satisfy the empty
    // check at the end of ReadLogin.
    c.r->pak[0] = '\0';
    return ReadLogin(
        {ZcsoapLogInResponseParamGetPak(a), ZcsoapLogInResponseParamGetVmaddress(a),
         ZcsoapLogInResponseParamGetProxyaddress(a), ZcsoapLogInResponseParamGetReverseProxy(a),
         ZcsoapLogInResponseParamGetClientIPAddress(a), ZcsoapLogInResponseParamGetLoctag(a),
         nullptr, ZcsoapLogInResponseParamGetPak2(a), "login response"},
        c.r, false);
}

// Reads the guest-only values first and leaves the rest to ReadLogin. They are therefore already
// stored when ReadLogin rejects the answer for lack of a pak.
Read LogInGuestAnswer(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetLogInAsGuestResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    const QelInt* guestId = ZcsoapLogInGuestResponseParamGetGuestID(a);
    // The new ID goes into guestIDOut, while the later guest requests send guestID; nothing here
    // copies one to the other. A missing ID is stored as 0.
    c.r->guestIDOut = guestId != nullptr ? static_cast<uint32_t>(*guestId) : 0;
    const QelBool* locked = ZcsoapLogInGuestResponseParamGetIsLocked(a);
    // The && binds tighter than the ?:, so this reads as "present and true gives 1". A missing
    // flag counts as not locked, and hasPin below works the same way.
    c.r->isLocked = locked != nullptr && *locked ? 1 : 0;
    const QelBool* hasPin = ZcsoapLogInGuestResponseParamGetHasPin(a);
    c.r->hasPin = hasPin != nullptr && *hasPin ? 1 : 0;
    c.r->pak[0] = '\0';
    return ReadLogin(
        {ZcsoapLogInGuestResponseParamGetPak(a), ZcsoapLogInGuestResponseParamGetVmaddress(a),
         ZcsoapLogInGuestResponseParamGetProxyaddress(a),
         ZcsoapLogInGuestResponseParamGetReverseProxy(a),
         ZcsoapLogInGuestResponseParamGetClientIPAddress(a),
         ZcsoapLogInGuestResponseParamGetLoctag(a), ZcsoapLogInGuestResponseParamGetUn(a),
         ZcsoapLogInGuestResponseParamGetPak2(a), "logInGuest response"},
        c.r, true);
}

// A missing version element fails the call, while an empty one is accepted as an answer without a
// version.
Read PortalVersion(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetPortalVersionResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    const char* version = ZcsoapGetPortalVersionResponseParamGetPortalVersion(a);
    if (version == nullptr)
        return Read::NotUnderstood;
    APP_ZCSOAP_COPY(c.r->portalVersion, version);
    // This reader also changes the AppZcsoap_ object, not just the record. An empty version is
    // held back, so it does not replace what the object has.
    if (c.r->portalVersion[0] != '\0')
        AppZcsoapSetPortalVersion(c.soap, c.r->portalVersion);
    return Read::Ok;
}

Read LogInType(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetLogInTypeResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    const ZcsoapLogInType* type = ZcsoapLogInTypeResponseParamGetLogInType(a);
    // The enum is turned into its text and then looked up, so the codes callers see depend on
    // kLogInTypes and not on the enum's numbering. A missing type takes the same fallback as an
    // unknown one.
    c.r->loginTypeOut = type != nullptr ? AppZcsoapCodeOf(kLogInTypes, ZcsoapLogInTypeToCStr(*type),
                                                          kOtherLogInType)
                                        : kOtherLogInType;
    APP_ZCSOAP_COPY_IF(c.r->loginUrl, ZcsoapLogInTypeResponseParamGetUrl(a));
    return Read::Ok;
}

Read PortalFeatures(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetPortalFeaturesResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    QelVector_ZcsoapPortalFeatureParam* items =
        ZcsoapGetPortalFeaturesResponseParamGetPortalFeature(a);
    const QelSizeT size = items != nullptr ? QelVector_ZcsoapPortalFeatureParamSize(items) : 0;
    int32_t n = 0;
    // Stops at the end of the answer or when the record's array is full, whichever comes first;
    // surplus items are dropped silently and the call still succeeds.
    for (QelSizeT i = 0; i < size && n < APP_ZCSOAP_MAX_FEATURES; ++i, ++n)
    {
        ZcsoapPortalFeatureParam* item = QelVector_ZcsoapPortalFeatureParamAt(items, i);
        const ZcsoapPortalFeatureNameEnum* feature = ZcsoapPortalFeatureParamGetFeature(item);
        const QelBool* enable = ZcsoapPortalFeatureParamGetEnable(item);
        // An unknown or unnamed feature is not skipped: it keeps its place with the fallback code
        // 16, so the record's entries stay in the order of the answer.
        c.r->features[n].feature =
            feature != nullptr
                ? AppZcsoapCodeOf(kPortalFeatures, ZcsoapPortalFeatureNameEnumToCStr(*feature),
                                  kOtherPortalFeature)
                : kOtherPortalFeature;
        c.r->features[n].enable = enable != nullptr && *enable ? 1 : 0;
    }
    c.r->featureCount = n;
    return Read::Ok;
}

Read Banner(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetLoginAndWelcomeBannerResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->loginBannerText,
                       ZcsoapGetLoginAndWelcomeBannerResponseParamGetLoginBannerText(a));
    // Set before the early return below, so an answer without welcome content does not leave the
    // attempt count of an earlier call.
    c.r->loginAttemptCount = 0;
    ZcsoapWelcomeBannerContentParam* content =
        ZcsoapGetLoginAndWelcomeBannerResponseParamGetWelcomeBannerContent(a);
    // The welcome part is optional. A login banner on its own is a complete answer.
    if (content == nullptr)
        return Read::Ok;
    APP_ZCSOAP_COPY_IF(c.r->welcomeBannerText,
                       ZcsoapWelcomeBannerContentParamGetWelcomeBannerText(content));
    APP_ZCSOAP_COPY_IF(c.r->welcomeBannerPasswordExpiryDate,
                       ZcsoapWelcomeBannerContentParamGetWelcomeBannerPasswordExpiryDate(content));
    QelVector_ZcsoapLoginAttemptParam* attempts =
        ZcsoapWelcomeBannerContentParamGetLoginAttempt(content);
    const QelSizeT size = attempts != nullptr ? QelVector_ZcsoapLoginAttemptParamSize(attempts) : 0;
    int32_t n = 0;
    // At most APP_ZCSOAP_MAX_LOGIN_ATTEMPTS entries are kept, taken from the front of the answer's
    // list.
    for (QelSizeT i = 0; i < size && n < APP_ZCSOAP_MAX_LOGIN_ATTEMPTS; ++i, ++n)
    {
        ZcsoapLoginAttemptParam* item = QelVector_ZcsoapLoginAttemptParamAt(attempts, i);
        AppZcsoapLoginAttempt_& out = c.r->loginAttempts[n];
        APP_ZCSOAP_COPY_IF(out.result, ZcsoapLoginAttemptParamGetResult(item));
        APP_ZCSOAP_COPY_IF(out.sourceIPAddress, ZcsoapLoginAttemptParamGetSourceIPAddress(item));
        APP_ZCSOAP_COPY_IF(out.attemptTime, ZcsoapLoginAttemptParamGetAttemptTime(item));
    }
    c.r->loginAttemptCount = n;
    return Read::Ok;
}

// Succeeds whenever the answer element is there, even without a token in it; a caller that needs
// the token must check the field.
Read AuthToken(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGenerateAuthTokenResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->authToken, ZcsoapGenerateAuthTokenResponseParamGetAuthToken(a));
    return Read::Ok;
}

Read BrowserAccessKey(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetBrowserAccessKeyResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->browserAccessKey,
                       ZcsoapBrowserAccessKeyResponseParamGetBrowserAccessKey(a));
    // An answer without a usable key is treated as a failed operation, stricter than AuthToken
    // above.
    if (c.r->browserAccessKey[0] == '\0')
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringAssignCStr() returned error!");
        return Read::NotUnderstood;
    }
    return Read::Ok;
}

Read UserName(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetUserNameResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->realUserName, ZcsoapGetUserNameResponseParamGetRealUserName(a));
    return Read::Ok;
}

Read PortalPrefix(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetPortalPrefixResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->portalPrefix, ZcsoapPortalPrefixResponseParamGetPortalPrefix(a));
    return Read::Ok;
}

// Constructs (once) or assigns an answer string the record's owner keeps.
bool KeepString(QelString* field, uint8_t* has, const char* text, QelAllocator* allocator)
{
    // The flag tells whether the field is a live QelString. Assigning to a field that was never
    // constructed, or constructing a live one again, would break the string's ownership, so the
    // two cases must stay apart.
    if (*has == 0)
    {
        // On failure the flag stays 0, so AppZcsoapRequestRelease will not destruct a string that
        // was never built. A failed assignment below leaves it at 1, because the string itself
        // still exists.
        if (QelStringConstructCStr(field, text, allocator) == nullptr)
            return false;
        *has = 1;
        return true;
    }
    return QelStringAssignCStr(field, text) != nullptr;
}

Read ChangePasswordUrl(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetChangePasswordHtmlUrlWithTokenResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    const char* url =
        ZcsoapGetChangePasswordHtmlUrlWithTokenResponseParamGetChangePasswordHtmlUrlWithToken(a);
    // A missing URL is stored as an empty string and counts as success. Only a failing
    // construction or assignment makes the answer NotUnderstood.
    return KeepString(&c.r->changePasswordHtmlUrlWithToken, &c.r->hasChangePasswordHtmlUrlWithToken,
                      url != nullptr ? url : "", c.soap->allocator)
               ? Read::Ok
               : Read::NotUnderstood;
}

Read StartMyConferenceAnswer(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetStartMyConferenceResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->status, ZcsoapStartMyConferenceResponseParamGetStatus(a));
    // The status text is the one value of this answer, so an empty status fails the operation.
    if (c.r->status[0] == '\0')
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringAssignCStr() returned error!");
        return Read::NotUnderstood;
    }
    return Read::Ok;
}

Read WebcastUrl(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetWebcastURLResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    const char* url = ZcsoapGetWebcastURLResponseParamGetWebCastURL(a);
    // Unlike ChangePasswordUrl, a missing URL is an error here. The return comes before the PIN
    // flag is read, so hasWebCastPIN is written only together with a URL.
    if (url == nullptr ||
        !KeepString(&c.r->webCastURL, &c.r->hasWebCastURL, url, c.soap->allocator))
        return Read::NotUnderstood;
    const QelBool* pin = ZcsoapGetWebcastURLResponseParamGetHasWebCastPIN(a);
    c.r->hasWebCastPIN = pin != nullptr && *pin ? 1 : 0;
    return Read::Ok;
}

Read ModeratorUrl(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetModeratorURLWithTokenResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->moderatorURL,
                       ZcsoapGetModeratorURLWithTokenResponseParamGetModeratorURL(a));
    const QelBool* pin = ZcsoapGetModeratorURLWithTokenResponseParamGetHasModeratorPIN(a);
    c.r->hasModeratorPIN = pin != nullptr && *pin ? 1 : 0;
    return Read::Ok;
}

// Fills inviteContent and inviteSubject, the same fields the InviteContent reader uses. A caller
// that runs both operations on one record must take the first texts before the second call.
Read ScheduledRoom(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetCreateScheduledRoomResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->scheduledExtension,
                       ZcsoapCreateScheduledRoomResponseParamGetExtension(a));
    APP_ZCSOAP_COPY_IF(c.r->scheduledPin, ZcsoapCreateScheduledRoomResponseParamGetPin(a));
    APP_ZCSOAP_COPY_IF(c.r->inviteContent,
                       ZcsoapCreateScheduledRoomResponseParamGetInviteContent(a));
    APP_ZCSOAP_COPY_IF(c.r->roomURL, ZcsoapCreateScheduledRoomResponseParamGetRoomURL(a));
    APP_ZCSOAP_COPY(c.r->inviteSubject, ZcsoapCreateScheduledRoomResponseParamGetInviteSubject(a));
    return Read::Ok;
}

Read InviteContent(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetInviteContentResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->inviteContent, ZcsoapGetInviteContentResponseParamGetContent(a));
    APP_ZCSOAP_COPY(c.r->inviteSubject, ZcsoapGetInviteContentResponseParamGetSubject(a));
    return Read::Ok;
}

// The answer goes to conferenceIDOut and leaves conferenceID, the request field that other rows
// send, unchanged.
Read ConferenceId(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetConferenceIDResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    APP_ZCSOAP_COPY_IF(c.r->conferenceIDOut, ZcsoapGetConferenceIDResponseParamGetConferenceID(a));
    return Read::Ok;
}

Read AccessOptions(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetRoomAccessOptionsResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    QelVector_ZcsoapRoomAccessOptionsParam* items =
        ZcsoapRoomAccessOptionsResponseParamGetRoomAccessOption(a);
    const QelSizeT size = items != nullptr ? QelVector_ZcsoapRoomAccessOptionsParamSize(items) : 0;
    int32_t n = 0;
    for (QelSizeT i = 0; i < size && n < APP_ZCSOAP_MAX_ACCESS_OPTIONS; ++i, ++n)
    {
        ZcsoapRoomAccessOptionsParam* item = QelVector_ZcsoapRoomAccessOptionsParamAt(items, i);
        const ZcsoapAccessOptionName* option = ZcsoapRoomAccessOptionsParamGetAccessOption(item);
        // An unknown option keeps its place with code 5, and its text is stored as well, so the
        // caller still gets the value.
        c.r->accessOptions[n].code =
            option != nullptr
                ? AppZcsoapCodeOf(kAccessOptions, ZcsoapAccessOptionNameToCStr(*option),
                                  kOtherAccessOption)
                : kOtherAccessOption;
        APP_ZCSOAP_COPY(c.r->accessOptions[n].text, ZcsoapRoomAccessOptionsParamGetValue(item));
    }
    c.r->accessOptionCount = n;
    return Read::Ok;
}

Read RecordingProfiles(ZcsoapResponses* body, const Call& c)
{
    auto* a = ZcsoapResponsesGetGetRecordingProfilesResponse(body);
    if (a == nullptr)
        return Read::WrongAlternative;
    const QelInt* total = ZcsoapGetRecordingProfilesResponseParamGetTotal(a);
    c.r->total = total != nullptr ? *total : 0;
    c.r->recorderCount = 0;
    // A total of 0, or a missing one, ends the reading with no recorders, whatever the list holds.
    // Otherwise the count comes from the list and not from the total.
    if (c.r->total == 0)
        return Read::Ok;
    QelVector_ZcsoaprecorderParam* items = ZcsoapGetRecordingProfilesResponseParamGetRecorder(a);
    const QelSizeT size = items != nullptr ? QelVector_ZcsoaprecorderParamSize(items) : 0;
    int32_t n = 0;
    for (QelSizeT i = 0; i < size && n < APP_ZCSOAP_MAX_RECORDERS; ++i, ++n)
    {
        ZcsoaprecorderParam* item = QelVector_ZcsoaprecorderParamAt(items, i);
        APP_ZCSOAP_COPY(c.r->recorders[n].recorderPrefix,
                        ZcsoaprecorderParamGetRecorderPrefix(item));
        APP_ZCSOAP_COPY(c.r->recorders[n].description, ZcsoaprecorderParamGetDescription(item));
    }
    c.r->recorderCount = n;
    return Read::Ok;
}

// ---------------------------------------------------------------------------
// The table.

#define ANY(Alt) "ZcsoapResponsesGet" #Alt, AnyAnswer<ZcsoapResponsesGet##Alt>
// Each macro fills two fields, accessorLog and read. OK_REQUIRED(LogOutResponse,
// LogOutResponseParam) gives the text "ZcsoapResponsesGetLogOutResponse" and a reader built from
// that accessor and ZcsoapLogOutResponseParamGetOK.
#define OK_REQUIRED(Alt, Param)                                                                    \
    "ZcsoapResponsesGet" #Alt, OkRequired<ZcsoapResponsesGet##Alt, Zcsoap##Param##GetOK>
// The parameter type is a separate argument because its name does not always follow the answer's:
// LinkEndpointToGuestResponse goes with LinkEndpointGuesResponseParam.
#define OK_FLAG(Alt, Param)                                                                        \
    "ZcsoapResponsesGet" #Alt, OkFlag<ZcsoapResponsesGet##Alt, Zcsoap##Param##GetOK>
#define ONE_ENTITY(Alt, Param)                                                                     \
    "ZcsoapResponsesGet" #Alt, OneEntity<ZcsoapResponsesGet##Alt, Zcsoap##Param##GetEntity>
// One argument is enough here, since the search answers name their parameter type after the
// alternative: SearchResponse leads to ZcsoapSearchResponseParamGetTotal and
// ZcsoapSearchResponseParamGetEntity.
#define SEARCH(Alt)                                                                                \
    "ZcsoapResponsesGet" #Alt, SearchPage<ZcsoapResponsesGet##Alt, Zcsoap##Alt##ParamGetTotal,     \
                                          Zcsoap##Alt##ParamGetEntity>

// Fills the form field of rows with CHOOSE_FORM, where BuildRequest does not read it. A row
// without that flag would really send USER without marks.
constexpr Form NONE{USER, 0};
constexpr FaultStyle STRING = FaultStyle::String;
constexpr FaultStyle DETAIL = FaultStyle::Detail;
constexpr FaultStyle UNCHECKED = FaultStyle::Unchecked;

// clang-format off
const Operation kOperations[] = {
    // Session and account.
    {"AppZcsoapLogIn", "LogIn", "LogInRequest", NONE, UserOrCac, "logIn",
     [](AppZcsoapRequestText& t, const Call& c) {
         // Written only when the caller of AppZcsoapLogIn asks for it with a nonzero third
         // argument. The element starts with a capital here, while the link rows write
         // "clientType"; XML names are case-sensitive.
         if (c.addClientType != 0)
             t.Child("ClientType", ClientTypeEnumToCStr(c.r->clientType));
     },
     "ZcsoapResponsesGetLogInResponse", LogInAnswer, FaultStyle::None, REDIRECT | NO_RESULT | CHOOSE_FORM},
    {"AppZcsoapLinkEndpoint", "LinkEndpoint", "LinkEndpointRequest", NONE, UserOrCac, "linkEndpoint",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("EID", c.r->endpointId);
         t.Child("clientType", ClientTypeEnumToCStr(c.r->clientType));
         // Either condition is enough: a CAC login sends the application details whatever the CDR
         // version. The guest link below looks at cdrVersion alone.
         if (c.soap->cdrVersion == 2 || c.r->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC)
             ApplicationChildren(t, c.r, kDeviceModelLength);
         // Only the value 1 writes the element. Otherwise it is left out altogether rather than
         // sent as "false".
         if (c.r->usePak2 == 1)
             t.Child("pak2", "true");
     },
     "ZcsoapResponsesLinkEndpointResponse",
     OneEntity<ZcsoapResponsesGetLinkEndpointResponse, ZcsoapLinkEndpointResponseParamGetEntity>,
     FaultStyle::None, CHOOSE_FORM},
    {"AppZcsoapLogInGuest", "LogInGuest", "LogInAsGuestRequest", {GUES, W}, nullptr, "logInGuest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("roomKey", c.r->roomKey);
         t.Child("guestName", c.r->guestName);
     },
     "ZcsoapResponsesGetLogInAsGuestResponse", LogInGuestAnswer, DETAIL, RESULT_ON_ERROR},
    {"AppZcsoapLinkEndpointGuest", "LinkEndpointGuest", "LinkEndpointToGuestRequest", {GUES, W}, nullptr,
     "linkEndpointGuest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.UInt("guestID", c.r->guestID);
         t.Child("EID", c.r->endpointId);
         t.Child("vrIP", c.r->vrIP);
         t.Child("clientType", ClientTypeEnumToCStr(c.r->clientType));
         if (c.soap->cdrVersion == 2)
             ApplicationChildren(t, c.r, kDeviceModelLength);
         if (c.r->usePak2 == 1)
             t.Child("pak2", "true");
     },
     OK_FLAG(LinkEndpointToGuestResponse, LinkEndpointGuesResponseParam), DETAIL, RESULT_ON_ERROR},
    {"AppZcsoapJoinConferenceGuest", "JoinConferenceGuest", "GuestJoinConferenceRequest", {GUES, W}, nullptr,
     "joinConferenceGuest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.UInt("guestID", c.r->guestID);
         t.ChildIf("pin", c.r->pin);
         ReferenceNumber(t, c);
     },
     OK_FLAG(GuestJoinConferenceResponse, JoinConferenceGuestResponseParam), DETAIL, RESULT_ON_ERROR},
    {"AppZcsoapGetEntityByRoomKey", "GetEntityByRoomKey", "GetEntityByRoomKeyRequest", {USER, W}, nullptr,
     "getEntityByRoomKey",
     [](AppZcsoapRequestText& t, const Call& c) { t.Child("roomKey", c.r->roomKey); },
     ONE_ENTITY(GetEntityByRoomKeyResponse, GetEntityByRoomKeyResponseParam), DETAIL, 0},
    {"AppZcsoapGetPortalVersionRequest", "GetPortalVersion", "GetPortalVersionRequest", NONE,
     PortalVersionForm, "GetPortalVersionRequest", NoChildren,
     "ZcsoapResponsesGetPortalVersionResponse", PortalVersion, STRING, REDIRECT | CHOOSE_FORM},
    {"AppZcsoapLoginTypeRequest", "GetLoginType", "LogInTypeRequest", {GEN, 0}, nullptr,
     "LogInTypeRequest", NoChildren, "ZcsoapResponsesGetLogInTypeResponse", LogInType, STRING,
     REDIRECT, "GenerateGetLoginTypeRequestHCAnonymous() returned error!",
     "ParseGetLoginTypeResponse() returned error!"},
    {"AppZcsoapGetPortalFeaturesRequest", "GetPortalFeatures", "GetPortalFeaturesRequest", NONE,
     FeaturesForm, "GetPortalFeaturesRequest", NoChildren,
     "ZcsoapResponsesGetGetPortalFeaturesResponse", PortalFeatures, STRING, CHOOSE_FORM},
    {"AppZcsoapLoginWelcomeBannerRequest", "LoginWelcomeBanner", "getLoginAndWelcomeBannerRequest",
     {V1, H | APP_ZCSOAP_MARK_EMPTY_ELEMENT}, nullptr, "GetPortalFeaturesRequest", NoChildren,
     "ZcsoapResponsesGetGetLoginAndWelcomeBannerResponse", Banner, UNCHECKED, 0,
     "GenerateLoginAndWelcomeBannerRequestHC() returned error!",
     "ParseGetLoginAndWelcomeBannerResponse() returned error!"},
    {"AppZcsoapSetEndpointDetails", "SetEndpointDetails", "SetEndpointDetailsRequest", NONE,
     EndpointDetailsForm, "SetEndpointDetails",
     [](AppZcsoapRequestText& t, const Call& c) {
         // The same test as in EndpointDetailsForm, evaluated once here because it decides both
         // whether guestID is sent and which length applies to the device model.
         const bool guest = IsGuestService(c.soap->servicePath);
         if (guest)
             t.UInt("guestID", c.r->guestID);
         t.Child("EID", c.r->endpointId);
         // The whole EndpointFeature block is left out while endpointDetailsStatus is 0, so Open
         // and Close must both stay inside this condition.
         if (c.soap->endpointDetailsStatus != 0)
         {
             t.Open("EndpointFeature");
             t.Child("feature", "LectureMode");
             t.Bool("enable", AppZcsoapIsEndpointfeatureSupported(0));
             t.Close("EndpointFeature");
         }
         if (c.soap->cdrVersion == 2)
             ApplicationChildren(t, c.r, guest ? SIZE_MAX : kDeviceModelLength);
     },
     OK_REQUIRED(SetEndpointDetailsResponse, SetEndpointDetailsResponseParam), DETAIL, CHOOSE_FORM},
    {"AppZcsoapGenerateAuthTokenRequest", "GenerateAuthToken", "GenerateAuthTokenRequest", NONE,
     DesOrCac, "GenerateAuthTokenRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Int("validityTime", c.r->validityTime);
         t.Child("endpointId", c.r->endpointId);
     },
     "ZcsoapResponsesGetGenerateAuthTokenResponse", AuthToken, DETAIL, CHOOSE_FORM,
     "GenerateGenerateAuthTokenRequestDesktopHC() returned error!"},
    {"AppZcsoapGetBrowserAccessKey", "BrowserAccessKey", "BrowserAccessKeyRequest", {DES, 0}, nullptr,
     "getBrowserAccessKey", NoChildren, "ZcsoapResponsesGetBrowserAccessKeyResponse",
     BrowserAccessKey, FaultStyle::None, NO_RESULT},
    {"AppZcsoapGetUserNameRequest", "GetUserName", "GetUserNameRequest", NONE, UserOrCac,
     "GetUserNameRequest", NoChildren, "ZcsoapResponsesGetUserNameResponse", UserName, STRING,
     CHOOSE_FORM},
    {"AppZcsoapGetPortalPrefixRequest", "GetPortalPrefix", "PortalPrefixRequest", {V1, 0}, nullptr,
     "GetPortalPrefixRequest", NoChildren, "ZcsoapResponsesGetGetPortalPrefixResponse",
     PortalPrefix, DETAIL, 0},
    {"AppZcsoapGetChangePasswordHtmlUrlWithTokenRequest", "GetChangePasswordHtmlUrlWithToken",
     "GetChangePasswordHtmlUrlWithTokenRequest", {V1, H}, nullptr,
     "GetChangePasswordHtmlUrlWithTokenRequest", NoChildren,
     "ZcsoapResponsesGetGetChangePasswordHtmlUrlWithTokenResponse", ChangePasswordUrl, STRING, 0},
    {"AppZcsoapUpdatePasswordRequest", "UpdatePassword", "UpdatePasswordRequest", {USER, H}, nullptr,
     "UpdatePasswordRequest",
     [](AppZcsoapRequestText& t, const Call& c) { t.Child("password", c.r->password); },
     OK_REQUIRED(UpdatePasswordResponse, UpdatePasswordResponseParam), STRING, 0},
    {"AppZcsoapLogoutRequest", "Logout", "LogOutRequest", {USER, 0}, nullptr, "LogoutRequest",
     NoChildren, OK_REQUIRED(LogOutResponse, LogOutResponseParam), STRING, 0},
    {"AppZcsoapLogoutAllOtherSessionsRequest", "LogoutAllOtherSessions",
     "LogoutAllOtherSessionsRequest", {V1, 0}, nullptr, "LogoutAllOtherSessionsRequest", NoChildren,
     OK_REQUIRED(LogoutAllOtherSessionsResponse, LogoutAllOtherSessionsResponseParam), STRING, 0},
    {"AppZcsoapMyAccountRequest", "MyAccount", "MyAccountRequest", {USER, W}, nullptr,
     "MyAccountRequest", NoChildren, ONE_ENTITY(MyAccountResponse, MyAccountResponseParam), STRING, 0},
    {"AppZcsoapSearchRequest", "Search", "SearchRequest", {USER, W}, nullptr, "SearchRequest",
     [](AppZcsoapRequestText& t, const Call& c) { SearchFilter(t, c.r, true); },
     SEARCH(SearchResponse), STRING, 0},
    {"AppZcsoapSearchMyContactsRequest", "SearchMyContacts", "SearchMyContactsRequest", {USER, W},
     nullptr, "SearchMyContactsRequest",
     [](AppZcsoapRequestText& t, const Call& c) { SearchFilter(t, c.r, true); },
     SEARCH(SearchMyContactsResponse), STRING, 0},
    {"AppZcsoapSearchByEntityIdRequest", "SearchByEntityId", "SearchByEntityIDRequest", {USER, W},
     nullptr, "SearchByEntityIDRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("entityID", c.r->entityID);
         // Only fullFilter 1 adds sorting and query text. Search and SearchMyContacts send the
         // full filter in every case.
         SearchFilter(t, c.r, c.r->fullFilter == 1);
     },
     SEARCH(SearchByEntityIDResponse), STRING, 0,
     "GenerateSearchByEntityIDRequestHC() returned error!"},
    {"AppZcsoapGetEntityByEntityIdRequest", "GetEntityByEntityId", "GetEntityByEntityIDRequest",
     {USER, W}, nullptr, "GetEntityByEntityIDRequest", EntityId,
     "ZcsoapResponsesGetEntityByEntityIDResponse", EntitiesById, STRING, 0,
     "GenerateGetEntityByEntityIDRequestHC() returned error!"},
    {"AppZcsoapAddToMyContactsRequest", "AddToMyContacts", "AddToMyContactsRequest", {USER, 0},
     nullptr, "AddToMyContactsRequest", EntityId,
     OK_REQUIRED(AddToMyContactsResponse, AddToMyContactsResponseParam), STRING, 0},
    {"AppZcsoapRemoveFromMyContactsRequest", "RemoveFromMyContacts", "RemoveFromMyContactsRequest",
     {USER, 0}, nullptr, "RemoveFromMyContactsRequest", EntityId,
     OK_REQUIRED(RemoveFromMyContactsResponse, RemoveFromMyContactsResponseParam), STRING, 0},

    // Rooms and conferences.
    {"AppZcsoapJoinConference", "JoinConference", "JoinConferenceRequest", {USER, W}, nullptr,
     "joinConferenceInput",
     [](AppZcsoapRequestText& t, const Call& c) {
         // The conference ID has priority: the extension is sent only when the ID is empty and the
         // extension is not. With both empty the else branch still writes a conferenceID element,
         // so the request keeps its first child.
         if (c.r->conferenceID[0] == '\0' && c.r->extension[0] != '\0')
             t.Child("extension", c.r->extension);
         else
             t.Child("conferenceID", c.r->conferenceID);
         PinChild(t, c);
         ReferenceNumber(t, c);
     },
     ANY(JoinConferenceResponse), DETAIL, 0},
    {"AppZcsoapJoinIpcConference", "JoinIpcConference", "JoinIPCConferenceRequest", {USER, W},
     nullptr, "joinIpcConferenceInput",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("local-part", c.r->localPart);
         t.Child("domain", c.r->domain);
         PinChild(t, c);
         ReferenceNumber(t, c);
     },
     "ZcsoapResponsesGetJoinIpcConferenceResponse",
     AnyAnswer<ZcsoapResponsesGetJoinIPCConferenceResponse>, DETAIL, 0},
    {"AppZcsoapStartMyConference", "StartMyConference", "StartMyConferenceRequest", {DES, 0},
     nullptr, "startMyConferenceInput", ReferenceNumber,
     "ZcsoapResponsesGetStartMyConferenceResponse", StartMyConferenceAnswer, STRING,
     FAILURE_IS_1001},
    {"AppZcsoapDirectCallRequest", "DirectCall", "DirectCallRequest", {USER, 0}, nullptr,
     "DirectCallRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         // For kind 3 an entity ID still wins over the address. With callKind 3 and entityID "42"
         // this row sends entityID 42, whereas InviteToConference below sends the address.
         if (c.r->callKind == 3 && c.r->entityID[0] == '\0')
             t.Child("invite", c.r->address);
         else
             t.Child("entityID", c.r->entityID);
     },
     ANY(DirectCallResponse), STRING, 0},
    {"AppZcsoapInviteToConferenceRequest", "InviteToConference", "InviteToConferenceRequest", NONE,
     InviteForm, "InviteToConferenceInput",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("conferenceID", c.r->conferenceID);
         // Here the kind alone decides, and an entityID in the record is ignored for kind 3.
         if (c.r->callKind == 3)
             t.Child("invite", c.r->address);
         else
             t.Child("entityID", c.r->entityID);
     },
     OK_REQUIRED(InviteToConferenceResponse, InviteToConferenceResponseParam), STRING, CHOOSE_FORM},
    {"AppZcsoapDropParticipantRequest", "LeaveConference", "LeaveConferenceRequest", {V1, H}, nullptr,
     "LeaveConferenceInput", ConferenceParticipant,
     OK_REQUIRED(LeaveConferenceResponse, LeaveConferenceResponseParam), STRING, 0},
    {"AppZcsoapGetParticipantsRequest", "GetParticipants", "GetParticipantsRequest", {V1, H}, nullptr,
     "GetParticipantsRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("conferenceID", c.r->conferenceID);
         // Built by hand because this filter has a direction but neither sortBy nor query, a mix
         // SearchFilter cannot produce. The direction follows the same rule: 0 is ASC, everything
         // else DESC.
         t.Open("Filter");
         t.Int("start", c.r->start);
         t.Int("limit", c.r->limit);
         t.Child("dir", c.r->direction != 0 ? "DESC" : "ASC");
         t.Close("Filter");
     },
     "ZcsoapResponsesGetGetParticipantsResponse", Participants, STRING, 0},
    {"AppZcsoapCreateRoomRequest", "CreateRoom", "CreateRoomRequest", {USER, 0}, nullptr,
     "CreateRoomRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("name", c.r->name);
         t.Child("extension", c.r->extension);
     },
     ONE_ENTITY(CreateRoomResponse, CreateRoomResponseParam), STRING, 0},
    {"AppZcsoapDeleteRoomRequest", "DeleteRoom", "DeleteRoomRequest", {USER, 0}, nullptr,
     "DeleteRoomRequest", RoomId, ANY(DeleteRoomResponse), STRING, 0},
    {"AppZcsoapCreateRoomPinRequest", "CreateRoomPIN", "CreateRoomPINRequest", {USER, 0}, nullptr,
     "CreateRoomPINRequest", RoomIdPin,
     OK_REQUIRED(CreateRoomPINResponse, CreateRoomPINResponseParam), STRING, 0},
    {"AppZcsoapRemoveRoomPinRequest", "RemoveRoomPIN", "RemoveRoomPINRequest", {USER, 0}, nullptr,
     "RemoveRoomPINRequest", RoomId,
     OK_REQUIRED(RemoveRoomPINResponse, RemoveRoomPINResponseParam), STRING, 0},
    {"AppZcsoapLockRoomRequest", "LockRoom", "LockRoomRequest", {USER, W}, nullptr,
     "LockRoomRequest", RoomIdModeratorPin, OK_REQUIRED(LockRoomResponse, LockRoomResponseParam),
     STRING, 0},
    {"AppZcsoapUnlockRoomRequest", "UnlockRoom", "UnlockRoomRequest", {USER, W}, nullptr,
     "UnlockRoomRequest", RoomIdModeratorPin,
     OK_REQUIRED(UnlockRoomResponse, UnlockRoomResponseParam), STRING, 0},
    {"AppZcsoapCreateRoomUrlRequest", "CreateRoomUrl", "CreateRoomURLRequest", {USER, H}, nullptr,
     "CreateRoomURLRequest", RoomId, OK_REQUIRED(CreateRoomURLResponse, CreateRoomURLResponseParam),
     STRING, 0},
    {"AppZcsoapRemoveRoomUrlRequest", "RemoveRoomUrl", "RemoveRoomURLRequest", {USER, H}, nullptr,
     "RemoveRoomURLRequest", RoomId, OK_REQUIRED(RemoveRoomURLResponse, RemoveRoomURLResponseParam),
     STRING, 0},
    {"AppZcsoapMuteAudioRequest", "MuteAudio", "MuteAudioRequest", {V1, H}, nullptr,
     "MuteAudioRequest", ConferenceParticipant, OK_REQUIRED(MuteAudioResponse, MuteAudioResponseParam),
     STRING, 0},
    {"AppZcsoapUnmuteAudioRequest", "UnmuteAudio", "UnmuteAudioRequest", {V1, H}, nullptr,
     "UnmuteAudioRequest", ConferenceParticipant,
     OK_REQUIRED(UnmuteAudioResponse, UnmuteAudioResponseParam), STRING, 0},
    {"AppZcsoapStartVideoRequest", "StartVideo", "StartVideoRequest", {V1, H}, nullptr,
     "StartVideoRequest", ConferenceParticipant,
     OK_REQUIRED(StartVideoResponse, StartVideoResponseParam), STRING, 0},
    {"AppZcsoapStopVideoRequest", "StopVideo", "StopVideoRequest", {V1, H}, nullptr,
     "StopVideoRequest", ConferenceParticipant, OK_REQUIRED(StopVideoResponse, StopVideoResponseParam),
     STRING, 0},
    {"AppZcsoapCreateWebcastUrlRequest", "CreateWebcastUrl", "CreateWebcastURLRequest", {V1, H},
     nullptr, "CreateWebcastURLRequest", RoomId,
     OK_REQUIRED(CreateWebcastURLResponse, CreateWebcastURLResponseParam), STRING, 0},
    {"AppZcsoapRemoveWebcastUrlRequest", "RemoveWebcastUrl", "RemoveWebcastURLRequest", {V1, H},
     nullptr, "RemoveWebcastURLRequest", RoomId,
     OK_REQUIRED(RemoveWebcastURLResponse, RemoveWebcastURLResponseParam), STRING, 0},
    {"AppZcsoapCreateWebcastPinRequest", "CreateWebcastPin", "CreateWebcastPINRequest", {V1, H},
     nullptr, "CreateWebcastPINRequest", RoomIdPin,
     OK_REQUIRED(CreateWebcastPINResponse, CreateWebcastPINResponseParam), STRING, 0},
    {"AppZcsoapRemoveWebcastPinRequest", "RemoveWebcastPin", "RemoveWebcastPINRequest", {V1, H},
     nullptr, "RemoveWebcastPINRequest", RoomId,
     OK_REQUIRED(RemoveWebcastPINResponse, RemoveWebcastPINResponseParam), STRING, 0},
    {"AppZcsoapGetWebcastUrlRequest", "GetWebcastUrl", "GetWebcastURLRequest", {V1, H}, nullptr,
     "GetWebcastURLRequest", RoomId, "ZcsoapResponsesGetGetWebcastURLResponse", WebcastUrl, STRING,
     0},
    {"AppZcsoapCreateModeratorPinRequest", "CreateModeratorPin", "CreateModeratorPINRequest",
     {V1, H}, nullptr, "CreateModeratorPINRequest", RoomIdPin,
     OK_REQUIRED(CreateModeratorPINResponse, CreateModeratorPINResponseParam), STRING, 0},
    {"AppZcsoapRemoveModeratorPinRequest", "RemoveModeratorPin", "RemoveModeratorPINRequest",
     {V1, H}, nullptr, "RemoveModeratorPINRequest", RoomId,
     OK_REQUIRED(RemoveModeratorPINResponse, RemoveModeratorPINResponseParam), STRING, 0},
    {"AppZcsoapGetModeratorURLRequest", "GetModeratorURLWithToken",
     "GetModeratorURLWithTokenRequest", {V1, H}, nullptr, "GetModeratorURLWithTokenRequest", RoomId,
     "ZcsoapResponsesGetGetModeratorURLWithTokenResponse", ModeratorUrl, UNCHECKED, 0},
    {"AppZcsoapCreateScheduledRoomRequest", "CreateScheduledRoom", "CreateScheduledRoomRequest",
     {V1, H}, nullptr, "CreateScheduledRoomRequest",
     [](AppZcsoapRequestText& t, const Call& c) { t.Bool("setPIN", c.r->pinOn == 1); },
     "ZcsoapResponsesGetCreateScheduledRoomResponse", ScheduledRoom, STRING, 0},
    {"AppZcsoapGetInviteContentRequest", "GetInviteContent", "GetInviteContentRequest", {V1, H},
     nullptr, "GetInviteContentRequest", RoomIdIf, "ZcsoapResponsesGetInviteContentResponse",
     InviteContent, STRING, 0},
    {"AppZcsoapGetConferenceIdRequest", "GetConferenceID", "GetConferenceIDRequest", {V1, H},
     nullptr, "GetConferenceIDRequest", NoChildren, "ZcsoapResponsesGetGetConferenceIDResponse",
     ConferenceId, STRING, 0},
    {"AppZcsoapGetRoomAccessOptionsRequest", "GetRoomAccessOptions", "RoomAccessOptionsRequest",
     {V1, H}, nullptr, "GetRoomAccessOptionsRequest", RoomIdIf,
     "ZcsoapResponsesGetGetRoomAccessOptionsResponse", AccessOptions, STRING, 0},
    {"AppZcsoapStartRecordingRequest", "StartRecording", "StartRecordingRequest", {V1, H}, nullptr,
     "StartRecordingRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         t.Child("conferenceID", c.r->conferenceID);
         t.Child("recorderPrefix", c.r->recorderPrefix);
         t.Bool("webcast", c.r->webcast == 1);
     },
     ANY(StartRecordingResponse), UNCHECKED, 0},
    {"AppZcsoapStopRecordingRequest", "StopRecording", "StopRecordingRequest", {V1, H}, nullptr,
     "StopRecordingRequest", RecorderChildren, ANY(StopRecordingResponse), UNCHECKED, 0},
    {"AppZcsoapPauseRecordingRequest", "PauseRecording", "PauseRecordingRequest", {V1, H}, nullptr,
     "PauseRecordingRequest", RecorderChildren, ANY(PauseRecordingResponse), UNCHECKED, 0},
    {"AppZcsoapResumeRecordingRequest", "ResumeRecording", "ResumeRecordingRequest", {V1, H},
     nullptr, "ResumeRecordingRequest", RecorderChildren, ANY(ResumeRecordingResponse), UNCHECKED,
     0},
    {"AppZcsoapGetRecordingProfilesRequest", "GetRecordingProfiles", "GetRecordingProfilesRequest",
     {V1, H}, nullptr, "GetRecordingProfilesRequest", NoChildren,
     "ZcsoapResponsesGetGetRecordingProfilesResponse", RecordingProfiles, UNCHECKED, 0},
    {"AppZcsoapLectureRaiseHand", "RaiseHand", "RaiseHandRequest", NONE, RaiseHandForm,
     "RaiseHandRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         // On a path other than the guest service the request element stays empty. There
         // RaiseHandForm has picked V1, so form and children follow the same test and must be
         // changed together.
         if (!IsGuestService(c.soap->servicePath))
             return;
         t.Int("guestID", static_cast<int32_t>(c.r->guestID));
         t.Child("username", c.r->username);
     },
     "ZcsoapResponsespSoapRaiseHandResponse", AnyAnswer<ZcsoapResponsesGetRaiseHandResponse>,
     UNCHECKED, CHOOSE_FORM},
    {"AppZcsoapLectureUnraiseHand", "UnraiseHand", "UnraiseHandRequest", NONE, RaiseHandForm,
     "UnraiseHandRequest",
     [](AppZcsoapRequestText& t, const Call& c) {
         if (!IsGuestService(c.soap->servicePath))
             return;
         t.Int("guestID", static_cast<int32_t>(c.r->guestID));
         t.Child("username", c.r->username);
     },
     "ZcsoapResponsespSoapUnraiseHandResponse", AnyAnswer<ZcsoapResponsesGetUnraiseHandResponse>,
     UNCHECKED, CHOOSE_FORM},
    {"AppZcsoapDropAllRequest", "DropAll", "disconnectConferenceAllRequest", {V1, H}, nullptr,
     "disconnectConferenceAllRequest", ConferenceModeratorPin,
     OK_REQUIRED(DisconnectConferenceAllResponse, disconnectConferenceAllResponseParam), STRING, 0},
    {"AppZcsoapControlAudioServerAllRequest", "ControlAudioServerAll", "muteAudioServerAllRequest",
     {V1, H}, nullptr, "muteAudioServerAllRequest", ConferenceMuteModeratorPin,
     OK_REQUIRED(MuteAudioServerAllResponse, muteAudioServerAllResponseParam), STRING, 0},
    {"AppZcsoapMuteAudioClientAllRequest", "MuteAudioClientAll", "muteAudioClientAllRequest",
     {V1, H}, nullptr, "muteAudioClientAllRequest", ConferenceModeratorPin,
     OK_REQUIRED(MuteAudioClientAllResponse, muteAudioClientAllResponseParam), STRING, 0},
    {"AppZcsoapControlPrivacyServerAllRequest", "ControlPrivacyServerAll",
     "muteVideoServerAllRequest", {V1, H}, nullptr, "muteVideoServerAllRequest",
     ConferenceMuteModeratorPin,
     OK_REQUIRED(MuteVideoServerAllResponse, muteVideoServerAllResponseParam), STRING, 0},
    {"AppZcsoapPrivacyOnClientAllRequest", "PrivacyOnClientAll", "muteVideoClientAllRequest",
     {V1, H}, nullptr, "muteVideoClientAllRequest", ConferenceModeratorPin,
     OK_REQUIRED(MuteVideoClientAllResponse, muteVideoClientAllResponseParam), STRING, 0},
};
// clang-format on

const Operation* Find(const char* name)
{
    // A linear search over the table; the first match wins, so two rows with one name would leave
    // the second unreachable. An unknown name gives nullptr.
    for (const Operation& op : kOperations)
        if (std::strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

// The order is fixed: Begin writes the opening for the chosen form, the row adds its children, and
// End finishes the text. The result of End is the only one checked, so it decides whether the
// request may be sent.
bool BuildRequest(const Operation& op, const Call& c, QelString* text)
{
    const Form form = (op.flags & CHOOSE_FORM) != 0 ? op.choose(c) : op.form;
    AppZcsoapRequestText t(text);
    t.Begin(c.soap, form.prefix, form.marks, op.element);
    op.children(t, c);
    return t.End();
}

// Result codes of a running operation are written only through here, which is what keeps the
// promise of NO_RESULT. A direct write to resultCode elsewhere would break it for LogIn and
// BrowserAccessKey.
void SetResult(const Operation& op, AppZcsoapRequest_* r, AppZcsoapResultCode_ code)
{
    if ((op.flags & NO_RESULT) == 0)
        r->resultCode = code;
}

// Steps after the exchange: the answer of a 200, or the Fault of any other
// status.
int Finish(const Operation& op, const Call& c, int pluginStatus, int httpStatus,
           const QelString* answer)
{
    AppZcsoapRequest_* r = c.r;
    // Must come before the statuses are stored, so for these rows the record also shows 0 and 200.
    // If the portal sent a 500 without the expected answer, the caller gets APP_ZCSOAP_BAD_ANSWER
    // and not 500.
    if (op.fault == FaultStyle::Unchecked)
    {
        pluginStatus = 0;
        httpStatus = 200;
    }
    r->pluginStatus = pluginStatus;
    r->httpStatus = httpStatus;
    if (pluginStatus != 0)
    {
        SetResult(op, r, APP_ZCSOAP_RESULT_FAILURE);
        // The exchange itself failed, so the body is not parsed. The HTTP status is preferred if
        // there is one: plugin status 7 with HTTP 0 returns 7, with HTTP 407 it returns 407. One
        // of them is nonzero, as pluginStatus was just tested.
        return httpStatus != 0 ? httpStatus : pluginStatus;
    }
    if (httpStatus == 200)
    {
        ZcsoapResponseBody* body = nullptr;
        // Starts as a failure so that a body which does not parse ends in the same branch as one
        // the reader rejected.
        Read read = Read::NotUnderstood;
        if (!ParseResponse(answer, &body, c.soap->allocator))
            QEL_LOG_ERROR(appZcsoapCategory, "ParseResponse() returned error!");
        else
        {
            read = op.read(ZcsoapResponseBodyGetBody(body), c);
            if (read == Read::WrongAlternative)
                QEL_LOG_ERROR(appZcsoapCategory, "%s() returned error!", op.accessorLog);
            // Everything the reader was shown ends here, which is why readers copy texts and never
            // keep the pointers they got from the accessors.
            ZcsoapResponseBodyDestroy(body);
        }
        if (read != Read::Ok)
        {
            if (op.parseLog != nullptr)
                QEL_LOG_ERROR(appZcsoapCategory, "%s", op.parseLog);
            else
                QEL_LOG_ERROR(appZcsoapCategory, "Parse%sResponse() returned error!", op.logName);
            SetResult(op, r, APP_ZCSOAP_RESULT_FAILURE);
            return APP_ZCSOAP_BAD_ANSWER;
        }
        // The guest rows skip the success code. A record fresh from AppZcsoapRequestInit then
        // still holds the failure code after a good answer, so those callers must go by the return
        // value.
        if ((op.flags & RESULT_ON_ERROR) == 0)
            SetResult(op, r, APP_ZCSOAP_RESULT_SUCCESS);
        return APP_ZCSOAP_OK;
    }

    // Reached when the exchange worked but the status is not 200, a 302 included. The plugin
    // status of 0 stored above is replaced so that the record alone shows an HTTP error.
    r->pluginStatus = APP_ZCSOAP_PLUGIN_STATUS_HTTP_ERROR;
    QEL_LOG_ERROR(appZcsoapCategory, "DoSoapRequest() returned HTTP code %i !", httpStatus);
    // Set before the Fault is read, so that a body that does not parse, or holds no Fault, leaves
    // a plain failure behind.
    SetResult(op, r, APP_ZCSOAP_RESULT_FAILURE);
    if (op.fault == FaultStyle::String || op.fault == FaultStyle::Detail)
    {
        ZcsoapResponseBody* body = nullptr;
        if (!ParseResponse(answer, &body, c.soap->allocator))
            QEL_LOG_ERROR(appZcsoapCategory, "ParseResponse() returned error!");
        else if (op.fault == FaultStyle::Detail)
        {
            AppZcsoapResultCode_ code = APP_ZCSOAP_RESULT_FAILURE;
            AppZcsoapError_ errorClass = APP_ZCSOAP_ERROR_NONE;
            GetResultOrFault(body, &code, &errorClass);
            r->errorClass = errorClass;
            // The HTTP status already says the call failed, so a success code from
            // GetResultOrFault is turned into the failure code and cannot reach the caller.
            SetResult(op, r, code == APP_ZCSOAP_RESULT_SUCCESS ? APP_ZCSOAP_RESULT_FAILURE : code);
        }
        else
        {
            ZcsoapResponses* responses = ZcsoapResponseBodyGetBody(body);
            ZcsoapFaultResponseParam* fault =
                responses != nullptr ? ZcsoapResponsesGetFault(responses) : nullptr;
            const char* faultString =
                fault != nullptr ? ZcsoapFaultResponseParamGetFaultstring(fault) : nullptr;
            if (faultString != nullptr)
            {
                // Starts from the failure code written just above; no row with the String style
                // has NO_RESULT, so that write did take place.
                AppZcsoapResultCode_ code = r->resultCode;
                GetResultFromFaultString(faultString, &code);
                SetResult(op, r, code);
            }
        }
        // Shared by all paths of this block. The body is null if ParseResponse failed without
        // creating one.
        if (body != nullptr)
            ZcsoapResponseBodyDestroy(body);
    }
    // Has to be the last write, because it overrides the code just mapped from the Fault. For
    // StartMyConference the Fault is still parsed, but its code does not survive.
    if ((op.flags & FAILURE_IS_1001) != 0)
        SetResult(op, r, APP_ZCSOAP_RESULT_FAILURE);
    return httpStatus;
}

// Owns the three strings of one exchange, which need explicit construct and destruct calls. It
// must not be copied, since two objects would then destruct the same strings; Run keeps it as a
// local so every return cleans up.
struct Strings
{
    QelString request;
    QelString answer;
    QelString redirect;
    // How many strings are constructed, counted in the order request, answer, redirect. If the
    // answer fails to construct, made is 1 and the destructor touches only the request.
    int made = 0;
    ~Strings()
    {
        if (made > 0)
            QelStringDestruct(&request);
        if (made > 1)
            QelStringDestruct(&answer);
        if (made > 2)
            QelStringDestruct(&redirect);
    }
    // To be called once per object. The count goes up only after each success, and the order must
    // match the comparisons in the destructor.
    bool Make(QelAllocator* allocator)
    {
        if (QelStringConstructDefault(&request, allocator) == nullptr)
            return false;
        made = 1;
        if (QelStringConstructDefault(&answer, allocator) == nullptr)
            return false;
        made = 2;
        if (QelStringConstructDefault(&redirect, allocator) == nullptr)
            return false;
        made = 3;
        return true;
    }
};

// Runs one row from start to end: strings, request text, exchange, then Finish. The two early
// returns give APP_ZCSOAP_SEND_FAILED before anything is sent and leave the record's pluginStatus
// and httpStatus as they were.
int Run(const Operation& op, const Call& c)
{
    AppZcsoapRequest_* r = c.r;
    Strings s;
    if (!s.Make(c.soap->allocator))
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructDefault() returned error!");
        SetResult(op, r, APP_ZCSOAP_RESULT_FAILURE);
        return APP_ZCSOAP_SEND_FAILED;
    }
    if (!BuildRequest(op, c, &s.request))
    {
        if (op.generateLog != nullptr)
            QEL_LOG_ERROR(appZcsoapCategory, "%s", op.generateLog);
        else
            QEL_LOG_ERROR(appZcsoapCategory, "Generate%sRequestHC() returned error!", op.logName);
        SetResult(op, r, APP_ZCSOAP_RESULT_FAILURE);
        return APP_ZCSOAP_SEND_FAILED;
    }
    int httpStatus = 0;
    const bool redirectable = (op.flags & REDIRECT) != 0;
    // The redirect string is passed only for rows with REDIRECT; the others hand over nullptr.
    const int pluginStatus = DoSoapRequest(c.soap, op.action, &s.request, &s.answer, &httpStatus,
                                           redirectable ? &s.redirect : nullptr);
    // Copied before Finish and before the strings go out of scope. Finish then handles the 302
    // like any other status that is not 200, so the caller gets 302 back together with
    // redirectUrl.
    if (redirectable && httpStatus == 302)
        APP_ZCSOAP_COPY(r->redirectUrl, QelStringGetCStr(&s.redirect));
    return Finish(op, c, pluginStatus, httpStatus, &s.answer);
}

int RunNamed(const char* name, AppZcsoap_* soap, AppZcsoapRequest_* request,
             const char* servicePathArg = nullptr, int addClientType = 0)
{
    // The result of Find is used without a check, so every name passed in must have a row in
    // kOperations.
    return Run(*Find(name), Call{soap, request, servicePathArg, addClientType});
}

} // namespace

// ---------------------------------------------------------------------------

void AppZcsoapRequestInit(AppZcsoapRequest_* request)
{
    // Zeroing also covers the two QelString fields, which count as not constructed while their
    // flags are 0. On a record that still owns such strings this would lose them, so
    // AppZcsoapRequestRelease has to come first.
    std::memset(static_cast<void*>(request), 0, sizeof(*request));
    // An operation that stops before writing a code thus reads as failed and not as whatever 0
    // means.
    request->resultCode = APP_ZCSOAP_RESULT_FAILURE;
}

// Destructs only the strings that KeepString constructed; all other record fields stay readable.
// The flags are cleared afterwards, so a second call does nothing and a later operation constructs
// the strings anew.
void AppZcsoapRequestRelease(AppZcsoapRequest_* request)
{
    if (request->hasChangePasswordHtmlUrlWithToken != 0)
        QelStringDestruct(&request->changePasswordHtmlUrlWithToken);
    if (request->hasWebCastURL != 0)
        QelStringDestruct(&request->webCastURL);
    request->hasChangePasswordHtmlUrlWithToken = 0;
    request->hasWebCastURL = 0;
}

size_t AppZcsoapOperationCountForTesting()
{
    return std::size(kOperations);
}

// Gives nullptr past the end, so a test can walk the table by index together with the count above.
// Indexes follow the order of the rows and shift when a row is inserted.
const char* AppZcsoapOperationNameForTesting(size_t index)
{
    return index < std::size(kOperations) ? kOperations[index].name : nullptr;
}

// Feeds a given status and body to Finish as if an exchange had delivered them. BuildRequest,
// DoSoapRequest and the copying of the redirect target are not run. A bad index or a string that
// cannot be built returns -1.
int AppZcsoapRunAnswerForTesting(size_t index, AppZcsoap_* soap, AppZcsoapRequest_* request,
                                 int httpStatus, const char* body, size_t length)
{
    if (index >= std::size(kOperations))
        return -1;
    QelString answer;
    if (QelStringConstructCStrLen(&answer, body, length, soap->allocator) == nullptr)
        return -1;
    // The empty path and the 1 are mere fillers: only form and children functions read those two
    // fields, and none of them runs here. The plugin status 0 means the exchange itself worked.
    const int result =
        Finish(kOperations[index], Call{soap, request, "", 1}, 0, httpStatus, &answer);
    QelStringDestruct(&answer);
    return result;
}

// Defines one public function from its name: for AppZcsoapSearchRequest, #Name becomes
// "AppZcsoapSearchRequest" and selects that row. A name without a row still compiles, and the
// mistake shows only when the function is called.
#define APP_ZCSOAP_OPERATION(Name)                                                                 \
    int Name(AppZcsoap_* soap, AppZcsoapRequest_* request)                                         \
    {                                                                                              \
        return RunNamed(#Name, soap, request);                                                     \
    }

// Written out because of the extra argument, which only controls whether the ClientType child is
// sent.
int AppZcsoapLogIn(AppZcsoap_* soap, AppZcsoapRequest_* request, int addClientType)
{
    return RunNamed("AppZcsoapLogIn", soap, request, nullptr, addClientType);
}

// The path only selects the request's prefix in PortalVersionForm and may be null; it is not
// stored in the AppZcsoap_ object here.
int AppZcsoapGetPortalVersionRequest(AppZcsoap_* soap, AppZcsoapRequest_* request,
                                     const char* servicePath)
{
    return RunNamed("AppZcsoapGetPortalVersionRequest", soap, request, servicePath);
}

// This row never writes a result code, so the return value and the HTTP status are what tells the
// caller how it went. The httpStatus pointer may be null. If the request was never sent, the value
// copied is the one the record held before the call.
int AppZcsoapGetBrowserAccessKey(AppZcsoap_* soap, AppZcsoapRequest_* request, int* httpStatus)
{
    const int result = RunNamed("AppZcsoapGetBrowserAccessKey", soap, request);
    if (httpStatus != nullptr)
        *httpStatus = request->httpStatus;
    return result;
}

// The operations that need nothing beyond the object and the record. Each name must match a row's
// first field letter for letter; a new operation needs both its row and its line here.
APP_ZCSOAP_OPERATION(AppZcsoapLinkEndpoint)
APP_ZCSOAP_OPERATION(AppZcsoapLogInGuest)
APP_ZCSOAP_OPERATION(AppZcsoapLinkEndpointGuest)
APP_ZCSOAP_OPERATION(AppZcsoapJoinConferenceGuest)
APP_ZCSOAP_OPERATION(AppZcsoapGetEntityByRoomKey)
APP_ZCSOAP_OPERATION(AppZcsoapLoginTypeRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetPortalFeaturesRequest)
APP_ZCSOAP_OPERATION(AppZcsoapLoginWelcomeBannerRequest)
APP_ZCSOAP_OPERATION(AppZcsoapSetEndpointDetails)
APP_ZCSOAP_OPERATION(AppZcsoapGenerateAuthTokenRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetUserNameRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetPortalPrefixRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetChangePasswordHtmlUrlWithTokenRequest)
APP_ZCSOAP_OPERATION(AppZcsoapUpdatePasswordRequest)
APP_ZCSOAP_OPERATION(AppZcsoapLogoutRequest)
APP_ZCSOAP_OPERATION(AppZcsoapLogoutAllOtherSessionsRequest)
APP_ZCSOAP_OPERATION(AppZcsoapMyAccountRequest)
APP_ZCSOAP_OPERATION(AppZcsoapSearchRequest)
APP_ZCSOAP_OPERATION(AppZcsoapSearchMyContactsRequest)
APP_ZCSOAP_OPERATION(AppZcsoapSearchByEntityIdRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetEntityByEntityIdRequest)
APP_ZCSOAP_OPERATION(AppZcsoapAddToMyContactsRequest)
APP_ZCSOAP_OPERATION(AppZcsoapRemoveFromMyContactsRequest)
APP_ZCSOAP_OPERATION(AppZcsoapJoinConference)
APP_ZCSOAP_OPERATION(AppZcsoapJoinIpcConference)
APP_ZCSOAP_OPERATION(AppZcsoapStartMyConference)
APP_ZCSOAP_OPERATION(AppZcsoapDirectCallRequest)
APP_ZCSOAP_OPERATION(AppZcsoapInviteToConferenceRequest)
APP_ZCSOAP_OPERATION(AppZcsoapDropParticipantRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetParticipantsRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateRoomRequest)
APP_ZCSOAP_OPERATION(AppZcsoapDeleteRoomRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateRoomPinRequest)
APP_ZCSOAP_OPERATION(AppZcsoapRemoveRoomPinRequest)
APP_ZCSOAP_OPERATION(AppZcsoapLockRoomRequest)
APP_ZCSOAP_OPERATION(AppZcsoapUnlockRoomRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateRoomUrlRequest)
APP_ZCSOAP_OPERATION(AppZcsoapRemoveRoomUrlRequest)
APP_ZCSOAP_OPERATION(AppZcsoapMuteAudioRequest)
APP_ZCSOAP_OPERATION(AppZcsoapUnmuteAudioRequest)
APP_ZCSOAP_OPERATION(AppZcsoapStartVideoRequest)
APP_ZCSOAP_OPERATION(AppZcsoapStopVideoRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateWebcastUrlRequest)
APP_ZCSOAP_OPERATION(AppZcsoapRemoveWebcastUrlRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateWebcastPinRequest)
APP_ZCSOAP_OPERATION(AppZcsoapRemoveWebcastPinRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetWebcastUrlRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateModeratorPinRequest)
APP_ZCSOAP_OPERATION(AppZcsoapRemoveModeratorPinRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetModeratorURLRequest)
APP_ZCSOAP_OPERATION(AppZcsoapCreateScheduledRoomRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetInviteContentRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetConferenceIdRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetRoomAccessOptionsRequest)
APP_ZCSOAP_OPERATION(AppZcsoapStartRecordingRequest)
APP_ZCSOAP_OPERATION(AppZcsoapStopRecordingRequest)
APP_ZCSOAP_OPERATION(AppZcsoapPauseRecordingRequest)
APP_ZCSOAP_OPERATION(AppZcsoapResumeRecordingRequest)
APP_ZCSOAP_OPERATION(AppZcsoapGetRecordingProfilesRequest)
APP_ZCSOAP_OPERATION(AppZcsoapLectureRaiseHand)
APP_ZCSOAP_OPERATION(AppZcsoapLectureUnraiseHand)
APP_ZCSOAP_OPERATION(AppZcsoapDropAllRequest)
APP_ZCSOAP_OPERATION(AppZcsoapControlAudioServerAllRequest)
APP_ZCSOAP_OPERATION(AppZcsoapMuteAudioClientAllRequest)
APP_ZCSOAP_OPERATION(AppZcsoapControlPrivacyServerAllRequest)
APP_ZCSOAP_OPERATION(AppZcsoapPrivacyOnClientAllRequest)
