#pragma once
// The voice-processing unit of the sound layer: one duplex unit that plays
// what its render callback supplies on the output side (bus 0) and records
// the input side (bus 1), removing the played sound from the recording
// (echo cancellation) unless bypassed, optionally with automatic gain
// control. The unit's owner configures it (devices, formats, callbacks),
// initialises and starts it; while it runs, the back end calls the render
// callback for every slice it plays and the input callback for every slice
// it has recorded, from which the owner pulls the recording with
// renderInput. Results are status codes: 0 means success.
//
// Back ends: PulseAudio's echo-cancel module (QelAudioVoiceUnitPulse.cpp)
// and a virtual duplex unit on the manual clock (QelAudioTesting.h).
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"

enum QelAudioVoiceBus
{
    QEL_AUDIO_VOICE_BUS_OUTPUT = 0, // the speaker side
    QEL_AUDIO_VOICE_BUS_INPUT = 1   // the microphone side
};

enum QelAudioVoiceProperty
{
    QEL_AUDIO_VOICE_BYPASS = 0,      // 1: echo cancellation off
    QEL_AUDIO_VOICE_GAIN_CONTROL = 1 // 1: automatic gain control on
};

// Linear PCM, interleaved: 32-bit float or signed 16-bit.
struct QelAudioVoiceFormat
{
    double sampleRate;
    bool isFloat;
    uint32_t channels;
    uint32_t bitsPerChannel;
    uint32_t bytesPerFrame;
};

struct QelAudioVoiceBuffer
{
    uint32_t channels;
    uint32_t bytes;
    void* data; // NULL asks renderInput for the unit's own memory
};

struct QelAudioVoiceBufferList
{
    uint32_t count;
    QelAudioVoiceBuffer* buffers;
};

// Fills `frames` frames of the output side's format into list->buffers[0].
typedef int32_t (*QelAudioVoiceRenderFn)(void* context, uint32_t frames,
                                         QelAudioVoiceBufferList* list);
// `frames` frames are ready on the input side; hostTime is the monotonic
// time of the first.
typedef int32_t (*QelAudioVoiceInputFn)(void* context, QelTime hostTime, uint32_t bus,
                                        uint32_t frames);

struct QelAudioVoiceUnitOps
{
    const char* name;
    // Whether the unit exists on this system.
    bool (*find)();
    void* (*newInstance)();
    void (*dispose)(void* unit);
    // deviceId: the sound layer's device id.
    int32_t (*setCurrentDevice)(void* unit, QelAudioVoiceBus bus, uint32_t deviceId);
    // The format the owner plays (bus 0) or captures (bus 1).
    int32_t (*setFormat)(void* unit, QelAudioVoiceBus bus, const QelAudioVoiceFormat* format);
    int32_t (*getFormat)(void* unit, QelAudioVoiceBus bus, QelAudioVoiceFormat* format);
    int32_t (*setRenderCallback)(void* unit, QelAudioVoiceRenderFn fn, void* context);
    int32_t (*setInputCallback)(void* unit, QelAudioVoiceInputFn fn, void* context);
    // Inside the input callback: the recorded frames into list->buffers[0]
    // (the unit's memory when its data is NULL).
    int32_t (*renderInput)(void* unit, QelTime hostTime, uint32_t frames,
                           QelAudioVoiceBufferList* list);
    int32_t (*getMaximumFramesPerSlice)(void* unit, uint32_t* frames);
    int32_t (*initialize)(void* unit);
    int32_t (*start)(void* unit);
    // Returns when no callback of the unit runs any more.
    int32_t (*stop)(void* unit);
    int32_t (*uninitialize)(void* unit);
    int32_t (*isPropertySettable)(void* unit, QelAudioVoiceProperty property, bool* settable);
    int32_t (*setProperty)(void* unit, QelAudioVoiceProperty property, uint32_t value);
    int32_t (*getProperty)(void* unit, QelAudioVoiceProperty property, uint32_t* value);
};

// The PulseAudio back end, and whether its server can load the echo-cancel
// module (false with the reason otherwise).
extern const QelAudioVoiceUnitOps kQelAudioVoiceUnitPulseOps;
bool QelAudioVoiceUnitPulseAvailable(const char** reason);
