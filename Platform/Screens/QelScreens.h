#pragma once
// The displays of the machine, as the screen list needs them: each with a
// stable id, its place on the desktop, the usable part of it, its pixel
// density, rotation and primary status, and what its EDID says about it; a
// signal on the main loop when the arrangement changes.
//
// Back ends (a QelScreensOps table each, chosen by QelScreensInitialize):
// - Linux (kQelScreensLinuxOps): the XRandR 1.5 monitors of the X server
//   named by $DISPLAY; the change signal comes from XRandR and from the
//   root window's work-area property, read on the main loop;
// - virtual (QelScreensTesting.h): scripted displays.
#include <cstddef>
#include <cstdint>

#include "Platform/MainLoop/QelMainLoop.h"

#define QEL_SCREENS_TEXT_SIZE 64
// Vendor or product not known (no EDID).
#define QEL_SCREENS_UNKNOWN 0xFFFFFFFFu

// {left, top, right, bottom}; right and bottom are exclusive.
struct QelScreensRect
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// One display as the back end lists it. Coordinates are those of the X root
// window (origin at its top-left corner, y down).
struct QelScreensEntry
{
    // Stable while the display stays connected: on X11 the atom of the
    // monitor's name, which also names the monitor to capture.
    uint32_t id;
    QelScreensRect bounds;
    QelScreensRect workArea;    // bounds less panels and docks
    uint32_t horizontalDensity; // dots per inch, truncated
    uint32_t verticalDensity;
    bool primary;
    uint32_t rotation;                // degrees, clockwise: 0, 90, 180 or 270
    bool builtIn;                     // the computer's own panel (eDP, LVDS, DSI)
    uint32_t vendor;                  // EDID manufacturer id, as the two bytes read big-endian
    uint32_t product;                 // EDID product code
    char name[QEL_SCREENS_TEXT_SIZE]; // EDID display product name; "" when none
};

// What an EDID block says of its display.
struct QelScreensEdid
{
    uint32_t vendor;
    uint32_t product;
    char name[QEL_SCREENS_TEXT_SIZE]; // "" when the block names no product
};

// Reads the base block of an EDID: false (and out untouched) unless the
// data holds at least one block with the fixed header and a good checksum.
bool QelScreensParseEdid(const uint8_t* data, size_t size, QelScreensEdid* out);

typedef void (*QelScreensChangeFn)(void* context);

struct QelScreensWatcher;

struct QelScreensOps
{
    const char* name;
    // Writes up to capacity entries in the order the system lists the
    // displays; *count receives the number of displays. False when they
    // cannot be read.
    bool (*listScreens)(QelScreensEntry* entries, size_t capacity, size_t* count);
    // Calls fn(context) on the loop's thread after the displays changed (a
    // burst of changes may give one call). NULL when changes cannot be
    // watched.
    QelScreensWatcher* (*watch)(QelMainLoop* loop, QelScreensChangeFn fn, void* context);
    // Once it returns fn is not running and is not called again. Any
    // thread, also from fn.
    void (*unwatch)(QelScreensWatcher* watcher);
};

// The Linux back end.
extern const QelScreensOps kQelScreensLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelScreensInitialize(const QelScreensOps* ops);
const QelScreensOps* QelScreensGetOps();
