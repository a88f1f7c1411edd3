#pragma once
// QelCsZeltoProxyTcpTransport: TCP connections that a relay opens on the
// user's behalf, registered as "ZeltoProxyTCP" by default (reliable, not
// connectionless, not framed). Each outgoing connection is one TCP (or TLS)
// connection to the relay carrying command frames in packet-stream framer
// messages: an open request names the destination, the relay answers, and
// from then on the user's bytes travel in data frames both ways.
//
// Connection states: 0 connecting to the relay, 1 open request sent,
// 2 open, 3 closed or failed (final). An outgoing connection reports exactly
// one ConnectComplete, then at most one ConnectionClosed. Data sent before
// the relay's answer is framed at once and queued; it leaves in order right
// after the answer. Users are never called with a lock held. A connection
// destroyed from inside its own callbacks on the engine thread is destroyed
// when the frame processing returns, with its socket if that had to wait.
#include <cstdint>

#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsProxyTransportCommon.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"

struct QelCsZeltoProxyTcpTransport
{
    QelCsProxyTransportHead head; // first member: base and the shared part
    QelTransportPlugIn transportTable;
    QelTransportSocketPlugIn socketTable;
    QelTransportConnectionPlugIn connectionTable;
    QelTransportReceiverPlugIn receiverTable; // given to the inner transport
    QelString registerName;
    QelAllocator* allocator;
};

struct QelCsZeltoProxyTcpSocket
{
    QelCsProxySocketHead head; // first member: base, inner socket, receivers
    QelCsZeltoProxyTcpTransport* transport;
    QelMutex mutex;             // the two fields below
    int32_t delayedConnections; // destructions waiting for a framer callback to end
    bool destroyDelayed;
};

struct QelCsZeltoProxyTcpConnection
{
    QelCsProxyConnectionHead head; // first member: base, socket, user data, lock, state, inner
    QelCsZeltoProxyTcpTransport* transport;
    QelCsZeltoProxyTcpSocket* socket; // also head.socket
    QelTransportAddress remoteAddressStorage;
    QelTransportAddress* remoteAddress; // NULL for incoming connections
    QelAllocator* allocator;
    QelPacketStreamFramer framer; // this and the fields below: under head.mutex
    bool inFramer;
    QelThreadId framerThread;
    bool destroyDelayed;
    QelList_QelCsProxyQueuedPtr queue; // framed data frames
};

// NULL when the record, the TCP transport, the proxy address or the
// allocator is missing, or on failure. registerName NULL: "ZeltoProxyTCP".
// caList NULL: no authority list (no verification of the relay).
QelCsZeltoProxyTcpTransport*
QelCsZeltoProxyTcpTransportConstruct(QelCsZeltoProxyTcpTransport* transport,
                                     const char* registerName, QelTransport* tcp, bool useTls,
                                     bool tls12Only, const QelString* caList,
                                     const QelString* proxyAddress, QelAllocator* allocator);
// Sockets are not tracked: the user destroys them first.
void QelCsZeltoProxyTcpTransportDestruct(QelCsZeltoProxyTcpTransport* transport);
QelTransport* QelCsZeltoProxyTcpTransportGetTransport(QelCsZeltoProxyTcpTransport* transport);
