// The capture layer over X11. One connection per session, so that every
// capture thread talks to the server on its own. Display images come
// through a shared-memory segment that is kept while the image's size stays
// the same; without MIT-SHM (a remote server) XGetImage copies them over the
// connection. Window images come from the window's Composite pixmap, which
// holds its contents even where other windows cover it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <mutex>
#include <new>
#include <vector>

#include "QelCapture.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// Xlib reports a failed request to one process-wide handler, which by
// default ends the process. Requests on a window that has just gone are
// normal here, so the handler notes errors of the connection the calling
// thread is using and passes every other one on.
thread_local Display* t_display = nullptr;
thread_local int t_errors = 0;
XErrorHandler g_previousHandler = nullptr;
std::once_flag g_handlerOnce;

int OnXError(Display* display, XErrorEvent* event)
{
    if (display == t_display)
    {
        ++t_errors;
        return 0;
    }
    return g_previousHandler ? g_previousHandler(display, event) : 0;
}

// Counts the errors of the requests made while it lives; Failed() waits for
// the server to have answered them all.
class ErrorTrap
{
  public:
    explicit ErrorTrap(Display* display) : m_display(display)
    {
        t_display = display;
        t_errors = 0;
    }
    ~ErrorTrap() { t_display = nullptr; }
    bool Failed()
    {
        XSync(m_display, False);
        return t_errors != 0;
    }

  private:
    Display* m_display;
};

// An XImage in a shared segment, made again only when the size or the depth
// changes.
struct SharedImage
{
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    int depth = 0;
};

enum Atom_
{
    kClientListStacking,
    kWmState,
    kWmStateHidden,
    kWmWindowType,
    kTypeDock,
    kTypeMenu,
    kTypeDropdownMenu,
    kTypePopupMenu,
    kTypeTooltip,
    kTypeNotification,
    kNetWmName,
    kUtf8String,
    kAtomCount
};

const char* const kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_NAME",
    "UTF8_STRING",
};

struct Session
{
    Display* display = nullptr;
    Window root = 0;
    bool shm = false;
    bool composite = false;
    Atom atoms[kAtomCount] = {};
    SharedImage displayImage;
    SharedImage windowImage;
    std::vector<uint8_t> copy;       // images that came over the connection
    std::vector<uint8_t> windowCopy; // the same for window images
    std::vector<uint8_t> cursor;
    Window redirected = 0; // the window whose pixmap Composite keeps for us
    uint8_t hiddenPixel[4] = {0, 0, 0, 0};
};

Session* Of(QelCaptureSession* session)
{
    return reinterpret_cast<Session*>(session);
}

void ReleaseShared(Session* s, SharedImage* shared)
{
    if (shared->image == nullptr)
        return;
    XShmDetach(s->display, &shared->segment);
    shared->image->data = nullptr; // the segment's, not the heap's
    XDestroyImage(shared->image);
    shmdt(shared->segment.shmaddr);
    shared->image = nullptr;
}

// The shared image for width x height at the depth, kept when it fits.
XImage* SharedImageFor(Session* s, SharedImage* shared, Visual* visual, int depth, int width,
                       int height)
{
    if (shared->image != nullptr && shared->image->width == width &&
        shared->image->height == height && shared->depth == depth)
        return shared->image;
    ReleaseShared(s, shared);
    XImage* image = XShmCreateImage(s->display, visual, unsigned(depth), ZPixmap, nullptr,
                                    &shared->segment, unsigned(width), unsigned(height));
    if (image == nullptr)
        return nullptr;
    const int id =
        shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    if (id < 0)
    {
        XDestroyImage(image);
        return nullptr;
    }
    shared->segment.shmid = id;
    shared->segment.shmaddr = image->data = static_cast<char*>(shmat(id, nullptr, 0));
    shared->segment.readOnly = False;
    bool attached = false;
    if (shared->segment.shmaddr != reinterpret_cast<char*>(-1))
    {
        ErrorTrap trap(s->display);
        attached = XShmAttach(s->display, &shared->segment) && !trap.Failed();
    }
    // The segment goes once both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached)
    {
        if (shared->segment.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(shared->segment.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        return nullptr;
    }
    shared->image = image;
    shared->depth = depth;
    return image;
}

// 32 bits per pixel with blue in the lowest byte: the only layout taken.
// The colour masks come from the visual: images of pixmaps carry none.
bool IsBgrx(const XImage* image, const Visual* visual)
{
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
           visual->blue_mask == 0xFF;
}

// The image's pixels as packed BGRA rows: in place when the rows are packed
// already, else into `copy`. Alpha is made opaque unless the picture has
// its own (depth 32).
bool ToBgra(const XImage* image, const Visual* visual, int depth, std::vector<uint8_t>* copy,
            QelCaptureImage* out)
{
    if (!IsBgrx(image, visual))
        return false;
    const size_t row = size_t(image->width) * 4;
    uint8_t* pixels = reinterpret_cast<uint8_t*>(image->data);
    if (size_t(image->bytes_per_line) != row)
    {
        copy->resize(row * size_t(image->height));
        for (int y = 0; y < image->height; ++y)
            memcpy(copy->data() + row * size_t(y),
                   pixels + size_t(image->bytes_per_line) * size_t(y), row);
        pixels = copy->data();
    }
    if (depth != 32)
    {
        uint8_t* end = pixels + row * size_t(image->height);
        for (uint8_t* p = pixels + 3; p < end; p += 4)
            *p = 255;
    }
    out->pixels = pixels;
    out->width = image->width;
    out->height = image->height;
    return true;
}

// Reads width x height at (x, y) of the drawable into the shared image, or
// over the connection without shared memory.
bool Grab(Session* s, SharedImage* shared, std::vector<uint8_t>* copy, Drawable drawable,
          Visual* visual, int depth, int x, int y, int width, int height, QelCaptureImage* out)
{
    if (width <= 0 || height <= 0)
        return false;
    if (s->shm)
    {
        if (XImage* image = SharedImageFor(s, shared, visual, depth, width, height))
        {
            ErrorTrap trap(s->display);
            if (XShmGetImage(s->display, drawable, image, x, y, AllPlanes) && !trap.Failed())
                return ToBgra(image, visual, depth, copy, out);
            return false;
        }
    }
    ErrorTrap trap(s->display);
    XImage* image = XGetImage(s->display, drawable, x, y, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr || trap.Failed())
    {
        if (image != nullptr)
            XDestroyImage(image);
        return false;
    }
    // XGetImage's buffer goes with the image: keep the pixels in `copy`.
    const size_t bytes = size_t(image->bytes_per_line) * size_t(height);
    std::vector<uint8_t> raw(reinterpret_cast<uint8_t*>(image->data),
                             reinterpret_cast<uint8_t*>(image->data) + bytes);
    const bool packed = size_t(image->bytes_per_line) == size_t(width) * 4;
    bool ok = false;
    if (packed)
    {
        copy->swap(raw);
        image->data = reinterpret_cast<char*>(copy->data());
        ok = ToBgra(image, visual, depth, copy, out);
        image->data = nullptr;
    }
    else
    {
        image->data = reinterpret_cast<char*>(raw.data());
        ok = ToBgra(image, visual, depth, copy, out);
        image->data = nullptr;
    }
    XDestroyImage(image);
    return ok;
}

// A property of 32-bit items (Xlib hands them over as longs).
std::vector<unsigned long> ReadProperty(Session* s, Window window, Atom property, Atom type)
{
    std::vector<unsigned long> items;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(s->display);
    if (XGetWindowProperty(s->display, window, property, 0, 1 << 16, False, type, &actualType,
                           &format, &count, &after, &data) == Success &&
        !trap.Failed() && data != nullptr && actualType == type && format == 32)
    {
        const unsigned long* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data != nullptr)
        XFree(data);
    return items;
}

bool HasItem(const std::vector<unsigned long>& items, Atom atom)
{
    for (unsigned long item : items)
        if (item == atom)
            return true;
    return false;
}

bool IsHidden(Session* s, Window window, const XWindowAttributes& attributes)
{
    return attributes.map_state != IsViewable ||
           HasItem(ReadProperty(s, window, s->atoms[kWmState], XA_ATOM), s->atoms[kWmStateHidden]);
}

QelCaptureSession* Open()
{
    std::call_once(g_handlerOnce, [] { g_previousHandler = XSetErrorHandler(OnXError); });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return nullptr;
    Session* s = new (std::nothrow) Session;
    if (s == nullptr)
    {
        XCloseDisplay(display);
        return nullptr;
    }
    s->display = display;
    s->root = DefaultRootWindow(display);
    s->shm = XShmQueryExtension(display);
    int event = 0, error = 0, major = 0, minor = 2;
    s->composite = XCompositeQueryExtension(display, &event, &error) &&
                   XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
    XInternAtoms(display, const_cast<char**>(kAtomNames), kAtomCount, False, s->atoms);
    return reinterpret_cast<QelCaptureSession*>(s);
}

void Unredirect(Session* s)
{
    if (s->redirected == 0)
        return;
    ErrorTrap trap(s->display);
    XCompositeUnredirectWindow(s->display, s->redirected, CompositeRedirectAutomatic);
    trap.Failed();
    s->redirected = 0;
}

void Close(QelCaptureSession* session)
{
    Session* s = Of(session);
    if (s == nullptr)
        return;
    Unredirect(s);
    ReleaseShared(s, &s->displayImage);
    ReleaseShared(s, &s->windowImage);
    XCloseDisplay(s->display);
    delete s;
}

bool GrabDisplay(QelCaptureSession* session, const QelCaptureRect* area, QelCaptureImage* image)
{
    Session* s = Of(session);
    const int screen = DefaultScreen(s->display);
    return Grab(s, &s->displayImage, &s->copy, s->root, DefaultVisual(s->display, screen),
                DefaultDepth(s->display, screen), area->x, area->y, area->width, area->height,
                image);
}

bool GetPointer(QelCaptureSession* session, int32_t* x, int32_t* y)
{
    Session* s = Of(session);
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(s->display, s->root, &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                       &mask))
        return false;
    *x = rootX;
    *y = rootY;
    return true;
}

bool GetCursor(QelCaptureSession* session, QelCaptureCursor* cursor)
{
    Session* s = Of(session);
    XFixesCursorImage* image = XFixesGetCursorImage(s->display);
    if (image == nullptr)
        return false;
    const size_t count = size_t(image->width) * size_t(image->height);
    s->cursor.resize(count * 4);
    // Each pixel is a premultiplied ARGB value in a long.
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t argb = uint32_t(image->pixels[i]);
        s->cursor[i * 4 + 0] = uint8_t(argb);
        s->cursor[i * 4 + 1] = uint8_t(argb >> 8);
        s->cursor[i * 4 + 2] = uint8_t(argb >> 16);
        s->cursor[i * 4 + 3] = uint8_t(argb >> 24);
    }
    cursor->pixels = s->cursor.data();
    cursor->width = image->width;
    cursor->height = image->height;
    cursor->hotX = image->xhot;
    cursor->hotY = image->yhot;
    XFree(image);
    return true;
}

bool ListWindows(QelCaptureSession* session, uint32_t* ids, size_t capacity, size_t* count)
{
    Session* s = Of(session);
    // A window manager's client list names the application windows (not
    // its frames); without one the root's children are those windows.
    std::vector<unsigned long> list =
        ReadProperty(s, s->root, s->atoms[kClientListStacking], XA_WINDOW);
    if (list.empty())
    {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(s->display, s->root, &rootReturn, &parent, &children, &n))
            return false;
        list.assign(children, children + n);
        if (children != nullptr)
            XFree(children);
    }
    *count = list.size();
    for (size_t i = 0; i < list.size() && i < capacity; ++i)
        ids[i] = uint32_t(list[i]);
    return true;
}

bool GetWindowInfo(QelCaptureSession* session, uint32_t id, QelCaptureWindowInfo* info)
{
    Session* s = Of(session);
    XWindowAttributes attributes;
    Window child = 0;
    int x = 0, y = 0;
    {
        ErrorTrap trap(s->display);
        if (!XGetWindowAttributes(s->display, id, &attributes) ||
            !XTranslateCoordinates(s->display, id, s->root, 0, 0, &x, &y, &child) || trap.Failed())
            return false;
    }
    info->bounds = {x, y, attributes.width, attributes.height};
    const std::vector<unsigned long> types = ReadProperty(s, id, s->atoms[kWmWindowType], XA_ATOM);
    bool above = attributes.override_redirect;
    for (int a = kTypeDock; a <= kTypeNotification; ++a)
        above = above || HasItem(types, s->atoms[a]);
    info->layer = above ? 1 : 0;
    info->sharingState = 1;
    info->onScreen = !IsHidden(s, id, attributes);
    return true;
}

bool GrabWindow(QelCaptureSession* session, uint32_t id, QelCaptureImage* image)
{
    Session* s = Of(session);
    XWindowAttributes attributes;
    {
        ErrorTrap trap(s->display);
        if (!XGetWindowAttributes(s->display, id, &attributes) || trap.Failed())
            return false;
    }
    if (IsHidden(s, id, attributes))
    {
        image->pixels = s->hiddenPixel;
        image->width = 1;
        image->height = 1;
        return true;
    }
    if (s->composite)
    {
        if (s->redirected != id)
        {
            Unredirect(s);
            ErrorTrap trap(s->display);
            XCompositeRedirectWindow(s->display, id, CompositeRedirectAutomatic);
            if (!trap.Failed())
                s->redirected = id;
        }
        Pixmap pixmap = 0;
        {
            ErrorTrap trap(s->display);
            pixmap = XCompositeNameWindowPixmap(s->display, id);
            if (trap.Failed())
                pixmap = 0;
        }
        if (pixmap != 0)
        {
            // The pixmap holds the border too.
            const bool ok = Grab(s, &s->windowImage, &s->windowCopy, pixmap, attributes.visual,
                                 attributes.depth, attributes.border_width, attributes.border_width,
                                 attributes.width, attributes.height, image);
            XFreePixmap(s->display, pixmap);
            return ok;
        }
    }
    return Grab(s, &s->windowImage, &s->windowCopy, id, attributes.visual, attributes.depth, 0, 0,
                attributes.width, attributes.height, image);
}

// The bytes of an 8-bit property of any type; false when the window has none.
bool ReadText(Session* s, Window window, Atom property, std::string* text)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(s->display);
    const bool ok =
        XGetWindowProperty(s->display, window, property, 0, 1 << 16, False, AnyPropertyType,
                           &actualType, &format, &count, &after, &data) == Success &&
        !trap.Failed() && data != nullptr && format == 8;
    if (ok)
        text->assign(reinterpret_cast<const char*>(data), count);
    if (data != nullptr)
        XFree(data);
    return ok;
}

bool GetWindowNames(QelCaptureSession* session, uint32_t id, char* title, size_t titleSize,
                    char* owner, size_t ownerSize)
{
    Session* s = Of(session);
    {
        XWindowAttributes attributes;
        ErrorTrap trap(s->display);
        if (!XGetWindowAttributes(s->display, id, &attributes) || trap.Failed())
            return false;
    }
    // EWMH's UTF-8 title wins over the ICCCM one, whose Latin-1 (or
    // compound text) is taken as it stands.
    std::string name;
    if (!ReadText(s, id, s->atoms[kNetWmName], &name) || name.empty())
        ReadText(s, id, XA_WM_NAME, &name);
    // WM_CLASS is "instance\0class\0": the class names the application.
    std::string classes, application;
    if (ReadText(s, id, XA_WM_CLASS, &classes))
    {
        const size_t end = classes.find('\0');
        if (end != std::string::npos)
            application = classes.substr(end + 1, classes.find('\0', end + 1) - end - 1);
    }
    QelStrLCpy(title, name.c_str(), titleSize); // up to a NUL in the property
    QelStrLCpy(owner, application.c_str(), ownerSize);
    return true;
}

} // namespace

const QelCaptureOps kQelCaptureLinuxOps = {
    "x11",     Open,        Close,         GrabDisplay, GetPointer,
    GetCursor, ListWindows, GetWindowInfo, GrabWindow,  GetWindowNames,
};
