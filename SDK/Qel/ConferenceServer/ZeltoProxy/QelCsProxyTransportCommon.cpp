/*
 * Shared base for transports that reach destinations through a proxy server. Addresses, sockets
 * and connections here wrap counterparts from an inner transport, which is either plain TCP or TLS
 * layered over it. A wrapped address carries the destination text, the inner address and the proxy
 * server's address. Each socket puts its own receiver between the inner socket and the user's
 * receiver, so a finished inner connect first triggers the proxy request, and the user sees the
 * connection as in progress until its state is open. The connection mutex guards that state, and
 * the user's receiver is called after the mutex is released.
 */
#include "QelCsProxyTransportCommon.h"

#include <cstddef>
#include <cstring>

#include "SDK/Qel/Utils/QelListT.h"

namespace
{

// Applied when TLS is used without a caller's CA list; QelCsProxyTransportCommonConstruct copies
// it into c->cipherList.
constexpr char kCipherList[] = "HIGH+AES:eNULL:!aNULL";

// Needs all three members constructed, so half-built data has to be unwound by hand instead. The
// allocator pointer lives inside the block being released, which is why deallocation comes last.
void DataDestroy(QelCsProxyAddressData* d)
{
    QelStringDestruct(&d->text);
    QelTransportAddressDestruct(&d->innerAddress);
    QelTransportAddressDestruct(&d->proxyServerAddress);
    QelAllocatorDeallocate(d->allocator, d, sizeof(*d));
}

} // namespace

// Picks the branch by caListGiven and not by the list's length, because caList is
// default-constructed even when the caller passed none. A list that was given but is empty
// therefore still takes the first branch. On false the address may be partly configured, and the
// caller has to destruct it.
bool QelCsProxyApplyTlsSettings(QelCsProxyTransportCommon* c, QelTransportAddress* inner)
{
    if (c->caListGiven)
    {
        if (!QelCsTlsTransportAddressSetTlsInfo(inner, nullptr, nullptr, nullptr, &c->caList, 0, 1))
            return false;
        // Host name checking goes together with a given CA list; the other branch sets the cipher
        // list instead.
        QelCsTlsTransportAddressEnableVerifyHostName(inner);
    }
    else if (!QelCsTlsTransportAddressSetTlsInfo(inner, nullptr, nullptr, nullptr, nullptr, 0, 0) ||
             !QelCsTlsTransportAddressSetTlsCipherList(inner, &c->cipherList))
        return false;
    QelCsTlsTransportAddressSetTlsVersions(inner, c->tls12Only);
    return true;
}

// Returns the full text length even when the copy is cut, so a caller can detect truncation and
// retry with a larger buffer. With a text of 10 characters and a size of 4, it writes 3 characters
// and a terminator and returns 10. A null text yields an empty string and 0.
size_t QelCsProxyCopyText(const QelString* text, char* buffer, size_t size)
{
    const size_t length = text ? QelStringGetLength(text) : 0;
    if (buffer && size)
    {
        // One byte is kept for the terminator. A length equal to the size is already too long: 8
        // characters into 8 bytes copies 7.
        const size_t n = length < size ? length : size - 1;
        // Also keeps QelStringGetCStr from being called on a null text, since that case has length
        // 0.
        if (n)
            std::memcpy(buffer, QelStringGetCStr(text), n);
        buffer[n] = '\0';
    }
    return length;
}

// The framer's send callback. The sendData given to the framer must be the inner connection
// itself, not the proxy connection around it, because the cast is unchecked. Null makes the send
// fail.
bool QelCsProxyFramerSendToInner(QelStreamFramer*, const struct iovec* buffers, size_t count,
                                 void* sendData)
{
    auto* inner = static_cast<QelTransportConnection*>(sendData);
    return inner && QelTransportConnectionSendMsg(inner, buffers, count);
}

// Returns 0 on success, 1 if the default address could not be built and 2 if the TLS settings
// failed. The caller owns the address on 0 alone; after 1 or 2 there is nothing left to destruct.
int QelCsProxyInnerLocalAddress(QelCsProxyTransportCommon* c, QelTransportAddress* address)
{
    if (!QelTransportAddressConstructDefault(address, c->inner))
        return 1;
    if (c->useTls && !QelCsProxyApplyTlsSettings(c, address))
    {
        QelTransportAddressDestruct(address);
        return 2;
    }
    return 0;
}

namespace
{

// The text of an inner address, however long.
bool InnerText(const QelTransportAddress* inner, QelString* text, QelAllocator* allocator)
{
    char buffer[256];
    const size_t length = QelTransportAddressGetAddressAsStr(inner, buffer, sizeof(buffer));
    // The returned length is taken as the whole text's length, without the terminator. 255
    // characters fit the buffer exactly, while 256 would lose the last one and so take the longer
    // path below.
    if (length < sizeof(buffer))
        return QelStringConstructCStrLen(text, buffer, length, allocator) != nullptr;
    if (!QelStringConstructDefault(text, allocator))
        return false;
    // The string must have its final length before the text is written straight into its storage
    // below.
    if (!QelStringResize(text, length, "\0"))
    {
        QelStringDestruct(text);
        return false;
    }
    // The size counts the terminator, so all the characters fit. This second call repeats the
    // formatting, this time with enough room.
    QelTransportAddressGetAddressAsStr(inner, const_cast<char*>(QelStringGetCStr(text)),
                                       length + 1);
    return true;
}

} // namespace

// On false everything built so far has been undone, so QelCsProxyTransportCommonDestruct must be
// called only after true. The caller's CA list is copied. This does not set sendRequest, which
// QelCsProxyReceiverConnectComplete calls, so the owner has to supply it.
bool QelCsProxyTransportCommonConstruct(QelCsProxyTransportCommon* c, QelTransport* self,
                                        QelTransport* tcp, bool useTls, bool tls12Only,
                                        const QelString* caList, const QelString* proxyAddress,
                                        QelAllocator* allocator, QelLogCategory log,
                                        const QelCsProxyLogNames* names, bool parseTextAsAddress)
{
    c->names = names;
    const char* errorPrefix = names->constructPrefix;
    c->self = self;
    c->allocator = allocator;
    c->tcp = tcp;
    // Stays the TCP transport without TLS; otherwise it is replaced below once the TLS transport
    // exists.
    c->inner = tcp;
    c->useTls = useTls ? 1 : 0;
    c->tls12Only = tls12Only ? 1 : 0;
    c->caListGiven = caList ? 1 : 0;
    c->log = log;
    c->parseTextAsAddress = parseTextAsAddress;
    if (useTls)
    {
        // Nothing else has been built at this point, so a failure can return without cleanup.
        if (!QelCsTlsTransportConstruct(&c->tls, nullptr, tcp, nullptr, allocator))
        {
            QEL_LOG_ERROR(log, "%sTlsTransportConstruct failed.", errorPrefix);
            return false;
        }
        // Has to happen before the proxy address is parsed below, because that address is built
        // for c->inner.
        c->inner = QelCsTlsTransportGetTransport(&c->tls);
    }
    const char* failure = nullptr;
    // These record which strings exist, so the cleanup destroys just those. If the cipher string
    // fails, caBuilt is true and ciphersBuilt false, and only the CA list and any TLS transport
    // are undone. The proxy address needs no flag because it is the last step.
    bool caBuilt = false, ciphersBuilt = false;
    // Built even when no list was given, so the destructor needs no condition; caListGiven
    // remembers the difference.
    caBuilt = caList ? QelStringConstructCopy(&c->caList, caList) != nullptr
                     : QelStringConstructDefault(&c->caList, allocator) != nullptr;
    if (!caBuilt)
        failure = "String construct of caList failed.";
    else if (!(ciphersBuilt = QelStringConstructCStr(&c->cipherList, kCipherList, allocator)))
        failure = "String construct of ciphers failed.";
    else if (!QelTransportAddressConstructFromString(&c->proxyAddress, c->inner,
                                                     QelStringGetCStr(proxyAddress),
                                                     QelStringGetLength(proxyAddress)))
        failure = "TransportAddressConstructFromString failed.";
    if (!failure)
        return true;
    QEL_LOG_ERROR(log, "%s%s", errorPrefix, failure);
    if (ciphersBuilt)
        QelStringDestruct(&c->cipherList);
    if (caBuilt)
        QelStringDestruct(&c->caList);
    if (useTls)
        QelCsTlsTransportDestruct(&c->tls);
    return false;
}

// Reverse order of construction. The proxy address was built on c->inner, which may be the TLS
// transport, so that transport goes last.
void QelCsProxyTransportCommonDestruct(QelCsProxyTransportCommon* c)
{
    QelTransportAddressDestruct(&c->proxyAddress);
    QelStringDestruct(&c->cipherList);
    QelStringDestruct(&c->caList);
    if (c->useTls)
        QelCsTlsTransportDestruct(&c->tls);
}

// Gives null for a null address or one that belongs to another transport. The comparison with
// c->self is what justifies the cast, since another transport's plug-in data would have a
// different layout.
QelCsProxyAddressData* QelCsProxyAddressGetData(const QelCsProxyTransportCommon* c,
                                                const QelTransportAddress* address)
{
    if (!address || address->transport != c->self)
        return nullptr;
    return static_cast<QelCsProxyAddressData*>(QelTransportAddressGetPlugInData(address));
}

// Builds the private data of an address that already exists. A null innerAddress means the inner
// transport's default address, and a null text means the text is derived from the inner address.
// Inputs are copied, so the caller keeps its own. On success the address owns the data; on failure
// each step releases what the earlier ones built.
bool QelCsProxyAddressCreate(QelCsProxyTransportCommon* c, QelTransportAddress* address,
                             const QelTransportAddress* proxyServerAddress,
                             const QelTransportAddress* innerAddress, const char* text,
                             size_t textLength, QelAllocator* allocator)
{
    auto* d = static_cast<QelCsProxyAddressData*>(
        QelAllocatorAllocate(allocator, sizeof(QelCsProxyAddressData)));
    if (!d)
        return false;
    d->allocator = allocator;
    if (!QelTransportAddressConstructCopy(&d->proxyServerAddress, proxyServerAddress))
    {
        QEL_LOG_ERROR(c->log, "%sTransportAddressConstructCopy failed.", c->names->addressPrefix);
        QelAllocatorDeallocate(allocator, d, sizeof(*d));
        return false;
    }
    if (!(innerAddress ? QelTransportAddressConstructCopy(&d->innerAddress, innerAddress)
                       : QelTransportAddressConstructDefault(&d->innerAddress, c->inner)))
    {
        QEL_LOG_ERROR(c->log, "%sTransportAddressConstruct failed.", c->names->addressPrefix);
        QelTransportAddressDestruct(&d->proxyServerAddress);
        QelAllocatorDeallocate(allocator, d, sizeof(*d));
        return false;
    }
    // Runs after both ways of making the inner address, so a copied one also gets this transport's
    // settings.
    if (c->useTls && !QelCsProxyApplyTlsSettings(c, &d->innerAddress))
    {
        QEL_LOG_ERROR(c->log,
                      "%sTlsTransportAddressSetTlsInfo or TlsTransportAddressSetTlsCipherList "
                      "failed.",
                      c->names->addressPrefix);
        QelTransportAddressDestruct(&d->innerAddress);
        QelTransportAddressDestruct(&d->proxyServerAddress);
        QelAllocatorDeallocate(allocator, d, sizeof(*d));
        return false;
    }
    // Given text wins over the inner address's own text, which preserves a host name as the caller
    // wrote it. textLength sets its extent.
    if (!(text ? QelStringConstructCStrLen(&d->text, text, textLength, allocator) != nullptr
               : InnerText(&d->innerAddress, &d->text, allocator)))
    {
        QEL_LOG_ERROR(c->log, "%sCould not construct the address string.", c->names->addressPrefix);
        QelTransportAddressDestruct(&d->innerAddress);
        QelTransportAddressDestruct(&d->proxyServerAddress);
        QelAllocatorDeallocate(allocator, d, sizeof(*d));
        return false;
    }
    // From here the data belongs to the address and is released through FreeAddressPlugInData. If
    // the hand-over fails, all members exist, so DataDestroy can do the whole cleanup.
    if (!QelTransportAddressSetPlugInData(address, d))
    {
        DataDestroy(d);
        return false;
    }
    // Text that does not parse as a socket address, such as a host name, skips this step, and the
    // address is still created successfully.
    QelSocketAddress parsed;
    if (c->parseTextAsAddress && QelStringGetLength(&d->text) > 0 &&
        QelSocketAddressConstructCStrLen(&parsed, QelStringGetCStr(&d->text),
                                         QelStringGetLength(&d->text)))
        QelTransportAddressSetAddress(address, &parsed);
    return true;
}

// Turns an inner address into one of this transport, with the configured proxy server and text
// taken from the inner address. The address must be unconstructed on entry, and after false it is
// so again. The caller still has to destruct its own innerAddress.
bool QelCsProxyAddressWrap(QelCsProxyTransportCommon* c, QelTransportAddress* address,
                           const QelTransportAddress* innerAddress)
{
    if (!QelTransportAddressConstructInternal_(address, c->self))
        return false;
    if (!QelCsProxyAddressCreate(c, address, &c->proxyAddress, innerAddress, nullptr, 0,
                                 c->allocator))
    {
        QelTransportAddressDestruct(address);
        return false;
    }
    return true;
}

namespace
{

// The cast relies on base being at the start of the head: QelCsProxyStreamTablesConstruct
// registers &head->base as the transport.
QelCsProxyTransportCommon* CommonOf(QelTransport* t)
{
    return &reinterpret_cast<QelCsProxyTransportHead*>(t)->common;
}

bool ConstructDefaultAddress(QelTransport* t, QelTransportAddress* address)
{
    QelCsProxyTransportCommon* c = CommonOf(t);
    return QelCsProxyAddressCreate(c, address, &c->proxyAddress, nullptr, nullptr, 0, c->allocator);
}

bool ConstructAddressFromSocketAddress(QelTransport* t, QelTransportAddress* address,
                                       const QelSocketAddress* socketAddress)
{
    QelCsProxyTransportCommon* c = CommonOf(t);
    QelTransportAddress inner;
    if (!QelTransportAddressConstructFromSocketAddress(&inner, c->inner, socketAddress))
        return false;
    const bool ok =
        QelCsProxyAddressCreate(c, address, &c->proxyAddress, &inner, nullptr, 0, c->allocator);
    // Create made its own copy, so the temporary is released whether or not it succeeded.
    QelTransportAddressDestruct(&inner);
    return ok;
}

bool ConstructAddressFromString(QelTransport* t, QelTransportAddress* address, const char* text,
                                size_t length)
{
    QelCsProxyTransportCommon* c = CommonOf(t);
    // A destination the inner transport cannot parse (a host name that does
    // not resolve here) still goes to the proxy as it was given.
    QelTransportAddress inner;
    const bool haveInner =
        QelTransportAddressConstructFromString(&inner, c->inner, text, length) != nullptr;
    // The text is passed on even when the inner transport parsed it. For "host.example:443" that
    // does not resolve, the inner address is the default one, while the text still reads
    // "host.example:443" for the proxy.
    const bool ok = QelCsProxyAddressCreate(
        c, address, &c->proxyAddress, haveInner ? &inner : nullptr, text, length, c->allocator);
    if (haveInner)
        QelTransportAddressDestruct(&inner);
    return ok;
}

// Takes the proxy server address and allocator from the source data, not from the transport, so a
// copy keeps the proxy its source was made with. The TLS settings are applied again from the
// transport.
bool CopyAddressPlugInData(QelTransport* t, QelTransportAddress* destination,
                           const QelTransportAddress*, void* sourcePlugInData)
{
    const auto* s = static_cast<const QelCsProxyAddressData*>(sourcePlugInData);
    return QelCsProxyAddressCreate(CommonOf(t), destination, &s->proxyServerAddress,
                                   &s->innerAddress, QelStringGetCStr(&s->text),
                                   QelStringGetLength(&s->text), s->allocator);
}

void FreeAddressPlugInData(QelTransport*, QelTransportAddress*, void* plugInData)
{
    if (plugInData)
        DataDestroy(static_cast<QelCsProxyAddressData*>(plugInData));
}

// An address without data of this transport gives an empty string and length 0.
size_t GetAddressAsString(QelTransport* t, const QelTransportAddress* address, char* buffer,
                          size_t size)
{
    const QelCsProxyAddressData* d = QelCsProxyAddressGetData(CommonOf(t), address);
    return QelCsProxyCopyText(d ? &d->text : nullptr, buffer, size);
}

} // namespace

// Only socket creation, socket destruction and the name differ between proxies; the address
// functions above serve them all.
void QelCsProxyTransportPlugInConstruct(QelTransportPlugIn* table,
                                        QelTransportCreateSocketFn createSocket,
                                        QelTransportDestroySocketFn destroySocket, const char* name)
{
    QelTransportPlugInConstruct(
        table, createSocket, nullptr, destroySocket, ConstructDefaultAddress,
        ConstructAddressFromSocketAddress, ConstructAddressFromString, CopyAddressPlugInData,
        FreeAddressPlugInData, GetAddressAsString, name, true, false, false);
}

// Generates the list functions used below. The elements are pointers, so removing one from the
// list does not release its buffer.
QEL_LIST_DEFINE(QelCsProxyQueuedPtr)

bool QelCsProxyQueuePush(QelList_QelCsProxyQueuedPtr* queue, QelDataBuffer* buffer,
                         QelAllocator* allocator)
{
    // Lets a caller pass the result of a failed creation straight in. It also keeps null out of
    // the queue, which QelCsProxyQueueClear depends on.
    if (!buffer)
        return false;
    if (!QelList_QelCsProxyQueuedPtrPushBack(queue, &buffer))
    {
        // The push takes ownership in either case, so the caller must not use or free the buffer
        // after false.
        QelCsProxyQueuedFree(buffer, allocator);
        return false;
    }
    return true;
}

// The caller owns the returned buffer and releases it with QelCsProxyQueuedFree. Null means the
// queue is empty.
QelDataBuffer* QelCsProxyQueuePop(QelList_QelCsProxyQueuedPtr* queue)
{
    if (QelList_QelCsProxyQueuedPtrEmpty(queue))
        return nullptr;
    // The pointer is copied out first, because Front refers to storage inside the list that
    // PopFront removes.
    QelDataBuffer* b = *QelList_QelCsProxyQueuedPtrFront(queue);
    QelList_QelCsProxyQueuedPtrPopFront(queue);
    return b;
}

// Releases both the contents and the buffer object, so the object itself must have come from this
// same allocator.
void QelCsProxyQueuedFree(QelDataBuffer* buffer, QelAllocator* allocator)
{
    QelDataBufferDestruct(buffer);
    QelAllocatorDeallocate(allocator, buffer, sizeof(*buffer));
}

// Null ends the loop, which works as an end mark because QelCsProxyQueuePush refuses null buffers.
void QelCsProxyQueueClear(QelList_QelCsProxyQueuedPtr* queue, QelAllocator* allocator)
{
    while (QelDataBuffer* b = QelCsProxyQueuePop(queue))
        QelCsProxyQueuedFree(b, allocator);
}

namespace
{

typedef QelCsProxyConnectionHead Head;

Head* HeadOf(QelTransportConnection* c)
{
    return reinterpret_cast<Head*>(c);
}

// Call with the mutex held. Before the proxy has accepted the connection the inner one may already
// exist and be connected, yet it is hidden here so that callers do not mistake it for a usable
// tunnel.
QelTransportConnection* OpenInner(Head* h)
{
    return h->state == QEL_CS_PROXY_STATE_OPEN ? h->inner : nullptr;
}

// Once open, the inner connection's own status is reported. While connecting or waiting for the
// proxy's answer the result is in progress, even if the inner connection is already established.
QelConnectionStatus GetStatus(QelTransportConnection* connection)
{
    Head* h = HeadOf(connection);
    QelMutexLocker lock(&h->mutex);
    if (QelTransportConnection* inner = OpenInner(h))
        return QelTransportConnectionGetStatus(inner);
    return h->state == QEL_CS_PROXY_STATE_CLOSED ? QEL_CONNECTIONSTATUS_CLOSED
                                                 : QEL_CONNECTIONSTATUS_INPROGRESS;
}

// Acts in the open state alone; in the other states it returns without touching the inner
// connection.
void ShutDown(QelTransportConnection* connection)
{
    Head* h = HeadOf(connection);
    QelMutexLocker lock(&h->mutex);
    QelTransportConnection* inner = OpenInner(h);
    if (!inner)
        return;
    QEL_LOG_INFO(h->common->log, "%s connection %p (base %p) shutting down",
                 h->common->names->connectionName, static_cast<void*>(h),
                 static_cast<void*>(&h->base));
    QelTransportConnectionShutDown(inner);
}

// Fails until the connection is open. The result is an address of this transport, not of the inner
// one, and the caller destructs it after true.
bool WrapInnerAddress(Head* h, QelTransportAddress* address, bool remote)
{
    QelMutexLocker lock(&h->mutex);
    QelTransportConnection* inner = OpenInner(h);
    if (!inner)
        return false;
    QelTransportAddress a;
    if (!(remote ? QelTransportConnectionGetRemoteAddress(inner, &a)
                 : QelTransportConnectionGetLocalAddress(inner, &a)))
        return false;
    const bool ok = QelCsProxyAddressWrap(h->common, address, &a);
    QelTransportAddressDestruct(&a);
    return ok;
}

bool GetLocalAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    return WrapInnerAddress(HeadOf(connection), address, false);
}

bool GetRemoteAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    return WrapInnerAddress(HeadOf(connection), address, true);
}

// Writes an empty string and returns 0 when the connection is not open, so the buffer can be read
// either way.
size_t GetRemoteAddressStr(QelTransportConnection* connection, char* buffer, size_t size)
{
    Head* h = HeadOf(connection);
    QelMutexLocker lock(&h->mutex);
    QelTransportConnection* inner = OpenInner(h);
    if (!inner)
    {
        if (buffer && size)
            buffer[0] = '\0';
        return 0;
    }
    return QelTransportConnectionGetRemoteAddressStr(inner, buffer, size);
}

// Forwarded to the inner connection unless the connection is closed.
template <class F> bool Forward(QelTransportConnection* connection, F call)
{
    // Unlike OpenInner, this accepts the connecting and request-sent states, so buffer sizes and
    // precedence can be set before the proxy has answered. The call runs before the lock is
    // released, which keeps the inner pointer valid and lets the lambdas below capture by
    // reference.
    Head* h = HeadOf(connection);
    QelMutexLocker lock(&h->mutex);
    if (h->state == QEL_CS_PROXY_STATE_CLOSED || !h->inner)
        return false;
    return call(h->inner);
}

bool GetSendBufferSize(QelTransportConnection* c, size_t* size)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionGetSendBufferSize(i, size); });
}

bool SetSendBufferSize(QelTransportConnection* c, size_t size)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionSetSendBufferSize(i, size); });
}

bool GetRecvBufferSize(QelTransportConnection* c, size_t* size)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionGetRecvBufferSize(i, size); });
}

bool SetRecvBufferSize(QelTransportConnection* c, size_t size)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionSetRecvBufferSize(i, size); });
}

bool GetPrecedence(QelTransportConnection* c, int32_t* precedence)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionGetPrecedence(i, precedence); });
}

bool SetPrecedence(QelTransportConnection* c, int32_t precedence)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionSetPrecedence(i, precedence); });
}

bool GetBackgroundable(QelTransportConnection* c, bool* backgroundable)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionGetBackgroundable(i, backgroundable); });
}

bool SetBackgroundable(QelTransportConnection* c, bool backgroundable)
{
    return Forward(c, [&](QelTransportConnection* i)
                   { return QelTransportConnectionSetBackgroundable(i, backgroundable); });
}

} // namespace

// Sending is supplied by each proxy kind, while the status, address and option functions above are
// shared.
void QelCsProxyConnectionPlugInConstruct(QelTransportConnectionPlugIn* table,
                                         QelTransportConnectionSendFn send,
                                         QelTransportConnectionSendMsgFn sendMsg)
{
    QelTransportConnectionPlugInConstruct(
        table, GetStatus, ShutDown, send, sendMsg, GetLocalAddress, GetRemoteAddress,
        GetRemoteAddressStr, GetSendBufferSize, SetSendBufferSize, GetRecvBufferSize,
        SetRecvBufferSize, GetPrecedence, SetPrecedence, GetBackgroundable, SetBackgroundable);
}

namespace
{

typedef QelCsProxySocketHead SocketHead;

SocketHead* SocketHeadOf(QelTransportSocket* s)
{
    return reinterpret_cast<SocketHead*>(s);
}

void SocketStart(QelTransportSocket* socket, QelTransportReceiver* receiver)
{
    SocketHead* s = SocketHeadOf(socket);
    QEL_LOG_INFO(s->common->log, "%s socket %p (base %p) starting", s->common->names->socketName,
                 static_cast<void*>(s), static_cast<void*>(&s->base));
    // Set before the inner socket starts, because its events may arrive at once and are passed on
    // through this pointer.
    s->userReceiver = receiver;
    QelTransportSocketStart(s->innerSocket, &s->receiver);
}

void SocketStop(QelTransportSocket* socket)
{
    SocketHead* s = SocketHeadOf(socket);
    QEL_LOG_INFO(s->common->log, "%s socket %p (base %p) stopping", s->common->names->socketName,
                 static_cast<void*>(s), static_cast<void*>(&s->base));
    // Stops the inner socket before clearing the user's receiver, the reverse of SocketStart, so
    // events delivered up to the stop still find it.
    QelTransportSocketStop(s->innerSocket);
    s->userReceiver = nullptr;
}

bool SocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address)
{
    SocketHead* s = SocketHeadOf(socket);
    QelTransportAddress inner;
    if (!QelTransportSocketGetLocalAddress(s->innerSocket, &inner))
        return false;
    const bool ok = QelCsProxyAddressWrap(s->common, address, &inner);
    QelTransportAddressDestruct(&inner);
    return ok;
}

bool SocketGetPrecedence(QelTransportSocket* socket, int32_t* precedence)
{
    return QelTransportSocketGetPrecedence(SocketHeadOf(socket)->innerSocket, precedence);
}

bool SocketSetPrecedence(QelTransportSocket* socket, int32_t precedence)
{
    return QelTransportSocketSetPrecedence(SocketHeadOf(socket)->innerSocket, precedence);
}

// Accepts any destination, because the inner socket talks to the proxy server.
// QelCsProxySocketCreate checks compatibility with that server's address instead.
bool SocketCheckAddressCompatibility(QelTransportSocket*, const QelTransportAddress*)
{
    return true;
}

} // namespace

// The size is that of the proxy's whole socket structure, which must begin with a SocketHead;
// QelCsProxySocketFree needs the same value. A local address that is null or from another
// transport gives null, as does any failing step, with everything already built undone.
QelCsProxySocketHead* QelCsProxySocketCreate(QelCsProxyTransportCommon* c,
                                             const QelTransportAddress* local, size_t size,
                                             const QelTransportSocketPlugIn* socketTable,
                                             const QelTransportReceiverPlugIn* receiverTable)
{
    const QelCsProxyAddressData* d = QelCsProxyAddressGetData(c, local);
    if (!d)
        return nullptr;
    auto* s = static_cast<SocketHead*>(QelAllocatorAllocate(c->allocator, size));
    if (!s)
        return nullptr;
    // Clears the proxy's own fields behind the head too, and leaves userReceiver null until
    // SocketStart.
    std::memset(static_cast<void*>(s), 0, size);
    s->common = c;
    s->innerSocket = QelTransportCreateSocket(c->inner, &d->innerAddress);
    if (!s->innerSocket)
    {
        QEL_LOG_ERROR(c->log, "%sTransportCreateSocket failed.", c->names->createSocketPrefix);
        QelAllocatorDeallocate(c->allocator, s, size);
        return nullptr;
    }
    // The inner socket will connect to the proxy server, so that is the address it has to suit,
    // not the final destination.
    if (!QelTransportSocketCheckAddressCompatibility(s->innerSocket, &d->proxyServerAddress))
    {
        QEL_LOG_ERROR(c->log, "%sSocket address not compatible with %s address.",
                      c->names->createSocketPrefix, c->names->proxyKind);
        QelTransportDestroySocket(c->inner, s->innerSocket);
        QelAllocatorDeallocate(c->allocator, s, size);
        return nullptr;
    }
    // The bases are built last, so the failure paths above need to release just the inner socket
    // and the memory.
    QelTransportReceiverConstructBase(&s->receiver, receiverTable);
    QelTransportSocketConstructBase(&s->base, socketTable);
    return s;
}

// The inner socket goes first, since it was started with &s->receiver and that receiver must
// outlive it. The common pointer is read up front because the block holding it is freed at the
// end.
void QelCsProxySocketFree(QelCsProxySocketHead* s, size_t size)
{
    QelCsProxyTransportCommon* c = s->common;
    QelTransportDestroySocket(c->inner, s->innerSocket);
    QelTransportReceiverDestructBase(&s->receiver);
    QelTransportSocketDestructBase(&s->base);
    QelAllocatorDeallocate(c->allocator, s, size);
}

// The receiver is embedded within the socket head, so its offset is subtracted to find the start.
// If it lay 40 bytes in, the head would begin at r - 40. Only a receiver inside a SocketHead may
// be passed.
QelCsProxySocketHead* QelCsProxySocketOfReceiver(QelTransportReceiver* r)
{
    return reinterpret_cast<SocketHead*>(reinterpret_cast<char*>(r) -
                                         offsetof(SocketHead, receiver));
}

void QelCsProxySocketPlugInConstruct(QelTransportSocketPlugIn* table,
                                     QelTransportSocketCreateConnectionFn createConnection,
                                     QelTransportSocketDestroyConnectionFn destroyConnection)
{
    QelTransportSocketPlugInConstruct(table, SocketStart, SocketStop, createConnection,
                                      destroyConnection, SocketGetLocalAddress, nullptr, nullptr,
                                      nullptr, nullptr, SocketGetPrecedence, SocketSetPrecedence,
                                      SocketCheckAddressCompatibility);
}

// Handles the end of the inner connect, with the proxy connection as the inner one's user data.
// Success does not reach the user here: it moves the state on and sends the proxy request. A
// failed connect or request is reported to the user as a failed connect.
void QelCsProxyReceiverConnectComplete(QelTransportReceiver*, QelTransportConnection* inner,
                                       void* userData, bool success)
{
    auto* c = static_cast<QelCsProxyConnectionHead*>(userData);
    const QelCsProxyTransportCommon* common = c->common;
    QelMutexLock(&c->mutex);
    // An event for an inner connection that this object does not currently hold is ignored.
    if (inner != c->inner)
    {
        QelMutexUnlock(&c->mutex);
        return;
    }
    // If a close was handled first, it has already reported the failure, so a late completion
    // leaves the state closed without a second callback.
    if (c->state != QEL_CS_PROXY_STATE_CONNECTING)
    {
        c->state = QEL_CS_PROXY_STATE_CLOSED;
        QelMutexUnlock(&c->mutex);
        return;
    }
    QEL_LOG_INFO(common->log, "%s connection %p (base %p) complete (success = %d)",
                 common->names->connectionName, static_cast<void*>(c), static_cast<void*>(&c->base),
                 success ? 1 : 0);
    if (success)
    {
        // Set before sending, so whoever takes the mutex next finds the state that matches a
        // request under way. sendRequest runs with the mutex held.
        c->state = QEL_CS_PROXY_STATE_REQUEST_SENT;
        if (common->sendRequest(c))
        {
            QelMutexUnlock(&c->mutex);
            return;
        }
        QEL_LOG_ERROR(common->log, "ProxyReceiverConnectComplete: SendConnectRequest failed.");
    }
    c->state = QEL_CS_PROXY_STATE_CLOSED;
    // Read under the lock but called after unlocking, because the user's callback may call back
    // into functions such as GetStatus that take the same mutex. It is null once the socket has
    // been stopped.
    QelTransportReceiver* r = c->socket->userReceiver;
    QelMutexUnlock(&c->mutex);
    if (r)
        QelTransportReceiverConnectComplete(r, &c->base, c->userData, false);
}

void QelCsProxyReceiverConnectionClosed(QelTransportReceiver*, QelTransportConnection* inner,
                                        void* userData)
{
    auto* c = static_cast<QelCsProxyConnectionHead*>(userData);
    const QelCsProxyTransportCommon* common = c->common;
    QelMutexLock(&c->mutex);
    if (inner != c->inner)
    {
        QelMutexUnlock(&c->mutex);
        return;
    }
    QEL_LOG_INFO(common->log, "%s connection %p (base %p) closed", common->names->connectionName,
                 static_cast<void*>(c), static_cast<void*>(&c->base));
    // The old state decides what the user hears, and replacing it under the lock means a second
    // close finds it closed and reports nothing.
    const int32_t old = c->state;
    c->state = QEL_CS_PROXY_STATE_CLOSED;
    QelTransportReceiver* r = c->socket->userReceiver;
    QelMutexUnlock(&c->mutex);
    if (!r)
        return;
    // An open connection was already announced, so its end is a close. From connecting or request
    // sent, the user is still waiting for a result and gets a failed connect instead. For example,
    // a proxy that hangs up before answering leads to ConnectComplete with false, not to
    // ConnectionClosed.
    if (old == QEL_CS_PROXY_STATE_OPEN)
        QelTransportReceiverConnectionClosed(r, &c->base, c->userData);
    else if (old != QEL_CS_PROXY_STATE_CLOSED)
    {
        if (old == QEL_CS_PROXY_STATE_CONNECTING)
            QEL_LOG_ERROR(common->log, "ProxyReceiverConnectionClosed: Received close on "
                                       "connection which has not yet completed.");
        QelTransportReceiverConnectComplete(r, &c->base, c->userData, false);
    }
}

// ---------------------------------------------------------------- the whole transport

void QelCsProxyReceiverIgnorePacket(QelTransportReceiver*, QelTransportSocket*, const uint8_t*,
                                    size_t, QelTransport*, const QelTransportAddress*,
                                    const QelTransportPacketInfo*)
{
}

// Fills the four tables from the shared functions and the proxy's slots, then ties the head to its
// transport table. The head refers to that table, so the tables have to live until
// QelCsProxyTablesDestruct.
void QelCsProxyStreamTablesConstruct(QelCsProxyTransportHead* head, const char* name,
                                     const QelCsProxyStreamSlots* slots,
                                     QelTransportPlugIn* transportTable,
                                     QelTransportSocketPlugIn* socketTable,
                                     QelTransportConnectionPlugIn* connectionTable,
                                     QelTransportReceiverPlugIn* receiverTable)
{
    QelCsProxyTransportPlugInConstruct(transportTable, slots->createSocket, slots->destroySocket,
                                       name);
    QelCsProxySocketPlugInConstruct(socketTable, slots->createConnection, slots->destroyConnection);
    QelCsProxyConnectionPlugInConstruct(connectionTable, slots->send, slots->sendMsg);
    QelTransportReceiverPlugInConstruct(
        receiverTable, slots->newConnection, QelCsProxyReceiverConnectComplete,
        QelCsProxyReceiverConnectionClosed, slots->processData, QelCsProxyReceiverIgnorePacket);
    QelTransportConstructBase(&head->base, transportTable);
}

// The transport base goes first because it uses the transport table; the tables then follow in the
// reverse of their construction order.
void QelCsProxyTablesDestruct(QelCsProxyTransportHead* head, QelTransportPlugIn* transportTable,
                              QelTransportSocketPlugIn* socketTable,
                              QelTransportConnectionPlugIn* connectionTable,
                              QelTransportReceiverPlugIn* receiverTable)
{
    QelTransportDestructBase(&head->base);
    QelTransportReceiverPlugInDestruct(receiverTable);
    QelTransportConnectionPlugInDestruct(connectionTable);
    QelTransportSocketPlugInDestruct(socketTable);
    QelTransportPlugInDestruct(transportTable);
}
