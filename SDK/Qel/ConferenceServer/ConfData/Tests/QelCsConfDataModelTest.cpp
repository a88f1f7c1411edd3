// The tables against the reference model: random received sections applied
// to both, and every result-list operation under failing allocations.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "ConfDataKinds.h"
#include "SDK/Qel/Os/QelOsTesting.h"

using namespace confdatatest;

namespace
{

// Feeds the same random input to the camera and recorder tables and to a reference model, and
// expects equal rows, result items and changed flags after each step. Generator builds every
// section twice, as XML for the table and as items for the model. The later tests install an
// allocation hook through Failing, run one operation on a fresh State and raise the failing
// allocation number until the operation ends without reaching it. Table and list are then compared
// with the state before the operation or with that of an undisturbed run.
template <class K> class ConfDataModel : public ConfDataTest
{
};
typedef ::testing::Types<CameraOps, RecorderOps> Kinds;
TYPED_TEST_SUITE(ConfDataModel, Kinds);

// Remove items of a clear come in the table's own order: compare them as a set.
void SortPrefix(std::vector<ModelItem>* items, size_t n)
{
    // The prefix length comes from the model, so the actual list may be shorter. Clamping keeps
    // the sort inside the list and leaves the difference to the later comparison.
    n = std::min(n, items->size());
    std::sort(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(n),
              [](const ModelItem& a, const ModelItem& b)
              { return std::tie(a.altId, a.id) < std::tie(b.altId, b.id); });
}

template <class K> void ExpectCountersMatchARecount(typename K::Data* data)
{
    // The counters are recorder fields, so the body must be discarded at compile time for cameras.
    if constexpr (std::is_same_v<K, RecorderOps>)
    {
        QelUint64 recording = 0, webcasting = 0;
        for (const auto& [key, row] : Rows<K>(data))
        {
            // Slot 4 holds the status text. One row can raise both counts, as "Recording
            // WebCasting" names both states.
            const QelUint flags = QelCsConfDataRecorderStatusGetFromString(Str(row.values[4]));
            recording += (flags & QELCSCONFDATA_RECORDER_STATUS_RECORDING) ? 1 : 0;
            webcasting += (flags & QELCSCONFDATA_RECORDER_STATUS_WEBCASTING) ? 1 : 0;
        }
        EXPECT_EQ(recording, data->recordingCount);
        EXPECT_EQ(webcasting, data->webcastingCount);
    }
}

// Random received sections: items of every type (unknown and missing types
// included), colliding and wrong-owner ids, missing values and fields.
template <class K> struct Generator
{
    std::mt19937 random;
    explicit Generator(unsigned seed) : random(seed) {}
    // The bounds are inclusive, hence n - 1. n must be at least 1, since 0 would wrap to the
    // largest size_t.
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
    bool Chance(int percent) { return Pick(100) < static_cast<size_t>(percent); }
    template <size_t N> std::string From(const char* const (&texts)[N]) { return texts[Pick(N)]; }

    // Returns the item as the model sees it and appends its text. A missing
    // required element may make the reader refuse the whole document.
    ModelItem Item(std::string* xml, bool* rejectable)
    {
        // Small pools make keys repeat often. Joined with a hyphen, "a" with "b-c" and "a-b" with
        // "c" both read "a-b-c", so the two parts of a key must not be confused.
        static const char* const kAltIds[] = {"a", "a-b", "b", "c"};
        static const char* const kIds[] = {"c", "b-c", "1"};
        static const char* const kUris[] = {"u1", "u2", ""};
        static const char* const kStatuses[] = {
            "Recording", "Paused", "Recording WebCasting", "Rec", "Error  Paused", "WebCast", "x",
            "",          "Ready"};
        static const char* const kValues[] = {"v1", "v2", ""};
        ModelItem item;
        item.altId = From(kAltIds);
        item.id = From(kIds);
        for (int v = 0; v < 5; ++v)
            if (Chance(95))
                item.values[v] = v == 4 ? From(kStatuses) : From(kValues);
        if (Chance(95))
            item.participantUri = From(kUris);
        // Mostly adds; now and then an unknown or a missing type.
        static const char* const kTypes[] = {"Add",    "Add",    "Add",    "Add",    "Add",
                                             "Change", "Change", "Change", "Remove", "Remove",
                                             "Other",  "bogus",  "add"};
        Opt text;
        if (!Chance(3))
            text = From(kTypes);
        // The match is exact, so "add" and "bogus" give -1 just as a missing type does, while
        // "Other" keeps its own number 3.
        item.type = !text               ? -1
                    : *text == "Remove" ? 0
                    : *text == "Change" ? 1
                    : *text == "Add"    ? 2
                    : *text == "Other"  ? 3
                                        : -1;
        const bool withAltId = !Chance(2), withId = !Chance(2);
        if (!withAltId)
            item.altId.clear();
        // Only absent elements make a refusal acceptable; an unknown type text does not. The flag
        // is set but never cleared here, so one such item covers the whole document.
        if (!withAltId || !withId || !text)
            *rejectable = true;
        if (!withId)
            item.id.clear();
        // A missing type is written as the marker \x01, which is no legal XML character and so
        // cannot clash with a real type. StripMissingType must remove it before parsing.
        ModelItem written = item;
        *xml += ItemXml<K>(written, text ? text : Opt("\x01"), withAltId, withId);
        return item;
    }
};

template <class K> std::string StripMissingType(std::string xml)
{
    const std::string missing = "<InfoType>\x01</InfoType>";
    // Each pass erases one whole marked element and so shortens the text, which is why searching
    // again from the start still ends.
    for (size_t p; (p = xml.find(missing)) != std::string::npos;)
        xml.erase(p, missing.size());
    return xml;
}

TYPED_TEST(ConfDataModel, RandomNotifiesAndPublishesAgreeWithTheModel)
{
    typedef TypeParam K;
    // The result messages of the first seed also go to the schema validator.
    char dir[] = "/tmp/confdata-model-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string written;
    for (unsigned seed = 1; seed <= 4; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        DataOf<K> data;
        TableModel model;
        Generator<K> gen(seed);
        size_t applied = 0; // items that took effect, so that the run is known to reach deep
        // Table and model carry their rows from step to step, so after a first mismatch the later
        // steps would only repeat it. The loop stops there.
        for (int step = 0; step < 250 && !::testing::Test::HasFailure(); ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step));
            const bool publish = gen.Chance(40);
            const bool full = gen.Chance(12);
            std::string xml;
            std::vector<ModelItem> items;
            bool rejectable = false;
            const size_t count = gen.Pick(6);
            for (size_t i = 0; i < count; ++i)
                items.push_back(gen.Item(&xml, &rejectable));
            // Without a section the generated items are not sent and the model is not called, so
            // expected keeps its default of no section and no items.
            const bool withSection = !gen.Chance(5);
            const std::string body =
                withSection ? StripMissingType<K>(SectionXml<K>(full, xml)) : std::string();
            Parsed message(Doc(body, publish ? "Pub" : "Notify"));
            // A refused document reaches neither the table nor the model, so skipping the step
            // keeps the two in line. A rejectable document that still parses goes through the
            // normal comparison.
            if (message.m == nullptr)
            {
                EXPECT_TRUE(rejectable && withSection) << body;
                continue;
            }
            Built out;
            QelBool changed = false;
            ModelResult expected;
            bool ok;
            if (publish)
            {
                static const char* const kPublishers[] = {"u1", "u2", ""};
                const std::string publisher = gen.From(kPublishers);
                ok = K::Publish(&data.d, message.m, Str(publisher), &out.m, &changed);
                if (withSection)
                    expected = model.Publish(full, items, publisher);
            }
            else
            {
                static const char* const kFoci[] = {"f1", "f2", "", "s"};
                // An absent focus and an empty one are separate inputs: half the draws give no
                // value, and the others may still pick "".
                const Opt focus = gen.Chance(50) ? Opt() : Opt(gen.From(kFoci));
                const Opt source = gen.Chance(50) ? Opt() : Opt(gen.From(kFoci));
                ok = K::Notify(&data.d, message.m, OptStr(focus), OptStr(source), &out.m, &changed);
                if (withSection)
                    expected = model.Notify(full, items, focus, source);
            }
            EXPECT_TRUE(ok);
            ModelResult actual = Section<K>(&out.m);
            // Only one seed writes files, so the step number alone is a unique file name.
            if (seed == 1 && actual.section)
            {
                const std::string path = std::string(dir) + "/" + std::to_string(step) + ".xml";
                const std::string text = Encode(&out.m);
                FILE* f = fopen(path.c_str(), "wb");
                ASSERT_NE(nullptr, f);
                fwrite(text.data(), 1, text.size(), f);
                fclose(f);
                written += " " + path;
            }
            EXPECT_EQ(expected.section, actual.section);
            EXPECT_EQ(expected.section, changed);
            EXPECT_EQ(expected.full, actual.full);
            // Both lists are sorted over the model's prefix length. Items after the prefix stay as
            // they are, so their order is compared too.
            SortPrefix(&expected.items, expected.clearedPrefix);
            SortPrefix(&actual.items, expected.clearedPrefix);
            EXPECT_EQ(expected.items, actual.items);
            applied += actual.items.size();
            EXPECT_EQ(model.rows, Rows<K>(&data.d));
            ExpectCountersMatchARecount<K>(&data.d);
        }
        // Guards against a run that agrees merely because hardly any item took effect.
        EXPECT_GT(applied, 100u);
    }
    int status = -1;
    // Each path in written starts with a space, so the list can follow the schema name directly.
    // One run checks all files, and 2>&1 brings the validator's messages into errors.
    const std::string errors = qeltest::Shell("xmllint --noout --quiet --schema " +
                                                  DataPath("confdata.xsd") + written + " 2>&1",
                                              &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    qeltest::Shell(std::string("rm -rf ") + dir);
}

// ---------------------------------------------------------------- failing allocations

// Every allocation of the module and of its messages goes through the malloc
// allocator; this hook fails the n-th one (or every one from the n-th on).
size_t g_calls = 0;
// Zero turns failing off. With 3 and g_failOn false, only call 3 returns null; with g_failOn true,
// calls 3, 4 and all later ones do.
size_t g_failAt = 0;
bool g_failOn = false;
void* FailingMalloc(size_t size)
{
    // Counted before the test, so the first allocation is number 1, and failed calls count as
    // well.
    ++g_calls;
    if (g_failAt != 0 && (g_calls == g_failAt || (g_failOn && g_calls > g_failAt)))
        return nullptr;
    return malloc(size);
}

struct Failing
{
    Failing(size_t n, bool from)
    {
        // The counters are reset before the hook goes in, so the numbering starts with the first
        // allocation of the guarded operation.
        g_calls = 0;
        g_failAt = n;
        g_failOn = from;
        QelMemorySetMallocForTesting(FailingMalloc);
    }
    ~Failing()
    {
        QelMemorySetMallocForTesting(nullptr);
        g_failAt = 0;
    }
    // False means the operation made fewer than n allocations and nothing failed, which is how the
    // loops over n know they are done.
    bool Reached() const { return g_calls >= g_failAt; }
};

// The state an operation works on: three records and one earlier item.
// The strings the operations take, built before allocations start failing.
struct Args
{
    Str a{"a"}, b{"b"}, n{"n"}, zz{"zz"}, one{"1"}, two{"2"}, c{"c"}, ab{"a-b"}, u1{"u1"}, u2{"u2"},
        u3{"u3"}, f1{"f1"}, f2{"f2"}, name{"n"}, type{"t"}, control{"c"}, source{"s"},
        recording{"Recording"}, webcasting{"WebCasting"}, paused{"Paused"},
        both{"Recording WebCasting"}, renamed{"renamed"}, src{"src"};
};

template <class K> struct State
{
    // Declared first, so the strings exist before the constructor's adds and outlive the table and
    // the list.
    Args x;
    DataOf<K> data;
    typename K::ItemList list;
    State()
    {
        // The records cover two owners, with and without a focus. The operations below rely on
        // these keys: a/1 is replaced and changed, b/1 is removed.
        Add(x.a, x.one, x.u1, nullptr, x.recording);
        Add(x.b, x.one, x.u2, x.f1, x.both);
        Add(x.ab, x.c, x.u1, nullptr, x.paused);
    }
    bool Add(const QelString* altId, const QelString* id, const QelString* uri,
             const QelString* focus, const QelString* status)
    {
        return K::Add(&data.d, altId, uri, focus, nullptr, id, x.name, x.type, x.control, x.source,
                      status, &list);
    }
    // Qualified because the member of the same name hides the namespace function.
    std::map<TableModel::Key, ModelRecord> Rows() { return confdatatest::Rows<K>(&data.d); }
    std::vector<ModelItem> Items() { return confdatatest::Items<K>(&list); }
};

template <class K> struct Operation
{
    const char* name;
    // A plain pointer is enough because the lambdas capture nothing; they take all they need from
    // the State.
    bool (*run)(State<K>*);
};

template <class K> std::vector<Operation<K>> Operations()
{
    return {
        {"add new",
         [](State<K>* s) { return s->Add(s->x.n, s->x.one, s->x.u3, nullptr, s->x.recording); }},
        {"add indirect",
         [](State<K>* s) { return s->Add(s->x.n, s->x.two, s->x.u3, s->x.f2, s->x.webcasting); }},
        {"replace",
         [](State<K>* s) { return s->Add(s->x.a, s->x.one, s->x.u1, s->x.f1, s->x.webcasting); }},
        {"remove", [](State<K>* s)
         { return K::Remove(&s->data.d, s->x.b, s->x.one, nullptr, s->x.f1, &s->list); }},
        {"remove absent", [](State<K>* s)
         { return K::Remove(&s->data.d, s->x.zz, s->x.one, nullptr, nullptr, &s->list); }},
        {"change",
         [](State<K>* s)
         {
             // The record a/1 was added with owner u1 and no focus, and the same two values are
             // passed here.
             return K::Change(&s->data.d, s->x.a, s->x.one, s->x.renamed, nullptr, nullptr,
                              s->x.src, s->x.paused, s->x.u1, nullptr, &s->list);
         }},
    };
}

TYPED_TEST(ConfDataModel, AFailedAllocationLeavesTableAndListAsTheyWere)
{
    typedef TypeParam K;
    for (const Operation<K>& op : Operations<K>())
    {
        SCOPED_TRACE(op.name);
        State<K> done;
        // An undisturbed run gives the rows and items that every successful run below must match.
        ASSERT_TRUE(op.run(&done));
        const auto doneRows = done.Rows();
        const auto doneItems = done.Items();
        // No upper bound is needed. An operation with five allocations has one fail for n from 1
        // to 5, and at 6 the hook is not reached and the loop ends.
        for (size_t n = 1;; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n));
            // Built before the hook is installed, so the allocations of the setup neither fail nor
            // count.
            State<K> s;
            const auto rows = s.Rows();
            const auto items = s.Items();
            bool ok, reached;
            {
                Failing failing(n, false);
                ok = op.run(&s);
                reached = failing.Reached();
            }
            // An operation may succeed although an allocation failed, but then its result must be
            // complete. There is no accepted state in between.
            if (ok)
            {
                EXPECT_EQ(doneRows, s.Rows());
                EXPECT_EQ(doneItems, s.Items());
            }
            else
            {
                EXPECT_EQ(rows, s.Rows());
                EXPECT_EQ(items, s.Items());
            }
            ExpectCountersMatchARecount<K>(&s.data.d);
            if (!reached)
            {
                EXPECT_TRUE(ok);
                break;
            }
        }
    }
}

// When every allocation from the n-th on fails, the undo itself can fail:
// a replaced record that cannot return is lost, and only then, with its line.
TYPED_TEST(ConfDataModel, WhenUndoingFailsTooOnlyTheNamedLossesHappen)
{
    typedef TypeParam K;
    const std::string lost =
        std::string(", old ") + (K::kName[0] == 'C' ? "camera" : "recorder") + " lost.";
    bool sawLoss = false;
    for (const Operation<K>& op : Operations<K>())
    {
        SCOPED_TRACE(op.name);
        for (size_t n = 1;; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n));
            State<K> s;
            auto rows = s.Rows();
            const auto items = s.Items();
            ConfDataLog log;
            bool ok, reached;
            {
                Failing failing(n, true);
                ok = op.run(&s);
                reached = failing.Reached();
            }
            ExpectCountersMatchARecount<K>(&s.data.d);
            if (!reached)
                break;
            if (ok)
                continue;
            // The list must be as before even when a record was lost; only the table may differ.
            EXPECT_EQ(items, s.Items());
            if (log.Contains(lost))
            {
                sawLoss = true;
                // Both operations that work on an existing record and write it anew use a/1, so
                // this is the one row allowed to be missing.
                rows.erase({"a", "1"}); // the replaced record
            }
            EXPECT_EQ(rows, s.Rows());
        }
    }
    // Without this the test would also pass if the loss never occurred and its log line was never
    // checked.
    EXPECT_TRUE(sawLoss);
}

// A clear reports exactly the records that left, whatever allocation fails.
TYPED_TEST(ConfDataModel, AClearUnderFailingAllocationsListsExactlyWhatLeft)
{
    typedef TypeParam K;
    for (bool from : {false, true})
        for (size_t n = 1;; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n) + (from ? " on" : ""));
            State<K> s;
            const auto before = s.Rows();
            const size_t earlier = s.list.size();
            bool reached;
            {
                Failing failing(n, from);
                // The clear must return true even when allocations fail. It may then remove fewer
                // records, but not leave the list and the table in disagreement.
                EXPECT_TRUE(K::ClearWithResultList(&s.data.d, s.x.u1, s.x.f1, &s.list));
                reached = failing.Reached();
            }
            auto after = s.Rows();
            std::vector<ModelItem> removed = s.Items();
            // Drops the items the setup had reported, leaving those the clear appended.
            removed.erase(removed.begin(), removed.begin() + static_cast<std::ptrdiff_t>(earlier));
            auto expected = before;
            for (const ModelItem& item : removed)
            {
                EXPECT_EQ(0, item.type);
                // Erasing must hit exactly one row, so an item listed twice or for an unknown key
                // fails here.
                EXPECT_EQ(1u, expected.erase({item.altId, item.id}));
            }
            EXPECT_EQ(expected, after);
            ExpectCountersMatchARecount<K>(&s.data.d);
            if (!reached)
            {
                // With no failure all three records go: a/1 and a-b/c belong to u1, and b/1 came
                // through f1.
                EXPECT_TRUE(after.empty());
                break;
            }
        }
}

} // namespace
