/*
 * Exercises the session capabilities record: which parts read as absent, which fields take part in
 * equality, and whether building and copying report a refused allocation. The fixture brings the
 * OS layer up before each test and down after it, and builds source vectors through one helper.
 * Records are constructed, altered through setters or directly in their fields, compared, and then
 * destructed by hand. A last test, outside the fixture, checks that signalling initialisation can
 * be nested.
 */
#include <gtest/gtest.h>

#include <functional>

#include "QelSignalingTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "QelSessionCapabilities.h"
#include "QelSignalingInit.h"

namespace
{

class CapabilitiesTest : public ::testing::Test
{
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on an OS layer that did
    // not start.
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
    QelAllocator* alloc() { return QelMallocAllocatorGet(); }

    // The vector is returned without being destructed, so its storage passes to the caller, who
    // must destruct it once. An empty list still gives a constructed vector with no elements,
    // which the presence checks need.
    QelVector_QelSource Sources(std::initializer_list<std::pair<uint32_t, const char*>> in)
    {
        QelVector_QelSource v;
        QelVector_QelSourceConstructDefault(&v, alloc());
        for (auto [id, name] : in)
        {
            QelSource s;
            QelSourceConstruct(&s, QEL_SOURCETYPE_VIDEO, id, alloc());
            QelSourceSetNameCStr(&s, name);
            EXPECT_TRUE(QelVector_QelSourcePushBack(&v, &s));
            // Each local source is destructed right after the push, so the vector has to hold a
            // copy of its own.
            QelSourceDestruct(&s);
        }
        return v;
    }
};

TEST_F(CapabilitiesTest, DefaultsAndPresence)
{
    QelSessionCapabilities d;
    QelSessionCapabilitiesConstructDefault(&d, alloc());
    // A null pointer from a getter is how an absent part shows. The vector itself still sits
    // inside the struct, which is why d.sources can be examined directly further down.
    EXPECT_EQ(nullptr, QelSessionCapabilitiesGetSources(&d));
    EXPECT_EQ(nullptr, QelSessionCapabilitiesGetConnections(&d));
    EXPECT_EQ(nullptr, QelSessionCapabilitiesGetExtensions(&d));
    EXPECT_EQ(-1, QelSessionCapabilitiesGetMaxSources(&d));
    EXPECT_EQ(0, QelSessionCapabilitiesGetBandwidth(&d));
    EXPECT_FALSE(QelSessionCapabilitiesGetFocus(&d));
    EXPECT_FALSE(QelSessionCapabilitiesGetSourceSelection(&d));

    QelSessionCapabilities c;
    ASSERT_TRUE(QelSessionCapabilitiesConstruct(&c, nullptr, nullptr, 512, true, alloc()));
    // Max sources is 0 here, not the -1 of default construction, although no source vector was
    // given.
    EXPECT_EQ(0, QelSessionCapabilitiesGetMaxSources(&c));
    EXPECT_EQ(nullptr, QelSessionCapabilitiesGetSources(&c));

    // Given vectors are present even when empty.
    QelVector_QelSource none = Sources({});
    QelVector_QelConnection noConnections;
    QelVector_QelConnectionConstructDefault(&noConnections, alloc());
    QelSessionCapabilities e;
    ASSERT_TRUE(QelSessionCapabilitiesConstruct(&e, &none, &noConnections, 0, false, alloc()));
    EXPECT_NE(nullptr, QelSessionCapabilitiesGetSources(&e));
    EXPECT_NE(nullptr, QelSessionCapabilitiesGetConnections(&e));

    // Setting: empty sources stay absent, empty extensions become present.
    EXPECT_TRUE(QelSessionCapabilitiesSetSources(&d, &none));
    EXPECT_EQ(nullptr, QelSessionCapabilitiesGetSources(&d));
    QelVector_QelSource one = Sources({{1, "cam"}});
    EXPECT_TRUE(QelSessionCapabilitiesSetSources(&d, &one));
    ASSERT_NE(nullptr, QelSessionCapabilitiesGetSources(&d));
    // Null withdraws the sources again: the getter goes back to null and the vector inside is
    // emptied too, so no old entry stays behind the absent state.
    EXPECT_TRUE(QelSessionCapabilitiesSetSources(&d, nullptr));
    EXPECT_EQ(nullptr, QelSessionCapabilitiesGetSources(&d));
    EXPECT_TRUE(QelVector_QelSourceEmpty(&d.sources));
    QelVector_QelString ids;
    QelVector_QelStringConstructDefault(&ids, alloc());
    EXPECT_TRUE(QelSessionCapabilitiesSetExtensions(&d, &ids));
    ASSERT_NE(nullptr, QelSessionCapabilitiesGetExtensions(&d));
    EXPECT_TRUE(QelVector_QelStringEmpty(QelSessionCapabilitiesGetExtensions(&d)));

    QelVector_QelStringDestruct(&ids);
    QelVector_QelSourceDestruct(&one);
    QelVector_QelSourceDestruct(&none);
    QelVector_QelConnectionDestruct(&noConnections);
    for (QelSessionCapabilities* x : {&d, &c, &e})
        QelSessionCapabilitiesDestruct(x);
}

TEST_F(CapabilitiesTest, EqualityIgnoresFocusAndSourceDetails)
{
    struct Case
    {
        const char* what;
        std::function<void(QelSessionCapabilities*)> change;
        bool equal;
    };
    // Each case changes one thing on a copy and says whether the copy must still equal its origin.
    // Only focus and a source's name may differ without breaking equality. The lambdas use
    // sources.begin without a check, which holds because every record in this test starts with two
    // sources.
    const Case cases[] = {
        {"focus", [](QelSessionCapabilities* c) { QelSessionCapabilitiesSetFocus(c, true); }, true},
        {"source name",
         [](QelSessionCapabilities* c) { QelSourceSetNameCStr(c->sources.begin, "x"); }, true},
        {"source id", [](QelSessionCapabilities* c) { QelSourceSetId(c->sources.begin, 9); },
         false},
        {"bandwidth", [](QelSessionCapabilities* c) { QelSessionCapabilitiesSetBandwidth(c, 1); },
         false},
        {"max sources",
         [](QelSessionCapabilities* c) { QelSessionCapabilitiesSetMaxSources(c, 4); }, false},
        {"source selection",
         [](QelSessionCapabilities* c) { QelSessionCapabilitiesSetSourceSelection(c, true); },
         false},
        {"extensions present",
         [this](QelSessionCapabilities* c)
         {
             // An empty list is enough to break equality: one side has no extensions, the other
             // has them present with zero entries, so presence itself is compared.
             QelVector_QelString ids;
             QelVector_QelStringConstructDefault(&ids, alloc());
             QelSessionCapabilitiesSetExtensions(c, &ids);
             QelVector_QelStringDestruct(&ids);
         },
         false},
        {"connection",
         [this](QelSessionCapabilities* c)
         {
             QelConnection conn;
             QelConnectionConstruct(&conn, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVP, alloc());
             // Pushes into the vector directly, with no setter involved, so equality has to notice
             // the contents of the vector.
             QelVector_QelConnectionPushBack(&c->connections, &conn);
             QelConnectionDestruct(&conn);
         },
         false},
    };
    QelVector_QelSource sources = Sources({{1, "cam"}, {2, "mic"}});
    for (const Case& c : cases)
    {
        // Both records are built anew for each case, so one change never carries over into the
        // next.
        QelSessionCapabilities a, b;
        ASSERT_TRUE(QelSessionCapabilitiesConstruct(&a, &sources, nullptr, 300, false, alloc()));
        ASSERT_TRUE(QelSessionCapabilitiesConstructCopy(&b, &a));
        c.change(&b);
        EXPECT_EQ(c.equal, QelSessionCapabilitiesEqual(&a, &b)) << c.what;
        // For the cases that compare unequal, the check after this shows that assigning over an
        // already built record carries the changed field across.
        ASSERT_TRUE(QelSessionCapabilitiesAssign(&a, &b));
        EXPECT_TRUE(QelSessionCapabilitiesEqual(&a, &b)) << c.what << " after assignment";
        QelSessionCapabilitiesDestruct(&b);
        QelSessionCapabilitiesDestruct(&a);
    }
    QelVector_QelSourceDestruct(&sources);
}

TEST_F(CapabilitiesTest, CopiesReportEveryAllocationFailure)
{
    // Everything in the attempt must use the allocator passed in, because a block from elsewhere
    // would be neither refused nor counted as live.
    ExpectEveryAllocationFailureReported(
        [](QelAllocator* a)
        {
            QelVector_QelSource sources;
            QelVector_QelSourceConstructDefault(&sources, a);
            QelVector_QelConnection connections;
            QelVector_QelConnectionConstructDefault(&connections, a);
            QelSource s;
            QelConnection conn;
            QelSourceConstruct(&s, QEL_SOURCETYPE_VIDEO, 1, a);
            QelConnectionConstruct(&conn, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVP, a);
            // The chain stops at the first refusal. Both objects are constructed before it, so the
            // two destructs below run whatever its outcome.
            bool ok = QelSourceSetNameCStr(&s, "camera") &&
                      QelVector_QelSourcePushBack(&sources, &s) &&
                      QelConnectionSetUsername(&conn, "ufrag") &&
                      QelVector_QelConnectionPushBack(&connections, &conn);
            QelConnectionDestruct(&conn);
            QelSourceDestruct(&s);
            // These two are raw storage until a construct succeeds, so each is destructed only
            // where its construct returned true. A construct that fails must release its own
            // partial work, or the live block count shows a leak.
            QelSessionCapabilities caps, copy;
            if (ok &&
                (ok = QelSessionCapabilitiesConstruct(&caps, &sources, &connections, 1, 0, a)))
            {
                // The copy's result replaces ok, so a refusal inside the copy is reported while
                // the source record is still destructed.
                ok = QelSessionCapabilitiesConstructCopy(&copy, &caps);
                if (ok)
                    QelSessionCapabilitiesDestruct(&copy);
                QelSessionCapabilitiesDestruct(&caps);
            }
            QelVector_QelConnectionDestruct(&connections);
            QelVector_QelSourceDestruct(&sources);
            return ok;
        });
}

TEST(SignalingInitTest, NestedInitialisationIsCounted)
{
    // Uses a plain TEST, so the fixture's OS initialisation does not run first. The second call
    // must succeed while the first is still in force, and each is paired with one uninitialise.
    ASSERT_TRUE(QelSignalingInitialize());
    ASSERT_TRUE(QelSignalingInitialize());
    QelSignalingUninitialize();
    QelSignalingUninitialize();
    // Balanced again: a fresh start works.
    ASSERT_TRUE(QelSignalingInitialize());
    QelSignalingUninitialize();
}

} // namespace
