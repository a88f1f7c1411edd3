#pragma once
// TFRC loss event rate (RFC 5348 section 5) over the 24-bit session
// sequence numbers of the received packets: a packet counts as lost once
// three later ones arrived, losses within one round-trip time of the start
// of a loss event belong to that event, and the rate is the inverse of the
// weighted mean of the last eight loss intervals. Also counts packets
// received and expected. Plain object, no lock: its owner serialises calls.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"

#define QEL_LOSS_EVENT_TRACKER_NDUPACK 3
#define QEL_LOSS_EVENT_TRACKER_INTERVALS 9
#define QEL_LOSS_EVENT_TRACKER_SEQ_MODULUS 0x1000000u

struct QelLossEventTrackerRecent
{
    uint32_t seq;
    QelTime time;
    uint32_t rtt; // microseconds
    bool recvd;
};

struct QelLossEventTrackerInterval
{
    uint32_t seq;    // first lost packet
    uint32_t seqEnd; // last packet of the interval
    QelTime time;    // loss time
};

struct QelLossEventTracker
{
    QelLossEventTrackerRecent recent[QEL_LOSS_EVENT_TRACKER_NDUPACK];
    size_t numRecent;
    size_t latestRecent;
    QelLossEventTrackerRecent beforeRecent; // recvd: valid
    QelLossEventTrackerInterval intervals[QEL_LOSS_EVENT_TRACKER_INTERVALS];
    size_t numIntervals;
    size_t latestInterval;
    uint32_t rtt; // bounds the open loss event, microseconds
    uint64_t wrapOffset;
    uint32_t baseSeq;
    uint64_t received;
    uint32_t restartCandidate; // QEL_LOSS_EVENT_TRACKER_SEQ_MODULUS + 1: none
    uint32_t highestSeq;
};

QelLossEventTracker* QelLossEventTrackerConstruct(QelLossEventTracker* tracker);
void QelLossEventTrackerReset(QelLossEventTracker* tracker);
void QelLossEventTrackerDestruct(QelLossEventTracker* tracker);
// Feeds one received packet (seq below 2^24, rtt in microseconds);
// lossEventFlag tells whether it opened a new loss event.
void QelLossEventTrackerUpdate(QelLossEventTracker* tracker, uint32_t seq, uint32_t rtt,
                               QelTime arrival, bool* lossEventFlag);
// Fraction of 2^32; 0xFFFFFFFF stands for 1.
uint32_t QelLossEventTrackerGetRate(const QelLossEventTracker* tracker);
uint64_t QelLossEventTrackerGetPacketsReceived(const QelLossEventTracker* tracker);
uint64_t QelLossEventTrackerGetPacketsExpected(const QelLossEventTracker* tracker);
