// Remote candidates, check lists and freezing, the paced and triggered
// connectivity checks, completion, nomination and pair keepalives.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "QelIceInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

using qelice::Category;
using qelice::ComponentOf;
using qelice::LocalFoundation;
using qelice::PriorityOf;
using qelice::RemoteFoundation;

bool FoundationEquals(const QelTransportAddress* address, const char* foundation)
{
    return std::strcmp(QelIceFoundationText(address), foundation) == 0;
}

// A remote foundation that begins with '!' is kept out of the foundation-based freezing: the
// lookup and unfreeze methods below ignore it. The first character is read directly, so the text
// must not be null; an empty text counts as unfreezable.
bool Unfreezable(const char* remoteFoundation)
{
    return remoteFoundation[0] != '!';
}

// These are the three states that CheckCounter tracks, the ones that hold a component's check list
// open. Pending is left out, so StopComponentChecks has to test for it separately.
bool IsUnfinished(QelIceCheckState state)
{
    return state == QEL_ICE_CHECK_Frozen || state == QEL_ICE_CHECK_Waiting ||
           state == QEL_ICE_CHECK_InProgress;
}

// Maps a state to the check list counter that covers it, or null when the check list keeps no
// counter for it, as with Pending, Failed or InvalidState. ChangeCheckState calls it once for the
// old state and once for the new one, so a state added here is balanced on both sides.
unsigned long* CheckCounter(QelIceCheckList* list, QelIceCheckState state)
{
    switch (state)
    {
    case QEL_ICE_CHECK_Frozen:
        return &list->numChecksFrozen;
    case QEL_ICE_CHECK_Waiting:
        return &list->numChecksWaiting;
    case QEL_ICE_CHECK_InProgress:
        return &list->numChecksInProgress;
    default:
        return nullptr;
    }
}

// Counterpart of CheckCounter for pairs that have passed their check. In ChangeCheckState each of
// these three counters moves together with checkList.numChecksConfirmed, which therefore holds
// their sum: one Confirmed and one Selected pair give a total of 2.
unsigned long* ValidCounter(QelIceValidList* list, QelIceCheckState state)
{
    switch (state)
    {
    case QEL_ICE_CHECK_Confirmed:
        return &list->numChecksConfirmed;
    case QEL_ICE_CHECK_Selecting:
        return &list->numChecksSelecting;
    case QEL_ICE_CHECK_Selected:
        return &list->numChecksSelected;
    default:
        return nullptr;
    }
}

// Returns zero-filled memory, or null when the allocator fails. Callers lean on the zeroes: list
// links, remotePeerConnection, validPair, haveStreamFramer and mediaSent of a new pair are not set
// one by one in AddCheck. Release the block with the same allocator and the same size.
void* Allocate(QelIceMediaStream* stream, size_t size)
{
    void* memory = QelAllocatorAllocate(stream->allocator, size);
    if (memory)
        std::memset(memory, 0, size);
    return memory;
}

// Marks the connection as finished without closing it. The STUN connection stays in
// remotePeerConnection until QelIceCandidatePairDestruct hands it back to the endpoint. The mark
// is what makes StartConnectivityCheck refuse the pair and what ends its keepalive cycle.
void CloseConnectionKind(QelIceCandidatePair* pair)
{
    pair->connectionInfo.type = QEL_ICE_CONNECTION_ClosedConnection;
    pair->connectionInfo.connected = false;
}

// The stream asks for pacing ticks exactly while it has pairs to start.
void UpdateCheckingWish(QelIceMediaStream* stream)
{
    bool want;
    {
        // The wish is computed in a scope of its own so that this lock is released before the
        // session is called with the result.
        QelMutexLocker lock(&stream->session->mutex);
        want = stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress &&
               HaveWaitingChecks(stream);
    }
    QelIceMultimediaSessionWantConnectivityCheckingTimer(stream->session, stream, want);
}

} // namespace

// ---------------------------------------------------------------- remote ICE state
bool QelIceMediaStreamSetRemoteIceState(QelIceMediaStream* stream, const char* ufrag,
                                        const char* password, bool lite)
{
    QelIceMultimediaSession* session = stream->session;
    QelMutexLocker lock(&session->mutex);
    if (ufrag && !*ufrag)
        QEL_LOG_WARNING(Category(), "Zero-length remote username fragment");
    if (password && !*password)
        QEL_LOG_WARNING(Category(), "Zero-length remote password");
    // Credentials count as present when both pointers are given; with one of them null the peer is
    // handled as having none. An empty string is still a credential and has just been logged as a
    // warning.
    bool credentials = ufrag && password;
    // The remote state can be set once. A repeat with the same values is accepted as a no-op,
    // which lets the caller apply the same description twice. When neither call carries
    // credentials, the lite flag is not compared. Any other difference is refused and the stored
    // state stays as it was.
    if (stream->haveRemoteIceState)
    {
        if (credentials == stream->haveRemoteCredentials &&
            (!credentials ||
             (lite == stream->remoteLite &&
              std::strcmp(ufrag, QelStringGetCStr(&stream->remoteUfrag)) == 0 &&
              std::strcmp(password, QelStringGetCStr(&stream->remotePassword)) == 0)))
        {
            QEL_LOG_DEBUG(Category(), "Remote ICE state unchanged");
            return true;
        }
        QEL_LOG_ERROR(Category(), "Remote ICE state changed; not implemented");
        return false;
    }
    // The offerer role must be known first, because it feeds the controlling decision at the end
    // of this method and later the pair priorities in CalcPairPriority.
    if (!session->haveOfferer)
    {
        QEL_LOG_ERROR(Category(), "Local offer/answer state not known");
        return false;
    }
    stream->haveRemoteCredentials = credentials;
    if (credentials)
    {
        // haveRemoteIceState is still false while the strings are assigned, so after a failed
        // assignment the stream does not count as configured and the method can be called again.
        if (!QelStringAssignCStr(&stream->remoteUfrag, ufrag))
        {
            QEL_LOG_ERROR(Category(), "Error assigning remote username fragment");
            return false;
        }
        if (!QelStringAssignCStr(&stream->remotePassword, password))
        {
            QEL_LOG_ERROR(Category(), "Error assigning remote password");
            return false;
        }
    }
    else
    {
        QelStringAssignCStr(&stream->remoteUfrag, "");
        QelStringAssignCStr(&stream->remotePassword, "");
    }
    stream->haveRemoteIceState = true;
    stream->remoteLite = lite;
    // A full agent facing a lite peer has to control, whatever the offer/answer roles are. With
    // lite true and offerer false the result is true; with both false this side is controlled and
    // leaves nomination to the peer.
    stream->controlling = lite || session->offerer;
    return true;
}

// Separates two cases that are easy to mix up: false means no remote state was set and the outputs
// are untouched, while true with null pointers means the state was set without credentials. The
// returned texts belong to the stream; the caller must not free them.
bool QelIceMediaStreamGetRemoteIceState(QelIceMediaStream* stream, const char** ufrag,
                                        const char** password, bool* lite)
{
    QelMutexLocker lock(&stream->session->mutex);
    if (!stream->haveRemoteIceState)
        return false;
    if (stream->haveRemoteCredentials)
    {
        *ufrag = QelStringGetCStr(&stream->remoteUfrag);
        *password = QelStringGetCStr(&stream->remotePassword);
        *lite = stream->remoteLite;
    }
    else
    {
        *ufrag = nullptr;
        *password = nullptr;
        *lite = false;
    }
    return true;
}

// ---------------------------------------------------------------- pairs
uint64_t CalcPairPriority(const QelIceLocalCandidate* local, const QelIceRemoteCandidate* remote)
{
    QelIceMultimediaSession* session = local->stream->session;
    QEL_ASSERT(session->haveOfferer);
    // Worked example: this side offers with a local priority of 100 and a remote one of 200. Then
    // g is 100 and d is 200, giving (100 << 32) + 400 + 0. The answering peer sees local 200 and
    // remote 100, but takes its remote value as g and reaches the same number. With g 200 and d
    // 100 the last term adds 1, so mirrored pairs still differ.
    uint64_t l = PriorityOf(&local->address);
    uint64_t r = PriorityOf(&remote->address);
    // The roles of the offer/answer exchange, not the ICE role, so that a
    // role switch after a conflict keeps the order both agents agreed on.
    uint64_t g = session->offerer ? l : r;
    uint64_t d = session->offerer ? r : l;
    uint64_t low = g < d ? g : d;
    uint64_t high = g < d ? d : g;
    return (low << 32) + 2 * high + (g > d ? 1 : 0);
}

// Looks a candidate up by transport and socket address, not by foundation, so it also finds a
// peer-reflexive candidate whose foundation was made up locally. Candidates without a socket
// address are skipped. Component numbers start at 1 and must be in range here, since ComponentOf
// gets the number unchecked.
QelIceRemoteCandidate* FindRemoteCandidate(QelIceMediaStream* stream, QelTransport* transport,
                                           const QelSocketAddress* address,
                                           unsigned long componentNum)
{
    for (QelIceRemoteCandidate* c = ComponentOf(stream, componentNum)->remoteCandidateList.head; c;
         c = c->next)
    {
        const QelSocketAddress* a = QelTransportAddressGetAddress(&c->address);
        if (a && QelIceTransportsMatch(QelTransportAddressGetTransport(&c->address), transport) &&
            QelIceSameSocketAddress(a, address))
            return c;
    }
    return nullptr;
}

// Returns the first pair made of these two candidates. With several NAT64 prefixes the same two
// candidates own one pair per prefix, so code that must reach all of them has to walk the check
// list, as QelIceMediaStreamSetRemoteAddresses does.
QelIceCandidatePair* FindCandidatePair(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                                       QelIceRemoteCandidate* remote)
{
    for (QelIceCandidatePair* p = ComponentOf(stream, local->componentNum)->checkList.head; p;
         p = p->next)
        if (p->localCandidate == local && p->remoteCandidate == remote)
            return p;
    return nullptr;
}

// The shared route for state changes: it keeps the counters of both lists and component->selected
// in step with pair->state. Writing the state directly would break the completion test. Example:
// InProgress to Confirmed takes 1 from numChecksInProgress and adds 1 to numChecksConfirmed in the
// valid list and in the check list. It takes no lock, so the caller must already protect the
// lists.
void ChangeCheckState(QelIceCandidatePair* pair, QelIceCheckState state)
{
    // Makes repeated changes harmless. StopComponentChecks, for instance, sets Failed on pairs
    // that the stop itself may already have failed.
    if (pair->state == state)
        return;
    QelIceMediaStream* stream = pair->localCandidate->stream;
    unsigned long k = pair->localCandidate->componentNum;
    QelIceComponent* component = ComponentOf(stream, k);
    QelIceCheckState old = pair->state;
    if (unsigned long* counter = CheckCounter(&component->checkList, old))
    {
        QEL_ASSERT(*counter > 0);
        (*counter)--;
    }
    // The old state is taken out of both totals here and the new one is added further down, so a
    // move from Confirmed to Selected leaves checkList.numChecksConfirmed unchanged in the end.
    if (unsigned long* counter = ValidCounter(&component->validList, old))
    {
        QEL_ASSERT(*counter > 0 && component->checkList.numChecksConfirmed > 0);
        (*counter)--;
        component->checkList.numChecksConfirmed--;
    }
    if (old == QEL_ICE_CHECK_Selected)
    {
        QEL_LOG_DEBUG(Category(),
                      "Changing state of selected pair %p (%s/%s) of component %lu of ice "
                      "stream %p to %d",
                      static_cast<void*>(pair), LocalFoundation(pair), RemoteFoundation(pair), k,
                      static_cast<void*>(stream), state);
        // Leaving Selected empties the component's slot before the new state is entered.
        // SelectNominatedPair relies on this when it demotes the old pair and then selects
        // another.
        component->selected = nullptr;
    }
    if (unsigned long* counter = CheckCounter(&component->checkList, state))
        (*counter)++;
    if (unsigned long* counter = ValidCounter(&component->validList, state))
    {
        if (state == QEL_ICE_CHECK_Selected)
        {
            // A component has at most one selected pair. Whoever selects a new one must first move
            // the old one to another state.
            QEL_ASSERT(component->selected == nullptr && *counter == 0);
            component->selected = pair;
        }
        (*counter)++;
        component->checkList.numChecksConfirmed++;
    }
    pair->state = state;
}

// Frozen pairs count as startable too, because StartNextConnectivityCheck falls back on them. If
// only Waiting pairs counted, the pacing ticks would stop while frozen pairs were left over and
// the stream could not finish.
bool HaveWaitingChecks(QelIceMediaStream* stream)
{
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        QelIceCheckList* list = &ComponentOf(stream, k)->checkList;
        if (list->numChecksFrozen || list->numChecksWaiting)
            return true;
    }
    return false;
}

namespace
{

// Compares both foundations and ignores the pair's state, so failed and finished pairs match as
// well.
bool ComponentHasFoundation(QelIceComponent* component, const char* localFoundation,
                            const char* remoteFoundation)
{
    for (QelIceCandidatePair* p = component->checkList.head; p; p = p->next)
        if (FoundationEquals(&p->localCandidate->address, localFoundation) &&
            FoundationEquals(&p->remoteCandidate->address, remoteFoundation))
            return true;
    return false;
}

// Picks the state a new pair enters the check list with. Triggered pairs skip the freezing rules;
// the others are Waiting or Frozen depending on whether a pair with the same two foundations comes
// earlier, in another stream or in a lower component. The method changes nothing; AddCheck applies
// the result.
QelIceCheckState InitialState(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                              QelIceRemoteCandidate* remote, bool triggered)
{
    QelIceComponent* component = ComponentOf(stream, local->componentNum);
    if (triggered)
    {
        // A request that arrives after checking has completed, or once the component has its
        // selected pair, still gets a pair, but one that is Failed from the start. It therefore
        // adds no unfinished work and cannot reopen the component.
        if (stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_Complete ||
            component->selected)
            return QEL_ICE_CHECK_Failed;
        // A pair whose remote address is still in the Pending state waits in Pending, which
        // neither the counters nor StartNextConnectivityCheck look at, so the paced checks pass it
        // by.
        return QelTransportAddressGetState(&remote->address) == QEL_TRANSPORT_ADDRESS_STATE_Pending
                   ? QEL_ICE_CHECK_Pending
                   : QEL_ICE_CHECK_Waiting;
    }
    // Without a remote foundation there is nothing to compare, so the pair starts out frozen. This
    // can happen for a peer without credentials, whose addresses may be accepted with no
    // foundation.
    if (!QelTransportAddressGetFoundation(&remote->address))
        return QEL_ICE_CHECK_Frozen;
    const char* lf = QelIceFoundationText(&local->address);
    const char* rf = QelIceFoundationText(&remote->address);
    if (!QelIceMultimediaSessionStreamIsFirstWithCheckFoundation(stream->session, stream, lf, rf))
        return QEL_ICE_CHECK_Frozen;
    // Component 1 has no lower component to wait for. A foundation with the leading '!' must not
    // wait either, since the unfreeze method would pass it over.
    if (!Unfreezable(rf) || local->componentNum == 1)
        return QEL_ICE_CHECK_Waiting;
    // Example for component 2 with foundations "1" and "7": if component 1 holds a pair with the
    // same two foundations, the new pair is frozen until a success releases it; otherwise it is
    // Waiting and acts as the first check of its kind.
    for (unsigned long k = 1; k < local->componentNum; ++k)
        if (ComponentHasFoundation(ComponentOf(stream, k), lf, rf))
            return QEL_ICE_CHECK_Frozen;
    return QEL_ICE_CHECK_Waiting;
}

} // namespace

// Creates a pair and appends it to the component's check list. The local candidate must be a host
// candidate, because the STUN endpoint and the NAT64 prefixes are taken from its host part. No
// check is sent here. Null means that construction failed, in which case nothing was linked and
// the memory was given back. The two candidates are referenced, not copied, so they have to
// outlive the pair.
QelIceCandidatePair* AddCheck(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                              QelIceRemoteCandidate* remote, bool triggered,
                              const QelIpAddressPrefix* nat64Prefix)
{
    QEL_ASSERT(QelIceIsHost(local) && local->componentNum == remote->componentNum);
    auto* pair = static_cast<QelIceCandidatePair*>(Allocate(stream, sizeof(QelIceCandidatePair)));
    // The guard is constructed only when the allocation worked, so in the failure branch a
    // non-null pair means that just the memory has to be released.
    if (!pair || !QelCallbackGuardConstruct(&pair->connectionInfo.cbGuard, stream->allocator))
    {
        if (pair)
            QelAllocatorDeallocate(stream->allocator, pair, sizeof *pair);
        QEL_LOG_ERROR(Category(), "Could not construct ICE candidate pair");
        return nullptr;
    }
    pair->localCandidate = local;
    pair->remoteCandidate = remote;
    pair->priority = CalcPairPriority(local, remote);
    // InvalidState has no counter, so the ChangeCheckState call at the end decrements nothing and
    // adds the pair to exactly the counter of its first state, if that state has one.
    pair->state = QEL_ICE_CHECK_InvalidState;
    // INT64_MAX stands for a check that has not been started; MaybeStartNominationTimer leaves out
    // pairs with this value.
    pair->checkTime = INT64_MAX;
    if (nat64Prefix)
        pair->nat64Prefix = *nat64Prefix;
    else
        QelIpAddressPrefixConstructDefault(&pair->nat64Prefix);
    // The back pointers let code that is handed only the request or the connection info find the
    // pair again.
    pair->requestInfo.type = QEL_ICE_STUN_NoRequest;
    pair->requestInfo.u.candPair = pair;
    pair->connectionInfo.type = QEL_ICE_CONNECTION_NoConnection;
    pair->connectionInfo.u.candPair = pair;
    // Stream transports deliver bytes without message borders, so such a pair owns a framer.
    // haveStreamFramer records this for QelIcePairFramer_ and for the destructor. On failure the
    // guard is destroyed first, then the memory is released, in reverse order of construction.
    if (!QelTransportIsConnectionless(QelTransportAddressGetTransport(&local->address)))
    {
        if (!QelRtpStreamFramerConstruct(&pair->streamFramer, true, stream->allocator))
        {
            QelCallbackGuardDestruct(&pair->connectionInfo.cbGuard);
            QelAllocatorDeallocate(stream->allocator, pair, sizeof *pair);
            QEL_LOG_ERROR(Category(), "Could not construct ICE candidate pair");
            return nullptr;
        }
        pair->haveStreamFramer = true;
    }
    QelTimerConstruct(&pair->keepaliveTimer, QelIceCandidatePairKeepalive, pair,
                      stream->session->timerManager);
    QelIceCheckState initial = InitialState(stream, local, remote, triggered);
    QelIceCheckList* list = &ComponentOf(stream, local->componentNum)->checkList;
    if (list->tail)
        list->tail->next = pair;
    else
        list->head = pair;
    list->tail = pair;
    list->numChecks++;
    // The state is applied after the pair is linked and numChecks is raised, so the state counters
    // refer to a pair that is already in the list.
    ChangeCheckState(pair, initial);
    return pair;
}

// Pairs one local candidate with the signalled remote candidates of its component. A candidate
// that cannot be paired is no error and returns true; false means that a pair could not be built.
// With nat64Only the direct pairs are left out and just those made through NAT64 prefixes are
// added.
bool ConstructCheckListForLocalCandidate(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                                         bool nat64Only)
{
    if (QelTransportAddressGetState(&local->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid ||
        !QelIceIsHost(local))
        return true;
    const QelTransportAddressConnectionMode* localMode =
        QelTransportAddressGetConnectionMode(&local->address);
    // A passive TCP candidate does not open connections itself; it waits for the peer to connect,
    // so no outgoing check is prepared for it.
    if (localMode && *localMode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive)
        return true;
    QelTransport* transport = QelTransportAddressGetTransport(&local->address);
    const QelSocketAddress* la = QelTransportAddressGetAddress(&local->address);
    for (QelIceRemoteCandidate* r =
             ComponentOf(stream, local->componentNum)->remoteCandidateList.head;
         r; r = r->next)
    {
        // Discovered, that is peer-reflexive, candidates are not paired here. The flag is cleared
        // once the peer signals the same address, which QelIceMediaStreamSetRemoteAddresses
        // handles.
        if (r->discovered ||
            !QelIceTransportsMatch(transport, QelTransportAddressGetTransport(&r->address)))
            continue;
        const QelTransportAddressConnectionMode* remoteMode =
            QelTransportAddressGetConnectionMode(&r->address);
        // The two negations compare presence only: either both sides have a TCP connection mode or
        // neither has one. This also makes it valid to dereference remoteMode below whenever
        // localMode is set.
        if (!localMode != !remoteMode)
            continue;
        if (localMode)
        {
            // Passive was sorted out above, so a local mode other than Active is treated as
            // simultaneous open. Active goes with a passive peer, and simultaneous open needs the
            // same mode on the other side.
            bool fits = *localMode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active
                            ? *remoteMode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive
                            : *remoteMode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen;
            if (!fits)
                continue;
        }
        if (!QelIcePairRemote_(stream, local, r, nat64Only, la))
            return false;
    }
    return true;
}

// The pairs of one local and one remote candidate: a direct one when the
// families agree, one per NAT64 prefix for an IPv6 host and an IPv4 peer.
bool QelIcePairRemote_(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                       QelIceRemoteCandidate* remote, bool nat64Only, const QelSocketAddress* la)
{
    const QelSocketAddress* ra = QelTransportAddressGetAddress(&remote->address);
    // A candidate without a socket address cannot be paired; that is reported as success, so the
    // caller goes on with the next one.
    if (!la || !ra)
        return true;
    if (!nat64Only && la->ipAddress.family == ra->ipAddress.family)
        return AddCheck(stream, local, remote, false, nullptr) != nullptr;
    // With two prefixes on the host candidate one IPv4 peer gives two pairs, and with none it
    // gives no pair and still returns true. An IPv4 host and an IPv6 peer fall through to the end
    // without a pair. Pairs added before a failure stay in the list.
    if (QelIpAddressIsV6(&la->ipAddress) && QelIpAddressIsV4(&ra->ipAddress))
    {
        size_t n = QelVector_QelIpAddressPrefixSize(&local->host.nat64Prefixes);
        for (size_t i = 0; i < n; ++i)
            if (!AddCheck(stream, local, remote, false,
                          QelVector_QelIpAddressPrefixAt(&local->host.nat64Prefixes, i)))
                return false;
    }
    return true;
}

// Stores a copy of the address in a new candidate at the tail of the component's list; the caller
// keeps its own address. Null means the allocation or the copy failed, and the list is then
// unchanged.
QelIceRemoteCandidate* QelIceAppendRemoteCandidate_(QelIceMediaStream* stream,
                                                    unsigned long componentNum,
                                                    const QelTransportAddress* address,
                                                    bool discovered)
{
    auto* candidate =
        static_cast<QelIceRemoteCandidate*>(Allocate(stream, sizeof(QelIceRemoteCandidate)));
    if (!candidate || !QelTransportAddressConstructCopy(&candidate->address, address))
    {
        if (candidate)
            QelAllocatorDeallocate(stream->allocator, candidate, sizeof *candidate);
        return nullptr;
    }
    candidate->componentNum = componentNum;
    candidate->stream = stream;
    candidate->discovered = discovered;
    QelIceRemoteCandidateList* list = &ComponentOf(stream, componentNum)->remoteCandidateList;
    if (list->tail)
        list->tail->next = candidate;
    else
        list->head = candidate;
    list->tail = candidate;
    // The first signalled address flagged as default wins. The flag is cleared on the other
    // copies, so the flag and list->defaultCandidate name the same candidate even when the peer
    // marks several addresses.
    if (!discovered && QelTransportAddressGetDefault(address) && !list->defaultCandidate)
        list->defaultCandidate = candidate;
    else
        QelTransportAddressSetDefault(&candidate->address, false);
    return candidate;
}

// Builds a candidate for an address learned from traffic instead of signalling. It copies the
// source address, drops the related address and priority, which do not apply to it, and appends
// the result as discovered. The candidate has no priority when it is returned. Null means failure,
// which has been logged.
QelIceRemoteCandidate* AddRemotePeerReflexiveCandidate(QelIceMediaStream* stream,
                                                       unsigned long componentNum,
                                                       const QelTransportAddress* source)
{
    QelIceMultimediaSession* session = stream->session;
    char foundation[32];
    // The number comes from a counter shared by the whole session, so the texts run "*P0", "*P1"
    // and so on without repeating across streams or components. It moves on even if a later step
    // fails.
    std::snprintf(foundation, sizeof foundation, "*P%lu", session->peerReflexiveCount++);
    QelTransportAddress address;
    if (!QelTransportAddressConstructCopy(&address, source))
    {
        QEL_LOG_ERROR(Category(),
                      "Could not construct transport address for ICE remote peer-reflexive "
                      "candidate");
        return nullptr;
    }
    QelTransportAddressClearRelatedAddress(&address);
    QelTransportAddressClearPriority(&address);
    QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive);
    QelTransportAddressSetDefault(&address, false);
    QelIceRemoteCandidate* candidate = nullptr;
    if (!QelTransportAddressSetFoundation(&address, foundation, stream->allocator))
        QEL_LOG_ERROR(Category(),
                      "Could not set foundation for ICE remote peer-reflexive candidate");
    else if (!(candidate = QelIceAppendRemoteCandidate_(stream, componentNum, &address, true)))
        QEL_LOG_ERROR(Category(), "Could not construct ICE remote peer-reflexive candidate");
    // The list holds its own copy, so the working address is destroyed on success and on failure
    // alike.
    QelTransportAddressDestruct(&address);
    return candidate;
}

// Takes a batch of remote addresses for one component and can be called again while checks are
// running. An empty list gets a plain append; later batches are matched against the known
// candidates and, if checking is in progress, paired at once. It stops at the first failure and
// returns false, and addresses handled before that stay in place.
bool QelIceMediaStreamSetRemoteAddresses(QelIceMediaStream* stream, unsigned long componentNum,
                                         const QelVector_QelTransportAddress* addresses)
{
    size_t n =
        QelVector_QelTransportAddressSize(const_cast<QelVector_QelTransportAddress*>(addresses));
    if (n == 0)
        QEL_LOG_WARNING(Category(), "Zero remote candidates");
    // Checked before ComponentOf is used, because the number would otherwise index outside the
    // components. Valid numbers run from 1 to numComponents.
    if (componentNum == 0 || componentNum > stream->numComponents)
    {
        QEL_LOG_DEBUG(Category(),
                      "Ignoring remote candidates for component %lu: max local candidate is %lu",
                      componentNum, stream->numComponents);
        return false;
    }
    bool result = true;
    {
        QelMutexLocker lock(&stream->session->mutex);
        // Once checking is complete new candidates can no longer change the result, so they are
        // ignored and the call still counts as successful.
        if (stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_Complete)
            return true;
        QelIceComponent* component = ComponentOf(stream, componentNum);
        // Decided once before the loop. Tested per address, the second address of a first batch
        // would take the update path, where a foundation and a priority are required even from a
        // peer without credentials.
        bool before = component->remoteCandidateList.head == nullptr;
        bool checking = stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress;
        for (size_t i = 0; i < n && result; ++i)
        {
            const QelTransportAddress* a = QelVector_QelTransportAddressAt(
                const_cast<QelVector_QelTransportAddress*>(addresses), i);
            bool complete =
                QelTransportAddressGetFoundation(a) && QelTransportAddressGetPriority(a);
            if (before)
            {
                // A peer that uses ICE credentials must supply a foundation and a priority for
                // each candidate. Without credentials only the default addresses get connected, so
                // plain addresses are accepted.
                if (stream->haveRemoteCredentials && !complete)
                    result = false;
                else if (!QelIceAppendRemoteCandidate_(stream, componentNum, a, false))
                    result = false;
                continue;
            }
            if (!complete)
            {
                result = false;
                break;
            }
            const QelSocketAddress* sa = QelTransportAddressGetAddress(a);
            QelIceRemoteCandidate* known =
                sa ? FindRemoteCandidate(stream, QelTransportAddressGetTransport(a), sa,
                                         componentNum)
                   : nullptr;
            bool updated = false;
            // The peer has signalled this address before. Its data is replaced in place, so pairs
            // that point to the candidate stay valid, and a changed foundation or priority is just
            // logged.
            if (known && !known->discovered)
            {
                if (std::strcmp(QelIceFoundationText(&known->address), QelIceFoundationText(a)))
                    QEL_LOG_WARNING(Category(), "Updated candidate changed foundation");
                if (PriorityOf(&known->address) != PriorityOf(a))
                    QEL_LOG_WARNING(Category(), "Updated candidate changed priority");
                bool wasDefault = component->remoteCandidateList.defaultCandidate == known;
                QelTransportAddressAssign(&known->address, a);
                // The assignment also brings in the default flag of the new address, so the flag
                // is put back to agree with list->defaultCandidate.
                QelTransportAddressSetDefault(&known->address, wasDefault);
                continue;
            }
            // The address was first learned from a check and is now confirmed by signalling. The
            // candidate takes over the signalled foundation and priority but keeps its address
            // state, which reflects what was found out locally. It then counts as an ordinary
            // candidate, because discovered is cleared.
            if (known)
            {
                QelTransportAddressState state = QelTransportAddressGetState(&known->address);
                QelTransportAddressAssign(&known->address, a);
                QelTransportAddressSetState(&known->address, state);
                QelTransportAddressSetDefault(&known->address, false);
                known->discovered = false;
                updated = true;
            }
            else if (!(known = QelIceAppendRemoteCandidate_(stream, componentNum, a, false)))
            {
                result = false;
                break;
            }
            // Before checking starts no pairs are needed;
            // QelIceMediaStreamStartConnectivityChecking builds them from the complete lists.
            if (!checking)
                continue;
            for (QelIceLocalCandidate* l = component->localCandidateList.candidates.head;
                 l && result; l = l->next)
            {
                if (QelTransportAddressGetState(&l->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid ||
                    !QelIceIsHost(l) ||
                    !QelIceTransportsMatch(QelTransportAddressGetTransport(&l->address),
                                           QelTransportAddressGetTransport(&known->address)))
                    continue;
                // A candidate that was discovered earlier may already have pairs. Those get a new
                // priority, since the signalled value replaces the old one, and no second pair is
                // made. The whole list is walked because there can be several, one per NAT64
                // prefix. A local candidate that has no pair with it yet goes on to get one.
                if (updated)
                {
                    bool any = false;
                    for (QelIceCandidatePair* p = component->checkList.head; p; p = p->next)
                        if (p->localCandidate == l && p->remoteCandidate == known)
                        {
                            p->priority = CalcPairPriority(l, known);
                            any = true;
                        }
                    if (any)
                        continue;
                }
                result = QelIcePairRemote_(stream, l, known, false,
                                           QelTransportAddressGetAddress(&l->address));
            }
        }
    }
    // Runs after the lock scope has ended, because it may call the user's callback. It also asks
    // for pacing ticks when the new pairs left something to start.
    CheckConnectivityComplete(stream);
    return result;
}

// Replaces the content of the caller's vector with copies of the component's remote candidates,
// discovered ones included. A component number out of range leaves the vector alone; if an append
// fails, the vector holds the addresses copied so far.
bool QelIceMediaStreamGetRemoteAddresses(QelIceMediaStream* stream, unsigned long componentNum,
                                         QelVector_QelTransportAddress* addresses)
{
    if (componentNum == 0 || componentNum > stream->numComponents)
        return false;
    QelMutexLocker lock(&stream->session->mutex);
    QelVector_QelTransportAddressClear(addresses);
    for (QelIceRemoteCandidate* c = ComponentOf(stream, componentNum)->remoteCandidateList.head; c;
         c = c->next)
        if (!QelVector_QelTransportAddressPushBack(addresses, &c->address))
            return false;
    return true;
}

// Tells whether the stream currently has a pair with these two foundations in some component,
// whatever the pair's state. Outside the InProgress phase the answer is false, so a stream that
// has not started or is already complete does not count as having the foundation.
bool QelIceMediaStreamHasCheckFoundation(QelIceMediaStream* stream, const char* localFoundation,
                                         const char* remoteFoundation)
{
    QelMutexLocker lock(&stream->session->mutex);
    if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress ||
        !Unfreezable(remoteFoundation))
        return false;
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
        if (ComponentHasFoundation(ComponentOf(stream, k), localFoundation, remoteFoundation))
            return true;
    return false;
}

// Moves frozen pairs with both foundations to Waiting in all components of the stream. It starts
// no check itself; the released pairs are taken up by the paced timer. Pairs in other states are
// left alone, so calling it again does no harm.
void QelIceMediaStreamUnfreezeCheckFoundation(QelIceMediaStream* stream,
                                              const char* localFoundation,
                                              const char* remoteFoundation)
{
    bool want;
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress ||
            !Unfreezable(remoteFoundation))
            return;
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            for (QelIceCandidatePair* p = ComponentOf(stream, k)->checkList.head; p; p = p->next)
                if (p->state == QEL_ICE_CHECK_Frozen &&
                    FoundationEquals(&p->localCandidate->address, localFoundation) &&
                    FoundationEquals(&p->remoteCandidate->address, remoteFoundation))
                    ChangeCheckState(p, QEL_ICE_CHECK_Waiting);
        want = HaveWaitingChecks(stream);
    }
    // This call can only switch the ticks on. Switching them off is left to UpdateCheckingWish,
    // which CheckConnectivityComplete calls.
    if (want)
        QelIceMultimediaSessionWantConnectivityCheckingTimer(stream->session, stream, true);
}

// ---------------------------------------------------------------- checks
bool GetDestTransportAddress(const QelTransportAddress* localAddress,
                             const QelTransportAddress* remoteAddress,
                             const QelIpAddressPrefix* nat64Prefix, QelTransportAddress* scratch,
                             bool* scratchUsed, const QelTransportAddress** dest)
{
    *scratchUsed = false;
    *dest = remoteAddress;
    // Works out the address to connect to. Normally that is the remote address itself; scratch is
    // filled only when something must change. The caller must destroy scratch whenever scratchUsed
    // is true, even if the result is false, because a failure can come after the copy was made.
    const QelSocketAddress* la = QelTransportAddressGetAddress(localAddress);
    const QelSocketAddress* ra = QelTransportAddressGetAddress(remoteAddress);
    bool synthesise = QelIpAddressPrefixGetLength(nat64Prefix) != 0;
    // A link-local IPv6 address is ambiguous without an interface. If the peer's address has scope
    // 0 and the local link-local address has, say, scope 3, the destination gets scope 3 as well.
    bool scope = la && ra && QelIpAddressIsV6(&la->ipAddress) &&
                 QelIpAddressIsLinkLocal(&la->ipAddress) && la->scopeId != 0 &&
                 QelIpAddressIsV6(&ra->ipAddress) && QelIpAddressIsLinkLocal(&ra->ipAddress) &&
                 ra->scopeId == 0;
    if (!synthesise && !scope)
        return true;
    if (!ra || !QelTransportAddressConstructCopy(scratch, remoteAddress))
        return false;
    *scratchUsed = true;
    *dest = scratch;
    QelSocketAddress target = *ra;
    if (synthesise)
    {
        // The IPv4 address of the peer is embedded in the NAT64 prefix, so an IPv6 host reaches it
        // through the translator. The scope is reset because the synthesised address does not
        // depend on an interface.
        QelIpAddress v6;
        if (!QelIpAddressConstructFromNat64Prefix(&v6, &ra->ipAddress, nat64Prefix))
            return false;
        target.ipAddress = v6;
        target.scopeId = 0;
    }
    if (scope)
        target.scopeId = la->scopeId;
    return QelTransportAddressSetAddress(scratch, &target);
}

// The check carries the priority that the local candidate would have as peer-reflexive. If the
// peer learns our address from this very request, that is the priority it should give to the
// candidate.
uint32_t QelIceCheckPriority_(QelIceCandidatePair* pair)
{
    return QelIcePeerReflexivePriority_(pair->localCandidate);
}

// Sends the binding request for a pair whose connection is up. On success the pair keeps its state
// and waits for the answer; if sending fails it becomes Failed. StartConnectivityCheck sets
// InProgress before calling it, so that a failure in here is not overwritten.
void CompleteConnectivityCheck(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    pair->connectionInfo.connected = true;
    QelIceMultimediaSession* session = stream->session;
    unsigned long k = pair->localCandidate->componentNum;
    QelString username;
    // The name is made of the peer's fragment, a colon and then our own, in the order ICE defines
    // for the sender of a request. For a remote fragment "abcd" and a local one "wxyz" it is
    // "abcd:wxyz".
    if (!QelStringConstructFormatted(&username, stream->allocator, "%s:%s",
                                     QelStringGetCStr(&stream->remoteUfrag),
                                     QelStringGetCStr(&session->localUfrag)))
    {
        QEL_LOG_ERROR(Category(),
                      "Could not construct ICE username for connectivity check %s/%s of "
                      "component %lu of stream %p",
                      LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        return;
    }
    int32_t status = QEL_STUN_SEND_STATUS_FAILED;
    // The second of the three flags separates a plain check from a nomination: it is false here
    // and true in StartNomination.
    bool sent = SendBindingRequest(
        stream, &pair->localCandidate->host.stunEndpoint, pair->remotePeerConnection,
        &pair->requestInfo, QEL_ICE_STUN_ConnectivityCheck, pair, QelStringGetCStr(&username),
        &stream->remotePassword, QelIceCheckPriority_(pair), true, false, true, &status);
    QelStringDestruct(&username);
    if (sent)
    {
        if (QelLogHasListener(QEL_LOG_LEVEL_DEBUG, Category()))
        {
            char lt[QEL_SOCKETADDRESS_STRING_SIZE * 2];
            char rt[QEL_SOCKETADDRESS_STRING_SIZE * 2];
            QEL_LOG_DEBUG(Category(),
                          "Started ICE connectivity check %s/%s (%s/%s, priority 0x%x/0x%x) of "
                          "component %lu of stream %p [%s]",
                          LocalFoundation(pair), RemoteFoundation(pair),
                          QelIceAddressText(&pair->localCandidate->address, lt, sizeof lt),
                          QelIceAddressText(&pair->remoteCandidate->address, rt, sizeof rt),
                          PriorityOf(&pair->localCandidate->address),
                          PriorityOf(&pair->remoteCandidate->address), k,
                          static_cast<void*>(stream),
                          stream->controlling ? "controlling" : "controlled");
        }
        return;
    }
    // A network error is an expected outcome for some pairs and is logged as information; other
    // statuses are logged as errors. Both end the same way, with the pair Failed and its
    // connection marked as closed.
    if (status == QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED)
        QEL_LOG_INFO(Category(),
                     "Could not send binding request to ICE peer for connectivity check %s/%s of "
                     "component %lu of stream %p: network error",
                     LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
    else
        QEL_LOG_ERROR(Category(),
                      "Could not send binding request to ICE peer for connectivity check %s/%s "
                      "of component %lu of stream %p: status %d",
                      LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream),
                      status);
    ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
    CloseConnectionKind(pair);
}

// Opens the pair's connection to its destination; NULL on failure (logged
// by the caller).
QelStunConnection* QelIceOpenPairConnection_(QelIceMediaStream* stream, QelIceCandidatePair* pair,
                                             bool* destFailed, bool* usable)
{
    // destFailed tells the caller which step went wrong, as both failures return null. The method
    // does not change the pair's state, so the caller has to fail the pair.
    QelTransportAddress scratch;
    bool scratchUsed = false;
    const QelTransportAddress* dest = nullptr;
    *destFailed = false;
    if (!GetDestTransportAddress(&pair->localCandidate->address, &pair->remoteCandidate->address,
                                 &pair->nat64Prefix, &scratch, &scratchUsed, &dest))
    {
        if (scratchUsed)
            QelTransportAddressDestruct(&scratch);
        *destFailed = true;
        return nullptr;
    }
    QelStunConnection* connection =
        QelStunEndpointOpenConnection(&pair->localCandidate->host.stunEndpoint, dest,
                                      QelIcePairFramer_(pair), &pair->connectionInfo, usable);
    // dest may point to scratch, so scratch has to live until the endpoint has returned, and is
    // then destroyed whether or not a connection was opened.
    if (scratchUsed)
        QelTransportAddressDestruct(&scratch);
    if (connection)
    {
        // From here on the pair is responsible for the connection; QelIceCandidatePairDestruct
        // closes it through the same endpoint.
        pair->remotePeerConnection = connection;
        QelIceComponent* component = ComponentOf(stream, pair->localCandidate->componentNum);
        // A precedence set on the component is applied to each newly opened connection; otherwise
        // a connection opened after the setting was made would go without it.
        if (component->havePrecedence)
            QelTransportConnectionSetPrecedence(QelStunConnectionGetTransportConnection(connection),
                                                component->precedence);
    }
    return connection;
}

// Starts the check of one pair, opening a connection first if it has none. A pair that already has
// a connection uses it with its current status, and one marked as closed fails at once. Depending
// on the status, the request goes out immediately, the pair waits for the connection, or it fails.
void StartConnectivityCheck(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    unsigned long k = pair->localCandidate->componentNum;
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CONNECTED;
    if (pair->connectionInfo.type == QEL_ICE_CONNECTION_NoConnection)
    {
        // Set before opening, because the endpoint is given the address of this connection info
        // and the type tells what the connection is for.
        pair->connectionInfo.type = QEL_ICE_CONNECTION_ConnectivityCheck;
        bool destFailed = false;
        bool usable = false;
        QelStunConnection* connection =
            QelIceOpenPairConnection_(stream, pair, &destFailed, &usable);
        if (!connection)
        {
            if (destFailed)
                QEL_LOG_ERROR(Category(),
                              "Could not get destination transport address (to set scope ID) for "
                              "connectivity check %s/%s of component %lu of stream %p",
                              LocalFoundation(pair), RemoteFoundation(pair), k,
                              static_cast<void*>(stream));
            else
                QEL_LOG_ERROR(Category(),
                              "Could not open connection to ICE Peer for connectivity check %s/%s "
                              "of component %lu of stream %p",
                              LocalFoundation(pair), RemoteFoundation(pair), k,
                              static_cast<void*>(stream));
            ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
            CloseConnectionKind(pair);
            return;
        }
        status =
            QelTransportConnectionGetStatus(QelStunConnectionGetTransportConnection(connection));
    }
    else if (pair->connectionInfo.type == QEL_ICE_CONNECTION_ClosedConnection)
    {
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        QEL_LOG_INFO(Category(),
                     "Not starting connectivity check %s/%s of component %lu of stream %p: "
                     "connection already closed",
                     LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
        return;
    }
    else if (pair->remotePeerConnection)
        status = QelTransportConnectionGetStatus(
            QelStunConnectionGetTransportConnection(pair->remotePeerConnection));
    // InProgress must be set before the switch. CompleteConnectivityCheck and the closed case can
    // both set Failed, and a later change to InProgress would bring back a dead pair that nothing
    // completes.
    ChangeCheckState(pair, QEL_ICE_CHECK_InProgress);
    pair->checkTime = QelTimeGetCurrentMonotonicTime();
    switch (status)
    {
    // No request has been sent yet. The pair already counts as in progress, which keeps
    // CheckConnectivityComplete from closing the stream while the connection is being made.
    case QEL_CONNECTIONSTATUS_INPROGRESS:
        QEL_LOG_DEBUG(Category(),
                      "Connection in progress to ICE Peer for connectivity check %s/%s of "
                      "component %lu of stream %p",
                      LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
        break;
    case QEL_CONNECTIONSTATUS_CONNECTED:
        CompleteConnectivityCheck(stream, pair);
        break;
    case QEL_CONNECTIONSTATUS_CLOSED:
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        CloseConnectionKind(pair);
        QEL_LOG_INFO(Category(),
                     "Connection failed to ICE Peer for connectivity check %s/%s of component %lu "
                     "of stream %p",
                     LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
        break;
    default:
        QEL_ASSERT(false);
    }
}

namespace
{

// Starts at most one check per call, chosen across all components, which keeps the checks paced
// when it is called once per tick. With nothing Waiting or Frozen it does nothing.
void StartNextConnectivityCheck(QelIceMediaStream* stream)
{
    QelIceCandidatePair* best = nullptr;
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        QelIceComponent* component = ComponentOf(stream, k);
        if (!component->checkList.numChecksFrozen && !component->checkList.numChecksWaiting)
            continue;
        for (QelIceCandidatePair* p = component->checkList.head; p; p = p->next)
        {
            if (p->state != QEL_ICE_CHECK_Waiting && p->state != QEL_ICE_CHECK_Frozen)
                continue;
            // Only Waiting and Frozen pairs get this far, so the state comparison ranks these two
            // by their enum order before the priority decides; reordering QelIceCheckState would
            // change the choice. Between equal pairs the one earlier in the list is kept. Frozen
            // pairs are started as well when no Waiting ones remain.
            if (!best || p->state > best->state ||
                (p->state == best->state && p->priority > best->priority))
                best = p;
        }
    }
    if (best)
        StartConnectivityCheck(stream, best);
}

} // namespace

// Handles the end of a check without a usable answer, including a deliberate stop. It clears the
// request, fails the pair and marks the connection as closed.
void ConnectivityCheckFailed(QelIceMediaStream* stream, int32_t reason, QelIceCandidatePair* pair)
{
    bool stopped = reason == QEL_STUN_REQUEST_FAILED_STOPPED;
    // Three situations are legal: a running check, a pair that was already failed and closed, and
    // a retired pair whose request is being stopped.
    QEL_ASSERT(pair->state == QEL_ICE_CHECK_InProgress ||
               (pair->state == QEL_ICE_CHECK_Failed &&
                pair->connectionInfo.type == QEL_ICE_CONNECTION_ClosedConnection) ||
               (pair->state == QEL_ICE_CHECK_InvalidState && stopped));
    // Clearing the request here lets QelIceCandidatePairStop see that the failure has been dealt
    // with, so it is not reported a second time.
    QelIceStunRequestInfoClear(&pair->requestInfo);
    // A retired pair stays in InvalidState. Changing it to Failed would turn it back into an
    // ordinary member of the lists.
    if (pair->state != QEL_ICE_CHECK_InvalidState)
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
    CloseConnectionKind(pair);
    QEL_LOG_DEBUG(Category(), "ICE connectivity check %s/%s of component %lu of stream %p %s",
                  LocalFoundation(pair), RemoteFoundation(pair), pair->localCandidate->componentNum,
                  static_cast<void*>(stream), stopped ? "stopped" : "failed");
}

// Stops the keepalive timer and any running check or nomination, then marks the connection as
// closed. The state turns to Failed only if there was a request to stop, so callers that need a
// final state set it themselves afterwards.
void QelIceCandidatePairStop(QelIceCandidatePair* pair)
{
    QelIceMediaStream* stream = pair->localCandidate->stream;
    QelTimerStop(&pair->keepaliveTimer);
    // The type is copied first, since the failure callback may clear requestInfo during the stop,
    // and the type is still needed to choose the right failure method.
    QelIceStunRequestType type = pair->requestInfo.type;
    if (type == QEL_ICE_STUN_ConnectivityCheck || type == QEL_ICE_STUN_Nomination)
    {
        QelStunEndpointStopRequest(&pair->localCandidate->host.stunEndpoint,
                                   &pair->requestInfo.transactionId);
        // The endpoint reports the stop through the request-failed callback;
        // one that no longer knew the transaction leaves the request here.
        if (pair->requestInfo.type != QEL_ICE_STUN_NoRequest)
        {
            if (type == QEL_ICE_STUN_Nomination)
                NominationFailed(stream, QEL_STUN_REQUEST_FAILED_STOPPED, pair);
            else
                ConnectivityCheckFailed(stream, QEL_STUN_REQUEST_FAILED_STOPPED, pair);
        }
    }
    CloseConnectionKind(pair);
}

// Releases what the pair holds, but neither unlinks it from the check list nor frees its memory;
// that is up to the caller. The order matters: requests are stopped first, then callbacks, then
// the connection is closed, and the guard is destroyed last.
void QelIceCandidatePairDestruct(QelIceCandidatePair* pair)
{
    {
        QelMutexLocker lock(&pair->localCandidate->stream->session->mutex);
        QelIceCandidatePairStop(pair);
        QelIceStunRequestInfoClear(&pair->requestInfo);
    }
    // Called after the lock has been released. The keepalive callback enters through this guard
    // and then takes the session mutex, so holding the mutex while callbacks are being stopped
    // could block both sides.
    QelCallbackGuardStopCallbacks(&pair->connectionInfo.cbGuard);
    if (pair->remotePeerConnection)
        QelStunEndpointCloseConnection(&pair->localCandidate->host.stunEndpoint,
                                       pair->remotePeerConnection);
    pair->remotePeerConnection = nullptr;
    QelTimerDestruct(&pair->keepaliveTimer);
    // The framer was handed to the connection when it was opened, so it is destroyed only after
    // the connection has been closed.
    if (pair->haveStreamFramer)
        QelRtpStreamFramerDestruct(&pair->streamFramer);
    QelCallbackGuardDestruct(&pair->connectionInfo.cbGuard);
}

QelStreamFramer* QelIcePairFramer_(QelIceCandidatePair* pair)
{
    return pair->haveStreamFramer ? QelRtpStreamFramerGetStreamFramer(&pair->streamFramer)
                                  : nullptr;
}

// Ends the open checks of a component, Pending pairs included, and leaves Confirmed, Selecting and
// Selected pairs as they are. It is used when a pair has been selected and when checking is
// stopped at once.
void StopComponentChecks(QelIceMediaStream* stream, unsigned long componentNum)
{
    QelIceComponent* component = ComponentOf(stream, componentNum);
    QelIceCheckList* list = &component->checkList;
    if (!list->numChecksFrozen && !list->numChecksWaiting && !list->numChecksInProgress)
        return;
    for (QelIceCandidatePair* p = list->head; p; p = p->next)
    {
        if (!IsUnfinished(p->state) && p->state != QEL_ICE_CHECK_Pending)
            continue;
        QEL_LOG_DEBUG(
            Category(), "Stopping ICE connectivity check %s/%s of component %lu of stream %p",
            LocalFoundation(p), RemoteFoundation(p), componentNum, static_cast<void*>(stream));
        QelIceCandidatePairStop(p);
        // A Frozen or Waiting pair has no request, so stopping it does not change its state. This
        // line fails it and brings the counters to zero, as the assertion after the loop demands.
        ChangeCheckState(p, QEL_ICE_CHECK_Failed);
    }
    QEL_ASSERT(!list->numChecksFrozen && !list->numChecksWaiting && !list->numChecksInProgress);
}

namespace
{

// Fails the pairs that passed their check but were not selected; the selected pair survives. The
// walk goes over the valid list, where the state belongs to the base pair. If two entries share a
// base, the second finds it already Failed and skips it.
void StopComponentNominations(QelIceMediaStream* stream, unsigned long componentNum)
{
    QelIceComponent* component = ComponentOf(stream, componentNum);
    if (!component->validList.numChecksConfirmed && !component->validList.numChecksSelecting)
        return;
    for (QelIceValidPair* v = component->validList.head; v; v = v->next)
    {
        QelIceCandidatePair* base = v->basePair;
        if (base->state != QEL_ICE_CHECK_Confirmed && base->state != QEL_ICE_CHECK_Selecting)
            continue;
        QEL_LOG_DEBUG(Category(),
                      "Stopping unselected ICE valid connectivity check %s/%s (base %s/%s) of "
                      "component %lu of stream %p",
                      QelIceFoundationText(&v->localCandidate->address),
                      QelIceFoundationText(&v->remoteCandidate->address), LocalFoundation(base),
                      RemoteFoundation(base), componentNum, static_cast<void*>(stream));
        QelIceCandidatePairStop(base);
        ChangeCheckState(base, QEL_ICE_CHECK_Failed);
    }
}

} // namespace

// Decides whether checking is finished and reports it. Methods that change pairs call it at the
// end, after their own lock scope, as it takes the lock itself and may run the user's callback. If
// the stream is not in progress it returns at once, so extra calls cost little.
void CheckConnectivityComplete(QelIceMediaStream* stream)
{
    QelIceMediaStreamConnectivityCheckingCallback callback = nullptr;
    void* data = nullptr;
    bool completed = false;
    bool success = true;
    QelIceMultimediaSession* session = stream->session;
    {
        QelMutexLocker lock(&session->mutex);
        if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
            return;
        bool all = true;
        for (unsigned long k = 1; k <= stream->numComponents && all; ++k)
        {
            // A component is finished when no check is open and it either has a selected pair or
            // has nothing left to nominate and no gathering that could bring new candidates.
            // Example: component 1 is selected, component 2 has only failed pairs and gathering is
            // over; the stream completes, with success false.
            QelIceComponent* c = ComponentOf(stream, k);
            if (c->checkList.numChecksFrozen || c->checkList.numChecksWaiting ||
                c->checkList.numChecksInProgress)
                all = false;
            else if (c->selected)
                continue;
            else if (c->validList.numChecksConfirmed || c->validList.numChecksSelecting ||
                     stream->addressGatheringState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
                all = false;
        }
        if (all)
        {
            QEL_ASSERT(!HaveWaitingChecks(stream));
            for (unsigned long k = 1; k <= stream->numComponents; ++k)
                success = success && ComponentOf(stream, k)->selected != nullptr;
            callback = stream->connectivityCheckingCallback;
            data = stream->connectivityCheckingData;
            // The callback is copied and cleared under the lock, and the phase moves to Complete
            // in the same step, so completion is reported only once.
            stream->connectivityCheckingCallback = nullptr;
            stream->connectivityCheckingData = nullptr;
            stream->connectivityCheckingState = QEL_ICE_MEDIA_STREAM_PHASE_Complete;
            // The nomination delay uses the same timer. It is stopped first, then the timer is
            // started anew for the cleanup wait.
            QelTimerStop(&stream->streamTimer);
            QelTimerStart(&stream->streamTimer, session->cleanupWaitingTime);
            QelIceMultimediaSessionCompareSelectedFoundations(session, stream);
            completed = true;
        }
    }
    // Done on every pass, not just at completion, so the ticks follow each change in the number of
    // startable pairs.
    UpdateCheckingWish(stream);
    if (completed && callback)
        callback(stream, success, data);
}

// The caller passes the phases it saw before its change. Gathering is handled first because a
// component with no selected pair cannot finish while gathering is still in progress.
void CheckPhaseProgress(QelIceMediaStream* stream, QelIceMediaStreamPhase gatheringBefore,
                        QelIceMediaStreamPhase checkingBefore)
{
    if (gatheringBefore == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
        CheckGatherProgress(stream, false);
    if (checkingBefore == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
        CheckConnectivityComplete(stream);
}

namespace
{

// Handles the peer's requests that were queued before checking started. It must run after the
// check lists are built, so that these requests meet the pairs that already exist.
void ProcessPendingTriggeredChecks(QelIceMediaStream* stream)
{
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        QelIcePendingList* list = &ComponentOf(stream, k)->pendingList;
        while (QelIcePendingPair* pending = list->head)
        {
            // The entry is unlinked before it is processed, and the tail is reset when the list
            // becomes empty, so the list is consistent while DoRequestActions runs. The entry is
            // freed at the end of the loop body in both branches.
            list->head = pending->next;
            if (!list->head)
                list->tail = nullptr;
            // When the request was queued, the peer's fragment was not yet confirmed by
            // signalling. Only a request carrying the fragment that was signalled later is acted
            // on.
            if (std::strcmp(QelStringGetCStr(&pending->remoteUfrag),
                            QelStringGetCStr(&stream->remoteUfrag)) == 0)
                DoRequestActions(stream, pending->localCandidate, &pending->address,
                                 pending->priority, pending->useCandidate);
            else
                QEL_LOG_DEBUG(Category(),
                              "Ignoring triggered check: STUN remote uFrag was \"%.*s\", signaled "
                              "remote uFrag is \"%s\".",
                              static_cast<int>(QelStringGetLength(&pending->remoteUfrag)),
                              QelStringGetCStr(&pending->remoteUfrag),
                              QelStringGetCStr(&stream->remoteUfrag));
            QelIcePendingPairFree_(stream, pending);
        }
    }
}

// Connects a component to a peer without ICE credentials, using the default candidates alone. True
// means that the connection is up, in progress or expected from the peer; false makes the start of
// checking fail.
bool ConnectDefaultCandidatesForComponent(QelIceMediaStream* stream, unsigned long k)
{
    QelIceComponent* component = ComponentOf(stream, k);
    QelIceLocalCandidate* local = component->localCandidateList.defaultCandidate;
    QEL_ASSERT(local != nullptr);
    QelIceRemoteCandidateList* remotes = &component->remoteCandidateList;
    if (!remotes->head)
        return false;
    // If the peer marked no address as default, the first one in its list takes that role and gets
    // the flag.
    if (!remotes->defaultCandidate)
    {
        remotes->defaultCandidate = remotes->head;
        QelTransportAddressSetDefault(&remotes->head->address, true);
    }
    QelIceRemoteCandidate* remote = remotes->defaultCandidate;
    // A server-reflexive candidate has no socket of its own. Traffic leaves from its base, which
    // is also the host candidate that AddCheck insists on.
    if (QelIceIsServerReflexive(local))
        local = local->srflx.base;
    if (QelTransportAddressGetState(&local->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid ||
        QelTransportAddressGetState(&remote->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid ||
        !QelIceTransportsMatch(QelTransportAddressGetTransport(&local->address),
                               QelTransportAddressGetTransport(&remote->address)))
        return false;
    const QelSocketAddress* la = QelTransportAddressGetAddress(&local->address);
    const QelSocketAddress* ra = QelTransportAddressGetAddress(&remote->address);
    if (!la || !ra)
        return false;
    // Different families work only through NAT64, with an IPv4 peer. The first prefix is enough
    // here, since just one default pair is made.
    const QelIpAddressPrefix* prefix = nullptr;
    if (la->ipAddress.family != ra->ipAddress.family)
    {
        if (!QelIpAddressIsV4(&ra->ipAddress) ||
            QelVector_QelIpAddressPrefixSize(&local->host.nat64Prefixes) == 0)
            return false;
        prefix = QelVector_QelIpAddressPrefixAt(&local->host.nat64Prefixes, 0);
    }
    QelIceCandidatePair* pair = nullptr;
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CONNECTED;
    const QelTransportAddressConnectionMode* mode =
        QelTransportAddressGetConnectionMode(&local->address);
    // A passive side cannot open the connection. It adopts the first pair that an incoming
    // connection left in Pending, if there is one.
    if (mode && *mode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive)
    {
        for (QelIceCandidatePair* p = component->checkList.head; p && !pair; p = p->next)
            if (p->localCandidate == local && p->state == QEL_ICE_CHECK_Pending)
                pair = p;
        if (!pair)
            return true; // the peer's connection will come
        pair->connectionInfo.type = QEL_ICE_CONNECTION_DefaultConnection;
        if (pair->remotePeerConnection)
            status = QelTransportConnectionGetStatus(
                QelStunConnectionGetTransportConnection(pair->remotePeerConnection));
    }
    else
    {
        // The pair goes through the usual check list although no check will be sent for it. While
        // the connection is being made, a Waiting or Frozen entry keeps the component from
        // counting as finished.
        pair = AddCheck(stream, local, remote, false, prefix);
        if (!pair)
            return false;
        pair->connectionInfo.type = QEL_ICE_CONNECTION_DefaultConnection;
        bool destFailed = false;
        bool usable = false;
        QelStunConnection* connection =
            QelIceOpenPairConnection_(stream, pair, &destFailed, &usable);
        if (!connection)
        {
            QEL_LOG_ERROR(Category(),
                          destFailed ? "Could not get destination transport address for "
                                       "default-candidate pair of component %lu of stream %p"
                                     : "Could not open connection to ICE Peer for "
                                       "default-candidate pair of component %lu of stream %p",
                          k, static_cast<void*>(stream));
            ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
            return false;
        }
        status =
            QelTransportConnectionGetStatus(QelStunConnectionGetTransportConnection(connection));
    }
    if (status == QEL_CONNECTIONSTATUS_INPROGRESS)
        return true;
    if (status == QEL_CONNECTIONSTATUS_CONNECTED)
        return CompleteDefaultCandidatesForComponent(stream, pair);
    ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
    return false;
}

} // namespace

// Finishes a default connection without any check or nomination: the established connection is the
// proof, and the pair goes straight to Selected. If no valid pair can be made, the pair fails and
// the result is false.
bool CompleteDefaultCandidatesForComponent(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    pair->connectionInfo.connected = false;
    unsigned long k = pair->localCandidate->componentNum;
    QelIceComponent* component = ComponentOf(stream, k);
    QelIceLocalCandidate* local = component->localCandidateList.defaultCandidate;
    QelIceRemoteCandidate* remote = component->remoteCandidateList.defaultCandidate;
    // The valid pair is made of the default candidates, not those of the pair. The local default
    // may be server-reflexive while the pair holds its base.
    QelIceValidPair* valid = local && remote ? AddValid(stream, local, remote, pair) : nullptr;
    if (!valid)
    {
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        return false;
    }
    // Must be set before the pair is selected, since readers of component->selected, such as
    // QelIceMediaStreamGetSelectedRemoteAddress, follow validPair without a test.
    pair->validPair = valid;
    QEL_LOG_DEBUG(Category(),
                  "Established connection to ICE Peer for default-candidate pair of component "
                  "%lu of stream %p",
                  k, static_cast<void*>(stream));
    ChangeCheckState(pair, QEL_ICE_CHECK_Selected);
    return true;
}

// Starts checking, once per stream. Gathering must have been started and the remote ICE state set,
// otherwise it returns false and changes nothing. A peer with credentials gets full checks, one
// without gets direct connections between the default candidates. The callback reports the end and
// can run before this method returns.
bool QelIceMediaStreamStartConnectivityChecking(QelIceMediaStream* stream,
                                                QelIceMediaStreamConnectivityCheckingCallback cb,
                                                void* userData)
{
    QelIceMultimediaSession* session = stream->session;
    bool result = true;
    {
        QelMutexLocker lock(&session->mutex);
        if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_Startup)
        {
            QEL_LOG_ERROR(Category(),
                          "Start connectivity checking called when not in startup state.");
            return false;
        }
        if (stream->addressGatheringState == QEL_ICE_MEDIA_STREAM_PHASE_Startup)
        {
            QEL_LOG_ERROR(Category(),
                          "Start connectivity checking called before address gathering was "
                          "started.");
            return false;
        }
        if (!stream->haveRemoteIceState)
        {
            QEL_LOG_ERROR(Category(),
                          "Start connectivity checking called when no remote ICE state");
            return false;
        }
        stream->connectivityCheckingCallback = cb;
        stream->connectivityCheckingData = userData;
        if (stream->haveRemoteCredentials)
        {
            // The phase is set before the pairs are built, because
            // QelIceMediaStreamHasCheckFoundation answers false in other phases and the choice
            // between Waiting and Frozen depends on foundations.
            stream->connectivityCheckingState = QEL_ICE_MEDIA_STREAM_PHASE_InProgress;
            QelIceMultimediaSessionWantCheckFoundation(session, stream, true);
            for (unsigned long k = 1; k <= stream->numComponents && result; ++k)
                for (QelIceLocalCandidate* l =
                         ComponentOf(stream, k)->localCandidateList.candidates.head;
                     l && result; l = l->next)
                    result = ConstructCheckListForLocalCandidate(stream, l, false);
            if (result)
            {
                // Queued requests from the peer come first, then one check is started right away
                // without waiting for the first tick. Later checks are left to the timer.
                ProcessPendingTriggeredChecks(stream);
                StartNextConnectivityCheck(stream);
            }
        }
        else
        {
            for (unsigned long k = 1; k <= stream->numComponents && result; ++k)
                result = ConnectDefaultCandidatesForComponent(stream, k);
            // Here the phase changes only after all components were connected or are on their way.
            // After a failure the stream remains in the startup phase.
            if (result)
                stream->connectivityCheckingState = QEL_ICE_MEDIA_STREAM_PHASE_InProgress;
        }
    }
    // If the default pairs were connected at once, this call completes the stream and runs the
    // callback.
    CheckConnectivityComplete(stream);
    return result;
}

// One pacing tick starts one check. The guard keeps the tick from running on a stream whose
// callbacks have been stopped, and it must be left again after the completion test.
void QelIceMediaStreamConnectivityCheckingTimer(QelIceMediaStream* stream)
{
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
            StartNextConnectivityCheck(stream);
    }
    CheckConnectivityComplete(stream);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

// The gentle way to stop: for each component the best confirmed pair is nominated now, without
// waiting for better ones. Running checks go on until a pair is selected. On the controlled side
// nothing is nominated. False means that checking was not in progress.
bool QelIceMediaStreamStopConnectivityChecking(QelIceMediaStream* stream)
{
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
            return false;
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            MaybeNominateBestValidCheck(stream, k, true);
    }
    CheckConnectivityComplete(stream);
    return true;
}

// The hard way to stop: open checks and unselected confirmed pairs fail at once and pairs already
// selected are kept. Completion then reports success only if each component has a selected pair.
bool QelIceMediaStreamStopConnectivityCheckingNow(QelIceMediaStream* stream)
{
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
            return false;
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
        {
            StopComponentChecks(stream, k);
            StopComponentNominations(stream, k);
        }
    }
    CheckConnectivityComplete(stream);
    return true;
}

// ---------------------------------------------------------------- nomination
namespace
{

bool HasSelectingOrSelected(QelIceComponent* component)
{
    return component->validList.numChecksSelecting || component->validList.numChecksSelected;
}

// The format must take four strings, an unsigned long and a pointer, in that order: the
// foundations of the valid pair, those of the base pair, the component and the stream. The pair
// must have a valid pair.
void LogPairWithBase(const char* format, QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    QelIceValidPair* v = pair->validPair;
    QEL_LOG(QEL_LOG_LEVEL_DEBUG, Category(), format,
            QelIceFoundationText(&v->localCandidate->address),
            QelIceFoundationText(&v->remoteCandidate->address), LocalFoundation(pair),
            RemoteFoundation(pair), pair->localCandidate->componentNum, static_cast<void*>(stream));
}

// The format needs the order used by the callers: foundations, addresses and priorities of the
// valid pair, foundations and addresses of the base pair, component and stream. The early return
// saves the address formatting when nobody listens for debug output.
void LogNominationDetail(const char* format, QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    if (!QelLogHasListener(QEL_LOG_LEVEL_DEBUG, Category()))
        return;
    QelIceValidPair* v = pair->validPair;
    char vl[QEL_SOCKETADDRESS_STRING_SIZE * 2], vr[QEL_SOCKETADDRESS_STRING_SIZE * 2];
    char bl[QEL_SOCKETADDRESS_STRING_SIZE * 2], br[QEL_SOCKETADDRESS_STRING_SIZE * 2];
    QEL_LOG(QEL_LOG_LEVEL_DEBUG, Category(), format,
            QelIceFoundationText(&v->localCandidate->address),
            QelIceFoundationText(&v->remoteCandidate->address),
            QelIceAddressText(&v->localCandidate->address, vl, sizeof vl),
            QelIceAddressText(&v->remoteCandidate->address, vr, sizeof vr),
            PriorityOf(&v->localCandidate->address), PriorityOf(&v->remoteCandidate->address),
            LocalFoundation(pair), RemoteFoundation(pair),
            QelIceAddressText(&pair->localCandidate->address, bl, sizeof bl),
            QelIceAddressText(&pair->remoteCandidate->address, br, sizeof br),
            pair->localCandidate->componentNum, static_cast<void*>(stream));
}

// Shared end of a failed nomination. A retired pair keeps InvalidState, as in
// ConnectivityCheckFailed, but its connection is still marked as closed. validPair must be set,
// because the log line reads it.
void FailNomination(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    if (pair->state != QEL_ICE_CHECK_InvalidState)
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
    CloseConnectionKind(pair);
    LogPairWithBase("ICE nomination for %s/%s (base %s/%s) of component %lu of stream %p failed",
                    stream, pair);
}

// Sends a second binding request, now with the nomination flag set, over the connection that
// already passed its check. The pair must have its valid pair. If sending fails, the pair turns
// from Confirmed to Failed.
void StartNomination(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    QelIceMultimediaSession* session = stream->session;
    QelString username;
    if (!QelStringConstructFormatted(&username, stream->allocator, "%s:%s",
                                     QelStringGetCStr(&stream->remoteUfrag),
                                     QelStringGetCStr(&session->localUfrag)))
    {
        LogPairWithBase("Could not construct ICE username for nomination of %s/%s (base %s/%s) "
                        "of component %lu of stream %p",
                        stream, pair);
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        CloseConnectionKind(pair);
        return;
    }
    int32_t status = QEL_STUN_SEND_STATUS_FAILED;
    bool sent = SendBindingRequest(
        stream, &pair->localCandidate->host.stunEndpoint, pair->remotePeerConnection,
        &pair->requestInfo, QEL_ICE_STUN_Nomination, pair, QelStringGetCStr(&username),
        &stream->remotePassword, QelIceCheckPriority_(pair), true, true, true, &status);
    QelStringDestruct(&username);
    if (sent)
    {
        // Selecting is entered only once the request is out. MaybeNominateBestValidCheck takes
        // this state as busy, so the component has one nomination under way at a time.
        ChangeCheckState(pair, QEL_ICE_CHECK_Selecting);
        LogNominationDetail("Started ICE nomination of %s/%s (%s/%s, priority 0x%x/0x%x, base "
                            "%s/%s: %s/%s) of component %lu of stream %p",
                            stream, pair);
        return;
    }
    QelIceValidPair* v = pair->validPair;
    if (status == QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED)
        QEL_LOG_INFO(Category(),
                     "Could not send binding request to ICE peer for nomination of %s/%s (base "
                     "%s/%s) of component %lu of stream %p: network error",
                     QelIceFoundationText(&v->localCandidate->address),
                     QelIceFoundationText(&v->remoteCandidate->address), LocalFoundation(pair),
                     RemoteFoundation(pair), pair->localCandidate->componentNum,
                     static_cast<void*>(stream));
    else
        QEL_LOG_ERROR(Category(),
                      "Could not send binding request to ICE peer for nomination of %s/%s (base "
                      "%s/%s) of component %lu of stream %p: status %d",
                      QelIceFoundationText(&v->localCandidate->address),
                      QelIceFoundationText(&v->remoteCandidate->address), LocalFoundation(pair),
                      RemoteFoundation(pair), pair->localCandidate->componentNum,
                      static_cast<void*>(stream), status);
    ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
    CloseConnectionKind(pair);
}

// Gives better pairs some time before a confirmed one is nominated. The timer is started only on
// the controlling side, while checking is in progress, when no timer is pending and each component
// has a valid pair. Components that are already selecting or selected need no wait; if all are, no
// timer is started.
void MaybeStartNominationTimer(QelIceMediaStream* stream)
{
    if (!stream->controlling ||
        stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_InProgress ||
        QelTimerPending(&stream->streamTimer))
        return;
    bool someOpen = false;
    QelTime longest = 0;
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        QelIceComponent* c = ComponentOf(stream, k);
        if (!c->validList.numChecks)
            return;
        if (HasSelectingOrSelected(c))
            continue;
        someOpen = true;
        for (QelIceValidPair* v = c->validList.head; v; v = v->next)
            if (v->basePair->checkTime != INT64_MAX && v->basePair->checkTime > longest)
                longest = v->basePair->checkTime;
    }
    if (!someOpen)
        return;
    QelTime ta = stream->session->startTimeInterval;
    // The delay is twice the larger of the longest check time and the start interval, but at least
    // 400 ms. With an interval of 50 ms and a longest time of 120 ms, 240 ms is raised to 400 ms;
    // a longest time of 300 ms gives 600 ms.
    QelTime delay = 2 * (longest > ta ? longest : ta);
    if (delay < QelTimeMsecs(400))
        delay = QelTimeMsecs(400);
    // The delay is in nanoseconds. It is printed as seconds and milliseconds, so 1500000000
    // appears as 1.500.
    QEL_LOG_DEBUG(Category(),
                  "All components of stream %p have a confirmed check.  Setting nomination timer "
                  "to go off in %lld.%03ld s",
                  static_cast<void*>(stream), static_cast<long long>(delay / 1000000000),
                  static_cast<long>((delay / 1000000) % 1000));
    QelTimerStart(&stream->streamTimer, delay);
}

} // namespace

// Chooses a pair to nominate on the controlling side. Unforced, it nominates only if the best pair
// that has not failed is already confirmed; otherwise it goes on to the timer. Forced, it
// considers confirmed pairs alone. With a pair of priority 900 in progress and one of 500
// confirmed, the unforced call waits and the forced one nominates 500.
void MaybeNominateBestValidCheck(QelIceMediaStream* stream, unsigned long componentNum, bool force)
{
    if (!stream->controlling)
        return;
    QelIceComponent* component = ComponentOf(stream, componentNum);
    if (component->validList.numChecks)
    {
        QelIceCandidatePair* best = nullptr;
        bool busy = false;
        for (QelIceCandidatePair* p = component->checkList.head; p && !busy; p = p->next)
        {
            // A nomination that is running or done rules out another one for the component, and
            // the method then returns without touching the timer.
            if (p->state == QEL_ICE_CHECK_Selecting || p->state == QEL_ICE_CHECK_Selected)
                busy = true;
            else if (force ? p->state == QEL_ICE_CHECK_Confirmed
                           : (p->state != QEL_ICE_CHECK_Failed &&
                              p->state != QEL_ICE_CHECK_InvalidState))
            {
                if (!best || p->priority > best->priority)
                    best = p;
            }
        }
        if (busy)
            return;
        if (best && best->state == QEL_ICE_CHECK_Confirmed)
        {
            StartNomination(stream, best);
            return;
        }
    }
    MaybeStartNominationTimer(stream);
}

// Makes a nominated pair the component's selected one, moves the default candidates to it and
// stops the remaining open checks. The pair must already have its valid pair.
void SelectNominatedPair(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    unsigned long k = pair->localCandidate->componentNum;
    QelIceComponent* component = ComponentOf(stream, k);
    QEL_ASSERT(pair->validPair != nullptr);
    if (QelIceCandidatePair* old = component->selected)
    {
        // A repeated nomination and one with a lower priority than the current selection are
        // ignored. With 500 selected, a nominated 900 takes over and the old pair goes back to
        // Confirmed; at equal priority the newer one wins.
        if (old == pair || old->priority > pair->priority)
            return;
        ChangeCheckState(old, QEL_ICE_CHECK_Confirmed);
    }
    ChangeCheckState(pair, QEL_ICE_CHECK_Selected);
    // The defaults follow the selection, and the old flag is cleared first so that one candidate
    // carries it. The local default comes from the valid pair, which can be a reflexive candidate,
    // not from the pair's host candidate.
    QelIceLocalCandidateList* locals = &component->localCandidateList;
    QelIceLocalCandidate* local = pair->validPair->localCandidate;
    if (locals->defaultCandidate != local)
    {
        if (locals->defaultCandidate)
            QelTransportAddressSetDefault(&locals->defaultCandidate->address, false);
        QelTransportAddressSetDefault(&local->address, true);
        locals->defaultCandidate = local;
    }
    QelIceRemoteCandidateList* remotes = &component->remoteCandidateList;
    if (remotes->defaultCandidate != pair->remoteCandidate)
    {
        if (remotes->defaultCandidate)
            QelTransportAddressSetDefault(&remotes->defaultCandidate->address, false);
        QelTransportAddressSetDefault(&pair->remoteCandidate->address, true);
        remotes->defaultCandidate = pair->remoteCandidate;
    }
    LogNominationDetail("Nominated pair %s/%s (%s/%s, priority 0x%x/0x%x, base %s/%s: %s/%s) of "
                        "component %lu of stream %p selected",
                        stream, pair);
    // Done last, when the pair is already Selected, so it is not among the unfinished pairs that
    // get stopped.
    StopComponentChecks(stream, k);
}

// Counterpart of ConnectivityCheckFailed for nominations, with Selecting as the normal state. It
// clears the request first, so a stop in progress does not report the failure twice.
void NominationFailed(QelIceMediaStream* stream, int32_t reason, QelIceCandidatePair* pair)
{
    QEL_ASSERT(
        pair->state == QEL_ICE_CHECK_Selecting ||
        (pair->state == QEL_ICE_CHECK_Failed &&
         pair->connectionInfo.type == QEL_ICE_CONNECTION_ClosedConnection) ||
        (pair->state == QEL_ICE_CHECK_InvalidState && reason == QEL_STUN_REQUEST_FAILED_STOPPED));
    QelIceStunRequestInfoClear(&pair->requestInfo);
    if (!pair->validPair)
    {
        // Only a retired pair has lost its valid pair.
        QEL_ASSERT(pair->state == QEL_ICE_CHECK_InvalidState);
        CloseConnectionKind(pair);
        return;
    }
    FailNomination(stream, pair);
}

// Handles the answer to a nomination. The pair is selected only if the answer can be read and
// shows the same mapped address as the earlier check. After that, frozen pairs with the same
// foundations are released.
void NominationResponseReceived(QelIceMediaStream* stream, QelIceCandidatePair* pair,
                                QelStunMessage* message)
{
    // An answer that arrives after the pair has failed, for example because it was stopped,
    // changes nothing.
    if (pair->state == QEL_ICE_CHECK_Failed)
        return;
    QEL_ASSERT(pair->state == QEL_ICE_CHECK_Selecting && pair->validPair);
    QelIceStunRequestInfoClear(&pair->requestInfo);
    QelSocketAddress mapped;
    if (!ParseBindingResponse(message, &mapped))
    {
        FailNomination(stream, pair);
        return;
    }
    const QelSocketAddress* previous =
        QelTransportAddressGetAddress(&pair->validPair->localCandidate->address);
    // The valid pair was built for the address seen in the first check. A different mapped address
    // means that the pair no longer describes the path in use, so the nomination fails instead of
    // selecting a wrong local candidate.
    if (!previous || !QelIceSameSocketAddress(&mapped, previous))
    {
        char nt[QEL_SOCKETADDRESS_STRING_SIZE];
        char pt[QEL_SOCKETADDRESS_STRING_SIZE] = "";
        QelSocketAddressAsStr(&mapped, nt, sizeof nt);
        if (previous)
            QelSocketAddressAsStr(previous, pt, sizeof pt);
        QEL_LOG_WARNING(Category(),
                        "Mapped address %s in nomination response does not match previous mapped "
                        "address %s for connectivity check %s/%s of component %lu of stream %p",
                        nt, pt, LocalFoundation(pair), RemoteFoundation(pair),
                        pair->localCandidate->componentNum, static_cast<void*>(stream));
        FailNomination(stream, pair);
        return;
    }
    SelectNominatedPair(stream, pair);
    LogPairWithBase(
        "ICE nomination for %s/%s (base %s/%s) of component %lu of stream %p successful", stream,
        pair);
    // The foundations are copied so that the texts stay the same through both unfreeze calls,
    // whatever happens to the candidates they were read from.
    std::string lf = LocalFoundation(pair);
    std::string rf = RemoteFoundation(pair);
    QelIceMediaStreamUnfreezeCheckFoundation(stream, lf.c_str(), rf.c_str());
    // Pairs in this stream are released at once, but the session is asked to release other streams
    // only when each component here has at least one valid pair.
    bool allValid = true;
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
        allValid = allValid && ComponentOf(stream, k)->validList.numChecks > 0;
    if (allValid)
        QelIceMultimediaSessionUnfreezeCheckFoundation(stream->session, stream, lf.c_str(),
                                                       rf.c_str());
}

// Timer callback that keeps the pair's path open. It restarts itself after each round, and the
// cycle ends when the pair is retired or its connection is marked as closed, as the timer is then
// not started again.
void QelIceCandidatePairKeepalive(QelTimer*, void* data)
{
    auto* pair = static_cast<QelIceCandidatePair*>(data);
    QelIceMediaStream* stream = pair->localCandidate->stream;
    if (!QelIceEnterCallback_(stream, &pair->connectionInfo))
        return;
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (pair->state != QEL_ICE_CHECK_InvalidState &&
            pair->connectionInfo.type != QEL_ICE_CONNECTION_ClosedConnection)
        {
            // Media sent since the last tick has already kept the path open, so an indication is
            // needed only after a silent interval. The flag is cleared for the next round: with
            // media in round one and none in round two, the indication goes out at the second
            // tick.
            if (!pair->mediaSent)
                QelIceSendBindingIndication_(stream, pair);
            pair->mediaSent = false;
            QelTimerStart(&pair->keepaliveTimer, stream->session->keepaliveTimeInterval);
        }
    }
    QelIceLeaveCallback_(stream, &pair->connectionInfo);
}

// Sends a binding indication, a STUN message that gets no answer, so nothing is tracked or
// retried. Errors are logged and leave the pair's state as it is.
void QelIceSendBindingIndication_(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    QelStunMessage message;
    if (!QelStunMessageConstruct(&message, QEL_STUN_METHOD_Binding,
                                 QEL_STUN_MESSAGE_CLASS_Indication, stream->allocator))
    {
        QEL_LOG_ERROR(Category(), "Could not construct STUN binding indication");
        return;
    }
    QelStunAttribute attribute;
    const QelSocketAddress* remote = QelTransportAddressGetAddress(&pair->remoteCandidate->address);
    if (!remote ||
        !QelStunAttributeConstructXorMappedAddress(
            &attribute, remote, QelStunMessageGetTransactionId(&message), stream->allocator))
        QEL_LOG_ERROR(Category(), "Could not construct STUN XOR-MAPPED-ADDRESS attribute");
    else
    {
        if (!QelStunMessageAddAttribute(&message, &attribute))
            QEL_LOG_ERROR(Category(), "Could not add STUN XOR-MAPPED-ADDRESS attribute to message");
        else if (!QelStunEndpointSendIndication(&pair->localCandidate->host.stunEndpoint, &message,
                                                pair->remotePeerConnection))
            QEL_LOG_ERROR(Category(), "Error sending STUN binding indication");
        // The attribute is destroyed only in the branch where its construction worked, while the
        // message is destroyed on both ways out.
        QelStunAttributeDestruct(&attribute);
    }
    QelStunMessageDestruct(&message);
}

// Copies the remote address of the selected pair into the caller's object, which the caller must
// later destroy. It returns false, without touching the object, when the component number is out
// of range or nothing is selected.
bool QelIceMediaStreamGetSelectedRemoteAddress(QelIceMediaStream* stream,
                                               unsigned long componentNum,
                                               QelTransportAddress* address)
{
    if (componentNum == 0 || componentNum > stream->numComponents)
        return false;
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* selected = ComponentOf(stream, componentNum)->selected;
    if (!selected)
        return false;
    return QelTransportAddressConstructCopy(
               address, &selected->validPair->remoteCandidate->address) != nullptr;
}
