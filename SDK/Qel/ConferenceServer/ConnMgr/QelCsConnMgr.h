#pragma once
// The connection manager of the conference-manager client: a private
// transport stack (TCP on the manager's own socket engines, optionally
// tunnelled through a web proxy, a reverse proxy or a ZeltoProxy relay, and
// TLS over the outermost of these), outbound and inbound stream connections
// that carry whole messages in packet-stream frames, and two timers per
// connection: an abort timer while connecting and an auto-close timer while
// open. The owner hears of connections through three callbacks and a
// new-connection callback; none of them runs under a lock of the manager.
//
// Connections are reference-counted: the manager's list holds one
// reference, NewConn hands one more to the caller, each running timer, the
// transport connection and every callback in progress hold one each.
#include <cstddef>
#include <cstdint>

#include <openssl/x509.h>

#include "SDK/Qel/ConferenceServer/Tls/QelCsTlsTransport.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsCallbackGuard.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsSocketEngine.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsTimer.h"
#include "SDK/Qel/ConferenceServer/WebProxy/QelCsWebProxyTransport.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxyTcpTransport.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"

bool QelCsConnMgrInitialize();
void QelCsConnMgrUninitialize();
QelLogCategory QelCsConnMgrGetLog();

// ---------------------------------------------------------------- proxy settings
// An entry without address means no such proxy. The manager never keeps the
// record: it hands the values to the transports it builds.
struct QelCsConnMgrZeltoProxyInfo
{
    const QelString* address;
    uint16_t port;
    uint8_t useTls;
    uint8_t tls12Only;
    const QelString* caList;
};

struct QelCsConnMgrWebProxyInfo
{
    const QelString* address;
    uint16_t port;
    uint8_t useTls;
    uint8_t tls12Only;
    const QelString* authInfo; // passed through unread
    // Trust list of a TLS web proxy (with it the proxy's certificate and
    // host name are checked); last, so that older initialisers leave it
    // absent.
    const QelString* caList;
};

struct QelCsConnMgrReverseProxyInfo
{
    const QelString* address;
    uint16_t port;
    uint8_t useTls;
    uint8_t tls12Only;
    const QelString* caList;
    const QelString* authInfo;
};

struct QelCsConnMgrProxyInfo
{
    QelCsConnMgrZeltoProxyInfo zeltoProxy;
    QelCsConnMgrWebProxyInfo webProxy;
    QelCsConnMgrReverseProxyInfo reverseProxy;
};

// ---------------------------------------------------------------- records
struct QelCsConnMgr;
struct QelCsConnMgrConn;

typedef void (*QelCsConnMgrConnEstablishedFn)(QelCsConnMgrConn* conn, void* userData);
typedef void (*QelCsConnMgrConnClosedFn)(QelCsConnMgrConn* conn, void* userData);
typedef void (*QelCsConnMgrMsgReceivedFn)(QelCsConnMgrConn* conn, void* userData,
                                          const uint8_t* data, size_t length);
typedef void (*QelCsConnMgrNewConnFn)(QelCsConnMgr* connMgr, void* owner, QelCsConnMgrConn* conn);

struct QelCsConnMgrCallbacks
{
    QelCsConnMgrConnEstablishedFn connEstablished;
    QelCsConnMgrConnClosedFn connClosed;
    QelCsConnMgrMsgReceivedFn msgReceived;
};

// A node of the manager's connection or listener list.
struct QelCsConnMgrNode
{
    QelCsConnMgrNode* prev;
    QelCsConnMgrNode* next;
    void* item;
};

enum QelCsConnMgrConnState
{
    QEL_CS_CONNMGR_CONN_NEW = 0,
    QEL_CS_CONNMGR_CONN_CONNECTING = 1,
    QEL_CS_CONNMGR_CONN_OPEN = 2,
    QEL_CS_CONNMGR_CONN_CLOSED = 3,
    QEL_CS_CONNMGR_CONN_DELETED = 4,
};

struct QelCsConnMgrConn
{
    uint64_t id;
    QelTimerManager* timerManager;
    QelCsConnMgr* owner;
    QelAllocator* allocator;
    uint8_t isSecure;
    uint8_t useFramer;
    QelCsConnMgrCallbacks callbacks;
    QelMutex mutex; // guards everything below
    QelCsCallbackGuard guard;
    int32_t state;
    int32_t referenceCount;
    QelCsTimer* abortTimer;
    QelCsTimer* autoCloseTimer;
    QelTime autoCloseTime; // applied when a pending connect completes
    QelTransportSocket* socket;
    QelTransport* transport; // outbound connections only: the socket is ours
    QelTransportConnection* transportConnection;
    QelPacketStreamFramer framer; // complete-only, when useFramer
    uint8_t framerBusy;
    QelCsConnMgrNode* node; // in the manager's list; NULL once removed
    void* userData;
};

struct QelCsConnMgrListener
{
    QelTransportSocket* socket; // NULL until started
    QelTransportAddress address;
    QelTransportReceiver* receiver;
    uint8_t isSecure;
    int32_t precedence;
    QelCsConnMgrNode* node;
    QelAllocator* allocator;
};

// The receiver handed to the transports, with the way back to its manager.
struct QelCsConnMgrReceiver
{
    QelTransportReceiver base; // first member
    QelCsConnMgr* connMgr;
};

struct QelCsConnMgr
{
    QelMutex mutex;             // guards started, both lists and the id counter
    QelCsConnMgrNode listeners; // list heads
    QelCsConnMgrNode conns;
    uint64_t nextConnId;
    QelTimerManager* timerManager;
    QelTime inboundAutoCloseTime;
    QelCsConnMgrNewConnFn newConnCallback;
    void* owner;
    uint8_t started;
    uint8_t useFramer;
    QelCsConnMgrCallbacks callbacks;
    size_t numSocketEngines;
    QelCsSocketEngine* socketEngines;
    QelTcpTransport tcpTransport;
    QelCsWebProxyTransport webProxyTransport;
    uint8_t webProxyBuilt;
    QelCsWebProxyTransport reverseProxyTransport;
    uint8_t reverseProxyBuilt;
    QelCsZeltoProxyTcpTransport zeltoProxyTransport;
    uint8_t zeltoProxyBuilt;
    QelCsTlsTransport tlsTransport;
    uint8_t tlsBuilt;
    QelTransport* topTransport;    // outermost non-TLS transport
    QelTransport* secureTransport; // the TLS transport, NULL without TLS
    QelTransportReceiverPlugIn receiverTable;
    QelCsConnMgrReceiver receiver;
    int32_t precedence; // -1: none
    QelAllocator* allocator;
    uint8_t verifyHostName; // see QelCsConnMgrSetVerifyHostName
};

// ---------------------------------------------------------------- manager
QelCsConnMgr* QelCsConnMgrConstruct(QelCsConnMgr* connMgr, QelTimerManager* timerManager,
                                    size_t numSocketEngines, int32_t socketEnginePriority,
                                    const QelCsConnMgrProxyInfo* proxyInfo, int32_t precedence,
                                    bool enableTls, bool useFramer, QelTime inboundAutoCloseTime,
                                    const QelCsConnMgrCallbacks* callbacks,
                                    QelCsConnMgrNewConnFn newConnCallback, void* owner,
                                    QelAllocator* allocator);
void QelCsConnMgrDestruct(QelCsConnMgr* connMgr);
bool QelCsConnMgrStart(QelCsConnMgr* connMgr);
// Deletes every connection and ends the socket-engine threads: a stopped
// manager is only destroyed.
void QelCsConnMgrStop(QelCsConnMgr* connMgr);
bool QelCsConnMgrAddListenAddress(QelCsConnMgr* connMgr, const QelSocketAddress* address);
// Refused unless TLS is enabled and a certificate or a pre-shared key is given.
bool QelCsConnMgrAddListenAddressSecure(QelCsConnMgr* connMgr, const QelSocketAddress* address,
                                        const QelString* certificate, const QelString* privateKey,
                                        const QelString* keyPassword, const QelString* caList,
                                        const QelString* preSharedKey, const QelString* pskIdentity,
                                        const QelString* pskHint, uint8_t tls12Only);

// With 1, outbound TLS connections given a trust list also check, during
// the handshake, that the peer's certificate names the host they dial; 0
// (the default) leaves that to the owner. Applies to connections
// established afterwards.
void QelCsConnMgrSetVerifyHostName(QelCsConnMgr* connMgr, uint8_t verify);

// A connection in state new with a reference for the caller.
QelCsConnMgrConn* QelCsConnMgrNewConn(QelCsConnMgr* connMgr, bool isSecure, void* userData);
// completed is set when the transport connected at once: the connection is
// open and no connEstablished follows.
bool QelCsConnMgrEstablishConn(QelCsConnMgr* connMgr, QelCsConnMgrConn* conn, const char* address,
                               QelTime connAbortTime, QelTime autoCloseTime, bool* completed);
bool QelCsConnMgrEstablishConnSecure(QelCsConnMgr* connMgr, QelCsConnMgrConn* conn,
                                     const char* address, QelTime connAbortTime,
                                     QelTime autoCloseTime, const QelString* caList,
                                     const QelString* certificate, const QelString* privateKey,
                                     const QelString* keyPassword, const QelString* preSharedKey,
                                     const QelString* pskIdentity, const QelString* pskHint,
                                     uint8_t tls12Only, bool* completed);
// True when this call deleted the connection. No connClosed follows.
bool QelCsConnMgrDeleteConn(QelCsConnMgr* connMgr, QelCsConnMgrConn* conn);

// ---------------------------------------------------------------- connection
bool QelCsConnMgrConnSendMsg(QelCsConnMgrConn* conn, const uint8_t* message, size_t length);
void QelCsConnMgrConnStopAutoClose(QelCsConnMgrConn* conn);
// The constructed string, or NULL unless the connection is open.
QelString* QelCsConnMgrConnGetLocalAddressStr(QelCsConnMgrConn* conn, QelString* text);
QelString* QelCsConnMgrConnGetRemoteAddressStr(QelCsConnMgrConn* conn, QelString* text);
X509* QelCsConnMgrConnGetRemoteSecurityCert(QelCsConnMgrConn* conn, long* verifyResult);
bool QelCsConnMgrConnSetUserData(QelCsConnMgrConn* conn, void* userData);
void* QelCsConnMgrConnGetUserData(QelCsConnMgrConn* conn);
bool QelCsConnMgrConnReferenceGet(QelCsConnMgrConn* conn);
void QelCsConnMgrConnReferenceRelease(QelCsConnMgrConn* conn);
