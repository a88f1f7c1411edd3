#pragma once
// The per-call media engine: one media connection per media type (0 video,
// 1 audio, 2 application, 3 text, 4 message) over an optional shared ICE
// session, the codec plug-in registry by encoding name, the outgoing
// shaping, the bandwidth adjustment shared by all connections, the send and
// receive energy rankers and the receive-rate tracker.
//
// Threads: the session has none. The registry and the connection slots
// change on the owner's thread while no media flows and are read without a
// lock. Transport threads reach the session through the RTP sessions'
// handlers, which run inside the caller guard: destruction stops the guard
// first and so waits for handlers in progress.
#include <cstdint>

#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Ice/QelIceMultimediaSession.h"
#include "SDK/Qel/MediaPayload/QelAba.h"
#include "SDK/Qel/MediaPayload/QelEnergyRanker.h"
#include "SDK/Qel/MediaPayload/QelMediaConnection.h"
#include "SDK/Qel/Os/QelCallerGuard.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/RateShaper/QelBandwidthManager.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Rtp/QelRtpSession.h"
#include "SDK/Qel/Rtp/QelRtpSourceId.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "SDK/Qel/Utils/QelVector.h"

#define QEL_CLIENT_MEDIA_TYPES 5
#define QEL_CLIENT_PRECEDENCE_CLASSES 4

// One registry entry: the tables a codec registered under its encoding name.
struct QelCodecPlugInInfo
{
    QelString name;
    const QelEncoderPlugIn* encoderPlugIn;
    void* encoderUserData;
    const QelDecoderPlugIn* decoderPlugIn;
    void* decoderUserData;
};

QelCodecPlugInInfo* QelCodecPlugInInfoConstruct(QelCodecPlugInInfo* info, const char* name,
                                                QelAllocator* allocator);
QelCodecPlugInInfo* QelCodecPlugInInfoConstructCopy(QelCodecPlugInInfo* info,
                                                    const QelCodecPlugInInfo* other);
QelCodecPlugInInfo* QelCodecPlugInInfoAssign(QelCodecPlugInInfo* info,
                                             const QelCodecPlugInInfo* other);
void QelCodecPlugInInfoDestruct(QelCodecPlugInInfo* info);
// Identity, not name.
bool QelCodecPlugInInfoEqual(const QelCodecPlugInInfo* a, const QelCodecPlugInInfo* b);
bool QelCodecPlugInInfoSwap(QelCodecPlugInInfo* a, QelCodecPlugInInfo* b);
inline void QelCodecPlugInInfoDump(const QelCodecPlugInInfo*) {}
QEL_VECTOR_DECLARE(QelCodecPlugInInfo)

// Senders and receivers are found by RTP source id; the maps and the decoder
// list hold plain pointers (a sender or receiver with a retransmission id is
// entered under both ids, each entry holding one reference).
struct QelClientSender;
struct QelClientReceiver;
typedef QelClientSender* QelClientSenderPtr;
typedef QelClientReceiver* QelClientReceiverPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelClientSenderPtr)
QEL_SCALAR_ELEMENT_DECLARE(QelClientReceiverPtr)
QEL_UNORDERED_DECLARE(QelRtpSourceId, QelClientSenderPtr)
QEL_UNORDERED_DECLARE(QelRtpSourceId, QelClientReceiverPtr)
QEL_LIST_DECLARE(QelClientReceiverPtr)

struct QelClientMediaSession;
struct QelMediaFrame;

// What the session reports to its owner; userData is the owner's pointer.
typedef void (*QelClientMediaSessionEncoderCallback)(QelClientMediaSession* session,
                                                     QelRtpSourceId sourceId, QelEncoder* encoder,
                                                     void* userData, void* localSourceUserData);
typedef void (*QelClientMediaSessionDecoderCallback)(QelClientMediaSession* session,
                                                     QelRtpSourceId sourceId, QelDecoder* decoder,
                                                     void* userData, void* remoteSourceUserData);
typedef void (*QelClientMediaSessionReceivedMediaCallback)(QelClientMediaSession* session,
                                                           QelRtpSourceId sourceId, void* userData,
                                                           void* remoteSourceUserData,
                                                           uint32_t payloadType,
                                                           QelMediaFrame* frame);
typedef void (*QelClientMediaSessionNetworkErrorCallback)(QelClientMediaSession* session,
                                                          const char* status, bool flag1,
                                                          bool flag2, void* userData);
// True consumes the packet.
typedef bool (*QelClientMediaSessionReceivedRtpCallback)(QelClientMediaSession* session,
                                                         const QelRtpHeader* header,
                                                         const QelDataBuffer* payload, bool flag,
                                                         void* userData);
// True: handled.
typedef bool (*QelClientMediaSessionReceivedNackCallback)(QelClientMediaSession* session,
                                                          QelRtpSourceId mediaSourceId,
                                                          uint16_t sequenceNumber, void* userData);
typedef bool (*QelClientMediaSessionReceivedFirCallback)(QelClientMediaSession* session,
                                                         QelRtpSourceId sourceId, void* userData);
typedef void (*QelClientMediaSessionSourceRemovedCallback)(QelClientMediaSession* session,
                                                           void* sourceUserData, void* userData);
typedef void (*QelClientMediaSessionSendPacketCallback)(
    QelClientMediaSession* session, uint32_t mediaType, const QelRtpHeader* header,
    const QelDataBuffer* extension, const QelDataBuffer* payload, QelTime captureTime, bool cache,
    bool isIntra, bool intraStart, uint32_t dropCategory);
typedef bool (*QelClientMediaSessionRequestIntraCallback)(QelClientMediaSession* session,
                                                          QelRtpSourceId sourceId);
// True when the owner registered the source.
typedef bool (*QelClientMediaSessionNewSourceCallback)(QelClientMediaSession* session,
                                                       QelRtpSourceId sourceId, uint32_t mediaType,
                                                       uint32_t payloadType, void* userData);
// mediaType is QEL_CLIENT_MEDIA_TYPES when the connection was not found.
typedef void (*QelClientMediaSessionConnectivityCheckFailedCallback)(QelClientMediaSession* session,
                                                                     uint32_t mediaType,
                                                                     void* userData);

struct QelClientMediaSession
{
    QelAllocator* allocator;
    uint8_t useIce;
    QelIceMultimediaSession iceSession; // built only when useIce
    QelRtpSessionTemplate videoRtpParameters;
    QelRtpSessionTemplate audioRtpParameters;
    QelMediaConnection* connections[QEL_CLIENT_MEDIA_TYPES];
    uint32_t connectionBinding[QEL_CLIENT_MEDIA_TYPES];
    uint64_t enabledSourceCount[QEL_CLIENT_MEDIA_TYPES];
    int32_t precedence[QEL_CLIENT_MEDIA_TYPES][QEL_CLIENT_PRECEDENCE_CLASSES];
    QelBandwidthManager bandwidthManager;
    QelRateShaperParams shaperParams[QEL_CLIENT_MEDIA_TYPES];
    QelMedia* fecMedia[QEL_CLIENT_MEDIA_TYPES];
    QelTimer uplinkReallocationTimer; // every 100 ms while connected
    uint64_t reallocationState;
    uint32_t maxSendBandwidth;
    uint32_t maxReceiveBandwidth;
    uint32_t remoteReceiveBandwidth;
    uint32_t targetEncodeBitRate[QEL_CLIENT_MEDIA_TYPES];
    QelMutex sendLock;                                           // recursive
    QelMutex receiveLock;                                        // recursive
    QelUnordered_QelRtpSourceId__QelClientSenderPtr senders;     // under sendLock
    QelUnordered_QelRtpSourceId__QelClientReceiverPtr receivers; // under receiveLock
    // Receivers holding a decoder, least recently used first; under receiveLock.
    QelList_QelClientReceiverPtr decoderLru;
    uint32_t decoderLruLength;
    uint32_t decoderCacheSize; // receivers that may hold a decoder at once; 0: no limit
    QelVector_QelCodecPlugInInfo codecs;
    void* codecThreadPool;
    QelString cname;
    QelString name;
    QelEnergyRanker sendEnergyRanker;
    QelEnergyRanker receiveEnergyRanker;
    uint64_t rtpReceiveBufferSize;
    QelAba aba;
    QelRateTracker receiveRateTracker;
    QelCallerGuard callerGuard; // every callback to the owner runs inside it
    QelClientMediaSessionEncoderCallback encoderCreated;
    QelClientMediaSessionEncoderCallback encoderDestroyed;
    QelClientMediaSessionDecoderCallback decoderCreated;
    QelClientMediaSessionDecoderCallback decoderDestroyed;
    QelClientMediaSessionReceivedMediaCallback receivedMedia;
    QelClientMediaSessionNetworkErrorCallback networkError;
    QelClientMediaSessionReceivedRtpCallback receivedRtp;
    QelClientMediaSessionReceivedNackCallback receivedNack;
    QelClientMediaSessionReceivedFirCallback receivedFir;
    QelClientMediaSessionSourceRemovedCallback localSourceRemoved;
    QelClientMediaSessionSourceRemovedCallback remoteSourceRemoved;
    QelClientMediaSessionSendPacketCallback sendPacket;
    QelClientMediaSessionRequestIntraCallback requestIntra;
    QelClientMediaSessionNewSourceCallback newSource;
    QelClientMediaSessionConnectivityCheckFailedCallback connectivityCheckFailed;
    QelRtpCryptoFactory* cryptoFactory;
    uint8_t destroying;
    void* userData;
};

QelClientMediaSession* QelClientMediaSessionConstruct(QelClientMediaSession* session,
                                                      const char* cname, const char* name,
                                                      bool useIce, const char* stunServer,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator, void* userData);
QelClientMediaSession* QelClientMediaSessionConstructSecure(
    QelClientMediaSession* session, const char* cname, const char* name, bool useIce,
    const char* stunServer, QelTimerManager* timerManager, QelRtpCryptoFactory* cryptoFactory,
    QelAllocator* allocator, void* userData);
void QelClientMediaSessionDestruct(QelClientMediaSession* session);

// ---------------------------------------------------------------- connections
// NULL when the media type's slot already holds a connection.
QelMediaConnection* QelClientMediaSessionCreateConnection(QelClientMediaSession* session,
                                                          const QelConnection* connection);
bool QelClientMediaSessionDestroyConnection(QelClientMediaSession* session, uint32_t mediaType);
QelMediaConnection* QelClientMediaSessionFindConnection(QelClientMediaSession* session,
                                                        uint32_t mediaType);
QelMediaConnection* QelClientMediaSessionFindMediaConnection(QelClientMediaSession* session,
                                                             uint32_t mediaType);
const QelMediaConnection*
QelClientMediaSessionGetConnectionByTypeConst(const QelClientMediaSession* session,
                                              uint32_t mediaType);
bool QelClientMediaSessionBindSourceConnectionType(QelClientMediaSession* session,
                                                   uint32_t mediaType, uint32_t slot);
uint32_t QelClientMediaSessionGetBoundConnectionType(const QelClientMediaSession* session,
                                                     uint32_t mediaType);
bool QelClientMediaSessionGetConnections(QelClientMediaSession* session,
                                         QelVector_QelConnection* connections);
// Gives every format whose encoder retransmits an "rtx" companion on a free
// dynamic payload type.
void QelClientMediaSessionPrepareConnections(QelClientMediaSession* session);
bool QelClientMediaSessionUpdateReceiveMedia(QelClientMediaSession* session, uint32_t mediaType,
                                             const QelVector_QelMedia* media);
QelRtpSession* QelClientMediaSessionGetMainRtpSession(QelClientMediaSession* session);
bool QelClientMediaSessionGetLocalRtxMedia(QelClientMediaSession* session, uint32_t mediaType,
                                           uint32_t associatedPayloadType, QelMedia* outMedia);
bool QelClientMediaSessionGetRemoteRtxMedia(QelClientMediaSession* session, uint32_t mediaType,
                                            uint32_t associatedPayloadType, QelMedia* outMedia);
bool QelClientMediaSessionIsTxRtpExtensionSet(QelClientMediaSession* session, uint32_t mediaType,
                                              uint32_t kind);
uint8_t QelClientMediaSessionGetTxRtpExtension(QelClientMediaSession* session, uint32_t mediaType,
                                               uint32_t kind);
bool QelClientMediaSessionAddDummyExtensionHeaders(QelClientMediaSession* session,
                                                   uint32_t mediaType, QelRtpHeader* header,
                                                   const QelDataBuffer* extension);
bool QelClientMediaSessionSetFecMedia(QelClientMediaSession* session, uint32_t mediaType,
                                      const QelMedia* media);
const QelMedia* QelClientMediaSessionGetFecMedia(const QelClientMediaSession* session,
                                                 uint32_t mediaType);
bool QelClientMediaSessionSetPrecedence(QelClientMediaSession* session, uint32_t mediaType,
                                        int32_t class0, int32_t class1, int32_t class2,
                                        int32_t class3);
int32_t QelClientMediaSessionGetPrecedence(const QelClientMediaSession* session, uint32_t mediaType,
                                           uint32_t precedenceClass);
void QelClientMediaSessionSetOfferer(QelClientMediaSession* session, bool offerer);
uint32_t QelClientMediaSessionGetDefaultSampleRate(QelClientMediaSession* session,
                                                   uint32_t mediaType);
bool QelClientMediaSessionSetDefaultSampleRate(QelClientMediaSession* session, uint32_t mediaType,
                                               uint32_t rate);
uint32_t QelClientMediaSessionGetLocalMemberSampleRate(QelClientMediaSession* session,
                                                       uint32_t mediaType, QelRtpSourceId ssrc);
uint32_t QelClientMediaSessionGetRemoteMemberSampleRate(QelClientMediaSession* session,
                                                        uint32_t mediaType, QelRtpSourceId ssrc);
bool QelClientMediaSessionSetLocalMemberSampleRate(QelClientMediaSession* session,
                                                   uint32_t mediaType, QelRtpSourceId ssrc,
                                                   uint32_t rate);
bool QelClientMediaSessionSetRemoteMemberSampleRate(QelClientMediaSession* session,
                                                    uint32_t mediaType, QelRtpSourceId ssrc,
                                                    uint32_t rate);
void QelClientMediaSessionSetRtpReceiveBufferSize(QelClientMediaSession* session, uint64_t size);
uint64_t QelClientMediaSessionGetRtpReceiveBufferSize(const QelClientMediaSession* session);
void QelClientMediaSessionSetDecoderCacheSize(QelClientMediaSession* session, uint32_t size);
bool QelClientMediaSessionSetCodecThreadPool(QelClientMediaSession* session, void* pool);
void* QelClientMediaSessionGetCodecThreadPool(const QelClientMediaSession* session);
QelEnergyRanker* QelClientMediaSessionGetSendStreamEnergyRanker(QelClientMediaSession* session);
QelEnergyRanker* QelClientMediaSessionGetRecvStreamEnergyRanker(QelClientMediaSession* session);

// ---------------------------------------------------------------- codec registry
QelCodecPlugInInfo* QelClientMediaSessionGetCodecPlugIn(QelClientMediaSession* session,
                                                        const char* name, bool create);
QelCodecPlugInInfo* QelClientMediaSessionRegisterEncoderPlugIn(QelClientMediaSession* session,
                                                               const char* name,
                                                               const QelEncoderPlugIn* plugIn,
                                                               void* userData);
QelCodecPlugInInfo* QelClientMediaSessionRegisterDecoderPlugIn(QelClientMediaSession* session,
                                                               const char* name,
                                                               const QelDecoderPlugIn* plugIn,
                                                               void* userData);
bool QelClientMediaSessionCanDecode(QelClientMediaSession* session, const char* name);
const QelEncoderPlugIn*
QelClientMediaSessionGetEncoderPlugInByMimeType(QelClientMediaSession* session, const char* name,
                                                void** outUserData);
// The encoder for a payload type as the remote side negotiated it; NULL
// (without a log) before the remote side is known.
const QelEncoderPlugIn*
QelClientMediaSessionGetEncoderPlugIn(QelClientMediaSession* session, uint32_t mediaType,
                                      uint32_t payloadType, QelMedia* outMedia, void** outUserData);
// The decoder for a payload type as this side accepted it.
const QelDecoderPlugIn*
QelClientMediaSessionGetDecoderPlugIn(QelClientMediaSession* session, uint32_t mediaType,
                                      uint32_t payloadType, QelMedia* outMedia, void** outUserData);

// ---------------------------------------------------------------- local sources and sending
// Local sources become client senders, entered under their primary and, when
// they have one, their secondary id. outResult: 0 registered, 1 no connection
// for the source's media type, 2 already registered, 3 out of memory.
QelClientSender* QelClientMediaSessionRegisterLocalSource(QelClientMediaSession* session,
                                                          const QelSource* source,
                                                          void* localSourceUserData,
                                                          uint32_t* outResult);
void QelClientMediaSessionUnregisterLocalSource(QelClientMediaSession* session,
                                                QelRtpSourceId sourceId);
void QelClientMediaSessionUnregisterAllLocalSources(QelClientMediaSession* session);
// With a reference added (QelClientSenderRemoveReference), or NULL.
QelClientSender* QelClientMediaSessionGetSendStream(QelClientMediaSession* session,
                                                    QelRtpSourceId sourceId);
// NULL for a secondary id too, which *outIsSecondary reports.
QelClientSender* QelClientMediaSessionGetSendStreamByPrimaryId(QelClientMediaSession* session,
                                                               QelRtpSourceId sourceId,
                                                               bool* outIsSecondary);
bool QelClientMediaSessionSourceIsEncoding(QelClientMediaSession* session, QelRtpSourceId sourceId);
uint64_t QelClientMediaSessionGetNumEnabledSources(QelClientMediaSession* session,
                                                   uint32_t mediaType);
void QelClientMediaSessionSetCname(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                   const char* cname);

bool QelClientMediaSessionSelectEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                        const QelMedia* media);
void QelClientMediaSessionClearEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId);
// The first enabled source of a type starts its shaper and enables its
// connection; the last one disabled stops them again.
void QelClientMediaSessionEnableEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                        const QelEncoderSize* size, const uint32_t* frameRate);
void QelClientMediaSessionDisableEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId);
void QelClientMediaSessionDisableAllEncoders(QelClientMediaSession* session);
void QelClientMediaSessionSetEncoderPaceParams(
    QelClientMediaSession* session, QelRtpSourceId sourceId, const QelEncoderSize* minimumSize,
    const QelEncoderSize* maximumSize, uint32_t minimumFrameRate, uint32_t maximumFrameRate,
    uint32_t minimumPixelRate, uint32_t maximumPixelRate, uint32_t minimumBandwidth,
    uint32_t maximumBandwidth);
void QelClientMediaSessionSetMaxEncodeBitRateSource(QelClientMediaSession* session,
                                                    QelRtpSourceId sourceId,
                                                    uint32_t bitsPerSecond);
uint32_t QelClientMediaSessionGetMaxEncodeBitRateSource(QelClientMediaSession* session,
                                                        QelRtpSourceId sourceId);

// 0 encoded, 1 unknown source, 2 no destination yet, 3 disabled, 4 paused,
// 5 no encoder, 6 the encoder failed, 7 no connection for the media type.
uint32_t QelClientMediaSessionSendFrameEx(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                          QelMediaFrame* frame);
bool QelClientMediaSessionSendFrame(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                    QelMediaFrame* frame);
// One RTP packet of a sender: audio and unshaped types at once, others into
// the type's shaper (HIGH for packets without capture time, QEL_TIME_NEVER).
// The bytes with IP and UDP headers, 0 when nothing could take it.
uint32_t QelClientMediaSessionSend(QelClientMediaSession* session, uint32_t mediaType,
                                   const QelRtpHeader* header, const QelDataBuffer* extension,
                                   const QelDataBuffer* payload,
                                   const QelList_QelSharedPtr_QelUlpFecPacket* fecPackets,
                                   QelTime elapsedTime, bool isIntra, uint32_t precedenceClass,
                                   uint8_t dropCategory, uint16_t sequenceNumber);
// The shaper's send and drop handlers; both consume the packet.
bool QelClientMediaSessionSendShaped(QelClientMediaSession* session,
                                     QelMediaConnectionRtpData* rtpData, uint32_t queueIndex);
void QelClientMediaSessionDropShaped(QelClientMediaSession* session,
                                     QelMediaConnectionRtpData* rtpData);
// The owner's send-packet callback, inside the caller guard.
void QelClientMediaSessionOnSendPacket_(QelClientMediaSession* session, uint32_t mediaType,
                                        const QelRtpHeader* header, const QelDataBuffer* extension,
                                        const QelDataBuffer* payload, QelTime elapsedTime,
                                        bool cache, bool isIntra, bool intraStart,
                                        uint32_t dropCategory);

// Per media type, over its senders.
uint32_t QelClientMediaSessionGetNominalBitRate(QelClientMediaSession* session, uint32_t mediaType);
uint32_t QelClientMediaSessionGetAggregateEncodedQuality(QelClientMediaSession* session,
                                                         uint32_t mediaType);
// Adds into the caller's values.
void QelClientMediaSessionGetBitRateRange(QelClientMediaSession* session, uint32_t mediaType,
                                          uint32_t* outMinimum, uint32_t* outMaximum);
uint32_t QelClientMediaSessionGetMaxEncodeBitRate(QelClientMediaSession* session,
                                                  uint32_t mediaType);
uint32_t QelClientMediaSessionGetVideoFrameRate(QelClientMediaSession* session);
uint32_t QelClientMediaSessionGetInputFrameRate(QelClientMediaSession* session,
                                                QelRtpSourceId sourceId);
