// The manager's registration and connection events, its Zcap requests (bind
// user, unbind user, media control, lecture mode, and kinds the logic does
// not serve), the helper server's commands and the device and network
// callbacks, on the real logic. The Zcap requests come from the test
// conference manager on loopback, which computes the challenge response it
// expects with its own code and sees how each request ended. Every Zcap
// transaction is ended exactly once: the address sanitizer sees a second
// close, the leak checker a missing one.
#include <gtest/gtest.h>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppConfigurationZone.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/AppPortal.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/ZcapClient/ZcapChallenge.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace client_test;
using qelpeer::RavoManager;
using qelpeer::ZcapOutcome;
using ravotest::WaitFor;

namespace
{

constexpr const char* kEndpoint = "ep-manager";
constexpr const char* kManager = "manager-1";
constexpr const char* kSecret = "pak-secret";
// The participant id the test manager gives at registration.
constexpr const char* kParticipant = "participant-1";

struct Queued
{
    uint32_t source;
    uint32_t code;
    std::vector<uint8_t> payload;
};

// Every event the logic queues, with its payload.
class QueueWatch
{
  public:
    QueueWatch() { AppLogicSetEventObserverForTesting(Observe, this); }
    ~QueueWatch() { AppLogicSetEventObserverForTesting(nullptr, nullptr); }
    std::vector<Queued> With(uint32_t source, uint32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Queued> out;
        for (const Queued& q : seen_)
            if (q.source == source && q.code == code)
                out.push_back(q);
        return out;
    }

  private:
    static void Observe(uint32_t source, uint32_t code, const void* payload, uint32_t size,
                        void* self)
    {
        auto* watch = static_cast<QueueWatch*>(self);
        const auto* bytes = static_cast<const uint8_t*>(payload);
        std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->seen_.push_back({source, code, std::vector<uint8_t>(bytes, bytes + size)});
    }
    std::mutex mutex_;
    std::vector<Queued> seen_;
};

int32_t FirstValue(const std::vector<uint8_t>& bytes)
{
    int32_t value = -1;
    if (bytes.size() >= sizeof(value))
        std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

// Threads of this process whose name begins with `prefix` (names are cut to
// 15 characters).
int ThreadsNamed(const std::string& prefix)
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(dir))
        {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind(prefix, 0) == 0)
                ++n;
        }
        closedir(dir);
    }
    return n;
}

ZeltoClientInEventSignIn_ SignInRecord(const std::string& port)
{
    ZeltoClientInEventSignIn_ r{};
    std::snprintf(r.serverAddress, sizeof(r.serverAddress), "127.0.0.1");
    std::snprintf(r.serverPort, sizeof(r.serverPort), "%s", port.c_str());
    std::snprintf(r.userName, sizeof(r.userName), "alice");
    std::snprintf(r.portalAccessKey, sizeof(r.portalAccessKey), "%s", kSecret);
    std::snprintf(r.vmIdentity, sizeof(r.vmIdentity), "%s", kManager);
    std::snprintf(r.portalVersion, sizeof(r.portalVersion), "3.1.0");
    return r;
}

// The logic started on its own configuration; events are posted the way
// their sources post them and handled before the test looks.
class ManagerEvents : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        BindUserMonitorNumber = 0;
        ASSERT_TRUE(StartClientLibraryForTest(&logParams_, dir_.Path().c_str(), "Manager_"));
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        configBuilt_ = true;
        AppLogicSetConfiguration(&config_);
        watch_ = std::make_unique<QueueWatch>();
        logic_ = std::make_unique<AppLogic>();
        constructed_ = AppLogicConstruct(logic_.get(), OutEventRecorder::Callback, &events_,
                                         nullptr, nullptr, QelMallocAllocatorGet()) != nullptr;
        ASSERT_TRUE(constructed_);
        ASSERT_TRUE(AppLogicStart(logic_.get(), kEndpoint));
    }
    void TearDown() override
    {
        if (constructed_)
        {
            AppLogicStop(logic_.get());
            AppLogicDestruct(logic_.get());
        }
        if (manager_)
        {
            EXPECT_EQ(manager_->Problems(), std::vector<std::string>{});
        }
        manager_.reset();
        watch_.reset();
        AppLogicSetConfiguration(nullptr);
        if (configBuilt_)
            AppConfigurationDestruct(&config_);
        StopClientLibraryForTest(true);
        AppLogicResetForTesting();
    }
    // Posts as its source does and waits until the logic has handled it and
    // whatever it queued in turn.
    void Post(uint32_t source, uint32_t code, const void* payload = nullptr, uint32_t size = 0)
    {
        const uint64_t before = AppLogicGetHandledEventCountForTesting();
        ASSERT_TRUE(OnEvent(source, code, payload, size, logic_.get()));
        ASSERT_TRUE(WaitFor([&] { return AppLogicGetHandledEventCountForTesting() > before; }));
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
    }
    void Ravo(uint32_t code, int32_t value = 0)
    {
        Post(EVENT_SOURCE_RAVO, code, code == APP_RAVO_EVENT_ERROR ? &value : nullptr,
             code == APP_RAVO_EVENT_ERROR ? sizeof(value) : 0);
    }
    // Signs in toward the test manager and waits for the registration.
    void SignInWithTheManager()
    {
        manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint);
        manager_->Expect(QelCsRavoGetVersion());
        const ZeltoClientInEventSignIn_ r = SignInRecord(std::to_string(manager_->port()));
        Post(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_USER_SIGNED_IN, &r, sizeof(r));
        ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                      QELCSRAVOPARSERNOTIFICATION_Join, nullptr));
        bool registered = false;
        for (int i = 0; i < 20 && !registered; ++i)
        {
            manager_->SendCommand(ravotest::StartUpdates);
            registered = WaitFor(
                [&] { return !watch_->With(EVENT_SOURCE_RAVO, APP_RAVO_EVENT_REGISTERED).empty(); },
                0.5);
        }
        ASSERT_TRUE(registered);
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
    }
    // Sends a Zcap request and waits until the logic has handled it.
    unsigned Zcap(const std::string& body, uint32_t kind)
    {
        const size_t before = watch_->With(EVENT_SOURCE_ZCAP, kind).size();
        const unsigned id = manager_->SendZcapRequest(body);
        EXPECT_TRUE(WaitFor([&] { return watch_->With(EVENT_SOURCE_ZCAP, kind).size() > before; }));
        EXPECT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
        return id;
    }
    std::vector<int32_t> Statuses()
    {
        std::vector<int32_t> out;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MANAGER_STATUS))
            out.push_back(FirstValue(e.bytes));
        return out;
    }
    std::vector<int32_t> Messages()
    {
        std::vector<int32_t> out;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE))
            out.push_back(static_cast<int32_t>(UserMessageOf(e).messageType));
        return out;
    }
    bool MonitorListed()
    {
        QelMutexLocker lock(&logic_->threadRegistry.lock);
        for (uint32_t i = 0; i < logic_->threadRegistry.count; ++i)
            if (logic_->threadRegistry.threads[i] == &logic_->bindMonitorThread.thread)
                return true;
        return false;
    }

    TempDir dir_;
    PreferencesFolder prefs_;
    ZeltoClientLogParams_ logParams_;
    AppConfiguration config_;
    bool configBuilt_ = false;
    OutEventRecorder events_;
    std::unique_ptr<QueueWatch> watch_;
    std::unique_ptr<AppLogic> logic_;
    bool constructed_ = false;
    std::unique_ptr<RavoManager> manager_;
};

// ------------------------------------------------------------ manager events

// Each row: the status and bind response before, the manager event, the
// status reported, the connection type and the user message after it.
TEST_F(ManagerEvents, StatusFollowsTheManagerEvents)
{
    LogCapture log;
    struct Row
    {
        const char* what;
        int32_t before;
        bool bound; // a bind response is stored
        uint32_t code;
        int32_t value;   // of an error event
        int32_t status;  // reported (-1: none)
        int32_t message; // user message (0: none)
        bool bindResponseKept;
    };
    const Row rows[] = {
        {"protocol version error", 2, true, APP_RAVO_EVENT_ERROR, 2, 0, 21, true},
        {"other error", 1, false, APP_RAVO_EVENT_ERROR, 1, 0, 33, false},
        {"unregistered", 2, true, APP_RAVO_EVENT_UNREGISTERED, 0, 0, 0, false},
        {"lost while active", 2, true, APP_RAVO_EVENT_COMMS_LOST, 0, 1, 0, true},
        {"lost while registered", 1, false, APP_RAVO_EVENT_COMMS_LOST, 0, 0, 0, false},
        {"contact lost while active", 2, true, APP_RAVO_EVENT_CONTACT_LOST, 0, 1, 0, true},
        {"contact lost while inactive", 0, false, APP_RAVO_EVENT_CONTACT_LOST, 0, 0, 0, false},
        {"stopped", 2, true, 7, 0, 0, 0, true},
        {"updating with a bind response", 1, true, 8, 0, 2, 0, true},
        {"code 0", 1, true, 0, 0, -1, 0, true},
        {"code 16", 1, true, 16, 0, -1, 0, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        logic_->managerSubscriptionStatus = row.before;
        logic_->managerConnectionType = 3;
        std::snprintf(logic_->bindResponse, sizeof(logic_->bindResponse), "%s",
                      row.bound ? "0a1b" : "");
        events_.Clear();
        Ravo(row.code, row.value);
        EXPECT_EQ(row.status < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{row.status},
                  Statuses());
        EXPECT_EQ(row.message ? std::vector<int32_t>{row.message} : std::vector<int32_t>{},
                  Messages());
        EXPECT_EQ(row.bindResponseKept && row.bound, logic_->bindResponse[0] != '\0');
        EXPECT_EQ(row.code == APP_RAVO_EVENT_UNREGISTERED ? 0 : 3, logic_->managerConnectionType);
    }
    EXPECT_EQ(2, log.Count("Unexpected RAVO event"));
}

// Four connection failures restart the manager connection; the fifth gives
// up and signs the user out with reason 6 (out-event 2304 with cause 5).
TEST_F(ManagerEvents, FiveConnectionFailuresSignOut)
{
    LogCapture log;
    for (int i = 1; i <= 4; ++i)
    {
        Ravo(APP_RAVO_EVENT_CONNECT_FAILED);
        EXPECT_EQ(i, logic_->connectionFailures);
    }
    EXPECT_TRUE(watch_->With(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_USER_SIGNED_OUT).empty());
    Ravo(APP_RAVO_EVENT_CONNECT_FAILED);
    EXPECT_EQ(0, logic_->connectionFailures);
    EXPECT_TRUE(log.Contains("Ravo retries exceeded"));
    const auto signedOut = watch_->With(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_USER_SIGNED_OUT);
    ASSERT_EQ(1u, signedOut.size());
    EXPECT_EQ(6, FirstValue(signedOut[0].payload));
    const auto out = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(5, FirstValue(out[0].bytes));
}

// Registration through the manager: the connection type of the client's
// path and the manager's participant id; without a bind response the status
// is 1 and the bind monitor starts; with one it is 2 and none starts.
TEST_F(ManagerEvents, RegistrationReportsStatusAndStartsTheBindMonitor)
{
    if (!qeltest::InNetworkNamespace())
        return;
    LogCapture log;
    SignInWithTheManager();
    EXPECT_EQ(1, logic_->managerConnectionType);
    EXPECT_STREQ(kParticipant, logic_->participantId);
    EXPECT_EQ(1, Statuses().back());
    EXPECT_TRUE(log.Contains("BindUserMonitoringThread_0 started"));
    EXPECT_TRUE(logic_->bindMonitorRunning);
    // The new thread names itself once it runs, which can be after the
    // start is logged.
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("BindUserMonitor") == 1; }));

    // A bind response is stored: the next update reports 2 and starts nothing.
    std::snprintf(logic_->bindResponse, sizeof(logic_->bindResponse), "0a1b");
    logic_->bindMonitorRunning = false;
    events_.Clear();
    Ravo(8);
    EXPECT_EQ(std::vector<int32_t>{2}, Statuses());
    EXPECT_FALSE(log.Contains("BindUserMonitoringThread_1 started"));
}

// A sign-off forgets the monitor without waking it; the next monitor joins
// it before it starts, so that only one ever runs. An end event of a monitor
// already joined is ignored; the current one's timeout joins it.
TEST_F(ManagerEvents, EachBindMonitorIsJoinedBeforeTheNextAndAtItsEnd)
{
    LogCapture log;
    AppConfigurationSetServerAddress(&config_, "127.0.0.1");
    logic_->bindResponse[0] = '\0';
    Ravo(8);
    ASSERT_TRUE(log.Contains("BindUserMonitoringThread_0 started"));
    ASSERT_TRUE(WaitFor([&] { return ThreadsNamed("BindUserMonitor") == 1; }));
    logic_->bindMonitorRunning = false; // as a sign-off leaves it
    logic_->managerSubscriptionStatus = 0;
    Ravo(8);
    ASSERT_TRUE(log.Contains("BindUserMonitoringThread_1 started"));
    // The new thread names itself once it runs.
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("BindUserMonitor") == 1; }));
    EXPECT_TRUE(MonitorListed());

    // The first monitor's end, late: nothing is joined or signed off.
    const int32_t first = 0;
    events_.Clear();
    Post(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_BIND_USER_MONITOR_THREADEND, &first,
         sizeof(first));
    EXPECT_TRUE(log.Contains("Ignoring the end of bind user monitor 0"));
    EXPECT_TRUE(logic_->bindMonitorRunning);
    EXPECT_TRUE(MonitorListed());
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).empty());

    // The current monitor times out (1 s): it is joined and the user signed
    // out.
    logic_->bindMonitorRunning = false;
    AppConfigurationSetBindUserWaitTimeout(&config_, 1);
    logic_->managerSubscriptionStatus = 0;
    Ravo(8);
    ASSERT_TRUE(log.Contains("BindUserMonitoringThread_2 started"));
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return !watch_
                        ->With(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_BIND_USER_MONITOR_THREADEND)
                        .empty() &&
                   events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).size() == 1;
        }));
    ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_.get(), 5000));
    EXPECT_FALSE(MonitorListed());
    EXPECT_EQ(0, ThreadsNamed("BindUserMonitor"));
    EXPECT_FALSE(logic_->bindMonitorRunning);
}

// ------------------------------------------------------------ Zcap requests

class ManagerZcap : public ManagerEvents
{
  protected:
    void SetUp() override
    {
        // The outer run only starts the inner one, in a network namespace.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        ManagerEvents::SetUp();
        SignInWithTheManager();
        events_.Clear();
    }
    void TearDown() override
    {
        if (inside_)
            ManagerEvents::TearDown();
    }
    ZcapOutcome Answer(unsigned id)
    {
        ZcapOutcome outcome;
        EXPECT_TRUE(manager_->WaitZcapAnswer(id, &outcome)) << "request " << id;
        return outcome;
    }
    // A request the logic closes: no answer comes (the logic has handled
    // the request, so any answer is on its way by now).
    void ExpectClosedUnanswered(unsigned id)
    {
        EXPECT_FALSE(manager_->WaitZcapAnswer(id, nullptr, 0.5)) << "request " << id;
        EXPECT_EQ(0, manager_->ZcapEnded(id).responses);
    }
    bool inside_ = false;
};

// The bind-user answer is the response the manager computes itself from
// the challenge (or the default one) and the secret; the status becomes 2,
// the page learns of the sign-in, and the waiting monitor ends.
TEST_F(ManagerZcap, BindUserIsAnsweredWithTheResponseTheManagerExpects)
{
    if (!inside_)
        return;
    LogCapture log;
    struct Row
    {
        const char* challenge;
        const char* language;
        const char* expectedChallenge;
    };
    const Row rows[] = {
        {"ch-7f3a9", "fr", "ch-7f3a9"},
        {"", "", kZcapDefaultChallenge},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.challenge);
        events_.Clear();
        qelpeer::ZcapBindUser request;
        request.user = "alice";
        request.challenge = row.challenge;
        request.language = row.language;
        request.sendLimit = 512;
        const unsigned id =
            Zcap(RavoManager::ZcapBindUserBody(request), APPZCAP_EVENT_REQUEST_BINDUSER);
        const ZcapOutcome outcome = Answer(id);
        EXPECT_EQ("OK", outcome.code);
        EXPECT_EQ(RavoManager::ChallengeResponse(row.expectedChallenge, kSecret),
                  outcome.challengeResponse);
        EXPECT_STREQ(outcome.challengeResponse.c_str(), logic_->bindResponse);
        EXPECT_EQ(std::vector<int32_t>{2}, Statuses());
        EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_IN).size());
        EXPECT_EQ(GetLanguageCode(logic_.get(), *row.language ? row.language : "en"),
                  logic_->languageCode);
        EXPECT_EQ(512, logic_->bindUserSendLimit);
        EXPECT_EQ(-1, logic_->bindUserReceiveLimit);
        EXPECT_STREQ("alice", logic_->displayName); // the user name stands in
        EXPECT_STREQ("alice", logic_->boundUser);
    }
    EXPECT_FALSE(logic_->bindMonitorRunning);
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("BindUserMonitor") == 0; }));
    EXPECT_TRUE(log.Contains("User alice (alice) associated with client"));
}

// A DSCP value above 63 is ignored with its warning; the other four are
// stored under their keys.
TEST_F(ManagerZcap, InvalidDscpValueIsIgnoredAndTheOthersStored)
{
    if (!inside_)
        return;
    LogCapture log;
    AppConfigurationSetVideoIpPrecedence(&config_, 5);
    qelpeer::ZcapBindUser request;
    request.user = "alice";
    request.challenge = "c";
    request.dscp = true;
    request.signaling = 40;
    request.video = 64;
    request.audio = 46;
    request.data = 18;
    request.oam = 8;
    EXPECT_EQ(
        "OK",
        Answer(Zcap(RavoManager::ZcapBindUserBody(request), APPZCAP_EVENT_REQUEST_BINDUSER)).code);
    EXPECT_TRUE(log.Contains("Invalid DSCP value (64) for video is ignored"));
    EXPECT_EQ(5u, AppConfigurationGetVideoIpPrecedence(&config_));
    EXPECT_EQ(46u, AppConfigurationGetAudioIpPrecedence(&config_));
    EXPECT_EQ(18u, AppConfigurationGetApplicationIpPrecedence(&config_));
    EXPECT_EQ(8u, AppConfigurationGetOamIpPrecedence(&config_));
    EXPECT_EQ(40u, AppConfigurationGetSignalingIpPrecedence(&config_));
}

// Signed off, a bind-user request is not answered and its transaction
// still ends (closed once).
TEST_F(ManagerZcap, BindUserWhileSignedOffIsClosedUnanswered)
{
    if (!inside_)
        return;
    LogCapture log;
    AppConfigurationSetServerAddress(&config_, "");
    qelpeer::ZcapBindUser request;
    request.user = "alice";
    const unsigned id =
        Zcap(RavoManager::ZcapBindUserBody(request), APPZCAP_EVENT_REQUEST_BINDUSER);
    ExpectClosedUnanswered(id);
    EXPECT_TRUE(log.Contains("BindUser request received in signed off state"));
    EXPECT_TRUE(Statuses().empty());
    EXPECT_EQ('\0', logic_->bindResponse[0]);
}

// Two channels give two records to the page and one answer; an unknown
// command is closed unanswered and applies nothing.
TEST_F(ManagerZcap, MediaControlReportsEachChannelAndAnswersOnce)
{
    if (!inside_)
        return;
    LogCapture log;
    const unsigned id = Zcap(
        RavoManager::ZcapMediaControlBody("Silence", {{"Audio", "Local"}, {"Recording", "Remote"}}),
        APPZCAP_EVENT_REQUEST_MEDIACONTROL);
    EXPECT_EQ("OK", Answer(id).code);
    const auto records = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL);
    ASSERT_EQ(2u, records.size());
    const int32_t expected[2][3] = {{2, 2, 0}, {2, 3, 1}};
    for (size_t i = 0; i < 2; ++i)
    {
        ZeltoClientOutEventMediaControl_ r{};
        ASSERT_EQ(sizeof(r), records[i].bytes.size());
        std::memcpy(&r, records[i].bytes.data(), sizeof(r));
        EXPECT_EQ(expected[i][0], r.mediaCommand);
        EXPECT_EQ(expected[i][1], r.mediaType);
        EXPECT_EQ(expected[i][2], r.mediaSource);
    }

    events_.Clear();
    const unsigned unknown = Zcap(RavoManager::ZcapMediaControlBody("Pause", {{"Audio", "Local"}}),
                                  APPZCAP_EVENT_REQUEST_MEDIACONTROL);
    ExpectClosedUnanswered(unknown);
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL).empty());
    EXPECT_TRUE(
        log.Contains("ZCAP MediaControl request contained an invalid/unknown command type"));
    EXPECT_EQ(1, manager_->ZcapEnded(id).responses);
}

// Lecture stage 0 naming this endpoint as presenter asks for view 2; stage
// 2 asks for no view; a hand-dismissed notification clears the hand; the
// mute attribute posts the mute change. Each request is answered once.
TEST_F(ManagerZcap, LectureModeStagesViewsHandAndMute)
{
    if (!inside_)
        return;
    struct Row
    {
        const char* what;
        std::string body;
        std::vector<int32_t> stages; // out-event 2800
        bool presenter;              // out-event 2802
        int32_t view;                // internal event 26 (-1: none)
        bool handCleared;            // out-event 2803
        int32_t mute;                // internal event 27 (-1: none)
    };
    const Row rows[] = {
        {"stage 0, this endpoint presents",
         RavoManager::ZcapLectureModeBody(1, std::string("conf/") + kParticipant, -1),
         {3},
         true,
         2,
         false,
         -1},
        {"stage 0 again, another presenter, muted",
         RavoManager::ZcapLectureModeBody(1, "someone-else", 1),
         {},
         true,
         1,
         false,
         0},
        {"stage 1", RavoManager::ZcapLectureModeBody(0, "", 0), {}, false, 3, false, 1},
        {"stage 2", RavoManager::ZcapLectureModeBody(-1, "", -1), {}, false, -1, false, -1},
        {"hand dismissed",
         RavoManager::ZcapLectureModeBody(-1, "", -1, true),
         {},
         false,
         -1,
         true,
         -1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        events_.Clear();
        // The value of the internal event the request posted, -1 for none.
        auto posted = [&](uint32_t code, size_t before)
        {
            const auto seen = watch_->With(EVENT_SOURCE_INTERNAL, code);
            EXPECT_LE(seen.size(), before + 1);
            return seen.size() > before ? FirstValue(seen.back().payload) : -1;
        };
        const size_t views =
            watch_->With(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW).size();
        const size_t mutes =
            watch_->With(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS).size();
        const unsigned id = Zcap(row.body, APPZCAP_EVENT_REQUEST_LECTUREMODE);
        EXPECT_EQ("OK", Answer(id).code);
        std::vector<int32_t> stages;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE))
            stages.push_back(FirstValue(e.bytes));
        // The mute change reports its own stage while in lecture mode.
        if (row.mute >= 0 && !stages.empty())
            stages.pop_back();
        EXPECT_EQ(row.stages, stages);
        EXPECT_EQ(row.presenter ? 1u : 0u,
                  events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED).size());
        EXPECT_EQ(row.view, posted(APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW, views));
        EXPECT_EQ(row.handCleared ? 1u : 0u,
                  events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LECTURE_HAND_CLEARED).size());
        EXPECT_EQ(row.mute, posted(APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS, mutes));
        EXPECT_EQ(1, manager_->ZcapEnded(id).responses);
    }
    EXPECT_TRUE(logic_->lectureMode);
}

// An unbind is answered and drops the manager status to 0. After a sign-in
// through the browser it only waits for the next bind; after one through
// the client it signs the user out (reason 4: cause 2 in out-event 2304),
// which also ends the manager connection the answer travels on.
TEST_F(ManagerZcap, UnbindUserIsAnsweredAndSignsOut)
{
    if (!inside_)
        return;
    LogCapture log;
    logic_->clientInterfaceSignIn = false;
    const unsigned id = Zcap(RavoManager::ZcapUnbindUserBody(), APPZCAP_EVENT_REQUEST_UNBINDUSER);
    EXPECT_EQ("OK", Answer(id).code);
    EXPECT_EQ(std::vector<int32_t>{0}, Statuses());
    EXPECT_TRUE(log.Contains("User unbound by server as part of sign-in thru browser interface. "
                             "Ignoring the event and waiting for bindUser."));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT).empty());

    logic_->clientInterfaceSignIn = true;
    Zcap(RavoManager::ZcapUnbindUserBody(), APPZCAP_EVENT_REQUEST_UNBINDUSER);
    EXPECT_TRUE(log.Contains("User unbound by server. Signing out"));
    const auto out = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(2, FirstValue(out[0].bytes));
}

// Kinds the logic does not serve are closed unanswered, each exactly once.
TEST_F(ManagerZcap, UnservedKindsAreClosed)
{
    if (!inside_)
        return;
    LogCapture log;
    const struct
    {
        const char* body;
        uint32_t kind;
    } requests[] = {
        {"<Keypress><KeyCode>5</KeyCode></Keypress>", APPZCAP_EVENT_REQUEST_KEYPRESS},
        {"<EventNotify><ConferenceInfoUpdate><Recording>true</Recording></ConferenceInfoUpdate>"
         "</EventNotify>",
         APPZCAP_EVENT_REQUEST_EVENTNOTIFY},
    };
    for (const auto& r : requests)
    {
        SCOPED_TRACE(r.body);
        ExpectClosedUnanswered(Zcap(r.body, r.kind));
    }
    EXPECT_EQ(2, log.Count("Received unknown ZCAP event"));
}

// ------------------------------------------------------------ helper events

TEST_F(ManagerEvents, HelperCommands)
{
    LogCapture log;
    uint8_t link[386];
    for (size_t i = 0; i < sizeof(link); ++i)
        link[i] = static_cast<uint8_t>(i);
    Post(EVENT_SOURCE_HELPER, APP_HELPEREVENT_CLIENT_LINK, link, sizeof(link));
    const auto linked = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_LINK_REQUEST);
    ASSERT_EQ(1u, linked.size());
    EXPECT_EQ(std::vector<uint8_t>(link, link + sizeof(link)), linked[0].bytes);
    Post(EVENT_SOURCE_HELPER, APP_HELPEREVENT_QUIT);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_HELPER_QUIT).size());
    Post(EVENT_SOURCE_HELPER, APP_HELPEREVENT_PING);
    EXPECT_TRUE(log.Contains("Received APP_HELPEREVENT_PING"));
    Post(EVENT_SOURCE_HELPER, 5);
    EXPECT_TRUE(log.Contains("Got an unhandled AppHelperEvent!"));
    // A browser sign-in while another sign-in runs is ignored.
    logic_->portalSignInState = 4;
    ZeltoClientInEventSignIn_ r = SignInRecord("5000");
    events_.Clear();
    Post(EVENT_SOURCE_HELPER, APP_HELPEREVENT_SIGNIN, &r, sizeof(r));
    EXPECT_TRUE(log.Contains(
        "Received browser signin is ignored while user signin (state = 4) is in progress"));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGN_IN).empty());
    logic_->portalSignInState = 1;
}

// ------------------------------------------------------------ device and network callbacks

// A microphone removed and added back within the same run is no news for
// the page; a new one is announced (601 with its kind).
TEST_F(ManagerEvents, DeviceAddedBackAfterARemovalSendsNo601)
{
    LogCapture log;
    AppDeviceEventRecord removed{};
    removed.event = 1;
    std::snprintf(removed.name, sizeof(removed.name), "USB Headset");
    Post(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER, &removed,
         sizeof(removed));
    EXPECT_TRUE(log.Contains("Received APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER"));
    AppDeviceEventRecord added = removed;
    added.event = 0;
    Post(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER, &added, sizeof(added));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED).empty());

    std::snprintf(added.name, sizeof(added.name), "Desk Microphone");
    Post(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER, &added, sizeof(added));
    const auto changed = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED);
    ASSERT_EQ(1u, changed.size());
    EXPECT_EQ(2, FirstValue(changed[0].bytes));
    Post(EVENT_SOURCE_CALLBACK, 7);
    EXPECT_TRUE(log.Contains("Got an unhandled AppCallbackEvent!"));
}

// A change of the usable addresses during a call is only logged; while
// idle and registered it resets the manager connection.
TEST_F(ManagerEvents, NetworkChangeWhileJoinedOnlyLogs)
{
    LogCapture log;
    logic_->managerSubscriptionStatus = 1;
    UpdateState(logic_.get(), APP_STATE_JOINED);
    client_test::VirtualInterfaces interfaces;
    qeltest::Script({qeltest::Entry("eth0", ""), qeltest::Entry("eth0", "10.1.2.3")});
    Post(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER);
    EXPECT_TRUE(log.Contains("Network interface changed when call fsm is in state = 6."));
    EXPECT_FALSE(log.Contains("ZeltoManager connection path reset"));
    UpdateState(logic_.get(), APP_STATE_IDLE);
    qeltest::Script({qeltest::Entry("eth0", ""), qeltest::Entry("eth0", "10.1.2.4")});
    Post(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER);
    EXPECT_TRUE(log.Contains("Network interface changed when call fsm is idle and endpoint "
                             "status = 1. Reset RAVO connection & refresh Portal communication"));
    EXPECT_TRUE(log.Contains("ZeltoManager connection path reset"));
}

} // namespace
