// The display capturer: its start and stop, and the capture thread.
#include "QelDesktopCapturer.h"

#include <cstdlib>

#include "Platform/Capture/QelCapture.h"
#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

namespace
{

// Invalid until QelDesktopCapturerInitialize registers the category, and invalid again after
// QelDesktopCapturerUninitialize.
QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;
// Atomic because the capture thread loads it for each frame while another thread may store it.
// Only the pointer is kept, so the table must outlive its use here. While it is null, names and
// ids read as empty and no frame is captured.
std::atomic<const QelDesktopCapturerScreenAccess*> g_screens{nullptr};

// Gives an empty string instead of null, so the result can go straight to %s and to strtoul. The
// table pointer is loaded once into a local, so a store between the check and the call cannot
// matter.
const char* ScreenId(const QelScreen* screen)
{
    const QelDesktopCapturerScreenAccess* access = g_screens.load();
    const char* id = access && screen ? access->getId(screen) : nullptr;
    return id ? id : "";
}

const char* ScreenName(const QelScreen* screen)
{
    const QelDesktopCapturerScreenAccess* access = g_screens.load();
    const char* name = access && screen ? access->getName(screen) : nullptr;
    return name ? name : "";
}

// Also false while no access table is set, which the caller treats like a display that has gone.
bool ScreenBounds(const QelScreen* screen, QelRectangle* bounds)
{
    const QelDesktopCapturerScreenAccess* access = g_screens.load();
    return access && access->getBounds(screen, bounds);
}

// The cursor over the picture of a display whose area on the desktop is
// `bounds` (points); the picture may have more pixels than points.
void DrawCursor(const QelCaptureOps* ops, QelCaptureSession* session, const QelRectangle& bounds,
                const QelCaptureImage& image)
{
    // The pointer and the bounds share the desktop's coordinates, in points.
    int32_t mx = 0, my = 0;
    if (!ops->getPointer(session, &mx, &my))
        return;
    const int32_t bw = QelRectangleGetWidth(&bounds), bh = QelRectangleGetHeight(&bounds);
    // The far edges are exclusive, so a pointer at maxX is not on this display. The size check
    // keeps the divisions below from dividing by zero.
    if (mx < bounds.minX || my < bounds.minY || mx >= bounds.maxX || my >= bounds.maxY || bw <= 0 ||
        bh <= 0)
        return;
    QelCaptureCursor cursor;
    if (!ops->getCursor(session, &cursor))
        return;
    // Pixels per point on each axis. With a display 1440 points wide at minX 1000 and an image
    // 2880 pixels wide, sx is 2; a pointer at 1100 with hotX 4 puts the cursor's left edge at
    // (1100 - 4 - 1000) * 2 = 192. Near the left or top edge the result can be negative.
    const double sx = double(image.width) / bw, sy = double(image.height) / bh;
    // Rows run top-down here, so the cursor's top edge is its distance
    // from the display's top.
    QelCaptureDrawCursor(&image, &cursor, int32_t((mx - cursor.hotX - bounds.minX) * sx),
                         int32_t((my - cursor.hotY - bounds.minY) * sy), int32_t(cursor.width * sx),
                         int32_t(cursor.height * sy));
}

// Takes one picture on the capture thread. Any failing step only skips this frame, and the loop
// tries again at the next interval. The screen, flags and callback are read without the mutex,
// which works because Start sets them before the thread exists and Stop clears the screen only
// after joining it.
void CaptureOnce(QelDesktopCapturer* c, const QelCaptureOps* ops, QelCaptureSession* session,
                 QelTime start, const QelMediaFormat* format)
{
    QelRectangle bounds;
    if (!ScreenBounds(c->screen, &bounds))
        return;
    const QelCaptureRect area = {bounds.minX, bounds.minY, QelRectangleGetWidth(&bounds),
                                 QelRectangleGetHeight(&bounds)};
    QelCaptureImage image;
    if (!ops->grabDisplay(session, &area, &image))
        return;
    if (c->flags & QEL_DESKTOP_CAPTURER_DRAW_CURSOR)
        DrawCursor(ops, session, bounds, image);
    QelVideoFrame frame;
    // Four bytes per BGRA pixel, widened before multiplying: 1920 x 1080 gives 8294400.
    const QelSizeT size = QelSizeT(image.width) * QelSizeT(image.height) * 4;
    if (QelVideoFrameConstructFromContiguousBuffer(
            &frame, image.pixels, size, format, image.width, image.height, 1, 1, start,
            QelTimeGetCurrentWallTime(), c->allocator) == nullptr)
        return;
    QelDesktopCapturerExecuteCallback(c, &frame, c->userData);
    QelVideoFrameDestruct(&frame);
}

// Runs until Stop clears `running`. The session is opened, used and closed on this thread.
void* DesktopCapturerThread(QelThread*, void* userData)
{
    QelDesktopCapturer* c = static_cast<QelDesktopCapturer*>(userData);
    const QelCaptureOps* ops = QelCaptureGetOps();
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, "BGRA");
    // The connection is the thread's own; one that cannot be had now is
    // tried again at the next frame.
    QelCaptureSession* session = nullptr;
    while (QelDesktopCapturerIsStarted(c))
    {
        // Taken before the grab, so it serves both as the frame's timestamp and as the base of the
        // next deadline.
        const QelTime start = QelTimeGetCurrentMonotonicTime();
        if (session == nullptr)
            session = ops->open();
        if (session != nullptr)
            CaptureOnce(c, ops, session, start, &format);
        // Waits for a deadline, not for a full interval: if the capture took 30 ms of a 100 ms
        // interval, about 70 ms remain. The next deadline counts from a fresh start time, so an
        // overrun is not made up with a burst of frames.
        QelDeviceSleepUntil(start + c->frameInterval, &c->backEnd.capturing, &c->backEnd.sleeper);
    }
    if (session != nullptr)
        ops->close(session);
    QelMediaFormatDestruct(&format);
    return nullptr;
}

bool Start_(QelDesktopCapturer* c)
{
    QEL_LOG_INFO(g_log, "Starting desktop capturer %s (%s)", ScreenName(c->screen),
                 ScreenId(c->screen));
    // An id without leading digits, including the empty one, gives 0.
    c->backEnd.displayId = uint32_t(strtoul(ScreenId(c->screen), nullptr, 10));
    // Must be set before the thread runs, since its wait between frames watches this flag.
    c->backEnd.capturing = true;
    if (QelThreadConstruct(&c->backEnd.thread, "Desktop capturer", QelThreadGetPriorityMax(), 0,
                           DesktopCapturerThread, c) == nullptr)
    {
        QEL_LOG_ERROR(g_log, "Unable to construct desktop capture thread");
        return false;
    }
    if (!QelThreadStart(&c->backEnd.thread))
    {
        QEL_LOG_ERROR(g_log, "Desktop capturer %s (%s): Unable to start capture thread",
                      ScreenName(c->screen), ScreenId(c->screen));
        QelThreadDestruct(&c->backEnd.thread);
        return false;
    }
    // Set only once the thread runs, so Stop_ never destructs a thread that was not started.
    c->backEnd.haveThread = true;
    return true;
}

// Expects `running` to be false already; otherwise the thread would loop on and the join would not
// end. It must be called without the mutex, which the thread takes for each loop test.
void Stop_(QelDesktopCapturer* c)
{
    QEL_LOG_INFO(g_log, "Stopping desktop capturer %s (%s)", ScreenName(c->screen),
                 ScreenId(c->screen));
    // Cleared before the wake, so the woken thread finds the flag already false.
    c->backEnd.capturing = false;
    QelInterruptableSleeperWake(&c->backEnd.sleeper);
    if (c->backEnd.haveThread)
    {
        QelThreadDestruct(&c->backEnd.thread); // joins it
        c->backEnd.haveThread = false;
    }
}

} // namespace

void QelDesktopCapturerSetScreenAccess(const QelDesktopCapturerScreenAccess* access)
{
    g_screens.store(access);
}

bool QelDesktopCapturerInitialize()
{
    g_log = QelLogRegisterCategory("QelDesktopCapturer", "Desktop Capturer Logging");
    return g_log != QEL_LOG_CATEGORY_INVALID;
}

void QelDesktopCapturerUninitialize()
{
    g_log = QEL_LOG_CATEGORY_INVALID;
}

// On failure, whatever was constructed is undone and null is returned, so only a capturer that was
// returned may be destructed.
QelDesktopCapturer* QelDesktopCapturerConstruct(QelDesktopCapturer* c, QelAllocator* allocator)
{
    if (c == nullptr)
        return nullptr;
    c->allocator = allocator;
    c->running = false;
    c->frameInterval = 333333333;
    c->frameCallback = nullptr;
    c->flags = 0;
    c->screen = nullptr;
    c->state = QEL_DESKTOP_CAPTURER_STOPPED;
    c->userData = nullptr;
    if (QelMutexConstruct(&c->mutex) == nullptr)
        return nullptr;
    c->backEnd.displayId = 0;
    c->backEnd.haveThread = false;
    c->backEnd.capturing = false;
    if (QelInterruptableSleeperConstruct(&c->backEnd.sleeper) == nullptr)
    {
        QEL_LOG_DEBUG(g_log, "QelDesktopCapturerConstruct_ failed");
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    return c;
}

void QelDesktopCapturerDestruct(QelDesktopCapturer* c)
{
    // First, because the thread uses both the sleeper and the mutex.
    QelDesktopCapturerStop(c);
    QelInterruptableSleeperDestruct(&c->backEnd.sleeper);
    QelMutexDestruct(&c->mutex);
}

// Starting a running capturer returns true and keeps the current screen, callback, flags and
// interval; the new arguments are ignored.
bool QelDesktopCapturerStart(QelDesktopCapturer* c, QelScreen* screen,
                             QelDesktopCapturerFrameCallback callback, uint32_t flags,
                             QelTime frameInterval, void* userData)
{
    if (screen == nullptr)
        return false;
    QelMutexLocker lock(&c->mutex);
    // Stop needs the mutex to report STOPPED, so it is released during each 100 ms sleep and
    // retaken before the state is read again.
    while (c->state == QEL_DESKTOP_CAPTURER_STOPPING)
    {
        QelMutexUnlock(&c->mutex);
        QelThreadSleep(QelTimeMsecs(100));
        QEL_LOG_DEBUG(g_log,
                      "Desktop capturer for screen %s (%s) is now stopping; waiting for the "
                      "operation to complete",
                      ScreenName(c->screen), ScreenId(c->screen));
        QelMutexLock(&c->mutex);
    }
    if (c->state != QEL_DESKTOP_CAPTURER_STOPPED)
        return true;
    c->screen = screen;
    c->frameCallback = callback;
    c->userData = userData;
    c->flags = flags;
    c->frameInterval = frameInterval;
    // Set before the thread starts, as its loop tests this first. That test waits for the mutex
    // held here, so the first capture comes after the state is settled.
    c->running = true;
    if (!Start_(c))
    {
        c->running = false;
        c->state = QEL_DESKTOP_CAPTURER_STOPPED;
        return false;
    }
    c->state = QEL_DESKTOP_CAPTURER_RUNNING;
    QEL_LOG_INFO(g_log, "Desktop capturer started for screen %s (%s)", ScreenName(screen),
                 ScreenId(screen));
    return true;
}

// Returns at once if another call is already stopping, possibly before the thread has ended.
// Otherwise it joins the capture thread, so it must not be called from the frame callback.
void QelDesktopCapturerStop(QelDesktopCapturer* c)
{
    {
        QelMutexLocker lock(&c->mutex);
        if (c->state == QEL_DESKTOP_CAPTURER_STOPPING || c->state == QEL_DESKTOP_CAPTURER_STOPPED)
            return;
        const QelDesktopCapturerScreenAccess* access = g_screens.load();
        if (access != nullptr && c->screen != nullptr)
            access->clearEventCallback(c->screen);
        c->running = false;
        c->state = QEL_DESKTOP_CAPTURER_STOPPING;
    }
    // No lock while the thread ends: a frame callback may use the getters.
    Stop_(c);
    QelMutexLocker lock(&c->mutex);
    c->state = QEL_DESKTOP_CAPTURER_STOPPED;
    QEL_LOG_INFO(g_log, "Desktop capturer stopped for screen %s (%s)", ScreenName(c->screen),
                 ScreenId(c->screen));
    // Cleared last, as the thread and the log lines above still need it.
    c->screen = nullptr;
}

bool QelDesktopCapturerIsStarted(QelDesktopCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->running);
}

int32_t QelDesktopCapturerGetState(QelDesktopCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->state);
}

// Changes only the recorded state, by which Start and Stop decide what to do; the thread and
// `running` are untouched.
void QelDesktopCapturerSetState(QelDesktopCapturer* c, int32_t state)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->state, state);
}

QelScreen* QelDesktopCapturerGetScreen(QelDesktopCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->screen);
}

// Runs on the capture thread without the mutex, so the callback may call the locking getters.
void QelDesktopCapturerExecuteCallback(QelDesktopCapturer* c, QelVideoFrame* frame, void* userData)
{
    if (c->frameCallback != nullptr)
        c->frameCallback(c, frame, userData);
}
