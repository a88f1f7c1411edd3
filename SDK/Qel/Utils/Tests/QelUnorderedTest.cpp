/*
 * Tests the generated hash maps, whose entries sit in one linked list while each bucket records
 * the first node and the length of its own run in that list. The fixture builds maps over
 * allocators that can be told to fail, inserts through Put, and reads back through Entries, which
 * also checks the bucket structure. So a bare call to Entries is itself a test. The cases go from
 * growth, ordering and erasure to copying, swapping and failed allocations, and end with a random
 * comparison against the standard multimap.
 */
#include "QelUnordered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QelPrimes.h"
#include "QelTestAllocator.h"
#include "QelUnorderedT.h"

// A map over another key type, generated here as its owning module would.
QEL_UNORDERED_DECLARE(QelUint, QelUint)
QEL_UNORDERED_DECLARE_AT(QelUint, QelUint)
QEL_UNORDERED_DEFINE(QelUint, QelUint)
QEL_UNORDERED_DEFINE_AT(QelUint, QelUint)

namespace
{

typedef QelUnordered_QelString__QelVoidPtr Map;
typedef QelPair_QelString__QelVoidPtr Pair;
typedef QelUnordered_QelString__QelVoidPtrIterator It;

QelSizeT Hash(const QelString* s)
{
    return QelStringHash(s);
}
// Every key in one bucket: runs and their order become visible.
QelSizeT Collide(const QelString*)
{
    return 0;
}

// Owns the maps and key strings of a test. TearDown destructs the maps first, then the destructor
// body destructs the keys, and the members go last in reverse order, so both allocators, declared
// ahead of the containers, outlive what was allocated from them.
class QelUnorderedTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        for (Map* m : maps)
            QelUnordered_QelString__QelVoidPtrDestruct(m);
    }
    // The map struct itself is held by owned, while maps lists what TearDown must destruct. A test
    // that destructs such a map itself has to take it out of maps, or it would be destructed
    // twice. Without a nodes argument, both allocator parameters get the shared one.
    Map* Make(QelSizeT buckets, QelSizeT (*hash)(const QelString*) = Hash,
              QelAllocator* nodes = nullptr)
    {
        Map* m = new Map;
        owned.emplace_back(m);
        EXPECT_EQ(
            m, QelUnordered_QelString__QelVoidPtrConstruct(m, hash, buckets, a, nodes ? nodes : a));
        maps.push_back(m);
        return m;
    }
    // Unique insert of key -> value.
    QelUnordered_QelString__QelVoidPtrInsertResult Put(Map* m, const char* key, uintptr_t value,
                                                       bool multi = false)
    {
        // The pair is built from k, which is destructed before the insert, so the pair must hold a
        // key of its own. With the copy made for the node, one Put asks the scratch allocator
        // three times: for k, for the pair and for the node.
        Pair p;
        QelVoidPtr v = reinterpret_cast<QelVoidPtr>(value);
        QelString k;
        QelStringConstructCStr(&k, key, s);
        bool made = QelPair_QelString__QelVoidPtrConstruct(&p, &k, &v) != nullptr;
        QelStringDestruct(&k);
        QelUnordered_QelString__QelVoidPtrInsertResult r{};
        EXPECT_TRUE(made);
        if (!made)
            return r;
        if (multi)
        {
            // The multi insert returns just a node, null on failure; second is derived from it so
            // that callers can test both kinds of insert alike.
            r.first = QelUnorderedInsert__QelString__QelVoidPtr(m, &p);
            r.second = r.first != nullptr;
        }
        else
            r = QelUnordered_QelString__QelVoidPtrInsert(m, &p);
        QelPair_QelString__QelVoidPtrDestruct(&p);
        return r;
    }
    QelString Key(const char* key)
    {
        QelString k;
        QelStringConstructCStr(&k, key, s);
        // The fixture's destructor destructs the string kept in keys, so callers must not destruct
        // the one they get back.
        keys.push_back(k);
        return k;
    }
    // Entries in list order, and the invariants of the buckets.
    std::vector<std::pair<std::string, uintptr_t>> Entries(const Map* m)
    {
        // Walks the list from begin to the end node, which holds no entry and is not read. Then it
        // checks that each bucket's count of nodes, followed from its first, hashes to that
        // bucket, and that the counts add up to the map's size. The check calls the map's hash
        // function, so a test that counts hash calls must compare its counter before calling this.
        std::vector<std::pair<std::string, uintptr_t>> out;
        const auto* end = QelUnordered_QelString__QelVoidPtrEndConst(m);
        for (const auto* n = QelUnordered_QelString__QelVoidPtrBeginConst(m); n != end;
             n = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                 QelListLinksOf_(n)->next))
            out.emplace_back(std::string(QelStringGetCStr(&n->value.first), n->value.first.length),
                             reinterpret_cast<uintptr_t>(n->value.second));
        QelSizeT total = 0;
        for (const auto* b = m->buckets.begin; b != m->buckets.end; ++b)
        {
            total += b->count;
            if (b->count == 0)
            {
                EXPECT_EQ(end, b->first) << "an empty bucket points at the end";
                continue;
            }
            const auto* n = b->first;
            for (QelSizeT i = 0; i < b->count; ++i)
            {
                EXPECT_NE(end, n);
                EXPECT_EQ(b,
                          m->buckets.begin + m->hashFunction(&n->value.first) %
                                                 QelUnordered_QelString__QelVoidPtrBucketCount(m))
                    << "node outside its bucket's run";
                n = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                    QelListLinksOf_(n)->next);
            }
        }
        EXPECT_EQ(total, m->size);
        EXPECT_EQ(out.size(), m->size);
        return out;
    }

    // Keys (and so the strings in the nodes) come from their own allocator:
    // injected failures hit the map's nodes and buckets only.
    QelTestAllocator scratch;
    // Initialized from the member above it, so scratch must stay declared first; the same holds
    // for a and allocator.
    QelAllocator* s = scratch.Get();
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    std::vector<Map*> maps;
    std::vector<std::unique_ptr<Map>> owned;
    std::vector<QelString> keys;

  public:
    ~QelUnorderedTest() override
    {
        for (QelString& k : keys)
            QelStringDestruct(&k);
    }
};

TEST(QelPrimes, FirstEntryNotLessThanTheRequest)
{
    // The table skips some primes: a request for 4 gives 7 rather than 5, and 100 gives 127 rather
    // than 101. A request above the last entry, 4294967291, gives 0, which callers have to treat
    // as no prime found.
    struct Case
    {
        QelUint64 n, prime;
    } cases[] = {
        {0, 2},          {2, 2}, {3, 3}, {4, 7}, {8, 17}, {100, 127}, {4294967291u, 4294967291u},
        {4294967292u, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.prime, QelPrimesAtLeast(c.n)) << c.n;
}

QelSizeT HashUint(const QelUint* key)
{
    return *key;
}

TEST(QelUnorderedUint, AtInsertsAZeroValueOnce)
{
    QelTestAllocator allocator;
    QelUnordered_QelUint__QelUint m;
    ASSERT_TRUE(
        QelUnordered_QelUint__QelUintConstruct(&m, HashUint, 0, allocator.Get(), allocator.Get()));
    QelUint key = 42;
    // The first lookup creates the entry with value 0 and returns a pointer into the map, so the 7
    // written through it is what the second lookup finds.
    QelUint* value = QelUnordered_QelUint__QelUintAt(&m, &key);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(0u, *value);
    *value = 7;
    EXPECT_EQ(7u, *QelUnordered_QelUint__QelUintAt(&m, &key));
    EXPECT_EQ(1u, QelUnordered_QelUint__QelUintSize(&m));
    QelUint other = 43;
    // Key 43 is absent and would need a node; the result is then null and the size stays at 1.
    allocator.FailAlways();
    EXPECT_EQ(nullptr, QelUnordered_QelUint__QelUintAt(&m, &other));
    allocator.Heal();
    EXPECT_EQ(1u, QelUnordered_QelUint__QelUintSize(&m));
    QelUnordered_QelUint__QelUintDestruct(&m);
}

// Maps over plain-value keys keep the list node as their node, so that an
// owner's node pool sized by it fits; string keys add their hash.
TEST(QelUnorderedUint, NodeSizes)
{
    EXPECT_EQ(QelList_QelPair_QelUint__QelUintGetNodeSize(),
              QelUnordered_QelUint__QelUintGetNodeSize());
    EXPECT_EQ(QelList_QelPair_QelString__QelVoidPtrGetNodeSize() + sizeof(QelSizeT),
              QelUnordered_QelString__QelVoidPtrGetNodeSize());
}

TEST_F(QelUnorderedTest, BucketCountsGrowAlongThePrimeTable)
{
    EXPECT_EQ(127u, QelUnordered_QelString__QelVoidPtrBucketCount(Make(100)));
    Map* m = Make(0);
    // The table grows before an insert that would put more entries than buckets into it. It starts
    // at 2; the third key asks for at least 3 and gets 3, the fourth asks for 4 and gets 7, and
    // the eighth asks for 8 and gets 17.
    const size_t expected[] = {2, 2, 3, 7, 7, 7, 7, 17};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_TRUE(Put(m, std::to_string(i).c_str(), i).second);
        EXPECT_EQ(expected[i], QelUnordered_QelString__QelVoidPtrBucketCount(m))
            << "after key " << i + 1;
    }
    Entries(m);
}

TEST_F(QelUnorderedTest, InsertOfAPresentKeyStillRehashes)
{
    Map* m = Make(0);
    Put(m, "a", 1);
    Put(m, "b", 2);
    // Two entries in two buckets make the map full, and it grows to 3 before it finds that "a" is
    // present. The old value 1 stays, yet even a refused insert can change the bucket count and
    // the order of the list.
    auto r = Put(m, "a", 99);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(1u, reinterpret_cast<uintptr_t>(r.first->value.second));
    EXPECT_EQ(3u, QelUnordered_QelString__QelVoidPtrBucketCount(m));
    EXPECT_EQ(2u, QelUnordered_QelString__QelVoidPtrSize(m));
}

TEST_F(QelUnorderedTest, MultimapKeepsEqualKeysTogetherNewestFirst)
{
    // 16 is rounded up to 17 buckets, so five inserts cause no rehash that would disturb the order
    // under test.
    Map* m = Make(16, Collide);
    Put(m, "x", 0, true);
    // A new "k" goes in front of the equal keys already there, giving 3, 2, 1, whereas a key new
    // to the bucket, such as "y", is appended after the bucket's last node.
    for (uintptr_t v = 1; v <= 3; ++v)
        Put(m, "k", v, true);
    Put(m, "y", 4, true);
    auto entries = Entries(m);
    std::vector<std::pair<std::string, uintptr_t>> expected = {
        {"x", 0}, {"k", 3}, {"k", 2}, {"k", 1}, {"y", 4}};
    EXPECT_EQ(expected, entries);
    QelString k = Key("k");
    EXPECT_EQ(3u, QelUnordered_QelString__QelVoidPtrCount(m, &k));
    auto range = QelUnordered_QelString__QelVoidPtrEqualRange(m, &k);
    int n = 0;
    // The range is half open: second is the node after the last equal key, here "y", and is not
    // part of it.
    for (It it = range.first; it != range.second;
         QelList_QelPair_QelString__QelVoidPtrIteratorIncrement(&it))
    {
        EXPECT_TRUE(QelStringEqual(&it->value.first, &k));
        ++n;
    }
    EXPECT_EQ(3, n);
    QelString absent = Key("z");
    auto none = QelUnordered_QelString__QelVoidPtrEqualRange(m, &absent);
    EXPECT_EQ(QelUnordered_QelString__QelVoidPtrEnd(m), none.first);
    EXPECT_EQ(QelUnordered_QelString__QelVoidPtrEnd(m), none.second);
    EXPECT_EQ(0u, QelUnordered_QelString__QelVoidPtrEraseKey(m, &absent));
    EXPECT_EQ(3u, QelUnordered_QelString__QelVoidPtrEraseKey(m, &k));
    expected = {{"x", 0}, {"y", 4}};
    EXPECT_EQ(expected, Entries(m));
}

TEST_F(QelUnorderedTest, RehashReversesTheRunsOfABucket)
{
    Map* m = Make(0, Collide);
    Put(m, "a", 1);
    Put(m, "b", 2);
    // With two buckets the list is a, b. The rehash moves the nodes over one by one and leaves b,
    // a; "c" is then appended behind them. Code that relies on the order of different keys would
    // break at such a point.
    Put(m, "c", 3); // rehash to 3 buckets, then appended to the run
    std::vector<std::pair<std::string, uintptr_t>> expected = {{"b", 2}, {"a", 1}, {"c", 3}};
    EXPECT_EQ(expected, Entries(m));
}

TEST_F(QelUnorderedTest, EraseKeepsBucketsPointingRight)
{
    Map* m = Make(16, Collide);
    Put(m, "only", 1);
    // Erasing the sole node of a bucket must set the bucket back to the end node. The lookup of
    // "other" below lands in the same bucket and would otherwise start from a node that is gone.
    auto* n = QelUnordered_QelString__QelVoidPtrBegin(m);
    EXPECT_EQ(QelUnordered_QelString__QelVoidPtrEnd(m),
              QelUnordered_QelString__QelVoidPtrErase(m, n));
    QelString other = Key("other");
    EXPECT_EQ(QelUnordered_QelString__QelVoidPtrEnd(m),
              QelUnordered_QelString__QelVoidPtrFind(m, &other));
    Entries(m);
    Put(m, "a", 1);
    Put(m, "b", 2);
    Put(m, "c", 3);
    // Erasing from begin to end empties the shared bucket in one call and returns the end of the
    // range, which Entries then confirms as the state of all buckets.
    EXPECT_EQ(
        QelUnordered_QelString__QelVoidPtrEnd(m),
        QelUnordered_QelString__QelVoidPtrEraseRange(m, QelUnordered_QelString__QelVoidPtrBegin(m),
                                                     QelUnordered_QelString__QelVoidPtrEnd(m)));
    Entries(m);
}

TEST_F(QelUnorderedTest, ClearKeepsTheBucketCount)
{
    Map* m = Make(0);
    for (int i = 0; i < 10; ++i)
        Put(m, std::to_string(i).c_str(), i);
    QelSizeT buckets = QelUnordered_QelString__QelVoidPtrBucketCount(m);
    QelUnordered_QelString__QelVoidPtrClear(m);
    EXPECT_EQ(buckets, QelUnordered_QelString__QelVoidPtrBucketCount(m));
    // Preset to 9 so that the zeros below prove that the call writes both fields even for an empty
    // map.
    QelUnorderedStatistics stats{9, 9};
    QelUnordered_QelString__QelVoidPtrGetStatistics(m, &stats);
    EXPECT_EQ(0u, stats.smallest);
    EXPECT_EQ(0u, stats.largest);
    Entries(m);
}

TEST_F(QelUnorderedTest, CopyAssignAndSwap)
{
    Map* m = Make(0);
    // The values 13 to 19 repeat the keys 0 to 6, so the copies have to carry seven pairs of equal
    // keys as well as six single ones, 20 entries in all.
    for (int i = 0; i < 20; ++i)
        Put(m, std::to_string(i % 13).c_str(), i, true);
    Map copy;
    ASSERT_TRUE(QelUnordered_QelString__QelVoidPtrConstructCopy(&copy, m));
    // The comparison includes the list order, so a copy has to keep the order of its source and
    // not just the same set of entries.
    EXPECT_EQ(Entries(m), Entries(&copy));
    QelUnordered_QelString__QelVoidPtrDestruct(&copy);

    Map* target = Make(0);
    Put(target, "old", 1);
    EXPECT_EQ(target, QelUnordered_QelString__QelVoidPtrAssign(target, m));
    EXPECT_EQ(Entries(m), Entries(target));

    // Swap needs the same allocators; with other node allocators nothing changes.
    QelTestAllocator otherNodes;
    Map* foreign = Make(0, Hash, otherNodes.Get());
    Put(foreign, "f", 1);
    EXPECT_FALSE(QelUnordered_QelString__QelVoidPtrSwap(m, foreign));
    EXPECT_EQ(1u, Entries(foreign).size());
    EXPECT_EQ(20u, Entries(m).size());

    Map* small = Make(0);
    Put(small, "s", 5);
    auto before = Entries(m);
    EXPECT_TRUE(QelUnordered_QelString__QelVoidPtrSwap(m, small));
    EXPECT_EQ(before, Entries(small));
    EXPECT_EQ(1u, Entries(m).size());
    Map* empty = Make(0);
    EXPECT_TRUE(QelUnordered_QelString__QelVoidPtrSwap(m, empty));
    // The map that was swapped with an empty one must have its empty buckets pointing at its own
    // end node, not at that of the other map; Entries checks this for each bucket.
    Entries(m);
    EXPECT_EQ(1u, Entries(empty).size());
    // otherNodes is a local and is gone before TearDown runs, so the map that uses it has to be
    // destructed here and dropped from the list.
    QelUnordered_QelString__QelVoidPtrDestruct(foreign);
    maps.erase(std::find(maps.begin(), maps.end(), foreign));
}

// Every node keeps its key's hash: the hash function runs once per insert
// or lookup and never for a rehash, and copies carry the hashes along so
// that lookups and later rehashes in the copy still place every key.
size_t g_hashCalls = 0;
QelSizeT CountingHash(const QelString* s)
{
    ++g_hashCalls;
    return QelStringHash(s);
}

TEST_F(QelUnorderedTest, StoredHashesServeLookupsCopiesAndRehashes)
{
    Map* m = Make(0, CountingHash);
    g_hashCalls = 0;
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(Put(m, ("key" + std::to_string(i)).c_str(), i).second);
    EXPECT_EQ(200u, g_hashCalls) << "rehashes must use the stored hashes";
    EXPECT_GE(QelUnordered_QelString__QelVoidPtrBucketCount(m), 200u);

    Map copy, assigned;
    ASSERT_TRUE(QelUnordered_QelString__QelVoidPtrConstructCopy(&copy, m));
    // Assign needs a target that is already constructed, whereas the copy constructor above takes
    // a raw struct. Both locals are unknown to the fixture and are destructed at the end of the
    // test.
    ASSERT_TRUE(QelUnordered_QelString__QelVoidPtrConstruct(&assigned, CountingHash, 0, a, a));
    ASSERT_TRUE(QelUnordered_QelString__QelVoidPtrAssign(&assigned, m));
    // The 300 further keys make the copy outgrow its table, so the nodes it copied are rehashed
    // from the hashes they brought along.
    for (int i = 200; i < 500; ++i)
        ASSERT_TRUE(Put(&copy, ("key" + std::to_string(i)).c_str(), i).second);
    g_hashCalls = 0;
    for (int i = 0; i < 500; ++i)
    {
        QelString k = Key(("key" + std::to_string(i)).c_str());
        auto* n = QelUnordered_QelString__QelVoidPtrFind(&copy, &k);
        ASSERT_NE(QelUnordered_QelString__QelVoidPtrEnd(&copy), n) << i;
        EXPECT_EQ(i, static_cast<int>(reinterpret_cast<uintptr_t>(n->value.second)));
        EXPECT_EQ(i < 200 ? 1u : 0u, QelUnordered_QelString__QelVoidPtrCount(&assigned, &k));
        EXPECT_EQ(i < 200 ? 1u : 0u, QelUnordered_QelString__QelVoidPtrEraseKey(m, &k));
    }
    // 500 keys times three calls, one each for find, count and erase, present or not. The calls to
    // Entries come after this line because they hash keys too.
    EXPECT_EQ(1500u, g_hashCalls);
    EXPECT_EQ(0u, m->size);
    Entries(&copy);
    Entries(&assigned);
    QelUnordered_QelString__QelVoidPtrDestruct(&copy);
    QelUnordered_QelString__QelVoidPtrDestruct(&assigned);
}

TEST_F(QelUnorderedTest, FailuresLeaveTheMapUsable)
{
    Map* m = Make(0);
    Put(m, "a", 1);
    Put(m, "b", 2);
    auto before = Entries(m);
    // The rehash fails: the insertion goes on with the old table.
    allocator.FailOnCall(1);
    EXPECT_TRUE(Put(m, "c", 3).second);
    EXPECT_EQ(2u, QelUnordered_QelString__QelVoidPtrBucketCount(m));
    Entries(m);
    // The node cannot be made: the map keeps its entries.
    allocator.SetBudget(allocator.LiveBytes());
    EXPECT_FALSE(Put(m, "d", 4).second);
    EXPECT_EQ(nullptr, Put(m, "e", 5, true).first);
    allocator.Heal();
    scratch.FailOnCall(3); // the copy of the key into the node
    EXPECT_FALSE(Put(m, "g", 7).second);
    EXPECT_EQ(3u, Entries(m).size());
    // The node obtained for "g" must have been given back when its key could not be copied. Key
    // strings come from the scratch allocator and do not count here.
    EXPECT_EQ(3u, allocator.LiveBlocks() - 1) << "one block per node plus the buckets";
    // A failed Assign keeps the target.
    Map* other = Make(0);
    for (int i = 0; i < 5; ++i)
        Put(other, std::to_string(i).c_str(), i);
    auto mBefore = Entries(m);
    // Fails the first allocation, then the second and so on, until Assign gets through without
    // reaching the failing one. Each failed try must leave the old entries in their old order.
    for (size_t fail = 1; fail < 20; ++fail)
    {
        allocator.FailOnCall(fail);
        Map* r = QelUnordered_QelString__QelVoidPtrAssign(m, other);
        allocator.Heal();
        if (r)
            break;
        EXPECT_EQ(mBefore, Entries(m)) << "failing allocation " << fail;
    }
    EXPECT_EQ(Entries(other), Entries(m));
    // Failed constructions release everything.
    Map copy;
    size_t live = allocator.LiveBlocks();
    // Two allocations succeed before the third fails, so there are blocks to give back. The copy
    // was not constructed and must not be destructed.
    allocator.FailOnCall(3);
    EXPECT_EQ(nullptr, QelUnordered_QelString__QelVoidPtrConstructCopy(&copy, other));
    EXPECT_EQ(live, allocator.LiveBlocks());
}

// Random inserts (unique and multi) and erasures against
// std::unordered_multimap, compared as multisets, with failing allocations.
TEST_F(QelUnorderedTest, MatchesStdUnorderedMultimapUnderInjectedFailures)
{
    // The fixed seed repeats the same steps in each run, so the round and step printed by a
    // failure can be reproduced.
    std::mt19937 rng(99);
    for (int round = 0; round < 12; ++round)
    {
        // Rounds 0, 3, 6 and 9 put all keys into one bucket, which stresses the order within a
        // run; the others spread them out.
        Map* m = Make(rng() % 5, round % 3 == 0 ? Collide : Hash);
        std::unordered_multimap<std::string, uintptr_t> model;
        for (int step = 0; step < 150; ++step)
        {
            // The failure may hit the rehash, the node or nothing at all in this step. Heal at the
            // end of the step keeps it from leaking into the next one.
            if (rng() % 5 == 0)
                allocator.FailOnCall(1 + rng() % 4);
            std::string key = std::to_string(rng() % 25);
            uintptr_t value = rng() % 1000;
            QelString k = Key(key.c_str());
            switch (rng() % 5)
            {
            case 0:
            case 1:
            {
                bool present = model.count(key) != 0;
                auto r = Put(m, key.c_str(), value);
                // An absent key may still fail to go in for lack of a node; the model is then left
                // alone too. A failed rehash by itself does not count as a failure.
                ASSERT_EQ(!present && r.first != nullptr, r.second);
                if (r.second)
                {
                    model.emplace(key, value);
                }
                else if (present)
                {
                    ASSERT_EQ(key, std::string(QelStringGetCStr(&r.first->value.first)));
                }
                break;
            }
            case 2:
                if (Put(m, key.c_str(), value, true).first)
                    model.emplace(key, value);
                break;
            case 3:
                ASSERT_EQ(model.erase(key), QelUnordered_QelString__QelVoidPtrEraseKey(m, &k));
                break;
            case 4:
            {
                ASSERT_EQ(model.count(key), QelUnordered_QelString__QelVoidPtrCount(m, &k));
                auto range = QelUnordered_QelString__QelVoidPtrEqualRange(m, &k);
                if (range.first != range.second)
                {
                    // The value is read before the erase, since the node is gone afterwards. It
                    // picks the entry to drop from the model; entries with equal key and value are
                    // interchangeable there.
                    uintptr_t erased = reinterpret_cast<uintptr_t>(range.first->value.second);
                    QelUnordered_QelString__QelVoidPtrErase(m, range.first);
                    auto mr = model.equal_range(key);
                    auto it = std::find_if(mr.first, mr.second,
                                           [&](auto& e) { return e.second == erased; });
                    ASSERT_NE(mr.second, it);
                    model.erase(it);
                }
                break;
            }
            }
            allocator.Heal();
            auto entries = Entries(m);
            std::vector<std::pair<std::string, uintptr_t>> expected(model.begin(), model.end());
            std::vector<std::pair<std::string, uintptr_t>> actual = entries;
            // The two containers order their entries differently, so both sides are sorted before
            // they are compared.
            std::sort(actual.begin(), actual.end());
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(expected, actual) << "round " << round << " step " << step;
            // Equal keys are adjacent in the list: each key forms one run.
            std::vector<std::string> runs;
            for (size_t i = 0; i < entries.size(); ++i)
                if (i == 0 || entries[i].first != entries[i - 1].first)
                    runs.push_back(entries[i].first);
            // A key with two separate runs appears twice: a, b, a sorts to a, a, b, and the
            // repeated neighbour is found.
            std::sort(runs.begin(), runs.end());
            ASSERT_TRUE(std::adjacent_find(runs.begin(), runs.end()) == runs.end())
                << "equal keys apart";
        }
    }
}

} // namespace
