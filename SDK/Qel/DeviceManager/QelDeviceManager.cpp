/*
 * Builds and tears down the two records that the device-list engine works on: the per-kind
 * internal record, with its locks and empty lists, and the client handle, which starts out
 * unattached.
 */
#include "QelDeviceManager.h"

#include "SDK/Qel/Utils/QelListT.h"

QEL_LIST_DEFINE(QelDeviceManagerHandlePtr)

QelDeviceManagerInternal* QelDeviceManagerInternalConstruct(QelDeviceManagerInternal* internal,
                                                            QelAllocator* allocator)
{
    if (!QelMutexConstruct(&internal->mutex))
        return nullptr;
    if (!QelMutexConstruct(&internal->startStopMutex))
    {
        // Undoes the first mutex, so a failed construct leaves nothing to destruct.
        QelMutexDestruct(&internal->mutex);
        return nullptr;
    }
    internal->allocator = allocator;
    QelList_QelDeviceManagerHandlePtrConstructDefault(&internal->handles, allocator);
    QelVector_QelVoidPtrConstructDefault(&internal->devices, allocator);
    internal->startCount = 0;
    internal->backEnd = nullptr;
    return internal;
}

void QelDeviceManagerInternalDestruct(QelDeviceManagerInternal* internal)
{
    QelVector_QelVoidPtrDestruct(&internal->devices);
    QelList_QelDeviceManagerHandlePtrDestruct(&internal->handles);
    QelMutexDestruct(&internal->startStopMutex);
    QelMutexDestruct(&internal->mutex);
}

QelDeviceManagerHandle* QelDeviceManagerHandleConstruct(QelDeviceManagerHandle* handle)
{
    handle->callback = nullptr;
    handle->callbackData = nullptr;
    handle->internal = nullptr;
    return handle;
}

// Only resets the fields. A started handle must be stopped first, since the internal record's list
// would still point to it.
void QelDeviceManagerHandleDestruct(QelDeviceManagerHandle* handle)
{
    QelDeviceManagerHandleConstruct(handle);
}
