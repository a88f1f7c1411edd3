/*
 * Implements the list algorithms once as static functions over a header type, a node type and a
 * set of element operations, and stamps out the named functions for one T that forward to them.
 * Elements enter through CreateNode, which allocates and copies, followed by Hook; they leave
 * through Unhook and FreeNode, while Clear frees the whole ring and then resets the header. Splice
 * and Swap relink nodes without copying elements, so allocator and nodes have to stay matched.
 * Apart from Init and the Construct functions, the operations expect a header whose ring is
 * already closed.
 */
#pragma once
// The list engine. Include only in the .cpp that generates instances with
// QEL_LIST_DEFINE(T).
#include "QelList.h"

// Has no data of its own. L must offer links and allocator, and Node must start with its links and
// have a value. Ops supplies Type, ConstructCopy with a testable result, Destruct, Assign, Equal
// and Less.
template <class L, class Node, class Ops> struct QelListT
{
    typedef typename Ops::Type T;
    typedef L List;

    static QelListLinks_* Links(const Node* n) { return QelListLinksOf_(n); }
    static Node* NodeOf(const QelListLinks_* l) { return QelListNodeOf_<Node>(l); }
    // The result marks a position and is compared or used for its links; there is no element
    // behind it.
    static Node* EndNode(const L* l) { return NodeOf(&l->links); }

    // Links n in directly before pos. With the header as pos this appends, and on an empty ring
    // pos->previous is the header itself, so both header links end up at n.
    static void Hook(QelListLinks_* n, QelListLinks_* pos)
    {
        // The new node's links are filled while pos->previous still names the old predecessor.
        // Hooking B before header H in the ring H, A gives B.next = H, B.previous = A, A.next = B
        // and finally H.previous = B.
        n->next = pos;
        n->previous = pos->previous;
        pos->previous->next = n;
        // Has to come last: the statement before reaches the old predecessor through this link.
        pos->previous = n;
    }
    // Closes the gap around n and leaves n's own links unchanged. Taking out the sole node makes
    // both header links point at the header again. n must be a node in a ring, not the header.
    static void Unhook(QelListLinks_* n)
    {
        n->previous->next = n->next;
        n->next->previous = n->previous;
    }
    // Overwrites the header without looking at its old contents, so nodes it held before would be
    // lost. The allocator pointer is kept for later allocations and frees.
    static void Init(L* l, QelAllocator* allocator)
    {
        l->links.previous = l->links.next = &l->links;
        l->allocator = allocator;
    }

    // Returns a node outside any ring, with its links still unset, or null if allocation or the
    // element copy fails.
    static Node* CreateNode(L* l, const T* value)
    {
        Node* node = static_cast<Node*>(QelAllocatorAllocate(l->allocator, sizeof(Node)));
        if (!node)
            return nullptr;
        // If the copy fails there is no element to destroy, so just the memory goes back, with the
        // same size it was requested with.
        if (!Ops::ConstructCopy(&node->value, value))
        {
            QelAllocatorDeallocate(l->allocator, node, sizeof(Node));
            return nullptr;
        }
        return node;
    }
    // The node must be out of the ring already, or the ring must be about to be dropped as in
    // Clear.
    static void FreeNode(L* l, Node* node)
    {
        // The element lives inside the node's memory, so it is destroyed before that memory is
        // returned. l's allocator must be the one the node came from.
        Ops::Destruct(&node->value);
        QelAllocatorDeallocate(l->allocator, node, sizeof(Node));
    }

    static Node* Insert(L* l, Node* pos, const T* value)
    {
        // Copying before touching the ring leaves the list unchanged on failure; the null result
        // is then the exceptional iterator. It also lets value refer to an element of l, since
        // existing nodes don't move.
        Node* node = CreateNode(l, value);
        if (!node)
            return nullptr;
        Hook(Links(node), Links(pos));
        return node;
    }
    // Copies made before a failure stay linked: with n = 3 and a failing second copy, false is
    // returned and one new element remains. n = 0 succeeds without reading value.
    static bool InsertN(L* l, Node* pos, QelSizeT n, const T* value)
    {
        for (; n != 0; --n)
            if (!Insert(l, pos, value))
                return false;
        return true;
    }
    // The copies are made on a ring of their own and then linked in, so the
    // range may lie in l itself, around pos. The copies made before a
    // failure are linked in as well.
    static bool InsertRange(L* l, Node* pos, const Node* first, const Node* last)
    {
        // A temporary header on the stack. It uses l's allocator because its nodes will later be
        // freed through l.
        L made;
        Init(&made, l->allocator);
        bool complete = true;
        // last must be reachable from first; it is compared but not read as an element, so it may
        // be the end position. Inserting straight into l could make this loop endless: for the
        // whole of l placed before its own end, new nodes would keep appearing ahead of last.
        for (; first != last; first = NodeOf(Links(first)->next))
        {
            if (!Insert(&made, EndNode(&made), &first->value))
            {
                complete = false;
                break;
            }
        }
        // Moves the copies over in order and leaves made as an empty ring, so nothing has to be
        // freed when it goes out of scope. If no copy was made, first equals last and Splice
        // returns at once.
        Splice(l, pos, &made, NodeOf(made.links.next), EndNode(&made));
        return complete;
    }
    // it must be an element and not the end position. Erasing the last element returns the end
    // position.
    static Node* Erase(L* l, Node* it)
    {
        // Read before the node is freed, as its links vanish with it.
        Node* next = NodeOf(Links(it)->next);
        Unhook(Links(it));
        FreeNode(l, it);
        return next;
    }
    // Erase supplies the next position each time. An empty range does nothing, and last must be
    // reachable from first or the loop would run into the header.
    static Node* EraseRange(L* l, Node* first, Node* last)
    {
        while (first != last)
            first = Erase(l, first);
        return last;
    }
    static void Clear(L* l)
    {
        QelListLinks_* p = l->links.next;
        while (p != &l->links)
        {
            // Saved first because FreeNode releases the memory that p points into.
            QelListLinks_* next = p->next;
            FreeNode(l, NodeOf(p));
            p = next;
        }
        // The loop frees nodes without unhooking them, so until this reset the header still names
        // freed memory. Afterwards the list is empty and can be filled again with the same
        // allocator.
        l->links.previous = l->links.next = &l->links;
    }

    static L* ConstructN(L* l, QelSizeT n, const T* value, QelAllocator* allocator)
    {
        // The ring must be closed before InsertN can append to it or Clear can walk it.
        Init(l, allocator);
        if (!InsertN(l, EndNode(l), n, value))
        {
            // Frees the copies made before the failure. The caller gets null, and the header is
            // left as an empty list.
            Clear(l);
            return nullptr;
        }
        return l;
    }
    static L* ConstructRange(L* l, const Node* first, const Node* last, QelAllocator* allocator)
    {
        Init(l, allocator);
        // A failing InsertRange still links in the copies it managed, so Clear can find and free
        // them through l.
        if (!InsertRange(l, EndNode(l), first, last))
        {
            Clear(l);
            return nullptr;
        }
        return l;
    }
    // The copy shares the source's allocator.
    static L* ConstructCopy(L* l, const L* other)
    {
        return ConstructRange(l, NodeOf(other->links.next), EndNode(other), other->allocator);
    }

    // Reuses existing nodes by assigning over their elements, then appends or erases the
    // difference; l keeps its own allocator. From 3 to 5 elements this means three assignments and
    // two new nodes, from 5 to 3 three assignments and two erasures.
    static L* Assign(L* l, const L* other)
    {
        if (l == other)
            return l;
        QelListLinks_* p = l->links.next;
        const QelListLinks_* q = other->links.next;
        // Advances both rings together and stops at the end of the shorter one.
        for (; p != &l->links && q != &other->links; p = p->next, q = q->next)
            Ops::Assign(&NodeOf(p)->value, &NodeOf(q)->value);
        // Elements remain in other, which means p has reached the end of l.
        if (q != &other->links)
        {
            // On failure l keeps the assigned values and the copies appended so far, and null is
            // returned.
            if (!InsertRange(l, EndNode(l), NodeOf(q), EndNode(other)))
                return nullptr;
        }
        else
            EraseRange(l, NodeOf(p), EndNode(l));
        return l;
    }

    // Moves the ring of a onto b's header (a's header is left as it is).
    static void Adopt(L* target, const QelListLinks_& source, const QelListLinks_* sourceHeader)
    {
        // source is a saved copy of header links, so emptiness shows as a link to the original
        // header's address. Copying such links would make target point at the other header.
        if (source.next == sourceHeader)
        {
            target->links.previous = target->links.next = &target->links;
            return;
        }
        target->links = source;
        // The first node's previous and the last node's next still name the old header. Both are
        // turned to target, which also works when they belong to the same node.
        target->links.next->previous = &target->links;
        target->links.previous->next = &target->links;
    }
    // Exchanges whole rings without copying elements. Iterators to elements stay usable but now
    // belong to the other list, while end positions stay with their headers.
    static bool Swap(L* a, L* b)
    {
        if (a == b)
            return true;
        // Both link pairs are saved up front, because the first Adopt overwrites a's links, which
        // the second still needs.
        QelListLinks_ ta = a->links;
        QelListLinks_ tb = b->links;
        Adopt(a, tb, &b->links);
        Adopt(b, ta, &a->links);
        // The allocators travel with the nodes, so each node is later freed by the allocator that
        // made it.
        QelAllocator* t = a->allocator;
        a->allocator = b->allocator;
        b->allocator = t;
        return true;
    }

    static bool Equal(const L* a, const L* b)
    {
        const QelListLinks_* p = a->links.next;
        const QelListLinks_* q = b->links.next;
        for (; p != &a->links && q != &b->links; p = p->next, q = q->next)
            if (!Ops::Equal(&NodeOf(p)->value, &NodeOf(q)->value))
                return false;
        // Equal needs both rings to end together. For 1, 2 against 1, 2, 3 the loop stops with q
        // still on 3 and the result is false; two empty lists are equal.
        return p == &a->links && q == &b->links;
    }
    // Compares in dictionary order, where the first differing pair decides.
    static bool Less(const L* a, const L* b)
    {
        const QelListLinks_* p = a->links.next;
        const QelListLinks_* q = b->links.next;
        for (; p != &a->links && q != &b->links; p = p->next, q = q->next)
        {
            if (Ops::Less(&NodeOf(p)->value, &NodeOf(q)->value))
                return true;
            // Less is asked in both directions; if neither holds, the pair counts as equal and the
            // walk goes on.
            if (Ops::Less(&NodeOf(q)->value, &NodeOf(p)->value))
                return false;
        }
        // One list is now a prefix of the other, and the shorter is the lesser: 1, 2 comes before
        // 1, 2, 3, while equal lists give false.
        return p == &a->links && q != &b->links;
    }

    static bool Resize(L* l, QelSizeT n, const T* fill)
    {
        QelListLinks_* p = l->links.next;
        QelSizeT count = 0;
        // Stops after n elements, so shrinking doesn't walk the surplus here. With 5 elements and
        // n = 3, count is 3 and p is the fourth node.
        for (; p != &l->links && count < n; p = p->next)
            ++count;
        if (count == n)
        {
            // If the length is already n, p is the end position and nothing is erased.
            EraseRange(l, NodeOf(p), EndNode(l));
            return true;
        }
        // Only growing reads fill: 3 elements and n = 5 append two copies. On failure the copies
        // already added remain.
        return InsertN(l, EndNode(l), n - count, fill);
    }

    // Moves the nodes of [first, last) before pos without copying. src_ may be the same list, but
    // pos must not be one of the moved nodes, or the chain would be linked to itself; pos equal to
    // last leaves the order as it was.
    static void Splice(L* l_, Node* pos, L* src_, Node* first, Node* last)
    {
        // The moved nodes will be freed through l_'s allocator, so it has to be the one that
        // allocated them.
        QEL_CONTAINER_ASSERT_("l_->allocator == src_->allocator", l_->allocator == src_->allocator);
        // With an empty range, lastIn would be the node before first, and the relinking would go
        // wrong.
        if (first == last)
            return;
        QelListLinks_* f = Links(first);
        // Fetched before the cut overwrites last's previous link. For B and C out of A, B, C, D, f
        // is B, lastIn is C, and the cut joins A to D.
        QelListLinks_* lastIn = Links(last)->previous;
        QelListLinks_* p = Links(pos);
        // Cut [first, last) out of src.
        f->previous->next = Links(last);
        Links(last)->previous = f->previous;
        // Link it before pos.
        f->previous = p->previous;
        // pos's predecessor is read after the cut, so it is also right when pos equals last and
        // the cut has just changed that link.
        lastIn->next = p;
        p->previous->next = f;
        p->previous = lastIn;
    }
    static void SpliceOne(L* l_, Node* pos, L* src_, Node* it)
    {
        QEL_CONTAINER_ASSERT_("l_->allocator == src_->allocator", l_->allocator == src_->allocator);
        // Hooking a node before itself would link it to itself, and a node already directly before
        // pos needs no move.
        if (it == pos || Links(it)->next == Links(pos))
            return;
        // The old gap is closed first, so Hook sees the final neighbours of pos. it must be an
        // element, not the end position.
        Unhook(Links(it));
        Hook(Links(it), Links(pos));
    }
};

// Use in one .cpp per T: the generated functions are not inline and have external linkage, while
// the operations and the engine typedef stay local to the .cpp through the unnamed namespace.
// Destruct is the same as Clear, so it frees nodes and leaves an empty header. PushFront and
// PushBack insert before Begin and before End and turn a null node into false. PopFront and
// PopBack erase the header's next or previous node without testing for emptiness, so the list must
// have an element.
#define QEL_LIST_DEFINE(T)                                                                         \
    namespace                                                                                      \
    {                                                                                              \
    QEL_ELEMENT_OPS_(QelListOps_##T, T)                                                            \
    typedef QelListT<QelList_##T, QelListNode_##T, QelListOps_##T> QelListEngine_##T;              \
    }                                                                                              \
    QelList_##T* QelList_##T##ConstructN(QelList_##T* l, QelSizeT n, const T* value,               \
                                         QelAllocator* allocator)                                  \
    {                                                                                              \
        return QelListEngine_##T::ConstructN(l, n, value, allocator);                              \
    }                                                                                              \
    QelList_##T* QelList_##T##ConstructRange(QelList_##T* l, QelList_##T##ConstIterator first,     \
                                             QelList_##T##ConstIterator last,                      \
                                             QelAllocator* allocator)                              \
    {                                                                                              \
        return QelListEngine_##T::ConstructRange(l, first, last, allocator);                       \
    }                                                                                              \
    QelList_##T* QelList_##T##ConstructCopy(QelList_##T* l, const QelList_##T* other)              \
    {                                                                                              \
        return QelListEngine_##T::ConstructCopy(l, other);                                         \
    }                                                                                              \
    void QelList_##T##Destruct(QelList_##T* l)                                                     \
    {                                                                                              \
        QelListEngine_##T::Clear(l);                                                               \
    }                                                                                              \
    QelList_##T* QelList_##T##Assign(QelList_##T* l, const QelList_##T* other)                     \
    {                                                                                              \
        return QelListEngine_##T::Assign(l, other);                                                \
    }                                                                                              \
    bool QelList_##T##Swap(QelList_##T* a, QelList_##T* b)                                         \
    {                                                                                              \
        return QelListEngine_##T::Swap(a, b);                                                      \
    }                                                                                              \
    bool QelList_##T##Equal(const QelList_##T* a, const QelList_##T* b)                            \
    {                                                                                              \
        return QelListEngine_##T::Equal(a, b);                                                     \
    }                                                                                              \
    bool QelList_##T##Less(const QelList_##T* a, const QelList_##T* b)                             \
    {                                                                                              \
        return QelListEngine_##T::Less(a, b);                                                      \
    }                                                                                              \
    QelList_##T##Iterator QelList_##T##Insert(QelList_##T* l, QelList_##T##Iterator pos,           \
                                              const T* value)                                      \
    {                                                                                              \
        return QelListEngine_##T::Insert(l, pos, value);                                           \
    }                                                                                              \
    bool QelList_##T##InsertN(QelList_##T* l, QelList_##T##Iterator pos, QelSizeT n,               \
                              const T* value)                                                      \
    {                                                                                              \
        return QelListEngine_##T::InsertN(l, pos, n, value);                                       \
    }                                                                                              \
    bool QelList_##T##InsertRange(QelList_##T* l, QelList_##T##Iterator pos,                       \
                                  QelList_##T##ConstIterator first,                                \
                                  QelList_##T##ConstIterator last)                                 \
    {                                                                                              \
        return QelListEngine_##T::InsertRange(l, pos, first, last);                                \
    }                                                                                              \
    QelList_##T##Iterator QelList_##T##Erase(QelList_##T* l, QelList_##T##Iterator it)             \
    {                                                                                              \
        return QelListEngine_##T::Erase(l, it);                                                    \
    }                                                                                              \
    QelList_##T##Iterator QelList_##T##EraseRange(QelList_##T* l, QelList_##T##Iterator first,     \
                                                  QelList_##T##Iterator last)                      \
    {                                                                                              \
        return QelListEngine_##T::EraseRange(l, first, last);                                      \
    }                                                                                              \
    void QelList_##T##Clear(QelList_##T* l)                                                        \
    {                                                                                              \
        QelListEngine_##T::Clear(l);                                                               \
    }                                                                                              \
    bool QelList_##T##Resize(QelList_##T* l, QelSizeT n, const T* fill)                            \
    {                                                                                              \
        return QelListEngine_##T::Resize(l, n, fill);                                              \
    }                                                                                              \
    bool QelList_##T##PushFront(QelList_##T* l, const T* value)                                    \
    {                                                                                              \
        return QelListEngine_##T::Insert(l, QelList_##T##Begin(l), value) != nullptr;              \
    }                                                                                              \
    bool QelList_##T##PushBack(QelList_##T* l, const T* value)                                     \
    {                                                                                              \
        return QelListEngine_##T::Insert(l, QelList_##T##End(l), value) != nullptr;                \
    }                                                                                              \
    void QelList_##T##PopFront(QelList_##T* l)                                                     \
    {                                                                                              \
        QelListEngine_##T::Erase(l, QelList_##T##Begin(l));                                        \
    }                                                                                              \
    void QelList_##T##PopBack(QelList_##T* l)                                                      \
    {                                                                                              \
        QelListEngine_##T::Erase(l, QelListNodeOf_<QelListNode_##T>(l->links.previous));           \
    }                                                                                              \
    void QelList_##T##Splice(QelList_##T* l, QelList_##T##Iterator pos, QelList_##T* src,          \
                             QelList_##T##Iterator first, QelList_##T##Iterator last)              \
    {                                                                                              \
        QelListEngine_##T::Splice(l, pos, src, first, last);                                       \
    }                                                                                              \
    void QelList_##T##SpliceOne(QelList_##T* l, QelList_##T##Iterator pos, QelList_##T* src,       \
                                QelList_##T##Iterator it)                                          \
    {                                                                                              \
        QelListEngine_##T::SpliceOne(l, pos, src, it);                                             \
    }                                                                                              \
    QelListNode_##T* QelList_##T##CreateNode_(QelList_##T* l, const T* value)                      \
    {                                                                                              \
        return QelListEngine_##T::CreateNode(l, value);                                            \
    }
