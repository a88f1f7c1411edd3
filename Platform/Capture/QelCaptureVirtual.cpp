// The scripted desktop of the capture layer's tests.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "QelCaptureTesting.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// Serves the capture operations from a desktop held in memory, so that callers can be tested
// without a real display. The QelCaptureVirtual functions script one process-wide State, and the
// operations in kQelCaptureVirtualOps answer from it, under the same mutex. Grabs copy their
// pixels into the caller's Session, so a picture outlives the lock and later changes to the
// script. It lasts until the next grab of the same kind on that session, or until the session is
// closed.
struct VirtualWindow
{
    QelCaptureVirtualWindow window;
    bool hidden;
    std::string title;
    std::string owner;
};

struct State
{
    // Guards everything below. It is not recursive, so Find and ResetLocked leave the locking to
    // their callers.
    std::mutex mutex;
    std::vector<uint8_t> desktop;
    // Width and height are in pixels; scale is the number of pixels to one unit of a grab's area.
    int32_t width = 0, height = 0, scale = 1;
    int32_t pointerX = 0, pointerY = 0;
    std::vector<uint8_t> cursor;
    int32_t cursorWidth = 0, cursorHeight = 0, hotX = 0, hotY = 0;
    // Display grabs still to be refused; window grabs don't look at it.
    uint32_t failGrabs = 0;
    bool failOpen = false;
    std::vector<VirtualWindow> windows; // bottom to top
    QelCaptureVirtualCounts counts{};
};

// Built on first use, so the initialiser of g_reset can call it during static initialisation.
State& Get()
{
    static State state;
    return state;
}

// The pointer holds only while the caller keeps the mutex and leaves the list alone: adding or
// erasing a window may move the others.
VirtualWindow* Find(State& s, uint32_t id)
{
    for (VirtualWindow& w : s.windows)
        if (w.window.id == id)
            return &w;
    return nullptr;
}

void ResetLocked(State& s)
{
    s.width = 64;
    s.height = 48;
    s.scale = 1;
    // Four bytes a pixel, 64 * 48 * 4 = 12288 in all, with alpha zero as well.
    s.desktop.assign(size_t(s.width) * size_t(s.height) * 4, 0);
    s.pointerX = s.pointerY = 0;
    s.cursor.assign(2 * 2 * 4, 255);
    s.cursorWidth = s.cursorHeight = 2;
    s.hotX = s.hotY = 0;
    s.failGrabs = 0;
    s.failOpen = false;
    s.windows.clear();
    // The counts restart too, so a session opened before a reset adds a close with no matching
    // open.
    s.counts = {};
}

// Run for its effect before the tests start: State's own defaults describe a 0 x 0 desktop, on
// which no display grab could succeed.
const bool g_reset = []
{
    ResetLocked(Get());
    return true;
}();

// What a session keeps: the pictures it handed out last.
struct Session
{
    // One buffer for each kind of picture, so a window grab leaves the last display image intact.
    std::vector<uint8_t> display;
    std::vector<uint8_t> window;
    std::vector<uint8_t> cursor;
};

Session* Of(QelCaptureSession* session)
{
    return reinterpret_cast<Session*>(session);
}

QelCaptureSession* Open()
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failOpen)
        return nullptr;
    ++s.counts.opens;
    return reinterpret_cast<QelCaptureSession*>(new (std::nothrow) Session);
}

void Close(QelCaptureSession* session)
{
    // Null returns before the count, so closes counts real sessions only.
    if (session == nullptr)
        return;
    State& s = Get();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts.closes;
    }
    delete Of(session);
}

bool GrabDisplay(QelCaptureSession* session, const QelCaptureRect* area, QelCaptureImage* image)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before any check, so refused grabs show up in the counts too.
    ++s.counts.displayGrabs;
    // A scripted failure comes before the range check, and each attempt uses one up even if its
    // area was bad anyway.
    if (s.failGrabs > 0)
    {
        --s.failGrabs;
        return false;
    }
    // At scale 2 an area of 10 x 10 at (5, 5) reads 20 x 20 pixels from (10, 10).
    const int32_t x = area->x * s.scale, y = area->y * s.scale;
    const int32_t w = area->width * s.scale, h = area->height * s.scale;
    // An area that leaves the desktop is refused, not clipped: at scale 1 on 64 pixels, x = 60
    // with width 8 ends at 68 and fails.
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > s.width || y + h > s.height)
        return false;
    Of(session)->display.resize(size_t(w) * size_t(h) * 4);
    // Row by row, because desktop rows are s.width pixels long while the image's rows are packed
    // at w.
    for (int32_t row = 0; row < h; ++row)
        memcpy(Of(session)->display.data() + size_t(row) * size_t(w) * 4,
               s.desktop.data() + (size_t(y + row) * size_t(s.width) + size_t(x)) * 4,
               size_t(w) * 4);
    *image = {Of(session)->display.data(), w, h};
    return true;
}

bool GetPointer(QelCaptureSession*, int32_t* x, int32_t* y)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    *x = s.pointerX;
    *y = s.pointerY;
    return true;
}

bool GetCursor(QelCaptureSession* session, QelCaptureCursor* cursor)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    Of(session)->cursor = s.cursor;
    *cursor = {Of(session)->cursor.data(), s.cursorWidth, s.cursorHeight, s.hotX, s.hotY};
    return true;
}

bool ListWindows(QelCaptureSession*, uint32_t* ids, size_t capacity, size_t* count)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    *count = s.windows.size();
    // The count above is the full number even when the array is shorter, so a caller can tell that
    // ids were left out; those that fit are the bottom-most.
    for (size_t i = 0; i < s.windows.size() && i < capacity; ++i)
        ids[i] = s.windows[i].window.id;
    return true;
}

bool GetWindowInfo(QelCaptureSession*, uint32_t id, QelCaptureWindowInfo* info)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    const VirtualWindow* w = Find(s, id);
    if (w == nullptr)
        return false;
    *info = {w->window.bounds, w->window.layer, w->window.sharingState, !w->hidden};
    return true;
}

bool GrabWindow(QelCaptureSession* session, uint32_t id, QelCaptureImage* image)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.windowGrabs;
    const VirtualWindow* w = Find(s, id);
    if (w == nullptr)
        return false;
    // The window's own scale, not the desktop's; zero or less counts as 1.
    const int32_t scale = w->window.scale > 0 ? w->window.scale : 1;
    // A hidden window gives a 1 x 1 picture, as in the X11 back end, and succeeds even with empty
    // bounds.
    const int32_t width = w->hidden ? 1 : w->window.bounds.width * scale;
    const int32_t height = w->hidden ? 1 : w->window.bounds.height * scale;
    if (width <= 0 || height <= 0)
        return false;
    const uint32_t c = w->window.colour;
    // Lowest byte first: 0xFF112233 becomes 33 22 11 FF, which is BGRA.
    const uint8_t pixel[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    Of(session)->window.resize(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < Of(session)->window.size(); i += 4)
        memcpy(Of(session)->window.data() + i, pixel, 4);
    *image = {Of(session)->window.data(), width, height};
    return true;
}

bool GetWindowNames(QelCaptureSession*, uint32_t id, char* title, size_t titleSize, char* owner,
                    size_t ownerSize)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    const VirtualWindow* w = Find(s, id);
    if (w == nullptr)
        return false;
    // A window that was never given names yields empty strings and still succeeds; only an unknown
    // id fails.
    QelStrLCpy(title, w->title.c_str(), titleSize);
    QelStrLCpy(owner, w->owner.c_str(), ownerSize);
    return true;
}

} // namespace

// Filled by position, so the entries must keep the order of the members of QelCaptureOps.
const QelCaptureOps kQelCaptureVirtualOps = {
    "virtual", Open,        Close,         GrabDisplay, GetPointer,
    GetCursor, ListWindows, GetWindowInfo, GrabWindow,  GetWindowNames,
};

void QelCaptureVirtualReset()
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    ResetLocked(s);
}

void QelCaptureVirtualSetDesktop(const uint8_t* pixels, int32_t width, int32_t height,
                                 int32_t scale)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied, so the caller's buffer is free again on return; it must hold width * height * 4
    // bytes.
    s.desktop.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    s.width = width;
    s.height = height;
    // A scale of zero would shrink every area to nothing and make all display grabs fail.
    s.scale = std::max(scale, 1);
}

void QelCaptureVirtualSetPointer(int32_t x, int32_t y)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pointerX = x;
    s.pointerY = y;
}

void QelCaptureVirtualSetCursor(const uint8_t* pixels, int32_t width, int32_t height, int32_t hotX,
                                int32_t hotY)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cursor.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    s.cursorWidth = width;
    s.cursorHeight = height;
    s.hotX = hotX;
    s.hotY = hotY;
}

void QelCaptureVirtualFailNextGrabs(uint32_t count)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces what is left of an earlier count instead of adding to it.
    s.failGrabs = count;
}

void QelCaptureVirtualFailOpen(bool fail)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Holds until it is changed or reset, unlike the grab failures, which run out.
    s.failOpen = fail;
}

void QelCaptureVirtualAddWindow(const QelCaptureVirtualWindow& window)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Keeps ids unique, which Find relies on. Adding an id again also moves it to the top and
    // drops its names and hidden flag: 1, 2, 3 plus 1 gives 2, 3, 1.
    std::erase_if(s.windows, [&](const VirtualWindow& w) { return w.window.id == window.id; });
    s.windows.push_back({window, false, {}, {}});
}

void QelCaptureVirtualRemoveWindow(uint32_t id)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::erase_if(s.windows, [&](const VirtualWindow& w) { return w.window.id == id; });
}

void QelCaptureVirtualSetWindowBounds(uint32_t id, const QelCaptureRect& bounds)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unknown id is ignored; a known one keeps its place in the stack.
    if (VirtualWindow* w = Find(s, id))
        w->window.bounds = bounds;
}

void QelCaptureVirtualSetWindowNames(uint32_t id, const char* title, const char* owner)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (VirtualWindow* w = Find(s, id))
    {
        // A std::string can't be assigned from a null pointer, so null stands for an empty name.
        w->title = title != nullptr ? title : "";
        w->owner = owner != nullptr ? owner : "";
    }
}

void QelCaptureVirtualSetWindowHidden(uint32_t id, bool hidden)
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (VirtualWindow* w = Find(s, id))
        w->hidden = hidden;
}

QelCaptureVirtualCounts QelCaptureVirtualGetCounts()
{
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.counts;
}
