// The exchange, the fault mappings, the answers' edge cases, the entity
// readers, and the exchanges outside the operation table.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "ZcsoapClientTestSupport.h"

namespace
{

using namespace zcsoaptest;

// Holds a connection record for the user service on a server text without a scheme. module_ is a
// member, so the client is initialized before SetUp builds soap_ and uninitialized only after the
// test body.
class Connection : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppZcsoapConstruct(&soap_, QelMallocAllocatorGet(), "portal.example/services/",
                           "ZeltoPortalUserService", "alice", "secret", "", "", "", "", 1);
    }
    ClientModule module_;
    AppZcsoap_ soap_{};
};

// An unknown name is recorded as a failure and 0 is returned, so the caller carries on with the
// first operation. Mismatches reported after such a failure belong to the wrong operation.
size_t IndexOf(const char* name)
{
    for (size_t i = 0; i < AppZcsoapOperationCountForTesting(); ++i)
        if (std::strcmp(AppZcsoapOperationNameForTesting(i), name) == 0)
            return i;
    ADD_FAILURE() << name;
    return 0;
}

// Runs one operation's answer handling on a status and body given by the test. The operation is
// looked up by its function name, which must match the client's table exactly. The result is the
// operation's own: 0 for success, 2001 for an answer it cannot use, or the HTTP status.
int Answer(AppZcsoap_* soap, const char* op, AppZcsoapRequest_* r, const std::string& body,
           int status = 200)
{
    return AppZcsoapRunAnswerForTesting(IndexOf(op), soap, r, status, body.data(), body.size());
}

// ---------------------------------------------------------------------------
// Where and how a request goes.

TEST_F(Connection, UrlFormsAndControlKeys)
{
    struct Case
    {
        const char* server;
        const char* service;
        const char* password;
        const char* url;
        const char* storedServer;
        std::map<std::string, std::string> keys; // "" value: the key is absent
    };
    // The server text steers the request. Without a scheme it is sent as http and stored as given;
    // https switches Connection to Secure, turns on VerifyPeer and passes the CA file. A server
    // without its final slash gets one, so the service name can simply be appended. A password
    // joins the user in UserPass as alice:secret, an empty one moves both to UserName and
    // Password, and the CAC service adds Cac and the card's name.
    const Case cases[] = {
        {"portal.example/services/",
         "ZeltoPortalUserService",
         "secret",
         "http://portal.example/services/ZeltoPortalUserService",
         "portal.example/services/",
         {{"Connection", "NonSecure"},
          {"UserPass", "alice:secret"},
          {"Certificate", ""},
          {"SoapAction", "MyAccountRequest"},
          {"User-Agent", "ZeltoDesktop"},
          {"Cac", ""}}},
        {"https://portal.example/services",
         "ZeltoPortalUserService",
         "secret",
         "https://portal.example/services/ZeltoPortalUserService",
         "https://portal.example/services/",
         {{"Connection", "Secure"}, {"VerifyPeer", "True"}, {"Certificate", "/ca.pem"}}},
        {"http://portal.example/services/",
         "v1_1/ZeltoPortalUserService",
         "",
         "http://portal.example/services/v1_1/ZeltoPortalUserService",
         "http://portal.example/services/",
         {{"UserPass", "(empty)"}, {"UserName", "alice"}, {"Password", "(empty)"}}},
        {"portal.example/services/",
         "ZeltoPortalCACService",
         "secret",
         "http://portal.example/services/ZeltoPortalCACService",
         "portal.example/services/",
         {{"Cac", "True"}, {"CacCertificate", "card-7"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        // Built inside the loop so that each row starts with empty recordings, and the hook is
        // cleared before the next row installs its own stack.
        RecordingStack stack;
        stack.answer = Reply("MyAccountResponse");
        AppZcsoapSet(&soap_, c.server, c.service, "alice", c.password);
        // The CA file and the card are set for all rows, also for those that must not send them.
        // The first row expects neither Certificate nor Cac, so it is the scheme and the service
        // that decide, not the setting alone.
        AppZcsoapSetCaCertsFile(&soap_, "/ca.pem");
        AppZcsoapSetCacCertificate(&soap_, "card-7");
        Record r;
        EXPECT_EQ(0, AppZcsoapMyAccountRequest(&soap_, r.get()));
        EXPECT_EQ(c.url, stack.url);
        EXPECT_STREQ(c.storedServer, soap_.serverUrl);
        for (const auto& [key, value] : c.keys)
        {
            // An absent key is checked with count, because operator[] would add the key it looks
            // for. The marker (empty) stands for an expected empty string, which the table cannot
            // write as a plain empty value since that means absent.
            if (value.empty())
            {
                EXPECT_EQ(0u, stack.props.count(key)) << key;
            }
            else
            {
                EXPECT_EQ(value == "(empty)" ? "" : value, stack.props[key]) << key;
            }
        }
    }
    // The proxy keys, with its credentials as one pair.
    RecordingStack stack;
    stack.answer = Reply("MyAccountResponse");
    // soap_ still has the last row's server and service here; only the proxy is new. Its user pu
    // and password pp are expected joined by a colon.
    AppZcsoapSetProxy(&soap_, "proxy.example", "3128", "pu", "pp");
    Record r;
    AppZcsoapMyAccountRequest(&soap_, r.get());
    EXPECT_EQ("proxy.example", stack.props["WebProxyAddress"]);
    EXPECT_EQ("3128", stack.props["WebProxyPort"]);
    EXPECT_EQ("pu:pp", stack.props["WebProxyAuthInfo"]);
}

TEST_F(Connection, SettersKeepTheirFieldsTerminated)
{
    // 600 characters are longer than these fields. The server keeps 256 of them and the user 127,
    // the WSDL version keeps its first seven characters, and a null password replaces the old one
    // with an empty string.
    const std::string longText(600, 'x');
    AppZcsoapSet(&soap_, longText.c_str(), longText.c_str(), longText.c_str(), nullptr);
    AppZcsoapSetWsdlVersion(&soap_, "v1_1_very_long");
    AppZcsoapSetPortalVersion(&soap_, nullptr);
    EXPECT_EQ(256u, std::strlen(soap_.serverUrl));
    EXPECT_EQ(127u, std::strlen(soap_.user));
    EXPECT_STREQ("", soap_.password);
    EXPECT_STREQ("v1_1_ve", soap_.wsdlVersion);
    EXPECT_STREQ("", soap_.portalVersion);
}

// Only the three operations that may be redirected keep the target.
TEST(ZcsoapRedirect, OnlyRedirectableOperationsStoreTheTarget)
{
    ClientModule module;
    qelpeer::PortalPeer peer;
    ASSERT_TRUE(peer.ok());
    qelpeer::PortalReply reply;
    reply.status = 302;
    reply.location = "https://elsewhere.example/services/";
    // One scripted reply serves all the calls below, as they go to the same service path.
    peer.Script("/services/ZeltoPortalUserService", reply);
    AppZcsoap_ soap;
    AppZcsoapConstruct(&soap, QelMallocAllocatorGet(), (peer.BaseUrl() + "/services/").c_str(),
                       "ZeltoPortalUserService", "alice", "secret", "", "", "", "", 1);
    // Each entry pairs a call with whether it keeps the reply's location. The account request is
    // the counterexample: it gets the same 302, but its redirectUrl has to stay empty.
    const std::pair<std::function<int(AppZcsoapRequest_*)>, bool> ops[] = {
        {[&](AppZcsoapRequest_* r) { return AppZcsoapLogIn(&soap, r, 1); }, true},
        {[&](AppZcsoapRequest_* r)
         { return AppZcsoapGetPortalVersionRequest(&soap, r, "ZeltoPortalUserService"); },
         true},
        {[&](AppZcsoapRequest_* r) { return AppZcsoapLoginTypeRequest(&soap, r); }, true},
        {[&](AppZcsoapRequest_* r) { return AppZcsoapMyAccountRequest(&soap, r); }, false},
    };
    for (const auto& [op, keeps] : ops)
    {
        // A fresh record per call, so a target stored by one operation cannot be mistaken for the
        // next one's. The HTTP status is both returned and stored, together with a pluginStatus of
        // 65535.
        Record r;
        EXPECT_EQ(302, op(r.get()));
        EXPECT_EQ(302, r->httpStatus);
        EXPECT_EQ(65535, r->pluginStatus);
        EXPECT_STREQ(keeps ? reply.location.c_str() : "", r->redirectUrl);
    }
}

// ---------------------------------------------------------------------------
// Faults.

TEST(ZcsoapFaults, FaultStringTableAndFirstMatch)
{
    ClientModule module;
    // Texts are matched as case-sensitive substrings. All Ports in use is found with more words
    // behind it, and the EPR text gives 1013 and not 500 because its operation starts with a small
    // letter. When two entries occur in one text, the table's order decides and not the position
    // in the text, so WrongPinFault wins although ConferenceLockedFault stands before it.
    const std::pair<const char*, AppZcsoapResultCode_> cases[] = {
        {"WrongPinFault", 1004},
        {"Wrong PIN", 1004},
        {"ConferenceLockedFault", 1005},
        {"GeneralFault", 1007},
        {"Operation not found", 500},
        {"InvalidArgumentFault", 1008},
        {"Extension is invalid", 1024},
        {"Status of invited member is not Online", 1009},
        {"You are not an owner of room", 1010},
        {"Unexpected subelement", 1012},
        {"RoomDisabledFault", 1006},
        {"The endpoint reference (EPR) for the operation not found", 1013},
        {"Failed to place Direct Call", 1014},
        {"UserNotFoundFaultException", 1011},
        {"User not found", 1011},
        {"Federation not allowed for this tenant", 1015},
        {"All Lines in use", 1016},
        {"All Ports in use, please try later", 1016},
        {"EndpointNotBoundFault", 1019},
        {"Endpoint not bound to the user requesting the operation", 1019},
        {"Room is full", 1021},
        {"invalid.room", 1026},
        {"invalid room", 1026},
        {"Invalid room", 1026},
        {"x ConferenceLockedFault y WrongPinFault", 1004}, // the first row wins
        {"wrong pin", 1001},                               // case matters: unchanged
        {"", 1001},
    };
    for (const auto& [text, code] : cases)
    {
        // The function leaves the caller's code alone when nothing matches, so the start value
        // 1001 is also the expected result of the last two rows.
        AppZcsoapResultCode_ result = 1001;
        GetResultFromFaultString(text, &result);
        EXPECT_EQ(code, result) << text;
    }
}

TEST(ZcsoapFaults, DetailMapping)
{
    ClientModule module;
    struct Case
    {
        const char* name;
        std::string body;
        int returned;
        AppZcsoapError_ errorClass;
        AppZcsoapResultCode_ code;
    };
    // The numbers are the return value, the error class and the result code. The detail element
    // picks the class and a default code; for InvalidArgumentFault and GeneralFault the fault
    // string may replace that code, so Room is full turns 1007 into 1021 while the class stays 3.
    // WrongPINFault keeps 1004 whatever the string says. With an empty detail only the string is
    // tried: the return is 3 on a match and 13 without a string, and the class is 0.
    const Case cases[] = {
        {"WrongPINFault ignores the string",
         Fault("Extension is invalid",
               "<WrongPINFault><ErrorMessage>x</ErrorMessage></WrongPINFault>"),
         0, 6, 1004},
        {"WrongPinFault", Fault("", "<WrongPinFault/>"), 0, 6, 1004},
        {"InvalidArgumentFault refined", Fault("Extension is invalid", "<InvalidArgumentFault/>"),
         0, 1, 1024},
        {"InvalidArgumentFault alone", Fault("", "<InvalidArgumentFault/>"), 0, 1, 1008},
        {"GeneralFault without string", Fault("", "<GeneralFault/>"), 10, 3, 1007},
        {"GeneralFault refined", Fault("Room is full", "<GeneralFault/>"), 0, 3, 1021},
        {"ConferenceLockedFault", Fault("", "<ConferenceLockedFault/>"), 0, 4, 1005},
        {"ResourceNotAvailableFault", Fault("", "<ResourceNotAvailableFault/>"), 0, 7, 1017},
        {"AccessRestrictedFault", Fault("", "<AccessRestrictedFault/>"), 0, 8, 1018},
        {"EndpointNotBoundFault", Fault("", "<EndpointNotBoundFault/>"), 0, 9, 1019},
        {"RoomIsFullFault", Fault("", "<RoomIsFullFault/>"), 0, 10, 1021},
        {"PrefixNotConfiguredFault", Fault("", "<PrefixNotConfiguredFault/>"), 0, 11, 1022},
        {"ControlMeetingFault", Fault("", "<ControlMeetingFault/>"), 0, 12, 1023},
        {"no detail, a string", Fault("Invalid room", ""), 3, 0, 1026},
        {"no detail, no string", Fault("", ""), 13, 0, 1001},
        {"not a Fault", Reply("MyAccountResponse"), 2, 0, 1001},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelString text;
        QelStringConstructCStr(&text, c.body.c_str(), QelMallocAllocatorGet());
        ZcsoapResponseBody* body = nullptr;
        ASSERT_TRUE(ParseResponse(&text, &body, QelMallocAllocatorGet()));
        // These start values are expected by no row, so a pass shows that both outputs were
        // written.
        AppZcsoapResultCode_ code = 0;
        AppZcsoapError_ errorClass = -1;
        EXPECT_EQ(c.returned, GetResultOrFault(body, &code, &errorClass));
        EXPECT_EQ(c.errorClass, errorClass);
        EXPECT_EQ(c.code, code);
        // The parsed body belongs to the caller, who has to destroy it as well as the text it was
        // parsed from.
        ZcsoapResponseBodyDestroy(body);
        QelStringDestruct(&text);
    }
    // A null body is accepted: the call returns 1 and still writes the default code 1001 over the
    // 0.
    AppZcsoapResultCode_ code = 0;
    AppZcsoapError_ errorClass = -1;
    EXPECT_EQ(1, GetResultOrFault(nullptr, &code, &errorClass));
    EXPECT_EQ(1001, code);
}

// An HTTP error status maps the answer's Fault in the operation's style.
TEST_F(Connection, HttpErrorsMapTheFaultByTheOperationsStyle)
{
    struct Case
    {
        const char* op;
        std::string body;
        int status;
        int returned;
        AppZcsoapResultCode_ code;
        AppZcsoapError_ errorClass;
        int32_t plugin;
        int32_t http;
    };
    const std::string wrongPin = Fault("Wrong PIN", "<WrongPINFault/>");
    // After the status sent come the return value, result code, error class, plug-in status and
    // HTTP status. The same wrong PIN fault becomes 1004 with class 6 for the join and the guest
    // login, but leaves 1001 and 0 for StartMyConference and LogIn. A body that is not XML loses
    // only the mapping, and the 500 is still returned. StopRecording does not look at the 500: it
    // fails on the body with 2001 and stores 200.
    const Case cases[] = {
        {"AppZcsoapJoinConference", wrongPin, 500, 500, 1004, 6, 65535, 500},
        {"AppZcsoapLockRoomRequest", Fault("Room is full", ""), 500, 500, 1021, 0, 65535, 500},
        {"AppZcsoapLockRoomRequest", "not xml", 500, 500, 1001, 0, 65535, 500},
        {"AppZcsoapStartMyConference", wrongPin, 500, 500, 1001, 0, 65535, 500},
        {"AppZcsoapLogInGuest", wrongPin, 403, 403, 1004, 6, 65535, 403},
        {"AppZcsoapLogIn", wrongPin, 500, 500, 1001, 0, 65535, 500}, // no result code
        // unchecked: the status is not consulted
        {"AppZcsoapStopRecordingRequest", wrongPin, 500, 2001, 1001, 0, 0, 200},
        {"AppZcsoapStopRecordingRequest", "", 200, 2001, 1001, 0, 0, 200},
        {"AppZcsoapLockRoomRequest", Envelope("LockRoomResponse", "<ns1:OK>FAIL</ns1:OK>"), 200,
         2001, 1001, 0, 0, 200},
        {"AppZcsoapLockRoomRequest", Reply("MyAccountResponse"), 200, 2001, 1001, 0, 0, 200},
        {"AppZcsoapStartMyConference",
         Envelope("StartMyConferenceResponse", "<ns1:Status></ns1:Status>"), 200, 2001, 1001, 0, 0,
         200},
        {"AppZcsoapGetWebcastUrlRequest",
         Envelope("GetWebcastURLResponse", "<ns1:hasWebCastPIN>true</ns1:hasWebCastPIN>"), 200,
         2001, 1001, 0, 0, 200},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status));
        Record r;
        EXPECT_EQ(c.returned, Answer(&soap_, c.op, r.get(), c.body, c.status));
        // With status 200 a failure comes from the content alone. A wrong OK text, another
        // operation's element, an empty Status or a PIN flag without a URL each give 2001, and the
        // result code stays at the 1001 the record began with.
        EXPECT_EQ(c.code, r->resultCode);
        EXPECT_EQ(c.errorClass, r->errorClass);
        EXPECT_EQ(c.plugin, r->pluginStatus);
        EXPECT_EQ(c.http, r->httpStatus);
    }
}

// The texts the portal client logs are its own, including the names of
// answers it looked for; an HTTP 500 logs what was sent and what came back.
TEST_F(Connection, LogTexts)
{
    // Created before the first exchange so that its messages are collected too. Only the error
    // level is asked for.
    qeltest::LogCapture log("AppZcsoapClient", {QEL_LOG_LEVEL_ERROR});
    {
        // The block removes the recording stack once the HTTP 500 has been logged. FAULT-BODY is
        // not XML, only a marker that is easy to find in the log.
        RecordingStack stack;
        stack.status = 500;
        stack.answer = "FAULT-BODY";
        Record r;
        EXPECT_EQ(500, AppZcsoapMyAccountRequest(&soap_, r.get()));
    }
    // The texts are compared letter for letter, including doubled or odd name parts, so they must
    // stay as the client writes them. Some name another operation: dropping a participant looks
    // for a LeaveConference answer, and LectureUnraiseHand looks for an UnraiseHand one.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"AppZcsoapJoinIpcConference",
         {"ZcsoapResponsesGetJoinIpcConferenceResponse() returned error!",
          "ParseJoinIpcConferenceResponse() returned error!"}},
        {"AppZcsoapDropParticipantRequest",
         {"ZcsoapResponsesGetLeaveConferenceResponse() returned error!",
          "ParseLeaveConferenceResponse() returned error!"}},
        {"AppZcsoapGetRoomAccessOptionsRequest",
         {"ZcsoapResponsesGetGetRoomAccessOptionsResponse() returned error!"}},
        {"AppZcsoapLoginTypeRequest", {"ParseGetLoginTypeResponse() returned error!"}},
        {"AppZcsoapLinkEndpoint", {"ZcsoapResponsesLinkEndpointResponse() returned error!"}},
        {"AppZcsoapLectureUnraiseHand",
         {"ZcsoapResponsespSoapUnraiseHandResponse() returned error!",
          "ParseUnraiseHandResponse() returned error!"}},
    };
    for (const auto& [op, texts] : cases)
    {
        Record r;
        // SearchResponse answers a different operation, so each of these fails while looking for
        // its own element, and that failure produces the messages.
        EXPECT_EQ(2001, Answer(&soap_, op, r.get(), Reply("SearchResponse")));
    }
    AppZcsoapResultCode_ code = 1001;
    GetResultFromFaultString("zzz", &code);
    // Read only after the last call that logs. The checks search one joined text, so the order of
    // the messages does not matter.
    const std::string joined = log.Joined();
    EXPECT_NE(std::string::npos, joined.find("on request: <?xml")) << joined;
    EXPECT_NE(std::string::npos, joined.find("<user:MyAccountRequest>")) << joined;
    EXPECT_NE(std::string::npos, joined.find("server returned: FAULT-BODY ")) << joined;
    EXPECT_NE(std::string::npos, joined.find("DoSoapRequest() returned HTTP code 500 !")) << joined;
    for (const auto& [op, texts] : cases)
        for (const std::string& text : texts)
            EXPECT_NE(std::string::npos, joined.find(text)) << text;
    EXPECT_NE(std::string::npos, joined.find("Cannot parse fault string 'zzz' !!")) << joined;
}

TEST(ZcsoapEnvelope, WsdlVersionStep)
{
    const char user[] =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:user=\"http://p.example/user\">";
    const char cac[] =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:cac=\"http://w.example/cac\">";
    char out[512];
    // The version goes in behind the service namespace, before the closing quote, so a namespace
    // ending in user then ends in user/v1_1. An empty or a null version copies the line unchanged.
    UpdateSoapEnvelopeWsdlVersion("v1_1", user, out);
    EXPECT_STREQ("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "xmlns:user=\"http://p.example/user/v1_1\">",
                 out);
    UpdateSoapEnvelopeWsdlVersion("", cac, out);
    EXPECT_STREQ(cac, out);
    UpdateSoapEnvelopeWsdlVersion(nullptr, user, out);
    EXPECT_STREQ(user, out);
    // The output buffer has 512 characters, so a line of 700 has to come out as 511 and a
    // terminator.
    const std::string longLine(700, 'x');
    UpdateSoapEnvelopeWsdlVersion("v1_1", longLine.c_str(), out);
    EXPECT_EQ(511u, std::strlen(out));
}

TEST(ZcsoapClientTypes, LettersAndError)
{
    // The position in this list is the client type, so the order matters: type 0 is M and type 10
    // is I, the letter the client version test expects. One step past either end gives the text
    // ERROR! instead of a null pointer.
    const char* letters[] = {"M", "V", "W", "R", "L", "S", "U", "T", "X", "A", "I"};
    for (int i = 0; i < 11; ++i)
        EXPECT_STREQ(letters[i], ClientTypeEnumToCStr(i));
    EXPECT_STREQ("ERROR!", ClientTypeEnumToCStr(11));
    EXPECT_STREQ("ERROR!", ClientTypeEnumToCStr(-1));
}

// ---------------------------------------------------------------------------
// Answers from the portal.

std::string Entities(int n, const std::string& name = "N")
{
    // The ids run from 0 to n-1 and the name is shared, so a test can easily ask for more entities
    // than a record holds.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += Entity(std::to_string(i), name);
    return text;
}

TEST_F(Connection, PagesCountOnlyWhatTheAnswerHolds)
{
    struct Case
    {
        const char* op;
        const char* element;
        int32_t limit;
        std::string content;
        int32_t total;
        int32_t count;
    };
    const std::string longName(1000, 'n');
    // total is stored as the portal sent it, while entityCount is the number really read, held
    // down by the total, by the entities present and by 32 slots. A total of 1000000000 with three
    // entities counts 3, 40 entities count 32, and a total of 0 or -5 counts 0 even with two
    // entities in the answer. A limit of 0 does not stop the single-entity lookup from reading its
    // one entity.
    const Case cases[] = {
        {"AppZcsoapSearchRequest", "SearchResponse", 50, "<ns1:total>7</ns1:total>" + Entities(7),
         7, 7},
        {"AppZcsoapSearchRequest", "SearchResponse", 50, "<ns1:total>0</ns1:total>", 0, 0},
        {"AppZcsoapSearchRequest", "SearchResponse", 50, "<ns1:total>0</ns1:total>" + Entities(2),
         0, 0},
        {"AppZcsoapSearchMyContactsRequest", "SearchMyContactsResponse", 50,
         "<ns1:total>1000000000</ns1:total>" + Entities(3, longName), 1000000000, 3},
        {"AppZcsoapSearchByEntityIdRequest", "SearchByEntityIDResponse", 50,
         "<ns1:total>40</ns1:total>" + Entities(40), 40, 32},
        {"AppZcsoapSearchRequest", "SearchResponse", 50, "<ns1:total>-5</ns1:total>" + Entities(2),
         -5, 0},
        {"AppZcsoapGetEntityByEntityIdRequest", "GetEntityByEntityIDResponse", 0,
         "<ns1:total>1000000000</ns1:total>" + Entities(1), 1000000000, 1},
        {"AppZcsoapGetParticipantsRequest", "GetParticipantsResponse", 10,
         "<ns1:total>40</ns1:total><ns1:recorderID>3</ns1:recorderID>" + Entities(10), 40, 10},
        {"AppZcsoapGetParticipantsRequest", "GetParticipantsResponse", 10,
         "<ns1:total>0</ns1:total>", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.op) + " total " + std::to_string(c.total));
        Record r;
        // The limit belongs to the request side of the record, so it has to be in place before the
        // answer is handled.
        r->limit = c.limit;
        EXPECT_EQ(0, Answer(&soap_, c.op, r.get(), Envelope(c.element, c.content)));
        EXPECT_EQ(1000, r->resultCode);
        EXPECT_EQ(c.total, r->total);
        EXPECT_EQ(c.count, r->entityCount);
        // Only the row with the 1000-character names has a count of 3. Its last entity is checked,
        // which shows the cut to 127 characters and that the long names before it did not spill
        // into this one.
        if (c.count == 3)
        {
            EXPECT_EQ(std::string(127, 'n'), r->entities[2].displayName);
        }
    }
}

TEST_F(Connection, ListsStopAtTheirRecordsSize)
{
    std::string features;
    // The first sixteen names stand in the order of their feature codes 1 to 16, which the loop
    // below compares, so they must not be reordered. The four Guest entries behind them are the
    // surplus that has to be dropped. ScheduledRoom2 is 1 and ScheduledRoom is 16, so a comparison
    // by prefix would mix them up.
    const char* names[] = {"ScheduledRoom2",
                           "Guest",
                           "IPCoutbound",
                           "IPCinbound",
                           "ModeratorURL",
                           "TlsTunneling",
                           "LoginBanner",
                           "WelcomeBanner",
                           "EndpointPrivateChat",
                           "EndpointPublicChat",
                           "CDR2_1",
                           "EndpointDetails",
                           "16TILES",
                           "HTMLChangePswd",
                           "RouterParticipantInformation",
                           "ScheduledRoom",
                           "Guest",
                           "Guest",
                           "Guest",
                           "Guest"};
    for (const char* name : names)
        features += std::string("<ns1:PortalFeature><ns1:feature>") + name +
                    "</ns1:feature><ns1:enable>true</ns1:enable></ns1:PortalFeature>";
    Record r;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapGetPortalFeaturesRequest", r.get(),
                        Envelope("GetPortalFeaturesResponse", features)));
    // Fatal on a mismatch, because the loop reads sixteen entries and would otherwise report stale
    // ones.
    ASSERT_EQ(16, r->featureCount);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(i + 1, r->features[i].feature) << i;
        EXPECT_EQ(1, r->features[i].enable);
    }

    std::string options;
    // The kinds repeat every five options, so entries 0 to 4 cover each of them once: PIN gives 3,
    // roomURL 1, dial-in-Number 4 and the unknown word 5. Twenty options exceed the sixteen kept,
    // and their 200-character values are cut to 127.
    const char* kinds[] = {"PIN", "roomURL", "extension", "dial-in-Number", "other"};
    for (int i = 0; i < 20; ++i)
        options += std::string("<ns1:RoomAccessOption><ns1:accessOption>") + kinds[i % 5] +
                   "</ns1:accessOption><ns1:value>" + std::string(200, 'v') +
                   "</ns1:value></ns1:RoomAccessOption>";
    Record o;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapGetRoomAccessOptionsRequest", o.get(),
                        Envelope("RoomAccessOptionsResponse", options)));
    ASSERT_EQ(16, o->accessOptionCount);
    EXPECT_EQ(3, o->accessOptions[0].code);
    EXPECT_EQ(1, o->accessOptions[1].code);
    EXPECT_EQ(4, o->accessOptions[3].code);
    EXPECT_EQ(5, o->accessOptions[4].code);
    EXPECT_EQ(127u, std::strlen(o->accessOptions[0].text));

    std::string recorders;
    // The announced total is far above the twenty recorders present, and those are more than the
    // sixteen slots. The prefix in the last slot is checked to show that it too was cut, from 100
    // to 63 characters.
    for (int i = 0; i < 20; ++i)
        recorders += "<ns1:recorder><ns1:recorderPrefix>" + std::string(100, 'p') +
                     "</ns1:recorderPrefix><ns1:description>d</ns1:description></ns1:recorder>";
    Record p;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapGetRecordingProfilesRequest", p.get(),
                        Envelope("GetRecordingProfilesResponse",
                                 "<ns1:total>1000000000</ns1:total>" + recorders)));
    EXPECT_EQ(16, p->recorderCount);
    EXPECT_EQ(63u, std::strlen(p->recorders[15].recorderPrefix));
}

TEST_F(Connection, LoginAnswers)
{
    struct Case
    {
        const char* name;
        std::string content;
        int returned;
        int32_t proxyKind;
    };
    // Either key is enough for a login, and an empty pak element counts as no key, so the fourth
    // row fails with 2001 although it has a vmaddress. proxyKind is 1 for proxyaddress alone, 2
    // when ReverseProxy comes with it and 0 with neither.
    const Case cases[] = {
        {"both keys",
         "<ns1:pak>k1</ns1:pak><ns1:vmaddress>vm</ns1:vmaddress><ns1:pak2>k2</ns1:pak2>", 0, 0},
        {"first key only", "<ns1:pak>k1</ns1:pak><ns1:pak2></ns1:pak2>", 0, 0},
        {"second key only", "<ns1:pak2>k2</ns1:pak2>", 0, 0},
        {"no keys", "<ns1:pak></ns1:pak><ns1:vmaddress>vm</ns1:vmaddress>", 2001, 0},
        {"both proxies",
         "<ns1:pak>k1</ns1:pak><ns1:proxyaddress>zp</ns1:proxyaddress><ns1:ReverseProxy>rp</"
         "ns1:ReverseProxy>",
         0, 2},
        {"zelto proxy", "<ns1:pak>k1</ns1:pak><ns1:proxyaddress>zp</ns1:proxyaddress>", 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Record r;
        EXPECT_EQ(c.returned,
                  Answer(&soap_, "AppZcsoapLogIn", r.get(), Envelope("LogInResponse", c.content)));
        EXPECT_EQ(c.proxyKind, r->proxyKind);
        // The guest login gets the same content under its own answer element and must return the
        // same value as the normal login.
        Record g;
        EXPECT_EQ(c.returned, Answer(&soap_, "AppZcsoapLogInGuest", g.get(),
                                     Envelope("LogInAsGuestResponse", c.content)));
        EXPECT_EQ(1001, g->resultCode); // written only on an HTTP error
    }
    // Every text of a login answer is cut to its field.
    Record r;
    // 400 characters exceed each text field checked below. The limits differ, from 39 for locTag
    // and un to 258 for vmaddress. The pak has to be in the answer, as a login without a key
    // returns 2001.
    const std::string big(400, 'z');
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapLogInGuest", r.get(),
                        Envelope("LogInAsGuestResponse",
                                 "<ns1:guestID>77</ns1:guestID><ns1:isLocked>true</ns1:isLocked>"
                                 "<ns1:hasPin>true</ns1:hasPin><ns1:vmaddress>" +
                                     big + "</ns1:vmaddress><ns1:loctag>" + big +
                                     "</ns1:loctag><ns1:un>" + big + "</ns1:un><ns1:pak>" + big +
                                     "</ns1:pak><ns1:ClientIPAddress>" + big +
                                     "</ns1:ClientIPAddress>")));
    EXPECT_EQ(77u, r->guestIDOut);
    EXPECT_EQ(1, r->isLocked);
    EXPECT_EQ(1, r->hasPin);
    EXPECT_EQ(258u, std::strlen(r->vmaddress));
    EXPECT_EQ(39u, std::strlen(r->locTag));
    EXPECT_EQ(39u, std::strlen(r->un));
    EXPECT_EQ(256u, std::strlen(r->pak));
    EXPECT_EQ(47u, std::strlen(r->clientIPAddress));
}

TEST_F(Connection, SmallAnswers)
{
    // Sign-in types, also without the element.
    const std::pair<const char*, int32_t> types[] = {
        {"CAC", 4},    {"SAML_BROWSER", 3}, {"FACEBOOK_OAUTH2_CLIENT", 2},
        {"PORTAL", 1}, {"SOMETHING", 1},    {nullptr, 1}};
    for (const auto& [text, code] : types)
    {
        Record r;
        const std::string type =
            text != nullptr ? std::string("<ns1:LogInType>") + text + "</ns1:LogInType>" : "";
        Answer(&soap_, "AppZcsoapLoginTypeRequest", r.get(),
               Envelope("LogInTypeResponse", type + "<ns1:url>u</ns1:url>"));
        EXPECT_EQ(code, r->loginTypeOut) << (text != nullptr ? text : "(missing)");
    }
    // The join's OK is not examined.
    for (const char* content : {"<ns1:OK>NOPE</ns1:OK>", ""})
    {
        // A join whose OK says something else, or is missing, still returns 0 and sets 1000. The
        // room lock differs: there an OK of FAIL gives 2001.
        Record r;
        EXPECT_EQ(0, Answer(&soap_, "AppZcsoapJoinConference", r.get(),
                            Envelope("JoinConferenceResponse", content)));
        EXPECT_EQ(1000, r->resultCode);
    }
    // The ok flag.
    Record flag;
    // A marker the operation has no reason to write. It survives, so this operation reports
    // through okFlag and leaves resultCode alone. An OK of NO still returns 0, which means a
    // caller has to look at the flag as well.
    flag->resultCode = 1234;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapLinkEndpointGuest", flag.get(),
                        Envelope("LinkEndpointToGuestResponse", "<ns1:OK>NO</ns1:OK>")));
    EXPECT_EQ(0, flag->okFlag);
    EXPECT_EQ(1234, flag->resultCode);
    // The portal version also goes into the connection record.
    Record v;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapGetPortalVersionRequest", v.get(),
                        Envelope("GetPortalVersionResponse", "<ns1:portalVersion>" +
                                                                 std::string(400, '3') +
                                                                 "</ns1:portalVersion>")));
    // 400 characters are cut to 255 in the request record, and the connection record must hold the
    // very same cut text.
    EXPECT_EQ(255u, std::strlen(v->portalVersion));
    EXPECT_STREQ(v->portalVersion, soap_.portalVersion);
    // The scheduled room's texts.
    Record s;
    EXPECT_EQ(0,
              Answer(&soap_, "AppZcsoapCreateScheduledRoomRequest", s.get(),
                     Envelope("CreateScheduledRoomResponse",
                              "<ns1:extension>" + std::string(40, '4') +
                                  "</ns1:extension><ns1:pin>123456</ns1:pin><ns1:inviteContent>" +
                                  std::string(3000, 'c') +
                                  "</ns1:inviteContent><ns1:roomURL>r</ns1:roomURL>")));
    // Each text has its own limit: 40 digits become 16, the PIN 123456 becomes 1234 and 3000
    // characters of invitation become 1499. The answer has no subject, which leaves that field
    // empty and does not fail the call.
    EXPECT_EQ(16u, std::strlen(s->scheduledExtension));
    EXPECT_STREQ("1234", s->scheduledPin);
    EXPECT_EQ(1499u, std::strlen(s->inviteContent));
    EXPECT_STREQ("", s->inviteSubject);
    // The webcast URL is kept as a string the record's owner destructs.
    Record w;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapGetWebcastUrlRequest", w.get(),
                        Reply("GetWebcastURLResponse")));
    // Fatal on a mismatch, so the string is read only when the flag says that the answer had a
    // URL.
    ASSERT_EQ(1, w->hasWebCastURL);
    EXPECT_STREQ("https://portal.example.org/webcast.html?key=Wc81",
                 QelStringGetCStr(&w->webCastURL));
}

// ---------------------------------------------------------------------------
// Entities.

TEST_F(Connection, EntityReaders)
{
    struct Case
    {
        const char* name;
        std::string extra;
        // Each row brings its own check, so it looks only at the fields its extra markup concerns.
        std::function<void(const AppZcsoapAccountData_&)> check;
    };
    const Case cases[] = {
        {"absent permissions count as granted", "",
         [](const AppZcsoapAccountData_& a)
         {
             // None of these elements is in the entity. The permissions then read as 1, while
             // isInMyContacts reads as 0, so a missing element does not mean the same for all
             // flags.
             EXPECT_EQ(1, a.canControl);
             EXPECT_EQ(1, a.audio);
             EXPECT_EQ(1, a.video);
             EXPECT_EQ(1, a.appshare);
             EXPECT_EQ(1, a.canCallDirect);
             EXPECT_EQ(0, a.isInMyContacts);
         }},
        {"audio false", "<ns1:audio>false</ns1:audio>",
         [](const AppZcsoapAccountData_& a)
         {
             // An explicit false takes away this one permission and leaves video at its default.
             EXPECT_EQ(0, a.audio);
             EXPECT_EQ(1, a.video);
         }},
        {"hasPin without hasPIN",
         "<ns1:RoomMode><ns1:isLocked>false</ns1:isLocked><ns1:hasPin>true</ns1:hasPin></"
         "ns1:RoomMode>",
         [](const AppZcsoapAccountData_& a) { EXPECT_EQ(1, a.hasPin); }},
        {"hasPIN looked at first",
         "<ns1:RoomMode><ns1:isLocked>true</ns1:isLocked><ns1:hasPIN>false</ns1:hasPIN><ns1:hasPin>"
         "true</ns1:hasPin><ns1:roomPIN>" +
             std::string(40, '9') + "</ns1:roomPIN></ns1:RoomMode>",
         [](const AppZcsoapAccountData_& a)
         {
             // hasPIN is present and false, so the true in hasPin is not used; the row before
             // shows hasPin serving when hasPIN is missing. The 40-digit PIN is cut to 16.
             EXPECT_EQ(0, a.hasPin);
             EXPECT_EQ(1, a.isLocked);
             EXPECT_EQ(16u, std::strlen(a.roomPIN));
         }},
        {"status and mode words",
         "<ns1:MemberStatus>Away</ns1:MemberStatus><ns1:MemberMode>Busy</ns1:MemberMode>"
         "<ns1:RoomStatus>Full</ns1:RoomStatus>",
         [](const AppZcsoapAccountData_& a)
         {
             // The words become numbers element by element: Away is 2 as a member status, Busy is
             // 1 as a mode and Full is 2 as a room status.
             EXPECT_EQ(2, a.memberStatus);
             EXPECT_EQ(1, a.memberMode);
             EXPECT_EQ(2, a.roomStatus);
         }},
        {"ringing, away",
         "<ns1:MemberStatus>RingNoAnswer</ns1:MemberStatus><ns1:MemberMode>Away</ns1:MemberMode>",
         [](const AppZcsoapAccountData_& a)
         {
             EXPECT_EQ(8, a.memberStatus);
             EXPECT_EQ(2, a.memberMode);
         }},
        {"long texts",
         "<ns1:Language>english</ns1:Language><ns1:RoomMode><ns1:roomURL>" + std::string(300, 'u') +
             "</ns1:roomURL><ns1:isLocked>false</ns1:isLocked></ns1:RoomMode>",
         [](const AppZcsoapAccountData_& a)
         {
             // Only five characters of english are kept, so code that compares languages has to
             // expect the short form.
             EXPECT_STREQ("engli", a.language);
             EXPECT_EQ(256u, std::strlen(a.roomURL));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Record r;
        // Each row goes through the whole account answer, with the extra markup as the entity's
        // last children. The id is checked first to show that the entity was found at all.
        EXPECT_EQ(0, Answer(&soap_, "AppZcsoapMyAccountRequest", r.get(),
                            Envelope("MyAccountResponse", Entity("7", "Seven", c.extra))));
        EXPECT_STREQ("7", r->accountData.entityID);
        c.check(r->accountData);
    }
    EXPECT_EQ(3, getEntityType("Legacy"));
    EXPECT_EQ(2, getEntityType("Room"));
    EXPECT_EQ(1, getEntityType("Member"));
    Record r;
    EXPECT_EQ(0, Answer(&soap_, "AppZcsoapMyAccountRequest", r.get(),
                        Envelope("MyAccountResponse", Entity("7", std::string(200, 'd')))));
    EXPECT_EQ(std::string(127, 'd'), r->accountData.displayName);
    // Both readers accept a missing entity; the second one then reports a count of 0.
    readSingleZcsoapEntityParam(nullptr, &r->accountData);
    EXPECT_EQ(0, readMultipleZcsoapEntityParam(nullptr, r->entities));
}

// ---------------------------------------------------------------------------
// Client version, download, browser link.

class PeerConnection : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
    // peer that did not start. The service name here has to match the path that the version
    // replies are scripted for.
    void SetUp() override
    {
        ASSERT_TRUE(peer_.ok());
        AppZcsoapConstruct(&soap_, QelMallocAllocatorGet(),
                           (peer_.BaseUrl() + "/services/").c_str(), "ZeltoPortalVersionService",
                           "alice", "secret", "", "", "", "", 1);
    }
    // Members are destroyed in reverse order, so the peer goes away before the client is
    // uninitialized.
    ClientModule module_;
    qelpeer::PortalPeer peer_;
    AppZcsoap_ soap_{};
};

TEST_F(PeerConnection, ClientVersion)
{
    qelpeer::PortalReply reply;
    reply.body = Reply("ClientVersionResponse");
    peer_.Script("/services/ZeltoPortalVersionService", reply);
    AppZcsoapClientVersionRequest_ r{};
    r.clientType = 10;
    int http = 0;
    EXPECT_EQ(0, AppZcsoapGetClientVersion(&soap_, &r, &http));
    EXPECT_EQ(200, http);
    EXPECT_STREQ("TAG_EP_3_4_2_0013", r.currentTag);
    auto requests = peer_.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("\"getClientVersion\"", requests[0].Header("SOAPAction"));
    // The whole envelope is compared, line breaks included, so a change of spacing in the client
    // fails here. The namespace ends in /license, with no WSDL version behind it.
    EXPECT_EQ(
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
                    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:lic=\"") +
            ZCSOAP_SERVICE_NAMESPACE_BASE +
            "/license\">\n<soapenv:Body>\n<lic:ClientVersionRequest><lic:ClientType>I</"
            "lic:ClientType></lic:ClientVersionRequest>\n</soapenv:Body>\n</soapenv:Envelope>\n",
        requests[0].body);

    // The peer keeps the requests it received. Without clearing them the size check would also
    // count the first call.
    peer_.ClearRequests();
    EXPECT_EQ(0, AppZcsoapGetClientVersionAsGuest(&soap_, &r, &http));
    requests = peer_.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(
        std::string::npos,
        requests[0].body.find("<gues:ClientVersionRequest><gues:ClientType>I</gues:ClientType>"
                              "</gues:ClientVersionRequest>\n"));

    // 11 has no letter: nothing is sent.
    peer_.ClearRequests();
    r.clientType = 11;
    // The refusal has a code of its own, 2000, distinct from the 2001 of an answer that cannot be
    // used and from an HTTP status.
    EXPECT_EQ(2000, AppZcsoapGetClientVersion(&soap_, &r, &http));
    EXPECT_TRUE(peer_.Requests().empty());

    // Without InstallerURI the answer is not understood.
    reply.body = Envelope("ClientVersionResponse", "<ns1:CurrentTag>T2</ns1:CurrentTag>");
    peer_.Script("/services/ZeltoPortalVersionService", reply);
    // A new record, so T2 can only come from this answer. The tag is filled in even though the
    // missing InstallerURI makes the call return 2001, so a filled tag is no sign of success.
    AppZcsoapClientVersionRequest_ missing{};
    EXPECT_EQ(2001, AppZcsoapGetClientVersion(&soap_, &missing, &http));
    EXPECT_STREQ("T2", missing.currentTag);

    // The body stays as it was, but now the HTTP status decides and is returned as it is.
    reply.status = 404;
    peer_.Script("/services/ZeltoPortalVersionService", reply);
    AppZcsoapClientVersionRequest_ error{};
    EXPECT_EQ(404, AppZcsoapGetClientVersion(&soap_, &error, &http));
    EXPECT_EQ(65535, error.pluginStatus);
}

// Ignores the figures it is given. In libcurl's progress callbacks of this shape, 0 lets the
// transfer go on and a non-zero value normally aborts it.
int Progress(void*, double, double, double, double)
{
    return 0;
}

TEST_F(PeerConnection, FileDownload)
{
    qelpeer::PortalReply reply;
    // Larger than 65536 bytes, so a body that was limited to a 64 KiB buffer would show up as a
    // short file.
    reply.body = std::string(70000, 'b');
    peer_.Script("/upload/installer.pkg", reply);
    const std::string url = peer_.BaseUrl() + "/upload/installer.pkg";
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    AppZcsoapFileDownloadRequest_ r{};
    // The record takes a bare pointer, so the string behind it has to live until the call is over;
    // a temporary would not do.
    r.downloadUrl = url.c_str();
    r.file = file;
    r.progress = Progress;
    int http = 0;
    EXPECT_EQ(0, AppZcsoapGetFileDownload(&soap_, &r, &http));
    EXPECT_EQ(200, http);
    // The content went through this same FILE, so its position is the number of bytes received.
    // The client leaves the file open and closing it stays with the test.
    EXPECT_EQ(70000, ftell(file));
    fclose(file);

    AppZcsoapFileDownloadRequest_ missing{};
    const std::string other = peer_.BaseUrl() + "/upload/none";
    missing.downloadUrl = other.c_str();
    missing.file = tmpfile();
    missing.progress = Progress;
    // No reply is scripted for this path, and the peer answers it with 404.
    EXPECT_EQ(404, AppZcsoapGetFileDownload(&soap_, &missing, &http));
    EXPECT_EQ(65535, missing.pluginStatus);
    fclose(missing.file);

    // The control: the user alone without a password; plain http.
    RecordingStack stack;
    // From here on the recording stack answers instead of the peer. It is declared only now
    // because the transfers above need the real one.
    AppZcsoapSet(&soap_, soap_.serverUrl, soap_.servicePath, "alice", "");
    // The file and the progress function can stay null, as the recording stack writes no content.
    AppZcsoapFileDownloadRequest_ keys{};
    keys.downloadUrl = "http://portal.example/upload/x";
    EXPECT_EQ(0, AppZcsoapGetFileDownload(&soap_, &keys, &http));
    // With an empty password a download sends the bare user name, without a colon. The account
    // request differs: it sends an empty UserPass and puts the name and password into keys of
    // their own.
    EXPECT_EQ("alice", stack.props["UserPass"]);
    EXPECT_EQ("NonSecure", stack.props["Connection"]);
    EXPECT_EQ("True", stack.props["FileDownload"]);
    // These keys have to be missing and not merely empty: plain http needs no certificate
    // settings, and a download is not a SOAP call.
    EXPECT_EQ(0u, stack.props.count("Certificate"));
    EXPECT_EQ(0u, stack.props.count("VerifyPeer"));
    EXPECT_EQ(0u, stack.props.count("SoapAction"));
    EXPECT_EQ(0u, stack.props.count("Cac"));
}

TEST_F(PeerConnection, BrowserBasedLink)
{
    qelpeer::PortalReply moved;
    moved.status = 302;
    // The link call is answered with a redirect to a page on the same peer, so the client has to
    // follow it to end with status 200.
    moved.location = peer_.BaseUrl() + "/linked";
    peer_.Script("/portal/linkendpoint.ajax", moved);
    qelpeer::PortalReply page;
    page.body = "PAGE-BODY-NOT-FOR-STDOUT";
    peer_.Script("/linked", page);

    AppZcsoapBrowserLinkRequest_ r{};
    // Type 11 has no letter, but this call does not refuse it as the version request does. The
    // text ERROR! goes into the query, with its exclamation mark escaped as %21.
    r.clientType = 11;
    // The id contains characters that would break up a query string. They are expected escaped, &
    // as %26, = as %3D and the space as %20, which gives ep%26x%3D1%202.
    snprintf(r.endpointId, sizeof(r.endpointId), "ep&x=1 2");
    snprintf(r.clientVersion, sizeof(r.clientVersion), "3.4");
    snprintf(r.portalAddress, sizeof(r.portalAddress), "%s/portal", peer_.BaseUrl().c_str());
    snprintf(r.cookie, sizeof(r.cookie), "session=abc");

    // Standard output is the browser's channel: the page must not reach it.
    fflush(stdout);
    // mkstemp writes the chosen name into this array, so it cannot be a string literal. unlink
    // uses the same array later.
    char path[] = "/tmp/zcsoap-stdout-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    // The switch is made on descriptor 1 and not on the stdout stream, so output that bypasses
    // stdio is caught too. The saved copy is needed to bring the real output back.
    const int saved = dup(1);
    dup2(capture, 1);
    int http = 0;
    const int result = AppZcsoapBrowserBasedLinkEndpoint(&soap_, &r, &http);
    // Flushed while descriptor 1 still points at the file. Text left in the buffer would otherwise
    // come out on the real output after the switch back and escape the check.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Seeking to the end returns the size of the file, so 0 means that nothing was written during
    // the call.
    EXPECT_EQ(0, lseek(capture, 0, SEEK_END));
    close(capture);
    unlink(path);

    EXPECT_EQ(0, result);
    EXPECT_EQ(200, http);
    const auto requests = peer_.Requests();
    // One request is the link call and the other the followed redirect. Fatal on a mismatch,
    // because both entries are indexed below.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/portal/linkendpoint.ajax?id=ep%26x%3D1%202&version=3.4&clientType=ERROR%21",
              requests[0].target);
    EXPECT_EQ("session=abc", requests[0].Header("Cookie"));
    EXPECT_EQ("ZeltoDesktop", requests[0].Header("User-Agent"));
    EXPECT_EQ("/linked", requests[1].path);

    // A transfer that fails passes libcurl's code and leaves the status.
    snprintf(r.portalAddress, sizeof(r.portalAddress), "http://127.0.0.1:1");
    http = 4321;
    EXPECT_EQ(7, AppZcsoapBrowserBasedLinkEndpoint(&soap_, &r, &http)); // CURLE_COULDNT_CONNECT
    EXPECT_EQ(4321, http);
}

} // namespace
