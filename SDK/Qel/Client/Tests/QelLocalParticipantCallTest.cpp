// The participant's call machine against the scripted session, membership
// and stack: every transition, the end reasons, the order of the conference
// leave and the session terminate, and completions that come late or twice.
#include <functional>
#include <thread>

#include "QelClientConference.h"
#include "QelClientTesting.h"
#include "QelLocalParticipantInternal.h"
#include "QelClientReceiveTestSupport.h"
#include "QelLocalParticipantTestSupport.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711DecoderPlugIn.h"

namespace
{

using namespace lptest;

// Fixture that drives one participant by hand. Tests call the session handler's entry points
// directly through H(), play the application through the public calls, and compare two logs: the
// events raised by the callbacks registered in SetUp, and the operations the scripted session was
// asked for. A terminate does not complete by itself; the test has to deliver that with
// Complete().
class CallTest : public ParticipantTest
{
  public:
    using ParticipantTest::lp;
    using ParticipantTest::session;
    using ParticipantTest::stack;

    // The base fixture goes first and Build() must succeed before a callback is registered,
    // because the registrations are made on the built participant. A callback turns its arguments
    // into one line of text, so a test can compare a whole sequence with one EXPECT_EQ. Booleans
    // print as 0 or 1, so an answered conference call reads "CallAnswered 1".
    void SetUp() override
    {
        ParticipantTest::SetUp();
        ASSERT_NE(nullptr, Build());
        QelLocalParticipantRegisterCallReceivedCallback(&lp, OnCallReceived);
        QelLocalParticipantRegisterCallAnsweredCallback(
            &lp, [](QelLocalParticipant*, bool focus, void* t)
            { Self(t)->Event("CallAnswered " + std::to_string(focus)); });
        QelLocalParticipantRegisterCallEndedCallback(
            &lp, [](QelLocalParticipant*, void*, uint32_t reason, void* t)
            { Self(t)->Event("CallEnded " + std::to_string(reason)); });
        QelLocalParticipantRegisterConferenceJoinedCallback(
            &lp, [](QelLocalParticipant*, void* t) { Self(t)->Event("ConferenceJoined"); });
        QelLocalParticipantRegisterParticipantAddedCallback(
            &lp, [](QelLocalParticipant*, QelRemoteParticipant* p, void* t)
            { Self(t)->Event(std::string("ParticipantAdded ") + QelRemoteParticipantGetName(p)); });
        QelLocalParticipantRegisterParticipantRemovedCallback(
            &lp,
            [](QelLocalParticipant*, QelRemoteParticipant* p, void* t) {
                Self(t)->Event(std::string("ParticipantRemoved ") + QelRemoteParticipantGetName(p));
            });
        QelLocalParticipantRegisterSourceAddedCallback(
            &lp, [](QelLocalParticipant*, QelRemoteParticipant*, QelRemoteSource* s, void* t)
            { Self(t)->Event("SourceAdded " + std::to_string(QelRemoteSourceGetId(s))); });
        QelLocalParticipantRegisterSourceRemovedCallback(
            &lp, [](QelLocalParticipant*, QelRemoteParticipant*, QelRemoteSource* s, void* t)
            { Self(t)->Event("SourceRemoved " + std::to_string(QelRemoteSourceGetId(s))); });
    }
    // The order matters. The kept copy of the call goes first, then the participant, and the
    // sessions' reference counts are read after both are gone, so that a count above 1 means a
    // leaked reference and not one still in use.
    void TearDown() override
    {
        DropPending();
        if (built)
        {
            // Every call ended and every reference the participant took is back.
            EXPECT_EQ(0, lp.callRefs);
            QelLocalParticipantDestruct(&lp);
            built = false;
        }
        // The remaining reference is the scripted session's own. A count of 0 would mean that the
        // participant gave back one reference too many.
        for (ScriptedSession* s : {&session, &second})
            EXPECT_EQ(1, s->References());
        // The second session is declared in this fixture and not in the base, so its capabilities
        // are released here.
        second.ReleaseCaps();
        ParticipantTest::TearDown();
    }

    // The user data is a ParticipantTest pointer, so the void pointer first goes back to exactly
    // that type. The second cast then goes down to CallTest and applies an offset if there is one,
    // which a direct cast from void would not do.
    static CallTest* Self(void* t)
    {
        return static_cast<CallTest*>(static_cast<ParticipantTest*>(t));
    }
    // The event is logged before the hook runs, so "CallReceived" stands ahead of whatever the
    // hook sets off. The hook runs inside the participant's callback, which is how the rows named
    // "authorizing" act before the participant has finished delivering the call.
    static void OnCallReceived(QelLocalParticipant*, QelCall* call, bool focus, void* t)
    {
        Self(t)->Event("CallReceived " + std::to_string(focus));
        if (Self(t)->onCallReceived)
            Self(t)->onCallReceived(call);
    }
    // Takes the lock because a test may drive the participant from two threads, as
    // SendGenericDataWhileTheRemoteTerminates does.
    void Event(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(e);
    }
    // Reads and empties the log in one step under the lock. A second call returns just what was
    // raised since the first, and tests call it without using the result to drop the events of
    // their preparation.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    QelSessionHandler* H() { return &lp.sessionHandler; }
    // Delivers an incoming call and returns the participant's verdict. In these tests 0 means that
    // the call was taken, 1 that the application rejected or ended it inside CallReceived, and 2
    // that another call was already in progress.
    int32_t Incoming(ScriptedSession& s, bool focus = false,
                     const QelVector_QelString* conferences = nullptr)
    {
        return QelLocalParticipantSessionInitiated(H(), &s.session, focus, conferences);
    }
    // Places a call for which the scripted stack hands out the given session; NULL makes the stack
    // fail to provide one. The tests see 0 for a call under way, 2 without a session, 3 when the
    // session refuses to initiate and 4 when a pending media reset fails again. The URI lives only
    // until MakeCall returns.
    int32_t Outgoing(ScriptedSession* s, const char* uriText = "ravu:peer@192.0.2.9:5071")
    {
        QelUri uri;
        EXPECT_NE(nullptr, QelUriConstructCStr(&uri, uriText, Allocator()));
        stack.nextSession = s;
        const int32_t result = QelLocalParticipantMakeCall(&lp, &uri);
        QelUriDestruct(&uri);
        return result;
    }
    // Plays the session's report that its terminate has finished. Until it arrives, a call whose
    // terminate was accepted stays in DISCONNECTING.
    void Complete(ScriptedSession& s)
    {
        QelLocalParticipantSessionTerminateCompleted(H(), &s.session);
    }
    QelLocalParticipantCallState State() { return lp.state; }
    // An incoming call the application keeps to answer later.
    void Waiting(ScriptedSession& s)
    {
        // The hook copies the call so that the test can answer it after the callback has returned.
        // An earlier copy is dropped first, or the pointer to it would be overwritten and the copy
        // leaked.
        onCallReceived = [this](QelCall* call)
        {
            DropPending();
            pending = new QelCall;
            QelCallConstructCopy(pending, call);
        };
        ASSERT_EQ(0, Incoming(s));
        // The callback has already run when Incoming returns. Clearing the hook here keeps a later
        // incoming call from replacing the pending one.
        onCallReceived = nullptr;
    }
    void DropPending()
    {
        if (pending == nullptr)
            return;
        // The copy was made by the C constructor in storage from new, so it needs both steps: the
        // destructor function for its contents, then delete for the storage. Resetting the pointer
        // makes a repeated call harmless.
        QelCallDestruct(pending);
        delete pending;
        pending = nullptr;
    }
    // An incoming call answered by the application after CallReceived.
    void Connected(ScriptedSession& s)
    {
        // Goes through the whole path of a waiting call: received, kept, answered after the
        // callback. The copy is dropped once it has served, so it does not outlive the answer.
        // Leaves "CallReceived 0" and "ParticipantAdded Peer" in the event log and "Accept" in the
        // session's operations.
        Waiting(s);
        ASSERT_TRUE(QelLocalParticipantAnswerCall(&lp, pending));
        DropPending();
        ASSERT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED, State());
    }

    // Serves as the other call: the one that arrives while the participant is busy, or the one
    // that is current when something belonging to the first session comes late.
    ScriptedSession second;
    // Owned by the fixture; NULL when no call is kept.
    QelCall* pending = nullptr;
    // Runs inside CallReceived when set. Tests clear it after use, since the lambdas hold pointers
    // to the test or references to its locals.
    std::function<void(QelCall*)> onCallReceived;
    std::mutex eventsMutex;
    std::vector<std::string> events;
};

using Ops = std::vector<std::string>;
using EventList = std::vector<std::string>;

// One row per transition: what leads there, the event, the state reached
// and what the application and the session saw on the way.
TEST_F(CallTest, StateTable)
{
    // The table checks both what happened and what did not: an empty list of events or operations
    // is an expectation too, so a stray callback or an extra Terminate fails the row.
    struct Row
    {
        const char* name;
        std::function<void(CallTest*)> before; // brings the machine to the row's state
        std::function<void(CallTest*)> event;
        QelLocalParticipantCallState next;
        EventList events; // raised by the event
        Ops ops;          // asked of the current session by the event
    };
    const auto idle = [](CallTest*) {};
    // The session was asked to initiate but has not been accepted, which keeps the machine in
    // CONNECTING.
    const auto connecting = [](CallTest* t) { ASSERT_EQ(0, t->Outgoing(&t->session)); };
    const auto waiting = [](CallTest* t) { t->Waiting(t->session); };
    const auto connected = [](CallTest* t) { t->Connected(t->session); };
    const auto endCall = [](CallTest* t) { EXPECT_TRUE(QelLocalParticipantEndCall(&t->lp)); };
    const std::vector<Row> rows = {
        {"idle MakeCall",
         idle,
         [](CallTest* t) { EXPECT_EQ(0, t->Outgoing(&t->session)); },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTING,
         {},
         {"Initiate"}},
        {"idle Initiated",
         idle,
         [](CallTest* t) { EXPECT_EQ(0, t->Incoming(t->session)); },
         QEL_LOCALPARTICIPANTCALLSTATE_WAITLOCALANSWER,
         {"CallReceived 0"},
         {}},
        {"idle Accepted",
         idle,
         [](CallTest* t) { QelLocalParticipantSessionAccepted(t->H(), &t->session.session); },
         QEL_LOCALPARTICIPANTCALLSTATE_IDLE,
         {},
         {}},
        {"idle Terminated",
         idle,
         [](CallTest* t) { QelLocalParticipantSessionTerminated(t->H(), &t->session.session, 6); },
         QEL_LOCALPARTICIPANTCALLSTATE_IDLE,
         {},
         {}},
        {"idle RemoteUpdated",
         idle,
         [](CallTest* t)
         { QelLocalParticipantSessionRemoteUpdated(t->H(), &t->session.session, true); },
         QEL_LOCALPARTICIPANTCALLSTATE_IDLE,
         {},
         {}},
        {"connecting Initiated",
         connecting,
         [](CallTest* t) { EXPECT_EQ(2, t->Incoming(t->second)); },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTING,
         {},
         {}},
        {"connected Initiated",
         connected,
         [](CallTest* t) { EXPECT_EQ(2, t->Incoming(t->second)); },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED,
         {},
         {}},
        {"authorizing AnswerCall inside CallReceived",
         idle,
         [](CallTest* t)
         {
             // An answer given inside the callback is only noted: the state becomes DELAYANSWER
             // and the session has not been asked for anything. Accept follows once the callback
             // has returned, so by the time Incoming returns 0 the call is connected.
             t->onCallReceived = [t](QelCall* call)
             {
                 EXPECT_TRUE(QelLocalParticipantAnswerCall(&t->lp, call));
                 EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_DELAYANSWER, t->State());
                 EXPECT_TRUE(t->session.Ops().empty()); // answered after the callback
             };
             EXPECT_EQ(0, t->Incoming(t->session));
         },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED,
         {"CallReceived 0", "ParticipantAdded Peer"},
         {"Accept"}},
        {"authorizing RejectPendingCall",
         idle,
         [](CallTest* t)
         {
             // Incoming returns 1 here, which tells the session side that the call was turned down
             // during its own delivery. The terminate has been asked for, but its completion is
             // still open, hence DISCONNECTING and not IDLE.
             t->onCallReceived = [t](QelCall*) { QelLocalParticipantRejectPendingCall(&t->lp); };
             EXPECT_EQ(1, t->Incoming(t->session));
         },
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {"CallReceived 0"},
         {"Terminate"}},
        {"waiting RejectPendingCall",
         waiting,
         [](CallTest* t) { QelLocalParticipantRejectPendingCall(&t->lp); },
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {},
         {"Terminate"}},
        {"waiting AnswerCall",
         waiting,
         [](CallTest* t) { EXPECT_TRUE(QelLocalParticipantAnswerCall(&t->lp, t->pending)); },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED,
         {"ParticipantAdded Peer"},
         {"Accept"}},
        {"connecting Accepted",
         connecting,
         [](CallTest* t) { QelLocalParticipantSessionAccepted(t->H(), &t->session.session); },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED,
         {"CallAnswered 0", "ParticipantAdded Peer"},
         {}},
        {"connecting EndCall",
         connecting,
         endCall,
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {},
         {"Terminate"}},
        {"connected EndCall",
         connected,
         endCall,
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {},
         {"Terminate"}},
        {"waiting EndCall",
         waiting,
         endCall,
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {},
         {"Terminate"}},
        {"authorizing EndCall",
         idle,
         [](CallTest* t)
         {
             t->onCallReceived = [t](QelCall*) { EXPECT_TRUE(QelLocalParticipantEndCall(&t->lp)); };
             EXPECT_EQ(1, t->Incoming(t->session));
         },
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {"CallReceived 0"},
         {"Terminate"}},
        {"delayed EndCall",
         idle,
         [](CallTest* t)
         {
             t->onCallReceived = [t](QelCall* call)
             {
                 // Ending the call overrides the answer noted just before. The expected operations
                 // hold Terminate alone, so the delayed Accept must be dropped when the callback
                 // returns.
                 EXPECT_TRUE(QelLocalParticipantAnswerCall(&t->lp, call));
                 EXPECT_TRUE(QelLocalParticipantEndCall(&t->lp));
             };
             EXPECT_EQ(1, t->Incoming(t->session));
         },
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {"CallReceived 0"},
         {"Terminate"}},
        {"connected Terminated",
         connected,
         [](CallTest* t) { QelLocalParticipantSessionTerminated(t->H(), &t->session.session, 6); },
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {},
         {"Terminate"}},
        {"connected Terminated of another session",
         connected,
         [](CallTest* t) { QelLocalParticipantSessionTerminated(t->H(), &t->second.session, 6); },
         QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED,
         {},
         {}},
        {"disconnecting EndCall",
         connected,
         [](CallTest* t)
         {
             // The first EndCall already asked for the terminate. The second is refused, and the
             // remote side's own terminate that crosses it changes nothing, so the session sees a
             // single Terminate.
             EXPECT_TRUE(QelLocalParticipantEndCall(&t->lp));
             EXPECT_FALSE(QelLocalParticipantEndCall(&t->lp));
             QelLocalParticipantSessionTerminated(t->H(), &t->session.session, 4);
         },
         QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING,
         {},
         {"Terminate"}},
        {"disconnecting last reference back",
         connected,
         [](CallTest* t)
         {
             // With the completion in, no reference to the call is outstanding and the reset runs
             // within Complete: the peer is removed first, then the end is reported with reason 0.
             EXPECT_TRUE(QelLocalParticipantEndCall(&t->lp));
             t->Complete(t->session);
         },
         QEL_LOCALPARTICIPANTCALLSTATE_IDLE,
         {"ParticipantRemoved Peer", "CallEnded 0"},
         {"Terminate"}},
    };
    // The rows share one participant and one session, so a row must begin at idle with empty logs
    // and must hand the same on to the next.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.before(this);
        onCallReceived = nullptr;
        // Drops what the preparation raised. For a connected row that would be "CallReceived 0"
        // and "ParticipantAdded Peer", and the session's Accept on the next line.
        Events();
        session.ops.clear();
        row.event(this);
        onCallReceived = nullptr;
        EXPECT_EQ(row.next, State());
        EXPECT_EQ(row.events, Events());
        EXPECT_EQ(row.ops, session.Ops());
        // Back to idle for the next row.
        QelLocalParticipantEndCall(&lp);
        // EndCall's result is ignored because rows stop in different states. After a row that ends
        // in CONNECTED, EndCall starts the terminate and this completes it; after one that ends in
        // DISCONNECTING, the terminate was already asked for and the completion alone brings the
        // machine back. At idle a completion changes nothing.
        Complete(session);
        QelLocalParticipantEndCall(&lp);
        Complete(session);
        ASSERT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
        // A reference left over here would keep the next row's call from ending, so the test stops
        // instead of reporting follow-up failures.
        ASSERT_EQ(0, lp.callRefs);
        DropPending();
        Events();
        session.ops.clear();
    }
}

TEST_F(CallTest, AnsweringAStaleCallIsRefused)
{
    QelCall stale;
    // Copies the first call while it is current. The session behind the copy stays the first one,
    // which is what makes the copy stale once the second call arrives.
    onCallReceived = [&](QelCall* call) { QelCallConstructCopy(&stale, call); };
    ASSERT_EQ(0, Incoming(session));
    QelLocalParticipantRejectPendingCall(&lp);
    Complete(session);
    onCallReceived = nullptr;
    ASSERT_EQ(0, Incoming(second));
    // The state alone would allow an answer, since the second call is waiting. The refusal must
    // come from the call not being the current one, and the second session must not be accepted on
    // its behalf.
    EXPECT_FALSE(QelLocalParticipantAnswerCall(&lp, &stale));
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_WAITLOCALANSWER, State());
    EXPECT_TRUE(second.Ops().empty());
    QelCallDestruct(&stale);
    QelLocalParticipantRejectPendingCall(&lp);
    Complete(second);
    // A reject reports nothing.
    EXPECT_EQ(EventList({"CallReceived 0", "CallReceived 0"}), Events());
}

// The end reasons of the remote side's terminate.
TEST_F(CallTest, TerminateReasons)
{
    // Pairs of the reason the session gives and the reason the application is told. Several
    // reasons share a result: 3 and 5 both give 4, 1 and 7 both give 2, and 2, 8 and 9 give 9.
    const std::vector<std::pair<QelSessionTerminateReason, uint32_t>> table = {
        {0, 1}, {1, 2}, {2, 9}, {3, 4}, {4, 3}, {5, 4}, {6, 5}, {7, 2}, {8, 9}, {9, 9},
    };
    for (auto [reason, expected] : table)
    {
        SCOPED_TRACE(reason);
        ASSERT_EQ(0, Outgoing(&session));
        // The reason arrives here but is reported only after the completion, so the participant
        // has to keep it in between. With reason 6 the log then reads "CallEnded 5". No
        // participant events appear because the call was never answered.
        QelLocalParticipantSessionTerminated(H(), &session.session, reason);
        Complete(session);
        EXPECT_EQ(EventList({"CallEnded " + std::to_string(expected)}), Events());
        EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    }
}

// Failures while placing a call end it at once and report nothing.
TEST_F(CallTest, FailedMakeCall)
{
    // Without a session there is nothing to terminate, so the machine is back at idle as soon as
    // MakeCall returns.
    EXPECT_EQ(2, Outgoing(nullptr));
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    session.initiateResult = false;
    // Here a session exists and was refused only at initiate, so it still has to be terminated and
    // the state waits for its completion. Neither failure raises CallEnded, since the caller
    // already has the result code.
    EXPECT_EQ(3, Outgoing(&session));
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING, State());
    Complete(session);
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CallTest, FailedMediaDisconnectIsRepairedByTheNextCall)
{
    Connected(session);
    Events();
    // Makes the next reset of the media session fail, which is the one done when this call ends.
    // The call still ends normally, and the flag checked below remembers the unfinished reset.
    QelClientMediaSessionFailResetsForTesting(1);
    QelLocalParticipantEndCall(&lp);
    Complete(session);
    ASSERT_EQ(1, lp.mediaSessionNeedsReset);
    // The repair itself fails: 4, and the call ends unreported.
    QelClientMediaSessionFailResetsForTesting(1);
    EXPECT_EQ(4, Outgoing(&session));
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    // A failed repair keeps the flag, so the following call tries again. That one has no failure
    // arranged, clears the flag and goes through.
    EXPECT_EQ(1, lp.mediaSessionNeedsReset);
    EXPECT_EQ(0, Outgoing(&session));
    EXPECT_EQ(0, lp.mediaSessionNeedsReset);
    QelLocalParticipantEndCall(&lp);
    Complete(session);
    // Three calls were tried but two ends are logged: the connected call, which also loses its
    // peer, and the last outgoing one. The attempt that returned 4 leaves no trace.
    EXPECT_EQ(EventList({"ParticipantRemoved Peer", "CallEnded 0", "CallEnded 0"}), Events());
}

// A completion counts only for the terminate the participant waits for.
TEST_F(CallTest, LateOrRepeatedTerminateCompletedIsIgnored)
{
    Connected(session);
    QelLocalParticipantEndCall(&lp);
    Complete(session);
    Complete(session); // repeated
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    EXPECT_EQ(0, lp.callRefs);

    // The earlier call's session completes during a new call, and the new
    // one's completes before any terminate: both change nothing.
    Connected(second);
    Events();
    // Neither completion may count: this session is no longer the current one, and the second
    // session has no terminate outstanding. Counting either would end the live call or upset its
    // reference count, which is why both the state and callRefs are checked.
    Complete(session);
    Complete(second);
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED, State());
    EXPECT_EQ(0, lp.callRefs);
    EXPECT_TRUE(Events().empty());

    // A terminate that fails is not waited for: the call resets at once and
    // a completion after it is ignored.
    second.terminateResult = false;
    QelLocalParticipantEndCall(&lp);
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    // The call ended inside EndCall because no completion is due after a failed terminate. The
    // event list below holds a single CallEnded, so this late completion did not report the end
    // again.
    Complete(second);
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    EXPECT_EQ(0, lp.callRefs);
    EXPECT_EQ(EventList({"ParticipantRemoved Peer", "CallEnded 0"}), Events());
}

// ---------------------------------------------------------------- conferences

class ConferenceCallTest : public CallTest
{
  protected:
    // The focus capability turns an accepted outgoing call into a conference call, and the
    // membership is what the stack hands out for the join. Both must be in place before the call
    // is made.
    void SetUp() override
    {
        CallTest::SetUp();
        stack.membership = &membership;
        session.Caps()->focus = true;
    }
    // The base goes first because it destroys the participant. Checked earlier, the count could
    // still include a reference the participant holds; afterwards only the membership's own may
    // remain.
    void TearDown() override
    {
        CallTest::TearDown();
        EXPECT_EQ(1, membership.object.referenceCount);
    }
    // An outgoing call to a conference focus, joined with the result.
    void Join(int32_t result)
    {
        // The user part of the URI, "room7", becomes the name of the conference, as the check on
        // the stack below confirms.
        ASSERT_EQ(0, Outgoing(&session, "ravu:room7@192.0.2.9:5071"));
        // The remote capabilities are announced before the accept, so the participant knows that
        // the other side is a focus by the time it decides between a plain call and a conference.
        QelLocalParticipantSessionRemoteUpdated(H(), &session.session, false);
        QelLocalParticipantSessionAccepted(H(), &session.session);
        ASSERT_NE(nullptr, lp.conference);
        EXPECT_EQ("room7", stack.conferenceName);
        // The scripted membership does not answer by itself, so the join's result is delivered
        // here through the handler the stack was given. 0 means joined; other values end the call.
        QelClientConferenceJoinCompleted(stack.memberHandler, &membership.membership, result);
    }
    ScriptedMembership membership;
};

TEST_F(ConferenceCallTest, JoinResults)
{
    // Pairs of join result and reported end reason. Result 4, for example, gives "CallEnded 6",
    // while 2, 6 and 7 fall together on 9.
    const std::vector<std::pair<int32_t, uint32_t>> table = {
        {1, 2}, {2, 9}, {3, 4}, {4, 6}, {5, 7}, {6, 9}, {7, 9},
    };
    for (auto [result, expected] : table)
    {
        SCOPED_TRACE(result);
        Join(result);
        EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING, State());
        // After a failed join the session is terminated straight away, with no leave completion to
        // wait for. The event list further down has no CallAnswered either: for a conference that
        // event waits until the join has succeeded.
        EXPECT_EQ(Ops({"Initiate", "Terminate"}), session.Ops());
        session.ops.clear();
        Complete(session);
        EXPECT_EQ(EventList({"CallEnded " + std::to_string(expected)}), Events());
        EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    }
}

// The session goes only after the leave completed, and the call ends only
// when both completions and every reference are back.
TEST_F(ConferenceCallTest, LeaveBeforeSessionTerminate)
{
    Join(0);
    EXPECT_EQ(EventList({"CallAnswered 1", "ConferenceJoined"}), Events());
    // Room for four characters and the terminator, so "room7" comes back as "room", and the call
    // still returns true.
    char id[5];
    EXPECT_TRUE(QelLocalParticipantGetConferenceId(&lp, id, sizeof id));
    EXPECT_STREQ("room", id); // truncated and terminated
    session.ops.clear();
    // Takes a reference to the call, as a user on another thread would hold while working with it.
    // It lets the test show that the end of the call waits for this reference even after both
    // completions.
    ASSERT_TRUE(QelLocalParticipantCheckOutCall_(&lp, true));
    EXPECT_TRUE(QelLocalParticipantEndCall(&lp));
    EXPECT_EQ(Ops({"Join", "Leave"}), membership.Calls());
    // EndCall has asked the membership to leave and has not touched the session. The terminate
    // comes from the leave's completion on the next line.
    EXPECT_TRUE(session.Ops().empty());
    QelClientConferenceLeaveCompleted(stack.memberHandler, &membership.membership, true);
    EXPECT_EQ(Ops({"Terminate"}), session.Ops());
    Complete(session);
    // Leave and terminate are both complete, yet the checked-out reference keeps the call in
    // DISCONNECTING and the end unreported.
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING, State());
    EXPECT_TRUE(Events().empty());
    // Giving back the last reference finishes the call from within this function, so CallEnded is
    // raised here and not in a completion.
    QelLocalParticipantCheckInCall_(&lp);
    EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    EXPECT_EQ(EventList({"CallEnded 0"}), Events());
}

TEST_F(ConferenceCallTest, ConferenceTerminatedReasons)
{
    for (auto [reason, expected] :
         std::vector<std::pair<int32_t, uint32_t>>{{2, 5}, {0, 2}, {1, 9}})
    {
        SCOPED_TRACE(reason);
        Join(0);
        // Drops "CallAnswered 1" and "ConferenceJoined" so that the check below sees only the end.
        Events();
        // The conference ends from the remote side, so no leave completion has to be delivered:
        // the session's completion alone brings the call to its end. Reason 2 is reported as 5, 0
        // as 2 and 1 as 9.
        QelClientConferenceTerminated(stack.memberHandler, &membership.membership, reason);
        Complete(session);
        EXPECT_EQ(EventList({"CallEnded " + std::to_string(expected)}), Events());
        EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
    }
}

// ---------------------------------------------------------------- answering failures

TEST_F(CallTest, AcceptFailureEndsTheCallWithOtherError)
{
    session.acceptResult = false;
    ASSERT_EQ(0, Incoming(session));
    QelCall call;
    QelVector_QelString none;
    QelVector_QelStringConstructDefault(&none, Allocator());
    QelUri uri;
    QelUriConstructCStr(&uri, "ravu:peer@192.0.2.9:5071", Allocator());
    // Built by hand instead of copied from the callback. It names the waiting session, and that is
    // enough for the participant to take it as the current call: the answer gets as far as the
    // failing accept, as the reported end shows.
    QelCallConstruct(&call, &uri, "Peer", &none, &session.session, Allocator());
    // False here does not leave the call waiting, unlike the refusal of a stale call. The failed
    // accept ends it, and reason 9 is reported once the terminate completes.
    EXPECT_FALSE(QelLocalParticipantAnswerCall(&lp, &call));
    Complete(session);
    QelCallDestruct(&call);
    QelUriDestruct(&uri);
    QelVector_QelStringDestruct(&none);
    EXPECT_EQ(EventList({"CallReceived 0", "CallEnded 9"}), Events());
}

// ---------------------------------------------------------------- generic data and new sources

bool Receive(const char* id, const void* data, uint32_t, void* userData, void*)
{
    // Reads the data as a C string and ignores the length, which works because the tests send
    // string literals with their terminator. The user data is the list given at registration, so
    // the list that fills up shows which registration was served.
    static_cast<std::vector<std::string>*>(userData)->push_back(std::string(id) + " " +
                                                                static_cast<const char*>(data));
    return true;
}

TEST_F(CallTest, GenericDataNeedsTheIdAnnounced)
{
    std::vector<std::string> first, received;
    EXPECT_TRUE(QelLocalParticipantRegisterGenericDataCallback(&lp, "Camera", Receive, &first));
    EXPECT_TRUE(QelLocalParticipantRegisterGenericDataCallback(&lp, "Camera", Receive, &received));
    QelVector_QelString ids;
    QelVector_QelStringConstructDefault(&ids, Allocator());
    QelLocalParticipantGetRegisteredGenericData(&lp, &ids);
    // Registering the same id again replaces the earlier callback instead of adding a second
    // entry, so the id is listed once.
    EXPECT_EQ(1u, QelVector_QelStringSize(&ids));
    QelVector_QelStringDestruct(&ids);

    // The send results checked in this test are 0 for sent, 1 when the peer has not announced the
    // id, 2 when no call is connected and 3 when the session fails to send.
    EXPECT_EQ(2, QelLocalParticipantSendGenericData(&lp, "Camera", "on", 2));
    Connected(session);
    EXPECT_EQ(std::vector<std::string>{"Camera"}, session.extensions); // announced once
    EXPECT_EQ(1, QelLocalParticipantSendGenericData(&lp, "Camera", "on", 2));
    EXPECT_EQ(Ops({"Accept"}), session.Ops()); // the session was not asked

    QelString camera;
    QelStringConstructCStr(&camera, "Camera", Allocator());
    QelVector_QelStringPushBack(&session.Caps()->extensions, &camera);
    // The id was added to the peer's extension list above, and this marks the list as present. The
    // participant is then notified through RemoteUpdated, after which the same send succeeds.
    session.Caps()->extensionsPresent = true;
    QelStringDestruct(&camera);
    QelLocalParticipantSessionRemoteUpdated(H(), &session.session, false);
    EXPECT_EQ(0, QelLocalParticipantSendGenericData(&lp, "Camera", "on", 2));
    session.sendResult = false;
    EXPECT_EQ(3, QelLocalParticipantSendGenericData(&lp, "Camera", "off", 3));
    // The sends that returned 2 and 1 are missing, since they were stopped before the session. The
    // one that returned 3 is listed, because there the session was asked and failed.
    EXPECT_EQ(Ops({"Accept", "Send Camera on", "Send Camera off"}), session.Ops());

    // Received: the replacing registration serves the id; unknown ids are
    // refused.
    EXPECT_TRUE(QelLocalParticipantSessionProcessMessage(H(), &session.session, "Camera", "up", 2));
    EXPECT_FALSE(QelLocalParticipantSessionProcessMessage(H(), &session.session, "Other", "x", 1));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(std::vector<std::string>{"Camera up"}, received);
    QelLocalParticipantEndCall(&lp);
    Complete(session);
}

// The remote side ends the call on the signalling thread while the
// application sends: the session may be released at any moment and must
// never be used after that.
TEST_F(CallTest, SendGenericDataWhileTheRemoteTerminates)
{
    // The outcome depends on how the two threads interleave, so many rounds are run to hit
    // different moments of the terminate. A round uses a fresh session because the previous one
    // has been released.
    for (int round = 0; round < 1000; ++round)
    {
        ScriptedSession* s = ScriptedSession::New();
        QelString camera;
        QelStringConstructCStr(&camera, "Camera", Allocator());
        QelVector_QelStringPushBack(&s->Caps()->extensions, &camera);
        s->Caps()->extensionsPresent = true;
        QelStringDestruct(&camera);
        Connected(*s);
        // Without the test's own reference, the participant's last release frees the session. A
        // send that still used it afterwards would touch freed memory, which a test holding a
        // reference would hide.
        QelSessionRemoveReference(&s->session); // the participant holds the last one
        // Holds the sender back until the main thread is ready, so that sending and terminating
        // overlap instead of running one after the other.
        std::atomic<bool> go{false};
        std::thread sender(
            [&]
            {
                while (!go.load())
                {
                }
                // Sends until the participant answers 2, meaning that the call is no longer
                // connected. The id was announced and the session accepts sends, so the other
                // results would be errors. The loop relies on the terminate below to come to an
                // end.
                for (int32_t r = 0; r != 2;)
                {
                    r = QelLocalParticipantSendGenericData(&lp, "Camera", "ping", 4);
                    ASSERT_TRUE(r == 0 || r == 2) << r;
                }
            });
        go.store(true);
        QelLocalParticipantSessionTerminated(H(), &s->session, 6);
        QelLocalParticipantSessionTerminateCompleted(H(), &s->session); // releases the session
        // The sender uses locals of this round by reference, so it must have finished before they
        // go out of scope. The session pointer must not be used from here on either.
        sender.join();
        ASSERT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, State());
        Events();
    }
}

// Media from an RTP source the peer never announced.
TEST_F(CallTest, UnknownPeerSsrcBecomesOneSource)
{
    // Without a call there is no peer to attach the source to, so the source is refused and no
    // event is raised.
    EXPECT_FALSE(QelLocalParticipantOnNewSourceReceived_(&lp.mediaSession, 0x1234,
                                                         QEL_SOURCETYPE_AUDIO, 0, &lp));
    Connected(session);
    Events();
    EXPECT_TRUE(QelLocalParticipantOnNewSourceReceived_(&lp.mediaSession, 0x1234,
                                                        QEL_SOURCETYPE_AUDIO, 0, &lp));
    // 4660 is 0x1234 in decimal: the source takes the identifier of the stream as its id.
    EXPECT_EQ(EventList({"SourceAdded 4660"}), Events());
    QelVector_QelRemoteSource sources;
    QelVector_QelRemoteSourceConstructDefault(&sources, Allocator());
    QelRemoteParticipantGetSources(lp.peer, &sources);
    ASSERT_EQ(1u, QelVector_QelRemoteSourceSize(&sources));
    EXPECT_EQ(QEL_SOURCETYPE_AUDIO, QelRemoteSourceGetType(sources.begin));
    QelVector_QelRemoteSourceDestruct(&sources);
    QelLocalParticipantEndCall(&lp);
    Complete(session);
    // The end of the call takes things down from the inside out: the source, then the peer that
    // owned it, then the call itself.
    EXPECT_EQ(EventList({"SourceRemoved 4660", "ParticipantRemoved Peer", "CallEnded 0"}),
              Events());
}

// ---------------------------------------------------------------- hiding a conference source

// A conference participant's microphone with a PCMU decoder behind it, on
// a participant whose audio connection is bound on loopback.
class ConferenceHideTest : public lptest::NetworkParticipantTest
{
  public:
    // An ASSERT in the base returns only from the base's SetUp, so a fatal failure has to be
    // looked for here. On the early return the conference is not built and constructed stays
    // false, which TearDown relies on.
    void SetUp() override
    {
        lptest::NetworkParticipantTest::SetUp();
        if (!inside || HasFatalFailure())
            return;
        Register();
        QelConnection c;
        Offer(&c, QEL_PROFILE_AVPF, false);
        ASSERT_EQ(0, QelLocalParticipantAddMediaConnection(&lp, &c));
        QelConnectionDestruct(&c);
        ASSERT_TRUE(QelLocalParticipantRegisterDecoderPlugIn(
            &lp, "PCMU", QelG711DecoderPlugInGetPlugIn(), nullptr));
        Connect();
        stack.membership = &membership;
        ASSERT_NE(nullptr, QelClientConferenceConstruct(&conference, "room", this, &lp,
                                                        lptest::Allocator()));
        // Set after the ASSERT above has passed, so that TearDown does not destruct a conference
        // that was not constructed.
        constructed = true;
    }
    // The conference was constructed with a pointer to the participant, so it is destroyed before
    // the base tears the participant down.
    void TearDown() override
    {
        if (constructed)
            QelClientConferenceDestruct(&conference);
        lptest::NetworkParticipantTest::TearDown();
    }
    lptest::ScriptedMembership membership;
    QelClientConference conference;
    bool constructed = false;
};

// The decoder goes first, then the membership is asked to stop the stream.
TEST_F(ConferenceHideTest, DecoderClearedBeforeTheMembershipIsAsked)
{
    if (!inside)
        return;
    // Writes the decoder's end into the membership's own log. With both kinds of entry in one
    // list, their positions show which came first.
    QelLocalParticipantRegisterDecoderDestroyedCallback(
        &lp,
        [](QelLocalParticipant*, QelRemoteSource*, QelDecoder*, void* t)
        {
            static_cast<ConferenceHideTest*>(static_cast<lptest::ParticipantTest*>(t))
                ->membership.Record("DecoderDestroyed");
        });
    ASSERT_TRUE(QelClientConferenceJoin(&conference));
    // Delivers the successful join by hand. The roster follows after it and is sent through the
    // same handler.
    QelClientConferenceJoinCompleted(&conference.memberHandler, &membership.membership, 0);
    QelVector_QelPerson persons;
    QelVector_QelPersonConstructDefault(&persons, lptest::Allocator());
    QelUri uri;
    QelUriConstructCStr(&uri, "ravu:carol@192.0.2.7:5071", lptest::Allocator());
    QelPerson carol;
    QelPersonConstruct(&carol, &uri, "carol", lptest::Allocator());
    QelSource microphone;
    QelSourceConstruct(&microphone, QEL_SOURCETYPE_AUDIO, 77, lptest::Allocator());
    // The person is put together completely before it goes into the list: one audio source with id
    // 77, the same id as the stream fetched and the packet sent below.
    QelPersonAddSource(&carol, &microphone);
    QelSourceDestruct(&microphone);
    QelVector_QelPersonPushBack(&persons, &carol);
    QelPersonDestruct(&carol);
    QelUriDestruct(&uri);
    QelClientConferenceSetRoster(&conference.memberHandler, &membership.membership, &persons);
    QelVector_QelPersonDestruct(&persons);

    // One packet makes the receiver create its decoder.
    QelClientReceiver* receiver = QelClientMediaSessionGetRecvStream(&lp.mediaSession, 77);
    ASSERT_NE(nullptr, receiver);
    // PCMU has one byte a sample, so 160 bytes are 20 ms at 8000 samples a second, and 0xFF is its
    // code for silence.
    rxtest::Packet packet(77, 0, 1, 160, std::vector<uint8_t>(160, 0xFF));
    rxtest::Payload payload(packet);
    QelClientReceiverReceivePacket(receiver, &packet.header, &payload.payload);
    // Gives back the reference that came with fetching the stream.
    QelClientReceiverRemoveReference(receiver);
    QelMedia media;
    QelMediaConstruct(&media, 0, "", lptest::Allocator());
    // Media is fetched before the source is hidden, to confirm that the source is delivering.
    // Without a decoder behind it, hiding would have nothing to destroy and the order could not be
    // checked.
    EXPECT_TRUE(QelClientMediaSessionGetMedia(&lp.mediaSession, 77, &media));
    QelMediaDestruct(&media);

    QelVector_QelRemoteParticipant participants;
    QelVector_QelRemoteParticipantConstructDefault(&participants, lptest::Allocator());
    ASSERT_TRUE(QelClientConferenceGetRemoteParticipants(&conference, &participants));
    ASSERT_EQ(1u, QelVector_QelRemoteParticipantSize(&participants));
    QelVector_QelRemoteSource sources;
    QelVector_QelRemoteSourceConstructDefault(&sources, lptest::Allocator());
    QelRemoteParticipantGetSources(participants.begin, &sources);
    ASSERT_EQ(1u, QelVector_QelRemoteSourceSize(&sources));
    EXPECT_TRUE(QelRemoteSourceHide(sources.begin));
    QelVector_QelRemoteSourceDestruct(&sources);
    QelVector_QelRemoteParticipantDestruct(&participants);
    const std::vector<std::string> calls = membership.Calls();
    // The comparison below steps back two entries from the end, which needs at least two. Only
    // those are compared, because the log also holds earlier calls such as the join.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>({"DecoderDestroyed", "HideRemoteSource 77"}),
              std::vector<std::string>(calls.end() - 2, calls.end()));
}

} // namespace
