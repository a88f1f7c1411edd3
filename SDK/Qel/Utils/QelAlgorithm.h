#pragma once
// Algorithms over ranges [first, last) of vector iterators, one function per
// container, element type and comparator:
//   QelAlgorithmSortComp_<Container>_<T>Iterator__<T><Comparator>(first, last)
//   QelAlgorithmUniqueComp_<Container>_<T>Iterator__<T><Comparator>(first, last)
//   QelAlgorithmRemoveIf_<Container>_<T>Iterator__<T>(first, last, predicate, userData)
//   QelAlgorithmFind_<Container>_<T>Iterator__<T>(first, last, value)
// DECLARE macros in a header, DEFINE macros (from QelAlgorithmT.h) in one
// .cpp; Container is the family name (QelVector). The comparator is a
// function (const T*, const T*) -> bool. The elements between the new end
// and last after Unique and RemoveIf are still constructed: callers erase
// them with the vector's EraseRange.
#include "QelContainer.h"

#define QEL_ALGORITHM_SORT_DECLARE(C, T, Comparator)                                               \
    void QelAlgorithmSortComp_##C##_##T##Iterator__##T##Comparator(T* first, T* last);

#define QEL_ALGORITHM_UNIQUE_DECLARE(C, T, Comparator)                                             \
    T* QelAlgorithmUniqueComp_##C##_##T##Iterator__##T##Comparator(T* first, T* last);

#define QEL_ALGORITHM_REMOVE_IF_DECLARE(C, T)                                                      \
    T* QelAlgorithmRemoveIf_##C##_##T##Iterator__##T(                                              \
        T* first, T* last, bool (*predicate)(const T* element, void* userData), void* userData);

#define QEL_ALGORITHM_FIND_DECLARE(C, T)                                                           \
    T* QelAlgorithmFind_##C##_##T##Iterator__##T(T* first, T* last, const T* value);
