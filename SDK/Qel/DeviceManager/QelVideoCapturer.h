#pragma once
// One camera: its identity, the modes it can deliver (sorted, without
// duplicates), the mode it was last started with, and the callbacks through
// which frames and suspension changes reach the owner. Everything that
// touches the system goes through the camera back end
// (QelVideoCapturerBackEnd.h), which fills the mode list at construction and
// hands every captured frame to QelVideoCapturerAddFrame.
#include <cstdint>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

// One camera mode.
struct QelVideoCapturerCapability
{
    QelMediaFormat mediaFormat;
    int32_t width;
    int32_t height;
    int64_t minFrameInterval; // ns
};

QelVideoCapturerCapability* QelVideoCapturerCapabilityConstruct(
    QelVideoCapturerCapability* capability, const QelMediaFormat* mediaFormat, int32_t width,
    int32_t height, int64_t minFrameInterval); // 0: 33333333 (30 frames per second)
QelVideoCapturerCapability*
QelVideoCapturerCapabilityConstructCopy(QelVideoCapturerCapability* capability,
                                        const QelVideoCapturerCapability* other);
QelVideoCapturerCapability*
QelVideoCapturerCapabilityAssign(QelVideoCapturerCapability* capability,
                                 const QelVideoCapturerCapability* other);
void QelVideoCapturerCapabilityDestruct(QelVideoCapturerCapability* capability);
bool QelVideoCapturerCapabilitySwap(QelVideoCapturerCapability* capability,
                                    QelVideoCapturerCapability* other);
bool QelVideoCapturerCapabilityEqual(const QelVideoCapturerCapability* a,
                                     const QelVideoCapturerCapability* b);
// Smaller height, then smaller width, then the longer interval (the slower
// mode), then the media format order.
bool QelVideoCapturerCapabilityLess(const QelVideoCapturerCapability* a,
                                    const QelVideoCapturerCapability* b);
const QelMediaFormat*
QelVideoCapturerCapabilityGetPreferredMediaFormat(const QelVideoCapturerCapability* capability);
const QelMediaFormat*
QelVideoCapturerCapabilityGetMediaFormat(const QelVideoCapturerCapability* capability);
int32_t QelVideoCapturerCapabilityGetWidth(const QelVideoCapturerCapability* capability);
int32_t QelVideoCapturerCapabilityGetHeight(const QelVideoCapturerCapability* capability);
int64_t QelVideoCapturerCapabilityGetMinFrameInterval(const QelVideoCapturerCapability* capability);
int64_t QelVideoCapturerCapabilityGetFrameInterval(const QelVideoCapturerCapability* capability);
int64_t QelVideoCapturerCapabilityGetMaxSamplingRate(const QelVideoCapturerCapability* capability);

QEL_VECTOR_DECLARE(QelVideoCapturerCapability)

struct QelVideoCapturer;

// The frame lives only for the call.
typedef void (*QelVideoCapturerFrameCallback)(QelVideoCapturer* camera, QelVideoFrame* frame,
                                              void* userData);
typedef void (*QelVideoCapturerSuspendCallback)(QelVideoCapturer* camera, void* data);

struct QelVideoCapturer
{
    QelMutex mutex;         // identity, list, state, configuration, position, user data
    QelMutex callbackMutex; // the three callbacks and the running marks
    int32_t state;          // 0 started, 1 stopping, 2 stopped
    bool started;
    bool suspendedCallbackRunning;
    bool unsuspendedCallbackRunning;
    QelString name;
    QelString id;
    QelString manufacturer;
    int32_t position; // 1: faces backwards
    QelVector_QelVideoCapturerCapability capabilities;
    void* backEnd;
    QelAllocator* allocator;
    QelVideoCapturerFrameCallback frameCallback;
    void* userData;
    QelVideoCapturerSuspendCallback suspendedCallback;
    void* suspendedData;
    QelVideoCapturerSuspendCallback unsuspendedCallback;
    void* unsuspendedData;
    QelVideoCapturerCapability configuration;
    bool dropLateFrames;
};

// Module: registers the "QelVideoCapturer" category and initialises the back end.
bool QelVideoCapturerInitialize();
void QelVideoCapturerUninitialize();

QelVideoCapturer* QelVideoCapturerConstructWithImplementation(
    QelVideoCapturer* camera, const QelString* name, const QelString* id,
    const QelString* manufacturer, void* backEndArgument, bool staticList, QelAllocator* allocator);
QelVideoCapturer* QelVideoCapturerConstruct(QelVideoCapturer* camera, const QelString* name,
                                            const QelString* id, const QelString* manufacturer,
                                            QelAllocator* allocator);
QelVideoCapturer* QelVideoCapturerConstructWithStaticList(QelVideoCapturer* camera,
                                                          const QelString* name,
                                                          const QelString* id,
                                                          const QelString* manufacturer,
                                                          QelAllocator* allocator);
// Cameras cannot be copied: both always give NULL.
QelVideoCapturer* QelVideoCapturerConstructCopy(QelVideoCapturer* camera, QelVideoCapturer* other);
QelVideoCapturer* QelVideoCapturerAssign(QelVideoCapturer* camera, QelVideoCapturer* other);
void QelVideoCapturerDestruct(QelVideoCapturer* camera);
// By id only.
bool QelVideoCapturerEqual(const QelVideoCapturer* camera, const QelVideoCapturer* other);

const QelString* QelVideoCapturerGetName(const QelVideoCapturer* camera);
const QelString* QelVideoCapturerGetId(const QelVideoCapturer* camera);
const QelString* QelVideoCapturerGetManufacturer(const QelVideoCapturer* camera);
uint32_t QelVideoCapturerGetNumOfCapabilities(QelVideoCapturer* camera);
// NULL when index >= count.
const QelVideoCapturerCapability* QelVideoCapturerGetCapabilityAt(QelVideoCapturer* camera,
                                                                  uint32_t index);
bool QelVideoCapturerGetCapabilities(QelVideoCapturer* camera,
                                     QelVector_QelVideoCapturerCapability* out);

// A started camera is left as it is (true). A NULL format takes capability
// 0's; an interval of 0 means 30 frames per second.
bool QelVideoCapturerStart(QelVideoCapturer* camera, uint32_t width, uint32_t height,
                           const QelMediaFormat* mediaFormat, int64_t frameInterval,
                           QelVideoCapturerFrameCallback callback, void* userData);
// Clears the frame callback first, on every call: once Stop has begun no
// frame reaches the old callback.
void QelVideoCapturerStop(QelVideoCapturer* camera);
int32_t QelVideoCapturerGetState(QelVideoCapturer* camera);
void QelVideoCapturerSetState(QelVideoCapturer* camera, int32_t state);
bool QelVideoCapturerIsStarted(QelVideoCapturer* camera);
QelVideoCapturerCapability QelVideoCapturerGetConfiguration(QelVideoCapturer* camera);
bool QelVideoCapturerSetConfiguration_(QelVideoCapturer* camera,
                                       const QelVideoCapturerCapability* capability);
int64_t QelVideoCapturerGetFrameInterval(QelVideoCapturer* camera);
int64_t QelVideoCapturerGetTargetSamplingRate(QelVideoCapturer* camera);
void QelVideoCapturerSetUserData(QelVideoCapturer* camera, void* userData);
void* QelVideoCapturerGetUserData(QelVideoCapturer* camera);
void QelVideoCapturerSetPosition(QelVideoCapturer* camera, int32_t position);
int32_t QelVideoCapturerGetPosition(QelVideoCapturer* camera);
bool QelVideoCapturerGetLocation(QelVideoCapturer* camera);
void QelVideoCapturerDropLateFrames(QelVideoCapturer* camera, bool drop);
bool QelVideoCapturerIsSuspended(QelVideoCapturer* camera);
bool QelVideoCapturerRegisterSuspendedCallback(QelVideoCapturer* camera,
                                               QelVideoCapturerSuspendCallback callback,
                                               void* data);
bool QelVideoCapturerRegisterUnsuspendedCallback(QelVideoCapturer* camera,
                                                 QelVideoCapturerSuspendCallback callback,
                                                 void* data);
bool QelVideoCapturerHasPropertySheet(QelVideoCapturer* camera);
bool QelVideoCapturerHasDeviceDialog(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchPropertySheet(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchPropertySheetDialog(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchDeviceDialog(QelVideoCapturer* camera);

// Called by the back end: every captured frame (on its capture thread) and
// every change of the suspended state.
bool QelVideoCapturerAddFrame(QelVideoCapturer* camera, QelVideoFrame* frame);
bool QelVideoCapturerNotifySuspended(QelVideoCapturer* camera);
bool QelVideoCapturerNotifyUnsuspended(QelVideoCapturer* camera);
