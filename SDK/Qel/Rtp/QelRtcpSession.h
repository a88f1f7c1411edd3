#pragma once
// QelRtcpSession: the RTCP side of one RTP session (RFC 3550, with the early
// feedback of RFC 4585 in the AVPF profile). It keeps a table of local
// members (the sources this endpoint sends) and one of remote members (the
// sources it hears), accounts every RTP packet sent and received, processes
// received compound packets, sends regular reports at a fixed randomised
// interval, early feedback packets on a grid between them, and BYE.
//
// Locking: every operation takes the owner's recursive mutex (the unlocked
// getters excepted). sendRtcp, localSourceRemoved and remoteSourceRemoved
// are called with it held; rtcpReceived and feedbackAbandoned after it was
// released. Timers are stopped only with the mutex released, since stopping
// waits for a callback that takes it: callers of the operations that may
// stop RTCP (StopRtcp, a bandwidth change to 0, the BYE operations,
// Destruct) must not hold the mutex.
#include <cstddef>
#include <cstdint>

#include "QelRtcpMember.h"
#include "QelRtcpPacket.h"
#include "QelRtpHeader.h"
#include "QelRtpSourceId.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Utils/QelPseudoRandom.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

enum
{
    QEL_RTCP_SESSION_AVP = 1,  // regular reports only
    QEL_RTCP_SESSION_AVPF = 2, // regular reports and early feedback
};

struct QelRtcpSession;

typedef void (*QelRtcpSessionSendRtcpCallback)(QelRtcpSession* session, const QelString* octets);
typedef void (*QelRtcpSessionRtcpReceivedCallback)(QelRtcpSession* session,
                                                   QelRtcpSubpacket* subpacket);
typedef void (*QelRtcpSessionSourceCallback)(QelRtcpSession* session, QelRtpSourceId ssrc);

// A received compound packet, owned by one delivery while the owner reads
// it; kept for reuse afterwards.
struct QelRtcpReceivedPacket_
{
    QelRtcpPacket packet;
    QelString bytes;
};

struct QelRtcpSession
{
    QelMutex* mutex;
    QelRtcpSessionSendRtcpCallback sendRtcp;
    QelRtcpSessionRtcpReceivedCallback rtcpReceived;
    QelRtcpSessionSourceCallback feedbackAbandoned; // may be NULL
    QelRtcpSessionSourceCallback localSourceRemoved;
    QelRtcpSessionSourceCallback remoteSourceRemoved;
    QelTimerManager* timerManager;
    uint32_t defaultSampleRate; // never 0
    void* userData;
    QelRtpSourceId localReceiver; // speaks for this endpoint; carries the report blocks
    QelTimer regularTimer;
    QelTimer feedbackTimer;
    uint32_t bw;             // session bandwidth for RTCP, bit/s; 0 keeps RTCP stopped
    uint32_t avgRtcpSize;    // 1/16 octet, lower-layer overhead included
    QelTime regularInterval; // nominal interval between regular reports
    QelPseudoRandomGenerator random;
    QelTime previousRegularRtcp; // the four times are QEL_TIME_INFINITE when unset
    QelTime nextRegular;
    QelTime lastFeedbackCandidate;
    QelTime nextFeedback;
    QelRtcpPacket packet;          // the outgoing compound packet
    QelVector_QelVoidPtr received; // idle QelRtcpReceivedPacket_ kept for reuse
    QelString buffer;              // octets of the datagram being sent
    QelRtcpPacket prefix;          // the prefix of follow-on datagrams
    uint32_t packetOverhead;       // lower-layer octets per datagram
    QelVector_QelRtcpSubpacket pendingFeedback;
    QelUnordered_QelRtpSourceId__QelRtcpLocalMember localMembers;
    QelUnordered_QelRtpSourceId__QelRtcpRemoteMember remoteMembers;
    int profile;
    bool running;
    bool hasLocalReceiver;
    bool regularPostponed;
    // The feedback timer is scheduled and its callback has not yet taken
    // the mutex. Asking the timer instead would also answer yes while a
    // callback that has already sent returns, and feedback queued then
    // would wait for the next regular report.
    bool feedbackArmed;
    size_t outstandingFir;   // remote members with sendingFir
    size_t outstandingNacks; // remote members with active NACK requests
    QelAllocator* allocator;
};

// ---------------------------------------------------------------- life

// NULL for a mode other than 1, a profile other than AVP or AVPF or a
// default clock rate of 0. The regular interval is 5 s for AVP and
// rtcpMinInterval for AVPF. RTCP is not started.
QelRtcpSession* QelRtcpSessionConstruct(QelRtcpSession* session, int profile, int mode,
                                        QelRtcpSessionSendRtcpCallback sendRtcp,
                                        QelRtcpSessionRtcpReceivedCallback rtcpReceived,
                                        QelRtcpSessionSourceCallback localSourceRemoved,
                                        QelRtcpSessionSourceCallback remoteSourceRemoved,
                                        QelTimerManager* timerManager, QelTime rtcpMinInterval,
                                        uint32_t defaultSampleRate, uint32_t sessionBandwidth,
                                        void* userData, QelMutex* mutex, QelAllocator* allocator);
// Sends nothing (the owner sends BYE first when it wants one).
void QelRtcpSessionDestruct(QelRtcpSession* session);

// False with bandwidth 0; the first regular report goes out at once.
bool QelRtcpSessionStartRtcp(QelRtcpSession* session);
// Forgets the remote members and the timing; local members and queued
// feedback stay.
bool QelRtcpSessionStopRtcp(QelRtcpSession* session);
// 0 stops RTCP, leaving 0 starts it.
bool QelRtcpSessionSetSessionBandwidth(QelRtcpSession* session, uint32_t bw);
uint32_t QelRtcpSessionGetSessionBandwidth(QelRtcpSession* session);
uint32_t QelRtcpSessionGetPacketOverhead(QelRtcpSession* session);
bool QelRtcpSessionSetPacketOverhead(QelRtcpSession* session, uint32_t octets);
inline void* QelRtcpSessionGetUserData(const QelRtcpSession* session)
{
    return session->userData;
}
inline QelAllocator* QelRtcpSessionGetAllocator(const QelRtcpSession* session)
{
    return session->allocator;
}
bool QelRtcpSessionSetFeedbackAbandonedCallback(QelRtcpSession* session,
                                                QelRtcpSessionSourceCallback callback);

// ---------------------------------------------------------------- inputs

// captureTime: the packet's wall-clock capture time, QEL_TIME_INFINITE when
// it carries no new timestamp association.
void QelRtcpSessionRtpSent(QelRtcpSession* session, const QelRtpHeader* header,
                           const QelDataBuffer* payload, size_t payloadSize, QelTime captureTime);
// Accepted whether or not RTCP runs; false when the member cannot be added
// or the feedback timer cannot be armed.
bool QelRtcpSessionRtpReceived(QelRtcpSession* session, const QelRtpHeader* header,
                               const QelDataBuffer* payload);
// One received datagram; may be called on several threads at once.
void QelRtcpSessionRtcpReceived(QelRtcpSession* session, const QelDataBuffer* datagram);

// ---------------------------------------------------------------- members

uint32_t QelRtcpSessionGetDefaultSampleRate(QelRtcpSession* session);
bool QelRtcpSessionSetDefaultSampleRate(QelRtcpSession* session, uint32_t rate);
uint32_t QelRtcpSessionGetLocalMemberSampleRate(QelRtcpSession* session, QelRtpSourceId ssrc);
uint32_t QelRtcpSessionGetRemoteMemberSampleRate(QelRtcpSession* session, QelRtpSourceId ssrc);
bool QelRtcpSessionSetLocalMemberSampleRate(QelRtcpSession* session, QelRtpSourceId ssrc,
                                            uint32_t rate);
bool QelRtcpSessionSetRemoteMemberSampleRate(QelRtcpSession* session, QelRtpSourceId ssrc,
                                             uint32_t rate);
// Without locking, for callers that hold the mutex.
QelRtcpLocalMember* QelRtcpSessionGetLocalMember(QelRtcpSession* session, QelRtpSourceId ssrc);
QelRtcpRemoteMember* QelRtcpSessionGetRemoteMember(QelRtcpSession* session, QelRtpSourceId ssrc);
bool QelRtcpSessionSetLocalMemberSdesItem(QelRtcpSession* session, QelRtpSourceId ssrc, int type,
                                          const char* text);
bool QelRtcpSessionGetLocalMemberSdesItem(QelRtcpSession* session, QelRtpSourceId ssrc, int type,
                                          QelString* out);
bool QelRtcpSessionGetRemoteMemberCname(QelRtcpSession* session, QelRtpSourceId ssrc,
                                        QelString* out);
bool QelRtcpSessionSetLocalMemberProfileSpecificExt(QelRtcpSession* session, QelRtpSourceId ssrc,
                                                    const QelString* ext, bool append);
bool QelRtcpSessionSetLocalMemberProfileSpecificExtCStrLen(QelRtcpSession* session,
                                                           QelRtpSourceId ssrc, const char* bytes,
                                                           size_t length, bool append);
bool QelRtcpSessionAssociateTimestamp(QelRtcpSession* session, QelRtpSourceId ssrc,
                                      uint32_t rtpTimestamp, uint64_t ntp);
bool QelRtcpSessionSetLocalReceiver(QelRtcpSession* session, QelRtpSourceId ssrc);
bool QelRtcpSessionGetLocalReceiver(QelRtcpSession* session, QelRtpSourceId* out);
size_t QelRtcpSessionGetLocalMemberCount(QelRtcpSession* session);
// reason may be NULL.
bool QelRtcpSessionSendByeForMember(QelRtcpSession* session, QelRtpSourceId ssrc,
                                    const char* reason);
bool QelRtcpSessionSendByeForAllMembers(QelRtcpSession* session, const char* reason);
bool QelRtcpSessionClearRemoteSource(QelRtcpSession* session, QelRtpSourceId ssrc);

// ---------------------------------------------------------------- feedback (AVPF only)

// Queues a copy for the next packet of either kind.
bool QelRtcpSessionSendFeedback(QelRtcpSession* session, const QelRtcpSubpacket* subpacket);
// The own bandwidth feedback; a delay of 0 makes the delay written the time
// the feedback waited. A pending PSFB ABAFB or ALBR is overwritten.
bool QelRtcpSessionSendAbaFeedback(QelRtcpSession* session, uint32_t timestamp, uint32_t delay,
                                   uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate,
                                   int32_t averageDelayDifference,
                                   uint32_t averageArrivalDifference);
bool QelRtcpSessionSendOldAbaFeedback(QelRtcpSession* session, uint32_t timestamp, uint32_t delay,
                                      uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate);
bool QelRtcpSessionSendAvailableLinkBitrate(QelRtcpSession* session, uint32_t bitrate);
// Starts or renews a full intra request, repeated until cleared.
bool QelRtcpSessionSendFir(QelRtcpSession* session, QelRtpSourceId ssrc);
bool QelRtcpSessionIsSendingFir(QelRtcpSession* session, QelRtpSourceId ssrc);
bool QelRtcpSessionClearFir(QelRtcpSession* session, QelRtpSourceId ssrc);
// NACK tracking on with that window, resized, or (0) off, for a known source.
bool QelRtcpSessionSendNacksForSource(QelRtcpSession* session, QelRtpSourceId ssrc,
                                      size_t windowSize);
bool QelRtcpSessionSendNack(QelRtcpSession* session, QelRtpSourceId ssrc, uint16_t seq);
bool QelRtcpSessionIsSendingNack(QelRtcpSession* session, QelRtpSourceId ssrc, uint16_t seq);
bool QelRtcpSessionClearNack(QelRtcpSession* session, QelRtpSourceId ssrc, uint16_t seq);
bool QelRtcpSessionClearNacks(QelRtcpSession* session, QelRtpSourceId ssrc, uint16_t first,
                              uint16_t last);
bool QelRtcpSessionClearNacksBefore(QelRtcpSession* session, QelRtpSourceId ssrc, uint16_t seq);
uint64_t QelRtcpSessionGetNacksTransmitted(QelRtcpSession* session, QelRtpSourceId ssrc);
// 0.32 fixed point: the tracker's when tracking is on, else the last report
// block's; 0 for an unknown source.
uint32_t QelRtcpSessionGetLossFraction(QelRtcpSession* session, QelRtpSourceId ssrc);
