/*
 * Gathers the local ICE candidates of a media stream: it binds sockets per interface address,
 * makes a host candidate with a STUN endpoint from each, and derives server-reflexive and
 * statically mapped candidates from that host. Starting the gathering builds the candidates and
 * sends the first Binding request; the gathering timer sends further ones, while answers, failures
 * and NAT64 lookups move candidates on. Counters per component, kept under the session mutex,
 * mirror the candidates' states and decide when gathering is complete. Calls that may wait for
 * callbacks run with the mutex released, since the callbacks take it.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "QelIceInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory Category()
{
    return QelIceLogCategory_();
}

QelIceComponent* ComponentOf(QelIceMediaStream* stream, unsigned long componentNum)
{
    return QelIceComponentOf_(stream, componentNum);
}

// Needs candidate->stream, which AddLocalCandidate leaves null until its caller has set the entry
// up.
QelIceLocalCandidateList* ListOf(QelIceLocalCandidate* candidate)
{
    return &ComponentOf(candidate->stream, candidate->componentNum)->localCandidateList;
}

// The families are compared first, so the length taken from one address holds for both in the
// memcmp. Port and IPv6 scope are not looked at.
bool SameIp(const QelSocketAddress* a, const QelSocketAddress* b)
{
    return a->ipAddress.family == b->ipAddress.family &&
           std::memcmp(a->ipAddress.octets, b->ipAddress.octets,
                       QelIpAddressGetAddrLen_(a->ipAddress.family)) == 0;
}

bool SameSocketAddress(const QelSocketAddress* a, const QelSocketAddress* b)
{
    return QelIceSameSocketAddress(a, b);
}

// Counter of a (state, inProgress) situation, NULL when none counts it.
unsigned long* CounterOf(QelIceLocalCandidateList* list, QelTransportAddressState state,
                         bool inProgress)
{
    // inProgress does not matter for a Valid candidate. A Pending one counts as waiting until its
    // request is out and as in progress after that.
    if (state == QEL_TRANSPORT_ADDRESS_STATE_Valid)
        return &list->numCandidatesValid;
    if (state == QEL_TRANSPORT_ADDRESS_STATE_Pending)
        return inProgress ? &list->numCandidatesInProgress : &list->numCandidatesWaiting;
    // States such as Invalid, Duplicate and BadState have no counter. A candidate that enters one
    // of them just drops out of the counts, and so no longer holds gathering open.
    return nullptr;
}

QelIceLocalCandidate* NewCandidate(QelIceMediaStream* stream)
{
    void* memory = QelAllocatorAllocate(stream->allocator, sizeof(QelIceLocalCandidate));
    if (!memory)
        return nullptr;
    auto* candidate = static_cast<QelIceLocalCandidate*>(memory);
    // Zeroing leaves stream null and flags such as haveStunEndpoint false. The teardown code goes
    // by these marks to tell what was really set up.
    std::memset(static_cast<void*>(candidate), 0, sizeof *candidate);
    return candidate;
}

void FreeCandidate(QelAllocator* allocator, QelIceLocalCandidate* candidate)
{
    QelAllocatorDeallocate(allocator, candidate, sizeof *candidate);
}

// Appends a copy of address to component k's candidates; NULL on failure.
QelIceLocalCandidate* AddLocalCandidate(QelIceMediaStream* stream,
                                        const QelTransportAddress* address, unsigned long k,
                                        bool onDefaultInterface)
{
    QelIceLocalCandidate* candidate = NewCandidate(stream);
    // The allocation may have worked and only the copy failed; in that case the bare memory is
    // freed without destructing the address.
    if (!candidate || !QelTransportAddressConstructCopy(&candidate->address, address))
    {
        if (candidate)
            FreeCandidate(stream->allocator, candidate);
        QEL_LOG_ERROR(Category(), "Could not construct ICE local candidate");
        return nullptr;
    }
    candidate->componentNum = k;
    candidate->inProgress = false;
    candidate->onDefaultInterface = onDefaultInterface;
    // A null stream marks an entry that is listed but not set up. Stop skips such an entry,
    // destruct touches nothing but its address, and ChangeLocalCandidateState asserts on it. The
    // caller sets the stream once the entry is ready for use.
    candidate->stream = nullptr;
    QelIceComponent* component = ComponentOf(stream, k);
    QelIceLocalCandidateList* list = &component->localCandidateList;
    QelIceChainAppend(&list->candidates, candidate);
    list->numCandidates++;
    // A host or mapped candidate arrives Valid and is counted as such at once. A server-reflexive
    // one arrives Pending, so it is counted as waiting and keeps gathering open until its request
    // has been dealt with.
    if (unsigned long* counter = CounterOf(list, QelTransportAddressGetState(address), false))
        (*counter)++;
    // Stream and component are passed along because candidate->stream is still null at this point.
    MaybeUpdateLocalDefaultCandidate(stream, component, candidate);
    return candidate;
}

// Moves an entry to the closed list, out of use.
void RemoveLocalCandidateIterator(QelIceMediaStream* stream, QelIceLocalCandidate* candidate)
{
    QelIceLocalCandidateList* list =
        &ComponentOf(stream, candidate->componentNum)->localCandidateList;
    // The counter depends on the old state and inProgress, so it has to be taken down before
    // either of them is overwritten.
    if (unsigned long* counter = CounterOf(list, QelTransportAddressGetState(&candidate->address),
                                           candidate->inProgress))
    {
        QEL_ASSERT(*counter > 0);
        (*counter)--;
    }
    QelTransportAddressSetState(&candidate->address, QEL_TRANSPORT_ADDRESS_STATE_BadState);
    candidate->inProgress = false;
    // No other candidate is promoted here. The place stays empty until a candidate that is added
    // or turns Valid later claims it.
    if (list->defaultCandidate == candidate)
    {
        QelTransportAddressSetDefault(&candidate->address, false);
        list->defaultCandidate = nullptr;
    }
    // The entry is kept, not freed: what it owns still has to be destructed, which happens when
    // the list is reset.
    QelIceChainRemove(&list->candidates, candidate);
    QelIceChainAppend(&list->closedCandidates, candidate);
}

const QelTransportAddressConnectionMode* ModeOf(const QelTransportAddress* address)
{
    return QelTransportAddressGetConnectionMode(address);
}

// Transport kind, connection mode and address index are taken from the host, so candidates derived
// from one socket differ only in type, mapping number and component. The mapping number is 0
// except for static mappings.
uint32_t PriorityFor(QelIceMediaStream* stream, QelTransportAddressType type, bool staticMapping,
                     const QelIceLocalCandidate* host, unsigned long mappingNumber,
                     unsigned long componentNum)
{
    QelIceCandidatePriorityInputs in{};
    in.type = type;
    in.staticMapping = staticMapping;
    in.stream = !QelTransportIsConnectionless(QelTransportAddressGetTransport(&host->address));
    in.connectionMode = ModeOf(&host->address);
    in.mappingNumber = mappingNumber;
    in.addressIndex = host->host.addressIndex;
    in.componentNum = componentNum;
    in.interfacePrimary = stream->session->useInterfacePrimaryPriority;
    return QelIceCalculateCandidatePriority(&in);
}

// ---------------------------------------------------------------- NAT64
void StartNat64Discovery(QelIceMediaStream* stream, QelIceLocalCandidate* candidate)
{
    // Looks up a name that has only IPv4 addresses and asks for IPv6 ones. Where DNS64 is at work
    // the answer holds synthesised addresses, and the NAT64 prefix can be worked out from them.
    const QelSocketAddress* address = QelTransportAddressGetAddress(&candidate->address);
    const QelIpAddress* ip = &address->ipAddress;
    // Loopback and link-local addresses do not reach beyond the machine or the link, so a
    // translator's prefix would be of no use to them.
    if (!stream->session->useNat64PrefixDiscovery || !QelIpAddressIsV6(ip) ||
        QelIpAddressIsLoopback(ip) || QelIpAddressIsLinkLocal(ip))
        return;
    QelIceLocalCandidateList* list = ListOf(candidate);
    // Counted up before the lookup exists. Of the ways out below, only the last one leaves the
    // count standing, and it also stores nat64Request, by which the completion or the cancelling
    // side knows that the count is still to be taken back.
    list->numCandidatesResolving++;
    QelHostService* service = QelHostServiceGetDefault();
    QelHost* immediate = nullptr;
    QelHostRequest* request =
        service
            ? QelHostServiceCreateRequest(service, "ipv4only.arpa.", 0, QEL_IPADDRESSFAMILY_IPV6,
                                          QelIceMediaStreamNat64ResolutionCompleted, candidate,
                                          &immediate)
            : nullptr;
    if (!request)
    {
        list->numCandidatesResolving--;
        return;
    }
    // An answer already at hand fills the prefixes right here. The request is then released
    // without being initiated, and nothing stays pending.
    if (immediate)
    {
        QelHostResolveNat64Prefix(immediate, &candidate->host.nat64Prefixes);
        QelHostRequestRelease(request);
        list->numCandidatesResolving--;
        return;
    }
    // getaddrinfo cannot tie a lookup to an interface: on Linux the
    // interface is only recorded, and the lookup uses the system's resolver.
    QelHostRequestSetInterface(request, ip);
    if (!QelHostRequestInitiate(request))
    {
        QEL_LOG_ERROR(Category(), "Unable to initiate DNS lookup for %s", "ipv4only.arpa.");
        QelHostRequestRelease(request);
        list->numCandidatesResolving--;
        return;
    }
    // Gathering holds the session mutex while this runs, so a completion on another thread waits
    // for the mutex and then finds its own request stored here.
    candidate->host.nat64Request = request;
}

// Cancels an outstanding NAT64 lookup; without the lock.
void StopNat64Discovery(QelIceLocalCandidate* candidate)
{
    QelIceMultimediaSession* session = candidate->stream->session;
    QelHostRequest* request;
    {
        // Only the pointer is read under the mutex. The cancel below runs without it, because the
        // completion callback takes the same mutex and the two could otherwise block each other.
        QelMutexLocker lock(&session->mutex);
        request = candidate->host.nat64Request;
    }
    if (!request)
        return;
    bool alreadyDelivering = false;
    QelHostRequestCancel(request, &alreadyDelivering);
    // The mutex was free during the cancel, so the completion may have handled the request in the
    // meantime. The comparison below tells which side got there first.
    QelMutexLocker lock(&session->mutex);
    // A result on its way finds the request gone and is ignored, so the
    // candidate is counted out exactly once, here.
    if (candidate->host.nat64Request == request)
    {
        candidate->host.nat64Request = nullptr;
        QelHostRequestRelease(request);
        QelIceLocalCandidateList* list = ListOf(candidate);
        QEL_ASSERT(list->numCandidatesResolving > 0);
        list->numCandidatesResolving--;
    }
}

// ---------------------------------------------------------------- host candidates
QelIceLocalCandidate* AddLocalHostCandidate(QelIceMediaStream* stream, unsigned long k,
                                            QelTransportSocket* socket,
                                            const QelTransportAddress* local, bool isDefault)
{
    // Completes the address on the stack, lets AddLocalCandidate copy it into the list and then
    // attaches what belongs to the socket. When null is returned the socket still belongs to the
    // caller, which has to destroy it.
    QelIceMultimediaSession* session = stream->session;
    unsigned long index = 0;
    if (!QelIceMultimediaSessionGetAddressIndex(session, local, &index))
    {
        QEL_LOG_ERROR(Category(), "Could not get address index for ICE host candidate");
        return nullptr;
    }
    if (index > 63)
    {
        // The index has six bits in the priority; a larger one would spill
        // into the neighbouring preferences and misorder every candidate.
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QEL_LOG_WARNING(Category(),
                        "ICE media stream %p: more than 64 interface addresses, %s left out",
                        static_cast<void*>(stream), QelIceAddressText(local, text, sizeof text));
        return nullptr;
    }
    char foundation[32];
    // The foundation depends only on the address index, so the components of one interface address
    // share it. Index 3 gives H3 here and S3 for the server-reflexive candidate made from this
    // host.
    std::snprintf(foundation, sizeof foundation, "H%lu", index);
    QelTransportAddress address;
    if (!QelTransportAddressConstructCopy(&address, local))
    {
        QEL_LOG_ERROR(Category(), "Could not construct ICE address for ICE host candidate");
        return nullptr;
    }
    if (!QelTransportAddressSetFoundation(&address, foundation, stream->allocator))
    {
        QEL_LOG_ERROR(Category(), "Could not set foundation for ICE host candidate");
        QelTransportAddressDestruct(&address);
        return nullptr;
    }
    // PriorityFor reads index, transport and connection mode from a candidate, and the list entry
    // does not exist yet, so a temporary one carries them. Its address is a plain assignment and
    // is not destructed; only the variable above is.
    QelIceLocalCandidate shape{};
    shape.host.addressIndex = index;
    shape.address = address;
    QelTransportAddressSetPriority(
        &address, PriorityFor(stream, QEL_TRANSPORT_ADDRESS_TYPE_Host, false, &shape, 0, k));
    QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_Host);
    QelTransportAddressClearRelatedAddress(&address);
    // A bound socket needs no confirmation from outside, so a host candidate is Valid from the
    // start and may become the component's default while it is being added.
    QelTransportAddressSetState(&address, QEL_TRANSPORT_ADDRESS_STATE_Valid);
    QelIceLocalCandidate* candidate = AddLocalCandidate(stream, &address, k, isDefault);
    // The list entry has its own copy, so this one goes whether or not the insertion worked.
    QelTransportAddressDestruct(&address);
    if (!candidate)
    {
        QEL_LOG_ERROR(Category(), "Could not insert ICE host candidate into candidate list");
        return nullptr;
    }
    // The stream is set before the endpoint is constructed, because the endpoint receives this
    // candidate as its callback data and ListOf also needs the stream.
    candidate->stream = stream;
    candidate->host.transportSocket = socket;
    candidate->host.addressIndex = index;
    candidate->host.nat64Request = nullptr;
    QelVector_QelIpAddressPrefixConstructDefault(&candidate->host.nat64Prefixes, stream->allocator);
    // A peer keys its checks with the password of the side it addresses, hence the local password
    // for messages arriving at this endpoint.
    const QelString* key = &session->localPassword;
    if (!QelStunEndpointConstruct(
            &candidate->host.stunEndpoint, QelTransportAddressGetTransport(&candidate->address),
            socket, true, QelStringGetCStr(key), QelStringGetLength(key),
            QelIceMediaStreamStunMessageReceived, QelIceMediaStreamNonStunPacketReceived,
            QelIceMediaStreamStunRequestFailed, QelIceMediaStreamNewConnection,
            QelIceMediaStreamConnectComplete, QelIceMediaStreamConnectionClosed,
            session->timerManager, candidate, stream->allocator))
    {
        QEL_LOG_ERROR(Category(), "Could not construct STUN endpoint for ICE host candidate");
        QelVector_QelIpAddressPrefixDestruct(&candidate->host.nat64Prefixes);
        RemoveLocalCandidateIterator(stream, candidate);
        // With the stream null again, a later destruct touches only the address, and the prefix
        // vector destructed above is not destructed twice. Clearing the socket pointer matches the
        // null return, after which the caller destroys the socket.
        candidate->stream = nullptr;
        candidate->host.transportSocket = nullptr;
        return nullptr;
    }
    candidate->host.haveStunEndpoint = true;
    // Comes last: the lookup may answer at once and write into the prefix vector, and its counting
    // goes through candidate->stream.
    StartNat64Discovery(stream, candidate);
    return candidate;
}

// ---------------------------------------------------------------- server-reflexive
bool AttachServerReflexive(QelIceMediaStream* stream, QelIceLocalCandidate* candidate,
                           QelIceLocalCandidate* base)
{
    // Used for candidates that ask a STUN server and for static mappings alike. If the guard
    // cannot be made, the stream is still null, so the entry goes to the closed list with nothing
    // but its address to destruct.
    if (!QelCallbackGuardConstruct(&candidate->srflx.connectionInfo.cbGuard, stream->allocator))
    {
        RemoveLocalCandidateIterator(stream, candidate);
        return false;
    }
    candidate->srflx.haveConnectionGuard = true;
    candidate->stream = stream;
    // The base is the host candidate whose endpoint sends this candidate's requests and closes its
    // server connection. It is a plain pointer, so the host has to stay alive as long as this
    // candidate can be started or stopped.
    candidate->srflx.base = base;
    candidate->srflx.stunServerConnection = nullptr;
    // Marks the request slot as free. SendBindingRequest asserts this, and transactionId holds
    // nothing to destruct while it is so.
    candidate->srflx.requestInfo.type = QEL_ICE_STUN_NoRequest;
    candidate->srflx.requestInfo.u.cand = candidate;
    candidate->srflx.connectionInfo.type = QEL_ICE_CONNECTION_NoConnection;
    candidate->srflx.connectionInfo.connected = false;
    candidate->srflx.connectionInfo.u.cand = candidate;
    candidate->srflx.doingKeepAlive = false;
    return true;
}

bool AddLocalServerReflexiveCandidate(QelIceMediaStream* stream, unsigned long k,
                                      QelIceLocalCandidate* host)
{
    char foundation[32];
    // Same index as the host but another letter, so host and server-reflexive candidates of one
    // address never share a foundation.
    std::snprintf(foundation, sizeof foundation, "S%lu", host->host.addressIndex);
    QelTransport* transport = QelTransportAddressGetTransport(&host->address);
    QelTransportAddress address;
    if (!QelTransportAddressConstructDefault(&address, transport))
    {
        QEL_LOG_ERROR(Category(),
                      "Could not construct ICE address for ICE server-reflexive candidate");
        return false;
    }
    bool ok = QelTransportAddressSetFoundation(&address, foundation, stream->allocator);
    if (!ok)
        QEL_LOG_ERROR(Category(), "Could not set foundation for ICE server-reflexive candidate");
    QelIceLocalCandidate* candidate = nullptr;
    if (ok)
    {
        QelTransportAddressSetPriority(
            &address,
            PriorityFor(stream, QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive, false, host, 0, k));
        QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive);
        // The related address tells the peer which local address lies behind the mapped one.
        QelTransportAddressSetRelatedAddress(&address,
                                             QelTransportAddressGetAddress(&host->address));
        // The candidate stays Pending and without an address until the server's answer supplies
        // the mapped one. That pair of Pending and not in progress is what StartNextCandidate
        // looks for.
        QelTransportAddressSetState(&address, QEL_TRANSPORT_ADDRESS_STATE_Pending);
        QelTransportAddressClearAddress(&address);
        candidate = AddLocalCandidate(stream, &address, k, host->onDefaultInterface);
        if (!candidate)
            QEL_LOG_ERROR(Category(),
                          "Could not insert ICE server-reflexive candidate into candidate list");
    }
    QelTransportAddressDestruct(&address);
    // An entry that was listed but could not be attached has already moved itself to the closed
    // list, so a false result leaves nothing in the active list to clean up.
    return candidate && AttachServerReflexive(stream, candidate, host);
}

bool AddLocalStaticMappingCandidate(QelIceMediaStream* stream, unsigned long k,
                                    QelIceLocalCandidate* base,
                                    const QelTransportAddress* mappedAddress, unsigned long n)
{
    char foundation[48];
    // The first mapping has no suffix and the suffixes start at 2: for address index 2, n = 0
    // gives St2, n = 1 gives St2-2 and n = 2 gives St2-3.
    if (n == 0)
        std::snprintf(foundation, sizeof foundation, "St%lu", base->host.addressIndex);
    else
        std::snprintf(foundation, sizeof foundation, "St%lu-%lu", base->host.addressIndex, n + 1);
    QelTransportAddress address;
    if (!QelTransportAddressConstructCopy(&address, mappedAddress))
    {
        QEL_LOG_ERROR(Category(),
                      "Could not construct ICE address for ICE static mapping candidate");
        return false;
    }
    QelIceLocalCandidate* candidate = nullptr;
    if (!QelTransportAddressSetFoundation(&address, foundation, stream->allocator))
        QEL_LOG_ERROR(Category(), "Could not set foundation for ICE static mapping candidate");
    else
    {
        // The static flag lowers the type preference from 100 to 90, or from 50 to 45 in the
        // interface-first layout, so an address confirmed by a STUN server ranks above a
        // configured one.
        QelTransportAddressSetPriority(
            &address,
            PriorityFor(stream, QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive, true, base, n, k));
        QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive);
        QelTransportAddressSetRelatedAddress(&address,
                                             QelTransportAddressGetAddress(&base->address));
        // There is no server to ask about a configured mapping, so the candidate is Valid at once
        // and never waits for the gathering timer.
        QelTransportAddressSetState(&address, QEL_TRANSPORT_ADDRESS_STATE_Valid);
        // The copied address may carry a default mark of its own. It is cleared because
        // AddLocalCandidate decides about the default and has to keep the mark and
        // defaultCandidate in step.
        QelTransportAddressSetDefault(&address, false);
        candidate = AddLocalCandidate(stream, &address, k, base->onDefaultInterface);
        if (!candidate)
            QEL_LOG_ERROR(Category(),
                          "Could not insert ICE static mapping candidate into candidate list");
    }
    QelTransportAddressDestruct(&address);
    return candidate && AttachServerReflexive(stream, candidate, base);
}

// Static mappings beyond eight per socket would spill into the address bits
// of the priority; those are left out.
bool MappingNumberFits(QelIceMediaStream* stream, unsigned long n)
{
    // The mapping number has three bits in the priority, so 0 to 7 fit. Number 7 gives a
    // preference of 0, and 8 would make the subtraction wrap around.
    if (n < 8)
        return true;
    QEL_LOG_WARNING(Category(),
                    "ICE media stream %p: more than 8 static mappings for one socket, mapping %lu "
                    "left out",
                    static_cast<void*>(stream), n);
    return false;
}

// The candidates made for one socket, from host to the end, go out of use.
void FailSocketCandidates(QelIceMediaStream* stream, QelIceLocalCandidate* host)
{
    // The candidates of a socket are appended in a row behind their host, within one hold of the
    // mutex, so everything from host to the tail belongs to that socket.
    while (host)
    {
        // The next entry is read first, because moving the candidate to the closed list rewrites
        // its links.
        QelIceLocalCandidate* next = host->next;
        RemoveLocalCandidateIterator(stream, host);
        host = next;
    }
}

bool SetUpCandidatesForBoundSocket(QelIceMediaStream* stream, unsigned long k,
                                   QelTransportSocket* socket, bool isDefault,
                                   const QelTransportAddressConnectionMode* connectionMode,
                                   bool streamTransport, bool* socketTaken)
{
    *socketTaken = false;
    // socketTaken tells the caller who owns the socket after a failure. Once a host candidate
    // holds it, it is destroyed together with that candidate; until then the caller has to destroy
    // it.
    QelIceMultimediaSession* session = stream->session;
    QelIceComponent* component = ComponentOf(stream, k);
    if (component->havePrecedence)
        QelTransportSocketSetPrecedence(socket, component->precedence);
    QelTransportAddress local;
    // The address is read back from the socket, because the port may have been picked only when it
    // was bound.
    if (!QelTransportSocketGetLocalAddress(socket, &local))
    {
        QEL_LOG_ERROR(Category(), "Could not get local address for ICE local candidate");
        return false;
    }
    // A transport address can exist without a socket address, and the steps below dereference the
    // pointer unchecked.
    if (!QelTransportAddressGetAddress(&local))
    {
        QEL_LOG_ERROR(Category(), "Could not get local socket address for ICE local candidate");
        QelTransportAddressDestruct(&local);
        return false;
    }
    if (streamTransport && connectionMode)
    {
        if (*connectionMode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active)
        {
            QelSocketAddress withDiscard = *QelTransportAddressGetAddress(&local);
            QEL_ASSERT(withDiscard.port == 0);
            // Active candidates carry the discard port (RFC 6544).
            withDiscard.port = 9;
            QelTransportAddressSetAddress(&local, &withDiscard);
        }
        QelTransportAddressSetConnectionMode(&local, *connectionMode);
    }
    // The host comes first because the other candidates of this socket take their index, their
    // related address and their endpoint from it.
    QelIceLocalCandidate* host = AddLocalHostCandidate(stream, k, socket, &local, isDefault);
    if (!host)
    {
        QEL_LOG_ERROR(Category(), "Could not add ICE local host candidate");
        QelTransportAddressDestruct(&local);
        return false;
    }
    *socketTaken = true;
    // This points into local, which therefore has to live until the last static map has been
    // compared.
    const QelSocketAddress* socketAddress = QelTransportAddressGetAddress(&local);
    QelTransport* transport = QelTransportAddressGetTransport(&local);
    bool v6 = QelIpAddressIsV6(&socketAddress->ipAddress);
    // A STUN server is asked only over connectionless transports, and only if a server of the
    // socket's own address family is known. An IPv6 socket with just an IPv4 server gets no such
    // candidate, and that is not an error.
    if (QelTransportIsConnectionless(transport) &&
        (v6 ? stream->haveV6StunServer : stream->haveV4StunServer) &&
        !AddLocalServerReflexiveCandidate(stream, k, host))
    {
        QEL_LOG_ERROR(Category(), "Could not add ICE local server reflexive candidate");
        // Only the host has to be removed: a reflexive entry that could not be attached has
        // already left the active list.
        RemoveLocalCandidateIterator(stream, host);
        QelTransportAddressDestruct(&local);
        return false;
    }
    bool ok = true;
    unsigned long mapped = 0;
    if (session->staticAddressMappingCallback)
    {
        QelVector_QelTransportAddress addresses;
        QelVector_QelTransportAddressConstructDefault(&addresses, stream->allocator);
        // The application's function runs with the session mutex held, as the whole construction
        // does, so it must not wait for anything that needs this mutex.
        if (!session->staticAddressMappingCallback(&local, &addresses,
                                                   session->staticAddressMappingData))
        {
            QEL_LOG_ERROR(Category(),
                          "Application callback for static mapping addresses returned failure.");
            ok = false;
        }
        mapped = static_cast<unsigned long>(QelVector_QelTransportAddressSize(&addresses));
        for (unsigned long i = 0; ok && i < mapped; ++i)
        {
            // Too many mappings are not a failure. The first eight stay in use, the rest are
            // dropped and the socket is kept.
            if (!MappingNumberFits(stream, i))
                break;
            if (!AddLocalStaticMappingCandidate(stream, k, host,
                                                QelVector_QelTransportAddressAt(&addresses, i), i))
            {
                QEL_LOG_ERROR(Category(), "Could not add ICE local static mapping candidate");
                ok = false;
            }
        }
        QelVector_QelTransportAddressDestruct(&addresses);
    }
    size_t maps = QelVector_QelIceStaticAddressMapSize(&session->staticAddressMaps);
    for (size_t i = 0; ok && i < maps; ++i)
    {
        const QelIceStaticAddressMap* map =
            QelVector_QelIceStaticAddressMapAt(&session->staticAddressMaps, i);
        const QelSocketAddress* mapLocal = QelTransportAddressGetAddress(&map->localAddress);
        const QelSocketAddress* mapMapped = QelTransportAddressGetAddress(&map->mappedAddress);
        // A map applies when transport and IP address match those of the socket; the port of the
        // map's local address plays no part. A map with an address missing on either side is
        // passed over.
        if (!mapLocal || !mapMapped ||
            !QelIceTransportsMatch(QelTransportAddressGetTransport(&map->localAddress),
                                   transport) ||
            !SameIp(mapLocal, socketAddress))
            continue;
        if (!MappingNumberFits(stream, mapped))
            break;
        QelSocketAddress at = *mapMapped;
        // A map translates only the IP address and the port is carried over from the socket: a
        // socket on port 5000 yields the mapped IP address with port 5000.
        at.port = socketAddress->port;
        QelTransportAddress candidateAddress;
        if (!QelTransportAddressConstructFromSocketAddress(
                &candidateAddress, QelTransportAddressGetTransport(&map->mappedAddress), &at))
        {
            ok = false;
            break;
        }
        if (!AddLocalStaticMappingCandidate(stream, k, host, &candidateAddress, mapped))
        {
            QEL_LOG_ERROR(Category(), "Could not add ICE local static mapping candidate");
            ok = false;
        }
        QelTransportAddressDestruct(&candidateAddress);
    }
    QelTransportAddressDestruct(&local);
    // A failure after the host was added takes back the host and what was derived from it.
    // socketTaken remains true, so the socket goes with the closed host candidate and not through
    // the caller.
    if (!ok)
        FailSocketCandidates(stream, host);
    return ok;
}

bool ConstructLocalCandidatesForInterface(QelIceMediaStream* stream,
                                          const QelTransportAddress* address,
                                          unsigned long interfaceIndex, bool isDefault,
                                          const QelTransportAddressConnectionMode* mode,
                                          bool streamTransport)
{
    // Binds one socket per component on this interface address. If a later component fails, the
    // candidates of the earlier ones stay in their lists, while the false result only says that
    // the interface is incomplete.
    QelTransport* transport = QelTransportAddressGetTransport(address);
    char text[QEL_SOCKETADDRESS_STRING_SIZE + 64];
    unsigned long k = 1;
    // Components are bound two at a time and an odd one is left for the single socket below. With
    // five components the loop handles 1 and 2, then 3 and 4, and ends with k = 5; with four it
    // ends with k = 5 as well, which then matches nothing.
    for (; k + 1 <= stream->numComponents; k += 2)
    {
        QelTransportSocket* first = nullptr;
        QelTransportSocket* second = nullptr;
        if (!QelTransportCreateSocketPair(transport, address, nullptr, &first, &second))
        {
            QelIceAddressText(address, text, sizeof text);
            QEL_LOG_ERROR(Category(),
                          "ICE media stream %p: could not bind sockets for interface %lu (%s/%s) "
                          "ICE components %lu and %lu",
                          static_cast<void*>(stream), interfaceIndex,
                          QelTransportGetName(transport), text, k, k + 1);
            return false;
        }
        bool taken = false;
        if (!SetUpCandidatesForBoundSocket(stream, k, first, isDefault, mode, streamTransport,
                                           &taken))
        {
            // The first socket is destroyed here only if no host candidate took it. The second has
            // not been offered to a candidate yet, so it is destroyed in either case.
            if (!taken)
                QelTransportDestroySocket(transport, first);
            QelTransportDestroySocket(transport, second);
            return false;
        }
        if (!SetUpCandidatesForBoundSocket(stream, k + 1, second, isDefault, mode, streamTransport,
                                           &taken))
        {
            // The first socket belongs to its candidate by now, so only the second one can still
            // be without an owner.
            if (!taken)
                QelTransportDestroySocket(transport, second);
            return false;
        }
    }
    if (k == stream->numComponents)
    {
        QelTransportSocket* socket = QelTransportCreateSocket(transport, address);
        if (!socket)
        {
            QelIceAddressText(address, text, sizeof text);
            QEL_LOG_ERROR(Category(),
                          "ICE media stream %p: could not bind socket for interface %lu (%s/%s) "
                          "ICE component %lu",
                          static_cast<void*>(stream), interfaceIndex,
                          QelTransportGetName(transport), text, k);
            return false;
        }
        bool taken = false;
        if (!SetUpCandidatesForBoundSocket(stream, k, socket, isDefault, mode, streamTransport,
                                           &taken))
        {
            if (!taken)
                QelTransportDestroySocket(transport, socket);
            return false;
        }
    }
    return true;
}

// Invalid has no counter, so this also ends the candidate's share in the waiting or in-progress
// count that keeps gathering open.
void MakeInvalid(QelIceLocalCandidate* candidate)
{
    ChangeLocalCandidateState(candidate, QEL_TRANSPORT_ADDRESS_STATE_Invalid, false);
}

// Only marks the connection as out of use, which keeps the keepalive timer from sending on it. The
// connection itself is closed later, by the candidate's stop, which must not hold the mutex.
void CloseServerConnectionKind(QelIceLocalCandidate* candidate)
{
    candidate->srflx.connectionInfo.type = QEL_ICE_CONNECTION_ClosedConnection;
    candidate->srflx.connectionInfo.connected = false;
}

// Under the lock.
void StartServerReflexiveCandidate(QelIceMediaStream* stream, QelIceLocalCandidate* candidate)
{
    // Opens a connection from the base's socket to the STUN server of the same address family and
    // sends one request on it. Each failure on the way ends in Invalid, so gathering never waits
    // for a request that was not sent.
    QelIceLocalCandidate* base = candidate->srflx.base;
    const QelSocketAddress* baseAddress = QelTransportAddressGetAddress(&base->address);
    bool v6 = QelIpAddressIsV6(&baseAddress->ipAddress);
    QEL_ASSERT(v6 ? stream->haveV6StunServer : stream->haveV4StunServer);
    QelTransportAddress server;
    if (!QelTransportAddressConstructFromSocketAddress(
            &server, QelTransportAddressGetTransport(&base->address),
            v6 ? &stream->v6StunServer : &stream->v4StunServer))
    {
        QEL_LOG_ERROR(Category(), "Could not construct transport address for STUN server");
        MakeInvalid(candidate);
        return;
    }
    QelIceConnectionInfo* info = &candidate->srflx.connectionInfo;
    // Filled in before the connection is opened, since the endpoint gets this structure as the
    // connection's user data.
    info->type = QEL_ICE_CONNECTION_StunServerConnection;
    info->u.cand = candidate;
    bool usable = false;
    QelStunConnection* connection =
        QelStunEndpointOpenConnection(&base->host.stunEndpoint, &server, nullptr, info, &usable);
    QelTransportAddressDestruct(&server);
    if (!connection)
    {
        QEL_LOG_ERROR(Category(), "Could not open connection to STUN server");
        MakeInvalid(candidate);
        return;
    }
    candidate->srflx.stunServerConnection = connection;
    QelIceComponent* component = ComponentOf(stream, candidate->componentNum);
    if (component->havePrecedence)
        QelTransportConnectionSetPrecedence(QelStunConnectionGetTransportConnection(connection),
                                            component->precedence);
    // Candidates that wait for a server exist only for connectionless transports. There is no
    // handshake to wait for, so the request can go out right here.
    QEL_ASSERT(usable);
    info->connected = true;
    int32_t status = QEL_STUN_SEND_STATUS_FAILED;
    if (SendBindingRequest(stream, &base->host.stunEndpoint, connection,
                           &candidate->srflx.requestInfo, QEL_ICE_STUN_BindingRequest, candidate,
                           nullptr, nullptr, 0, false, false, false, &status))
    {
        // The state stays Pending and only inProgress changes, which moves the candidate from the
        // waiting count to the in-progress one. The gathering timer will then not pick it again.
        ChangeLocalCandidateState(candidate, QEL_TRANSPORT_ADDRESS_STATE_Pending, true);
        return;
    }
    if (status == QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED)
        QEL_LOG_INFO(Category(), "Could not send binding request to STUN server: network error");
    else
        QEL_LOG_ERROR(Category(), "Could not send binding request to STUN server: status %d",
                      status);
    MakeInvalid(candidate);
    CloseServerConnectionKind(candidate);
}

// Under the lock: one binding request, for the first waiting candidate.
void StartNextCandidate(QelIceMediaStream* stream)
{
    // Sends at most one request per call, taking components in order and candidates in list order.
    // The gathering timer calls again for the next one, which spreads the requests over time.
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        QelIceLocalCandidateList* list = &ComponentOf(stream, k)->localCandidateList;
        // The counter saves walking a list in which nothing waits.
        if (list->numCandidatesWaiting == 0)
            continue;
        QelIceLocalCandidate* candidate = list->candidates.head;
        while (candidate && !(QelTransportAddressGetState(&candidate->address) ==
                                  QEL_TRANSPORT_ADDRESS_STATE_Pending &&
                              !candidate->inProgress))
            candidate = candidate->next;
        // A waiting count above zero promises such an entry. Reaching the end of the list would
        // mean that a state was changed without its counter.
        QEL_ASSERT(candidate != nullptr);
        if (QelIceIsServerReflexive(candidate))
            StartServerReflexiveCandidate(stream, candidate);
        return;
    }
}

// Valid candidates are not work. Gathering ends when nothing waits for its request, no answer is
// outstanding and no NAT64 lookup is running.
bool HasGatherWork(const QelIceLocalCandidateList* list)
{
    return list->numCandidatesWaiting || list->numCandidatesInProgress ||
           list->numCandidatesResolving;
}

} // namespace

// ---------------------------------------------------------------- STUN answers
bool ParseBindingResponse(QelStunMessage* message, QelSocketAddress* mapped)
{
    // Goes by method, then class, then attributes. The output may already have been written when a
    // later attribute makes the function return false, so callers have to go by the return value.
    if (QelStunMessageGetMethod(message) != QEL_STUN_METHOD_Binding)
    {
        QEL_LOG_WARNING(Category(), "Received response not a binding response");
        return false;
    }
    QelVector_QelStunAttribute* attributes = QelStunMessageGetAttributes(message);
    size_t count = QelVector_QelStunAttributeSize(attributes);
    uint16_t messageClass = QelStunMessageGetClass(message);
    if (messageClass == QEL_STUN_MESSAGE_CLASS_ErrorResponse)
    {
        for (size_t i = 0; i < count; ++i)
            if (const QelStunError* error =
                    QelStunAttributeGetErrorCode(QelVector_QelStunAttributeAt(attributes, i)))
            {
                const QelDataBuffer* reason = QelStunErrorGetReason(error);
                // The reason phrase comes as a buffer with a length, so the length bounds the
                // print instead of a terminating zero.
                QEL_LOG_WARNING(Category(), "Received STUN error response: %d %.*s.",
                                QelStunErrorGetCode(error),
                                static_cast<int>(QelDataBufferGetLength(reason)),
                                reinterpret_cast<const char*>(QelDataBufferGetDataConst(reason)));
                return false;
            }
        QEL_LOG_WARNING(Category(), "Received STUN error response with no error code attribute");
        return false;
    }
    if (messageClass != QEL_STUN_MESSAGE_CLASS_SuccessResponse)
    {
        QEL_LOG_WARNING(Category(),
                        "Received response's STUN message class 0x%04x not SuccessResponse or "
                        "ErrorResponse",
                        messageClass);
        return false;
    }
    bool found = false;
    for (size_t i = 0; i < count; ++i)
    {
        const QelStunAttribute* attribute = QelVector_QelStunAttributeAt(attributes, i);
        QelStunAttributeType type = QelStunAttributeGetType(attribute);
        if (type == QEL_STUN_ATTRIBUTE_MappedAddress || type == QEL_STUN_ATTRIBUTE_XorMappedAddress)
        {
            const QelSocketAddress* address = QelStunAttributeGetTransportAddress(attribute);
            if (!address)
                continue;
            // The last mapped address wins: if MAPPED-ADDRESS is followed by XOR-MAPPED-ADDRESS,
            // the second one is what the caller gets.
            if (found)
                QEL_LOG_WARNING(Category(), "Received response had multiple mapped addresses");
            *mapped = *address;
            found = true;
            continue;
        }
        // In STUN, attribute types from 0x8000 up may be skipped by a receiver that does not know
        // them, while lower ones have to be understood. So an unknown 0x8001 is passed over, while
        // an unknown 0x0030 makes the whole response unusable. The lower types listed here are
        // known and simply not needed.
        bool ignored = (type >= 0x0002 && type <= 0x0005) ||
                       type == QEL_STUN_ATTRIBUTE_MessageIntegrity ||
                       type == QEL_STUN_ATTRIBUTE_UnknownAttributes || type >= 0x8000;
        if (!ignored)
        {
            QEL_LOG_WARNING(Category(),
                            "Received binding response included unsupported non-optional "
                            "attribute 0x%04x",
                            type);
            return false;
        }
    }
    if (!found)
        QEL_LOG_WARNING(Category(), "Received response did not contain a mapped addresses");
    return found;
}

namespace
{

// The format has to take a string, an unsigned long and a pointer in that order; the compiler
// cannot check it against the arguments here.
void DebugCandidate(const char* format, QelIceLocalCandidate* candidate)
{
    QEL_LOG(QEL_LOG_LEVEL_DEBUG, Category(), format, QelIceFoundationText(&candidate->address),
            candidate->componentNum, static_cast<void*>(candidate->stream));
}

} // namespace

bool QelIceSameSocketAddress(const QelSocketAddress* a, const QelSocketAddress* b)
{
    return a->port == b->port && SameIp(a, b);
}

uint32_t QelIcePeerReflexivePriority_(const QelIceLocalCandidate* host)
{
    // Everything but the type is the same as for the host itself, so the result lies below the
    // host's own priority: type preference 110 instead of 126, or 55 instead of 63 in the
    // interface-first layout.
    return PriorityFor(host->stream, QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive, false, host, 0,
                       host->componentNum);
}

QelIceLocalCandidate* QelIceAddLocalCandidate_(QelIceMediaStream* stream,
                                               const QelTransportAddress* address, unsigned long k,
                                               bool onDefaultInterface)
{
    return AddLocalCandidate(stream, address, k, onDefaultInterface);
}

// ---------------------------------------------------------------- lists
QelIceComponent* QelIceComponentOf_(QelIceMediaStream* stream, unsigned long componentNum)
{
    // Component numbers start at 1 and array slots at 0, so component 1 is slot 0. A number of 0
    // would wrap around to a huge index, which the assertion catches first.
    QEL_ASSERT(componentNum >= 1 && componentNum <= stream->numComponents);
    return &stream->components[componentNum - 1];
}

bool QelIceEnterCallback_(QelIceMediaStream* stream, QelIceConnectionInfo* info)
{
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return false;
    // If the connection refuses, the stream's guard is given back at once, since a caller that
    // gets false does not call the leave function.
    if (info && !QelCallbackGuardEnterCallback(&info->cbGuard))
    {
        QelCallbackGuardLeaveCallback(&stream->cbGuard);
        return false;
    }
    return true;
}

void QelIceLeaveCallback_(QelIceMediaStream* stream, QelIceConnectionInfo* info)
{
    // Left in the reverse order of entering, so the stream's guard covers the whole time in which
    // the connection's guard is held.
    if (info)
        QelCallbackGuardLeaveCallback(&info->cbGuard);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

void QelIceChainAppend(QelIceLocalCandidateChain* chain, QelIceLocalCandidate* candidate)
{
    // The links are overwritten without a look, so the candidate must not be on a chain when it is
    // appended.
    candidate->next = nullptr;
    candidate->previous = chain->tail;
    if (chain->tail)
        chain->tail->next = candidate;
    else
        chain->head = candidate;
    chain->tail = candidate;
}

void QelIceChainRemove(QelIceLocalCandidateChain* chain, QelIceLocalCandidate* candidate)
{
    // The candidate must be on the chain that is passed in: where it has no neighbour, the head or
    // tail of that chain is rewritten.
    if (candidate->previous)
        candidate->previous->next = candidate->next;
    else
        chain->head = candidate->next;
    if (candidate->next)
        candidate->next->previous = candidate->previous;
    else
        chain->tail = candidate->previous;
    candidate->previous = candidate->next = nullptr;
}

void QelIceLocalCandidateListConstruct(QelIceLocalCandidateList* list)
{
    // All zero stands for two empty chains, no default candidate and no gathering work.
    std::memset(static_cast<void*>(list), 0, sizeof *list);
}

bool QelIceTransportsMatch(const QelTransport* a, const QelTransport* b)
{
    // Two different transport objects match when their names are equal. A missing object or name
    // matches nothing, except that the same pointer, even null, matches itself.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    const char* na = QelTransportGetName(a);
    const char* nb = QelTransportGetName(b);
    return na && nb && std::strcmp(na, nb) == 0;
}

// An address without a type counts as neither server-reflexive nor host, so code that branches on
// these two tests must expect both to be false.
bool QelIceIsServerReflexive(const QelIceLocalCandidate* candidate)
{
    const QelTransportAddressType* type = QelTransportAddressGetType(&candidate->address);
    return type && *type == QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive;
}

bool QelIceIsHost(const QelIceLocalCandidate* candidate)
{
    const QelTransportAddressType* type = QelTransportAddressGetType(&candidate->address);
    return type && *type == QEL_TRANSPORT_ADDRESS_TYPE_Host;
}

const char* QelIceAddressText(const QelTransportAddress* address, char* buffer, size_t size)
{
    // Emptied first so that the caller can print the buffer even if the conversion writes nothing.
    // The size must be at least 1.
    buffer[0] = '\0';
    QelTransportAddressGetAddressAsStr(address, buffer, size);
    return buffer;
}

const char* QelIceFoundationText(const QelTransportAddress* address)
{
    const QelString* foundation = QelTransportAddressGetFoundation(address);
    // The dash keeps the %s of the log messages valid for an address that has no foundation.
    return foundation ? QelStringGetCStr(foundation) : "-";
}

// Packs the preferences into bit fields with the most important one on top, so comparing two
// numbers compares the fields in order. Normally the type leads; with interfacePrimary the address
// index leads and the type comes second.
uint32_t QelIceCalculateCandidatePriority(const QelIceCandidatePriorityInputs* in)
{
    uint32_t typePreference;
    switch (in->type)
    {
    case QEL_TRANSPORT_ADDRESS_TYPE_Host:
        // The interface-first layout has six bits for the type, so its values are half the usual
        // ones: 63 just fits, while 126 would need seven bits.
        typePreference = in->interfacePrimary ? 63 : 126;
        break;
    case QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive:
        typePreference = in->interfacePrimary ? 55 : 110;
        break;
    default:
        // Server-reflexive candidates land here. Those confirmed by a server rank above those from
        // a static mapping.
        if (in->staticMapping)
            typePreference = in->interfacePrimary ? 45 : 90;
        else
            typePreference = in->interfacePrimary ? 50 : 100;
        break;
    }
    // With equal types a datagram candidate beats a stream one. Both values fit in four bits.
    uint32_t transportPreference = in->stream ? 6 : 15;
    uint32_t directionPreference = 7;
    // A datagram candidate, or a stream one without a mode, keeps the highest value 7. Among
    // streams with a mode, simultaneous open ranks first, then active, then passive.
    if (in->stream && in->connectionMode)
    {
        switch (*in->connectionMode)
        {
        case QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active:
            directionPreference = 5;
            break;
        case QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive:
            directionPreference = 2;
            break;
        case QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen:
            directionPreference = 7;
            break;
        default:
            QEL_ASSERT(!"connection mode");
        }
    }
    // Three bits hold the mapping number and six the address index. Callers leave out larger ones
    // beforehand, so a failure here points to a caller that skipped this.
    QEL_ASSERT(in->mappingNumber < 8 && in->addressIndex < 64);
    uint32_t mappingPreference = 7 - static_cast<uint32_t>(in->mappingNumber);
    uint32_t addressPreference = 63 - static_cast<uint32_t>(in->addressIndex);
    uint32_t componentPreference = 256 - static_cast<uint32_t>(in->componentNum);
    // The address index fills the top bits, so a server-reflexive candidate of index 0 (63 on top)
    // outranks a host candidate of index 1 (62 on top). In the other layout the host would win.
    if (in->interfacePrimary)
        return addressPreference << 25 | typePreference << 19 | transportPreference << 14 |
               directionPreference << 11 | mappingPreference << 8 | componentPreference;
    // Sixteen bits in all: transport in the top four, then three each for direction and mapping,
    // and six for the address. A datagram host with index 0 fills them to 65535; an active stream
    // host with index 0 gets 24576 + 2560 + 448 + 63 = 27647.
    uint32_t local = transportPreference << 12 | directionPreference << 9 | mappingPreference << 6 |
                     addressPreference;
    // A datagram host with index 0 and component 1 gets 126 << 24 | 65535 << 8 | 255 = 2130706431.
    // The server-reflexive candidate from the same socket gets 100 on top and so 1694498815.
    // Component 2 is lower by one in each case.
    return typePreference << 24 | local << 8 | componentPreference;
}

void ChangeLocalCandidateState(QelIceLocalCandidate* candidate, QelTransportAddressState state,
                               bool inProgress)
{
    // State and counters of a listed candidate have to change together under the mutex. Setting
    // the state directly would leave a count behind, and gathering would then end too early or not
    // at all.
    QEL_ASSERT(candidate->stream != nullptr);
    QelTransportAddressState old = QelTransportAddressGetState(&candidate->address);
    // Nothing moves when the situation is the same, so marking a candidate Invalid a second time
    // does no harm to the counters.
    if (old == state && candidate->inProgress == inProgress)
        return;
    QelIceComponent* component = ComponentOf(candidate->stream, candidate->componentNum);
    QelIceLocalCandidateList* list = &component->localCandidateList;
    if (unsigned long* counter = CounterOf(list, old, candidate->inProgress))
    {
        QEL_ASSERT(*counter > 0);
        (*counter)--;
    }
    // Sending a request is the case where only inProgress changes: the state is Pending before and
    // after, the waiting count goes down by one and the in-progress count goes up by one.
    if (unsigned long* counter = CounterOf(list, state, inProgress))
        (*counter)++;
    QelTransportAddressSetState(&candidate->address, state);
    candidate->inProgress = inProgress;
    // Has to follow the state change, because the choice of the default accepts only candidates
    // that are already Valid.
    if (state == QEL_TRANSPORT_ADDRESS_STATE_Valid)
        MaybeUpdateLocalDefaultCandidate(candidate->stream, component, candidate);
}

void MaybeUpdateLocalDefaultCandidate(QelIceMediaStream* stream, QelIceComponent* component,
                                      QelIceLocalCandidate* candidate)
{
    // Once the checks are complete or the component has something selected, the default no longer
    // follows newly found candidates.
    if (stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_Complete ||
        component->selected ||
        QelTransportAddressGetState(&candidate->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid)
        return;
    QelIceLocalCandidateList* list = &component->localCandidateList;
    QelIceLocalCandidate* current = list->defaultCandidate;
    // An empty place goes to the first valid candidate. After that a server-reflexive one replaces
    // a host, as its address can be reached from beyond the NAT, but a host does not replace a
    // server-reflexive one. Between equal types the default interface decides, and then the
    // priority.
    bool replace = current == nullptr;
    if (current)
    {
        const QelTransportAddressType* ct = QelTransportAddressGetType(&current->address);
        const QelTransportAddressType* nt = QelTransportAddressGetType(&candidate->address);
        if (ct && nt && *ct == QEL_TRANSPORT_ADDRESS_TYPE_Host &&
            *nt == QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive)
            replace = true;
        else if (ct && nt && *ct == *nt)
        {
            if (candidate->onDefaultInterface && !current->onDefaultInterface)
                replace = true;
            else if (candidate->onDefaultInterface == current->onDefaultInterface)
            {
                const uint32_t* cp = QelTransportAddressGetPriority(&current->address);
                const uint32_t* np = QelTransportAddressGetPriority(&candidate->address);
                // Only a strictly higher priority replaces the current one, so with equal values
                // the earlier candidate stays.
                replace = cp && np && *np > *cp;
            }
        }
    }
    if (!replace)
        return;
    // An active stream candidate (discard port) can never be reached.
    const QelTransportAddressConnectionMode* mode = ModeOf(&candidate->address);
    if (mode && *mode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active)
        return;
    // Both marks and defaultCandidate change together, so that the marked address and the pointer
    // name the same candidate.
    if (current)
        QelTransportAddressSetDefault(&current->address, false);
    QelTransportAddressSetDefault(&candidate->address, true);
    list->defaultCandidate = candidate;
}

QelIceLocalCandidate* FindLocalCandidate(QelIceMediaStream* stream, QelTransport* transport,
                                         const QelSocketAddress* socketAddress,
                                         unsigned long componentNum)
{
    QelIceLocalCandidateList* list = &ComponentOf(stream, componentNum)->localCandidateList;
    for (QelIceLocalCandidate* c = list->candidates.head; c; c = c->next)
    {
        // Only Valid candidates can match. A waiting server-reflexive one has no address yet, and
        // a Duplicate must not be found in place of the candidate that it repeats.
        if (QelTransportAddressGetState(&c->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid ||
            !QelIceTransportsMatch(QelTransportAddressGetTransport(&c->address), transport))
            continue;
        const QelSocketAddress* a = QelTransportAddressGetAddress(&c->address);
        if (a && SameSocketAddress(a, socketAddress))
            return c;
    }
    return nullptr;
}

bool QelIceMediaStreamGetAddressIndex(QelIceMediaStream* stream, const QelTransportAddress* address,
                                      unsigned long* index, unsigned long* seen)
{
    const QelSocketAddress* wanted = QelTransportAddressGetAddress(address);
    QelTransport* transport = QelTransportAddressGetTransport(address);
    *seen = 0;
    bool found = false;
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
        for (QelIceLocalCandidate* c = ComponentOf(stream, k)->localCandidateList.candidates.head;
             c; c = c->next)
        {
            // A host whose endpoint could not be made has no stream and gives no index.
            if (!QelIceIsHost(c) || !c->stream)
                continue;
            // One above the largest index and not a count of addresses: hosts with the indices 0
            // and 2 give 3.
            if (c->host.addressIndex + 1 > *seen)
                *seen = c->host.addressIndex + 1;
            const QelSocketAddress* a = QelTransportAddressGetAddress(&c->address);
            // The scope is compared here, unlike in QelIceSameSocketAddress, because two
            // interfaces can have the same link-local address; the port is left out. After a hit
            // the loop goes on, since the seen value has to cover the remaining hosts too.
            if (!found && wanted && a &&
                QelIceTransportsMatch(QelTransportAddressGetTransport(&c->address), transport) &&
                SameIp(a, wanted) && a->scopeId == wanted->scopeId)
            {
                *index = c->host.addressIndex;
                found = true;
            }
        }
    return found;
}

// ---------------------------------------------------------------- gathering
bool QelIceMediaStreamStartAddressGathering(QelIceMediaStream* stream,
                                            QelIceMediaStreamAddressGatheringCallback callback,
                                            void* data)
{
    QelIceMultimediaSession* session = stream->session;
    bool result = false;
    {
        QelMutexLocker lock(&session->mutex);
        // Gathering can be started once per stream: the state leaves Startup as soon as one
        // interface could be set up.
        if (stream->addressGatheringState != QEL_ICE_MEDIA_STREAM_PHASE_Startup)
        {
            QEL_LOG_ERROR(Category(), "Start address gathering called when not in startup state");
            return false;
        }
        stream->addressGatheringCallback = callback;
        stream->addressGatheringData = data;
        // The stream is controlled only if the offerer is known to be the other side and the peer
        // is a full agent. A lite peer runs no checks of its own, so this side has to lead.
        stream->controlling = !session->haveOfferer || session->offerer || stream->remoteLite;
        bool haveDefault = false;
        bool any = false;
        size_t count = QelVector_QelTransportAddressSize(&stream->localAddresses);
        for (size_t i = 0; i < count; ++i)
        {
            const QelTransportAddress* address =
                QelVector_QelTransportAddressAt(&stream->localAddresses, i);
            // Only the first address marked as default counts; further marked ones are handled
            // like ordinary addresses.
            bool isDefault = !haveDefault && QelTransportAddressGetDefault(address);
            haveDefault = haveDefault || isDefault;
            QelTransport* transport = QelTransportAddressGetTransport(address);
            const QelTransportAddressConnectionMode* mode = ModeOf(address);
            unsigned long index = static_cast<unsigned long>(i);
            // One interface that works is enough to go on. The compound or still makes the call
            // when an earlier interface has already succeeded, which a short-circuit would not.
            if (QelTransportIsConnectionless(transport))
                any |= ConstructLocalCandidatesForInterface(stream, address, index, isDefault,
                                                            nullptr, false);
            else if (mode)
                any |= ConstructLocalCandidatesForInterface(stream, address, index, isDefault, mode,
                                                            true);
            else
            {
                // A stream address without a mode yields two sets of sockets, one active and one
                // passive. The mode is written into a copy, because the address itself belongs to
                // the stream's configuration.
                QelTransportAddress copy;
                if (!QelTransportAddressConstructCopy(&copy, address))
                    return false;
                QelTransportAddressConnectionMode active =
                    QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active;
                QelTransportAddressConnectionMode passive =
                    QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive;
                QelTransportAddressSetConnectionMode(&copy, active);
                // The active set is never marked as being on the default interface, since its
                // discard port cannot be reached from outside. The passive set below carries the
                // mark instead.
                bool activeOk = ConstructLocalCandidatesForInterface(stream, &copy, index, false,
                                                                     &active, true);
                if (!activeOk)
                {
                    QelTransportAddressDestruct(&copy);
                    return false;
                }
                QelTransportAddressSetConnectionMode(&copy, passive);
                any |= ConstructLocalCandidatesForInterface(stream, &copy, index, isDefault,
                                                            &passive, true);
                QelTransportAddressDestruct(&copy);
            }
        }
        // The first request goes out right away and the timer takes care of the rest. If nothing
        // could be set up, the state remains Startup and the check below returns without doing
        // anything.
        if (any)
        {
            stream->addressGatheringState = QEL_ICE_MEDIA_STREAM_PHASE_InProgress;
            StartNextCandidate(stream);
            result = true;
        }
    }
    // Has to follow the release of the mutex, which it takes itself. If there is nothing to ask or
    // look up, gathering ends right here, and the application's callback may run before this
    // function returns.
    CheckGatherProgress(stream, true);
    return result;
}

// With finalOnly the callback hears only of the end, and only when each component has a valid
// candidate. Without it the callback is run for intermediate steps as well. The mutex is released
// before the callback, so the application may call back into the stream.
void CheckGatherProgress(QelIceMediaStream* stream, bool finalOnly)
{
    QelIceMultimediaSession* session = stream->session;
    QelIceMediaStreamAddressGatheringCallback callback;
    void* data;
    bool done = true;
    bool allValid = true;
    bool haveWaiting = false;
    {
        QelMutexLocker lock(&session->mutex);
        if (stream->addressGatheringState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
            return;
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
        {
            const QelIceLocalCandidateList* list = &ComponentOf(stream, k)->localCandidateList;
            // A single component with work left keeps the whole stream gathering, and a single one
            // without a valid candidate makes allValid false.
            done = done && !HasGatherWork(list);
            allValid = allValid && list->numCandidatesValid > 0;
            haveWaiting = haveWaiting || list->numCandidatesWaiting > 0;
        }
        callback = stream->addressGatheringCallback;
        data = stream->addressGatheringData;
        // Taking the callback and changing the state under one lock lets only one thread report
        // the end; a second one finds the state already Complete.
        if (done)
        {
            stream->addressGatheringCallback = nullptr;
            stream->addressGatheringData = nullptr;
            stream->addressGatheringState = QEL_ICE_MEDIA_STREAM_PHASE_Complete;
        }
    }
    // The timer is wanted only while a candidate waits for its request. Requests that are out and
    // running lookups report by themselves and need no timer.
    QelIceMultimediaSessionWantAddressGatheringTimer(session, stream, haveWaiting);
    if (callback && (!finalOnly || (done && allValid)))
        callback(stream, done, allValid, data);
}

void QelIceMediaStreamAddressGatheringTimer(QelIceMediaStream* stream)
{
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    bool inProgress;
    {
        QelMutexLocker lock(&stream->session->mutex);
        // The state is read again under the mutex, because gathering may have ended between the
        // timer's expiry and this point.
        inProgress = stream->addressGatheringState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress;
        if (inProgress)
            StartNextCandidate(stream);
    }
    if (inProgress)
        CheckGatherProgress(stream, true);
    // Left only after the progress check, so that whoever waits for the stream's callbacks also
    // waits for the application's callback made from there.
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

bool QelIceMediaStreamStopAddressGathering(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    // Works in three passes: collect the candidates under the mutex, stop them without it, because
    // stopping waits for callbacks that take it, and then settle what is still Pending under the
    // mutex again.
    QelVector_QelVoidPtr stopping;
    QelVector_QelVoidPtrConstructDefault(&stopping, stream->allocator);
    {
        QelMutexLocker lock(&session->mutex);
        if (stream->addressGatheringState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
        {
            QelVector_QelVoidPtrDestruct(&stopping);
            return false;
        }
        // Only the gathering work stops: lookups, requests to the STUN server
        // and their connections. Host sockets keep receiving, since the
        // checks that follow need them.
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
        {
            QelIceLocalCandidateList* list = &ComponentOf(stream, k)->localCandidateList;
            if (!HasGatherWork(list))
                continue;
            for (QelIceLocalCandidate* c = list->candidates.head; c; c = c->next)
            {
                // A server-reflexive candidate that is already Valid is not collected, so its
                // keepalives go on after gathering has stopped.
                bool pendingSrflx =
                    QelIceIsServerReflexive(c) &&
                    QelTransportAddressGetState(&c->address) == QEL_TRANSPORT_ADDRESS_STATE_Pending;
                bool resolving = QelIceIsHost(c) && c->host.nat64Request;
                QelVoidPtr pointer = c;
                if ((pendingSrflx || resolving) &&
                    !QelVector_QelVoidPtrPushBack(&stopping, &pointer))
                    QEL_ASSERT(!"out of memory stopping gathering");
            }
        }
    }
    for (size_t i = 0; i < QelVector_QelVoidPtrSize(&stopping); ++i)
    {
        auto* candidate = static_cast<QelIceLocalCandidate*>(*QelVector_QelVoidPtrAt(&stopping, i));
        if (QelIceIsHost(candidate))
            StopNat64Discovery(candidate);
        else
            QelIceLocalServerReflexiveCandidateStop(candidate);
    }
    {
        QelMutexLocker lock(&session->mutex);
        for (size_t i = 0; i < QelVector_QelVoidPtrSize(&stopping); ++i)
        {
            auto* candidate =
                static_cast<QelIceLocalCandidate*>(*QelVector_QelVoidPtrAt(&stopping, i));
            // A candidate whose request was never sent is still Pending here and counted as
            // waiting. Without this step it would keep gathering open. Hosts that were collected
            // for their lookup are Valid and stay so.
            if (QelTransportAddressGetState(&candidate->address) ==
                QEL_TRANSPORT_ADDRESS_STATE_Pending)
                MakeInvalid(candidate);
        }
    }
    QelVector_QelVoidPtrDestruct(&stopping);
    // Unlike on the way to a normal end, the callback is run even if some component was left
    // without a valid candidate.
    CheckGatherProgress(stream, false);
    return true;
}

void QelIceMediaStreamNat64ResolutionCompleted(QelHostRequest* request, void* data,
                                               QelHostRequestResultStatus status, QelHost* result)
{
    auto* candidate = static_cast<QelIceLocalCandidate*>(data);
    QelIceMediaStream* stream = candidate->stream;
    // When the stream is stopping the request is left as it is; StopNat64Discovery or the
    // candidate's destruct releases it.
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    bool counted = false;
    {
        QelMutexLocker lock(&stream->session->mutex);
        // If the pointers differ, StopNat64Discovery has already released the request and taken
        // back the count, so this late result must not do it a second time.
        if (candidate->host.nat64Request == request)
        {
            // A failed lookup just leaves the prefixes empty. It still counts as finished below,
            // so gathering does not hang on a missing DNS answer.
            if (status == QEL_HOST_REQUEST_RESULT_OK && result &&
                QelHostResolveNat64Prefix(result, &candidate->host.nat64Prefixes))
                QEL_LOG_DEBUG(Category(), "NAT64 prefixes computed, %zu prefixes",
                              static_cast<size_t>(QelVector_QelIpAddressPrefixSize(
                                  &candidate->host.nat64Prefixes)));
            QelIceLocalCandidateList* list = ListOf(candidate);
            QEL_ASSERT(list->numCandidatesResolving > 0);
            list->numCandidatesResolving--;
            QelHostRequestRelease(request);
            candidate->host.nat64Request = nullptr;
            counted = true;
        }
    }
    // Reported outside the mutex, and only if this call settled the lookup; a result that came too
    // late changes nothing.
    if (counted)
        CheckGatherProgress(stream, false);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

// ---------------------------------------------------------------- STUN answers
void QelIceLocalServerReflexiveAnswer_(QelIceLocalCandidate* candidate, QelStunMessage* message)
{
    QelIceMediaStream* stream = candidate->stream;
    QelIceStunRequestInfo* info = &candidate->srflx.requestInfo;
    // The kind is read before the slot is cleared, because clearing resets it. From then on the
    // slot is free for the next keepalive.
    QelIceStunRequestType kind = info->type;
    QelIceStunRequestInfoClear(info);
    QelSocketAddress mapped;
    bool parsed = ParseBindingResponse(message, &mapped);
    QelTransportAddressState state = QelTransportAddressGetState(&candidate->address);
    if (kind == QEL_ICE_STUN_BindingKeepalive)
    {
        const QelSocketAddress* current = QelTransportAddressGetAddress(&candidate->address);
        if (parsed && current && SameSocketAddress(current, &mapped))
        {
            QEL_LOG_DEBUG(Category(), "STUN binding keepalive successful");
            // The next keepalive is armed only when this one was answered with the same address,
            // so two of them are never outstanding at once.
            QelTimerStart(&candidate->srflx.keepaliveTimer, stream->session->keepaliveTimeInterval);
            return;
        }
        if (parsed)
            QEL_LOG_DEBUG(Category(), "STUN binding keepalive indicated changed address");
        // No usable answer, or another address than before, means that the mapping the peer was
        // told about no longer holds, so the candidate is given up.
        MakeInvalid(candidate);
        CloseServerConnectionKind(candidate);
        DebugCandidate("STUN keepalive for candidate %s of component %lu of stream %p failed",
                       candidate);
        return;
    }
    // The candidate may have been given up while the answer was on its way. The slot is cleared by
    // then, and there is nothing else to do.
    if (state == QEL_TRANSPORT_ADDRESS_STATE_Invalid)
        return;
    QEL_ASSERT(state == QEL_TRANSPORT_ADDRESS_STATE_Pending && candidate->inProgress);
    if (!parsed)
    {
        MakeInvalid(candidate);
        CloseServerConnectionKind(candidate);
        DebugCandidate("ICE binding request for candidate %s of component %lu of stream %p failed",
                       candidate);
        return;
    }
    QEL_LOG_DEBUG(Category(), "STUN binding request successful");
    QelIceLocalCandidate* base = candidate->srflx.base;
    const QelSocketAddress* baseAddress = QelTransportAddressGetAddress(&base->address);
    QelTransport* transport = QelTransportAddressGetTransport(&base->address);
    if (SameSocketAddress(baseAddress, &mapped))
    {
        // No NAT on the way: the host candidate already is this address.
        QelTransportAddressSetAddress(&candidate->address, &mapped);
        // Duplicate has no counter, so the candidate leaves the in-progress count here and no
        // longer delays the end of gathering.
        ChangeLocalCandidateState(candidate, QEL_TRANSPORT_ADDRESS_STATE_Duplicate, false);
        CloseServerConnectionKind(candidate);
        DebugCandidate("ICE binding request for candidate %s of component %lu of stream %p failed",
                       candidate);
        return;
    }
    // Another valid candidate of this component already has the mapped address, for example a
    // static mapping that names the same public address and port. Only one of the two may stay in
    // use.
    if (QelIceLocalCandidate* other =
            FindLocalCandidate(stream, transport, &mapped, candidate->componentNum))
    {
        QelTransportAddressSetAddress(&candidate->address, &mapped);
        const uint32_t* mine = QelTransportAddressGetPriority(&candidate->address);
        const uint32_t* theirs = QelTransportAddressGetPriority(&other->address);
        // The higher priority stays, and on a tie or with a priority missing this candidate gives
        // way. A static mapping made from the same host has the type preference 90 against 100
        // here, so it is the one that yields.
        if (!(mine && theirs && *theirs < *mine))
        {
            ChangeLocalCandidateState(candidate, QEL_TRANSPORT_ADDRESS_STATE_Duplicate, false);
            CloseServerConnectionKind(candidate);
            DebugCandidate(
                "ICE binding request for candidate %s of component %lu of stream %p failed",
                candidate);
            return;
        }
        // The other candidate gives way; this one lives on as any success
        // does, so that gathering can complete.
        ChangeLocalCandidateState(other, QEL_TRANSPORT_ADDRESS_STATE_Duplicate, false);
        // The timer is only stopped, not destructed, and doingKeepAlive remains set, so the other
        // candidate's own stop still destructs the timer later.
        if (QelIceIsServerReflexive(other) && other->srflx.doingKeepAlive)
        {
            // A duplicate is no longer kept alive.
            QelTimerStop(&other->srflx.keepaliveTimer);
            CloseServerConnectionKind(other);
        }
    }
    QelTimerConstruct(&candidate->srflx.keepaliveTimer, QelIceMediaStreamDoStunKeepalive, candidate,
                      stream->session->timerManager);
    if (!QelTimerStart(&candidate->srflx.keepaliveTimer, stream->session->keepaliveTimeInterval))
    {
        // doingKeepAlive has not been set yet, so the candidate's stop would not know of this
        // timer, and it has to be destructed here.
        QelTimerDestruct(&candidate->srflx.keepaliveTimer);
        MakeInvalid(candidate);
        CloseServerConnectionKind(candidate);
        return;
    }
    candidate->srflx.doingKeepAlive = true;
    // The address goes in before the state, because on turning Valid the candidate may become the
    // default and can be found by its address.
    QelTransportAddressSetAddress(&candidate->address, &mapped);
    ChangeLocalCandidateState(candidate, QEL_TRANSPORT_ADDRESS_STATE_Valid, false);
    DebugCandidate("ICE binding request for candidate %s of component %lu of stream %p successful",
                   candidate);
}

void QelIceLocalServerReflexiveFailed_(QelIceLocalCandidate* candidate, int32_t reason)
{
    QelIceStunRequestInfo* info = &candidate->srflx.requestInfo;
    QelIceStunRequestType kind = info->type;
    QelIceStunRequestInfoClear(info);
    bool stopped = reason == QEL_STUN_REQUEST_FAILED_STOPPED;
    if (kind == QEL_ICE_STUN_BindingKeepalive)
    {
        // A keepalive that was stopped says nothing about the mapping, so the candidate keeps its
        // state. Only a real failure makes it Invalid.
        if (stopped)
        {
            DebugCandidate(
                "ICE binding keepalive for candidate %s of component %lu of stream %p stopped",
                candidate);
            return;
        }
        MakeInvalid(candidate);
        CloseServerConnectionKind(candidate);
        DebugCandidate(
            "ICE binding keepalive for candidate %s of component %lu of stream %p failed",
            candidate);
        return;
    }
    // For the first request a stop ends in Invalid too: without an answer the candidate has no
    // address and could not be used.
    MakeInvalid(candidate);
    CloseServerConnectionKind(candidate);
    DebugCandidate(
        stopped ? "ICE binding request for candidate %s of component %lu of stream %p stopped"
                : "ICE binding request for candidate %s of component %lu of stream %p failed",
        candidate);
}

void QelIceMediaStreamDoStunKeepalive(QelTimer*, void* data)
{
    auto* candidate = static_cast<QelIceLocalCandidate*>(data);
    QelIceMediaStream* stream = candidate->stream;
    QelIceConnectionInfo* info = &candidate->srflx.connectionInfo;
    // Entering both guards makes anyone who stops the stream or the connection wait until the
    // sending below is over.
    if (!QelIceEnterCallback_(stream, info))
        return;
    {
        QelMutexLocker lock(&stream->session->mutex);
        // The timer may expire after the connection was marked closed or was taken away by a stop.
        // The request slot has to be free as well, since SendBindingRequest asserts it.
        if (candidate->srflx.connectionInfo.type != QEL_ICE_CONNECTION_ClosedConnection &&
            candidate->srflx.stunServerConnection &&
            candidate->srflx.requestInfo.type == QEL_ICE_STUN_NoRequest)
        {
            int32_t status = QEL_STUN_SEND_STATUS_FAILED;
            if (!SendBindingRequest(stream, &candidate->srflx.base->host.stunEndpoint,
                                    candidate->srflx.stunServerConnection,
                                    &candidate->srflx.requestInfo, QEL_ICE_STUN_BindingKeepalive,
                                    candidate, nullptr, nullptr, 0, false, false, false, &status))
            {
                if (status == QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED)
                    QEL_LOG_INFO(Category(),
                                 "Could not send binding keepalive to STUN server: network "
                                 "error");
                else
                    QEL_LOG_ERROR(Category(),
                                  "Could not send binding keepalive to STUN server: status %d",
                                  status);
                // The timer is re-armed only by an answer, so a keepalive that was not sent would
                // leave the mapping unattended. The candidate is therefore given up at once.
                MakeInvalid(candidate);
                CloseServerConnectionKind(candidate);
            }
        }
    }
    QelIceLeaveCallback_(stream, info);
}

// ---------------------------------------------------------------- stop and destruct
void QelIceLocalServerReflexiveCandidateStop(QelIceLocalCandidate* candidate)
{
    // Ends the request first, then the connection, then the timer. Each is looked up under the
    // mutex and ended without it. A second call finds the slot, the connection and the flag
    // already cleared and does nothing more.
    QelIceMediaStream* stream = candidate->stream;
    if (!stream)
        return;
    QEL_ASSERT(QelIceIsServerReflexive(candidate));
    QelIceMultimediaSession* session = stream->session;
    QelIceLocalCandidate* base = candidate->srflx.base;
    QelDataBuffer transactionId;
    bool haveRequest = false;
    {
        QelMutexLocker lock(&session->mutex);
        QelIceStunRequestInfo* info = &candidate->srflx.requestInfo;
        // The id is copied because the stored one can be destructed by an answer or a failure as
        // soon as the mutex is released.
        if (info->type != QEL_ICE_STUN_NoRequest)
            haveRequest =
                QelDataBufferConstructCopy(&transactionId, &info->transactionId) != nullptr;
    }
    // The endpoint reports the stop through the request-failed callback,
    // which takes the lock itself.
    if (haveRequest)
    {
        if (!QelStunEndpointStopRequest(&base->host.stunEndpoint, &transactionId))
        {
            // The transaction ended on its own (an answer this stopping
            // stream refused); forget it here, or a later stop would look
            // for it again.
            QelMutexLocker lock(&session->mutex);
            QelIceStunRequestInfo* info = &candidate->srflx.requestInfo;
            // Checked again under the new lock: the slot may have been cleared in between, or may
            // hold another transaction that must not be taken for this one.
            if (info->type != QEL_ICE_STUN_NoRequest &&
                QelDataBufferEqual(&info->transactionId, &transactionId))
                QelIceLocalServerReflexiveFailed_(candidate, QEL_STUN_REQUEST_FAILED_STOPPED);
        }
        QelDataBufferDestruct(&transactionId);
    }
    QelStunConnection* connection = nullptr;
    bool keepalive = false;
    {
        QelMutexLocker lock(&session->mutex);
        // Connection and keepalive flag are taken out of the candidate under the mutex, so only
        // one caller closes the connection and destructs the timer.
        if (candidate->srflx.stunServerConnection)
        {
            connection = candidate->srflx.stunServerConnection;
            candidate->srflx.stunServerConnection = nullptr;
            CloseServerConnectionKind(candidate);
        }
        keepalive = candidate->srflx.doingKeepAlive;
        candidate->srflx.doingKeepAlive = false;
        // Only inProgress is dropped and the state stays. A candidate that is still Pending then
        // counts as waiting again until its caller marks it Invalid.
        if (candidate->inProgress)
            ChangeLocalCandidateState(candidate, QelTransportAddressGetState(&candidate->address),
                                      false);
    }
    // Closing waits for the connection's callbacks and the timer's expiry,
    // which take the lock: neither may run with it held.
    if (connection)
        QelStunEndpointCloseConnection(&base->host.stunEndpoint, connection);
    if (keepalive)
        QelTimerDestruct(&candidate->srflx.keepaliveTimer);
}

void QelIceLocalCandidateStop(QelIceLocalCandidate* candidate)
{
    // Without a stream the candidate was never set up, and it has no lookup, socket or request to
    // stop.
    if (!candidate->stream)
        return;
    // A peer-reflexive candidate matches neither branch, so nothing is stopped for it.
    if (QelIceIsHost(candidate))
    {
        StopNat64Discovery(candidate);
        QelTransportSocketStop(candidate->host.transportSocket);
    }
    else if (QelIceIsServerReflexive(candidate))
        QelIceLocalServerReflexiveCandidateStop(candidate);
}

// Must be called without the mutex, since the stop takes it. What belongs to the type is torn down
// only if the stream was set; the address is destructed in either case.
void QelIceLocalCandidateDestruct(QelIceLocalCandidate* candidate)
{
    if (candidate->stream)
    {
        const QelTransportAddressType* type = QelTransportAddressGetType(&candidate->address);
        QEL_ASSERT(type != nullptr);
        QelIceLocalCandidateStop(candidate);
        if (*type == QEL_TRANSPORT_ADDRESS_TYPE_Host)
        {
            // The endpoint works on the socket, so it has to go before the socket is destroyed.
            if (candidate->host.haveStunEndpoint)
                QelStunEndpointDestruct(&candidate->host.stunEndpoint);
            if (candidate->host.transportSocket)
            {
                QelTransport* transport = QelTransportAddressGetTransport(&candidate->address);
                QelTime start = QelTimeGetCurrentMonotonicTime();
                QelTransportDestroySocket(transport, candidate->host.transportSocket);
                QelTime took = QelTimeGetCurrentMonotonicTime() - start;
                char text[QEL_SOCKETADDRESS_STRING_SIZE + 64];
                QelIceAddressText(&candidate->address, text, sizeof text);
                // The division by 1e6 turns nanoseconds into milliseconds, so 12500000 is logged
                // as 12.5 ms. Anything above 10 ms is logged as an error, to make a slow teardown
                // stand out.
                QEL_LOG(took > QelTimeMsecs(10) ? QEL_LOG_LEVEL_ERROR : QEL_LOG_LEVEL_DEBUG,
                        Category(), "Destruct of %s ICE host socket %s on %s took %f ms",
                        QelTransportGetName(transport), QelIceFoundationText(&candidate->address),
                        text, static_cast<double>(took) / 1e6);
            }
            if (candidate->host.nat64Request)
                QelHostRequestRelease(candidate->host.nat64Request);
            QelVector_QelIpAddressPrefixDestruct(&candidate->host.nat64Prefixes);
        }
        else if (*type == QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive)
        {
            if (candidate->srflx.haveConnectionGuard)
            {
                // Callbacks can be under way only if a connection was ever opened, and they have
                // to be over before the guard goes. A static mapping keeps NoConnection for life
                // and skips the wait.
                if (candidate->srflx.connectionInfo.type != QEL_ICE_CONNECTION_NoConnection)
                    QelCallbackGuardStopCallbacks(&candidate->srflx.connectionInfo.cbGuard);
                QelCallbackGuardDestruct(&candidate->srflx.connectionInfo.cbGuard);
            }
        }
        else
            QEL_ASSERT(*type == QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive);
    }
    // The address goes last, because type, transport and the logged text are read from it above.
    QelTransportAddressDestruct(&candidate->address);
}

void QelIceLocalCandidateFree_(QelAllocator* allocator, QelIceLocalCandidate* candidate)
{
    // The destruct waits for callbacks that are given this candidate, so the memory may be
    // released only after it.
    QelIceLocalCandidateDestruct(candidate);
    FreeCandidate(allocator, candidate);
}

// ---------------------------------------------------------------- binding requests
void QelIceStunRequestInfoClear(QelIceStunRequestInfo* info)
{
    // transactionId holds data only while a request type is set. The reset below therefore makes a
    // second clear harmless.
    if (info->type != QEL_ICE_STUN_NoRequest)
        QelDataBufferDestruct(&info->transactionId);
    info->type = QEL_ICE_STUN_NoRequest;
}

bool SendBindingRequest(QelIceMediaStream* stream, QelStunEndpoint* endpoint,
                        QelStunConnection* connection, QelIceStunRequestInfo* requestInfo,
                        QelIceStunRequestType requestType, void* userData, const char* username,
                        const QelString* password, uint32_t priority, bool withPriority,
                        bool withUseCandidate, bool withRole, int32_t* status)
{
    // The slot has to be free on entry, because its old transaction id would be lost otherwise. It
    // is filled just before the send and cleared again if the send fails, so after a false result
    // it is free once more.
    QEL_ASSERT(requestInfo->type == QEL_ICE_STUN_NoRequest);
    *status = QEL_STUN_SEND_STATUS_FAILED;
    QelAllocator* allocator = stream->allocator;
    QelStunMessage message;
    if (!QelStunMessageConstruct(&message, QEL_STUN_METHOD_Binding, QEL_STUN_MESSAGE_CLASS_Request,
                                 allocator))
    {
        QEL_LOG_ERROR(Category(), "Could not construct STUN binding request");
        return false;
    }
    bool ok = true;
    // The first failure clears ok, and no later step adds to the message or sends it. That leaves
    // one way out at the end, where the message is destructed.
    auto add = [&](QelStunAttribute* attribute, const char* constructError, const char* addError)
    {
        if (!ok)
            return;
        if (!attribute)
        {
            QEL_LOG_ERROR(Category(), "%s", constructError);
            ok = false;
            return;
        }
        if (!QelStunMessageAddAttribute(&message, attribute))
        {
            QEL_LOG_ERROR(Category(), "%s", addError);
            ok = false;
        }
        // Destructed whether or not it could be added, so that the next attribute can be built in
        // the same variable.
        QelStunAttributeDestruct(attribute);
    };
    QelStunAttribute attribute;
    if (username)
        add(QelStunAttributeConstructUsername(&attribute, username, std::strlen(username),
                                              allocator),
            "Could not construct STUN USERNAME attribute",
            "Could not add STUN USERNAME attribute to message");
    if (withPriority)
        add(QelStunAttributeConstructPriority(&attribute, priority, allocator),
            "Could not construct STUN PRIORITY attribute",
            "Could not add STUN PRIORITY attribute to message");
    if (withUseCandidate)
        add(QelStunAttributeConstructUseCandidate(&attribute, allocator),
            "Could not construct STUN USE-CANDIDATE attribute",
            "Could not add STUN USE-CANDIDATE attribute to message");
    // The role goes out together with the tie-breaker, a number by which the two agents settle who
    // gives way if both claim the same role.
    if (withRole)
        add(stream->controlling ? QelStunAttributeConstructIceControlling(
                                      &attribute, stream->session->tieBreaker, allocator)
                                : QelStunAttributeConstructIceControlled(
                                      &attribute, stream->session->tieBreaker, allocator),
            stream->controlling ? "Could not construct STUN ICE-CONTROLLING attribute"
                                : "Could not construct STUN ICE-CONTROLLED attribute",
            "Could not add STUN ICE role attribute to message");
    // An empty password counts as none: the request then goes out unsigned and the endpoint gets a
    // null key with length 0.
    bool withKey = password && QelStringGetLength(password) > 0;
    // MESSAGE-INTEGRITY covers the attributes in front of it, so it has to be added after
    // username, priority, nomination and role.
    if (ok && withKey &&
        !QelStunMessageAddMessageIntegrity(&message, QelStringGetCStr(password),
                                           QelStringGetLength(password), false, allocator))
    {
        QEL_LOG_ERROR(Category(), "Could not add STUN MESSAGE-INTEGRITY attribute to message");
        ok = false;
    }
    // The id is copied because the message is destructed below, while a later stop still has to
    // name the transaction to the endpoint.
    if (ok && QelDataBufferConstructCopy(&requestInfo->transactionId,
                                         QelStunMessageGetTransactionId(&message)))
    {
        // Set before the send, because requestInfo goes along as the request's user data and the
        // handling of an answer reads the type from it.
        requestInfo->type = requestType;
        requestInfo->u.candPair = userData;
        if (!QelStunEndpointSendRequest(
                endpoint, &message, connection, withKey ? QelStringGetCStr(password) : nullptr,
                withKey ? QelStringGetLength(password) : 0, requestInfo, status))
        {
            // Destructs the copied id and frees the slot, as no answer or failure report is
            // awaited for a request that was not sent.
            QelIceStunRequestInfoClear(requestInfo);
            ok = false;
        }
    }
    else
        ok = false;
    QelStunMessageDestruct(&message);
    return ok;
}
