#pragma once
// The virtual back end of the camera layer: scripted cameras. Every scripted
// change signals the listener on the calling thread, after the change.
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

// Forgets every camera and failure; the listener stays.
void QelCameraVirtualReset();
// Adds a camera at the end of the list, or replaces the one with its id in
// place (a new name, say); signals a change.
void QelCameraVirtualAdd(const QelCameraVirtualCamera* camera);
void QelCameraVirtualRemove(const char* id);
// The next `count` listings fail.
void QelCameraVirtualFailNextList(uint32_t count);
// How many change signals were sent.
uint64_t QelCameraVirtualChangeCount();

// The folder whose video* nodes the Linux back end lists and watches
// (NULL: /dev). Set while no listener is installed.
void QelCameraLinuxSetDeviceFolderForTesting(const char* folder);
