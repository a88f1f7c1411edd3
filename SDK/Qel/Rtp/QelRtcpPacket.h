#pragma once
// The compound RTCP packet: a vector of subpackets (one per RTCP packet in
// the datagram) decoded from and encoded to octets. Every type-dependent
// operation goes through constant tables indexed by PT (and by FMT and AFB
// subtype for feedback), so nothing switches over all types.
//
// Pure data: no locks, no threads. Datagrams are QelString values.
#include <cstddef>
#include <cstdint>

#include "QelRtcpByeApp.h"
#include "QelRtcpPsfb.h"
#include "QelRtcpReport.h"
#include "QelRtcpRtpfb.h"
#include "QelRtcpSdes.h"
#include "QelRtcpTypes.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// A packet type outside 200..206, kept as its octets.
struct QelRtcpUnknown
{
    QelRtcpSubpacketType type; // the PT it was read or built with
    int subtype;               // the 5-bit count field
    QelString data;            // the octets after the header, a multiple of 4
};

QelRtcpUnknown* QelRtcpUnknownConstructDefault(QelRtcpUnknown* unknown, QelAllocator* allocator);
// NULL (logged) for a PT of 200..206, a subtype above 31 or data that is not
// a multiple of 4 octets.
QelRtcpUnknown* QelRtcpUnknownConstructFull(QelRtcpUnknown* unknown, QelRtcpSubpacketType type,
                                            int subtype, const QelString* data,
                                            QelAllocator* allocator);
QelRtcpUnknown* QelRtcpUnknownConstructCopy(QelRtcpUnknown* dst, const QelRtcpUnknown* src);
QelRtcpUnknown* QelRtcpUnknownAssign(QelRtcpUnknown* dst, const QelRtcpUnknown* src);
void QelRtcpUnknownDestruct(QelRtcpUnknown* unknown);
inline QelAllocator* QelRtcpUnknownGetAllocator(const QelRtcpUnknown* unknown)
{
    return unknown->data.allocator;
}
inline int QelRtcpUnknownGetSubtype(const QelRtcpUnknown* unknown)
{
    return unknown->subtype;
}
bool QelRtcpUnknownSetSubtype(QelRtcpUnknown* unknown, int subtype);
inline const QelString* QelRtcpUnknownGetData(const QelRtcpUnknown* unknown)
{
    return &unknown->data;
}
bool QelRtcpUnknownSetData(QelRtcpUnknown* unknown, const QelString* data);

// A tagged union: every body starts with its packet type.
struct QelRtcpSubpacket
{
    union
    {
        QelRtcpSubpacketType type;
        QelRtcpSr sr;
        QelRtcpRr rr;
        QelRtcpSdes sdes;
        QelRtcpBye bye;
        QelRtcpApp app;
        QelRtcpRtpfb rtpfb;
        QelRtcpPsfb psfb;
        QelRtcpUnknown unknown;
    };
};

QelRtcpSubpacket* QelRtcpSubpacketConstructCopy(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src);
void QelRtcpSubpacketDestruct(QelRtcpSubpacket* sub);
// The type may change: a body of another kind is destroyed and re-built as
// a copy with the destination's allocator (the source's when it has none).
QelRtcpSubpacket* QelRtcpSubpacketAssign(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src);
// Subpackets are held in vectors only for copying: comparing them is a
// programming error.
bool QelRtcpSubpacketEqual(const QelRtcpSubpacket* a, const QelRtcpSubpacket* b);
inline QelRtcpSubpacketType QelRtcpSubpacketGetType(const QelRtcpSubpacket* sub)
{
    return sub->type;
}
// The encoded length, header included; 0 when the body cannot be written.
size_t QelRtcpSubpacketGetNetworkPacketLength(const QelRtcpSubpacket* sub);
QelAllocator* QelRtcpSubpacketGetAllocator(const QelRtcpSubpacket* sub);

// Views of the body; asking for the wrong kind is a programming error.
QelRtcpSr* QelRtcpSubpacketGetSr(QelRtcpSubpacket* sub);
QelRtcpRr* QelRtcpSubpacketGetRr(QelRtcpSubpacket* sub);
QelRtcpSdes* QelRtcpSubpacketGetSdes(QelRtcpSubpacket* sub);
QelRtcpBye* QelRtcpSubpacketGetBye(QelRtcpSubpacket* sub);
QelRtcpApp* QelRtcpSubpacketGetApp(QelRtcpSubpacket* sub);
QelRtcpRtpfb* QelRtcpSubpacketGetRtpfb(QelRtcpSubpacket* sub);
QelRtcpPsfb* QelRtcpSubpacketGetPsfb(QelRtcpSubpacket* sub);
QelRtcpUnknown* QelRtcpSubpacketGetUnknown(QelRtcpSubpacket* sub);

QEL_VECTOR_DECLARE(QelRtcpSubpacket)

struct QelRtcpPacket
{
    QelAllocator* allocator;
    QelVector_QelRtcpSubpacket subpackets; // in wire order
};

QelRtcpPacket* QelRtcpPacketConstructDefault(QelRtcpPacket* packet, QelAllocator* allocator);
QelRtcpPacket* QelRtcpPacketConstructCopy(QelRtcpPacket* dst, const QelRtcpPacket* src);
QelRtcpPacket* QelRtcpPacketAssign(QelRtcpPacket* dst, const QelRtcpPacket* src);
void QelRtcpPacketDestruct(QelRtcpPacket* packet);
inline QelAllocator* QelRtcpPacketGetAllocator(const QelRtcpPacket* packet)
{
    return packet->allocator;
}

// Copy a vector of subpackets in; refused when it is empty or does not begin
// with SR or RR.
QelRtcpPacket* QelRtcpPacketConstructFromSubpackets(QelRtcpPacket* packet,
                                                    const QelVector_QelRtcpSubpacket* subpackets,
                                                    QelAllocator* allocator);
bool QelRtcpPacketSetSubpackets(QelRtcpPacket* packet,
                                const QelVector_QelRtcpSubpacket* subpackets);

// NULL (nothing left constructed) for a refused datagram.
QelRtcpPacket* QelRtcpPacketConstructFromNetworkPacket(QelRtcpPacket* packet,
                                                       const QelString* bytes,
                                                       QelAllocator* allocator);
// Replaces the contents by the decoded datagram, reusing the storage of the
// subpackets already held. A malformed datagram is refused whole; the packet
// then holds a partial result that must not be used (only re-parsed or
// destroyed). A generic NACK with several FCIs becomes one NACK subpacket
// per FCI, with the same sender and media source.
bool QelRtcpPacketParseNetworkPacket(QelRtcpPacket* packet, const QelString* bytes);

// The sum of the encoded lengths; 0 when empty, when not beginning with SR
// or RR, or when a subpacket cannot be written.
size_t QelRtcpPacketGetNetworkPacketLength(const QelRtcpPacket* packet);
// The whole packet into the cleared string; refused unless it begins with SR
// or RR. Never padded.
bool QelRtcpPacketGetNetworkPacket(const QelRtcpPacket* packet, QelString* bytes);
// A datagram of at most maxSize octets from subpacket start on, after the
// subpackets of prefix (may be NULL); next receives the index of the first
// subpacket not written. A first subpacket that alone exceeds maxSize is
// written anyway (with a warning) so that every call makes progress.
bool QelRtcpPacketGetPartialNetworkPacket(const QelRtcpPacket* packet, QelString* bytes,
                                          size_t start, size_t maxSize, const QelRtcpPacket* prefix,
                                          size_t* next);

void QelRtcpPacketReset(QelRtcpPacket* packet);
inline QelVector_QelRtcpSubpacket* QelRtcpPacketGetSubpackets(QelRtcpPacket* packet)
{
    return &packet->subpackets;
}
inline size_t QelRtcpPacketGetSubpacketCount(const QelRtcpPacket* packet)
{
    return QelVector_QelRtcpSubpacketSize(&packet->subpackets);
}
QelRtcpSubpacket* QelRtcpPacketGetSubpacket(QelRtcpPacket* packet, size_t index);
// Below the count: removes the subpackets from count on; else makes room.
bool QelRtcpPacketSetSubpacketCount(QelRtcpPacket* packet, size_t count);
// index below the count assigns over that subpacket, index equal to the
// count appends a copy, a larger index is refused.
bool QelRtcpPacketSetSubpacket(QelRtcpPacket* packet, size_t index, const QelRtcpSubpacket* sub);
bool QelRtcpPacketAppendSubpacket(QelRtcpPacket* packet, const QelRtcpSubpacket* sub);
bool QelRtcpPacketAppendSubpackets(QelRtcpPacket* packet,
                                   const QelVector_QelRtcpSubpacket* subpackets);
