#pragma once
// The capturer of a whole display. Until the screen capture module lands a
// stand-in gives the operations the application capturer uses: it is built
// and destroyed with the capturer and carries the running screen share's
// record as its user data.
#include "SDK/Qel/Os/QelAllocator.h"

struct QelDesktopCapturer
{
    void* userData;
    QelAllocator* allocator;
};

bool QelDesktopCapturerInitialize();
void QelDesktopCapturerUninitialize();

QelDesktopCapturer* QelDesktopCapturerConstruct(QelDesktopCapturer* capturer,
                                                QelAllocator* allocator);
void QelDesktopCapturerDestruct(QelDesktopCapturer* capturer);
