#pragma once
// The client sender: the send side of one local source inside the media
// session. It owns the source's encoder, lends it out by reference for
// every call into the codec, and keeps the source's send statistics.
#include <cstdint>

#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/MediaPayload/QelEnergyRanker.h"
#include "SDK/Qel/MediaPayload/QelUlpFecRtp.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/PacketCache/QelRtpPacketCache.h"
#include "SDK/Qel/RateShaper/QelMediaTools.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Rtp/QelRtpSender.h"
#include "SDK/Qel/Signaling/QelSource.h"

struct QelClientMediaSession;
struct QelEncoder;
struct QelEncoderPacketMetaData;
struct QelEncoderPlugIn;
struct QelEncoderSize;
struct QelMedia;
struct QelMediaFrame;
struct QelAudioFrame;

struct QelClientSendStats
{
    uint32_t inputFrameRate;
    uint32_t sendFrameRate;
    uint32_t packetsSent;
    uint32_t packetsLost;
    uint32_t packetsCached;
    uint32_t payloadBytesSent;
    uint32_t totalBytesSent;
    uint32_t sendBitRate;
    uint32_t firsRcvd;
    uint32_t nacksRcvd;
    uint32_t distinctNacksRcvd;
    uint32_t distinctPacketsRetransmitted;
    uint32_t iFramesSent;
    QelTime mediaRoundTripTime; // infinite until the first receiver report
    int64_t frameWidth;
    int64_t frameHeight;
    uint32_t lossFraction;
};

QelClientSendStats* QelClientSendStatsConstruct(QelClientSendStats* stats);
QelClientSendStats* QelClientSendStatsConstructDefault(QelClientSendStats* stats);
QelClientSendStats* QelClientSendStatsConstructCopy(QelClientSendStats* stats,
                                                    const QelClientSendStats* other);
QelClientSendStats* QelClientSendStatsAssign(QelClientSendStats* stats,
                                             const QelClientSendStats* other);
void QelClientSendStatsDestruct(QelClientSendStats* stats);
uint32_t QelClientSendStatsGetInputFrameRate(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetSendFrameRate(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetPacketsSent(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetPacketsLost(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetPacketsCached(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetPayloadBytesSent(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetTotalBytesSent(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetSendBitRate(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetFirsRcvd(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetNacksRcvd(const QelClientSendStats* stats);
// The record keeps no separate repeated-NACK counter.
uint32_t QelClientSendStatsGetRnacksRcvd(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetDistinctNacksRcvd(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetDistinctPacketsRetransmitted(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetIFramesSent(const QelClientSendStats* stats);
QelTime QelClientSendStatsGetMediaRoundTripTime(const QelClientSendStats* stats);
int64_t QelClientSendStatsGetFrameWidth(const QelClientSendStats* stats);
int64_t QelClientSendStatsGetFrameHeight(const QelClientSendStats* stats);
uint32_t QelClientSendStatsGetLossFraction(const QelClientSendStats* stats);
void QelClientSendStatsSetFrameWidth(QelClientSendStats* stats, int64_t width);
void QelClientSendStatsSetFrameHeight(QelClientSendStats* stats, int64_t height);

struct QelClientSender
{
    QelMutex mutex; // recursive; never held across a call into the codec or the session
    // Guards `encoder` alone. Codecs call into the sender while holding their
    // own lock, so the encoder's reference is taken under this lock, which is
    // never held while the sender's mutex is taken or the codec is called.
    QelMutex encoderMutex;
    QelSource source;
    QelRtpSender primaryRtpSender;
    QelRtpSender secondaryRtpSender;
    QelClientSendStats stats;
    QelRateTracker inputFrameRate;
    QelFrameRateTracker sendFrameRate;
    QelRateTracker sendBitRate;
    QelRtpPacketCache packetCache;
    QelEnergyRankerCandidate energyCandidate;
    QelUlpFecInOrderSender fecSender; // under mutex
    QelTime lastFecSendTime;          // 0 before the first FEC packet
    QelMedia* fecMedia;
    QelMedia* rtxMedia;
    bool speechDetected;        // relaxed atomic: the energy setters take no lock
    QelEncoder* encoder;        // under encoderMutex; the sender holds one reference
    QelEncoder* pendingEncoder; // parked by a selection racing an installation
    bool selecting;
    bool enabled; // relaxed atomic: set by the session without the lock
    bool paused;
    bool fecEnabled;
    QelEncoderSize targetResolution;
    uint32_t targetFrameRate;
    uint32_t targetBitRate;
    uint32_t maxBitRate; // all ones: not set
    bool started;
    bool nominalRateRegistered;
    // Relaxed atomic: the encoder's nominal rate as the sender last read it
    // in its own packet path. Other senders' packet paths add it up rather
    // than ask this encoder, whose lock its own thread may hold.
    uint32_t nominalBitRate;
    uint8_t payloadType; // 255 before the first encoder
    bool firSeen;
    uint8_t lastFirSequence;
    QelTime lastIntraTime;
    uint64_t queuedIntraCount;
    int32_t referenceCount;
    QelClientMediaSession* session;
    void* userData;
    QelAllocator* allocator;
};

// Codes of QelClientSenderEncode.
enum
{
    QEL_CLIENT_SENDER_ENCODE_OK = 0,
    QEL_CLIENT_SENDER_ENCODE_DISABLED = 3,
    QEL_CLIENT_SENDER_ENCODE_PAUSED = 4,
    QEL_CLIENT_SENDER_ENCODE_NO_ENCODER = 5,
    QEL_CLIENT_SENDER_ENCODE_FAILED = 6,
};

// ---------------------------------------------------------------- life
// Builds the sender in the caller's storage (which the allocator frees at
// the last release); NULL with everything undone on failure.
QelClientSender* QelClientSenderConstruct(QelClientSender* sender, const QelSource* source,
                                          QelClientMediaSession* session, void* userData,
                                          QelAllocator* allocator);
void QelClientSenderAddReference(QelClientSender* sender);
void QelClientSenderRemoveReference(QelClientSender* sender);

// ---------------------------------------------------------------- encoder
bool QelClientSenderSelectCodec(QelClientSender* sender, const QelMedia* media);
void QelClientSenderClearCodec(QelClientSender* sender);
// The installed encoder with one more reference, or NULL; give it back with
// QelClientSenderCheckInEncoder.
QelEncoder* QelClientSenderCheckOutEncoder(QelClientSender* sender);
void QelClientSenderCheckInEncoder(QelClientSender* sender, QelEncoder* encoder);
// The encoder table registered for a payload type of the sender's media
// type, as the remote side negotiated it: the negotiated format is assigned
// into media (constructed by the caller) and the table's user data stored in
// *userData. NULL when the payload type or its codec is unknown.
const QelEncoderPlugIn* QelClientSenderGetEncoderPlugIn(QelClientSender* sender,
                                                        uint32_t payloadType, QelMedia* media,
                                                        void** userData);
bool QelClientSenderGetMedia(QelClientSender* sender, QelMedia* media);
uint32_t QelClientSenderGetSampleRate(QelClientSender* sender);
uint8_t QelClientSenderGetPayloadType(QelClientSender* sender);
bool QelClientSenderHasStartedEncoding(QelClientSender* sender);
bool QelClientSenderIsEncoding(QelClientSender* sender);

void QelClientSenderSetTargetResolution(QelClientSender* sender, const QelEncoderSize* size);
void QelClientSenderSetTargetFrameRate(QelClientSender* sender, uint32_t rate);
uint32_t QelClientSenderGetInputFrameRate(QelClientSender* sender);
uint32_t QelClientSenderGetNominalBitRate(QelClientSender* sender);
uint32_t QelClientSenderGetPreferredBitRate(QelClientSender* sender);
void QelClientSenderGetBitRateRange(QelClientSender* sender, uint32_t* minimum, uint32_t* maximum);
void QelClientSenderSendIntra(QelClientSender* sender);
void QelClientSenderReset(QelClientSender* sender);
void QelClientSenderProcessLeakyBucketThresholdNotification(QelClientSender* sender, uint8_t level);
void QelClientSenderPause(QelClientSender* sender);
void QelClientSenderResume(QelClientSender* sender);
void QelClientSenderSetPaceParams(QelClientSender* sender, const QelEncoderSize* minimumSize,
                                  const QelEncoderSize* maximumSize, uint32_t minimumFrameRate,
                                  uint32_t maximumFrameRate, uint32_t minimumPixelRate,
                                  uint32_t maximumPixelRate, uint32_t minimumBandwidth,
                                  uint32_t maximumBandwidth);
uint32_t QelClientSenderGetCurrentEncodedQuality(QelClientSender* sender);

// ---------------------------------------------------------------- rates
// Clamped into the encoder's range before it reaches the encoder; 0 is only
// remembered.
void QelClientSenderSetTargetBitRate(QelClientSender* sender, uint32_t rate);
uint32_t QelClientSenderGetTargetBitRate(QelClientSender* sender);
void QelClientSenderSetMaxBitRate(QelClientSender* sender, uint32_t rate);
uint32_t QelClientSenderGetMaxBitRate(QelClientSender* sender);
// The measured send rate, bits per second.
uint32_t QelClientSenderGetBitRate(QelClientSender* sender);
uint32_t QelClientSenderGetFrameRate(QelClientSender* sender, QelTime time);
void QelClientSenderUpdateEncodedFrameRate(QelClientSender* sender, uint32_t timestamp,
                                           QelTime time);

// ---------------------------------------------------------------- sending
// 0 on success, else one of the codes above.
uint32_t QelClientSenderEncode(QelClientSender* sender, QelMediaFrame* frame);
// Numbers one coded packet on the primary stream, adds the energy element
// (audio), protects it with FEC when asked and sends it with the FEC packets
// it completes; the bytes the session took for all of them (0 on failure).
uint32_t QelClientSenderSendEncodedFrame(QelClientSender* sender, QelDataBuffer* packet,
                                         const QelEncoderPacketMetaData* metaData, void* userData,
                                         bool flag);
// Sends one finished packet through the session and records a primary one in
// the retransmission cache under its sequence number. extension and
// fecPackets may be NULL; cacheSequence is the primary packet the send
// belongs to; flag re-registers the encoder's nominal rate. The bytes the
// session reports (0 when refused).
uint32_t QelClientSenderSend(QelClientSender* sender, const QelRtpHeader* header,
                             const QelDataBuffer* extension, const QelDataBuffer* payload,
                             const QelList_QelSharedPtr_QelUlpFecPacket* fecPackets,
                             QelTime elapsedTime, bool cache, bool isIntra, bool intraStart,
                             uint32_t priority, uint8_t dropCategory, uint16_t cacheSequence,
                             bool flag);
// Advances the primary header template (payload type of the installed
// encoder, next sequence number, timestamp + increment, marker) and assigns
// it into header (constructed by the caller); false when it cannot be copied.
bool QelClientSenderGetNextRtpHeader(QelClientSender* sender, uint32_t timestampIncrement,
                                     bool marker, QelRtpHeader* header);
// Adds without the lock.
void QelClientSenderIncrementTotalBytesSent(QelClientSender* sender, uint32_t bytes);
// Resizes the retransmission cache.
bool QelClientSenderSetCacheSize(QelClientSender* sender, uint32_t size);
void QelClientSenderResetCache(QelClientSender* sender);
void QelClientSenderSetFec(QelClientSender* sender, bool on);
bool QelClientSenderGetFec(QelClientSender* sender);

// ---------------------------------------------------------------- source and energy
const QelSource* QelClientSenderGetSource(const QelClientSender* sender);
uint32_t QelClientSenderGetSourceId(const QelClientSender* sender);
const QelString* QelClientSenderGetSourceName(const QelClientSender* sender);
const char* QelClientSenderGetSourceNameCStr(const QelClientSender* sender);
uint32_t QelClientSenderGetSourceType(const QelClientSender* sender);
// 1 for the source's secondary id (when it differs from the primary), else 0.
uint32_t QelClientSenderGetSourceIdType(const QelClientSender* sender, uint32_t ssrc);
void QelClientSenderEnable(QelClientSender* sender);
void QelClientSenderDisable(QelClientSender* sender);
bool QelClientSenderIsEnabled(const QelClientSender* sender);
bool QelClientSenderIsPaused(QelClientSender* sender);
bool QelClientSenderCalculateEnergy(QelClientSender* sender, QelAudioFrame* frame);
bool QelClientSenderSetEnergyAndSpeech(QelClientSender* sender, int8_t energy, bool speech);
int8_t QelClientSenderGetEnergy(const QelClientSender* sender);
bool QelClientSenderGetSpeechDetected(const QelClientSender* sender);
int32_t QelClientSenderGetRank(const QelClientSender* sender);
bool QelClientSenderSetName(QelClientSender* sender, const char* name);
void QelClientSenderGetStats(QelClientSender* sender, QelClientSendStats* stats);
