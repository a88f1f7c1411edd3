#pragma once
// Transport-layer feedback (PT 205): the generic NACK, this system's TMMBR
// (FMT 2) and one-word TMMBN (FMT 3), its own bandwidth feedback ABAFB
// (FMT 30) and any other FMT kept as its octets. The numbering differs from
// RFC 5104's; peers of this system rely on it.
#include <cstdint>

#include "QelRtcpTypes.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

typedef int QelRtcpRtpfbType;

enum
{
    QEL_RTCP_RTPFB_unknown = 0, // any FMT but 1, 2, 3 and 30
    QEL_RTCP_RTPFB_NACK = 1,
    QEL_RTCP_RTPFB_TMMBR = 2,
    QEL_RTCP_RTPFB_TMMBN = 3,
    QEL_RTCP_RTPFB_ABAFB = 30,
};

// True for every FMT but 1, 2, 3 and 30.
bool QelRtcpRtpfbFeedbackMessageIsUnknown(QelRtcpRtpfbType fmt);

// One generic NACK item (RFC 4585 section 6.2.1): a packet ID and the
// bitmask of the 16 following lost packets. Always written alone.
struct QelRtcpRtpfbNack
{
    QelRtcpFeedbackHeader header;
    uint16_t sequenceNumber;   // PID
    uint16_t lostPacketBitmap; // BLP
};

QEL_RTCP_DECLARE_PLAIN_BODY_(QelRtcpRtpfbNack)
QelRtcpRtpfbNack* QelRtcpRtpfbNackConstructFull(QelRtcpRtpfbNack* nack, uint32_t sender,
                                                uint32_t mediaSource, uint16_t sequenceNumber,
                                                uint16_t lostPacketBitmap);
QEL_RTCP_FIELD_(QelRtcpRtpfbNack, uint16_t, SequenceNumber, sequenceNumber)
QEL_RTCP_FIELD_(QelRtcpRtpfbNack, uint16_t, LostPacketBitmap, lostPacketBitmap)

// A TMMBR entry: the SSRC and the FCI word as carried (the codec does not
// split it into exponent, mantissa and overhead).
struct QelRtcpRtpfbTmmbrEntry
{
    uint32_t ssrc;
    uint32_t maxBitrate;
};

QEL_RTCP_PLAIN_ENTRY_DECLARE_(QelRtcpRtpfbTmmbrEntry)
inline QelRtcpRtpfbTmmbrEntry* QelRtcpRtpfbTmmbrEntryConstructFull(QelRtcpRtpfbTmmbrEntry* entry,
                                                                   uint32_t ssrc,
                                                                   uint32_t maxBitrate)
{
    entry->ssrc = ssrc;
    entry->maxBitrate = maxBitrate;
    return entry;
}
QEL_RTCP_FIELD_(QelRtcpRtpfbTmmbrEntry, uint32_t, Ssrc, ssrc)
QEL_RTCP_FIELD_(QelRtcpRtpfbTmmbrEntry, uint32_t, MaxBitrate, maxBitrate)
QEL_VECTOR_DECLARE(QelRtcpRtpfbTmmbrEntry)

// Written with media source 0 whatever the body holds; needs at least one
// entry to be written, none to be read.
struct QelRtcpRtpfbTmmbr
{
    QelRtcpFeedbackHeader header;
    QelVector_QelRtcpRtpfbTmmbrEntry fci;
};

QEL_RTCP_DECLARE_ENTRY_BODY_(QelRtcpRtpfbTmmbr, QelRtcpRtpfbTmmbrEntry, fci, Fci)

struct QelRtcpRtpfbTmmbn
{
    QelRtcpFeedbackHeader header;
    uint32_t maxBitrate;
};

QEL_RTCP_DECLARE_PLAIN_BODY_(QelRtcpRtpfbTmmbn)
QelRtcpRtpfbTmmbn* QelRtcpRtpfbTmmbnConstructFull(QelRtcpRtpfbTmmbn* tmmbn, uint32_t sender,
                                                  uint32_t mediaSource, uint32_t maxBitrate);
QEL_RTCP_FIELD_(QelRtcpRtpfbTmmbn, uint32_t, MaxBitrate, maxBitrate)

// The bandwidth feedback of this system. Its delay is either stored or, for
// a body built from a capture time, computed from the monotonic clock each
// time it is read or written.
struct QelRtcpRtpfbAbafb
{
    QelRtcpFeedbackHeader header;
    uint32_t timestamp;
    bool delayIsCalculated;
    uint32_t delay;        // microseconds, when stored
    QelTime timestampTime; // monotonic capture time, when calculated
    uint32_t dataRate;
    uint32_t lossRate;
    uint32_t abaDataRate;
};

QEL_RTCP_DECLARE_PLAIN_BODY_(QelRtcpRtpfbAbafb)
// Media source 0, stored delay.
QelRtcpRtpfbAbafb* QelRtcpRtpfbAbafbConstructFull(QelRtcpRtpfbAbafb* abafb, uint32_t sender,
                                                  uint32_t timestamp, uint32_t delay,
                                                  uint32_t dataRate, uint32_t lossRate,
                                                  uint32_t abaDataRate);
// Media source 0, delay calculated from timestampTime.
QelRtcpRtpfbAbafb* QelRtcpRtpfbAbafbConstructWithCalculatedDelay(
    QelRtcpRtpfbAbafb* abafb, uint32_t sender, uint32_t timestamp, QelTime timestampTime,
    uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate);
QEL_RTCP_DECLARE_ABAFB_DELAY_(QelRtcpRtpfbAbafb)
QEL_RTCP_FIELD_(QelRtcpRtpfbAbafb, uint32_t, Timestamp, timestamp)
QEL_RTCP_FIELD_(QelRtcpRtpfbAbafb, uint32_t, DataRate, dataRate)
QEL_RTCP_FIELD_(QelRtcpRtpfbAbafb, uint32_t, LossRate, lossRate)
QEL_RTCP_FIELD_(QelRtcpRtpfbAbafb, uint32_t, AbaDataRate, abaDataRate)

struct QelRtcpRtpfbUnknown
{
    QelRtcpFeedbackHeader header; // keeps the FMT it was read or built with
    QelString data;               // the FCI octets, a multiple of 4
};

QEL_RTCP_DECLARE_UNKNOWN_FEEDBACK_(QelRtcpRtpfbUnknown, QelRtcpRtpfbType)

// A transport-layer feedback body: a union tagged by its FMT.
struct QelRtcpRtpfb
{
    union
    {
        QelRtcpFeedbackHeader header;
        QelRtcpRtpfbNack nack;
        QelRtcpRtpfbTmmbr tmmbr;
        QelRtcpRtpfbTmmbn tmmbn;
        QelRtcpRtpfbAbafb abafb;
        QelRtcpRtpfbUnknown unknown;
    };
};

QEL_RTCP_DECLARE_FEEDBACK_LEVEL_(QelRtcpRtpfb, QelRtcpRtpfbType)

// Views of the FMT's body; asking for the wrong FMT is a programming error.
QelRtcpRtpfbNack* QelRtcpRtpfbGetNack(QelRtcpRtpfb* rtpfb);
QelRtcpRtpfbTmmbr* QelRtcpRtpfbGetTmmbr(QelRtcpRtpfb* rtpfb);
QelRtcpRtpfbTmmbn* QelRtcpRtpfbGetTmmbn(QelRtcpRtpfb* rtpfb);
QelRtcpRtpfbAbafb* QelRtcpRtpfbGetAbafb(QelRtcpRtpfb* rtpfb);
QelRtcpRtpfbUnknown* QelRtcpRtpfbGetUnknown(QelRtcpRtpfb* rtpfb);
