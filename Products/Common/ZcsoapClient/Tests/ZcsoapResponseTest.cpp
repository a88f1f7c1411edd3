// Portal replies as the portal client reads them: the reply corpus through
// the getters it uses, the envelope's edge cases, the enumerations, the list
// and wildcard members, allocation failures and the cost of long lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "ZcsoapReplyAlternatives.h"
#include "ZcsoapResponses.h"
#include "ZcsoapTestSupport.h"

using zcsoaptest::Text;

// The scheduled room's extension and PIN are texts of their own type names.
static_assert(std::is_same_v<ZcsoapCreateScheduledRoomResponseParamExtension, QelString>);
static_assert(std::is_same_v<ZcsoapCreateScheduledRoomResponseParamPin, QelString>);

namespace
{

std::string S(const char* text)
{
    return text != nullptr ? text : "(null)";
}

struct Reply
{
    QelTestAllocator allocator;
    ZcsoapResponseBody* env = nullptr;
    explicit Reply(const std::string& text)
    {
        env = ZcsoapResponseBodyCreateFromXmlWithLength(text.data(), text.size(), allocator.Get());
    }
    ~Reply()
    {
        if (env != nullptr)
            ZcsoapResponseBodyDestroy(env);
    }
    ZcsoapResponses* Body() { return ZcsoapResponseBodyGetBody(env); }
    int Selector() { return QelXsdChoiceZcsoapResponsesGetSelector(ZcsoapResponsesGetC0(Body())); }
};

// The selectors whose getter gives a record (exactly the one that arrived).
std::vector<int> Present(ZcsoapResponses* body)
{
    std::vector<int> out;
#define ZCSOAP_PRESENT(sel, alt, type)                                                             \
    if (ZcsoapResponsesGet##alt(body) != nullptr)                                                  \
        out.push_back(sel);
    ZCSOAP_REPLY_ALTERNATIVES(ZCSOAP_PRESENT)
#undef ZCSOAP_PRESENT
    return out;
}

std::string ReadReply(const std::string& name)
{
    std::ifstream in(std::string(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Replies/") + name +
                         ".xml",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Envelope(const std::string& body)
{
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soapenv:Header/><soapenv:Body>" +
           body + "</soapenv:Body></soapenv:Envelope>";
}

std::vector<std::string> EntityIds(const QelVector_ZcsoapEntityParam* list)
{
    std::vector<std::string> out;
    for (const ZcsoapEntityParam* e = list != nullptr ? list->begin : nullptr;
         list != nullptr && e != list->end; ++e)
        out.push_back(S(ZcsoapEntityParamGetEntityID(e)));
    return out;
}

using Check = std::function<void(ZcsoapResponses*)>;

#define OK_REPLY(sel, alt)                                                                         \
    {                                                                                              \
#alt, sel,                                                                                 \
            [](ZcsoapResponses * b)                                                                \
        { EXPECT_EQ("OK", S(Zcsoap##alt##ParamGetOK(ZcsoapResponsesGet##alt(b)))); }               \
    }
#define OK_REPLY_NAMED(sel, alt, type)                                                             \
    {                                                                                              \
#alt, sel,                                                                                 \
            [](ZcsoapResponses * b)                                                                \
        { EXPECT_EQ("OK", S(type##GetOK(ZcsoapResponsesGet##alt(b)))); }                           \
    }

TEST(ZcsoapResponses, EveryCorpusReplyGivesWhatThePortalClientReads)
{
    const struct
    {
        const char* name;
        int selector;
        Check check;
    } cases[] = {
        {"ClientVersionResponse", 1,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetClientVersionResponse(b);
             EXPECT_EQ("TAG_EP_3_4_2_0013", S(ZcsoapClientVersionResponseParamGetCurrentTag(r)));
             EXPECT_EQ("https://portal.example.org/upload/endpoint-3.4.2.pkg",
                       S(ZcsoapClientVersionResponseParamGetInstallerURI(r)));
         }},
        {"BrowserAccessKeyResponse", 3,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("3f6c0a1b9e2d4c58a7b1e0f2d9c3a4b5",
                       S(ZcsoapBrowserAccessKeyResponseParamGetBrowserAccessKey(
                           ZcsoapResponsesGetBrowserAccessKeyResponse(b))));
         }},
        OK_REPLY(4, JoinConferenceResponse),
        OK_REPLY(5, JoinIPCConferenceResponse),
        {"StartMyConferenceResponse", 6,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("OK", S(ZcsoapStartMyConferenceResponseParamGetStatus(
                                 ZcsoapResponsesGetStartMyConferenceResponse(b))));
         }},
        {"LogInResponse", 7,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetLogInResponse(b);
             EXPECT_EQ("8c1e6d2f4a9b7c3e5d0f1a2b3c4d5e6f", S(ZcsoapLogInResponseParamGetPak(r)));
             EXPECT_EQ("a1b2c3d4e5f6~portal.example.org@203.0.113.10:17992;transport=TCP",
                       S(ZcsoapLogInResponseParamGetVmaddress(r)));
             EXPECT_EQ("203.0.113.11:443", S(ZcsoapLogInResponseParamGetProxyaddress(r)));
             EXPECT_EQ("Default", S(ZcsoapLogInResponseParamGetLoctag(r)));
             EXPECT_EQ("(null)", S(ZcsoapLogInResponseParamGetReverseProxy(r)));
             EXPECT_EQ("198.51.100.23", S(ZcsoapLogInResponseParamGetClientIPAddress(r)));
             EXPECT_EQ("b7e2c9d4f1a8e3b6c0d5f2a9e4b1c8d7", S(ZcsoapLogInResponseParamGetPak2(r)));
         }},
        {"LinkEndpointResponse", 8,
         [](ZcsoapResponses* b)
         {
             auto* e = ZcsoapLinkEndpointResponseParamGetEntity(
                 ZcsoapResponsesGetLinkEndpointResponse(b));
             EXPECT_EQ("41", S(ZcsoapEntityParamGetEntityID(e)));
             EXPECT_EQ("Grace Hopper", S(ZcsoapEntityParamGetDisplayName(e)));
             EXPECT_EQ("https://portal.example.org/flex.html?roomdirect.html&key=Xy71",
                       S(ZcsoapRoomModeParamGetRoomURL(ZcsoapEntityParamGetRoomMode(e))));
         }},
        {"LogInAsGuestResponse", 9,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetLogInAsGuestResponse(b);
             ASSERT_NE(nullptr, ZcsoapLogInGuestResponseParamGetGuestID(r));
             EXPECT_EQ(7731, *ZcsoapLogInGuestResponseParamGetGuestID(r));
             EXPECT_FALSE(*ZcsoapLogInGuestResponseParamGetIsLocked(r));
             EXPECT_TRUE(*ZcsoapLogInGuestResponseParamGetHasPin(r));
             EXPECT_EQ("guest_7731", S(ZcsoapLogInGuestResponseParamGetUn(r)));
             EXPECT_EQ("5d9a0c3e7b1f4a2c8e6d0b9f3a7c1e5d",
                       S(ZcsoapLogInGuestResponseParamGetPak(r)));
             EXPECT_EQ("(null)", S(ZcsoapLogInGuestResponseParamGetProxyaddress(r)));
             EXPECT_EQ("(null)", S(ZcsoapLogInGuestResponseParamGetPak2(r)));
             EXPECT_EQ("198.51.100.23", S(ZcsoapLogInGuestResponseParamGetClientIPAddress(r)));
         }},
        OK_REPLY_NAMED(10, LinkEndpointToGuestResponse, ZcsoapLinkEndpointGuesResponseParam),
        OK_REPLY_NAMED(11, GuestJoinConferenceResponse, ZcsoapJoinConferenceGuestResponseParam),
        {"Fault", 12,
         [](ZcsoapResponses* b)
         {
             auto* f = ZcsoapResponsesGetFault(b);
             EXPECT_EQ("soapenv:Server", S(ZcsoapFaultResponseParamGetFaultcode(f)));
             EXPECT_EQ("Wrong PIN", S(ZcsoapFaultResponseParamGetFaultstring(f)));
             auto* d = ZcsoapDetailParamGetC0(ZcsoapFaultResponseParamGetDetail(f));
             EXPECT_EQ(6, QelXsdChoiceZcsoapDetailParamGetSelector(d));
         }},
        {"SearchResponse", 13,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetSearchResponse(b);
             EXPECT_EQ(3, *ZcsoapSearchResponseParamGetTotal(r));
             EXPECT_EQ((std::vector<std::string>{"40", "41", "42"}),
                       EntityIds(ZcsoapSearchResponseParamGetEntity(r)));
         }},
        OK_REPLY(14, DirectCallResponse),
        {"SearchMyContactsResponse", 15,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetSearchMyContactsResponse(b);
             EXPECT_EQ(2, *ZcsoapSearchMyContactsResponseParamGetTotal(r));
             EXPECT_EQ((std::vector<std::string>{"41", "42"}),
                       EntityIds(ZcsoapSearchMyContactsResponseParamGetEntity(r)));
         }},
        {"MyAccountResponse", 16,
         [](ZcsoapResponses* b)
         {
             auto* e =
                 ZcsoapMyAccountResponseParamGetEntity(ZcsoapResponsesGetMyAccountResponse(b));
             EXPECT_EQ("user1@example.org", S(ZcsoapEntityParamGetEmailAddress(e)));
         }},
        OK_REPLY(17, AddToMyContactsResponse),
        OK_REPLY(18, RemoveFromMyContactsResponse),
        {"SearchByEntityIDResponse", 19,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetSearchByEntityIDResponse(b);
             EXPECT_EQ(1, *ZcsoapSearchByEntityIDResponseParamGetTotal(r));
             EXPECT_EQ((std::vector<std::string>{"42"}),
                       EntityIds(ZcsoapSearchByEntityIDResponseParamGetEntity(r)));
         }},
        {"GetEntityByEntityIDResponse", 20,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetEntityByEntityIDResponse(b);
             EXPECT_EQ(1, *ZcsoapGetEntityByEntityIDResponseParamGetTotal(r));
             auto* list = ZcsoapGetEntityByEntityIDResponseParamGetEntity(r);
             ASSERT_EQ((std::vector<std::string>{"42"}), EntityIds(list));
             EXPECT_EQ("Room", S(ZcsoapEntityParamGetEntityType(list->begin)));
         }},
        OK_REPLY(21, InviteToConferenceResponse),
        {"GetParticipantsResponse", 22,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetParticipantsResponse(b);
             EXPECT_EQ(2, *ZcsoapGetParticipantsResponseParamGetTotal(r));
             ASSERT_NE(nullptr, ZcsoapGetParticipantsResponseParamGetRecorderID(r));
             EXPECT_EQ(5, *ZcsoapGetParticipantsResponseParamGetRecorderID(r));
             EXPECT_EQ((std::vector<std::string>{"41", "42"}),
                       EntityIds(ZcsoapGetParticipantsResponseParamGetEntity(r)));
         }},
        {"CreateRoomResponse", 23,
         [](ZcsoapResponses* b)
         {
             auto* e =
                 ZcsoapCreateRoomResponseParamGetEntity(ZcsoapResponsesGetCreateRoomResponse(b));
             EXPECT_EQ("Design review", S(ZcsoapEntityParamGetDisplayName(e)));
             EXPECT_EQ("12", S(ZcsoapEntityParamGetOwnerID(e)));
         }},
        OK_REPLY(24, DeleteRoomResponse),
        OK_REPLY(25, CreateRoomPINResponse),
        OK_REPLY(26, RemoveRoomPINResponse),
        OK_REPLY(27, LockRoomResponse),
        OK_REPLY(28, UnlockRoomResponse),
        OK_REPLY(29, LogOutResponse),
        OK_REPLY(30, LeaveConferenceResponse),
        {"GetPortalVersionResponse", 31,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("21.6.0.0042", S(ZcsoapGetPortalVersionResponseParamGetPortalVersion(
                                          ZcsoapResponsesGetGetPortalVersionResponse(b))));
         }},
        OK_REPLY(32, MuteAudioResponse),
        OK_REPLY(33, UnmuteAudioResponse),
        OK_REPLY(34, StartVideoResponse),
        OK_REPLY(35, StopVideoResponse),
        {"GetUserNameResponse", 36,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("Ada Lovelace", S(ZcsoapGetUserNameResponseParamGetRealUserName(
                                           ZcsoapResponsesGetGetUserNameResponse(b))));
         }},
        {"GetEntityByRoomKeyResponse", 37,
         [](ZcsoapResponses* b)
         {
             auto* e = ZcsoapGetEntityByRoomKeyResponseParamGetEntity(
                 ZcsoapResponsesGetGetEntityByRoomKeyResponse(b));
             EXPECT_EQ("10003", S(ZcsoapEntityParamGetExtension(e)));
         }},
        OK_REPLY(38, CreateRoomURLResponse),
        OK_REPLY(39, RemoveRoomURLResponse),
        OK_REPLY(40, UpdatePasswordResponse),
        OK_REPLY(41, CreateWebcastURLResponse),
        OK_REPLY(42, RemoveWebcastURLResponse),
        {"GetWebcastURLResponse", 43,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetWebcastURLResponse(b);
             EXPECT_EQ("https://portal.example.org/webcast.html?key=Wc81",
                       S(ZcsoapGetWebcastURLResponseParamGetWebCastURL(r)));
             ASSERT_NE(nullptr, ZcsoapGetWebcastURLResponseParamGetHasWebCastPIN(r));
             EXPECT_FALSE(*ZcsoapGetWebcastURLResponseParamGetHasWebCastPIN(r));
         }},
        OK_REPLY(44, CreateWebcastPINResponse),
        OK_REPLY(45, RemoveWebcastPINResponse),
        OK_REPLY(46, CreateModeratorPINResponse),
        OK_REPLY(47, RemoveModeratorPINResponse),
        {"CreateScheduledRoomResponse", 48,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetCreateScheduledRoomResponse(b);
             EXPECT_EQ("5550123", S(ZcsoapCreateScheduledRoomResponseParamGetExtension(r)));
             EXPECT_EQ("4821", S(ZcsoapCreateScheduledRoomResponseParamGetPin(r)));
             EXPECT_EQ("Join my meeting: https://portal.example.org/join/?key=Sc42 (PIN 4821)",
                       S(ZcsoapCreateScheduledRoomResponseParamGetInviteContent(r)));
             EXPECT_EQ("https://portal.example.org/join/?key=Sc42",
                       S(ZcsoapCreateScheduledRoomResponseParamGetRoomURL(r)));
             EXPECT_EQ("Weekly sync", S(ZcsoapCreateScheduledRoomResponseParamGetInviteSubject(r)));
         }},
        {"GetInviteContentResponse", 49,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetInviteContentResponse(b);
             EXPECT_EQ(
                 "Please join my room: https://portal.example.org/join/?key=Xy71 <dial 10001>",
                 S(ZcsoapGetInviteContentResponseParamGetContent(r)));
             EXPECT_EQ("Meeting invitation", S(ZcsoapGetInviteContentResponseParamGetSubject(r)));
         }},
        {"GetConferenceIDResponse", 50,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("418", S(ZcsoapGetConferenceIDResponseParamGetConferenceID(
                                  ZcsoapResponsesGetGetConferenceIDResponse(b))));
         }},
        {"GenerateAuthTokenResponse", 51,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MSJ9.c2lnbmF0dXJl",
                       S(ZcsoapGenerateAuthTokenResponseParamGetAuthToken(
                           ZcsoapResponsesGetGenerateAuthTokenResponse(b))));
         }},
        {"GetPortalFeaturesResponse", 52,
         [](ZcsoapResponses* b)
         {
             auto* list = ZcsoapGetPortalFeaturesResponseParamGetPortalFeature(
                 ZcsoapResponsesGetGetPortalFeaturesResponse(b));
             ASSERT_NE(nullptr, list);
             std::vector<std::pair<int, bool>> got;
             for (auto* f = list->begin; f != list->end; ++f)
                 got.emplace_back(*ZcsoapPortalFeatureParamGetFeature(f),
                                  *ZcsoapPortalFeatureParamGetEnable(f));
             EXPECT_EQ((std::vector<std::pair<int, bool>>{
                           {12, true}, {0, true}, {2, false}, {4, true}, {15, true}}),
                       got);
         }},
        {"getLoginAndWelcomeBannerResponse", 53,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetLoginAndWelcomeBannerResponse(b);
             EXPECT_EQ("Authorised use only.",
                       S(ZcsoapGetLoginAndWelcomeBannerResponseParamGetLoginBannerText(r)));
             auto* w = ZcsoapGetLoginAndWelcomeBannerResponseParamGetWelcomeBannerContent(r);
             EXPECT_EQ("Welcome back.", S(ZcsoapWelcomeBannerContentParamGetWelcomeBannerText(w)));
             EXPECT_EQ("2027-03-01",
                       S(ZcsoapWelcomeBannerContentParamGetWelcomeBannerPasswordExpiryDate(w)));
             auto* attempts = ZcsoapWelcomeBannerContentParamGetLoginAttempt(w);
             ASSERT_EQ(2, attempts->end - attempts->begin);
             EXPECT_EQ("FAILURE", S(ZcsoapLoginAttemptParamGetResult(attempts->begin + 1)));
             EXPECT_EQ("198.51.100.99",
                       S(ZcsoapLoginAttemptParamGetSourceIPAddress(attempts->begin + 1)));
             EXPECT_EQ("2026-12-10T19:40:55Z",
                       S(ZcsoapLoginAttemptParamGetAttemptTime(attempts->begin + 1)));
         }},
        {"GetModeratorURLWithTokenResponse", 54,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetModeratorURLWithTokenResponse(b);
             EXPECT_EQ("https://portal.example.org/moderate?token=Mt55",
                       S(ZcsoapGetModeratorURLWithTokenResponseParamGetModeratorURL(r)));
             EXPECT_TRUE(*ZcsoapGetModeratorURLWithTokenResponseParamGetHasModeratorPIN(r));
         }},
        OK_REPLY(55, StartRecordingResponse),
        OK_REPLY(56, StopRecordingResponse),
        OK_REPLY(57, PauseRecordingResponse),
        OK_REPLY(58, ResumeRecordingResponse),
        {"RoomAccessOptionsResponse", 59,
         [](ZcsoapResponses* b)
         {
             auto* list = ZcsoapRoomAccessOptionsResponseParamGetRoomAccessOption(
                 ZcsoapResponsesGetRoomAccessOptionsResponse(b));
             std::vector<std::pair<int, std::string>> got;
             for (auto* o = list->begin; o != list->end; ++o)
                 got.emplace_back(*ZcsoapRoomAccessOptionsParamGetAccessOption(o),
                                  S(ZcsoapRoomAccessOptionsParamGetValue(o)));
             EXPECT_EQ((std::vector<std::pair<int, std::string>>{
                           {0, "+1 555 0100"},
                           {1, "4821"},
                           {2, "https://portal.example.org/join/?key=Xy71"},
                           {3, "10003"}}),
                       got);
         }},
        {"GetRecordingProfilesResponse", 60,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetGetRecordingProfilesResponse(b);
             EXPECT_EQ(2, *ZcsoapGetRecordingProfilesResponseParamGetTotal(r));
             auto* list = ZcsoapGetRecordingProfilesResponseParamGetRecorder(r);
             ASSERT_EQ(2, list->end - list->begin);
             EXPECT_EQ("02", S(ZcsoaprecorderParamGetRecorderPrefix(list->begin + 1)));
             EXPECT_EQ("Record and webcast", S(ZcsoaprecorderParamGetDescription(list->begin + 1)));
         }},
        {"PortalPrefixResponse", 61,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ("55", S(ZcsoapPortalPrefixResponseParamGetPortalPrefix(
                                 ZcsoapResponsesGetPortalPrefixResponse(b))));
         }},
        OK_REPLY(62, RaiseHandResponse),
        OK_REPLY(63, UnraiseHandResponse),
        OK_REPLY(64, SetEndpointDetailsResponse),
        OK_REPLY(65, LogoutAllOtherSessionsResponse),
        {"GetChangePasswordHtmlUrlWithTokenResponse", 66,
         [](ZcsoapResponses* b)
         {
             EXPECT_EQ(
                 "https://portal.example.org/changepassword.html?token=Cp19",
                 S(ZcsoapGetChangePasswordHtmlUrlWithTokenResponseParamGetChangePasswordHtmlUrlWithToken(
                     ZcsoapResponsesGetGetChangePasswordHtmlUrlWithTokenResponse(b))));
         }},
        OK_REPLY_NAMED(67, DisconnectConferenceAllResponse,
                       ZcsoapdisconnectConferenceAllResponseParam),
        OK_REPLY_NAMED(68, MuteAudioServerAllResponse, ZcsoapmuteAudioServerAllResponseParam),
        OK_REPLY_NAMED(69, MuteAudioClientAllResponse, ZcsoapmuteAudioClientAllResponseParam),
        OK_REPLY_NAMED(70, MuteVideoServerAllResponse, ZcsoapmuteVideoServerAllResponseParam),
        OK_REPLY_NAMED(71, MuteVideoClientAllResponse, ZcsoapmuteVideoClientAllResponseParam),
        {"LogInTypeResponse", 72,
         [](ZcsoapResponses* b)
         {
             auto* r = ZcsoapResponsesGetLogInTypeResponse(b);
             EXPECT_EQ(ZCSOAPLOGINTYPE_SAML_BROWSER, *ZcsoapLogInTypeResponseParamGetLogInType(r));
             EXPECT_EQ("https://idp.example.org/saml/login",
                       S(ZcsoapLogInTypeResponseParamGetUrl(r)));
         }},
    };
    for (const auto& c : cases)
    {
        // The file name is the element name; lower-case first letters stay as the portal writes
        // them.
        std::string file = c.name;
        if (c.selector >= 67 && c.selector <= 71)
            file[0] = static_cast<char>(file[0] - 'A' + 'a');
        SCOPED_TRACE(file);
        const std::string text = ReadReply(file);
        ASSERT_FALSE(text.empty());
        EXPECT_LT(text.size(), 10240u); // each reply stays below the tokenizer's text limit
        Reply r(text);
        ASSERT_NE(nullptr, r.env);
        EXPECT_EQ("", S(ZcsoapResponseBodyGetHeader(r.env)));
        EXPECT_EQ(c.selector, r.Selector());
        EXPECT_EQ(std::vector<int>{c.selector}, Present(r.Body()));
        c.check(r.Body());
        ZcsoapResponseBodyDestroy(r.env);
        r.env = nullptr;
        EXPECT_EQ(0u, r.allocator.LiveBlocks());
        EXPECT_EQ(r.allocator.Calls(), r.allocator.Deallocations());
    }
}

TEST(ZcsoapResponses, EnvelopeEdgeCases)
{
    const struct
    {
        const char* text;
        bool parses;
        int selector;
        const char* attr;
    } cases[] = {
        // Prefixes and namespace declarations are dropped, the alternative's too.
        {"<s:Envelope xmlns:s=\"urn:s\"><s:Body><p:LogOutResponse xmlns:p=\"urn:p\"><p:OK>OK</p:OK>"
         "</p:LogOutResponse></s:Body></s:Envelope>",
         true, 29, nullptr},
        {"<Envelope><Body><NoSuchResponse/></Body></Envelope>", false, 0, nullptr},
        {"<Envelope><Header><Security/></Header><Body/></Envelope>", false, 0, nullptr},
        {"<Envelope><Body id=\"1\"><LogOutResponse><OK>OK</OK></LogOutResponse></Body></Envelope>",
         false, 0, nullptr},
        {"<Envelope><Body><LogOutResponse><OK>OK</OK></LogOutResponse>"
         "<UpdatePasswordResponse><OK>OK</OK></UpdatePasswordResponse></Body></Envelope>",
         false, 0, nullptr},
        {"<Envelope><Header/></Envelope>", true, 0, nullptr},
        {"<Envelope><Body></Body></Envelope>", true, 0, nullptr},
        {"<Envelope a=\"one\" b=\"two\" xmlns:x=\"urn:x\"><Body/></Envelope>", true, 0, "two"},
        {"<Envelope><Body><Fault><faultcode>c</faultcode><faultstring>s</faultstring><detail/></"
         "Fault>"
         "</Body></Envelope>",
         true, 12, nullptr},
        {"<Body><LogOutResponse><OK>OK</OK></LogOutResponse></Body>", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Reply r(c.text);
        ASSERT_EQ(c.parses, r.env != nullptr);
        if (!c.parses)
            continue;
        EXPECT_EQ(c.selector, r.Selector());
        EXPECT_EQ(c.selector == 0 ? std::vector<int>{} : std::vector<int>{c.selector},
                  Present(r.Body()));
        EXPECT_EQ(S(c.attr), S(ZcsoapResponseBodyGetUnparsedAttrAttribute(r.env)));
    }
    QelTestAllocator allocator;
    EXPECT_EQ(nullptr, ZcsoapResponseBodyCreateFromXml(nullptr, allocator.Get()));
    EXPECT_EQ(nullptr, ZcsoapResponseBodyCreateFromXml("<Envelope/>", nullptr));
    EXPECT_EQ(nullptr, ZcsoapResponseBodyGetBody(nullptr));
    EXPECT_EQ(nullptr, ZcsoapResponsesGetLogOutResponse(nullptr));
}

TEST(ZcsoapResponses, SelectorTexts)
{
    const struct
    {
        int selector;
        const char* text;
    } cases[] = {
        {1, "QELXSDCHOICEZCSOAPRESPONSES_clientVersionResponse"},
        {12, "QELXSDCHOICEZCSOAPRESPONSES_fault"},
        {53, "QELXSDCHOICEZCSOAPRESPONSES_getLoginAndWelcomeBannerResponse"},
        {72, "QELXSDCHOICEZCSOAPRESPONSES_logInTypeResponse"},
        {0, "Unknown enum"},
        {2, "Unknown enum"},
        {73, "Unknown enum"},
        {-1, "Unknown enum"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, S(QelXsdChoiceZcsoapResponsesEnumsToCStr(c.selector))) << c.selector;
}

std::string Body(const std::string& alternative)
{
    return Envelope(alternative);
}

TEST(ZcsoapResponses, EnumerationTextsAndCodes)
{
    // A text that names no value (or no text at all) reads as -1, which the
    // portal client takes as the portal's own sign-in.
    const struct
    {
        const char* text;
        int code;
    } logInTypes[] = {
        {"<LogInType>CAC</LogInType>", 2},
        {"<LogInType>SAML_BROWSER</LogInType>", 1},
        {"<LogInType>PORTAL</LogInType>", 3},
        {"<LogInType>cac</LogInType>", -1},
        {"<LogInType>Portal</LogInType>", -1},
        {"<LogInType/>", -1},
        {"", -1},
    };
    for (const auto& c : logInTypes)
    {
        SCOPED_TRACE(c.text);
        Reply r(
            Body(std::string("<LogInTypeResponse>") + c.text + "<url>u</url></LogInTypeResponse>"));
        ASSERT_NE(nullptr, r.env);
        auto* code =
            ZcsoapLogInTypeResponseParamGetLogInType(ZcsoapResponsesGetLogInTypeResponse(r.Body()));
        ASSERT_NE(nullptr, code);
        EXPECT_EQ(c.code, *code);
        if (c.code == -1)
        {
            EXPECT_STREQ("ERROR!", ZcsoapLogInTypeToCStr(*code));
        }
    }
    const struct
    {
        const char* text;
        int code;
    } features[] = {{"ScheduledRoom", 12},
                    {"ScheduledRoom2", 0},
                    {"16TILES", 4},
                    {"CDR2_1", 17},
                    {"scheduledroom", -1}};
    for (const auto& c : features)
    {
        SCOPED_TRACE(c.text);
        Reply r(
            Body(std::string("<GetPortalFeaturesResponse><PortalFeature><feature>") + c.text +
                 "</feature><enable>true</enable></PortalFeature></GetPortalFeaturesResponse>"));
        ASSERT_NE(nullptr, r.env);
        auto* list = ZcsoapGetPortalFeaturesResponseParamGetPortalFeature(
            ZcsoapResponsesGetGetPortalFeaturesResponse(r.Body()));
        ASSERT_EQ(1, list->end - list->begin);
        EXPECT_EQ(c.code, *ZcsoapPortalFeatureParamGetFeature(list->begin));
    }
    const struct
    {
        const char* text;
        int code;
    } options[] = {{"dial-in-Number", 0}, {"PIN", 1},  {"extension", 3},
                   {"pin", -1},           {"Pin", -1}, {" PIN", -1}};
    for (const auto& c : options)
    {
        SCOPED_TRACE(c.text);
        Reply r(Body(
            std::string("<RoomAccessOptionsResponse><RoomAccessOption><accessOption>") + c.text +
            "</accessOption><value>v</value></RoomAccessOption></RoomAccessOptionsResponse>"));
        ASSERT_NE(nullptr, r.env);
        auto* list = ZcsoapRoomAccessOptionsResponseParamGetRoomAccessOption(
            ZcsoapResponsesGetRoomAccessOptionsResponse(r.Body()));
        ASSERT_EQ(1, list->end - list->begin);
        EXPECT_EQ(c.code, *ZcsoapRoomAccessOptionsParamGetAccessOption(list->begin));
    }
    const struct
    {
        const char* (*toText)(int);
        int code;
        const char* text;
    } texts[] = {
        {[](int c) { return ZcsoapLogInTypeToCStr(c); }, 3, "PORTAL"},
        {[](int c) { return ZcsoapLogInTypeToCStr(c); }, 4, "ERROR!"},
        {[](int c) { return ZcsoapPortalFeatureNameEnumToCStr(c); }, 17, "CDR2_1"},
        {[](int c) { return ZcsoapPortalFeatureNameEnumToCStr(c); }, 18, "ERROR!"},
        {[](int c) { return ZcsoapPortalFeatureNameEnumToCStr(c); }, -1, "ERROR!"},
        {[](int c) { return ZcsoapAccessOptionNameToCStr(c); }, 3, "extension"},
        {[](int c) { return ZcsoapAccessOptionNameToCStr(c); }, 4, "ERROR!"},
        {[](int c) { return ZcsoapAccessOptionNameToCStr(c); }, -1, "ERROR!"},
    };
    for (const auto& c : texts)
        EXPECT_EQ(c.text, S(c.toText(c.code))) << c.code;
}

TEST(ZcsoapResponses, OptionalMembersAndEmptyBodies)
{
    {
        // An empty "pak" is the empty text; the six optional members are absent.
        Reply r(Body("<LogInResponse><pak/></LogInResponse>"));
        auto* s = ZcsoapResponsesGetLogInResponse(r.Body());
        EXPECT_EQ("", S(ZcsoapLogInResponseParamGetPak(s)));
        for (auto get :
             {ZcsoapLogInResponseParamGetVmaddress, ZcsoapLogInResponseParamGetProxyaddress,
              ZcsoapLogInResponseParamGetLoctag, ZcsoapLogInResponseParamGetReverseProxy,
              ZcsoapLogInResponseParamGetClientIPAddress, ZcsoapLogInResponseParamGetPak2})
            EXPECT_EQ(nullptr, get(s));
    }
    {
        Reply r(Body("<GetChangePasswordHtmlUrlWithTokenResponse/>"));
        auto* s = ZcsoapResponsesGetGetChangePasswordHtmlUrlWithTokenResponse(r.Body());
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(
            nullptr,
            ZcsoapGetChangePasswordHtmlUrlWithTokenResponseParamGetChangePasswordHtmlUrlWithToken(
                s));
    }
    {
        Reply r(Body("<GetConferenceIDResponse></GetConferenceIDResponse>"));
        auto* s = ZcsoapResponsesGetGetConferenceIDResponse(r.Body());
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(nullptr, ZcsoapGetConferenceIDResponseParamGetConferenceID(s));
    }
    {
        Reply r(Body("<GetWebcastURLResponse/>"));
        auto* s = ZcsoapResponsesGetGetWebcastURLResponse(r.Body());
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(nullptr, ZcsoapGetWebcastURLResponseParamGetWebCastURL(s));
        EXPECT_EQ(nullptr, ZcsoapGetWebcastURLResponseParamGetHasWebCastPIN(s));
    }
    {
        Reply r(Body("<getLoginAndWelcomeBannerResponse><loginBannerText>t</loginBannerText>"
                     "</getLoginAndWelcomeBannerResponse>"));
        EXPECT_EQ(nullptr, ZcsoapGetLoginAndWelcomeBannerResponseParamGetWelcomeBannerContent(
                               ZcsoapResponsesGetGetLoginAndWelcomeBannerResponse(r.Body())));
    }
    {
        Reply r(Body("<getLoginAndWelcomeBannerResponse><loginBannerText/><WelcomeBannerContent>"
                     "<welcomeBannerText/><LoginAttempt/><welcomeBannerPasswordExpiryDate/>"
                     "</WelcomeBannerContent></getLoginAndWelcomeBannerResponse>"));
        auto* w = ZcsoapGetLoginAndWelcomeBannerResponseParamGetWelcomeBannerContent(
            ZcsoapResponsesGetGetLoginAndWelcomeBannerResponse(r.Body()));
        auto* attempts = ZcsoapWelcomeBannerContentParamGetLoginAttempt(w);
        ASSERT_EQ(1, attempts->end - attempts->begin);
        EXPECT_EQ(nullptr, ZcsoapLoginAttemptParamGetResult(attempts->begin));
        EXPECT_EQ(nullptr, ZcsoapLoginAttemptParamGetAttemptTime(attempts->begin));
    }
    {
        Reply r(Body("<GetInviteContentResponse><content>c</content></GetInviteContentResponse>"));
        auto* s = ZcsoapResponsesGetGetInviteContentResponse(r.Body());
        EXPECT_EQ("c", S(ZcsoapGetInviteContentResponseParamGetContent(s)));
        EXPECT_EQ(nullptr, ZcsoapGetInviteContentResponseParamGetSubject(s));
    }
    {
        Reply r(Body("<DeleteRoomResponse><OK/></DeleteRoomResponse>"));
        EXPECT_EQ("", S(ZcsoapDeleteRoomResponseParamGetOK(
                          ZcsoapResponsesGetDeleteRoomResponse(r.Body()))));
    }
}

TEST(ZcsoapResponses, EntityAndRecorderLists)
{
    const std::string entity =
        "<Entity><entityID>%</entityID><EntityType>Member</EntityType><displayName>n"
        "</displayName><extension>1</extension><description/></Entity>";
    auto nth = [&](const char* id)
    {
        std::string e = entity;
        return e.replace(e.find('%'), 1, id);
    };
    {
        // "total" is not compared with the entities: 3 without any is no list.
        Reply r(Body("<SearchResponse><total>3</total></SearchResponse>"));
        auto* s = ZcsoapResponsesGetSearchResponse(r.Body());
        EXPECT_EQ(3, *ZcsoapSearchResponseParamGetTotal(s));
        EXPECT_EQ(nullptr, ZcsoapSearchResponseParamGetEntity(s));
    }
    {
        Reply r(Body("<GetParticipantsResponse><total>3</total>" + nth("c") + nth("a") + nth("b") +
                     "</GetParticipantsResponse>"));
        auto* s = ZcsoapResponsesGetGetParticipantsResponse(r.Body());
        EXPECT_EQ(nullptr, ZcsoapGetParticipantsResponseParamGetRecorderID(s));
        EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}),
                  EntityIds(ZcsoapGetParticipantsResponseParamGetEntity(s)));
    }
    {
        Reply r(
            Body("<GetRecordingProfilesResponse><total>3</total></GetRecordingProfilesResponse>"));
        auto* s = ZcsoapResponsesGetGetRecordingProfilesResponse(r.Body());
        EXPECT_EQ(3, *ZcsoapGetRecordingProfilesResponseParamGetTotal(s));
        EXPECT_EQ(nullptr, ZcsoapGetRecordingProfilesResponseParamGetRecorder(s));
    }
}

std::string EncodeEnvelope(const ZcsoapResponseBody* env, QelAllocator* allocator)
{
    return zcsoaptest::Encoded(allocator, [&](QelString* out)
                               { return ZcsoapResponseBodyEncodeRoot(env, false, false, out); });
}

TEST(ZcsoapResponses, SingleWildcardKeepsOneUnknownElement)
{
    const struct
    {
        const char* alternative;
        bool parses;
    } cases[] = {
        {"<LinkEndpointToGuestResponse><OK>OK</OK><xml:x a=\"1\">t &amp; "
         "u</xml:x></LinkEndpointToGuestResponse>",
         true},
        {"<GuestJoinConferenceResponse><OK>OK</OK><xml:x a=\"1\">t &amp; "
         "u</xml:x></GuestJoinConferenceResponse>",
         true},
        {"<LinkEndpointToGuestResponse><OK>OK</OK><xml:x/><xml:y/></LinkEndpointToGuestResponse>",
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.alternative);
        Reply r(std::string("<Envelope><Body>") + c.alternative + "</Body></Envelope>");
        ASSERT_EQ(c.parses, r.env != nullptr);
        if (!c.parses)
            continue;
        const char* kept = r.Selector() == 10
                               ? ZcsoapLinkEndpointGuesResponseParamGetUnparsed(
                                     ZcsoapResponsesGetLinkEndpointToGuestResponse(r.Body()))
                               : ZcsoapJoinConferenceGuestResponseParamGetUnparsed(
                                     ZcsoapResponsesGetGuestJoinConferenceResponse(r.Body()));
        EXPECT_EQ("<xml:x a=\"1\">t &amp; u</xml:x>", S(kept));
        // Written back unescaped after "OK": the reply comes back as it was.
        EXPECT_EQ(std::string("<Envelope><Body>") + c.alternative + "</Body></Envelope>",
                  EncodeEnvelope(r.env, r.allocator.Get()));
    }
}

TEST(ZcsoapResponses, ConstructorsFromItems)
{
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    ZcsoapPortalFeatureParam feature[2];
    ZcsoapPortalFeatureParamConstruct(&feature[0], ZCSOAPPORTALFEATURENAMEENUM_ScheduledRoom, true,
                                      a);
    ZcsoapPortalFeatureParamConstruct(&feature[1], ZCSOAPPORTALFEATURENAMEENUM_Guest, false, a);
    ZcsoapGetPortalFeaturesResponseParam features;
    EXPECT_EQ(nullptr, ZcsoapGetPortalFeaturesResponseParamConstruct(&features, feature, 0, a));
    ASSERT_EQ(&features, ZcsoapGetPortalFeaturesResponseParamConstruct(&features, feature, 2, a));
    auto* list = ZcsoapGetPortalFeaturesResponseParamGetPortalFeature(&features);
    ASSERT_EQ(2, list->end - list->begin);
    EXPECT_EQ(ZCSOAPPORTALFEATURENAMEENUM_Guest,
              *ZcsoapPortalFeatureParamGetFeature(list->begin + 1));
    ZcsoapGetPortalFeaturesResponseParamDestruct(&features);

    ZcsoapLoginAttemptParam attempt;
    ZcsoapLoginAttemptParamConstruct(&attempt, a);
    ZcsoapWelcomeBannerContentParam banner;
    EXPECT_EQ(nullptr, ZcsoapWelcomeBannerContentParamConstruct(&banner, "w", &attempt, 0, "d", a));
    ZcsoapLoginAttemptParamDestruct(&attempt);

    ZcsoapRoomAccessOptionsParam option;
    ZcsoapRoomAccessOptionsParamConstruct(&option, ZCSOAPACCESSOPTIONNAME_PIN, "4821", a);
    ZcsoapRoomAccessOptionsResponseParam options;
    EXPECT_EQ(nullptr, ZcsoapRoomAccessOptionsResponseParamConstruct(&options, &option, 0, a));
    ZcsoapRoomAccessOptionsParamDestruct(&option);

    // The body built around a sign-in type answer holds a copy of it.
    ZcsoapLogInTypeResponseParam type;
    ZcsoapLogInTypeResponseParamConstruct(&type, ZCSOAPLOGINTYPE_CAC, "https://idp.example.org", a);
    ZcsoapResponses body;
    ASSERT_EQ(&body, ZcsoapResponsesConstruct71(&body, &type, a));
    ZcsoapLogInTypeResponseParamDestruct(&type);
    EXPECT_EQ(72, QelXsdChoiceZcsoapResponsesGetSelector(ZcsoapResponsesGetC0(&body)));
    auto* held = ZcsoapResponsesGetLogInTypeResponse(&body);
    EXPECT_EQ(ZCSOAPLOGINTYPE_CAC, *ZcsoapLogInTypeResponseParamGetLogInType(held));
    EXPECT_EQ("https://idp.example.org", S(ZcsoapLogInTypeResponseParamGetUrl(held)));
    ZcsoapResponsesDestruct(&body);
    ZcsoapLogInTypeResponseParamConstruct(&type, ZCSOAPLOGINTYPE_CAC, "https://idp.example.org", a);
    allocator.FailAlways();
    EXPECT_EQ(nullptr, ZcsoapResponsesConstruct71(&body, &type, a));
    allocator.Heal();
    ZcsoapLogInTypeResponseParamDestruct(&type);
}

std::string SearchReply(int entities)
{
    std::string text =
        "<Envelope><Header/><Body><SearchResponse><total>" + std::to_string(entities) + "</total>";
    for (int i = 0; i < entities; ++i)
        text += "<Entity><entityID>" + std::to_string(i) +
                "</entityID><EntityType>Member</EntityType><displayName>User</displayName>"
                "<extension>100</extension><description/><RoomMode><isLocked>false</isLocked></"
                "RoomMode>"
                "</Entity>";
    return text + "</SearchResponse></Body></Envelope>";
}

TEST(ZcsoapResponses, EveryFailedAllocationGivesNullOrTheWholeReply)
{
    const std::string text = SearchReply(3);
    std::string expected;
    size_t calls = 0;
    {
        Reply r(text);
        ASSERT_NE(nullptr, r.env);
        calls = r.allocator.Calls();
        expected = EncodeEnvelope(r.env, QelMallocAllocatorGet());
    }
    ASSERT_GT(calls, 0u);
    for (size_t n = 1; n <= calls; ++n)
    {
        SCOPED_TRACE(n);
        QelTestAllocator allocator;
        allocator.FailOnCall(n);
        ZcsoapResponseBody* env = ZcsoapResponseBodyCreateFromXml(text.c_str(), allocator.Get());
        if (env == nullptr)
            continue;
        EXPECT_EQ(expected, EncodeEnvelope(env, QelMallocAllocatorGet()));
        ZcsoapResponseBodyDestroy(env);
    }
}

TEST(ZcsoapResponses, LongListsCostInProportion)
{
    struct Cost
    {
        size_t calls;
        double seconds;
    };
    auto parse = [](int entities)
    {
        const std::string text = SearchReply(entities);
        QelTestAllocator allocator;
        const auto start = std::chrono::steady_clock::now();
        ZcsoapResponseBody* env = ZcsoapResponseBodyCreateFromXml(text.c_str(), allocator.Get());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(nullptr, env);
        const auto* list = ZcsoapSearchResponseParamGetEntity(
            ZcsoapResponsesGetSearchResponse(ZcsoapResponseBodyGetBody(env)));
        EXPECT_EQ(entities, list->end - list->begin);
        const Cost cost{allocator.Calls(), seconds};
        ZcsoapResponseBodyDestroy(env);
        return cost;
    };
    const Cost small = parse(1000);
    const Cost large = parse(10000);
    // Ten times the entities: about ten times the allocations (the list's
    // doublings add a few), and no quadratic time.
    EXPECT_GT(large.calls, 9 * small.calls);
    EXPECT_LT(large.calls, 11 * small.calls);
    EXPECT_LT(large.seconds, 30 * small.seconds + 0.05);
    RecordProperty("calls_1000", static_cast<int>(small.calls));
    RecordProperty("calls_10000", static_cast<int>(large.calls));
    RecordProperty("ms_1000", static_cast<int>(small.seconds * 1000));
    RecordProperty("ms_10000", static_cast<int>(large.seconds * 1000));
}

} // namespace
