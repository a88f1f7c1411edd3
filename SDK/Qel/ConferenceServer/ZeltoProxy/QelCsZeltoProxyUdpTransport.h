#pragma once
// QelCsZeltoProxyUdpTransport: UDP sockets that a relay opens on the user's
// behalf, registered as "ZeltoProxyUDP" by default (unreliable,
// connectionless, framed). Each socket is carried by one TCP (or TLS)
// connection to the relay: a create request names the wanted port, the
// relay answers with its own side's address, and datagrams then travel as
// data frames carrying the peer's address text both ways.
//
// CreateSocket blocks until the relay has answered or 15 s have passed, so
// it must never be called on a socket-engine or timer thread (the answer
// and the timeout arrive there).
//
// A created socket pings the relay every second. A ping still unanswered at
// the next tick, a slow answer (500 ms or more, or 100 ms above the last
// round trip) or a lost connection makes the socket open a replacement
// connection and ask the relay to move its side of the socket there; the
// old connection is kept until the relay confirms, and bytes still arriving
// on it are dropped. Socket states: 0 connecting, 1 create request sent,
// 2 created, 3 closed or bad (final). Users are never called with a lock
// held.
#include <cstdint>

#include "SDK/Qel/ConferenceServer/Utils/QelCsTimer.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsProxyTransportCommon.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"

struct QelCsZeltoProxyUdpTransport
{
    QelCsProxyTransportHead head; // first member: base and the shared part
    QelTransportPlugIn transportTable;
    QelTransportSocketPlugIn socketTable;
    QelTransportConnectionPlugIn connectionTable;
    QelTransportReceiverPlugIn receiverTable; // given to the inner transport
    QelString registerName;
    QelTimerManager* timerManager; // runs every socket's timers
    QelAllocator* allocator;
};

// The plug-in data of this transport's addresses: "address:port".
struct QelCsZeltoProxyUdpAddressData
{
    QelString text;
    QelAllocator* allocator;
};

struct QelCsZeltoProxyUdpSocket
{
    QelTransportSocket base; // first member
    QelCsZeltoProxyUdpTransport* transport;
    QelTransportAddress requested; // its port is the one asked of the relay
    QelTransport* inner;
    QelTransportReceiver receiver; // every inner socket is started with it
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    QelMutex mutex;        // recursive; every field below
    QelSemaphore creation; // CreateSocket waits on it
    int32_t state;
    int32_t pingState; // 0 none yet, 1 outstanding, 2 answered in time, 3 replacement wanted
    QelTransportReceiver* userReceiver;
    QelTransportSocket* currentSocket;
    QelTransportConnection* currentConnection;
    QelTransportSocket* replacementSocket;
    QelTransportConnection* replacementConnection;
    QelTime replacementStart;
    QelTransportSocket* previousSocket;
    QelTransportConnection* previousConnection;
    uint32_t pingNumber;
    QelTime pingSent;
    int64_t lastRoundTrip;
    QelCsTimer* pingTimer;
    QelString proxySide; // the relay's side of the socket, "address:port"
    bool proxySidePresent;
    QelPacketStreamFramer framer;
    bool framerConstructed;
    bool inFramer;
    QelThreadId framerThread;
    bool switchPending;
    bool destroyDelayed;
};

struct QelCsZeltoProxyUdpConnection
{
    QelTransportConnection base; // first member
    QelCsZeltoProxyUdpTransport* transport;
    QelCsZeltoProxyUdpSocket* socket;
    QelTransportAddress remote;
    void* userData;
    QelAllocator* allocator;
};

// NULL when the record, the TCP transport, the proxy address, the timer
// manager or the allocator is missing, or on failure. registerName NULL:
// "ZeltoProxyUDP". caList NULL: no authority list (no verification).
QelCsZeltoProxyUdpTransport* QelCsZeltoProxyUdpTransportConstruct(
    QelCsZeltoProxyUdpTransport* transport, const char* registerName, QelTransport* tcp,
    bool useTls, bool tls12Only, const QelString* caList, const QelString* proxyAddress,
    QelTimerManager* timerManager, QelAllocator* allocator);
// Sockets are not tracked: the user destroys them first.
void QelCsZeltoProxyUdpTransportDestruct(QelCsZeltoProxyUdpTransport* transport);
QelTransport* QelCsZeltoProxyUdpTransportGetTransport(QelCsZeltoProxyUdpTransport* transport);
// The port of an address text: the decimal number after its first ':'
// (16 bits); 0 without ':' or text.
uint16_t QelCsZeltoProxyUdpTransportGetPortNum(const char* text);
