#pragma once
// Pictures of the displays and of application windows, as the desktop and
// window capturers need them: the image of a display rectangle, the mouse
// pointer and the cursor's image, the list of windows with their bounds,
// layer and sharing state, and the image of one window.
//
// Coordinates are pixels of the whole desktop (the root window's), with the
// origin at the top left. Images are "BGRA" (memory order blue, green, red,
// alpha; alpha premultiplied), rows top-down, width x 4 bytes each, packed.
//
// Back ends (a QelCaptureOps table each, chosen by QelCaptureInitialize):
// - Linux (kQelCaptureLinuxOps): X11 on $DISPLAY, display images through
//   MIT-SHM (XGetImage where the server has no shared memory), the cursor
//   through XFixes, window images through Composite (XGetImage without it);
// - virtual (QelCaptureTesting.h): a scripted desktop, windows and cursor.
#include <cstddef>
#include <cstdint>

struct QelCaptureRect
{
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Pixels owned by the session that produced them, writable, valid until the
// session's next image of the same kind (display or window) or its close.
struct QelCaptureImage
{
    uint8_t* pixels;
    int32_t width;
    int32_t height;
};

// The cursor's picture, owned by the session, valid until its next cursor
// read or its close.
struct QelCaptureCursor
{
    const uint8_t* pixels; // BGRA, premultiplied, width x 4 bytes per row
    int32_t width;
    int32_t height;
    int32_t hotX; // the pointer's position inside the picture
    int32_t hotY;
};

// One window as the window list describes it.
struct QelCaptureWindowInfo
{
    QelCaptureRect bounds; // the window's area on the desktop
    int32_t layer;         // 0: an ordinary window; docks, menus, tooltips,
                           // notifications and override-redirect windows more
    int32_t sharingState;  // 0: its contents may not be read
    bool onScreen;         // mapped and shown
};

// One connection to the window system, used by one thread at a time.
struct QelCaptureSession;

struct QelCaptureOps
{
    const char* name;
    // NULL when the window system cannot be reached.
    QelCaptureSession* (*open)();
    void (*close)(QelCaptureSession* session);
    // The desktop's pixels inside the area (alpha 255). The image may be
    // larger than the area where the display has more pixels than points;
    // false when the area cannot be read (a display just unplugged).
    bool (*grabDisplay)(QelCaptureSession* session, const QelCaptureRect* area,
                        QelCaptureImage* image);
    // The mouse pointer's position on the desktop.
    bool (*getPointer)(QelCaptureSession* session, int32_t* x, int32_t* y);
    bool (*getCursor)(QelCaptureSession* session, QelCaptureCursor* cursor);
    // The windows' ids from the bottom of the stacking order to its top;
    // up to capacity written, *count receives how many there are. False when
    // the list cannot be read.
    bool (*listWindows)(QelCaptureSession* session, uint32_t* ids, size_t capacity, size_t* count);
    // False when the window is not there.
    bool (*getWindowInfo)(QelCaptureSession* session, uint32_t id, QelCaptureWindowInfo* info);
    // The window's own pixels; a hidden (unmapped or minimised) window gives
    // a 1 x 1 image. False when the window cannot be read.
    bool (*grabWindow)(QelCaptureSession* session, uint32_t id, QelCaptureImage* image);
    // The window's title (UTF-8: _NET_WM_NAME, else WM_NAME) and the name of
    // the application that owns it (the class of WM_CLASS), each cut to its
    // buffer; "" where the window has none. False when the window is not
    // there.
    bool (*getWindowNames)(QelCaptureSession* session, uint32_t id, char* title, size_t titleSize,
                           char* owner, size_t ownerSize);
};

// The Linux back end.
extern const QelCaptureOps kQelCaptureLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelCaptureInitialize(const QelCaptureOps* ops);
const QelCaptureOps* QelCaptureGetOps();

// Draws the cursor's picture over the image, scaled to width x height with
// its top left corner at (x, y), premultiplied "over" blending, clipped to
// the image.
void QelCaptureDrawCursor(const QelCaptureImage* image, const QelCaptureCursor* cursor, int32_t x,
                          int32_t y, int32_t width, int32_t height);
