#pragma once
// The client receiver: the receive side of one remote source inside the
// media session. It creates and replaces the source's decoder by payload
// type, unwraps retransmissions, feeds the FEC receiver (whose rebuilt
// packets it decodes like received ones), relays the decoder's intra and
// retransmission requests to the media connection, maps RTP timestamps to
// wall-clock and elapsed time, and keeps the source's receive statistics.
//
// Threads: packets arrive on transport threads (one source's packets may
// come on several), sender reports on the RTCP thread, decoder services on
// decoder threads, statistics on the application's. The recursive mutex
// guards the decoder and its switching, the payload types, the locked
// counters and the media-connection calls; the FEC receiver and the
// retransmission rebuild have a lock of their own, because the FEC receiver
// serves one thread at a time. No receiver lock is held across a call into
// the decoder or the session's owner.
#include <cstdint>

#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/MediaPayload/QelEnergyRanker.h"
#include "SDK/Qel/MediaPayload/QelUlpFecReceiver.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/RateShaper/QelMediaTools.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelClientMediaSession;
struct QelClientReceiver;
struct QelDecoder;
struct QelDecoderPlugIn;
struct QelMedia;
struct QelMediaFrame;
struct QelMediaPayload;
struct QelRtcpSr;
struct QelThreadPool;

// No payload type (payload types are 0 to 127).
#define QEL_CLIENT_RECEIVER_NO_PAYLOAD_TYPE 257u

struct QelClientReceiveStats
{
    uint64_t bytesReceived;
    uint64_t payloadBytesReceived;
    uint64_t packetsReceived;
    uint64_t codecSpecificBytesReceived[3];
    uint64_t firsSent;
    uint64_t nacksSent;
    uint64_t distinctNacksRequested;
    uint64_t distinctNacksSent;
    uint64_t receivedFrameRate;
    uint64_t decodedFrameRate;
    uint64_t decodedNonInterpolatedFrameRate;
    uint64_t displayedFrameRate;
    uint64_t displayedNonInterpolatedFrameRate;
    uint64_t receivedPacketRate;
    uint64_t receivedBitRate;
    uint64_t frameWidth;
    uint64_t frameHeight;
    uint64_t packetsLost;
    uint64_t packetsConcealed;
    uint64_t packetsRecoveredWithFec;
    uint32_t lossFraction;
    uint64_t picturesHeld[QEL_PICTURES_HELD_REASONS]; // received, never shown, by reason
};

QelClientReceiveStats* QelClientReceiveStatsConstruct(QelClientReceiveStats* stats);
QelClientReceiveStats* QelClientReceiveStatsConstructDefault(QelClientReceiveStats* stats);
QelClientReceiveStats* QelClientReceiveStatsConstructCopy(QelClientReceiveStats* stats,
                                                          const QelClientReceiveStats* other);
QelClientReceiveStats* QelClientReceiveStatsAssign(QelClientReceiveStats* stats,
                                                   const QelClientReceiveStats* other);
void QelClientReceiveStatsDestruct(QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetBytesReceived(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetPayloadBytesReceived(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetPacketsReceived(const QelClientReceiveStats* stats);
// 0 for an index above 2.
uint64_t QelClientReceiveStatsGetCodecSpecificBytesReceived(const QelClientReceiveStats* stats,
                                                            uint32_t index);
uint64_t QelClientReceiveStatsGetFirsSent(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetNacksSent(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetDistinctNacksRequested(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetDistinctNacksSent(const QelClientReceiveStats* stats);
// The record keeps no separate repeated-NACK counters.
uint64_t QelClientReceiveStatsGetRnacksSent(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetDistinctRnacksSent(const QelClientReceiveStats* stats);
// Requests withdrawn before they went out (the packet came late).
uint64_t QelClientReceiveStatsGetPacketsReordered(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetReceivedFrameRate(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetDecodedFrameRate(const QelClientReceiveStats* stats);
uint64_t
QelClientReceiveStatsGetDecodedNonInterpolatedFrameRate(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetDisplayedFrameRate(const QelClientReceiveStats* stats);
uint64_t
QelClientReceiveStatsGetDisplayedNonInterpolatedFrameRate(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetReceivedPacketRate(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetReceivedBitRate(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetFrameWidth(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetFrameHeight(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetPacketsLost(const QelClientReceiveStats* stats);
uint64_t QelClientReceiveStatsGetPacketsConcealed(const QelClientReceiveStats* stats);
// 0 for a reason out of range.
uint64_t QelClientReceiveStatsGetPicturesHeld(const QelClientReceiveStats* stats,
                                              QelPicturesHeldReason reason);
uint64_t QelClientReceiveStatsGetPacketsRecoveredWithFec(const QelClientReceiveStats* stats);
uint32_t QelClientReceiveStatsGetLossFraction(const QelClientReceiveStats* stats);

struct QelClientReceiver
{
    QelMutex mutex; // recursive
    QelSource source;
    QelClientReceiveStats stats; // packetsReceived, packetsLost, packetsConcealed: relaxed atomics
    QelFrameRateTracker receivedFrameRate;
    QelRateTracker decodedFrameRate;
    QelRateTracker decodedNonInterpolatedFrameRate;
    QelRateTracker displayedFrameRate;
    QelRateTracker displayedNonInterpolatedFrameRate;
    QelRateTracker receivedPacketRate;
    QelRateTracker receivedBitRate;
    QelEnergyRankerCandidate energyCandidate;
    QelUlpFecReceiver fecReceiver; // under fecMutex
    QelMutex fecMutex;             // the FEC receiver and the retransmission rebuild
    bool speechDetected;           // relaxed atomic
    bool energyFromExtension;      // relaxed atomic
    QelString name;
    QelDecoder* decoder; // the receiver holds one reference
    bool switchingDecoder;
    uint32_t payloadType;
    uint32_t rtxPayloadType; // QEL_CLIENT_RECEIVER_NO_PAYLOAD_TYPE until known
    uint32_t fecPayloadType;
    // Relaxed atomics: written without the lock by the RTCP thread and the
    // decoder's queries.
    QelTime senderReportTime; // infinite without a usable report
    uint32_t senderReportRtpTimestamp;
    QelTime elapsedTime; // infinite before the first query
    uint32_t lastElapsedRtpTimestamp;
    // The session's list of receivers holding a decoder (under its lock).
    void* recentListPosition; // the node of the session's list
    bool inRecentList;
    int32_t referenceCount;
    QelClientMediaSession* session;
    void* userData;
    QelAllocator* allocator;
};

// ---------------------------------------------------------------- life and identity
// Builds the receiver in the caller's storage, which the allocator frees at
// the last release; NULL with everything undone on failure.
QelClientReceiver* QelClientReceiverConstruct(QelClientReceiver* receiver, const QelSource* source,
                                              QelClientMediaSession* session, void* userData,
                                              QelAllocator* allocator);
void QelClientReceiverAddReference(QelClientReceiver* receiver);
void QelClientReceiverRemoveReference(QelClientReceiver* receiver);
bool QelClientReceiverSetName(QelClientReceiver* receiver, const char* name);
// Copies the receiver's label into name; false when it cannot be copied.
bool QelClientReceiverGetName(QelClientReceiver* receiver, QelString* name);
const QelSource* QelClientReceiverGetSource(const QelClientReceiver* receiver);
uint32_t QelClientReceiverGetSourceType(const QelClientReceiver* receiver);
// 1 for the source's secondary id (when it differs from the primary), else 0.
uint32_t QelClientReceiverGetSourceIdType(const QelClientReceiver* receiver, uint32_t ssrc);
int32_t QelClientReceiverGetRank(const QelClientReceiver* receiver);
int8_t QelClientReceiverGetEnergy(const QelClientReceiver* receiver);
bool QelClientReceiverGetSpeechDetected(const QelClientReceiver* receiver);
bool QelClientReceiverSetEnergyAndSpeech(QelClientReceiver* receiver, int8_t energy, bool speech);

// ---------------------------------------------------------------- packets
// One RTP packet of the source with its "#PKT" and extension descriptions.
void QelClientReceiverReceivePacket(QelClientReceiver* receiver, const QelRtpHeader* header,
                                    QelMediaPayload* payload);
void QelClientReceiverProcessSenderReport(QelClientReceiver* receiver, const QelRtcpSr* report);

// ---------------------------------------------------------------- decoder
// The decoder for the payload type with one reference for the caller, or
// NULL; a primary packet of another payload type replaces the decoder.
QelDecoder* QelClientReceiverGetDecoder(QelClientReceiver* receiver, uint32_t payloadType,
                                        bool secondary);
void QelClientReceiverClearDecoder(QelClientReceiver* receiver);
bool QelClientReceiverGetMedia(QelClientReceiver* receiver, QelMedia* media);
uint32_t QelClientReceiverGetSampleRate(QelClientReceiver* receiver);
bool QelClientReceiverGetDebugInfo(QelClientReceiver* receiver, void* info);
// The decoder table registered for a payload type of the receiver's media
// type, as this side accepted it: the format is assigned into media
// (constructed by the caller) and the table's user data stored in *userData.
// NULL when the payload type or its codec is unknown.
const QelDecoderPlugIn* QelClientReceiverGetDecoderPlugIn(QelClientReceiver* receiver,
                                                          uint32_t payloadType, QelMedia* media,
                                                          void** userData);
QelThreadPool* QelClientReceiverGetCodecThreadPool(QelClientReceiver* receiver);

// ---------------------------------------------------------------- decoder services
bool QelClientReceiverProcessMedia(QelClientReceiver* receiver, QelMediaFrame* frame);
void QelClientReceiverUpdateDecodedFrameRate(QelClientReceiver* receiver, bool interpolated);
void QelClientReceiverUpdateCodecSpecificByteStats(QelClientReceiver* receiver, uint32_t index,
                                                   uint64_t bytes);
void QelClientReceiverSendFir(QelClientReceiver* receiver);
void QelClientReceiverClearFir(QelClientReceiver* receiver);
bool QelClientReceiverSendNack(QelClientReceiver* receiver, uint16_t sequenceNumber);
bool QelClientReceiverClearNack(QelClientReceiver* receiver, uint16_t sequenceNumber);
bool QelClientReceiverIsSendingNack(QelClientReceiver* receiver, uint16_t sequenceNumber);
bool QelClientReceiverClearNacks(QelClientReceiver* receiver, uint16_t first, uint16_t last);
bool QelClientReceiverClearNacksBefore(QelClientReceiver* receiver, uint16_t sequenceNumber);
bool QelClientReceiverSetNackCount(QelClientReceiver* receiver, uint32_t count);
// The same without the receiver's lock.
bool QelClientReceiverSetNackCount_(QelClientReceiver* receiver, uint32_t count);
// Wall-clock time of an RTP timestamp from the last sender report, or
// infinite.
int64_t QelClientReceiverGetNtpTimestamp(QelClientReceiver* receiver, uint32_t rtpTimestamp);
int64_t QelClientReceiverGetElapsedTime(QelClientReceiver* receiver, uint32_t rtpTimestamp,
                                        uint32_t clockRate);
void QelClientReceiverPacketsLost(QelClientReceiver* receiver, uint32_t count);
void QelClientReceiverPacketsConcealed(QelClientReceiver* receiver, uint32_t count);
void QelClientReceiverPicturesHeld(QelClientReceiver* receiver, QelPicturesHeldReason reason,
                                   uint64_t count);
void QelClientReceiverGetStats(QelClientReceiver* receiver, QelClientReceiveStats* stats);
