// The headless back end: views are numbered records in memory.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QelWindowTesting.h"

namespace
{

// What the back end remembers of one view. The parent is kept as an id, 0 for a top-level window,
// so a destroyed parent leaves a number that no longer resolves and not a dangling pointer. The
// frame includes the title bar for a top-level window.
struct View
{
    bool topLevel;
    bool visible;
    QelNativeRect frame;
    int32_t clientWidth;
    int32_t clientHeight;
    uintptr_t parent;
    QelNativeEventSink sink;
    void* owner;
};

// All state of the back end, shared by the table's functions and the test helpers. The mutex
// guards every other member.
struct State
{
    std::mutex mutex;
    std::map<uintptr_t, View> views;
    std::vector<std::string> calls;
    // Starts at 1 because id 0 would be the null view. It only grows, even across a reset, so an
    // old handle doesn't come to mean a new view.
    uintptr_t next = 1;
    int32_t screenWidth = 1440;
    int32_t screenHeight = 900;
    uint32_t pixelScale = 1;
};

// The local static is built on first use, and the language makes that initialisation thread-safe.
State& GetState()
{
    static State state;
    return state;
}

// A handle is the id itself cast to a pointer type. It must never be dereferenced, only turned
// back into a number here.
uintptr_t Id(QelNativeView view)
{
    return reinterpret_cast<uintptr_t>(view);
}

QelNativeView ViewOf(uintptr_t id)
{
    return reinterpret_cast<QelNativeView>(id);
}

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC doesn't accept it there on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf cuts longer text to 511 characters plus the terminator, so a very long caption
    // gives a shortened line.
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Takes no lock itself: the caller must already hold the mutex, which can't be locked twice by one
// thread.
void Record(State& s, std::string line)
{
    s.calls.push_back(std::move(line));
}

// Client size of a view with the given frame.
void ClientOf(const View& v, int32_t* width, int32_t* height)
{
    *width = v.frame.width;
    *height = v.topLevel ? v.frame.height - kQelWindowVirtualTitleBar : v.frame.height;
}

// Grows the client area upward by the title bar to get the frame: a client of 640x480 at 10,20
// gets the frame 640x502 at 10,-2. The window starts hidden and without a parent.
QelNativeView CreateTopLevel(const char* caption, const QelNativeRect* client,
                             QelNativeEventSink sink, void* owner, QelNativeRect* frame)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    View v{};
    v.topLevel = true;
    v.frame = {client->x, client->y - kQelWindowVirtualTitleBar, client->width,
               client->height + kQelWindowVirtualTitleBar};
    v.clientWidth = client->width;
    v.clientHeight = client->height;
    v.sink = sink;
    v.owner = owner;
    const uintptr_t id = s.next++;
    s.views[id] = v;
    *frame = v.frame;
    // The line shows the client rectangle as requested, not the frame; a null caption appears as
    // ''.
    Record(s, Format("create %zu '%s' %d,%d %dx%d", static_cast<size_t>(id), caption ? caption : "",
                     client->x, client->y, client->width, client->height));
    return ViewOf(id);
}

// Unlike a top-level window, a child is visible from the start and its client size equals its
// frame size. The parent's id is stored as given, without a lookup.
QelNativeView CreateChild(QelNativeView parent, const QelNativeRect* frame, QelNativeEventSink sink,
                          void* owner)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    View v{};
    v.frame = *frame;
    v.clientWidth = frame->width;
    v.clientHeight = frame->height;
    v.parent = Id(parent);
    v.visible = true;
    v.sink = sink;
    v.owner = owner;
    const uintptr_t id = s.next++;
    s.views[id] = v;
    Record(s, Format("child %zu in %zu %d,%d %dx%d", static_cast<size_t>(id),
                     static_cast<size_t>(Id(parent)), frame->x, frame->y, frame->width,
                     frame->height));
    return ViewOf(id);
}

// Erasing an unknown id does nothing, but the call is still recorded. Children keep their own
// records and count as live until they are destroyed themselves.
void Destroy(QelNativeView view)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.views.erase(Id(view));
    Record(s, Format("destroy %zu", static_cast<size_t>(Id(view))));
}

void SetFrame(QelNativeView view, const QelNativeRect* frame, int32_t* clientWidth,
              int32_t* clientHeight)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded before the lookup, so a call on an unknown view also shows up; in that case the
    // output sizes are left untouched.
    Record(s, Format("frame %zu %d,%d %dx%d", static_cast<size_t>(Id(view)), frame->x, frame->y,
                     frame->width, frame->height));
    auto it = s.views.find(Id(view));
    if (it == s.views.end())
        return;
    it->second.frame = *frame;
    // Derives the client size from the new frame: 320x240 gives 320x218 for a top-level window and
    // 320x240 for a child.
    ClientOf(it->second, &it->second.clientWidth, &it->second.clientHeight);
    *clientWidth = it->second.clientWidth;
    *clientHeight = it->second.clientHeight;
}

// Shared by show and hide; the verb becomes the first word of the recorded line.
void SetVisible(QelNativeView view, bool visible, const char* verb)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.views.find(Id(view));
    if (it != s.views.end())
        it->second.visible = visible;
    Record(s, Format("%s %zu", verb, static_cast<size_t>(Id(view))));
}

void Show(QelNativeView view)
{
    SetVisible(view, true, "show");
}

void Hide(QelNativeView view)
{
    SetVisible(view, false, "hide");
}

// No stacking order is kept, so the recorded line is the only effect.
void Raise(QelNativeView view)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("raise %zu", static_cast<size_t>(Id(view))));
}

// A top-level window keeps its parent id of 0, though the attempt is recorded as well.
void Reparent(QelNativeView view, QelNativeView parent)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.views.find(Id(view));
    if (it != s.views.end() && !it->second.topLevel)
        it->second.parent = Id(parent);
    Record(s, Format("reparent %zu to %zu", static_cast<size_t>(Id(view)),
                     static_cast<size_t>(Id(parent))));
}

// The text isn't stored with the view; a test reads it back from the recorded calls.
void SetCaption(QelNativeView view, const char* caption)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("caption %zu '%s'", static_cast<size_t>(Id(view)), caption ? caption : ""));
}

void SetBackground(QelNativeView view, uint8_t r, uint8_t g, uint8_t b)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("background %zu %u,%u,%u", static_cast<size_t>(Id(view)), r, g, b));
}

void SetCursor(QelNativeView view, int32_t cursor)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("cursor %zu %d", static_cast<size_t>(Id(view)), cursor));
}

// Recorded only: later frame changes aren't held to the constraint. An aspect of 16:9 on view 1
// gives "constraint 1 2 16:9".
void SetResizeConstraint(QelNativeView view, int32_t kind, uint32_t a, uint32_t b)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("constraint %zu %d %u:%u", static_cast<size_t>(Id(view)), kind, a, b));
}

// A null or unknown view gets 1 whatever scale is set. Like the other queries, this leaves no line
// in the call log.
uint32_t GetPixelScale(QelNativeView view)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return view && s.views.count(Id(view)) ? s.pixelScale : 1;
}

// With the screen set to 0 x 0 the frame is filled with zeros and the result is false.
bool GetMainScreenFrame(QelNativeRect* frame)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    *frame = {0, 0, s.screenWidth, s.screenHeight};
    return s.screenWidth > 0 && s.screenHeight > 0;
}

// The stored frame doesn't change; a test that needs the new size injects a RESIZED event.
void SetFullScreen(QelNativeView view, bool on)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("fullscreen %zu %d", static_cast<size_t>(Id(view)), on ? 1 : 0));
}

// No clock runs here. Ticks reach the sink only when a test injects TIMER events.
void StartTimer(QelNativeView view, uint32_t milliseconds)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("timer %zu %u", static_cast<size_t>(Id(view)), milliseconds));
}

void StopTimer(QelNativeView view)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Record(s, Format("timer %zu off", static_cast<size_t>(Id(view))));
}

} // namespace

// The entries are matched by position, so their order must follow the members of QelWindowOps.
// Show, hide and raise share one signature, and swapping them would still compile.
const QelWindowOps kQelWindowVirtualOps = {
    "virtual",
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

// Views are dropped without any event to their sinks. Ids go on from where they were, so the first
// view after a later reset needn't be number 1.
void QelWindowVirtualReset()
{
    State& s = GetState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.views.clear();
        s.calls.clear();
        s.screenWidth = 1440;
        s.screenHeight = 900;
        s.pixelScale = 1;
    }
    // The chosen back end is held in an atomic of its own, so this needs no lock.
    QelWindowPlatformInitialize(&kQelWindowVirtualOps);
}

// Affects later queries only; existing views keep their frames and no event is sent.
void QelWindowVirtualSetMainScreen(int32_t width, int32_t height)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.screenWidth = width;
    s.screenHeight = height;
}

void QelWindowVirtualSetPixelScale(uint32_t scale)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pixelScale = scale;
}

// Returns a copy, so the caller's list stays the same while further calls are recorded.
std::vector<std::string> QelWindowVirtualCalls()
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

// Clears the log alone; views, screen and scale stay, which lets a test look at just the calls of
// its next step.
void QelWindowVirtualClearCalls()
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

bool QelWindowVirtualGetFrame(QelNativeView view, QelNativeRect* frame)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.views.find(Id(view));
    if (it == s.views.end())
        return false;
    *frame = it->second.frame;
    return true;
}

bool QelWindowVirtualIsVisible(QelNativeView view)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.views.find(Id(view));
    return it != s.views.end() && it->second.visible;
}

// Null means either an unknown view or one without a parent, since id 0 converts to the null view.
QelNativeView QelWindowVirtualGetParent(QelNativeView view)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.views.find(Id(view));
    return it == s.views.end() ? nullptr : ViewOf(it->second.parent);
}

size_t QelWindowVirtualLiveViews()
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.views.size();
}

// Updates the record first and calls the sink afterwards, so a sink that asks for the frame
// already sees the new one. The sizes in a RESIZED event are taken as given, without deriving the
// client size from the frame.
bool QelWindowVirtualInject(QelNativeView view, const QelNativeEvent* event)
{
    State& s = GetState();
    QelNativeEventSink sink;
    void* owner;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.views.find(Id(view));
        if (it == s.views.end())
            return false;
        if (event->kind == QEL_NATIVE_EVENT_RESIZED)
        {
            it->second.frame = event->frame;
            it->second.clientWidth = event->clientWidth;
            it->second.clientHeight = event->clientHeight;
        }
        else if (event->kind == QEL_NATIVE_EVENT_MOVED)
            it->second.frame = event->frame;
        // Copied while the lock is held, because the sink may destroy this very view and the
        // iterator can't be used once the lock is released.
        sink = it->second.sink;
        owner = it->second.owner;
    }
    // The sink runs without the lock: it calls back into the back end.
    if (sink)
        sink(owner, event);
    // True means the view was known, even if it has no sink to receive the event.
    return true;
}
