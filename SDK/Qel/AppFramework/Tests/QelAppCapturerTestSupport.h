#pragma once
// Microphones for the capturer's tests: the object over a listed device, and
// a virtual one (the device on the virtual sound layer and the object).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Audio/QelAudioTesting.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"

namespace qeltest
{

// The microphone object over a device of the sound layer's lists; the
// caller frees it with FreeVirtualMicrophone.
inline QelAudioCapturer* NewMicrophone(const char* name, uint32_t id, const char* manufacturer)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelString nameText, idText, maker;
    QelStringConstructCStr(&nameText, name, a);
    QelStringConstructCStr(&idText, std::to_string(id).c_str(), a);
    QelStringConstructCStr(&maker, manufacturer, a);
    // Heap storage of exactly the record's size, for the sanitizer.
    auto* mic = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    EXPECT_NE(QelAudioCapturerConstruct(mic, &nameText, &idText, &maker, nullptr, false, false, a),
              nullptr);
    QelStringDestruct(&nameText);
    QelStringDestruct(&idText);
    QelStringDestruct(&maker);
    return mic;
}

// Adds a mono input device of the rate in 10 ms blocks and builds its
// microphone object; the caller frees it with FreeVirtualMicrophone.
inline QelAudioCapturer* NewVirtualMicrophone(uint32_t id, uint32_t rate)
{
    QelAudioVirtualDevice d = {};
    d.id = id;
    d.name = "Virtual microphone";
    d.manufacturer = "Test";
    d.input = true;
    d.sampleRate = rate;
    d.channels = 1;
    d.blockFrames = rate / 100;
    EXPECT_TRUE(QelAudioVirtualAddDevice(&d));
    return NewMicrophone(d.name, id, d.manufacturer);
}

inline void FreeVirtualMicrophone(QelAudioCapturer* mic)
{
    QelAudioCapturerDestruct(mic);
    std::free(mic);
}

} // namespace qeltest
