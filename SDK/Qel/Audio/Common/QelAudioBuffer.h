#pragma once
// The jitter-tracking buffer between a producer and a consumer of 16-bit PCM
// on different clocks (decoders and a speaker's I/O thread, a microphone
// callback and the capture chain). It holds two seconds in a ring; on the way
// in it adapts the channel count, resamples to its own rate and smooths
// joins; it tracks the arrival jitter and the background noise, derives a
// target delay and five fill thresholds, and keeps its fill between them by
// dropping or stretching a share of blocks without speech and by discarding
// input while over-full. On the way out it hands out blocks and refuses to
// play (charging) until enough is buffered.
//
// Every operation takes the buffer's recursive mutex. All storage is
// allocated at construction; adding and reading allocate nothing.
#include "QelAudioFrame.h"
#include "QelAudioResampler.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// Windowed minimum and maximum with a smoothed average; rare spikes (above
// three times the average) are kept out of the extremes.
struct QelAudioBufferMinMaxTracker
{
    QelAllocator* allocator;
    int64_t interval;    // window length, ns
    int64_t windowStart; // INT64_MAX: no sample yet
    int64_t max;
    int64_t previousMax;
    int64_t min;
    int64_t previousMin;
    int64_t average; // starts at 0
    int64_t spikeCount;
    int64_t spikeAverage; // INT64_MAX: none
};

// What the audio debug dialog shows of a buffer; times in ns.
struct QelAudioBufferDebugInfo
{
    QelString name;
    int64_t bufferedTime; // data buffered as of the last add or read
    int64_t lowestTime;   // the five thresholds as times (0 until first computed)
    int64_t lowTime;
    int64_t highTime;
    int64_t highestTime;
    int64_t maxTime;
    int64_t readTime;     // duration of all samples handed out
    int64_t underrunTime; // duration requested while charging
    int64_t overrunTime;  // duration of input discarded while discharging
};

struct QelAudioBuffer
{
    QelMutex mutex;
    QelAllocator* allocator;
    uint64_t totalBytes;
    uint64_t lowestThreshold;
    uint64_t lowThreshold;
    uint64_t highThreshold;
    uint64_t highestThreshold;
    uint64_t maxThreshold;
    bool charging;
    bool discharging;
    bool allowSkew;
    uint32_t lastSampleNumber;
    int64_t lastElapsedTime;
    int64_t lastInputTime; // monotonic, 0: none yet
    int64_t lastReadTime;  // monotonic, 0: none yet
    QelString name;
    int64_t delay; // target delay, 0 until first computed
    int64_t minDelay;
    int64_t maxDelay;
    int64_t unusualDelay;
    int64_t inputTrackerInterval;
    int64_t noiseTrackerInterval;
    int64_t outputTrackerInterval;
    int64_t noiseLevel; // dB
    int64_t speechMargin;
    int64_t speechFrames; // consecutive frames above noiseLevel + speechMargin
    uint64_t totalSamplesWritten;
    uint64_t totalSamplesRead;
    QelDataBuffer storage;
    uint32_t storageCapacity;
    uint8_t* readPointer;
    uint8_t* endPointer;
    uint8_t* writePointer;
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t channels;
    uint32_t samplesPerMs;
    uint32_t bytesPerMs;
    QelAudioResampler resampler;
    QelDataBuffer channelBuffer;  // one second: channel adaptation and block work
    QelDataBuffer resampleBuffer; // one second: resampled blocks
    QelAudioBufferDebugInfo debugInfo;
    QelAudioBufferMinMaxTracker noiseTracker;
    QelAudioBufferMinMaxTracker inputDelayTracker;
    QelAudioBufferMinMaxTracker outputDelayTracker;
    void* userData;
    bool emptied; // reads wait for 70 ms while set (with skew)
    bool lastReadSucceeded;
};

QelAudioBuffer* QelAudioBufferConstruct(QelAudioBuffer* buffer, uint32_t sampleRate,
                                        uint32_t bitsPerSample, uint32_t channels,
                                        QelAllocator* allocator);
void QelAudioBufferDestruct(QelAudioBuffer* buffer);
bool QelAudioBufferReset(QelAudioBuffer* buffer);
bool QelAudioBufferSetName(QelAudioBuffer* buffer, const char* text);
const char* QelAudioBufferGetName(QelAudioBuffer* buffer);
bool QelAudioBufferSetThresholds(QelAudioBuffer* buffer, int64_t minDelay, int64_t maxDelay);
void QelAudioBufferAllowSkew(QelAudioBuffer* buffer, bool flag);
uint64_t QelAudioBufferGetCurrentSize(QelAudioBuffer* buffer);
uint32_t QelAudioBufferGetCurrentSizeInMilliseconds(QelAudioBuffer* buffer);
uint32_t QelAudioBufferGetTargetSizeInMilliseconds(QelAudioBuffer* buffer);

// Adds a "*PCM" audio frame with its timing (the entry of playback streams).
bool QelAudioBufferAddFrame(QelAudioBuffer* buffer, const QelAudioFrame* frame);
// Interleaved samples of any rate and channel count (numberOfSamples over
// all channels); skewPercent drops (negative) or inserts (positive) that
// share of the block, blend joins it smoothly to what is buffered.
bool QelAudioBufferAddSamples(QelAudioBuffer* buffer, const int16_t* samples,
                              uint32_t numberOfSamples, uint32_t sampleRate, uint32_t channels,
                              uint32_t sampleNumber, int32_t skewPercent, bool blend);
bool QelAudioBufferAddSamples_(QelAudioBuffer* buffer, const int16_t* samples,
                               uint32_t numberOfSamples, uint32_t sampleRate, uint32_t channels,
                               uint32_t sampleNumber, int32_t skewPercent, bool blend);
// Fills out with numberOfSamples samples of the buffer's format; false while
// charging, when empty or on a bad format. A short read zero-fills the rest.
bool QelAudioBufferGetSamples(QelAudioBuffer* buffer, int16_t* out, uint32_t numberOfSamples);
// The buffer's own record, its buffered time aged by the time since the
// later of the last add and the last read.
const QelAudioBufferDebugInfo* QelAudioBufferGetDebugInfo(QelAudioBuffer* buffer);
void QelAudioBufferSetUserData(QelAudioBuffer* buffer, void* userData);
void* QelAudioBufferGetUserData(QelAudioBuffer* buffer);

QelAudioBufferMinMaxTracker*
QelAudioBufferMinMaxTrackerConstruct(QelAudioBufferMinMaxTracker* tracker, int64_t interval,
                                     QelAllocator* allocator);
QelAudioBufferMinMaxTracker*
QelAudioBufferMinMaxTrackerConstructCopy(QelAudioBufferMinMaxTracker* tracker,
                                         const QelAudioBufferMinMaxTracker* other);
QelAudioBufferMinMaxTracker*
QelAudioBufferMinMaxTrackerAssign(QelAudioBufferMinMaxTracker* tracker,
                                  const QelAudioBufferMinMaxTracker* other);
void QelAudioBufferMinMaxTrackerDestruct(QelAudioBufferMinMaxTracker* tracker);
bool QelAudioBufferMinMaxTrackerAddSample(QelAudioBufferMinMaxTracker* tracker, int64_t now,
                                          int64_t value);
int64_t QelAudioBufferMinMaxTrackerGetMin(const QelAudioBufferMinMaxTracker* tracker);
int64_t QelAudioBufferMinMaxTrackerGetMax(const QelAudioBufferMinMaxTracker* tracker);
int64_t QelAudioBufferMinMaxTrackerGetJitter(const QelAudioBufferMinMaxTracker* tracker);

QelAudioBufferDebugInfo* QelAudioBufferDebugInfoConstruct(QelAudioBufferDebugInfo* info,
                                                          QelAllocator* allocator);
QelAudioBufferDebugInfo* QelAudioBufferDebugInfoConstructCopy(QelAudioBufferDebugInfo* info,
                                                              const QelAudioBufferDebugInfo* other);
QelAudioBufferDebugInfo* QelAudioBufferDebugInfoAssign(QelAudioBufferDebugInfo* info,
                                                       const QelAudioBufferDebugInfo* other);
void QelAudioBufferDebugInfoDestruct(QelAudioBufferDebugInfo* info);
// Name, buffered, max, read, underrun and overrun times.
bool QelAudioBufferDebugInfoEqual(const QelAudioBufferDebugInfo* a,
                                  const QelAudioBufferDebugInfo* b);

// The debug records of several buffers (a speaker's active streams).
QEL_VECTOR_DECLARE(QelAudioBufferDebugInfo)
