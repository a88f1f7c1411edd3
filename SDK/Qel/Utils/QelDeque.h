/*
 * Provides containers whose elements can be added and removed at both ends, with one struct and
 * one set of functions stamped out per element type. The lookups (front, back, index, size) are
 * inline and work on the ring pointers alone, while whatever allocates, copies or destroys
 * elements is declared here and generated in a .cpp. Construct must run before the other calls,
 * and Destruct gives the block back to the allocator stored at construction. The addresses that
 * the lookups return point into the ring, so a push that grows the block leaves them dangling.
 */
#pragma once
// QelDeque_<T>: a double-ended queue in a ring block that grows by doubling
// (see QelContainer.h for the pattern). QEL_DEQUE_DECLARE(T) in a header,
// QEL_DEQUE_DEFINE(T) (from QelDequeT.h) in one .cpp.
//
// The ring holds the elements from head, wrapping at storageEnd, up to tail;
// one slot always stays free, so head == tail means empty and a block of C
// slots holds C - 1 elements.
#include "QelContainer.h"

// T is pasted into the names, so it must be a single identifier; a pointer type needs a typedef
// first. Front, Back and At return slot addresses with no check: the deque must not be empty, and
// index must be below Size. Take 8 slots with head at slot 6 and tail at slot 3. Size gives 8 - (6
// - 3) = 5. At with index 3 finds toEnd = 2, so it lands on slot 3 - 2 = 1. Back gives slot 2; had
// tail been at slot 0, it would step from storageEnd to slot 7.
#define QEL_DEQUE_DECLARE(T)                                                                       \
    struct QelDeque_##T                                                                            \
    {                                                                                              \
        T* storageBegin;                                                                           \
        T* storageEnd;                                                                             \
        T* head;                                                                                   \
        T* tail;                                                                                   \
        QelAllocator* allocator;                                                                   \
    };                                                                                             \
    inline QelDeque_##T* QelDeque_##T##Construct(QelDeque_##T* d, QelAllocator* allocator)         \
    {                                                                                              \
        d->storageBegin = d->storageEnd = d->head = d->tail = nullptr;                             \
        d->allocator = allocator;                                                                  \
        return d;                                                                                  \
    }                                                                                              \
    void QelDeque_##T##Destruct(QelDeque_##T* d);                                                  \
    inline T* QelDeque_##T##Front(QelDeque_##T* d)                                                 \
    {                                                                                              \
        return d->head;                                                                            \
    }                                                                                              \
    inline const T* QelDeque_##T##FrontConst(const QelDeque_##T* d)                                \
    {                                                                                              \
        return d->head;                                                                            \
    }                                                                                              \
    inline T* QelDeque_##T##Back(QelDeque_##T* d)                                                  \
    {                                                                                              \
        return (d->tail == d->storageBegin ? d->storageEnd : d->tail) - 1;                         \
    }                                                                                              \
    inline const T* QelDeque_##T##BackConst(const QelDeque_##T* d)                                 \
    {                                                                                              \
        return (d->tail == d->storageBegin ? d->storageEnd : d->tail) - 1;                         \
    }                                                                                              \
    inline QelSizeT QelDeque_##T##Capacity(const QelDeque_##T* d)                                  \
    {                                                                                              \
        return static_cast<QelSizeT>(d->storageEnd - d->storageBegin);                             \
    }                                                                                              \
    inline T* QelDeque_##T##At(QelDeque_##T* d, QelSizeT index)                                    \
    {                                                                                              \
        QelSizeT toEnd = static_cast<QelSizeT>(d->storageEnd - d->head);                           \
        return index < toEnd ? d->head + index : d->storageBegin + (index - toEnd);                \
    }                                                                                              \
    inline const T* QelDeque_##T##AtConst(const QelDeque_##T* d, QelSizeT index)                   \
    {                                                                                              \
        QelSizeT toEnd = static_cast<QelSizeT>(d->storageEnd - d->head);                           \
        return index < toEnd ? d->head + index : d->storageBegin + (index - toEnd);                \
    }                                                                                              \
    inline QelSizeT QelDeque_##T##Size(const QelDeque_##T* d)                                      \
    {                                                                                              \
        return d->tail >= d->head                                                                  \
                   ? static_cast<QelSizeT>(d->tail - d->head)                                      \
                   : QelDeque_##T##Capacity(d) - static_cast<QelSizeT>(d->head - d->tail);         \
    }                                                                                              \
    inline bool QelDeque_##T##Empty(const QelDeque_##T* d)                                         \
    {                                                                                              \
        return d->head == d->tail;                                                                 \
    }                                                                                              \
    bool QelDeque_##T##PushFront(QelDeque_##T* d, const T* value);                                 \
    bool QelDeque_##T##PushBack(QelDeque_##T* d, const T* value);                                  \
    void QelDeque_##T##PopFront(QelDeque_##T* d);                                                  \
    void QelDeque_##T##PopBack(QelDeque_##T* d);                                                   \
    bool QelDeque_##T##Reserve(QelDeque_##T* d, QelSizeT n);                                       \
    void QelDeque_##T##Clear(QelDeque_##T* d);                                                     \
    bool QelDeque_##T##GrowIfFull_(QelDeque_##T* d);                                               \
    bool QelDeque_##T##Realloc_(QelDeque_##T* d, QelSizeT n);

// The push functions take the address of an element, so a caller keeps the pointer in a variable
// and passes the address of that variable; Front, Back and At likewise return the address of a
// slot, to be dereferenced for the stored pointer. A plain copy of the struct names the same block
// as the original, so Destruct may run on just one of the two. Capacity and Reserve count slots,
// including the free one: room for 100 elements takes a Reserve of 101.
QEL_DEQUE_DECLARE(QelVoidPtr)
