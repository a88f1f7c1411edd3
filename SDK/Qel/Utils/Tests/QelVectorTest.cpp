/*
 * Exercises the C-style QelVector functions through Google Test, mostly on QelTestItem, whose live
 * count and poison switch let a test spot leaks and make copies fail. The fixture resets that
 * shared state before a test and expects the live count back at zero after it, so vectors holding
 * items must be destructed inside the test body. QelTestAllocator counts calls, knows its own
 * blocks and can fail a chosen call. Fixed cases pin down growth, aliasing, swapping and failure
 * results; two random tests then replay their operations on a std::vector and compare the contents
 * after each step.
 */
#include "QelVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "QelContainerTestItem.h"
#include "QelStringVector.h"
#include "QelTestAllocator.h"
#include "QelUintVector.h"

namespace
{

typedef QelVector_QelTestItem Vec;

class QelVectorTest : public ::testing::Test
{
  protected:
    // The item state is global, so a poison flag or count left by an earlier test would reach the
    // next one without this reset.
    void SetUp() override { qelTestItemState = QelTestItemState(); }
    void TearDown() override
    {
        // Items from QelTestItemMake do not enter this count, only the copies that vectors hold. A
        // positive rest means a missing destruction, a negative one a second destruction of the
        // same item.
        EXPECT_EQ(0, qelTestItemState.live) << "items leaked or destroyed twice";
    }

    // A vector holding the values, in a block of exactly that many slots.
    void Fill(Vec* v, const std::vector<int>& values, QelAllocator* a)
    {
        // The values are collected first because ConstructRange takes a pointer pair. With no
        // values both pointers are equal, and v ends up without storage.
        std::vector<QelTestItem> items;
        for (int x : values)
            items.push_back(QelTestItemMake(x));
        // A failed ASSERT_TRUE returns from the enclosing function, which is why this helper has
        // to return void.
        ASSERT_TRUE(
            QelVector_QelTestItemConstructRange(v, items.data(), items.data() + items.size(), a));
    }

    // Must stay declared before a, whose initializer calls allocator.Get(); members are
    // initialized in declaration order.
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
};

TEST_F(QelVectorTest, PushBackDoublesFromTwo)
{
    Vec v;
    QelVector_QelTestItemConstructDefault(&v, a);
    // Default construction takes no block, so the first push has to handle null pointers.
    EXPECT_EQ(nullptr, v.begin);
    // Capacity after each push: the first push gives 2 slots, push 3 finds both taken and doubles
    // to 4, push 5 goes to 8 and push 9 to 16.
    const size_t expected[] = {2, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i)
    {
        QelTestItem item = QelTestItemMake(i);
        ASSERT_TRUE(QelVector_QelTestItemPushBack(&v, &item));
        EXPECT_EQ(expected[i], QelVector_QelTestItemCapacity(&v)) << "after push " << i + 1;
    }
    // The allocator's own record of the block must agree with the capacity that the vector
    // reports, here 16 items.
    EXPECT_EQ(16 * sizeof(QelTestItem), allocator.BlockSize(v.begin));
    EXPECT_TRUE(QelTestItemsAre(&v, {0, 1, 2, 3, 4, 5, 6, 7, 8}));
    QelVector_QelTestItemDestruct(&v);
}

TEST_F(QelVectorTest, GrowthRulesOfInsertResizeAndReserve)
{
    // Each case starts from a block without spare room, runs one operation and checks the
    // resulting capacity. The 6 of the first case is twice the 3 items inserted. Ten items into a
    // full 4 give 4 + 10 = 14, since doubling to 8 would be too small. The resize gives 3 + 5 = 8,
    // although 5 slots would hold the result.
    struct Case
    {
        const char* name;
        std::vector<int> start; // constructed exactly full
        int op; // 0 InsertN(3), 1 InsertN(10), 2 Resize(5), 3 Resize(size), 4 Reserve(2), 5 Insert
        size_t capacity;
    } cases[] = {
        {"InsertN of 3 without storage", {}, 0, 6},
        {"InsertN of 10 into a full 4", {1, 2, 3, 4}, 1, 14},
        {"Resize 3 to 5 reserves old size plus n", {1, 2, 3}, 2, 8},
        {"Resize to the same size", {1, 2, 3}, 3, 3},
        {"Reserve below the capacity", {1, 2, 3}, 4, 3},
        {"Insert into a full 3", {1, 2, 3}, 5, 6},
        {"Insert without storage", {}, 5, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Vec v;
        Fill(&v, c.start, a);
        // Read after Fill, so that only allocator calls made by the operation itself can change
        // the number.
        size_t calls = allocator.Calls();
        QelTestItem x = QelTestItemMake(9);
        switch (c.op)
        {
        case 0:
            // For the case without storage v.begin is null, which is a valid position in an empty
            // vector.
            EXPECT_TRUE(QelVector_QelTestItemInsertN(&v, v.begin, 3, &x));
            break;
        case 1:
            EXPECT_TRUE(QelVector_QelTestItemInsertN(&v, v.begin + 1, 10, &x));
            break;
        case 2:
            EXPECT_TRUE(QelVector_QelTestItemResize(&v, 5, &x));
            break;
        case 3:
            // The literal 3 has to match the number of start values in the same-size case, or this
            // would become a real resize.
            EXPECT_TRUE(QelVector_QelTestItemResize(&v, 3, &x));
            break;
        case 4:
            EXPECT_TRUE(QelVector_QelTestItemReserve(&v, 2));
            break;
        case 5:
            // Inserting at v.end covers appending, and with no start values the position is null.
            // The result points into the vector, so null can stand for failure.
            EXPECT_NE(nullptr, QelVector_QelTestItemInsert(&v, v.end, &x));
            break;
        }
        EXPECT_EQ(c.capacity, QelVector_QelTestItemCapacity(&v));
        // Resizing to the same size and reserving less than the capacity must not even ask the
        // allocator.
        if (c.op == 3 || c.op == 4)
        {
            EXPECT_EQ(calls, allocator.Calls()) << "no allocation expected";
        }
        QelVector_QelTestItemDestruct(&v);
    }
}

TEST_F(QelVectorTest, EmptyConstructionsHaveNoStorage)
{
    Vec v;
    QelTestItem x = QelTestItemMake(1);
    // A count of zero still succeeds, and it leaves x uncopied, so nothing is added to the live
    // count.
    ASSERT_TRUE(QelVector_QelTestItemConstructN(&v, 0, &x, a));
    EXPECT_EQ(nullptr, v.begin);
    QelVector_QelTestItemDestruct(&v);
    // Equal pointers form an empty range. The struct v may be constructed again because it was
    // destructed just before.
    ASSERT_TRUE(QelVector_QelTestItemConstructRange(&v, &x, &x, a));
    EXPECT_EQ(nullptr, v.limit);
    Vec w;
    // Copying an empty vector follows the same rule: the copy has no block either.
    ASSERT_TRUE(QelVector_QelTestItemConstructCopy(&w, &v));
    EXPECT_EQ(nullptr, w.begin);
    // Covers all three constructions and the one destruction so far; none of them may have reached
    // the allocator.
    EXPECT_EQ(0u, allocator.Calls());
    QelVector_QelTestItemDestruct(&v);
    QelVector_QelTestItemDestruct(&w);
}

TEST_F(QelVectorTest, EraseReturnsThePositionOfRemoval)
{
    Vec v;
    Fill(&v, {1, 2, 3, 4, 5}, a);
    // An empty range removes nothing and returns the position it was given.
    EXPECT_EQ(v.begin + 1, QelVector_QelTestItemEraseRange(&v, v.begin + 1, v.begin + 1));
    EXPECT_TRUE(QelTestItemsAre(&v, {1, 2, 3, 4, 5}));
    // The range is half open: positions 1 and 2 go, which held 2 and 3. The result is the place
    // where the first item after the gap, 4, now stands.
    EXPECT_EQ(v.begin + 1, QelVector_QelTestItemEraseRange(&v, v.begin + 1, v.begin + 3));
    EXPECT_TRUE(QelTestItemsAre(&v, {1, 4, 5}));
    // The pointer can be kept across the erase because erasing does not move the block. Once the
    // last item is gone, the same address is the new end.
    QelTestItem* last = v.end - 1;
    EXPECT_EQ(last, QelVector_QelTestItemErase(&v, last));
    EXPECT_EQ(v.end, last);
    EXPECT_EQ(v.begin, QelVector_QelTestItemErase(&v, v.begin));
    EXPECT_TRUE(QelTestItemsAre(&v, {4}));
    // Five slots remain although one item is left, so erasing never gives memory back here.
    EXPECT_EQ(5u, QelVector_QelTestItemCapacity(&v));
    QelVector_QelTestItemDestruct(&v);
}

TEST_F(QelVectorTest, AssignAndSwapEdgeCases)
{
    QelTestAllocator other;
    Vec v, w, e1, e2;
    Fill(&v, {1, 2, 3}, a);
    // Self-assignment has to be recognized, since destroying the old items first would destroy the
    // source as well.
    EXPECT_EQ(&v, QelVector_QelTestItemAssign(&v, &v));
    EXPECT_TRUE(QelTestItemsAre(&v, {1, 2, 3}));

    // An empty vector assigned keeps the storage.
    QelVector_QelTestItemConstructDefault(&w, other.Get());
    // Remembered to prove that v keeps this very block and its 3 slots when the size falls to 0,
    // and again after the next swap.
    QelTestItem* block = v.begin;
    EXPECT_EQ(&v, QelVector_QelTestItemAssign(&v, &w));
    EXPECT_EQ(block, v.begin);
    EXPECT_EQ(3u, QelVector_QelTestItemCapacity(&v));
    EXPECT_EQ(0u, QelVector_QelTestItemSize(&v));

    // Two empty vectors with different allocators and capacities: nothing changes.
    QelVector_QelTestItemConstructDefault(&e1, other.Get());
    // Swap reports success without exchanging anything: v keeps its block and e1 stays without
    // one, although the capacities are 3 and 0.
    EXPECT_TRUE(QelVector_QelTestItemSwap(&v, &e1));
    EXPECT_EQ(block, v.begin);
    EXPECT_EQ(a, v.allocator);
    EXPECT_EQ(nullptr, e1.begin);
    EXPECT_EQ(other.Get(), e1.allocator);

    // Different allocators: each keeps its own, blocks come from the owner.
    Fill(&e2, {7, 8, 9, 10}, other.Get());
    QelTestItem one = QelTestItemMake(1);
    QelVector_QelTestItemPushBack(&v, &one);
    // Exchanging the pointers would later free each block through the wrong allocator, so the
    // items have to be copied across instead.
    EXPECT_TRUE(QelVector_QelTestItemSwap(&v, &e2));
    EXPECT_TRUE(QelTestItemsAre(&v, {7, 8, 9, 10}));
    EXPECT_TRUE(QelTestItemsAre(&e2, {1}));
    EXPECT_EQ(a, v.allocator);
    // A size other than zero shows that the allocator knows the block as its own; this is checked
    // for both sides.
    EXPECT_NE(0u, allocator.BlockSize(v.begin));
    EXPECT_NE(0u, other.BlockSize(e2.begin));

    // Same allocator: the fields are exchanged.
    Vec s;
    Fill(&s, {5}, a);
    // With a shared allocator, the swap can be seen from the addresses alone: each vector must
    // hold the block the other had, with no items copied.
    QelTestItem* sBlock = s.begin;
    QelTestItem* vBlock = v.begin;
    EXPECT_TRUE(QelVector_QelTestItemSwap(&v, &s));
    EXPECT_EQ(sBlock, v.begin);
    EXPECT_EQ(vBlock, s.begin);

    // The list includes e1, which has no storage; destructing such a vector is allowed. This must
    // happen before other goes out of scope.
    for (Vec* x : {&v, &w, &e1, &e2, &s})
        QelVector_QelTestItemDestruct(x);
}

TEST_F(QelVectorTest, IteratorsWalkBothWays)
{
    Vec v;
    Fill(&v, {1, 2, 3}, a);
    std::vector<int> seen;
    // RBegin stands on the last item and an increment moves towards the front, so the walk over 1,
    // 2, 3 sees 3, 2, 1 before it equals REnd.
    for (QelVector_QelTestItemReverseIterator it = QelVector_QelTestItemRBegin(&v),
                                              end = QelVector_QelTestItemREnd(&v);
         !QelVector_QelTestItemReverseIteratorEqual(&it, &end);
         QelVector_QelTestItemReverseIteratorIncrement(&it))
        seen.push_back(QelVector_QelTestItemReverseIteratorContentOf(&it)->value);
    EXPECT_EQ((std::vector<int>{3, 2, 1}), seen);

    QelVector_QelTestItemReverseIterator r = QelVector_QelTestItemRBegin(&v);
    // Offsets count in the direction of travel: 0 is the item 3, 1 is the item 2.
    EXPECT_EQ(2, QelVector_QelTestItemReverseIteratorAt(&r, 1)->value);
    QelVector_QelTestItemReverseIterator r2 = QelVector_QelTestItemReverseIteratorAdd(&r, 2);
    EXPECT_EQ(1, QelVector_QelTestItemReverseIteratorContentOf(&r2)->value);
    // The distance is the first argument minus the second, in reverse steps. As r2 is two steps
    // further on than r, the result is 2 and r is the lesser one.
    EXPECT_EQ(2, QelVector_QelTestItemReverseIteratorSubtract(&r2, &r));
    EXPECT_TRUE(QelVector_QelTestItemReverseIteratorLess(&r, &r2));

    QelVector_QelTestItemIterator f = QelVector_QelTestItemBegin(&v);
    EXPECT_EQ(3, QelVector_QelTestItemIteratorAt(&f, 2)->value);
    // Two steps from the first item reach 3, and one step back reaches 2.
    QelVector_QelTestItemIteratorIncrementN(&f, 2);
    EXPECT_EQ(3, QelVector_QelTestItemIteratorContentOf(&f)->value);
    QelVector_QelTestItemIteratorDecrement(&f);
    EXPECT_EQ(2, QelVector_QelTestItemIteratorContentOf(&f)->value);
    // Overwrites f, which referred to an item until now; the exceptional state must be
    // recognizable afterwards.
    QelVector_QelTestItemIteratorConstructExceptional(&f);
    EXPECT_TRUE(QelVector_QelTestItemIteratorIsExceptional(&f));
    QelVector_QelTestItemDestruct(&v);
}

TEST_F(QelVectorTest, MaxSizeFollowsTheElementSize)
{
    // Zeroed structs are enough here, as no storage is needed to ask for the limit. The expected
    // values are 4294967295 divided by 8, 4, 2 and 32, rounded down.
    QelVector_QelVoidPtr p{};
    QelVector_QelUint u{};
    QelVector_QelUint16 s{};
    QelVector_QelString t{};
    EXPECT_EQ(536870911u, QelVector_QelVoidPtrMaxSize(&p));
    EXPECT_EQ(1073741823u, QelVector_QelUintMaxSize(&u));
    EXPECT_EQ(2147483647u, QelVector_QelUint16MaxSize(&s));
    EXPECT_EQ(134217727u, QelVector_QelStringMaxSize(&t));
}

TEST_F(QelVectorTest, EqualAndLess)
{
    // Less is lexicographic: the first difference decides, so {1, 3} is not less than the longer
    // {1, 2, 9}. If one vector is a prefix of the other, the shorter one is less.
    struct Case
    {
        std::vector<int> x, y;
        bool equal, less;
    } cases[] = {
        {{}, {}, true, false},
        {{1, 2}, {1, 2}, true, false},
        {{1, 2}, {1, 2, 0}, false, true},
        {{1, 3}, {1, 2, 9}, false, false},
        {{1, 2, 9}, {1, 3}, false, true},
        {{}, {0}, false, true},
    };
    for (const Case& c : cases)
    {
        Vec x, y;
        Fill(&x, c.x, a);
        Fill(&y, c.y, a);
        EXPECT_EQ(c.equal, QelVector_QelTestItemEqual(&x, &y));
        EXPECT_EQ(c.less, QelVector_QelTestItemLess(&x, &y));
        QelVector_QelTestItemDestruct(&x);
        QelVector_QelTestItemDestruct(&y);
    }
}

// A value taken from the vector itself stays valid while the vector moves it.
TEST_F(QelVectorTest, ValuesFromTheVectorItself)
{
    Vec v;
    Fill(&v, {1, 2, 3}, a);
    // The block of 3 is full, so the value's address lies in the block being replaced. The value
    // must be copied before the old item goes away.
    EXPECT_TRUE(QelVector_QelTestItemPushBack(&v, v.begin)); // grows
    EXPECT_TRUE(QelTestItemsAre(&v, {1, 2, 3, 1}));
    // There is room now, and opening the gap at the front shifts the source from index 2 to index
    // 3. The inserted item must still be 3.
    EXPECT_NE(nullptr, QelVector_QelTestItemInsert(&v, v.begin, v.begin + 2)); // in place
    EXPECT_TRUE(QelTestItemsAre(&v, {3, 1, 2, 3, 1}));
    EXPECT_TRUE(QelVector_QelTestItemInsertN(&v, v.begin, 1, v.end - 1));
    EXPECT_TRUE(QelTestItemsAre(&v, {1, 3, 1, 2, 3, 1}));
    // Makes room beforehand, so that the following range insertion works within the existing
    // block.
    EXPECT_TRUE(QelVector_QelTestItemReserve(&v, 20));
    // The source covers indexes 0 to 2 and the gap opens at 1, so the source lies on both sides of
    // the gap. Inserting 1, 3, 1 after the leading 1 gives nine items.
    EXPECT_TRUE(QelVector_QelTestItemInsertRange(&v, v.begin + 1, v.begin, v.begin + 3));
    EXPECT_TRUE(QelTestItemsAre(&v, {1, 1, 3, 1, 3, 1, 2, 3, 1}));
    // Thirty items exceed the reserved 20, so this grows. Index 6 holds 2, which must fill all 21
    // new places.
    EXPECT_TRUE(QelVector_QelTestItemResize(&v, 30, v.begin + 6));
    EXPECT_EQ(30u, QelVector_QelTestItemSize(&v));
    EXPECT_EQ(2, v.end[-1].value);
    QelVector_QelTestItemDestruct(&v);
}

// Every failure the vector promises to survive unchanged, by allocation and
// by copy of the new value, growing or in place.
TEST_F(QelVectorTest, FailuresLeaveTheVectorUnchanged)
{
    // With poison set, copying an item with a negative value fails. The existing items 1, 2 and 3
    // stay copyable, so only the new value can cause the failure.
    QelTestItem bad = QelTestItemMake(-1);
    QelTestItem good = QelTestItemMake(9);
    // The first item copies and the second does not, so an insertion has to undo work already
    // done.
    QelTestItem range[] = {QelTestItemMake(7), QelTestItemMake(-1)};
    struct Case
    {
        const char* name;
        bool full;      // the vector has no spare room
        bool failAlloc; // else the new value's copy fails
        int op;
    } cases[] = {
        {"PushBack alloc", true, true, 0},
        {"PushBack copy", true, false, 0},
        {"PushBack copy in place", false, false, 0},
        {"Insert alloc", true, true, 1},
        {"Insert copy growing", true, false, 1},
        {"Insert copy in place", false, false, 1},
        {"InsertN alloc", true, true, 2},
        {"InsertN copy in place", false, false, 2},
        {"InsertRange alloc", true, true, 3},
        {"InsertRange copy in place", false, false, 3},
        {"Reserve alloc", true, true, 4},
        {"Resize alloc", true, true, 5},
        {"Swap alloc", true, true, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelTestAllocator second;
        Vec v, w;
        Fill(&v, {1, 2, 3}, a);
        // Extra room rules out an allocation, leaving the copy as the only step that can fail.
        if (!c.full)
        {
            ASSERT_TRUE(QelVector_QelTestItemReserve(&v, 10));
        }
        Fill(&w, {4}, second.Get());
        QelTestItem* block = v.begin;
        size_t capacity = QelVector_QelTestItemCapacity(&v);
        if (c.failAlloc)
        {
            // Both allocators are armed because Swap may ask either of them: w has one slot and
            // would have to take three items from v.
            allocator.FailOnCall(1);
            second.FailOnCall(1);
        }
        qelTestItemState.poison = true;
        // Allocation cases use a copyable value, so a failure cannot come from the copy by
        // mistake.
        const QelTestItem* value = c.failAlloc ? &good : &bad;
        switch (c.op)
        {
        case 0:
            EXPECT_FALSE(QelVector_QelTestItemPushBack(&v, value));
            break;
        case 1:
            EXPECT_EQ(nullptr, QelVector_QelTestItemInsert(&v, v.begin + 1, value));
            break;
        case 2:
            EXPECT_FALSE(QelVector_QelTestItemInsertN(&v, v.begin + 1, 2, value));
            break;
        case 3:
            // The range is the single good item for the allocation case, and the pair with the
            // failing second item otherwise.
            EXPECT_FALSE(QelVector_QelTestItemInsertRange(
                &v, v.begin + 1, c.failAlloc ? &good : range, c.failAlloc ? &good + 1 : range + 2));
            break;
        case 4:
            EXPECT_FALSE(QelVector_QelTestItemReserve(&v, 100));
            break;
        case 5:
            EXPECT_FALSE(QelVector_QelTestItemResize(&v, 8, value));
            break;
        case 6:
            EXPECT_FALSE(QelVector_QelTestItemSwap(&v, &w));
            break;
        }
        qelTestItemState.poison = false;
        // Clears any failure still pending before the checks and the next case use the allocators.
        allocator.Heal();
        second.Heal();
        EXPECT_TRUE(QelTestItemsAre(&v, {1, 2, 3}));
        EXPECT_TRUE(QelTestItemsAre(&w, {4}));
        // Equal contents are not enough: the same block and capacity prove that no half-finished
        // growth was kept.
        EXPECT_EQ(block, v.begin);
        EXPECT_EQ(capacity, QelVector_QelTestItemCapacity(&v));
        QelVector_QelTestItemDestruct(&v);
        QelVector_QelTestItemDestruct(&w);
    }
}

TEST_F(QelVectorTest, SwapSecondCopyFailureKeepsBothVectors)
{
    QelTestAllocator second;
    Vec l, s;
    Fill(&l, {1, 2, 3}, a);
    // Filled before poison is set, as -5 could not be copied into the vector afterwards.
    Fill(&s, {-5}, second.Get());
    qelTestItemState.poison = true; // the copy of s's element into l fails
    // Copies of 1, 2 and 3 for s may already exist at this point; they must be destroyed again,
    // which the live count in TearDown verifies.
    EXPECT_FALSE(QelVector_QelTestItemSwap(&l, &s));
    qelTestItemState.poison = false;
    EXPECT_TRUE(QelTestItemsAre(&l, {1, 2, 3}));
    EXPECT_TRUE(QelTestItemsAre(&s, {-5}));
    QelVector_QelTestItemDestruct(&l);
    QelVector_QelTestItemDestruct(&s);
}

TEST_F(QelVectorTest, ConstructorFailuresReleaseEverything)
{
    QelTestItem items[] = {QelTestItemMake(1), QelTestItemMake(2), QelTestItemMake(-3)};
    Vec v;
    qelTestItemState.poison = true;
    // Two copies succeed before -3 fails, so the constructor has to destroy both and return the
    // block.
    EXPECT_EQ(nullptr, QelVector_QelTestItemConstructRange(&v, items, items + 3, a));
    EXPECT_EQ(nullptr, QelVector_QelTestItemConstructN(&v, 4, &items[2], a));
    qelTestItemState.poison = false;
    // Poison is off again, so only the refused allocation can make the next constructor fail.
    allocator.FailOnCall(1);
    EXPECT_EQ(nullptr, QelVector_QelTestItemConstructN(&v, 4, &items[0], a));
    // No Destruct follows, because a failed constructor leaves nothing for the caller to release.
    EXPECT_EQ(0u, allocator.LiveBlocks());
}

// The documented partial results: Resize keeps the copies it appended, a
// reallocating Assign that cannot allocate leaves the vector empty.
TEST_F(QelVectorTest, PartialResultsOfResizeAndAssign)
{
    Vec v, big;
    Fill(&v, {1}, a);
    Fill(&big, {1, 2, 3, 4}, a);
    ASSERT_TRUE(QelVector_QelTestItemReserve(&v, 8));
    QelTestItem bad = QelTestItemMake(-1);
    qelTestItemState.poison = true;
    // The very first copy fails, so the partial result here is zero appended items and v still
    // holds {1}.
    EXPECT_FALSE(QelVector_QelTestItemResize(&v, 3, &bad));
    qelTestItemState.poison = false;
    EXPECT_TRUE(QelTestItemsAre(&v, {1}));

    Vec small;
    Fill(&small, {9}, a);
    // Four items do not fit into the single slot of small, so Assign needs a new block and is
    // refused it.
    allocator.FailOnCall(1);
    EXPECT_EQ(nullptr, QelVector_QelTestItemAssign(&small, &big));
    EXPECT_EQ(nullptr, small.begin);
    EXPECT_EQ(nullptr, small.end);
    // The refusal applied to one call only, so the emptied vector can be assigned again. It gets
    // exactly the 4 slots needed.
    EXPECT_EQ(&small, QelVector_QelTestItemAssign(&small, &big));
    EXPECT_TRUE(QelTestItemsAre(&small, {1, 2, 3, 4}));
    EXPECT_EQ(4u, QelVector_QelTestItemCapacity(&small));
    for (Vec* x : {&v, &big, &small})
        QelVector_QelTestItemDestruct(x);
}

// Random operations against std::vector, with allocation and copy failures
// injected. An operation that reports failure must leave the vector as it
// was (the documented partial results excepted).
TEST_F(QelVectorTest, MatchesStdVectorUnderInjectedFailures)
{
    // A fixed seed repeats the same sequence on each run, so the round and step of a failure can
    // be reproduced.
    std::mt19937 rng(20261212);
    for (int round = 0; round < 40; ++round)
    {
        Vec v, w;
        QelVector_QelTestItemConstructDefault(&v, a);
        QelTestAllocator otherAllocator;
        // A separate allocator for w makes Swap take the copying path, which can fail.
        QelVector_QelTestItemConstructDefault(&w, otherAllocator.Get());
        std::vector<int> model, wModel;
        for (int step = 0; step < 150; ++step)
        {
            std::vector<int> before = model;
            std::vector<int> wBefore = wModel;
            size_t capBefore = QelVector_QelTestItemCapacity(&v);
            bool failAlloc = rng() % 6 == 0;
            // Picks the first or second coming call, so an operation that allocates twice can also
            // fail halfway.
            if (failAlloc)
                allocator.FailOnCall(1 + rng() % 2);
            bool poisonNew = rng() % 8 == 0;
            // Stays on during the operation, but harms only the value -1. Stored values come from
            // 0 to 49 and can still be copied.
            qelTestItemState.poison = true;
            int x = poisonNew ? -1 : static_cast<int>(rng() % 50);
            QelTestItem item = QelTestItemMake(x);
            size_t size = model.size();
            // Includes size itself, so insertions at the end occur. For an empty vector it is 0.
            size_t pos = size ? rng() % (size + 1) : 0;
            bool ok = true;
            bool partialAllowed = false;
            switch (rng() % 11)
            {
            case 0:
            case 1:
                ok = QelVector_QelTestItemPushBack(&v, &item);
                if (ok)
                    model.push_back(x);
                break;
            case 2:
                ok = QelVector_QelTestItemInsert(&v, v.begin + pos, &item) != nullptr;
                if (ok)
                    model.insert(model.begin() + pos, x);
                break;
            case 3:
            {
                size_t n = rng() % 5;
                ok = QelVector_QelTestItemInsertN(&v, v.begin + pos, n, &item);
                if (ok)
                    model.insert(model.begin() + pos, n, x);
                break;
            }
            case 4:
            {
                std::vector<QelTestItem> src;
                std::vector<int> vals;
                // The count of 0 to 5 is drawn once in the initializer; each round of the loop
                // then adds one item, about one in seven of them failing to copy.
                for (size_t i = rng() % 6; i > 0; --i)
                {
                    int y = rng() % 7 == 0 ? -1 : static_cast<int>(rng() % 50);
                    src.push_back(QelTestItemMake(y));
                    vals.push_back(y);
                }
                ok = QelVector_QelTestItemInsertRange(&v, v.begin + pos, src.data(),
                                                      src.data() + src.size());
                if (ok)
                    model.insert(model.begin() + pos, vals.begin(), vals.end());
                break;
            }
            case 5:
                if (size)
                {
                    // Erase needs an existing item, so this index excludes size, unlike pos.
                    size_t p = rng() % size;
                    QelVector_QelTestItemErase(&v, v.begin + p);
                    model.erase(model.begin() + p);
                }
                break;
            case 6:
            {
                // The end lies between f and size inclusive, so empty ranges are tried too. If pos
                // is already the end, both are equal.
                size_t f = pos, l = pos + (size > pos ? rng() % (size - pos + 1) : 0);
                QelVector_QelTestItemEraseRange(&v, v.begin + f, v.begin + l);
                model.erase(model.begin() + f, model.begin() + l);
                break;
            }
            case 7:
            {
                size_t n = rng() % 12;
                ok = QelVector_QelTestItemResize(&v, n, &item);
                // A growing Resize may stop after some copies, so its failure is judged
                // differently below.
                partialAllowed = true;
                if (ok)
                    model.resize(n, x);
                break;
            }
            case 8:
                ok = QelVector_QelTestItemReserve(&v, rng() % 40);
                break;
            case 9:
                // Only the allocator of v has failures injected, and a refused swap must leave
                // both vectors as they were.
                ok = QelVector_QelTestItemSwap(&v, &w);
                if (ok)
                    std::swap(model, wModel);
                break;
            case 10:
                if (size)
                {
                    QelVector_QelTestItemPopBack(&v);
                    model.pop_back();
                }
                break;
            }
            qelTestItemState.poison = false;
            // A failure set for the second call may not have been reached; without Heal it would
            // hit a later step.
            allocator.Heal();
            if (!ok)
            {
                if (partialAllowed)
                {
                    // The copies appended before the failure stay.
                    std::vector<int> actual;
                    for (QelTestItem* p = v.begin; p != v.end; ++p)
                        actual.push_back(p->value);
                    // A failed Resize can only have appended. The model then takes over what v
                    // holds, so later steps start from the same contents.
                    ASSERT_GE(actual.size(), before.size());
                    model = actual;
                }
                else
                {
                    ASSERT_EQ(capBefore, QelVector_QelTestItemCapacity(&v)) << "step " << step;
                    model = before;
                    wModel = wBefore;
                }
            }
            ASSERT_TRUE(QelTestItemsAre(&v, model)) << "round " << round << " step " << step;
            ASSERT_TRUE(QelTestItemsAre(&w, wModel)) << "round " << round << " step " << step;
            // The temporary items are not counted, so the live items must be exactly those in the
            // two vectors.
            ASSERT_EQ(static_cast<long>(model.size() + wModel.size()), qelTestItemState.live);
        }
        QelVector_QelTestItemDestruct(&v);
        QelVector_QelTestItemDestruct(&w);
    }
}

} // namespace

namespace
{

// Plain values move in runs (memcpy); the same random operations as above.
TEST(QelVectorScalar, MatchesStdVector)
{
    QelTestAllocator allocator;
    std::mt19937 rng(77);
    QelVector_QelUint v;
    QelVector_QelUintConstructDefault(&v, allocator.Get());
    std::vector<QelUint> model;
    for (int step = 0; step < 3000; ++step)
    {
        QelUint x = rng() % 1000;
        size_t size = model.size();
        size_t pos = size ? rng() % (size + 1) : 0;
        if (rng() % 8 == 0)
            allocator.FailOnCall(1);
        std::vector<QelUint> before = model;
        bool ok = true;
        switch (rng() % 7)
        {
        case 0:
        case 1:
            ok = QelVector_QelUintPushBack(&v, &x);
            if (ok)
                model.push_back(x);
            break;
        case 2:
            ok = QelVector_QelUintInsert(&v, v.begin + pos, &x) != nullptr;
            if (ok)
                model.insert(model.begin() + pos, x);
            break;
        case 3:
        {
            // Takes up to 8 values from the vector's own front, limited to its size, so the source
            // can overlap the gap.
            size_t n = rng() % 9;
            ok = QelVector_QelUintInsertRange(&v, v.begin + pos, v.begin,
                                              v.begin + std::min(n, size));
            if (ok)
            {
                // Copied from the saved state, since std::vector does not allow inserting a range
                // of its own elements.
                std::vector<QelUint> src(before.begin(), before.begin() + std::min(n, size));
                model.insert(model.begin() + pos, src.begin(), src.end());
            }
            break;
        }
        case 4:
            // Beyond 40 values this case always erases, which holds back growth over the 3000
            // steps.
            if (size > 40 || (size && rng() % 3 == 0))
            {
                size_t last = pos + (size > pos ? rng() % (size - pos + 1) : 0);
                QelVector_QelUintEraseRange(&v, v.begin + pos, v.begin + last);
                model.erase(model.begin() + pos, model.begin() + last);
            }
            break;
        case 5:
            ok = QelVector_QelUintReserve(&v, rng() % 64);
            break;
        case 6:
        {
            QelVector_QelUint copy;
            // The copy may be refused memory; then there is nothing to destruct, and v itself is
            // not affected.
            if (QelVector_QelUintConstructCopy(&copy, &v))
            {
                ASSERT_TRUE(QelVector_QelUintEqual(&copy, &v));
                QelVector_QelUintDestruct(&copy);
            }
            break;
        }
        }
        allocator.Heal();
        if (!ok)
            model = before;
        ASSERT_EQ(model, std::vector<QelUint>(v.begin, v.end)) << "step " << step;
    }
    QelVector_QelUintDestruct(&v);
}

} // namespace
