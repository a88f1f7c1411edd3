// The participant and router tables against a reference model written from
// their rules alone (ordered maps), through random Notify documents applied
// to a whole table set on the manual clock: after every document the tables
// hold what the model holds, the changed flag is set exactly when the model
// expects a result, and each on-join kind's most recent router is one with
// the model's latest set time.
#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>

#include "ConfDataTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace confdatatest;

namespace
{

// Expected state of one participant, keyed by altId in the map. clearance and job are indexes into
// kClearances and kJobs and are compared directly with the table's numbers, so the order of those
// arrays matters.
struct ModelParticipant
{
    std::string endpointId, uri;
    int clearance = 0, job = 0;
    // Indexed like kFlags: video, audio, share. The comparison after each document builds its
    // array in the same order.
    std::array<bool, 3> blocked{};
};

// Expected on-join state of one router, with both arrays indexed by kind. The defaults describe a
// router without any state: indication 0, which is DC, and set time 0.
struct ModelRouter
{
    std::array<int, 5> indication{};
    std::array<QelTime, 5> setTime{};
};

// The position in this list is also the kind number used for onJoin and for the most recent
// lookup, so reordering it would compare one kind with another.
const char* const kKinds[] = {"VideoBlockOnJoin", "AudioBlockOnJoin", "ShareBlockOnJoin",
                              "VideoOffOnJoin", "AudioOffOnJoin"};
// The index is the number the table is expected to store, and 0 (DC) keeps a router out of the
// search for the most recent one.
const char* const kIndications[] = {"DC", "Active", "Cleared"};
const char* const kClearances[] = {"None", "Owner", "Admin", "Moderator"};
const char* const kJobs[] = {"None", "Lecturer"};
const char* const kFlags[] = {"VideoBlocked", "AudioBlocked", "ShareBlocked"};

class ConfDataSetModel : public ConfDataTest
{
  protected:
    void SetUp() override { QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(500)); }
    void TearDown() override { QelTimeClearManualMonotonicTimeForTesting(); }
};

// Each step writes a document and applies the same items to the model in the same order, then
// sends the document and compares. Later items in a document therefore see the effect of earlier
// ones, in the model as in the tables.
TEST_F(ConfDataSetModel, RandomNotifyDocuments)
{
    QelCsConfData set;
    ASSERT_EQ(&set, QelCsConfDataConstruct(&set));
    std::map<std::string, ModelParticipant> people;
    std::map<std::string, ModelRouter> routers;
    // The seed is fixed and mt19937 is fully specified, so a failing step number can be
    // reproduced. Taking the remainder avoids the standard distributions, whose results differ
    // between libraries.
    std::mt19937 rng(0x5E7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    QelTime now = QelTimeSecs(500);
    for (int step = 0; step < 400; ++step)
    {
        // Time advances by 0, 1 or 2 units, so different steps often share a time and set times
        // tie.
        now += pick(3);
        QelTimeSetManualMonotonicTimeForTesting(now);
        bool expectResult = false;
        std::string body;
        // Participants: small id spaces so that keys collide often.
        if (pick(4) != 0)
        {
            const bool full = pick(10) == 0;
            if (full)
            {
                // Clearing comes before the items because a full table replaces what was there. A
                // result is expected even if the model was already empty.
                people.clear();
                expectResult = true;
            }
            body += std::string("<ParticipantTable><Full>") + (full ? "true" : "false") +
                    "</Full><Updates>";
            for (int n = pick(4); n > 0; --n)
            {
                const std::string alt = "a" + std::to_string(pick(6));
                const int op = pick(3);
                body += "<Participants>";
                if (op == 0)
                {
                    body += "<InfoType>Remove</InfoType><AltId>" + alt + "</AltId>";
                    // erase returns 0 for an unknown altId, which leaves the expectation as it
                    // was: removing an absent participant is no change.
                    expectResult |= people.erase(alt) == 1;
                }
                else if (op == 1)
                {
                    body += "<InfoType>Change</InfoType><AltId>" + alt + "</AltId>";
                    // A Change for an unknown altId still goes into the document, but the model
                    // ignores it and expects no result from it.
                    auto it = people.find(alt);
                    const int clearance = pick(4), flag = pick(3);
                    const bool value = pick(2) == 1;
                    body += std::string("<Clearance>") + kClearances[clearance] + "</Clearance>";
                    body += std::string("<") + kFlags[flag] + ">" + (value ? "true" : "false") +
                            "</" + kFlags[flag] + ">";
                    if (it != people.end())
                    {
                        it->second.clearance = clearance;
                        it->second.blocked[flag] = value;
                        // Counts as a result even when the drawn values equal the stored ones.
                        expectResult = true;
                    }
                }
                else
                {
                    ModelParticipant p;
                    p.endpointId = "e" + std::to_string(pick(6));
                    p.uri = "u" + std::to_string(pick(6));
                    p.clearance = pick(4);
                    p.job = pick(2);
                    for (bool& b : p.blocked)
                        b = pick(2) == 1;
                    body += "<InfoType>Add</InfoType><AltId>" + alt + "</AltId><EndpointId>" +
                            p.endpointId + "</EndpointId><ParticipantUri>" + p.uri +
                            "</ParticipantUri><UserId/><ClientType>Guest</ClientType><Clearance>" +
                            kClearances[p.clearance] + "</Clearance><Job>" + kJobs[p.job] +
                            "</Job>";
                    for (int f = 0; f < 3; ++f)
                        body += std::string("<") + kFlags[f] + ">" +
                                (p.blocked[f] ? "true" : "false") + "</" + kFlags[f] + ">";
                    // Another participant holding the endpoint id or URI
                    // refuses the add; the same altId is replaced.
                    bool conflict = false;
                    // If a1 holds e2 and u3, adding a4 with e2 and u5 is refused because of the
                    // endpoint id, while adding a1 again with e2 and u0 replaces the old a1.
                    for (const auto& [other, q] : people)
                        if (other != alt && (q.endpointId == p.endpointId || q.uri == p.uri))
                            conflict = true;
                    if (!conflict)
                    {
                        people[alt] = p;
                        expectResult = true;
                    }
                }
                body += "</Participants>";
            }
            body += "</Updates></ParticipantTable>";
        }
        if (pick(3) != 0)
        {
            const bool full = pick(10) == 0;
            if (full)
            {
                routers.clear();
                expectResult = true;
            }
            body +=
                std::string("<RouterTable><Full>") + (full ? "true" : "false") + "</Full><Updates>";
            for (int n = pick(4); n > 0; --n)
            {
                const std::string id = "r" + std::to_string(pick(8));
                const int op = pick(3);
                body += "<Routers>";
                if (op == 0)
                {
                    body += "<InfoType>Remove</InfoType><RouterId>" + id + "</RouterId>";
                    expectResult |= routers.erase(id) == 1;
                }
                else
                {
                    body += std::string("<InfoType>") + (op == 1 ? "Change" : "Add") +
                            "</InfoType><RouterId>" + id + "</RouterId>";
                    // Starting from the current state lets a Change keep the kinds it does not
                    // mention. An Add names all five, so nothing of the copied state survives it.
                    ModelRouter next = routers.count(id) ? routers[id] : ModelRouter{};
                    for (int k = 0; k < 5; ++k)
                    {
                        // Only a Change leaves kinds out. It may leave out all five and still
                        // counts as a result when the router is known.
                        if (op == 1 && pick(2) == 0)
                            continue;
                        const int ind = pick(3);
                        // Ages run from -1 to 3. A negative age is treated as 0, so -1 gives a set
                        // time of now and 3 gives now - 3.
                        const long long age = pick(5) - 1;
                        body += std::string("<") + kKinds[k] + "><Indication>" + kIndications[ind] +
                                "</Indication><Age>" + std::to_string(age) + "</Age></" +
                                kKinds[k] + ">";
                        next.indication[k] = ind;
                        next.setTime[k] = now - std::max(age, 0LL);
                    }
                    // A Change for an unknown router is dropped here together with the state built
                    // for it; only an Add creates one.
                    if (op == 2 || routers.count(id))
                    {
                        routers[id] = next;
                        expectResult = true;
                    }
                }
                body += "</Routers>";
            }
            body += "</Updates></RouterTable>";
        }
        Parsed message(Doc(body));
        ASSERT_NE(nullptr, message.m) << body;
        Built result;
        // Preset to the opposite of the expected value, so a call that returns true without
        // writing the flag fails the comparison.
        QelBool changed = !expectResult;
        ASSERT_TRUE(
            QelCsConfDataRecvdNotify(&set, message.m, nullptr, nullptr, &result.m, &changed));
        ASSERT_EQ(expectResult, changed != 0) << "step " << step << ": " << body;

        // The participant table holds exactly the model.
        ASSERT_EQ(people.size(), QelCsConfDataParticipantTableSize(&set.participantData.table))
            << "step " << step << ": " << body;
        for (const auto& [alt, p] : people)
        {
            const QelCsConfDataParticipant* r =
                QelCsConfDataParticipantTableFind(&set.participantData.table, Str(alt));
            ASSERT_NE(nullptr, r) << alt << " step " << step;
            EXPECT_EQ(p.endpointId, Text(&r->endpointId));
            EXPECT_EQ(p.uri, Text(&r->participantUri));
            EXPECT_EQ(p.clearance, r->clearance);
            EXPECT_EQ(p.job, r->job);
            EXPECT_EQ(p.blocked, (std::array<bool, 3>{r->videoBlocked != 0, r->audioBlocked != 0,
                                                      r->shareBlocked != 0}));
            // The lookup by endpoint id has to give the same record as the lookup by altId, which
            // catches an index left stale by a replacement or removal.
            EXPECT_EQ(r, QelCsConfDataParticipantTableFindByEndpointId(&set.participantData.table,
                                                                       Str(p.endpointId)));
        }
        // The router table too, and each kind's most recent router.
        ASSERT_EQ(routers.size(), QelCsConfDataRouterTableSize(&set.routerData.table));
        for (int k = 0; k < 5; ++k)
        {
            // Stays at the minimum when no router has a state other than DC for this kind; the
            // table must then return null.
            QelTime best = INT64_MIN;
            for (const auto& [id, m] : routers)
            {
                const QelCsConfDataRouter* r =
                    QelCsConfDataRouterTableFind(&set.routerData.table, Str(id));
                ASSERT_NE(nullptr, r) << id;
                EXPECT_EQ(m.indication[k], r->onJoin[k].indication) << id << " kind " << k;
                EXPECT_EQ(m.setTime[k], r->onJoin[k].setTime) << id << " kind " << k;
                if (m.indication[k] != 0)
                    best = std::max(best, m.setTime[k]);
            }
            const QelCsConfDataRouter* top =
                QelCsConfDataRouterTableGetRecentOnJoin(&set.routerData.table, k);
            if (best == INT64_MIN)
            {
                EXPECT_EQ(nullptr, top);
            }
            else
            {
                ASSERT_NE(nullptr, top);
                // Compares the time and not the router, since two routers set at the same time are
                // equally valid answers.
                EXPECT_EQ(best, top->onJoin[k].setTime);
            }
        }
        // EXPECT failures do not leave the loop by themselves, and once table and model differ the
        // later steps would mostly repeat the same difference.
        if (HasFailure())
            break;
    }
    QelCsConfDataDestruct(&set);
}

} // namespace
