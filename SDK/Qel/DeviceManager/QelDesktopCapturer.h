#pragma once
// The capturer of a whole display for screen sharing: a thread grabs the
// display once per interval, draws the mouse cursor into the picture when
// asked, and hands each picture as a "BGRA" frame to the owner's callback.
// The frame owns a copy of the pixels and lives only for the callback.
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelRectangle.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

// The screen manager's record of one display.
struct QelScreen;

// How the capturer reads the screen it captures, filled in by the screen
// manager's module (tests fill it with screens of their own). getBounds is
// called from the capture thread once per frame.
struct QelDesktopCapturerScreenAccess
{
    // The display's numeric id written in decimal, and its name.
    const char* (*getId)(const QelScreen* screen);
    const char* (*getName)(const QelScreen* screen);
    // The display's area on the desktop in points; false when the display
    // has gone.
    bool (*getBounds)(const QelScreen* screen, QelRectangle* bounds);
    // Forgets the callback registered for the screen's events.
    void (*clearEventCallback)(QelScreen* screen);
};
void QelDesktopCapturerSetScreenAccess(const QelDesktopCapturerScreenAccess* access);

enum
{
    QEL_DESKTOP_CAPTURER_RUNNING = 0,
    QEL_DESKTOP_CAPTURER_STOPPING = 1,
    QEL_DESKTOP_CAPTURER_STOPPED = 2,
};

// Flag bit 0: draw the mouse cursor into the picture.
#define QEL_DESKTOP_CAPTURER_DRAW_CURSOR 1u

struct QelDesktopCapturer;
typedef void (*QelDesktopCapturerFrameCallback)(QelDesktopCapturer* capturer, QelVideoFrame* frame,
                                                void* userData);

struct QelDesktopCapturerBackEnd
{
    uint32_t displayId;
    QelThread thread;
    bool haveThread;
    std::atomic<bool> capturing; // what the thread's wait between captures watches
    // Cuts the wait between two captures short when the capturer stops.
    QelInterruptableSleeper sleeper;
};

struct QelDesktopCapturer
{
    QelAllocator* allocator;
    bool running;
    QelTime frameInterval;
    QelDesktopCapturerFrameCallback frameCallback;
    uint32_t flags;
    QelScreen* screen;
    QelMutex mutex;
    int32_t state;
    void* userData;
    QelDesktopCapturerBackEnd backEnd;
};

bool QelDesktopCapturerInitialize();
void QelDesktopCapturerUninitialize();

QelDesktopCapturer* QelDesktopCapturerConstruct(QelDesktopCapturer* capturer,
                                                QelAllocator* allocator);
void QelDesktopCapturerDestruct(QelDesktopCapturer* capturer);
bool QelDesktopCapturerStart(QelDesktopCapturer* capturer, QelScreen* screen,
                             QelDesktopCapturerFrameCallback callback, uint32_t flags,
                             QelTime frameInterval, void* userData);
void QelDesktopCapturerStop(QelDesktopCapturer* capturer);
bool QelDesktopCapturerIsStarted(QelDesktopCapturer* capturer);
int32_t QelDesktopCapturerGetState(QelDesktopCapturer* capturer);
void QelDesktopCapturerSetState(QelDesktopCapturer* capturer, int32_t state);
QelScreen* QelDesktopCapturerGetScreen(QelDesktopCapturer* capturer);
void QelDesktopCapturerExecuteCallback(QelDesktopCapturer* capturer, QelVideoFrame* frame,
                                       void* userData);
