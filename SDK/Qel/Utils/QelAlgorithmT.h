#pragma once
// The algorithm engines. Include only in the .cpp that generates instances.
#include "QelAlgorithm.h"

// Quicksort in place around the middle element. Elements that are not less
// than the pivot end up after it. Only the smaller part is sorted by
// recursion and the larger one by the loop, so the stack stays within
// log2(n) frames whatever the input order.
template <class T, class Swap, class Less>
void QelAlgorithmSortT(T* first, T* last, Swap swap, Less less)
{
    while (last - first > 1)
    {
        T* pivot = last - 1;
        if (last - first > 2)
            swap(first + (last - first) / 2, pivot);
        T* s = first;
        for (T* p = first; p != pivot; ++p)
        {
            if (less(p, pivot))
            {
                swap(p, s);
                ++s;
            }
        }
        swap(pivot, s);
        if (s - first < last - (s + 1))
        {
            QelAlgorithmSortT(first, s, swap, less);
            first = s + 1;
        }
        else
        {
            QelAlgorithmSortT(s + 1, last, swap, less);
            last = s;
        }
    }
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
