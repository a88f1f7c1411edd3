// The peer's connectivity-check requests (answers, error responses, role
// conflicts, the actions a valid request triggers, requests that came before
// checking) and the responses to this agent's own checks.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "QelIceInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

using qelice::Category;
using qelice::ComponentOf;
using qelice::LocalFoundation;
using qelice::PriorityOf;
using qelice::RemoteFoundation;

// The texts of a request's source and transaction for log lines; empty
// unless someone listens.
struct RequestTexts
{
    // Both buffers start as empty strings, so log calls can print them with %s even when no
    // listener was present and they were not filled in.
    char source[QEL_SOCKETADDRESS_STRING_SIZE * 2] = "";
    char transaction[QEL_STUN_TRANSACTION_ID_TEXT_SIZE] = "";
};

// Builds one error response, logs the rejection and sends it from the local candidate's STUN
// endpoint over the connection the request came on. A null reason leaves only the code to describe
// the error. extra is an optional further attribute and stays the caller's to destroy. Failures
// are logged and not reported back, so a caller cannot tell whether the peer got the answer.
void SendErrorResponse(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                       const QelStunMessage* request, QelStunConnection* connection,
                       const RequestTexts& texts, uint16_t code, const char* reason,
                       const QelStunAttribute* extra)
{
    QelAllocator* allocator = stream->allocator;
    const QelString* key = &stream->session->localPassword;
    QelStunAttribute error;
    // Nothing has been constructed yet if this fails, so a plain return is enough. From the next
    // step on, each exit has to destroy the error attribute, and once the response exists, that as
    // well.
    if (!QelStunAttributeConstructError(&error, code, reason, -1, allocator))
    {
        QEL_LOG_ERROR(Category(), "Error constructing STUN error code attribute");
        return;
    }
    QelStunMessage response;
    if (!QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_ErrorResponse, request,
                                         allocator))
    {
        QEL_LOG_ERROR(Category(), "Error constructing STUN error response");
        QelStunAttributeDestruct(&error);
        return;
    }
    // Holds the text of the first step that failed. The steps share this one variable instead of
    // returning, so the response and the error attribute are destroyed in a single place at the
    // end.
    const char* failure = nullptr;
    // The order of the additions matters: MESSAGE-INTEGRITY covers the attributes in front of it,
    // so the error code and the extra attribute must already be in the message when it is signed.
    // The chain stops at the first failure. With an empty local password the signing step is
    // skipped and the response goes out without that attribute.
    if (!QelStunMessageAddAttribute(&response, &error))
        failure = "Error adding error code to STUN error response";
    else if (extra && !QelStunMessageAddAttribute(&response, extra))
        failure = "Error adding extra response attributes to STUN error response";
    else if (QelStringGetLength(key) > 0 &&
             !QelStunMessageAddMessageIntegrity(&response, QelStringGetCStr(key),
                                                QelStringGetLength(key), false, allocator))
        failure = "Error adding MESSAGE-INTEGRITY attribute to STUN error response";
    if (!failure)
    {
        // The phrase is read back from the attribute because reason may be null, as it is for 431,
        // 487 and 500. It is a counted buffer, hence the %.*s with an explicit length in the log
        // call.
        const QelDataBuffer* phrase = QelStunErrorGetReason(QelStunAttributeGetErrorCode(&error));
        QEL_LOG_INFO(Category(),
                     "IceMediaStream %p, IceCandidate %p: rejecting message from %s with "
                     "transaction ID %s: %d %.*s.",
                     static_cast<void*>(stream), static_cast<void*>(local), texts.source,
                     texts.transaction, code, static_cast<int>(QelDataBufferGetLength(phrase)),
                     reinterpret_cast<const char*>(QelDataBufferGetDataConst(phrase)));
        if (!QelStunEndpointSendResponse(&local->host.stunEndpoint, &response, connection, false))
            failure = "Error sending STUN error response";
    }
    if (failure)
        QEL_LOG_ERROR(Category(), "%s", failure);
    QelStunMessageDestruct(&response);
    QelStunAttributeDestruct(&error);
}

// The success response: XOR-MAPPED-ADDRESS of the source, signed with the
// local password. False when it could not be built (the caller answers 500).
bool BuildAndSendBindingResponse(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                                 const QelStunMessage* request, QelStunConnection* connection,
                                 const QelSocketAddress* source, bool* built)
{
    QelAllocator* allocator = stream->allocator;
    const QelString* key = &stream->session->localPassword;
    *built = false;
    QelStunMessage response;
    // The response is constructed from the request first because the mapped address below needs
    // the transaction ID it carries.
    if (!QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_SuccessResponse, request,
                                         allocator))
        return false;
    QelStunAttribute mapped;
    // XOR-MAPPED-ADDRESS masks the address with the STUN magic cookie and, for IPv6, also with the
    // transaction ID, so the ID must be the one this response is sent with.
    bool ok = QelStunAttributeConstructXorMappedAddress(
                  &mapped, source, QelStunMessageGetTransactionId(&response), allocator) != nullptr;
    if (ok)
    {
        ok = QelStunMessageAddAttribute(&response, &mapped);
        QelStunAttributeDestruct(&mapped);
    }
    // Signing comes after the mapped address has been added, so that the signature covers it.
    if (ok && QelStringGetLength(key) > 0)
        ok = QelStunMessageAddMessageIntegrity(&response, QelStringGetCStr(key),
                                               QelStringGetLength(key), false, allocator);
    if (ok)
    {
        *built = true;
        // A failed send is only logged and the function still returns true. The caller therefore
        // does not follow up with a 500 and still carries out the actions the request triggers.
        if (!QelStunEndpointSendResponse(&local->host.stunEndpoint, &response, connection, false))
            QEL_LOG_ERROR(Category(), "Error sending STUN binding response");
    }
    QelStunMessageDestruct(&response);
    return ok;
}

// Stores what DoRequestActions needs from a request that arrived in the Startup phase, plus the
// peer's ufrag, and appends it to the component's pending list. The success response has already
// gone out by then, so running out of memory here loses the triggered actions but not the answer.
// Repeated requests are not merged: two from the same source make two entries, in order of
// arrival.
void QueuePendingRequestActions(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                                const QelTransportAddress* source, const char* ufrag,
                                size_t ufragLength, uint32_t priority, bool useCandidate)
{
    auto* pending = static_cast<QelIcePendingPair*>(
        QelAllocatorAllocate(stream->allocator, sizeof(QelIcePendingPair)));
    if (!pending)
    {
        QEL_LOG_ERROR(Category(), "Unable to construct pending pair");
        return;
    }
    // Zeroing also sets next to null, which the new tail of the list relies on.
    std::memset(static_cast<void*>(pending), 0, sizeof *pending);
    if (!QelTransportAddressConstructCopy(&pending->address, source))
    {
        QelAllocatorDeallocate(stream->allocator, pending, sizeof *pending);
        QEL_LOG_ERROR(Category(), "Unable to construct pending pair");
        return;
    }
    // ufrag points into the USERNAME value just after the colon and is not terminated there, so
    // its length has to be passed along. It is kept because the request may have been accepted
    // before the remote ufrag was known to compare it with.
    if (!QelStringConstructCStrLen(&pending->remoteUfrag, ufrag, ufragLength, stream->allocator))
    {
        // Undoes the address constructed above before the memory goes back. An entry joins the
        // list only when complete, so the list holds no half-built pairs.
        QelTransportAddressDestruct(&pending->address);
        QelAllocatorDeallocate(stream->allocator, pending, sizeof *pending);
        QEL_LOG_ERROR(Category(), "Unable to add pending pair");
        return;
    }
    pending->localCandidate = local;
    pending->priority = priority;
    pending->useCandidate = useCandidate;
    QelIcePendingList* list = &ComponentOf(stream, local->componentNum)->pendingList;
    if (list->tail)
        list->tail->next = pending;
    else
        list->head = pending;
    list->tail = pending;
}

} // namespace

// Releases one entry but does not unlink it. The caller must detach it from the pending list and
// read its next pointer beforehand. stream must be the one the entry was queued on, since its
// allocator provided the memory.
void QelIcePendingPairFree_(QelIceMediaStream* stream, QelIcePendingPair* pending)
{
    QelStringDestruct(&pending->remoteUfrag);
    QelTransportAddressDestruct(&pending->address);
    QelAllocatorDeallocate(stream->allocator, pending, sizeof *pending);
}

// Validates a Binding request, answers it and then triggers the matching check. The tests run from
// message form through credentials to the source address, and the first that fails sends its error
// response and ends the processing. The role switch, the success response and the triggered
// actions come after the integrity check, so a request that fails it changes no ICE state here.
void QelIceRequestReceived_(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                            QelStunMessage* message, const QelDataBuffer* received,
                            QelStunConnection* connection)
{
    if (QelStunMessageGetClass(message) != QEL_STUN_MESSAGE_CLASS_Request)
        return; // indications (the peer's keepalives) get no answer
    QelIceMultimediaSession* session = stream->session;
    if (!session->haveOfferer)
        QEL_LOG_WARNING(Category(),
                        "Connectivity check request received before Offer/Answer state set");
    RequestTexts texts;
    QelTransportConnection* transportConnection =
        QelStunConnectionGetTransportConnection(connection);
    // Formatting the address and the transaction ID is skipped when nobody listens at info level,
    // as this runs for each incoming request.
    if (QelLogHasListener(QEL_LOG_LEVEL_INFO, Category()))
    {
        QelTransportConnectionGetRemoteAddressStr(transportConnection, texts.source,
                                                  sizeof texts.source);
        QelStunMessagePrintTransactionId(QelStunMessageGetTransactionId(message), texts.transaction,
                                         sizeof texts.transaction);
    }
    // Returns void, so the checks below can write "return reject(...)". It sends synchronously and
    // uses extra only during the call, which lets the 420 branch destroy its attribute right
    // afterwards.
    auto reject = [&](uint16_t code, const char* reason, const QelStunAttribute* extra = nullptr)
    { SendErrorResponse(stream, local, message, connection, texts, code, reason, extra); };
    if (QelStunMessageGetMethod(message) != QEL_STUN_METHOD_Binding)
        return reject(400, "Unsupported request method");

    const QelDataBuffer* username = nullptr;
    bool integrity = false;
    // Points at the value belonging to the message's attribute rather than a copy, so it is usable
    // only while message is alive. Null means that no usable PRIORITY was found.
    const uint32_t* priority = nullptr;
    bool useCandidate = false;
    bool haveRole = false;
    bool peerControlling = false;
    uint64_t peerTieBreaker = 0;
    bool unknownRequired = false;
    QelVector_QelStunAttributeType unknown;
    // From here until finish() has run, each way out must go through finish(), or the vector's
    // memory leaks. Later rejections return directly because the vector is gone by then.
    QelVector_QelStunAttributeTypeConstructDefault(&unknown, stream->allocator);
    bool memoryOk = true;
    // Only logs. A repeated attribute does not cause a rejection; for PRIORITY and the role the
    // last usable value counts.
    auto repeated = [&](const char* what)
    {
        QEL_LOG_INFO(Category(),
                     "IceMediaStream %p, IceCandidate %p: message from %s with transaction ID %s "
                     "has multiple %s attributes.",
                     static_cast<void*>(stream), static_cast<void*>(local), texts.source,
                     texts.transaction, what);
    };
    QelVector_QelStunAttribute* attributes = QelStunMessageGetAttributes(message);
    size_t count = QelVector_QelStunAttributeSize(attributes);
    for (size_t i = 0; i < count; ++i)
    {
        const QelStunAttribute* a = QelVector_QelStunAttributeAt(attributes, i);
        QelStunAttributeType type = QelStunAttributeGetType(a);
        switch (type)
        {
        case QEL_STUN_ATTRIBUTE_Username:
            username = QelStunAttributeGetData(a);
            break;
        case QEL_STUN_ATTRIBUTE_MessageIntegrity:
            integrity = true;
            break;
        case QEL_STUN_ATTRIBUTE_Priority:
            if (priority)
                repeated("PRIORITY");
            priority = QelStunAttributeGetUint32(a);
            break;
        case QEL_STUN_ATTRIBUTE_UseCandidate:
            if (useCandidate)
                repeated("USE-CANDIDATE");
            useCandidate = true;
            break;
        case QEL_STUN_ATTRIBUTE_IceControlled:
        case QEL_STUN_ATTRIBUTE_IceControlling:
            if (haveRole)
                repeated("ICE role");
            // A role attribute without a 64-bit value leaves haveRole unchanged, so if no other
            // role attribute was read, the conflict check further down is skipped.
            if (const uint64_t* value = QelStunAttributeGetUint64(a))
            {
                haveRole = true;
                peerControlling = type == QEL_STUN_ATTRIBUTE_IceControlling;
                peerTieBreaker = *value;
            }
            break;
        // Types not handled above are collected for the UNKNOWN-ATTRIBUTES list of a 420 answer.
        // Once a push fails, memoryOk stays false and no more are added, and the request is
        // answered with 500 after the loop.
        default:
            memoryOk = memoryOk && QelVector_QelStunAttributeTypePushBack(&unknown, &type);
            // STUN splits the type range in two: below 0x8000 the receiver must understand the
            // attribute, from 0x8000 up it may ignore it. For example, an unknown 0x7abc leads to
            // a 420, while an unknown 0x8abc alone does not stop the request.
            if (type < 0x8000)
            {
                QEL_LOG_INFO(Category(),
                             "IceMediaStream %p, IceCandidate %p: message from %s with "
                             "transaction ID %s has unknown attribute %04x.",
                             static_cast<void*>(stream), static_cast<void*>(local), texts.source,
                             texts.transaction, type);
                unknownRequired = true;
            }
        }
    }
    auto finish = [&]() { QelVector_QelStunAttributeTypeDestruct(&unknown); };
    // Memory failure is tested first, because a 420 needs the complete list of unknown types.
    if (!memoryOk)
    {
        reject(500, nullptr);
        return finish();
    }
    if (unknownRequired)
    {
        QelStunAttribute list;
        if (QelStunAttributeConstructUnknownAttributes(&list, &unknown, stream->allocator))
        {
            reject(420, "Unsupported attributes", &list);
            QelStunAttributeDestruct(&list);
        }
        else
            reject(500, nullptr);
        return finish();
    }
    finish();

    if (!username)
        return reject(401, "USERNAME required");
    const char* user = reinterpret_cast<const char*>(QelDataBufferGetDataConst(username));
    size_t userLength = QelDataBufferGetLength(username);
    // USERNAME is the receiver's ufrag, a colon and the sender's ufrag. For "abcd:wxyz", 9 bytes
    // long, the colon is at offset 4, so localLength is 4 and peerLength is 9 - 4 - 1 = 4. The
    // value is a counted buffer without a terminator, which is why memchr and memcmp are used and
    // not the string functions.
    const char* colon = static_cast<const char*>(std::memchr(user, ':', userLength));
    if (!colon)
        return reject(436, "USERNAME missing colon (not a ufrag pair)");
    size_t localLength = static_cast<size_t>(colon - user);
    const QelString* localUfrag = &session->localUfrag;
    // Lengths are compared first, so memcmp does not read beyond either ufrag and a mere prefix
    // does not match.
    if (localLength != QelStringGetLength(localUfrag) ||
        std::memcmp(user, QelStringGetCStr(localUfrag), localLength) != 0)
        return reject(436, "Incorrect local ufrag");
    const char* peerUfrag = colon + 1;
    size_t peerLength = userLength - localLength - 1;
    // A check can arrive before the peer's ufrag has been signalled. Until then the part after the
    // colon is accepted as it stands. Once the remote state is known, an empty stored ufrag
    // matches nothing.
    if (stream->haveRemoteIceState)
    {
        const QelString* remote = &stream->remoteUfrag;
        if (QelStringGetLength(remote) == 0 || peerLength != QelStringGetLength(remote) ||
            std::memcmp(peerUfrag, QelStringGetCStr(remote), peerLength) != 0)
            return reject(436, "Incorrect remote ufrag");
    }
    if (!integrity)
        return reject(401, "MESSAGE-INTEGRITY required");
    const QelString* key = &session->localPassword;
    // The signature is checked with the local password, the same key that signs the responses. The
    // raw received bytes are passed along with the parsed message because the signature was
    // computed over the encoded form.
    if (!QelStunMessageCheckMessageIntegrity(message, received, QelStringGetCStr(key),
                                             QelStringGetLength(key)))
        return reject(431, nullptr);
    if (!priority)
        return reject(400, "Missing PRIORITY attribute");
    QelTransportAddress source;
    // The source is taken from the transport connection and serves three purposes: the mapped
    // address in the answer, the lookup of the remote candidate and the queued entry. From here
    // on, each exit has to destroy it.
    if (!QelTransportConnectionGetRemoteAddress(transportConnection, &source))
        return reject(400, "No remote IP address associated with transport");
    const QelSocketAddress* sourceAddress = QelTransportAddressGetAddress(&source);
    if (!sourceAddress)
    {
        QelTransportAddressDestruct(&source);
        return reject(400, "No remote IP address associated with transport");
    }
    // Both claiming one role: the larger tie-breaker keeps it (RFC 5245
    // section 7.2.1.1). A controlled agent that wins answers 487 too and
    // stays controlled, which is what peers of this system expect.
    if (haveRole && session->haveOfferer && peerControlling == stream->controlling)
    {
        // With both sides controlling, an own tie-breaker of 9 against the peer's 5 sends 487 and
        // keeps the role. With 5 against 9 this agent becomes controlled and goes on to answer the
        // request normally. Equal values count as a win for this side and also give 487.
        if (session->tieBreaker >= peerTieBreaker)
        {
            QelTransportAddressDestruct(&source);
            return reject(487, nullptr);
        }
        stream->controlling = !peerControlling;
        QEL_LOG_DEBUG(Category(), "Role conflict: switching to %s role",
                      stream->controlling ? "controlling" : "controlled");
    }
    bool built = false;
    if (!BuildAndSendBindingResponse(stream, local, message, connection, sourceAddress, &built))
    {
        if (!built)
            reject(500, nullptr);
        QelTransportAddressDestruct(&source);
        return;
    }
    // The peer has its success response either way. In the Startup phase the actions are postponed
    // by queuing them; in any other phase they run at once.
    if (stream->connectivityCheckingState != QEL_ICE_MEDIA_STREAM_PHASE_Startup)
        DoRequestActions(stream, local, &source, *priority, useCandidate);
    else
        QueuePendingRequestActions(stream, local, &source, peerUfrag, peerLength, *priority,
                                   useCandidate);
    QelTransportAddressDestruct(&source);
}

// Carries out what a valid request triggers: it finds or creates the remote candidate and the
// pair, starts or speeds up the check in the opposite direction, and records a nomination. The
// parameters after local are values that a queued QelIcePendingPair also holds. The caller keeps
// ownership of source.
void DoRequestActions(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                      const QelTransportAddress* source, uint32_t priority, bool useCandidate)
{
    unsigned long k = local->componentNum;
    QelIceComponent* component = ComponentOf(stream, k);
    // After the clean-up that follows completion, a new pair could no longer take part in the
    // selection, so nothing is looked up or created.
    if (component->closed)
    {
        QEL_LOG_INFO(Category(),
                     "Not performing request actions for connectivity check received on local "
                     "candidate %s of component %lu of stream %p: unselected candidates already "
                     "closed",
                     QelIceFoundationText(&local->address), k, static_cast<void*>(stream));
        return;
    }
    QelTransportAddressState localState = QelTransportAddressGetState(&local->address);
    if (localState != QEL_TRANSPORT_ADDRESS_STATE_Valid)
    {
        QEL_LOG_INFO(Category(),
                     "Not performing request actions for connectivity check received on local "
                     "candidate %s of component %lu of stream %p: local candidate is in state %s",
                     QelIceFoundationText(&local->address), k, static_cast<void*>(stream),
                     QelTransportAddressStateGetString(localState));
        return;
    }
    const QelSocketAddress* sa = QelTransportAddressGetAddress(source);
    QelIceRemoteCandidate* remote =
        FindRemoteCandidate(stream, QelTransportAddressGetTransport(source), sa, k);
    // A source that matches no known remote candidate of this component is taken as a
    // peer-reflexive one, typically because a NAT mapped the peer's address.
    if (!remote && !(remote = AddRemotePeerReflexiveCandidate(stream, k, source)))
    {
        QEL_LOG_ERROR(Category(), "Unable to add remote peer-reflexive candidate");
        return;
    }
    bool priorityChanged = false;
    const uint32_t* known = QelTransportAddressGetPriority(&remote->address);
    // The priority from the request fills a gap or updates a candidate learned from an earlier
    // request. A signalled candidate that already has a priority keeps it, whatever the request
    // says. For example, a discovered candidate known with 100 takes over 200, but a signalled one
    // stays at 100.
    if (!known)
    {
        QelTransportAddressSetPriority(&remote->address, priority);
        priorityChanged = true;
    }
    else if (remote->discovered && *known != priority)
    {
        QEL_LOG_WARNING(Category(),
                        "Remote peer-reflexive candidate priority changed from %lu to %lu",
                        static_cast<unsigned long>(*known), static_cast<unsigned long>(priority));
        QelTransportAddressSetPriority(&remote->address, priority);
        priorityChanged = true;
    }
    QelTransportAddressSetState(&remote->address, QEL_TRANSPORT_ADDRESS_STATE_Valid);
    QelIceCandidatePair* pair = FindCandidatePair(stream, local, remote);
    if (pair)
    {
        // The pair priority is derived from both candidates, so an existing pair has to follow a
        // change on the remote side. A pair created below is made after the new priority was
        // stored.
        if (priorityChanged)
            pair->priority = CalcPairPriority(local, remote);
    }
    else if (!(pair = AddCheck(stream, local, remote, true, nullptr)))
    {
        QEL_LOG_ERROR(Category(), "Unable to add candidate check");
        return;
    }
    // This test stands before the restart of failed checks further down. FailCheck marks its
    // pair's connection as closed, so such a pair ends here instead of being started again while
    // that mark remains.
    if (pair->connectionInfo.type == QEL_ICE_CONNECTION_ClosedConnection)
    {
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        QEL_LOG_INFO(Category(),
                     "Not starting connectivity check %s/%s of component %lu of stream %p: "
                     "connection already closed",
                     LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
        return;
    }
    QelIceCheckState state = pair->state;
    // With a pair already selected, checks that are not running are not started any more. Pairs
    // that are in progress or have succeeded pass this test, so a nomination can still reach them
    // below.
    if (component->selected && (state == QEL_ICE_CHECK_Frozen || state == QEL_ICE_CHECK_Waiting ||
                                state == QEL_ICE_CHECK_Pending || state == QEL_ICE_CHECK_Failed))
    {
        QelIceCandidatePairStop(pair);
        ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
        QEL_LOG_INFO(Category(),
                     "Not starting connectivity check %s/%s of component %lu of stream %p: "
                     "already have a selected pair",
                     LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream));
        return;
    }
    switch (state)
    {
    // A check is already under way, so its outstanding request is sent again instead of opening a
    // second transaction. The peer's request suggests the path may work now, and this avoids
    // waiting for the retransmission timer.
    case QEL_ICE_CHECK_InProgress:
        if (pair->requestInfo.type != QEL_ICE_STUN_NoRequest)
            QelStunEndpointRetransmitRequest(&local->host.stunEndpoint,
                                             &pair->requestInfo.transactionId);
        break;
    case QEL_ICE_CHECK_Waiting:
        StartConnectivityCheck(stream, pair);
        break;
    // Each of these states goes through Waiting first, so a started check has the same predecessor
    // state in each case. A failed check gets another try here, since the peer's request is new
    // evidence that the path may work.
    case QEL_ICE_CHECK_Frozen:
    case QEL_ICE_CHECK_Pending:
    case QEL_ICE_CHECK_Failed:
        ChangeCheckState(pair, QEL_ICE_CHECK_Waiting);
        StartConnectivityCheck(stream, pair);
        break;
    // Confirmed, Selecting and Selected need no further check. They go on to the nomination part.
    default:
        break;
    }
    if (!useCandidate)
        return;
    // Nominating is the right of the controlling agent, so a controlling stream ignores the flag.
    // The check started above still runs.
    if (stream->controlling)
    {
        QEL_LOG_WARNING(Category(),
                        "Received USE-CANDIDATE attribute when we're the controlling agent!");
        return;
    }
    if (QelLogHasListener(QEL_LOG_LEVEL_DEBUG, Category()))
    {
        char lt[QEL_SOCKETADDRESS_STRING_SIZE * 2];
        char rt[QEL_SOCKETADDRESS_STRING_SIZE * 2];
        QEL_LOG_DEBUG(Category(),
                      "Received USE-CANDIDATE nomination for connectivity check %s/%s (%s/%s, "
                      "priority 0x%x/0x%x) of component %lu of stream %p",
                      LocalFoundation(pair), RemoteFoundation(pair),
                      QelIceAddressText(&local->address, lt, sizeof lt),
                      QelIceAddressText(&remote->address, rt, sizeof rt),
                      PriorityOf(&local->address), PriorityOf(&remote->address), k,
                      static_cast<void*>(stream));
    }
    // The flag outlives this call. If the check is not yet confirmed,
    // ConnectivityCheckResponseReceived sees the flag when the answer arrives and selects the pair
    // then.
    pair->nominated = true;
    // Reads pair->state afresh rather than the local copy, which was taken before the switch and
    // may be out of date.
    if (pair->state == QEL_ICE_CHECK_Confirmed)
        SelectNominatedPair(stream, pair);
}

// ---------------------------------------------------------------- responses
QelIceValidPair* AddValid(QelIceMediaStream* stream, QelIceLocalCandidate* local,
                          QelIceRemoteCandidate* remote, QelIceCandidatePair* basePair)
{
    auto* valid = static_cast<QelIceValidPair*>(
        QelAllocatorAllocate(stream->allocator, sizeof(QelIceValidPair)));
    if (!valid)
    {
        QEL_LOG_ERROR(Category(), "Could not insert ICE valid pair into valid list");
        return nullptr;
    }
    // Each field is assigned because the memory is not zeroed first. A new field of
    // QelIceValidPair must be set here too.
    valid->priority = CalcPairPriority(local, remote);
    valid->basePair = basePair;
    valid->localCandidate = local;
    valid->remoteCandidate = remote;
    valid->next = nullptr;
    QelIceValidList* list = &ComponentOf(stream, local->componentNum)->validList;
    if (list->tail)
        list->tail->next = valid;
    else
        list->head = valid;
    list->tail = valid;
    list->numChecks++;
    return valid;
}

namespace
{

// Creates a local candidate for an address that the peer saw but that matches no known local
// candidate. The pair's local candidate becomes its base and supplies the transport, component and
// interface flag. Returns null after logging when a step fails.
QelIceLocalCandidate* AddLocalPeerReflexiveCandidate(QelIceMediaStream* stream,
                                                     QelIceCandidatePair* pair,
                                                     const QelSocketAddress* mapped)
{
    QelIceLocalCandidate* base = pair->localCandidate;
    char foundation[160];
    // The foundation joins the base's address index and the remote foundation: index 2 with remote
    // foundation "7" gives "P2-7". Different bases or remote foundations thus give different
    // texts.
    int n = std::snprintf(foundation, sizeof foundation, "P%lu-%s", base->host.addressIndex,
                          RemoteFoundation(pair));
    // snprintf returns the length without the terminator, so 159 still fits the 160 bytes and 160
    // means the text was cut. A shortened foundation could coincide with another one, so it counts
    // as a failure.
    if (n < 0 || static_cast<size_t>(n) >= sizeof foundation)
    {
        QEL_LOG_ERROR(Category(),
                      "Could not append remote candidate foundation to foundation for ICE "
                      "peer-reflexive candidate");
        return nullptr;
    }
    QelTransportAddress address;
    if (!QelTransportAddressConstructFromSocketAddress(
            &address, QelTransportAddressGetTransport(&base->address), mapped))
    {
        QEL_LOG_ERROR(Category(),
                      "Could not construct ICE address for ICE peer-reflexive candidate");
        return nullptr;
    }
    bool ok = QelTransportAddressSetFoundation(&address, foundation, stream->allocator);
    if (!ok)
        QEL_LOG_ERROR(Category(), "Could not set foundation for ICE peer-reflexive candidate");
    // The connection mode is copied only if the base has one. ok is tested first in each step, so
    // after one failure the remaining setters are skipped and no candidate is added.
    if (const QelTransportAddressConnectionMode* mode =
            QelTransportAddressGetConnectionMode(&base->address))
        ok = ok && QelTransportAddressSetConnectionMode(&address, *mode);
    // The priority comes from QelIceCheckPriority_ for this pair, and the related address is the
    // base's own address, as is usual for a peer-reflexive candidate.
    ok = ok && QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive) &&
         QelTransportAddressSetPriority(&address, QelIceCheckPriority_(pair)) &&
         QelTransportAddressSetRelatedAddress(&address,
                                              QelTransportAddressGetAddress(&base->address));
    QelTransportAddressSetDefault(&address, false);
    QelIceLocalCandidate* candidate =
        ok ? QelIceAddLocalCandidate_(stream, &address, base->componentNum,
                                      base->onDefaultInterface)
           : nullptr;
    QelTransportAddressDestruct(&address);
    if (!candidate)
    {
        // When ok is false the cause has already been logged or lies in one of the setters, so the
        // insertion message is kept for a failed insertion.
        if (ok)
            QEL_LOG_ERROR(Category(),
                          "Could not insert ICE peer-reflexive candidate into candidate list");
        return nullptr;
    }
    candidate->stream = stream;
    candidate->srflx.base = base;
    return candidate;
}

// Ends a check for good. Besides the state it marks the connection as closed, which makes
// DoRequestActions refuse to restart the pair on a later request, unlike a pair that is merely in
// the Failed state.
void FailCheck(QelIceMediaStream* stream, QelIceCandidatePair* pair)
{
    ChangeCheckState(pair, QEL_ICE_CHECK_Failed);
    pair->connectionInfo.type = QEL_ICE_CONNECTION_ClosedConnection;
    pair->connectionInfo.connected = false;
    QEL_LOG_DEBUG(Category(), "ICE connectivity check %s/%s of component %lu of stream %p failed",
                  LocalFoundation(pair), RemoteFoundation(pair), pair->localCandidate->componentNum,
                  static_cast<void*>(stream));
}

// The remote socket address of a STUN connection into *out.
bool RemoteSocketAddress(QelStunConnection* connection, QelSocketAddress* out, bool* haveAddress)
{
    QelTransportAddress address;
    *haveAddress = false;
    // There are two levels of result: false means the transport gave no address at all, while true
    // with *haveAddress false means it gave one without a socket address. *out is written only
    // when *haveAddress is true.
    if (!connection || !QelTransportConnectionGetRemoteAddress(
                           QelStunConnectionGetTransportConnection(connection), &address))
        return false;
    if (const QelSocketAddress* sa = QelTransportAddressGetAddress(&address))
    {
        *out = *sa;
        *haveAddress = true;
    }
    QelTransportAddressDestruct(&address);
    return true;
}

} // namespace

// Handles the answer to a check this agent sent: it verifies the path, turns the mapped address
// into a local candidate, records the valid pair and confirms the check. If the pair was nominated
// meanwhile, it is selected at the end. Each problem on the way fails the pair through FailCheck.
void ConnectivityCheckResponseReceived(QelIceMediaStream* stream, QelIceCandidatePair* pair,
                                       QelStunMessage* message, QelStunConnection* connection)
{
    // An answer can still arrive after the check was given up, for example when DoRequestActions
    // stopped it because another pair was selected. It must not revive the pair.
    if (pair->state == QEL_ICE_CHECK_Failed)
        return;
    QEL_ASSERT(pair->state == QEL_ICE_CHECK_InProgress);
    // The transaction is finished, so its record is cleared before anything can fail.
    // DoRequestActions looks at this record to decide whether there is a request to retransmit.
    QelIceStunRequestInfoClear(&pair->requestInfo);
    unsigned long k = pair->localCandidate->componentNum;
    QelTransportAddressState localState =
        QelTransportAddressGetState(&pair->localCandidate->address);
    if (localState != QEL_TRANSPORT_ADDRESS_STATE_Valid)
    {
        QEL_LOG_INFO(Category(),
                     "Not processing ICE connectivity check response %s/%s of component %lu of "
                     "stream %p: local candidate is in state %s",
                     LocalFoundation(pair), RemoteFoundation(pair), k, static_cast<void*>(stream),
                     QelTransportAddressStateGetString(localState));
        return FailCheck(stream, pair);
    }
    // Symmetry (RFC 5245 section 7.1.3.1): the answer must come from where
    // the request went.
    QelSocketAddress from;
    QelSocketAddress to;
    bool haveFrom = false;
    bool haveTo = false;
    if (!RemoteSocketAddress(connection, &from, &haveFrom))
    {
        QEL_LOG_ERROR(Category(),
                      "Could not get remote address for ICE connectivity check response");
        return FailCheck(stream, pair);
    }
    if (!RemoteSocketAddress(pair->remotePeerConnection, &to, &haveTo))
    {
        QEL_LOG_ERROR(Category(), "Could not get dest address for ICE connectivity check response");
        return FailCheck(stream, pair);
    }
    if (!haveFrom || !haveTo)
    {
        QEL_LOG_ERROR(Category(),
                      !haveFrom ? "Could not get remote socket address for ICE connectivity check "
                                  "response"
                                : "Could not get dest socket address for ICE connectivity check "
                                  "response");
        return FailCheck(stream, pair);
    }
    // For example, a request sent to port 5000 whose answer comes from port 5001 of the same host
    // fails here, even if the transaction matched.
    if (!QelIceSameSocketAddress(&from, &to))
    {
        char ft[QEL_SOCKETADDRESS_STRING_SIZE];
        char tt[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(&from, ft, sizeof ft);
        QelSocketAddressAsStr(&to, tt, sizeof tt);
        QEL_LOG_ERROR(Category(),
                      "Source of connectivity check response %s does not match destination of "
                      "request %s",
                      ft, tt);
        return FailCheck(stream, pair);
    }
    QelSocketAddress mapped;
    if (!ParseBindingResponse(message, &mapped))
        return FailCheck(stream, pair);
    QelIceLocalCandidate* local = pair->localCandidate;
    const QelSocketAddress* hostAddress = QelTransportAddressGetAddress(&local->address);
    // Without a NAT in between, the mapped address equals the host address and the pair's own
    // local candidate is used. Otherwise the address is looked up among the component's local
    // candidates, which finds one already gathered or discovered, and only if that fails is a
    // peer-reflexive one added.
    if (!hostAddress || !QelIceSameSocketAddress(&mapped, hostAddress))
    {
        local = FindLocalCandidate(stream, QelTransportAddressGetTransport(&local->address),
                                   &mapped, k);
        if (!local && !(local = AddLocalPeerReflexiveCandidate(stream, pair, &mapped)))
        {
            QEL_LOG_ERROR(Category(), "Unable to add new peer-reflexive candidate");
            return FailCheck(stream, pair);
        }
    }
    // One valid pair per pair and one base pair per valid pair: a check run
    // again after a failed nomination keeps its valid pair, and two pairs
    // mapping to the same addresses (two NAT64 prefixes) get one each.
    QelIceValidPair* valid = pair->validPair;
    if (valid)
    {
        // The mapped address may differ from that of the earlier run, so the local candidate is
        // replaced and the priority, which depends on it, is computed anew. The entry keeps its
        // place in the list and numChecks does not count it twice.
        valid->localCandidate = local;
        valid->priority = CalcPairPriority(local, pair->remoteCandidate);
    }
    else if (!(valid = AddValid(stream, local, pair->remoteCandidate, pair)))
        return FailCheck(stream, pair);
    pair->validPair = valid;
    // The state changes only after the valid pair is linked, so a confirmed pair has its validPair
    // by the time SelectNominatedPair may run.
    ChangeCheckState(pair, QEL_ICE_CHECK_Confirmed);
    // checkTime held the start of the check and from here on holds its duration. Code reading it
    // must take the state into account, since a point in time and a round trip look alike.
    QelTime took = QelTimeGetCurrentMonotonicTime() - pair->checkTime;
    pair->checkTime = took;
    // Stopping and starting again makes the keepalive interval count from this success, also when
    // the timer was still running from an earlier run of the check.
    QelTimerStop(&pair->keepaliveTimer);
    QelTimerStart(&pair->keepaliveTimer, stream->session->keepaliveTimeInterval);
    if (QelLogHasListener(QEL_LOG_LEVEL_DEBUG, Category()))
    {
        char lt[QEL_SOCKETADDRESS_STRING_SIZE * 2];
        char rt[QEL_SOCKETADDRESS_STRING_SIZE * 2];
        // The duration is in nanoseconds: 1234567890 gives 1 second and 1234 % 1000 = 234
        // milliseconds, printed as 1.234. The three-digit padding keeps 42 ms readable as 0.042.
        QEL_LOG_DEBUG(Category(),
                      "ICE connectivity check %s/%s (%s/%s, priority 0x%x/0x%x) of component %lu "
                      "of stream %p successful (check took %lld.%03ld s)",
                      LocalFoundation(pair), RemoteFoundation(pair),
                      QelIceAddressText(&pair->localCandidate->address, lt, sizeof lt),
                      QelIceAddressText(&pair->remoteCandidate->address, rt, sizeof rt),
                      PriorityOf(&pair->localCandidate->address),
                      PriorityOf(&pair->remoteCandidate->address), k, static_cast<void*>(stream),
                      static_cast<long long>(took / 1000000000),
                      static_cast<long>((took / 1000000) % 1000));
    }
    // Completes a nomination that came while the check was still running. DoRequestActions only
    // set the flag then, because a pair is selected there only once it is confirmed.
    if (pair->nominated)
        SelectNominatedPair(stream, pair);
}
