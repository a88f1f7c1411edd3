#pragma once
// The camera list of the process: one QelVideoCapturer per camera the back
// end enumerates, kept current by the back end's change signal (each signal
// enumerates again and compares), reported to any number of handles. A
// listed camera matches an enumerated one when id and name both equal, so a
// camera whose name changes is removed and added again.
#include <cstddef>
#include <cstdint>

#include "QelDeviceManager.h"
#include "QelVideoCapturer.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// One enumerated camera.
struct QelVideoCapturerDeviceInfo
{
    QelString name;
    QelString manufacturer;
    QelString id;
    int32_t position; // 1: faces backwards
};

// NULL when a string cannot be copied (nothing left allocated).
QelVideoCapturerDeviceInfo* QelVideoCapturerDeviceInfoConstruct(QelVideoCapturerDeviceInfo* info,
                                                                const char* name,
                                                                const char* manufacturer,
                                                                const char* id,
                                                                QelAllocator* allocator);
QelVideoCapturerDeviceInfo*
QelVideoCapturerDeviceInfoConstructCopy(QelVideoCapturerDeviceInfo* info,
                                        const QelVideoCapturerDeviceInfo* other);
QelVideoCapturerDeviceInfo*
QelVideoCapturerDeviceInfoAssign(QelVideoCapturerDeviceInfo* info,
                                 const QelVideoCapturerDeviceInfo* other);
void QelVideoCapturerDeviceInfoDestruct(QelVideoCapturerDeviceInfo* info);
// Name, manufacturer and id; not the position.
bool QelVideoCapturerDeviceInfoEqual(const QelVideoCapturerDeviceInfo* a,
                                     const QelVideoCapturerDeviceInfo* b);
int32_t QelVideoCapturerDeviceInfoGetPosition(const QelVideoCapturerDeviceInfo* info);
void QelVideoCapturerDeviceInfoSetPosition(QelVideoCapturerDeviceInfo* info, int32_t position);

QEL_VECTOR_DECLARE(QelVideoCapturerDeviceInfo)

typedef QelDeviceManagerHandle QelVideoCapturerManager;

bool QelVideoCapturerManagerInitialize();
void QelVideoCapturerManagerUninitialize();

QelVideoCapturerManager* QelVideoCapturerManagerConstruct(QelVideoCapturerManager* handle);
void QelVideoCapturerManagerDestruct(QelVideoCapturerManager* handle);
bool QelVideoCapturerManagerStart(QelVideoCapturerManager* handle,
                                  QelDeviceManagerCallback callback, void* callbackData);
void QelVideoCapturerManagerStop(QelVideoCapturerManager* handle);
// True and nothing done while no handle is started; else one change pass.
bool QelVideoCapturerManagerRescan();
size_t QelVideoCapturerManagerGetNumOfCapturers(QelVideoCapturerManager* handle);
QelVideoCapturer* QelVideoCapturerManagerGetCapturerAt(QelVideoCapturerManager* handle,
                                                       size_t index);
// The first listed camera that is not suspended; NULL when none.
QelVideoCapturer* QelVideoCapturerManagerGetDefaultDevice(QelVideoCapturerManager* handle);
// One change pass, as the back end runs it on its change signal.
bool QelVideoCapturerManagerInternalProcessDeviceChange(QelDeviceManagerInternal* internal);
