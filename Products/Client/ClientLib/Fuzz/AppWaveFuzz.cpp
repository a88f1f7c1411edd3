// libFuzzer target: arbitrary bytes as a sound image from the page, in a
// buffer of exactly their size, through the WAV parse and the frame walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Products/Client/ClientLib/AppSounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so that a read past it is caught.
    uint8_t* image = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!image)
        return 0;
    if (size)
        std::memcpy(image, data, size);
    SoundBuffer_ sound{};
    sound.file = image;
    sound.fileSize = size;
    if (GetWaveData(&sound) == APP_SOUND_OK)
    {
        volatile uint32_t sum = SoundBufferChannels(&sound) + SoundBufferBitsPerSample(&sound);
        const uint32_t frames = SoundBufferFrames(&sound);
        for (uint32_t f = 0; f < frames; ++f)
            sum = sum + sound.data[f * APP_SOUND_FRAME_BYTES] +
                  sound.data[f * APP_SOUND_FRAME_BYTES + APP_SOUND_FRAME_BYTES - 1];
        (void)sum;
    }
    std::free(image);
    return 0;
}
