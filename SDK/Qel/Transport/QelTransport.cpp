// The generic operations over the four plug-in tables: each calls its slot
// and applies the documented default when an optional slot is empty.
#include "QelTransport.h"

// Dispatches calls on transports, sockets, connections and receivers through a table of function
// pointers that each object points to. An implementation fills a table, hands it to the matching
// ConstructBase function, and from then on the wrappers read the object's plugIn pointer at each
// call. Control goes down from the user through the transport, socket and connection wrappers, and
// comes back up from the implementation through the receiver wrappers. No lock is taken and no
// state is kept beyond that pointer, so threading and lifetime rules are those of the
// implementation. The base must be constructed before any wrapper is used, because none of them
// checks plugIn for null.
QelTransport* QelTransportConstructBase(QelTransport* transport, const QelTransportPlugIn* plugIn)
{
    // Only the pointer is stored, so the table must outlive the object. Many objects can share one
    // table, since the wrappers only read it.
    transport->plugIn = plugIn;
    return transport;
}

// Nothing to release: the base borrows its table and owns no memory. The pointer is left as it is,
// and freeing the object's storage stays with whoever provided it.
void QelTransportDestructBase(QelTransport*) {}

QelTransportSocket* QelTransportSocketConstructBase(QelTransportSocket* socket,
                                                    const QelTransportSocketPlugIn* plugIn)
{
    // The same borrowing rule holds here. When the base is the first member of a larger struct, as
    // in QelTcpTransport, a slot can turn the base pointer it receives back into a pointer to its
    // own struct.
    socket->plugIn = plugIn;
    return socket;
}

void QelTransportSocketDestructBase(QelTransportSocket*) {}

QelTransportConnection*
QelTransportConnectionConstructBase(QelTransportConnection* connection,
                                    const QelTransportConnectionPlugIn* plugIn)
{
    connection->plugIn = plugIn;
    return connection;
}

void QelTransportConnectionDestructBase(QelTransportConnection*) {}

QelTransportReceiver* QelTransportReceiverConstructBase(QelTransportReceiver* receiver,
                                                        const QelTransportReceiverPlugIn* plugIn)
{
    // A receiver's table is supplied by the side that wants the events, not by the transport, so
    // its slots are called in the opposite direction from the other three.
    receiver->plugIn = plugIn;
    return receiver;
}

void QelTransportReceiverDestructBase(QelTransportReceiver*) {}

// ---------------------------------------------------------------- tables built at run time

QelTransportPlugIn* QelTransportPlugInConstruct(
    QelTransportPlugIn* table, QelTransportCreateSocketFn createSocket,
    QelTransportCreateSocketPairFn createSocketPair, QelTransportDestroySocketFn destroySocket,
    QelTransportConstructDefaultAddressFn constructDefaultAddress,
    QelTransportConstructAddressFromSocketAddressFn constructAddressFromSocketAddress,
    QelTransportConstructAddressFromStringFn constructAddressFromString,
    QelTransportCopyAddressPlugInDataFn copyAddressPlugInData,
    QelTransportFreeAddressPlugInDataFn freeAddressPlugInData,
    QelTransportGetAddressAsStringFn getAddressAsString, const char* name, bool reliable,
    bool connectionless, bool framed)
{
    *table = QelTransportPlugIn{createSocket,
                                createSocketPair,
                                destroySocket,
                                constructDefaultAddress,
                                constructAddressFromSocketAddress,
                                constructAddressFromString,
                                copyAddressPlugInData,
                                freeAddressPlugInData,
                                getAddressAsString,
                                name,
                                reliable,
                                connectionless,
                                framed};
    // The values are matched to the fields by position, so their order must follow the table's
    // declaration. The three trailing flags are all bool, and swapping two of them would still
    // compile. The name is kept as a pointer, so the string must live as long as the table is in
    // use.
    return table;
}

void QelTransportPlugInDestruct(QelTransportPlugIn*) {}

// The wrappers call start, stop, createConnection, destroyConnection and getLocalAddress without a
// check, so these must not be null. The buffer size, precedence and address compatibility slots
// may be null. The send and receive size functions share their types, so the compiler would not
// notice if one pair were passed in place of the other.
QelTransportSocketPlugIn* QelTransportSocketPlugInConstruct(
    QelTransportSocketPlugIn* table, QelTransportSocketStartFn start, QelTransportSocketStopFn stop,
    QelTransportSocketCreateConnectionFn createConnection,
    QelTransportSocketDestroyConnectionFn destroyConnection,
    QelTransportSocketGetLocalAddressFn getLocalAddress,
    QelTransportSocketGetSizeFn getSendBufferSize, QelTransportSocketSetSizeFn setSendBufferSize,
    QelTransportSocketGetSizeFn getRecvBufferSize, QelTransportSocketSetSizeFn setRecvBufferSize,
    QelTransportSocketGetPrecedenceFn getPrecedence,
    QelTransportSocketSetPrecedenceFn setPrecedence,
    QelTransportSocketCheckAddressCompatibilityFn checkAddressCompatibility)
{
    *table = QelTransportSocketPlugIn{start,
                                      stop,
                                      createConnection,
                                      destroyConnection,
                                      getLocalAddress,
                                      getSendBufferSize,
                                      setSendBufferSize,
                                      getRecvBufferSize,
                                      setRecvBufferSize,
                                      getPrecedence,
                                      setPrecedence,
                                      checkAddressCompatibility};
    return table;
}

void QelTransportSocketPlugInDestruct(QelTransportSocketPlugIn*) {}

// Only send, sendMsg, getRemoteAddress and getRemoteAddressStr are called unchecked and must be
// set. The other slots may be null, and their wrappers then supply a default. Unlike in the socket
// table, getLocalAddress is optional here.
QelTransportConnectionPlugIn* QelTransportConnectionPlugInConstruct(
    QelTransportConnectionPlugIn* table, QelTransportConnectionGetStatusFn getStatus,
    QelTransportConnectionShutDownFn shutDown, QelTransportConnectionSendFn send,
    QelTransportConnectionSendMsgFn sendMsg, QelTransportConnectionGetAddressFn getLocalAddress,
    QelTransportConnectionGetAddressFn getRemoteAddress,
    QelTransportConnectionGetRemoteAddressStrFn getRemoteAddressStr,
    QelTransportConnectionGetSizeFn getSendBufferSize,
    QelTransportConnectionSetSizeFn setSendBufferSize,
    QelTransportConnectionGetSizeFn getRecvBufferSize,
    QelTransportConnectionSetSizeFn setRecvBufferSize,
    QelTransportConnectionGetPrecedenceFn getPrecedence,
    QelTransportConnectionSetPrecedenceFn setPrecedence,
    QelTransportConnectionGetBackgroundableFn getBackgroundable,
    QelTransportConnectionSetBackgroundableFn setBackgroundable)
{
    *table = QelTransportConnectionPlugIn{getStatus,
                                          shutDown,
                                          send,
                                          sendMsg,
                                          getLocalAddress,
                                          getRemoteAddress,
                                          getRemoteAddressStr,
                                          getSendBufferSize,
                                          setSendBufferSize,
                                          getRecvBufferSize,
                                          setRecvBufferSize,
                                          getPrecedence,
                                          setPrecedence,
                                          getBackgroundable,
                                          setBackgroundable};
    return table;
}

void QelTransportConnectionPlugInDestruct(QelTransportConnectionPlugIn*) {}

// All five slots are called without a null check, so a receiver that has no interest in an event
// still needs a function for it.
QelTransportReceiverPlugIn*
QelTransportReceiverPlugInConstruct(QelTransportReceiverPlugIn* table,
                                    QelTransportReceiverNewConnectionFn newConnection,
                                    QelTransportReceiverConnectCompleteFn connectComplete,
                                    QelTransportReceiverConnectionClosedFn connectionClosed,
                                    QelTransportReceiverProcessDataFn processData,
                                    QelTransportReceiverProcessPacketFn processPacket)
{
    *table = QelTransportReceiverPlugIn{newConnection, connectComplete, connectionClosed,
                                        processData, processPacket};
    return table;
}

void QelTransportReceiverPlugInDestruct(QelTransportReceiverPlugIn*) {}

// ---------------------------------------------------------------- transport

QelTransportSocket* QelTransportCreateSocket(QelTransport* transport,
                                             const QelTransportAddress* localAddress)
{
    // The slot's result is passed on as it is. The pair function below takes a null socket as
    // failure, so an implementation has to report errors that way.
    return transport->plugIn->createSocket(transport, localAddress);
}

// Gets two sockets as one operation: either the implementation's own slot does it, or two ordinary
// sockets are created one after the other. In the second case true is returned only when both
// exist, and the outputs receive the sockets only at that point.
bool QelTransportCreateSocketPair(QelTransport* transport, const QelTransportAddress* address1,
                                  const QelTransportAddress* address2, QelTransportSocket** socket1,
                                  QelTransportSocket** socket2)
{
    // A slot that is present decides alone. If it fails, the result is false and the two-step path
    // below is not tried.
    if (transport->plugIn->createSocketPair)
        return transport->plugIn->createSocketPair(transport, address1, address2, socket1,
                                                   socket2) != 0;
    QelTransportSocket* first = QelTransportCreateSocket(transport, address1);
    if (!first)
    {
        *socket1 = nullptr;
        return false;
    }
    QelTransportSocket* second = QelTransportCreateSocket(transport, address2);
    if (!second)
    {
        // The caller is given no handle to the first socket when the second one fails, so it has
        // to be destroyed here or it would leak.
        QelTransportDestroySocket(transport, first);
        *socket1 = nullptr;
        *socket2 = nullptr;
        return false;
    }
    *socket1 = first;
    *socket2 = second;
    return true;
}

void QelTransportDestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    // The slot is picked by the transport argument, not by the socket, so the caller must pass the
    // transport that created the socket.
    transport->plugIn->destroySocket(transport, socket);
}

const char* QelTransportGetName(const QelTransport* transport)
{
    return transport->plugIn->name;
}

bool QelTransportIsReliable(const QelTransport* transport)
{
    // The comparison turns any nonzero value into true, so callers get a plain bool whatever type
    // the table uses.
    return transport->plugIn->reliable != 0;
}

bool QelTransportIsConnectionless(const QelTransport* transport)
{
    return transport->plugIn->connectionless != 0;
}

bool QelTransportIsFramed(const QelTransport* transport)
{
    return transport->plugIn->framed != 0;
}

// ---------------------------------------------------------------- socket

void QelTransportSocketStart(QelTransportSocket* socket, QelTransportReceiver* receiver)
{
    // The receiver's own table must be set before this call, since the implementation may deliver
    // events through it once the socket has started.
    socket->plugIn->start(socket, receiver);
}

void QelTransportSocketStop(QelTransportSocket* socket)
{
    socket->plugIn->stop(socket);
}

QelTransportConnection* QelTransportSocketCreateConnection(QelTransportSocket* socket,
                                                           const QelTransportAddress* remoteAddress,
                                                           void* userData,
                                                           QelConnectionStatus* status)
{
    // All arguments go through untouched. This layer neither reads nor frees userData, so its
    // ownership is a matter between the caller and the receiver.
    return socket->plugIn->createConnection(socket, remoteAddress, userData, status);
}

void QelTransportSocketDestroyConnection(QelTransportSocket* socket,
                                         QelTransportConnection* connection)
{
    // The socket's table is used, not the connection's, so both must belong to the same
    // implementation.
    socket->plugIn->destroyConnection(socket, connection);
}

bool QelTransportSocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address)
{
    return socket->plugIn->getLocalAddress(socket, address) != 0;
}

bool QelTransportSocketGetSendBufferSize(QelTransportSocket* socket, size_t* size)
{
    // With no slot the && stops early and the result is false with *size unwritten, so callers
    // must not read the size unless true came back.
    return socket->plugIn->getSendBufferSize && socket->plugIn->getSendBufferSize(socket, size);
}

bool QelTransportSocketSetSendBufferSize(QelTransportSocket* socket, size_t size)
{
    // False covers two cases the caller cannot tell apart: the implementation has no such setting,
    // or it refused the value.
    return socket->plugIn->setSendBufferSize && socket->plugIn->setSendBufferSize(socket, size);
}

bool QelTransportSocketGetRecvBufferSize(QelTransportSocket* socket, size_t* size)
{
    return socket->plugIn->getRecvBufferSize && socket->plugIn->getRecvBufferSize(socket, size);
}

bool QelTransportSocketSetRecvBufferSize(QelTransportSocket* socket, size_t size)
{
    return socket->plugIn->setRecvBufferSize && socket->plugIn->setRecvBufferSize(socket, size);
}

bool QelTransportSocketGetPrecedence(QelTransportSocket* socket, int32_t* precedence)
{
    return socket->plugIn->getPrecedence && socket->plugIn->getPrecedence(socket, precedence);
}

bool QelTransportSocketSetPrecedence(QelTransportSocket* socket, int32_t precedence)
{
    return socket->plugIn->setPrecedence && socket->plugIn->setPrecedence(socket, precedence);
}

bool QelTransportSocketCheckAddressCompatibility(QelTransportSocket* socket,
                                                 const QelTransportAddress* remoteAddress)
{
    // A missing check means that every address is accepted, the reverse of the size and precedence
    // wrappers, where a missing slot gives false.
    if (!socket->plugIn->checkAddressCompatibility)
        return true;
    return socket->plugIn->checkAddressCompatibility(socket, remoteAddress) != 0;
}

// ---------------------------------------------------------------- connection

QelConnectionStatus QelTransportConnectionGetStatus(QelTransportConnection* connection)
{
    // An implementation without this slot counts as connected from the moment its connection
    // exists, so code that waits for that status goes on at once.
    if (!connection->plugIn->getStatus)
        return QEL_CONNECTIONSTATUS_CONNECTED;
    return connection->plugIn->getStatus(connection);
}

void QelTransportConnectionShutDown(QelTransportConnection* connection)
{
    // Without a slot the call does nothing, and the caller is not told, as there is no return
    // value.
    if (connection->plugIn->shutDown)
        connection->plugIn->shutDown(connection);
}

bool QelTransportConnectionSend(QelTransportConnection* connection, const void* data, size_t length)
{
    return connection->plugIn->send(connection, data, length) != 0;
}

bool QelTransportConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                                   size_t count)
{
    // The count is the number of iovec entries, not bytes: two buffers of 10 and 20 bytes are
    // passed with a count of 2.
    return connection->plugIn->sendMsg(connection, buffers, count) != 0;
}

bool QelTransportConnectionGetLocalAddress(QelTransportConnection* connection,
                                           QelTransportAddress* address)
{
    // False can mean that the implementation does not offer a local address, and then the address
    // is left unwritten.
    return connection->plugIn->getLocalAddress &&
           connection->plugIn->getLocalAddress(connection, address);
}

bool QelTransportConnectionGetRemoteAddress(QelTransportConnection* connection,
                                            QelTransportAddress* address)
{
    return connection->plugIn->getRemoteAddress(connection, address) != 0;
}

size_t QelTransportConnectionGetRemoteAddressStr(QelTransportConnection* connection, char* buffer,
                                                 size_t size)
{
    // The size_t result is handed back as the slot gave it, without being turned into a success
    // flag as in the address wrappers above.
    return connection->plugIn->getRemoteAddressStr(connection, buffer, size);
}

bool QelTransportConnectionGetSendBufferSize(QelTransportConnection* connection, size_t* size)
{
    return connection->plugIn->getSendBufferSize &&
           connection->plugIn->getSendBufferSize(connection, size);
}

bool QelTransportConnectionSetSendBufferSize(QelTransportConnection* connection, size_t size)
{
    return connection->plugIn->setSendBufferSize &&
           connection->plugIn->setSendBufferSize(connection, size);
}

bool QelTransportConnectionGetRecvBufferSize(QelTransportConnection* connection, size_t* size)
{
    return connection->plugIn->getRecvBufferSize &&
           connection->plugIn->getRecvBufferSize(connection, size);
}

bool QelTransportConnectionSetRecvBufferSize(QelTransportConnection* connection, size_t size)
{
    return connection->plugIn->setRecvBufferSize &&
           connection->plugIn->setRecvBufferSize(connection, size);
}

bool QelTransportConnectionGetPrecedence(QelTransportConnection* connection, int32_t* precedence)
{
    return connection->plugIn->getPrecedence &&
           connection->plugIn->getPrecedence(connection, precedence);
}

bool QelTransportConnectionSetPrecedence(QelTransportConnection* connection, int32_t precedence)
{
    return connection->plugIn->setPrecedence &&
           connection->plugIn->setPrecedence(connection, precedence);
}

bool QelTransportConnectionGetBackgroundable(QelTransportConnection* connection,
                                             bool* backgroundable)
{
    // Unlike the other optional getters, this one succeeds without a slot and does write its
    // output, so the caller can use the value straight away.
    if (!connection->plugIn->getBackgroundable)
    {
        *backgroundable = true;
        return true;
    }
    return connection->plugIn->getBackgroundable(connection, backgroundable) != 0;
}

bool QelTransportConnectionSetBackgroundable(QelTransportConnection* connection,
                                             bool backgroundable)
{
    // Without a slot the request is accepted and nothing is stored. With both slots null, setting
    // false returns true, and a later get still yields true.
    if (!connection->plugIn->setBackgroundable)
        return true;
    return connection->plugIn->setBackgroundable(connection, backgroundable) != 0;
}

// ---------------------------------------------------------------- receiver

void* QelTransportReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                        QelTransportConnection* connection, QelTransport* transport)
{
    // The returned pointer is chosen by the receiver and goes to the calling implementation
    // unchanged.
    return receiver->plugIn->newConnection(receiver, socket, connection, transport);
}

void QelTransportReceiverConnectComplete(QelTransportReceiver* receiver,
                                         QelTransportConnection* connection, void* userData,
                                         bool success)
{
    // Both outcomes of a connection attempt arrive through this one slot, so the receiver has to
    // look at success before it uses the connection.
    receiver->plugIn->connectComplete(receiver, connection, userData, success);
}

void QelTransportReceiverConnectionClosed(QelTransportReceiver* receiver,
                                          QelTransportConnection* connection, void* userData)
{
    // Nothing is read from the connection or the receiver after the slot returns, so this wrapper
    // does not depend on either surviving the callback.
    receiver->plugIn->connectionClosed(receiver, connection, userData);
}

bool QelTransportReceiverProcessData(QelTransportReceiver* receiver,
                                     QelTransportConnection* connection, void* userData,
                                     const uint8_t* data, size_t length, uint8_t flag,
                                     const QelTransportPacketInfo* packetInfo)
{
    // The receiver's answer goes back to the implementation as a bool, so this event, unlike a
    // close or a packet, lets the receiver influence what the caller does next.
    return receiver->plugIn->processData(receiver, connection, userData, data, length, flag,
                                         packetInfo) != 0;
}

void QelTransportReceiverProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                       const uint8_t* data, size_t length, QelTransport* transport,
                                       const QelTransportAddress* sender,
                                       const QelTransportPacketInfo* packetInfo)
{
    // This event carries a socket and a sender address instead of a connection and userData, so
    // the receiver has to tell peers apart by the sender.
    receiver->plugIn->processPacket(receiver, socket, data, length, transport, sender, packetInfo);
}
