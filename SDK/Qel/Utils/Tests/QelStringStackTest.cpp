/*
 * Runs a stack of strings, kept in a vector, through pushes, pops, a refused allocation, clearing
 * and reserving. Push stores a copy, and the last element is the top.
 */
#include "QelStringStack.h"

#include <gtest/gtest.h>

#include "QelTestAllocator.h"

namespace
{

TEST(QelStringStack, PushGrowsLikeAVectorTopIsTheLast)
{
    QelTestAllocator allocator;
    QelStringStack stack;
    QelStringStackConstructDefault(&stack, allocator.Get());
    QelString x, y, z;
    QelStringConstructCStr(&x, "x", allocator.Get());
    QelStringConstructCStr(&y, "y", allocator.Get());
    QelStringConstructCStr(&z, "z", allocator.Get());
    ASSERT_TRUE(QelStringStackPush(&stack, &x));
    EXPECT_EQ(2u, QelVector_QelStringCapacity(&stack));
    ASSERT_TRUE(QelStringStackPush(&stack, &y));
    EXPECT_STREQ("y", QelStringGetCStr(QelStringStackTop(&stack)));
    ASSERT_TRUE(QelStringStackPush(&stack, &z));
    // The third push finds the capacity of 2 full and doubles it.
    EXPECT_EQ(4u, QelVector_QelStringCapacity(&stack));
    QelStringStackPop(&stack);
    QelStringStackPop(&stack);
    EXPECT_STREQ("x", QelStringGetCStr(QelStringStackTop(&stack)));
    EXPECT_EQ(1u, QelStringStackSize(&stack));

    // One element in a capacity of 4 needs no growth, so the copy is the first allocation.
    allocator.FailOnCall(1); // the copy of the string
    EXPECT_FALSE(QelStringStackPush(&stack, &y));
    EXPECT_EQ(1u, QelStringStackSize(&stack));

    QelStringStackClear(&stack);
    EXPECT_EQ(0u, QelStringStackSize(&stack));
    // Clearing keeps the storage for reuse.
    EXPECT_EQ(4u, QelVector_QelStringCapacity(&stack));
    EXPECT_TRUE(QelStringStackReserve(&stack, 10));
    EXPECT_EQ(10u, QelVector_QelStringCapacity(&stack));
    // The stack has its own copies, so the originals may go first.
    for (QelString* s : {&x, &y, &z})
        QelStringDestruct(s);
    QelStringStackDestruct(&stack);
}

} // namespace
