// The window capturer: its life-long capture thread, the window events and
// the cursor over the window.
#include "QelWindowCapturer.h"

#include <algorithm>
#include <vector>

#include "Platform/Capture/QelCapture.h"
#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Utils/QelRectangle.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_overlapLog = QEL_LOG_CATEGORY_INVALID;

QelRectangle ToRectangle(const QelCaptureRect& r)
{
    QelRectangle out;
    QelRectangleConstructMinAndSize(&out, r.x, r.y, r.width, r.height);
    return out;
}

// Half-open: a point on the right or bottom edge lies outside.
bool Contains(const QelRectangle& r, int32_t x, int32_t y)
{
    // A window at x 100 that is 800 wide holds x 100 to 899, so of two windows side by side only
    // one claims a mouse on their shared edge.
    return x >= r.minX && x < r.maxX && y >= r.minY && y < r.maxY;
}

// Asks with room for 64 ids and, when the reported count is larger, asks once more with that much
// room. A failed call gives an empty list with *ok false, which callers must tell apart from a
// list that is really empty.
std::vector<uint32_t> ListWindows(const QelCaptureOps* ops, QelCaptureSession* session, bool* ok)
{
    std::vector<uint32_t> ids(64);
    size_t count = 0;
    *ok = ops->listWindows(session, ids.data(), ids.size(), &count);
    if (*ok && count > ids.size())
    {
        ids.resize(count);
        *ok = ops->listWindows(session, ids.data(), ids.size(), &count);
    }
    // The list can grow between the two calls: with room made for 100 and a second count of 103,
    // only the 100 ids that were filled in are kept.
    ids.resize(*ok ? std::min(count, ids.size()) : 0);
    return ids;
}

// Runs on the capture thread. The callback and its user data are copied together under the mutex,
// so a pair set by one Start is not mixed with that of another.
void SendEvent(QelWindowCapturer* c, int32_t event, int32_t a, int32_t b)
{
    QelWindowCapturerEventCallback callback;
    void* userData;
    {
        QelMutexLocker lock(&c->mutex);
        callback = c->eventCallback;
        userData = c->userData;
    }
    // Called with the mutex released, so the callback may use functions that lock it, such as
    // QelWindowCapturerGetState.
    if (callback != nullptr)
        callback(c, event, a, b, userData);
}

// The cursor where the mouse lies over the window and no ordinary window
// above it covers the mouse.
void DrawCursor(const QelCaptureOps* ops, QelCaptureSession* session, uint32_t id,
                const QelCaptureRect& bounds, const QelCaptureImage& image)
{
    int32_t mx = 0, my = 0;
    if (!ops->getPointer(session, &mx, &my))
        return;
    const QelRectangle window = ToRectangle(bounds);
    if (!Contains(window, mx, my))
        return;
    // The flag is not looked at afterwards: a failed list is empty, the window is then not found
    // in it, and the cursor is drawn without a cover check.
    bool ok = false;
    const std::vector<uint32_t> ids = ListWindows(ops, session, &ok);
    const auto self = std::find(ids.begin(), ids.end(), id);
    // The list is taken to run from bottom to top, so only the entries after this window can cover
    // it. When the window is not listed the loop does not run at all.
    for (auto above = self == ids.end() ? ids.end() : self + 1; above < ids.end(); ++above)
    {
        QelCaptureWindowInfo info;
        if (!ops->getWindowInfo(session, *above, &info) || !info.onScreen)
            continue;
        const QelRectangle other = ToRectangle(info.bounds);
        QelRectangle overlap;
        QelRectangleIntersect(&other, &window, &overlap);
        if (Contains(overlap, mx, my) && info.sharingState != 0 && info.layer == 0)
        {
            QEL_LOG_DEBUG(g_overlapLog, "Window %u covers the pointer over window %u", *above, id);
            return;
        }
    }
    QelCaptureCursor cursor;
    if (!ops->getCursor(session, &cursor))
        return;
    QelRectangle pointer, visible;
    // The mouse position is that of the hot spot, so the picture begins that much to the left and
    // above: mouse x 110 with hotX 4 starts at 106.
    QelRectangleConstructMinAndSize(&pointer, mx - cursor.hotX, my - cursor.hotY, cursor.width,
                                    cursor.height);
    QelRectangleIntersect(&window, &pointer, &visible);
    // The picture may have more pixels than the window has points.
    const double scale = bounds.width > 0 ? double(image.width) / bounds.width : 1.0;
    // Positions become relative to the window and are then scaled to pixels. With the window at x
    // 100, a pointer starting at 106 lies 6 points in; an image 1600 wide for 800 points gives
    // scale 2, so it is drawn at pixel 12. The scale taken from the widths serves both axes.
    QelCaptureDrawCursor(&image, &cursor, int32_t((visible.minX - window.minX) * scale),
                         int32_t((visible.minY - window.minY) * scale),
                         int32_t(cursor.width * scale), int32_t(cursor.height * scale));
}

bool IsListed(const QelCaptureOps* ops, QelCaptureSession* session, uint32_t id)
{
    bool ok = false;
    const std::vector<uint32_t> ids = ListWindows(ops, session, &ok);
    // A list that cannot be read says nothing about the window.
    return !ok || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One pass for the shared window: check that it still exists, grab it, report changes of
// visibility and size, then deliver the frame. A step that fails just ends the pass, and the
// thread loop tries again at the next interval.
void CaptureOnce(QelWindowCapturer* c, const QelCaptureOps* ops, QelTime deadline,
                 const QelMediaFormat* format)
{
    uint32_t id;
    uint32_t flags;
    void* userData;
    {
        // Copied under the mutex and used without it, since the grab and the callbacks below must
        // not hold up Start, Stop or the state readers.
        QelMutexLocker lock(&c->mutex);
        id = c->windowId.number;
        flags = c->flags;
        userData = c->userData;
    }
    if (id == 0)
        return;
    QelWindowCapturerBackEnd& b = c->backEnd;
    // The connection is opened by the first pass that needs it and kept for later ones. After a
    // failed open the session stays null, so the next pass opens again.
    if (b.session == nullptr && (b.session = ops->open()) == nullptr)
        return;
    // A closed window is gone from the list; the window system answers
    // nothing else about it.
    if (!IsListed(ops, b.session, id))
    {
        SendEvent(c, QEL_WINDOW_CAPTURER_EVENT_CLOSED, 0, 0);
        QelMutexLocker lock(&c->mutex);
        // CLOSING must stay as it is: Stop is then waiting, and only the thread loop's change to
        // IDLE notifies it. Setting IDLE here would leave Stop waiting.
        if (c->state != QEL_WINDOW_CAPTURER_CLOSING)
        {
            c->state = QEL_WINDOW_CAPTURER_IDLE;
            QelWindowCapturerWindowIdConstructInvalid_(&c->windowId);
        }
        return;
    }
    QelCaptureWindowInfo info;
    if (!ops->getWindowInfo(b.session, id, &info) || info.bounds.width == 0 ||
        info.bounds.height == 0)
        return;
    QelCaptureImage image;
    if (!ops->grabWindow(b.session, id, &image))
        return;
    // Read before the previous size is overwritten. An image of 1 by 1 stands for a hidden window:
    // 1 by 1 followed by 800 by 600 makes this true for one pass, and the next 800 by 600 finds it
    // false again.
    const bool wasHidden = b.previousWidth == 1 && b.previousHeight == 1;
    b.previousWidth = image.width;
    b.previousHeight = image.height;
    if (image.width == 1 && image.height == 1)
    {
        bool hide;
        {
            QelMutexLocker lock(&c->mutex);
            // Only RUNNING turns into HIDDEN. A window that stays hidden therefore raises the
            // event once, and a CLOSING set by Stop in the meantime is not overwritten.
            hide = c->state == QEL_WINDOW_CAPTURER_RUNNING;
            if (hide)
                c->state = QEL_WINDOW_CAPTURER_HIDDEN;
        }
        if (hide)
            SendEvent(c, QEL_WINDOW_CAPTURER_EVENT_HIDDEN, 0, 0);
        return;
    }
    if (image.width != 1 && image.height != 1 && wasHidden)
    {
        bool show;
        {
            QelMutexLocker lock(&c->mutex);
            show = c->state == QEL_WINDOW_CAPTURER_HIDDEN;
            if (show)
                c->state = QEL_WINDOW_CAPTURER_RUNNING;
        }
        if (show)
            SendEvent(c, QEL_WINDOW_CAPTURER_EVENT_VISIBLE, 0, 0);
    }
    // The size reported is that of the window's bounds, not of the image, which may have more
    // pixels. The stored size is 0 by 0 after an idle spell and empty bounds were turned away
    // above, so the first visible frame then reports its size.
    if (info.bounds.width != b.reportedWidth || info.bounds.height != b.reportedHeight)
    {
        b.reportedWidth = info.bounds.width;
        b.reportedHeight = info.bounds.height;
        SendEvent(c, QEL_WINDOW_CAPTURER_EVENT_SIZE, info.bounds.width, info.bounds.height);
    }
    if (flags & QEL_WINDOW_CAPTURER_DRAW_CURSOR)
        DrawCursor(ops, b.session, id, info.bounds, image);
    QelVideoFrame frame;
    // Four bytes for each BGRA pixel: 800 by 600 gives 1920000. Widening each factor first keeps
    // the product from being computed in the narrower type.
    const QelSizeT size = QelSizeT(image.width) * QelSizeT(image.height) * 4;
    // The first time given is the deadline of the pass, which is its start plus one frame
    // interval, and not the moment of the grab.
    if (QelVideoFrameConstructFromStaticBuffer(
            &frame, image.pixels, size, format, image.width, image.height, 1, 1, deadline,
            QelTimeGetCurrentWallTime(), c->allocator) == nullptr)
        return;
    // The frame is destructed as soon as this returns, so the callback must not keep the pointer
    // to it.
    QelWindowCapturerExecuteCallback(c, &frame, userData);
    QelVideoFrameDestruct(&frame);
}

// Body of the capture thread, which lives from Construct to Destruct. It sleeps on wakeCondition
// while IDLE, and otherwise makes one pass per frame interval. It alone uses the session and the
// remembered sizes once it runs, which is why they are touched without the mutex in CaptureOnce.
void* QelWindowCapturerThread_(QelThread*, void* userData)
{
    QelWindowCapturer* c = static_cast<QelWindowCapturer*>(userData);
    QelWindowCapturerBackEnd& b = c->backEnd;
    const QelCaptureOps* ops = QelCaptureGetOps();
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, "BGRA");
    for (;;)
    {
        // Taken before the capture so that its cost counts towards the interval: with an interval
        // of 100 ms and a pass of 30 ms, about 70 ms of sleep remain. A pass that overruns is not
        // caught up, as the next deadline counts from a new reading.
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        QelMutexLock(&c->mutex);
        // The acknowledgement Stop waits for. It is given between passes, so by then no callback
        // of the ended share is still running on this thread.
        if (c->state == QEL_WINDOW_CAPTURER_CLOSING)
        {
            c->state = QEL_WINDOW_CAPTURER_IDLE;
            QelConditionNotifyAll(&c->acknowledgeCondition);
        }
        if (c->state == QEL_WINDOW_CAPTURER_IDLE)
        {
            // Idle: the connection goes until the next share, and the next
            // window starts with a fresh size report.
            if (b.session != nullptr)
            {
                ops->close(b.session);
                b.session = nullptr;
            }
            b.previousWidth = b.previousHeight = 0;
            b.reportedWidth = b.reportedHeight = 0;
            // The flag is tested under the mutex just before waiting, so a Destruct that has
            // already notified is not missed. One wait is enough without a loop of its own,
            // because any wakeup goes back to the top and looks at the state again.
            if (c->threadAlive)
                QelConditionWait(&c->wakeCondition);
            const bool alive = c->threadAlive;
            QelMutexUnlock(&c->mutex);
            if (!alive)
                break;
            continue;
        }
        const QelTime deadline = now + c->frameInterval;
        QelMutexUnlock(&c->mutex);
        // Read afresh, as Stop may have set CLOSING since the mutex was released. The pass is then
        // skipped.
        const int32_t state = QelWindowCapturerGetState(c);
        if (state == QEL_WINDOW_CAPTURER_RUNNING || state == QEL_WINDOW_CAPTURER_HIDDEN)
            CaptureOnce(c, ops, deadline, &format);
        // Stop wakes this sleeper, so a long frame interval does not delay the acknowledgement.
        QelInterruptableSleeperSleepUntil(&b.sleeper, deadline);
    }
    if (b.session != nullptr)
    {
        ops->close(b.session);
        b.session = nullptr;
    }
    QelMediaFormatDestruct(&format);
    return nullptr;
}

} // namespace

QelWindowCapturerWindowId* QelWindowCapturerWindowIdConstructInvalid_(QelWindowCapturerWindowId* id)
{
    // Zero means no window; CaptureOnce returns at once for it.
    id->number = 0;
    return id;
}

QelWindowCapturerWindowId*
QelWindowCapturerWindowIdConstructCopy_(QelWindowCapturerWindowId* id,
                                        const QelWindowCapturerWindowId* other)
{
    id->number = other->number;
    return id;
}

void QelWindowCapturerWindowIdDestruct_(QelWindowCapturerWindowId*) {}

QelWindowCapturerWindowId* QelWindowCapturerWindowIdAssign_(QelWindowCapturerWindowId* id,
                                                            const QelWindowCapturerWindowId* other)
{
    id->number = other->number;
    return id;
}

bool QelWindowCapturerWindowIdEqual_(const QelWindowCapturerWindowId* a,
                                     const QelWindowCapturerWindowId* b)
{
    return a->number == b->number;
}

bool QelWindowCapturerWindowIdIsValid_(const QelWindowCapturerWindowId* id)
{
    return id->number != 0;
}

// Must succeed before anything here logs. It fails when either of the two categories cannot be
// registered.
bool QelWindowCapturerInitialize()
{
    g_log = QelLogRegisterCategory("QelWindowCapturer", "Window Capturer Logging");
    g_overlapLog = QelLogRegisterCategory("QelWindowOverlap", "Window overlap Logging");
    return g_log != QEL_LOG_CATEGORY_INVALID && g_overlapLog != QEL_LOG_CATEGORY_INVALID;
}

void QelWindowCapturerUninitialize()
{
    g_log = QEL_LOG_CATEGORY_INVALID;
    g_overlapLog = QEL_LOG_CATEGORY_INVALID;
}

// Sets up the capturer and starts its thread, which waits in IDLE until the first Start. On
// failure everything built so far is taken down in reverse order and NULL is returned, so Destruct
// must not be called then.
QelWindowCapturer* QelWindowCapturerConstruct(QelWindowCapturer* c, QelAllocator* allocator)
{
    if (c == nullptr)
        return nullptr;
    c->allocator = allocator;
    c->state = QEL_WINDOW_CAPTURER_IDLE;
    c->threadAlive = true;
    QelWindowCapturerWindowIdConstructInvalid_(&c->windowId);
    c->frameInterval = 333333333;
    c->sampleCallback = nullptr;
    c->eventCallback = nullptr;
    c->flags = 0;
    c->userData = nullptr;
    if (QelMutexConstruct(&c->mutex) == nullptr)
        return nullptr;
    if (QelConditionConstruct(&c->wakeCondition, &c->mutex) == nullptr)
    {
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    if (QelConditionConstruct(&c->acknowledgeCondition, &c->mutex) == nullptr)
    {
        QelConditionDestruct(&c->wakeCondition);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    QelWindowCapturerBackEnd& b = c->backEnd;
    b.session = nullptr;
    b.previousWidth = b.previousHeight = 0;
    b.reportedWidth = b.reportedHeight = 0;
    bool ok = QelInterruptableSleeperConstruct(&b.sleeper) != nullptr;
    if (ok)
    {
        // Comes last because the new thread reads the state, the conditions and the back end
        // fields straight away.
        ok = QelThreadConstruct(&b.thread, "Window capturer", QelThreadGetPriorityMax(), 0,
                                QelWindowCapturerThread_, c) != nullptr;
        if (ok && !QelThreadStart(&b.thread))
        {
            QelThreadDestruct(&b.thread);
            ok = false;
        }
        if (!ok)
            QelInterruptableSleeperDestruct(&b.sleeper);
    }
    if (!ok)
    {
        QEL_LOG_DEBUG(g_log, "QelWindowCapturerConstruct_ failed");
        QelConditionDestruct(&c->acknowledgeCondition);
        QelConditionDestruct(&c->wakeCondition);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    return c;
}

// Stop comes first because the thread leaves its loop only from IDLE. The mutex, conditions and
// sleeper may go only after the join, since the thread uses them until it ends.
void QelWindowCapturerDestruct(QelWindowCapturer* c)
{
    QelWindowCapturerStop(c);
    {
        QelMutexLocker lock(&c->mutex);
        c->threadAlive = false;
        QelConditionNotifyAll(&c->wakeCondition);
    }
    QelThreadDestruct(&c->backEnd.thread); // joins it
    QelInterruptableSleeperDestruct(&c->backEnd.sleeper);
    QelConditionDestruct(&c->acknowledgeCondition);
    QelConditionDestruct(&c->wakeCondition);
    QelMutexDestruct(&c->mutex);
}

// Shares a window from IDLE. While another share is running or hidden, the arguments are ignored,
// that share goes on unchanged, and the result is still true.
bool QelWindowCapturerStart(QelWindowCapturer* c, const QelWindowCapturerWindowId* windowId,
                            QelWindowCapturerSampleCallback sampleCallback,
                            QelWindowCapturerEventCallback eventCallback, uint32_t flags,
                            QelTime frameInterval, void* userData)
{
    QelMutexLocker lock(&c->mutex);
    while (c->state == QEL_WINDOW_CAPTURER_CLOSING)
    {
        // The mutex is let go during the sleep, as the capture thread needs it to turn CLOSING
        // into IDLE. It is taken again before the state is tested and before the locker releases
        // it.
        QelMutexUnlock(&c->mutex);
        QelThreadSleep(QelTimeMsecs(100));
        QEL_LOG_DEBUG(g_log, "Closing state, polling for close state.");
        QelMutexLock(&c->mutex);
    }
    if (c->state == QEL_WINDOW_CAPTURER_IDLE)
    {
        QelWindowCapturerWindowIdAssign_(&c->windowId, windowId);
        c->sampleCallback = sampleCallback;
        c->eventCallback = eventCallback;
        c->userData = userData;
        c->flags = flags;
        c->frameInterval = frameInterval;
        // Set after the window, callbacks and interval, all under one lock, so the thread never
        // sees RUNNING with the values of an earlier share.
        c->state = QEL_WINDOW_CAPTURER_RUNNING;
        QelConditionNotifyAll(&c->wakeCondition);
    }
    return true;
}

// Ends the share and waits until the capture thread has acknowledged it. It must not be called
// from a sample or event callback: those run on the capture thread, which would then wait for
// itself.
void QelWindowCapturerStop(QelWindowCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    // A second caller that finds CLOSING returns at once, without waiting for the first one's
    // acknowledgement.
    if (c->state == QEL_WINDOW_CAPTURER_CLOSING || c->state == QEL_WINDOW_CAPTURER_IDLE)
        return;
    // No frame after Stop has begun.
    c->sampleCallback = nullptr;
    c->state = QEL_WINDOW_CAPTURER_CLOSING;
    QelInterruptableSleeperWake(&c->backEnd.sleeper);
    // A frame callback already under way when Stop begins finishes before the state becomes IDLE,
    // so after this loop the caller may release its user data.
    while (c->state != QEL_WINDOW_CAPTURER_IDLE)
        QelConditionWait(&c->acknowledgeCondition);
}

bool QelWindowCapturerIsStarted(QelWindowCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->threadAlive);
}

int32_t QelWindowCapturerGetState(QelWindowCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->state);
}

void QelWindowCapturerSetState(QelWindowCapturer* c, int32_t state)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->state, state);
}

void QelWindowCapturerExecuteCallback(QelWindowCapturer* c, QelVideoFrame* frame, void* userData)
{
    QelWindowCapturerSampleCallback callback;
    {
        QelMutexLocker lock(&c->mutex);
        // Checked again here because Stop may have come during the grab; the finished frame is
        // then dropped. The callback is copied so that it can run without the mutex.
        if (c->sampleCallback == nullptr || c->state != QEL_WINDOW_CAPTURER_RUNNING)
            return;
        callback = c->sampleCallback;
    }
    QEL_LOG_DEBUG(g_log, "Window capturer callback called");
    callback(c, frame, userData);
}
