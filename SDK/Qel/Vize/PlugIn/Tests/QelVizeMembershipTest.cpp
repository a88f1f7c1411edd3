// The client conference membership against a server scripted by hand over
// the scripted session pair, on the manual clock: every row of its state
// table, the notifies it turns into events, the documents it sends, and
// event delivery across threads.
#include <gtest/gtest.h>

#include <atomic>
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

namespace
{

using viztest::Command;
using viztest::Commands;
using viztest::kS;
using viztest::Pair;
using viztest::Results;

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
    std::string result = QelStringGetCStr(&text);
    QelStringDestruct(&text);
    return result;
}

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

template <class V, class E> std::string List(const V* v, std::string (*text)(const E*))
{
    std::vector<std::string> items;
    for (const E* e = v->begin; e != v->end; ++e)
        items.push_back(text(e));
    return "[" + Join(items, "; ") + "]";
}

std::string StringText(const QelString* s)
{
    return QelStringGetCStr(s);
}

// The conference side: every event as a line. Calls may come from any
// thread; a second call while one is in progress is recorded as overlap.
struct Handler
{
    QelMembershipHandler base;
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::function<void(const std::string&)> during; // runs inside each call

    static Handler* Of(QelMembershipHandler* h) { return reinterpret_cast<Handler*>(h); }
    static void Add(QelMembershipHandler* h, const std::string& line)
    {
        Handler* self = Of(h);
        if (self->inside.fetch_add(1) != 0)
            self->overlapped = true;
        {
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
        Add(h, std::string("Generic ") + (source ? source : "NULL") + " " +
                   (destination ? destination : "NULL") + " '" + protocol + "' '" + content + "'");
    }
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
    std::unique_ptr<Pair> owned = std::make_unique<Pair>();
    Pair& p = *owned;
    Handler handler;
    QelMembership* membership = nullptr;
    QelVizeMembership* m = nullptr;
    std::set<unsigned> answered;
    std::vector<std::string> log; // table slot results and alice's answers to bob

    explicit Fixture(const char* meshId = nullptr)
    {
        p.aliceSession.deliverToPeer = false;
        membership = QelVizeSignalingStackCreateMembership(
            &p.alice, "conf", &p.aliceSession.session, &handler.base, meshId);
        EXPECT_NE(nullptr, membership);
        m = viztest::Of(membership);
    }
    ~Fixture()
    {
        membership->table->Terminate(membership);
        p.Settle();
        QelMembershipRemoveReference(membership);
    }
    int32_t State()
    {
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
        QelVizeSignalingStackProcessMessage(&p.alice, &p.aliceSession.session, packet.c_str(),
                                            packet.size());
        p.Settle();
    }
    // Answers each request carrying the command not answered yet; a
    // result ending in "+" carries bob's tag 77.
    void Answer(const std::string& command, const std::string& result, bool firstOnly = false)
    {
        const bool tagged = result.back() == '+';
        for (const Request& r : Requests())
        {
            if (r.command != command || !answered.insert(r.id).second)
                continue;
            Inject("<response transactionId=\"" + std::to_string(r.id) +
                   "\"><replies version=\"5\"><from>ravu:bob</from><reply result=\"" +
                   std::to_string(std::stoi(result)) + "\"><dialogId><local>1</local>" +
                   (tagged ? "<remote>77</remote>" : "") +
                   "</dialogId></reply></replies></response>");
            if (firstOnly)
                break;
        }
    }
    // A command from bob's dialog 77 to the local dialog; alice's results.
    std::vector<int> FromBob(uint32_t localTag, const std::string& body)
    {
        static unsigned next = 900;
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
        return static_cast<QelVizeSubscription*>(s->owner)->dialog.localTag;
    }
    // Joined: the join answered and accepted, the subscriptions active.
    void Joined()
    {
        EXPECT_TRUE(membership->table->Join(membership));
        p.Settle();
        Answer("cJoin", "200+");
        EXPECT_EQ(std::vector<int>{200}, ToMembership("<conferenceAccept/>"));
        Answer("sub", "200+");
        EXPECT_EQ(QEL_VIZE_MEMBERSHIP_JOINED, State());
    }
};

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
            const std::string command = rest.substr(0, rest.find(' '));
            f.Answer(command, rest.substr(command.size() + 1), verb == "answer1");
        }
        else if (verb == "bob")
        {
            const std::vector<int> results = f.ToMembership(kBodies.at(rest));
            f.log.push_back("bob " + rest + "=" +
                            (results.empty() ? "none" : std::to_string(results[0])));
        }
        else
            ADD_FAILURE() << "unknown step " << step;
        f.p.Settle();
    }
}

// Every row of the membership's state table, bob scripted by hand.
TEST(QelVizeMembership, StateTable)
{
    const struct
    {
        const char* name;
        std::vector<std::string> steps;
        int32_t state;
        const char* events;
        const char* sent; // alice's requests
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
        Fixture f;
        RunSteps(f, c.steps);
        EXPECT_EQ(c.state, f.State()) << c.name;
        EXPECT_EQ(c.events, f.handler.Events()) << c.name;
        EXPECT_EQ(c.sent, f.Sent()) << c.name;
        EXPECT_EQ(c.log, Join(f.log)) << c.name;
    }
}

} // namespace
