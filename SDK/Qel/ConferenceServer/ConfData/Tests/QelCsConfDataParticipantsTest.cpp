// The participant table: its four keys, the result-list operations with the
// direct-only and focus checks, Notify, local Update and ChangeAllDirect.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ConfDataTestSupport.h"

using namespace confdatatest;

namespace
{

// Exercises the participant table through its public functions, with each case starting from an
// empty table. Participants owns that table and offers short forms of add and find. Items turns a
// result list into short texts that can be compared at a glance. EdgeCases runs a list of named
// lambdas, each checking three things where they apply: what the table holds, what the result
// reports and what was logged. The last test covers which records a snapshot contains for a newly
// added cascade.
struct Participants
{
    QelCsConfDataParticipantData d;
    Participants()
    {
        EXPECT_NE(nullptr, QelCsConfDataParticipantDataConstruct(&d, QelMallocAllocatorGet()));
    }
    ~Participants() { QelCsConfDataParticipantDataDestruct(&d); }
    // A copy would hold the same table and destruct it a second time.
    Participants(const Participants&) = delete;
    Participants& operator=(const Participants&) = delete;

    // Adds with the given keys and default rights; true when added.
    bool Add(const std::string& alt, const std::string& endpoint, const std::string& uri,
             const std::optional<std::string>& focus,
             QelVector_QelCsConfDataParserParticipantType* list, QelBool video = false)
    {
        // The rights are passed by address, as null stands for a value that is not given. Tests
        // rely on these defaults: clearance 2 and job 0 are what a later change must alter.
        const QelInt client = 1, clearance = 2, job = 0;
        const QelBool no = false;
        // The user id is derived from the altId, so "a" gives "user-a", which the Notify case
        // checks.
        return QelCsConfDataParticipantDataAddWithResultList(
            &d, Str(alt), Str(uri), OptStr(focus), nullptr, Str(endpoint), Str("user-" + alt),
            &client, &clearance, &job, &video, &no, &no, list);
    }
    // Null when the altId is unknown. The pointer leads into the table, so look the record up
    // again after an operation that may replace or remove it.
    QelCsConfDataParticipant* Find(const std::string& alt)
    {
        return QelCsConfDataParticipantTableFind(&d.table, Str(alt));
    }
    QelSizeT Size() { return QelCsConfDataParticipantTableSize(&d.table); }
};

// The items of a result list as "Type:altId[:flags]" texts, flags being the
// blocked flags present in the item (v, a, s).
std::vector<std::string> Items(QelVector_QelCsConfDataParserParticipantType* list)
{
    std::vector<std::string> out;
    for (QelSizeT i = 0; i < QelCsConfDataMessageParticipantListGetNumParticipants(list); ++i)
    {
        QelCsConfDataParserItemType type;
        QelString *alt, *endpoint, *user, *uri;
        const QelInt *client, *clearance, *job;
        QelBool *v, *a, *s;
        EXPECT_TRUE(QelCsConfDataMessageParticipantListGetInfo(
            list, i, &type, &alt, &endpoint, &user, &client, &clearance, &job, &v, &a, &s, &uri));
        // Only 0 and 1 are told apart; every other type is shown as "Add".
        std::string item = std::string(type == 0   ? "Remove"
                                       : type == 1 ? "Change"
                                                   : "Add") +
                           ":" + Text(alt);
        // Tests the pointers, not what they point to: a flag present with the value false still
        // gets its letter.
        std::string flags = std::string(v ? "v" : "") + (a ? "a" : "") + (s ? "s" : "");
        // Flags are shown for changes only, where they tell which fields changed. A change of
        // video alone gives "Change:a:v", while an add is just "Add:a".
        if (type == QELCSCONFDATAPARSERITEMTYPE_Change)
            item += ":" + flags;
        out.push_back(item);
    }
    return out;
}

class ParticipantTable : public ConfDataTest
{
};

TEST_F(ParticipantTable, EdgeCases)
{
    const QelBool yes = true, no = false;
    const QelInt owner = 1, lecturer = 1, guest = 1;
    const struct
    {
        const char* name;
        // std::function rather than a plain pointer, because some cases capture the constants
        // above by reference. They run inside this test, so the references stay valid.
        std::function<void(Participants&, ConfDataLog&)> run;
    } cases[] = {
        {"an endpointId used by another altId is refused, table and list unchanged",
         [](Participants& p, ConfDataLog& log)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::nullopt, &list));
             // A list of its own, so that a size of 0 proves the refused add appended nothing.
             ParticipantList second;
             EXPECT_FALSE(p.Add("b", "e1", "u2", std::nullopt, &second));
             EXPECT_EQ(0u, second.size());
             EXPECT_EQ(1u, p.Size());
             EXPECT_EQ(nullptr, p.Find("b"));
             // The endpoint key must still lead to the first record and not to the refused one.
             EXPECT_EQ(p.Find("a"),
                       QelCsConfDataParticipantTableFindByEndpointId(&p.d.table, Str("e1")));
             EXPECT_TRUE(log.Contains("Error adding participant: b."));
             // The failed add left no stale key: the URI and id are free.
             ParticipantList third;
             EXPECT_TRUE(p.Add("c", "e3", "u2", std::nullopt, &third));
         }},
        {"a known altId is replaced with one Add item",
         [](Participants& p, ConfDataLog&)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::nullopt, &list));
             // The log made for every case listens to errors and warnings only; the replacement is
             // reported at info level.
             ConfDataLog info({QEL_LOG_LEVEL_INFO});
             ParticipantList second;
             ASSERT_TRUE(p.Add("a", "e2", "u2", std::nullopt, &second, true));
             // Replacing must not show up as a removal followed by an add.
             EXPECT_EQ(std::vector<std::string>{"Add:a"}, Items(&second));
             EXPECT_TRUE(info.Contains("Participant already exists, replacing: a."));
             EXPECT_EQ(1u, p.Size());
             EXPECT_EQ("e2", Text(&p.Find("a")->endpointId));
             EXPECT_TRUE(p.Find("a")->videoBlocked);
             // The old record's keys went with it.
             EXPECT_EQ(nullptr,
                       QelCsConfDataParticipantTableFindByEndpointId(&p.d.table, Str("e1")));
             // Takes over both the endpointId and the URI of the replaced record, which works only
             // if neither key was left behind.
             EXPECT_TRUE(p.Add("b", "e1", "u1", std::nullopt, &second));
         }},
        {"two direct participants cannot share a URI, two indirect ones of a focus can",
         [](Participants& p, ConfDataLog&)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u", std::nullopt, &list));
             // Both have no focus, so the shared URI alone is the reason for the refusal; altId
             // and endpointId are new.
             EXPECT_FALSE(p.Add("b", "e2", "u", std::nullopt, &list));
             EXPECT_TRUE(p.Add("c", "e3", "v", std::string("f"), &list));
             EXPECT_TRUE(p.Add("d", "e4", "v", std::string("f"), &list));
             // Three records are a, c and d, as b was refused.
             EXPECT_EQ(3u, p.Size());
             // The cascade leaving takes both of its participants.
             Built result;
             QelBool changed = false;
             EXPECT_TRUE(
                 QelCsConfDataParticipantDataCascadeLeft(&p.d, Str("f"), &result.m, &changed));
             EXPECT_TRUE(changed);
             // Only the direct participant a is left, since c and d came through focus f.
             EXPECT_EQ(1u, p.Size());
         }},
        {"a Notify Change carries only rights and blocks",
         [](Participants& p, ConfDataLog&)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::nullopt, &list));
             // EndpointId and UserId are sent with new values on purpose: the checks below expect
             // them to be ignored while clearance, job and the audio block are taken.
             Parsed n(Doc("<ParticipantTable><Full>false</Full><Updates><Participants>"
                          "<InfoType>Change</InfoType><AltId>a</AltId><EndpointId>x</EndpointId>"
                          "<UserId>other</UserId><Clearance>Owner</Clearance><Job>Lecturer</Job>"
                          "<AudioBlocked>true</AudioBlocked></Participants></Updates>"
                          "</ParticipantTable>"));
             ASSERT_NE(nullptr, n.m);
             Built result;
             QelBool changed = false;
             ASSERT_TRUE(QelCsConfDataParticipantDataRecvdNotify(&p.d, n.m, nullptr, nullptr,
                                                                 &result.m, &changed));
             EXPECT_TRUE(changed);
             const QelCsConfDataParticipant* r = p.Find("a");
             EXPECT_EQ("e1", Text(&r->endpointId));
             EXPECT_EQ("user-a", Text(&r->userId));
             // Clearance went from the default 2 to 1 and job from 0 to 1, so both words were read
             // and applied.
             EXPECT_EQ(1, r->clearance);
             EXPECT_EQ(1, r->job);
             EXPECT_TRUE(r->audioBlocked);
             // VideoBlocked was not in the item, so the old value has to remain.
             EXPECT_FALSE(r->videoBlocked);
         }},
        {"an indirect participant is removed by Notify but not through Update",
         [&](Participants& p, ConfDataLog& log)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::string("f"), &list));
             ASSERT_TRUE(p.Add("b", "e2", "u2", std::string("f"), &list));
             Built result;
             QelBool changed = false;
             // The call succeeds although the removal is refused: a skipped item is logged and
             // leaves changed false, but is no error.
             ASSERT_TRUE(QelCsConfDataParticipantDataUpdate(
                 &p.d, QELCSCONFDATAPARSERITEMTYPE_Remove, Str("a"), nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result.m, &changed));
             EXPECT_FALSE(changed);
             EXPECT_TRUE(log.Contains("Participant remove request for indrect participant: a."));
             EXPECT_TRUE(log.Contains("Could not remove participant a from table, skipping."));
             EXPECT_NE(nullptr, p.Find("a"));
             Parsed n(Doc("<ParticipantTable><Full>false</Full><Updates><Participants>"
                          "<InfoType>Remove</InfoType><AltId>a</AltId></Participants></Updates>"
                          "</ParticipantTable>"));
             // The same removal works here because a Notify is not limited to direct participants.
             ASSERT_TRUE(QelCsConfDataParticipantDataRecvdNotify(&p.d, n.m, nullptr, nullptr,
                                                                 &result.m, &changed));
             EXPECT_TRUE(changed);
             EXPECT_EQ(nullptr, p.Find("a"));
             // A focus id that is not the record's is refused as well.
             ParticipantList other;
             // The record b belongs to focus f, so a request naming g must not remove it.
             EXPECT_FALSE(QelCsConfDataParticipantDataRemoveWithResultList(&p.d, Str("b"), Str("g"),
                                                                           false, &other));
             EXPECT_TRUE(log.Contains("Participant remove request from wrong focusId: b."));
         }},
        {"ChangeAllDirect over three with one blocked gives two Change items",
         [&](Participants& p, ConfDataLog&)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::nullopt, &list));
             ASSERT_TRUE(p.Add("b", "e2", "u2", std::nullopt, &list, true));
             ASSERT_TRUE(p.Add("c", "e3", "u3", std::nullopt, &list));
             ASSERT_TRUE(p.Add("i", "e4", "u4", std::string("f"), &list));
             Built result;
             QelBool changed = false;
             // Only video is given; the two null arguments leave audio and share as they are.
             ASSERT_TRUE(QelCsConfDataParticipantDataChangeAllDirect(&p.d, &yes, nullptr, nullptr,
                                                                     &result.m, &changed));
             EXPECT_TRUE(changed);
             QelVector_QelCsConfDataParserParticipantType* items = nullptr;
             ASSERT_TRUE(QelCsConfDataMessageGetParticipantTable(&result.m, &items));
             std::vector<std::string> got = Items(items);
             // The order in which the table is walked is not part of the contract, so the items
             // are sorted first.
             std::sort(got.begin(), got.end());
             // b was blocked already and i is indirect, so neither is reported. Only the flag that
             // changed appears in the items.
             EXPECT_EQ((std::vector<std::string>{"Change:a:v", "Change:c:v"}), got);
             EXPECT_TRUE(p.Find("a")->videoBlocked && p.Find("c")->videoBlocked);
             EXPECT_FALSE(p.Find("i")->videoBlocked);
             // Again: nothing differs, so nothing is reported.
             Built again;
             // Still true from the first call, so it must be reset for the check below to mean
             // anything.
             changed = false;
             ASSERT_TRUE(QelCsConfDataParticipantDataChangeAllDirect(&p.d, &yes, nullptr, nullptr,
                                                                     &again.m, &changed));
             EXPECT_FALSE(changed);
         }},
        {"an Add through Update without a Job is skipped",
         [&](Participants& p, ConfDataLog& log)
         {
             Built result;
             QelBool changed = false;
             // The job is null, and an add needs it. The call still returns true, since only the
             // item is skipped.
             ASSERT_TRUE(QelCsConfDataParticipantDataUpdate(
                 &p.d, QELCSCONFDATAPARSERITEMTYPE_Add, Str("a"), Str("e"), Str("u"), nullptr,
                 &guest, &owner, nullptr, &no, &no, &no, &result.m, &changed));
             EXPECT_FALSE(changed);
             EXPECT_EQ(0u, p.Size());
             EXPECT_TRUE(log.Contains("Could not add participant a to table, skipping."));
             // The same arguments with a job go through, so the missing job was the only obstacle
             // and the skipped attempt left nothing behind.
             ASSERT_TRUE(QelCsConfDataParticipantDataUpdate(
                 &p.d, QELCSCONFDATAPARSERITEMTYPE_Add, Str("a"), Str("e"), Str("u"), nullptr,
                 &guest, &owner, &lecturer, &no, &no, &no, &result.m, &changed));
             EXPECT_TRUE(changed);
             EXPECT_EQ(1u, p.Size());
         }},
        {"RecvdPublish changes nothing",
         [](Participants& p, ConfDataLog&)
         {
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::nullopt, &list));
             // A full section with no items would empty the table if it were applied, so the
             // surviving record shows that it is not.
             Parsed n(
                 Doc("<ParticipantTable><Full>true</Full><Updates/></ParticipantTable>", "Pub"));
             Built result;
             QelBool changed = false;
             EXPECT_TRUE(QelCsConfDataParticipantDataRecvdPublish(&p.d, n.m, Str("u1"), &result.m,
                                                                  &changed));
             EXPECT_FALSE(changed);
             EXPECT_EQ(1u, p.Size());
         }},
        {"a full Notify without focus replaces the table",
         [](Participants& p, ConfDataLog&)
         {
             // The Notify below gives b the same endpointId and URI, so the add can succeed only
             // once the old record and its keys are gone.
             ParticipantList list;
             ASSERT_TRUE(p.Add("a", "e1", "u1", std::nullopt, &list));
             Parsed n(
                 Doc("<ParticipantTable><Full>true</Full><Updates><Participants>"
                     "<InfoType>Add</InfoType><AltId>b</AltId><EndpointId>e1</EndpointId>"
                     "<ParticipantUri>u1</ParticipantUri><UserId/><ClientType>Guest</ClientType>"
                     "<Clearance>None</Clearance><Job>None</Job><VideoBlocked>false"
                     "</VideoBlocked><AudioBlocked>false</AudioBlocked><ShareBlocked>true"
                     "</ShareBlocked></Participants></Updates></ParticipantTable>"));
             ASSERT_NE(nullptr, n.m);
             Built result;
             QelBool changed = false;
             ASSERT_TRUE(QelCsConfDataParticipantDataRecvdNotify(&p.d, n.m, nullptr, nullptr,
                                                                 &result.m, &changed));
             EXPECT_TRUE(changed);
             EXPECT_EQ(1u, p.Size());
             ASSERT_NE(nullptr, p.Find("b"));
             // The share block is the one flag sent as true, so this shows the item's own values
             // were stored.
             EXPECT_TRUE(p.Find("b")->shareBlocked);
             QelBool full = false;
             EXPECT_TRUE(QelCsConfDataMessageHasParticipantTable(&result.m, &full));
             // The message passed on must be marked full as well, so that its receivers replace
             // their rows too.
             EXPECT_TRUE(full);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Participants p;
        ConfDataLog log({QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
        // A failed ASSERT leaves only the lambda, so the remaining cases still run, each with its
        // own table and log.
        c.run(p, log);
    }
}

TEST_F(ParticipantTable, SnapshotsLeaveOutTheNewCascadesOwnRecords)
{
    Participants p;
    ParticipantList list;
    ASSERT_TRUE(p.Add("d", "e1", "u1", std::nullopt, &list));
    const QelInt n = 0;
    const QelBool no = false;
    // Called directly because the Add helper passes null for the argument after the focus. That
    // value is "g" for x and "h" for y, and it is all that decides between them below.
    ASSERT_TRUE(QelCsConfDataParticipantDataAddWithResultList(&p.d, Str("x"), Str("u2"), Str("f"),
                                                              Str("g"), Str("e2"), nullptr, &n, &n,
                                                              &n, &no, &no, &no, &list));
    ASSERT_TRUE(QelCsConfDataParticipantDataAddWithResultList(&p.d, Str("y"), Str("u3"), Str("f"),
                                                              Str("h"), Str("e3"), nullptr, &n, &n,
                                                              &n, &no, &no, &no, &list));
    Built result;
    ASSERT_TRUE(QelCsConfDataParticipantDataCascadeAdded(&p.d, Str("g"), &result.m));
    QelVector_QelCsConfDataParserParticipantType* items = nullptr;
    ASSERT_TRUE(QelCsConfDataMessageGetParticipantTable(&result.m, &items));
    std::vector<std::string> got = Items(items);
    std::sort(got.begin(), got.end());
    // The snapshot for g holds the direct record d and y, but not x, which came from g itself.
    EXPECT_EQ((std::vector<std::string>{"Add:d", "Add:y"}), got);
    Built everyone;
    ASSERT_TRUE(QelCsConfDataParticipantDataEndpointAdded(&p.d, &everyone.m));
    QelBool changed = false;
    Built left;
    // The URI u1 belongs to d alone, so x and y stay and the size below is 2.
    ASSERT_TRUE(QelCsConfDataParticipantDataEndpointLeft(&p.d, Str("u1"), &left.m, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(nullptr, p.Find("d"));
    EXPECT_EQ(2u, p.Size());
}

} // namespace
