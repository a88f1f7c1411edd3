/*
 * Builds, copies, assigns and releases audio frames on top of the generic media frame.
 * Construction from outside data ends in QelAudioFrameConstruct_, which splits on the format: for
 * "*PCM" it makes a private QelPcmFrame that the base merely references, otherwise the base
 * handles the payload by the ownership it is given. Because the base does not own the PCM object,
 * copying, assigning and freeing that object is done here, and those steps test the format again.
 * Changing a live frame's format would therefore change who frees its payload.
 */
#include "QelAudioFrame.h"

namespace
{

// The first character sits in the lowest byte, so the value is 0x4D43502A.
constexpr uint32_t kPcmFourCC = '*' | ('P' << 8) | ('C' << 16) | (static_cast<uint32_t>('M') << 24);

bool IsPcmFormat(const QelMediaFormat* format)
{
    return QelMediaFormatToFourCC(format) == kPcmFourCC;
}

// Returns NULL when the allocation fails. The block must go back through DeletePcm with the same
// allocator.
QelPcmFrame* NewPcmCopy(const QelPcmFrame* source, QelAllocator* allocator)
{
    QelPcmFrame* pcm =
        static_cast<QelPcmFrame*>(QelAllocatorAllocate(allocator, sizeof(QelPcmFrame)));
    if (pcm != NULL)
        QelPcmFrameConstructCopy(pcm, source);
    return pcm;
}

void DeletePcm(QelPcmFrame* pcm, QelAllocator* allocator)
{
    QelPcmFrameDestruct(pcm);
    QelAllocatorDeallocate(allocator, pcm, sizeof(QelPcmFrame));
}

// Copies the fields that cannot fail. The codec name is left to the callers, which handle its
// failure before they come here. codecData is copied as a bare pointer, so both frames then refer
// to the same object.
void CopyTail(QelAudioFrame* frame, const QelAudioFrame* other)
{
    frame->timeStamp = other->timeStamp;
    frame->elapsedTime = other->elapsedTime;
    frame->codecData = other->codecData;
    frame->energyPresent = other->energyPresent;
    frame->energy = other->energy;
    frame->speechDetected = other->speechDetected;
}

} // namespace

uint32_t QelAudioFramePcmFourCC()
{
    return kPcmFourCC;
}

// For "*PCM" the object is read as a QelPcmFrame, and the caller's size and ownership are
// replaced. When a later step fails, the earlier ones are undone and NULL is returned, so the
// caller must not destruct the frame.
QelAudioFrame* QelAudioFrameConstruct_(QelAudioFrame* frame, void* object, QelSizeT size,
                                       uint8_t ownership, const QelMediaFormat* format,
                                       QelInt64 elapsedTime, QelInt64 timeStamp,
                                       QelAllocator* allocator)
{
    QelPcmFrame* pcm = NULL;
    if (IsPcmFormat(format))
    {
        pcm = NewPcmCopy(static_cast<const QelPcmFrame*>(object), allocator);
        if (pcm == NULL)
            return NULL;
        // From here on the base sees the private copy, as a reference of size 0; the caller's
        // QelPcmFrame object is no longer needed once the constructor returns.
        object = pcm;
        size = 0;
        ownership = QEL_MEDIA_FRAME_REFERENCE;
    }
    if (QelMediaFrameConstruct(&frame->base, object, size, ownership, format,
                               QEL_MEDIA_FRAME_SOURCE_AUDIO, allocator) == NULL)
    {
        // The base was only to reference the copy, so it has to be freed by hand on this path and
        // on the one below.
        if (pcm != NULL)
            DeletePcm(pcm, allocator);
        return NULL;
    }
    frame->elapsedTime = elapsedTime;
    frame->timeStamp = timeStamp;
    frame->energyPresent = false;
    // This 0 is only a filler: energyPresent tells whether a level was set.
    frame->energy = 0;
    frame->speechDetected = false;
    frame->codecData = NULL;
    if (QelStringConstructDefault(&frame->codecMimeType, allocator) == NULL)
    {
        QelMediaFrameDestruct(&frame->base);
        if (pcm != NULL)
            DeletePcm(pcm, allocator);
        return NULL;
    }
    return frame;
}

// Casting away const is harmless here, because the "*PCM" path only copies from the object. The
// size and ownership passed on are replaced there as well.
QelAudioFrame* QelAudioFrameConstruct(QelAudioFrame* frame, const QelPcmFrame* pcmFrame,
                                      QelInt64 elapsedTime, QelInt64 timeStamp,
                                      QelAllocator* allocator)
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, kPcmFourCC);
    return QelAudioFrameConstruct_(frame, const_cast<QelPcmFrame*>(pcmFrame), 0,
                                   QEL_MEDIA_FRAME_REFERENCE, &format, elapsedTime, timeStamp,
                                   allocator);
}

QelAudioFrame* QelAudioFrameConstructFromStaticBuffer(QelAudioFrame* frame, void* object,
                                                      const QelMediaFormat* format,
                                                      QelInt64 elapsedTime, QelInt64 timeStamp,
                                                      QelAllocator* allocator)
{
    return QelAudioFrameConstruct_(frame, object, 0, QEL_MEDIA_FRAME_REFERENCE, format, elapsedTime,
                                   timeStamp, allocator);
}

// With a format other than "*PCM" the base copies size bytes. With "*PCM", bytes must point to a
// QelPcmFrame and size is ignored.
QelAudioFrame* QelAudioFrameConstructFromContiguousBuffer(QelAudioFrame* frame, const void* bytes,
                                                          QelSizeT size,
                                                          const QelMediaFormat* format,
                                                          QelInt64 elapsedTime, QelInt64 timeStamp,
                                                          QelAllocator* allocator)
{
    return QelAudioFrameConstruct_(frame, const_cast<void*>(bytes), size, QEL_MEDIA_FRAME_COPY,
                                   format, elapsedTime, timeStamp, allocator);
}

QelAudioFrame* QelAudioFrameConstructCopy(QelAudioFrame* frame, const QelAudioFrame* other)
{
    QelPcmFrame* pcm = NULL;
    if (QelAudioFrameIsPcm(other))
    {
        // The PCM copy is made before the frame is touched, and from the allocator of the source
        // frame.
        pcm = NewPcmCopy(static_cast<const QelPcmFrame*>(other->base.frame), other->base.allocator);
        if (pcm == NULL)
            return NULL;
    }
    if (QelMediaFrameConstructCopy(&frame->base, &other->base) == NULL)
    {
        if (pcm != NULL)
            DeletePcm(pcm, other->base.allocator);
        return NULL;
    }
    // Points the base at the private copy. DeletePcm releases whatever base.frame holds, so two
    // frames sharing one QelPcmFrame would free it twice.
    if (pcm != NULL)
        QelMediaFrameSetFrame(&frame->base, pcm);
    if (QelStringConstructCopy(&frame->codecMimeType, &other->codecMimeType) == NULL)
    {
        QelMediaFrameDestruct(&frame->base);
        if (pcm != NULL)
            DeletePcm(pcm, other->base.allocator);
        return NULL;
    }
    CopyTail(frame, other);
    return frame;
}

QelAudioFrame* QelAudioFrameAssign(QelAudioFrame* frame, const QelAudioFrame* other)
{
    // Self-assignment ends here, before anything is copied onto itself.
    if (frame == other)
        return frame;
    // A "*PCM" payload and plain bytes are freed in different ways, so one cannot be assigned over
    // the other.
    if (QelAudioFrameIsPcm(frame) != QelAudioFrameIsPcm(other))
    {
        // Frames of different kinds: build the copy first, then replace.
        QelAudioFrame copy;
        if (QelAudioFrameConstructCopy(&copy, other) == NULL)
            return NULL;
        // The old contents go only after the copy has succeeded, so a failure above leaves frame
        // as it was. The struct assignment below hands the copy's contents over, which is why copy
        // itself is not destructed.
        QelAudioFrameDestruct(frame);
        *frame = copy;
        return frame;
    }
    // Both frames are "*PCM": the assignment goes into the QelPcmFrame that frame already owns,
    // and its base, with pointer and allocator, stays as it is.
    if (QelAudioFrameIsPcm(frame))
    {
        if (QelPcmFrameAssign(static_cast<QelPcmFrame*>(frame->base.frame),
                              static_cast<const QelPcmFrame*>(other->base.frame)) == NULL)
            return NULL;
    }
    else if (QelMediaFrameAssign(&frame->base, &other->base) == NULL)
    {
        return NULL;
    }
    if (QelStringAssign(&frame->codecMimeType, &other->codecMimeType) == NULL)
        return NULL;
    CopyTail(frame, other);
    return frame;
}

void QelAudioFrameDestruct(QelAudioFrame* frame)
{
    // This has to come before the base is destructed, because the format, the payload pointer and
    // the allocator are all read from the base. codecData is not freed here; it stays the property
    // of whoever set it.
    if (QelAudioFrameIsPcm(frame))
        DeletePcm(static_cast<QelPcmFrame*>(frame->base.frame), frame->base.allocator);
    QelMediaFrameDestruct(&frame->base);
    QelStringDestruct(&frame->codecMimeType);
}

// The cast works because base is the first member of QelAudioFrame. The source type is the only
// evidence checked, so a media frame marked as audio must really lie inside a QelAudioFrame.
QelAudioFrame* QelAudioFrameCastFromMediaFrame(QelMediaFrame* mediaFrame)
{
    if (mediaFrame == NULL ||
        QelMediaFrameGetSourceType(mediaFrame) != QEL_MEDIA_FRAME_SOURCE_AUDIO)
        return NULL;
    return reinterpret_cast<QelAudioFrame*>(mediaFrame);
}

QelMediaFrame* QelAudioFrameGetBase(QelAudioFrame* frame)
{
    return &frame->base;
}

const QelMediaFormat* QelAudioFrameGetFormat(const QelAudioFrame* frame)
{
    return QelMediaFrameGetFrameFormat(&frame->base);
}

QelAllocator* QelAudioFrameGetAllocator(const QelAudioFrame* frame)
{
    return QelMediaFrameGetAllocator(&frame->base);
}

void* QelAudioFrameGetFrame(const QelAudioFrame* frame)
{
    return QelMediaFrameGetFrame(&frame->base);
}

QelSizeT QelAudioFrameGetSize(const QelAudioFrame* frame)
{
    return QelMediaFrameGetSize(&frame->base);
}

QelInt64 QelAudioFrameGetElapsedTime(const QelAudioFrame* frame)
{
    return frame->elapsedTime;
}

QelInt64 QelAudioFrameGetTimeStamp(const QelAudioFrame* frame)
{
    return frame->timeStamp;
}

bool QelAudioFrameIsPcm(const QelAudioFrame* frame)
{
    return IsPcmFormat(&frame->base.format);
}

// The pointer is stored only once the name has been taken, so a failure leaves the old codecData
// in place. The frame does not take ownership of it.
bool QelAudioFrameSetCodec(QelAudioFrame* frame, const QelString* mimeType, void* codecData)
{
    if (QelStringAssign(&frame->codecMimeType, mimeType) == NULL)
        return false;
    frame->codecData = codecData;
    return true;
}

const QelString* QelAudioFrameGetCodecMimeType(const QelAudioFrame* frame)
{
    return &frame->codecMimeType;
}

void* QelAudioFrameGetCodecData(const QelAudioFrame* frame)
{
    return frame->codecData;
}

// Sets the level and its presence flag together, so that a level of 0 can be told from none. The
// result is true in every case.
bool QelAudioFrameSetEnergy(QelAudioFrame* frame, int32_t energy)
{
    frame->energy = energy;
    frame->energyPresent = true;
    return true;
}

int32_t QelAudioFrameGetEnergy(const QelAudioFrame* frame)
{
    return frame->energy;
}

bool QelAudioFrameCheckEnergyPresent(const QelAudioFrame* frame)
{
    return frame->energyPresent;
}

// There is no presence flag for this one: false means either no speech or never set.
bool QelAudioFrameSetSpeechDetected(QelAudioFrame* frame, bool flag)
{
    frame->speechDetected = flag;
    return true;
}

bool QelAudioFrameGetSpeechDetected(const QelAudioFrame* frame)
{
    return frame->speechDetected;
}
