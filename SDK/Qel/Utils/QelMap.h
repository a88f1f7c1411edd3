/*
 * Declares, for a given key and value type, the node, map, iterator and result records of an
 * ordered map together with free functions on them, so that callers work with plain structs and
 * pass the map as the first argument. Trivial operations are inline here; those that walk or
 * change the tree are prototypes whose bodies come from the defining macro. A map starts with
 * Construct or ConstructCopy, which store the allocator that later allocates and frees its nodes,
 * and ends with Destruct. Failure is reported through null or false results, so callers have to
 * test what they get back.
 */
#pragma once
// QelMap_<K>__<V>: the ordered map with unique keys, a height-balanced (AVL)
// tree whose nodes hold a QelPair_<K>__<V> (see QelContainer.h for the
// pattern). QEL_MAP_DECLARE(K, V) in a header after the pair's declaration
// (QEL_PAIR_DECLARE(K, V)), QEL_MAP_DEFINE(K, V) (from QelMapT.h) in one .cpp
// after the pair's definition.
//
// Iterators are node pointers; the end and the exceptional iterator are null.
// A reverse iterator holds a node and designates its in-order predecessor.
// The root node's link points into the map record: a map with entries must
// not be copied byte-wise.
#include "QelContainer.h"
#include "QelPair.h"

// Expanded twice per map, once with a plain node and once with a const node, so that the const
// iterator yields a const pair from ContentOf too. Construct and ConstructExceptional store the
// same null, hence a fresh iterator already equals End. Less compares node addresses, not keys, so
// its result says nothing about which entry comes first in the map. ContentOf and ContentOfConst
// need a non-null iterator. Through ContentOf the value may be changed, but the key in first must
// keep its place in the order, because searches choose left or right by it.
#define QEL_MAP_ITERATOR_DECLARE_(I, Node, Pair, Elem)                                             \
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
    inline bool I##IsExceptional(const I* it)                                                      \
    {                                                                                              \
        return *it == nullptr;                                                                     \
    }                                                                                              \
    QEL_ITERATOR_VALUE_OPS_(I)                                                                     \
    inline bool I##Less(const I* a, const I* b)                                                    \
    {                                                                                              \
        return *a < *b;                                                                            \
    }                                                                                              \
    inline Elem* I##ContentOf(const I* it)                                                         \
    {                                                                                              \
        return &(*it)->pair;                                                                       \
    }                                                                                              \
    inline const Pair* I##ContentOfConst(const I* it)                                              \
    {                                                                                              \
        return &(*it)->pair;                                                                       \
    }

// Wraps the node in a struct, which makes the reverse iterator a type of its own, whereas the
// forward iterators are bare pointers. The four functions declared last need the tree walk and are
// therefore defined by QEL_MAP_REVERSE_ITERATOR_DEFINE_. The entry is looked up on access: with
// keys 10, 20 and 30, an iterator holding the node of 30 designates 20, and after Increment it
// holds 20 and designates 10. Equal compares the held nodes, so two iterators are equal when they
// would designate the same predecessor.
#define QEL_MAP_REVERSE_ITERATOR_DECLARE_(I, Node, Pair, Elem)                                     \
    struct I                                                                                       \
    {                                                                                              \
        Node* node;                                                                                \
    };                                                                                             \
    inline I* I##ConstructExceptional(I* it)                                                       \
    {                                                                                              \
        it->node = nullptr;                                                                        \
        return it;                                                                                 \
    }                                                                                              \
    inline bool I##IsExceptional(const I* it)                                                      \
    {                                                                                              \
        return it->node == nullptr;                                                                \
    }                                                                                              \
    QEL_ITERATOR_COPY_OPS_(I)                                                                      \
    inline bool I##Equal(const I* a, const I* b)                                                   \
    {                                                                                              \
        return a->node == b->node;                                                                 \
    }                                                                                              \
    Elem* I##ContentOf(const I* it);                                                               \
    const Pair* I##ContentOfConst(const I* it);                                                    \
    I* I##Increment(I* it);                                                                        \
    I* I##Decrement(I* it);

// K and V are pasted into names, so each must be a single identifier; a type of several words
// needs a typedef. A node's link is the address of the pointer that leads to it, either the
// parent's left or right or the map's root, so a node can be replaced without knowing its side or
// its map. A leaf has height 1. Swap initializes a map record by position, so root, size and
// allocator must keep their order. In InsertResult, second is false both for a duplicate, where
// first is the existing entry, and for a failure, where first is null.
#define QEL_MAP_DECLARE(K, V)                                                                      \
    struct QelMap_##K##__##V##_Node                                                                \
    {                                                                                              \
        QelPair_##K##__##V pair;                                                                   \
        QelMap_##K##__##V##_Node* left;                                                            \
        QelMap_##K##__##V##_Node* right;                                                           \
        QelMap_##K##__##V##_Node* parent;                                                          \
        QelMap_##K##__##V##_Node** link;                                                           \
        QelSizeT height;                                                                           \
    };                                                                                             \
    struct QelMap_##K##__##V                                                                       \
    {                                                                                              \
        QelMap_##K##__##V##_Node* root;                                                            \
        QelSizeT size;                                                                             \
        QelAllocator* allocator;                                                                   \
    };                                                                                             \
    typedef QelMap_##K##__##V##_Node* QelMap_##K##__##V##Iterator;                                 \
    typedef const QelMap_##K##__##V##_Node* QelMap_##K##__##V##ConstIterator;                      \
    QEL_MAP_ITERATOR_DECLARE_(QelMap_##K##__##V##Iterator, QelMap_##K##__##V##_Node,               \
                              QelPair_##K##__##V, QelPair_##K##__##V)                              \
    QEL_MAP_ITERATOR_DECLARE_(QelMap_##K##__##V##ConstIterator, const QelMap_##K##__##V##_Node,    \
                              QelPair_##K##__##V, const QelPair_##K##__##V)                        \
    QelMap_##K##__##V##Iterator* QelMap_##K##__##V##IteratorIncrement(                             \
        QelMap_##K##__##V##Iterator* it);                                                          \
    QelMap_##K##__##V##Iterator* QelMap_##K##__##V##IteratorDecrement(                             \
        QelMap_##K##__##V##Iterator* it);                                                          \
    QelMap_##K##__##V##ConstIterator* QelMap_##K##__##V##ConstIteratorIncrement(                   \
        QelMap_##K##__##V##ConstIterator* it);                                                     \
    QelMap_##K##__##V##ConstIterator* QelMap_##K##__##V##ConstIteratorDecrement(                   \
        QelMap_##K##__##V##ConstIterator* it);                                                     \
    QEL_MAP_REVERSE_ITERATOR_DECLARE_(QelMap_##K##__##V##ReverseIterator,                          \
                                      QelMap_##K##__##V##_Node, QelPair_##K##__##V,                \
                                      QelPair_##K##__##V)                                          \
    QEL_MAP_REVERSE_ITERATOR_DECLARE_(QelMap_##K##__##V##ConstReverseIterator,                     \
                                      const QelMap_##K##__##V##_Node, QelPair_##K##__##V,          \
                                      const QelPair_##K##__##V)                                    \
    struct QelMap_##K##__##V##InsertResult                                                         \
    {                                                                                              \
        QelMap_##K##__##V##Iterator first;                                                         \
        bool second;                                                                               \
    };                                                                                             \
    struct QelMap_##K##__##V##Range                                                                \
    {                                                                                              \
        QelMap_##K##__##V##Iterator first;                                                         \
        QelMap_##K##__##V##Iterator second;                                                        \
    };                                                                                             \
    struct QelMap_##K##__##V##ConstRange                                                           \
    {                                                                                              \
        QelMap_##K##__##V##ConstIterator first;                                                    \
        QelMap_##K##__##V##ConstIterator second;                                                   \
    };                                                                                             \
    inline QelMap_##K##__##V* QelMap_##K##__##V##Construct(QelMap_##K##__##V* m,                   \
                                                           QelAllocator* allocator)                \
    {                                                                                              \
        m->root = nullptr;                                                                         \
        m->size = 0;                                                                               \
        m->allocator = allocator;                                                                  \
        return m;                                                                                  \
    }                                                                                              \
    QelMap_##K##__##V* QelMap_##K##__##V##ConstructCopy(QelMap_##K##__##V* m,                      \
                                                        const QelMap_##K##__##V* other);           \
    void QelMap_##K##__##V##Destruct(QelMap_##K##__##V* m);                                        \
    void QelMap_##K##__##V##Clear(QelMap_##K##__##V* m);                                           \
    QelMap_##K##__##V* QelMap_##K##__##V##Assign(QelMap_##K##__##V* m,                             \
                                                 const QelMap_##K##__##V* other);                  \
    bool QelMap_##K##__##V##Swap(QelMap_##K##__##V* a, QelMap_##K##__##V* b);                      \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##Begin(QelMap_##K##__##V* m);                    \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##BeginConst(const QelMap_##K##__##V* m);    \
    inline QelMap_##K##__##V##Iterator QelMap_##K##__##V##End(QelMap_##K##__##V*)                  \
    {                                                                                              \
        return nullptr;                                                                            \
    }                                                                                              \
    inline QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##EndConst(const QelMap_##K##__##V*)  \
    {                                                                                              \
        return nullptr;                                                                            \
    }                                                                                              \
    QelPair_##K##__##V* QelMap_##K##__##V##Front(QelMap_##K##__##V* m);                            \
    QelPair_##K##__##V* QelMap_##K##__##V##Back(QelMap_##K##__##V* m);                             \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##Find(QelMap_##K##__##V* m, const K* key);       \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##FindConst(const QelMap_##K##__##V* m,      \
                                                                  const K* key);                   \
    QelSizeT QelMap_##K##__##V##Count(const QelMap_##K##__##V* m, const K* key);                   \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##LowerBound(QelMap_##K##__##V* m, const K* key); \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##LowerBoundConst(                           \
        const QelMap_##K##__##V* m, const K* key);                                                 \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##UpperBound(QelMap_##K##__##V* m, const K* key); \
    QelMap_##K##__##V##ConstIterator QelMap_##K##__##V##UpperBoundConst(                           \
        const QelMap_##K##__##V* m, const K* key);                                                 \
    QelMap_##K##__##V##Range QelMap_##K##__##V##EqualRange(QelMap_##K##__##V* m, const K* key);    \
    QelMap_##K##__##V##ConstRange QelMap_##K##__##V##EqualRangeConst(const QelMap_##K##__##V* m,   \
                                                                     const K* key);                \
    QelMap_##K##__##V##InsertResult QelMap_##K##__##V##Insert(QelMap_##K##__##V* m,                \
                                                              const QelPair_##K##__##V* pair);     \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##Erase(QelMap_##K##__##V* m,                     \
                                                         QelMap_##K##__##V##Iterator it);          \
    QelMap_##K##__##V##Iterator QelMap_##K##__##V##EraseRange(QelMap_##K##__##V* m,                \
                                                              QelMap_##K##__##V##Iterator first,   \
                                                              QelMap_##K##__##V##Iterator last);   \
    QelSizeT QelMap_##K##__##V##EraseKey(QelMap_##K##__##V* m, const K* key);                      \
    inline QelSizeT QelMap_##K##__##V##Size(const QelMap_##K##__##V* m)                            \
    {                                                                                              \
        return m->size;                                                                            \
    }                                                                                              \
    inline bool QelMap_##K##__##V##Empty(const QelMap_##K##__##V* m)                               \
    {                                                                                              \
        return m->size == 0;                                                                       \
    }                                                                                              \
    inline QelAllocator* QelMap_##K##__##V##GetAllocator(const QelMap_##K##__##V* m)               \
    {                                                                                              \
        return m->allocator;                                                                       \
    }                                                                                              \
    inline QelSizeT QelMap_##K##__##V##MaxSize(const QelMap_##K##__##V*)                           \
    {                                                                                              \
        return static_cast<QelSizeT>(18446744073709551615ull);                                     \
    }                                                                                              \
    inline QelSizeT QelMap_##K##__##V##GetNodeSize()                                               \
    {                                                                                              \
        return sizeof(QelMap_##K##__##V##_Node);                                                   \
    }                                                                                              \
    void QelMap_##K##__##V##_NodeDelete(QelMap_##K##__##V* m, QelMap_##K##__##V##_Node* node);     \
    void QelMap_##K##__##V##_NodeRotateLeft(QelMap_##K##__##V##_Node* node);                       \
    void QelMap_##K##__##V##_NodeRotateRight(QelMap_##K##__##V##_Node* node);                      \
    void QelMap_##K##__##V##_NodeBalance(QelMap_##K##__##V##_Node* node, bool erasing);            \
    QelMap_##K##__##V##_Node* QelMap_##K##__##V##_NodeGetMinimum(QelMap_##K##__##V##_Node* node);  \
    QelMap_##K##__##V##_Node* QelMap_##K##__##V##_NodeGetMaximum(QelMap_##K##__##V##_Node* node);  \
    inline void QelMap_##K##__##V##Dump(const QelMap_##K##__##V*) {}
