/*
 * Checks a bitset stored as a vector of 64-bit words, looking both at which bits are set and at
 * how many words are held. The fixture's Make builds sets from one test allocator and records
 * them, and TearDown destructs them after each test. The word count matters because clearing
 * leaves zero words in place and equality compares them.
 */
#include "QelBitset.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "QelTestAllocator.h"

namespace
{

class QelBitsetTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        for (QelBitset* s : sets)
            QelBitsetDestruct(s);
    }
    // Takes the next free slot of storage, so a test can make at most 16 sets. The slots never
    // move, which keeps earlier pointers valid.
    QelBitset* Make(std::initializer_list<QelSizeT> bits)
    {
        QelBitset* s = &storage[sets.size()];
        QelBitsetConstruct(s, a);
        for (QelSizeT b : bits)
            EXPECT_TRUE(QelBitsetSet(s, b));
        sets.push_back(s);
        return s;
    }
    QelSizeT Words(const QelBitset* s) { return QelVector_QelBitsetItemSize(s); }

    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelBitset storage[16];
    std::vector<QelBitset*> sets;
};

TEST_F(QelBitsetTest, SetGrowsClearNever)
{
    // Bit 200 lies in word 200 / 64 = 3, so four words are needed. Reading or clearing beyond them
    // is allowed and doesn't grow the set.
    QelBitset* s = Make({200});
    EXPECT_EQ(4u, Words(s));
    EXPECT_FALSE(QelBitsetIsSet(s, 199));
    EXPECT_TRUE(QelBitsetIsSet(s, 200));
    EXPECT_FALSE(QelBitsetIsSet(s, 5000));
    EXPECT_TRUE(QelBitsetClear(s, 1000));
    EXPECT_EQ(4u, Words(s));
    EXPECT_TRUE(QelBitsetClear(s, 200));
    EXPECT_TRUE(QelBitsetIsEmpty(s));
    EXPECT_EQ(4u, Words(s));

    // Growth one word at a time reserves the old size plus the new one.
    QelBitset* g = Make({});
    size_t capacities[4];
    // At w = 2 the set goes from two words to three and reserves 2 + 3 = 5, although the capacity
    // of 3 would already hold them.
    for (QelSizeT w = 0; w < 4; ++w)
    {
        QelBitsetSet(g, w * 64);
        capacities[w] = QelVector_QelBitsetItemCapacity(g);
    }
    EXPECT_EQ(1u, capacities[0]);
    EXPECT_EQ(3u, capacities[1]);
    EXPECT_EQ(5u, capacities[2]);
    EXPECT_EQ(7u, capacities[3]);
}

TEST_F(QelBitsetTest, SetRange)
{
    QelBitset* s = Make({});
    EXPECT_TRUE(QelBitsetSetRange(s, 0, 512));
    EXPECT_EQ(8u, Words(s));
    for (QelSizeT w = 0; w < 8; ++w)
        EXPECT_EQ(~0ull, s->begin[w]);
    QelBitset* t = Make({});
    // The end is exclusive: only bits 3 and 4 are set, 8 + 16 = 0x18.
    EXPECT_TRUE(QelBitsetSetRange(t, 3, 5));
    EXPECT_EQ(1u, Words(t));
    EXPECT_EQ(0x18ull, t->begin[0]);
    QelBitset* u = Make({});
    // Crosses word borders: the top four bits of word 0, all of words 1 and 2, and the low eight
    // bits of word 3.
    EXPECT_TRUE(QelBitsetSetRange(u, 60, 200));
    for (QelSizeT b = 0; b < 256; ++b)
        EXPECT_EQ(b >= 60 && b < 200, QelBitsetIsSet(u, b)) << b;
}

TEST_F(QelBitsetTest, CombiningSetsOfDifferentSizes)
{
    QelBitset* small = Make({3});
    QelBitset* big = Make({3, 70});
    EXPECT_FALSE(QelBitsetContains(small, big));
    EXPECT_TRUE(QelBitsetContains(big, small));

    // Intersecting with a set of no words zeroes all four words here but keeps their count.
    QelBitset* four = Make({1, 100, 255});
    QelBitset* empty = Make({});
    EXPECT_TRUE(QelBitsetIntersect(four, empty));
    EXPECT_EQ(4u, Words(four));
    EXPECT_TRUE(QelBitsetIsEmpty(four));

    // Zero words of the other never grow the set.
    QelBitset* zeros = Make({300});
    QelBitsetClear(zeros, 300);
    QelBitset* target = Make({1});
    EXPECT_TRUE(QelBitsetSetMultiple(target, zeros));
    EXPECT_EQ(1u, Words(target));
    EXPECT_TRUE(QelBitsetSetMultiple(target, big));
    EXPECT_TRUE(QelBitsetIsSet(target, 70));
    EXPECT_TRUE(QelBitsetClearMultiple(target, small));
    EXPECT_FALSE(QelBitsetIsSet(target, 3));
    EXPECT_TRUE(QelBitsetIsSet(target, 1));

    // Equal only with the same word count and words.
    QelBitset* a1 = Make({1});
    QelBitset* a2 = Make({1, 100});
    QelBitsetClear(a2, 100);
    EXPECT_FALSE(QelVector_QelBitsetItemEqual(a1, a2));
}

TEST_F(QelBitsetTest, ValidMask)
{
    QelBitset* valid = Make({0, 1});
    // Of the first four positions, 2 and 3 are not in valid. A mask passes if it sets both or
    // neither of them: {0, 2, 3} passes, {1, 3} fails.
    struct Case
    {
        std::initializer_list<QelSizeT> bits;
        bool ok;
    } cases[] = {{{0}, true}, {{0, 2, 3}, true}, {{2}, false}, {{}, true}, {{1, 3}, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, QelBitsetValidMask(Make(c.bits), valid, 4));
    // Beyond the valid set's words every position is invalid: all of 0..511
    // set, or none of the unregistered ones.
    QelBitset* all = Make({});
    QelBitsetSetRange(all, 0, 512);
    EXPECT_TRUE(QelBitsetValidMask(all, valid, 512));
    QelBitset* high = Make({0, 400});
    EXPECT_FALSE(QelBitsetValidMask(high, valid, 512));
}

TEST_F(QelBitsetTest, ClearAllKeepsStorageAndFailuresKeepTheSet)
{
    QelBitset* s = Make({70});
    QelBitsetItem* block = s->begin;
    QelBitsetClearAll(s);
    EXPECT_TRUE(QelBitsetIsEmpty(s));
    EXPECT_EQ(0u, Words(s));
    EXPECT_EQ(block, s->begin);
    EXPECT_TRUE(QelBitsetSet(s, 5));
    EXPECT_EQ(block, s->begin);

    // Bit 1000 needs 16 words, so the set must allocate; the refused allocation makes the call
    // fail and leaves the single word as it was.
    allocator.FailOnCall(1);
    EXPECT_FALSE(QelBitsetSet(s, 1000));
    EXPECT_EQ(1u, Words(s));
    QelBitset one;
    allocator.FailOnCall(1);
    EXPECT_EQ(nullptr, QelBitsetConstructWithOneValue(&one, 9, a));
    // The armed failure hits one call only, so building the same object again succeeds.
    ASSERT_EQ(&one, QelBitsetConstructWithOneValue(&one, 9, a));
    EXPECT_TRUE(QelBitsetIsSet(&one, 9));
    QelBitset copy;
    ASSERT_TRUE(QelBitsetConstructCopy(&copy, &one));
    EXPECT_TRUE(QelVector_QelBitsetItemEqual(&copy, &one));
    EXPECT_TRUE(QelBitsetReserve(&copy, 0));
    // Reserve counts bits, not words: 129 bits need three words, where 128 would fit in two.
    EXPECT_TRUE(QelBitsetReserve(&copy, 129));
    EXPECT_EQ(3u, QelVector_QelBitsetItemCapacity(&copy));
    // These two sets don't come from Make, so TearDown doesn't know them and they are destructed
    // here.
    QelBitsetDestruct(&copy);
    QelBitsetDestruct(&one);
}

} // namespace
