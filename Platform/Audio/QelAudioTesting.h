#pragma once
// The virtual back end of the sound layer: scripted devices whose capture
// blocks are made and whose playback blocks are pulled on the manual clock
// (QelTimeSetManualMonotonicTimeForTesting), when a test runs the clock with
// QelAudioVirtualRun. Each device runs at a true rate that may differ from
// the rate it claims (a clock off by 0.1 %, say) and in blocks of any size.
// Capture comes from a generator (a sine or a WAV file); playback is
// recorded to memory. Failures of the listed operations can be injected.
#include <cstddef>
#include <cstdint>

#include "QelAudio.h"

extern const QelAudioOps kQelAudioVirtualOps;

struct QelAudioVirtualDevice
{
    uint32_t id; // not 0
    const char* name;
    const char* manufacturer;
    bool input;
    bool output;
    uint32_t sampleRate; // claimed
    double trueRate;     // the rate blocks really come and go at; 0: the claimed one
    uint32_t channels;
    uint32_t blockFrames; // frames per block
    bool builtIn;
};

enum QelAudioVirtualFailure
{
    QEL_AUDIO_VIRTUAL_FAIL_LIST = 0,
    QEL_AUDIO_VIRTUAL_FAIL_OPEN = 1,
    QEL_AUDIO_VIRTUAL_FAIL_START = 2,
    QEL_AUDIO_VIRTUAL_FAIL_COUNT = 3
};

// Forgets every device, stream, failure and recording; the change listener
// stays.
void QelAudioVirtualReset();
// Adds (or replaces) a device and signals a change. The first device of a
// direction becomes its default.
bool QelAudioVirtualAddDevice(const QelAudioVirtualDevice* device);
void QelAudioVirtualRemoveDevice(uint32_t id);
void QelAudioVirtualSetDefault(QelAudioDirection direction, uint32_t id);
// Changes a device's block size for streams opened later.
void QelAudioVirtualSetBlockFrames(uint32_t id, uint32_t blockFrames);

// Capture generators (silence by default). The sine has the same sample on
// every channel; its level is in dB full scale.
void QelAudioVirtualSetSine(uint32_t id, double frequency, double dbfs);
// A 16-bit PCM WAV file, mono (copied to every channel) or of the device's
// channel count, played once and followed by silence. False when unreadable.
bool QelAudioVirtualSetWav(uint32_t id, const char* path);

// Whether the devices offer a voice-processing unit (not after a reset).
void QelAudioVirtualSetVoiceProcessing(bool available);

// The next `count` calls of the operation fail.
void QelAudioVirtualFailNext(QelAudioVirtualFailure failure, uint32_t count);

// Runs the manual clock forward by `duration`: every capture block and every
// playback pull that falls due is made in time order, with the clock set to
// its time, on the calling thread. The clock ends at start + duration.
void QelAudioVirtualRun(QelTime duration);

// Everything played on the output device so far (interleaved samples).
size_t QelAudioVirtualRecordingSize(uint32_t id);
size_t QelAudioVirtualCopyRecording(uint32_t id, int16_t* out, size_t capacity);
void QelAudioVirtualClearRecording(uint32_t id);
// Number of streams open on the device now.
size_t QelAudioVirtualOpenStreams(uint32_t id);
// How many change signals were sent.
uint64_t QelAudioVirtualChangeCount();

// The virtual voice-processing unit: a duplex unit on the manual clock whose
// recording is a near-end level plus a copy of what it played, delayed by
// kQelAudioVirtualVoiceEchoDelayFrames frames at half amplitude; the copy is
// removed exactly unless the unit is bypassed. It selects only devices of
// the virtual lists. Its slices last 10 ms.
extern const QelAudioVoiceUnitOps kQelAudioVirtualVoiceUnitOps;
constexpr uint32_t kQelAudioVirtualVoiceEchoDelayFrames = 160;

enum QelAudioVirtualVoiceFailure
{
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_FIND = 0,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_NEW = 1,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_SELECT_DEVICE = 2,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_FORMAT = 3,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_INITIALIZE = 4,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_START = 5,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_RENDER_INPUT = 6,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY = 7, // any of the three property calls
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_GET_PROPERTY = 8,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_SET_PROPERTY = 9,
    QEL_AUDIO_VIRTUAL_VOICE_FAIL_COUNT = 10
};

// Forgets failures, recording and level (instances stay counted).
void QelAudioVirtualVoiceUnitReset();
// The next `count` calls of the operation fail (status -1).
void QelAudioVirtualVoiceUnitFailNext(QelAudioVirtualVoiceFailure failure, uint32_t count);
// The near-end signal: a constant level, full scale 1.
void QelAudioVirtualVoiceUnitSetNearEnd(float level);
// Runs the manual clock forward by `duration` in slices: for each slice of
// the started unit, the render callback, then the input callback, on the
// calling thread.
void QelAudioVirtualVoiceUnitRun(QelTime duration);
// Instances created so far and instances not yet disposed.
uint32_t QelAudioVirtualVoiceUnitCreated();
uint32_t QelAudioVirtualVoiceUnitLive();
// Whether a unit runs, and the device it selected on a bus (0: none).
bool QelAudioVirtualVoiceUnitRunning();
uint32_t QelAudioVirtualVoiceUnitDevice(QelAudioVoiceBus bus);
// Every sample played so far (full scale 1).
size_t QelAudioVirtualVoiceUnitCopyPlayed(float* out, size_t capacity);

// Whether the Linux back end may offer its voice-processing unit (default
// true): tests of the plain device streams switch it off.
void QelAudioLinuxSetVoiceUnitAllowedForTesting(bool allowed);
