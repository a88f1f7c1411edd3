// Calls before a conference: the outgoing wait, calling and answering
// phases on the manual clock with a test conference manager behind the real
// RAVO client; the user's cancel; the conference request gate; the
// bandwidth presets; the full-screen monitors on Xvfb; and the join through
// a room link, as the portal client receives it.
#include <gtest/gtest.h>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "ManagerTestSupport.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Products/Client/ClientLib/AppCalls.h"
#include "Products/Client/ClientLib/AppCallsTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppPortalClient.h"
#include "Products/Client/ClientLib/AppPortalClientTesting.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

// After the portal records: Xlib defines names they use.
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace client_test;
using qelpeer::RavoManager;
using ravotest::WaitFor;

namespace
{

constexpr const char* kEndpoint = "ep-calls";
constexpr const char* kManager = "manager-calls";
constexpr QelTime kStep = 100 * 1000 * 1000; // 100 ms of the manual clock

// A logic constructed over the started client library with a configuration
// of its own; the in-event dispatch handles the in-events the tests send.
class AppCallsLogicTest : public ::testing::Test
{
  protected:
    bool BuildLogic(const char* prefix)
    {
        AppLogicResetForTesting();
        libraryStarted_ = StartClientLibraryForTest(&logParams_, dir_.Path().c_str(), prefix);
        configBuilt_ = libraryStarted_ &&
                       AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()) != nullptr;
        if (!configBuilt_)
            return false;
        AppLogicSetConfiguration(&config_);
        logic_ = std::make_unique<AppLogic>();
        constructed_ = AppLogicConstruct(logic_.get(), OutEventRecorder::Callback, &events_,
                                         nullptr, nullptr, QelMallocAllocatorGet()) != nullptr;
        return constructed_;
    }
    void DestroyLogic()
    {
        if (constructed_)
        {
            AppLogicStop(logic_.get());
            DestroyQelAppObj(logic_.get());
            AppLogicDestruct(logic_.get());
        }
        AppLogicSetConfiguration(nullptr);
        if (configBuilt_)
            AppConfigurationDestruct(&config_);
        if (libraryStarted_)
            StopClientLibraryForTest(true);
        AppLogicResetForTesting();
    }
    bool libraryStarted_ = false;
    bool configBuilt_ = false;
    bool constructed_ = false;
    TempDir dir_;
    PreferencesFolder prefs_;
    OutEventRecorder events_;
    ZeltoClientLogParams_ logParams_;
    AppConfiguration config_;
    std::unique_ptr<AppLogic> logic_;
};

// The logic started with a configuration, registered with a test conference
// manager on loopback; manager commands reach the call state machine as the
// real RAVO client hands them over.
class AppCallsManagerTest : public AppCallsLogicTest
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        ASSERT_TRUE(BuildLogic("CallsTest_"));
        ASSERT_TRUE(AppLogicStart(logic_.get(), kEndpoint));
        manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint);
        manager_->Expect(QelCsRavoGetVersion());
        address_ = "127.0.0.1:" + std::to_string(manager_->port());
        ASSERT_TRUE(RegisterWithTheManager(logic_.get(), *manager_, kManager, address_));
        ASSERT_TRUE(Idle());
        QelTimeSetManualMonotonicTimeForTesting(1000 * ravotest::kSecond);
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        QelTimeClearManualMonotonicTimeForTesting();
        if (constructed_)
            AppLogicStop(logic_.get());
        if (manager_)
        {
            EXPECT_EQ(manager_->Problems(), std::vector<std::string>{});
        }
        manager_.reset();
        DestroyLogic();
    }
    bool Idle() { return AppLogicWaitIdleForTesting(logic_.get(), 5000); }
    int32_t State() { return logic_->state.load(); }
    size_t Count(int32_t code) { return events_.WithCode(code).size(); }
    // Sends a manager command.
    void Command(const char* name, int option = 1)
    {
        manager_->SendCommand([name, option](unsigned id, const std::string& sender)
                              { return RavoManager::BuildCommand(name, id, sender, option); });
    }
    // Advances the manual clock in small steps until `done`, at most
    // `seconds` of manual time.
    bool AdvanceUntil(const std::function<bool()>& done, int seconds)
    {
        for (int i = 0; i < seconds * 10 && !done(); ++i)
        {
            QelTimeAdvanceManualMonotonicTimeForTesting(kStep);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    // The endpoint-status notifications after `from` whose text holds `what`.
    size_t StatusWith(const std::string& what, size_t from = 0)
    {
        size_t n = 0;
        std::vector<qelpeer::RavoDocument> all = manager_->Received();
        for (size_t i = from; i < all.size(); ++i)
            n += all[i].type == QELCSRAVOPARSERCONTENT_Notification &&
                         all[i].subType == QELCSRAVOPARSERNOTIFICATION_EndpointChanged &&
                         all[i].text.find(what) != std::string::npos
                     ? 1
                     : 0;
        return n;
    }
    // Into CALLING as the manager's calling indication after an outgoing
    // request brings it.
    void StartCalling()
    {
        LogicHandleOutGoingCallRequest(logic_.get());
        ASSERT_EQ(APP_STATE_WAIT_CALLING, State());
        ASSERT_TRUE(logic_->waitCallingThread.running.load());
        Command("StartAlert");
        ASSERT_TRUE(WaitFor([&] { return State() == APP_STATE_CALLING; }));
        ASSERT_TRUE(Idle());
        EXPECT_FALSE(logic_->waitCallingThread.running.load());
        ASSERT_TRUE(logic_->callingThread.running.load());
    }
    void InEvent(int32_t code) { AppLogicOnGuiEvent(code, nullptr, 0, logic_.get()); }
    // Whether the worker's thread is still waiting to be joined.
    bool Listed(const AppLogicWorker& worker)
    {
        QelMutexLocker lock(&logic_->threadRegistry.lock);
        const AppLogicThreadRegistry& r = logic_->threadRegistry;
        return std::find(r.threads, r.threads + r.count, &worker.thread) != r.threads + r.count;
    }

    bool inside_ = false;
    std::string address_;
    std::unique_ptr<RavoManager> manager_;
};

// Nobody answers the far end: 35 progress ticks a second apart, the end of
// progress, the manager told the call is cancelled, the conference cleared.
TEST_F(AppCallsManagerTest, CallingPhaseTheManagerNeverEnds)
{
    if (!inside_)
        return;
    LogCapture log;
    StartCalling();
    ASSERT_EQ(1u, Count(ZELTO_CLIENT_OUT_EVENT_PROGRESS_800));
    // No tick before a second has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, Count(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801));
    for (size_t tick = 1; tick <= 35; ++tick)
        ASSERT_TRUE(AdvanceUntil(
            [&] { return Count(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801) == tick; }, 3))
            << tick;
    ASSERT_TRUE(AdvanceUntil([&] { return State() == APP_STATE_IDLE; }, 3));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(35u, Count(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801));
    ASSERT_EQ(1u, Count(802));
    // 802 follows the last tick.
    const auto all = events_.Events();
    size_t last801 = 0, at802 = 0;
    for (size_t i = 0; i < all.size(); ++i)
    {
        if (all[i].code == ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801)
            last801 = i;
        if (all[i].code == 802)
            at802 = i;
    }
    EXPECT_LT(last801, at802);
    EXPECT_TRUE(WaitFor([&] { return StatusWith("LastAlert>Canceled") == 1; }));
    EXPECT_FALSE(logic_->callingThread.running.load());
    EXPECT_STREQ("", logic_->callingToUser);
}

// A cancel while calling ends the worker within the tick (no clock advance)
// and tells the manager; a far end that declines first moves the state, and
// the worker's end then reports no cancel. The worker's record is reused by
// the next call.
TEST_F(AppCallsManagerTest, CancelInCallingAndAStateThatMovedFirst)
{
    if (!inside_)
        return;
    LogCapture log;
    StartCalling();
    InEvent(ZELTO_CLIENT_IN_EVENT_CANCEL);
    ASSERT_TRUE(WaitFor([&] { return Count(802) == 1 && State() == APP_STATE_IDLE; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(0u, Count(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801));
    EXPECT_TRUE(log.Contains("in state APP_STATE_CALLING, will end call"));
    EXPECT_TRUE(log.Contains("Stopping calling thread"));
    EXPECT_TRUE(WaitFor([&] { return StatusWith("LastAlert>Canceled") == 1; }));

    // Declined by the far end: the state leaves CALLING before the worker's
    // end is handled.
    const size_t before = manager_->Count();
    StartCalling();
    Command("StopAlert", 3);
    ASSERT_TRUE(WaitFor([&] { return Count(802) == 2 && State() == APP_STATE_IDLE; }));
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("Initiated call to"));
    // Its flag was cleared by the decline; the end still joined it.
    EXPECT_FALSE(Listed(logic_->callingThread));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, StatusWith("LastAlert>Canceled", before));
    EXPECT_EQ(0u, Count(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801));
}

// The outgoing wait gives up after 30 s of the manual clock: IDLE and 802.
TEST_F(AppCallsManagerTest, OutgoingWaitTimesOut)
{
    if (!inside_)
        return;
    LogicHandleOutGoingCallRequest(logic_.get());
    ASSERT_EQ(APP_STATE_WAIT_CALLING, State());
    LogicHandleOutGoingCallRequest(logic_.get()); // only from IDLE
    EXPECT_EQ(APP_STATE_WAIT_CALLING, State());
    const QelTime started = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(AdvanceUntil([&] { return Count(802) == 1; }, 50));
    ASSERT_TRUE(Idle());
    // 30 ticks of at least a second each.
    EXPECT_GE(QelTimeGetCurrentMonotonicTime() - started, 30 * ravotest::kSecond);
    EXPECT_EQ(APP_STATE_IDLE, State());
    EXPECT_FALSE(logic_->waitCallingThread.running.load());
}

// An invite rings for its answer wait unless auto answer is on; the page's
// answer and decline reach the manager as ring responses 2 and 3.
TEST_F(AppCallsManagerTest, InviteAnsweredDeclinedOrLeftToTimeOut)
{
    if (!inside_)
        return;
    // Answered.
    Command("StartRing");
    ASSERT_TRUE(WaitFor([&] { return Count(ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL) == 1; }));
    ASSERT_TRUE(Idle());
    ASSERT_EQ(APP_STATE_ANSWERING, State());
    EXPECT_TRUE(logic_->answeringThread.running.load());
    InEvent(ZELTO_CLIENT_IN_EVENT_ANSWER);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(APP_STATE_ACCEPTED, State());
    EXPECT_TRUE(WaitFor([&] { return StatusWith("LastRing>Accepted") == 1; }));
    // The answering worker sees the state leave at its next tick.
    ASSERT_TRUE(AdvanceUntil([&] { return !logic_->answeringThread.running.load(); }, 2));
    UpdateState(logic_.get(), APP_STATE_IDLE);

    // Declined: 1100 (301) and IDLE.
    Command("StartRing");
    ASSERT_TRUE(WaitFor([&] { return Count(ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL) == 2; }));
    ASSERT_TRUE(Idle());
    InEvent(ZELTO_CLIENT_IN_EVENT_DECLINE);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(APP_STATE_IDLE, State());
    auto done = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ACTION_DONE);
    ASSERT_EQ(1u, done.size());
    int32_t action = 0;
    std::memcpy(&action, done[0].bytes.data(), sizeof(action));
    EXPECT_EQ(301, action);
    EXPECT_TRUE(WaitFor([&] { return StatusWith("LastRing>Rejected") == 1; }));
    EXPECT_EQ(0u, Count(1301));

    // Left alone: 1301 once the manager's answer wait ran out, reported as
    // not answered.
    Command("StartRing");
    ASSERT_TRUE(WaitFor([&] { return Count(ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL) == 3; }));
    ASSERT_TRUE(Idle());
    const QelTime ringing = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(AdvanceUntil([&] { return Count(1301) == 1; }, 60));
    EXPECT_GE(QelTimeGetCurrentMonotonicTime() - ringing, 30 * ravotest::kSecond);
    ASSERT_TRUE(WaitFor([&] { return State() == APP_STATE_IDLE; }));
    EXPECT_TRUE(WaitFor([&] { return StatusWith("LastRing>NotAnswered") == 1; }));
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(Listed(logic_->answeringThread));

    // Auto answer: no worker, and no 1301 however long it rings.
    AppConfigurationEnableAutoAnswer(&config_);
    Command("StartRing");
    ASSERT_TRUE(WaitFor([&] { return Count(ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL) == 4; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(APP_STATE_ANSWERING, State());
    EXPECT_FALSE(logic_->answeringThread.running.load());
    for (int i = 0; i < 400; ++i)
        QelTimeAdvanceManualMonotonicTimeForTesting(kStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(1u, Count(1301));
    EXPECT_EQ(APP_STATE_ANSWERING, State());
    UpdateState(logic_.get(), APP_STATE_IDLE);
}

// A stop in the middle of a calling phase wakes and joins the worker at
// once, whatever the manual clock says.
TEST_F(AppCallsManagerTest, StopJoinsARunningWorker)
{
    if (!inside_)
        return;
    StartCalling();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(AppLogicStop(logic_.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(logic_->callingThread.running.load());
}

// ------------------------------------------------------------ without a manager

class AppCallsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        QelLogRegisterCategory("App", "Main Application");
        QelPreferencesInitialize(&kQelPreferencesVirtualOps);
        QelPreferencesVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr,
                  AppLogicConstructRecordForTesting(logic_.get(), OutEventRecorder::Callback,
                                                    &events_, QelMallocAllocatorGet()));
        logic_->configuration = &config_;
        AppPortalSetRequestHandlerForTesting(Capture, this);
    }
    void TearDown() override
    {
        AppPortalSetRequestHandlerForTesting(nullptr, nullptr);
        AppLogicDestructRecordForTesting(logic_.get());
        AppConfigurationDestruct(&config_);
        QelPreferencesInitialize(nullptr);
        QelOsUninitialize();
    }
    struct Request
    {
        ZeltoClientSoapRequestInput_ in;
        std::string portal, user, password;
        bool credentials;
    };
    static void Capture(AppLogic*, const ZeltoClientSoapRequestInput_* in, ZeltoClientSoapCallback,
                        void* self)
    {
        auto* test = static_cast<AppCallsTest*>(self);
        std::lock_guard<std::mutex> lock(test->mutex_);
        auto r = std::make_unique<Request>();
        r->in = *in;
        test->requests_.push_back(std::move(r));
    }
    std::vector<int32_t> RoomLinkErrors()
    {
        std::vector<int32_t> errors;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ROOM_LINK))
        {
            ZeltoClientOutEventRoomLink_ r{};
            std::memcpy(&r, e.bytes.data(), std::min(sizeof(r), e.bytes.size()));
            EXPECT_EQ(0, r.state);
            EXPECT_STREQ("", r.serverUri);
            errors.push_back(r.error);
        }
        return errors;
    }

    AppConfiguration config_;
    OutEventRecorder events_;
    std::unique_ptr<AppLogic> logic_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Request>> requests_;
};

// Conference requests (5-7, 18, 19, 56-58) are refused while LEAVING or
// CLEANUP_RETRY; any other request always passes. An allowed conference
// request hands over its media wishes (only the value 1 counts).
TEST_F(AppCallsTest, ConferenceRequestGate)
{
    struct Row
    {
        uint32_t type;
        int32_t state;
        bool allowed;
    };
    const Row rows[] = {
        {5, APP_STATE_LEAVING, false},       {18, APP_STATE_LEAVING, false},
        {12, APP_STATE_LEAVING, true},       {57, APP_STATE_CLEANUP_RETRY, false},
        {12, APP_STATE_CLEANUP_RETRY, true}, {5, APP_STATE_CLEANUP, true},
        {18, APP_STATE_IDLE, true},          {58, APP_STATE_JOINED, true},
    };
    auto request = std::make_unique<ZeltoClientSoapRequestInput_>();
    for (const Row& row : rows)
    {
        LogCapture log;
        logic_->state = row.state;
        request->typeRequest = row.type;
        EXPECT_EQ(row.allowed, LogicHandleSoapRequestForConference(logic_.get(), request.get()))
            << row.type << " in " << row.state;
        EXPECT_EQ(!row.allowed, log.Contains("Current state is " + std::to_string(row.state) +
                                             " and therefore we can not process request=" +
                                             std::to_string(row.type)))
            << row.type;
    }
    EXPECT_TRUE(LogicHandleSoapRequestForConference(logic_.get(), nullptr));

    LogCapture log;
    logic_->state = APP_STATE_IDLE;
    request->typeRequest = 5;
    request->videoPrivacy = 1;
    request->microphoneMute = 2; // not 1: not muted
    request->speakerMute = 1;
    ASSERT_TRUE(LogicHandleSoapRequestForConference(logic_.get(), request.get()));
    EXPECT_TRUE(logic_->cameraHiddenOnJoin);
    EXPECT_FALSE(logic_->muteMicrophoneOnJoin);
    EXPECT_TRUE(logic_->muteSpeakerOnJoin);
    EXPECT_TRUE(log.Contains(
        "Request to join to conference with Privacy On local mic unmuted and local speaker muted"));
    // A search leaves the wishes alone.
    request->typeRequest = 12;
    request->videoPrivacy = 0;
    ASSERT_TRUE(LogicHandleSoapRequestForConference(logic_.get(), request.get()));
    EXPECT_TRUE(logic_->cameraHiddenOnJoin);
}

TEST_F(AppCallsTest, BandwidthPresets)
{
    const std::pair<int32_t, uint32_t> rows[] = {
        {1, 1048576}, {2, 2097152}, {3, 3145728},  {4, 4120576}, {5, 524288},
        {6, 6291456}, {7, 786432},  {384, 393216}, {8, 0},       {0, 0},
    };
    for (const auto& [level, rate] : rows)
        EXPECT_EQ(rate, AppBandwidthForLevel(level)) << level;
    // Without a conference nothing is logged or changed.
    LogCapture log;
    ChangeBandwidths(logic_.get(), 1);
    EXPECT_FALSE(log.Contains("val: 1"));
}

// Cancel by state, without a call in progress.
TEST_F(AppCallsTest, CancelWithNothingToEnd)
{
    struct Row
    {
        int32_t state;
        bool guest;
        const char* line;
    };
    const Row rows[] = {
        {APP_STATE_IDLE, false,
         "Cancel in state APP_STATE_IDLE and no valid guest login to cancel"},
        {APP_STATE_ANSWERING, false, "in state APP_STATE_ANSWERING - nothing to do"},
        {APP_STATE_LEAVING, false, "in state APP_STATE_LEAVING - nothing to do"},
        {APP_STATE_CLEANUP_RETRY, false, "in state APP_STATE_CLEANUP_RETRY - nothing to do"},
    };
    for (const Row& row : rows)
    {
        LogCapture log;
        logic_->state = row.state;
        logic_->guestLogin = row.guest;
        Cancel(logic_.get(), 1);
        EXPECT_TRUE(log.Contains(row.line)) << row.line;
        EXPECT_EQ(row.state, logic_->state.load());
        EXPECT_FALSE(logic_->terminateRequested.load());
    }
}

// ------------------------------------------------------------ room links

TEST(AppRoomLinkHostTest, OwnPortalIsTheLinksHost)
{
    struct Row
    {
        const char* configured;
        const char* link;
        bool own;
    };
    const Row rows[] = {
        {"https://portal.example.com", "https://portal.example.com/join/abc", true},
        {"portal.example.com", "HTTP://Portal.Example.COM:8443/join", true},
        {"https://PORTAL.example.com:443/services/", "portal.example.com/r?x=1", true},
        {"https://portal.example.com", "https://user@portal.example.com/r", true},
        {"https://[fd00::1]:443", "https://[FD00::1]/room", true},
        // The configured host occurring elsewhere in the link does not make
        // it the user's portal.
        {"https://portal.example.com", "https://other.example.net/?p=portal.example.com", false},
        {"https://portal.example.com", "https://portal.example.com.evil.net/r", false},
        {"https://portal.example.com", "https://evil.net/portal.example.com/r", false},
        {"https://portal.example.com", "https://xportal.example.com/r", false},
        {"", "https://portal.example.com/r", false},
        {"https://portal.example.com", "", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.own, AppRoomLinkIsOwnPortal(row.configured, row.link))
            << row.configured << " / " << row.link;
}

TEST_F(AppCallsTest, RoomLinkAsUserOrGuestOrRefused)
{
    AppConfigurationSetPortalAddress(&config_, "https://Portal.Example.com:8443/zelto");
    AppConfigurationSetUserID(&config_, "alice");
    auto link = std::make_unique<ZeltoClientInEventRoomLinkEx_>();
    auto fill = [&](const char* uri, const char* name)
    {
        *link = {};
        std::strcpy(link->portalUri, uri);
        std::strcpy(link->roomKey, "KEY42");
        std::strcpy(link->displayName, name);
        std::strcpy(link->pin, "1234");
        link->value = 77;
        std::strcpy(link->text, "extra");
        std::strcpy(link->guestText, "tag");
        link->videoPrivacy = 1;
        link->microphoneMute = 0;
        link->speakerMute = 1;
    };
    logic_->portalSignInState = 1;
    logic_->managerSubscriptionStatus = 2;

    // The configured host (letter case and port aside) joins as the user,
    // with the session's portal and user.
    {
        LogCapture log;
        fill("http://portal.example.COM/join/KEY42", "");
        OnGuiRoomLinkEx(logic_.get(), link.get());
        ASSERT_EQ(1u, requests_.size());
        const ZeltoClientSoapRequestInput_& in = requests_[0]->in;
        EXPECT_EQ(58u, in.typeRequest);
        EXPECT_EQ(77, in.requestId);
        EXPECT_STREQ("http://portal.example.COM/join/KEY42", in.portalUri);
        EXPECT_STREQ("KEY42", in.roomKey);
        EXPECT_STREQ("1234", in.pin);
        EXPECT_STREQ("extra", in.reference);
        EXPECT_STREQ("", in.guestName);
        EXPECT_TRUE(logic_->cameraHiddenOnJoin);
        EXPECT_FALSE(logic_->muteMicrophoneOnJoin);
        EXPECT_TRUE(logic_->muteSpeakerOnJoin);
        EXPECT_TRUE(log.Contains("Request to join to conference using room link with Privacy On "
                                 "local mic unmuted and local speaker muted. Joining as "
                                 "signed-in user"));
    }
    // Another portal, even one whose link holds the configured host, joins
    // as a guest with the link's name.
    for (const char* uri : {"https://other.example.net/join?portal=portal.example.com",
                            "https://portal.example.com.other.net/join"})
    {
        requests_.clear();
        LogCapture log;
        fill(uri, "Guest Bob");
        OnGuiRoomLinkEx(logic_.get(), link.get());
        ASSERT_EQ(1u, requests_.size()) << uri;
        const ZeltoClientSoapRequestInput_& in = requests_[0]->in;
        EXPECT_EQ(57u, in.typeRequest);
        EXPECT_STREQ("Guest Bob", in.guestName);
        EXPECT_EQ(77, in.requestId);
        EXPECT_STREQ("1234", in.pin);
        EXPECT_STREQ("KEY42", in.roomKey);
        EXPECT_TRUE(log.Contains("Joining as guest user"));
    }
    // A user not yet active joins its own portal's room as a guest too.
    requests_.clear();
    logic_->managerSubscriptionStatus = 1;
    fill("https://portal.example.com/join", "Carol");
    OnGuiRoomLinkEx(logic_.get(), link.get());
    ASSERT_EQ(1u, requests_.size());
    EXPECT_EQ(57u, requests_[0]->in.typeRequest);
    EXPECT_TRUE(RoomLinkErrors().empty());

    // Refusals: no name for another portal (1008), no key (2006), a sign-in
    // in progress (2007, whatever the link).
    requests_.clear();
    logic_->managerSubscriptionStatus = 2;
    {
        LogCapture log;
        fill("https://other.example.net/join", "");
        OnGuiRoomLinkEx(logic_.get(), link.get());
        EXPECT_TRUE(
            log.Contains("Attempted to join Conf via Room Link with zero length displaytName"));
    }
    fill("https://portal.example.com/join", "Dan");
    link->roomKey[0] = '\0';
    OnGuiRoomLinkEx(logic_.get(), link.get());
    {
        LogCapture log;
        logic_->portalSignInState = 2;
        fill("https://portal.example.com/join", "Dan");
        OnGuiRoomLinkEx(logic_.get(), link.get());
        EXPECT_TRUE(log.Contains("Attempted to join Conf via Room Link when loginState = 2"));
    }
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ((std::vector<int32_t>{1008, 2006, 2007}), RoomLinkErrors());
}

// ------------------------------------------------------------ full screen

// The renderer of a real media object on Xvfb's GLX.
class AppCallsMonitorsTest : public AppCallsLogicTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelUiInitialize());
        uiInitialised_ = true;
        if (!XvfbForGl::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        static XvfbForGl xvfb;
        static const bool started = xvfb.Start();
        ASSERT_TRUE(started) << "no Xvfb with GLX could be started";
        QelGlVirtualReset();
        ASSERT_TRUE(BuildLogic("CallsScreens_"));
        AppCallsResetForTesting();
    }
    void TearDown() override
    {
        DestroyLogic();
        if (uiInitialised_)
        {
            QelGlPlatformInitialize(nullptr);
            QelUiUninitialize();
        }
        AppCallsResetForTesting();
    }
    void Screens(uint32_t n)
    {
        QelMutexLocker lock(&logic_->screenListLock);
        logic_->screenCount = n;
    }
    std::pair<uint32_t, std::vector<int32_t>> Applied()
    {
        uint32_t count = 0;
        int32_t monitors[2];
        switches_ = AppCallsGetFullScreenForTesting(&count, monitors);
        return {count, {monitors[0], monitors[1]}};
    }
    uint32_t switches_ = 0;
    using Applied_ = std::pair<uint32_t, std::vector<int32_t>>;

    bool uiInitialised_ = false;
};

TEST_F(AppCallsMonitorsTest, TwoMonitorsThenReapplyUsesOneThenZero)
{
    AppGuiMonitorParams params{};
    params.numMonitors = 2;
    params.monitors[0] = 0;
    params.monitors[1] = 1;
    params.report = 1;
    // No renderer yet: nothing happens, nothing is remembered.
    SetMonitors(logic_.get(), &params);
    EXPECT_EQ(0u, Applied().first);
    EXPECT_EQ(0u, switches_);
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    Screens(2);

    SetMonitors(logic_.get(), &params);
    EXPECT_EQ(Applied_(2, {0, 1}), Applied());
    auto reports = events_.WithCode(250003);
    ASSERT_EQ(1u, reports.size());
    int32_t value = 0;
    std::memcpy(&value, reports[0].bytes.data(), sizeof(value));
    EXPECT_EQ(1, value);
    // Re-applied: the fixed order 1, 0, not the remembered pair.
    SetMonitors(logic_.get(), nullptr);
    EXPECT_EQ(Applied_(2, {1, 0}), Applied());

    // An index the screen list does not hold is refused and changes nothing.
    {
        LogCapture log;
        params.monitors[1] = 2;
        params.report = 1;
        SetMonitors(logic_.get(), &params);
        EXPECT_TRUE(log.Contains("Monitor index 2 is not in the screen list"));
        params.monitors[0] = -1;
        params.monitors[1] = 0;
        SetMonitors(logic_.get(), &params);
        EXPECT_TRUE(log.Contains("Monitor index -1 is not in the screen list"));
        EXPECT_EQ(Applied_(2, {1, 0}), Applied());
        EXPECT_EQ(1u, events_.WithCode(250003).size());
    }

    // One monitor, remembered for the re-apply.
    params.numMonitors = 1;
    params.report = 0;
    SetMonitors(logic_.get(), &params);
    EXPECT_EQ(Applied_(1, {0, -1}), Applied());
    const uint32_t before = switches_;
    SetMonitors(logic_.get(), nullptr);
    EXPECT_EQ(Applied_(1, {0, -1}), Applied());
    EXPECT_EQ(before + 1, switches_);
    EXPECT_EQ(1u, events_.WithCode(250003).size());
}

} // namespace
