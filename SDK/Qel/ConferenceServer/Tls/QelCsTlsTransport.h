#pragma once
// QelCsTlsTransport: TLS over another reliable stream transport (in practice
// TCP), registered under "TLS". Towards its users it is an ordinary
// transport; towards the inner transport it is a receiver: every TLS socket
// owns one inner socket and every TLS connection one inner connection.
//
// OpenSSL is driven only through two memory BIOs per connection: bytes from
// the inner connection go into the read BIO, and after every library call
// the write BIO is flushed into the inner connection in one Send. A
// connection advances on three events only: the inner connect completing,
// inner data arriving, and the user sending. Data sent before the handshake
// is queued and leaves, in order, as soon as it is done.
//
// Connection states: 0 inner connect (outgoing), 1 client handshake,
// 2 server handshake (kept in the accept list), 3 open, 4 closed or failed.
// An outgoing connection is reported exactly once through ConnectComplete
// (unless CreateConnection returned it connected or NULL); an incoming one
// exists for the user from its NewConnection on. With a timer manager the
// transport drops incoming connections whose handshake has not finished
// 10 to 15 s after they arrived, without telling the user.
//
// Locks: the transport's lock (accept list) may be held when a connection's
// lock is taken, never the reverse; the user is never called with a lock
// held; the inner Send runs under the connection's lock. A connection may be
// destroyed from inside its own callbacks; delivery stops at once.
//
// Each TLS address carries QelCsTlsTransportAddress as its plug-in data: the
// inner transport's address and the security settings (see the setters).
#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelString.h"

// ---------------------------------------------------------------- addresses

struct QelCsTlsTransportAddress
{
    QelTransportAddress innerAddress; // where the inner socket binds or connects
    QelString certificateFile;        // PEM chain of this side; empty: none
    QelString privateKeyFile;         // PEM key; required with a certificate
    QelString privateKeyPassword;     // empty: none
    QelString authorityListFile;      // PEM file of trusted authorities; empty: none
    uint8_t verifyClient;             // incoming connections require a client certificate
    uint8_t verifyServer;             // outgoing: verify the server, and its host name too
    uint8_t verifyHostName;           // outgoing: check the certificate against destHostName
    uint8_t tls12Only;                // 1: TLS 1.2 only; otherwise TLS 1.0 to 1.2
    QelString destHostName;           // server name indication and host-name check
    QelString cipherList;             // OpenSSL cipher list; empty: the built-in choice
    QelDataBuffer preSharedKey;       // key bytes; empty: no key
    QelString pskIdentity;            // sent (client) or expected (server)
    QelString pskHint;                // sent (server) or expected (client); empty: none
    QelAllocator* allocator;
};

// Builds TLS data around a copy of innerAddress (or a default address of the
// inner transport when NULL) and attaches it to the address, replacing any
// TLS data it carried. False (nothing changed) on failure.
bool QelCsTlsTransportAddressCreate(QelTransportAddress* address,
                                    const QelTransportAddress* innerAddress,
                                    QelAllocator* allocator);

// The setters act only on an address of a TLS transport that carries TLS
// data; otherwise they do nothing and those with a result give false.
// A certificate needs a private key; a NULL password clears the password;
// verifying the peer (either flag 1) needs an authority list.
bool QelCsTlsTransportAddressSetTlsInfo(QelTransportAddress* address,
                                        const QelString* certificateFile,
                                        const QelString* privateKeyFile,
                                        const QelString* privateKeyPassword,
                                        const QelString* authorityListFile, uint8_t verifyClient,
                                        uint8_t verifyServer);
// 1 restricts to TLS 1.2.
void QelCsTlsTransportAddressSetTlsVersions(QelTransportAddress* address, uint8_t tls12Only);
// NULL clears.
bool QelCsTlsTransportAddressSetTlsCipherList(QelTransportAddress* address,
                                              const QelString* cipherList);
// The host-name check of outgoing connections. A local address that verifies
// the server has it whatever this flag says; the flag alone (without a
// trust list) checks the name of an unverified certificate.
void QelCsTlsTransportAddressEnableVerifyHostName(QelTransportAddress* address);
// Also turns the host-name check flag off: enable it again afterwards.
bool QelCsTlsTransportAddressSetDestHostName(QelTransportAddress* address,
                                             const QelString* hostName);
// The key in standard base64; a NULL key clears key, identity and hint.
bool QelCsTlsTransportAddressSetTlsPreSharedKey(QelTransportAddress* address,
                                                const QelString* keyBase64,
                                                const QelString* identity, const QelString* hint);

// ---------------------------------------------------------------- transport

struct QelCsTlsTransportConnection;
typedef QelCsTlsTransportConnection* QelCsTlsTransportConnectionPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelCsTlsTransportConnectionPtr)
QEL_LIST_DECLARE(QelCsTlsTransportConnectionPtr)

// One buffer of the send queue: bytes [offset, length) are still to go.
struct QelCsTlsQueuedData
{
    size_t length;
    size_t offset;
    uint8_t* bytes;
};
typedef QelCsTlsQueuedData* QelCsTlsQueuedDataPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelCsTlsQueuedDataPtr)
QEL_LIST_DECLARE(QelCsTlsQueuedDataPtr)

struct QelCsTlsTransport
{
    QelTransport base; // first member
    QelTransportPlugIn transportTable;
    QelTransportSocketPlugIn socketTable;
    QelTransportConnectionPlugIn connectionTable;
    QelTransportReceiverPlugIn receiverTable;
    QelString registerName;
    QelTransport* inner;                               // not owned
    EVP_PKEY* dhParameters;                            // the fixed 4096-bit group
    QelList_QelCsTlsTransportConnectionPtr acceptList; // incoming, handshake running, oldest first
    QelMutex lock;                                     // accept list and stopping
    QelTimerManager* timerManager;                     // NULL: no accept-list expiry
    QelTimer acceptListTimer;
    bool stopping;
    QelAllocator* allocator;
};

struct QelCsTlsTransportSocket
{
    QelTransportSocket base; // first member
    QelTransportSocket* innerSocket;
    QelTransportReceiver tlsReceiver; // what the inner socket is started with
    QelCsTlsTransport* transport;
    QelTransportReceiver* appReceiver;
    SSL_CTX* context;
    uint8_t verifyClient;
    uint8_t verifyServer;
    uint8_t verifyHostName;
    QelString cipherList;
    QelDataBuffer preSharedKey;
    QelString pskIdentity;
    QelString pskHint;
};

struct QelCsTlsTransportConnection
{
    QelTransportConnection base; // first member
    QelCsTlsTransport* transport;
    QelCsTlsTransportSocket* socket;
    QelTransportConnection* inner;
    bool incoming;
    bool verifyHostName;
    QelString hostName;
    QelTime creationTime;
    void* userData;
    QelAllocator* allocator;
    QelMutex lock; // every library call on the connection is made under it
    int state;
    SSL* ssl;
    BIO* readBio;
    BIO* writeBio;
    bool firstHandshakeInProgress;
    bool renegotiationRefused;
    bool destroyed;
    std::atomic<bool>* callbackMarker; // the flag of the thread inside a user call
    QelList_QelCsTlsQueuedDataPtr sendQueue;
    QelList_QelCsTlsTransportConnectionPtrIterator acceptEntry; // NULL when not listed
};

// NULL for a NULL transport, inner transport or allocator, or on failure.
// With a timer manager, incoming handshakes are limited to 10-15 s.
QelCsTlsTransport* QelCsTlsTransportConstruct(QelCsTlsTransport* transport,
                                              const char* registerName, QelTransport* inner,
                                              QelTimerManager* timerManager,
                                              QelAllocator* allocator);
// Connections still in the accept list are destroyed; those the users hold
// must have been destroyed before.
void QelCsTlsTransportDestruct(QelCsTlsTransport* transport);
QelTransport* QelCsTlsTransportGetTransport(QelCsTlsTransport* transport);

// The peer's certificate (release it with FreeCert) and the session's
// verification result; NULL for other connections, before the inner connect
// and when the peer sent none.
X509* QelCsTlsTransportGetRemoteCert(QelTransportConnection* connection, long* verifyResult);
void QelCsTlsTransportFreeCert(X509* certificate);
