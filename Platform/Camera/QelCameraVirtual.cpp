// The virtual back end of the camera layer: scripted cameras; changes signal
// the listener, frames and suspension reports reach the sessions, on the
// scripting thread and outside the lock.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QelCamera.h"
#include "QelCameraTesting.h"

namespace
{

// Stands in for camera hardware behind kQelCameraVirtualOps, using process-wide tables of cameras,
// modes and sessions. Scripting functions change those tables or arm failures; the functions in
// the ops table read them and use the failures up. A frame travels from a deliver call through the
// session list to Deliver, or straight to HandOver, which fills in the frame and calls the
// session's callback. g_mutex guards the tables and is released before outside code is called. A
// session must be opened and started before ordinary frames reach it, and stopped again before
// late ones do.
struct Camera
{
    std::string id;
    std::string name;
    std::string manufacturer;
    int32_t position;
};

// Neither this mutex nor g_listenerMutex is recursive. Where both are needed, g_listenerMutex is
// taken first, in Signal and SetChangeListener alike; reversing the order in one of them could
// deadlock.
std::mutex g_mutex;
std::vector<Camera> g_cameras;
uint32_t g_listFailures = 0;
uint64_t g_changes = 0;
QelCameraChangeFn g_changeFn = nullptr;
void* g_changeContext = nullptr;
// Held while the listener runs, so that replacing it waits for the call.
std::mutex g_listenerMutex;

std::map<std::string, std::vector<QelCameraMode>> g_modes;
std::map<std::string, bool> g_suspended;
std::map<std::string, int32_t> g_orientation; // upright when absent
std::map<std::string, QelCameraVirtualInfo> g_info;
// These counters hold how many coming calls are still to fail. Each failing call takes one off, so
// a value of 2 makes two calls fail and lets the third through.
uint32_t g_openFailures = 0;
uint32_t g_startFailures = 0;
uint32_t g_modeFailures = 0;

// A session of this back end; QelCameraSession is only its opaque name
// outside.
struct Session
{
    std::string id;
    QelCameraSessionCallbacks callbacks;
    void* context;
    bool started = false;
    // Stays true after Stop, which tells a stopped session from one that never ran; late delivery
    // depends on the difference.
    bool everStarted = false;
    QelCameraMode mode = {};
    // The number of the next frame. Neither Start nor Stop resets it, so frame numbers and elapsed
    // times carry on across a restart.
    uint64_t frames = 0;
    // Held while the frame callback runs, so that closing waits for it.
    std::mutex frameCall;
};

// Owns the open sessions. Callers hold a bare pointer as their handle, which stays valid until
// Close erases the entry here.
std::vector<std::shared_ptr<Session>> g_sessions;

Session* Of(QelCameraSession* session)
{
    return reinterpret_cast<Session*>(session);
}

// Counts the change even when no listener is set. The function and its context are copied as a
// pair and called after g_mutex is released, so the listener may list the cameras. It must not add
// or remove cameras or replace itself, because its own thread still holds g_listenerMutex.
void Signal(bool added)
{
    std::lock_guard<std::mutex> call(g_listenerMutex);
    QelCameraChangeFn fn;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_changes;
        fn = g_changeFn;
        context = g_changeContext;
    }
    if (fn)
        fn(context, added);
}

// Writes at most `capacity` entries but reports the full number, so the caller can tell that its
// buffer was short: two cameras and room for one give one entry and a count of 2. A scripted
// failure returns before the count is touched.
bool ListCameras(QelCameraEntry* entries, size_t capacity, size_t* count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_listFailures > 0)
    {
        --g_listFailures;
        return false;
    }
    for (size_t i = 0; i < g_cameras.size() && i < capacity; ++i)
    {
        QelCameraEntry& e = entries[i];
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.id, sizeof e.id, "%s", g_cameras[i].id.c_str());
        std::snprintf(e.name, sizeof e.name, "%s", g_cameras[i].name.c_str());
        std::snprintf(e.manufacturer, sizeof e.manufacturer, "%s",
                      g_cameras[i].manufacturer.c_str());
        e.position = g_cameras[i].position;
    }
    *count = g_cameras.size();
    return true;
}

void SetChangeListener(QelCameraChangeFn fn, void* context)
{
    // Blocks while the old listener is running, so the old context is out of use once this
    // returns.
    std::lock_guard<std::mutex> call(g_listenerMutex);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_changeFn = fn;
    g_changeContext = context;
}

// An absent camera fails without using up a scripted failure. A listed camera with no modes
// succeeds with a count of 0.
bool ListFormats(const char* id, QelCameraFormat* formats, size_t capacity, size_t* count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool present = std::any_of(g_cameras.begin(), g_cameras.end(),
                                     [&](const Camera& k) { return k.id == id; });
    if (!present || g_modeFailures > 0)
    {
        if (present)
            --g_modeFailures;
        return false;
    }
    const std::vector<QelCameraMode>& list = g_modes[id];
    for (size_t i = 0; i < list.size() && i < capacity; ++i)
    {
        // A fixed rate; 0 stands for 30 frames per second.
        const QelCameraMode& m = list[i];
        // The interval is in nanoseconds, hence the denominator: 40000000 becomes
        // 40000000/1000000000 of a second, or 25 frames per second.
        const QelCameraFraction f = {m.interval > 0 ? uint32_t(m.interval) : 33333333u,
                                     1000000000u};
        formats[i] = {m.format, m.width, m.height, f, f};
    }
    *count = list.size();
    return true;
}

QelCameraSession* Open(const char* id, const QelCameraSessionCallbacks* callbacks, void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_openFailures > 0)
    {
        --g_openFailures;
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    session->id = id;
    session->callbacks = *callbacks;
    session->context = context;
    g_sessions.push_back(session);
    ++g_info[id].openSessions;
    return reinterpret_cast<QelCameraSession*>(session.get());
}

bool SetAutomatic(QelCameraSession*, QelCameraAutomatic)
{
    return false;
}

// A scripted failure returns before any state changes. Starting a session that is already started
// counts as another start and replaces its mode, but leaves startedSessions alone, since that
// counts sessions and not calls.
int Start(QelCameraSession* handle, const QelCameraMode* mode, bool dropLateFrames)
{
    Session* session = Of(handle);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_startFailures > 0)
    {
        --g_startFailures;
        return EBUSY;
    }
    QelCameraVirtualInfo& info = g_info[session->id];
    if (!session->started)
        ++info.startedSessions;
    ++info.starts;
    info.lastMode = *mode;
    info.lastDropLateFrames = dropLateFrames;
    session->started = session->everStarted = true;
    session->mode = *mode;
    return 0;
}

void Stop(QelCameraSession* handle)
{
    Session* session = Of(handle);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Makes a repeated stop harmless to the counts, and lets Close call this whether or not the
    // session runs.
    if (!session->started)
        return;
    session->started = false;
    QelCameraVirtualInfo& info = g_info[session->id];
    --info.startedSessions;
    ++info.stops;
}

bool IsSuspended(QelCameraSession* handle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_suspended[Of(handle)->id];
}

// Stops the session first so that startedSessions is right before the session leaves the list. It
// must not be called from the session's own frame callback, whose thread already holds frameCall.
void Close(QelCameraSession* handle)
{
    Stop(handle);
    Session* session = Of(handle);
    // Declared ahead of the guard on frameCall at the end, so the guard unlocks that mutex before
    // this reference, perhaps the last one, is dropped.
    std::shared_ptr<Session> keep;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = std::find_if(g_sessions.begin(), g_sessions.end(),
                               [&](const auto& k) { return k.get() == session; });
        keep = *it;
        g_sessions.erase(it);
        --g_info[session->id].openSessions;
    }
    // A frame callback still running finishes first; a suspension report
    // holds its own reference and may outlive this call.
    std::lock_guard<std::mutex> call(keep->frameCall);
}

// Bytes per pixel of plane 0 and whether the format has a chroma plane.
void Geometry(uint32_t format, int32_t* bytesPerPixel, bool* twoPlanes)
{
    auto code = [](const char* t)
    {
        return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 |
               uint32_t(uint8_t(t[2])) << 16 | uint32_t(uint8_t(t[3])) << 24;
    };
    *twoPlanes = false;
    *bytesPerPixel = 2;
    for (const char* t : {"420v", "420f", "NV12", "NV21"})
        if (format == code(t))
        {
            *twoPlanes = true;
            *bytesPerPixel = 1;
        }
    for (const char* t : {"ARGB", "BGRA", "RGBA", "ABGR"})
        if (format == code(t))
            *bytesPerPixel = 4;
    for (const char* t : {"24BG", "RGB3"})
        if (format == code(t))
            *bytesPerPixel = 3;
}

// Hands one picture in the session's mode to its frame callback; chroma is
// the second plane of a two-plane format (NULL otherwise).
void HandOver(Session* s, const uint8_t* luma, int32_t row, const uint8_t* chroma, size_t size,
              uint64_t n)
{
    QelCameraFrame frame = {};
    frame.format = s->mode.format;
    frame.width = s->mode.width > 0 ? s->mode.width : 1;
    frame.height = s->mode.height > 0 ? s->mode.height : 1;
    frame.planeCount = chroma != nullptr ? 2 : 1;
    frame.planes[0] = luma;
    frame.bytesPerRow[0] = row;
    if (chroma != nullptr)
    {
        frame.planes[1] = chroma;
        frame.bytesPerRow[1] = row;
    }
    frame.size = size;
    frame.timeValid = true;
    // The first frame has time 0; with an interval of 33333333, frame number 3 has time 99999999.
    frame.elapsedTime = int64_t(n) * s->mode.interval;
    frame.aspectHorizontal = frame.aspectVertical = 1;
    {
        // Only the orientation lookup is locked. The callback below runs without g_mutex, so it
        // may call functions that take it, such as IsSuspended.
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_orientation.find(s->id);
        frame.orientation = it == g_orientation.end() ? QEL_CAMERA_ORIENTATION_UPRIGHT : it->second;
    }
    s->callbacks.frame(s->context, &frame);
}

// Builds the session's next frame in `storage` and hands it over.
void Deliver(Session* s, QelCameraVirtualLayout layout)
{
    int32_t bpp;
    bool two;
    Geometry(s->mode.format, &bpp, &two);
    const int32_t w = s->mode.width > 0 ? s->mode.width : 1;
    const int32_t h = s->mode.height > 0 ? s->mode.height : 1;
    const int32_t used = w * bpp;
    // Padding adds 64 bytes to each row: a 64-pixel row at 2 bytes per pixel uses 128 bytes and
    // takes 192.
    const int32_t row = layout == QEL_CAMERA_VIRTUAL_PADDED ? used + 64 : used;
    const int32_t chromaRows = two ? h / 2 : 0;
    // Two-plane layout: a gap between the planes, so they are not contiguous.
    const size_t gap = (two && layout == QEL_CAMERA_VIRTUAL_TWO_PLANES) ? 4096 : 0;
    const size_t lumaBytes = size_t(row) * h;
    // Padding and gap keep the filler 0xEE, while the loops below write only picture bytes. The
    // buffer dies with this call, so the plane pointers are good only during the callback.
    std::vector<uint8_t> storage(lumaBytes + gap + size_t(row) * chromaRows, 0xEE);
    const uint64_t n = s->frames++;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < used; ++x)
            storage[size_t(y) * row + x] = QelCameraVirtualPatternByte(n, 0, x, y);
    for (int32_t y = 0; y < chromaRows; ++y)
        for (int32_t x = 0; x < used; ++x)
            storage[lumaBytes + gap + size_t(y) * row + x] =
                QelCameraVirtualPatternByte(n, 1, x, y);
    HandOver(s, storage.data(), row, two ? storage.data() + lumaBytes + gap : nullptr,
             storage.size(), n);
}

// Picks the sessions under g_mutex, then delivers without it. The shared references keep a session
// alive if it is closed meanwhile, and frameCall makes Close wait for the delivery. Late delivery
// picks sessions that were started once and are now stopped. The result counts the sessions
// picked.
uint32_t DeliverTo(const char* id, bool late, const std::function<void(Session*)>& deliver)
{
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& s : g_sessions)
            if (s->id == id && (late ? (!s->started && s->everStarted) : s->started))
                targets.push_back(s);
    }
    for (const auto& s : targets)
    {
        std::lock_guard<std::mutex> call(s->frameCall);
        deliver(s.get());
    }
    return uint32_t(targets.size());
}

uint32_t DeliverTo(const char* id, QelCameraVirtualLayout layout, bool late)
{
    return DeliverTo(id, late, [layout](Session* s) { Deliver(s, layout); });
}

} // namespace

const QelCameraOps kQelCameraVirtualOps = {
    "virtual", ListCameras, SetChangeListener, ListFormats, Open, SetAutomatic,
    Start,     Stop,        IsSuspended,       Close};

// The sum wraps at 256 and shifts with the frame number, so a receiver can check both position and
// frame. For frame 1, column 2, row 3, plane 0 gives 2 + 6 + 3 = 11 and plane 1 gives 128 + 2 + 3
// + 5 = 138.
uint8_t QelCameraVirtualPatternByte(uint64_t frame, uint32_t plane, int32_t column, int32_t row)
{
    return plane == 0 ? uint8_t(column + 2 * row + 3 * frame)
                      : uint8_t(128 + column + row + 5 * frame);
}

void QelCameraVirtualSetModes(const char* id, const QelCameraMode* modes, size_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_modes[id].assign(modes, modes + count);
}

void QelCameraVirtualFailNextOpen(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_openFailures = count;
}

void QelCameraVirtualFailNextStart(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_startFailures = count;
}

void QelCameraVirtualFailNextModes(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_modeFailures = count;
}

uint32_t QelCameraVirtualDeliverFrame(const char* id, QelCameraVirtualLayout layout)
{
    return DeliverTo(id, layout, false);
}

uint32_t QelCameraVirtualDeliverPicture(const char* id, const uint8_t* picture, size_t size)
{
    return DeliverTo(
        id, false,
        [&](Session* s)
        {
            int32_t bpp;
            bool two;
            Geometry(s->mode.format, &bpp, &two);
            const int32_t row = (s->mode.width > 0 ? s->mode.width : 1) * bpp;
            const size_t luma = size_t(row) * (s->mode.height > 0 ? s->mode.height : 1);
            // Rows are packed and chroma follows luma directly, adding half its size: NV12 at 64 x
            // 32 needs 2048 + 1024 = 3072 bytes. A smaller picture is skipped before the frame
            // number advances.
            if (two ? size < luma * 3 / 2 : size < luma)
                return;
            HandOver(s, picture, row, two ? picture + luma : nullptr, size, s->frames++);
        });
}

uint32_t QelCameraVirtualDeliverLateFrame(const char* id, QelCameraVirtualLayout layout)
{
    return DeliverTo(id, layout, true);
}

void QelCameraVirtualSetSuspended(const char* id, bool suspended)
{
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Stored before the reports go out, so a callback that asks IsSuspended gets the new
        // state.
        g_suspended[id] = suspended;
        for (const auto& s : g_sessions)
            if (s->id == id)
                targets.push_back(s);
    }
    for (const auto& s : targets)
        if (s->callbacks.suspended)
            s->callbacks.suspended(s->context, suspended);
}

void QelCameraVirtualSetOrientation(const char* id, QelCameraOrientation orientation)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_orientation[id] = orientation;
}

QelCameraVirtualInfo QelCameraVirtualGetInfo(const char* id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_info[id];
}

// The listener and the open sessions survive a reset. Open and started counts are carried over
// because a later Close still takes one off them: one open session stays 1 here and reaches 0 when
// closed.
void QelCameraVirtualReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cameras.clear();
    g_listFailures = 0;
    g_changes = 0;
    g_modes.clear();
    g_suspended.clear();
    g_orientation.clear();
    g_openFailures = g_startFailures = g_modeFailures = 0;
    // Counts of sessions still open stay right.
    for (auto& [id, info] : g_info)
    {
        const QelCameraVirtualInfo keep = {
            info.openSessions, info.startedSessions, 0, 0, {}, false};
        info = keep;
    }
}

// A camera with a known id is replaced in place, so the list order holds, and this too signals an
// addition. Signal has to come after the inner block, because it locks g_mutex itself.
void QelCameraVirtualAdd(const QelCameraVirtualCamera* camera)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Camera c = {camera->id, camera->name, camera->manufacturer ? camera->manufacturer : "",
                    camera->position};
        auto it = std::find_if(g_cameras.begin(), g_cameras.end(),
                               [&](const Camera& k) { return k.id == c.id; });
        if (it != g_cameras.end())
            *it = c;
        else
            g_cameras.push_back(c);
    }
    Signal(true);
}

// Signals a removal even when no camera has the id. The id's modes, suspension and open sessions
// are left as they are.
void QelCameraVirtualRemove(const char* id)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_cameras.erase(std::remove_if(g_cameras.begin(), g_cameras.end(),
                                       [&](const Camera& k) { return k.id == id; }),
                        g_cameras.end());
    }
    Signal(false);
}

void QelCameraVirtualFailNextList(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listFailures = count;
}

uint64_t QelCameraVirtualChangeCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_changes;
}
