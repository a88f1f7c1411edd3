#pragma once
// An atomic reference count embedded in the record it counts. Exactly one
// caller sees the count reach 0 and runs the destroy callback.
#include <cstdint>

struct QelReferenceCountedObject;
typedef int32_t (*QelReferenceCountedObjectDestroyFn)(QelReferenceCountedObject* object);

struct QelReferenceCountedObject
{
    int32_t referenceCount; // changed only by atomic additions
    QelReferenceCountedObjectDestroyFn destroy;
};

QelReferenceCountedObject*
QelReferenceCountedObjectConstruct(QelReferenceCountedObject* object,
                                   QelReferenceCountedObjectDestroyFn destroy);
int32_t QelReferenceCountedObjectAddReference(QelReferenceCountedObject* object);
// The new count, or the destroy callback's result when the count reached 0.
int32_t QelReferenceCountedObjectRemoveReference(QelReferenceCountedObject* object);
void QelReferenceCountedObjectDestruct(QelReferenceCountedObject* object);
