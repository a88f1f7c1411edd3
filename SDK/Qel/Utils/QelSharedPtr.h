/*
 * Declares a family of reference-counted pointers in C style: one macro writes the two record
 * types for a type name, a second writes their functions, and a third joins both and adds the
 * conversions to the untyped form. Every record carries its own copy of the object pointer,
 * allocator and deleter, while the counts sit in one separate block that all holders of the object
 * reach through ref. Small accessors are inline here; whatever changes a count is only declared
 * and gets its body from the defining macro. A record with a null ref is empty and owns nothing.
 */
#pragma once
// QelSharedPtr_<T> and QelWeakPtr_<T>: shared ownership of one object among
// holders on any threads (see QelContainer.h for the pattern). The object is
// deleted by the release that brings the use count to 0; weak pointers
// observe it and can be locked into a shared pointer while it lives.
//
// QEL_SHARED_PTR_DECLARE(T) in a header (after T's Destruct), and
// QEL_SHARED_PTR_DEFINE(T) (from QelSharedPtrT.h) in one .cpp, give both
// pointer types of T and the conversions to and from the untyped
// QelSharedPtr_void / QelWeakPtr_void:
//   QelSharedPtr_<T>__voidConstructFromOtherSharedPtr(void sp, T sp)
//   QelSharedPtr_void__<T>ConstructFromOtherSharedPtr(T sp, void sp)
// and likewise ...FromOtherWeakPtr and the QelWeakPtr_ forms (target first,
// source second; the name reads "from the first type to the second").
//
// A single pointer record is not atomic: two threads must not modify the
// same record at once. Copies on different threads are fine.
#include <cstdint>

#include "QelContainer.h"

// The count block shared by all holders: 8 bytes from the allocator. The
// weak count holds one extra reference for all shared pointers together.
struct QelSharedPtrRefCount
{
    // Number of shared pointers that own the object. It starts at 1 with the first holder and,
    // once it has reached 0, must not rise again, because the deleter has been started by then.
    // Locking a weak pointer therefore goes through the conditional increment, which leaves a 0 as
    // it is.
    int32_t useCount;
    // Decides how long this block lives, not how long the object does. With two shared and three
    // weak pointers useCount is 2 and weakCount is 4: three for the weak pointers and one for the
    // shared pointers together. When both shared pointers are gone the counts are 0 and 3, so the
    // object is deleted but the block stays readable. The last weak release brings 0 and frees it.
    int32_t weakCount;
};

// Atomic operations on the block.
int32_t QelSharedPtrRefCountGetUseCount(const QelSharedPtrRefCount* ref);
// Adds one owner without any condition, so the caller must already be sure that the use count is
// above 0, normally because the record it copies from holds a reference. Starting from a weak
// pointer that is not certain, and the conditional form below has to be used instead. The engine
// tests ref for null before it calls this, and new callers should do the same.
void QelSharedPtrRefCountIncUseCount(QelSharedPtrRefCount* ref);
// Adds 1 only while the use count is positive (compare-and-swap loop).
bool QelSharedPtrRefCountIncUseCountConditional(QelSharedPtrRefCount* ref);
// Return the new value; below 0 stops the process ("newVal >= 0").
int32_t QelSharedPtrRefCountDecUseCount(QelSharedPtrRefCount* ref);
// Keeps the block, but not the object, alive for one more weak pointer. The source of the new weak
// pointer must hold the block during the call: a shared pointer does so through the common weak
// reference, a weak pointer through its own. The use count plays no part, so a weak pointer whose
// object is already gone can still be copied.
void QelSharedPtrRefCountIncWeakCount(QelSharedPtrRefCount* ref);
// A result of 0 makes the caller responsible for freeing the block, and since the new value comes
// from the atomic step itself, just one release gets to see it. After a result above 0 the caller
// must not touch the block again, because another thread may drop the last reference at any
// moment.
int32_t QelSharedPtrRefCountDecWeakCount(QelSharedPtrRefCount* ref);

// Both records have the same field names, which the engine's templates rely on to copy between
// shared and weak, typed and untyped. A weak pointer carries the allocator and deleter too, so
// that locking it yields a complete shared pointer without a lookup elsewhere. Its object field
// keeps the address after the object is deleted, so lock first and use the pointer only through
// the result. T is pasted into the names and must be a single plain identifier; a qualified name
// such as A::B or a pointer type does not work.
#define QEL_SHARED_PTR_RECORDS_(T, Object)                                                         \
    typedef void (*QelSharedPtr_##T##Deleter)(Object * object, QelAllocator * allocator);          \
    struct QelSharedPtr_##T                                                                        \
    {                                                                                              \
        QelSharedPtrRefCount* ref;                                                                 \
        Object* object;                                                                            \
        QelAllocator* allocator;                                                                   \
        QelSharedPtr_##T##Deleter deleter;                                                         \
    };                                                                                             \
    struct QelWeakPtr_##T                                                                          \
    {                                                                                              \
        QelSharedPtrRefCount* ref;                                                                 \
        Object* object;                                                                            \
        QelAllocator* allocator;                                                                   \
        QelSharedPtr_##T##Deleter deleter;                                                         \
    };

// The Construct functions write into raw storage and release nothing, while Assign, Swap, Reset
// and Destruct expect a record that was constructed before. Get lends the pointer without adding a
// reference. Equal and Less look at object addresses only, so two cleared records are equal, and
// weak pointers compare without regard to whether the object still lives. Less goes through
// uintptr_t because < on pointers to unrelated objects has no specified order. The functions
// ending in an underscore change a count but leave the record's fields alone, so each increment
// needs its own matching decrement.
#define QEL_SHARED_PTR_FUNCTIONS_(T, Object)                                                       \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructDefault(QelSharedPtr_##T* sp);                    \
    QelSharedPtr_##T* QelSharedPtr_##T##Construct(QelSharedPtr_##T* sp, Object* object,            \
                                                  QelAllocator* allocator);                        \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructWithDeleter(QelSharedPtr_##T* sp, Object* object, \
                                                             QelSharedPtr_##T##Deleter deleter,    \
                                                             QelAllocator* allocator);             \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructCopy(QelSharedPtr_##T* sp,                        \
                                                      const QelSharedPtr_##T* other);              \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructFromWeakPtr(QelSharedPtr_##T* sp,                 \
                                                             const QelWeakPtr_##T* wp);            \
    void QelSharedPtr_##T##Destruct(QelSharedPtr_##T* sp);                                         \
    QelSharedPtr_##T* QelSharedPtr_##T##Assign(QelSharedPtr_##T* sp,                               \
                                               const QelSharedPtr_##T* other);                     \
    bool QelSharedPtr_##T##Swap(QelSharedPtr_##T* a, QelSharedPtr_##T* b);                         \
    void QelSharedPtr_##T##Reset(QelSharedPtr_##T* sp);                                            \
    inline Object* QelSharedPtr_##T##Get(const QelSharedPtr_##T* sp)                               \
    {                                                                                              \
        return sp->object;                                                                         \
    }                                                                                              \
    int32_t QelSharedPtr_##T##UseCount(const QelSharedPtr_##T* sp);                                \
    bool QelSharedPtr_##T##Unique(const QelSharedPtr_##T* sp);                                     \
    inline QelSharedPtr_##T##Deleter QelSharedPtr_##T##GetDeleter(const QelSharedPtr_##T* sp)      \
    {                                                                                              \
        return sp->deleter;                                                                        \
    }                                                                                              \
    inline QelAllocator* QelSharedPtr_##T##GetAllocator(const QelSharedPtr_##T* sp)                \
    {                                                                                              \
        return sp->allocator;                                                                      \
    }                                                                                              \
    inline bool QelSharedPtr_##T##Equal(const QelSharedPtr_##T* a, const QelSharedPtr_##T* b)      \
    {                                                                                              \
        return a->object == b->object;                                                             \
    }                                                                                              \
    inline bool QelSharedPtr_##T##Less(const QelSharedPtr_##T* a, const QelSharedPtr_##T* b)       \
    {                                                                                              \
        return reinterpret_cast<uintptr_t>(a->object) < reinterpret_cast<uintptr_t>(b->object);    \
    }                                                                                              \
    bool QelSharedPtr_##T##IncUseCount_(QelSharedPtr_##T* sp);                                     \
    bool QelSharedPtr_##T##IncUseCountConditional_(QelSharedPtr_##T* sp);                          \
    void QelSharedPtr_##T##DecUseCount_(QelSharedPtr_##T* sp);                                     \
    inline void QelSharedPtr_##T##Dump(const QelSharedPtr_##T*) {}                                 \
    QelWeakPtr_##T* QelWeakPtr_##T##ConstructDefault(QelWeakPtr_##T* wp);                          \
    QelWeakPtr_##T* QelWeakPtr_##T##ConstructFromSharedPtr(QelWeakPtr_##T* wp,                     \
                                                           const QelSharedPtr_##T* sp);            \
    QelWeakPtr_##T* QelWeakPtr_##T##ConstructCopy(QelWeakPtr_##T* wp,                              \
                                                  const QelWeakPtr_##T* other);                    \
    void QelWeakPtr_##T##Destruct(QelWeakPtr_##T* wp);                                             \
    QelWeakPtr_##T* QelWeakPtr_##T##Assign(QelWeakPtr_##T* wp, const QelWeakPtr_##T* other);       \
    QelWeakPtr_##T* QelWeakPtr_##T##AssignFromSharedPtr(QelWeakPtr_##T* wp,                        \
                                                        const QelSharedPtr_##T* sp);               \
    bool QelWeakPtr_##T##Swap(QelWeakPtr_##T* a, QelWeakPtr_##T* b);                               \
    void QelWeakPtr_##T##Reset(QelWeakPtr_##T* wp);                                                \
    int32_t QelWeakPtr_##T##UseCount(const QelWeakPtr_##T* wp);                                    \
    bool QelWeakPtr_##T##Expired(const QelWeakPtr_##T* wp);                                        \
    inline bool QelWeakPtr_##T##Equal(const QelWeakPtr_##T* a, const QelWeakPtr_##T* b)            \
    {                                                                                              \
        return a->object == b->object;                                                             \
    }                                                                                              \
    inline bool QelWeakPtr_##T##Less(const QelWeakPtr_##T* a, const QelWeakPtr_##T* b)             \
    {                                                                                              \
        return reinterpret_cast<uintptr_t>(a->object) < reinterpret_cast<uintptr_t>(b->object);    \
    }                                                                                              \
    inline QelAllocator* QelWeakPtr_##T##GetAllocator(const QelWeakPtr_##T* wp)                    \
    {                                                                                              \
        return wp->allocator;                                                                      \
    }                                                                                              \
    bool QelWeakPtr_##T##IncWeakCount_(QelWeakPtr_##T* wp);                                        \
    void QelWeakPtr_##T##DecWeakCount_(QelWeakPtr_##T* wp);                                        \
    inline void QelWeakPtr_##T##Dump(const QelWeakPtr_##T*) {}

// The untyped form: its default deleter deletes nothing (it cannot know the
// object's type); give a deleter when the pointer owns the object.
QEL_SHARED_PTR_RECORDS_(void, void)
QEL_SHARED_PTR_FUNCTIONS_(void, void)

#define QEL_SHARED_PTR_DECLARE(T)                                                                  \
    QEL_SHARED_PTR_RECORDS_(T, T)                                                                  \
    QEL_SHARED_PTR_FUNCTIONS_(T, T)                                                                \
    QelSharedPtr_void* QelSharedPtr_##T##__voidConstructFromOtherSharedPtr(                        \
        QelSharedPtr_void* sp, const QelSharedPtr_##T* other);                                     \
    QelSharedPtr_##T* QelSharedPtr_void__##T##ConstructFromOtherSharedPtr(                         \
        QelSharedPtr_##T* sp, const QelSharedPtr_void* other);                                     \
    QelSharedPtr_void* QelSharedPtr_##T##__voidConstructFromOtherWeakPtr(                          \
        QelSharedPtr_void* sp, const QelWeakPtr_##T* other);                                       \
    QelSharedPtr_##T* QelSharedPtr_void__##T##ConstructFromOtherWeakPtr(                           \
        QelSharedPtr_##T* sp, const QelWeakPtr_void* other);                                       \
    QelWeakPtr_void* QelWeakPtr_##T##__voidConstructFromOtherWeakPtr(QelWeakPtr_void* wp,          \
                                                                     const QelWeakPtr_##T* other); \
    QelWeakPtr_##T* QelWeakPtr_void__##T##ConstructFromOtherWeakPtr(QelWeakPtr_##T* wp,            \
                                                                    const QelWeakPtr_void* other); \
    QelWeakPtr_void* QelWeakPtr_##T##__voidConstructFromOtherSharedPtr(                            \
        QelWeakPtr_void* wp, const QelSharedPtr_##T* other);                                       \
    QelWeakPtr_##T* QelWeakPtr_void__##T##ConstructFromOtherSharedPtr(                             \
        QelWeakPtr_##T* wp, const QelSharedPtr_void* other);
