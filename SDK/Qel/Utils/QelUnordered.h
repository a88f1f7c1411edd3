/*
 * Generates typed hash maps by macro, with the entries in one linked list and a vector of buckets
 * as an index into it. The map's hash function ties a key to a bucket, and the bucket's first node
 * and count bound the stretch of list where that key can stand. Iteration needs only the list,
 * from its first node round to its header. The entry count, the list and the buckets describe the
 * same entries, so code that adds or removes a node has to keep the three in step. Buckets and
 * nodes each get their own allocator argument at construction.
 */
#pragma once
// QelUnordered_<K>__<V>: hash map and multimap over prime bucket counts (see
// QelContainer.h for the pattern). QEL_UNORDERED_DECLARE(K, V) in a header
// declares the map together with what it is made of: the pair
// QelPair_<K>__<V>, the node list QelList_QelPair_<K>__<V>, the bucket
// QelUnorderedBucket_<K>__<V> and its vector. QEL_UNORDERED_DEFINE(K, V)
// (from QelUnorderedT.h) in one .cpp defines all of them.
//
// Every entry is a node of the list; the nodes of one bucket form one run of
// the list starting at the bucket's first node, equal keys are adjacent, and
// an empty bucket points at the list header (the end position). Iterators are
// the list's iterators; the element is the pair, whose first is the key.
// The buckets point at the header: maps are exchanged with Swap, never
// copied byte-wise.
#include "QelList.h"
#include "QelPair.h"
#include "QelString.h"
#include "QelVector.h"

// GetStatistics: the smallest and the largest bucket count.
struct QelUnorderedStatistics
{
    // Entries in the least filled bucket, not a number of buckets. Whenever the map has fewer
    // entries than buckets this must be 0, so a 0 here says little about how well the hash spreads
    // the keys.
    QelSizeT smallest;
    // Entries in the fullest bucket, which bounds how many nodes of one bucket a lookup may have
    // to pass. It cannot be below the average: 20 entries over 11 buckets give at least 2. Equal
    // keys share a bucket, so many entries under one key raise it however good the hash function
    // is and however many buckets there are.
    QelSizeT largest;
};

// A bucket only refers to its nodes, which belong to the list, so copying is a plain struct copy
// and Destruct has nothing to release: bucket elements can be copied, moved about or dropped
// without touching an entry. The functions carry the bucket type's name in front, as
// QelStringEqual does for strings, so that the bucket can serve as a vector element. Equal asks
// for the same first node and the same count, whereas Less looks at the count alone: two buckets
// of 3 entries with different first nodes are not equal, yet neither is less than the other.
#define QEL_UNORDERED_BUCKET_DECLARE_(B, Node)                                                     \
    struct B                                                                                       \
    {                                                                                              \
        Node* first;                                                                               \
        QelSizeT count;                                                                            \
    };                                                                                             \
    inline B* B##ConstructCopy(B* b, const B* other)                                               \
    {                                                                                              \
        *b = *other;                                                                               \
        return b;                                                                                  \
    }                                                                                              \
    inline void B##Destruct(B*) {}                                                                 \
    inline B* B##Assign(B* b, const B* other)                                                      \
    {                                                                                              \
        *b = *other;                                                                               \
        return b;                                                                                  \
    }                                                                                              \
    inline bool B##Swap(B* a, B* b)                                                                \
    {                                                                                              \
        B t = *a;                                                                                  \
        *a = *b;                                                                                   \
        *b = t;                                                                                    \
        return true;                                                                               \
    }                                                                                              \
    inline bool B##Equal(const B* a, const B* b)                                                   \
    {                                                                                              \
        return a->first == b->first && a->count == b->count;                                       \
    }                                                                                              \
    inline bool B##Less(const B* a, const B* b)                                                    \
    {                                                                                              \
        return a->count < b->count;                                                                \
    }                                                                                              \
    inline void B##Dump(const B*) {}

// The map's node. Keys that are plain values (integers, ids) hash and
// compare in a few instructions: their nodes are the list nodes themselves,
// so owners can size node pools by the list node. Other keys (strings) keep
// their hash after the pair: lookups compare it before the key, and
// rehashing and erasure never call the hash function. Iterators are list
// nodes and read only the links and the pair.
template <class ListNode, bool keepHash> struct QelUnorderedNode_
{
    // Taken when keepHash is false, which the map macro passes for keys that QEL_ELEMENT_BITWISE_
    // accepts. Type is then just another name for the list node, so GetNodeSize gives exactly the
    // size of that node and nothing has to be converted between an iterator and a map node.
    typedef ListNode Type;
};
// Taken when keepHash is true: the map macro passes the negation of QEL_ELEMENT_BITWISE_, so a key
// type that it turns down ends up here. The choice is made from the key type at compile time, and
// the value type has no say in it.
template <class ListNode> struct QelUnorderedNode_<ListNode, true>
{
    // Deriving from the list node lets the list link these nodes, and iterators point at them,
    // without knowing about the extra field. A node must therefore be allocated with the size of
    // this type, which GetNodeSize reports, and not with that of the list node, or writing the
    // hash would run past its end. Going back from a list node pointer to this type is valid only
    // for nodes made as this type, so never for the header that End returns.
    struct Type : ListNode
    {
        // Has to match the key for as long as the node is in the map: changing the key in place
        // would leave this value, and the bucket the node stands in, belonging to the old key.
        // Different hashes rule a key out at once, but equal hashes do not prove equal keys, so a
        // match still needs the key comparison. It does not depend on the number of buckets and so
        // stays valid when that number changes.
        QelSizeT hash;
    };
};

// Begin reads the header's next link and End returns the header itself seen as a node, so an End
// iterator belongs to one map object and must not be dereferenced: no pair stands behind it. Both
// fields of InsertResult matter: second is false when the key was already there and also when no
// node could be made, and only a null first marks the failure. Size and Empty read the stored
// count without walking the list. MaxSize is a fixed number, whatever the allocators can give.
// BucketCount is the distance between the vector's ends, 11 for 11 buckets.
#define QEL_UNORDERED_MAP_DECLARE_(M, K, V, P, Node, B)                                            \
    typedef QelSizeT (*M##HashFunction_)(const K* key);                                            \
    typedef QelUnorderedNode_<Node, !QEL_ELEMENT_BITWISE_(K)>::Type M##Node_;                      \
    struct M                                                                                       \
    {                                                                                              \
        QelSizeT size;                                                                             \
        M##HashFunction_ hashFunction;                                                             \
        QelList_##P nodes;                                                                         \
        QelVector_##B buckets;                                                                     \
    };                                                                                             \
    typedef Node* M##Iterator;                                                                     \
    typedef const Node* M##ConstIterator;                                                          \
    struct M##InsertResult                                                                         \
    {                                                                                              \
        Node* first; /* the new or the existing node; null when none could be made */              \
        bool second; /* true when the pair was inserted */                                         \
    };                                                                                             \
    struct M##IteratorPair                                                                         \
    {                                                                                              \
        Node* first;                                                                               \
        Node* second;                                                                              \
    };                                                                                             \
    struct M##ConstIteratorPair                                                                    \
    {                                                                                              \
        const Node* first;                                                                         \
        const Node* second;                                                                        \
    };                                                                                             \
    M* M##Construct(M* m, M##HashFunction_ hashFunction, QelSizeT bucketCount,                     \
                    QelAllocator* bucketAllocator, QelAllocator* nodeAllocator);                   \
    M* M##ConstructCopy(M* m, const M* other);                                                     \
    void M##Destruct(M* m);                                                                        \
    M* M##Assign(M* m, const M* other);                                                            \
    bool M##Swap(M* a, M* b);                                                                      \
    inline Node* M##Begin(M* m)                                                                    \
    {                                                                                              \
        return QelListNodeOf_<Node>(m->nodes.links.next);                                          \
    }                                                                                              \
    inline const Node* M##BeginConst(const M* m)                                                   \
    {                                                                                              \
        return QelListNodeOf_<Node>(m->nodes.links.next);                                          \
    }                                                                                              \
    inline Node* M##End(M* m)                                                                      \
    {                                                                                              \
        return QelListNodeOf_<Node>(&m->nodes.links);                                              \
    }                                                                                              \
    inline const Node* M##EndConst(const M* m)                                                     \
    {                                                                                              \
        return QelListNodeOf_<Node>(&m->nodes.links);                                              \
    }                                                                                              \
    inline bool M##Empty(const M* m)                                                               \
    {                                                                                              \
        return m->size == 0;                                                                       \
    }                                                                                              \
    inline QelSizeT M##Size(const M* m)                                                            \
    {                                                                                              \
        return m->size;                                                                            \
    }                                                                                              \
    inline QelSizeT M##MaxSize(const M*)                                                           \
    {                                                                                              \
        return 268435455u;                                                                         \
    }                                                                                              \
    Node* M##Find(M* m, const K* key);                                                             \
    const Node* M##FindConst(const M* m, const K* key);                                            \
    QelSizeT M##Count(const M* m, const K* key);                                                   \
    M##IteratorPair M##EqualRange(M* m, const K* key);                                             \
    M##ConstIteratorPair M##EqualRangeConst(const M* m, const K* key);                             \
    M##InsertResult M##Insert(M* m, const P* pair);                                                \
    Node* QelUnorderedInsert__##K##__##V(M* m, const P* pair);                                     \
    Node* M##Erase(M* m, Node* it);                                                                \
    Node* M##EraseRange(M* m, Node* first, Node* last);                                            \
    QelSizeT M##EraseKey(M* m, const K* key);                                                      \
    void M##Clear(M* m);                                                                           \
    bool M##Resize(M* m, QelSizeT n);                                                              \
    void M##GetStatistics(const M* m, QelUnorderedStatistics* statistics);                         \
    inline QelSizeT M##GetNodeSize()                                                               \
    {                                                                                              \
        return sizeof(M##Node_);                                                                   \
    }                                                                                              \
    inline QelAllocator* M##GetBucketAllocator(const M* m)                                         \
    {                                                                                              \
        return m->buckets.allocator;                                                               \
    }                                                                                              \
    inline QelAllocator* M##GetNodeAllocator(const M* m)                                           \
    {                                                                                              \
        return m->nodes.allocator;                                                                 \
    }                                                                                              \
    inline M##HashFunction_ M##HashFunction(const M* m)                                            \
    {                                                                                              \
        return m->hashFunction;                                                                    \
    }                                                                                              \
    inline QelSizeT M##BucketCount(const M* m)                                                     \
    {                                                                                              \
        return static_cast<QelSizeT>(m->buckets.end - m->buckets.begin);                           \
    }

// K and V are pasted into type and function names, so each must be a single identifier: a pointer
// value goes by a name such as QelVoidPtr. With QelString and QelVoidPtr the map becomes
// QelUnordered_QelString__QelVoidPtr over the pair QelPair_QelString__QelVoidPtr. The order of the
// steps matters, as later ones use the types declared before them: the pair, the list of pairs,
// the bucket pointing at list nodes, the vector of buckets, then the map that holds list and
// vector by value. Using this macro where the pair is already declared would declare the pair
// again, which the ON_PAIR form avoids.
#define QEL_UNORDERED_DECLARE(K, V)                                                                \
    QEL_PAIR_DECLARE(K, V)                                                                         \
    QEL_UNORDERED_DECLARE_ON_PAIR(K, V)

// The same where QelPair_<K>__<V> is already declared (and defined) by
// another instance, an ordered map over the same types for example.
#define QEL_UNORDERED_DECLARE_ON_PAIR(K, V)                                                        \
    QEL_LIST_DECLARE(QelPair_##K##__##V)                                                           \
    QEL_UNORDERED_BUCKET_DECLARE_(QelUnorderedBucket_##K##__##V, QelListNode_QelPair_##K##__##V)   \
    QEL_VECTOR_DECLARE(QelUnorderedBucket_##K##__##V)                                              \
    QEL_UNORDERED_MAP_DECLARE_(QelUnordered_##K##__##V, K, V, QelPair_##K##__##V,                  \
                               QelListNode_QelPair_##K##__##V, QelUnorderedBucket_##K##__##V)

// At(m, key): the value of the entry with the key, inserting one with a
// value-initialised (zero) value first; only for the instances that ask.
#define QEL_UNORDERED_DECLARE_AT(K, V)                                                             \
    V* QelUnordered_##K##__##V##At(QelUnordered_##K##__##V* m, const K* key);

// Entities keyed by name.
QEL_UNORDERED_DECLARE(QelString, QelVoidPtr)
