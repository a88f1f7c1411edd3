/*
 * Checks the generated doubly linked list of QelTestItem, whose nodes form a ring and come from a
 * test allocator that can fail on demand. Fixed sequences cover the node layout, moving nodes
 * within and between lists, copying and failures. A random run mirrors each operation in a
 * std::list and compares the two. Values reads a list in both directions, and a global counter of
 * live items shows leaks, so each test must destruct its lists before it ends.
 */
#include "QelList.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <vector>

#include "QelContainerTestItem.h"
#include "QelTestAllocator.h"

namespace
{

typedef QelList_QelTestItem List;
typedef QelList_QelTestItemIterator It;

// Returns the contents in forward order after comparing them with a backward walk and with the
// stored size. A wrong link in one direction thus shows up wherever a test looks at the values.
std::vector<int> Values(const List* l)
{
    std::vector<int> out;
    for (QelList_QelTestItemConstIterator it = QelList_QelTestItemBeginConst(l),
                                          end = QelList_QelTestItemEndConst(l);
         it != end; QelList_QelTestItemConstIteratorIncrement(&it))
        out.push_back(QelList_QelTestItemConstIteratorContentOf(&it)->value);
    // The ring must read the same backwards.
    std::vector<int> back;
    for (QelList_QelTestItemConstReverseIterator it = QelList_QelTestItemRBeginConst(l),
                                                 end = QelList_QelTestItemREndConst(l);
         it != end; QelList_QelTestItemConstReverseIteratorIncrement(&it))
        back.insert(back.begin(), QelList_QelTestItemConstReverseIteratorContentOf(&it)->value);
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), QelList_QelTestItemSize(l));
    return out;
}

class QelListTest : public ::testing::Test
{
  protected:
    void SetUp() override { qelTestItemState = QelTestItemState(); }
    // Runs while the fixture still exists but after the test body, so a list that was not
    // destructed fails here.
    void TearDown() override { EXPECT_EQ(0, qelTestItemState.live); }
    // Constructs the list itself, so it must be given a list that is not yet constructed or
    // already destructed.
    void Fill(List* l, const std::vector<int>& values, QelAllocator* allocator)
    {
        QelList_QelTestItemConstructDefault(l, allocator);
        for (int x : values)
        {
            QelTestItem item = QelTestItemMake(x);
            ASSERT_TRUE(QelList_QelTestItemPushBack(l, &item));
        }
    }
    // With n equal to the size this yields the end position, which the random test uses for
    // inserting at the back. A larger n would run round the ring.
    It Nth(List* l, size_t n)
    {
        It it = QelList_QelTestItemBegin(l);
        while (n--)
            QelList_QelTestItemIteratorIncrement(&it);
        return it;
    }
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
};

TEST_F(QelListTest, NodesAreOneBlockEach)
{
    List l;
    Fill(&l, {1, 2}, a);
    // Two links of 8 bytes each come before the item.
    EXPECT_EQ(16 + sizeof(QelTestItem), QelList_QelTestItemGetNodeSize());
    // An iterator is the address of its node, and the node is the start of its block.
    EXPECT_EQ(QelList_QelTestItemGetNodeSize(), allocator.BlockSize(QelList_QelTestItemBegin(&l)));
    // Two items take two blocks, so the ring's end position needs no block of its own.
    EXPECT_EQ(2u, allocator.LiveBlocks());
    QelList_QelTestItemDestruct(&l);
    EXPECT_TRUE(QelList_QelTestItemEmpty(&l));
}

TEST_F(QelListTest, ResizeSpliceAndAssign)
{
    List l, m;
    Fill(&l, {1, 2, 3}, a);
    QelTestItem fill = QelTestItemMake(7);
    EXPECT_TRUE(QelList_QelTestItemResize(&l, 5, &fill));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 7, 7}), Values(&l));
    EXPECT_TRUE(QelList_QelTestItemResize(&l, 2, &fill));
    EXPECT_EQ((std::vector<int>{1, 2}), Values(&l));

    // SpliceOne onto the position right after the node changes nothing.
    QelList_QelTestItemSpliceOne(&l, Nth(&l, 1), &l, Nth(&l, 0));
    EXPECT_EQ((std::vector<int>{1, 2}), Values(&l));
    QelList_QelTestItemSpliceOne(&l, QelList_QelTestItemEnd(&l), &l, Nth(&l, 0));
    EXPECT_EQ((std::vector<int>{2, 1}), Values(&l));

    Fill(&m, {5, 6, 7}, a);
    // Moves 6 and 7 out of m in front of the element at index 1. Nodes change lists without being
    // copied.
    QelList_QelTestItemSplice(&l, Nth(&l, 1), &m, Nth(&m, 1), QelList_QelTestItemEnd(&m));
    EXPECT_EQ((std::vector<int>{2, 6, 7, 1}), Values(&l));
    EXPECT_EQ((std::vector<int>{5}), Values(&m));
    // An empty range moves nothing, even between different lists.
    QelList_QelTestItemSplice(&l, Nth(&l, 0), &m, Nth(&m, 0), Nth(&m, 0));
    EXPECT_EQ((std::vector<int>{5}), Values(&m));

    EXPECT_EQ(&m, QelList_QelTestItemAssign(&m, &l));
    EXPECT_EQ((std::vector<int>{2, 6, 7, 1}), Values(&m));
    EXPECT_TRUE(QelList_QelTestItemEqual(&m, &l));
    QelList_QelTestItemPopFront(&m);
    EXPECT_FALSE(QelList_QelTestItemLess(&m, &l)); // 6 > 2
    // Ordering goes by the first difference, so 2 against 6 decides although l is the longer list.
    EXPECT_TRUE(QelList_QelTestItemLess(&l, &m));
    QelList_QelTestItemPopBack(&m);
    EXPECT_EQ((std::vector<int>{6, 7}), Values(&m));

    // Swap relinks both rings, also with an empty one.
    List e;
    QelList_QelTestItemConstructDefault(&e, a);
    EXPECT_TRUE(QelList_QelTestItemSwap(&e, &m));
    EXPECT_EQ((std::vector<int>{6, 7}), Values(&e));
    // The end position sits in the list object and not in a block, so the outer links must be
    // redirected to the other list. Swapping with an empty list is where stale links would show.
    EXPECT_TRUE(QelList_QelTestItemEmpty(&m));

    // InsertRange from the list itself, around the insertion point.
    EXPECT_TRUE(
        QelList_QelTestItemInsertRange(&e, Nth(&e, 1), Nth(&e, 0), QelList_QelTestItemEnd(&e)));
    EXPECT_EQ((std::vector<int>{6, 6, 7, 7}), Values(&e));
    for (List* x : {&l, &m, &e})
        QelList_QelTestItemDestruct(x);
}

TEST_F(QelListTest, FailuresFreeTheNodeBeingMade)
{
    List l;
    Fill(&l, {1}, a);
    QelTestItem bad = QelTestItemMake(-1), good = QelTestItemMake(2);
    allocator.FailOnCall(1);
    EXPECT_FALSE(QelList_QelTestItemPushFront(&l, &good));
    // From here on the allocation succeeds and copying the item fails, so the list has to give
    // back a block it already holds.
    qelTestItemState.poison = true;
    EXPECT_FALSE(QelList_QelTestItemPushBack(&l, &bad));
    EXPECT_EQ(nullptr, QelList_QelTestItemInsert(&l, QelList_QelTestItemBegin(&l), &bad));
    qelTestItemState.poison = false;
    EXPECT_EQ((std::vector<int>{1}), Values(&l));
    // The single block belongs to the element 1, so the three failed calls left none behind.
    EXPECT_EQ(1u, allocator.LiveBlocks());
    // Nodes made before the failure stay.
    allocator.FailOnCall(3);
    EXPECT_FALSE(QelList_QelTestItemInsertN(&l, QelList_QelTestItemEnd(&l), 5, &good));
    EXPECT_EQ((std::vector<int>{1, 2, 2}), Values(&l));
    // A failed constructor frees all it made.
    List m;
    // Fails on the second of three nodes. Unlike InsertN, which leaves its nodes in a list the
    // caller still owns, a failed constructor hands over nothing, so m is not destructed below.
    allocator.FailOnCall(2);
    EXPECT_EQ(nullptr, QelList_QelTestItemConstructCopy(&m, &l));
    // These are the three nodes of l alone.
    EXPECT_EQ(3u, allocator.LiveBlocks());
    QelList_QelTestItemDestruct(&l);
}

TEST_F(QelListTest, MatchesStdListUnderInjectedFailures)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round)
    {
        List l;
        QelList_QelTestItemConstructDefault(&l, a);
        std::list<int> model;
        for (int step = 0; step < 120; ++step)
        {
            // Arms a failure in about one step of six, on the first to third allocation. An
            // operation that allocates less than that succeeds as usual.
            if (rng() % 6 == 0)
                allocator.FailOnCall(1 + rng() % 3);
            int x = static_cast<int>(rng() % 100);
            QelTestItem item = QelTestItemMake(x);
            size_t size = model.size();
            // Ranges from 0 to size inclusive, so the end position is drawn as well.
            size_t pos = size ? rng() % (size + 1) : 0;
            auto mpos = std::next(model.begin(), pos);
            It qpos = Nth(&l, pos);
            std::vector<int> before(model.begin(), model.end());
            switch (rng() % 8)
            {
            case 0:
                if (QelList_QelTestItemPushFront(&l, &item))
                    model.push_front(x);
                break;
            case 1:
                if (QelList_QelTestItemPushBack(&l, &item))
                    model.push_back(x);
                break;
            case 2:
                if (QelList_QelTestItemInsert(&l, qpos, &item))
                    model.insert(mpos, x);
                break;
            case 3:
            {
                size_t n = rng() % 4;
                if (!QelList_QelTestItemInsertN(&l, qpos, n, &item))
                {
                    // Copies linked before the failure stay, in place.
                    size_t made = QelList_QelTestItemSize(&l) - size;
                    ASSERT_LT(made, n);
                    n = made;
                }
                model.insert(mpos, n, x);
                break;
            }
            case 4:
                if (size)
                {
                    size_t p = rng() % size;
                    QelList_QelTestItemErase(&l, Nth(&l, p));
                    model.erase(std::next(model.begin(), p));
                }
                break;
            case 5:
            {
                // Anything from pos to size: equal to pos gives an empty range, and size erases
                // through to the end.
                size_t last = pos + (size > pos ? rng() % (size - pos + 1) : 0);
                It end = QelList_QelTestItemEraseRange(&l, qpos, Nth(&l, last));
                // The returned position is the node after the erased range, which now stands at
                // index pos.
                EXPECT_EQ(Nth(&l, pos), end);
                model.erase(mpos, std::next(model.begin(), last));
                break;
            }
            case 6:
            {
                size_t n = rng() % 10;
                if (QelList_QelTestItemResize(&l, n, &item))
                    model.resize(n, x);
                else
                {
                    // Shrinking needs no memory, so only growth may fail. The nodes appended until
                    // then stay.
                    ASSERT_GT(n, size);
                    model.resize(QelList_QelTestItemSize(&l), x);
                }
                break;
            }
            case 7:
                if (size)
                {
                    size_t p = rng() % size;
                    // The position may lie before, after or at the moved node itself, and in the
                    // last case the order must not change.
                    QelList_QelTestItemSpliceOne(&l, qpos, &l, Nth(&l, p));
                    auto it = std::next(model.begin(), p);
                    if (it != mpos)
                        model.splice(mpos, model, it);
                }
                break;
            }
            // Disarms a failure that the operation did not reach, so that it cannot strike in a
            // later step.
            allocator.Heal();
            ASSERT_EQ(std::vector<int>(model.begin(), model.end()), Values(&l)) << "step " << step;
            // The local item is still in scope here, yet only the items held by the list are
            // counted.
            ASSERT_EQ(static_cast<long>(model.size()), qelTestItemState.live);
        }
        QelList_QelTestItemDestruct(&l);
    }
}

} // namespace
