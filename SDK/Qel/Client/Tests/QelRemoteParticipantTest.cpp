// Remote participants and their sources: reference counts across the
// participant-source cycle, the order of destruction once the cycle is
// broken, source-list updates, and what a source reads from a media session
// that has no receiver for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QelClientReceiver.h"
#include "QelLocalParticipantTestSupport.h"

namespace
{

using lptest::Allocator;

// Global because the callback has no captures. A source without user data is recorded with "-"
// after the colon.
std::vector<std::string> g_deleted; // source-deleted callbacks, "participant:userData"

class RemoteParticipantTest : public lptest::ParticipantTest
{
  protected:
    void SetUp() override
    {
        lptest::ParticipantTest::SetUp();
        // Build has to succeed first: the callback below is registered on the participant it
        // makes, and Make uses the same participant as the owner.
        ASSERT_NE(nullptr, Build());
        g_deleted.clear();
        QelLocalParticipantRegisterSourceDeletedCallback_(
            &lp,
            [](QelLocalParticipant*, QelRemoteParticipant* p, void* sourceUserData, void*)
            {
                // The participant's name can still be read here, since a source keeps its
                // participant alive until the source itself is gone.
                g_deleted.push_back(
                    std::string(QelRemoteParticipantGetName(p)) + ":" +
                    (sourceUserData ? static_cast<const char*>(sourceUserData) : "-"));
            });
    }
    // Source records with the ids, named "s<id>".
    static QelVector_QelSource Sources(const std::vector<uint32_t>& ids, const char* prefix = "s")
    {
        // Returned by value with its contents; the caller has to destruct it. The prefix lets a
        // test tell records of an update ("n1") from the original ones ("s1").
        QelVector_QelSource v;
        QelVector_QelSourceConstructDefault(&v, Allocator());
        for (uint32_t id : ids)
        {
            QelSource s;
            QelSourceConstruct(&s, QEL_SOURCETYPE_VIDEO, id, Allocator());
            QelSourceSetNameCStr(&s, (prefix + std::to_string(id)).c_str());
            QelVector_QelSourcePushBack(&v, &s);
            // The local record is released after each push, so the vector's element is the one
            // that remains.
            QelSourceDestruct(&s);
        }
        return v;
    }
    QelRemoteParticipant Make(const char* name, const char* uriText,
                              const std::vector<uint32_t>& ids)
    {
        QelUri uri;
        EXPECT_NE(nullptr, QelUriConstructCStr(&uri, uriText, Allocator()));
        QelVector_QelSource sources = Sources(ids);
        QelRemoteParticipant p;
        EXPECT_NE(nullptr, QelRemoteParticipantConstruct(&p, name, &uri, &sources, nullptr, &lp,
                                                         Allocator()));
        // The records and the URI are released before the participant is used, so nothing in the
        // tests can lean on the caller's copies.
        QelVector_QelSourceDestruct(&sources);
        QelUriDestruct(&uri);
        return p;
    }
    static std::vector<std::string> Names(const QelVector_QelRemoteSource* v)
    {
        std::vector<std::string> names;
        for (const QelRemoteSource* s = v->begin; s != v->end; ++s)
            names.push_back(QelSourceGetNameCStr(QelRemoteSourceGetProperties(s)));
        return names;
    }
};

TEST_F(RemoteParticipantTest, ReferencesAndDestructionOrder)
{
    QelRemoteParticipant p = Make("Ann", "ravu:ann@example.org", {11, 12, 13});
    struct Check
    {
        const char* what;
        int32_t participantCount;
        int32_t sourceCount;
    };
    // The source count is checked on each entry of the vector passed in, which may be the
    // participant's own list or a copy of it, since both refer to the same objects.
    auto check = [&](const Check& c, const QelVector_QelRemoteSource& sources)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.participantCount, p.impl->referenceCount);
        for (const QelRemoteSource* s = sources.begin; s != sources.end; ++s)
            EXPECT_EQ(c.sourceCount, s->impl->referenceCount);
    };
    // The participant counts one for p and one for each of its three sources, making 4. Each
    // source is held only by the participant's list.
    check({"constructed: one handle and one per source", 4, 1}, p.impl->sources);
    EXPECT_EQ(QEL_REMOTE_PARTICIPANT_NOT_SELECTED, QelRemoteParticipantGetUserIndex_(&p));
    EXPECT_FALSE(QelRemoteParticipantIsLocal(&p));
    EXPECT_EQ(nullptr, QelRemoteParticipantGetUserData(&p));
    EXPECT_EQ(&lp, QelRemoteParticipantGetLocalParticipant(&p));

    QelVector_QelRemoteSource copies;
    QelVector_QelRemoteSourceConstructDefault(&copies, Allocator());
    ASSERT_TRUE(QelRemoteParticipantGetSources(&p, &copies));
    // Copying the list adds one reference to each source, from 1 to 2, and none to the
    // participant.
    check({"copied out", 4, 2}, copies);
    const char* tags[] = {"a", "b", "c"};
    // The tags are string literals, so they are still valid when the deleted callback reads them
    // back as text.
    for (size_t i = 0; i < 3; ++i)
        QelRemoteSourceSetUserData(copies.begin + i, const_cast<char*>(tags[i]));
    // Drops the copies' references, so that the participant's list is once more the sole holder of
    // the sources.
    QelVector_QelRemoteSourceClear(&copies);

    // The last outside handle alone destroys nothing: the sources hold it.
    QelRemoteParticipant keep;
    QelRemoteParticipantConstructCopy(&keep, &p);
    QelRemoteParticipantDestruct(&p);
    // The copy raised the count to 5 and destructing p brought it back to 4: the new handle and
    // the three sources.
    EXPECT_EQ(4, keep.impl->referenceCount);

    // Started just before the cycle is broken, so that the captured lines hold the destruction
    // messages.
    qeltest::LogCapture log({"QelClient"},
                            qeltest::LogLevels(QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO));
    QelVector_QelRemoteSource cleared;
    QelVector_QelRemoteSourceConstructDefault(&cleared, Allocator());
    // Moves the sources out of the participant into the caller's vector. This breaks the cycle,
    // but nothing is destroyed until that vector lets go.
    QelRemoteParticipantClearSources_(&keep, &cleared);
    EXPECT_EQ(3u, QelVector_QelRemoteSourceSize(&cleared));
    QelVector_QelRemoteSourceDestruct(&cleared);
    // Sorted because the order in which the vector drops its sources is not part of what is
    // tested.
    std::sort(g_deleted.begin(), g_deleted.end());
    EXPECT_EQ((std::vector<std::string>{"Ann:a", "Ann:b", "Ann:c"}), g_deleted);
    // With the three sources gone their references to the participant are gone too, which leaves
    // the handle alone; destructing it destroys the participant.
    EXPECT_EQ(1, keep.impl->referenceCount);
    QelRemoteParticipantDestruct(&keep);
    std::vector<std::string> destroyed;
    for (const std::string& line : log.Messages())
        if (line.rfind("Destroying", 0) == 0)
            destroyed.push_back(line);
    // Every source first (in whatever order the vector drops them), the
    // participant last.
    ASSERT_EQ(4u, destroyed.size());
    // Only the first three lines are sorted, so the participant's line must already be the fourth.
    std::sort(destroyed.begin(), destroyed.begin() + 3);
    EXPECT_EQ((std::vector<std::string>{
                  "Destroying remote source 11", "Destroying remote source 12",
                  "Destroying remote source 13", "Destroying remote participant Ann"}),
              destroyed);
    QelVector_QelRemoteSourceDestruct(&copies);
}

TEST_F(RemoteParticipantTest, UpdateSources)
{
    QelRemoteParticipant p = Make("Bob", "ravu:bob@example.org", {1, 2});
    // Remembered to show that an update keeps the object of source 1. It is only compared, never
    // read through.
    const QelRemoteSourceImpl* first = p.impl->sources.begin->impl;
    struct Case
    {
        const char* what;
        std::vector<uint32_t> ids;
        std::vector<std::string> added, removed, updated, listed;
    };
    // Sources are matched by id. Going from {1, 2} to {1, 3}, source 1 is kept and takes its new
    // name n1, source 2 is reported as removed under its old name s2, and source 3 is new. The
    // second case changes the order alone: nothing is added or removed, and the list follows the
    // order of the update. The third passes an empty list, which removes both.
    const Case cases[] = {
        {"{1, 2} to {1, 3}", {1, 3}, {"n3"}, {"s2"}, {"n1"}, {"n1", "n3"}},
        {"reordered", {3, 1}, {}, {}, {"n3", "n1"}, {"n3", "n1"}},
        {"emptied", {}, {}, {"n3", "n1"}, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        QelVector_QelSource next = Sources(c.ids, "n");
        QelVector_QelRemoteSource added, removed, updated;
        for (QelVector_QelRemoteSource* v : {&added, &removed, &updated})
            QelVector_QelRemoteSourceConstructDefault(v, Allocator());
        QelRemoteParticipantUpdateSources_(&p, &next, &added, &removed, &updated);
        EXPECT_EQ(c.added, Names(&added));
        EXPECT_EQ(c.removed, Names(&removed));
        EXPECT_EQ(c.updated, Names(&updated));
        EXPECT_EQ(c.listed, Names(&p.impl->sources));
        // True in the first case only, as the second lists n3 first and the third updates nothing.
        if (!c.updated.empty() && c.updated[0] == "n1")
        {
            EXPECT_EQ(first, updated.begin->impl); // the kept source is the same object
        }
        for (QelVector_QelRemoteSource* v : {&added, &removed, &updated})
            QelVector_QelRemoteSourceDestruct(v);
        QelVector_QelSourceDestruct(&next);
    }
    // The removed sources were released with the vectors above, so no source holds the participant
    // any more and the next line can destroy it.
    EXPECT_EQ(1, p.impl->referenceCount);
    QelRemoteParticipantDestruct(&p);
}

TEST_F(RemoteParticipantTest, HandlesIdentityAndStats)
{
    QelRemoteParticipant a = Make("Ann", "ravu:ann@example.org", {5});
    QelRemoteParticipant b = Make("Ann", "ravu:ann@example.org", {});
    // The participant's own URI, with the host in another case.
    QelRemoteParticipant self = Make("Me", "ravu:lp@192.0.2.2:5071", {});
    QelRemoteParticipant copy;
    QelRemoteParticipantConstructCopy(&copy, &a);
    struct Case
    {
        const QelRemoteParticipant* x;
        const QelRemoteParticipant* y;
        bool equal;
    };
    // Equality is that of the object behind the handle: a and b have the same name and URI and
    // still differ. Neither sorts before the other, so unequal participants may tie in the
    // ordering.
    const Case cases[] = {{&a, &copy, true}, {&a, &b, false}, {&b, &b, true}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.equal, QelRemoteParticipantEqual(c.x, c.y));
        EXPECT_FALSE(QelRemoteParticipantLess(c.x, c.y));
        EXPECT_FALSE(QelRemoteParticipantLess(c.y, c.x));
    }
    EXPECT_TRUE(QelRemoteParticipantIsLocal(&self));
    // Assigning takes the new reference and drops the old.
    QelRemoteParticipantAssign(&copy, &b);
    // Before the assignment a had three references: its handle, source 5 and the copy. Now it has
    // two, and b has gained the copy as its second.
    EXPECT_EQ(2, a.impl->referenceCount);
    EXPECT_EQ(2, b.impl->referenceCount);

    QelClientReceiveStats stats;
    // Filled with a recognizable pattern so that the byte comparison below can show that a failed
    // query writes nothing.
    std::memset(&stats, 0xA5, sizeof stats);
    QelClientReceiveStats before = stats;
    EXPECT_FALSE(QelRemoteSourceGetStats(a.impl->sources.begin, &stats));
    EXPECT_EQ(0, std::memcmp(&before, &stats, sizeof stats));
    EXPECT_EQ(5u, QelRemoteSourceGetId(a.impl->sources.begin));
    const QelRemoteParticipant owner = QelRemoteSourceGetParticipant(a.impl->sources.begin);
    EXPECT_TRUE(QelRemoteParticipantEqual(&owner, &a));

    QelVector_QelRemoteSource gone;
    QelVector_QelRemoteSourceConstructDefault(&gone, Allocator());
    // Participant a has a source that refers back to it, so its list must be emptied before its
    // handle is dropped. The other participants have no sources, and copy is by now a second
    // handle on b.
    QelRemoteParticipantClearSources_(&a, &gone);
    QelVector_QelRemoteSourceDestruct(&gone);
    for (QelRemoteParticipant* p : {&a, &b, &self, &copy})
        QelRemoteParticipantDestruct(p);
}

} // namespace
