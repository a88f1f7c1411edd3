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
#include "SDK/Qel/RateShaper/QelBandwidthManager.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Rtp/QelRtpSession.h"
#include "SDK/Qel/Utils/QelString.h"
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
    uint64_t reallocationState;
    uint32_t maxSendBandwidth;
    uint32_t maxReceiveBandwidth;
    uint32_t remoteReceiveBandwidth;
    uint32_t targetEncodeBitRate[QEL_CLIENT_MEDIA_TYPES];
    QelMutex sendLock;
    QelMutex receiveLock;
    uint32_t decoderCacheSize;
    QelVector_QelCodecPlugInInfo codecs;
    void* codecThreadPool;
    QelString cname;
    QelString name;
    QelEnergyRanker sendEnergyRanker;
    QelEnergyRanker receiveEnergyRanker;
    uint64_t rtpReceiveBufferSize;
    QelAba aba;
    QelRateTracker receiveRateTracker;
    QelCallerGuard callerGuard;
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
