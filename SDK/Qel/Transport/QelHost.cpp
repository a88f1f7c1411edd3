/*
 * Turns host names with an optional port into lists of socket addresses, either blocking in
 * getaddrinfo or through reference-counted requests. A request is created idle, then initiated,
 * which puts it on its service's list and starts one lookup per family; the service's loop thread
 * collects the replies and the last lookup to end runs the callback, unless a cancel came first.
 * The service mutex guards the list and the started and stopped flags, the request mutex guards
 * state, results and lookups. QelHostInitialize must run before the default service is used. NAT64
 * prefixes are derived from finished address lists.
 */
#include "QelHost.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

#include "QelTransportInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"

namespace
{

QelLogCategory Category()
{
    return QelTransportGetLogCategory();
}

const char* FamilyName(int32_t family)
{
    return family == AF_INET ? "IPv4" : family == AF_INET6 ? "IPv6" : "unknown";
}

// A literal IPv4 or IPv6 address.
bool Literal(const char* name, QelIpAddress* address)
{
    return QelIpAddressConstructCStr(address, name) != nullptr;
}

} // namespace

const char* QelHostRequestResultStatusStr(QelHostRequestResultStatus status)
{
    // Indexed by the enum value, so the order must follow the enum, and OTHER_FAILURE must stay
    // the last one because it is the upper bound of the check.
    static const char* const kTexts[] = {
        "OK",        "BadResult",   "NoAddrInFamily", "ServerTempFail", "ServerFail",
        "BadFamily", "NoAddresses", "UnknownHost",    "OtherFailure"};
    if (status < 0 || status > QEL_HOST_REQUEST_RESULT_OTHER_FAILURE)
        return "Undefined";
    return kTexts[status];
}

// ---------------------------------------------------------------- synchronous
bool QelHostGetNameAndPort(const char* text, QelString* name, uint16_t* port,
                           QelAllocator* allocator)
{
    // "[::1]:8080" gives "::1" and 8080; "host" and "host:" both give port 0. An IPv6 address with
    // a port needs its brackets: "::1" alone is split at its first colon and refused, because the
    // second colon is not a digit. On false *name is not constructed and must not be destructed.
    if (!text || !name || !port)
        return false;
    *port = 0;
    const char* nameStart = text;
    const char* nameEnd;
    const char* rest;
    if (text[0] == '[')
    {
        nameStart = text + 1;
        nameEnd = std::strchr(nameStart, ']');
        if (!nameEnd)
            return false;
        rest = nameEnd + 1;
        // Only a port or the end may follow the bracket, so "[::1]x" is refused.
        if (*rest != '\0' && *rest != ':')
            return false;
    }
    else
    {
        nameEnd = std::strchr(text, ':');
        if (!nameEnd)
            nameEnd = text + std::strlen(text);
        rest = nameEnd;
    }
    uint32_t value = 0;
    if (*rest == ':')
    {
        // Decimal digits to the end of the text; a port that does not fit in
        // 16 bits is refused rather than cut to another port.
        for (const char* p = rest + 1; *p; ++p)
        {
            if (*p < '0' || *p > '9')
                return false;
            // The check after each digit leaves at most 65535 for the next step, so the largest
            // value formed is 655359 and a long run of digits cannot wrap around.
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > 65535)
                return false;
        }
    }
    if (!QelStringConstructRange(name, nameStart, nameEnd, allocator))
    {
        QEL_LOG_ERROR(Category(), "HostGetNameAndPort failed - construct host name string failed.");
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

QelHost* QelHostConstruct(QelHost* host, const char* name, uint16_t port, int32_t family,
                          QelAllocator* allocator, QelHostRequestResultStatus* status)
{
    // Blocks the calling thread for as long as getaddrinfo takes. The host is constructed on
    // success only, so there is nothing to destruct after a null return. *status is written once
    // the lookup has run, but not when an argument is null.
    if (!host || !name || !allocator)
        return nullptr;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_RAW;
    // Family 0 asks for both families; the flag then leaves out a family for which this machine
    // has no address configured.
    hints.ai_flags = family == 0 ? AI_ADDRCONFIG : 0;
    struct addrinfo* answers = nullptr;
    int error = getaddrinfo(name, nullptr, &hints, &answers);
    if (status)
    {
        switch (error)
        {
        case 0:
            *status = QEL_HOST_REQUEST_RESULT_OK;
            break;
        case EAI_ADDRFAMILY:
            *status = QEL_HOST_REQUEST_RESULT_NO_ADDR_IN_FAMILY;
            break;
        case EAI_AGAIN:
            *status = QEL_HOST_REQUEST_RESULT_SERVER_TEMP_FAIL;
            break;
        case EAI_FAIL:
            *status = QEL_HOST_REQUEST_RESULT_SERVER_FAIL;
            break;
        case EAI_FAMILY:
            *status = QEL_HOST_REQUEST_RESULT_BAD_FAMILY;
            break;
        case EAI_NODATA:
            *status = QEL_HOST_REQUEST_RESULT_NO_ADDRESSES;
            break;
        case EAI_NONAME:
            *status = QEL_HOST_REQUEST_RESULT_UNKNOWN_HOST;
            break;
        default:
            *status = QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
            break;
        }
    }
    if (error != 0)
    {
        QEL_LOG_DEBUG(Category(), "QelHostConstruct failed. (%s) name: %s family: %s (%d)",
                      gai_strerror(error), name, FamilyName(family), static_cast<int>(family));
        return nullptr;
    }
    QelVector_QelSocketAddressConstructDefault(host, allocator);
    for (struct addrinfo* a = answers; a; a = a->ai_next)
    {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        QelSocketAddress address;
        if (!QelSocketAddressConstructFromSockaddr(&address, a->ai_addr))
            continue;
        // getaddrinfo was given no service, so its addresses come without a port.
        QelSocketAddressSetPort(&address, port);
        // The text is only needed for the log, so it is not built when nobody listens.
        if (QelLogHasListener(QEL_LOG_LEVEL_INFO, Category()))
        {
            char text[QEL_SOCKETADDRESS_STRING_SIZE];
            QelSocketAddressAsStr(&address, text, sizeof(text));
            QEL_LOG_INFO(Category(), "QelHostConstruct: %s -> %s", name, text);
        }
        QelVector_QelSocketAddressPushBack(host, &address);
    }
    freeaddrinfo(answers);
    return host;
}

QelHost* QelHostConstructCStr(QelHost* host, const char* text, QelAllocator* allocator,
                              QelHostRequestResultStatus* status)
{
    if (!host || !text || !allocator)
        return nullptr;
    QelString name;
    uint16_t port = 0;
    // Text that cannot be split returns with *status not written and the host not constructed.
    if (!QelHostGetNameAndPort(text, &name, &port, allocator))
        return nullptr;
    QelHost* result;
    QelIpAddress literal;
    if (Literal(QelStringGetCStr(&name), &literal))
    {
        QelVector_QelSocketAddressConstructDefault(host, allocator);
        QelSocketAddress address;
        QelSocketAddressConstruct(&address, &literal, port);
        QelVector_QelSocketAddressPushBack(host, &address);
        if (status)
            *status = QEL_HOST_REQUEST_RESULT_OK;
        result = host;
    }
    else
        result = QelHostConstruct(host, QelStringGetCStr(&name), port, 0, allocator, status);
    QelStringDestruct(&name);
    return result;
}

QelHost* QelHostConstructCopy(QelHost* host, const QelHost* source)
{
    return QelVector_QelSocketAddressConstructCopy(host, source);
}

void QelHostDestruct(QelHost* host)
{
    QelVector_QelSocketAddressDestruct(host);
}

size_t QelHostGetNumAddrs(const QelHost* host)
{
    return QelVector_QelSocketAddressSize(host);
}

const QelSocketAddress* QelHostGetAddr(const QelHost* host, size_t index)
{
    QEL_ASSERT(index < QelHostGetNumAddrs(host));
    return QelVector_QelSocketAddressAtConst(host, index);
}

// ---------------------------------------------------------------- requests: references
namespace
{

// Callers rely on zero as the starting state: in a new request it means not cancelled, not listed,
// no interface, no running lookup and no listener constructed. No constructor runs, so the mutex,
// name and result list have to be constructed by hand.
template <typename T> T* AllocateZeroed(QelAllocator* allocator)
{
    void* p = QelAllocatorAllocate(allocator, sizeof(T));
    if (p)
        std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// One reference belongs to the creator, one to the service's list while the request is on it, and
// one to each running lookup. A request in flight for both families therefore counts 1 + 1 + 2 =
// 4. Take a new one only while holding another, or under the service mutex for a request found on
// the list.
void AddReference(QelHostRequest* request)
{
    __atomic_add_fetch(&request->referenceCount, 1, __ATOMIC_ACQ_REL);
}

void DestroyRequest(QelHostRequest* request)
{
    QEL_LOG_DEBUG(Category(), "Host request %p (%s) being destroyed", static_cast<void*>(request),
                  QelStringGetCStr(&request->name));
    // No lookup can still run here, since a running one holds a reference. The listener is
    // constructed at the first start of a lookup, so a family that was not asked for has none to
    // destruct.
    for (QelHostFamilyLookup* lookup : {&request->v4, &request->v6})
        if (lookup->listenerConstructed)
            QelSocketListenerDestruct(&lookup->listener);
    QelStringDestruct(&request->name);
    QelVector_QelSocketAddressDestruct(&request->results);
    QelMutexDestruct(&request->mutex);
    // Uses the request's own allocator pointer, so the last release does not touch the service.
    QelAllocatorDeallocate(request->allocator, request, sizeof(*request));
}

void DropReference(QelHostRequest* request)
{
    if (__atomic_sub_fetch(&request->referenceCount, 1, __ATOMIC_ACQ_REL) == 0)
        DestroyRequest(request);
}

// Unlinks one entry under the service mutex; true when it was there.
bool Unlink(QelHostService* service, QelHostRequestEntry* entry)
{
    if (!entry)
        return false;
    if (entry->previous)
        entry->previous->next = entry->next;
    else
        service->head = entry->next;
    if (entry->next)
        entry->next->previous = entry->previous;
    else
        service->tail = entry->previous;
    // The entry is gone after this, so the caller must clear a request->entry that pointed to it.
    QelAllocatorDeallocate(service->allocator, entry, sizeof(*entry));
    return true;
}

// The request leaves the list (its list reference is dropped).
void RemoveFromList(QelHostService* service, QelHostRequest* request)
{
    bool removed;
    QelMutexLock(&service->mutex);
    removed = Unlink(service, request->entry);
    request->entry = nullptr;
    // Wakes QelHostServiceStop when this removal empties the list of a stopped service. A second
    // call for the same request finds entry null, so it neither signals nor drops the list's
    // reference again.
    if (service->stopped && !service->head && removed)
        QelSemaphoreRelease_(&service->semaphore);
    QelMutexUnlock(&service->mutex);
    // Done after the unlock, as it may free the request.
    if (removed)
        DropReference(request);
}

// ---------------------------------------------------------------- family lookups
QelHostRequestResultStatus StatusOfDnsError(int32_t error)
{
    if (error == QEL_DNS_SERVICE_ERR_TIMEOUT)
        return QEL_HOST_REQUEST_RESULT_SERVER_FAIL;
    if (error == QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD)
        return QEL_HOST_REQUEST_RESULT_UNKNOWN_HOST;
    return QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
}

int32_t FamilyOf(const QelHostFamilyLookup* lookup)
{
    // Told apart by address: a lookup is one of the two members inside its request and must not be
    // copied out of it.
    return lookup == &lookup->request->v4 ? AF_INET : AF_INET6;
}

QelSocketEngine* EngineOf(QelHostRequest* request)
{
    return QelSocketTimerLoopGetSocketEngine(&request->service->loop);
}

// Tears down a lookup that ended, under the request mutex (engine thread).
void EndLookupLocked(QelHostFamilyLookup* lookup)
{
    if (!lookup->ref)
        return;
    // The listener leaves the engine before deallocate, which can close the descriptor being
    // watched. The listener object itself is kept until DestroyRequest, because this runs inside
    // its callback. The lookup's reference is left for the caller to drop.
    if (lookup->listenerAdded)
        QelSocketEngineRemoveListener(EngineOf(lookup->request), &lookup->listener);
    lookup->listenerAdded = false;
    QelDnsServiceGetOps()->deallocate(lookup->ref);
    lookup->ref = nullptr;
    lookup->fd = -1;
    lookup->ending = false;
}

// Runs on the service thread from the DNS service's processing call, with
// the request mutex held.
void Reply(QelDnsServiceRef*, uint32_t flags, int32_t error, const struct sockaddr* address,
           void* context)
{
    auto* lookup = static_cast<QelHostFamilyLookup*>(context);
    QelHostRequest* request = lookup->request;
    if (!error && (flags & QEL_DNS_SERVICE_FLAG_ADD) && address)
    {
        QelSocketAddress socketAddress;
        if (QelSocketAddressConstructFromSockaddr(&socketAddress, address))
        {
            // Both families append to the same list, in the order in which their replies arrive.
            // The port comes from the request, since the lookup knows only the name.
            QelSocketAddressSetPort(&socketAddress, request->port);
            QelVector_QelSocketAddressPushBack(&request->results, &socketAddress);
        }
        else
            QEL_LOG_ERROR(Category(), "Error adding address with family %d to host response for %s",
                          static_cast<int>(address->sa_family), QelStringGetCStr(&request->name));
    }
    if (error)
    {
        char text[256];
        QEL_LOG_INFO(Category(), "Error looking up %s address for %s: %s",
                     FamilyName(FamilyOf(lookup)), QelStringGetCStr(&request->name),
                     QelDnsServiceErrorToStr(error, text, sizeof(text)));
        lookup->status = StatusOfDnsError(error);
    }
    else if (!(flags & QEL_DNS_SERVICE_FLAG_MORE_COMING))
        lookup->status = QEL_HOST_REQUEST_RESULT_OK;
    // The end is only marked here. The back end still uses the ref between replies, so
    // SocketReadable tears the lookup down after processResult has returned.
    if (error || !(flags & QEL_DNS_SERVICE_FLAG_MORE_COMING))
        lookup->ending = true;
}

void SocketReadable(QelSocketListener*, void* userData)
{
    // Collects the replies of one family on the loop thread; the last lookup to end also completes
    // the request. The reference of an ended lookup is held until the final step, which keeps the
    // request valid through the callback.
    auto* lookup = static_cast<QelHostFamilyLookup*>(userData);
    QelHostRequest* request = lookup->request;
    QelMutexLock(&request->mutex);
    // A cancel may have torn the lookup down while this callback waited for the mutex.
    if (!lookup->ref)
    {
        QelMutexUnlock(&request->mutex);
        return;
    }
    int32_t error = QelDnsServiceGetOps()->processResult(lookup->ref);
    if (error)
    {
        char text[256];
        QEL_LOG_ERROR(Category(), "Error processing %s DNS service request for host %s: %s",
                      FamilyName(FamilyOf(lookup)), QelStringGetCStr(&request->name),
                      QelDnsServiceErrorToStr(error, text, sizeof(text)));
        lookup->status = QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
        lookup->ending = true;
    }
    bool ended = lookup->ending;
    if (ended)
        EndLookupLocked(lookup);
    // With the other family still running, that one will complete the request. A wake that brought
    // no final reply also leaves here, with ended false, and keeps its reference.
    if (request->v4.ref || request->v6.ref)
    {
        QelMutexUnlock(&request->mutex);
        if (ended)
            DropReference(request);
        return;
    }
    // One successful family is enough: if IPv4 reports an unknown host and IPv6 answers, the
    // status stays OK. When neither succeeded, the IPv4 status is reported, unless IPv4 still has
    // its initial BAD_RESULT because only IPv6 was asked for; then the IPv6 status counts.
    if (request->v4.status != QEL_HOST_REQUEST_RESULT_OK &&
        request->v6.status != QEL_HOST_REQUEST_RESULT_OK)
        request->status = request->v4.status != QEL_HOST_REQUEST_RESULT_BAD_RESULT
                              ? request->v4.status
                              : request->v6.status;
    QelMutexUnlock(&request->mutex);

    // Cancel and completion meet here: whoever marks the request first wins.
    QelMutexLock(&request->mutex);
    bool deliver = !request->cancelled && request->state == QEL_HOST_REQUEST_STATE_IN_PROGRESS;
    if (deliver)
        request->state = QEL_HOST_REQUEST_STATE_DONE;
    QelHostRequestResultStatus status = request->status;
    QelMutexUnlock(&request->mutex);
    if (deliver)
    {
        QEL_LOG_INFO(Category(), "Host request %p (%s) callback triggered: status=%d",
                     static_cast<void*>(request), QelStringGetCStr(&request->name),
                     static_cast<int>(status));
        // No mutex is held, so the callback may call the request's functions. The request stays
        // listed until the callback has returned, which makes QelHostServiceStop on another thread
        // wait for it. The callback must not stop the service itself, as it would wait for its own
        // return. The results belong to the request, so they are valid only while a reference is
        // held.
        request->callback(request, request->userData, status,
                          status == QEL_HOST_REQUEST_RESULT_OK ? &request->results : nullptr);
        RemoveFromList(request->service, request);
    }
    if (ended)
        DropReference(request);
}

// Starts one family's lookup, under the request mutex.
bool StartLookup(QelHostRequest* request, QelHostFamilyLookup* lookup, int32_t family,
                 bool bothFamilies)
{
    // When both families are asked for, SUPPRESS_UNUSABLE is added; the Linux back end turns it
    // into AI_ADDRCONFIG. A caller that names one family gets that lookup without this
    // restriction.
    uint32_t flags = QEL_DNS_SERVICE_FLAG_TIMEOUT | QEL_DNS_SERVICE_FLAG_RETURN_INTERMEDIATES |
                     (bothFamilies ? QEL_DNS_SERVICE_FLAG_SUPPRESS_UNUSABLE : 0u);
    const QelDnsServiceOps* ops = QelDnsServiceGetOps();
    QelDnsServiceRef* ref = nullptr;
    int32_t error = ops->getAddrInfo(&ref, flags, static_cast<uint32_t>(request->interfaceIndex),
                                     family, QelStringGetCStr(&request->name), Reply, lookup);
    if (error)
    {
        char text[256];
        QEL_LOG_ERROR(Category(), "Error starting %s DNS service request for host %s: %s",
                      FamilyName(family), QelStringGetCStr(&request->name),
                      QelDnsServiceErrorToStr(error, text, sizeof(text)));
        return false;
    }
    // The running lookup's own reference. It is given back by whoever ends the lookup:
    // SocketReadable, CancelLookup or the failure path below.
    AddReference(request);
    lookup->ref = ref;
    lookup->ending = false;
    lookup->fd = ops->refSockFd(ref);
    lookup->socket.handle = lookup->fd;
    lookup->socket.family = 0;
    lookup->socket.precedence = -1;
    // The listener survives a failed start, so a second initiate must not construct it again.
    if (!lookup->listenerConstructed &&
        QelSocketListenerConstruct(&lookup->listener, &lookup->socket))
        lookup->listenerConstructed = true;
    if (lookup->fd >= 0 && lookup->listenerConstructed &&
        QelSocketListenerSetCallback(&lookup->listener, SocketReadable,
                                     QEL_SOCKET_LISTENER_CONDITION_READABLE, lookup) &&
        QelSocketEngineAddListener(EngineOf(request), &lookup->listener))
    {
        // From here the loop thread can enter SocketReadable, but it waits there for the request
        // mutex, which the caller still holds.
        lookup->listenerAdded = true;
        return true;
    }
    ops->deallocate(ref);
    lookup->ref = nullptr;
    lookup->fd = -1;
    // This cannot be the last reference, because the list still holds one; the mutex held by the
    // caller therefore survives.
    DropReference(request);
    return false;
}

// Ends a running lookup from another thread (not holding the request mutex):
// the listener leaves the engine first, which waits for a running callback;
// then whoever still finds the lookup set tears it down and drops its reference.
void CancelLookup(QelHostRequest* request, QelHostFamilyLookup* lookup)
{
    QelMutexLock(&request->mutex);
    bool added = lookup->listenerAdded && lookup->ref;
    QelMutexUnlock(&request->mutex);
    // Called without the request mutex: a running SocketReadable needs that mutex to finish, so
    // waiting for it with the mutex held would deadlock.
    if (added)
        QelSocketEngineRemoveListener(EngineOf(request), &lookup->listener);
    bool drop = false;
    QelMutexLock(&request->mutex);
    // A null ref means that SocketReadable ended the lookup first and drops its reference itself.
    // Testing ref under the mutex lets just one side deallocate and drop.
    if (lookup->ref)
    {
        lookup->listenerAdded = false;
        QelDnsServiceGetOps()->deallocate(lookup->ref);
        lookup->ref = nullptr;
        lookup->fd = -1;
        drop = true;
    }
    QelMutexUnlock(&request->mutex);
    if (drop)
        DropReference(request);
}

} // namespace

// ---------------------------------------------------------------- requests
QelHostRequest* QelHostServiceCreateRequest(QelHostService* service, const char* name,
                                            uint16_t port, int32_t family,
                                            QelHostRequestCallback callback, void* userData,
                                            QelHost** immediateResults)
{
    // The new request is idle and carries one reference, which the caller gives back with
    // QelHostRequestRelease. Nothing is looked up before QelHostRequestInitiate.
    if (!service || !name || !callback || !immediateResults)
        return nullptr;
    *immediateResults = nullptr;
    auto* request = AllocateZeroed<QelHostRequest>(service->allocator);
    if (!request)
    {
        QEL_LOG_ERROR(Category(), "HostRequestCreate failed - could not allocate request");
        return nullptr;
    }
    if (!QelMutexConstruct(&request->mutex))
    {
        QEL_LOG_ERROR(Category(), "HostRequestConstruct failed - could not construct mutex");
        QEL_LOG_ERROR(Category(), "HostServiceCreateRequest failed - HostRequestConstruct failed");
        // A failure undoes by hand what was constructed so far. DestroyRequest cannot be used, as
        // it expects the name, the result list and the mutex all to be constructed.
        QelAllocatorDeallocate(service->allocator, request, sizeof(*request));
        return nullptr;
    }
    QelVector_QelSocketAddressConstructDefault(&request->results, service->allocator);
    if (!QelStringConstructCStr(&request->name, name, service->allocator))
    {
        QEL_LOG_ERROR(Category(),
                      "HostRequestConstruct failed - could not construct address string");
        QEL_LOG_ERROR(Category(), "HostServiceCreateRequest failed - HostRequestConstruct failed");
        QelVector_QelSocketAddressDestruct(&request->results);
        QelMutexDestruct(&request->mutex);
        QelAllocatorDeallocate(service->allocator, request, sizeof(*request));
        return nullptr;
    }
    request->port = port;
    request->family = family;
    request->service = service;
    request->callback = callback;
    request->allocator = service->allocator;
    request->state = QEL_HOST_REQUEST_STATE_IDLE;
    request->referenceCount = 1;
    request->userData = userData;
    // Stays OK until both lookups have ended without success; no other step writes an error here.
    request->status = QEL_HOST_REQUEST_RESULT_OK;
    for (QelHostFamilyLookup* lookup : {&request->v4, &request->v6})
    {
        lookup->fd = -1;
        // Marks a family without an outcome. SocketReadable uses it to recognise a family that was
        // not asked for.
        lookup->status = QEL_HOST_REQUEST_RESULT_BAD_RESULT;
        lookup->request = request;
    }
    QEL_LOG_INFO(Category(), "Host request %p created for %s:%u", static_cast<void*>(request), name,
                 static_cast<unsigned>(port));
    QelIpAddress literal;
    // A literal finishes the request here: the state becomes DONE, the callback is not called and
    // QelHostRequestInitiate will refuse it. The results live inside the request, so the caller
    // must read them before releasing it.
    if (Literal(name, &literal))
    {
        QelSocketAddress address;
        QelSocketAddressConstruct(&address, &literal, port);
        QelVector_QelSocketAddressPushBack(&request->results, &address);
        request->state = QEL_HOST_REQUEST_STATE_DONE;
        *immediateResults = &request->results;
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(&address, text, sizeof(text));
        QEL_LOG_INFO(Category(), "Host request completed immediately for %s", text);
    }
    return request;
}

QelHostRequest* QelHostServiceCreateRequestCStr(QelHostService* service, const char* text,
                                                QelHostRequestCallback callback, void* userData,
                                                QelHost** immediateResults)
{
    if (!service)
        return nullptr;
    QelString name;
    uint16_t port = 0;
    if (!QelHostGetNameAndPort(text, &name, &port, service->allocator))
    {
        QEL_LOG_ERROR(Category(),
                      "HostServiceCreateRequestCStr failed - could not construct address "
                      "and port from addressStr");
        return nullptr;
    }
    // Family 0 looks up both IPv4 and IPv6. The request constructs its own name string, so the
    // parsed one can be destructed right after.
    QelHostRequest* request = QelHostServiceCreateRequest(service, QelStringGetCStr(&name), port, 0,
                                                          callback, userData, immediateResults);
    QelStringDestruct(&name);
    return request;
}

QelHostRequest* QelHostRequestCreate(const char* text, QelHostService* service,
                                     QelHostRequestCallback callback, void* userData,
                                     QelHost** immediateResults)
{
    return QelHostServiceCreateRequestCStr(service, text, callback, userData, immediateResults);
}

bool QelHostRequestSetInterface(QelHostRequest* request, const QelIpAddress* localAddress)
{
    if (!request)
        return false;
    // Index 0 stands for no particular interface, and a null address sets the request back to it.
    // The interfaces are searched before the request mutex is taken, so a slow search does not
    // block other users of the request.
    int32_t index = 0;
    if (localAddress)
    {
        struct ifaddrs* interfaces = nullptr;
        if (getifaddrs(&interfaces) != 0)
        {
            QEL_LOG_ERROR(Category(), "Error getting local interfaces with getifaddrs: %s",
                          std::strerror(errno));
            return false;
        }
        bool matched = false;
        for (struct ifaddrs* i = interfaces; i; i = i->ifa_next)
        {
            // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
            if (!i->ifa_addr || i->ifa_addr->sa_family != QelIpAddressGetFamily(localAddress))
                continue;
            QelSocketAddress address;
            if (!QelSocketAddressConstructFromSockaddr(&address, i->ifa_addr) ||
                !QelIpAddressEqual(QelSocketAddressGetIpAddressConst(&address), localAddress))
                continue;
            matched = true;
            index = static_cast<int32_t>(if_nametoindex(i->ifa_name));
            // if_nametoindex returns 0 on failure, so the search goes on to another entry with the
            // same address.
            if (index != 0)
                break;
        }
        freeifaddrs(interfaces);
        if (!matched)
            return false;
    }
    QelMutexLock(&request->mutex);
    // StartLookup reads the index once, so a change after the start would have no effect and is
    // refused.
    bool idle = request->state == QEL_HOST_REQUEST_STATE_IDLE;
    if (idle)
        request->interfaceIndex = index;
    QelMutexUnlock(&request->mutex);
    return idle;
}

bool QelHostRequestSetUserData(QelHostRequest* request, void* userData)
{
    if (!request)
        return false;
    QelMutexLock(&request->mutex);
    // Once the request is in progress, SocketReadable reads userData without the mutex, so it may
    // change only while idle.
    bool idle = request->state == QEL_HOST_REQUEST_STATE_IDLE;
    if (idle)
        request->userData = userData;
    QelMutexUnlock(&request->mutex);
    return idle;
}

bool QelHostRequestInitiate(QelHostRequest* request)
{
    // Lists the request first and checks its state afterwards. From the listing on,
    // QelHostServiceStop can find and cancel it, even before its lookups start. If a lookup cannot
    // be started, the state returns to idle and the call may be repeated.
    if (!request)
        return false;
    QelHostService* service = request->service;
    if (!service)
    {
        QEL_LOG_ERROR(Category(),
                      "HostRequestInitiate failed - could not add request to request list");
        return false;
    }
    // The list's reference.
    AddReference(request);
    QelHostRequestEntry* entry = nullptr;
    bool ownsEntry = false;
    // The service mutex and the request mutex are taken one after the other here, never nested.
    // Keep it that way, or a lock order has to be defined for all the functions that use both.
    QelMutexLock(&service->mutex);
    // Tested under the mutex with which QelHostServiceStop sets stopped, so no request can join
    // the list after that and the list can only shrink.
    if (!service->started || service->stopped)
        QEL_LOG_WARNING(Category(),
                        "HostServiceNewRequest - host service not started or stopped, no new "
                        "requests allowed");
    else if (!(entry = AllocateZeroed<QelHostRequestEntry>(service->allocator)))
        QEL_LOG_ERROR(Category(),
                      "HostServiceNewRequest failed - could not add request to request list");
    else
    {
        entry->request = request;
        entry->previous = service->tail;
        if (service->tail)
            service->tail->next = entry;
        else
            service->head = entry;
        service->tail = entry;
        // A request already listed (initiated before) keeps its own entry.
        if (!request->entry)
        {
            request->entry = entry;
            ownsEntry = true;
        }
    }
    QelMutexUnlock(&service->mutex);
    if (!entry)
    {
        // Gives back the list's reference, as the request did not get onto the list.
        DropReference(request);
        QEL_LOG_ERROR(Category(),
                      "HostRequestInitiate failed - could not add request to request list");
        return false;
    }

    QelMutexLock(&request->mutex);
    // The request is running, finished, a literal, or was cancelled between the listing and this
    // lock.
    if (request->state != QEL_HOST_REQUEST_STATE_IDLE)
    {
        QelMutexUnlock(&request->mutex);
        QEL_LOG_ERROR(Category(), "HostRequestInitiate failed - initiate already done or not "
                                  "required for this request");
        // Only this call's entry goes: a request already listed keeps its own.
        QelMutexLock(&service->mutex);
        Unlink(service, entry);
        if (ownsEntry)
            request->entry = nullptr;
        QelMutexUnlock(&service->mutex);
        DropReference(request);
        return false;
    }
    request->state = QEL_HOST_REQUEST_STATE_IN_PROGRESS;
    QEL_LOG_INFO(Category(), "Host request %p (%s) being initiated", static_cast<void*>(request),
                 QelStringGetCStr(&request->name));
    bool ok;
    // The request mutex stays locked across both starts. Otherwise an IPv4 answer that is ready at
    // once would find no IPv6 lookup and complete the request too early.
    if (request->family == 0)
    {
        ok = StartLookup(request, &request->v4, AF_INET, true);
        if (ok && !StartLookup(request, &request->v6, AF_INET6, true))
        {
            ok = false;
            // Not in progress any more, so that the IPv4 lookup cannot
            // complete the request while it is ended outside the mutex.
            request->state = QEL_HOST_REQUEST_STATE_IDLE;
            // CancelLookup waits for a running SocketReadable, which needs this mutex.
            QelMutexUnlock(&request->mutex);
            CancelLookup(request, &request->v4);
            QelMutexLock(&request->mutex);
        }
    }
    else
    {
        QEL_ASSERT(request->family == AF_INET || request->family == AF_INET6);
        ok = StartLookup(request, request->family == AF_INET ? &request->v4 : &request->v6,
                         request->family, false);
    }
    if (!ok)
    {
        QEL_LOG_ERROR(Category(), "HostRequestInitiate failed - platform specific initiate failed");
        request->state = QEL_HOST_REQUEST_STATE_IDLE;
        QelMutexUnlock(&request->mutex);
        // Drops the list's reference and, if the service was stopped meanwhile and this was its
        // last request, wakes QelHostServiceStop.
        RemoveFromList(service, request);
        return false;
    }
    QelMutexUnlock(&request->mutex);
    return true;
}

bool QelHostRequestCancel(QelHostRequest* request, bool* alreadyCompleted)
{
    // The first cancel returns true, a repeated one false. If it returns true with
    // *alreadyCompleted false, the callback has not run and will not run. With *alreadyCompleted
    // true, the callback may still be running on the loop thread, so its user data must not be
    // freed on that basis alone.
    if (!request)
        return false;
    if (alreadyCompleted)
        *alreadyCompleted = false;
    QelMutexLock(&request->mutex);
    if (request->cancelled)
    {
        QelMutexUnlock(&request->mutex);
        return false;
    }
    // Set before the lookups are ended, so that a SocketReadable which is just finishing sees it
    // and does not deliver.
    request->cancelled = true;
    QEL_LOG_INFO(Category(), "Host request %p (%s) being canceled", static_cast<void*>(request),
                 QelStringGetCStr(&request->name));
    // No lookup runs, so there is nothing to wait for. If QelHostRequestInitiate has already
    // listed the request but not yet locked it, it will find DONE and take its entry off the list
    // itself.
    if (request->state == QEL_HOST_REQUEST_STATE_IDLE)
    {
        request->state = QEL_HOST_REQUEST_STATE_DONE;
        QelMutexUnlock(&request->mutex);
        return true;
    }
    QelMutexUnlock(&request->mutex);
    // Both calls also wait for a running listener callback of a lookup that is still set. A family
    // that has ended or was not started has a null ref and is left alone.
    CancelLookup(request, &request->v4);
    CancelLookup(request, &request->v6);
    QelMutexLock(&request->mutex);
    // DONE means that SocketReadable decided first, or that the request was a literal. In the
    // former case SocketReadable also takes the request off the list after its callback, so
    // RemoveFromList is called below only for a request that was stopped in progress.
    bool completed = request->state == QEL_HOST_REQUEST_STATE_DONE;
    request->state = QEL_HOST_REQUEST_STATE_DONE;
    QelMutexUnlock(&request->mutex);
    if (completed)
    {
        if (alreadyCompleted)
            *alreadyCompleted = true;
    }
    else
        RemoveFromList(request->service, request);
    return true;
}

int32_t QelHostRequestGetState(QelHostRequest* request)
{
    // Without a request there is nothing to wait for, so a caller that polls for DONE comes to an
    // end.
    if (!request)
        return QEL_HOST_REQUEST_STATE_DONE;
    QelMutexLock(&request->mutex);
    int32_t state = request->state;
    QelMutexUnlock(&request->mutex);
    return state;
}

QelHostRequestResultStatus QelHostRequestGetResults(QelHostRequest* request, QelHost** results)
{
    if (!request || !results)
    {
        if (results)
            *results = nullptr;
        return QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
    }
    QelMutexLock(&request->mutex);
    *results = request->state == QEL_HOST_REQUEST_STATE_DONE ? &request->results : nullptr;
    // The status starts as OK, so before completion the caller gets OK together with null results
    // and must look at *results or the state. A cancelled request is DONE as well and hands out
    // its list, which may be empty.
    QelHostRequestResultStatus status = request->status;
    QelMutexUnlock(&request->mutex);
    return status;
}

const QelString* QelHostRequestGetAddress(QelHostRequest* request)
{
    return request ? &request->name : nullptr;
}

void QelHostRequestRelease(QelHostRequest* request)
{
    // Releasing is not cancelling: the list and the running lookups keep their own references, so
    // the callback of an initiated request still comes. A caller that wants none must cancel
    // first.
    if (request)
        DropReference(request);
}

// ---------------------------------------------------------------- service
QelHostService* QelHostServiceConstruct(QelHostService* service, size_t simultaneousRequests,
                                        QelAllocator* allocator)
{
    if (!service || !allocator)
        return nullptr;
    if (!QelMutexConstruct(&service->mutex))
    {
        QEL_LOG_ERROR(Category(), "HostServiceConstruct failed - could not construct mutex");
        return nullptr;
    }
    service->head = service->tail = nullptr;
    // Starts at 0, so QelHostServiceStop blocks until the removal that empties the list releases
    // it.
    if (!QelSemaphoreConstruct_(&service->semaphore, 0))
    {
        QEL_LOG_ERROR(Category(), "HostServiceConstruct failed - could not construct semaphore");
        QelMutexDestruct(&service->mutex);
        return nullptr;
    }
    service->started = service->stopped = false;
    service->allocator = allocator;
    // The middle of the thread priority range; a range of 1 to 99 gives 50.
    int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    if (!QelSocketTimerLoopConstructStopped(&service->loop, "HostServiceThread", priority,
                                            allocator))
    {
        QEL_LOG_ERROR(Category(),
                      "HostServiceConstruct failed - platform speicific construct failed");
        QelSemaphoreDestruct_(&service->semaphore);
        QelMutexDestruct(&service->mutex);
        return nullptr;
    }
    QEL_LOG_DEBUG(Category(),
                  "HostServiceConstruct complete for %p with simultaneousRequests = %lu",
                  static_cast<void*>(service), static_cast<unsigned long>(simultaneousRequests));
    return service;
}

bool QelHostServiceStart(QelHostService* service)
{
    if (!service)
        return false;
    QelMutexLock(&service->mutex);
    bool started = false;
    // A service starts once. Neither flag is reset after construction, so a second start or a
    // start after a stop returns false.
    if (!service->started && !service->stopped)
    {
        QEL_LOG_DEBUG(Category(), "Starting HostService %p", static_cast<void*>(service));
        if (QelSocketTimerLoopStart(&service->loop))
            started = service->started = true;
        else
            QEL_LOG_ERROR(Category(), "HostServiceStart failed - platform speicific start failed");
    }
    QelMutexUnlock(&service->mutex);
    return started;
}

bool QelHostServiceStop(QelHostService* service)
{
    if (!service)
        return false;
    QelMutexLock(&service->mutex);
    // A service that was not started has no requests and no running loop, so this counts as
    // success and stopped stays false.
    if (!service->started)
    {
        QelMutexUnlock(&service->mutex);
        return true;
    }
    if (service->stopped)
    {
        QEL_LOG_WARNING(Category(), "HostServiceStop - host service already stopped");
        QelMutexUnlock(&service->mutex);
        return false;
    }
    service->stopped = true;
    QEL_LOG_DEBUG(Category(), "Stopping HostService %p", static_cast<void*>(service));
    // With an empty list no removal would follow to release the semaphore, and waiting for it
    // would not end.
    if (!service->head)
    {
        QelMutexUnlock(&service->mutex);
        return true;
    }
    size_t count = 0;
    for (QelHostRequestEntry* e = service->head; e; e = e->next)
        ++count;
    // Cancelling takes entries off the list under the service mutex, so the requests are first
    // copied to an array and cancelled after the unlock. The added references keep them valid if
    // their owners release them meanwhile.
    auto** requests = static_cast<QelHostRequest**>(
        QelAllocatorAllocate(service->allocator, count * sizeof(QelHostRequest*)));
    if (requests)
    {
        size_t i = 0;
        for (QelHostRequestEntry* e = service->head; e; e = e->next)
        {
            AddReference(e->request);
            requests[i++] = e->request;
        }
    }
    QelMutexUnlock(&service->mutex);
    // If the array could not be allocated, nothing is cancelled and the wait below lasts until the
    // listed requests finish on their own.
    if (requests)
    {
        for (size_t i = 0; i < count; ++i)
        {
            QelHostRequestCancel(requests[i], nullptr);
            DropReference(requests[i]);
        }
        QelAllocatorDeallocate(service->allocator, requests, count * sizeof(QelHostRequest*));
    }
    // Also waits for requests whose callback is running, since they leave the list only
    // afterwards. The loop must keep running until then, because it is what finishes them.
    QelSemaphoreAcquire_(&service->semaphore);
    QelSocketTimerLoopStop(&service->loop);
    return true;
}

void QelHostServiceDestruct(QelHostService* service)
{
    // Ends the service but leaves its memory to the caller. A request still held by its creator
    // can be released afterwards but not initiated or cancelled, since those use the service.
    if (!service)
        return;
    QelMutexLock(&service->mutex);
    bool running = service->started && !service->stopped;
    QelMutexUnlock(&service->mutex);
    if (running)
        QelHostServiceStop(service);
    QEL_LOG_DEBUG(Category(), "Destructing HostService %p", static_cast<void*>(service));
    QelSocketTimerLoopDestruct(&service->loop);
    QelSemaphoreDestruct_(&service->semaphore);
    while (service->head)
        Unlink(service, service->head);
    QelMutexDestruct(&service->mutex);
}

// ---------------------------------------------------------------- default service
namespace
{

QelMutex g_defaultServiceLock;
QelHostService* g_defaultService = nullptr;

} // namespace

bool QelHostInitialize()
{
    g_defaultService = nullptr;
    // Chooses the lookup back end before a request can start one.
    QelDnsServiceInitialize();
    return QelMutexConstruct(&g_defaultServiceLock) != nullptr;
}

void QelHostUninitialize()
{
    QelMutexLock(&g_defaultServiceLock);
    QelHostService* service = g_defaultService;
    QelMutexUnlock(&g_defaultServiceLock);
    if (service)
    {
        // The default service's lock is not held during the stop: the stop waits for running
        // callbacks, and one that calls QelHostServiceGetDefault needs that lock.
        QelHostServiceStop(service);
        QelMutexLock(&g_defaultServiceLock);
        QelHostServiceDestruct(service);
        QelAllocatorDeallocate(QelMallocAllocatorGet(), service, sizeof(*service));
        g_defaultService = nullptr;
        QelMutexUnlock(&g_defaultServiceLock);
    }
    // After this QelHostServiceGetDefault must not be called until QelHostInitialize has
    // constructed the lock again.
    QelMutexDestruct(&g_defaultServiceLock);
}

QelHostService* QelHostServiceGetDefault()
{
    // Creates the service at the first call. The lock is held throughout, so two first callers get
    // the same service. After a failure the pointer stays null: this call returns null and the
    // next one tries again.
    QelMutexLock(&g_defaultServiceLock);
    if (!g_defaultService)
    {
        QelAllocator* allocator = QelMallocAllocatorGet();
        auto* service =
            static_cast<QelHostService*>(QelAllocatorAllocate(allocator, sizeof(QelHostService)));
        if (!service || !QelHostServiceConstruct(service, 10, allocator))
        {
            QEL_LOG_ERROR(Category(), "QelHostServiceConstruct failed creating default service");
            if (service)
                QelAllocatorDeallocate(allocator, service, sizeof(*service));
        }
        else if (!QelHostServiceStart(service))
        {
            QEL_LOG_ERROR(Category(), "QelHostServiceStart failed for default service");
            QelHostServiceDestruct(service);
            QelAllocatorDeallocate(allocator, service, sizeof(*service));
        }
        else
            g_defaultService = service;
    }
    QelHostService* service = g_defaultService;
    QelMutexUnlock(&g_defaultServiceLock);
    return service;
}

// ---------------------------------------------------------------- NAT64 prefixes
namespace
{

// The prefix lengths to try, shortest first. The addresses below are the ones ipv4only.arpa has,
// so finding either inside an IPv6 answer shows where the network's NAT64 places an IPv4 address.
const int kNat64Lengths[] = {32, 40, 48, 56, 64, 96};
const uint8_t kWellKnown[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};

// The four byte positions of an IPv4 address embedded at length L (byte 8 skipped).
void Positions(int length, int positions[4])
{
    // Length 32 gives the bytes 4, 5, 6, 7; length 40 gives 5, 6, 7, 9; length 64 starts at the
    // skipped byte and gives 9, 10, 11, 12; length 96 gives 12 to 15.
    int p = length / 8;
    for (int n = 0; n < 4; ++p)
        if (p != 8)
            positions[n++] = p;
}

// Which well-known address (0 or 1) is embedded at length L, or -1.
int EmbeddedAt(const uint8_t* octets, int length)
{
    // Byte 8 must be zero at whatever length is tested, so such an address has no match at all.
    if (octets[8] != 0)
        return -1;
    int positions[4];
    Positions(length, positions);
    for (int w = 0; w < 2; ++w)
    {
        bool match = true;
        for (int i = 0; i < 4 && match; ++i)
            match = octets[positions[i]] == kWellKnown[w][i];
        if (match)
            return w;
    }
    return -1;
}

void AddPrefix(QelVector_QelIpAddressPrefix* prefixes, const uint8_t* octets, int length)
{
    if (length < 0 || length > 127)
        return;
    QelIpAddress address;
    QelIpAddressConstructV6FromOctets(&address, octets);
    QelIpAddressPrefix prefix;
    if (!QelIpAddressPrefixConstruct(&prefix, &address, length))
        return;
    // The answers for both well-known addresses normally lead to the same prefix: 64:ff9b::c000:aa
    // and 64:ff9b::c000:ab both give 64:ff9b::/96, which is stored once.
    for (size_t i = 0; i < QelVector_QelIpAddressPrefixSize(prefixes); ++i)
        if (QelIpAddressPrefixEqual(QelVector_QelIpAddressPrefixAtConst(prefixes, i), &prefix))
            return;
    QelVector_QelIpAddressPrefixPushBack(prefixes, &prefix);
}

} // namespace

bool QelHostResolveNat64Prefix(const QelHost* addresses, QelVector_QelIpAddressPrefix* prefixes)
{
    // Earlier contents are discarded, so the result tells whether these addresses yielded a
    // prefix. The list must be constructed already.
    QelVector_QelIpAddressPrefixClear(prefixes);
    size_t count = QelVector_QelSocketAddressSize(addresses);
    for (size_t i = 0; i < count; ++i)
    {
        const QelIpAddress* ip =
            QelSocketAddressGetIpAddressConst(QelVector_QelSocketAddressAtConst(addresses, i));
        if (!QelIpAddressIsV6(ip))
            continue;
        const uint8_t* octets = QelIpAddressGetOctets(ip);
        bool ambiguous = false;
        for (size_t l = 0; l < sizeof(kNat64Lengths) / sizeof(kNat64Lengths[0]); ++l)
        {
            int length = kNat64Lengths[l];
            // For 64:ff9b::c000:aa the lengths 32 to 64 do not match; at 96 the bytes 12 to 15 are
            // 192, 0, 0, 170, so which is 0. Clearing those four bytes leaves the prefix.
            int which = EmbeddedAt(octets, length);
            if (which < 0)
                continue;
            // Another match at a longer length makes the place uncertain:
            // 2001:db8:c000:aa::c000:aa matches at 32 and at 96. Once set, ambiguous holds for the
            // remaining lengths of this address, so the later match needs a partner too.
            for (size_t m = l + 1; !ambiguous && m < sizeof(kNat64Lengths) / sizeof(int); ++m)
                ambiguous = EmbeddedAt(octets, kNat64Lengths[m]) >= 0;
            int positions[4];
            Positions(length, positions);
            uint8_t candidate[16];
            std::memcpy(candidate, octets, 16);
            for (int p : positions)
                candidate[p] = 0;
            candidate[8] = 0;
            if (!ambiguous)
            {
                AddPrefix(prefixes, candidate, length);
                break;
            }
            // Ambiguous: a later answer must carry the other well-known
            // address at the same place, all other bytes equal.
            for (size_t j = i + 1; j < count; ++j)
            {
                const QelIpAddress* other = QelSocketAddressGetIpAddressConst(
                    QelVector_QelSocketAddressAtConst(addresses, j));
                if (!QelIpAddressIsV6(other))
                    continue;
                const uint8_t* b = QelIpAddressGetOctets(other);
                // With 1 - which the partner must hold the other address. In the example, the
                // answer 2001:db8:c000:aa::c000:ab holds the same address at 32 and is rejected
                // there, but holds the other one at 96.
                if (EmbeddedAt(b, length) != 1 - which)
                    continue;
                uint8_t masked[16];
                std::memcpy(masked, b, 16);
                for (int p : positions)
                    masked[p] = 0;
                masked[8] = 0;
                // Equal apart from the embedded bytes, the pair confirms this length; the example
                // yields 2001:db8:c000:aa::/96.
                if (std::memcmp(masked, candidate, 16) == 0)
                {
                    AddPrefix(prefixes, candidate, length);
                    // Leaves only the search for a partner; the longer lengths of this address are
                    // still tried.
                    break;
                }
            }
        }
    }
    return QelVector_QelIpAddressPrefixSize(prefixes) != 0;
}
