#pragma once
// The hash-map engine. Include only in the .cpp that generates instances with
// QEL_UNORDERED_DEFINE(K, V); it also generates the pair, the node list and
// the bucket vector of the instance.
#include "QelListT.h"
#include "QelPairT.h"
#include "QelPrimes.h"
#include "QelUnordered.h"
#include "QelVectorT.h"

// Node is the map's node (see QelUnorderedNode_: the list node, or the list
// node with the key's hash after it); ListEngine is the list engine over
// that node type, so that nodes are made and freed at their full size.
template <class M, class Node, class ListEngine, class BucketEngine, class KeyOps>
struct QelUnorderedT
{
    typedef typename KeyOps::Type K;
    typedef typename ListEngine::T P;
    typedef typename BucketEngine::T B;
    typedef typename ListEngine::List L;
    typedef decltype(M::buckets) BucketVector;
    static constexpr bool kKeepsHash = requires(Node n) { n.hash; };

    // Nodes as the buckets and the iterators hold them (list nodes) and as
    // the map made them; only the links of the header may be read.
    template <class N> static Node* Of(const N* n)
    {
        return QelListNodeOf_<Node>(QelListLinksOf_(n));
    }
    static Node* Header(const M* m) { return QelListNodeOf_<Node>(&m->nodes.links); }
    static QelListLinks_* Links(const Node* n) { return QelListLinksOf_(n); }
    static Node* Next(const Node* n) { return QelListNodeOf_<Node>(Links(n)->next); }
    static const K* KeyOf(const Node* n) { return &n->value.first; }
    static QelSizeT BucketCount(const M* m)
    {
        return static_cast<QelSizeT>(m->buckets.end - m->buckets.begin);
    }
    static B* BucketAt(const M* m, QelSizeT hash)
    {
        return m->buckets.begin +
               static_cast<QelUint64>(hash) % static_cast<QelUint64>(BucketCount(m));
    }
    static QelSizeT HashOf(const M* m, const Node* n)
    {
        if constexpr (kKeepsHash)
            return n->hash;
        else
            return m->hashFunction(KeyOf(n));
    }
    static void KeepHash(Node* n, QelSizeT hash)
    {
        if constexpr (kKeepsHash)
            n->hash = hash;
        else
            (void)n, (void)hash;
    }
    // A kept hash is compared first: most nodes of a bucket differ in it, and
    // it sits in the node already read, where the key's text does not.
    static bool Matches(const Node* n, QelSizeT hash, const K* key)
    {
        if constexpr (kKeepsHash)
            if (n->hash != hash)
                return false;
        return KeyOps::Equal(KeyOf(n), key);
    }
    static bool MakeBuckets(const M* m, BucketVector* buckets, QelSizeT count,
                            QelAllocator* allocator)
    {
        B empty = {Header(m), 0};
        return BucketEngine::ConstructN(buckets, count, &empty, allocator) != nullptr;
    }
    // Points every bucket at the first node of its run, walking the list
    // once; empty buckets point at the header.
    static void FixFirsts(M* m)
    {
        for (B* b = m->buckets.begin; b != m->buckets.end; ++b)
            b->first = Header(m);
        Node* end = Header(m);
        for (Node* n = Next(Header(m)); n != end;)
        {
            B* b = BucketAt(m, HashOf(m, n));
            b->first = n;
            for (QelSizeT i = 0; i < b->count && n != end; ++i)
                n = Next(n);
        }
    }
    // Copies other's nodes, in order and with their hashes, onto an empty
    // list; on failure frees what it made.
    static bool CopyNodes(L* into, const M* other, QelAllocator* allocator)
    {
        ListEngine::Init(into, allocator);
        for (const Node* n = Next(Header(other)); n != Header(other); n = Next(n))
        {
            Node* copy = ListEngine::CreateNode(into, &n->value);
            if (!copy)
            {
                ListEngine::Clear(into);
                return false;
            }
            if constexpr (kKeepsHash)
                copy->hash = n->hash;
            ListEngine::Hook(Links(copy), &into->links);
        }
        return true;
    }

    static M* Construct(M* m, decltype(M::hashFunction) hash, QelSizeT wanted,
                        QelAllocator* bucketAllocator, QelAllocator* nodeAllocator)
    {
        QelUint64 count = QelPrimesAtLeast(wanted);
        if (count == 0)
            return nullptr;
        m->size = 0;
        m->hashFunction = hash;
        ListEngine::Init(&m->nodes, nodeAllocator);
        if (!MakeBuckets(m, &m->buckets, count, bucketAllocator))
            return nullptr;
        return m;
    }
    static M* ConstructCopy(M* m, const M* other)
    {
        if (!CopyNodes(&m->nodes, other, other->nodes.allocator))
            return nullptr;
        if (!BucketEngine::ConstructCopy(&m->buckets, &other->buckets))
        {
            ListEngine::Clear(&m->nodes);
            return nullptr;
        }
        m->size = other->size;
        m->hashFunction = other->hashFunction;
        FixFirsts(m);
        return m;
    }
    static void Destruct(M* m)
    {
        ListEngine::Clear(&m->nodes);
        BucketEngine::Destruct(&m->buckets);
        m->size = 0;
    }
    // The copy is built beside m with m's allocators and only then replaces
    // m's entries, so a failure leaves m as it was.
    static M* Assign(M* m, const M* other)
    {
        if (m == other)
            return m;
        L nodes;
        BucketVector buckets;
        if (!CopyNodes(&nodes, other, m->nodes.allocator))
            return nullptr;
        if (!BucketEngine::ConstructRange(&buckets, other->buckets.begin, other->buckets.end,
                                          m->buckets.allocator))
        {
            ListEngine::Clear(&nodes);
            return nullptr;
        }
        ListEngine::Clear(&m->nodes);
        ListEngine::Swap(&m->nodes, &nodes);
        BucketEngine::Destruct(&m->buckets);
        m->buckets = buckets;
        m->size = other->size;
        m->hashFunction = other->hashFunction;
        FixFirsts(m);
        return m;
    }
    static bool Swap(M* a, M* b)
    {
        if (a->buckets.allocator != b->buckets.allocator ||
            a->nodes.allocator != b->nodes.allocator)
            return false;
        if (a == b)
            return true;
        BucketVector t = a->buckets;
        a->buckets = b->buckets;
        b->buckets = t;
        ListEngine::Swap(&a->nodes, &b->nodes);
        QelSizeT size = a->size;
        a->size = b->size;
        b->size = size;
        auto hash = a->hashFunction;
        a->hashFunction = b->hashFunction;
        b->hashFunction = hash;
        for (B* p = a->buckets.begin; p != a->buckets.end; ++p)
            if (Of(p->first) == Header(b))
                p->first = Header(a);
        for (B* p = b->buckets.begin; p != b->buckets.end; ++p)
            if (Of(p->first) == Header(a))
                p->first = Header(b);
        return true;
    }

    static Node* Find(const M* m, const K* key)
    {
        const QelSizeT hash = m->hashFunction(key);
        const B* b = BucketAt(m, hash);
        Node* n = Of(b->first);
        for (QelSizeT i = 0; i < b->count; ++i, n = Next(n))
            if (Matches(n, hash, key))
                return n;
        return Header(m);
    }
    static QelSizeT Count(const M* m, const K* key)
    {
        const QelSizeT hash = m->hashFunction(key);
        const B* b = BucketAt(m, hash);
        const Node* n = Of(b->first);
        QelSizeT found = 0;
        for (QelSizeT i = 0; i < b->count; ++i, n = Next(n))
            if (Matches(n, hash, key))
                ++found;
        return found;
    }
    static void EqualRange(const M* m, const K* key, Node** first, Node** second)
    {
        const QelSizeT hash = m->hashFunction(key);
        const B* b = BucketAt(m, hash);
        Node* n = Of(b->first);
        QelSizeT i = 0;
        for (; i < b->count; ++i, n = Next(n))
            if (Matches(n, hash, key))
                break;
        if (i == b->count)
        {
            *first = *second = Header(m);
            return;
        }
        *first = n;
        for (; i < b->count && Matches(n, hash, key); ++i)
            n = Next(n);
        *second = n;
    }

    static Node* Insert(M* m, const P* pair, bool* inserted)
    {
        *inserted = false;
        Resize(m, m->size + 1);
        const QelSizeT hash = m->hashFunction(&pair->first);
        B* b = BucketAt(m, hash);
        Node* n = Of(b->first);
        for (QelSizeT i = 0; i < b->count; ++i, n = Next(n))
            if (Matches(n, hash, &pair->first))
                return n;
        Node* node = ListEngine::CreateNode(&m->nodes, pair);
        if (!node)
            return nullptr;
        KeepHash(node, hash);
        // At the end of the bucket's run (the end of the list when empty).
        ListEngine::Hook(Links(node), Links(n));
        if (b->count == 0)
            b->first = node;
        ++b->count;
        ++m->size;
        *inserted = true;
        return node;
    }
    static Node* InsertMulti(M* m, const P* pair)
    {
        Resize(m, m->size + 1);
        Node* node = ListEngine::CreateNode(&m->nodes, pair);
        if (!node)
            return nullptr;
        const QelSizeT hash = m->hashFunction(&pair->first);
        KeepHash(node, hash);
        B* b = BucketAt(m, hash);
        Node* n = Of(b->first);
        QelSizeT i = 0;
        for (; i < b->count; ++i, n = Next(n))
            if (Matches(n, hash, &pair->first))
                break;
        // Before the first equal key (the newest comes first), else after the run.
        ListEngine::Hook(Links(node), Links(n));
        if (b->count == 0 || n == Of(b->first))
            b->first = node;
        ++b->count;
        ++m->size;
        return node;
    }

    static Node* Erase(M* x, Node* it)
    {
        B* b = BucketAt(x, HashOf(x, it));
        Node* next = Next(it);
        bool wasFirst = Of(b->first) == it;
        ListEngine::Unhook(Links(it));
        ListEngine::FreeNode(&x->nodes, it);
        QEL_CONTAINER_ASSERT_("x->size != 0", x->size != 0);
        QEL_CONTAINER_ASSERT_("b->count != 0", b->count != 0);
        --x->size;
        if (--b->count == 0)
            b->first = Header(x);
        else if (wasFirst)
            b->first = next;
        return next;
    }
    static Node* EraseRange(M* m, Node* first, Node* last)
    {
        while (first != last)
            first = Erase(m, first);
        return last;
    }
    static QelSizeT EraseKey(M* m, const K* key)
    {
        const QelSizeT hash = m->hashFunction(key);
        B* b = BucketAt(m, hash);
        Node* n = Of(b->first);
        QelSizeT removed = 0;
        for (QelSizeT i = 0, count = b->count; i < count; ++i)
        {
            Node* next = Next(n);
            if (Matches(n, hash, key))
            {
                if (Of(b->first) == n)
                    b->first = next;
                ListEngine::Unhook(Links(n));
                ListEngine::FreeNode(&m->nodes, n);
                ++removed;
            }
            n = next;
        }
        m->size -= removed;
        b->count -= removed;
        if (b->count == 0)
            b->first = Header(m);
        return removed;
    }
    static void Clear(M* m)
    {
        ListEngine::Clear(&m->nodes);
        for (B* b = m->buckets.begin; b != m->buckets.end; ++b)
        {
            b->first = Header(m);
            b->count = 0;
        }
        m->size = 0;
    }

    // Rehash: nodes are relinked, never copied; kept hashes place them, other
    // keys are hashed once per run of equal keys; only the new bucket vector
    // is allocated.
    static bool Resize(M* m, QelSizeT n)
    {
        if (BucketCount(m) >= n)
            return true;
        QelUint64 count = QelPrimesAtLeast(n);
        if (count == 0)
            return false;
        BucketVector buckets;
        if (!MakeBuckets(m, &buckets, count, m->buckets.allocator))
            return false;
        QelListLinks_ pending;
        QelListLinks_* header = &m->nodes.links;
        if (header->next == header)
            pending.next = pending.previous = &pending;
        else
        {
            pending = *header;
            pending.next->previous = &pending;
            pending.previous->next = &pending;
            header->next = header->previous = header;
        }
        m->size = 0;
        BucketVector old = m->buckets;
        m->buckets = buckets;
        while (pending.next != &pending)
        {
            QelListLinks_* first = pending.next;
            QelListLinks_* last = first;
            QelSizeT length = 1;
            const Node* head = QelListNodeOf_<Node>(first);
            const QelSizeT hash = HashOf(m, head);
            while (last->next != &pending &&
                   Matches(QelListNodeOf_<Node>(last->next), hash, KeyOf(head)))
            {
                last = last->next;
                ++length;
            }
            // Cut the run out of the pending ring.
            pending.next = last->next;
            last->next->previous = &pending;
            // Link it before the bucket's first node (the header when empty).
            B* b = BucketAt(m, hash);
            QelListLinks_* pos = QelListLinksOf_(b->first);
            first->previous = pos->previous;
            last->next = pos;
            pos->previous->next = first;
            pos->previous = last;
            b->first = QelListNodeOf_<Node>(first);
            b->count += length;
            m->size += length;
        }
        BucketEngine::Destruct(&old);
        return true;
    }

    static void GetStatistics(const M* m, QelUnorderedStatistics* statistics)
    {
        statistics->smallest = statistics->largest = 0;
        for (const B* b = m->buckets.begin; b != m->buckets.end; ++b)
        {
            if (b == m->buckets.begin || b->count < statistics->smallest)
                statistics->smallest = b->count;
            if (b->count > statistics->largest)
                statistics->largest = b->count;
        }
    }
};

#define QEL_UNORDERED_MAP_DEFINE_(M, K, V, P, Node, B)                                             \
    namespace                                                                                      \
    {                                                                                              \
    QEL_ELEMENT_OPS_(M##KeyOps_, K)                                                                \
    typedef QelListT<QelList_##P, M##Node_, QelListOps_##P> M##NodeEngine_;                        \
    typedef QelUnorderedT<M, M##Node_, M##NodeEngine_, QelVectorEngine_##B, M##KeyOps_>            \
        M##Engine_;                                                                                \
    }                                                                                              \
    M* M##Construct(M* m, M##HashFunction_ hashFunction, QelSizeT bucketCount,                     \
                    QelAllocator* bucketAllocator, QelAllocator* nodeAllocator)                    \
    {                                                                                              \
        return M##Engine_::Construct(m, hashFunction, bucketCount, bucketAllocator,                \
                                     nodeAllocator);                                               \
    }                                                                                              \
    M* M##ConstructCopy(M* m, const M* other)                                                      \
    {                                                                                              \
        return M##Engine_::ConstructCopy(m, other);                                                \
    }                                                                                              \
    void M##Destruct(M* m)                                                                         \
    {                                                                                              \
        M##Engine_::Destruct(m);                                                                   \
    }                                                                                              \
    M* M##Assign(M* m, const M* other)                                                             \
    {                                                                                              \
        return M##Engine_::Assign(m, other);                                                       \
    }                                                                                              \
    bool M##Swap(M* a, M* b)                                                                       \
    {                                                                                              \
        return M##Engine_::Swap(a, b);                                                             \
    }                                                                                              \
    Node* M##Find(M* m, const K* key)                                                              \
    {                                                                                              \
        return M##Engine_::Find(m, key);                                                           \
    }                                                                                              \
    const Node* M##FindConst(const M* m, const K* key)                                             \
    {                                                                                              \
        return M##Engine_::Find(m, key);                                                           \
    }                                                                                              \
    QelSizeT M##Count(const M* m, const K* key)                                                    \
    {                                                                                              \
        return M##Engine_::Count(m, key);                                                          \
    }                                                                                              \
    M##IteratorPair M##EqualRange(M* m, const K* key)                                              \
    {                                                                                              \
        M##Node_ *first, *second;                                                                  \
        M##Engine_::EqualRange(m, key, &first, &second);                                           \
        return M##IteratorPair{first, second};                                                     \
    }                                                                                              \
    M##ConstIteratorPair M##EqualRangeConst(const M* m, const K* key)                              \
    {                                                                                              \
        M##Node_ *first, *second;                                                                  \
        M##Engine_::EqualRange(m, key, &first, &second);                                           \
        return M##ConstIteratorPair{first, second};                                                \
    }                                                                                              \
    M##InsertResult M##Insert(M* m, const P* pair)                                                 \
    {                                                                                              \
        M##InsertResult r;                                                                         \
        r.first = M##Engine_::Insert(m, pair, &r.second);                                          \
        return r;                                                                                  \
    }                                                                                              \
    Node* QelUnorderedInsert__##K##__##V(M* m, const P* pair)                                      \
    {                                                                                              \
        return M##Engine_::InsertMulti(m, pair);                                                   \
    }                                                                                              \
    Node* M##Erase(M* m, Node* it)                                                                 \
    {                                                                                              \
        return M##Engine_::Erase(m, M##Engine_::Of(it));                                           \
    }                                                                                              \
    Node* M##EraseRange(M* m, Node* first, Node* last)                                             \
    {                                                                                              \
        return M##Engine_::EraseRange(m, M##Engine_::Of(first), M##Engine_::Of(last));             \
    }                                                                                              \
    QelSizeT M##EraseKey(M* m, const K* key)                                                       \
    {                                                                                              \
        return M##Engine_::EraseKey(m, key);                                                       \
    }                                                                                              \
    void M##Clear(M* m)                                                                            \
    {                                                                                              \
        M##Engine_::Clear(m);                                                                      \
    }                                                                                              \
    bool M##Resize(M* m, QelSizeT n)                                                               \
    {                                                                                              \
        return M##Engine_::Resize(m, n);                                                           \
    }                                                                                              \
    void M##GetStatistics(const M* m, QelUnorderedStatistics* statistics)                          \
    {                                                                                              \
        M##Engine_::GetStatistics(m, statistics);                                                  \
    }

#define QEL_UNORDERED_DEFINE(K, V)                                                                 \
    QEL_PAIR_DEFINE(K, V)                                                                          \
    QEL_UNORDERED_DEFINE_ON_PAIR(K, V)

#define QEL_UNORDERED_DEFINE_ON_PAIR(K, V)                                                         \
    QEL_LIST_DEFINE(QelPair_##K##__##V)                                                            \
    QEL_VECTOR_DEFINE(QelUnorderedBucket_##K##__##V)                                               \
    QEL_UNORDERED_MAP_DEFINE_(QelUnordered_##K##__##V, K, V, QelPair_##K##__##V,                   \
                              QelListNode_QelPair_##K##__##V, QelUnorderedBucket_##K##__##V)

#define QEL_UNORDERED_DEFINE_AT(K, V)                                                              \
    V* QelUnordered_##K##__##V##At(QelUnordered_##K##__##V* m, const K* key)                       \
    {                                                                                              \
        V value{};                                                                                 \
        QelPair_##K##__##V pair;                                                                   \
        if (!QelPair_##K##__##V##Construct(&pair, key, &value))                                    \
            return nullptr;                                                                        \
        QelUnordered_##K##__##V##InsertResult r = QelUnordered_##K##__##V##Insert(m, &pair);       \
        QelPair_##K##__##V##Destruct(&pair);                                                       \
        return r.first ? &r.first->value.second : nullptr;                                         \
    }
