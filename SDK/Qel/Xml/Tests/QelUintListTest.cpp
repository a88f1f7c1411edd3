/*
 * Checks a list of unsigned integers through its life: construct, add, read, write, clear,
 * destruct.
 */
#include "QelUintList.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

TEST(QelUintList, GrowsByDoubling)
{
    QelUintList list;
    QelUintListConstructDefault(&list, xmltest::Allocator());
    EXPECT_EQ(QelUintListSize(&list), 0u);
    for (QelUint v = 0; v < 5; ++v)
    {
        ASSERT_TRUE(QelUintListAdd(&list, &v));
        // The first add makes room for 2, the third for 4 and the fifth for 8.
        EXPECT_EQ(list.capacity, v < 2 ? 2u : v < 4 ? 4u : 8u);
    }
    EXPECT_EQ(QelUintListSize(&list), 5u);
    EXPECT_EQ(*QelUintListAtConst(&list, 4), 4u);
    *QelUintListAt(&list, 0) = 9;
    EXPECT_EQ(*QelUintListAtConst(&list, 0), 9u);
    QelUintListClear(&list);
    EXPECT_EQ(QelUintListSize(&list), 0u);
    QelUintListDestruct(&list);
}
