/*
 * Keeps a running history of one signal at its full rate and decimated to 2 kHz, with the
 * sample-to-sample differences of both. New samples enter through the decimation call, which joins
 * them to the leftover of the previous call and appends whole groups of D, so the two write
 * indexes stay in the fixed ratio D. When the buffers near their end the newer half moves to the
 * start, while the running totals keep counting. The high-pass filter has its own state and hands
 * its result back to the caller without storing it.
 */
#include "QelAudioAecSignal.h"

#include <cmath>
#include <cstring>

#include "QelAudioMemoryInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Tested ahead of each group, so dsIdx never passes 2800 of 3200; a shift takes it from 2800 to
// 1200 and keeps 1200 older samples.
constexpr uint32_t kShiftAt = QEL_AUDIO_AEC_DS_LENGTH * 7 / 8; // 2800
constexpr uint32_t kChunkGroups = 400;

// Two 16-bit samples can differ by up to 65535, more than fullRateDiff can hold; dsDiff is 32 bits
// wide and needs no clipping.
int16_t Saturate(int32_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Moves the newer half of every buffer to its start.
void Shift(QelAudioAecSignal* s)
{
    const uint32_t fullHalf = s->fullRateLength / 2, dsHalf = QEL_AUDIO_AEC_DS_LENGTH / 2;
    memmove(s->fullRate, s->fullRate + fullHalf, sizeof(int16_t) * fullHalf);
    memmove(s->fullRateDiff, s->fullRateDiff + fullHalf, sizeof(int16_t) * fullHalf);
    memmove(s->ds, s->ds + dsHalf, sizeof(int16_t) * dsHalf);
    memmove(s->dsDiff, s->dsDiff + dsHalf, sizeof(int32_t) * dsHalf);
    // Buffer positions remembered from before a shift are stale after it.
    s->fullRateIdx -= fullHalf;
    s->dsIdx -= dsHalf;
}

// Whole groups of D samples: the full-rate samples and one 2 kHz sample
// each.
void AppendGroups(QelAudioAecSignal* s, const int16_t* in, uint32_t groups)
{
    const uint32_t d = s->decimation;
    int16_t decimated[kChunkGroups + 8];
    uint32_t bytes = 0;
    QelAudioResamplerResample(s->resampler, in, d * QEL_AUDIO_AEC_DS_RATE, decimated,
                              QEL_AUDIO_AEC_DS_RATE, &bytes, groups * d, 2, 1);
    // D x 2000 Hz to 2000 Hz is an exact ratio: one sample per group.
    QEL_ASSERT((bytes / 2) == groups);
    for (uint32_t g = 0; g < groups; ++g)
    {
        // Both rates advance together, so one test covers both. The index is at least 1200
        // afterwards, which keeps the look-back to the previous sample inside the buffer.
        if (s->dsIdx >= kShiftAt)
            Shift(s);
        for (uint32_t i = 0; i < d; ++i)
        {
            const int16_t v = in[g * d + i];
            s->fullRateDiff[s->fullRateIdx] = Saturate(v - s->fullRate[s->fullRateIdx - 1]);
            s->fullRate[s->fullRateIdx++] = v;
        }
        s->dsDiff[s->dsIdx] = static_cast<int32_t>(decimated[g]) - s->ds[s->dsIdx - 1];
        s->ds[s->dsIdx++] = decimated[g];
    }
    s->fullRateTotal += static_cast<int64_t>(groups) * d;
    s->dsTotal += groups;
}

} // namespace

// Clears the object first, so a failed construction can pass it to the destructor with unset
// members still NULL. The object's own storage stays with the caller.
QelAudioAecSignal* QelAudioAecSignalConstruct(QelAudioAecSignal* s, uint32_t sampleRate,
                                              QelAllocator* allocator)
{
    memset(s, 0, sizeof(*s));
    const uint32_t d = sampleRate / QEL_AUDIO_AEC_DS_RATE;
    // The division truncates: 44100 gives 22, and a rate under 2000 gives 0 and is refused. The
    // upper bound also sizes the chunk used for decimation.
    if (d < 1 || d > QEL_AUDIO_AEC_MAX_DECIMATION)
        return NULL;
    s->allocator = allocator;
    s->sampleRate = sampleRate;
    s->dsRate = QEL_AUDIO_AEC_DS_RATE;
    s->decimation = d;
    s->fullRateLength = QEL_AUDIO_AEC_DS_LENGTH * d;
    s->fullRate = QelAudioAllocate<int16_t>(allocator, s->fullRateLength);
    s->fullRateDiff = QelAudioAllocate<int16_t>(allocator, s->fullRateLength);
    s->ds = QelAudioAllocate<int16_t>(allocator, QEL_AUDIO_AEC_DS_LENGTH);
    s->dsDiff = QelAudioAllocate<int32_t>(allocator, QEL_AUDIO_AEC_DS_LENGTH);
    s->buf = QelAudioAllocate<int16_t>(allocator, QEL_AUDIO_AEC_SCRATCH);
    s->resampler = QelAudioAllocate<QelAudioResampler>(allocator, 1);
    // Where the rate is no multiple of 2000 (11025, 22050, 44100 Hz) the
    // groups of D samples are taken as D x 2000 Hz: one 2 kHz sample per
    // group exactly, on both sides alike, at a time scale within 0.5 %.
    if (s->resampler != NULL &&
        QelAudioResamplerConstructWithDelay(s->resampler, d * QEL_AUDIO_AEC_DS_RATE,
                                            QEL_AUDIO_AEC_DS_RATE, 2, 1, allocator) == NULL)
        QelAudioFree(allocator, s->resampler, 1);
    if (s->fullRate == NULL || s->fullRateDiff == NULL || s->ds == NULL || s->dsDiff == NULL ||
        s->buf == NULL || s->resampler == NULL)
    {
        QelAudioAecSignalDestruct(s);
        return NULL;
    }
    QelAudioAecSignalReset(s);
    return s;
}

void QelAudioAecSignalDestruct(QelAudioAecSignal* s)
{
    QelAllocator* a = s->allocator;
    if (s->resampler != NULL)
        QelAudioResamplerDestruct(s->resampler);
    QelAudioFree(a, s->resampler, 1);
    QelAudioFree(a, s->fullRate, s->fullRateLength);
    QelAudioFree(a, s->fullRateDiff, s->fullRateLength);
    QelAudioFree(a, s->ds, QEL_AUDIO_AEC_DS_LENGTH);
    QelAudioFree(a, s->dsDiff, QEL_AUDIO_AEC_DS_LENGTH);
    QelAudioFree(a, s->buf, QEL_AUDIO_AEC_SCRATCH);
}

void QelAudioAecSignalReset(QelAudioAecSignal* s)
{
    memset(s->fullRate, 0, sizeof(int16_t) * s->fullRateLength);
    memset(s->fullRateDiff, 0, sizeof(int16_t) * s->fullRateLength);
    memset(s->ds, 0, sizeof(int16_t) * QEL_AUDIO_AEC_DS_LENGTH);
    memset(s->dsDiff, 0, sizeof(int32_t) * QEL_AUDIO_AEC_DS_LENGTH);
    memset(s->buf, 0, sizeof(int16_t) * QEL_AUDIO_AEC_SCRATCH);
    // Writing starts in the middle with zeros behind it, so look-backs work from the first sample
    // on.
    s->fullRateIdx = s->fullRateLength / 2;
    s->dsIdx = QEL_AUDIO_AEC_DS_LENGTH / 2;
    s->fullRateTotal = 0;
    s->dsTotal = 0;
    memset(s->leftover, 0, sizeof(s->leftover));
    s->leftoverCount = 0;
    memset(s->hpfInput, 0, sizeof(s->hpfInput));
    memset(s->hpfOutput, 0, sizeof(s->hpfOutput));
    s->hpfIndex = 0;
}

// A third-order recursive filter whose input weights sum to zero, so a constant offset dies away.
// Output may be the input array, as each sample is read before its result is written.
void QelAudioAecSignalHighPass(QelAudioAecSignal* s, const int16_t* input, int16_t* output,
                               uint32_t count)
{
    int32_t* x = s->hpfInput; // x[0] the newest
    double* y = s->hpfOutput;
    for (uint32_t n = 0; n < count; ++n)
    {
        const int32_t in = input[n];
        // The outputs form a ring of four with hpfIndex at the next slot to write: at 0 the last
        // three are at 3, 2 and 1. They are kept unrounded and unclipped, so rounding errors do
        // not feed back.
        const uint32_t i1 = (s->hpfIndex + 3) & 3, i2 = (s->hpfIndex + 2) & 3,
                       i3 = (s->hpfIndex + 1) & 3;
        const double out = 0.9333 * in - 2.7975 * x[0] + 2.7975 * x[1] - 0.9333 * x[2] +
                           2.8595 * y[i1] - 2.7311 * y[i2] + 0.8711 * y[i3];
        x[3] = x[2];
        x[2] = x[1];
        x[1] = x[0];
        x[0] = in;
        y[s->hpfIndex] = out;
        s->hpfIndex = (s->hpfIndex + 1) & 3;
        // Halves round away from zero: 2.5 to 3 and -2.5 to -3.
        const double rounded = out >= 0 ? std::floor(out + 0.5) : -std::floor(-out + 0.5);
        output[n] =
            static_cast<int16_t>(rounded > 32767 ? 32767 : (rounded < -32768 ? -32768 : rounded));
    }
}

void QelAudioAecSignalDecimate(QelAudioAecSignal* s, const int16_t* samples, uint32_t count)
{
    const uint32_t d = s->decimation;
    int16_t chunk[kChunkGroups * QEL_AUDIO_AEC_MAX_DECIMATION];
    uint32_t used = 0; // of samples
    uint32_t pending = s->leftoverCount;
    memcpy(chunk, s->leftover, sizeof(int16_t) * pending);
    // Fewer than D samples are pending between passes, so a pass has room for new ones and appends
    // 1 to 400 groups. With D = 8, 3 left over and 160 new samples make 20 groups and leave 3.
    while (pending + (count - used) >= d)
    {
        const uint32_t room = kChunkGroups * d - pending;
        const uint32_t take = count - used < room ? count - used : room;
        memcpy(chunk + pending, samples + used, sizeof(int16_t) * take);
        used += take;
        const uint32_t total = pending + take;
        const uint32_t groups = total / d;
        AppendGroups(s, chunk, groups);
        pending = total - groups * d;
        memmove(chunk, chunk + groups * d, sizeof(int16_t) * pending);
    }
    // Fewer than D samples remain.
    memcpy(chunk + pending, samples + used, sizeof(int16_t) * (count - used));
    pending += count - used;
    memcpy(s->leftover, chunk, sizeof(int16_t) * pending);
    s->leftoverCount = pending;
}
