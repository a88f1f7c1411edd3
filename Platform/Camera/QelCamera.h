#pragma once
// The cameras of the machine, as the camera list and the camera objects need
// them: the cameras present now, each with a stable id, a display name, a
// manufacturer text and whether it faces backwards, a signal when a camera
// appears or goes, the modes a camera offers, and capture sessions that
// deliver frames and report whether the camera is suspended.
//
// Back ends (a QelCameraOps table each, chosen by QelCameraInitialize):
// - Linux (kQelCameraLinuxOps): the V4L2 video-capture nodes /dev/video*,
//   with hot-plug seen through udev (inotify on /dev where udev does not
//   run) and capture through memory-mapped streaming buffers on a thread per
//   session; every call it makes on a node goes through a table of system
//   calls (QelCameraSystemCalls, QelCameraTesting.h);
// - virtual (QelCameraTesting.h): scripted cameras, modes and frames.
#include <cstddef>
#include <cstdint>

#define QEL_CAMERA_TEXT_SIZE 128

// One camera as the back end lists it.
struct QelCameraEntry
{
    char id[QEL_CAMERA_TEXT_SIZE]; // stable while the camera stays plugged in
    char name[QEL_CAMERA_TEXT_SIZE];
    char manufacturer[QEL_CAMERA_TEXT_SIZE];
    int32_t position; // 1: faces backwards, 0: otherwise
};

// A time in seconds as a fraction (V4L2 describes frame intervals so).
struct QelCameraFraction
{
    uint32_t numerator;
    uint32_t denominator;
};

// One format a camera offers at one size, in the camera's order, with the
// range of frame intervals it accepts: a fixed rate has minInterval equal to
// maxInterval. The format is the media code (see QelCameraMode), with the
// system's pixel formats renamed where the media formats know them by
// another code.
struct QelCameraFormat
{
    uint32_t format;
    int32_t width;
    int32_t height;
    QelCameraFraction minInterval; // the shortest time between frames
    QelCameraFraction maxInterval;
};

// One mode a camera can deliver. The format is the four-character code with
// its first character in the lowest byte (as V4L2 and the media formats
// write it).
struct QelCameraMode
{
    uint32_t format;
    int32_t width;
    int32_t height;
    int64_t interval; // shortest time between frames, ns
};

// One captured frame, valid only during the frame callback. A packed picture
// has one plane; a two-plane picture (luma, then interleaved chroma) has two,
// which may or may not follow each other in memory.
struct QelCameraFrame
{
    uint32_t format;
    int32_t width;
    int32_t height;
    uint32_t planeCount;       // 1 or 2
    const uint8_t* planes[2];  // plane 0 is also the start of `size` bytes
    int32_t bytesPerRow[2];    // of each plane (plane 1: one row of chroma pairs)
    size_t size;               // bytes from plane 0 when the planes are contiguous
    bool timeValid;            // false: the system gave no usable capture time
    int64_t elapsedTime;       // ns, the capture time on the monotonic clock
    uint32_t aspectHorizontal; // pixel aspect ratio: horizontal to vertical spacing
    uint32_t aspectVertical;
    int32_t orientation; // QelCameraOrientation
};

// How the camera is turned against the picture it delivers.
enum QelCameraOrientation
{
    QEL_CAMERA_ORIENTATION_UNKNOWN = 0,
    QEL_CAMERA_ORIENTATION_UPRIGHT = 1,
    QEL_CAMERA_ORIENTATION_UPSIDE_DOWN = 2,
    QEL_CAMERA_ORIENTATION_TURNED_RIGHT = 3,
    QEL_CAMERA_ORIENTATION_TURNED_LEFT = 4,
};

// The automatic adjustments a session can switch on.
enum QelCameraAutomatic
{
    QEL_CAMERA_AUTO_WHITE_BALANCE = 0,
    QEL_CAMERA_AUTO_EXPOSURE = 1,
    QEL_CAMERA_AUTO_FOCUS = 2,
};

struct QelCameraSession;

// Called on a thread of the back end (the virtual one: on the scripting
// thread).
struct QelCameraSessionCallbacks
{
    void (*frame)(void* context, const QelCameraFrame* frame);
    void (*suspended)(void* context, bool suspended);
};

// A camera appeared or went (also: a started camera was unplugged).
// `added` tells which, as far as the system says.
typedef void (*QelCameraChangeFn)(void* context, bool added);

struct QelCameraOps
{
    const char* name;
    // Writes up to capacity entries, in the back end's order; *count
    // receives the number of cameras present. False when the list cannot be
    // read.
    bool (*listCameras)(QelCameraEntry* entries, size_t capacity, size_t* count);
    // One listener (NULL removes it), called on a thread of the back end (the
    // virtual one: on the thread that scripts the change). Once the call
    // that removes or replaces it returns, the old listener is not called
    // again; never called from inside the listener.
    void (*setChangeListener)(QelCameraChangeFn fn, void* context);
    // Writes up to capacity formats of the camera with this id, in the
    // camera's order; *count receives the number of formats. False when the
    // camera is not there or cannot be asked.
    bool (*listFormats)(const char* id, QelCameraFormat* formats, size_t capacity, size_t* count);
    // A capture session on the camera, stopped; NULL when the camera cannot
    // be opened.
    QelCameraSession* (*open)(const char* id, const QelCameraSessionCallbacks* callbacks,
                              void* context);
    // Switches an automatic adjustment on; false when the camera has none.
    bool (*setAutomatic)(QelCameraSession* session, QelCameraAutomatic which);
    // Starts delivering frames in the mode (the nearest the camera has; an
    // interval of 0 leaves the camera's rate as it is): 0, or the system's
    // error code (errno), still stopped, when the camera refuses. Late
    // frames are dropped when dropLateFrames is set.
    int (*start)(QelCameraSession* session, const QelCameraMode* mode, bool dropLateFrames);
    // Stops delivering; a frame already on its way may still arrive.
    void (*stop)(QelCameraSession* session);
    bool (*isSuspended)(QelCameraSession* session);
    // Stops and frees the session. Once it returns no frame callback runs or
    // will come; a suspension report may still be running on another thread
    // (the operating system reports those unsynchronised).
    void (*close)(QelCameraSession* session);
};

// The Linux back end.
extern const QelCameraOps kQelCameraLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelCameraInitialize(const QelCameraOps* ops);
// The fraction in nanoseconds, truncated; 0 for a zero denominator.
int64_t QelCameraFractionToNs(QelCameraFraction fraction);
const QelCameraOps* QelCameraGetOps();
