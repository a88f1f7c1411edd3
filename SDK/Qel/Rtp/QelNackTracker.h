#pragma once
// The NACK tracker of one remote RTP source: a window of the most recent
// sequence numbers and, for each, whether the packet arrived, whether a
// retransmission is wanted and whether it was already requested. Requests
// come from the media layer; the tracker turns the pending ones into generic
// NACK items (RFC 4585 section 6.2.1), repeated until the packet arrives,
// the request is withdrawn or the window moves past it.
//
// A plain value without lock or timer: its owner's lock covers it.
#include <cstddef>
#include <cstdint>

#include "QelRtcpPacket.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelContainer.h"
#include "SDK/Qel/Utils/QelVector.h"

typedef enum
{
    QEL_NACK_TRACKER_NOT_NEEDED = 0, // nothing known or wanted
    QEL_NACK_TRACKER_RECEIVED = 1,   // the packet arrived
    QEL_NACK_TRACKER_NEEDED = 2,     // retransmission wanted, not yet put into a NACK
    QEL_NACK_TRACKER_NACKED = 3,     // retransmission wanted and requested at least once
} QelNackTrackerState;

QEL_SCALAR_ELEMENT_DECLARE(QelNackTrackerState)
QEL_VECTOR_DECLARE(QelNackTrackerState)

struct QelNackTracker
{
    QelVector_QelNackTrackerState state; // the ring; its length is the window size
    uint64_t packetsNeeded;              // slots NEEDED or NACKED
    uint64_t packetsReceived;            // slots RECEIVED
    uint64_t nacksTransmitted;           // numbers requested for the first time
    uint16_t earliestSeqReceived;        // lowest received number still in the window
    uint16_t latestSeqSeen;              // newest number seen, received or requested
    bool sawSomething;                   // latestSeqSeen is valid
    bool earliestValid;                  // earliestSeqReceived is valid
};

// The window holds size numbers rounded up to a power of two (at most
// 32768), so that number s keeps slot s mod size across the wrap from 65535
// to 0. NULL when the ring cannot be allocated.
QelNackTracker* QelNackTrackerConstruct(QelNackTracker* tracker, size_t size,
                                        QelAllocator* allocator);
QelNackTracker* QelNackTrackerConstructCopy(QelNackTracker* dst, const QelNackTracker* src);
QelNackTracker* QelNackTrackerAssign(QelNackTracker* dst, const QelNackTracker* src);
void QelNackTrackerDestruct(QelNackTracker* tracker);

// Forgets everything: all slots NOT_NEEDED, counters 0.
void QelNackTrackerReset(QelNackTracker* tracker);
// Changes the window size (rounded as on construction), keeping the states
// of the newest numbers that fit. False, unchanged, when out of memory.
bool QelNackTrackerResize(QelNackTracker* tracker, size_t size);
inline size_t QelNackTrackerGetSize(const QelNackTracker* tracker)
{
    return QelVector_QelNackTrackerStateSize(&tracker->state);
}

// A packet arrived. False for a number older than the window.
bool QelNackTrackerPacketReceived(QelNackTracker* tracker, uint16_t seq);
// A retransmission of seq is wanted. False for a number older than the
// window; true (without change) when it arrived or is already requested.
bool QelNackTrackerSendNack(QelNackTracker* tracker, uint16_t seq);
bool QelNackTrackerIsSendingNack(const QelNackTracker* tracker, uint16_t seq);
// Withdraw requests: one number, the half-open range [first, last), or
// every number of the window before seq.
bool QelNackTrackerClearNack(QelNackTracker* tracker, uint16_t seq);
bool QelNackTrackerClearNacks(QelNackTracker* tracker, uint16_t first, uint16_t last);
bool QelNackTrackerClearNacksBefore(QelNackTracker* tracker, uint16_t seq);
bool QelNackTrackerHasActiveNacks(const QelNackTracker* tracker);

// Appends one RTPFB NACK subpacket per PID/BLP item covering every pending
// request, oldest first, and marks them requested. False when a copy or the
// vector cannot grow (items already appended stay).
bool QelNackTrackerAppendNackPackets(QelNackTracker* tracker, uint32_t sender, uint32_t mediaSource,
                                     QelVector_QelRtcpSubpacket* out);

// The fraction of the numbers from the earliest received to the latest seen
// that did not arrive, as 0.32 fixed point (0xFFFFFFFF when none arrived).
uint32_t QelNackTrackerGetLossFraction(const QelNackTracker* tracker);
inline uint64_t QelNackTrackerGetNacksTransmitted(const QelNackTracker* tracker)
{
    return tracker->nacksTransmitted;
}
