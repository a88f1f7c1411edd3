#pragma once
// The algorithm engines. Include only in the .cpp that generates instances.
#include "QelAlgorithm.h"

// Ranges up to this size are finished by insertion sort.
constexpr long kQelSortSmallRange = 24;

// Insertion sort by exchanges (elements only know how to swap). Each element
// moves before every element that is not less than it, so two equal
// elements change places, as the partition step would leave them. The place
// is found first, while the element stays where it is, and the exchanges
// that carry it there follow without comparisons between them.
template <class T, class Swap, class Less>
void QelAlgorithmInsertionSortT_(T* first, T* last, Swap swap, Less less)
{
    if (last - first < 2)
        return;
    for (T* i = first + 1; i != last; ++i)
    {
        T* place = i;
        while (place != first && !less(place - 1, i))
            --place;
        for (T* p = i; p != place; --p)
            swap(p - 1, p);
    }
}

// Moves the median of a, b and c to result.
template <class T, class Swap, class Less>
void QelAlgorithmMedianToFirstT_(T* result, T* a, T* b, T* c, Swap swap, Less less)
{
    if (less(a, b))
    {
        if (less(b, c))
            swap(result, b);
        else if (less(a, c))
            swap(result, c);
        else
            swap(result, a);
    }
    else if (less(a, c))
        swap(result, a);
    else if (less(b, c))
        swap(result, c);
    else
        swap(result, b);
}

// Quicksort in place: the median of the second, the middle and the last
// element is the pivot, moved to the front; the rest is partitioned from
// both ends, stopping at elements equal to the pivot on either side, so that
// runs of equal elements split evenly instead of costing quadratic time. The
// median's two companions bound both scans, which need no range checks.
// Only the smaller part is sorted by recursion and the larger one by the
// loop, so the stack stays within log2(n) frames whatever the input order.
// Small ranges are left to insertion sort.
template <class T, class Swap, class Less>
void QelAlgorithmSortT(T* first, T* last, Swap swap, Less less)
{
    while (last - first > kQelSortSmallRange)
    {
        QelAlgorithmMedianToFirstT_(first, first + 1, first + (last - first) / 2, last - 1, swap,
                                    less);
        T* lo = first + 1;
        T* hi = last;
        for (;;)
        {
            while (less(lo, first))
                ++lo;
            --hi;
            while (less(first, hi))
                --hi;
            if (!(lo < hi))
                break;
            swap(lo, hi);
            ++lo;
        }
        // [first, lo) holds nothing greater than the pivot, [lo, last)
        // nothing less.
        if (lo - first < last - lo)
        {
            QelAlgorithmSortT(first, lo, swap, less);
            first = lo;
        }
        else
        {
            QelAlgorithmSortT(lo, last, swap, less);
            last = lo;
        }
    }
    QelAlgorithmInsertionSortT_(first, last, swap, less);
}

template <class T, class Assign, class Equal>
T* QelAlgorithmUniqueT(T* first, T* last, Assign assign, Equal equal)
{
    if (first == last)
        return first;
    T* kept = first;
    bool skipped = false;
    for (T* p = first + 1; p != last; ++p)
    {
        if (equal(kept, p))
        {
            skipped = true;
            continue;
        }
        ++kept;
        if (skipped)
            assign(kept, p);
    }
    return kept + 1;
}

template <class T, class Assign>
T* QelAlgorithmRemoveIfT(T* first, T* last, bool (*predicate)(const T*, void*), void* userData,
                         Assign assign)
{
    while (first != last && !predicate(first, userData))
        ++first;
    if (first == last)
        return last;
    T* out = first;
    for (T* p = first + 1; p != last; ++p)
    {
        if (!predicate(p, userData))
        {
            assign(out, p);
            ++out;
        }
    }
    return out;
}

#define QEL_ALGORITHM_SORT_DEFINE(C, T, Comparator)                                                \
    void QelAlgorithmSortComp_##C##_##T##Iterator__##T##Comparator(T* first, T* last)              \
    {                                                                                              \
        QelAlgorithmSortT(                                                                         \
            first, last, [](T* a, T* b) { T##Swap(a, b); },                                        \
            [](const T* a, const T* b) { return Comparator(a, b); });                              \
    }

#define QEL_ALGORITHM_UNIQUE_DEFINE(C, T, Comparator)                                              \
    T* QelAlgorithmUniqueComp_##C##_##T##Iterator__##T##Comparator(T* first, T* last)              \
    {                                                                                              \
        return QelAlgorithmUniqueT(                                                                \
            first, last, [](T* a, const T* b) { T##Assign(a, b); },                                \
            [](const T* a, const T* b) { return Comparator(a, b); });                              \
    }

#define QEL_ALGORITHM_REMOVE_IF_DEFINE(C, T)                                                       \
    T* QelAlgorithmRemoveIf_##C##_##T##Iterator__##T(                                              \
        T* first, T* last, bool (*predicate)(const T* element, void* userData), void* userData)    \
    {                                                                                              \
        return QelAlgorithmRemoveIfT(first, last, predicate, userData,                             \
                                     [](T* a, const T* b) { T##Assign(a, b); });                   \
    }

#define QEL_ALGORITHM_FIND_DEFINE(C, T)                                                            \
    T* QelAlgorithmFind_##C##_##T##Iterator__##T(T* first, T* last, const T* value)                \
    {                                                                                              \
        for (; first != last; ++first)                                                             \
            if (T##Equal(first, value))                                                            \
                return first;                                                                      \
        return last;                                                                               \
    }
