// Native windows and child views for the user interface's windows.
//
// Back ends (a QelWindowOps table each, chosen at the layer's
// initialisation):
// - Linux (kQelWindowXlibOps): Xlib windows with a GLX-capable visual on the
//   display of $DISPLAY, their input read on the main loop (QelMainLoopGetMain
//   when the first window is made); render threads keep their own
//   connections (Platform/Gl);
// - virtual (QelWindowTesting.h): a headless back end that keeps every
//   window's state in memory, records each call and lets tests inject input.
//
// Every rectangle is in top-left coordinates: a top-level window's frame in
// screen coordinates (the whole window with its decorations), a child view's
// frame in its parent view's coordinates.
#ifndef QEL_PLATFORM_WINDOW_H
#define QEL_PLATFORM_WINDOW_H

#include <stddef.h>
#include <stdint.h>

typedef void* QelNativeView; // NULL: no view

typedef struct QelNativeRect
{
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} QelNativeRect;

// Native input and window notifications, delivered to the owner's sink on
// the thread that runs the back end's events (the main thread).
enum
{
    QEL_NATIVE_EVENT_MOUSE_DOWN = 0,
    QEL_NATIVE_EVENT_MOUSE_UP = 1,
    QEL_NATIVE_EVENT_MOUSE_MOVE = 2,
    QEL_NATIVE_EVENT_MOUSE_DRAG = 3, // a move with a button held
    QEL_NATIVE_EVENT_WHEEL = 4,
    QEL_NATIVE_EVENT_KEY_DOWN = 5,
    QEL_NATIVE_EVENT_KEY_UP = 6,
    QEL_NATIVE_EVENT_RESIZED = 7, // frame and client size changed
    QEL_NATIVE_EVENT_MOVED = 8,   // frame origin changed
    QEL_NATIVE_EVENT_CLOSE = 9,
    QEL_NATIVE_EVENT_TIMER = 10,
    QEL_NATIVE_EVENT_CONTEXT_CHANGED = 11,
    QEL_NATIVE_EVENT_USER = 12,
};

typedef struct QelNativeEvent
{
    int32_t kind;
    int32_t x; // client coordinates, top-left origin
    int32_t y;
    int32_t button; // 1 left, 2 right, n + 1 for the platform's other button n
    int32_t clickCount;
    uint8_t shift;
    uint8_t control;
    uint8_t alternate;
    uint8_t command;
    double wheelX; // lines, positive left (the window's record turns it round)
    double wheelY; // lines, positive up
    double wheelZ;
    uint16_t keyCode;
    uint8_t isRepeat;
    uint8_t maximized;
    QelNativeRect frame; // RESIZED, MOVED: the window's frame
    int32_t clientWidth; // RESIZED
    int32_t clientHeight;
} QelNativeEvent;

typedef void (*QelNativeEventSink)(void* owner, const QelNativeEvent* event);

// How the user may resize a top-level window.
enum
{
    QEL_NATIVE_RESIZE_FREE = 0,
    QEL_NATIVE_RESIZE_FIXED = 1,  // the current size only
    QEL_NATIVE_RESIZE_ASPECT = 2, // the client area keeps a : b
};

typedef struct QelWindowOps
{
    const char* name;
    // A top-level window whose client area is `client` (screen coordinates);
    // *frame receives the whole window. NULL on failure.
    QelNativeView (*createTopLevel)(const char* caption, const QelNativeRect* client,
                                    QelNativeEventSink sink, void* owner, QelNativeRect* frame);
    // A child view inside parent at frame. NULL on failure.
    QelNativeView (*createChild)(QelNativeView parent, const QelNativeRect* frame,
                                 QelNativeEventSink sink, void* owner);
    // Also ends the view's timer; no event reaches the sink once it returns.
    void (*destroy)(QelNativeView view);
    // Moves and sizes the view (top level: the whole window); the client size
    // that results is written back.
    void (*setFrame)(QelNativeView view, const QelNativeRect* frame, int32_t* clientWidth,
                     int32_t* clientHeight);
    void (*show)(QelNativeView view);
    void (*hide)(QelNativeView view);
    void (*raise)(QelNativeView view);
    // Child views only: moves the view into another parent view.
    void (*reparent)(QelNativeView view, QelNativeView parent);
    void (*setCaption)(QelNativeView view, const char* caption);
    void (*setBackground)(QelNativeView view, uint8_t r, uint8_t g, uint8_t b);
    // 0 arrow, 1 open hand, 2 crosshair.
    void (*setCursor)(QelNativeView view, int32_t cursor);
    void (*setResizeConstraint)(QelNativeView view, int32_t kind, uint32_t a, uint32_t b);
    // Device pixels per view unit (1 without a view).
    uint32_t (*getPixelScale)(QelNativeView view);
    // The main screen's frame; false (and zeros) without a screen.
    bool (*getMainScreenFrame)(QelNativeRect* frame);
    // Top-level windows: the window covers the main screen while on, and
    // gets its earlier frame back when off.
    void (*setFullScreen)(QelNativeView view, bool on);
    // A repeating TIMER event every `milliseconds` on the main loop until
    // stopped or destroyed; a second start replaces the first.
    void (*startTimer)(QelNativeView view, uint32_t milliseconds);
    void (*stopTimer)(QelNativeView view);
} QelWindowOps;

// The Linux back end.
extern const QelWindowOps kQelWindowXlibOps;

// Chooses the back end (NULL: the Linux back end, also the choice when this
// is never called).
void QelWindowPlatformInitialize(const QelWindowOps* ops);
const QelWindowOps* QelWindowPlatformGetOps();

#endif
