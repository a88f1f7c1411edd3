// The router table on the manual clock: the per-kind time heaps, the focus
// checks, Notify and local Update; a heap oracle over random operations;
// and the table set's fan-out.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ConfDataTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace confdatatest;

namespace
{

// Drives the router table through its public calls and then looks inside it, comparing stored
// times, heap tops and block links with values worked out by hand or by a simple model. Cases feed
// the table either direct calls or message text that the document helpers build and Notify parses.
// A set time is the manual clock minus the given age, so the clock must be set before the call
// whose stamp is checked. The last test moves up to the whole table set, where each block builds
// on the rows that earlier blocks left behind.
const QelTime kT = QelTimeSecs(1000);
const QelCsConfDataParserOnJoinType kDc = QELCSCONFDATAPARSERONJOINTYPE_DC;
const QelCsConfDataParserOnJoinType kActive = QELCSCONFDATAPARSERONJOINTYPE_Active;
const QelCsConfDataParserOnJoinType kCleared = QELCSCONFDATAPARSERONJOINTYPE_Cleared;

// Owns one router table for the length of a test: constructed on entry, destructed on scope exit.
// Copying is deleted because routers and heap blocks point at each other, and a copy would
// destruct the same storage twice.
struct Routers
{
    QelCsConfDataRouterData d;
    Routers() { EXPECT_NE(nullptr, QelCsConfDataRouterDataConstruct(&d, QelMallocAllocatorGet())); }
    ~Routers() { QelCsConfDataRouterDataDestruct(&d); }
    Routers(const Routers&) = delete;
    Routers& operator=(const Routers&) = delete;

    // Adds with one indication and age for every kind.
    bool Add(const std::string& id, QelCsConfDataParserOnJoinType ind, QelInt64 age,
             const std::optional<std::string>& focus = std::nullopt,
             const std::optional<std::string>& source = std::nullopt)
    {
        // The call reports its outcome into a list; the cases that use this helper look at the
        // table instead, so the list is dropped on return.
        RouterList list;
        // The arguments are five pairs, indication then age, in kind order: video block, audio
        // block, share block, video off, audio off. Passing the same two addresses five times
        // gives every kind the same set time.
        return QelCsConfDataRouterDataAddWithResultList(&d, Str(id), OptStr(focus), OptStr(source),
                                                        &ind, &age, &ind, &age, &ind, &age, &ind,
                                                        &age, &ind, &age, &list);
    }
    // Returns the table's own entry, not a copy, so a case can read its onJoin states and heap
    // blocks. The result is null for an id that is not in the table.
    QelCsConfDataRouter* Find(const std::string& id)
    {
        return QelCsConfDataRouterTableFind(&d.table, Str(id));
    }
    std::string Recent(int kind)
    {
        QelCsConfDataRouter* r = QelCsConfDataRouterTableGetRecentOnJoin(&d.table, kind);
        return r == nullptr ? "<none>" : Text(&r->routerId);
    }
};

// Pins the clock for each test and releases it afterwards. The clock is set through free functions
// and not through an object, so leaving it pinned would carry the fixed time into whatever test
// runs next.
class RouterTable : public ConfDataTest
{
  protected:
    void SetUp() override { QelTimeSetManualMonotonicTimeForTesting(kT); }
    void TearDown() override { QelTimeClearManualMonotonicTimeForTesting(); }
};

std::string RouterDoc(const std::string& items, bool full = false)
{
    // With full left false the document is an incremental update, so the routers it does not
    // mention are left alone. The items must be complete Routers elements, since they are pasted
    // in unescaped.
    return Doc(std::string("<RouterTable><Full>") + (full ? "true" : "false") + "</Full><Updates>" +
               items + "</Updates></RouterTable>");
}

// The age is written as a raw count of nanoseconds: 2000000000 stands for two seconds, as the
// ShareBlockOnJoin case shows.
std::string OnJoin(const std::string& kind, const std::string& ind, long long age)
{
    return "<" + kind + "><Indication>" + ind + "</Indication><Age>" + std::to_string(age) +
           "</Age></" + kind + ">";
}

// Builds the elements in kind order, so ShareBlockOnJoin, the third, lands in onJoin[2]. Naming an
// element in leaveOut drops just that one, which makes an incomplete Add; the default empty string
// matches none of them.
std::string AllOnJoin(const std::string& ind, long long age,
                      const std::string& leaveOut = std::string())
{
    std::string out;
    for (const char* k : {"VideoBlockOnJoin", "AudioBlockOnJoin", "ShareBlockOnJoin",
                          "VideoOffOnJoin", "AudioOffOnJoin"})
        if (k != leaveOut)
            out += OnJoin(k, ind, age);
    return out;
}

// Parses the text and hands it to the table as a received notification. The return value says
// whether the call succeeded, while changed says whether the table was altered; a skipped Add
// gives true and false.
bool Notify(Routers& r, const std::string& text, QelBool* changed,
            const QelString* focusId = nullptr)
{
    Parsed p(text);
    // EXPECT is used because an ASSERT contains a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_NE(nullptr, p.m) << text;
    Built result;
    *changed = false;
    return QelCsConfDataRouterDataRecvdNotify(&r.d, p.m, focusId, nullptr, &result.m, changed);
}

TEST_F(RouterTable, EdgeCases)
{
    // Each row gets its own table, log and clock reading from the loop at the end, so the rows do
    // not depend on their order.
    const struct
    {
        const char* name;
        std::function<void(Routers&, ConfDataLog&)> run;
    } cases[] = {
        {"Active set 5 s ago loses to Cleared set 1 s ago",
         [](Routers& r, ConfDataLog&)
         {
             // The older router is added first and the newer second, with set times kT - 5 s and
             // kT - 1 s. The later set time wins, whatever the indication, so Cleared can outrank
             // Active.
             ASSERT_TRUE(r.Add("old", kActive, QelTimeSecs(5)));
             ASSERT_TRUE(r.Add("new", kCleared, QelTimeSecs(1)));
             const QelCsConfDataRouterOnJoinState& s = r.Find("old")->onJoin[0];
             EXPECT_EQ(kT - QelTimeSecs(5), s.setTime);
             // The received time is the clock at the call, without the age taken off; only setTime
             // moves back by the five seconds.
             EXPECT_EQ(kT, s.receivedTime);
             EXPECT_EQ("new", r.Recent(QELCSCONFDATA_ONJOIN_VIDEO_BLOCK));
             EXPECT_EQ(kCleared, QelCsConfDataRouterTableGetRecentVideoBlockOnJoin(&r.d.table)
                                     ->onJoin[QELCSCONFDATA_ONJOIN_VIDEO_BLOCK]
                                     .indication);
         }},
        {"all-DC routers are in no heap",
         [](Routers& r, ConfDataLog&)
         {
             // DC means there is nothing to compete with, so the router is stored in the table but
             // owns no heap block: its blocks entries are null and every heap stays empty.
             ASSERT_TRUE(r.Add("dc", kDc, 0));
             for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
             {
                 EXPECT_EQ("<none>", r.Recent(k));
                 EXPECT_EQ(nullptr, r.Find("dc")->blocks[k]);
             }
         }},
        {"Active to DC moves the top",
         [](Routers& r, ConfDataLog&)
         {
             ASSERT_TRUE(r.Add("a", kActive, QelTimeSecs(3)));
             ASSERT_TRUE(r.Add("b", kActive, QelTimeSecs(1)));
             ASSERT_EQ("b", r.Recent(0));
             RouterList list;
             // Only the first indication is given. A null pointer leaves that kind as it was, so b
             // leaves heap 0 and a, set at kT - 3 s, becomes its top, while heap 1 still holds b
             // at kT - 1 s.
             EXPECT_TRUE(QelCsConfDataRouterDataChangeWithResultList(
                 &r.d, Str("b"), &kDc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, &list));
             EXPECT_EQ("a", r.Recent(0));
             EXPECT_EQ("b", r.Recent(1)); // the other kinds kept their blocks
         }},
        {"a negative Age is stored as 0",
         [](Routers& r, ConfDataLog&)
         {
             QelBool changed;
             ASSERT_TRUE(
                 Notify(r,
                        RouterDoc("<Routers><InfoType>Add</InfoType><RouterId>n</RouterId>" +
                                  AllOnJoin("Active", -7000000000LL) + "</Routers>"),
                        &changed));
             EXPECT_TRUE(changed);
             // Without the clamp, an age of minus seven seconds would give a set time of kT + 7 s,
             // and a router could outrank every honest one by claiming the future. Clamped to 0,
             // it is stamped kT.
             EXPECT_EQ(0, r.Find("n")->onJoin[2].age);
             EXPECT_EQ(kT, r.Find("n")->onJoin[2].setTime);
         }},
        {"an Add missing AudioOffOnJoin is skipped",
         [](Routers& r, ConfDataLog& log)
         {
             QelBool changed;
             ASSERT_TRUE(
                 Notify(r,
                        RouterDoc("<Routers><InfoType>Add</InfoType><RouterId>m</RouterId>" +
                                  AllOnJoin("Active", 0, "AudioOffOnJoin") + "</Routers>"),
                        &changed));
             // A bad item does not fail the whole notification: Notify returns true, the router is
             // left out and the flag stays false. The log names the item by number here, whereas a
             // local Update logs the router id.
             EXPECT_FALSE(changed);
             EXPECT_EQ(nullptr, r.Find("m"));
             EXPECT_TRUE(log.Contains("Could not add router 0 to table, skipping."));
         }},
        {"a ShareBlockOnJoin-only Change restamps that kind alone",
         [](Routers& r, ConfDataLog&)
         {
             ASSERT_TRUE(r.Add("s", kActive, QelTimeSecs(10)));
             // Moving the clock separates a fresh stamp from an old one. The new share state is kT
             // + 20 s - 2 s = kT + 18 s, and the kinds not mentioned keep kT - 10 s.
             QelTimeSetManualMonotonicTimeForTesting(kT + QelTimeSecs(20));
             QelBool changed;
             ASSERT_TRUE(Notify(
                 r,
                 RouterDoc("<Routers><InfoType>Change</InfoType><RouterId>s</RouterId>" +
                           OnJoin("ShareBlockOnJoin", "Cleared", 2000000000LL) + "</Routers>"),
                 &changed));
             EXPECT_TRUE(changed);
             const QelCsConfDataRouter* s = r.Find("s");
             EXPECT_EQ(kCleared, s->onJoin[2].indication);
             EXPECT_EQ(kT + QelTimeSecs(18), s->onJoin[2].setTime);
             // The heap orders by the time held in the block, so it must follow setTime; if only
             // the router's state moved, the heap would go on ranking by the old value.
             EXPECT_EQ(kT + QelTimeSecs(18), s->blocks[2]->time);
             EXPECT_EQ(kActive, s->onJoin[0].indication);
             EXPECT_EQ(kT - QelTimeSecs(10), s->onJoin[0].setTime);
         }},
        {"Remove without focus id of a cascaded router is refused",
         [](Routers& r, ConfDataLog& log)
         {
             // The router is added under focus id f, and from then on only a remove that names f
             // may take it out. A missing focus id and a wrong one are refused with different log
             // lines.
             ASSERT_TRUE(r.Add("c", kActive, 0, std::string("f")));
             RouterList list;
             EXPECT_FALSE(
                 QelCsConfDataRouterDataRemoveWithResultList(&r.d, Str("c"), nullptr, &list));
             EXPECT_TRUE(log.Contains("Router remove request with NULL focusId: c."));
             EXPECT_FALSE(
                 QelCsConfDataRouterDataRemoveWithResultList(&r.d, Str("c"), Str("g"), &list));
             EXPECT_TRUE(log.Contains("Router remove request from wrong focusId: c."));
             // The same list went through both refusals and is still empty, so a refused remove
             // reports no change.
             EXPECT_EQ(0u, list.size());
             EXPECT_TRUE(
                 QelCsConfDataRouterDataRemoveWithResultList(&r.d, Str("c"), Str("f"), &list));
             EXPECT_EQ("<none>", r.Recent(0));
         }},
        {"lower-case active reads as DC",
         [](Routers&, ConfDataLog&)
         {
             // Matching is case sensitive, and text that is not recognised falls back to 0, the
             // same value as DC. A null string does too, so a caller cannot tell a real DC from a
             // misspelt one.
             EXPECT_EQ(0, QelCsConfDataRouterOnJoinGetFromString(Str("active")));
             EXPECT_EQ(0, QelCsConfDataRouterOnJoinGetFromString(Str("DC")));
             EXPECT_EQ(0, QelCsConfDataRouterOnJoinGetFromString(nullptr));
             EXPECT_EQ(1, QelCsConfDataRouterOnJoinGetFromString(Str("Active")));
             EXPECT_EQ(2, QelCsConfDataRouterOnJoinGetFromString(Str("Cleared")));
             EXPECT_STREQ("UNKNOWN", QelCsConfDataRouterOnJoinStr(3));
         }},
        {"GetListAll with an excluded id",
         [](Routers& r, ConfDataLog&)
         {
             ASSERT_TRUE(r.Add("local", kActive, 0));
             ASSERT_TRUE(r.Add("fromG", kActive, 0, std::string("f"), std::string("g")));
             ASSERT_TRUE(r.Add("fromH", kActive, 0, std::string("f"), std::string("h")));
             RouterList list;
             // The excluded id is compared with the source, not the focus: fromG and fromH share
             // focus f, yet only fromG is left out. A router without a source, such as local, is
             // always listed here.
             EXPECT_EQ(2u, QelCsConfDataRouterTableGetListAll(&r.d.table, Str("g"), &list));
             std::vector<std::string> ids;
             for (QelSizeT i = 0; i < list.size(); ++i)
                 ids.push_back(Text(&list.v.begin[i].RouterId));
             // Sorted because the case checks which routers are listed, not the order in which the
             // table returns them.
             std::sort(ids.begin(), ids.end());
             EXPECT_EQ((std::vector<std::string>{"fromH", "local"}), ids);
         }},
        {"local Update: Add needs all five, Change stamps now",
         [](Routers& r, ConfDataLog& log)
         {
             Built result;
             QelBool changed = false;
             // The last indication is null, so the Add is skipped although the call itself returns
             // true. The second attempt passes DC there: DC counts as a given value, null does
             // not.
             ASSERT_TRUE(QelCsConfDataRouterDataUpdate(&r.d, QELCSCONFDATAPARSERITEMTYPE_Add,
                                                       Str("u"), &kActive, &kActive, &kActive,
                                                       &kActive, nullptr, &result.m, &changed));
             EXPECT_FALSE(changed);
             EXPECT_TRUE(log.Contains("Could not add router u to table, skipping."));
             ASSERT_TRUE(QelCsConfDataRouterDataUpdate(&r.d, QELCSCONFDATAPARSERITEMTYPE_Add,
                                                       Str("u"), &kActive, &kActive, &kActive,
                                                       &kActive, &kDc, &result.m, &changed));
             EXPECT_TRUE(changed);
             QelTimeSetManualMonotonicTimeForTesting(kT + 5);
             Built second;
             changed = false;
             ASSERT_TRUE(QelCsConfDataRouterDataUpdate(&r.d, QELCSCONFDATAPARSERITEMTYPE_Change,
                                                       Str("u"), nullptr, nullptr, nullptr, nullptr,
                                                       &kActive, &second.m, &changed));
             EXPECT_TRUE(changed);
             // A local Update carries no age, so the changed kind is stamped with the clock
             // itself, kT + 5. Kind 0 was not named and keeps the kT from the Add.
             EXPECT_EQ(kT + 5, r.Find("u")->onJoin[4].setTime);
             EXPECT_EQ(kT, r.Find("u")->onJoin[0].setTime);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Some rows move the clock, so it goes back to kT before the table for the next row is
        // built.
        QelTimeSetManualMonotonicTimeForTesting(kT);
        Routers r;
        ConfDataLog log;
        // A failed ASSERT inside a row returns from that row's lambda only, so the loop carries on
        // with the next row.
        c.run(r, log);
    }
}

// After every random add, change and remove, each kind's top has the latest
// set time among the routers whose indication is not DC, and every block's
// index is its position in its heap.
TEST_F(RouterTable, HeapOracle)
{
    Routers r;
    // The seed is fixed, so each run makes the same sequence and the step number in a failure
    // message is enough to find the operation again.
    std::mt19937 rng(0x40C7);
    // The model keeps, for each router id, the indication and set time of every kind. It has no
    // ordering of its own; the checks find the latest time by scanning it.
    std::map<std::string, std::array<std::pair<int, QelTime>, QELCSCONFDATA_ONJOIN_KINDS>> model;
    auto check = [&](int step)
    {
        for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
        {
            const QelCsConfDataRouterTableTimeHeap* heap = &r.d.table.heaps[k];
            QelSizeT expected = 0;
            QelTime best = INT64_MIN;
            for (const auto& [id, states] : model)
                if (states[k].first != kDc)
                {
                    ++expected;
                    best = std::max(best, states[k].second);
                }
            // Comes before the loop on purpose: once the heap size equals the expected count,
            // reading begin[i] below that count stays inside the heap.
            ASSERT_EQ(expected, QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrSize(heap))
                << "step " << step;
            for (QelSizeT i = 0; i < expected; ++i)
            {
                const QelCsConfDataRouterTableTimeHeapBlock* b = heap->begin[i];
                ASSERT_EQ(i, b->index) << "step " << step;
                // The links must agree both ways: the block names its router, and that router's
                // entry for this kind names the same block. Change and remove need this to find
                // the block to move or drop.
                ASSERT_EQ(b, b->router->blocks[k]);
                ASSERT_EQ(model[Text(&b->router->routerId)][k].second, b->time);
                if (i > 0)
                {
                    // The parent of position i is (i - 1) / 2, so positions 3 and 4 both have
                    // parent 1. A parent may equal its child but may not be older, which puts the
                    // latest time at position 0.
                    ASSERT_GE(heap->begin[(i - 1) / 2]->time, b->time) << "step " << step;
                }
            }
            QelCsConfDataRouter* top = QelCsConfDataRouterTableGetRecentOnJoin(&r.d.table, k);
            if (expected == 0)
            {
                ASSERT_EQ(nullptr, top);
            }
            else
            {
                // Compares times, not ids: when several routers share the latest set time, any of
                // them may be on top.
                ASSERT_EQ(best, model[Text(&top->routerId)][k].second) << "step " << step;
            }
        }
    };
    QelTime now = kT;
    for (int step = 0; step < 3000; ++step)
    {
        now += static_cast<QelTime>(rng() % 3); // equal times happen often
        QelTimeSetManualMonotonicTimeForTesting(now);
        // With just 24 ids over 3000 steps, adds often hit a router that exists, and changes and
        // removes often hit one that does not.
        const std::string id = "r" + std::to_string(rng() % 24);
        const int op = static_cast<int>(rng() % 3);
        RouterList list;
        if (op == 0)
        {
            QelCsConfDataParserOnJoinType ind[5];
            QelInt64 age[5];
            for (int k = 0; k < 5; ++k)
            {
                ind[k] = static_cast<QelCsConfDataParserOnJoinType>(rng() % 3);
                // Ages run from -1 to 4, so the clamp for negative ages is exercised as well.
                age[k] = static_cast<QelInt64>(rng() % 6) - 1;
            }
            ASSERT_TRUE(QelCsConfDataRouterDataAddWithResultList(
                &r.d, Str(id), nullptr, nullptr, &ind[0], &age[0], &ind[1], &age[1], &ind[2],
                &age[2], &ind[3], &age[3], &ind[4], &age[4], &list));
            // An Add for a known id replaces all five states, so the model overwrites them too.
            // With now at kT + 10, an age of 4 gives kT + 6 and an age of -1 gives kT + 10.
            for (int k = 0; k < 5; ++k)
                model[id][k] = {ind[k], now - std::max<QelInt64>(age[k], 0)};
        }
        else if (op == 1)
        {
            const int k = static_cast<int>(rng() % 5);
            const QelCsConfDataParserOnJoinType ind =
                static_cast<QelCsConfDataParserOnJoinType>(rng() % 3);
            const QelInt64 age = static_cast<QelInt64>(rng() % 4);
            // All pointers start as null and one kind is filled in, so the Change must restamp
            // that kind and leave the other four untouched.
            const QelCsConfDataParserOnJoinType* inds[5] = {};
            const QelInt64* ages[5] = {};
            inds[k] = &ind;
            ages[k] = &age;
            const bool ok = QelCsConfDataRouterDataChangeWithResultList(
                &r.d, Str(id), inds[0], ages[0], inds[1], ages[1], inds[2], ages[2], inds[3],
                ages[3], inds[4], ages[4], nullptr, &list);
            // A Change never creates a router: it succeeds exactly when the id is already in the
            // model.
            ASSERT_EQ(model.count(id) == 1, ok);
            if (ok)
                model[id][k] = {ind, now - age};
        }
        else
        {
            // Removing an id that is not there still returns true, just as erase on the model does
            // nothing for an unknown key.
            ASSERT_TRUE(QelCsConfDataRouterDataRemoveWithResultList(&r.d, Str(id), nullptr, &list));
            model.erase(id);
        }
        ASSERT_EQ(model.size(), QelCsConfDataRouterTableSize(&r.d.table));
        check(step);
        // An ASSERT inside check returns from the lambda alone. Without this test the loop would
        // run on with a broken heap and bury the first failure under later ones.
        if (HasFatalFailure())
            return;
    }
}

// ---------------------------------------------------------------- the table set

class ConfDataSet : public RouterTable
{
};

TEST_F(ConfDataSet, FanOutAndChangedFlag)
{
    QelCsConfData set;
    ASSERT_EQ(&set, QelCsConfDataConstruct(&set));
    {
        // A NULL result message changes nothing.
        Parsed p(RouterDoc("<Routers><InfoType>Add</InfoType><RouterId>x</RouterId>" +
                           AllOnJoin("Active", 0) + "</Routers>"));
        QelBool changed = true;
        EXPECT_FALSE(QelCsConfDataRecvdNotify(&set, p.m, nullptr, nullptr, nullptr, &changed));
        EXPECT_EQ(0u, QelCsConfDataRouterTableSize(&set.routerData.table));
    }
    {
        // Only a camera section: only the camera table changes; the flag is
        // cleared first and set because that section produced a result.
        Parsed p(Doc("<CameraTable><Full>false</Full><Updates><Cameras><InfoType>Add</InfoType>"
                     "<AltId>a</AltId><CameraId>c</CameraId><CameraName>n</CameraName>"
                     "<CameraType>t</CameraType><CameraControl>Camera</CameraControl>"
                     "<CameraSource>s</CameraSource><CameraStatus>Ready</CameraStatus>"
                     "<ParticipantUri>u</ParticipantUri></Cameras></Updates></CameraTable>"));
        ASSERT_NE(nullptr, p.m);
        Built result;
        QelBool changed = false;
        // This camera has participant uri u, as do the recorder and participant added in the next
        // block, which is what lets a single endpoint departure take them out later.
        ASSERT_TRUE(QelCsConfDataRecvdNotify(&set, p.m, nullptr, nullptr, &result.m, &changed));
        EXPECT_TRUE(changed);
        EXPECT_EQ(1u, QelCsConfDataCameraTableSize(&set.cameraData.table));
        QelBool full;
        EXPECT_TRUE(QelCsConfDataMessageHasCameraTable(&result.m, &full));
        EXPECT_FALSE(QelCsConfDataMessageHasRouterTable(&result.m, &full));
        // The same again produces a result too (a replacement), but a
        // removal of something absent does not: the flag is cleared.
        Parsed none(Doc("<CameraTable><Full>false</Full><Updates><Cameras><InfoType>Remove"
                        "</InfoType><AltId>z</AltId><CameraId>z</CameraId></Cameras></Updates>"
                        "</CameraTable>"));
        Built empty;
        // Set to true beforehand so that a false afterwards proves the call cleared the flag,
        // rather than never touching it.
        changed = true;
        ASSERT_TRUE(QelCsConfDataRecvdNotify(&set, none.m, nullptr, nullptr, &empty.m, &changed));
        EXPECT_FALSE(changed);
    }
    {
        // Four sections: the result holds the four kinds.
        Parsed p(Doc("<RecorderTable><Full>false</Full><Updates><Recorders><InfoType>Add"
                     "</InfoType><AltId>a</AltId><RecorderId>r</RecorderId><RecorderName>n"
                     "</RecorderName><RecorderType>t</RecorderType><RecorderControl>c"
                     "</RecorderControl><RecorderSource>s</RecorderSource><RecorderStatus>"
                     "Recording</RecorderStatus><ParticipantUri>u</ParticipantUri></Recorders>"
                     "</Updates></RecorderTable>"
                     "<ParticipantTable><Full>false</Full><Updates><Participants><InfoType>Add"
                     "</InfoType><AltId>a</AltId><EndpointId>e</EndpointId><ParticipantUri>u"
                     "</ParticipantUri><UserId/><ClientType>Guest</ClientType><Clearance>None"
                     "</Clearance><Job>None</Job><VideoBlocked>false</VideoBlocked><AudioBlocked>"
                     "false</AudioBlocked><ShareBlocked>false</ShareBlocked></Participants>"
                     "</Updates></ParticipantTable>"
                     "<RouterTable><Full>false</Full><Updates><Routers><InfoType>Add</InfoType>"
                     "<RouterId>x</RouterId>" +
                     AllOnJoin("Active", 0) + "</Routers></Updates></RouterTable>"));
        ASSERT_NE(nullptr, p.m);
        Built result;
        QelBool changed = false;
        ASSERT_TRUE(QelCsConfDataRecvdNotify(&set, p.m, nullptr, nullptr, &result.m, &changed));
        EXPECT_TRUE(changed);
        EXPECT_EQ(1u, QelCsConfDataRecorderTableSize(&set.recorderData.table));
        EXPECT_EQ(1u, QelCsConfDataParticipantTableSize(&set.participantData.table));
        EXPECT_EQ(1u, QelCsConfDataRouterTableSize(&set.routerData.table));
        // The recorder arrived with status Recording, so it counts towards the set's running total
        // as well as the table size.
        EXPECT_EQ(1u, set.recorderData.recordingCount);
        // The sections come out in the fan-out order.
        const std::string text = Encode(&result.m);
        const size_t recorder = text.find("<RecorderTable>");
        const size_t router = text.find("<RouterTable>");
        const size_t participant = text.find("<ParticipantTable>");
        // find returns npos, the largest size_t, when a section is missing, and that would satisfy
        // the less-than check below; so the participant section must be shown to exist first.
        ASSERT_NE(std::string::npos, participant);
        EXPECT_LT(recorder, router);
        EXPECT_LT(recorder, participant);
    }
    {
        Built snapshot;
        // A newly added endpoint has seen no earlier updates, so it gets whole tables: each
        // section must be present with its Full flag true, unlike the incremental results above.
        EXPECT_TRUE(QelCsConfDataEndpointAdded(&set, &snapshot.m));
        QelBool full = false;
        for (auto has :
             {QelCsConfDataMessageHasCameraTable, QelCsConfDataMessageHasRecorderTable,
              QelCsConfDataMessageHasRouterTable, QelCsConfDataMessageHasParticipantTable})
        {
            EXPECT_TRUE(has(&snapshot.m, &full));
            EXPECT_TRUE(full);
        }
        // The endpoint leaving takes its camera, recorder and participant;
        // the router stays, as routers belong to no endpoint.
        Built left;
        QelBool changed = false;
        // The endpoint is matched by participant uri. The router added earlier has no such field,
        // so its table still has one row afterwards.
        EXPECT_TRUE(QelCsConfDataEndpointLeft(&set, Str("u"), &left.m, &changed));
        EXPECT_TRUE(changed);
        EXPECT_EQ(0u, QelCsConfDataCameraTableSize(&set.cameraData.table));
        EXPECT_EQ(0u, QelCsConfDataParticipantTableSize(&set.participantData.table));
        EXPECT_EQ(1u, QelCsConfDataRouterTableSize(&set.routerData.table));
        // A Publish never touches participants or routers.
        Parsed pub(RouterDoc("<Routers><InfoType>Remove</InfoType><RouterId>x</RouterId>"
                             "</Routers>"));
        Built result;
        changed = true;
        // The call succeeds although it has nothing to apply: the router Remove is ignored, the
        // flag is cleared and router x is still in the table.
        EXPECT_TRUE(QelCsConfDataRecvdPublish(&set, pub.m, Str("u"), &result.m, &changed));
        EXPECT_FALSE(changed);
        EXPECT_EQ(1u, QelCsConfDataRouterTableSize(&set.routerData.table));
    }
    // Clear empties the tables but leaves the set constructed, so it can still be queried. The
    // heaps must be emptied with the routers, or the top of kind 0 would point at a router that is
    // gone.
    QelCsConfDataClear(&set);
    EXPECT_EQ(nullptr, QelCsConfDataRouterTableGetRecentOnJoin(&set.routerData.table, 0));
    EXPECT_EQ(0u, set.recorderData.recordingCount);
    QelCsConfDataDestruct(&set);
}

} // namespace
