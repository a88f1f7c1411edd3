// The client API's running states, start steps, start errors and the
// version, identity, console and log functions.
#include "Products/Common/WpadClient/AppWpad.h"
#include "ClientTestSupport.h"
#include "HelperServerTestSupport.h"
#include "AppHelperServerTesting.h"
#include "AppLogic.h"

#include "AppConfiguration.h"
#include "AppConfigurationTestSupport.h"

#include "AppLogSettings.h"
#include "AppMachineInformation.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Products/Client/ClientLib/AppRequestTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLogListeners.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "ZeltoClient.h"
#include "ZeltoClientTesting.h"

#include <cstring>
#include <functional>
#include <memory>
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace client_test;

namespace
{
// The entries of the library's init table.
constexpr int kInitEntries = 13;
} // namespace

namespace
{

// Drives the client library through its public calls and checks running status, out-events, log
// text and the logic's counters after each step. The statuses seen here are 0 for uninitialised, 1
// for initialised and 3 for started. Start() also works from status 0, where it initialises first,
// so many tests begin with it. The fixture replaces the keychain, endpoint id and preferences
// folder with test ones. TearDown uninitialises the library before it takes the other parts down,
// and checks that every constructed logic was destroyed.
class ZeltoClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        // The certificate export reads an empty store, not the system's.
        QelKeychainVirtualReset();
        QelKeychainInitialize(&kQelKeychainVirtualOps);
        ASSERT_TRUE(QelOsInitialize());
        // The capture is built only once the runtime is up, and TearDown drops it before
        // QelOsUninitialize, so it lives wholly within the runtime's life.
        log_ = std::make_unique<LogCapture>();
        AppMachineSetEndpointIdForTesting("feedface");
        // An instance id is appended to the endpoint id after a dash and outlives a stop, so it is
        // cleared to give each test the plain id.
        ZeltoClientSetEndpointInstanceId("");
        logParams_ = {nullptr, 0, dir_.Path().c_str(), "ZcTest_", nullptr};
    }
    void TearDown() override
    {
        // Answers true whether the test left the library started, initialised or already
        // uninitialised, so a test need not clean up after itself.
        EXPECT_TRUE(ZeltoClientUninitialize());
        EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
        EXPECT_EQ(0, ZeltoClientGetInitializedEntriesForTesting());
        // The two counts are compared with each other and not with a number, because the tests
        // start the library a different number of times.
        EXPECT_EQ(AppLogicGetCountForTesting(APP_LOGIC_COUNT_CONSTRUCT),
                  AppLogicGetCountForTesting(APP_LOGIC_COUNT_DESTRUCT));
        ZeltoClientSetAllocatorForTesting(nullptr);
        AppMachineSetEndpointIdForTesting(nullptr);
        log_.reset();
        QelOsUninitialize();
        AppLogicResetForTesting();
        QelKeychainInitialize(nullptr);
        // The feature switches are the process's: a case that set them
        // leaves the next one of this program its defaults.
        std::memset(ZeltoClientFeatureControlStatus, 0, sizeof(ZeltoClientFeatureControlStatus));
    }
    // Starts with the fixture's recorder and log parameters, no parent view and room system mode
    // off. Tests that need other values for these call ZeltoClientStart themselves.
    bool Start(const ZeltoClientStartParams_* startParams = nullptr,
               const ZeltoClientVideoRect_* rect = nullptr,
               ZeltoClientAppStringsInfo_* strings = nullptr)
    {
        return ZeltoClientStart(OutEventRecorder::Callback, &events_, &logParams_, nullptr, rect,
                                strings, startParams, false);
    }
    ZeltoClientStartParams_ StartParams(const char* buildTag = nullptr, int32_t port = 0)
    {
        ZeltoClientStartParams_ p;
        // Zeroing the whole record leaves every option that a test does not set at null or 0.
        std::memset(&p, 0, sizeof(p));
        p.buildTag = buildTag;
        p.portNumber = port;
        return p;
    }

    TempDir dir_;
    PreferencesFolder prefs_;
    OutEventRecorder events_;
    std::unique_ptr<LogCapture> log_;
    ZeltoClientLogParams_ logParams_;
};

// ------------------------------------------------------------ state machine

TEST_F(ZeltoClientTest, RunsThroughInitialiseStartStopStartAndUninitialise)
{
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    // Refused while uninitialised; after the initialise below the same call succeeds without any
    // start.
    EXPECT_FALSE(ZeltoClientSynchronizeStart());
    ASSERT_TRUE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
    EXPECT_EQ(1, ZeltoClientGetRunningStatusForTesting());
    EXPECT_FALSE(ZeltoClientInitialize(nullptr, nullptr, nullptr)); // only from status 0
    EXPECT_EQ(kInitEntries, ZeltoClientGetInitializedEntriesForTesting());
    EXPECT_TRUE(ZeltoClientSynchronizeStart());
    EXPECT_TRUE(ZeltoClientSynchronizeEnd());

    ASSERT_TRUE(Start());
    EXPECT_EQ(3, ZeltoClientGetRunningStatusForTesting());
    EXPECT_TRUE(ZeltoClientIsStarted());
    EXPECT_TRUE(ZeltoClientIsCurrentlyRunning());
    EXPECT_NE(nullptr, ZeltoClientGetAppLogic());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED).size());
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_AUTO_LOGIN));
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_CREDENTIAL_MONITOR));
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_VALIDATE_DEVICES));
    EXPECT_TRUE(log_->Contains("App: Client start Completed"));

    EXPECT_TRUE(ZeltoClientStop());
    // A stop goes back to 1 and not to 0: the logic and the configuration are gone, but the
    // entries of the init table stay up, which is why the next start needs no initialise.
    EXPECT_EQ(1, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(nullptr, ZeltoClientGetAppLogic());
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_DESTRUCT));
    EXPECT_EQ(nullptr, ZeltoClientGetConfigurationForTesting());
    EXPECT_TRUE(ZeltoClientStop()); // not started: true at once
    EXPECT_EQ(kInitEntries, ZeltoClientGetInitializedEntriesForTesting());

    // A new start needs no new initialise.
    ASSERT_TRUE(Start());
    EXPECT_EQ(kInitEntries, ZeltoClientGetInitializedEntriesForTesting());
    EXPECT_EQ(3, ZeltoClientGetRunningStatusForTesting());
    EXPECT_TRUE(ZeltoClientUninitialize()); // stops first
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(0, ZeltoClientGetInitializedEntriesForTesting());
    EXPECT_FALSE(ZeltoClientIsCurrentlyRunning());
}

TEST_F(ZeltoClientTest, SecondStartWhileStartedAnswersTrueAndTouchesNothing)
{
    ASSERT_TRUE(Start());
    OutEventRecorder other;
    // Everything that could show an effect differs from the first start: another recorder, no log
    // parameters and room system mode on. The checks below find none of it applied.
    EXPECT_TRUE(ZeltoClientStart(OutEventRecorder::Callback, &other, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, true));
    EXPECT_TRUE(log_->Contains("App: ZeltoClient is already running"));
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_CONSTRUCT));
    EXPECT_FALSE(AppLogicGetRoomSystemMode());
    EXPECT_TRUE(other.Events().empty());
}

TEST_F(ZeltoClientTest, TrafficIsServedOnlyWhileStarted)
{
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The full refusal: the event answers false, the request answers 1, and the caller's record
    // keeps its bytes.
    auto refused = [&]
    {
        EXPECT_FALSE(ZeltoClientSendEvent(500, payload, sizeof(payload)));
        uint8_t before[8];
        std::memcpy(before, payload, sizeof(payload));
        EXPECT_EQ(1, ZeltoClientSendRequest(100100, payload, sizeof(payload)));
        EXPECT_EQ(0, std::memcmp(before, payload, sizeof(payload)));
    };
    refused(); // uninitialised
    ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    refused(); // initialised
    ASSERT_TRUE(Start());

    static std::atomic<int> requests;
    requests = 0;
    AppRequestSetObserverForTesting(
        [](int32_t request, void* data, uint32_t size, void*, int32_t* result)
        {
            // Accepts only request 100100 with 8 bytes and overwrites the record then. Other
            // requests get 7, a value the library does not use for its own refusal, so the test
            // can tell who answered.
            ++requests;
            *result = request != 100100 || size != 8 ? 7 : 0;
            if (*result == 0)
                std::memset(data, 0xAB, size);
            return true;
        },
        nullptr);
    EXPECT_TRUE(ZeltoClientSendEvent(500, payload, sizeof(payload)));
    payload[0] = 99; // the caller may reuse its record at once
    int32_t code = 0;
    uint8_t seen[8];
    uint32_t size = 0;
    ASSERT_TRUE(AppLogicGetInEventForTesting(0, &code, seen, sizeof(seen), &size));
    EXPECT_EQ(500, code);
    EXPECT_EQ(8u, size);
    // The queued event still holds 1 although the caller has since written 99 into its record, so
    // the event was copied when it was sent.
    EXPECT_EQ(1, seen[0]);
    EXPECT_EQ(0, ZeltoClientSendRequest(100100, payload, sizeof(payload)));
    // A request works on the caller's own record, unlike an event: the observer's 0xAB bytes are
    // visible as soon as the call returns.
    EXPECT_EQ(0xAB, payload[0]);
    EXPECT_EQ(7, ZeltoClientSendRequest(100101, payload, sizeof(payload)));

    ASSERT_TRUE(ZeltoClientStop());
    refused(); // stopped
    // One event and two requests (100100 and 100101) got through. The three rounds of refused()
    // added nothing, even the last one, which ran with the observer still set.
    EXPECT_EQ(1, AppLogicGetInEventCountForTesting());
    EXPECT_EQ(2, requests.load());
    AppRequestSetObserverForTesting(nullptr, nullptr);
}

TEST_F(ZeltoClientTest, PrivateRequestsReachTheLogic)
{
    ASSERT_TRUE(Start());
    // The record is 258 bytes: the host name with its NUL in the first 257, and the answer in the
    // byte at index 257.
    char domain[258] = "meet.example.com";
    ZeltoClientRequestPrivate_ request;
    std::memset(&request, 0, sizeof(request));
    request.requestType = ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN;
    request.data = domain;
    request.dataSize = sizeof(domain);
    EXPECT_EQ(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));
    // Nothing has been approved yet, so the host is not approved.
    EXPECT_EQ(0, domain[257]);
    request.requestType = ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN;
    std::strcpy(domain, "example.com");
    request.dataSize = 257; // the save buffer has no answer byte
    EXPECT_EQ(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));

    request.requestType = ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN;
    request.dataSize = sizeof(domain);
    const struct
    {
        const char* host;
        int approved;
    } cases[] = {
        {"example.com", 1},
        {"MEET.Example.COM", 1},
        {"example.com.attacker.net", 0},
        {"badexample.com", 0},
        {"", 0},
        {"com", 0},
    };
    // Only example.com was saved. It matches in any letter case, and so does a host below it, as
    // MEET.Example.COM shows. The match needs a whole label: badexample.com ends in the same
    // letters but without a dot before them. The parent com, the empty name and a host that merely
    // begins with example.com do not match.
    for (const auto& c : cases)
    {
        std::memset(domain, 0, sizeof(domain));
        std::strcpy(domain, c.host);
        // 5 is neither answer, so a request that failed to write its answer would show up in both
        // kinds of row.
        domain[257] = 5;
        EXPECT_EQ(0,
                  ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));
        EXPECT_EQ(c.approved, domain[257]) << c.host;
    }
    // A wrong record size is refused.
    EXPECT_NE(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, 8));
    // A wrong data size leaves the data untouched; the request itself is served.
    request.dataSize = 100;
    domain[257] = 5;
    EXPECT_EQ(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));
    EXPECT_EQ(5, domain[257]);
}

TEST_F(ZeltoClientTest, OptionalFeaturesOnlyBeforeStart)
{
    ZeltoClientFeatureControl_ control;
    // Filled with a pattern first, so the zeros found below can only come from the default
    // constructor.
    std::memset(&control, 0x5A, sizeof(control));
    ZeltoClientFeatureControlConstructDefault(&control);
    uint8_t zero[7] = {};
    EXPECT_EQ(0, std::memcmp(&control, zero, sizeof(zero)));
    control.sharedVideoMemory = 1;

    EXPECT_FALSE(ZeltoClientSetOptionalFeatures(&control)); // uninitialised
    ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    EXPECT_TRUE(ZeltoClientSetOptionalFeatures(&control));
    // The switches are stored by position: sharedVideoMemory is seen at index 6 and noAutoLogin,
    // below, at index 4.
    EXPECT_EQ(1, ZeltoClientFeatureControlStatus[6]);

    ASSERT_TRUE(Start());
    control.noAutoLogin = 1;
    EXPECT_FALSE(ZeltoClientSetOptionalFeatures(&control));
    // The refused call left the stored switches alone: noAutoLogin was set to 1 in the record but
    // is still 0 here.
    EXPECT_EQ(0, ZeltoClientFeatureControlStatus[4]);
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_SET_FEATURES));
}

TEST_F(ZeltoClientTest, StartWithoutParametersUsesTheDefaults)
{
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // Without log parameters the log file goes to the working directory, so the test moves into
    // its temporary folder, where dir_ can find the file afterwards.
    ASSERT_EQ(0, chdir(dir_.Path().c_str()));
    bool started =
        ZeltoClientStart(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_TRUE(started);
    AppLogSettings* settings = ZeltoClientGetLogSettingsForTesting();
    ASSERT_NE(nullptr, settings);
    ASSERT_NE(nullptr, settings->fileLogListener);
    EXPECT_EQ(50000000, AppFileLogListenerGetMaxSize(&settings->fileListener));
    char filter[1024];
    QelLogListenerGetLevelsAndCategoriesAsCStr(settings->fileLogListener, filter, sizeof(filter));
    // Every token of the default applied, the last one included.
    EXPECT_NE(nullptr, std::strstr(filter, "AppWebProxy")) << filter;
    EXPECT_NE(nullptr, std::strstr(filter, "QelH264SvcPace")) << filter;
    EXPECT_FALSE(settings->consoleInUse);

    char tag[32];
    ZeltoClientGetProductTag(tag);
    EXPECT_STREQ("TAG_ZC_3_5_0_0009", tag);
    char version[32] = "";
    // The version text is the tag unchanged, because only tags that begin with TAG_ZD_ are
    // rewritten and the default begins with TAG_ZC_.
    ZeltoClientGetVersion(version, sizeof(version));
    EXPECT_STREQ("TAG_ZC_3_5_0_0009", version);
    const AppLogicRect none = static_cast<AppLogic*>(ZeltoClientGetAppLogic())->videoRect;
    // The OR of the four edges is 0 only when each of them is 0, which is what a null rectangle
    // leaves in the logic.
    EXPECT_EQ(0, none.left | none.top | none.right | none.bottom);
    EXPECT_TRUE(log_->Contains("will pass NULL for videoRect"));

    EXPECT_TRUE(ZeltoClientUninitialize());
    // The old working directory is restored after the uninitialise and before the checks that
    // could end the test early.
    ASSERT_EQ(0, chdir(cwd));
    std::vector<std::string> files = dir_.Files("ZeltoDesktop_");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(".log", files[0].substr(files[0].size() - 4));
    EXPECT_NE(std::string::npos, dir_.ReadAll("ZeltoDesktop_").find("Client started"));
}

// ------------------------------------------------------------ start errors

struct ErrorRow
{
    const char* name;
    // Breaks one step and runs right before the start, not when the table is built, so the rows
    // cannot disturb each other.
    std::function<void()> script;
    // The type expected in the one user message, with the first of its three codes in the next
    // field; the other two codes must be 0.
    uint32_t messageType;
    uint32_t firstCode;
    // The port given to the start. It is 0 in every row but the one for the helper server's
    // construction.
    int32_t port;
};

// Each row makes one step of the start fail, then the same checks run for all: one message with
// the right type and code, status 0, and nothing left behind. The 13 init table entries share
// message 9 with code 12, whichever of them fails; six more rows break the other steps.
TEST_F(ZeltoClientTest, EveryStartErrorReportsItsMessageAndEndsUninitialised)
{
    // Every entry of the init table, by name.
    static const char* const kEntryNames[kInitEntries] = {"media-session client",
                                                          "Opus",
                                                          "Speex",
                                                          "RED",
                                                          "application framework",
                                                          "ZeltoProxy",
                                                          "web proxy",
                                                          "TLS",
                                                          "SRTP",
                                                          "RAVO client",
                                                          "Zcap client",
                                                          "portal client",
                                                          "conference client"};
    std::vector<ErrorRow> rows;
    // The lambda captures `entry` by value, since it runs long after this loop has ended.
    for (int entry = 0; entry < kInitEntries; ++entry)
        rows.push_back(
            {kEntryNames[entry], [entry] { ZeltoClientFailInitEntryForTesting(entry); }, 9, 12, 0});
    const ErrorRow more[] = {
        // Preferences that cannot be written: the defaults cannot be stored.
        {"configuration", [] { QelPreferencesSetFolderForTesting("/dev/null/preferences"); }, 9, 12,
         0},
        {"logic construction", [] { AppLogicFailConstructStepForTesting(2, 1); }, 10, 14, 0},
        {"logic start", [] { AppLogicFailStartStepForTesting(2, 1); }, 11, 15, 0},
        {"helper construction", [] { AppHelperServerFailConstructForTesting(1); }, 12, 16,
         helper_test::FreePort()},
        {"string table", [] { ZeltoClientSetAllocatorForTesting(RefusingAllocator()); }, 14, 24, 0},
        {"no SSE2",
         []
         {
             QelProcessorSetCpuIdHookForTesting(
                 [](QelUint leaf, QelUint, QelUint regs[4])
                 {
                     // Leaf 0 reports 1 as the highest leaf, so the feature leaf counts as
                     // present. Leaf 1 then answers all zeros, and with them a clear SSE2 bit.
                     regs[0] = leaf == 0 ? 1 : 0;
                     regs[1] = regs[2] = regs[3] = 0; // EDX bit 26 clear
                 });
         },
         15, 26, 0},
    };
    rows.insert(rows.end(), std::begin(more), std::end(more));
    const char* files[] = {"lang0.txt"};
    const std::string folder = dir_.Slash();
    for (const ErrorRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The counters start again for each row, so the construct and destruct comparison below
        // speaks for this row alone.
        AppLogicResetForTesting();
        events_.Clear();
        row.script();
        ZeltoClientStartParams_ params = StartParams(nullptr, row.port);
        ZeltoClientAppStringsInfo_ strings = {nullptr, 2, files, 1, folder.c_str(), 0};
        EXPECT_FALSE(Start(&params, nullptr, &strings));
        // These four hooks are put back whichever row set them, so the next row fails for its own
        // cause and not for the last one's.
        ZeltoClientSetAllocatorForTesting(nullptr);
        QelProcessorSetCpuIdHookForTesting(nullptr);
        ZeltoClientFailInitEntryForTesting(-1);
        QelPreferencesSetFolderForTesting(prefs_.Dir().Path().c_str());

        std::vector<OutEvent> messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
        // Exactly one message: the steps undone after the failure must not report anything of
        // their own.
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(276u, messages[0].size);
        ZeltoClientUserMessageType_ m = UserMessageOf(messages[0]);
        EXPECT_EQ(row.messageType, m.messageType);
        EXPECT_EQ(row.firstCode, m.messageCode[0]);
        EXPECT_EQ(0u, m.messageCode[1]);
        EXPECT_EQ(0u, m.messageCode[2]);
        EXPECT_EQ(0, m.text[0]);
        EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED).empty());

        // Back to status 0 with everything released.
        EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
        EXPECT_EQ(0, ZeltoClientGetInitializedEntriesForTesting());
        // A logic whose construction failed released what it built itself.
        EXPECT_EQ(AppLogicGetCountForTesting(APP_LOGIC_COUNT_CONSTRUCT),
                  AppLogicGetCountForTesting(APP_LOGIC_COUNT_DESTRUCT));
        EXPECT_EQ(nullptr, ZeltoClientGetConfigurationForTesting());
        // Web-proxy discovery is stopped again: it keeps no credentials.
        AppWpadSetWebProxyUsernamePassword("user", "secret");
        AppWpadWebProxyInfo_ wpadInfo{};
        EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&wpadInfo));
        EXPECT_EQ(nullptr, ZeltoClientGetAppLogic());
    }
    // After all that, a clean start works.
    AppLogicResetForTesting();
    EXPECT_TRUE(Start());
}

TEST_F(ZeltoClientTest, InitialiseFailureIsReportedThroughTheInitialiseCallback)
{
    // Entry 9 counts from 0 and is the RAVO client in the table of names above. It has nothing to
    // do with message type 9, which every entry of the table gives.
    ZeltoClientFailInitEntryForTesting(9);
    EXPECT_FALSE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
    std::vector<OutEvent> messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(9u, UserMessageOf(messages[0]).messageType);
    EXPECT_EQ(12u, UserMessageOf(messages[0]).messageCode[0]);
    EXPECT_TRUE(log_->Contains("QelInitTableInitialize() returned error!"));
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(0, ZeltoClientGetInitializedEntriesForTesting());
    // The log settings are gone too, though the log had already been set up far enough to take the
    // error line.
    EXPECT_EQ(nullptr, ZeltoClientGetLogSettingsForTesting());
    // Without a callback the failure goes nowhere, and nothing breaks.
    EXPECT_FALSE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    // The hook stays set from call to call, which is how it made the second initialise fail as
    // well; -1 removes it.
    ZeltoClientFailInitEntryForTesting(-1);
    EXPECT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
}

TEST_F(ZeltoClientTest, HelperServerThatCannotBindFailsTheStartWithoutAMessage)
{
    // Another instance holds the port on both loopback addresses.
    const uint16_t port = helper_test::FreePort();
    helper_test::PortBlocker blocker(port);
    // Without both sockets listening, the start below could succeed and the test would prove
    // nothing.
    ASSERT_TRUE(blocker.Ok());
    ZeltoClientStartParams_ params = StartParams(nullptr, port);
    EXPECT_FALSE(Start(&params));
    // Unlike the failures in the table above, this one sends no user message. The caller learns of
    // it from the false answer, and the reason is only in the log.
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE).empty());
    EXPECT_TRUE(log_->Contains("Binding to TCP IPv4 localhost failed"));
    EXPECT_TRUE(log_->Contains("AppHelperServerStart() returned error!"));
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    // Nothing was left bound: the port is free once the blocker goes.
}

TEST_F(ZeltoClientTest, HelperServerRunsOnTheGivenPortUntilStop)
{
    const uint16_t port = helper_test::FreePort();
    ZeltoClientStartParams_ params = StartParams(nullptr, port);
    ASSERT_TRUE(Start(&params));
    const std::string answer = helper_test::Curl(port, "/?retrieve=eid");
    EXPECT_NE(std::string::npos, answer.find("HTTP/1.1 200 OK")) << answer;
    char eid[129] = "";
    // The expected id is asked of the running logic instead of being written down here, so the
    // check holds for whatever id the logic hands out.
    ASSERT_EQ(
        0u, AppLogicOnGuiGetEid(static_cast<AppLogic*>(ZeltoClientGetAppLogic()), eid, sizeof eid));
    EXPECT_NE(std::string::npos, answer.find(std::string("eid=") + eid)) << answer;
    ASSERT_TRUE(ZeltoClientStop());
    // With the server gone curl cannot connect and prints nothing, so the answer is empty.
    EXPECT_EQ("", helper_test::Curl(port, "/?retrieve=eid"));
    // Binding the port on both loopback addresses shows that the stop closed the server's
    // listening sockets and did not just fall silent.
    helper_test::PortBlocker again(port);
    EXPECT_TRUE(again.Ok());
}

TEST_F(ZeltoClientTest, UnwritableLogFolderIsReportedAndTolerated)
{
    // No folder can be made under /proc, not even by root, so opening the log file fails whoever
    // runs the test.
    logParams_.logFolder = "/proc/no-such-folder/";
    ASSERT_TRUE(Start());
    std::vector<OutEvent> messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    ZeltoClientUserMessageType_ m = UserMessageOf(messages[0]);
    EXPECT_EQ(3u, m.messageType); // CannotWriteLogFile
    EXPECT_EQ(0u, m.messageCode[0]);
    // The library runs on with no log settings at all, so code that asks for them must expect null
    // even at status 3.
    EXPECT_EQ(nullptr, ZeltoClientGetLogSettingsForTesting());
    EXPECT_EQ(3, ZeltoClientGetRunningStatusForTesting());
}

// Registration failures need a registry without the library's categories:
// the test fills a fresh one to the limit.
TEST(ZeltoClientCategoryTest, CategoryRegistrationFailuresReportTheirMessages)
{
    ASSERT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    ASSERT_TRUE(QelOsInitialize());
    // The library's own category still being there means that the registry outlived earlier users.
    // It could then not be filled in the way the cases need, so the test is skipped.
    if (QelLogGetCategoryByName("QelApp") != QEL_LOG_CATEGORY_INVALID)
    {
        QelOsUninitialize();
        GTEST_SKIP() << "another user keeps the log registry alive";
    }
    static std::vector<std::string>* names = new std::vector<std::string>(); // live forever
    auto fillTo = [](size_t count)
    {
        while (QelLogGetNumberOfCategories() < count)
        {
            // The number goes on rising through both cases, so no name is used twice. One run adds
            // fewer than twice the registry's limit, which the space reserved below covers. A
            // growing vector would move its strings, and a short string carries its text inside
            // itself.
            names->push_back("Filler" + std::to_string(names->size()));
            ASSERT_NE(QEL_LOG_CATEGORY_INVALID, QelLogRegisterCategory(names->back().c_str(), ""));
        }
    };
    // Strings the registry keeps pointers to must not move.
    names->reserve(2 * QEL_LOG_MAX_CATEGORIES);
    const struct
    {
        size_t fill;
        uint32_t type;
        uint32_t code;
    } cases[] = {{QEL_LOG_MAX_CATEGORIES, 6, 7}, {QEL_LOG_MAX_CATEGORIES - 1, 7, 9}};
    // With the registry full, the first category cannot be registered, which gives message 6 with
    // code 7. With one place left, the first goes in and the next one fails, which gives message 7
    // with code 9.
    for (const auto& c : cases)
    {
        fillTo(c.fill);
        OutEventRecorder events;
        EXPECT_FALSE(ZeltoClientInitialize(OutEventRecorder::Callback, &events, nullptr));
        std::vector<OutEvent> messages = events.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(c.type, UserMessageOf(messages[0]).messageType);
        EXPECT_EQ(c.code, UserMessageOf(messages[0]).messageCode[0]);
        EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
        // Start a fresh registry for the next case.
        QelOsUninitialize();
        ASSERT_TRUE(QelOsInitialize());
    }
    // Closes the runtime that the last round opened again, so the calls stay paired.
    QelOsUninitialize();
}

// A runtime that cannot start (here: its modules find the log registry full
// when they register their categories) is told as message 5, code 6.
TEST(ZeltoClientCategoryTest, RuntimeInitialisationFailureIsReported)
{
    ASSERT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    // Only the log is brought up here, not the whole runtime, so the registry can be filled before
    // the runtime's modules ask for their categories.
    ASSERT_TRUE(QelLogInitialize());
    // QelMemory belongs to the runtime. If it is already registered, the modules would have
    // nothing left to fail on, so the test is skipped.
    if (QelLogGetCategoryByName("QelMemory") != QEL_LOG_CATEGORY_INVALID)
    {
        QelLogUninitialize();
        GTEST_SKIP() << "another user keeps the log registry alive";
    }
    static std::vector<std::string>* names = new std::vector<std::string>(); // live forever
    // Reserved up front for the same reason as in the test above: the registry keeps pointers to
    // the names, so the strings must not move.
    names->reserve(QEL_LOG_MAX_CATEGORIES);
    while (QelLogGetNumberOfCategories() < QEL_LOG_MAX_CATEGORIES)
    {
        names->push_back("Filler" + std::to_string(names->size()));
        ASSERT_NE(QEL_LOG_CATEGORY_INVALID, QelLogRegisterCategory(names->back().c_str(), ""));
    }
    OutEventRecorder events;
    EXPECT_FALSE(ZeltoClientInitialize(OutEventRecorder::Callback, &events, nullptr));
    std::vector<OutEvent> messages = events.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(5u, UserMessageOf(messages[0]).messageType); // InitErrorZeltoSdkBase
    EXPECT_EQ(6u, UserMessageOf(messages[0]).messageCode[0]);
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    // Gives back this test's own hold on the log, taken before the fill.
    QelLogUninitialize();
}

// ------------------------------------------------------------ start inputs

TEST_F(ZeltoClientTest, StartHandsItsInputsToTheLogic)
{
    // The list ends with a null pointer. The words here and in the second start show that dashes
    // in front are optional and that letter case does not matter.
    const char* words[] = {"--AudioOnly", "logwindow", nullptr};
    ZeltoClientStartParams_ params = StartParams();
    params.optionWords = words;
    params.certFileDir = "/certs/";
    params.installedAppDir = "/opt/zelto/";
    // Given as left, top, width and height but kept by the logic as edges: 10 + 300 gives right
    // 310, and 20 + 400 gives bottom 420.
    ZeltoClientVideoRect_ rect = {10, 20, 300, 400};
    int context = 0;
    ASSERT_TRUE(ZeltoClientStart(OutEventRecorder::Callback, &events_, &logParams_, &context, &rect,
                                 nullptr, &params, true));
    const AppLogic* logic = static_cast<AppLogic*>(ZeltoClientGetAppLogic());
    ASSERT_NE(nullptr, logic);
    EXPECT_EQ(10, logic->videoRect.left);
    EXPECT_EQ(20, logic->videoRect.top);
    EXPECT_EQ(310, logic->videoRect.right);
    EXPECT_EQ(420, logic->videoRect.bottom);
    // The logic holds the very pointer it was given, so what it points to has to live as long as
    // the logic may use it.
    EXPECT_EQ(&context, logic->parentView);
    EXPECT_TRUE(AppLogicGetRoomSystemMode());
    EXPECT_TRUE(AppConfigurationAudioOnlyEnabled(ZeltoClientGetConfigurationForTesting()));
    EXPECT_TRUE(AppConfigurationLogWindowEnabled(ZeltoClientGetConfigurationForTesting()));
    EXPECT_TRUE(
        log_->Contains("trusted certificate store file path is /certs/ca-certificates.crt"));
    ASSERT_TRUE(ZeltoClientStop());

    const char* novideo[] = {"-NOVIDEO", nullptr};
    params.optionWords = novideo;
    ASSERT_TRUE(Start(&params));
    // -NOVIDEO is another word for the audio-only option.
    EXPECT_TRUE(AppConfigurationAudioOnlyEnabled(ZeltoClientGetConfigurationForTesting()));
    // The log window option of the first run is gone, because each start builds its configuration
    // anew from the words it is given.
    EXPECT_FALSE(AppConfigurationLogWindowEnabled(ZeltoClientGetConfigurationForTesting()));
}

TEST_F(ZeltoClientTest, UnreadablePreferencesAreSetAsideAndStartGoesOn)
{
    prefs_.Write(R"({"2.0": {"User ID": "al)"); // cut short
    ASSERT_TRUE(Start());
    // The broken file is kept under a new name that ends in a suffix, so its content is not lost
    // when a new one is written.
    EXPECT_EQ(
        1u, prefs_.Dir().Files(std::string(APP_CONFIGURATION_DOMAIN) + ".json.unreadable-").size());
    // A new preferences file with default values has taken its place.
    EXPECT_EQ(24u, prefs_.Read()["2.0"]["Proxy Settings"].asUInt());
    // The half-read user id must not leak into the configuration.
    EXPECT_EQ("", AppConfigurationGetUserID(ZeltoClientGetConfigurationForTesting()));
}

TEST_F(ZeltoClientTest, FailedCertificateExportOnlyWarns)
{
    // The export goes to the certificate folder (the library keeps the last
    // one it was given), and an empty store gives an empty file.
    ZeltoClientStartParams_ params = StartParams();
    const std::string folder = std::string(dir_.Path()) + "/";
    params.certFileDir = folder.c_str();
    ASSERT_TRUE(Start(&params));
    EXPECT_FALSE(log_->Contains("AppCertificateStoreInitialize() returned error!"));
    // The file has to exist even though the store is empty, so its presence and not its size is
    // checked.
    EXPECT_EQ(0, access((std::string(dir_.Path()) + "/ca-certificates.crt").c_str(), F_OK));
    ASSERT_TRUE(ZeltoClientStop());

    // A certificate folder that is not there: the export fails, the start goes on.
    const std::string missing = std::string(dir_.Path()) + "/missing/";
    params.certFileDir = missing.c_str();
    EXPECT_TRUE(Start(&params));
    // Both layers log the failure: the failed fopen with the system's reason, then the start step
    // that called it. Neither stops the start.
    EXPECT_TRUE(log_->Contains("fopen() returned error: No such file or directory! for path"));
    EXPECT_TRUE(log_->Contains("AppCertificateStoreInitialize() returned error!"));
}

TEST_F(ZeltoClientTest, EndpointIdCarriesTheInstanceId)
{
    // Twelve characters is the longest instance id taken. The refused id of 13 does not replace
    // it, as the endpoint id below still ends in the first one.
    EXPECT_TRUE(ZeltoClientSetEndpointInstanceId("ABCDEFGHIJKL"));   // 12
    EXPECT_FALSE(ZeltoClientSetEndpointInstanceId("ABCDEFGHIJKLM")); // 13
    ASSERT_TRUE(Start());
    EXPECT_STREQ("feedface-ABCDEFGHIJKL",
                 static_cast<AppLogic*>(ZeltoClientGetAppLogic())->endpointId);
    EXPECT_TRUE(log_->Contains("Using instanceId (ABCDEFGHIJKL)"));
    ASSERT_TRUE(ZeltoClientStop());

    // The real identity: 40 hex digits.
    AppMachineSetEndpointIdForTesting(nullptr);
    // The instance id survived the stop; left in place it would add a dash and 12 characters to
    // the 40 checked below.
    ZeltoClientSetEndpointInstanceId("");
    ASSERT_TRUE(Start());
    const std::string id = static_cast<AppLogic*>(ZeltoClientGetAppLogic())->endpointId;
    EXPECT_EQ(40u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
}

// ------------------------------------------------------------ version and product

TEST_F(ZeltoClientTest, VersionTextFollowsTheBuildTag)
{
    // A TAG_ZD_ tag is split into runs at the underscores. The last run goes into brackets and the
    // others are joined by dots, so 2, 4, 1 and 0042 give "2.4.1  (0042) " with two spaces inside
    // and one at the end. Of seven runs the seventh is dropped, and 66 becomes the bracketed one.
    // A tag that does not fit the pattern is returned as it is, after the cut to 26 characters.
    const struct
    {
        const char* tag;
        const char* version;
    } cases[] = {
        {"TAG_ZD_2_4_1_0042", "2.4.1  (0042) "},
        {"1.3.7_0003", "1.3.7_0003"},                                  // not a TAG_ZD_ tag
        {"TAG_ZD_2_4", "TAG_ZD_2_4"},                                  // fewer than three runs
        {"TAG_ZD_2_4_1_5", "TAG_ZD_2_4_1_5"},                          // last run of one digit
        {"TAG_ZD_1_2_3_4_5_66_7", "1.2.3.4.5  (66) "},                 // six runs at most
        {"TAG_ZD_12345678901234567890", "TAG_ZD_1234567890123456789"}, // tag cut to 26
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tag);
        ZeltoClientStartParams_ params = StartParams(c.tag);
        ASSERT_TRUE(Start(&params));
        char version[64];
        // Filled with x and not with zeros, so the comparison passes only if the call writes the
        // closing NUL itself.
        std::memset(version, 'x', sizeof(version));
        ZeltoClientGetVersion(version, 32);
        EXPECT_STREQ(c.version, version);
        ASSERT_TRUE(ZeltoClientStop());
    }

    ZeltoClientStartParams_ params = StartParams("1.3.7_0003");
    ASSERT_TRUE(Start(&params));
    char tag[32];
    ZeltoClientGetProductTag(tag);
    EXPECT_STREQ("1.3.7_0003", tag);
    // The text has 10 characters and needs 11 bytes with its NUL, so 10 is the largest size that
    // must be refused.
    for (uint32_t size : {4u, 10u})
    { // the text and its NUL do not fit
        char buffer[16];
        std::memset(buffer, 'x', sizeof(buffer));
        ZeltoClientGetVersion(buffer, size);
        // A buffer that is too small is left untouched; it does not get a shortened text, so the
        // caller must prepare it beforehand.
        EXPECT_EQ('x', buffer[0]) << size;
    }
    // 11 bytes is the exact fit.
    char buffer[11];
    ZeltoClientGetVersion(buffer, sizeof(buffer));
    EXPECT_STREQ("1.3.7_0003", buffer);
}

TEST_F(ZeltoClientTest, ProductNameIsCutTo23Characters)
{
    ZeltoClientStartParams_ params = StartParams();
    params.productName = "An Extremely Long Product Name";
    ASSERT_TRUE(Start(&params));
    char name[64];
    ZeltoClientGetProductName(name);
    // "An Extremely Long " is 18 characters, so 5 letters of the last word are left within the 23.
    EXPECT_STREQ("An Extremely Long Produ", name);
    params.productName = "ZeltoDesktop"; // leave the default for others
    // A start while started changes nothing, so the library has to stop before a new name can be
    // taken over.
    ASSERT_TRUE(ZeltoClientStop());
    ASSERT_TRUE(Start(&params));
    ZeltoClientGetProductName(name);
    EXPECT_STREQ("ZeltoDesktop", name);
}

// ------------------------------------------------------------ console and logging

TEST_F(ZeltoClientTest, ConsoleModes)
{
    EXPECT_EQ(0, ZeltoClientGetConsoleLogConfigForTesting());
    ZeltoClientConsoleLogConfigure(7); // ignored
    EXPECT_EQ(0, ZeltoClientGetConsoleLogConfigForTesting());

    // Mode 1: console text is printed, but initialise builds no console listener.
    ZeltoClientConsoleLogConfigure(1);
    // Capturing begins before the first console call, because both that line and the text printed
    // by the initialise are checked.
    testing::internal::CaptureStdout();
    ZeltoClientConsoleLog("plain line\n");
    ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("plain line")) << out;
    EXPECT_NE(std::string::npos, out.find("ZeltoClientInitialize(): eventCb = ")) << out;
    ASSERT_NE(nullptr, ZeltoClientGetLogSettingsForTesting());
    EXPECT_FALSE(ZeltoClientGetLogSettingsForTesting()->consoleInUse);
    ASSERT_TRUE(ZeltoClientUninitialize());
    EXPECT_EQ(0, ZeltoClientGetConsoleLogConfigForTesting()); // uninitialise switches it off

    // Mode 2: the log settings get a console listener with the filter.
    ZeltoClientConsoleLogConfigure(2);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Start());
    out = testing::internal::GetCapturedStdout();
    AppLogSettings* settings = ZeltoClientGetLogSettingsForTesting();
    ASSERT_NE(nullptr, settings);
    EXPECT_TRUE(settings->consoleInUse);
    EXPECT_TRUE(AppLogSettingsShouldConsoleStart(settings));
    EXPECT_NE(std::string::npos, out.find("Client started")) << out;
    // Switched off before the uninitialise, so that its lines do not go to the test's own output,
    // where nothing captures them any more.
    ZeltoClientConsoleLogConfigure(0);
    ASSERT_TRUE(ZeltoClientUninitialize());

    // Mode 0: nothing on the console.
    ZeltoClientConsoleLogConfigure(0);
    testing::internal::CaptureStdout();
    ZeltoClientConsoleLog("hidden\n");
    ZeltoClientConsoleLogFormatted("hidden %d\n", 2);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(ZeltoClientTest, ConsoleLinesBecomeOutEventsOnlyInMode100)
{
    OutEventRecorder initEvents;
    ASSERT_TRUE(ZeltoClientInitialize(OutEventRecorder::Callback, &initEvents, &logParams_));
    ZeltoClientConsoleLogConfigure(100);
    // The hook that carries console lines to the library. Calling it directly gives the test full
    // control over the text, including a null line.
    AppConsoleLogCallback consoleCb = AppConsoleGetLogCallback();
    ASSERT_NE(nullptr, consoleCb);

    testing::internal::CaptureStdout(); // mode 100 prints as well
    // The result is kept and checked only after the capture has ended, since a failing ASSERT
    // returns at once and would leave stdout captured.
    bool started = Start();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    std::string longLine(3000, 'z');
    consoleCb(longLine.c_str());
    consoleCb(nullptr);
    std::vector<OutEvent> lines = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG);
    // The null line makes no event, so only the long one is there.
    ASSERT_EQ(1u, lines.size());
    // 3000 characters are cut to 2047, which with the closing NUL makes 2048 bytes.
    EXPECT_EQ(2048u, lines[0].size);
    EXPECT_EQ(std::string(2047, 'z'),
              std::string(reinterpret_cast<const char*>(lines[0].bytes.data())));

    // A completed stop puts the initialise callback back.
    ASSERT_TRUE(ZeltoClientStop());
    // Arrives at the recorder given to the initialise, not at the one given to the start, which
    // counted only while the library was started.
    consoleCb("after stop");
    EXPECT_EQ(1u, initEvents.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG).size());

    ZeltoClientConsoleLogConfigure(2);
    consoleCb("mode 2");
    // Still the one line from before: mode 2 makes no out-events.
    EXPECT_EQ(1u, initEvents.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG).size());
    ZeltoClientConsoleLogConfigure(0);
}

TEST_F(ZeltoClientTest, LogFilesGoToTheFolderWithThePrefix)
{
    ASSERT_TRUE(Start());
    ZeltoClientLog(QEL_LOG_LEVEL_WARNING, "f.cpp", 1, "fn", "gui warning line");
    ZeltoClientLogUser(QEL_LOG_LEVEL_WARNING, "f.cpp", 2, "fn", "user warning line");
    // Ends the logging first, so the file is complete when it is read below.
    ASSERT_TRUE(ZeltoClientUninitialize());
    std::vector<std::string> files = dir_.Files("ZcTest_");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(".log", files[0].substr(files[0].size() - 4));
    std::string text = dir_.ReadAll("ZcTest_");
    EXPECT_NE(std::string::npos, text.find("Client started"));
    EXPECT_NE(std::string::npos, text.find("gui warning line"));
    EXPECT_NE(std::string::npos, text.find("user warning line"));
    // The two calls differ in their category: AppGui for the program's own lines and AppGuiUser
    // for the user's.
    EXPECT_TRUE(log_->Contains("AppGui: gui warning line"));
    EXPECT_TRUE(log_->Contains("AppGuiUser: user warning line"));
}

TEST_F(ZeltoClientTest, FilterFromTheConfigurationReplacesTheGivenOne)
{
    logParams_.levelsAndCategories = "info@App";
    // Written before the start, which reads the preferences. Until then the filter from the log
    // parameters applies, so the log file holds lines from both.
    prefs_.Write(R"({"2.0": {"LogLevelsAndCategories": "error@App"}})");
    ASSERT_TRUE(Start());
    EXPECT_TRUE(
        log_->Contains("log levels and categories set in registry, will be changed to error@App!"));
    char filter[256];
    QelLogListenerGetLevelsAndCategoriesAsCStr(
        ZeltoClientGetLogSettingsForTesting()->fileLogListener, filter, sizeof(filter));
    // The filter from the preferences replaces the given one whole; nothing of info@App is left.
    EXPECT_STREQ("error@App", filter);
    ASSERT_TRUE(ZeltoClientUninitialize());
    std::string text = dir_.ReadAll("ZcTest_");
    EXPECT_NE(std::string::npos, text.find("Build tag is"));   // before: info@App
    EXPECT_EQ(std::string::npos, text.find("Client started")); // after: errors only
}

TEST_F(ZeltoClientTest, BadFilterIsReportedAndInitialisationGoesOn)
{
    // Mode 1 prints to stdout, which is where this test looks for the complaint about the filter.
    ZeltoClientConsoleLogConfigure(1);
    logParams_.levelsAndCategories = "info@NoSuchCategory";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Initialize(): bad log level/category string!")) << out;
    ZeltoClientConsoleLogConfigure(0);
}

TEST_F(ZeltoClientTest, FormattedLogIsCutAndWarned)
{
    logParams_.levelsAndCategories = "debug";
    ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    std::string big(2000, 'q');
    ZeltoClientLogFormatted(QEL_LOG_LEVEL_INFO, "f.cpp", 3, "fn", "%s", big.c_str());
    std::vector<std::string> messages = log_->Messages();
    // Compared as a whole line, because a search for 1023 letters would also succeed in a line
    // that had not been cut. Of the 2000 letters 1023 remain, which is 1024 bytes with the NUL.
    bool sawCut = false;
    for (const std::string& m : messages)
        if (m == "AppGui: " + std::string(1023, 'q'))
            sawCut = true;
    EXPECT_TRUE(sawCut);
    EXPECT_TRUE(log_->Contains("App: Formatted log message truncated"));

    // A line of the enter level is dropped even with the debug filter, while the debug line after
    // it gets through.
    ZeltoClientLogFormatted(QEL_LOG_LEVEL_ENTER, "f.cpp", 4, "fn", "entering %d", 1);
    ZeltoClientLogFormatted(QEL_LOG_LEVEL_DEBUG, "f.cpp", 5, "fn", "short %d", 5);
    EXPECT_FALSE(log_->Contains("entering 1"));
    EXPECT_TRUE(log_->Contains("AppGui: short 5"));
}

// The language comes from the preferences file and is applied during the start, so a language that
// cannot be set shows only in the log and not in the start's answer.
TEST_F(ZeltoClientTest, ConfiguredLanguageIsAppliedAtStart)
{
    // No strings: the language cannot be set, start goes on.
    prefs_.Write(R"({"2.0": {"Current Language": 1}})");
    ASSERT_TRUE(Start());
    EXPECT_TRUE(log_->Contains("Could not set language!"));
}

} // namespace
