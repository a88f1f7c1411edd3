/*
 * Keeps the use and weak counts of shared pointers by atomic operations on plain int32_t fields.
 * Each decrement returns the new count, which tells a caller whether it was the last holder. The
 * closing macro generates the pointer functions for void.
 */
#include "QelSharedPtr.h"

#include <atomic>

#include "SDK/Qel/Os/QelAssert.h"
#include "QelSharedPtrT.h"

// Increments need no ordering; a decrement releases the holder's writes and
// the one that reaches 0 acquires everyone's before deleting.
int32_t QelSharedPtrRefCountGetUseCount(const QelSharedPtrRefCount* ref)
{
    // atomic_ref needs a non-const object, though this only loads. Other threads may change the
    // count before the caller looks at it.
    return std::atomic_ref<int32_t>(const_cast<QelSharedPtrRefCount*>(ref)->useCount)
        .load(std::memory_order_acquire);
}

void QelSharedPtrRefCountIncUseCount(QelSharedPtrRefCount* ref)
{
    std::atomic_ref<int32_t>(ref->useCount).fetch_add(1, std::memory_order_relaxed);
}

bool QelSharedPtrRefCountIncUseCountConditional(QelSharedPtrRefCount* ref)
{
    std::atomic_ref<int32_t> count(ref->useCount);
    int32_t current = count.load(std::memory_order_relaxed);
    // A count of 0 must stay 0, or an object whose last holder has gone would be revived. A failed
    // exchange reloads current, so the test runs again on the fresh value.
    while (current > 0)
    {
        if (count.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return true;
    }
    return false;
}

int32_t QelSharedPtrRefCountDecUseCount(QelSharedPtrRefCount* ref)
{
    // fetch_sub returns the old count, hence the - 1. When two holders let go at once from 2,
    // exactly one gets 0.
    const int32_t newVal =
        std::atomic_ref<int32_t>(ref->useCount).fetch_sub(1, std::memory_order_acq_rel) - 1;
    QEL_ASSERT(newVal >= 0);
    return newVal;
}

void QelSharedPtrRefCountIncWeakCount(QelSharedPtrRefCount* ref)
{
    std::atomic_ref<int32_t>(ref->weakCount).fetch_add(1, std::memory_order_relaxed);
}

int32_t QelSharedPtrRefCountDecWeakCount(QelSharedPtrRefCount* ref)
{
    const int32_t newVal =
        std::atomic_ref<int32_t>(ref->weakCount).fetch_sub(1, std::memory_order_acq_rel) - 1;
    QEL_ASSERT(newVal >= 0);
    return newVal;
}

QEL_SHARED_PTR_FUNCTIONS_DEFINE_(void, void, nullptr)
