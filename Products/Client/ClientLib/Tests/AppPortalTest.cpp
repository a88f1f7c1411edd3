// The logic's portal client: the result records of each request type, the
// client error rules, the feature-list lookups and the helpers; and requests
// run on their threads against the loopback portal peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppLogicInternal.h"
#include "AppLogicTesting.h"
#include "AppPortal.h"
#include "AppPortalClient.h"
#include "AppPortalTesting.h"
#include "AppSignIn.h"
#include "ClientTestSupport.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/Tests/ProxyTestSupport.h"
#include "Products/Common/ZcsoapClient/AppZcsoapClient.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"
#include "ZeltoClientTesting.h"

namespace
{

using qelpeer::PortalEntity;
using qelpeer::PortalInjection;
using qelpeer::PortalSoapPeer;

// ------------------------------------------------------------ results

struct Payload
{
    // The parentheses value-initialise the payload, so fields a test leaves alone read as zero or
    // empty text; several tests rely on this for the ends of strings they copy in.
    std::unique_ptr<ZeltoClientSoapPayload_> p{new ZeltoClientSoapPayload_()};
    // One buffer of the largest record size serves every request type. Make writes into it again
    // on each call, so a reference taken from As before a second Make shows the bytes of the later
    // record.
    std::vector<uint8_t> out = std::vector<uint8_t>(ZELTO_CLIENT_SOAP_OUT_EVENT_MAX);
    // Prepares an answer that counts as a success: HTTP status 200, result 1000 and request id 77.
    // A test then changes just the values it is about. The op is initialised first because the
    // status and result are stored inside it.
    explicit Payload(int32_t type)
    {
        AppZcsoapRequestInit(&p->op);
        p->effectiveType = type;
        p->requestId = 77;
        p->op.httpStatus = 200;
        p->op.resultCode = 1000;
    }
    // The destructor body runs before the members go, so the op is released while the payload that
    // contains it still exists.
    ~Payload() { AppZcsoapRequestRelease(&p->op); }
    // Builds the outgoing record from the payload and returns its size in bytes. A size of 0 means
    // that the request type has no record of its own, which the end of the TypeRecords test
    // checks.
    uint32_t Make() { return ZeltoClientPrivateMakeSoapResponse(p.get(), out.data()); }
    // Reads the buffer as T without checking it against the type given to the constructor, so the
    // caller has to name the record that belongs to that request type.
    template <typename T> const T& As() const { return *reinterpret_cast<const T*>(out.data()); }
};

TEST(AppPortalResults, ResultCodesAndClientErrors)
{
    // These codes pass through as they are. The second loop takes neighbours such as 1020 and
    // 1025, which lie inside the same span and still become 1001, so the mapping works on listed
    // values and not on a range.
    for (int32_t code : {500, 1000, 1004, 1019, 1024, 1026})
        EXPECT_EQ(code, ZeltoClientPrivateMapResultCode(code));
    for (int32_t code : {1020, 1025, 999, 0, 1027})
        EXPECT_EQ(1001, ZeltoClientPrivateMapResultCode(code)) << code;

    struct Row
    {
        int32_t error, status, result;
        uint32_t expected;
    };
    // Columns are error, HTTP status, result code and expected client error. With no error and no
    // status the outcome is 65535. Status 301 is reported as 302. A 500 stands while the result is
    // 1000, but gives way to a specific result such as 1004. A 401 replaces error 65535, error
    // 3000 becomes 65535, and error 200 counts as none.
    const Row rows[] = {{0, 200, 1000, 0},      {28, 0, 1000, 28},   {2001, 0, 1000, 2001},
                        {0, 0, 1000, 65535},    {0, 301, 1000, 302}, {0, 500, 1000, 500},
                        {0, 500, 1004, 1004},   {0, 404, 1000, 404}, {65535, 401, 1001, 401},
                        {3000, 0, 1000, 65535}, {200, 0, 1000, 0}};
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, FormZeltoClientError(row.error, row.status, row.result))
            << row.error << " " << row.status << " " << row.result;
}

TEST(AppPortalResults, AccountAndParticipantConversions)
{
    // The page holds three entries out of a total of 40, so the record has to carry both numbers
    // apart: total from the portal, numEntries from the page.
    Payload search(12);
    search.p->op.total = 40;
    search.p->op.start = 3;
    search.p->op.entityCount = 3;
    // The values are picked on both sides of the conversion: member status 0 and 11 come out as 2
    // while 7 is kept. In the next array entity type 5 becomes 3 and 2 is kept. Member mode 9 is
    // turned into 3 in the same way.
    const int32_t statuses[] = {0, 11, 7};
    const int32_t types[] = {5, 2, 1};
    for (int i = 0; i < 3; ++i)
    {
        AppZcsoapAccountData_& e = search.p->op.entities[i];
        std::snprintf(e.entityID, sizeof(e.entityID), "e%d", i);
        e.memberStatus = statuses[i];
        e.entityType = types[i];
        e.memberMode = 9;
        e.roomStatus = 2;
        e.appshare = 1;
    }
    ASSERT_EQ(sizeof(ZeltoClientSoapSearch_), search.Make());
    const auto& s = search.As<ZeltoClientSoapSearch_>();
    EXPECT_EQ(12u, s.head.typeRequest);
    EXPECT_EQ(77u, s.head.requestId);
    EXPECT_EQ(40u, s.total);
    EXPECT_EQ(3u, s.start);
    EXPECT_EQ(3u, s.numEntries);
    EXPECT_EQ(1000, s.result);
    EXPECT_EQ(2, s.account[0].memberStatus);
    EXPECT_EQ(2, s.account[1].memberStatus);
    EXPECT_EQ(7, s.account[2].memberStatus);
    EXPECT_EQ(3, s.account[0].entityType);
    EXPECT_EQ(2, s.account[1].entityType);
    EXPECT_EQ(3, s.account[0].memberMode);
    EXPECT_EQ(2, s.account[0].roomStatus);
    EXPECT_EQ(1, s.account[0].appShare);
    EXPECT_STREQ("e2", s.account[2].entityID);

    // The two participants differ in their extension text alone, so the guest flag must come from
    // there: "GuestUser7" sets it and "5001" does not.
    Payload people(74);
    people.p->op.entityCount = 2;
    std::strcpy(people.p->op.entities[0].extension, "GuestUser7");
    std::strcpy(people.p->op.entities[1].extension, "5001");
    ASSERT_EQ(sizeof(ZeltoClientSoapParticipants_), people.Make());
    const auto& ps = people.As<ZeltoClientSoapParticipants_>();
    EXPECT_EQ(2, ps.numEntries);
    EXPECT_EQ(1, ps.participant[0].isGuestParticipant);
    EXPECT_EQ(0, ps.participant[1].isGuestParticipant);
    EXPECT_STREQ("", ps.participant[0].uri);
}

TEST(AppPortalResults, TypeRecords)
{
    {
        Payload f(54);
        // Feature numbers 0 and 17 are reported as 16, while 6 and 15 keep their number. The
        // entries stay in their places and the count remains 4, so an unknown feature is renamed
        // and not dropped.
        const int32_t names[] = {0, 6, 17, 15};
        f.p->op.featureCount = 4;
        for (int i = 0; i < 4; ++i)
        {
            f.p->op.features[i].feature = names[i];
            f.p->op.features[i].enable = 1;
        }
        f.Make();
        const auto& r = f.As<ZeltoClientSoapPortalFeatures_>();
        EXPECT_EQ(54u, r.head.typeRequest);
        EXPECT_EQ(4, r.featureCount);
        EXPECT_EQ(16, r.features[0].featureName);
        EXPECT_EQ(6, r.features[1].featureName);
        EXPECT_EQ(16, r.features[2].featureName);
        EXPECT_EQ(15, r.features[3].featureName);
        // The same op is converted again with reportOnly set: the record then carries type 55
        // instead of 54, which is how a receiver tells a report from the list that becomes the
        // user's own.
        f.p->reportOnly = 1;
        f.Make();
        EXPECT_EQ(55u, f.As<ZeltoClientSoapPortalFeatures_>().head.typeRequest);
        // A failure reports no features.
        f.p->op.resultCode = 1001;
        f.Make();
        EXPECT_EQ(0, f.As<ZeltoClientSoapPortalFeatures_>().featureCount);
    }
    {
        // Seven login attempts are announced but five are reported, so the count is cut to what
        // the checks read from loginHistory, with index 4 the last one. The banner of 300
        // characters shows that a text of that length arrives whole.
        Payload b(61);
        std::string welcome(300, 'w');
        std::strcpy(b.p->op.welcomeBannerText, welcome.c_str());
        b.p->op.loginAttemptCount = 7;
        for (int i = 0; i < 5; ++i)
            std::snprintf(b.p->op.loginAttempts[i].result, 64, "r%d", i);
        b.Make();
        const auto& r = b.As<ZeltoClientSoapLoginBanner_>();
        EXPECT_EQ(welcome, r.welcomeBanner);
        EXPECT_EQ(5, r.numEntries);
        EXPECT_STREQ("r4", r.loginHistory[4].result);
    }
    {
        // The code of an option chooses the field its text goes to: 1 the room URL, 2 the
        // extension, 3 the PIN. Code 9 has no field here, so its text is dropped, yet it is still
        // included in the count of 4.
        Payload a(63);
        a.p->op.accessOptionCount = 4;
        const std::pair<int32_t, const char*> options[] = {
            {1, "https://room"}, {2, "5001"}, {3, "1234"}, {9, "x"}};
        for (int i = 0; i < 4; ++i)
        {
            a.p->op.accessOptions[i].code = options[i].first;
            std::strcpy(a.p->op.accessOptions[i].text, options[i].second);
        }
        a.Make();
        const auto& r = a.As<ZeltoClientSoapRoomAccessOptions_>();
        EXPECT_EQ(4, r.accessOptionCount);
        EXPECT_STREQ("https://room", r.roomURL);
        EXPECT_STREQ("5001", r.extension);
        EXPECT_STREQ("1234", r.pin);
        EXPECT_STREQ("", r.dialInNumber);
    }
    {
        // Filling just the second recorder shows that entries keep their index: an empty first one
        // is neither skipped nor closed up.
        Payload profiles(69);
        profiles.p->op.recorderCount = 2;
        std::strcpy(profiles.p->op.recorders[1].recorderPrefix, "p2");
        std::strcpy(profiles.p->op.recorders[1].description, "d2");
        profiles.Make();
        const auto& r = profiles.As<ZeltoClientSoapRecordingPrefixes_>();
        EXPECT_EQ(2, r.profileCount);
        EXPECT_STREQ("p2", r.profile[1].prefix);
        EXPECT_STREQ("d2", r.profile[1].description);
    }
    // The manager address is split at '@'. Text before it is the identity and text after it the
    // address with its port. Without '@' the whole text is the address and the identity is empty.
    // With a second '@' the address ends there: "a@b@c" gives "a" and "b".
    for (const auto& [vm, identity, address] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"mgr1@10.0.0.1:17992", "mgr1", "10.0.0.1:17992"},
             {"10.0.0.1:17992", "", "10.0.0.1:17992"},
             {"a@b@c", "a", "b"},
             {"@host", "", "host"}})
    {
        Payload login(8);
        std::strcpy(login.p->op.vmaddress, vm.c_str());
        // A proxy kind of 7 is reported as proxy type 0.
        login.p->op.proxyKind = 7;
        login.Make();
        const auto& r = login.As<ZeltoClientSoapLogin_>();
        EXPECT_EQ(identity, r.vmIdentity) << vm;
        EXPECT_EQ(address, r.vmAddress) << vm;
        EXPECT_EQ(0, r.proxyType);
    }
    {
        // Plugin status, HTTP status and result code are given three different values, so the
        // check shows which one ends up in the record: the result code 1004.
        Payload lock(29);
        lock.p->op.pluginStatus = 0;
        lock.p->op.httpStatus = 500;
        lock.p->op.resultCode = 1004;
        lock.Make();
        EXPECT_EQ(1004, lock.As<ZeltoClientSoapResult_>().result);
    }
    // These types, among them the multi-step flows 57 and 58, produce no record here, so Make
    // returns 0 for a payload that is otherwise a success.
    for (int32_t type : {6, 14, 19, 34, 39, 57, 58, 0, 82})
    {
        Payload none(type);
        EXPECT_EQ(0u, none.Make()) << type;
    }
}

TEST(AppPortalResults, LongPortalTextsFillEachFieldToItsSize)
{
    Payload account(20);
    AppZcsoapAccountData_& e = account.p->op.accountData;
    // Filling the whole struct removes all the terminators at once, and the lines below put back
    // one per text. A text missing from that list would run on into the field behind it.
    std::memset(&e, 'x', sizeof(e));
    // The operations keep each text at its size less one.
    e.entityID[sizeof(e.entityID) - 1] = '\0';
    e.participantID[sizeof(e.participantID) - 1] = '\0';
    e.ownerID[sizeof(e.ownerID) - 1] = '\0';
    e.displayName[sizeof(e.displayName) - 1] = '\0';
    e.extension[sizeof(e.extension) - 1] = '\0';
    e.emailAddress[sizeof(e.emailAddress) - 1] = '\0';
    e.tenant[sizeof(e.tenant) - 1] = '\0';
    e.language[sizeof(e.language) - 1] = '\0';
    e.roomURL[sizeof(e.roomURL) - 1] = '\0';
    e.roomPIN[sizeof(e.roomPIN) - 1] = '\0';
    e.moderatorPIN[sizeof(e.moderatorPIN) - 1] = '\0';
    account.Make();
    const ZeltoClientAccountData_& c = account.As<ZeltoClientSoapAccount_>().account;
    // strnlen stops at the end of the field, so a copy without its terminator gives a wrong length
    // here instead of reading on into the next field.
    EXPECT_EQ(128u, strnlen(c.entityID, sizeof(c.entityID)));
    EXPECT_EQ(127u, strnlen(c.displayName, sizeof(c.displayName)));
    EXPECT_EQ(63u, strnlen(c.extension, sizeof(c.extension)));
    EXPECT_EQ(5u, strnlen(c.language, sizeof(c.language)));
    EXPECT_EQ(256u, strnlen(c.roomURL, sizeof(c.roomURL)));

    // The text becomes "v@vvv...", with the last byte left untouched as terminator. The split then
    // yields an identity of one character and an address of 256, the most the checks expect the
    // record to hold.
    Payload login(8);
    std::memset(login.p->op.vmaddress, 'v', sizeof(login.p->op.vmaddress) - 1);
    login.p->op.vmaddress[1] = '@';
    login.Make();
    const auto& r = login.As<ZeltoClientSoapLogin_>();
    EXPECT_EQ(1u, strnlen(r.vmIdentity, sizeof(r.vmIdentity)));
    EXPECT_EQ(256u, strnlen(r.vmAddress, sizeof(r.vmAddress)));
}

// ------------------------------------------------------------ helpers

TEST(AppPortalHelpers, AddressesRedirectsAndNames)
{
    EXPECT_FALSE(IsAddressIPV6Format(nullptr));
    EXPECT_FALSE(IsAddressIPV6Format(""));
    EXPECT_TRUE(IsAddressIPV6Format("fe80::1"));
    EXPECT_FALSE(IsAddressIPV6Format("host:80"));
    EXPECT_FALSE(IsAddressIPV6Format("http://host:80"));
    EXPECT_TRUE(IsAddressIPV6Format("HTTP://[::1]:80"));

    // A redirect is accepted when it moves from http to https on the same host, compared without
    // regard to case. The buffer then receives the target cut after its last path slash, so "x?y"
    // is gone. Another host, a source that is https already, a target still on http and an empty
    // source are refused.
    char base[257];
    EXPECT_TRUE(IsAcceptableRedirectURL("http://portal.example/services/",
                                        "https://PORTAL.example/services/x?y", base));
    EXPECT_STREQ("https://PORTAL.example/services/", base);
    EXPECT_FALSE(IsAcceptableRedirectURL("http://portal.example/services/",
                                         "https://other.example/services/", base));
    EXPECT_FALSE(IsAcceptableRedirectURL("https://a/services/", "https://a/services/", base));
    EXPECT_FALSE(IsAcceptableRedirectURL("http://a/services/", "http://a/services/", base));
    EXPECT_FALSE(IsAcceptableRedirectURL("", "https://a", base));

    // The address is rewritten in place and grows by one character, so the buffer needs room
    // beyond the text. The second call finds https already there and returns false, which lets a
    // caller see that nothing changed.
    char address[257] = "http://host/services/";
    EXPECT_TRUE(UpdatePortalAddressToSecure(address));
    EXPECT_STREQ("https://host/services/", address);
    EXPECT_FALSE(UpdatePortalAddressToSecure(address));

    // Code 9 leaves the buffer as it was, while 0 and 13 write "Unknown OS". A caller therefore
    // has to fill the buffer before the call if it may pass code 9.
    char os[32] = "keep";
    ZeltoClientSoapOsNameForCode(9, os);
    EXPECT_STREQ("keep", os);
    const std::pair<int32_t, const char*> names[] = {{1, "Windows XP"}, {8, "Mac OS"},
                                                     {11, "Android"},   {12, "Windows 10"},
                                                     {0, "Unknown OS"}, {13, "Unknown OS"}};
    for (const auto& [code, name] : names)
    {
        ZeltoClientSoapOsNameForCode(code, os);
        EXPECT_STREQ(name, os);
    }
    ZeltoClientSoapGetOsVersion(os);
    EXPECT_STREQ("Unknown OS", os);
    EXPECT_EQ(0, DetermineClientTypeInPara(11));
    EXPECT_EQ(10, DetermineClientTypeInPara(10));

    // The language name is matched without regard to case, and a name that is not known gives 18,
    // so 18 must be read as "no match" and not as a language of its own.
    EXPECT_EQ(11, GetLanguageCode(nullptr, "ZH_TW"));
    EXPECT_EQ(0, GetLanguageCode(nullptr, "en"));
    EXPECT_EQ(18, GetLanguageCode(nullptr, "xx"));
    // The index is the service type and the value the request type behind it. Index 1 gives 12,
    // which these tests use for the search, and index 4 gives 5, the join.
    const int32_t services[] = {18, 12, 23, 33, 5, 84};
    for (int32_t type = 0; type < 6; ++type)
        EXPECT_EQ(services[type], GetPrivateFuncForPortalService(type));
}

// ------------------------------------------------------------ the logic record

constexpr QelTime kSecond = 1000000000LL;

// The portal's answer while the manager has not bound the user.
PortalInjection NotBound()
{
    // An HTTP 500 with a SOAP fault whose detail names the reason. The token request treats this
    // answer as temporary and repeats it, which two tests below depend on.
    PortalInjection notBound;
    notBound.status = 500;
    notBound.fault = true;
    notBound.detail = "EndpointNotBoundFault";
    return notBound;
}

// Runs the portal client on a real logic record with an in-memory preference store and a loopback
// portal. A request works on its own thread and hands itself back through the logic's event queue.
// The tests pop that queue themselves with Drain, so events are recorded here and not acted upon.
// Answers come through OnAnswer, or as out-events in events_ when the request was given no
// callback.
class PortalLogic : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(AppZcsoapClientInitialize());
        // The logic's lines go to "App" (the client library registers it).
        QelLogRegisterCategory("App", "Main Application");
    }
    static void TearDownTestSuite() { AppZcsoapClientUninitialize(); }
    void SetUp() override
    {
        // The store is emptied before the configuration is built on it, so settings written by an
        // earlier test cannot show up in this one.
        QelPreferencesInitialize(&kQelPreferencesVirtualOps);
        QelPreferencesVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(
                               &logic_, client_test::OutEventRecorder::Callback, &events_,
                               QelMallocAllocatorGet()));
        logic_.configuration = &config_;
        // State 1 is the resting state of the log-in flow; the log-in tests further down check
        // that a finished flow comes back to it.
        logic_.portalSignInState = 1;
        std::strcpy(logic_.endpointId, "EID-1");
        ZeltoClientForceRunningStatusForTesting(3);
        // The proxy usage status and the user password live outside the logic record and would
        // otherwise pass from test to test. The Squid test leaves the status at 2, which makes
        // later requests skip the proxy, and the refusal test needs the password to be missing.
        ZcsoapResetSoapWebProxyUsageStatus();
        ZeltoClientSoapInterfaceResetUserPassword();
        ASSERT_TRUE(peer_.ok());
        peer_.AddUser("alice", "pw");
        // No web proxy anywhere: user requests go direct.
        AppConfigurationSetProxySettings(&config_, APP_PROXY_SETTINGS_MANUAL);
        {
            std::lock_guard<std::mutex> lock(g_answersLock);
            g_answers.clear();
        }
    }
    void TearDown() override
    {
        // The order matters. Finished requests are destructed first, then running is cleared so
        // that threads still at work give up, and ReleaseAll takes in those. Only then may the
        // logic go, and the configuration after it because the logic points to it. The manual
        // clock is cleared last, since it is shared by the whole process.
        Drain(0);
        logic_.running = false;
        ZeltoClientSoapInterfaceReleaseAll(&logic_);
        AppLogicDestructRecordForTesting(&logic_);
        ZeltoClientForceRunningStatusForTesting(-1);
        AppConfigurationDestruct(&config_);
        QelTimeClearManualMonotonicTimeForTesting();
    }

    // Destructs every handed-back request (internal event 10) for up to
    // `timeoutMs`, until `count` were destructed; returns how many were.
    int Drain(int count, int timeoutMs = 5000)
    {
        // Reaching the count does not end the loop by itself: it ends when the queue is empty and
        // the count is met, so events behind the last finished request are recorded too. A count
        // of 0 thus empties the queue and returns. A count that is never met makes the loop run to
        // the time limit.
        int done = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until)
        {
            void* item = nullptr;
            if (QelQueueTryPop(&logic_.eventQueue, &item) != QEL_QUEUE_POP_STATUS_OK ||
                item == nullptr)
            {
                if (done >= count)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            auto* event = static_cast<AppLogicQueuedEvent*>(item);
            {
                // Codes and payloads are copied out now because the event is freed at the end of
                // this pass. The sign-out payload begins with its reason, of which four bytes are
                // taken; the sign-in payload is a whole record.
                std::lock_guard<std::mutex> lock(queuedLock_);
                queued_.push_back({event->source, event->code});
                if (event->code == APP_INTERNALEVENT_USER_SIGNED_OUT && event->payload)
                    std::memcpy(&signedOutReason_, event->payload, 4);
                if (event->code == APP_INTERNALEVENT_USER_SIGNED_IN && event->payload)
                    std::memcpy(&signIn_, event->payload, sizeof(signIn_));
            }
            // The payload of this event is the finished request itself. It has to be destructed
            // before the event is freed, as the pointer is read from the event.
            if (event->source == EVENT_SOURCE_INTERNAL &&
                event->code == APP_INTERNALEVENT_ZCSOAPTHREADEND)
            {
                ZeltoClientSoapInterfaceThreadDestruct(event->payload);
                ++done;
            }
            AppLogicFreeQueuedEvent(&logic_, event, true);
        }
        return done;
    }
    // Looks at the events that Drain has popped so far, so a test calls Drain first. The list
    // grows during the whole test and is not cleared, so a check for a missing event has to come
    // before a later step that queues one.
    bool Queued(uint32_t code)
    {
        std::lock_guard<std::mutex> lock(queuedLock_);
        for (const auto& q : queued_)
            if (q.first == EVENT_SOURCE_INTERNAL && q.second == code)
                return true;
        return false;
    }

    // A copy of one answer that outlives the callback, together with the name of the thread that
    // delivered it; the thread test reads the request number from that name.
    struct Answer
    {
        int32_t code;
        std::vector<uint8_t> bytes;
        std::string thread;
    };
    static std::mutex g_answersLock;
    static std::vector<Answer> g_answers;
    // Runs on the thread of the request, so several may arrive at once and the list needs its
    // lock. The signature has no place for a fixture pointer, which is why the lock and list are
    // static and SetUp has to empty them.
    static void OnAnswer(AppLogic*, int32_t code, const void* data, uint32_t size)
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> lock(g_answersLock);
        g_answers.push_back(
            {code, std::vector<uint8_t>(bytes, bytes + size), QelThreadGetName(QelThreadSelf())});
    }
    // Returns a copy, so a test can walk through it without the lock while request threads go on
    // adding answers.
    static std::vector<Answer> Answers()
    {
        std::lock_guard<std::mutex> lock(g_answersLock);
        return g_answers;
    }
    // The reference points into the bytes of the given Answer. Head(Answers()[0]) is therefore
    // good until the end of the full expression, while the temporary list lives, and must not be
    // kept longer.
    static const ZeltoClientPrivateSoapOutEventMandatoryPart_& Head(const Answer& a)
    {
        return *reinterpret_cast<const ZeltoClientPrivateSoapOutEventMandatoryPart_*>(
            a.bytes.data());
    }
    // Reads four bytes at an offset with memcpy, so neither the alignment nor the record type
    // matters. Offset 16 is the first value behind the head, which is made of four 32-bit values:
    // type, error, HTTP status and request id.
    static int32_t ResultAt(const Answer& a, size_t offset)
    {
        int32_t v = 0;
        std::memcpy(&v, a.bytes.data() + offset, 4);
        return v;
    }

    // The callers give up or reuse the input as soon as this returns; in the thread test it is
    // destroyed at once. The peer's address and the user "alice" go with each request made here.
    // Passing a null callback sends the outcome to the out-events instead.
    void Request(ZeltoClientSoapRequestInput_& in, ZeltoClientSoapCallback callback = OnAnswer)
    {
        ZeltoClientSoapInterfaceMakeSoapRequest(&logic_, &in, peer_.ServicesUrl().c_str(), "alice",
                                                "pw", callback);
    }
    // Scripts the reply for /files/setup.bin and starts its download into
    // the folder; returns the file's path.
    std::string StartDownload(const qelpeer::PortalReply& reply, const client_test::TempDir& dir,
                              int32_t requestId)
    {
        peer_.Script("/files/setup.bin", reply);
        // Type 2 is the download request, and its kind says what to do: 6 starts a download, while
        // the cancel test sends 4. The copies below leave the final zero of the zeroed fields in
        // place.
        auto start = Input(2, requestId);
        start->kind = 6;
        const std::string url = peer_.BaseUrl() + "/files/setup.bin";
        std::strncpy(start->downloadUrl, url.c_str(), sizeof(start->downloadUrl) - 1);
        const std::string path = dir.Path() + "/setup.bin";
        // Each byte of the path becomes one wide character. The step through unsigned char keeps a
        // byte above 0x7F from turning into a negative number, and the zeroed array ends the text.
        for (size_t i = 0; i < path.size(); ++i)
            start->downloadPathW[i] = static_cast<unsigned char>(path[i]);
        Request(*start);
        return path;
    }
    // Creates a zeroed record on the heap, so a test names just the fields it needs and the rest
    // reach the request as zero or empty text.
    static std::unique_ptr<ZeltoClientSoapRequestInput_> Input(uint32_t type, int32_t id = 0)
    {
        std::unique_ptr<ZeltoClientSoapRequestInput_> in(new ZeltoClientSoapRequestInput_());
        in->typeRequest = type;
        in->requestId = id;
        return in;
    }

    // Both records are built and destructed by explicit calls in SetUp and TearDown. The logic
    // holds pointers to the configuration and to events_, so those have to outlive it.
    AppConfiguration config_;
    AppLogic logic_;
    client_test::OutEventRecorder events_;
    PortalSoapPeer peer_;
    std::mutex queuedLock_;
    std::vector<std::pair<uint32_t, uint32_t>> queued_;
    // Stays -1 until Drain has seen a sign-out event, so a test can tell "no sign-out" from the
    // reasons it checks, 2 and 3.
    int32_t signedOutReason_ = -1;
    ZeltoClientInEventSignIn_ signIn_{};
};

std::mutex PortalLogic::g_answersLock;
std::vector<PortalLogic::Answer> PortalLogic::g_answers;

TEST_F(PortalLogic, EveryPlainTypeReportsOnceWithItsRecord)
{
    // User requests take their password from this kept value. Without it they would be refused
    // before anything is sent, as the next test shows.
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    peer_.GenerateDirectory(40);
    peer_.SetFeatures({{"ScheduledRoom2", true}, {"TlsTunneling", false}});
    peer_.SetPrefix("99");
    peer_.SetBanners("login", "welcome", "2030-01-01", {{"OK", "10.0.0.1", "t1"}});
    peer_.SetAccessOptions({{"roomURL", "https://r"}, {"extension", "5001"}});
    peer_.SetRecorders({{"rec1", "Recorder one"}});
    struct Case
    {
        uint32_t type;
        uint32_t reported;
        size_t size;
        size_t resultOffset; // 0: no result
    };
    // Columns are the requested type, the type in the answer, the exact size of the record and the
    // place of its result. The banner has its result behind long texts, so the offset is taken
    // from the struct.
    const Case cases[] = {
        {12, 12, sizeof(ZeltoClientSoapSearch_), 28},
        {16, 16, sizeof(ZeltoClientSoapSearch_), 28},
        {20, 20, sizeof(ZeltoClientSoapAccount_), 16},
        {54, 54, sizeof(ZeltoClientSoapPortalFeatures_), 16},
        {55, 55, sizeof(ZeltoClientSoapPortalFeatures_), 16},
        {61, 61, sizeof(ZeltoClientSoapLoginBanner_),
         offsetof(ZeltoClientSoapLoginBanner_, result)},
        {63, 63, sizeof(ZeltoClientSoapRoomAccessOptions_), 16},
        {69, 69, sizeof(ZeltoClientSoapRecordingPrefixes_), 16},
        {70, 70, sizeof(ZeltoClientSoapPortalPrefix_), 16},
        {81, 81, sizeof(ZeltoClientSoapLoginUrl_), 16},
    };
    int made = 0;
    for (const Case& c : cases)
    {
        // The requests run side by side and may answer in any order, so the id is made from the
        // type: 12 gives 1012. The check below uses it to find the answer of each case and to
        // count that there is exactly one.
        auto in = Input(c.type, 1000 + static_cast<int32_t>(c.type));
        in->pageSize = 10;
        // The login type request reads the portal address from its own record, so it is filled in
        // as well as passed along.
        if (c.type == 81)
            std::strncpy(in->portalUri, peer_.ServicesUrl().c_str(), sizeof(in->portalUri) - 1);
        Request(*in);
        ++made;
    }
    EXPECT_EQ(made, Drain(made));
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(static_cast<size_t>(made), answers.size());
    for (const Case& c : cases)
    {
        int found = 0;
        for (const Answer& a : answers)
        {
            if (Head(a).requestId != 1000 + c.type)
                continue;
            ++found;
            EXPECT_EQ(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, a.code);
            EXPECT_EQ(c.reported, Head(a).typeRequest);
            EXPECT_EQ(c.size, a.bytes.size()) << c.type;
            EXPECT_EQ(200u, Head(a).httpStatusCode) << c.type;
            if (c.resultOffset)
            {
                EXPECT_EQ(1000, ResultAt(a, c.resultOffset)) << c.type;
            }
        }
        EXPECT_EQ(1, found) << c.type;
    }
    // The feature answer became the user's list; the guest one only reported.
    EXPECT_TRUE(logic_.portalFeaturesKnown);
    // Both 54 and 55 fetched a feature list, but a single out-event was raised, so it came from
    // the user's list alone.
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PORTAL_FEATURES).size());
    // The lookup has three answers: 0 means listed and enabled, as "ScheduledRoom2" is here, 1
    // means listed but disabled, and 2 means that no list is known. The last two appear in the
    // lookup test further down.
    EXPECT_EQ(0, LogicIsScheduledRoomEnabled(&logic_));
}

// Shows two levels of refusal. Some requests are turned down before a thread exists, so no record
// comes back. Others are refused on their thread, and then the record still has to be handed back
// through the queue or it would leak. In neither case does an answer or a call to the portal
// happen.
TEST_F(PortalLogic, RefusalsReportNothingAndStillReleaseTheRecord)
{
    // Not JOINED, unknown types: no record at all.
    for (uint32_t type : {35u, 52u, 34u, 39u, 0u, 82u})
    {
        auto in = Input(type);
        Request(*in);
    }
    EXPECT_EQ(0, Drain(0, 200));
    // Missing credentials: refused on the thread, the record still comes back.
    auto in = Input(12);
    in->pageSize = 10;
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    // A guest signed in: user requests are refused.
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    // The password is present now, so the guest flag is the one remaining reason for the refusal.
    // The flag is taken back before the next step for the same reason.
    logic_.guestLogin = true;
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    logic_.guestLogin = false;
    // The portal interface switched off.
    ZeltoClientFeatureControlStatus[APP_LOGIC_FEATURE_PORTAL_DISABLED] = 1;
    Request(*in);
    ZeltoClientFeatureControlStatus[APP_LOGIC_FEATURE_PORTAL_DISABLED] = 0;
    EXPECT_EQ(0, Drain(0, 200));
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(peer_.Calls().empty());
}

TEST_F(PortalLogic, ConcurrentRequestsTakeUniqueNumbersAndThreadNames)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    constexpr int kThreads = 16;
    std::vector<std::thread> makers;
    // Sixteen threads create requests at the same time, so the request counter is under real
    // contention. Two requests that drew the same number would share a thread name and the set
    // below would be too small.
    for (int i = 0; i < kThreads; ++i)
        makers.emplace_back(
            [this, i]
            {
                auto in = Input(20, i);
                Request(*in);
            });
    for (std::thread& t : makers)
        t.join();
    EXPECT_EQ(kThreads, Drain(kThreads));
    std::set<std::string> names;
    for (const Answer& a : Answers())
        names.insert(a.thread);
    ASSERT_EQ(static_cast<size_t>(kThreads), names.size());
    std::set<int> numbers;
    for (const std::string& name : names)
    {
        ASSERT_EQ(0u, name.find("ZeltoClientZcsoapThread_")) << name;
        // The prefix "ZeltoClientZcsoapThread_" is 24 characters long, so the number begins at
        // index 24.
        numbers.insert(std::stoi(name.substr(24)));
    }
    // Sixteen different numbers whose largest and smallest are 15 apart leave no gap: each number
    // in that span was used once.
    EXPECT_EQ(kThreads - 1, *numbers.rbegin() - *numbers.begin());

    // Back to back: consecutive.
    {
        std::lock_guard<std::mutex> lock(g_answersLock);
        g_answers.clear();
    }
    auto in = Input(20);
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    const std::vector<Answer> two = Answers();
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(std::stoi(two[0].thread.substr(24)) + 1, std::stoi(two[1].thread.substr(24)));
}

TEST_F(PortalLogic, SearchPageSizeAboveThirtyTwoIsSentAsThirtyTwo)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    peer_.GenerateDirectory(60);
    auto in = Input(12, 5);
    // A page size of 50 exceeds the limit, and the request itself lowers it to 32. The directory
    // of 60 entries is larger than both, so the data does not limit the page.
    in->pageSize = 50;
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    bool seen = false;
    for (const auto& call : peer_.Calls())
        if (call.operation == "SearchRequest")
        {
            seen = true;
            EXPECT_EQ("32", call.Value("Filter/limit")) << call.Value("limit");
        }
    EXPECT_TRUE(seen);
    // The wrapper drops the page sizes it cannot send.
    ZeltoClientSoapInterfaceRequestSearchPortalDB(&logic_, "x", 0, 0, 0, 0, 1, "u", "a", "p",
                                                  OnAnswer);
    ZeltoClientSoapInterfaceRequestSearchPortalDB(&logic_, "x", 0, 33, 0, 0, 1, "u", "a", "p",
                                                  OnAnswer);
    EXPECT_EQ(0, Drain(0, 200));
}

TEST_F(PortalLogic, Unauthorised401SignsOutWithReasonThree)
{
    // The request below still passes "pw", which the portal would accept. The 401 therefore shows
    // that the kept password is sent and not the one given as an argument.
    ZeltoClientSoapInterfaceSetUserPassword("wrong");
    auto in = Input(20, 3);
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(1u, Answers().size());
    EXPECT_EQ(401u, Head(Answers()[0]).httpStatusCode);
    // The sign-out is an event in the queue and not a direct call, so it becomes visible because
    // Drain has gone through the queue before this check.
    EXPECT_TRUE(Queued(APP_INTERNALEVENT_USER_SIGNED_OUT));
    EXPECT_EQ(3, signedOutReason_);
}

TEST_F(PortalLogic, PrefixWithoutCallbackIsOutEvent2710)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    peer_.SetPrefix("77");
    auto in = Input(70, 9);
    // Without a callback the prefix is not sent out as a generic SOAP record: that list must be
    // empty, and the outcome appears once as its own public out-event with result and prefix.
    Request(*in, nullptr);
    EXPECT_EQ(1, Drain(1));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP).empty());
    const auto prefix = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PORTAL_PREFIX);
    ASSERT_EQ(1u, prefix.size());
    ASSERT_EQ(sizeof(ZeltoClientOutEventPortalPrefix_), prefix[0].bytes.size());
    const auto* event =
        reinterpret_cast<const ZeltoClientOutEventPortalPrefix_*>(prefix[0].bytes.data());
    EXPECT_EQ(1000, event->result);
    EXPECT_STREQ("77", event->portalPrefix);
}

TEST_F(PortalLogic, LockOfTheCurrentRoomAsksForTheConferenceIdFirst)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    PortalInjection fail;
    fail.status = 500;
    fail.fault = true;
    fail.detail = "GeneralFault";
    // The lookup of the conference id is made to fail, so the chain has to stop there. The answer
    // carries type 29 and id 4 of the lock, not those of the lookup, with a result other than 0,
    // and no lock request reaches the portal.
    peer_.Inject("GetConferenceIDRequest", fail);
    ZeltoClientSoapInterfaceLockCurrentActiveRoom(&logic_, "", 4, peer_.ServicesUrl().c_str(),
                                                  "alice", "pw", OnAnswer);
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(1u, Answers().size());
    EXPECT_EQ(29u, Head(Answers()[0]).typeRequest);
    EXPECT_EQ(4u, Head(Answers()[0]).requestId);
    EXPECT_NE(0, ResultAt(Answers()[0], 16));
    int lockCalls = 0, idCalls = 0;
    for (const auto& call : peer_.Calls())
    {
        lockCalls += call.operation == "LockRoomRequest";
        idCalls += call.operation == "GetConferenceIDRequest";
    }
    EXPECT_EQ(1, idCalls);
    EXPECT_EQ(0, lockCalls);
}

TEST_F(PortalLogic, JoinByDisplayNameReportsNotFoundOrMore)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    peer_.GenerateDirectory(40); // "Member 0001" .. "Member 0040"
    struct Case
    {
        const char* name;
        int32_t result;
    };
    // Found on the first page of 32: the join runs. Only partial matches and
    // more entries than one page: 1001. Nobody of that name: 1011.
    const Case cases[] = {{"member 0002", -1}, {"Member", 1001}};
    // A result of -1 marks a case whose result is not checked. "member 0002" differs in case from
    // the directory and still counts as a full match. "Member" matches all 40 entries partly,
    // which is more than one page of 32, so the name cannot be settled.
    for (const Case& c : cases)
    {
        {
            std::lock_guard<std::mutex> lock(g_answersLock);
            g_answers.clear();
        }
        ZeltoClientSoapInterfaceRequestJoinConference(
            &logic_, 2, c.name, "", "", 8, peer_.ServicesUrl().c_str(), "alice", "pw", OnAnswer);
        EXPECT_EQ(1, Drain(1));
        ASSERT_EQ(1u, Answers().size());
        EXPECT_EQ(5u, Head(Answers()[0]).typeRequest);
        if (c.result > 0)
        {
            EXPECT_EQ(c.result, ResultAt(Answers()[0], 16)) << c.name;
        }
    }
    // The calls of the earlier joins are dropped, so the loop at the end sees this join alone. The
    // answers are not cleared, which is why the result is read from the last one.
    peer_.ClearCalls();
    ZeltoClientSoapInterfaceRequestJoinConference(
        &logic_, 2, "Nobody", "", "", 8, peer_.ServicesUrl().c_str(), "alice", "pw", OnAnswer);
    EXPECT_EQ(1, Drain(1));
    EXPECT_EQ(1011, ResultAt(Answers().back(), 16));
    for (const auto& call : peer_.Calls())
        EXPECT_NE("JoinConferenceRequest", call.operation);
}

TEST_F(PortalLogic, TokenRetriedFiveTimesWhileNotBoundAndPicksUpANewBindResponse)
{
    // The clock is set before the request starts, so the waits between its attempts follow this
    // clock and end when the test advances it. The retries then cost little real time.
    QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    std::strcpy(logic_.bindResponse, "sak-old");
    logic_.managerSubscriptionStatus = 2;
    peer_.Inject("GenerateAuthTokenRequest", NotBound());
    // For this service the peer takes the bind response as the password. An attempt sent with an
    // outdated one gets 401, which the count at the end would reveal.
    peer_.RequireCredentials("ZeltoDesktopService", "alice", "sak-old");
    auto in = Input(53, 2);
    Request(*in);
    // Counts the token requests the peer has seen so far. The loop compares it before and after
    // each advance to learn whether the request thread has woken.
    auto attempts = [this]
    {
        int n = 0;
        for (const auto& call : peer_.Calls())
            n += call.operation == "GenerateAuthTokenRequest";
        return n;
    };
    // An advance made before the request thread went to sleep wakes nothing:
    // such a round is lost, so there are rounds to spare, and the loop ends
    // at the answer.
    for (int round = 0; round < 40 && Answers().empty(); ++round)
    {
        const int before = attempts();
        // In the third round both sides change to a new bind response. The request must read the
        // value again for its next attempt; a copy taken at the start would be refused from here
        // on.
        if (round == 2)
        {
            std::strcpy(logic_.bindResponse, "sak-new");
            peer_.RequireCredentials("ZeltoDesktopService", "alice", "sak-new");
        }
        QelTimeAdvanceManualMonotonicTimeForTesting(kSecond);
        // Gives the thread up to 2 seconds of real time, 400 times 5 ms, to make its next attempt
        // after the advance, and goes on at once when the attempt or the answer is there.
        for (int wait = 0; wait < 400 && attempts() == before && Answers().empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1, Drain(1));
    // One first attempt and five retries make six. None of them got 401, so each was sent with the
    // bind response valid at that time, and the final answer reports 1019.
    EXPECT_EQ(6, attempts());
    int withNew = 0;
    for (const auto& call : peer_.Calls())
        withNew += call.operation == "GenerateAuthTokenRequest" && call.status != 401;
    EXPECT_EQ(6, withNew);
    ASSERT_EQ(1u, Answers().size());
    EXPECT_EQ(1019, ResultAt(Answers()[0], 16));
}

TEST_F(PortalLogic, StopEndsDelayedRequestsAndSleepsWithinASecond)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    PortalInjection slow;
    slow.delayMs = 30000;
    peer_.Inject("MyAccountRequest", slow);
    QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    logic_.managerSubscriptionStatus = 2;
    peer_.Inject("GenerateAuthTokenRequest", NotBound());
    std::strcpy(logic_.bindResponse, "sak");
    // The first six requests hang in a transfer whose reply is held back for 30 seconds. The other
    // four sleep between token retries on a clock that nobody advances, so the stop is the only
    // thing that can end them.
    for (int i = 0; i < 10; ++i)
    {
        auto in = Input(i < 6 ? 20 : 53, i);
        Request(*in);
    }
    // Real time for the threads to get into their transfers and sleeps; without it the stop might
    // meet requests that had not begun to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    // The flag goes down before ReleaseAll, because the waiting threads look at it to give up;
    // ReleaseAll then has to wait just for them to notice.
    logic_.running = false;
    ZeltoClientSoapInterfaceReleaseAll(&logic_);
    const auto took = std::chrono::steady_clock::now() - start;
    // A waiting transfer asks its progress function about once a second;
    // the sleeps end at once. Far below the 30 s answers and 5 s retries.
    EXPECT_LT(took, std::chrono::seconds(2));
    peer_.ClearInjections();
}

TEST_F(PortalLogic, FeatureLookupsWithAndWithoutLists)
{
    // Nothing known: TLS tunnelling follows the stored setting, the others
    // the caller's default.
    AppConfigurationDisableZeltoProxyTls(&config_);
    // The caller's default is the opposite of the stored setting in both TLS checks, so the
    // outcome shows which of the two decided.
    EXPECT_FALSE(LogicIsPortalFeaturesEnabled(&logic_, 6, true));
    AppConfigurationEnableZeltoProxyTls(&config_);
    EXPECT_TRUE(LogicIsPortalFeaturesEnabled(&logic_, 6, false));
    EXPECT_TRUE(LogicIsPortalFeaturesEnabled(&logic_, 11, true));
    EXPECT_FALSE(LogicIsPortalFeaturesEnabled(&logic_, 15, false));
    EXPECT_EQ(2, LogicIsScheduledRoomEnabled(&logic_));
    EXPECT_EQ(1, AppLogicGetPortalCdrVersion(&logic_, 1));

    // A guest login whose list lacks TLS tunnelling never tunnels.
    ZeltoClientPrivatePortalFeatures_ guest{};
    // The guest list holds feature 2 alone. Feature 6 is then off although the stored setting is
    // on and the default is true, while feature 9, missing from the list as well, still follows
    // the default. So a list that is known treats TLS tunnelling more strictly than the others.
    guest.featureCount = 1;
    guest.features[0] = {2, 1};
    AppLogicSetPortalFeaturesGuest(&logic_, &guest);
    logic_.guestLogin = true;
    EXPECT_FALSE(LogicIsPortalFeaturesEnabled(&logic_, 6, true));
    EXPECT_TRUE(LogicIsPortalFeaturesEnabled(&logic_, 2, false));
    EXPECT_TRUE(LogicIsPortalFeaturesEnabled(&logic_, 9, true));
    logic_.guestLogin = false;

    // The pairs are feature number and enabled flag. The entry {6, 0} also switches the stored TLS
    // setting off, which the lines above had switched on. {1, 0} makes the scheduled room answer 1
    // instead of 2, and {11, 1} raises the CDR version from 1 to 2 when asked with 1, though not
    // when asked with 2.
    ZeltoClientPrivatePortalFeatures_ user{};
    user.featureCount = 3;
    user.features[0] = {1, 0};
    user.features[1] = {11, 1};
    user.features[2] = {6, 0};
    AppLogicSetPortalFeatures(&logic_, &user);
    EXPECT_FALSE(AppConfigurationZeltoProxyTlsEnabled(&config_));
    EXPECT_EQ(1, LogicIsScheduledRoomEnabled(&logic_));
    EXPECT_EQ(2, AppLogicGetPortalCdrVersion(&logic_, 1));
    EXPECT_EQ(1, AppLogicGetPortalCdrVersion(&logic_, 2));
    EXPECT_FALSE(AppLogicGetEndpointDetailsSupportStatus(&logic_, 1));
    // Two lists were set, one for the guest and one for the user, and a single event came, so the
    // guest list was stored without telling the application.
    ASSERT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PORTAL_FEATURES).size());
}

TEST_F(PortalLogic, TokenAnswerOfAnOldPortalSendsNoLogoutOfOtherSessions)
{
    AppConfigurationSetPortalVersion(&config_, "2.3.1");
    ZeltoClientSoapText257_ answer{};
    answer.head.typeRequest = 53;
    answer.result = 1000;
    // The answer is handed to the handler directly on the test's thread, with no request behind
    // it. The stored version "2.3.1" is what keeps the log-out request from being sent; the
    // communication status is still posted to the queue.
    AppLogicGenerateAuthenticationTokenResponse(&logic_, 200900, &answer, sizeof(answer));
    EXPECT_EQ(0, Drain(0, 100));
    EXPECT_TRUE(Queued(APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS));
    EXPECT_TRUE(peer_.Calls().empty());
}

TEST_F(PortalLogic, DownloadProgressIsZeroUntilTheLengthIsKnown)
{
    // The return value steers the transfer: 0 lets it go on, 1 stops it. A call without a logic
    // record stops it and raises no event, which is why two events are expected from three calls.
    EXPECT_EQ(1, FileDownloadCallback(nullptr, 0, 0, 0, 0));
    EXPECT_EQ(0, FileDownloadCallback(&logic_, 0, 500, 0, 0));
    // 250 of 1000 bytes give 25 percent. In the call before, 500 bytes had arrived with a total of
    // 0, and the progress stays at 0 as there is nothing to divide by.
    EXPECT_EQ(0, FileDownloadCallback(&logic_, 1000, 250, 0, 0));
    const auto progress = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP);
    ASSERT_EQ(2u, progress.size());
    const auto* first =
        reinterpret_cast<const ZeltoClientSoapFileDownload_*>(progress[0].bytes.data());
    const auto* second =
        reinterpret_cast<const ZeltoClientSoapFileDownload_*>(progress[1].bytes.data());
    EXPECT_EQ(2, first->stateDownload);
    EXPECT_EQ(0.0, first->progrDownload);
    EXPECT_EQ(25.0, second->progrDownload);
    logic_.downloadCancel = true;
    EXPECT_EQ(1, FileDownloadCallback(&logic_, 1000, 500, 0, 0));
}

TEST_F(PortalLogic, DownloadCancelledMidBodyReportsStateFourAndTheCancelNothing)
{
    client_test::TempDir dir;
    qelpeer::PortalReply reply;
    // 400000 bytes in pieces of 4000 every 10 ms make 100 pieces and about one second of transfer,
    // long enough for the cancel to arrive in the middle.
    reply.body = std::string(400000, 'b');
    reply.chunkBytes = 4000;
    reply.chunkIntervalMs = 10;
    const std::string path = StartDownload(reply, dir, 6);
    // Wait for the body to flow, then cancel.
    for (int i = 0; i < 400 && events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP).size() < 3;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The cancel is sent as a request with its own id 7, but a single record comes back and a
    // single answer is given, and that carries the download's id 6. The cancel acts on the running
    // download and does not answer for itself.
    auto cancel = Input(2, 7);
    cancel->kind = 4;
    Request(*cancel);
    EXPECT_EQ(1, Drain(1));
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(1u, answers.size());
    const auto* done =
        reinterpret_cast<const ZeltoClientSoapFileDownload_*>(answers[0].bytes.data());
    EXPECT_EQ(6u, done->head.requestId);
    // The download states seen in these tests are 2 while running, 3 when finished and 4 when
    // cancelled.
    EXPECT_EQ(4, done->stateDownload);
    // The file holds what arrived before the cancel.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(file.good());
    EXPECT_LT(static_cast<long>(file.tellg()), 400000L);
}

// Without a Content-Length the total stays unknown until the body ends:
// every progress report says 0 % (no division by the zero total), and the
// answer reports the finished download with the whole file.
TEST_F(PortalLogic, DownloadWithoutLengthReportsZeroPercentUntilDone)
{
    client_test::TempDir dir;
    qelpeer::PortalReply reply;
    // Ten pieces of 4000 bytes with a pause between them spread the body over time, so progress is
    // reported while it is still arriving.
    reply.body = std::string(40000, 'c');
    reply.chunkBytes = 4000;
    reply.chunkIntervalMs = 5;
    reply.noLength = true;
    const std::string path = StartDownload(reply, dir, 8);
    EXPECT_EQ(1, Drain(1));
    const auto progress = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP);
    // The loop below would pass without looking at anything if no progress had been reported, so
    // the list must have entries first.
    ASSERT_FALSE(progress.empty());
    for (const auto& event : progress)
    {
        const auto* p = reinterpret_cast<const ZeltoClientSoapFileDownload_*>(event.bytes.data());
        EXPECT_EQ(2, p->stateDownload);
        EXPECT_EQ(0.0, p->progrDownload);
    }
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(1u, answers.size());
    const auto* done =
        reinterpret_cast<const ZeltoClientSoapFileDownload_*>(answers[0].bytes.data());
    EXPECT_EQ(3, done->stateDownload);
    EXPECT_EQ(100.0, done->progrDownload);
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(file.good());
    EXPECT_EQ(40000L, static_cast<long>(file.tellg()));
}

TEST_F(PortalLogic, PauseWithoutRecorderIdAsksForItAndZeroFails)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    qelpeer::PortalConference conference;
    conference.conferenceID = "c1";
    // The request names no recorder, so the client asks for the participants to learn its id. The
    // portal answers 0, which counts as no recorder: the request ends with 1001 and no pause is
    // sent.
    conference.recorderID = 0;
    peer_.SetConference(conference);
    logic_.state = APP_STATE_JOINED;
    std::strcpy(logic_.conferenceId, "c1");
    auto in = Input(65, 12);
    Request(*in);
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(1u, Answers().size());
    EXPECT_EQ(65u, Head(Answers()[0]).typeRequest);
    EXPECT_EQ(1001, ResultAt(Answers()[0], 16));
    int lookups = 0, pauses = 0;
    for (const auto& call : peer_.Calls())
    {
        lookups += call.operation == "GetParticipantsRequest";
        pauses += call.operation == "PauseRecordingRequest";
    }
    EXPECT_EQ(1, lookups);
    EXPECT_EQ(0, pauses);
    logic_.state = APP_STATE_IDLE;
}

TEST_F(PortalLogic, NoLogLineHoldsTheBindResponseOrToken)
{
    // The capture starts before the secrets are stored, so lines written while storing them are
    // searched as well.
    client_test::LogCapture logs;
    std::strcpy(logic_.bindResponse, "sak-secret-1");
    AppConfigurationSetAuthToken(&config_, "token-secret-2");
    auto token = Input(53, 1);
    Request(*token); // the desktop service refuses the bind response: 401
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(1u, Answers().size());
    EXPECT_EQ(401u, Head(Answers()[0]).httpStatusCode);
    const std::string text = logs.Joined();
    // This line has to be present. It proves that the capture saw the log of the failed request;
    // without it the two checks for missing secrets would also hold for an empty log.
    EXPECT_NE(std::string::npos, text.find("GenerateAuthToken Request failed with error = 401"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("sak-secret-1"));
    EXPECT_EQ(std::string::npos, text.find("token-secret-2"));
}
// Squid wants proxy credentials the endpoint does not have (407): the search
// fails through it and works direct, and the user requests after it go
// direct without asking for the proxy again.
TEST_F(PortalLogic, SearchFailingThroughSquidWorksDirectAndLaterRequestsSkipTheProxy)
{
    // Squid is started just inside a network namespace of its own. Elsewhere the test returns here
    // and counts as passed without having checked anything.
    if (!qeltest::InNetworkNamespace())
        return;
    client_test::TempDir dir;
    std::ofstream(dir.Path() + "/passwd") << "someone:$apr1$x$y\n";
    qeltest::Squid squid(dir.Path(), "",
                         "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir.Path() +
                             "/passwd\nauth_param basic realm qel");
    ASSERT_TRUE(squid.ok());
    // Replaces the direct setting made in SetUp: the second flag makes the manual proxy address
    // and port below take effect.
    AppConfigurationSetProxySettings(&config_,
                                     APP_PROXY_SETTINGS_MANUAL | APP_PROXY_SETTINGS_MANUAL_PROXY);
    AppConfigurationSetWebProxyAddress(&config_, "127.0.0.1");
    AppConfigurationSetWebProxyPort(&config_, std::to_string(squid.port()).c_str());
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    peer_.GenerateDirectory(5);

    auto search = Input(12, 21);
    search->pageSize = 10;
    Request(*search);
    EXPECT_EQ(1, Drain(1));
    const std::vector<Answer> first = Answers();
    ASSERT_EQ(1u, first.size());
    const auto* found = reinterpret_cast<const ZeltoClientSoapSearch_*>(first[0].bytes.data());
    EXPECT_EQ(1000, found->result);
    EXPECT_EQ(5u, found->numEntries);
    // Status 2 is what the search leaves behind after it failed through the proxy and worked
    // direct. It is kept for the whole process, and the account request below goes direct because
    // of it.
    EXPECT_EQ(2, ZcsoapGetSoapWebProxyUsageStatus());
    const std::string denied = "TCP_DENIED/407";
    // Squid writes its log with some delay, so the test polls for the refusal. The pause after it
    // lets the line of the second try arrive too, before the log is taken as the basis for the
    // comparison below.
    EXPECT_TRUE(qeltest::WaitFor([&]
                                 { return squid.AccessLog().find(denied) != std::string::npos; },
                                 std::chrono::milliseconds(5000)))
        << squid.AccessLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string afterSearch = squid.AccessLog();

    auto account = Input(20, 22);
    Request(*account);
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(2u, Answers().size());
    EXPECT_EQ(1000, ResultAt(Answers()[1], 16));
    // Squid saw the search only (refused, with the HTTP stack's own second
    // try); the portal got both requests, direct.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The log has not changed since the search, so the account request did not touch the proxy.
    // The pause before the check gives a late line time to appear.
    EXPECT_EQ(afterSearch, squid.AccessLog());
    std::istringstream lines(afterSearch);
    for (std::string line; std::getline(lines, line);)
    {
        EXPECT_NE(std::string::npos, line.find(denied)) << line;
        EXPECT_NE(std::string::npos, line.find("POST " + peer_.ServicesUrl())) << line;
    }
    std::vector<std::string> operations;
    // Exactly one call of each operation: the tries refused by the proxy did not reach the portal,
    // and the direct search was sent once.
    for (const auto& call : peer_.Calls())
        operations.push_back(call.operation);
    EXPECT_EQ((std::vector<std::string>{"SearchRequest", "MyAccountRequest"}), operations);
}

// A join by extension that the portal calls invalid fetches the prefix again
// when no prefix is stored or the extension begins with it.
TEST_F(PortalLogic, InvalidExtensionFetchesThePrefixAgainWhenTheExtensionMayCarryIt)
{
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    AppConfigurationSetPortalAddress(&config_, peer_.ServicesUrl().c_str());
    AppConfigurationSetUserID(&config_, "alice");
    AppConfigurationSetPassword(&config_, "pw");
    logic_.loginType = 4;
    PortalInjection invalid;
    invalid.status = 500;
    invalid.fault = true;
    // The client recognises this fault by its text and turns it into result 1024, which every case
    // below expects from the join.
    invalid.faultString = "Extension is invalid";
    peer_.Inject("JoinConferenceRequest", invalid);
    peer_.SetPrefix("55");
    struct Case
    {
        const char* stored;
        const char* extension;
        const char* conference;
        bool fetched;
    };
    // Columns are the stored prefix, the extension, the conference id and whether the prefix is
    // fetched. "50" begins "5001", so the stored prefix may be out of date and is fetched again;
    // "77" does not begin it. With a conference id present nothing is fetched, although no prefix
    // is stored.
    const Case cases[] = {{"", "5001", "", true},
                          {"50", "5001", "", true},
                          {"77", "5001", "", false},
                          {"", "5001", "c9", false}};
    for (const Case& c : cases)
    {
        // The prefix is stored before the events are cleared, so an event counted at the end of
        // the round can come only from a prefix that was fetched.
        AppLogicSetPortalPrefix(&logic_, c.stored);
        peer_.ClearCalls();
        events_.Clear();
        {
            std::lock_guard<std::mutex> lock(g_answersLock);
            g_answers.clear();
        }
        auto join = Input(5, 40);
        std::strcpy(join->extension, c.extension);
        std::strcpy(join->conferenceId, c.conference);
        Request(*join);
        // When the prefix is fetched, two requests come back, the join and the prefix request it
        // set off. The callback still gets one answer, the join's; the prefix arrives as an
        // out-event and in the logic.
        EXPECT_EQ(c.fetched ? 2 : 1, Drain(c.fetched ? 2 : 1)) << c.stored;
        EXPECT_EQ(0, Drain(0, 200));
        ASSERT_EQ(1u, Answers().size());
        EXPECT_EQ(5u, Head(Answers()[0]).typeRequest);
        EXPECT_EQ(1024, ResultAt(Answers()[0], 16)) << c.stored;
        int prefixCalls = 0;
        for (const auto& call : peer_.Calls())
            prefixCalls += call.operation == "PortalPrefixRequest";
        EXPECT_EQ(c.fetched ? 1 : 0, prefixCalls) << c.stored << " " << c.conference;
        char prefix[17];
        AppLogicGetPortalPrefix(&logic_, prefix);
        EXPECT_STREQ(c.fetched ? "55" : c.stored, prefix);
        EXPECT_EQ(c.fetched ? 1u : 0u,
                  events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PORTAL_PREFIX).size());
    }
}

// The login type of an address without a scheme is asked over http; a 408
// answer asks again over https. An address with its scheme is asked once.
TEST_F(PortalLogic, LoginTypeTimeoutOfAnAddressWithoutSchemeIsAskedAgainOverHttps)
{
    client_test::LogCapture logs;
    PortalInjection timeout;
    timeout.status = 408;
    peer_.Inject("LogInTypeRequest", timeout);
    const std::string withScheme = peer_.ServicesUrl();
    const std::string bare = withScheme.substr(std::strlen("http://"));
    for (const std::string& address : {bare, withScheme})
    {
        // Connections and requests are counted from here, so that each address is judged by its
        // own traffic.
        const int accepted = peer_.Accepted();
        const size_t read = peer_.Requests().size();
        auto in = Input(81, 50);
        std::strncpy(in->portalUri, address.c_str(), sizeof(in->portalUri) - 1);
        Request(*in);
        EXPECT_EQ(1, Drain(1));
        // The https attempt reaches the plain peer as a TLS handshake it
        // cannot read: a connection without a request. (The HTTP stack
        // itself sends a request answered 408 twice.)
        const int unread =
            peer_.Accepted() - accepted - static_cast<int>(peer_.Requests().size() - read);
        // Connections accepted less requests read leaves those that carried nothing readable. For
        // the bare address, two tries over http and one https handshake make three connections and
        // two requests, so 1 is left.
        EXPECT_EQ(address == bare ? 1 : 0, unread) << address;
    }
    int secure = 0;
    // Counts the log lines by searching on from the last hit; the step of one in the loop head
    // keeps the same hit from being found again. The total of 1 shows that the address with its
    // scheme did not go to https.
    for (size_t at = 0; (at = logs.Joined().find("Sending secure SOAP get Login type request",
                                                 at)) != std::string::npos;
         ++at)
        ++secure;
    EXPECT_EQ(1, secure);
    ASSERT_EQ(2u, Answers().size());
    EXPECT_EQ(81u, Head(Answers()[0]).typeRequest);
    EXPECT_NE(1000, ResultAt(Answers()[0], 16));
    EXPECT_EQ(408u, Head(Answers()[1]).httpStatusCode);
}
// The browser-based link's answer signs in with the kept record, its cookie
// cleared, whatever the link's result; a second answer finds nothing kept.
TEST_F(PortalLogic, BrowserLinkAnswerSignsInWithTheKeptRecordEvenWhenTheLinkFailed)
{
    client_test::LogCapture logs;
    auto record = std::make_unique<ZeltoClientInEventSignIn_>();
    std::memset(record.get(), 0, sizeof(*record));
    std::strcpy(record->userName, "alice");
    std::strcpy(record->cookie, "session=1");
    AppLogicKeepBrowserSignIn(&logic_, record.get());
    AppLogicKeepBrowserSignIn(&logic_, record.get()); // replaces the first copy
    // The head of a failed link answer: type 11, error 65535, HTTP status 500 and request id 3.
    const ZeltoClientPrivateSoapOutEventMandatoryPart_ failed{11, 65535, 500, 3};
    AppLogicBrowserBasedLinkEndpointResponse(&logic_, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP,
                                             &failed, sizeof(failed));
    void* item = nullptr;
    // The event is popped here by hand and not with Drain, so it is not entered in the recorded
    // list. That lets the later check with Queued show that no second sign-in was posted.
    ASSERT_EQ(QEL_QUEUE_POP_STATUS_OK, QelQueueTryPop(&logic_.eventQueue, &item));
    auto* event = static_cast<AppLogicQueuedEvent*>(item);
    EXPECT_EQ(APP_INTERNALEVENT_USER_SIGNED_IN, event->code);
    ASSERT_NE(nullptr, event->payload);
    auto signedIn = std::make_unique<ZeltoClientInEventSignIn_>();
    // The payload goes with the event, so the record is copied before the event is freed and
    // examined afterwards.
    std::memcpy(signedIn.get(), event->payload, sizeof(*signedIn));
    AppLogicFreeQueuedEvent(&logic_, event, true);
    EXPECT_STREQ("alice", signedIn->userName);
    EXPECT_STREQ("", signedIn->cookie);

    // Two answers that must not sign in: the first is the same answer again with nothing kept any
    // more, the second comes with 2710, which is not the code of a SOAP answer. Each leaves its
    // own line in the log.
    AppLogicBrowserBasedLinkEndpointResponse(&logic_, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP,
                                             &failed, sizeof(failed));
    AppLogicBrowserBasedLinkEndpointResponse(&logic_, 2710, &failed, sizeof(failed));
    EXPECT_EQ(0, Drain(0, 100));
    EXPECT_FALSE(Queued(APP_INTERNALEVENT_USER_SIGNED_IN));
    const std::string text = logs.Joined();
    EXPECT_NE(std::string::npos, text.find("No saved state for BrowserBasedLinkEndpointResponse"));
    EXPECT_NE(std::string::npos, text.find("Invalid state to handle"));
    // A record still kept when the logic goes is freed with it (LeakSanitizer).
    AppLogicKeepBrowserSignIn(&logic_, record.get());
}
} // namespace

// A browser sign-in with a cookie signs in only through the browser-based
// link: the portal's link page gets the cookie, and the link's answer signs
// in with the kept record (its cookie cleared); nothing is stored before.
TEST_F(PortalLogic, SignInWithCookieGoesThroughTheBrowserLinkFirst)
{
    AppConfigurationSetPortalAddress(&config_, peer_.ServicesUrl().c_str());
    auto record = std::make_unique<ZeltoClientInEventSignIn_>();
    std::memset(record.get(), 0, sizeof(*record));
    std::snprintf(record->userName, sizeof(record->userName), "bob");
    std::snprintf(record->serverAddress, sizeof(record->serverAddress), "127.0.0.1");
    std::snprintf(record->portalAddress, sizeof(record->portalAddress), "%s",
                  peer_.ServicesUrl().c_str());
    // The cookie text and its flag go together: this record sets both, and the sign-in then takes
    // the way through the link page instead of signing in at once.
    std::snprintf(record->cookie, sizeof(record->cookie), "session=42");
    record->hasCookie = 1;
    client_test::LogCapture log;
    LogicSignIn(&logic_, record.get(), 2);
    EXPECT_TRUE(log.Contains("Sign in has cookie set!"));
    EXPECT_EQ(1, Drain(1));
    ASSERT_TRUE(Queued(APP_INTERNALEVENT_USER_SIGNED_IN));
    EXPECT_STREQ("bob", signIn_.userName);
    EXPECT_STREQ("", signIn_.cookie);
    // The fixture records the sign-in event and does not carry it out, so the user id in the
    // configuration is still empty. A value here would mean that it was stored before the link had
    // answered.
    EXPECT_EQ("", AppConfigurationGetUserID(&config_));
    bool linked = false;
    for (const auto& request : peer_.Requests())
        if (request.path == "/linkendpoint.ajax")
        {
            linked = true;
            EXPECT_EQ("session=42", request.Header("Cookie"));
        }
    EXPECT_TRUE(linked);
    // A sign-off forgets a kept record: a late answer signs nothing in.
    AppLogicKeepBrowserSignIn(&logic_, record.get());
    // Reason 4 sends no log-out to the portal, as the next test shows, so this step is about the
    // kept record alone.
    LogicSignOff(&logic_, 0, 4);
    const ZeltoClientPrivateSoapOutEventMandatoryPart_ late{11, 0, 200, 0};
    AppLogicBrowserBasedLinkEndpointResponse(&logic_, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, &late,
                                             sizeof(late));
    EXPECT_TRUE(log.Contains("No saved state for BrowserBasedLinkEndpointResponse"));
}

// A sign-off logs the user out at the portal, except for reason 4.
TEST_F(PortalLogic, SignOffLogsOutAtThePortalExceptForReasonFour)
{
    auto logouts = [&]
    {
        size_t n = 0;
        for (const auto& call : peer_.Calls())
            n += call.operation == "LogOutRequest" ? 1 : 0;
        return n;
    };
    for (int32_t reason : {4, 1})
    {
        SCOPED_TRACE(reason);
        peer_.ClearCalls();
        // Address, user and token are written in each round, so the second sign-off does not
        // depend on what the first one left in the configuration.
        AppConfigurationSetPortalAddress(&config_, peer_.ServicesUrl().c_str());
        AppConfigurationSetUserID(&config_, "alice");
        AppConfigurationSetPassword(&config_, "pw");
        // The logout goes with the token of the bound user (the peer takes
        // it as the password).
        AppConfigurationSetAuthToken(&config_, "pw");
        LogicSignOff(&logic_, 0, reason);
        // Reason 4 makes no request, so the count of 1 is not reached and Drain watches for the
        // full 500 ms before it returns 0. For reason 1 it returns as soon as the log-out request
        // has ended.
        EXPECT_EQ(reason == 4 ? 0 : 1, Drain(1, reason == 4 ? 500 : 5000));
        EXPECT_EQ(reason == 4 ? 0u : 1u, logouts());
    }
}

// ------------------------------------------------------------ the log-in flow

class PortalLogin : public PortalLogic
{
  protected:
    // Starts a log-in (type 8) to `portal` as alice.
    void LogIn(const std::string& portal)
    {
        // The flow gets no callback, so its progress is read from the out-events, the queue and
        // the sign-in state. In state 7 it waits for the manager registration, in state 10 for the
        // bind, and 1 is the resting state.
        auto in = Input(8, 5);
        std::snprintf(in->portalUri, sizeof(in->portalUri), "%s", portal.c_str());
        ZeltoClientSoapInterfaceMakeSoapRequest(&logic_, in.get(), portal.c_str(), "alice", "pw",
                                                nullptr);
    }
    std::string HostPort() const
    {
        const std::string url = peer_.ServicesUrl();
        const size_t at = url.find("//") + 2;
        return url.substr(at, url.find('/', at) - at);
    }
    bool WaitForState(int32_t state)
    {
        // Looks at the state every 10 ms for about 5 seconds of real time. The manual clock has no
        // part in this, so a test may wait for a state before it advances that clock.
        for (int i = 0; i < 500; ++i)
        {
            if (logic_.portalSignInState == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    template <typename T> T Last(int32_t code)
    {
        const auto events = events_.WithCode(code);
        // The value starts zeroed and stays so when no event of that code was recorded. A shorter
        // event fills just its own bytes, so no read goes past its end.
        T value{};
        if (!events.empty())
            std::memcpy(&value, events.back().bytes.data(),
                        std::min(sizeof(value), events.back().bytes.size()));
        return value;
    }
    // Lists the calls in order as "operation:status". A call the peer turned away before it knew
    // the operation has an empty name and is shown as "refused".
    std::vector<std::string> Operations()
    {
        std::vector<std::string> names;
        for (const auto& call : peer_.Calls())
            names.push_back((call.operation.empty() ? "refused" : call.operation) + ":" +
                            std::to_string(call.status));
        return names;
    }
};

// An address without a scheme gets "http://" and "services/"; its version
// request goes without the password (the portal asks for it), then log in,
// user name and link; the sign-in names the manager, and the bind reports
// 2302 and 2303 and adds the portal history entry.
TEST_F(PortalLogin, WithoutSchemeLogsInLinksAndSignsInAfterTheBind)
{
    peer_.SetVersion("4.1.0");
    peer_.SetManager("mgr1", "127.0.0.1:17999", true);
    LogIn(HostPort());
    // In state 7 the flow has sent the last of its portal requests and is waiting, so the list of
    // operations can be compared without a race.
    ASSERT_TRUE(WaitForState(7));
    const std::vector<std::string> expected = {"refused:401", "GetPortalVersionRequest:200",
                                               "LogInRequest:200", "GetUserNameRequest:200",
                                               "LinkEndpointRequest:200"};
    EXPECT_EQ(expected, Operations());
    const auto login = Last<ZeltoClientOutEventLogin_>(ZELTO_CLIENT_OUT_EVENT_LOGIN);
    EXPECT_EQ(0u, login.error);
    EXPECT_EQ("http://" + HostPort() + "/services/", std::string(login.portalUri));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LINKED).empty());
    // The status is set before the wake-up, because the flow looks at it when it wakes; the other
    // way round it could find the old value and sleep on. Status 2 stands for registered and
    // bound, 1 for registered alone.
    logic_.managerSubscriptionStatus = 2;
    AppPortalWakeLoginWait(&logic_);
    EXPECT_EQ(1, Drain(1));
    EXPECT_EQ(0, Last<ZeltoClientOutEventLinked_>(ZELTO_CLIENT_OUT_EVENT_LINKED).error);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_IN).size());
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).empty());
    EXPECT_TRUE(Queued(APP_INTERNALEVENT_USER_SIGNED_IN));
    EXPECT_TRUE(Queued(APP_UPDATE_PORTAL_HISTORY));
    EXPECT_STREQ("mgr1", signIn_.vmIdentity);
    EXPECT_STREQ("127.0.0.1", signIn_.serverAddress);
    EXPECT_STREQ("17999", signIn_.serverPort);
    EXPECT_EQ(1u, signIn_.ravoSecured);
    EXPECT_STREQ("pak-alice", signIn_.portalAccessKey);
    EXPECT_EQ(1, logic_.portalSignInState);
}

// Version answers that move the address: a plain-http time-out goes to
// https once (reason 0); a redirect to the https form of the same address
// is followed (reason 1); one to another host, and a 301 (which carries no
// target), end the flow with 6.
TEST_F(PortalLogin, TimeOutsAndRedirectsOfTheVersionRequest)
{
    struct Case
    {
        const char* name;
        PortalInjection injection;
        int32_t reason; // 202000's reason, -1: none
        bool fails6;
    };
    const std::string https = "https://" + HostPort() + "/services/";
    PortalInjection timeout;
    timeout.status = 408;
    timeout.times = 2; // the HTTP stack itself repeats a 408 once
    PortalInjection same;
    same.redirect = 302;
    same.location = https;
    same.times = 1;
    PortalInjection other = same;
    other.location = "https://other.example/services/";
    PortalInjection moved = same;
    moved.redirect = 301;
    // A reason of -1 means that no such event may be raised. In the first two cases the flow goes
    // on with the https address, and in the other two it ends at once with error 6.
    const Case cases[] = {{"timeout", timeout, 0, false},
                          {"same", same, 1, false},
                          {"other", other, -1, true},
                          {"301", moved, -1, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        events_.Clear();
        // Each round starts without the injections of the one before, since a scripted answer that
        // was not used up would be given to the next version request.
        peer_.ClearInjections();
        peer_.Inject("GetPortalVersionRequest", c.injection);
        LogIn(peer_.ServicesUrl());
        EXPECT_EQ(1, Drain(1, 20000));
        const auto reasons = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_REASON);
        if (c.reason < 0)
            EXPECT_TRUE(reasons.empty());
        else
        {
            ASSERT_EQ(1u, reasons.size());
            EXPECT_EQ(c.reason,
                      Last<ZeltoClientPrivateOutEventReason_>(ZELTO_CLIENT_PRIVATE_OUT_EVENT_REASON)
                          .reason);
        }
        // The https address cannot be reached on the plain peer: no flow
        // signs in here.
        ASSERT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).size());
        const auto out = Last<ZeltoClientOutEventSignedOut_>(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
        EXPECT_EQ(0, out.cause);
        if (c.fails6)
        {
            EXPECT_EQ(6, out.error);
            EXPECT_EQ(6u, Last<ZeltoClientOutEventLogin_>(ZELTO_CLIENT_OUT_EVENT_LOGIN).error);
        }
        EXPECT_EQ(1, logic_.portalSignInState);
    }
}

// A cancel while the flow waits for the manager registration ends it
// without 2302 to 2304 and posts the sign-out with reason 2; a stop in the
// 60 s wait ends the thread within a second.
TEST_F(PortalLogin, CancelAndStopInTheWaitForRegistration)
{
    peer_.SetManager("mgr1", "127.0.0.1:17999");
    QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    LogIn(peer_.ServicesUrl());
    ASSERT_TRUE(WaitForState(7));
    AppPortalCancelLogin(&logic_);
    EXPECT_EQ(1, Drain(1));
    for (int32_t code : {ZELTO_CLIENT_OUT_EVENT_LINKED, ZELTO_CLIENT_OUT_EVENT_SIGNED_IN,
                         ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT})
        EXPECT_TRUE(events_.WithCode(code).empty()) << code;
    // The cancelled flow raises no link or sign event of its own; the outcome is the event in the
    // queue with reason 2, which Drain has recorded.
    EXPECT_EQ(2, signedOutReason_);

    // The fixture records the sign-out event and does not act on it, so the state is put back by
    // hand before the second log-in.
    logic_.portalSignInState = 1;
    LogIn(peer_.ServicesUrl());
    ASSERT_TRUE(WaitForState(7));
    // Time passing short of 60 s keeps it waiting.
    QelTimeAdvanceManualMonotonicTimeForTesting(59 * kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(7, logic_.portalSignInState);
    const auto start = std::chrono::steady_clock::now();
    logic_.running = false;
    ZeltoClientSoapInterfaceReleaseAll(&logic_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// With no registration in 60 s of the manual clock the flow ends unlinked:
// 2302 and 2304 with 2002, and the manager client is stopped.
TEST_F(PortalLogin, NoRegistrationWithinSixtySecondsReportsNotLinked)
{
    peer_.SetManager("mgr1", "127.0.0.1:17999");
    QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    LogIn(peer_.ServicesUrl());
    // State 7 has to be reached before the clock moves. The 60 seconds count from the start of the
    // wait, so an advance made earlier would be lost to it.
    ASSERT_TRUE(WaitForState(7));
    QelTimeAdvanceManualMonotonicTimeForTesting(61 * kSecond);
    EXPECT_EQ(1, Drain(1));
    EXPECT_EQ(2002, Last<ZeltoClientOutEventLinked_>(ZELTO_CLIENT_OUT_EVENT_LINKED).error);
    EXPECT_EQ(2002, Last<ZeltoClientOutEventSignedOut_>(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).error);
    EXPECT_FALSE(Queued(APP_UPDATE_PORTAL_HISTORY));
}

// Registered during the 60 s wait, the flow waits 'BindUser Wait Timeout'
// seconds of the manual clock for the bind; without it the log-in ends
// unlinked.
TEST_F(PortalLogin, RegisteredWithoutTheBindWaitsTheBindUserTimeout)
{
    peer_.SetManager("mgr1", "127.0.0.1:17999");
    AppConfigurationSetBindUserWaitTimeout(&config_, 30);
    QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    LogIn(peer_.ServicesUrl());
    ASSERT_TRUE(WaitForState(7));
    // Registered but not bound: the flow leaves the 60 second wait for the second one, state 10,
    // whose length is the configured 30 seconds.
    logic_.managerSubscriptionStatus = 1;
    AppPortalWakeLoginWait(&logic_);
    ASSERT_TRUE(WaitForState(10));
    QelTimeAdvanceManualMonotonicTimeForTesting(29 * kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(10, logic_.portalSignInState);
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LINKED).empty());
    // Together with the 29 seconds above this makes 31, just past the limit of 30. The earlier
    // step showed that the flow holds out below it.
    QelTimeAdvanceManualMonotonicTimeForTesting(2 * kSecond);
    EXPECT_EQ(1, Drain(1));
    EXPECT_EQ(2002, Last<ZeltoClientOutEventLinked_>(ZELTO_CLIENT_OUT_EVENT_LINKED).error);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).size());
}

// A reverse proxy named in the log-in answer keeps a scheme only when it
// leads the entry: a host that merely contains "https" stays whole.
TEST_F(PortalLogin, ReverseProxyOfTheAnswerHasASchemeOnlyWhenItLeads)
{
    peer_.SetManager("mgr1", "127.0.0.1:17999");
    // Columns are the entry in the answer, the expected address and the expected port. A leading
    // scheme stays part of the address as it was written, and the colon behind it is not taken for
    // a port separator. Without a port 443 is used.
    const struct
    {
        const char* entry;
        const char* address;
        const char* port;
    } cases[] = {{"myhttps.example.net:8443", "myhttps.example.net", "8443"},
                 {"HTTPS://rp.example", "HTTPS://rp.example", "443"},
                 {"http://rp.example:81", "http://rp.example", "81"}};
    // Registered and bound already: the flow does not wait.
    logic_.managerSubscriptionStatus = 2;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry);
        qelpeer::PortalLoginAnswer answer;
        answer.reverseProxy = c.entry;
        peer_.SetLoginAnswer(answer);
        // Cleared in each round; otherwise a log-in that delivered no sign-in record would be
        // judged by the values of the round before.
        signIn_ = {};
        LogIn(peer_.ServicesUrl());
        EXPECT_EQ(1, Drain(1));
        EXPECT_EQ(2, signIn_.proxyType);
        EXPECT_EQ(1, signIn_.numberProxies);
        EXPECT_STREQ(c.address, signIn_.reverseProxyAddress[0]);
        EXPECT_STREQ(c.port, signIn_.reverseProxyPort[0]);
    }
}

// ------------------------------------------------------------ the room-link flows

class PortalRoomLink : public PortalLogin
{
  protected:
    void SetUp() override
    {
        PortalLogin::SetUp();
        peer_.SetVersion("4.1.0");
        peer_.SetManager("mgr1", "127.0.0.1:17999");
        // Both rooms belong to "carol-id" and differ in entity, key and PIN. The PIN rule can thus
        // be tested by changing who is signed in and leaving the rooms alone.
        qelpeer::PortalEntity open;
        open.entityID = "room-open";
        open.ownerID = "carol-id";
        open.roomKey = "KEYOPEN";
        peer_.AddRoom(open);
        qelpeer::PortalEntity pinned = open;
        pinned.entityID = "room-pin";
        pinned.roomKey = "KEYPIN";
        pinned.roomPIN = "1234";
        peer_.AddRoom(pinned);
    }
    // A guest log-in (type 57) with the room key as "Guest One".
    void GuestLogIn(const char* key, const char* pin = "")
    {
        // A guest has no account, so no address, user or password is passed with the request; the
        // record itself names the portal, the room key and the guest.
        auto in = Input(57, 9);
        std::snprintf(in->portalUri, sizeof(in->portalUri), "%s", peer_.ServicesUrl().c_str());
        std::snprintf(in->roomKey, sizeof(in->roomKey), "%s", key);
        std::snprintf(in->guestName, sizeof(in->guestName), "Guest One");
        std::snprintf(in->pin, sizeof(in->pin), "%s", pin);
        ZeltoClientSoapInterfaceMakeSoapRequest(&logic_, in.get(), nullptr, nullptr, nullptr,
                                                nullptr);
    }
    // (error, state) of every out-event 2305, in order.
    std::vector<std::pair<int32_t, int32_t>> RoomLinkStates()
    {
        std::vector<std::pair<int32_t, int32_t>> states;
        for (const auto& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ROOM_LINK))
        {
            ZeltoClientOutEventRoomLink_ r{};
            std::memcpy(&r, e.bytes.data(), std::min(sizeof(r), e.bytes.size()));
            states.emplace_back(r.error, r.state);
        }
        return states;
    }
    // The private 200900 records of the flows: type, then the two values
    // after the head.
    std::vector<std::vector<int32_t>> FlowResults()
    {
        std::vector<std::vector<int32_t>> out;
        for (const auto& e : events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP))
        {
            // The record is read as a row of 32-bit values: index 0 is the type, index 3 the
            // request id, and from index 4 on come the values behind the head.
            std::vector<int32_t> values(e.bytes.size() / 4);
            std::memcpy(values.data(), e.bytes.data(), values.size() * 4);
            out.push_back(values);
        }
        return out;
    }
    using Pairs = std::vector<std::pair<int32_t, int32_t>>;
};

// The guest flow asks the version, logs in as guest, fetches the guest
// features, links as guest and, once the manager has bound the endpoint,
// joins: 2305 reports states 2, 3 and 6, and the sign-in is a guest one.
TEST_F(PortalRoomLink, GuestLogInLinksWaitsForTheManagerAndJoins)
{
    GuestLogIn("KEYOPEN");
    ASSERT_TRUE(WaitForState(7));
    // State 2 is reported before the wait begins; states 3 and 6 follow after the manager has
    // bound the endpoint.
    EXPECT_EQ(Pairs({{0, 2}}), RoomLinkStates());
    logic_.managerSubscriptionStatus = 2;
    AppPortalWakeLoginWait(&logic_);
    EXPECT_EQ(1, Drain(1));
    const std::vector<std::string> expected = {
        "GetPortalVersionRequest:200", "LogInAsGuestRequest:200", "GetPortalFeaturesRequest:200",
        "LinkEndpointToGuestRequest:200", "GuestJoinConferenceRequest:200"};
    EXPECT_EQ(expected, Operations());
    for (const auto& call : peer_.Calls())
        EXPECT_EQ("ZeltoPortalGuestService", call.service) << call.operation;
    EXPECT_EQ(Pairs({{0, 2}, {0, 3}, {0, 6}}), RoomLinkStates());
    const auto login = Last<ZeltoClientOutEventLogin_>(ZELTO_CLIENT_OUT_EVENT_LOGIN);
    EXPECT_EQ(0u, login.error);
    EXPECT_STREQ("Guest One", login.userName);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_IN).size());
    EXPECT_TRUE(Queued(APP_INTERNALEVENT_USER_SIGNED_IN));
    EXPECT_EQ(1, signIn_.guestLogin);
    EXPECT_STREQ("mgr1", signIn_.vmIdentity);
    EXPECT_STREQ("Guest One", signIn_.userName);
    // The indexes follow the order checked above: call 3 is the link and call 1 the guest log-in.
    // The link has to carry a guest id.
    EXPECT_NE(0u, peer_.Calls()[3].Value("guestID").size());
    EXPECT_EQ(peer_.Calls()[1].Value("guestName"), "Guest One");
    // A guest log-in leaves no entry in the portal history, unlike the log-in of a user tested
    // further up.
    EXPECT_FALSE(Queued(APP_UPDATE_PORTAL_HISTORY));
    EXPECT_EQ(1, logic_.portalSignInState);
}

// Failures end the guest flow once, with the room-link state reached: an
// unknown key fails the guest log-in in state 2; a join answer without OK
// reports 1020 in state 6 (and the 200900 of type 57); a cancel in the wait
// reports state 5 without error and 2003 as the link value.
TEST_F(PortalRoomLink, GuestFailuresReportTheStateReached)
{
    GuestLogIn("NOSUCHKEY");
    EXPECT_EQ(1, Drain(1));
    ASSERT_FALSE(RoomLinkStates().empty());
    EXPECT_EQ(2, RoomLinkStates().back().second);
    EXPECT_NE(0, RoomLinkStates().back().first);
    EXPECT_NE(0u, Last<ZeltoClientOutEventLogin_>(ZELTO_CLIENT_OUT_EVENT_LOGIN).error);
    auto out = Last<ZeltoClientOutEventSignedOut_>(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    EXPECT_EQ(1, out.guestLogin);
    // Checked here, before the flows below, because the recorded events are kept for the whole
    // test and a later flow may queue a sign-in.
    EXPECT_FALSE(Queued(APP_INTERNALEVENT_USER_SIGNED_IN));

    events_.Clear();
    PortalInjection notOk;
    // The join is answered without a fault, but its confirmation is not "OK". The flow treats that
    // as a failure with 1020 and passes this value on to the room-link, linked and sign-out events
    // alike.
    notOk.ok = "NOTOK";
    peer_.Inject("GuestJoinConferenceRequest", notOk);
    GuestLogIn("KEYOPEN");
    ASSERT_TRUE(WaitForState(7));
    logic_.managerSubscriptionStatus = 2;
    AppPortalWakeLoginWait(&logic_);
    EXPECT_EQ(1, Drain(1));
    EXPECT_EQ(Pairs({{0, 2}, {0, 3}, {1020, 6}}), RoomLinkStates());
    EXPECT_EQ(1020, Last<ZeltoClientOutEventLinked_>(ZELTO_CLIENT_OUT_EVENT_LINKED).error);
    out = Last<ZeltoClientOutEventSignedOut_>(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    EXPECT_EQ(1020, out.error);
    EXPECT_EQ(1, out.guestLogin);
    ASSERT_EQ(1u, FlowResults().size());
    EXPECT_EQ(57, FlowResults()[0][0]);
    EXPECT_EQ(9, FlowResults()[0][3]);

    events_.Clear();
    peer_.ClearInjections();
    // The flow before this one left the manager as bound, and then the new flow would run through
    // without waiting. The status goes back to 0 so that there is a wait to cancel.
    logic_.managerSubscriptionStatus = 0;
    GuestLogIn("KEYOPEN");
    ASSERT_TRUE(WaitForState(7));
    AppPortalCancelLogin(&logic_);
    EXPECT_EQ(1, Drain(1));
    EXPECT_EQ(Pairs({{0, 2}, {0, 5}}), RoomLinkStates());
    EXPECT_EQ(2003, Last<ZeltoClientOutEventLinked_>(ZELTO_CLIENT_OUT_EVENT_LINKED).error);
    EXPECT_EQ(1, logic_.portalSignInState);
}

// The room link by key as the signed-in user: a PIN room of another owner
// without PIN is refused with 1004 in state 4 before any join; the same
// room of the user's own joins (state 6); an unknown key fails in state 4.
TEST_F(PortalRoomLink, RoomLinkByKeyChecksThePinRuleThenJoins)
{
    struct Case
    {
        const char* name;
        const char* key;
        const char* ownEntity;
        Pairs states;
        bool joined;
    };
    // Columns are the case name, the room key, the entity of the signed-in user, the expected
    // pairs of error and state, and whether a join is sent. The first two cases use the same room
    // without a PIN and differ just in the user. Both end with 1004, but the first is refused
    // before the join and the second by the portal.
    const Case cases[] = {
        {"other owner's PIN room", "KEYPIN", "alice-id", {{1004, 4}}, false},
        // The join goes to the portal, which still asks for the PIN (state 6).
        {"own PIN room", "KEYPIN", "carol-id", {{1004, 6}}, true},
        {"open room", "KEYOPEN", "alice-id", {{0, 6}}, true},
    };
    ZeltoClientSoapInterfaceSetUserPassword("pw"); // the signed-in user's
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        events_.Clear();
        peer_.ClearCalls();
        logic_.accountDataSaved = true;
        // The saved account is a plain block of bytes that begins with the entity id, so writing
        // the text at its start makes this the signed-in user. The room's owner id is compared
        // with it.
        std::memset(logic_.accountData, 0, sizeof(logic_.accountData));
        std::strcpy(reinterpret_cast<char*>(logic_.accountData), c.ownEntity);
        auto in = Input(58, 4);
        std::snprintf(in->roomKey, sizeof(in->roomKey), "%s", c.key);
        Request(*in, nullptr);
        EXPECT_EQ(1, Drain(1));
        EXPECT_EQ(c.states, RoomLinkStates());
        bool joinSent = false;
        for (const auto& call : peer_.Calls())
            joinSent = joinSent || call.operation == "JoinConferenceRequest";
        EXPECT_EQ(c.joined, joinSent);
        ASSERT_EQ(1u, FlowResults().size());
        EXPECT_EQ(58, FlowResults()[0][0]);
        EXPECT_EQ(4, FlowResults()[0][3]);
        if (!c.joined)
        {
            // The whole record of a refusal made before the join: type 58, error 500, status 500
            // and request id 4, then the two values behind the head.
            EXPECT_EQ((std::vector<int32_t>{58, 500, 500, 4, 0, 6}), FlowResults()[0]);
        }
    }
    events_.Clear();
    auto in = Input(58, 4);
    std::snprintf(in->roomKey, sizeof(in->roomKey), "NOSUCHKEY");
    Request(*in, nullptr);
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(1u, RoomLinkStates().size());
    EXPECT_EQ(4, RoomLinkStates()[0].second);
    EXPECT_NE(0, RoomLinkStates()[0].first);
}

// The guest client version reports out-event 2306 (not 200900): the
// portal's tag and installer, the local error 2006 without a portal.
TEST_F(PortalRoomLink, GuestClientVersionReportsOutEvent2306)
{
    peer_.SetClientVersion("5.2.1", "https://portal.example/installer.pkg");
    auto in = Input(60, 3);
    std::snprintf(in->portalUri, sizeof(in->portalUri), "%s", peer_.ServicesUrl().c_str());
    Request(*in, nullptr);
    EXPECT_EQ(1, Drain(1));
    ASSERT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK).size());
    auto version =
        Last<ZeltoClientOutEventClientVersionCheck_>(ZELTO_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK);
    EXPECT_EQ(0, version.error);
    EXPECT_STREQ("5.2.1", version.currentTag);
    EXPECT_STREQ("https://portal.example/installer.pkg", version.installerUri);
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP).empty());
    ASSERT_FALSE(peer_.Calls().empty());
    // Although the request was made with the user's name and password, it goes to the guest
    // service.
    EXPECT_EQ("ZeltoPortalGuestService", peer_.Calls().back().service);

    // The second request starts with an empty event list, so the record read below is its own and
    // not the successful one from before.
    events_.Clear();
    auto none = Input(60, 3);
    ZeltoClientSoapInterfaceMakeSoapRequest(&logic_, none.get(), "", "", "", nullptr);
    EXPECT_EQ(1, Drain(1));
    version =
        Last<ZeltoClientOutEventClientVersionCheck_>(ZELTO_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK);
    EXPECT_EQ(2006, version.error);
}
