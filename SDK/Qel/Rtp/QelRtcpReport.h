/*
 * Models reports as plain structs handled by free functions. An SR or RR owns its vector of blocks
 * and its extension string, so it has to be constructed before use and destructed afterwards,
 * while a block is plain data. Setters of integer fields store the value and return true; those
 * that copy a vector or string can fail, and their result needs checking. The getters for blocks
 * and extension return pointers into the report, which are good only as long as the report itself.
 */
#pragma once
// Sender and receiver reports (RFC 3550 sections 6.4.1 and 6.4.2) and their
// report blocks. The codec does not interpret the report values.
#include <cstdint>

#include "QelRtcpTypes.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// Not an image of the wire format: there lossFraction and packetsLost share one word and a block
// takes 24 octets, while here they are separate members with padding between them. Blocks must
// therefore go through the read and write functions and not be copied as raw memory.
struct QelRtcpReportBlock
{
    uint32_t source;
    uint8_t lossFraction;
    uint32_t packetsLost; // the 24-bit two's-complement pattern of the wire
    uint32_t extendedSequenceNumber;
    uint32_t jitter;
    uint32_t lastSrTime;
    uint32_t delaySinceLastSr;
};

// Sets every field to zero.
QelRtcpReportBlock* QelRtcpReportBlockConstructDefault(QelRtcpReportBlock* block);
// Plain struct assignment underneath, so dst needs no earlier construction and the call cannot
// fail; the result is dst itself.
QelRtcpReportBlock* QelRtcpReportBlockConstructCopy(QelRtcpReportBlock* dst,
                                                    const QelRtcpReportBlock* src);
QelRtcpReportBlock* QelRtcpReportBlockAssign(QelRtcpReportBlock* dst,
                                             const QelRtcpReportBlock* src);
void QelRtcpReportBlockDestruct(QelRtcpReportBlock* block);
// Report blocks are held in vectors only for copying: comparing them is a
// programming error.
bool QelRtcpReportBlockEqual(const QelRtcpReportBlock* a, const QelRtcpReportBlock* b);

inline uint32_t QelRtcpReportBlockGetSource(const QelRtcpReportBlock* b)
{
    return b->source;
}
inline bool QelRtcpReportBlockSetSource(QelRtcpReportBlock* b, uint32_t v)
{
    b->source = v;
    return true;
}
inline uint8_t QelRtcpReportBlockGetLossFraction(const QelRtcpReportBlock* b)
{
    return b->lossFraction;
}
// Takes the raw wire octet; no scaling from a ratio or percentage takes place.
inline bool QelRtcpReportBlockSetLossFraction(QelRtcpReportBlock* b, uint8_t v)
{
    b->lossFraction = v;
    return true;
}
// The stored 24-bit pattern, sign-extended.
int32_t QelRtcpReportBlockGetPacketsLost(const QelRtcpReportBlock* b);
// Saturates to -8388608..8388607 and stores the 24-bit pattern.
bool QelRtcpReportBlockSetPacketsLost(QelRtcpReportBlock* b, int32_t v);
inline uint32_t QelRtcpReportBlockGetExtendedSequenceNumber(const QelRtcpReportBlock* b)
{
    return b->extendedSequenceNumber;
}
inline bool QelRtcpReportBlockSetExtendedSequenceNumber(QelRtcpReportBlock* b, uint32_t v)
{
    b->extendedSequenceNumber = v;
    return true;
}
inline uint32_t QelRtcpReportBlockGetJitter(const QelRtcpReportBlock* b)
{
    return b->jitter;
}
inline bool QelRtcpReportBlockSetJitter(QelRtcpReportBlock* b, uint32_t v)
{
    b->jitter = v;
    return true;
}
inline uint32_t QelRtcpReportBlockGetLastSrTime(const QelRtcpReportBlock* b)
{
    return b->lastSrTime;
}
inline bool QelRtcpReportBlockSetLastSrTime(QelRtcpReportBlock* b, uint32_t v)
{
    b->lastSrTime = v;
    return true;
}
inline uint32_t QelRtcpReportBlockGetDelaySinceLastSr(const QelRtcpReportBlock* b)
{
    return b->delaySinceLastSr;
}
inline bool QelRtcpReportBlockSetDelaySinceLastSr(QelRtcpReportBlock* b, uint32_t v)
{
    b->delaySinceLastSr = v;
    return true;
}

// Has to stand between the block and the reports: the reports hold the vector by value, which
// needs its complete type.
QEL_VECTOR_DECLARE(QelRtcpReportBlock)

struct QelRtcpSr
{
    // Set by the constructors and left alone by QelRtcpSrAssign.
    QelRtcpSubpacketType type; // QEL_RTCP_SR
    uint32_t source;
    uint64_t ntpTimestamp; // seconds in the upper, fraction in the lower half
    uint32_t rtpTimestamp;
    uint32_t senderPacketCount;
    uint32_t senderOctetCount;
    // Written to the wire in vector order, ahead of the extension.
    QelVector_QelRtcpReportBlock reportBlocks;
    QelString profileSpecificExt; // a multiple of 4 octets
};

// The member names shared with QelRtcpSr have to stay the same, because the templates in the
// implementation reach source, reportBlocks and profileSpecificExt by name in either struct.
struct QelRtcpRr
{
    QelRtcpSubpacketType type; // QEL_RTCP_RR
    uint32_t source;
    QelVector_QelRtcpReportBlock reportBlocks;
    QelString profileSpecificExt; // a multiple of 4 octets
};

QelRtcpSr* QelRtcpSrConstructDefault(QelRtcpSr* sr, QelAllocator* allocator);
// Builds dst in raw storage. Null means a copy failed and nothing is left in dst to destruct.
QelRtcpSr* QelRtcpSrConstructCopy(QelRtcpSr* dst, const QelRtcpSr* src);
// Needs a constructed dst. On null the integer fields keep their old values, but the blocks may
// already be the new ones.
QelRtcpSr* QelRtcpSrAssign(QelRtcpSr* dst, const QelRtcpSr* src);
void QelRtcpSrDestruct(QelRtcpSr* sr);
QelAllocator* QelRtcpSrGetAllocator(const QelRtcpSr* sr);
inline uint32_t QelRtcpSrGetSource(const QelRtcpSr* sr)
{
    return sr->source;
}
inline bool QelRtcpSrSetSource(QelRtcpSr* sr, uint32_t v)
{
    sr->source = v;
    return true;
}
inline uint64_t QelRtcpSrGetNtpTimestamp(const QelRtcpSr* sr)
{
    return sr->ntpTimestamp;
}
// Expects the 32.32 fixed-point form: 1.5 seconds is 0x0000000180000000.
inline bool QelRtcpSrSetNtpTimestamp(QelRtcpSr* sr, uint64_t v)
{
    sr->ntpTimestamp = v;
    return true;
}
inline uint32_t QelRtcpSrGetRtpTimestamp(const QelRtcpSr* sr)
{
    return sr->rtpTimestamp;
}
inline bool QelRtcpSrSetRtpTimestamp(QelRtcpSr* sr, uint32_t v)
{
    sr->rtpTimestamp = v;
    return true;
}
inline uint32_t QelRtcpSrGetSenderPacketCount(const QelRtcpSr* sr)
{
    return sr->senderPacketCount;
}
inline bool QelRtcpSrSetSenderPacketCount(QelRtcpSr* sr, uint32_t v)
{
    sr->senderPacketCount = v;
    return true;
}
inline uint32_t QelRtcpSrGetSenderOctetCount(const QelRtcpSr* sr)
{
    return sr->senderOctetCount;
}
inline bool QelRtcpSrSetSenderOctetCount(QelRtcpSr* sr, uint32_t v)
{
    sr->senderOctetCount = v;
    return true;
}
// The pointer is mutable, so blocks can be added or changed in place without a copy of the whole
// list.
inline QelVector_QelRtcpReportBlock* QelRtcpSrGetReportBlocks(QelRtcpSr* sr)
{
    return &sr->reportBlocks;
}
bool QelRtcpSrSetReportBlocks(QelRtcpSr* sr, const QelVector_QelRtcpReportBlock* blocks);
// Const, unlike the block list, so that a new extension goes through the setter and its length
// check.
inline const QelString* QelRtcpSrGetProfileSpecificExt(const QelRtcpSr* sr)
{
    return &sr->profileSpecificExt;
}
// False unless the length is a multiple of 4.
bool QelRtcpSrSetProfileSpecificExt(QelRtcpSr* sr, const QelString* ext);

QelRtcpRr* QelRtcpRrConstructDefault(QelRtcpRr* rr, QelAllocator* allocator);
QelRtcpRr* QelRtcpRrConstructCopy(QelRtcpRr* dst, const QelRtcpRr* src);
QelRtcpRr* QelRtcpRrAssign(QelRtcpRr* dst, const QelRtcpRr* src);
void QelRtcpRrDestruct(QelRtcpRr* rr);
QelAllocator* QelRtcpRrGetAllocator(const QelRtcpRr* rr);
inline uint32_t QelRtcpRrGetSource(const QelRtcpRr* rr)
{
    return rr->source;
}
inline bool QelRtcpRrSetSource(QelRtcpRr* rr, uint32_t v)
{
    rr->source = v;
    return true;
}
inline QelVector_QelRtcpReportBlock* QelRtcpRrGetReportBlocks(QelRtcpRr* rr)
{
    return &rr->reportBlocks;
}
bool QelRtcpRrSetReportBlocks(QelRtcpRr* rr, const QelVector_QelRtcpReportBlock* blocks);
inline const QelString* QelRtcpRrGetProfileSpecificExt(const QelRtcpRr* rr)
{
    return &rr->profileSpecificExt;
}
// False unless the length is a multiple of 4.
bool QelRtcpRrSetProfileSpecificExt(QelRtcpRr* rr, const QelString* ext);
