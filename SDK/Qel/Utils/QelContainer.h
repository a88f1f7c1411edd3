#pragma once
// The generic container family: what every family shares.
//
// How a family is built (vector, list, pair, hash map, deque, heap, the
// algorithms; ordered maps and shared pointers follow the same pattern):
//
//  1. One engine per family, Qel<Family>T.h, a class template with static
//     functions (QelVectorT<Record, Ops>) that implements every operation
//     once. It is included only by the .cpp files that generate instances, so
//     users of a container never parse the engine.
//  2. Qel<Family>.h holds two macros per family:
//       QEL_<FAMILY>_DECLARE(T)  in the header of the module that owns T:
//                                the record, the iterator types, the
//                                prototypes of the named functions, and the
//                                constant-time accessors as inline functions;
//       QEL_<FAMILY>_DEFINE(T)   in exactly one .cpp of that module (after
//                                including Qel<Family>T.h): a small ops struct
//                                that binds T's element functions
//                                (TConstructCopy, TDestruct, TAssign, TSwap,
//                                TEqual, TLess, as the family needs them) and
//                                one forwarding function per operation into
//                                the engine.
//     Names are built by token pasting: QEL_VECTOR_DECLARE(QelString) gives
//     QelVector_QelString, QelVector_QelStringPushBack,
//     QelVector_QelStringIterator, QelVector_QelStringIteratorIncrement, ...
//     Two-type families join the names with a double underscore
//     (QEL_UNORDERED_DECLARE(QelString, QelVoidPtr) gives
//     QelUnordered_QelString__QelVoidPtr and its pair and list instances;
//     QEL_UNORDERED_DECLARE_ON_PAIR when the pair already exists).
//     Use the macros at file scope. A family that needs an optional
//     operation for a few instances only gets a macro of its own
//     (QEL_VECTOR_DECLARE_LESS, QEL_UNORDERED_DECLARE_AT).
//  3. The element type's functions must be declared before the DECLARE
//     macro: T* TConstructCopy(T* raw, const T* source) (null on failure),
//     void TDestruct(T*), T* TAssign(T* live, const T* source) (null on
//     failure), bool TSwap(T*, T*), bool TEqual(const T*, const T*),
//     bool TLess(const T*, const T*), void TDump(const T*).
//     QEL_SCALAR_ELEMENT_DECLARE(T) below gives them to plain values.
//
// Engines never move an element by raw byte copy (records such as lists
// point back at themselves): a relocation is ConstructCopy into the target
// slot and Destruct of the source. Only runs of plain values (whose
// ConstructCopy is the value copy of QEL_SCALAR_ELEMENT_DECLARE) are copied
// with memcpy, which is the same thing done faster. Operations that take a new block copy
// everything first and destroy the old elements only once every copy has
// succeeded, so that a failure leaves the container as it was.
//
// Engines allocate from the instance's QelAllocator and release each block
// with the byte count it was allocated with. No container locks.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTypes.h"

// Assertion with the exact text of the broken precondition.
#define QEL_CONTAINER_ASSERT_(text, condition)                                                     \
    ((condition) ? static_cast<void>(0) : QelDoAssert_(text, __func__, __FILE__, __LINE__))

// Iterators are plain values: the copy, assignment and swap operations every
// family's iterator kinds share.
#define QEL_ITERATOR_COPY_OPS_(I)                                                                  \
    inline void I##Destruct(I*) {}                                                                 \
    inline I* I##ConstructCopy(I* it, const I* other)                                              \
    {                                                                                              \
        *it = *other;                                                                              \
        return it;                                                                                 \
    }                                                                                              \
    inline I* I##Assign(I* it, const I* other)                                                     \
    {                                                                                              \
        *it = *other;                                                                              \
        return it;                                                                                 \
    }                                                                                              \
    inline bool I##Swap(I* a, I* b)                                                                \
    {                                                                                              \
        I t = *a;                                                                                  \
        *a = *b;                                                                                   \
        *b = t;                                                                                    \
        return true;                                                                               \
    }

// The same for iterators that are equal when their values are.
#define QEL_ITERATOR_VALUE_OPS_(I)                                                                 \
    QEL_ITERATOR_COPY_OPS_(I)                                                                      \
    inline bool I##Equal(const I* a, const I* b)                                                   \
    {                                                                                              \
        return *a == *b;                                                                           \
    }

// Binds every element function of T for the engines (used
// by the DEFINE macros of families that need all of them).
#define QEL_ELEMENT_OPS_(Name, T)                                                                  \
    struct Name                                                                                    \
    {                                                                                              \
        typedef T Type;                                                                            \
        static constexpr bool Bitwise() { return QEL_ELEMENT_BITWISE_(T); }                        \
        static T* ConstructCopy(T* e, const T* other) { return T##ConstructCopy(e, other); }       \
        static void Destruct(T* e) { T##Destruct(e); }                                             \
        static T* Assign(T* e, const T* other) { return T##Assign(e, other); }                     \
        static bool Equal(const T* a, const T* b) { return T##Equal(a, b); }                       \
        static bool Less(const T* a, const T* b) { return T##Less(a, b); }                         \
    };

// Whether an element function is the plain value copy of
// QEL_SCALAR_ELEMENT_DECLARE: engines then move runs of such elements with
// memcpy. Keyed on the function itself, since distinct element names may
// share one C++ type (QelSizeT and QelBitsetItem).
template <auto ConstructCopyFunction> struct QelIsScalarCopy_
{
    static constexpr bool value = false;
};
#define QEL_ELEMENT_BITWISE_(T) QelIsScalarCopy_<&T##ConstructCopy>::value

// Element functions for values that are copied and compared as they are
// (numbers and untyped pointers): copies never fail.
#define QEL_SCALAR_ELEMENT_DECLARE(T)                                                              \
    inline T* T##Construct(T* e)                                                                   \
    {                                                                                              \
        *e = T();                                                                                  \
        return e;                                                                                  \
    }                                                                                              \
    inline T* T##ConstructCopy(T* e, const T* other)                                               \
    {                                                                                              \
        *e = *other;                                                                               \
        return e;                                                                                  \
    }                                                                                              \
    inline void T##Destruct(T*) {}                                                                 \
    inline T* T##Assign(T* e, const T* other)                                                      \
    {                                                                                              \
        *e = *other;                                                                               \
        return e;                                                                                  \
    }                                                                                              \
    inline bool T##Swap(T* a, T* b)                                                                \
    {                                                                                              \
        T t = *a;                                                                                  \
        *a = *b;                                                                                   \
        *b = t;                                                                                    \
        return true;                                                                               \
    }                                                                                              \
    inline bool T##Equal(const T* a, const T* b)                                                   \
    {                                                                                              \
        return *a == *b;                                                                           \
    }                                                                                              \
    inline bool T##Less(const T* a, const T* b)                                                    \
    {                                                                                              \
        return *a < *b;                                                                            \
    }                                                                                              \
    inline void T##Dump(const T*) {}                                                               \
    template <> struct QelIsScalarCopy_<&T##ConstructCopy>                                         \
    {                                                                                              \
        static constexpr bool value = true;                                                        \
    };

QEL_SCALAR_ELEMENT_DECLARE(QelVoidPtr)
QEL_SCALAR_ELEMENT_DECLARE(QelUint)
QEL_SCALAR_ELEMENT_DECLARE(QelUint16)
QEL_SCALAR_ELEMENT_DECLARE(QelUint32)
QEL_SCALAR_ELEMENT_DECLARE(QelWideChar)
QEL_SCALAR_ELEMENT_DECLARE(QelSizeT)
QEL_SCALAR_ELEMENT_DECLARE(QelInt)
