/*
 * Tests a ring-buffer deque through an element type that counts its live instances and an
 * allocator that can be told to fail. The fixture resets the shared element state before each test
 * and expects no live item afterwards, so a deque has to be destructed within its test. Fixed
 * scenarios pin growth, wrapping around the end of the block and unchanged contents after a failed
 * push. A random run then compares each step with std::deque.
 */
#include "QelDeque.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "QelContainerTestItem.h"
#include "QelTestAllocator.h"

namespace
{

typedef QelDeque_QelTestItem Deque;

// Copies the values out by logical index, so the result is in deque order wherever the head lies
// in the block.
std::vector<int> Values(const Deque* d)
{
    std::vector<int> out;
    for (QelSizeT i = 0; i < QelDeque_QelTestItemSize(d); ++i)
        out.push_back(QelDeque_QelTestItemAtConst(d, i)->value);
    return out;
}

class QelDequeTest : public ::testing::Test
{
  protected:
    void SetUp() override { qelTestItemState = QelTestItemState(); }
    void TearDown() override { EXPECT_EQ(0, qelTestItemState.live); }
    // Must be declared before a, whose initializer calls Get on it.
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
};

TEST_F(QelDequeTest, GrowsFrom32SlotsKeepingOneFree)
{
    Deque d;
    QelDeque_QelTestItemConstruct(&d, a);
    EXPECT_EQ(nullptr, d.storageBegin);
    for (int i = 0; i < 64; ++i)
    {
        QelTestItem item = QelTestItemMake(i);
        ASSERT_TRUE(QelDeque_QelTestItemPushBack(&d, &item));
        // One slot stays free, so 32 slots hold 31 elements: the push with i = 31 is the 32nd
        // element and doubles the block to 64, and the one with i = 63 doubles it to 128.
        size_t expected = i < 31 ? 32 : i < 63 ? 64 : 128;
        ASSERT_EQ(expected, QelDeque_QelTestItemCapacity(&d)) << "after " << i + 1 << " elements";
    }
    EXPECT_EQ(128 * sizeof(QelTestItem), allocator.BlockSize(d.storageBegin));
    QelDeque_QelTestItemDestruct(&d);

    QelDeque_QelTestItemConstruct(&d, a);
    ASSERT_TRUE(QelDeque_QelTestItemReserve(&d, 10));
    // Reserve takes the number of slots literally, so 10 slots hold nine elements. A smaller
    // request succeeds without shrinking.
    EXPECT_EQ(10u, QelDeque_QelTestItemCapacity(&d));
    EXPECT_TRUE(QelDeque_QelTestItemReserve(&d, 5));
    EXPECT_EQ(10u, QelDeque_QelTestItemCapacity(&d));
    QelDeque_QelTestItemDestruct(&d);
}

TEST_F(QelDequeTest, WrapsAroundTheBlock)
{
    Deque d;
    QelDeque_QelTestItemConstruct(&d, a);
    ASSERT_TRUE(QelDeque_QelTestItemReserve(&d, 8));
    QelTestItem one = QelTestItemMake(1);
    // PushFront at storage begin stores into the last slot.
    ASSERT_TRUE(QelDeque_QelTestItemPushFront(&d, &one));
    EXPECT_EQ(d.storageEnd - 1, d.head);
    for (int i = 2; i <= 4; ++i)
    {
        QelTestItem item = QelTestItemMake(i);
        ASSERT_TRUE(QelDeque_QelTestItemPushBack(&d, &item));
    }
    // head after tail: size = capacity - (head - tail)
    EXPECT_GT(d.head, d.tail);
    // The head is at slot 7 and the tail at slot 3 of 8, so the size is 8 - (7 - 3) = 4.
    EXPECT_EQ(4u, QelDeque_QelTestItemSize(&d));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Values(&d));
    EXPECT_EQ(4, QelDeque_QelTestItemBack(&d)->value);
    EXPECT_EQ(1, QelDeque_QelTestItemFront(&d)->value);
    QelDeque_QelTestItemPopBack(&d);
    QelDeque_QelTestItemPopBack(&d);
    QelDeque_QelTestItemPopBack(&d);
    // With the tail at the start of the block, the last element lies in front of it, so Back has
    // to wrap to the end.
    EXPECT_EQ(d.storageBegin, d.tail);
    EXPECT_EQ(1, QelDeque_QelTestItemBack(&d)->value); // the last slot
    QelDeque_QelTestItemPopFront(&d);
    EXPECT_TRUE(QelDeque_QelTestItemEmpty(&d));
    EXPECT_EQ(d.head, d.tail);
    QelDeque_QelTestItemDestruct(&d);
}

TEST_F(QelDequeTest, FailedPushesLeaveTheDequeUnchanged)
{
    Deque d;
    QelDeque_QelTestItemConstruct(&d, a);
    QelTestItem good = QelTestItemMake(5), bad = QelTestItemMake(-1);
    // Makes the next allocation fail. The deque has no block yet, so the first push needs one.
    allocator.FailOnCall(1);
    EXPECT_FALSE(QelDeque_QelTestItemPushBack(&d, &good));
    EXPECT_EQ(nullptr, d.storageBegin);
    ASSERT_TRUE(QelDeque_QelTestItemReserve(&d, 4));
    ASSERT_TRUE(QelDeque_QelTestItemPushBack(&d, &good));
    // Slots are free here, so these pushes fail in the element copy and not in the allocation.
    qelTestItemState.poison = true;
    EXPECT_FALSE(QelDeque_QelTestItemPushFront(&d, &bad));
    EXPECT_FALSE(QelDeque_QelTestItemPushBack(&d, &bad));
    qelTestItemState.poison = false;
    EXPECT_EQ((std::vector<int>{5}), Values(&d));
    ASSERT_TRUE(QelDeque_QelTestItemPushFront(&d, &good));
    ASSERT_TRUE(QelDeque_QelTestItemPushFront(&d, &good)); // now full (3 of 4)
    // Remembered to show that a failed growth keeps the old block as well as the values.
    QelTestItem* block = d.storageBegin;
    allocator.FailOnCall(1);
    EXPECT_FALSE(QelDeque_QelTestItemPushBack(&d, &good));
    EXPECT_EQ(block, d.storageBegin);
    EXPECT_EQ((std::vector<int>{5, 5, 5}), Values(&d));
    // A value from the deque itself survives the growth it causes.
    ASSERT_TRUE(QelDeque_QelTestItemPushBack(&d, QelDeque_QelTestItemFront(&d)));
    EXPECT_EQ((std::vector<int>{5, 5, 5, 5}), Values(&d));
    QelDeque_QelTestItemDestruct(&d);
}

TEST_F(QelDequeTest, MatchesStdDequeUnderInjectedFailures)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round)
    {
        Deque d;
        QelDeque_QelTestItemConstruct(&d, a);
        std::deque<int> model;
        for (int step = 0; step < 400; ++step)
        {
            // This may stay armed, because many steps allocate nothing. Heal below clears it
            // before the next step.
            if (rng() % 10 == 0)
                allocator.FailOnCall(1);
            bool poison = rng() % 10 == 0;
            // Poisoning is on in each step, but only the value -1 is refused, so moving the stored
            // non-negative elements during growth still works.
            qelTestItemState.poison = true;
            int x = poison ? -1 : static_cast<int>(rng() % 1000);
            QelTestItem item = QelTestItemMake(x);
            std::vector<int> before(model.begin(), model.end());
            switch (rng() % 5)
            {
            case 0:
                // The model follows only when the push reports success; after a failure both sides
                // must be as they were.
                if (QelDeque_QelTestItemPushFront(&d, &item))
                    model.push_front(x);
                break;
            // Three of the five choices push and two pop, so the deque tends to grow and is forced
            // to reallocate.
            case 1:
            case 2:
                if (QelDeque_QelTestItemPushBack(&d, &item))
                    model.push_back(x);
                break;
            case 3:
                if (!model.empty())
                {
                    QelDeque_QelTestItemPopFront(&d);
                    model.pop_front();
                }
                break;
            case 4:
                if (!model.empty())
                {
                    QelDeque_QelTestItemPopBack(&d);
                    model.pop_back();
                }
                break;
            }
            qelTestItemState.poison = false;
            allocator.Heal();
            ASSERT_EQ(std::vector<int>(model.begin(), model.end()), Values(&d)) << "step " << step;
            // The local item was not made by a counted copy, so the live count equals the number
            // of stored elements exactly.
            ASSERT_EQ(static_cast<long>(model.size()), qelTestItemState.live);
            if (!model.empty())
            {
                ASSERT_EQ(model.front(), QelDeque_QelTestItemFront(&d)->value);
                ASSERT_EQ(model.back(), QelDeque_QelTestItemBack(&d)->value);
            }
        }
        QelDeque_QelTestItemClear(&d);
        EXPECT_TRUE(QelDeque_QelTestItemEmpty(&d));
        QelDeque_QelTestItemDestruct(&d);
    }
}

} // namespace
