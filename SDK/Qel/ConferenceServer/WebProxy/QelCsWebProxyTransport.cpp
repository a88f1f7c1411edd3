/*
 * Tunnels stream connections through an HTTP proxy: an outgoing connection first reaches the proxy
 * over an inner transport, sends a CONNECT request and carries user data once the proxy answers
 * 200. Connect starts the attempt, ReceiverProcessData feeds the proxy's bytes to ReceiveAnswers,
 * and OnAnswer opens the tunnel, answers a challenge on the same connection or starts again with
 * another scheme. Sends made before the tunnel opens wait in a queue that OpenTunnel flushes.
 * State, inner connection, reader and queue are guarded by the connection's mutex, while the
 * transport shares the last scheme that worked with later connections.
 */
#include "QelCsWebProxyTransport.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyNtlm.h"
#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

// An outgoing connection goes from kConnecting to kRequestSent to kOpen, and a change of scheme
// takes it back to kConnecting. An incoming one starts at kOpen. In kClosed sends are refused and
// received bytes are dropped.
enum
{
    kConnecting = QEL_CS_PROXY_STATE_CONNECTING,
    kRequestSent = QEL_CS_PROXY_STATE_REQUEST_SENT,
    kOpen = QEL_CS_PROXY_STATE_OPEN,
    kClosed = QEL_CS_PROXY_STATE_CLOSED,
};

typedef QelCsWebProxyTransport Transport;
typedef QelCsWebProxySocket Socket;
typedef QelCsWebProxyConnection Connection;

QelLogCategory Log()
{
    return QelCsWebProxyGetLog();
}

// The slots are handed pointers to the base objects embedded in the records. These helpers lead
// from such a pointer back to the full record, so they may be applied just to objects this
// transport created.
typedef QelCsProxyRecords<Transport, Socket, Connection> Records;
constexpr auto TransportOf = Records::TransportOf;
constexpr auto SocketOf = Records::SocketOf;
constexpr auto ConnectionOf = Records::ConnectionOf;
constexpr auto SocketOfReceiver = Records::SocketOfReceiver;

// The entries are positional, so their order has to match the fields of QelCsProxyLogNames. The
// shared code gets the address of this table, which is why it has static lifetime.
const QelCsProxyLogNames kNames = {
    "ProxyTransportConstruct: ",
    "WebProxyTransportAddressCreate: ",
    "ProxyTransportCreateSocket: ",
    "web proxy",
    "Web Proxy",
    "Web Proxy",
};

void* Self(Connection* c)
{
    return static_cast<void*>(c);
}

void* Base(Connection* c)
{
    return static_cast<void*>(&c->head.base);
}

// Null when the socket has no user receiver, so callers check the result before reporting
// anything.
QelTransportReceiver* UserReceiver(Connection* c)
{
    return c->socket->head.userReceiver;
}

// ---------------------------------------------------------------- connection records

Connection* ConnectionCreate(Socket* s, const QelTransportAddress* remote, void* userData)
{
    // The record starts in kConnecting with no inner connection; Connect or ReceiverNewConnection
    // supplies that. A null remote marks an incoming connection, which has no address to send in a
    // CONNECT. On failure the steps done so far are undone in reverse order and null is returned.
    Transport* t = s->transport;
    auto* c = static_cast<Connection*>(QelAllocatorAllocate(t->allocator, sizeof(Connection)));
    if (!c)
        return nullptr;
    // Value initialization clears the members that have no initializer of their own, among them
    // remoteAddress, inner and the Negotiate fields, which later code tests before use.
    new (c) Connection{};
    c->head.common = &t->head.common;
    c->head.state = kConnecting;
    c->transport = t;
    c->socket = s;
    c->head.socket = &s->head;
    c->head.userData = userData;
    c->allocator = t->allocator;
    // The value is atomic because connections of one transport share it without a common lock.
    // Once a Basic request has succeeded, for instance, the next connection sends Basic in its
    // first request and saves the 407 round trip. Unset means nothing has succeeded yet, so the
    // first request goes out without credentials.
    const int32_t remembered = t->rememberedScheme.load();
    c->scheme =
        remembered == QEL_CS_WEBPROXY_SCHEME_UNSET ? QEL_CS_WEBPROXY_SCHEME_NONE : remembered;
    if (!QelMutexConstruct(&c->head.mutex))
    {
        QEL_LOG_ERROR(Log(), "WebProxyTransportConnectionCreate: MutexConstruct failed.");
        QelAllocatorDeallocate(t->allocator, c, sizeof(*c));
        return nullptr;
    }
    if (remote)
    {
        if (!QelTransportAddressConstructCopy(&c->remoteAddressStorage, remote))
        {
            QEL_LOG_ERROR(Log(), "WebProxyTransportConnectionCreate: "
                                 "TransportAddressConstructCopy failed.");
            QelMutexDestruct(&c->head.mutex);
            QelAllocatorDeallocate(t->allocator, c, sizeof(*c));
            return nullptr;
        }
        // The pointer doubles as the flag that the storage holds a constructed address;
        // ConnectionDestroy destructs the address just when it is set.
        c->remoteAddress = &c->remoteAddressStorage;
    }
    // Nothing from here on reports failure, so the error paths above need not undo the reader, the
    // queue or the base.
    QelCsWebProxyAnswerReaderConstruct(&c->reader, t->allocator);
    QelList_QelCsProxyQueuedPtrConstructDefault(&c->queue, t->allocator);
    QelTransportConnectionConstructBase(&c->head.base, &t->connectionTable);
    QEL_LOG_INFO(Log(), "Web Proxy connection %p (base %p) created", Self(c), Base(c));
    return c;
}

// May be called repeatedly, since the flag is cleared along with the pointer. The session ends
// when its exchange completes or fails, when the tunnel opens, or when the connection is
// destroyed.
void ReleaseNegotiate(Connection* c)
{
    if (c->negotiatePresent)
        QelCsWebProxyNegotiateSessionDestruct(c->negotiateSession);
    c->negotiateSession = nullptr;
    c->negotiatePresent = false;
}

// Frees the record and what it owns. The mutex must not be held by the caller, because it is
// locked here and then destructed. The socket has to outlive the connection, since its inner
// socket is needed to destroy the inner connection.
void ConnectionDestroy(Connection* c)
{
    QEL_LOG_INFO(Log(), "Destroying Web Proxy connection %p (base %p)", Self(c), Base(c));
    QelMutexLock(&c->head.mutex);
    c->head.state = kClosed;
    // Taking the inner connection out under the lock makes ReceiverProcessData treat data that
    // still arrives from it as stale. The destroy call itself runs after the unlock, so the mutex
    // is not held while the inner transport works.
    QelTransportConnection* inner = c->head.inner;
    c->head.inner = nullptr;
    ReleaseNegotiate(c);
    QelMutexUnlock(&c->head.mutex);
    if (inner)
        QelTransportSocketDestroyConnection(c->socket->head.innerSocket, inner);
    // The reader and the queue go after the inner connection, which carries this record as its
    // user data and could still deliver into it until it is destroyed.
    QelCsWebProxyAnswerReaderDestruct(&c->reader);
    QelCsProxyQueueClear(&c->queue, c->allocator);
    QelList_QelCsProxyQueuedPtrDestruct(&c->queue);
    if (c->remoteAddress)
        QelTransportAddressDestruct(c->remoteAddress);
    QelMutexDestruct(&c->head.mutex);
    QelTransportConnectionDestructBase(&c->head.base);
    // The allocator pointer lives in the record itself, so it is copied out before the destructor
    // ends the record's lifetime.
    QelAllocator* allocator = c->allocator;
    c->~Connection();
    QelAllocatorDeallocate(allocator, c, sizeof(*c));
}

// ---------------------------------------------------------------- the CONNECT request (locked)

// The base64 text of the bytes appended to the request as
// "Proxy-Authorization: <type> <text>".
bool AppendAuthorization(QelString* request, const char* type, const char* bytes, size_t length,
                         QelAllocator* allocator)
{
    QelString encoded;
    if (!QelStringConstructDefault(&encoded, allocator))
    {
        QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: StringConstructDefault "
                             "failed.");
        return false;
    }
    // Base64 turns each started group of 3 bytes into 4 characters. For 10 bytes this gives 4 *
    // ((10 + 2) / 3) = 16 characters, the last group being padded; for 0 bytes it gives 0.
    if (!QelStringResize(&encoded, 4 * ((length + 2) / 3), "\0"))
    {
        QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: StringReserve of encoded "
                             "buffer failed.");
        QelStringDestruct(&encoded);
        return false;
    }
    QelBase64Encode(bytes, length, const_cast<char*>(QelStringGetCStr(&encoded)));
    // The request loses its final CR LF and gets the header and a new end.
    const bool ok = QelStringResize(request, QelStringGetLength(request) - 2, nullptr) &&
                    QelStringAppendFormatted(request, "Proxy-Authorization: %s %s\r\n\r\n", type,
                                             QelStringGetCStr(&encoded));
    QelStringDestruct(&encoded);
    if (!ok)
        QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: Could not append "
                             "authorization info.");
    return ok;
}

// Builds the CONNECT request for the current scheme and sends it on the inner connection; the
// caller holds the mutex. A null challenge means the opening request of a scheme, otherwise it is
// the text the proxy sent back for the second step. False means the request did not go out; the
// state is left for the caller to change.
bool SendConnectRequest(Connection* c, const QelString* challenge)
{
    Transport* t = c->transport;
    const QelCsProxyAddressData* d = QelCsProxyAddressGetData(&t->head.common, c->remoteAddress);
    QelString request;
    // The request is complete as it stands, ending in an empty line, so the scheme without
    // credentials can send it unchanged. The address text goes in as the target, and keep-alive
    // asks the proxy to hold the connection for a multi-step login. If the address has no data,
    // the string is not constructed and needs no destruct.
    if (!d || !QelStringConstructFormatted(&request, c->allocator,
                                           "CONNECT %s HTTP/1.0\r\nProxy-Connection: "
                                           "keep-alive\r\n\r\n",
                                           QelStringGetCStr(&d->text)))
    {
        QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: Can not construct basic "
                             "connect command.");
        return false;
    }
    bool ok = true;
    switch (c->scheme)
    {
    case QEL_CS_WEBPROXY_SCHEME_NONE:
        break;
    case QEL_CS_WEBPROXY_SCHEME_BASIC:
        if (!t->authInfoPtr)
        {
            QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: Authorization info "
                                 "required for basic authorization, ignoring.");
            ok = false;
            break;
        }
        // Basic sends the configured text whole, so a domain prefix is part of what gets encoded,
        // unlike NTLM, which uses the three split parts.
        ok = AppendAuthorization(&request, "Basic", QelStringGetCStr(&t->authInfo),
                                 QelStringGetLength(&t->authInfo), c->allocator);
        break;
    case QEL_CS_WEBPROXY_SCHEME_NTLM:
    {
        // The opening NTLM message carries no credentials, so they are required just for the reply
        // to a challenge.
        if (challenge && !t->authInfoPtr)
        {
            QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: Authorization info "
                                 "required for NTML authorization, ignoring.");
            ok = false;
            break;
        }
        QelString message;
        // NTLM takes two requests on one connection: a negotiate message first, then an
        // authenticate message computed from the proxy's challenge and the user, password and
        // domain. Both are raw bytes, which is why the length is passed along rather than taken
        // from a terminator.
        const bool built =
            challenge ? QelCsWebProxyNtlmConstructAuthenticate(
                            &message, challenge, &t->user, &t->password, &t->domain, c->allocator)
                      : QelCsWebProxyNtlmConstructNegotiate(&message, c->allocator);
        if (!built)
        {
            QEL_LOG_ERROR(Log(),
                          "WebProxyTransportSendConnectRequest: ProxyNtlmConstruct%s "
                          "failed.",
                          challenge ? "Authenticate" : "Negotiate");
            ok = false;
            break;
        }
        ok = AppendAuthorization(&request, "NTLM", QelStringGetCStr(&message),
                                 QelStringGetLength(&message), c->allocator);
        QelStringDestruct(&message);
        break;
    }
    case QEL_CS_WEBPROXY_SCHEME_NEGOTIATE:
    {
        // The session is made on the first token and kept in the connection, because a later
        // challenge has to continue the same exchange.
        if (!c->negotiatePresent)
        {
            c->negotiateSession =
                QelCsWebProxyNegotiateSessionConstruct(&t->proxyAddressText, c->allocator);
            if (!c->negotiateSession)
            {
                QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: "
                                     "ProxyNegotiateSessionConstruct failed.");
                ok = false;
                break;
            }
            c->negotiatePresent = true;
        }
        QelString token;
        bool complete = false;
        if (!QelCsWebProxyNegotiateSessionConstructToken(c->negotiateSession, challenge, &token,
                                                         &complete))
        {
            QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: "
                                 "ProxyNegotiateSessionConstructToken failed.");
            ReleaseNegotiate(c);
            ok = false;
            break;
        }
        // A complete exchange needs no further state. The token is a string of its own and stays
        // valid after the session is released.
        if (complete)
            ReleaseNegotiate(c);
        ok = AppendAuthorization(&request, "Negotiate", QelStringGetCStr(&token),
                                 QelStringGetLength(&token), c->allocator);
        QelStringDestruct(&token);
        break;
    }
    default:
        QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: Invalid authorization type, "
                             "ignoring.");
        ok = false;
        break;
    }
    if (ok)
    {
        QEL_LOG_INFO(Log(), "Sending connect request to proxy server: %s",
                     QelStringGetCStr(&request));
        // A missing inner connection counts as a failed send, so the caller closes the attempt
        // instead of waiting for an answer that cannot come.
        ok = c->head.inner && QelTransportConnectionSend(c->head.inner, QelStringGetCStr(&request),
                                                         QelStringGetLength(&request));
        if (!ok)
            QEL_LOG_ERROR(Log(), "WebProxyTransportSendConnectRequest: ConnectionSend failed.");
    }
    QelStringDestruct(&request);
    return ok;
}

// Installed as the common part's sendRequest hook, which knows just the connection head. The cast
// back relies on head being the first member of the connection record.
bool SendRequest(QelCsProxyConnectionHead* head)
{
    return SendConnectRequest(reinterpret_cast<Connection*>(head), nullptr);
}

// A fresh connection to the proxy (locked). The caller has taken the old
// inner connection out.
bool Connect(Connection* c, QelConnectionStatus* status)
{
    // On a change of scheme this takes the state back from kRequestSent, so bytes arriving before
    // the new request is sent are not read as an answer.
    c->head.state = kConnecting;
    QelCsWebProxyAnswerReaderReset(&c->reader);
    // The skip count belongs to the page of an answer on the previous connection. Left in place,
    // it would swallow the start of the first answer on the new one.
    c->reader.bodyToSkip = 0;
    const QelCsProxyAddressData* d =
        QelCsProxyAddressGetData(&c->transport->head.common, c->remoteAddress);
    // The record is passed as the inner connection's user data, which is how ReceiverProcessData
    // finds it again.
    c->head.inner = d ? QelTransportSocketCreateConnection(c->socket->head.innerSocket,
                                                           &d->proxyServerAddress, c, status)
                      : nullptr;
    if (!c->head.inner)
    {
        QEL_LOG_ERROR(Log(), "ProxyTransportConnectionConnect: SocketCreateConnection of TCP "
                             "socket failed.");
        return false;
    }
    // The request cannot be sent yet. The state stays kConnecting and true tells the caller that
    // the attempt is under way.
    if (*status == QEL_CONNECTIONSTATUS_INPROGRESS)
    {
        QEL_LOG_INFO(Log(), "Web Proxy connection %p to proxy server in progress", Self(c));
        return true;
    }
    *status = QEL_CONNECTIONSTATUS_INPROGRESS;
    // Reaching the proxy is not the same as reaching the remote end, so the status was put back to
    // in progress. The state changes before the send because ReceiverProcessData reads bytes as an
    // answer in kRequestSent alone.
    c->head.state = kRequestSent;
    QEL_LOG_INFO(Log(),
                 "Web Proxy connection %p to proxy server completed immediately, sending "
                 "connect request",
                 Self(c));
    if (SendConnectRequest(c, nullptr))
        return true;
    QEL_LOG_ERROR(Log(), "ProxyTransportConnectionConnect: SendConnectRequest failed.");
    // The inner connection stays in the record here; ConnectionDestroy releases it later.
    c->head.state = kClosed;
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    return false;
}

// ---------------------------------------------------------------- the answer (locked)

enum class Outcome
{
    Wait,   // more bytes are needed
    Open,   // the tunnel is open; *rest bytes of the chunk follow the answer
    Failed, // the connection failed
    Retry,  // a fresh connection was started; *old is the previous inner connection
};

// Opens the tunnel: the remembered scheme, then the queued data in order.
void OpenTunnel(Connection* c)
{
    // The mutex stays held from this change until the queue is empty. A concurrent ConnectionSend
    // waits for it, so new data cannot overtake data queued earlier.
    c->head.state = kOpen;
    QEL_LOG_INFO(Log(), "Web Proxy connection %p (base %p) complete through proxy server", Self(c),
                 Base(c));
    // Stored only after a 200, so a scheme that was merely tried does not become the starting
    // point of later connections.
    c->transport->rememberedScheme.store(c->scheme);
    ReleaseNegotiate(c);
    // A failed send loses that one buffer and the loop goes on. The buffer is freed in either
    // case.
    while (QelDataBuffer* b = QelCsProxyQueuePop(&c->queue))
    {
        if (!QelTransportConnectionSend(c->head.inner, QelDataBufferGetDataConst(b),
                                        QelDataBufferGetLength(b)))
            QEL_LOG_WARNING(Log(), "WebProxyReceiverProcessData: Could not send buffered data, "
                                   "data will be lost.");
        QelCsProxyQueuedFree(b, c->allocator);
    }
}

// Acts on one complete answer.
Outcome OnAnswer(Connection* c, const QelString* text, QelTransportConnection** old)
{
    Transport* t = c->transport;
    QEL_LOG_INFO(Log(), "Web Proxy connection %p (base %p) received proxy response", Self(c),
                 Base(c));
    // The parser is told which schemes the transport may use and picks the one to try next. Its
    // challenge string is what a reply has to be computed from.
    QelCsWebProxyAnswer answer;
    if (!QelCsWebProxyParseAnswer(text, t->basicAllowed, t->ntlmAllowed, t->negotiateAllowed,
                                  &answer, c->allocator, Log()))
    {
        QEL_LOG_ERROR(Log(), "ProxyReceiverProcessData: ParseConnectResponse failed.");
        return Outcome::Failed;
    }
    if (answer.status == 200)
    {
        OpenTunnel(c);
        return Outcome::Open;
    }
    // The 407's page comes before the next answer on this connection.
    c->reader.bodyToSkip = answer.bodyLength;
    Outcome outcome = Outcome::Wait;
    // The proxy asked again for the scheme just used. With a challenge text this is the normal
    // second step of NTLM or Negotiate; without one, or with Basic, the credentials were already
    // given and repeating them would loop forever.
    if (answer.scheme == c->scheme)
    {
        if (answer.scheme == QEL_CS_WEBPROXY_SCHEME_BASIC ||
            QelStringGetLength(&answer.challenge) == 0)
        {
            QEL_LOG_ERROR(Log(), "ProxyReceiverProcessData: Authentication attempted caused "
                                 "unexpected authentication request for same scheme, aborting.");
            outcome = Outcome::Failed;
        }
        else
        {
            QEL_LOG_INFO(Log(),
                         "Web Proxy connection %p (base %p) responding to NTLM or Negotiate "
                         "challenge response",
                         Self(c), Base(c));
            // The reader is made ready for the next answer before the reply goes out. The outcome
            // stays Wait, as the result comes in a later answer on this same connection.
            QelCsWebProxyAnswerReaderReset(&c->reader);
            if (!SendConnectRequest(c, &answer.challenge))
            {
                QEL_LOG_ERROR(Log(), "ProxyReceiverProcessData: "
                                     "WebProxyTransportSendConnectRequest failed sending NTLM or "
                                     "Negotiate challenge response, aborting.");
                outcome = Outcome::Failed;
            }
        }
    }
    else
    {
        // Another scheme starts over on a fresh connection. With credentials set, a first
        // connection typically sends a plain CONNECT, gets a 407 asking for Basic, and comes
        // through here to send Basic on the second connection.
        c->scheme = answer.scheme;
        QEL_LOG_INFO(Log(), "Web Proxy connection %p (base %p) trying authentication scheme %d",
                     Self(c), Base(c), c->scheme);
        *old = c->head.inner;
        // The old connection is handed to the caller, which destroys it after unlocking. Clearing
        // the field first means a failed Connect cannot leave two owners.
        c->head.inner = nullptr;
        // The user was already told that the connection is in progress, so the status of the retry
        // is needed by Connect alone and is dropped afterwards.
        QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
        if (Connect(c, &status))
            outcome = Outcome::Retry;
        else
        {
            QEL_LOG_ERROR(Log(), "ProxyReceiverProcessData: WebProxyTransportConnectionConnect "
                                 "retry attempt failed, aborting.");
            outcome = Outcome::Failed;
        }
    }
    QelStringDestruct(&answer.challenge);
    return outcome;
}

// Reads answers from the chunk until the tunnel opens, the connection
// fails or moves to a fresh connection, or the chunk is used up.
Outcome ReceiveAnswers(Connection* c, const uint8_t* data, size_t length, size_t* rest,
                       QelTransportConnection** old)
{
    // One read may hold several answers or end in the middle of one. If a 407 and its follow-up
    // arrive together, the loop carries on with the second after handling the first. For a
    // 100-byte chunk whose 200 answer ends at byte 39, rest becomes 39 and the other 61 bytes
    // belong to the tunnel.
    size_t offset = 0;
    while (offset < length)
    {
        QelString text;
        size_t used = 0;
        const QelCsWebProxyFeedResult r = QelCsWebProxyAnswerFeed(
            &c->reader, data + offset, length - offset, &used, &text, Log());
        // The chunk is used up and the reader continues with the next one, so rest keeps the
        // caller's value.
        if (r == QEL_CS_WEBPROXY_FEED_MORE)
            return Outcome::Wait;
        if (r != QEL_CS_WEBPROXY_FEED_COMPLETE)
        {
            QEL_LOG_ERROR(Log(), "ProxyReceiverProcessData: RecvConnectResponse failed.");
            return Outcome::Failed;
        }
        offset += used;
        const Outcome outcome = OnAnswer(c, &text, old);
        QelStringDestruct(&text);
        if (outcome != Outcome::Wait)
        {
            *rest = offset;
            return outcome;
        }
    }
    return Outcome::Wait;
}

// ---------------------------------------------------------------- inner receiver

void* ReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket*,
                            QelTransportConnection* innerConnection, QelTransport*)
{
    // Incoming connections do not pass through the proxy handshake. The record is opened at once
    // around the given inner connection and offered to the user's receiver; a null return, or no
    // receiver at all, rejects it.
    Socket* s = SocketOfReceiver(receiver);
    Connection* c = ConnectionCreate(s, nullptr, nullptr);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "WebProxyReceiverNewConnection: WebProxyTransportConnectionCreate "
                             "failed.");
        return nullptr;
    }
    c->head.state = kOpen;
    c->head.inner = innerConnection;
    QEL_LOG_INFO(Log(), "Web Proxy new incoming connection %p (base %p) created from socket %p",
                 Self(c), Base(c), static_cast<void*>(s));
    void* userData =
        s->head.userReceiver
            ? QelTransportReceiverNewConnection(s->head.userReceiver, &s->head.base, &c->head.base,
                                                &s->transport->head.base)
            : nullptr;
    if (!userData)
    {
        QEL_LOG_ERROR(Log(), "WebProxyReceiverNewConnection: TransportReceiverNewConnection "
                             "failed.");
        // The inner transport closes and frees its connection itself.
        c->head.inner = nullptr;
        ConnectionDestroy(c);
        return nullptr;
    }
    c->head.userData = userData;
    // The record becomes the inner connection's user data, matching the cast in
    // ReceiverProcessData.
    return c;
}

bool ReceiverProcessData(QelTransportReceiver*, QelTransportConnection* innerConnection,
                         void* userData, const uint8_t* data, size_t length, uint8_t,
                         const QelTransportPacketInfo* packetInfo)
{
    Connection* c = static_cast<Connection*>(userData);
    QEL_LOG_DEBUG(Log(), "Web Proxy connection %p (base %p) received data", Self(c), Base(c));
    QelMutexLock(&c->head.mutex);
    // After a retry or during destruction the old inner connection can still deliver. Its bytes
    // must not reach the reader, which by then belongs to the new connection, so they are dropped
    // and reported as handled.
    if (innerConnection != c->head.inner)
    {
        QelMutexUnlock(&c->head.mutex);
        return true;
    }
    QelTransportReceiver* r = UserReceiver(c);
    if (c->head.state == kOpen)
    {
        // User callbacks run without the mutex, since the receiver may well call ConnectionSend,
        // which takes it.
        QelMutexUnlock(&c->head.mutex);
        return !r || QelTransportReceiverProcessData(r, &c->head.base, c->head.userData, data,
                                                     length, 0, packetInfo);
    }
    // In kConnecting no request is out, and in kClosed the attempt is over, so the bytes answer
    // nothing and are ignored.
    if (c->head.state != kRequestSent)
    {
        QelMutexUnlock(&c->head.mutex);
        return true;
    }
    size_t rest = length;
    QelTransportConnection* old = nullptr;
    const Outcome outcome = ReceiveAnswers(c, data, length, &rest, &old);
    // The state is closed under the lock, so sends are already refused when the user hears of the
    // failure. The record itself stays until it is destroyed through the socket slot.
    if (outcome == Outcome::Failed)
        c->head.state = kClosed;
    QelMutexUnlock(&c->head.mutex);
    if (old)
        QelTransportSocketDestroyConnection(c->socket->head.innerSocket, old);
    if (!r)
        return true;
    if (outcome == Outcome::Failed)
        QelTransportReceiverConnectComplete(r, &c->head.base, c->head.userData, false);
    else if (outcome == Outcome::Open)
    {
        QelTransportReceiverConnectComplete(r, &c->head.base, c->head.userData, true);
        // Tunnel bytes that came in the same read as the answer.
        if (rest < length)
            return QelTransportReceiverProcessData(r, &c->head.base, c->head.userData, data + rest,
                                                   length - rest, 0, packetInfo);
    }
    return true;
}

// ---------------------------------------------------------------- transport slots

QelTransportSocket* CreateSocket(QelTransport* transport, const QelTransportAddress* local)
{
    Transport* t = TransportOf(transport);
    // The shared code allocates and fills the head, so it needs the full record size, and the cast
    // needs head to be the first member. The transport pointer is set here because the shared code
    // does not know this type.
    auto* s = reinterpret_cast<Socket*>(QelCsProxySocketCreate(
        &t->head.common, local, sizeof(Socket), &t->socketTable, &t->receiverTable));
    if (!s)
        return nullptr;
    s->transport = t;
    QEL_LOG_INFO(Log(), "Web Proxy socket %p (base %p) created", static_cast<void*>(s),
                 static_cast<void*>(&s->head.base));
    return &s->head.base;
}

void DestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    Transport* t = TransportOf(transport);
    // The table address identifies the owner: a null socket or one that carries another
    // transport's table is left alone.
    if (!socket || socket->plugIn != &t->socketTable)
        return;
    Socket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "Destroying Web Proxy socket %p (base %p)", static_cast<void*>(s),
                 static_cast<void*>(&s->head.base));
    QelCsProxySocketFree(&s->head, sizeof(*s));
}

// ---------------------------------------------------------------- socket slots

QelTransportConnection* SocketCreateConnection(QelTransportSocket* socket,
                                               const QelTransportAddress* remote, void* userData,
                                               QelConnectionStatus* status)
{
    // Returns the user's handle while the handshake still runs; success or failure then comes
    // through ConnectComplete. A null return means nothing was kept, and the status is then
    // closed. The status pointer may be null, in which case a local one stands in.
    Socket* s = SocketOf(socket);
    QelConnectionStatus ignored = QEL_CONNECTIONSTATUS_CLOSED;
    if (!status)
        status = &ignored;
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    // An address without proxy data cannot name a CONNECT target, so it is turned down before a
    // record is allocated.
    Connection* c = QelCsProxyAddressGetData(&s->transport->head.common, remote)
                        ? ConnectionCreate(s, remote, userData)
                        : nullptr;
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "ProxyTransportSocketCreateConnection: ProxyTransportConnectionCreate "
                             "failed.");
        return nullptr;
    }
    QEL_LOG_INFO(Log(), "Web Proxy socket %p (base %p) creating outgoing connection %p",
                 static_cast<void*>(s), static_cast<void*>(&s->head.base), Self(c));
    bool ok;
    {
        // The inner scope releases the mutex before the failure path, because ConnectionDestroy
        // locks that same mutex and then destructs it.
        QelMutexLocker lock(&c->head.mutex);
        ok = Connect(c, status);
    }
    if (ok)
        return &c->head.base;
    QEL_LOG_ERROR(Log(), "ProxyTransportSocketCreateConnection: ProxyTransportConnectionConnect "
                         "failed.");
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    ConnectionDestroy(c);
    return nullptr;
}

void SocketDestroyConnection(QelTransportSocket* socket, QelTransportConnection* connection)
{
    if (!connection)
        return;
    QEL_LOG_INFO(Log(), "Web Proxy socket %p (base %p) destroying connection %p",
                 static_cast<void*>(socket), static_cast<void*>(socket),
                 static_cast<void*>(connection));
    ConnectionDestroy(ConnectionOf(connection));
}

// ---------------------------------------------------------------- connection slots

// A copy of the bytes for the queue; NULL on failure.
QelDataBuffer* NewCopy(Connection* c, const void* data, size_t length)
{
    // The caller's bytes need to last just for the send call, while queued data waits for the
    // tunnel. The wrapper and its contents come from the connection's allocator, the one later
    // given to QelCsProxyQueuedFree.
    auto* b =
        static_cast<QelDataBuffer*>(QelAllocatorAllocate(c->allocator, sizeof(QelDataBuffer)));
    if (!b)
        return nullptr;
    if (!QelDataBufferConstruct(b, length, c->allocator))
    {
        QelAllocatorDeallocate(c->allocator, b, sizeof(*b));
        return nullptr;
    }
    // An empty message may come with a null pointer, which memcpy must not be given.
    if (length)
        std::memcpy(QelDataBufferGetData(b), data, length);
    QelDataBufferSetLength(b, length);
    return b;
}

bool ConnectionSend(QelTransportConnection* connection, const void* data, size_t length)
{
    Connection* c = ConnectionOf(connection);
    // The lock covers both the state check and the send or push. Without it the tunnel could open
    // in between and leave the data in a queue that has already been flushed.
    QelMutexLocker lock(&c->head.mutex);
    if (c->head.state == kClosed)
        return false;
    if (c->head.state == kOpen)
    {
        QEL_LOG_DEBUG(Log(), "Web Proxy connection %p (base %p) sending message", Self(c), Base(c));
        return QelTransportConnectionSend(c->head.inner, data, length);
    }
    QEL_LOG_DEBUG(Log(), "Web Proxy connection %p (base %p) queuing message", Self(c), Base(c));
    return QelCsProxyQueuePush(&c->queue, NewCopy(c, data, length), c->allocator);
}

bool ConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                       size_t count)
{
    Connection* c = ConnectionOf(connection);
    if (!buffers || count == 0)
        return false;
    QelMutexLocker lock(&c->head.mutex);
    if (c->head.state == kClosed)
        return false;
    if (c->head.state == kOpen)
    {
        QEL_LOG_DEBUG(Log(), "Web Proxy connection %p (base %p) sending message list", Self(c),
                      Base(c));
        return QelTransportConnectionSendMsg(c->head.inner, buffers, count);
    }
    QEL_LOG_DEBUG(Log(), "Web Proxy connection %p (base %p) queuing message list", Self(c),
                  Base(c));
    // The pieces become separate queue entries and are sent in array order once the tunnel opens.
    for (size_t i = 0; i < count; ++i)
        if (!QelCsProxyQueuePush(&c->queue, NewCopy(c, buffers[i].iov_base, buffers[i].iov_len),
                                 c->allocator))
            return false;
    return true;
}

// Splits "[domain\]user:password" (the first ':' ends the user).
bool SplitAuthInfo(Transport* t, const QelString* info)
{
    const char* text = QelStringGetCStr(info);
    const size_t length = QelStringGetLength(info);
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (!colon)
    {
        QEL_LOG_ERROR(Log(), "ProxyTransportConstruct: Bad authInfo format %s.", text);
        return false;
    }
    // The search stops at the colon, so a backslash inside the password is not taken for the end
    // of a domain.
    const char* slash =
        static_cast<const char*>(std::memchr(text, '\\', static_cast<size_t>(colon - text)));
    const char* userStart = slash ? slash + 1 : text;
    if (!QelStringConstructCStrLen(&t->domain, text, slash ? static_cast<size_t>(slash - text) : 0,
                                   t->allocator))
    {
        QEL_LOG_ERROR(Log(),
                      "ProxyTransportConstruct: StringConstructCStrLen of authDomain from "
                      "%s failed.",
                      text);
        return false;
    }
    if (!QelStringConstructCStrLen(&t->user, userStart, static_cast<size_t>(colon - userStart),
                                   t->allocator))
    {
        QEL_LOG_ERROR(Log(),
                      "ProxyTransportConstruct: StringConstructCStrLen of authUser from %s "
                      "failed.",
                      text);
        QelStringDestruct(&t->domain);
        return false;
    }
    if (!QelStringConstructCStrLen(&t->password, colon + 1,
                                   length - static_cast<size_t>(colon + 1 - text), t->allocator))
    {
        QEL_LOG_ERROR(Log(),
                      "ProxyTransportConstruct: StringConstructCStr of authPass from %s "
                      "failed.",
                      text);
        QelStringDestruct(&t->user);
        QelStringDestruct(&t->domain);
        return false;
    }
    if (!QelStringConstructCopy(&t->authInfo, info))
    {
        QEL_LOG_ERROR(Log(), "ProxyTransportConstruct: StringConstructCopy of authInfo failed.");
        QelStringDestruct(&t->password);
        QelStringDestruct(&t->user);
        QelStringDestruct(&t->domain);
        return false;
    }
    // Set last, the pointer vouches for all four strings: DestructAuthInfo frees them when it is
    // set and does nothing when it is null.
    t->authInfoPtr = &t->authInfo;
    return true;
}

void DestructAuthInfo(Transport* t)
{
    if (!t->authInfoPtr)
        return;
    QelStringDestruct(&t->authInfo);
    QelStringDestruct(&t->password);
    QelStringDestruct(&t->user);
    QelStringDestruct(&t->domain);
    t->authInfoPtr = nullptr;
}

} // namespace

QelCsWebProxyTransport*
QelCsWebProxyTransportConstruct(QelCsWebProxyTransport* t, const char* registerName,
                                QelTransport* tcp, bool useTls, bool tls12Only,
                                const QelString* caList, const QelString* proxyAddress,
                                const QelString* authInfo, QelAllocator* allocator)
{
    // The four required pointers are checked before the object is touched. Each later failure
    // undoes the steps completed before it and returns null, so the destruct function is meant for
    // successfully constructed transports.
    if (!t || !tcp || !proxyAddress || !allocator)
        return nullptr;
    t->allocator = allocator;
    // Cleared early because DestructAuthInfo and the request code read it even when no credentials
    // are given.
    t->authInfoPtr = nullptr;
    if (!QelCsProxyTransportCommonConstruct(&t->head.common, &t->head.base, tcp, useTls, tls12Only,
                                            caList, proxyAddress, allocator, Log(), &kNames, false))
        return nullptr;
    if (!QelStringConstructCopy(&t->proxyAddressText, proxyAddress))
    {
        QEL_LOG_ERROR(Log(), "ProxyTransportConstruct: StringConstructCopy of proxyAddress "
                             "failed.");
        QelCsProxyTransportCommonDestruct(&t->head.common);
        return nullptr;
    }
    // Credentials select Basic and, where available, NTLM; their absence leaves just Negotiate. An
    // empty string counts as no credentials.
    const bool withAuth = authInfo && QelStringGetLength(authInfo) > 0;
    t->basicAllowed = withAuth;
    t->ntlmAllowed = withAuth && QelCsWebProxyNtlmIsAvail();
    t->negotiateAllowed = !withAuth && QelCsWebProxyNegotiateIsAvail();
    if (withAuth && !SplitAuthInfo(t, authInfo))
    {
        QelStringDestruct(&t->proxyAddressText);
        QelCsProxyTransportCommonDestruct(&t->head.common);
        return nullptr;
    }
    if (!QelStringConstructCStr(&t->registerName, registerName ? registerName : "WebProxy",
                                allocator))
    {
        QEL_LOG_ERROR(Log(), "ProxyTransportConstruct: StringConstructCStr of registerName "
                             "failed.");
        DestructAuthInfo(t);
        QelStringDestruct(&t->proxyAddressText);
        QelCsProxyTransportCommonDestruct(&t->head.common);
        return nullptr;
    }
    t->head.common.sendRequest = SendRequest;
    // The members are set up one by one rather than by a constructor, so placement new starts the
    // atomic's lifetime. Unset and none both lead to a first request without credentials.
    new (&t->rememberedScheme)
        std::atomic<int32_t>(withAuth ? QEL_CS_WEBPROXY_SCHEME_UNSET : QEL_CS_WEBPROXY_SCHEME_NONE);
    // The slots are positional and must follow the field order of QelCsProxyStreamSlots. Static
    // storage keeps the table's address valid after this function returns.
    static const QelCsProxyStreamSlots kSlots = {
        CreateSocket,   DestroySocket,     SocketCreateConnection, SocketDestroyConnection,
        ConnectionSend, ConnectionSendMsg, ReceiverNewConnection,  ReceiverProcessData};
    // Filling the tables comes last, when the register name exists and no later step can fail.
    QelCsProxyStreamTablesConstruct(&t->head, QelStringGetCStr(&t->registerName), &kSlots,
                                    &t->transportTable, &t->socketTable, &t->connectionTable,
                                    &t->receiverTable);
    QEL_LOG_INFO(Log(),
                 "Web Proxy transport %p constructed (registerName:%s, proxyaddress:%s, "
                 "useTls:%d, useTls12Only:%d, caList=%s)",
                 static_cast<void*>(t), QelStringGetCStr(&t->registerName),
                 QelStringGetCStr(proxyAddress), useTls ? 1 : 0, tls12Only ? 1 : 0,
                 caList ? QelStringGetCStr(caList) : "NULL");
    return t;
}

// Takes things down in the reverse of their construction, the tables before the name they were
// built with. Sockets and connections must be gone by then, since they refer to tables and strings
// inside the transport.
void QelCsWebProxyTransportDestruct(QelCsWebProxyTransport* t)
{
    if (!t)
        return;
    QEL_LOG_INFO(Log(), "Destructing Web Proxy transport %p", static_cast<void*>(t));
    QelCsProxyTablesDestruct(&t->head, &t->transportTable, &t->socketTable, &t->connectionTable,
                             &t->receiverTable);
    QelStringDestruct(&t->registerName);
    DestructAuthInfo(t);
    QelStringDestruct(&t->proxyAddressText);
    QelCsProxyTransportCommonDestruct(&t->head.common);
}

QelTransport* QelCsWebProxyTransportGetTransport(QelCsWebProxyTransport* t)
{
    return t ? &t->head.base : nullptr;
}

// Negotiate is reported as unavailable, so the constructor leaves it disallowed and the parser is
// told not to choose it.
bool QelCsWebProxyNegotiateIsAvail()
{
    return false;
}

// SendConnectRequest takes the null result as a failed construct and gives up the request.
QelCsWebProxyNegotiateSession* QelCsWebProxyNegotiateSessionConstruct(const QelString*,
                                                                      QelAllocator*)
{
    return nullptr;
}

// Nothing to release, as no session is ever constructed.
void QelCsWebProxyNegotiateSessionDestruct(QelCsWebProxyNegotiateSession*) {}

// Fails without touching the token or the completion flag, which fits the caller: it destructs the
// token on success alone.
bool QelCsWebProxyNegotiateSessionConstructToken(QelCsWebProxyNegotiateSession*, const QelString*,
                                                 QelString*, bool*)
{
    return false;
}
