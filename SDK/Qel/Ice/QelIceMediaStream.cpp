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
        for (;;)
        {
            QelIceLocalCandidate* candidate;
            {
                QelMutexLocker lock(&session->mutex);
                QelIceLocalCandidateChain* closed =
                    &ComponentOf(stream, k)->localCandidateList.closedCandidates;
                // Candidates that lean on a host candidate's endpoint go
                // before the host candidates themselves.
                candidate = closed->head;
                while (candidate && QelIceIsHost(candidate))
                    candidate = candidate->next;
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
void ResetComponent(QelIceComponent* component)
{
    QelIceLocalCandidateList* list = &component->localCandidateList;
    while (QelIceLocalCandidate* candidate = list->candidates.head)
    {
        QelIceChainRemove(&list->candidates, candidate);
        QelIceChainAppend(&list->closedCandidates, candidate);
    }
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
    stream->haveRemoteIceState = false;
    stream->haveRemoteCredentials = true;
    stream->remoteLite = false;
}

QelIceLocalCandidate* CandidateOf(QelStunEndpoint* endpoint)
{
    return static_cast<QelIceLocalCandidate*>(QelStunEndpointGetUserData(endpoint));
}

} // namespace

QelIceMediaStream*
QelIceMediaStreamConstruct(QelIceMediaStream* stream, unsigned long numComponents,
                           QelIceMultimediaSession* session,
                           const QelVector_QelTransportAddress* localAddresses,
                           QelIceMediaStreamPacketCallback packetCallback,
                           QelIceMediaStreamComponentClosedCallback componentClosedCallback,
                           void* userData, QelAllocator* allocator)
{
    if (numComponents == 0 || !localAddresses ||
        QelVector_QelTransportAddressSize(localAddresses) == 0)
        return nullptr;
    QEL_ASSERT(session != nullptr);
    QelMutexLocker lock(&session->mutex);
    stream->allocator = allocator;
    if (!QelCallbackGuardConstruct(&stream->cbGuard, allocator))
        return nullptr;
    if (!QelVector_QelTransportAddressConstructCopy(&stream->localAddresses, localAddresses))
    {
        QelCallbackGuardDestruct(&stream->cbGuard);
        return nullptr;
    }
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
        QelIceLocalCandidateListConstruct(&component->localCandidateList);
        component->selected = nullptr;
        component->precedence = 0;
        component->havePrecedence = false;
        component->closed = false;
    }
    QelStringConstructDefault(&stream->remoteUfrag, allocator);
    QelStringConstructDefault(&stream->remotePassword, allocator);
    QelTimerConstruct(&stream->streamTimer, QelIceMediaStreamDoStreamTimer, stream,
                      session->timerManager);
    stream->haveV4StunServer = session->haveV4StunServer;
    stream->v4StunServer = session->v4StunServer;
    stream->haveV6StunServer = session->haveV6StunServer;
    stream->v6StunServer = session->v6StunServer;
    stream->packetCallback = packetCallback;
    stream->componentClosedCallback = componentClosedCallback;
    stream->userData = userData;
    ResetPhasesAndRemoteState(stream);
    stream->controlling = !session->haveOfferer || session->offerer;
    stream->wantAddressGatheringTimer = false;
    stream->wantConnectivityCheckingTimer = false;
    stream->wantCheckFoundation = false;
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

bool QelIceMediaStreamStop(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    QelCallbackGuardStopCallbacks(&stream->cbGuard);
    DoPendingDestructs(stream);
    QelTimerStop(&stream->streamTimer);
    QelIceMultimediaSessionWantAddressGatheringTimer(session, stream, false);
    QelIceMultimediaSessionWantConnectivityCheckingTimer(session, stream, false);
    QelIceMultimediaSessionWantCheckFoundation(session, stream, false);
    StopCandidates(stream);
    return true;
}

bool QelIceMediaStreamReset(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    QelIceMediaStreamStop(stream);
    {
        QelMutexLocker lock(&session->mutex);
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            ResetComponent(ComponentOf(stream, k));
        QelStringAssignCStr(&stream->remoteUfrag, "");
        QelStringAssignCStr(&stream->remotePassword, "");
        ResetPhasesAndRemoteState(stream);
        stream->controlling = session->offerer;
    }
    DoPendingDestructs(stream);
    QelCallbackGuardReset(&stream->cbGuard);
    return true;
}

void QelIceMediaStreamDestruct(QelIceMediaStream* stream)
{
    QelIceMultimediaSession* session = stream->session;
    QelIceMediaStreamStop(stream);
    QelIceMultimediaSessionRemoveMediaStream(session, stream);
    QelTimerDestruct(&stream->streamTimer);
    QelStringDestruct(&stream->remotePassword);
    QelStringDestruct(&stream->remoteUfrag);
    {
        QelMutexLocker lock(&session->mutex);
        for (unsigned long k = 1; k <= stream->numComponents; ++k)
            ResetComponent(ComponentOf(stream, k));
    }
    DoPendingDestructs(stream);
    QelAllocatorDeallocate(stream->allocator, stream->components,
                           sizeof(QelIceComponent) * stream->numComponents);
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

bool QelIceMediaStreamGetLocalIceState(QelIceMediaStream* stream, const char** ufrag,
                                       const char** password, bool* lite)
{
    QelMutexLocker lock(&stream->session->mutex);
    *ufrag = QelStringGetCStr(&stream->session->localUfrag);
    *password = QelStringGetCStr(&stream->session->localPassword);
    *lite = false;
    return true;
}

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
        if (!QelVector_QelTransportAddressPushBack(addresses, &c->address))
            return false;
    }
    return true;
}

bool QelIceMediaStreamGetSelectedLocalAddress(QelIceMediaStream* stream, unsigned long componentNum,
                                              QelTransportAddress*)
{
    if (!ComponentInRange(stream, componentNum))
        return false;
    // Pairs are selected by the connectivity checks; none is before them.
    return false;
}

QelTransportSocket* QelIceMediaStreamGetSocket(QelIceMediaStream* stream,
                                               unsigned long componentNum)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    return nullptr;
}

QelTransport* QelIceMediaStreamGetTransport(QelIceMediaStream* stream, unsigned long componentNum)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    return nullptr;
}

QelTransportConnection* QelIceMediaStreamGetConnection(QelIceMediaStream* stream,
                                                       unsigned long componentNum)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    return nullptr;
}

bool QelIceMediaStreamSetComponentPrecedence(QelIceMediaStream* stream, unsigned long componentNum,
                                             int32_t precedence)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelMutexLocker lock(&stream->session->mutex);
    QelIceComponent* component = ComponentOf(stream, componentNum);
    component->precedence = precedence;
    component->havePrecedence = true;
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
    for (unsigned long k = 1; k <= stream->numComponents; ++k)
        result &= QelIceMediaStreamSetComponentPrecedence(stream, k, precedence);
    return result;
}

namespace
{
// Sending needs the component's selected pair, which the connectivity
// checks choose; before them every send fails.
bool SendWithoutSelectedPair(QelIceMediaStream* stream, unsigned long componentNum,
                             const char* operation)
{
    QEL_ASSERT(ComponentInRange(stream, componentNum));
    QelMutexLocker lock(&stream->session->mutex);
    QEL_LOG_ERROR(Category(), "Ice media stream %p component %lu: %s invoked when no selected pair",
                  static_cast<void*>(stream), componentNum, operation);
    return false;
}
} // namespace

bool QelIceMediaStreamSend(QelIceMediaStream* stream, unsigned long componentNum, const void*,
                           size_t)
{
    return SendWithoutSelectedPair(stream, componentNum, "send");
}

bool QelIceMediaStreamSendMsg(QelIceMediaStream* stream, unsigned long componentNum,
                              const struct iovec*, size_t)
{
    return SendWithoutSelectedPair(stream, componentNum, "sendmsg");
}

void QelIceMediaStreamConnectivityCheckingTimer(QelIceMediaStream*)
{
    // Checks are paced here once the stream has check lists.
}

void QelIceMediaStreamDoStreamTimer(QelTimer*, void* data)
{
    auto* stream = static_cast<QelIceMediaStream*>(data);
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    DoPendingDestructs(stream);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

// ---------------------------------------------------------------- STUN endpoint callbacks
void QelIceMediaStreamNonStunPacketReceived(QelStunEndpoint* endpoint, const uint8_t* data,
                                            size_t length, QelStunConnection*,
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
        deliver = stream->addressGatheringState != QEL_ICE_MEDIA_STREAM_PHASE_Startup &&
                  !(info && info->type == QEL_ICE_CONNECTION_ClosedConnection);
        // Without a selected pair any source is accepted.
    }
    if (deliver && stream->packetCallback)
        stream->packetCallback(stream, candidate->componentNum, data, length, receiveContext);
    QelIceLeaveCallback_(stream, info);
}

void QelIceMediaStreamStunMessageReceived(QelStunEndpoint* endpoint, QelStunMessage* message,
                                          const QelDataBuffer*, QelStunConnection*,
                                          void* connectionUserData, void* requestUserData,
                                          const QelTransportPacketInfo*)
{
    QelIceMediaStream* stream = CandidateOf(endpoint)->stream;
    auto* request = static_cast<QelIceStunRequestInfo*>(requestUserData);
    if (!request)
        return; // requests of the peer are answered by the connectivity checks
    auto* info = static_cast<QelIceConnectionInfo*>(connectionUserData);
    if (!QelIceEnterCallback_(stream, info))
        return;
    bool changed = false;
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (request->type == QEL_ICE_STUN_BindingRequest ||
            request->type == QEL_ICE_STUN_BindingKeepalive)
        {
            QelIceLocalServerReflexiveAnswer_(request->u.cand, message);
            changed = true;
        }
    }
    if (changed)
        CheckGatherProgress(stream, false);
    QelIceLeaveCallback_(stream, info);
}

void QelIceMediaStreamStunRequestFailed(QelStunEndpoint* endpoint, int32_t reason,
                                        void* requestUserData)
{
    QelIceMediaStream* stream = CandidateOf(endpoint)->stream;
    auto* request = static_cast<QelIceStunRequestInfo*>(requestUserData);
    // A stop comes from this module's own code: no guard, no progress test.
    bool stopped = reason == QEL_STUN_REQUEST_FAILED_STOPPED;
    if (!stopped && !QelCallbackGuardEnterCallback(&stream->cbGuard))
        return;
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (request->type == QEL_ICE_STUN_BindingRequest ||
            request->type == QEL_ICE_STUN_BindingKeepalive)
            QelIceLocalServerReflexiveFailed_(request->u.cand, reason);
    }
    if (stopped)
        return;
    CheckGatherProgress(stream, false);
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
}

void* QelIceMediaStreamNewConnection(QelStunEndpoint* endpoint, QelStunConnection*)
{
    QelIceMediaStream* stream = CandidateOf(endpoint)->stream;
    if (!QelCallbackGuardEnterCallback(&stream->cbGuard))
        return nullptr;
    {
        QelMutexLocker lock(&stream->session->mutex);
        if (!stream->session->haveOfferer)
            QEL_LOG_WARNING(Category(),
                            stream->haveRemoteIceState && !stream->haveRemoteCredentials
                                ? "Default connection received before Offer/Answer state set"
                                : "Connectivity check connection received before Offer/Answer "
                                  "state set");
    }
    // A connection belongs to a candidate pair; until the stream has check
    // lists there is none to take it.
    QelCallbackGuardLeaveCallback(&stream->cbGuard);
    return nullptr;
}

void QelIceMediaStreamConnectComplete(QelStunEndpoint*, QelStunConnection*, void*, bool)
{
    // Only pairs open stream connections; datagram server connections never complete later.
}

void QelIceMediaStreamConnectionClosed(QelStunEndpoint*, QelStunConnection*, void*) {}
