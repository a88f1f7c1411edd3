/*
 * Builds, copies, assigns and destroys video frames: a media frame base that refers to the pixels,
 * plus dimensions, timing, codec and display properties. The format's FourCC splits frames into
 * two kinds. A "*420" frame points at a QelYuv420Image struct allocated for that frame alone,
 * while the planes behind it can be shared between frames; for other formats the media frame base
 * handles the data itself. The base's allocator is also the one that later frees the image struct,
 * so the two have to change together. A frame must be constructed before the accessors are used,
 * and destructed once.
 */
#include "QelVideoFrame.h"

#include <cstring>

#include "QelVideoCommonInternal.h"

namespace
{

// The array reference of size 5 admits only four characters plus the terminator, so a code of
// another length does not compile.
constexpr uint32_t FourCC(const char (&text)[5])
{
    // The first character lands in the lowest byte: "*420" is 0x2A, 0x34, 0x32, 0x30 and gives
    // 0x3032342A. The step through uint8_t stops a negative char from sign-extending over the
    // higher bytes.
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}
constexpr uint32_t kYuv420FourCC = FourCC("*420");

bool IsYuv420(const QelMediaFormat* format)
{
    return QelMediaFormatToFourCC(format) == kYuv420FourCC;
}

bool IsYuv420(const QelVideoFrame* frame)
{
    return IsYuv420(&frame->base.format);
}

// Valid only for a "*420" frame, since the cast is unchecked; in other formats the pointer refers
// to plain buffer data.
QelYuv420Image* FrameImage(const QelVideoFrame* frame)
{
    return static_cast<QelYuv420Image*>(frame->base.frame);
}

// The frame's own image, sharing the planes of `image`.
QelYuv420Image* NewImage(const QelYuv420Image* image, QelAllocator* allocator)
{
    // The allocator given here must also become the base's allocator, because
    // QelVideoFrameDestruct frees the image through that one.
    void* block = QelAllocatorAllocate(allocator, sizeof(QelYuv420Image));
    if (block == NULL)
        return NULL;
    return QelYuv420ImageConstructCopy(static_cast<QelYuv420Image*>(block), image);
}

// The image is destructed first because that needs the struct's memory, which the next call gives
// back. The size matches the one requested in NewImage.
void FreeImage(QelYuv420Image* image, QelAllocator* allocator)
{
    QelYuv420ImageDestruct(image);
    QelAllocatorDeallocate(allocator, image, sizeof(QelYuv420Image));
}

// The base of a "*420" frame: a static media frame referencing the frame's
// own image. Static construction and copying allocate nothing.
void ConstructImageBase(QelMediaFrame* base, QelYuv420Image* image, QelSizeT size,
                        const QelMediaFormat* format, QelAllocator* allocator)
{
    // The 1 marks the data as static, so the base leaves the image alone when destructed and this
    // file has to free it.
    QelMediaFrameConstruct(base, image, size, 1, format, QEL_MEDIA_FRAME_SOURCE_VIDEO, allocator);
}

// Plain values only, so this cannot fail and callers run it last. The base and codecMimeType are
// left out because copying them can fail and needs its own cleanup. codecData is copied as a bare
// value: both frames then hold the same one.
void CopyProperties(QelVideoFrame* frame, const QelVideoFrame* other)
{
    frame->width = other->width;
    frame->height = other->height;
    frame->parNumerator = other->parNumerator;
    frame->parDenominator = other->parDenominator;
    frame->elapsedTime = other->elapsedTime;
    frame->timestamp = other->timestamp;
    frame->interpolated = other->interpolated;
    frame->rotation = other->rotation;
    frame->mirrored = other->mirrored;
    frame->quality = other->quality;
    frame->codecData = other->codecData;
}

} // namespace

uint32_t QelVideoFrameGetYuv420FourCC()
{
    return kYuv420FourCC;
}

// For a "*420" format, `data` must point at a QelYuv420Image rather than at pixel bytes, and
// isStatic is ignored because the frame gets its own image struct either way. Width, height and
// size are stored as given, without comparing them with the image. The memory at `frame` is
// treated as raw: nothing in it is released first.
QelVideoFrame* QelVideoFrameConstruct_(QelVideoFrame* frame, const void* data, QelSizeT size,
                                       uint8_t isStatic, const QelMediaFormat* mediaFormat,
                                       int32_t width, int32_t height, uint32_t parNumerator,
                                       uint32_t parDenominator, QelTime elapsedTime,
                                       QelTime timestamp, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    if (IsYuv420(mediaFormat))
    {
        QelYuv420Image* image = NewImage(static_cast<const QelYuv420Image*>(data), allocator);
        if (image == NULL)
            return NULL;
        ConstructImageBase(&frame->base, image, size, mediaFormat, allocator);
    }
    else if (!QelMediaFrameConstruct(&frame->base, data, size, isStatic, mediaFormat,
                                     QEL_MEDIA_FRAME_SOURCE_VIDEO, allocator))
    {
        return NULL;
    }
    QelStringConstructDefault(&frame->codecMimeType, allocator);
    frame->width = width;
    frame->height = height;
    frame->parNumerator = parNumerator;
    frame->parDenominator = parDenominator;
    frame->elapsedTime = elapsedTime;
    frame->timestamp = timestamp;
    frame->rotation = 0;
    frame->mirrored = 0;
    frame->interpolated = 0;
    frame->quality = 0;
    frame->codecData = 0;
    return frame;
}

// Passes 0 as the size, so QelVideoFrameGetSize returns 0 for such a frame; its dimensions come
// from the image.
QelVideoFrame* QelVideoFrameConstruct(QelVideoFrame* frame, const QelYuv420Image* image,
                                      uint32_t parNumerator, uint32_t parDenominator,
                                      QelTime elapsedTime, QelTime timestamp,
                                      QelAllocator* allocator)
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, kYuv420FourCC);
    return QelVideoFrameConstruct_(frame, image, 0, 1, &format,
                                   int32_t(QelYuv420ImageGetWidth(image)),
                                   int32_t(QelYuv420ImageGetHeight(image)), parNumerator,
                                   parDenominator, elapsedTime, timestamp, allocator);
}

QelVideoFrame* QelVideoFrameConstructDefault(QelVideoFrame* frame, QelAllocator* allocator)
{
    QelYuv420Image empty;
    if (!QelYuv420ImageConstructDefault(&empty, allocator))
        return NULL;
    QelVideoFrame* result = QelVideoFrameConstruct(frame, &empty, 1, 1, 0, 0, allocator);
    // The temporary can go already, since the frame holds its own image struct made from it.
    QelYuv420ImageDestruct(&empty);
    return result;
}

// The data is referenced, not copied, so the buffer has to outlive the frame, except for "*420",
// where an image struct is made from it.
QelVideoFrame* QelVideoFrameConstructFromStaticBuffer(
    QelVideoFrame* frame, const void* buffer, QelSizeT size, const QelMediaFormat* mediaFormat,
    int32_t width, int32_t height, uint32_t parNumerator, uint32_t parDenominator,
    QelTime elapsedTime, QelTime timestamp, QelAllocator* allocator)
{
    return QelVideoFrameConstruct_(frame, buffer, size, 1, mediaFormat, width, height, parNumerator,
                                   parDenominator, elapsedTime, timestamp, allocator);
}

// Differs from the static form only in passing isStatic as 0, which makes no difference for
// "*420".
QelVideoFrame* QelVideoFrameConstructFromContiguousBuffer(
    QelVideoFrame* frame, const void* buffer, QelSizeT size, const QelMediaFormat* mediaFormat,
    int32_t width, int32_t height, uint32_t parNumerator, uint32_t parDenominator,
    QelTime elapsedTime, QelTime timestamp, QelAllocator* allocator)
{
    return QelVideoFrameConstruct_(frame, buffer, size, 0, mediaFormat, width, height, parNumerator,
                                   parDenominator, elapsedTime, timestamp, allocator);
}

// The copy uses the allocator of `other`. A "*420" copy costs one image struct and no pixel
// copying, as the planes are shared. `frame` must be raw memory; QelVideoFrameAssign is the one
// for a frame already constructed.
QelVideoFrame* QelVideoFrameConstructCopy(QelVideoFrame* frame, const QelVideoFrame* other)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    QEL_VIDEO_ASSERT(other != NULL, "y != NULL");
    QelAllocator* allocator = other->base.allocator;
    QelYuv420Image* image = NULL;
    if (IsYuv420(other))
    {
        image = NewImage(FrameImage(other), allocator);
        if (image == NULL)
            return NULL;
        ConstructImageBase(&frame->base, image, other->base.size, &other->base.format, allocator);
    }
    else if (!QelMediaFrameConstructCopy(&frame->base, &other->base))
    {
        return NULL;
    }
    if (!QelStringConstructCopy(&frame->codecMimeType, &other->codecMimeType))
    {
        // `image` is set only on the "*420" path. There the static base does not free it, so it is
        // released separately; for other formats destructing the base is enough.
        if (image != NULL)
            FreeImage(image, allocator);
        QelMediaFrameDestruct(&frame->base);
        return NULL;
    }
    CopyProperties(frame, other);
    return frame;
}

QelVideoFrame* QelVideoFrameAssign(QelVideoFrame* frame, const QelVideoFrame* other)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    QEL_VIDEO_ASSERT(other != NULL, "y != NULL");
    if (frame == other)
        return frame;

    // Every fallible step runs before the frame changes, so a failed
    // assignment leaves the frame as it was (and safe to destruct once).
    if (!QelMediaFormatEqual(&frame->base.format, &other->base.format))
    {
        QelVideoFrame copy;
        if (!QelVideoFrameConstructCopy(&copy, other))
            return NULL;
        QelVideoFrameDestruct(frame);
        // A move by bytes: ownership passes to `frame`, so `copy` must not be destructed. The
        // image struct lives in allocator memory and not inside the frame, so base.frame stays
        // valid at the new address.
        memcpy(static_cast<void*>(frame), &copy, sizeof(copy));
        return frame;
    }

    // The formats are equal from here on, so testing one frame settles the kind of both.
    if (IsYuv420(frame))
    {
        QelAllocator* oldAllocator = frame->base.allocator;
        QelAllocator* newAllocator = other->base.allocator;
        if (oldAllocator == newAllocator)
        {
            // The string goes first because its failure can still be reported with the frame
            // untouched. The existing image struct is then reused, which is possible only because
            // both frames have the same allocator.
            if (!QelStringAssign(&frame->codecMimeType, &other->codecMimeType))
                return NULL;
            QelYuv420ImageAssign(FrameImage(frame), FrameImage(other));
            frame->base.size = other->base.size;
        }
        else
        {
            // The frame is about to take over the other allocator, and an image from the old one
            // could then no longer be freed correctly by the destructor. A new struct is therefore
            // made from the new allocator.
            QelYuv420Image* image = NewImage(FrameImage(other), newAllocator);
            if (image == NULL)
                return NULL;
            if (!QelStringAssign(&frame->codecMimeType, &other->codecMimeType))
            {
                FreeImage(image, newAllocator);
                return NULL;
            }
            // The old pointer is saved before the base is rebuilt and overwrites it, and is freed
            // with the allocator it came from.
            QelYuv420Image* old = FrameImage(frame);
            QelMediaFrameDestruct(&frame->base);
            ConstructImageBase(&frame->base, image, other->base.size, &other->base.format,
                               newAllocator);
            FreeImage(old, oldAllocator);
        }
    }
    else
    {
        QelMediaFrame base;
        if (!QelMediaFrameConstructCopy(&base, &other->base))
            return NULL;
        if (!QelStringAssign(&frame->codecMimeType, &other->codecMimeType))
        {
            QelMediaFrameDestruct(&base);
            return NULL;
        }
        QelMediaFrameDestruct(&frame->base);
        // The struct assignment hands the temporary's data to the frame, so `base` is not
        // destructed here.
        frame->base = base;
    }
    CopyProperties(frame, other);
    return frame;
}

void QelVideoFrameDestruct(QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    // Has to run before the base is destructed, because the format, the image pointer and the
    // allocator are all read from it.
    if (IsYuv420(frame) && frame->base.frame != NULL)
        FreeImage(FrameImage(frame), frame->base.allocator);
    QelMediaFrameDestruct(&frame->base);
    QelStringDestruct(&frame->codecMimeType);
}

const QelMediaFormat* QelVideoFrameGetFormat(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return &frame->base.format;
}

QelAllocator* QelVideoFrameGetAllocator(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->base.allocator;
}

// For a "*420" frame the result is a QelYuv420Image, otherwise the data buffer, so check the
// format before casting. The frame keeps ownership.
void* QelVideoFrameGetFrame(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return QelMediaFrameGetFrame(&frame->base);
}

QelMediaFrame* QelVideoFrameGetBase(QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return &frame->base;
}

// The reverse of QelVideoFrameGetBase. The source type is the only test, so a media frame
// constructed on its own with the video source would pass too; give it only bases embedded in a
// QelVideoFrame.
QelVideoFrame* QelVideoFrameCastFromMediaFrame(QelMediaFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    if (frame->sourceType != QEL_MEDIA_FRAME_SOURCE_VIDEO)
        return NULL;
    // The base is the first member of a video frame.
    return reinterpret_cast<QelVideoFrame*>(frame);
}

QelSizeT QelVideoFrameGetSize(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->base.size;
}

int32_t QelVideoFrameGetWidth(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->width;
}

int32_t QelVideoFrameGetHeight(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->height;
}

void QelVideoFrameGetPixelAspectRatio(const QelVideoFrame* frame, uint32_t* numerator,
                                      uint32_t* denominator)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    *numerator = frame->parNumerator;
    *denominator = frame->parDenominator;
}

QelTime QelVideoFrameGetElapsedTime(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->elapsedTime;
}

QelTime QelVideoFrameGetTimeStamp(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->timestamp;
}

// The fallible string copy comes first, so on failure codecData still keeps its earlier value.
// codecData is stored as a bare value, and destructing the frame does not release whatever it may
// refer to.
bool QelVideoFrameSetCodec(QelVideoFrame* frame, const QelString* mimeType, uintptr_t codecData)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    if (!QelStringAssign(&frame->codecMimeType, mimeType))
        return false;
    frame->codecData = codecData;
    return true;
}

// Points into the frame, so it is valid only as long as the frame. The string is empty until a
// codec is set or copied in.
const QelString* QelVideoFrameGetCodecMimeType(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return &frame->codecMimeType;
}

uintptr_t QelVideoFrameGetCodecData(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->codecData;
}

// Records the value unchecked and leaves the pixels as they are; whoever draws the frame has to
// apply it. The result is always true, as in the setters below.
bool QelVideoFrameSetRotation(QelVideoFrame* frame, uint32_t rotation)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    frame->rotation = rotation;
    return true;
}

uint32_t QelVideoFrameGetRotation(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->rotation;
}

bool QelVideoFrameSetMirrored(QelVideoFrame* frame, bool mirrored)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    frame->mirrored = mirrored;
    return true;
}

bool QelVideoFrameGetMirrored(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->mirrored != 0;
}

bool QelVideoFrameSetInterpolated(QelVideoFrame* frame, bool interpolated)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    frame->interpolated = interpolated;
    return true;
}

bool QelVideoFrameGetInterpolated(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->interpolated != 0;
}

bool QelVideoFrameSetQuality(QelVideoFrame* frame, uint32_t quality)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    frame->quality = quality;
    return true;
}

uint32_t QelVideoFrameGetQuality(const QelVideoFrame* frame)
{
    QEL_VIDEO_ASSERT(frame != NULL, "x != NULL");
    return frame->quality;
}
