// The endpoint client on the manual clock: its timers run on a manager the
// test executes by hand, the back-off draw is fixed, and the test conference
// manager answers on loopback inside a network namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QelCsVuZovevi.h"
#include "QelCsVuZoveviInternal.h"
#include "QelCsVuZoveviTesting.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavoClientTesting.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

namespace
{

using namespace ravotest;
using qelpeer::RavoAnswer;
using qelpeer::RavoDocument;
using qelpeer::RavoManager;

// Both sides are built with the same two ids. A Connect that names another endpoint id ends the
// registration with BadConnect.
const char* const kEndpoint = "ep-1";
const char* const kManager = "manager-1";

constexpr int kResponse = QELCSRAVOPARSERCONTENT_Response;
constexpr int kNotification = QELCSRAVOPARSERCONTENT_Notification;

// The owner: commands accepted, status changes and acknowledgements noted.
struct Owner
{
    // Callbacks can arrive on other threads while the test thread reads, so the list is touched
    // only under this lock.
    std::mutex mutex;
    std::vector<std::string> events;
    // The verdict given to every command that asks for one. Callbacks read it without the lock, so
    // change it between commands, as the refusal case does once the previous answer has arrived.
    bool accept = true;

    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(line);
    }
    // Returns a copy, so a test can search or compare it while callbacks go on appending.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    static Owner* Of(void* p) { return static_cast<Owner*>(p); }
};

// Entries stand in the member order of QelCsVuZoveviCallbacks. Each one notes a line whose exact
// text the tests compare, so a changed word here breaks the expected lists below. The four that
// receive a request answer it at once with the owner's verdict.
const QelCsVuZoveviCallbacks kCallbacks = {
    [](QelCsVuZovevi*, void* u) { Owner::Of(u)->Add("StartUpdates"); },
    [](QelCsVuZovevi* ep, void* u, QelCsRavoRequest* r, const QelString*, const QelString*, uint8_t,
       const QelString*, const QelString*, const QelString*, const QelDataBuffer*)
    {
        Owner::Of(u)->Add("JoinConf");
        // Answered from inside the callback, so the request pointer is not kept beyond the call.
        QelCsVuZoveviJoinConfResponse(ep, r, Owner::Of(u)->accept);
    },
    [](QelCsVuZovevi*, void* u) { Owner::Of(u)->Add("LeaveConf"); },
    [](QelCsVuZovevi* ep, void* u, QelCsRavoRequest* r, const QelString*, QelUint,
       const QelDataBuffer*)
    {
        Owner::Of(u)->Add("StartRing");
        QelCsVuZoveviStartRingResponse(ep, r, Owner::Of(u)->accept);
    },
    [](QelCsVuZovevi*, void* u) { Owner::Of(u)->Add("StopRing"); },
    [](QelCsVuZovevi* ep, void* u, QelCsRavoRequest* r, const QelString*, const QelDataBuffer*)
    {
        Owner::Of(u)->Add("StartAlert");
        QelCsVuZoveviStartAlertResponse(ep, r, Owner::Of(u)->accept);
    },
    [](QelCsVuZovevi*, void* u, QelCsRavoParserStopAlertReasonType reason)
    { Owner::Of(u)->Add("StopAlert " + std::to_string(reason)); },
    [](QelCsVuZovevi*, void* u, QelString* conferenceId, QelString*, uint8_t* ringing,
       QelCsRavoParserLastRingReasonType*, uint8_t*, QelCsRavoParserLastAlertReasonType*)
    {
        Owner::Of(u)->Add("EndpointStatus");
        // A value found nowhere else, so its presence in the EndpointStatus response proves that
        // the owner's output reached the manager.
        QelStringAssignCStr(conferenceId, "conf-9");
        *ringing = 1;
    },
    [](QelCsVuZovevi* ep, void* u, QelCsRavoRequest* r, const QelDataBuffer*)
    {
        Owner::Of(u)->Add("AppMsg");
        QelCsVuZoveviAppMsgResponse(ep, r, Owner::Of(u)->accept, nullptr);
    },
    [](QelCsVuZovevi*, void* u, void*, uint8_t received)
    { Owner::Of(u)->Add("EndpointChanged " + std::to_string(received)); },
    [](QelCsVuZovevi*, void* u, void*, uint8_t received, uint8_t accepted)
    { Owner::Of(u)->Add("AppEvent " + std::to_string(received) + " " + std::to_string(accepted)); },
    [](QelCsVuZovevi*, void* u, QelCsVuZoveviStatus status, QelCsVuZoveviState)
    { Owner::Of(u)->Add(std::string("Status ") + QelCsVuZoveviStatusStr(status)); },
};

// One endpoint client with its hand-driven timers and its manager.
class Rig
{
  public:
    // Builds the timers first, then the manager, then the client, because the client is
    // constructed on the timers and later dials the manager's port. Nothing is sent until Start,
    // which leaves a test time to script the manager's answers.
    explicit Rig(QelUint heartbeatSeconds = 0, const std::string& certificate = "",
                 const std::string& key = "")
    {
        EXPECT_TRUE(QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
        manager_ =
            std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint, certificate, key);
        // The version is read at this moment, so a test that changes the compatibility mode must
        // do so before it builds its Rig.
        manager_->Expect(QelCsRavoGetVersion());
        // This hook holds for every client constructed while it is set. It is therefore set just
        // around the Construct call and cleared right after it, so that a later client gets its
        // private loop again.
        QelCsVuZoveviUseTimerManagerForTesting(&timers_);
        built_ = QelCsVuZoveviConstruct(&ep_, nullptr, Str(kEndpoint), Str("Desk"), nullptr,
                                        nullptr, nullptr, heartbeatSeconds, nullptr, -1, 1,
                                        &kCallbacks, &owner_) != nullptr;
        QelCsVuZoveviUseTimerManagerForTesting(nullptr);
        EXPECT_TRUE(built_);
    }
    // Takes things down in the reverse order. The client's timers are registered with timers_, so
    // the client has to be gone before that manager is destructed.
    ~Rig()
    {
        // Without a successful Construct ep_ is raw memory, and destructing it would work on
        // garbage.
        if (built_)
            QelCsVuZoveviDestruct(&ep_);
        manager_.reset();
        QelTimerManagerDestruct(&timers_);
    }
    // Plain, or TLS trusting caFile, to the manager by the given host name.
    void Start(const std::string& caFile = "", const std::string& host = "127.0.0.1",
               uint8_t tls12Only = 0)
    {
        // The port is asked of the manager rather than fixed, so every Rig dials its own manager.
        std::string address = host + ":" + std::to_string(manager_->port());
        if (caFile.empty())
            EXPECT_TRUE(QelCsVuZoveviChangeZmAddress(&ep_, Str(kManager), Str(address)));
        else
            EXPECT_TRUE(QelCsVuZoveviChangeZmAddressSecure(&ep_, Str(kManager), Str(address),
                                                           Str(caFile), nullptr, nullptr, nullptr,
                                                           tls12Only));
        EXPECT_TRUE(QelCsVuZoveviStart(&ep_));
    }
    QelCsVuZoveviState State()
    {
        QelCsVuZoveviState state;
        QelCsVuZoveviGetStatus(&ep_, &state);
        return state;
    }
    QelCsVuZoveviStatus Status() { return QelCsVuZoveviGetStatus(&ep_, nullptr); }
    // Answers arrive in real time while the manual clock stands still, so this polls. No heartbeat
    // or time-out can fire during the wait, since only Tick moves the clock and runs the timers.
    bool WaitState(QelCsVuZoveviState state)
    {
        return WaitFor([&] { return State() == state; });
    }
    // Joining -> WaitStartUpdating -> Running with the manager's default answers.
    void ToRunning()
    {
        // A failed ASSERT in here leaves only this helper; the calling case carries on and will
        // show further failures that follow from the first.
        Start();
        ASSERT_TRUE(WaitState(QELCSVUZOVEVI_State_WaitStartUpdating));
        Command(StartUpdates, QELCSRAVOPARSERCOMMAND_StartUpdates);
        ASSERT_TRUE(WaitState(QELCSVUZOVEVI_State_Running));
    }
    RavoDocument Command(const RavoManager::Builder& build, int answerSubType,
                         int answerType = kResponse)
    {
        // The count is taken before sending, so the wait below looks only at documents that arrive
        // afterwards and cannot pick up an older response of the same sub-type.
        size_t from = manager_->Count();
        unsigned id = manager_->SendCommand(build);
        RavoDocument doc;
        EXPECT_TRUE(manager_->WaitFor(answerType, answerSubType, &doc, from));
        // Ties the answer to this very command, not just to its kind.
        EXPECT_EQ(doc.messageId, id);
        return doc;
    }
    // One heartbeat tick, after what the network delivered has settled.
    void Tick(QelTime delta = 10 * kSecond)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The clock moves first, and Execute then runs whatever has become due, on the calling
        // thread. The effects of the tick on the client have therefore happened when Tick returns,
        // while the manager's replies still need a wait.
        QelTimeAdvanceManualMonotonicTimeForTesting(delta);
        QelTimerManagerExecute(&timers_, 0);
    }
    // Waits until no Join (or heartbeat) is outstanding any more.
    bool Settled()
    {
        return WaitFor(
            [&]
            {
                // The two flags are guarded by the client's own lock, and reading both under one
                // hold gives a consistent pair.
                QelMutexLock(&ep_.mutex);
                bool idle = !ep_.joinOutstanding && !ep_.heartbeatOutstanding;
                QelMutexUnlock(&ep_.mutex);
                return idle;
            });
    }
    // Counts from the start of the manager, not from the last call. After a restart the expected
    // ConnCheck count is therefore 2, the first registration's included.
    size_t Notifications(int subType)
    {
        size_t n = 0;
        for (const RavoDocument& d : manager_->Received())
            n += d.type == kNotification && d.subType == subType;
        return n;
    }

    QelTimerManager timers_;
    QelCsVuZovevi ep_;
    // Tells the destructor whether ep_ was constructed; tests may also assert on it before using
    // the Rig.
    bool built_ = false;
    Owner owner_;
    std::unique_ptr<RavoManager> manager_;
};

// Gives every test the same start: the module initialised, a clock that moves only by hand and a
// back-off without randomness. The settings are process-wide, so TearDown puts each of them back
// before the next test runs.
class VuZoveviTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelCsVuZoveviInitialize());
        // Set before a Rig is built, so that the client takes its times from this clock from the
        // beginning.
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        // A draw of 0 adds no skip, which makes the tick of a restart predictable, such as the 130
        // s expected below.
        QelCsVuZoveviSetBackoffDrawForTesting(true, 0);
    }
    void TearDown() override
    {
        QelCsVuZoveviSetBackoffDrawForTesting(false, 0);
        // Restores the mode even when a test left early through a failed ASSERT, before its own
        // reset.
        QelCsRavoSetCompatibilityMode(QELCSRAVO_MODE_CURRENT);
        QelTimeClearManualMonotonicTimeForTesting();
        QelCsVuZoveviUninitialize();
    }
};

TEST_F(VuZoveviTest, HeartbeatTimeoutFromSeconds)
{
    // Pairs of seconds given and seconds in force. 0 selects the default of 40, 5 and 19 are
    // raised to the floor of 20, and 20 and 300 pass unchanged. The number as given is kept beside
    // it, because that is the one the Join carries.
    const std::pair<QelUint, QelTime> cases[] = {{0, 40}, {5, 20}, {19, 20}, {20, 20}, {300, 300}};
    for (const auto& [given, seconds] : cases)
    {
        SCOPED_TRACE(given);
        Rig rig(given);
        EXPECT_EQ(rig.ep_.heartbeatTimeout, seconds * kSecond);
        EXPECT_EQ(rig.ep_.heartbeatTimeoutSeconds, given);
    }
}

// The attempt rule with a fixed draw: which due counts attempt, and the
// skip the draw adds at a window's first count.
TEST_F(VuZoveviTest, AttemptRuleAndBackoff)
{
    // Status and count are set by hand below. Nothing in this test runs the timers, so no tick
    // changes them in between.
    Rig rig;
    struct Case
    {
        QelCsVuZoveviStatus status;
        QelUint count;
        uint32_t draw;
        bool attempts;
        QelUint countAfter;
    };
    // Counts 0 to 5 attempt each time. From 6 the attempts come every 4 counts (6, 10, 14), from
    // 18 every 8 (18, 26), and from 12282 every 4096 without end. At the first count of a window
    // the draw, modulo the period, is added on top of the usual step: count 6 with draw 7 gives 6
    // + 1 + 3 = 10, so the very next tick attempts again. The start of the last window fits
    // windows of three periods that double: 6 + 12 * 1023 = 12282. OK and LongAuthWait attempt and
    // reset the count.
    const Case cases[] = {
        {QELCSVUZOVEVI_Status_NoComms, 0, 0, true, 1},
        {QELCSVUZOVEVI_Status_NoComms, 5, 0, true, 6},
        {QELCSVUZOVEVI_Status_ContactLost, 6, 0, true, 7},
        {QELCSVUZOVEVI_Status_ZmSysErr, 6, 3, true, 10}, // skips 3 further counts
        {QELCSVUZOVEVI_Status_NoComms, 6, 7, true, 10},  // 7 mod 4
        {QELCSVUZOVEVI_Status_NoComms, 7, 0, false, 8},
        {QELCSVUZOVEVI_Status_NoComms, 8, 0, false, 9},
        {QELCSVUZOVEVI_Status_NoComms, 9, 0, false, 10},
        {QELCSVUZOVEVI_Status_NoComms, 10, 0, true, 11},
        {QELCSVUZOVEVI_Status_NoComms, 11, 0, false, 12},
        {QELCSVUZOVEVI_Status_NoComms, 14, 0, true, 15},
        {QELCSVUZOVEVI_Status_NoComms, 18, 5, true, 24}, // the second window: period 8
        {QELCSVUZOVEVI_Status_NoComms, 22, 0, false, 23},
        {QELCSVUZOVEVI_Status_NoComms, 26, 0, true, 27},
        {QELCSVUZOVEVI_Status_NoComms, 12282, 5000, true, 12282 + 1 + 5000 % 4096},
        {QELCSVUZOVEVI_Status_NoComms, 12282 + 4096, 0, true, 12282 + 4097},
        {QELCSVUZOVEVI_Status_NoComms, 12282 + 4095, 0, false, 12282 + 4096},
        {QELCSVUZOVEVI_Status_NoComms, 12282 + 12288, 0, true, 12282 + 12289}, // never ends
        {QELCSVUZOVEVI_Status_OK, 500, 0, true, 0},
        {QELCSVUZOVEVI_Status_LongAuthWait, 9, 0, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.status) + " n=" + std::to_string(c.count));
        QelCsVuZoveviSetBackoffDrawForTesting(true, c.draw);
        rig.ep_.status = c.status;
        rig.ep_.backoffCount = c.count;
        // The call both answers and advances the count, so it is made once per case and the count
        // is checked after it.
        EXPECT_EQ(QelCsVuZoveviHeartbeatAttemptRequest(&rig.ep_), c.attempts);
        EXPECT_EQ(rig.ep_.backoffCount, c.countAfter);
    }
    // At 10 s a tick, the last window's period is about 11.4 hours.
    EXPECT_NEAR(4096 * 10 / 3600.0, 11.4, 0.05);
}

TEST_F(VuZoveviTest, TextsOfValues)
{
    // Each text function is tried with a valid value and with one outside its range, where it must
    // return the Undefined text rather than read past its table.
    EXPECT_STREQ(QelCsVuZoveviStateStr(4), "QELCSVUZOVEVI_State_Running");
    EXPECT_STREQ(QelCsVuZoveviStateStr(9), "QELCSVUZOVEVI_State_Undefined");
    EXPECT_STREQ(QelCsVuZoveviStatusStr(15), "QELCSVUZOVEVI_Status_InternalError");
    EXPECT_STREQ(QelCsVuZoveviStatusStr(-1), "QELCSVUZOVEVI_Status_Undefined");
    EXPECT_STREQ(QelCsVuZoveviLastRingStr(4), "QELCSVUZOVEVI_LastRing_Accepted");
    EXPECT_STREQ(QelCsVuZoveviLastRingStr(5), "QELCSVUZOVEVI_LastRing_Undefined");
    EXPECT_STREQ(QelCsVuZoveviLastAlertStr(1), "QELCSVUZOVEVI_LastAlert_Canceled");
    EXPECT_STREQ(QelCsVuZoveviLastAlertStr(2), "QELCSVUZOVEVI_LastAlert_Undefined");
}

// Handlers reached without the network: states in which the RAVO client
// would hand them over.
TEST_F(VuZoveviTest, HandlersOutsideTheirStates)
{
    Rig rig;
    QelCsRavoClient* client = &rig.ep_.ravoClient;
    // The table the endpoint client gave to its RAVO client. Calling its entries directly plays
    // the network's part and makes events possible that a real manager would not send in this
    // state.
    const QelCsRavoClientCallbacks& handlers = client->callbacks;
    // Without a manager address Start waits for the manager.
    ASSERT_TRUE(QelCsVuZoveviStart(&rig.ep_));
    EXPECT_EQ(rig.State(), QELCSVUZOVEVI_State_WaitConnect);
    QelCsRavoRequest request{nullptr, 7};
    // Neither event belongs to WaitConnect. Both must be dropped without moving the state, and the
    // empty event list below shows that the owner was not called either.
    handlers.EndpointStatus(client, &rig.ep_, &request);
    handlers.JoinAck(client, &rig.ep_, nullptr, 1, QELCSRAVOPARSERREJECTCODETYPE_OK, nullptr,
                     Str("s"), nullptr);
    EXPECT_EQ(rig.State(), QELCSVUZOVEVI_State_WaitConnect);
    // There is no registration to end yet, so Exit is refused instead of being reported through
    // the status.
    EXPECT_FALSE(QelCsVuZoveviExit(&rig.ep_));
    EXPECT_EQ(rig.owner_.Events(), std::vector<std::string>{});
    // A Connect naming another endpoint ends it; the id is kept.
    handlers.Connect(client, &rig.ep_, Str("ep-other"), Str(kManager), nullptr, 0);
    EXPECT_EQ(rig.State(), QELCSVUZOVEVI_State_Idle);
    EXPECT_EQ(rig.Status(), QELCSVUZOVEVI_Status_BadConnect);
    QelString out;
    QelStringConstructDefault(&out, QelMallocAllocatorGet());
    // The getter has an id to give only because the Connect above named a different endpoint; the
    // owner can use it to show which id the manager expects.
    ASSERT_NE(QelCsVuZoveviGetExpectedEndpointId(&rig.ep_, &out), nullptr);
    EXPECT_STREQ(QelStringGetCStr(&out), "ep-other");
    QelStringDestruct(&out);
    // Start again does nothing; Stop is final.
    EXPECT_TRUE(QelCsVuZoveviStart(&rig.ep_));
    QelCsVuZoveviStop(&rig.ep_);
    EXPECT_EQ(rig.State(), QELCSVUZOVEVI_State_Stopped);
    // Start still answers true after Stop, so the state, not the return value, shows that nothing
    // was started.
    EXPECT_TRUE(QelCsVuZoveviStart(&rig.ep_));
    EXPECT_EQ(rig.State(), QELCSVUZOVEVI_State_Stopped);
}

// A Join that cannot follow its ConnCheckAck leaves nothing outstanding,
// so the next allowed tick starts over with a ConnCheck.
TEST_F(VuZoveviTest, UnsentJoinAfterConnCheckIsRetried)
{
    Rig rig;
    QelCsRavoClient* client = &rig.ep_.ravoClient;
    ASSERT_TRUE(QelCsVuZoveviStart(&rig.ep_));
    // The manager connects (no contact exists, so nothing can be sent).
    client->callbacks.Connect(client, &rig.ep_, Str(kEndpoint), Str(kManager), nullptr, 1);
    // The Connect itself moves the state, although no ConnCheck could be sent for lack of a
    // contact.
    ASSERT_EQ(rig.State(), QELCSVUZOVEVI_State_Joining);
    rig.ep_.joinOutstanding = 1; // as if the ConnCheck had gone out
    // The capture begins after the Connect, so the texts looked for below stem from the
    // ConnCheckAck and the tick, not from the first attempt to send.
    qeltest::LogCapture log("QelCsVuZovevi", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_ERROR});
    client->callbacks.ConnCheckAck(client, &rig.ep_, nullptr, 1, Str(kManager), Str("10.0.0.1"));
    EXPECT_TRUE(log.Contains("Could not send Join in ConnCheckAck"));
    // If the flag stayed set, the tick below would regard a Join as still under way and would not
    // start over with a ConnCheck.
    EXPECT_EQ(rig.ep_.joinOutstanding, 0);
    rig.Tick();
    EXPECT_TRUE(log.Contains("resending ConnCheck to ZeltoManager"));
}

size_t ThreadCount()
{
    size_t n = 0;
    // Linux keeps one directory per thread of the process here, so counting the directories counts
    // the live threads.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        n += entry.is_directory();
    return n;
}

// The private timer loop and the RAVO client's socket engine come and go
// with the endpoint client.
TEST_F(VuZoveviTest, CyclesKeepTheThreadCount)
{
    // No timer manager is set for this test, so each client runs its private loop with real
    // threads, and the draw is random as in normal use.
    QelCsVuZoveviSetBackoffDrawForTesting(false, 0);
    const size_t before = ThreadCount();
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        Owner owner;
        QelCsVuZovevi ep;
        ASSERT_NE(QelCsVuZoveviConstruct(&ep, nullptr, Str(kEndpoint), nullptr, nullptr, nullptr,
                                         nullptr, 0, nullptr, -1, 1, &kCallbacks, &owner),
                  nullptr);
        ASSERT_TRUE(QelCsVuZoveviStart(&ep));
        if (cycle == 0)
        {
            // Proves once that a started client does add threads. Without this the equality at the
            // end would also hold if no thread had ever been created.
            EXPECT_GT(ThreadCount(), before);
        }
        QelCsVuZoveviStop(&ep);
        QelCsVuZoveviDestruct(&ep);
    }
    // Exact equality needs Destruct to wait until its threads have ended. One thread left behind
    // per cycle would show up here as 100 too many.
    EXPECT_EQ(ThreadCount(), before);
}

// Runs the same fixture inside a network namespace. Where that is not the case, SetUp, the test
// body and TearDown all do nothing, which is why each test of this class begins by checking
// inside_.
class VuZoveviLoopback : public VuZoveviTest
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (inside_)
            VuZoveviTest::SetUp();
    }
    void TearDown() override
    {
        // Mirrors SetUp, so that the module is uninitialised only if it was initialised here.
        if (inside_)
            VuZoveviTest::TearDown();
    }
    bool inside_ = false;
};

// State x event, each case from a fresh endpoint client and manager.
TEST_F(VuZoveviLoopback, StatesAndEvents)
{
    if (!inside_)
        return;
    struct Case
    {
        const char* name;
        std::function<void(Rig&)> run;
    };
    const Case cases[] = {
        {"JoinAck OK moves on without a status change; StartUpdates runs",
         [](Rig& r)
         {
             r.ToRunning();
             // No Status line appears, because the status was OK from the start and only the state
             // moved.
             EXPECT_EQ(r.owner_.Events(), std::vector<std::string>{"StartUpdates"});
             EXPECT_EQ(r.Notifications(QELCSRAVOPARSERNOTIFICATION_ConnCheck), 1u);
             RavoDocument join;
             ASSERT_TRUE(
                 r.manager_->WaitFor(kNotification, QELCSRAVOPARSERNOTIFICATION_Join, &join));
             EXPECT_NE(join.text.find("<EndpointName>Desk</EndpointName>"), std::string::npos);
             // The Rig passes no local address, so the client had to determine this one itself.
             EXPECT_NE(join.text.find("<LocalAddress>127.0.0.1"), std::string::npos);
             QelString out;
             QelStringConstructDefault(&out, QelMallocAllocatorGet());
             ASSERT_NE(QelCsVuZoveviGetParticipantId(&r.ep_, &out), nullptr);
             // The client was never given this value or the version below, so both must have come
             // from the manager's JoinAck.
             EXPECT_STREQ(QelStringGetCStr(&out), "participant-1");
             ASSERT_NE(QelCsVuZoveviGetServerSysVersion(&r.ep_, &out), nullptr);
             EXPECT_STREQ(QelStringGetCStr(&out), "9.9.9");
             QelStringDestruct(&out);
         }},
        {"no answer while joining: NoComms at 30 s, restart at the first allowed tick from "
         "120 s",
         [](Rig& r)
         {
             // Without an answer to the ConnCheck no Join follows, so the client stays at the
             // first step for the whole case.
             r.manager_->Script("ConnCheck", {RavoAnswer::Silence});
             qeltest::LogCapture log("QelCsVuZovevi", {QEL_LOG_LEVEL_INFO});
             r.Start();
             std::vector<int> restarts;
             for (int second = 10; second <= 140; second += 10)
             {
                 r.Tick();
                 bool noComms = r.Status() == QELCSVUZOVEVI_Status_NoComms;
                 // Checked at every tick in both directions: not reported at 10 and 20 s, reported
                 // at 30 s and still in force at 140 s.
                 EXPECT_EQ(noComms, second >= 30) << second;
                 // The log keeps its lines, so after the first restart the text is found at every
                 // later tick. The check for an empty list records only the first time.
                 if (log.Contains("Sending Join (after disconnect)") && restarts.empty())
                     restarts.push_back(second);
             }
             // From 30 s the counts run 0.. at each tick: 6 at 90 s attempts, 7 to 9
             // (100 to 120 s) do not, 10 at 130 s does.
             EXPECT_EQ(restarts, std::vector<int>{130});
         }},
        {"a ContactLost join keeps joining and reports it from 30 s",
         [](Rig& r)
         {
             r.manager_->Script("Join",
                                {RavoAnswer::Ack, QELCSRAVOPARSERREJECTCODETYPE_ContactLost});
             r.Start();
             for (int second = 10; second <= 30; second += 10)
             {
                 // The refusal must have been processed before the clock moves, or the tick would
                 // find the Join still outstanding. The status checks fall at 0, 10 and 20 s, and
                 // the third tick reaches 30 s.
                 ASSERT_TRUE(r.Settled());
                 EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_OK);
                 r.Tick();
             }
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_ContactLost);
             EXPECT_EQ(r.State(), QELCSVUZOVEVI_State_Joining);
         }},
        {"bad JoinAck codes end the registration",
         [](Rig& r)
         {
             // Unlike ContactLost, a wrong version will not cure itself, so this code ends the
             // registration instead of leading to another attempt.
             r.manager_->Script("Join",
                                {RavoAnswer::Ack, QELCSRAVOPARSERREJECTCODETYPE_BadVersion});
             r.Start();
             ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_Idle));
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_BadVersion);
         }},
        {"heartbeats every 10 s; none acknowledged for the timeout gives NoComms and a restart",
         [](Rig& r)
         {
             r.ToRunning();
             r.Tick();
             ASSERT_TRUE(WaitFor(
                 [&] { return r.Notifications(QELCSRAVOPARSERNOTIFICATION_Heartbeat) == 1; }));
             ASSERT_TRUE(r.Settled());
             // Scripted before the next tick, so the first heartbeat was acknowledged at 10 s and
             // the second, sent at 20 s, is the first one without an answer. The ticks at 30 and
             // 40 s change nothing. At 50 s the last acknowledgement is 40 s old, which is the
             // time-out that a Rig built with 0 seconds gets.
             r.manager_->Script("Heartbeat", {RavoAnswer::Silence});
             r.Tick(); // acknowledged one: the next goes out
             ASSERT_TRUE(WaitFor(
                 [&] { return r.Notifications(QELCSRAVOPARSERNOTIFICATION_Heartbeat) == 2; }));
             r.Tick();
             r.Tick();
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_OK);
             r.Tick(); // 40 s since the last acknowledgement
             // The owner hears of it; the status itself may already be OK
             // again, when the RAVO client had given up on the unanswered
             // heartbeat and the restart's Join went through at once.
             const std::string noComms =
                 std::string("Status ") + QelCsVuZoveviStatusStr(QELCSVUZOVEVI_Status_NoComms);
             EXPECT_TRUE(WaitFor(
                 [&]
                 {
                     const std::vector<std::string> events = r.owner_.Events();
                     return std::find(events.begin(), events.end(), noComms) != events.end();
                 }));
             // The second accepted connection shows that the restart dialled the manager anew
             // rather than going on with the old contact.
             EXPECT_TRUE(WaitFor([&] { return r.manager_->Accepted() == 2; }));
         }},
        {"NotAuthorized while Running ends it with BadComms",
         [](Rig& r)
         {
             r.ToRunning();
             // Once Running, this answer is final. The next case shows the same answer being
             // tolerated while the client still waits for authorization.
             r.manager_->Script(
                 "Heartbeat", {RavoAnswer::Ack, QELCSRAVOPARSERHEARTBEATSTATUSTYPE_NotAuthorized});
             r.Tick();
             ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_Idle));
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_BadComms);
         }},
        {"waiting for authorization: OK authorizes, NotAuthorized after 30 s is LongAuthWait",
         [](Rig& r)
         {
             // This code lets the Join succeed, so the state moves on, but leaves the client
             // unauthorized until a heartbeat is answered with OK.
             r.manager_->Script("Join",
                                {RavoAnswer::Ack, QELCSRAVOPARSERREJECTCODETYPE_WaitAuthorization});
             r.manager_->Script(
                 "Heartbeat", {RavoAnswer::Ack, QELCSRAVOPARSERHEARTBEATSTATUSTYPE_NotAuthorized});
             r.Start();
             ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_WaitStartUpdating));
             // Three ticks reach 30 s. Each heartbeat must be settled before the next tick, so
             // that its NotAuthorized answer is counted at the right time.
             for (int i = 0; i < 3; ++i)
             {
                 r.Tick();
                 ASSERT_TRUE(r.Settled());
             }
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_LongAuthWait);
             r.manager_->Script("Heartbeat", {RavoAnswer::Ack});
             r.Tick();
             EXPECT_TRUE(WaitFor([&] { return r.Status() == QELCSVUZOVEVI_Status_OK; }));
             // Authorization clears the status only; it still takes the manager's StartUpdates to
             // reach Running.
             EXPECT_EQ(r.State(), QELCSVUZOVEVI_State_WaitStartUpdating);
         }},
        {"Rejoin starts over with a ConnCheck",
         [](Rig& r)
         {
             r.ToRunning();
             r.manager_->Script("Heartbeat",
                                {RavoAnswer::Ack, QELCSRAVOPARSERHEARTBEATSTATUSTYPE_Rejoin});
             // Silencing the new ConnCheck holds the client in Joining. With an answer it could
             // pass through that state before the polling below ever saw it.
             r.manager_->Script("ConnCheck", {RavoAnswer::Silence});
             r.Tick();
             EXPECT_TRUE(r.WaitState(QELCSVUZOVEVI_State_Joining));
             EXPECT_TRUE(WaitFor(
                 [&] { return r.Notifications(QELCSRAVOPARSERNOTIFICATION_ConnCheck) == 2; }));
         }},
        {"a Reset option of -1: accepting response, then Idle with BadComms",
         [](Rig& r)
         {
             r.ToRunning();
             RavoDocument response =
                 r.Command([](unsigned id, const std::string& m) { return Reset(id, m, -1); },
                           QELCSRAVOPARSERCOMMAND_Reset);
             // A rejected command is answered with a result code of unknown, so the absence of
             // that text means the odd option was accepted.
             EXPECT_EQ(response.text.find("<ResultCode>unknown"), std::string::npos);
             // Read without a wait: by the time the manager has the response, the client must
             // already have reached Idle.
             EXPECT_EQ(r.State(), QELCSVUZOVEVI_State_Idle);
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_BadComms);
         }},
        {"Reset reboot",
         [](Rig& r)
         {
             r.ToRunning();
             r.Command([](unsigned id, const std::string& m) { return Reset(id, m, 2); },
                       QELCSRAVOPARSERCOMMAND_Reset);
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_RebootRequested);
         }},
        {"commands while Running are answered; the owner's refusal is a rejection",
         [](Rig& r)
         {
             r.ToRunning();
             const std::pair<RavoManager::Builder, int> commands[] = {
                 {JoinConf, QELCSRAVOPARSERCOMMAND_JoinConf},
                 {StartRing, QELCSRAVOPARSERCOMMAND_StartRing},
                 {StartAlert, QELCSRAVOPARSERCOMMAND_StartAlert},
                 {AppMsg, QELCSRAVOPARSERCOMMAND_AppMsg},
                 {LeaveConf, QELCSRAVOPARSERCOMMAND_LeaveConf},
                 {StopRing, QELCSRAVOPARSERCOMMAND_StopRing},
                 {StopAlert, QELCSRAVOPARSERCOMMAND_StopAlert},
                 {StartUpdates, QELCSRAVOPARSERCOMMAND_StartUpdates},
             };
             for (const auto& [build, subType] : commands)
             {
                 // Names the command by its sub-type in a failure message, since the loop body is
                 // the same for all of them.
                 SCOPED_TRACE(subType);
                 RavoDocument response = r.Command(build, subType);
                 EXPECT_EQ(response.text.find("unknown"), std::string::npos) << response.text;
             }
             RavoDocument status = r.Command(EndpointStatus, QELCSRAVOPARSERCOMMAND_EndpointStatus);
             EXPECT_NE(status.text.find("conf-9"), std::string::npos) << status.text;
             r.owner_.accept = false;
             RavoDocument refused = r.Command(JoinConf, QELCSRAVOPARSERCOMMAND_JoinConf);
             EXPECT_NE(refused.text.find("unknown"), std::string::npos) << refused.text;
             // StartUpdates appears once although it was sent twice. The second one, received
             // while Running, is answered but not passed on to the owner. The final JoinConf is
             // the refused one, which did reach the owner.
             EXPECT_EQ(r.owner_.Events(),
                       (std::vector<std::string>{"StartUpdates", "JoinConf", "StartRing",
                                                 "StartAlert", "AppMsg", "LeaveConf", "StopRing",
                                                 "StopAlert 1", "EndpointStatus", "JoinConf"}));
         }},
        {"commands before StartUpdates are rejected, EndpointStatus and AppMsg excepted",
         [](Rig& r)
         {
             r.Start();
             ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_WaitStartUpdating));
             for (const auto& [build, subType] :
                  {std::pair<RavoManager::Builder, int>{JoinConf, QELCSRAVOPARSERCOMMAND_JoinConf},
                   {LeaveConf, QELCSRAVOPARSERCOMMAND_LeaveConf}})
             {
                 RavoDocument response = r.Command(build, subType);
                 EXPECT_NE(response.text.find("unknown"), std::string::npos) << response.text;
             }
             r.Command(EndpointStatus, QELCSRAVOPARSERCOMMAND_EndpointStatus);
             r.Command(AppMsg, QELCSRAVOPARSERCOMMAND_AppMsg);
             // JoinConf and LeaveConf are missing from the list, so they were rejected by the
             // client itself and the owner never heard of them.
             EXPECT_EQ(r.owner_.Events(), (std::vector<std::string>{"EndpointStatus", "AppMsg"}));
         }},
        {"EndpointChanged and AppEvent while Running reach the owner with their outcome",
         [](Rig& r)
         {
             r.ToRunning();
             // With this code the manager acknowledges the event without accepting it, which the
             // owner sees below as received 1 and accepted 0.
             r.manager_->Script("AppEvent", {RavoAnswer::Ack, 1});
             EXPECT_TRUE(
                 QelCsVuZoveviSendEndpointChanged(&r.ep_, nullptr, Str("c"), nullptr, 0, 0, 0, 0));
             QelDataBuffer data;
             QelDataBufferConstruct(&data, 1, QelMallocAllocatorGet());
             QelDataBufferSetLength(&data, 1);
             QelDataBufferGetData(&data)[0] = 'e';
             EXPECT_TRUE(QelCsVuZoveviSendAppEvent(&r.ep_, nullptr, &data));
             // Destructed as soon as the call returns, so the client must be done with the
             // caller's bytes by then.
             QelDataBufferDestruct(&data);
             // Both outcomes arrive later from the network. The third event completes the list,
             // StartUpdates being the first.
             EXPECT_TRUE(WaitFor([&] { return r.owner_.Events().size() == 3; }));
             EXPECT_EQ(
                 r.owner_.Events(),
                 (std::vector<std::string>{"StartUpdates", "EndpointChanged 1", "AppEvent 1 0"}));
         }},
        {"Exit in Joining is refused; Exit and ExitAck end the registration",
         [](Rig& r)
         {
             r.manager_->Script("ConnCheck", {RavoAnswer::Silence});
             r.Start();
             EXPECT_FALSE(QelCsVuZoveviExit(&r.ep_));
             // Applies to the next ConnCheck only. The first one stays unanswered, and its
             // time-out of 8 s lies within the 10 s tick, so that tick can send another.
             r.manager_->Script("ConnCheck", {RavoAnswer::Ack});
             r.Tick(10 * kSecond); // time-out, then the resend
             ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_WaitStartUpdating));
             EXPECT_TRUE(QelCsVuZoveviExit(&r.ep_));
             ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_Idle));
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_ExitAcked);
         }},
        {"an Exit that cannot be sent answers true and reports ExitFailed",
         [](Rig& r)
         {
             r.ToRunning();
             // The RAVO client loses its manager behind the endpoint client's back.
             QelCsRavoClientChangeZmAddress(&r.ep_.ravoClient, nullptr, nullptr);
             QelCsRavoClientDisconnectZm(&r.ep_.ravoClient);
             // True means that the Exit was taken up, not that it was sent. The failure is
             // reported through the status, and the state is already Idle when the call returns.
             EXPECT_TRUE(QelCsVuZoveviExit(&r.ep_));
             EXPECT_EQ(r.State(), QELCSVUZOVEVI_State_Idle);
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_ExitFailed);
         }},
        {"an ExitAck that never comes is ExitFailed after 8 s",
         [](Rig& r)
         {
             r.manager_->Script("Exit", {RavoAnswer::Silence});
             r.ToRunning();
             EXPECT_TRUE(QelCsVuZoveviExit(&r.ep_));
             // The clock may move only once the Exit is really out, so that the time-out under
             // test belongs to that message.
             ASSERT_TRUE(
                 WaitFor([&] { return r.Notifications(QELCSRAVOPARSERNOTIFICATION_Exit) == 1; }));
             // At 8 s the wait for the ExitAck runs out, while the 10 s heartbeat is not yet due
             // and cannot interfere.
             r.Tick(8 * kSecond);
             EXPECT_EQ(r.State(), QELCSVUZOVEVI_State_Idle);
             EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_ExitFailed);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.built_);
        c.run(rig);
        // The manager keeps its own list of complaints about what it received, so a case fails on
        // a bad document even if its own checks passed.
        EXPECT_EQ(rig.manager_->Problems(), std::vector<std::string>{});
    }
}

// dumpcap on loopback, once a probe shows it capturing (its own "Capture
// started" comes before the interface is open on a busy machine). The
// probes and the drain marker are UDP to port 9; the dissections look at
// TCP only.
pid_t StartCapture(const std::string& capture)
{
    pid_t dumpcap =
        qeltest::Spawn({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp port 9", "-w", capture});
    EXPECT_TRUE(qeltest::WaitUntilCaptureIsLive(capture)) << "dumpcap did not start capturing";
    return dumpcap;
}

// Stops the capture once everything sent before is in its file.
void StopCapture(pid_t dumpcap, const std::string& capture)
{
    EXPECT_TRUE(qeltest::WaitUntilCaptureHoldsEverythingSent(capture));
    qeltest::Stop(dumpcap);
}

std::string TempDir()
{
    std::string dir = qeltest::Shell("mktemp -d");
    // The shell output ends with a line break, which would otherwise become part of every path and
    // command built from this name.
    dir.erase(dir.find_last_not_of('\n') + 1);
    return dir;
}

// A self-signed certificate per case, made by openssl.
std::string MakeCertificate(const std::string& dir, const std::string& name,
                            const std::string& subject, const std::string& altNames)
{
    std::string command = "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                          name + ".key -out " + name + ".pem -days 1 -subj " + subject;
    // Without alternative names the certificate carries only its CN, which one of the certificate
    // cases depends on.
    if (!altNames.empty())
        command += " -addext subjectAltName=" + altNames;
    qeltest::Run(command + " 2>/dev/null");
    // Returns the path without an extension; callers add .pem for the certificate and .key for the
    // private key.
    return dir + "/" + name;
}

// A whole registration in each mode, plain and TLS: ConnCheck and Join (or
// the short Join), heartbeats every 10 s, every command answered, Exit and
// its acknowledgement.
TEST_F(VuZoveviLoopback, RegistrationInEveryMode)
{
    if (!inside_)
        return;
    std::string dir = TempDir();
    // Only localhost is named, so the TLS runs dial that name while the plain ones use the numeric
    // address.
    std::string cert = MakeCertificate(dir, "manager", "/CN=manager", "DNS:localhost");
    // The plain runs are captured and dissected afterwards.
    std::string capture = dir + "/capture.pcapng";
    pid_t tshark = StartCapture(capture);
    std::string plainPorts;
    // Counts the documents of the plain runs in both directions, to be compared with the number
    // the dissector finds.
    size_t documents = 0;
    for (unsigned mode : {QELCSRAVO_MODE_CURRENT, QELCSRAVO_MODE_1_06, QELCSRAVO_MODE_1_05})
        for (bool tls : {false, true})
        {
            SCOPED_TRACE(std::to_string(mode) + (tls ? " tls" : " plain"));
            // Must come before the Rig, whose manager is told at construction which version to
            // expect.
            ASSERT_TRUE(QelCsRavoSetCompatibilityMode(mode));
            // The 30 s are given so that the Join can be searched for exactly this number.
            Rig r(30, tls ? cert + ".pem" : "", tls ? cert + ".key" : "");
            r.Start(tls ? cert + ".pem" : "", tls ? "localhost" : "127.0.0.1");
            ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_WaitStartUpdating));
            // Mode 1_05 registers with the Join alone. The two checks that follow pin down the
            // other differences: that mode's Join has no LocalAddress, and only the current mode
            // carries the heartbeat time-out.
            EXPECT_EQ(r.Notifications(QELCSRAVOPARSERNOTIFICATION_ConnCheck),
                      mode == QELCSRAVO_MODE_1_05 ? 0u : 1u);
            RavoDocument join;
            ASSERT_TRUE(
                r.manager_->WaitFor(kNotification, QELCSRAVOPARSERNOTIFICATION_Join, &join));
            bool full = mode != QELCSRAVO_MODE_1_05;
            EXPECT_EQ(join.text.find("<LocalAddress>") != std::string::npos, full) << join.text;
            EXPECT_EQ(join.text.find("<HeartbeatTimeout>30<") != std::string::npos,
                      mode == QELCSRAVO_MODE_CURRENT)
                << join.text;
            r.Command(StartUpdates, QELCSRAVOPARSERCOMMAND_StartUpdates);
            ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_Running));
            for (size_t beats = 1; beats <= 3; ++beats)
            {
                r.Tick();
                EXPECT_TRUE(WaitFor(
                    [&]
                    { return r.Notifications(QELCSRAVOPARSERNOTIFICATION_Heartbeat) == beats; }));
                // Waits for the acknowledgement, so that the next tick finds no heartbeat
                // outstanding and sends a new one.
                ASSERT_TRUE(r.Settled());
            }
            const std::pair<RavoManager::Builder, int> commands[] = {
                {JoinConf, QELCSRAVOPARSERCOMMAND_JoinConf},
                {StartRing, QELCSRAVOPARSERCOMMAND_StartRing},
                {StartAlert, QELCSRAVOPARSERCOMMAND_StartAlert},
                {AppMsg, QELCSRAVOPARSERCOMMAND_AppMsg},
                {LeaveConf, QELCSRAVOPARSERCOMMAND_LeaveConf},
                {StopRing, QELCSRAVOPARSERCOMMAND_StopRing},
                {StopAlert, QELCSRAVOPARSERCOMMAND_StopAlert},
                {EndpointStatus, QELCSRAVOPARSERCOMMAND_EndpointStatus},
                {StartUpdates, QELCSRAVOPARSERCOMMAND_StartUpdates},
            };
            for (const auto& [build, subType] : commands)
                r.Command(build, subType);
            EXPECT_TRUE(QelCsVuZoveviExit(&r.ep_));
            ASSERT_TRUE(r.WaitState(QELCSVUZOVEVI_State_Idle));
            EXPECT_EQ(r.Status(), QELCSVUZOVEVI_Status_ExitAcked);
            EXPECT_EQ(r.manager_->Problems(), std::vector<std::string>{});
            QelCsRavoSetCompatibilityMode(QELCSRAVO_MODE_CURRENT);
            if (!tls)
            {
                // Only plain ports are handed to the dissector, because it could not read the
                // documents of the TLS runs. Their documents are left out of the count for the
                // same reason.
                plainPorts += std::to_string(r.manager_->port()) + ",";
                documents += r.manager_->Count() + r.manager_->SentCount();
            }
        }
    StopCapture(tshark, capture);
    // Wireshark's XML dissector behind our frame dissector: every document,
    // both ways, dissects without error and shows the protocol's elements.
    std::string dissect = "RAVO_PORTS=" + plainPorts + " tshark -r " + capture +
                          " -X lua_script:" + std::string(QEL_TEST_SOURCE_DIR) +
                          "/Data/ravo-frames.lua ";
    std::string tags = qeltest::Shell(dissect + "-Y ravoqe -T fields -e xml.tag 2>/dev/null");
    // Every document has one root element. The search text includes the namespace attribute, which
    // only the opening tag has, so closing tags are not counted.
    size_t roots = 0;
    for (size_t at = tags.find("<QelCsRavoParser:RavoMessage xmlns"); at != std::string::npos;
         at = tags.find("<QelCsRavoParser:RavoMessage xmlns", at + 1))
        ++roots;
    EXPECT_EQ(roots, documents);
    for (const char* element :
         {"<Version>", "<SenderId>", "<MessageId>", "<Notification>", "<ConnCheck", "<Join>",
          "<Heartbeat", "<Exit", "<Acknowledgement>", "<Command>", "<StartUpdates", "<JoinConf>",
          "<Response>", "<EndpointStatus"})
        EXPECT_NE(tags.find(element), std::string::npos) << element;
    EXPECT_EQ(qeltest::Shell(dissect + "-Y 'ravoqe && (_ws.malformed || _ws.expert.severity >= "
                                       "0x00800000)' 2>/dev/null"),
              "");
    qeltest::Run("rm -rf " + dir);
}

// The manager's certificate against the host the endpoint dials: a wrong
// host fails in the handshake, before any document leaves (TLS 1.2 keeps
// application data apart from the handshake in tshark's eyes).
TEST_F(VuZoveviLoopback, ManagerCertificates)
{
    if (!inside_)
        return;
    std::string dir = TempDir();
    // Carries the same names as the certificate of the last case, so that case can fail only
    // because the certificate is not trusted, not because of a name.
    std::string other = MakeCertificate(dir, "other", "/CN=localhost", "DNS:localhost");
    struct Case
    {
        const char* name;
        const char* subject;
        const char* altNames;
        bool trusted;
        bool registers;
    };
    // The second case has the right CN but a SAN for another host and must fail, so a SAN
    // overrides the CN. The third has no SAN, and there the CN decides.
    const Case cases[] = {
        {"the SAN names the host", "/CN=manager", "DNS:localhost", true, true},
        {"the SAN names another host", "/CN=localhost", "DNS:other.example", true, false},
        {"the CN alone names the host", "/CN=localhost", "", true, true},
        {"an untrusted certificate", "/CN=localhost", "DNS:localhost", false, false},
    };
    // One capture for all cases, told apart by the manager's port.
    std::string capture = dir + "/capture.pcapng";
    pid_t tshark = StartCapture(capture);
    std::vector<int> ports;
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string cert =
            MakeCertificate(dir, "case" + std::to_string(index++), c.subject, c.altNames);
        Rig r(0, cert + ".pem", cert + ".key");
        ports.push_back(r.manager_->port());
        // A self-signed certificate is its own root, so trusting it means passing the same file as
        // the CA file. The final 1 restricts the connection to TLS 1.2.
        r.Start(c.trusted ? cert + ".pem" : other + ".pem", "localhost", 1);
        if (c.registers)
            EXPECT_TRUE(r.WaitState(QELCSVUZOVEVI_State_WaitStartUpdating));
        else
        {
            // An accepted connection proves that the client did dial. The short pause then gives a
            // document sent by mistake time to arrive before the count is checked.
            EXPECT_TRUE(WaitFor([&] { return r.manager_->Accepted() >= 1; }));
            usleep(200000);
            EXPECT_EQ(r.manager_->Count(), 0u);
            // A failed handshake is no verdict from the manager, so the client stays in Joining
            // instead of ending the registration.
            EXPECT_EQ(r.State(), QELCSVUZOVEVI_State_Joining);
        }
    }
    StopCapture(tshark, capture);
    // Per packet: ports, TLS record types (20..23) and the SNI.
    std::istringstream packets(qeltest::Shell(
        "tshark -r " + capture +
        " -Y tls -T fields -E 'separator=;' -e tcp.srcport -e tcp.dstport "
        "-e tls.record.content_type -e tls.handshake.extensions_server_name 2>/dev/null"));
    struct Seen
    {
        // These count packets, not records: one packet that holds several records of a type adds
        // 1.
        int alerts = 0, applicationData = 0, sni = 0;
    };
    std::map<int, Seen> seen;
    for (std::string line; std::getline(packets, line);)
    {
        std::istringstream fields(line);
        std::string source, destination, types, name;
        // The fields come in the order of the -e options above and must be read in that order.
        std::getline(fields, source, ';');
        std::getline(fields, destination, ';');
        std::getline(fields, types, ';');
        std::getline(fields, name, ';');
        // The manager's port is the source of some packets and the destination of others, so each
        // packet is booked under both. The entries this makes for client ports are never looked
        // up.
        for (int port : {std::atoi(source.c_str()), std::atoi(destination.c_str())})
        {
            Seen& s = seen[port];
            // One packet can hold several records, whose types then share this field, so the code
            // is searched for instead of compared.
            s.alerts += types.find("21") != std::string::npos;
            s.applicationData += types.find("23") != std::string::npos;
            s.sni += name == "localhost";
        }
    }
    for (size_t i = 0; i < ports.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Seen& s = seen[ports[i]];
        EXPECT_GE(s.sni, 1);
        // Application data must appear exactly where registration succeeds: none in the refused
        // cases means that no document left the client.
        EXPECT_EQ(s.applicationData > 0, c.registers);
        if (!c.registers)
        {
            EXPECT_GE(s.alerts, 1);
        }
    }
    qeltest::Run("rm -rf " + dir);
}

// Holds the first expiry of a round until released.
struct ExpiryPause
{
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the hook to tell the test that the expiry is parked; released is the answer that lets
    // it go on. Both are reset before each round.
    bool paused = false;
    bool released = false;

    // Runs on the thread that executes the expiry and keeps it there, so that the test can let a
    // Connect happen in the middle of it.
    static void Hook(void* data)
    {
        auto* self = static_cast<ExpiryPause*>(data);
        std::unique_lock<std::mutex> lock(self->mutex);
        // Later expiries of the same round pass straight through; only one that comes before the
        // release is held.
        if (self->released)
            return;
        self->paused = true;
        self->changed.notify_all();
        // Bounded: a test that left before the release would leave the expiry
        // thread parked, and the teardown's join would hang.
        if (!self->changed.wait_for(lock, std::chrono::seconds(20), [&] { return self->released; }))
            ADD_FAILURE() << "the expiry was never released";
    }
    // Gives up after 5 s and returns the predicate's value, well before the 20 s after which the
    // hook lets go by itself.
    template <typename Predicate> bool Wait(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), predicate);
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A request of the manager contact expires (and waits, inside the contact's
// callbacks, for the endpoint client's lock to report the NoAck) while the
// manager's Connect makes the endpoint client drop that contact, whose
// deletion waits for those callbacks to end. Both must finish. Each round
// is timed; QEL_FULL_TESTS runs 1,000 of them (meant for the TSan build).
TEST_F(VuZoveviLoopback, ConnectWhileARequestExpires)
{
    if (!inside_)
        return;
    const int rounds = std::getenv("QEL_FULL_TESTS") ? 1000 : 25;
    Rig r;
    // Leaves the requests unanswered, so that each one ends by expiring.
    r.manager_->Script("ConnCheck", {RavoAnswer::Silence});
    r.manager_->Script("Heartbeat", {RavoAnswer::Silence});
    r.Start();
    ASSERT_EQ(r.State(), QELCSVUZOVEVI_State_Joining);
    // Only the expiries move; the heartbeat tick would restart the client.
    QelTimerStop(&r.ep_.heartbeatTimer);
    ExpiryPause pause;
    QelCsRavoClientSetTimeoutHookForTesting(ExpiryPause::Hook, &pause);
    auto begin = std::chrono::steady_clock::now();
    double slowest = 0;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(pause.mutex);
            // Reset under the lock before the new request exists, so no expiry of this round can
            // see the values of the last one.
            pause.paused = pause.released = false;
        }
        auto start = std::chrono::steady_clock::now();
        // A request outstanding on the manager contact (dialled again after
        // the previous round dropped it).
        ASSERT_TRUE(QelCsRavoClientHeartbeat(&r.ep_.ravoClient, nullptr));
        // Written by the two threads and polled by the test thread, hence atomic. They stand in
        // for a join with a time limit, which std::thread lacks.
        std::atomic<bool> expired{false}, connected{false};
        std::thread expiry(
            [&]
            {
                // Moves the clock by the full time-out of a request, so Execute finds the
                // heartbeat expired and runs into the hook.
                QelTimeAdvanceManualMonotonicTimeForTesting(8 * kSecond);
                QelTimerManagerExecute(&r.timers_, 0);
                expired = true;
            });
        bool paused = pause.Wait([&] { return pause.paused; });
        // Deliberately no ASSERT: returning here would destroy a thread that has not been joined,
        // which terminates the process.
        EXPECT_TRUE(paused);
        std::thread connect(
            [&]
            {
                Str endpoint(kEndpoint), manager(kManager);
                r.ep_.ravoClient.callbacks.Connect(&r.ep_.ravoClient, &r.ep_, endpoint, manager,
                                                   nullptr, 1);
                connected = true;
            });
        // Let the Connect reach the contact's deletion, then let the expiry go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pause.Release();
        if (!WaitFor([&] { return expired && connected; }))
        {
            ADD_FAILURE() << "the expiry and the Connect wait for each other";
            std::fflush(stdout);
            // Two threads that wait for each other can never be joined, and a normal exit would
            // hang on them as well. Ending the process at once still reports the failure; the
            // flush before it is needed because _Exit may drop buffered output.
            std::_Exit(1);
        }
        expiry.join();
        connect.join();
        // The Connect must have dropped the contact; the next round's heartbeat dials a new one.
        EXPECT_EQ(r.ep_.ravoClient.zmContact, nullptr);
        slowest = std::max(
            slowest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The hook points at pause, a local that is destroyed before the Rig, so it has to be taken
    // out before the test ends.
    QelCsRavoClientSetTimeoutHookForTesting(nullptr, nullptr);
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    RecordProperty("rounds", rounds);
    std::printf("%d rounds in %.2f s, slowest %.1f ms\n", rounds, total, slowest * 1000);
}

// The manager as a program of its own, driven by JSON lines: a
// registration, a command it is told to send, and the transcript it keeps.
TEST_F(VuZoveviLoopback, ManagerInAnotherProcess)
{
    if (!inside_)
        return;
    std::string dir = TempDir();
    qeltest::Run("mkfifo " + dir + "/control");
    // The exec replaces the shell, so this pid is the manager program's own and Stop reaches it
    // directly.
    pid_t program =
        qeltest::Spawn({"sh", "-c",
                        "exec " + std::string(QEL_RAVO_MANAGER) +
                            " --manager-id manager-1 --endpoint-id ep-1 --seconds 20 "
                            "--transcript " +
                            dir + "/transcript < " + dir + "/control > " + dir + "/events"});
    // Opening a FIFO for writing blocks until a reader has it open, so this can only come after
    // the program is spawned.
    std::ofstream control(dir + "/control");
    auto events = [&] { return qeltest::Shell("cat " + dir + "/events"); };
    ASSERT_TRUE(WaitFor([&] { return events().find("\"listening\"") != std::string::npos; }));
    std::string text = events();
    // The 7 is the length of the searched text, quotes and colon included, which leaves the
    // position at the number; atoi stops at the first character that is not a digit.
    size_t at = text.find("\"port\":") + 7;
    int port = std::atoi(text.c_str() + at);
    ASSERT_GT(port, 0);

    Owner owner;
    // Never executed in this test, so there are no heartbeats, time-outs or resends, and the
    // registration has to succeed at the first attempt.
    QelTimerManager timers;
    ASSERT_TRUE(QelTimerManagerConstruct(&timers, 16, 1, QelMallocAllocatorGet()));
    QelCsVuZoveviUseTimerManagerForTesting(&timers);
    QelCsVuZovevi ep;
    // TLS is switched off at construction here, whereas the Rig passes 1 even for its plain runs.
    ASSERT_NE(QelCsVuZoveviConstruct(&ep, nullptr, Str(kEndpoint), nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr, -1, 0, &kCallbacks, &owner),
              nullptr);
    QelCsVuZoveviUseTimerManagerForTesting(nullptr);
    EXPECT_TRUE(
        QelCsVuZoveviChangeZmAddress(&ep, Str(kManager), Str("127.0.0.1:" + std::to_string(port))));
    EXPECT_TRUE(QelCsVuZoveviStart(&ep));
    auto state = [&]
    {
        QelCsVuZoveviState s;
        QelCsVuZoveviGetStatus(&ep, &s);
        return s;
    };
    EXPECT_TRUE(WaitFor([&] { return state() == QELCSVUZOVEVI_State_WaitStartUpdating; }));
    // The endl matters: it flushes the line into the FIFO, while a plain newline could stay in the
    // stream's buffer and the wait below would fail.
    control << "{\"op\":\"command\",\"name\":\"StartUpdates\"}" << std::endl;
    EXPECT_TRUE(WaitFor([&] { return state() == QELCSVUZOVEVI_State_Running; }));
    control << "{\"op\":\"quit\"}" << std::endl;
    // The program reports its own end, so the transcript is read only after it has finished its
    // work.
    EXPECT_TRUE(WaitFor([&] { return events().find("\"reason\":\"quit\"") != std::string::npos; }));
    QelCsVuZoveviDestruct(&ep);
    QelTimerManagerDestruct(&timers);
    qeltest::Stop(program);
    std::string transcript = qeltest::Shell("cat " + dir + "/transcript");
    EXPECT_NE(transcript.find("<ConnCheck"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("<Join>"), std::string::npos) << transcript;
    // Looks for a document the manager sent, marked by out, so the transcript is shown to hold
    // both directions.
    EXPECT_NE(transcript.find("out <QelCsRavoParser:RavoMessage"), std::string::npos) << transcript;
    EXPECT_EQ(events().find("\"problem\""), std::string::npos) << events();
    qeltest::Run("rm -rf " + dir);
}

} // namespace
