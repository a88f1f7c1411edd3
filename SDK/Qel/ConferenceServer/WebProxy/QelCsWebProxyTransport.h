#pragma once
// QelCsWebProxyTransport: stream connections tunnelled through an HTTP
// proxy, registered as "WebProxy" by default (reliable, not connectionless,
// not framed). Each outgoing connection is one TCP (or TLS) connection to
// the proxy carrying an HTTP/1.0 CONNECT request for the destination; from
// the proxy's 200 answer on, bytes pass unchanged both ways.
//
// A 407 answer selects Basic or NTLM (when authentication info was given):
// a new scheme is tried on a fresh connection to the proxy, the NTLM
// challenge is answered on the same one. The scheme that last led to a 200
// is where the next connection starts. Data sent before the 200 is queued
// and leaves in order right after it, before ConnectComplete(true).
//
// Connection states as the relay transport's: 0 connecting to the proxy,
// 1 request sent, 2 open, 3 closed or failed. An outgoing connection reports
// exactly one ConnectComplete, then at most one ConnectionClosed. Users are
// never called with a lock held. Destruction is immediate: a user destroys
// a connection only outside that connection's own callbacks.
#include <atomic>
#include <cstdint>

#include "QelCsWebProxyAnswerInternal.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsProxyTransportCommon.h"

struct QelCsWebProxyTransport
{
    QelCsProxyTransportHead head; // first member: base and the shared part
    QelTransportPlugIn transportTable;
    QelTransportSocketPlugIn socketTable;
    QelTransportConnectionPlugIn connectionTable;
    QelTransportReceiverPlugIn receiverTable; // given to the inner transport
    QelString registerName;
    QelString proxyAddressText;
    bool basicAllowed;
    bool ntlmAllowed;
    bool negotiateAllowed;
    std::atomic<int32_t> rememberedScheme; // last scheme that led to a 200; 0: none yet
    QelString authInfo;                    // "[domain\\]user:password" as given
    const QelString* authInfoPtr;          // NULL when none was given
    QelString user;
    QelString password;
    QelString domain;
    QelAllocator* allocator;
};

struct QelCsWebProxySocket
{
    QelCsProxySocketHead head; // first member: base, inner socket, receivers
    QelCsWebProxyTransport* transport;
};

struct QelCsWebProxyNegotiateSession;

struct QelCsWebProxyConnection
{
    QelCsProxyConnectionHead head; // first member: base, socket, user data, lock, state, inner
    QelCsWebProxyTransport* transport;
    QelCsWebProxySocket* socket; // also head.socket
    QelTransportAddress remoteAddressStorage;
    QelTransportAddress* remoteAddress; // NULL for incoming connections
    QelAllocator* allocator;
    int32_t scheme; // of the current attempt; the fields below are under head.mutex
    QelCsWebProxyNegotiateSession* negotiateSession;
    bool negotiatePresent;
    QelCsWebProxyAnswerReader reader;
    QelList_QelCsProxyQueuedPtr queue; // copies of the data sent before the tunnel opened
};

// NULL when the record, the TCP transport, the proxy address or the
// allocator is missing, when the authentication info has no ':', or on
// failure. registerName NULL: "WebProxy". An empty authInfo counts as none.
QelCsWebProxyTransport*
QelCsWebProxyTransportConstruct(QelCsWebProxyTransport* transport, const char* registerName,
                                QelTransport* tcp, bool useTls, bool tls12Only,
                                const QelString* caList, const QelString* proxyAddress,
                                const QelString* authInfo, QelAllocator* allocator);
void QelCsWebProxyTransportDestruct(QelCsWebProxyTransport* transport);
QelTransport* QelCsWebProxyTransportGetTransport(QelCsWebProxyTransport* transport);

// The Negotiate scheme is not available: these never succeed, so it is
// never selected.
bool QelCsWebProxyNegotiateIsAvail();
QelCsWebProxyNegotiateSession* QelCsWebProxyNegotiateSessionConstruct(const QelString* proxyHost,
                                                                      QelAllocator* allocator);
void QelCsWebProxyNegotiateSessionDestruct(QelCsWebProxyNegotiateSession* session);
bool QelCsWebProxyNegotiateSessionConstructToken(QelCsWebProxyNegotiateSession* session,
                                                 const QelString* challenge, QelString* token,
                                                 bool* complete);
