// The Linux back end: plain Xlib windows on the display of $DISPLAY. Input
// is not read here yet; the native window layer pumps the display's events
// from the main loop and hands them to each view's sink.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <mutex>

#include "QelWindow.h"

namespace
{

std::mutex g_displayMutex;
Display* g_display = nullptr;

// Opened on first use; NULL when there is no display.
Display* GetDisplay()
{
    if (!g_display)
    {
        XInitThreads();
        g_display = XOpenDisplay(nullptr);
    }
    return g_display;
}

Window WindowOf(QelNativeView view)
{
    return static_cast<Window>(reinterpret_cast<uintptr_t>(view));
}

QelNativeView ViewOf(Window window)
{
    return reinterpret_cast<QelNativeView>(static_cast<uintptr_t>(window));
}

unsigned Positive(int32_t v)
{
    return v > 0 ? static_cast<unsigned>(v) : 1u;
}

QelNativeView Create(Window parent, const QelNativeRect* r, bool topLevel, const char* caption)
{
    std::lock_guard<std::mutex> lock(g_displayMutex);
    Display* d = GetDisplay();
    if (!d)
        return nullptr;
    if (!parent)
        parent = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, parent, r->x, r->y, Positive(r->width), Positive(r->height),
                                   0, BlackPixel(d, screen), BlackPixel(d, screen));
    XSelectInput(d, w,
                 ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | KeyPressMask | KeyReleaseMask);
    if (topLevel)
        XStoreName(d, w, caption ? caption : "");
    else
        XMapWindow(d, w);
    XFlush(d);
    return ViewOf(w);
}

QelNativeView CreateTopLevel(const char* caption, const QelNativeRect* client, QelNativeEventSink,
                             void*, QelNativeRect* frame)
{
    *frame = *client;
    return Create(0, client, true, caption);
}

QelNativeView CreateChild(QelNativeView parent, const QelNativeRect* frame, QelNativeEventSink,
                          void*)
{
    return Create(WindowOf(parent), frame, false, nullptr);
}

template <typename F> void WithDisplay(F f)
{
    std::lock_guard<std::mutex> lock(g_displayMutex);
    if (Display* d = GetDisplay())
    {
        f(d);
        XFlush(d);
    }
}

void Destroy(QelNativeView view)
{
    WithDisplay([&](Display* d) { XDestroyWindow(d, WindowOf(view)); });
}

void SetFrame(QelNativeView view, const QelNativeRect* r, int32_t* clientWidth,
              int32_t* clientHeight)
{
    WithDisplay(
        [&](Display* d) {
            XMoveResizeWindow(d, WindowOf(view), r->x, r->y, Positive(r->width),
                              Positive(r->height));
        });
    *clientWidth = r->width;
    *clientHeight = r->height;
}

void Show(QelNativeView view)
{
    WithDisplay([&](Display* d) { XMapRaised(d, WindowOf(view)); });
}

void Hide(QelNativeView view)
{
    WithDisplay([&](Display* d) { XUnmapWindow(d, WindowOf(view)); });
}

void Raise(QelNativeView view)
{
    WithDisplay([&](Display* d) { XRaiseWindow(d, WindowOf(view)); });
}

void Reparent(QelNativeView view, QelNativeView parent)
{
    WithDisplay([&](Display* d) { XReparentWindow(d, WindowOf(view), WindowOf(parent), 0, 0); });
}

void SetCaption(QelNativeView view, const char* caption)
{
    WithDisplay([&](Display* d) { XStoreName(d, WindowOf(view), caption ? caption : ""); });
}

void SetBackground(QelNativeView view, uint8_t r, uint8_t g, uint8_t b)
{
    WithDisplay(
        [&](Display* d)
        {
            const unsigned long pixel =
                (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b;
            XSetWindowBackground(d, WindowOf(view), pixel);
            XClearWindow(d, WindowOf(view));
        });
}

void SetCursor(QelNativeView view, int32_t cursor)
{
    const unsigned shapes[] = {XC_left_ptr, XC_hand1, XC_crosshair};
    if (cursor < 0 || cursor > 2)
        return;
    WithDisplay([&](Display* d)
                { XDefineCursor(d, WindowOf(view), XCreateFontCursor(d, shapes[cursor])); });
}

void SetResizeConstraint(QelNativeView view, int32_t kind, uint32_t a, uint32_t b)
{
    WithDisplay(
        [&](Display* d)
        {
            XSizeHints hints{};
            XWindowAttributes attributes{};
            XGetWindowAttributes(d, WindowOf(view), &attributes);
            if (kind == QEL_NATIVE_RESIZE_FIXED)
            {
                hints.flags = PMinSize | PMaxSize;
                hints.min_width = hints.max_width = attributes.width;
                hints.min_height = hints.max_height = attributes.height;
            }
            else if (kind == QEL_NATIVE_RESIZE_ASPECT && a && b)
            {
                hints.flags = PAspect;
                hints.min_aspect.x = hints.max_aspect.x = static_cast<int>(a);
                hints.min_aspect.y = hints.max_aspect.y = static_cast<int>(b);
            }
            XSetWMNormalHints(d, WindowOf(view), &hints);
        });
}

uint32_t GetPixelScale(QelNativeView)
{
    return 1;
}

bool GetMainScreenFrame(QelNativeRect* frame)
{
    *frame = {0, 0, 0, 0};
    bool found = false;
    WithDisplay(
        [&](Display* d)
        {
            const int screen = DefaultScreen(d);
            *frame = {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
            found = true;
        });
    return found;
}

} // namespace

const QelWindowOps kQelWindowXlibOps = {
    "xlib",
    CreateTopLevel,
    CreateChild,
    Destroy,
    SetFrame,
    Show,
    Hide,
    Raise,
    Reparent,
    SetCaption,
    SetBackground,
    SetCursor,
    SetResizeConstraint,
    GetPixelScale,
    GetMainScreenFrame,
};
