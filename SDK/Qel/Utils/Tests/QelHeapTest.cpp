/*
 * Checks the generated binary heaps for two element types, a timer with key and id and a plain
 * QelUint, with the least element at index 0. Fixed sequences cover growth, removal by index,
 * equal keys and allocation failures injected through the test allocator. A random run then
 * compares the heap with std::priority_queue after each operation. Validate is called along the
 * way because a correct top element alone would not reveal a broken order deeper down.
 */
#include "QelHeap.h"

#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <vector>

#include "QelContainerTestItem.h"
#include "QelTestAllocator.h"

namespace
{

typedef QelHeap_QelTestTimer Heap;

class QelHeapTest : public ::testing::Test
{
  protected:
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
};

TEST_F(QelHeapTest, PushGrowsLikeAVectorAndKeepsTheLeastFirst)
{
    Heap h;
    QelHeap_QelTestTimerConstructDefault(&h, a);
    const int keys[] = {5, 3, 8, 1, 9, 2, 7};
    for (int i = 0; i < 7; ++i)
    {
        QelTestTimer t{keys[i], i};
        QelHeap_QelTestTimerPush(&h, &t);
        EXPECT_TRUE(QelHeap_QelTestTimerValidate(&h, 1));
    }
    // Seven elements leave a capacity of 8, as doubling from 1 through 2 and 4 gives.
    EXPECT_EQ(8u, static_cast<size_t>(h.limit - h.begin));
    EXPECT_EQ(1, QelHeap_QelTestTimerAt(&h, 0)->key);
    // Index 7 is inside the capacity but past the size, and the size decides.
    EXPECT_EQ(nullptr, QelHeap_QelTestTimerAt(&h, 7));
    // A middle element out of seven.
    QelHeap_QelTestTimerRemoveAt(&h, 3);
    EXPECT_EQ(6u, QelHeap_QelTestTimerSize(&h));
    EXPECT_TRUE(QelHeap_QelTestTimerValidate(&h, 1));
    EXPECT_EQ(1, QelHeap_QelTestTimerAt(&h, 0)->key);
    QelHeap_QelTestTimerRemoveAt(&h, 6); // beyond the size: nothing
    EXPECT_EQ(6u, QelHeap_QelTestTimerSize(&h));
    // Here no other element has to move into the gap, unlike the removal at index 3.
    QelHeap_QelTestTimerRemoveAt(&h, 5); // the last one
    EXPECT_EQ(5u, QelHeap_QelTestTimerSize(&h));
    EXPECT_TRUE(QelHeap_QelTestTimerValidate(&h, 1));
    QelHeap_QelTestTimerDump(&h);
    QelHeap_QelTestTimerDestruct(&h);
}

TEST_F(QelHeapTest, EqualKeysRiseAboveOlderOnes)
{
    Heap h;
    // ConstructN only reserves: there is room for 4, yet the heap is empty and the first push
    // lands at index 0.
    QelHeap_QelTestTimerConstructN(&h, 4, a);
    EXPECT_EQ(4, h.limit - h.begin);
    QelTestTimer first{1, 1}, second{1, 2};
    QelHeap_QelTestTimerPush(&h, &first);
    QelHeap_QelTestTimerPush(&h, &second);
    // A new element also moves up past a parent with an equal key, so id 2 ends above id 1.
    // Callers cannot rely on first-in, first-out order among equal keys.
    EXPECT_EQ(2, QelHeap_QelTestTimerAt(&h, 0)->id);
    QelHeap_QelTestTimerDestruct(&h);
}

TEST_F(QelHeapTest, FailedPushKeepsTheHeap)
{
    Heap h;
    allocator.FailOnCall(1);
    QelHeap_QelTestTimerConstructN(&h, 4, a); // the failed reservation is ignored
    EXPECT_EQ(nullptr, h.begin);
    QelTestTimer t{3, 0};
    QelHeap_QelTestTimerPush(&h, &t);
    QelHeap_QelTestTimerPush(&h, &t);
    // The two pushes have filled a capacity of 2, so the third must allocate, and that call is
    // made to fail.
    allocator.FailOnCall(1);
    QelTestTimer u{1, 1};
    QelHeap_QelTestTimerPush(&h, &u);
    EXPECT_EQ(2u, QelHeap_QelTestTimerSize(&h));
    // Key 1 would have become the top, so finding 3 here shows that nothing of the failed push
    // remained.
    EXPECT_EQ(3, QelHeap_QelTestTimerAt(&h, 0)->key);
    QelHeap_QelTestTimerDestruct(&h);
}

// Pushes, pops and removals anywhere against std::priority_queue.
TEST_F(QelHeapTest, MatchesStdPriorityQueue)
{
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round)
    {
        QelHeap_QelUint h;
        QelHeap_QelUintConstructDefault(&h, a);
        // std::greater turns the standard max-heap into one with the least element on top,
        // matching QelHeap.
        std::priority_queue<QelUint, std::vector<QelUint>, std::greater<QelUint>> model;
        // Mirrors the contents in no useful order, since std::priority_queue can neither be
        // searched nor lose an element from its middle.
        std::vector<QelUint> all;
        for (int step = 0; step < 300; ++step)
        {
            unsigned op = rng() % 4;
            if (op <= 1)
            {
                QelUint x = rng() % 100000; // distinct enough: Less is strict here
                // With distinct values, erasing by value from the mirror hits exactly the element
                // the heap removed.
                if (std::find(all.begin(), all.end(), x) != all.end())
                    continue;
                QelHeap_QelUintPush(&h, &x);
                model.push(x);
                all.push_back(x);
            }
            else if (op == 2 && !model.empty())
            {
                ASSERT_EQ(model.top(), *QelHeap_QelUintAt(&h, 0));
                QelHeap_QelUintPop(&h);
                // The mirror must be updated first, because it looks up the model's top, which pop
                // discards.
                all.erase(std::find(all.begin(), all.end(), model.top()));
                model.pop();
            }
            else if (op == 3 && !all.empty())
            {
                // Remove an arbitrary element; rebuild the model without it.
                size_t k = rng() % QelHeap_QelUintSize(&h);
                // Copied out, because the pointer from At refers to a slot that the removal may
                // refill or vacate.
                QelUint gone = *QelHeap_QelUintAt(&h, k);
                QelHeap_QelUintRemoveAt(&h, k);
                all.erase(std::find(all.begin(), all.end(), gone));
                model = decltype(model)(all.begin(), all.end());
            }
            ASSERT_EQ(model.size(), QelHeap_QelUintSize(&h));
            ASSERT_TRUE(QelHeap_QelUintValidate(&h, 1)) << "step " << step;
            if (!model.empty())
            {
                ASSERT_EQ(model.top(), *QelHeap_QelUintAt(&h, 0));
            }
        }
        QelHeap_QelUintDestruct(&h);
    }
}

} // namespace
