#pragma once
// Rebuilds lost media packets of one received RTP stream from the ULP FEC
// packets that protect them.
//
// The receiver remembers the last N media packets by sequence number (the
// window). A FEC packet is XORed with every protected packet already there:
// with one protected packet missing, that packet is rebuilt at once; with
// several missing, the FEC packet waits in their entries and each later
// media packet (received or rebuilt) is subtracted from it until one remains.
// Rebuilt packets go to the callback and are then fed back in, so that one
// rebuild can complete the next.
//
// No lock of its own: one thread at a time (the one on which the stream's
// packets arrive). The callback runs on that thread inside
// QelUlpFecReceiverMediaPacketReceived or QelUlpFecReceiverFecPacketReceived;
// it must not resize or destroy the receiver.
#include <cstdint>

#include "QelUlpFecRtp.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Utils/QelVector.h"

// One window slot.
struct QelUlpFecReceiverEntry
{
    uint8_t receivedMedia;                           // the media packet of sequenceNumber is here
    QelRtpHeader header;                             // its header
    QelDataBuffer payload;                           // its payload, sharing the caller's storage
    QelList_QelSharedPtr_QelUlpFecPacket fecPackets; // waiting to rebuild sequenceNumber
    // The sequence number the slot's content belongs to. A slot serves s only
    // when this is s; content of another number is stale and is reset before
    // the slot is used for s.
    uint16_t sequenceNumber;
};

QelUlpFecReceiverEntry* QelUlpFecReceiverEntryConstructDefault(QelUlpFecReceiverEntry* entry,
                                                               QelAllocator* allocator);
// Copies the header, shares the payload, copies the list of shared pointers.
QelUlpFecReceiverEntry* QelUlpFecReceiverEntryConstructCopy(QelUlpFecReceiverEntry* entry,
                                                            const QelUlpFecReceiverEntry* other);
QelUlpFecReceiverEntry* QelUlpFecReceiverEntryAssign(QelUlpFecReceiverEntry* entry,
                                                     const QelUlpFecReceiverEntry* other);
void QelUlpFecReceiverEntryDestruct(QelUlpFecReceiverEntry* entry);
// Entries are never compared: calling this stops the process.
bool QelUlpFecReceiverEntryEqual(const QelUlpFecReceiverEntry* a, const QelUlpFecReceiverEntry* b);
QEL_VECTOR_DECLARE(QelUlpFecReceiverEntry)

struct QelUlpFecReceiver;

// A rebuilt packet: header and payload are valid for the call only.
typedef void (*QelUlpFecReceiverRecoveredPacketCallback)(QelUlpFecReceiver* receiver,
                                                         void* userData, const QelRtpHeader* header,
                                                         const QelDataBuffer* payload);

struct QelUlpFecReceiver
{
    QelVector_QelUlpFecReceiverEntry map; // sequence number s lives in slot s mod N
    uint8_t sawSomething;                 // a sequence number was seen since construction or reset
    uint16_t latestSeqSeen;
    uint32_t mediaSsrc; // given to rebuilt packets
    QelUlpFecReceiverRecoveredPacketCallback callback;
    void* userData;
    uint64_t numPacketsRecovered;
    QelAllocator* allocator;
};

// A window of windowSize empty entries, nothing seen. NULL on allocation
// failure.
QelUlpFecReceiver* QelUlpFecReceiverConstruct(QelUlpFecReceiver* receiver, uint32_t mediaSsrc,
                                              QelSizeT windowSize,
                                              QelUlpFecReceiverRecoveredPacketCallback callback,
                                              void* userData, QelAllocator* allocator);
void QelUlpFecReceiverDestruct(QelUlpFecReceiver* receiver);
// Empties every entry and forgets what was seen and counted.
bool QelUlpFecReceiverReset(QelUlpFecReceiver* receiver);
// Changes the window size, keeping the packets of the last sequence numbers
// that fit. False on allocation failure (the window is then unchanged).
bool QelUlpFecReceiverSetFecWindow(QelUlpFecReceiver* receiver, QelSizeT size);
// A media packet of the stream arrived; the payload's storage is shared.
// True unless storing it failed.
bool QelUlpFecReceiverMediaPacketReceived(QelUlpFecReceiver* receiver, const QelRtpHeader* header,
                                          const QelDataBuffer* payload);
// A FEC packet of the stream arrived (its RTP payload). False on decoding or
// allocation failure, true otherwise (also when it is ignored).
bool QelUlpFecReceiverFecPacketReceived(QelUlpFecReceiver* receiver,
                                        const QelDataBuffer* fecPayload);
uint64_t QelUlpFecReceiverGetNumPacketsRecovered(const QelUlpFecReceiver* receiver);
