// The client conference membership against a server scripted by hand over
// the scripted session pair, on the manual clock: every row of its state
// table, the notifies it turns into events, the documents it sends, and
// event delivery across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QelVizeMembership.h"
#include "QelVizeResultCode.h"
#include "QelVizeStackTestSupport.h"
#include "QelVizeSubscription.h"
#include "SDK/Qel/Signaling/Tests/QelSignalingTestSupport.h"

namespace
{

using viztest::Command;
using viztest::Commands;
using viztest::kS;
using viztest::Pair;
using viztest::Results;

// The separator goes in only once there is text before it, so one item comes out bare and an empty
// list gives an empty string. The tests rely on that when they expect "" for no events.
std::string Join(const std::vector<std::string>& items, const char* separator = ", ")
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string UriText(const QelUri* uri)
{
    QelString text;
    QelStringConstructDefault(&text, xmltest::Allocator());
    QelUriAsString(uri, &text);
    // Copies the characters out before the QelString that owns them is destroyed.
    std::string result = QelStringGetCStr(&text);
    QelStringDestruct(&text);
    return result;
}

// Writes one person as a line, with each source in braces: "sip:a@b 'Alice' {video 1 'cam' on
// sec=2 k=v k2=v2}". The secondary id shows only where the source has one, so a source without it
// can be told from one whose id is 0.
std::string PersonText(const QelPerson* p)
{
    std::string text = UriText(QelPersonGetUri(p)) + " '" + QelPersonGetName(p) + "'";
    const QelVector_QelSource* sources = QelPersonGetSources(p);
    for (const QelSource* s = sources->begin; s != sources->end; ++s)
    {
        text += std::string(" {") + QelSourceGetTypeCStr(s) + " " +
                std::to_string(QelSourceGetId(s)) + " '" + QelSourceGetNameCStr(s) + "'" +
                (QelSourceIsEnabled(s) ? " on" : " off");
        if (QelSourceHasSecondaryId(s))
            text += " sec=" + std::to_string(QelSourceGetSecondaryId(s));
        for (const QelProperty* p = s->properties.begin; p != s->properties.end; ++p)
            text += std::string(" ") + QelPropertyGetNameCStr(p) + "=" + QelPropertyGetValueCStr(p);
        text += "}";
    }
    return text;
}

// Writes a mesh as its id, then "gw=" with the gateway, "+" for each member added, with its name
// in quotes and its addresses in angle brackets, and "-" for each one removed. A part whose getter
// gives NULL is left out, so a mesh that carries an id alone reads just "m-2".
std::string MeshText(const QelMesh* mesh)
{
    std::string text = QelMeshGetMeshIdCStr(mesh);
    if (const char* gateway = QelMeshGetGatewayCStr(mesh))
        text += std::string(" gw=") + gateway;
    if (const QelVector_QelMeshMember* added = QelMeshGetAdded(mesh))
        for (const QelMeshMember* m = added->begin; m != added->end; ++m)
        {
            text += std::string(" +") + QelMeshMemberGetIdCStr(m) + "'" +
                    QelMeshMemberGetNameCStr(m) + "'";
            if (const QelVector_QelString* uris = QelMeshMemberGetUris(m))
                for (const QelString* u = uris->begin; u != uris->end; ++u)
                    text += std::string("<") + QelStringGetCStr(u) + ">";
        }
    if (const QelVector_QelString* removed = QelMeshGetRemoved(mesh))
        for (const QelString* r = removed->begin; r != removed->end; ++r)
            text += std::string(" -") + QelStringGetCStr(r);
    return text;
}

// Works on any vector with begin and end pointers, the element type being taken from the function
// passed in. Items are parted by "; " within brackets, because the items contain spaces
// themselves, and an empty vector gives "[]".
template <class V, class E> std::string List(const V* v, std::string (*text)(const E*))
{
    std::vector<std::string> items;
    for (const E* e = v->begin; e != v->end; ++e)
        items.push_back(text(e));
    return "[" + Join(items, "; ") + "]";
}

// Gives QelStringGetCStr the signature that List expects.
std::string StringText(const QelString* s)
{
    return QelStringGetCStr(s);
}

// The conference side: every event as a line. Calls may come from any
// thread; a second call while one is in progress is recorded as overlap.
struct Handler
{
    // Must stay the first field: the callbacks receive a pointer to it, and Of casts that pointer
    // straight back to the whole Handler.
    QelMembershipHandler base;
    std::mutex mutex;
    std::vector<std::string> events;
    // How many calls are in Add at this moment; more than one means that two threads are
    // delivering at once.
    std::atomic<int> inside{0};
    // Once set it stays set, so a test can look at it after all its threads are done.
    std::atomic<bool> overlapped{false};
    // Read without the mutex, so a test has to set it before it starts the threads that deliver
    // events.
    std::function<void(const std::string&)> during; // runs inside each call

    static Handler* Of(QelMembershipHandler* h) { return reinterpret_cast<Handler*>(h); }
    // The common path of all callbacks. It counts itself in, appends the line, runs the test's
    // hook and counts itself out. The hook lies between the two counts, so a hook that yields or
    // blocks widens the time in which an overlapping call would be noticed.
    static void Add(QelMembershipHandler* h, const std::string& line)
    {
        Handler* self = Of(h);
        // fetch_add returns the count before this call, so anything but 0 means another call has
        // not left yet.
        if (self->inside.fetch_add(1) != 0)
            self->overlapped = true;
        {
            // Held for the append alone. The hook runs without it, so a test can read Events while
            // a call is still blocked in its hook, and the hook can call the membership without
            // holding a lock of the test's.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->events.push_back(line);
        }
        if (self->during)
            self->during(line);
        self->inside.fetch_sub(1);
    }
    static void JoinCompleted(QelMembershipHandler* h, QelMembership*, int32_t result)
    {
        Add(h, "JoinCompleted " + std::to_string(result));
    }
    static void LeaveCompleted(QelMembershipHandler* h, QelMembership*, bool ok)
    {
        Add(h, std::string("LeaveCompleted ") + (ok ? "true" : "false"));
    }
    static void Terminated(QelMembershipHandler* h, QelMembership*, int32_t reason)
    {
        Add(h, "Terminated " + std::to_string(reason));
    }
    static void SetRoster(QelMembershipHandler* h, QelMembership*,
                          const QelVector_QelPerson* joined)
    {
        Add(h, "SetRoster " + List(joined, PersonText));
    }
    static void ModifyRoster(QelMembershipHandler* h, QelMembership*,
                             const QelVector_QelPerson* joined, const QelVector_QelPerson* updated,
                             const QelVector_QelUri* left)
    {
        Add(h, "ModifyRoster " + List(joined, PersonText) + " " + List(updated, PersonText) + " " +
                   List(left, UriText));
    }
    static void Selected(QelMembershipHandler* h, QelMembership*, const QelUri* uris,
                         QelSizeT count)
    {
        std::vector<std::string> items;
        for (QelSizeT i = 0; i < count; ++i)
            items.push_back(UriText(&uris[i]));
        Add(h, "Selected [" + Join(items, "; ") + "]");
    }
    static void SetMeshes(QelMembershipHandler* h, QelMembership*, const QelVector_QelMesh* added)
    {
        Add(h, "SetMeshes " + List(added, MeshText));
    }
    static void ModifyMeshes(QelMembershipHandler* h, QelMembership*,
                             const QelVector_QelMesh* added, const QelVector_QelMesh* updated,
                             const QelVector_QelString* removed)
    {
        Add(h, "ModifyMeshes " + List(added, MeshText) + " " + List(updated, MeshText) + " " +
                   List(removed, StringText));
    }
    static void Generic(QelMembershipHandler* h, QelMembership*, const char* source,
                        const char* destination, const char* protocol, const char* content)
    {
        // Only the source and the destination may be NULL, and they are then written as the word;
        // the protocol and the content are used as they come.
        Add(h, std::string("Generic ") + (source ? source : "NULL") + " " +
                   (destination ? destination : "NULL") + " '" + protocol + "' '" + content + "'");
    }
    // Filled by position, so the entries must keep the order of the fields in
    // QelMembershipHandlerPlugIn.
    static constexpr QelMembershipHandlerPlugIn kTable = {JoinCompleted, LeaveCompleted, Terminated,
                                                          SetRoster,     ModifyRoster,   Selected,
                                                          SetMeshes,     ModifyMeshes,   Generic};
    Handler() { base.table = &kTable; }
    std::string Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return Join(events);
    }
};

// alice's membership in conference "conf" at bob, who is scripted by hand:
// nothing alice sends reaches bob's stack; the test answers in bob's
// place.
struct Fixture
{
    // Declared first because p is bound to it, and for that reason also destroyed last, after the
    // handler and the other fields.
    std::unique_ptr<Pair> owned = std::make_unique<Pair>();
    Pair& p = *owned;
    Handler handler;
    QelMembership* membership = nullptr;
    QelVizeMembership* m = nullptr;
    // Transaction ids that already have their answer, so that a repeated "answer" step replies
    // only to requests that came since.
    std::set<unsigned> answered;
    std::vector<std::string> log;      // table slot results and alice's answers to bob
    // Atomic because the handler may set it on a delivering thread while the fixture belongs to
    // the test's own thread. Once it is set, the membership pointers must not be used.
    std::atomic<bool> released{false}; // the test dropped the conference's reference

    explicit Fixture(const char* meshId = nullptr)
    {
        // Set before the membership exists, so that not even its first packet gets to bob's stack.
        p.aliceSession.deliverToPeer = false;
        membership = QelVizeSignalingStackCreateMembership(
            &p.alice, "conf", &p.aliceSession.session, &handler.base, meshId);
        EXPECT_NE(nullptr, membership);
        m = viztest::Of(membership);
    }
    // Normally terminates first, so that no handler call can start afterwards, lets the pair
    // settle, and only then gives back the reference from the constructor. If the test has already
    // dropped that reference, neither Terminate nor a second removal may touch the membership.
    ~Fixture()
    {
        if (released)
        {
            p.Settle();
            return;
        }
        membership->table->Terminate(membership);
        p.Settle();
        QelMembershipRemoveReference(membership);
    }
    int32_t State()
    {
        // The state changes on whichever thread delivers, so it is read under the lock that guards
        // it.
        QelMutexLocker lock(&m->stateLock);
        return m->state;
    }
    // The requests alice sent, in order: {transaction id, command name,
    // the packet}.
    struct Request
    {
        unsigned id;
        std::string command;
        std::string packet;
    };
    std::vector<Request> Requests() const
    {
        // The lazy match stops at the first closing dialogId, and the element right after it names
        // the command: a packet with <cJoin><c>conf</c></cJoin> there gives "cJoin". Alice's
        // responses do not match, so they are never counted as requests.
        static const std::regex request(
            "<request transactionId=\"(\\d+)\">.*?</dialogId><([A-Za-z]+)");
        std::vector<Request> all;
        for (const std::string& packet : p.aliceSession.sent)
        {
            std::smatch match;
            if (std::regex_search(packet, match, request))
                all.push_back({static_cast<unsigned>(std::stoul(match[1])), match[2], packet});
        }
        return all;
    }
    std::string Sent() const
    {
        std::vector<std::string> names;
        for (const Request& r : Requests())
            names.push_back(r.command);
        return Join(names);
    }
    // The address alice's packets go to; bob's packets come from it.
    std::string Bob() const
    {
        // The address comes from the first packet alice sent. Before she has sent one, as in the
        // row where bob accepts before any join, the plain "ravu:bob" below is used.
        static const std::regex dst("dstUri=\"([^\"]*)\"");
        std::smatch match;
        for (const std::string& packet : p.aliceSession.sent)
            if (std::regex_search(packet, match, dst))
                return match[1];
        return "ravu:bob";
    }
    void Inject(const std::string& inner)
    {
        const std::string packet = "<packet srcUri=\"" + Bob() +
                                   "\" dstUri=\"ravu:alice\" version=\"2\">" + inner + "</packet>";
        // Goes straight into alice's stack, since the session pair carries nothing between the two
        // sides here. The Settle that follows lets the work set off by the packet finish, so
        // callers can look at the state, the events and the sent packets at once.
        QelVizeSignalingStackProcessMessage(&p.alice, &p.aliceSession.session, packet.c_str(),
                                            packet.size());
        p.Settle();
    }
    // Answers each request carrying the command not answered yet; a
    // result ending in "+" carries bob's tag 77.
    void Answer(const std::string& command, const std::string& result, bool firstOnly = false)
    {
        // Looks at the last character, so the result must not be empty. In "200+" the plus only
        // switches the remote tag on; std::stoi further down stops at it and yields 200.
        const bool tagged = result.back() == '+';
        // Requests returns a copy, so packets that alice sends while an answer is injected do not
        // disturb the loop. Such new requests wait for the next call of Answer.
        for (const Request& r : Requests())
        {
            // The command is compared first, so that only a request about to be answered is
            // entered in the set. In the other order, requests of other commands would be marked
            // as answered without ever getting an answer.
            if (r.command != command || !answered.insert(r.id).second)
                continue;
            Inject("<response transactionId=\"" + std::to_string(r.id) +
                   "\"><replies version=\"5\"><from>ravu:bob</from><reply result=\"" +
                   std::to_string(std::stoi(result)) + "\"><dialogId><local>1</local>" +
                   (tagged ? "<remote>77</remote>" : "") +
                   "</dialogId></reply></replies></response>");
            // With two cUnsub requests open, "answer1" replies to the earlier one and leaves the
            // other pending.
            if (firstOnly)
                break;
        }
    }
    // A command from bob's dialog 77 to the local dialog; alice's results.
    std::vector<int> FromBob(uint32_t localTag, const std::string& body)
    {
        // Shared by all fixtures and counted up before use, so the first request gets 901 and no
        // two requests made here have the same id.
        static unsigned next = 900;
        // Only packets sent from here on can be the answer to this command. Alice may also send
        // requests of her own in reaction, as an accept makes her subscribe, so the loop looks for
        // the first response. If there is none, the result is an empty list.
        const size_t before = p.aliceSession.sent.size();
        Inject("<request transactionId=\"" + std::to_string(++next) + "\">" +
               Commands(" version=\"5\"", Command(77, static_cast<int>(localTag), body)) +
               "</request>");
        for (size_t i = before; i < p.aliceSession.sent.size(); ++i)
            if (p.aliceSession.sent[i].find("<response") != std::string::npos)
                return Results(p.aliceSession.sent[i]);
        return {};
    }
    std::vector<int> ToMembership(const std::string& body)
    {
        return FromBob(m->dialog.localTag, body);
    }
    uint32_t TagOf(QelSubscription* s)
    {
        // The owner of a subscription made by this stack is its QelVizeSubscription, and the tag
        // of that one's dialog is what bob must address to reach it.
        return static_cast<QelVizeSubscription*>(s->owner)->dialog.localTag;
    }
    // Joined: the join answered and accepted, the subscriptions active.
    void Joined()
    {
        // The order matters. The tagged answer to cJoin makes bob's dialog 77 known, the accept
        // then completes the join and sends the sub requests, and only after that is there a sub
        // to answer. A fixture with a mesh has three of them, and the one Answer call replies to
        // all.
        EXPECT_TRUE(membership->table->Join(membership));
        p.Settle();
        Answer("cJoin", "200+");
        EXPECT_EQ(std::vector<int>{200}, ToMembership("<conferenceAccept/>"));
        Answer("sub", "200+");
        EXPECT_EQ(QEL_VIZE_MEMBERSHIP_JOINED, State());
    }
};

// The keys are the words that may follow "bob" in a step; at() throws for any other. "show" is the
// one body that the membership does not take, and it is answered 402.
const std::map<std::string, std::string> kBodies = {
    {"accept", "<conferenceAccept/>"},
    {"reject", "<conferenceReject/>"},
    {"leave", "<conferenceLeave><conference>conf</conference></conferenceLeave>"},
    {"generic",
     "<genericCommand protocol=\"p\" source=\"s\"><content>hi</content></genericCommand>"},
    {"show", "<conferenceShow><sourceId>1</sourceId><state>on</state></conferenceShow>"},
};

// Runs steps: join, leave, terminate (table slots, their results logged);
// "answer <command> <result>" (bob answers alice's open requests of that
// command; "answer1" only the first); "bob <body>" (a command from bob, the
// result logged); "timeout" (31 s pass); "joined" (join, accept, both
// subscriptions answered); "refuse" (the session refuses what alice sends).
void RunSteps(Fixture& f, const std::vector<std::string>& steps)
{
    for (const std::string& step : steps)
    {
        // Splits at the first space: "answer cJoin 200+" gives the verb "answer" and the rest
        // "cJoin 200+". A step of one word has an empty rest.
        const std::string verb = step.substr(0, step.find(' '));
        const std::string rest = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";
        QelMembership* m = f.membership;
        if (verb == "join")
            f.log.push_back(std::string("join=") + (m->table->Join(m) ? "true" : "false"));
        else if (verb == "leave")
            f.log.push_back(std::string("leave=") + (m->table->Leave(m) ? "true" : "false"));
        else if (verb == "terminate")
            m->table->Terminate(m);
        else if (verb == "joined")
            f.Joined();
        else if (verb == "refuse")
            f.p.aliceSession.mode = viztest::Mode::Refuse;
        else if (verb == "timeout")
            f.p.Advance(31 * kS);
        else if (verb == "answer" || verb == "answer1")
        {
            // Splits the rest once more, into "cJoin" and "200+". The result is required: without
            // it the substr below starts past the end of the text and throws.
            const std::string command = rest.substr(0, rest.find(' '));
            f.Answer(command, rest.substr(command.size() + 1), verb == "answer1");
        }
        else if (verb == "bob")
        {
            const std::vector<int> results = f.ToMembership(kBodies.at(rest));
            // One command is sent at a time, so the first result is the whole answer; "none" means
            // that alice sent no response.
            f.log.push_back("bob " + rest + "=" +
                            (results.empty() ? "none" : std::to_string(results[0])));
        }
        else
            ADD_FAILURE() << "unknown step " << step;
        // Each step comes to rest before the next one begins, so the order in the table is the
        // order in which things happen.
        f.p.Settle();
    }
}

// Every row of the membership's state table, bob scripted by hand.
TEST(QelVizeMembership, StateTable)
{
    // JoinCompleted carries 0 for an accepted join and another number for each kind of failure,
    // such as 1 for no response and 3 for both a 403 and a rejection. LeaveCompleted is false only
    // when an acknowledgement never came: a 404 to cLeave still counts as true.
    const struct
    {
        const char* name;
        std::vector<std::string> steps;
        // The state after the last step. Rows whose membership is over expect 6, whether it was
        // left, refused, ended by the server or terminated.
        int32_t state;
        const char* events;
        // The order shows what waits for the server's tag. A leave while joining sends cLeave only
        // if a tagged 200 arrives, so after a 460 the list is just "cJoin". Likewise,
        // subscriptions that are not answered yet send their cUnsub after the cLeave, once their
        // sub is answered.
        const char* sent; // alice's requests
        // The codes tell refusals apart: 405 while leaving, 407 for a command that the state does
        // not expect, such as a second accept, and 404 once the membership has been terminated.
        const char* log;
    } cases[] = {
        {"accepted",
         {"join", "answer cJoin 200+", "bob accept"},
         QEL_VIZE_MEMBERSHIP_JOINED,
         "JoinCompleted 0",
         "cJoin, sub, sub",
         "join=true, bob accept=200"},
        {"accepted before the join's answer",
         {"join", "bob accept", "answer cJoin 200+"},
         QEL_VIZE_MEMBERSHIP_JOINED,
         "JoinCompleted 0",
         "cJoin, sub, sub",
         "join=true, bob accept=200"},
        {"no response", {"join", "timeout"}, 6, "JoinCompleted 1", "cJoin", "join=true"},
        {"200 without the server's tag",
         {"join", "answer cJoin 200"},
         6,
         "JoinCompleted 2",
         "cJoin",
         "join=true"},
        {"403", {"join", "answer cJoin 403"}, 6, "JoinCompleted 3", "cJoin", "join=true"},
        {"rejected",
         {"join", "answer cJoin 200+", "bob reject"},
         6,
         "JoinCompleted 3",
         "cJoin",
         "join=true, bob reject=200"},
        {"460", {"join", "answer cJoin 460"}, 6, "JoinCompleted 4", "cJoin", "join=true"},
        {"560", {"join", "answer cJoin 560"}, 6, "JoinCompleted 5", "cJoin", "join=true"},
        {"480", {"join", "answer cJoin 480"}, 6, "JoinCompleted 6", "cJoin", "join=true"},
        {"503", {"join", "answer cJoin 503"}, 6, "JoinCompleted 7", "cJoin", "join=true"},
        {"join twice",
         {"join", "join"},
         QEL_VIZE_MEMBERSHIP_JOINING,
         "",
         "cJoin",
         "join=true, join=false"},
        {"join not sent", {"refuse", "join"}, 6, "", "", "join=false"},
        {"leave while joining, then 200",
         {"join", "leave", "answer cJoin 200+", "answer cLeave 200"},
         6,
         "LeaveCompleted true",
         "cJoin, cLeave",
         "join=true, leave=true"},
        {"leave while joining, then 460",
         {"join", "leave", "answer cJoin 460"},
         6,
         "LeaveCompleted true",
         "cJoin",
         "join=true, leave=true"},
        {"leave while joining, then accepted",
         {"join", "leave", "bob accept"},
         6,
         "LeaveCompleted true",
         "cJoin",
         "join=true, leave=true, bob accept=405"},
        {"leave while joining, then the server leaves",
         {"join", "leave", "bob leave"},
         6,
         "LeaveCompleted true",
         "cJoin",
         "join=true, leave=true, bob leave=405"},
        {"leave while acknowledged",
         {"join", "answer cJoin 200+", "leave", "answer cLeave 200"},
         6,
         "LeaveCompleted true",
         "cJoin, cLeave",
         "join=true, leave=true"},
        {"leave while acknowledged, any answer will do",
         {"join", "answer cJoin 200+", "leave", "answer cLeave 404"},
         6,
         "LeaveCompleted true",
         "cJoin, cLeave",
         "join=true, leave=true"},
        {"leave while acknowledged, unanswered",
         {"join", "answer cJoin 200+", "leave", "timeout"},
         6,
         "LeaveCompleted false",
         "cJoin, cLeave",
         "join=true, leave=true"},
        {"leave while joined",
         {"joined", "leave", "answer cUnsub 200", "answer cLeave 200"},
         6,
         "JoinCompleted 0, LeaveCompleted true",
         "cJoin, sub, sub, cUnsub, cUnsub, cLeave",
         "leave=true"},
        {"leave while joined waits for every acknowledgement",
         {"joined", "leave", "answer1 cUnsub 200", "answer cLeave 200"},
         QEL_VIZE_MEMBERSHIP_LEAVING,
         "JoinCompleted 0",
         "cJoin, sub, sub, cUnsub, cUnsub, cLeave",
         "leave=true"},
        {"leave while joined, a deactivation fails",
         {"joined", "leave", "answer1 cUnsub 200", "answer cLeave 200", "timeout"},
         6,
         "JoinCompleted 0, LeaveCompleted false",
         "cJoin, sub, sub, cUnsub, cUnsub, cLeave",
         "leave=true"},
        {"leave while joined before the subscriptions are answered",
         {"join", "answer cJoin 200+", "bob accept", "leave", "answer sub 200+",
          "answer cUnsub 200", "answer cLeave 200"},
         6,
         "JoinCompleted 0, LeaveCompleted true",
         "cJoin, sub, sub, cLeave, cUnsub, cUnsub",
         "join=true, bob accept=200, leave=true"},
        {"the server leaves",
         {"joined", "bob leave"},
         6,
         "JoinCompleted 0, Terminated 2",
         "cJoin, sub, sub",
         "bob leave=200"},
        {"accepted while leaving",
         {"joined", "leave", "bob accept", "bob leave"},
         QEL_VIZE_MEMBERSHIP_LEAVING,
         "JoinCompleted 0",
         "cJoin, sub, sub, cUnsub, cUnsub, cLeave",
         "leave=true, bob accept=405, bob leave=405"},
        {"accepted twice",
         {"joined", "bob accept"},
         QEL_VIZE_MEMBERSHIP_JOINED,
         "JoinCompleted 0",
         "cJoin, sub, sub",
         "bob accept=407"},
        {"accepted or left before the join",
         {"bob accept", "bob leave"},
         QEL_VIZE_MEMBERSHIP_IDLE,
         "",
         "",
         "bob accept=407, bob leave=407"},
        {"the server leaves while joining",
         {"join", "bob leave"},
         QEL_VIZE_MEMBERSHIP_JOINING,
         "",
         "cJoin",
         "join=true, bob leave=407"},
        {"an unknown body",
         {"joined", "bob show"},
         QEL_VIZE_MEMBERSHIP_JOINED,
         "JoinCompleted 0",
         "cJoin, sub, sub",
         "bob show=402"},
        {"generic data while joining",
         {"join", "bob generic"},
         QEL_VIZE_MEMBERSHIP_JOINING,
         "Generic s NULL 'p' 'hi'",
         "cJoin",
         "join=true, bob generic=200"},
        {"generic data while acknowledged is dropped",
         {"join", "answer cJoin 200+", "bob generic"},
         QEL_VIZE_MEMBERSHIP_ACKNOWLEDGED,
         "",
         "cJoin",
         "join=true, bob generic=200"},
        {"terminated",
         {"joined", "terminate", "bob accept", "answer cJoin 200"},
         6,
         "JoinCompleted 0",
         "cJoin, sub, sub",
         "bob accept=404"},
        {"leave when idle", {"leave"}, QEL_VIZE_MEMBERSHIP_IDLE, "", "", "leave=false"},
    };
    for (const auto& c : cases)
    {
        // A new fixture for each row, so that no request, event or answered id carries over from
        // the row before.
        Fixture f;
        RunSteps(f, c.steps);
        EXPECT_EQ(c.state, f.State()) << c.name;
        EXPECT_EQ(c.events, f.handler.Events()) << c.name;
        EXPECT_EQ(c.sent, f.Sent()) << c.name;
        EXPECT_EQ(c.log, Join(f.log)) << c.name;
    }
    // With a mesh there is a third subscription: a leave waits for four
    // acknowledgements.
    Fixture f("m-1");
    // Answers all three cUnsub requests and leaves cLeave open, so the membership must still be
    // leaving. The next step gives the fourth acknowledgement, and that one ends it.
    RunSteps(f, {"joined", "leave", "answer cUnsub 200"});
    EXPECT_EQ(QEL_VIZE_MEMBERSHIP_LEAVING, f.State());
    RunSteps(f, {"answer cLeave 200"});
    EXPECT_EQ(QEL_VIZE_MEMBERSHIP_TERMINATED, f.State());
    EXPECT_EQ("JoinCompleted 0, LeaveCompleted true", f.handler.Events());
    EXPECT_EQ("cJoin, sub, sub, sub, cUnsub, cUnsub, cUnsub, cLeave", f.Sent());
    // Generic data goes out only while joining or joined.
    EXPECT_FALSE(f.membership->table->SendGenericData(f.membership, nullptr, nullptr, "p", "x"));
}

// The body of alice's last request, as it went out.
std::string LastBody(const Fixture& f)
{
    const std::vector<Fixture::Request> requests = f.Requests();
    if (requests.empty())
        return "";
    const std::string& packet = requests.back().packet;
    // 11 is the length of "</dialogId>", so the body starts right behind it and runs to the end of
    // the command element.
    const size_t begin = packet.find("</dialogId>") + 11;
    return packet.substr(begin, packet.find("</command>") - begin);
}

// The parameters as they appear inside a gen element, where they are wrapped in <par>; a cShow
// wraps the same content in <p>.
const std::string kParams = "<par><ws><w>320</w><h>180</h></ws><fps>15</fps></par>";

// Both ends are included: from 0 to 95 gives 96 elements. A from above to gives an empty text.
std::string Generations(const std::string& state, int from, int to)
{
    std::string text;
    for (int id = from; id <= to; ++id)
        text += "<gen id=\"" + std::to_string(id) + "\" state=\"" + state + "\"></gen>";
    return text;
}

// Every document alice sends, byte for byte in its compact form.
TEST(QelVizeMembership, OutgoingDocuments)
{
    // "sized" has a window size and a frame rate, "none" has nothing set. A parameter block with
    // nothing set is expected to leave no element in the document, just like a null pointer.
    QelShowParameters sized, none;
    QelShowParametersConstruct(&sized);
    QelShowParametersConstruct(&none);
    QelShowParametersSetWindowSize(&sized, 320, 180);
    QelShowParametersSetFrameRate(&sized, 15);
    // Gives entry 0 no parameters and entry 1 a full set, so the document must carry a <par> for
    // generation 1 only.
    const QelShowParameters perEntry[2] = {none, sized};
    // Together with flags below, 5 is first hidden, 200 is out of range and dropped, and then 5 is
    // shown. What remains is the single element for 5 with the state on.
    const uint32_t ids[] = {5, 200, 5};
    const bool flags[] = {false, true, true};
    const uint32_t two[] = {4, 9};
    // The SetDynamicVideo rows cover its optional arrays. Without ids the index serves as the id,
    // without flags the boolean after them applies to every entry, and a final true adds all
    // generations not listed as off. With no entries and a final true, the document therefore
    // turns off all of 0 to 95.
    const struct
    {
        const char* name;
        std::function<bool(QelMembership*)> call;
        std::string body;
    } cases[] = {
        {"show with parameters",
         [&](QelMembership* m) { return m->table->ShowRemoteSource(m, 7, &sized); },
         "<cShow><sid>7</sid><state>on</state><p><ws><w>320</w><h>180</h></ws><fps>15</fps></p></"
         "cShow>"},
        {"show with no parameter set",
         [&](QelMembership* m) { return m->table->ShowRemoteSource(m, 7, &none); },
         "<cShow><sid>7</sid><state>on</state></cShow>"},
        {"show without parameters",
         [&](QelMembership* m) { return m->table->ShowRemoteSource(m, 7, nullptr); },
         "<cShow><sid>7</sid><state>on</state></cShow>"},
        {"show automatically",
         [](QelMembership* m) { return m->table->ShowRemoteSourceAuto(m, 8); },
         "<cShow><sid>8</sid><state>auto</state></cShow>"},
        {"hide", [](QelMembership* m) { return m->table->HideRemoteSource(m, 9); },
         "<cShow><sid>9</sid><state>off</state></cShow>"},
        {"dynamic audio", [](QelMembership* m) { return m->table->SetDynamicAudio(m, 3); },
         "<cShowSel><aud><ct>3</ct><pl>loudestSpeaker</pl></aud></cShowSel>"},
        {"self view hidden", [](QelMembership* m) { return m->table->SetSelfViewPolicy(m, 1); },
         "<cShowSel><vid policy=\"Hide Self\"></vid></cShowSel>"},
        {"self view unknown", [](QelMembership* m) { return m->table->SetSelfViewPolicy(m, 9); },
         "<cShowSel><vid policy=\"Show Self\"></vid></cShowSel>"},
        {"dynamic view 0", [](QelMembership* m) { return m->table->SetDynamicViewPolicy(m, 0); },
         "<cShowSel><vid dynamicViewPolicy=\"Show If Not Statically Viewed\"></vid></cShowSel>"},
        {"dynamic view unknown",
         [](QelMembership* m) { return m->table->SetDynamicViewPolicy(m, 7); },
         "<cShowSel><vid dynamicViewPolicy=\"Show Even If Statically Viewed\"></vid></cShowSel>"},
        {"the later entry for a generation wins, ids above 95 are ignored",
         [&](QelMembership* m)
         { return m->table->SetDynamicVideo(m, ids, flags, false, nullptr, 3, false); },
         "<cShowSel><vid><gen id=\"5\" state=\"on\"></gen></vid></cShowSel>"},
        {"nothing listed, the rest hidden",
         [](QelMembership* m)
         { return m->table->SetDynamicVideo(m, nullptr, nullptr, true, nullptr, 0, true); },
         "<cShowSel><vid>" + Generations("off", 0, 95) + "</vid></cShowSel>"},
        {"positions by index with the default and per-entry parameters",
         [&](QelMembership* m)
         { return m->table->SetDynamicVideo(m, nullptr, nullptr, true, perEntry, 2, false); },
         "<cShowSel><vid><gen id=\"0\" state=\"on\"></gen><gen id=\"1\" "
         "state=\"on\"><par><ws><w>320</w><h>180</h></ws><fps>15</fps></par></gen></vid></"
         "cShowSel>"},
        {"listed ids among hidden ones, parameters only when shown",
         [&](QelMembership* m)
         {
             // Generation 4 is shown and carries its parameters. Generation 9 is listed as hidden,
             // so it loses the parameters given for it and looks the same as the unlisted ones;
             // that is why the expected text can cover 5 to 95 in one run.
             const bool shown[] = {true, false};
             const QelShowParameters both[2] = {sized, sized};
             return m->table->SetDynamicVideo(m, two, shown, false, both, 2, true);
         },
         "<cShowSel><vid>" + Generations("off", 0, 3) + "<gen id=\"4\" state=\"on\">" + kParams +
             "</gen>" + Generations("off", 5, 95) + "</vid></cShowSel>"},
        {"generic data",
         [](QelMembership* m)
         { return m->table->SendGenericData(m, "ravu:me", nullptr, "chat", "a<b"); },
         "<genc protocol=\"chat\" source=\"ravu:me\"><cnt>a&lt;b</cnt></genc>"},
        {"leave", [](QelMembership* m) { return m->table->Leave(m); },
         "<cLeave><c>conf</c></cLeave>"},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        // The calls need a joined membership, and once it is joined and at rest, whatever the call
        // sends comes last. For the leave that is the cLeave, which follows the two cUnsub
        // requests.
        f.Joined();
        EXPECT_TRUE(c.call(f.membership)) << c.name;
        EXPECT_EQ(c.body, LastBody(f)) << c.name;
    }
    // Before the server's tag is known nothing but the join goes out.
    Fixture f;
    ASSERT_TRUE(f.membership->table->Join(f.membership));
    EXPECT_EQ("<cJoin><c>conf</c></cJoin>", LastBody(f));
    // A refused call reports false and is not kept for later: the list of requests still holds the
    // join alone.
    EXPECT_FALSE(f.membership->table->HideRemoteSource(f.membership, 1));
    EXPECT_EQ("cJoin", f.Sent());
    // A mesh id adds a <mid> behind the conference. Without one the element is left out
    // altogether, as the join above shows.
    Fixture mesh("m-1");
    ASSERT_TRUE(mesh.membership->table->Join(mesh.membership));
    EXPECT_EQ("<cJoin><c>conf</c><mid>m-1</mid></cJoin>", LastBody(mesh));
}

// The three replacements are enough for text between tags, where quotes may stay as they are. The
// last branch builds a std::string, which gives the whole expression that type, and the literals
// convert to it.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// The document travels as escaped text inside <event>. A broken document therefore leaves the
// packet around it well-formed and gets as far as the code that reads rosters, selections or
// meshes, which is where the 471 results come from.
std::string NotifyBody(const char* package, const std::string& document)
{
    return std::string("<notify><resource>conf</resource><package>") + package +
           "</package><event>" + Escape(document) + "</event><eTag>t</eTag></notify>";
}

// The sources go in as ready-made markup at the end of the entry; by default there are none.
std::string Entry(const char* uri, const char* name, const char* event, const char* sources = "")
{
    return std::string("<p><uri>") + uri + "</uri><dt>" + name +
           "</dt><c>conf</c><dur>0</dur><evt>" + event + "</evt>" + sources + "</p>";
}

// Only Alice is to come out of this roster. A full roster takes the entries that join, so Carol's
// update and Eve's leave are dropped, and so is the entry whose address does not parse. Of Alice's
// sources, "VIDEO" is accepted in capitals, the unknown type "smell" is dropped, and the third
// keeps its number 3 with an empty name.
const std::string kFullRoster =
    "<content version=\"4\" seqNo=\"9\" status=\"full\">" +
    Entry("sip:a@b", "Alice", "join",
          "<src id=\"1\" secondaryId=\"2\" name=\"cam\" type=\"VIDEO\"><en>true</en>"
          "<prop><nm>k</nm><val>v</val></prop><prop><nm>k2</nm><val>v2</val></prop></src>"
          "<src id=\"2\" type=\"smell\"></src><src id=\"3\" type=\"audio\"><en>false</en></src>") +
    Entry("not a uri", "X", "join") + Entry("sip:c@d", "Carol", "update") +
    Entry("sip:e@f", "Eve", "leave") + "</content>";

// Begins inside the content element and ends by closing it, so that each case can put its own
// opening tag with the status in front. The four entries are an add, an update, a remove and an
// event that is not known. A full document yields m-1 only, a partial one sorts the first three
// into its lists, and m-4 is dropped in both.
const std::string kMeshes =
    "<p><id>m-1</id><gw>ravu:gw</gw><f><id>ravu:f1</id><ref>Focus 1</ref><evt>join</evt>"
    "<ct>ravu:c1</ct><ct>ravu:c2</ct></f><f><id>ravu:f2</id><evt>join</evt></f>"
    "<f><id>ravu:f3</id><evt>leave</evt></f><evt>add</evt></p>"
    "<p><id>m-2</id><evt>update</evt></p><p><id>m-3</id><evt>remove</evt></p>"
    "<p><id>m-4</id><evt>split</evt></p></content>";

// Notifies from bob through each of the three subscriptions of a joined
// membership with a mesh: the events they become and the answers.
TEST(QelVizeMembership, Notifies)
{
    // An entry that cannot be used is skipped and the notify still succeeds with 200, as for Gus's
    // "wave". A document that is broken, has an unknown status or has the wrong root is refused as
    // a whole with 471 and raises no event.
    const struct
    {
        const char* name;
        int subscription; // 0 participant, 1 selected participant, 2 mesh
        std::string document;
        int result;
        // The selection keeps the order of the document and does not sort by generation:
        // generation 1 comes before 0 here, so b@x is listed before a@x. The entry marked as not
        // active is listed as well.
        std::string events;
    } cases[] = {
        {"full roster", 0, kFullRoster, 200,
         "SetRoster [sip:a@b 'Alice' {video 1 'cam' on sec=2 k=v k2=v2} {audio 3 '' off}]"},
        {"partial roster", 0,
         "<content status=\"partial\">" + Entry("sip:a@b", "Alice", "join") +
             Entry("sip:c@d", "Carol", "update",
                   "<src id=\"4\" name=\"deck\" type=\"Application\"></src>") +
             Entry("sip:e@f", "Eve", "leave") + Entry("sip:g@h", "Gus", "wave") + "</content>",
         200,
         "ModifyRoster [sip:a@b 'Alice'] [sip:c@d 'Carol' {application 4 'deck' off}] [sip:e@f]"},
        {"roster not well-formed", 0, "<content status=\"full\">", 471, ""},
        {"roster with an unknown status", 0,
         "<content status=\"half\">" + Entry("sip:a@b", "Alice", "join") + "</content>", 471, ""},
        {"selection in document order", 1,
         "<content version=\"2\"><c>conf</c><sp generation=\"1\">sip:b@x</sp>"
         "<sp generation=\"0\" active=\"false\">sip:a@x</sp><sp generation=\"2\">not a uri</sp>"
         "</content>",
         200, "Selected [sip:b@x; sip:a@x]"},
        {"empty selection", 1, "<content><c>conf</c></content>", 200, "Selected []"},
        {"selection not a selection", 1, "<other/>", 471, ""},
        {"full meshes", 2, "<content version=\"2\" status=\"full\">" + kMeshes, 200,
         "SetMeshes [m-1 gw=ravu:gw +ravu:f1'Focus 1'<ravu:c1><ravu:c2> +ravu:f2'' -ravu:f3]"},
        {"partial meshes", 2, "<content status=\"partial\">" + kMeshes, 200,
         "ModifyMeshes [m-1 gw=ravu:gw +ravu:f1'Focus 1'<ravu:c1><ravu:c2> +ravu:f2'' -ravu:f3] "
         "[m-2] [m-3]"},
        {"meshes with an unknown status", 2, "<content status=\"x\"></content>", 471, ""},
    };
    for (const auto& c : cases)
    {
        // Every case gets a mesh id, because the mesh subscription exists only then.
        Fixture f("m-1");
        f.Joined();
        viztest::Capture capture("QelVizeSignaling");
        // In the order of the subscription field above, and packages below must keep the same
        // order, since one index picks from both.
        QelSubscription* subscriptions[] = {f.m->participantSubscription,
                                            f.m->selectedParticipantSubscription,
                                            f.m->meshSubscription};
        const char* packages[] = {"participant", "selectedparticipant", "mesh"};
        EXPECT_EQ(std::vector<int>{c.result},
                  f.FromBob(f.TagOf(subscriptions[c.subscription]),
                            NotifyBody(packages[c.subscription], c.document)))
            << c.name;
        // The join has already raised its own event. A case without an event of its own must leave
        // that one line and nothing after it.
        EXPECT_EQ("JoinCompleted 0" + (c.events.empty() ? "" : ", " + c.events), f.handler.Events())
            << c.name;
        // Compared both ways: a roster with a bad address must log the warning, and the other
        // cases must not. The bad address in the selection is not inside a <uri> element, so no
        // warning is expected for it.
        const bool invalidUri = c.document.find("<uri>not a uri") != std::string::npos;
        EXPECT_EQ(invalidUri, capture.Has("E Invalid URI received in notify: not a uri")) << c.name;
    }
}

// A notify before the conference accepted the join is taken and dropped; a
// subscription that is not the membership's own is refused.
TEST(QelVizeMembership, NotifiesOutsideTheMembership)
{
    Fixture f;
    ASSERT_TRUE(f.membership->table->Join(f.membership));
    f.Answer("cJoin", "200+");
    ASSERT_EQ(QEL_VIZE_MEMBERSHIP_ACKNOWLEDGED, f.State());
    // The subscription can be addressed before it is active, since its dialog was created with its
    // own local tag. Bob gets a 200 although nobody hears of the roster.
    EXPECT_EQ(std::vector<int>{200}, f.FromBob(f.TagOf(f.m->participantSubscription),
                                               NotifyBody("participant", kFullRoster)));
    // Calls the membership's notify function directly, past the subscription and its state, so
    // that the membership's own check is tested too. It must report success and raise no event.
    EXPECT_EQ(0, QelVizeMembershipNotify(&f.m->subscriptionHandler, f.m->participantSubscription,
                                         "conf", kFullRoster.c_str()));
    EXPECT_EQ("", f.handler.Events());

    // Another subscription that reports to the membership.
    QelVector_QelString resources;
    QelVector_QelStringConstructDefault(&resources, xmltest::Allocator());
    QelVector_QelStringPushBack(&resources, &f.m->conferenceId);
    // Shares the package, the resource and the handler with the membership's participant
    // subscription. Only the identity of the subscription object differs, so that must be what
    // leads to the 470 below.
    QelSubscription* foreign = QelVizeSignalingStackCreateSubscription_(
        &f.p.alice, f.m->dialog.remote, "participant", &resources, &f.m->subscriptionHandler);
    QelVector_QelStringDestruct(&resources);
    ASSERT_NE(nullptr, foreign);
    // Activated so that the notify is handed on to the membership and not dropped on the way.
    ASSERT_TRUE(QelSubscriptionActivate(foreign));
    f.p.Settle();
    EXPECT_EQ(std::vector<int>{470},
              f.FromBob(f.TagOf(foreign), NotifyBody("participant", kFullRoster)));
    QelSubscriptionTerminate(foreign);
    // The test made this subscription and holds its creation reference, so the fixture will not
    // clean it up. The reference is counted on the dialog.
    QelVizeDialogRemoveReference(&static_cast<QelVizeSubscription*>(foreign->owner)->dialog);
}

// Bob's packet carrying one command to a dialog of alice's, built ahead so
// that threads only hand it over.
std::string BobPacket(const Fixture& f, unsigned transactionId, uint32_t localTag,
                      const std::string& body)
{
    // Reads the list of sent packets through Bob, and threads that use the membership append to
    // that list. This is why the packets are made before the threads start.
    return "<packet srcUri=\"" + f.Bob() +
           "\" dstUri=\"ravu:alice\" version=\"2\"><request transactionId=\"" +
           std::to_string(transactionId) + "\">" +
           Commands(" version=\"5\"", Command(77, static_cast<int>(localTag), body)) +
           "</request></packet>";
}

void Hand(Fixture& f, const std::string& packet)
{
    // Unlike Inject it does not settle afterwards. It runs on the threads of the tests, and
    // settling is left to the test's own thread once they have been joined.
    QelVizeSignalingStackProcessMessage(&f.p.alice, &f.p.aliceSession.session, packet.c_str(),
                                        packet.size());
}

// Notifies (under their subscription's handler lock) and generic data
// arrive on two threads while a third drives the membership; the handler,
// which itself calls the membership, sees every event once, in each
// thread's order, never two at a time.
TEST(QelVizeMembership, EventsFromSeveralThreadsArriveInOrderOneAtATime)
{
    constexpr int kEach = 40;
    Fixture f;
    f.Joined();
    QelMembership* membership = f.membership;
    // The yield invites another thread in while this call is still counted as inside, which gives
    // an overlap its best chance to show. The call to the membership would hang if events were
    // delivered under a lock that the call itself needs.
    f.handler.during = [membership](const std::string&)
    {
        std::this_thread::yield();
        membership->table->SetDynamicAudio(membership, 2);
    };
    std::vector<std::string> selections, generics;
    for (int i = 0; i < kEach; ++i)
    {
        // The ids run from 1000 to 1039 here and from 5000 to 5039 for the generic data, so that
        // no two packets share a transaction id. The number in each address is later used to check
        // the order.
        selections.push_back(BobPacket(
            f, 1000 + i, f.TagOf(f.m->selectedParticipantSubscription),
            NotifyBody("selectedparticipant", "<content><c>conf</c><sp generation=\"0\">sip:n" +
                                                  std::to_string(i) + "@x</sp></content>")));
        generics.push_back(BobPacket(f, 5000 + i, f.m->dialog.localTag,
                                     "<genericCommand protocol=\"p\"><content>" +
                                         std::to_string(i) + "</content></genericCommand>"));
    }
    std::thread notifier(
        [&]
        {
            for (const std::string& packet : selections)
                Hand(f, packet);
        });
    std::thread sender(
        [&]
        {
            for (const std::string& packet : generics)
                Hand(f, packet);
        });
    // Sends requests of its own while the other two threads deliver, so that calls into the
    // membership mix with its events.
    std::thread driver(
        [&]
        {
            for (int i = 0; i < kEach; ++i)
                membership->table->HideRemoteSource(membership, static_cast<uint32_t>(i));
        });
    notifier.join();
    sender.join();
    driver.join();
    f.p.Settle();
    EXPECT_FALSE(f.handler.overlapped);
    std::vector<std::string> fromNotifier, fromSender;
    // Reads the list without its mutex, which is fine here because the threads have been joined
    // and the pair has settled. The join's own event goes into neither list.
    for (const std::string& e : f.handler.events)
        if (e.rfind("Selected", 0) == 0)
            fromNotifier.push_back(e);
        else if (e.rfind("Generic", 0) == 0)
            fromSender.push_back(e);
    // Asserted and not merely expected, since the loop below would otherwise index past the end of
    // a list that came out short.
    ASSERT_EQ(static_cast<size_t>(kEach), fromNotifier.size());
    ASSERT_EQ(static_cast<size_t>(kEach), fromSender.size());
    for (int i = 0; i < kEach; ++i)
    {
        // Each thread's events must keep their own order. How the two sequences mix is left open,
        // as it differs from run to run.
        EXPECT_EQ("Selected [sip:n" + std::to_string(i) + "@x]", fromNotifier[i]);
        EXPECT_EQ("Generic NULL NULL 'p' '" + std::to_string(i) + "'", fromSender[i]);
    }
    // Leave and Terminate race with a last notify; whatever wins, nothing
    // follows Terminate.
    const std::string last = BobPacket(f, 9000, f.TagOf(f.m->participantSubscription),
                                       NotifyBody("participant", kFullRoster));
    std::thread late([&] { Hand(f, last); });
    membership->table->Leave(membership);
    membership->table->Terminate(membership);
    // The text of the events only ever grows, so an equal length after the late thread is done
    // means that nothing was added. Whether the roster made it in before Terminate does not
    // matter, because it is then part of both lengths.
    const size_t after = f.handler.Events().size();
    late.join();
    f.p.Settle();
    EXPECT_EQ(after, f.handler.Events().size());
}

// Holds a handler call until the test opens it.
struct Gate
{
    // Guards held and open. One condition variable serves both waits, so each change wakes all
    // waiters and each of them checks its own flag.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    // Never goes back to false: once the gate is open, a later Hold passes without waiting.
    bool open = false;
    void Hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        // Tells AwaitHeld that the handler call has begun. The mutex is still held here and is
        // given up only in the wait below, so Open cannot slip in between.
        changed.notify_all();
        // Bounded, as the wait below: a gate never opened (or never reached)
        // fails the test instead of hanging it.
        if (!changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; }))
            ADD_FAILURE() << "the gate was never opened";
    }
    bool AwaitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false after 20 seconds if no call arrived. If Hold was reached before this call,
        // the predicate is already true and there is no wait.
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return held; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Terminate waits for the handler call in progress on another thread and
// no call starts after it.
TEST(QelVizeMembership, TerminateWaitsForTheHandlerCall)
{
    Fixture f;
    f.Joined();
    Gate gate;
    f.handler.during = [&](const std::string& line)
    {
        // Blocks on the generic data only, so that any other event would pass through without
        // waiting for the gate.
        if (line.rfind("Generic", 0) == 0)
            gate.Hold();
    };
    const std::string generic = BobPacket(f, 700, f.m->dialog.localTag,
                                          "<genericCommand protocol=\"p\"><content>x</content>"
                                          "</genericCommand>");
    std::thread deliverer([&] { Hand(f, generic); });
    // Without this wait Terminate could win the race, and there would be no handler call for it to
    // wait for. It is EXPECT and not ASSERT, because an early return would destroy a std::thread
    // that is still joinable, which ends the whole process.
    EXPECT_TRUE(gate.AwaitHeld()) << "the handler call never began";
    // Written by the terminating thread while this one reads it, hence atomic.
    std::atomic<bool> terminated{false};
    std::thread terminator(
        [&]
        {
            f.membership->table->Terminate(f.membership);
            terminated = true;
        });
    // Gives Terminate time to return too early. The pause cannot fail a correct Terminate, which
    // stays blocked until the gate opens however slow the machine is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(terminated);
    gate.Open();
    // Joined while the fixture and the gate, both of which the threads use by reference, still
    // exist.
    terminator.join();
    deliverer.join();
    EXPECT_TRUE(terminated);
    // The subscription still hands a notify on; the membership drops it.
    EXPECT_EQ(0, QelVizeMembershipNotify(&f.m->subscriptionHandler,
                                         f.m->selectedParticipantSubscription, "conf",
                                         "<content><c>conf</c></content>"));
    EXPECT_EQ("JoinCompleted 0, Generic NULL NULL 'p' 'x'", f.handler.Events());
}

// Unknown policies on either side become the first one.
TEST(QelVizeMembership, PolicyTranslations)
{
    // Self view keeps 0 to 2 and turns the other inputs into 0. Dynamic view keeps 0 and gives 1
    // for everything else here, so the input 3 becomes 0 for the one and 1 for the other.
    const struct
    {
        int32_t in;
        int32_t self;
        int32_t dynamic;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {3, 0, 1}, {-1, 0, 1}};
    for (const auto& c : cases)
    {
        // Each row holds for both directions, so one expected value checks the To and the From
        // function.
        EXPECT_EQ(c.self, QelVizeSelfViewPolicyToSelfViewPolicy(c.in)) << c.in;
        EXPECT_EQ(c.self, QelVizeSelfViewPolicyFromSelfViewPolicy(c.in)) << c.in;
        EXPECT_EQ(c.dynamic, QelVizeDynamicViewPolicyToDynamicViewPolicy(c.in)) << c.in;
        EXPECT_EQ(c.dynamic, QelVizeDynamicViewPolicyFromDynamicViewPolicy(c.in)) << c.in;
    }
}

// Creation undoes everything when any allocation fails, with a mesh (three
// subscriptions) and without.
TEST(QelVizeMembership, CreationUndoesEverythingWhenAnAllocationFails)
{
    // The cast gives the list a single element type; a bare nullptr next to a string literal would
    // leave the type of the list undeducible.
    for (const char* meshId : {static_cast<const char*>(nullptr), "a-mesh-id-longer-than-small"})
    {
        Pair p;
        // Made before the allocator is exchanged, so that the allocations counted are those of the
        // membership and not those of the remote entity.
        QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(
            &p.alice.protocolStack, "ravu:bob;tag=B", &p.aliceSession.session);
        ASSERT_NE(nullptr, remote);
        QelAllocator* kept = p.alice.allocator;
        ExpectEveryAllocationFailureReported(
            [&](QelAllocator* a)
            {
                // Creation is to draw on the allocator under test, so it takes the place of the
                // stack's own for the length of one attempt.
                p.alice.allocator = a;
                QelVizeMembership* m = QelVizeMembershipCreate(
                    100, remote, "a-conference-id-longer-than-small", nullptr, meshId, &p.alice);
                const bool built = m != nullptr;
                if (built)
                {
                    EXPECT_EQ(meshId != nullptr, m->meshSubscription != nullptr);
                    // Dropped before the stack's own allocator is put back, so that a membership
                    // that was built is created and released with the same allocator in place.
                    QelVizeMembershipRemoveReference(m);
                }
                // Restored after a failed attempt as well, because the pair goes on using the
                // stack in the next attempt and in its own destruction.
                p.alice.allocator = kept;
                return built;
            });
        QelRemoteEntityRemoveReference(remote);
    }
}

// The thread that delivers keeps the membership alive: an event queued
// behind the handler call in progress may be the one on which the
// conference drops its last reference.
TEST(QelVizeMembership, TheLastReferenceMayGoInTheHandler)
{
    Fixture f;
    f.Joined();
    Gate gate;
    f.handler.during = [&](const std::string& line)
    {
        if (line.rfind("Terminated", 0) == 0)
        {
            // Set before the reference goes: from the next line on the membership may no longer
            // exist, and the fixture's destructor must know not to touch it.
            f.released = true;
            QelMembershipRemoveReference(f.membership);
        }
        else if (line.rfind("Selected", 0) == 0)
            gate.Hold();
    };
    const std::string selection =
        BobPacket(f, 700, f.TagOf(f.m->selectedParticipantSubscription),
                  NotifyBody("selectedparticipant", "<content><c>conf</c></content>"));
    std::thread deliverer([&] { Hand(f, selection); });
    EXPECT_TRUE(gate.AwaitHeld()) << "the handler call never began";
    // The server ends the membership meanwhile: its event waits behind the
    // call in progress and the registry lets the membership go.
    EXPECT_EQ(std::vector<int>{200}, f.ToMembership(kBodies.at("leave")));
    // The events can be read here because the blocked call does not hold the handler's mutex.
    // Terminated must not be among them yet.
    EXPECT_EQ("JoinCompleted 0, Selected []", f.handler.Events());
    gate.Open();
    // The delivering thread goes on from its Selected call to the queued Terminated, whose handler
    // drops the last reference. It then has to come back out through the membership's code, which
    // works only if that thread holds a reference of its own.
    deliverer.join();
    EXPECT_TRUE(f.released);
    // Checked without another Settle: the join above is enough, as the waiting event is delivered
    // on that thread before it ends.
    EXPECT_EQ("JoinCompleted 0, Selected [], Terminated 2", f.handler.Events());
}

} // namespace
