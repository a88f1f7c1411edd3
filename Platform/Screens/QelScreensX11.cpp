// The Linux back end of the display layer: the XRandR 1.5 monitors of the X
// server named by $DISPLAY. Each listing opens a connection of its own, so
// that any thread may list; the change watcher keeps one connection that
// only its loop's thread reads.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "QelScreens.h"

namespace
{

// Protocol errors on our connections (a CRTC or output that went away
// between two requests) must not end the process, as Xlib's default handler
// does; errors on other connections go to the handler that was there.
std::mutex g_errorMutex;
std::set<Display*> g_ourDisplays;
XErrorHandler g_previousHandler = nullptr;

int OnXError(Display* display, XErrorEvent* error)
{
    XErrorHandler previous;
    {
        std::lock_guard<std::mutex> lock(g_errorMutex);
        if (g_ourDisplays.count(display))
            return 0;
        previous = g_previousHandler;
    }
    return previous ? previous(display, error) : 0;
}

Display* OpenDisplay()
{
    static std::once_flag once;
    std::call_once(once, [] { g_previousHandler = XSetErrorHandler(OnXError); });
    Display* display = XOpenDisplay(nullptr);
    if (display)
    {
        std::lock_guard<std::mutex> lock(g_errorMutex);
        g_ourDisplays.insert(display);
    }
    return display;
}

void CloseDisplay(Display* display)
{
    XCloseDisplay(display);
    std::lock_guard<std::mutex> lock(g_errorMutex);
    g_ourDisplays.erase(display);
}

bool HaveMonitors(Display* display, int* eventBase)
{
    int errorBase, major = 0, minor = 0;
    return XRRQueryExtension(display, eventBase, &errorBase) &&
           XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

// The CARDINAL values of a root window property; false without it.
bool ReadCardinals(Display* display, Window root, const char* name, long* values, size_t count)
{
    Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return false;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, atom, 0, long(count), False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success)
        return false;
    bool ok = data && format == 32 && items >= count;
    if (ok)
        std::copy_n(reinterpret_cast<long*>(data), count, values); // format 32 arrives as long
    if (data)
        XFree(data);
    return ok;
}

// The work area of the current desktop, when a window manager publishes it.
bool ReadWorkArea(Display* display, Window root, QelScreensRect* area)
{
    long desktop = 0;
    ReadCardinals(display, root, "_NET_CURRENT_DESKTOP", &desktop, 1);
    long all[4 * 64];
    if (desktop < 0 || desktop >= 64 ||
        !ReadCardinals(display, root, "_NET_WORKAREA", all, size_t(4 * (desktop + 1))))
        return false;
    const long* r = all + 4 * desktop;
    *area = {int32_t(r[0]), int32_t(r[1]), int32_t(r[0] + r[2]), int32_t(r[1] + r[3])};
    return true;
}

uint32_t Density(int pixels, int millimetres)
{
    return millimetres > 0 ? uint32_t(pixels * 25.4 / millimetres) : 0;
}

uint32_t RotationDegrees(Rotation rotation)
{
    switch (rotation & 0xF)
    {
    case RR_Rotate_90:
        return 90;
    case RR_Rotate_180:
        return 180;
    case RR_Rotate_270:
        return 270;
    default:
        return 0;
    }
}

bool IsBuiltInConnector(const char* name)
{
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
    {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// What the monitor's first output tells: its connector, its CRTC's rotation
// and its EDID. True when the output knows its physical size.
bool ReadOutput(Display* display, XRRScreenResources* resources, RROutput output,
                QelScreensEntry* entry)
{
    bool sized = false;
    if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output))
    {
        sized = info->mm_width > 0 && info->mm_height > 0;
        entry->builtIn = info->name && IsBuiltInConnector(info->name);
        if (info->crtc)
        {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc))
            {
                entry->rotation = RotationDegrees(crtc->rotation);
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(info);
    }
    Atom edidAtom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
    if (edidAtom == None)
        return sized;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(display, output, edidAtom, 0, 128, False, False, AnyPropertyType,
                             &type, &format, &items, &after, &data) == Success &&
        data && format == 8)
    {
        QelScreensEdid edid;
        if (QelScreensParseEdid(data, items, &edid))
        {
            entry->vendor = edid.vendor;
            entry->product = edid.product;
            std::memcpy(entry->name, edid.name, sizeof entry->name);
        }
    }
    if (data)
        XFree(data);
    return sized;
}

QelScreensRect Intersect(const QelScreensRect& a, const QelScreensRect& b)
{
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

bool LinuxList(QelScreensEntry* entries, size_t capacity, size_t* count)
{
    Display* display = OpenDisplay();
    if (!display)
        return false;
    int eventBase;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    QelScreensRect workArea;
    bool haveWorkArea = ReadWorkArea(display, root, &workArea);
    int widthMm = DisplayWidthMM(display, screen), heightMm = DisplayHeightMM(display, screen);
    bool ok = false;
    if (HaveMonitors(display, &eventBase))
    {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &n);
        ok = monitors != nullptr && resources != nullptr;
        bool anyPrimary = false;
        for (int i = 0; ok && i < n; ++i)
            anyPrimary |= monitors[i].primary != 0;
        for (int i = 0; ok && i < n && size_t(i) < capacity; ++i)
        {
            const XRRMonitorInfo& m = monitors[i];
            QelScreensEntry& e = entries[i];
            e = QelScreensEntry{};
            e.id = uint32_t(m.name);
            e.bounds = {m.x, m.y, m.x + m.width, m.y + m.height};
            QelScreensRect usable = Intersect(workArea, e.bounds);
            e.workArea = haveWorkArea && usable.left < usable.right && usable.top < usable.bottom
                             ? usable
                             : e.bounds;
            // Without a primary output the first monitor is the main one.
            e.primary = anyPrimary ? m.primary != 0 : i == 0;
            e.vendor = QEL_SCREENS_UNKNOWN;
            e.product = QEL_SCREENS_UNKNOWN;
            // The server makes up a monitor size (at 96 dpi) for an output
            // that does not know its own; such a monitor has the density of
            // the screen, which the server was told.
            bool outputSized = m.noutput == 0 || ReadOutput(display, resources, m.outputs[0], &e);
            bool sized = outputSized && m.mwidth > 0 && m.mheight > 0;
            e.horizontalDensity = sized ? Density(m.width, m.mwidth)
                                        : Density(DisplayWidth(display, screen), widthMm);
            e.verticalDensity = sized ? Density(m.height, m.mheight)
                                      : Density(DisplayHeight(display, screen), heightMm);
        }
        *count = ok ? size_t(n) : 0;
        if (monitors)
            XRRFreeMonitors(monitors);
        if (resources)
            XRRFreeScreenResources(resources);
    }
    CloseDisplay(display);
    return ok;
}

} // namespace

struct QelScreensWatcher
{
    Display* display;
    QelMainLoop* loop;
    uint64_t watch;
    int eventBase;
    Atom workArea;
    Atom currentDesktop;
    QelScreensChangeFn fn;
    void* context;
    bool hungUp; // the server went away; its connection must not be touched
};

namespace
{

void OnReadable(int, uint32_t events, void* arg)
{
    QelScreensWatcher* w = static_cast<QelScreensWatcher*>(arg);
    if (events & QEL_MAIN_LOOP_HANG_UP)
    {
        // The server went away: reading on would end the process in Xlib's
        // I/O error handler. No more signals come from this watcher.
        w->hungUp = true;
        QelMainLoopCancel(w->loop, w->watch);
        return;
    }
    bool changed = false;
    while (XPending(w->display) > 0)
    {
        XEvent event;
        XNextEvent(w->display, &event);
        if (event.type == w->eventBase + RRScreenChangeNotify)
        {
            XRRUpdateConfiguration(&event);
            changed = true;
        }
        else if (event.type == w->eventBase + RRNotify)
            changed = true;
        else if (event.type == PropertyNotify &&
                 (event.xproperty.atom == w->workArea || event.xproperty.atom == w->currentDesktop))
            changed = true;
    }
    if (changed)
        w->fn(w->context);
}

QelScreensWatcher* LinuxWatch(QelMainLoop* loop, QelScreensChangeFn fn, void* context)
{
    if (!loop)
        return nullptr;
    Display* display = OpenDisplay();
    if (!display)
        return nullptr;
    int eventBase;
    if (!HaveMonitors(display, &eventBase))
    {
        CloseDisplay(display);
        return nullptr;
    }
    QelScreensWatcher* w =
        new (std::nothrow) QelScreensWatcher{display,
                                             loop,
                                             0,
                                             eventBase,
                                             XInternAtom(display, "_NET_WORKAREA", False),
                                             XInternAtom(display, "_NET_CURRENT_DESKTOP", False),
                                             fn,
                                             context,
                                             false};
    if (!w)
    {
        CloseDisplay(display);
        return nullptr;
    }
    Window root = DefaultRootWindow(display);
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                       RROutputPropertyNotifyMask);
    XSelectInput(display, root, PropertyChangeMask);
    XSync(display, False);
    w->watch = QelMainLoopWatchDescriptor(loop, ConnectionNumber(display), QEL_MAIN_LOOP_READABLE,
                                          OnReadable, w);
    if (!w->watch)
    {
        CloseDisplay(display);
        delete w;
        return nullptr;
    }
    return w;
}

void LinuxUnwatch(QelScreensWatcher* w)
{
    QelMainLoopCancel(w->loop, w->watch);
    // Closing a connection whose server has gone would flush into it and
    // end the process; its descriptor alone is closed then.
    if (w->hungUp)
    {
        close(ConnectionNumber(w->display));
        std::lock_guard<std::mutex> lock(g_errorMutex);
        g_ourDisplays.erase(w->display);
    }
    else
        CloseDisplay(w->display);
    delete w;
}

} // namespace

const QelScreensOps kQelScreensLinuxOps = {"xrandr", LinuxList, LinuxWatch, LinuxUnwatch};
