// Instances over the test element types, and what all families share.
#include "QelContainerTestItem.h"

#include "QelAlgorithmT.h"
#include "QelDequeT.h"
#include "QelHeapT.h"
#include "QelListT.h"
#include "QelVectorT.h"

// The one definition of the state that the header declares extern. It is global to the test
// program, so a test that relies on the counts has to reset it first.
QelTestItemState qelTestItemState;

// Generates the bodies for the instances that the item header only declares.
QEL_VECTOR_DEFINE(QelTestItem)
QEL_VECTOR_DEFINE_LESS(QelTestItem)
QEL_LIST_DEFINE(QelTestItem)
QEL_DEQUE_DEFINE(QelTestItem)
QEL_ALGORITHM_SORT_DEFINE(QelVector, QelTestItem, QelTestItemLess)
QEL_ALGORITHM_UNIQUE_DEFINE(QelVector, QelTestItem, QelTestItemEqual)
QEL_ALGORITHM_REMOVE_IF_DEFINE(QelVector, QelTestItem)
QEL_ALGORITHM_FIND_DEFINE(QelVector, QelTestItem)
QEL_HEAP_DEFINE(QelTestTimer)
QEL_HEAP_DEFINE(QelUint)

namespace
{

TEST(QelContainer, ScalarElementsCopyAndCompareByValue)
{
    QelUint a = 3, b = 7;
    EXPECT_TRUE(QelUintLess(&a, &b));
    EXPECT_FALSE(QelUintEqual(&a, &b));
    EXPECT_TRUE(QelUintSwap(&a, &b));
    EXPECT_EQ(7u, a);
    EXPECT_EQ(3u, b);
    QelVoidPtr p = &a, q = nullptr;
    EXPECT_EQ(&q, QelVoidPtrConstructCopy(&q, &p));
    EXPECT_TRUE(QelVoidPtrEqual(&p, &q));
}

} // namespace

#include "QelStringVector.h"
#include "QelTestAllocator.h"
#include "QelUintVector.h"

namespace
{

// Broken preconditions stop the process with the text of the condition.
TEST(QelContainerDeathTest, PreconditionsStopWithTheirText)
{
    QelTestAllocator allocator;
    QelVector_QelUint v;
    QelUint values[] = {1, 2, 3};
    // The range is half open, so values + 3 is one past the last element copied.
    ASSERT_TRUE(QelVector_QelUintConstructRange(&v, values, values + 3, allocator.Get()));
    // Inserting at end is allowed, so end + 1 is the first bad position. The expected text is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(QelVector_QelUintInsert(&v, v.end + 1, values),
                 "\\(pos >= x->begin\\) && \\(pos <= x->end\\)");
    // Unlike insertion, erasing needs an existing element, so end itself is already refused.
    EXPECT_DEATH(QelVector_QelUintErase(&v, v.end), "\\(pos >= x->begin\\) && \\(pos < x->end\\)");
    EXPECT_DEATH(QelVector_QelUintEraseRange(&v, v.begin + 2, v.begin + 1), "first <= last");
    EXPECT_DEATH(QelVector_QelUintInsertRange(&v, v.begin, values + 2, values), "first <= last");
    EXPECT_DEATH(QelStringVectorRemoveCStr(nullptr, "x"), "v && s");
    EXPECT_DEATH(QelUintVectorRemove(nullptr, 1), "Assertion failed: \\(v\\)");

    // A second allocator object makes the two lists differ in the one property that the splice
    // compares.
    QelTestAllocator other;
    QelList_QelTestItem a, b;
    QelList_QelTestItemConstructDefault(&a, allocator.Get());
    QelList_QelTestItemConstructDefault(&b, other.Get());
    EXPECT_DEATH(QelList_QelTestItemSplice(&a, QelList_QelTestItemEnd(&a), &b,
                                           QelList_QelTestItemBegin(&b),
                                           QelList_QelTestItemEnd(&b)),
                 "l_->allocator == src_->allocator");
    // The death statements run in a child process, so v is still intact here and has to release
    // its block.
    QelVector_QelUintDestruct(&v);
}

} // namespace
