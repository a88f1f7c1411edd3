/*
 * Implements the ring operations once as a template of static functions, which the macros at the
 * end bind to an element type and expose under the names declared in QelDeque.h. A push first
 * makes sure its value survives a move of the block, then grows the ring if it is full, then
 * copies the value into the slot at the chosen end. Growth goes through Realloc, which builds the
 * new block completely before it gives up the old one, so a failed allocation or copy leaves the
 * elements as they were. Elements are created and destroyed solely through Ops.
 */
#pragma once
// The deque engine. Include only in the .cpp that generates instances with
// QEL_DEQUE_DEFINE(T).
#include <cstdint>

#include "QelDeque.h"

// D is the plain deque struct, which holds all the state. Ops supplies the element type and its
// copy and destroy functions; its ConstructCopy reports failure by returning null.
template <class D, class Ops> struct QelDequeT
{
    typedef typename Ops::Type T;

    static QelSizeT Capacity(const D* d)
    {
        return static_cast<QelSizeT>(d->storageEnd - d->storageBegin);
    }
    // storageEnd is not a slot, so a step that reaches it wraps to storageBegin. Head and tail
    // therefore stay below storageEnd once a block exists.
    static T* Forward(const D* d, T* p) { return ++p == d->storageEnd ? d->storageBegin : p; }
    static T* Backward(const D* d, T* p) { return (p == d->storageBegin ? d->storageEnd : p) - 1; }
    // Full means that one more step of tail would reach head, which would then read as empty. With
    // 8 slots, head at slot 0 and tail at slot 7, the second test catches the wrap, and 7 elements
    // are stored.
    static bool Full(const D* d)
    {
        return d->tail + 1 == d->head ||
               (d->tail + 1 == d->storageEnd && d->head == d->storageBegin);
    }
    // Leaves head and tail unchanged, so the caller must reset them or drop the block before the
    // ring is used again.
    static void DestroyAll(D* d)
    {
        for (T* p = d->head; p != d->tail; p = Forward(d, p))
            Ops::Destruct(p);
    }

    // Moves the elements into a new block of n slots, unwrapped so that the front lands in slot 0.
    // Addresses of elements taken earlier become invalid on success.
    static bool Realloc(D* d, QelSizeT n)
    {
        // The block must keep one free slot beside the elements.
        QelSizeT size = d->tail >= d->head ? static_cast<QelSizeT>(d->tail - d->head)
                                           : Capacity(d) - static_cast<QelSizeT>(d->head - d->tail);
        // With 5 elements, n = 5 is refused and n = 6 is the smallest that passes. The division
        // keeps n * sizeof(T) from overflowing.
        if (n <= size || n > SIZE_MAX / sizeof(T))
            return false;
        T* block = static_cast<T*>(QelAllocatorAllocate(d->allocator, n * sizeof(T)));
        if (!block)
            return false;
        T* out = block;
        if (d->storageBegin)
        {
            for (T* p = d->head; p != d->tail; p = Forward(d, p), ++out)
            {
                if (!Ops::ConstructCopy(out, p))
                {
                    // A failed copy leaves out on a slot that was not constructed, so the
                    // unwinding steps back before each destroy. The old ring has not been touched
                    // yet.
                    while (out != block)
                        Ops::Destruct(--out);
                    QelAllocatorDeallocate(d->allocator, block, n * sizeof(T));
                    return false;
                }
            }
            // The old elements may go now that each has a copy. This must come before the pointers
            // below change, because both the walk and the size passed to the allocator are worked
            // out from the old ones.
            DestroyAll(d);
            QelAllocatorDeallocate(d->allocator, d->storageBegin, Capacity(d) * sizeof(T));
        }
        d->storageBegin = d->head = block;
        // out stands just past the last copy, and n > size keeps it inside the new block.
        d->tail = out;
        d->storageEnd = block + n;
        return true;
    }
    // The null test has to come first, since a deque without a block has no slots to compare. The
    // first block has 32 slots and takes 31 elements; the next push doubles it to 64. Doubling
    // keeps the average cost of a push constant.
    static bool GrowIfFull(D* d)
    {
        if (!d->storageBegin)
            return Realloc(d, 32);
        if (Full(d))
            return Realloc(d, 2 * Capacity(d));
        return true;
    }
    // Does not shrink: an n at or below the present capacity succeeds without any change.
    static bool Reserve(D* d, QelSizeT n)
    {
        if (Capacity(d) < n)
            return Realloc(d, n);
        return true;
    }
    // A value inside the ring is copied first when growing would move it.
    template <class Push> static bool WithStableValue(D* d, const T* value, Push push)
    {
        // The addresses are compared as integers because ordering pointers into unrelated objects
        // is not defined by the language. A ring that is not full does not move, so its own
        // elements can be copied from directly.
        bool moves =
            d->storageBegin && Full(d) &&
            reinterpret_cast<uintptr_t>(value) >= reinterpret_cast<uintptr_t>(d->storageBegin) &&
            reinterpret_cast<uintptr_t>(value) < reinterpret_cast<uintptr_t>(d->storageEnd);
        if (!moves)
            return push(value);
        // Raw aligned bytes hold the copy, so T needs no default constructor; the copy is
        // destroyed by hand once the push is over, whether that succeeded or not.
        alignas(T) unsigned char raw[sizeof(T)];
        T* copy = reinterpret_cast<T*>(raw);
        if (!Ops::ConstructCopy(copy, value))
            return false;
        bool pushed = push(copy);
        Ops::Destruct(copy);
        return pushed;
    }
    static bool PushBack(D* d, const T* value)
    {
        return WithStableValue(d, value,
                               [d](const T* v)
                               {
                                   if (!GrowIfFull(d))
                                       return false;
                                   if (!Ops::ConstructCopy(d->tail, v))
                                       return false;
                                   // Tail advances after the copy has succeeded, so a failed copy
                                   // does not change the size. A block that was grown for it
                                   // stays.
                                   d->tail = Forward(d, d->tail);
                                   return true;
                               });
    }
    static bool PushFront(D* d, const T* value)
    {
        return WithStableValue(d, value,
                               [d](const T* v)
                               {
                                   if (!GrowIfFull(d))
                                       return false;
                                   // Head names an occupied slot, so it must step back before the
                                   // copy; from slot 0 of 32 it goes to slot 31. If the copy
                                   // fails, the step is undone so that head does not name an
                                   // unconstructed slot.
                                   d->head = Backward(d, d->head);
                                   if (!Ops::ConstructCopy(d->head, v))
                                   {
                                       d->head = Forward(d, d->head);
                                       return false;
                                   }
                                   return true;
                               });
    }
    // The deque must not be empty, which neither pop checks.
    static void PopFront(D* d)
    {
        Ops::Destruct(d->head);
        d->head = Forward(d, d->head);
    }
    static void PopBack(D* d)
    {
        // Tail names the free slot after the last element, so it steps back before the destroy,
        // the reverse of PopFront.
        d->tail = Backward(d, d->tail);
        Ops::Destruct(d->tail);
    }
    static void Clear(D* d)
    {
        DestroyAll(d);
        // Keeps the block for reuse. Head joins tail wherever that is, so the next elements may
        // start in the middle of the block.
        d->head = d->tail;
    }
    static void Destruct(D* d)
    {
        if (d->storageBegin)
        {
            DestroyAll(d);
            QelAllocatorDeallocate(d->allocator, d->storageBegin, Capacity(d) * sizeof(T));
        }
        // Null pointers make the deque an empty one again: a second Destruct does nothing, and a
        // push allocates afresh from the allocator, which is kept.
        d->storageBegin = d->storageEnd = d->head = d->tail = nullptr;
    }
};

// Forwards to the functions named T##ConstructCopy and T##Destruct, so both must be declared for
// an element type before it is used here.
#define QEL_DEQUE_OPS_(Name, T)                                                                    \
    struct Name                                                                                    \
    {                                                                                              \
        typedef T Type;                                                                            \
        static constexpr bool Bitwise() { return QEL_ELEMENT_BITWISE_(T); }                        \
        static T* ConstructCopy(T* e, const T* other) { return T##ConstructCopy(e, other); }       \
        static void Destruct(T* e) { T##Destruct(e); }                                             \
    };

// The Ops struct and the engine name are local to the .cpp, but the functions have external
// linkage, so defining the same T in two .cpp files of one program would clash at link time.
#define QEL_DEQUE_DEFINE(T)                                                                        \
    namespace                                                                                      \
    {                                                                                              \
    QEL_DEQUE_OPS_(QelDequeOps_##T, T)                                                             \
    typedef QelDequeT<QelDeque_##T, QelDequeOps_##T> QelDequeEngine_##T;                           \
    }                                                                                              \
    void QelDeque_##T##Destruct(QelDeque_##T* d)                                                   \
    {                                                                                              \
        QelDequeEngine_##T::Destruct(d);                                                           \
    }                                                                                              \
    bool QelDeque_##T##PushFront(QelDeque_##T* d, const T* value)                                  \
    {                                                                                              \
        return QelDequeEngine_##T::PushFront(d, value);                                            \
    }                                                                                              \
    bool QelDeque_##T##PushBack(QelDeque_##T* d, const T* value)                                   \
    {                                                                                              \
        return QelDequeEngine_##T::PushBack(d, value);                                             \
    }                                                                                              \
    void QelDeque_##T##PopFront(QelDeque_##T* d)                                                   \
    {                                                                                              \
        QelDequeEngine_##T::PopFront(d);                                                           \
    }                                                                                              \
    void QelDeque_##T##PopBack(QelDeque_##T* d)                                                    \
    {                                                                                              \
        QelDequeEngine_##T::PopBack(d);                                                            \
    }                                                                                              \
    bool QelDeque_##T##Reserve(QelDeque_##T* d, QelSizeT n)                                        \
    {                                                                                              \
        return QelDequeEngine_##T::Reserve(d, n);                                                  \
    }                                                                                              \
    void QelDeque_##T##Clear(QelDeque_##T* d)                                                      \
    {                                                                                              \
        QelDequeEngine_##T::Clear(d);                                                              \
    }                                                                                              \
    bool QelDeque_##T##GrowIfFull_(QelDeque_##T* d)                                                \
    {                                                                                              \
        return QelDequeEngine_##T::GrowIfFull(d);                                                  \
    }                                                                                              \
    bool QelDeque_##T##Realloc_(QelDeque_##T* d, QelSizeT n)                                       \
    {                                                                                              \
        return QelDequeEngine_##T::Realloc(d, n);                                                  \
    }
