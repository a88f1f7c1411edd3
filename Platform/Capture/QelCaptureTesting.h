#pragma once
// The virtual back end of the capture layer: a scripted desktop picture, a
// pointer, a cursor and a stack of windows, each window filled with its own
// colour. Scripting calls may come from any thread; the capturers' threads
// see every change at their next call.
#include <cstddef>
#include <cstdint>

#include "QelCapture.h"

extern const QelCaptureOps kQelCaptureVirtualOps;

// Forgets the desktop, windows, cursor, failures and counts: an empty
// desktop of 64 x 48 points, one pixel per point, pointer at (0, 0), a
// 2 x 2 opaque white cursor with its hot spot at (0, 0).
void QelCaptureVirtualReset();
// The desktop's picture in BGRA, packed rows, `scale` pixels per point
// (width and height in pixels). Display images are cut from it.
void QelCaptureVirtualSetDesktop(const uint8_t* pixels, int32_t width, int32_t height,
                                 int32_t scale);
void QelCaptureVirtualSetPointer(int32_t x, int32_t y);
void QelCaptureVirtualSetCursor(const uint8_t* pixels, int32_t width, int32_t height, int32_t hotX,
                                int32_t hotY);
// The next `count` display grabs fail.
void QelCaptureVirtualFailNextGrabs(uint32_t count);
// Fails every open from now on (false: opens work again).
void QelCaptureVirtualFailOpen(bool fail);

struct QelCaptureVirtualWindow
{
    uint32_t id;
    QelCaptureRect bounds;
    int32_t layer;
    int32_t sharingState;
    uint32_t colour; // every pixel, 0xAARRGGBB
    int32_t scale;   // pixels per point of its image (0: 1)
};
// Puts the window on top of the stack (replacing the one with its id).
void QelCaptureVirtualAddWindow(const QelCaptureVirtualWindow& window);
void QelCaptureVirtualRemoveWindow(uint32_t id);
void QelCaptureVirtualSetWindowBounds(uint32_t id, const QelCaptureRect& bounds);
// The window's title and owning application's name (NULL: none).
void QelCaptureVirtualSetWindowNames(uint32_t id, const char* title, const char* owner);
// A hidden window is listed but gives a 1 x 1 image and is not on screen.
void QelCaptureVirtualSetWindowHidden(uint32_t id, bool hidden);

// Sessions opened and closed, display and window grabs since the reset.
struct QelCaptureVirtualCounts
{
    uint32_t opens;
    uint32_t closes;
    uint32_t displayGrabs;
    uint32_t windowGrabs;
};
QelCaptureVirtualCounts QelCaptureVirtualGetCounts();
