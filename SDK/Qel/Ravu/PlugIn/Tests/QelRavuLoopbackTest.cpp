// Two stacks over the real UDP and TCP transports on loopback, inside a
// private network namespace, with their timers on a timer loop: a whole
// session from offer to the termination handshake, a membership packet
// through it, a conference membership against a server scripted behind
// the far stack, and what travels on the wire as dissected by tshark.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "QelRavuStackTestSupport.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Signaling/QelMembership.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeSubscription.h"

namespace
{

using ravustacktest::Recorder;
using ravustacktest::SetCapabilities;

// Kept on the heap, like the harness of the other tests.
struct Loopback
{
    // Being the first member, this sets up the plug-in before any other member is constructed and
    // takes it down after the last of them is gone.
    struct Init
    {
        Init() { EXPECT_TRUE(QelRavuPlugInInitialize()); }
        ~Init() { QelRavuPlugInUninitialize(); }
    } init;
    qeltest::TcpOnEngine tcp;
    // Must outlive udpTransport, which is constructed on it. That holds because the destructor's
    // body destructs the transport before any member goes.
    qeltest::EngineRunner udpEngine;
    QelUdpTransport udpTransport;
    QelTransport* udp = nullptr;
    // One loop carries the timers of both stacks, so it is constructed before them and stopped
    // only after both are destructed.
    QelTimerLoop timers;
    QelRavuSignalingStack alice;
    QelRavuSignalingStack bob;
    // Each recorder keeps its side's events as one text. Bob's also yields the session that
    // alice's offer creates on his side, which the tests have no other handle to.
    Recorder aliceHandler;
    Recorder bobHandler;

    // Both transports go into the default transport manager, which this object does not own. Each
    // registration here therefore needs its counterpart in the destructor.
    Loopback()
    {
        udpEngine.Start();
        QelUdpTransportConstruct(&udpTransport, &udpEngine.engine, QelMallocAllocatorGet());
        udp = QelUdpTransportGetTransport(&udpTransport);
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), udp);
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), tcp.t);
        QelTimerLoopConstruct(&timers, "Timers", 0, 1, QelMallocAllocatorGet());
        for (QelRavuSignalingStack* s : {&alice, &bob})
            EXPECT_NE(nullptr,
                      QelRavuSignalingStackConstruct(s, QelTimerLoopGetTimerManager(&timers),
                                                     QelMallocAllocatorGet()));
    }
    // Takes things down in the reverse order of use: sessions, stacks, the timer loop under the
    // stacks, then the transports. Moving a step up would pull something from under a part that
    // still uses it.
    ~Loopback()
    {
        // A recorder that never got a session is skipped. Otherwise the session is stopped first
        // and the recorder's reference given up after that, with the pointer cleared so it cannot
        // be released twice.
        for (Recorder* r : {&aliceHandler, &bobHandler})
            if (r->session != nullptr)
            {
                QelSessionStop(r->session);
                QelSessionRemoveReference(r->session);
                r->session = nullptr;
            }
        QelRavuSignalingStackDestruct(&alice);
        QelRavuSignalingStackDestruct(&bob);
        QelTimerLoopStop(&timers);
        QelTimerLoopDestruct(&timers);
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), udp);
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), tcp.t);
        QelUdpTransportDestruct(&udpTransport);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // Adds one listening address to a stack. The URI and the address object exist only for the
    // duration of the call. OpenSession calls this for both stacks before it starts either.
    static void Listen(QelRavuSignalingStack* stack, const std::string& uriText,
                       QelTransport* transport, const char* address)
    {
        QelUri uri;
        QelUriConstructCStr(&uri, uriText.c_str(), QelMallocAllocatorGet());
        qeltest::TestAddress local(transport, address);
        EXPECT_TRUE(QelRavuSignalingStackAddListener(stack, &uri, local.get()));
        QelUriDestruct(&uri);
    }
};

std::string BobUri(const std::string& transport, int port)
{
    return "ravu:bob@127.0.0.1:" + std::to_string(port) + ";transport=" + transport;
}

// Set by the Terminated callback and polled by the test, hence atomic. 0 stands for "not ended
// yet", so it has to be reset before a new subscription is made.
std::atomic<int> g_terminated{0};

// How alice's membership subscription ended.
int32_t NotifyNothing(QelSubscriptionHandler*, QelSubscription*, const char*, const char*)
{
    return 0;
}
void Deactivated(QelSubscriptionHandler*, QelSubscription*, bool) {}
void Terminated(QelSubscriptionHandler*, QelSubscription*, int32_t reason)
{
    g_terminated = reason;
}
// The entries are positional: notify, deactivated, terminated. Only the last leaves a trace, in
// g_terminated.
const QelSubscriptionHandlerPlugIn kHandlerTable = {NotifyNothing, Deactivated, Terminated};
QelSubscriptionHandler g_handler = {&kHandlerTable};

// Both stacks listening on one transport, bob's session handler installed
// and a session from alice to bob accepted; alice's session. bobVize, when
// given, takes the membership requests that reach bob in place of his
// membership stack.
QelSession* OpenSession(Loopback& l, const std::string& transport, int alicePort, int bobPort,
                        QelProtocolStackRequestCallback bobVize = nullptr)
{
    // The listening ports are written into the URIs, so a URI alone is enough to reach either
    // side.
    const std::string aliceUri =
        "ravu:alice@127.0.0.1:" + std::to_string(alicePort) + ";transport=" + transport;
    const std::string bobUri = BobUri(transport, bobPort);
    // Any text but "UDP" selects TCP. The same text also becomes the transport parameter of the
    // URIs, so the two have to agree.
    QelTransport* t = transport == "UDP" ? l.udp : l.tcp.t;
    Loopback::Listen(&l.alice, aliceUri, t, ("127.0.0.1:" + std::to_string(alicePort)).c_str());
    Loopback::Listen(&l.bob, bobUri, t, ("127.0.0.1:" + std::to_string(bobPort)).c_str());
    // Registered before the stacks start, so that even the first membership request finds this
    // callback.
    if (bobVize != nullptr)
        QelProtocolStackRegisterRequestCallback(&l.bob.vizeStack.protocolStack, bobVize);
    EXPECT_TRUE(QelRavuSignalingStackStart(&l.alice));
    EXPECT_TRUE(QelRavuSignalingStackStart(&l.bob));
    QelSignalingStack* b = QelRavuSignalingStackGetSignalingStack(&l.bob);
    // Bob's handler has to be in place before alice initiates, since the offer is reported to it.
    b->table->SetSessionHandler(b, &l.bobHandler.base, nullptr);

    QelSignalingStack* a = QelRavuSignalingStackGetSignalingStack(&l.alice);
    QelUri uri;
    QelUriConstructCStr(&uri, bobUri.c_str(), QelMallocAllocatorGet());
    // The session comes with a reference that passes to the caller of OpenSession, who gives it up
    // with QelSessionRemoveReference.
    QelSession* s = a->table->CreateSession(a, &uri, nullptr, &l.aliceHandler.base);
    QelUriDestruct(&uri);
    // A fatal ASSERT needs a function returning void, so the failure is recorded by hand and null
    // returned. The EXPECTs in this function do not stop it either, which is why callers check
    // HasFailure() as well as the pointer.
    if (s == nullptr)
    {
        ADD_FAILURE() << "no session";
        return nullptr;
    }
    // Alice's capabilities are set before the session is initiated, because the offer is what
    // carries them to bob.
    SetCapabilities(s);
    EXPECT_TRUE(QelSessionInitiate(s, nullptr));
    // Bob's session exists only once the offer has arrived, so it must be waited for before it is
    // given capabilities of its own. Alice sees his answer as "RemoteUpdated 0".
    EXPECT_TRUE(qeltest::WaitFor([&] { return l.bobHandler.session != nullptr; }));
    SetCapabilities(l.bobHandler.session);
    EXPECT_TRUE(qeltest::WaitFor([&] { return l.aliceHandler.Events() == "RemoteUpdated 0"; }));
    // Accepting only after alice has seen the answer fixes the order of her events. The waits
    // compare her whole event text, so one event too many fails as surely as a missing one.
    EXPECT_TRUE(QelSessionAccept(l.bobHandler.session));
    EXPECT_TRUE(
        qeltest::WaitFor([&] { return l.aliceHandler.Events() == "RemoteUpdated 0, Accepted"; }));
    return s;
}

// Offer, answer, accept, a membership subscription answered inside the
// session, terminate; over one transport.
void WholeSession(Loopback& l, const std::string& transport, int alicePort, int bobPort)
{
    // Has to be built from the same transport and port as in OpenSession, or the tunnel remote
    // below would name someone other than the session's peer.
    const std::string bobUri = BobUri(transport, bobPort);
    QelSession* s = OpenSession(l, transport, alicePort, bobPort);
    ASSERT_NE(nullptr, s);
    // OpenSession may hand back a session although one of its expectations failed. There is no
    // point in going on with a half-open one.
    ASSERT_FALSE(::testing::Test::HasFailure());
    // A membership subscription of alice's crosses the session to bob,
    // whose stack has no server side and answers 501 in the same session.
    g_terminated = 0;
    // A remote reached through the session instead of through a transport: requests sent to it
    // travel as generic commands inside s. The tag in the URI is free text here, but the wire test
    // looks for exactly this value in the dstUri of the tunnelled packet.
    QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(
        &l.alice.vizeStack.protocolStack, (bobUri + ";tag=0123456789ABCDEF").c_str(), s);
    ASSERT_NE(nullptr, remote);
    QelVector_QelString resources;
    QelVector_QelStringConstructDefault(&resources, QelMallocAllocatorGet());
    QelString conference;
    QelStringConstructCStr(&conference, "conf", QelMallocAllocatorGet());
    QelVector_QelStringPushBack(&resources, &conference);
    QelStringDestruct(&conference);
    // The subscription asks for the package "participant" on the single resource "conf". Its
    // outcome arrives through g_handler, so the test learns of it only by way of g_terminated.
    QelSubscription* subscription = QelVizeSignalingStackCreateSubscription_(
        &l.alice.vizeStack, remote, "participant", &resources, &g_handler);
    QelVector_QelStringDestruct(&resources);
    // Gives up the reference that QelProtocolStackGetRemoteTunnel returned. The test does not use
    // the remote itself again.
    QelRemoteEntityRemoveReference(remote);
    ASSERT_NE(nullptr, subscription);
    ASSERT_TRUE(QelSubscriptionActivate(subscription));
    // Works because the reason expected here is not 0. Bob's 501 is a 5xx result and surfaces as
    // the server error reason rather than as the number itself.
    ASSERT_TRUE(qeltest::WaitFor([&] { return g_terminated != 0; }));
    EXPECT_EQ(QEL_SUBSCRIPTION_TERMINATE_SERVER_ERROR, g_terminated);
    // The creation reference.
    QelVizeDialogRemoveReference(&static_cast<QelVizeSubscription*>(subscription->owner)->dialog);
    // Terminating is a handshake: alice reports TerminateCompleted and bob reports Terminated 6.
    // Both are waited for before the session is released, as either may come first.
    EXPECT_TRUE(QelSessionTerminate(s));
    EXPECT_TRUE(qeltest::WaitFor(
        [&]
        {
            return l.aliceHandler.Events() == "RemoteUpdated 0, Accepted, TerminateCompleted" &&
                   l.bobHandler.Events() == "Initiated -1, Terminated 6";
        }))
        << l.aliceHandler.Events() << " / " << l.bobHandler.Events();
    QelSessionRemoveReference(s);
}

TEST(QelRavuLoopback, SessionOverTcp)
{
    // Outside the namespace the body does nothing. The fixed ports of these tests count on having
    // the loopback interface to themselves.
    if (!qeltest::InNetworkNamespace())
        return;
    auto lOwned = std::make_unique<Loopback>();
    Loopback& l = *lOwned;
    WholeSession(l, "TCP", 5072, 5073);
}

// A conference server scripted by hand behind bob's session: it answers
// every membership request 200 with a tag of its own and records what it
// was sent; the test sends its commands to alice by hand.
struct VizeServer
{
    // Guards what the stack's callbacks write and the test reads meanwhile. The accessors return
    // copies, so no caller holds the lock or a reference into the containers.
    std::mutex mutex;
    std::vector<std::string> seen;             // "<command> <detail>" per request
    std::map<std::string, unsigned> aliceTags; // "member" or the package -> alice's dialog
    // Set in the same locked section as the first tag, so once Tag() has returned something other
    // than 0, Send() can rely on it.
    QelRemoteEntity* alice = nullptr;          // one reference
    std::vector<int> results;                  // alice's answers to the commands

    std::string Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const std::string& s : seen)
            text += (text.empty() ? "" : ", ") + s;
        return text;
    }
    std::vector<int> Results()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
    // 0 means that no such request has come yet, which is what the tests poll for. The count()
    // check keeps a mere question from inserting an entry.
    unsigned Tag(const std::string& of)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return aliceTags.count(of) != 0 ? aliceTags[of] : 0;
    }
    // Adds one entry for each finished transaction. A missing response, or a body without a
    // result, is recorded as 0, so a command that got no answer shows up in the list instead of
    // vanishing.
    static void OnAnswer(QelTransaction*, QelResponse* response, void* data)
    {
        auto* self = static_cast<VizeServer*>(data);
        const QelString* text =
            response == nullptr ? nullptr : QelResponseGetUnparsedWithString_(response);
        std::lock_guard<std::mutex> lock(self->mutex);
        const std::string body = text == nullptr ? "" : QelStringGetCStr(text);
        // The searched text is 8 characters long, so at + 8 is the first digit. From result="200"
        // stoi reads 200 and stops at the closing quote.
        const size_t at = body.find("result=\"");
        self->results.push_back(at == std::string::npos ? 0 : std::stoi(body.substr(at + 8)));
    }
    // A command from the server's dialog 77 to one of alice's dialogs.
    void Send(unsigned aliceTag, const std::string& body)
    {
        // The ids are given from the server's point of view: local is its own 77, remote is
        // alice's dialog. The replies in ServeVize have them the other way round, as alice sees
        // them.
        const std::string text = "<commands version=\"5\"><from>ravu:bob</from><command><dialogId>"
                                 "<local>77</local><remote>" +
                                 std::to_string(aliceTag) + "</remote></dialogId>" + body +
                                 "</command></commands>";
        QelRequest request;
        QelRequestConstruct(&request, text.c_str(), 0, QelMallocAllocatorGet());
        // OnAnswer gets this object as its data, so the server must stay alive until the
        // transaction has ended.
        EXPECT_NE(nullptr, QelRemoteEntitySendRequest(alice, &request, OnAnswer, this));
        QelRequestDestruct(&request);
    }
};

// The callback is registered without user data, so ServeVize finds its server here. It has to be
// set before OpenSession starts bob's stack.
VizeServer* g_server = nullptr;

// Records one membership request and answers it 200. The bookkeeping comes before the response, so
// whatever alice does on seeing the answer, the request that led to it is already in seen.
void ServeVize(QelProtocolStack*, QelRemoteEntity* remote, QelTransaction* transaction,
               QelRequest* request, void*)
{
    VizeServer* server = g_server;
    const QelString* text = QelRequestGetUnparsedWithString_(request);
    QelVizeCommands* commands = QelVizeCommandsCreateFromXmlWithLength(
        QelStringGetCStr(text), QelStringGetLength(text), QelMallocAllocatorGet());
    // A failed assertion leaves the callback without a response, and alice's request goes
    // unanswered. Exactly one command per request is expected, since the reply below carries a
    // single result.
    ASSERT_NE(nullptr, commands);
    ASSERT_EQ(1, commands->command.end - commands->command.begin);
    QelVizeCommand* command = commands->command.begin;
    QelVizeCommandBody* body = &command->commandBody;
    // Local from the sender's side: alice's id for the dialog. The server must send it back as the
    // remote id whenever it addresses that dialog.
    const unsigned local = command->base.dialogId.local;
    std::string seen;
    {
        // The lock covers the bookkeeping only and is released before the response is sent, so the
        // stack is never called with it held.
        std::lock_guard<std::mutex> lock(server->mutex);
        switch (QelVizeCommandBodyGetSelector(body))
        {
        case QELCMCPCOMMANDBODY_conferenceJoin:
            seen = std::string("join ") +
                   QelVizeConferenceJoinGetConference(QelVizeCommandBodyGetConferenceJoin(body));
            server->aliceTags["member"] = local;
            break;
        case QELCMCPCOMMANDBODY_subscribe:
            seen = std::string("subscribe ") +
                   QelVizeSubscribeGetPackage(QelVizeCommandBodyGetSubscribe(body));
            // "subscribe " is 10 characters long, so "subscribe participant" is filed under
            // "participant". The key has the spelling alice sent, which is all lower case for
            // "selectedparticipant".
            server->aliceTags[seen.substr(10)] = local;
            break;
        case QELCMCPCOMMANDBODY_unsubscribe:
            seen = std::string("unsubscribe ") +
                   QelVizeUnsubscribeGetPackage(QelVizeCommandBodyGetUnsubscribe(body));
            break;
        case QELCMCPCOMMANDBODY_genericCommand:
        {
            QelVizeGenericCommand* g = QelVizeCommandBodyGetGenericCommand(body);
            seen = std::string("generic ") + QelVizeGenericCommandGetProtocolAttribute(g) + " " +
                   QelVizeGenericCommandGetContent(g);
            break;
        }
        case QELCMCPCOMMANDBODY_conferenceLeave:
            seen = "leave";
            break;
        // An unexpected command is still answered 200, but it leaves "other" in the list and so
        // fails the comparison at the end of the test.
        default:
            seen = "other";
            break;
        }
        server->seen.push_back(seen);
        // Only the first request takes the reference, so there is exactly one to give up, which
        // the test does when it is finished.
        if (server->alice == nullptr)
        {
            server->alice = remote;
            QelRemoteEntityAddReference(remote);
        }
    }
    const std::string reply = "<replies version=\"5\"><from>ravu:bob</from><reply result=\"200\">"
                              "<dialogId><local>" +
                              std::to_string(local) +
                              "</local><remote>77</remote></dialogId></reply></replies>";
    // The transaction's own id goes into the response, for that is how alice matches it to her
    // request.
    QelResponse response;
    QelResponseConstruct(&response, reply.c_str(), QelTransactionGetId(transaction),
                         QelMallocAllocatorGet());
    QelRemoteEntitySendResponse(remote, &response, transaction);
    QelResponseDestruct(&response);
    // Comes last because command and body point into this document. What is kept beyond it, seen
    // and local, are copies.
    QelVizeCommandsDestroy(commands);
}

// The conference side of alice's membership.
struct Conference
{
    // Must stay the first member: Of() turns the handler pointer that the stack passes back into a
    // Conference by a plain cast.
    QelMembershipHandler base;
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::string Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const std::string& e : events)
            text += (text.empty() ? "" : ", ") + e;
        return text;
    }
    // Waiting for a number of events rather than for their text lets a wrong event show up in the
    // final comparison instead of as a timeout.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    static Conference* Of(QelMembershipHandler* h) { return reinterpret_cast<Conference*>(h); }
    static std::string Uri(const QelUri* uri)
    {
        QelString text;
        QelStringConstructDefault(&text, QelMallocAllocatorGet());
        QelUriAsString(uri, &text);
        std::string result = QelStringGetCStr(&text);
        QelStringDestruct(&text);
        return result;
    }
    // Entries are matched by position, so their order must be that of QelMembershipHandlerPlugIn.
    // The lambdas capture nothing, which lets them serve as plain function pointers; each gets at
    // its object through Of().
    static constexpr QelMembershipHandlerPlugIn kTable = {
        [](QelMembershipHandler* h, QelMembership*, int32_t result)
        { Of(h)->Add("JoinCompleted " + std::to_string(result)); },
        [](QelMembershipHandler* h, QelMembership*, bool ok)
        { Of(h)->Add(std::string("LeaveCompleted ") + (ok ? "true" : "false")); },
        [](QelMembershipHandler* h, QelMembership*, int32_t reason)
        { Of(h)->Add("Terminated " + std::to_string(reason)); },
        [](QelMembershipHandler* h, QelMembership*, const QelVector_QelPerson* joined)
        {
            // Writes each person as URI, quoted name and number of sources. Carol with her one
            // video source becomes "SetRoster sip:carol@x 'Carol' 1".
            std::string text = "SetRoster";
            for (const QelPerson* p = joined->begin; p != joined->end; ++p)
                text += " " + Uri(QelPersonGetUri(p)) + " '" + QelPersonGetName(p) + "' " +
                        std::to_string(QelVector_QelSourceSize(QelPersonGetSources(p)));
            Of(h)->Add(text);
        },
        [](QelMembershipHandler* h, QelMembership*, const QelVector_QelPerson*,
           const QelVector_QelPerson*, const QelVector_QelUri*) { Of(h)->Add("ModifyRoster"); },
        [](QelMembershipHandler* h, QelMembership*, const QelUri* uris, QelSizeT count)
        {
            // With a count of 0 the loop adds nothing and the event is the bare word "Selected".
            std::string text = "Selected";
            for (QelSizeT i = 0; i < count; ++i)
                text += " " + Uri(&uris[i]);
            Of(h)->Add(text);
        },
        nullptr,
        nullptr,
        [](QelMembershipHandler* h, QelMembership*, const char* source, const char* destination,
           const char* protocol, const char* content)
        {
            // Source and destination may be null, and a null pointer must not be appended to a
            // string, so the word NULL takes its place.
            Of(h)->Add(std::string("Generic ") + (source ? source : "NULL") + " " +
                       (destination ? destination : "NULL") + " " + protocol + " " + content);
        }};
    Conference() { base.table = &kTable; }
};

// Makes a document fit to travel as the text of another element: "<c>" becomes "&lt;c>". XML
// allows a bare > in text, and quotes matter only inside attributes, so < and & are enough.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

// A conference membership of alice's through the Ravu stack's own
// CreateMembership, over a real session on loopback, against the scripted
// server behind bob: join, roster, selection, generic data both ways,
// leave.
TEST(QelRavuLoopback, ConferenceMembership)
{
    if (!qeltest::InNetworkNamespace())
        return;
    auto lOwned = std::make_unique<Loopback>();
    Loopback& l = *lOwned;
    VizeServer server;
    g_server = &server;
    QelSession* s = OpenSession(l, "TCP", 5074, 5075, ServeVize);
    ASSERT_NE(nullptr, s);
    ASSERT_FALSE(::testing::Test::HasFailure());
    Conference conference;
    QelSignalingStack* a = QelRavuSignalingStackGetSignalingStack(&l.alice);
    QelMembership* m = a->table->CreateMembership(a, "conf", s, &conference.base, nullptr);
    ASSERT_NE(nullptr, m);

    ASSERT_TRUE(m->table->Join(m));
    // The join request brings the id of alice's member dialog, without which the server could not
    // address its acceptance to her.
    ASSERT_TRUE(qeltest::WaitFor([&] { return server.Tag("member") != 0; }));
    server.Send(server.Tag("member"), "<cAcc/>");
    // Alice subscribes to participant first and to selectedparticipant second, so once the later
    // tag is there the earlier one is too. JoinCompleted is then checked without a wait, so it
    // must have been reported before that second subscription reached the server.
    ASSERT_TRUE(qeltest::WaitFor([&] { return server.Tag("selectedparticipant") != 0; }))
        << server.Seen();
    EXPECT_EQ("JoinCompleted 0", conference.Events());

    // A full roster with one person and one source. The inner document is escaped because the evt
    // element carries it as text.
    server.Send(server.Tag("participant"),
                "<noti><rsrc>conf</rsrc><pkg>participant</pkg><evt>" +
                    Escaped("<content version=\"4\" status=\"full\"><p><uri>sip:carol@x</uri>"
                            "<dt>Carol</dt><c>conf</c><dur>0</dur><evt>join</evt>"
                            "<src id=\"1\" type=\"video\"><en>true</en></src></p></content>") +
                    "</evt><et>1</et></noti>");
    // The package is spelled selectedParticipant here, while the tag is looked up in the
    // lower-case spelling of alice's own request.
    server.Send(server.Tag("selectedparticipant"),
                "<noti><rsrc>conf</rsrc><pkg>selectedParticipant</pkg><evt>" +
                    Escaped("<content version=\"2\"><c>conf</c>"
                            "<sp generation=\"0\">sip:carol@x</sp></content>") +
                    "</evt><et>1</et></noti>");
    // The three are the join, the roster and the selection. Waiting for them before any generic
    // data is sent keeps the order of the final text fixed.
    ASSERT_TRUE(qeltest::WaitFor([&] { return conference.Count() >= 3; })) << conference.Events();
    // The server notes only protocol and content, so this appears in its list as "generic chat
    // hello", without the destination.
    EXPECT_TRUE(m->table->SendGenericData(m, nullptr, "sip:carol@x", "chat", "hello"));
    // The command names no destination, which alice's handler reports as NULL.
    server.Send(server.Tag("member"),
                "<genc protocol=\"chat\" source=\"sip:carol@x\"><cnt>hi</cnt></genc>");
    // The incoming data must be recorded before Leave, or LeaveCompleted could get in ahead of it.
    ASSERT_TRUE(qeltest::WaitFor([&] { return conference.Count() >= 4; }));
    ASSERT_TRUE(m->table->Leave(m));
    ASSERT_TRUE(qeltest::WaitFor([&] { return conference.Count() >= 5; })) << conference.Events();
    EXPECT_EQ("JoinCompleted 0, SetRoster sip:carol@x 'Carol' 1, Selected sip:carol@x, "
              "Generic sip:carol@x NULL chat hi, LeaveCompleted true",
              conference.Events());
    // Leaving takes three requests: alice first ends her two subscriptions and then leaves the
    // conference.
    EXPECT_EQ("join conf, subscribe participant, subscribe selectedparticipant, generic chat "
              "hello, unsubscribe participant, unsubscribe selectedparticipant, leave",
              server.Seen());
    // alice answered each of the server's four commands.
    EXPECT_TRUE(qeltest::WaitFor([&] { return server.Results() == std::vector<int>(4, 200); }));
    // The membership and the server's remote both work through the session, so their references go
    // before the session is terminated.
    QelMembershipRemoveReference(m);
    QelRemoteEntityRemoveReference(server.alice);
    EXPECT_TRUE(QelSessionTerminate(s));
    EXPECT_TRUE(
        qeltest::WaitFor([&] { return l.bobHandler.Events() == "Initiated -1, Terminated 6"; }))
        << l.bobHandler.Events();
    QelSessionRemoveReference(s);
    g_server = nullptr;
}

// The capture is dissected as XML: the commands
// travel in their compact form, without namespace declarations.
TEST(QelRavuLoopback, SessionOverUdpOnTheWire)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string capture = std::string(QEL_TEST_BINARY_DIR) + "/ravu-udp.pcapng";
    const std::string log = std::string(QEL_TEST_BINARY_DIR) + "/ravu-dumpcap.txt";
    // Removes the capture of an earlier run, which could otherwise satisfy the checks below in
    // place of this one.
    unlink(capture.c_str());
    // dumpcap loads no dissectors, so it captures at once. It stops by
    // itself: packets still in the kernel's capture block when it is
    // interrupted would be lost.
    const pid_t dumpcap = qeltest::Spawn(
        {"sh", "-c",
         "exec dumpcap -q -a duration:3 -i lo -f 'udp port 5071' -w " + capture + " 2>" + log});
    // The session may start only when the capture is running, or its first packets would be
    // missed. dumpcap says so on stderr, which goes to the log file polled here.
    ASSERT_TRUE(qeltest::WaitFor(
        [&] { return qeltest::Shell("cat " + log).find("Capturing") != std::string::npos; },
        std::chrono::milliseconds(10000)));
    // The message comes a moment before the capture filter is in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        // The inner block takes the whole fixture down before the capture is read. All the traffic
        // has to fit into dumpcap's 3 seconds, of which the pause above uses half a second.
        auto lOwned = std::make_unique<Loopback>();
        Loopback& l = *lOwned;
        WholeSession(l, "UDP", 5070, 5071);
    }
    int status = 0;
    // The shell started dumpcap with exec, so this pid is dumpcap's own. Once it has exited, the
    // capture file is complete and can be read.
    waitpid(dumpcap, &status, 0);
    // This tshark offers no "xml" for a UDP port, but its XML heuristic for
    // UDP payloads does the same.
    const std::string tags =
        qeltest::Shell("tshark -r " + capture + " --enable-heuristic xml_udp -T fields -e xml.tag");
    // One tag for each stage: offer, answer, accept, tunnelled membership and termination. "<caps"
    // is left open so that attributes may follow the name.
    for (const char* tag : {"<commands version=\"1\">", "<sInit>", "<caps", "<sAns>", "<sAcc>",
                            "<genCmd protocol=\"VIZE\">", "<sTerm>"})
        EXPECT_NE(std::string::npos, tags.find(tag)) << tag << "\n" << tags;
    EXPECT_EQ(std::string::npos, tags.find("xmlns")) << tags;
    // The membership packets ride escaped inside the session's documents:
    // the subscribe one way, its reply the other.
    const std::string contents = qeltest::Shell(
        "tshark -r " + capture + " --enable-heuristic xml_udp -V | grep -A1 '<cnt>'");
    // The quotes and < are escaped inside the session's document, while > stays as it is. Both
    // texts with a transaction id use 1, as the subscription is the first request through the
    // tunnel, and they break off after "ver" to leave the version open.
    for (const char* text :
         {"&lt;packet srcUri=&quot;ravu:alice@127.0.0.1:5070;transport=UDP&quot; "
          "dstUri=&quot;ravu:bob@127.0.0.1:5071;transport=UDP;tag=0123456789ABCDEF&quot;",
          "&lt;request transactionId=&quot;1&quot;>&lt;commands ver",
          "&lt;response transactionId=&quot;1&quot;>&lt;replies ver"})
        EXPECT_NE(std::string::npos, contents.find(text)) << text << "\n" << contents;
    // The long element name must not occur, since the offer travels as sInit.
    EXPECT_EQ(std::string::npos, tags.find("<sessionInitiate")) << tags;
}

} // namespace
