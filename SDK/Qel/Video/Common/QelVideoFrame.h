#pragma once
// The unit in which video travels between capture, coding, buffering and
// rendering: a media frame with the picture's size, pixel aspect ratio,
// timing, orientation, quality and producing codec.
//
// A frame of media format "*420" holds a QelYuv420Image that the frame
// allocates itself and that shares the caller's planes. A frame of any other
// format either keeps the caller's buffer by pointer (static: the caller
// keeps it alive for the frame's life) or owns a reference-counted copy.
// Copies never copy pixels. A frame has no lock; frames cross threads by copy.
#include <cstdint>

#include "SDK/Qel/Media/Common/QelMediaFrame.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelString.h"
#include "QelYuv420.h"

struct QelVideoFrame
{
    QelMediaFrame base;
    int32_t width;  // negative for bottom-up buffers, as the producer gave it
    int32_t height; // negative: rows stored bottom-up
    uint32_t parNumerator;
    uint32_t parDenominator;
    QelTime elapsedTime;
    QelTime timestamp;
    uint32_t rotation; // degrees: 0, 90, 180 or 270
    uint8_t mirrored;
    uint8_t interpolated; // produced by the decoder's interpolation
    uint32_t quality;     // 0, or 1..4 from the decoder's QP
    QelString codecMimeType;
    uintptr_t codecData;
};

// "*420" as a media format code.
uint32_t QelVideoFrameGetYuv420FourCC();

// Constructors return the frame, or NULL with nothing left allocated.
QelVideoFrame* QelVideoFrameConstruct(QelVideoFrame* frame, const QelYuv420Image* image,
                                      uint32_t parNumerator, uint32_t parDenominator,
                                      QelTime elapsedTime, QelTime timestamp,
                                      QelAllocator* allocator);
// The general constructor: for "*420" `data` is a QelYuv420Image and the
// static flag is ignored; a non-static frame of another format copies size
// bytes (NULL for size 0).
QelVideoFrame* QelVideoFrameConstruct_(QelVideoFrame* frame, const void* data, QelSizeT size,
                                       uint8_t isStatic, const QelMediaFormat* mediaFormat,
                                       int32_t width, int32_t height, uint32_t parNumerator,
                                       uint32_t parDenominator, QelTime elapsedTime,
                                       QelTime timestamp, QelAllocator* allocator);
QelVideoFrame* QelVideoFrameConstructDefault(QelVideoFrame* frame, QelAllocator* allocator);
QelVideoFrame* QelVideoFrameConstructFromStaticBuffer(
    QelVideoFrame* frame, const void* buffer, QelSizeT size, const QelMediaFormat* mediaFormat,
    int32_t width, int32_t height, uint32_t parNumerator, uint32_t parDenominator,
    QelTime elapsedTime, QelTime timestamp, QelAllocator* allocator);
QelVideoFrame* QelVideoFrameConstructFromContiguousBuffer(
    QelVideoFrame* frame, const void* buffer, QelSizeT size, const QelMediaFormat* mediaFormat,
    int32_t width, int32_t height, uint32_t parNumerator, uint32_t parDenominator,
    QelTime elapsedTime, QelTime timestamp, QelAllocator* allocator);
QelVideoFrame* QelVideoFrameConstructCopy(QelVideoFrame* frame, const QelVideoFrame* other);
// NULL when an allocation fails; the frame is then unchanged.
QelVideoFrame* QelVideoFrameAssign(QelVideoFrame* frame, const QelVideoFrame* other);
void QelVideoFrameDestruct(QelVideoFrame* frame);

const QelMediaFormat* QelVideoFrameGetFormat(const QelVideoFrame* frame);
QelAllocator* QelVideoFrameGetAllocator(const QelVideoFrame* frame);
// The QelYuv420Image of a "*420" frame, else the data bytes; NULL when empty.
void* QelVideoFrameGetFrame(const QelVideoFrame* frame);
QelMediaFrame* QelVideoFrameGetBase(QelVideoFrame* frame);
// The frame when the media frame is a video frame, else NULL.
QelVideoFrame* QelVideoFrameCastFromMediaFrame(QelMediaFrame* frame);
QelSizeT QelVideoFrameGetSize(const QelVideoFrame* frame);
int32_t QelVideoFrameGetWidth(const QelVideoFrame* frame);
int32_t QelVideoFrameGetHeight(const QelVideoFrame* frame);
void QelVideoFrameGetPixelAspectRatio(const QelVideoFrame* frame, uint32_t* numerator,
                                      uint32_t* denominator);
QelTime QelVideoFrameGetElapsedTime(const QelVideoFrame* frame);
QelTime QelVideoFrameGetTimeStamp(const QelVideoFrame* frame);
// False when the mime type cannot be copied; nothing changes then.
bool QelVideoFrameSetCodec(QelVideoFrame* frame, const QelString* mimeType, uintptr_t codecData);
const QelString* QelVideoFrameGetCodecMimeType(const QelVideoFrame* frame);
uintptr_t QelVideoFrameGetCodecData(const QelVideoFrame* frame);
bool QelVideoFrameSetRotation(QelVideoFrame* frame, uint32_t rotation);
uint32_t QelVideoFrameGetRotation(const QelVideoFrame* frame);
bool QelVideoFrameSetMirrored(QelVideoFrame* frame, bool mirrored);
bool QelVideoFrameGetMirrored(const QelVideoFrame* frame);
bool QelVideoFrameSetInterpolated(QelVideoFrame* frame, bool interpolated);
bool QelVideoFrameGetInterpolated(const QelVideoFrame* frame);
bool QelVideoFrameSetQuality(QelVideoFrame* frame, uint32_t quality);
uint32_t QelVideoFrameGetQuality(const QelVideoFrame* frame);
