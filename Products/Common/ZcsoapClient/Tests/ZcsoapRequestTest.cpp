// The request side of the portal binding: the request root, the selector
// table with its reserved position, the typed members, the required feature
// list, the string choices inside a sequence and what the parse refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "ZcsoapRequests.h"
#include "ZcsoapTestSupport.h"

using zcsoaptest::Encoded;

namespace
{

std::string Body(const char* inner)
{
    return std::string("<soap_Body>") + inner + "</soap_Body>";
}

struct Parsed
{
    explicit Parsed(const std::string& text, QelAllocator* a)
        : r(ZcsoapRequestsCreateFromXml(text.c_str(), a))
    {
    }
    ~Parsed()
    {
        if (r != nullptr)
            ZcsoapRequestsDestroy(r);
    }
    QelInt Selector() const { return QelXsdChoiceZcsoapRequestsGetSelector(&r->C0); }
    ZcsoapRequests* r;
};

// The body parses and holds `selector`, or is refused when that is 0.
void ExpectSelector(const std::string& text, QelInt selector, QelAllocator* allocator)
{
    Parsed p(text, allocator);
    if (selector == 0)
        EXPECT_EQ(p.r, nullptr) << text;
    else if (p.r == nullptr)
        ADD_FAILURE() << text;
    else
        EXPECT_EQ(p.Selector(), selector) << text;
}

std::string EncodeRoot(const ZcsoapRequests* r, bool withNamespace, QelAllocator* a)
{
    return Encoded(a, [&](QelString* out)
                   { return ZcsoapRequestsEncodeRoot(r, withNamespace, false, out); });
}

TEST(ZcsoapRequests, RootWritesTheBodyWithAndWithoutItsNamespace)
{
    QelTestAllocator allocator;
    ZcsoapRequests body;
    ZcsoapRequestsConstructDefaultInternal_(&body, allocator.Get());
    EXPECT_EQ(EncodeRoot(&body, false, allocator.Get()), "<soap_Body></soap_Body>");

    ZcsoapLogOutRequestParam logOut;
    ZcsoapLogOutRequestParamConstruct(&logOut, allocator.Get());
    ASSERT_NE(QelXsdChoiceZcsoapRequestsSetLogOutRequest(&body.C0, &logOut), nullptr);
    EXPECT_EQ(EncodeRoot(&body, false, allocator.Get()),
              "<soap_Body><LogOutRequest></LogOutRequest></soap_Body>");
    EXPECT_EQ(EncodeRoot(&body, true, allocator.Get()),
              std::string("<Zcsoap:soap_Body xmlns:Zcsoap=\"") + ZCSOAP_NAMESPACE +
                  "\"><LogOutRequest></LogOutRequest></Zcsoap:soap_Body>");
    ZcsoapLogOutRequestParamDestruct(&logOut);
    ZcsoapRequestsDestruct(&body);
}

// The body built around a sign-in type request holds a copy of it.
TEST(ZcsoapRequests, BodyBuiltAroundTheSignInTypeRequest)
{
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    ZcsoapLogInTypeRequestParam type;
    ZcsoapLogInTypeRequestParamConstruct(&type, a);
    ZcsoapRequests body;
    ASSERT_EQ(&body, ZcsoapRequestsConstruct70(&body, &type, a));
    EXPECT_EQ(71, QelXsdChoiceZcsoapRequestsGetSelector(ZcsoapRequestsGetC0(&body)));
    EXPECT_NE(nullptr, ZcsoapRequestsGetLogInTypeRequest(&body));
    EXPECT_EQ(EncodeRoot(&body, false, a),
              "<soap_Body><LogInTypeRequest></LogInTypeRequest></soap_Body>");
    ZcsoapRequestsDestruct(&body);
    ZcsoapLogInTypeRequestParamDestruct(&type);
}

TEST(ZcsoapRequests, SelectorNamesSkipTheReservedPosition)
{
    const struct
    {
        QelInt selector;
        const char* name;
    } cases[] = {
        {0, "Unknown enum"},
        {1, "QELXSDCHOICEZCSOAPREQUESTS_clientVersionRequest"},
        {2, "Unknown enum"},
        {52, "QELXSDCHOICEZCSOAPREQUESTS_getLoginAndWelcomeBannerRequest"},
        {67, "QELXSDCHOICEZCSOAPREQUESTS_muteAudioServerAllRequest"},
        {71, "QELXSDCHOICEZCSOAPREQUESTS_logInTypeRequest"},
        {72, "Unknown enum"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(QelXsdChoiceZcsoapRequestsEnumsToCStr(c.selector), c.name) << c.selector;
}

TEST(ZcsoapRequests, SettingAnotherAlternativeReplacesTheHeldOne)
{
    QelTestAllocator allocator, other;
    ZcsoapFilterParam filter;
    ZcsoapFilterParamConstruct(&filter, allocator.Get());
    ASSERT_NE(ZcsoapFilterParamSetQuery(&filter, "ann"), nullptr);
    ZcsoapSearchRequestParam search;
    ZcsoapSearchRequestParamConstruct(&search, &filter, allocator.Get());
    ZcsoapLogOutRequestParam logOut;
    ZcsoapLogOutRequestParamConstruct(&logOut, allocator.Get());

    QelXsdChoiceZcsoapRequests choice;
    QelXsdChoiceZcsoapRequestsConstructDefaultInternal_(&choice, allocator.Get());
    ASSERT_NE(QelXsdChoiceZcsoapRequestsSetSearchRequest(&choice, &search), nullptr);
    ASSERT_NE(QelXsdChoiceZcsoapRequestsSetLogOutRequest(&choice, &logOut), nullptr);
    EXPECT_EQ(QelXsdChoiceZcsoapRequestsGetSelector(&choice), 28);
    EXPECT_EQ(QelXsdChoiceZcsoapRequestsGetSearchRequest(&choice), nullptr);

    // Assign over the same alternative keeps the target's allocator; over
    // another one the target is rebuilt as a copy, allocator included.
    const struct
    {
        bool sameAlternative;
        QelAllocator* expected;
    } cases[] = {{true, other.Get()}, {false, allocator.Get()}};
    for (const auto& c : cases)
    {
        QelXsdChoiceZcsoapRequests target;
        QelXsdChoiceZcsoapRequestsConstructDefaultInternal_(&target, other.Get());
        if (c.sameAlternative)
            QelXsdChoiceZcsoapRequestsSetLogOutRequest(&target, &logOut);
        else
            QelXsdChoiceZcsoapRequestsSetSearchRequest(&target, &search);
        ASSERT_NE(QelXsdChoiceZcsoapRequestsAssign(&target, &choice), nullptr);
        EXPECT_EQ(QelXsdChoiceZcsoapRequestsGetSelector(&target), 28);
        EXPECT_EQ(target.allocator, c.expected) << c.sameAlternative;
        QelXsdChoiceZcsoapRequestsDestruct(&target);
    }

    QelXsdChoiceZcsoapRequestsDestruct(&choice);
    ZcsoapLogOutRequestParamDestruct(&logOut);
    ZcsoapSearchRequestParamDestruct(&search);
    ZcsoapFilterParamDestruct(&filter);
}

TEST(ZcsoapRequests, ParseMatchesElementNamesExactly)
{
    QelTestAllocator allocator;
    const struct
    {
        const char* inner;
        QelInt selector; // 0: refused
    } cases[] = {
        {"<LogOutRequest/>", 28},
        {"<logOutRequest/>", 0},
        {"<LogInAsGuestRequest/>", 0},
        {"<LogInGuestRequest/>", 9},
        {"<getLoginAndWelcomeBannerRequest/>", 52},
        {"<GetEntityByRoomKeyRequest/>", 36},
        {"<GetEntityByRoomKeyRequest><roomKey>k</roomKey></GetEntityByRoomKeyRequest>", 0},
        {"<JoinConferenceRequest><conferenceID>c</conferenceID><pin>1</pin></"
         "JoinConferenceRequest>",
         0},
        {"<JoinIPCConferenceRequest><local-part>a</local-part><domain>d</domain></"
         "JoinIPCConferenceRequest>",
         0},
        {"<JoinIPCConferenceRequest><localPart>a</localPart><domain>d</domain></"
         "JoinIPCConferenceRequest>",
         5},
        {"<LogInTypeRequest unparsedAttr=\"x\"><z:a xmlns:z=\"urn:z\"/></LogInTypeRequest>", 71},
    };
    for (const auto& c : cases)
    {
        ExpectSelector(Body(c.inner), c.selector, allocator.Get());
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
}

TEST(ZcsoapRequests, EnumerationTextsMatchExactlyOrLeaveTheCode)
{
    QelTestAllocator allocator;
    const struct
    {
        const char* text;
        ZcsoapClientTypeEnum code;
    } cases[] = {
        {"M", ZCSOAPCLIENTTYPEENUM_M},        {"I", ZCSOAPCLIENTTYPEENUM_I},
        {"L", ZCSOAPCLIENTTYPEENUM_L},        {"m", ZCSOAPCLIENTTYPEENUM_UNKNOWN},
        {" M", ZCSOAPCLIENTTYPEENUM_UNKNOWN}, {"", ZCSOAPCLIENTTYPEENUM_UNKNOWN},
    };
    for (const auto& c : cases)
    {
        Parsed p(Body(("<ClientVersionRequest><ClientType>" + std::string(c.text) +
                       "</ClientType></ClientVersionRequest>")
                          .c_str()),
                 allocator.Get());
        ASSERT_NE(p.r, nullptr) << c.text;
        EXPECT_EQ(*ZcsoapClientVersionRequestParamGetClientType(
                      ZcsoapRequestsGetClientVersionRequest(p.r)),
                  c.code)
            << '"' << c.text << '"';
    }
    // A code outside the values has no text: the element is written empty.
    ZcsoapClientVersionRequestParam version;
    ZcsoapClientVersionRequestParamConstruct(&version, 11, allocator.Get());
    EXPECT_EQ(Encoded(allocator.Get(),
                      [&](QelString* out)
                      {
                          return ZcsoapClientVersionRequestParamEncode(
                              &version, "ClientVersionRequest", "", "", false, out);
                      }),
              "<ClientVersionRequest><ClientType></ClientType></ClientVersionRequest>");
    ZcsoapClientVersionRequestParamDestruct(&version);
    EXPECT_STREQ(ZcsoapClientTypeEnumToCStr(11), "ERROR!");
    EXPECT_STREQ(ZcsoapEndpointFeatureNameEnumToCStr(0), "LectureMode");

    Parsed filter(Body("<SearchRequest><Filter><dir>asc</dir><EntityType>room</EntityType></"
                       "Filter></SearchRequest>"),
                  allocator.Get());
    ASSERT_NE(filter.r, nullptr);
    ZcsoapFilterParam* f =
        ZcsoapSearchRequestParamGetFilter(ZcsoapRequestsGetSearchRequest(filter.r));
    EXPECT_EQ(*ZcsoapFilterParamGetDir(f), ZCSOAPSORTDIRENUM_UNKNOWN);
    EXPECT_EQ(*ZcsoapFilterParamGetEntityType(f), ZCSOAPENTITYTYPEENUM_UNKNOWN);
    Parsed empty(Body("<SearchRequest><Filter/></SearchRequest>"), allocator.Get());
    ASSERT_NE(empty.r, nullptr);
    EXPECT_EQ(ZcsoapFilterParamGetQuery(
                  ZcsoapSearchRequestParamGetFilter(ZcsoapRequestsGetSearchRequest(empty.r))),
              nullptr);
}

TEST(ZcsoapRequests, EndpointFeatureListNeedsAnItemAndKeepsTheirOrder)
{
    QelTestAllocator allocator;
    ZcsoapEndpointFeatureParam items[2];
    ZcsoapEndpointFeatureParamConstruct(&items[0], ZCSOAPENDPOINTFEATURENAMEENUM_LectureMode, true,
                                        allocator.Get());
    ZcsoapEndpointFeatureParamConstruct(&items[1], ZCSOAPENDPOINTFEATURENAMEENUM_LectureMode, false,
                                        allocator.Get());
    ZcsoapSetEndpointDetailsRequestParam details;
    EXPECT_EQ(
        ZcsoapSetEndpointDetailsRequestParamConstruct(&details, "e1", items, 0, allocator.Get()),
        nullptr);
    ASSERT_NE(
        ZcsoapSetEndpointDetailsRequestParamConstruct(&details, "e1", items, 2, allocator.Get()),
        nullptr);
    ZcsoapSetEndpointDetailsRequestParamSetDeviceModel(&details, "box");
    EXPECT_EQ(
        Encoded(allocator.Get(),
                [&](QelString* out) {
                    return ZcsoapSetEndpointDetailsRequestParamEncode(&details, "D", "", "", false,
                                                                      out);
                }),
        "<D><EID>e1</EID>"
        "<EndpointFeature><feature>LectureMode</feature><enable>true</enable></EndpointFeature>"
        "<EndpointFeature><feature>LectureMode</feature><enable>false</enable></EndpointFeature>"
        "<deviceModel>box</deviceModel></D>");
    ZcsoapSetEndpointDetailsRequestParamDestruct(&details);
}

TEST(ZcsoapRequests, StringChoicesSetFromTheRecordsAllocator)
{
    QelTestAllocator allocator;
    // After default construction and after a parse alike.
    ZcsoapJoinConferenceRequestParam built;
    ZcsoapJoinConferenceRequestParamConstruct(&built, allocator.Get());
    Parsed parsed(
        Body("<JoinConferenceRequest><conferenceID>c1</conferenceID></JoinConferenceRequest>"),
        allocator.Get());
    ASSERT_NE(parsed.r, nullptr);
    for (ZcsoapJoinConferenceRequestParam* join :
         {&built, ZcsoapRequestsGetJoinConferenceRequest(parsed.r)})
    {
        QelXsdChoiceZcsoapJoinConferenceRequestParam* c =
            ZcsoapJoinConferenceRequestParamGetC0(join);
        ASSERT_NE(QelXsdChoiceZcsoapJoinConferenceRequestParamSetConferenceID(c, "c2"), nullptr);
        ASSERT_NE(QelXsdChoiceZcsoapJoinConferenceRequestParamSetExtension(c, "700"), nullptr);
        EXPECT_EQ(QelXsdChoiceZcsoapJoinConferenceRequestParamGetSelector(c), 2);
        EXPECT_EQ(QelXsdChoiceZcsoapJoinConferenceRequestParamGetConferenceID(c), nullptr);
        EXPECT_STREQ(QelXsdChoiceZcsoapJoinConferenceRequestParamGetExtension(c), "700");
        EXPECT_EQ(c->value.extension.allocator, allocator.Get());

        allocator.FailAlways();
        EXPECT_EQ(QelXsdChoiceZcsoapJoinConferenceRequestParamSetConferenceID(
                      c, "a long conference name"),
                  nullptr);
        allocator.Heal();
        EXPECT_EQ(QelXsdChoiceZcsoapJoinConferenceRequestParamGetSelector(c), 0);
    }
    ZcsoapJoinConferenceRequestParamDestruct(&built);
}

// A request as the portal client writes it: the request element and a line
// per child, every tag under the operation's service prefix; "Name{" opens a
// group, "}" closes it, and an element name ending in "/" is written empty.
std::string ClientText(const std::string& prefix, std::string element,
                       const std::vector<std::string>& children)
{
    const std::string p = "<" + prefix + ":";
    if (element.back() == '/')
        return p + element.substr(0, element.size() - 1) + "/>";
    std::string text = p + element + ">\n";
    std::vector<std::string> open;
    for (const std::string& c : children)
        if (c == "}")
        {
            text += "</" + prefix + ":" + open.back() + ">\n";
            open.pop_back();
        }
        else if (c.back() == '{')
        {
            open.push_back(c.substr(0, c.size() - 1));
            text += p + open.back() + ">\n";
        }
        else
        {
            const std::string name = c.substr(0, c.find('=')), value = c.substr(c.find('=') + 1);
            text += p + name + ">" + value + "</" + prefix + ":" + name + ">\n";
        }
    return text + "</" + prefix + ":" + element + ">";
}

// The portal client's own request texts, each wrapped in a body with its
// service prefixes declared. They parse, but for the requests it names
// otherwise, the guest join that carries more than its type, and the texts
// with children that their types do not take. Inside the request choice a
// missing required member is no error, so the bodies without one parse; the
// guest's endpoint details parse with everything from the guest ID on taken
// as wildcard items.
TEST(ZcsoapRequests, PortalClientTextsParseButTheRenamedAndWidenedOnes)
{
    QelTestAllocator allocator;
    const struct
    {
        const char* prefix;
        const char* element;
        std::vector<std::string> children;
        QelInt selector; // 0: refused
    } cases[] = {
        // Session and account.
        {"user", "LogInRequest", {}, 7},
        {"cac", "LogInRequest", {"ClientType=M"}, 7},
        {"user",
         "LinkEndpointRequest",
         {"EID=e1", "clientType=M", "applicationName=Zelto", "deviceModel=box", "pak2=true"},
         8},
        {"gues", "LogInAsGuestRequest", {"roomKey=k1", "guestName=Ann"}, 0},
        {"gues",
         "LinkEndpointToGuestRequest",
         {"guestID=7", "EID=e1", "vrIP=10.0.0.1", "clientType=M", "pak2=true"},
         0},
        {"gues", "GuestJoinConferenceRequest", {"guestID=7", "pin=1234", "referenceNumber=r1"}, 0},
        {"user", "GetEntityByRoomKeyRequest", {"roomKey=k1"}, 0},
        {"gues", "GetPortalVersionRequest", {}, 30},
        {"user", "GetPortalVersionRequest", {}, 30},
        {"gen", "LogInTypeRequest", {}, 71},
        {"gues", "GetPortalFeaturesRequest", {}, 51},
        {"v1", "GetPortalFeaturesRequest", {}, 51},
        {"v1", "getLoginAndWelcomeBannerRequest/", {}, 52},
        {"gues",
         "SetEndpointDetailsRequest",
         {"guestID=7", "EID=e1", "EndpointFeature{", "feature=LectureMode", "enable=true", "}"},
         63},
        {"user",
         "SetEndpointDetailsRequest",
         {"EID=e1", "EndpointFeature{", "feature=LectureMode", "enable=false", "}",
          "applicationName=Zelto", "applicationVersion=4.2", "applicationOs=Debian 12",
          "deviceModel=box"},
         63},
        {"user", "SetEndpointDetailsRequest", {"EID=e1"}, 63}, // feature reporting off
        {"des", "GenerateAuthTokenRequest", {"validityTime=0", "endpointId=e1"}, 50},
        {"des", "BrowserAccessKeyRequest", {}, 3},
        {"cac", "GetUserNameRequest", {}, 35},
        {"v1", "PortalPrefixRequest", {}, 60},
        {"v1", "GetChangePasswordHtmlUrlWithTokenRequest", {}, 65},
        {"user", "UpdatePasswordRequest", {"password=secret"}, 39},
        {"user", "LogOutRequest", {}, 28},
        {"v1", "LogoutAllOtherSessionsRequest", {}, 64},
        {"user", "MyAccountRequest", {}, 15},
        {"user",
         "SearchRequest",
         {"Filter{", "start=0", "limit=50", "sortBy=name", "dir=ASC", "query=ann", "}"},
         12},
        {"user",
         "SearchMyContactsRequest",
         {"Filter{", "start=0", "limit=50", "sortBy=extension", "dir=DESC", "query=", "}"},
         14},
        {"user",
         "SearchByEntityIDRequest",
         {"entityID=e1", "Filter{", "start=0", "limit=1", "}"},
         18},
        {"user", "GetEntityByEntityIDRequest", {"entityID=e1"}, 19},
        {"user", "AddToMyContactsRequest", {"entityID=e1"}, 16},
        {"user", "RemoveFromMyContactsRequest", {"entityID=e1"}, 17},
        // Rooms and conferences.
        {"user", "JoinConferenceRequest", {"conferenceID=c1", "PIN=1234", "referenceNumber=r1"}, 4},
        {"user", "JoinConferenceRequest", {"extension=700"}, 4},
        {"user", "JoinConferenceRequest", {"conferenceID=c1", "pin=1234"}, 0},
        {"user", "JoinIPCConferenceRequest", {"local-part=room", "domain=example.org"}, 0},
        {"des", "StartMyConferenceRequest", {"referenceNumber=r1"}, 6},
        {"user", "DirectCallRequest", {"invite=ann@example.org"}, 13},
        {"user", "DirectCallRequest", {"entityID=e1"}, 13},
        {"v1", "InviteToConferenceRequest", {"conferenceID=c1", "invite=ann@example.org"}, 20},
        {"user", "InviteToConferenceRequest", {"conferenceID=c1", "entityID=e1"}, 20},
        {"v1", "LeaveConferenceRequest", {"conferenceID=c1", "participantID=p1"}, 29},
        {"v1",
         "GetParticipantsRequest",
         {"conferenceID=c1", "Filter{", "start=0", "limit=10", "dir=DESC", "}"},
         21},
        {"user", "CreateRoomRequest", {"name=Room", "extension=700"}, 22},
        {"user", "DeleteRoomRequest", {"roomID=r1"}, 23},
        {"user", "CreateRoomPINRequest", {"roomID=r1", "PIN=1234"}, 24},
        {"user", "RemoveRoomPINRequest", {"roomID=r1"}, 25},
        {"user", "LockRoomRequest", {"roomID=c1", "moderatorPIN=99"}, 26},
        {"user", "UnlockRoomRequest", {"roomID=c1"}, 27},
        {"user", "CreateRoomURLRequest", {"roomID=r1"}, 37},
        {"user", "RemoveRoomURLRequest", {"roomID=r1"}, 38},
        {"v1", "MuteAudioRequest", {"conferenceID=c1", "participantID=p1"}, 31},
        {"v1", "UnmuteAudioRequest", {"conferenceID=c1", "participantID=p1"}, 32},
        {"v1", "StartVideoRequest", {"conferenceID=c1", "participantID=p1"}, 33},
        {"v1", "StopVideoRequest", {"conferenceID=c1", "participantID=p1"}, 34},
        {"v1", "CreateWebcastURLRequest", {"roomID=r1"}, 40},
        {"v1", "RemoveWebcastURLRequest", {"roomID=r1"}, 41},
        {"v1", "GetWebcastURLRequest", {"roomID=r1"}, 42},
        {"v1", "CreateWebcastPINRequest", {"roomID=r1", "PIN=55"}, 43},
        {"v1", "RemoveWebcastPINRequest", {"roomID=r1"}, 44},
        {"v1", "CreateModeratorPINRequest", {"roomID=r1", "PIN=99"}, 45},
        {"v1", "RemoveModeratorPINRequest", {"roomID=r1"}, 46},
        {"v1", "GetModeratorURLWithTokenRequest", {"roomID=r1"}, 53},
        {"v1", "CreateScheduledRoomRequest", {"setPIN=true"}, 47},
        {"v1", "GetInviteContentRequest", {"roomID=r1"}, 48},
        {"v1", "GetConferenceIDRequest", {}, 49},
        {"v1", "RoomAccessOptionsRequest", {"roomID=r1"}, 0},
        {"v1",
         "StartRecordingRequest",
         {"conferenceID=c1", "recorderPrefix=rec", "webcast=false"},
         54},
        {"v1", "StopRecordingRequest", {"conferenceID=c1", "recorderID=-1", "moderatorPIN=99"}, 55},
        {"v1", "PauseRecordingRequest", {"conferenceID=c1", "recorderID=3"}, 56},
        {"v1", "ResumeRecordingRequest", {"conferenceID=c1", "recorderID=3"}, 57},
        {"v1", "GetRecordingProfilesRequest", {}, 59},
        {"gues", "RaiseHandRequest", {"guestID=7", "username=Ann"}, 61},
        {"v1", "UnraiseHandRequest", {}, 62},
        {"v1", "disconnectConferenceAllRequest", {"conferenceID=c1", "moderatorPIN=99"}, 66},
        {"v1", "muteAudioServerAllRequest", {"conferenceID=c1", "muteState=true"}, 67},
        {"v1", "muteAudioClientAllRequest", {"conferenceID=c1"}, 68},
        {"v1",
         "muteVideoServerAllRequest",
         {"conferenceID=c1", "muteState=false", "moderatorPIN=99"},
         69},
        {"v1", "muteVideoClientAllRequest", {"conferenceID=c1"}, 70},
    };
    std::string namespaces;
    for (const char* prefix : {"user", "v1", "gues", "gen", "cac", "des"})
        namespaces += std::string(" xmlns:") + prefix + "=\"http://portal.example/" + prefix + "\"";
    const auto wrapped =
        [&](const char* prefix, const char* element, const std::vector<std::string>& children)
    {
        return "<soap_Body" + namespaces + ">\n" + ClientText(prefix, element, children) +
               "\n</soap_Body>";
    };
    for (const auto& c : cases)
    {
        ExpectSelector(wrapped(c.prefix, c.element, c.children), c.selector, allocator.Get());
    }
    {
        Parsed guest(wrapped("gues", "SetEndpointDetailsRequest", {"guestID=7", "EID=e1"}),
                     allocator.Get());
        ASSERT_NE(guest.r, nullptr);
        const ZcsoapSetEndpointDetailsRequestParam* details =
            ZcsoapRequestsGetSetEndpointDetailsRequest(guest.r);
        EXPECT_STREQ(ZcsoapSetEndpointDetailsRequestParamGetEID(details), "");
        const QelVector_QelString* items =
            ZcsoapSetEndpointDetailsRequestParamGetUnparsedConst(details);
        ASSERT_NE(items, nullptr);
        EXPECT_EQ(items->end - items->begin, 2);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
}

} // namespace
