/*
 * Checks the sort, unique, remove-if and find routines on test items, strings and plain integers.
 * Items turns a list of integers into test items and Values reads a range back, so results compare
 * as plain vectors. Where a test must watch the sort at work, it calls QelAlgorithmSortT with its
 * own swap and less functions, which record element identity, stack depth or the number of
 * comparisons. Unique and remove-if are judged by the end pointer they return, and sorting comes
 * before unique where all duplicates must go.
 */
#include "QelAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "QelAlgorithmT.h"
#include "QelContainerTestItem.h"
#include "QelStringVector.h"
#include "QelTestAllocator.h"

namespace
{

std::vector<QelTestItem> Items(const std::vector<int>& values)
{
    std::vector<QelTestItem> out;
    for (int x : values)
        out.push_back(QelTestItemMake(x));
    return out;
}
// Reads the half-open range from first up to last, so equal pointers give an empty vector. Tests
// pass a returned end pointer as last to look at the kept elements alone.
std::vector<int> Values(const QelTestItem* first, const QelTestItem* last)
{
    std::vector<int> out;
    for (; first != last; ++first)
        out.push_back(first->value);
    return out;
}

TEST(QelAlgorithm, SortTable)
{
    // The empty case passes two equal pointers, and the four fives check a range in which no
    // element is less than another.
    const std::vector<std::vector<int>> cases = {
        {},
        {1},
        {2, 1},
        {1, 2},
        {3, 1, 2},
        {5, 5, 5, 5},
        {9, 8, 7, 6, 5, 4, 3, 2, 1},
        {1, 3, 5, 7, 2, 4, 6, 8},
        {4, 1, 4, 1, 4, 1},
    };
    for (const auto& c : cases)
    {
        auto items = Items(c);
        QelAlgorithmSortComp_QelVector_QelTestItemIterator__QelTestItemQelTestItemLess(
            items.data(), items.data() + items.size());
        auto expected = c;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Values(items.data(), items.data() + items.size()));
    }
}

// Two elements neither of which is less than the other are exchanged: no
// middle exchange for two, then the pivot swaps with the first.
TEST(QelAlgorithm, SortOfTwoEqualElementsExchangesThem)
{
    // The less function looks at key alone, so the two entries tie for the sort, and only id can
    // show that they changed places.
    QelTestTimer pair[] = {{1, 10}, {1, 20}};
    QelAlgorithmSortT(
        pair, pair + 2, [](QelTestTimer* a, QelTestTimer* b) { QelTestTimerSwap(a, b); },
        [](const QelTestTimer* a, const QelTestTimer* b) { return a->key < b->key; });
    EXPECT_EQ(20, pair[0].id);
    EXPECT_EQ(10, pair[1].id);
}

TEST(QelAlgorithm, SortMatchesStdSortOnRandomInput)
{
    // The fixed seed gives the same 200 inputs on every run, so a failing round can be repeated.
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round)
    {
        std::vector<int> values(rng() % 300);
        // Odd rounds draw from 0 to 9, which fills the up to 299 places with duplicates; even
        // rounds draw from 0 to 99999, where values are mostly distinct.
        for (int& x : values)
            x = static_cast<int>(rng() % (round % 2 ? 10 : 100000));
        auto items = Items(values);
        QelAlgorithmSortComp_QelVector_QelTestItemIterator__QelTestItemQelTestItemLess(
            items.data(), items.data() + items.size());
        std::sort(values.begin(), values.end());
        ASSERT_EQ(values, Values(items.data(), items.data() + items.size()));
    }
}

// An input whose middle element is always the largest of its range puts
// every element but the pivot before it. Recursing into that part would
// take one stack frame per element; the sort must stay logarithmic.
TEST(QelAlgorithm, SortStackStaysShallowOnAdversarialInput)
{
    const size_t n = 4000;
    std::vector<size_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<int> value(n);
    int next = static_cast<int>(n);
    // Builds the input backwards by playing through the exchange of the middle element with the
    // last one. ids tracks which original position now sits in each place, and the one moved to
    // the end gets the largest value left. With n = 4 this gives {0, 2, 3, 1}: 3 is in the middle,
    // and once it is swapped to the end, {0, 2, 1} again has its largest, 2, in the middle.
    for (size_t len = n; len > 1; --len)
    {
        if (len > 2)
            std::swap(ids[len / 2], ids[len - 1]);
        value[ids[len - 1]] = --next;
    }
    value[ids[0]] = --next;

    std::vector<int> data = value;
    uintptr_t deepest = UINTPTR_MAX;
    char top;
    QelAlgorithmSortT(
        data.data(), data.data() + n, [](int* a, int* b) { std::swap(*a, *b); },
        [&deepest](const int* a, const int* b)
        {
            char here;
            // The address of a local in the comparison stands for the current stack depth. The
            // minimum is the deepest point, as the stack grows towards lower addresses.
            deepest = std::min(deepest, reinterpret_cast<uintptr_t>(&here));
            return *a < *b;
        });
    EXPECT_TRUE(std::is_sorted(data.begin(), data.end()));
    size_t used = reinterpret_cast<uintptr_t>(&top) - deepest;
    // With 4000 elements, one frame per element would leave only about 16 bytes for each frame
    // within 64 KiB, so linear recursion can't pass.
    EXPECT_LT(used, 64u * 1024u) << "stack used by the sort: " << used;
}

// Inputs that defeat a plain quicksort: all equal (every element equal to
// the pivot), already sorted, reversed, organ pipe, few distinct values. The
// sort must stay within a few n log2 n comparisons and sort them right.
TEST(QelAlgorithm, SortStaysNLogNOnOrderedAndEqualInput)
{
    const int n = 20000;
    std::vector<std::vector<int>> inputs(5, std::vector<int>(n));
    for (int i = 0; i < n; ++i)
    {
        inputs[0][i] = 7;
        inputs[1][i] = i;
        inputs[2][i] = n - i;
        // Rises from 0 to 9999, then falls from 10000 to 1.
        inputs[3][i] = i < n / 2 ? i : n - i;
        // 7919 leaves remainder 2 when divided by 3, so the values repeat as 0, 2, 1.
        inputs[4][i] = (i * 7919) % 3;
    }
    for (size_t k = 0; k < inputs.size(); ++k)
    {
        std::vector<int> data = inputs[k];
        size_t comparisons = 0;
        QelAlgorithmSortT(
            data.data(), data.data() + n, [](int* a, int* b) { std::swap(*a, *b); },
            [&comparisons](const int* a, const int* b)
            {
                ++comparisons;
                return *a < *b;
            });
        EXPECT_TRUE(std::is_sorted(data.begin(), data.end())) << k;
        // The limit is 4 * 20000 * 15 = 1,200,000 comparisons, while a quadratic sort would need
        // about n * n / 2, or 200 million.
        EXPECT_LT(comparisons, 4u * n * 15) << "input " << k; // log2(20000) < 15
    }
}

TEST(QelAlgorithm, UniqueTable)
{
    // Only neighbours are compared, so {1, 1, 2, 1} keeps its last 1. Elements from the returned
    // end onwards are not checked.
    struct Case
    {
        std::vector<int> in, kept;
    } cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 1, 2, 1}, {1, 2, 1}},
        {{3, 3, 3}, {3}},
        {{1, 2, 3}, {1, 2, 3}},
        {{1, 1, 2, 2, 3, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases)
    {
        auto items = Items(c.in);
        QelTestItem* end =
            QelAlgorithmUniqueComp_QelVector_QelTestItemIterator__QelTestItemQelTestItemEqual(
                items.data(), items.data() + items.size());
        EXPECT_EQ(c.kept, Values(items.data(), end));
    }
}

// The untyped argument carries a counter, which lets the test see that the predicate runs exactly
// once per element: six items, six calls.
bool IsOdd(const QelTestItem* item, void* calls)
{
    ++*static_cast<int*>(calls);
    return item->value % 2 != 0;
}
bool Never(const QelTestItem*, void*)
{
    return false;
}

TEST(QelAlgorithm, RemoveIfAndFind)
{
    auto items = Items({1, 2, 3, 4, 5, 6});
    int calls = 0;
    QelTestItem* end = QelAlgorithmRemoveIf_QelVector_QelTestItemIterator__QelTestItem(
        items.data(), items.data() + 6, IsOdd, &calls);
    EXPECT_EQ((std::vector<int>{2, 4, 6}), Values(items.data(), end));
    EXPECT_EQ(6, calls);

    // A predicate that never holds returns last and assigns nothing.
    auto same = Items({1, 2, 3});
    // The flag is shared by all test items, so it is set only around this one call and cleared
    // before more items are made.
    qelTestItemState.poison = true;
    same[0].value = -1; // an assignment from it would fail
    EXPECT_EQ(same.data() + 3, QelAlgorithmRemoveIf_QelVector_QelTestItemIterator__QelTestItem(
                                   same.data(), same.data() + 3, Never, nullptr));
    qelTestItemState.poison = false;

    QelTestItem three = QelTestItemMake(3), nine = QelTestItemMake(9);
    auto found = Items({1, 3, 3});
    // Of the two threes, the first is found, at index 1; a value that is absent, such as nine,
    // gives last.
    EXPECT_EQ(found.data() + 1, QelAlgorithmFind_QelVector_QelTestItemIterator__QelTestItem(
                                    found.data(), found.data() + 3, &three));
    EXPECT_EQ(found.data() + 3, QelAlgorithmFind_QelVector_QelTestItemIterator__QelTestItem(
                                    found.data(), found.data() + 3, &nine));
}

TEST(QelAlgorithm, StringInstances)
{
    QelTestAllocator allocator;
    QelVector_QelString v;
    QelVector_QelStringConstructDefault(&v, allocator.Get());
    for (const char* s : {"pear", "apple", "fig", "apple", "", "fig"})
        ASSERT_TRUE(QelStringVectorAddCStr(&v, s, false));
    // Sorting puts equal strings side by side, which unique relies on: "", apple, apple, fig, fig,
    // pear.
    QelAlgorithmSortComp_QelVector_QelStringIterator__QelStringQelStringLess(v.begin, v.end);
    QelString* end =
        QelAlgorithmUniqueComp_QelVector_QelStringIterator__QelStringQelStringEqual(v.begin, v.end);
    // Unique only returns the new end and leaves the vector's size alone, so the leftover tail has
    // to be erased before v.end can be used as the limit below.
    QelVector_QelStringEraseRange(&v, end, v.end);
    std::vector<std::string> got;
    for (QelString* p = v.begin; p != v.end; ++p)
        got.emplace_back(QelStringGetCStr(p));
    EXPECT_EQ((std::vector<std::string>{"", "apple", "fig", "pear"}), got);
    QelString fig;
    QelStringConstructCStr(&fig, "fig", allocator.Get());
    EXPECT_EQ(v.begin + 2,
              QelAlgorithmFind_QelVector_QelStringIterator__QelString(v.begin, v.end, &fig));
    // The string and the vector need explicit destruct calls, made while the allocator they were
    // built with still exists.
    QelStringDestruct(&fig);
    QelVector_QelStringDestruct(&v);
}

} // namespace
