// Application participants against the loopback router, on real TCP in a
// private network namespace: a join the router accepts connects and joins
// its conference, the roster and the selection flow through the router to
// the other member, a refused join fails, our leave completes, the
// router's end reaches the remote-disconnect callback, and a call the
// router places is answered into the conference.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "RouterPeer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Runs real participants against a router in the same process and judges them by what each side
// wrote down. Callbacks on a participant and on its local participant append short texts to that
// participant's event log, while the router keeps its own text log and member list. A test starts
// an action, waits for a text to appear in one of the logs, then compares whole lists where order
// or absence matters. The fixture brings up the network back end, framework, router and first
// participant in that order, and takes them down in reverse.
const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

// What one participant was told, on whichever thread told it.
struct Events
{
    // Guards seen: callbacks append to it on their threads while the test thread polls it.
    std::mutex mutex;
    // Nothing is ever taken out, so an event that came long ago still satisfies a later wait, and
    // a second occurrence of the same text cannot be waited for with Has.
    std::vector<std::string> seen;
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(event);
    }
    // Matches the whole text, so waiting for "connect" is not satisfied by "connected" or
    // "connect-failed".
    bool Has(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& e : seen)
            if (e == event)
                return true;
        return false;
    }
    // Returns a copy, so the caller can compare or print it while callbacks go on adding.
    std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // The call's events, without the roster's.
    std::vector<std::string> Call()
    {
        // No lock is taken here: All() locks and copies, and the mutex is not recursive, so
        // holding it across that call would deadlock.
        std::vector<std::string> picked;
        for (const std::string& e : All())
            if (e.rfind("added ", 0) != 0 && e.rfind("removed ", 0) != 0 &&
                e.rfind("selected ", 0) != 0)
                picked.push_back(e);
        return picked;
    }
    // The events whose text starts with prefix, in order.
    std::vector<std::string> Starting(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> picked;
        // An event shorter than the prefix compares unequal and is passed over; it does not throw.
        // "added " picks "added ravu:..." but not "removed ravu:...".
        for (const std::string& e : seen)
            if (e.compare(0, prefix.size(), prefix) == 0)
                picked.push_back(e);
        return picked;
    }
};

// The user data must be the Events given at construction; the cast is not checked.
Events* EventsOf(QelAppParticipantHandle h)
{
    return static_cast<Events*>(QelAppParticipantGetUserData(h));
}

// Callbacks registered on a local participant get its owner, which here is the participant's
// handle, so the log is one step further away than in the participant's own callbacks.
Events* EventsOfOwner(void* owner)
{
    return EventsOf(static_cast<QelAppParticipantHandle>(owner));
}

// The participant's own handlers of the call events it passes on to the
// renderer (the same for every participant), wrapped so that each event is
// written down before the participant handles it.
QelLocalParticipantCallReceivedCallback g_callReceived;
QelLocalParticipantCallAnsweredCallback g_callAnswered;
QelLocalParticipantConferenceJoinedCallback g_conferenceJoined;

// The handlers are kept in globals because a lambda passed as a plain function pointer can capture
// nothing. Call this once for each local participant, after the participant has installed its
// handlers: a second call would save the wrappers as the originals, and the first event would then
// recurse without end.
void WrapCallEvents(QelLocalParticipant* lp)
{
    g_callReceived = lp->callbacks.callReceived;
    g_callAnswered = lp->callbacks.callAnswered;
    g_conferenceJoined = lp->callbacks.conferenceJoined;
    QelLocalParticipantRegisterCallReceivedCallback(
        lp,
        [](QelLocalParticipant* lp, QelCall* call, bool flag, void* owner)
        {
            // An incoming call and an answered outgoing one leave the same text, so tests of
            // either direction can look for "connected".
            EventsOfOwner(owner)->Add("connected");
            g_callReceived(lp, call, flag, owner);
        });
    QelLocalParticipantRegisterCallAnsweredCallback(
        lp,
        [](QelLocalParticipant* lp, bool flag, void* owner)
        {
            // Written before the handler runs, so anything that handler causes, such as the
            // participant's "connect", comes later in the log.
            EventsOfOwner(owner)->Add("connected");
            g_callAnswered(lp, flag, owner);
        });
    QelLocalParticipantRegisterConferenceJoinedCallback(lp,
                                                        [](QelLocalParticipant* lp, void* owner)
                                                        {
                                                            EventsOfOwner(owner)->Add("joined");
                                                            g_conferenceJoined(lp, owner);
                                                        });
}

std::string UriText(const QelUri* uri)
{
    char text[256];
    QelUriAsStr(uri, text, sizeof text);
    return text;
}

std::string ParticipantUri(uint16_t port)
{
    return qeltest::LoopbackParticipantUri(port);
}

// A participant whose callbacks and whose local participant's roster and
// selection reports go to its events.
struct Participant
{
    // The address of this field is the handle passed to every call, and the address of events is
    // the user data, so a Participant must stay where it was built. The fixture therefore holds
    // each one by unique_ptr.
    QelAppParticipant* slot = nullptr;
    Events events;
    std::string uri;

    // Returns false if the participant could not be built. Callbacks can be registered only once
    // it exists, and all are in place before a test calls Join, so a call's first events are not
    // missed.
    bool Construct(uint16_t port, bool ice = false)
    {
        uri = ParticipantUri(port);
        if (qeltest::ConstructLoopbackParticipant(&slot, port, &events, false, false, {}, 0, ice) !=
            0)
            return false;
        QelAppParticipantRegisterRtpSessionConnectivityCheckFailedCallback(
            &slot, [](QelAppParticipantHandle h, uint32_t, void*)
            { EventsOf(h)->Add("connectivity-failed"); });
        QelAppParticipantRegisterConnectCallback(&slot, [](QelAppParticipantHandle h, void*)
                                                 { EventsOf(h)->Add("connect"); });
        QelAppParticipantRegisterConnectFailedCallback(&slot, [](QelAppParticipantHandle h, void*)
                                                       { EventsOf(h)->Add("connect-failed"); });
        QelAppParticipantRegisterLeaveCompletedCallback(&slot, [](QelAppParticipantHandle h, void*)
                                                        { EventsOf(h)->Add("leave-completed"); });
        QelAppParticipantRegisterRemoteDisconnectCallback(
            &slot, [](QelAppParticipantHandle h, bool flag, void*)
            { EventsOf(h)->Add(std::string("remote-disconnect ") + (flag ? "true" : "false")); });
        QelLocalParticipant* lp = QelAppParticipantGetLocalParticipant(&slot);
        QelLocalParticipantRegisterParticipantAddedCallback(
            lp, [](QelLocalParticipant*, QelRemoteParticipant* rp, void* owner)
            { EventsOf(static_cast<QelAppParticipantHandle>(owner))->Add("added " + Name(rp)); });
        QelLocalParticipantRegisterParticipantRemovedCallback(
            lp, [](QelLocalParticipant*, QelRemoteParticipant* rp, void* owner)
            { EventsOf(static_cast<QelAppParticipantHandle>(owner))->Add("removed " + Name(rp)); });
        QelLocalParticipantRegisterSelectionChangeCallback(
            lp,
            [](QelLocalParticipant*, const QelRemoteParticipant* participants, const int32_t*,
               const int32_t* newPositions, uint32_t count, uint64_t, void* owner)
            {
                // One report may cover several participants; those with a negative new position
                // are not written down. New positions {0, -1} give a single event, "selected
                // <first> at 0".
                for (uint32_t i = 0; i < count; ++i)
                    if (newPositions[i] >= 0)
                        EventsOf(static_cast<QelAppParticipantHandle>(owner))
                            ->Add("selected " + Name(&participants[i]) + " at " +
                                  std::to_string(newPositions[i]));
            });
        WrapCallEvents(lp);
        return true;
    }
    // The body runs before the members are destroyed, so a callback made during destruction still
    // finds the event log. The slot is null if Construct was never called.
    ~Participant()
    {
        if (slot == nullptr)
            return;
        QelAppParticipantDestruct(&slot);
    }
    static std::string Name(const QelRemoteParticipant* rp)
    {
        return UriText(QelRemoteParticipantGetUri(rp));
    }
    // True means only that the call was placed: a join the router goes on to refuse also returns
    // true, and its outcome arrives later as an event.
    bool Join()
    {
        QelUri router;
        QelUriConstructCStr(&router, kRouterUri, QelMallocAllocatorGetDefault());
        const bool placed = QelAppParticipantJoin(&slot, &router);
        QelUriDestruct(&router);
        return placed;
    }
    // Waits up to three seconds, and succeeds at once if the event is already in the log.
    bool Seen(const std::string& event)
    {
        return qeltest::WaitFor([&] { return events.Has(event); }, std::chrono::milliseconds(3000));
    }
};

class ParticipantThroughRouterTest : public ::testing::Test
{
  protected:
    // Outside the private namespace nothing is set up. Returning from here does not stop the test
    // body from running, so each test checks inside_ again before it touches router_ or a_.
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        // Chosen before the framework starts, and undone in TearDown only after the framework has
        // stopped.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(router_, nullptr);
        a_ = std::make_unique<Participant>();
        ASSERT_TRUE(a_->Construct(5073));
    }
    // Also runs when an assertion in SetUp failed, so the router and either participant may be
    // null here. The participants go first, while the router and the framework they use still
    // exist.
    void TearDown() override
    {
        if (!inside_)
            return;
        b_.reset();
        a_.reset();
        if (router_)
            RouterPeerDestroy(router_);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
    // Looks for a piece of text anywhere in the router's log, unlike Seen, which needs a whole
    // event. Pass enough of the line to be unambiguous.
    bool RouterSaw(const std::string& event)
    {
        return qeltest::WaitFor(
            [&] { return RouterPeerEvents(router_).find(event) != std::string::npos; },
            std::chrono::milliseconds(3000));
    }

    // Stays false outside the namespace, which turns both TearDown and the test bodies into
    // no-ops.
    bool inside_ = false;
    RouterPeer* router_ = nullptr;
    // The first is built in SetUp at port 5073; the second stays null unless a test builds it, at
    // port 5074.
    std::unique_ptr<Participant> a_, b_;
};

TEST_F(ParticipantThroughRouterTest, JoinEntersTheConferenceAndLeaveCompletes)
{
    if (!inside_)
        return;
    ASSERT_TRUE(a_->Join());
    ASSERT_TRUE(a_->Seen("joined")) << RouterPeerEvents(router_);
    EXPECT_EQ(RouterPeerMembers(router_), std::vector<std::string>{a_->uri});
    // The roster reaches the local participant, naming us alone.
    EXPECT_TRUE(a_->Seen("added " + a_->uri));
    // The refusal is immediate and must leave no event behind, which the full list compared below
    // confirms.
    EXPECT_FALSE(a_->Join()); // one call at a time
    EXPECT_TRUE(QelAppParticipantLeave(&a_->slot));
    ASSERT_TRUE(a_->Seen("leave-completed")) << RouterPeerEvents(router_);
    // Compares the complete log, so an extra, repeated or reordered event fails the test. The wait
    // for "added" above fixes the roster event ahead of the leave.
    EXPECT_EQ(a_->events.All(),
              (std::vector<std::string>{"connected", "connect", "joined", "added " + a_->uri,
                                        "removed " + a_->uri, "leave-completed"}));
    // The router may log the departure after the participant has finished leaving, so this waits;
    // the member list is read once, after the log shows the departure.
    EXPECT_TRUE(RouterSaw("left " + a_->uri + " 3")) << RouterPeerEvents(router_);
    EXPECT_TRUE(RouterSaw("ended by caller")) << RouterPeerEvents(router_);
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
}

// Two members in one process: each sees the other come, the selection the
// router chooses, and the other go.
TEST_F(ParticipantThroughRouterTest, RosterAndSelectionFlowThroughTheRouter)
{
    if (!inside_)
        return;
    b_ = std::make_unique<Participant>();
    ASSERT_TRUE(b_->Construct(5074));
    // The first join is complete before the second starts, which makes the order of the member
    // list below certain.
    ASSERT_TRUE(a_->Join());
    ASSERT_TRUE(a_->Seen("joined")) << RouterPeerEvents(router_);
    ASSERT_TRUE(b_->Join());
    ASSERT_TRUE(b_->Seen("joined")) << RouterPeerEvents(router_);
    EXPECT_EQ(RouterPeerMembers(router_), (std::vector<std::string>{a_->uri, b_->uri}));
    // Both rosters must have arrived before the selection, which names a participant by its URI.
    ASSERT_TRUE(a_->Seen("added " + b_->uri)) << RouterPeerEvents(router_);
    ASSERT_TRUE(b_->Seen("added " + a_->uri)) << RouterPeerEvents(router_);

    // As many selected views as the renderer would show.
    ASSERT_TRUE(
        QelLocalParticipantSetSelectedListSize(QelAppParticipantGetLocalParticipant(&a_->slot), 2));
    ASSERT_TRUE(RouterPeerSelect(router_, a_->uri.c_str(), {b_->uri}));
    EXPECT_TRUE(a_->Seen("selected " + b_->uri + " at 0"))
        << ::testing::PrintToString(a_->events.All());
    // The selection was made for the first member alone. This is checked after that member has
    // received its report, not straight after the request.
    EXPECT_TRUE(b_->events.Starting("selected").empty());
    // A URI that belongs to no member is turned down.
    EXPECT_FALSE(RouterPeerSelect(router_, "ravu:nobody@127.0.0.1", {}));

    EXPECT_TRUE(QelAppParticipantLeave(&b_->slot));
    ASSERT_TRUE(b_->Seen("leave-completed"));
    EXPECT_TRUE(a_->Seen("removed " + b_->uri)) << RouterPeerEvents(router_);
    // The roster names us too: the local participant keeps us as its own.
    EXPECT_EQ(a_->events.Starting("added "),
              (std::vector<std::string>{"added " + a_->uri, "added " + b_->uri}));
    EXPECT_EQ(RouterPeerMembers(router_), std::vector<std::string>{a_->uri});
}

TEST_F(ParticipantThroughRouterTest, RefusedJoinFailsToConnect)
{
    if (!inside_)
        return;
    // Set before the join, since it decides how the router treats the call that follows.
    RouterPeerSetAnswer(router_, ROUTER_REFUSE, 1);
    ASSERT_TRUE(a_->Join());
    ASSERT_TRUE(a_->Seen("connect-failed")) << RouterPeerEvents(router_);
    // The refusal is the whole story: no "connected" or "joined" came before it.
    EXPECT_EQ(a_->events.All(), std::vector<std::string>{"connect-failed"});
    EXPECT_FALSE(QelAppParticipantLeave(&a_->slot)); // no call left to end
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
}

TEST_F(ParticipantThroughRouterTest, RouterEndingTheCallDisconnects)
{
    if (!inside_)
        return;
    // The router holds the call until the test answers it with RouterPeerAnswer.
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    ASSERT_TRUE(a_->Join());
    ASSERT_TRUE(RouterPeerAnswer(router_)) << RouterPeerEvents(router_);
    // Waits for the roster as well as the join, so the call is fully established before the router
    // ends it.
    ASSERT_TRUE(a_->Seen("added " + a_->uri)) << RouterPeerEvents(router_);
    ASSERT_TRUE(RouterPeerEndCall(router_));
    ASSERT_TRUE(a_->Seen("remote-disconnect false")) << RouterPeerEvents(router_);
    // Call() leaves the roster events out, so the check does not depend on whether or when a
    // "removed" arrives as the call ends.
    EXPECT_EQ(a_->events.Call(), (std::vector<std::string>{"connected", "connect", "joined",
                                                           "remote-disconnect false"}));
    EXPECT_TRUE(RouterPeerMembers(router_).empty());
}

// The router calls the participant into its conference: the participant
// answers, connects and joins.
TEST_F(ParticipantThroughRouterTest, IncomingCallIsAnsweredIntoTheConference)
{
    if (!inside_)
        return;
    // No Join here: the router starts the call, and the participant answers without any step by
    // the test.
    ASSERT_TRUE(RouterPeerCall(router_, a_->uri.c_str()));
    ASSERT_TRUE(a_->Seen("connect")) << RouterPeerEvents(router_);
    ASSERT_TRUE(RouterSaw("joined " + a_->uri)) << RouterPeerEvents(router_);
    EXPECT_TRUE(a_->Seen("joined"));
    EXPECT_TRUE(RouterSaw("answered")) << RouterPeerEvents(router_);
    EXPECT_TRUE(QelAppParticipantLeave(&a_->slot));
    ASSERT_TRUE(a_->Seen("leave-completed")) << RouterPeerEvents(router_);
    // A leave from a call the router placed is logged just as one from a call the participant
    // placed.
    EXPECT_TRUE(RouterSaw("left " + a_->uri + " 3")) << RouterPeerEvents(router_);
}

// With ICE, the participant's checks reach the router's host candidates of
// all three media connections, are answered and nominate them; tshark reads
// each answer off the wire as a binding success whose mapped address is the
// checking socket.
TEST_F(ParticipantThroughRouterTest, IceChecksReachTheRoutersHostCandidates)
{
    if (!inside_)
        return;
    const std::string capture = std::string(QEL_TEST_BINARY_DIR) + "/router-ice.pcapng";
    const std::string log = std::string(QEL_TEST_BINARY_DIR) + "/router-ice-dumpcap.txt";
    // Removes the capture of an earlier run, so its packets cannot be counted in this one.
    unlink(capture.c_str());
    // With exec, dumpcap takes over the shell's process, so the pid kept here is its own and Stop
    // reaches it. The 30 second limit ends the capture even if an assertion returns from the test
    // early.
    const pid_t dumpcap = qeltest::Spawn(
        {"sh", "-c", "exec dumpcap -q -a duration:30 -i lo -f udp -w " + capture + " 2>" + log});
    // The participant is built only once dumpcap reports that it is capturing; otherwise the first
    // checks could pass unrecorded.
    ASSERT_TRUE(qeltest::WaitFor(
        [&] { return qeltest::Shell("cat " + log).find("Capturing") != std::string::npos; },
        std::chrono::milliseconds(10000)));

    // A second participant is needed because the fixture's own was built without ICE; that one
    // never joins here.
    b_ = std::make_unique<Participant>();
    ASSERT_TRUE(b_->Construct(5074, true));
    ASSERT_TRUE(b_->Join());
    ASSERT_TRUE(b_->Seen("joined")) << RouterPeerEvents(router_);
    // Three connections with two components each give six pairs, and each pair must be both
    // checked and nominated.
    for (const char* id : {"1", "2", "3"})
        for (const char* component : {" rtp", " rtcp"})
        {
            EXPECT_TRUE(RouterSaw(std::string("checked ") + id + component))
                << RouterPeerEvents(router_);
            EXPECT_TRUE(RouterSaw(std::string("nominated ") + id + component))
                << RouterPeerEvents(router_);
        }
    // Every answer is out: give the capture a moment to take the last ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Stopped before tshark reads the file, so the capture is no longer being written.
    qeltest::Stop(dumpcap);
    EXPECT_FALSE(b_->events.Has("connectivity-failed"));

    // Each success: destination address and port, then the mapped ones.
    const std::string answers =
        qeltest::Shell("tshark -r " + capture +
                       " -Y 'stun.type == 0x0101' -T fields -E separator=, -e ip.dst "
                       "-e udp.dstport -e stun.att.ipv4 -e stun.att.port");
    size_t count = 0;
    for (size_t at = 0; at < answers.size();)
    {
        // The last line may lack a newline: end is then npos, substr takes the rest, and at moves
        // to the end of the text so the loop stops.
        const size_t end = answers.find('\n', at);
        const std::string line = answers.substr(at, end - at);
        at = end == std::string::npos ? answers.size() : end + 1;
        if (line.empty())
            continue;
        const size_t comma = line.find(',', line.find(',') + 1);
        EXPECT_EQ(line.substr(0, comma), line.substr(comma + 1)) << answers;
        ++count;
    }
    // Six is one answer for each connection and component; repeated checks may add more, so the
    // count is only a lower bound. It also catches an empty capture, over which the loop would
    // pass without checking anything.
    EXPECT_GE(count, 6u) << qeltest::Shell("tshark -r " + capture);
}

} // namespace
