#pragma once
// The operations the camera object calls on its platform back end. The back
// end fills the camera's capability list when it is constructed, delivers
// frames to QelVideoCapturerAddFrame and suspension changes to
// QelVideoCapturerNotifySuspended / QelVideoCapturerNotifyUnsuspended from its
// own threads.
#include "QelVideoCapturer.h"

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
bool QelVideoCapturerHasPropertySheet_(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchPropertySheet_(QelVideoCapturer* camera);
bool QelVideoCapturerLaunchPropertySheetDialog_(QelVideoCapturer* camera);
