#pragma once
// QelUdpTransport: the transport plug-in for UDP ("UDP"; not reliable,
// connectionless, framed) over sockets served by one or more socket
// engines.
//
// - Each engine has one 64 KiB receive buffer shared by all its sockets
//   (they are all read on the engine's thread); a datagram is handed to the
//   receiver from it, followed by a NUL byte, valid only during the call.
//   Nothing is allocated per datagram.
// - Sockets go to the least-loaded engine (fewest bytes, then fewest
//   sockets); the receive counts halve every 5 seconds. The two sockets of
//   an RTP/RTCP pair share one engine.
// - A "connection" is only a remote address to send to; everything that
//   arrives comes through the socket's ProcessPacket with the sender's
//   address and the engine's packet information.
// - A receive that finds nothing ("would block") is no error and logs
//   nothing; a connection reset or refusal (an ICMP notice of an earlier
//   send) is logged at DEBUG; other errors at ERROR. Nothing is delivered.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Transport/QelTransport.h"

#define QEL_UDP_TRANSPORT_BUFFER_SIZE 65536

struct QelUdpTransportEngine
{
    QelSocketEngine* engine;
    int32_t sockets;                               // UDP sockets on it
    uint32_t packets;                              // decaying count of datagrams received
    uint64_t bytes;                                // decaying count of bytes received
    QelTime lastDecay;                             // decay has been applied up to this time
    uint8_t buffer[QEL_UDP_TRANSPORT_BUFFER_SIZE]; // at most 65,535 bytes and a NUL
};

struct QelUdpTransport
{
    QelTransport base; // first member
    QelUdpTransportEngine* engines;
    size_t engineCount;
    QelMutex statisticsMutex; // guards the engine records' counts
    QelAllocator* allocator;
};

QelUdpTransport* QelUdpTransportConstruct(QelUdpTransport* transport, QelSocketEngine* engine,
                                          QelAllocator* allocator);
// NULL for a count of 0.
QelUdpTransport* QelUdpTransportConstructEx(QelUdpTransport* transport, QelSocketEngine** engines,
                                            size_t engineCount, QelAllocator* allocator);
// Every socket must have been destroyed before.
void QelUdpTransportDestruct(QelUdpTransport* transport);
QelTransport* QelUdpTransportGetTransport(QelUdpTransport* transport);
// True when the transport is this UDP transport (datagrams that arrived
// directly over UDP, not through a relay registered under the same name).
bool QelTransportIsQelUdp_(const QelTransport* transport);
// The peer address a connection of this UDP transport sends to. Replacing
// it in place retargets every later send on the connection (the RTP
// session follows a peer's public address this way); the caller serialises
// that with its own sends.
QelSocketAddress* QelUdpConnectionGetRemoteSocketAddress_(QelTransportConnection* connection);
