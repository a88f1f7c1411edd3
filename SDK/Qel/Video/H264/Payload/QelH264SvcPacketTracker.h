#pragma once
// Which lost packets of a received scalable H.264 RTP stream must be asked
// for again, and which may be given up.
//
// The tracker keeps one entry per RTP sequence number over a sliding window
// of the newest packets and records, for every received packet, what its
// PACSI announces (layer coordinates, TL0PICIDX, IDRPICID, S and E). From
// the stream's structure it proves that some gaps can only have held packets
// of higher temporal layers, or packets before a new IDR picture. For every
// lost packet that may still matter the owner's needed callback is made
// once; when it stops mattering (it arrived, it was proven unnecessary, it
// left the window) the not-needed callback follows with a reason. A
// not-needed callback is made only for a packet whose needed callback was
// made. When the stream contradicts itself, PacketReceived returns false and
// the owner asks for an intra picture.
//
// Sequence numbers compare by their 16-bit signed difference. The tracker
// has no lock: its owner serialises every call, and the callbacks, which run
// inside the call that triggers them, must not call back into it.
#include <cstdint>

#include "QelH264SvcRtp.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

// Entry states (0-5) and not-needed reasons (3-7).
enum QelH264SvcPacketTrackerState : int32_t
{
    QEL_H264_SVC_PACKET_TRACKER_UNMENTIONED = 0, // slot unused since the last clear
    QEL_H264_SVC_PACKET_TRACKER_MISSING = 1,     // a gap after the first packet: wanted
    QEL_H264_SVC_PACKET_TRACKER_TENTATIVE_MISSING =
        2,                                      // before a first packet that was no intra start
    QEL_H264_SVC_PACKET_TRACKER_RECEIVED = 3,   // reason: the wanted packet arrived
    QEL_H264_SVC_PACKET_TRACKER_NOT_NEEDED = 4, // reason: proven unnecessary
    QEL_H264_SVC_PACKET_TRACKER_PURGED = 5,     // older than the window; reason: lost for good
    QEL_H264_SVC_PACKET_TRACKER_TENTATIVE_PURGED = 6, // reason: a tentative one left the window
    QEL_H264_SVC_PACKET_TRACKER_DESTRUCTED = 7,       // reason: the tracker is destructed
};

// The window holds at most this many entries, so that 16-bit differences
// order every pair in it.
constexpr uint32_t QEL_H264_SVC_PACKET_TRACKER_MAX_ENTRIES = 0x7FFF;

struct QelH264SvcPacketTracker;

typedef void (*QelH264SvcPacketTrackerNeededCallback)(QelH264SvcPacketTracker* tracker,
                                                      uint16_t seq);
typedef void (*QelH264SvcPacketTrackerNotNeededCallback)(QelH264SvcPacketTracker* tracker,
                                                         uint16_t seq, int32_t reason);

struct QelH264SvcPacketTrackerEntry
{
    int32_t state;
    uint16_t rtpSeq;    // valid while RECEIVED
    bool pendingNeeded; // MISSING, its needed callback is due
    bool calledNeeded;  // needed callback made, no not-needed callback since
    QelH264SvcScalabilityInfoLyrsNotPresentSei lnpSei;
    bool hasLnpSei;
    uint8_t startDq; // DQ id of the first layer of a temporal-level-0 access unit
    uint8_t endDq;   // and of its last
    bool hasDqBounds;
    uint16_t idrPicId;
    uint8_t tl0PicIdx;
    bool sFlag;
    bool eFlag;
    uint8_t tid;
    uint8_t did;
    uint8_t qid;
    bool idrFlag;
};

struct QelH264SvcPacketTracker
{
    QelH264SvcPacketTrackerEntry* packetEntries;
    QelH264SvcPacketTrackerNeededCallback neededCallback;
    QelH264SvcPacketTrackerNotNeededCallback notNeededCallback;
    QelH264SvcScalabilityInfoSei ssei; // the newest accepted scalability information
    uint16_t sseiSeq;                  // the packet that carried it
    bool sseiValid;                    // that packet is still in the window
    bool hasSsei;
    bool hasCompleted; // an intra access-unit start has been seen
    uint32_t lastIdx;  // the newest received entry
    // With hasCompleted the entry up to which every packet is received or
    // not needed; otherwise the earliest received entry.
    uint32_t lastCompletedIdx;
    uint32_t maxEntries;
    void* userData;
    QelAllocator* allocator;
};

// Registers the log category "QelH264SvcPacketTracker"; an entry of the
// payload module's init table.
bool QelH264SvcPacketTrackerInit();
void QelH264SvcPacketTrackerUninit();

// NULL for a window of 0 or more than 32,767 entries, or when the entries
// cannot be allocated.
QelH264SvcPacketTracker*
QelH264SvcPacketTrackerConstruct(QelH264SvcPacketTracker* tracker, uint32_t maxEntries,
                                 QelH264SvcPacketTrackerNeededCallback neededCallback,
                                 QelH264SvcPacketTrackerNotNeededCallback notNeededCallback,
                                 void* userData, QelAllocator* allocator);
// Makes the final not-needed callbacks (reason 7) and frees the entries.
void QelH264SvcPacketTrackerDestruct(QelH264SvcPacketTracker* tracker);

// Records one received packet with its PACSI and, when the packet carries
// them, its scalability information and layers-not-present SEI (else NULL).
// ignore is set for a duplicate or a packet older than the window (then the
// result is true and nothing changes). False when the stream is
// inconsistent or a copy failed.
bool QelH264SvcPacketTrackerPacketReceived(QelH264SvcPacketTracker* tracker, uint16_t seq,
                                           const QelH264SvcPacsi* pacsi,
                                           const QelH264SvcScalabilityInfoSei* ssei,
                                           const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp,
                                           bool* ignore);

// UNMENTIONED when the tracker is empty or seq is newer than the newest
// packet, PURGED when it is older than the window, else its entry's state.
int32_t QelH264SvcPacketTrackerGetPacketState(const QelH264SvcPacketTracker* tracker, uint16_t seq);
void* QelH264SvcPacketTrackerGetUserData(const QelH264SvcPacketTracker* tracker);
