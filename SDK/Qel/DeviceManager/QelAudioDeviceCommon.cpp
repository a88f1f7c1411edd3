/*
 * Checks the format a device is started with, times its audio blocks and sleeps in short slices
 * towards a deadline. The timing state carries over from call to call without a lock, so one
 * thread must own it. The timing divides by the channel count and the rate, so both must be
 * non-zero, which the parameter check can establish beforehand.
 */
#include "QelAudioDeviceCommon.h"

#include <algorithm>

#include "SDK/Qel/Os/QelThread.h"

bool QelAudioDeviceCheckParameters(QelLogCategory category, const char* kind, const char* name,
                                   const char* id, const QelAudioDeviceParameter* parameters,
                                   size_t count)
{
    bool valid = true;
    // Goes on after a bad value, so one failed start logs each zero parameter.
    for (size_t i = 0; i < count; ++i)
        if (parameters[i].value == 0)
        {
            QEL_LOG_ERROR(category,
                          "Failed to start %s %s (%s): Input parameter for \"%s\" has invalid "
                          "value %u.",
                          kind, name, id, parameters[i].label, parameters[i].value);
            valid = false;
        }
    return valid;
}

QelAudioDeviceTimingResult QelAudioDeviceTimingAdd(QelAudioDeviceTiming* t, int64_t now,
                                                   uint32_t count, uint32_t channels, uint32_t rate)
{
    QelAudioDeviceTimingResult result = {-1, 0};
    if (t->last != 0)
    {
        int64_t gap = now - t->last;
        if (gap < 0)
            gap = 0;
        // The count covers all channels: 960 samples at 2 channels and 48000 Hz last 10 ms, so a
        // gap of 35 ms exceeds the 30 ms limit and gives a delay of 25 ms.
        const int64_t durationMs = int64_t(count) * 1000 / (int64_t(channels) * rate);
        if (gap > durationMs * 3000000)
            result.delayMs = (gap - durationMs * 1000000) / 1000000;
        int64_t window = now - t->windowStart;
        if (window < 0)
            window = 0;
        if (window >= 10000000001LL)
        {
            result.measuredRate = static_cast<uint32_t>(int64_t(t->windowSamples) * 1000000000LL /
                                                        (window * channels));
            t->windowStart = now;
            t->windowSamples = 0;
        }
    }
    else
        t->windowStart = now;
    // Added after the measurement, so the block that closes a window counts towards the next one.
    t->windowSamples += count;
    t->last = now;
    return result;
}

void QelDeviceSleepUntil(int64_t monotonicDeadline, const std::atomic<bool>* keepGoing,
                         QelInterruptableSleeper* sleeper)
{
    while (keepGoing->load())
    {
        const QelTime left = monotonicDeadline - QelTimeGetCurrentMonotonicTime();
        if (left <= 0)
            return;
        QelInterruptableSleeperSleep(sleeper, std::min<QelTime>(left, QelTimeMsecs(5)));
    }
}
