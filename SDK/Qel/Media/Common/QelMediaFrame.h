#pragma once
// The common base of every unit of media handed between capture, codecs, the
// media session and rendering. Audio and video frames embed it as their first
// member and add their own fields.
//
// A frame either points to an object it does not own (reference mode: decoded
// pictures and PCM blocks travel this way without being copied) or owns a
// reference-counted data buffer holding a copy of the bytes (copy mode: coded
// payloads). Copies of a copy-mode frame share the buffer's storage.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

// Values of `ownership`.
enum
{
    QEL_MEDIA_FRAME_COPY = 0,      // the frame owns a data buffer with a copy of the bytes
    QEL_MEDIA_FRAME_REFERENCE = 1, // the frame only points to the caller's object
};

// Values of `sourceType` (the media type numbers of the session).
enum
{
    QEL_MEDIA_FRAME_SOURCE_VIDEO = 0,
    QEL_MEDIA_FRAME_SOURCE_AUDIO = 1,
};

struct QelMediaFrame
{
    QelAllocator* allocator; // also allocates the owned buffer header
    uint32_t sourceType;     // 0 video, 1 audio
    QelMediaFormat format;   // "*PCM", "*420" or a coded format
    void* frame;             // reference mode: the caller's object; copy mode: a QelDataBuffer*
    QelSizeT size;           // bytes of content as given at construction
    uint8_t ownership;       // QEL_MEDIA_FRAME_REFERENCE or QEL_MEDIA_FRAME_COPY
};

// Copy mode needs size > 0; any other ownership value fails. NULL on failure
// (nothing is left allocated).
QelMediaFrame* QelMediaFrameConstruct(QelMediaFrame* frame, const void* data, QelSizeT size,
                                      uint8_t ownership, const QelMediaFormat* format,
                                      uint32_t sourceType, QelAllocator* allocator);
// A copy-mode copy shares the other's storage; a reference-mode copy points to
// the same object.
QelMediaFrame* QelMediaFrameConstructCopy(QelMediaFrame* frame, const QelMediaFrame* other);
QelMediaFrame* QelMediaFrameAssign(QelMediaFrame* frame, const QelMediaFrame* other);
void QelMediaFrameDestruct(QelMediaFrame* frame);

// Reference mode: the object; copy mode: the first byte of the owned copy.
void* QelMediaFrameGetFrame(const QelMediaFrame* frame);
// Replaces the pointer without any change of ownership (derived frame types
// use it after copying the object they reference).
void QelMediaFrameSetFrame(QelMediaFrame* frame, void* object);
uint32_t QelMediaFrameGetSourceType(const QelMediaFrame* frame);
const QelMediaFormat* QelMediaFrameGetFrameFormat(const QelMediaFrame* frame);
QelSizeT QelMediaFrameGetSize(const QelMediaFrame* frame);
QelAllocator* QelMediaFrameGetAllocator(const QelMediaFrame* frame);
