// Sessions between two stacks on the manual clock: set-up, renegotiation,
// show/hide, messages, the termination handshake, the deferred terminate
// and the watchdog; then a scripted peer against the command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "QelRavuStackTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

using ravustacktest::Harness;
using ravustacktest::kS;
using ravustacktest::SetCapabilities;
using ravustacktest::State;

// Alice offers, bob answers and accepts.
QelSession* EstablishSession(Harness& h)
{
    QelSession* s = h.Offer();
    EXPECT_EQ("Initiated -1", h.bobHandler.Events());
    QelSession* b = h.bobHandler.session;
    EXPECT_NE(nullptr, b);
    if (b == nullptr)
        return s;
    EXPECT_EQ(QEL_RAVU_SESSION_WAIT_LOCAL_ANSWER, State(b));
    SetCapabilities(b);
    h.Settle();
    EXPECT_EQ("RemoteUpdated 0", h.aliceHandler.Events());
    EXPECT_TRUE(QelSessionAccept(b));
    h.Settle();
    EXPECT_EQ("RemoteUpdated 0, Accepted", h.aliceHandler.Events());
    EXPECT_EQ(QEL_RAVU_SESSION_ACTIVE, State(s));
    EXPECT_EQ(QEL_RAVU_SESSION_ACTIVE, State(b));
    h.aliceHandler.Clear();
    h.bobHandler.Clear();
    return s;
}

TEST(QelRavuSession, SetUpShowMessagesAndTerminate)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSession* s = EstablishSession(h);
    QelSession* b = h.bobHandler.session;
    ASSERT_NE(nullptr, b);
    // The peer's endpoint id falls back to its URI; the "to" names bob.
    QelString text;
    QelStringConstructDefault(&text, xmltest::Allocator());
    ASSERT_TRUE(QelSessionGetLocalUri(b, &text));
    EXPECT_STREQ(h.bob.uri.c_str(), QelStringGetCStr(&text));
    ASSERT_TRUE(QelSessionGetRemoteEndpointId(s, &text));
    EXPECT_STREQ(h.bob.uri.c_str(), QelStringGetCStr(&text));
    QelStringDestruct(&text);

    EXPECT_TRUE(QelSessionShowSource(s, 7, nullptr));
    EXPECT_TRUE(QelSessionHideSource(s, 8));
    EXPECT_TRUE(QelSessionSendMessage(s, "chat", "hello", 5));
    // A membership request inside the session reaches bob's membership
    // stack, whose answer (no server side: 501) travels back in the same
    // session.
    qeltest::LogCapture vize("QelVizeSignaling", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_ERROR});
    const std::string packet =
        "<packet srcUri=\"ravu:x;tag=1\" dstUri=\"ravu:y\" version=\"2\">"
        "<request transactionId=\"5\"><commands version=\"5\"><from>ravu:x</from><command>"
        "<dialogId><local>1</local></dialogId><subscribe><resource>c</resource>"
        "<package>mesh</package><duration>60</duration></subscribe></command></commands>"
        "</request></packet>";
    static int delivered = -1;
    EXPECT_TRUE(QelSessionSendMessageEx(
        s, "VIZE", packet.c_str(), static_cast<uint32_t>(packet.size()),
        [](QelSession*, void*, bool ok) { delivered = ok; }, nullptr));
    h.Settle();
    EXPECT_EQ("Show 7, Hide 8, Message chat hello", h.bobHandler.Events());
    EXPECT_EQ(1, delivered);
    EXPECT_TRUE(vize.Contains("<--- Request 5 <subscribe>"));
    EXPECT_TRUE(vize.Contains("---> Response 5 <subscribe>: Not implemented"));
    h.bobHandler.Clear();

    EXPECT_TRUE(QelSessionTerminate(s));
    EXPECT_FALSE(QelSessionTerminate(s));
    h.Settle();
    EXPECT_EQ("TerminateCompleted", h.aliceHandler.Events());
    EXPECT_EQ("Terminated 6", h.bobHandler.Events());
    EXPECT_EQ(0u, h.Dialogs(h.alice));
    EXPECT_EQ(0u, h.Dialogs(h.bob));
    QelSessionRemoveReference(s);
}

// The responder variant: Accept then SetLocalCapabilities inside Initiated
// sends the answer and right after it the accept; Accept in "wait local
// answer" is refused.
TEST(QelRavuSession, ResponderAcceptsInsideInitiated)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    h.bobHandler.onInitiated = [&](QelSession* b)
    {
        EXPECT_TRUE(QelSessionAccept(b));
        SetCapabilities(b);
    };
    QelSession* s = h.Offer();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("RemoteUpdated 0, Accepted", h.aliceHandler.Events());
    EXPECT_EQ(QEL_RAVU_SESSION_ACTIVE, State(s));
    QelSessionStop(s);
    QelSessionRemoveReference(s);
}

bool RemoteFocus(QelSession* s)
{
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, xmltest::Allocator());
    EXPECT_TRUE(QelSessionGetRemoteCapabilities(s, &caps));
    const bool focus = QelSessionCapabilitiesGetFocus(&caps);
    QelSessionCapabilitiesDestruct(&caps);
    return focus;
}

// A caller learns from the answer's focus flag that it dialled a conference
// focus, again from the answer to its own re-initiate; a re-initiate of the
// peer's without the flag says the peer is no longer one.
TEST(QelRavuSession, FocusOfTheAnswerIsRecorded)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSession* s = h.Offer();
    ASSERT_NE(nullptr, s);
    QelSession* b = h.bobHandler.session;
    ASSERT_NE(nullptr, b);
    EXPECT_FALSE(RemoteFocus(b)); // the caller's initiate said it is none
    SetCapabilities(b, true);
    h.Settle();
    EXPECT_TRUE(RemoteFocus(s));
    ASSERT_TRUE(QelSessionAccept(b));
    h.Settle();
    SetCapabilities(s); // alice re-initiates, bob answers as a focus again
    h.Settle();
    SetCapabilities(b, true);
    h.Settle();
    EXPECT_TRUE(QelSessionAcceptUpdate(b, true));
    h.Settle();
    EXPECT_TRUE(RemoteFocus(s));
    SetCapabilities(b); // bob's re-initiate states no focus
    h.Settle();
    EXPECT_FALSE(RemoteFocus(s));
    QelSessionStop(s);
    QelSessionRemoveReference(s);
}

TEST(QelRavuSession, AcceptBeforeAnswerIsRefused)
{
    auto plainOwned = std::make_unique<Harness>();
    Harness& plain = *plainOwned;
    QelSession* t = plain.Offer();
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, plain.bobHandler.session);
    EXPECT_FALSE(QelSessionAccept(plain.bobHandler.session));
    QelSessionStop(t);
    QelSessionRemoveReference(t);
}

TEST(QelRavuSession, RenegotiationWithPostponedReinitiate)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSession* s = EstablishSession(h);
    QelSession* b = h.bobHandler.session;
    ASSERT_NE(nullptr, b);
    SetCapabilities(s);
    h.Settle();
    EXPECT_EQ("RemoteUpdated 1", h.bobHandler.Events());
    // A second local change waits for the running one.
    SetCapabilities(s);
    SetCapabilities(b);
    h.Settle();
    EXPECT_EQ("RemoteUpdated 0", h.aliceHandler.Events());
    EXPECT_TRUE(QelSessionAcceptUpdate(b, true));
    EXPECT_FALSE(QelSessionAcceptUpdate(b, true));
    h.Settle();
    // The postponed re-initiate follows the accept.
    EXPECT_EQ("RemoteUpdated 0, LocalUpdateAccepted 1", h.aliceHandler.Events());
    EXPECT_EQ("RemoteUpdated 1, RemoteUpdated 1", h.bobHandler.Events());
    SetCapabilities(b);
    h.Settle();
    EXPECT_TRUE(QelSessionAcceptUpdate(b, false));
    h.Settle();
    EXPECT_EQ("RemoteUpdated 0, LocalUpdateAccepted 1, RemoteUpdated 0, LocalUpdateAccepted 0",
              h.aliceHandler.Events());
    QelSessionStop(s);
    QelSessionRemoveReference(s);
}

TEST(QelRavuSession, DeferredTerminateSendsNothing)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSession* s = h.AliceToBob();
    SetCapabilities(s);
    ASSERT_TRUE(QelSessionInitiate(s, nullptr));
    EXPECT_TRUE(QelSessionTerminate(s));
    h.Settle();
    EXPECT_EQ("TerminateCompleted", h.aliceHandler.Events());
    EXPECT_EQ(QEL_RAVU_SESSION_TERMINATED, State(s));
    const std::string sent = h.Traffic("192.0.2.1:5060", "192.0.2.2:5060");
    EXPECT_NE(std::string::npos, sent.find("<sInit>"));
    EXPECT_EQ(std::string::npos, sent.find("sTerm"));
    QelSessionRemoveReference(s);
}

TEST(QelRavuSession, WatchdogEndsASilencedSession)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSession* s = EstablishSession(h);
    // The refreshes keep a quiet but healthy session alive on both sides.
    const QelTime start = QelTimeGetCurrentMonotonicTime() - ravustacktest::kStart;
    h.RunUntil(start + 95 * kS);
    EXPECT_EQ("", h.aliceHandler.Events());
    EXPECT_EQ("", h.bobHandler.Events());
    EXPECT_NE(std::string::npos,
              h.Traffic("192.0.2.1:5060", "192.0.2.2:5060").find("<sInit><dt></dt><exp>0</exp>"));
    h.network.SetLossPercent(100);
    h.RunUntil(start + 95 * kS + 61 * kS);
    EXPECT_EQ("Terminated 7", h.aliceHandler.Events());
    EXPECT_EQ("Terminated 7", h.bobHandler.Events());
    EXPECT_EQ(0u, h.Dialogs(h.alice));
    EXPECT_EQ(0u, h.Dialogs(h.bob));
    QelSessionRemoveReference(s);
}

// The update-ack's RemoteUpdated runs without the session lock: an owner
// that holds its own lock while it sets capabilities from another thread
// does not deadlock against it.
TEST(QelRavuSession, UpdateAckCallbackDoesNotHoldTheSessionLock)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSession* s = h.Offer();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, h.bobHandler.session);
    SetCapabilities(h.bobHandler.session);
    h.Settle(); // alice waits for bob's accept
    ASSERT_EQ(QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT, State(s));

    std::mutex ownerLock;
    std::atomic<bool> ownerHolds{false};
    std::thread other;
    h.aliceHandler.onRemoteUpdated = [&](QelSession* session, bool)
    {
        if (other.joinable())
            return;
        other = std::thread(
            [&, session]
            {
                std::lock_guard<std::mutex> lock(ownerLock);
                ownerHolds = true;
                SetCapabilities(session);
            });
        while (!ownerHolds)
            std::this_thread::yield();
        std::lock_guard<std::mutex> lock(ownerLock);
    };
    SetCapabilities(s); // a sessionUpdate during set-up
    auto done = std::async(std::launch::async, [&] { h.Settle(); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    other.join();
    h.Settle();
    EXPECT_EQ("RemoteUpdated 0, RemoteUpdated 0, RemoteUpdated 0", h.aliceHandler.Events());
    QelSessionStop(s);
    QelSessionRemoveReference(s);
}

// A refusal from Initiated gives its reply result, which ends the
// initiator's session with the matching reason; the responder keeps nothing.
TEST(QelRavuSession, RefusedByInitiated)
{
    struct Case
    {
        int32_t initiated;
        QelSessionTerminateReason reason; // at alice, from bob's result
    };
    const Case cases[] = {
        {1, QEL_SESSION_TERMINATE_REASON_REMOTE_REJECTED},    // 403
        {2, QEL_SESSION_TERMINATE_REASON_REMOTE_BUSY},        // 520
        {3, QEL_SESSION_TERMINATE_REASON_MISC_REMOTE_ERROR},  // 500
        {5, QEL_SESSION_TERMINATE_REASON_MISC_REMOTE_ERROR},  // 521
        {6, QEL_SESSION_TERMINATE_REASON_MISC_REMOTE_ERROR},  // 504
        {99, QEL_SESSION_TERMINATE_REASON_MISC_REMOTE_ERROR}, // 500
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.initiated);
        auto hOwned = std::make_unique<Harness>();
        Harness& h = *hOwned;
        h.bobHandler.initiatedResult = c.initiated;
        QelSession* s = h.Offer();
        ASSERT_NE(nullptr, s);
        EXPECT_EQ("Terminated " + std::to_string(c.reason), h.aliceHandler.Events());
        EXPECT_EQ(0u, h.Dialogs(h.alice));
        EXPECT_EQ(0u, h.Dialogs(h.bob));
        QelSessionRemoveReference(s);
    }
}

// An initiate towards an address where nobody listens: the refused connect
// is delivered while Initiate is still sending (as an engine thread can
// deliver it), and the owner lets its session go when told it ended, as a
// participant ending its call does. Initiate must not touch the session
// after that: it keeps it alive across the send.
TEST(QelRavuSession, RefusedConnectDuringInitiate)
{
    auto hOwned = std::make_unique<Harness>(true);
    Harness& h = *hOwned;
    h.streams.ScriptConnect("192.0.2.7:5061", {QEL_CONNECTIONSTATUS_INPROGRESS, false});
    QelUri uri;
    QelUriConstructCStr(&uri, "ravu:nobody@192.0.2.7:5061;transport=MEMTCP", xmltest::Allocator());
    QelSignalingStack* a = h.View(h.alice);
    QelSession* s = a->table->CreateSession(a, &uri, nullptr, &h.aliceHandler.base);
    QelUriDestruct(&uri);
    ASSERT_NE(nullptr, s);
    SetCapabilities(s);
    h.aliceHandler.onTerminated = [](QelSession* session) { QelSessionRemoveReference(session); };

    // The connect's outcome is delivered once the request waits for it.
    struct Hook
    {
        QelLogListener listener;
        qelmem::Network* network;
        bool delivered = false;
        static void Record(QelLogListener* l, const QelLogRecord* record)
        {
            auto* self = static_cast<Hook*>(QelLogListenerGetUserData(l));
            if (self->delivered || record->message == nullptr ||
                strstr(record->message, "waiting for connection") == nullptr)
                return;
            self->delivered = true;
            self->network->Deliver();
        }
    } hook;
    hook.network = &h.network;
    QelLogListenerConstruct(&hook.listener, &Hook::Record, &hook, xmltest::Allocator());
    QelLogListenerSetLevelsAndCategoriesFromString(&hook.listener, "info", false);
    QelLogRegisterListener(&hook.listener);
    const bool initiated = QelSessionInitiate(s, nullptr);
    QelLogUnregisterListener(&hook.listener);
    QelLogListenerDestruct(&hook.listener);

    EXPECT_TRUE(hook.delivered);
    EXPECT_TRUE(initiated); // the request went out; its failure is reported
    EXPECT_EQ("Terminated " + std::to_string(QEL_SESSION_TERMINATE_REASON_NO_RESPONSE),
              h.aliceHandler.Events());
    EXPECT_EQ(0u, h.Dialogs(h.alice));
}

// ------------------------------------------------------------ scripted peer

std::string Commands(const std::string& body, const std::string& attributes = "")
{
    return "<commands version=\"1\"" + attributes +
           "><from>ravu:peer@192.0.2.9:5060;transport=MEMUDP</from>" + body + "</commands>";
}

std::string Command(unsigned local, int remote, const std::string& body)
{
    return "<command><dialogId><local>" + std::to_string(local) + "</local>" +
           (remote >= 0 ? "<remote>" + std::to_string(remote) + "</remote>" : "") + "</dialogId>" +
           body + "</command>";
}

std::vector<int> Results(const std::string& replies)
{
    std::vector<int> results;
    static const std::regex result("result=\"(\\d+)\"");
    for (auto it = std::sregex_iterator(replies.begin(), replies.end(), result);
         it != std::sregex_iterator(); ++it)
        results.push_back(std::stoi((*it)[1]));
    return results;
}

TEST(QelRavuStack, CommandTable)
{
    struct Case
    {
        const char* name;
        std::string commands;
        std::vector<int> results;
        size_t dialogsLeft;
    };
    const std::string caps = "<caps/>";
    const Case cases[] = {
        {"accept opens nothing", Commands(Command(3, -1, "<sAcc/>")), {404}, 0},
        {"unknown dialog", Commands(Command(3, 77, "<sInit><dt/></sInit>")), {404}, 0},
        {"initiate without handler",
         Commands(Command(3, -1, "<sInit><dt/>" + caps + "</sInit>")),
         {400},
         0},
        {"initiate without capabilities",
         Commands(Command(3, -1, "<sInit><dt/></sInit>")),
         {407},
         0},
        {"initiate with unusable capabilities",
         Commands(
             Command(3, -1, "<sInit><dt/><caps><src id=\"1\" type=\"bogus\"/></caps></sInit>")),
         {402},
         0},
        {"publish without presentity handler", Commands(Command(3, -1, "<pub/>")), {501}, 0},
        {"subscribe without handler",
         Commands(Command(3, -1, "<sub><rsrc>r</rsrc><pkg>p</pkg><dur>60</dur></sub>")),
         {501},
         0},
        {"atomic stops at the first refusal",
         Commands(Command(3, -1, "<sAcc/>") + Command(4, -1, "<sAcc/>"), " atomic=\"2\""),
         {404},
         0},
        {"every command answered otherwise",
         Commands(Command(3, -1, "<sAcc/>") + Command(4, -1, "<sAcc/>"), " atomic=\"1\""),
         {404, 404},
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto hOwned = std::make_unique<Harness>();
        Harness& h = *hOwned;
        h.PeerSends(c.commands);
        ASSERT_EQ(1u, h.peerReplies.size());
        EXPECT_EQ(c.results, Results(h.peerReplies[0]));
        EXPECT_EQ(c.dialogsLeft, h.Dialogs(h.alice));
    }
}

TEST(QelRavuStack, UnparsableAndWrongVersionGetNoResponse)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    h.PeerSends("<commands version=\"1\"><from>x</from>");
    h.PeerSends("<commands version=\"2\"><from>x</from>" + Command(3, -1, "<sAcc/>") +
                "</commands>");
    EXPECT_TRUE(h.peerReplies.empty());
}

// A session opened by the peer, then driven through the table by raw
// commands: state checks, a second offer, a dialog-id mismatch, an update
// without capabilities.
TEST(QelRavuStack, SessionCommandsFromAScriptedPeer)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSignalingStack* a = h.View(h.alice);
    a->table->SetSessionHandler(a, &h.aliceHandler.base, nullptr);
    h.aliceHandler.onInitiated = [](QelSession* s)
    {
        QelSessionAccept(s);
        SetCapabilities(s);
    };
    h.PeerSends(Commands(Command(3, -1, "<sInit><dt>peer</dt><caps/></sInit>")));
    ASSERT_EQ(std::vector<int>{200}, Results(h.peerReplies.back()));
    ASSERT_NE(nullptr, h.aliceHandler.session);
    EXPECT_EQ(QEL_RAVU_SESSION_ACTIVE, State(h.aliceHandler.session));
    const int id = static_cast<int>(
        reinterpret_cast<QelRavuSession*>(reinterpret_cast<char*>(h.aliceHandler.session.load()) -
                                          offsetof(QelRavuSession, session))
            ->dialog.localId);
    struct Step
    {
        const char* name;
        unsigned local;
        std::string body;
        int result;
        const char* events;
    };
    const Step steps[] = {
        {"refresh", 3, "<sInit><dt/></sInit>", 200, "Initiated -1"},
        {"offer", 3, "<sInit><dt/><caps/></sInit>", 200, "Initiated -1, RemoteUpdated 1"},
        {"second offer", 3, "<sInit><dt/><caps/></sInit>", 421, "Initiated -1, RemoteUpdated 1"},
        {"wrong peer id", 4, "<sAcc/>", 404, "Initiated -1, RemoteUpdated 1"},
        {"answer out of place", 3, "<sAns><dt/><caps/></sAns>", 520,
         "Initiated -1, RemoteUpdated 1"},
        {"accept out of place", 3, "<sAcc/>", 407, "Initiated -1, RemoteUpdated 1"},
        {"update when active", 3, "<sUpd/>", 405, "Initiated -1, RemoteUpdated 1"},
        {"info", 3, "<info id=\"1\"><ct/></info>", 400, "Initiated -1, RemoteUpdated 1"},
        {"terminating: offer", 3, "<sInit><dt/><caps/></sInit>", 502,
         "Initiated -1, RemoteUpdated 1"},
        {"terminating: terminate", 3, "<sTerm/>", 200, "Initiated -1, RemoteUpdated 1"},
        {"terminate after the end", 3, "<sTerm/>", 404,
         "Initiated -1, RemoteUpdated 1, TerminateCompleted"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        // Alice ends the session; the peer's ack never comes, its own
        // terminate ends the wait.
        if (std::string(step.name) == "terminating: offer")
        {
            EXPECT_TRUE(QelSessionTerminate(h.aliceHandler.session));
            h.Settle();
        }
        // Until the terminate's transaction gives up.
        if (std::string(step.name) == "terminate after the end")
            h.RunUntil(QelTimeGetCurrentMonotonicTime() - ravustacktest::kStart + 60 * kS);
        h.PeerSends(Commands(Command(step.local, id, step.body)));
        EXPECT_EQ(std::vector<int>{step.result}, Results(h.peerReplies.back()));
        EXPECT_EQ(step.events, h.aliceHandler.Events());
    }
}

// Updates during set-up: one without capabilities is refused and changes
// nothing; a sound one reaches RemoteUpdated.
TEST(QelRavuStack, UpdateWithoutCapabilitiesIsRefused)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSignalingStack* a = h.View(h.alice);
    a->table->SetSessionHandler(a, &h.aliceHandler.base, nullptr);
    // The answer goes out: the session waits for the local accept.
    h.aliceHandler.onInitiated = [](QelSession* s) { SetCapabilities(s); };
    h.PeerSends(Commands(Command(3, -1, "<sInit><dt>peer</dt><caps/></sInit>")));
    ASSERT_NE(nullptr, h.aliceHandler.session);
    const int id = static_cast<int>(
        reinterpret_cast<QelRavuSession*>(reinterpret_cast<char*>(h.aliceHandler.session.load()) -
                                          offsetof(QelRavuSession, session))
            ->dialog.localId);
    h.PeerSends(Commands(Command(3, id, "<sUpd/>")));
    EXPECT_EQ(std::vector<int>{402}, Results(h.peerReplies.back()));
    EXPECT_EQ("Initiated -1", h.aliceHandler.Events());
    h.PeerSends(Commands(Command(3, id, "<sUpd><caps/></sUpd>")));
    EXPECT_EQ(std::vector<int>{200}, Results(h.peerReplies.back()));
    EXPECT_EQ("Initiated -1, RemoteUpdated 0", h.aliceHandler.Events());
}

// An answer without capabilities is refused: nothing is stored and the
// owner hears nothing.
TEST(QelRavuStack, AnswerWithoutCapabilitiesIsRefused)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSignalingStack* a = h.View(h.alice);
    QelUri uri;
    QelUriConstructCStr(&uri, "ravu:peer@192.0.2.9:5060;transport=MEMUDP", xmltest::Allocator());
    QelSession* s = a->table->CreateSession(a, &uri, nullptr, &h.aliceHandler.base);
    QelUriDestruct(&uri);
    ASSERT_NE(nullptr, s);
    SetCapabilities(s);
    ASSERT_TRUE(QelSessionInitiate(s, nullptr));
    h.Settle();
    ASSERT_EQ(1u, h.peerRequests.size());
    const unsigned local = static_cast<unsigned>(std::stoul(std::regex_replace(
        h.peerRequests[0].second, std::regex(".*?<local>(\\d+)</local>.*"), "$1")));
    h.PeerAnswers(h.peerRequests[0].first,
                  "<replies version=\"1\"><from>x</from><reply result=\"200\"><dialogId><local>" +
                      std::to_string(local) +
                      "</local><remote>50</remote></dialogId></reply>"
                      "</replies>");
    h.Settle();
    h.PeerSends(Commands(Command(50, static_cast<int>(local), "<sAns><dt>peer</dt></sAns>")));
    EXPECT_EQ(std::vector<int>{402}, Results(h.peerReplies.back()));
    EXPECT_EQ("", h.aliceHandler.Events());
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, xmltest::Allocator());
    QelSessionCapabilitiesSetBandwidth(&caps, 777);
    EXPECT_TRUE(QelSessionGetRemoteCapabilities(s, &caps));
    EXPECT_EQ(0, QelSessionCapabilitiesGetBandwidth(&caps));
    QelSessionCapabilitiesDestruct(&caps);
    QelSessionStop(s);
    QelSessionRemoveReference(s);
}

// Which URIs reach a peer, which handler takes an incoming session, and the
// membership stack's tunnel named by the first listener only.
TEST(QelRavuStack, UrisHandlersAndListeners)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    QelSignalingStack* a = h.View(h.alice);
    for (const char* bad : {"vize:bob@192.0.2.2:5060;transport=MEMUDP", "ravu:bob@192.0.2.2:5060",
                            "ravu:bob@192.0.2.2:5060;transport=NOPE"})
    {
        QelUri uri;
        ASSERT_NE(nullptr, QelUriConstructCStr(&uri, bad, xmltest::Allocator())) << bad;
        EXPECT_EQ(nullptr, a->table->CreateSession(a, &uri, nullptr, &h.aliceHandler.base)) << bad;
        QelUriDestruct(&uri);
    }

    // Bob's handler for his own URI wins over the default; erased, the
    // default takes the next session.
    ravustacktest::Recorder own;
    QelSignalingStack* b = h.View(h.bob);
    QelUri bobUri;
    QelUriConstructCStr(&bobUri, h.bob.uri.c_str(), xmltest::Allocator());
    b->table->SetSessionHandler(b, &own.base, &bobUri);
    // Both sessions live to the end: alice's remote entity for bob, and
    // with it its transaction numbering, stays the same.
    QelSession* sessions[2];
    for (QelSession*& s : sessions)
    {
        s = h.Offer();
        ASSERT_NE(nullptr, s);
        b->table->SetSessionHandler(b, nullptr, &bobUri);
    }
    for (QelSession* s : sessions)
    {
        QelSessionStop(s);
        QelSessionRemoveReference(s);
    }
    QelUriDestruct(&bobUri);
    EXPECT_EQ("Initiated -1", own.Events());
    EXPECT_EQ("Initiated -1", h.bobHandler.Events());
    if (own.session != nullptr)
        QelSessionStop(own.session);

    QelRavuSignalingStack third;
    ASSERT_NE(nullptr, QelRavuSignalingStackConstruct(&third, &h.timers, xmltest::Allocator()));
    for (const char* address : {"192.0.2.3:5060", "192.0.2.3:5061"})
    {
        QelUri uri;
        QelUriConstructCStr(&uri, "ravu:carol@192.0.2.3:5060;transport=MEMUDP",
                            xmltest::Allocator());
        QelSocketAddress local = qelmem::ParseAddress(address);
        QelTransportAddress localAddress;
        QelTransportAddressConstructFromSocketAddress(&localAddress, h.transport.get(), &local);
        EXPECT_TRUE(QelRavuSignalingStackAddListener(&third, &uri, &localAddress));
        QelTransportAddressDestruct(&localAddress);
        QelUriDestruct(&uri);
    }
    QelVector_QelUri listeners;
    QelVector_QelUriConstructDefault(&listeners, xmltest::Allocator());
    QelSignalingStack* c = QelRavuSignalingStackGetSignalingStack(&third);
    EXPECT_TRUE(c->table->GetListeners(c, &listeners));
    EXPECT_EQ(2, listeners.end - listeners.begin);
    QelVector_QelUriDestruct(&listeners);
    // The membership stack is named after the first listener only.
    const QelVector_QelVoidPtr& tunnels = third.vizeStack.protocolStack.tunnels;
    ASSERT_EQ(1, tunnels.end - tunnels.begin);
    EXPECT_STREQ("ravu:carol@192.0.2.3:5060;transport=MEMUDP",
                 QelStringGetCStr(&static_cast<QelProtocolStackTunnel*>(*tunnels.begin)->name));
    QelRavuSignalingStackDestruct(&third);
}

} // namespace
