#pragma once
// Payload-specific feedback (PT 206): PLI, SLI, RPSI, FIR, TSTR, TSTA (the
// notification RFC 5104 calls TSTN), the application layer feedback (AFB)
// that carries this system's own bandwidth messages behind the "Ze" tag, and
// any other FMT kept as its octets.
#include <cstdint>

#include "QelRtcpTypes.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

typedef int QelRtcpPsfbType;

enum
{
    QEL_RTCP_PSFB_unknown = 0, // any FMT but 1..6 and 15
    QEL_RTCP_PSFB_PLI = 1,
    QEL_RTCP_PSFB_SLI = 2,
    QEL_RTCP_PSFB_RPSI = 3,
    QEL_RTCP_PSFB_FIR = 4,
    QEL_RTCP_PSFB_TSTR = 5,
    QEL_RTCP_PSFB_TSTA = 6,
    QEL_RTCP_PSFB_AFB = 15,
};

typedef int QelRtcpPsfbAfbType;

enum
{
    QEL_RTCP_PSFB_AFB_unknown = 0, // any subtype but 1 and 2, or no "Ze" tag
    QEL_RTCP_PSFB_AFB_ABAFB = 1,
    QEL_RTCP_PSFB_AFB_ALBR = 2,
};

// True for every FMT but 1..6 and 15.
bool QelRtcpPsfbFeedbackMessageIsUnknown(QelRtcpPsfbType fmt);
// True for every AFB subtype but 1 and 2.
bool QelRtcpPsfbAfbTypeIsUnknown(QelRtcpPsfbAfbType type);

// ---------------------------------------------------------------- PLI (FMT 1)

struct QelRtcpPsfbPli
{
    QelRtcpFeedbackHeader header;
};

QEL_RTCP_DECLARE_PLAIN_BODY_(QelRtcpPsfbPli)
QelRtcpPsfbPli* QelRtcpPsfbPliConstructFull(QelRtcpPsfbPli* pli, uint32_t sender,
                                            uint32_t mediaSource);

// ---------------------------------------------------------------- SLI (FMT 2)

struct QelRtcpPsfbSliItem
{
    uint16_t firstLostMblock; // 13 bits
    uint16_t numLostMblocks;  // 13 bits
    uint8_t pictureId;        // 6 bits
};

QEL_RTCP_PLAIN_ENTRY_DECLARE_(QelRtcpPsfbSliItem)
// Unchecked: the writer keeps the low bits of each field.
QelRtcpPsfbSliItem* QelRtcpPsfbSliItemConstructFull(QelRtcpPsfbSliItem* item,
                                                    uint16_t firstLostMblock,
                                                    uint16_t numLostMblocks, uint8_t pictureId);
inline uint16_t QelRtcpPsfbSliItemGetFirstLostMblock(const QelRtcpPsfbSliItem* item)
{
    return item->firstLostMblock;
}
inline uint16_t QelRtcpPsfbSliItemGetNumLostMblocks(const QelRtcpPsfbSliItem* item)
{
    return item->numLostMblocks;
}
inline uint8_t QelRtcpPsfbSliItemGetPictureId(const QelRtcpPsfbSliItem* item)
{
    return item->pictureId;
}
// 0..8191, the 13 bits the wire carries; the picture ID 0..63.
bool QelRtcpPsfbSliItemSetFirstLostMblock(QelRtcpPsfbSliItem* item, uint16_t value);
bool QelRtcpPsfbSliItemSetNumLostMblocks(QelRtcpPsfbSliItem* item, uint16_t value);
bool QelRtcpPsfbSliItemSetPictureId(QelRtcpPsfbSliItem* item, uint8_t value);

QEL_VECTOR_DECLARE(QelRtcpPsfbSliItem)

struct QelRtcpPsfbSli
{
    QelRtcpFeedbackHeader header;
    QelVector_QelRtcpPsfbSliItem items;
};

QEL_RTCP_DECLARE_ENTRY_BODY_(QelRtcpPsfbSli, QelRtcpPsfbSliItem, items, Items)

// ---------------------------------------------------------------- RPSI (FMT 3)

struct QelRtcpPsfbRpsi
{
    QelRtcpFeedbackHeader header;
    uint8_t unusedBits;
    uint8_t pt;     // 7 bits
    QelString rpsi; // the native bit string
};

QelRtcpPsfbRpsi* QelRtcpPsfbRpsiConstructDefault(QelRtcpPsfbRpsi* rpsi, QelAllocator* allocator);
QelRtcpPsfbRpsi* QelRtcpPsfbRpsiConstructCopy(QelRtcpPsfbRpsi* dst, const QelRtcpPsfbRpsi* src);
QelRtcpPsfbRpsi* QelRtcpPsfbRpsiAssign(QelRtcpPsfbRpsi* dst, const QelRtcpPsfbRpsi* src);
void QelRtcpPsfbRpsiDestruct(QelRtcpPsfbRpsi* rpsi);
inline QelAllocator* QelRtcpPsfbRpsiGetAllocator(const QelRtcpPsfbRpsi* rpsi)
{
    return rpsi->rpsi.allocator;
}
QEL_RTCP_FIELD_(QelRtcpPsfbRpsi, uint8_t, UnusedBits, unusedBits)
inline uint8_t QelRtcpPsfbRpsiGetPt(const QelRtcpPsfbRpsi* rpsi)
{
    return rpsi->pt;
}
// Refuses values with the top bit set.
bool QelRtcpPsfbRpsiSetPt(QelRtcpPsfbRpsi* rpsi, uint8_t value);
inline const QelString* QelRtcpPsfbRpsiGetRpsi(const QelRtcpPsfbRpsi* rpsi)
{
    return &rpsi->rpsi;
}
bool QelRtcpPsfbRpsiSetRpsi(QelRtcpPsfbRpsi* rpsi, const QelString* value);

// ---------------------------------------------------------------- FIR (FMT 4)

struct QelRtcpPsfbFirEntry
{
    uint32_t ssrc;
    uint8_t sequenceNumber;
};

QEL_RTCP_PLAIN_ENTRY_DECLARE_(QelRtcpPsfbFirEntry)
inline QelRtcpPsfbFirEntry* QelRtcpPsfbFirEntryConstructFull(QelRtcpPsfbFirEntry* entry,
                                                             uint32_t ssrc, uint8_t sequenceNumber)
{
    entry->ssrc = ssrc;
    entry->sequenceNumber = sequenceNumber;
    return entry;
}
QEL_RTCP_FIELD_(QelRtcpPsfbFirEntry, uint32_t, Ssrc, ssrc)
QEL_RTCP_FIELD_(QelRtcpPsfbFirEntry, uint8_t, SequenceNumber, sequenceNumber)

QEL_VECTOR_DECLARE(QelRtcpPsfbFirEntry)

// Needs at least one entry, to be written and when read.
struct QelRtcpPsfbFir
{
    QelRtcpFeedbackHeader header;
    QelVector_QelRtcpPsfbFirEntry fci;
};

QEL_RTCP_DECLARE_ENTRY_BODY_(QelRtcpPsfbFir, QelRtcpPsfbFirEntry, fci, Fci)

// ---------------------------------------------------------------- TSTR, TSTA (FMT 5, 6)

// The entries of both: the index octet as stored (the setter keeps it below
// 32).
#define QEL_RTCP_PSFB_TST_ENTRY_DECLARE_(T)                                                        \
    struct T                                                                                       \
    {                                                                                              \
        uint32_t ssrc;                                                                             \
        uint8_t sequenceNumber;                                                                    \
        uint8_t index;                                                                             \
    };                                                                                             \
    QEL_RTCP_PLAIN_ENTRY_DECLARE_(T)                                                               \
    inline T* T##ConstructFull(T* entry, uint32_t ssrc, uint8_t sequenceNumber, uint8_t index)     \
    {                                                                                              \
        entry->ssrc = ssrc;                                                                        \
        entry->sequenceNumber = sequenceNumber;                                                    \
        entry->index = index;                                                                      \
        return entry;                                                                              \
    }                                                                                              \
    QEL_RTCP_FIELD_(T, uint32_t, Ssrc, ssrc)                                                       \
    QEL_RTCP_FIELD_(T, uint8_t, SequenceNumber, sequenceNumber)                                    \
    inline uint8_t T##GetIndex(const T* entry)                                                     \
    {                                                                                              \
        return entry->index;                                                                       \
    }                                                                                              \
    inline bool T##SetIndex(T* entry, uint8_t value)                                               \
    {                                                                                              \
        if (value >= 32)                                                                           \
            return false;                                                                          \
        entry->index = value;                                                                      \
        return true;                                                                               \
    }                                                                                              \
    QEL_VECTOR_DECLARE(T)

QEL_RTCP_PSFB_TST_ENTRY_DECLARE_(QelRtcpPsfbTstrEntry)
QEL_RTCP_PSFB_TST_ENTRY_DECLARE_(QelRtcpPsfbTstaEntry)

// Written with media source 0; needs at least one entry.
struct QelRtcpPsfbTstr
{
    QelRtcpFeedbackHeader header;
    QelVector_QelRtcpPsfbTstrEntry fci;
};

QEL_RTCP_DECLARE_ENTRY_BODY_(QelRtcpPsfbTstr, QelRtcpPsfbTstrEntry, fci, Fci)

// Media source written as stored; needs at least one entry.
struct QelRtcpPsfbTsta
{
    QelRtcpFeedbackHeader header;
    QelVector_QelRtcpPsfbTstaEntry fci;
};

QEL_RTCP_DECLARE_ENTRY_BODY_(QelRtcpPsfbTsta, QelRtcpPsfbTstaEntry, fci, Fci)

// ---------------------------------------------------------------- AFB (FMT 15)

// What every AFB body begins with: the feedback header and the subtype.
struct QelRtcpPsfbAfbHeader
{
    QelRtcpFeedbackHeader header;
    QelRtcpPsfbAfbType afbType;
};

// The bandwidth feedback of this system (subtype 1), with the delay modes of
// the transport-layer ABAFB.
struct QelRtcpPsfbAfbAbafb
{
    QelRtcpPsfbAfbHeader afb;
    uint32_t timestamp;
    bool delayIsCalculated;
    uint32_t delay;        // microseconds, when stored
    QelTime timestampTime; // monotonic capture time, when calculated
    uint32_t dataRate;
    uint32_t lossRate;
    uint32_t abaDataRate;
    uint32_t averageDelayDifference;
    uint32_t averageArrivalDifference;
};

// Every field 0 but the average arrival difference, 1000000.
QEL_RTCP_DECLARE_PLAIN_BODY_(QelRtcpPsfbAfbAbafb)
// Media source 0, stored delay.
QelRtcpPsfbAfbAbafb* QelRtcpPsfbAfbAbafbConstructFull(QelRtcpPsfbAfbAbafb* abafb, uint32_t sender,
                                                      uint32_t timestamp, uint32_t delay,
                                                      uint32_t dataRate, uint32_t lossRate,
                                                      uint32_t abaDataRate,
                                                      uint32_t averageDelayDifference,
                                                      uint32_t averageArrivalDifference);
// Media source 0, delay calculated from timestampTime.
QelRtcpPsfbAfbAbafb* QelRtcpPsfbAfbAbafbConstructWithCalculatedDelay(
    QelRtcpPsfbAfbAbafb* abafb, uint32_t sender, uint32_t timestamp, QelTime timestampTime,
    uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate, uint32_t averageDelayDifference,
    uint32_t averageArrivalDifference);
QEL_RTCP_DECLARE_ABAFB_DELAY_(QelRtcpPsfbAfbAbafb)
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAbafb, uint32_t, Timestamp, timestamp)
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAbafb, uint32_t, DataRate, dataRate)
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAbafb, uint32_t, LossRate, lossRate)
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAbafb, uint32_t, AbaDataRate, abaDataRate)
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAbafb, uint32_t, AverageDelayDifference, averageDelayDifference)
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAbafb, uint32_t, AverageArrivalDifference, averageArrivalDifference)

// The available link bit rate (subtype 2).
struct QelRtcpPsfbAfbAlbr
{
    QelRtcpPsfbAfbHeader afb;
    uint32_t availableLinkBitRate;
};

QEL_RTCP_DECLARE_PLAIN_BODY_(QelRtcpPsfbAfbAlbr)
// Media source 0.
QelRtcpPsfbAfbAlbr* QelRtcpPsfbAfbAlbrConstructFull(QelRtcpPsfbAfbAlbr* albr, uint32_t sender,
                                                    uint32_t availableLinkBitRate);
QEL_RTCP_FIELD_(QelRtcpPsfbAfbAlbr, uint32_t, AvailableLinkBitRate, availableLinkBitRate)

// Any other AFB: every octet after the two SSRCs, tag included.
struct QelRtcpPsfbAfbUnknown
{
    QelRtcpPsfbAfbHeader afb;
    QelString data; // a multiple of 4 octets
};

QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownConstructDefault(QelRtcpPsfbAfbUnknown* unknown,
                                                             QelAllocator* allocator);
// NULL unless the data is a multiple of 4 octets; the copy takes the data's
// allocator.
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownConstructFull(QelRtcpPsfbAfbUnknown* unknown,
                                                          uint32_t sender, uint32_t mediaSource,
                                                          const QelString* data);
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownConstructCopy(QelRtcpPsfbAfbUnknown* dst,
                                                          const QelRtcpPsfbAfbUnknown* src);
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownAssign(QelRtcpPsfbAfbUnknown* dst,
                                                   const QelRtcpPsfbAfbUnknown* src);
void QelRtcpPsfbAfbUnknownDestruct(QelRtcpPsfbAfbUnknown* unknown);
inline QelAllocator* QelRtcpPsfbAfbUnknownGetAllocator(const QelRtcpPsfbAfbUnknown* unknown)
{
    return unknown->data.allocator;
}
inline const QelString* QelRtcpPsfbAfbUnknownGetData(const QelRtcpPsfbAfbUnknown* unknown)
{
    return &unknown->data;
}
// A multiple of 4 octets.
bool QelRtcpPsfbAfbUnknownSetData(QelRtcpPsfbAfbUnknown* unknown, const QelString* data);

// An AFB body: a union tagged by its subtype.
struct QelRtcpPsfbAfb
{
    union
    {
        QelRtcpPsfbAfbHeader afb;
        QelRtcpPsfbAfbAbafb abafb;
        QelRtcpPsfbAfbAlbr albr;
        QelRtcpPsfbAfbUnknown unknown;
    };
};

QelRtcpPsfbAfb* QelRtcpPsfbAfbConstructCopy(QelRtcpPsfbAfb* dst, const QelRtcpPsfbAfb* src);
// Equivalent subtypes assign in place; otherwise the body is re-built as a
// copy with the destination's allocator (the source's when it has none).
QelRtcpPsfbAfb* QelRtcpPsfbAfbAssign(QelRtcpPsfbAfb* dst, const QelRtcpPsfbAfb* src);
void QelRtcpPsfbAfbDestruct(QelRtcpPsfbAfb* afb);
QelAllocator* QelRtcpPsfbAfbGetAllocator(const QelRtcpPsfbAfb* afb);
inline QelRtcpPsfbAfbType QelRtcpPsfbAfbGetType(const QelRtcpPsfbAfb* afb)
{
    return afb->afb.afbType;
}
QelRtcpPsfbAfbAbafb* QelRtcpPsfbAfbGetAbafb(QelRtcpPsfbAfb* afb);
QelRtcpPsfbAfbAlbr* QelRtcpPsfbAfbGetAlbr(QelRtcpPsfbAfb* afb);
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbGetUnknown(QelRtcpPsfbAfb* afb);

// ---------------------------------------------------------------- unknown FMT

struct QelRtcpPsfbUnknown
{
    QelRtcpFeedbackHeader header; // keeps the FMT it was read or built with
    QelString data;               // the FCI octets, a multiple of 4
};

QEL_RTCP_DECLARE_UNKNOWN_FEEDBACK_(QelRtcpPsfbUnknown, QelRtcpPsfbType)

// ---------------------------------------------------------------- PSFB level

struct QelRtcpPsfb
{
    union
    {
        QelRtcpFeedbackHeader header;
        QelRtcpPsfbPli pli;
        QelRtcpPsfbSli sli;
        QelRtcpPsfbRpsi rpsi;
        QelRtcpPsfbFir fir;
        QelRtcpPsfbTstr tstr;
        QelRtcpPsfbTsta tsta;
        QelRtcpPsfbAfb afb;
        QelRtcpPsfbUnknown unknown;
    };
};

QEL_RTCP_DECLARE_FEEDBACK_LEVEL_(QelRtcpPsfb, QelRtcpPsfbType)

// Views of the FMT's body; asking for the wrong FMT is a programming error.
QelRtcpPsfbPli* QelRtcpPsfbGetPli(QelRtcpPsfb* psfb);
QelRtcpPsfbSli* QelRtcpPsfbGetSli(QelRtcpPsfb* psfb);
QelRtcpPsfbRpsi* QelRtcpPsfbGetRpsi(QelRtcpPsfb* psfb);
QelRtcpPsfbFir* QelRtcpPsfbGetFir(QelRtcpPsfb* psfb);
QelRtcpPsfbTstr* QelRtcpPsfbGetTstr(QelRtcpPsfb* psfb);
QelRtcpPsfbTsta* QelRtcpPsfbGetTsta(QelRtcpPsfb* psfb);
QelRtcpPsfbAfb* QelRtcpPsfbGetAfb(QelRtcpPsfb* psfb);
QelRtcpPsfbUnknown* QelRtcpPsfbGetUnknown(QelRtcpPsfb* psfb);
