#pragma once
// Sounds the page hands over as WAV images: the parse that finds the PCM
// samples and their format, and the 40 ms frames of 640 samples at 16 kHz
// the players send one at a time.
#include <cstdint>

// The page's WAV image and what the parse found in it. The image stays the
// page's until the library hands it back; every read stays inside
// fileSize.
struct SoundBuffer_
{
    const uint8_t* data; // the first PCM byte (the "data" chunk's body)
    uint32_t dataLength; // PCM bytes
    uint32_t position;
    const uint8_t* file;
    uint64_t fileSize;
    const uint8_t* format; // the "fmt " chunk's body
    uint32_t formatSize;
};

enum
{
    APP_SOUND_OK = 0,
    APP_SOUND_NOT_RIFF = 1,
    APP_SOUND_NOT_WAVE = 2,
    APP_SOUND_SHORT_FORMAT = 4,
    APP_SOUND_BAD_SIZE = 8, // no data and format within the image, or a size running past it
};

#define APP_SOUND_FRAME_SAMPLES 640
#define APP_SOUND_FRAME_BYTES 1280
#define APP_SOUND_FRAME_NS 40000000LL

// Parses buffer->file (buffer->fileSize bytes): data, data length and
// format on success (0), else one of the codes above.
int32_t GetWaveData(SoundBuffer_* buffer);
// The format's channel count and bits per sample (0 when the format chunk
// is too short to hold them).
uint32_t SoundBufferChannels(const SoundBuffer_* buffer);
uint32_t SoundBufferBitsPerSample(const SoundBuffer_* buffer);
// Whole frames in the PCM data (a tail shorter than a frame is not played).
uint32_t SoundBufferFrames(const SoundBuffer_* buffer);

struct AppLogic;

// The sound in-events (play sound, ringtone, calling tone, speaker test)
// begin with the page's WAV image and its byte count. The image stays the
// page's: it is handed back with private out-event 201100 when its sound
// ends or its request is refused, and never read past its byte count.
// Each runs on the event thread; one sound thread at a time.
void OnGuiPlaySound(AppLogic* logic, const void* record);
void OnGuiPlayRingtone(AppLogic* logic, const void* record);
void OnGuiPlayCallingtone(AppLogic* logic, const void* record);
// The speaker test: the sound played on the selected speaker in a loop
// until LogicStopSpeakerTest. False when refused.
bool LogicStartSpeakerTest(AppLogic* logic, const void* record);
bool LogicStopSpeakerTest(AppLogic* logic);
// At stop, after the threads are joined: an image whose end the event
// thread never handled goes back to the page.
void AppSoundsReleaseAtStop(AppLogic* logic);

// A dial tone on the speaker and mixed into the outgoing microphone at once;
// nothing unless the media object has both a microphone and speakers.
// True when played.
bool PlayDialTone(AppLogic* logic, char key, uint32_t durationMs);
