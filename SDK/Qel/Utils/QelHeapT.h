/*
 * Keeps a binary heap in a plain array, leaving storage to the vector engine, which works on the
 * same block. Push appends an element and lifts it past the parents it is less than, while removal
 * fills the gap with the last element, carries that to the root and sifts it down. The functions
 * that QEL_HEAP_DEFINE generates only forward here, and no state exists outside the heap struct.
 * Elements are compared and moved within the heap only through Ops::Less and Ops::Swap.
 */
#pragma once
// The heap engine. Include only in the .cpp that generates instances with
// QEL_HEAP_DEFINE(T). Positions in the comments are 1-based.
#include "QelHeap.h"
#include "QelVectorT.h"

// Between calls no element may order after its children: the parent of position i is i / 2, and
// its children are 2i and 2i + 1. Callers pass 0-based indexes to RemoveAt, so index k is position
// k + 1.
template <class H, class Ops> struct QelHeapT
{
    typedef typename Ops::Type T;
    // The vector engine runs directly on H, so H needs the vector's four fields under the same
    // names.
    typedef QelVectorT<H, Ops> Block;

    static T* Element(const H* h, QelSizeT position) { return h->begin + (position - 1); }

    static H* ConstructN(H* h, QelSizeT n, QelAllocator* allocator)
    {
        Block::ConstructDefault(h, allocator);
        Block::Reserve(h, n); // a failed reservation only means later growth
        return h;
    }
    // A failed append leaves the heap as it was; Push reports nothing.
    static void Push(H* h, const T* value)
    {
        if (!Block::PushBack(h, value))
            return;
        QelSizeT i = Block::Size(h);
        // Pushing 1 onto 2, 5, 3 puts it at position 4; it passes 5 at position 2, then 2 at
        // position 1, giving 1, 2, 3, 5.
        while (i > 1)
        {
            QelSizeT p = i / 2;
            // Stopping here is enough, because the order above this parent already held before the
            // append. With a non-strict TLess, an equal element still climbs.
            if (!Ops::Less(Element(h, i), Element(h, p)))
                break;
            Ops::Swap(Element(h, i), Element(h, p));
            i = p;
        }
    }
    static void RemoveAt(H* h, QelSizeT k)
    {
        QelSizeT size = Block::Size(h);
        // An index past the end is ignored, which also makes Pop on an empty heap do nothing.
        if (k >= size)
            return;
        // The last element has no children, so dropping it cannot disturb the order.
        if (k + 1 == size)
        {
            Block::PopBack(h);
            return;
        }
        // The element to remove trades places with the last one, so that popping the back drops
        // the right element and leaves no gap.
        Ops::Swap(h->begin + k, h->end - 1);
        Block::PopBack(h);
        --size;
        // Move the element up to the root unconditionally: its ancestors
        // each move down one level, which keeps them above their new children.
        for (QelSizeT i = k + 1; i > 1; i /= 2)
            Ops::Swap(Element(h, i), Element(h, i / 2));
        // Sift the new root down.
        QelSizeT i = 1;
        // c is the left child on the level below. Removing index 1 from 1, 3, 2, 7, 4 leaves 1, 4,
        // 2, 7; the climb gives 4, 1, 2, 7, and one swap here restores 1, 4, 2, 7.
        for (QelSizeT c = 2; c <= size; c *= 2)
        {
            // The last parent may have only a left child, so the right one is checked against size
            // before it is read. The smaller child must be the one to rise, or it would end up
            // below its larger sibling.
            if (c + 1 <= size && Ops::Less(Element(h, c + 1), Element(h, c)))
                c = c + 1;
            // Without a swap i stays while c goes on down. The element is then already less than
            // the smaller child, and so than what lies below it, and the remaining passes change
            // nothing.
            if (!Ops::Less(Element(h, i), Element(h, c)))
            {
                Ops::Swap(Element(h, i), Element(h, c));
                i = c;
            }
        }
    }
    // Checks the subtree below the 1-based position i by recursion, so 1 covers the whole heap. A
    // position without children passes.
    static bool Validate(const H* h, QelSizeT i)
    {
        QelSizeT size = Block::Size(h);
        for (QelSizeT c = 2 * i; c <= 2 * i + 1 && c <= size; ++c)
        {
            // Equal parent and child pass only when TLess is non-strict, since the parent has to
            // be Less than the child.
            if (!Ops::Less(Element(h, i), Element(h, c)))
                return false;
            if (!Validate(h, c))
                return false;
        }
        return true;
    }
    static void Dump(const H* h)
    {
        // Elements come out in array order, which is not sorted order beyond the first.
        for (const T* p = h->begin; p != h->end; ++p)
            Ops::Dump(p);
    }
};

// Binds the engine's operations to the element's functions by pasting the type name, so T must be
// a single identifier. The engine ignores the result of Swap.
#define QEL_HEAP_OPS_(Name, T)                                                                     \
    struct Name                                                                                    \
    {                                                                                              \
        typedef T Type;                                                                            \
        static constexpr bool Bitwise() { return QEL_ELEMENT_BITWISE_(T); }                        \
        static T* ConstructCopy(T* e, const T* other) { return T##ConstructCopy(e, other); }       \
        static void Destruct(T* e) { T##Destruct(e); }                                             \
        static bool Less(const T* a, const T* b) { return T##Less(a, b); }                         \
        static bool Swap(T* a, T* b) { return T##Swap(a, b); }                                     \
        static void Dump(const T* e) { T##Dump(e); }                                               \
    };

// The operations and the engine type stay local to the .cpp, but the generated functions have
// external linkage, so a second expansion for the same T in another .cpp would clash at link time.
#define QEL_HEAP_DEFINE(T)                                                                         \
    namespace                                                                                      \
    {                                                                                              \
    QEL_HEAP_OPS_(QelHeapOps_##T, T)                                                               \
    typedef QelHeapT<QelHeap_##T, QelHeapOps_##T> QelHeapEngine_##T;                               \
    }                                                                                              \
    QelHeap_##T* QelHeap_##T##ConstructN(QelHeap_##T* h, QelSizeT n, QelAllocator* allocator)      \
    {                                                                                              \
        return QelHeapEngine_##T::ConstructN(h, n, allocator);                                     \
    }                                                                                              \
    void QelHeap_##T##Destruct(QelHeap_##T* h)                                                     \
    {                                                                                              \
        QelHeapEngine_##T::Block::Destruct(h);                                                     \
    }                                                                                              \
    void QelHeap_##T##Push(QelHeap_##T* h, const T* value)                                         \
    {                                                                                              \
        QelHeapEngine_##T::Push(h, value);                                                         \
    }                                                                                              \
    void QelHeap_##T##Pop(QelHeap_##T* h)                                                          \
    {                                                                                              \
        QelHeapEngine_##T::RemoveAt(h, 0);                                                         \
    }                                                                                              \
    void QelHeap_##T##RemoveAt(QelHeap_##T* h, QelSizeT index)                                     \
    {                                                                                              \
        QelHeapEngine_##T::RemoveAt(h, index);                                                     \
    }                                                                                              \
    bool QelHeap_##T##Validate(const QelHeap_##T* h, QelSizeT position)                            \
    {                                                                                              \
        return QelHeapEngine_##T::Validate(h, position);                                           \
    }                                                                                              \
    void QelHeap_##T##Dump(const QelHeap_##T* h)                                                   \
    {                                                                                              \
        QelHeapEngine_##T::Dump(h);                                                                \
    }
