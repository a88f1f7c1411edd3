/*
 * Keeps a block of PCM samples together with its format: bits per sample, rate, channels and a
 * sample count. The bytes live in a QelDataBuffer, which handles their lifetime and sharing, while
 * the functions here keep the count in step with it. The count covers all channels together, and a
 * count of 0 makes the sample getters return NULL. bitsPerSample must be set before samples are
 * copied in, because the byte size is computed from it.
 */
#include "QelPcmFrame.h"

#include <cstring>
#include <tuple>

namespace
{

// Constructs over whatever is there without releasing it, so a buffer in use must be destructed
// first.
void SetEmpty(QelDataBuffer* b)
{
    QelDataBufferConstruct(b, 0, NULL);
}

// Takes over the allocator as well, so later copies into the frame allocate where the source did.
// The samples are left to the caller.
void CopyNumbers(QelPcmFrame* frame, const QelPcmFrame* other)
{
    frame->bitsPerSample = other->bitsPerSample;
    frame->numberOfSamples = other->numberOfSamples;
    frame->sampleFrequency = other->sampleFrequency;
    frame->numberOfChannels = other->numberOfChannels;
    frame->allocator = other->allocator;
}

} // namespace

QelPcmFrame* QelPcmFrameConstructDefault(QelPcmFrame* frame, QelAllocator* allocator)
{
    return QelPcmFrameConstruct(frame, 0, 0, 0, allocator);
}

QelPcmFrame* QelPcmFrameConstruct(QelPcmFrame* frame, uint32_t bitsPerSample,
                                  uint32_t sampleFrequency, uint32_t numberOfChannels,
                                  QelAllocator* allocator)
{
    frame->bitsPerSample = bitsPerSample;
    frame->numberOfSamples = 0;
    frame->sampleFrequency = sampleFrequency;
    frame->numberOfChannels = numberOfChannels;
    frame->allocator = allocator;
    SetEmpty(&frame->samples);
    return frame;
}

QelPcmFrame* QelPcmFrameConstructCopy(QelPcmFrame* frame, const QelPcmFrame* other)
{
    CopyNumbers(frame, other);
    // A source with a count of 0 yields an empty buffer, even if it still holds one.
    if (other->numberOfSamples > 0)
        QelDataBufferConstructCopy(&frame->samples, &other->samples);
    else
        SetEmpty(&frame->samples);
    return frame;
}

QelPcmFrame* QelPcmFrameAssign(QelPcmFrame* frame, const QelPcmFrame* other)
{
    if (frame == other)
        return frame;
    if (other->numberOfSamples > 0)
    {
        // On failure the frame keeps its own format numbers and count, because they are copied
        // only after the buffer has succeeded.
        if (QelDataBufferAssign(&frame->samples, &other->samples) == NULL)
            return NULL;
    }
    else
    {
        QelDataBufferDestruct(&frame->samples);
        SetEmpty(&frame->samples);
    }
    CopyNumbers(frame, other);
    return frame;
}

void QelPcmFrameDestruct(QelPcmFrame* frame)
{
    // Also a buffer shared in with a sample count of 0 is released here.
    QelDataBufferDestruct(&frame->samples);
    // Leaves a valid empty buffer, so a destructed frame can be filled again; its format and
    // allocator stay.
    SetEmpty(&frame->samples);
    frame->numberOfSamples = 0;
}

// Compares the cheap numbers before the sample bytes. The allocator does not take part.
bool QelPcmFrameEqual(const QelPcmFrame* a, const QelPcmFrame* b)
{
    return a->bitsPerSample == b->bitsPerSample && a->sampleFrequency == b->sampleFrequency &&
           a->numberOfChannels == b->numberOfChannels && a->numberOfSamples == b->numberOfSamples &&
           QelDataBufferEqual(&a->samples, &b->samples);
}

bool QelPcmFrameLess(const QelPcmFrame* a, const QelPcmFrame* b)
{
    auto ka =
        std::tie(a->bitsPerSample, a->sampleFrequency, a->numberOfChannels, a->numberOfSamples);
    auto kb =
        std::tie(b->bitsPerSample, b->sampleFrequency, b->numberOfChannels, b->numberOfSamples);
    // The format and count decide first, in the order of the tuples; the bytes are compared only
    // between frames that agree in all four.
    if (ka != kb)
        return ka < kb;
    return QelDataBufferLess(&a->samples, &b->samples);
}

bool QelPcmFrameMakeExclusive(QelPcmFrame* frame)
{
    return QelDataBufferMakeExclusive(&frame->samples);
}

bool QelPcmFrameIsExclusive(const QelPcmFrame* frame)
{
    return QelDataBufferIsExclusive(&frame->samples);
}

bool QelPcmFrameSetSamples(QelPcmFrame* frame, uint32_t numberOfSamples, const void* samples)
{
    // Formed in 64 bits, since the product can pass 32. For 480 samples of 16 bits it is 7680
    // bits, or 960 bytes.
    const uint64_t bits = static_cast<uint64_t>(numberOfSamples) * frame->bitsPerSample;
    QelDataBuffer fresh;
    SetEmpty(&fresh);
    // Below one whole byte, as with a count of 0, nothing is allocated and samples is not read, so
    // it may be NULL.
    if (bits >= 8)
    {
        const QelSizeT bytes = static_cast<QelSizeT>(bits / 8);
        if (QelDataBufferConstruct(&fresh, bytes, frame->allocator) == NULL)
        {
            // A failed allocation also gives up the old samples: the frame ends empty with its
            // format intact.
            QelDataBufferDestruct(&frame->samples);
            SetEmpty(&frame->samples);
            frame->numberOfSamples = 0;
            return false;
        }
        // Copied before the old samples are let go: the caller may pass
        // samples of this very frame.
        memcpy(QelDataBufferGetData(&fresh), samples, bytes);
        QelDataBufferSetLength(&fresh, bytes);
    }
    QelDataBufferDestruct(&frame->samples);
    // A plain struct copy hands the buffer over to the frame, so fresh must not be destructed
    // afterwards.
    frame->samples = fresh;
    frame->numberOfSamples = numberOfSamples;
    return true;
}

bool QelPcmFrameSetSamplesFromDataBuffer(QelPcmFrame* frame, uint32_t numberOfSamples,
                                         const QelDataBuffer* dataBuffer)
{
    QelDataBuffer shared;
    // Constructed before the old buffer is released, because dataBuffer may be the frame's own.
    // The count is stored as given and must fit the buffer's contents.
    QelDataBufferConstructCopy(&shared, dataBuffer);
    QelDataBufferDestruct(&frame->samples);
    frame->samples = shared;
    frame->numberOfSamples = numberOfSamples;
    return true;
}

int16_t* QelPcmFrameGetSamples(QelPcmFrame* frame)
{
    if (frame->numberOfSamples == 0)
        return NULL;
    // The pointer is to 16-bit samples whatever bitsPerSample says, and lasts no longer than the
    // buffer it points into.
    return reinterpret_cast<int16_t*>(QelDataBufferGetData(&frame->samples));
}

const int16_t* QelPcmFrameGetSamplesConst(const QelPcmFrame* frame)
{
    if (frame->numberOfSamples == 0)
        return NULL;
    return reinterpret_cast<const int16_t*>(QelDataBufferGetDataConst(&frame->samples));
}

QelDataBuffer* QelPcmFrameGetSamplesDataBuffer(QelPcmFrame* frame)
{
    // Hands out the frame's own buffer, not a copy, so changes made through it change the frame.
    return frame->numberOfSamples == 0 ? NULL : &frame->samples;
}

uint32_t QelPcmFrameGetNumberOfSamples(const QelPcmFrame* frame)
{
    return frame->numberOfSamples;
}

uint32_t QelPcmFrameGetNumberOfChannels(const QelPcmFrame* frame)
{
    return frame->numberOfChannels;
}

void QelPcmFrameSetNumberOfChannels(QelPcmFrame* frame, uint32_t channels)
{
    // Only relabels the frame: the samples are neither remixed nor recounted.
    frame->numberOfChannels = channels;
}

uint32_t QelPcmFrameGetSampleFrequency(const QelPcmFrame* frame)
{
    return frame->sampleFrequency;
}

void QelPcmFrameSetSampleFrequency(QelPcmFrame* frame, uint32_t frequency)
{
    frame->sampleFrequency = frequency;
}

uint32_t QelPcmFrameGetBitsPerSample(const QelPcmFrame* frame)
{
    return frame->bitsPerSample;
}

void QelPcmFrameSetBitsPerSample(QelPcmFrame* frame, uint32_t bits)
{
    // Bytes already held are not converted; the new width sets the size of the next copy in
    // QelPcmFrameSetSamples.
    frame->bitsPerSample = bits;
}
