#pragma once
// The transport plug-in interface. Every network path (TCP, UDP, TLS, the
// web-proxy tunnel, the relay transports) is a transport plug-in: a table of
// function pointers behind a generic object. Everything above the transports
// talks only to the four generic objects and their tables:
//
//   QelTransport            creates sockets and builds transport addresses;
//   QelTransportSocket      a local endpoint, started with a receiver, that
//                           creates connections;
//   QelTransportConnection  a stream connection or, on connectionless
//                           transports, just a remote peer to send to;
//   QelTransportReceiver    implemented by the user: new connections, connect
//                           results, closed connections, stream data and
//                           datagrams are reported through it.
//
// A concrete object embeds its generic object as its first member, so a
// pointer to the concrete object and to its generic object are the same.
// Callers use the generic operations below rather than the slots: they apply
// the documented default for an empty optional slot and normalise booleans.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Transport/QelSocketAddress.h"

struct QelTransport;
struct QelTransportSocket;
struct QelTransportConnection;
struct QelTransportReceiver;
struct QelTransportAddress;

// ---------------------------------------------------------------- shared values
typedef int32_t QelConnectionStatus;
// Not connected: creation or the connect failed, or the connection was shut down.
#define QEL_CONNECTIONSTATUS_CLOSED 0
// Usable now.
#define QEL_CONNECTIONSTATUS_CONNECTED 1
// Outgoing connect under way; ConnectComplete follows.
#define QEL_CONNECTIONSTATUS_INPROGRESS 2

// Times of one readiness callback of the socket engine, in nanoseconds of the
// monotonic clock. Layered transports pass it on unchanged.
struct QelTransportPacketInfo
{
    int64_t previousReturnTime;
    int64_t sinceTime;
    int64_t callbackTime;
    int64_t delayEstimate;
};

// Precedence is a DSCP code point 0..63; -1 stands for "not set".
#define QEL_TRANSPORT_PRECEDENCE_NOT_SET (-1)

// ---------------------------------------------------------------- transport table
typedef QelTransportSocket* (*QelTransportCreateSocketFn)(QelTransport* transport,
                                                          const QelTransportAddress* localAddress);
typedef bool (*QelTransportCreateSocketPairFn)(QelTransport* transport,
                                               const QelTransportAddress* address1,
                                               const QelTransportAddress* address2,
                                               QelTransportSocket** socket1,
                                               QelTransportSocket** socket2);
typedef void (*QelTransportDestroySocketFn)(QelTransport* transport, QelTransportSocket* socket);
// The address passed to the address slots is being constructed: its
// transport and defaults are already set.
typedef bool (*QelTransportConstructDefaultAddressFn)(QelTransport* transport,
                                                      QelTransportAddress* address);
typedef bool (*QelTransportConstructAddressFromSocketAddressFn)(
    QelTransport* transport, QelTransportAddress* address, const QelSocketAddress* socketAddress);
typedef bool (*QelTransportConstructAddressFromStringFn)(QelTransport* transport,
                                                         QelTransportAddress* address,
                                                         const char* text, size_t length);
// Copies the source's plug-in data into the destination (which sets it with
// QelTransportAddressSetPlugInData).
typedef bool (*QelTransportCopyAddressPlugInDataFn)(QelTransport* transport,
                                                    QelTransportAddress* destination,
                                                    const QelTransportAddress* source,
                                                    void* sourcePlugInData);
typedef void (*QelTransportFreeAddressPlugInDataFn)(QelTransport* transport,
                                                    QelTransportAddress* address, void* plugInData);
typedef size_t (*QelTransportGetAddressAsStringFn)(QelTransport* transport,
                                                   const QelTransportAddress* address, char* buffer,
                                                   size_t size);

// Slots in their fixed order. An empty optional slot is NULL.
struct QelTransportPlugIn
{
    QelTransportCreateSocketFn createSocket;                       // required
    QelTransportCreateSocketPairFn createSocketPair;               // NULL: two CreateSocket calls
    QelTransportDestroySocketFn destroySocket;                     // required
    QelTransportConstructDefaultAddressFn constructDefaultAddress; // NULL: defaults only
    QelTransportConstructAddressFromSocketAddressFn constructAddressFromSocketAddress; // NULL: copy
    QelTransportConstructAddressFromStringFn
        constructAddressFromString;                            // NULL: socket address text
    QelTransportCopyAddressPlugInDataFn copyAddressPlugInData; // NULL: data not copied
    QelTransportFreeAddressPlugInDataFn freeAddressPlugInData; // NULL: nothing to free
    QelTransportGetAddressAsStringFn getAddressAsString;       // NULL: socket address text
    const char* name;       // registry key: "TCP", "UDP", "TLS", "WebProxy", ...
    uint8_t reliable;       // delivery is ordered and reliable
    uint8_t connectionless; // datagrams from any peer arrive through ProcessPacket
    uint8_t framed;         // message boundaries are kept
};

// ---------------------------------------------------------------- socket table
typedef void (*QelTransportSocketStartFn)(QelTransportSocket* socket,
                                          QelTransportReceiver* receiver);
typedef void (*QelTransportSocketStopFn)(QelTransportSocket* socket);
typedef QelTransportConnection* (*QelTransportSocketCreateConnectionFn)(
    QelTransportSocket* socket, const QelTransportAddress* remoteAddress, void* userData,
    QelConnectionStatus* status);
typedef void (*QelTransportSocketDestroyConnectionFn)(QelTransportSocket* socket,
                                                      QelTransportConnection* connection);
// The out address is constructed by the call.
typedef bool (*QelTransportSocketGetLocalAddressFn)(QelTransportSocket* socket,
                                                    QelTransportAddress* address);
typedef bool (*QelTransportSocketGetSizeFn)(QelTransportSocket* socket, size_t* size);
typedef bool (*QelTransportSocketSetSizeFn)(QelTransportSocket* socket, size_t size);
typedef bool (*QelTransportSocketGetPrecedenceFn)(QelTransportSocket* socket, int32_t* precedence);
typedef bool (*QelTransportSocketSetPrecedenceFn)(QelTransportSocket* socket, int32_t precedence);
typedef bool (*QelTransportSocketCheckAddressCompatibilityFn)(
    QelTransportSocket* socket, const QelTransportAddress* remoteAddress);

struct QelTransportSocketPlugIn
{
    QelTransportSocketStartFn start;                                         // required
    QelTransportSocketStopFn stop;                                           // required
    QelTransportSocketCreateConnectionFn createConnection;                   // required
    QelTransportSocketDestroyConnectionFn destroyConnection;                 // required
    QelTransportSocketGetLocalAddressFn getLocalAddress;                     // required
    QelTransportSocketGetSizeFn getSendBufferSize;                           // NULL: false
    QelTransportSocketSetSizeFn setSendBufferSize;                           // NULL: false
    QelTransportSocketGetSizeFn getRecvBufferSize;                           // NULL: false
    QelTransportSocketSetSizeFn setRecvBufferSize;                           // NULL: false
    QelTransportSocketGetPrecedenceFn getPrecedence;                         // NULL: false
    QelTransportSocketSetPrecedenceFn setPrecedence;                         // NULL: false
    QelTransportSocketCheckAddressCompatibilityFn checkAddressCompatibility; // NULL: true
};

// ---------------------------------------------------------------- connection table
typedef QelConnectionStatus (*QelTransportConnectionGetStatusFn)(
    QelTransportConnection* connection);
typedef void (*QelTransportConnectionShutDownFn)(QelTransportConnection* connection);
typedef bool (*QelTransportConnectionSendFn)(QelTransportConnection* connection, const void* data,
                                             size_t length);
// The buffers, in order, as one message.
typedef bool (*QelTransportConnectionSendMsgFn)(QelTransportConnection* connection,
                                                const struct iovec* buffers, size_t count);
typedef bool (*QelTransportConnectionGetAddressFn)(QelTransportConnection* connection,
                                                   QelTransportAddress* address);
typedef size_t (*QelTransportConnectionGetRemoteAddressStrFn)(QelTransportConnection* connection,
                                                              char* buffer, size_t size);
typedef bool (*QelTransportConnectionGetSizeFn)(QelTransportConnection* connection, size_t* size);
typedef bool (*QelTransportConnectionSetSizeFn)(QelTransportConnection* connection, size_t size);
typedef bool (*QelTransportConnectionGetPrecedenceFn)(QelTransportConnection* connection,
                                                      int32_t* precedence);
typedef bool (*QelTransportConnectionSetPrecedenceFn)(QelTransportConnection* connection,
                                                      int32_t precedence);
typedef bool (*QelTransportConnectionGetBackgroundableFn)(QelTransportConnection* connection,
                                                          bool* backgroundable);
typedef bool (*QelTransportConnectionSetBackgroundableFn)(QelTransportConnection* connection,
                                                          bool backgroundable);

struct QelTransportConnectionPlugIn
{
    QelTransportConnectionGetStatusFn getStatus;                     // NULL: connected
    QelTransportConnectionShutDownFn shutDown;                       // NULL: nothing happens
    QelTransportConnectionSendFn send;                               // required
    QelTransportConnectionSendMsgFn sendMsg;                         // required
    QelTransportConnectionGetAddressFn getLocalAddress;              // NULL: false
    QelTransportConnectionGetAddressFn getRemoteAddress;             // required
    QelTransportConnectionGetRemoteAddressStrFn getRemoteAddressStr; // required
    QelTransportConnectionGetSizeFn getSendBufferSize;               // NULL: false
    QelTransportConnectionSetSizeFn setSendBufferSize;               // NULL: false
    QelTransportConnectionGetSizeFn getRecvBufferSize;               // NULL: false
    QelTransportConnectionSetSizeFn setRecvBufferSize;               // NULL: false
    QelTransportConnectionGetPrecedenceFn getPrecedence;             // NULL: false
    QelTransportConnectionSetPrecedenceFn setPrecedence;             // NULL: false
    QelTransportConnectionGetBackgroundableFn getBackgroundable;     // NULL: true, and true
    QelTransportConnectionSetBackgroundableFn setBackgroundable;     // NULL: true
};

// ---------------------------------------------------------------- receiver table
// All five are required. The TCP and UDP transports call them on the thread
// of the socket engine that serves the socket or connection.
//
// NewConnection returns the user data of the incoming connection; NULL
// refuses it and the transport closes and frees it.
typedef void* (*QelTransportReceiverNewConnectionFn)(QelTransportReceiver* receiver,
                                                     QelTransportSocket* socket,
                                                     QelTransportConnection* connection,
                                                     QelTransport* transport);
// The outcome of a connect that CreateConnection reported in progress.
typedef void (*QelTransportReceiverConnectCompleteFn)(QelTransportReceiver* receiver,
                                                      QelTransportConnection* connection,
                                                      void* userData, bool success);
// The peer closed the stream or it failed; the receiver still destroys the
// connection itself.
typedef void (*QelTransportReceiverConnectionClosedFn)(QelTransportReceiver* receiver,
                                                       QelTransportConnection* connection,
                                                       void* userData);
// Stream bytes in arrival order, in arbitrary pieces. The flag is 0 from the
// transports of this system and passed on unchanged; the packet information
// is NULL from TCP. False tells the caller the stream is broken.
typedef bool (*QelTransportReceiverProcessDataFn)(QelTransportReceiver* receiver,
                                                  QelTransportConnection* connection,
                                                  void* userData, const uint8_t* data,
                                                  size_t length, uint8_t flag,
                                                  const QelTransportPacketInfo* packetInfo);
// One datagram on a connectionless socket, valid only during the call.
typedef void (*QelTransportReceiverProcessPacketFn)(QelTransportReceiver* receiver,
                                                    QelTransportSocket* socket, const uint8_t* data,
                                                    size_t length, QelTransport* transport,
                                                    const QelTransportAddress* sender,
                                                    const QelTransportPacketInfo* packetInfo);

struct QelTransportReceiverPlugIn
{
    QelTransportReceiverNewConnectionFn newConnection;
    QelTransportReceiverConnectCompleteFn connectComplete;
    QelTransportReceiverConnectionClosedFn connectionClosed;
    QelTransportReceiverProcessDataFn processData;
    QelTransportReceiverProcessPacketFn processPacket;
};

// ---------------------------------------------------------------- generic objects
struct QelTransport
{
    const QelTransportPlugIn* plugIn;
};
struct QelTransportSocket
{
    const QelTransportSocketPlugIn* plugIn;
};
struct QelTransportConnection
{
    const QelTransportConnectionPlugIn* plugIn;
};
struct QelTransportReceiver
{
    const QelTransportReceiverPlugIn* plugIn;
};

QelTransport* QelTransportConstructBase(QelTransport* transport, const QelTransportPlugIn* plugIn);
void QelTransportDestructBase(QelTransport* transport);
QelTransportSocket* QelTransportSocketConstructBase(QelTransportSocket* socket,
                                                    const QelTransportSocketPlugIn* plugIn);
void QelTransportSocketDestructBase(QelTransportSocket* socket);
QelTransportConnection*
QelTransportConnectionConstructBase(QelTransportConnection* connection,
                                    const QelTransportConnectionPlugIn* plugIn);
void QelTransportConnectionDestructBase(QelTransportConnection* connection);
QelTransportReceiver* QelTransportReceiverConstructBase(QelTransportReceiver* receiver,
                                                        const QelTransportReceiverPlugIn* plugIn);
void QelTransportReceiverDestructBase(QelTransportReceiver* receiver);

// Tables built at run time (layered transports embed theirs): the arguments
// are copied into the slots in slot order.
QelTransportPlugIn* QelTransportPlugInConstruct(
    QelTransportPlugIn* table, QelTransportCreateSocketFn createSocket,
    QelTransportCreateSocketPairFn createSocketPair, QelTransportDestroySocketFn destroySocket,
    QelTransportConstructDefaultAddressFn constructDefaultAddress,
    QelTransportConstructAddressFromSocketAddressFn constructAddressFromSocketAddress,
    QelTransportConstructAddressFromStringFn constructAddressFromString,
    QelTransportCopyAddressPlugInDataFn copyAddressPlugInData,
    QelTransportFreeAddressPlugInDataFn freeAddressPlugInData,
    QelTransportGetAddressAsStringFn getAddressAsString, const char* name, bool reliable,
    bool connectionless, bool framed);
void QelTransportPlugInDestruct(QelTransportPlugIn* table);
QelTransportSocketPlugIn* QelTransportSocketPlugInConstruct(
    QelTransportSocketPlugIn* table, QelTransportSocketStartFn start, QelTransportSocketStopFn stop,
    QelTransportSocketCreateConnectionFn createConnection,
    QelTransportSocketDestroyConnectionFn destroyConnection,
    QelTransportSocketGetLocalAddressFn getLocalAddress,
    QelTransportSocketGetSizeFn getSendBufferSize, QelTransportSocketSetSizeFn setSendBufferSize,
    QelTransportSocketGetSizeFn getRecvBufferSize, QelTransportSocketSetSizeFn setRecvBufferSize,
    QelTransportSocketGetPrecedenceFn getPrecedence,
    QelTransportSocketSetPrecedenceFn setPrecedence,
    QelTransportSocketCheckAddressCompatibilityFn checkAddressCompatibility);
void QelTransportSocketPlugInDestruct(QelTransportSocketPlugIn* table);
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
    QelTransportConnectionSetBackgroundableFn setBackgroundable);
void QelTransportConnectionPlugInDestruct(QelTransportConnectionPlugIn* table);
QelTransportReceiverPlugIn*
QelTransportReceiverPlugInConstruct(QelTransportReceiverPlugIn* table,
                                    QelTransportReceiverNewConnectionFn newConnection,
                                    QelTransportReceiverConnectCompleteFn connectComplete,
                                    QelTransportReceiverConnectionClosedFn connectionClosed,
                                    QelTransportReceiverProcessDataFn processData,
                                    QelTransportReceiverProcessPacketFn processPacket);
void QelTransportReceiverPlugInDestruct(QelTransportReceiverPlugIn* table);

// ---------------------------------------------------------------- generic operations
// Transport.
QelTransportSocket* QelTransportCreateSocket(QelTransport* transport,
                                             const QelTransportAddress* localAddress);
// Without a slot: socket 1, then socket 2; when socket 2 fails, socket 1 is
// destroyed and both outs are NULL. address2 may be NULL for transports
// whose slot chooses the second address itself.
bool QelTransportCreateSocketPair(QelTransport* transport, const QelTransportAddress* address1,
                                  const QelTransportAddress* address2, QelTransportSocket** socket1,
                                  QelTransportSocket** socket2);
void QelTransportDestroySocket(QelTransport* transport, QelTransportSocket* socket);
const char* QelTransportGetName(const QelTransport* transport);
bool QelTransportIsReliable(const QelTransport* transport);
bool QelTransportIsConnectionless(const QelTransport* transport);
bool QelTransportIsFramed(const QelTransport* transport);

// Socket.
void QelTransportSocketStart(QelTransportSocket* socket, QelTransportReceiver* receiver);
void QelTransportSocketStop(QelTransportSocket* socket);
QelTransportConnection* QelTransportSocketCreateConnection(QelTransportSocket* socket,
                                                           const QelTransportAddress* remoteAddress,
                                                           void* userData,
                                                           QelConnectionStatus* status);
void QelTransportSocketDestroyConnection(QelTransportSocket* socket,
                                         QelTransportConnection* connection);
bool QelTransportSocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address);
bool QelTransportSocketGetSendBufferSize(QelTransportSocket* socket, size_t* size);
bool QelTransportSocketSetSendBufferSize(QelTransportSocket* socket, size_t size);
bool QelTransportSocketGetRecvBufferSize(QelTransportSocket* socket, size_t* size);
bool QelTransportSocketSetRecvBufferSize(QelTransportSocket* socket, size_t size);
bool QelTransportSocketGetPrecedence(QelTransportSocket* socket, int32_t* precedence);
bool QelTransportSocketSetPrecedence(QelTransportSocket* socket, int32_t precedence);
bool QelTransportSocketCheckAddressCompatibility(QelTransportSocket* socket,
                                                 const QelTransportAddress* remoteAddress);

// Connection.
QelConnectionStatus QelTransportConnectionGetStatus(QelTransportConnection* connection);
void QelTransportConnectionShutDown(QelTransportConnection* connection);
bool QelTransportConnectionSend(QelTransportConnection* connection, const void* data,
                                size_t length);
bool QelTransportConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                                   size_t count);
bool QelTransportConnectionGetLocalAddress(QelTransportConnection* connection,
                                           QelTransportAddress* address);
bool QelTransportConnectionGetRemoteAddress(QelTransportConnection* connection,
                                            QelTransportAddress* address);
size_t QelTransportConnectionGetRemoteAddressStr(QelTransportConnection* connection, char* buffer,
                                                 size_t size);
bool QelTransportConnectionGetSendBufferSize(QelTransportConnection* connection, size_t* size);
bool QelTransportConnectionSetSendBufferSize(QelTransportConnection* connection, size_t size);
bool QelTransportConnectionGetRecvBufferSize(QelTransportConnection* connection, size_t* size);
bool QelTransportConnectionSetRecvBufferSize(QelTransportConnection* connection, size_t size);
bool QelTransportConnectionGetPrecedence(QelTransportConnection* connection, int32_t* precedence);
bool QelTransportConnectionSetPrecedence(QelTransportConnection* connection, int32_t precedence);
bool QelTransportConnectionGetBackgroundable(QelTransportConnection* connection,
                                             bool* backgroundable);
bool QelTransportConnectionSetBackgroundable(QelTransportConnection* connection,
                                             bool backgroundable);

// Receiver.
void* QelTransportReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                        QelTransportConnection* connection,
                                        QelTransport* transport);
void QelTransportReceiverConnectComplete(QelTransportReceiver* receiver,
                                         QelTransportConnection* connection, void* userData,
                                         bool success);
void QelTransportReceiverConnectionClosed(QelTransportReceiver* receiver,
                                          QelTransportConnection* connection, void* userData);
bool QelTransportReceiverProcessData(QelTransportReceiver* receiver,
                                     QelTransportConnection* connection, void* userData,
                                     const uint8_t* data, size_t length, uint8_t flag,
                                     const QelTransportPacketInfo* packetInfo);
void QelTransportReceiverProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                       const uint8_t* data, size_t length, QelTransport* transport,
                                       const QelTransportAddress* sender,
                                       const QelTransportPacketInfo* packetInfo);

// ---------------------------------------------------------------- library initialisation
// Reference-counted: the utilities, the operating-system services, the log
// categories, the open-file limit, network interfaces and their manager, the
// transport manager, sockets and host resolution. Every module that uses
// transports lists QelTransportInitialize in its own init table.
bool QelTransportInitialize();
void QelTransportUninitialize();
// Entries of the library's table.
bool QelTransportLogInit();
// Raises the soft limit of open files to the smaller of the hard limit and
// 10240 (never lowers it).
bool QelTransportOpenFileCountInit();
