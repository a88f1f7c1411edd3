/*
 * Implements a media frame that either refers to a caller's object or owns a copy of its bytes, in
 * both modes with its own copy of the format. In copy mode the frame field points to a separately
 * allocated QelDataBuffer header, not to the bytes. OwnsBuffer decides from ownership and size
 * which case applies, so these two and the pointer must agree whenever a frame is copied, read or
 * destructed.
 */
#include "QelMediaFrame.h"

#include "SDK/Qel/Os/QelDataBuffer.h"

namespace
{

bool OwnsBuffer(const QelMediaFrame* frame)
{
    return frame->ownership == QEL_MEDIA_FRAME_COPY && frame->size > 0;
}

QelDataBuffer* Buffer(const QelMediaFrame* frame)
{
    return static_cast<QelDataBuffer*>(frame->frame);
}

QelDataBuffer* AllocateHeader(QelAllocator* allocator)
{
    return static_cast<QelDataBuffer*>(QelAllocatorAllocate(allocator, sizeof(QelDataBuffer)));
}

void FreeHeader(QelAllocator* allocator, QelDataBuffer* header)
{
    // The size must match the one AllocateHeader asked for.
    QelAllocatorDeallocate(allocator, header, sizeof(QelDataBuffer));
}

} // namespace

QelMediaFrame* QelMediaFrameConstruct(QelMediaFrame* frame, const void* data, QelSizeT size,
                                      uint8_t ownership, const QelMediaFormat* format,
                                      uint32_t sourceType, QelAllocator* allocator)
{
    frame->allocator = allocator;
    frame->ownership = ownership;
    frame->sourceType = sourceType;
    frame->size = size;
    frame->frame = NULL;
    if (QelMediaFormatConstructCopy(&frame->format, format) == NULL)
        return NULL;
    if (ownership == QEL_MEDIA_FRAME_REFERENCE)
    {
        // Reference mode never writes through the pointer; derived frames
        // that own the object get it back mutable through their own records.
        frame->frame = const_cast<void*>(data);
        return frame;
    }
    if (ownership == QEL_MEDIA_FRAME_COPY && size > 0)
    {
        QelDataBuffer* header = AllocateHeader(allocator);
        if (header != NULL)
        {
            if (QelDataBufferConstruct(header, size, allocator) != NULL)
            {
                QelDataBufferWriteBytes(header, data, size);
                frame->frame = header;
                return frame;
            }
            FreeHeader(allocator, header);
        }
    }
    // Reached when an allocation failed, but also for copy mode with size 0 and for an unknown
    // ownership value. The format is already constructed by then and has to be undone.
    QelMediaFormatDestruct(&frame->format);
    return NULL;
}

QelMediaFrame* QelMediaFrameConstructCopy(QelMediaFrame* frame, const QelMediaFrame* other)
{
    frame->allocator = other->allocator;
    frame->ownership = other->ownership;
    frame->sourceType = other->sourceType;
    frame->size = other->size;
    // Final for a reference, which shares the object. For an owned buffer it is only provisional
    // until the new header replaces it below.
    frame->frame = other->frame;
    if (QelMediaFormatConstructCopy(&frame->format, &other->format) == NULL)
        return NULL;
    if (!OwnsBuffer(other))
        return frame;
    QelDataBuffer* header = AllocateHeader(frame->allocator);
    if (header == NULL)
    {
        QelMediaFormatDestruct(&frame->format);
        return NULL;
    }
    QelDataBufferConstructCopy(header, Buffer(other));
    frame->frame = header;
    return frame;
}

QelMediaFrame* QelMediaFrameAssign(QelMediaFrame* frame, const QelMediaFrame* other)
{
    if (frame == other)
        return frame;
    if (OwnsBuffer(frame) && OwnsBuffer(other))
    {
        if (QelDataBufferAssign(Buffer(frame), Buffer(other)) == NULL ||
            QelMediaFormatAssign(&frame->format, &other->format) == NULL)
            return NULL;
        // The header stays the destination's own, allocated from its allocator.
        frame->sourceType = other->sourceType;
        frame->size = other->size;
        return frame;
    }
    // Between modes the header is made or given back: build the new state
    // completely before letting go of the old one.
    QelMediaFrame copy;
    // On this path the frame also takes over the other's allocator, unlike the path above. If the
    // copy fails, the old state is still intact.
    if (QelMediaFrameConstructCopy(&copy, other) == NULL)
        return NULL;
    // The struct assignment below hands the format and the header over to frame, so the local copy
    // must not be destructed as well.
    QelMediaFrameDestruct(frame);
    *frame = copy;
    return frame;
}

void QelMediaFrameDestruct(QelMediaFrame* frame)
{
    QelMediaFormatDestruct(&frame->format);
    // A referenced object is left alone; it belongs to the caller.
    if (OwnsBuffer(frame))
    {
        QelDataBufferDestruct(Buffer(frame));
        FreeHeader(frame->allocator, Buffer(frame));
    }
    frame->frame = NULL;
}

void* QelMediaFrameGetFrame(const QelMediaFrame* frame)
{
    if (frame->ownership == QEL_MEDIA_FRAME_REFERENCE)
        return frame->frame;
    if (OwnsBuffer(frame))
        return QelDataBufferGetData(Buffer(frame));
    return NULL;
}

void QelMediaFrameSetFrame(QelMediaFrame* frame, void* object)
{
    // Nothing is freed here, so this suits reference mode; in copy mode the field must keep
    // pointing to the header.
    frame->frame = object;
}

uint32_t QelMediaFrameGetSourceType(const QelMediaFrame* frame)
{
    return frame->sourceType;
}

const QelMediaFormat* QelMediaFrameGetFrameFormat(const QelMediaFrame* frame)
{
    return &frame->format;
}

QelSizeT QelMediaFrameGetSize(const QelMediaFrame* frame)
{
    return frame->size;
}

QelAllocator* QelMediaFrameGetAllocator(const QelMediaFrame* frame)
{
    return frame->allocator;
}
