#pragma once
// The capturer of one application window for window sharing. Its capture
// thread lives as long as the capturer: it sleeps while the capturer is
// idle, is woken by Start and acknowledges Stop. While running it grabs the
// window once per interval, reports size changes, hiding, reappearing and
// closing as window events, draws the mouse cursor where it lies over the
// window when asked, and hands each picture to the sample callback. The
// frame refers to the thread's pixels: a callback that keeps them copies.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelCondition.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

// The window system's number of a window; 0 is no window.
struct QelWindowCapturerWindowId
{
    uint32_t number;
};

QelWindowCapturerWindowId*
QelWindowCapturerWindowIdConstructInvalid_(QelWindowCapturerWindowId* id);
QelWindowCapturerWindowId*
QelWindowCapturerWindowIdConstructCopy_(QelWindowCapturerWindowId* id,
                                        const QelWindowCapturerWindowId* other);
void QelWindowCapturerWindowIdDestruct_(QelWindowCapturerWindowId* id);
QelWindowCapturerWindowId* QelWindowCapturerWindowIdAssign_(QelWindowCapturerWindowId* id,
                                                            const QelWindowCapturerWindowId* other);
bool QelWindowCapturerWindowIdEqual_(const QelWindowCapturerWindowId* a,
                                     const QelWindowCapturerWindowId* b);
bool QelWindowCapturerWindowIdIsValid_(const QelWindowCapturerWindowId* id);

enum
{
    QEL_WINDOW_CAPTURER_RUNNING = 0,
    QEL_WINDOW_CAPTURER_HIDDEN = 1,
    QEL_WINDOW_CAPTURER_CLOSING = 2,
    QEL_WINDOW_CAPTURER_IDLE = 3,
};

// Window events (event, a, b).
enum
{
    QEL_WINDOW_CAPTURER_EVENT_SIZE = 0,    // new width, height in points; also for the first frame
    QEL_WINDOW_CAPTURER_EVENT_CLOSED = 1,  // no longer listed; the capturer goes idle
    QEL_WINDOW_CAPTURER_EVENT_HIDDEN = 2,  // its picture shrank to 1 x 1 (minimised, unmapped)
    QEL_WINDOW_CAPTURER_EVENT_VISIBLE = 3, // visible again
};

// Flag bit 0: draw the mouse cursor where it lies over the window.
#define QEL_WINDOW_CAPTURER_DRAW_CURSOR 1u

struct QelWindowCapturer;
typedef void (*QelWindowCapturerSampleCallback)(QelWindowCapturer* capturer, QelVideoFrame* frame,
                                                void* userData);
// Called on the capture thread without the capturer's lock; it may call
// Start and the getters, never Stop of the same capturer (Stop waits for
// this very thread).
typedef void (*QelWindowCapturerEventCallback)(QelWindowCapturer* capturer, int32_t event,
                                               int32_t a, int32_t b, void* userData);

struct QelCaptureSession;

struct QelWindowCapturerBackEnd
{
    QelThread thread;
    QelCaptureSession* session; // the thread's connection while it captures
    int32_t previousWidth;      // of the previous picture
    int32_t previousHeight;
    int32_t reportedWidth; // last sent with event 0
    int32_t reportedHeight;
    // Cuts the wait between two captures short for Stop and Destruct.
    QelInterruptableSleeper sleeper;
};

struct QelWindowCapturer
{
    QelAllocator* allocator;
    QelMutex mutex;
    QelCondition wakeCondition;
    QelCondition acknowledgeCondition;
    int32_t state;
    bool threadAlive;
    QelWindowCapturerWindowId windowId;
    QelTime frameInterval;
    QelWindowCapturerSampleCallback sampleCallback;
    QelWindowCapturerEventCallback eventCallback;
    uint32_t flags;
    void* userData;
    QelWindowCapturerBackEnd backEnd;
};

bool QelWindowCapturerInitialize();
void QelWindowCapturerUninitialize();

QelWindowCapturer* QelWindowCapturerConstruct(QelWindowCapturer* capturer, QelAllocator* allocator);
void QelWindowCapturerDestruct(QelWindowCapturer* capturer);
// Always true; a capturer that is running or whose window is hidden keeps
// its window and parameters.
bool QelWindowCapturerStart(QelWindowCapturer* capturer, const QelWindowCapturerWindowId* windowId,
                            QelWindowCapturerSampleCallback sampleCallback,
                            QelWindowCapturerEventCallback eventCallback, uint32_t flags,
                            QelTime frameInterval, void* userData);
void QelWindowCapturerStop(QelWindowCapturer* capturer);
bool QelWindowCapturerIsStarted(QelWindowCapturer* capturer);
int32_t QelWindowCapturerGetState(QelWindowCapturer* capturer);
void QelWindowCapturerSetState(QelWindowCapturer* capturer, int32_t state);
void QelWindowCapturerExecuteCallback(QelWindowCapturer* capturer, QelVideoFrame* frame,
                                      void* userData);
