#pragma once
// The virtual back end of the camera layer: scripted cameras, their modes,
// frames of a moving test pattern and suspension changes. Every scripted
// change signals the listener, every frame and suspension report reaches the
// sessions, on the calling thread.
// Also the Linux back end's test hooks: the folder it watches and the table
// of system calls it makes on the nodes, with a scripted V4L2 device behind
// such a table.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QelCamera.h"

extern const QelCameraOps kQelCameraVirtualOps;

struct QelCameraVirtualCamera
{
    const char* id;
    const char* name;
    const char* manufacturer;
    int32_t position;
};

// Forgets every camera, mode, failure and count; the listener stays. Open
// sessions stay open (and keep working) until closed.
void QelCameraVirtualReset();
// Adds a camera at the end of the list, or replaces the one with its id in
// place (a new name, say); signals a change.
void QelCameraVirtualAdd(const QelCameraVirtualCamera* camera);
void QelCameraVirtualRemove(const char* id);
// The next `count` listings fail.
void QelCameraVirtualFailNextList(uint32_t count);
// How many change signals were sent.
uint64_t QelCameraVirtualChangeCount();

// The modes the camera lists from now on (as formats of one fixed rate each;
// an interval of 0 stands for 30 frames per second), in this order (duplicates and any
// order allowed: sorting is the camera object's work).
void QelCameraVirtualSetModes(const char* id, const QelCameraMode* modes, size_t count);
// The next `count` opens, starts or mode listings fail.
void QelCameraVirtualFailNextOpen(uint32_t count);
void QelCameraVirtualFailNextStart(uint32_t count);
void QelCameraVirtualFailNextModes(uint32_t count);

enum QelCameraVirtualLayout
{
    QEL_CAMERA_VIRTUAL_TIGHT = 0,      // rows and planes back to back
    QEL_CAMERA_VIRTUAL_PADDED = 1,     // every row followed by 64 unused bytes
    QEL_CAMERA_VIRTUAL_TWO_PLANES = 2, // two-plane formats: chroma apart from luma
};

// One frame of the pattern in each started session's mode, to every started
// session of the camera; the number of sessions reached. Each session counts
// its frames from 0, and the pattern moves with the count.
uint32_t QelCameraVirtualDeliverFrame(const char* id, QelCameraVirtualLayout layout);
// One given picture, in the tight layout of each started session's mode,
// to every such session; the number of sessions reached (a session whose
// mode needs more bytes than given is skipped).
uint32_t QelCameraVirtualDeliverPicture(const char* id, const uint8_t* picture, size_t size);
// One frame to every session of the camera that has been started and is
// stopped now: the frame the system had on its way when the stop came.
uint32_t QelCameraVirtualDeliverLateFrame(const char* id, QelCameraVirtualLayout layout);
// How the camera's frames say it is turned from now on (upright at first).
void QelCameraVirtualSetOrientation(const char* id, QelCameraOrientation orientation);
// Sets the camera's suspended state; every open session hears the change.
void QelCameraVirtualSetSuspended(const char* id, bool suspended);

// What the sessions of one camera saw.
struct QelCameraVirtualInfo
{
    uint32_t openSessions;
    uint32_t startedSessions;
    uint32_t starts; // successful starts since the reset
    uint32_t stops;
    QelCameraMode lastMode; // of the last successful start
    bool lastDropLateFrames;
};
QelCameraVirtualInfo QelCameraVirtualGetInfo(const char* id);

// The pattern: byte `column` of row `row` in plane `plane` of a session's
// frame number `frame` (plane 1 of a two-plane format is the chroma plane;
// packed formats have plane 0 only). Unused padding bytes are 0xEE.
uint8_t QelCameraVirtualPatternByte(uint64_t frame, uint32_t plane, int32_t column, int32_t row);

// The folder whose video* nodes the Linux back end lists and watches
// (NULL: /dev). Set while no listener is installed.
void QelCameraLinuxSetDeviceFolderForTesting(const char* folder);

// Every call the Linux back end makes on a node (poll excepted: it waits on
// the descriptor that `open` gave).
struct QelCameraSystemCalls
{
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
};
// NULL: the real ones.
void QelCameraLinuxSetSystemCallsForTesting(const QelCameraSystemCalls* calls);

// ---------------------------------------------------------------- scripted V4L2 devices
// Devices that answer the V4L2 requests the Linux back end makes, behind the
// table QelCameraScriptedSystemCalls. A device is found by the path the back
// end opens; adding one also creates an empty file at that path, so that the
// back end lists it.

struct QelCameraScriptedFormat
{
    uint32_t pixelFormat; // V4L2 code
    uint32_t width;       // a discrete size, or the largest of a stepwise range
    uint32_t height;
    uint32_t stepWidth = 0; // stepwise sizes from minWidth x minHeight when not 0
    uint32_t stepHeight = 0;
    uint32_t minWidth = 0;
    uint32_t minHeight = 0;
    // Discrete intervals, or with stepwiseIntervals {shortest, longest}; none:
    // the device cannot list intervals.
    std::vector<QelCameraFraction> intervals;
    bool stepwiseIntervals = false;
};

struct QelCameraScriptedDevice
{
    std::string path;
    std::string card;
    std::string driver;
    std::string busInfo;
    uint32_t deviceCaps; // V4L2_CAP_* of the node
    std::vector<QelCameraScriptedFormat> formats;
    uint32_t rowPadding = 0;                // bytes after every row of a packed or planar picture
    uint32_t controls = 0;                  // bit (1 << QelCameraAutomatic) for each the device has
    int setFormatError = 0;                 // errno that VIDIOC_S_FMT answers when not 0
    QelCameraFraction pixelAspect = {1, 1}; // VIDIOC_CROPCAP's, y / x
};

extern const QelCameraSystemCalls kQelCameraScriptedSystemCalls;

// Forgets every device (their files stay).
void QelCameraScriptedReset();
void QelCameraScriptedAdd(const QelCameraScriptedDevice& device);
// Unplugs the device: every request on an open descriptor answers ENODEV, a
// waiting capture wakes up and the device cannot be opened any more. Its
// file stays (delete it for the folder watch to see it go).
void QelCameraScriptedRemove(const char* path);

// What the device has been asked.
struct QelCameraScriptedState
{
    int openDescriptors;
    bool streaming;
    uint32_t buffers;     // mapped streaming buffers
    uint32_t pixelFormat; // of the last VIDIOC_S_FMT
    uint32_t width, height;
    uint32_t bytesPerLine;                              // as answered
    QelCameraFraction interval;                         // of the last VIDIOC_S_PARM ({0, 0}: none)
    std::vector<std::pair<uint32_t, int32_t>> controls; // VIDIOC_S_CTRL in order
    const void* lastFilled; // the mapped buffer the last delivery filled
    int64_t lastDequeued;   // steady-clock time of the last VIDIOC_DQBUF that gave a buffer, ns
};
QelCameraScriptedState QelCameraScriptedGetState(const char* path);

// Fills the next queued buffer with `size` bytes (the picture in the layout
// the last VIDIOC_S_FMT answered), stamps it and makes it ready for
// VIDIOC_DQBUF. False when no buffer is queued.
bool QelCameraScriptedDeliver(const char* path, const void* data, size_t size, int64_t timestampNs,
                              uint32_t timestampFlags);
