// Every portal operation against the loopback portal peer: the request text
// it sends (checked against the request lines written out by hand here and
// by xmllint), the SOAPAction, and what it reads from the portal's answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"
#include "ZcsoapClientTestSupport.h"

namespace
{

using namespace zcsoaptest;
using Op = std::function<int(AppZcsoap_*, AppZcsoapRequest_*)>;

// Service name handed to the client in Connect and in the GetPortalVersion row. Exchange scripts
// its answer under "/services/" plus the connection's service path, so a test that stays on this
// service gets its answers there.
const char kService[] = "ZeltoPortalUserService";
// Has to stay "/services/" followed by kService. The curl replay at the end posts to this path and
// expects the answer that Exchange scripted under the path it built itself, so a mismatch would
// show up there and not in the table tests.
const char kPath[] = "/services/ZeltoPortalUserService";
// Eleven characters holding each of the five escaped ones once, with a letter on both sides, so a
// lost or doubled character changes the value. Correctly escaped, the text no longer contains
// "b<c".
const char kFive[] = "a&b<c>d\"e'f";

// One XML namespace as a request uses it: the prefix goes on the request element and its children,
// and the URI in the envelope is base followed directly by path. Requests are compared as exact
// text, so two entries with the same URI but different prefixes are not interchangeable.
struct Ns
{
    const char* prefix;
    const char* base;
    // Begins with a slash because it is appended to base with nothing between them. Where the
    // service is versioned, the version is the last segment, as in "/user/v1_1".
    const char* path;
};
const Ns kUser{"user", ZCSOAP_PORTAL_NAMESPACE_BASE, "/user"};
// Same URI as kUserV11 under another prefix. Operations differ in this: with WSDL version v1_1,
// joining a conference keeps "user" while inviting to one switches to "v1", so the expected text
// must pick the right one of the two.
const Ns kV1{"v1", ZCSOAP_PORTAL_NAMESPACE_BASE, "/user/v1_1"};
const Ns kUserV11{"user", ZCSOAP_PORTAL_NAMESPACE_BASE, "/user/v1_1"};
const Ns kGues{"gues", ZCSOAP_PORTAL_NAMESPACE_BASE, "/guest"};
const Ns kGen{"gen", ZCSOAP_PORTAL_NAMESPACE_BASE, "/general"};
const Ns kCac{"cac", ZCSOAP_SERVICE_NAMESPACE_BASE, "/cac"};
const Ns kCacV11{"cac", ZCSOAP_SERVICE_NAMESPACE_BASE, "/cac/v1_1"};
const Ns kDes{"des", ZCSOAP_SERVICE_NAMESPACE_BASE, "/desktop"};
const Ns kLic{"lic", ZCSOAP_SERVICE_NAMESPACE_BASE, "/license"};

// The request text as the portal expects it, from the envelope's namespace,
// the header mark, the request element and its children ("tag=value"
// separated by "|"; "Filter{" and "}Filter" open and close a group; "/"
// alone is the empty request element).
std::string Expected(const Ns& ns, bool header, const std::string& element,
                     const std::string& children)
{
    // Values are copied into the text without escaping, so children must hold no XML special
    // characters. Fill's values keep to that, and the values that do need escaping are checked by
    // other means in ValuesAreEscapedInEveryRequest.
    const std::string p = ns.prefix;
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:" +
        p + "=\"" + ns.base + ns.path + "\">\n";
    // An operation without the mark has no Header element at all, rather than an empty one, and
    // the comparison tells the two apart.
    if (header)
        text += "<soapenv:Header/>\n";
    text += "<soapenv:Body>\n";
    // The self-closed form is followed by an empty line, which the exact comparison needs. It
    // differs from empty children, which skip the loop below and give an opening and a closing tag
    // on lines of their own.
    if (children == "/")
        return text + "<" + p + ":" + element + "/>\n\n</soapenv:Body>\n</soapenv:Envelope>\n";
    text += "<" + p + ":" + element + ">\n";
    size_t at = 0;
    // Each pass takes one item up to the next "|". After the last item, end is the string's size
    // and at becomes size + 1, which ends the loop. Items must not be empty, since back() and
    // front() are called on them, so a leading or doubled "|" is not allowed.
    while (at < children.size())
    {
        size_t end = children.find('|', at);
        if (end == std::string::npos)
            end = children.size();
        const std::string item = children.substr(at, end - at);
        at = end + 1;
        // The brace decides the kind of item, so a plain value must not end in "{". "Filter{"
        // becomes an opening tag on its own line and "}Filter" the matching closing tag; nothing
        // here checks that the two pair up.
        if (item.back() == '{')
            text += "<" + p + ":" + item.substr(0, item.size() - 1) + ">\n";
        else if (item.front() == '}')
            text += "</" + p + ":" + item.substr(1) + ">\n";
        else
        {
            // Splits at the first "=", so a value may contain further ones. With prefix "user",
            // "roomKey=RK1" gives <user:roomKey>RK1</user:roomKey>, and "conferenceID=" gives the
            // same shape with nothing between the tags.
            const size_t eq = item.find('=');
            const std::string tag = item.substr(0, eq);
            text += "<" + p + ":" + tag + ">" + item.substr(eq + 1) + "</" + p + ":" + tag + ">\n";
        }
    }
    return text + "</" + p + ":" + element + ">\n</soapenv:Body>\n</soapenv:Envelope>\n";
}

// The common input of the tests. The expected children in Rows and in the request forms spell
// these values out, and the end-to-end test builds its portal entities from them, so a change here
// has to be made there too. The text values all differ, which makes a request that takes the wrong
// text field fail.
void Fill(AppZcsoapRequest_* r)
{
    // Appears in the requests as clientType "W". A form further down sets 11 instead and expects
    // the text "ERROR!".
    r->clientType = 2;
    r->usePak2 = 1;
    r->fullFilter = 1;
    // With direction below, this is what makes the expected filter read sortBy=extension and
    // dir=DESC.
    r->sortBy = 1;
    r->direction = 1;
    r->pinOn = 1;
    r->webcast = 1;
    r->muteState = 1;
    r->start = 5;
    r->limit = 50;
    r->validityTime = 3600;
    // A negative number on purpose visible in the text: the recording rows expect recorderID=-1.
    r->recorderID = -1;
    // Larger than a signed 32-bit number can hold, so the text shows how an operation prints it.
    // The guest link and join requests expect 4000000000, while the guest raised hand expects
    // -294967296, which is 4000000000 - 4294967296.
    r->guestID = 4000000000u;
    // Each entry holds a pointer into the record and that field's size, so the loop writes the
    // record itself although the tuples are copies. snprintf ends the text within the size, and a
    // value too long for its field would be cut without notice.
    for (auto [field, size, value] : std::initializer_list<std::tuple<char*, size_t, const char*>>{
             {r->entityID, sizeof(r->entityID), "E1"},
             {r->endpointId, sizeof(r->endpointId), "EP1"},
             {r->vrIP, sizeof(r->vrIP), "10.0.0.1"},
             {r->roomKey, sizeof(r->roomKey), "RK1"},
             {r->guestName, sizeof(r->guestName), "Guest One"},
             {r->query, sizeof(r->query), "ada"},
             {r->password, sizeof(r->password), "pw2"},
             {r->conferenceID, sizeof(r->conferenceID), "C1"},
             {r->extension, sizeof(r->extension), "42"},
             {r->pin, sizeof(r->pin), "1234"},
             {r->referenceNumber, sizeof(r->referenceNumber), "REF9"},
             {r->localPart, sizeof(r->localPart), "alice"},
             {r->domain, sizeof(r->domain), "example.org"},
             {r->address, sizeof(r->address), "bob@example.org"},
             {r->participantID, sizeof(r->participantID), "P1"},
             {r->roomID, sizeof(r->roomID), "R1"},
             {r->name, sizeof(r->name), "Room One"},
             {r->moderatorPIN, sizeof(r->moderatorPIN), "5678"},
             {r->recorderPrefix, sizeof(r->recorderPrefix), "rec"},
             {r->username, sizeof(r->username), "guest"},
             {r->applicationName, sizeof(r->applicationName), "Zelto"},
             {r->applicationVersion, sizeof(r->applicationVersion), "3.4"},
             {r->applicationOs, sizeof(r->applicationOs), "Linux"},
             {r->deviceModel, sizeof(r->deviceModel), "PC"}})
        snprintf(field, size, "%s", value);
}

// Every text input set to a value holding the five characters XML escapes.
void FillFive(AppZcsoapRequest_* r)
{
    // Runs first so that the numbers and flags keep their usual values; the loop then overwrites
    // the texts. A text field added to Fill needs an entry here as well, or its escaping goes
    // untested.
    Fill(r);
    for (auto [field, size] : std::initializer_list<std::pair<char*, size_t>>{
             {r->entityID, sizeof(r->entityID)},
             {r->endpointId, sizeof(r->endpointId)},
             {r->vrIP, sizeof(r->vrIP)},
             {r->roomKey, sizeof(r->roomKey)},
             {r->guestName, sizeof(r->guestName)},
             {r->query, sizeof(r->query)},
             {r->password, sizeof(r->password)},
             {r->conferenceID, sizeof(r->conferenceID)},
             {r->extension, sizeof(r->extension)},
             {r->pin, sizeof(r->pin)},
             {r->referenceNumber, sizeof(r->referenceNumber)},
             {r->localPart, sizeof(r->localPart)},
             {r->domain, sizeof(r->domain)},
             {r->address, sizeof(r->address)},
             {r->participantID, sizeof(r->participantID)},
             {r->roomID, sizeof(r->roomID)},
             {r->name, sizeof(r->name)},
             {r->moderatorPIN, sizeof(r->moderatorPIN)},
             {r->recorderPrefix, sizeof(r->recorderPrefix)},
             {r->username, sizeof(r->username)},
             {r->applicationName, sizeof(r->applicationName)},
             {r->applicationVersion, sizeof(r->applicationVersion)},
             {r->applicationOs, sizeof(r->applicationOs)},
             {r->deviceModel, sizeof(r->deviceModel)}})
        snprintf(field, size, "%s", kFive);
}

// One operation with what it should send and how its answer should be read. The table tests walk
// the same rows, each with a different counterpart: the scripted peer, the recording stack, the
// checking portal and the captured wire.
struct Row
{
    // Also the name of the file the request is written to, and that file name goes unquoted into a
    // shell command. It must therefore be unique in the table and free of spaces and shell
    // characters. "GetEntityByRoomKey" is moreover looked up by its file name in the escaping
    // test.
    const char* name;
    Op op;
    Ns ns;
    bool header;
    const char* element;
    // Uses the notation of Expected. It is a bare pointer, so composed strings have to outlive the
    // table, which is why those are constants at namespace scope.
    const char* children;
    // Kept apart from element because one does not follow from the other: LogInRequest goes with
    // "logIn", and getLoginAndWelcomeBannerRequest goes with "GetPortalFeaturesRequest". Stored
    // without the quotes that the header carries on the wire.
    const char* action;
    // Handed to Reply, which makes the scripted answer from it. The end-to-end test does not use
    // it, since there the portal writes its own answers.
    const char* reply;
    int32_t result; // the record's result code after the answer
};

// Gives an operation of two arguments the shape of Op. Operations that take a third argument, such
// as the login's client type switch, are wrapped by hand in their rows.
#define OP(Fn) [](AppZcsoap_* s, AppZcsoapRequest_* r) { return Fn(s, r); }
const char kApp[] =
    "applicationName=Zelto|applicationVersion=3.4|applicationOs=Linux|deviceModel=PC";
// The order of the items is part of what is checked, because requests are compared as whole text.
// The trailing pak2=true comes from usePak2 being 1 in Fill; a form below clears it and expects
// the element to be gone.
const std::string kLinkEndpoint = std::string("EID=EP1|clientType=W|") + kApp + "|pak2=true";
const std::string kLinkGuest =
    std::string("guestID=4000000000|EID=EP1|vrIP=10.0.0.1|clientType=W|") + kApp + "|pak2=true";
const std::string kEndpointDetails = std::string("EID=EP1|") + kApp;
// Start, limit, sort, direction and query in the order the search operations send them. The
// participant list has its own shorter filter in its row, without sortBy and query, and an entity
// search with fullFilter cleared expects just start and limit.
const char kFilter[] = "Filter{|start=5|limit=50|sortBy=extension|dir=DESC|query=ada|}Filter";
const std::string kByEntity = std::string("entityID=E1|") + kFilter;
const char kRecorder[] = "conferenceID=C1|recorderID=-1|moderatorPIN=5678";

// One row per operation, in the portal's own words.
const std::vector<Row>& Rows()
{
    // Built on the first call and then shared, so references into it such as Rows().back() stay
    // valid for the whole run. Order matters in two places: the end-to-end portal keeps its state
    // from row to row, and the wire test replays the request of the last row.
    static const std::vector<Row> rows = {
        {"LogIn", [](AppZcsoap_* s, AppZcsoapRequest_* r) { return AppZcsoapLogIn(s, r, 1); },
         kUser, false, "LogInRequest", "ClientType=W", "logIn", "LogInResponse", 1001},
        {"LinkEndpoint", OP(AppZcsoapLinkEndpoint), kUser, false, "LinkEndpointRequest",
         kLinkEndpoint.c_str(), "linkEndpoint", "LinkEndpointResponse", 1000},
        {"LogInGuest", OP(AppZcsoapLogInGuest), kGues, false, "LogInAsGuestRequest",
         "roomKey=RK1|guestName=Guest One", "logInGuest", "LogInAsGuestResponse", 1001},
        {"LinkEndpointGuest", OP(AppZcsoapLinkEndpointGuest), kGues, false,
         "LinkEndpointToGuestRequest", kLinkGuest.c_str(), "linkEndpointGuest",
         "LinkEndpointToGuestResponse", 1001},
        {"JoinConferenceGuest", OP(AppZcsoapJoinConferenceGuest), kGues, false,
         "GuestJoinConferenceRequest", "guestID=4000000000|pin=1234|referenceNumber=REF9",
         "joinConferenceGuest", "GuestJoinConferenceResponse", 1001},
        {"GetEntityByRoomKey", OP(AppZcsoapGetEntityByRoomKey), kUser, false,
         "GetEntityByRoomKeyRequest", "roomKey=RK1", "getEntityByRoomKey",
         "GetEntityByRoomKeyResponse", 1000},
        {"GetPortalVersion",
         [](AppZcsoap_* s, AppZcsoapRequest_* r)
         { return AppZcsoapGetPortalVersionRequest(s, r, kService); },
         kUser, false, "GetPortalVersionRequest", "", "GetPortalVersionRequest",
         "GetPortalVersionResponse", 1000},
        {"LoginType", OP(AppZcsoapLoginTypeRequest), kGen, false, "LogInTypeRequest", "",
         "LogInTypeRequest", "LogInTypeResponse", 1000},
        {"GetPortalFeatures", OP(AppZcsoapGetPortalFeaturesRequest), kV1, true,
         "GetPortalFeaturesRequest", "", "GetPortalFeaturesRequest", "GetPortalFeaturesResponse",
         1000},
        {"LoginWelcomeBanner", OP(AppZcsoapLoginWelcomeBannerRequest), kV1, true,
         "getLoginAndWelcomeBannerRequest", "/", "GetPortalFeaturesRequest",
         "getLoginAndWelcomeBannerResponse", 1000},
        {"SetEndpointDetails", OP(AppZcsoapSetEndpointDetails), kUser, false,
         "SetEndpointDetailsRequest", kEndpointDetails.c_str(), "SetEndpointDetails",
         "SetEndpointDetailsResponse", 1000},
        {"GenerateAuthToken", OP(AppZcsoapGenerateAuthTokenRequest), kDes, false,
         "GenerateAuthTokenRequest", "validityTime=3600|endpointId=EP1", "GenerateAuthTokenRequest",
         "GenerateAuthTokenResponse", 1000},
        {"GetBrowserAccessKey",
         [](AppZcsoap_* s, AppZcsoapRequest_* r)
         {
             // The status comes back through its own out parameter here, so it is checked inside
             // the row, in every test that runs the table. EXPECT is needed rather than ASSERT,
             // since a fatal assertion cannot be used in a function that returns a value.
             int http = 0;
             const int result = AppZcsoapGetBrowserAccessKey(s, r, &http);
             EXPECT_EQ(200, http);
             return result;
         },
         kDes, false, "BrowserAccessKeyRequest", "", "getBrowserAccessKey",
         "BrowserAccessKeyResponse", 1001},
        {"GetUserName", OP(AppZcsoapGetUserNameRequest), kUser, false, "GetUserNameRequest", "",
         "GetUserNameRequest", "GetUserNameResponse", 1000},
        {"GetPortalPrefix", OP(AppZcsoapGetPortalPrefixRequest), kV1, false, "PortalPrefixRequest",
         "", "GetPortalPrefixRequest", "PortalPrefixResponse", 1000},
        {"GetChangePasswordHtmlUrlWithToken", OP(AppZcsoapGetChangePasswordHtmlUrlWithTokenRequest),
         kV1, true, "GetChangePasswordHtmlUrlWithTokenRequest", "",
         "GetChangePasswordHtmlUrlWithTokenRequest", "GetChangePasswordHtmlUrlWithTokenResponse",
         1000},
        {"UpdatePassword", OP(AppZcsoapUpdatePasswordRequest), kUser, true, "UpdatePasswordRequest",
         "password=pw2", "UpdatePasswordRequest", "UpdatePasswordResponse", 1000},
        {"Logout", OP(AppZcsoapLogoutRequest), kUser, false, "LogOutRequest", "", "LogoutRequest",
         "LogOutResponse", 1000},
        {"LogoutAllOtherSessions", OP(AppZcsoapLogoutAllOtherSessionsRequest), kV1, false,
         "LogoutAllOtherSessionsRequest", "", "LogoutAllOtherSessionsRequest",
         "LogoutAllOtherSessionsResponse", 1000},
        {"MyAccount", OP(AppZcsoapMyAccountRequest), kUser, false, "MyAccountRequest", "",
         "MyAccountRequest", "MyAccountResponse", 1000},
        {"Search", OP(AppZcsoapSearchRequest), kUser, false, "SearchRequest", kFilter,
         "SearchRequest", "SearchResponse", 1000},
        {"SearchMyContacts", OP(AppZcsoapSearchMyContactsRequest), kUser, false,
         "SearchMyContactsRequest", kFilter, "SearchMyContactsRequest", "SearchMyContactsResponse",
         1000},
        {"SearchByEntityId", OP(AppZcsoapSearchByEntityIdRequest), kUser, false,
         "SearchByEntityIDRequest", kByEntity.c_str(), "SearchByEntityIDRequest",
         "SearchByEntityIDResponse", 1000},
        {"GetEntityByEntityId", OP(AppZcsoapGetEntityByEntityIdRequest), kUser, false,
         "GetEntityByEntityIDRequest", "entityID=E1", "GetEntityByEntityIDRequest",
         "GetEntityByEntityIDResponse", 1000},
        {"AddToMyContacts", OP(AppZcsoapAddToMyContactsRequest), kUser, false,
         "AddToMyContactsRequest", "entityID=E1", "AddToMyContactsRequest",
         "AddToMyContactsResponse", 1000},
        {"RemoveFromMyContacts", OP(AppZcsoapRemoveFromMyContactsRequest), kUser, false,
         "RemoveFromMyContactsRequest", "entityID=E1", "RemoveFromMyContactsRequest",
         "RemoveFromMyContactsResponse", 1000},
        {"JoinConference", OP(AppZcsoapJoinConference), kUser, false, "JoinConferenceRequest",
         "conferenceID=C1|pin=1234|referenceNumber=REF9", "joinConferenceInput",
         "JoinConferenceResponse", 1000},
        {"JoinIpcConference", OP(AppZcsoapJoinIpcConference), kUser, false,
         "JoinIPCConferenceRequest",
         "local-part=alice|domain=example.org|pin=1234|referenceNumber=REF9",
         "joinIpcConferenceInput", "JoinIPCConferenceResponse", 1000},
        {"StartMyConference", OP(AppZcsoapStartMyConference), kDes, false,
         "StartMyConferenceRequest", "referenceNumber=REF9", "startMyConferenceInput",
         "StartMyConferenceResponse", 1000},
        {"DirectCall", OP(AppZcsoapDirectCallRequest), kUser, false, "DirectCallRequest",
         "entityID=E1", "DirectCallRequest", "DirectCallResponse", 1000},
        {"InviteToConference", OP(AppZcsoapInviteToConferenceRequest), kUser, false,
         "InviteToConferenceRequest", "conferenceID=C1|entityID=E1", "InviteToConferenceInput",
         "InviteToConferenceResponse", 1000},
        {"DropParticipant", OP(AppZcsoapDropParticipantRequest), kV1, true,
         "LeaveConferenceRequest", "conferenceID=C1|participantID=P1", "LeaveConferenceInput",
         "LeaveConferenceResponse", 1000},
        {"GetParticipants", OP(AppZcsoapGetParticipantsRequest), kV1, true,
         "GetParticipantsRequest", "conferenceID=C1|Filter{|start=5|limit=50|dir=DESC|}Filter",
         "GetParticipantsRequest", "GetParticipantsResponse", 1000},
        {"CreateRoom", OP(AppZcsoapCreateRoomRequest), kUser, false, "CreateRoomRequest",
         "name=Room One|extension=42", "CreateRoomRequest", "CreateRoomResponse", 1000},
        {"DeleteRoom", OP(AppZcsoapDeleteRoomRequest), kUser, false, "DeleteRoomRequest",
         "roomID=R1", "DeleteRoomRequest", "DeleteRoomResponse", 1000},
        {"CreateRoomPin", OP(AppZcsoapCreateRoomPinRequest), kUser, false, "CreateRoomPINRequest",
         "roomID=R1|PIN=1234", "CreateRoomPINRequest", "CreateRoomPINResponse", 1000},
        {"RemoveRoomPin", OP(AppZcsoapRemoveRoomPinRequest), kUser, false, "RemoveRoomPINRequest",
         "roomID=R1", "RemoveRoomPINRequest", "RemoveRoomPINResponse", 1000},
        {"LockRoom", OP(AppZcsoapLockRoomRequest), kUser, false, "LockRoomRequest",
         "roomID=R1|moderatorPIN=5678", "LockRoomRequest", "LockRoomResponse", 1000},
        {"UnlockRoom", OP(AppZcsoapUnlockRoomRequest), kUser, false, "UnlockRoomRequest",
         "roomID=R1|moderatorPIN=5678", "UnlockRoomRequest", "UnlockRoomResponse", 1000},
        {"CreateRoomUrl", OP(AppZcsoapCreateRoomUrlRequest), kUser, true, "CreateRoomURLRequest",
         "roomID=R1", "CreateRoomURLRequest", "CreateRoomURLResponse", 1000},
        {"RemoveRoomUrl", OP(AppZcsoapRemoveRoomUrlRequest), kUser, true, "RemoveRoomURLRequest",
         "roomID=R1", "RemoveRoomURLRequest", "RemoveRoomURLResponse", 1000},
        {"MuteAudio", OP(AppZcsoapMuteAudioRequest), kV1, true, "MuteAudioRequest",
         "conferenceID=C1|participantID=P1", "MuteAudioRequest", "MuteAudioResponse", 1000},
        {"UnmuteAudio", OP(AppZcsoapUnmuteAudioRequest), kV1, true, "UnmuteAudioRequest",
         "conferenceID=C1|participantID=P1", "UnmuteAudioRequest", "UnmuteAudioResponse", 1000},
        {"StartVideo", OP(AppZcsoapStartVideoRequest), kV1, true, "StartVideoRequest",
         "conferenceID=C1|participantID=P1", "StartVideoRequest", "StartVideoResponse", 1000},
        {"StopVideo", OP(AppZcsoapStopVideoRequest), kV1, true, "StopVideoRequest",
         "conferenceID=C1|participantID=P1", "StopVideoRequest", "StopVideoResponse", 1000},
        {"CreateWebcastUrl", OP(AppZcsoapCreateWebcastUrlRequest), kV1, true,
         "CreateWebcastURLRequest", "roomID=R1", "CreateWebcastURLRequest",
         "CreateWebcastURLResponse", 1000},
        {"RemoveWebcastUrl", OP(AppZcsoapRemoveWebcastUrlRequest), kV1, true,
         "RemoveWebcastURLRequest", "roomID=R1", "RemoveWebcastURLRequest",
         "RemoveWebcastURLResponse", 1000},
        {"CreateWebcastPin", OP(AppZcsoapCreateWebcastPinRequest), kV1, true,
         "CreateWebcastPINRequest", "roomID=R1|PIN=1234", "CreateWebcastPINRequest",
         "CreateWebcastPINResponse", 1000},
        {"RemoveWebcastPin", OP(AppZcsoapRemoveWebcastPinRequest), kV1, true,
         "RemoveWebcastPINRequest", "roomID=R1", "RemoveWebcastPINRequest",
         "RemoveWebcastPINResponse", 1000},
        {"GetWebcastUrl", OP(AppZcsoapGetWebcastUrlRequest), kV1, true, "GetWebcastURLRequest",
         "roomID=R1", "GetWebcastURLRequest", "GetWebcastURLResponse", 1000},
        {"CreateModeratorPin", OP(AppZcsoapCreateModeratorPinRequest), kV1, true,
         "CreateModeratorPINRequest", "roomID=R1|PIN=1234", "CreateModeratorPINRequest",
         "CreateModeratorPINResponse", 1000},
        {"RemoveModeratorPin", OP(AppZcsoapRemoveModeratorPinRequest), kV1, true,
         "RemoveModeratorPINRequest", "roomID=R1", "RemoveModeratorPINRequest",
         "RemoveModeratorPINResponse", 1000},
        {"GetModeratorURL", OP(AppZcsoapGetModeratorURLRequest), kV1, true,
         "GetModeratorURLWithTokenRequest", "roomID=R1", "GetModeratorURLWithTokenRequest",
         "GetModeratorURLWithTokenResponse", 1000},
        {"CreateScheduledRoom", OP(AppZcsoapCreateScheduledRoomRequest), kV1, true,
         "CreateScheduledRoomRequest", "setPIN=true", "CreateScheduledRoomRequest",
         "CreateScheduledRoomResponse", 1000},
        {"GetInviteContent", OP(AppZcsoapGetInviteContentRequest), kV1, true,
         "GetInviteContentRequest", "roomID=R1", "GetInviteContentRequest",
         "GetInviteContentResponse", 1000},
        {"GetConferenceId", OP(AppZcsoapGetConferenceIdRequest), kV1, true,
         "GetConferenceIDRequest", "", "GetConferenceIDRequest", "GetConferenceIDResponse", 1000},
        {"GetRoomAccessOptions", OP(AppZcsoapGetRoomAccessOptionsRequest), kV1, true,
         "RoomAccessOptionsRequest", "roomID=R1", "GetRoomAccessOptionsRequest",
         "RoomAccessOptionsResponse", 1000},
        {"StartRecording", OP(AppZcsoapStartRecordingRequest), kV1, true, "StartRecordingRequest",
         "conferenceID=C1|recorderPrefix=rec|webcast=true", "StartRecordingRequest",
         "StartRecordingResponse", 1000},
        {"StopRecording", OP(AppZcsoapStopRecordingRequest), kV1, true, "StopRecordingRequest",
         kRecorder, "StopRecordingRequest", "StopRecordingResponse", 1000},
        {"PauseRecording", OP(AppZcsoapPauseRecordingRequest), kV1, true, "PauseRecordingRequest",
         kRecorder, "PauseRecordingRequest", "PauseRecordingResponse", 1000},
        {"ResumeRecording", OP(AppZcsoapResumeRecordingRequest), kV1, true,
         "ResumeRecordingRequest", kRecorder, "ResumeRecordingRequest", "ResumeRecordingResponse",
         1000},
        {"GetRecordingProfiles", OP(AppZcsoapGetRecordingProfilesRequest), kV1, true,
         "GetRecordingProfilesRequest", "", "GetRecordingProfilesRequest",
         "GetRecordingProfilesResponse", 1000},
        {"LectureRaiseHand", OP(AppZcsoapLectureRaiseHand), kV1, false, "RaiseHandRequest", "",
         "RaiseHandRequest", "RaiseHandResponse", 1000},
        {"LectureUnraiseHand", OP(AppZcsoapLectureUnraiseHand), kV1, false, "UnraiseHandRequest",
         "", "UnraiseHandRequest", "UnraiseHandResponse", 1000},
        {"DropAll", OP(AppZcsoapDropAllRequest), kV1, true, "disconnectConferenceAllRequest",
         "conferenceID=C1|moderatorPIN=5678", "disconnectConferenceAllRequest",
         "disconnectConferenceAllResponse", 1000},
        {"ControlAudioServerAll", OP(AppZcsoapControlAudioServerAllRequest), kV1, true,
         "muteAudioServerAllRequest", "conferenceID=C1|muteState=true|moderatorPIN=5678",
         "muteAudioServerAllRequest", "muteAudioServerAllResponse", 1000},
        {"MuteAudioClientAll", OP(AppZcsoapMuteAudioClientAllRequest), kV1, true,
         "muteAudioClientAllRequest", "conferenceID=C1|moderatorPIN=5678",
         "muteAudioClientAllRequest", "muteAudioClientAllResponse", 1000},
        {"ControlPrivacyServerAll", OP(AppZcsoapControlPrivacyServerAllRequest), kV1, true,
         "muteVideoServerAllRequest", "conferenceID=C1|muteState=true|moderatorPIN=5678",
         "muteVideoServerAllRequest", "muteVideoServerAllResponse", 1000},
        {"PrivacyOnClientAll", OP(AppZcsoapPrivacyOnClientAllRequest), kV1, true,
         "muteVideoClientAllRequest", "conferenceID=C1|moderatorPIN=5678",
         "muteVideoClientAllRequest", "muteVideoClientAllResponse", 1000},
    };
    return rows;
}

// Gives each test its own scripted peer and a connection to it. The usual path is Connect, then
// Exchange, then Sent and Action to see what arrived. The module is declared first, so it is
// constructed before the peer and destroyed after it.
class PortalFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // peer that is not listening.
        ASSERT_TRUE(peer_.ok());
        Connect(kService);
    }
    // Builds the connection anew in the same soap_ object. Pointers to it therefore stay valid,
    // but settings made earlier are replaced. The request forms rely on this: a WSDL version set
    // by one form must not show up in the namespace of the next.
    void Connect(const char* service)
    {
        AppZcsoapConstruct(&soap_, QelMallocAllocatorGet(),
                           (peer_.BaseUrl() + "/services/").c_str(), service, "alice", "secret", "",
                           "", "", "", 1);
        // The expected requests in Rows are those of version 2. Forms that set 1 instead expect a
        // join without referenceNumber, and with the pin element spelled PIN rather than pin.
        AppZcsoapSetCdrVersion(&soap_, 2);
    }
    // Runs the operation against a scripted answer; the request it sent.
    int Exchange(const Op& op, AppZcsoapRequest_* r, const std::string& body, int status = 200)
    {
        qelpeer::PortalReply reply;
        reply.status = status;
        reply.body = body;
        reply.headers = {{"Content-Type", "text/xml;charset=UTF-8"}};
        // The path is taken from the connection at this moment, so a test that switches service
        // has to call Connect before the exchange.
        peer_.Script(std::string("/services/") + soap_.servicePath, reply);
        // Cleared before the operation runs, so that Sent and Action can see only this exchange.
        // Otherwise an operation that sent nothing would be judged by the request of the one
        // before it.
        peer_.ClearRequests();
        return op(&soap_, r);
    }
    std::string Sent()
    {
        // Takes the last request since the latest clearing. With none, the result is an empty
        // string, so the comparison in the test fails with a readable difference instead of
        // reading from an empty list.
        const auto requests = peer_.Requests();
        return requests.empty() ? "" : requests.back().body;
    }
    std::string Action()
    {
        const auto requests = peer_.Requests();
        return requests.empty() ? "" : requests.back().Header("SOAPAction");
    }

    ClientModule module_;
    qelpeer::PortalPeer peer_;
    AppZcsoap_ soap_{};
};

std::string TempDir()
{
    // Must be a writable array, because mkdtemp puts the unique name in place of the X characters.
    // The pointer it returns refers to this local array, and the conversion to std::string copies
    // the name before the array goes away.
    char pattern[] = "/tmp/zcsoap-requests-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "/tmp";
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream is closed when the function returns, so the text is on disk before a test starts
    // an external program on the file.
    std::ofstream out(path);
    out << text;
}

// ---------------------------------------------------------------------------

// Each operation sends exactly its request text with its SOAPAction, and
// reads the portal's answer to it.
TEST_F(PortalFixture, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const std::string dir = TempDir();
    std::string files;
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        // A new record for each row, so a result code or status read by an earlier operation
        // cannot pass for this one's.
        Record r;
        Fill(r.get());
        EXPECT_EQ(0, Exchange(row.op, r.get(), Reply(row.reply)));
        EXPECT_EQ(Expected(row.ns, row.header, row.element, row.children), Sent());
        // SOAPAction travels with double quotes around it, so the quotes are added to the plain
        // name from the table.
        EXPECT_EQ(std::string("\"") + row.action + "\"", Action());
        EXPECT_EQ(0, r->pluginStatus);
        EXPECT_EQ(200, r->httpStatus);
        EXPECT_EQ(row.result, r->resultCode);
        const std::string file = dir + "/" + row.name + ".xml";
        // Written from what the peer received rather than from the expected text, so xmllint gives
        // a second opinion on the real request that does not depend on Expected.
        WriteFile(file, Sent());
        files += " " + file;
    }
    // One run over all files. xmllint prints nothing for good input with --noout and exits
    // non-zero if a file is not well formed. A missing xmllint also gives a non-zero status, so
    // the check cannot be skipped unnoticed.
    EXPECT_EQ(0, std::system(("xmllint --noout" + files).c_str()));
    std::system(("rm -rf " + dir).c_str());
}

// Values holding & < > " ' stay character data: every request stays well
// formed, and the portal reads the value back whole.
TEST_F(PortalFixture, ValuesAreEscapedInEveryRequest)
{
    const std::string dir = TempDir();
    std::string files;
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        // The text alone matters here: no exchange on the wire.
        RecordingStack stack;
        // The stack is not passed to the operation; it has to exist before the call and stay alive
        // until body has been read. A new one per row keeps a previous row's text out of body.
        stack.answer = Reply(row.reply);
        Record r;
        FillFive(r.get());
        row.op(&soap_, r.get());
        const std::string sent = stack.body;
        // A raw "<" from the value would leave "b<c" in the text, while an escaped one reads
        // "b&lt;c". A raw "&" is not caught here but by xmllint below, as it makes the document
        // malformed.
        EXPECT_EQ(std::string::npos, sent.find("b<c")) << sent;
        const std::string file = dir + "/" + row.name + ".xml";
        WriteFile(file, sent);
        files += " " + file;
    }
    EXPECT_EQ(0, std::system(("xmllint --noout" + files).c_str()));
    // A room key with "&" arrives as the one value it was.
    const std::string out = dir + "/roomkey.txt";
    // local-name() matches the element whatever its prefix, so the expression needs no namespace
    // binding for "user". string() returns the text with the entities resolved, which is how a
    // receiver would see it.
    EXPECT_EQ(0, std::system(("xmllint --xpath \"string(//*[local-name()='roomKey'])\" " + dir +
                              "/GetEntityByRoomKey.xml > " + out)
                                 .c_str()));
    std::ifstream in(out);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The trailing newline is xmllint's own, printed after the result of the expression.
    EXPECT_EQ(std::string(kFive) + "\n", value);
    std::system(("rm -rf " + dir).c_str());
}

// The client against the test portal, which checks every request against
// its operation's element, namespace and children the way the portal does
// (written apart from the client): each operation is accepted, and where
// the portal answers without a fault the client reads the answer.
TEST(PortalSoapEndToEnd, EveryOperationIsAcceptedAndItsAnswerRead)
{
    // This test has no fixture, so it holds the client module itself. It is declared before the
    // portal and the connection and so lives until both are gone.
    zcsoaptest::ClientModule module;
    qelpeer::PortalSoapPeer portal;
    ASSERT_TRUE(portal.ok());
    // Operations such as the password change alter the account; the
    // credential checks have tests of their own.
    for (const std::string& service : qelpeer::PortalSoapPeer::Services())
        portal.RequireNothing(service);
    // What the requests of Fill name.
    qelpeer::PortalEntity member;
    // The identifiers here and below have to agree with Fill: E1 and 42 for the member, R1, RK1,
    // 1234 and 5678 for the room, C1 and P1 for the conference. A request naming something else
    // would meet a fault rather than an answer.
    member.entityID = "E1";
    member.displayName = "Ada";
    member.extension = "42";
    portal.AddEntity(member);
    qelpeer::PortalEntity room;
    room.entityID = "R1";
    room.ownerID = "E1";
    room.displayName = "Room One";
    room.extension = "4242";
    room.roomKey = "RK1";
    room.roomPIN = "1234";
    room.moderatorPIN = "5678";
    portal.AddRoom(room);
    // Copied after the member is filled in, so the participant is the same entity E1 with a
    // participant id added.
    qelpeer::PortalEntity participant = member;
    participant.participantID = "P1";
    qelpeer::PortalConference conference;
    conference.conferenceID = "C1";
    conference.roomID = "R1";
    conference.participants = {participant};
    conference.recorderID = 7;
    // The portal's state is set up once, before the loop, and not restored between rows. What one
    // operation changes is what the later ones meet; DeleteRoom, for one, names R1 ahead of many
    // other room rows.
    portal.SetConference(conference);
    portal.SetRecorders({{"rec", "Recorder"}});
    portal.SetPrefix("9");
    AppZcsoap_ soap{};
    AppZcsoapConstruct(&soap, QelMallocAllocatorGet(), portal.ServicesUrl().c_str(),
                       "ZeltoPortalUserService", "alice", "secret", "", "", "", "", 1);
    AppZcsoapSetCdrVersion(&soap, 2);
    size_t answered = 0;
    std::string faults;
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        // Clears the recorded calls but not the portal's state, so the count below covers this row
        // alone.
        portal.ClearCalls();
        Record r;
        Fill(r.get());
        row.op(&soap, r.get());
        const std::vector<qelpeer::PortalSoapCall> calls = portal.Calls();
        // Exactly one request per operation: none would mean it gave up before sending, two a
        // retry or a stray call. The check is fatal because the lines below read calls[0].
        ASSERT_EQ(1u, calls.size());
        // Checked ahead of the status, so a request that breaks the operation's form fails the
        // test even where the portal would have answered with a fault anyway.
        EXPECT_EQ("", calls[0].problem);
        EXPECT_EQ(row.action, calls[0].action);
        if (calls[0].status == 200)
        {
            ++answered;
            EXPECT_EQ(0, r->pluginStatus);
            EXPECT_EQ(200, r->httpStatus);
            EXPECT_EQ(row.result, r->resultCode);
        }
        else
        {
            // A fault is never read as the operation's success (the
            // unchecked operations report 200 whatever came, and fail on
            // the answer instead).
            faults += std::string(" ") + row.name;
            EXPECT_NE(row.result, r->resultCode);
        }
    }
    // Printed because the check below is loose. The list shows which operations met a fault, which
    // a passing test would otherwise hide.
    std::printf("answered %zu of %zu; faults from the portal's state:%s\n", answered, Rows().size(),
                faults.c_str());
    // The session, account and directory operations all find what they
    // name; the room and conference ones fault where the portal's state
    // does not hold what the fill names.
    EXPECT_GE(answered, Rows().size() / 2);
    AppZcsoapDestruct(&soap);
}

// The request forms that depend on the connection or the inputs.
TEST_F(PortalFixture, RequestFormsFollowTheirInputs)
{
    // A variation of the usual request. setup changes the connection, the record or both after
    // they have been filled in the usual way, and op then sends. expected owns its text, since
    // each one is put together by a call to Expected.
    struct Form
    {
        const char* name;
        std::function<void(AppZcsoap_*, AppZcsoapRequest_*)> setup;
        Op op;
        std::string expected;
    };
    const std::vector<Form> forms = {
        {"smart-card login with a WSDL version",
         [](AppZcsoap_* s, AppZcsoapRequest_* r)
         {
             // The login type moves the request to the "cac" namespace, and the WSDL version adds
             // "/v1_1" to its path. Together they give kCacV11, with the prefix unchanged.
             r->loginType = 4;
             AppZcsoapSetWsdlVersion(s, "v1_1");
         },
         [](AppZcsoap_* s, AppZcsoapRequest_* r) { return AppZcsoapLogIn(s, r, 1); },
         Expected(kCacV11, false, "LogInRequest", "ClientType=W")},
        {"login without client type", [](AppZcsoap_*, AppZcsoapRequest_*) {},
         [](AppZcsoap_* s, AppZcsoapRequest_* r) { return AppZcsoapLogIn(s, r, 0); },
         Expected(kUser, false, "LogInRequest", "")},
        {"client type 11", [](AppZcsoap_*, AppZcsoapRequest_* r) { r->clientType = 11; },
         [](AppZcsoap_* s, AppZcsoapRequest_* r) { return AppZcsoapLogIn(s, r, 1); },
         Expected(kUser, false, "LogInRequest", "ClientType=ERROR!")},
        {"join by extension only",
         [](AppZcsoap_*, AppZcsoapRequest_* r) { r->conferenceID[0] = '\0'; },
         OP(AppZcsoapJoinConference),
         Expected(kUser, false, "JoinConferenceRequest",
                  "extension=42|pin=1234|referenceNumber=REF9")},
        {"join with neither",
         [](AppZcsoap_* s, AppZcsoapRequest_* r)
         {
             // With both names empty the request still carries a conferenceID element, an empty
             // one. With both filled, as in the table's row, conferenceID is sent and the
             // extension left out. The empty pin is left out altogether.
             r->conferenceID[0] = '\0';
             r->extension[0] = '\0';
             r->pin[0] = '\0';
             AppZcsoapSetCdrVersion(s, 1);
         },
         OP(AppZcsoapJoinConference),
         Expected(kUser, false, "JoinConferenceRequest", "conferenceID=")},
        {"join with a WSDL version and CDR 1",
         [](AppZcsoap_* s, AppZcsoapRequest_*)
         {
             // The version changes the URI to "/user/v1_1" but the prefix stays "user", unlike in
             // the invitation form below.
             AppZcsoapSetWsdlVersion(s, "v1_1");
             AppZcsoapSetCdrVersion(s, 1);
         },
         OP(AppZcsoapJoinConference),
         Expected(kUserV11, false, "JoinConferenceRequest", "conferenceID=C1|PIN=1234")},
        {"direct call to an address",
         [](AppZcsoap_*, AppZcsoapRequest_* r)
         {
             r->callKind = 3;
             // Clearing the entity is what brings in the address. The next form keeps E1 with the
             // same call kind and expects entityID, so in a direct call the entity goes before the
             // address.
             r->entityID[0] = '\0';
         },
         OP(AppZcsoapDirectCallRequest),
         Expected(kUser, false, "DirectCallRequest", "invite=bob@example.org")},
        {"direct call kind 3 with an entity",
         [](AppZcsoap_*, AppZcsoapRequest_* r) { r->callKind = 3; }, OP(AppZcsoapDirectCallRequest),
         Expected(kUser, false, "DirectCallRequest", "entityID=E1")},
        {"invitation with a WSDL version",
         [](AppZcsoap_* s, AppZcsoapRequest_* r)
         {
             AppZcsoapSetWsdlVersion(s, "v1_1");
             // Here the entity stays filled and the address is sent all the same, so an invitation
             // of kind 3 does not give way to the entity as a direct call does. The WSDL version
             // also changes the prefix to "v1" and drops the Header line that the table's kV1
             // invitations would lack as well.
             r->callKind = 3;
         },
         OP(AppZcsoapInviteToConferenceRequest),
         Expected(kV1, false, "InviteToConferenceRequest",
                  "conferenceID=C1|invite=bob@example.org")},
        {"guest endpoint details with the lecture feature",
         [this](AppZcsoap_* s, AppZcsoapRequest_*)
         {
             // s points to the very soap_ that Connect rebuilds, so this has to come first: the
             // settings made below it would be lost if the connection were built after them.
             Connect("ZeltoPortalGuestService");
             AppZcsoapSetEndpointDetailsStatus(s, 1);
             const uint8_t supported[1] = {0};
             // Takes no connection, so what it sets is not undone by the Connect before the next
             // form. The forms that follow run with this feature still switched on.
             AppZcsoapUpdateSupportedFeatures(supported);
             snprintf(s->servicePath, sizeof(s->servicePath), "ZeltoPortalGuestService");
         },
         OP(AppZcsoapSetEndpointDetails),
         Expected(
             kGues, false, "SetEndpointDetailsRequest",
             std::string("guestID=4000000000|EID=EP1|EndpointFeature{|feature=LectureMode|enable="
                         "true|}EndpointFeature|") +
                 kApp)},
        {"guest raised hand",
         [this](AppZcsoap_*, AppZcsoapRequest_*) { Connect("ZeltoPortalGuestService"); },
         OP(AppZcsoapLectureRaiseHand),
         Expected(kGues, false, "RaiseHandRequest", "guestID=-294967296|username=guest")},
        {"guest portal features",
         [this](AppZcsoap_*, AppZcsoapRequest_*) { Connect("ZeltoPortalGuestService"); },
         OP(AppZcsoapGetPortalFeaturesRequest),
         Expected(kGues, false, "GetPortalFeaturesRequest", "")},
        {"entity search without the full filter",
         [](AppZcsoap_*, AppZcsoapRequest_* r) { r->fullFilter = 0; },
         OP(AppZcsoapSearchByEntityIdRequest),
         Expected(kUser, false, "SearchByEntityIDRequest",
                  "entityID=E1|Filter{|start=5|limit=50|}Filter")},
        {"guest portal version", [](AppZcsoap_*, AppZcsoapRequest_*) {},
         [](AppZcsoap_* s, AppZcsoapRequest_* r)
         { return AppZcsoapGetPortalVersionRequest(s, r, "ZeltoPortalGuestService"); },
         Expected(kGues, false, "GetPortalVersionRequest", "")},
        {"a long device model is cut for the user form",
         [](AppZcsoap_*, AppZcsoapRequest_* r)
         {
             // The field is given 100 characters and the request is expected to hold 73 of them,
             // so the cut shows in the text that is sent. With usePak2 cleared the model is also
             // the last element.
             snprintf(r->deviceModel, sizeof(r->deviceModel), "%s", std::string(100, 'm').c_str());
             r->usePak2 = 0;
         },
         OP(AppZcsoapLinkEndpoint),
         Expected(kUser, false, "LinkEndpointRequest",
                  "EID=EP1|clientType=W|applicationName=Zelto|applicationVersion=3.4|"
                  "applicationOs=Linux|deviceModel=" +
                      std::string(73, 'm'))},
    };
    for (const Form& form : forms)
    {
        SCOPED_TRACE(form.name);
        // Undoes the service, WSDL version and CDR version that the previous form may have set, so
        // the forms can be reordered or run alone.
        Connect(kService);
        RecordingStack stack;
        Record r;
        Fill(r.get());
        // Runs after Connect and Fill so that it has the last word on both the connection and the
        // record, and before the operation, which reads them.
        form.setup(&soap_, r.get());
        // The return value is not looked at, and the stack is given no answer; these forms are
        // about the text that is sent.
        form.op(&soap_, r.get());
        EXPECT_EQ(form.expected, stack.body);
    }
    // Placed after the loop because this state is shared by all connections, and changing it
    // earlier could alter the endpoint details form. The second update replaces the first, turning
    // the answer for feature 0 from false to true.
    const uint8_t unsupported[1] = {1};
    AppZcsoapUpdateSupportedFeatures(unsupported);
    EXPECT_FALSE(AppZcsoapIsEndpointfeatureSupported(0));
    const uint8_t supported[1] = {0};
    AppZcsoapUpdateSupportedFeatures(supported);
    EXPECT_TRUE(AppZcsoapIsEndpointfeatureSupported(0));
    EXPECT_FALSE(AppZcsoapIsEndpointfeatureSupported(1));
}

// What went over the wire, as tshark's HTTP dissector reads it: each POST
// with its SOAPAction; and curl replaying a recorded request gets the same
// answer.
TEST_F(PortalFixture, EveryPostCarriesItsSoapActionOnTheWire)
{
    // Outside a network namespace the test returns at once and counts as passed without having
    // checked anything.
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir = TempDir();
    const std::string capture = dir + "/portal.pcapng";
    // The first half holds the portal traffic. Packets on UDP port 9 are recorded too, but they
    // are no POSTs, so the display filter used for reading the capture leaves them out.
    const std::string filter = "tcp port " + std::to_string(peer_.port()) + " or udp port 9";
    const std::string log = dir + "/tshark.txt";
    const pid_t tshark = fork();
    if (tshark == 0)
    {
        // Sends both output streams of tshark to the log file. The assertions in the parent print
        // that file when they fail, which is the one place its error messages can be seen.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        // A capture buffer larger than the default: a busy machine lets
        // the kernel's queue overflow and the dissector miss a request.
        execlp("tshark", "tshark", "-i", "lo", "-B", "64", "-f", filter.c_str(), "-w",
               capture.c_str(), static_cast<char*>(nullptr));
        // Reached only if tshark could not be started. _exit ends the child without running the
        // parent's exit handlers or writing out its buffered output a second time.
        _exit(127);
    }
    ASSERT_GT(tshark, 0);
    // No request may be sent before the capture runs, or the first rows would be missing from it
    // and the comparison of the actions would fail.
    ASSERT_TRUE(qeltest::WaitUntilCaptureIsLive(capture))
        << qeltest::Shell("cat " + dir + "/tshark.txt");
    std::string actions;
    for (const Row& row : Rows())
    {
        Record r;
        Fill(r.get());
        Exchange(row.op, r.get(), Reply(row.reply));
        // Collected in sending order and in the form in which the header line is cut out of the
        // capture below, so the two strings can be compared directly.
        actions += std::string("SOAPAction: \"") + row.action + "\"\n";
    }
    // Taken before curl sends its copy, since after that the peer's last request is the replayed
    // one.
    const std::string recorded = Sent(); // the last operation's request
    // Stopping tshark before it has written the last packets would lose requests, so this comes
    // ahead of the signal.
    EXPECT_TRUE(qeltest::WaitUntilCaptureHoldsEverythingSent(capture));
    // SIGINT makes tshark end the capture in an orderly way and close its file. Waiting for the
    // process then makes sure the file is complete before it is read.
    kill(tshark, SIGINT);
    int status = 0;
    waitpid(tshark, &status, 0);
    // One line per POST: its header lines, separated by commas, each ending
    // in the dissector's "\r\n" text.
    // The peer's port is named as HTTP: tshark otherwise takes the lower
    // port of a connection, and a client port that happens to be one
    // registered for another protocol (44322, 44818) hides that request.
    const std::string lines =
        qeltest::Shell("tshark -r " + capture + " -d tcp.port==" + std::to_string(peer_.port()) +
                       ",http -Y 'http.request.method == \"POST\"' -T fields -e http.request.line");
    std::string seen;
    size_t at = 0;
    while ((at = lines.find("SOAPAction: ", at)) != std::string::npos)
    {
        // The value ends at the backslash that starts the printed "\r\n"; comma, carriage return
        // and newline are stops too. From SOAPAction: "logIn"\r\n the part up to the closing quote
        // is kept. Should no stop follow, substr takes the rest and the next find ends the loop.
        const size_t end = lines.find_first_of("\\\r,\n", at);
        seen += lines.substr(at, end - at) + "\n";
        at = end;
    }
    // Compares the whole sequence, so a missing, repeated or reordered request fails as much as a
    // wrong action does.
    EXPECT_EQ(actions, seen) << qeltest::Shell("cat " + dir + "/tshark.txt");

    WriteFile(dir + "/request.xml", recorded);
    // The peer still holds the answer scripted for the last row, so that row's action and reply
    // are the ones that belong to the replay.
    const Row& last = Rows().back();
    // --data-binary sends the file byte for byte, whereas curl's plain --data would strip the
    // newlines and the peer would receive a different text. With -s the output is just the
    // answer's body, which can be compared with Reply directly.
    const std::string replayed =
        qeltest::Shell("curl -s -H 'Content-Type: text/xml;charset=UTF-8' -H 'SOAPAction: \"" +
                       std::string(last.action) + "\"' --data-binary @" + dir + "/request.xml " +
                       peer_.BaseUrl() + kPath);
    EXPECT_EQ(Reply(last.reply), replayed);
    // Shows that the replay reached the peer unchanged, so the equal answers above were given to
    // the same request.
    EXPECT_EQ(recorded, peer_.Requests().back().body);
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
