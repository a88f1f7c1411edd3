/*
 * Runs one scenario over four instances of the scalar vector. The vector functions carry the
 * element type in their names, so a template can't call them directly; Ops maps each instance to a
 * common set of static calls, and Exercise is written against those. Every run uses a test
 * allocator that can be told to fail, and both vectors are destroyed before it goes out of scope.
 */
#include "QelScalarVectors.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "QelTestAllocator.h"

namespace
{

// The same operations over every instance: growth, copy, equality, insert,
// erase, and a failed allocation that leaves the vector as it was.
template <class V, class T> struct Ops;
// Token pasting forms the function names, which a template parameter can't do. Insert and Erase
// take an index here and turn it into a pointer from the current begin, so callers hold no pointer
// across a reallocation.
#define QEL_SCALAR_VECTOR_TEST_OPS_(T)                                                             \
    template <> struct Ops<QelVector_##T, T>                                                       \
    {                                                                                              \
        static void Construct(QelVector_##T* v, QelAllocator* a)                                   \
        {                                                                                          \
            QelVector_##T##ConstructDefault(v, a);                                                 \
        }                                                                                          \
        static bool Push(QelVector_##T* v, T x) { return QelVector_##T##PushBack(v, &x); }         \
        static QelSizeT Size(const QelVector_##T* v) { return QelVector_##T##Size(v); }            \
        static T At(const QelVector_##T* v, QelSizeT i) { return *QelVector_##T##AtConst(v, i); }  \
        static bool Copy(QelVector_##T* d, const QelVector_##T* s)                                 \
        {                                                                                          \
            return QelVector_##T##ConstructCopy(d, s) != nullptr;                                  \
        }                                                                                          \
        static bool Equal(const QelVector_##T* a, const QelVector_##T* b)                          \
        {                                                                                          \
            return QelVector_##T##Equal(a, b);                                                     \
        }                                                                                          \
        static bool Insert(QelVector_##T* v, QelSizeT i, T x)                                      \
        {                                                                                          \
            return QelVector_##T##Insert(v, v->begin + i, &x) != nullptr;                          \
        }                                                                                          \
        static void Erase(QelVector_##T* v, QelSizeT i) { QelVector_##T##Erase(v, v->begin + i); } \
        static void Destruct(QelVector_##T* v) { QelVector_##T##Destruct(v); }                     \
    };
QEL_SCALAR_VECTOR_TEST_OPS_(QelInt)
QEL_SCALAR_VECTOR_TEST_OPS_(QelInt64)
QEL_SCALAR_VECTOR_TEST_OPS_(QelUint64)
QEL_SCALAR_VECTOR_TEST_OPS_(QelBool)

template <class V, class T> void Exercise(T a, T b, T c)
{
    using O = Ops<V, T>;
    QelTestAllocator allocator;
    V v;
    O::Construct(&v, allocator.Get());
    // Even positions get b and odd ones a. After c goes in at 1 the vector reads b, c, a, b, a, b,
    // a, b, a, b.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(O::Push(&v, i % 2 ? a : b));
    ASSERT_TRUE(O::Insert(&v, 1, c));
    ASSERT_EQ(O::Size(&v), 10u);
    EXPECT_EQ(O::At(&v, 0), b);
    EXPECT_EQ(O::At(&v, 1), c);
    EXPECT_EQ(O::At(&v, 2), a);
    V w;
    ASSERT_TRUE(O::Copy(&w, &v));
    EXPECT_TRUE(O::Equal(&v, &w));
    // The copy drops to nine elements while v keeps ten, which also shows that they don't share
    // storage.
    O::Erase(&w, 1);
    EXPECT_FALSE(O::Equal(&v, &w));
    EXPECT_EQ(O::At(&w, 1), a);
    allocator.FailFromCall(1);
    const QelSizeT size = O::Size(&w);
    // Pushes succeed while spare capacity lasts and stop when growth is refused. The limit of 64
    // ends the loop if no failure ever comes.
    while (O::Size(&w) < 64 && O::Push(&w, c))
    {
    }
    EXPECT_LT(O::Size(&w), 64u);
    // Index 8 of w and index 9 of v are the same final b, shifted by the erased element.
    EXPECT_EQ(O::At(&w, size - 1), O::At(&v, 9)); // contents kept through the failure
    allocator.Heal();
    O::Destruct(&w);
    O::Destruct(&v);
}

TEST(QelScalarVectors, EveryInstance)
{
    Exercise<QelVector_QelInt, QelInt>(INT32_MIN, INT32_MAX, -1);
    Exercise<QelVector_QelInt64, QelInt64>(INT64_MIN, INT64_MAX, -1);
    // 1 << 40 would become 0 if an element were cut to 32 bits.
    Exercise<QelVector_QelUint64, QelUint64>(UINT64_MAX, 0, 1ull << 40);
    Exercise<QelVector_QelBool, QelBool>(true, false, true);
}

} // namespace
