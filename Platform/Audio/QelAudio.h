#pragma once
// The sound devices of the machine, as the device layer needs them: the list
// of input and output devices with the default of each direction, a signal
// when either changes, capture streams that deliver interleaved 16-bit blocks
// stamped with the monotonic host time of their first sample, playback
// streams that pull blocks through a callback, and device volume per element
// (element 0 is the master, 1.. the channels).
//
// Back ends (a QelAudioOps table each, chosen by QelAudioInitialize):
// - Linux (kQelAudioLinuxOps): the PulseAudio server of the session; without
//   a server, ALSA's devices;
// - virtual (QelAudioTesting.h): scripted devices whose blocks are produced
//   and consumed on the manual clock.
#include <cstddef>
#include <cstdint>

#include "QelAudioVoiceUnit.h"
#include "SDK/Qel/Os/QelTime.h"

enum QelAudioDirection
{
    QEL_AUDIO_INPUT = 0,
    QEL_AUDIO_OUTPUT = 1
};

#define QEL_AUDIO_NAME_SIZE 128

// One device as the back end lists it.
struct QelAudioDeviceEntry
{
    uint32_t id; // the back end's numeric id, never 0
    char name[QEL_AUDIO_NAME_SIZE];
    char manufacturer[QEL_AUDIO_NAME_SIZE];
    uint32_t sampleRate; // the device's nominal rate
    uint32_t channels;
    bool builtIn;
};

struct QelAudioStreamFormat
{
    uint32_t sampleRate;
    uint32_t channels;
};

// Something in the device lists or a default changed.
typedef void (*QelAudioChangeFn)(void* context);
// A captured block: numberOfSamples interleaved samples over all channels;
// hostTime is the monotonic time of the first sample.
typedef void (*QelAudioCaptureFn)(void* context, const int16_t* samples, uint32_t numberOfSamples,
                                  QelTime hostTime);
// Fills numberOfSamples interleaved samples; false leaves the block to the
// back end, which plays silence.
typedef bool (*QelAudioRenderFn)(void* context, int16_t* samples, uint32_t numberOfSamples);

struct QelAudioOps
{
    const char* name;
    // Writes up to capacity entries of the direction; *count receives the
    // number of devices present. False when the list cannot be read.
    bool (*listDevices)(QelAudioDirection direction, QelAudioDeviceEntry* entries, size_t capacity,
                        size_t* count);
    // False when the direction has no default device.
    bool (*getDefaultDevice)(QelAudioDirection direction, uint32_t* id);
    // One listener (NULL removes it); called on a thread of the back end.
    void (*setChangeListener)(QelAudioChangeFn fn, void* context);
    // A stream of the device in the device's own format (written to
    // *actual; the wanted format is a hint); NULL on failure. Callbacks run
    // on a thread of the back end between start and stop.
    void* (*openCapture)(uint32_t deviceId, const QelAudioStreamFormat* wanted,
                         QelAudioStreamFormat* actual, QelAudioCaptureFn fn, void* context);
    void* (*openPlayback)(uint32_t deviceId, const QelAudioStreamFormat* wanted,
                          QelAudioStreamFormat* actual, QelAudioRenderFn fn, void* context);
    bool (*start)(void* stream);
    // Returns only when no callback of the stream runs or will run; never
    // called from the stream's own callback.
    void (*stop)(void* stream);
    // Stops first when running, then releases the stream.
    void (*close)(void* stream);
    bool (*getVolume)(uint32_t deviceId, QelAudioDirection direction, uint32_t element,
                      uint32_t* percent);
    bool (*setVolume)(uint32_t deviceId, QelAudioDirection direction, uint32_t element,
                      uint32_t percent);
    // Whether a voice-processing unit (echo cancellation and gain control
    // applied to a capture stream) can be used; when not, *reason says why.
    bool (*voiceProcessingAvailable)(const char** reason);
    // The voice-processing unit of this back end (usable when the answer
    // above is true).
    const QelAudioVoiceUnitOps* voiceUnit;
};

// The Linux back end.
extern const QelAudioOps kQelAudioLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelAudioInitialize(const QelAudioOps* ops);
const QelAudioOps* QelAudioGetOps();
