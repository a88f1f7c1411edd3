// Subscriptions and presence between two stacks, and the presentity's
// answers to a scripted publisher.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QelRavuStackTestSupport.h"
#include "QelRavuSubscription.h"

namespace
{

using ravustacktest::Harness;

// Bob's side of subscriptions: records and answers with a chosen status.
struct ServerHandler
{
    // The stack hands back a pointer to base, and Of casts it to the whole struct. That works only
    // while base sits at offset zero, so a field placed ahead of it would make the callbacks read
    // the wrong memory.
    QelServerSubscriptionHandler base; // first member
    // Returned unchanged by Add. Zero accepts the subscription; RefusedSubscriptions sets 1 to 5
    // to have it turned down.
    int32_t status = 0;
    // Taken from the latest Add so that a test can notify through it. It is null until an Add
    // arrives, and Remove does not clear it.
    QelServerSubscriber* subscriber = nullptr;
    std::vector<std::string> events;
    static ServerHandler* Of(QelServerSubscriptionHandler* h)
    {
        return reinterpret_cast<ServerHandler*>(h);
    }
    static int32_t Add(QelServerSubscriptionHandler* h, QelServerSubscriber* s, const QelUri* uri,
                       const char* package, const QelVector_QelString* resources)
    {
        char text[256];
        QelUriAsStr(uri, text, sizeof text);
        // Only the first resource goes into the record, read straight from begin, so the list must
        // hold at least one entry. Subscribe sends exactly one.
        Of(h)->events.push_back(std::string("Add ") + text + " " + package + " " +
                                QelStringGetCStr(resources->begin));
        // Stored whatever the answer will be, so it is set after a refused Add as well.
        Of(h)->subscriber = s;
        return Of(h)->status;
    }
    static void Remove(QelServerSubscriptionHandler* h, QelServerSubscriber*, const QelUri*,
                       const char* package, const QelVector_QelString*)
    {
        Of(h)->events.push_back(std::string("Remove ") + package);
    }
    // One table serves all instances, since the state of each is reached through the handler
    // pointer. The initialiser is positional, so its order has to follow the fields of the plug-in
    // struct.
    static inline const QelServerSubscriptionHandlerPlugIn kTable = {Add, Remove};
    ServerHandler() { base.table = &kTable; }
};

// Alice's side: records notifies and endings.
struct ClientHandler
{
    QelSubscriptionHandler base; // first member
    std::vector<std::string> events;
    static ClientHandler* Of(QelSubscriptionHandler* h)
    {
        return reinterpret_cast<ClientHandler*>(h);
    }
    // The zero result is fixed: unlike ServerHandler, this side has no status with which a test
    // could refuse a notify.
    static int32_t Notify(QelSubscriptionHandler* h, QelSubscription*, const char* resource,
                          const char* event)
    {
        Of(h)->events.push_back(std::string("Notify ") + resource + " " + event);
        return 0;
    }
    // The flag is written as a digit: the tests see 1 after a live subscription is ended and 0
    // when the subscribe itself was refused.
    static void Deactivated(QelSubscriptionHandler* h, QelSubscription*, bool reply)
    {
        Of(h)->events.push_back(std::string("Deactivated ") + (reply ? "1" : "0"));
    }
    static void Terminated(QelSubscriptionHandler* h, QelSubscription*, int32_t reason)
    {
        Of(h)->events.push_back("Terminated " + std::to_string(reason));
    }
    static inline const QelSubscriptionHandlerPlugIn kTable = {Notify, Deactivated, Terminated};
    ClientHandler() { base.table = &kTable; }
};

// Plays the receiving side of presence: one event per call with the entity's text, and status as
// the answer to both Add and Modify. Remove returns nothing, so a test cannot refuse a removal
// here.
struct PresentityHandler
{
    QelPresentityHandler base; // first member
    int32_t status = 0;
    std::vector<std::string> events;
    static PresentityHandler* Of(QelPresentityHandler* h)
    {
        return reinterpret_cast<PresentityHandler*>(h);
    }
    static int32_t Add(QelPresentityHandler* h, const QelPresenceStatus* s)
    {
        Of(h)->events.push_back(std::string("Add ") + QelStringGetCStr(&s->entity));
        return Of(h)->status;
    }
    static int32_t Modify(QelPresentityHandler* h, const QelPresenceStatus* s)
    {
        Of(h)->events.push_back(std::string("Modify ") + QelStringGetCStr(&s->entity));
        return Of(h)->status;
    }
    static void Remove(QelPresentityHandler* h, const char* entity)
    {
        Of(h)->events.push_back(std::string("Remove ") + entity);
    }
    static inline const QelPresentityHandlerPlugIn kTable = {Add, Modify, Remove};
    PresentityHandler() { base.table = &kTable; }
};

// Keeps each termination reason in a list rather than just the last one, so that comparing with a
// one-element vector also proves the publication ended exactly once.
struct PublicationHandler
{
    QelPublicationHandler base; // first member
    std::vector<int> reasons;
    static void Terminated(QelPublicationHandler* h, QelPublication*, int32_t reason)
    {
        reinterpret_cast<PublicationHandler*>(h)->reasons.push_back(reason);
    }
    static inline const QelPublicationHandlerPlugIn kTable = {Terminated};
    PublicationHandler() { base.table = &kTable; }
};

// Folds the events into one string so that a single comparison checks their number, order and
// text. The two events "Add x" and "Remove x" give "Add x, Remove x", and no events give an empty
// string.
std::string Join(const std::vector<std::string>& events)
{
    std::string all;
    for (const std::string& e : events)
        all += (all.empty() ? "" : ", ") + e;
    return all;
}

// Creates a subscription from Alice to Bob's URI for the package "presence" and the single
// resource "conf1", but does not activate it. The caller activates it, keeps the client handler
// alive while callbacks can come, and finishes with Release.
QelSubscription* Subscribe(Harness& h, ClientHandler& client)
{
    QelUri uri;
    QelUriConstructCStr(&uri, h.bob.uri.c_str(), xmltest::Allocator());
    QelString resource;
    QelStringConstructCStr(&resource, "conf1", xmltest::Allocator());
    QelVector_QelString resources;
    QelVector_QelStringConstructDefault(&resources, xmltest::Allocator());
    QelVector_QelStringPushBack(&resources, &resource);
    QelSignalingStack* a = h.View(h.alice);
    QelSubscription* s =
        a->table->CreateSubscription(a, &uri, nullptr, "presence", &resources, &client.base);
    // The arguments are destructed before the caller activates the subscription, so the subscribe
    // sent later cannot lean on these local objects.
    QelVector_QelStringDestruct(&resources);
    QelStringDestruct(&resource);
    QelUriDestruct(&uri);
    return s;
}

// The subscription's creation reference, released at the end of a test.
void Release(QelSubscription* s)
{
    // The reference count lives in the QelRavuSubscription behind owner, not in the
    // QelSubscription the caller holds. After this call the caller has no claim on s and must not
    // use it.
    QelReferenceCountedObjectRemoveReference(&static_cast<QelRavuSubscription*>(s->owner)->object);
}

// Takes one subscription through its whole life: activation, a notify from Bob, deactivation by
// Alice, and the disappearance of the dialog at both ends.
TEST(QelRavuSubscription, SubscribeNotifyUnsubscribe)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    ServerHandler server;
    QelSignalingStack* b = h.View(h.bob);
    // The setter is typed for the client-side handler, while the table behind base has the
    // server-side entries, hence the cast.
    b->table->SetSubscriptionHandler(b, reinterpret_cast<QelSubscriptionHandler*>(&server.base));
    ClientHandler client;
    QelSubscription* s = Subscribe(h, client);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(QelSubscriptionActivate(s));
    // A second activation is turned down, and the single Add expected below shows that it caused
    // no second subscribe at Bob.
    EXPECT_FALSE(QelSubscriptionActivate(s));
    h.Settle();
    EXPECT_EQ("Add ravu:alice@192.0.2.1:5060;transport=MEMUDP presence conf1", Join(server.events));
    // Stops the test here if Bob never got the subscribe, as the next call goes through this
    // pointer.
    ASSERT_NE(nullptr, server.subscriber);
    QelServerSubscriberNotify(server.subscriber, "conf1", "<doc/>");
    h.Settle();
    EXPECT_EQ("Notify conf1 <doc/>", Join(client.events));
    // Traffic takes the sender first and the receiver second, so this searches what Bob sent to
    // Alice, where the notify travels.
    EXPECT_NE(std::string::npos,
              h.Traffic("192.0.2.2:5060", "192.0.2.1:5060").find("<et>dummyEtag</et>"));
    EXPECT_TRUE(QelSubscriptionDeactivate(s));
    h.Settle();
    EXPECT_EQ("Notify conf1 <doc/>, Deactivated 1", Join(client.events));
    EXPECT_EQ("Add ravu:alice@192.0.2.1:5060;transport=MEMUDP presence conf1, Remove presence",
              Join(server.events));
    // The dialogs must be gone although the test still holds its reference: ending a dialog does
    // not wait for Release.
    EXPECT_EQ(0u, h.Dialogs(h.alice));
    EXPECT_EQ(0u, h.Dialogs(h.bob));
    Release(s);
}

// A refusal ends the subscription with the reason of its result; a
// Deactivate while subscribing reports the failed subscribe.
TEST(QelRavuSubscription, RefusedSubscriptions)
{
    struct Case
    {
        int32_t status;
        bool deactivateAtOnce;
        const char* client;
    };
    // Statuses 1, 2, 3, 4 and 5 become reasons 3, 4, 5, 8 and 7; the last two do not follow the
    // numeric order. Status 2 comes twice: left alone it ends in "Terminated 4", but with a
    // Deactivate already under way the client hears only "Deactivated 0".
    const Case cases[] = {
        {1, false, "Terminated 3"}, {2, false, "Terminated 4"}, {3, false, "Terminated 5"},
        {4, false, "Terminated 8"}, {5, false, "Terminated 7"}, {2, true, "Deactivated 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        // Each case gets fresh stacks, so a dialog left by one case cannot be counted in the next.
        auto hOwned = std::make_unique<Harness>();
        Harness& h = *hOwned;
        ServerHandler server;
        server.status = c.status;
        QelSignalingStack* b = h.View(h.bob);
        b->table->SetSubscriptionHandler(b,
                                         reinterpret_cast<QelSubscriptionHandler*>(&server.base));
        ClientHandler client;
        QelSubscription* s = Subscribe(h, client);
        ASSERT_TRUE(QelSubscriptionActivate(s));
        if (c.deactivateAtOnce)
        {
            // Runs before Settle and so before Bob's refusal is handled. Deactivate still succeeds
            // at this point, and the outcome is reported later through the handler.
            EXPECT_TRUE(QelSubscriptionDeactivate(s));
        }
        h.Settle();
        EXPECT_EQ(c.client, Join(client.events));
        EXPECT_EQ(0u, h.Dialogs(h.alice));
        EXPECT_EQ(0u, h.Dialogs(h.bob));
        Release(s);
    }
}

// Creates a publication from Alice to Bob. The caller drives it with QelPublicationSetStatus,
// keeps the handler alive meanwhile, and at the end drops the reference through the object behind
// owner.
QelPublication* Publication(Harness& h, PublicationHandler& handler)
{
    QelUri uri;
    QelUriConstructCStr(&uri, h.bob.uri.c_str(), xmltest::Allocator());
    QelSignalingStack* a = h.View(h.alice);
    QelPublication* p = a->table->CreatePublication(a, &uri, nullptr, &handler.base);
    QelUriDestruct(&uri);
    return p;
}

// Drives one publication through three calls of QelPublicationSetStatus: the first adds the
// presentity at Bob, the second modifies it, and a null status removes it.
TEST(QelRavuPublication, PublishModifyRemove)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    PresentityHandler presentity;
    QelSignalingStack* b = h.View(h.bob);
    b->table->SetPresentityHandler(b, &presentity.base);
    PublicationHandler handler;
    QelPublication* p = Publication(h, handler);
    ASSERT_NE(nullptr, p);
    // The eTag and the granted expiry are fields of the object behind owner, so the checks below
    // read them there.
    auto* publication = static_cast<QelRavuPublication*>(p->owner);

    QelUri entity;
    QelUriConstructCStr(&entity, "ravu:alice@example.invalid", xmltest::Allocator());
    QelPresenceStatus status;
    QelPresenceStatusConstruct(&status, &entity, xmltest::Allocator());
    // The entity goes away before the status is first used, yet the events still show its text, so
    // the status has to hold its own.
    QelUriDestruct(&entity);
    ASSERT_TRUE(QelPublicationSetStatus(p, &status));
    h.Settle();
    EXPECT_EQ("Add ravu:alice@example.invalid", Join(presentity.events));
    // Copied into a string because the next answer replaces the eTag, and both values are needed
    // for the comparison further down.
    const std::string first = QelStringGetCStr(&publication->eTag);
    // With start position 0, rfind can match only at the very beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(0u, first.rfind("qel-", 0));
    EXPECT_EQ(1800u, publication->grantedExpire);

    // The same status object is sent again: even unchanged content counts as a Modify.
    ASSERT_TRUE(QelPublicationSetStatus(p, &status));
    h.Settle();
    EXPECT_EQ("Add ravu:alice@example.invalid, Modify ravu:alice@example.invalid",
              Join(presentity.events));
    // The second publish has to quote the eTag from the first answer, and its own answer has to
    // bring a different one.
    EXPECT_NE(
        std::string::npos,
        h.Traffic("192.0.2.1:5060", "192.0.2.2:5060").find("<ifMatch>" + first + "</ifMatch>"));
    EXPECT_NE(first, QelStringGetCStr(&publication->eTag));

    ASSERT_TRUE(QelPublicationSetStatus(p, nullptr));
    h.Settle();
    EXPECT_EQ("Add ravu:alice@example.invalid, Modify ravu:alice@example.invalid, Remove "
              "ravu:alice@example.invalid",
              Join(presentity.events));
    EXPECT_EQ(0u, h.Dialogs(h.bob));
    // The removal's answer carries no publishAck: that ends the publication.
    EXPECT_EQ(std::vector<int>{QEL_PUBLICATION_TERMINATE_CLIENT_ERROR}, handler.reasons);
    EXPECT_EQ(0u, h.Dialogs(h.alice));
    QelPresenceStatusDestruct(&status);
    QelReferenceCountedObjectRemoveReference(&publication->object);
}

// A nonzero answer from the presentity's Add ends the publication at Alice with the forbidden
// reason and leaves no dialog at either end.
TEST(QelRavuPublication, RefusedPublicationEnds)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    PresentityHandler presentity;
    presentity.status = 1;
    QelSignalingStack* b = h.View(h.bob);
    b->table->SetPresentityHandler(b, &presentity.base);
    PublicationHandler handler;
    QelPublication* p = Publication(h, handler);
    QelPresenceStatus status;
    // An empty status is enough, as the refusal comes from the handler's fixed answer and not from
    // the content.
    QelPresenceStatusConstructDefault(&status, xmltest::Allocator());
    ASSERT_TRUE(QelPublicationSetStatus(p, &status));
    h.Settle();
    EXPECT_EQ(std::vector<int>{QEL_PUBLICATION_TERMINATE_FORBIDDEN}, handler.reasons);
    // Once terminated, a publication takes no further status, so a caller has to create a new one.
    EXPECT_FALSE(QelPublicationSetStatus(p, &status));
    EXPECT_EQ(0u, h.Dialogs(h.alice));
    EXPECT_EQ(0u, h.Dialogs(h.bob));
    QelPresenceStatusDestruct(&status);
    QelReferenceCountedObjectRemoveReference(&static_cast<QelRavuPublication*>(p->owner)->object);
}

// ------------------------------------------------------------ scripted publisher

std::string Publish(const std::string& from, unsigned local, int remote, const std::string& body)
{
    // The local id is the publisher's own and the remote id is the stack's. A negative remote
    // leaves that element out, as in a first publish that opens a dialog. The body goes in
    // unescaped, so it must already be XML.
    return "<commands version=\"1\"><from>" + from + "</from><command><dialogId><local>" +
           std::to_string(local) + "</local>" +
           (remote >= 0 ? "<remote>" + std::to_string(remote) + "</remote>" : "") +
           "</dialogId><pub>" + body + "</pub></command></commands>";
}

// Has an address of its own, apart from Alice's and Bob's, so the answers go to the script and not
// to the other stack.
const std::string kPeer = "ravu:peer@192.0.2.9:5060;transport=MEMUDP";
// The entity differs from the peer's transport address on purpose of comparison: events that show
// example.invalid were built from the presence document, not from the sender.
const std::string kPresence = "<presence entity=\"ravu:peer@example.invalid\"/>";

// Returns the first capture group of the first hit, so a pattern needs one group. No hit gives an
// empty string, which lets a test assert that an element is absent by expecting "".
std::string Match(const std::string& text, const char* pattern)
{
    std::smatch m;
    const std::regex re(pattern);
    return std::regex_search(text, m, re) ? std::string(m[1]) : "";
}

TEST(QelRavuPresentity, ExpiryGrants)
{
    struct Case
    {
        const char* name;
        std::string body;
        const char* result;
        const char* expire;
        const char* minExpire;
        size_t dialogs;
    };
    // With no expiry requested the grant is 1800; a request for 10000 is cut to 7200; 600 is under
    // the minimum, and the refusal names 900. The last case asks for exactly 900, so its 402 is
    // due to the absent content and not to the interval.
    const Case cases[] = {
        {"default", kPresence, "200", "1800", "", 1},
        {"capped", "<expire>10000</expire>" + kPresence, "200", "7200", "", 1},
        // No handler has seen the presentity yet: 501, whatever the status.
        {"too brief", "<expire>600</expire>" + kPresence, "501", "", "900", 0},
        {"neither presence nor ifMatch", "<expire>900</expire>", "402", "", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto hOwned = std::make_unique<Harness>();
        Harness& h = *hOwned;
        PresentityHandler presentity;
        QelSignalingStack* a = h.View(h.alice);
        a->table->SetPresentityHandler(a, &presentity.base);
        h.PeerSends(Publish(kPeer, 5, -1, c.body));
        ASSERT_EQ(1u, h.peerReplies.size());
        const std::string& reply = h.peerReplies[0];
        EXPECT_EQ(c.result, Match(reply, "result=\"(\\d+)\""));
        EXPECT_EQ(c.expire, Match(reply, "<expire>(\\d+)</expire>"));
        EXPECT_EQ(c.minExpire, Match(reply, "<minExpire>(\\d+)</minExpire>"));
        // Only an accepted publish may leave a dialog; the refused ones must close what they
        // opened.
        EXPECT_EQ(c.dialogs, h.Dialogs(h.alice));
    }
}

// Refresh and removal need the current eTag; a wrong one is refused and the
// presentity stays.
TEST(QelRavuPresentity, IfMatchGuardsRefreshAndRemoval)
{
    auto hOwned = std::make_unique<Harness>();
    Harness& h = *hOwned;
    PresentityHandler presentity;
    QelSignalingStack* a = h.View(h.alice);
    a->table->SetPresentityHandler(a, &presentity.base);
    h.PeerSends(Publish(kPeer, 5, -1, kPresence));
    const std::string eTag = Match(h.peerReplies.back(), "<etag>([^<]+)</etag>");
    // The id the stack gave the dialog. Later publishes must send it back as their remote id to
    // reach the same dialog.
    const int id = std::stoi(Match(h.peerReplies.back(), "<remote>(\\d+)</remote>"));
    ASSERT_FALSE(eTag.empty());

    h.PeerSends(Publish(kPeer, 5, id, "<ifMatch>wrong</ifMatch>"));
    EXPECT_EQ("402", Match(h.peerReplies.back(), "result=\"(\\d+)\""));
    // Succeeds on the same dialog, which shows that the refusal just before changed neither the
    // dialog nor its eTag.
    h.PeerSends(Publish(kPeer, 5, id, "<ifMatch>" + eTag + "</ifMatch>"));
    EXPECT_EQ("200", Match(h.peerReplies.back(), "result=\"(\\d+)\""));
    const std::string refreshed = Match(h.peerReplies.back(), "<etag>([^<]+)</etag>");
    EXPECT_NE(eTag, refreshed);
    // A refresh that asks for no expiry gets none in its answer, unlike the first publish, which
    // is told its default grant.
    EXPECT_EQ("", Match(h.peerReplies.back(), "<expire>(\\d+)</expire>"));

    // An expiry of zero together with the current eTag is the removal.
    h.PeerSends(Publish(kPeer, 5, id, "<ifMatch>" + refreshed + "</ifMatch><expire>0</expire>"));
    EXPECT_EQ("200", Match(h.peerReplies.back(), "result=\"(\\d+)\""));
    // No Modify appears: a refresh without a presence document does not bother the handler, and
    // neither does a refused publish.
    EXPECT_EQ("Add ravu:peer@example.invalid, Remove ravu:peer@example.invalid",
              Join(presentity.events));
    EXPECT_EQ(0u, h.Dialogs(h.alice));

    // A removal with a stale eTag is refused and leaves the presentity.
    h.PeerSends(Publish(kPeer, 6, -1, kPresence));
    const int second = std::stoi(Match(h.peerReplies.back(), "<remote>(\\d+)</remote>"));
    // Uses the eTag of the first, already removed presentity, so it cannot match the one just
    // created in dialog 6.
    h.PeerSends(Publish(kPeer, 6, second, "<ifMatch>" + eTag + "</ifMatch><expire>0</expire>"));
    EXPECT_EQ("402", Match(h.peerReplies.back(), "result=\"(\\d+)\""));
    EXPECT_EQ(1u, h.Dialogs(h.alice));
}

// A publish or subscribe whose "from" is no URI is refused, and the dialog
// it opened does not stay behind.
TEST(QelRavuStack, InvalidFromOpensNothing)
{
    // The text is 5 + 300 = 305 characters long and is not accepted as a URI.
    const std::string longFrom = "ravu:" + std::string(300, 'x');
    const std::string subscribe = "<commands version=\"1\"><from>" + longFrom +
                                  "</from><command><dialogId><local>5</local></dialogId><sub>"
                                  "<rsrc>r</rsrc><pkg>p</pkg><dur>60</dur></sub></command>"
                                  "</commands>";
    for (const std::string& commands : {Publish(longFrom, 5, -1, kPresence), subscribe})
    {
        auto hOwned = std::make_unique<Harness>();
        Harness& h = *hOwned;
        PresentityHandler presentity;
        ServerHandler server;
        QelSignalingStack* a = h.View(h.alice);
        a->table->SetPresentityHandler(a, &presentity.base);
        a->table->SetSubscriptionHandler(a,
                                         reinterpret_cast<QelSubscriptionHandler*>(&server.base));
        // The same command with the same local id goes out three times, so anything left by one
        // attempt would show in the answer to the next or in the dialog count.
        for (int i = 0; i < 3; ++i)
            h.PeerSends(commands);
        ASSERT_EQ(3u, h.peerReplies.size());
        EXPECT_EQ("400", Match(h.peerReplies.back(), "result=\"(\\d+)\""));
        EXPECT_EQ(0u, h.Dialogs(h.alice));
        // Both handlers stay unasked: the refusal comes before either of them is called.
        EXPECT_TRUE(presentity.events.empty());
        EXPECT_TRUE(server.events.empty());
    }
}

} // namespace
