#pragma once
// The virtual back end of the camera layer: scripted cameras, their modes,
// frames of a moving test pattern and suspension changes. Every scripted
// change signals the listener, every frame and suspension report reaches the
// sessions, on the calling thread.
// Also the Linux back end's test hook: the folder it watches.
#include <cstddef>
#include <cstdint>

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

// The modes the camera lists from now on, in this order (duplicates and any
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
// One frame to every session of the camera that has been started and is
// stopped now: the frame the system had on its way when the stop came.
uint32_t QelCameraVirtualDeliverLateFrame(const char* id, QelCameraVirtualLayout layout);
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
