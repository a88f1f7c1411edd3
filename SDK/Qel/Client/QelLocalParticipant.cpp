/*
 * Implements the local side of a call: it ties a signalling stack, a secure media session and the
 * application's callbacks together in one participant object. Signalling events enter through a
 * session handler registered with the stack, and media events enter through forwarders that cast
 * their user data back to the participant and call the matching application callback. Changes to
 * connections, receivable media, decoders or receive bandwidth are announced again to the current
 * session as a fresh set of capabilities. The participant's lock guards the session pointer, the
 * source list and the product list, and slow work is done on copies or counted references outside
 * it. Construction registers with the stack last and destruction unregisters first.
 */
#include "QelLocalParticipant.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "QelClientConference.h"
#include "QelClientLogInternal.h"
#include "QelLocalParticipantInternal.h"
#include "SDK/Qel/Client/QelClientMediaSessionControl.h"
#include "SDK/Qel/MediaPayload/QelOwnIdentity.h"
#include "SDK/Qel/MediaPayload/QelOwnNegotiation.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"
#include "Platform/Network/QelNetwork.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

// ---------------------------------------------------------------- QelCall

QelCall* QelCallConstruct(QelCall* call, const QelUri* remoteUri, const char* remoteDisplayName,
                          const QelVector_QelString* conferences, QelSession* session,
                          QelAllocator* allocator)
{
    // The members are built one after another, and a failure destructs those already built in
    // reverse order before null is returned. The caller therefore has nothing to clean up and must
    // not call QelCallDestruct on a call that failed to construct.
    if (QelUriConstructCopy(&call->remoteUri, remoteUri) == nullptr)
        return nullptr;
    // A null display name is stored as an empty string, so the getter has a string to return in
    // either case.
    if (QelStringConstructCStr(&call->remoteDisplayName, remoteDisplayName ? remoteDisplayName : "",
                               allocator) == nullptr)
    {
        QelUriDestruct(&call->remoteUri);
        return nullptr;
    }
    QelVector_QelStringConstructDefault(&call->conferences, allocator);
    // A null list is allowed and leaves the call with no conferences. When the assignment fails,
    // the vector still has to be destructed because its default construction already took place.
    if (conferences != nullptr &&
        QelVector_QelStringAssign(&call->conferences, conferences) == nullptr)
    {
        QelVector_QelStringDestruct(&call->conferences);
        QelStringDestruct(&call->remoteDisplayName);
        QelUriDestruct(&call->remoteUri);
        return nullptr;
    }
    // The session comes after every step that can fail, so none of the error paths above has to
    // give a reference back. A null session is accepted and takes no reference.
    call->session = session;
    if (session != nullptr)
        QelSessionAddReference(session);
    call->userData = nullptr;
    return call;
}

// Goes through the normal constructor, so the copy holds its own session reference and must be
// destructed separately. It uses the allocator of the source's conference list, since the call
// keeps no allocator field of its own.
QelCall* QelCallConstructCopy(QelCall* call, const QelCall* other)
{
    if (QelCallConstruct(call, &other->remoteUri, QelStringGetCStr(&other->remoteDisplayName),
                         &other->conferences, other->session,
                         other->conferences.allocator) == nullptr)
        return nullptr;
    // The constructor sets the user data to null, so it has to be carried over afterwards. Only
    // the pointer is copied: both calls then refer to the same application object.
    call->userData = other->userData;
    return call;
}

// Drops the session reference first and then undoes the constructor in reverse order. The call
// does not own the user data, so the application has to release that itself.
void QelCallDestruct(QelCall* call)
{
    if (call->session != nullptr)
        QelSessionRemoveReference(call->session);
    call->session = nullptr;
    QelVector_QelStringDestruct(&call->conferences);
    QelStringDestruct(&call->remoteDisplayName);
    QelUriDestruct(&call->remoteUri);
}

// Identity is the session pointer alone; URI, display name and conferences are not compared. Two
// calls without a session therefore count as equal.
bool QelCallEqual(const QelCall* a, const QelCall* b)
{
    return a->session == b->session;
}

// Orders by remote URI, whereas QelCallEqual compares sessions. Two calls to the same URI on
// different sessions are unequal, yet neither sorts before the other, so a sorted container treats
// them as the same key.
bool QelCallLess(const QelCall* a, const QelCall* b)
{
    return QelUriLess(&a->remoteUri, &b->remoteUri);
}

// This getter and the two below return pointers into the call, which end with it. Copy the value
// if it has to outlive the call.
const QelUri* QelCallGetRemoteUri(const QelCall* call)
{
    return &call->remoteUri;
}

const char* QelCallGetRemoteDisplayName(const QelCall* call)
{
    return QelStringGetCStr(&call->remoteDisplayName);
}

const QelVector_QelString* QelCallGetConferences(const QelCall* call)
{
    return &call->conferences;
}

void* QelCallGetUserData(const QelCall* call)
{
    return call->userData;
}

void QelCallSetUserData(QelCall* call, void* userData)
{
    call->userData = userData;
}

// ---------------------------------------------------------------- helpers

namespace
{

// The media session was constructed with the participant as its user data, and it passes that
// pointer back with each notification. The cast is valid only because of that.
QelLocalParticipant* FromSession(void* userData)
{
    return static_cast<QelLocalParticipant*>(userData);
}

// A null handler removes the registration for the given URI, and a null URI selects the stack's
// default registration.
void SetSessionHandler(QelLocalParticipant* lp, QelSessionHandler* handler, const QelUri* uri)
{
    lp->signalingStack->table->SetSessionHandler(lp->signalingStack, handler, uri);
}

// Removes the registration made for the current local URI (or the default
// one when the participant has none).
void RemoveSessionHandler(QelLocalParticipant* lp)
{
    // The URI passed here must be the key used for registering. hasUri tells the cases apart: a
    // participant built without a URI has a localUri too, taken from a listener, but was
    // registered under null.
    SetSessionHandler(lp, nullptr, lp->hasUri ? lp->localUri : nullptr);
}

// Product names and versions travel in signalling headers: only ASCII
// letters, digits and "_.+-". Bytes above 0x7F are refused whatever the
// process locale says, so the check never depends on it.
bool CheckProductString(const char* text)
{
    // The text must not be null. An empty string passes because the loop never runs; "1.2.0-rc+7"
    // passes too, while "My App" is refused at the space.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    {
        // Reading the bytes as unsigned char keeps values above 0x7F from turning negative where
        // char is signed. They match none of the ranges below and are refused.
        const unsigned char c = *p;
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_' && c != '.' && c != '+' && c != '-')
            return false;
    }
    return true;
}

// The hex digits of the physical addresses of the interfaces in the
// system's link order, up to and including the first one with a non-zero
// byte; then the first listener's port and the wall-clock time.
//
// The interfaces are taken from the network layer's entries, each interface
// once where it first appears (its link-layer entry), rather than from the
// per-address interface records: those put interfaces without an address
// first and list an interface once per address, which would change the id
// with the addresses an interface happens to have.
bool GenerateLocalEndpointId_(QelLocalParticipant* lp)
{
    // This vector is filled by the call below and has to be destructed on each path out, including
    // the two early failures.
    QelVector_QelNetworkAddressEntry entries;
    QelVector_QelNetworkAddressEntryConstructDefault(&entries, lp->allocator);
    if (!QelNetworkReadAddressEntries(&entries))
    {
        QEL_LOG_ERROR(g_qelClientLog, "Error getting network interfaces. Can't create local id");
        QelVector_QelNetworkAddressEntryDestruct(&entries);
        return false;
    }
    if (QelVector_QelNetworkAddressEntryEmpty(&entries))
    {
        QEL_LOG_ERROR(g_qelClientLog, "No network interfaces found. Can't create local id");
        QelVector_QelNetworkAddressEntryDestruct(&entries);
        return false;
    }
    QelString* id = &lp->endpointId;
    // Starts from an empty string because the digits are appended piece by piece. On a later
    // failure the id may hold a partial value, which does not matter since the constructor then
    // fails as a whole.
    QelStringAssignCStr(id, "");
    bool unique = false;
    // The outer loop ends after the first interface that contributes a non-zero byte. An interface
    // with an all-zero address does not end it but still adds its digits: six zero bytes add
    // 000000, and a following 02:42:AC:11:00:02 adds 242AC1102.
    for (const QelNetworkAddressEntry* e = entries.begin; e != entries.end && !unique; ++e)
    {
        bool seen = false;
        // Looks for the same interface name earlier in the list. The comparison is limited to the
        // size of the name field, so it stays inside the array even if a name fills it without a
        // terminator.
        for (const QelNetworkAddressEntry* before = entries.begin; before != e && !seen; ++before)
            seen = std::strncmp(before->name, e->name, sizeof e->name) == 0;
        if (seen)
            continue;
        // The reported length is capped at the size of the stored address, so the loop cannot read
        // past the array when an interface reports a longer one.
        const uint32_t length =
            std::min<uint32_t>(e->hardwareAddressLength, sizeof e->hardwareAddress);
        for (uint32_t b = 0; b < length; ++b)
        {
            // Printed without padding, so 0x0A adds the single digit A and 0x00 adds 0. The digits
            // only have to make the id distinct; nothing here parses them back into bytes.
            QelStringAppendFormatted(id, "%X", e->hardwareAddress[b]);
            unique = unique || e->hardwareAddress[b] != 0;
        }
    }
    QelVector_QelNetworkAddressEntryDestruct(&entries);
    // With zero bytes only, the id still gets its port and time, which can tell participants
    // apart. That is why this case is a warning and not a failure.
    if (!unique)
        QEL_LOG_WARNING(g_qelClientLog,
                        "No unique interface addresses found. Local id may not be unique.");

    QelVector_QelUri listeners;
    // The listeners are asked for again even when the caller supplied a URI, because the id uses
    // the port the stack really listens on. A stack without a listener therefore makes
    // construction fail in either case.
    QelVector_QelUriConstructDefault(&listeners, lp->allocator);
    lp->signalingStack->table->GetListeners(lp->signalingStack, &listeners);
    if (QelVector_QelUriEmpty(&listeners))
    {
        QEL_LOG_ERROR(g_qelClientLog, "No signaling stack lsteners found. Can't create local id");
        QelVector_QelUriDestruct(&listeners);
        return false;
    }
    // Only the first listener's port goes into the id.
    QelStringAppendFormatted(id, ":%u", QelUriGetPort(listeners.begin));
    QelVector_QelUriDestruct(&listeners);
    // Microsecond resolution, as the id has always had.
    const QelTime wall = QelTimeGetCurrentWallTime() / 1000 * 1000;
    // The division and multiplication above cut the last three digits: 1700000000123456789 becomes
    // 1700000000123456000. With port 5060 the id then ends in :5060:1700000000123456000.
    QelStringAppendFormatted(id, ":%lld", static_cast<long long>(wall));
    QEL_LOG_INFO(g_qelClientLog, "Local Participant Endpoint id is %s", QelStringGetCStr(id));
    return true;
}

// ---------------------------------------------------------------- media-session notifications

void OnEncoderCreated(QelClientMediaSession*, QelRtpSourceId, QelEncoder* encoder, void* userData,
                      void* localSourceUserData)
{
    // Each forwarder in this group reads the callback into a local variable once, so the test and
    // the call use the same pointer. Without a registered callback the event is dropped.
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.encoderCreated)
        cb(lp, static_cast<QelLocalSource*>(localSourceUserData), encoder, lp->userData);
}

void OnEncoderDestroyed(QelClientMediaSession*, QelRtpSourceId, QelEncoder* encoder, void* userData,
                        void* localSourceUserData)
{
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.encoderDestroyed)
        cb(lp, static_cast<QelLocalSource*>(localSourceUserData), encoder, lp->userData);
}

void OnDecoderCreated(QelClientMediaSession*, QelRtpSourceId, QelDecoder* decoder, void* userData,
                      void* remoteSourceUserData)
{
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.decoderCreated)
        cb(lp, static_cast<QelRemoteSource*>(remoteSourceUserData), decoder, lp->userData);
}

void OnDecoderDestroyed(QelClientMediaSession*, QelRtpSourceId, QelDecoder* decoder, void* userData,
                        void* remoteSourceUserData)
{
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.decoderDestroyed)
        cb(lp, static_cast<QelRemoteSource*>(remoteSourceUserData), decoder, lp->userData);
}

void ProcessMediaFromSession(QelClientMediaSession*, QelRtpSourceId, void* userData,
                             void* remoteSourceUserData, uint32_t, QelMediaFrame* frame)
{
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.receivedMedia)
        cb(lp, static_cast<QelRemoteSource*>(remoteSourceUserData), frame, lp->userData);
}

void ProcessErrorFromSession(QelClientMediaSession*, const char* status, bool flag1, bool flag2,
                             void* userData)
{
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.networkError)
        cb(lp, status, flag1, flag2, lp->userData);
}

// Unlike the other forwarders this one returns a value. Without a callback the answer is false,
// the same as when the application returns false.
bool ProcessRtpPacket(QelClientMediaSession*, const QelRtpHeader* header,
                      const QelDataBuffer* payload, bool flag, void* userData)
{
    QelLocalParticipant* lp = FromSession(userData);
    auto cb = lp->callbacks.receivedRtp;
    return cb != nullptr && cb(lp, header, payload, flag, lp->userData);
}

void OnRtpSessionConnectivityCheckFailed(QelClientMediaSession*, uint32_t mediaType, void* userData)
{
    QelLocalParticipant* lp = FromSession(userData);
    if (auto cb = lp->callbacks.connectivityCheckFailed)
        cb(lp, mediaType, lp->userData);
}

// The media session gives back the handle a source was registered with.
void LocalSourceRemoved(QelClientMediaSession*, void* sourceUserData, void* userData)
{
    // The handle is a heap object holding one reference to the source. Destructing it drops that
    // reference and the deallocation frees the holder, so the handle must have been allocated from
    // this participant's allocator.
    QelLocalParticipant* lp = FromSession(userData);
    auto* handle = static_cast<QelLocalSource*>(sourceUserData);
    QelLocalSourceDestruct(handle);
    QelAllocatorDeallocate(lp->allocator, handle, sizeof *handle);
}

void RemoteSourceRemoved(QelClientMediaSession*, void* sourceUserData, void* userData)
{
    QelLocalParticipant* lp = FromSession(userData);
    auto* handle = static_cast<QelRemoteSource*>(sourceUserData);
    QelRemoteSourceDestruct(handle);
    QelAllocatorDeallocate(lp->allocator, handle, sizeof *handle);
}

// Runs in the constructor after the callback table has been cleared, because the forwarders look
// callbacks up there as soon as an event arrives. The two removal handlers are essential: they
// release the handles that sources were registered with.
void InstallMediaSessionHandlers(QelLocalParticipant* lp)
{
    QelClientMediaSession* ms = &lp->mediaSession;
    QelClientMediaSessionRegisterEncoderCreatedCallback(ms, OnEncoderCreated);
    QelClientMediaSessionRegisterEncoderDestroyedCallback(ms, OnEncoderDestroyed);
    QelClientMediaSessionRegisterDecoderCreatedCallback(ms, OnDecoderCreated);
    QelClientMediaSessionRegisterDecoderDestroyedCallback(ms, OnDecoderDestroyed);
    QelClientMediaSessionRegisterReceivedMediaCallback(ms, ProcessMediaFromSession);
    QelClientMediaSessionRegisterNetworkErrorCallback(ms, ProcessErrorFromSession);
    QelClientMediaSessionRegisterReceivedRtpCallback(ms, ProcessRtpPacket);
    QelClientMediaSessionRegisterRtpSessionConnectivityCheckFailedCallback(
        ms, OnRtpSessionConnectivityCheckFailed);
    QelClientMediaSessionRegisterLocalSourceRemovedCallback_(ms, LocalSourceRemoved);
    QelClientMediaSessionRegisterRemoteSourceRemovedCallback_(ms, RemoteSourceRemoved);
    QelClientMediaSessionRegisterNewSourceCallback(ms, QelLocalParticipantOnNewSourceReceived_);
}

// The entries are matched by position, so their order has to follow the fields of
// QelSessionHandlerPlugIn. The table is constant and shared by all participants; each one holds
// its own handler object that refers to it.
const QelSessionHandlerPlugIn kSessionHandlerTable = {
    QelLocalParticipantSessionInitiated,       QelLocalParticipantSessionAccepted,
    QelLocalParticipantSessionTerminated,      QelLocalParticipantSessionTerminateCompleted,
    QelLocalParticipantSessionRemoteUpdated,   QelLocalParticipantSessionLocalUpdateAccepted,
    QelLocalParticipantSessionShowLocalSource, QelLocalParticipantSessionHideLocalSource,
    QelLocalParticipantSessionProcessMessage,
};

} // namespace

// Returns the current session with an extra reference, or null without one. Taking the reference
// under the lock keeps the session from being released between reading the pointer and counting
// the use. The caller must drop the reference when done.
QelSession* QelLocalParticipantCheckOutSession_(QelLocalParticipant* lp)
{
    QelMutexLocker locker(&lp->lock);
    if (lp->session != nullptr)
        QelSessionAddReference(lp->session);
    return lp->session;
}

// ---------------------------------------------------------------- construction

QelLocalParticipant* QelLocalParticipantConstructEx(
    QelLocalParticipant* lp, const char* displayName, QelSignalingStack* signalingStack,
    const QelUri* uri, bool useIce, const char* stunServer, QelTimerManager* timerManager,
    QelRtpCryptoFactory* cryptoFactory, void* userData, QelAllocator* allocator, int32_t* status)
{
    // Reports the outcome through status: 0 for success, 1 when the media session could not be
    // built, and 2 for the other failures. The value 2 is set up front so that only the exceptions
    // need to write it.
    QEL_ASSERT(lp && signalingStack && allocator && status);
    *status = 2;
    lp->allocator = allocator;
    lp->signalingStack = signalingStack;
    // Each stage records how far construction got, so that a failure undoes
    // exactly what was built.
    int built = 0;
    // This vector is built before counting starts, so the cleanup at the end destructs it in every
    // case, even with built at 0.
    QelVector_QelUriConstructDefault(&lp->localUris, allocator);
    lp->hasUri = uri != nullptr;
    bool ok;
    // With a URI the list has just that entry. Without one it holds all listeners of the stack,
    // and the first becomes the local URI.
    if (uri != nullptr)
        ok = QelVector_QelUriPushBack(&lp->localUris, uri);
    else
        ok = signalingStack->table->GetListeners(signalingStack, &lp->localUris) &&
             !QelVector_QelUriEmpty(&lp->localUris);
    if (!ok) // without a listener there is no address and no endpoint id
        QEL_LOG_ERROR(g_qelClientLog, "No signaling stack lsteners found. Can't create local id");
    // Points into localUris instead of holding a copy. Anything that makes that vector reallocate
    // would leave this pointer dangling.
    lp->localUri = ok ? lp->localUris.begin : nullptr;
    // In this chain ++built is always non-zero, so it only counts and never turns ok false. Once
    // ok is false, the later stages are skipped through short-circuit evaluation.
    ok = ok &&
         QelStringConstructCStr(&lp->displayName, displayName ? displayName : "", allocator) !=
             nullptr &&
         ++built;
    ok = ok && QelMutexConstruct(&lp->lock) != nullptr && ++built;
    if (ok)
    {
        // The local URI in text form serves as the canonical name given to the media session. The
        // string is needed only for this call and is destructed whether or not the call succeeds.
        QelString cname;
        QelStringConstructDefault(&cname, allocator);
        QelUriAsString(lp->localUri, &cname);
        // The last argument is the participant itself, which the forwarders above get back as
        // their user data.
        ok = QelClientMediaSessionConstructSecure(
                 &lp->mediaSession, QelStringGetCStr(&cname), QelStringGetCStr(&lp->displayName),
                 useIce, stunServer, timerManager, cryptoFactory, allocator, lp) != nullptr;
        QelStringDestruct(&cname);
        if (!ok)
            *status = 1;
        else
            ++built;
    }
    if (ok)
    {
        // These three members count as one stage, so case 4 of the cleanup destructs all of them
        // together.
        QelSessionHandlerConstructBase(&lp->sessionHandler, &kSessionHandlerTable);
        QelVector_QelLocalSourceConstructDefault(&lp->localSources, allocator);
        QelVector_QelIdentityConstructDefault(&lp->productIdentities, allocator);
        ++built;
    }
    ok = ok && QelGenericDataMapConstruct(&lp->genericDataMap, allocator, allocator) != nullptr &&
         ++built;
    ok = ok &&
         QelRemoteGenericDataMapConstruct(&lp->remoteGenericDataMap, allocator, allocator) !=
             nullptr &&
         ++built;
    if (ok)
    {
        lp->state = QEL_LOCALPARTICIPANTCALLSTATE_IDLE;
        lp->session = nullptr;
    }
    ok = ok && QelStringConstructDefault(&lp->conferenceId, allocator) != nullptr && ++built;
    ok = ok && QelStringConstructDefault(&lp->endpointId, allocator) != nullptr && ++built;
    // Needs the allocator, the signalling stack and a constructed endpointId, which is why it
    // comes after that stage. It adds nothing of its own to undo, so built is not raised.
    ok = ok && GenerateLocalEndpointId_(lp);
    if (ok)
    {
        lp->conference = nullptr;
        lp->previousConference = nullptr;
        lp->peer = nullptr;
        lp->peerIsFocus = 0;
        lp->mediaSessionNeedsReset = 0;
        lp->callRefs = 0;
        lp->waitingForConf = 0;
        lp->waitingForSession = 0;
        lp->reportCallEnd = 0;
        lp->callEndReason = 0;
        lp->nextSourceId = 1;
    }
    // Created with a count of one, so it works as a lock that one thread at a time can hold. The
    // destructor relies on this to wait for a running reset.
    ok = ok && QelSemaphoreConstruct_(&lp->callSemaphore, 1) != nullptr && ++built;
    if (ok)
    {
        lp->timerManager = timerManager;
        // Clears the application callbacks, so callbacks can be registered only after construction
        // has returned.
        std::memset(&lp->callbacks, 0, sizeof lp->callbacks);
        lp->appCapturer = nullptr;
        lp->appRenderer = nullptr;
        lp->appUses = 0;
        lp->userData = userData;
        InstallMediaSessionHandlers(lp);
        QelIdentity identity;
        ok = QelIdentityConstruct(&identity, QEL_OWN_PRODUCT_NAME, QEL_OWN_PRODUCT_VERSION,
                                  allocator) != nullptr;
        if (ok)
        {
            // The library's own product name and version become the first entry of the list, ahead
            // of those the application adds. A failure here still unwinds everything, now from
            // stage 9.
            ok = QelVector_QelIdentityPushBack(&lp->productIdentities, &identity);
            QelIdentityDestruct(&identity);
        }
    }
    if (!ok)
    {
        // The cases fall through from the last completed stage down to the first. If the semaphore
        // failed, for example, built is 8 and cleanup starts at endpointId. A new stage needs its
        // own count and a case at the matching place, or later stages would be undone wrongly.
        switch (built)
        {
        case 9:
            QelSemaphoreDestruct_(&lp->callSemaphore);
            [[fallthrough]];
        case 8:
            QelStringDestruct(&lp->endpointId);
            [[fallthrough]];
        case 7:
            QelStringDestruct(&lp->conferenceId);
            [[fallthrough]];
        case 6:
            QelRemoteGenericDataMapDestruct(&lp->remoteGenericDataMap);
            [[fallthrough]];
        case 5:
            QelGenericDataMapDestruct(&lp->genericDataMap);
            [[fallthrough]];
        case 4:
            QelVector_QelIdentityDestruct(&lp->productIdentities);
            QelVector_QelLocalSourceDestruct(&lp->localSources);
            QelSessionHandlerDestruct(&lp->sessionHandler);
            [[fallthrough]];
        case 3:
            QelClientMediaSessionDestruct(&lp->mediaSession);
            [[fallthrough]];
        case 2:
            QelMutexDestruct(&lp->lock);
            [[fallthrough]];
        case 1:
            QelStringDestruct(&lp->displayName);
            [[fallthrough]];
        default:
            QelVector_QelUriDestruct(&lp->localUris);
        }
        return nullptr;
    }
    // Registering is the last step because signalling events can arrive from this point on and
    // need a complete participant. It also means that no failure path above has to unregister. The
    // caller's uri is passed, not localUri, so that null selects the default registration.
    SetSessionHandler(lp, &lp->sessionHandler, uri);
    *status = 0;
    return lp;
}

QelLocalParticipant* QelLocalParticipantConstruct(QelLocalParticipant* lp, const char* displayName,
                                                  QelSignalingStack* signalingStack, bool useIce,
                                                  const char* stunServer,
                                                  QelTimerManager* timerManager, void* userData,
                                                  QelAllocator* allocator, int32_t* status)
{
    return QelLocalParticipantConstructEx(lp, displayName, signalingStack, nullptr, useIce,
                                          stunServer, timerManager, nullptr, userData, allocator,
                                          status);
}

QelLocalParticipant* QelLocalParticipantConstructSecure(
    QelLocalParticipant* lp, const char* displayName, QelSignalingStack* signalingStack,
    bool useIce, const char* stunServer, QelTimerManager* timerManager,
    QelRtpCryptoFactory* cryptoFactory, void* userData, QelAllocator* allocator, int32_t* status)
{
    return QelLocalParticipantConstructEx(lp, displayName, signalingStack, nullptr, useIce,
                                          stunServer, timerManager, cryptoFactory, userData,
                                          allocator, status);
}

void QelLocalParticipantDestruct(QelLocalParticipant* lp)
{
    // Comes first so that the stack starts no new work on a participant that is being taken apart.
    RemoveSessionHandler(lp);
    // A reset running on another thread holds the semaphore until it is done.
    QelSemaphoreAcquire_(&lp->callSemaphore);
    QelSemaphoreRelease_(&lp->callSemaphore);
    // The current conference is terminated before it is destructed, while the previous one below
    // is only destructed. Both were allocated from the participant's allocator and are freed with
    // the size of the full conference type.
    if (lp->conference != nullptr)
    {
        QelClientConferenceTerminate_(lp->conference);
        QelClientConferenceDestruct(lp->conference);
        QelAllocatorDeallocate(lp->allocator, lp->conference, sizeof(QelClientConference));
    }
    if (lp->previousConference != nullptr)
    {
        QelClientConferenceDestruct(lp->previousConference);
        QelAllocatorDeallocate(lp->allocator, lp->previousConference, sizeof(QelClientConference));
    }
    // Gives back the participant's own session reference, after the conferences are gone and while
    // the media session still exists.
    if (lp->session != nullptr)
        QelSessionRemoveReference(lp->session);
    QelSemaphoreDestruct_(&lp->callSemaphore);
    QelStringDestruct(&lp->endpointId);
    QelStringDestruct(&lp->conferenceId);
    QelRemoteGenericDataMapDestruct(&lp->remoteGenericDataMap);
    QelGenericDataMapDestruct(&lp->genericDataMap);
    QelVector_QelIdentityDestruct(&lp->productIdentities);
    // Drops the participant's own source handles. The sources may live on through the handles held
    // by the media session, which the next two calls return.
    QelVector_QelLocalSourceDestruct(&lp->localSources);
    // The media session hands the registration handles back only while its
    // notifications run; once its destruction has begun they would be lost
    // with the references they hold.
    QelClientMediaSessionUnregisterAllLocalSources(&lp->mediaSession);
    QelClientMediaSessionUnregisterAllRemoteSources(&lp->mediaSession);
    // Must follow the two unregister calls, and the allocator has to be valid until then because
    // the removal forwarders free handles with it.
    QelClientMediaSessionDestruct(&lp->mediaSession);
    QelSessionHandlerDestruct(&lp->sessionHandler);
    QelMutexDestruct(&lp->lock);
    QelStringDestruct(&lp->displayName);
    QelVector_QelUriDestruct(&lp->localUris);
}

// ---------------------------------------------------------------- identity

const QelUri* QelLocalParticipantGetUri(const QelLocalParticipant* lp)
{
    // Gives the first entry of localUris. A participant built from the stack's listeners may have
    // more addresses, which QelLocalParticipantHasUri takes into account.
    return lp->localUri;
}

bool QelLocalParticipantHasUri(const QelLocalParticipant* lp, const QelUri* uri)
{
    // Compares with every local address, so a participant listening on several interfaces
    // recognizes itself under each of them.
    for (const QelUri* u = lp->localUris.begin; u != lp->localUris.end; ++u)
        if (QelUriEqual(u, uri))
            return true;
    return false;
}

bool QelLocalParticipantSetUri_(QelLocalParticipant* lp, const QelUri* uri)
{
    // The old registration has to go before localUri changes, since its key is read from there.
    // Done after the assignment, the removal would name the new URI and leave the old one
    // registered.
    RemoveSessionHandler(lp);
    SetSessionHandler(lp, &lp->sessionHandler, uri);
    // Overwrites the first entry of localUris in place, as localUri points at it. Further listener
    // addresses stay in the list and still match in QelLocalParticipantHasUri.
    QelUriAssign(lp->localUri, uri);
    // From now on the registration is keyed by localUri, and later removals must use it instead of
    // the default.
    lp->hasUri = 1;
    return true;
}

const char* QelLocalParticipantGetDisplayName(const QelLocalParticipant* lp)
{
    return QelStringGetCStr(&lp->displayName);
}

bool QelLocalParticipantSetDisplayName_(QelLocalParticipant* lp, const char* name)
{
    return QelStringAssignCStr(&lp->displayName, name ? name : "") != nullptr;
}

const char* QelLocalParticipantGetId(const QelLocalParticipant* lp)
{
    return QelStringGetCStr(&lp->endpointId);
}

int32_t QelLocalParticipantSetId(QelLocalParticipant* lp, const char* id)
{
    // Replaces the generated id without checking its form; null becomes an empty string. The
    // result is 0 in every case.
    QelStringAssignCStr(&lp->endpointId, id ? id : "");
    return 0;
}

bool QelLocalParticipantAddProductInfo(QelLocalParticipant* lp, const char* name,
                                       const char* version)
{
    // Both strings are checked before anything is allocated, so a refused name or version leaves
    // the list unchanged. Neither may be null.
    if (!CheckProductString(name) || !CheckProductString(version))
        return false;
    QelIdentity identity;
    if (QelIdentityConstruct(&identity, name, version, lp->allocator) == nullptr)
        return true;
    {
        // The lock covers only the insertion. The identity is built before and destructed after
        // it, which keeps allocation of the strings out of the locked section.
        QelMutexLocker locker(&lp->lock);
        QelVector_QelIdentityPushBack(&lp->productIdentities, &identity);
    }
    QelIdentityDestruct(&identity);
    return true;
}

// ---------------------------------------------------------------- connections and capabilities

namespace
{

// Host candidates of every interface for a component that has none: UDP
// first, then TCP, in one list.
bool FillComponentAddresses(QelLocalParticipant* lp, QelComponent* component)
{
    QelTransportManager* manager = QelTransportManagerGetDefault();
    QelTransport* udp = manager ? QelTransportManagerGetTransport(manager, "UDP") : nullptr;
    QelTransport* tcp = manager ? QelTransportManagerGetTransport(manager, "TCP") : nullptr;
    bool ok = false;
    // Both transports are required: with only one of them available no addresses are set and the
    // function fails.
    if (udp != nullptr && tcp != nullptr)
    {
        QelVector_QelNetworkInterface interfaces;
        QelVector_QelNetworkInterfaceConstructDefault(&interfaces, lp->allocator);
        if (QelNetworkInterfaceGetInterfaces(&interfaces, lp->allocator))
        {
            QelVector_QelTransportAddress addresses;
            QelVector_QelTransportAddressConstructDefault(&addresses, lp->allocator);
            // Both calls add to the same vector, so with two usable addresses the list would hold
            // the two UDP candidates followed by the two TCP ones. An empty result counts as a
            // failure, since a component without addresses cannot be connected.
            ok =
                QelTransportAddressBuildVectorFromNetworkInterfaces(&addresses, &interfaces, udp) &&
                QelTransportAddressBuildVectorFromNetworkInterfaces(&addresses, &interfaces, tcp) &&
                !QelVector_QelTransportAddressEmpty(&addresses) &&
                QelComponentSetAddressList(component, &addresses);
            QelVector_QelTransportAddressDestruct(&addresses);
        }
        QelVector_QelNetworkInterfaceDestruct(&interfaces);
    }
    // Every failure above ends here with the same message, whether a transport was missing, the
    // interfaces could not be read or the component refused the list.
    if (!ok)
        QEL_LOG_ERROR(g_qelClientLog, "No network interfaces found");
    return ok;
}

} // namespace

int32_t QelLocalParticipantAddMediaConnection(QelLocalParticipant* lp,
                                              const QelConnection* connection)
{
    QEL_ASSERT(connection);
    // Checked before anything is copied, because only connections with the feedback profile (AVPF)
    // are accepted.
    if (QelConnectionGetProfile(connection) != QEL_PROFILE_AVPF)
        return QEL_LOCALPARTICIPANT_CONNECTION_NOT_AVPF;
    // The work is done on a copy, since addresses, header extensions and feedback messages are
    // added below and the caller's connection is const.
    QelConnection copy;
    if (QelConnectionConstructCopy(&copy, connection) == nullptr)
        return QEL_LOCALPARTICIPANT_CONNECTION_REFUSED;
    QelVector_QelComponent components;
    QelVector_QelComponentConstructDefault(&components, lp->allocator);
    // From here on the result doubles as the progress flag: each step runs only while it still
    // says ADDED, so the first failure is the one reported and the cleanup below is reached in all
    // cases.
    int32_t result = QEL_LOCALPARTICIPANT_CONNECTION_ADDED;
    if (QelVector_QelComponentAssign(&components, QelConnectionGetComponentList(&copy)) == nullptr)
        result = QEL_LOCALPARTICIPANT_CONNECTION_REFUSED;
    // Components that already have addresses are left as the caller set them; only empty ones get
    // host candidates.
    for (QelComponent* c = components.begin;
         result == QEL_LOCALPARTICIPANT_CONNECTION_ADDED && c != components.end; ++c)
        if (QelVector_QelTransportAddressEmpty(QelComponentGetAddressList(c)) &&
            !FillComponentAddresses(lp, c))
            result = QEL_LOCALPARTICIPANT_CONNECTION_NO_ADDRESSES;
    // The component list goes back into the copy first, because the filled-in addresses exist only
    // in the local vector until then. After that the extension headers and feedback messages are
    // added to the copy, before the media session sees it.
    if (result == QEL_LOCALPARTICIPANT_CONNECTION_ADDED &&
        (!QelConnectionSetComponentList(&copy, &components) ||
         !QelConnectionAddZeltoExtensionHeaders(&copy, lp->allocator) ||
         !QelConnectionAddZeltoFeedbackMessages(&copy, lp->allocator)))
        result = QEL_LOCALPARTICIPANT_CONNECTION_NEGOTIATION_FAILED;
    if (result == QEL_LOCALPARTICIPANT_CONNECTION_ADDED &&
        QelClientMediaSessionCreateConnection(&lp->mediaSession, &copy) == nullptr)
        result = QEL_LOCALPARTICIPANT_CONNECTION_REFUSED;
    QelVector_QelComponentDestruct(&components);
    QelConnectionDestruct(&copy);
    // The session is told about the new connection only once the media session has accepted it. A
    // failed attempt leaves the announced capabilities as they were.
    if (result == QEL_LOCALPARTICIPANT_CONNECTION_ADDED)
        QelLocalParticipantSetLocalCapabilities(lp);
    return result;
}

bool QelLocalParticipantRemoveMediaConnection(QelLocalParticipant* lp, uint32_t index)
{
    // A failed removal changes nothing, so the capabilities are announced again only on success.
    const bool ok = QelClientMediaSessionDestroyConnection(&lp->mediaSession, index);
    if (ok)
        QelLocalParticipantSetLocalCapabilities(lp);
    return ok;
}

bool QelLocalParticipantGetConnections(QelLocalParticipant* lp,
                                       QelVector_QelConnection* connections)
{
    return QelClientMediaSessionGetConnections(&lp->mediaSession, connections);
}

bool QelLocalParticipantBindSourceMediaConnection(QelLocalParticipant* lp, uint32_t sourceType,
                                                  uint32_t connectionIndex)
{
    QelClientMediaSessionBindSourceConnectionType(&lp->mediaSession, sourceType, connectionIndex);
    return true;
}

void QelLocalParticipantUpdateReceiveMediaN(QelLocalParticipant* lp, const uint32_t* sourceTypes,
                                            const QelVector_QelMedia* const* mediaVectors,
                                            uint32_t count)
{
    // The two arrays run in parallel and need count entries each. All updates are applied before a
    // single announcement: three source types cause three updates but one new capability set for
    // the remote side.
    for (uint32_t i = 0; i < count; ++i)
        QelClientMediaSessionUpdateReceiveMedia(&lp->mediaSession, sourceTypes[i], mediaVectors[i]);
    QelLocalParticipantSetLocalCapabilities(lp);
}

void QelLocalParticipantUpdateReceiveMedia(QelLocalParticipant* lp, uint32_t sourceType,
                                           const QelVector_QelMedia* media)
{
    // The addresses of the two parameters serve as arrays of length one, which is valid because
    // they are used only during the call.
    QelLocalParticipantUpdateReceiveMediaN(lp, &sourceType, &media, 1);
}

void QelLocalParticipantSetLocalCapabilities(QelLocalParticipant* lp)
{
    // Without a session there is nobody to inform, and the function returns at once. The settings
    // are kept in the media session and are picked up by the next call that has a session.
    QelSession* session = QelLocalParticipantCheckOutSession_(lp);
    if (session == nullptr)
        return;
    QelLocalParticipantSetLocalCapabilities_(lp, session);
    // Balances the reference taken by the check-out. It kept the session alive during the update
    // even if another thread ended the call meanwhile.
    QelSessionRemoveReference(session);
}

void QelLocalParticipantSetLocalCapabilities_(QelLocalParticipant* lp, QelSession* session)
{
    if (session == nullptr)
        return;
    // Collects sources, connections, extension ids and bandwidth afresh each time, so the session
    // gets a complete description rather than a difference. Callers must change the state first
    // and call this afterwards.
    QelVector_QelSource sources;
    QelVector_QelSourceConstructDefault(&sources, lp->allocator);
    {
        // Only the walk over the source list is locked. The session is called later without the
        // lock, so a handler that takes it in response cannot deadlock with this thread.
        QelMutexLocker locker(&lp->lock);
        for (const QelLocalSource* s = lp->localSources.begin; s != lp->localSources.end; ++s)
            QelVector_QelSourcePushBack(&sources, QelLocalSourceGetProperties(s));
    }
    QelVector_QelConnection connections;
    QelVector_QelConnectionConstructDefault(&connections, lp->allocator);
    QelClientMediaSessionGetConnections(&lp->mediaSession, &connections);
    QelVector_QelString ids;
    QelVector_QelStringConstructDefault(&ids, lp->allocator);
    QelGenericDataMapGetRegisteredIds(&lp->genericDataMap, &ids);
    const uint32_t bandwidth = QelClientMediaSessionGetMaxReceiveBandwidth(&lp->mediaSession);
    QelSessionCapabilities caps;
    // If the capabilities cannot be built, the session keeps its earlier ones and no error is
    // reported. The vectors are released below in either case.
    if (QelSessionCapabilitiesConstruct(&caps, &sources, &connections,
                                        static_cast<int32_t>(bandwidth), false,
                                        lp->allocator) != nullptr)
    {
        QelSessionCapabilitiesSetMaxSources(&caps, -1);
        QelSessionCapabilitiesSetSourceSelection(&caps, true);
        // Extensions are set only if at least one generic-data id is registered; otherwise the
        // capabilities carry none.
        if (!QelVector_QelStringEmpty(&ids))
            QelSessionCapabilitiesSetExtensions(&caps, &ids);
        QelSessionSetLocalCapabilities(session, &caps);
        QelSessionCapabilitiesDestruct(&caps);
    }
    QelVector_QelStringDestruct(&ids);
    QelVector_QelConnectionDestruct(&connections);
    QelVector_QelSourceDestruct(&sources);
}

void QelLocalParticipantSetMaxReceiveBandwidth(QelLocalParticipant* lp, uint32_t bitsPerSecond)
{
    // An unchanged limit returns early, which avoids sending the remote side a capability update
    // that says nothing new.
    if (QelClientMediaSessionGetMaxReceiveBandwidth(&lp->mediaSession) == bitsPerSecond)
        return;
    QelClientMediaSessionSetMaxReceiveBandwidth(&lp->mediaSession, bitsPerSecond);
    QelLocalParticipantSetLocalCapabilities(lp);
}

bool QelLocalParticipantRegisterDecoderPlugIn(QelLocalParticipant* lp, const char* name,
                                              const QelDecoderPlugIn* plugIn, void* userData)
{
    const bool ok = QelClientMediaSessionRegisterDecoderPlugIn(&lp->mediaSession, name, plugIn,
                                                               userData) != nullptr;
    // Decoders determine what can be received, so the capabilities are rebuilt here, whatever the
    // outcome of the registration. Registering an encoder below does not trigger this.
    QelLocalParticipantSetLocalCapabilities(lp);
    return ok;
}

bool QelLocalParticipantRegisterEncoderPlugIn(QelLocalParticipant* lp, const char* name,
                                              const QelEncoderPlugIn* plugIn, void* userData)
{
    return QelClientMediaSessionRegisterEncoderPlugIn(&lp->mediaSession, name, plugIn, userData) !=
           nullptr;
}

// ---------------------------------------------------------------- pass-throughs

void QelLocalParticipantSetMaxSendBandwidth(QelLocalParticipant* lp, uint32_t bitsPerSecond)
{
    // This setter and the functions that follow hand their arguments straight to the media
    // session. They do not announce capabilities, which separates this one from
    // QelLocalParticipantSetMaxReceiveBandwidth.
    QelClientMediaSessionSetMaxSendBandwidth(&lp->mediaSession, bitsPerSecond);
}

uint32_t QelLocalParticipantGetMaxSendBandwidth(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetMaxSendBandwidth(&lp->mediaSession);
}

uint32_t QelLocalParticipantGetMaxReceiveBandwidth(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetMaxReceiveBandwidth(&lp->mediaSession);
}

bool QelLocalParticipantSetStartingSendBandwidth(QelLocalParticipant* lp, uint32_t bitsPerSecond)
{
    return QelClientMediaSessionSetStartingSendBandwidth(&lp->mediaSession, bitsPerSecond);
}

uint32_t QelLocalParticipantGetAvailableSendBandwidth(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetAvailableSendBandwidth(&lp->mediaSession);
}

uint32_t QelLocalParticipantGetAvailableRecvBandwidth(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetAvailableRecvBandwidth(&lp->mediaSession);
}

uint32_t QelLocalParticipantGetRemoteRecvBandwidth(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetRemoteRecvBandwidth(&lp->mediaSession);
}

uint32_t QelLocalParticipantGetSendBitRate(QelLocalParticipant* lp, uint32_t mediaType)
{
    return QelClientMediaSessionGetSendBitRate(&lp->mediaSession, mediaType);
}

uint32_t QelLocalParticipantGetRecvBitRate(QelLocalParticipant* lp, uint32_t mediaType)
{
    return QelClientMediaSessionGetRecvBitRate(&lp->mediaSession, mediaType);
}

void QelLocalParticipantGetBandwidthSummary(QelLocalParticipant* lp, uint32_t mediaType,
                                            uint32_t kind, uint32_t statType,
                                            uint32_t* outAvailable, uint32_t* outTarget,
                                            uint32_t* outEncoded, uint32_t* outRetransmitted,
                                            uint32_t* outSent, uint32_t* outDelay)
{
    QelClientMediaSessionGetBandwidthSummary(&lp->mediaSession, mediaType, kind, statType,
                                             outAvailable, outTarget, outEncoded, outRetransmitted,
                                             outSent, outDelay);
}

bool QelLocalParticipantSetPrecedence(QelLocalParticipant* lp, uint32_t sourceType, int32_t class0,
                                      int32_t class1, int32_t class2, int32_t class3)
{
    return QelClientMediaSessionSetPrecedence(&lp->mediaSession, sourceType, class0, class1, class2,
                                              class3);
}

int32_t QelLocalParticipantGetPrecedence(QelLocalParticipant* lp, uint32_t sourceType, uint32_t i)
{
    return QelClientMediaSessionGetPrecedence(&lp->mediaSession, sourceType, i);
}

void QelLocalParticipantSetAbaThreshold(QelLocalParticipant* lp, uint32_t level)
{
    QelClientMediaSessionSetAbaThreshold(&lp->mediaSession, level);
}

void QelLocalParticipantGetLeakyBucketSts(QelLocalParticipant* lp, uint32_t mediaType,
                                          uint32_t queueIndex, uint32_t kind, uint32_t statType,
                                          uint32_t* delayOut, uint32_t* packetsOut,
                                          uint32_t* droppedOut, int32_t* dropLevelOut)
{
    QelClientMediaSessionGetLeakyBucketSts(&lp->mediaSession, mediaType, queueIndex, kind, statType,
                                           delayOut, packetsOut, droppedOut, dropLevelOut);
}

bool QelLocalParticipantIsAutoSendBandwidthEnabled(QelLocalParticipant* lp)
{
    return QelClientMediaSessionIsAutoSendBandwidthEnabled(&lp->mediaSession);
}

bool QelLocalParticipantEnableAutoSendBandwidth(QelLocalParticipant* lp)
{
    // The media session reports no result here, so true is a constant and not a sign that the
    // setting took effect. The same holds for the three similar switches below.
    QelClientMediaSessionEnableAutoSendBandwidth(&lp->mediaSession);
    return true;
}

bool QelLocalParticipantDisableAutoSendBandwidth(QelLocalParticipant* lp)
{
    QelClientMediaSessionDisableAutoSendBandwidth(&lp->mediaSession);
    return true;
}

bool QelLocalParticipantIsAutoRecvBandwidthEnabled(QelLocalParticipant* lp)
{
    return QelClientMediaSessionIsAutoReceiveBandwidthEnabled(&lp->mediaSession);
}

bool QelLocalParticipantEnableAutoRecvBandwidth(QelLocalParticipant* lp)
{
    QelClientMediaSessionEnableAutoReceiveBandwidth(&lp->mediaSession);
    return true;
}

bool QelLocalParticipantDisableAutoRecvBandwidth(QelLocalParticipant* lp)
{
    QelClientMediaSessionDisableAutoReceiveBandwidth(&lp->mediaSession);
    return true;
}

uint32_t QelLocalParticipantGetSendLossEventRate(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetSendLossEventRate(&lp->mediaSession);
}

uint32_t QelLocalParticipantGetReceiveLossEventRate(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetReceiveLossEventRate(&lp->mediaSession);
}

bool QelLocalParticipantGetClientReceiveStats_(QelLocalParticipant* lp,
                                               const QelRemoteSource* source,
                                               QelClientReceiveStats* stats)
{
    // The source handle is used only for its id, by which the media session finds its own record.
    // The three lookups after this one work the same way.
    return QelClientMediaSessionGetClientReceiveStats(&lp->mediaSession,
                                                      QelRemoteSourceGetId(source), stats);
}

bool QelLocalParticipantGetDebugInfo_(QelLocalParticipant* lp, const QelRemoteSource* source,
                                      void* info)
{
    return QelClientMediaSessionGetDebugInfo(&lp->mediaSession, QelRemoteSourceGetId(source), info);
}

uint32_t QelLocalParticipantGetInputFrameRate_(QelLocalParticipant* lp,
                                               const QelLocalSource* source)
{
    return QelClientMediaSessionGetInputFrameRate(&lp->mediaSession, QelLocalSourceGetId(source));
}

bool QelLocalParticipantGetMedia_(QelLocalParticipant* lp, const QelRemoteSource* source,
                                  QelMedia* media)
{
    return QelClientMediaSessionGetMedia(&lp->mediaSession, QelRemoteSourceGetId(source), media);
}

void QelLocalParticipantSetDecoderCacheSize(QelLocalParticipant* lp, uint32_t size)
{
    QelClientMediaSessionSetDecoderCacheSize(&lp->mediaSession, size);
}

bool QelLocalParticipantSetCodecThreadPool(QelLocalParticipant* lp, void* pool)
{
    return QelClientMediaSessionSetCodecThreadPool(&lp->mediaSession, pool);
}

void QelLocalParticipantSetRtpReceiveBufferSize(QelLocalParticipant* lp, uint64_t size)
{
    QelClientMediaSessionSetRtpReceiveBufferSize(&lp->mediaSession, size);
}

uint64_t QelLocalParticipantGetRtpReceiveBufferSize(QelLocalParticipant* lp)
{
    return QelClientMediaSessionGetRtpReceiveBufferSize(&lp->mediaSession);
}

namespace
{

// The uses this thread holds, and of which participant: a thread that
// clears an object from within a call into it (the application reacting to
// an event) must not wait for itself.
thread_local const QelLocalParticipant* t_usedParticipant = nullptr;
// Counts the uses this thread has open on t_usedParticipant. Only one participant is remembered at
// a time, so nested uses of a second one are missing from this number but still present in
// appUses.
thread_local int32_t t_usesHere = 0;

// The pointer and the use count are sequentially consistent: a use that
// counted itself before the pointer was cleared is seen by the clearing
// thread, and one that came later reads NULL.
void* UseApp(QelLocalParticipant* lp, void** slot)
{
    std::atomic_ref<int32_t> uses(lp->appUses);
    // The use is counted before the pointer is read. In the reverse order a clearing thread could
    // see a count of zero in between and return while this thread goes on with the old object.
    uses.fetch_add(1);
    void* object = std::atomic_ref<void*>(*slot).load();
    if (object == nullptr)
    {
        // The count is taken back right here, so a caller that got null must not call
        // QelLocalParticipantEndAppUse_.
        uses.fetch_sub(1);
        return nullptr;
    }
    // The first open use on this thread decides which participant is remembered, and only uses of
    // that one are counted locally.
    if (t_usesHere == 0)
        t_usedParticipant = lp;
    if (t_usedParticipant == lp)
        ++t_usesHere;
    return object;
}

void SetApp(QelLocalParticipant* lp, void** slot, void* object)
{
    // Storing the pointer first stops new uses; only then does waiting for the old ones make
    // sense. Setting a non-null object returns at once and does not wait for uses of the one it
    // replaces.
    std::atomic_ref<void*>(*slot).store(object);
    if (object != nullptr)
        return;
    // Teardown only, and calls into the objects are short: polling keeps
    // the record plain.
    const int32_t mine = t_usedParticipant == lp ? t_usesHere : 0;
    // Waits until only this thread's own uses are left. With three uses open, one of them from
    // this thread, it waits for the other two. The capturer and the renderer share the counter, so
    // clearing one also waits for uses of the other.
    while (std::atomic_ref<int32_t>(lp->appUses).load() > mine)
        QelThreadSleep(QelTimeMsecs(1));
}

} // namespace

void QelLocalParticipantSetAppCapturer_(QelLocalParticipant* lp, void* capturer)
{
    SetApp(lp, &lp->appCapturer, capturer);
}

void* QelLocalParticipantGetAppCapturer_(const QelLocalParticipant* lp)
{
    // Reads the pointer without counting a use, so the object may be cleared at any moment
    // afterwards. Take the use functions below to call into it. The const_cast is there because
    // atomic_ref needs a non-const object.
    return std::atomic_ref<void*>(const_cast<QelLocalParticipant*>(lp)->appCapturer).load();
}

void QelLocalParticipantSetAppRenderer_(QelLocalParticipant* lp, void* renderer)
{
    SetApp(lp, &lp->appRenderer, renderer);
}

void* QelLocalParticipantGetAppRenderer_(const QelLocalParticipant* lp)
{
    return std::atomic_ref<void*>(const_cast<QelLocalParticipant*>(lp)->appRenderer).load();
}

// A non-null result must be paired with QelLocalParticipantEndAppUse_ on the same thread, because
// part of the count is thread-local. Without that call, clearing the capturer or the renderer
// would wait forever.
void* QelLocalParticipantUseAppCapturer_(QelLocalParticipant* lp)
{
    return UseApp(lp, &lp->appCapturer);
}

void* QelLocalParticipantUseAppRenderer_(QelLocalParticipant* lp)
{
    return UseApp(lp, &lp->appRenderer);
}

void QelLocalParticipantEndAppUse_(QelLocalParticipant* lp)
{
    // The thread's own count goes down first, and the participant is forgotten with its last use
    // so that another one can take its place. A use of a participant that was not remembered skips
    // this step.
    if (t_usedParticipant == lp && t_usesHere > 0 && --t_usesHere == 0)
        t_usedParticipant = nullptr;
    // Runs for every ended use, remembered or not, and comes last: once the shared count drops, a
    // waiting thread may go on to destroy the object.
    std::atomic_ref<int32_t>(lp->appUses).fetch_sub(1);
}

// ---------------------------------------------------------------- callback registration

#define QEL_LP_REGISTER_(Name, field, Type)                                                        \
    void QelLocalParticipantRegister##Name(QelLocalParticipant* lp, Type cb)                       \
    {                                                                                              \
        lp->callbacks.field = cb;                                                                  \
    }

// Each line expands to one setter that stores the pointer without a lock, so register callbacks
// before events can arrive. The forwarders above treat null as not registered, and passing null
// therefore turns such an event off again.
QEL_LP_REGISTER_(CallReceivedCallback, callReceived, QelLocalParticipantCallReceivedCallback)
QEL_LP_REGISTER_(CallAnsweredCallback, callAnswered, QelLocalParticipantCallAnsweredCallback)
QEL_LP_REGISTER_(CallEndedCallback, callEnded, QelLocalParticipantCallEndedCallback)
QEL_LP_REGISTER_(ConferenceJoinedCallback, conferenceJoined,
                 QelLocalParticipantConferenceJoinedCallback)
QEL_LP_REGISTER_(AuthorizeRemoteParticipantCallback, authorizeRemoteParticipant,
                 QelLocalParticipantAuthorizeRemoteParticipantCallback)
QEL_LP_REGISTER_(ParticipantAddedCallback, participantAdded, QelLocalParticipantParticipantCallback)
QEL_LP_REGISTER_(ParticipantRemovedCallback, participantRemoved,
                 QelLocalParticipantParticipantCallback)
QEL_LP_REGISTER_(ParticipantUpdatedCallback, participantUpdated,
                 QelLocalParticipantParticipantCallback)
QEL_LP_REGISTER_(SourceAddedCallback, sourceAdded, QelLocalParticipantSourceCallback)
QEL_LP_REGISTER_(SourceRemovedCallback, sourceRemoved, QelLocalParticipantSourceCallback)
QEL_LP_REGISTER_(SourceUpdatedCallback, sourceUpdated, QelLocalParticipantSourceCallback)
QEL_LP_REGISTER_(SourceDeletedCallback_, sourceDeleted, QelLocalParticipantSourceDeletedCallback)
QEL_LP_REGISTER_(ShowSourceCallback, showSource, QelLocalParticipantShowSourceCallback)
QEL_LP_REGISTER_(HideSourceCallback, hideSource, QelLocalParticipantHideSourceCallback)
QEL_LP_REGISTER_(ReferCallback, refer, QelLocalParticipantReferCallback)
QEL_LP_REGISTER_(SelectionChangeCallback, selectionChange,
                 QelLocalParticipantSelectionChangeCallback)
QEL_LP_REGISTER_(SelectCodecCallback, selectCodec, QelLocalParticipantSelectCodecCallback)
QEL_LP_REGISTER_(EncoderCreatedCallback, encoderCreated, QelLocalParticipantEncoderCallback)
QEL_LP_REGISTER_(EncoderDestroyedCallback, encoderDestroyed, QelLocalParticipantEncoderCallback)
QEL_LP_REGISTER_(DecoderCreatedCallback, decoderCreated, QelLocalParticipantDecoderCallback)
QEL_LP_REGISTER_(DecoderDestroyedCallback, decoderDestroyed, QelLocalParticipantDecoderCallback)
QEL_LP_REGISTER_(ReceivedMediaCallback, receivedMedia, QelLocalParticipantReceivedMediaCallback)
QEL_LP_REGISTER_(NetworkErrorCallback, networkError, QelLocalParticipantNetworkErrorCallback)
QEL_LP_REGISTER_(ReceivedRtpCallback, receivedRtp, QelLocalParticipantReceivedRtpCallback)
QEL_LP_REGISTER_(GenericDataReceivedCallback, genericDataReceived,
                 QelLocalParticipantGenericDataReceivedCallback)
QEL_LP_REGISTER_(RtpSessionConnectivityCheckFailedCallback, connectivityCheckFailed,
                 QelLocalParticipantConnectivityCheckFailedCallback)
