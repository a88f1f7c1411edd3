// The camera object: identity, the sorted mode list, start and stop with the
// frame callback, and the suspension notifications.
#include "QelVideoCapturer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "QelVideoCapturerBackEnd.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Keeps a camera's modes, run state and callbacks, and leaves the capture itself to the back end.
// Construction lets the back end append its modes, then sorts them, so that index 0 is the default
// mode. Start records the wanted configuration and the frame callback before the back end starts,
// because both are read from then on. Frames and suspension changes come back through AddFrame and
// Notify, which copy the callback under callbackMutex and call it unlocked. Where both mutexes are
// held, mutex is taken before callbackMutex; new code must keep that order.
QEL_VECTOR_DEFINE(QelVideoCapturerCapability)

namespace
{

// Rounded down on purpose of the integer divisions below: 1000000000 / 33333333 gives 30, while
// 33333334 would give 29.
constexpr int64_t kDefaultInterval = 33333333; // 30 frames per second
constexpr int64_t kSecond = 1000000000;

QelLogCategory g_cameraLog = QEL_LOG_CATEGORY_INVALID;

const char* Name(const QelVideoCapturer* c)
{
    return QelStringGetCStr(&c->name);
}

const char* Id(const QelVideoCapturer* c)
{
    return QelStringGetCStr(&c->id);
}

// "w x h @ rate / format" of every mode, in a buffer of 23 bytes per mode
// less one: an entry that does not fit is cut at the buffer's end.
std::string CapabilityText(const QelVector_QelVideoCapturerCapability* list)
{
    const size_t count = QelVector_QelVideoCapturerCapabilitySize(list);
    std::string text(23 * count - 1, '\0');
    size_t used = 0;
    for (size_t i = 0; i < count && used + 1 < text.size(); ++i)
    {
        const QelVideoCapturerCapability* c = &list->begin[i];
        char format[5];
        const int n = snprintf(&text[used], text.size() - used, "%s%dx%d@%.2f/%s", i ? ", " : "",
                               c->width, c->height, double(kSecond) / double(c->minFrameInterval),
                               QelMediaFormatToCStr(&c->mediaFormat, format));
        // snprintf returns the length it wanted, not what it wrote, so a cut entry would push used
        // past the buffer. Capped at size - 1, it also ends the loop, because used + 1 is then no
        // longer below the size.
        used = std::min(text.size() - 1, used + size_t(n));
    }
    text.resize(used);
    return text;
}

// Sorts by the capability order and drops modes equal to the one before.
void SortAndRemoveDuplicates(QelVector_QelVideoCapturerCapability* list)
{
    // std::unique compares neighbours only, so equal modes must be brought together first. For
    // example 1280x720 at 30, 640x480 at 30, 640x480 at 15 and 640x480 at 30, all in one format,
    // become 640x480 at 15, 640x480 at 30 and 1280x720 at 30.
    std::sort(list->begin, list->end,
              [](const QelVideoCapturerCapability& a, const QelVideoCapturerCapability& b)
              { return QelVideoCapturerCapabilityLess(&a, &b); });
    QelVideoCapturerCapability* last =
        std::unique(list->begin, list->end,
                    [](const QelVideoCapturerCapability& a, const QelVideoCapturerCapability& b)
                    { return QelVideoCapturerCapabilityEqual(&a, &b); });
    // std::unique only moves the kept modes to the front; the leftovers from last onwards still
    // count as elements until they are erased here.
    QelVector_QelVideoCapturerCapabilityEraseRange(list, last, list->end);
}

// Destroys the first built strings, from 0 to 3. The array must keep the order in which the
// constructor copies them: if copying the id fails, built is 1 and only the name is destroyed.
void DestroyStrings(QelVideoCapturer* c, int built)
{
    QelString* strings[] = {&c->name, &c->id, &c->manufacturer};
    for (int i = 0; i < built; ++i)
        QelStringDestruct(strings[i]);
}

// One suspension notification: the matching callback runs marked, outside
// the callback mutex.
bool Notify(QelVideoCapturer* c, bool suspended)
{
    QelMutexLock(&c->callbackMutex);
    QEL_LOG_INFO(g_cameraLog,
                 suspended ? "Video Capturer %s (%s) has been suspended"
                           : "Video Capturer %s (%s) has been unsuspended",
                 Name(c), Id(c));
    // Callback and data are read under one lock, so a registration on another thread cannot pair a
    // new callback with old data.
    QelVideoCapturerSuspendCallback callback =
        suspended ? c->suspendedCallback : c->unsuspendedCallback;
    void* data = suspended ? c->suspendedData : c->unsuspendedData;
    bool& running = suspended ? c->suspendedCallbackRunning : c->unsuspendedCallbackRunning;
    // Marked before the mutex is released: otherwise the destructor could find no mark between the
    // unlock and the call, and free the camera under a callback about to run.
    if (callback)
        running = true;
    QelMutexUnlock(&c->callbackMutex);
    // With the mutex free, the callback may register callbacks again. It must not destroy the
    // camera, because the destructor would wait for the mark that is cleared only after this call
    // returns.
    if (callback)
        callback(c, data);
    QelMutexLocker lock(&c->callbackMutex);
    running = false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- capability

QelVideoCapturerCapability* QelVideoCapturerCapabilityConstruct(QelVideoCapturerCapability* c,
                                                                const QelMediaFormat* format,
                                                                int32_t width, int32_t height,
                                                                int64_t minFrameInterval)
{
    QelMediaFormatConstructCopy(&c->mediaFormat, format);
    c->width = width;
    c->height = height;
    // The rate getters divide by the interval, so 0 is replaced here instead of being stored.
    c->minFrameInterval = minFrameInterval == 0 ? kDefaultInterval : minFrameInterval;
    return c;
}

QelVideoCapturerCapability*
QelVideoCapturerCapabilityConstructCopy(QelVideoCapturerCapability* c,
                                        const QelVideoCapturerCapability* other)
{
    *c = *other;
    return c;
}

QelVideoCapturerCapability*
QelVideoCapturerCapabilityAssign(QelVideoCapturerCapability* c,
                                 const QelVideoCapturerCapability* other)
{
    *c = *other;
    return c;
}

void QelVideoCapturerCapabilityDestruct(QelVideoCapturerCapability*) {}

bool QelVideoCapturerCapabilitySwap(QelVideoCapturerCapability* c,
                                    QelVideoCapturerCapability* other)
{
    // Only c may be null; other is used without a test.
    if (!c)
        return false;
    std::swap(*c, *other);
    return true;
}

// Intervals are compared exactly: modes of 33333333 and 33333334 ns stay two separate entries in
// the list.
bool QelVideoCapturerCapabilityEqual(const QelVideoCapturerCapability* a,
                                     const QelVideoCapturerCapability* b)
{
    return QelMediaFormatEqual(&a->mediaFormat, &b->mediaFormat) && a->width == b->width &&
           a->height == b->height && a->minFrameInterval == b->minFrameInterval;
}

// Must weigh the same fields as QelVideoCapturerCapabilityEqual. If a field counted there were
// left out here, equal modes could be sorted apart and survive the removal of duplicates.
bool QelVideoCapturerCapabilityLess(const QelVideoCapturerCapability* a,
                                    const QelVideoCapturerCapability* b)
{
    if (a->height != b->height)
        return a->height < b->height;
    if (a->width != b->width)
        return a->width < b->width;
    if (a->minFrameInterval != b->minFrameInterval)
        return a->minFrameInterval > b->minFrameInterval; // the slower mode first
    return QelMediaFormatLess(&a->mediaFormat, &b->mediaFormat);
}

const QelMediaFormat*
QelVideoCapturerCapabilityGetPreferredMediaFormat(const QelVideoCapturerCapability* c)
{
    return &c->mediaFormat;
}
const QelMediaFormat* QelVideoCapturerCapabilityGetMediaFormat(const QelVideoCapturerCapability* c)
{
    return &c->mediaFormat;
}
int32_t QelVideoCapturerCapabilityGetWidth(const QelVideoCapturerCapability* c)
{
    return c->width;
}
int32_t QelVideoCapturerCapabilityGetHeight(const QelVideoCapturerCapability* c)
{
    return c->height;
}
int64_t QelVideoCapturerCapabilityGetMinFrameInterval(const QelVideoCapturerCapability* c)
{
    return c->minFrameInterval;
}
int64_t QelVideoCapturerCapabilityGetFrameInterval(const QelVideoCapturerCapability* c)
{
    return c->minFrameInterval;
}
// Whole frames per second, rounded down: 33333333 ns gives 30, and any interval longer than a
// second gives 0.
int64_t QelVideoCapturerCapabilityGetMaxSamplingRate(const QelVideoCapturerCapability* c)
{
    return kSecond / c->minFrameInterval;
}

// ---------------------------------------------------------------- module

bool QelVideoCapturerInitialize()
{
    g_cameraLog = QelLogRegisterCategory("QelVideoCapturer", "Video Capturer");
    if (g_cameraLog == QEL_LOG_CATEGORY_INVALID)
        return false;
    return QelVideoCapturerInitialize_();
}

void QelVideoCapturerUninitialize()
{
    g_cameraLog = QEL_LOG_CATEGORY_INVALID;
    QelVideoCapturerUninitialize_();
}

// ---------------------------------------------------------------- camera

QelVideoCapturer* QelVideoCapturerConstructWithImplementation(
    QelVideoCapturer* c, const QelString* name, const QelString* id, const QelString* manufacturer,
    void* /*backEndArgument*/, bool staticList, QelAllocator* allocator)
{
    // The plain fields are set before the first step that can fail, and the back end's constructor
    // below therefore meets a stopped camera without callbacks.
    c->state = 2;
    c->started = false;
    c->suspendedCallbackRunning = c->unsuspendedCallbackRunning = false;
    c->allocator = allocator;
    c->position = 0;
    c->backEnd = nullptr;
    c->frameCallback = nullptr;
    c->userData = nullptr;
    c->suspendedCallback = c->unsuspendedCallback = nullptr;
    c->suspendedData = c->unsuspendedData = nullptr;
    c->dropLateFrames = true;
    if (!QelMutexConstruct(&c->mutex))
        return nullptr;
    if (!QelMutexConstruct(&c->callbackMutex))
    {
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    int built = 0;
    // The chain stops at the first failed copy, and built then holds the number of strings to
    // undo. ++built is never 0 here, so counting does not break the chain.
    bool ok = QelStringConstructCopy(&c->name, name) && ++built &&
              QelStringConstructCopy(&c->id, id) && ++built &&
              QelStringConstructCopy(&c->manufacturer, manufacturer) && ++built;
    if (ok)
    {
        QelVector_QelVideoCapturerCapabilityConstructDefault(&c->capabilities, allocator);
        ok = staticList ? QelVideoCapturerConstructWithStaticList_(c) != nullptr
                        : QelVideoCapturerConstruct_(c) != nullptr;
        // The list is destructed only in this branch, because after a failed string copy it was
        // never constructed. QelVideoCapturerDestruct_ is not called on this path, so a back end
        // that fails has to release its own resources first.
        if (!ok)
            QelVector_QelVideoCapturerCapabilityDestruct(&c->capabilities);
    }
    if (!ok)
    {
        DestroyStrings(c, built);
        QelMutexDestruct(&c->callbackMutex);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    // Must follow the back end's constructor, which fills the list, and precede the choice of the
    // first mode as the configuration.
    SortAndRemoveDuplicates(&c->capabilities);
    if (QelVector_QelVideoCapturerCapabilityEmpty(&c->capabilities))
    {
        QelMediaFormat none;
        QelMediaFormatConstructFromCStr(&none, "NULL");
        QelVideoCapturerCapabilityConstruct(&c->configuration, &none, 1, 1, INT64_MAX);
    }
    else
    {
        // After sorting, the first mode is the one with the smallest height, then the smallest
        // width, then the slowest rate.
        QelVideoCapturerCapabilityConstructCopy(&c->configuration, c->capabilities.begin);
        QEL_LOG_INFO(g_cameraLog, "Video Capturer %s (%s) Capbilities: %s", Name(c), Id(c),
                     CapabilityText(&c->capabilities).c_str());
    }
    return c;
}

QelVideoCapturer* QelVideoCapturerConstruct(QelVideoCapturer* c, const QelString* name,
                                            const QelString* id, const QelString* manufacturer,
                                            QelAllocator* allocator)
{
    return QelVideoCapturerConstructWithImplementation(c, name, id, manufacturer, nullptr, false,
                                                       allocator);
}

QelVideoCapturer* QelVideoCapturerConstructWithStaticList(QelVideoCapturer* c,
                                                          const QelString* name,
                                                          const QelString* id,
                                                          const QelString* manufacturer,
                                                          QelAllocator* allocator)
{
    return QelVideoCapturerConstructWithImplementation(c, name, id, manufacturer, nullptr, true,
                                                       allocator);
}

QelVideoCapturer* QelVideoCapturerConstructCopy(QelVideoCapturer*, QelVideoCapturer*)
{
    // No back end can copy an open camera, so a copy would be a camera
    // that captures nothing: refused before anything is built.
    return nullptr;
}

QelVideoCapturer* QelVideoCapturerAssign(QelVideoCapturer* c, QelVideoCapturer* other)
{
    // Answered before locking, because both lockers would otherwise take the same mutex.
    if (c == other)
        return c;
    QelMutexLocker otherLock(&other->mutex);
    QelMutexLocker lock(&c->mutex);
    return QelVideoCapturerAssign_(c, other) ? c : nullptr;
}

// Takes the camera down in the order of its users: capture, suspension callbacks, back end, then
// the members. The mutexes go last, since the earlier steps and the back end's threads still lock
// them.
void QelVideoCapturerDestruct(QelVideoCapturer* c)
{
    QelVideoCapturerStop(c);
    {
        // With the callbacks cleared, a later notification finds nothing to call and sets no mark,
        // so the wait below has only calls already begun to wait for.
        QelMutexLocker lock(&c->callbackMutex);
        c->suspendedCallback = c->unsuspendedCallback = nullptr;
        c->suspendedData = c->unsuspendedData = nullptr;
    }
    // A suspension report may be running on the system's thread: the object
    // stays until it has returned.
    for (;;)
    {
        {
            // The locker's block ends before the sleep. Notify needs this mutex to clear its mark,
            // so sleeping with it held would keep the mark set.
            QelMutexLocker lock(&c->callbackMutex);
            if (!c->suspendedCallbackRunning && !c->unsuspendedCallbackRunning)
                break;
        }
        QelThreadSleep(20 * 1000000);
    }
    // Until this returns the back end may still call in from its threads, so the list, the strings
    // and both mutexes must outlive it.
    QelVideoCapturerDestruct_(c);
    QelVideoCapturerCapabilityDestruct(&c->configuration);
    QelVector_QelVideoCapturerCapabilityDestruct(&c->capabilities);
    DestroyStrings(c, 3);
    QelMutexDestruct(&c->callbackMutex);
    QelMutexDestruct(&c->mutex);
}

bool QelVideoCapturerEqual(const QelVideoCapturer* c, const QelVideoCapturer* other)
{
    return QelStringEqual(&c->id, &other->id);
}

// The pointer leads into the camera and is valid only as long as the camera is. No lock is taken,
// since nothing here changes the three strings after construction.
const QelString* QelVideoCapturerGetName(const QelVideoCapturer* c)
{
    return &c->name;
}
const QelString* QelVideoCapturerGetId(const QelVideoCapturer* c)
{
    return &c->id;
}
const QelString* QelVideoCapturerGetManufacturer(const QelVideoCapturer* c)
{
    return &c->manufacturer;
}

uint32_t QelVideoCapturerGetNumOfCapabilities(QelVideoCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return uint32_t(QelVector_QelVideoCapturerCapabilitySize(&c->capabilities));
}

const QelVideoCapturerCapability* QelVideoCapturerGetCapabilityAt(QelVideoCapturer* c,
                                                                  uint32_t index)
{
    // The lock covers the lookup, not the use of the result: the pointer goes into the camera's
    // own list and lasts only while that list is unchanged. QelVideoCapturerGetCapabilities gives
    // a list of the caller's own.
    QelMutexLocker lock(&c->mutex);
    if (index >= QelVector_QelVideoCapturerCapabilitySize(&c->capabilities))
        return nullptr;
    return &c->capabilities.begin[index];
}

bool QelVideoCapturerGetCapabilities(QelVideoCapturer* c, QelVector_QelVideoCapturerCapability* out)
{
    QelMutexLocker lock(&c->mutex);
    return QelVector_QelVideoCapturerCapabilityAssign(out, &c->capabilities) != nullptr;
}

// Waits out state 1 without holding the mutex, because Stop needs it to set state 2. On a camera
// in state 0 the arguments are ignored, the new callback and user data included. The requested
// size and rate are not looked up in the capability list; it is for the back end to accept or
// refuse them.
bool QelVideoCapturerStart(QelVideoCapturer* c, uint32_t width, uint32_t height,
                           const QelMediaFormat* mediaFormat, int64_t frameInterval,
                           QelVideoCapturerFrameCallback callback, void* userData)
{
    // A stop in progress on another thread finishes first.
    while (QelVideoCapturerGetState(c) == 1)
        QelThreadSleep(500 * 1000000LL);
    QelMutexLocker lock(&c->mutex);
    if (c->state == 0)
        return true;
    QelMediaFormat format;
    if (mediaFormat)
        format = *mediaFormat;
    else if (QelVector_QelVideoCapturerCapabilityEmpty(&c->capabilities))
        return false;
    else
        format = c->capabilities.begin->mediaFormat;
    // Stored before QelVideoCapturerStart_, which takes no mode as an argument and reads it from
    // here.
    QelVideoCapturerCapabilityConstruct(&c->configuration, &format, int32_t(width), int32_t(height),
                                        frameInterval);
    char text[5];
    // Read back from the configuration because the argument may be 0: that has become 33333333 by
    // now, and the log shows fps=30 instead of dividing by zero.
    const int64_t interval = c->configuration.minFrameInterval;
    QEL_LOG_INFO(g_cameraLog,
                 "Video capturer %s (%s) started with configuration: {format=%s, fps=%u, "
                 "interval=%lld, width=%u, height=%u}",
                 Name(c), Id(c), QelMediaFormatToCStr(&format, text), unsigned(kSecond / interval),
                 static_cast<long long>(interval), width, height);
    if (!c->started)
    {
        {
            // Set before the back end starts, so that the first frame already finds its callback.
            // AddFrame locks only callbackMutex, which is free again by then, so frames can arrive
            // while this thread still holds mutex.
            QelMutexLocker callbacks(&c->callbackMutex);
            c->frameCallback = callback;
            c->userData = userData;
        }
        if (!QelVideoCapturerStart_(c))
            return false;
    }
    // Reached only on success: after a failed start the state is still not 0, and the next call
    // tries again.
    c->started = true;
    c->state = 0;
    return true;
}

// Runs in three steps: the frame callback is cleared, the state goes from 0 to 1 under the mutex,
// and it becomes 2 once the back end has stopped. A camera in another state loses only its frame
// callback.
void QelVideoCapturerStop(QelVideoCapturer* c)
{
    {
        QelMutexLocker callbacks(&c->callbackMutex);
        c->frameCallback = nullptr;
    }
    bool wasStarted;
    {
        QelMutexLocker lock(&c->mutex);
        if (c->state != 0)
            return;
        wasStarted = c->started;
        if (wasStarted)
            QEL_LOG_INFO(g_cameraLog, "Video capturer %s (%s) stopped", Name(c), Id(c));
        c->started = false;
        c->state = 1;
    }
    // Called without the mutex, so a frame callback still running can use getters that lock it,
    // and other threads see state 1 meanwhile. A camera set to state 0 by QelVideoCapturerSetState
    // alone has started false and skips this call.
    if (wasStarted)
        QelVideoCapturerStop_(c);
    QelVideoCapturerSetState(c, 2);
}

int32_t QelVideoCapturerGetState(QelVideoCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return c->state;
}

// Changes the number only, neither started nor the back end. After setting 0 here, Start returns
// true without starting anything.
void QelVideoCapturerSetState(QelVideoCapturer* c, int32_t state)
{
    QelMutexLocker lock(&c->mutex);
    c->state = state;
}

bool QelVideoCapturerIsStarted(QelVideoCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return c->started;
}

QelVideoCapturerCapability QelVideoCapturerGetConfiguration(QelVideoCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return c->configuration;
}

// Only records the mode; the back end is not told, so a running capture is not changed by this
// call.
bool QelVideoCapturerSetConfiguration_(QelVideoCapturer* c,
                                       const QelVideoCapturerCapability* capability)
{
    QelMutexLocker lock(&c->mutex);
    QelVideoCapturerCapabilityAssign(&c->configuration, capability);
    return true;
}

int64_t QelVideoCapturerGetFrameInterval(QelVideoCapturer* c)
{
    return QelVideoCapturerGetConfiguration(c).minFrameInterval;
}

int64_t QelVideoCapturerGetTargetSamplingRate(QelVideoCapturer* c)
{
    return kSecond / QelVideoCapturerGetFrameInterval(c);
}

void QelVideoCapturerSetUserData(QelVideoCapturer* c, void* userData)
{
    // The user data is written under both mutexes, here and in Start, so holding either one is
    // enough to read it; AddFrame takes only callbackMutex.
    QelMutexLocker lock(&c->mutex);
    QelMutexLocker callbacks(&c->callbackMutex);
    c->userData = userData;
}

void* QelVideoCapturerGetUserData(QelVideoCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    QelMutexLocker callbacks(&c->callbackMutex);
    return c->userData;
}

void QelVideoCapturerSetPosition(QelVideoCapturer* c, int32_t position)
{
    QelMutexLocker lock(&c->mutex);
    c->position = position;
}

int32_t QelVideoCapturerGetPosition(QelVideoCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return c->position;
}

// True for any position other than 0, not just for 1.
bool QelVideoCapturerGetLocation(QelVideoCapturer* c)
{
    return QelVideoCapturerGetPosition(c) != 0;
}

void QelVideoCapturerDropLateFrames(QelVideoCapturer* c, bool drop)
{
    {
        QelMutexLocker lock(&c->mutex);
        c->dropLateFrames = drop;
    }
    // Called after the lock has ended, so the back end is free to lock the camera's mutex itself.
    QelVideoCapturerDropLateFrames_(c, drop);
}

bool QelVideoCapturerIsSuspended(QelVideoCapturer* c)
{
    return QelVideoCapturerIsSuspended_(c);
}

bool QelVideoCapturerRegisterSuspendedCallback(QelVideoCapturer* c,
                                               QelVideoCapturerSuspendCallback callback, void* data)
{
    {
        // Stored before the back end is asked to report, so a change reported at once already
        // finds the callback. A null callback turns this notification off, as Notify tests for it.
        QelMutexLocker lock(&c->callbackMutex);
        c->suspendedCallback = callback;
        c->suspendedData = data;
    }
    QelVideoCapturerRegisterSuspendStateChange_(c);
    return true;
}

bool QelVideoCapturerRegisterUnsuspendedCallback(QelVideoCapturer* c,
                                                 QelVideoCapturerSuspendCallback callback,
                                                 void* data)
{
    {
        QelMutexLocker lock(&c->callbackMutex);
        c->unsuspendedCallback = callback;
        c->unsuspendedData = data;
    }
    QelVideoCapturerRegisterSuspendStateChange_(c);
    return true;
}

bool QelVideoCapturerHasPropertySheet(QelVideoCapturer* c)
{
    // The back end is asked with the mutex held, so its answer must not depend on another thread
    // that needs this mutex.
    QelMutexLocker lock(&c->mutex);
    return QelVideoCapturerHasPropertySheet_(c);
}

bool QelVideoCapturerHasDeviceDialog(QelVideoCapturer* c)
{
    return QelVideoCapturerHasPropertySheet(c);
}

bool QelVideoCapturerLaunchPropertySheet(QelVideoCapturer* c)
{
    // No lock is held during the call, so other threads can go on using the camera however long it
    // takes.
    return QelVideoCapturerLaunchPropertySheet_(c);
}

bool QelVideoCapturerLaunchPropertySheetDialog(QelVideoCapturer* c)
{
    return QelVideoCapturerLaunchPropertySheetDialog_(c);
}

bool QelVideoCapturerLaunchDeviceDialog(QelVideoCapturer* c)
{
    return QelVideoCapturerLaunchPropertySheetDialog_(c);
}

// Copies the callback and its user data as a pair and calls with the mutex free, so the callback
// may itself call Stop or change the user data. Without a callback the frame is dropped and the
// result is still true. The frame is not released here in either case.
bool QelVideoCapturerAddFrame(QelVideoCapturer* c, QelVideoFrame* frame)
{
    QelVideoCapturerFrameCallback callback;
    void* userData;
    {
        QelMutexLocker lock(&c->callbackMutex);
        callback = c->frameCallback;
        userData = c->userData;
    }
    if (callback)
        callback(c, frame, userData);
    return true;
}

bool QelVideoCapturerNotifySuspended(QelVideoCapturer* c)
{
    return Notify(c, true);
}

bool QelVideoCapturerNotifyUnsuspended(QelVideoCapturer* c)
{
    return Notify(c, false);
}
