/*
 * Generates, for an element type T, a struct of an allocator and three pointers together with free
 * functions that act on it in the manner of a standard vector. The elements lie in [begin, end)
 * and raw spare room in [end, limit); all three pointers are null while no block is held. Short
 * accessors and appending are inline, while the remaining operations are declared here and
 * forwarded to the engine in QelVectorT.h by QEL_VECTOR_DEFINE. A vector owns its block and its
 * elements, so it must be constructed before use and destructed afterwards. Operations that can
 * run out of memory report it through a false or null result.
 */
#pragma once
// QelVector_<T>: a contiguous growable array (see QelContainer.h for the
// pattern). QEL_VECTOR_DECLARE(T) in the header of T's module,
// QEL_VECTOR_DEFINE(T) (from QelVectorT.h) in one .cpp of it; the vectors
// that order themselves add QEL_VECTOR_DECLARE_LESS / QEL_VECTOR_DEFINE_LESS.
//
// Iterators are plain positions in the block: a reverse iterator holds the
// position one past its element. The exceptional iterator is the null
// position.
#include <cstdint>

#include "QelContainer.h"

// Iterator operations of one iterator kind. Dir is +1 for forward and -1
// for reverse iterators; Elem is T or const T.
#define QEL_VECTOR_ITERATOR_DECLARE_(I, T, Elem, Dir)                                              \
    QEL_ITERATOR_VALUE_OPS_(I)                                                                     \
    inline bool I##Less(const I* a, const I* b)                                                    \
    {                                                                                              \
        return (Dir) > 0 ? *a < *b : *b < *a;                                                      \
    }                                                                                              \
    inline Elem* I##ContentOf(const I* it)                                                         \
    {                                                                                              \
        return (Dir) > 0 ? *it : *it - 1;                                                          \
    }                                                                                              \
    inline const T* I##ContentOfConst(const I* it)                                                 \
    {                                                                                              \
        return (Dir) > 0 ? *it : *it - 1;                                                          \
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
    inline I* I##Increment(I* it)                                                                  \
    {                                                                                              \
        *it += (Dir);                                                                              \
        return it;                                                                                 \
    }                                                                                              \
    inline I* I##Decrement(I* it)                                                                  \
    {                                                                                              \
        *it -= (Dir);                                                                              \
        return it;                                                                                 \
    }                                                                                              \
    inline I* I##IncrementN(I* it, QelSizeT n)                                                     \
    {                                                                                              \
        *it += (Dir) * static_cast<ptrdiff_t>(n);                                                  \
        return it;                                                                                 \
    }                                                                                              \
    inline I* I##DecrementN(I* it, QelSizeT n)                                                     \
    {                                                                                              \
        *it -= (Dir) * static_cast<ptrdiff_t>(n);                                                  \
        return it;                                                                                 \
    }                                                                                              \
    inline Elem* I##At(const I* it, QelSizeT n)                                                    \
    {                                                                                              \
        return (Dir) > 0 ? *it + n : *it - n - 1;                                                  \
    }                                                                                              \
    inline I I##Add(const I* it, QelSizeT n)                                                       \
    {                                                                                              \
        return *it + (Dir) * static_cast<ptrdiff_t>(n);                                            \
    }                                                                                              \
    inline ptrdiff_t I##Subtract(const I* a, const I* b)                                           \
    {                                                                                              \
        return (Dir) > 0 ? *a - *b : *b - *a;                                                      \
    }

// At, Front and Back compute addresses without checking, so the index must lie below Size and the
// vector must not be empty. RBegin returns end and REnd returns begin; the reverse iterators read
// one slot below their position, so RBegin yields the last element. PushBack on a full vector goes
// from no block to 2 slots, then 4, then 8. It copies the value to block + size before MoveInto_
// destroys the old elements, so the value may be an element of the same vector. If any step fails,
// the three pointers stay as they were. Growth invalidates every iterator.
#define QEL_VECTOR_DECLARE(T)                                                                      \
    struct QelVector_##T                                                                           \
    {                                                                                              \
        QelAllocator* allocator;                                                                   \
        T* begin;                                                                                  \
        T* end;                                                                                    \
        T* limit;                                                                                  \
    };                                                                                             \
    typedef T* QelVector_##T##Iterator;                                                            \
    typedef const T* QelVector_##T##ConstIterator;                                                 \
    typedef T* QelVector_##T##ReverseIterator;                                                     \
    typedef const T* QelVector_##T##ConstReverseIterator;                                          \
    QEL_VECTOR_ITERATOR_DECLARE_(QelVector_##T##Iterator, T, T, 1)                                 \
    QEL_VECTOR_ITERATOR_DECLARE_(QelVector_##T##ConstIterator, T, const T, 1)                      \
    QEL_VECTOR_ITERATOR_DECLARE_(QelVector_##T##ReverseIterator, T, T, -1)                         \
    QEL_VECTOR_ITERATOR_DECLARE_(QelVector_##T##ConstReverseIterator, T, const T, -1)              \
    inline QelVector_##T* QelVector_##T##ConstructDefault(QelVector_##T* v,                        \
                                                          QelAllocator* allocator)                 \
    {                                                                                              \
        v->allocator = allocator;                                                                  \
        v->begin = v->end = v->limit = nullptr;                                                    \
        return v;                                                                                  \
    }                                                                                              \
    QelVector_##T* QelVector_##T##ConstructN(QelVector_##T* v, QelSizeT n, const T* value,         \
                                             QelAllocator* allocator);                             \
    QelVector_##T* QelVector_##T##ConstructRange(QelVector_##T* v, const T* first, const T* last,  \
                                                 QelAllocator* allocator);                         \
    QelVector_##T* QelVector_##T##ConstructCopy(QelVector_##T* v, const QelVector_##T* other);     \
    inline void QelVector_##T##Destruct(QelVector_##T* v)                                          \
    {                                                                                              \
        for (T* p = v->end; p != v->begin;)                                                        \
            T##Destruct(--p);                                                                      \
        if (v->begin)                                                                              \
            QelAllocatorDeallocate(v->allocator, v->begin,                                         \
                                   static_cast<QelSizeT>(v->limit - v->begin) * sizeof(T));        \
        v->begin = v->end = v->limit = nullptr;                                                    \
    }                                                                                              \
    QelVector_##T* QelVector_##T##Assign(QelVector_##T* v, const QelVector_##T* other);            \
    bool QelVector_##T##Swap(QelVector_##T* a, QelVector_##T* b);                                  \
    inline QelAllocator* QelVector_##T##GetAllocator(const QelVector_##T* v)                       \
    {                                                                                              \
        return v->allocator;                                                                       \
    }                                                                                              \
    inline T* QelVector_##T##Begin(QelVector_##T* v)                                               \
    {                                                                                              \
        return v->begin;                                                                           \
    }                                                                                              \
    inline const T* QelVector_##T##BeginConst(const QelVector_##T* v)                              \
    {                                                                                              \
        return v->begin;                                                                           \
    }                                                                                              \
    inline T* QelVector_##T##End(QelVector_##T* v)                                                 \
    {                                                                                              \
        return v->end;                                                                             \
    }                                                                                              \
    inline const T* QelVector_##T##EndConst(const QelVector_##T* v)                                \
    {                                                                                              \
        return v->end;                                                                             \
    }                                                                                              \
    inline T* QelVector_##T##RBegin(QelVector_##T* v)                                              \
    {                                                                                              \
        return v->end;                                                                             \
    }                                                                                              \
    inline const T* QelVector_##T##RBeginConst(const QelVector_##T* v)                             \
    {                                                                                              \
        return v->end;                                                                             \
    }                                                                                              \
    inline T* QelVector_##T##REnd(QelVector_##T* v)                                                \
    {                                                                                              \
        return v->begin;                                                                           \
    }                                                                                              \
    inline const T* QelVector_##T##REndConst(const QelVector_##T* v)                               \
    {                                                                                              \
        return v->begin;                                                                           \
    }                                                                                              \
    inline QelSizeT QelVector_##T##Size(const QelVector_##T* v)                                    \
    {                                                                                              \
        return static_cast<QelSizeT>(v->end - v->begin);                                           \
    }                                                                                              \
    inline QelSizeT QelVector_##T##MaxSize(const QelVector_##T*)                                   \
    {                                                                                              \
        return 4294967295u / sizeof(T);                                                            \
    }                                                                                              \
    inline QelSizeT QelVector_##T##Capacity(const QelVector_##T* v)                                \
    {                                                                                              \
        return static_cast<QelSizeT>(v->limit - v->begin);                                         \
    }                                                                                              \
    inline bool QelVector_##T##Empty(const QelVector_##T* v)                                       \
    {                                                                                              \
        return v->begin == v->end;                                                                 \
    }                                                                                              \
    bool QelVector_##T##Equal(const QelVector_##T* a, const QelVector_##T* b);                     \
    inline T* QelVector_##T##At(QelVector_##T* v, QelSizeT index)                                  \
    {                                                                                              \
        return v->begin + index;                                                                   \
    }                                                                                              \
    inline const T* QelVector_##T##AtConst(const QelVector_##T* v, QelSizeT index)                 \
    {                                                                                              \
        return v->begin + index;                                                                   \
    }                                                                                              \
    inline T* QelVector_##T##Front(QelVector_##T* v)                                               \
    {                                                                                              \
        return v->begin;                                                                           \
    }                                                                                              \
    inline const T* QelVector_##T##FrontConst(const QelVector_##T* v)                              \
    {                                                                                              \
        return v->begin;                                                                           \
    }                                                                                              \
    inline T* QelVector_##T##Back(QelVector_##T* v)                                                \
    {                                                                                              \
        return v->end - 1;                                                                         \
    }                                                                                              \
    inline const T* QelVector_##T##BackConst(const QelVector_##T* v)                               \
    {                                                                                              \
        return v->end - 1;                                                                         \
    }                                                                                              \
    T* QelVector_##T##Insert(QelVector_##T* v, T* pos, const T* value);                            \
    bool QelVector_##T##InsertN(QelVector_##T* v, T* pos, QelSizeT n, const T* value);             \
    bool QelVector_##T##InsertRange(QelVector_##T* v, T* pos, const T* first, const T* last);      \
    T* QelVector_##T##Erase(QelVector_##T* v, T* pos);                                             \
    T* QelVector_##T##EraseRange(QelVector_##T* v, T* first, T* last);                             \
    bool QelVector_##T##Resize(QelVector_##T* v, QelSizeT n, const T* fill);                       \
    bool QelVector_##T##Reserve(QelVector_##T* v, QelSizeT n);                                     \
    /* Appending into spare room stays inline; growing is out of line. */                          \
    /* Growth keeps the value's address inside this inline function: the new */                    \
    /* block is taken, the value copied into it while the old block still    */                    \
    /* lives, then the old elements move over out of line.                   */                    \
    bool QelVector_##T##MoveInto_(QelAllocator* allocator, T* begin, T* end, T* limit, T* block);  \
    inline bool QelVector_##T##PushBack(QelVector_##T* v, const T* value)                          \
    {                                                                                              \
        if (__builtin_expect(v->end == v->limit, 0))                                               \
        {                                                                                          \
            QelSizeT size = static_cast<QelSizeT>(v->end - v->begin);                              \
            QelSizeT capacity = v->begin ? 2 * size : 2;                                           \
            if (capacity > SIZE_MAX / sizeof(T))                                                   \
                return false;                                                                      \
            T* block = static_cast<T*>(QelAllocatorAllocate(v->allocator, capacity * sizeof(T)));  \
            if (!block)                                                                            \
                return false;                                                                      \
            if (!T##ConstructCopy(block + size, value))                                            \
            {                                                                                      \
                QelAllocatorDeallocate(v->allocator, block, capacity * sizeof(T));                 \
                return false;                                                                      \
            }                                                                                      \
            if (!QelVector_##T##MoveInto_(v->allocator, v->begin, v->end, v->limit, block))        \
            {                                                                                      \
                T##Destruct(block + size);                                                         \
                QelAllocatorDeallocate(v->allocator, block, capacity * sizeof(T));                 \
                return false;                                                                      \
            }                                                                                      \
            v->begin = block;                                                                      \
            v->end = block + size + 1;                                                             \
            v->limit = block + capacity;                                                           \
            return true;                                                                           \
        }                                                                                          \
        if (!T##ConstructCopy(v->end, value))                                                      \
            return false;                                                                          \
        ++v->end;                                                                                  \
        return true;                                                                               \
    }                                                                                              \
    void QelVector_##T##PopBack(QelVector_##T* v);                                                 \
    void QelVector_##T##Clear(QelVector_##T* v);                                                   \
    inline void QelVector_##T##Dump(const QelVector_##T*) {}

// Lexicographic order by TLess, for the instances that need one.
#define QEL_VECTOR_DECLARE_LESS(T)                                                                 \
    bool QelVector_##T##Less(const QelVector_##T* a, const QelVector_##T* b);

// The inline functions expanded here call QelVoidPtrConstructCopy and QelVoidPtrDestruct, so both
// must be known before this line. The out-of-line half is generated in QelVector.cpp.
QEL_VECTOR_DECLARE(QelVoidPtr)
