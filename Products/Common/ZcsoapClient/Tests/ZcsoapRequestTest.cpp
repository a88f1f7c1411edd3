// The request side of the portal binding: the request root, the selector
// table with its reserved position, the typed members, the required feature
// list, the string choices inside a sequence and what the parse refuses.
#include <gtest/gtest.h>

#include <string>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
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
        Parsed p(Body(c.inner), allocator.Get());
        if (c.selector == 0)
            EXPECT_EQ(p.r, nullptr) << c.inner;
        else if (p.r == nullptr)
            ADD_FAILURE() << c.inner;
        else
            EXPECT_EQ(p.Selector(), c.selector) << c.inner;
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

} // namespace
