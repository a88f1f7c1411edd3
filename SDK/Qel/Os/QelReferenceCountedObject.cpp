#include "QelReferenceCountedObject.h"

#include <atomic>

QelReferenceCountedObject*
QelReferenceCountedObjectConstruct(QelReferenceCountedObject* object,
                                   QelReferenceCountedObjectDestroyFn destroy)
{
    object->referenceCount = 1;
    object->destroy = destroy;
    return object;
}

int32_t QelReferenceCountedObjectAddReference(QelReferenceCountedObject* object)
{
    return std::atomic_ref<int32_t>(object->referenceCount)
               .fetch_add(1, std::memory_order_relaxed) +
           1;
}

int32_t QelReferenceCountedObjectRemoveReference(QelReferenceCountedObject* object)
{
    // acq_rel: the thread that destroys sees every write made by the others
    // before they let go of their references.
    int32_t count =
        std::atomic_ref<int32_t>(object->referenceCount).fetch_sub(1, std::memory_order_acq_rel) -
        1;
    if (count == 0)
    {
        return object->destroy(object);
    }
    return count;
}

void QelReferenceCountedObjectDestruct(QelReferenceCountedObject*) {}
