// The client API's running states, start steps, start errors and the
// version, identity, console and log functions.
#include "ClientTestSupport.h"

#include "AppLogSettings.h"
#include "AppMachineInformation.h"
#include "Products/Client/ClientLib/StandIns/AppStandInTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLogListeners.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "ZeltoClient.h"
#include "ZeltoClientTesting.h"

#include <functional>
#include <memory>
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace client_test;

namespace
{

class ZeltoClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppStandInReset();
        ASSERT_TRUE(QelOsInitialize());
        log_ = std::make_unique<LogCapture>();
        AppMachineSetEndpointIdForTesting("feedface");
        ZeltoClientSetEndpointInstanceId("");
        logParams_ = {nullptr, 0, dir_.Path().c_str(), "ZcTest_", nullptr};
    }
    void TearDown() override
    {
        AppStandInFailStep(APP_STANDIN_STEP_LOGIC_STOP, 0);
        EXPECT_TRUE(ZeltoClientUninitialize());
        EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
        EXPECT_EQ(0, AppStandInGetInitializedModules());
        EXPECT_EQ(AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_CONSTRUCT),
                  AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));
        ZeltoClientSetAllocatorForTesting(nullptr);
        AppMachineSetEndpointIdForTesting(nullptr);
        log_.reset();
        QelOsUninitialize();
        AppStandInReset();
    }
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
        std::memset(&p, 0, sizeof(p));
        p.buildTag = buildTag;
        p.portNumber = port;
        return p;
    }

    TempDir dir_;
    OutEventRecorder events_;
    std::unique_ptr<LogCapture> log_;
    ZeltoClientLogParams_ logParams_;
};

// ------------------------------------------------------------ state machine

TEST_F(ZeltoClientTest, RunsThroughInitialiseStartStopStartAndUninitialise)
{
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_FALSE(ZeltoClientSynchronizeStart());
    ASSERT_TRUE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
    EXPECT_EQ(1, ZeltoClientGetRunningStatusForTesting());
    EXPECT_FALSE(ZeltoClientInitialize(nullptr, nullptr, nullptr)); // only from status 0
    EXPECT_EQ(APP_STANDIN_NUM_STANDIN_INIT_ENTRIES, AppStandInGetInitializedModules());
    EXPECT_TRUE(ZeltoClientSynchronizeStart());
    EXPECT_TRUE(ZeltoClientSynchronizeEnd());

    ASSERT_TRUE(Start());
    EXPECT_EQ(3, ZeltoClientGetRunningStatusForTesting());
    EXPECT_TRUE(ZeltoClientIsStarted());
    EXPECT_TRUE(ZeltoClientIsCurrentlyRunning());
    EXPECT_NE(nullptr, ZeltoClientGetAppLogic());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED).size());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_AUTO_LOGIN));
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_CREDENTIAL_MONITOR));
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_VALIDATE_DEVICES));
    EXPECT_EQ(0, AppStandInGetCount(APP_STANDIN_COUNT_HELPER_CONSTRUCT)); // no port
    EXPECT_TRUE(log_->Contains("App: Client start Completed"));

    EXPECT_TRUE(ZeltoClientStop());
    EXPECT_EQ(1, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(nullptr, ZeltoClientGetAppLogic());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_CONFIGURATION_DESTRUCT));
    EXPECT_TRUE(ZeltoClientStop()); // not started: true at once
    EXPECT_EQ(APP_STANDIN_NUM_STANDIN_INIT_ENTRIES, AppStandInGetInitializedModules());

    // A new start needs no new initialise (the framework's table initialises
    // the client module as well, so count what the start adds).
    const int clientInits = AppStandInGetInitCount(0);
    ASSERT_TRUE(Start());
    EXPECT_EQ(clientInits, AppStandInGetInitCount(0));
    EXPECT_EQ(3, ZeltoClientGetRunningStatusForTesting());
    EXPECT_TRUE(ZeltoClientUninitialize()); // stops first
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(0, AppStandInGetInitializedModules());
    EXPECT_FALSE(ZeltoClientIsCurrentlyRunning());
}

TEST_F(ZeltoClientTest, SecondStartWhileStartedAnswersTrueAndTouchesNothing)
{
    ASSERT_TRUE(Start());
    OutEventRecorder other;
    EXPECT_TRUE(ZeltoClientStart(OutEventRecorder::Callback, &other, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, true));
    EXPECT_TRUE(log_->Contains("App: ZeltoClient is already running"));
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_CONSTRUCT));
    EXPECT_FALSE(AppStandInGetRoomSystemMode());
    EXPECT_TRUE(other.Events().empty());
}

TEST_F(ZeltoClientTest, TrafficIsServedOnlyWhileStarted)
{
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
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

    AppStandInSetRequestHandler(
        [](int32_t request, void* data, uint32_t size, void*) -> int32_t
        {
            if (request != 100100 || size != 8)
                return 7;
            std::memset(data, 0xAB, size);
            return 0;
        },
        nullptr);
    EXPECT_TRUE(ZeltoClientSendEvent(500, payload, sizeof(payload)));
    payload[0] = 99; // the caller may reuse its record at once
    int32_t code = 0;
    uint8_t seen[8];
    uint32_t size = 0;
    ASSERT_TRUE(AppStandInGetInEvent(0, &code, seen, sizeof(seen), &size));
    EXPECT_EQ(500, code);
    EXPECT_EQ(8u, size);
    EXPECT_EQ(1, seen[0]);
    EXPECT_EQ(0, ZeltoClientSendRequest(100100, payload, sizeof(payload)));
    EXPECT_EQ(0xAB, payload[0]);
    EXPECT_EQ(7, ZeltoClientSendRequest(100101, payload, sizeof(payload)));

    ASSERT_TRUE(ZeltoClientStop());
    refused(); // stopped
    EXPECT_EQ(1, AppStandInGetInEventCount());
    EXPECT_EQ(2, AppStandInGetRequestCount());
}

TEST_F(ZeltoClientTest, PrivateRequestsReachTheLogic)
{
    ASSERT_TRUE(Start());
    char domain[258] = "meet.example.com";
    ZeltoClientRequestPrivate_ request;
    std::memset(&request, 0, sizeof(request));
    request.requestType = ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN;
    request.data = domain;
    request.dataSize = sizeof(domain);
    EXPECT_EQ(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));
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
    for (const auto& c : cases)
    {
        std::memset(domain, 0, sizeof(domain));
        std::strcpy(domain, c.host);
        domain[257] = 5;
        EXPECT_EQ(0,
                  ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));
        EXPECT_EQ(c.approved, domain[257]) << c.host;
    }
    // A wrong record size is refused.
    EXPECT_NE(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, 8));
    request.dataSize = 100;
    EXPECT_NE(0, ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request)));
}

TEST_F(ZeltoClientTest, OptionalFeaturesOnlyBeforeStart)
{
    ZeltoClientFeatureControl_ control;
    std::memset(&control, 0x5A, sizeof(control));
    ZeltoClientFeatureControlConstructDefault(&control);
    uint8_t zero[7] = {};
    EXPECT_EQ(0, std::memcmp(&control, zero, sizeof(zero)));
    control.sharedVideoMemory = 1;

    EXPECT_FALSE(ZeltoClientSetOptionalFeatures(&control)); // uninitialised
    ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    EXPECT_TRUE(ZeltoClientSetOptionalFeatures(&control));
    uint8_t seen[7];
    AppStandInGetFeatures(seen);
    EXPECT_EQ(1, seen[6]);

    ASSERT_TRUE(Start());
    control.noAutoLogin = 1;
    EXPECT_FALSE(ZeltoClientSetOptionalFeatures(&control));
    AppStandInGetFeatures(seen);
    EXPECT_EQ(0, seen[4]);
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_SET_FEATURES));
}

TEST_F(ZeltoClientTest, StartWithoutParametersUsesTheDefaults)
{
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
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
    ZeltoClientGetVersion(version, sizeof(version));
    EXPECT_STREQ("TAG_ZC_3_5_0_0009", version);
    EXPECT_EQ(0, AppStandInGetCount(APP_STANDIN_COUNT_HELPER_CONSTRUCT));
    int32_t rect[4];
    EXPECT_FALSE(AppStandInGetLastRect(rect));
    EXPECT_TRUE(log_->Contains("will pass NULL for videoRect"));

    EXPECT_TRUE(ZeltoClientUninitialize());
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
    std::function<void()> script;
    uint32_t messageType;
    uint32_t firstCode;
    int32_t port;
};

TEST_F(ZeltoClientTest, EveryStartErrorReportsItsMessageAndEndsUninitialised)
{
    const ErrorRow rows[] = {
        {"init table, first entry", [] { AppStandInFailInitEntry(0); }, 9, 12, 0},
        {"init table, middle entry", [] { AppStandInFailInitEntry(9); }, 9, 12, 0},
        {"init table, last stand-in entry", [] { AppStandInFailInitEntry(11); }, 9, 12, 0},
        {"configuration", [] { AppStandInFailStep(APP_STANDIN_STEP_CONFIGURATION_CONSTRUCT, 1); },
         9, 12, 0},
        {"logic construction", [] { AppStandInFailStep(APP_STANDIN_STEP_LOGIC_CONSTRUCT, 1); }, 10,
         14, 0},
        {"logic start", [] { AppStandInFailStep(APP_STANDIN_STEP_LOGIC_START, 1); }, 11, 15, 0},
        {"helper construction", [] { AppStandInFailStep(APP_STANDIN_STEP_HELPER_CONSTRUCT, 1); },
         12, 16, 4321},
        {"helper start",
         []
         {
             AppStandInFailStep(APP_STANDIN_STEP_HELPER_START, 1);
             AppStandInSetHelperStartError(1);
         },
         13, 17, 4321},
        {"string table", [] { ZeltoClientSetAllocatorForTesting(RefusingAllocator()); }, 14, 24, 0},
        {"no SSE2",
         []
         {
             QelProcessorSetCpuIdHookForTesting(
                 [](QelUint leaf, QelUint, QelUint regs[4])
                 {
                     regs[0] = leaf == 0 ? 1 : 0;
                     regs[1] = regs[2] = regs[3] = 0; // EDX bit 26 clear
                 });
         },
         15, 26, 0},
    };
    const char* files[] = {"lang0.txt"};
    const std::string folder = dir_.Slash();
    for (const ErrorRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        AppStandInReset();
        events_.Clear();
        row.script();
        ZeltoClientStartParams_ params = StartParams(nullptr, row.port);
        ZeltoClientAppStringsInfo_ strings = {nullptr, 2, files, 1, folder.c_str(), 0};
        EXPECT_FALSE(Start(&params, nullptr, &strings));
        ZeltoClientSetAllocatorForTesting(nullptr);
        QelProcessorSetCpuIdHookForTesting(nullptr);

        std::vector<OutEvent> messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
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
        EXPECT_EQ(0, AppStandInGetInitializedModules());
        EXPECT_EQ(AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_CONSTRUCT) -
                      (row.messageType == 10 ? 1 : 0),
                  AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));
        // A construction that failed is counted but has nothing to destroy.
        bool configFailed = std::string(row.name) == "configuration";
        EXPECT_EQ(AppStandInGetCount(APP_STANDIN_COUNT_CONFIGURATION_CONSTRUCT) -
                      (configFailed ? 1 : 0),
                  AppStandInGetCount(APP_STANDIN_COUNT_CONFIGURATION_DESTRUCT));
        EXPECT_EQ(AppStandInGetCount(APP_STANDIN_COUNT_WPAD_INIT),
                  AppStandInGetCount(APP_STANDIN_COUNT_WPAD_UNINIT));
        EXPECT_EQ(AppStandInGetCount(APP_STANDIN_COUNT_HELPER_CONSTRUCT) -
                      (row.messageType == 12 ? 1 : 0),
                  AppStandInGetCount(APP_STANDIN_COUNT_HELPER_DESTRUCT));
        EXPECT_EQ(nullptr, ZeltoClientGetAppLogic());
    }
    // After all that, a clean start works.
    AppStandInReset();
    EXPECT_TRUE(Start());
}

TEST_F(ZeltoClientTest, InitialiseFailureIsReportedThroughTheInitialiseCallback)
{
    AppStandInFailInitEntry(9);
    EXPECT_FALSE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
    std::vector<OutEvent> messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(9u, UserMessageOf(messages[0]).messageType);
    EXPECT_EQ(12u, UserMessageOf(messages[0]).messageCode[0]);
    EXPECT_TRUE(log_->Contains("QelInitTableInitialize() returned error!"));
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(0, AppStandInGetInitializedModules());
    EXPECT_EQ(nullptr, ZeltoClientGetLogSettingsForTesting());
    // Without a callback the failure goes nowhere, and nothing breaks.
    EXPECT_FALSE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    AppStandInFailInitEntry(-1);
    EXPECT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
}

TEST_F(ZeltoClientTest, HelperServerThatCannotBindFailsTheStartWithoutAMessage)
{
    AppStandInFailStep(APP_STANDIN_STEP_HELPER_START, 1);
    AppStandInSetHelperStartError(2);
    ZeltoClientStartParams_ params = StartParams(nullptr, 4321);
    EXPECT_FALSE(Start(&params));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE).empty());
    EXPECT_TRUE(log_->Contains("AppHelperServerStart() returned error!"));
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_HELPER_DESTRUCT));
}

TEST_F(ZeltoClientTest, HelperServerRunsOnTheGivenPortUntilStop)
{
    ZeltoClientStartParams_ params = StartParams(nullptr, 4321);
    ASSERT_TRUE(Start(&params));
    EXPECT_EQ(4321, AppStandInGetLastHelperPort());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_HELPER_START));
    ASSERT_TRUE(ZeltoClientStop());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_HELPER_STOP));
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_HELPER_DESTRUCT));
}

TEST_F(ZeltoClientTest, UnwritableLogFolderIsReportedAndTolerated)
{
    logParams_.logFolder = "/proc/no-such-folder/";
    ASSERT_TRUE(Start());
    std::vector<OutEvent> messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    ZeltoClientUserMessageType_ m = UserMessageOf(messages[0]);
    EXPECT_EQ(3u, m.messageType); // CannotWriteLogFile
    EXPECT_EQ(0u, m.messageCode[0]);
    EXPECT_EQ(nullptr, ZeltoClientGetLogSettingsForTesting());
    EXPECT_EQ(3, ZeltoClientGetRunningStatusForTesting());
}

// Registration failures need a registry without the library's categories:
// the test fills a fresh one to the limit.
TEST(ZeltoClientCategoryTest, CategoryRegistrationFailuresReportTheirMessages)
{
    ASSERT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    ASSERT_TRUE(QelOsInitialize());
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
    QelOsUninitialize();
}

// A runtime that cannot start (here: its modules find the log registry full
// when they register their categories) is told as message 5, code 6.
TEST(ZeltoClientCategoryTest, RuntimeInitialisationFailureIsReported)
{
    ASSERT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    ASSERT_TRUE(QelLogInitialize());
    if (QelLogGetCategoryByName("QelMemory") != QEL_LOG_CATEGORY_INVALID)
    {
        QelLogUninitialize();
        GTEST_SKIP() << "another user keeps the log registry alive";
    }
    static std::vector<std::string>* names = new std::vector<std::string>(); // live forever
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
    QelLogUninitialize();
}

// ------------------------------------------------------------ stopping

TEST_F(ZeltoClientTest, RefusedStopIsRetriedUntilTheLogicStops)
{
    ASSERT_TRUE(Start());
    AppStandInFailStep(APP_STANDIN_STEP_LOGIC_STOP, 2);
    EXPECT_FALSE(ZeltoClientStop());
    EXPECT_EQ(4, ZeltoClientGetRunningStatusForTesting());
    EXPECT_TRUE(log_->Contains("AppLogicStop() returned error!"));
    // Stopping: no traffic, no start.
    EXPECT_FALSE(ZeltoClientSendEvent(500, nullptr, 0));
    EXPECT_EQ(1, ZeltoClientSendRequest(100100, nullptr, 0));
    EXPECT_FALSE(
        ZeltoClientStart(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_FALSE(ZeltoClientIsStarted());
    // The next stop retries, and fails again while the logic still refuses.
    EXPECT_FALSE(ZeltoClientStop());
    EXPECT_EQ(2, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_STOP));
    EXPECT_EQ(0, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));
    EXPECT_NE(nullptr, ZeltoClientGetAppLogic());
    // Then it succeeds and the library is initialised again.
    EXPECT_TRUE(ZeltoClientStop());
    EXPECT_EQ(1, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));
    EXPECT_TRUE(Start());
}

TEST_F(ZeltoClientTest, UninitialiseCompletesThePendingStopOrRefuses)
{
    ASSERT_TRUE(Start());
    AppStandInFailStep(APP_STANDIN_STEP_LOGIC_STOP, -1);
    EXPECT_FALSE(ZeltoClientStop());
    EXPECT_FALSE(ZeltoClientUninitialize()); // would tear down under running logic
    EXPECT_EQ(4, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(APP_STANDIN_NUM_STANDIN_INIT_ENTRIES, AppStandInGetInitializedModules());
    EXPECT_EQ(0, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));

    AppStandInFailStep(APP_STANDIN_STEP_LOGIC_STOP, 0);
    EXPECT_TRUE(ZeltoClientUninitialize());
    EXPECT_EQ(0, ZeltoClientGetRunningStatusForTesting());
    EXPECT_EQ(0, AppStandInGetInitializedModules());
    EXPECT_EQ(1, AppStandInGetCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT));
}

// ------------------------------------------------------------ start inputs

TEST_F(ZeltoClientTest, StartHandsItsInputsToTheLogic)
{
    const char* words[] = {"--AudioOnly", "logwindow", nullptr};
    ZeltoClientStartParams_ params = StartParams();
    params.optionWords = words;
    params.certFileDir = "/certs/";
    params.installedAppDir = "/opt/zelto/";
    ZeltoClientVideoRect_ rect = {10, 20, 300, 400};
    int context = 0;
    ASSERT_TRUE(ZeltoClientStart(OutEventRecorder::Callback, &events_, &logParams_, &context, &rect,
                                 nullptr, &params, true));
    int32_t seen[4];
    ASSERT_TRUE(AppStandInGetLastRect(seen));
    EXPECT_EQ(10, seen[0]);
    EXPECT_EQ(20, seen[1]);
    EXPECT_EQ(310, seen[2]);
    EXPECT_EQ(420, seen[3]);
    EXPECT_EQ(&context, AppStandInGetLastContext());
    EXPECT_TRUE(AppStandInGetRoomSystemMode());
    EXPECT_TRUE(AppStandInGetAudioOnly());
    EXPECT_TRUE(AppStandInGetLogWindow());
    char a[256], b[256], c[256];
    AppStandInGetLastCertificateStoreArgs(a, b, c, sizeof(a));
    EXPECT_EQ(dir_.Path(), a);
    EXPECT_STREQ("/certs/", b);
    EXPECT_STREQ("/opt/zelto/", c);
    ASSERT_TRUE(ZeltoClientStop());

    const char* novideo[] = {"-NOVIDEO", nullptr};
    params.optionWords = novideo;
    ASSERT_TRUE(Start(&params));
    EXPECT_TRUE(AppStandInGetAudioOnly());
    EXPECT_FALSE(AppStandInGetLogWindow());
}

TEST_F(ZeltoClientTest, FailedCertificateExportOnlyWarns)
{
    AppStandInFailStep(APP_STANDIN_STEP_CERTIFICATE_STORE, 1);
    EXPECT_TRUE(Start());
    EXPECT_TRUE(log_->Contains("AppCertificateStoreInitialize() returned error!"));
}

TEST_F(ZeltoClientTest, EndpointIdCarriesTheInstanceId)
{
    EXPECT_TRUE(ZeltoClientSetEndpointInstanceId("ABCDEFGHIJKL"));   // 12
    EXPECT_FALSE(ZeltoClientSetEndpointInstanceId("ABCDEFGHIJKLM")); // 13
    ASSERT_TRUE(Start());
    char id[128];
    ASSERT_TRUE(AppStandInGetLastEndpointId(id, sizeof(id)));
    EXPECT_STREQ("feedface-ABCDEFGHIJKL", id);
    EXPECT_TRUE(log_->Contains("Using instanceId (ABCDEFGHIJKL)"));
    ASSERT_TRUE(ZeltoClientStop());

    // The real identity: 40 hex digits.
    AppMachineSetEndpointIdForTesting(nullptr);
    ZeltoClientSetEndpointInstanceId("");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(AppStandInGetLastEndpointId(id, sizeof(id)));
    EXPECT_EQ(40u, std::strlen(id));
    EXPECT_EQ(std::string::npos, std::string(id).find_first_not_of("0123456789abcdef"));
}

// ------------------------------------------------------------ version and product

TEST_F(ZeltoClientTest, VersionTextFollowsTheBuildTag)
{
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
    for (uint32_t size : {4u, 10u})
    { // the text and its NUL do not fit
        char buffer[16];
        std::memset(buffer, 'x', sizeof(buffer));
        ZeltoClientGetVersion(buffer, size);
        EXPECT_EQ('x', buffer[0]) << size;
    }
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
    EXPECT_STREQ("An Extremely Long Produ", name);
    params.productName = "ZeltoDesktop"; // leave the default for others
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
    AppConsoleLogCallback consoleCb = AppConsoleGetLogCallback();
    ASSERT_NE(nullptr, consoleCb);

    testing::internal::CaptureStdout(); // mode 100 prints as well
    bool started = Start();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    std::string longLine(3000, 'z');
    consoleCb(longLine.c_str());
    consoleCb(nullptr);
    std::vector<OutEvent> lines = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2048u, lines[0].size);
    EXPECT_EQ(std::string(2047, 'z'),
              std::string(reinterpret_cast<const char*>(lines[0].bytes.data())));

    // A completed stop puts the initialise callback back.
    ASSERT_TRUE(ZeltoClientStop());
    consoleCb("after stop");
    EXPECT_EQ(1u, initEvents.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG).size());

    ZeltoClientConsoleLogConfigure(2);
    consoleCb("mode 2");
    EXPECT_EQ(1u, initEvents.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG).size());
    ZeltoClientConsoleLogConfigure(0);
}

TEST_F(ZeltoClientTest, LogFilesGoToTheFolderWithThePrefix)
{
    ASSERT_TRUE(Start());
    ZeltoClientLog(QEL_LOG_LEVEL_WARNING, "f.cpp", 1, "fn", "gui warning line");
    ZeltoClientLogUser(QEL_LOG_LEVEL_WARNING, "f.cpp", 2, "fn", "user warning line");
    ASSERT_TRUE(ZeltoClientUninitialize());
    std::vector<std::string> files = dir_.Files("ZcTest_");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(".log", files[0].substr(files[0].size() - 4));
    std::string text = dir_.ReadAll("ZcTest_");
    EXPECT_NE(std::string::npos, text.find("Client started"));
    EXPECT_NE(std::string::npos, text.find("gui warning line"));
    EXPECT_NE(std::string::npos, text.find("user warning line"));
    EXPECT_TRUE(log_->Contains("AppGui: gui warning line"));
    EXPECT_TRUE(log_->Contains("AppGuiUser: user warning line"));
}

TEST_F(ZeltoClientTest, FilterFromTheConfigurationReplacesTheGivenOne)
{
    logParams_.levelsAndCategories = "info@App";
    AppStandInSetConfiguration(0, 0, "error@App");
    ASSERT_TRUE(Start());
    EXPECT_TRUE(
        log_->Contains("log levels and categories set in registry, will be changed to error@App!"));
    char filter[256];
    QelLogListenerGetLevelsAndCategoriesAsCStr(
        ZeltoClientGetLogSettingsForTesting()->fileLogListener, filter, sizeof(filter));
    EXPECT_STREQ("error@App", filter);
    ASSERT_TRUE(ZeltoClientUninitialize());
    std::string text = dir_.ReadAll("ZcTest_");
    EXPECT_NE(std::string::npos, text.find("Build tag is"));   // before: info@App
    EXPECT_EQ(std::string::npos, text.find("Client started")); // after: errors only
}

TEST_F(ZeltoClientTest, BadFilterIsReportedAndInitialisationGoesOn)
{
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
    bool sawCut = false;
    for (const std::string& m : messages)
        if (m == "AppGui: " + std::string(1023, 'q'))
            sawCut = true;
    EXPECT_TRUE(sawCut);
    EXPECT_TRUE(log_->Contains("App: Formatted log message truncated"));

    ZeltoClientLogFormatted(QEL_LOG_LEVEL_ENTER, "f.cpp", 4, "fn", "entering %d", 1);
    ZeltoClientLogFormatted(QEL_LOG_LEVEL_DEBUG, "f.cpp", 5, "fn", "short %d", 5);
    EXPECT_FALSE(log_->Contains("entering 1"));
    EXPECT_TRUE(log_->Contains("AppGui: short 5"));
}

TEST_F(ZeltoClientTest, ConfiguredLanguageIsAppliedAtStart)
{
    // No strings: the language cannot be set, start goes on.
    AppStandInSetConfiguration(1, 0, "");
    ASSERT_TRUE(Start());
    EXPECT_TRUE(log_->Contains("Could not set language!"));
}

} // namespace
