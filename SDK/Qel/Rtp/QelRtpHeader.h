#pragma once
// QelRtpHeader: the in-memory RTP fixed header (RFC 3550 section 5.1) with up
// to 15 contributing sources and one header extension, and its byte form.
//
// A header belongs to one owner at a time; nothing here locks.
#include <cstddef>
#include <cstdint>

#include "QelRtpSourceId.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelTime.h"

#define QEL_RTP_MAX_CONTRIBUTING_SOURCES 15
#define QEL_RTP_FIXED_HEADER_LENGTH 12

struct QelRtpHeader
{
    bool padding;
    bool extension;
    bool marker;
    uint8_t payloadType;
    uint16_t sequenceNumber;
    uint16_t extensionProfile;
    uint32_t timestamp;
    QelRtpSourceId sourceId;
    uint8_t contributingSourceCount;
    // 15 entries from the allocator, taken when the first one is stored.
    QelRtpSourceId* contributingSources;
    // The extension body without its 4-octet header; shared between copies.
    QelDataBuffer extensionData;
    QelAllocator* allocator;
    // Made, received or captured (monotonic); INT64_MAX means unknown.
    QelTime creationTime;
};

QelRtpHeader* QelRtpHeaderConstruct(QelRtpHeader* header, QelAllocator* allocator);
QelRtpHeader* QelRtpHeaderConstructCopy(QelRtpHeader* dst, const QelRtpHeader* src);
QelRtpHeader* QelRtpHeaderAssign(QelRtpHeader* dst, const QelRtpHeader* src);
void QelRtpHeaderDestruct(QelRtpHeader* header);

// Sets X and the profile. A body whose length is not a multiple of 4 is
// completed with zero octets (in the data's storage when it has room there,
// else in new storage); false when an allocation or copy on write fails.
bool QelRtpHeaderSetExtension(QelRtpHeader* header, uint16_t profile, const QelDataBuffer* data);
// False when X is clear (or the data cannot be shared).
bool QelRtpHeaderGetExtension(const QelRtpHeader* header, uint16_t* profileOut,
                              QelDataBuffer* dataOut);
// Clears X only: the body stays attached but is no longer encoded.
void QelRtpHeaderRemoveExtension(QelRtpHeader* header);

// False when 15 are present or the storage cannot be allocated.
bool QelRtpHeaderAddContributingSource(QelRtpHeader* header, QelRtpSourceId csrc);
void QelRtpHeaderClearContributingSources(QelRtpHeader* header);
unsigned QelRtpHeaderGetNumContributingSources(const QelRtpHeader* header);
QelRtpSourceId QelRtpHeaderGetContributingSource(const QelRtpHeader* header, unsigned index);

// 12 + 4 x CSRC count (+ 4 + extension body length when X is set).
size_t QelRtpHeaderGetEncodedLength(const QelRtpHeader* header);
// Writes the byte form (the buffer holds QelRtpHeaderGetEncodedLength octets)
// and returns the position after it. No padding octets are written, so the P
// bit is never set: a receiver would otherwise strip payload octets.
uint8_t* QelRtpHeaderToBuf(const QelRtpHeader* header, uint8_t* buffer);
// Parses a received packet; on success the extension body and payloadOut are
// views into the packet's storage. False for a malformed packet (the fields
// read so far stay in the header).
bool QelRtpHeaderFromBuf(QelRtpHeader* header, const QelDataBuffer* packet,
                         QelDataBuffer* payloadOut);

inline bool QelRtpHeaderHasPadding(const QelRtpHeader* h)
{
    return h->padding;
}
inline void QelRtpHeaderSetPadding(QelRtpHeader* h, bool value)
{
    h->padding = value;
}
inline bool QelRtpHeaderHasExtension(const QelRtpHeader* h)
{
    return h->extension;
}
inline bool QelRtpHeaderHasMarker(const QelRtpHeader* h)
{
    return h->marker;
}
inline void QelRtpHeaderSetMarker(QelRtpHeader* h, bool value)
{
    h->marker = value;
}
inline uint8_t QelRtpHeaderGetPayloadType(const QelRtpHeader* h)
{
    return h->payloadType;
}
inline void QelRtpHeaderSetPayloadType(QelRtpHeader* h, uint8_t value)
{
    h->payloadType = value;
}
inline uint16_t QelRtpHeaderGetSequenceNumber(const QelRtpHeader* h)
{
    return h->sequenceNumber;
}
inline void QelRtpHeaderSetSequenceNumber(QelRtpHeader* h, uint16_t value)
{
    h->sequenceNumber = value;
}
inline void QelRtpHeaderIncrementSequenceNumber(QelRtpHeader* h)
{
    h->sequenceNumber = static_cast<uint16_t>(h->sequenceNumber + 1);
}
inline uint32_t QelRtpHeaderGetTimestamp(const QelRtpHeader* h)
{
    return h->timestamp;
}
inline void QelRtpHeaderSetTimestamp(QelRtpHeader* h, uint32_t value)
{
    h->timestamp = value;
}
inline void QelRtpHeaderAdvanceTimestamp(QelRtpHeader* h, uint32_t delta)
{
    h->timestamp += delta;
}
inline QelRtpSourceId QelRtpHeaderGetSourceId(const QelRtpHeader* h)
{
    return h->sourceId;
}
inline void QelRtpHeaderSetSourceId(QelRtpHeader* h, QelRtpSourceId value)
{
    h->sourceId = value;
}
inline QelTime QelRtpHeaderGetCreationTime(const QelRtpHeader* h)
{
    return h->creationTime;
}
inline void QelRtpHeaderSetCreationTime(QelRtpHeader* h, QelTime value)
{
    h->creationTime = value;
}
inline QelAllocator* QelRtpHeaderGetAllocator(const QelRtpHeader* h)
{
    return h->allocator;
}
