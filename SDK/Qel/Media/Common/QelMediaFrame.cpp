// Stand-in: replaced by the media-session module's media frame.
#include "QelMediaFrame.h"

namespace
{

QelDataBuffer* NewBufferRecord(QelAllocator* allocator)
{
    return static_cast<QelDataBuffer*>(QelAllocatorAllocate(allocator, sizeof(QelDataBuffer)));
}

void FreeBufferRecord(QelDataBuffer* buffer, QelAllocator* allocator)
{
    QelAllocatorDeallocate(allocator, buffer, sizeof(QelDataBuffer));
}

} // namespace

QelMediaFrame* QelMediaFrameConstruct(QelMediaFrame* frame, const void* data, QelSizeT size,
                                      uint8_t isStatic, const QelMediaFormat* mediaFormat,
                                      uint32_t mediaType, QelAllocator* allocator)
{
    if (isStatic > 1 || (!isStatic && size == 0))
        return NULL;
    frame->allocator = allocator;
    frame->mediaType = mediaType;
    QelMediaFormatConstructCopy(&frame->mediaFormat, mediaFormat);
    frame->size = size;
    frame->isStatic = isStatic;
    if (isStatic)
    {
        frame->data = const_cast<void*>(data);
        return frame;
    }
    QelDataBuffer* buffer = NewBufferRecord(allocator);
    if (buffer == NULL)
        return NULL;
    if (!QelDataBufferConstruct(buffer, size, allocator))
    {
        FreeBufferRecord(buffer, allocator);
        return NULL;
    }
    QelDataBufferWriteBytes(buffer, data, size);
    frame->data = buffer;
    return frame;
}

QelMediaFrame* QelMediaFrameConstructCopy(QelMediaFrame* frame, const QelMediaFrame* other)
{
    frame->allocator = other->allocator;
    frame->mediaType = other->mediaType;
    QelMediaFormatConstructCopy(&frame->mediaFormat, &other->mediaFormat);
    frame->size = other->size;
    frame->isStatic = other->isStatic;
    if (other->isStatic)
    {
        frame->data = other->data;
        return frame;
    }
    QelDataBuffer* buffer = NewBufferRecord(other->allocator);
    if (buffer == NULL)
        return NULL;
    QelDataBufferConstructCopy(buffer, static_cast<const QelDataBuffer*>(other->data));
    frame->data = buffer;
    return frame;
}

QelMediaFrame* QelMediaFrameAssign(QelMediaFrame* frame, const QelMediaFrame* other)
{
    if (frame == other)
        return frame;
    QelMediaFrame copy;
    if (!QelMediaFrameConstructCopy(&copy, other))
        return NULL;
    QelMediaFrameDestruct(frame);
    *frame = copy;
    return frame;
}

void QelMediaFrameDestruct(QelMediaFrame* frame)
{
    if (!frame->isStatic && frame->data != NULL)
    {
        QelDataBuffer* buffer = static_cast<QelDataBuffer*>(frame->data);
        QelDataBufferDestruct(buffer);
        FreeBufferRecord(buffer, frame->allocator);
    }
    frame->data = NULL;
}

void* QelMediaFrameGetFrame(const QelMediaFrame* frame)
{
    if (frame->isStatic)
        return frame->data;
    if (frame->size == 0 || frame->data == NULL)
        return NULL;
    return QelDataBufferGetData(static_cast<QelDataBuffer*>(frame->data));
}
