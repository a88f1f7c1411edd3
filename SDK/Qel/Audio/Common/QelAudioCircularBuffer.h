#pragma once
// A ring of 16-bit samples with three positions: the writer's, a reader that
// trails it by a fixed delay, and a processing reader that takes whole
// sub-frames into the work buffer. The voice activity detector hands the
// caller's audio back through it, 10 ms late.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_CIRCULAR_BUFFER_CAPACITY 9600
// One 10 ms sub-frame at up to 48 kHz stereo.
#define QEL_AUDIO_CIRCULAR_BUFFER_WORK_SIZE 960

struct QelAudioCircularBuffer
{
    QelAllocator* allocator;
    int16_t* storage;    // capacity samples, zeroed at construction
    int16_t* workBuffer; // one sub-frame for the processing reader
    uint32_t capacity;
    uint32_t readPosition;
    uint32_t writePosition;
    uint32_t processingPosition;
    uint32_t delay;                  // samples
    uint32_t regulatedFrameDuration; // milliseconds, 10
};

// NULL (nothing allocated) when memory runs out.
QelAudioCircularBuffer* QelAudioCircularBufferConstruct(QelAudioCircularBuffer* ring,
                                                        QelAllocator* allocator);
void QelAudioCircularBufferDestruct(QelAudioCircularBuffer* ring);
// Copies count samples at the write position, wrapping. No overrun check:
// the caller keeps the unread samples within the capacity.
bool QelAudioCircularBufferAddSamples(QelAudioCircularBuffer* ring, const int16_t* src,
                                      uint32_t count);
// False (nothing copied) when fewer than count samples are readable.
bool QelAudioCircularBufferGetSamples(QelAudioCircularBuffer* ring, int16_t* dst, uint32_t count);
bool QelAudioCircularBufferGetAudioProcSamples(QelAudioCircularBuffer* ring, int16_t* dst,
                                               uint32_t count);
// The read position trails the write position by delay samples.
void QelAudioCircularBufferSetDelay(QelAudioCircularBuffer* ring, uint32_t delay);
uint32_t QelAudioCircularBufferGetDelay(const QelAudioCircularBuffer* ring);
void QelAudioCircularBufferSetRegulatedFrameDuration(QelAudioCircularBuffer* ring,
                                                     uint32_t milliseconds);
uint32_t QelAudioCircularBufferGetRegulatedFrameDuration(const QelAudioCircularBuffer* ring);
// Samples readable from the processing position.
uint32_t QelAudioCircularBufferGetResidueDataSize(const QelAudioCircularBuffer* ring);
// Samples readable from the read position (the oldest still held).
uint32_t QelAudioCircularBufferGetReadableSize(const QelAudioCircularBuffer* ring);
