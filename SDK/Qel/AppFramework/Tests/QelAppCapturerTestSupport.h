#pragma once
// A virtual microphone for the capturer's tests: the device on the virtual
// sound layer and the microphone object over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Audio/QelAudioTesting.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"

namespace qeltest
{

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
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelString name, idText, maker;
    QelStringConstructCStr(&name, d.name, a);
    QelStringConstructCStr(&idText, std::to_string(id).c_str(), a);
    QelStringConstructCStr(&maker, d.manufacturer, a);
    // Heap storage of exactly the record's size, for the sanitizer.
    auto* mic = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    EXPECT_NE(QelAudioCapturerConstruct(mic, &name, &idText, &maker, nullptr, false, false, a),
              nullptr);
    QelStringDestruct(&name);
    QelStringDestruct(&idText);
    QelStringDestruct(&maker);
    return mic;
}

inline void FreeVirtualMicrophone(QelAudioCapturer* mic)
{
    QelAudioCapturerDestruct(mic);
    std::free(mic);
}

} // namespace qeltest
