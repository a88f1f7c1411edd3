#pragma once
// A window that shows a stream of video pictures: a native top-level window,
// a child view of another QelWindow, or a child view inside a view the host
// application owns. Each window owns one render thread, "QelWindow
// Renderer", fed by a bounded queue of picture copies: producers hand in
// frames from any thread, the thread draws them in order with the window's
// OpenGL renderer, between them the buffer limit, an optional lip-sync delay
// and a smoothness sleep that keeps the drawing pace close to the source's.
#include <atomic>
#include <cstdint>

#include "Platform/Window/QelWindow.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelDeque.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Utils/QelRectangle.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "QelLabel.h"
#include "QelOpenGlRenderer.h"

// One queued picture.
struct QelWindowImage
{
    QelYuv420Image image; // copies share the planes
    QelTime elapsedTime;  // orders pictures for lip-sync and smoothness
    uint32_t parNumerator;
    uint32_t parDenominator;
    uint8_t sync;     // a caller waits for this picture
    uint8_t dropMark; // discarded without being drawn
};

QelWindowImage* QelWindowImageConstruct(QelWindowImage* w, const QelYuv420Image* image,
                                        QelTime elapsedTime, uint32_t parNumerator,
                                        uint32_t parDenominator, uint8_t sync);
QelWindowImage* QelWindowImageConstructDefault(QelWindowImage* w, QelAllocator* allocator);
QelWindowImage* QelWindowImageConstructCopy(QelWindowImage* w, const QelWindowImage* other);
QelWindowImage* QelWindowImageAssign(QelWindowImage* w, const QelWindowImage* other);
void QelWindowImageDestruct(QelWindowImage* w);

QEL_DEQUE_DECLARE(QelWindowImage)

// At most this many pictures are ever queued.
#define QEL_WINDOW_MAX_QUEUED 16

typedef enum QelWindowEvent
{
    QEL_WINDOW_EVENT_RESIZED = 0,
    QEL_WINDOW_EVENT_RESIZING = 1, // not raised by this platform's window
    QEL_WINDOW_EVENT_CLOSE = 2,
    QEL_WINDOW_EVENT_KEY_DOWN = 3,
    QEL_WINDOW_EVENT_KEY_UP = 4,
    QEL_WINDOW_EVENT_MOUSE_DOWN = 5,
    QEL_WINDOW_EVENT_MOUSE_UP = 6,
    QEL_WINDOW_EVENT_MOUSE_MOVE = 7, // moves and drags
    QEL_WINDOW_EVENT_MOUSE_WHEEL = 8,
    QEL_WINDOW_EVENT_TOUCH = 9, // not raised by this platform's window
    QEL_WINDOW_EVENT_TIMER = 10,
    QEL_WINDOW_EVENT_UPDATE_CONTEXT = 11,
    QEL_WINDOW_EVENT_USER = 12,
} QelWindowEvent;

struct QelWindowResizeParams
{
    uint8_t complete;
    uint8_t maximized;
};
bool QelWindowResizeParamsIsComplete(const QelWindowResizeParams* p);
bool QelWindowResizeParamsIsMaximized(const QelWindowResizeParams* p);

struct QelWindowResizingParams
{
    QelRectangle* rectangle;
    int32_t method;
    int32_t minWidth;
    int32_t minHeight;
    int32_t maxWidth;
    int32_t maxHeight;
};
QelRectangle* QelWindowResizingParamsGetRectangle(const QelWindowResizingParams* p);
int32_t QelWindowResizingParamsGetMethod(const QelWindowResizingParams* p);
int32_t QelWindowResizingParamsGetMinWidth(const QelWindowResizingParams* p);
int32_t QelWindowResizingParamsGetMinHeight(const QelWindowResizingParams* p);
int32_t QelWindowResizingParamsGetMaxWidth(const QelWindowResizingParams* p);
int32_t QelWindowResizingParamsGetMaxHeight(const QelWindowResizingParams* p);

struct QelWindowMouseEvent
{
    int32_t action; // 0 press, 1 release, 2 move, 3 wheel
    int32_t button; // 0 none, 1 left, 2 right, n + 1 other
    int32_t clickCount;
    int32_t x; // client coordinates, top-left origin
    int32_t y;
    uint8_t shift;
    uint8_t control;
    uint8_t alternate;
    uint8_t command;
    int32_t wheelX; // tenths of a line
    int32_t wheelY;
    int32_t wheelZ;
};

struct QelWindowKeyEvent
{
    int32_t action; // 0 down, 1 up
    uint32_t keyCode;
    int32_t repeatCount;
};

enum
{
    QEL_WINDOW_IMAGE_SCALING_NONE = 0,
    QEL_WINDOW_IMAGE_SCALING_FILL = 1,
    QEL_WINDOW_IMAGE_SCALING_FIT = 2,
    QEL_WINDOW_IMAGE_SCALING_INTEGER = 3,
};

enum
{
    QEL_WINDOW_RESIZING_FREE = 0,
    QEL_WINDOW_RESIZING_FIXED = 1,
    QEL_WINDOW_RESIZING_IMAGE_SIZE = 2,
    QEL_WINDOW_RESIZING_ASPECT = 3,
    QEL_WINDOW_RESIZING_FULL_SCREEN = 4,
};

enum
{
    QEL_WINDOW_CHILD_STRETCH_HEIGHT = 1,
    QEL_WINDOW_CHILD_FOLLOW_HEIGHT = 2,
    QEL_WINDOW_CHILD_FOLLOW_WIDTH = 4,
    QEL_WINDOW_CHILD_STRETCH_WIDTH = 8,
};

// Draw result of a sync call whose picture was refused or discarded.
#define QEL_WINDOW_NOT_DRAWN 0

struct QelWindow;
typedef void (*QelWindowCallback)(QelWindow* window, QelWindowEvent event, void* record,
                                  void* userData);
typedef void (*QelWindowRenderingErrorCallback)(QelWindow* window, int32_t result);

struct QelWindowColor
{
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

struct QelWindow
{
    QelAllocator* allocator;
    QelNativeView windowId; // NULL once the native part is gone
    QelNativeView parentId; // NULL for a top-level window
    QelRectangle clientArea;
    QelRectangle position;
    int32_t imageScaling;
    QelMutex queueMutex;
    QelMutex syncMutex;
    QelSemaphore renderSemaphore; // one count per queued picture
    QelSemaphore syncSemaphore;   // one count per finished sync picture
    QelThread renderThread;
    std::atomic<uint8_t> quit;
    QelWindowColor backgroundColor;
    QelDeque_QelWindowImage queue;
    QelWindowImage lastImage;
    QelRectangle imageRectangle;
    uint8_t placementValid;
    uint32_t imageWidth;
    uint32_t imageHeight;
    int32_t resizing;
    uint8_t resizeIncomplete;
    uint8_t dragMode;
    uint8_t imageLargerThanClient;
    int32_t scrollOffsetX;
    int32_t scrollOffsetY;
    int32_t dragOriginX;
    int32_t dragOriginY;
    int32_t defaultScrollX;
    int32_t defaultScrollY;
    int32_t childFlags;
    QelVector_QelVoidPtr children;
    QelWindow* parentWindow;
    int32_t cursor;
    QelMutex labelMutex;
    QelVector_QelLabel labels;
    int32_t dither;
    QelWindowCallback callback;
    void* callbackUserData;
    std::atomic<int32_t> lastDrawResult;
    // What the waiting sync caller gets: its picture's draw result, or "not
    // drawn" when the picture was discarded (later plain pictures may change
    // the last draw result before the caller reads it).
    std::atomic<int32_t> syncResult;
    QelOpenGlRenderer* renderer;
    uint8_t shaderRendererInUse;
    std::atomic<uint64_t> bufferLimit;
    QelWindowRenderingErrorCallback renderingErrorCallback;
    std::atomic<uint32_t> renderDelay; // milliseconds
    std::atomic<int32_t> sharpenLevel;
    QelYuv420Image workImages[2];
    QelString debugName;
    void* userData;
    int32_t keyCount; // repeat counter of the key held down
};

// ---------------------------------------------------------------- construction
QelWindow* QelWindowConstruct(QelWindow* window, const char* caption, int32_t width, int32_t height,
                              QelWindowCallback callback, void* userData, QelAllocator* allocator);
QelWindow* QelWindowConstructChild(QelWindow* window, QelWindow* parent,
                                   const QelRectangle* rectangle, int32_t childFlags,
                                   int32_t ignored, QelWindowCallback callback, void* userData,
                                   QelAllocator* allocator);
QelWindow* QelWindowConstructChildOfExternal(QelWindow* window, QelNativeView externalView,
                                             const QelRectangle* rectangle, int32_t ignored,
                                             QelWindowCallback callback, void* userData,
                                             QelAllocator* allocator);
// Not provided on this platform: NULL.
QelWindow* QelWindowConstructFullScreen_(QelWindow* window, int32_t monitor, const char* caption,
                                         QelWindowCallback callback, void* userData,
                                         QelAllocator* allocator);
QelWindow* QelWindowConstruct_(QelWindow* window, int32_t width, int32_t height,
                               QelWindowCallback callback, void* userData, QelAllocator* allocator);
void QelWindowDestruct(QelWindow* window);

// ---------------------------------------------------------------- rendering
// false when the picture was refused. A NULL frame repeats the last picture.
bool QelWindowRenderImage(QelWindow* window, const QelVideoFrame* frame);
bool QelWindowRenderImageToRect(QelWindow* window, const QelVideoFrame* frame,
                                const QelRectangle* rectangle);
// Wait until the picture is drawn; the draw result, QEL_WINDOW_NOT_DRAWN
// when the picture was refused or discarded before drawing.
int32_t QelWindowRenderImageSync(QelWindow* window, const QelVideoFrame* frame);
int32_t QelWindowRenderImageToRectSync(QelWindow* window, const QelVideoFrame* frame,
                                       const QelRectangle* rectangle);
void QelWindowClear(QelWindow* window);
int32_t QelWindowClearSync(QelWindow* window);
bool QelWindowSetRenderDelay(QelWindow* window, uint32_t milliseconds);
uint32_t QelWindowGetRenderDelay(const QelWindow* window);
bool QelWindowGetPreferredMediaFormats(QelWindow* window, QelVector_QelMediaFormat* formats);
bool QelWindowGetMediaFormats(QelWindow* window, QelVector_QelMediaFormat* formats);

bool QelWindowRenderVideoFrame_(QelWindow* window, const QelVideoFrame* frame, uint8_t sync);
bool QelWindowRenderVideoFrameToRect_(QelWindow* window, const QelVideoFrame* frame,
                                      const QelRectangle* rectangle, uint8_t sync);
void QelWindowClear_(QelWindow* window, uint8_t sync);
int32_t QelWindowRenderImage_(QelWindow* window, const QelYuv420Image* image,
                              const QelRectangle* rectangle);

// ---------------------------------------------------------------- placement and layout
void QelWindowSetImageScaling(QelWindow* window, int32_t mode);
int32_t QelWindowGetImageScaling(const QelWindow* window);
void QelWindowSetResizing(QelWindow* window, int32_t mode);
int32_t QelWindowGetResizing(const QelWindow* window);
void QelWindowSetClientArea(QelWindow* window, int32_t width, int32_t height);
void QelWindowSetParent(QelWindow* window, QelWindow* parent);
void QelWindowSetParentExternal(QelWindow* window, QelNativeView externalView);
void QelWindowRemoveChild(QelWindow* parent, QelWindow* child);
QelRectangle QelWindowGetClientArea(const QelWindow* window);
QelRectangle QelWindowGetPosition(const QelWindow* window);
void QelWindowGetId(const QelWindow* window, QelNativeView* id);
void QelWindowGetParentId(const QelWindow* window, QelNativeView* id);
// kind 0 width follows, 1 height follows, 2 grow to hold, 3 shrink to fit.
void QelWindowFixAspectRatio_(QelWindow* window, QelRectangle* r, int32_t kind);
void QelWindowRecalcWindowSize(QelWindow* window);
void QelWindowRepositionChildren_(QelWindow* window, int32_t dx, int32_t dy);

// ---------------------------------------------------------------- settings
void QelWindowSetBufferLimit(QelWindow* window, uint64_t limit);
uint64_t QelWindowGetBufferLimit(const QelWindow* window);
void QelWindowSetSharpenLevel(QelWindow* window, int32_t level);
int32_t QelWindowGetSharpenLevel(const QelWindow* window);
void QelWindowSetDither(QelWindow* window, int32_t dither);
int32_t QelWindowGetDither(const QelWindow* window);
void QelWindowSetDragMode(QelWindow* window, bool on);
void QelWindowSetDefaultScrollPosition(QelWindow* window, int32_t x, int32_t y);
void QelWindowSetCursor(QelWindow* window, int32_t cursor);
void QelWindowSetUserData(QelWindow* window, void* userData);
void* QelWindowGetUserData(const QelWindow* window);
bool QelWindowSetRenderingErrorCallback(QelWindow* window,
                                        QelWindowRenderingErrorCallback callback);
void QelWindowSetDebugName(QelWindow* window, const char* name);
int32_t QelWindowSetDirectXVsyncPolling(QelWindow* window, bool on);
int32_t QelWindowSetDirectXCpuColorConversion(QelWindow* window, bool on);

// ---------------------------------------------------------------- labels
void QelWindowAddLabel(QelWindow* window, const QelLabel* label);
void QelWindowClearLabels(QelWindow* window);
void QelWindowSetLabels(QelWindow* window, const QelLabel* labels, size_t count);

// ---------------------------------------------------------------- native part
bool QelWindowCreate_(QelWindow* window, const char* caption);
bool QelWindowCreateChild_(QelWindow* window);
bool QelWindowCreateFullScreen_(QelWindow* window);
void QelWindowDestroy_(QelWindow* window);
void QelWindowSetPosition(QelWindow* window, const QelRectangle* r);
void QelWindowShow(QelWindow* window);
void QelWindowHide(QelWindow* window);
void QelWindowMoveToFront(QelWindow* window);
void QelWindowSetCaption(QelWindow* window, const char* caption);
void QelWindowSetBorder(QelWindow* window, bool on);
void QelWindowSetBackgroundColor(QelWindow* window, QelWindowColor color);
void QelWindowSetFullScreenMode_(QelWindow* window, bool on);
void QelWindowSetParent_(QelWindow* window, QelNativeView parent);
void QelWindowStartAnimationTimer(QelWindow* window, uint32_t milliseconds);
void QelWindowStopAnimationTimer(QelWindow* window);
void QelWindowGenerateUserEvent(QelWindow* window);
uint32_t QelWindowGetPixelScaleFactor(const QelNativeView* id);
int32_t QelWindowGetNumMonitors_();
// Native input and notifications of the window's views (the back end's sink).
void QelWindowHandleNativeEvent_(void* window, const QelNativeEvent* event);

// ---------------------------------------------------------------- module
// The user-interface init table: runtime, logging category "QelUi", windows
// and fonts.
bool QelUiInitialize();
void QelUiUninitialize();
bool QelUiLogInit();
bool QelWindowInitialize_();
void QelWindowUninitialize_();
