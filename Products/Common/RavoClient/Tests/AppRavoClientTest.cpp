// The application RAVO client driven as the application logic drives it:
// created with its callbacks, started, reporting, stopped and destroyed,
// against the test conference manager on loopback in a network namespace.
// The endpoint client's timers and the client's retry timer run on managers
// the test executes by hand on the manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppRavoClientInternal.h"
#include "Products/Common/WpadClient/Tests/AppWpadTestSupport.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/Tests/ProxyTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/ConferenceServer/VuZovevi/QelCsVuZoveviTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace
{

using namespace ravotest;
using qelpeer::RavoAnswer;
using qelpeer::RavoDocument;
using qelpeer::RavoManager;

// The same ids are given to the client and to the test manager, so both ends agree on who is
// talking.
const char* const kEndpoint = "ep-1";
const char* const kManager = "manager-1";
constexpr int kNotification = QELCSRAVOPARSERCONTENT_Notification;
constexpr int kResponse = QELCSRAVOPARSERCONTENT_Response;

// Linux lists one directory per thread under /proc/self/task. The calling thread is included, so
// the figure is useful only as a difference between two moments.
size_t ThreadCount()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        n += entry.is_directory();
    return n;
}

// The application logic's side: every event with its data, and the
// application messages it took.
struct App
{
    // Guards the lists below: callbacks add to them on the client's threads while the test thread
    // reads.
    std::mutex mutex;
    std::vector<int> events;
    // A record stays here until Take hands it out; after that the test must release it with the
    // matching close operation.
    std::vector<std::pair<int, void*>> records; // request events and their records
    std::vector<int32_t> reasons;
    std::vector<size_t> sizes;
    std::vector<std::string> messages;
    bool takeMessages = true;

    // Sorts events by the shape of their data. From 10 upwards the data points to a record
    // pointer, so one dereference gives the record; the error event points to a 32-bit reason. For
    // the rest only the number and the size are kept.
    static void OnEvent(int event, const void* data, size_t size, void* user)
    {
        App* app = static_cast<App*>(user);
        std::lock_guard<std::mutex> lock(app->mutex);
        app->events.push_back(event);
        app->sizes.push_back(size);
        if (event >= 10)
            app->records.emplace_back(event, *static_cast<void* const*>(data));
        else if (event == APP_RAVO_EVENT_ERROR)
            app->reasons.push_back(*static_cast<const int32_t*>(data));
    }
    // Copies the bytes by length, so the text stays readable after the callback has returned and
    // may contain zero bytes. The return value tells the client whether the message was taken.
    static bool OnMessage(const uint8_t* bytes, size_t length, void* user)
    {
        App* app = static_cast<App*>(user);
        std::lock_guard<std::mutex> lock(app->mutex);
        app->messages.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return app->takeMessages;
    }
    // Returns a copy, so the caller can go through it without holding the lock while further
    // events arrive. Has depends on this.
    std::vector<int> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    bool Has(int event)
    {
        for (int e : Events())
            if (e == event)
                return true;
        return false;
    }
    // Hands out the oldest record of the given event and forgets it, so a record cannot be closed
    // twice by way of this list. Null means that no such event is waiting.
    void* Take(int event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->first == event)
            {
                void* r = it->second;
                records.erase(it);
                return r;
            }
        return nullptr;
    }
};

// Puts the client on a manual clock, with both timer managers run by hand, so time-outs and
// retries happen when a test calls Advance and not while it waits.
class RavoClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(AppRavoClientInitialize());
        qeltest::WpadResetScript();
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        // A fixed draw keeps the back-off delays the same from run to run; TearDown switches it
        // off again.
        QelCsVuZoveviSetBackoffDrawForTesting(true, 0);
        ASSERT_TRUE(QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
        // Endpoint clients take their timers from this manager from now on, so the call has to
        // come before any of them is started, and it is undone before the manager is destructed.
        QelCsVuZoveviUseTimerManagerForTesting(&timers_);
        // The loop is built stopped, so its timers do not run by themselves; Advance executes
        // them. It is handed to each client as the home of the retry timer.
        ASSERT_TRUE(
            QelSocketTimerLoopConstructStopped(&loop_, "test loop", 0, QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        // Clients made by Create hold a pointer to this loop, so a test has to destroy them before
        // it ends.
        QelSocketTimerLoopDestruct(&loop_);
        QelCsVuZoveviUseTimerManagerForTesting(nullptr);
        QelTimerManagerDestruct(&timers_);
        QelCsVuZoveviSetBackoffDrawForTesting(false, 0);
        QelTimeClearManualMonotonicTimeForTesting();
        qeltest::WpadResetScript();
        AppRavoClientUninitialize();
    }
    // The App doubles as the user pointer of both callbacks and must outlive the client. Without
    // messages the client gets a null message callback, which is allowed.
    AppRavoClient_* Create(App* app, bool withMessages = true)
    {
        return AppRavoClientCreate(kEndpoint, App::OnEvent, withMessages ? App::OnMessage : nullptr,
                                   app, &loop_, QelMallocAllocatorGet());
    }
    // The endpoint client's timers and the retry timer after delta.
    void Advance(QelTime delta)
    {
        // The short real sleep lets the client's threads finish what they are doing, so a timer
        // they are about to set counts from the time before the jump. Both timer managers run
        // after the clock has moved, otherwise they would find nothing due.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QelTimeAdvanceManualMonotonicTimeForTesting(delta);
        QelTimerManagerExecute(&timers_, 0);
        QelTimerManagerExecute(QelSocketTimerLoopGetTimerManager(&loop_), 0);
    }

    QelTimerManager timers_;
    QelSocketTimerLoop loop_;
};

// The start record as the application logic fills it for a plain attempt.
AppRavoClientStartData_ StartData(const std::string& address, int path = 1)
{
    // The start data holds a bare pointer, so the address is kept in a static string that survives
    // the return. The next call overwrites it, so use one result before asking for another.
    static std::string kept;
    kept = address;
    AppRavoClientStartData_ d{};
    d.managerAddress = kept.c_str();
    d.managerId = kManager;
    // Newer than 2.3, so the client speaks the current protocol, which requires the manager id set
    // above.
    d.managerVersion = "3.1.0";
    d.preferredPath = path;
    d.heartbeatTimeout = 40;
    d.ipPrecedence = -1;
    return d;
}

// ---------------------------------------------------------------- without a manager

// The status table: what each endpoint-client status does in each state.
TEST_F(RavoClientTest, StatusTable)
{
    struct Case
    {
        QelCsVuZoveviStatus status;
        // Decides which state is passed with the status, joining or running. The same status can
        // differ by it: contact lost gives event 5 while joining but 6 and then 3 while running.
        bool joining;
        int32_t before;
        std::vector<int> events;
        int32_t after;
        int32_t reason; // of event 1, else -1
    };
    constexpr int32_t kIdle = APP_RAVO_STATE_IDLE, kReg = APP_RAVO_STATE_REGISTERING,
                      kConn = APP_RAVO_STATE_CONNECTED, kUpd = APP_RAVO_STATE_UPDATING,
                      kExit = APP_RAVO_STATE_EXITING;
    // Rows worth comparing are the ones that end the connection. Bad comms while joining reports 5
    // and stays registering, to try again; while running it reports 9, then 3, and goes idle. A
    // failed exit also ends idle with event 3, an acknowledged one without any event.
    const Case cases[] = {
        {QELCSVUZOVEVI_Status_OK, true, kReg, {2}, kConn, -1},
        {QELCSVUZOVEVI_Status_OK, false, kUpd, {}, kConn, -1},
        {QELCSVUZOVEVI_Status_ContactLost, true, kReg, {5}, kReg, -1},
        {QELCSVUZOVEVI_Status_ContactLost, false, kUpd, {6, 3}, kReg, -1},
        {QELCSVUZOVEVI_Status_ZmSysErr, false, kReg, {6}, kReg, -1},
        {QELCSVUZOVEVI_Status_NoComms, true, kReg, {5}, kReg, -1},
        {QELCSVUZOVEVI_Status_NoComms, false, kConn, {4, 3}, kReg, -1},
        {QELCSVUZOVEVI_Status_LongAuthWait, false, kUpd, {}, kUpd, -1},
        {QELCSVUZOVEVI_Status_LongAuthWait, true, kReg, {}, kReg, -1},
        {QELCSVUZOVEVI_Status_BadConnect, false, kReg, {9}, kReg, -1},
        {QELCSVUZOVEVI_Status_BadSessionId, false, kUpd, {9}, kUpd, -1},
        {QELCSVUZOVEVI_Status_RebootRequested, false, kUpd, {9}, kUpd, -1},
        {QELCSVUZOVEVI_Status_RestartRequested, false, kUpd, {9}, kUpd, -1},
        {QELCSVUZOVEVI_Status_ClearRequested, false, kUpd, {9}, kUpd, -1},
        {QELCSVUZOVEVI_Status_InternalError, false, kUpd, {9}, kUpd, -1},
        {QELCSVUZOVEVI_Status_BadVersion, true, kReg, {1}, kReg, 2},
        {QELCSVUZOVEVI_Status_ExitAcked, false, kExit, {}, kIdle, -1},
        {QELCSVUZOVEVI_Status_ExitFailed, false, kUpd, {3}, kIdle, -1},
        {QELCSVUZOVEVI_Status_BadComms, true, kReg, {5}, kReg, -1},
        {QELCSVUZOVEVI_Status_BadComms, false, kUpd, {9, 3}, kIdle, -1},
        {QELCSVUZOVEVI_Status_ShutdownRequested, false, kUpd, {1}, kUpd, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(QelCsVuZoveviStatusStr(c.status)) + (c.joining ? " joining" : ""));
        App app;
        AppRavoClient_* client = Create(&app);
        ASSERT_NE(client, nullptr);
        // The state is forced instead of reached by a start, so each row can begin anywhere.
        client->state = c.before;
        // Without a started endpoint client the callbacks' "current" is NULL.
        kAppRavoClientCallbacks.StatusChanged(nullptr, client, c.status,
                                              c.joining ? QELCSVUZOVEVI_State_Joining
                                                        : QELCSVUZOVEVI_State_Running);
        EXPECT_EQ(app.Events(), c.events);
        EXPECT_EQ(client->state.load(), c.after);
        if (c.reason >= 0)
        {
            EXPECT_EQ(app.reasons, std::vector<int32_t>{c.reason});
            // The reason travels as a 32-bit integer, hence 4 bytes, unlike the pointer-sized
            // requests.
            EXPECT_EQ(app.sizes, std::vector<size_t>{4});
        }
        // No endpoint client stands behind the forced state, so it is put back to idle before the
        // client is destroyed.
        client->state = kIdle;
        AppRavoClientDestroy(client);
    }
}

// Callbacks from an endpoint client that is not the current one change
// nothing; requests are handed over with size 8 and released by their
// close operations.
TEST_F(RavoClientTest, StaleCallbacksAndRecords)
{
    App app;
    AppRavoClient_* client = Create(&app);
    ASSERT_NE(client, nullptr);
    // An address that is only compared and must not be dereferenced. No endpoint client has been
    // started, so the current one is null and any other value counts as stale.
    auto* stale = reinterpret_cast<QelCsVuZovevi*>(0x10);
    kAppRavoClientCallbacks.StatusChanged(stale, client, QELCSVUZOVEVI_Status_OK,
                                          QELCSVUZOVEVI_State_Running);
    kAppRavoClientCallbacks.LeaveConf(stale, client);
    kAppRavoClientCallbacks.StopAlert(stale, client,
                                      static_cast<QelCsRavoParserStopAlertReasonType>(0));
    EXPECT_TRUE(app.Events().empty());
    EXPECT_TRUE(AppRavoClientIsIdle(client));

    // Pairs the manager's stop reason with the one the application reads. The numbers are
    // reordered, not copied, and an unknown value such as 7 becomes 0.
    const std::pair<int, int32_t> reasons[] = {{0, 2}, {1, 3}, {2, 1}, {3, 4}, {7, 0}};
    for (const auto& [given, reason] : reasons)
    {
        // Null equals the current endpoint client before a start, so this call is accepted where
        // the stale one was dropped.
        kAppRavoClientCallbacks.StopAlert(nullptr, client,
                                          static_cast<QelCsRavoParserStopAlertReasonType>(given));
        auto* r = static_cast<AppRavoEndpointRejectRequest_*>(app.Take(APP_RAVO_EVENT_REJECT));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(AppRavoEndpointGetRejectReason(r), reason);
        EXPECT_TRUE(AppRavoEndpointRejectClose(AppRavoClientGetEndpoint(client), r));
    }
    // Stopping a ring reaches the application as a cancel request, whereas stopping an alert above
    // arrived as a reject.
    kAppRavoClientCallbacks.StopRing(nullptr, client);
    kAppRavoClientCallbacks.LeaveConf(nullptr, client);
    EXPECT_TRUE(AppRavoEndpointCancelClose(
        AppRavoClientGetEndpoint(client),
        static_cast<AppRavoEndpointCancelRequest_*>(app.Take(APP_RAVO_EVENT_CANCEL))));
    EXPECT_TRUE(AppRavoEndpointLeaveClose(
        AppRavoClientGetEndpoint(client),
        static_cast<AppRavoEndpointLeaveRequest_*>(app.Take(APP_RAVO_EVENT_LEAVE))));
    // Each event so far was a request, and its data is one record pointer of 8 bytes.
    for (size_t size : app.sizes)
        EXPECT_EQ(size, 8u);
    // Closing reports failure on a null record, and also on a null endpoint, instead of
    // dereferencing it.
    EXPECT_FALSE(AppRavoEndpointJoinClose(AppRavoClientGetEndpoint(client), nullptr));
    EXPECT_FALSE(AppRavoEndpointInviteClose(nullptr, nullptr));
    AppRavoClientDestroy(client);
}

// The endpoint status as the manager reads it: LastRing and LastAlert from
// the responses the application reported.
TEST_F(RavoClientTest, EndpointStatusReadsTheReports)
{
    App app;
    AppRavoClient_* client = Create(&app);
    ASSERT_NE(client, nullptr);
    AppRavoEndpoint_* endpoint = AppRavoClientGetEndpoint(client);
    struct Case
    {
        int ring, calling, lastRing, lastAlert;
    };
    // The application's ring responses are translated for the manager: 1 stays 1, 2 becomes 4, 3
    // stays 3, 4 becomes 2 and an unknown 9 becomes 0. For calling, 1 stays 1 and 2 reads as 0.
    const Case cases[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 4, 0}, {3, 0, 3, 0},
                          {4, 0, 2, 0}, {9, 0, 0, 0}, {0, 1, 0, 1}, {0, 2, 0, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.ring) + "/" + std::to_string(c.calling));
        endpoint->info.ringResponse = c.ring;
        endpoint->info.callingResponse = c.calling;
        Str conference(""), router("");
        QelString confOut, routerOut;
        QelStringConstructCopy(&confOut, conference);
        QelStringConstructCopy(&routerOut, router);
        // Preset to 9 so that the zeros expected below prove that the callback wrote them.
        uint8_t ringing = 9, alerting = 9;
        QelCsRavoParserLastRingReasonType lastRing{};
        QelCsRavoParserLastAlertReasonType lastAlert{};
        AppRavoEndpointReportJoin(endpoint, "conf-9", "router-9");
        // Set again after the join report, so the callback reads the values of this case whatever
        // the report did to them.
        endpoint->info.ringResponse = c.ring;
        endpoint->info.callingResponse = c.calling;
        kAppRavoClientCallbacks.EndpointStatus(nullptr, client, &confOut, &routerOut, &ringing,
                                               &lastRing, &alerting, &lastAlert);
        EXPECT_EQ(static_cast<int>(lastRing), c.lastRing);
        EXPECT_EQ(static_cast<int>(lastAlert), c.lastAlert);
        EXPECT_EQ(ringing, 0);
        EXPECT_EQ(alerting, 0);
        EXPECT_STREQ(QelStringGetCStr(&confOut), "conf-9");
        EXPECT_STREQ(QelStringGetCStr(&routerOut), "router-9");
        QelStringDestruct(&confOut);
        QelStringDestruct(&routerOut);
    }
    AppRavoClientDestroy(client);
}

TEST_F(RavoClientTest, CreateChecksItsArguments)
{
    App app;
    // The event callback and the timer loop are required; the message callback is not, as its null
    // in the second call is not the reason for that refusal.
    EXPECT_EQ(
        AppRavoClientCreate(kEndpoint, nullptr, nullptr, &app, &loop_, QelMallocAllocatorGet()),
        nullptr);
    EXPECT_EQ(AppRavoClientCreate(kEndpoint, App::OnEvent, nullptr, &app, nullptr,
                                  QelMallocAllocatorGet()),
              nullptr);
    EXPECT_EQ(AppRavoClientGetEndpoint(nullptr), nullptr);
}

// Starts that end without an endpoint client: a bad preferred path ends
// idle with no event; a manager address that cannot be set reports event 5
// a second later.
TEST_F(RavoClientTest, StartsThatEndIdle)
{
    App app;
    AppRavoClient_* client = Create(&app);
    ASSERT_NE(client, nullptr);
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
    AppRavoClientStartData_ bad = StartData("127.0.0.1:1", 0);
    // Start returns true although the path is bad, because it merely queues the request. The
    // failure shows later, on the worker.
    ASSERT_TRUE(AppRavoClientStart(client, &bad));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Bad preferredPath: 0"); }));
    // The line is logged before the worker leaves the start; the stop is
    // queued behind it, so wait for the state and the path rather than for the
    // stop call.
    ASSERT_TRUE(AppRavoClientStop(client));
    EXPECT_TRUE(WaitFor(
        [&]
        { return AppRavoClientIsIdle(client) && AppRavoClientGetConnectionPath(client) == 0; }));

    // A manager address without a manager id is refused outside the oldest protocol.
    AppRavoClientStartData_ unusable = StartData("127.0.0.1:1");
    unusable.managerId = nullptr;
    // The delay is measured on the real clock, since the manual one does not move in this test.
    // The lower bound of 0.95 leaves a little slack below the nominal second.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(AppRavoClientStart(client, &unusable));
    ASSERT_TRUE(WaitFor([&] { return app.Has(APP_RAVO_EVENT_CONNECT_FAILED); }));
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
    EXPECT_TRUE(log.Contains("Could not set ZeltoManager address"));
    // Registering (event 1 is not sent), then idle again.
    EXPECT_EQ(app.Events(), std::vector<int>{APP_RAVO_EVENT_CONNECT_FAILED});
    // Checked without waiting: the client is expected to be idle by the time it reports the
    // failure.
    EXPECT_TRUE(AppRavoClientIsIdle(client));
    EXPECT_EQ(AppRavoClientGetConnectionPath(client), 0);
    AppRavoClientDestroy(client);
}

// Destroy while the discovery holds the RAVO thread and the queue is full:
// the destroy event cannot be queued, yet no thread outlives the client.
TEST_F(RavoClientTest, DestroyWithAFullQueueLeavesNoThread)
{
    // Taken before the client exists, so its worker thread must be gone again for the counts to
    // match.
    const size_t before = ThreadCount();
    App app;
    AppRavoClient_* client = Create(&app);
    ASSERT_NE(client, nullptr);
    // With the gate closed, a discovery question blocks the thread that asks it.
    qeltest::WpadSetGate(false);
    AppWpadData_ manager{};
    // Find flags of 1 make the start ask for a web proxy, which is what brings the RAVO thread to
    // the closed gate.
    AppWpadConstruct(&manager, "https://zm.example.net", "", 1);
    AppRavoClientStartData_ d = StartData("127.0.0.1:1");
    d.managerDiscovery = &manager;
    ASSERT_TRUE(AppRavoClientStart(client, &d));
    // One waiting question shows that the RAVO thread has taken the start off the queue and is
    // stuck. From here on nothing drains the queue, so the messages below pile up.
    ASSERT_TRUE(WaitFor([] { return AppWpadWaitingForTesting() == 1; }));
    // Ten messages fill the queue, which makes the following stop fail.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(AppRavoEndpointSendMessage(AppRavoClientGetEndpoint(client),
                                               reinterpret_cast<const uint8_t*>("m"), 1));
    EXPECT_FALSE(AppRavoClientStop(client));
    // Destroy waits for the RAVO thread and so blocks this one; the gate has to be opened from
    // elsewhere. The 100 ms let the destroy run into the full queue first.
    std::thread opener(
        []
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            qeltest::WpadSetGate(true);
        });
    // The capture starts after the refused stop, so the queue error found below belongs to the
    // destroy.
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
    AppRavoClientDestroy(client);
    // Joined before the threads are counted, or the opener itself could be included.
    opener.join();
    EXPECT_TRUE(log.Contains("PushEventOnRavoQueue() returned error"));
    // The start went on to build an endpoint client; the stop ran here.
    EXPECT_TRUE(log.Contains("Terminated RAVO connection without waiting for Exit ack"));
    EXPECT_EQ(ThreadCount(), before);
}

// ---------------------------------------------------------------- against the manager

class RavoClientLoopback : public RavoClientTest
{
  protected:
    void SetUp() override
    {
        // Outside a network namespace nothing is set up. The tests then return at once and
        // TearDown skips its work, so inside_ has to be tested before any other member is used.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        RavoClientTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/appravo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint);
        // The manager is told to await the version request that opens a session. Tests that start
        // again on the same manager pass 0 as well, since a new endpoint client numbers its
        // messages from 0.
        manager_->Expect(QelCsRavoGetVersion());
        client_ = Create(&app_);
        ASSERT_NE(client_, nullptr);
        // Belongs to the client and is not released separately; a test that replaces the client
        // must fetch it again.
        endpoint_ = AppRavoClientGetEndpoint(client_);
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        // The client goes first, while the manager can still answer its Exit. Whatever the manager
        // found wrong in the exchange is checked after that, so the closing messages are covered
        // too.
        if (client_)
            AppRavoClientDestroy(client_);
        EXPECT_EQ(manager_->Problems(), std::vector<std::string>{});
        manager_.reset();
        if (!dir_.empty())
            qeltest::Run("rm -rf " + dir_);
        // Comes last because it destructs the timer loop the client was using.
        RavoClientTest::TearDown();
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(manager_->port()); }
    // Started, and the manager has accepted the Join; registered comes
    // with StartUpdates.
    void Start(const AppRavoClientStartData_* given = nullptr)
    {
        // Defaults to a direct attempt on path 1 against the current manager.
        AppRavoClientStartData_ d = given ? *given : StartData(Address());
        ASSERT_TRUE(AppRavoClientStart(client_, &d));
        ASSERT_TRUE(WaitFor(
            [&]
            {
                // The endpoint client is created on the worker, so the pointer is read afresh at
                // each poll and stays null until then. A null one leaves the state at not started,
                // and the wait goes on.
                QelCsVuZovevi* ep = client_->endpointClient.load();
                QelCsVuZoveviState state = QELCSVUZOVEVI_State_NotStarted;
                if (ep)
                    QelCsVuZoveviGetStatus(ep, &state);
                return state == QELCSVUZOVEVI_State_WaitStartUpdating;
            }));
        EXPECT_TRUE(AppRavoClientIsRegistering(client_));
    }
    void StartUpdates()
    {
        Command(ravotest::StartUpdates, QELCSRAVOPARSERRESPONSE_StartUpdates);
        // The client changes state on its own thread, possibly after the manager has the answer,
        // so the state is waited for.
        ASSERT_TRUE(WaitFor([&] { return client_->state.load() == APP_RAVO_STATE_UPDATING; }));
        EXPECT_TRUE(AppRavoClientIsRegistered(client_));
    }
    void Register()
    {
        Start();
        StartUpdates();
    }
    RavoDocument Command(const RavoManager::Builder& build, int answerSubType)
    {
        // The count is taken before sending, and the wait looks only at documents from there on.
        // An answer to an earlier command of the same type therefore cannot pass for this one.
        size_t from = manager_->Count();
        manager_->SendCommand(build);
        RavoDocument doc;
        EXPECT_TRUE(manager_->WaitFor(kResponse, answerSubType, &doc, from));
        return doc;
    }
    // Collects from everything the current manager has received, so the numbers add up over a
    // whole test and never restart at a stop.
    std::vector<RavoDocument> Notifications(int subType)
    {
        std::vector<RavoDocument> out;
        for (const RavoDocument& d : manager_->Received())
            if (d.type == kNotification && d.subType == subType)
                out.push_back(d);
        return out;
    }
    bool WaitNotifications(int subType, size_t n)
    {
        return WaitFor([&] { return Notifications(subType).size() >= n; });
    }

    bool inside_ = false;
    std::string dir_; // a private folder for certificates and proxies
    App app_;
    AppRavoClient_* client_ = nullptr;
    AppRavoEndpoint_* endpoint_ = nullptr;
    std::unique_ptr<RavoManager> manager_;
};

constexpr int kChanged = QELCSRAVOPARSERNOTIFICATION_EndpointChanged;

// The main road: register, the manager's requests reach the application,
// its reports reach the manager, messages both ways, stop.
TEST_F(RavoClientLoopback, MainRoad)
{
    if (!inside_)
        return;
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_DEBUG, QEL_LOG_LEVEL_INFO});
    Start();
    EXPECT_EQ(AppRavoClientGetConnectionPath(client_), 1);
    EXPECT_TRUE(log.Contains("Connecting to ZeltoManager " + Address() + " with ZM ID manager-1"));
    EXPECT_TRUE(log.Contains("Connecting to ZM using direct path"));
    EXPECT_TRUE(app_.Events().empty());

    // A report before StartUpdates waits for it.
    ASSERT_TRUE(AppRavoEndpointReportAnswer(endpoint_, APP_RAVO_RING_ACCEPTED));
    ASSERT_TRUE(WaitFor(
        [&] { return log.Contains("Currently not updating. Ignoring Status change event"); }));
    EXPECT_TRUE(Notifications(kChanged).empty());
    StartUpdates();
    EXPECT_EQ(app_.Events(), std::vector<int>{APP_RAVO_EVENT_REGISTERED});
    ASSERT_TRUE(WaitNotifications(kChanged, 1));
    EXPECT_NE(Notifications(kChanged)[0].text.find("Accepted"), std::string::npos);

    // The manager's requests, as records.
    Command(JoinConf, QELCSRAVOPARSERRESPONSE_JoinConf);
    // Taken without a wait: the test relies on the join event having been delivered before the
    // manager receives the answer.
    auto* join = static_cast<AppRavoEndpointJoinRequest_*>(app_.Take(APP_RAVO_EVENT_JOIN));
    ASSERT_NE(join, nullptr);
    EXPECT_STREQ(QelStringGetCStr(AppRavoEndpointGetJoinConferenceId(join)), "conf-1");
    EXPECT_STREQ(QelStringGetCStr(AppRavoEndpointGetJoinRouterId(join)), "router-1");
    EXPECT_STREQ(QelStringGetCStr(AppRavoEndpointGetJoinRouterAddress(join)), "");
    EXPECT_TRUE(AppRavoEndpointJoinClose(endpoint_, join));
    Command(StartRing, QELCSRAVOPARSERRESPONSE_StartRing);
    auto* invite = static_cast<AppRavoEndpointInviteRequest_*>(app_.Take(APP_RAVO_EVENT_INVITE));
    ASSERT_NE(invite, nullptr);
    EXPECT_STREQ(QelStringGetCStr(AppRavoEndpointGetInviteFrom(invite)), "Room");
    EXPECT_EQ(AppRavoEndpointGetInviteAnswerWait(invite), 30u);
    EXPECT_TRUE(AppRavoEndpointInviteClose(endpoint_, invite));
    Command(StartAlert, QELCSRAVOPARSERRESPONSE_StartAlert);
    auto* calling = static_cast<AppRavoEndpointCallingRequest_*>(app_.Take(APP_RAVO_EVENT_CALLING));
    ASSERT_NE(calling, nullptr);
    EXPECT_STREQ(QelStringGetCStr(AppRavoEndpointGetCallingToUser(calling)), "Room");
    EXPECT_TRUE(AppRavoEndpointCallingClose(endpoint_, calling));
    Command(LeaveConf, QELCSRAVOPARSERRESPONSE_LeaveConf);
    // Here the event is waited for, so it may arrive after the answer to the manager.
    ASSERT_TRUE(WaitFor([&] { return app_.Has(APP_RAVO_EVENT_LEAVE); }));
    EXPECT_TRUE(AppRavoEndpointLeaveClose(
        endpoint_, static_cast<AppRavoEndpointLeaveRequest_*>(app_.Take(APP_RAVO_EVENT_LEAVE))));

    // ReportJoin sends nothing; the next EndpointStatus answer carries it.
    size_t changed = Notifications(kChanged).size();
    ASSERT_TRUE(AppRavoEndpointReportJoin(endpoint_, "conf-7", "router-7"));
    RavoDocument status = Command(EndpointStatus, QELCSRAVOPARSERRESPONSE_EndpointStatus);
    EXPECT_NE(status.text.find("conf-7"), std::string::npos) << status.text;
    EXPECT_NE(status.text.find("router-7"), std::string::npos) << status.text;
    EXPECT_EQ(Notifications(kChanged).size(), changed);

    // Messages both ways.
    Command(AppMsg, QELCSRAVOPARSERRESPONSE_AppMsg);
    {
        // The messages are read directly and not through a copying accessor, so the lock has to be
        // taken here.
        std::lock_guard<std::mutex> lock(app_.mutex);
        EXPECT_EQ(app_.messages, std::vector<std::string>{"abc"});
    }
    ASSERT_TRUE(AppRavoEndpointSendMessage(endpoint_, reinterpret_cast<const uint8_t*>("zcap"), 4));
    ASSERT_TRUE(WaitNotifications(QELCSRAVOPARSERNOTIFICATION_AppEvent, 1));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Received an RAVO App Event event"); }));

    // Stop: Exit, its acknowledgement, idle.
    ASSERT_TRUE(AppRavoClientStop(client_));
    ASSERT_TRUE(WaitNotifications(QELCSRAVOPARSERNOTIFICATION_Exit, 1));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Connection to ZeltoManager terminated"); }));
    EXPECT_TRUE(AppRavoClientIsIdle(client_));
    EXPECT_EQ(AppRavoClientGetConnectionPath(client_), 0);
    EXPECT_EQ(app_.Events().back(), APP_RAVO_EVENT_UNREGISTERED);
}

// Two reports while an EndpointChanged is in flight give one more, with the
// latest state; a timed-out one is sent again 5 s later.
TEST_F(RavoClientLoopback, UpdatesInFlightAndResend)
{
    if (!inside_)
        return;
    Register();
    // The manager receives the update but withholds the answer, which keeps it in flight while the
    // next reports come in.
    manager_->Script("EndpointChanged", {RavoAnswer::Hold, 0});
    ASSERT_TRUE(AppRavoEndpointReportAnswer(endpoint_, APP_RAVO_RING_BUSY));
    ASSERT_TRUE(WaitNotifications(kChanged, 1));
    ASSERT_TRUE(AppRavoEndpointReportCancelCall(endpoint_));
    ASSERT_TRUE(AppRavoEndpointReportAnswer(endpoint_, APP_RAVO_RING_REJECTED));
    // Shows that the second report has been taken in. Only then does the short sleep prove that
    // nothing more was sent.
    ASSERT_TRUE(WaitFor([&] { return endpoint_->info.ringResponse == APP_RAVO_RING_REJECTED; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Notifications(kChanged).size(), 1u);
    // Must precede the release: the held answer lets the follow-up go out at once, and that one
    // has to be acknowledged.
    manager_->Script("EndpointChanged", {RavoAnswer::Ack, 0});
    manager_->ReleaseHeld();
    ASSERT_TRUE(WaitNotifications(kChanged, 2));
    // Time for a third update to appear, had the two reports been queued one by one instead of
    // merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<RavoDocument> sent = Notifications(kChanged);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].text.find("Rejected"), std::string::npos) << sent[1].text;

    // A time-out: the retry timer sends the current state 5 s later.
    manager_->Script("EndpointChanged", {RavoAnswer::Silence, 0});
    ASSERT_TRUE(AppRavoEndpointReportAnswer(endpoint_, APP_RAVO_RING_NOT_ANSWERED));
    ASSERT_TRUE(WaitNotifications(kChanged, 3));
    // Switched back once the silent update has arrived, so the repeat is answered normally.
    manager_->Script("EndpointChanged", {RavoAnswer::Ack, 0});
    // Moves on in steps of one second until the time-out clears the flag, for at most 12 seconds.
    // The exact time-out is not assumed, and stopping at once keeps the 5 second retry from firing
    // inside the loop.
    for (int i = 0; i < 12 && endpoint_->updateInFlight.load(); ++i)
        Advance(kSecond);
    ASSERT_FALSE(endpoint_->updateInFlight.load());
    EXPECT_EQ(Notifications(kChanged).size(), 3u);
    Advance(5 * kSecond);
    ASSERT_TRUE(WaitNotifications(kChanged, 4));
    EXPECT_NE(Notifications(kChanged)[3].text.find("NotAnswered"), std::string::npos);
}

// Stops: idle does nothing; while registering no Exit goes out and the
// teardown comes after 250 ms without an event.
TEST_F(RavoClientLoopback, Stops)
{
    if (!inside_)
        return;
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_DEBUG, QEL_LOG_LEVEL_WARNING});
    // A stop is accepted even when idle. It still passes through the queue, and the log line shows
    // that the worker has handled it.
    ASSERT_TRUE(AppRavoClientStop(client_));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("RAVO Client Stop event"); }));
    EXPECT_TRUE(AppRavoClientIsIdle(client_));

    // An unanswered Join holds the client in registration for the rest of the test.
    manager_->Script("Join", {RavoAnswer::Silence, 0});
    AppRavoClientStartData_ d = StartData(Address());
    ASSERT_TRUE(AppRavoClientStart(client_, &d));
    ASSERT_TRUE(WaitNotifications(QELCSRAVOPARSERNOTIFICATION_Join, 1));
    EXPECT_TRUE(AppRavoClientIsRegistering(client_));
    // A second start while one runs is ignored.
    ASSERT_TRUE(AppRavoClientStart(client_, &d));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(AppRavoClientStop(client_));
    ASSERT_TRUE(
        WaitFor([&] { return log.Contains("Terminated RAVO connection without waiting"); }));
    // Asks for 240 ms instead of the full 250 to allow for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(240));
    // The teardown logs that line just before it marks the client idle.
    EXPECT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(client_); }));
    EXPECT_TRUE(Notifications(QELCSRAVOPARSERNOTIFICATION_Exit).empty());
    // The single Join confirms that the second start was dropped and not run after the first.
    EXPECT_EQ(Notifications(QELCSRAVOPARSERNOTIFICATION_Join).size(), 1u);
    EXPECT_TRUE(app_.Events().empty());
}

// An AppMsg without a message callback is rejected; destroy while
// registered sends Exit first.
TEST_F(RavoClientLoopback, NoMessageCallbackAndDestroyWhileRegistered)
{
    if (!inside_)
        return;
    // The fixture's client has a message callback, so it is replaced by one without. It was never
    // started, so it sends no Exit that would upset the count below.
    AppRavoClientDestroy(client_);
    client_ = Create(&app_, false);
    endpoint_ = AppRavoClientGetEndpoint(client_);
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO});
    Register();
    // The manager gets an answer even though nobody takes the message, otherwise this call would
    // fail on its wait.
    Command(AppMsg, QELCSRAVOPARSERRESPONSE_AppMsg);
    EXPECT_TRUE(log.Contains("Received AppMsg. No callback to process message"));
    AppRavoClientDestroy(client_);
    // Keeps TearDown from destroying the client a second time.
    client_ = nullptr;
    // Counted without a wait, because destroy is expected to return after the Exit has gone out.
    EXPECT_EQ(Notifications(QELCSRAVOPARSERNOTIFICATION_Exit).size(), 1u);
    EXPECT_TRUE(log.Contains("Connection to ZeltoManager terminated"));
}

// Path 1 over TLS: the manager's certificate checked against the CA file
// given in the start data, by the host name of the manager address.
TEST_F(RavoClientLoopback, DirectOverTls)
{
    if (!inside_)
        return;
    std::string base = dir_ + "/manager";
    // A self-signed certificate serves as its own CA file. Its alternative name is DNS:localhost,
    // so the client has to connect by that name and not by 127.0.0.1.
    qeltest::Run("cd " + dir_ +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout manager.key -out "
                 "manager.pem -days 1 -subj /CN=manager -addext subjectAltName=DNS:localhost "
                 "2>/dev/null");
    // Replaces the plain manager from SetUp with one that speaks TLS. Its port is its own, so the
    // address below is built from the new object.
    manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint, base + ".pem",
                                             base + ".key");
    manager_->Expect(QelCsRavoGetVersion());
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_DEBUG, QEL_LOG_LEVEL_INFO});
    // Kept in a named string because the start data stores only its pointer.
    std::string caFile = base + ".pem";
    AppRavoClientStartData_ d = StartData("localhost:" + std::to_string(manager_->port()));
    d.caCertificateFile = caFile.c_str();
    d.verifyManager = 1;
    Start(&d);
    StartUpdates();
    EXPECT_EQ(AppRavoClientGetConnectionPath(client_), 1);
    EXPECT_TRUE(log.Contains("Connecting to ZeltoManager localhost:"));
    // One request and its answer over the encrypted connection show that it works beyond the
    // registration.
    Command(StartRing, QELCSRAVOPARSERRESPONSE_StartRing);
    auto* invite = static_cast<AppRavoEndpointInviteRequest_*>(app_.Take(APP_RAVO_EVENT_INVITE));
    ASSERT_NE(invite, nullptr);
    EXPECT_TRUE(AppRavoEndpointInviteClose(endpoint_, invite));
    ASSERT_TRUE(AppRavoClientStop(client_));
    ASSERT_TRUE(WaitNotifications(QELCSRAVOPARSERNOTIFICATION_Exit, 1));
    ASSERT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(client_); }));
}

// Web proxies that discovery finds towards the manager (path 1 gives
// connection path 3): squid and tinyproxy. Squid as the reverse proxy
// named by a URL (path 2 gives connection path 2): plain behind an http
// URL, and behind stunnel for TLS to the proxy with an https URL. Each way
// the proxy opens a CONNECT tunnel to the manager.
TEST_F(RavoClientLoopback, ThroughProxies)
{
    if (!inside_)
        return;
    qeltest::Run("cd " + dir_ +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-keyout proxy.key -out proxy.pem -days 1 -subj /CN=proxy 2>/dev/null");
    qeltest::Squid squid(dir_);
    ASSERT_TRUE(squid.ok());
    qeltest::Tinyproxy tinyproxy(dir_);
    ASSERT_TRUE(tinyproxy.ok());
    // Accepts TLS on its own port and forwards to squid, which makes squid reachable as a TLS
    // proxy.
    qeltest::TlsFront front(dir_, squid.port(), dir_ + "/proxy.pem", dir_ + "/proxy.key");
    ASSERT_TRUE(front.ok());
    const std::string tunnel = "CONNECT " + Address();
    // Counts how often the CONNECT line occurs. The proxy logs grow over the cases, and squid
    // serves three of the four, so what matters is an increase and not mere presence.
    auto tunnels = [](const std::string& log, const std::string& line)
    {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    struct Case
    {
        const char* name;
        bool reverse;
        bool tls; // to the proxy
        bool tiny;
    };
    for (const Case& c : {Case{"squid", false, false, false}, Case{"tinyproxy", false, false, true},
                          Case{"reverse squid", true, false, false},
                          Case{"reverse stunnel then squid", true, true, false}})
    {
        SCOPED_TRACE(c.name);
        // Tinyproxy for its own case, the stunnel port if TLS to the proxy is wanted, squid itself
        // otherwise.
        std::string port = std::to_string(c.tiny  ? tinyproxy.port()
                                          : c.tls ? front.port()
                                                  : squid.port());
        // Replaces the answer of the previous round, as the port differs from case to case.
        qeltest::WpadScript("https://zm.example.net",
                            {1, APP_WPAD_ACCESS_PROXY, "127.0.0.1", port});
        AppWpadData_ manager{};
        AppWpadConstruct(&manager, "https://zm.example.net", "", 1);
        // The scheme matches the TLS flag here but does not set it; reverseProxyTls below does
        // that.
        std::string reverseUrl = c.tls ? "https://127.0.0.1" : "http://127.0.0.1";
        size_t before =
            c.tiny ? tunnels(tinyproxy.Log(), tunnel) : tunnels(squid.AccessLog(), tunnel);
        qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_DEBUG, QEL_LOG_LEVEL_INFO});
        manager_->Expect(QelCsRavoGetVersion(), 0);
        AppRavoClientStartData_ d = StartData(Address(), c.reverse ? 2 : 1);
        if (c.reverse)
        {
            d.reverseProxyAddress = reverseUrl.c_str();
            d.reverseProxyPort = port.c_str();
            d.reverseProxyTls = c.tls;
            d.proxyKind = 2;
        }
        else
            d.managerDiscovery = &manager;
        Start(&d);
        EXPECT_EQ(AppRavoClientGetConnectionPath(client_), c.reverse ? 2 : 3);
        EXPECT_TRUE(log.Contains(c.reverse
                                     ? "Connecting to ZM using ReverseProxy 127.0.0.1:" + port +
                                           ". TLS for ReverseProxy = " + (c.tls ? "1" : "0")
                                     : "Connecting to ZM using WebProxy 127.0.0.1:" + port +
                                           ". TLS for WebProxy = 0"));
        StartUpdates();
        Command(StartAlert, QELCSRAVOPARSERRESPONSE_StartAlert);
        auto* calling =
            static_cast<AppRavoEndpointCallingRequest_*>(app_.Take(APP_RAVO_EVENT_CALLING));
        ASSERT_NE(calling, nullptr);
        EXPECT_TRUE(AppRavoEndpointCallingClose(endpoint_, calling));
        ASSERT_TRUE(AppRavoClientStop(client_));
        // The connection has to be down before the log is read, as squid writes its entry on
        // close, and before the next case starts the same client.
        ASSERT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(client_); }));
        // Tinyproxy logs the tunnel as it opens, squid once it has closed.
        EXPECT_TRUE(WaitFor(
            [&]
            {
                return (c.tiny ? tunnels(tinyproxy.Log(), tunnel)
                               : tunnels(squid.AccessLog(), tunnel)) > before;
            }));
    }
}

// Through the relay: path 2 when no web proxy is found towards the
// manager, and path 1 with squid found towards both the manager and the
// relay (connection path 4: a CONNECT tunnel to the relay).
TEST_F(RavoClientLoopback, ThroughTheRelay)
{
    if (!inside_)
        return;
    {
        qeltest::Squid squid(dir_);
        ASSERT_TRUE(squid.ok());
        qelpeer::ZeltoProxyRelay relay;
        std::string relayPort = std::to_string(relay.Port());
        std::string squidPort = std::to_string(squid.port());
        qeltest::WpadAnswer found{1, APP_WPAD_ACCESS_PROXY, "127.0.0.1", squidPort};
        qeltest::WpadScript("https://zm.example.net", found);
        // The proxy's question is keyed by the relay's address, because its discovery data carries
        // no URL.
        qeltest::WpadScript("127.0.0.1", found);
        AppWpadData_ manager{}, proxy{};
        AppWpadConstruct(&manager, "https://zm.example.net", "", 1);
        AppWpadConstruct(&proxy, "", "", 1);
        // The first round takes path 2 without discovery and reaches the relay directly. The
        // second takes path 1 with squid found for both questions.
        for (bool viaSquid : {false, true})
        {
            SCOPED_TRACE(viaSquid ? "squid then relay" : "relay");
            qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_DEBUG, QEL_LOG_LEVEL_INFO});
            manager_->Expect(QelCsRavoGetVersion(), 0);
            AppRavoClientStartData_ d = StartData(Address(), viaSquid ? 1 : 2);
            d.zeltoProxyAddress = "127.0.0.1";
            d.zeltoProxyPort = relayPort.c_str();
            d.proxyKind = 1;
            if (viaSquid)
            {
                d.managerDiscovery = &manager;
                d.proxyDiscovery = &proxy;
            }
            Start(&d);
            EXPECT_EQ(AppRavoClientGetConnectionPath(client_), viaSquid ? 4 : 2);
            EXPECT_TRUE(log.Contains(
                viaSquid ? "Connecting to ZM through Web proxy 127.0.0.1:" + squidPort +
                               " and ZeltoProxy 127.0.0.1:" + relayPort +
                               ". TLS for WebProxy = 0 and ZeltoProxy = 0"
                         : "Connecting to ZM using ZeltoProxy 127.0.0.1:" + relayPort +
                               ". TLS for ZeltoProxy = 0"));
            StartUpdates();
            Command(JoinConf, QELCSRAVOPARSERRESPONSE_JoinConf);
            auto* join = static_cast<AppRavoEndpointJoinRequest_*>(app_.Take(APP_RAVO_EVENT_JOIN));
            ASSERT_NE(join, nullptr);
            EXPECT_TRUE(AppRavoEndpointJoinClose(endpoint_, join));
            ASSERT_TRUE(AppRavoClientStop(client_));
            ASSERT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(client_); }));
        }
        // At least one session for each round.
        EXPECT_GE(relay.SessionCount(), 2u);
        EXPECT_TRUE(WaitFor(
            [&] {
                // The tunnel has to lead to the relay's port and not to the manager's, which tells
                // connection path 4 from path 3.
                return squid.AccessLog().find("CONNECT 127.0.0.1:" + relayPort) !=
                       std::string::npos;
            }));
    }
}

// stunnel in front of a plain port, on the given port (0: a free one); 443
// is the port that makes a web proxy a TLS one.
class TlsFrontAt : public qeltest::LoopbackProxy
{
  public:
    // The certificate is given as a path without its ending; the .pem and .key files beside it are
    // both used.
    TlsFrontAt(const std::string& dir, uint16_t port, uint16_t to, const std::string& certificate)
    {
        // With 0 the free port already chosen by the base class is kept.
        if (port)
            port_ = port;
        const std::string conf = dir + "/front-" + std::to_string(port_) + ".conf";
        // The stream is a temporary, so the file is written out and closed at the end of the
        // statement, before stunnel reads it. Running in the foreground keeps stunnel the very
        // process that was launched.
        std::ofstream(conf) << "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" << port_
                            << "\nconnect = 127.0.0.1:" << to << "\ncert = " << certificate
                            << ".pem\nkey = " << certificate << ".key\n";
        Launch({"stunnel4", conf});
    }
};

// Every TLS hop to the manager is checked against the trust list given in
// the start data: a reverse proxy, a web proxy (TLS on port 443) and the
// relay, each behind stunnel. The manager and the trusted proxy carry
// certificates of one authority, named by address (IP:127.0.0.1); the rogue
// proxy's certificate, for the same address, comes from another authority
// and ends the attempt before anything reaches the manager.
TEST_F(RavoClientLoopback, ProxyCertificatesCheckedAgainstTheTrustList)
{
    if (!inside_)
        return;
    // Makes two authorities and three leaf certificates. An entry such as rogue:rogue-ca is split
    // at the colon: the left part names the leaf files, the right part the authority that signs
    // them.
    qeltest::Run("cd " + dir_ +
                 " && gen() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                 "-nodes -days 1 \"$@\" 2>/dev/null; }"
                 " && gen -keyout ca.key -out ca.pem -subj '/CN=Test CA'"
                 " && gen -keyout rogue-ca.key -out rogue-ca.pem -subj '/CN=Rogue CA'"
                 " && for leaf in manager:ca proxy:ca rogue:rogue-ca; do"
                 " gen -keyout ${leaf%:*}.key -out ${leaf%:*}.pem -subj /CN=${leaf%:*}"
                 " -addext subjectAltName=IP:127.0.0.1 -CA ${leaf#*:}.pem -CAkey ${leaf#*:}.key;"
                 " done");
    manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint,
                                             dir_ + "/manager.pem", dir_ + "/manager.key");
    qeltest::Squid squid(dir_);
    ASSERT_TRUE(squid.ok());
    qelpeer::ZeltoProxyRelay relay;
    // Holds only the first authority, so a certificate signed by the rogue one cannot be verified
    // with it.
    const std::string trustList = dir_ + "/ca.pem";
    enum Way
    {
        kReverse,
        kWeb,
        kRelay
    };
    const struct
    {
        const char* name;
        Way way;
        const char* certificate; // of the proxy
        bool registers;
    } cases[] = {
        {"reverse proxy, trusted", kReverse, "proxy", true},
        {"reverse proxy, unknown authority", kReverse, "rogue", false},
        {"web proxy, trusted", kWeb, "proxy", true},
        {"web proxy, unknown authority", kWeb, "rogue", false},
        {"relay, trusted", kRelay, "proxy", true},
        {"relay, unknown authority", kRelay, "rogue", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A web proxy must sit on port 443 to be spoken to with TLS; the others take any free
        // port. The front ends with its case, which frees 443 for the next. Behind it stands the
        // relay for the relay cases and squid for the rest.
        TlsFrontAt front(dir_, c.way == kWeb ? 443 : 0,
                         c.way == kRelay ? relay.Port() : squid.port(), dir_ + "/" + c.certificate);
        ASSERT_TRUE(front.ok());
        const std::string port = std::to_string(front.port());
        qeltest::WpadScript("https://zm.example.net",
                            {1, APP_WPAD_ACCESS_PROXY, "127.0.0.1", port});
        AppWpadData_ discovery{};
        AppWpadConstruct(&discovery, "https://zm.example.net", "", 1);
        // Path 1 lets the found web proxy be used; path 2 goes to the reverse proxy or the relay.
        AppRavoClientStartData_ d = StartData(Address(), c.way == kWeb ? 1 : 2);
        d.caCertificateFile = trustList.c_str();
        // This flag does double duty: besides checking the manager, it is what passes the CA file
        // on to the proxies.
        d.verifyManager = 1;
        if (c.way == kReverse)
        {
            d.proxyKind = 2;
            d.reverseProxyAddress = "https://127.0.0.1";
            d.reverseProxyPort = port.c_str();
            d.reverseProxyTls = 1;
        }
        else if (c.way == kRelay)
        {
            d.proxyKind = 1;
            d.zeltoProxyAddress = "127.0.0.1";
            d.zeltoProxyPort = port.c_str();
            d.zeltoProxyTls = 1;
        }
        else
            d.managerDiscovery = &discovery;
        qeltest::LogCapture tls("QelCsTls", {QEL_LOG_LEVEL_ERROR});
        manager_->Expect(QelCsRavoGetVersion(), 0);
        // The baseline for the rejected cases, since the manager has already received documents in
        // earlier ones.
        const size_t before = manager_->Count();
        if (c.registers)
        {
            Start(&d);
            EXPECT_EQ(AppRavoClientGetConnectionPath(client_), c.way == kWeb ? 3 : 2);
        }
        else
        {
            // Not the Start helper, which waits for an accepted Join and would fail here.
            ASSERT_TRUE(AppRavoClientStart(client_, &d));
            // The issuer in the log shows that the rejection concerns the proxy's certificate and
            // not the manager's, which the other authority signed.
            ASSERT_TRUE(WaitFor([&] { return tls.Contains("issuerName=/CN=Rogue CA"); }))
                << ::testing::PrintToString(tls.Messages());
            EXPECT_TRUE(tls.Contains("Certificate verification failed"));
            // Gives a document that slipped through time to arrive before the count is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(manager_->Count(), before);
            EXPECT_FALSE(AppRavoClientIsRegistered(client_));
        }
        // Also ends the attempts of a client that never registered, so that the next case begins
        // idle.
        ASSERT_TRUE(AppRavoClientStop(client_));
        ASSERT_TRUE(WaitFor([&] { return AppRavoClientIsIdle(client_); }));
    }
}

// Start and stop a hundred times: no thread and (under LSan) no memory
// left behind.
TEST_F(RavoClientLoopback, StartStopCycles)
{
    if (!inside_)
        return;
    // The fixture's client and manager already exist and their threads are part of the baseline;
    // only what the cycles add would show.
    const size_t before = ThreadCount();
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        SCOPED_TRACE(cycle);
        // Every endpoint client counts its message ids from 0 again.
        manager_->Expect(QelCsRavoGetVersion(), 0);
        Register();
        ASSERT_TRUE(AppRavoClientStop(client_));
        // Idle alone is not enough: the endpoint client pointer must be null as well, which shows
        // that the old one has been let go before the next cycle builds another.
        ASSERT_TRUE(WaitFor(
            [&] { return AppRavoClientIsIdle(client_) && !client_->endpointClient.load(); }));
    }
    EXPECT_EQ(ThreadCount(), before);
}

} // namespace
