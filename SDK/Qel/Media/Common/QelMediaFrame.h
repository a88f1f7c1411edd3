#pragma once
// Stand-in for the media frame of the media-session module, which replaces
// this header and its source when it lands: the record and the five
// operations that audio and video frames build on, nothing more.
//
// A media frame holds either a caller's object or buffer by pointer (static
// frame) or a reference-counted data buffer it owns (copied frame).
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

enum
{
    QEL_MEDIA_TYPE_VIDEO = 0,
    QEL_MEDIA_TYPE_AUDIO = 1,
};

struct QelMediaFrame
{
    QelAllocator* allocator;
    uint32_t mediaType; // QEL_MEDIA_TYPE_*
    QelMediaFormat mediaFormat;
    void* data;       // static: the caller's pointer; copied: an owned QelDataBuffer
    QelSizeT size;    // bytes
    uint8_t isStatic; // 1: keep the pointer, 0: own a copy
};

// A static frame keeps `data`; a copied frame copies size bytes into a data
// buffer of its own. NULL on allocation failure, for a copied frame of size 0
// and for a static flag other than 0 or 1.
QelMediaFrame* QelMediaFrameConstruct(QelMediaFrame* frame, const void* data, QelSizeT size,
                                      uint8_t isStatic, const QelMediaFormat* mediaFormat,
                                      uint32_t mediaType, QelAllocator* allocator);
// A copied frame's copy shares the other's storage. NULL on failure.
QelMediaFrame* QelMediaFrameConstructCopy(QelMediaFrame* frame, const QelMediaFrame* other);
// NULL on failure, the frame unchanged.
QelMediaFrame* QelMediaFrameAssign(QelMediaFrame* frame, const QelMediaFrame* other);
void QelMediaFrameDestruct(QelMediaFrame* frame);
// The object of a static frame, the bytes of a copied one (NULL when empty).
void* QelMediaFrameGetFrame(const QelMediaFrame* frame);
