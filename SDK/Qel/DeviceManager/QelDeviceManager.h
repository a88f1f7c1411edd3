#pragma once
// What every device list shares (microphones, speakers, cameras): one
// process-wide internal record per kind, created by the kind's initialise
// function, and any number of handles that clients start on it. A started
// handle hears of every listed device through its change callback: event 0
// for each device present when it starts and each one that appears, 1 for
// each one that goes (and for every device when the handle stops; the
// object is destroyed right after the call), 2 when the virtual default
// entry of an audio kind stands for another physical device.
//
// The algorithm lives once, in QelDeviceManagerT.h, which a kind's source
// instantiates with its device type and back end.
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelVector.h"

enum QelDeviceManagerEvent
{
    QEL_DEVICE_MANAGER_EVENT_ADDED = 0,
    QEL_DEVICE_MANAGER_EVENT_REMOVED = 1,
    QEL_DEVICE_MANAGER_EVENT_DEFAULT_SWITCHED = 2
};

struct QelDeviceManagerInternal;
struct QelDeviceManagerHandle;

typedef void (*QelDeviceManagerCallback)(QelDeviceManagerHandle* handle, int32_t event,
                                         void* device, void* userData);

// What a client holds.
struct QelDeviceManagerHandle
{
    QelDeviceManagerCallback callback;
    void* callbackData;
    QelDeviceManagerInternal* internal; // while started, else NULL
};

typedef QelDeviceManagerHandle* QelDeviceManagerHandlePtr;
QEL_SCALAR_ELEMENT_DECLARE(QelDeviceManagerHandlePtr)
QEL_LIST_DECLARE(QelDeviceManagerHandlePtr)

// The process-wide record of one kind. Locks are taken in the order
// start-stop mutex, then mutex.
struct QelDeviceManagerInternal
{
    QelMutex mutex;          // the device list and the handle list
    QelMutex startStopMutex; // serialises Start and Stop of every handle
    QelAllocator* allocator;
    QelList_QelDeviceManagerHandlePtr handles; // started handles, in start order
    QelVector_QelVoidPtr devices;              // device objects, in the order added
    uint32_t startCount;
    void* backEnd; // the kind's back end (change flag, thread, listeners)
};

QelDeviceManagerInternal* QelDeviceManagerInternalConstruct(QelDeviceManagerInternal* internal,
                                                            QelAllocator* allocator);
// The device list must be empty (the last Stop empties it).
void QelDeviceManagerInternalDestruct(QelDeviceManagerInternal* internal);

QelDeviceManagerHandle* QelDeviceManagerHandleConstruct(QelDeviceManagerHandle* handle);
// Does not stop the handle.
void QelDeviceManagerHandleDestruct(QelDeviceManagerHandle* handle);

// The device layer as one unit, under one reference count: the runtime
// utilities, the OS layer, this module's own entry, the speaker list, the
// microphone list, the camera list, the display and window capturers and
// the video-file and sound-file capturers, initialised in that order and
// uninitialised in reverse by the last release. An entry that fails undoes
// the ones before it, in reverse order, and leaves the layer down.
bool QelDeviceManagerInitialize();
void QelDeviceManagerUninitialize();
// The module's own entry: the "QelDeviceManager" category and the
// process-wide window-capture mutex.
bool QelDeviceManagerInit();
void QelDeviceManagerUninit();
// Recursive; exists while the module is up.
QelMutex* QelDeviceManagerGetWindowCapturerMutex();
