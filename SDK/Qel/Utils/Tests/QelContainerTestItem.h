#pragma once
// An element type for container tests that watches its own lifecycle.
//
// Each live item carries a marker: copying from, assigning to or destroying
// anything that is not a live item fails the test, and the live count shows
// leaks and double destruction. Copies and assignments from a poisoned item
// (a negative value) fail while poisoning is on, which lets a test make
// exactly the copy of a new value fail while the relocation of the existing
// (non-negative) elements still works.
#include <gtest/gtest.h>

#include <vector>

#include "QelContainer.h"

struct QelTestItem
{
    int value;
    unsigned marker;
};

struct QelTestItemState
{
    long live = 0;
    bool poison = false;
    long copies = 0;
};
extern QelTestItemState qelTestItemState;

constexpr unsigned kQelTestItemLive = 0x11fe11feu;
constexpr unsigned kQelTestItemDead = 0xdeadbeefu;

inline QelTestItem QelTestItemMake(int value)
{
    return QelTestItem{value, kQelTestItemLive};
}

inline QelTestItem* QelTestItemConstructCopy(QelTestItem* e, const QelTestItem* other)
{
    EXPECT_EQ(kQelTestItemLive, other->marker) << "copy from a slot without a live item";
    if (qelTestItemState.poison && other->value < 0)
        return nullptr;
    e->value = other->value;
    e->marker = kQelTestItemLive;
    ++qelTestItemState.live;
    ++qelTestItemState.copies;
    return e;
}
inline void QelTestItemDestruct(QelTestItem* e)
{
    EXPECT_EQ(kQelTestItemLive, e->marker) << "destruction of a slot without a live item";
    e->marker = kQelTestItemDead;
    --qelTestItemState.live;
}
inline QelTestItem* QelTestItemAssign(QelTestItem* e, const QelTestItem* other)
{
    EXPECT_EQ(kQelTestItemLive, e->marker);
    EXPECT_EQ(kQelTestItemLive, other->marker);
    if (qelTestItemState.poison && other->value < 0)
        return nullptr;
    e->value = other->value;
    return e;
}
inline bool QelTestItemSwap(QelTestItem* a, QelTestItem* b)
{
    EXPECT_EQ(kQelTestItemLive, a->marker);
    EXPECT_EQ(kQelTestItemLive, b->marker);
    int t = a->value;
    a->value = b->value;
    b->value = t;
    return true;
}
inline bool QelTestItemEqual(const QelTestItem* a, const QelTestItem* b)
{
    return a->value == b->value;
}
inline bool QelTestItemLess(const QelTestItem* a, const QelTestItem* b)
{
    return a->value < b->value;
}
inline void QelTestItemDump(const QelTestItem*) {}

#include "QelAlgorithm.h"
#include "QelDeque.h"
#include "QelHeap.h"
#include "QelList.h"
#include "QelVector.h"

// Instances over the test item, generated in QelContainerTest.cpp.
QEL_VECTOR_DECLARE(QelTestItem)
QEL_VECTOR_DECLARE_LESS(QelTestItem)
QEL_LIST_DECLARE(QelTestItem)
QEL_DEQUE_DECLARE(QelTestItem)
QEL_ALGORITHM_SORT_DECLARE(QelVector, QelTestItem, QelTestItemLess)
QEL_ALGORITHM_UNIQUE_DECLARE(QelVector, QelTestItem, QelTestItemEqual)
QEL_ALGORITHM_REMOVE_IF_DECLARE(QelVector, QelTestItem)
QEL_ALGORITHM_FIND_DECLARE(QelVector, QelTestItem)

// A heap element whose order is not strict ("not later than"), as the timer
// blocks' is: id tells apart elements with equal keys.
struct QelTestTimer
{
    int key;
    int id;
};
inline QelTestTimer* QelTestTimerConstructCopy(QelTestTimer* e, const QelTestTimer* other)
{
    *e = *other;
    return e;
}
inline void QelTestTimerDestruct(QelTestTimer*) {}
inline bool QelTestTimerLess(const QelTestTimer* a, const QelTestTimer* b)
{
    return a->key <= b->key;
}
inline bool QelTestTimerSwap(QelTestTimer* a, QelTestTimer* b)
{
    QelTestTimer t = *a;
    *a = *b;
    *b = t;
    return true;
}
inline void QelTestTimerDump(const QelTestTimer*) {}
QEL_HEAP_DECLARE(QelTestTimer)
QEL_HEAP_DECLARE(QelUint)

// Checks a vector of test items against expected values.
template <class V>
inline ::testing::AssertionResult QelTestItemsAre(const V* v, const std::vector<int>& expected)
{
    std::vector<int> actual;
    for (const QelTestItem* p = v->begin; p != v->end; ++p)
        actual.push_back(p->value);
    if (actual == expected)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure() << "actual:";
    for (int x : actual)
        r << " " << x;
    r << " expected:";
    for (int x : expected)
        r << " " << x;
    return r;
}
