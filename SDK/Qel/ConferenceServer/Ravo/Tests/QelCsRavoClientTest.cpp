// The RAVO client against the test conference manager on loopback, inside
// a network namespace; request time-outs run on the manual clock, driven by
// hand. Each case builds a fresh client and manager.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QelCsRavoClient.h"
#include "RavoClientTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

namespace
{

using namespace ravotest;
using qelpeer::RavoAnswer;
using qelpeer::RavoDocument;
using qelpeer::RavoManager;

// The id the client is built with. A manager that dials in must name the same id in its Connect to
// be accepted.
const char* const kEndpoint = "ep-1";
const char* const kManager = "manager-1";
// A fixed port is possible because the test runs in its own network namespace, where nothing else
// holds it.
const char* const kListen = "127.0.0.1:47001";

// Turns a null string into "NULL", so that a value that was not given can be told from an empty
// one in the event lines.
std::string S(const QelString* s)
{
    return s ? std::string(QelStringGetCStr(s), QelStringGetLength(s)) : "NULL";
}

// What the handlers saw, one line each; commands are answered at once.
struct Owner
{
    // Guards events, since handlers may add lines while the test is polling for them.
    std::mutex mutex;
    // Kept in order of arrival. Several cases compare the whole list, so a line too many fails
    // them as surely as a missing one.
    std::vector<std::string> events;

    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(line);
    }
    // Returns a copy made under the lock, so callers can walk through it while handlers go on
    // adding.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Counts by the start of the line, so "HeartbeatAck" covers both "HeartbeatAck 0 2" and
    // "HeartbeatAck 1 2". WaitFor below compares the whole line instead.
    size_t Count(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& e : Events())
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    bool WaitFor(const std::string& line)
    {
        // The qualification is needed: inside this struct the plain name would find the member
        // function and not the helper.
        return ravotest::WaitFor(
            [&]
            {
                for (const std::string& e : Events())
                    if (e == line)
                        return true;
                return false;
            });
    }
    // The client hands back the user pointer given at construction, which in Rig and in the host
    // name test is the address of an Owner.
    static Owner* Of(void* p) { return static_cast<Owner*>(p); }
};

// Makes a handler for a command whose arguments do not matter to the tests. The trailing auto...
// accepts whatever further parameters the callback has, and as the lambda captures nothing it
// converts to a plain function pointer. The name is used twice, as the event line and as part of
// the response function.
#define RESULT_COMMAND(Name)                                                                       \
    [](QelCsRavoClient* c, void* u, QelCsRavoRequest* r, auto...)                                  \
    {                                                                                              \
        Owner::Of(u)->Add(#Name);                                                                  \
        QelCsRavoClient##Name##Response(c, r, QELCSRAVOPARSERRESULTCODETYPE_OK);                   \
    }

// The handlers are matched to the callback structure by position, so their order must follow its
// declaration. For acknowledgements the line starts with the received flag: 1 when an
// acknowledgement came, 0 when the request ended without one.
const QelCsRavoClientCallbacks kCallbacks = {
    RESULT_COMMAND(StartUpdates),
    [](QelCsRavoClient* c, void* u, QelCsRavoRequest* r, const QelString* conferenceId,
       const QelString*, uint8_t, const QelString*, const QelString*, const QelString*,
       const QelDataBuffer*)
    {
        // The conference id is recorded too, which shows that a value from the command reaches the
        // handler.
        Owner::Of(u)->Add("JoinConf " + S(conferenceId));
        QelCsRavoClientJoinConfResponse(c, r, QELCSRAVOPARSERRESULTCODETYPE_OK);
    },
    RESULT_COMMAND(LeaveConf),
    RESULT_COMMAND(StartRing),
    RESULT_COMMAND(StopRing),
    RESULT_COMMAND(StartAlert),
    RESULT_COMMAND(StopAlert),
    [](QelCsRavoClient* c, void* u, QelCsRavoRequest* r)
    {
        Owner::Of(u)->Add("EndpointStatus");
        // Answers with null strings and zeros, the least a status response can be built from.
        QelCsRavoClientEndpointStatusResponse(c, r, nullptr, nullptr, 0, 0, 0, 0);
    },
    [](QelCsRavoClient* c, void* u, QelCsRavoRequest* r, const QelDataBuffer*)
    {
        Owner::Of(u)->Add("AppMsg");
        QelCsRavoClientAppMsgResponse(c, r, QELCSRAVOPARSERRESULTCODETYPE_OK, nullptr);
    },
    RESULT_COMMAND(Reset),
    [](QelCsRavoClient*, void* u, void*, uint8_t received, QelCsRavoParserRejectCodeType code,
       const QelString* version, const QelString* session, const QelString* participant)
    {
        // Without an acknowledgement the three strings come as null, giving "JoinAck 0 3 NULL NULL
        // NULL".
        Owner::Of(u)->Add("JoinAck " + std::to_string(received) + " " + std::to_string(code) + " " +
                          S(version) + " " + S(session) + " " + S(participant));
    },
    [](QelCsRavoClient*, void* u, void*, uint8_t received)
    { Owner::Of(u)->Add("ExitAck " + std::to_string(received)); },
    [](QelCsRavoClient*, void* u, void*, uint8_t received, QelCsRavoParserHeartbeatStatusType s)
    { Owner::Of(u)->Add("HeartbeatAck " + std::to_string(received) + " " + std::to_string(s)); },
    [](QelCsRavoClient*, void* u, void*, uint8_t received, QelCsRavoParserResultCodeType code)
    {
        Owner::Of(u)->Add("EndpointChangedAck " + std::to_string(received) + " " +
                          std::to_string(code));
    },
    [](QelCsRavoClient*, void* u, void*, uint8_t received, QelCsRavoParserResultCodeType code)
    { Owner::Of(u)->Add("AppEventAck " + std::to_string(received) + " " + std::to_string(code)); },
    [](QelCsRavoClient*, void* u, void*, uint8_t received, const QelString* zmId,
       const QelString* local)
    {
        // The local address is noted merely as present or null, so the expected line does not
        // depend on the port that was picked.
        Owner::Of(u)->Add("ConnCheckAck " + std::to_string(received) + " " + S(zmId) +
                          (local ? " local" : " NULL"));
    },
    [](QelCsRavoClient*, void* u, const QelString* endpointId, const QelString* zmId,
       const QelString* local, uint8_t accepted)
    {
        // Called for refused Connects as well; the accepted flag in the line tells the two apart.
        Owner::Of(u)->Add("Connect " + S(endpointId) + " " + S(zmId) + " " +
                          std::to_string(accepted) + (local ? " local" : " NULL"));
    },
};

// One client with its timers, and the manager it talks to.
class Rig
{
  public:
    explicit Rig(unsigned mode = QELCSRAVO_MODE_CURRENT) : mode_(mode)
    {
        // Comes first, because the version the manager is told to expect is read from the mode a
        // few lines below.
        EXPECT_TRUE(QelCsRavoSetCompatibilityMode(mode));
        EXPECT_TRUE(QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
        manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint);
        manager_->Expect(QelCsRavoGetVersion());
        // The result is remembered so that the destructor does not tear down a client that was not
        // built. The client gets pointers to the timers and the owner, so both must outlive it.
        built_ = QelCsRavoClientConstruct(&client_, nullptr, Str(kEndpoint), &timers_, 1, 0,
                                          nullptr, -1, true, &kCallbacks, &owner_) != nullptr;
        EXPECT_TRUE(built_);
    }
    // The client goes first, while its timers, its owner and its managers still exist. The mode
    // belongs to the whole process, so it is put back to the current one for whatever runs next.
    ~Rig()
    {
        if (built_)
            QelCsRavoClientDestruct(&client_);
        manager_.reset();
        second_.reset();
        QelTimerManagerDestruct(&timers_);
        QelCsRavoSetCompatibilityMode(QELCSRAVO_MODE_CURRENT);
    }
    // Dials the manager.
    bool DialOut(const char* zmId = kManager)
    {
        // A null id is passed on as null and not as an empty string, since the cases for a manager
        // without id depend on it. The temporary string lives until the call returns.
        bool changed = QelCsRavoClientChangeZmAddress(&client_, zmId ? Str(zmId).get() : nullptr,
                                                      Str(manager_->AddressText()));
        // Started even if the address was refused; the return value tells the caller about the
        // refusal.
        QelCsRavoClientStart(&client_);
        return changed;
    }
    // Waits for the manager to dial in.
    void Listen()
    {
        QelSocketAddress address;
        QelSocketAddressConstructCStr(&address, kListen);
        // Added before the start. The manager then connects with Dial, which is the opposite
        // direction from DialOut.
        EXPECT_TRUE(QelCsRavoClientAddListenAddress(&client_, &address));
        QelCsRavoClientStart(&client_);
    }
    // The manager's answer to the next notification it reads.
    RavoDocument Next(int type, int subType)
    {
        RavoDocument doc;
        // Searches from seen_ on, so a document that an earlier call has returned is not found
        // again.
        EXPECT_TRUE(manager_->WaitFor(type, subType, &doc, seen_));
        // Moves past everything read so far, not just past the match. Documents that came in
        // between are skipped by the following call.
        seen_ = manager_->Count();
        return doc;
    }
    // Moves the manual clock and then runs the timers on the calling thread. Time-outs happen when
    // a case asks for them, and their events can be checked straight afterwards.
    void Advance(QelTime delta)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(delta);
        QelTimerManagerExecute(&timers_, 0);
    }
    // A command in, and the manager's view of the answer.
    RavoDocument Command(RavoManager& m, const RavoManager::Builder& build, int answerType,
                         int answerSubType)
    {
        // Taken before sending, so that a quick answer is not missed and an older one of the same
        // kind is not mistaken for this one.
        size_t from = m.Count();
        unsigned id = m.SendCommand(build);
        RavoDocument doc;
        EXPECT_TRUE(m.WaitFor(answerType, answerSubType, &doc, from));
        // An answer must carry the id of the command it belongs to. This holds for error messages
        // as well as for responses.
        EXPECT_EQ(doc.messageId, id);
        return doc;
    }

    unsigned mode_;
    QelTimerManager timers_;
    QelCsRavoClient client_;
    bool built_ = false;
    Owner owner_;
    std::unique_ptr<RavoManager> manager_;
    // Stays empty except in the cases where another manager tries to connect.
    std::unique_ptr<RavoManager> second_;
    // Number of manager documents that Next has already gone past.
    size_t seen_ = 0;
};

constexpr int kCommand = QELCSRAVOPARSERCONTENT_Command;
constexpr int kResponse = QELCSRAVOPARSERCONTENT_Response;
constexpr int kNotification = QELCSRAVOPARSERCONTENT_Notification;
constexpr int kError = QELCSRAVOPARSERCONTENT_MessageError;

class RavoClientLoopback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // When this is false, SetUp prepares nothing, and the test body and TearDown return at
        // once.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        ASSERT_TRUE(QelCsRavoInitialize());
        // From here request time-outs depend on Advance alone. Real sleeps in the cases do not
        // bring them any closer.
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        QelTimeClearManualMonotonicTimeForTesting();
        // Undoes the initialisation in SetUp, which is why TearDown leaves early when SetUp did.
        QelCsRavoUninitialize();
    }
    bool inside_ = false;
};

TEST_F(RavoClientLoopback, EdgeCasesAndMessageErrors)
{
    if (!inside_)
        return;
    // A name for the trace, the compatibility mode for the rig, and the steps to run on it.
    struct Case
    {
        const char* name;
        unsigned mode;
        std::function<void(Rig&)> run;
    };
    const Case cases[] = {
        {"no address and no contact: no heartbeat, and the id is not used", 0,
         [](Rig& r)
         {
             QelCsRavoClientStart(&r.client_);
             // Refused before an id is taken: the first heartbeat that goes out below still has id
             // 0. Compare the ConnCheck in mode 204, which does use one up.
             EXPECT_FALSE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             // Giving the address after the start is enough; the client is not started a second
             // time.
             EXPECT_TRUE(QelCsRavoClientChangeZmAddress(&r.client_, Str(kManager),
                                                        Str(r.manager_->AddressText())));
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             EXPECT_EQ(r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat).messageId, 0u);
             // The 1 says that an acknowledgement arrived. A heartbeat that times out reports the
             // same status 2, so the status alone would not show the difference.
             EXPECT_TRUE(r.owner_.WaitFor("HeartbeatAck 1 2"));
         }},
        {"ids count from 0; an acknowledged Join hands over its values", 0,
         [](Rig& r)
         {
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientJoin(&r.client_, nullptr, Str("10.0.0.1"), nullptr,
                                             Str("Desk"), nullptr, nullptr, 30));
             EXPECT_EQ(r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Join).messageId, 0u);
             // The values are the test manager's own. The code 3 also appears when no
             // acknowledgement came, so it is the leading 1 and the three strings that prove the
             // hand-over.
             EXPECT_TRUE(r.owner_.WaitFor("JoinAck 1 3 9.9.9 session-1 participant-1"));
             EXPECT_TRUE(QelCsRavoClientConnCheck(&r.client_, nullptr));
             // The Join took id 0, so the next notification has 1, whatever its kind.
             EXPECT_EQ(r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_ConnCheck).messageId, 1u);
             EXPECT_TRUE(r.owner_.WaitFor("ConnCheckAck 1 manager-1 local"));
         }},
        {"mode 204: no ConnCheck, its id used up; a manager without id", QELCSRAVO_MODE_1_05,
         [](Rig& r)
         {
             // Replaces what the rig had set. The 1 is also the id of the first notification that
             // reaches the manager here, because the refused ConnCheck uses up 0.
             r.manager_->Expect("1.05", 1);
             ASSERT_TRUE(r.DialOut(nullptr));
             // The builder has no ConnCheck in this mode, so the call fails after its id was
             // assigned.
             EXPECT_FALSE(QelCsRavoClientConnCheck(&r.client_, nullptr));
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             EXPECT_EQ(r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat).messageId, 1u);
             // An assertion and not an expectation, as the next line follows the pointer. With no
             // id given, the contact has a default one.
             ASSERT_NE(r.client_.zmContact, nullptr);
             EXPECT_STREQ(QelStringGetCStr(&r.client_.zmContact->id), "ZeltoManager");
         }},
        {"modes 0 and 214 refuse an address without id", QELCSRAVO_MODE_1_06,
         [](Rig& r)
         {
             EXPECT_FALSE(QelCsRavoClientChangeZmAddress(&r.client_, nullptr, Str("127.0.0.1:1")));
             // Changing the mode under a client that already exists shows that the rule is looked
             // up at each call and not fixed at construction.
             QelCsRavoSetCompatibilityMode(QELCSRAVO_MODE_CURRENT);
             EXPECT_FALSE(QelCsRavoClientChangeZmAddress(&r.client_, nullptr, Str("127.0.0.1:1")));
             // No address at all is accepted without an id. What the two modes refuse is an
             // address whose manager is not named.
             EXPECT_TRUE(QelCsRavoClientChangeZmAddress(&r.client_, nullptr, nullptr));
         }},
        {"an acknowledgement with an unknown id is spurious; the time-out still reports", 0,
         [](Rig& r)
         {
             r.manager_->Script("Heartbeat", {RavoAnswer::WrongId});
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             // A real pause, because the absence of an event can only be judged after the wrong
             // acknowledgement has had time to arrive. The manual clock stands still meanwhile.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             EXPECT_EQ(r.owner_.Count("HeartbeatAck"), 0u);
             r.Advance(8 * kSecond);
             // Comparing the whole list shows one report and no more: the stray acknowledgement
             // neither ended the request nor added a line.
             EXPECT_EQ(r.owner_.Events(), std::vector<std::string>{"HeartbeatAck 0 2"});
         }},
        {"an acknowledgement after its time-out is spurious", 0,
         [](Rig& r)
         {
             // The manager keeps the acknowledgement back until ReleaseHeld, so the time-out is
             // certain to come first.
             r.manager_->Script("EndpointChanged", {RavoAnswer::Hold});
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientEndpointChanged(&r.client_, nullptr, Str("c"), Str("r"), 1,
                                                        0, 0, 0));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_EndpointChanged);
             r.Advance(8 * kSecond);
             EXPECT_TRUE(r.owner_.WaitFor("EndpointChangedAck 0 0"));
             r.manager_->ReleaseHeld();
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             // Still one line, the one from the time-out. The late acknowledgement finds no
             // request waiting for it.
             EXPECT_EQ(r.owner_.Count("EndpointChangedAck"), 1u);
         }},
        {"a Join acknowledgement for a Heartbeat is a NoAck", 0,
         [](Rig& r)
         {
             r.manager_->Script("Heartbeat", {RavoAnswer::OtherKind});
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             // The clock is not advanced here. An acknowledgement with the right id but of the
             // wrong kind ends the request itself, unlike one with an unknown id, which leaves it
             // waiting.
             EXPECT_TRUE(r.owner_.WaitFor("HeartbeatAck 0 2"));
         }},
        {"a MessageError on a Join is a NoAck", 0,
         [](Rig& r)
         {
             r.manager_->Script("Join",
                                {RavoAnswer::Error, QELCSRAVOPARSERMESSAGEERRORTYPE_BadMessage});
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientJoin(&r.client_, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0));
             // The error carries the id of the Join and ends it at once, with no time-out needed.
             EXPECT_TRUE(r.owner_.WaitFor("JoinAck 0 3 NULL NULL NULL"));
         }},
        {"an AppEvent acknowledged with another result", 0,
         [](Rig& r)
         {
             // The acknowledgement carries result code 1. It still counts as received, so the
             // expected line is "AppEventAck 1 1" and not one starting with 0.
             r.manager_->Script("AppEvent", {RavoAnswer::Ack, 1});
             ASSERT_TRUE(r.DialOut());
             QelDataBuffer data;
             QelDataBufferConstruct(&data, 1, QelMallocAllocatorGet());
             QelDataBufferSetLength(&data, 1);
             QelDataBufferGetData(&data)[0] = 'x';
             EXPECT_TRUE(QelCsRavoClientAppEvent(&r.client_, nullptr, &data));
             // Released right after the call and before the acknowledgement, so the test relies on
             // the client no longer needing the caller's buffer once the call returns.
             QelDataBufferDestruct(&data);
             EXPECT_TRUE(r.owner_.WaitFor("AppEventAck 1 1"));
         }},
        {"Version 1.7: a command gets BadVersion, an acknowledgement is dropped", 0,
         [](Rig& r)
         {
             r.manager_->Script("Heartbeat", {RavoAnswer::WrongVersion});
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             // A command in a foreign version is answered, so its sender learns why. An
             // acknowledgement is not something to reply to and is passed over.
             RavoDocument error = r.Command(
                 *r.manager_,
                 [](unsigned id, const std::string& m)
                 { return WithVersion(StartUpdates(id, m), "1.7"); },
                 kError, QELCSRAVOPARSERMESSAGEERRORTYPE_BadVersion);
             // Neither the command's handler nor the heartbeat's was called.
             EXPECT_EQ(r.owner_.Events(), std::vector<std::string>{});
             r.Advance(8 * kSecond);
             // The dropped acknowledgement left the request open, so it ends by its time-out like
             // one that was not answered.
             EXPECT_EQ(r.owner_.Events(), std::vector<std::string>{"HeartbeatAck 0 2"});
         }},
        {"every command on the manager contact reaches its handler and is answered", 0,
         [](Rig& r)
         {
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             // Waiting until the manager has read the heartbeat makes sure that a connection
             // exists before a command is sent over it.
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             struct Command
             {
                 RavoManager::Builder build;
                 int response;
                 const char* event;
             };
             // Ten of the eleven commands. Connect is missing because it opens an incoming
             // connection; the cases that use Listen cover it.
             const Command commands[] = {
                 {StartUpdates, QELCSRAVOPARSERCOMMAND_StartUpdates, "StartUpdates"},
                 {JoinConf, QELCSRAVOPARSERCOMMAND_JoinConf, "JoinConf conf-1"},
                 {LeaveConf, QELCSRAVOPARSERCOMMAND_LeaveConf, "LeaveConf"},
                 {StartRing, QELCSRAVOPARSERCOMMAND_StartRing, "StartRing"},
                 {StopRing, QELCSRAVOPARSERCOMMAND_StopRing, "StopRing"},
                 {StartAlert, QELCSRAVOPARSERCOMMAND_StartAlert, "StartAlert"},
                 {StopAlert, QELCSRAVOPARSERCOMMAND_StopAlert, "StopAlert"},
                 {EndpointStatus, QELCSRAVOPARSERCOMMAND_EndpointStatus, "EndpointStatus"},
                 {AppMsg, QELCSRAVOPARSERCOMMAND_AppMsg, "AppMsg"},
                 {[](unsigned id, const std::string& m) { return Reset(id, m, 1); },
                  QELCSRAVOPARSERCOMMAND_Reset, "Reset"},
             };
             for (const Command& c : commands)
             {
                 SCOPED_TRACE(c.event);
                 // Checks the kind of the response and, inside Command, that its id is that of the
                 // command sent.
                 r.Command(*r.manager_, c.build, kResponse, c.response);
                 EXPECT_TRUE(r.owner_.WaitFor(c.event));
             }
         }},
        {"a command from another sender id is still handed over", 0,
         [](Rig& r)
         {
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             r.Command(
                 *r.manager_,
                 [](unsigned id, const std::string&) { return StartUpdates(id, "someone-else"); },
                 kResponse, QELCSRAVOPARSERCOMMAND_StartUpdates);
         }},
        {"a notification from the manager gets NotificationUnexpected", 0,
         [](Rig& r)
         {
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             r.Command(*r.manager_, HeartbeatNotification, kError,
                       QELCSRAVOPARSERMESSAGEERRORTYPE_NotificationUnexpected);
         }},
        {"an unknown or unreadable command gets BadMessage", 0,
         [](Rig& r)
         {
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             // Changes the first occurrence and returns the text as it was when there is none.
             auto replace = [](std::string text, const std::string& from, const std::string& to)
             {
                 size_t at = text.find(from);
                 return at == std::string::npos ? text : text.replace(at, from.size(), to);
             };
             r.Command(
                 *r.manager_,
                 [&](unsigned id, const std::string& m) {
                     // Both tags are renamed so that the document stays well formed. It is the
                     // unknown command that gets refused, not broken XML.
                     return replace(replace(StopRing(id, m), "<StopRing>", "<Dance>"),
                                    "</StopRing>", "</Dance>");
                 },
                 kError, QELCSRAVOPARSERMESSAGEERRORTYPE_BadMessage);
             // A known command this time, but with its conference id emptied, which the reader
             // does not accept.
             r.Command(
                 *r.manager_,
                 [&](unsigned id, const std::string& m)
                 { return replace(JoinConf(id, m), "conf-1", ""); },
                 kError, QELCSRAVOPARSERMESSAGEERRORTYPE_BadMessage);
             // The heartbeat's line stands alone, so neither of the two commands reached a
             // handler.
             EXPECT_EQ(r.owner_.Events(), std::vector<std::string>{"HeartbeatAck 1 2"});
         }},
        {"a Connect naming another endpoint: ConnectOk false, then ConnectExpected", 0,
         [](Rig& r)
         {
             r.Listen();
             // Counted before dialling, since the response to the Connect can arrive before Dial
             // returns.
             size_t from = r.manager_->Count();
             ASSERT_TRUE(r.manager_->Dial(kListen, "ep-other"));
             RavoDocument response;
             ASSERT_TRUE(
                 r.manager_->WaitFor(kResponse, QELCSRAVOPARSERCOMMAND_Connect, &response, from));
             EXPECT_NE(response.text.find("<ConnectOk>false</ConnectOk>"), std::string::npos)
                 << response.text;
             // The owner hears about the attempt even though it was refused, with 0 as the
             // accepted flag.
             EXPECT_TRUE(r.owner_.WaitFor("Connect ep-other manager-1 0 local"));
             EXPECT_EQ(r.client_.zmContact, nullptr);
             // The refused connection stays open, but without an accepted Connect a command on it
             // gets an error and no response.
             r.Command(*r.manager_, StartUpdates, kError,
                       QELCSRAVOPARSERMESSAGEERRORTYPE_ConnectExpected);
         }},
        {"a Connect for this endpoint makes the manager contact; a second manager gets "
         "BadSenderId",
         0,
         [](Rig& r)
         {
             r.Listen();
             ASSERT_TRUE(r.manager_->Dial(kListen, kEndpoint));
             EXPECT_TRUE(r.owner_.WaitFor("Connect ep-1 manager-1 1 local"));
             // No address was ever set in this case, so the heartbeat can only travel over the
             // connection the manager opened.
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             EXPECT_TRUE(r.owner_.WaitFor("HeartbeatAck 1 2"));
             r.second_ = std::make_unique<RavoManager>("127.0.0.1", "manager-2", kEndpoint);
             size_t from = r.second_->Count();
             ASSERT_TRUE(r.second_->Dial(kListen, kEndpoint));
             // The second manager names the right endpoint, but the contact already belongs to
             // manager-1 and the sender ids differ.
             EXPECT_TRUE(r.second_->WaitFor(kError, QELCSRAVOPARSERMESSAGEERRORTYPE_BadSenderId,
                                            nullptr, from));
         }},
        {"a Connect while the client dials out gets BadConnection", 0,
         [](Rig& r)
         {
             QelSocketAddress address;
             QelSocketAddressConstructCStr(&address, kListen);
             // Added before DialOut, whose start then covers listening as well as dialling.
             EXPECT_TRUE(QelCsRavoClientAddListenAddress(&r.client_, &address));
             ASSERT_TRUE(r.DialOut());
             r.second_ = std::make_unique<RavoManager>("127.0.0.1", "manager-2", kEndpoint);
             ASSERT_TRUE(r.second_->Dial(kListen, kEndpoint));
             // The client has a manager address of its own to dial, so an incoming Connect is
             // refused although it names the right endpoint.
             EXPECT_TRUE(r.second_->WaitFor(kError, QELCSRAVOPARSERMESSAGEERRORTYPE_BadConnection,
                                            nullptr));
         }},
        {"DisconnectZm closes the manager contact's connection", 0,
         [](Rig& r)
         {
             r.Listen();
             ASSERT_TRUE(r.manager_->Dial(kListen, kEndpoint));
             EXPECT_TRUE(r.owner_.WaitFor("Connect ep-1 manager-1 1 local"));
             QelCsRavoClientDisconnectZm(&r.client_);
             // The contact is gone as soon as the call returns, while the closing of the
             // connection is seen by the manager a little later and has to be waited for.
             EXPECT_EQ(r.client_.zmContact, nullptr);
             // The contact's connection went with it: the manager sees it close.
             EXPECT_TRUE(WaitFor([&] { return !r.manager_->Connected(); }));
         }},
        {"after DisconnectZm the dropped requests report no NoAck", 0,
         [](Rig& r)
         {
             // The manager does not answer, so the heartbeat is still open when the contact is
             // dropped.
             r.manager_->Script("Heartbeat", {RavoAnswer::Silence});
             ASSERT_TRUE(r.DialOut());
             EXPECT_TRUE(QelCsRavoClientHeartbeat(&r.client_, nullptr));
             r.Next(kNotification, QELCSRAVOPARSERNOTIFICATION_Heartbeat);
             QelCsRavoClientDisconnectZm(&r.client_);
             r.Advance(8 * kSecond);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             // Time has moved as far as in the time-out cases above. A request dropped by
             // DisconnectZm therefore ends without any report, and its caller must not wait for
             // one.
             EXPECT_EQ(r.owner_.Events(), std::vector<std::string>{});
         }},
        {"a colon-only secure address keeps an empty host name", 0,
         [](Rig& r)
         {
             EXPECT_TRUE(QelCsRavoClientChangeZmAddressSecure(&r.client_, Str(kManager),
                                                              Str(":4443"), Str("/ca.pem"), nullptr,
                                                              nullptr, nullptr, 0));
             EXPECT_TRUE(QelCsRavoClientIsSecure(&r.client_));
             // Nothing stands before the colon, so the host is empty. The address is accepted and
             // the client still counts as secure.
             EXPECT_EQ(S(&r.client_.zmHostName), "");
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new client and manager for each case, destructed at the end of the loop body, so no
        // id, contact or mode carries over.
        Rig rig(c.mode);
        ASSERT_TRUE(rig.built_);
        c.run(rig);
        // Checked after the steps, so whatever the manager found wrong with the client's documents
        // fails the case even if its own expectations held.
        EXPECT_EQ(rig.manager_->Problems(), std::vector<std::string>{});
    }
}

// The host part of a manager address, which the certificate must name.
TEST(RavoClientHostName, FromAddress)
{
    // This test has no fixture, so it initialises and uninitialises the module itself. The client
    // is not started and needs no network.
    ASSERT_TRUE(QelCsRavoInitialize());
    QelTimerManager timers;
    ASSERT_TRUE(QelTimerManagerConstruct(&timers, 16, 1, QelMallocAllocatorGet()));
    Owner owner;
    QelCsRavoClient client;
    ASSERT_TRUE(QelCsRavoClientConstruct(&client, nullptr, Str(kEndpoint), &timers, 1, 0, nullptr,
                                         -1, true, &kCallbacks, &owner));
    // A port is cut off at its colon. Colons inside brackets belong to the IPv6 address, so
    // "[2001:db8::1]" stays whole, and the brackets remain part of the host.
    const std::pair<const char*, const char*> cases[] = {
        {"zm.example.com:443", "zm.example.com"},
        {"[2001:db8::1]:443", "[2001:db8::1]"},
        {"[2001:db8::1]", "[2001:db8::1]"},
        {"zm.example.com", "zm.example.com"},
        {"192.0.2.1", "192.0.2.1"},
        {":443", ""},
    };
    for (const auto& [address, host] : cases)
    {
        SCOPED_TRACE(address);
        // The same client takes the addresses one after another, so each host name must replace
        // the one before it.
        EXPECT_TRUE(QelCsRavoClientChangeZmAddressSecure(&client, Str(kManager), Str(address),
                                                         nullptr, nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(S(&client.zmHostName), host);
    }
    // A plain address clears what the secure one set.
    EXPECT_TRUE(QelCsRavoClientChangeZmAddress(&client, Str(kManager), Str("zm:1")));
    EXPECT_FALSE(QelCsRavoClientIsSecure(&client));
    // The plain address "zm:1" has a host part too, yet the field is empty: the host name is kept
    // for secure addresses alone.
    EXPECT_EQ(S(&client.zmHostName), "");
    // Before the timers, because the client was built on them.
    QelCsRavoClientDestruct(&client);
    QelTimerManagerDestruct(&timers);
    QelCsRavoUninitialize();
}

} // namespace
