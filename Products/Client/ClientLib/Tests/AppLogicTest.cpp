// The application logic: construction, start, stop and destruction with a
// failure at every step, the event queue with its overflow and drop rules,
// the event thread's internal events, and the call state machine driven by
// a test conference manager through the real RAVO client.
#include <gtest/gtest.h>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "ManagerTestSupport.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "Products/Client/ClientLib/AppCertificateStoreInternal.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppConnectionPaths.h"
#include "Products/Client/ClientLib/AppConfigurationZone.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppPortal.h"
#include "Products/Client/ClientLib/AppPortalTesting.h"
#include "Products/Client/ClientLib/AppSignIn.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/ZcapClient/AppZcapTransaction.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/Tests/ProxyTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "Tests/Peers/Router/RouterPeer.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace client_test;
using ravotest::WaitFor;

namespace
{

constexpr const char* kEndpoint = "ep-logic";
constexpr const char* kManager = "manager-1";

struct Queued
{
    uint32_t source;
    uint32_t code;
    bool payload;
    uint32_t size;
};

// Every event the logic queues, as the observer sees it.
class QueueWatch
{
  public:
    QueueWatch() { AppLogicSetEventObserverForTesting(Observe, this); }
    ~QueueWatch() { AppLogicSetEventObserverForTesting(nullptr, nullptr); }
    std::vector<Queued> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t Count(uint32_t source, uint32_t code)
    {
        size_t n = 0;
        for (const Queued& q : All())
            n += q.source == source && q.code == code ? 1 : 0;
        return n;
    }

    // Called on the queuing thread for every event from now on, before the
    // event is queued.
    void OnEvent(std::function<void(uint32_t, uint32_t)> then)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        then_ = std::move(then);
    }

  private:
    static void Observe(uint32_t source, uint32_t code, const void* payload, uint32_t size,
                        void* self)
    {
        auto* watch = static_cast<QueueWatch*>(self);
        std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->seen_.push_back({source, code, payload != nullptr, size});
        if (watch->then_)
            watch->then_(source, code);
    }
    std::mutex mutex_;
    std::vector<Queued> seen_;
    std::function<void(uint32_t, uint32_t)> then_;
};

ZeltoClientUserMessageType_ MessageOf(const OutEvent& e)
{
    ZeltoClientUserMessageType_ m{};
    std::memcpy(&m, e.bytes.data(), std::min(sizeof(m), e.bytes.size()));
    return m;
}

class AppLogicTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        ASSERT_TRUE(StartClientLibraryForTest(&logParams_, dir_.Path().c_str(), "LogicTest_"));
        interfaces_ = std::make_unique<client_test::VirtualInterfaces>();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&baseConfig_, "", QelMallocAllocatorGet()));
        baseConfigBuilt_ = true;
        AppLogicSetConfiguration(&baseConfig_);
        logic_ = std::make_unique<AppLogic>();
    }
    void TearDown() override
    {
        if (constructed_)
        {
            AppLogicStop(logic_.get());
            AppLogicDestruct(logic_.get());
        }
        AppLogicHoldEventThreadForTesting(false);
        AppLogicClearFailuresForTesting();
        std::memset(ZeltoClientFeatureControlStatus, 0, APP_LOGIC_NUM_FEATURES);
        AppLogicSetConfiguration(nullptr);
        if (baseConfigBuilt_)
            AppConfigurationDestruct(&baseConfig_);
        interfaces_.reset();
        StopClientLibraryForTest(true);
        AppLogicResetForTesting();
    }
    bool Construct()
    {
        constructed_ = AppLogicConstruct(logic_.get(), OutEventRecorder::Callback, &events_,
                                         nullptr, nullptr, QelMallocAllocatorGet()) != nullptr;
        return constructed_;
    }
    bool Start() { return AppLogicStart(logic_.get(), kEndpoint); }
    std::vector<OutEvent> Messages(int32_t message)
    {
        std::vector<OutEvent> out;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE))
            if (MessageOf(e).messageType == static_cast<uint32_t>(message))
                out.push_back(e);
        return out;
    }
    bool Idle() { return AppLogicWaitIdleForTesting(logic_.get(), 5000); }
    std::vector<int32_t> PublicStates() { return PublicCallStates(events_); }

    TempDir dir_;
    PreferencesFolder prefs_;
    OutEventRecorder events_;
    ZeltoClientLogParams_ logParams_;
    std::unique_ptr<client_test::VirtualInterfaces> interfaces_;
    std::unique_ptr<AppLogic> logic_;
    bool constructed_ = false;
    AppConfiguration baseConfig_;
    bool baseConfigBuilt_ = false;
};

// ------------------------------------------------------------ lifecycle

// Every construction step that can fail gives NULL and releases what the
// steps before it built (the leak checker sees the rest); the screen
// manager's start only logs.
TEST_F(AppLogicTest, EveryConstructionStepFailsCleanly)
{
    for (int step = 1; step <= 19; ++step)
    {
        SCOPED_TRACE(step);
        AppLogicFailConstructStepForTesting(step, 1);
        AppLogic* built = AppLogicConstruct(logic_.get(), OutEventRecorder::Callback, &events_,
                                            nullptr, nullptr, QelMallocAllocatorGet());
        if (step == 14)
        {
            ASSERT_EQ(logic_.get(), built);
            AppLogicDestruct(logic_.get());
        }
        else
        {
            EXPECT_EQ(nullptr, built);
        }
    }
    AppLogicClearFailuresForTesting();
    ASSERT_TRUE(Construct());
    EXPECT_EQ(APP_STATE_IDLE, logic_->state.load());
    EXPECT_EQ(3, logic_->callType);
    EXPECT_EQ(105, logic_->pendingEndReason);
    EXPECT_EQ(-1, logic_->bindUserSendLimit);
    EXPECT_EQ(1, logic_->portalSignInState.load());
    EXPECT_STREQ("ARGB", logic_->framePixelFormat);
    EXPECT_TRUE(logic_->deviceSelectionInitialised);
}

// A start failure at any step leaves no client, thread or queue; a later
// start works, a second start builds nothing, stop always succeeds.
TEST_F(AppLogicTest, EveryStartStepFailsCleanlyAndStartIsIdempotent)
{
    ASSERT_TRUE(Construct());
    for (int step = 2; step <= 8; ++step)
    {
        SCOPED_TRACE(step);
        AppLogicFailStartStepForTesting(step, 1);
        EXPECT_FALSE(Start());
        EXPECT_EQ(nullptr, logic_->ravoClient);
        EXPECT_EQ(nullptr, logic_->zcapClient);
        EXPECT_FALSE(logic_->running.load());
        EXPECT_FALSE(logic_->eventThreadBuilt);
        EXPECT_FALSE(logic_->eventQueueBuilt);
        EXPECT_FALSE(logic_->started.load());
    }
    ASSERT_TRUE(Start());
    EXPECT_STREQ(kEndpoint, logic_->endpointId);
    AppRavoClient_* ravo = logic_->ravoClient;
    ASSERT_TRUE(Start());
    EXPECT_EQ(ravo, logic_->ravoClient);
    EXPECT_TRUE(AppLogicStop(logic_.get()));
    EXPECT_FALSE(logic_->running.load());
    EXPECT_EQ(nullptr, logic_->ravoClient);
    EXPECT_TRUE(AppLogicStop(logic_.get())); // not running: nothing to do
    ASSERT_TRUE(Start());                    // a stopped logic starts again
}

// A stop on another thread takes listed threads off the registry and joins
// them while new ones are being started: each one it takes must already be
// running with its id stored (a join of a half-started thread fails and
// aborts). Threads are started and taken in a tight race, many times.
TEST_F(AppLogicTest, ThreadsTakenOffTheRegistryToBeJoinedHaveStarted)
{
    ASSERT_TRUE(Construct());
    constexpr int kThreads = 600;
    std::vector<QelThread> threads(kThreads);
    std::vector<int> marks(kThreads, 0);
    std::atomic<int> joined{0};
    std::atomic<bool> starting{true};
    auto takeAndJoin = [&]
    {
        for (;;)
        {
            QelThread* thread = nullptr;
            {
                QelMutexLocker lock(&logic_->threadRegistry.lock);
                if (logic_->threadRegistry.count > 0)
                    thread = logic_->threadRegistry.threads[--logic_->threadRegistry.count];
            }
            if (thread != nullptr)
            {
                QelThreadDestruct(thread);
                ++joined;
            }
            else if (!starting)
                return;
        }
    };
    std::thread stopper(takeAndJoin);
    int started = 0;
    for (int i = 0; i < kThreads; ++i)
    {
        if (QelThreadConstruct(
                &threads[i], "RegistryRace", AppLogicMidPriority(), 0,
                [](QelThread*, void* mark) -> void*
                {
                    *static_cast<int*>(mark) = 1;
                    return mark;
                },
                &marks[i]) == nullptr)
            break;
        // A full registry refuses the thread (not listed, not started): the
        // stopper frees places as it joins.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ok = false;
        while (!(ok = AppLogicStartRegisteredThread(logic_.get(), &threads[i])) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (!ok)
        {
            QelThreadDestruct(&threads[i]);
            break;
        }
        ++started;
    }
    starting = false;
    stopper.join();
    ASSERT_EQ(kThreads, started);
    EXPECT_EQ(kThreads, joined.load());
    for (int i = 0; i < kThreads; ++i)
    {
        EXPECT_EQ(1, marks[i]) << i;
        EXPECT_EQ(&marks[i], threads[i].result) << i;
    }
}

TEST_F(AppLogicTest, DisabledDeviceKindsAreNeverBuilt)
{
    for (int flag = 1; flag <= 3; ++flag)
        ZeltoClientFeatureControlStatus[flag] = 1;
    ASSERT_TRUE(Construct());
    EXPECT_FALSE(logic_->videoCapturerManagerBuilt);
    EXPECT_FALSE(logic_->audioCapturerManagerBuilt);
    EXPECT_FALSE(logic_->audioPlaybackManagerBuilt);
    // The device lists see no manager of a disabled kind.
    EXPECT_EQ(nullptr, logic_->devices.videoCapturerManager);
    EXPECT_EQ(nullptr, logic_->devices.audioCapturerManager);
    EXPECT_EQ(nullptr, logic_->devices.audioPlaybackManager);
    AppLogicDestruct(logic_.get());
    constructed_ = false;
    std::memset(ZeltoClientFeatureControlStatus, 0, APP_LOGIC_NUM_FEATURES);
    ASSERT_TRUE(Construct());
    EXPECT_TRUE(logic_->videoCapturerManagerBuilt);
    EXPECT_EQ(&logic_->videoCapturerManager, logic_->devices.videoCapturerManager);
    EXPECT_EQ(&logic_->audioCapturerManager, logic_->devices.audioCapturerManager);
    EXPECT_EQ(&logic_->audioPlaybackManager, logic_->devices.audioPlaybackManager);
}

TEST_F(AppLogicTest, EndpointIdAndSmallOperations)
{
    ASSERT_TRUE(Construct());
    ASSERT_TRUE(Start());
    char record[129];
    std::memset(record, 'x', sizeof(record));
    EXPECT_EQ(2u, AppLogicOnGuiGetEid(logic_.get(), record, 128));
    EXPECT_EQ('x', record[0]);
    EXPECT_EQ(0u, AppLogicOnGuiGetEid(logic_.get(), record, 129));
    EXPECT_STREQ(kEndpoint, record);
    AppLogicSendZeltoClientReadyEvent(logic_.get());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED).size());
    const uint8_t flags[7] = {0, 0, 0, 0, 0, 1, 0};
    EXPECT_TRUE(AppLogicSetZeltoControlFeatures(logic_.get(), flags));
    EXPECT_TRUE(AppLogicIsZeltoPortalInterfaceDisabled(logic_.get()));
}

// ------------------------------------------------------------ queue

TEST_F(AppLogicTest, FullQueueWarnsThenDropsAndReportsMessage86)
{
    ASSERT_TRUE(Construct());
    QueueWatch watch;
    ASSERT_TRUE(Start());
    // The network manager's first report is queued and handled first.
    ASSERT_TRUE(WaitFor(
        [&] {
            return watch.Count(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER);
        }));
    ASSERT_TRUE(Idle());
    LogCapture log;
    AppLogicHoldEventThreadForTesting(true);
    uint32_t value = 7;
    // The held thread takes the first event and keeps it in hand.
    AppLogicOnGuiEvent(499, &value, sizeof(value), logic_.get());
    // Popped first, marked as in hand a moment later.
    ASSERT_TRUE(WaitFor(
        [&] { return QelQueueSize(&logic_->eventQueue) == 0 && logic_->currentCode == 499; }));
    for (int i = 0; i < 18; ++i)
        AppLogicOnGuiEvent(500, &value, sizeof(value), logic_.get());
    EXPECT_FALSE(log.Contains("queue at or near capacity"));
    AppLogicOnGuiEvent(501, &value, sizeof(value), logic_.get()); // the 19th
    EXPECT_TRUE(log.Contains("queue at or near capacity"));
    EXPECT_TRUE(log.Contains("queue had 19 items in it, capacity of 20 items"));
    EXPECT_TRUE(log.Contains("Currently processing  5, event of 499"));
    EXPECT_TRUE(log.Contains("topmost queued event had source of EVENT_SOURCE_GUI, event of 500"));
    AppLogicOnGuiEvent(502, nullptr, 0, logic_.get()); // the 20th
    EXPECT_TRUE(Messages(86).empty());

    const auto before = std::chrono::steady_clock::now();
    AppLogicOnGuiEvent(503, nullptr, 0, logic_.get());
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(28));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_TRUE(log.Contains("QelQueueTryPush() failed, queue probably full, will wait and retry"));
    EXPECT_TRUE(log.Contains("QelQueueTryPush() failed too many times!"));
    EXPECT_TRUE(log.Contains("OnEvent() returned error!"));
    ASSERT_EQ(1u, Messages(86).size());
    EXPECT_EQ(276u, Messages(86)[0].bytes.size());

    // Released one at a time, in order.
    const uint64_t handled = AppLogicGetHandledEventCountForTesting();
    ASSERT_TRUE(AppLogicStepEventThreadForTesting(2000));
    EXPECT_EQ(handled + 1, AppLogicGetHandledEventCountForTesting());
    ASSERT_TRUE(WaitFor([&] { return QelQueueSize(&logic_->eventQueue) == 19; }));
    AppLogicHoldEventThreadForTesting(false);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(handled + 21, AppLogicGetHandledEventCountForTesting());
}

TEST_F(AppLogicTest, PostingRules)
{
    ASSERT_TRUE(Construct());
    ASSERT_TRUE(Start());
    QueueWatch watch;
    // A payload with size 0 travels as NULL.
    int value = 3;
    AppLogicOnGuiEvent(700, &value, 0, logic_.get());
    // The logic's own sources may post meanwhile (a network or device
    // change): only this event is looked at.
    std::vector<Queued> posted;
    for (const Queued& q : watch.All())
        if (q.source == EVENT_SOURCE_GUI && q.code == 700)
            posted.push_back(q);
    ASSERT_EQ(1u, posted.size());
    EXPECT_FALSE(posted[0].payload);
    // A second tone while one plays is dropped and counts as posted.
    logic_->soundPlaying = true;
    AppLogicOnGuiEvent(1000, &value, sizeof(value), logic_.get());
    EXPECT_EQ(0u, watch.Count(EVENT_SOURCE_GUI, 1000));
    EXPECT_TRUE(Messages(86).empty());
    logic_->soundPlaying = false;
    // Nothing is posted while the library is not started.
    ZeltoClientForceRunningStatusForTesting(4);
    AppLogicOnGuiEvent(701, nullptr, 0, logic_.get());
    EXPECT_EQ(0u, watch.Count(EVENT_SOURCE_GUI, 701));
    ZeltoClientForceRunningStatusForTesting(3);
    // After stop, a post fails without a word.
    ASSERT_TRUE(AppLogicStop(logic_.get()));
    LogCapture log;
    EXPECT_FALSE(OnEvent(EVENT_SOURCE_GUI, 702, nullptr, 0, logic_.get()));
    EXPECT_TRUE(log.Lines().empty());
}

// Stop handles none of the queued events and frees them all, the one the
// held thread has in hand included (the leak checker sees the rest).
TEST_F(AppLogicTest, StopFreesQueuedEventsAndClosesWhatTheyCarry)
{
    ASSERT_TRUE(Construct());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Idle());
    AppLogicHoldEventThreadForTesting(true);
    for (int i = 0; i < 5; ++i)
        AppLogicOnGuiEvent(800 + i, &i, sizeof(i), logic_.get());
    const uint64_t handled = AppLogicGetHandledEventCountForTesting();
    ASSERT_TRUE(AppLogicStop(logic_.get()));
    EXPECT_EQ(handled, AppLogicGetHandledEventCountForTesting());
    EXPECT_EQ(5, AppLogicGetInEventCountForTesting()); // queued, never handled
}

// ------------------------------------------------------------ event thread

TEST_F(AppLogicTest, InternalEventsOfTheEventThread)
{
    ASSERT_TRUE(Construct());
    ASSERT_TRUE(Start());
    LogCapture log;
    // Unknown code: named "<Unknown>", then dropped.
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, 38, nullptr, 0, logic_.get()));
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("Received <Unknown>"));
    EXPECT_TRUE(log.Contains("Got an unhandled AppInternalEvent!"));

    // CPU impact: out-event 2720 from the 15 values, and the alarms.
    logic_->tileLimits[2] = 4;
    int32_t impact[15] = {2, 0, 0, 0, 1, 0, 5, 0, 0, 3, 4, 0, 8, 9, 0};
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CPU_USAGE_IMPACT, impact,
                        sizeof(impact), logic_.get()));
    ASSERT_TRUE(Idle());
    auto reports = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CPU_USAGE);
    ASSERT_EQ(1u, reports.size());
    ASSERT_EQ(40u, reports[0].bytes.size());
    int32_t report[10];
    std::memcpy(report, reports[0].bytes.data(), sizeof(report));
    const int32_t expected[10] = {2, 1, 0, 5, 0, 0, 3, 4, 8, 9};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(expected[i], report[i]) << i;
    // [1..3]: RX frame rate at level 2 ([3] set); [4]/[5] zero: no
    // resolution alarm; [6] 3 of 4 tiles: sources at level 2; [7]: TX at 1.
    EXPECT_TRUE(logic_->cpuAlarmRaised[7]);
    EXPECT_EQ(2, logic_->cpuAlarmLevel[7]);
    EXPECT_FALSE(logic_->cpuAlarmRaised[8]);
    EXPECT_EQ(2, logic_->cpuAlarmLevel[9]);
    EXPECT_EQ(1, logic_->cpuAlarmLevel[4]);
    // Action 9 clears only what is raised, and reports nothing.
    impact[14] = 9;
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CPU_USAGE_IMPACT, impact,
                        sizeof(impact), logic_.get()));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CPU_USAGE).size());
    EXPECT_FALSE(logic_->cpuAlarmRaised[4]);
    EXPECT_FALSE(logic_->cpuAlarmRaised[7]);
    EXPECT_FALSE(logic_->cpuAlarmRaised[9]);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED).size());
    EXPECT_TRUE(log.Contains("Clearing RX FPS reduction due to CPU usage alarm"));
    EXPECT_FALSE(log.Contains("Clearing RX resolution reduction due to CPU usage alarm"));

    // A delayed camera start while IDLE only warns.
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_DELAYED_START_CAMERA, nullptr, 0,
                        logic_.get()));
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(log.Contains("Delayed Starting of camera failed due to invalid paramaters"));

    // Lecture-mode mute: media command and out-event 2200 (1, 2, 1).
    int32_t mute = 1;
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS, &mute,
                        sizeof(mute), logic_.get()));
    ASSERT_TRUE(Idle());
    auto control = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL);
    ASSERT_EQ(1u, control.size());
    int32_t values[3];
    std::memcpy(values, control[0].bytes.data(), sizeof(values));
    EXPECT_EQ(1, values[0]);
    EXPECT_EQ(2, values[1]);
    EXPECT_EQ(1, values[2]);
    // The command (unmute by server) reports the server's flag.
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN).size());

    // Screen changes refresh the screen list; signed-out reasons pass on.
    ASSERT_TRUE(
        OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_SCREEN_CHANGED, nullptr, 0, logic_.get()));
    EXPECT_TRUE(AppLogicSendEventSignedOutZeltoClientThread(logic_.get(), 5));
    ASSERT_TRUE(Idle());
    {
        const uint32_t screens = QelScreenManagerGetNumberOfScreens(&logic_->screenManager);
        QelMutexLocker lock(&logic_->screenListLock);
        EXPECT_EQ(screens < 16 ? screens : 16, logic_->screenCount);
    }
    // Sign-off for reason 5 reports out-event 2304 with 3.
    auto signedOut = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    ASSERT_EQ(1u, signedOut.size());
    ZeltoClientOutEventSignedOut_ out{};
    std::memcpy(&out, signedOut[0].bytes.data(), sizeof(out));
    EXPECT_EQ(3, out.cause);
    // A GUI code outside both ranges is only logged.
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_GUI, 150000, nullptr, 0, logic_.get()));
    ASSERT_TRUE(Idle());
}

// ------------------------------------------------------------ call states

TEST_F(AppLogicTest, StateNamesAndPublicCallStates)
{
    ASSERT_TRUE(Construct());
    EXPECT_STREQ("<Unknown>", AppLogicStateName(APP_STATE_WAIT_CALLING));
    EXPECT_STREQ("<Unknown>", AppLogicStateName(11));
    const int32_t publicStates[] = {0, 1, 0, 2, 3, 3, 4, 5, 3, 5, 3};
    for (int32_t state = 0; state <= 10; ++state)
    {
        events_.Clear();
        UpdateState(logic_.get(), state);
        auto reported = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CALL_STATE);
        ASSERT_EQ(1u, reported.size());
        int32_t value = -1;
        std::memcpy(&value, reported[0].bytes.data(), sizeof(value));
        EXPECT_EQ(publicStates[state], value) << state;
    }
}

TEST_F(AppLogicTest, InviteSourceQualifiers)
{
    ASSERT_TRUE(Construct());
    LogCapture log;
    ParseInviteSource(logic_.get(), "Conf: Board room");
    EXPECT_STREQ("Board room", logic_->inviteSource);
    EXPECT_FALSE(logic_->directCall);
    ParseInviteSource(logic_.get(), "  Call:alice");
    EXPECT_STREQ("alice", logic_->inviteSource);
    EXPECT_TRUE(logic_->directCall);
    logic_->directCall = false;
    ParseInviteSource(logic_.get(), "bob");
    EXPECT_STREQ("bob", logic_->inviteSource);
    EXPECT_TRUE(logic_->directCall);
    EXPECT_TRUE(log.Contains("Invite source without qualifier. Assuming point-to-point call"));
}

// ------------------------------------------------------------ through a manager

using qelpeer::RavoManager;

// The logic registered with a test conference manager on loopback: every
// manager command reaches the call state machine as the real RAVO client
// hands it over, and each request record is closed once (the address
// sanitizer sees a second close, the leak checker a missing one).
class AppLogicManagerTest : public AppLogicTest
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        AppLogicTest::SetUp();
        watch_ = std::make_unique<QueueWatch>();
        ASSERT_TRUE(Construct());
        ASSERT_TRUE(Start());
        manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint);
        manager_->Expect(QelCsRavoGetVersion());
        address_ = "127.0.0.1:" + std::to_string(manager_->port());
        ASSERT_TRUE(RegisterWithTheManager(logic_.get(), *manager_, kManager, address_));
        ASSERT_TRUE(WaitFor([&] { return watch_->Count(EVENT_SOURCE_RAVO, 2) >= 1; }));
        ASSERT_TRUE(Idle());
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        QelTimeClearManualMonotonicTimeForTesting();
        QelTimeSetSleepsFollowManualClockForTesting(false);
        if (constructed_)
            AppLogicStop(logic_.get());
        // A set-up that failed before the manager came has none to ask.
        if (manager_)
        {
            EXPECT_EQ(manager_->Problems(), std::vector<std::string>{});
        }
        manager_.reset();
        watch_.reset();
        AppLogicTest::TearDown();
    }
    // Sends a command and waits until the logic has handled what it caused.
    void Command(const RavoManager::Builder& build)
    {
        const size_t before = watch_->All().size();
        manager_->SendCommand(build);
        EXPECT_TRUE(WaitFor([&] { return watch_->All().size() > before; }));
        EXPECT_TRUE(Idle());
    }
    static RavoManager::Builder Named(const char* name, int option = 1)
    {
        return [name, option](unsigned id, const std::string& sender)
        { return RavoManager::BuildCommand(name, id, sender, option); };
    }
    // A ring whose caller is `from`.
    static RavoManager::Builder RingFrom(const std::string& from)
    {
        return [from](unsigned id, const std::string& sender)
        {
            std::string text = RavoManager::BuildCommand("StartRing", id, sender, 1);
            const size_t at = text.find(">Room<");
            if (at != std::string::npos)
                text.replace(at + 1, 4, from);
            return text;
        };
    }
    void Force(int32_t state) { UpdateState(logic_.get(), state); }
    int32_t State() { return logic_->state.load(); }

    bool inside_ = false;
    std::string address_;
    std::unique_ptr<RavoManager> manager_;
    std::unique_ptr<QueueWatch> watch_;
};

// A join request while LEAVING is re-queued every 100 ms of the manual
// clock, 61 times; then the endpoint gives up with message 104.
TEST_F(AppLogicManagerTest, JoinWhileLeavingIsRequeuedThenGivenUp)
{
    if (!inside_)
        return;
    LogCapture log;
    Force(APP_STATE_LEAVING);
    // The 100 ms gaps between re-queues are sleeps of the event thread.
    QelTimeSetSleepsFollowManualClockForTesting(true);
    QelTimeSetManualMonotonicTimeForTesting(1000 * ravotest::kSecond);
    const auto began = std::chrono::steady_clock::now();
    manager_->SendCommand(Named("JoinConf"));
    ASSERT_TRUE(
        WaitFor([&] { return watch_->Count(EVENT_SOURCE_RAVO, APP_RAVO_EVENT_JOIN) == 1; }));
    for (int i = 0; i < 15000 && Messages(104).empty(); ++i)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(100 * 1000 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1u, Messages(104).size());
    // Well under the 6.1 s the gaps would take in real time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(62u, watch_->Count(EVENT_SOURCE_RAVO, APP_RAVO_EVENT_JOIN)); // 1 + 61 re-queues
    EXPECT_EQ(0, ravoRetriesForJoin);
    EXPECT_TRUE(
        log.Contains("We are stopping any further retries to prevent flooding the network!"));
    EXPECT_EQ(APP_STATE_LEAVING, State());
    QelTimeClearManualMonotonicTimeForTesting();
    Force(APP_STATE_IDLE);
}

// Each row: the state the logic is put in, the manager's command, the state
// it ends in and what the page, the queue or the manager sees. A row that
// starts a worker waits for the worker's own end before it looks. Every
// request record is closed exactly once (the sanitizers see the rest).
TEST_F(AppLogicManagerTest, CallStateRowsFromTheManager)
{
    if (!inside_)
        return;
    struct Row
    {
        const char* what;
        int32_t from;
        RavoManager::Builder command;
        uint32_t event;
        int32_t to;                 // once the row's work, workers included, is done
        int32_t outEvent;           // expected once (0: none)
        int32_t message;            // user message expected once (0: none)
        const char* managerSees;    // in an EndpointChanged notification (NULL: none)
        bool calling;               // the calling thread runs afterwards
        uint32_t workerEnd;         // internal event the row's worker ends with (0: none)
        std::vector<int32_t> calls; // public call states reported, in order
        int32_t endReason;          // the conference end reason left pending
    };
    const Row rows[] = {
        {"incoming ring",
         APP_STATE_IDLE,
         RingFrom("Call:alice"),
         APP_RAVO_EVENT_INVITE,
         APP_STATE_ANSWERING,
         ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL,
         0,
         nullptr,
         false,
         0,
         {1},
         105},
        {"ring while joined is busy",
         APP_STATE_JOINED,
         Named("StartRing"),
         APP_RAVO_EVENT_INVITE,
         APP_STATE_JOINED,
         0,
         0,
         "Busy",
         false,
         0,
         {},
         105},
        {"ring withdrawn",
         APP_STATE_ANSWERING,
         Named("StopRing"),
         APP_RAVO_EVENT_CANCEL,
         APP_STATE_IDLE,
         1301,
         46,
         nullptr,
         false,
         0,
         {0},
         105},
        {"outgoing call alerts",
         APP_STATE_WAIT_CALLING,
         Named("StartAlert"),
         APP_RAVO_EVENT_CALLING,
         APP_STATE_CALLING,
         ZELTO_CLIENT_OUT_EVENT_PROGRESS_800,
         0,
         nullptr,
         true,
         0,
         {2},
         105},
        {"outgoing call declined",
         APP_STATE_CALLING,
         Named("StopAlert", 1),
         APP_RAVO_EVENT_REJECT,
         APP_STATE_IDLE,
         0,
         47,
         nullptr,
         false,
         0,
         {0},
         105},
        {"outgoing call not answered",
         APP_STATE_CALLING,
         Named("StopAlert", 0),
         APP_RAVO_EVENT_REJECT,
         APP_STATE_IDLE,
         0,
         37,
         nullptr,
         false,
         0,
         {0},
         105},
        // The join thread starts (its progress names the conference); with
        // no router address it cannot join and the call ends quietly.
        {"conference join",
         APP_STATE_IDLE,
         Named("JoinConf"),
         APP_RAVO_EVENT_JOIN,
         APP_STATE_IDLE,
         ZELTO_CLIENT_OUT_EVENT_PROGRESS_900,
         0,
         nullptr,
         false,
         APP_INTERNALEVENT_JOINTHREADEND_BAD,
         {3, 0},
         105},
        {"join while joined",
         APP_STATE_JOINED,
         Named("JoinConf"),
         APP_RAVO_EVENT_JOIN,
         APP_STATE_JOINED,
         0,
         51,
         nullptr,
         false,
         0,
         {},
         105},
        // The router's disconnect ends the conference; until then the
        // reason waits.
        {"leave while joined waits for the router",
         APP_STATE_JOINED,
         Named("LeaveConf"),
         APP_RAVO_EVENT_LEAVE,
         APP_STATE_JOINED,
         0,
         0,
         nullptr,
         false,
         0,
         {},
         77},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        Force(row.from);
        logic_->callingToUser[0] = '\0';
        logic_->pendingEndReason = 105;
        logic_->directCall = false; // a conference, not a call the rows before placed
        events_.Clear();
        const size_t seen = watch_->Count(EVENT_SOURCE_RAVO, row.event);
        const size_t ended =
            row.workerEnd ? watch_->Count(EVENT_SOURCE_INTERNAL, row.workerEnd) : 0;
        const size_t documents = manager_->Count();
        const uint64_t handled = AppLogicGetHandledEventCountForTesting();
        manager_->SendCommand(row.command);
        // The observer sees the event before it is queued: wait until it
        // has been handled too.
        ASSERT_TRUE(WaitFor([&] { return watch_->Count(EVENT_SOURCE_RAVO, row.event) > seen; }));
        ASSERT_TRUE(WaitFor([&] { return AppLogicGetHandledEventCountForTesting() > handled; }));
        if (row.workerEnd != 0)
        {
            ASSERT_TRUE(WaitFor(
                [&] { return watch_->Count(EVENT_SOURCE_INTERNAL, row.workerEnd) > ended; }));
        }
        ASSERT_TRUE(Idle());
        EXPECT_EQ(row.to, State());
        EXPECT_EQ(row.calls, PublicStates());
        EXPECT_EQ(row.endReason, logic_->pendingEndReason);
        if (row.outEvent != 0)
        {
            EXPECT_EQ(1u, events_.WithCode(row.outEvent).size());
        }
        if (row.message != 0)
        {
            EXPECT_EQ(1u, Messages(row.message).size());
        }
        if (row.calling)
        {
            // The calling thread ticks until the manager ends the call;
            // the rows after this one start without it.
            EXPECT_TRUE(logic_->callingThread.running.load());
            AppLogicWaitIdleForTesting(logic_.get(), 5000);
            const size_t callingEnds =
                watch_->Count(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CALLINGTHREADEND);
            AppLogicStopWorker(logic_.get(), &logic_->callingThread);
            // Its end event, handled once the next row has forced CALLING,
            // would end that row's call before the manager's event.
            ASSERT_TRUE(WaitFor(
                [&]
                {
                    return watch_->Count(EVENT_SOURCE_INTERNAL,
                                         APP_INTERNALEVENT_CALLINGTHREADEND) > callingEnds;
                }));
            ASSERT_TRUE(Idle());
        }
        if (row.workerEnd != 0)
        {
            EXPECT_FALSE(logic_->joinThread.running);
        }
        if (row.managerSees != nullptr)
        {
            qelpeer::RavoDocument changed;
            ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                          QELCSRAVOPARSERNOTIFICATION_EndpointChanged, &changed,
                                          documents));
            EXPECT_NE(std::string::npos, changed.text.find(row.managerSees)) << changed.text;
        }
    }
    logic_->pendingEndReason = 105;
    Force(APP_STATE_IDLE);
}

// A Zcap request whose event cannot be queued (the queue is full) and one
// still queued at stop are each closed exactly once and never handled (the
// address sanitizer sees a second close, the leak checker a missing one).
TEST_F(AppLogicManagerTest, ZcapTransactionsOfDroppedEventsAreClosedOnce)
{
    if (!inside_)
        return;
    auto bindUser = [](unsigned requestId)
    {
        return [requestId](unsigned id, const std::string& sender)
        {
            return RavoManager::BuildAppMsg(
                id, sender,
                "<ZCAP20:Root xmlns:ZCAP20=\"http://schemas.zelto.invalid/ZCAP20.xsd\">"
                "<Request><RequestID>" +
                    std::to_string(requestId) +
                    "</RequestID><BindUser><Username>u</Username><Challenge>c</Challenge>"
                    "</BindUser></Request></ZCAP20:Root>");
        };
    };
    ASSERT_TRUE(Idle());
    const uint64_t handledBefore = AppLogicGetHandledEventCountForTesting();
    AppLogicHoldEventThreadForTesting(true);
    uint32_t value = 7;
    // One event in the thread's hand (a late network report may be it).
    AppLogicOnGuiEvent(499, &value, sizeof(value), logic_.get());
    ASSERT_TRUE(WaitFor([&] { return QelQueueSize(&logic_->eventQueue) <= 1; }));
    manager_->SendCommand(bindUser(41));
    ASSERT_TRUE(WaitFor([&] { return watch_->Count(EVENT_SOURCE_ZCAP, 4) == 1; }));
    while (QelQueueSize(&logic_->eventQueue) < 20)
        AppLogicOnGuiEvent(500, &value, sizeof(value), logic_.get());
    // The queue is full: the second request's event is refused after its
    // three tries, and the transaction closed where it was refused.
    const size_t refusedBefore = Messages(86).size();
    manager_->SendCommand(bindUser(42));
    ASSERT_TRUE(WaitFor([&] { return Messages(86).size() > refusedBefore; }));
    // Stop frees the queued one with its transaction.
    ASSERT_TRUE(AppLogicStop(logic_.get()));
    AppLogicHoldEventThreadForTesting(false);
    EXPECT_EQ(handledBefore, AppLogicGetHandledEventCountForTesting());
}

} // namespace

// The application media object over the virtual sound and camera layers and
// Xvfb's GLX (the renderer draws off screen).
class AppLogicMediaTest : public AppLogicTest
{
  protected:
    void SetUp() override
    {
        AppLogicTest::SetUp();
        ASSERT_TRUE(QelUiInitialize());
        uiInitialised_ = true;
        if (!XvfbForGl::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        static XvfbForGl xvfb;
        static const bool started = xvfb.Start();
        ASSERT_TRUE(started) << "no Xvfb with GLX could be started";
        QelGlVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        configBuilt_ = true;
        AppLogicSetConfiguration(&config_);
        ASSERT_TRUE(Construct());
    }
    void TearDown() override
    {
        if (constructed_)
            DestroyQelAppObj(logic_.get());
        AppLogicTest::TearDown();
        AppLogicSetConfiguration(nullptr);
        if (configBuilt_)
            AppConfigurationDestruct(&config_);
        if (uiInitialised_)
        {
            QelGlPlatformInitialize(nullptr);
            QelUiUninitialize();
        }
    }
    AppConfiguration config_;
    bool configBuilt_ = false;
    bool uiInitialised_ = false;
};

TEST_F(AppLogicMediaTest, BuildsReplacesAndDestroysTheMediaObject)
{
    AppConfigurationEnablePreferredLayout(logic_->configuration);
    signalingPort = 1023;
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    QelApp_* first = logic_->media;
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(logic_->mediaReady.load());
    EXPECT_EQ(nullptr, first->participant);
    EXPECT_EQ(-1, first->maxSendRate);
    EXPECT_EQ(-1, first->maxReceiveRate);
    EXPECT_NE(nullptr, first->audioDebugDialog);
    EXPECT_EQ(0, signalingPort);
    // Building always turns the preferred layout off.
    EXPECT_FALSE(AppConfigurationPreferredLayoutEnabled(logic_->configuration));
    // No camera (the camera choice finds none): still built, out-event 600.
    EXPECT_EQ(1u, events_.WithCode(600).size());

    // A second build destroys the first before it builds.
    signalingPort = 5060;
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    EXPECT_EQ(5060, signalingPort);
    ASSERT_NE(nullptr, logic_->media);
    EXPECT_NE(nullptr, logic_->media->audioDebugDialog);
    DestroyQelAppObj(logic_.get());
    EXPECT_EQ(nullptr, logic_->media);
    EXPECT_FALSE(logic_->mediaReady.load());
    DestroyQelAppObj(logic_.get()); // none: nothing to do
}

TEST_F(AppLogicMediaTest, StartFrameworkTellsRoomSystemsOnly)
{
    for (bool room : {false, true})
    {
        AppLogicSetRoomSystemMode(room);
        const size_t before = events_.WithCode(250006).size();
        ASSERT_TRUE(StartFramework(logic_.get()));
        EXPECT_EQ(room ? before + 1 : before, events_.WithCode(250006).size());
    }
    AppLogicSetRoomSystemMode(false);
}

// Takes blocks from malloc until `left` reaches 0, then refuses; counts what
// is still held.
struct BudgetAllocator
{
    QelAllocator base{};
    long left = -1; // -1: never refuses
    long blocks = 0;

    BudgetAllocator()
    {
        base.allocate = [](QelAllocator* a, size_t size) -> void*
        {
            auto* self = static_cast<BudgetAllocator*>(a->userData);
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->left == 0)
                return nullptr;
            if (self->left > 0)
                --self->left;
            ++self->blocks;
            return malloc(size);
        };
        base.deallocate = [](QelAllocator* a, void* block, size_t)
        {
            auto* self = static_cast<BudgetAllocator*>(a->userData);
            std::lock_guard<std::mutex> lock(self->mutex);
            --self->blocks;
            free(block);
        };
        base.maxSize = SIZE_MAX;
        base.userData = this;
    }
    long Held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks;
    }
    void Refuse(long after)
    {
        std::lock_guard<std::mutex> lock(mutex);
        left = after;
    }
    std::mutex mutex;
};

// An allocator that refuses after n blocks fails each build step in turn:
// the layout, record, monitor and capturer failures give message 33, the
// renderer's 42; every failure leaves no media object and gives back every
// block it took.
TEST_F(AppLogicMediaTest, EveryRefusedAllocationFailsTheBuildCleanly)
{
    BudgetAllocator counting;
    QelAllocator* original = logic_->allocator;
    logic_->allocator = &counting.base;
    bool built = false;
    for (long n = 0; n < 400 && !built; ++n)
    {
        counting.Refuse(n);
        const size_t before33 = Messages(33).size();
        const size_t before42 = Messages(42).size();
        built = CreateQelAppObj(logic_.get());
        counting.Refuse(-1);
        if (built)
            break;
        SCOPED_TRACE(n);
        EXPECT_EQ(nullptr, logic_->media);
        EXPECT_FALSE(logic_->mediaReady.load());
        EXPECT_EQ(1u, Messages(33).size() - before33 + Messages(42).size() - before42);
        EXPECT_EQ(0, counting.Held());
    }
    EXPECT_TRUE(built);
    EXPECT_GE(Messages(33).size(), 1u);
    EXPECT_GE(Messages(42).size(), 1u);
    DestroyQelAppObj(logic_.get());
    EXPECT_EQ(0, counting.Held());
    logic_->allocator = original;
}

// The seven DSCP values in their order, only with a media object and only
// when one of them is set.
TEST_F(AppLogicMediaTest, IpPrecedenceFillsTheSevenValuesInOrder)
{
    QelAppParticipantPrecedence p{};
    EXPECT_FALSE(LogicGetIpPrecedence(logic_.get(), &p));
    ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    EXPECT_FALSE(LogicGetIpPrecedence(logic_.get(), nullptr));
    EXPECT_FALSE(LogicGetIpPrecedence(logic_.get(), &p));
    AppConfiguration* c = logic_->configuration;
    AppConfigurationSetAudioIpPrecedence(c, 46);
    AppConfigurationSetVideoIpPrecedence(c, 34);
    AppConfigurationSetApplicationIpPrecedence(c, 10);
    AppConfigurationSetMessageIpPrecedence(c, 12);
    AppConfigurationSetTextIpPrecedence(c, 14);
    AppConfigurationSetOamIpPrecedence(c, 16);
    AppConfigurationSetSignalingIpPrecedence(c, 24);
    ASSERT_TRUE(LogicGetIpPrecedence(logic_.get(), &p));
    const std::vector<uint32_t> got = {p.audio,    p.video, p.application,
                                       p.message,  p.text,  p.operationsAndMaintenance,
                                       p.signaling};
    EXPECT_EQ((std::vector<uint32_t>{46, 34, 10, 12, 14, 16, 24}), got);
}

// ------------------------------------------------------------ sign-in and sign-out

// A sign-in record naming the manager at `address`:`port`.
ZeltoClientInEventSignIn_ SignInRecord(const std::string& address, const std::string& port)
{
    ZeltoClientInEventSignIn_ r{};
    std::snprintf(r.serverAddress, sizeof(r.serverAddress), "%s", address.c_str());
    std::snprintf(r.serverPort, sizeof(r.serverPort), "%s", port.c_str());
    std::snprintf(r.userName, sizeof(r.userName), "alice");
    std::snprintf(r.portalAccessKey, sizeof(r.portalAccessKey), "pak-secret");
    std::snprintf(r.vmIdentity, sizeof(r.vmIdentity), "%s", kManager);
    std::snprintf(r.portalVersion, sizeof(r.portalVersion), "3.1.0");
    std::snprintf(r.passphrase, sizeof(r.passphrase), "passphrase-xyz");
    std::snprintf(r.externalAccessToken, sizeof(r.externalAccessToken), "token-xyz");
    r.showDialpad = 1;
    return r;
}

class AppLogicSignInTest : public AppLogicTest
{
  protected:
    void SetUp() override
    {
        AppLogicTest::SetUp();
        ASSERT_TRUE(Construct());
        ASSERT_TRUE(Start());
    }
    // Posts and waits until the event was handled (an empty queue alone may
    // mean the event thread holds it).
    void SignIn(const ZeltoClientInEventSignIn_& r)
    {
        const uint64_t before = AppLogicGetHandledEventCountForTesting();
        ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_USER_SIGNED_IN, &r, sizeof(r),
                            logic_.get()));
        ASSERT_TRUE(WaitFor([&] { return AppLogicGetHandledEventCountForTesting() > before; }));
        ASSERT_TRUE(Idle());
    }
    void SignOff(int32_t reason)
    {
        const uint64_t before = AppLogicGetHandledEventCountForTesting();
        ASSERT_TRUE(AppLogicSendEventSignedOutZeltoClientThread(logic_.get(), reason));
        ASSERT_TRUE(WaitFor([&] { return AppLogicGetHandledEventCountForTesting() > before; }));
        ASSERT_TRUE(Idle());
    }
    AppConfiguration* Config() { return logic_->configuration; }
};

// The endpoint signs in with manager data (no portal), registers with the
// test manager on loopback, and a sign-off stops it and empties the stored
// keys.
TEST_F(AppLogicSignInTest, SignsInWithTheManagerOnLoopbackAndSignsOff)
{
    if (!qeltest::InNetworkNamespace())
        return;
    RavoManager manager("127.0.0.1", kManager, kEndpoint);
    manager.Expect(QelCsRavoGetVersion());
    LogCapture log;
    const ZeltoClientInEventSignIn_ record =
        SignInRecord("127.0.0.1", std::to_string(manager.port()));
    SignIn(record);
    qelpeer::RavoDocument join;
    ASSERT_TRUE(manager.WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                QELCSRAVOPARSERNOTIFICATION_Join, &join));
    bool registered = false;
    for (int i = 0; i < 20 && !registered; ++i)
    {
        manager.SendCommand(ravotest::StartUpdates);
        registered = WaitFor([&] { return AppRavoClientIsRegistered(logic_->ravoClient); }, 0.5);
    }
    ASSERT_TRUE(registered);
    EXPECT_EQ(1, logic_->connectionPath);

    auto signIn = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGN_IN);
    ASSERT_EQ(1u, signIn.size());
    ZeltoClientOutEventSignIn_ out{};
    ASSERT_EQ(sizeof(out), signIn[0].bytes.size());
    std::memcpy(&out, signIn[0].bytes.data(), sizeof(out));
    EXPECT_EQ(3, out.signinType);
    EXPECT_EQ(0, out.guestLogin);
    EXPECT_EQ(1, out.showDialpad);
    EXPECT_EQ("alice", AppConfigurationGetUserID(Config()));
    EXPECT_STREQ("pak-secret", AppConfigurationGetPassword(Config()));
    EXPECT_EQ(kManager, AppConfigurationGetZeltoManagerId(Config()));

    // The same again only logs.
    SignIn(record);
    EXPECT_TRUE(log.Contains("Signin received. No reconnection required"));
    EXPECT_TRUE(AppRavoClientIsRegistered(logic_->ravoClient));
    // Credentials never reach the log.
    EXPECT_FALSE(log.Contains("passphrase-xyz"));
    EXPECT_FALSE(log.Contains("token-xyz"));
    EXPECT_TRUE(log.Contains("Passphrase received is <set>"));

    SignOff(1);
    auto signedOut = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    ASSERT_EQ(1u, signedOut.size());
    ZeltoClientOutEventSignedOut_ reason{};
    std::memcpy(&reason, signedOut[0].bytes.data(), sizeof(reason));
    EXPECT_EQ(1, reason.cause);
    EXPECT_EQ("", AppConfigurationGetServerAddress(Config()));
    EXPECT_EQ("", AppConfigurationGetUserID(Config()));
    EXPECT_STREQ("", AppConfigurationGetPassword(Config()));
    EXPECT_STREQ("", AppConfigurationGetPassphrase(Config()));
    EXPECT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(logic_->ravoClient); }));
}

// Reasons map onto out-event 2304; 0 and 2 report nothing.
TEST_F(AppLogicSignInTest, SignOffReasonsMapOntoTheSignedOutEvent)
{
    const struct
    {
        int32_t reason;
        int32_t reported; // -1: no event
    } cases[] = {{0, -1}, {1, 1}, {2, -1}, {3, 4}, {4, 2}, {5, 3}, {6, 5}};
    for (const auto& c : cases)
    {
        events_.Clear();
        SignOff(c.reason);
        auto out = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
        if (c.reported < 0)
        {
            EXPECT_TRUE(out.empty()) << c.reason;
            continue;
        }
        ASSERT_EQ(1u, out.size()) << c.reason;
        ZeltoClientOutEventSignedOut_ record{};
        std::memcpy(&record, out[0].bytes.data(), sizeof(record));
        EXPECT_EQ(c.reported, record.cause) << c.reason;
    }
}

// A guest sign-in stores nothing but becomes the current values; a portal
// address without "services/" is corrected.
TEST_F(AppLogicSignInTest, GuestSignInStoresNothingAndPortalAddressIsCorrected)
{
    LogCapture log;
    ZeltoClientInEventSignIn_ guest = SignInRecord("", "");
    guest.guestLogin = 1;
    std::snprintf(guest.portalAddress, sizeof(guest.portalAddress), "https://guest.example");
    SignIn(guest);
    EXPECT_EQ("", AppConfigurationGetUserID(Config()));
    EXPECT_EQ("", AppConfigurationGetPortalAddress(Config()));
    char user[190];
    EXPECT_STREQ("alice", AppLogicCurrentUser(logic_.get(), user, sizeof(user)));

    ZeltoClientInEventSignIn_ member = SignInRecord("", "");
    std::snprintf(member.portalAddress, sizeof(member.portalAddress), "https://portal.example");
    SignIn(member);
    EXPECT_EQ("https://portal.example/services/", AppConfigurationGetPortalAddress(Config()));
    EXPECT_TRUE(log.Contains("Incomplete portal address https://portal.example received in "
                             "internal Sign-in is corrected to https://portal.example/services/"));
    EXPECT_TRUE(log.Contains("No server address for sign-in. Will sign out"));
    // Without a server address no out-event 300.
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGN_IN).empty());
}

// From a reset the paths run 1, 2, 3, 1, 2 and the fifth failure signs off
// with reason 6 (2304 with 5); four failures then a reset do not.
TEST_F(AppLogicSignInTest, ConnectionFailuresWalkThePathsAndGiveUpAtTheFifth)
{
    AppConfigurationSetServerAddress(Config(), "127.0.0.1");
    AppConfigurationSetServerPort(Config(), "1");
    AppConfigurationSetZeltoManagerId(Config(), kManager);
    LogicResetRavo(logic_.get());
    std::vector<int32_t> paths{logic_->connectionPath};
    for (int i = 0; i < 4; ++i)
    {
        LogicRavoConnectionFailed(logic_.get());
        paths.push_back(logic_->connectionPath);
    }
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 1, 2}), paths);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).empty());
    LogicRavoConnectionFailed(logic_.get());
    EXPECT_EQ(0, logic_->connectionFailures);
    ASSERT_TRUE(
        WaitFor([&] { return !events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).empty(); }));
    auto out = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    ASSERT_EQ(1u, out.size());
    ZeltoClientOutEventSignedOut_ record{};
    std::memcpy(&record, out[0].bytes.data(), sizeof(record));
    EXPECT_EQ(5, record.cause);
}

// The older "identity@host" form is split, and no stored port means 17992.
TEST_F(AppLogicSignInTest, RestartSplitsTheOlderAddressForm)
{
    LogCapture log;
    AppConfigurationSetServerAddress(Config(), "vm-7@127.0.0.1");
    AppConfigurationSetServerPort(Config(), "");
    AppConfigurationSetZeltoManagerId(Config(), "");
    EXPECT_TRUE(LogicResetRavo(logic_.get()));
    EXPECT_EQ("127.0.0.1", AppConfigurationGetServerAddress(Config()));
    EXPECT_EQ("vm-7", AppConfigurationGetZeltoManagerId(Config()));
    EXPECT_TRUE(WaitFor(
        [&]
        { return log.Contains("Connecting to ZeltoManager 127.0.0.1:17992 with ZM ID vm-7"); }));
    AppRavoClientStop(logic_->ravoClient);
}

// Proxy entries: a ZeltoProxy without port uses 443; only a leading scheme
// counts as one.
TEST_F(AppLogicSignInTest, CurrentProxyAddressAndPort)
{
    const struct
    {
        bool zelto;
        const char* entry;
        const char* address;
        const char* port;
    } cases[] = {
        {true, "zp.example", "zp.example", "443"},
        {true, "zp.example:8443", "zp.example", "8443"},
        {false, "myhttps.example.net:8443", "myhttps.example.net", "8443"},
        {false, "https://rp.example:444", "https://rp.example", "444"},
        {false, "HTTP://rp.example", "HTTP://rp.example", "443"},
    };
    for (const auto& c : cases)
    {
        AppConfigurationClearZeltoProxies(Config());
        AppConfigurationClearReverseProxies(Config());
        if (c.zelto)
            AppConfigurationAddZeltoProxy(Config(), c.entry);
        else
            AppConfigurationAddReverseProxy(Config(), c.entry);
        char zpa[128], zpp[8], rpa[128], rpp[8];
        int32_t type = -1;
        GetCurrentZeltoManagerProxyAddress(logic_.get(), zpa, zpp, rpa, rpp, &type);
        EXPECT_EQ(c.zelto ? 1 : 2, type) << c.entry;
        EXPECT_STREQ(c.address, c.zelto ? zpa : rpa) << c.entry;
        EXPECT_STREQ(c.port, c.zelto ? zpp : rpp) << c.entry;
    }
    EXPECT_EQ(30, GetDestinationIPFamily(QelMallocAllocatorGet(), "ravu:[::1]:5000;transport=tcp"));
    EXPECT_EQ(30, GetDestinationIPFamily(QelMallocAllocatorGet(), "ravu:fd00::5"));
    EXPECT_EQ(2, GetDestinationIPFamily(QelMallocAllocatorGet(), "ravu:10.0.0.1"));
    EXPECT_EQ(2, GetDestinationIPFamily(QelMallocAllocatorGet(), "ravu:host.example"));

    // A guest record names its own proxies: the first one, with eight as
    // with fewer.
    for (int32_t count : {1, 8})
    {
        ZeltoClientInEventSignIn_ guest = SignInRecord("", "");
        guest.guestLogin = 1;
        guest.proxyType = 1;
        guest.numberProxies = count;
        for (int32_t i = 0; i < count; ++i)
        {
            std::snprintf(guest.zeltoProxyAddress[i], sizeof(guest.zeltoProxyAddress[i]),
                          "zp%d.example", i);
            std::snprintf(guest.zeltoProxyPort[i], sizeof(guest.zeltoProxyPort[i]), "90%d", i % 10);
        }
        SignIn(guest);
        char zpa[128], zpp[8], rpa[128], rpp[8];
        int32_t type = -1;
        GetCurrentZeltoManagerProxyAddress(logic_.get(), zpa, zpp, rpa, rpp, &type);
        EXPECT_EQ(1, type) << count;
        EXPECT_STREQ("zp0.example", zpa) << count;
        EXPECT_STREQ("900", zpp) << count;
    }
}

// Auto login resets the manager connection; an older portal version sends no
// login-started event, a current one does; switched off it reports the
// missing credential with cause 2.
TEST_F(AppLogicSignInTest, AutoLoginReportsLoginStartedOnlyForCurrentPortals)
{
    AppConfigurationSetServerAddress(Config(), "127.0.0.1");
    AppConfigurationSetServerPort(Config(), "1");
    AppConfigurationSetZeltoManagerId(Config(), kManager);
    AppConfigurationSetPortalAddress(Config(), "https://portal.example/services/");
    AppConfigurationSetUserID(Config(), "alice");
    AppConfigurationSetPassword(Config(), "pak");
    const struct
    {
        const char* version;
        size_t started;
    } cases[] = {{"2.2.1", 0}, {"3.1.0", 1}};
    for (const auto& c : cases)
    {
        events_.Clear();
        AppConfigurationSetPortalVersion(Config(), c.version);
        AppLogicInitiateAutoLogin(logic_.get());
        EXPECT_EQ(1, logic_->connectionPath) << c.version;
        EXPECT_EQ(c.started, events_.WithCode(202001).size()) << c.version;
    }
    events_.Clear();
    AppConfigurationDisableAutoLogIn(Config());
    AppLogicInitiateAutoLogin(logic_.get());
    auto none = events_.WithCode(202002);
    ASSERT_EQ(1u, none.size());
    int32_t cause = -1;
    std::memcpy(&cause, none[0].bytes.data(), sizeof(cause));
    EXPECT_EQ(2, cause);
    AppRavoClientStop(logic_->ravoClient);
}

// The proxy lists of a sign-in: at most eight entries, at most the count the
// record names, up to the first empty address; other kinds store none.
TEST_F(AppLogicSignInTest, ProxyListsFollowTheRecordsCountUpToTheFirstGap)
{
    const struct
    {
        int32_t type;
        int32_t count;
        int gap; // the first empty entry, -1 for none
        uint32_t zelto, reverse;
        const char* logged;
    } cases[] = {
        {1, 10, -1, 8, 0, nullptr},
        {1, 3, -1, 3, 0, nullptr},
        {1, 8, 2, 2, 0, nullptr},
        {2, 5, -1, 0, 5, nullptr},
        {0, 4, -1, 0, 0, "No proxy information in sign-in message."},
        {7, 4, -1, 0, 0, "Unknown proxy type in sign-in message = 7"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.count));
        LogCapture log;
        ZeltoClientInEventSignIn_ r{};
        r.proxyType = c.type;
        r.numberProxies = c.count;
        for (int i = 0; i < 8; ++i)
        {
            if (i == c.gap)
                continue;
            std::snprintf(r.zeltoProxyAddress[i], sizeof(r.zeltoProxyAddress[i]), "zp%d", i);
            std::snprintf(r.zeltoProxyPort[i], sizeof(r.zeltoProxyPort[i]), "90%d", i);
            std::snprintf(r.reverseProxyAddress[i], sizeof(r.reverseProxyAddress[i]), "rp%d", i);
            std::snprintf(r.reverseProxyPort[i], sizeof(r.reverseProxyPort[i]), "80%d", i);
        }
        UpdateProxyList(logic_.get(), &r);
        EXPECT_EQ(c.zelto, AppConfigurationGetNumOfZeltoProxies(Config()));
        EXPECT_EQ(c.reverse, AppConfigurationGetNumOfReverseProxies(Config()));
        if (c.zelto)
        {
            EXPECT_EQ("zp1:901", AppConfigurationGetZeltoProxyAt(Config(), 1));
        }
        if (c.reverse)
        {
            EXPECT_EQ("rp4:804", AppConfigurationGetReverseProxyAt(Config(), 4));
        }
        if (c.logged)
        {
            EXPECT_TRUE(log.Contains(c.logged));
        }
    }
}

// Back to the signed-in user after a guest conference: with the stored
// portal, user and password the endpoint is linked again; without them it
// stays signed out. Either way the manager client stops.
TEST_F(AppLogicSignInTest, ReconnectAfterAGuestNeedsTheStoredCredentials)
{
    LogCapture log;
    EXPECT_FALSE(LogicReconnectSignedInUser(logic_.get()));
    EXPECT_TRUE(log.Contains("No user signedin information after guest disconnected - will "
                             "remain in logedout state"));
    EXPECT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(logic_->ravoClient); }));
    AppConfigurationSetPortalAddress(Config(), "http://127.0.0.1:9/services/");
    AppConfigurationSetUserID(Config(), "alice");
    AppConfigurationSetPassword(Config(), "pak");
    EXPECT_TRUE(LogicReconnectSignedInUser(logic_.get()));
    EXPECT_TRUE(
        log.Contains("Initiating request for link end point after Guest user is disconnected"));
    ASSERT_TRUE(Idle());
}

// ------------------------------------------------------------ manager paths for real

class AppLogicManagerPathTest : public AppLogicSignInTest
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        AppLogicSignInTest::SetUp();
        folder_ = dir_.Path() + "/paths";
        qeltest::Run("mkdir -p " + folder_);
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        AppRavoClientStop(logic_->ravoClient);
        WaitFor([&] { return AppRavoClientIsIdle(logic_->ravoClient); });
        AppLogicSignInTest::TearDown();
    }
    // The stored manager data of a signed-in user, without a new start.
    void StoreManager(const std::string& host, int port, bool secured)
    {
        AppConfigurationSetServerAddress(Config(), host.c_str());
        AppConfigurationSetServerPort(Config(), std::to_string(port).c_str());
        AppConfigurationSetZeltoManagerId(Config(), kManager);
        AppConfigurationSetRavoSecured(Config(), secured ? 1 : 0);
    }
    // Starts the manager client on `path` and waits for the manager's Join
    // and the registration.
    ::testing::AssertionResult RegisterOn(RavoManager& manager, int32_t path)
    {
        logic_->connectionPath = path;
        if (!LogicRestartRavo(logic_.get()))
            return ::testing::AssertionFailure() << "the restart failed";
        qelpeer::RavoDocument join;
        if (!manager.WaitFor(QELCSRAVOPARSERCONTENT_Notification, QELCSRAVOPARSERNOTIFICATION_Join,
                             &join, 0, 10))
            return ::testing::AssertionFailure() << "no Join reached the manager";
        for (int i = 0; i < 20; ++i)
        {
            manager.SendCommand(ravotest::StartUpdates);
            if (WaitFor([&] { return AppRavoClientIsRegistered(logic_->ravoClient); }, 0.5))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "never registered";
    }
    void Restore()
    {
        AppRavoClientStop(logic_->ravoClient);
        WaitFor([&] { return AppRavoClientIsIdle(logic_->ravoClient); });
    }

    bool inside_ = false;
    std::string folder_;
};

// A secured manager is reached over TLS on path 1, checked against the
// exported trust list by the host name it was stored under; the same
// manager stored under its address, which its certificate does not name,
// is refused in the handshake and hears nothing.
TEST_F(AppLogicManagerPathTest, SecuredManagerOverTlsIsCheckedByItsHostName)
{
    if (!inside_)
        return;
    qeltest::Run("cd " + folder_ +
                 " && gen() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                 "-nodes -days 1 \"$@\" 2>/dev/null; }"
                 " && gen -keyout ca.key -out ca.pem -subj '/CN=Test CA'"
                 " && gen -keyout manager.key -out manager.pem -subj /CN=manager"
                 " -addext subjectAltName=DNS:localhost -CA ca.pem -CAkey ca.key"
                 " && mkdir -p store && cp ca.pem store/ca-certificates.crt");
    const std::string before = AppCertificateStoreGetPath_();
    ASSERT_TRUE(AppCertificateStoreSetPathToCertificateFile_((folder_ + "/store").c_str(), ""));
    AppConfigurationSetverifyCertPortalAcct(Config(), "alice");
    const struct
    {
        const char* host;
        bool registers;
    } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host);
        RavoManager manager("127.0.0.1", kManager, kEndpoint, folder_ + "/manager.pem",
                            folder_ + "/manager.key");
        manager.Expect(QelCsRavoGetVersion());
        StoreManager(c.host, manager.port(), true);
        LogCapture tls;
        // The handshake itself checks the name, before any RAVO goes out.
        if (c.registers)
        {
            EXPECT_TRUE(RegisterOn(manager, 1));
            EXPECT_EQ(1, AppRavoClientGetConnectionPath(logic_->ravoClient));
        }
        else
        {
            logic_->connectionPath = 1;
            ASSERT_TRUE(LogicRestartRavo(logic_.get()));
            EXPECT_TRUE(WaitFor(
                [&]
                {
                    return tls.Contains("failed because destination host name (127.0.0.1) did "
                                        "not verify against server's certificate");
                },
                10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(0u, manager.Count());
            EXPECT_FALSE(AppRavoClientIsRegistered(logic_->ravoClient));
        }
        Restore();
    }
    const std::string folder = before.substr(0, before.rfind('/'));
    AppCertificateStoreSetPathToCertificateFile_(folder.c_str(), "");
}

// Path 2 with a stored ZeltoProxy reaches the manager through the relay;
// with the portal's TLS tunnelling feature the relay is reached over TLS
// (stunnel in front of it).
TEST_F(AppLogicManagerPathTest, ZeltoProxyPathReachesTheManagerThroughTheRelay)
{
    if (!inside_)
        return;
    qeltest::Run("cd " + folder_ +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-keyout relay.key -out relay.pem -days 1 -subj /CN=relay 2>/dev/null");
    qelpeer::ZeltoProxyRelay relay;
    qeltest::TlsFront front(folder_, relay.Port(), folder_ + "/relay.pem", folder_ + "/relay.key");
    ASSERT_TRUE(front.ok());
    for (bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        RavoManager manager("127.0.0.1", kManager, kEndpoint);
        manager.Expect(QelCsRavoGetVersion());
        StoreManager("127.0.0.1", manager.port(), false);
        AppConfigurationClearZeltoProxies(Config());
        const std::string entry = "127.0.0.1:" + std::to_string(tls ? front.port() : relay.Port());
        AppConfigurationAddZeltoProxy(Config(), entry.c_str());
        AppLogicSetPortalFeatureForTesting(logic_.get(), APP_LOGIC_FEATURE_TLS_TUNNELING, tls);
        LogCapture log;
        const size_t sessions = relay.SessionCount();
        EXPECT_TRUE(RegisterOn(manager, 2));
        EXPECT_EQ(2, AppRavoClientGetConnectionPath(logic_->ravoClient));
        EXPECT_GT(relay.SessionCount(), sessions);
        EXPECT_TRUE(log.Contains("May use ZeltoProxy to connect to VM: 127.0.0.1"));
        EXPECT_TRUE(log.Contains(tls ? "... Tls debug: Tls is enabled..."
                                     : "... Tls debug: Tls is disabled..."));
        Restore();
    }
}

// Path 1 with a manually configured web proxy (squid) goes through it:
// squid's access log and a capture on loopback both show the CONNECT to
// the manager's port.
TEST_F(AppLogicManagerPathTest, WebProxyPathConnectsThroughSquid)
{
    if (!inside_)
        return;
    // Squid drops to its own user: a folder of its own that it may enter.
    client_test::TempDir squidDir;
    qeltest::Squid squid(squidDir.Path());
    ASSERT_TRUE(squid.ok());
    RavoManager manager("127.0.0.1", kManager, kEndpoint);
    manager.Expect(QelCsRavoGetVersion());
    StoreManager("127.0.0.1", manager.port(), false);
    AppConfigurationSetProxySettings(Config(),
                                     APP_PROXY_SETTINGS_MANUAL | APP_PROXY_SETTINGS_MANUAL_PROXY);
    AppConfigurationSetWebProxyAddress(Config(), "127.0.0.1");
    AppConfigurationSetWebProxyPort(Config(), std::to_string(squid.port()).c_str());

    const std::string capture = folder_ + "/manager.pcapng";
    pid_t tshark = qeltest::Spawn({"sh", "-c",
                                   "exec tshark -i lo -f 'port " + std::to_string(squid.port()) +
                                       "' -w " + capture + " >" + folder_ + "/tshark.out 2>&1"});
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return qeltest::Shell("cat " + folder_ + "/tshark.out").find("Capturing on") !=
                   std::string::npos;
        },
        60));
    ASSERT_TRUE(qeltest::WaitUntilCaptureIsLive(capture, squid.port()));
    LogCapture log;
    EXPECT_TRUE(RegisterOn(manager, 1));
    EXPECT_EQ(3, AppRavoClientGetConnectionPath(logic_->ravoClient));
    EXPECT_TRUE(log.Contains("Webproxy configuration is to follow manually configured setting"));
    Restore();
    const std::string tunnel = "127.0.0.1:" + std::to_string(manager.port());
    EXPECT_TRUE(WaitFor(
        [&] { return squid.AccessLog().find("CONNECT " + tunnel) != std::string::npos; }, 10))
        << squid.AccessLog();
    const std::string connects = "tshark -r " + capture +
                                 " -Y 'http.request.method == \"CONNECT\"' -T fields -e "
                                 "http.request.uri 2>/dev/null";
    WaitFor([&] { return qeltest::Shell(connects).find(tunnel) != std::string::npos; }, 20);
    kill(tshark, SIGINT);
    waitpid(tshark, nullptr, 0);
    EXPECT_NE(std::string::npos, qeltest::Shell(connects).find(tunnel)) << qeltest::Shell(connects);
}

// The manager path with a media object (Xvfb's GLX) and the loopback
// conference router, for the rows that need a participant: the manager's
// join names the router and the join thread joins it for real.
constexpr const char* kRouterUri = "ravu:conf-1@127.0.0.1:5070;transport=TCP";

class AppLogicManagerMediaTest : public AppLogicManagerTest
{
  protected:
    void SetUp() override
    {
        if (!XvfbForGl::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        if (std::getenv("QEL_TEST_IN_NETNS"))
        {
            ASSERT_TRUE(QelUiInitialize());
            uiInitialised_ = true;
            static XvfbForGl xvfb;
            static const bool started = xvfb.Start();
            ASSERT_TRUE(started) << "no Xvfb with GLX could be started";
            QelGlVirtualReset();
            // The join reads it (the far-end camera control's settings).
            ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
            configBuilt_ = true;
            AppLogicSetConfiguration(&config_);
        }
        AppLogicManagerTest::SetUp();
        if (!inside_ || HasFatalFailure())
            return;
        std::strcpy(logic_->displayName, "Tester");
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(nullptr, router_);
        ASSERT_TRUE(CreateQelAppObj(logic_.get()));
    }
    void TearDown() override
    {
        if (inside_)
        {
            if (constructed_)
                AppLogicStop(logic_.get());
            DestroyQelAppObj(logic_.get());
            if (router_)
                RouterPeerDestroy(router_);
        }
        AppLogicManagerTest::TearDown();
        AppLogicSetConfiguration(nullptr);
        if (configBuilt_)
            AppConfigurationDestruct(&config_);
        if (uiInitialised_)
        {
            QelGlPlatformInitialize(nullptr);
            QelUiUninitialize();
        }
    }
    // The manager's join naming the loopback router.
    static RavoManager::Builder JoinRouter()
    {
        return [](unsigned id, const std::string& sender)
        {
            QelAllocator* a = QelMallocAllocatorGet();
            QelString from, conference, name, router, address, out;
            QelStringConstructCStr(&from, sender.c_str(), a);
            QelStringConstructCStr(&conference, "conf-1", a);
            QelStringConstructCStr(&name, "Room", a);
            QelStringConstructCStr(&router, "router-1", a);
            QelStringConstructCStr(&address, kRouterUri, a);
            std::string text;
            if (QelCsRavoJoinConfCommandConstruct(&out, id, &from, &conference, &name, false,
                                                  &router, &address, nullptr, nullptr))
            {
                text = QelStringGetCStr(&out);
                QelStringDestruct(&out);
            }
            for (QelString* s : {&from, &conference, &name, &router, &address})
                QelStringDestruct(s);
            return text;
        };
    }
    bool Joined()
    {
        return WaitFor([&] { return State() == APP_STATE_JOINED; }, 30) && Idle();
    }
    bool Ended()
    {
        return WaitFor(
                   [&]
                   {
                       return State() == APP_STATE_IDLE && !logic_->joinThread.running &&
                              !logic_->leaveThread.running && !logic_->cleanupThread.running;
                   },
                   30) &&
               Idle();
    }

    AppConfiguration config_;
    bool configBuilt_ = false;
    bool uiInitialised_ = false;
    RouterPeer* router_ = nullptr;
};

// A join the router accepts at once is told with 1200. Then the router
// refuses the direct attempt; with a ZeltoProxy at hand the join is retried
// through it (RETRY, CLEANUP_RETRY, JOINING with 1000) and the router
// accepts: JOINED, told with 1204 in place of 1200.
TEST_F(AppLogicManagerMediaTest, JoinGoodAfterARetryReports1204)
{
    if (!inside_)
        return;
    qelpeer::ZeltoProxyRelay relay;
    const std::string relayPort = std::to_string(relay.Port());
    // The logic's own configuration (the manager fixture's).
    ASSERT_TRUE(
        AppConfigurationAddZeltoProxy(logic_->configuration, ("127.0.0.1:" + relayPort).c_str()));
    manager_->SendCommand(JoinRouter());
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    EXPECT_FALSE(logic_->joinRetry);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    EXPECT_EQ(0u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE_SILENT).size());
    EXPECT_EQ((std::vector<int32_t>{3, 4}), PublicStates());
    ASSERT_TRUE(RouterPeerEndCall(router_));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(1u, Messages(80).size());

    RouterPeerSetAnswer(router_, ROUTER_REFUSE, 1);
    // The refusal is queued before the retry's cleanup starts: from then on
    // the router accepts.
    watch_->OnEvent(
        [this](uint32_t source, uint32_t code)
        {
            if (source == EVENT_SOURCE_INTERNAL && code == APP_INTERNALEVENT_JOINTHREADEND_RETRY)
                RouterPeerSetAnswer(router_, ROUTER_ACCEPT, 0);
        });
    LogCapture log;
    events_.Clear();
    const size_t good = watch_->Count(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_JOINTHREADEND_GOOD);
    manager_->SendCommand(JoinRouter());
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    watch_->OnEvent(nullptr);
    EXPECT_EQ(1u, watch_->Count(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_JOINTHREADEND_RETRY));
    EXPECT_EQ(good + 1, watch_->Count(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_JOINTHREADEND_GOOD));
    EXPECT_TRUE(log.Contains(("Using ZeltoProxy at 127.0.0.1:" + relayPort).c_str()));
    EXPECT_TRUE(logic_->joinRetry);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000).size());
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE_SILENT).size());
    EXPECT_EQ(0u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    EXPECT_EQ((std::vector<int32_t>{3, 3, 3, 4}), PublicStates());
    EXPECT_EQ(1u, RouterPeerMembers(router_).size());
    // The router lives in this process: the calls it keeps hold addresses
    // of the proxied transports, so it goes before the stop's cleanup
    // deletes them.
    RouterPeerDestroy(router_);
    router_ = nullptr;
}

// A sign-in naming another manager while joined leaves the conference
// first; the manager connection starts over, toward the new manager, only
// once the conference is cleared.
TEST_F(AppLogicManagerMediaTest, ManagerChangeInAConferenceLeavesThenReconnectsAtTheClear)
{
    if (!inside_)
        return;
    manager_->SendCommand(JoinRouter());
    ASSERT_TRUE(Joined()) << RouterPeerEvents(router_);
    RavoManager next("127.0.0.1", "manager-2", kEndpoint);
    next.Expect(QelCsRavoGetVersion(), 0);
    LogCapture log;
    ZeltoClientInEventSignIn_ r = SignInRecord("127.0.0.1", std::to_string(next.port()));
    std::snprintf(r.vmIdentity, sizeof(r.vmIdentity), "manager-2");
    ASSERT_TRUE(OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_USER_SIGNED_IN, &r, sizeof(r),
                        logic_.get()));
    ASSERT_TRUE(Ended()) << RouterPeerEvents(router_);
    qelpeer::RavoDocument join;
    EXPECT_TRUE(next.WaitFor(QELCSRAVOPARSERCONTENT_Notification, QELCSRAVOPARSERNOTIFICATION_Join,
                             &join, 0, 10));
    const std::vector<std::string> lines = log.Messages();
    auto at = [&](const std::string& text)
    {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    const long clearing = at("state. Clearing the ongoing call.");
    const long leaving = at("will leave");
    const long cleared = at("Conference status cleared");
    const long reset = at("ZeltoManager connection path reset");
    ASSERT_GE(clearing, 0);
    EXPECT_GT(leaving, clearing);
    EXPECT_GT(reset, leaving);
    EXPECT_GT(cleared, reset);
    EXPECT_EQ(1, logic_->connectionPath);
    EXPECT_EQ("manager-2", AppConfigurationGetZeltoManagerId(logic_->configuration));
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
}

// The router holds the call; the user's terminate arrives while the join
// thread waits for the answer (as a stop in JOINING sets it). The answer
// still ends the join GOOD, with the cancelled byte: the event thread leaves
// the conference the router now holds, and no conference is reported.
TEST_F(AppLogicManagerMediaTest, JoinGoodWithTerminateLeaves)
{
    if (!inside_)
        return;
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    manager_->SendCommand(JoinRouter());
    // Four progress reports precede the wait for the router's answer; the
    // terminate request must come after the last of them.
    ASSERT_TRUE(WaitFor(
        [&] { return events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP).size() >= 4; }, 30))
        << RouterPeerEvents(router_);
    ASSERT_EQ(APP_STATE_JOINING, State());
    logic_->terminateRequested = true;
    const size_t good = watch_->Count(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_JOINTHREADEND_GOOD);
    ASSERT_TRUE(RouterPeerAnswer(router_));
    ASSERT_TRUE(Ended()) << RouterPeerEvents(router_);
    EXPECT_EQ(good + 1, watch_->Count(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_JOINTHREADEND_GOOD));
    EXPECT_EQ(0u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE).size());
    EXPECT_TRUE(WaitFor([&] { return RouterPeerMembers(router_).empty(); }, 10))
        << RouterPeerEvents(router_);
    EXPECT_FALSE(logic_->terminateRequested);
}

// Eight threads post while the event thread runs, and the stop races their
// posts; every event is either handled or freed at stop (the sanitizers,
// ThreadSanitizer among them, see the rest). The long run takes 1,000
// rounds.
TEST_F(AppLogicTest, EightPostersAndAStopRacingThem)
{
    const int rounds = std::getenv("QEL_FULL_TESTS") ? 1000 : 20;
    ASSERT_TRUE(Construct());
    for (int round = 0; round < rounds; ++round)
    {
        ASSERT_TRUE(Start());
        std::atomic<bool> go{false};
        std::atomic<int> accepted{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < 8; ++t)
            posters.emplace_back(
                [&, t]
                {
                    while (!go.load())
                        std::this_thread::yield();
                    for (int i = 0; i < 6; ++i)
                    {
                        const int32_t value = t * 100 + i;
                        if (OnEvent(EVENT_SOURCE_GUI, 1800 + (i % 4), &value, sizeof(value),
                                    logic_.get()))
                            ++accepted;
                    }
                });
        go = true;
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(AppLogicStop(logic_.get()));
        for (std::thread& poster : posters)
            poster.join();
        EXPECT_LE(accepted.load(), 48);
    }
}
