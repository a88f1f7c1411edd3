// The client conference driven through its membership-handler table by a
// scripted membership: joining, the roster keyed by URI, the user-selected
// list under the self-view policies and list sizes, the order in which
// updates reach the callbacks, also when the signalling thread produces them
// while the application is inside a callback, and silence after
// termination.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelClientConference.h"
#include "QelClientReceiver.h"
#include "QelLocalParticipantTestSupport.h"

namespace
{

using lptest::Allocator;

const char* const kSelf = "ravu:lp@192.0.2.2:5071"; // the participant's own listener

// Fixture that puts one conference on top of the base fixture's participant and turns its
// callbacks into short text events. Tests act as the membership by calling the handler table
// directly, then compare what Take returns with the exact sequence they expect.
class ClientConferenceTest : public lptest::ParticipantTest
{
  public:
    void SetUp() override
    {
        lptest::ParticipantTest::SetUp();
        ASSERT_NE(nullptr, Build());
        Connect();
        stack.membership = &membership;
        ASSERT_NE(nullptr,
                  QelClientConferenceConstruct(&conference, "room", this, &lp, Allocator()));
        // TearDown runs even when an assertion above ended SetUp early. The flag keeps it from
        // destructing a conference that was never constructed, so it is set right after the
        // construction succeeds.
        constructed = true;
        RegisterRecorders();
    }
    void TearDown() override
    {
        // The conference was constructed on lp, which belongs to the base fixture, so it has to go
        // before the base class tears the participant down.
        if (constructed)
            QelClientConferenceDestruct(&conference);
        lptest::ParticipantTest::TearDown();
    }

    static ClientConferenceTest* Self(void* userData)
    {
        return static_cast<ClientConferenceTest*>(userData);
    }
    // Events may come from the signalling thread as well as the test's own, hence the lock. The
    // two vectors grow together: threads[i] is the thread that delivered events[i].
    void Record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Take()
    {
        // Empties both vectors under one lock, so they stay in step and the next check sees just
        // what happened after this call. A test that needs the thread ids has to copy them before
        // calling Take.
        std::lock_guard<std::mutex> lock(eventsMutex);
        std::vector<std::string> out;
        out.swap(events);
        threads.clear();
        return out;
    }
    static std::string Name(const QelRemoteParticipant* p)
    {
        return QelRemoteParticipantGetName(p);
    }
    // Registers on the conference object as it is now, so a test that constructs a new one has to
    // call this again. The event text is "+", "-" or "~" for added, removed or updated, then the
    // participant's name, with "/id" when the event concerns a source. The fixture comes back as
    // the user data given at construction.
    void RegisterRecorders()
    {
        QelClientConference* c = &conference;
        QelClientConferenceRegisterJoinCompletedCallback(
            c, [](QelClientConference*, int32_t v, void* u)
            { Self(u)->Record("join " + std::to_string(v)); });
        QelClientConferenceRegisterLeaveCompletedCallback(
            c, [](QelClientConference*, bool v, void* u)
            { Self(u)->Record("left " + std::to_string(v)); });
        QelClientConferenceRegisterTerminatedCallback(
            c, [](QelClientConference*, int32_t v, void* u)
            { Self(u)->Record("terminated " + std::to_string(v)); });
        QelClientConferenceRegisterParticipantAddedCallback(
            c, [](QelClientConference*, QelParticipantChange* ch, void* u)
            { Self(u)->Record("+" + Name(&ch->participant)); });
        QelClientConferenceRegisterParticipantRemovedCallback(
            c, [](QelClientConference*, QelParticipantChange* ch, void* u)
            { Self(u)->Record("-" + Name(&ch->participant)); });
        QelClientConferenceRegisterParticipantUpdatedCallback(
            c, [](QelClientConference*, QelParticipantChange* ch, void* u)
            { Self(u)->Record("~" + Name(&ch->participant)); });
        QelClientConferenceRegisterSourceAddedCallback(
            c,
            [](QelClientConference*, QelParticipantChange* ch, QelRemoteSource* s, void* u) {
                Self(u)->Record("+" + Name(&ch->participant) + "/" +
                                std::to_string(QelRemoteSourceGetId(s)));
            });
        QelClientConferenceRegisterSourceRemovedCallback(
            c,
            [](QelClientConference*, QelParticipantChange* ch, QelRemoteSource* s, void* u) {
                Self(u)->Record("-" + Name(&ch->participant) + "/" +
                                std::to_string(QelRemoteSourceGetId(s)));
            });
        QelClientConferenceRegisterSourceUpdatedCallback(
            c,
            [](QelClientConference*, QelParticipantChange* ch, QelRemoteSource* s, void* u) {
                Self(u)->Record("~" + Name(&ch->participant) + "/" +
                                std::to_string(QelRemoteSourceGetId(s)));
            });
        QelClientConferenceRegisterSelectionChangeCallback(
            c,
            [](QelClientConference*, const QelRemoteParticipant* participants, const int32_t* from,
               const int32_t* to, uint32_t count, uint64_t selected, void* u)
            {
                std::string text = "select";
                // Writes one "name:from>to" per changed participant, followed by the selected
                // count in brackets. Index 24 means not in the list: "ann:24>0" is ann entering at
                // the first place and "cid:2>24" is cid leaving the third.
                for (uint32_t i = 0; i < count; ++i)
                    text += " " + Name(participants + i) + ":" + std::to_string(from[i]) + ">" +
                            std::to_string(to[i]);
                Self(u)->Record(text + " (" + std::to_string(selected) + ")");
                // Once: taken out before it runs.
                std::function<void()> once = std::move(Self(u)->onSelection);
                // A moved-from std::function is left in an unspecified state, so it is cleared
                // explicitly. Otherwise the next selection event could run the action a second
                // time.
                Self(u)->onSelection = nullptr;
                if (once)
                    once();
            });
    }

    // Persons "name@host" with source ids; the name is the display name.
    static QelVector_QelPerson
    Persons(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& people)
    {
        // There is no destructor to rely on: the vector is handed to the caller, who has to
        // destruct it, as SetRoster and Add do once the handler call has returned.
        QelVector_QelPerson v;
        QelVector_QelPersonConstructDefault(&v, Allocator());
        for (const auto& [who, ids] : people)
        {
            const std::string name = who.substr(0, who.find('@'));
            QelUri uri;
            // "self" is replaced by the participant's own listener URI, which is how the
            // conference can recognise the local endpoint in a roster or selection. Uris makes the
            // same replacement, so both kinds of list name the same participant.
            QelUriConstructCStr(&uri, who == "self" ? kSelf : ("ravu:" + who).c_str(), Allocator());
            QelPerson person;
            QelPersonConstruct(&person, &uri, name.c_str(), Allocator());
            for (uint32_t id : ids)
            {
                QelSource s;
                QelSourceConstruct(&s, QEL_SOURCETYPE_VIDEO, id, Allocator());
                QelPersonAddSource(&person, &s);
                QelSourceDestruct(&s);
            }
            QelVector_QelPersonPushBack(&v, &person);
            QelPersonDestruct(&person);
            QelUriDestruct(&uri);
        }
        return v;
    }
    static QelVector_QelUri Uris(const std::vector<std::string>& who)
    {
        QelVector_QelUri v;
        QelVector_QelUriConstructDefault(&v, Allocator());
        for (const std::string& w : who)
        {
            QelUri uri;
            QelUriConstructCStr(&uri, w == "self" ? kSelf : ("ravu:" + w).c_str(), Allocator());
            QelVector_QelUriPushBack(&v, &uri);
            QelUriDestruct(&uri);
        }
        return v;
    }
    QelMembershipHandler* Handler() { return &conference.memberHandler; }
    QelMembership* Membership() { return &membership.membership; }
    // Sends a complete roster: a participant who is missing from it is removed, and one already
    // known is updated. Add and Remove send changes to the present roster instead.
    void SetRoster(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& people)
    {
        QelVector_QelPerson persons = Persons(people);
        Handler()->table->SetRoster(Handler(), Membership(), &persons);
        QelVector_QelPersonDestruct(&persons);
    }
    void Add(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& people)
    {
        QelVector_QelPerson persons = Persons(people);
        // ModifyRoster takes separate lists, and those that do not apply are passed as null:
        // persons to add go first, URIs to remove go last.
        Handler()->table->ModifyRoster(Handler(), Membership(), &persons, nullptr, nullptr);
        QelVector_QelPersonDestruct(&persons);
    }
    void Remove(const std::vector<std::string>& who)
    {
        QelVector_QelUri uris = Uris(who);
        Handler()->table->ModifyRoster(Handler(), Membership(), nullptr, nullptr, &uris);
        QelVector_QelUriDestruct(&uris);
    }
    // The order of the names matters. Participants are placed in the user-selected list in this
    // order until the list size is reached, after the self-view policy has had its say about the
    // local endpoint.
    void Select(const std::vector<std::string>& who)
    {
        QelVector_QelUri uris = Uris(who);
        Handler()->table->SelectedParticipantsChanged(Handler(), Membership(), uris.begin,
                                                      QelVector_QelUriSize(&uris));
        QelVector_QelUriDestruct(&uris);
    }
    void Joined()
    {
        ASSERT_TRUE(QelClientConferenceJoin(&conference));
        // The scripted membership does not complete the join by itself, so the test reports it,
        // with 0 for success. The "join 0" event is then discarded so that tests start with an
        // empty record.
        Handler()->table->JoinCompleted(Handler(), Membership(), 0);
        ASSERT_EQ(QEL_CLIENT_CONFERENCE_JOINED, conference.state);
        Take();
    }

    lptest::ScriptedMembership membership;
    QelClientConference conference;
    bool constructed = false;
    std::mutex eventsMutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    // Runs inside the selection callback, on the delivering thread, and so lets a test act in the
    // middle of a delivery. It is used up by the first selection event.
    std::function<void()> onSelection;
};

struct Step
{
    const char* what;
    std::function<void(ClientConferenceTest*)> action;
    std::vector<std::string> events;
};

// The steps share one conference, so each starts from the state the previous one left. Taking the
// events after every step compares the full sequence, so an extra event fails the step that caused
// it and does not spill into the next.
void RunSteps(ClientConferenceTest* t, const std::vector<Step>& steps)
{
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        s.action(t);
        EXPECT_EQ(s.events, t->Take());
    }
}

// Checks the order within a roster change as well as its content. A new participant is reported
// before its sources, while a leaving participant is reported after its sources, so a source event
// never names a participant the application has not yet been told of or has already lost.
TEST_F(ClientConferenceTest, JoinAndRoster)
{
    RunSteps(
        this,
        {
            {"roster before joining is ignored",
             [](auto* t) {
                 t->SetRoster({{"ann@a.org", {1}}});
             },
             {}},
            {"join", [](auto* t) { EXPECT_TRUE(QelClientConferenceJoin(&t->conference)); }, {}},
            {"join completes",
             [](auto* t) { t->Handler()->table->JoinCompleted(t->Handler(), t->Membership(), 0); },
             {"join 0"}},
            {"first roster",
             [](auto* t) {
                 t->SetRoster({{"ann@a.org", {1, 2}}, {"bob@b.org", {3}}});
             },
             {"+ann", "+ann/1", "+ann/2", "+bob", "+bob/3"}},
            {"the same persons again: updates with no source changes",
             [](auto* t) {
                 t->SetRoster({{"ann@a.org", {1, 2}}, {"bob@b.org", {3}}});
             },
             {"~ann/1", "~ann/2", "~ann", "~bob/3", "~bob"}},
            {"bob gone, ann's sources {1, 2} to {1, 4}",
             [](auto* t) {
                 // For ann, source 4 is new, 2 is gone and 1 stays, reported in that order and
                 // followed by ann herself. Bob is missing from the roster, so he is removed
                 // afterwards, source first.
                 t->SetRoster({{"ann@a.org", {1, 4}}});
             },
             {"+ann/4", "-ann/2", "~ann/1", "~ann", "-bob/3", "-bob"}},
            {"the host in another case is the same participant",
             [](auto* t) {
                 // Adding a participant who is already known changes nothing: source 9 is not
                 // taken over, and ann's sources are still 1 and 4 in the next step.
                 t->Add({{"ann@A.ORG", {9}}, {"cid@c.org", {}}});
             },
             {"+cid"}},
            {"SetRoster with the host in another case updates",
             [](auto* t) {
                 t->SetRoster({{"ann@A.Org", {1, 4}}, {"cid@C.org", {}}});
             },
             {"~ann/1", "~ann/4", "~ann", "~cid"}},
            {"unknown URIs are not removed", [](auto* t) { t->Remove({"zed@z.org"}); }, {}},
            {"leave",
             [](auto* t) { EXPECT_TRUE(QelClientConferenceLeave(&t->conference)); },
             {"-ann/1", "-ann/4", "-ann", "-cid"}},
            {"leave completes",
             [](auto* t)
             { t->Handler()->table->LeaveCompleted(t->Handler(), t->Membership(), true); },
             {"left 1"}},
        });
    EXPECT_EQ("room", stack.conferenceName);
    EXPECT_EQ(&conference.memberHandler, stack.memberHandler);
    EXPECT_EQ((std::vector<std::string>{"Join", "Leave"}), membership.Calls());
    EXPECT_EQ(QEL_CLIENT_CONFERENCE_ENDED, conference.state);
}

TEST_F(ClientConferenceTest, JoinFailuresAndTermination)
{
    struct Case
    {
        const char* what;
        bool haveMembership;
        bool joinAccepted;
        int32_t result; // JoinCompleted's
        bool joinReturns;
        QelClientConferenceState state;
    };
    // The order of the rows matters: the last one leaves the conference joined, and the
    // termination checks after the loop continue from there.
    const Case cases[] = {
        {"no membership", false, true, 0, false, QEL_CLIENT_CONFERENCE_ENDED},
        {"join refused at once", true, false, 0, false, QEL_CLIENT_CONFERENCE_ENDED},
        {"conference full", true, true, 5, true, QEL_CLIENT_CONFERENCE_ENDED},
        {"joined", true, true, 0, true, QEL_CLIENT_CONFERENCE_JOINED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A conference can be joined once, even if that attempt failed, so each row needs a fresh
        // one. The old one is destructed first because the new one is built in the same storage.
        QelClientConferenceDestruct(&conference);
        ASSERT_NE(nullptr,
                  QelClientConferenceConstruct(&conference, "room", this, &lp, Allocator()));
        RegisterRecorders();
        // Set after construction and still decisive, because the conference obtains its membership
        // when it joins. Without one, Join returns false and the conference has ended.
        stack.membership = c.haveMembership ? &membership : nullptr;
        membership.joinResult = c.joinAccepted;
        EXPECT_EQ(c.joinReturns, QelClientConferenceJoin(&conference));
        EXPECT_FALSE(QelClientConferenceJoin(&conference)); // only once
        // A completion is reported only if Join accepted the request. A non-zero result, such as 5
        // for a full conference, ends the conference although Join itself returned true.
        if (c.joinReturns)
            Handler()->table->JoinCompleted(Handler(), Membership(), c.result);
        EXPECT_EQ(c.state, conference.state);
        Take();
    }
    // The router ends the joined conference: everyone leaves, then the report.
    Add({{"ann@a.org", {1}}});
    Handler()->table->Terminated(Handler(), Membership(), 2);
    EXPECT_EQ((std::vector<std::string>{"+ann", "+ann/1", "-ann/1", "-ann", "terminated 2"}),
              Take());
    // Events in the wrong state are ignored; requests still reach the
    // membership until the conference is terminated.
    Handler()->table->JoinCompleted(Handler(), Membership(), 0);
    EXPECT_TRUE(QelClientConferenceSetNumberOfLoudestSpeakers(&conference, 3));
    QelClientConferenceTerminate_(&conference);
    EXPECT_FALSE(QelClientConferenceSetNumberOfLoudestSpeakers(&conference, 3));
    EXPECT_TRUE(Take().empty());
    const std::vector<std::string> calls = membership.Calls();
    // Terminate being the last call shows that the request refused after it was not passed on to
    // the membership.
    EXPECT_EQ("Terminate", calls.back());
}

TEST_F(ClientConferenceTest, UserSelectedList)
{
    // The local endpoint is in the roster like the others, so the self-view policy alone decides
    // whether it can be shown. No step sets policy 2: the first ones rely on it being the policy a
    // new conference starts with.
    Joined();
    Add({{"self", {}},
         {"ann@a.org", {}},
         {"bob@b.org", {}},
         {"cid@c.org", {}},
         {"dan@d.org", {}},
         {"eve@e.org", {}}});
    Take();
    RunSteps(this,
             {
                 {"size 3",
                  [](auto* t) { QelClientConferenceSetSelectedListSize(&t->conference, 3); },
                  {}},
                 {"policy 2, only the local endpoint selected: it is shown",
                  [](auto* t) { t->Select({"self"}); },
                  {"select self:24>0 (1)"}},
                 {"policy 2 and a second participant: the local endpoint goes",
                  [](auto* t) {
                      t->Select({"self", "ann@a.org"});
                  },
                  {"select self:0>24 ann:24>0 (1)"}},
                 {"policy 1: the local endpoint never, the next ones instead",
                  [](auto* t)
                  {
                      // The policy change reports nothing, since the local endpoint is already out
                      // of the list. Select then skips it, so ann keeps index 0 and is not
                      // mentioned, and bob enters at 1.
                      EXPECT_TRUE(QelClientConferenceSetSelfViewPolicy(&t->conference, 1));
                      t->Select({"self", "ann@a.org", "bob@b.org"});
                  },
                  {"select bob:24>1 (2)"}},
                 {"policy 0 shows the local endpoint first",
                  [](auto* t) { QelClientConferenceSetSelfViewPolicy(&t->conference, 0); },
                  {"select bob:1>2 ann:0>1 self:24>0 (3)"}},
                 {"five selected with size 3",
                  [](auto* t)
                  {
                      // Two calls, two events. Policy 1 first takes out the local endpoint and
                      // moves ann and bob up to 0 and 1. The selection then adds cid at 2, and dan
                      // and eve do not fit into a list of 3.
                      QelClientConferenceSetSelfViewPolicy(&t->conference, 1);
                      t->Select({"ann@a.org", "bob@b.org", "cid@c.org", "dan@d.org", "eve@e.org"});
                  },
                  {"select self:0>24 bob:2>1 ann:1>0 (2)", "select cid:24>2 (3)"}},
                 {"shrinking to 2 deselects the third",
                  [](auto* t) { QelClientConferenceSetSelectedListSize(&t->conference, 2); },
                  {"select cid:2>24 (2)"}},
                 {"a swap gives two moves and no deselection",
                  [](auto* t) {
                      t->Select({"bob@b.org", "ann@a.org"});
                  },
                  {"select ann:0>1 bob:1>0 (2)"}},
                 {"a selected participant leaving is deselected",
                  [](auto* t) { t->Remove({"bob@b.org"}); },
                  {"select bob:0>24 ann:1>0 (1)", "-bob"}},
                 {"sizes above 24 are 24",
                  [](auto* t)
                  {
                      // With at most 24 places the valid indexes are 0 to 23, which leaves 24 free
                      // to mean not selected. Ann is the only one selected by now, so the larger
                      // size moves nobody and gives no event.
                      QelClientConferenceSetSelectedListSize(&t->conference, 1000);
                      EXPECT_EQ(24u, t->conference.selectedListSize);
                  },
                  {}},
             });
    // Ann moved up when bob left, and the index stored with the participant has to agree with its
    // place in the list.
    EXPECT_EQ(0, QelRemoteParticipantGetUserIndex_(conference.userSelected.begin));
    std::vector<std::string> policies;
    for (const std::string& call : membership.Calls())
        if (call.rfind("SetSelfViewPolicy", 0) == 0)
            policies.push_back(call);
    EXPECT_EQ((std::vector<std::string>{"SetSelfViewPolicy 1", "SetSelfViewPolicy 0",
                                        "SetSelfViewPolicy 1"}),
              policies);
}

// The application thread is inside a callback while the signalling thread
// reports two roster changes: both arrive after the callback returns, in
// order, on the thread that was delivering.
TEST_F(ClientConferenceTest, UpdatesDuringACallbackFollowInOrder)
{
    Joined();
    Add({{"ann@a.org", {}}});
    // No list size has been set yet, so ann is selected but not shown. Setting the size to 1 below
    // brings her in, which fires the selection callback on this thread.
    Select({"ann@a.org"});
    Take();
    std::mutex m;
    std::condition_variable cv;
    bool produced = false;
    std::thread signalling;
    onSelection = [&]
    {
        signalling = std::thread(
            [&]
            {
                // Both calls have to return while the other thread is still inside its callback.
                // If they waited for their delivery, produced would never become true and the wait
                // below would not end.
                Add({{"bob@b.org", {7}}});
                Add({{"cid@c.org", {}}});
                std::lock_guard<std::mutex> lock(m);
                produced = true;
                cv.notify_one();
            });
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers the case where the signalling thread has finished before the wait
        // begins and its notification has already passed.
        cv.wait(lock, [&] { return produced; });
        Record("callback returns");
    };
    // The participant's own callback takes the participant lock inside the
    // delivery: notification lock, then participant lock.
    QelLocalParticipantRegisterParticipantAddedCallback(
        &lp,
        [](QelLocalParticipant* p, QelRemoteParticipant* remote, void* u)
        {
            QelVector_QelLocalSource sources;
            QelVector_QelLocalSourceConstructDefault(&sources, Allocator());
            // The sources are not used. The call is there for the participant lock it takes: if
            // the delivery already held that lock, or another path took the two in the opposite
            // order, this could deadlock.
            QelLocalParticipantGetLocalSources(p, &sources);
            QelVector_QelLocalSourceDestruct(&sources);
            Self(u)->Record("lp+" + Name(remote));
        });
    const std::thread::id application = std::this_thread::get_id();
    QelClientConferenceSetSelectedListSize(&conference, 1);
    // The thread was started inside the callback, so this relies on the selection event having
    // been delivered before the call above returned. It must be joined before m and cv, which it
    // uses by reference, go out of scope.
    signalling.join();
    std::vector<std::thread::id> deliveredOn;
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        // Copied before Take, which clears the thread ids along with the events.
        deliveredOn = threads;
    }
    EXPECT_EQ((std::vector<std::string>{"select ann:24>0 (1)", "callback returns", "lp+bob", "+bob",
                                        "+bob/7", "lp+cid", "+cid"}),
              Take());
    // Bob and cid were reported by the signalling thread, yet their events must carry this
    // thread's id: whoever is delivering also delivers what is queued meanwhile.
    for (std::thread::id id : deliveredOn)
        EXPECT_EQ(application, id);
}

// Terminated from inside a callback while an update is queued: the queued
// update never reaches a callback.
TEST_F(ClientConferenceTest, NothingAfterTermination)
{
    Joined();
    Add({{"ann@a.org", {}}});
    Select({"ann@a.org"});
    Take();
    onSelection = [&]
    {
        std::thread signalling([&] { Add({{"bob@b.org", {7}}}); });
        // Joining inside the callback makes sure that bob's update is queued before the conference
        // is terminated. It can finish only because Add does not wait for the delivery in
        // progress.
        signalling.join();
        QelClientConferenceTerminate_(&conference);
        Record("terminated by the application");
    };
    QelClientConferenceSetSelectedListSize(&conference, 1);
    EXPECT_EQ((std::vector<std::string>{"select ann:24>0 (1)", "terminated by the application"}),
              Take());
    // Changes that come after the termination are silent too, whether from the membership or from
    // the application.
    Add({{"cid@c.org", {}}});
    QelClientConferenceSetSelectedListSize(&conference, 2);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ("Terminate", membership.Calls().back());
}

// An allocator that refuses the size of an update record while armed.
struct RefusingAllocator
{
    QelAllocator allocator;
    std::atomic<bool> armed{false};
    static void* Allocate(QelAllocator* a, size_t size)
    {
        // The cast works because the allocator is the first member, which the test asserts at
        // compile time.
        auto* self = reinterpret_cast<RefusingAllocator*>(a);
        // Records are recognised by their size alone, so this depends on the conference allocating
        // each update record singly, at exactly this size. Another block of the same size would be
        // refused as well.
        if (self->armed && size == sizeof(QelRemoteUpdate))
            return nullptr;
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator*, void* block, size_t) { std::free(block); }
    RefusingAllocator() { QelAllocatorConstruct(&allocator, Allocate, Deallocate, SIZE_MAX, this); }
};

TEST_F(ClientConferenceTest, UpdateRecordRefused)
{
    static_assert(offsetof(RefusingAllocator, allocator) == 0);
    // Outlives the participant's media session, which may free what the
    // conference allocated.
    static RefusingAllocator refusing;
    QelClientConferenceDestruct(&conference);
    ASSERT_NE(nullptr,
              QelClientConferenceConstruct(&conference, "room", this, &lp, &refusing.allocator));
    RegisterRecorders();
    Joined();
    Add({{"ann@a.org", {1}}});
    Take();
    qeltest::LogCapture log({"QelClient"}, {QEL_LOG_LEVEL_ERROR});
    // Armed only after ann and her source have been reported, so there is a roster whose survival
    // can be checked.
    refusing.armed = true;
    // Roster events are dropped whole, so the roster stays as reported.
    Add({{"bob@b.org", {}}});
    Select({"ann@a.org"});
    QelClientConferenceSetSelectedListSize(&conference, 2);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(1u, conference.roster.size);
    // One line for each of the three calls above: the added participant, the selection and the
    // list size each needed a record. Bob has no sources, so his arrival accounts for a single
    // line.
    EXPECT_EQ(3u, log.Messages().size());
    for (const std::string& line : log.Messages())
        EXPECT_NE(std::string::npos, line.find("no memory for an update"));
    // Leaving still empties the roster, unreported, and drops the receivers
    // of the sources that left.
    QelClientReceiver* receiver = QelClientMediaSessionGetRecvStream(&lp.mediaSession, 1);
    // The lookup returns a counted reference. It is given back before the conference is left, so
    // that the test itself does not keep the receiver alive. The check below compares the pointer
    // and does not follow it.
    if (receiver != nullptr)
        QelClientReceiverRemoveReference(receiver);
    EXPECT_NE(nullptr, receiver);
    EXPECT_TRUE(QelClientConferenceLeave(&conference));
    EXPECT_EQ(0u, conference.roster.size);
    EXPECT_EQ(nullptr, QelClientMediaSessionGetRecvStream(&lp.mediaSession, 1));
    // Completion needs an update record of its own, so allocation has to work again. "left 1"
    // arriving alone shows that the dropped events are not delivered late.
    refusing.armed = false;
    Handler()->table->LeaveCompleted(Handler(), Membership(), true);
    EXPECT_EQ((std::vector<std::string>{"left 1"}), Take());
    QelClientConferenceDestruct(&conference);
    // TearDown will destruct the conference again, so a live one has to be left in its place, this
    // time with the ordinary allocator.
    ASSERT_NE(nullptr, QelClientConferenceConstruct(&conference, "room", this, &lp, Allocator()));
}

} // namespace
