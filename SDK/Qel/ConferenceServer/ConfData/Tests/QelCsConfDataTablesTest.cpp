// The camera and recorder tables: the table operations, the status and
// control words, the result-list operations, snapshots and departures, and
// received Notify and Publish sections.
#include <string>

#include "ConfDataKinds.h"

using namespace confdatatest;

namespace
{

// Fixture for tests whose bodies run unchanged for cameras and recorders. The type parameter
// supplies the data type, the result list and the static operations; the few differences are
// settled inside a test by K::kName or if constexpr.
template <class K> class ConfDataTables : public ConfDataTest
{
};
// Each TYPED_TEST below is instantiated once for each type in this list.
typedef ::testing::Types<CameraOps, RecorderOps> Kinds;
TYPED_TEST_SUITE(ConfDataTables, Kinds);

// Fixture for the tests that call the camera or recorder functions directly, where the two kinds
// differ or one is enough.
class ConfDataWords : public ConfDataTest
{
};

// An Add item with every value.
ModelItem Full(const std::string& altId, const std::string& id, const std::string& uri,
               const std::string& name = "n", const std::string& status = "Ready")
{
    ModelItem i;
    i.altId = altId;
    i.id = id;
    // values[0] is the name and the last value is the status; tests below reset or change
    // values[0] to make an incomplete or changed item.
    i.values = {name, "t", "Camera", "s", status};
    i.participantUri = uri;
    return i;
}

// An item with only its type and key. The types used below are 0 for Remove, 1 for Change and 2
// for Add; 3 is used as an unknown one.
ModelItem Of(int type, const std::string& altId, const std::string& id)
{
    ModelItem i;
    i.type = type;
    i.altId = altId;
    i.id = id;
    return i;
}

// Applies a received section to a data object and returns the result section.
template <class K> struct Apply
{
    QelBool changed = false;
    bool ok = false;
    ModelResult result;
    Apply(typename K::Data* data, const std::string& type, const std::string& section,
          const Opt& focus = std::nullopt, const Opt& source = std::nullopt,
          const Opt& publisher = std::nullopt)
    {
        Parsed p(Doc(section, type));
        EXPECT_NE(nullptr, p.m);
        Built out;
        OptStr f(focus), s(source), u(publisher);
        // Any type other than Pub goes to Notify. The publisher matters only for Pub, and focus
        // and source only for Notify, so a test passes just those its path reads.
        ok = type == "Pub" ? K::Publish(data, p.m, u, &out.m, &changed)
                           : K::Notify(data, p.m, f, s, &out.m, &changed);
        // The section is turned into model form here because out ends with this constructor, while
        // tests read the result afterwards.
        result = Section<K>(&out.m);
    }
};

// ---------------------------------------------------------------- keys and tables

TYPED_TEST(ConfDataTables, PairsWhoseJoinedTextsAgreeAreStillTwoRecords)
{
    DataOf<TypeParam> data;
    typename TypeParam::ItemList list;
    // Both pairs joined with a hyphen read a-b-c. A table that compared only the joined text would
    // take the second for the first and replace it, leaving one record.
    for (auto [altId, id] : {std::pair{"a-b", "c"}, std::pair{"a", "b-c"}})
        ASSERT_TRUE(TypeParam::Add(&data.d, Str(altId), Str("u"), nullptr, nullptr, Str(id),
                                   Str("n"), Str("t"), Str("c"), Str("s"), Str("Ready"), &list));
    EXPECT_EQ(2u, TypeParam::Size(&data.d.table));
    EXPECT_EQ(2u, Rows<TypeParam>(&data.d).size());
    const std::vector<ModelItem> items = Items<TypeParam>(&list);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(2, items[1].type);
    EXPECT_EQ("b-c", items[1].id);
}

// The second Add has the same altId and id, so it overwrites the record. The result list gets one
// item per Add, two in all, with no Remove in between.
TYPED_TEST(ConfDataTables, AddingAnExistingKeyReplacesTheRecord)
{
    DataOf<TypeParam> data;
    typename TypeParam::ItemList list;
    ConfDataLog log({QEL_LOG_LEVEL_INFO});
    for (const char* name : {"old", "new"})
        ASSERT_TRUE(TypeParam::Add(&data.d, Str("a"), Str("u"), nullptr, nullptr, Str("c"),
                                   Str(name), Str("t"), Str("c"), Str("s"), Str("Ready"), &list));
    const auto rows = Rows<TypeParam>(&data.d);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("new", rows.begin()->second.values[0]);
    EXPECT_EQ(2u, list.size());
    EXPECT_TRUE(log.Contains("already exists, replacing: a, c."));
}

// Works on the table functions alone, without a data object. The table does not take over the
// lifetime of these records: the test removes each one and then destroys it itself.
TEST_F(ConfDataWords, TableMembershipAndLookups)
{
    QelCsConfDataCameraTable table, other;
    ASSERT_NE(nullptr, QelCsConfDataCameraTableConstruct(&table, QelMallocAllocatorGet()));
    ASSERT_NE(nullptr, QelCsConfDataCameraTableConstruct(&other, QelMallocAllocatorGet()));
    auto make = [](const char* altId, const char* id, const char* uri, const char* focus)
    {
        return QelCsConfDataCameraCreate(Str(altId), Str(uri), OptStr(focus ? Opt(focus) : Opt()),
                                         nullptr, Str(id), Str("n"), Str("t"), Str("c"), Str("s"),
                                         Str(""), QelMallocAllocatorGet());
    };
    // a and b share id and URI and differ only in altId, c has a focus and is therefore indirect,
    // and loose is never put in a table.
    QelCsConfDataCamera* a = make("a", "1", "u1", nullptr);
    QelCsConfDataCamera* b = make("b", "1", "u1", nullptr);
    QelCsConfDataCamera* c = make("c", "1", "u2", "f");
    QelCsConfDataCamera* loose = make("d", "1", "u1", nullptr);
    // Creation without a name returns null, so there is no record to destroy.
    EXPECT_EQ(nullptr, QelCsConfDataCameraCreate(Str("a"), Str("u"), nullptr, nullptr, Str("1"),
                                                 nullptr, Str("t"), Str("c"), Str("s"), Str(""),
                                                 QelMallocAllocatorGet()));
    for (QelCsConfDataCamera* r : {a, b, c})
        ASSERT_TRUE(QelCsConfDataCameraTableAdd(&table, r, nullptr));
    // Has the key of a but another URI, which shows that the URI is not part of the key. The
    // refused record still belongs to the test, and existing names the record that holds the key.
    QelCsConfDataCamera* twin = make("a", "1", "u9", nullptr);
    QelCsConfDataCamera* existing = nullptr;
    EXPECT_FALSE(QelCsConfDataCameraTableAdd(&table, twin, &existing));
    EXPECT_EQ(a, existing);
    QelCsConfDataCameraDestroy(twin);
    // A record with a focus gets an entry among the indirect records and none among the direct
    // ones.
    EXPECT_NE(nullptr, c->indirectEntry);
    EXPECT_EQ(nullptr, c->directEntry);

    EXPECT_TRUE(QelCsConfDataCameraTableRemove(&table, loose)); // in no table
    EXPECT_FALSE(QelCsConfDataCameraTableRemove(&other, a));    // in another
    // The refused removal from the other table leaves the record a member of its own.
    EXPECT_EQ(&table, a->table);
    EXPECT_EQ(b, QelCsConfDataCameraTableFind(&table, Str("b"), Str("1")));
    // A null id finds nothing; it does not act as a wildcard for the altId.
    EXPECT_EQ(nullptr, QelCsConfDataCameraTableFind(&table, Str("b"), nullptr));

    QelList_QelVoidPtr removed;
    QelList_QelVoidPtrConstructDefault(&removed, QelMallocAllocatorGet());
    EXPECT_EQ(2u, QelCsConfDataCameraTableRemoveByParticipantUri(&table, Str("u1"), &removed));
    // c has the URI u2 but stays, because removal by participant URI passes over indirect records.
    // Only a and b were taken by the call above.
    EXPECT_EQ(0u, QelCsConfDataCameraTableRemoveByParticipantUri(&table, Str("u2"), &removed));
    EXPECT_EQ(1u, QelCsConfDataCameraTableSize(&table));
    EXPECT_EQ(nullptr, a->table);
    EXPECT_EQ(c, QelCsConfDataCameraTableGetFirst(&table));
    // Returns the record unlinked but alive, so c can still be destroyed below.
    EXPECT_EQ(c, QelCsConfDataCameraTableRemoveById(&table, Str("c"), Str("1")));
    EXPECT_EQ(nullptr, QelCsConfDataCameraTableGetFirst(&table));
    // None of the four is in a table any more at this point, and the tables are destructed after
    // them.
    for (QelCsConfDataCamera* r : {a, b, c, loose})
        QelCsConfDataCameraDestroy(r);
    QelList_QelVoidPtrDestruct(&removed);
    QelCsConfDataCameraTableDestruct(&table);
    QelCsConfDataCameraTableDestruct(&other);
}

// ---------------------------------------------------------------- words

TEST_F(ConfDataWords, CameraStatusWords)
{
    // Matching is exact and case-sensitive: ready gives 5, the same number as any unknown word. An
    // empty or null text gives 0.
    const std::pair<const char*, QelInt> cases[] = {
        {"", 0}, {"Ready", 1}, {"Privacy", 2}, {"Locked", 3}, {"Error", 4}, {"ready", 5}, {"x", 5}};
    for (auto [word, number] : cases)
        EXPECT_EQ(number, QelCsConfDataCameraStatusGetFromString(Str(word))) << word;
    EXPECT_EQ(0, QelCsConfDataCameraStatusGetFromString(nullptr));
    // Numbers outside the known range, below or above, give Unknown.
    const std::pair<QelInt, const char*> texts[] = {
        {0, ""}, {3, "Locked"}, {5, "Unknown"}, {-1, "Unknown"}, {6, "Unknown"}};
    for (auto [number, word] : texts)
        EXPECT_STREQ(word, QelCsConfDataCameraStatusStr(number)) << number;
    QelString s;
    ASSERT_NE(nullptr, QelCsConfDataCameraStatusConstructString(&s, 2, QelMallocAllocatorGet()));
    EXPECT_EQ("Privacy", Text(&s));
    QelStringDestruct(&s);
    // Without an allocator nothing is constructed, so s must not be destructed again after this
    // call.
    EXPECT_EQ(nullptr, QelCsConfDataCameraStatusConstructString(&s, 2, nullptr));
}

TEST_F(ConfDataWords, RecorderStatusWords)
{
    // Each word sets a bit: Error 1, Recording 2, WebCasting 4, Paused 8, so Recording with Paused
    // gives 10. The start of a word is enough (Rec, E), but a longer word such as Recordings is
    // unknown. An unknown word sets all the bits above the low four, so Paused x gives 0xFFFFFFF8.
    // Case counts, which makes Webcasting unknown.
    const std::pair<const char*, QelUint> cases[] = {{"Recording  Paused", 10},
                                                     {"Rec", 2},
                                                     {"Recordings", 0xFFFFFFF0u},
                                                     {"  Error ", 1},
                                                     {"", 0},
                                                     {"WebCasting Recording", 6},
                                                     {"Webcasting", 0xFFFFFFF0u},
                                                     {"E", 1},
                                                     {"Paused x", 0xFFFFFFF8u}};
    for (auto [words, flags] : cases)
        EXPECT_EQ(flags, QelCsConfDataRecorderStatusGetFromString(Str(words))) << words;
    EXPECT_EQ(0u, QelCsConfDataRecorderStatusGetFromString(nullptr));
    // The unknown bits are dropped when a known bit is set as well, so 0xFFFFFFF2 reads Recording.
    // Alone they read Unknown. With several bits the words come in bit order, lowest first.
    const std::pair<QelUint, const char*> built[] = {{0xFFFFFFF2u, "Recording"},
                                                     {0xFFFFFFF0u, "Unknown"},
                                                     {0, ""},
                                                     {15, "Error Recording WebCasting Paused"}};
    for (auto [flags, words] : built)
    {
        QelString s;
        ASSERT_NE(nullptr,
                  QelCsConfDataRecorderStatusConstructString(&s, flags, QelMallocAllocatorGet()));
        EXPECT_EQ(words, Text(&s));
        QelStringDestruct(&s);
    }
    // This lookup knows single flags only: 3 and 9 are combinations and give Unknown. It spells
    // Webcasting with a small c, unlike the constructed string above, and only the constructed
    // spelling is parsed back.
    const std::pair<QelInt, const char*> table[] = {
        {0, ""},       {1, "Error"},   {3, "Unknown"}, {4, "Webcasting"},
        {8, "Paused"}, {9, "Unknown"}, {-2, "Unknown"}};
    for (auto [number, word] : table)
        EXPECT_STREQ(word, QelCsConfDataRecorderStatusStr(number)) << number;
}

// The control text is a plain list of words separated by spaces. The camera and recorder functions
// are mixed on one string here, which works because both use the same form.
TEST_F(ConfDataWords, ControlWordLists)
{
    QelString control;
    QelStringConstructDefault(&control, QelMallocAllocatorGet());
    EXPECT_EQ(0u, QelCsConfDataCameraControlCount(&control));
    EXPECT_FALSE(QelCsConfDataCameraControlAllowed(&control, "Camera"));
    ASSERT_TRUE(QelCsConfDataCameraControlAdd(&control, "Camera"));
    ASSERT_TRUE(QelCsConfDataRecorderControlAdd(&control, "Visca"));
    EXPECT_EQ("Camera Visca", Text(&control));
    // A null word is refused and leaves the list at two words, as the next count confirms.
    EXPECT_FALSE(QelCsConfDataCameraControlAdd(&control, nullptr));
    EXPECT_EQ(2u, QelCsConfDataCameraControlCount(&control));
    // Words are counted and not separators, so leading, trailing and doubled spaces add nothing.
    EXPECT_EQ(3u, QelCsConfDataRecorderControlCount(Str("  a  b c ")));
    // A listed word allows any request that begins with it: Camera allows CameraPan. The reverse
    // does not hold, so Cam is not allowed by Camera.
    EXPECT_TRUE(QelCsConfDataCameraControlAllowed(&control, "CameraPan"));
    EXPECT_TRUE(QelCsConfDataRecorderControlAllowed(&control, "Visca"));
    EXPECT_FALSE(QelCsConfDataCameraControlAllowed(&control, "Cam"));
    EXPECT_FALSE(QelCsConfDataCameraControlAllowed(nullptr, "Camera"));
    QelStringDestruct(&control);
}

// ---------------------------------------------------------------- received sections

TYPED_TEST(ConfDataTables, AFullNotifyWithoutFocusReplacesTheWholeTable)
{
    typedef TypeParam K;
    DataOf<K> data;
    // One record has the status Recording, so for recorders the count is above zero before the
    // full update and its reset can be seen.
    Apply<K> first(&data.d, "Notify",
                   SectionXml<K>(false, ItemXml<K>(Full("a", "1", "u", "n", "Recording")) +
                                            ItemXml<K>(Full("b", "1", "u"))));
    ASSERT_TRUE(first.ok);
    ModelItem missingName = Full("c", "1", "u");
    // Without a name the item cannot be added, so the full update clears the table and puts
    // nothing back.
    missingName.values[0].reset();
    ConfDataLog log;
    // One unusable item does not fail the message. The clearing itself counts as the change, and
    // the result is a full section without items.
    Apply<K> full(&data.d, "Notify", SectionXml<K>(true, ItemXml<K>(missingName)));
    EXPECT_TRUE(full.ok);
    EXPECT_TRUE(full.changed);
    EXPECT_TRUE(full.result.section);
    EXPECT_TRUE(full.result.full);
    EXPECT_TRUE(full.result.items.empty());
    EXPECT_EQ(0u, K::Size(&data.d.table));
    EXPECT_TRUE(log.Contains(std::string("Could not add ") +
                             (K::kName[0] == 'C' ? "camera" : "recorder") +
                             " 0 to table, skipping."));
    // Only the recorder data has this counter, and the discarded branch is not compiled for
    // cameras. Replacing the table has to take back the count of the record it dropped.
    if constexpr (std::is_same_v<K, RecorderOps>)
    {
        EXPECT_EQ(0u, data.d.recordingCount);
    }
}

TYPED_TEST(ConfDataTables, AFullNotifyFromAFocusRemovesOnlyThatFocussRecords)
{
    typedef TypeParam K;
    DataOf<K> data;
    ASSERT_TRUE(Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("a", "1", "u"))),
                         Opt("f1"))
                    .ok);
    ASSERT_TRUE(Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("b", "1", "u"))),
                         Opt("f2"))
                    .ok);
    ASSERT_TRUE(
        Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("c", "1", "u")))).ok);
    // Of the three records only a came from f1. The result carries a Remove for it and is not
    // marked full, since a full result would tell receivers to drop b and c too.
    Apply<K> full(&data.d, "Notify", SectionXml<K>(true, ""), Opt("f1"));
    EXPECT_TRUE(full.ok);
    EXPECT_FALSE(full.result.full);
    ASSERT_EQ(1u, full.result.items.size());
    EXPECT_EQ(Of(0, "a", "1"), full.result.items[0]);
    EXPECT_EQ(2u, K::Size(&data.d.table));
}

TYPED_TEST(ConfDataTables, ItemsThatCannotApplyAreSkippedAndLogged)
{
    typedef TypeParam K;
    DataOf<K> data;
    ASSERT_TRUE(
        Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("a", "1", "u")))).ok);
    ConfDataLog log;
    ModelItem change = Of(1, "zz", "1");
    change.values[0] = "x";
    // The four items fail in different ways: a Remove and a Change of a missing record, type
    // number 3, and a type spelled add in lower case, which is not recognised. The numbers in the
    // log messages are the item positions, counted from 0.
    Apply<K> notify(&data.d, "Notify",
                    SectionXml<K>(false, ItemXml<K>(Of(0, "zz", "9")) + ItemXml<K>(change) +
                                             ItemXml<K>(Of(3, "a", "1")) +
                                             ItemXml<K>(Of(2, "a", "1"), Opt("add"))));
    EXPECT_TRUE(notify.ok);
    EXPECT_FALSE(notify.changed); // nothing took effect
    // With no item applied there is no section at all, rather than an empty one.
    EXPECT_FALSE(notify.result.section);
    const std::string kind = K::kName[0] == 'C' ? "camera" : "recorder";
    EXPECT_TRUE(log.Contains("Could not change " + kind + " 1 information in table, skipping."));
    EXPECT_TRUE(log.Contains("Unknown item type in " + kind + " 2 information, skipping."));
    EXPECT_TRUE(log.Contains("Unknown item type in " + kind + " 3 information, skipping."));
    EXPECT_FALSE(log.Contains(" 0 ")); // removing what is not there succeeds
    EXPECT_EQ(1u, K::Size(&data.d.table));
}

// A publisher is identified by its participant URI and may touch only records with that URI, even
// with a full section.
TYPED_TEST(ConfDataTables, APublisherChangesOnlyItsOwnRecords)
{
    typedef TypeParam K;
    DataOf<K> data;
    ASSERT_TRUE(Apply<K>(&data.d, "Pub",
                         SectionXml<K>(false, ItemXml<K>(Full("a", "1", "u1")) +
                                                  ItemXml<K>(Full("a", "2", "u1"))),
                         {}, {}, Opt("u1"))
                    .ok);
    ASSERT_TRUE(Apply<K>(&data.d, "Pub", SectionXml<K>(false, ItemXml<K>(Full("b", "1", "u2"))), {},
                         {}, Opt("u2"))
                    .ok);
    ConfDataLog log;
    // u2x begins with u2, so a comparison that stopped at the shorter length would wrongly accept
    // the items for b and d. The publisher owns no records, so its full section removes nothing
    // and the result has no section.
    Apply<K> pub(&data.d, "Pub",
                 SectionXml<K>(true, ItemXml<K>(Full("c", "1", "u1")) +
                                         ItemXml<K>(Of(0, "b", "1")) +
                                         ItemXml<K>(Full("d", "1", "u2"))),
                 {}, {}, Opt("u2x"));
    EXPECT_TRUE(pub.ok);
    EXPECT_FALSE(pub.result.section);
    EXPECT_TRUE(log.Contains("request from wrong participantUri: b, 1."));
    EXPECT_TRUE(log.Contains("does not match that of publisher, skipping."));

    // A full section from u1 first removes its own two records and then adds the new one, hence
    // two Removes before the Add. b of u2 stays, which leaves two records and keeps the result
    // from being full.
    Apply<K> full(&data.d, "Pub", SectionXml<K>(true, ItemXml<K>(Full("a", "3", "u1"))), {}, {},
                  Opt("u1"));
    EXPECT_TRUE(full.ok);
    EXPECT_TRUE(full.changed);
    EXPECT_FALSE(full.result.full);
    ASSERT_EQ(3u, full.result.items.size());
    EXPECT_EQ(0, full.result.items[0].type);
    EXPECT_EQ(0, full.result.items[1].type);
    EXPECT_EQ(Full("a", "3", "u1"), full.result.items[2]);
    EXPECT_EQ(2u, K::Size(&data.d.table));

    QelBool changed = false;
    Parsed p(Doc(SectionXml<K>(false, ""), "Pub"));
    Built out;
    // A section without a publisher URI fails as a whole, even when it holds no items, because
    // ownership could not be checked.
    EXPECT_FALSE(K::Publish(&data.d, p.m, nullptr, &out.m, &changed));
    Parsed none(Doc("", "Pub"));
    EXPECT_TRUE(
        K::Publish(&data.d, none.m, nullptr, &out.m, &changed)); // no section, no URI needed
    EXPECT_FALSE(K::Notify(&data.d, none.m, nullptr, nullptr, &out.m, nullptr));
}

TYPED_TEST(ConfDataTables, SnapshotsAndDepartures)
{
    typedef TypeParam K;
    DataOf<K> data;
    Built empty;
    // An empty table still yields a full section, which tells the receiver that there are no
    // records.
    ASSERT_TRUE(K::EndpointAdded(&data.d, &empty.m));
    EXPECT_TRUE(Section<K>(&empty.m).full);
    EXPECT_FALSE(K::EndpointAdded(&data.d, &empty.m)); // the section exists already

    // d is direct, i came with focus f1 and source s1, and j with f2 and s2. The two ids differ so
    // that the calls below show which one each of them goes by.
    ASSERT_TRUE(
        Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("d", "1", "u1")))).ok);
    ASSERT_TRUE(Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("i", "1", "u2"))),
                         Opt("f1"), Opt("s1"))
                    .ok);
    ASSERT_TRUE(Apply<K>(&data.d, "Notify", SectionXml<K>(false, ItemXml<K>(Full("j", "1", "u3"))),
                         Opt("f2"), Opt("s2"))
                    .ok);
    Built cascade;
    // The snapshot for s1 leaves out i, which came from that source, and keeps j from the other
    // one.
    ASSERT_TRUE(K::CascadeAdded(&data.d, Str("s1"), &cascade.m));
    const ModelResult snapshot = Section<K>(&cascade.m);
    EXPECT_TRUE(snapshot.full);
    ASSERT_EQ(2u, snapshot.items.size());
    EXPECT_EQ("d", snapshot.items[0].altId); // direct records first
    EXPECT_EQ("j", snapshot.items[1].altId);

    Built left;
    QelBool changed = false;
    // A departure that matches no record succeeds without setting the flag or creating a section.
    ASSERT_TRUE(K::EndpointLeft(&data.d, Str("nobody"), &left.m, &changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(Section<K>(&left.m).section);
    // Departure goes by the focus id, f2, and not by the source id that the snapshot used. Only j
    // leaves, so d and i remain for the final count.
    ASSERT_TRUE(K::CascadeLeft(&data.d, Str("f2"), &left.m, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(std::vector<ModelItem>{Of(0, "j", "1")}, Section<K>(&left.m).items);
    EXPECT_FALSE(K::CascadeLeft(&data.d, nullptr, &left.m, &changed));
    EXPECT_FALSE(K::EndpointLeft(&data.d, nullptr, &left.m, &changed));
    EXPECT_EQ(2u, K::Size(&data.d.table));
}

// The counters must follow each way a status can arrive or go: add, change, remove, replace and
// clear. A recorder whose status has both words is counted in both.
TEST_F(ConfDataWords, RecorderCountersFollowStatusChangesAndRemovals)
{
    DataOf<RecorderOps> data;
    RecorderList list;
    auto add = [&](const char* altId, const char* status)
    {
        return QelCsConfDataRecorderDataAddWithResultList(&data.d, Str(altId), Str("u"), nullptr,
                                                          nullptr, Str("r"), Str("n"), Str("t"),
                                                          Str("c"), Str("s"), Str(status), &list);
    };
    ASSERT_TRUE(add("a", "Recording"));
    ASSERT_TRUE(add("b", "Recording WebCasting"));
    EXPECT_EQ(2u, data.d.recordingCount);
    EXPECT_EQ(1u, data.d.webcastingCount);
    // Changing a from Recording to Paused takes it out of the recording count, which falls from 2
    // to 1.
    ASSERT_TRUE(QelCsConfDataRecorderDataChangeWithResultList(
        &data.d, Str("a"), Str("r"), nullptr, nullptr, nullptr, nullptr, Str("Paused"), nullptr,
        nullptr, &list));
    EXPECT_EQ(1u, data.d.recordingCount);
    QelCsConfDataRecorder* a = QelCsConfDataRecorderTableFind(&data.d.table, Str("a"), Str("r"));
    ASSERT_NE(nullptr, a);
    // The new status replaces the old flags; adding Paused to Recording would have given 10.
    EXPECT_EQ(8u, a->statusFlags);
    ASSERT_TRUE(QelCsConfDataRecorderDataRemoveWithResultList(&data.d, Str("b"), Str("r"), Str("u"),
                                                              nullptr, &list));
    EXPECT_EQ(0u, data.d.recordingCount);
    EXPECT_EQ(0u, data.d.webcastingCount);
    // The record replaced here is Paused and was not counted, so the count goes from 0 to 1. Rec
    // is accepted as the start of Recording.
    ASSERT_TRUE(add("a", "Rec")); // replaces a
    EXPECT_EQ(1u, data.d.recordingCount);
    QelCsConfDataRecorderDataClear(&data.d);
    EXPECT_EQ(0u, data.d.recordingCount);
}

TYPED_TEST(ConfDataTables, OwnershipChecksOfChangeAndRemove)
{
    typedef TypeParam K;
    DataOf<K> data;
    typename K::ItemList list;
    ASSERT_TRUE(K::Add(&data.d, Str("a"), Str("u"), Str("f"), nullptr, Str("1"), Str("n"), Str("t"),
                       Str("c"), Str("s"), Str("Ready"), &list));
    ConfDataLog log;
    // Each refused call breaks one rule: a wrong URI, a wrong focus, a wrong URI on a change, and
    // a missing altId. In the second call the null URI is passed over, and it is the focus that
    // gets reported.
    EXPECT_FALSE(K::Remove(&data.d, Str("a"), Str("1"), Str("v"), nullptr, &list));
    EXPECT_FALSE(K::Remove(&data.d, Str("a"), Str("1"), nullptr, Str("g"), &list));
    EXPECT_FALSE(K::Change(&data.d, Str("a"), Str("1"), Str("x"), nullptr, nullptr, nullptr,
                           nullptr, Str("v"), nullptr, &list));
    EXPECT_FALSE(K::Remove(&data.d, nullptr, Str("9"), nullptr, nullptr, &list));
    EXPECT_TRUE(log.Contains("remove request from wrong participantUri: a, 1."));
    EXPECT_TRUE(log.Contains("remove request from wrong focusId: a, 1."));
    EXPECT_TRUE(log.Contains("change request from wrong participantUri: a, 1."));
    EXPECT_TRUE(log.Contains("can not be removed due to invalid information."));
    // Refused requests leave no result item, so the list still holds only the one from the Add.
    EXPECT_EQ(1u, list.size());
    // With the owner's URI and focus the same change goes through.
    ASSERT_TRUE(K::Change(&data.d, Str("a"), Str("1"), Str("x"), nullptr, nullptr, nullptr, nullptr,
                          Str("u"), Str("f"), &list));
    // The result item carries the key and the changed name only; values the change left out stay
    // absent, so receivers keep what they have.
    ModelItem change = Of(1, "a", "1");
    change.values[0] = "x";
    EXPECT_EQ(change, Items<K>(&list).back());
    EXPECT_EQ("x", Rows<K>(&data.d).begin()->second.values[0]);
}

} // namespace
