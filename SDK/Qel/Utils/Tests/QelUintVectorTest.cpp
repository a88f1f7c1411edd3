/*
 * Checks the unsigned integer vectors, 32-bit style and 16-bit, by adding, removing and looking up
 * values through one counting allocator. The flag given to the add calls decides whether a value
 * already present is skipped, which still counts as success, or appended again.
 */
#include "QelUintVector.h"

#include <gtest/gtest.h>

#include "QelTestAllocator.h"

namespace
{

TEST(QelUintVector, AddRemoveAndMembership)
{
    QelTestAllocator allocator;
    QelVector_QelUint v;
    QelVector_QelUintConstructDefault(&v, allocator.Get());
    EXPECT_TRUE(QelUintVectorAdd(&v, 3, true));
    EXPECT_TRUE(QelUintVectorAdd(&v, 7, true));
    EXPECT_TRUE(QelUintVectorAdd(&v, 7, true));
    EXPECT_EQ(2u, QelVector_QelUintSize(&v));
    EXPECT_FALSE(QelUintVectorRemove(&v, 9));
    EXPECT_TRUE(QelUintVectorAdd(&v, 3, false));
    // Removal takes the first match and closes the gap: 3, 7, 3 becomes 7, 3.
    EXPECT_TRUE(QelUintVectorRemove(&v, 3));
    EXPECT_EQ(2u, QelVector_QelUintSize(&v));
    EXPECT_EQ(7u, *QelVector_QelUintAt(&v, 0));
    EXPECT_TRUE(QelUintVectorIsAMember(&v, 3)); // the later duplicate stays
    EXPECT_TRUE(QelUintVectorAdd(&v, 11, false));
    EXPECT_TRUE(QelUintVectorAdd(&v, 12, false));
    EXPECT_EQ(4u, QelVector_QelUintCapacity(&v));
    // The vector holds 7, 3, 11, 12 and is full, so adding 13 has to allocate; the refusal must
    // leave the size at 4.
    allocator.FailOnCall(1);
    EXPECT_FALSE(QelUintVectorAdd(&v, 13, false));
    EXPECT_EQ(4u, QelVector_QelUintSize(&v));
    allocator.Heal();
    QelVector_QelUintDestruct(&v);

    QelVector_QelUint16 w;
    QelVector_QelUint16ConstructDefault(&w, allocator.Get());
    EXPECT_TRUE(QelUint16VectorAdd(&w, 65535, true));
    EXPECT_TRUE(QelUint16VectorAdd(&w, 65535, true));
    EXPECT_EQ(1u, QelVector_QelUint16Size(&w));
    EXPECT_FALSE(QelUint16VectorRemove(&w, 1));
    EXPECT_TRUE(QelUint16VectorRemove(&w, 65535));
    EXPECT_TRUE(QelVector_QelUint16Empty(&w));
    QelVector_QelUint16Destruct(&w);
}

} // namespace
