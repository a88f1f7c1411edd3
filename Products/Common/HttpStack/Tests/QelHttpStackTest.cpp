// The HTTP stack interface: the insert-once property map, the records'
// defaults and the calls through the plug-in tables.
#include <gtest/gtest.h>

#include <string>

#include "QelHttpStack.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

// Checks the HTTP interface records without any network. The runtime is started once before the
// tests and shut down after them. The control tests cover set-once properties and the texts of the
// names, the record test covers defaults and stored values, and the last test takes a session
// through connect, send and disconnect with a fake plug-in. The fake appends its calls to a string
// that the test then compares, so both their order and the arguments that arrived are checked.
struct Runtime : testing::Environment
{
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
testing::Environment* const g_runtime = testing::AddGlobalTestEnvironment(new Runtime);

QelAllocator* Alloc()
{
    return QelMallocAllocatorGetDefault();
}

struct Control
{
    // EXPECT is used because ASSERT returns from its function and cannot be used in a constructor.
    Control() { EXPECT_NE(nullptr, QelHttpControlConstructDefault(&control, Alloc())); }
    ~Control() { QelHttpControlDestruct(&control); }
    QelHttpControl control;
};

TEST(QelHttpControlTest, PropertyIsSetOnceAndAbsentNameGivesNull)
{
    Control c;
    EXPECT_EQ(nullptr, QelHttpControlGetValCStr(&c.control, QelHttpControlStringSoapAction));
    EXPECT_TRUE(QelHttpControlSetProp(&c.control, QelHttpControlStringSoapAction, "first"));
    EXPECT_FALSE(QelHttpControlSetProp(&c.control, QelHttpControlStringSoapAction, "second"));
    EXPECT_STREQ("first", QelHttpControlGetValCStr(&c.control, "SoapAction"));
    // Names compare exactly, so a differently cased key is another property.
    EXPECT_EQ(nullptr, QelHttpControlGetValCStr(&c.control, "SOAPAction"));
    // An empty value is still a present property: reading it gives "" and not the NULL of an
    // absent name.
    EXPECT_TRUE(QelHttpControlSetProp(&c.control, QelHttpControlStringUserPass, ""));
    EXPECT_STREQ("", QelHttpControlGetValCStr(&c.control, "UserPass"));
    // Shows that the walk over a filled map comes to its end; no output is checked.
    QelHttpControlPrint(&c.control);
    EXPECT_EQ(nullptr, c.control.progressFunction);
    EXPECT_EQ(nullptr, c.control.downloadFile);
}

TEST(QelHttpControlTest, EveryKeyAndValueHasItsText)
{
    const std::pair<const char*, const char*> names[] = {
        {QelHttpControlStringConnection, "Connection"},
        {QelHttpControlStringCertificate, "Certificate"},
        {QelHttpControlStringVerifyPeer, "VerifyPeer"},
        {QelHttpControlStringUserAgent, "User-Agent"},
        {QelHttpControlStringFileDownload, "FileDownload"},
        {QelHttpControlStringSoapAction, "SoapAction"},
        {QelHttpControlStringUserPass, "UserPass"},
        {QelHttpControlStringWebProxyAddress, "WebProxyAddress"},
        {QelHttpControlStringWebProxyPort, "WebProxyPort"},
        {QelHttpControlStringWebProxyAuthInfo, "WebProxyAuthInfo"},
        {QelHttpControlStringUserName, "UserName"},
        {QelHttpControlStringPassword, "Password"},
        {QelHttpControlStringCac, "Cac"},
        {QelHttpControlStringCacCertificate, "CacCertificate"},
        {QelHttpControlStringValueTrue, "True"},
        {QelHttpControlStringValueFalse, "False"},
        {QelHttpControlStringValueSecure, "Secure"},
        {QelHttpControlStringValueNonSecure, "NonSecure"},
    };
    Control c;
    for (const auto& [constant, text] : names)
    {
        EXPECT_STREQ(text, constant);
        // Each key is its own entry of the map.
        EXPECT_TRUE(QelHttpControlSetProp(&c.control, constant, text)) << text;
    }
    // A second pass, after all 18 names are in, shows that later inserts disturbed none of the
    // earlier entries. That is more than the 13 buckets the control asks for, so if the table
    // keeps that size some entries share a bucket.
    for (const auto& [constant, text] : names)
        EXPECT_STREQ(text, QelHttpControlGetValCStr(&c.control, constant));
}

TEST(QelHttpResponseTest, UnsentResponseIsAllZeroAndRequestKeepsItsBody)
{
    QelHttpResponse response;
    QelHttpResponseConstructDefault(&response, Alloc());
    EXPECT_EQ(0u, QelHttpResponseGetHttpStatusCode(&response));
    EXPECT_EQ(0u, QelHttpResponseGetPluginStatusCode(&response));
    EXPECT_STREQ("", QelHttpResponseGetBodyCStr(&response));
    EXPECT_STREQ("", QelHttpResponseGetRedirectURLCStr(&response));
    EXPECT_TRUE(QelHttpResponseSetRedirectURL(&response, "https://elsewhere/"));
    EXPECT_STREQ("https://elsewhere/", QelHttpResponseGetRedirectURLCStr(&response));
    QelHttpResponseSetHttpStatusCode(&response, 302);
    QelHttpResponseSetPluginStatusCode(&response, 28);
    EXPECT_EQ(302u, QelHttpResponseGetHttpStatusCode(&response));
    EXPECT_EQ(28u, QelHttpResponseGetPluginStatusCode(&response));
    QelHttpResponseDestruct(&response);

    QelHttpRequest request;
    QelHttpRequestConstructDefault(&request, Alloc());
    EXPECT_STREQ("", QelHttpRequestGetBodyCStr(&request));
    EXPECT_EQ(Alloc(), QelHttpRequestGetAllocator(&request));
    EXPECT_TRUE(QelHttpRequestSetBodyCStr(&request, "<Envelope/>"));
    EXPECT_STREQ("<Envelope/>", QelHttpRequestGetBodyCStr(&request));
    QelString other;
    QelStringConstructCStr(&other, "<Other/>", Alloc());
    EXPECT_TRUE(QelHttpRequestSetBody(&request, &other));
    // The source is destructed before the body is read, which shows that the request holds its own
    // copy of the text.
    QelStringDestruct(&other);
    EXPECT_STREQ("<Other/>", QelHttpRequestGetBodyCStr(&request));
    QelHttpRequestDestruct(&request);
}

// A plug-in that records what reached each slot.
struct FakeSession
{
    // Must stay the first member: the slots get a pointer to base and cast it back to the whole
    // FakeSession.
    QelHttpSession base;
    std::string url;
    std::string calls;
};

QelHttpSession* FakeCreate(QelHttpStack*, const char* url, QelAllocator*)
{
    auto* session = new FakeSession;
    session->url = url;
    // Static, because the session keeps just the pointer and uses the table after this function
    // has returned. The entries are positional: connect, disconnect, sendRequest.
    static const QelHttpSessionPlugIn table = {
        [](QelHttpSession* s)
        {
            reinterpret_cast<FakeSession*>(s)->calls += "connect ";
            return true;
        },
        [](QelHttpSession* s) { reinterpret_cast<FakeSession*>(s)->calls += "disconnect "; },
        [](QelHttpSession* s, const QelHttpRequest* request, const QelHttpControl* control,
           QelHttpResponse* response)
        {
            auto* fake = reinterpret_cast<FakeSession*>(s);
            // The property value is appended without a NULL check, so a test that sends through
            // this fake must set SoapAction first.
            fake->calls += std::string("send:") + QelHttpRequestGetBodyCStr(request) + ":" +
                           QelHttpControlGetValCStr(control, QelHttpControlStringSoapAction) + " ";
            QelHttpResponseSetHttpStatusCode(response, 200);
            return true;
        }};
    QelHttpSessionConstructBase(&session->base, &table);
    return &session->base;
}

TEST(QelHttpStackTest, CallsGoThroughThePlugInTables)
{
    static const QelHttpStackPlugIn stackTable = {FakeCreate};
    QelHttpStack stack;
    ASSERT_EQ(&stack, QelHttpStackConstructBase(&stack, &stackTable));
    QelHttpSession* session = QelHttpStackCreateSession(&stack, "http://portal/x", Alloc());
    ASSERT_NE(nullptr, session);
    auto* fake = reinterpret_cast<FakeSession*>(session);
    EXPECT_EQ("http://portal/x", fake->url);

    QelHttpRequest request;
    QelHttpRequestConstructDefault(&request, Alloc());
    QelHttpRequestSetBodyCStr(&request, "body");
    QelHttpResponse response;
    QelHttpResponseConstructDefault(&response, Alloc());
    Control c;
    QelHttpControlSetProp(&c.control, QelHttpControlStringSoapAction, "Op");
    EXPECT_TRUE(QelHttpSessionConnect(session));
    EXPECT_TRUE(QelHttpSessionSendRequest(session, &request, &c.control, &response));
    QelHttpSessionDisconnect(session);
    // The fake ends its entries with a space, so the expected text ends with one too. The middle
    // entry joins the request body and the SoapAction value with colons.
    EXPECT_EQ("connect send:body:Op disconnect ", fake->calls);
    EXPECT_EQ(200u, QelHttpResponseGetHttpStatusCode(&response));
    QelHttpResponseDestruct(&response);
    QelHttpRequestDestruct(&request);
    // Deleted through the full type, because the base record has no virtual destructor and knows
    // nothing of the two strings.
    delete fake;
    QelHttpStackDestruct(&stack);
}

} // namespace
