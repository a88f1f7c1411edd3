#pragma once
// The cameras of the machine, as the camera list needs them: the cameras
// present now, each with a stable id, a display name, a manufacturer text and
// whether it faces backwards, and a signal when a camera appears or goes.
//
// Back ends (a QelCameraOps table each, chosen by QelCameraInitialize):
// - Linux (kQelCameraLinuxOps): the V4L2 video-capture nodes /dev/video*,
//   with hot-plug seen through inotify on /dev;
// - virtual (QelCameraTesting.h): scripted cameras.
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

// A camera appeared or went.
typedef void (*QelCameraChangeFn)(void* context);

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
};

// The Linux back end.
extern const QelCameraOps kQelCameraLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelCameraInitialize(const QelCameraOps* ops);
const QelCameraOps* QelCameraGetOps();
