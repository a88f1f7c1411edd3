/*
 * Implements the AVL tree once as a template of static functions, and wraps it in macros that give
 * each map its plain named functions. Lookups descend from the root by key; insertion and erasure
 * change the links first and then let Balance repair heights and shape on the way up. Nodes are
 * relinked rather than having their pairs moved, so an iterator stays valid until its own entry is
 * erased or its map is cleared, assigned to, or swapped with one of another allocator. Memory
 * failures come back as null or false, with partial copies freed before the return.
 */
#pragma once
// The ordered-map engine. Include only in the .cpp that generates instances
// with QEL_MAP_DEFINE(K, V).
#include <utility>

#include "QelMap.h"

// Holds no state: whatever lasts lives in M and Node. KeyOps supplies the key type and its order,
// PairOps the copying and destroying of a pair. For each linked node n, *n->link == n holds, and
// parent is null at the root. Since the root's link leads into the map record, rotations and
// Balance can replace the root without being given the map.
template <class M, class Node, class KeyOps, class PairOps> struct QelMapT
{
    typedef typename KeyOps::Type K;
    typedef typename PairOps::Type P;

    // Counts a missing child as height 0, which lets Balance compare both sides without null
    // checks.
    static QelSizeT H(const Node* n) { return n ? n->height : 0; }
    // The one place where keys are compared. Two keys count as equal when neither is less than the
    // other, so Less must be a consistent strict order.
    static bool KeyLess(const K* a, const K* b) { return KeyOps::Less(a, b); }
    static const K* Key(const Node* n) { return &n->pair.first; }

    // ---- node operations ----------------------------------------------------

    static Node* Minimum(Node* n)
    {
        // A null n falls through and is returned, which is how Begin on an empty map yields the
        // end iterator.
        while (n && n->left)
            n = n->left;
        return n;
    }
    static Node* Maximum(Node* n)
    {
        // Mirror of Minimum. Erase uses it on a left subtree to find the entry just before the one
        // being removed.
        while (n && n->right)
            n = n->right;
        return n;
    }
    // In-order successor of n, which must not be null. With 20 at the root and 10 and 30 below it,
    // Next(10) is 20, Next(20) is 30 and Next(30) is null, the end.
    static Node* Next(Node* n)
    {
        // Everything in the right subtree lies between n and its ancestors on the larger side, so
        // the smallest key there comes next.
        if (n->right)
            return Minimum(n->right);
        // Climbing out of a right child leads to a smaller key, so the climb goes on until n is a
        // left child, whose parent is the successor. At the root it stops with a null parent,
        // which marks the end.
        while (n->parent && n == n->parent->right)
            n = n->parent;
        return n->parent;
    }
    // In-order predecessor, the mirror of Next, with the same need for a non-null n. It returns
    // null for the smallest entry. The reverse iterators are built on it.
    static Node* Previous(Node* n)
    {
        if (n->left)
            return Maximum(n->left);
        // Here left children are climbed out of, since their parents have larger keys; the first
        // parent reached from the right side is the predecessor.
        while (n->parent && n == n->parent->left)
            n = n->parent;
        return n->parent;
    }

    // Ends the pair's life before its memory goes back. It neither unlinks the node nor lowers the
    // size, so callers must have detached it or be dropping the whole tree. The size passed has to
    // match the one used when the node was allocated.
    static void FreeNode(M* m, Node* n)
    {
        PairOps::Destruct(&n->pair);
        QelAllocatorDeallocate(m->allocator, n, sizeof(Node));
    }
    // Children before parents.
    static void Delete(M* m, Node* n)
    {
        // Ends the recursion and also makes clearing an empty map a no-op.
        if (!n)
            return;
        // Both children must go first, because their pointers are read from n and n is gone after
        // FreeNode. The recursion is as deep as the tree is high, which the AVL bound keeps
        // logarithmic. The pointer that led to n is left as it was; Clear resets the root itself.
        Delete(m, n->left);
        Delete(m, n->right);
        FreeNode(m, n);
    }

    // Lifts p's right child r into p's place and makes p its left child. For example, 10 with
    // right child 20, whose left child is 15, becomes 20 with left child 10, whose right child is
    // 15, so the key order is kept. p must have a right child. Heights are not touched here;
    // Balance corrects them.
    static void RotateLeft(Node* p)
    {
        Node* r = p->right;
        // r takes over p's parent and link while p still has them; further down both are
        // overwritten to point at r.
        r->parent = p->parent;
        r->link = p->link;
        *p->link = r;
        // The middle subtree has to move to p before r->left is overwritten, or it would be lost.
        p->right = r->left;
        if (p->right)
        {
            // The moved subtree hangs from another slot now, so both its parent and its link must
            // follow.
            p->right->parent = p;
            p->right->link = &p->right;
        }
        r->left = p;
        p->parent = r;
        // p now hangs from r's left slot, so a later replacement of p has to write there.
        p->link = &r->left;
    }
    // Mirror of RotateLeft: the left child l rises and p becomes its right child, while l's former
    // right subtree moves to p's left. p must have a left child, and heights are again left to the
    // caller.
    static void RotateRight(Node* p)
    {
        Node* l = p->left;
        l->parent = p->parent;
        l->link = p->link;
        *p->link = l;
        // The subtree with keys between l and p changes sides here, before l->right is given to p.
        p->left = l->right;
        if (p->left)
        {
            p->left->parent = p;
            p->left->link = &p->left;
        }
        l->right = p;
        p->parent = l;
        p->link = &l->right;
    }

    // Restores the AVL bound from p up to the root. Insertion stops after the
    // first rotation (the subtree regains its old height); erasure goes on
    // while the subtree got lower.
    static void Balance(Node* p, bool erasing)
    {
        // The loop ends past the root, or earlier where a rotation has given the subtree back its
        // former height.
        while (p)
        {
            // The children's heights are already right, while p->height still has its value from
            // before the change; the insertion and double-rotation branches count on that old
            // value. Comparing against + 1 rather than subtracting avoids a negative difference.
            const QelSizeT hl = H(p->left), hr = H(p->right);
            if (hl > hr + 1)
            {
                Node* l = p->left;
                // The inner grandchild is the higher one, so a single rotation would only move the
                // excess to the other side. Rotating l first turns this into the outer case.
                if (l->right && H(l->right) > H(l->left))
                {
                    // Kept because the rotations change l->right, and this node ends up on top.
                    Node* top = l->right;
                    RotateLeft(l);
                    RotateRight(p);
                    // Inserting 30, 10, 20 arrives here with p = 30, l = 10 and top = 20, of
                    // stored heights 2, 2 and 1. After both rotations 20 stands above 10 and 30: l
                    // drops to 1, top rises to 2 and p drops to 1.
                    l->height -= 1;
                    top->height += 1;
                    if (!erasing)
                    {
                        // Before the insertion p was one higher than it is now as a child. The
                        // subtree is as high as it was then, so no ancestor needs a change.
                        p->height -= 1;
                        return;
                    }
                    // When erasing, p's old height still counts the side that shrank. With a
                    // former height of 3 and the right leaf gone, p ends as a leaf of height 1,
                    // two lower.
                    p->height -= 2;
                    // The subtree became one lower, so the ancestors have to be checked too,
                    // starting above its new top.
                    p = top->parent;
                }
                else
                {
                    // Read before the rotation, which gives l's right subtree to p and so changes
                    // l->right.
                    const QelSizeT hlr = H(l->right);
                    const QelSizeT hll = H(l->left);
                    RotateRight(p);
                    if (!erasing)
                    {
                        // Inserting 30, 20, 10 rotates at p = 30: 20 keeps height 2 and 30 goes
                        // from 2 to 1. The subtree is as high as before the insertion, so the work
                        // is done.
                        p->height -= 1;
                        return;
                    }
                    // p now has l's former right subtree and its own right one, which is not the
                    // higher of the two, so hlr alone sets its height. If l had two leaves, hlr is
                    // 1, p gets 2 and l gets 3, the height p had before the erasure, and the climb
                    // can stop. If l had just a left leaf, hlr is 0, l gets 2 and the loss has to
                    // be carried upward.
                    p->height = hlr + 1;
                    l->height = hlr + 2;
                    if (hlr >= hll)
                        return;
                    p = l->parent;
                }
            }
            else if (hr > hl + 1)
            {
                // Right-heavy mirror of the branch above, with left and right exchanged and the
                // same height corrections.
                Node* r = p->right;
                if (r->left && H(r->left) > H(r->right))
                {
                    // Inserting 10, 30, 20 leads here: 20 is saved as top, rises over 30 and then
                    // over 10, and ends at height 2 above two leaves.
                    Node* top = r->left;
                    RotateRight(r);
                    RotateLeft(p);
                    r->height -= 1;
                    top->height += 1;
                    if (!erasing)
                    {
                        p->height -= 1;
                        return;
                    }
                    // As on the left side, p's stored height still includes the level lost by the
                    // erasure, so it falls by two, and the climb resumes above top.
                    p->height -= 2;
                    p = top->parent;
                }
                else
                {
                    // These too must be read before the rotation moves r's left subtree to p.
                    const QelSizeT hrl = H(r->left);
                    const QelSizeT hrr = H(r->right);
                    RotateLeft(p);
                    if (!erasing)
                    {
                        // Inserting 10, 20, 30 ends here, with 20 on top at height 2 and p = 10
                        // back at height 1.
                        p->height -= 1;
                        return;
                    }
                    // The subtree r gives up is at least as high as p's left one, so it sets p's
                    // height, and r stands one above p. With equal subtrees under r the total
                    // height is unchanged and the climb ends; otherwise the subtree is one lower
                    // and the parent comes next.
                    p->height = hrl + 1;
                    r->height = hrl + 2;
                    if (hrl >= hrr)
                        return;
                    p = r->parent;
                }
            }
            else
            {
                // Within the bound only the height needs refreshing. The climb continues even if
                // the height did not change, up to the root unless a rotation ends it.
                p->height = (hl > hr ? hl : hr) + 1;
                p = p->parent;
            }
        }
    }

    // Pre-order copy; on failure everything copied in this call is freed.
    static Node* Copy(M* target, const Node* n, Node* parent, Node** link)
    {
        // Callers test for a non-null source first, so that a null result can be read as a
        // failure.
        if (!n)
            return nullptr;
        Node* c = static_cast<Node*>(QelAllocatorAllocate(target->allocator, sizeof(Node)));
        if (!c)
            return nullptr;
        if (!PairOps::ConstructCopy(&c->pair, &n->pair))
        {
            // The pair was not constructed, so the memory is returned without destroying it,
            // unlike in FreeNode.
            QelAllocatorDeallocate(target->allocator, c, sizeof(Node));
            return nullptr;
        }
        // The copy has the same shape as the source, so heights are taken over and neither key
        // comparisons nor balancing are needed.
        c->height = n->height;
        c->parent = parent;
        // The address is stored but not written through here; the caller puts the returned node
        // into that slot. This is what lets Assign pass null and set the root's link later.
        c->link = link;
        // Clearing both children first keeps the cleanup below valid when the source has no left
        // child.
        c->left = c->right = nullptr;
        if (n->left && !(c->left = Copy(target, n->left, c, &c->left)))
        {
            // The failed call has already freed its own part of the left subtree, so just c
            // remains.
            FreeNode(target, c);
            return nullptr;
        }
        if (n->right && !(c->right = Copy(target, n->right, c, &c->right)))
        {
            // The left subtree was copied completely by now and must be freed along with c.
            Delete(target, c->left);
            FreeNode(target, c);
            return nullptr;
        }
        return c;
    }

    // Tests both directions at each node; a key that is less in neither is the match. With unique
    // keys there is at most one, and null means absent, which is also the end iterator.
    static Node* Find(const M* m, const K* key)
    {
        Node* n = m->root;
        while (n)
        {
            if (KeyLess(key, Key(n)))
                n = n->left;
            else if (KeyLess(Key(n), key))
                n = n->right;
            else
                return n;
        }
        return nullptr;
    }
    // First entry whose key is not less than the given one, or null. With keys 10, 20 and 30, a
    // bound for 20 gives 20 and one for 25 gives 30.
    static Node* LowerBound(const M* m, const K* key)
    {
        Node* best = nullptr;
        for (Node* n = m->root; n;)
        {
            if (KeyLess(Key(n), key))
                n = n->right;
            else
            {
                // This node qualifies, but a smaller one may do so too, so it is remembered while
                // the search goes left.
                best = n;
                n = n->left;
            }
        }
        return best;
    }
    // First entry whose key is greater than the given one, or null. With keys 10, 20 and 30, a
    // bound for 20 gives 30 and one for 30 gives null.
    static Node* UpperBound(const M* m, const K* key)
    {
        Node* best = nullptr;
        for (Node* n = m->root; n;)
        {
            // An equal key also sends the search right, which is the one difference from
            // LowerBound.
            if (!KeyLess(key, Key(n)))
                n = n->right;
            else
            {
                best = n;
                n = n->left;
            }
        }
        return best;
    }

    // ---- map operations -----------------------------------------------------

    static M* ConstructCopy(M* m, const M* other)
    {
        // m is treated as raw memory: an existing tree would be overwritten, not freed. The
        // allocator must be set before Copy, which allocates through it.
        m->allocator = other->allocator;
        m->size = 0;
        m->root = nullptr;
        // On failure the assignment has stored null in root and size is still 0, so m is left as a
        // valid empty map.
        if (other->root && !(m->root = Copy(m, other->root, nullptr, &m->root)))
            return nullptr;
        m->size = other->size;
        return m;
    }
    static void Clear(M* m)
    {
        // Resetting root and size after the deletion leaves an empty map that keeps its allocator
        // and can be used again. Destruct does no more than this.
        Delete(m, m->root);
        m->root = nullptr;
        m->size = 0;
    }
    static M* Assign(M* m, const M* other)
    {
        // Needed for the size as well: on the same map, other->size below would be read after
        // Clear had set it to 0.
        if (m == other)
            return m;
        Node* root = nullptr;
        // The copy is complete before anything in m is freed, so a failure leaves m unchanged.
        // Nodes come from m's allocator, not other's, because m will free them.
        if (other->root && !(root = Copy(m, other->root, nullptr, nullptr)))
            return nullptr;
        Clear(m);
        m->root = root;
        // Copy was given no link for the root, since the new tree had no home yet; it is set now
        // that the map's root points to it.
        if (root)
            root->link = &m->root;
        m->size = other->size;
        return m;
    }
    // Must follow any move of a root node between map records; otherwise a later rotation or
    // erasure at the root would write into the old record.
    static void Relink(M* m)
    {
        if (m->root)
            m->root->link = &m->root;
    }
    static bool Swap(M* a, M* b)
    {
        if (a == b)
            return true;
        // With a common allocator either map may free the other's nodes, so the trees trade places
        // without copying and cannot fail. Iterators stay valid and now belong to the other map.
        if (a->allocator == b->allocator)
        {
            Node* root = a->root;
            a->root = b->root;
            b->root = root;
            const QelSizeT size = a->size;
            a->size = b->size;
            b->size = size;
            // Each root's link still leads to the record it came from until this is done.
            Relink(a);
            Relink(b);
            return true;
        }
        // Different allocators: the entries move through copies, each made
        // with its target's allocator. A failed copy leaves both maps as they
        // were (a's own entries are kept aside and put back).
        M temp = {a->root, a->size, a->allocator};
        Relink(&temp);
        // a must look empty before the assignment below, because Assign clears its target and
        // would otherwise free the entries kept in temp.
        a->root = nullptr;
        a->size = 0;
        auto restoreA = [&]()
        {
            // Frees whatever was copied from b; after a failed first assignment there is nothing
            // to free. It has to come before temp overwrites the root, or those nodes would be
            // lost.
            Clear(a);
            *a = temp;
            Relink(a);
        };
        // A failed Assign leaves its target alone, so a is still empty here and b was just read.
        if (!Assign(a, b))
        {
            restoreA();
            return false;
        }
        // b's old entries are freed inside Assign once the copy of temp has succeeded. If the copy
        // fails, b still has them, and a gets its own back.
        if (!Assign(b, &temp))
        {
            restoreA();
            return false;
        }
        // temp is a plain record without a destructor, so a's old entries must be freed by hand,
        // through a's allocator stored in it.
        Clear(&temp);
        return true;
    }

    // Returns the new node with true, the existing node with false for a duplicate key, or null
    // with false on failure. A duplicate leaves the existing value as it is.
    static std::pair<Node*, bool> Insert(M* m, const P* pair)
    {
        // The node is built before the search, so a failure cannot leave the tree half changed;
        // even a key that is already present needs this memory for a moment.
        Node* n = static_cast<Node*>(QelAllocatorAllocate(m->allocator, sizeof(Node)));
        if (!n)
            return {nullptr, false};
        if (!PairOps::ConstructCopy(&n->pair, pair))
        {
            QelAllocatorDeallocate(m->allocator, n, sizeof(Node));
            return {nullptr, false};
        }
        n->left = n->right = n->parent = nullptr;
        // A new node is always a leaf, hence height 1.
        n->height = 1;
        if (!m->root)
        {
            // The first entry has no parent to hang from, so its link goes to the map's root, and
            // there is nothing to balance.
            m->root = n;
            n->link = &m->root;
            m->size = 1;
            return {n, true};
        }
        Node* p = m->root;
        for (;;)
        {
            Node** slot;
            // Remembering the slot's address instead of the side gives one piece of code for both
            // children and directly yields the node's link.
            if (KeyLess(Key(n), Key(p)))
                slot = &p->left;
            else if (KeyLess(Key(p), Key(n)))
                slot = &p->right;
            else
            {
                // The key is taken: the unused copy is destroyed and the entry already in the map
                // is reported.
                FreeNode(m, n);
                return {p, false};
            }
            if (*slot)
            {
                p = *slot;
                continue;
            }
            *slot = n;
            n->parent = p;
            n->link = slot;
            break;
        }
        // Starts at the parent, because the new leaf's height is already right.
        Balance(n->parent, false);
        ++m->size;
        return {n, true};
    }

    // Removes n and returns its successor, or null if n was the last entry. n must be a node of m.
    // If n has children, a neighbour r from its higher-key or lower-key side is cut out and later
    // set in n's place, so no pair is copied.
    static Node* Erase(M* m, Node* n)
    {
        // Found first, while n is still linked. The successor's node is not replaced by what
        // follows, so the pointer remains good.
        Node* result = Next(n);
        Node* r = nullptr;
        Node* s;
        if (n->left)
        {
            // The largest entry on the left has no right child, so lifting its left subtree into
            // its slot detaches it.
            r = Maximum(n->left);
            *r->link = r->left;
            if (r->left)
            {
                r->left->parent = r->parent;
                r->left->link = r->link;
            }
            // The subtree lost height at r's old parent, so balancing starts there. If r was n's
            // direct child, this is n itself.
            s = r->parent;
        }
        else if (n->right)
        {
            // Without a left child, n can have just one leaf on the right under the AVL bound; it
            // becomes the replacement.
            r = Minimum(n->right);
            *r->link = r->right;
            if (r->right)
            {
                r->right->parent = r->parent;
                r->right->link = r->link;
            }
            s = r->parent;
        }
        else
        {
            *n->link = nullptr;
            // A leaf is simply cut off. For the only entry, link leads to the map's root, which
            // becomes null, and s is null as well.
            s = n->parent;
        }
        // Balancing runs while n still holds its place, so heights along the path stay meaningful
        // and n itself may be rotated. Only afterwards does r copy n's links and height, which are
        // then final. Erasing 20 from a root 20 with children 10 and 30 detaches 10, sets 20's
        // height to 2, and then 10 takes over height 2, the right child 30 and the root link.
        if (s)
            Balance(s, true);
        if (r)
        {
            // r takes n's place, with n's height.
            r->left = n->left;
            r->right = n->right;
            r->parent = n->parent;
            r->link = n->link;
            r->height = n->height;
            *r->link = r;
            // The children must point back to r before n is freed. Either may be missing, for
            // instance when r was n's only child.
            if (r->left)
            {
                r->left->parent = r;
                r->left->link = &r->left;
            }
            if (r->right)
            {
                r->right->parent = r;
                r->right->link = &r->right;
            }
        }
        // Last use of n: its links were read above, and any iterator to it ends here.
        FreeNode(m, n);
        --m->size;
        return result;
    }
    // Half-open: last itself stays, and null as last erases to the end. last must be reachable
    // from first by going forward, since the loop has no other stop.
    static Node* EraseRange(M* m, Node* first, Node* last)
    {
        // Erase returns the successor, so no node is read after it was freed.
        while (first != last)
            first = Erase(m, first);
        return last;
    }
};

// Bodies for the reverse iterators. The content functions step to the predecessor without changing
// the iterator, so the held node must be non-null and have one. Increment and Decrement are
// exchanged against the forward direction: Previous moves on and Next moves back. The casts serve
// the const variant, because the engine takes plain node pointers; the walk itself just reads.
#define QEL_MAP_REVERSE_ITERATOR_DEFINE_(I, Engine, Node, Pair, Elem)                              \
    Elem* I##ContentOf(const I* it)                                                                \
    {                                                                                              \
        return &Engine::Previous(const_cast<Node*>(it->node))->pair;                               \
    }                                                                                              \
    const Pair* I##ContentOfConst(const I* it)                                                     \
    {                                                                                              \
        return &Engine::Previous(const_cast<Node*>(it->node))->pair;                               \
    }                                                                                              \
    I* I##Increment(I* it)                                                                         \
    {                                                                                              \
        it->node = Engine::Previous(const_cast<Node*>(it->node));                                  \
        return it;                                                                                 \
    }                                                                                              \
    I* I##Decrement(I* it)                                                                         \
    {                                                                                              \
        it->node = Engine::Next(const_cast<Node*>(it->node));                                      \
        return it;                                                                                 \
    }

// The unnamed namespace keeps the helper types private to the .cpp, while the functions have
// external linkage, so one expansion per program is the limit. Most bodies simply forward to the
// engine. Front and Back return null for an empty map instead of reading a missing node.
// EqualRange gives the found entry and its successor; for an absent key both ends are null, not
// the place where the key would go. EraseKey searches before it erases and returns 1 or 0, the
// number of entries removed.
#define QEL_MAP_DEFINE(K, V)                                                                       \
    namespace                                                                                      \
    {                                                                                              \
    QEL_ELEMENT_OPS_(QelMapKeyOps_##K##__##V, K)                                                   \
    QEL_ELEMENT_OPS_(QelMapPairOps_##K##__##V, QelPair_##K##__##V)                                 \
    typedef QelMapT<QelMap_##K##__##V, QelMap_##K##__##V##_Node, QelMapKeyOps_##K##__##V,          \
                    QelMapPairOps_##K##__##V>                                                      \
        QelMapEngine_##K##__##V;                                                                   \
    typedef QelMap_##K##__##V##_Node QelMapNode_##K##__##V;                                        \
    }                                                                                              \
    QelMap_##K##__##V##Iterator* QelMap_##K##__##V##IteratorIncrement(                             \
        QelMap_##K##__##V##Iterator* it)                                                           \
    {                                                                                              \
        *it = QelMapEngine_##K##__##V::Next(*it);                                                  \
        return it;                                                                                 \
    }                                                                                              \
    QelMap_##K##__##V##Iterator* QelMap_##K##__##V##IteratorDecrement(                             \
        QelMap_##K##__##V##Iterator* it)                                                           \
    {                                                                                              \
        *it = QelMapEngine_##K##__##V::Previous(*it);                                              \
        return it;                                                                                 \
    }                                                                                              \
    QelMap_##K##__##V##ConstIterator* QelMap_##K##__##V##ConstIteratorIncrement(                   \
        QelMap_##K##__##V##ConstIterator* it)                                                      \
    {                                                                                              \
        *it = QelMapEngine_##K##__##V::Next(const_cast<QelMapNode_##K##__##V*>(*it));              \
        return it;                                                                                 \
    }                                                                                              \
    QelMap_##K##__##V##ConstIterator* QelMap_##K##__##V##ConstIteratorDecrement(                   \
        QelMap_##K##__##V##ConstIterator* it)                                                      \
    {                                                                                              \
        *it = QelMapEngine_##K##__##V::Previous(const_cast<QelMapNode_##K##__##V*>(*it));          \
        return it;                                                                                 \
    }                                                                                              \
    QEL_MAP_REVERSE_ITERATOR_DEFINE_(QelMap_##K##__##V##ReverseIterator, QelMapEngine_##K##__##V,  \
                                     QelMapNode_##K##__##V, QelPair_##K##__##V,                    \
                                     QelPair_##K##__##V)                                           \
    QEL_MAP_REVERSE_ITERATOR_DEFINE_(QelMap_##K##__##V##ConstReverseIterator,                      \
                                     QelMapEngine_##K##__##V, QelMapNode_##K##__##V,               \
                                     QelPair_##K##__##V, const QelPair_##K##__##V)                 \
    QelMap_##K##__##V* QelMap_##K##__##V##ConstructCopy(QelMap_##K##__##V* m,                      \
                                                        const QelMap_##K##__##V* other)            \
    {                                                                                              \
        return QelMapEngine_##K##__##V::ConstructCopy(m, other);                                   \
    }                                                                                              \
    void QelMap_##K##__##V##Destruct(QelMap_##K##__##V* m)                                         \
    {                                                                                              \
        QelMapEngine_##K##__##V::Clear(m);                                                         \
    }                                                                                              \
    void QelMap_##K##__##V##Clear(QelMap_##K##__##V* m)                                            \
    {                                                                                              \
        QelMapEngine_##K##__##V::Clear(m);                                                         \
    }                                                                                              \
    QelMap_##K##__##V* QelMap_##K##__##V##Assign(QelMap_##K##__##V* m,                             \
                                                 const QelMap_##K##__##V* other)                   \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Assign(m, other);                                          \
    }                                                                                              \
    bool QelMap_##K##__##V##Swap(QelMap_##K##__##V* a, QelMap_##K##__##V* b)                       \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Swap(a, b);                                                \
    }                                                                                              \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##Begin(QelMap_##K##__##V* m)                     \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Minimum(m->root);                                          \
    }                                                                                              \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##BeginConst(const QelMap_##K##__##V* m)     \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Minimum(m->root);                                          \
    }                                                                                              \
    QelPair_##K##__##V* QelMap_##K##__##V##Front(QelMap_##K##__##V* m)                             \
    {                                                                                              \
        return m->root ? &QelMapEngine_##K##__##V::Minimum(m->root)->pair : nullptr;               \
    }                                                                                              \
    QelPair_##K##__##V* QelMap_##K##__##V##Back(QelMap_##K##__##V* m)                              \
    {                                                                                              \
        return m->root ? &QelMapEngine_##K##__##V::Maximum(m->root)->pair : nullptr;               \
    }                                                                                              \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##Find(QelMap_##K##__##V* m, const K* key)        \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Find(m, key);                                              \
    }                                                                                              \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##FindConst(const QelMap_##K##__##V* m,      \
                                                                  const K* key)                    \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Find(m, key);                                              \
    }                                                                                              \
    QelSizeT QelMap_##K##__##V##Count(const QelMap_##K##__##V* m, const K* key)                    \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Find(m, key) ? 1 : 0;                                      \
    }                                                                                              \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##LowerBound(QelMap_##K##__##V* m, const K* key)  \
    {                                                                                              \
        return QelMapEngine_##K##__##V::LowerBound(m, key);                                        \
    }                                                                                              \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##LowerBoundConst(                           \
        const QelMap_##K##__##V* m, const K* key)                                                  \
    {                                                                                              \
        return QelMapEngine_##K##__##V::LowerBound(m, key);                                        \
    }                                                                                              \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##UpperBound(QelMap_##K##__##V* m, const K* key)  \
    {                                                                                              \
        return QelMapEngine_##K##__##V::UpperBound(m, key);                                        \
    }                                                                                              \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##UpperBoundConst(                           \
        const QelMap_##K##__##V* m, const K* key)                                                  \
    {                                                                                              \
        return QelMapEngine_##K##__##V::UpperBound(m, key);                                        \
    }                                                                                              \
    QelMap_##K##__##V##Range QelMap_##K##__##V##EqualRange(QelMap_##K##__##V* m, const K* key)     \
    {                                                                                              \
        QelMapNode_##K##__##V* n = QelMapEngine_##K##__##V::Find(m, key);                          \
        return {n, n ? QelMapEngine_##K##__##V::Next(n) : nullptr};                                \
    }                                                                                              \
    QelMap_##K##__##V##ConstRange QelMap_##K##__##V##EqualRangeConst(const QelMap_##K##__##V* m,   \
                                                                     const K* key)                 \
    {                                                                                              \
        QelMapNode_##K##__##V* n = QelMapEngine_##K##__##V::Find(m, key);                          \
        return {n, n ? QelMapEngine_##K##__##V::Next(n) : nullptr};                                \
    }                                                                                              \
    QelMap_##K##__##V##InsertResult QelMap_##K##__##V##Insert(QelMap_##K##__##V* m,                \
                                                              const QelPair_##K##__##V* pair)      \
    {                                                                                              \
        auto r = QelMapEngine_##K##__##V::Insert(m, pair);                                         \
        return {r.first, r.second};                                                                \
    }                                                                                              \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##Erase(QelMap_##K##__##V* m,                     \
                                                         QelMap_##K##__##V##Iterator it)           \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Erase(m, it);                                              \
    }                                                                                              \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##EraseRange(                                     \
        QelMap_##K##__##V* m, QelMap_##K##__##V##Iterator first, QelMap_##K##__##V##Iterator last) \
    {                                                                                              \
        return QelMapEngine_##K##__##V::EraseRange(m, first, last);                                \
    }                                                                                              \
    QelSizeT QelMap_##K##__##V##EraseKey(QelMap_##K##__##V* m, const K* key)                       \
    {                                                                                              \
        QelMapNode_##K##__##V* n = QelMapEngine_##K##__##V::Find(m, key);                          \
        if (!n)                                                                                    \
            return 0;                                                                              \
        QelMapEngine_##K##__##V::Erase(m, n);                                                      \
        return 1;                                                                                  \
    }                                                                                              \
    void QelMap_##K##__##V##_NodeDelete(QelMap_##K##__##V* m, QelMap_##K##__##V##_Node* node)      \
    {                                                                                              \
        QelMapEngine_##K##__##V::Delete(m, node);                                                  \
    }                                                                                              \
    void QelMap_##K##__##V##_NodeRotateLeft(QelMap_##K##__##V##_Node* node)                        \
    {                                                                                              \
        QelMapEngine_##K##__##V::RotateLeft(node);                                                 \
    }                                                                                              \
    void QelMap_##K##__##V##_NodeRotateRight(QelMap_##K##__##V##_Node* node)                       \
    {                                                                                              \
        QelMapEngine_##K##__##V::RotateRight(node);                                                \
    }                                                                                              \
    void QelMap_##K##__##V##_NodeBalance(QelMap_##K##__##V##_Node* node, bool erasing)             \
    {                                                                                              \
        QelMapEngine_##K##__##V::Balance(node, erasing);                                           \
    }                                                                                              \
    QelMap_##K##__##V##_Node* QelMap_##K##__##V##_NodeGetMinimum(QelMap_##K##__##V##_Node* node)   \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Minimum(node);                                             \
    }                                                                                              \
    QelMap_##K##__##V##_Node* QelMap_##K##__##V##_NodeGetMaximum(QelMap_##K##__##V##_Node* node)   \
    {                                                                                              \
        return QelMapEngine_##K##__##V::Maximum(node);                                             \
    }
