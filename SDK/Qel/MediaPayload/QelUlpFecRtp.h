#pragma once
// Forward error correction of RTP packets by XOR (RFC 5109, level 0 only):
// one FEC packet protects up to 48 consecutive-ish media packets of a stream,
// named by a sequence-number base and a 48-bit mask.
//
// What a FEC packet protects of each media packet: the header fields P, X,
// CC, M, PT and the timestamp (XORed into the recovery fields), and the
// protected body, i.e. the encoded header bytes after the fixed 12 (CSRC list
// and header extension) followed by the payload. The length recovery field is
// the XOR of the bodies' lengths; the protection bytes are the XOR of the
// bodies, each padded with zeros to the longest.
//
// A media packet whose encoded header is longer than 75 bytes, or whose body
// is longer than 65535 bytes, cannot take part in FEC: it is never added to,
// XORed into or subtracted from a FEC packet (the in-order sender sends it
// unprotected).
//
// A FEC packet belongs to one thread at a time; the shared pointers that hold
// it may be copied across threads.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelSharedPtr.h"

// The width of the mask: offset o from the base (0..47) is the bit 1 << (47 - o).
#define QEL_ULP_FEC_PACKET_BITS_IN_LONG_MASK_ 48

inline uint64_t QelUlpFecPacketFecMaskBit_(unsigned offset)
{
    return uint64_t(1) << (QEL_ULP_FEC_PACKET_BITS_IN_LONG_MASK_ - 1 - offset);
}

struct QelUlpFecPacket
{
    uint16_t snBase; // the sequence number that mask offset 0 stands for
    uint64_t snMask; // protected sequence numbers in bits 47..0; bits 63..48 stay 0
    uint8_t pRecovery;
    uint8_t xRecovery;
    uint8_t ccRecovery; // 4 bits travel
    uint8_t mRecovery;
    uint8_t ptRecovery; // 7 bits travel
    uint32_t tsRecovery;
    uint16_t lengthRecovery;
    QelDataBuffer payload; // the protection bytes; its length is the protection length
    QelAllocator* allocator;
};

// Module initialisation (an entry of the media payload's init table).
bool QelUlpFecRtpInitialize();

// ---------------------------------------------------------------- packet
// Empty mask, zero recovery fields, empty protection. Never fails.
QelUlpFecPacket* QelUlpFecPacketConstruct(QelUlpFecPacket* fec, QelAllocator* allocator);
void QelUlpFecPacketDestruct(QelUlpFecPacket* fec);

// Parses a received FEC payload; the protection becomes a view sharing the
// payload's storage. NULL when the payload is shorter than 14 bytes or than
// its headers and protection length together. Bytes after the level-0
// protection (higher protection levels) are ignored with an INFO line.
QelUlpFecPacket* QelUlpFecPacketConstructFromPayload(QelUlpFecPacket* fec,
                                                     const QelDataBuffer* payload);

// Protection length + 14, + 4 more when the long mask is needed (any of the
// mask's low 32 bits set).
QelSizeT QelUlpFecPacketGetEncodedLength(const QelUlpFecPacket* fec);
// Makes out an exclusive buffer of the encoded length (dropping its content)
// and writes the FEC payload from bit 0. False when the protection is longer
// than 65535 bytes or memory runs out.
bool QelUlpFecPacketEncodePayload(const QelUlpFecPacket* fec, QelDataBuffer* out,
                                  QelAllocator* allocator);

// Whether a media packet with that sequence number fits into the mask.
bool QelUlpFecPacketCanAddSeq(const QelUlpFecPacket* fec, uint16_t seq);
// Protects one more media packet. False when its sequence number cannot be
// added, the packet cannot take part in FEC, or memory runs out (the packet is
// then as before, except that a grown protection stays grown).
bool QelUlpFecPacketAddMediaPacket(QelUlpFecPacket* fec, const QelRtpHeader* header,
                                   const QelDataBuffer* payload);
// XORs a media packet into the recovery fields and the protection (as far
// as it reaches) without touching the mask. False, with nothing changed, for
// a packet that cannot take part in FEC.
bool QelUlpFecPacketXorMediaPacket(QelUlpFecPacket* fec, const QelRtpHeader* header,
                                   const QelDataBuffer* payload);
// When the packet's sequence number is protected, clears its bit and XORs the
// packet out. False otherwise (an empty mask too) and for a packet that
// cannot take part in FEC.
bool QelUlpFecPacketSubtractMediaPacket(QelUlpFecPacket* fec, const QelRtpHeader* header,
                                        const QelDataBuffer* payload);
// For a protected packet whose header changes after protection: when
// oldHeader's sequence number is protected and equals newHeader's, and both
// encode to the same length, XORs the old header out and the new one in.
bool QelUlpFecPacketUpdateMediaHeader(QelUlpFecPacket* fec, const QelRtpHeader* oldHeader,
                                      const QelRtpHeader* newHeader);
// XORs P, X, CC, M, PT and the timestamp into the recovery fields, and the
// encoded header bytes after the fixed 12 into the start of the protection
// (as far as it reaches). Returns the number of those bytes (header length -
// 12); a header that cannot take part in FEC is left out and gives 0.
QelSizeT QelUlpFecPacketXorRtpHeader(QelUlpFecPacket* fec, const QelRtpHeader* header);

// Rebuilds the one media packet left in the mask, with the given SSRC: the
// payload (and the extension data) are views sharing the protection's
// storage. headerOut is a constructed header, payloadOut a constructed
// buffer. False when not exactly one sequence number is left, the protection
// is shorter than the length recovery field, or the CSRC list or extension
// run past it.
bool QelUlpFecPacketGetRecoveredMediaPacket(const QelUlpFecPacket* fec, uint32_t ssrc,
                                            QelRtpHeader* headerOut, QelDataBuffer* payloadOut);

bool QelUlpFecPacketContainsSeq(const QelUlpFecPacket* fec, uint16_t seq);
bool QelUlpFecPacketContainsOneSeq(const QelUlpFecPacket* fec);
bool QelUlpFecPacketContainsAnySeq(const QelUlpFecPacket* fec);
// snBase when nothing is protected.
uint16_t QelUlpFecPacketGetFirstProtectedSeq(const QelUlpFecPacket* fec);
uint16_t QelUlpFecPacketGetLastProtectedSeq(const QelUlpFecPacket* fec);
// Last protected - 47 and first protected + 47 (from snBase when nothing is
// protected).
uint16_t QelUlpFecPacketGetFirstAddableSeq(const QelUlpFecPacket* fec);
uint16_t QelUlpFecPacketGetLastAddableSeq(const QelUlpFecPacket* fec);

// dst[i] ^= src[i] for count bytes. The SSE2 form is the one FEC uses (the
// system requires SSE2); the plain form is its reference.
void QelUlpFecRtpXorBytes_SSE2_(uint8_t* dst, const uint8_t* src, QelSizeT count);
void QelUlpFecRtpXorBytes_Plain_(uint8_t* dst, const uint8_t* src, QelSizeT count);

// Shared FEC packets: a FEC packet under construction is held by the sender
// and by the protecting lists of the media packets it protects; a received
// one waits in the entries of every packet it could still rebuild.
QEL_SHARED_PTR_DECLARE(QelUlpFecPacket)
QEL_LIST_DECLARE(QelSharedPtr_QelUlpFecPacket)

// ---------------------------------------------------------------- in-order sender
// Groups the outgoing media packets of one stream, in sending order, into
// FEC packets.
struct QelUlpFecInOrderSender
{
    QelSharedPtr_QelUlpFecPacket currentFecPacket; // being filled, or empty
    QelAllocator* allocator;                       // FEC packets and list nodes
};

QelUlpFecInOrderSender* QelUlpFecInOrderSenderConstruct(QelUlpFecInOrderSender* sender,
                                                        QelAllocator* allocator);
void QelUlpFecInOrderSenderDestruct(QelUlpFecInOrderSender* sender);
// Adds one outgoing media packet. A current FEC packet that cannot take its
// sequence number is completed first; the FEC packet that protects the media
// packet is appended to protectingOut (may be NULL); with endOfGroup the
// current FEC packet is completed after it. Completed FEC packets are
// appended to completedOut. A packet that cannot take part in FEC is left
// unprotected (endOfGroup still completes the current FEC packet). False on
// allocation failure.
bool QelUlpFecInOrderSenderProcessPacket(QelUlpFecInOrderSender* sender, const QelRtpHeader* header,
                                         const QelDataBuffer* payload, bool endOfGroup,
                                         QelList_QelSharedPtr_QelUlpFecPacket* protectingOut,
                                         QelList_QelSharedPtr_QelUlpFecPacket* completedOut);
