/*
 * Implements the counting behind both pointer kinds as static templates, which the macros further
 * down wrap in thin functions with the declared names. A new block starts with one use and one
 * weak reference; shared copies add uses and weak pointers add weak references. The release that
 * ends the uses runs the deleter and then gives up the shared pointers' common weak reference, and
 * whichever release brings the weak count to 0 frees the block. The functions that construct
 * overwrite raw storage, whereas assigning and releasing read the old fields and so need a
 * constructed record.
 */
#pragma once
// The shared/weak pointer engine. Include only in the .cpp that generates
// instances with QEL_SHARED_PTR_DEFINE(T).
#include "QelSharedPtr.h"

// Works on any pointer record with the fields {ref, object, allocator,
// deleter}, so that one engine serves the typed and the untyped forms.
struct QelSharedPtrEngine
{
    // Gives a block whose counts already stand for its first shared pointer, so Construct has no
    // increment to make. Returns null when the allocator has no memory.
    static QelSharedPtrRefCount* NewBlock(QelAllocator* allocator)
    {
        // The size asked for here is also the size handed back in ReleaseShared and ReleaseWeak.
        // If the block ever changes its type or gets extra bytes, all three places have to change
        // together.
        auto* ref = static_cast<QelSharedPtrRefCount*>(
            QelAllocatorAllocate(allocator, sizeof(QelSharedPtrRefCount)));
        if (ref)
        {
            // Plain writes are enough, since no other thread can know the block before a record
            // that points to it is passed on.
            ref->useCount = 1;
            // This is the weak reference that the shared pointers hold in common. ReleaseShared
            // gives it up once, after the deleter, however many shared pointers there were.
            ref->weakCount = 1;
        }
        return ref;
    }
    // Makes a record empty without releasing anything. On a record that still holds a reference
    // this would lose it, so Reset releases first; ConstructDefault may call it directly because
    // its storage holds nothing yet.
    template <class R> static void Clear(R* r)
    {
        r->ref = nullptr;
        // Cleared along with ref because Get, Equal and Less read the object field without looking
        // at ref.
        r->object = nullptr;
        r->allocator = nullptr;
        r->deleter = nullptr;
    }
    // Copies the fields across typed and untyped records.
    template <class R, class S> static void CopyFields(R* r, const S* s)
    {
        // Only the pointer to the block is copied, not a reference to it. Each caller has to bring
        // the count into line itself, before or after this call, or the block would be released
        // once too often.
        r->ref = s->ref;
        // From an untyped record this turns void* into T* with no check at run time. The caller of
        // a conversion must know that the object really is a T.
        r->object = static_cast<decltype(r->object)>(s->object);
        r->allocator = s->allocator;
        // The cast is needed because the typed and untyped deleters differ in their first
        // parameter. The deleter chosen at construction travels with every copy, so a record
        // converted to the untyped form does not fall back to the untyped default.
        r->deleter = reinterpret_cast<decltype(r->deleter)>(s->deleter);
    }
    // Copies everything except ref, for the assignments in which both records already have the
    // same block. No count may change there, so leaving ref out makes plain that no reference
    // moves.
    template <class R, class S> static void CopyTarget(R* r, const S* s)
    {
        r->object = static_cast<decltype(r->object)>(s->object);
        r->allocator = s->allocator;
        r->deleter = reinterpret_cast<decltype(r->deleter)>(s->deleter);
    }

    // Gives up one use and, if it was the last, the object and perhaps the block. The fields are
    // not cleared, so releasing the same record twice would take away a reference that belongs to
    // another holder; Reset clears the record afterwards for that reason, while Destruct leaves it
    // as dead storage.
    template <class R> static void ReleaseShared(R* r)
    {
        // Kept in a local because the block is still needed after the deleter has run, when the
        // record may no longer exist.
        QelSharedPtrRefCount* ref = r->ref;
        // An empty record ends here before any count is touched. With two holders the first
        // release gets 1 and returns; the second gets 0 and goes on. The decrement returns its own
        // result, so two threads releasing at once cannot both take the deleting path.
        if (!ref || QelSharedPtrRefCountDecUseCount(ref) > 0)
            return;
        // The deleter may free the record itself (an object holding the
        // last pointer to itself): nothing of it is read afterwards.
        QelAllocator* allocator = r->allocator;
        // Without a deleter the object is left alone, but the block is still released below. The
        // deleter also gets the allocator, since it is the one that returns the object's storage.
        if (r->deleter)
            r->deleter(r->object, allocator);
        // This must come after the deleter, as the common weak reference keeps the block alive
        // while the object is destroyed. Take an object that holds a weak pointer to itself, with
        // use 1 and weak 2: the use count goes to 0, the deleter destructs the inner weak pointer
        // and weak goes to 1, and this line brings it to 0 and frees the block. In the other order
        // the inner release would free the block and its own count would be dropped in between.
        if (QelSharedPtrRefCountDecWeakCount(ref) == 0)
            QelAllocatorDeallocate(allocator, ref, sizeof(QelSharedPtrRefCount));
    }
    // Gives up one weak reference and at most frees the block. The object and the deleter are
    // never touched here, as ending the object's life belongs to ReleaseShared alone.
    template <class R> static void ReleaseWeak(R* w_)
    {
        QelSharedPtrRefCount* ref = w_->ref;
        // With one shared and one weak pointer the weak count is 2, so releasing the weak one
        // gives 1 and returns: the block is still needed by the shared pointer. An empty record
        // returns before the decrement.
        if (!ref || QelSharedPtrRefCountDecWeakCount(ref) != 0)
            return;
        // The shared pointers keep their common weak reference until the use count has reached 0
        // and the deleter has returned. A weak count of 0 with uses left would mean that some
        // increment and decrement did not match.
        QEL_CONTAINER_ASSERT_("QelSharedPtrRefCountGetUseCount(w_->ref) == 0",
                              QelSharedPtrRefCountGetUseCount(ref) == 0);
        // The allocator comes from this record, not from the block, which has no room for it. It
        // is the one that supplied the block, because copying between records takes it along.
        QelAllocatorDeallocate(w_->allocator, ref, sizeof(QelSharedPtrRefCount));
    }

    // Makes the first owner of an object. Call it once per object: a second call on the same
    // pointer would make a second block with its own counts, and each would run the deleter.
    // Further owners come from copying. The object is not tested for null; a null one gets a block
    // as well and reaches the deleter as null.
    template <class R, class O, class D>
    static R* Construct(R* r, O* object, D deleter, QelAllocator* allocator)
    {
        QelSharedPtrRefCount* ref = NewBlock(allocator);
        // On failure nothing has been written to the record and the object has not been deleted.
        // The caller still owns the object, and must not destruct the record unless it had been
        // constructed earlier.
        if (!ref)
            return nullptr;
        r->ref = ref;
        r->object = object;
        r->allocator = allocator;
        r->deleter = deleter;
        return r;
    }
    // Serves copies of the same type and the conversions between typed and untyped shared
    // pointers. The result shares the source's block, so a T pointer with a use count of 1 and its
    // untyped copy show 2 on both sides.
    template <class R, class S> static R* ConstructCopy(R* r, const S* s)
    {
        CopyFields(r, s);
        // The plain increment is enough because the source holds a use for the whole call, so the
        // count cannot be 0. An empty source simply gives another empty record.
        if (r->ref)
            QelSharedPtrRefCountIncUseCount(r->ref);
        return r;
    }
    // Locking: a new owner only while the object is alive.
    template <class R, class W> static R* ConstructFromWeak(R* r, const W* w)
    {
        // Copied before it is known whether the object lives, so none of these fields may be used
        // until the next step has won a reference. The block itself can be read, since the weak
        // pointer holds it.
        CopyFields(r, w);
        // Test and increment must be one atomic step. If the count were read as 1 and raised
        // separately, the last owner could delete the object in between. From 1 the count goes to
        // 2 and the record is returned; from 0 it stays 0 and locking fails, as it does for an
        // empty weak pointer.
        if (r->ref && QelSharedPtrRefCountIncUseCountConditional(r->ref))
            return r;
        // No reference was gained, so ref must be null for a later Destruct to do nothing. The
        // other fields keep what was copied, which is why callers should go by the returned null
        // and not by the object pointer.
        r->ref = nullptr;
        return nullptr;
    }
    template <class R, class S> static R* Assign(R* r, const S* s)
    {
        // Covers assigning a record to itself, two holders of the same object and two empty
        // records. The target gives up one reference and takes one on the same block, so the count
        // is right as it stands.
        if (r->ref == s->ref)
        {
            CopyTarget(r, s);
            return r;
        }
        // The source's reference is taken first, while the target still has its old one. Assigning
        // a holder of block B (use 1) over one of block A (use 3) raises B to 2 here, and the
        // release below lowers A to 2.
        if (s->ref)
            QelSharedPtrRefCountIncUseCount(s->ref);
        // If the target was the last owner, its old object is deleted during this call, and the
        // destructor code runs before the new value is in place.
        ReleaseShared(r);
        // Has to follow the release, which finds the old block, object and deleter in these same
        // fields. Copying first would release the new block and leave the old one with a count too
        // many.
        CopyFields(r, s);
        return r;
    }
    // Makes a weak pointer from either kind of source, which is why it takes a second type. It
    // does not ask whether the object lives: from an expired weak pointer comes another expired
    // one, on the same block.
    template <class W, class S> static W* ConstructWeak(W* w, const S* s)
    {
        CopyFields(w, s);
        // Only the weak count goes up. A first weak pointer beside a single owner changes the
        // counts from use 1, weak 1 to use 1, weak 2, so it does not delay the deletion of the
        // object.
        if (w->ref)
            QelSharedPtrRefCountIncWeakCount(w->ref);
        return w;
    }
    // Takes the same steps as Assign, but on the weak count, and accepts a shared or a weak
    // source.
    template <class W, class S> static W* AssignWeak(W* w, const S* s)
    {
        // Also true when the source is a shared pointer to the object already observed. The target
        // keeps its own weak reference, so nothing is to be added or dropped.
        if (w->ref == s->ref)
        {
            CopyTarget(w, s);
            return w;
        }
        if (s->ref)
            QelSharedPtrRefCountIncWeakCount(s->ref);
        // May free the old block if this was its last reference, but cannot delete an object. It
        // needs the old ref and allocator, so the fields are replaced only afterwards.
        ReleaseWeak(w);
        CopyFields(w, s);
        return w;
    }
    // Exchanges the whole records and leaves the counts alone, because each block has as many
    // holders after the swap as before. Neither object can be deleted by it. Both records are
    // written, so no other thread may use either during the call.
    template <class R> static bool Swap(R* a, R* b)
    {
        // The records are plain structs without constructors or destructors, so this temporary is
        // not a holder and needs no release.
        R t = *a;
        *a = *b;
        *b = t;
        return true;
    }
    // Works for both kinds of record and gives 0 for an empty one, so Expired is true for an empty
    // weak pointer as well as for one whose object is gone. A value above 0 is only a snapshot, as
    // other threads may change it at once; to use the object, lock the weak pointer instead of
    // testing the count. A 0 read from a block is final, since locking never raises it.
    template <class R> static int32_t UseCount(const R* r)
    {
        return r->ref ? QelSharedPtrRefCountGetUseCount(r->ref) : 0;
    }
};

// Both pointer types of one object type (T, or void for the untyped form).
#define QEL_SHARED_PTR_FUNCTIONS_DEFINE_(T, Object, DefaultDeleter)                                \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructDefault(QelSharedPtr_##T* sp)                     \
    {                                                                                              \
        QelSharedPtrEngine::Clear(sp);                                                             \
        return sp;                                                                                 \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_##T##Construct(QelSharedPtr_##T* sp, Object* object,            \
                                                  QelAllocator* allocator)                         \
    {                                                                                              \
        return QelSharedPtrEngine::Construct(sp, object, DefaultDeleter, allocator);               \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructWithDeleter(QelSharedPtr_##T* sp, Object* object, \
                                                             QelSharedPtr_##T##Deleter deleter,    \
                                                             QelAllocator* allocator)              \
    {                                                                                              \
        return QelSharedPtrEngine::Construct(sp, object, deleter, allocator);                      \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructCopy(QelSharedPtr_##T* sp,                        \
                                                      const QelSharedPtr_##T* other)               \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructCopy(sp, other);                                       \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_##T##ConstructFromWeakPtr(QelSharedPtr_##T* sp,                 \
                                                             const QelWeakPtr_##T* wp)             \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructFromWeak(sp, wp);                                      \
    }                                                                                              \
    void QelSharedPtr_##T##Destruct(QelSharedPtr_##T* sp)                                          \
    {                                                                                              \
        QelSharedPtrEngine::ReleaseShared(sp);                                                     \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_##T##Assign(QelSharedPtr_##T* sp,                               \
                                               const QelSharedPtr_##T* other)                      \
    {                                                                                              \
        return QelSharedPtrEngine::Assign(sp, other);                                              \
    }                                                                                              \
    bool QelSharedPtr_##T##Swap(QelSharedPtr_##T* a, QelSharedPtr_##T* b)                          \
    {                                                                                              \
        return QelSharedPtrEngine::Swap(a, b);                                                     \
    }                                                                                              \
    void QelSharedPtr_##T##Reset(QelSharedPtr_##T* sp)                                             \
    {                                                                                              \
        QelSharedPtrEngine::ReleaseShared(sp);                                                     \
        QelSharedPtrEngine::Clear(sp);                                                             \
    }                                                                                              \
    int32_t QelSharedPtr_##T##UseCount(const QelSharedPtr_##T* sp)                                 \
    {                                                                                              \
        return QelSharedPtrEngine::UseCount(sp);                                                   \
    }                                                                                              \
    bool QelSharedPtr_##T##Unique(const QelSharedPtr_##T* sp)                                      \
    {                                                                                              \
        return sp->ref && QelSharedPtrRefCountGetUseCount(sp->ref) == 1;                           \
    }                                                                                              \
    bool QelSharedPtr_##T##IncUseCount_(QelSharedPtr_##T* sp)                                      \
    {                                                                                              \
        if (sp->ref)                                                                               \
            QelSharedPtrRefCountIncUseCount(sp->ref);                                              \
        return true;                                                                               \
    }                                                                                              \
    bool QelSharedPtr_##T##IncUseCountConditional_(QelSharedPtr_##T* sp)                           \
    {                                                                                              \
        return sp->ref && QelSharedPtrRefCountIncUseCountConditional(sp->ref);                     \
    }                                                                                              \
    void QelSharedPtr_##T##DecUseCount_(QelSharedPtr_##T* sp)                                      \
    {                                                                                              \
        QelSharedPtrEngine::ReleaseShared(sp);                                                     \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_##T##ConstructDefault(QelWeakPtr_##T* wp)                           \
    {                                                                                              \
        QelSharedPtrEngine::Clear(wp);                                                             \
        return wp;                                                                                 \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_##T##ConstructFromSharedPtr(QelWeakPtr_##T* wp,                     \
                                                           const QelSharedPtr_##T* sp)             \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructWeak(wp, sp);                                          \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_##T##ConstructCopy(QelWeakPtr_##T* wp, const QelWeakPtr_##T* other) \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructWeak(wp, other);                                       \
    }                                                                                              \
    void QelWeakPtr_##T##Destruct(QelWeakPtr_##T* wp)                                              \
    {                                                                                              \
        QelSharedPtrEngine::ReleaseWeak(wp);                                                       \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_##T##Assign(QelWeakPtr_##T* wp, const QelWeakPtr_##T* other)        \
    {                                                                                              \
        return QelSharedPtrEngine::AssignWeak(wp, other);                                          \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_##T##AssignFromSharedPtr(QelWeakPtr_##T* wp,                        \
                                                        const QelSharedPtr_##T* sp)                \
    {                                                                                              \
        return QelSharedPtrEngine::AssignWeak(wp, sp);                                             \
    }                                                                                              \
    bool QelWeakPtr_##T##Swap(QelWeakPtr_##T* a, QelWeakPtr_##T* b)                                \
    {                                                                                              \
        return QelSharedPtrEngine::Swap(a, b);                                                     \
    }                                                                                              \
    void QelWeakPtr_##T##Reset(QelWeakPtr_##T* wp)                                                 \
    {                                                                                              \
        QelSharedPtrEngine::ReleaseWeak(wp);                                                       \
        QelSharedPtrEngine::Clear(wp);                                                             \
    }                                                                                              \
    int32_t QelWeakPtr_##T##UseCount(const QelWeakPtr_##T* wp)                                     \
    {                                                                                              \
        return QelSharedPtrEngine::UseCount(wp);                                                   \
    }                                                                                              \
    bool QelWeakPtr_##T##Expired(const QelWeakPtr_##T* wp)                                         \
    {                                                                                              \
        return QelSharedPtrEngine::UseCount(wp) == 0;                                              \
    }                                                                                              \
    bool QelWeakPtr_##T##IncWeakCount_(QelWeakPtr_##T* wp)                                         \
    {                                                                                              \
        if (wp->ref)                                                                               \
            QelSharedPtrRefCountIncWeakCount(wp->ref);                                             \
        return true;                                                                               \
    }                                                                                              \
    void QelWeakPtr_##T##DecWeakCount_(QelWeakPtr_##T* wp)                                         \
    {                                                                                              \
        QelSharedPtrEngine::ReleaseWeak(wp);                                                       \
    }

// Use it at file scope where T is complete and its Destruct is declared, as the default deleter
// needs both. That deleter sits in an unnamed namespace, private to the .cpp, and fits only
// objects allocated singly with sizeof(T) from the allocator given to Construct; for others, such
// as a member of a larger object, use ConstructWithDeleter. The conversions add no logic: shared
// to shared copies, weak to shared locks and may return null, and the forms that make a weak
// pointer add a weak reference.
#define QEL_SHARED_PTR_DEFINE(T)                                                                   \
    namespace                                                                                      \
    {                                                                                              \
    /* Destroys the object and gives its storage back with the size of a T. */                     \
    void QelSharedPtr_##T##DefaultDeleter_(T* object, QelAllocator* allocator)                     \
    {                                                                                              \
        T##Destruct(object);                                                                       \
        QelAllocatorDeallocate(allocator, object, sizeof(T));                                      \
    }                                                                                              \
    }                                                                                              \
    QEL_SHARED_PTR_FUNCTIONS_DEFINE_(T, T, QelSharedPtr_##T##DefaultDeleter_)                      \
    QelSharedPtr_void* QelSharedPtr_##T##__voidConstructFromOtherSharedPtr(                        \
        QelSharedPtr_void* sp, const QelSharedPtr_##T* other)                                      \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructCopy(sp, other);                                       \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_void__##T##ConstructFromOtherSharedPtr(                         \
        QelSharedPtr_##T* sp, const QelSharedPtr_void* other)                                      \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructCopy(sp, other);                                       \
    }                                                                                              \
    QelSharedPtr_void* QelSharedPtr_##T##__voidConstructFromOtherWeakPtr(                          \
        QelSharedPtr_void* sp, const QelWeakPtr_##T* other)                                        \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructFromWeak(sp, other);                                   \
    }                                                                                              \
    QelSharedPtr_##T* QelSharedPtr_void__##T##ConstructFromOtherWeakPtr(                           \
        QelSharedPtr_##T* sp, const QelWeakPtr_void* other)                                        \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructFromWeak(sp, other);                                   \
    }                                                                                              \
    QelWeakPtr_void* QelWeakPtr_##T##__voidConstructFromOtherWeakPtr(QelWeakPtr_void* wp,          \
                                                                     const QelWeakPtr_##T* other)  \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructWeak(wp, other);                                       \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_void__##T##ConstructFromOtherWeakPtr(QelWeakPtr_##T* wp,            \
                                                                    const QelWeakPtr_void* other)  \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructWeak(wp, other);                                       \
    }                                                                                              \
    QelWeakPtr_void* QelWeakPtr_##T##__voidConstructFromOtherSharedPtr(                            \
        QelWeakPtr_void* wp, const QelSharedPtr_##T* other)                                        \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructWeak(wp, other);                                       \
    }                                                                                              \
    QelWeakPtr_##T* QelWeakPtr_void__##T##ConstructFromOtherSharedPtr(                             \
        QelWeakPtr_##T* wp, const QelSharedPtr_void* other)                                        \
    {                                                                                              \
        return QelSharedPtrEngine::ConstructWeak(wp, other);                                       \
    }
