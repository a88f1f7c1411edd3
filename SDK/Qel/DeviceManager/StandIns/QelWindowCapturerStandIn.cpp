// Stand-in for the window capturer until the window capture module lands.
#include "SDK/Qel/DeviceManager/QelWindowCapturer.h"

bool QelWindowCapturerInitialize()
{
    return true;
}

void QelWindowCapturerUninitialize() {}

QelWindowCapturer* QelWindowCapturerConstruct(QelWindowCapturer* capturer, QelAllocator* allocator)
{
    if (capturer == nullptr)
        return nullptr;
    capturer->userData = nullptr;
    capturer->allocator = allocator;
    return capturer;
}

void QelWindowCapturerDestruct(QelWindowCapturer*) {}
