// The Linux back end: Xlib windows on the display of $DISPLAY.
//
// All windows share one connection, opened with the first window and closed
// with the last. Their visual is one that GLX can draw into, so a render
// thread's context (on a connection of its own, Platform/Gl) can attach to
// any of them. The connection is read on the main loop that is set when the
// first window is made; its events become each view's native events on the
// loop thread. X reports what a window became, not what the user proposed:
// size constraints are advertised to window managers in WM_NORMAL_HINTS and,
// since a server without one (Xvfb) enforces nothing, also restored by hand
// when a ConfigureNotify breaks them.
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include "Platform/MainLoop/QelMainLoop.h"
#include "QelWindow.h"
#include "QelGlxDriver.h"

namespace
{

unsigned Positive(int32_t v)
{
    return v > 0 ? static_cast<unsigned>(v) : 1u;
}

// Presses of one button closer than this in time and space count as one
// multiple click.
constexpr Time kClickInterval = 400; // ms
constexpr int kClickDistance = 4;    // pixels

struct ViewState
{
    QelNativeEventSink sink;
    void* owner;
    bool topLevel;
    QelNativeRect known; // the last geometry reported to the owner
    int32_t constraint;  // QEL_NATIVE_RESIZE_...
    uint32_t aspectA;
    uint32_t aspectB;
    int32_t fixedWidth;
    int32_t fixedHeight;
    bool fullScreen;
    QelNativeRect beforeFullScreen;
    QelMainLoop* timerLoop;
    uint64_t timer;
    // Sizes this program asked for whose ConfigureNotify has not come yet:
    // those are never corrected, however stale by the time they arrive.
    std::vector<std::pair<int32_t, int32_t>> requested;
};

// Notes a size the program asks the server for (g_mutex held).
void Requested(ViewState& v, int32_t width, int32_t height)
{
    // A server that never answers must not grow the list without bound.
    if (v.requested.size() >= 16)
        v.requested.erase(v.requested.begin());
    v.requested.emplace_back(static_cast<int32_t>(Positive(width)),
                             static_cast<int32_t>(Positive(height)));
}

// True when (width, height) answers one of the program's own requests;
// that request and the ones before it are then settled.
bool AnswersRequest(ViewState& v, int32_t width, int32_t height)
{
    for (size_t i = 0; i < v.requested.size(); ++i)
    {
        if (v.requested[i] == std::make_pair(width, height))
        {
            v.requested.erase(v.requested.begin(), v.requested.begin() + static_cast<long>(i) + 1);
            return true;
        }
    }
    return false;
}

struct LastPress
{
    Window window;
    unsigned button;
    Time time;
    int x; // root coordinates
    int y;
    int32_t count;
};

struct Connection
{
    Display* display;
    Visual* visual;
    int depth;
    Colormap colormap;
    Atom wmProtocols;
    Atom wmDeleteWindow;
    Atom netWmState;
    Atom netWmStateFullScreen;
    Atom netSupportingWmCheck;
    Cursor cursors[3];
    QelMainLoop* loop;
    uint64_t watch;
    bool hungUp; // the server went away: the connection must not be used
    std::map<Window, ViewState> views;
    LastPress lastPress;
    bool keysDown[256];
};

// Guards the connection and every compound use of it.
std::mutex g_mutex;
// Held while an event is handed to a sink; destroying a view takes it, so
// that no event reaches an owner that is gone. Recursive: a sink may
// destroy views.
std::recursive_mutex g_deliveryMutex;
Connection g_connection{};

struct Delivery
{
    Window window;
    QelNativeEvent event;
};

Window WindowOf(QelNativeView view)
{
    return static_cast<Window>(reinterpret_cast<uintptr_t>(view));
}

QelNativeView ViewOf(Window window)
{
    return reinterpret_cast<QelNativeView>(static_cast<uintptr_t>(window));
}

// A visual that GLX draws into with eight bits a channel, double buffered,
// with depth and stencil where offered; the default visual without GLX.
// Among those, one whose configuration keeps an alpha channel comes first:
// reading the drawn picture back as BGRA is then a plain copy, where
// without one the driver fills in every pixel's alpha. Only a visual of the
// screen's own depth is taken, so the window is never a translucent one.
void ChooseVisual(Connection& c)
{
    Display* d = c.display;
    const int screen = DefaultScreen(d);
    c.visual = DefaultVisual(d, screen);
    c.depth = DefaultDepth(d, screen);
    int errorBase = 0;
    int eventBase = 0;
    if (!glXQueryExtension(d, &errorBase, &eventBase))
        return;
    const int wanted[][3] = {{24, 8, 8}, {24, 8, 0}, {24, 0, 8}, {24, 0, 0}, {0, 0, 8}, {0, 0, 0}};
    for (const auto& w : wanted)
    {
        // clang-format off
        const int attributes[] = {
            GLX_X_RENDERABLE, True, GLX_RENDER_TYPE, GLX_RGBA_BIT,
            GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR,
            GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, w[2],
            GLX_DOUBLEBUFFER, True, GLX_DEPTH_SIZE, w[0], GLX_STENCIL_SIZE, w[1], None};
        // clang-format on
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(d, screen, attributes, &count);
        XVisualInfo* chosen = nullptr;
        for (int i = 0; i < count && !chosen; ++i)
        {
            XVisualInfo* info = glXGetVisualFromFBConfig(d, configs[i]);
            if (info && (w[2] == 0 || info->depth == c.depth))
                chosen = info;
            else if (info)
                XFree(info);
        }
        if (configs)
            XFree(configs);
        if (chosen)
        {
            c.visual = chosen->visual;
            c.depth = chosen->depth;
            XFree(chosen);
            break;
        }
    }
    // Choosing a configuration has loaded the GLX driver.
    QelGlxKeepDriverLoaded();
    c.colormap = XCreateColormap(d, RootWindow(d, screen), c.visual, AllocNone);
}

// Opens the connection for the first window. g_mutex held.
bool Open(Connection& c)
{
    if (c.display)
        return true;
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    c = Connection{};
    c.display = d;
    ChooseVisual(c);
    c.wmProtocols = XInternAtom(d, "WM_PROTOCOLS", False);
    c.wmDeleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
    c.netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    c.netWmStateFullScreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    c.netSupportingWmCheck = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    // Held keys then repeat as presses alone, without a release between.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    return true;
}

// X button numbers to the owner's: 1 left, 2 right, 3 middle, then the
// extra buttons (8, 9, ...) from 4 on. Buttons 4 to 7 are the wheel.
int32_t ButtonOf(unsigned x)
{
    switch (x)
    {
    case Button1:
        return 1;
    case Button2:
        return 3;
    case Button3:
        return 2;
    default:
        return static_cast<int32_t>(x) - 4;
    }
}

bool IsWheel(unsigned x)
{
    return x >= 4 && x <= 7;
}

void SetModifiers(QelNativeEvent& e, unsigned state)
{
    e.shift = (state & ShiftMask) != 0;
    e.control = (state & ControlMask) != 0;
    e.alternate = (state & Mod1Mask) != 0;
    e.command = (state & Mod4Mask) != 0;
}

QelNativeEvent Pointer(int32_t kind, int x, int y, unsigned state)
{
    QelNativeEvent e{};
    e.kind = kind;
    e.x = x;
    e.y = y;
    SetModifiers(e, state);
    return e;
}

int32_t ClickCount(Connection& c, const XButtonEvent& b)
{
    LastPress& last = c.lastPress;
    const bool continues = last.count > 0 && last.window == b.window && last.button == b.button &&
                           static_cast<Time>(b.time - last.time) <= kClickInterval &&
                           std::abs(b.x_root - last.x) <= kClickDistance &&
                           std::abs(b.y_root - last.y) <= kClickDistance;
    last = {b.window, b.button, b.time, b.x_root, b.y_root, continues ? last.count + 1 : 1};
    return last.count;
}

void WriteHints(Connection& c, Window w, const ViewState& v)
{
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = v.known.x;
    hints.y = v.known.y;
    if (v.constraint == QEL_NATIVE_RESIZE_FIXED)
    {
        hints.flags |= PMinSize | PMaxSize;
        hints.min_width = hints.max_width = v.fixedWidth;
        hints.min_height = hints.max_height = v.fixedHeight;
    }
    else if (v.constraint == QEL_NATIVE_RESIZE_ASPECT)
    {
        hints.flags |= PAspect;
        hints.min_aspect.x = hints.max_aspect.x = static_cast<int>(v.aspectA);
        hints.min_aspect.y = hints.max_aspect.y = static_cast<int>(v.aspectB);
    }
    XSetWMNormalHints(c.display, w, &hints);
}

// The size a constrained window must have instead of (width, height); false
// when it already complies. An aspect keeps the proposed side that needs the
// larger window and derives the other (one pixel of rounding is allowed, as
// a window manager rounds too).
bool Corrected(const ViewState& v, int32_t width, int32_t height, int32_t* w, int32_t* h)
{
    *w = width;
    *h = height;
    if (v.fullScreen)
        return false;
    if (v.constraint == QEL_NATIVE_RESIZE_FIXED)
    {
        *w = v.fixedWidth;
        *h = v.fixedHeight;
        return width != *w || height != *h;
    }
    if (v.constraint != QEL_NATIVE_RESIZE_ASPECT || !v.aspectA || !v.aspectB)
        return false;
    const uint64_t a = v.aspectA;
    const uint64_t b = v.aspectB;
    if (b * static_cast<uint64_t>(width) < a * static_cast<uint64_t>(height))
        *w = static_cast<int32_t>(a * static_cast<uint64_t>(height) / b);
    else
        *h = static_cast<int32_t>(b * static_cast<uint64_t>(width) / a);
    return std::abs(*w - width) > 1 || std::abs(*h - height) > 1;
}

void Configured(Connection& c, const XConfigureEvent& e, std::vector<Delivery>& out)
{
    auto it = c.views.find(e.window);
    if (it == c.views.end())
        return;
    ViewState& v = it->second;
    QelNativeRect frame{e.x, e.y, e.width, e.height};
    if (v.topLevel)
    {
        int32_t w;
        int32_t h;
        if (!AnswersRequest(v, e.width, e.height) && Corrected(v, e.width, e.height, &w, &h))
        {
            Requested(v, w, h);
            XResizeWindow(c.display, e.window, Positive(w), Positive(h));
            return;
        }
        // Under a window manager the window sits in a frame of its own:
        // the position is the screen's.
        Window child;
        XTranslateCoordinates(c.display, e.window, DefaultRootWindow(c.display), 0, 0, &frame.x,
                              &frame.y, &child);
    }
    const bool resized = frame.width != v.known.width || frame.height != v.known.height;
    const bool moved = frame.x != v.known.x || frame.y != v.known.y;
    if (!resized && !moved)
        return;
    v.known = frame;
    if (v.topLevel)
    {
        QelNativeEvent n{};
        n.kind = resized ? QEL_NATIVE_EVENT_RESIZED : QEL_NATIVE_EVENT_MOVED;
        n.frame = frame;
        n.clientWidth = frame.width;
        n.clientHeight = frame.height;
        out.push_back({e.window, n});
    }
    QelNativeEvent changed{};
    changed.kind = QEL_NATIVE_EVENT_CONTEXT_CHANGED;
    out.push_back({e.window, changed});
}

// One X event as the owner's events. g_mutex held.
void Translate(Connection& c, XEvent& x, std::vector<Delivery>& out)
{
    switch (x.type)
    {
    case ButtonPress:
    {
        const XButtonEvent& b = x.xbutton;
        if (IsWheel(b.button))
        {
            // One notch is one line; the owner's record counts tenths.
            QelNativeEvent e = Pointer(QEL_NATIVE_EVENT_WHEEL, b.x, b.y, b.state);
            e.wheelY = b.button == 4 ? 1.0 : b.button == 5 ? -1.0 : 0.0;
            e.wheelX = b.button == 6 ? 1.0 : b.button == 7 ? -1.0 : 0.0;
            out.push_back({b.window, e});
            break;
        }
        QelNativeEvent e = Pointer(QEL_NATIVE_EVENT_MOUSE_DOWN, b.x, b.y, b.state);
        e.button = ButtonOf(b.button);
        e.clickCount = ClickCount(c, b);
        out.push_back({b.window, e});
        break;
    }
    case ButtonRelease:
    {
        const XButtonEvent& b = x.xbutton;
        if (IsWheel(b.button))
            break;
        QelNativeEvent e = Pointer(QEL_NATIVE_EVENT_MOUSE_UP, b.x, b.y, b.state);
        e.button = ButtonOf(b.button);
        e.clickCount = 1;
        out.push_back({b.window, e});
        break;
    }
    case MotionNotify:
    {
        const XMotionEvent& m = x.xmotion;
        const unsigned held = m.state & (Button1Mask | Button2Mask | Button3Mask);
        QelNativeEvent e = Pointer(held ? QEL_NATIVE_EVENT_MOUSE_DRAG : QEL_NATIVE_EVENT_MOUSE_MOVE,
                                   m.x, m.y, m.state);
        if (held)
            e.button = (m.state & Button1Mask) ? 1 : (m.state & Button3Mask) ? 2 : 3;
        out.push_back({m.window, e});
        break;
    }
    case KeyPress:
    case KeyRelease:
    {
        const XKeyEvent& k = x.xkey;
        QelNativeEvent e{};
        e.kind = x.type == KeyPress ? QEL_NATIVE_EVENT_KEY_DOWN : QEL_NATIVE_EVENT_KEY_UP;
        e.keyCode = static_cast<uint16_t>(k.keycode);
        SetModifiers(e, k.state);
        bool& down = c.keysDown[k.keycode & 0xFF];
        e.isRepeat = x.type == KeyPress && down;
        down = x.type == KeyPress;
        out.push_back({k.window, e});
        break;
    }
    case FocusOut:
        // A key released elsewhere is never seen: its next press is new.
        for (bool& down : c.keysDown)
            down = false;
        break;
    case ClientMessage:
    {
        const XClientMessageEvent& m = x.xclient;
        if (m.message_type == c.wmProtocols && m.format == 32 &&
            static_cast<Atom>(m.data.l[0]) == c.wmDeleteWindow)
        {
            QelNativeEvent e{};
            e.kind = QEL_NATIVE_EVENT_CLOSE;
            out.push_back({m.window, e});
        }
        break;
    }
    case ConfigureNotify:
        Configured(c, x.xconfigure, out);
        break;
    default:
        break;
    }
}

void Deliver(const Delivery& d)
{
    std::lock_guard<std::recursive_mutex> delivery(g_deliveryMutex);
    QelNativeEventSink sink = nullptr;
    void* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_connection.views.find(d.window);
        if (it == g_connection.views.end())
            return;
        sink = it->second.sink;
        owner = it->second.owner;
    }
    // The sink calls back into this layer.
    if (sink)
        sink(owner, &d.event);
}

void OnReadable(int, uint32_t events, void*)
{
    std::vector<Delivery> out;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Connection& c = g_connection;
        if (!c.display || c.hungUp)
            return;
        if (events & QEL_MAIN_LOOP_HANG_UP)
        {
            // The server went away; using the connection would end the
            // process in Xlib's I/O error handler.
            c.hungUp = true;
            return;
        }
        while (XPending(c.display) > 0)
        {
            XEvent x;
            XNextEvent(c.display, &x);
            Translate(c, x, out);
        }
        XFlush(c.display);
    }
    for (const Delivery& d : out)
        Deliver(d);
}

void Drain(void*)
{
    OnReadable(-1, QEL_MAIN_LOOP_READABLE, nullptr);
}

// A round trip made off the loop thread may have read events into Xlib's
// queue, where the loop's wait on the socket does not see them: the loop is
// asked to drain it. g_mutex held.
void DrainLater(Connection& c)
{
    if (c.loop && XEventsQueued(c.display, QueuedAlready) > 0)
        QelMainLoopPost(c.loop, Drain, nullptr);
}

void OnTimer(void* arg)
{
    QelNativeEvent e{};
    e.kind = QEL_NATIVE_EVENT_TIMER;
    Deliver({static_cast<Window>(reinterpret_cast<uintptr_t>(arg)), e});
}

QelNativeView Create(Window parent, const QelNativeRect* r, bool topLevel, const char* caption,
                     QelNativeEventSink sink, void* owner)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Connection& c = g_connection;
    if (!Open(c))
        return nullptr;
    Display* d = c.display;
    if (!parent)
        parent = DefaultRootWindow(d);
    XSetWindowAttributes a{};
    a.colormap = c.colormap;
    a.border_pixel = 0;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    a.event_mask = StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | KeyReleaseMask | FocusChangeMask;
    const Window w = XCreateWindow(d, parent, r->x, r->y, Positive(r->width), Positive(r->height),
                                   0, c.depth, InputOutput, c.visual,
                                   CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &a);
    if (!w)
        return nullptr;
    ViewState v{};
    v.sink = sink;
    v.owner = owner;
    v.topLevel = topLevel;
    v.known = *r;
    if (topLevel)
    {
        XStoreName(d, w, caption ? caption : "");
        XSetWMProtocols(d, w, &c.wmDeleteWindow, 1);
        WriteHints(c, w, v);
    }
    else
        XMapWindow(d, w);
    c.views[w] = v;
    if (!c.watch)
    {
        c.loop = QelMainLoopGetMain();
        if (c.loop)
            c.watch = QelMainLoopWatchDescriptor(c.loop, ConnectionNumber(d),
                                                 QEL_MAIN_LOOP_READABLE, OnReadable, nullptr);
    }
    XFlush(d);
    DrainLater(c);
    return ViewOf(w);
}

QelNativeView CreateTopLevel(const char* caption, const QelNativeRect* client,
                             QelNativeEventSink sink, void* owner, QelNativeRect* frame)
{
    *frame = *client;
    return Create(0, client, true, caption, sink, owner);
}

QelNativeView CreateChild(QelNativeView parent, const QelNativeRect* frame, QelNativeEventSink sink,
                          void* owner)
{
    return Create(WindowOf(parent), frame, false, nullptr, sink, owner);
}

// Runs f on the open connection with the view's state (NULL for a window of
// another owner, such as a host's parent view).
template <typename F> void WithView(QelNativeView view, F f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Connection& c = g_connection;
    if (!c.display || c.hungUp)
        return;
    auto it = c.views.find(WindowOf(view));
    f(c, it == c.views.end() ? nullptr : &it->second);
    XFlush(c.display);
    DrainLater(c);
}

void StopTimer(QelNativeView view)
{
    QelMainLoop* loop = nullptr;
    uint64_t timer = 0;
    WithView(view,
             [&](Connection&, ViewState* v)
             {
                 if (!v)
                     return;
                 loop = v->timerLoop;
                 timer = v->timer;
                 v->timer = 0;
             });
    // Outside the locks: the timer's callback may be waiting for them.
    if (timer)
        QelMainLoopCancel(loop, timer);
}

void Destroy(QelNativeView view)
{
    StopTimer(view);
    QelMainLoop* loop = nullptr;
    uint64_t watch = 0;
    Display* closing = nullptr;
    bool hungUp = false;
    {
        std::lock_guard<std::recursive_mutex> delivery(g_deliveryMutex);
        std::lock_guard<std::mutex> lock(g_mutex);
        Connection& c = g_connection;
        if (!c.display || !c.views.erase(WindowOf(view)))
            return;
        if (!c.hungUp)
        {
            XDestroyWindow(c.display, WindowOf(view));
            XFlush(c.display);
        }
        if (c.views.empty())
        {
            // The last window takes the connection with it; a later window
            // opens one on the display $DISPLAY names then.
            loop = c.loop;
            watch = c.watch;
            closing = c.display;
            hungUp = c.hungUp;
            if (!hungUp)
            {
                for (Cursor cursor : c.cursors)
                    if (cursor)
                        XFreeCursor(closing, cursor);
                XFreeColormap(closing, c.colormap);
            }
            c = Connection{};
        }
    }
    // Once the watch is cancelled its callback no longer runs; it may be
    // waiting for the delivery lock until then.
    if (watch)
        QelMainLoopCancel(loop, watch);
    // Closing a connection whose server has gone would flush into it and
    // end the process: only its descriptor is closed then.
    if (closing && hungUp)
        close(ConnectionNumber(closing));
    else if (closing)
        XCloseDisplay(closing);
}

void SetFrame(QelNativeView view, const QelNativeRect* r, int32_t* clientWidth,
              int32_t* clientHeight)
{
    WithView(view,
             [&](Connection& c, ViewState* v)
             {
                 XMoveResizeWindow(c.display, WindowOf(view), r->x, r->y, Positive(r->width),
                                   Positive(r->height));
                 if (v)
                     Requested(*v, r->width, r->height);
                 // The program's own size is the one a fixed window keeps.
                 if (v && v->topLevel && v->constraint == QEL_NATIVE_RESIZE_FIXED)
                 {
                     v->fixedWidth = r->width;
                     v->fixedHeight = r->height;
                     WriteHints(c, WindowOf(view), *v);
                 }
             });
    *clientWidth = r->width;
    *clientHeight = r->height;
}

void Show(QelNativeView view)
{
    WithView(view, [&](Connection& c, ViewState*) { XMapRaised(c.display, WindowOf(view)); });
}

void Hide(QelNativeView view)
{
    WithView(view, [&](Connection& c, ViewState*) { XUnmapWindow(c.display, WindowOf(view)); });
}

void Raise(QelNativeView view)
{
    WithView(view, [&](Connection& c, ViewState*) { XRaiseWindow(c.display, WindowOf(view)); });
}

void Reparent(QelNativeView view, QelNativeView parent)
{
    WithView(view,
             [&](Connection& c, ViewState*)
             {
                 XWindowAttributes wa{};
                 XGetWindowAttributes(c.display, WindowOf(view), &wa);
                 XReparentWindow(c.display, WindowOf(view), WindowOf(parent), wa.x, wa.y);
             });
}

void SetCaption(QelNativeView view, const char* caption)
{
    WithView(view, [&](Connection& c, ViewState*)
             { XStoreName(c.display, WindowOf(view), caption ? caption : ""); });
}

void SetBackground(QelNativeView view, uint8_t r, uint8_t g, uint8_t b)
{
    WithView(view,
             [&](Connection& c, ViewState*)
             {
                 XColor colour{};
                 colour.red = static_cast<unsigned short>(r * 257);
                 colour.green = static_cast<unsigned short>(g * 257);
                 colour.blue = static_cast<unsigned short>(b * 257);
                 if (!XAllocColor(c.display, c.colormap, &colour))
                     return;
                 XSetWindowBackground(c.display, WindowOf(view), colour.pixel);
                 XClearWindow(c.display, WindowOf(view));
             });
}

void SetCursor(QelNativeView view, int32_t cursor)
{
    const unsigned shapes[] = {XC_left_ptr, XC_hand1, XC_crosshair};
    if (cursor < 0 || cursor > 2)
        return;
    WithView(view,
             [&](Connection& c, ViewState*)
             {
                 Cursor& shape = c.cursors[cursor];
                 if (!shape)
                     shape = XCreateFontCursor(c.display, shapes[cursor]);
                 XDefineCursor(c.display, WindowOf(view), shape);
             });
}

void SetResizeConstraint(QelNativeView view, int32_t kind, uint32_t a, uint32_t b)
{
    WithView(view,
             [&](Connection& c, ViewState* v)
             {
                 if (!v)
                     return;
                 v->constraint = kind;
                 v->aspectA = a;
                 v->aspectB = b;
                 // The server's size, with the program's latest requests.
                 XWindowAttributes wa{};
                 XGetWindowAttributes(c.display, WindowOf(view), &wa);
                 v->fixedWidth = wa.width;
                 v->fixedHeight = wa.height;
                 WriteHints(c, WindowOf(view), *v);
             });
}

uint32_t GetPixelScale(QelNativeView)
{
    return 1;
}

bool ScreenFrame(Display* d, QelNativeRect* frame)
{
    const int screen = DefaultScreen(d);
    *frame = {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
    return true;
}

bool GetMainScreenFrame(QelNativeRect* frame)
{
    *frame = {0, 0, 0, 0};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_connection.display)
            return ScreenFrame(g_connection.display, frame);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    ScreenFrame(d, frame);
    XCloseDisplay(d);
    return true;
}

bool HaveWindowManager(Connection& c)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(c.display, DefaultRootWindow(c.display), c.netSupportingWmCheck, 0, 1,
                           False, XA_WINDOW, &type, &format, &count, &after, &data);
    if (data)
        XFree(data);
    return status == Success && type == XA_WINDOW && count == 1;
}

void SetFullScreen(QelNativeView view, bool on)
{
    WithView(view,
             [&](Connection& c, ViewState* v)
             {
                 if (!v || !v->topLevel || v->fullScreen == on)
                     return;
                 const Window w = WindowOf(view);
                 Display* d = c.display;
                 if (on)
                     v->beforeFullScreen = v->known;
                 v->fullScreen = on;
                 if (HaveWindowManager(c))
                 {
                     // The manager owns the state of a window it manages.
                     XEvent x{};
                     x.xclient.type = ClientMessage;
                     x.xclient.window = w;
                     x.xclient.message_type = c.netWmState;
                     x.xclient.format = 32;
                     x.xclient.data.l[0] = on ? 1 : 0; // _NET_WM_STATE_ADD, _REMOVE
                     x.xclient.data.l[1] = static_cast<long>(c.netWmStateFullScreen);
                     x.xclient.data.l[3] = 1; // a normal application
                     XSendEvent(d, DefaultRootWindow(d), False,
                                SubstructureRedirectMask | SubstructureNotifyMask, &x);
                     return;
                 }
                 // Without a manager the window covers the screen itself.
                 if (on)
                 {
                     const Atom state = c.netWmStateFullScreen;
                     XChangeProperty(d, w, c.netWmState, XA_ATOM, 32, PropModeReplace,
                                     reinterpret_cast<const unsigned char*>(&state), 1);
                     QelNativeRect screen;
                     ScreenFrame(d, &screen);
                     Requested(*v, screen.width, screen.height);
                     XMoveResizeWindow(d, w, 0, 0, Positive(screen.width), Positive(screen.height));
                     XRaiseWindow(d, w);
                 }
                 else
                 {
                     XDeleteProperty(d, w, c.netWmState);
                     const QelNativeRect& r = v->beforeFullScreen;
                     Requested(*v, r.width, r.height);
                     XMoveResizeWindow(d, w, r.x, r.y, Positive(r.width), Positive(r.height));
                 }
             });
}

void StartTimer(QelNativeView view, uint32_t milliseconds)
{
    StopTimer(view);
    QelMainLoop* loop = QelMainLoopGetMain();
    if (!loop)
        return;
    const QelTime interval = static_cast<QelTime>(milliseconds) * 1000000;
    WithView(view,
             [&](Connection&, ViewState* v)
             {
                 if (!v)
                     return;
                 v->timerLoop = loop;
                 v->timer = QelMainLoopAddTimer(loop, interval, interval, OnTimer, view);
             });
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
    SetFullScreen,
    StartTimer,
    StopTimer,
};
