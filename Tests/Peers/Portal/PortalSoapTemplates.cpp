// The portal's answers, written from its reply tables, and its operations.
#include "PortalSoapTemplates.h"

#include "Products/Common/ZcsoapClient/ZcsoapNamespaces.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"

namespace qelpeer::portalsoap
{

// Holds the SOAP peer's operation table and XML reply templates, plus the small engine that fills
// them. A request element leads through FindOperation to its Operation row, whose response name
// leads through ContentTemplate to the text inside the answer. Values collects the data by key,
// and Values::Fill merges it into one template. Fill has no loops, so inner pieces such as
// entities are filled first, joined, and passed as raw values into the content, then kResponse or
// kFault, then kEnvelope. The tables are constant; the only changing state is in each Values
// object.
const NamespaceRow kNamespaces[7] = {
    {NsUser, "user", "/user", true},       {NsV1, "v1", "/user/v1_1", true},
    {NsGuest, "gues", "/guest", true},     {NsGeneral, "gen", "/general", true},
    {NsCac, "cac", "/cac", false},         {NsDesktop, "des", "/desktop", false},
    {NsLicense, "lic", "/license", false},
};

// Joins one of two base URIs with the row's path. The user, v1, gues and gen rows take the portal
// base, while cac, des and lic take the service base, so a new row needs the right flag as well as
// the right path.
std::string NamespaceUri(const NamespaceRow& row)
{
    return std::string(row.portalBase ? ZCSOAP_PORTAL_NAMESPACE_BASE
                                      : ZCSOAP_SERVICE_NAMESPACE_BASE) +
           row.path;
}

// APP and FILTER are pasted in by joining adjacent string literals, so the separating spaces must
// stand in the neighbouring literals. "EID clientType " APP " pak2?" becomes one list running from
// EID through deviceModel? to pak2?; without those spaces two names would fuse into one.
#define APP "applicationName? applicationVersion? applicationOs? deviceModel?"
#define FILTER "Filter(start limit sortBy? dir? query?)"
// The first text is the lookup key and must stay unique. The second need not match it and can
// repeat: getLoginAndWelcomeBannerRequest and GetPortalFeaturesRequest both carry
// "GetPortalFeaturesRequest". Spellings are deliberate data, as in LogOutRequest beside
// LogoutRequest, because comparisons are exact. Namespace bits are combined with | when an
// operation exists in several services. The last text selects the content template.
const Operation kOperations[] = {
    // Session and account.
    {"LogInRequest", "logIn", NsUser | NsCac, true, "ClientType?", "LogInResponse"},
    {"LinkEndpointRequest", "linkEndpoint", NsUser | NsCac, true, "EID clientType " APP " pak2?",
     "LinkEndpointResponse"},
    {"LogInAsGuestRequest", "logInGuest", NsGuest, true, "roomKey guestName",
     "LogInAsGuestResponse"},
    {"LinkEndpointToGuestRequest", "linkEndpointGuest", NsGuest, true,
     "guestID EID vrIP clientType " APP " pak2?", "LinkEndpointToGuestResponse"},
    {"GuestJoinConferenceRequest", "joinConferenceGuest", NsGuest, true,
     "guestID pin? referenceNumber?", "GuestJoinConferenceResponse"},
    {"GetEntityByRoomKeyRequest", "getEntityByRoomKey", NsUser, true, "roomKey",
     "GetEntityByRoomKeyResponse"},
    {"GetPortalVersionRequest", "GetPortalVersionRequest", NsUser | NsGuest, true, "",
     "GetPortalVersionResponse"},
    {"LogInTypeRequest", "LogInTypeRequest", NsGeneral, false, "", "LogInTypeResponse"},
    {"GetPortalFeaturesRequest", "GetPortalFeaturesRequest", NsV1 | NsGuest, false, "",
     "GetPortalFeaturesResponse"},
    {"getLoginAndWelcomeBannerRequest", "GetPortalFeaturesRequest", NsV1, false, "",
     "getLoginAndWelcomeBannerResponse"},
    {"SetEndpointDetailsRequest", "SetEndpointDetails", NsUser | NsGuest, true,
     "guestID? EID EndpointFeature(feature enable)? " APP, "SetEndpointDetailsResponse"},
    {"GenerateAuthTokenRequest", "GenerateAuthTokenRequest", NsCac | NsDesktop, false,
     "validityTime endpointId", "GenerateAuthTokenResponse"},
    {"BrowserAccessKeyRequest", "getBrowserAccessKey", NsDesktop, false, "",
     "BrowserAccessKeyResponse"},
    {"GetUserNameRequest", "GetUserNameRequest", NsUser | NsCac, true, "", "GetUserNameResponse"},
    {"PortalPrefixRequest", "GetPortalPrefixRequest", NsV1, false, "", "PortalPrefixResponse"},
    {"GetChangePasswordHtmlUrlWithTokenRequest", "GetChangePasswordHtmlUrlWithTokenRequest", NsV1,
     false, "", "GetChangePasswordHtmlUrlWithTokenResponse"},
    {"UpdatePasswordRequest", "UpdatePasswordRequest", NsUser, false, "password",
     "UpdatePasswordResponse"},
    {"LogOutRequest", "LogoutRequest", NsUser, false, "", "LogOutResponse"},
    {"LogoutAllOtherSessionsRequest", "LogoutAllOtherSessionsRequest", NsV1, false, "",
     "LogoutAllOtherSessionsResponse"},
    {"MyAccountRequest", "MyAccountRequest", NsUser, true, "", "MyAccountResponse"},
    {"SearchRequest", "SearchRequest", NsUser, true, FILTER, "SearchResponse"},
    {"SearchMyContactsRequest", "SearchMyContactsRequest", NsUser, true, FILTER,
     "SearchMyContactsResponse"},
    {"SearchByEntityIDRequest", "SearchByEntityIDRequest", NsUser, true, "entityID " FILTER,
     "SearchByEntityIDResponse"},
    {"GetEntityByEntityIDRequest", "GetEntityByEntityIDRequest", NsUser, true, "entityID",
     "GetEntityByEntityIDResponse"},
    {"AddToMyContactsRequest", "AddToMyContactsRequest", NsUser, false, "entityID",
     "AddToMyContactsResponse"},
    {"RemoveFromMyContactsRequest", "RemoveFromMyContactsRequest", NsUser, false, "entityID",
     "RemoveFromMyContactsResponse"},
    {"ClientVersionRequest", "getClientVersion", NsLicense | NsGuest, false, "ClientType",
     "ClientVersionResponse"},
    // Rooms and conferences.
    {"JoinConferenceRequest", "joinConferenceInput", NsUser, true,
     "conferenceID|extension PIN|pin? referenceNumber?", "JoinConferenceResponse"},
    {"JoinIPCConferenceRequest", "joinIpcConferenceInput", NsUser, true,
     "local-part domain PIN|pin? referenceNumber?", "JoinIPCConferenceResponse"},
    {"StartMyConferenceRequest", "startMyConferenceInput", NsDesktop, false, "referenceNumber?",
     "StartMyConferenceResponse"},
    {"DirectCallRequest", "DirectCallRequest", NsUser, false, "invite|entityID",
     "DirectCallResponse"},
    {"InviteToConferenceRequest", "InviteToConferenceInput", NsUser | NsV1, true,
     "conferenceID invite|entityID", "InviteToConferenceResponse"},
    {"LeaveConferenceRequest", "LeaveConferenceInput", NsV1, false, "conferenceID participantID",
     "LeaveConferenceResponse"},
    {"GetParticipantsRequest", "GetParticipantsRequest", NsV1, false,
     "conferenceID Filter(start limit dir?)", "GetParticipantsResponse"},
    {"CreateRoomRequest", "CreateRoomRequest", NsUser, false, "name extension",
     "CreateRoomResponse"},
    {"DeleteRoomRequest", "DeleteRoomRequest", NsUser, false, "roomID", "DeleteRoomResponse"},
    {"CreateRoomPINRequest", "CreateRoomPINRequest", NsUser, false, "roomID PIN",
     "CreateRoomPINResponse"},
    {"RemoveRoomPINRequest", "RemoveRoomPINRequest", NsUser, false, "roomID",
     "RemoveRoomPINResponse"},
    {"LockRoomRequest", "LockRoomRequest", NsUser, true, "roomID moderatorPIN?",
     "LockRoomResponse"},
    {"UnlockRoomRequest", "UnlockRoomRequest", NsUser, true, "roomID moderatorPIN?",
     "UnlockRoomResponse"},
    {"CreateRoomURLRequest", "CreateRoomURLRequest", NsUser, false, "roomID",
     "CreateRoomURLResponse"},
    {"RemoveRoomURLRequest", "RemoveRoomURLRequest", NsUser, false, "roomID",
     "RemoveRoomURLResponse"},
    {"MuteAudioRequest", "MuteAudioRequest", NsV1, false, "conferenceID participantID",
     "MuteAudioResponse"},
    {"UnmuteAudioRequest", "UnmuteAudioRequest", NsV1, false, "conferenceID participantID",
     "UnmuteAudioResponse"},
    {"StartVideoRequest", "StartVideoRequest", NsV1, false, "conferenceID participantID",
     "StartVideoResponse"},
    {"StopVideoRequest", "StopVideoRequest", NsV1, false, "conferenceID participantID",
     "StopVideoResponse"},
    {"CreateWebcastURLRequest", "CreateWebcastURLRequest", NsV1, false, "roomID",
     "CreateWebcastURLResponse"},
    {"RemoveWebcastURLRequest", "RemoveWebcastURLRequest", NsV1, false, "roomID",
     "RemoveWebcastURLResponse"},
    {"CreateWebcastPINRequest", "CreateWebcastPINRequest", NsV1, false, "roomID PIN",
     "CreateWebcastPINResponse"},
    {"RemoveWebcastPINRequest", "RemoveWebcastPINRequest", NsV1, false, "roomID",
     "RemoveWebcastPINResponse"},
    {"GetWebcastURLRequest", "GetWebcastURLRequest", NsV1, false, "roomID",
     "GetWebcastURLResponse"},
    {"CreateModeratorPINRequest", "CreateModeratorPINRequest", NsV1, false, "roomID PIN",
     "CreateModeratorPINResponse"},
    {"RemoveModeratorPINRequest", "RemoveModeratorPINRequest", NsV1, false, "roomID",
     "RemoveModeratorPINResponse"},
    {"GetModeratorURLWithTokenRequest", "GetModeratorURLWithTokenRequest", NsV1, false, "roomID",
     "GetModeratorURLWithTokenResponse"},
    {"CreateScheduledRoomRequest", "CreateScheduledRoomRequest", NsV1, false, "setPIN",
     "CreateScheduledRoomResponse"},
    {"GetInviteContentRequest", "GetInviteContentRequest", NsV1, false, "roomID?",
     "GetInviteContentResponse"},
    {"GetConferenceIDRequest", "GetConferenceIDRequest", NsV1, false, "",
     "GetConferenceIDResponse"},
    {"RoomAccessOptionsRequest", "GetRoomAccessOptionsRequest", NsV1, false, "roomID?",
     "RoomAccessOptionsResponse"},
    {"StartRecordingRequest", "StartRecordingRequest", NsV1, false,
     "conferenceID recorderPrefix webcast", "StartRecordingResponse"},
    {"StopRecordingRequest", "StopRecordingRequest", NsV1, false,
     "conferenceID recorderID moderatorPIN?", "StopRecordingResponse"},
    {"PauseRecordingRequest", "PauseRecordingRequest", NsV1, false,
     "conferenceID recorderID moderatorPIN?", "PauseRecordingResponse"},
    {"ResumeRecordingRequest", "ResumeRecordingRequest", NsV1, false,
     "conferenceID recorderID moderatorPIN?", "ResumeRecordingResponse"},
    {"GetRecordingProfilesRequest", "GetRecordingProfilesRequest", NsV1, false, "",
     "GetRecordingProfilesResponse"},
    {"RaiseHandRequest", "RaiseHandRequest", NsGuest | NsV1, false, "guestID? username?",
     "RaiseHandResponse"},
    {"UnraiseHandRequest", "UnraiseHandRequest", NsGuest | NsV1, false, "guestID? username?",
     "UnraiseHandResponse"},
    {"disconnectConferenceAllRequest", "disconnectConferenceAllRequest", NsV1, false,
     "conferenceID moderatorPIN?", "disconnectConferenceAllResponse"},
    {"muteAudioServerAllRequest", "muteAudioServerAllRequest", NsV1, false,
     "conferenceID muteState moderatorPIN?", "muteAudioServerAllResponse"},
    {"muteAudioClientAllRequest", "muteAudioClientAllRequest", NsV1, false,
     "conferenceID moderatorPIN?", "muteAudioClientAllResponse"},
    {"muteVideoServerAllRequest", "muteVideoServerAllRequest", NsV1, false,
     "conferenceID muteState moderatorPIN?", "muteVideoServerAllResponse"},
    {"muteVideoClientAllRequest", "muteVideoClientAllRequest", NsV1, false,
     "conferenceID moderatorPIN?", "muteVideoClientAllResponse"},
};
#undef FILTER
#undef APP
// Derived from the array itself, so adding or removing a row needs no second edit. It has to be
// computed where the initialiser is visible, since sizeof needs the complete array type.
const size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// Scans the table for an exact, case-sensitive match of the element's local name without a prefix.
// The result points into the constant table, so it stays valid for the whole run and must not be
// freed; an unknown name gives nullptr, which callers have to test.
const Operation* FindOperation(const std::string& element)
{
    for (const Operation& op : kOperations)
        if (element == op.element)
            return &op;
    return nullptr;
}

// The body is inserted raw because it is finished XML; escaping it would turn its tags into text.
// The XML declaration has to remain the very first characters of the answer. Its line starts with
// "<", so Fill does not mistake it for a conditional line, which needs "?" as its first character.
const char* const kEnvelope = R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<soapenv:Header/>
<soapenv:Body>
{{*body}}</soapenv:Body>
</soapenv:Envelope>
)";

// Binds the prefix ns1 to the answering namespace. The content templates use ns1 without declaring
// it, so they are only well-formed inside this element. The response name fills both the opening
// and the closing tag, which keeps the two in step.
const char* const kResponse = R"(<ns1:{{*response}} xmlns:ns1="{{*ns}}">
{{*content}}</ns1:{{*response}}>
)";

// The fault is not wrapped in kResponse, so its detail element declares ns1 itself. All five
// detail lines hang on the same key and therefore appear or vanish together, leaving no unclosed
// tag. A faultstring stored as empty text still differs from one never stored.
const char* const kFault = R"(<soapenv:Fault>
<faultcode>{{*faultcode}}</faultcode>
?faultstring|<faultstring>{{faultstring}}</faultstring>
?detail|<detail>
?detail|<ns1:{{*detail}} xmlns:ns1="{{*ns}}">
?detail|<ns1:ErrorMessage>{{message}}</ns1:ErrorMessage>
?detail|</ns1:{{*detail}}>
?detail|</detail>
</soapenv:Fault>
)";

// Lines without a condition are sent even when their value is empty, such as displayName,
// extension and description. The opening and closing RoomMode lines share one key, but roomURL,
// roomPIN, webCastURL and moderatorPIN depend only on their own keys. Store those only together
// with RoomMode, otherwise they would land directly under Entity.
const char* const kEntity = R"(<ns1:Entity>
<ns1:entityID>{{entityID}}</ns1:entityID>
?participantID|<ns1:participantID>{{participantID}}</ns1:participantID>
<ns1:EntityType>{{EntityType}}</ns1:EntityType>
?ownerID|<ns1:ownerID>{{ownerID}}</ns1:ownerID>
<ns1:displayName>{{displayName}}</ns1:displayName>
<ns1:extension>{{extension}}</ns1:extension>
?emailAddress|<ns1:emailAddress>{{emailAddress}}</ns1:emailAddress>
?tenant|<ns1:tenant>{{tenant}}</ns1:tenant>
<ns1:description>{{description}}</ns1:description>
?Language|<ns1:Language>{{Language}}</ns1:Language>
?MemberStatus|<ns1:MemberStatus>{{MemberStatus}}</ns1:MemberStatus>
?MemberMode|<ns1:MemberMode>{{MemberMode}}</ns1:MemberMode>
?canCallDirect|<ns1:canCallDirect>{{*canCallDirect}}</ns1:canCallDirect>
?canJoinMeeting|<ns1:canJoinMeeting>{{*canJoinMeeting}}</ns1:canJoinMeeting>
?RoomStatus|<ns1:RoomStatus>{{RoomStatus}}</ns1:RoomStatus>
?RoomMode|<ns1:RoomMode>
?roomURL|<ns1:roomURL>{{roomURL}}</ns1:roomURL>
?RoomMode|<ns1:isLocked>{{*isLocked}}</ns1:isLocked>
?RoomMode|<ns1:hasPIN>{{*hasPIN}}</ns1:hasPIN>
?roomPIN|<ns1:roomPIN>{{roomPIN}}</ns1:roomPIN>
?webCastURL|<ns1:webCastURL>{{webCastURL}}</ns1:webCastURL>
?RoomMode|<ns1:hasWebCastPIN>{{*hasWebCastPIN}}</ns1:hasWebCastPIN>
?RoomMode|<ns1:hasModeratorPIN>{{*hasModeratorPIN}}</ns1:hasModeratorPIN>
?moderatorPIN|<ns1:moderatorPIN>{{moderatorPIN}}</ns1:moderatorPIN>
?RoomMode|</ns1:RoomMode>
?canControl|<ns1:canControl>{{*canControl}}</ns1:canControl>
?audio|<ns1:audio>{{*audio}}</ns1:audio>
?video|<ns1:video>{{*video}}</ns1:video>
?appshare|<ns1:appshare>{{*appshare}}</ns1:appshare>
</ns1:Entity>
)";

namespace
{

// The fallback of ContentTemplate. OK is a placeholder and not fixed text, so a different answer
// text can be sent through the same template.
constexpr const char* kOk = "<ns1:OK>{{OK}}</ns1:OK>\n";

// The pak element has no condition, so an empty key still yields an empty element, while the other
// fields disappear when their key was not stored.
constexpr const char* kLogIn = R"(<ns1:pak>{{pak}}</ns1:pak>
?vmaddress|<ns1:vmaddress>{{vmaddress}}</ns1:vmaddress>
?proxyaddress|<ns1:proxyaddress>{{proxyaddress}}</ns1:proxyaddress>
?loctag|<ns1:loctag>{{loctag}}</ns1:loctag>
?ReverseProxy|<ns1:ReverseProxy>{{ReverseProxy}}</ns1:ReverseProxy>
?ClientIPAddress|<ns1:ClientIPAddress>{{ClientIPAddress}}</ns1:ClientIPAddress>
?pak2|<ns1:pak2>{{pak2}}</ns1:pak2>
)";

// Unlike kLogIn, this also reports the state of the room and the portal. The guest id and the two
// flags are raw, so an overlong fill leaves them usable while it stretches the texts.
constexpr const char* kLogInGuest = R"(<ns1:guestID>{{*guestID}}</ns1:guestID>
<ns1:isLocked>{{*isLocked}}</ns1:isLocked>
<ns1:hasPin>{{*hasPin}}</ns1:hasPin>
?vmaddress|<ns1:vmaddress>{{vmaddress}}</ns1:vmaddress>
?proxyaddress|<ns1:proxyaddress>{{proxyaddress}}</ns1:proxyaddress>
?loctag|<ns1:loctag>{{loctag}}</ns1:loctag>
<ns1:un>{{un}}</ns1:un>
<ns1:pak>{{pak}}</ns1:pak>
<ns1:portal>{{portal}}</ns1:portal>
<ns1:portalVersion>{{portalVersion}}</ns1:portalVersion>
?ReverseProxy|<ns1:ReverseProxy>{{ReverseProxy}}</ns1:ReverseProxy>
?ClientIPAddress|<ns1:ClientIPAddress>{{ClientIPAddress}}</ns1:ClientIPAddress>
?pak2|<ns1:pak2>{{pak2}}</ns1:pak2>
)";

// Serves answers with one entity as well as lists: the value is the already filled kEntity blocks,
// one after another.
constexpr const char* kEntities = "{{*entities}}";
// The total has its own key and is not counted from the entities, so a page of a longer list, or a
// deliberately wrong total, can be expressed.
constexpr const char* kTotalEntities = "<ns1:total>{{*total}}</ns1:total>\n{{*entities}}";

// Pairs a response name with its inner template. The name must equal the last text of the
// Operation row exactly, since a mismatch is not reported but silently falls back to the OK
// answer.
struct ContentRow
{
    const char* response;
    const char* content;
};

// Only responses that carry more than an OK need a row. In the welcome banner the attempts
// placeholder shares a line with the expiry date, so one condition covers the whole multi-line
// list. Repeated parts (entities, features, attempts, options, recorders) are raw placeholders
// whose blocks bring their own line ends.
const ContentRow kContents[] = {
    {"ClientVersionResponse", R"(?CurrentTag|<ns1:CurrentTag>{{CurrentTag}}</ns1:CurrentTag>
?InstallerURI|<ns1:InstallerURI>{{InstallerURI}}</ns1:InstallerURI>
)"},
    {"BrowserAccessKeyResponse",
     "<ns1:BrowserAccessKey>{{BrowserAccessKey}}</ns1:BrowserAccessKey>\n"},
    {"LogInResponse", kLogIn},
    {"LinkEndpointResponse", kEntities},
    {"LogInAsGuestResponse", kLogInGuest},
    {"GetEntityByRoomKeyResponse", kEntities},
    {"MyAccountResponse", kEntities},
    {"CreateRoomResponse", kEntities},
    {"SearchResponse", kTotalEntities},
    {"SearchMyContactsResponse", kTotalEntities},
    {"SearchByEntityIDResponse", kTotalEntities},
    {"GetEntityByEntityIDResponse", kTotalEntities},
    {"GetParticipantsResponse", R"(<ns1:total>{{*total}}</ns1:total>
?recorderID|<ns1:recorderID>{{*recorderID}}</ns1:recorderID>
{{*entities}})"},
    {"GetPortalVersionResponse", "<ns1:portalVersion>{{portalVersion}}</ns1:portalVersion>\n"},
    {"GetUserNameResponse", "<ns1:realUserName>{{realUserName}}</ns1:realUserName>\n"},
    {"GenerateAuthTokenResponse", "<ns1:authToken>{{authToken}}</ns1:authToken>\n"},
    {"PortalPrefixResponse", "<ns1:portalPrefix>{{portalPrefix}}</ns1:portalPrefix>\n"},
    {"GetPortalFeaturesResponse", "{{*features}}"},
    {"getLoginAndWelcomeBannerResponse",
     R"(<ns1:loginBannerText>{{loginBannerText}}</ns1:loginBannerText>
?welcomeBannerText|<ns1:WelcomeBannerContent>
?welcomeBannerText|<ns1:welcomeBannerText>{{welcomeBannerText}}</ns1:welcomeBannerText>
?welcomeBannerText|{{*attempts}}<ns1:welcomeBannerPasswordExpiryDate>{{expiry}}</ns1:welcomeBannerPasswordExpiryDate>
?welcomeBannerText|</ns1:WelcomeBannerContent>
)"},
    {"GetChangePasswordHtmlUrlWithTokenResponse",
     "<ns1:changePasswordHtmlUrlWithToken>{{url}}</ns1:changePasswordHtmlUrlWithToken>\n"},
    {"LogInTypeResponse", R"(?LogInType|<ns1:LogInType>{{LogInType}}</ns1:LogInType>
<ns1:url>{{url}}</ns1:url>
)"},
    {"StartMyConferenceResponse", "<ns1:Status>{{Status}}</ns1:Status>\n"},
    {"GetWebcastURLResponse", R"(?webCastURL|<ns1:webCastURL>{{webCastURL}}</ns1:webCastURL>
<ns1:hasWebCastPIN>{{*hasWebCastPIN}}</ns1:hasWebCastPIN>
)"},
    {"CreateScheduledRoomResponse", R"(<ns1:extension>{{extension}}</ns1:extension>
<ns1:pin>{{pin}}</ns1:pin>
<ns1:inviteContent>{{inviteContent}}</ns1:inviteContent>
<ns1:roomURL>{{roomURL}}</ns1:roomURL>
<ns1:inviteSubject>{{inviteSubject}}</ns1:inviteSubject>
)"},
    {"GetInviteContentResponse", R"(<ns1:content>{{content}}</ns1:content>
?subject|<ns1:subject>{{subject}}</ns1:subject>
)"},
    {"GetConferenceIDResponse",
     "?conferenceID|<ns1:conferenceID>{{conferenceID}}</ns1:conferenceID>\n"},
    {"GetModeratorURLWithTokenResponse", R"(<ns1:moderatorURL>{{moderatorURL}}</ns1:moderatorURL>
<ns1:hasModeratorPIN>{{*hasModeratorPIN}}</ns1:hasModeratorPIN>
)"},
    {"RoomAccessOptionsResponse", "{{*options}}"},
    {"GetRecordingProfilesResponse", "<ns1:total>{{*total}}</ns1:total>\n{{*recorders}}"},
};

} // namespace

// One block per feature; the joined blocks go into the raw features placeholder. The flag is sent
// either way, so a disabled feature is listed with false and not omitted.
const char* const kFeature = R"(<ns1:PortalFeature>
<ns1:feature>{{feature}}</ns1:feature>
<ns1:enable>{{*enable}}</ns1:enable>
</ns1:PortalFeature>
)";

// One block per past sign-in, joined for the raw attempts placeholder of the welcome banner.
const char* const kLoginAttempt = R"(<ns1:LoginAttempt>
<ns1:result>{{result}}</ns1:result>
<ns1:sourceIPAddress>{{sourceIPAddress}}</ns1:sourceIPAddress>
<ns1:attemptTime>{{attemptTime}}</ns1:attemptTime>
</ns1:LoginAttempt>
)";

// One name and value pair, joined for the raw options placeholder.
const char* const kAccessOption = R"(<ns1:RoomAccessOption>
<ns1:accessOption>{{accessOption}}</ns1:accessOption>
<ns1:value>{{value}}</ns1:value>
</ns1:RoomAccessOption>
)";

// One recorder, joined for the raw recorders placeholder; the description element is dropped when
// no description was stored.
const char* const kRecorder = R"(<ns1:recorder>
<ns1:recorderPrefix>{{recorderPrefix}}</ns1:recorderPrefix>
?description|<ns1:description>{{description}}</ns1:description>
</ns1:recorder>
)";

// Looks up the inner template by response name. The returned text is a constant and is never null,
// so it can go straight to Fill.
const char* ContentTemplate(const std::string& response)
{
    for (const ContentRow& row : kContents)
        if (response == row.response)
            return row.content;
    return kOk; // every other answer holds its OK alone
}

// Stores plain text that Fill will escape, so pass it unescaped or it will be escaped twice. A
// second call with the same key replaces both the value and its kind. Returning the object allows
// chained calls.
Values& Values::Text(const std::string& key, const std::string& value)
{
    values_[key] = {false, value};
    return *this;
}

// Skips empty text so that lines conditional on the key are left out. It does not remove a value
// stored earlier under that key.
Values& Values::TextIf(const std::string& key, const std::string& value)
{
    if (!value.empty())
        Text(key, value);
    return *this;
}

// The true mark exempts the value from escaping and from overlong padding, so the caller must
// supply well-formed XML.
Values& Values::Raw(const std::string& key, const std::string& value)
{
    values_[key] = {true, value};
    return *this;
}

// Stored raw so that an overlong answer keeps its numbers parseable.
Values& Values::Number(const std::string& key, long long value)
{
    return Raw(key, std::to_string(value));
}

// False is stored as the text "false" and still sent. To leave a flag's element out, do not call
// this for its key.
Values& Values::Flag(const std::string& key, bool value)
{
    return Raw(key, value ? "true" : "false");
}

// Works line by line: first decides whether a conditional line stays, then replaces its
// placeholders from left to right. An overlong above zero sets the exact length of every non-raw
// text in this template only. Blocks inserted raw keep the length they were filled with, so the
// same overlong has to be given when filling them too.
std::string Values::Fill(const std::string& text, size_t overlong) const
{
    std::string out;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        // The line keeps its newline, so output lines end as in the template; a last line without
        // one runs to the end of the text. Each line has at least one character, which makes the
        // line[0] test valid.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        if (line[0] == '?')
        {
            const size_t bar = line.find('|');
            // A conditional line without a bar is dropped, like one whose key is absent. For
            // "?detail|<detail>" the bar is at 7, so the key is the 6 characters "detail" and the
            // next step erases 8 characters, leaving "<detail>".
            if (bar == std::string::npos || !Has(line.substr(1, bar - 1)))
                continue;
            line.erase(0, bar + 1);
        }
        size_t open;
        while ((open = line.find("{{")) != std::string::npos)
        {
            // Placeholders cannot span lines. With no closing braces the loop stops and the rest
            // of the line is copied as it stands.
            const size_t close = line.find("}}", open);
            if (close == std::string::npos)
                break;
            std::string key = line.substr(open + 2, close - open - 2);
            // Either the star in the template or a value stored through Raw is enough to switch
            // escaping off, so a starred placeholder inserts even a Text value unescaped.
            const bool raw = !key.empty() && key[0] == '*';
            if (raw)
                key.erase(0, 1);
            std::string value;
            // A key that was never stored leaves value empty: the surrounding tags stay, with
            // nothing between them, and overlong does not pad it.
            auto found = values_.find(key);
            if (found != values_.end())
            {
                value = found->second.second;
                if (!raw && !found->second.first)
                {
                    if (overlong > 0)
                    {
                        // Resizing both pads and cuts: with overlong 6, "Room" becomes "Roomxx"
                        // and "Conference" becomes "Confer". It comes before escaping so that the
                        // length counts the decoded text and no entity such as &amp; is cut in
                        // half.
                        value.resize(overlong, 'x');
                    }
                    value = PortalXmlEscape(value);
                }
            }
            // The value goes straight to the output and the consumed part leaves the line, so
            // inserted text is never scanned again. Braces or a leading "?" inside a value stay
            // literal, and the loop always moves forward.
            out += line.substr(0, open) + value;
            line.erase(0, close + 2);
        }
        out += line;
    }
    return out;
}

} // namespace qelpeer::portalsoap
