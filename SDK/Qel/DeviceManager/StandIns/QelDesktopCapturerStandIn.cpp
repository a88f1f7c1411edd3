// Stand-in for the display capturer until the screen capture module lands.
#include "SDK/Qel/DeviceManager/QelDesktopCapturer.h"

bool QelDesktopCapturerInitialize()
{
    return true;
}

void QelDesktopCapturerUninitialize() {}

QelDesktopCapturer* QelDesktopCapturerConstruct(QelDesktopCapturer* capturer,
                                                QelAllocator* allocator)
{
    if (capturer == nullptr)
        return nullptr;
    capturer->userData = nullptr;
    capturer->allocator = allocator;
    return capturer;
}

void QelDesktopCapturerDestruct(QelDesktopCapturer*) {}
