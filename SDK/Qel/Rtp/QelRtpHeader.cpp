/*
 * Builds, copies, edits, serialises and parses the header of an RTP packet. A header owns two
 * variable parts, the extension body in a data buffer and an array of contributing sources that is
 * allocated on first need from the header's allocator. The extension flag and the source count
 * decide what counts as present, so either part may keep storage while it is logically absent.
 * Writing needs a buffer sized beforehand by the encoded length, while parsing checks each part
 * against the packet size before reading it and then hands out the payload without its padding.
 */
#include "QelRtpHeader.h"

#include <cstring>

#include "QelRtpBytes.h"

namespace
{

// The array has this full size whatever the count, so copies between headers and the deallocation
// can use one constant.
constexpr size_t kCsrcStorageSize = QEL_RTP_MAX_CONTRIBUTING_SOURCES * sizeof(QelRtpSourceId);

// Does nothing when the array exists, so callers may repeat it; false means the allocation failed
// and the pointer is still null.
bool EnsureCsrcStorage(QelRtpHeader* header)
{
    if (header->contributingSources == nullptr)
        header->contributingSources =
            static_cast<QelRtpSourceId*>(QelAllocatorAllocate(header->allocator, kCsrcStorageSize));
    return header->contributingSources != nullptr;
}

// Leaves the count alone; resetting the pointer makes a second release harmless and lets
// EnsureCsrcStorage allocate again.
void ReleaseCsrcStorage(QelRtpHeader* header)
{
    if (header->contributingSources != nullptr)
        QelAllocatorDeallocate(header->allocator, header->contributingSources, kCsrcStorageSize);
    header->contributingSources = nullptr;
}

} // namespace

QelRtpHeader* QelRtpHeaderConstruct(QelRtpHeader* header, QelAllocator* allocator)
{
    header->padding = false;
    header->extension = false;
    header->marker = false;
    header->payloadType = 0;
    header->sequenceNumber = 0;
    header->extensionProfile = 0;
    header->timestamp = 0;
    header->sourceId = 0;
    header->contributingSourceCount = 0;
    header->contributingSources = nullptr;
    QelDataBufferConstruct(&header->extensionData, 0, allocator);
    header->allocator = allocator;
    header->creationTime = QelTimeGetCurrentMonotonicTime();
    return header;
}

// The copy takes over the source's allocator and creation time. On a null return dst holds nothing
// that needs destruction.
QelRtpHeader* QelRtpHeaderConstructCopy(QelRtpHeader* dst, const QelRtpHeader* src)
{
    *dst = *src;
    // The struct copy duplicated the source's pointer; without this reset both headers would
    // release the same array.
    dst->contributingSources = nullptr;
    QelDataBufferConstructCopy(&dst->extensionData, &src->extensionData);
    if (src->contributingSources != nullptr)
    {
        if (!EnsureCsrcStorage(dst))
        {
            QelDataBufferDestruct(&dst->extensionData);
            return nullptr;
        }
        memcpy(dst->contributingSources, src->contributingSources, kCsrcStorageSize);
    }
    return dst;
}

// Keeps dst's own allocator. The plain fields are copied only after the steps that can fail, so
// the source count never exceeds what the array holds.
QelRtpHeader* QelRtpHeaderAssign(QelRtpHeader* dst, const QelRtpHeader* src)
{
    if (dst == src)
        return dst;
    if (QelDataBufferAssign(&dst->extensionData, &src->extensionData) == nullptr)
        return nullptr;
    if (src->contributingSources != nullptr)
    {
        if (!EnsureCsrcStorage(dst))
            return nullptr;
        memcpy(dst->contributingSources, src->contributingSources, kCsrcStorageSize);
    }
    else
    {
        ReleaseCsrcStorage(dst);
    }
    dst->padding = src->padding;
    dst->extension = src->extension;
    dst->marker = src->marker;
    dst->payloadType = src->payloadType;
    dst->sequenceNumber = src->sequenceNumber;
    dst->extensionProfile = src->extensionProfile;
    dst->timestamp = src->timestamp;
    dst->sourceId = src->sourceId;
    dst->contributingSourceCount = src->contributingSourceCount;
    dst->creationTime = src->creationTime;
    return dst;
}

void QelRtpHeaderDestruct(QelRtpHeader* header)
{
    QelDataBufferDestruct(&header->extensionData);
    ReleaseCsrcStorage(header);
}

// Accepts a body of any length and stores whole 32-bit words, because the wire format counts the
// extension in words. The flag and profile change only once the body is in place.
bool QelRtpHeaderSetExtension(QelRtpHeader* header, uint16_t profile, const QelDataBuffer* data)
{
    const size_t length = QelDataBufferGetLength(data);
    if (length % 4 == 0)
    {
        if (QelDataBufferAssign(&header->extensionData, data) == nullptr)
            return false;
    }
    else
    {
        // The body is completed with zero octets to a whole number of words.
        // Where the data's storage has room behind the view it is written
        // there (after a copy on write when shared); else new storage of
        // exactly the padded length comes from the header's allocator.
        const size_t padded = (length + 3) & ~size_t(3);
        QelAllocator* allocator = QelDataBufferGetCapacity(data) >= padded
                                      ? QelDataBufferGetAllocator(data)
                                      : header->allocator;
        QelDataBuffer body;
        QelDataBufferConstructCopy(&body, data);
        if (!QelDataBufferEnsureExclusiveCapacity(&body, padded, allocator))
        {
            QelDataBufferDestruct(&body);
            return false;
        }
        memset(QelDataBufferGetData(&body) + length, 0, padded - length);
        QelDataBufferSetLength(&body, padded);
        // After the swap body holds the previous extension data, which the destruction below
        // releases.
        QelDataBufferSwap(&header->extensionData, &body);
        QelDataBufferDestruct(&body);
    }
    header->extension = true;
    header->extensionProfile = profile;
    return true;
}

// Both outputs stay untouched when there is no extension; the profile is written only after the
// data was assigned.
bool QelRtpHeaderGetExtension(const QelRtpHeader* header, uint16_t* profileOut,
                              QelDataBuffer* dataOut)
{
    if (!header->extension)
        return false;
    if (QelDataBufferAssign(dataOut, &header->extensionData) == nullptr)
        return false;
    *profileOut = header->extensionProfile;
    return true;
}

// Clears only the flag, which the length, the writer and the getter test; the stored body remains
// until it is replaced or destructed.
void QelRtpHeaderRemoveExtension(QelRtpHeader* header)
{
    header->extension = false;
}

// The limit is tested first, so a full header is refused without touching storage.
bool QelRtpHeaderAddContributingSource(QelRtpHeader* header, QelRtpSourceId csrc)
{
    if (header->contributingSourceCount >= QEL_RTP_MAX_CONTRIBUTING_SOURCES ||
        !EnsureCsrcStorage(header))
        return false;
    header->contributingSources[header->contributingSourceCount++] = csrc;
    return true;
}

// Keeps the array for later additions.
void QelRtpHeaderClearContributingSources(QelRtpHeader* header)
{
    header->contributingSourceCount = 0;
}

unsigned QelRtpHeaderGetNumContributingSources(const QelRtpHeader* header)
{
    return header->contributingSourceCount;
}

// The index is not checked and must be below the count; before any source was added the array may
// be null.
QelRtpSourceId QelRtpHeaderGetContributingSource(const QelRtpHeader* header, unsigned index)
{
    return header->contributingSources[index];
}

// With 2 sources and an 8-octet extension body this is 12 + 8 + 4 + 8 = 32 octets.
size_t QelRtpHeaderGetEncodedLength(const QelRtpHeader* header)
{
    size_t length = QEL_RTP_FIXED_HEADER_LENGTH + 4 * size_t(header->contributingSourceCount);
    if (header->extension)
        length += 4 + QelDataBufferGetLength(&header->extensionData);
    return length;
}

// Returns the position just past the header, where the payload can follow. The buffer must have
// room for QelRtpHeaderGetEncodedLength octets, since nothing here checks it.
uint8_t* QelRtpHeaderToBuf(const QelRtpHeader* header, uint8_t* buffer)
{
    uint8_t* p = buffer;
    // 0x80 is version 2 in the top two bits; an extension and 2 sources give 0x80 | 0x10 | 2 =
    // 0x92.
    QelWriteUint8(&p, static_cast<uint8_t>(0x80 | (header->extension ? 0x10 : 0) |
                                           (header->contributingSourceCount & 0x0F)));
    QelWriteUint8(&p,
                  static_cast<uint8_t>((header->marker ? 0x80 : 0) | (header->payloadType & 0x7F)));
    QelWriteUint16(&p, header->sequenceNumber);
    QelWriteUint32(&p, header->timestamp);
    QelWriteUint32(&p, header->sourceId);
    for (unsigned i = 0; i < header->contributingSourceCount; ++i)
        QelWriteUint32(&p, header->contributingSources[i]);
    if (header->extension)
    {
        const size_t length = QelDataBufferGetLength(&header->extensionData);
        QelWriteUint16(&p, header->extensionProfile);
        // The length field counts words and leaves out the 4 octets of profile and length, so an
        // 8-octet body is written as 2.
        QelWriteUint16(&p, static_cast<uint16_t>(length / 4));
        if (length != 0)
            memcpy(p, QelDataBufferGetDataConst(&header->extensionData), length);
        p += length;
    }
    return p;
}

// Fields are stored as they are read, so after a false return the header may be partly overwritten
// and should not be used as a parsed one.
bool QelRtpHeaderFromBuf(QelRtpHeader* header, const QelDataBuffer* packet,
                         QelDataBuffer* payloadOut)
{
    header->creationTime = QelTimeGetCurrentMonotonicTime();
    const size_t size = QelDataBufferGetLength(packet);
    if (size < QEL_RTP_FIXED_HEADER_LENGTH)
        return false;
    const uint8_t* const bytes = QelDataBufferGetDataConst(packet);
    const uint8_t* p = bytes;
    const uint8_t first = QelReadUint8(&p);
    if ((first & 0xC0) != 0x80)
        return false;
    const uint8_t second = QelReadUint8(&p);
    header->padding = (first & 0x20) != 0;
    header->extension = (first & 0x10) != 0;
    header->marker = (second & 0x80) != 0;
    header->payloadType = second & 0x7F;
    header->sequenceNumber = QelReadUint16(&p);
    header->timestamp = QelReadUint32(&p);
    header->sourceId = QelReadUint32(&p);

    const unsigned csrcCount = first & 0x0F;
    if (csrcCount != 0)
    {
        // The octets consumed never exceed size at this point, so the unsigned subtraction cannot
        // wrap.
        if (size - (p - bytes) < 4 * size_t(csrcCount) || !EnsureCsrcStorage(header))
            return false;
        for (unsigned i = 0; i < csrcCount; ++i)
            header->contributingSources[i] = QelReadUint32(&p);
    }
    // Set only after the array was filled; zero sources leave an existing array allocated.
    header->contributingSourceCount = static_cast<uint8_t>(csrcCount);

    if (header->extension)
    {
        if (size - (p - bytes) < 4)
            return false;
        header->extensionProfile = QelReadUint16(&p);
        const size_t length = 4 * size_t(QelReadUint16(&p));
        if (size - (p - bytes) < length ||
            QelDataBufferAssignSubbuffer(&header->extensionData, packet, p - bytes, length) ==
                nullptr)
            return false;
        p += length;
    }

    size_t payloadLength = size - (p - bytes);
    if (header->padding)
    {
        // The last octet counts the padding octets, itself included: it
        // must be at least 1 and lie within the payload (all of it is
        // padding when it equals the payload length).
        const size_t count = bytes[size - 1];
        if (count == 0 || count > payloadLength)
            return false;
        // With 10 octets left and a last octet of 4, the payload is the first 6.
        payloadLength -= count;
    }
    return QelDataBufferAssignSubbuffer(payloadOut, packet, p - bytes, payloadLength) != nullptr;
}
