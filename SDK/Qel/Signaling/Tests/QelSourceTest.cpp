/*
 * Tests sources and the types around them: type names, two kinds of comparison, the difference
 * between two announcements, identity lists, persons and properties. The fixture starts the OS
 * layer around each test and offers helpers that build sources and vectors, which the test then
 * owns and must destruct. Another helper renders a vector as text, so contents and order are
 * compared in one check. Failure is tried either by refusing each allocation in turn or with an
 * allocator that fails until it is healed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelSignalingTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "QelSource.h"

namespace
{

class SourceTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
    QelAllocator* alloc() { return QelMallocAllocatorGet(); }

    // Ownership passes to the caller, who must destruct the source. The checks are EXPECT and not
    // ASSERT because gtest's fatal assertions need a function that returns void.
    QelSource MakeSource(uint32_t id, const char* name)
    {
        QelSource s;
        EXPECT_TRUE(QelSourceConstruct(&s, QEL_SOURCETYPE_VIDEO, id, alloc()));
        EXPECT_TRUE(QelSourceSetNameCStr(&s, name));
        return s;
    }
    // Builds a vector of sources (id, name) and hands it to the caller.
    QelVector_QelSource MakeSources(std::vector<std::pair<uint32_t, const char*>> entries)
    {
        QelVector_QelSource v;
        QelVector_QelSourceConstructDefault(&v, alloc());
        for (auto& [id, name] : entries)
        {
            QelSource s = MakeSource(id, name);
            EXPECT_TRUE(QelVector_QelSourcePushBack(&v, &s));
            // The vector holds its own copy after the push, so the local one is released on every
            // pass.
            QelSourceDestruct(&s);
        }
        return v;
    }
    // Renders each source as "id:name", so id 5 named e becomes "5:e". The vector's order is kept,
    // which makes every comparison of these lists a check of the order too.
    static std::vector<std::string> Describe(const QelVector_QelSource* v)
    {
        std::vector<std::string> out;
        for (const QelSource* p = v->begin; p != v->end; ++p)
            out.push_back(std::to_string(p->id) + ":" + QelSourceGetNameCStr(p));
        return out;
    }
};

TEST_F(SourceTest, SourceTypeNamesParseIgnoringCaseOnly)
{
    // Listed by enum value, because the loop uses the type itself as the index. A new type needs
    // its name here at the same position.
    const char* names[] = {"video", "audio", "application", "text", "message"};
    for (QelSourceType t = 0; t < QEL_SOURCETYPE_MAX; ++t)
        EXPECT_STREQ(names[t], QelSourceTypeToStr(t));

    struct Case
    {
        const char* text;
        bool found;
        QelSourceType type;
    };
    // The type column holds the position in names, so 2 stands for application. Only letter case
    // is forgiven: a space at either end, the shorter "vid" and the longer "videos" all fail to
    // match.
    const Case cases[] = {
        {"Video", true, 0},   {"AUDIO", true, 1},   {"Application", true, 2}, {"text", true, 3},
        {"mEsSaGe", true, 4}, {"VIDEO ", false, 0}, {" video", false, 0},     {"vid", false, 0},
        {"", false, 0},       {"videos", false, 0},
    };
    for (const Case& c : cases)
    {
        // 77 is the type of no row, so finding it unchanged after a failed lookup shows that the
        // output is written only on a match.
        QelSourceType type = 77;
        EXPECT_EQ(c.found, QelSourceTypeGetFromCStr(c.text, &type, alloc())) << c.text;
        EXPECT_EQ(c.found ? c.type : 77, type) << "output of '" << c.text << "'";
    }
}

TEST_F(SourceTest, NewSourceDefaults)
{
    // Starts as uninitialised stack memory, so each default checked below must have been written
    // by the constructor.
    QelSource s;
    ASSERT_TRUE(QelSourceConstruct(&s, QEL_SOURCETYPE_APPLICATION, 42, alloc()));
    EXPECT_EQ(42u, QelSourceGetId(&s));
    EXPECT_FALSE(QelSourceIsEnabled(&s));
    EXPECT_FALSE(QelSourceHasSecondaryId(&s));
    EXPECT_STREQ("", QelSourceGetNameCStr(&s));
    EXPECT_EQ(0u, QelStringGetLength(QelSourceGetGlobalId(&s)));
    EXPECT_STREQ("application", QelSourceGetTypeCStr(&s));
    QelSourceDestruct(&s);
}

// Same id: the same source (Equal), but any announced difference makes the
// two announcements not identical.
TEST_F(SourceTest, EqualComparesIdsIdenticalComparesEverything)
{
    struct Case
    {
        const char* what;
        std::function<void(QelSource*)> change;
        bool identical;
    };
    // No change touches the id, so QelSourceEqual must hold in every row and only the identical
    // column varies. A secondary id of 0 still counts as a difference, because having one is
    // compared as well as its value, whereas a 9 written into the field without the flag is
    // ignored.
    const Case cases[] = {
        {"nothing", [](QelSource*) {}, true},
        {"name", [](QelSource* s) { QelSourceSetNameCStr(s, "other"); }, false},
        {"type", [](QelSource* s) { QelSourceSetType(s, QEL_SOURCETYPE_AUDIO); }, false},
        {"enabled", [](QelSource* s) { QelSourceSetMode(s, true); }, false},
        {"secondary id on one side", [](QelSource* s) { QelSourceSetSecondaryId(s, 0); }, false},
        {"secondary value without flag", [](QelSource* s) { s->secondaryId = 9; }, true},
        {"global id",
         [](QelSource* s)
         {
             QelString g;
             QelStringConstructCStr(&g, "g", s->allocator);
             QelSourceSetGlobalId(s, &g);
             QelStringDestruct(&g);
         },
         false},
        {"property value",
         [](QelSource* s)
         {
             // Clearing before adding keeps one property named k on each side, so the values "v"
             // and "v2" are the only difference left.
             QelProperty p;
             QelPropertyConstructCStr(&p, "k", "v2", s->allocator);
             QelVector_QelPropertyClear(&s->properties);
             QelSourceAddProperty(s, &p);
             QelPropertyDestruct(&p);
         },
         false},
    };
    for (const Case& c : cases)
    {
        QelSource a = MakeSource(1, "cam");
        QelProperty p;
        ASSERT_TRUE(QelPropertyConstructCStr(&p, "k", "v", alloc()));
        ASSERT_TRUE(QelSourceAddProperty(&a, &p));
        QelPropertyDestruct(&p);
        QelSource b;
        ASSERT_TRUE(QelSourceConstructCopy(&b, &a));
        c.change(&b);
        EXPECT_TRUE(QelSourceEqual(&a, &b)) << c.what;
        EXPECT_EQ(c.identical, QelSourceIdentical(&a, &b)) << c.what;
        QelSourceDestruct(&b);
        QelSourceDestruct(&a);
    }
    // Same name but different ids: the sources are not equal, and the order puts 1 before 2.
    QelSource x = MakeSource(1, "cam"), y = MakeSource(2, "cam");
    EXPECT_FALSE(QelSourceEqual(&x, &y));
    EXPECT_TRUE(QelSourceLess(&x, &y));
    QelSourceDestruct(&x);
    QelSourceDestruct(&y);
}

TEST_F(SourceTest, ParseSourceChangesMergesByIdAndAppends)
{
    // Id 1 is only in the previous list and ends up removed; 2 is the same in both and is reported
    // nowhere; 3 has a new name and is reported as changed, in its current form; 5 is only in the
    // current list and ends up added.
    QelVector_QelSource previous = MakeSources({{1, "a"}, {2, "b"}, {3, "c"}});
    QelVector_QelSource current = MakeSources({{3, "c changed"}, {2, "b"}, {5, "e"}});
    // The outputs are appended to: what they held before stays in front.
    QelVector_QelSource added = MakeSources({{100, "old"}});
    QelVector_QelSource changed = MakeSources({});
    QelVector_QelSource removed = MakeSources({});
    // The current list comes before the previous one. Swapping them would still compile, but would
    // report additions as removals.
    ASSERT_TRUE(QelSourceUtilParseSourceChanges(&current, &previous, &added, &changed, &removed));
    EXPECT_EQ((std::vector<std::string>{"100:old", "5:e"}), Describe(&added));
    EXPECT_EQ((std::vector<std::string>{"3:c changed"}), Describe(&changed));
    EXPECT_EQ((std::vector<std::string>{"1:a"}), Describe(&removed));
    // The inputs are left in their order.
    EXPECT_EQ((std::vector<std::string>{"3:c changed", "2:b", "5:e"}), Describe(&current));

    // Without a previous announcement everything is new and nothing else is
    // touched.
    QelVector_QelSource added2 = MakeSources({});
    ASSERT_TRUE(QelSourceUtilParseSourceChanges(&current, nullptr, &added2, &changed, &removed));
    // Without a previous list the additions keep the input order 3, 2, 5. A real comparison
    // reports them by ascending id instead, as the last part of this test shows.
    EXPECT_EQ(Describe(&current), Describe(&added2));
    // The single entries here and in removed are left over from the first call.
    EXPECT_EQ(1u, QelVector_QelSourceSize(&changed));
    EXPECT_EQ(1u, QelVector_QelSourceSize(&removed));

    // Tails of either walk: everything after the last common id.
    QelVector_QelSource added3 = MakeSources({}), changed3 = MakeSources({}),
                        removed3 = MakeSources({});
    // The two lists share no id, so nothing can be changed. By ascending id, 1 is added, 4
    // removed, 7 and 8 added, and 9 is left over at the end of the previous list.
    QelVector_QelSource before = MakeSources({{4, "d"}, {9, "i"}});
    QelVector_QelSource after = MakeSources({{7, "g"}, {8, "h"}, {1, "a"}});
    ASSERT_TRUE(QelSourceUtilParseSourceChanges(&after, &before, &added3, &changed3, &removed3));
    EXPECT_EQ((std::vector<std::string>{"1:a", "7:g", "8:h"}), Describe(&added3));
    EXPECT_EQ((std::vector<std::string>{"4:d", "9:i"}), Describe(&removed3));
    EXPECT_TRUE(QelVector_QelSourceEmpty(&changed3));

    for (QelVector_QelSource* v : {&previous, &current, &added, &changed, &removed, &added2,
                                   &added3, &changed3, &removed3, &before, &after})
        QelVector_QelSourceDestruct(v);
}

TEST_F(SourceTest, CopiesAndChangeParsingReportEveryAllocationFailure)
{
    ExpectEveryAllocationFailureReported(
        [](QelAllocator* a)
        {
            QelSource s;
            QelSourceConstruct(&s, QEL_SOURCETYPE_VIDEO, 1, a);
            QelProperty p;
            bool ok =
                QelSourceSetNameCStr(&s, "camera") && QelPropertyConstructCStr(&p, "k", "v", a);
            // Constructing the property is the last link of the chain, so ok being true means that
            // it exists and has to be destructed. When ok is false it was either never built or
            // its construct failed.
            if (ok)
            {
                ok = QelSourceAddProperty(&s, &p);
                QelPropertyDestruct(&p);
            }
            QelSource copy;
            // The copy is attempted only if everything before it worked, and destructed only if it
            // was made; the source itself is destructed on every path.
            ok = ok && QelSourceConstructCopy(&copy, &s);
            if (ok)
                QelSourceDestruct(&copy);
            QelSourceDestruct(&s);
            return ok;
        });
    ExpectEveryAllocationFailureReported(
        [this](QelAllocator* a)
        {
            // The ids give each output one entry: 1 is removed, 3 changed and 2 added. That way a
            // refused allocation is tried for all three vectors.
            QelVector_QelSource previous = MakeSources({{1, "a"}, {3, "c"}});
            QelVector_QelSource current = MakeSources({{3, "c2"}, {2, "b"}});
            QelVector_QelSource added, changed, removed;
            QelVector_QelSourceConstructDefault(&added, a);
            QelVector_QelSourceConstructDefault(&changed, a);
            QelVector_QelSourceConstructDefault(&removed, a);
            // The copies of the inputs come from the inputs' allocator; only
            // the outputs can fail here.
            bool ok =
                QelSourceUtilParseSourceChanges(&current, &previous, &added, &changed, &removed);
            for (QelVector_QelSource* v : {&previous, &current, &added, &changed, &removed})
                QelVector_QelSourceDestruct(v);
            return ok;
        });
}

TEST_F(SourceTest, IdentityListsHoldNoDuplicates)
{
    QelVector_QelIdentity list;
    QelVector_QelIdentityConstructDefault(&list, alloc());
    QelIdentity a, b, c;
    ASSERT_TRUE(QelIdentityConstruct(&a, "ZeltoTechnology", "2.1", alloc()));
    ASSERT_TRUE(QelIdentityConstruct(&b, "ZeltoTechnology", "2.2", alloc()));
    ASSERT_TRUE(QelIdentityConstruct(&c, "Other", "1", alloc()));

    EXPECT_TRUE(QelIdentityListAddIdentity(&list, &a));
    EXPECT_TRUE(QelIdentityListAddIdentity(&list, &a));
    EXPECT_TRUE(QelIdentityListAddIdentity(&list, &b));
    // Adding the same identity twice succeeds but stores it once, so a, a, b leaves 2 entries. The
    // version is part of the comparison, since a and b share their name.
    EXPECT_EQ(2u, QelVector_QelIdentitySize(&list));
    EXPECT_TRUE(QelIdentityListFindIdentity(&list, &b));
    EXPECT_TRUE(QelIdentityListRemoveIdentity(&list, &c)); // absent: nothing changes
    EXPECT_EQ(2u, QelVector_QelIdentitySize(&list));
    EXPECT_TRUE(QelIdentityListRemoveIdentity(&list, &a));
    EXPECT_FALSE(QelIdentityListFindIdentity(&list, &a));
    // With a removed, b has moved to the front, so index 0 now holds version 2.2.
    EXPECT_STREQ("2.2", QelIdentityGetVersion(QelVector_QelIdentityAt(&list, 0)));

    // The getter accepts a null identity and answers null.
    EXPECT_EQ(nullptr, QelIdentityGetName(nullptr));
    EXPECT_STREQ("Other", QelIdentitySetName(&c, "Other"));

    for (QelIdentity* i : {&a, &b, &c})
        QelIdentityDestruct(i);
    QelVector_QelIdentityDestruct(&list);
}

TEST_F(SourceTest, IdentityOrderIsByNameThenVersionShorterFirst)
{
    struct Case
    {
        const char *name1, *version1, *name2, *version2;
        bool less;
    };
    // The name decides first, so a/9 comes before b/1 whatever the versions. Versions compare as
    // text and not as numbers: "1" precedes "10" because it is its beginning, but "2" does not
    // precede "10" because the character 2 sorts after 1. Equal pairs are not less than each
    // other, as a strict order requires.
    const Case cases[] = {
        {"a", "9", "b", "1", true},  {"b", "1", "a", "9", false},  {"a", "9", "ab", "1", true},
        {"x", "1", "x", "10", true}, {"x", "2", "x", "10", false}, {"x", "1", "x", "1", false},
    };
    for (const Case& c : cases)
    {
        QelIdentity a, b;
        QelIdentityConstruct(&a, c.name1, c.version1, alloc());
        QelIdentityConstruct(&b, c.name2, c.version2, alloc());
        EXPECT_EQ(c.less, QelIdentityLess(&a, &b))
            << c.name1 << "/" << c.version1 << " < " << c.name2 << "/" << c.version2;
        QelIdentityDestruct(&a);
        QelIdentityDestruct(&b);
    }
}

TEST_F(SourceTest, PersonSourcesAndAssignment)
{
    QelUri uri;
    ASSERT_TRUE(QelUriConstructCStr(&uri, "ravu:alice@example.com", alloc()));
    QelPerson person;
    ASSERT_TRUE(QelPersonConstruct(&person, &uri, "Alice", alloc()));
    QelVector_QelSource sources = MakeSources({{1, "cam"}, {2, "mic"}, {3, "screen"}});
    ASSERT_TRUE(QelPersonSetSources(&person, sources.begin, 3));
    // The result is the number of sources left, not the number removed: 3 when id 99 is not found,
    // then 2 once id 2 is gone.
    EXPECT_EQ(3u, QelPersonRemoveSource(&person, 99));
    EXPECT_EQ(2u, QelPersonRemoveSource(&person, 2));
    EXPECT_EQ((std::vector<std::string>{"1:cam", "3:screen"}),
              Describe(QelPersonGetSources(&person)));
    // Taking a pointer and a count allows a slice to be passed: begin + 1 with a count of 1 is
    // just the source with id 2. The new list replaces the old one rather than adding to it.
    ASSERT_TRUE(QelPersonSetSources(&person, sources.begin + 1, 1));
    EXPECT_EQ((std::vector<std::string>{"2:mic"}), Describe(QelPersonGetSources(&person)));

    // An assignment that cannot copy says so rather than handing back a
    // half-assigned person as if it had worked.
    QelTestAllocator failing;
    QelPerson target;
    // The target is built while its allocator still works, and only then is the allocator told to
    // fail, so the refusal falls within the assignment. The target must be destructed before the
    // allocator goes out of scope.
    ASSERT_TRUE(QelPersonConstruct(&target, &uri, "", failing.Get()));
    failing.FailAlways();
    EXPECT_EQ(nullptr, QelPersonAssign(&target, &person));
    failing.Heal();
    // After a failed assignment the target must still be fit to be assigned again and destructed.
    // Success is reported by returning the target's own address.
    EXPECT_EQ(&target, QelPersonAssign(&target, &person));
    EXPECT_STREQ("Alice", QelPersonGetName(&target));
    EXPECT_TRUE(QelPersonEqual(&target, &person));
    QelPersonDestruct(&target);

    QelPersonDestruct(&person);
    QelVector_QelSourceDestruct(&sources);
    QelUriDestruct(&uri);
}

TEST_F(SourceTest, PropertyEqualityAndUnorderedRecordsStopOnLess)
{
    QelProperty a, b;
    ASSERT_TRUE(QelPropertyConstructCStr(&a, "profile", "1", alloc()));
    ASSERT_TRUE(QelPropertyConstructCStr(&b, "profile", "2", alloc()));
    // Two comparisons with similar names: QelPropertyEqual looks at the value as well, while
    // QelPropertyIsEqual goes by the name alone, so "1" and "2" under the same name differ in the
    // first only. Letter case counts in names.
    EXPECT_FALSE(QelPropertyEqual(&a, &b));
    EXPECT_TRUE(QelPropertyIsEqual(&a, &b));
    EXPECT_TRUE(QelPropertyIsEqualCStr(&a, "profile"));
    EXPECT_FALSE(QelPropertyIsEqualCStr(&a, "Profile"));
    // In this style gtest starts the test program afresh for the child process instead of only
    // forking, which avoids trouble with threads that are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Properties have no order, and asking for one must end the process. They must therefore not
    // be sorted or kept in a container that relies on QelPropertyLess.
    EXPECT_DEATH(QelPropertyLess(&a, &b), "");
    QelPropertyDestruct(&a);
    QelPropertyDestruct(&b);
}

} // namespace
