#pragma once
// RTCP packet types (the PT octet) as the codec names them, and what the
// feedback bodies share.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelAssert.h"

typedef int QelRtcpSubpacketType;

enum
{
    QEL_RTCP_unknown = 0, // any PT outside 200..206, kept opaque
    QEL_RTCP_SR = 200,
    QEL_RTCP_RR = 201,
    QEL_RTCP_SDES = 202,
    QEL_RTCP_BYE = 203,
    QEL_RTCP_APP = 204,
    QEL_RTCP_RTPFB = 205,
    QEL_RTCP_PSFB = 206,
};

// True outside 200..206.
inline bool QelRtcpSubpacketTypeIsUnknown(QelRtcpSubpacketType type)
{
    return type < QEL_RTCP_SR || type > QEL_RTCP_PSFB;
}

// The fields every feedback body (RFC 4585 section 6.1) begins with: the
// packet type, the feedback message type (FMT) and the two SSRCs.
struct QelRtcpFeedbackHeader
{
    QelRtcpSubpacketType type;
    int feedbackMessageType;
    uint32_t sender;
    uint32_t mediaSource;
};

// Element functions of a plain feedback entry T (copied as a value). Entries
// are held in vectors only for copying: comparing them is a programming
// error.
#define QEL_RTCP_PLAIN_ENTRY_DECLARE_(T)                                                           \
    inline T* T##ConstructDefault(T* e)                                                            \
    {                                                                                              \
        *e = T();                                                                                  \
        return e;                                                                                  \
    }                                                                                              \
    inline T* T##ConstructCopy(T* e, const T* other)                                               \
    {                                                                                              \
        *e = *other;                                                                               \
        return e;                                                                                  \
    }                                                                                              \
    inline T* T##Assign(T* e, const T* other)                                                      \
    {                                                                                              \
        *e = *other;                                                                               \
        return e;                                                                                  \
    }                                                                                              \
    inline void T##Destruct(T*) {}                                                                 \
    inline bool T##Equal(const T*, const T*)                                                       \
    {                                                                                              \
        QelDoAssert_(#T " values have no equality", __func__, __FILE__, __LINE__);                 \
    }

// The getter and setter (accepting any value) of field `field` of T.
#define QEL_RTCP_FIELD_(T, Type, Name, field)                                                      \
    inline Type T##Get##Name(const T* object)                                                      \
    {                                                                                              \
        return object->field;                                                                      \
    }                                                                                              \
    inline bool T##Set##Name(T* object, Type value)                                                \
    {                                                                                              \
        object->field = value;                                                                     \
        return true;                                                                               \
    }

// The family of a fixed-size feedback body T: no allocator, copied as a
// value.
#define QEL_RTCP_DECLARE_PLAIN_BODY_(T)                                                            \
    T* T##ConstructDefault(T* body);                                                               \
    T* T##ConstructCopy(T* dst, const T* src);                                                     \
    T* T##Assign(T* dst, const T* src);                                                            \
    void T##Destruct(T* body);                                                                     \
    inline QelAllocator* T##GetAllocator(const T*)                                                 \
    {                                                                                              \
        return nullptr;                                                                            \
    }

// The family of a feedback body T holding the vector `member` of entries
// E, handed out by Get##Name to be changed in place, replaced by Set##Name.
#define QEL_RTCP_DECLARE_ENTRY_BODY_(T, E, member, Name)                                           \
    T* T##ConstructDefault(T* body, QelAllocator* allocator);                                      \
    T* T##ConstructCopy(T* dst, const T* src);                                                     \
    T* T##Assign(T* dst, const T* src);                                                            \
    void T##Destruct(T* body);                                                                     \
    inline QelAllocator* T##GetAllocator(const T* body)                                            \
    {                                                                                              \
        return body->member.allocator;                                                             \
    }                                                                                              \
    inline QelVector_##E* T##Get##Name(T* body)                                                    \
    {                                                                                              \
        return &body->member;                                                                      \
    }                                                                                              \
    bool T##Set##Name(T* body, const QelVector_##E* entries);

// The family of the body T of an unknown FMT: the FCI octets kept as they
// are. ConstructFull refuses (logged) a known FMT, an FMT above 31 and data
// that is not a multiple of 4 octets; so do the setters.
#define QEL_RTCP_DECLARE_UNKNOWN_FEEDBACK_(T, FmtType)                                             \
    T* T##ConstructDefault(T* body, QelAllocator* allocator);                                      \
    T* T##ConstructFull(T* body, FmtType fmt, uint32_t sender, uint32_t mediaSource,               \
                        const QelString* data, QelAllocator* allocator);                           \
    T* T##ConstructCopy(T* dst, const T* src);                                                     \
    T* T##Assign(T* dst, const T* src);                                                            \
    void T##Destruct(T* body);                                                                     \
    inline QelAllocator* T##GetAllocator(const T* body)                                            \
    {                                                                                              \
        return body->data.allocator;                                                               \
    }                                                                                              \
    bool T##SetFeedbackMessageType(T* body, FmtType fmt);                                          \
    inline const QelString* T##GetData(const T* body)                                              \
    {                                                                                              \
        return &body->data;                                                                        \
    }                                                                                              \
    bool T##SetData(T* body, const QelString* data);

// A feedback kind T (a union of bodies tagged by FMT, each beginning with
// the header): copy, assignment (equivalent FMTs in place, otherwise
// re-built as a copy with the destination's allocator, the source's when
// it has none), destruction, and the header fields.
#define QEL_RTCP_DECLARE_FEEDBACK_LEVEL_(T, FmtType)                                               \
    T* T##ConstructCopy(T* dst, const T* src);                                                     \
    T* T##Assign(T* dst, const T* src);                                                            \
    void T##Destruct(T* body);                                                                     \
    QelAllocator* T##GetAllocator(const T* body);                                                  \
    inline FmtType T##GetFeedbackMessageType(const T* body)                                        \
    {                                                                                              \
        return body->header.feedbackMessageType;                                                   \
    }                                                                                              \
    QEL_RTCP_FIELD_(T, uint32_t, Sender, header.sender)                                            \
    QEL_RTCP_FIELD_(T, uint32_t, MediaSource, header.mediaSource)

// The ABAFB delay accessors of T: the stored delay, or (monotonic now -
// capture time) / 1000 in microseconds, truncated to 32 bits; SetDelay
// switches to a stored delay, SetTimestampTime to a calculated one.
#define QEL_RTCP_DECLARE_ABAFB_DELAY_(T)                                                           \
    uint32_t T##GetDelay(const T* body);                                                           \
    bool T##SetDelay(T* body, uint32_t delay);                                                     \
    bool T##SetTimestampTime(T* body, QelTime timestampTime);                                      \
    inline bool T##GetDelayIsCalculated(const T* body)                                             \
    {                                                                                              \
        return body->delayIsCalculated;                                                            \
    }                                                                                              \
    inline QelTime T##GetTimestampTime(const T* body)                                              \
    {                                                                                              \
        return body->timestampTime;                                                                \
    }
