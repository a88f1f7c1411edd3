#pragma once
// The two camera back ends behind the camera dispatch
// (QelVideoCapturerImplementation.cpp), both over the camera layer
// (Platform/Camera): the V4L2 one, which turns format ranges into modes,
// matches a start against the device's formats and converts padded or split
// frames; and the legacy one, which offers fixed rates up to 30 frames per
// second only. What they share lives here too.
#include <vector>

#include "Platform/Camera/QelCamera.h"
#include "QelVideoCapturer.h"
#include "SDK/Qel/Os/QelLog.h"

struct QelVideoCapturerImplementation;

struct QelVideoCapturerImplementationOps
{
    // Opens the camera and appends its modes to the camera's list; NULL when
    // the camera cannot be opened.
    QelVideoCapturerImplementation* (*construct)(QelVideoCapturer* camera);
    bool (*start)(QelVideoCapturerImplementation* implementation);
    bool (*stop)(QelVideoCapturerImplementation* implementation);
};

extern const QelVideoCapturerImplementationOps kQelVideoCapturerImplementationV4l2;
extern const QelVideoCapturerImplementationOps kQelVideoCapturerImplementationLegacy;

// One camera's back end: its session on the camera layer and the formats the
// camera listed when it was opened.
struct QelVideoCapturerImplementation
{
    const QelVideoCapturerImplementationOps* ops;
    QelVideoCapturer* capturer;
    QelCameraSession* session;
    bool drop; // late frames may be dropped; applied at the next start
    std::vector<QelCameraFormat> formats;
    // A rate slower than any the device offers at the size: the device runs
    // at its slowest and only one frame per keepInterval (ns) is passed on,
    // the next one due at nextKeep (0: none kept yet). Set before a start.
    int64_t keepInterval;
    int64_t deviceInterval;
    QelTime nextKeep;
};

// The camera's session with these frame callbacks, and its formats (none when
// they cannot be read); NULL when the camera cannot be opened.
QelVideoCapturerImplementation*
QelVideoCapturerImplementationOpen(QelVideoCapturer* camera,
                                   const QelCameraSessionCallbacks* callbacks);
// Closes the session (no frame arrives once it returns) and frees the object.
void QelVideoCapturerImplementationClose(QelVideoCapturerImplementation* implementation);
// Passes a suspension report of the layer on to the camera.
void QelVideoCapturerImplementationOnSuspended(void* camera, bool suspended);

// How a captured frame becomes a QelVideoFrame.
struct QelVideoCapturerFrameRules
{
    bool planar420;    // 4:2:0 formats have known row lengths, and split planes are joined
    uint32_t rotation; // degrees
    bool mirrored;
    QelTime elapsedTime; // ns
    QelTime timestamp;   // wall clock, ns
};
// Builds the frame (pointing into the layer's buffer when its rows are tight,
// converted into a 4:2:0 image when they are padded or its planes lie apart)
// and hands it to QelVideoCapturerAddFrame.
void QelVideoCapturerImplementationDeliver(QelVideoCapturer* camera, const QelCameraFrame* frame,
                                           const QelVideoCapturerFrameRules* rules);

// The media code of a native code: 32 is "ARGB", a code of 40 or more is
// itself, anything else is 0 (none).
uint32_t QelVideoCapturerNativeFormat(uint32_t code);
// Whether the 4:2:0 converter reads the media code.
bool QelVideoCapturerIsConvertible(uint32_t code);
// Appends a mode to the camera's list.
void QelVideoCapturerAddMode(QelVideoCapturer* camera, uint32_t code, int32_t width, int32_t height,
                             int64_t interval);
uint32_t QelVideoCapturerCode(const char* text);
QelLogCategory QelVideoCapturerLogCategory();
