/*
 * Holds the state of one ICE stream and the calls by which its owner, the session and the STUN
 * endpoint drive it. The owner starts the two phases, address gathering and connectivity checking,
 * with a callback each, and the session does the same for all its streams when it runs a phase as
 * one blocking call. Paced work comes from the session: a stream raises one of its timer wishes
 * and then gets its share of the ticks of timer A. Streams of one session also share what they
 * know of check foundations through the session.
 */
#pragma once
// An ICE media stream: a fixed number of components (1-based), each with its
// local candidates and, once chosen, its selected pair. The stream lives in
// a multimedia session whose lock guards all of its state. Media received on
// any host candidate's socket reaches the owner's packet callback; media is
// sent on a component's selected pair.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "QelIceCheckList.h"
#include "QelIceLocalCandidate.h"
#include "QelIceMultimediaSession.h"
#include "SDK/Qel/Os/QelCallbackGuard.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"

// Gathering and checking each keep a value of this type in the stream, so the two phases can stand
// at different points.
typedef int32_t QelIceMediaStreamPhase;
#define QEL_ICE_MEDIA_STREAM_PHASE_Startup 0
#define QEL_ICE_MEDIA_STREAM_PHASE_InProgress 1
#define QEL_ICE_MEDIA_STREAM_PHASE_Complete 2

struct QelIceComponent
{
    QelIceLocalCandidateList localCandidateList;
    QelIceRemoteCandidateList remoteCandidateList;
    QelIceCheckList checkList;
    QelIceValidList validList;
    QelIcePendingList pendingList;
    // NULL until a pair is chosen. The session's foundation comparison also needs
    // selected->validPair and skips the component without it.
    QelIceCandidatePair* selected;
    int32_t precedence;
    bool havePrecedence;
    bool closed;
};

// Neither this callback nor the component-closed one is handed the owner's pointer; the owner gets
// it with QelIceMediaStreamGetUserData(stream).
typedef void (*QelIceMediaStreamPacketCallback)(QelIceMediaStream* stream,
                                                unsigned long componentNum, const uint8_t* data,
                                                size_t length,
                                                const QelTransportPacketInfo* receiveContext);
typedef void (*QelIceMediaStreamComponentClosedCallback)(QelIceMediaStream* stream,
                                                         unsigned long componentNum);
// Reports with done false are progress only, and a blocking phase ignores them; allComponentsValid
// counts as the stream's result once done is true. In a blocking phase, data points at a tracker
// on the waiting thread's stack, so it must not be used after the last stream has reported.
typedef void (*QelIceMediaStreamAddressGatheringCallback)(QelIceMediaStream* stream, bool done,
                                                          bool allComponentsValid, void* data);
// Has no done flag: a blocking phase takes the first call as the stream's final result.
typedef void (*QelIceMediaStreamConnectivityCheckingCallback)(QelIceMediaStream* stream,
                                                              bool success, void* data);

struct QelIceMediaStream
{
    QelVector_QelTransportAddress localAddresses; // interface order
    QelIceComponent* components;
    // Component numbers run from 1 up to and including this value.
    unsigned long numComponents;
    QelString remoteUfrag;
    QelString remotePassword;
    // Set together with streamIdx when the session accepts the stream; a failed add leaves both
    // untouched.
    QelIceMultimediaSession* session;
    // Slot in the session's mediaStreams. It stays valid when other streams leave, because a
    // leaving stream's slot is set to null and the rest do not move. Of the streams that share a
    // check foundation, the one with the lowest slot counts as first.
    unsigned long streamIdx;
    QelIceMediaStreamPacketCallback packetCallback;
    QelIceMediaStreamComponentClosedCallback componentClosedCallback;
    void* userData;
    QelIceMediaStreamPhase addressGatheringState;
    QelIceMediaStreamPhase connectivityCheckingState;
    QelIceMediaStreamAddressGatheringCallback addressGatheringCallback;
    void* addressGatheringData;
    QelIceMediaStreamConnectivityCheckingCallback connectivityCheckingCallback;
    void* connectivityCheckingData;
    QelTimer streamTimer;
    QelSocketAddress v4StunServer;
    bool haveV4StunServer;
    QelSocketAddress v6StunServer;
    bool haveV6StunServer;
    bool controlling;
    bool haveRemoteIceState;
    bool haveRemoteCredentials;
    bool remoteLite;
    // Change this and the next wish through the session's Want functions. The session counts the
    // streams that have at least one wish, and a direct write would put that count out of step
    // with the flags.
    bool wantAddressGatheringTimer;
    // While both wishes are on, each tick the stream gets goes to gathering; checking is ticked
    // only once the gathering wish is off.
    bool wantConnectivityCheckingTimer;
    // While false, the session passes over this stream both when another stream looks for a
    // foundation and when one unfreezes it.
    bool wantCheckFoundation;
    // Entered around each pacing tick and each phase stop that the session runs outside its lock.
    // Stopping the stream's callbacks waits for those to leave, so the stream outlives them.
    QelCallbackGuard cbGuard;
    QelAllocator* allocator;
};

// ---------------------------------------------------------------- owner side
// NULL for 0 components or no local address.
QelIceMediaStream*
QelIceMediaStreamConstruct(QelIceMediaStream* stream, unsigned long numComponents,
                           QelIceMultimediaSession* session,
                           const QelVector_QelTransportAddress* localAddresses,
                           QelIceMediaStreamPacketCallback packetCallback,
                           QelIceMediaStreamComponentClosedCallback componentClosedCallback,
                           void* userData, QelAllocator* allocator);
// The session holds a bare pointer to the stream, so QelIceMultimediaSessionRemoveMediaStream must
// have cleared its slot by the time the stream's memory goes.
void QelIceMediaStreamDestruct(QelIceMediaStream* stream);
bool QelIceMediaStreamStop(QelIceMediaStream* stream);
bool QelIceMediaStreamReset(QelIceMediaStream* stream);

unsigned long QelIceMediaStreamGetComponents(QelIceMediaStream* stream);
QelAllocator* QelIceMediaStreamGetAllocator(QelIceMediaStream* stream);
void* QelIceMediaStreamGetUserData(QelIceMediaStream* stream);
bool QelIceMediaStreamIsControlling(QelIceMediaStream* stream);
bool QelIceMediaStreamGetLocalIceState(QelIceMediaStream* stream, const char** ufrag,
                                       const char** password, bool* lite);
bool QelIceMediaStreamGetLocalAddresses(QelIceMediaStream* stream, unsigned long componentNum,
                                        QelVector_QelTransportAddress* addresses, bool validOnly);
bool QelIceMediaStreamGetSelectedRemoteAddress(QelIceMediaStream* stream,
                                               unsigned long componentNum,
                                               QelTransportAddress* address);
bool QelIceMediaStreamGetSelectedLocalAddress(QelIceMediaStream* stream, unsigned long componentNum,
                                              QelTransportAddress* address);
QelTransportSocket* QelIceMediaStreamGetSocket(QelIceMediaStream* stream,
                                               unsigned long componentNum);
QelTransport* QelIceMediaStreamGetTransport(QelIceMediaStream* stream, unsigned long componentNum);
QelTransportConnection* QelIceMediaStreamGetConnection(QelIceMediaStream* stream,
                                                       unsigned long componentNum);
bool QelIceMediaStreamSetComponentPrecedence(QelIceMediaStream* stream, unsigned long componentNum,
                                             int32_t precedence);
bool QelIceMediaStreamSetPrecedence(QelIceMediaStream* stream, int32_t precedence);
bool QelIceMediaStreamSend(QelIceMediaStream* stream, unsigned long componentNum, const void* data,
                           size_t length);
bool QelIceMediaStreamSendMsg(QelIceMediaStream* stream, unsigned long componentNum,
                              const struct iovec* pieces, size_t count);

// ---------------------------------------------------------------- gathering
bool QelIceMediaStreamStartAddressGathering(QelIceMediaStream* stream,
                                            QelIceMediaStreamAddressGatheringCallback callback,
                                            void* data);
// A blocking gathering phase calls this both at its time limit and when another stream fails to
// start, without the session lock.
bool QelIceMediaStreamStopAddressGathering(QelIceMediaStream* stream);
// One pacing tick of the session's timer A.
void QelIceMediaStreamAddressGatheringTimer(QelIceMediaStream* stream);
// Like the gathering tick, this runs with the guards of session and stream entered but the session
// lock released.
void QelIceMediaStreamConnectivityCheckingTimer(QelIceMediaStream* stream);
// The host resolution callback of NAT64 prefix discovery.
void QelIceMediaStreamNat64ResolutionCompleted(QelHostRequest* request, void* candidate,
                                               QelHostRequestResultStatus status, QelHost* result);

// ---------------------------------------------------------------- the peer and the checks
// NULL ufrag or password: the peer does not do ICE.
bool QelIceMediaStreamSetRemoteIceState(QelIceMediaStream* stream, const char* ufrag,
                                        const char* password, bool lite);
bool QelIceMediaStreamGetRemoteIceState(QelIceMediaStream* stream, const char** ufrag,
                                        const char** password, bool* lite);
bool QelIceMediaStreamSetRemoteAddresses(QelIceMediaStream* stream, unsigned long componentNum,
                                         const QelVector_QelTransportAddress* addresses);
bool QelIceMediaStreamGetRemoteAddresses(QelIceMediaStream* stream, unsigned long componentNum,
                                         QelVector_QelTransportAddress* addresses);
// The session calls this with its lock held, on the wanting streams in slots before the asking
// one.
bool QelIceMediaStreamHasCheckFoundation(QelIceMediaStream* stream, const char* localFoundation,
                                         const char* remoteFoundation);
// Called with the session lock held for each wanting stream except the one that asked for the
// unfreezing.
void QelIceMediaStreamUnfreezeCheckFoundation(QelIceMediaStream* stream,
                                              const char* localFoundation,
                                              const char* remoteFoundation);
// A blocking phase calls this with the session lock held. A report made from inside the call is
// counted, since the stream is already on the tracker's waiting list.
bool QelIceMediaStreamStartConnectivityChecking(QelIceMediaStream* stream,
                                                QelIceMediaStreamConnectivityCheckingCallback cb,
                                                void* userData);
// Used at the time limit of a blocking phase. Call it without the session lock: stopping waits for
// endpoint callbacks that may need that lock.
bool QelIceMediaStreamStopConnectivityChecking(QelIceMediaStream* stream);
// Used in a blocking phase for the streams already started when a later one fails to start; the
// same rule about the lock applies.
bool QelIceMediaStreamStopConnectivityCheckingNow(QelIceMediaStream* stream);

// ---------------------------------------------------------------- STUN endpoint callbacks
void QelIceMediaStreamStunMessageReceived(QelStunEndpoint* endpoint, QelStunMessage* message,
                                          const QelDataBuffer* received,
                                          QelStunConnection* connection, void* connectionUserData,
                                          void* requestUserData,
                                          const QelTransportPacketInfo* packetInfo);
void QelIceMediaStreamNonStunPacketReceived(QelStunEndpoint* endpoint, const uint8_t* data,
                                            size_t length, QelStunConnection* connection,
                                            void* connectionUserData,
                                            const QelTransportPacketInfo* receiveContext);
void QelIceMediaStreamStunRequestFailed(QelStunEndpoint* endpoint, int32_t reason,
                                        void* requestUserData);
void* QelIceMediaStreamNewConnection(QelStunEndpoint* endpoint, QelStunConnection* connection);
void QelIceMediaStreamConnectComplete(QelStunEndpoint* endpoint, QelStunConnection* connection,
                                      void* connectionUserData, bool success);
void QelIceMediaStreamConnectionClosed(QelStunEndpoint* endpoint, QelStunConnection* connection,
                                       void* connectionUserData);
// Keepalive timer of a valid server-reflexive candidate.
void QelIceMediaStreamDoStunKeepalive(QelTimer* timer, void* candidate);
void QelIceMediaStreamDoStreamTimer(QelTimer* timer, void* stream);
