// The WAV parse of the sounds the page plays.
#include "AppSounds.h"

#include <cstring>

#include "AppLogic.h"
#include "AppLogicMedia.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"

namespace
{
// Builds the value byte by byte as little-endian, so the host's byte order and the alignment of p
// don't matter. The caller must have checked that four bytes are there.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
} // namespace

int32_t GetWaveData(SoundBuffer_* b)
{
    // Results are cleared before any check, so after a failed parse SoundBufferFrames and the
    // format getters return 0.
    b->position = 0;
    b->data = nullptr;
    b->dataLength = 0;
    b->format = nullptr;
    b->formatSize = 0;
    const uint8_t* file = b->file;
    const uint64_t size = file ? b->fileSize : 0;
    if (size < 4 || std::memcmp(file, "RIFF", 4) != 0)
        return APP_SOUND_NOT_RIFF;
    if (size < 12 || std::memcmp(file + 8, "WAVE", 4) != 0)
        return APP_SOUND_NOT_WAVE;
    const uint64_t riffSize = Le32(file + 4);
    // The stated size must lie inside the image: the page's sizes are not
    // trusted past the bytes it actually handed over.
    if (riffSize < 5 || riffSize + 8 > size)
        return APP_SOUND_BAD_SIZE;
    // The RIFF size leaves out its own 8-byte header, so a stated 36 ends the walk at byte 44, and
    // bytes after that are ignored.
    const uint64_t end = riffSize + 8;
    const uint8_t* format = nullptr;
    uint32_t formatSize = 0;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    bool dataSeen = false;
    for (uint64_t at = 12; at + 8 <= end;)
    {
        const uint8_t* chunk = file + at;
        const uint32_t chunkSize = Le32(chunk + 4);
        // The sum is taken in 64 bits, so a chunk size near 4 GiB can't wrap round and pass.
        if (at + 8 + chunkSize > end)
            return APP_SOUND_BAD_SIZE;
        const uint8_t* body = chunk + 8;
        // The first data chunk with bytes in it wins; an empty one is replaced by a later one only
        // while the format is still unseen, since with both seen the walk stops.
        if (std::memcmp(chunk, "data", 4) == 0 && (!dataSeen || dataSize == 0))
        {
            dataSeen = true;
            data = body;
            dataSize = chunkSize;
            if (format)
                break;
        }
        else if (std::memcmp(chunk, "fmt ", 4) == 0 && !format)
        {
            if (chunkSize < 14)
                return APP_SOUND_SHORT_FORMAT;
            format = body;
            formatSize = chunkSize;
            if (dataSeen && dataSize)
                break;
        }
        // Chunks are padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + uint64_t(chunkSize) + (chunkSize & 1);
    }
    if (!format || !dataSeen)
        return APP_SOUND_BAD_SIZE;
    b->data = data;
    b->dataLength = dataSize;
    b->format = format;
    b->formatSize = formatSize;
    return APP_SOUND_OK;
}

uint32_t SoundBufferChannels(const SoundBuffer_* b)
{
    return b->format && b->formatSize >= 4 ? Le16(b->format + 2) : 0;
}

uint32_t SoundBufferBitsPerSample(const SoundBuffer_* b)
{
    return b->format && b->formatSize >= 16 ? Le16(b->format + 14) : 0;
}

uint32_t SoundBufferFrames(const SoundBuffer_* b)
{
    return b->data ? b->dataLength / APP_SOUND_FRAME_BYTES : 0;
}

bool PlayDialTone(AppLogic* logic, char key, uint32_t durationMs)
{
    QelApp_* media = logic ? logic->media : nullptr;
    // Both ends are checked before either tone starts, so a refusal leaves nothing half played.
    if (!media || !QelAppCapturerGetMic_(&media->capturer))
        return false;
    QelAudioPlaybackDevice* speakers = QelAppRendererGetSpeakers_(&media->renderer);
    if (!speakers)
        return false;
    QelAudioPlaybackDevicePlayTone(speakers, key, durationMs);
    QelAppCapturerPlayTone(&media->capturer, key, durationMs);
    return true;
}
