#pragma once
// What the two halves of the RTCP session share: the session object and
// its inputs (QelRtcpSession.cpp), and the timing and contents of regular
// and feedback packets (QelRtcpSessionFeedback.cpp). Every function here
// runs with the session's mutex held unless it says otherwise.
#include "QelRtcpSession.h"

// "%lld.%09ld" arguments of a time.
#define QEL_RTCP_TIME_ARGS_(t)                                                                     \
    static_cast<long long>((t) / 1000000000), static_cast<long>((t) % 1000000000)

typedef QelListNode_QelPair_QelRtpSourceId__QelRtcpLocalMember QelRtcpLocalMemberNode_;
typedef QelListNode_QelPair_QelRtpSourceId__QelRtcpRemoteMember QelRtcpRemoteMemberNode_;

// The next node of a member map, in the map's order.
template <class Node> inline Node* QelRtcpNextNode_(Node* node)
{
    return QelListNodeOf_<Node>(node->links.next);
}

QelRtcpLocalMember* QelRtcpSessionGetOrAddLocalMember_(QelRtcpSession* session,
                                                       QelRtpSourceId ssrc);
QelRtcpRemoteMember* QelRtcpSessionGetOrAddRemoteMember_(QelRtcpSession* session,
                                                         QelRtpSourceId ssrc);
// The local member that speaks for this endpoint (the first one when none
// was chosen); NULL when there is none.
QelRtcpLocalMember* QelRtcpSessionGetLocalReceiver_(QelRtcpSession* session);

// Stops RTCP: entered with the mutex held, returns with it released (once)
// after stopping both timers.
void QelRtcpSessionStopRtcp_(QelRtcpSession* session);
// Sends the compound packet `packet` in datagrams of at most 1300 minus the
// overhead octets, follow-ons behind prefixes that keep them valid; updates
// the average size when every datagram went out.
bool QelRtcpSessionSendRtcpPacket_(QelRtcpSession* session);

// Makes subpacket index of the packet an empty body of the type (reusing
// its storage when the type is already that) and returns it; the index is
// at most the count.
QelRtcpSubpacket* QelRtcpSessionPrepareSubpacket_(QelRtcpSession* session, QelRtcpPacket* packet,
                                                  size_t index, QelRtcpSubpacketType type);
// An RR of the local receiver as stored, without report blocks.
QelRtcpSubpacket* QelRtcpSessionBuildTrivialRr_(QelRtcpSession* session, QelRtcpPacket* packet,
                                                size_t index);
// An SDES with one chunk holding the member's CNAME alone (logged failure
// when it has none).
QelRtcpSubpacket* QelRtcpSessionConstructMinimalSdes_(QelRtcpSession* session,
                                                      QelRtcpPacket* packet, size_t index,
                                                      const QelRtcpLocalMember* member);
// Adds the member's chunk to the SDES subpacket at *index, opening a new one
// when the chunk would make it longer than a datagram allows or after 15
// chunks; *index then names the subpacket that holds the chunk.
bool QelRtcpSessionAddSdesChunk_(QelRtcpSession* session, size_t* index, bool* opened,
                                 const QelRtcpSdesChunk* chunk);

// Timing (feedback half).
void QelRtcpSessionCalcNextRegularRtcpTime_(QelRtcpSession* session);
bool QelRtcpSessionCalcRtcpFeedbackTime_(QelRtcpSession* session);
// Arms the feedback timer when it is not pending and an early slot exists;
// the arming result, true when nothing had to be armed.
bool QelRtcpSessionArmFeedback_(QelRtcpSession* session);
void QelRtcpSessionSendRegularRtcp_(QelTimer* timer, void* data);
void QelRtcpSessionSendRtcpFeedback_(QelTimer* timer, void* data);
