#pragma once
// QelRtpSession: one negotiated media connection. It owns the transport of
// its RTP and RTCP packets (an ICE media stream with component 1 for RTP and
// 2 for RTCP, or an RTP and an RTCP socket of one transport with one
// connection each, RFC 4571 framed on stream transports), the RTCP session
// that reports on them, and the SRTP protection of both through a crypto
// session. RTCP never shares the RTP socket or component.
//
// Locking: one recursive mutex guards the session and its embedded RTCP
// session. It is held across the whole send of an RTP packet (so packets of
// one session leave in call order) and across decryption, parsing and RTCP
// accounting of a received one; it is released before onRtpReceived, before
// the RTCP session processes received RTCP, before the BYE of Stop and
// before set-aside connections are destroyed. The RTP session calls into its
// ICE media stream with the mutex held (RTP mutex before ICE lock).
// onNetworkError is called with the mutex held and must not block.
//
// Deliveries may overlap (several engine threads, several ICE pairs): every
// received RTP packet is parsed into a header of its own, valid only while
// its onRtpReceived runs.
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QelLatencyStats.h"
#include "QelRtcpSession.h"
#include "QelRtpHeader.h"
#include "SDK/Qel/Ice/QelIceMediaStream.h"
#include "SDK/Qel/Ice/QelIceMultimediaSession.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

struct QelRtpSession;

// Longest encoded header SendRtp accepts: 12 fixed octets, 15 CSRCs and a
// 4-octet extension header with a 4-octet body would exceed it; callers stay
// far below.
#define QEL_RTP_SESSION_HEADER_BUFFER_SIZE 76
// Socket status reported to onNetworkError for a failed send.
#define QEL_RTP_SESSION_SEND_ERROR_STATUS 28

// ---------------------------------------------------------------- owner callbacks
// header and payload are valid only during the call; receiveContext may be
// NULL (stream transports give none).
typedef void (*QelRtpSessionRtpReceivedCallback)(QelRtpSession* session, const QelRtpHeader* header,
                                                 const QelDataBuffer* payload, bool rtcpResult,
                                                 const QelTransportPacketInfo* receiveContext);
typedef void (*QelRtpSessionRtcpReceivedCallback)(QelRtpSession* session,
                                                  QelRtcpSubpacket* subpacket);
typedef void (*QelRtpSessionNetworkErrorCallback)(QelRtpSession* session, int32_t socketStatus,
                                                  bool isRtcp, bool flag);
typedef void (*QelRtpSessionStartupProgressCallback)(QelRtpSession* session, bool complete,
                                                     bool allComponentsValid);
typedef void (*QelRtpSessionSetDestinationCompleteCallback)(QelRtpSession* session, bool success);
typedef void (*QelRtpSessionFeedbackAbandonedCallback)(QelRtpSession* session, QelRtpSourceId ssrc);

// ---------------------------------------------------------------- crypto interfaces
struct QelRtpCryptoFactory;
struct QelRtpCryptoSession;

struct QelRtpCryptoFactoryOps
{
    void (*destruct)(QelRtpCryptoFactory* factory);
    QelRtpCryptoSession* (*createSession)(QelRtpCryptoFactory* factory);
    void (*destroySession)(QelRtpCryptoFactory* factory, QelRtpCryptoSession* session);
};

struct QelRtpCryptoFactory
{
    const QelRtpCryptoFactoryOps* ops;
};

struct QelRtpCryptoSessionOps
{
    bool (*setLocalCryptoData)(QelRtpCryptoSession* session, const QelSrtp* srtp,
                               const QelEncryptDescription* rtpEncrypt,
                               const QelAuthDescription* rtpAuth,
                               const QelEncryptDescription* rtcpEncrypt,
                               const QelAuthDescription* rtcpAuth);
    bool (*setRemoteCryptoData)(QelRtpCryptoSession* session, const QelSrtp* srtp,
                                const QelEncryptDescription* rtpEncrypt,
                                const QelAuthDescription* rtpAuth,
                                const QelEncryptDescription* rtcpEncrypt,
                                const QelAuthDescription* rtcpAuth);
    bool (*addLocalSource)(QelRtpCryptoSession* session, QelRtpSourceId ssrc);
    void (*removeLocalSource)(QelRtpCryptoSession* session, QelRtpSourceId ssrc);
    void (*removeRemoteSource)(QelRtpCryptoSession* session, QelRtpSourceId ssrc);
    // Protects the concatenation of the pieces into out.
    bool (*encryptRtp)(QelRtpCryptoSession* session, const struct iovec* buffers,
                       size_t bufferCount, QelDataBuffer* out, QelAllocator* allocator);
    bool (*encryptRtcp)(QelRtpCryptoSession* session, const uint8_t* data, size_t length,
                        QelDataBuffer* out, QelAllocator* allocator);
    // False when the packet does not authenticate or cannot be decrypted.
    bool (*decryptRtp)(QelRtpCryptoSession* session, const QelDataBuffer* in, QelDataBuffer* out,
                       QelAllocator* allocator);
    bool (*decryptRtcp)(QelRtpCryptoSession* session, const QelDataBuffer* in, QelDataBuffer* out,
                        QelAllocator* allocator);
};

struct QelRtpCryptoSession
{
    const QelRtpCryptoSessionOps* ops;
};

// ---------------------------------------------------------------- template
// What the media sessions keep once per media type.
struct QelRtpSessionTemplate
{
    int mode;
    QelRtpSessionRtpReceivedCallback onRtpReceived;
    QelRtpSessionRtcpReceivedCallback onRtcpReceived;
    QelRtpSessionNetworkErrorCallback onNetworkError;
    QelRtpSessionStartupProgressCallback onStartupProgress;
    QelRtpSessionSetDestinationCompleteCallback onSetDestinationComplete;
    QelTimerManager* timerManager;
    QelTime rtcpMinInterval;
    uint32_t defaultSampleRate;
    QelRtpCryptoFactory* cryptoFactory;
    QelAllocator* allocator;
};

QelRtpSessionTemplate*
QelRtpSessionTemplateConstruct(QelRtpSessionTemplate* sessionTemplate, int mode,
                               QelRtpSessionRtpReceivedCallback onRtpReceived,
                               QelRtpSessionRtcpReceivedCallback onRtcpReceived,
                               QelRtpSessionNetworkErrorCallback onNetworkError,
                               QelRtpSessionStartupProgressCallback onStartupProgress,
                               QelRtpSessionSetDestinationCompleteCallback onSetDestinationComplete,
                               QelTimerManager* timerManager, QelTime rtcpMinInterval,
                               uint32_t defaultSampleRate, QelRtpCryptoFactory* cryptoFactory,
                               QelAllocator* allocator);
void QelRtpSessionTemplateDestruct(QelRtpSessionTemplate* sessionTemplate);

// ---------------------------------------------------------------- session
// A connection of the own sockets together with what receives on it: the
// bytes of a packet that arrives in pieces and, on stream transports, the
// RFC 4571 framer. Handed to the transport as the connection's context.
struct QelRtpSessionStream_
{
    QelRtpSession* session;
    QelDataBuffer buffer;
    QelRtpStreamFramer framer;
    // The receive record of the delivery the framer is unframing (the
    // framer does not pass one on).
    const QelTransportPacketInfo* receiveContext;
    bool hasFramer;
    bool rtcp;
};

struct QelRtpSessionReceiver_
{
    QelTransportReceiver base; // first member
    QelRtpSession* session;
};

struct QelRtpSession
{
    QelRtcpSession rtcp; // first: RTCP operations apply to the RTP session itself
    QelMutex mutex;
    std::atomic<bool> started; // read by the ICE callbacks without the lock
    bool useIce;
    // ICE mode.
    QelIceMediaStream iceStream;
    bool iceRemoteStateSet;
    bool iceCheckingStarted;
    std::atomic<bool> iceCheckingSucceeded; // written by the ICE callback without the lock
    // Own-socket mode.
    QelTransport* transport;
    QelTransportSocket* rtpSocket;
    QelTransportSocket* rtcpSocket;
    QelTransportConnection* rtpConnection;
    QelTransportConnection* rtcpConnection;
    QelRtpSessionStream_* rtpStream;
    QelRtpSessionStream_* rtcpStream;
    QelRtpSessionReceiver_ receiver;
    bool framing;
    bool connected;
    // Owner callbacks.
    QelRtpSessionRtpReceivedCallback onRtpReceived;
    QelRtpSessionRtcpReceivedCallback onRtcpReceived;
    QelRtpSessionNetworkErrorCallback onNetworkError;
    QelRtpSessionFeedbackAbandonedCallback onFeedbackAbandoned;
    QelRtpSessionStartupProgressCallback onStartupProgress;
    QelRtpSessionSetDestinationCompleteCallback onSetDestinationComplete;
    QelLatencyStats latencyStats;
    QelRtpCryptoFactory* cryptoFactory;
    QelRtpCryptoSession* cryptoSession;
    QelConnection connection;
    QelRateTracker* receiveRateTracker;
    QelAllocator* allocator;
    void* userData;
};

// profile: 1 AVP, 2 AVPF. iceSession NULL selects own-socket mode, which
// needs a non-empty RTP local address list. Returns the session, started.
QelRtpSession* QelRtpSessionConstructFull(
    QelRtpSession* session, int profile, int mode, QelRtpSessionRtpReceivedCallback onRtpReceived,
    QelRtpSessionRtcpReceivedCallback onRtcpReceived,
    QelRtpSessionNetworkErrorCallback onNetworkError,
    QelRtpSessionStartupProgressCallback onStartupProgress,
    QelRtpSessionSetDestinationCompleteCallback onSetDestinationComplete,
    QelTimerManager* timerManager, QelTime rtcpMinInterval, uint32_t defaultSampleRate,
    QelRtpCryptoFactory* cryptoFactory, uint32_t sessionBandwidth,
    QelVector_QelTransportAddress* rtpLocalAddresses,
    QelVector_QelTransportAddress* rtcpLocalAddresses, QelIceMultimediaSession* iceSession,
    const QelConnection* connection, QelRateTracker* receiveRateTracker, void* userData,
    QelAllocator* allocator);
QelRtpSession* QelRtpSessionConstruct(
    QelRtpSession* session, int profile, const QelRtpSessionTemplate* sessionTemplate,
    uint32_t sessionBandwidth, QelVector_QelTransportAddress* rtpLocalAddresses,
    QelVector_QelTransportAddress* rtcpLocalAddresses, QelIceMultimediaSession* iceSession,
    const QelConnection* connection, QelRateTracker* receiveRateTracker, void* userData);
void QelRtpSessionDestruct(QelRtpSession* session);

// connection NULL keeps the current one.
bool QelRtpSessionStart(QelRtpSession* session, const QelConnection* connection);
void QelRtpSessionStop(QelRtpSession* session, const char* byeReason);

bool QelRtpSessionSetRtpCryptoFactory(QelRtpSession* session, QelRtpCryptoFactory* factory);
QelRtpCryptoFactory* QelRtpSessionGetRtpCryptoFactory(QelRtpSession* session);
QelRtpCryptoSession* QelRtpSessionGetRtpCryptoSession(QelRtpSession* session);
bool QelRtpSessionIsIceEnabled(QelRtpSession* session);
void* QelRtpSessionGetUserData(QelRtpSession* session);

// ---------------------------------------------------------------- destinations and ICE state
bool QelRtpSessionSetDestinations(QelRtpSession* session,
                                  QelVector_QelTransportAddress* rtpDestinations,
                                  QelVector_QelTransportAddress* rtcpDestinations,
                                  const QelConnection* remoteConnection, bool* checksCompleteOut);
bool QelRtpSessionGetLocalIceState(QelRtpSession* session, const char** ufragOut,
                                   const char** passwordOut, bool* liteOut);
bool QelRtpSessionGetRemoteIceState(QelRtpSession* session, const char** ufragOut,
                                    const char** passwordOut, bool* liteOut);
bool QelRtpSessionSetRemoteIceState(QelRtpSession* session, const char* ufrag, const char* password,
                                    bool lite);

// Receiver slots (own-socket mode).
void* QelRtpSessionOnNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                   QelTransportConnection* connection, QelTransport* transport);
void QelRtpSessionOnConnectComplete(QelTransportReceiver* receiver,
                                    QelTransportConnection* connection, void* context,
                                    bool success);
void QelRtpSessionOnConnectionClosed(QelTransportReceiver* receiver,
                                     QelTransportConnection* connection, void* context);
bool QelRtpSessionProcessData(QelTransportReceiver* receiver, QelTransportConnection* connection,
                              void* receiveBuffer, const uint8_t* data, size_t length,
                              uint8_t complete, const QelTransportPacketInfo* receiveContext);
void QelRtpSessionProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                const uint8_t* data, size_t length, QelTransport* transport,
                                const QelTransportAddress* source,
                                const QelTransportPacketInfo* receiveContext);

// ICE media stream callbacks (ICE mode).
void QelRtpSessionOnIcePacketReceived(QelIceMediaStream* stream, unsigned long component,
                                      const uint8_t* data, size_t length,
                                      const QelTransportPacketInfo* receiveContext);
void QelRtpSessionOnIceComponentClosed(QelIceMediaStream* stream, unsigned long component);
void QelRtpSessionOnIceAddressGatheringProgress(QelIceMediaStream* stream, bool complete,
                                                bool allComponentsValid, void* session);
void QelRtpSessionOnIceConnectivityCheckingComplete(QelIceMediaStream* stream, bool success,
                                                    void* session);

// ---------------------------------------------------------------- sending
// sampleTime: wall-clock time of the media sample, QEL_TIME_INFINITE when
// unknown. True when the transport accepted the packet.
bool QelRtpSessionSendRtp(QelRtpSession* session, const QelRtpHeader* header,
                          const void* payloadData, size_t payloadLength, QelTime sampleTime);
// Unchanged and unprotected.
bool QelRtpSessionSendRawRtcp(QelRtpSession* session, const void* data, size_t length);

// ---------------------------------------------------------------- options
bool QelRtpSessionSetRtpSendBufferSize(QelRtpSession* session, size_t size);
bool QelRtpSessionSetRtpReceiveBufferSize(QelRtpSession* session, size_t size);
bool QelRtpSessionSetRtcpSendBufferSize(QelRtpSession* session, size_t size);
bool QelRtpSessionSetRtcpReceiveBufferSize(QelRtpSession* session, size_t size);
bool QelRtpSessionGetRtpSendBufferSize(QelRtpSession* session, size_t* sizeOut);
bool QelRtpSessionGetRtpReceiveBufferSize(QelRtpSession* session, size_t* sizeOut);
bool QelRtpSessionGetRtcpSendBufferSize(QelRtpSession* session, size_t* sizeOut);
bool QelRtpSessionGetRtcpReceiveBufferSize(QelRtpSession* session, size_t* sizeOut);
// -1 changes nothing (true).
bool QelRtpSessionSetRtpPrecedence(QelRtpSession* session, int32_t precedence);
// -1 is passed on.
bool QelRtpSessionSetRtcpPrecedence(QelRtpSession* session, int32_t precedence);
bool QelRtpSessionGetRtpPrecedence(QelRtpSession* session, int32_t* precedenceOut);
bool QelRtpSessionGetRtcpPrecedence(QelRtpSession* session, int32_t* precedenceOut);

// ---------------------------------------------------------------- addresses
// The out address of the single-address operations is constructed by them.
bool QelRtpSessionGetRtpReceiveAddresses(QelRtpSession* session,
                                         QelVector_QelTransportAddress* addresses, bool validOnly);
bool QelRtpSessionGetRtcpReceiveAddresses(QelRtpSession* session,
                                          QelVector_QelTransportAddress* addresses, bool validOnly);
bool QelRtpSessionGetActiveRtpReceiveAddress(QelRtpSession* session, QelTransportAddress* address);
bool QelRtpSessionGetActiveRtcpReceiveAddress(QelRtpSession* session, QelTransportAddress* address);
bool QelRtpSessionGetRtpDestinations(QelRtpSession* session,
                                     QelVector_QelTransportAddress* addresses);
bool QelRtpSessionGetRtcpDestinations(QelRtpSession* session,
                                      QelVector_QelTransportAddress* addresses);
bool QelRtpSessionGetActiveRtpDestination(QelRtpSession* session, QelTransportAddress* address);
bool QelRtpSessionGetActiveRtcpDestination(QelRtpSession* session, QelTransportAddress* address);

// ---------------------------------------------------------------- statistics
// Send latency (header creation to send) over the last 60 packets.
int64_t QelRtpSessionGetAvgLatency(QelRtpSession* session);
int64_t QelRtpSessionGetMaxLatency(QelRtpSession* session);
bool QelRtpSessionClearLatencyStats(QelRtpSession* session);
// Provides nothing.
bool QelRtpSessionGetLatencyDistribution(QelRtpSession* session, QelLatencyStats* out);
bool QelRtpSessionSetFeedbackAbandonedCallback(QelRtpSession* session,
                                               QelRtpSessionFeedbackAbandonedCallback callback);
// Smoothed round-trip time (ns) of a remote source; INT64_MAX when unknown.
QelTime QelRtpSessionGetReceiverRoundTripTime(QelRtpSession* session, QelRtpSourceId ssrc);

// ---------------------------------------------------------------- forwarded to the RTCP session
uint32_t QelRtpSessionGetRtcpBandwidth(QelRtpSession* session);
bool QelRtpSessionSetRtcpBandwidth(QelRtpSession* session, uint32_t bw);
bool QelRtpSessionGetLocalReceiver(QelRtpSession* session, QelRtpSourceId* out);
bool QelRtpSessionSetLocalReceiver(QelRtpSession* session, QelRtpSourceId ssrc);
size_t QelRtpSessionGetLocalMemberCount(QelRtpSession* session);
uint32_t QelRtpSessionGetDefaultSampleRate(QelRtpSession* session);
bool QelRtpSessionSetDefaultSampleRate(QelRtpSession* session, uint32_t rate);
uint32_t QelRtpSessionGetLocalMemberSampleRate(QelRtpSession* session, QelRtpSourceId ssrc);
bool QelRtpSessionSetLocalMemberSampleRate(QelRtpSession* session, QelRtpSourceId ssrc,
                                           uint32_t rate);
uint32_t QelRtpSessionGetRemoteMemberSampleRate(QelRtpSession* session, QelRtpSourceId ssrc);
bool QelRtpSessionSetRemoteMemberSampleRate(QelRtpSession* session, QelRtpSourceId ssrc,
                                            uint32_t rate);
bool QelRtpSessionSetLocalMemberSdesItem(QelRtpSession* session, QelRtpSourceId ssrc, int type,
                                         const char* text);
bool QelRtpSessionGetLocalMemberSdesItem(QelRtpSession* session, QelRtpSourceId ssrc, int type,
                                         QelString* out);
bool QelRtpSessionGetRemoteMemberCname(QelRtpSession* session, QelRtpSourceId ssrc, QelString* out);
bool QelRtpSessionSetLocalMemberProfileSpecificExt(QelRtpSession* session, QelRtpSourceId ssrc,
                                                   const QelString* ext, bool append);
bool QelRtpSessionSetLocalMemberProfileSpecificExtCStrLen(QelRtpSession* session,
                                                          QelRtpSourceId ssrc, const char* bytes,
                                                          size_t length, bool append);
bool QelRtpSessionAssociateTimestamp(QelRtpSession* session, QelRtpSourceId ssrc,
                                     uint32_t rtpTimestamp, uint64_t ntp);
bool QelRtpSessionSendByeForMember(QelRtpSession* session, QelRtpSourceId ssrc, const char* reason);
bool QelRtpSessionSendByeForAllMembers(QelRtpSession* session, const char* reason);
bool QelRtpSessionSendFeedback(QelRtpSession* session, const QelRtcpSubpacket* subpacket);
bool QelRtpSessionSendAbaFeedback(QelRtpSession* session, uint32_t timestamp, uint32_t delay,
                                  uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate,
                                  int32_t averageDelayDifference,
                                  uint32_t averageArrivalDifference);
bool QelRtpSessionSendOldAbaFeedback(QelRtpSession* session, uint32_t timestamp, uint32_t delay,
                                     uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate);
bool QelRtpSessionSendAvailableLinkBitrate(QelRtpSession* session, uint32_t bitrate);
bool QelRtpSessionSendFir(QelRtpSession* session, QelRtpSourceId ssrc);
bool QelRtpSessionIsSendingFir(QelRtpSession* session, QelRtpSourceId ssrc);
bool QelRtpSessionClearFir(QelRtpSession* session, QelRtpSourceId ssrc);
bool QelRtpSessionSendNacksForSource(QelRtpSession* session, QelRtpSourceId ssrc,
                                     size_t windowSize);
bool QelRtpSessionSendNack(QelRtpSession* session, QelRtpSourceId ssrc, uint16_t seq);
bool QelRtpSessionIsSendingNack(QelRtpSession* session, QelRtpSourceId ssrc, uint16_t seq);
bool QelRtpSessionClearNack(QelRtpSession* session, QelRtpSourceId ssrc, uint16_t seq);
bool QelRtpSessionClearNacks(QelRtpSession* session, QelRtpSourceId ssrc, uint16_t first,
                             uint16_t last);
bool QelRtpSessionClearNacksBefore(QelRtpSession* session, QelRtpSourceId ssrc, uint16_t seq);
uint64_t QelRtpSessionGetNacksTransmitted(QelRtpSession* session, QelRtpSourceId ssrc);
uint32_t QelRtpSessionGetLossFraction(QelRtpSession* session, QelRtpSourceId ssrc);
bool QelRtpSessionClearRemoteSource(QelRtpSession* session, QelRtpSourceId ssrc);
