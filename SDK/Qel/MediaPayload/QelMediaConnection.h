#pragma once
// The media connection binds one negotiated connection (an RTP and an RTCP
// component with addresses, formats, feedback messages, header extensions
// and optional SRTP keys) to one RTP session. It keeps two views: the local
// one (the real receive addresses, the ICE credentials, a fresh SRTP master
// key, the own header extensions and renumbered formats) and, once
// connected, a copy of the remote one. Every packet it sends carries the own
// TFRC and session-sequence elements under the IDs the peer declared; it
// counts packets and bits and forwards RTCP operations to the session.
//
// Threads: no lock of its own. What touches the session's connection state
// takes the session's recursive lock; the round-trip time and the session
// sequence number are read and advanced under the ABA's lock. The packet
// counters are relaxed atomics (transport and send threads count while the
// statistics read); the flags are plain fields of the owner's thread.
#include <atomic>
#include <cstdint>

#include "QelAba.h"
#include "QelRtpExtensionHeader.h"
#include "QelUlpFecRtp.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Rtp/QelRtpSession.h"
#include "SDK/Qel/Signaling/QelConnection.h"

// Kinds of the own header-extension elements (index into txExtensionIds).
enum
{
    QEL_OWN_EXTENSION_TFRC = 0,
    QEL_OWN_EXTENSION_SESSION_SEQUENCE = 1,
    QEL_OWN_EXTENSION_ENERGY = 2,
    QEL_OWN_EXTENSION_KINDS = 3,
};

// Element ID meaning "not sent".
#define QEL_OWN_EXTENSION_ID_NONE 15
// IP and UDP header bytes counted with every packet put on the wire.
#define QEL_MEDIA_CONNECTION_IP_UDP_OVERHEAD 28
#define QEL_MEDIA_CONNECTION_DEFAULT_RTT 100000u

struct QelMediaConnection
{
    QelConnection localConnection;
    // Guards what of the local connection data changes while the
    // connection runs (its addresses, ICE credentials and SRTP keys, set on
    // the transport threads as gathering goes on and at a reset) against
    // the copies other threads take (the offer, the capabilities).
    QelMutex localLock;
    QelConnection* remoteConnection; // NULL before the first connect
    QelRtpSession rtpSession;
    // The receive parsers of the own extensions, under the offered IDs.
    QelRtpExtensionHeaderParser extensionHeaderParser;
    QelRateTracker sendBitRate;
    QelRateTracker receiveBitRate;
    size_t rtpReceiveBufferSize;
    bool connected;
    QelAllocator* allocator;
    QelString cname;
    QelString name;
    void* userData;
    bool enabled;
    uint8_t txExtensionIds[QEL_OWN_EXTENSION_KINDS]; // 1..14, or 15: not sent
    QelString activeDestinationText;
    // Counted on transport and send threads, read by the statistics.
    std::atomic<uint32_t> rtpPacketsReceived;
    std::atomic<uint32_t> rtpPacketsSent;
    uint32_t roundTripTime; // us
    // The extension body every send builds in, taken by exchange so that a
    // concurrent send on another thread builds in a body of its own.
    QelRtpExtensionHeader sendBody;
    std::atomic<QelRtpExtensionHeader*> freeSendBody;
};

struct QelMediaConnectionStats
{
    uint32_t rtpPacketsReceived;
    uint32_t rtpPacketsSent;
    uint64_t receivedRtpPacketRate; // bit/s over the last second
    uint64_t sentRtpPacketRate;
    uint32_t roundTripTime;
    int64_t averageLatency; // ns
    int64_t maxLatency;
};

QelMediaConnectionStats* QelMediaConnectionStatsConstruct(QelMediaConnectionStats* stats);
QelMediaConnectionStats* QelMediaConnectionStatsConstructCopy(QelMediaConnectionStats* stats,
                                                              const QelMediaConnectionStats* other);
QelMediaConnectionStats* QelMediaConnectionStatsAssign(QelMediaConnectionStats* stats,
                                                       const QelMediaConnectionStats* other);
void QelMediaConnectionStatsDestruct(QelMediaConnectionStats* stats);
bool QelMediaConnectionStatsEqual(const QelMediaConnectionStats* a,
                                  const QelMediaConnectionStats* b);
bool QelMediaConnectionStatsLess(const QelMediaConnectionStats* a,
                                 const QelMediaConnectionStats* b);
uint32_t QelMediaConnectionStatsGetRtpPacketsReceived(const QelMediaConnectionStats* stats);
uint32_t QelMediaConnectionStatsGetRtpPacketsSent(const QelMediaConnectionStats* stats);
uint64_t QelMediaConnectionStatsGetReceivedRtpPacketRate(const QelMediaConnectionStats* stats);
uint64_t QelMediaConnectionStatsGetSentRtpPacketRate(const QelMediaConnectionStats* stats);
uint32_t QelMediaConnectionStatsGetRoundTripTime(const QelMediaConnectionStats* stats);
int64_t QelMediaConnectionStatsGetAverageLatency(const QelMediaConnectionStats* stats);
int64_t QelMediaConnectionStatsGetMaxLatency(const QelMediaConnectionStats* stats);

// One RTP packet waiting in a rate shaper.
struct QelMediaConnectionRtpData
{
    QelMediaConnection* mediaConnection;
    int32_t shaperId;
    QelRtpHeader header;
    QelDataBuffer extension; // valid when hasExtension
    QelDataBuffer payload;
    QelList_QelSharedPtr_QelUlpFecPacket fecPackets; // valid when hasFecPackets
    bool hasExtension;
    bool hasFecPackets;
    uint16_t sequenceNumber;
    QelTime sampleWallClockTime;
    int32_t precedence;
    uint32_t ssrc;
    bool isIntra;
    QelAllocator* allocator;
};

// ---------------------------------------------------------------- lifecycle
// The session is built from the owner's template (its callbacks get the
// media connection as context); iceSession NULL selects plain sockets;
// receiveRateTracker is fed with the bits of every received packet.
QelMediaConnection* QelMediaConnectionConstruct(QelMediaConnection* mc,
                                                const QelRtpSessionTemplate* sessionTemplate,
                                                const QelConnection* connection, const char* cname,
                                                const char* name, QelRtpSourceId localReceiverSsrc,
                                                QelIceMultimediaSession* iceSession,
                                                QelRateTracker* receiveRateTracker, void* userData,
                                                QelAllocator* allocator);
void QelMediaConnectionDestruct(QelMediaConnection* mc);
bool QelMediaConnectionConnect(QelMediaConnection* mc, const QelConnection* remoteConnection,
                               bool updateReceiveMedia);
bool QelMediaConnectionSetDestinations(QelMediaConnection* mc,
                                       QelVector_QelTransportAddress* rtpAddresses,
                                       QelVector_QelTransportAddress* rtcpAddresses);
bool QelMediaConnectionReset(QelMediaConnection* mc);
void QelMediaConnectionStop(QelMediaConnection* mc);
void QelMediaConnectionEnable(QelMediaConnection* mc);
void QelMediaConnectionDisable(QelMediaConnection* mc);
bool QelMediaConnectionIsEnabled(const QelMediaConnection* mc);
bool QelMediaConnectionUpdateConnection_(QelMediaConnection* mc);
bool QelMediaConnectionUpdateLocalIceState(QelMediaConnection* mc);
bool QelMediaConnectionAddMasterKey(QelMediaConnection* mc);

// ---------------------------------------------------------------- sending
// Bytes put on the wire including the IP and UDP headers, or 0.
// extensionElements: elements the caller appended already, or NULL.
uint32_t QelMediaConnectionSendRtp(QelMediaConnection* mc, const QelRtpHeader* header,
                                   const QelDataBuffer* extensionElements,
                                   const QelDataBuffer* payload, QelTime sampleWallClockTime,
                                   int32_t precedence, QelAba* aba,
                                   QelList_QelSharedPtr_QelUlpFecPacket* fecPackets);
bool QelMediaConnectionAddDummyExtensionHeaders(QelMediaConnection* mc, QelRtpHeader* header,
                                                const QelDataBuffer* extensionElements);
uint32_t QelMediaConnectionGetPacketLength(const QelDataBuffer* payload,
                                           const QelRtpHeader* header);
QelMediaConnectionRtpData*
QelMediaConnectionRtpDataCreate(QelMediaConnection* mc, int32_t shaperId,
                                const QelRtpHeader* header, const QelDataBuffer* extension,
                                const QelDataBuffer* payload, uint32_t ssrc,
                                QelTime sampleWallClockTime, int32_t precedence, bool isIntra,
                                const QelList_QelSharedPtr_QelUlpFecPacket* fecPackets,
                                uint16_t sequenceNumber, QelAllocator* allocator);
void QelMediaConnectionRtpDataDestroy(QelMediaConnectionRtpData* rtpData);
void QelMediaConnectionUpdateSendBitRate(QelMediaConnection* mc, uint64_t bits, QelTime time);
void QelMediaConnectionUpdateRecvBitRate(QelMediaConnection* mc, uint64_t bytes, QelTime time);
uint64_t QelMediaConnectionGetSendBitRate(QelMediaConnection* mc);
uint64_t QelMediaConnectionGetRecvBitRate(QelMediaConnection* mc);
void QelMediaConnectionRtpPacketReceived(QelMediaConnection* mc);

// ---------------------------------------------------------------- RTCP
bool QelMediaConnectionSendFir(QelMediaConnection* mc, QelRtpSourceId ssrc);
bool QelMediaConnectionClearFir(QelMediaConnection* mc, QelRtpSourceId ssrc);
bool QelMediaConnectionIsSendingFir(QelMediaConnection* mc, QelRtpSourceId ssrc);
bool QelMediaConnectionSendNacksForSource(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                          uint32_t count);
bool QelMediaConnectionSendNack(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t sequence);
bool QelMediaConnectionIsSendingNack(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                     uint16_t sequence);
bool QelMediaConnectionClearNack(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t sequence);
bool QelMediaConnectionClearNacks(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t first,
                                  uint16_t last);
bool QelMediaConnectionClearNacksBefore(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                        uint16_t sequence);
uint64_t QelMediaConnectionGetNacksTransmitted(QelMediaConnection* mc, QelRtpSourceId ssrc);
uint32_t QelMediaConnectionGetLossFraction(QelMediaConnection* mc, QelRtpSourceId ssrc);
bool QelMediaConnectionClearRemoteSource(QelMediaConnection* mc, QelRtpSourceId ssrc);
// The lone local receiver sends no BYE of its own (the session says goodbye
// for it when it stops).
bool QelMediaConnectionSendByeForMember(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                        const char* reason);
bool QelMediaConnectionAssociateTimestamp(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                          uint32_t rtpTimestamp, uint64_t wallClockTime);
bool QelMediaConnectionSetLocalMemberSdesItem(QelMediaConnection* mc, QelRtpSourceId ssrc, int type,
                                              const char* text);
bool QelMediaConnectionGetLocalMemberSdesItem(QelMediaConnection* mc, QelRtpSourceId ssrc, int type,
                                              QelString* text);
bool QelMediaConnectionGetRemoteMemberCname(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                            QelString* text);
uint32_t QelMediaConnectionGetDefaultSampleRate(QelMediaConnection* mc);
bool QelMediaConnectionSetDefaultSampleRate(QelMediaConnection* mc, uint32_t rate);
uint32_t QelMediaConnectionGetLocalMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc);
uint32_t QelMediaConnectionGetRemoteMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc);
bool QelMediaConnectionSetLocalMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                                uint32_t rate);
bool QelMediaConnectionSetRemoteMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                                 uint32_t rate);
bool QelMediaConnectionSetRtcpPrecedence(QelMediaConnection* mc, int32_t precedence);
bool QelMediaConnectionGetRtpDestinations(QelMediaConnection* mc,
                                          QelVector_QelTransportAddress* addresses);
bool QelMediaConnectionGetRtpReceiveAddresses(QelMediaConnection* mc,
                                              QelVector_QelTransportAddress* addresses);
bool QelMediaConnectionGetRtcpReceiveAddresses(QelMediaConnection* mc,
                                               QelVector_QelTransportAddress* addresses);
// Raised to 10000 when at most 10000.
bool QelMediaConnectionSetRtcpBandwidth(QelMediaConnection* mc, uint32_t bitsPerSecond);

// ---------------------------------------------------------------- queries
QelRtpSession* QelMediaConnectionGetRtpSession(QelMediaConnection* mc);
QelAllocator* QelMediaConnectionGetAllocator(const QelMediaConnection* mc);
void* QelMediaConnectionGetUserData(const QelMediaConnection* mc);
QelSourceType QelMediaConnectionGetSourceType(const QelMediaConnection* mc);
const char* QelMediaConnectionGetSourceTypeCStr(const QelMediaConnection* mc);
int32_t QelMediaConnectionGetProfile(const QelMediaConnection* mc);
// 1 AVP or 2 AVPF; anything else stored reads as AVP.
int32_t QelMediaConnectionGetProfile_(const QelMediaConnection* mc);
// Appends a copy of the local connection data, taken under its lock.
bool QelMediaConnectionAppendLocalConnection(QelMediaConnection* mc,
                                             QelVector_QelConnection* connections);
QelConnection* QelMediaConnectionGetLocalConnection(const QelMediaConnection* mc,
                                                    QelConnection* out);
// NULL before the first connect.
QelConnection* QelMediaConnectionGetRemoteConnection(const QelMediaConnection* mc,
                                                     QelConnection* out);
bool QelMediaConnectionGetLocalUsername(QelMediaConnection* mc, QelString* ufrag,
                                        QelString* password, bool* lite);
QelRtpCryptoSession* QelMediaConnectionGetRtpCryptoSession(QelMediaConnection* mc);
bool QelMediaConnectionGetActiveRtpDestination(QelMediaConnection* mc,
                                               QelTransportAddress* address);
bool QelMediaConnectionGetActiveRtcpDestination(QelMediaConnection* mc,
                                                QelTransportAddress* address);
bool QelMediaConnectionGetActiveRtpReceiveAddress(QelMediaConnection* mc,
                                                  QelTransportAddress* address);
bool QelMediaConnectionGetActiveRtcpReceiveAddress(QelMediaConnection* mc,
                                                   QelTransportAddress* address);
// "unknown" (not cached) while there is no destination.
const char* QelMediaConnectionGetActiveRtpDestinationAsStr(QelMediaConnection* mc);
void QelMediaConnectionSetRtpReceiveBufferSize(QelMediaConnection* mc, size_t size);
size_t QelMediaConnectionGetRtpReceiveBufferSize(const QelMediaConnection* mc);
uint32_t QelMediaConnectionGetRtt(const QelMediaConnection* mc);
void QelMediaConnectionSetRtt(QelMediaConnection* mc, uint32_t rtt);
void QelMediaConnectionGetStats(QelMediaConnection* mc, QelMediaConnectionStats* stats);
void QelMediaConnectionClearStats(QelMediaConnection* mc);

// ---------------------------------------------------------------- own extensions
// The transmit ID of a kind; 15 for any other kind.
uint8_t QelMediaConnectionGetTxRtpExtension(const QelMediaConnection* mc, uint32_t kind);
// For kinds 0..2 and IDs 1..14; false (and nothing changes) otherwise.
bool QelMediaConnectionSetTxRtpExtension(QelMediaConnection* mc, uint32_t kind, uint32_t id);
bool QelMediaConnectionIsTxRtpExtensionSet(const QelMediaConnection* mc, uint32_t kind);
// Replaces the local formats and renumbers them; false when they cannot be
// stored.
bool QelMediaConnectionSetLocalReceiveMedia(QelMediaConnection* mc,
                                            const QelVector_QelMedia* media);
// Renumbers the local formats against the remote ones: the remote's numbers
// for the formats both sides know, a static or free dynamic number for the
// others, with bindings and retransmission associations following.
void QelMediaConnectionUpdateReceiveMedia_(QelMediaConnection* mc);

// Construction: installs the receive parser of every own element the local
// connection offers under the offered ID, all other slots empty. False when
// an own element carries an ID outside 1..14.
bool QelMediaConnectionBindOwnExtensionParsers_(QelMediaConnection* mc);
// Connect: the IDs the peer (an AVPF connection with header extensions)
// declared for the own elements become the transmit IDs. IDs outside 1..14
// are ignored, and a later connect never clears an ID.
void QelMediaConnectionChooseTxRtpExtensions_(QelMediaConnection* mc);
