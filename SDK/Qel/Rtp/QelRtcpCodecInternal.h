#pragma once
// What the RTCP body codecs share: the dispatch rows, the bounded reader,
// the header writer and the slot functions of every body type.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "QelRtcpPacket.h"
#include "QelRtpBytes.h"
#include "SDK/Qel/Os/QelAssert.h"

#define QEL_RTCP_HEADER_LENGTH 4

// One row of a dispatch table: the type value it serves (PT, FMT or AFB
// subtype; 0 for an empty row) and the eight operations in slot order.
struct QelRtcpSubpacketFunctions_
{
    int type;
    QelRtcpSubpacket* (*constructCopyAllocator)(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src,
                                                QelAllocator* allocator);
    void (*destructWrap)(QelRtcpSubpacket* sub);
    QelRtcpSubpacket* (*assignWrap)(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src);
    QelAllocator* (*getAllocatorWrap)(const QelRtcpSubpacket* sub);
    bool (*writePacket)(const QelRtcpSubpacket* sub, QelString* bytes);
    size_t (*getPacketLength)(const QelRtcpSubpacket* sub);
    // Constructs the body from bytes[begin, end) (the part after the header);
    // false on malformed input, nothing then left constructed.
    bool (*constructFromBuffer)(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                size_t end, int pt, int count, QelAllocator* allocator);
    // The same into an existing body of an equivalent type, reusing its
    // storage; on failure the body stays destructible.
    bool (*assignFromBuffer)(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                             size_t end, int pt, int count);
};

const QelRtcpSubpacketFunctions_* QelRtcpGetSubpacketFunctionsByType_(int pt);
bool QelRtcpSubpacketTypesAreEquivalent_(int a, int b);

// Replaces a subpacket that could not be re-built by an empty unknown body,
// so that it can still be destroyed with its packet.
void QelRtcpSubpacketMakeEmpty_(QelRtcpSubpacket* sub, QelAllocator* allocator);

// Reads big-endian fields from [pos, end), end being the lesser of the
// body's and the datagram's end. Every read checks its octets first.
struct QelRtcpReader_
{
    const uint8_t* bytes;
    size_t pos;
    size_t end;

    QelRtcpReader_(const QelString* s, size_t begin, size_t bodyEnd)
        : bytes(reinterpret_cast<const uint8_t*>(QelStringGetCStr(s))),
          end(std::min(bodyEnd, s->length))
    {
        pos = std::min(begin, end);
    }
    size_t Remaining() const { return end - pos; }
    bool AtEnd() const { return pos == end; }
    const uint8_t* Cursor() const { return bytes + pos; }
    bool Skip(size_t n)
    {
        if (Remaining() < n)
            return false;
        pos += n;
        return true;
    }
    bool Read8(uint8_t* v)
    {
        if (Remaining() < 1)
            return false;
        *v = bytes[pos++];
        return true;
    }
    bool Read16(uint16_t* v)
    {
        if (Remaining() < 2)
            return false;
        const uint8_t* p = bytes + pos;
        *v = QelReadUint16(&p);
        pos += 2;
        return true;
    }
    bool Read32(uint32_t* v)
    {
        if (Remaining() < 4)
            return false;
        const uint8_t* p = bytes + pos;
        *v = QelReadUint32(&p);
        pos += 4;
        return true;
    }
    // n octets into a string.
    bool ReadString(size_t n, QelString* out)
    {
        if (Remaining() < n ||
            QelStringAssignCStrLen(out, reinterpret_cast<const char*>(bytes + pos), n) == nullptr)
            return false;
        pos += n;
        return true;
    }
};

// Appends length zero octets to the string, writes the common header (count,
// PT, length in words minus one) into the first four and returns the cursor
// after them; NULL when the string cannot grow. A count of 32 or more or a
// length that is not a multiple of 4 in 4..262144 is a programming error.
uint8_t* QelRtcpWriteSubpacketHeader_(QelString* bytes, unsigned count, int pt, size_t length);

inline void QelRtcpWriteString_(uint8_t** cursor, const QelString* s)
{
    for (size_t i = 0; i < s->length; ++i)
        *(*cursor)++ = static_cast<uint8_t>(s->data[i]);
}

inline size_t QelRtcpRoundUp4_(size_t n)
{
    return (n + 3) & ~size_t(3);
}

// Asserts that a subpacket has the type a slot serves (any unknown PT for
// the value 0).
#define QEL_RTCP_CHECK_TYPE_(sub, value)                                                           \
    QEL_ASSERT(QelRtcpSubpacketTypesAreEquivalent_((sub)->type, (value)))

// Slot functions of the body types (named by type and slot).
#define QEL_RTCP_DECLARE_SLOTS_(T)                                                                 \
    QelRtcpSubpacket* T##ConstructCopyAllocator(                                                   \
        QelRtcpSubpacket* dst, const QelRtcpSubpacket* src, QelAllocator* allocator);              \
    void T##DestructWrap(QelRtcpSubpacket* sub);                                                   \
    QelRtcpSubpacket* T##AssignWrap(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src);           \
    QelAllocator* T##GetAllocatorWrap(const QelRtcpSubpacket* sub);                                \
    bool T##WritePacket(const QelRtcpSubpacket* sub, QelString* bytes);                            \
    size_t T##GetPacketLength(const QelRtcpSubpacket* sub);                                        \
    bool T##ConstructFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,       \
                                size_t end, int pt, int count, QelAllocator* allocator);           \
    bool T##AssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,          \
                             size_t end, int pt, int count);

QEL_RTCP_DECLARE_SLOTS_(QelRtcpSr)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpRr)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpSdes)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpBye)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpApp)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpUnknown)

// Shared by SR and RR.
bool QelRtcpAssignReportBlockFromBuffer(QelRtcpReportBlock* block, QelRtcpReader_* reader);
void QelRtcpWriteReportBlockToBuffer(const QelRtcpReportBlock* block, uint8_t** cursor);

// Generates the four generic slots of a body type T held in member m of the
// subpacket, whose type value is V: copy with allocator, destruct, assign and
// allocator, each checking the type first.
#define QEL_RTCP_DEFINE_GENERIC_SLOTS_(T, m, V)                                                    \
    QelRtcpSubpacket* T##ConstructCopyAllocator(                                                   \
        QelRtcpSubpacket* dst, const QelRtcpSubpacket* src, QelAllocator* allocator)               \
    {                                                                                              \
        QEL_RTCP_CHECK_TYPE_(src, V);                                                              \
        if (allocator == T##GetAllocator(&src->m))                                                 \
            return T##ConstructCopy(&dst->m, &src->m) ? dst : nullptr;                             \
        if (!T##ConstructDefault(&dst->m, allocator))                                              \
            return nullptr;                                                                        \
        if (!T##Assign(&dst->m, &src->m))                                                          \
        {                                                                                          \
            T##Destruct(&dst->m);                                                                  \
            return nullptr;                                                                        \
        }                                                                                          \
        return dst;                                                                                \
    }                                                                                              \
    void T##DestructWrap(QelRtcpSubpacket* sub)                                                    \
    {                                                                                              \
        QEL_RTCP_CHECK_TYPE_(sub, V);                                                              \
        T##Destruct(&sub->m);                                                                      \
    }                                                                                              \
    QelRtcpSubpacket* T##AssignWrap(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src)            \
    {                                                                                              \
        QEL_RTCP_CHECK_TYPE_(dst, V);                                                              \
        QEL_RTCP_CHECK_TYPE_(src, V);                                                              \
        return T##Assign(&dst->m, &src->m) ? dst : nullptr;                                        \
    }                                                                                              \
    QelAllocator* T##GetAllocatorWrap(const QelRtcpSubpacket* sub)                                 \
    {                                                                                              \
        QEL_RTCP_CHECK_TYPE_(sub, V);                                                              \
        return T##GetAllocator(&sub->m);                                                           \
    }                                                                                              \
    bool T##ConstructFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,       \
                                size_t end, int pt, int count, QelAllocator* allocator)            \
    {                                                                                              \
        if (!T##ConstructDefault(&sub->m, allocator))                                              \
            return false;                                                                          \
        if (!T##AssignFromBuffer(sub, bytes, begin, end, pt, count))                               \
        {                                                                                          \
            T##Destruct(&sub->m);                                                                  \
            return false;                                                                          \
        }                                                                                          \
        return true;                                                                               \
    }
