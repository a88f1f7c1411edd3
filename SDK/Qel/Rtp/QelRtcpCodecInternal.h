#pragma once
// What the RTCP body codecs share: the dispatch rows, the bounded reader,
// the header writer and the slot functions of every body type.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "QelRtcpPacket.h"
#include "QelRtpBytes.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"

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

// A table row of the body type T serving the value V.
#define QEL_RTCP_ROW_(T, V)                                                                        \
    {                                                                                              \
        V, T##ConstructCopyAllocator, T##DestructWrap, T##AssignWrap, T##GetAllocatorWrap,         \
            T##WritePacket, T##GetPacketLength, T##ConstructFromBuffer, T##AssignFromBuffer        \
    }

// The row serving value in a table of size rows indexed by value - first;
// the unknown row when the value is out of range or its row is empty.
inline const QelRtcpSubpacketFunctions_*
QelRtcpLookupRow_(const QelRtcpSubpacketFunctions_* table, int size, int first, int value,
                  const QelRtcpSubpacketFunctions_* unknown)
{
    if (value >= first && value < first + size)
    {
        const QelRtcpSubpacketFunctions_* row = &table[value - first];
        if (row->type != 0)
        {
            QEL_ASSERT(row->type == value);
            return row;
        }
    }
    return unknown;
}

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

// Default-constructs a body, with the allocator when its type takes one
// (bodies without variable-size members take none).
template <class T>
inline T* QelRtcpConstructBody_(T* body, QelAllocator* allocator,
                                T* (*construct)(T*, QelAllocator*))
{
    return construct(body, allocator);
}
template <class T> inline T* QelRtcpConstructBody_(T* body, QelAllocator*, T* (*construct)(T*))
{
    return construct(body);
}

// Generates the generic slots of a body type T held at sub->m: copy with
// allocator, destruct, assign, allocator and construct-from-buffer, each
// checking the subpacket's kind first with Check(sub).
#define QEL_RTCP_DEFINE_BODY_SLOTS_(T, m, Check)                                                   \
    QelRtcpSubpacket* T##ConstructCopyAllocator(                                                   \
        QelRtcpSubpacket* dst, const QelRtcpSubpacket* src, QelAllocator* allocator)               \
    {                                                                                              \
        Check(src);                                                                                \
        if (allocator == T##GetAllocator(&src->m))                                                 \
            return T##ConstructCopy(&dst->m, &src->m) ? dst : nullptr;                             \
        if (!QelRtcpConstructBody_(&dst->m, allocator, T##ConstructDefault))                       \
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
        Check(sub);                                                                                \
        T##Destruct(&sub->m);                                                                      \
    }                                                                                              \
    QelRtcpSubpacket* T##AssignWrap(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src)            \
    {                                                                                              \
        Check(dst);                                                                                \
        Check(src);                                                                                \
        return T##Assign(&dst->m, &src->m) ? dst : nullptr;                                        \
    }                                                                                              \
    QelAllocator* T##GetAllocatorWrap(const QelRtcpSubpacket* sub)                                 \
    {                                                                                              \
        Check(sub);                                                                                \
        return T##GetAllocator(&sub->m);                                                           \
    }                                                                                              \
    bool T##ConstructFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,       \
                                size_t end, int pt, int count, QelAllocator* allocator)            \
    {                                                                                              \
        if (!QelRtcpConstructBody_(&sub->m, allocator, T##ConstructDefault))                       \
            return false;                                                                          \
        if (!T##AssignFromBuffer(sub, bytes, begin, end, pt, count))                               \
        {                                                                                          \
            T##Destruct(&sub->m);                                                                  \
            return false;                                                                          \
        }                                                                                          \
        return true;                                                                               \
    }

// The generic slots of a body whose kind is its PT alone (V; 0 for any PT
// outside 200..206).
#define QEL_RTCP_DEFINE_GENERIC_SLOTS_(T, m, V)                                                    \
    namespace                                                                                      \
    {                                                                                              \
    void T##Check_(const QelRtcpSubpacket* sub)                                                    \
    {                                                                                              \
        QEL_RTCP_CHECK_TYPE_(sub, V);                                                              \
    }                                                                                              \
    }                                                                                              \
    QEL_RTCP_DEFINE_BODY_SLOTS_(T, m, T##Check_)

// ---------------------------------------------------------------- feedback

// Feedback rows dispatch a second time by FMT (and PSFB AFB a third time by
// the subtype in its "Ze" tag); a value without a filled row selects the
// row of the unknown body.
const QelRtcpSubpacketFunctions_* QelRtcpGetRtpfbFunctionsByType_(int fmt);
const QelRtcpSubpacketFunctions_* QelRtcpGetPsfbFunctionsByType_(int fmt);
const QelRtcpSubpacketFunctions_* QelRtcpGetPsfbAfbFunctionsByType_(int afbType);
bool QelRtcpRtpfbTypesAreEquivalent_(int a, int b);
bool QelRtcpPsfbTypesAreEquivalent_(int a, int b);
bool QelRtcpPsfbAfbTypesAreEquivalent_(int a, int b);

QEL_RTCP_DECLARE_SLOTS_(QelRtcpRtpfb)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfb)

// One level of feedback dispatch (RTPFB or PSFB by FMT, AFB by subtype):
// the value a subpacket holds at this level, the row serving a value, the
// equivalence of two values, and the empty body (without allocation) a
// failed re-construction leaves behind.
struct QelRtcpDispatchLevel_
{
    int (*valueOf)(const QelRtcpSubpacket* sub);
    const QelRtcpSubpacketFunctions_* (*rowFor)(int value);
    bool (*equivalent)(int a, int b);
    void (*makeEmpty)(QelRtcpSubpacket* sub);
};

inline const QelRtcpSubpacketFunctions_* QelRtcpLevelRow_(const QelRtcpDispatchLevel_* level,
                                                          const QelRtcpSubpacket* sub)
{
    return level->rowFor(level->valueOf(sub));
}
QelRtcpSubpacket* QelRtcpLevelConstructCopy_(const QelRtcpDispatchLevel_* level,
                                             QelRtcpSubpacket* dst, const QelRtcpSubpacket* src);
// Equivalent values assign in place; otherwise the body is re-built as a
// copy with the destination's allocator (the source's when it has none).
QelRtcpSubpacket* QelRtcpLevelAssign_(const QelRtcpDispatchLevel_* level, QelRtcpSubpacket* dst,
                                      const QelRtcpSubpacket* src);
// Decodes into an existing body whose value at this level is compared with
// the received one: in place when equivalent, else destroyed and built anew
// with the body's allocator.
bool QelRtcpLevelAssignFromBuffer_(const QelRtcpDispatchLevel_* level, QelRtcpSubpacket* sub,
                                   int value, const QelString* bytes, size_t begin, size_t end,
                                   int pt, int count);

// Writes the common feedback layout (RFC 4585 section 6.1): header with the
// FMT as count, sender and media source (the given one). Returns the cursor
// at the FCI, NULL when the string cannot grow.
uint8_t* QelRtcpWriteFeedbackHeader_(QelString* bytes, int pt, int fmt, uint32_t sender,
                                     uint32_t mediaSource, size_t length);
// Reads the two SSRCs every feedback body begins with.
bool QelRtcpReadFeedbackHeader_(QelRtcpFeedbackHeader* header, QelRtcpReader_* reader, int pt,
                                int fmt);

// The ABAFB delay of both feedback kinds: stored, or the microseconds from
// the capture time to now on the monotonic clock, truncated to 32 bits.
uint32_t QelRtcpAbafbDelay_(bool calculated, uint32_t delay, QelTime timestampTime);

// The family of a feedback body T that holds the header and a vector
// `member` of plain entries E: construct, copy, assign, destruct and the
// setter of the whole vector.
#define QEL_RTCP_DEFINE_ENTRY_BODY_(T, E, member, PT, FMT, Setter)                                 \
    T* T##ConstructDefault(T* body, QelAllocator* allocator)                                       \
    {                                                                                              \
        body->header = QelRtcpFeedbackHeader{PT, FMT, 0, 0};                                       \
        QelVector_##E##ConstructDefault(&body->member, allocator);                                 \
        return body;                                                                               \
    }                                                                                              \
    T* T##ConstructCopy(T* dst, const T* src)                                                      \
    {                                                                                              \
        if (!QelVector_##E##ConstructCopy(&dst->member, &src->member))                             \
            return nullptr;                                                                        \
        dst->header = src->header;                                                                 \
        return dst;                                                                                \
    }                                                                                              \
    T* T##Assign(T* dst, const T* src)                                                             \
    {                                                                                              \
        if (!QelVector_##E##Assign(&dst->member, &src->member))                                    \
            return nullptr;                                                                        \
        dst->header = src->header;                                                                 \
        return dst;                                                                                \
    }                                                                                              \
    void T##Destruct(T* body)                                                                      \
    {                                                                                              \
        QelVector_##E##Destruct(&body->member);                                                    \
    }                                                                                              \
    bool T##Setter(T* body, const QelVector_##E* entries)                                          \
    {                                                                                              \
        return QelVector_##E##Assign(&body->member, entries) != nullptr;                           \
    }

// Writes a feedback body of fixed-size FCI entries (entrySize octets each,
// written by writeEntry) after the header with this media source.
template <class V, class E>
bool QelRtcpWriteEntries_(QelString* bytes, int pt, int fmt, uint32_t sender, uint32_t mediaSource,
                          const V* entries, size_t entrySize,
                          void (*writeEntry)(const E*, uint8_t**))
{
    const size_t count = static_cast<size_t>(entries->end - entries->begin);
    uint8_t* p =
        QelRtcpWriteFeedbackHeader_(bytes, pt, fmt, sender, mediaSource, 12 + entrySize * count);
    if (p == nullptr)
        return false;
    for (const E* e = entries->begin; e != entries->end; ++e)
        writeEntry(e, &p);
    return true;
}

// Reads fixed-size FCI entries until the body (ending at bodyEnd) ends
// exactly; a partial entry, or a body running past the datagram, refuses.
template <class V, class E>
bool QelRtcpReadEntries_(QelRtcpReader_* reader, size_t bodyEnd, V* entries, void (*clear)(V*),
                         bool (*pushBack)(V*, const E*), bool (*readEntry)(E*, QelRtcpReader_*))
{
    clear(entries);
    while (!reader->AtEnd())
    {
        E entry;
        if (!readEntry(&entry, reader) || !pushBack(entries, &entry))
            return false;
    }
    return reader->end == bodyEnd;
}

// A feedback view (QelRtcpRtpfb, QelRtcpPsfb, QelRtcpPsfbAfb) sits at the
// start of its subpacket, whose type field it shares.
template <class T> inline QelRtcpSubpacket* QelRtcpAsSubpacket_(T* view)
{
    return reinterpret_cast<QelRtcpSubpacket*>(view);
}
template <class T> inline const QelRtcpSubpacket* QelRtcpAsSubpacket_(const T* view)
{
    return reinterpret_cast<const QelRtcpSubpacket*>(view);
}

// ConstructCopy, Assign and Destruct of a fixed-size body T.
#define QEL_RTCP_DEFINE_PLAIN_BODY_(T)                                                             \
    T* T##ConstructCopy(T* dst, const T* src)                                                      \
    {                                                                                              \
        *dst = *src;                                                                               \
        return dst;                                                                                \
    }                                                                                              \
    T* T##Assign(T* dst, const T* src)                                                             \
    {                                                                                              \
        *dst = *src;                                                                               \
        return dst;                                                                                \
    }                                                                                              \
    void T##Destruct(T*) {}

// The ABAFB delay accessors of both feedback kinds.
#define QEL_RTCP_DEFINE_ABAFB_DELAY_(T)                                                            \
    uint32_t T##GetDelay(const T* body)                                                            \
    {                                                                                              \
        return QelRtcpAbafbDelay_(body->delayIsCalculated, body->delay, body->timestampTime);      \
    }                                                                                              \
    bool T##SetDelay(T* body, uint32_t delay)                                                      \
    {                                                                                              \
        body->delayIsCalculated = false;                                                           \
        body->delay = delay;                                                                       \
        return true;                                                                               \
    }                                                                                              \
    bool T##SetTimestampTime(T* body, QelTime timestampTime)                                       \
    {                                                                                              \
        body->delayIsCalculated = true;                                                            \
        body->timestampTime = timestampTime;                                                       \
        return true;                                                                               \
    }

// What the unknown body of a feedback kind checks and logs: which FMTs are
// unknown, and the texts (with their categories) for data that is not a
// multiple of 4 octets at construction, an FMT above 31, and such data
// given to the setter.
struct QelRtcpUnknownFeedbackChecks_
{
    bool (*isUnknown)(int fmt);
    QelLogCategory* lengthCategory;
    const char* lengthText;
    QelLogCategory* rangeCategory;
    const char* rangeText;
    QelLogCategory* dataCategory;
    const char* dataText;
};
// The checks of construction: a known FMT, then the data, then the range.
bool QelRtcpUnknownFeedbackConstructible_(const QelRtcpUnknownFeedbackChecks_* checks, int fmt,
                                          const QelString* data);
// The checks of the FMT setter: the range, then a known FMT.
bool QelRtcpUnknownFeedbackFmtValid_(const QelRtcpUnknownFeedbackChecks_* checks, int fmt);
bool QelRtcpUnknownFeedbackDataValid_(const QelRtcpUnknownFeedbackChecks_* checks,
                                      const QelString* data);

// The body T of an unknown FMT of packet type PT, held at sub->m: its
// family, checked by `checks`, and its slots (the FCI octets as they are).
// Check(sub) asserts the subpacket's kind.
#define QEL_RTCP_DEFINE_UNKNOWN_FEEDBACK_(T, FmtType, m, PT, Check, checks)                        \
    T* T##ConstructFull(T* body, FmtType fmt, uint32_t sender, uint32_t mediaSource,               \
                        const QelString* data, QelAllocator* allocator)                            \
    {                                                                                              \
        if (!QelRtcpUnknownFeedbackConstructible_(&checks, fmt, data) ||                           \
            !QelStringConstructCStrLen(&body->data, data->data, data->length, allocator))          \
            return nullptr;                                                                        \
        body->header = QelRtcpFeedbackHeader{PT, fmt, sender, mediaSource};                        \
        return body;                                                                               \
    }                                                                                              \
    bool T##SetFeedbackMessageType(T* body, FmtType fmt)                                           \
    {                                                                                              \
        if (!QelRtcpUnknownFeedbackFmtValid_(&checks, fmt))                                        \
            return false;                                                                          \
        body->header.feedbackMessageType = fmt;                                                    \
        return true;                                                                               \
    }                                                                                              \
    bool T##SetData(T* body, const QelString* data)                                                \
    {                                                                                              \
        return QelRtcpUnknownFeedbackDataValid_(&checks, data) &&                                  \
               QelStringAssign(&body->data, data) != nullptr;                                      \
    }                                                                                              \
    T* T##ConstructDefault(T* body, QelAllocator* allocator)                                       \
    {                                                                                              \
        body->header = QelRtcpFeedbackHeader{PT, 0, 0, 0};                                         \
        QelStringConstructDefault(&body->data, allocator);                                         \
        return body;                                                                               \
    }                                                                                              \
    T* T##ConstructCopy(T* dst, const T* src)                                                      \
    {                                                                                              \
        if (!QelStringConstructCopy(&dst->data, &src->data))                                       \
            return nullptr;                                                                        \
        dst->header = src->header;                                                                 \
        return dst;                                                                                \
    }                                                                                              \
    T* T##Assign(T* dst, const T* src)                                                             \
    {                                                                                              \
        if (!QelStringAssign(&dst->data, &src->data))                                              \
            return nullptr;                                                                        \
        dst->header = src->header;                                                                 \
        return dst;                                                                                \
    }                                                                                              \
    void T##Destruct(T* body)                                                                      \
    {                                                                                              \
        QelStringDestruct(&body->data);                                                            \
    }                                                                                              \
    QEL_RTCP_DECLARE_SLOTS_(T)                                                                     \
    QEL_RTCP_DEFINE_BODY_SLOTS_(T, m, Check)                                                       \
    size_t T##GetPacketLength(const QelRtcpSubpacket* sub)                                         \
    {                                                                                              \
        Check(sub);                                                                                \
        return 12 + sub->m.data.length;                                                            \
    }                                                                                              \
    bool T##WritePacket(const QelRtcpSubpacket* sub, QelString* bytes)                             \
    {                                                                                              \
        const T* body = &sub->m;                                                                   \
        uint8_t* p = QelRtcpWriteFeedbackHeader_(bytes, PT, body->header.feedbackMessageType,      \
                                                 body->header.sender, body->header.mediaSource,    \
                                                 T##GetPacketLength(sub));                         \
        if (p == nullptr)                                                                          \
            return false;                                                                          \
        QelRtcpWriteString_(&p, &body->data);                                                      \
        return true;                                                                               \
    }                                                                                              \
    bool T##AssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,          \
                             size_t end, int pt, int count)                                        \
    {                                                                                              \
        Check(sub);                                                                                \
        QelRtcpReader_ reader(bytes, begin, end);                                                  \
        T* body = &sub->m;                                                                         \
        return QelRtcpReadFeedbackHeader_(&body->header, &reader, pt, count) &&                    \
               reader.Remaining() % 4 == 0 && reader.ReadString(reader.Remaining(), &body->data);  \
    }

// One dispatch level T (the view at sub->m) over `level`: the view's copy,
// assignment, destruction and allocator, and the eight slots of the row
// that dispatches to it. VALUE is the level's value of received octets,
// an expression of bytes, begin, end and count.
#define QEL_RTCP_DEFINE_DISPATCH_LEVEL_(T, level, VALUE)                                           \
    T* T##ConstructCopy(T* dst, const T* src)                                                      \
    {                                                                                              \
        return QelRtcpLevelConstructCopy_(&level, QelRtcpAsSubpacket_(dst),                        \
                                          QelRtcpAsSubpacket_(src))                                \
                   ? dst                                                                           \
                   : nullptr;                                                                      \
    }                                                                                              \
    T* T##Assign(T* dst, const T* src)                                                             \
    {                                                                                              \
        return QelRtcpLevelAssign_(&level, QelRtcpAsSubpacket_(dst), QelRtcpAsSubpacket_(src))     \
                   ? dst                                                                           \
                   : nullptr;                                                                      \
    }                                                                                              \
    void T##Destruct(T* view)                                                                      \
    {                                                                                              \
        T##DestructWrap(QelRtcpAsSubpacket_(view));                                                \
    }                                                                                              \
    QelAllocator* T##GetAllocator(const T* view)                                                   \
    {                                                                                              \
        return T##GetAllocatorWrap(QelRtcpAsSubpacket_(view));                                     \
    }                                                                                              \
    QelRtcpSubpacket* T##ConstructCopyAllocator(                                                   \
        QelRtcpSubpacket* dst, const QelRtcpSubpacket* src, QelAllocator* allocator)               \
    {                                                                                              \
        return QelRtcpLevelRow_(&level, src)->constructCopyAllocator(dst, src, allocator);         \
    }                                                                                              \
    void T##DestructWrap(QelRtcpSubpacket* sub)                                                    \
    {                                                                                              \
        QelRtcpLevelRow_(&level, sub)->destructWrap(sub);                                          \
    }                                                                                              \
    QelRtcpSubpacket* T##AssignWrap(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src)            \
    {                                                                                              \
        return QelRtcpLevelAssign_(&level, dst, src);                                              \
    }                                                                                              \
    QelAllocator* T##GetAllocatorWrap(const QelRtcpSubpacket* sub)                                 \
    {                                                                                              \
        return QelRtcpLevelRow_(&level, sub)->getAllocatorWrap(sub);                               \
    }                                                                                              \
    bool T##WritePacket(const QelRtcpSubpacket* sub, QelString* bytes)                             \
    {                                                                                              \
        return QelRtcpLevelRow_(&level, sub)->writePacket(sub, bytes);                             \
    }                                                                                              \
    size_t T##GetPacketLength(const QelRtcpSubpacket* sub)                                         \
    {                                                                                              \
        return QelRtcpLevelRow_(&level, sub)->getPacketLength(sub);                                \
    }                                                                                              \
    bool T##ConstructFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,       \
                                size_t end, int pt, int count, QelAllocator* allocator)            \
    {                                                                                              \
        return level.rowFor(VALUE)->constructFromBuffer(sub, bytes, begin, end, pt, count,         \
                                                        allocator);                                \
    }                                                                                              \
    bool T##AssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,          \
                             size_t end, int pt, int count)                                        \
    {                                                                                              \
        return QelRtcpLevelAssignFromBuffer_(&level, sub, VALUE, bytes, begin, end, pt, count);    \
    }

// The length, write and read slots of a fixed-size body T at sub->m of
// LENGTH octets: the header with the body's own SSRCs, then the fields that
// WriteFields(body, &cursor) writes and ReadFields(body, &reader) reads; a
// received body must have exactly that length.
#define QEL_RTCP_DEFINE_FIXED_BODY_SLOTS_(T, m, PT, FMT, LENGTH, Check, WriteFields, ReadFields)   \
    QEL_RTCP_DECLARE_SLOTS_(T)                                                                     \
    QEL_RTCP_DEFINE_BODY_SLOTS_(T, m, Check)                                                       \
    size_t T##GetPacketLength(const QelRtcpSubpacket* sub)                                         \
    {                                                                                              \
        Check(sub);                                                                                \
        return LENGTH;                                                                             \
    }                                                                                              \
    bool T##WritePacket(const QelRtcpSubpacket* sub, QelString* bytes)                             \
    {                                                                                              \
        Check(sub);                                                                                \
        const T* body = &sub->m;                                                                   \
        uint8_t* p = QelRtcpWriteFeedbackHeader_(bytes, PT, FMT, body->header.sender,              \
                                                 body->header.mediaSource, LENGTH);                \
        if (p == nullptr)                                                                          \
            return false;                                                                          \
        WriteFields(body, &p);                                                                     \
        return true;                                                                               \
    }                                                                                              \
    bool T##AssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,          \
                             size_t end, int pt, int count)                                        \
    {                                                                                              \
        Check(sub);                                                                                \
        QelRtcpReader_ reader(bytes, begin, end);                                                  \
        T* body = &sub->m;                                                                         \
        return QelRtcpReadFeedbackHeader_(&body->header, &reader, pt, count) &&                    \
               ReadFields(body, &reader) && reader.AtEnd() &&                                      \
               end - begin == LENGTH - QEL_RTCP_HEADER_LENGTH;                                     \
    }
