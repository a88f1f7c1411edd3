#pragma once
// What the relay transports and the web-proxy transport share: the inner
// transport that reaches the proxy (plain TCP, or TLS over it with the
// proxy's security settings), the proxy's address on it, and the proxied
// transport address.
//
// Every address of a proxy transport carries QelCsProxyAddressData: a copy of
// the proxy's address (where outgoing connections go), the same endpoint on
// the inner transport (where the inner socket binds), and the address text
// (the destination named to the proxy, passed on unchanged even when it is a
// host name that no parser here accepts).
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/ConferenceServer/Tls/QelCsTlsTransport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelCsProxyAddressData
{
    QelTransportAddress proxyServerAddress; // on the inner transport
    QelTransportAddress innerAddress;       // on the inner transport
    QelString text;
    QelAllocator* allocator;
};

// The log texts that name the transport.
struct QelCsProxyLogNames
{
    const char* constructPrefix;    // "ProxyTcpTransportConstruct: "
    const char* addressPrefix;      // "ZeltoProxyTcpTransportAddressCreate: "
    const char* createSocketPrefix; // "ProxyTcpTransportCreateSocket: "
    const char* proxyKind;          // "Zelto proxy"
    const char* socketName;         // "Zelto Proxy TCP"
    const char* connectionName;     // "Zelto Proxy"
};

struct QelCsProxyTransportCommon
{
    QelTransport* self;  // the proxy transport owning this part
    QelTransport* inner; // the TLS transport when useTls, else the TCP transport
    QelTransport* tcp;
    QelCsTlsTransport tls; // constructed only with useTls
    uint8_t useTls;
    uint8_t caListGiven;
    uint8_t tls12Only;
    QelString caList;
    QelString cipherList; // always "HIGH+AES:eNULL:!aNULL"
    QelTransportAddress proxyAddress;
    QelAllocator* allocator;
    QelLogCategory log;
    const QelCsProxyLogNames* names;
    bool parseTextAsAddress; // set the address's socket address from its text
    // Sends the transport's request once the connection to the proxy is up
    // (called locked); set by the transport.
    bool (*sendRequest)(struct QelCsProxyConnectionHead* connection);
};

// Both proxy transports' records begin with these.
struct QelCsProxyTransportHead
{
    QelTransport base; // first member
    QelCsProxyTransportCommon common;
};

// Builds the inner transport, the lists and the proxy address; errors are
// logged with the names' construction prefix. False leaves nothing built.
bool QelCsProxyTransportCommonConstruct(QelCsProxyTransportCommon* common, QelTransport* self,
                                        QelTransport* tcp, bool useTls, bool tls12Only,
                                        const QelString* caList, const QelString* proxyAddress,
                                        QelAllocator* allocator, QelLogCategory log,
                                        const QelCsProxyLogNames* names, bool parseTextAsAddress);
void QelCsProxyTransportCommonDestruct(QelCsProxyTransportCommon* common);

// The proxy's security settings (authority list and host-name check, or
// the cipher list without one; the TLS versions) on an inner TLS address.
bool QelCsProxyApplyTlsSettings(QelCsProxyTransportCommon* common, QelTransportAddress* inner);
// A default local address of the inner transport (constructed by the call)
// carrying the proxy's security settings when TLS is on. 1 when the default
// address cannot be built, 2 when the settings cannot be applied (nothing
// left constructed), 0 on success.
int QelCsProxyInnerLocalAddress(QelCsProxyTransportCommon* common, QelTransportAddress* address);

// Copies an address text into a caller's buffer (truncated, always
// NUL-terminated when size > 0); the full text length. NULL text: "".
size_t QelCsProxyCopyText(const QelString* text, char* buffer, size_t size);

// A framer send callback that hands the framed buffers to the inner
// connection given as sendData (NULL fails).
bool QelCsProxyFramerSendToInner(QelStreamFramer* framer, const struct iovec* buffers, size_t count,
                                 void* sendData);

// The proxy data of an address of the owning transport, else NULL.
QelCsProxyAddressData* QelCsProxyAddressGetData(const QelCsProxyTransportCommon* common,
                                                const QelTransportAddress* address);

// Attaches new proxy data to an address of the owning transport: the proxy
// server address, the inner address (a default one of the inner transport
// when NULL, with the proxy TLS settings applied) and the text (the inner
// address's text when NULL).
bool QelCsProxyAddressCreate(QelCsProxyTransportCommon* common, QelTransportAddress* address,
                             const QelTransportAddress* proxyServerAddress,
                             const QelTransportAddress* innerAddress, const char* text,
                             size_t textLength, QelAllocator* allocator);
// A new address of the owning transport around an inner address, without
// text of its own (constructed by the call).
bool QelCsProxyAddressWrap(QelCsProxyTransportCommon* common, QelTransportAddress* address,
                           const QelTransportAddress* innerAddress);

// The transport table of a transport that begins with QelCsProxyTransportHead:
// its own socket slots, the shared address slots, reliable and not framed.
void QelCsProxyTransportPlugInConstruct(QelTransportPlugIn* table,
                                        QelTransportCreateSocketFn createSocket,
                                        QelTransportDestroySocketFn destroySocket,
                                        const char* name);

// Queues of frames or data waiting for the tunnel to open: each element is a
// buffer allocated with the transport's allocator.
typedef QelDataBuffer* QelCsProxyQueuedPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelCsProxyQueuedPtr)
QEL_LIST_DECLARE(QelCsProxyQueuedPtr)

// Appends a buffer (taken over; NULL is refused) to the queue.
bool QelCsProxyQueuePush(QelList_QelCsProxyQueuedPtr* queue, QelDataBuffer* buffer,
                         QelAllocator* allocator);
// Takes the oldest buffer out (NULL when empty); the caller frees it with
// QelCsProxyQueuedFree.
QelDataBuffer* QelCsProxyQueuePop(QelList_QelCsProxyQueuedPtr* queue);
void QelCsProxyQueuedFree(QelDataBuffer* buffer, QelAllocator* allocator);
void QelCsProxyQueueClear(QelList_QelCsProxyQueuedPtr* queue, QelAllocator* allocator);

// ---------------------------------------------------------------- connections
// Both proxy transports' connections go through the same states.
enum
{
    QEL_CS_PROXY_STATE_CONNECTING = 0,   // connecting to the proxy
    QEL_CS_PROXY_STATE_REQUEST_SENT = 1, // request sent, answer awaited
    QEL_CS_PROXY_STATE_OPEN = 2,         // the tunnel is open
    QEL_CS_PROXY_STATE_CLOSED = 3,       // closed or failed (final)
};

// The first member of both transports' connection records.
struct QelCsProxySocketHead;

struct QelCsProxyConnectionHead
{
    QelTransportConnection base; // first member
    QelCsProxyTransportCommon* common;
    QelCsProxySocketHead* socket;
    void* userData; // handed back with every user callback
    QelMutex mutex; // recursive; guards the state, the inner connection and the record's fields
    int32_t state;
    QelTransportConnection* inner; // to the proxy
};

// Builds the connection table from the transport's own Send and SendMsg and
// the shared queries: status (the inner connection's when open, closed,
// else in progress), ShutDown when open, the local and remote addresses
// when open (the inner connection's, wrapped without text), and the buffer
// sizes, precedence and backgroundable forwarded unless closed.
void QelCsProxyConnectionPlugInConstruct(QelTransportConnectionPlugIn* table,
                                         QelTransportConnectionSendFn send,
                                         QelTransportConnectionSendMsgFn sendMsg);

// Receiver slots shared by both transports, for the inner connection's
// events (the user data is the connection; events of an inner connection the
// connection has already left are ignored):
// - ConnectComplete: in state 0, success sends the request (state 1); a
//   failed connect or request closes (state 3) and reports ConnectComplete(false).
//   In any other state the connection is closed.
// - ConnectionClosed: state 3; an open connection reports ConnectionClosed,
//   one still being set up ConnectComplete(false).
void QelCsProxyReceiverConnectComplete(QelTransportReceiver* receiver,
                                       QelTransportConnection* inner, void* userData, bool success);
void QelCsProxyReceiverConnectionClosed(QelTransportReceiver* receiver,
                                        QelTransportConnection* inner, void* userData);

// ---------------------------------------------------------------- sockets
// The first member of both transports' socket records.
struct QelCsProxySocketHead
{
    QelTransportSocket base; // first member
    QelTransportSocket* innerSocket;
    QelTransportReceiver receiver; // the inner socket is started with it
    QelCsProxyTransportCommon* common;
    QelTransportReceiver* userReceiver; // given to Start, cleared by Stop
};

// A socket record of the given size (the head first) with its inner socket
// made from the local address's inner address; NULL (logged) for an address
// of another transport, or when the inner socket cannot reach the proxy.
QelCsProxySocketHead* QelCsProxySocketCreate(QelCsProxyTransportCommon* common,
                                             const QelTransportAddress* local, size_t size,
                                             const QelTransportSocketPlugIn* socketTable,
                                             const QelTransportReceiverPlugIn* receiverTable);
void QelCsProxySocketFree(QelCsProxySocketHead* socket, size_t size);
// The head of the socket whose embedded receiver this is.
QelCsProxySocketHead* QelCsProxySocketOfReceiver(QelTransportReceiver* receiver);
// The socket table: the transport's own connection slots and the shared
// Start, Stop, local address, precedence and compatibility (always true).
void QelCsProxySocketPlugInConstruct(QelTransportSocketPlugIn* table,
                                     QelTransportSocketCreateConnectionFn createConnection,
                                     QelTransportSocketDestroyConnectionFn destroyConnection);

// ---------------------------------------------------------------- the whole transport

// The receiver's datagram slot of a proxy transport: its tunnels carry no
// datagrams of their own.
void QelCsProxyReceiverIgnorePacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                    const uint8_t* data, size_t length, QelTransport* transport,
                                    const QelTransportAddress* sender,
                                    const QelTransportPacketInfo* info);

// The slots a stream proxy transport (the relay over TCP, the web proxy)
// fills itself; the rest are the shared ones above.
struct QelCsProxyStreamSlots
{
    QelTransportCreateSocketFn createSocket;
    QelTransportDestroySocketFn destroySocket;
    QelTransportSocketCreateConnectionFn createConnection;
    QelTransportSocketDestroyConnectionFn destroyConnection;
    QelTransportConnectionSendFn send;
    QelTransportConnectionSendMsgFn sendMsg;
    QelTransportReceiverNewConnectionFn newConnection;
    QelTransportReceiverProcessDataFn processData;
};

// The four tables of a stream proxy transport, registered under the name,
// and its base on them.
void QelCsProxyStreamTablesConstruct(QelCsProxyTransportHead* head, const char* name,
                                     const QelCsProxyStreamSlots* slots,
                                     QelTransportPlugIn* transportTable,
                                     QelTransportSocketPlugIn* socketTable,
                                     QelTransportConnectionPlugIn* connectionTable,
                                     QelTransportReceiverPlugIn* receiverTable);
// The base and then the four tables of any proxy transport.
void QelCsProxyTablesDestruct(QelCsProxyTransportHead* head, QelTransportPlugIn* transportTable,
                              QelTransportSocketPlugIn* socketTable,
                              QelTransportConnectionPlugIn* connectionTable,
                              QelTransportReceiverPlugIn* receiverTable);

// The typed records of a proxy transport behind the handles the transport
// layer passes to its slots.
template <class Transport, class Socket, class Connection> struct QelCsProxyRecords
{
    static Transport* TransportOf(QelTransport* t) { return reinterpret_cast<Transport*>(t); }
    static Socket* SocketOf(QelTransportSocket* s) { return reinterpret_cast<Socket*>(s); }
    static Connection* ConnectionOf(QelTransportConnection* c)
    {
        return reinterpret_cast<Connection*>(c);
    }
    static Socket* SocketOfReceiver(QelTransportReceiver* r)
    {
        return reinterpret_cast<Socket*>(QelCsProxySocketOfReceiver(r));
    }
};
