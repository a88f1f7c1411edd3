#pragma once
// QelTcpTransport: the transport plug-in for TCP ("TCP"; reliable, not
// connectionless, not framed) over non-blocking sockets served by one or
// more socket engines.
//
// - New sockets and connections go to the least-loaded engine: fewest bytes
//   received, then fewest connections, then fewest listening sockets; the
//   receive counts halve every 5 seconds.
// - Sending goes through an asynchronous sender, so Send never blocks.
// - Destroying a connection is graceful: it lingers, invisible to its user,
//   until its queued data is sent and the peer has closed, or until 10
//   seconds have passed (then the next new connection closes it).
// - A connection is never freed while one of its callbacks runs: destroying
//   it from inside its own callback is deferred to the callback's return,
//   and a destroyer on another thread waits for a running callback.
// - A read that finds nothing ("would block", "interrupted") is no close:
//   only the end of the stream or a real error closes the connection.
//
// Locks: a connection's mutex is taken before the transport's mutex (which
// guards the list of lingering connections), never the reverse.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelList.h"

// Load statistics of one engine.
struct QelTcpTransportEngine
{
    QelSocketEngine* engine;
    int32_t listeners;   // TCP sockets created on it
    int32_t connections; // TCP connections created on it
    uint32_t packets;    // decaying count of reads
    uint64_t bytes;      // decaying count of bytes read
    QelTime lastDecay;   // decay has been applied up to this time
};

struct QelTcpConnection;
typedef QelTcpConnection* QelTcpConnectionPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelTcpConnectionPtr)
QEL_LIST_DECLARE(QelTcpConnectionPtr)

struct QelTcpTransport
{
    QelTransport base; // first member
    QelTcpTransportEngine* engines;
    size_t engineCount;
    QelMutex statisticsMutex;              // guards the engine records
    QelMutex mutex;                        // recursive; guards the lingering connections
    QelList_QelTcpConnectionPtr destroyed; // lingering connections, oldest first
    size_t unfreed; // connections their owners destroyed that are not freed yet
    bool reuseAddress;
    QelAllocator* allocator;
};

QelTcpTransport* QelTcpTransportConstruct(QelTcpTransport* transport, QelSocketEngine* engine,
                                          QelAllocator* allocator);
// NULL for a count of 0.
QelTcpTransport* QelTcpTransportConstructEx(QelTcpTransport* transport, QelSocketEngine** engines,
                                            size_t engineCount, QelAllocator* allocator);
// Closes every lingering connection at once, and waits for connections
// being freed on an engine thread (destroyed inside their own callbacks, or
// whose last event just came). Every socket and live connection must have
// been destroyed before.
void QelTcpTransportDestruct(QelTcpTransport* transport);
QelTransport* QelTcpTransportGetTransport(QelTcpTransport* transport);
// Listening sockets created afterwards set SO_REUSEADDR when their address
// names its own port.
void QelTcpTransportSetReuseAddr(QelTcpTransport* transport, bool reuse);
