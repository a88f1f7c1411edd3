#pragma once
// The device-list engine: Start, Stop, the queries and the change pass of
// every device kind, written once. A kind instantiates
// QelDeviceManagerT<Kind> in its source, where Kind supplies:
//
//   typedef Device, Info, InfoVector;
//   static constexpr bool kHasVirtualEntry;      // the audio kinds
//   bool InfoVectorConstruct(InfoVector*, QelAllocator*); void InfoVectorDestruct(InfoVector*);
//   size_t InfoCount(const InfoVector*); const Info* InfoAt(const InfoVector*, size_t);
//   bool Enumerate(QelDeviceManagerInternal*, InfoVector*);     // the back end's list
//   bool IdMatches(Device*, const Info*); bool IsVirtual(Device*);
//   const QelString* IdOf(Device*);
//   Device* ConstructDevice(QelDeviceManagerInternal*, const Info*);  // NULL Info: the
//                                                                     // virtual entry; logs
//                                                                     failures
//   void DestroyDevice(QelDeviceManagerInternal*, Device*);
//   void UpdateVirtualEntry(QelDeviceManagerInternal*, Device*);  // may Notify event 2
//   bool StartDetector(QelDeviceManagerInternal*); void StopDetector(QelDeviceManagerInternal*);
//   void LogStarted(size_t position); void LogStopped(size_t position);  // counted from 1
//   void LogRemoved(Device*);  // a device the change pass takes out
//
// Change callbacks run with the internal mutex held, on the thread of Start,
// of Stop or of the back end's change processing.
#include <cstring>

#include "QelDeviceManager.h"
#include "SDK/Qel/Utils/QelString.h"

template <class Kind> struct QelDeviceManagerT
{
    typedef typename Kind::Device Device;
    typedef typename Kind::Info Info;
    typedef typename Kind::InfoVector InfoVector;

    static void Report(QelDeviceManagerHandle* handle, int32_t event, Device* device)
    {
        if (handle->callback)
            handle->callback(handle, event, device, handle->callbackData);
    }

    // Sends the event to every started handle in start order.
    static void Notify(QelDeviceManagerInternal* in, int32_t event, Device* device)
    {
        for (QelList_QelDeviceManagerHandlePtrIterator it =
                 QelList_QelDeviceManagerHandlePtrBegin(&in->handles);
             it != QelList_QelDeviceManagerHandlePtrEnd(&in->handles);
             it = QelListNodeOf_<QelListNode_QelDeviceManagerHandlePtr>(it->links.next))
            Report(it->value, event, device);
    }

    static size_t DeviceCount(QelDeviceManagerInternal* in)
    {
        return QelVector_QelVoidPtrSize(&in->devices);
    }
    static Device* DeviceAt(QelDeviceManagerInternal* in, size_t index)
    {
        return static_cast<Device*>(QelVector_QelVoidPtrBegin(&in->devices)[index]);
    }

    // The listed device (not the virtual entry) whose id is `id`, or NULL.
    static Device* FindListed(QelDeviceManagerInternal* in, const char* id)
    {
        for (size_t i = 0; i < DeviceCount(in); ++i)
        {
            Device* device = DeviceAt(in, i);
            if (!Kind::IsVirtual(device) && strcmp(QelStringGetCStr(Kind::IdOf(device)), id) == 0)
                return device;
        }
        return nullptr;
    }

    // Takes the device at index out of the list, tells every handle and
    // destroys it.
    static void RemoveAt(QelDeviceManagerInternal* in, size_t index)
    {
        Device* device = DeviceAt(in, index);
        Kind::LogRemoved(device);
        QelVector_QelVoidPtrErase(&in->devices, QelVector_QelVoidPtrBegin(&in->devices) + index);
        Notify(in, QEL_DEVICE_MANAGER_EVENT_REMOVED, device);
        Kind::DestroyDevice(in, device);
    }

    static bool Append(QelDeviceManagerInternal* in, Device* device)
    {
        void* pointer = device;
        if (!QelVector_QelVoidPtrPushBack(&in->devices, &pointer))
        {
            Kind::DestroyDevice(in, device);
            return false;
        }
        Notify(in, QEL_DEVICE_MANAGER_EVENT_ADDED, device);
        return true;
    }

    // One change pass: false (and nothing changed) when the back end cannot
    // list its devices.
    static bool ProcessChange(QelDeviceManagerInternal* in)
    {
        QelMutexLocker lock(&in->mutex);
        InfoVector list;
        if (!Kind::InfoVectorConstruct(&list, in->allocator))
            return false;
        if (!Kind::Enumerate(in, &list))
        {
            Kind::InfoVectorDestruct(&list);
            return false;
        }
        const size_t listed = Kind::InfoCount(&list);
        // Remove what is gone.
        for (size_t i = DeviceCount(in); i-- > 0;)
        {
            Device* device = DeviceAt(in, i);
            if (Kind::IsVirtual(device))
                continue;
            bool present = false;
            for (size_t k = 0; k < listed && !present; ++k)
                present = Kind::IdMatches(device, Kind::InfoAt(&list, k));
            if (!present)
                RemoveAt(in, i);
        }
        if (Kind::kHasVirtualEntry && DeviceCount(in) == 1 && Kind::IsVirtual(DeviceAt(in, 0)))
            RemoveAt(in, 0);
        // Add what is new, in the order of the enumeration.
        for (size_t k = 0; k < listed; ++k)
        {
            const Info* info = Kind::InfoAt(&list, k);
            bool known = false;
            for (size_t i = 0; i < DeviceCount(in) && !known; ++i)
                known = !Kind::IsVirtual(DeviceAt(in, i)) && Kind::IdMatches(DeviceAt(in, i), info);
            if (known)
                continue;
            if (Kind::kHasVirtualEntry && DeviceCount(in) == 0)
            {
                Device* entry = Kind::ConstructDevice(in, nullptr);
                if (entry)
                    Append(in, entry);
            }
            Device* device = Kind::ConstructDevice(in, info);
            if (device)
                Append(in, device);
        }
        if (Kind::kHasVirtualEntry && DeviceCount(in) > 0 && Kind::IsVirtual(DeviceAt(in, 0)))
            Kind::UpdateVirtualEntry(in, DeviceAt(in, 0));
        Kind::InfoVectorDestruct(&list);
        return true;
    }

    static size_t PositionOf(QelDeviceManagerInternal* in, QelDeviceManagerHandle* handle)
    {
        size_t position = 1;
        for (QelList_QelDeviceManagerHandlePtrIterator it =
                 QelList_QelDeviceManagerHandlePtrBegin(&in->handles);
             it != QelList_QelDeviceManagerHandlePtrEnd(&in->handles);
             it = QelListNodeOf_<QelListNode_QelDeviceManagerHandlePtr>(it->links.next), ++position)
            if (it->value == handle)
                return position;
        return 0;
    }

    static bool Start(QelDeviceManagerInternal* in, QelDeviceManagerHandle* handle,
                      QelDeviceManagerCallback callback, void* userData)
    {
        handle->callback = callback;
        handle->callbackData = userData;
        QelMutexLocker startStop(&in->startStopMutex);
        if (handle->internal)
            return true; // already started
        if (in->startCount == 0)
        {
            if (!ProcessChange(in) || !Kind::StartDetector(in))
                return false;
        }
        QelMutexLocker lock(&in->mutex);
        QelDeviceManagerHandlePtr pointer = handle;
        if (!QelList_QelDeviceManagerHandlePtrPushBack(&in->handles, &pointer))
        {
            if (in->startCount == 0)
                Kind::StopDetector(in);
            return false;
        }
        handle->internal = in;
        ++in->startCount;
        for (size_t i = 0; i < DeviceCount(in); ++i)
            Report(handle, QEL_DEVICE_MANAGER_EVENT_ADDED, DeviceAt(in, i));
        Kind::LogStarted(PositionOf(in, handle));
        return true;
    }

    static void Stop(QelDeviceManagerHandle* handle)
    {
        QelDeviceManagerInternal* in = handle->internal;
        if (!in)
            return;
        QelMutexLocker startStop(&in->startStopMutex);
        {
            QelMutexLocker lock(&in->mutex);
            handle->internal = nullptr;
            for (size_t i = DeviceCount(in); i-- > 0;)
                Report(handle, QEL_DEVICE_MANAGER_EVENT_REMOVED, DeviceAt(in, i));
            const size_t position = PositionOf(in, handle);
            for (QelList_QelDeviceManagerHandlePtrIterator it =
                     QelList_QelDeviceManagerHandlePtrBegin(&in->handles);
                 it != QelList_QelDeviceManagerHandlePtrEnd(&in->handles);
                 it = QelListNodeOf_<QelListNode_QelDeviceManagerHandlePtr>(it->links.next))
                if (it->value == handle)
                {
                    QelList_QelDeviceManagerHandlePtrErase(&in->handles, it);
                    break;
                }
            --in->startCount;
            Kind::LogStopped(position);
        }
        if (in->startCount > 0)
            return;
        Kind::StopDetector(in);
        // Under the mutex: a change pass still running on the back end's
        // thread never meets a half-destroyed list.
        QelMutexLocker lock(&in->mutex);
        for (size_t i = DeviceCount(in); i-- > 0;)
            Kind::DestroyDevice(in, DeviceAt(in, i));
        QelVector_QelVoidPtrClear(&in->devices);
    }

    static size_t Count(QelDeviceManagerHandle* handle)
    {
        QelDeviceManagerInternal* in = handle->internal;
        if (!in)
            return 0;
        QelMutexLocker lock(&in->mutex);
        return DeviceCount(in);
    }

    static Device* At(QelDeviceManagerHandle* handle, size_t index)
    {
        QelDeviceManagerInternal* in = handle->internal;
        if (!in)
            return nullptr;
        QelMutexLocker lock(&in->mutex);
        return index < DeviceCount(in) ? DeviceAt(in, index) : nullptr;
    }
};
