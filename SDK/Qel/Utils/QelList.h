/*
 * Generates, for one element type, the node, header and iterator types of a list with its small
 * operations, and declares the larger ones that QelListT.h defines. Walking and relinking work on
 * bare link pairs, and two cast helpers switch between a link pair and its node. One macro serves
 * the four iterator kinds: its direction argument picks the link that Increment follows and
 * whether ContentOf reads the held node or the one before it. A header must pass through a
 * Construct function before other calls, since the walks rely on a closed ring. Failed copies show
 * as null from Insert, Assign and the copying constructors, and as false from InsertN,
 * InsertRange, Resize and the pushes.
 */
#pragma once
// QelList_<T>: a circular doubly linked list whose header is the sentinel of
// the ring (see QelContainer.h for the pattern). QEL_LIST_DECLARE(T) in a
// header, QEL_LIST_DEFINE(T) (from QelListT.h) in one .cpp.
//
// The header and every node begin with the same two links (previous, next);
// the header's address is the end position. An iterator is a node pointer
// (the end iterator points at the header's links, so only the links of an
// iterator may be read without checking for the end); the exceptional
// iterator is null. A reverse iterator holds the node after its element.
// The ring points back at the header: a list must not be copied byte-wise.
#include "QelContainer.h"

// The ring has one link pair more than the list has elements. For the elements A and B the
// header's next is A, A's next is B and B's next is the header again, while the previous links run
// the same circle backwards. An empty list has both header links pointing at the header itself.
// Neither link is null inside a ring, so insertion and removal need no special case for the first,
// last or sole node. The struct knows nothing of the element type, which lets the same link code
// serve lists of different T.
struct QelListLinks_
{
    // In the first node this is the header's address; in the header it is the last node, so Back
    // and PopBack reach the tail without a walk. Reverse iterators depend on it: RBegin holds the
    // header's address and ContentOf goes through previous to the last node. With the elements A,
    // B and C, RBegin yields C, one Increment moves the stored pointer to C and yields B, and
    // after three the pointer is at A, which equals REnd. On an empty list RBegin and REnd are
    // both the header's address, so a loop ends at once.
    QelListLinks_* previous;
    // In the last node this is the header's address, so walks such as Size stop by comparing with
    // &links and not with null. That address is fixed while the list lives, so an end iterator
    // survives insertions and erasures. Begin and REnd are read from this link of the header and
    // name a particular node, so fetch them anew after the front of the list changes. Incrementing
    // a forward iterator at the end follows the header's next back to the first element, so a loop
    // that misses its end test circles instead of stopping.
    QelListLinks_* next;
};

// Views a node as its link pair. The header's address dressed as a node pointer works equally
// well, because the header starts with its links too; that lets Increment, Decrement and HookNode_
// accept the end position. Node is deduced from the argument, and the const parameter takes
// iterators to const and non-const nodes alike. Nothing is dereferenced here, so the exceptional
// iterator simply gives null links, which must not be followed. The result is usable as long as
// the node or header behind it is alive.
template <class Node> inline QelListLinks_* QelListLinksOf_(const Node* node)
{
    // The cast changes the type and not the address, which is right only while links is the first
    // member of both the node and the header. With another member in front of it, relinking would
    // write into the wrong bytes. The const_cast lets const iterators share the link code with the
    // others. The result doesn't carry the constness on, so a caller that started from const data
    // has to refrain from writing through it.
    return reinterpret_cast<QelListLinks_*>(const_cast<Node*>(node));
}
// The way back from links to a node, needed wherever a link has to be handed out as an iterator.
// Node can't be deduced from a link pointer, so callers name it, and it has to be the node type of
// the list the links belong to; nothing checks the match. For the header's address the result is a
// position and not an element: its value would fall on bytes outside the links that hold no T.
// Front and Back don't test for this, so they need a list that isn't empty.
template <class Node> inline Node* QelListNodeOf_(const QelListLinks_* links)
{
    // A const list yields a non-const node pointer here. BeginConst and EndConst regain the
    // constness through their return type, since ConstIterator points to a const node, and
    // ContentOf regains it through Elem, which is const T for both const iterator kinds. The
    // address again stays the same, so converting there and back gives the pointer it started
    // from, and comparing two iterators amounts to comparing link addresses.
    return reinterpret_cast<Node*>(const_cast<QelListLinks_*>(links));
}

// Forward (Dir +1) or reverse (Dir -1) iterator operations.
#define QEL_LIST_ITERATOR_DECLARE_(I, Node, T, Elem, Dir)                                          \
    inline I* I##Construct(I* it)                                                                  \
    {                                                                                              \
        *it = nullptr;                                                                             \
        return it;                                                                                 \
    }                                                                                              \
    inline I* I##ConstructExceptional(I* it)                                                       \
    {                                                                                              \
        *it = nullptr;                                                                             \
        return it;                                                                                 \
    }                                                                                              \
    QEL_ITERATOR_VALUE_OPS_(I)                                                                     \
    inline bool I##IsExceptional(const I* it)                                                      \
    {                                                                                              \
        return *it == nullptr;                                                                     \
    }                                                                                              \
    inline Elem* I##ContentOf(const I* it)                                                         \
    {                                                                                              \
        return (Dir) > 0 ? &(*it)->value                                                           \
                         : &QelListNodeOf_<Node>(QelListLinksOf_(*it)->previous)->value;           \
    }                                                                                              \
    inline const T* I##ContentOfConst(const I* it)                                                 \
    {                                                                                              \
        return I##ContentOf(it);                                                                   \
    }                                                                                              \
    inline I* I##Increment(I* it)                                                                  \
    {                                                                                              \
        QelListLinks_* l = QelListLinksOf_(*it);                                                   \
        *it = QelListNodeOf_<Node>((Dir) > 0 ? l->next : l->previous);                             \
        return it;                                                                                 \
    }                                                                                              \
    inline I* I##Decrement(I* it)                                                                  \
    {                                                                                              \
        QelListLinks_* l = QelListLinksOf_(*it);                                                   \
        *it = QelListNodeOf_<Node>((Dir) > 0 ? l->previous : l->next);                             \
        return it;                                                                                 \
    }

// T is pasted into type and function names, so it must be a single identifier; give a pointer or
// qualified type a typedef first. T must also be complete here, because the node holds it by
// value. Size counts by walking the ring, so its cost grows with the length, while Empty compares
// one pointer. MaxSize is the largest 64-bit value and doesn't consult the allocator. CreateNode_
// returns a node whose links are not yet set, and HookNode_ sets them. HookNode_ overwrites
// p->previous last, because the statement before it still needs the old predecessor.
#define QEL_LIST_DECLARE(T)                                                                        \
    struct QelListNode_##T                                                                         \
    {                                                                                              \
        QelListLinks_ links;                                                                       \
        T value;                                                                                   \
    };                                                                                             \
    struct QelList_##T                                                                             \
    {                                                                                              \
        QelListLinks_ links; /* previous: last node, next: first node */                           \
        QelAllocator* allocator;                                                                   \
    };                                                                                             \
    typedef QelListNode_##T* QelList_##T##Iterator;                                                \
    typedef const QelListNode_##T* QelList_##T##ConstIterator;                                     \
    typedef QelListNode_##T* QelList_##T##ReverseIterator;                                         \
    typedef const QelListNode_##T* QelList_##T##ConstReverseIterator;                              \
    QEL_LIST_ITERATOR_DECLARE_(QelList_##T##Iterator, QelListNode_##T, T, T, 1)                    \
    QEL_LIST_ITERATOR_DECLARE_(QelList_##T##ConstIterator, QelListNode_##T, T, const T, 1)         \
    QEL_LIST_ITERATOR_DECLARE_(QelList_##T##ReverseIterator, QelListNode_##T, T, T, -1)            \
    QEL_LIST_ITERATOR_DECLARE_(QelList_##T##ConstReverseIterator, QelListNode_##T, T, const T, -1) \
    /* Node addresses order forward iterators; reverse iterators have no Less. */                  \
    inline bool QelList_##T##IteratorLess(const QelList_##T##Iterator* a,                          \
                                          const QelList_##T##Iterator* b)                          \
    {                                                                                              \
        return *a < *b;                                                                            \
    }                                                                                              \
    inline bool QelList_##T##ConstIteratorLess(const QelList_##T##ConstIterator* a,                \
                                               const QelList_##T##ConstIterator* b)                \
    {                                                                                              \
        return *a < *b;                                                                            \
    }                                                                                              \
    inline QelList_##T* QelList_##T##ConstructDefault(QelList_##T* l, QelAllocator* allocator)     \
    {                                                                                              \
        l->links.previous = l->links.next = &l->links;                                             \
        l->allocator = allocator;                                                                  \
        return l;                                                                                  \
    }                                                                                              \
    QelList_##T* QelList_##T##ConstructN(QelList_##T* l, QelSizeT n, const T* value,               \
                                         QelAllocator* allocator);                                 \
    QelList_##T* QelList_##T##ConstructRange(QelList_##T* l, QelList_##T##ConstIterator first,     \
                                             QelList_##T##ConstIterator last,                      \
                                             QelAllocator* allocator);                             \
    QelList_##T* QelList_##T##ConstructCopy(QelList_##T* l, const QelList_##T* other);             \
    void QelList_##T##Destruct(QelList_##T* l);                                                    \
    QelList_##T* QelList_##T##Assign(QelList_##T* l, const QelList_##T* other);                    \
    bool QelList_##T##Swap(QelList_##T* a, QelList_##T* b);                                        \
    bool QelList_##T##Equal(const QelList_##T* a, const QelList_##T* b);                           \
    bool QelList_##T##Less(const QelList_##T* a, const QelList_##T* b);                            \
    inline QelAllocator* QelList_##T##GetAllocator(const QelList_##T* l)                           \
    {                                                                                              \
        return l->allocator;                                                                       \
    }                                                                                              \
    inline QelList_##T##Iterator QelList_##T##Begin(QelList_##T* l)                                \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(l->links.next);                                     \
    }                                                                                              \
    inline QelList_##T##ConstIterator QelList_##T##BeginConst(const QelList_##T* l)                \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(l->links.next);                                     \
    }                                                                                              \
    inline QelList_##T##Iterator QelList_##T##End(QelList_##T* l)                                  \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(&l->links);                                         \
    }                                                                                              \
    inline QelList_##T##ConstIterator QelList_##T##EndConst(const QelList_##T* l)                  \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(&l->links);                                         \
    }                                                                                              \
    inline QelList_##T##ReverseIterator QelList_##T##RBegin(QelList_##T* l)                        \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(&l->links);                                         \
    }                                                                                              \
    inline QelList_##T##ConstReverseIterator QelList_##T##RBeginConst(const QelList_##T* l)        \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(&l->links);                                         \
    }                                                                                              \
    inline QelList_##T##ReverseIterator QelList_##T##REnd(QelList_##T* l)                          \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(l->links.next);                                     \
    }                                                                                              \
    inline QelList_##T##ConstReverseIterator QelList_##T##REndConst(const QelList_##T* l)          \
    {                                                                                              \
        return QelListNodeOf_<QelListNode_##T>(l->links.next);                                     \
    }                                                                                              \
    inline QelSizeT QelList_##T##Size(const QelList_##T* l)                                        \
    {                                                                                              \
        QelSizeT n = 0;                                                                            \
        for (const QelListLinks_* p = l->links.next; p != &l->links; p = p->next)                  \
            ++n;                                                                                   \
        return n;                                                                                  \
    }                                                                                              \
    inline QelSizeT QelList_##T##MaxSize(const QelList_##T*)                                       \
    {                                                                                              \
        return 18446744073709551615u;                                                              \
    }                                                                                              \
    inline bool QelList_##T##Empty(const QelList_##T* l)                                           \
    {                                                                                              \
        return l->links.next == &l->links;                                                         \
    }                                                                                              \
    inline T* QelList_##T##Front(QelList_##T* l)                                                   \
    {                                                                                              \
        return &QelListNodeOf_<QelListNode_##T>(l->links.next)->value;                             \
    }                                                                                              \
    inline const T* QelList_##T##FrontConst(const QelList_##T* l)                                  \
    {                                                                                              \
        return &QelListNodeOf_<QelListNode_##T>(l->links.next)->value;                             \
    }                                                                                              \
    inline T* QelList_##T##Back(QelList_##T* l)                                                    \
    {                                                                                              \
        return &QelListNodeOf_<QelListNode_##T>(l->links.previous)->value;                         \
    }                                                                                              \
    inline const T* QelList_##T##BackConst(const QelList_##T* l)                                   \
    {                                                                                              \
        return &QelListNodeOf_<QelListNode_##T>(l->links.previous)->value;                         \
    }                                                                                              \
    QelList_##T##Iterator QelList_##T##Insert(QelList_##T* l, QelList_##T##Iterator pos,           \
                                              const T* value);                                     \
    bool QelList_##T##InsertN(QelList_##T* l, QelList_##T##Iterator pos, QelSizeT n,               \
                              const T* value);                                                     \
    bool QelList_##T##InsertRange(QelList_##T* l, QelList_##T##Iterator pos,                       \
                                  QelList_##T##ConstIterator first,                                \
                                  QelList_##T##ConstIterator last);                                \
    QelList_##T##Iterator QelList_##T##Erase(QelList_##T* l, QelList_##T##Iterator it);            \
    QelList_##T##Iterator QelList_##T##EraseRange(QelList_##T* l, QelList_##T##Iterator first,     \
                                                  QelList_##T##Iterator last);                     \
    void QelList_##T##Clear(QelList_##T* l);                                                       \
    bool QelList_##T##Resize(QelList_##T* l, QelSizeT n, const T* fill);                           \
    bool QelList_##T##PushFront(QelList_##T* l, const T* value);                                   \
    bool QelList_##T##PushBack(QelList_##T* l, const T* value);                                    \
    void QelList_##T##PopFront(QelList_##T* l);                                                    \
    void QelList_##T##PopBack(QelList_##T* l);                                                     \
    void QelList_##T##Splice(QelList_##T* l, QelList_##T##Iterator pos, QelList_##T* src,          \
                             QelList_##T##Iterator first, QelList_##T##Iterator last);             \
    void QelList_##T##SpliceOne(QelList_##T* l, QelList_##T##Iterator pos, QelList_##T* src,       \
                                QelList_##T##Iterator it);                                         \
    inline QelSizeT QelList_##T##GetNodeSize()                                                     \
    {                                                                                              \
        return sizeof(QelListNode_##T);                                                            \
    }                                                                                              \
    QelListNode_##T* QelList_##T##CreateNode_(QelList_##T* l, const T* value);                     \
    inline void QelList_##T##HookNode_(QelListNode_##T* node, QelList_##T##Iterator pos)           \
    {                                                                                              \
        QelListLinks_* n = QelListLinksOf_(node);                                                  \
        QelListLinks_* p = QelListLinksOf_(pos);                                                   \
        n->next = p;                                                                               \
        n->previous = p->previous;                                                                 \
        p->previous->next = n;                                                                     \
        p->previous = n;                                                                           \
    }                                                                                              \
    inline void QelList_##T##UnhookNode_(QelListNode_##T* node)                                    \
    {                                                                                              \
        QelListLinks_* n = QelListLinksOf_(node);                                                  \
        n->previous->next = n->next;                                                               \
        n->next->previous = n->previous;                                                           \
    }
