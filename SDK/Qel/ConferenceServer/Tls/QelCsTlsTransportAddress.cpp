// TLS data of transport addresses: creation, the address slots of the
// transport table, and the setters.
#include <cstring>

#include "QelCsTls.h"
#include "QelCsTlsTransport.h"
#include "QelCsTlsTransportInternal.h"
#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

// Manages the TLS settings that a transport address carries as plug-in data, wrapped around an
// address of the inner transport. Creation builds a block with empty settings, attaches it to the
// address and from then on leaves it to the address, whose copy and free slots duplicate and
// release it. The setters fetch the block through one checked lookup and change it in place, so an
// address must have been created or parsed before settings can be applied. Parsing from text also
// fills in the destination host name. Nothing here takes a lock or opens a certificate file; file
// names are only stored.
QelLogCategory Log()
{
    return QelCsTlsGetLog();
}

// Releases a block in which every member has been constructed, so it must not be used on one that
// DataCreate gave up halfway. The block's own memory goes last, because the allocator needed for
// that is read from the block itself. A new member that owns memory has to be added here as well
// as in DataCreate and DataCopy.
void DataDestroy(QelCsTlsTransportAddress* d)
{
    QelTransportAddressDestruct(&d->innerAddress);
    QelStringDestruct(&d->certificateFile);
    QelStringDestruct(&d->privateKeyFile);
    QelStringDestruct(&d->privateKeyPassword);
    QelStringDestruct(&d->authorityListFile);
    QelStringDestruct(&d->destHostName);
    QelStringDestruct(&d->cipherList);
    QelDataBufferDestruct(&d->preSharedKey);
    QelStringDestruct(&d->pskIdentity);
    QelStringDestruct(&d->pskHint);
    QelAllocatorDeallocate(d->allocator, d, sizeof(*d));
}

// New TLS data with empty settings around a copy of the inner address (a
// default address of the inner transport when NULL).
QelCsTlsTransportAddress* DataCreate(QelTransport* innerTransport,
                                     const QelTransportAddress* innerAddress,
                                     QelAllocator* allocator)
{
    // The memory arrives raw, so each member has to be constructed or set below before the block
    // may be handed out.
    auto* d = static_cast<QelCsTlsTransportAddress*>(
        QelAllocatorAllocate(allocator, sizeof(QelCsTlsTransportAddress)));
    if (!d)
        return nullptr;
    // Stored in the block so that DataDestroy and later copies use the same allocator without
    // being told which one it was.
    d->allocator = allocator;
    // This is the only construction whose result is tested. It comes before the strings, so on
    // failure there is nothing else to destruct and the bare memory can simply be given back.
    QelTransportAddress* inner =
        innerAddress ? QelTransportAddressConstructCopy(&d->innerAddress, innerAddress)
                     : QelTransportAddressConstructDefault(&d->innerAddress, innerTransport);
    if (!inner)
    {
        QEL_LOG_ERROR(Log(), "TlsTransportAddressCreate: TransportAddressConstruct failed.");
        QelAllocatorDeallocate(allocator, d, sizeof(*d));
        return nullptr;
    }
    // Strings without text allocate nothing; only their allocator is kept.
    QelStringConstructDefault(&d->certificateFile, allocator);
    QelStringConstructDefault(&d->privateKeyFile, allocator);
    QelStringConstructDefault(&d->privateKeyPassword, allocator);
    QelStringConstructDefault(&d->authorityListFile, allocator);
    QelStringConstructDefault(&d->destHostName, allocator);
    QelStringConstructDefault(&d->cipherList, allocator);
    QelDataBufferConstruct(&d->preSharedKey, 0, allocator);
    QelStringConstructDefault(&d->pskIdentity, allocator);
    QelStringConstructDefault(&d->pskHint, allocator);
    d->verifyClient = 0;
    d->verifyServer = 0;
    d->verifyHostName = 0;
    d->tls12Only = 0;
    return d;
}

// Makes an independent block with the source's allocator by building an empty one and then
// assigning each setting. A setting left out here would silently fall back to its empty default in
// every copied address.
QelCsTlsTransportAddress* DataCopy(const QelCsTlsTransportAddress* s)
{
    // The inner transport may be NULL here because DataCreate uses it only when there is no inner
    // address to copy, and the source always supplies one.
    QelCsTlsTransportAddress* d = DataCreate(nullptr, &s->innerAddress, s->allocator);
    if (!d)
        return nullptr;
    // The chain stops at the first failed assignment. The members after it are still validly
    // constructed and empty, so DataDestroy can release the partial copy as a whole.
    bool ok = QelStringAssign(&d->certificateFile, &s->certificateFile) &&
              QelStringAssign(&d->privateKeyFile, &s->privateKeyFile) &&
              QelStringAssign(&d->privateKeyPassword, &s->privateKeyPassword) &&
              QelStringAssign(&d->authorityListFile, &s->authorityListFile) &&
              QelStringAssign(&d->destHostName, &s->destHostName) &&
              QelStringAssign(&d->cipherList, &s->cipherList) &&
              QelDataBufferAssign(&d->preSharedKey, &s->preSharedKey) &&
              QelStringAssign(&d->pskIdentity, &s->pskIdentity) &&
              QelStringAssign(&d->pskHint, &s->pskHint);
    if (!ok)
    {
        DataDestroy(d);
        return nullptr;
    }
    d->verifyClient = s->verifyClient;
    d->verifyServer = s->verifyServer;
    d->verifyHostName = s->verifyHostName;
    d->tls12Only = s->tls12Only;
    return d;
}

// The cast relies on base being the first member of QelCsTlsTransport. The caller must know that
// the transport is a TLS one, since nothing is checked here.
QelTransport* InnerTransport(QelTransport* tlsTransport)
{
    return reinterpret_cast<QelCsTlsTransport*>(tlsTransport)->inner;
}

QelAllocator* TransportAllocator(QelTransport* tlsTransport)
{
    return reinterpret_cast<QelCsTlsTransport*>(tlsTransport)->allocator;
}

// Assigns the text of an optional string, or clears it.
bool AssignOrClear(QelString* target, const QelString* source)
{
    return source ? QelStringAssign(target, source) != nullptr
                  : QelStringAssignCStr(target, "") != nullptr;
}

} // namespace

// The gate used by all the setters. Plug-in data is an untyped pointer, so the transport is
// checked first; without that, another transport's data would be read as TLS settings. The result
// can still be NULL for a TLS address with no data attached, so callers test it.
QelCsTlsTransportAddress* QelCsTlsTransportAddressGetData(const QelTransportAddress* address)
{
    if (!address || !QelCsTlsTransportIsTls(address->transport))
        return nullptr;
    return static_cast<QelCsTlsTransportAddress*>(QelTransportAddressGetPlugInData(address));
}

bool QelCsTlsTransportAddressCreate(QelTransportAddress* address,
                                    const QelTransportAddress* innerAddress,
                                    QelAllocator* allocator)
{
    // The address must already be bound to its transport, because the inner transport is taken
    // from there. Its plug-in data may still be absent.
    if (!address || !QelCsTlsTransportIsTls(address->transport) || !allocator)
        return false;
    QelCsTlsTransportAddress* d =
        DataCreate(InnerTransport(address->transport), innerAddress, allocator);
    if (!d)
        return false;
    // Ownership passes to the address only when this succeeds. On failure the new block still
    // belongs to this function and has to be destroyed here.
    if (!QelTransportAddressSetPlugInData(address, d))
    {
        DataDestroy(d);
        return false;
    }
    return true;
}

// Constructs a TLS address from nothing around an inner one. The address is bound to the transport
// first because the creation step checks that binding. When the result is false, the address has
// been destructed again or was never constructed, so the caller must not destruct it.
bool QelCsTlsTransportWrapAddress(QelCsTlsTransport* transport, QelTransportAddress* address,
                                  const QelTransportAddress* innerAddress)
{
    if (!QelTransportAddressConstructInternal_(address, &transport->base))
        return false;
    if (!QelCsTlsTransportAddressCreate(address, innerAddress, transport->allocator))
    {
        QelTransportAddressDestruct(address);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- address slots

bool QelCsTlsTransportConstructDefaultAddress(QelTransport* transport, QelTransportAddress* address)
{
    return QelCsTlsTransportAddressCreate(address, nullptr, TransportAllocator(transport));
}

bool QelCsTlsTransportConstructAddressFromSocketAddress(QelTransport* transport,
                                                        QelTransportAddress* address,
                                                        const QelSocketAddress* socketAddress)
{
    // A temporary on the stack: the TLS data takes its own copy, so this one is destructed whether
    // or not creation succeeded.
    QelTransportAddress inner;
    if (!QelTransportAddressConstructFromSocketAddress(&inner, InnerTransport(transport),
                                                       socketAddress))
        return false;
    bool ok = QelCsTlsTransportAddressCreate(address, &inner, TransportAllocator(transport));
    QelTransportAddressDestruct(&inner);
    return ok;
}

// The inner transport parses the whole text, port included, and so decides whether it is valid.
// Only then is the host name cut out of the same text, for server name indication and the name
// check.
bool QelCsTlsTransportConstructAddressFromString(QelTransport* transport,
                                                 QelTransportAddress* address, const char* text,
                                                 size_t length)
{
    QelTransportAddress inner;
    if (!QelTransportAddressConstructFromString(&inner, InnerTransport(transport), text, length))
        return false;
    bool ok = QelCsTlsTransportAddressCreate(address, &inner, TransportAllocator(transport));
    QelTransportAddressDestruct(&inner);
    if (!ok)
        return false;
    // The host name is the text before the port: the first ':' after a
    // closing bracket, or the first ':' at all; brackets stay in the name.
    const char* end = text + length;
    // The searches are bounded by length, so the text needs no terminating zero. Starting at the
    // closing bracket skips the colons inside an IPv6 literal: in "[::1]:443" the bracket is at 4
    // and the colon found is at 5, which gives the name "[::1]".
    const char* bracket = static_cast<const char*>(std::memchr(text, ']', length));
    const char* from = bracket ? bracket : text;
    const char* colon =
        static_cast<const char*>(std::memchr(from, ':', static_cast<size_t>(end - from)));
    // With no colon the whole text is the name. For "example.com:5061" the colon is at 11, so the
    // first 11 characters are kept.
    const size_t nameLength = static_cast<size_t>((colon ? colon : end) - text);
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (!QelStringAssignCStrLen(&d->destHostName, text, nameLength))
        return false;
    d->verifyHostName = 0;
    return true;
}

// Gives the destination address its own deep copy, so later setter calls on one address do not
// affect the other. The source data is read without a test and must not be NULL.
bool QelCsTlsTransportCopyAddressPlugInData(QelTransport*, QelTransportAddress* destination,
                                            const QelTransportAddress*, void* sourcePlugInData)
{
    QelCsTlsTransportAddress* d =
        DataCopy(static_cast<const QelCsTlsTransportAddress*>(sourcePlugInData));
    if (!d)
        return false;
    if (!QelTransportAddressSetPlugInData(destination, d))
    {
        DataDestroy(d);
        return false;
    }
    return true;
}

void QelCsTlsTransportFreeAddressPlugInData(QelTransport*, QelTransportAddress*, void* plugInData)
{
    // An address may be released before it was given TLS data, so NULL is accepted and ignored.
    if (plugInData)
        DataDestroy(static_cast<QelCsTlsTransportAddress*>(plugInData));
}

// The text is that of the inner address alone; none of the TLS settings appear in it. Without TLS
// data the result is 0, and the buffer becomes an empty string if it has room for at least the
// terminator.
size_t QelCsTlsTransportGetAddressAsString(QelTransport*, const QelTransportAddress* address,
                                           char* buffer, size_t size)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (!d)
    {
        if (buffer && size)
            buffer[0] = '\0';
        return 0;
    }
    return QelTransportAddressGetAddressAsStr(&d->innerAddress, buffer, size);
}

// ---------------------------------------------------------------- setters

bool QelCsTlsTransportAddressSetTlsInfo(QelTransportAddress* address,
                                        const QelString* certificateFile,
                                        const QelString* privateKeyFile,
                                        const QelString* privateKeyPassword,
                                        const QelString* authorityListFile, uint8_t verifyClient,
                                        uint8_t verifyServer)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (!d)
        return false;
    // Certificate, key and password are handled as one group. Without a certificate all three are
    // cleared, and a key or password passed along with it is ignored.
    if (certificateFile)
    {
        if (!QelStringAssign(&d->certificateFile, certificateFile))
        {
            QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsInfo: StringAssign failed for "
                                 "certificate.");
            return false;
        }
        if (!privateKeyFile)
        {
            QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsInfo: Failed - private key required "
                                 "with certificate.");
            return false;
        }
        if (!QelStringAssign(&d->privateKeyFile, privateKeyFile))
        {
            QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsInfo: StringAssign failed for private "
                                 "key.");
            return false;
        }
        if (!AssignOrClear(&d->privateKeyPassword, privateKeyPassword))
        {
            QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsInfo: StringAssign failed for private "
                                 "key password.");
            return false;
        }
    }
    else
    {
        QelStringAssignCStr(&d->certificateFile, "");
        QelStringAssignCStr(&d->privateKeyFile, "");
        QelStringAssignCStr(&d->privateKeyPassword, "");
    }
    if (authorityListFile)
    {
        if (!QelStringAssign(&d->authorityListFile, authorityListFile))
        {
            QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsInfo: StringAssign failed for "
                                 "authority list.");
            return false;
        }
    }
    else
    {
        // Peer verification has nothing to check against without a list, so the request is refused
        // before the stored list is cleared.
        if (verifyClient == 1 || verifyServer == 1)
        {
            QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsInfo: Failed - authority list "
                                 "required when remote certificate required.");
            return false;
        }
        QelStringAssignCStr(&d->authorityListFile, "");
    }
    // The flags are stored last, after every step that can fail, so a call that returns false
    // leaves both verification flags as they were.
    d->verifyClient = verifyClient;
    d->verifyServer = verifyServer;
    return true;
}

void QelCsTlsTransportAddressSetTlsVersions(QelTransportAddress* address, uint8_t tls12Only)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (d)
        d->tls12Only = tls12Only;
}

bool QelCsTlsTransportAddressSetTlsCipherList(QelTransportAddress* address,
                                              const QelString* cipherList)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (!d)
        return false;
    if (!AssignOrClear(&d->cipherList, cipherList))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsCipherList: StringAssign failed for "
                             "cipher list.");
        return false;
    }
    return true;
}

void QelCsTlsTransportAddressEnableVerifyHostName(QelTransportAddress* address)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (d)
        d->verifyHostName = 1;
}

bool QelCsTlsTransportAddressSetDestHostName(QelTransportAddress* address,
                                             const QelString* hostName)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (!d || !AssignOrClear(&d->destHostName, hostName))
        return false;
    d->verifyHostName = 0;
    return true;
}

bool QelCsTlsTransportAddressSetTlsPreSharedKey(QelTransportAddress* address,
                                                const QelString* keyBase64,
                                                const QelString* identity, const QelString* hint)
{
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(address);
    if (!d)
        return false;
    // A NULL key and an empty key differ: NULL also clears identity and hint and ignores the ones
    // passed in, while an empty text further down removes only the key and keeps the identity and
    // hint just stored.
    if (!keyBase64)
    {
        QelDataBufferSetLength(&d->preSharedKey, 0);
        QelStringAssignCStr(&d->pskHint, "");
        QelStringAssignCStr(&d->pskIdentity, "");
        return true;
    }
    if (!AssignOrClear(&d->pskIdentity, identity))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsPreSharedKey: StringAssign failed for "
                             "pskIdentity.");
        return false;
    }
    if (!AssignOrClear(&d->pskHint, hint))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsPreSharedKey: StringAssign failed for "
                             "pskHint.");
        return false;
    }
    const size_t textLength = QelStringGetLength(keyBase64);
    if (textLength == 0)
    {
        QelDataBufferSetLength(&d->preSharedKey, 0);
        return true;
    }
    // Four base64 characters stand for at most three bytes, so 24 characters ask for 24 / 4 * 3 +
    // 1 = 19 bytes, one more than the 18 they can hold. The old contents are not needed, hence the
    // variant that does not copy them.
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(&d->preSharedKey, textLength / 4 * 3 + 1,
                                                    d->allocator))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsPreSharedKey: EnsureExclusiveCapacity "
                             "failed for preSharedKey.");
        return false;
    }
    size_t decoded = 0;
    if (!QelBase64Decode(QelStringGetCStr(keyBase64), QelDataBufferGetData(&d->preSharedKey),
                         &decoded))
    {
        // A failed decode may already have written some bytes. Setting the length to 0 leaves the
        // address with no key instead of a partial one.
        QelDataBufferSetLength(&d->preSharedKey, 0);
        QEL_LOG_ERROR(Log(), "TlsTransportAddressSetTlsPreSharedKey: QelBase64Decode failed for "
                             "preSharedKey.");
        return false;
    }
    // The decoder writes to the raw bytes and does not touch the buffer's length, so the length is
    // set from its count. That count can be below the capacity: 8 characters ending in "==" decode
    // to 4 bytes in a buffer of at least 7.
    QelDataBufferSetLength(&d->preSharedKey, decoded);
    return true;
}
