#pragma once
// A stack connection binds one transport connection to the protocol stack.
// On a stream transport it frames every outgoing packet with the packet-stream
// framer and parses incoming packets incrementally, piece by piece as their
// bytes arrive; on a message-oriented transport each message is one packet.
// Each complete packet goes to the remote entity of its srcUri.
//
// A malformed packet costs only itself: the first syntax error of a packet is
// logged, the rest of that packet is skipped and the next one is parsed
// afresh. Bytes that are not valid framing break the stream: the parse
// reports false and the owner closes the connection.
//
// The data of one connection is delivered by one socket-engine thread at a
// time, so the parser, the framer and syntaxError need no lock; the state and
// the remote link are read and written under the stack's mutex.
#include <cstddef>
#include <cstdint>

#include "QelPacket.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Xml/QelXsdParser.h"

struct QelProtocolStack;
struct QelRemoteEntity;
struct QelStackConnection;

typedef QelStackConnection* QelStackConnectionPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelStackConnectionPtr)
// The stack's list of inbound connections that have not delivered a packet.
QEL_LIST_DECLARE(QelStackConnectionPtr)

enum QelStackConnectionState
{
    QEL_STACK_CONNECTION_NEW = 0,      // inbound, no complete packet yet
    QEL_STACK_CONNECTION_ATTACHED = 1, // belongs to a remote entity
    QEL_STACK_CONNECTION_DETACHED = 2, // its remote entity is going away
    QEL_STACK_CONNECTION_CLOSED = 3,   // the stack is destroying it
};

struct QelStackConnection
{
    QelXsdParser parser;           // packet schema; root callback: a complete packet
    QelPacketStreamFramer framer;  // partial delivery: pieces as they arrive
    bool syntaxError;              // the packet now arriving is being skipped
    QelStackConnectionState state; // under the stack mutex
    QelList_QelStackConnectionPtrIterator pendingNode; // in the stack's new list, or NULL
    QelTime createdAt;       // monotonic; inbound connections expire from it
    QelRemoteEntity* remote; // under the stack mutex
    QelProtocolStack* stack;
    QelTransport* transport;
    QelTransportSocket* socket;
    QelTransportConnection* connection;
};

// A connection a peer opened: state new, no remote entity, created now.
QelStackConnection* QelStackConnectionConstructInbound(QelStackConnection* connection,
                                                       QelProtocolStack* stack,
                                                       QelTransport* transport,
                                                       QelTransportSocket* socket,
                                                       QelTransportConnection* transportConnection);
// A connection this side opens towards address for remote: attached from the
// start; the socket's CreateConnection reports the connect status in *status.
// NULL, with everything undone, when the socket gives no connection.
QelStackConnection*
QelStackConnectionConstructOutbound(QelStackConnection* connection, QelProtocolStack* stack,
                                    QelTransport* transport, QelTransportSocket* socket,
                                    QelRemoteEntity* remote, const QelTransportAddress* address,
                                    QelConnectionStatus* status);
// Destroys the transport connection (through its socket), the framer and the
// parser.
void QelStackConnectionDestruct(QelStackConnection* connection);

// One packet: as one message on a message-oriented transport, framed
// otherwise. The transport's (or the framer's) result.
bool QelStackConnectionSend(QelStackConnection* connection, const char* text, size_t length);
// Bytes that arrived on the connection. On a message-oriented transport they
// are a piece of a packet and a non-zero flag marks the last piece; otherwise
// they go through the framer. False only when the bytes are not valid framing.
bool QelStackConnectionParse(QelStackConnection* connection, const uint8_t* data, size_t length,
                             uint8_t flag, const QelTransportPacketInfo* packetInfo);
// One piece of a packet; complete marks its last piece.
void QelStackConnectionParseFramed(QelStackConnection* connection, const uint8_t* data,
                                   size_t length, bool complete);
// The parser's root callback: hands a complete packet to its remote entity.
// Always lets the parser go on; the parser disposes of the packet.
bool QelStackConnectionProcessPacket(QelXsdParser* parser, void* packet, void* connection);

// The peer's address text (the transport connection's GetRemoteAddressStr).
size_t QelStackConnectionGetAddress(QelStackConnection* connection, char* buffer, size_t size);
// The transport connection's status (connected when its transport has none).
QelConnectionStatus QelStackConnectionGetSendStatus(QelStackConnection* connection);
