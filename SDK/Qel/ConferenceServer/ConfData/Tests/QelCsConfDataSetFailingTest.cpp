// Participant and router operations under failing allocations: each
// allocation in turn fails, and the operation either succeeds with exactly
// the normal outcome or fails leaving the table, the time heaps and the
// result list as they were.
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ConfDataTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace confdatatest;

namespace
{

// Allocations seen since the latest Failing was constructed. g_failAt is the one-based number of
// the allocation to refuse, and zero refuses none.
size_t g_calls = 0;
size_t g_failAt = 0;
// The count rises before the test, so with g_failAt at 3 the first two calls reach malloc, the
// third returns null and the fourth succeeds again. One failure per run means that cleanup code
// which allocates is not starved as well.
void* FailingMalloc(size_t size)
{
    ++g_calls;
    return g_failAt != 0 && g_calls == g_failAt ? nullptr : malloc(size);
}

// Scope guard that turns the failing allocator on for one operation. The counters are globals, so
// two guards must not overlap: the second would reset the count of the first.
struct Failing
{
    explicit Failing(size_t n)
    {
        // The counters are reset before the hook goes in, so that no allocation is judged against
        // the numbers of the previous run.
        g_calls = 0;
        g_failAt = n;
        QelMemorySetMallocForTesting(FailingMalloc);
    }
    ~Failing()
    {
        QelMemorySetMallocForTesting(nullptr);
        g_failAt = 0;
    }
    // Tells whether the nth allocation was asked for, and so whether a failure was injected at
    // all. Ask while the guard is alive: the destructor zeroes g_failAt, after which this
    // comparison would hold for any count.
    bool Reached() const { return g_calls >= g_failAt; }
};

const QelCsConfDataParserOnJoinType kActive = QELCSCONFDATAPARSERONJOINTYPE_Active;
const QelCsConfDataParserOnJoinType kDc = QELCSCONFDATAPARSERONJOINTYPE_DC;

// A set with two direct participants, an indirect one, and three routers.
struct State
{
    QelCsConfData set;
    ParticipantList people;
    RouterList routers;
    // Each State is built with the same calls, so the Rows texts of two States can be compared
    // directly. Of the two Active routers r2 has the smaller age, and so the later set time; r3 is
    // DC.
    State()
    {
        QelCsConfDataConstruct(&set);
        AddPerson("a", "ea", "ua", nullptr);
        AddPerson("b", "eb", "ub", nullptr);
        Str f("f");
        AddPerson("i", "ei", "ui", f);
        AddRouter("r1", kActive, 5);
        AddRouter("r2", kActive, 1);
        AddRouter("r3", kDc, 0);
    }
    ~State() { QelCsConfDataDestruct(&set); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The strings are made before an operation under test starts, so that
    // only the operation's own allocations fail.
    bool AddPerson(const QelString* alt, const QelString* e, const QelString* u,
                   const QelString* focus)
    {
        // Each person gets 1 for the three integers and false for the three flags.
        const QelInt n = 1;
        const QelBool no = false;
        return QelCsConfDataParticipantDataAddWithResultList(&set.participantData, alt, u, focus,
                                                             nullptr, e, nullptr, &n, &n, &n, &no,
                                                             &no, &no, &people);
    }
    // For setup only: the Str temporaries live until the call returns, but making them here would
    // add allocations to an operation under test.
    bool AddPerson(const std::string& alt, const std::string& e, const std::string& u,
                   const QelString* focus)
    {
        return AddPerson(Str(alt), Str(e), Str(u), focus);
    }
    bool AddRouter(const QelString* id, QelCsConfDataParserOnJoinType ind, QelInt64 age)
    {
        // The same indication and age go in five times, once for each on-join kind, so the kinds
        // start out alike.
        return QelCsConfDataRouterDataAddWithResultList(&set.routerData, id, nullptr, nullptr, &ind,
                                                        &age, &ind, &age, &ind, &age, &ind, &age,
                                                        &ind, &age, &routers);
    }
    bool AddRouter(const std::string& id, QelCsConfDataParserOnJoinType ind, QelInt64 age)
    {
        return AddRouter(Str(id), ind, age);
    }
    // Everything the tables hold, in a stable order.
    std::string Rows()
    {
        std::vector<std::string> rows;
        QelList_QelVoidPtr all;
        QelList_QelVoidPtrConstructDefault(&all, QelMallocAllocatorGet());
        QelCsConfDataParticipantTableGetAll(&set.participantData.table, &all);
        QelCsConfDataRouterTableGetAll(&set.routerData.table, &all);
        QelList_QelVoidPtrDestruct(&all);
        for (QelCsConfDataMapEntry e =
                 QelUnordered_QelString__QelVoidPtrBegin(&set.participantData.table.primary);
             e != QelUnordered_QelString__QelVoidPtrEnd(&set.participantData.table.primary);
             e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                 QelListLinksOf_(e)->next))
        {
            auto* p = static_cast<QelCsConfDataParticipant*>(e->value.second);
            std::ostringstream os;
            // The last digit is 1 when the endpoint id index leads back to this same record. A
            // rollback that restored the primary map but left the index stale would change it.
            os << "P " << Text(&p->altId) << " " << Text(&p->endpointId) << " "
               << Text(&p->participantUri) << " " << Text(&p->focusId) << " " << p->clearance
               << p->job << p->videoBlocked << p->audioBlocked << p->shareBlocked << " "
               << (QelCsConfDataParticipantTableFindByEndpointId(&set.participantData.table,
                                                                 &p->endpointId) == p);
            rows.push_back(os.str());
        }
        for (QelCsConfDataMapEntry e =
                 QelUnordered_QelString__QelVoidPtrBegin(&set.routerData.table.primary);
             e != QelUnordered_QelString__QelVoidPtrEnd(&set.routerData.table.primary);
             e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                 QelListLinksOf_(e)->next))
        {
            auto* r = static_cast<QelCsConfDataRouter*>(e->value.second);
            std::ostringstream os;
            // Each kind prints as indication, set time and whether the router has a heap block for
            // it, so a block lost or left behind shows even when the state itself is right.
            os << "R " << Text(&r->routerId);
            for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
                os << " " << r->onJoin[k].indication << "@" << r->onJoin[k].setTime << "/"
                   << (r->blocks[k] != nullptr);
            rows.push_back(os.str());
        }
        for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
        {
            // The heap size is printed beside the top router because a leftover block below the
            // top would not change which router is returned.
            QelCsConfDataRouter* top =
                QelCsConfDataRouterTableGetRecentOnJoin(&set.routerData.table, k);
            rows.push_back("top " + std::to_string(k) + " " +
                           (top ? Text(&top->routerId) : std::string("-")) + " of " +
                           std::to_string(QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrSize(
                               &set.routerData.table.heaps[k])));
        }
        // Walking an unordered map gives no fixed order, so the lines are sorted before they are
        // joined.
        std::sort(rows.begin(), rows.end());
        std::string out;
        for (const std::string& row : rows)
            out += row + "\n";
        // The list sizes expose a result item that was appended and then not withdrawn when the
        // operation failed. Only the number of items is compared, not their contents.
        return out + "items " + std::to_string(people.size()) + " " +
               std::to_string(routers.size());
    }
};

class ConfDataSetFailing : public ConfDataTest
{
  protected:
    // The clock stands still, so the set times worked out in separate States are equal and their
    // texts can match.
    void SetUp() override { QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100)); }
    void TearDown() override { QelTimeClearManualMonotonicTimeForTesting(); }
};

// Runs each operation once undisturbed to learn its normal outcome, then repeats it on a new State
// with allocation 1, 2, 3 and so on failing. An operation that makes four allocations fails at n
// from 1 to 4; at n = 5 the count stops at 4, Reached is false and the loop ends.
TEST_F(ConfDataSetFailing, EveryAllocationFailureLeavesNoTrace)
{
    const QelInt owner = 1;
    const QelBool yes = true;
    const Str a("a"), b("b"), c("c"), ec("ec"), uc("uc"), ex("ex"), ux("ux"), r1("r1"), r2("r2"),
        r4("r4");
    const QelCsConfDataParserOnJoinType cleared = QELCSCONFDATAPARSERONJOINTYPE_Cleared;
    const struct
    {
        const char* name;
        std::function<bool(State*)> run;
        // A router change whose new heap block cannot be made keeps its new
        // state without the block, and says so.
        bool mayLoseBlock = false;
    } ops[] = {
        {"add participant", [&](State* s) { return s->AddPerson(c, ec, uc, nullptr); }},
        {"replace participant", [&](State* s) { return s->AddPerson(a, ex, ux, nullptr); }},
        {"remove participant",
         [&](State* s)
         {
             return QelCsConfDataParticipantDataRemoveWithResultList(&s->set.participantData, b,
                                                                     nullptr, true, &s->people);
         }},
        {"change participant",
         [&](State* s)
         {
             // The integers are 1 already, so owner changes nothing that Rows prints; the flag
             // going from false to true is what sets the outcome apart from the start.
             return QelCsConfDataParticipantDataChangeWithResultList(
                 &s->set.participantData, a, &owner, nullptr, &yes, nullptr, nullptr, nullptr, true,
                 &s->people);
         }},
        {"add router", [&](State* s) { return s->AddRouter(r4, kActive, 0); }},
        {"replace router", [&](State* s) { return s->AddRouter(r1, kDc, 0); }},
        {"remove router",
         [&](State* s)
         {
             // r2 has the latest Active set time, so its removal also has to bring another router
             // to the top of the heaps.
             return QelCsConfDataRouterDataRemoveWithResultList(&s->set.routerData, r2, nullptr,
                                                                &s->routers);
         }},
        {"change router, block kept",
         [&](State* s)
         {
             const QelInt64 age = 0;
             return QelCsConfDataRouterDataChangeWithResultList(
                 &s->set.routerData, r1, &cleared, &age, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, &s->routers);
         },
         true},
    };
    for (const auto& op : ops)
    {
        SCOPED_TRACE(op.name);
        std::string done;
        {
            State s;
            ASSERT_TRUE(op.run(&s));
            done = s.Rows();
        }
        for (size_t n = 1;; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n));
            State s;
            const std::string before = s.Rows();
            bool ok, reached;
            ConfDataLog log;
            {
                // The inner block removes the hook before Rows runs, since Rows fills a list from
                // the malloc allocator and its allocations must neither fail nor be counted.
                Failing failing(n);
                ok = op.run(&s);
                reached = failing.Reached();
            }
            const std::string rows = s.Rows();
            // The exception needs all of its conditions: an operation marked for it, reported
            // success, a differing state and the logged warning. A block lost without the message
            // still fails the comparison below.
            if (!(op.mayLoseBlock && ok && rows != done &&
                  log.Contains("QelCsConfDataRouterTableUpdateVideoBlockOnJoin failed, "
                               "VideoBlockOnJoin may be incorrect")))
            {
                EXPECT_EQ(ok ? done : before, rows);
            }
            // The loop ends on the count and not on success, because an operation may absorb a
            // failed allocation and still return true while later allocations remain to be tried.
            if (!reached)
            {
                EXPECT_TRUE(ok);
                break;
            }
        }
    }
}

} // namespace
