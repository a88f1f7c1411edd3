#pragma once
// QelHeap_<T>: a priority queue in array order, in a block laid out as a
// vector's (allocator, begin, end, limit). The least element by TLess is at
// the front. QEL_HEAP_DECLARE(T) in a header, QEL_HEAP_DEFINE(T) (from
// QelHeapT.h) in one .cpp; the element type supplies ConstructCopy,
// Destruct, Less, Swap and Dump. TLess need not be strict, and TSwap may
// exchange data kept inside the elements along with their places.
#include "QelContainer.h"

#define QEL_HEAP_DECLARE(T)                                                                        \
    struct QelHeap_##T                                                                             \
    {                                                                                              \
        QelAllocator* allocator;                                                                   \
        T* begin;                                                                                  \
        T* end;                                                                                    \
        T* limit;                                                                                  \
    };                                                                                             \
    inline QelHeap_##T* QelHeap_##T##ConstructDefault(QelHeap_##T* h, QelAllocator* allocator)     \
    {                                                                                              \
        h->allocator = allocator;                                                                  \
        h->begin = h->end = h->limit = nullptr;                                                    \
        return h;                                                                                  \
    }                                                                                              \
    QelHeap_##T* QelHeap_##T##ConstructN(QelHeap_##T* h, QelSizeT n, QelAllocator* allocator);     \
    void QelHeap_##T##Destruct(QelHeap_##T* h);                                                    \
    inline QelSizeT QelHeap_##T##Size(const QelHeap_##T* h)                                        \
    {                                                                                              \
        return static_cast<QelSizeT>(h->end - h->begin);                                           \
    }                                                                                              \
    inline T* QelHeap_##T##At(QelHeap_##T* h, QelSizeT index)                                      \
    {                                                                                              \
        return index < QelHeap_##T##Size(h) ? h->begin + index : nullptr;                          \
    }                                                                                              \
    void QelHeap_##T##Push(QelHeap_##T* h, const T* value);                                        \
    void QelHeap_##T##Pop(QelHeap_##T* h);                                                         \
    void QelHeap_##T##RemoveAt(QelHeap_##T* h, QelSizeT index);                                    \
    bool QelHeap_##T##Validate(const QelHeap_##T* h, QelSizeT position);                           \
    void QelHeap_##T##Dump(const QelHeap_##T* h);
