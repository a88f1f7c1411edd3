/*
 * Moves 16-bit samples through one ring that a single write position fills and two read positions
 * drain independently. Both readers share one helper, which measures the distance from their own
 * position up to the writer, so taking samples with one leaves them in place for the other.
 * Positions are indices below the capacity and advance modulo it. Nothing here locks, so calls on
 * one ring have to be serialised by the caller.
 */
#include "QelAudioCircularBuffer.h"

#include <cstring>

namespace
{

// Equal positions mean empty, so at most capacity - 1 samples can be told apart as unread; a
// completely full ring would read as 0. With the writer at 100 and from at 9500 the result is 100
// + 9600 - 9500 = 200.
uint32_t Readable(const QelAudioCircularBuffer* ring, uint32_t from)
{
    return ring->writePosition >= from ? ring->writePosition - from
                                       : ring->writePosition + ring->capacity - from;
}

bool Take(QelAudioCircularBuffer* ring, uint32_t* position, int16_t* dst, uint32_t count)
{
    // Tested before anything moves: on failure the position stays put too, and the caller can ask
    // again once more has been written.
    if (Readable(ring, *position) < count)
        return false;
    // The first piece ends at the end of the storage and the second goes on from index 0. Taking
    // 200 from position 9500 copies 100 and 100; without a wrap the second copy has length 0.
    const uint32_t first = count < ring->capacity - *position ? count : ring->capacity - *position;
    memcpy(dst, ring->storage + *position, sizeof(int16_t) * first);
    memcpy(dst + first, ring->storage, sizeof(int16_t) * (count - first));
    *position = (*position + count) % ring->capacity;
    return true;
}

} // namespace

QelAudioCircularBuffer* QelAudioCircularBufferConstruct(QelAudioCircularBuffer* ring,
                                                        QelAllocator* allocator)
{
    // The zeroed pointers let the failure path below call the destructor whichever of the two
    // allocations failed.
    memset(ring, 0, sizeof(*ring));
    ring->allocator = allocator;
    ring->capacity = QEL_AUDIO_CIRCULAR_BUFFER_CAPACITY;
    ring->regulatedFrameDuration = 10;
    ring->storage = static_cast<int16_t*>(
        QelAllocatorAllocate(allocator, sizeof(int16_t) * QEL_AUDIO_CIRCULAR_BUFFER_CAPACITY));
    ring->workBuffer = static_cast<int16_t*>(
        QelAllocatorAllocate(allocator, sizeof(int16_t) * QEL_AUDIO_CIRCULAR_BUFFER_WORK_SIZE));
    if (ring->storage == NULL || ring->workBuffer == NULL)
    {
        QelAudioCircularBufferDestruct(ring);
        return NULL;
    }
    memset(ring->storage, 0, sizeof(int16_t) * QEL_AUDIO_CIRCULAR_BUFFER_CAPACITY);
    memset(ring->workBuffer, 0, sizeof(int16_t) * QEL_AUDIO_CIRCULAR_BUFFER_WORK_SIZE);
    return ring;
}

void QelAudioCircularBufferDestruct(QelAudioCircularBuffer* ring)
{
    if (ring->storage != NULL)
        QelAllocatorDeallocate(ring->allocator, ring->storage,
                               sizeof(int16_t) * QEL_AUDIO_CIRCULAR_BUFFER_CAPACITY);
    if (ring->workBuffer != NULL)
        QelAllocatorDeallocate(ring->allocator, ring->workBuffer,
                               sizeof(int16_t) * QEL_AUDIO_CIRCULAR_BUFFER_WORK_SIZE);
    // Clearing the pointers makes a second destruct do nothing.
    ring->storage = NULL;
    ring->workBuffer = NULL;
}

bool QelAudioCircularBufferAddSamples(QelAudioCircularBuffer* ring, const int16_t* src,
                                      uint32_t count)
{
    uint32_t done = 0;
    // Up to a full capacity takes at most two passes, one to the end of the storage and one from
    // its start. A larger count overwrites its own earliest samples.
    while (done < count)
    {
        uint32_t chunk = ring->capacity - ring->writePosition;
        if (chunk > count - done)
            chunk = count - done;
        memcpy(ring->storage + ring->writePosition, src + done, sizeof(int16_t) * chunk);
        ring->writePosition = (ring->writePosition + chunk) % ring->capacity;
        done += chunk;
    }
    return true;
}

bool QelAudioCircularBufferGetSamples(QelAudioCircularBuffer* ring, int16_t* dst, uint32_t count)
{
    return Take(ring, &ring->readPosition, dst, count);
}

bool QelAudioCircularBufferGetAudioProcSamples(QelAudioCircularBuffer* ring, int16_t* dst,
                                               uint32_t count)
{
    return Take(ring, &ring->processingPosition, dst, count);
}

void QelAudioCircularBufferSetDelay(QelAudioCircularBuffer* ring, uint32_t delay)
{
    ring->delay = delay;
    // Set once from the current write position; the distance then lasts only while as many samples
    // are read as are written. The delay must stay below the capacity. On a fresh ring a delay of
    // 160 puts the reader at 9440, so it first returns 160 zeros from the cleared storage. The
    // processing position is not moved.
    ring->readPosition = ring->writePosition >= delay
                             ? ring->writePosition - delay
                             : ring->writePosition + ring->capacity - delay;
}

uint32_t QelAudioCircularBufferGetDelay(const QelAudioCircularBuffer* ring)
{
    return ring->delay;
}

void QelAudioCircularBufferSetRegulatedFrameDuration(QelAudioCircularBuffer* ring,
                                                     uint32_t milliseconds)
{
    ring->regulatedFrameDuration = milliseconds;
}

uint32_t QelAudioCircularBufferGetRegulatedFrameDuration(const QelAudioCircularBuffer* ring)
{
    return ring->regulatedFrameDuration;
}

uint32_t QelAudioCircularBufferGetResidueDataSize(const QelAudioCircularBuffer* ring)
{
    return Readable(ring, ring->processingPosition);
}

uint32_t QelAudioCircularBufferGetReadableSize(const QelAudioCircularBuffer* ring)
{
    return Readable(ring, ring->readPosition);
}
