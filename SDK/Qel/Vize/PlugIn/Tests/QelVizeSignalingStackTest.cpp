// The membership stack between two stacks joined by scripted sessions:
// routing of incoming command batches, the dialog's response handling, the
// session tunnel and client subscriptions, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "QelVizeDialog.h"
#include "QelVizeMembership.h"
#include "QelVizeResultCode.h"
#include "QelVizeStackTestSupport.h"
#include "QelVizeSubscription.h"

namespace
{

using viztest::kS;
using viztest::Mode;
using viztest::Pair;

using viztest::Command;
using viztest::Commands;
using viztest::LastRequestId;
using viztest::Results;

// Handler::Notify turns this body into the event "Notify conf E", the text the verdict test
// expects.
const std::string kNotify = "<notify><resource>conf</resource><package>participant</package>"
                            "<event>E</event><eTag>t</eTag></notify>";
const std::string kSubscribe = "<subscribe><resource>conf</resource><package>participant</package>"
                               "<duration>3600</duration></subscribe>";
const std::string kJoin = "<conferenceJoin><conference>C</conference></conferenceJoin>";

// The handler of alice's subscriptions: its events in order and the
// verdict it gives.
struct Handler
{
    // Must stay the first member: Of casts the address of base straight back to the Handler
    // without taking off an offset.
    QelSubscriptionHandler base;
    std::vector<std::string> events;
    // What Notify returns to the subscription. It ends up in the result of alice's reply: 0 gives
    // 200, 1 gives 470, 2 gives 471 and 3 gives 500.
    int32_t verdict = 0;
    static Handler* Of(QelSubscriptionHandler* h) { return reinterpret_cast<Handler*>(h); }
    static int32_t Notify(QelSubscriptionHandler* h, QelSubscription*, const char* resource,
                          const char* event)
    {
        Of(h)->events.push_back(std::string("Notify ") + resource + " " + event);
        return Of(h)->verdict;
    }
    static void Deactivated(QelSubscriptionHandler* h, QelSubscription*, bool ok)
    {
        Of(h)->events.push_back(std::string("Deactivated ") + (ok ? "true" : "false"));
    }
    static void Terminated(QelSubscriptionHandler* h, QelSubscription*, int32_t reason)
    {
        Of(h)->events.push_back("Terminated " + std::to_string(reason));
    }
    // Filled by position, so the three functions must keep the order in which the plug-in struct
    // declares its slots.
    static constexpr QelSubscriptionHandlerPlugIn kTable = {Notify, Deactivated, Terminated};
    Handler() { base.table = &kTable; }
    // Joins the events with ", " so that one string comparison checks their number, their order
    // and their text. No events give "".
    std::string Events() const
    {
        std::string text;
        for (const std::string& e : events)
            text += (text.empty() ? "" : ", ") + e;
        return text;
    }
};

// The one resource "conf".
void ConstructConfResource(QelVector_QelString* resources)
{
    // The vector is constructed in place, so the caller passes unconstructed storage and must
    // destruct it afterwards, as both users do.
    QelVector_QelStringConstructDefault(resources, xmltest::Allocator());
    QelString conf;
    QelStringConstructCStr(&conf, "conf", xmltest::Allocator());
    QelVector_QelStringPushBack(resources, &conf);
    QelStringDestruct(&conf);
}

// alice with one subscription towards bob; bob answers or stays silent as
// the test's session mode says; packets to bob can be kept from it, so that
// the test answers in bob's place.
struct SubscriptionFixture
{
    // Must be declared before p, which is initialised from it. Members die in reverse order, so
    // the stacks also outlive the handler.
    std::unique_ptr<Pair> owned = std::make_unique<Pair>();
    Pair& p = *owned;
    Handler handler;
    QelRemoteEntity* remote = nullptr;
    QelSubscription* subscription = nullptr;
    QelVizeSubscription* s = nullptr;

    SubscriptionFixture()
    {
        // The tag B given here has to match the srcUri in the packets that Answer and FromBob
        // write by hand, as those speak for this same remote entity.
        remote = QelProtocolStackGetRemoteTunnel(&p.alice.protocolStack, "ravu:bob;tag=B",
                                                 &p.aliceSession.session);
        EXPECT_NE(nullptr, remote);
        QelVector_QelString resources;
        ConstructConfResource(&resources);
        subscription = QelVizeSignalingStackCreateSubscription_(&p.alice, remote, "participant",
                                                                &resources, &handler.base);
        QelVector_QelStringDestruct(&resources);
        EXPECT_NE(nullptr, subscription);
        // The implementation object behind the public subscription. The tests reach through it for
        // the dialog, the state and the resources.
        s = static_cast<QelVizeSubscription*>(subscription->owner);
    }
    ~SubscriptionFixture()
    {
        // Terminating comes first, while the stacks, the remote and the handler still exist, and
        // Settle then works off what that queued. Only afterwards are the two references dropped.
        // The subscription may already have ended by now, as in most rows of StateTable.
        QelSubscriptionTerminate(subscription);
        p.Settle();
        QelVizeDialogRemoveReference(&s->dialog); // the creation reference
        QelRemoteEntityRemoveReference(remote);
    }
    int32_t State()
    {
        // The state is read under its lock because stack calls may run on another thread, as in
        // the test with the blocking handler.
        QelMutexLocker lock(&s->stateLock);
        return s->state;
    }
    // Answers alice's last request in bob's place.
    void Answer(const std::string& replies)
    {
        // The transaction id is read back from the last text alice sent, so that text must be a
        // request. If it is a response instead, for example after FromBob, LastRequestId yields 0
        // and the answer matches no request of the test.
        const std::string packet =
            "<packet srcUri=\"ravu:bob;tag=B\" dstUri=\"ravu:alice\" version=\"2\">"
            "<response transactionId=\"" +
            std::to_string(LastRequestId(p.aliceSession)) + "\">" + replies +
            "</response></packet>";
        // The packet goes straight into alice's stack without passing through bob's session, so
        // this works whether or not bob receives anything.
        QelVizeSignalingStackProcessMessage(&p.alice, &p.aliceSession.session, packet.c_str(),
                                            packet.size());
        p.Settle();
    }
    // A command from bob's dialog 77 to alice's subscription; alice's
    // answer (the results).
    std::vector<int> FromBob(const std::string& body)
    {
        // Remembered to tell silence from an answer: if alice sends nothing, the result is an
        // empty vector rather than the results of some older packet.
        const size_t before = p.aliceSession.sent.size();
        const std::string packet =
            "<packet srcUri=\"ravu:bob;tag=B\" dstUri=\"ravu:alice\" version=\"2\">"
            "<request transactionId=\"900\">" +
            Commands(" version=\"5\"", Command(77, s->dialog.localTag, body)) +
            "</request></packet>";
        // In the command 77 is the sender's own dialog tag and alice's localTag is the remote one,
        // which is how the command finds her subscription. Reply uses the same 77 as the server's
        // tag, so notifies and the subscribe's answer belong to one dialog.
        QelVizeSignalingStackProcessMessage(&p.alice, &p.aliceSession.session, packet.c_str(),
                                            packet.size());
        p.Settle();
        return p.aliceSession.sent.size() > before ? Results(p.aliceSession.sent.back())
                                                   : std::vector<int>{};
    }
};

// The local id 1 is the first dialog of a fresh stack, so this fits only the fixture's
// subscription. Reply(200, true) accepts it and names the server's tag 77; Reply(200, false) is a
// 200 from which alice cannot learn the peer's tag.
std::string Reply(int result, bool withServerTag)
{
    return "<replies version=\"5\"><from>ravu:bob</from><reply result=\"" + std::to_string(result) +
           "\"><dialogId><local>1</local>" + (withServerTag ? "<remote>77</remote>" : "") +
           "</dialogId></reply></replies>";
}

// The codes 406, 465, 469 and 0 have no text of their own and must come back as "Unknown error",
// so a caller can print the result without checking for null.
TEST(QelVizeResultCode, Texts)
{
    const struct
    {
        int32_t code;
        const char* text;
    } cases[] = {{200, "OK"},
                 {400, "Misc. Client Error"},
                 {404, "Unknown dialog"},
                 {406, "Unknown error"},
                 {465, "Unknown error"},
                 {469, "Unknown error"},
                 {472, "Unknown resource"},
                 {504, "No cryptographic support"},
                 {560, "Conference full"},
                 {0, "Unknown error"}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, QelVizeResultCodeToStr(c.code)) << c.code;
}

// Batches sent to alice, which holds one subscription (dialog 1, its peer's
// tag still unknown): the replies and the dialog counter afterwards.
TEST(QelVizeSignalingStack, RoutesBatches)
{
    // Sent from dialog 7 to alice's dialog 1. With a notify to the unknown dialog 99 between two
    // of these, the results are 200, 404, 200, or just 200, 404 when atomic is 2 and the third
    // command is skipped.
    const std::string notifyTo1 = Command(7, 1, kNotify);
    const struct
    {
        const char* name;
        std::string commands;
        // One result for each command that was answered, so a list shorter than the batch shows
        // that processing stopped early.
        std::vector<int> results;
        // Stays 2 in these rows: alice's subscription took id 1, and neither a refused subscribe
        // nor a refused join may use up another.
        uint32_t nextDialogId;
    } cases[] = {
        {"atomic 2 stops at the first failure",
         Commands(" atomic=\"2\" version=\"5\"", notifyTo1 + Command(7, 99, kNotify) + notifyTo1),
         {200, 404},
         2},
        {"atomic 1 answers all",
         Commands(" atomic=\"1\" version=\"5\"", notifyTo1 + Command(7, 99, kNotify) + notifyTo1),
         {200, 404, 200},
         2},
        {"no atomic answers all",
         Commands(" version=\"5\"", notifyTo1 + Command(7, 99, kNotify) + notifyTo1),
         {200, 404, 200},
         2},
        {"the tag is adopted, another local value is refused",
         Commands(" version=\"5\"", notifyTo1 + Command(8, 1, kNotify)),
         {200, 404},
         2},
        {"subscribe and join without handler",
         Commands(" version=\"5\"", Command(3, -1, kSubscribe) + Command(4, -1, kJoin)),
         {501, 501},
         2},
        {"another body without remote",
         Commands(" version=\"5\"", Command(3, -1, kNotify)),
         {404},
         2},
        {"a body that is not notify", Commands(" version=\"5\"", Command(3, 1, kJoin)), {402}, 2},
    };
    for (const auto& c : cases)
    {
        SubscriptionFixture f;
        // Activation sends the subscribe, but the session merely queues it. Delivery happens in
        // Settle, so clearing deliverToPeer on the next line is still in time. Otherwise bob would
        // answer 501 and end the subscription before the batch arrives.
        ASSERT_TRUE(QelSubscriptionActivate(f.subscription));
        f.p.aliceSession.deliverToPeer = false;
        f.p.Settle();
        const size_t before = f.p.aliceSession.sent.size();
        const std::string packet = viztest::RequestPacket(41, c.commands);
        QelVizeSignalingStackProcessMessage(&f.p.alice, &f.p.aliceSession.session, packet.c_str(),
                                            packet.size());
        f.p.Settle();
        // The whole batch is answered in a single packet, however many commands it holds. In the
        // row where the tag is adopted, the first notify fixes the peer's tag at 7, so the second
        // one, from 8, gets 404.
        ASSERT_EQ(before + 1, f.p.aliceSession.sent.size()) << c.name;
        EXPECT_EQ(c.results, Results(f.p.aliceSession.sent.back())) << c.name;
        EXPECT_EQ(c.nextDialogId, f.p.alice.nextDialogId) << c.name;
    }
}

// Requests alice cannot use get no answer at all; the requester's
// transaction runs into its timeout.
TEST(QelVizeSignalingStack, UnusableRequestsGetNoAnswer)
{
    const struct
    {
        std::string commands;
        // Compared with whole captured lines, including the "E " that Capture puts before errors.
        // A missing version attribute counts as a parse failure, while version 4 parses and is
        // then refused by name.
        const char* error;
    } cases[] = {
        {"<notcommands/>", "E Could not parse request 1"},
        {Commands(" version=\"4\"", Command(1, -1, kSubscribe)),
         "E Invalid VIZE version used by ravu:bob"},
        {Commands("", Command(1, -1, kSubscribe)), "E Could not parse request 1"},
    };
    for (const auto& c : cases)
    {
        auto owned = std::make_unique<Pair>();
        Pair& p = *owned;
        // Built after the Pair because it looks its category up by name, and the categories are
        // registered by the initialisation that the Pair runs.
        viztest::Capture capture("QelVizeSignaling");
        // bob's request to alice, by hand, through a remote entity of bob's.
        QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(
            &p.bob.protocolStack, "ravu:alice;tag=A", &p.bobSession.session);
        ASSERT_NE(nullptr, remote);
        QelRequest request;
        QelRequestConstruct(&request, c.commands.c_str(), 0, xmltest::Allocator());
        // Static because the callback is a plain function pointer, so its lambda cannot capture a
        // local. It therefore keeps its value between rows and is reset for each one.
        static int failures;
        failures = 0;
        // The callback counts only calls without a response, which is how a transaction reports
        // that it has failed.
        QelTransaction* t = QelRemoteEntitySendRequest(
            remote, &request,
            [](QelTransaction*, QelResponse* response, void*) { failures += response == nullptr; },
            nullptr);
        QelRequestDestruct(&request);
        ASSERT_NE(nullptr, t);
        p.Settle();
        // alice's side saw and refused it, naming bob's tagged address.
        EXPECT_TRUE(capture.Has(c.error)) << ::testing::PrintToString(capture.lines);
        // Brackets the request timeout: nothing has failed after 29 seconds, and exactly one
        // failure is there after 31. The other tests advance by 31 seconds to run into the same
        // timeout.
        p.Advance(29 * kS);
        EXPECT_EQ(0, failures);
        p.Advance(2 * kS);
        EXPECT_EQ(1, failures) << c.commands;
        QelRemoteEntityRemoveReference(remote);
    }
}

TEST(QelVizeDialog, ResponsesReachTheOwnerOnce)
{
    const struct
    {
        const char* name;
        std::string replies; // "" leaves the request unanswered
        // The text the callback builds: the result of the reply, or NULL without one, followed by
        // the noResponse flag. "NULL false" is a response that could not be used, "NULL true" no
        // response at all.
        std::string reached;
        const char* error;
    } cases[] = {
        {"two replies",
         "<replies version=\"5\"><from>ravu:bob</from><reply result=\"200\"><dialogId>"
         "<local>1</local><remote>77</remote></dialogId></reply><reply result=\"403\">"
         "<dialogId><local>1</local></dialogId></reply></replies>",
         "200 false", nullptr},
        {"version mismatch",
         "<replies version=\"5\"><from>ravu:bob</from><versionMismatch id=\"x\" "
         "currentVersion=\"6\"/></replies>",
         "NULL false", "E Bogus response received for subscribe. (Request 1)"},
        {"an empty body", "<garbage/>", "NULL false",
         "E Bogus response received for subscribe. (Request 1)"},
        {"no response", "", "NULL true", "E No response received for subscribe. (Request 1)"},
    };
    for (const auto& c : cases)
    {
        SubscriptionFixture f;
        viztest::Capture capture("QelVizeSignaling");
        // Static for the same reason as a captureless lambda needs: the callback has no other way
        // to reach it. It is cleared for each row.
        static std::vector<std::string> reached;
        reached.clear();
        f.p.aliceSession.deliverToPeer = false;
        QelVizeSubscribe subscribe;
        QelString conf;
        QelStringConstructCStr(&conf, "conf", xmltest::Allocator());
        QelVizeSubscribeConstruct(&subscribe, &conf, 1, "participant", 3600, xmltest::Allocator());
        QelStringDestruct(&conf);
        QelVizeCommandBody body;
        QelVizeCommandBodyConstructSubscribe(&body, &subscribe, xmltest::Allocator());
        QelVizeSubscribeDestruct(&subscribe);
        // Sent on the subscription's dialog directly, without activating the subscription, so the
        // answer goes to this callback and the subscription's own state handling stays out of the
        // test.
        QelTransaction* t = QelVizeDialogSendCommand(
            &f.s->dialog, &body,
            [](QelVizeDialog*, QelVizeReply* reply, QelTransaction*, bool noResponse)
            {
                reached.push_back((reply == nullptr ? std::string("NULL")
                                                    : std::to_string(reply->attributes.result)) +
                                  (noResponse ? " true" : " false"));
            });
        QelVizeCommandBodyDestruct(&body);
        ASSERT_NE(nullptr, t);
        f.p.Settle();
        // An empty text means bob stays silent, and the clock is moved past the request's timeout
        // instead.
        if (!c.replies.empty())
            f.Answer(c.replies);
        else
            f.p.Advance(31 * kS);
        // Comparing with a vector of one element also proves that the callback ran exactly once,
        // even when the response carries two replies.
        EXPECT_EQ(std::vector<std::string>{c.reached}, reached) << c.name;
        if (c.error != nullptr)
        {
            EXPECT_TRUE(capture.Has(c.error)) << c.name;
        }
        // The second reply does not reach the callback but is still logged. The 200 is recorded as
        // information, the 403 as an error.
        if (std::string(c.name) == "two replies")
        {
            EXPECT_TRUE(capture.Has("I <--- Response 1 <subscribe>: OK"));
            EXPECT_TRUE(capture.Has("E <--- Response 1 <subscribe>: Permission denied"));
        }
        // The 5 is the version spoken here, the 6 comes from currentVersion in the response. This
        // line is logged in addition to the bogus response error checked above.
        if (std::string(c.name) == "version mismatch")
        {
            EXPECT_TRUE(capture.Has("E Version mismatch: Local = 5, ravu:bob = 6"));
        }
    }
}

TEST(QelVizeDialog, OnlyOpeningCommandsGoOutBeforeThePeersTag)
{
    SubscriptionFixture f;
    viztest::Capture capture("QelVizeSignaling");
    // Taken before the attempt to show that a refused send leaves no reference behind; a leaked
    // one would keep the subscription alive.
    const int32_t before = f.s->owner.referenceCount;
    QelVizeConferenceShow show;
    QelVizeConferenceShowConstruct(&show, 7, QELVIZESTREAMSTATE_on, xmltest::Allocator());
    QelVizeCommandBody body;
    QelVizeCommandBodyConstructConferenceShow(&body, &show, xmltest::Allocator());
    QelVizeConferenceShowDestruct(&show);
    // The fixture has not been activated, so bob's tag is unknown. A subscribe may open a dialog
    // in that state, a conferenceShow may not: the call returns null, nothing is sent and one
    // error is logged.
    EXPECT_EQ(nullptr, QelVizeDialogSendCommand(&f.s->dialog, &body, nullptr));
    QelVizeCommandBodyDestruct(&body);
    EXPECT_EQ(before, f.s->owner.referenceCount);
    EXPECT_TRUE(f.p.aliceSession.sent.empty());
    EXPECT_EQ(std::vector<std::string>{"E conferenceShow missing remote dialog ID"}, capture.lines);
}

// Every row of the subscription's life, driven by bob's answers given by
// hand.
TEST(QelVizeSubscription, StateTable)
{
    const struct
    {
        const char* name;
        // A number stands for bob's answer to alice's latest request, and a trailing plus adds the
        // server's tag. "timeout" is accepted too and lets 31 seconds pass.
        std::vector<std::string> steps; // activate, deactivate, terminate, or a reply "200+", "403"
        // 0 is the state before activation, 2 a subscription that was accepted and 5 one that has
        // ended.
        int32_t state;
        // The number after Terminated is the reason: 1 no response, 2 a 200 without the server's
        // tag, 3 for 403, 4 for 470, 5 for 472, 7 for 404 and 8 for 500. An unsubscribe answered
        // 404 still counts as a successful deactivation, an unanswered one does not. Terminating
        // reports nothing.
        const char* events;
    } cases[] = {
        {"subscribed", {"activate", "200+"}, 2, ""},
        {"200 without the server's tag", {"activate", "200"}, 5, "Terminated 2"},
        {"no response", {"activate", "timeout"}, 5, "Terminated 1"},
        {"403", {"activate", "403"}, 5, "Terminated 3"},
        {"470", {"activate", "470"}, 5, "Terminated 4"},
        {"472", {"activate", "472"}, 5, "Terminated 5"},
        {"404", {"activate", "404"}, 5, "Terminated 7"},
        {"500", {"activate", "500"}, 5, "Terminated 8"},
        {"deactivate while subscribing, then subscribed",
         {"activate", "deactivate", "200+", "200"},
         5,
         "Deactivated true"},
        {"deactivate while subscribing, then 403",
         {"activate", "deactivate", "403"},
         5,
         "Deactivated false"},
        {"deactivate when active",
         {"activate", "200+", "deactivate", "404"},
         5,
         "Deactivated true"},
        {"unsubscribe unanswered",
         {"activate", "200+", "deactivate", "timeout"},
         5,
         "Deactivated false"},
        {"terminate", {"activate", "200+", "terminate", "200"}, 5, ""},
        {"deactivate when idle", {"deactivate"}, 0, ""},
        {"activate twice", {"activate", "activate", "200+"}, 2, ""},
    };
    for (const auto& c : cases)
    {
        SubscriptionFixture f;
        // The session still acknowledges what it keeps from bob as delivered, so the request stays
        // open until the row answers it or lets it time out.
        f.p.aliceSession.deliverToPeer = false;
        for (const std::string& step : c.steps)
        {
            if (step == "activate")
                QelSubscriptionActivate(f.subscription);
            else if (step == "deactivate")
                QelSubscriptionDeactivate(f.subscription);
            else if (step == "terminate")
                QelSubscriptionTerminate(f.subscription);
            else if (step == "timeout")
                f.p.Advance(31 * kS);
            else
                f.Answer(Reply(std::stoi(step), step.back() == '+'));
            // Works off whatever the step queued, so that the next answer finds the request it is
            // meant for as the last text sent.
            f.p.Settle();
        }
        EXPECT_EQ(c.state, f.State()) << c.name;
        EXPECT_EQ(c.events, f.handler.Events()) << c.name;
    }
}

TEST(QelVizeSubscription, NotifiesAndVerdicts)
{
    const struct
    {
        int32_t verdict;
        int result;
    } verdicts[] = {{0, 200}, {1, 470}, {2, 471}, {3, 500}};
    for (const auto& v : verdicts)
    {
        SubscriptionFixture f;
        f.p.aliceSession.deliverToPeer = false;
        f.handler.verdict = v.verdict;
        QelSubscriptionActivate(f.subscription);
        f.p.Settle();
        // Before the subscribe's answer the notify is handed on.
        EXPECT_EQ(std::vector<int>{v.result}, f.FromBob(kNotify));
        EXPECT_EQ("Notify conf E", f.handler.Events());
    }
    SubscriptionFixture f;
    f.p.aliceSession.deliverToPeer = false;
    QelSubscriptionActivate(f.subscription);
    f.p.Settle();
    // The tag in this answer matters: without it the subscription would end with reason 2 instead
    // of becoming active, and there would be nothing to deactivate.
    f.Answer(Reply(200, true));
    QelSubscriptionDeactivate(f.subscription);
    // While unsubscribing, notifies are answered 200 and not handed on.
    EXPECT_EQ(std::vector<int>{200}, f.FromBob(kNotify));
    // Deactivated is missing as well, because the unsubscribe has not been answered yet.
    EXPECT_EQ("", f.handler.Events());
}

// The full exchange between the two stacks: bob has no server side, so
// its answer to the subscribe is 501.
TEST(QelVizeSignalingStack, SubscribeAcrossTheSessions)
{
    SubscriptionFixture f;
    viztest::Capture capture("QelVizeSignaling");
    ASSERT_TRUE(QelSubscriptionActivate(f.subscription));
    f.p.Settle();
    EXPECT_EQ("Terminated 8", f.handler.Events());
    // Both stacks log to the same category, so the capture shows the two sides interleaved: alice
    // sends, bob receives, bob answers, alice gets the answer. The 501 is an error on either side
    // and reaches the handler as reason 8.
    EXPECT_EQ(
        (std::vector<std::string>{"I ---> Request 1 <subscribe>", "I <--- Request 1 <subscribe>",
                                  "E ---> Response 1 <subscribe>: Not implemented",
                                  "E <--- Response 1 <subscribe>: Not implemented"}),
        capture.lines);
    // The command names alice's untagged listener as sender; the packet
    // carries bob's tag.
    ASSERT_EQ(1u, f.p.aliceSession.sent.size());
    const std::string& packet = f.p.aliceSession.sent[0];
    EXPECT_NE(std::string::npos, packet.find("<from>ravu:alice</from>")) << packet;
    EXPECT_NE(std::string::npos, packet.find("dstUri=\"ravu:bob;tag=B\"")) << packet;
}

TEST(QelVizeSignalingStack, TwoMembershipsOnOneSessionHaveTheirOwnTags)
{
    auto owned = std::make_unique<Pair>();
    Pair& p = *owned;
    // Bob sees none of the packets, so the tag in his address cannot come from him; it has to be
    // chosen on alice's side for each membership.
    p.aliceSession.deliverToPeer = false;
    QelMembership* m[2];
    for (QelMembership*& one : m)
    {
        one = QelVizeSignalingStackCreateMembership(&p.alice, "C", &p.aliceSession.session, nullptr,
                                                    nullptr);
        ASSERT_NE(nullptr, one);
    }
    std::vector<std::string> remotes, locals;
    for (QelMembership* one : m)
    {
        QelVizeDialog* dialog = QelVizeMembershipGetDialog(viztest::Of(one));
        QelVizeSubscribe subscribe;
        QelString conf;
        QelStringConstructCStr(&conf, "C", xmltest::Allocator());
        // A subscribe serves here because it may open a dialog. It is sent only to make the
        // addresses of the membership visible in a packet.
        QelVizeSubscribeConstruct(&subscribe, &conf, 1, "mesh", 3600, xmltest::Allocator());
        QelStringDestruct(&conf);
        QelVizeCommandBody body;
        QelVizeCommandBodyConstructSubscribe(&body, &subscribe, xmltest::Allocator());
        QelVizeSubscribeDestruct(&subscribe);
        EXPECT_NE(nullptr, QelVizeDialogSendCommand(dialog, &body, nullptr));
        QelVizeCommandBodyDestruct(&body);
        p.Settle();
        const std::string& packet = p.aliceSession.sent.back();
        // Captures the tag of either address. Both must be exactly 16 upper case hexadecimal
        // digits, unlike the short tag B that the fixture sets by hand.
        static const std::regex addresses(
            "srcUri=\"ravu:alice;tag=([0-9A-F]{16})\" dstUri=\"ravu:bob;tag=([0-9A-F]{16})\"");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(packet, match, addresses)) << packet;
        locals.push_back(match[1]);
        remotes.push_back(match[2]);
        EXPECT_NE(std::string::npos, packet.find("<from>ravu:alice</from>")) << packet;
        QelVizeDialogRemoveReference(dialog); // the caller's
    }
    // The memberships share the conference name and the session, so the tags are what tells their
    // packets apart, on bob's side of the address as well as on alice's.
    EXPECT_NE(remotes[0], remotes[1]);
    EXPECT_NE(locals[0], locals[1]);
}

// What a session does with a packet reaches the transactions it carried. A
// packet the tunnel refuses fails its transaction at once: nothing was sent
// and the subscription ends without telling its handler.
TEST(QelVizeSessionTunnel, SendsAndAcknowledgements)
{
    const struct
    {
        const char* name;
        Mode mode;
        size_t padding; // characters added to the resource
        // False when the subscribe could not be handed to the session, which the caller learns
        // from the return value alone. A failed acknowledgement comes later, so activation
        // succeeds and the handler is told reason 1.
        bool activated;
        size_t sent;
        const char* events; // right after the send, before any timeout
    } cases[] = {
        {"refused", Mode::Refuse, 0, false, 0, ""},
        {"failed ack", Mode::Fail, 0, true, 1, "Terminated 1"},
        {"delivered", Mode::Deliver, 0, true, 1, "Terminated 8"},
        {"too long for the peer", Mode::Deliver, 10240, false, 0, ""},
        {"just short enough", Mode::Deliver, 9900, true, 1, "Terminated 8"},
    };
    for (const auto& c : cases)
    {
        auto owned = std::make_unique<SubscriptionFixture>();
        SubscriptionFixture& f = *owned;
        // Taken once the fixture holds its remote entity, so that a later difference can only come
        // from sending.
        const int32_t sessionReferences = f.p.aliceSession.References();
        f.p.aliceSession.mode = c.mode;
        // Lengthens the subscription's own resource before the subscribe is built from it. With
        // "conf" the name has 10244 characters in the row that is refused before the session sees
        // it, and 9904 in the one that still goes through.
        if (c.padding != 0)
            QelStringAppendCStr(&f.s->resources.begin[0], std::string(c.padding, 'x').c_str());
        EXPECT_EQ(c.activated, QelSubscriptionActivate(f.subscription)) << c.name;
        f.p.Settle();
        EXPECT_EQ(c.sent, f.p.aliceSession.sent.size()) << c.name;
        EXPECT_EQ(c.events, f.handler.Events()) << c.name;
        EXPECT_EQ(QEL_VIZE_SUBSCRIPTION_TERMINATED, f.State()) << c.name;
        // No acknowledgement record keeps the remote entity or the session.
        EXPECT_EQ(sessionReferences, f.p.aliceSession.References()) << c.name;
        owned.reset();
    }
}

TEST(QelVizeSessionTunnel, HeldAcknowledgements)
{
    for (bool ok : {true, false})
    {
        SubscriptionFixture f;
        f.p.aliceSession.mode = Mode::Hold;
        QelSubscriptionActivate(f.subscription);
        f.p.Settle();
        // The session has accepted the text but its acknowledgement is outstanding, so the handler
        // must not have heard anything yet. In this mode bob does not get the text either.
        ASSERT_EQ(1u, f.p.aliceSession.held.size());
        EXPECT_EQ("", f.handler.Events());
        f.p.aliceSession.ReleaseHeld(ok);
        f.p.Settle();
        if (ok)
        {
            // Delivered, but never answered: the request's timeout decides.
            EXPECT_EQ("", f.handler.Events());
            f.p.Advance(31 * kS);
        }
        // The reason is the same on both paths: a failed acknowledgement ends the request at once,
        // a good one leaves it to the timeout.
        EXPECT_EQ("Terminated 1", f.handler.Events()) << ok;
    }
}

struct ServerHandler
{
    // First member for the same reason as in Handler: Add casts the handler pointer back to the
    // whole struct.
    QelServerSubscriptionHandler base;
    int32_t status = 0;
    std::string seen;

    // Records its arguments as one line, such as "subscriber peer roster conf", and returns the
    // status that the stack is expected to write to the caller's state.
    static int32_t Add(QelServerSubscriptionHandler* h, QelServerSubscriber* subscriber,
                       const QelUri* uri, const char* package, const QelVector_QelString* resources)
    {
        auto* self = reinterpret_cast<ServerHandler*>(h);
        self->seen = std::string(subscriber != nullptr ? "subscriber " : "none ") +
                     QelUriGetHost(uri) + " " + package + " " +
                     QelStringGetCStr(&resources->begin[0]);
        return self->status;
    }
    // Does nothing, but the table needs an entry in its second slot.
    static void Remove(QelServerSubscriptionHandler*, QelServerSubscriber*, const QelUri*,
                       const char*, const QelVector_QelString*)
    {
    }
    static constexpr QelServerSubscriptionHandlerPlugIn kTable = {Add, Remove};
    ServerHandler() { base.table = &kTable; }
};

// A peer's subscription goes to the handler installed at the moment, with
// its status; without one nothing is called and the state stays.
TEST(QelVizeSignalingStack, HandsSubscriptionsToTheInstalledHandler)
{
    Pair p;
    QelUri uri;
    QelUriConstructCStr(&uri, "ravu:peer", xmltest::Allocator());
    QelVector_QelString resources;
    ConstructConfResource(&resources);
    // Add only compares this pointer with null, so any non-null address serves; it does not point
    // to a real subscriber.
    auto* subscriber = reinterpret_cast<QelServerSubscriber*>(&p);
    for (int32_t status : {-1, 0, 3, 5}) // -1: no handler installed
    {
        ServerHandler handler;
        handler.status = status;
        QelVizeSignalingStackSetSubscriptionHandler(
            &p.bob, status < 0 ? nullptr : reinterpret_cast<QelSubscriptionHandler*>(&handler));
        // Starts out non-null so that the null expected without a handler proves that the call
        // wrote it.
        QelSubscriptionHandler* stored = reinterpret_cast<QelSubscriptionHandler*>(&p);
        // 42 is none of the statuses used, so an untouched state can be told from one that was
        // set.
        int32_t state = 42;
        QelVizeSignalingStackAddSubscription_(&p.bob, subscriber, &stored, &uri, "roster",
                                              &resources, &state);
        if (status < 0)
        {
            EXPECT_EQ(nullptr, stored);
            EXPECT_EQ(42, state);
            EXPECT_EQ("", handler.seen);
            continue;
        }
        EXPECT_EQ(reinterpret_cast<QelSubscriptionHandler*>(&handler), stored) << status;
        EXPECT_EQ(status, state);
        EXPECT_EQ("subscriber peer roster conf", handler.seen) << status;
    }
    // The last handler went out of scope with its loop round, so the stack must forget it before
    // anything else can use the pointer.
    QelVizeSignalingStackSetSubscriptionHandler(&p.bob, nullptr);
    QelVector_QelStringDestruct(&resources);
    QelUriDestruct(&uri);
}

// The tunnel takes its acknowledgement's reference under the remote
// entity's mutex, while the protocol stack takes that mutex under its own:
// neither may wait for the other.
TEST(QelVizeSessionTunnel, SendsWhileTheStackWalksItsRemotes)
{
    SubscriptionFixture f;
    f.p.aliceSession.deliverToPeer = false;
    QelSubscriptionActivate(f.subscription);
    f.p.Settle();
    std::atomic<bool> done{false};
    // Walks the remotes without pause while the loop below makes alice answer, and so send, fifty
    // times. If the locks were taken in opposite orders the two threads would block each other,
    // and the test would hang rather than fail a check.
    std::thread walker(
        [&]
        {
            while (!done)
                QelProtocolStackLogStatistics(&f.p.alice.protocolStack);
        });
    // EXPECT rather than ASSERT, so a wrong answer does not leave the function early: destroying a
    // thread that was not joined ends the program.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(std::vector<int>{200}, f.FromBob(kNotify)) << i;
    done = true;
    walker.join();
}

} // namespace

namespace
{

// A notify in progress on another thread holds back the report of a
// refused subscribe until the handler has returned.
TEST(QelVizeSubscription, AFailedSubscribeWaitsForTheNotifyInProgress)
{
    struct Blocking
    {
        QelSubscriptionHandler base;
        // Guards inNotify, release and events, which the notifying thread and the test's thread
        // share.
        std::mutex mutex;
        std::condition_variable changed;
        bool inNotify = false;
        bool release = false;
        std::vector<std::string> events;
        static Blocking* Of(QelSubscriptionHandler* h) { return reinterpret_cast<Blocking*>(h); }
        static int32_t Notify(QelSubscriptionHandler* h, QelSubscription*, const char*, const char*)
        {
            Blocking* b = Of(h);
            std::unique_lock<std::mutex> lock(b->mutex);
            b->inNotify = true;
            b->changed.notify_all();
            // Bounded: a test that left before the release would leave the
            // notifying thread parked, and its join would hang.
            if (!b->changed.wait_for(lock, std::chrono::seconds(20), [b] { return b->release; }))
                ADD_FAILURE() << "the handler was never released";
            // Recorded only after the wait, so an entry in events means that the handler is about
            // to return, not that it was entered.
            b->events.push_back("Notify");
            return 0;
        }
        static void Deactivated(QelSubscriptionHandler*, QelSubscription*, bool) {}
        static void Terminated(QelSubscriptionHandler* h, QelSubscription*, int32_t reason)
        {
            std::lock_guard<std::mutex> lock(Of(h)->mutex);
            Of(h)->events.push_back("Terminated " + std::to_string(reason));
        }
    };
    // Kept outside the struct because a local class cannot have static data members.
    static constexpr QelSubscriptionHandlerPlugIn kTable = {Blocking::Notify, Blocking::Deactivated,
                                                            Blocking::Terminated};
    // Declared before the fixture and so destroyed after it: the fixture's destructor still
    // terminates the subscription that points to this handler.
    Blocking blocking;
    blocking.base.table = &kTable;
    SubscriptionFixture f;
    // Replaces the fixture's own handler, and has to happen before activation so that no event
    // goes to the old one.
    f.s->handler = &blocking.base;
    f.p.aliceSession.deliverToPeer = false;
    QelSubscriptionActivate(f.subscription);
    f.p.Settle();
    const std::string notify =
        "<packet srcUri=\"ravu:bob;tag=B\" dstUri=\"ravu:alice\" version=\"2\">"
        "<request transactionId=\"900\">" +
        Commands(" version=\"5\"", Command(77, f.s->dialog.localTag, kNotify)) +
        "</request></packet>";
    // The thread only processes the message. Pumping the sessions stays with the test's thread, so
    // the answer to the notify waits in the queue until the Settle after the join.
    std::thread notifier(
        [&]
        {
            QelVizeSignalingStackProcessMessage(&f.p.alice, &f.p.aliceSession.session,
                                                notify.c_str(), notify.size());
        });
    {
        // Waits until the handler has been entered, so that the refusal below surely arrives
        // during the call. The wait gives up the mutex, which Notify needs to set the flag.
        std::unique_lock<std::mutex> lock(blocking.mutex);
        EXPECT_TRUE(blocking.changed.wait_for(lock, std::chrono::seconds(20),
                                              [&] { return blocking.inNotify; }))
            << "the notification never reached the handler";
    }
    // The refusal arrives while the handler is busy: nothing is reported.
    const std::string refusal =
        "<packet srcUri=\"ravu:bob;tag=B\" dstUri=\"ravu:alice\" version=\"2\">"
        "<response transactionId=\"" +
        std::to_string(LastRequestId(f.p.aliceSession)) + "\">" + Reply(403, false) +
        "</response></packet>";
    // This call must come back while the handler is still parked, because the release follows on
    // the same thread. The refusal is therefore kept for later and not waited for.
    QelVizeSignalingStackProcessMessage(&f.p.alice, &f.p.aliceSession.session, refusal.c_str(),
                                        refusal.size());
    {
        std::lock_guard<std::mutex> lock(blocking.mutex);
        EXPECT_TRUE(blocking.events.empty());
        blocking.release = true;
        blocking.changed.notify_all();
    }
    notifier.join();
    f.p.Settle();
    // The order is the point: the handler's return comes first, then the report of the 403 as
    // reason 3.
    EXPECT_EQ((std::vector<std::string>{"Notify", "Terminated 3"}), blocking.events);
    EXPECT_EQ(QEL_VIZE_SUBSCRIPTION_TERMINATED, f.State());
}

TEST(QelVizePlugIn, InitialisationNestsAndRegistersTheCategories)
{
    ASSERT_TRUE(QelVizePlugInInitialize());
    ASSERT_TRUE(QelVizePlugInInitialize());
    // Undoes just one of the two initialisations, so the categories looked up next must still be
    // registered. A lookup gives -1 for an unknown name.
    QelVizePlugInUninitialize();
    for (const char* name : {"QelVizeServerMember", "QelVizeSignaling", "QelVizeServerSubscriber"})
        EXPECT_NE(-1, QelLogGetCategoryByName(name)) << name;
    // Balances the second initialisation. Each successful call needs its own counterpart.
    QelVizePlugInUninitialize();
    // A second run registers them again.
    ASSERT_TRUE(QelVizePlugInInitialize());
    EXPECT_NE(-1, QelLogGetCategoryByName("QelVizeSignaling"));
    QelVizePlugInUninitialize();
}

} // namespace
