/*
 * Holds 16-bit PCM between a producer and a consumer that run on different clocks, in a ring of
 * about two seconds guarded by one mutex. QelAudioBufferAddFrame measures loudness and arrival
 * jitter, turns the jitter into fill thresholds, and compares the fill with them to choose between
 * dropping a frame, shortening or stretching it, or writing it unchanged. The frame then passes
 * through channel mapping, resampling and cross-fades into the ring, where
 * QelAudioBufferGetSamples reads it once enough has gathered. The trackers supply the windowed
 * extremes and running average behind these choices, and the debug record keeps matching times for
 * logs and callers. Public functions lock for themselves and some call each other, so the mutex
 * must let its holder lock it again.
 */
#include "QelAudioBuffer.h"

#include <algorithm>
#include <cstring>

#include "QelAudioLogInternal.h"
#include "QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelAudioBufferDebugInfo)

namespace
{

// Times are in nanoseconds throughout, so this is one millisecond and the next constant one
// second.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000000000;
// Marks a window or minimum without a value yet. Being the largest int64_t, it loses every
// std::min against a real sample, so the minimum needs no special case.
constexpr int64_t kUnset = INT64_MAX;
// Fill at which reading starts again after the ring ran empty, used only while skew is allowed.
constexpr int64_t kChargeMs = 70;
// Number of consecutive speech frames after which an overfull buffer is discharged even though
// speech is still going on.
constexpr int64_t kMaxSpeechFramesKept = 250;

long long Ms(int64_t ns)
{
    return static_cast<long long>(ns / kMs);
}

uint8_t* StorageStart(QelAudioBuffer* b)
{
    return QelDataBufferGetData(&b->storage);
}

uint64_t QelAudioBufferGetUsedBytes(QelAudioBuffer* b)
{
    // Equal pointers mean an empty ring, which is why the writer refuses a wrapped block that
    // would bring the write pointer exactly onto the read pointer. In the wrapped case the data
    // runs from the read pointer to endPointer and goes on from the start of the storage.
    if (b->writePointer >= b->readPointer)
        return static_cast<uint64_t>(b->writePointer - b->readPointer);
    return static_cast<uint64_t>(b->endPointer - b->readPointer) +
           static_cast<uint64_t>(b->writePointer - StorageStart(b));
}

// totalBytes is kept by hand next to the pointers. Any change that moves a pointer must adjust it
// in the same step, or this check fires on the next read or write.
void AssertRing(QelAudioBuffer* b)
{
    if (b->totalBytes != QelAudioBufferGetUsedBytes(b))
        QelDoAssert_("b->totalBytes == QelAudioBufferGetUsedBytes(b)", __func__, __FILE__,
                     __LINE__);
}

uint64_t MsToBytes(const QelAudioBuffer* b, int64_t ms)
{
    return static_cast<uint64_t>(ms) * b->bytesPerMs;
}

int64_t BytesToNs(const QelAudioBuffer* b, uint64_t bytes)
{
    // At 192 bytes per ms, 9600 bytes give 9600 * 1000000 / 192 = 50000000 ns, or 50 ms. A format
    // too small for one byte per ms yields 0 instead of a division by zero.
    return b->bytesPerMs == 0 ? 0 : static_cast<int64_t>(bytes * kMs / b->bytesPerMs);
}

// Needs the storage and bytesPerMs to be set up already, because the pointers and thresholds
// derive from them. It also puts back the delay limits, the skew permission and the user data, so
// callers must set those again after a reset. The trackers and the debug record keep their
// contents.
void ResetState(QelAudioBuffer* b)
{
    b->totalBytes = 0;
    b->charging = true;
    b->discharging = false;
    b->allowSkew = true;
    b->lastSampleNumber = 0;
    // Zero in these times means that nothing has happened yet: the next frame or read then records
    // a deviation of 0 instead of comparing with an earlier one.
    b->lastElapsedTime = b->lastInputTime = b->lastReadTime = 0;
    b->emptied = true;
    b->lastReadSucceeded = false;
    b->delay = 0;
    b->minDelay = 20 * kMs;
    b->maxDelay = 400 * kMs;
    b->unusualDelay = kSecond;
    b->noiseLevel = 0;
    b->speechMargin = 5;
    b->totalSamplesWritten = b->totalSamplesRead = 0;
    b->speechFrames = 0;
    // Starting thresholds of 40, 50, 80, 90 and 100 ms, valid until QelAudioBufferCalculateDelays
    // first finds a delay other than the 0 set above.
    b->lowestThreshold = MsToBytes(b, 40);
    b->lowThreshold = MsToBytes(b, 50);
    b->highThreshold = MsToBytes(b, 80);
    b->highestThreshold = MsToBytes(b, 90);
    b->maxThreshold = MsToBytes(b, 100);
    b->readPointer = b->writePointer = StorageStart(b);
    // Normally the physical end of the storage. While the data is wrapped it marks where the older
    // part stops, which may be earlier.
    b->endPointer = StorageStart(b) == NULL ? NULL : StorageStart(b) + b->storageCapacity;
    b->userData = NULL;
}

// Whole frames only, so that channels never trade places.
uint32_t WholeFrames(uint64_t samples, uint32_t channels)
{
    return static_cast<uint32_t>(samples - samples % channels);
}

// The address of sample i of the last n buffered samples.
int16_t* TailSample(QelAudioBuffer* b, uint32_t n, uint32_t i)
{
    // Counts back from the write pointer and continues from endPointer when the start of the
    // storage is reached. With the write pointer 8 bytes in and 20 bytes to go back, the sample
    // lies 12 bytes before endPointer. The caller must know that n samples are buffered.
    const uint64_t fromEnd = static_cast<uint64_t>(n - i) * sizeof(int16_t);
    const uint64_t beforeWrite = static_cast<uint64_t>(b->writePointer - StorageStart(b));
    if (fromEnd <= beforeWrite)
        return reinterpret_cast<int16_t*>(b->writePointer - fromEnd);
    return reinterpret_cast<int16_t*>(b->endPointer - (fromEnd - beforeWrite));
}

// Fades the last n buffered samples from what they hold to values.
bool QelAudioBufferBlendEndOfBuffer(QelAudioBuffer* b, const int16_t* values, uint32_t n)
{
    // With too little buffered nothing is touched, and the caller writes its block without the
    // cross-fade.
    if (b->totalBytes < static_cast<uint64_t>(n) * sizeof(int16_t))
        return false;
    // The fade is counted in frames, so all channels of a frame get the same weight. With c = 4
    // the new values weigh 0, 1/4, 1/2 and 3/4, and the full new signal comes with the sample
    // after the fade. The weighted sum stays within 32768 * c, which fits 32 bits for c up to
    // 65535.
    const int32_t c = static_cast<int32_t>(n / b->channels);
    if (c == 0)
        return true;
    for (uint32_t i = 0; i < n; ++i)
    {
        int16_t* old = TailSample(b, n, i);
        const int32_t w = static_cast<int32_t>(i / b->channels);
        *old = static_cast<int16_t>((values[i] * w + *old * (c - w)) / c);
    }
    return true;
}

// Writes a block of the buffer's own format in one piece; false when it
// does not fit.
bool QelAudioBufferAdjustChannelsResampleAndWrite(QelAudioBuffer* b, int16_t* block, uint32_t count,
                                                  bool blend)
{
    uint32_t skip = 0;
    if (blend)
    {
        // The fade covers a tenth of the block, cut to whole frames: of 950 stereo samples a tenth
        // is 95, so 94 are used.
        const uint32_t n = WholeFrames(static_cast<uint64_t>(count) * 10 / 100, b->channels);
        if (b->totalBytes > 0)
        {
            if (QelAudioBufferBlendEndOfBuffer(b, block, n))
                skip = n;
        }
        else if (n / b->channels > 0)
        {
            // Fade in from silence.
            const int32_t c = static_cast<int32_t>(n / b->channels);
            // The gain rises per frame from 0 to (c - 1) / c, so that sound entering an empty
            // buffer does not begin with a click.
            for (uint32_t i = 0; i < n; ++i)
                block[i] =
                    static_cast<int16_t>(block[i] * static_cast<int32_t>(i / b->channels) / c);
        }
    }
    // Samples faded into the tail are already in the ring and must not be appended again. A block
    // of 960 with 96 blended adds 864 samples, or 1728 bytes, so each blend also shortens the
    // buffered audio a little.
    const uint64_t need = static_cast<uint64_t>(count - skip) * sizeof(int16_t);
    uint8_t* start = StorageStart(b);
    uint8_t* end = start + b->storageCapacity;
    if (b->writePointer < b->readPointer)
    {
        // The free space is the gap up to the read pointer. A block that fills it exactly is
        // refused too, since equal pointers would then read as an empty ring.
        if (static_cast<uint64_t>(b->readPointer - b->writePointer) <= need)
            return false;
    }
    else if (static_cast<uint64_t>(end - b->writePointer) < need)
    {
        // A block is never split at the end of the storage.
        if (static_cast<uint64_t>(b->readPointer - start) <= need)
            return false;
        // Leaves the rest of the storage unused for this round and tells the reader where to jump.
        // With 1000 bytes of storage, reading at 400, writing at 900 and a block of 200,
        // endPointer becomes 900 and the block takes bytes 0 to 199: 500 + 200 bytes are in use.
        b->endPointer = b->writePointer;
        b->writePointer = start;
    }
    memcpy(b->writePointer, block + skip, need);
    b->writePointer += need;
    b->totalBytes += need;
    AssertRing(b);
    return true;
}

// Tells a block that could not be processed from one that was dealt with. Refused makes
// QelAudioBufferAddSamples_ return false, while a block that found no room in the ring still
// counts as Done.
enum class WriteResult
{
    Done,    // written, or dropped as the buffer decides
    Refused, // too large for the work buffers
};

WriteResult RefuseOversize(QelAudioBuffer* b, uint32_t count, uint64_t bytes)
{
    QEL_LOG_WARNING(g_qelAudioBufferLog,
                    "Block of %u samples for %s needs %llu bytes, a second or more of the buffer: "
                    "dropped",
                    count, QelStringGetCStr(&b->name), static_cast<unsigned long long>(bytes));
    return WriteResult::Refused;
}

// Brings the block to the buffer's channel count first and to its sample rate second, then applies
// the skew and writes it. The input format must already have passed the checks in
// QelAudioBufferAddSamples_, because the divisions here rely on them.
WriteResult QelAudioBufferWriteSamples(QelAudioBuffer* b, const int16_t* samples, uint32_t count,
                                       uint32_t rate, uint32_t channels, uint32_t sampleNumber,
                                       int32_t skew, bool blend)
{
    AssertRing(b);
    const uint32_t inMs = static_cast<uint32_t>(static_cast<uint64_t>(rate) * channels / 1000);
    const uint32_t advance = sampleNumber - b->lastSampleNumber;
    // A gap in the numbering is not filled with anything. The block is only cross-faded into what
    // is buffered, so that the jump between the two signals is not heard as a click.
    if (advance > count)
    {
        QEL_LOG_DEBUG(g_qelAudioBufferLog, "Missing %d ms for %s",
                      static_cast<int>((advance - count) / inMs), QelStringGetCStr(&b->name));
        blend = true;
    }
    const uint32_t outChannels = b->channels;
    const uint64_t capacity = QelDataBufferGetCapacity(&b->channelBuffer);
    int16_t* work = reinterpret_cast<int16_t*>(QelDataBufferGetData(&b->channelBuffer));
    const int16_t* block = samples;
    uint32_t n = count;
    if (channels != outChannels)
    {
        const uint32_t frames = count / channels;
        const uint64_t converted = static_cast<uint64_t>(outChannels) * count / channels;
        if (converted * sizeof(int16_t) >= capacity)
            return RefuseOversize(b, count, converted * sizeof(int16_t));
        for (uint32_t f = 0; f < frames; ++f)
        {
            const int16_t* in = samples + static_cast<size_t>(f) * channels;
            int16_t* out = work + static_cast<size_t>(f) * outChannels;
            // Channels present on both sides are copied, surplus input channels are dropped, and
            // mono is doubled into the second channel. Other additional channels stay silent.
            for (uint32_t j = 0; j < outChannels; ++j)
                out[j] = j < channels ? in[j] : (j == 1 && channels == 1 ? in[0] : 0);
        }
        block = work;
        n = static_cast<uint32_t>(converted);
    }
    if (rate != b->sampleRate)
    {
        const uint32_t frames = n / outChannels;
        // The most a call can yield: the ratio plus the frames in flight.
        const uint64_t most = (static_cast<uint64_t>(frames) * b->sampleRate / rate + 8) *
                              outChannels * sizeof(int16_t);
        // Tested before the call, because the resampler is given no output size. Going from 48000
        // to 16000 Hz, 960 frames need room for 960 / 3 + 8 = 328 frames.
        if (most >= QelDataBufferGetCapacity(&b->resampleBuffer))
            return RefuseOversize(b, count, most);
        uint32_t bytes = 0;
        if (!QelAudioResamplerResample(&b->resampler, block, rate,
                                       QelDataBufferGetData(&b->resampleBuffer), b->sampleRate,
                                       &bytes, frames, b->bitsPerSample / 8, outChannels))
        {
            QEL_LOG_WARNING(g_qelAudioBufferLog, "Unable to resample captured audio for %s",
                            QelStringGetCStr(&b->name));
            // The block is lost but counts as handled, so the caller still moves the sample number
            // forward.
            return WriteResult::Done;
        }
        block = reinterpret_cast<int16_t*>(QelDataBufferGetData(&b->resampleBuffer));
        n = bytes / sizeof(int16_t);
    }
    else if (block == samples)
    {
        // The block is changed in place below: never in the caller's samples.
        if (static_cast<uint64_t>(n) * sizeof(int16_t) >= capacity)
            return RefuseOversize(b, count, static_cast<uint64_t>(n) * sizeof(int16_t));
        memcpy(work, samples, static_cast<size_t>(n) * sizeof(int16_t));
        block = work;
    }
    // On every path that reaches this point the block lies in the channel or the resample buffer,
    // which is what makes removing the const and changing it in place legitimate.
    int16_t* own = const_cast<int16_t*>(block);
    if (skew == 0)
    {
        QelAudioBufferAdjustChannelsResampleAndWrite(b, own, n, blend);
    }
    else if (skew > 0)
    {
        // Stretches the block by repeating its last k samples. The block is written whole, its end
        // is faded back into the k samples before it, and the true end then follows on naturally.
        // With n = 960 and a skew of 20, k is 192 and 1152 samples are added. 2 * k must not
        // exceed n, so the skew may be at most 50. Nothing is repeated if the block itself did not
        // fit.
        const uint32_t k = WholeFrames(static_cast<uint64_t>(skew) * n / 100, outChannels);
        if (QelAudioBufferAdjustChannelsResampleAndWrite(b, own, n, blend) && k > 0 &&
            QelAudioBufferBlendEndOfBuffer(b, own + n - 2 * k, k))
            QelAudioBufferAdjustChannelsResampleAndWrite(b, own + n - k, k, false);
    }
    else
    {
        // The opposite case: with n = 960 and a skew of -10, k is 96 and 864 samples are written.
        // Here too 2 * k must stay within n, so the skew may not go below -50.
        const uint32_t k = WholeFrames(static_cast<uint64_t>(-skew) * n / 100, outChannels);
        const int32_t nf = static_cast<int32_t>(k / outChannels);
        if (nf > 0)
        {
            // Drop the first k samples and cross-fade the next k from them.
            for (uint32_t i = 0; i < k; ++i)
            {
                const int32_t w = static_cast<int32_t>(i / outChannels);
                // At i = 0 the result is the block's very first sample, which continues the audio
                // already buffered. The weight then moves to the later samples, so the cut is
                // spread over k samples.
                own[k + i] = static_cast<int16_t>((own[k + i] * w + own[i] * (nf - w)) / nf);
            }
        }
        QelAudioBufferAdjustChannelsResampleAndWrite(b, own + k, n - k, blend);
    }
    return WriteResult::Done;
}

// Turns the tracked arrival deviations into the five fill thresholds, once in time for the debug
// record and once in bytes for the comparisons in QelAudioBufferAddFrame.
void QelAudioBufferCalculateDelays(QelAudioBuffer* b)
{
    // The target delay is the worst deviation in the tracker's window, held between the minimum
    // and maximum delay, so that the buffer can bridge the latest arrival seen lately.
    int64_t newDelay = QelAudioBufferMinMaxTrackerGetMax(&b->inputDelayTracker);
    if (newDelay > b->maxDelay)
        newDelay = b->maxDelay;
    else if (newDelay < b->minDelay)
        newDelay = b->minDelay;
    // The spacing of the thresholds follows the average deviation. It is capped at a quarter of
    // the maximum delay, 100 ms by default, and otherwise is at least the minimum delay.
    int64_t margin = QelAudioBufferMinMaxTrackerGetJitter(&b->inputDelayTracker);
    if (margin > b->maxDelay / 4)
        margin = b->maxDelay / 4;
    else if (margin < b->minDelay)
        margin = b->minDelay;
    // Only a new delay moves the thresholds. A change in the margin alone is ignored until the
    // delay changes as well.
    if (newDelay == b->delay)
        return;
    const char* name = QelStringGetCStr(&b->name);
    QelAudioBufferDebugInfo* d = &b->debugInfo;
    QEL_LOG_INFO(g_qelAudioBufferLog,
                 "Readjust %s delay: old %lld ms new %lld ms jitter: %lld ms noise: %llddBFS sd: "
                 "%ld",
                 name, Ms(b->delay), Ms(newDelay), Ms(margin),
                 static_cast<long long>(b->noiseLevel), static_cast<long>(b->speechFrames));
    QEL_LOG_INFO(g_qelAudioBufferLog,
                 "Stats %s: buf: %llu ms over: %llu ms under: %llu ms total: %llu ms", name,
                 static_cast<unsigned long long>(Ms(d->bufferedTime)),
                 static_cast<unsigned long long>(Ms(d->overrunTime)),
                 static_cast<unsigned long long>(Ms(d->underrunTime)),
                 static_cast<unsigned long long>(Ms(d->readTime)));
    b->delay = newDelay;
    // Each level builds on the one before, so the five stay in ascending order, as the comparisons
    // in QelAudioBufferAddFrame need. A delay of 40 ms with a margin of 20 ms gives 40, 50, 110,
    // 120 and 160 ms.
    d->lowestTime = newDelay;
    d->lowTime = d->lowestTime + margin / 2;
    d->highTime = d->lowTime + 3 * margin;
    d->highestTime = d->highTime + margin / 2;
    d->maxTime = d->highestTime + 2 * margin;
    auto bytes = [b](int64_t t) { return static_cast<uint64_t>(t) * b->bytesPerMs / kMs; };
    b->lowestThreshold = bytes(d->lowestTime);
    b->lowThreshold = bytes(d->lowTime);
    b->highThreshold = bytes(d->highTime);
    b->highestThreshold = bytes(d->highestTime);
    b->maxThreshold = bytes(d->maxTime);
    QEL_LOG_INFO(g_qelAudioBufferLog,
                 "New thresholds %s: buf: %llu ms lowest: %llu ms low: %llu ms high: %llu ms "
                 "highest: %llu ms max: %llu ms",
                 name, static_cast<unsigned long long>(Ms(d->bufferedTime)),
                 static_cast<unsigned long long>(Ms(d->lowestTime)),
                 static_cast<unsigned long long>(Ms(d->lowTime)),
                 static_cast<unsigned long long>(Ms(d->highTime)),
                 static_cast<unsigned long long>(Ms(d->highestTime)),
                 static_cast<unsigned long long>(Ms(d->maxTime)));
}

// The nine times of the debug record.
void CopyTimes(QelAudioBufferDebugInfo* info, const QelAudioBufferDebugInfo* other)
{
    info->bufferedTime = other->bufferedTime;
    info->lowestTime = other->lowestTime;
    info->lowTime = other->lowTime;
    info->highTime = other->highTime;
    info->highestTime = other->highestTime;
    info->maxTime = other->maxTime;
    info->readTime = other->readTime;
    info->underrunTime = other->underrunTime;
    info->overrunTime = other->overrunTime;
}

} // namespace

// Returns NULL with everything released when a step fails. The caller owns the memory of b itself.
QelAudioBuffer* QelAudioBufferConstruct(QelAudioBuffer* b, uint32_t sampleRate,
                                        uint32_t bitsPerSample, uint32_t channels,
                                        QelAllocator* allocator)
{
    if (QelMutexConstruct(&b->mutex) == NULL)
        return NULL;
    b->allocator = allocator;
    b->sampleRate = sampleRate;
    b->bitsPerSample = bitsPerSample;
    b->channels = channels;
    const uint64_t perMs = static_cast<uint64_t>(sampleRate) * channels / 1000;
    // Whole samples per millisecond over all channels: 96 for 48000 Hz stereo, 44 for 44100 Hz
    // mono. The cap keeps the 32-bit size below from overflowing with 16-bit samples: 2^20 * 2 *
    // 2000 = 4194304000, just under 2^32. Formats below 1000 samples per second give 0, which the
    // functions that divide by it check for.
    b->samplesPerMs = static_cast<uint32_t>(std::min<uint64_t>(perMs, 1u << 20));
    b->bytesPerMs = b->samplesPerMs * (bitsPerSample / 8);
    // Two seconds of audio, 384000 bytes for 48000 Hz stereo. The two work buffers hold one second
    // each, which limits the size of a single block.
    b->storageCapacity = b->bytesPerMs * 2000;
    b->inputTrackerInterval = 60 * kSecond;
    b->noiseTrackerInterval = 10 * kSecond;
    b->outputTrackerInterval = 120 * kSecond;
    // Constructed empty first, so that the failure path can destruct all three no matter which
    // step failed.
    QelDataBufferConstruct(&b->storage, 0, allocator);
    QelDataBufferConstruct(&b->channelBuffer, 0, allocator);
    QelDataBufferConstruct(&b->resampleBuffer, 0, allocator);
    bool ok = QelDataBufferConstruct(&b->storage, b->storageCapacity, allocator) != NULL;
    bool name = ok && QelStringConstructDefault(&b->name, allocator) != NULL;
    bool resampler = name && QelAudioResamplerConstruct(&b->resampler, allocator) != NULL;
    ok = resampler &&
         QelDataBufferConstruct(&b->channelBuffer, b->bytesPerMs * 1000, allocator) != NULL &&
         QelDataBufferConstruct(&b->resampleBuffer, b->bytesPerMs * 1000, allocator) != NULL &&
         QelAudioBufferDebugInfoConstruct(&b->debugInfo, allocator) != NULL;
    // The name and the resampler exist only once their own step has succeeded, hence the two
    // flags. The debug record is the last step and leaves nothing behind when it fails, so it
    // needs no undoing.
    if (!ok)
    {
        QelDataBufferDestruct(&b->resampleBuffer);
        QelDataBufferDestruct(&b->channelBuffer);
        if (resampler)
            QelAudioResamplerDestruct(&b->resampler);
        if (name)
            QelStringDestruct(&b->name);
        QelDataBufferDestruct(&b->storage);
        QelMutexDestruct(&b->mutex);
        return NULL;
    }
    QelAudioBufferMinMaxTrackerConstruct(&b->noiseTracker, b->noiseTrackerInterval, allocator);
    QelAudioBufferMinMaxTrackerConstruct(&b->inputDelayTracker, b->inputTrackerInterval, allocator);
    QelAudioBufferMinMaxTrackerConstruct(&b->outputDelayTracker, b->outputTrackerInterval,
                                         allocator);
    // Must come after the storage has its final size, since the read, write and end pointers are
    // taken from it.
    ResetState(b);
    return b;
}

void QelAudioBufferDestruct(QelAudioBuffer* b)
{
    {
        // The inner scope releases the lock before the mutex is destructed. No other thread may
        // still be using the buffer by then.
        QelMutexLocker lock(&b->mutex);
        QelAudioBufferDebugInfoDestruct(&b->debugInfo);
        QelDataBufferDestruct(&b->resampleBuffer);
        QelDataBufferDestruct(&b->channelBuffer);
        QelAudioResamplerDestruct(&b->resampler);
        QelDataBufferDestruct(&b->storage);
        QelStringDestruct(&b->name);
    }
    QelMutexDestruct(&b->mutex);
}

// Discards the buffered audio and restores the defaults, including those changed through
// QelAudioBufferSetThresholds and QelAudioBufferAllowSkew.
bool QelAudioBufferReset(QelAudioBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    ResetState(b);
    return true;
}

bool QelAudioBufferSetName(QelAudioBuffer* b, const char* text)
{
    QelMutexLocker lock(&b->mutex);
    // The debug record has its own copy of the name. If the first assignment fails the second is
    // not tried, and if only the second fails the two names differ.
    return QelStringAssignCStr(&b->name, text) != NULL &&
           QelStringAssignCStr(&b->debugInfo.name, text) != NULL;
}

const char* QelAudioBufferGetName(QelAudioBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    // The pointer leads into the buffer's own string and outlives the lock, so it should not be
    // kept across a later QelAudioBufferSetName or the destruction of the buffer.
    return QelStringGetCStr(&b->name);
}

// Sets the limits in nanoseconds for the target delay. The byte thresholds do not change here but
// when a later frame makes QelAudioBufferCalculateDelays arrive at a different delay.
bool QelAudioBufferSetThresholds(QelAudioBuffer* b, int64_t minDelay, int64_t maxDelay)
{
    QelMutexLocker lock(&b->mutex);
    b->minDelay = minDelay;
    b->maxDelay = maxDelay;
    return true;
}

// Without skew, QelAudioBufferAddFrame neither stretches, shortens nor discharges, and a read
// needs its full request in the buffer instead of the initial charge.
void QelAudioBufferAllowSkew(QelAudioBuffer* b, bool flag)
{
    QelMutexLocker lock(&b->mutex);
    b->allowSkew = flag;
}

uint64_t QelAudioBufferGetCurrentSize(QelAudioBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    return b->totalBytes;
}

uint32_t QelAudioBufferGetCurrentSizeInMilliseconds(QelAudioBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    return b->bytesPerMs == 0 ? 0 : static_cast<uint32_t>(b->totalBytes / b->bytesPerMs);
}

uint32_t QelAudioBufferGetTargetSizeInMilliseconds(QelAudioBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    if (b->bytesPerMs == 0)
    {
        QEL_LOG_WARNING(g_qelAudioBufferLog, "Bytes per ms is 0");
        return 0;
    }
    // The middle of the range in which frames are written unchanged. The starting thresholds of 50
    // and 80 ms give 65 ms.
    return static_cast<uint32_t>((b->lowThreshold + (b->highThreshold - b->lowThreshold) / 2) /
                                 b->bytesPerMs);
}

// Measures the frame, updates the noise level and delays, picks the skew and passes the samples
// on. The order matters: the thresholds are readjusted before the fill is compared with them.
bool QelAudioBufferAddFrame(QelAudioBuffer* b, const QelAudioFrame* frame)
{
    QelMutexLocker lock(&b->mutex);
    if (b->bytesPerMs == 0)
    {
        QEL_LOG_WARNING(g_qelAudioBufferLog, "Bytes per ms is 0");
        return false;
    }
    if (!QelAudioFrameIsPcm(frame))
        return false;
    const QelPcmFrame* pcm = static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(frame));
    const int16_t* samples = QelPcmFrameGetSamplesConst(pcm);
    const uint32_t count = QelPcmFrameGetNumberOfSamples(pcm);
    const uint32_t rate = QelPcmFrameGetSampleFrequency(pcm);
    const uint32_t channels = QelPcmFrameGetNumberOfChannels(pcm);
    const int64_t elapsed = QelAudioFrameGetElapsedTime(frame);
    // Position of the frame in the stream: 20 ms at 48000 Hz is 960. The product needs 128 bits,
    // since at that rate 64 bits would overflow after some 53 hours. The result wraps at 32 bits,
    // at that rate after almost 25 hours.
    const uint32_t sampleNumber =
        static_cast<uint32_t>(static_cast<__int128>(rate) * elapsed / kSecond);
    // A frame without a whole sample per channel is refused (with its
    // warning) before anything measures it.
    if (channels == 0 || count < channels || samples == NULL)
        return QelAudioBufferAddSamples_(b, samples, count, rate, channels, sampleNumber, 0, false);

    const int64_t now = QelTimeGetCurrentMonotonicTime();
    const int32_t level = QelVolumeAdjustGetVolume(samples, count, channels, true);
    QelAudioBufferMinMaxTrackerAddSample(&b->noiseTracker, now, level);
    b->noiseLevel = QelAudioBufferMinMaxTrackerGetMin(&b->noiseTracker);
    // Counts frames in a row that are louder than the noise level by more than the margin. With
    // noise at -60 and a margin of 5, a level of -54 counts and -55 sets the count back to 0.
    b->speechFrames = level > b->noiseLevel + b->speechMargin ? b->speechFrames + 1 : 0;

    if (b->lastInputTime == 0)
    {
        QelAudioBufferMinMaxTrackerAddSample(&b->inputDelayTracker, now, 0);
    }
    else
    {
        // Compares the step in the stream's time with the step on the local clock. Frames stamped
        // 20 ms apart that arrive 35 ms apart deviate by 15 ms, and early arrivals count the same
        // as late ones.
        int64_t deviation = (elapsed - b->lastElapsedTime) - (now - b->lastInputTime);
        deviation = deviation < 0 ? -deviation : deviation;
        // A deviation of a second or more, such as after a pause in the stream, is kept out of the
        // tracker, where it would hold the target delay at its maximum for a long time.
        if (deviation < b->unusualDelay)
            QelAudioBufferMinMaxTrackerAddSample(&b->inputDelayTracker, now, deviation);
        else
            QEL_LOG_WARNING(g_qelAudioBufferLog,
                            "Unusual delay detected on input: %lld ms, ignoring", Ms(deviation));
        QelAudioBufferCalculateDelays(b);
    }
    b->lastInputTime = now;
    b->lastElapsedTime = elapsed;
    b->debugInfo.bufferedTime = BytesToNs(b, b->totalBytes);

    int32_t skew = 0;
    bool blend = false;
    if (!b->allowSkew)
    {
        b->discharging = false;
    }
    else
    {
        // Remembered before the flag is cleared, because the first block written after dropped
        // ones has to be cross-faded. The decision to discharge is made anew for each frame.
        const bool wasDischarging = b->discharging;
        b->discharging = false;
        const uint64_t fill = b->totalBytes;
        // Frames are shortened or stretched only while no speech is counted. The tests run from
        // the highest threshold down, so the first match decides: with the starting values 60 ms
        // leaves the frame unchanged, 85 ms gives -10, 95 ms gives -20, and from 100 ms on the
        // frame is dropped.
        if (b->speechFrames == 0)
        {
            if (fill >= b->maxThreshold)
                b->discharging = true;
            else if (fill >= b->highestThreshold)
                skew = -20;
            else if (fill >= b->highThreshold)
                skew = -10;
            else if (fill > b->lowThreshold)
                skew = 0;
            else if (fill > b->lowestThreshold)
                skew = 20;
            else
                skew = 10;
        }
        else if (b->speechFrames > kMaxSpeechFramesKept && fill >= b->maxThreshold)
        {
            // During speech the buffer may stay overfull for a while. Only a long unbroken run of
            // speech frames no longer protects it, so that the delay cannot grow without limit.
            b->discharging = true;
        }
        blend = wasDischarging || b->totalBytes == 0;
    }
    return QelAudioBufferAddSamples_(b, samples, count, rate, channels, sampleNumber, skew, blend);
}

// Entry for callers with raw samples. It bypasses the loudness and delay measurements, so the
// thresholds stay as they are, but a discharge decided by the last frame still applies.
bool QelAudioBufferAddSamples(QelAudioBuffer* b, const int16_t* samples, uint32_t numberOfSamples,
                              uint32_t sampleRate, uint32_t channels, uint32_t sampleNumber,
                              int32_t skewPercent, bool blend)
{
    QelMutexLocker lock(&b->mutex);
    return QelAudioBufferAddSamples_(b, samples, numberOfSamples, sampleRate, channels,
                                     sampleNumber, skewPercent, blend);
}

// Checks the formats, then drops the block or writes it. False means an unusable format or a block
// too large for the work buffers. A block dropped for its order or while discharging returns true.
bool QelAudioBufferAddSamples_(QelAudioBuffer* b, const int16_t* samples, uint32_t numberOfSamples,
                               uint32_t sampleRate, uint32_t channels, uint32_t sampleNumber,
                               int32_t skewPercent, bool blend)
{
    QelMutexLocker lock(&b->mutex);
    const uint64_t perSecond = static_cast<uint64_t>(sampleRate) * channels;
    const uint32_t inMs = static_cast<uint32_t>(perSecond / 1000);
    // The buffer itself must hold 16-bit samples of a usable format too.
    if (perSecond < 1000 || sampleRate == 0 || channels == 0 || b->bitsPerSample == 0 ||
        numberOfSamples == 0 || samples == NULL || b->bitsPerSample != 16 || b->bytesPerMs == 0)
    {
        QEL_LOG_WARNING(g_qelAudioBufferLog,
                        "Samples per ms is %u, sampple rate is %u, channel # is %u, bits per "
                        "sample is %u, sample # is %u",
                        inMs, sampleRate, channels, b->bitsPerSample, numberOfSamples);
        return false;
    }
    const char* name = QelStringGetCStr(&b->name);
    QelAudioBufferDebugInfo* d = &b->debugInfo;
    if (b->lastSampleNumber > sampleNumber)
    {
        QEL_LOG_INFO(g_qelAudioBufferLog, "Receiving out of order frame for %s sample number %u",
                     name, sampleNumber);
    }
    else if (b->discharging)
    {
        // The time thrown away: 1920 samples at 96 per millisecond add 20 ms. The format check
        // above ruled out rates that would make the divisor 0 by being too low.
        d->overrunTime += static_cast<int64_t>(static_cast<uint64_t>(numberOfSamples) * kMs / inMs);
        QEL_LOG_DEBUG(g_qelAudioBufferLog,
                      "Discharging %s: buf: %llu ms max: %llu ms total: %llu sd: %ld", name,
                      static_cast<unsigned long long>(Ms(d->bufferedTime)),
                      static_cast<unsigned long long>(Ms(d->maxTime)),
                      static_cast<unsigned long long>(Ms(d->overrunTime)),
                      static_cast<long>(b->speechFrames));
    }
    else
    {
        if (skewPercent != 0)
            QEL_LOG_DEBUG(g_qelAudioBufferLog,
                          "Skew %d%% for %s buf: %lld ms high: %lld ms low: %lld ms sd: %ld",
                          skewPercent, name, Ms(d->bufferedTime), Ms(d->highestTime),
                          Ms(d->lowestTime), static_cast<long>(b->speechFrames));
        // A refused block leaves the sample number as it was, so the next block shows up as
        // following a gap and is blended.
        if (QelAudioBufferWriteSamples(b, samples, numberOfSamples, sampleRate, channels,
                                       sampleNumber, skewPercent, blend) == WriteResult::Refused)
            return false;
    }
    b->totalSamplesWritten += numberOfSamples;
    // Also follows blocks that were dropped. When the numbering jumps back, by a restart or by
    // wrapping at 32 bits, one block is lost as out of order and the next is accepted again.
    b->lastSampleNumber = sampleNumber;
    return true;
}

// Fills out with numberOfSamples samples counted over all channels, in the buffer's own format.
// When it returns false out has not been written, so the caller has to provide the silence.
bool QelAudioBufferGetSamples(QelAudioBuffer* b, int16_t* out, uint32_t numberOfSamples)
{
    QelMutexLocker lock(&b->mutex);
    const uint64_t bytes = static_cast<uint64_t>(numberOfSamples) * b->bitsPerSample / 8;
    if (b->sampleRate == 0 || b->channels == 0 || b->bytesPerMs == 0 || b->samplesPerMs == 0 ||
        numberOfSamples == 0 || b->bitsPerSample != 16)
    {
        QEL_LOG_WARNING(g_qelAudioBufferLog,
                        "Sample rate is %u, channel # is %u, bytes per ms is %u, samples per ms "
                        "is %u, # of samples is %u",
                        b->sampleRate, b->channels, b->bytesPerMs, b->samplesPerMs,
                        numberOfSamples);
        return false;
    }
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    if (b->lastReadTime == 0)
    {
        QelAudioBufferMinMaxTrackerAddSample(&b->outputDelayTracker, now, 0);
    }
    else
    {
        const int64_t perMs = static_cast<int64_t>(b->channels) * b->sampleRate / 1000;
        // Expected time of this read, the last read plus the samples requested now, against the
        // actual time. For 1920 samples at 96 per ms, a read 23 ms after the last one deviates by
        // 3 ms.
        int64_t deviation = b->lastReadTime + (numberOfSamples / perMs) * kMs - now;
        deviation = deviation < 0 ? -deviation : deviation;
        if (deviation < b->unusualDelay)
            QelAudioBufferMinMaxTrackerAddSample(&b->outputDelayTracker, now, deviation);
    }
    // Updated before the charge test, so reads that get nothing still count as the consumer's
    // rhythm.
    b->lastReadTime = now;

    QelAudioBufferDebugInfo* d = &b->debugInfo;
    bool charge;
    if (b->allowSkew)
    {
        // After running empty, reads fail until 70 ms have gathered. From then on they succeed at
        // any fill until the ring is empty again, so playback does not flicker on and off around a
        // single limit.
        charge = b->totalBytes < MsToBytes(b, kChargeMs) && b->emptied;
        if (!charge && b->totalBytes >= MsToBytes(b, kChargeMs))
            b->emptied = false;
    }
    else
    {
        // Without skew there is no initial charge, but the whole request must be available, so a
        // short read completed with silence cannot happen in this mode.
        charge = b->totalBytes < bytes;
    }
    if (charge)
    {
        b->charging = true;
        // Requested time that could not be delivered, including the waits while the buffer
        // charges.
        d->underrunTime +=
            static_cast<int64_t>(static_cast<uint64_t>(numberOfSamples) * kMs / b->samplesPerMs);
        QEL_LOG_DEBUG(
            g_qelAudioBufferLog, "Charging %s: buf: %llu ms max: %llu ms total: %llu sd: %ld",
            QelStringGetCStr(&b->name), static_cast<unsigned long long>(Ms(d->bufferedTime)),
            static_cast<unsigned long long>(Ms(d->maxTime)),
            static_cast<unsigned long long>(Ms(d->underrunTime)),
            static_cast<long>(b->speechFrames));
        b->lastReadSucceeded = false;
        return false;
    }
    b->charging = false;

    AssertRing(b);
    const uint64_t n = std::min(bytes, b->totalBytes);
    if (n == 0)
    {
        QEL_LOG_INFO(g_qelAudioBufferLog, "Reading %s: not enough samples in the buffer",
                     QelStringGetCStr(&b->name));
        b->lastReadSucceeded = false;
        return false;
    }
    b->totalBytes -= n;
    uint8_t* to = reinterpret_cast<uint8_t*>(out);
    const uint64_t beforeEnd = static_cast<uint64_t>(b->endPointer - b->readPointer);
    uint64_t rest = n;
    // The request runs past the end of the older part. With 100 bytes before endPointer and 300
    // wanted, 100 are copied here and 200 from the start of the storage. The data is then in one
    // piece again, so endPointer returns to the physical end.
    if (beforeEnd < n && b->writePointer < b->readPointer)
    {
        memcpy(to, b->readPointer, beforeEnd);
        to += beforeEnd;
        rest -= beforeEnd;
        b->readPointer = StorageStart(b);
        b->endPointer = StorageStart(b) + b->storageCapacity;
    }
    memcpy(to, b->readPointer, rest);
    b->readPointer += rest;
    // Never stale samples to a speaker: a short read is completed with silence.
    if (n < bytes)
        memset(reinterpret_cast<uint8_t*>(out) + n, 0, bytes - n);
    AssertRing(b);
    b->lastReadSucceeded = true;
    // Arms the initial charge for the next read.
    if (b->totalBytes == 0)
        b->emptied = true;
    // Counts what was requested, so silence added to a short read is part of the reported read
    // time.
    b->totalSamplesRead += numberOfSamples;
    d->readTime = static_cast<int64_t>(b->totalSamplesRead * kMs / b->samplesPerMs);
    d->bufferedTime = BytesToNs(b, b->totalBytes);
    return true;
}

const QelAudioBufferDebugInfo* QelAudioBufferGetDebugInfo(QelAudioBuffer* b)
{
    // The record returned is the buffer's own, not a copy, and later frames and reads keep
    // changing it after the lock is released.
    QelMutexLocker lock(&b->mutex);
    // Recomputed on each call, so that asking twice does not age it twice.
    const int64_t last = std::max(b->lastInputTime, b->lastReadTime);
    int64_t elapsed = 0;
    if (last != 0)
        elapsed = std::max<int64_t>(0, QelTimeGetCurrentMonotonicTime() - last);
    // Adds the time since the last frame or read to the buffered time: 40 ms in the ring and 5 ms
    // without activity are reported as 45 ms.
    b->debugInfo.bufferedTime = BytesToNs(b, b->totalBytes) + elapsed;
    return &b->debugInfo;
}

void QelAudioBufferSetUserData(QelAudioBuffer* b, void* userData)
{
    QelMutexLocker lock(&b->mutex);
    // Only stored and handed back, never used or released here. A reset sets it to NULL.
    b->userData = userData;
}

void* QelAudioBufferGetUserData(QelAudioBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    return b->userData;
}

// Tracks extremes over a current and a previous window, plus a running average. Before the first
// sample the maximum reads 0 and the minimum INT64_MAX. It owns no memory, so copies are plain
// assignments and there is nothing to destruct.
QelAudioBufferMinMaxTracker* QelAudioBufferMinMaxTrackerConstruct(QelAudioBufferMinMaxTracker* t,
                                                                  int64_t interval,
                                                                  QelAllocator* allocator)
{
    t->allocator = allocator;
    t->interval = interval;
    t->windowStart = kUnset;
    t->max = t->previousMax = 0;
    t->min = t->previousMin = kUnset;
    t->average = 0;
    t->spikeCount = 0;
    t->spikeAverage = kUnset;
    return t;
}

QelAudioBufferMinMaxTracker*
QelAudioBufferMinMaxTrackerConstructCopy(QelAudioBufferMinMaxTracker* t,
                                         const QelAudioBufferMinMaxTracker* other)
{
    *t = *other;
    return t;
}

QelAudioBufferMinMaxTracker*
QelAudioBufferMinMaxTrackerAssign(QelAudioBufferMinMaxTracker* t,
                                  const QelAudioBufferMinMaxTracker* other)
{
    *t = *other;
    return t;
}

void QelAudioBufferMinMaxTrackerDestruct(QelAudioBufferMinMaxTracker*) {}

bool QelAudioBufferMinMaxTrackerAddSample(QelAudioBufferMinMaxTracker* t, int64_t now,
                                          int64_t value)
{
    if (t->windowStart == kUnset)
    {
        // The first sample opens the window and sets both extremes. It does not enter the average,
        // which starts from 0.
        t->max = t->min = value;
        t->windowStart = now;
        return true;
    }
    // Moves the average a sixteenth of the way to the new value. At an average of 10 ms, a value
    // of 50 ms raises it to 12.5 ms.
    t->average += (value - t->average) / 16;
    int64_t candidate = value;
    // A value above three times the updated average is a spike: 50 ms is one at an average of 12.5
    // ms, since 37.5 is less than 50.
    if (3 * t->average < value)
    {
        t->spikeAverage =
            t->spikeAverage == kUnset ? value : t->spikeAverage + (value - t->spikeAverage) / 16;
        ++t->spikeCount;
        // The first three spikes of a window leave the maximum alone, so a few stray late frames
        // do not raise the delay. From the fourth on the average of the spikes is used, which lets
        // a lasting change through without following its peaks.
        candidate = t->spikeCount <= 3 ? t->max : t->spikeAverage;
    }
    t->max = std::max(t->max, candidate);
    t->min = std::min(t->min, candidate);
    const int64_t elapsed = now - t->windowStart;
    if (elapsed > 2 * t->interval)
    {
        t->windowStart = now;
    }
    else if (elapsed > t->interval)
    {
        // The finished window becomes the previous one and a new one begins. Since the getters
        // look at both, an extreme stays in effect for at least a full interval after its window
        // closes, instead of vanishing at the boundary.
        t->previousMax = t->max;
        t->max = 0;
        t->previousMin = t->min;
        t->min = kUnset;
        t->windowStart = now;
        t->spikeCount = 0;
        t->spikeAverage = kUnset;
    }
    return true;
}

int64_t QelAudioBufferMinMaxTrackerGetMin(const QelAudioBufferMinMaxTracker* t)
{
    return std::min(t->min, t->previousMin);
}

int64_t QelAudioBufferMinMaxTrackerGetMax(const QelAudioBufferMinMaxTracker* t)
{
    return std::max(t->max, t->previousMax);
}

int64_t QelAudioBufferMinMaxTrackerGetJitter(const QelAudioBufferMinMaxTracker* t)
{
    // The average carries on across windows, so unlike the extremes it does not restart when the
    // interval ends.
    return t->average;
}

QelAudioBufferDebugInfo* QelAudioBufferDebugInfoConstruct(QelAudioBufferDebugInfo* info,
                                                          QelAllocator* allocator)
{
    // The name is the only part that can fail. On NULL nothing is left to destruct.
    if (QelStringConstructDefault(&info->name, allocator) == NULL)
        return NULL;
    info->bufferedTime = info->lowestTime = info->lowTime = info->highTime = 0;
    info->highestTime = info->maxTime = info->readTime = 0;
    info->underrunTime = info->overrunTime = 0;
    return info;
}

QelAudioBufferDebugInfo* QelAudioBufferDebugInfoConstructCopy(QelAudioBufferDebugInfo* info,
                                                              const QelAudioBufferDebugInfo* other)
{
    if (QelStringConstructCopy(&info->name, &other->name) == NULL)
        return NULL;
    CopyTimes(info, other);
    return info;
}

QelAudioBufferDebugInfo* QelAudioBufferDebugInfoAssign(QelAudioBufferDebugInfo* info,
                                                       const QelAudioBufferDebugInfo* other)
{
    if (info == other)
        return info;
    // The name is assigned before the times, so a failure leaves the old times in place.
    if (QelStringAssign(&info->name, &other->name) == NULL)
        return NULL;
    CopyTimes(info, other);
    return info;
}

void QelAudioBufferDebugInfoDestruct(QelAudioBufferDebugInfo* info)
{
    QelStringDestruct(&info->name);
}

bool QelAudioBufferDebugInfoEqual(const QelAudioBufferDebugInfo* a,
                                  const QelAudioBufferDebugInfo* b)
{
    // The times between bufferedTime and maxTime are not compared, so records that differ only in
    // lowestTime, lowTime, highTime or highestTime count as equal.
    return QelStringEqual(&a->name, &b->name) && a->bufferedTime == b->bufferedTime &&
           a->maxTime == b->maxTime && a->readTime == b->readTime &&
           a->underrunTime == b->underrunTime && a->overrunTime == b->overrunTime;
}
