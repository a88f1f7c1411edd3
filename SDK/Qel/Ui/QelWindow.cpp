// The window's frame queue, its render thread and the placement of the
// picture in the client area.
#include "QelWindow.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelDequeT.h"
#include "SDK/Qel/Utils/QelVectorT.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"
#include "QelUiInternal.h"
#include "QelUiTesting.h"

QEL_DEQUE_DEFINE(QelWindowImage)

namespace
{

// Times are in nanoseconds; this is one millisecond.
constexpr QelTime kMs = 1000000;
// How long the render thread sleeps before it looks again at a picture held back for lip sync.
constexpr QelTime kLipSyncPoll = 5 * kMs;
// Smooth sleeps when a picture is early by more than the threshold, and then wakes the margin
// ahead of time: 12 ms early means a sleep of 7 ms.
constexpr QelTime kSmoothnessThreshold = 10 * kMs;
constexpr QelTime kSmoothnessMargin = 5 * kMs;
// Just under one second. A longer gap counts as a break in the stream, not as a pace to keep.
constexpr QelTime kMaxGap = 999999999;
constexpr uint32_t kFpsFrames = 120;

std::atomic<QelWindowSleepFn> g_sleepHook{nullptr};

// The hook is read anew on each call, so a test can set or remove it while render threads run.
void Sleep(QelTime ns)
{
    if (QelWindowSleepFn hook = g_sleepHook.load())
        hook(ns);
    else
        QelThreadSleep(ns);
}

// Gives the log lines a valid string even when the name holds none.
const char* Name(const QelWindow* w)
{
    const char* s = QelStringGetCStr(&w->debugName);
    return s ? s : "";
}

// A snapshot: the queue may change as soon as the lock is gone.
size_t QueueSize(QelWindow* w)
{
    QelMutexLocker lock(&w->queueMutex);
    return QelDeque_QelWindowImageSize(&w->queue);
}

// A sync caller waits for its picture; when the picture goes without being
// drawn the caller is released all the same, with "not drawn".
void ReleaseSyncCaller(QelWindow* w, const QelWindowImage* picture)
{
    if (!picture->sync)
        return;
    // Stored before the release, because the waiting caller reads the result as soon as it wakes.
    w->syncResult.store(QEL_WINDOW_NOT_DRAWN);
    QelSemaphoreRelease_(&w->syncSemaphore);
}

// Removes the front picture without drawing it.
void DiscardFront(QelWindow* w)
{
    // The caller holds the queue mutex. The semaphore is not touched here: Render has already
    // taken the count for the picture it discards, and Trim takes one for each of its own.
    QelWindowImage* front = QelDeque_QelWindowImageFront(&w->queue);
    ReleaseSyncCaller(w, front);
    QelDeque_QelWindowImagePopFront(&w->queue);
}

// The picture a frame stands for: "*420" shares its planes, other
// formats are converted; without a frame, the last picture again.
bool BuildPicture(QelWindow* w, const QelVideoFrame* frame, QelWindowImage* out)
{
    if (!frame)
    {
        // lastImage is replaced under this mutex by each new frame. The copy brings its old sync
        // flag along, which Prepare overwrites.
        QelMutexLocker lock(&w->queueMutex);
        return QelWindowImageConstructCopy(out, &w->lastImage) != nullptr;
    }
    QelYuv420Image image;
    const QelMediaFormat* format = QelVideoFrameGetFormat(frame);
    if (QelMediaFormatToFourCC(format) == QelVideoFrameGetYuv420FourCC())
    {
        if (!QelYuv420ImageConstructCopy(
                &image, static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(frame))))
            return false;
    }
    else if (!QelYuv420ImageConstructFromVideoFrame(&image, frame, w->allocator))
        return false;
    // Square pixels unless the frame says otherwise.
    uint32_t numerator = 1, denominator = 1;
    QelVideoFrameGetPixelAspectRatio(frame, &numerator, &denominator);
    QelWindowImageConstruct(out, &image, QelVideoFrameGetElapsedTime(frame), numerator, denominator,
                            0);
    QelYuv420ImageDestruct(&image);
    return true;
}

// The queue limits. Returns false (after the log line) when the
// picture must be refused.
bool Admit(QelWindow* w)
{
    // Without a delay the buffer limit applies, so with a limit of 3 a fourth waiting picture is
    // refused. With a delay pictures have to pile up, so only the queue's capacity counts.
    const size_t n = QueueSize(w);
    const uint32_t delay = w->renderDelay.load();
    const uint64_t limit = w->bufferLimit.load();
    if (delay == 0 && n >= limit)
    {
        QEL_LOG_DEBUG(QelUiLogCategory_(),
                      "Dropping frame for (%s) due to queue limit of %lu. Delay is %dms.", Name(w),
                      static_cast<unsigned long>(limit), 0);
        return false;
    }
    if (n >= QEL_WINDOW_MAX_QUEUED)
    {
        QEL_LOG_DEBUG(QelUiLogCategory_(),
                      "Dropping frame for (%s) due to queue limit of %d. Delay is %dms.", Name(w),
                      QEL_WINDOW_MAX_QUEUED, static_cast<int>(delay));
        return false;
    }
    return true;
}

// Under the queue mutex: where the picture lands. Returns true when
// the window must follow the picture's size.
bool Place(QelWindow* w, const QelWindowImage* picture)
{
    // A zero denominator means square pixels. Otherwise the width is stretched to its displayed
    // size: 1440 columns at 4:3 give 1920.
    const uint32_t denominator = picture->parDenominator ? picture->parDenominator : 1;
    const uint32_t numerator = picture->parDenominator ? picture->parNumerator : 1;
    const uint64_t W64 = QelYuv420ImageGetWidth(&picture->image) * numerator / denominator;
    const uint32_t W = static_cast<uint32_t>(W64);
    const uint32_t H = static_cast<uint32_t>(QelYuv420ImageGetHeight(&picture->image));
    // An empty picture leaves the placement as it was.
    if (W == 0 || H == 0)
        return false;
    // For a picture of the same size the rectangle's size and the user's scroll offset are kept.
    // Setting placementValid to 0 forces a new calculation.
    const bool unchanged = w->placementValid && W == w->imageWidth && H == w->imageHeight;
    int32_t width = QelRectangleGetWidth(&w->imageRectangle);
    int32_t height = QelRectangleGetHeight(&w->imageRectangle);
    bool resize = false;
    if (!unchanged)
    {
        w->imageWidth = W;
        w->imageHeight = H;
        const int32_t cw = QelRectangleGetWidth(&w->clientArea);
        const int32_t ch = QelRectangleGetHeight(&w->clientArea);
        width = static_cast<int32_t>(W);
        height = static_cast<int32_t>(H);
        if (w->imageScaling == QEL_WINDOW_IMAGE_SCALING_FILL ||
            w->imageScaling == QEL_WINDOW_IMAGE_SCALING_FIT)
        {
            // Shrinks or extends a copy of the client area to the picture's shape; the last
            // argument tells fitting from filling.
            QelRectangle r = w->clientArea;
            QelRectangleResizeToAspectRatio(&r, W, H,
                                            w->imageScaling == QEL_WINDOW_IMAGE_SCALING_FIT);
            width = QelRectangleGetWidth(&r);
            height = QelRectangleGetHeight(&r);
        }
        else if (w->imageScaling == QEL_WINDOW_IMAGE_SCALING_INTEGER && cw > 0 && ch > 0)
        {
            // A 320x240 picture in a 1000x700 client area allows 3 and 2 times, so it becomes
            // 640x480. When k is 0 the picture is larger than the area and keeps its own size.
            const uint32_t k =
                std::min(static_cast<uint32_t>(cw) / W, static_cast<uint32_t>(ch) / H);
            if (k)
            {
                width = static_cast<int32_t>(k * W);
                height = static_cast<int32_t>(k * H);
            }
        }
        w->placementValid = 1;
        // These two modes tie the window's size to the picture. The caller resizes after it has
        // let go of the queue mutex.
        resize = w->resizing == QEL_WINDOW_RESIZING_IMAGE_SIZE ||
                 w->resizing == QEL_WINDOW_RESIZING_ASPECT;
    }
    // Finds the picture's start on one axis and stores it as the scroll offset. d is the free
    // space, negative when the picture is larger than the client area.
    auto axis = [&](int32_t client, int32_t size, int32_t defaultScroll, int32_t* offset)
    {
        const int32_t d = client - size;
        int32_t x;
        if (w->dragMode && d < 0)
        {
            // With a client width of 800 and a picture of 1000, d is -200: a new placement starts
            // at 0, -100 or -200 for default scroll 0, 1 or any other value. Later pictures keep
            // the offset, held within -200..0 so that no gap opens beside the picture.
            if (!unchanged)
                x = defaultScroll == 0 ? 0 : defaultScroll == 1 ? d / 2 : d;
            else
                x = std::clamp(*offset, d, 0);
        }
        else
            x = d / 2;
        *offset = x;
        return x;
    };
    const int32_t dx = QelRectangleGetWidth(&w->clientArea) - width;
    const int32_t dy = QelRectangleGetHeight(&w->clientArea) - height;
    const int32_t x =
        axis(QelRectangleGetWidth(&w->clientArea), width, w->defaultScrollX, &w->scrollOffsetX);
    const int32_t y =
        axis(QelRectangleGetHeight(&w->clientArea), height, w->defaultScrollY, &w->scrollOffsetY);
    // Set when either axis overflows, even if dragging is off.
    w->imageLargerThanClient = dx < 0 || dy < 0;
    QelRectangleSetMinAndMax(&w->imageRectangle, x, y, x + width, y + height);
    return resize;
}

// With no delay, pictures beyond the buffer limit are trimmed from the
// front, each taking its semaphore count.
void Trim(QelWindow* w, size_t n)
{
    // Runs under the queue mutex. Admit already refuses pictures at the limit, so an excess comes
    // from a lowered limit or delay, or from Clear, which queues without asking.
    while (QelDeque_QelWindowImageSize(&w->queue) > w->bufferLimit.load())
    {
        DiscardFront(w);
        // Each queued picture has one semaphore count; taking it here keeps Render from waking for
        // a picture that is gone.
        QelSemaphoreAcquire_(&w->renderSemaphore);
        // n is the queue's size before trimming, not after each removal.
        QEL_LOG_DEBUG(QelUiLogCategory_(),
                      "Removing frame for (%s) due to queue limit. queue size is %d ", Name(w),
                      static_cast<int>(n));
    }
}

// Whether the front picture must wait for the lip-sync delay.
bool HoldForLipSync(QelWindow* w, size_t n, uint32_t delay)
{
    // The caller holds the queue mutex and has made sure the queue is not empty, as the front and
    // back are read below.
    const uint64_t limit = w->bufferLimit.load();
    // A limit above the queue's capacity leaves no room before the limit.
    const size_t threshold = limit >= QEL_WINDOW_MAX_QUEUED ? 0 : QEL_WINDOW_MAX_QUEUED - limit;
    // A nearly full queue overrides the delay, since Admit would otherwise soon refuse new
    // pictures.
    if (n > threshold)
    {
        QEL_LOG_DEBUG(
            QelUiLogCategory_(),
            "Queue for (%s) is %d approaching the limit of %d with delay of %dms. Rendering now.",
            Name(w), static_cast<int>(n), QEL_WINDOW_MAX_QUEUED, static_cast<int>(delay));
        return false;
    }
    // The time covered by the queue stands for the delay reached so far. With a delay of 100 ms, a
    // front at 1000 ms and a back at 1060 ms hold the picture; once the back reaches 1100 ms it is
    // drawn. A single picture has a span of 0 and is not held.
    const QelTime span = QelDeque_QelWindowImageBack(&w->queue)->elapsedTime -
                         QelDeque_QelWindowImageFront(&w->queue)->elapsedTime;
    if (span > 0 && span < static_cast<QelTime>(delay) * kMs)
        return true;
    QEL_LOG_DEBUG(QelUiLogCategory_(), "Adding Lip Sync delay for (%s) of %dms. queue size is %d",
                  Name(w), static_cast<int>(delay), static_cast<int>(n));
    return false;
}

// The render thread's own pacing and statistics. It lives on that thread's stack and needs no
// lock.
struct RenderState
{
    QelTime lastFpsTime;
    uint32_t frameCounter;
    QelTime previousElapsed;
    QelTime previousDrawTime;
};

// Sleeps so that the drawing pace follows the source's.
void Smooth(QelWindow* w, RenderState* s, const QelWindowImage* picture, size_t n)
{
    // Compares the gap between the two pictures' own times with the gap since the last one was
    // drawn. If the source gap is 40 ms and 25 ms have passed, the picture is 15 ms early and the
    // thread sleeps 10 ms.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const QelTime sourceGap = picture->elapsedTime - s->previousElapsed;
    const QelTime drawGap = now - s->previousDrawTime;
    const QelTime excess = sourceGap - drawGap;
    if (excess > kSmoothnessThreshold && drawGap <= kMaxGap && sourceGap <= kMaxGap)
    {
        QEL_LOG_DEBUG(QelUiLogCategory_(),
                      "Adding Smoothness delay for (%s) of %dms queue size is %d delay %dms)",
                      Name(w), static_cast<int>((excess - kSmoothnessMargin) / kMs),
                      static_cast<int>(n), static_cast<int>(w->renderDelay.load()));
        Sleep(excess - kSmoothnessMargin);
    }
    // The time taken before the sleep is kept, so the next gap includes both this sleep and the
    // drawing.
    s->previousDrawTime = now;
    s->previousElapsed = picture->elapsedTime;
}

// The sharpened copy of the picture, or the picture itself.
const QelYuv420Image* Sharpen(QelWindow* w, const QelYuv420Image* picture)
{
    // Called by the render thread under the queue mutex. The result may point into workImages and
    // holds until the next call, which writes over it.
    const int32_t level = w->sharpenLevel.load();
    if (level == 0 || w->shaderRendererInUse)
        return picture;
    // A new picture size needs new work buffers. Assigning takes over the picture's layout, and
    // the exclusive step then gives each work image planes of its own, so that sharpening does not
    // write into the picture.
    if (QelYuv420ImageGetWidth(picture) != QelYuv420ImageGetWidth(&w->workImages[0]) ||
        QelYuv420ImageGetHeight(picture) != QelYuv420ImageGetHeight(&w->workImages[0]))
    {
        for (QelYuv420Image& work : w->workImages)
        {
            QelYuv420ImageAssign(&work, picture);
            QelYuv420ImageMakeExclusiveWithoutMemCpy(&work);
        }
    }
    // The first work image is scratch space and the second takes the result. If sharpening fails
    // the plain picture is drawn.
    if (QelYuv420ImageSharpen(picture, &w->workImages[0], &w->workImages[1],
                              static_cast<uint32_t>(level), w->allocator) != 0)
        return picture;
    return &w->workImages[1];
}

// The render thread's loop. Each count of renderSemaphore stands for one queued picture; the
// thread takes a count, then drops, holds or draws the front picture. The queue mutex covers the
// choice and the sharpening, but not the sleeps or the drawing, so callers can go on queueing
// meanwhile.
void* Render(QelThread*, void* userData)
{
    auto* w = static_cast<QelWindow*>(userData);
    // The frame counter starts at 1, so the first statistics line comes with the 120th picture.
    RenderState s{QelTimeGetCurrentMonotonicTime(), 1, 0, 0};
    for (;;)
    {
        QelSemaphoreAcquire_(&w->renderSemaphore);
        // QelWindowDestruct sets quit and then adds a count, which wakes the thread even with an
        // empty queue.
        if (w->quit.load())
            return nullptr;
        QelMutexLock(&w->queueMutex);
        if (QelDeque_QelWindowImageEmpty(&w->queue))
        {
            QelMutexUnlock(&w->queueMutex);
            continue;
        }
        // Marked by Clear or QelWindowSetRenderDelay. Discarding here uses up the picture's own
        // count and releases a sync caller that waits for it.
        if (QelDeque_QelWindowImageFront(&w->queue)->dropMark)
        {
            DiscardFront(w);
            QelMutexUnlock(&w->queueMutex);
            continue;
        }
        const size_t n = QelDeque_QelWindowImageSize(&w->queue);
        const uint32_t delay = w->renderDelay.load();
        if (delay == 0)
            Trim(w, n);
        else if (HoldForLipSync(w, n, delay))
        {
            // The picture stays queued, so its count is given back. The mutex is let go before the
            // sleep, or no new picture could arrive to end the wait.
            QelMutexUnlock(&w->queueMutex);
            QelSemaphoreRelease_(&w->renderSemaphore);
            Sleep(kLipSyncPoll);
            continue;
        }
        QelWindowImage picture;
        // The copy is taken before the pop, which ends the queue's own entry.
        QelWindowImageConstructCopy(&picture, QelDeque_QelWindowImageFront(&w->queue));
        QelDeque_QelWindowImagePopFront(&w->queue);
        // Read under the mutex, as Place may change it at any time. It is the newest placement,
        // even when older pictures are still waiting.
        const QelRectangle rectangle = w->imageRectangle;
        const QelYuv420Image* drawn = Sharpen(w, &picture.image);
        QelMutexUnlock(&w->queueMutex);

        Smooth(w, &s, &picture, n);
        QEL_LOG_DEBUG(QelUiLogCategory_(),
                      "Rendering to window (%s) %p: image %ux%u: rect (%d,%d),(%ux%u)", Name(w),
                      static_cast<void*>(w), static_cast<unsigned>(QelYuv420ImageGetWidth(drawn)),
                      static_cast<unsigned>(QelYuv420ImageGetHeight(drawn)), rectangle.minX,
                      rectangle.minY, static_cast<unsigned>(QelRectangleGetWidth(&rectangle)),
                      static_cast<unsigned>(QelRectangleGetHeight(&rectangle)));
        const int32_t result = QelWindowRenderImage_(w, drawn, &rectangle);
        w->lastDrawResult.store(result);

        if (s.frameCounter % kFpsFrames == 0)
        {
            const QelTime now = QelTimeGetCurrentMonotonicTime();
            // A frozen clock (or a very fast screen) must not divide by zero.
            const int64_t ms = std::max<int64_t>(1, (now - s.lastFpsTime) / kMs);
            // 120 pictures times 1000 ms: if they took 2000 ms, the rate is 60.
            QEL_LOG_INFO(QelUiLogCategory_(), "Rendered for (%s) FPS: %d TotalFrames: %d @ %ux%u",
                         Name(w), static_cast<int>(120000 / ms), static_cast<int>(s.frameCounter),
                         static_cast<unsigned>(QelYuv420ImageGetWidth(&picture.image)),
                         static_cast<unsigned>(QelYuv420ImageGetHeight(&picture.image)));
            s.lastFpsTime = now;
        }
        // The result is stored first and the caller woken second. The error callback comes after
        // that, on this thread.
        if (picture.sync)
        {
            w->syncResult.store(result);
            QelSemaphoreRelease_(&w->syncSemaphore);
        }
        if (result != QEL_OPENGL_RENDERER_DRAWN && w->renderingErrorCallback)
            w->renderingErrorCallback(w, result);
        QelWindowImageDestruct(&picture);
        ++s.frameCounter;
    }
}

// Called with syncMutex held, so there is one waiter at a time and the result is its own. If
// nothing was queued, nobody would release the semaphore, so it must not wait.
int32_t WaitForSync(QelWindow* w, bool queued)
{
    if (!queued)
        return QEL_WINDOW_NOT_DRAWN;
    QelSemaphoreAcquire_(&w->syncSemaphore);
    return w->syncResult.load();
}

} // namespace

// ---------------------------------------------------------------- QelWindowImage
QelWindowImage* QelWindowImageConstruct(QelWindowImage* w, const QelYuv420Image* image,
                                        QelTime elapsedTime, uint32_t parNumerator,
                                        uint32_t parDenominator, uint8_t sync)
{
    if (!QelYuv420ImageConstructCopy(&w->image, image))
        return nullptr;
    w->elapsedTime = elapsedTime;
    w->parNumerator = parNumerator;
    w->parDenominator = parDenominator;
    w->sync = sync;
    w->dropMark = 0;
    return w;
}

// An empty picture. Place reads its zero denominator as square pixels.
QelWindowImage* QelWindowImageConstructDefault(QelWindowImage* w, QelAllocator* allocator)
{
    if (!QelYuv420ImageConstructDefault(&w->image, allocator))
        return nullptr;
    w->elapsedTime = 0;
    w->parNumerator = w->parDenominator = 0;
    w->sync = w->dropMark = 0;
    return w;
}

namespace
{

// Every field but the image.
QelWindowImage* CopyTiming(QelWindowImage* w, const QelWindowImage* other)
{
    w->elapsedTime = other->elapsedTime;
    w->parNumerator = other->parNumerator;
    w->parDenominator = other->parDenominator;
    w->sync = other->sync;
    w->dropMark = other->dropMark;
    return w;
}

} // namespace

// Copies the sync flag and the drop mark too; whoever queues the copy again must reset them, as
// Prepare does.
QelWindowImage* QelWindowImageConstructCopy(QelWindowImage* w, const QelWindowImage* other)
{
    if (!QelYuv420ImageConstructCopy(&w->image, &other->image))
        return nullptr;
    return CopyTiming(w, other);
}

// The timing is copied after the image, so a failed assignment leaves the old timing in place.
QelWindowImage* QelWindowImageAssign(QelWindowImage* w, const QelWindowImage* other)
{
    if (!QelYuv420ImageAssign(&w->image, &other->image))
        return nullptr;
    return CopyTiming(w, other);
}

void QelWindowImageDestruct(QelWindowImage* w)
{
    QelYuv420ImageDestruct(&w->image);
}

// ---------------------------------------------------------------- records
bool QelWindowResizeParamsIsComplete(const QelWindowResizeParams* p)
{
    return p->complete != 0;
}

bool QelWindowResizeParamsIsMaximized(const QelWindowResizeParams* p)
{
    return p->maximized != 0;
}

// Returns the record's own pointer, not a copy, so the receiver can change the rectangle in place.
QelRectangle* QelWindowResizingParamsGetRectangle(const QelWindowResizingParams* p)
{
    return p->rectangle;
}

int32_t QelWindowResizingParamsGetMethod(const QelWindowResizingParams* p)
{
    return p->method;
}

int32_t QelWindowResizingParamsGetMinWidth(const QelWindowResizingParams* p)
{
    return p->minWidth;
}

int32_t QelWindowResizingParamsGetMinHeight(const QelWindowResizingParams* p)
{
    return p->minHeight;
}

int32_t QelWindowResizingParamsGetMaxWidth(const QelWindowResizingParams* p)
{
    return p->maxWidth;
}

int32_t QelWindowResizingParamsGetMaxHeight(const QelWindowResizingParams* p)
{
    return p->maxHeight;
}

// ---------------------------------------------------------------- construction
QelWindow* QelWindowConstruct_(QelWindow* w, int32_t width, int32_t height,
                               QelWindowCallback callback, void* userData, QelAllocator* allocator)
{
    w->allocator = allocator;
    w->windowId = nullptr;
    w->parentId = nullptr;
    QelRectangleSetMinAndMax(&w->clientArea, 0, 0, width, height);
    w->position = w->clientArea;
    w->imageScaling = QEL_WINDOW_IMAGE_SCALING_FILL;
    w->quit.store(0);
    w->backgroundColor = QelWindowColor{0, 0, 0};
    QelDeque_QelWindowImageConstruct(&w->queue, allocator);
    QelRectangleSetMinAndMax(&w->imageRectangle, 0, 0, width, height);
    w->placementValid = 0;
    w->imageWidth = static_cast<uint32_t>(width);
    w->imageHeight = static_cast<uint32_t>(height);
    w->resizing = QEL_WINDOW_RESIZING_FREE;
    w->resizeIncomplete = 0;
    w->dragMode = 1;
    w->imageLargerThanClient = 0;
    w->scrollOffsetX = w->scrollOffsetY = 0;
    w->dragOriginX = w->dragOriginY = 0;
    w->defaultScrollX = w->defaultScrollY = 1;
    w->childFlags = 0;
    QelVector_QelVoidPtrConstructDefault(&w->children, allocator);
    w->parentWindow = nullptr;
    w->cursor = 0;
    QelVector_QelLabelConstructDefault(&w->labels, allocator);
    w->dither = 2;
    w->callback = callback;
    w->callbackUserData = userData;
    w->lastDrawResult.store(0);
    w->syncResult.store(0);
    w->renderer = nullptr;
    w->shaderRendererInUse = 0;
    // Up to three pictures may wait while there is no render delay.
    w->bufferLimit.store(3);
    w->renderingErrorCallback = nullptr;
    w->renderDelay.store(0);
    w->sharpenLevel.store(0);
    w->userData = nullptr;
    w->keyCount = 0;
    QelStringConstructDefault(&w->debugName, allocator);

    int built = 0; // how far construction got, for the unwinding below
    if (QelWindowImageConstructDefault(&w->lastImage, allocator) &&
        QelYuv420ImageConstructDefault(&w->workImages[0], allocator) &&
        QelYuv420ImageConstructDefault(&w->workImages[1], allocator))
    {
        built = 1;
        // Each success raises built, which is never zero here, so the chain goes on. If syncMutex
        // fails, built is 2 and the unwinding destructs queueMutex but not the later objects.
        if (QelMutexConstruct(&w->queueMutex) && ++built && QelMutexConstruct(&w->syncMutex) &&
            ++built && QelMutexConstruct(&w->labelMutex) && ++built &&
            QelSemaphoreConstruct_(&w->renderSemaphore, 0) && ++built &&
            QelSemaphoreConstruct_(&w->syncSemaphore, 0) && ++built &&
            QelThreadConstruct(&w->renderThread, "QelWindow Renderer",
                               (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2, 0,
                               Render, w) &&
            ++built && QelThreadStart(&w->renderThread))
            return w;
    }
    // Unwind in reverse.
    if (built >= 7)
        QelThreadDestruct(&w->renderThread);
    if (built >= 6)
        QelSemaphoreDestruct_(&w->syncSemaphore);
    if (built >= 5)
        QelSemaphoreDestruct_(&w->renderSemaphore);
    if (built >= 4)
        QelMutexDestruct(&w->labelMutex);
    if (built >= 3)
        QelMutexDestruct(&w->syncMutex);
    if (built >= 2)
        QelMutexDestruct(&w->queueMutex);
    QelYuv420ImageDestruct(&w->workImages[1]);
    QelYuv420ImageDestruct(&w->workImages[0]);
    QelWindowImageDestruct(&w->lastImage);
    QelStringDestruct(&w->debugName);
    return nullptr;
}

QelWindow* QelWindowConstruct(QelWindow* w, const char* caption, int32_t width, int32_t height,
                              QelWindowCallback callback, void* userData, QelAllocator* allocator)
{
    if (!QelWindowConstruct_(w, width, height, callback, userData, allocator))
        return nullptr;
    // The render thread is already running, so a failure here needs the full QelWindowDestruct.
    if (!QelWindowCreate_(w, caption))
    {
        QelWindowDestruct(w);
        return nullptr;
    }
    return w;
}

QelWindow* QelWindowConstructChild(QelWindow* w, QelWindow* parent, const QelRectangle* rectangle,
                                   int32_t childFlags, int32_t, QelWindowCallback callback,
                                   void* userData, QelAllocator* allocator)
{
    if (!QelWindowConstruct_(w, QelRectangleGetWidth(rectangle), QelRectangleGetHeight(rectangle),
                             callback, userData, allocator))
        return nullptr;
    w->parentId = parent->windowId;
    w->position = *rectangle;
    w->childFlags = childFlags;
    if (!QelWindowCreateChild_(w))
    {
        QelWindowDestruct(w);
        return nullptr;
    }
    // Only children with flags enter the parent's list, since the list serves to move children
    // when the parent changes size and the flags say how.
    if (childFlags != 0)
    {
        void* entry = w;
        // Without memory the child stands, unregistered.
        if (QelVector_QelVoidPtrPushBack(&parent->children, &entry))
            w->parentWindow = parent;
    }
    return w;
}

QelWindow* QelWindowConstructChildOfExternal(QelWindow* w, QelNativeView externalView,
                                             const QelRectangle* rectangle, int32_t,
                                             QelWindowCallback callback, void* userData,
                                             QelAllocator* allocator)
{
    if (!QelWindowConstruct_(w, QelRectangleGetWidth(rectangle), QelRectangleGetHeight(rectangle),
                             callback, userData, allocator))
        return nullptr;
    // An external view has no QelWindow record, so parentWindow stays null and this module does
    // not move the child along with its parent.
    w->parentId = externalView;
    w->position = *rectangle;
    if (!QelWindowCreateChild_(w))
    {
        QelWindowDestruct(w);
        return nullptr;
    }
    return w;
}

QelWindow* QelWindowConstructFullScreen_(QelWindow* w, int32_t, const char*,
                                         QelWindowCallback callback, void* userData,
                                         QelAllocator* allocator)
{
    // Starts with a 1 by 1 client area; the size is not a parameter here.
    if (!QelWindowConstruct_(w, 1, 1, callback, userData, allocator))
        return nullptr;
    if (!QelWindowCreateFullScreen_(w))
    {
        QelWindowDestruct(w);
        return nullptr;
    }
    return w;
}

// The order matters: quit is set before the count that wakes the thread, and the thread goes
// before the queue, images and semaphores it uses. The native window is destroyed while the
// window's own lists and mutexes still exist.
void QelWindowDestruct(QelWindow* w)
{
    w->quit.store(1);
    QelSemaphoreRelease_(&w->renderSemaphore);
    QelThreadDestruct(&w->renderThread);
    // Cleared before the native window goes, so that destroying it does not call back into the
    // owner.
    w->callback = nullptr;
    // Otherwise the parent's list would keep a pointer to a window that is gone.
    if (w->parentWindow)
        QelWindowRemoveChild(w->parentWindow, w);
    w->parentWindow = nullptr;
    QelWindowDestroy_(w);
    if (w->windowId)
        QelDoAssert_("!QelWindowIdIsValid_(&w->windowId)", __func__, __FILE__, __LINE__);
    QelVector_QelLabelDestruct(&w->labels);
    QelMutexDestruct(&w->labelMutex);
    QelVector_QelVoidPtrDestruct(&w->children);
    QelWindowImageDestruct(&w->lastImage);
    QelDeque_QelWindowImageDestruct(&w->queue);
    QelSemaphoreDestruct_(&w->renderSemaphore);
    QelSemaphoreDestruct_(&w->syncSemaphore);
    QelMutexDestruct(&w->queueMutex);
    QelMutexDestruct(&w->syncMutex);
    QelYuv420ImageDestruct(&w->workImages[0]);
    QelYuv420ImageDestruct(&w->workImages[1]);
    QelStringDestruct(&w->debugName);
}

// ---------------------------------------------------------------- rendering
namespace
{

// The checks and the picture of an enqueue: false when it is refused.
bool Prepare(QelWindow* w, const QelVideoFrame* frame, uint8_t sync, QelWindowImage* picture)
{
    // The cheap checks come before the possible conversion. On false the picture was not
    // constructed, so the caller must not destruct it.
    if (w->quit.load() || !Admit(w) || !BuildPicture(w, frame, picture))
        return false;
    // Overwrites the flags that a copy of lastImage brings along, or a repeated picture might
    // release a sync caller that is not waiting.
    picture->sync = sync;
    picture->dropMark = 0;
    return true;
}

} // namespace

// Queues a picture that follows the window's own scaling. The picture enters the queue before the
// semaphore count is added, so the render thread finds it when it wakes.
bool QelWindowRenderVideoFrame_(QelWindow* w, const QelVideoFrame* frame, uint8_t sync)
{
    QelWindowImage picture;
    if (!Prepare(w, frame, sync, &picture))
        return false;
    bool resize;
    {
        QelMutexLocker lock(&w->queueMutex);
        // Remembered for a later call without a frame, which shows this picture again.
        QelWindowImageAssign(&w->lastImage, &picture);
        QelDeque_QelWindowImagePushBack(&w->queue, &w->lastImage);
        resize = Place(w, &picture);
    }
    QelWindowImageDestruct(&picture);
    // Done after the queue mutex is released and before the render thread is told of the picture.
    if (resize)
        QelWindowRecalcWindowSize(w);
    QelSemaphoreRelease_(&w->renderSemaphore);
    return true;
}

// Like QelWindowRenderVideoFrame_, but the caller's rectangle replaces the calculated one, the
// window is not resized and lastImage stays as it was.
bool QelWindowRenderVideoFrameToRect_(QelWindow* w, const QelVideoFrame* frame,
                                      const QelRectangle* rectangle, uint8_t sync)
{
    QelWindowImage picture;
    if (!Prepare(w, frame, sync, &picture))
        return false;
    {
        QelMutexLocker lock(&w->queueMutex);
        QelDeque_QelWindowImagePushBack(&w->queue, &picture);
        w->imageRectangle = *rectangle;
        // The next picture without a rectangle of its own must be placed afresh, even if its size
        // is the same.
        w->placementValid = 0;
    }
    QelWindowImageDestruct(&picture);
    QelSemaphoreRelease_(&w->renderSemaphore);
    return true;
}

bool QelWindowRenderImage(QelWindow* w, const QelVideoFrame* frame)
{
    return QelWindowRenderVideoFrame_(w, frame, 0);
}

bool QelWindowRenderImageToRect(QelWindow* w, const QelVideoFrame* frame,
                                const QelRectangle* rectangle)
{
    return QelWindowRenderVideoFrameToRect_(w, frame, rectangle, 0);
}

// Waits until the picture is drawn or discarded. syncMutex lets one sync caller in at a time, so
// the results do not mix. It must not be called on the render thread, for instance from the error
// callback, since that thread is the one that ends the wait.
int32_t QelWindowRenderImageSync(QelWindow* w, const QelVideoFrame* frame)
{
    QelMutexLocker lock(&w->syncMutex);
    return WaitForSync(w, QelWindowRenderVideoFrame_(w, frame, 1));
}

int32_t QelWindowRenderImageToRectSync(QelWindow* w, const QelVideoFrame* frame,
                                       const QelRectangle* rectangle)
{
    QelMutexLocker lock(&w->syncMutex);
    return WaitForSync(w, QelWindowRenderVideoFrameToRect_(w, frame, rectangle, 1));
}

namespace
{

// Queues an empty picture behind the discarded queue: true when it was queued.
bool Clear(QelWindow* w, uint8_t sync)
{
    if (w->quit.load())
        return false;
    QelWindowImage empty;
    if (!QelWindowImageConstructDefault(&empty, w->allocator))
        return false;
    empty.parNumerator = empty.parDenominator = 1;
    empty.sync = sync;
    {
        QelMutexLocker lock(&w->queueMutex);
        // Waiting pictures are marked, not removed, so that their semaphore counts still match and
        // Render releases any sync caller among them. Admit is not asked, so clearing works with a
        // full queue too.
        const size_t n = QelDeque_QelWindowImageSize(&w->queue);
        for (size_t i = 0; i < n; ++i)
            QelDeque_QelWindowImageAt(&w->queue, i)->dropMark = 1;
        QelDeque_QelWindowImagePushBack(&w->queue, &empty);
    }
    QelWindowImageDestruct(&empty);
    QelSemaphoreRelease_(&w->renderSemaphore);
    return true;
}

} // namespace

void QelWindowClear_(QelWindow* w, uint8_t sync)
{
    Clear(w, sync);
}

void QelWindowClear(QelWindow* w)
{
    QelWindowClear_(w, 0);
}

int32_t QelWindowClearSync(QelWindow* w)
{
    QelMutexLocker lock(&w->syncMutex);
    return WaitForSync(w, Clear(w, 1));
}

// Applies the new delay and marks waiting pictures that are too old for it. With a delay of 100 ms
// and pictures at 0, 40, 80, 120 and 160 ms, the first two lie more than 100 ms behind the newest
// and are dropped.
bool QelWindowSetRenderDelay(QelWindow* w, uint32_t milliseconds)
{
    QelMutexLocker lock(&w->queueMutex);
    w->renderDelay.store(milliseconds);
    const size_t n = QelDeque_QelWindowImageSize(&w->queue);
    if (n == 0)
        return true;
    const QelTime newest = QelDeque_QelWindowImageBack(&w->queue)->elapsedTime;
    for (size_t i = 0; i < n; ++i)
    {
        QelWindowImage* picture = QelDeque_QelWindowImageAt(&w->queue, i);
        // Pictures are taken to be queued in time order, so the first one that is recent enough
        // ends the search.
        if (newest - picture->elapsedTime <= static_cast<QelTime>(milliseconds) * kMs)
            break;
        QEL_LOG_DEBUG(QelUiLogCategory_(),
                      "Dropping frame for (%s) due to decreased delay of %dms.", Name(w),
                      static_cast<int>(milliseconds));
        picture->dropMark = 1;
    }
    return true;
}

uint32_t QelWindowGetRenderDelay(const QelWindow* w)
{
    return w->renderDelay.load();
}

// Offers the 4:2:0 format, which BuildPicture takes over without a conversion.
bool QelWindowGetPreferredMediaFormats(QelWindow*, QelVector_QelMediaFormat* formats)
{
    QelMediaFormat yuv;
    QelMediaFormatConstruct(&yuv, QelVideoFrameGetYuv420FourCC());
    return QelVector_QelMediaFormatPushBack(formats, &yuv);
}

bool QelWindowGetMediaFormats(QelWindow* w, QelVector_QelMediaFormat* formats)
{
    if (!QelWindowGetPreferredMediaFormats(w, formats))
        return false;
    // The image's own list puts its formats at the front; the window offers
    // "*420" first and then that list.
    QelVector_QelMediaFormat own;
    QelVector_QelMediaFormatConstructDefault(&own, formats->allocator);
    // Stops at the first failure; formats already added stay in the caller's list.
    bool ok = QelYuv420ImageGetMediaFormats(&own);
    for (size_t i = 0; ok && i < QelVector_QelMediaFormatSize(&own); ++i)
        ok = QelVector_QelMediaFormatPushBack(formats, QelVector_QelMediaFormatAt(&own, i));
    QelVector_QelMediaFormatDestruct(&own);
    return ok;
}

int32_t QelWindowRenderImage_(QelWindow* w, const QelYuv420Image* image,
                              const QelRectangle* rectangle)
{
    // The renderer is made at the first draw, on the render thread. If that fails, w->renderer
    // stays null and the next picture tries again.
    if (!w->renderer)
    {
        auto* renderer = static_cast<QelOpenGlRenderer*>(
            QelAllocatorAllocate(w->allocator, sizeof(QelOpenGlRenderer)));
        if (!renderer)
            return 4;
        if (!QelOpenGlRendererConstruct(renderer, w, w->allocator))
        {
            QelAllocatorDeallocate(w->allocator, renderer, sizeof(QelOpenGlRenderer));
            return 4;
        }
        w->renderer = renderer;
    }
    return QelOpenGlRendererRenderImage(w->renderer, image, rectangle);
}

// ---------------------------------------------------------------- placement
void QelWindowSetImageScaling(QelWindow* w, int32_t mode)
{
    // Takes effect with the next picture; until then the current rectangle stays in use.
    QelMutexLocker lock(&w->queueMutex);
    if (mode == w->imageScaling)
        return;
    w->imageScaling = mode;
    w->placementValid = 0;
}

int32_t QelWindowGetImageScaling(const QelWindow* w)
{
    return w->imageScaling;
}

// Full screen is left before the new mode is stored and entered after it. Entering skips the
// resize constraint and the size calculation, which concern the other modes.
void QelWindowSetResizing(QelWindow* w, int32_t mode)
{
    if (mode == w->resizing)
        return;
    if (w->resizing == QEL_WINDOW_RESIZING_FULL_SCREEN)
        QelWindowSetFullScreenMode_(w, false);
    w->resizing = mode;
    if (mode == QEL_WINDOW_RESIZING_FULL_SCREEN)
    {
        QelWindowSetFullScreenMode_(w, true);
        return;
    }
    QelWindowUpdateResizeConstraint_(w);
    if (w->imageWidth && w->imageHeight)
        QelWindowRecalcWindowSize(w);
}

int32_t QelWindowGetResizing(const QelWindow* w)
{
    return w->resizing;
}

void QelWindowSetClientArea(QelWindow* w, int32_t width, int32_t height)
{
    QelRectangle r = w->position;
    // Adds the change of the client area to the outer rectangle, so the frame keeps its width: 816
    // outside and 800 inside, with 1000 asked for, gives 1016. The minimum corner stays in place.
    r.maxX += width - QelRectangleGetWidth(&w->clientArea);
    r.maxY += height - QelRectangleGetHeight(&w->clientArea);
    QelWindowSetPosition(w, &r);
}

// Erases the first matching entry and stops; a window that is not in the list changes nothing. The
// child's parentWindow is left for the caller to reset.
void QelWindowRemoveChild(QelWindow* parent, QelWindow* child)
{
    const size_t n = QelVector_QelVoidPtrSize(&parent->children);
    for (size_t i = 0; i < n; ++i)
        if (*QelVector_QelVoidPtrAt(&parent->children, i) == child)
        {
            QelVector_QelVoidPtrErase(&parent->children,
                                      QelVector_QelVoidPtrAt(&parent->children, i));
            return;
        }
}

void QelWindowSetParent(QelWindow* w, QelWindow* parent)
{
    // Leaves the old parent's list first, so the window is not listed under two parents.
    // parentWindow is set again only if the new list took the entry.
    if (w->parentWindow)
        QelWindowRemoveChild(w->parentWindow, w);
    w->parentWindow = nullptr;
    QelWindowSetParent_(w, parent->windowId);
    w->parentId = parent->windowId;
    if (w->childFlags != 0)
    {
        void* entry = w;
        if (QelVector_QelVoidPtrPushBack(&parent->children, &entry))
            w->parentWindow = parent;
    }
}

void QelWindowSetParentExternal(QelWindow* w, QelNativeView externalView)
{
    if (w->parentWindow)
        QelWindowRemoveChild(w->parentWindow, w);
    w->parentWindow = nullptr;
    QelWindowSetParent_(w, externalView);
    w->parentId = externalView;
}

QelRectangle QelWindowGetClientArea(const QelWindow* w)
{
    return w->clientArea;
}

QelRectangle QelWindowGetPosition(const QelWindow* w)
{
    return w->position;
}

void QelWindowGetId(const QelWindow* w, QelNativeView* id)
{
    *id = w->windowId;
}

void QelWindowGetParentId(const QelWindow* w, QelNativeView* id)
{
    *id = w->parentId;
}

// Adjusts r so that its client part has the picture's shape, keeping the minimum corner. Kind 0
// keeps the height, kind 1 keeps the width, kind 2 enlarges one side and any other kind shrinks
// one side.
void QelWindowFixAspectRatio_(QelWindow* w, QelRectangle* r, int32_t kind)
{
    // The frame around the client area is taken off before the ratio is applied and added back
    // after it.
    const uint32_t bw = static_cast<uint32_t>(QelRectangleGetWidth(&w->position) -
                                              QelRectangleGetWidth(&w->clientArea));
    const uint32_t bh = static_cast<uint32_t>(QelRectangleGetHeight(&w->position) -
                                              QelRectangleGetHeight(&w->clientArea));
    const uint32_t cw = static_cast<uint32_t>(QelRectangleGetWidth(r)) - bw;
    const uint32_t ch = static_cast<uint32_t>(QelRectangleGetHeight(r)) - bh;
    // Held in 64 bits so that the products below do not overflow.
    const uint64_t W = w->imageWidth;
    const uint64_t H = w->imageHeight;
    if (W == 0 || H == 0)
        return;
    auto widthFollows = [&] { r->maxX = r->minX + static_cast<int32_t>(bw + W * ch / H); };
    auto heightFollows = [&] { r->maxY = r->minY + static_cast<int32_t>(bh + H * cw / W); };
    switch (kind)
    {
    case 0:
        widthFollows();
        break;
    case 1:
        heightFollows();
        break;
    case 2:
        // For a 1600x900 picture and an 800x600 client area, 900 * 800 is less than 1600 * 600:
        // the area is too narrow, so the width grows to 1066.
        if (H * cw < W * ch)
            widthFollows();
        else
            heightFollows();
        break;
    default:
        // The same area is not too wide for the picture, so here the height shrinks to 450.
        if (W * ch < H * cw)
            widthFollows();
        else
            heightFollows();
        break;
    }
}

// Makes the window follow the picture: in aspect mode the width stays and the height is adapted,
// and in image-size mode the client area becomes the picture's size. Other modes change nothing.
void QelWindowRecalcWindowSize(QelWindow* w)
{
    QelRectangle r = w->position;
    if (w->resizing == QEL_WINDOW_RESIZING_ASPECT)
        QelWindowFixAspectRatio_(w, &r, 1);
    else if (w->resizing == QEL_WINDOW_RESIZING_IMAGE_SIZE)
    {
        r.maxX += static_cast<int32_t>(w->imageWidth) - QelRectangleGetWidth(&w->clientArea);
        r.maxY += static_cast<int32_t>(w->imageHeight) - QelRectangleGetHeight(&w->clientArea);
    }
    else
        return;
    QelWindowSetPosition(w, &r);
}

// dx and dy are how much the parent grew. A child from 10 to 110 with dx 50 moves to 60..160 if it
// follows the width, or widens to 10..160 if it also stretches. The stretch flag has no effect
// without the follow flag.
void QelWindowRepositionChildren_(QelWindow* w, int32_t dx, int32_t dy)
{
    const size_t n = QelVector_QelVoidPtrSize(&w->children);
    for (size_t i = 0; i < n; ++i)
    {
        auto* child = static_cast<QelWindow*>(*QelVector_QelVoidPtrAt(&w->children, i));
        QelRectangle r = child->position;
        const int32_t flags = child->childFlags;
        if (flags & QEL_WINDOW_CHILD_FOLLOW_WIDTH)
        {
            if (!(flags & QEL_WINDOW_CHILD_STRETCH_WIDTH))
                r.minX += dx;
            r.maxX += dx;
        }
        if (flags & QEL_WINDOW_CHILD_FOLLOW_HEIGHT)
        {
            if (!(flags & QEL_WINDOW_CHILD_STRETCH_HEIGHT))
                r.minY += dy;
            r.maxY += dy;
        }
        QelWindowSetPosition(child, &r);
    }
}

// ---------------------------------------------------------------- settings
void QelWindowSetBufferLimit(QelWindow* w, uint64_t limit)
{
    // Without a delay this bounds the queue in Admit and Trim. With a delay it sets how close to
    // capacity the queue may come before HoldForLipSync stops waiting.
    w->bufferLimit.store(limit);
}

uint64_t QelWindowGetBufferLimit(const QelWindow* w)
{
    return w->bufferLimit.load();
}

void QelWindowSetSharpenLevel(QelWindow* w, int32_t level)
{
    // Read for each picture; 0 turns sharpening off.
    w->sharpenLevel.store(level);
}

int32_t QelWindowGetSharpenLevel(const QelWindow* w)
{
    return w->sharpenLevel.load();
}

void QelWindowSetDither(QelWindow* w, int32_t dither)
{
    w->dither = dither;
}

int32_t QelWindowGetDither(const QelWindow* w)
{
    return w->dither;
}

void QelWindowSetDragMode(QelWindow* w, bool on)
{
    // Takes effect when the next picture is placed. When off, a picture larger than the client
    // area is centred.
    w->dragMode = on ? 1 : 0;
}

// For each axis 0 means the start, 1 the centre and any other value the end. It applies when a
// placement is calculated anew and does not move a picture already scrolled.
void QelWindowSetDefaultScrollPosition(QelWindow* w, int32_t x, int32_t y)
{
    w->defaultScrollX = x;
    w->defaultScrollY = y;
}

void QelWindowSetCursor(QelWindow* w, int32_t cursor)
{
    w->cursor = cursor;
}

void QelWindowSetUserData(QelWindow* w, void* userData)
{
    w->userData = userData;
}

void* QelWindowGetUserData(const QelWindow* w)
{
    return w->userData;
}

// Render calls it on the render thread after any drawing result other than
// QEL_OPENGL_RENDERER_DRAWN; null turns it off.
bool QelWindowSetRenderingErrorCallback(QelWindow* w, QelWindowRenderingErrorCallback callback)
{
    w->renderingErrorCallback = callback;
    return true;
}

void QelWindowSetDebugName(QelWindow* w, const char* name)
{
    QelStringAssignCStr(&w->debugName, name ? name : "");
}

// The argument is ignored and 0 is returned, as in the next function.
int32_t QelWindowSetDirectXVsyncPolling(QelWindow*, bool)
{
    return 0;
}

int32_t QelWindowSetDirectXCpuColorConversion(QelWindow*, bool)
{
    return 0;
}

// ---------------------------------------------------------------- labels
void QelWindowAddLabel(QelWindow* w, const QelLabel* label)
{
    QelMutexLocker lock(&w->labelMutex);
    QelVector_QelLabelPushBack(&w->labels, label);
}

void QelWindowClearLabels(QelWindow* w)
{
    QelMutexLocker lock(&w->labelMutex);
    QelVector_QelLabelClear(&w->labels);
}

// One lock covers clearing and refilling, so anyone who reads the labels under this mutex sees no
// half-filled list.
void QelWindowSetLabels(QelWindow* w, const QelLabel* labels, size_t count)
{
    QelMutexLocker lock(&w->labelMutex);
    QelVector_QelLabelClear(&w->labels);
    for (size_t i = 0; i < count; ++i)
        QelVector_QelLabelPushBack(&w->labels, &labels[i]);
}

void QelWindowSetSleepHookForTesting(QelWindowSleepFn hook)
{
    g_sleepHook.store(hook);
}
