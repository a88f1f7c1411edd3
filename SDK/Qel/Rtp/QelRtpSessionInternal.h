#pragma once
// What the two halves of the RTP session share: the session's life,
// destinations and options (QelRtpSession.cpp) and its packet paths
// (QelRtpSessionPaths.cpp).
#include "QelRtpSession.h"

// The RTCP session's callbacks.
void QelRtpSessionSendRtcp_(QelRtcpSession* rtcpSession, const QelString* packet);
void QelRtpSessionRtcpReceived_(QelRtcpSession* rtcpSession, QelRtcpSubpacket* subpacket);
void QelRtpSessionLocalSourceRemoved_(QelRtcpSession* rtcpSession, QelRtpSourceId ssrc);
void QelRtpSessionRemoteSourceRemoved_(QelRtcpSession* rtcpSession, QelRtpSourceId ssrc);

// A new receive record of a connection (with a framer when framing is on);
// NULL when it cannot be made.
QelRtpSessionStream_* QelRtpSessionStreamNew_(QelRtpSession* session, bool rtcp);
void QelRtpSessionStreamFree_(QelRtpSession* session, QelRtpSessionStream_* stream);

// Forgets the RTP or RTCP connection that matches, with its receive
// record, and clears `connected` when neither is left; the caller destroys
// what it returns after releasing the lock. Called with the lock held.
struct QelRtpSessionDetached_
{
    QelTransportSocket* socket;
    QelTransportConnection* connection;
    QelRtpSessionStream_* stream;
};
QelRtpSessionDetached_ QelRtpSessionDetachConnection_(QelRtpSession* session,
                                                      QelTransportConnection* connection);
// Destroys a detached connection and frees its record (NULLs are ignored).
void QelRtpSessionDestroyDetached_(QelRtpSession* session, QelRtpSessionDetached_ detached);
