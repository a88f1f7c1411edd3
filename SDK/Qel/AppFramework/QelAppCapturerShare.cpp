// Screen and window shares: an application-type local source fed by the
// embedded desktop or window capturer, with a bit-rate ceiling that follows
// the shared picture's size.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Ui/QelScreenManager.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Upper limit of the size-based ceiling; pictures of 1,400,000 pixels or more reach it.
constexpr uint32_t kMaxShareBitRate = 800000;
// Pixels (each side rounded up to whole 64-pixel blocks) beyond which the
// encoder cannot take a shared picture.
constexpr uint64_t kMaxSharePixels = 10240000;
constexpr uint32_t kMaxShareRate = 30;

// How the desktop capturer reads the screen manager's screens.
const QelDesktopCapturerScreenAccess kScreenAccess = {
    [](const QelScreen* s) { return QelStringGetCStr(QelScreenGetId(s)); },
    [](const QelScreen* s) { return QelStringGetCStr(QelScreenGetName(s)); },
    [](const QelScreen* s, QelRectangle* bounds)
    { return QelScreenManagerGetDesktopBounds(s, bounds); },
    [](QelScreen* s) { QelScreenRegisterEventCallback(s, nullptr, nullptr); },
};

// The share record with its application-type source for the participant;
// NULL when either cannot be built.
QelAppCapturerShareInfo* NewShare(QelAppCapturer* c, const char* name)
{
    // The source is built for a participant, so without one no share can start and StartShare puts
    // the state back to 0.
    if (c->localParticipant == nullptr)
        return nullptr;
    auto* share = static_cast<QelAppCapturerShareInfo*>(
        QelAllocatorAllocate(c->allocator, sizeof(QelAppCapturerShareInfo)));
    if (share == nullptr)
        return nullptr;
    // The zeroed lastWidth and lastHeight make the first frame with a real size count as a size
    // change, which sets the bit-rate ceiling.
    std::memset(share, 0, sizeof(*share));
    share->capturer = c;
    if (QelLocalSourceConstruct(&share->localSource, QEL_SOURCETYPE_APPLICATION, name, share,
                                c->localParticipant, c->allocator) == nullptr)
    {
        // The source was never constructed, so only the memory goes back here; FreeShare would
        // destruct it as well.
        QelAllocatorDeallocate(c->allocator, share, sizeof(*share));
        return nullptr;
    }
    return share;
}

// The source must already be off the participant, or never have been added. It lives inside the
// record, so it is destructed before the memory is released.
void FreeShare(QelAppCapturer* c, QelAppCapturerShareInfo* share)
{
    QelLocalSourceDestruct(&share->localSource);
    QelAllocatorDeallocate(c->allocator, share, sizeof(*share));
}

// Removes the running share's source and frees its record.
void EndShare(QelAppCapturer* c, QelAppCapturerShareInfo* share)
{
    if (share == nullptr)
        return;
    QelLocalParticipantRemoveLocalSource_(c->localParticipant, &share->localSource);
    FreeShare(c, share);
}

// What differs between the two kinds of share.
struct ShareKind
{
    // Pointer to the state field of this kind, so both kinds run through the same code: 0 idle, 1
    // starting, 2 running, 3 stopping.
    int32_t QelAppCapturer::*state;
    const char* busyLog;
    const char* shareFailedLog;
    const char* startFailedLog;
    // Starts the device; false when it cannot.
    bool (*start)(QelAppCapturer* c, const void* target, QelAppCapturerShareInfo* share);
};

// The target arrives as const void* to fit both kinds of share; the cast gives back the non-const
// screen that QelAppCapturerStartScreenShare was handed. The interval is in nanoseconds, so 30
// frames a second gives 33333333, and the lower bound of 1 keeps a rate of 0 from dividing by
// zero.
bool StartDesktop(QelAppCapturer* c, const void* screen, QelAppCapturerShareInfo* share)
{
    QelDesktopCapturerSetScreenAccess(&kScreenAccess);
    return QelDesktopCapturerStart(
        &c->desktopCapturer, static_cast<QelScreen*>(const_cast<void*>(screen)),
        &OnDesktopCapturerSample, QEL_DESKTOP_CAPTURER_DRAW_CURSOR,
        QelTime(1000000000LL / std::max<uint32_t>(c->desktopShareRate, 1)), share);
}

// The share record goes in as user data and comes back in both the sample and the window event
// callbacks, so it has to outlive the running capturer.
bool StartWindow(QelAppCapturer* c, const void* window, QelAppCapturerShareInfo* share)
{
    return QelWindowCapturerStart(
        &c->windowCapturer, static_cast<const QelWindowCapturerWindowId*>(window),
        &OnWindowCapturerSample, &OnWindowCapturerWindowEvent, QEL_WINDOW_CAPTURER_DRAW_CURSOR,
        QelTime(1000000000LL / std::max<uint32_t>(c->windowShareRate, 1)), share);
}

const ShareKind kScreen = {&QelAppCapturer::screenShareState,
                           "Screen share start - desktopState is already running",
                           "Screen share start - local source share failed",
                           "Screen share start - QelDesktopCapturerStart failed", &StartDesktop};
const ShareKind kWindow = {&QelAppCapturer::windowShareState,
                           "Window share start - appState is already running",
                           "Window share start - local source share failed",
                           "Window share start - QelWindowCapturerStart failed", &StartWindow};

// Claims the state under the lock, does the slow work without it, then publishes the result. While
// the state is 1 a second start is refused and a stop does nothing, so the record belongs to this
// call alone until the end.
bool StartShare(QelAppCapturer* c, const ShareKind& kind, const void* target, const char* name)
{
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (c->*kind.state != 0)
        {
            QEL_LOG_INFO(Log(), "%s", kind.busyLog);
            return false;
        }
        c->*kind.state = 1;
    }
    QelAppCapturerShareInfo* share = NewShare(c, name);
    bool started = false;
    if (share != nullptr)
    {
        {
            QelAppCapturerLock lock(&c->stateLock);
            c->applicationShareActive = 1;
        }
        // The source joins the participant before the device starts, so the first captured frame
        // already has somewhere to go.
        if (QelLocalParticipantAddLocalSource_(c->localParticipant, &share->localSource) != 0)
        {
            QEL_LOG_INFO(Log(), "%s", kind.shareFailedLog);
        }
        else if (!kind.start(c, target, share))
        {
            // Undoes the add, so that both failure paths reach the cleanup below with the source
            // off the participant and only the record left to free.
            QelLocalParticipantRemoveLocalSource_(c->localParticipant, &share->localSource);
            QEL_LOG_INFO(Log(), "%s", kind.startFailedLog);
        }
        else
        {
            started = true;
        }
    }
    else
    {
        QEL_LOG_INFO(Log(), "%s", kind.shareFailedLog);
    }
    if (!started && share != nullptr)
        FreeShare(c, share);
    QelAppCapturerLock lock(&c->stateLock);
    // Success opens the share to stops and statistics, which both require state 2; failure returns
    // it to 0 so that a start can be tried again.
    c->*kind.state = started ? 2 : 0;
    return started;
}

// Moves a running share to stopping; false (logged) in any other state.
bool BeginStop(QelAppCapturer* c, int32_t QelAppCapturer::*state, const char* what)
{
    QelAppCapturerLock lock(&c->stateLock);
    if (c->*state != 2)
    {
        QEL_LOG_INFO(Log(), "%s share is not stopped because the state is %u", what,
                     static_cast<unsigned>(c->*state));
        return false;
    }
    c->*state = 3;
    return true;
}

// Last half of a stop, called once the device has been stopped. The state returns to 0 only after
// the record is gone, so a new share of this kind cannot overlap the old one.
void FinishStop(QelAppCapturer* c, int32_t QelAppCapturer::*state, QelAppCapturerShareInfo* share,
                const char* what)
{
    EndShare(c, share);
    {
        QelAppCapturerLock lock(&c->stateLock);
        c->*state = 0;
    }
    QEL_LOG_INFO(Log(), "%s share is stopped", what);
}

// Sets the source's ceiling when the picture's size changed, then sends it.
void OnShareFrame(QelVideoFrame* frame, void* user)
{
    auto* share = static_cast<QelAppCapturerShareInfo*>(user);
    if (share == nullptr || frame == nullptr)
        return;
    // Dimensions can be negative, so the sign is dropped before sizes are compared and multiplied.
    const auto width = static_cast<uint32_t>(std::abs(QelVideoFrameGetWidth(frame)));
    const auto height = static_cast<uint32_t>(std::abs(QelVideoFrameGetHeight(frame)));
    if (width != share->lastWidth || height != share->lastHeight)
    {
        QelLocalSourceSetMaxBitRate(&share->localSource,
                                    QelAppCapturerShareBitRate_(width, height));
        share->lastWidth = width;
        share->lastHeight = height;
        // A 4096x2500 picture has exactly 10240000 pixels, but its height rounds up to 2560,
        // giving 10485760 and a warning. The frame is still sent, and the warning is not repeated
        // until the size changes.
        const uint64_t blocks = uint64_t((width + 63u) & ~63u) * uint64_t((height + 63u) & ~63u);
        if (blocks > kMaxSharePixels)
        {
            QEL_LOG_WARNING(Log(), "Windows resolution (%dx%d) too big to encode/share",
                            static_cast<int>(height), static_cast<int>(width));
        }
    }
    QelLocalSourceSendFrameEx(&share->localSource, QelVideoFrameGetBase(frame));
}

// Rates outside 1 to 30 are ignored without a log line. The value is only stored here; the device
// gets it when a share starts, so a running share keeps its interval.
void SetShareRate(QelAppCapturer* c, uint32_t QelAppCapturer::*rate, uint32_t value,
                  const char* what)
{
    if (c == nullptr || value < 1 || value > kMaxShareRate)
        return;
    QelAppCapturerLock lock(&c->stateLock);
    if (c->*rate == value)
        return;
    c->*rate = value;
    QEL_LOG_INFO(Log(), "%s share FPS is set to %d bps", what, static_cast<int>(value));
}

} // namespace

uint32_t QelAppCapturerShareBitRate_(uint32_t width, uint32_t height)
{
    // Half a bit per pixel plus a base of 100000: 640x360 gives 215200, while 1920x1080 would give
    // 1136800 and is cut to 800000. The product is formed in 64 bits so that large sizes cannot
    // wrap before the cut.
    const uint64_t rate = uint64_t(width) * height / 2 + 100000;
    return static_cast<uint32_t>(std::min<uint64_t>(rate, kMaxShareBitRate));
}

bool QelAppCapturerStartScreenShare(QelAppCapturer* c, QelScreen* screen)
{
    if (c == nullptr)
        return false;
    if (screen == nullptr)
    {
        QEL_LOG_WARNING(Log(), "Screen share start - Invalid paramater");
        return false;
    }
    return StartShare(c, kScreen, screen, "Desktop");
}

void QelAppCapturerStopScreenShare(QelAppCapturer* c)
{
    if (c == nullptr || !BeginStop(c, &QelAppCapturer::screenShareState, "Screen"))
        return;
    // The record is picked up before the capturer stops and freed only afterwards, because the
    // capturer's callbacks work on it.
    auto* share = static_cast<QelAppCapturerShareInfo*>(c->desktopCapturer.userData);
    QelDesktopCapturerStop(&c->desktopCapturer);
    FinishStop(c, &QelAppCapturer::screenShareState, share, "Screen");
}

bool QelAppCapturerStartWindowShare(QelAppCapturer* c, const QelWindowCapturerWindowId* window,
                                    const char* name)
{
    if (c == nullptr || window == nullptr || name == nullptr)
        return false;
    return StartShare(c, kWindow, window, name);
}

void QelAppCapturerStopWindowShare(QelAppCapturer* c)
{
    if (c == nullptr || !BeginStop(c, &QelAppCapturer::windowShareState, "Window"))
        return;
    // The capturer's mutex covers just the read of the record pointer and is released before the
    // capturer is stopped.
    QelMutexLock(&c->windowCapturer.mutex);
    auto* share = static_cast<QelAppCapturerShareInfo*>(c->windowCapturer.userData);
    QelMutexUnlock(&c->windowCapturer.mutex);
    QelWindowCapturerStop(&c->windowCapturer);
    FinishStop(c, &QelAppCapturer::windowShareState, share, "Window");
}

void QelAppCapturerSetWindowShareFps(QelAppCapturer* c, uint32_t rate)
{
    SetShareRate(c, &QelAppCapturer::windowShareRate, rate, "Window");
}

void QelAppCapturerSetDesktopShareFps(QelAppCapturer* c, uint32_t rate)
{
    SetShareRate(c, &QelAppCapturer::desktopShareRate, rate, "Desktop");
}

bool QelAppCapturerGetWindowShareStats_(QelAppCapturer* c, QelAppCapturerStats* stats)
{
    if (c == nullptr || stats == nullptr)
        return false;
    // Held to the end of the function on purpose: a stop or a closed window must take this lock to
    // leave state 2 before freeing the record, so the record stays alive while it is read. The
    // capturer's mutex nests inside it, so code holding that mutex must not wait for the state
    // lock.
    QelAppCapturerLock lock(&c->stateLock);
    if (c->windowShareState != 2)
        return false;
    QelMutexLock(&c->windowCapturer.mutex);
    auto* share = static_cast<QelAppCapturerShareInfo*>(c->windowCapturer.userData);
    QelMutexUnlock(&c->windowCapturer.mutex);
    if (share == nullptr)
        return false;
    QelClientSendStats send;
    QelClientSendStatsConstructDefault(&send);
    // A source that has no statistics to give reports a send rate of 0 and the call still
    // succeeds.
    stats->sendBitRate = QelLocalSourceGetStats(&share->localSource, &send) ? send.sendBitRate : 0;
    QelAppCapturerGetEncoderStats_(share->encoder, stats);
    stats->captureFrameRate = 0;
    return true;
}

void OnDesktopCapturerSample(QelDesktopCapturer*, QelVideoFrame* frame, void* share)
{
    OnShareFrame(frame, share);
}

void OnWindowCapturerSample(QelWindowCapturer*, QelVideoFrame* frame, void* share)
{
    OnShareFrame(frame, share);
}

void OnWindowCapturerWindowEvent(QelWindowCapturer*, int32_t event, int32_t, int32_t, void* user)
{
    auto* share = static_cast<QelAppCapturerShareInfo*>(user);
    if (event != QEL_WINDOW_CAPTURER_EVENT_CLOSED || share == nullptr)
        return;
    // Kept in a local because the record may be freed below, while the capturer is still needed
    // for the state and the callback.
    QelAppCapturer* c = share->capturer;
    bool running;
    {
        QelAppCapturerLock lock(&c->stateLock);
        // Competes with QelAppCapturerStopWindowShare for the step from 2 to 3; whichever gets it
        // frees the record, so it is freed once.
        running = c->windowShareState == 2;
        if (running)
            c->windowShareState = 3;
    }
    // The capturer has gone idle by itself: only the source and the record
    // are left to end. A stop already under way ends them itself.
    if (running)
    {
        // Runs without the state lock, which is taken again only to return the state to 0 once the
        // record is gone.
        EndShare(c, share);
        QelAppCapturerLock lock(&c->stateLock);
        c->windowShareState = 0;
    }
    // Called outside the state lock and after the cleanup, so a share that was running is already
    // idle when the application hears of it. It is also told when a stop had claimed the share
    // first.
    if (c->infoCallback != nullptr)
        c->infoCallback(c, QEL_APP_CAPTURER_INFO_WINDOW_GONE, nullptr, c->callbackUserData);
}
