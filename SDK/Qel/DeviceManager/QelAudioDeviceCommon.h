#pragma once
// What the microphone and the speaker share: the check of the format a
// Start is given, and the timing of the blocks the back end hands over or
// pulls (late blocks and the rate the device really runs at).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelMutex.h"

struct QelAudioDeviceParameter
{
    uint32_t value;
    const char* label;
};

// Logs one ERROR per zero parameter, in order ("Failed to start <kind> name
// (id): ..."); false when any is zero.
bool QelAudioDeviceCheckParameters(QelLogCategory category, const char* kind, const char* name,
                                   const char* id, const QelAudioDeviceParameter* parameters,
                                   size_t count);

// Timing of the blocks of one device, kept by its real-time thread.
struct QelAudioDeviceTiming
{
    int64_t last;        // monotonic time of the previous block, 0: none yet
    int64_t windowStart; // of the rate-measurement window
    uint32_t windowSamples;
};

struct QelAudioDeviceTimingResult
{
    int64_t delayMs;       // how late the block is beyond its duration, -1: in time
    uint32_t measuredRate; // samples per second per channel, 0: no window completed
};

// Accounts for a block of `count` samples (all channels) at `now`: a block
// more than three durations after the previous one is late; a window of more
// than 10 s yields the rate.
QelAudioDeviceTimingResult QelAudioDeviceTimingAdd(QelAudioDeviceTiming* timing, int64_t now,
                                                   uint32_t count, uint32_t channels,
                                                   uint32_t rate);

// A field read or written under the object's mutex (the getters and setters
// of the device objects).
template <class T> T QelAudioDeviceLockedRead(QelMutex* mutex, const T& field)
{
    QelMutexLocker lock(mutex);
    return field;
}
template <class T> T QelAudioDeviceLockedRead(QelMutex* mutex, const std::atomic<T>& field)
{
    QelMutexLocker lock(mutex);
    return field.load();
}
template <class T, class V> void QelAudioDeviceLockedWrite(QelMutex* mutex, T& field, V value)
{
    QelMutexLocker lock(mutex);
    field = value;
}

// Sleeps until a monotonic time, returning early once `keepGoing` turns
// false and the sleeper is woken, so that a Stop never waits out a long
// start delay or frame interval. The clock is read again at least every 5 ms
// (a test clock moved by hand is followed that way).
void QelDeviceSleepUntil(int64_t monotonicDeadline, const std::atomic<bool>* keepGoing,
                         QelInterruptableSleeper* sleeper);
