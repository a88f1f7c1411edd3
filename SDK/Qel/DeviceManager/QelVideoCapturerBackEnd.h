#pragma once
// The operations the camera object calls on its platform back end. The back
// end fills the camera's capability list when it is constructed, delivers
// frames to QelVideoCapturerAddFrame and suspension changes to
// QelVideoCapturerNotifySuspended / QelVideoCapturerNotifyUnsuspended from its
// own threads.
#include "QelVideoCapturer.h"
#include "QelVideoCapturerManager.h"

// Which camera back end the process uses, decided on first use and kept:
// true for the V4L2 one, false for the legacy one (ZELTO_VIDEO_FRAMEWORK
// "QTKit", in any case). The camera list asks on its own.
bool QelVideoCapturerUseAVFoundation();
bool QelVideoCapturerManagerUseAVCapture();

bool QelVideoCapturerInitialize_();
void QelVideoCapturerUninitialize_();
// Store the back end in camera->backEnd and append the camera's modes to
// camera->capabilities; NULL when the camera cannot be opened.
QelVideoCapturer* QelVideoCapturerConstruct_(QelVideoCapturer* camera);
QelVideoCapturer* QelVideoCapturerConstructWithStaticList_(QelVideoCapturer* camera);
// Once it returns no frame is delivered any more.
void QelVideoCapturerDestruct_(QelVideoCapturer* camera);
bool QelVideoCapturerConstructCopy_(QelVideoCapturer* camera, QelVideoCapturer* other);
bool QelVideoCapturerAssign_(QelVideoCapturer* camera, QelVideoCapturer* other);
// Reads the camera's configuration.
bool QelVideoCapturerStart_(QelVideoCapturer* camera);
bool QelVideoCapturerStop_(QelVideoCapturer* camera);
bool QelVideoCapturerIsSuspended_(QelVideoCapturer* camera);
void QelVideoCapturerDropLateFrames_(QelVideoCapturer* camera, bool drop);
bool QelVideoCapturerRegisterSuspendStateChange_(QelVideoCapturer* camera);
bool QelVideoCapturerChangeConfiguration_(QelVideoCapturer* camera); // false: not supported
bool QelVideoCapturerHasPropertySheet_(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchPropertySheet_(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchPropertySheetDialog_(QelVideoCapturer* camera);

// The camera list's back end: the cameras present now and a change signal
// that runs QelVideoCapturerManagerInternalProcessDeviceChange.
bool QelVideoCapturerManagerInitialize_();
void QelVideoCapturerManagerUninitialize_();
bool QelVideoCapturerManagerConstruct_(QelDeviceManagerInternal* internal);
void QelVideoCapturerManagerDestruct_(QelDeviceManagerInternal* internal);
// Runs one change pass, then listens to the change signal.
bool QelVideoCapturerManagerStartDeviceDetector_(QelDeviceManagerInternal* internal);
// Once it returns no change pass of the signal runs or will come.
bool QelVideoCapturerManagerStopDeviceDetector_(QelDeviceManagerInternal* internal);
bool QelVideoCapturerManagerGetDeviceList_(QelDeviceManagerInternal* internal,
                                           QelVector_QelVideoCapturerDeviceInfo* list);
