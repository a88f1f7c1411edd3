// The AVL map: shape after rotations, bounds, erase, swap, copies, failures,
// and randomised operations against std::map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "SDK/Qel/Os/QelInit.h"
#include "QelMapString.h"
#include "QelMapT.h"
#include "QelPairT.h"

// These macros build the type and function names used below out of the two type arguments. The
// pair goes first because a map node holds one as its pair member.
QEL_PAIR_DECLARE(QelInt, QelSizeT)
QEL_MAP_DECLARE(QelInt, QelSizeT)
QEL_PAIR_DEFINE(QelInt, QelSizeT)
QEL_MAP_DEFINE(QelInt, QelSizeT)

namespace
{
typedef QelMap_QelInt__QelSizeT Map;
typedef QelMap_QelInt__QelSizeT_Node Node;

// Counts live blocks; can be told to fail after a number of allocations.
struct CountingAllocator
{
    // Must stay the first member: Allocate and Deallocate receive a pointer to base and cast it to
    // the whole struct, which works only at offset zero.
    QelAllocator base;
    long live = 0;
    // At -1 allocation is unlimited. A positive n lets n allocations through and then leaves the
    // counter at 0, where each further one fails until a test sets it back to -1.
    long failAfter = -1;
    static void* Allocate(QelAllocator* a, size_t size)
    {
        auto* self = reinterpret_cast<CountingAllocator*>(a);
        // Tested before the decrement, so the counter stops at 0 and can't slip to -1, which would
        // lift the limit again.
        if (self->failAfter == 0)
            return nullptr;
        if (self->failAfter > 0)
            --self->failAfter;
        ++self->live;
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* p, size_t)
    {
        --reinterpret_cast<CountingAllocator*>(a)->live;
        std::free(p);
    }
    CountingAllocator() { QelAllocatorConstruct(&base, Allocate, Deallocate, SIZE_MAX, nullptr); }
};

// True only if a new node went in. A duplicate key and a failed allocation both give false; tests
// that must tell them apart look at the returned node.
bool Insert(Map* m, int key, size_t value)
{
    QelPair_QelInt__QelSizeT pair = {key, value};
    return QelMap_QelInt__QelSizeTInsert(m, &pair).second;
}

// Checks every invariant and returns the subtree height.
size_t Check(const Map* m, const Node* n, const Node* parent, Node* const* link, const int* low,
             const int* high, size_t* count)
{
    // An empty subtree counts as height 0, which makes a leaf height 1.
    if (!n)
        return 0;
    ++*count;
    EXPECT_EQ(n->parent, parent);
    // The link is the address of the pointer that leads to this node: a child field of its parent,
    // or the root field of the map itself.
    EXPECT_EQ(n->link, link);
    EXPECT_EQ(*n->link, n);
    // A null bound means that side is open, as on the outer edges of the tree.
    if (low)
    {
        EXPECT_LT(*low, n->pair.first);
    }
    if (high)
    {
        EXPECT_LT(n->pair.first, *high);
    }
    // The node's key becomes the upper bound on the left and the lower bound on the right, so keys
    // are tested against all ancestors, not just the parent. With 50 at the root and 20 to its
    // left, a 60 to the right of 20 would satisfy 20 but fail against 50.
    const size_t hl = Check(m, n->left, n, &n->left, low, &n->pair.first, count);
    const size_t hr = Check(m, n->right, n, &n->right, &n->pair.first, high, count);
    // Heights are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    EXPECT_LE(hl > hr ? hl - hr : hr - hl, 1u) << "unbalanced at " << n->pair.first;
    EXPECT_EQ(n->height, std::max(hl, hr) + 1) << "height at " << n->pair.first;
    return n->height;
}

// Starts with the address of this map's own root field, so a root still linked to another map is
// caught. An empty map passes with height 0 against a bound of about 1.11; seven keys may reach
// height 4.
void CheckMap(const Map* m)
{
    size_t count = 0;
    const size_t height = Check(m, m->root, nullptr, &m->root, nullptr, nullptr, &count);
    EXPECT_EQ(count, m->size);
    // The AVL bound: h < 1.4405 log2(n + 2) - 0.3277.
    EXPECT_LT(double(height), 1.4405 * std::log2(double(m->size) + 2) - 0.3277 + 1e-9);
}

// The iterators walk the tree in order, so the keys come out ascending and can be compared with a
// sorted list.
std::vector<int> Keys(Map* m)
{
    std::vector<int> keys;
    for (auto it = QelMap_QelInt__QelSizeTBegin(m); it != QelMap_QelInt__QelSizeTEnd(m);
         QelMap_QelInt__QelSizeTIteratorIncrement(&it))
        keys.push_back(QelMap_QelInt__QelSizeTIteratorContentOf(&it)->first);
    return keys;
}

class MapTest : public ::testing::Test
{
  protected:
    void SetUp() override { QelMap_QelInt__QelSizeTConstruct(&m, &alloc.base); }
    void TearDown() override
    {
        // The map is destroyed before the count is read, so a node that was not given back shows
        // as a nonzero count.
        QelMap_QelInt__QelSizeTDestruct(&m);
        EXPECT_EQ(alloc.live, 0);
    }
    // The map keeps a pointer to this allocator, so it has to live until TearDown has destroyed
    // the map.
    CountingAllocator alloc;
    Map m;
};
} // namespace

TEST_F(MapTest, SingleAndDoubleRotations)
{
    // Ascending keys lean to the right, and a single rotation lifts 2 above 1 and 3.
    for (int k : {1, 2, 3})
        ASSERT_TRUE(Insert(&m, k, k));
    ASSERT_EQ(m.root->pair.first, 2);
    EXPECT_EQ(m.root->height, 2u);
    EXPECT_EQ(m.root->left->pair.first, 1);
    EXPECT_EQ(m.root->right->pair.first, 3);
    EXPECT_EQ(m.root->left->height, 1u);
    EXPECT_EQ(m.root->right->height, 1u);
    CheckMap(&m);

    // Shares the fixture's allocator, so it has to be destroyed before TearDown counts the live
    // blocks.
    Map d;
    QelMap_QelInt__QelSizeTConstruct(&d, &alloc.base);
    // Here 2 lands to the right of 1 under 3. One rotation would leave the tree lopsided, so 2 has
    // to be lifted twice.
    for (int k : {3, 1, 2})
        ASSERT_TRUE(Insert(&d, k, k));
    EXPECT_EQ(d.root->pair.first, 2);
    CheckMap(&d);
    QelMap_QelInt__QelSizeTClear(&d);
    for (int k : {1, 3, 2}) // the mirror image
        ASSERT_TRUE(Insert(&d, k, k));
    EXPECT_EQ(d.root->pair.first, 2);
    CheckMap(&d);
    QelMap_QelInt__QelSizeTDestruct(&d);
}

TEST_F(MapTest, InsertFindBoundsAndErase)
{
    // This order fills three full levels without rotating: 50, then 20 and 80, then 10, 30, 70 and
    // 90. The erase steps below rely on that shape.
    for (int k : {50, 20, 80, 10, 30, 70, 90})
        ASSERT_TRUE(Insert(&m, k, 1000 + k));
    QelPair_QelInt__QelSizeT dup = {30, 7};
    auto r = QelMap_QelInt__QelSizeTInsert(&m, &dup);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(r.first->pair.second, 1030u); // the stored value stays
    EXPECT_EQ(m.size, 7u);

    int key = 35;
    // 35 falls between 30 and 50, so the first key not below it is 50. For a key that is present,
    // the lower bound is the key itself and the upper bound the one after it.
    EXPECT_EQ(QelMap_QelInt__QelSizeTLowerBound(&m, &key)->pair.first, 50);
    key = 30;
    EXPECT_EQ(QelMap_QelInt__QelSizeTLowerBound(&m, &key)->pair.first, 30);
    EXPECT_EQ(QelMap_QelInt__QelSizeTUpperBound(&m, &key)->pair.first, 50);
    key = 90;
    // Nothing is greater than 90; the end position is a null node.
    EXPECT_EQ(QelMap_QelInt__QelSizeTUpperBound(&m, &key), nullptr);
    key = 91;
    EXPECT_EQ(QelMap_QelInt__QelSizeTLowerBoundConst(&m, &key), nullptr);
    key = 70;
    auto range = QelMap_QelInt__QelSizeTEqualRange(&m, &key);
    EXPECT_EQ(range.first->pair.first, 70);
    EXPECT_EQ(range.second->pair.first, 80);
    // For an absent key both ends are null, unlike std::map, whose equal_range would give an empty
    // range positioned at 80.
    key = 71;
    range = QelMap_QelInt__QelSizeTEqualRange(&m, &key);
    EXPECT_EQ(range.first, nullptr);
    EXPECT_EQ(range.second, nullptr);
    EXPECT_EQ(QelMap_QelInt__QelSizeTCount(&m, &key), 0u);
    EXPECT_EQ(QelMap_QelInt__QelSizeTFront(&m)->first, 10);
    EXPECT_EQ(QelMap_QelInt__QelSizeTBack(&m)->first, 90);

    // Backwards with Decrement and with reverse iterators.
    key = 90;
    auto it = QelMap_QelInt__QelSizeTFind(&m, &key);
    QelMap_QelInt__QelSizeTIteratorDecrement(&it);
    EXPECT_EQ(it->pair.first, 80);
    // As with std::reverse_iterator, the content is the element before the stored node: the node
    // is 90 but the content is 80. An increment moves the node to 80 and the content to 70.
    QelMap_QelInt__QelSizeTReverseIterator rit = {QelMap_QelInt__QelSizeTFind(&m, &key)};
    EXPECT_EQ(QelMap_QelInt__QelSizeTReverseIteratorContentOf(&rit)->first, 80);
    QelMap_QelInt__QelSizeTReverseIteratorIncrement(&rit);
    EXPECT_EQ(QelMap_QelInt__QelSizeTReverseIteratorContentOf(&rit)->first, 70);
    QelMap_QelInt__QelSizeTReverseIteratorDecrement(&rit);
    EXPECT_EQ(rit.node->pair.first, 90);

    key = 50; // the root: the greatest key of its left subtree replaces it
    // Erase returns the in-order successor of the removed key, here 70, even though it is 30 that
    // moves up into the root.
    auto next = QelMap_QelInt__QelSizeTErase(&m, QelMap_QelInt__QelSizeTFind(&m, &key));
    EXPECT_EQ(next->pair.first, 70);
    EXPECT_EQ(m.root->pair.first, 30);
    CheckMap(&m);
    // 50 has just been erased, so the count of removed elements is 0.
    EXPECT_EQ(QelMap_QelInt__QelSizeTEraseKey(&m, &key), 0u);
    key = 10;
    EXPECT_EQ(QelMap_QelInt__QelSizeTEraseKey(&m, &key), 1u);
    CheckMap(&m);
    int from = 20, to = 80;
    // The end of the range is exclusive: 20, 30 and 70 go, and 80 stays and is returned.
    EXPECT_EQ(QelMap_QelInt__QelSizeTEraseRange(&m, QelMap_QelInt__QelSizeTFind(&m, &from),
                                                QelMap_QelInt__QelSizeTFind(&m, &to))
                  ->pair.first,
              80);
    EXPECT_EQ(Keys(&m), (std::vector<int>{80, 90}));
    CheckMap(&m);
}

TEST_F(MapTest, CopyAssignAndSwap)
{
    // 101 is prime, so the hundred products leave a hundred different remainders: scattered keys
    // from 0 to 100, with only 64 missing.
    for (int k = 0; k < 100; ++k)
        Insert(&m, (k * 37) % 101, k);
    Map copy;
    ASSERT_EQ(QelMap_QelInt__QelSizeTConstructCopy(&copy, &m), &copy);
    CheckMap(&copy);
    EXPECT_EQ(Keys(&copy), Keys(&m));

    CountingAllocator other;
    Map b;
    QelMap_QelInt__QelSizeTConstruct(&b, &other.base);
    for (int k : {1000, 1001})
        Insert(&b, k, 0);

    // Same allocator: only roots and sizes move; each map rebalances alone.
    ASSERT_TRUE(QelMap_QelInt__QelSizeTSwap(&m, &copy));
    // Refilling one map after the swap shows that its root link was repointed: a stale link would
    // make these insertions write into the other map's root. Checking m afterwards shows it was
    // left alone.
    QelMap_QelInt__QelSizeTClear(&copy);
    for (int k = 0; k < 20; ++k)
        Insert(&copy, k, k);
    CheckMap(&copy);
    CheckMap(&m);
    EXPECT_EQ(m.size, 100u);

    // Different allocators: contents move through copies.
    const long otherLive = other.live;
    ASSERT_TRUE(QelMap_QelInt__QelSizeTSwap(&m, &b));
    EXPECT_EQ(Keys(&m), (std::vector<int>{1000, 1001}));
    EXPECT_EQ(b.size, 100u);
    // The allocators stay with their maps; only the contents cross over.
    EXPECT_EQ(b.allocator, &other.base);
    // b held 2 nodes from this allocator and now holds 100, hence 98 more live blocks.
    EXPECT_EQ(other.live, otherLive + 98);
    CheckMap(&b);

    // A failed assignment leaves the target as it was.
    alloc.failAfter = 10;
    // The copy needs 100 nodes and the eleventh is refused, so the old contents may be dropped
    // only once the whole copy exists.
    EXPECT_EQ(QelMap_QelInt__QelSizeTAssign(&m, &b), nullptr);
    EXPECT_EQ(Keys(&m), (std::vector<int>{1000, 1001}));
    alloc.failAfter = -1;
    ASSERT_EQ(QelMap_QelInt__QelSizeTAssign(&m, &b), &m);
    EXPECT_EQ(Keys(&m), Keys(&b));
    CheckMap(&m);

    // A swap across allocators whose copy fails leaves both maps intact.
    Map small;
    QelMap_QelInt__QelSizeTConstruct(&small, &other.base);
    for (int k : {-1, -2, -3, -4, -5, -6})
        Insert(&small, k, 0);
    const std::vector<int> mKeys = Keys(&m), smallKeys = Keys(&small);
    // A swap needs six nodes from alloc and a hundred from other. Three are too few for either, so
    // each direction fails in turn, and neither map may change before both copies are complete.
    for (CountingAllocator* failing : {&alloc, &other})
    {
        failing->failAfter = 3;
        EXPECT_FALSE(QelMap_QelInt__QelSizeTSwap(&m, &small));
        failing->failAfter = -1;
        EXPECT_EQ(Keys(&m), mKeys);
        EXPECT_EQ(Keys(&small), smallKeys);
        CheckMap(&m);
        CheckMap(&small);
    }
    QelMap_QelInt__QelSizeTDestruct(&small);

    // A failed insertion changes nothing.
    alloc.failAfter = 0;
    QelPair_QelInt__QelSizeT pair = {-5, 0};
    auto r = QelMap_QelInt__QelSizeTInsert(&m, &pair);
    // The null node marks a failed allocation. A duplicate also gives false, but with the existing
    // node.
    EXPECT_EQ(r.first, nullptr);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(m.size, 100u);
    alloc.failAfter = -1;

    // m is left to TearDown. These two go here, because b must return its nodes before other is
    // counted and copy's nodes count against the fixture's allocator.
    QelMap_QelInt__QelSizeTDestruct(&b);
    QelMap_QelInt__QelSizeTDestruct(&copy);
    EXPECT_EQ(other.live, 0);
}

TEST_F(MapTest, RandomOperationsMatchStdMap)
{
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(20261212);
    std::map<int, size_t> reference;
    for (int step = 0; step < 20000; ++step)
    {
        const int key = static_cast<int>(rng() % 600);
        // Half the steps insert, three in ten erase and two in ten look up. With 600 possible keys
        // the map settles near 375 entries, so both hits and misses are frequent.
        const unsigned op = rng() % 10;
        if (op < 5)
        {
            // The step serves as the value. Neither map overwrites on a duplicate, so the value
            // comparison below would expose a map that did.
            const bool added = reference.emplace(key, step).second;
            EXPECT_EQ(Insert(&m, key, step), added);
        }
        else if (op < 8)
        {
            EXPECT_EQ(QelMap_QelInt__QelSizeTEraseKey(&m, &key), reference.erase(key));
        }
        else
        {
            auto lb = reference.lower_bound(key);
            auto it = QelMap_QelInt__QelSizeTLowerBound(&m, &key);
            // Null corresponds to end(). The assertion has to stop the test here, as the lines
            // below dereference lb.
            ASSERT_EQ(it == nullptr, lb == reference.end());
            if (it)
            {
                EXPECT_EQ(it->pair.first, lb->first);
                EXPECT_EQ(it->pair.second, lb->second);
            }
        }
        // The check visits the whole tree, so it runs only on every 500th step.
        if (step % 500 == 0)
            CheckMap(&m);
    }
    CheckMap(&m);
    std::vector<int> expected;
    for (const auto& [k, v] : reference)
        expected.push_back(k);
    EXPECT_EQ(Keys(&m), expected);
    // Erase everything through iterators, checking as the tree shrinks.
    for (auto it = QelMap_QelInt__QelSizeTBegin(&m); it;)
    {
        // The erased node can't be used to move on, so the walk continues from the returned
        // successor, which is null after the last element.
        it = QelMap_QelInt__QelSizeTErase(&m, it);
        if (m.size % 37 == 0)
            CheckMap(&m);
    }
    EXPECT_EQ(m.root, nullptr);
    EXPECT_EQ(m.size, 0u);
}

TEST(QelMapString, StringInstance)
{
    ASSERT_TRUE(QelOsInitialize());
    // A change to the layout of the node or of the strings inside it shows up here as a different
    // size.
    EXPECT_EQ(QelMap_QelString__QelStringGetNodeSize(), 104u);
    QelMap_QelString__QelString m;
    QelMap_QelString__QelStringConstruct(&m, QelMallocAllocatorGet());
    for (const char* k : {"video", "audio", "screen", "Audio"})
    {
        QelPair_QelString__QelString p;
        // The key, the value and the pair are all destroyed in each pass, yet the map is read
        // after the loop, so its node needs its own hold on the strings.
        QelString key, value;
        QelStringConstructCStr(&key, k, QelMallocAllocatorGet());
        QelStringConstructCStr(&value, (std::string(k) + "!").c_str(), QelMallocAllocatorGet());
        ASSERT_NE(QelPair_QelString__QelStringConstruct(&p, &key, &value), nullptr);
        EXPECT_TRUE(QelMap_QelString__QelStringInsert(&m, &p).second);
        QelPair_QelString__QelStringDestruct(&p);
        QelStringDestruct(&key);
        QelStringDestruct(&value);
    }
    std::string order;
    for (auto it = QelMap_QelString__QelStringBeginConst(&m); it;
         QelMap_QelString__QelStringConstIteratorIncrement(&it))
        order += std::string(QelStringGetCStr(
                     &QelMap_QelString__QelStringConstIteratorContentOfConst(&it)->first)) +
                 " ";
    // Capitals sort before small letters, so "Audio" and "audio" are two separate keys.
    EXPECT_EQ(order, "Audio audio screen video ");
    QelString key;
    QelStringConstructCStr(&key, "screen", QelMallocAllocatorGet());
    // This key is a newly built string, so the match rests on its text and not on its address.
    auto found = QelMap_QelString__QelStringFind(&m, &key);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(QelStringGetCStr(&found->pair.second), "screen!");
    QelStringDestruct(&key);
    QelMap_QelString__QelStringDestruct(&m);
    QelOsUninitialize();
}
