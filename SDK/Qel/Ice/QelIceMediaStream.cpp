/*
 * Runs one ICE media stream: it builds and tears down the stream's components, sends and filters
 * media, and turns STUN endpoint events into progress of address gathering and connectivity
 * checking. Endpoint callbacks find their local candidate through the endpoint's user data, enter
 * a callback guard, change state under the session mutex, and report phase progress and call the
 * owner only after the mutex is released. Discarded pairs and candidates first move to closed
 * lists under the mutex and are destroyed later outside it. Stopping comes before reset or
 * destruction, because both empty lists that running callbacks would still use.
 */
#include <cstring>

#include "QelIceInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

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

// Component numbers start at 1, so 0 is out of range. With numComponents 2, the numbers 1 and 2
// pass while 0 and 3 fail. The address getters answer an out-of-range number with false, whereas
// the socket, send and precedence functions assert on it.
bool ComponentInRange(QelIceMediaStream* stream, unsigned long componentNum)
{
    return componentNum >= 1 && componentNum <= stream->numComponents;
}

// Destroys the closed candidates one at a time, each outside the lock.
void DoPendingDestructs(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        // Pairs and remote candidates go before the local candidates, because a closed pair still
        // points at its local candidate.
        QelIceDestroyClosedPairs_(stream, k);
        for (;;)
        {
            QelIceLocalCandidate* candidate;
            {
                // The lock covers only the choice and the unlinking of one candidate. Leaving the
                // inner block, by break as well, releases it, so the free below runs without the
                // session mutex.
                QelMutexLocker lock(&session->mutex);
                QelIceLocalCandidateChain* closed =
                    &ComponentOf(stream, k)->localCandidateList.closedCandidates;
                // Candidates that lean on a host candidate's endpoint go
                // before the host candidates themselves.
                candidate = closed->head;
                // Skips host candidates to find one that depends on them. With a closed list of
                // host H1, server-reflexive S1 and host H2, the rounds free S1, then H1, then H2.
                while (candidate && QelIceIsHost(candidate))
                    candidate = candidate->next;
                // Only host candidates are left once the search runs off the end, so they can now
                // go in list order. An empty list leaves candidate null and ends the loop for this
                // component.
                if (!candidate)
                    candidate = closed->head;
                if (!candidate)
                    break;
                QelIceChainRemove(closed, candidate);
            }
            QelIceLocalCandidateFree_(stream->allocator, candidate);
        }
    }
}

// Under the lock: every candidate of the component goes to its closed list
// and the component starts afresh (its precedence stays).
void ResetComponent(QelIceMediaStream* stream, QelIceComponent* component)
{
    // Checks, valid entries and remote candidates are cleared first, so that no listed pair refers
    // to a local candidate once those move to the closed list.
    QelIceComponentResetLists_(stream, component);
    QelIceLocalCandidateList* list = &component->localCandidateList;
    // The head is read again on each pass because the body unlinks it; the loop ends when the list
    // is empty. Nothing is freed here: DoPendingDestructs does that later, without the lock.
    while (QelIceLocalCandidate* candidate = list->candidates.head)
    {
        QelIceChainRemove(&list->candidates, candidate);
        QelIceChainAppend(&list->closedCandidates, candidate);
    }
    // The default mark sits in the candidate's address as well as in the list's pointer, so both
    // have to be cleared. The candidate itself still exists at this point, on the closed list.
    if (list->defaultCandidate)
        QelTransportAddressSetDefault(&list->defaultCandidate->address, false);
    list->defaultCandidate = nullptr;
    list->numCandidates = 0;
    list->numCandidatesWaiting = 0;
    list->numCandidatesInProgress = 0;
    list->numCandidatesValid = 0;
    component->selected = nullptr;
    component->havePrecedence = false;
    component->closed = false;
}

// Every local candidate of every component stops (without the lock).
void StopCandidates(QelIceMediaStream* stream)
{
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
    {
        QelIceLocalCandidate* candidate;
        {
            // Only the head is read under the lock. The candidates are then stopped without it,
            // which relies on QelIceMediaStreamStop having stopped the callbacks that could
            // otherwise move candidates between lists.
            QelMutexLocker lock(&stream->session->mutex);
            candidate = ComponentOf(stream, k)->localCandidateList.candidates.head;
        }
        // Callbacks are stopped: only the owner's thread changes the list.
        for (; candidate; candidate = candidate->next)
            QelIceLocalCandidateStop(candidate);
    }
}

// Both phases back to startup without callbacks, nothing known of the peer.
void ResetPhasesAndRemoteState(QelIceMediaStream* stream)
{
    stream->addressGatheringState = QEL_ICE_MEDIA_STREAM_PHASE_Startup;
    stream->connectivityCheckingState = QEL_ICE_MEDIA_STREAM_PHASE_Startup;
    stream->addressGatheringCallback = nullptr;
    stream->addressGatheringData = nullptr;
    stream->connectivityCheckingCallback = nullptr;
    stream->connectivityCheckingData = nullptr;
    // While this flag is false, a connection arriving from the peer counts as a connectivity check
    // and not as a default connection, whatever haveRemoteCredentials holds, because the default
    // case needs remote state that is known and lacks credentials.
    stream->haveRemoteIceState = false;
    stream->haveRemoteCredentials = true;
    stream->remoteLite = false;
}

// The endpoint's user data is the local candidate that owns the endpoint. The endpoint callbacks
// below rely on this to get from an endpoint to its candidate and from there to the stream.
QelIceLocalCandidate* CandidateOf(QelStunEndpoint* endpoint)
{
    return static_cast<QelIceLocalCandidate*>(QelStunEndpointGetUserData(endpoint));
}

} // namespace

// Builds a stream in memory supplied by the caller and registers it with the session. It returns
// the stream, or null after undoing the finished steps in reverse order, so a failed construction
// leaves nothing for the caller to destruct. The session mutex is held throughout, so other users
// of that mutex can't meet a half-built stream.
QelIceMediaStream*
QelIceMediaStreamConstruct(QelIceMediaStream* stream, unsigned long numComponents,
                           QelIceMultimediaSession* session,
                           const QelVector_QelTransportAddress* localAddresses,
                           QelIceMediaStreamPacketCallback packetCallback,
                           QelIceMediaStreamComponentClosedCallback componentClosedCallback,
                           void* userData, QelAllocator* allocator)
{
    // Zero components or an empty address list is an ordinary failure reported by null, and is
    // tested before anything is acquired. A missing session is treated as a programming error and
    // asserted instead.
    if (numComponents == 0 || !localAddresses ||
        QelVector_QelTransportAddressSize(localAddresses) == 0)
        return nullptr;
    QEL_ASSERT(session != nullptr);
    QelMutexLocker lock(&session->mutex);
    stream->allocator = allocator;
    if (!QelCallbackGuardConstruct(&stream->cbGuard, allocator))
        return nullptr;
    // The stream keeps its own copy of the addresses, so the caller's vector need not outlive this
    // call.
    if (!QelVector_QelTransportAddressConstructCopy(&stream->localAddresses, localAddresses))
    {
        QelCallbackGuardDestruct(&stream->cbGuard);
        return nullptr;
    }
    // One block holds all components. QelIceMediaStreamDestruct computes the same size from
    // numComponents to give it back, so that count must not change during the stream's life.
    size_t bytes = sizeof(QelIceComponent) * numComponents;
    stream->components = static_cast<QelIceComponent*>(QelAllocatorAllocate(allocator, bytes));
    if (!stream->components)
    {
        QelVector_QelTransportAddressDestruct(&stream->localAddresses);
        QelCallbackGuardDestruct(&stream->cbGuard);
        return nullptr;
    }
    stream->numComponents = numComponents;
    for (unsigned long k = 0; k < numComponents; ++k)
    {
        QelIceComponent* component = &stream->components[k];
        // The memory comes raw from the allocator. Zeroing makes the heads, tails, closed lists
        // and counters of the check, valid, pending and remote lists start out empty, and the
        // loops in QelIceComponentResetLists_ depend on null heads.
        std::memset(static_cast<void*>(component), 0, sizeof *component);
        QelIceLocalCandidateListConstruct(&component->localCandidateList);
        component->selected = nullptr;
        component->precedence = 0;
        component->havePrecedence = false;
        component->closed = false;
    }
    QelStringConstructDefault(&stream->remoteUfrag, allocator);
    QelStringConstructDefault(&stream->remotePassword, allocator);
    // The timer passes the stream back as its callback data, so the stream must stay at this
    // address until the timer is destructed.
    QelTimerConstruct(&stream->streamTimer, QelIceMediaStreamDoStreamTimer, stream,
                      session->timerManager);
    // The STUN server settings are copied by value from the session at this moment, and this
    // module does not read the session's fields again afterwards.
    stream->haveV4StunServer = session->haveV4StunServer;
    stream->v4StunServer = session->v4StunServer;
    stream->haveV6StunServer = session->haveV6StunServer;
    stream->v6StunServer = session->v6StunServer;
    stream->packetCallback = packetCallback;
    stream->componentClosedCallback = componentClosedCallback;
    stream->userData = userData;
    ResetPhasesAndRemoteState(stream);
    // Without a known offerer the stream starts out controlling. Once the session knows who made
    // the offer, the offerer controls: haveOfferer true with offerer false gives a controlled
    // stream.
    stream->controlling = !session->haveOfferer || session->offerer;
    stream->wantAddressGatheringTimer = false;
    stream->wantConnectivityCheckingTimer = false;
    stream->wantCheckFoundation = false;
    // Registration is the last step that can fail. By now the timer, both strings, the component
    // block, the address copy and the guard exist, so this path has to undo them all, newest
    // first.
    if (!QelIceMultimediaSessionAddMediaStream(session, stream))
    {
        QelTimerDestruct(&stream->streamTimer);
        QelStringDestruct(&stream->remotePassword);
        QelStringDestruct(&stream->remoteUfrag);
        QelAllocatorDeallocate(allocator, stream->components, bytes);
        QelVector_QelTransportAddressDestruct(&stream->localAddresses);
        QelCallbackGuardDestruct(&stream->cbGuard);
        return nullptr;
    }
    return stream;
}

// Brings all activity of the stream to a halt but keeps its lists, so that reset or destruction
// can take them apart afterwards. Both of them call it first. It returns true in every case.
bool QelIceMediaStreamStop(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    // Must come first: from here on callbacks that enter through the guard are turned away, and
    // the unlocked walk in StopCandidates depends on that.
    QelCallbackGuardStopCallbacks(&stream->cbGuard);
    DoPendingDestructs(stream);
    QelTimerStop(&stream->streamTimer);
    // The stream withdraws its interest in each of the session's shared activities, so the session
    // no longer has a reason to serve it from them.
    QelIceMultimediaSessionWantAddressGatheringTimer(session, stream, false);
    QelIceMultimediaSessionWantConnectivityCheckingTimer(session, stream, false);
    QelIceMultimediaSessionWantCheckFoundation(session, stream, false);
    {
        // Pairs are stopped under the lock and before the local candidates, whose endpoints and
        // connections the pairs use.
        QelMutexLocker lock(&session->mutex);
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            for (QelIceCandidatePair* p = ComponentOf(stream, k)->checkList.head; p; p = p->next)
                QelIceCandidatePairStop(p);
    }
    StopCandidates(stream);
    return true;
}

// Returns the stream to its startup state for another round of ICE with the same components, local
// addresses and owner callbacks. The local candidates are discarded as well, so gathering has to
// start over.
bool QelIceMediaStreamReset(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    QelIceMediaStreamStop(stream);
    {
        // The lists, the peer's credentials and the phases change under one hold of the lock, so a
        // reader that takes the mutex sees either the old round or the fresh one.
        QelMutexLocker lock(&session->mutex);
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            ResetComponent(stream, ComponentOf(stream, k));
        QelStringAssignCStr(&stream->remoteUfrag, "");
        QelStringAssignCStr(&stream->remotePassword, "");
        ResetPhasesAndRemoteState(stream);
        stream->controlling = session->offerer;
    }
    // Takes the lock itself for each item, so it runs after the block above has released it.
    DoPendingDestructs(stream);
    // The guard opens again only when everything old has been destroyed, so a callback can't enter
    // while the lists are being taken apart.
    QelCallbackGuardReset(&stream->cbGuard);
    return true;
}

// Ends the stream's life but does not free the stream's own memory, which the caller supplied to
// QelIceMediaStreamConstruct.
void QelIceMediaStreamDestruct(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    QelIceMediaStreamStop(stream);
    // The stream leaves the session before its members go, so the session can't reach a stream
    // that is partly destructed.
    QelIceMultimediaSessionRemoveMediaStream(session, stream);
    QelTimerDestruct(&stream->streamTimer);
    QelStringDestruct(&stream->remotePassword);
    QelStringDestruct(&stream->remoteUfrag);
    {
        QelMutexLocker lock(&session->mutex);
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            ResetComponent(stream, ComponentOf(stream, k));
    }
    // Must run before the component block is released, since the closed lists it empties are
    // stored inside the components.
    DoPendingDestructs(stream);
    QelAllocatorDeallocate(stream->allocator, stream->components,
                           sizeof(QelIceComponent) * stream->numComponents);
    // The address copy and the guard go last, in the reverse of the order in which construction
    // created them.
    QelVector_QelTransportAddressDestruct(&stream->localAddresses);
    QelCallbackGuardDestruct(&stream->cbGuard);
}

unsigned long QelIceMediaStreamGetComponents(QelIceMediaStream* stream)
{
    return stream->numComponents;
}

QelAllocator* QelIceMediaStreamGetAllocator(QelIceMediaStream* stream)
{
    return stream->allocator;
}

void* QelIceMediaStreamGetUserData(QelIceMediaStream* stream)
{
    return stream->userData;
}

bool QelIceMediaStreamIsControlling(QelIceMediaStream* stream)
{
    QelMutexLocker lock(&stream->session->mutex);
    return stream->controlling;
}

// The credentials belong to the session, so every stream of a session reports the same pair. The
// caller receives pointers into the session's strings and must not free them. Lite is reported as
// false in every case.
bool QelIceMediaStreamGetLocalIceState(QelIceMediaStream* stream, const char** ufrag,
                                       const char** password, bool* lite)
{
    QelMutexLocker lock(&stream->session->mutex);
    *ufrag = QelStringGetCStr(&stream->session->localUfrag);
    *password = QelStringGetCStr(&stream->session->localPassword);
    *lite = false;
    return true;
}

// Replaces the contents of the vector with the component's local addresses in creation order. With
// validOnly, candidates still waiting or in progress are left out, so an empty vector with a true
// result is possible.
bool QelIceMediaStreamGetLocalAddresses(QelIceMediaStream* stream, unsigned long componentNum,
                                        QelVector_QelTransportAddress* addresses, bool validOnly)
{
    if (!ComponentInRange(stream, componentNum))
        return false;
    QelVector_QelTransportAddressClear(addresses);
    QelMutexLocker lock(&stream->session->mutex);
    for (QelIceLocalCandidate* c =
             ComponentOf(stream, componentNum)->localCandidateList.candidates.head;
         c; c = c->next)
    {
        if (validOnly &&
            QelTransportAddressGetState(&c->address) != QEL_TRANSPORT_ADDRESS_STATE_Valid)
            continue;
        // A failed append ends the call with false and leaves the addresses added so far in the
        // vector, so on failure the contents are only a partial list.
        if (!QelVector_QelTransportAddressPushBack(addresses, &c->address))
            return false;
    }
    return true;
}

bool QelIceMediaStreamGetSelectedLocalAddress(QelIceMediaStream* stream, unsigned long componentNum,
                                              QelTransportAddress* address)
{
    if (!ComponentInRange(stream, componentNum))
        return false;
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* selected = ComponentOf(stream, componentNum)->selected;
    if (!selected)
        return false;
    // Takes the address from the valid pair, not from the selected pair itself. The two differ
    // when a check sent from a host candidate proved a server-reflexive address: the caller then
    // gets the reflexive address, while QelIceMediaStreamGetSocket still returns the host's
    // socket. The copy constructs into the caller's memory, so the caller has to destruct it after
    // a true result.
    return QelTransportAddressConstructCopy(
               address, &selected->validPair->localCandidate->address) != nullptr;
}

// Returns the socket that carries the selected pair, or null while nothing is selected. The host
// candidate keeps ownership, so the pointer stops being usable when that candidate is destroyed,
// for example by a reset.
QelTransportSocket* QelIceMediaStreamGetSocket(QelIceMediaStream* stream,
                                               unsigned long componentNum)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* selected = ComponentOf(stream, componentNum)->selected;
    if (!selected)
        return nullptr;
    QEL_ASSERT(QelIceIsHost(selected->localCandidate));
    return selected->localCandidate->host.transportSocket;
}

QelTransport* QelIceMediaStreamGetTransport(QelIceMediaStream* stream, unsigned long componentNum)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* selected = ComponentOf(stream, componentNum)->selected;
    return selected ? QelTransportAddressGetTransport(&selected->localCandidate->address) : nullptr;
}

// Null means either that nothing is selected or that the selected pair holds no connection to the
// peer. The connection still belongs to the STUN layer.
QelTransportConnection* QelIceMediaStreamGetConnection(QelIceMediaStream* stream,
                                                       unsigned long componentNum)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* selected = ComponentOf(stream, componentNum)->selected;
    if (!selected || !selected->remotePeerConnection)
        return nullptr;
    return QelStunConnectionGetTransportConnection(selected->remotePeerConnection);
}

// Stores the precedence and applies it to what exists now. The stored value also reaches
// connections that arrive later, through QelIceMediaStreamNewConnection.
bool QelIceMediaStreamSetComponentPrecedence(QelIceMediaStream* stream, unsigned long componentNum,
                                             int32_t precedence)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelMutexLocker lock(&stream->session->mutex);
    QelIceComponent* component = ComponentOf(stream, componentNum);
    component->precedence = precedence;
    component->havePrecedence = true;
    // With a selected pair only its own socket and connection matter. One of the two accepting the
    // value is enough, and the connection is tried even when the socket has already accepted.
    if (QelIceCandidatePair* selected = component->selected)
    {
        QEL_ASSERT(QelIceIsHost(selected->localCandidate));
        bool onSocket = selected->localCandidate->host.transportSocket &&
                        QelTransportSocketSetPrecedence(
                            selected->localCandidate->host.transportSocket, precedence);
        bool onConnection =
            selected->remotePeerConnection &&
            QelTransportConnectionSetPrecedence(
                QelStunConnectionGetTransportConnection(selected->remotePeerConnection),
                precedence);
        return onSocket || onConnection;
    }
    // Before selection any host socket may end up carrying the media, so all of them get the
    // value. Three sockets of which one accepts give true, three refusals give false, and no
    // socket at all gives true because the value has been stored for later.
    bool any = false;
    bool succeeded = false;
    for (QelIceLocalCandidate* c = component->localCandidateList.candidates.head; c; c = c->next)
    {
        if (!QelIceIsHost(c) || !c->host.transportSocket)
            continue;
        any = true;
        succeeded |= QelTransportSocketSetPrecedence(c->host.transportSocket, precedence);
    }
    return succeeded || !any;
}

bool QelIceMediaStreamSetPrecedence(QelIceMediaStream* stream, int32_t precedence)
{
    bool result = true;
    // The &= operator does not short-circuit, so a failure on component 1 still lets component 2
    // receive the value. The lock is taken afresh for each component, so the change is not atomic
    // across the stream.
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
        result &= QelIceMediaStreamSetComponentPrecedence(stream, k, precedence);
    return result;
}

namespace
{

// The selected pair of a component, or NULL with the ERROR logged.
QelIceCandidatePair* SelectedForSending(QelIceMediaStream* stream, unsigned long componentNum,
                                        const char* operation)
{
    // The caller must hold the session mutex and keep it while using the returned pair, since
    // another thread could otherwise close the pair in between.
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelIceCandidatePair* selected = ComponentOf(stream, componentNum)->selected;
    if (!selected)
        QEL_LOG_ERROR(Category(),
                      "Ice media stream %p component %lu: %s invoked when no selected pair",
                      static_cast<void*>(stream), componentNum, operation);
    else
        QEL_ASSERT(QelIceIsHost(selected->localCandidate));
    return selected;
}

} // namespace

// Sends one media packet over the selected pair. The lock is held during the send so that the
// pair, its endpoint and its connection stay in place. It returns false when nothing is selected
// or the endpoint refuses the packet.
bool QelIceMediaStreamSend(QelIceMediaStream* stream, unsigned long componentNum, const void* data,
                           size_t length)
{
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* pair = SelectedForSending(stream, componentNum, "send");
    if (!pair)
        return false;
    bool sent = QelStunEndpointSendNonStunPacket(&pair->localCandidate->host.stunEndpoint, data,
                                                 length, pair->remotePeerConnection);
    // Set only after a successful send, so the flag records that media has really gone out over
    // this pair.
    if (sent)
        pair->mediaSent = true;
    return sent;
}

// Does the same as QelIceMediaStreamSend for a packet that lies in several pieces, which spares
// the caller from joining them first.
bool QelIceMediaStreamSendMsg(QelIceMediaStream* stream, unsigned long componentNum,
                              const struct iovec* pieces, size_t count)
{
    QelMutexLocker lock(&stream->session->mutex);
    QelIceCandidatePair* pair = SelectedForSending(stream, componentNum, "sendmsg");
    if (!pair)
        return false;
    bool sent = QelStunEndpointSendNonStunPacketMsg(&pair->localCandidate->host.stunEndpoint,
                                                    pieces, count, pair->remotePeerConnection);
    if (sent)
        pair->mediaSent = true;
    return sent;
}

// The stream timer serves two phases. During checking it drives nomination, and after completion
// it closes whatever was not selected. In other phases it only destroys items that are already
// closed.
void QelIceMediaStreamDoStreamTimer(QelTimer*, void* data)
{
    auto* stream = static_cast<QelIceMediaStream*>(data);
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    // The phase is copied under the lock, so the loop and the step after it act on the same value
    // even if the phase changes in between.
    QelIceMediaStreamPhase checking;
    {
        QelMutexLocker lock(&stream->session->mutex);
        checking = stream->connectivityCheckingState;
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
        {
            if (checking == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
                MaybeNominateBestValidCheck(stream, k, true);
            else if (checking == QEL_ICE_MEDIA_STREAM_PHASE_Complete)
                CloseUnselected(stream, k);
        }
    }
    // Runs after the lock is released, unlike the nomination step in the loop above.
    if (checking == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
        CheckConnectivityComplete(stream);
    // Frees what CloseUnselected has just moved to the closed lists, and so has to come after the
    // locked block.
    DoPendingDestructs(stream);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

// ---------------------------------------------------------------- component lists
namespace
{

// Puts a node at the front of a singly linked list and overwrites its next pointer. A caller that
// takes the node from another list must read or relink the old next first.
template <typename T> void Push(T** head, T* node)
{
    node->next = *head;
    *head = node;
}

void DestroyRemote(QelIceMediaStream* stream, QelIceRemoteCandidate* candidate)
{
    QelTransportAddressDestruct(&candidate->address);
    QelAllocatorDeallocate(stream->allocator, candidate, sizeof *candidate);
}

} // namespace

// Empties the pending, valid, check and remote lists of a component under the session mutex.
// Pending and valid entries are freed at once, while pairs and remote candidates only move to
// their closed lists, because QelIceDestroyClosedPairs_ destroys those without the lock.
void QelIceComponentResetLists_(QelIceMediaStream* stream, QelIceComponent* component)
{
    while (QelIcePendingPair* pending = component->pendingList.head)
    {
        component->pendingList.head = pending->next;
        QelIcePendingPairFree_(stream, pending);
    }
    component->pendingList.tail = nullptr;
    while (QelIceValidPair* valid = component->validList.head)
    {
        component->validList.head = valid->next;
        QelAllocatorDeallocate(stream->allocator, valid, sizeof *valid);
    }
    component->validList = QelIceValidList{};
    QelIceCheckList* checks = &component->checkList;
    while (QelIceCandidatePair* pair = checks->head)
    {
        checks->head = pair->next;
        pair->state = QEL_ICE_CHECK_InvalidState; // the counters start afresh below
        // The valid entries were freed by the loop above, so the pointer would dangle while the
        // pair waits on the closed list.
        pair->validPair = nullptr;
        Push(&checks->closedHead, pair);
    }
    // The closed list lives in the same structure that the next line clears, along with the head,
    // tail and counters. Without this copy the pairs just moved there, and any closed earlier,
    // would be lost and never freed.
    QelIceCandidatePair* closedPairs = checks->closedHead;
    *checks = QelIceCheckList{};
    checks->closedHead = closedPairs;
    QelIceRemoteCandidateList* remotes = &component->remoteCandidateList;
    while (QelIceRemoteCandidate* remote = remotes->head)
    {
        remotes->head = remote->next;
        Push(&remotes->closedHead, remote);
    }
    remotes->tail = nullptr;
    remotes->defaultCandidate = nullptr;
    component->selected = nullptr;
}

// Destroys the closed pairs and then the closed remote candidates of one component. The order
// matters because a pair points at its remote candidate. The caller must not hold the session
// mutex, which is taken here briefly for each item.
void QelIceDestroyClosedPairs_(QelIceMediaStream* stream, unsigned long componentNum)
{
    QelIceMultimediaSession* session = stream->session;
    for (;;)
    {
        QelIceCandidatePair* pair;
        {
            QelMutexLocker lock(&session->mutex);
            QelIceCheckList* checks = &ComponentOf(stream, componentNum)->checkList;
            pair = checks->closedHead;
            if (!pair)
                break;
            // Once unlinked under the lock, the pair can no longer be found through the lists, so
            // this thread alone may destroy it after the lock is released.
            checks->closedHead = pair->next;
        }
        QelIceCandidatePairDestruct(pair);
        QelAllocatorDeallocate(stream->allocator, pair, sizeof *pair);
    }
    for (;;)
    {
        QelIceRemoteCandidate* remote;
        {
            QelMutexLocker lock(&session->mutex);
            QelIceRemoteCandidateList* remotes =
                &ComponentOf(stream, componentNum)->remoteCandidateList;
            remote = remotes->closedHead;
            if (!remote)
                break;
            remotes->closedHead = remote->next;
        }
        DestroyRemote(stream, remote);
    }
}

// Reduces a component to its selected pair, that pair's valid entry and the candidates they use;
// everything else is stopped and closed. With no selected pair, all of it goes. The caller holds
// the session mutex and destroys the closed items later. The stream timer may call it repeatedly,
// and a further call finds nothing more to close.
void CloseUnselected(QelIceMediaStream* stream, unsigned long componentNum)
{
    QelIceComponent* component = ComponentOf(stream, componentNum);
    component->closed = true;
    QEL_ASSERT(component->validList.numChecksSelected <= 1);
    QelIceCandidatePair* selected = nullptr;
    // Link points at the pointer that leads to the current pair, so removing the head needs no
    // special case. For checks A, B and C with B selected, A is unlinked through head, B is kept
    // and becomes the tail, and C is unlinked through B's next. The closed list then reads C, A.
    QelIceCandidatePair** link = &component->checkList.head;
    component->checkList.tail = nullptr;
    while (QelIceCandidatePair* pair = *link)
    {
        QEL_ASSERT(pair->localCandidate->componentNum == pair->remoteCandidate->componentNum);
        if (pair->state == QEL_ICE_CHECK_Selected)
        {
            QEL_ASSERT(selected == nullptr && pair->validPair != nullptr);
            selected = pair;
            component->checkList.tail = pair;
            link = &pair->next;
            continue;
        }
        // The pair is stopped while its state is still the old one, and only then marked invalid
        // and moved.
        QelIceCandidatePairStop(pair);
        ChangeCheckState(pair, QEL_ICE_CHECK_InvalidState);
        pair->validPair = nullptr; // freed below
        *link = pair->next;
        // Has to follow the unlinking above, because Push overwrites the next pointer that the
        // unlinking reads.
        Push(&component->checkList.closedHead, pair);
    }
    // The valid list keeps only the selected pair's entry.
    QelIceValidPair** vlink = &component->validList.head;
    component->validList.tail = nullptr;
    while (QelIceValidPair* valid = *vlink)
    {
        // Entries are matched by address against the selected pair's valid entry. No other pair
        // still refers to the freed entries, since their validPair was cleared in the loop above.
        if (selected && valid == selected->validPair)
        {
            component->validList.tail = valid;
            vlink = &valid->next;
            continue;
        }
        *vlink = valid->next;
        component->validList.numChecks--;
        QelAllocatorDeallocate(stream->allocator, valid, sizeof *valid);
    }
    QelIceLocalCandidateList* locals = &component->localCandidateList;
    QelIceLocalCandidate* candidate = locals->candidates.head;
    while (candidate)
    {
        // The successor is read first because moving the candidate to the closed list changes its
        // links.
        QelIceLocalCandidate* next = candidate->next;
        // Up to two local candidates survive: the host candidate the selected pair sends from and
        // the candidate whose address the check proved. They may be the same one.
        if (!selected || (candidate != selected->localCandidate &&
                          candidate != selected->validPair->localCandidate))
        {
            ChangeLocalCandidateState(candidate, QEL_TRANSPORT_ADDRESS_STATE_BadState, false);
            if (locals->defaultCandidate == candidate)
            {
                QelTransportAddressSetDefault(&candidate->address, false);
                locals->defaultCandidate = nullptr;
            }
            QelIceChainRemove(&locals->candidates, candidate);
            QelIceChainAppend(&locals->closedCandidates, candidate);
        }
        candidate = next;
    }
    QelIceRemoteCandidateList* remotes = &component->remoteCandidateList;
    // A single remote candidate survives, which is correct only if the selected pair and its valid
    // entry name the same one.
    QEL_ASSERT(!selected || selected->remoteCandidate == selected->validPair->remoteCandidate);
    QelIceRemoteCandidate** rlink = &remotes->head;
    // The tail is rebuilt during the walk: it ends up at the kept candidate, or null if none is
    // kept.
    remotes->tail = nullptr;
    while (QelIceRemoteCandidate* remote = *rlink)
    {
        if (selected && remote == selected->remoteCandidate)
        {
            remotes->tail = remote;
            rlink = &remote->next;
            continue;
        }
        QelTransportAddressSetState(&remote->address, QEL_TRANSPORT_ADDRESS_STATE_BadState);
        if (remotes->defaultCandidate == remote)
            remotes->defaultCandidate = nullptr;
        *rlink = remote->next;
        Push(&remotes->closedHead, remote);
    }
}

// ---------------------------------------------------------------- STUN endpoint callbacks
namespace
{

// Remote socket address of a STUN connection; false when unknown.
bool ConnectionRemote(QelStunConnection* connection, QelSocketAddress* out)
{
    QelTransportAddress address;
    if (!connection || !QelTransportConnectionGetRemoteAddress(
                           QelStunConnectionGetTransportConnection(connection), &address))
        return false;
    // The socket address lies inside the transport address, so it is copied out before that
    // address is destructed. Afterwards the pointer serves only for the null test in the result.
    const QelSocketAddress* sa = QelTransportAddressGetAddress(&address);
    if (sa)
        *out = *sa;
    QelTransportAddressDestruct(&address);
    return sa != nullptr;
}

// Under the lock: whether media that arrived on a candidate's connection
// comes from the selected pair (always true while nothing is selected).
bool FromSelectedPair(QelIceMediaStream* stream, QelIceLocalCandidate* candidate,
                      QelStunConnection* connection)
{
    // The selection is looked up through the candidate's own component, so media of component 2 is
    // never measured against the pair selected for component 1.
    QelIceCandidatePair* selected = ComponentOf(stream, candidate->componentNum)->selected;
    if (!selected)
        return true;
    QelIceLocalCandidate* local = selected->localCandidate;
    if (candidate != local)
    {
        // The address texts are built only when somebody listens at this level, since this branch
        // can run for each stray packet.
        if (QelLogHasListener(QEL_LOG_LEVEL_INFO, Category()))
        {
            char a[QEL_SOCKETADDRESS_STRING_SIZE * 2];
            char b[QEL_SOCKETADDRESS_STRING_SIZE * 2];
            QEL_LOG_INFO(Category(),
                         "Ignoring non-STUN packet: arrived on local address %s %s (foundation "
                         "%s), not selected local candidate %s %s (foundation %s)",
                         QelTransportGetName(QelTransportAddressGetTransport(&candidate->address)),
                         QelIceAddressText(&candidate->address, a, sizeof a),
                         QelIceFoundationText(&candidate->address),
                         QelTransportGetName(QelTransportAddressGetTransport(&local->address)),
                         QelIceAddressText(&local->address, b, sizeof b),
                         QelIceFoundationText(&local->address));
        }
        return false;
    }
    QelSocketAddress source;
    if (!ConnectionRemote(connection, &source))
    {
        QEL_LOG_DEBUG(Category(), "Ignoring non-STUN packet: could not get source address");
        return false;
    }
    // Filled by the call below when it succeeds. The path from there to the end of the function
    // must destruct it, which is why the cases below set deliver instead of returning.
    QelTransportAddress destAddress;
    if (!selected->remotePeerConnection ||
        !QelTransportConnectionGetRemoteAddress(
            QelStunConnectionGetTransportConnection(selected->remotePeerConnection), &destAddress))
    {
        QEL_LOG_DEBUG(Category(),
                      "Ignoring non-STUN packet: could not get connection dest address");
        return false;
    }
    const QelSocketAddress* dest = QelTransportAddressGetAddress(&destAddress);
    bool deliver = false;
    if (!dest)
        QEL_LOG_DEBUG(Category(), "Ignoring non-STUN packet: could not get dest address");
    else if (QelIceSameSocketAddress(&source, dest))
        deliver = true;
    else
    {
        char st[QEL_SOCKETADDRESS_STRING_SIZE];
        char dt[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(&source, st, sizeof st);
        QelSocketAddressAsStr(dest, dt, sizeof dt);
        const char* name = QelTransportGetName(QelTransportAddressGetTransport(&destAddress));
        // A peer with ICE credentials has proved its address through checks, so media from another
        // source is dropped. A peer without credentials has only its default address to compare
        // with, and a different source is logged and still delivered.
        if (stream->haveRemoteCredentials)
        {
            const QelString* f =
                QelTransportAddressGetFoundation(&selected->remoteCandidate->address);
            QEL_LOG_INFO(Category(),
                         "Ignoring non-STUN packet: arrived from remote address %s %s, not "
                         "selected remote candidate address %s %s (foundation %s)",
                         name, st, name, dt, f ? QelStringGetCStr(f) : "-");
        }
        else
        {
            QEL_LOG_WARNING(Category(),
                            "Non-STUN packet arrived from remote address %s %s, not default "
                            "remote address %s %s",
                            name, st, name, dt);
            deliver = true;
        }
    }
    QelTransportAddressDestruct(&destAddress);
    return deliver;
}

} // namespace

// Passes media that arrived on a candidate's socket to the owner, provided it belongs to the
// selected pair. The connection's user data may be null, which the test for a closed connection
// allows for.
void QelIceMediaStreamNonStunPacketReceived(QelStunEndpoint* endpoint, const uint8_t* data,
                                            size_t length, QelStunConnection* connection,
                                            void* connectionUserData,
                                            const QelTransportPacketInfo* receiveContext)
{
    QelIceLocalCandidate* candidate = CandidateOf(endpoint);
    QelIceMediaStream* stream = candidate->stream;
    auto* info = static_cast<QelIceConnectionInfo*>(connectionUserData);
    if (!QelIceEnterCallback_(stream, info))
        return;
    bool deliver;
    {
        QelMutexLocker lock(&stream->session->mutex);
        // Packets are dropped before gathering has begun, on connections already marked closed,
        // and when they don't come from the selected pair. The order matters little for the
        // result, but the cheap tests come before the address comparison.
        deliver = stream->addressGatheringState != QEL_ICE_MEDIA_STREAM_PHASE_Startup &&
                  !(info && info->type == QEL_ICE_CONNECTION_ClosedConnection) &&
                  FromSelectedPair(stream, candidate, connection);
    }
    // The owner is called without the session mutex, since it may well answer with
    // QelIceMediaStreamSend, which takes that mutex. The guard is still held here, so the stream
    // remains entered until the owner returns.
    if (deliver && stream->packetCallback)
        stream->packetCallback(stream, candidate->componentNum, data, length, receiveContext);
    QelIceLeaveCallback_(stream, info);
}

// Dispatches a STUN message by the user data of the request it answers. Without such data the
// message did not answer a request of this stream and is handled as one from the peer.
void QelIceMediaStreamStunMessageReceived(QelStunEndpoint* endpoint, QelStunMessage* message,
                                          const QelDataBuffer* received,
                                          QelStunConnection* connection, void* connectionUserData,
                                          void* requestUserData, const QelTransportPacketInfo*)
{
    QelIceLocalCandidate* local = CandidateOf(endpoint);
    QelIceMediaStream* stream = local->stream;
    auto* request = static_cast<QelIceStunRequestInfo*>(requestUserData);
    auto* info = static_cast<QelIceConnectionInfo*>(connectionUserData);
    if (!QelIceEnterCallback_(stream, info))
        return;
    QelIceMediaStreamPhase gathering;
    QelIceMediaStreamPhase checking;
    {
        QelMutexLocker lock(&stream->session->mutex);
        // The phases are noted before the message is handled, so that CheckPhaseProgress can
        // compare them with the state afterwards.
        gathering = stream->addressGatheringState;
        checking = stream->connectivityCheckingState;
        if (!(info && info->type == QEL_ICE_CONNECTION_ClosedConnection))
        {
            // Nomination is considered only after messages that can change the checks: a request
            // from the peer or an answer to a connectivity check. Answers from the STUN server and
            // to a nomination turn it off.
            bool nominate = true;
            if (!request)
                QelIceRequestReceived_(stream, local, message, received, connection);
            else if (request->type == QEL_ICE_STUN_BindingRequest ||
                     request->type == QEL_ICE_STUN_BindingKeepalive)
            {
                // Gathering and keepalive requests carry a local candidate in the union, while
                // check and nomination requests carry a pair. The type decides which member may be
                // used.
                QelIceLocalServerReflexiveAnswer_(request->u.cand, message);
                nominate = false;
            }
            else if (request->type == QEL_ICE_STUN_ConnectivityCheck)
                ConnectivityCheckResponseReceived(
                    stream, static_cast<QelIceCandidatePair*>(request->u.candPair), message,
                    connection);
            else if (request->type == QEL_ICE_STUN_Nomination)
            {
                NominationResponseReceived(
                    stream, static_cast<QelIceCandidatePair*>(request->u.candPair), message);
                nominate = false;
            }
            else
                nominate = false;
            if (nominate &&
                stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
                MaybeNominateBestValidCheck(stream, local->componentNum, false);
        }
    }
    // Called after the lock is released but before the guard is left, so the stream is still
    // entered while progress is reported.
    CheckPhaseProgress(stream, gathering, checking);
    QelIceLeaveCallback_(stream, info);
}

// Handles a request that ended without a usable answer, whether it failed or this module stopped
// it. Both cases update the candidate or pair concerned, but only a real failure may move the
// stream on.
void QelIceMediaStreamStunRequestFailed(QelStunEndpoint* endpoint, int32_t reason,
                                        void* requestUserData)
{
    QelIceMediaStream* stream = CandidateOf(endpoint)->stream;
    auto* request = static_cast<QelIceStunRequestInfo*>(requestUserData);
    // A stop comes from this module's own code: no guard, no progress test.
    bool stopped = reason == QEL_STUN_REQUEST_FAILED_STOPPED;
    // A stopped request is processed even while the guard turns callbacks away, so the candidate
    // or pair still learns that its request is over during QelIceMediaStreamStop.
    if (!stopped && !QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    QelIceMediaStreamPhase gathering;
    QelIceMediaStreamPhase checking;
    {
        QelMutexLocker lock(&stream->session->mutex);
        gathering = stream->addressGatheringState;
        checking = stream->connectivityCheckingState;
        // Read before the type is known, but used only in the check and nomination cases, where
        // the union really holds a pair.
        auto* pair = static_cast<QelIceCandidatePair*>(request->u.candPair);
        switch (request->type)
        {
        case QEL_ICE_STUN_BindingRequest:
        case QEL_ICE_STUN_BindingKeepalive:
            QelIceLocalServerReflexiveFailed_(request->u.cand, reason);
            break;
        case QEL_ICE_STUN_ConnectivityCheck:
            ConnectivityCheckFailed(stream, reason, pair);
            // A failed check may leave another valid pair as the best one, so nomination is tried
            // again. After a stop this is skipped, because the pair is being shut down
            // deliberately.
            if (!stopped &&
                stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
                MaybeNominateBestValidCheck(stream, pair->localCandidate->componentNum, false);
            break;
        case QEL_ICE_STUN_Nomination:
            NominationFailed(stream, reason, pair);
            break;
        default:
            break;
        }
    }
    // The guard was not entered for a stop, so it must not be left either.
    if (stopped)
        return;
    CheckPhaseProgress(stream, gathering, checking);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

// Assigns a connection opened by the peer to a candidate pair, creating the remote candidate and
// the pair if needed. The result becomes the connection's user data: the pair's connectionInfo, or
// null when the guard refuses entry or no pair can take the connection.
void* QelIceMediaStreamNewConnection(QelStunEndpoint* endpoint, QelStunConnection* connection)
{
    QelIceLocalCandidate* local = CandidateOf(endpoint);
    QelIceMediaStream* stream = local->stream;
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return nullptr;
    QelIceConnectionInfo* result = nullptr;
    QelStunConnection* replaced = nullptr;
    QelIceMediaStreamPhase gathering;
    QelIceMediaStreamPhase checking;
    {
        QelMutexLocker lock(&stream->session->mutex);
        gathering = stream->addressGatheringState;
        checking = stream->connectivityCheckingState;
        // A peer whose ICE state is known but has no credentials does no connectivity checks, so
        // its connection is used directly for the component's default candidates.
        bool isDefault = stream->haveRemoteIceState && !stream->haveRemoteCredentials;
        unsigned long k = local->componentNum;
        QelTransportAddress remoteAddress;
        bool haveAddress = false;
        // Until it is known who made the offer, the connection is not given to a pair. HaveAddress
        // stays false, and the function returns null after its usual closing steps.
        if (!stream->session->haveOfferer)
            QEL_LOG_WARNING(Category(),
                            isDefault ? "Default connection received before Offer/Answer state set"
                                      : "Connectivity check connection received before "
                                        "Offer/Answer state set");
        else if (!QelTransportConnectionGetRemoteAddress(
                     QelStunConnectionGetTransportConnection(connection), &remoteAddress))
            QEL_LOG_ERROR(Category(), "No remote IP address associated with transport");
        else if (!QelTransportAddressGetAddress(&remoteAddress))
        {
            QelTransportAddressDestruct(&remoteAddress);
            QEL_LOG_ERROR(Category(), "No remote IP address associated with transport");
        }
        else
            haveAddress = true;
        QelIceCandidatePair* pair = nullptr;
        if (haveAddress)
        {
            const QelTransportAddressConnectionMode* mode =
                QelTransportAddressGetConnectionMode(&local->address);
            // The remote address of an accepted connection carries no connection mode, so it is
            // derived from the local one. A local passive candidate implies an active peer, and
            // simultaneous-open implies the same on both sides. Active is ruled out by the
            // assertion, since an active candidate opens connections and does not accept them.
            if (mode && !QelTransportAddressGetConnectionMode(&remoteAddress))
            {
                QEL_ASSERT(*mode != QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
                QelTransportAddressSetConnectionMode(
                    &remoteAddress, *mode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive
                                        ? QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active
                                        : QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen);
            }
            // An address the peer never announced becomes a peer-reflexive candidate. For an
            // active TCP peer this is the usual case, as it connects from a port chosen at that
            // moment.
            QelIceRemoteCandidate* remote =
                FindRemoteCandidate(stream, QelTransportAddressGetTransport(&remoteAddress),
                                    QelTransportAddressGetAddress(&remoteAddress), k);
            if (!remote && !(remote = AddRemotePeerReflexiveCandidate(stream, k, &remoteAddress)))
                QEL_LOG_ERROR(Category(), "Unable to add remote peer-reflexive candidate");
            if (remote)
            {
                QelTransportAddressSetState(&remote->address, QEL_TRANSPORT_ADDRESS_STATE_Pending);
                // An existing pair is reused, so the connection joins the check already scheduled
                // for these two candidates. A new check is added only if there is none.
                pair = FindCandidatePair(stream, local, remote);
                if (!pair && !(pair = AddCheck(stream, local, remote, true, nullptr)))
                    QEL_LOG_ERROR(Category(), "Unable to add candidate check");
            }
            QelTransportAddressDestruct(&remoteAddress);
        }
        if (pair)
        {
            // A pair takes one connection at a time: one it held before is
            // closed (below, outside the lock), so that it can no longer
            // call into the pair.
            if (pair->remotePeerConnection && pair->remotePeerConnection != connection)
                replaced = pair->remotePeerConnection;
            pair->remotePeerConnection = connection;
            pair->connectionInfo.type = isDefault ? QEL_ICE_CONNECTION_DefaultConnection
                                                  : QEL_ICE_CONNECTION_ConnectivityCheck;
            pair->connectionInfo.u.candPair = pair;
            // A connection for checks is already open, so it counts as connected, and
            // QelIceMediaStreamConnectComplete will not complete it a second time. A default
            // connection starts as not connected.
            pair->connectionInfo.connected = !isDefault;
            bool ok = true;
            // Only connections for checks get a framer here. TCP delivers a byte stream without
            // message boundaries, so STUN messages and media need framing to be told apart.
            if (!isDefault && !QelStunEndpointSetConnectionStreamFramer(endpoint, connection,
                                                                        QelIcePairFramer_(pair)))
            {
                QEL_LOG_ERROR(Category(), "Unable to set connection framer");
                ok = false;
            }
            QelIceComponent* component = ComponentOf(stream, k);
            // Applies a precedence that was set before this connection existed. A failure here is
            // ignored, and the connection is still used.
            if (ok && component->havePrecedence)
                QelTransportConnectionSetPrecedence(
                    QelStunConnectionGetTransportConnection(connection), component->precedence);
            if (ok && isDefault)
            {
                QEL_LOG_DEBUG(Category(),
                              "New connection from remote for default connection of component "
                              "%lu of stream %p",
                              k, static_cast<void*>(stream));
                ok = CompleteDefaultCandidatesForComponent(stream, pair);
            }
            else if (ok)
                QEL_LOG_DEBUG(Category(),
                              "New connection from remote for check %s/%s of component %lu of "
                              "stream %p",
                              QelIceFoundationText(&pair->localCandidate->address),
                              QelIceFoundationText(&pair->remoteCandidate->address), k,
                              static_cast<void*>(stream));
            if (ok)
                result = &pair->connectionInfo;
            else
            {
                // The pair forgets the connection and its info is marked closed, so later code
                // can't send over it. Null goes back to the endpoint, and the check fails.
                pair->remotePeerConnection = nullptr;
                pair->connectionInfo.type = QEL_ICE_CONNECTION_ClosedConnection;
                pair->connectionInfo.connected = false;
                ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
            }
        }
    }
    // Closed with the new connection already stored in the pair, and without the lock.
    if (replaced)
        QelStunEndpointCloseConnection(endpoint, replaced);
    CheckPhaseProgress(stream, gathering, checking);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
    return result;
}

// Handles the end of a connection attempt made by this side. Connections to the STUN server are
// left alone here, and so are those without user data, as there is no pair to update.
void QelIceMediaStreamConnectComplete(QelStunEndpoint* endpoint, QelStunConnection*,
                                      void* connectionUserData, bool success)
{
    auto* info = static_cast<QelIceConnectionInfo*>(connectionUserData);
    if (!info || info->type == QEL_ICE_CONNECTION_StunServerConnection)
        return;
    QelIceMediaStream* stream = CandidateOf(endpoint)->stream;
    if (!QelIceEnterCallback_(stream, info))
        return;
    QelIceMediaStreamPhase gathering;
    QelIceMediaStreamPhase checking;
    {
        QelMutexLocker lock(&stream->session->mutex);
        gathering = stream->addressGatheringState;
        checking = stream->connectivityCheckingState;
        auto* pair = static_cast<QelIceCandidatePair*>(info->u.candPair);
        unsigned long k = pair->localCandidate->componentNum;
        // Skips connections that were closed meanwhile or already count as connected, so each
        // connection is completed or failed once at most.
        if (info->type != QEL_ICE_CONNECTION_ClosedConnection && !info->connected)
        {
            if (info->type == QEL_ICE_CONNECTION_DefaultConnection)
            {
                if (success)
                    CompleteDefaultCandidatesForComponent(stream, pair);
                else
                {
                    ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
                    // Marking the info closed makes the other callbacks ignore any later event on
                    // this connection.
                    info->type = QEL_ICE_CONNECTION_ClosedConnection;
                    QEL_LOG_INFO(Category(),
                                 "Connection failed to ICE Peer for default connection of "
                                 "component %lu of stream %p",
                                 k, static_cast<void*>(stream));
                }
            }
            else if (info->type == QEL_ICE_CONNECTION_ConnectivityCheck)
            {
                if (success)
                    CompleteConnectivityCheck(stream, pair);
                else
                {
                    ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
                    info->type = QEL_ICE_CONNECTION_ClosedConnection;
                    QEL_LOG_INFO(Category(),
                                 "Connection failed to ICE Peer for connectivity check %s/%s of "
                                 "component %lu of stream %p",
                                 QelIceFoundationText(&pair->localCandidate->address),
                                 QelIceFoundationText(&pair->remoteCandidate->address), k,
                                 static_cast<void*>(stream));
                }
                // Runs after success and failure alike, since a failed pair can also change which
                // valid pair is the best.
                if (stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
                    MaybeNominateBestValidCheck(stream, k, false);
            }
        }
    }
    CheckPhaseProgress(stream, gathering, checking);
    QelIceLeaveCallback_(stream, info);
}

// Handles the loss of a connection to the peer. The pair's check fails, and the owner is told if
// the component's selected pair was the one that lost its connection.
void QelIceMediaStreamConnectionClosed(QelStunEndpoint* endpoint, QelStunConnection*,
                                       void* connectionUserData)
{
    auto* info = static_cast<QelIceConnectionInfo*>(connectionUserData);
    if (!info || info->type == QEL_ICE_CONNECTION_StunServerConnection)
        return;
    QelIceMediaStream* stream = CandidateOf(endpoint)->stream;
    if (!QelIceEnterCallback_(stream, info))
        return;
    QelIceMediaStreamPhase gathering;
    QelIceMediaStreamPhase checking;
    bool wasSelected = false;
    unsigned long k = 0;
    {
        QelMutexLocker lock(&stream->session->mutex);
        gathering = stream->addressGatheringState;
        checking = stream->connectivityCheckingState;
        auto* pair = static_cast<QelIceCandidatePair*>(info->u.candPair);
        k = pair->localCandidate->componentNum;
        // A connection already marked closed is ignored, so wasSelected stays false and the owner
        // gets no notice for it.
        if (info->type != QEL_ICE_CONNECTION_ClosedConnection)
        {
            // Noted before the pair is failed below, because that step may alter the component's
            // selection.
            wasSelected = ComponentOf(stream, k)->selected == pair;
            // A default connection has no checks running over it, so marking it closed is enough.
            // A pair under checks is also stopped and failed.
            if (info->type == QEL_ICE_CONNECTION_DefaultConnection)
                info->type = QEL_ICE_CONNECTION_ClosedConnection;
            else
            {
                QEL_LOG_DEBUG(Category(),
                              "Connection closed from ICE Peer for candidate pair %s/%s of "
                              "component %lu of stream %p",
                              QelIceFoundationText(&pair->localCandidate->address),
                              QelIceFoundationText(&pair->remoteCandidate->address), k,
                              static_cast<void*>(stream));
                QelIceCandidatePairStop(pair);
                ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
                if (stream->connectivityCheckingState == QEL_ICE_MEDIA_STREAM_PHASE_InProgress)
                    MaybeNominateBestValidCheck(stream, k, false);
            }
        }
    }
    CheckPhaseProgress(stream, gathering, checking);
    // The owner is told without the session mutex, so it may call stream functions that take it.
    // The component number was copied out under the lock and the pair is not touched here.
    if (wasSelected && stream->componentClosedCallback)
        stream->componentClosedCallback(stream, k);
    QelIceLeaveCallback_(stream, info);
}
