// The native side of a window over the platform window layer: creation,
// position, visibility, parents, and native input turned into window events.
#include <cmath>
#include <cstring>

#include "SDK/Qel/Os/QelRandom.h"
#include "QelUiInternal.h"
#include "QelWindow.h"

namespace
{

// Native calls go out through this table, and input comes back through
// QelWindowHandleNativeEvent_, which both create functions register with the QelWindow as its
// owner. Functions that act on an existing view test windowId first, since it is null before
// creation and after QelWindowDestroy_.
const QelWindowOps* Ops()
{
    return QelWindowPlatformGetOps();
}

// Runs the callback synchronously, and does nothing without one. The records passed by this file
// are locals of the caller, so a callback must copy what it wants to keep after it returns.
void Raise(QelWindow* w, QelWindowEvent event, void* record)
{
    if (w->callback)
        w->callback(w, event, record, w->callbackUserData);
}

// The bound must not be 0, because the remainder would divide by zero. The result lies in 0 to
// bound - 1.
uint32_t RandomBelow(uint32_t bound)
{
    uint32_t value = 0;
    QelRandomGetBytes(&value, sizeof(value));
    return value % bound;
}

// Drag mode overrides the chosen cursor: 1 while the picture is larger than the client area,
// otherwise 0. Outside drag mode, a value other than 0 to 2 leaves the native cursor untouched.
void UpdateCursor(QelWindow* w)
{
    int32_t cursor;
    if (w->dragMode)
        cursor = w->imageLargerThanClient ? 1 : 0;
    else if (w->cursor >= 0 && w->cursor <= 2)
        cursor = w->cursor;
    else
        return;
    Ops()->setCursor(w->windowId, cursor);
}

QelWindowMouseEvent MouseRecord(const QelNativeEvent* e, int32_t action, int32_t button,
                                int32_t clickCount)
{
    QelWindowMouseEvent m{};
    m.action = action;
    m.button = button;
    m.clickCount = clickCount;
    m.x = e->x;
    m.y = e->y;
    m.shift = e->shift;
    m.control = e->control;
    m.alternate = e->alternate;
    m.command = e->command;
    return m;
}

// The frame's origin moved; the size stays.
void Moved(QelWindow* w, const QelNativeRect* frame)
{
    const int32_t width = QelRectangleGetWidth(&w->position);
    const int32_t height = QelRectangleGetHeight(&w->position);
    QelRectangleSetMinAndMax(&w->position, frame->x, frame->y, frame->x + width, frame->y + height);
}

// Brings the stored geometry up to date before anyone is told of it: client area and frame size
// first, then the children, then the callback of a top-level window. A child window raises no
// resize event.
void Resized(QelWindow* w, const QelNativeEvent* e)
{
    // The deltas must be taken before clientArea is overwritten. If the client width goes from 640
    // to 800, dx is 160, and that is what the children are repositioned by.
    const int32_t dx = e->clientWidth - QelRectangleGetWidth(&w->clientArea);
    const int32_t dy = e->clientHeight - QelRectangleGetHeight(&w->clientArea);
    w->clientArea.maxX = w->clientArea.minX + e->clientWidth;
    w->clientArea.maxY = w->clientArea.minY + e->clientHeight;
    w->position.maxX = w->position.minX + e->frame.width;
    w->position.maxY = w->position.minY + e->frame.height;
    {
        // The cached picture placement belongs to the old client size. The lock covers just this
        // flag and is released before the children and the callback run.
        QelMutexLocker lock(&w->queueMutex);
        w->placementValid = 0;
    }
    if (QelVector_QelVoidPtrSize(&w->children) != 0)
        QelWindowRepositionChildren_(w, dx, dy);
    if (!w->parentId)
    {
        QelWindowResizeParams params{static_cast<uint8_t>(w->resizeIncomplete == 0), e->maximized};
        Raise(w, QEL_WINDOW_EVENT_RESIZED, &params);
    }
    // The width and height stored above survive this call. With minX 10 and a new frame of x 50
    // and width 200, maxX is first 210, then the rectangle becomes 50 to 250.
    Moved(w, &e->frame);
}

// Rounds to the nearest tenth, with halves going up rather than away from zero: 0.25 gives 3,
// while -0.25 gives -2.
int32_t Tenths(double lines)
{
    return static_cast<int32_t>(std::floor(lines * 10 + 0.5));
}

} // namespace

// Entry point for all native events of a view; owner is the QelWindow given at creation. Stored
// state is updated before the matching event is raised, except that Resized stores the new origin
// after its callback. Unknown kinds are ignored.
void QelWindowHandleNativeEvent_(void* owner, const QelNativeEvent* e)
{
    auto* w = static_cast<QelWindow*>(owner);
    switch (e->kind)
    {
    case QEL_NATIVE_EVENT_MOUSE_DOWN:
    {
        if (e->button == 1)
        {
            // The left button's press point is the base from which the first drag step is
            // measured.
            w->dragOriginX = e->x;
            w->dragOriginY = e->y;
        }
        QelWindowMouseEvent m = MouseRecord(e, 0, e->button, e->clickCount);
        Raise(w, QEL_WINDOW_EVENT_MOUSE_DOWN, &m);
        break;
    }
    case QEL_NATIVE_EVENT_MOUSE_UP:
    {
        // A release reports a click count of 1, even when the press before it was a double click.
        QelWindowMouseEvent m = MouseRecord(e, 1, e->button, 1);
        Raise(w, QEL_WINDOW_EVENT_MOUSE_UP, &m);
        break;
    }
    case QEL_NATIVE_EVENT_MOUSE_DRAG:
        UpdateCursor(w);
        if (e->button == 1)
        {
            // Dragging scrolls an oversized picture; the next picture clamps
            // the offsets into range.
            QelMutexLocker lock(&w->queueMutex);
            w->scrollOffsetX += e->x - w->dragOriginX;
            w->scrollOffsetY += e->y - w->dragOriginY;
            // Moving the origin along makes each event add only its own step. A press at x 100
            // with drags to 110 and 125 adds 10 and then 15, 25 in total; with a fixed origin it
            // would add 35.
            w->dragOriginX = e->x;
            w->dragOriginY = e->y;
        }
        {
            // The queue lock has ended by now, so the callback may call functions that take it,
            // such as QelWindowSetPosition. The button is reported as 0 even during a drag.
            QelWindowMouseEvent m = MouseRecord(e, 2, 0, 0);
            Raise(w, QEL_WINDOW_EVENT_MOUSE_MOVE, &m);
        }
        break;
    case QEL_NATIVE_EVENT_MOUSE_MOVE:
    {
        UpdateCursor(w);
        QelWindowMouseEvent m = MouseRecord(e, 2, 0, 0);
        Raise(w, QEL_WINDOW_EVENT_MOUSE_MOVE, &m);
        break;
    }
    case QEL_NATIVE_EVENT_WHEEL:
    {
        QelWindowMouseEvent m = MouseRecord(e, 3, 0, 0);
        // Only the horizontal axis changes sign, and it does so after rounding: 0.25 lines become
        // -3.
        m.wheelX = -Tenths(e->wheelX);
        m.wheelY = Tenths(e->wheelY);
        m.wheelZ = Tenths(e->wheelZ);
        Raise(w, QEL_WINDOW_EVENT_MOUSE_WHEEL, &m);
        break;
    }
    case QEL_NATIVE_EVENT_KEY_DOWN:
    {
        // A fresh press restarts the count at 1 and each auto-repeat adds one, so a held key
        // reports 1, 2, 3. Key up leaves the counter alone.
        w->keyCount = e->isRepeat ? w->keyCount + 1 : 1;
        QelWindowKeyEvent k{0, e->keyCode, w->keyCount};
        Raise(w, QEL_WINDOW_EVENT_KEY_DOWN, &k);
        break;
    }
    case QEL_NATIVE_EVENT_KEY_UP:
    {
        QelWindowKeyEvent k{1, e->keyCode, 1};
        Raise(w, QEL_WINDOW_EVENT_KEY_UP, &k);
        break;
    }
    case QEL_NATIVE_EVENT_RESIZED:
        Resized(w, e);
        break;
    case QEL_NATIVE_EVENT_MOVED:
        Moved(w, &e->frame);
        break;
    case QEL_NATIVE_EVENT_CLOSE:
        Raise(w, QEL_WINDOW_EVENT_CLOSE, nullptr);
        break;
    case QEL_NATIVE_EVENT_TIMER:
        Raise(w, QEL_WINDOW_EVENT_TIMER, nullptr);
        break;
    case QEL_NATIVE_EVENT_CONTEXT_CHANGED:
        Raise(w, QEL_WINDOW_EVENT_UPDATE_CONTEXT, nullptr);
        break;
    case QEL_NATIVE_EVENT_USER:
        Raise(w, QEL_WINDOW_EVENT_USER, nullptr);
        break;
    default:
        break;
    }
}

bool QelWindowCreate_(QelWindow* w, const char* caption)
{
    QelNativeRect screen{};
    Ops()->getMainScreenFrame(&screen);
    const int32_t cw = QelRectangleGetWidth(&w->clientArea);
    const int32_t ch = QelRectangleGetHeight(&w->clientArea);
    // A new window opens at a random place on the main screen.
    QelNativeRect client{0, 0, cw, ch};
    // The strict comparison keeps the bound passed to RandomBelow above 0. On a screen 1920 wide,
    // a client 640 wide gets an offset of 0 to 1279 and so fits horizontally.
    if (screen.width > cw)
        client.x =
            screen.x + static_cast<int32_t>(RandomBelow(static_cast<uint32_t>(screen.width - cw)));
    if (screen.height > ch)
        client.y =
            screen.y + static_cast<int32_t>(RandomBelow(static_cast<uint32_t>(screen.height - ch)));
    QelNativeRect frame{};
    QelNativeView view =
        Ops()->createTopLevel(caption, &client, QelWindowHandleNativeEvent_, w, &frame);
    if (!view)
        return false;
    // The frame comes back from the platform layer and may differ from the client rectangle asked
    // for, so position is taken from it.
    QelRectangleSetMinAndMax(&w->position, frame.x, frame.y, frame.x + frame.width,
                             frame.y + frame.height);
    w->windowId = view;
    return true;
}

// parentId and position must be set beforehand. On failure windowId is not touched.
bool QelWindowCreateChild_(QelWindow* w)
{
    const QelNativeRect frame{w->position.minX, w->position.minY,
                              QelRectangleGetWidth(&w->position),
                              QelRectangleGetHeight(&w->position)};
    QelNativeView view = Ops()->createChild(w->parentId, &frame, QelWindowHandleNativeEvent_, w);
    if (!view)
        return false;
    w->windowId = view;
    return true;
}

bool QelWindowCreateFullScreen_(QelWindow*)
{
    return false;
}

// The renderer goes before the view it belongs to. No lock is taken, so the render thread must be
// finished with the renderer by now. Both pointers are cleared, which makes a second call
// harmless.
void QelWindowDestroy_(QelWindow* w)
{
    if (w->renderer)
    {
        QelOpenGlRendererDestruct(w->renderer);
        QelAllocatorDeallocate(w->allocator, w->renderer, sizeof(QelOpenGlRenderer));
        w->renderer = nullptr;
    }
    if (w->windowId)
        Ops()->destroy(w->windowId);
    w->windowId = nullptr;
}

void QelWindowSetPosition(QelWindow* w, const QelRectangle* r)
{
    const QelNativeRect frame{r->minX, r->minY, QelRectangleGetWidth(r), QelRectangleGetHeight(r)};
    // The client size starts out equal to the frame size and stays so without a native view;
    // otherwise setFrame can replace it through the two pointers.
    int32_t cw = frame.width;
    int32_t ch = frame.height;
    if (w->windowId)
        Ops()->setFrame(w->windowId, &frame, &cw, &ch);
    w->clientArea.maxX = w->clientArea.minX + cw;
    w->clientArea.maxY = w->clientArea.minY + ch;
    w->position = *r;
    QelMutexLocker lock(&w->queueMutex);
    w->placementValid = 0;
}

void QelWindowShow(QelWindow* w)
{
    if (w->windowId)
        Ops()->show(w->windowId);
}

void QelWindowHide(QelWindow* w)
{
    if (w->windowId)
        Ops()->hide(w->windowId);
}

void QelWindowMoveToFront(QelWindow* w)
{
    if (w->windowId)
        Ops()->raise(w->windowId);
}

void QelWindowSetCaption(QelWindow* w, const char* caption)
{
    if (w->windowId && !w->parentId)
        Ops()->setCaption(w->windowId, caption);
}

void QelWindowSetBorder(QelWindow*, bool) {}

void QelWindowSetBackgroundColor(QelWindow* w, QelWindowColor color)
{
    if (!w->windowId || w->parentId)
        return;
    Ops()->setBackground(w->windowId, color.r, color.g, color.b);
    w->backgroundColor = color;
}

void QelWindowSetFullScreenMode_(QelWindow* w, bool on)
{
    if (w->windowId && !w->parentId)
        Ops()->setFullScreen(w->windowId, on);
}

// Moves a view that is already a child; a top-level window is left as it is. parentId is only read
// here, so the caller has to update it.
void QelWindowSetParent_(QelWindow* w, QelNativeView parent)
{
    if (w->windowId && w->parentId)
        Ops()->reparent(w->windowId, parent);
}

void QelWindowStartAnimationTimer(QelWindow* w, uint32_t milliseconds)
{
    if (w->windowId)
        Ops()->startTimer(w->windowId, milliseconds);
}

void QelWindowStopAnimationTimer(QelWindow* w)
{
    if (w->windowId)
        Ops()->stopTimer(w->windowId);
}

void QelWindowGenerateUserEvent(QelWindow*) {}

// The pointer itself must be valid; a null view behind it yields a scale of 1.
uint32_t QelWindowGetPixelScaleFactor(const QelNativeView* id)
{
    return *id ? Ops()->getPixelScale(*id) : 1;
}

int32_t QelWindowGetNumMonitors_()
{
    return 1;
}

// Passes the resizing mode to a top-level window. The aspect case hands over the picture size as
// it is at this moment, so the call has to be repeated when the mode or that size changes.
void QelWindowUpdateResizeConstraint_(QelWindow* w)
{
    if (!w->windowId || w->parentId)
        return;
    switch (w->resizing)
    {
    case QEL_WINDOW_RESIZING_FIXED:
    case QEL_WINDOW_RESIZING_IMAGE_SIZE:
        Ops()->setResizeConstraint(w->windowId, QEL_NATIVE_RESIZE_FIXED, 0, 0);
        break;
    case QEL_WINDOW_RESIZING_ASPECT:
        Ops()->setResizeConstraint(w->windowId, QEL_NATIVE_RESIZE_ASPECT, w->imageWidth,
                                   w->imageHeight);
        break;
    default:
        Ops()->setResizeConstraint(w->windowId, QEL_NATIVE_RESIZE_FREE, 0, 0);
        break;
    }
}
