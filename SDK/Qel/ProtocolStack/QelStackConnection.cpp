/*
 * Carries packets between one transport connection and the protocol stack. Outgoing text goes
 * straight to a transport that keeps message boundaries, or through the packet framer to one that
 * does not; incoming bytes take the reverse way and meet in QelStackConnectionParseFramed, which
 * feeds the parser piece by piece. When the parser has a whole packet, its root callback asks the
 * stack for the remote entity of the source URI and lets it process the packet. Parser, framer and
 * the syntax error flag keep their state between calls, so the pieces must arrive in order.
 */
#include "QelStackConnection.h"

#include <climits>

#include "QelProtocolPacket.h"
#include "QelProtocolStack.h"
#include "QelProtocolStackInternal.h"
#include "QelRemoteEntity.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelListT.h"

QEL_LIST_DEFINE(QelStackConnectionPtr)

namespace
{

// Parser and framer, shared by both constructors; nothing is left built when
// it fails.
QelStackConnection* ConstructCommon(QelStackConnection* c, QelProtocolStack* stack,
                                    QelTransport* transport, QelTransportSocket* socket,
                                    QelStackConnectionState state, QelRemoteEntity* remote)
{
    // The parser comes first and is the only thing to undo when the framer fails. A caller that
    // gets NULL must not destruct the object.
    if (QelXsdParserConstruct(&c->parser, QelPacketGetSchema(), stack->allocator) == nullptr)
        return nullptr;
    if (QelPacketStreamFramerConstruct(&c->framer, false, stack->allocator) == nullptr)
    {
        QelXsdParserDestruct(&c->parser);
        return nullptr;
    }
    // The parser keeps the address of c as callback data, so the connection must stay where it was
    // constructed.
    QelXsdParserRegisterRootCallback(&c->parser, QelStackConnectionProcessPacket, c);
    c->syntaxError = false;
    c->state = state;
    c->pendingNode = nullptr;
    c->createdAt = QelTimeGetCurrentMonotonicTime();
    c->remote = remote;
    c->stack = stack;
    c->transport = transport;
    c->socket = socket;
    c->connection = nullptr;
    return c;
}

void DestructCommon(QelStackConnection* c)
{
    QelPacketStreamFramerDestruct(&c->framer);
    QelXsdParserDestruct(&c->parser);
}

bool SendFramedDataOnConnection(QelStreamFramer*, const struct iovec* buffers, size_t count,
                                void* sendData)
{
    // The framer decides how the packet is split into buffers; they go out in one gathered send,
    // with no copy made here.
    auto* c = static_cast<QelStackConnection*>(sendData);
    return QelTransportConnectionSendMsg(c->connection, buffers, count);
}

void DoParseFramed(QelStreamFramer*, const uint8_t* bytes, size_t length, bool complete, void*,
                   void* callbackData)
{
    QelStackConnectionParseFramed(static_cast<QelStackConnection*>(callbackData), bytes, length,
                                  complete);
}

} // namespace

QelStackConnection* QelStackConnectionConstructInbound(QelStackConnection* connection,
                                                       QelProtocolStack* stack,
                                                       QelTransport* transport,
                                                       QelTransportSocket* socket,
                                                       QelTransportConnection* transportConnection)
{
    // On failure the transport connection has not been touched and still belongs to the caller.
    // The remote link is NULL because the peer's URI is known only from its first packet.
    if (ConstructCommon(connection, stack, transport, socket, QEL_STACK_CONNECTION_NEW, nullptr) ==
        nullptr)
        return nullptr;
    connection->connection = transportConnection;
    return connection;
}

QelStackConnection*
QelStackConnectionConstructOutbound(QelStackConnection* connection, QelProtocolStack* stack,
                                    QelTransport* transport, QelTransportSocket* socket,
                                    QelRemoteEntity* remote, const QelTransportAddress* address,
                                    QelConnectionStatus* status)
{
    if (ConstructCommon(connection, stack, transport, socket, QEL_STACK_CONNECTION_ATTACHED,
                        remote) == nullptr)
        return nullptr;
    // Parser, framer and links are complete before this call, because the socket is given this
    // object as the connection's user data.
    connection->connection =
        QelTransportSocketCreateConnection(socket, address, connection, status);
    if (connection->connection == nullptr)
    {
        QEL_LOG_ERROR(QelProtocolStackGetLogCategory_(), "Could not create connection to %s",
                      QelRemoteEntityGetUri(remote));
        // There is no transport connection to destroy here, only the parser and the framer.
        DestructCommon(connection);
        return nullptr;
    }
    return connection;
}

void QelStackConnectionDestruct(QelStackConnection* connection)
{
    // The transport connection goes first, since the bytes it delivers end up in the framer and
    // the parser destroyed after it.
    if (connection->connection != nullptr)
        QelTransportSocketDestroyConnection(connection->socket, connection->connection);
    connection->connection = nullptr;
    DestructCommon(connection);
}

bool QelStackConnectionSend(QelStackConnection* connection, const char* text, size_t length)
{
    if (QelTransportIsFramed(connection->transport))
        return QelTransportConnectionSend(connection->connection, text, length);
    return QelStreamFramerSend(QelPacketStreamFramerGetStreamFramer(&connection->framer), text,
                               length, true, SendFramedDataOnConnection, connection);
}

bool QelStackConnectionParse(QelStackConnection* connection, const uint8_t* data, size_t length,
                             uint8_t flag, const QelTransportPacketInfo*)
{
    // Here the transport marks the end of a packet through flag; on a stream the framer works it
    // out and passes it to DoParseFramed. The result stays true even for a malformed packet, so a
    // syntax error does not look like broken framing to the owner.
    if (QelTransportIsFramed(connection->transport))
    {
        QelStackConnectionParseFramed(connection, data, length, flag != 0);
        return true;
    }
    return QelStreamFramerDataReceived(QelPacketStreamFramerGetStreamFramer(&connection->framer),
                                       data, length, nullptr, DoParseFramed, connection);
}

void QelStackConnectionParseFramed(QelStackConnection* connection, const uint8_t* data,
                                   size_t length, bool complete)
{
    const QelLogCategory category = QelProtocolStackGetLogCategory_();
    if (QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, category))
    {
        QEL_LOG_RECEIVED(category, "Received data (Packet %s)",
                         complete ? "complete" : "incomplete");
        // The bytes have no terminating zero, so the precision bounds the output. It is an int,
        // hence the clamp: a piece of 3000000000 bytes is logged up to 2147483647.
        QEL_LOG_RECEIVED(category, "%.*s", static_cast<int>(length < INT_MAX ? length : INT_MAX),
                         reinterpret_cast<const char*>(data));
    }
    if (!connection->syntaxError)
    {
        QelBufferStream piece;
        QelBufferStreamConstruct(&piece, data, length, complete);
        QelUtf8Stream stream;
        QelUtf8StreamConstruct(&stream, QelBufferStreamRead, &piece);
        if (!QelXsdParserParse(&connection->parser, &stream))
        {
            // The rest of this packet is skipped; the parser starts afresh
            // at the next one.
            connection->syntaxError = true;
            const QelXmlParser* xml = &connection->parser.xmlParser;
            QEL_LOG_ERROR(category, "Syntax Error: Line %u, Column %u. %s",
                          static_cast<unsigned>(xml->line), static_cast<unsigned>(xml->column),
                          QelStringGetCStr(QelXsdParserGetMessage(&connection->parser)));
        }
    }
    // Runs whether or not the piece was parsed. With a packet in three pieces and an error in the
    // second, the third is skipped but still clears the flag, so the next packet is parsed; an
    // error in a last piece is set and cleared in the same call.
    if (complete)
        connection->syntaxError = false;
}

bool QelStackConnectionProcessPacket(QelXsdParser*, void* packet, void* data)
{
    auto* connection = static_cast<QelStackConnection*>(data);
    auto* p = static_cast<QelPacket*>(packet);
    // The stack answers with a reference, which keeps the entity alive while it processes the
    // packet and is given back right after. On NULL the packet is dropped and the parser still
    // goes on.
    QelRemoteEntity* remote = QelProtocolStackAttachConnection(
        connection->stack, QelPacketGetSrcUriAttribute(p), connection);
    if (remote != nullptr)
    {
        QelRemoteEntityProcessPacket(remote, p);
        QelRemoteEntityRemoveReference(remote);
    }
    return true;
}

size_t QelStackConnectionGetAddress(QelStackConnection* connection, char* buffer, size_t size)
{
    return QelTransportConnectionGetRemoteAddressStr(connection->connection, buffer, size);
}

QelConnectionStatus QelStackConnectionGetSendStatus(QelStackConnection* connection)
{
    return QelTransportConnectionGetStatus(connection->connection);
}
