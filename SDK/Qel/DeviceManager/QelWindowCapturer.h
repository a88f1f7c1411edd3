#pragma once
// The capturer of one application window. Until the window capture module
// lands a stand-in gives the operations the application capturer uses: it is
// built and destroyed with the capturer and carries the running window
// share's record as its user data.
#include "SDK/Qel/Os/QelAllocator.h"

struct QelWindowCapturer
{
    void* userData;
    QelAllocator* allocator;
};

bool QelWindowCapturerInitialize();
void QelWindowCapturerUninitialize();

QelWindowCapturer* QelWindowCapturerConstruct(QelWindowCapturer* capturer, QelAllocator* allocator);
void QelWindowCapturerDestruct(QelWindowCapturer* capturer);
