/*
 * Keeps the list of an ICE session's media streams together with what they share: credentials,
 * tie-breaker, STUN servers, address mappings and one pacing timer. A stream raises a wish for
 * ticks; the session counts the streams with a wish, keeps timer A armed while the count is above
 * zero and gives each tick to one stream in turn. Blocking phases start every stream, then wait on
 * a semaphore until each stream has reported or left. The session lock guards this state and is
 * taken before a tracker's lock; ticks and stops run outside it, under callback guards.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "QelIceInternal.h"
#include "QelIceMultimediaSession.h"
#include "QelIceTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelIceStaticAddressMap)

namespace
{

// Loaded in the timer callback without the session lock, hence atomic.
std::atomic<QelIceTickHook> g_tickHook{nullptr};

// RFC 5245 ice-chars.
const char kIceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every complete group of 6 random bits gives one ice-char.
QelString* StringConstructRandomIce(QelString* string, unsigned bits, QelAllocator* allocator)
{
    // Rounds up to whole characters, then to whole bytes. 24 bits give 4 characters from 3 bytes;
    // 128 bits give 22 characters, which use 132 bits and so need 17 bytes.
    unsigned chars = (bits + 5) / 6;
    unsigned bytes = (chars * 6 + 7) / 8;
    uint8_t random[64];
    // 64 bytes hold 512 bits, enough for 85 characters, so text has room for them and the
    // terminator.
    QEL_ASSERT(bytes <= sizeof random);
    if (!QelRandomGetBytes(random, bytes))
        return nullptr;
    char text[96];
    for (unsigned i = 0; i < chars; ++i)
    {
        unsigned value = 0;
        for (unsigned b = 0; b < 6; ++b)
        {
            // Bits are taken from the top of each byte down. Character 1 uses bits 6 to 11: the
            // two lowest bits of byte 0 followed by the four highest of byte 1.
            unsigned bit = i * 6 + b;
            value = value << 1 | ((random[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        // Six bits give 0 to 63 and the table has 64 characters, so each value maps to its own
        // character and none is favoured.
        text[i] = kIceChars[value];
    }
    text[chars] = '\0';
    return QelStringConstructCStr(string, text, allocator);
}

// Writes the result only on success. QelIceMultimediaSessionReset relies on this: it passes the
// live tie-breaker, which must keep its value on failure.
bool RandomTieBreaker(uint64_t* tieBreaker)
{
    uint8_t bytes[8];
    if (!QelRandomGetBytes(bytes, sizeof bytes))
        return false;
    uint64_t value = 0;
    for (uint8_t b : bytes)
        value = value << 8 | b;
    *tieBreaker = value;
    return true;
}

void IceSessionTimerExpiry(QelTimer* timer, void* data);

// A stream counts once towards streamTimerACount however many of its two wishes are on.
bool WantsTicks(const QelIceMediaStream* stream)
{
    return stream->wantAddressGatheringTimer || stream->wantConnectivityCheckingTimer;
}

// Under the lock: the count after a wish changed. True when the caller must
// stop timer A once the lock is released.
bool ChangeTimerA(QelIceMultimediaSession* session, QelIceMediaStream* stream, bool wantedBefore)
{
    bool wantedNow = WantsTicks(stream);
    // Turning on the checking wish while the gathering wish is on leaves this at true before and
    // after, so the count does not move.
    if (wantedNow == wantedBefore)
        return false;
    if (wantedNow)
    {
        // The stream itself is not counted yet, so the count must still be below the number of
        // live streams.
        QEL_ASSERT(session->streamTimerACount < session->streamCount);
        session->streamTimerACount++;
    }
    else
    {
        QEL_ASSERT(session->streamTimerACount > 0);
        session->streamTimerACount--;
    }
    if (session->streamTimerACount == 0)
        return true;
    // The timer may already be running for another stream. Starting it only when it is not pending
    // keeps the current interval from being begun anew.
    if (!QelTimerPending(&session->intervalTimer) &&
        !QelTimerStart(&session->intervalTimer, session->startTimeInterval))
        QEL_LOG_ERROR(QelIceLogCategory_(), "Error resetting ICE session interval timer");
    return false;
}

// Without the lock.
void StopTimerA(QelIceMultimediaSession* session)
{
    // Within the session's own timer callback, waiting for callbacks to end would mean waiting for
    // itself, so there the timer is only stopped.
    if (QelCallbackGuardInCallbackThread(&session->cbGuard))
        QelTimerStop(&session->intervalTimer);
    else
    {
        // Waits for a running tick and turns away later ones, then stops the timer. The guard is
        // reset afterwards, as otherwise no later tick could enter it.
        QelCallbackGuardStopCallbacks(&session->cbGuard);
        QelTimerStop(&session->intervalTimer);
        QelCallbackGuardReset(&session->cbGuard);
    }
    // A stream may have asked for ticks while the lock was released and
    // found the timer still pending; it must not be left without them.
    QelMutexLocker lock(&session->mutex);
    // A running timer callback is left out because it arms the timer itself at its end when the
    // count is above zero. An expiry turned away by the closed guard does not, which is one way to
    // reach this with streams still waiting.
    if (session->streamTimerACount > 0 && !QelTimerPending(&session->intervalTimer) &&
        !QelTimerIsInTimerCallback(&session->intervalTimer) &&
        !QelTimerStart(&session->intervalTimer, session->startTimeInterval))
        QEL_LOG_ERROR(QelIceLogCategory_(), "Error resetting ICE session interval timer");
}

// Changes one wish and the count in a single locked step. wish must point to one of the two timer
// flags of stream.
void SetWish(QelIceMultimediaSession* session, QelIceMediaStream* stream, bool* wish, bool want)
{
    bool stop;
    {
        QelMutexLocker lock(&session->mutex);
        // Setting a wish to the value it already has touches neither the count nor the timer.
        if (*wish == want)
            return;
        bool wantedBefore = WantsTicks(stream);
        *wish = want;
        stop = ChangeTimerA(session, stream, wantedBefore);
    }
    // Done after the lock is released: a running tick takes the session lock before it leaves the
    // guard, so waiting for it with the lock held could never end.
    if (stop)
        StopTimerA(session);
}

// Serves at most one stream per expiry, in turn, and then arms the timer again. With the default
// interval of 20 ms and three streams that want ticks, each gets one about every 60 ms.
void IceSessionTimerExpiry(QelTimer*, void* data)
{
    auto* session = static_cast<QelIceMultimediaSession*>(data);
    // Refused while StopTimerA or the destructor is stopping callbacks. The expiry then ends
    // without arming the timer.
    if (!QelCallbackGuardEnterCallback(&session->cbGuard))
        return;
    QelIceMediaStream* chosen = nullptr;
    bool gathering = false;
    {
        QelMutexLocker lock(&session->mutex);
        size_t size = QelVector_QelVoidPtrSize(&session->mediaStreams);
        if (session->streamTimerACount > 0 && size > 0)
        {
            for (size_t n = 0; n < size; ++n)
            {
                // Starts at the slot after the one served last and wraps round. With three slots
                // and streamTimerAIdx 1, the order is 1, 2, 0; serving slot 2 moves the index to
                // 0.
                size_t slot = (session->streamTimerAIdx + n) % size;
                QelIceMediaStream* stream = QelIceSessionStreamAt_(session, slot);
                // Slots of removed streams stay in the list as null.
                if (!stream || !WantsTicks(stream))
                    continue;
                session->streamTimerAIdx = static_cast<unsigned long>((slot + 1) % size);
                // Entered before the lock is released: a stream being stopped
                // waits for this tick, so no tick reaches a destroyed stream.
                if (QelCallbackGuardEnterCallback(&stream->cbGuard))
                {
                    chosen = stream;
                    // Read under the lock, so the choice of tick cannot change once it is
                    // released. Gathering wins when both wishes are on.
                    gathering = stream->wantAddressGatheringTimer;
                }
                // The turn is used up even if the stream's guard refused entry; the next stream
                // waits for the next expiry.
                break;
            }
        }
    }
    if (chosen)
    {
        // The hook runs before the tick, with the stream's guard entered and the lock released.
        if (QelIceTickHook hook = g_tickHook.load())
            hook(chosen, gathering);
        if (gathering)
            QelIceMediaStreamAddressGatheringTimer(chosen);
        else
            QelIceMediaStreamConnectivityCheckingTimer(chosen);
        // Must come after the tick, and only for a stream whose guard was entered, since this is
        // what lets a waiting stop go on.
        QelCallbackGuardLeaveCallback(&chosen->cbGuard);
    }
    {
        QelMutexLocker lock(&session->mutex);
        // The count is read again because the tick may have dropped the last wish. The interval is
        // read here too, so a changed setting applies from the next arming.
        if (session->streamTimerACount > 0 &&
            !QelTimerReset(&session->intervalTimer, session->startTimeInterval, nullptr))
            QEL_LOG_ERROR(QelIceLogCategory_(), "Error resetting ICE session interval timer");
    }
    // Left last, so that StopTimerA cannot reset the guard before this callback has finished with
    // the timer.
    QelCallbackGuardLeaveCallback(&session->cbGuard);
}

} // namespace

// A null hook turns the calls off.
void QelIceSetTickHookForTesting(QelIceTickHook hook)
{
    g_tickHook.store(hook);
}

// The caller holds the session lock and keeps index below the size of the list. The result is null
// for the slot of a stream that has left.
QelIceMediaStream* QelIceSessionStreamAt_(QelIceMultimediaSession* session, size_t index)
{
    return static_cast<QelIceMediaStream*>(*QelVector_QelVoidPtrAt(&session->mediaStreams, index));
}

// ---------------------------------------------------------------- static mappings
QelIceStaticAddressMap* QelIceStaticAddressMapConstruct(QelIceStaticAddressMap* map,
                                                        const QelTransportAddress* localAddress,
                                                        const QelTransportAddress* mappedAddress)
{
    // On failure nothing remains constructed, so the caller must not destruct the map.
    if (!QelTransportAddressConstructCopy(&map->localAddress, localAddress))
        return nullptr;
    if (!QelTransportAddressConstructCopy(&map->mappedAddress, mappedAddress))
    {
        QelTransportAddressDestruct(&map->localAddress);
        return nullptr;
    }
    return map;
}

QelIceStaticAddressMap* QelIceStaticAddressMapConstructCopy(QelIceStaticAddressMap* map,
                                                            const QelIceStaticAddressMap* source)
{
    return QelIceStaticAddressMapConstruct(map, &source->localAddress, &source->mappedAddress);
}

// Builds a full copy first, so a failed copy leaves map as it was.
QelIceStaticAddressMap* QelIceStaticAddressMapAssign(QelIceStaticAddressMap* map,
                                                     const QelIceStaticAddressMap* source)
{
    if (map == source)
        return map;
    QelIceStaticAddressMap copy;
    if (!QelIceStaticAddressMapConstructCopy(&copy, source))
        return nullptr;
    QelIceStaticAddressMapDestruct(map);
    // Moves the copy's contents into map byte by byte. Ownership goes with them, which is why copy
    // is not destructed.
    std::memcpy(static_cast<void*>(map), &copy, sizeof copy);
    return map;
}

void QelIceStaticAddressMapDestruct(QelIceStaticAddressMap* map)
{
    QelTransportAddressDestruct(&map->mappedAddress);
    QelTransportAddressDestruct(&map->localAddress);
}

namespace
{
// Orders maps by their local address alone: transport name, then address family, then IP octets.
// The mapped address and the port play no part, so two maps for the same transport and IP compare
// equal even when they map to different addresses.
int CompareLocal(const QelIceStaticAddressMap* a, const QelIceStaticAddressMap* b)
{
    const char* na = QelTransportGetName(QelTransportAddressGetTransport(&a->localAddress));
    const char* nb = QelTransportGetName(QelTransportAddressGetTransport(&b->localAddress));
    // A missing transport name sorts as an empty one.
    int byName = std::strcmp(na ? na : "", nb ? nb : "");
    if (byName != 0)
        return byName;
    const QelSocketAddress* sa = QelTransportAddressGetAddress(&a->localAddress);
    const QelSocketAddress* sb = QelTransportAddressGetAddress(&b->localAddress);
    // A map without a socket address sorts before one that has it, 0 - 1 giving -1; two without
    // compare equal.
    if (!sa || !sb)
        return (sa != nullptr) - (sb != nullptr);
    if (sa->ipAddress.family != sb->ipAddress.family)
        return sa->ipAddress.family < sb->ipAddress.family ? -1 : 1;
    // All 16 octets are compared whatever the family.
    return std::memcmp(sa->ipAddress.octets, sb->ipAddress.octets, 16);
}
} // namespace

// Uses the same comparison as Less, so two maps are equal exactly when neither is less than the
// other.
bool QelIceStaticAddressMapEqual(const QelIceStaticAddressMap* a, const QelIceStaticAddressMap* b)
{
    return CompareLocal(a, b) == 0;
}

bool QelIceStaticAddressMapLess(const QelIceStaticAddressMap* a, const QelIceStaticAddressMap* b)
{
    return CompareLocal(a, b) < 0;
}

// Returns a pointer into the map, valid only as long as the map is neither destructed nor assigned
// to.
const QelTransportAddress* QelIceStaticAddressMapGetLocalAddress(const QelIceStaticAddressMap* map)
{
    return &map->localAddress;
}

const QelTransportAddress* QelIceStaticAddressMapGetMappedAddress(const QelIceStaticAddressMap* map)
{
    return &map->mappedAddress;
}

// ---------------------------------------------------------------- configuration
QelIceConfiguration* QelIceConfigurationConstruct(QelIceConfiguration* config,
                                                  QelAllocator* allocator)
{
    // The defaults set here match those of QelIceMultimediaSessionConstruct, so a session that is
    // given an untouched configuration behaves like one that was given none.
    QelVector_QelIceStaticAddressMapConstructDefault(&config->staticAddressMaps, allocator);
    config->staticAddressMappingCallback = nullptr;
    config->staticAddressMappingData = nullptr;
    config->useInterfacePrimaryPriority = false;
    config->useNat64PrefixDiscovery = true;
    return config;
}

namespace
{
// None of these copies can fail, so callers run them after the vector copy, which can. The
// callback's data is copied as a bare pointer and stays the property of whoever set it.
void CopyConfigurationScalars(QelIceConfiguration* config, const QelIceConfiguration* source)
{
    config->staticAddressMappingCallback = source->staticAddressMappingCallback;
    config->staticAddressMappingData = source->staticAddressMappingData;
    config->useInterfacePrimaryPriority = source->useInterfacePrimaryPriority;
    config->useNat64PrefixDiscovery = source->useNat64PrefixDiscovery;
}
} // namespace

QelIceConfiguration* QelIceConfigurationConstructCopy(QelIceConfiguration* config,
                                                      const QelIceConfiguration* source)
{
    if (!QelVector_QelIceStaticAddressMapConstructCopy(&config->staticAddressMaps,
                                                       &source->staticAddressMaps))
        return nullptr;
    CopyConfigurationScalars(config, source);
    return config;
}

QelIceConfiguration* QelIceConfigurationAssign(QelIceConfiguration* config,
                                               const QelIceConfiguration* source)
{
    // When this fails, the callback and the flags still have their old values.
    if (!QelVector_QelIceStaticAddressMapAssign(&config->staticAddressMaps,
                                                &source->staticAddressMaps))
        return nullptr;
    CopyConfigurationScalars(config, source);
    return config;
}

void QelIceConfigurationDestruct(QelIceConfiguration* config)
{
    QelVector_QelIceStaticAddressMapDestruct(&config->staticAddressMaps);
}

void QelIceConfigurationSetStaticAddressMappingCallback(QelIceConfiguration* config,
                                                        QelIceStaticAddressMappingCallback callback,
                                                        void* data)
{
    config->staticAddressMappingCallback = callback;
    config->staticAddressMappingData = data;
}

// Replaces the whole list with a copy; maps stays with the caller.
bool QelIceConfigurationSetAddressMap(QelIceConfiguration* config,
                                      const QelVector_QelIceStaticAddressMap* maps)
{
    return QelVector_QelIceStaticAddressMapAssign(&config->staticAddressMaps, maps) != nullptr;
}

// The result points into config, so a later SetAddressMap changes what the caller sees through it.
const QelVector_QelIceStaticAddressMap*
QelIceConfigurationGetAddressMap(const QelIceConfiguration* config)
{
    return &config->staticAddressMaps;
}

void QelIceConfigurationUseInterfacePrimaryPriority(QelIceConfiguration* config, bool use)
{
    config->useInterfacePrimaryPriority = use;
}

bool QelIceConfigurationGetUseInterfacePrimaryPriority(const QelIceConfiguration* config)
{
    return config->useInterfacePrimaryPriority;
}

void QelIceConfigurationUseNat64PrefixDiscovery(QelIceConfiguration* config, bool use)
{
    config->useNat64PrefixDiscovery = use;
}

bool QelIceConfigurationGetUseNat64PrefixDiscovery(const QelIceConfiguration* config)
{
    return config->useNat64PrefixDiscovery;
}

// ---------------------------------------------------------------- session
QelIceMultimediaSession* QelIceMultimediaSessionConstruct(QelIceMultimediaSession* session,
                                                          QelTimerManager* timerManager,
                                                          QelAllocator* allocator)
{
    // Builds the parts in order and undoes them in reverse when one fails. After a null return
    // there is nothing to destruct.
    if (!QelMutexConstruct(&session->mutex))
        return nullptr;
    if (!QelCallbackGuardConstruct(&session->cbGuard, allocator))
    {
        QelMutexDestruct(&session->mutex);
        return nullptr;
    }
    // Only prepares the timer. It is first armed when a stream raises a wish, so no expiry can see
    // the fields that are set further down.
    QelTimerConstruct(&session->intervalTimer, IceSessionTimerExpiry, session, timerManager);
    QelVector_QelVoidPtrConstructDefault(&session->mediaStreams, allocator);
    QelVector_QelIceStaticAddressMapConstructDefault(&session->staticAddressMaps, allocator);
    session->staticAddressMappingCallback = nullptr;
    session->staticAddressMappingData = nullptr;
    session->useInterfacePrimaryPriority = false;
    session->useNat64PrefixDiscovery = true;
    // ok carries the first failure past the remaining steps. Each step that fails destructs the
    // strings built before it, and the block after them undoes the rest.
    bool ok = StringConstructRandomIce(&session->localUfrag, 24, allocator) != nullptr;
    if (ok && !StringConstructRandomIce(&session->localPassword, 128, allocator))
    {
        QelStringDestruct(&session->localUfrag);
        ok = false;
    }
    if (ok && !RandomTieBreaker(&session->tieBreaker))
    {
        QelStringDestruct(&session->localPassword);
        QelStringDestruct(&session->localUfrag);
        ok = false;
    }
    if (!ok)
    {
        QelVector_QelIceStaticAddressMapDestruct(&session->staticAddressMaps);
        QelVector_QelVoidPtrDestruct(&session->mediaStreams);
        QelTimerDestruct(&session->intervalTimer);
        QelCallbackGuardDestruct(&session->cbGuard);
        QelMutexDestruct(&session->mutex);
        return nullptr;
    }
    session->timerManager = timerManager;
    session->allocator = allocator;
    // The interval between two ticks of timer A, each of which serves one stream.
    session->startTimeInterval = QelTimeMsecs(20);
    session->keepaliveTimeInterval = QelTimeSecs(15);
    session->cleanupWaitingTime = QelTimeSecs(10);
    // While this is false, stunServerAddresses is not constructed and must be neither read nor
    // destructed.
    session->haveStunServer = false;
    session->haveV4StunServer = false;
    session->haveV6StunServer = false;
    QelSocketAddressConstructDefault(&session->v4StunServer);
    QelSocketAddressConstructDefault(&session->v6StunServer);
    session->offerer = false;
    session->haveOfferer = false;
    // Counts the live streams. The size of mediaStreams can be larger, because it includes the
    // emptied slots.
    session->streamCount = 0;
    session->streamTimerACount = 0;
    session->streamTimerAIdx = 0;
    session->peerReflexiveCount = 0;
    // List of the blocking phases now running, linked through their trackers.
    session->trackers = nullptr;
    return session;
}

void QelIceMultimediaSessionDestruct(QelIceMultimediaSession* session)
{
    // Comes first so that a running tick ends and no new one starts while the state it uses is
    // taken down.
    QelCallbackGuardStopCallbacks(&session->cbGuard);
    if (session->haveStunServer)
        QelHostDestruct(&session->stunServerAddresses);
    QelStringDestruct(&session->localPassword);
    QelStringDestruct(&session->localUfrag);
    QelVector_QelIceStaticAddressMapDestruct(&session->staticAddressMaps);
    // Frees only the list of pointers; the streams themselves are not destructed here.
    QelVector_QelVoidPtrDestruct(&session->mediaStreams);
    QelTimerDestruct(&session->intervalTimer);
    QelCallbackGuardDestruct(&session->cbGuard);
    QelMutexDestruct(&session->mutex);
}

// Replaces ufrag, password and tie-breaker together or not at all. The strings are made before the
// lock is taken, so ticks do not wait for them.
bool QelIceMultimediaSessionReset(QelIceMultimediaSession* session)
{
    QelString ufrag;
    QelString password;
    bool haveUfrag = StringConstructRandomIce(&ufrag, 24, session->allocator) != nullptr;
    bool havePassword =
        haveUfrag && StringConstructRandomIce(&password, 128, session->allocator) != nullptr;
    bool ok = false;
    {
        QelMutexLocker lock(&session->mutex);
        // The tie-breaker is the last step that can fail, as the swaps after it cannot. A failure
        // therefore leaves the session with all its old values.
        if (havePassword && RandomTieBreaker(&session->tieBreaker))
        {
            QelStringSwap(&ufrag, &session->localUfrag);
            QelStringSwap(&password, &session->localPassword);
            // Marks the role as not set; offerer keeps its old value, which means nothing until
            // SetOfferer is called again.
            session->haveOfferer = false;
            ok = true;
        }
    }
    // After a successful swap these locals hold the old strings, otherwise the new ones that went
    // unused. Both cases need destructing.
    if (havePassword)
        QelStringDestruct(&password);
    if (haveUfrag)
        QelStringDestruct(&ufrag);
    return ok;
}

// Looks up the server and keeps the first address of each family. The lookup runs under the
// session lock, so ticks and other session calls wait until it returns.
bool QelIceMultimediaSessionSetStunServer(QelIceMultimediaSession* session, const char* name,
                                          uint16_t port)
{
    QelMutexLocker lock(&session->mutex);
    // The old server goes before the lookup starts, so after a failed call the session has no STUN
    // server at all.
    if (session->haveStunServer)
    {
        QelHostDestruct(&session->stunServerAddresses);
        session->haveStunServer = false;
    }
    session->haveV4StunServer = false;
    session->haveV6StunServer = false;
    // 3478 is the standard STUN port.
    if (port == 0)
        port = 3478;
    QelHostRequestResultStatus status = QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
    if (!QelHostConstruct(&session->stunServerAddresses, name, port, 0, session->allocator,
                          &status))
    {
        QEL_LOG_DEBUG(QelIceLogCategory_(), "Name resolution of STUN server %s:%d failed: %s", name,
                      port, QelHostRequestResultStatusStr(status));
        return false;
    }
    size_t count = QelHostGetNumAddrs(&session->stunServerAddresses);
    // Stops as soon as both families are found. For the results v6 A, v6 B, v4 C it keeps A and C.
    for (size_t i = 0; i < count && !(session->haveV4StunServer && session->haveV6StunServer); ++i)
    {
        const QelSocketAddress* address = QelHostGetAddr(&session->stunServerAddresses, i);
        if (address->ipAddress.family == QEL_IPADDRESSFAMILY_IPV4 && !session->haveV4StunServer)
        {
            session->v4StunServer = *address;
            session->haveV4StunServer = true;
        }
        else if (address->ipAddress.family == QEL_IPADDRESSFAMILY_IPV6 &&
                 !session->haveV6StunServer)
        {
            session->v6StunServer = *address;
            session->haveV6StunServer = true;
        }
    }
    // Reached when the lookup succeeded without giving an address of either family. The host
    // object is destructed here because haveStunServer is still false and nobody else would do it.
    if (!session->haveV4StunServer && !session->haveV6StunServer)
    {
        QEL_LOG_DEBUG(QelIceLogCategory_(),
                      "Name resolution of STUN server %s:%d returned no addresses.", name, port);
        QelHostDestruct(&session->stunServerAddresses);
        return false;
    }
    session->haveStunServer = true;
    return true;
}

bool QelIceMultimediaSessionSetConfiguration(QelIceMultimediaSession* session,
                                             const QelIceConfiguration* configuration)
{
    QelMutexLocker lock(&session->mutex);
    // The only step that can fail runs first, so a failed call leaves the session's settings
    // unchanged.
    if (!QelVector_QelIceStaticAddressMapAssign(&session->staticAddressMaps,
                                                &configuration->staticAddressMaps))
        return false;
    session->staticAddressMappingCallback = configuration->staticAddressMappingCallback;
    session->staticAddressMappingData = configuration->staticAddressMappingData;
    session->useInterfacePrimaryPriority = configuration->useInterfacePrimaryPriority;
    session->useNat64PrefixDiscovery = configuration->useNat64PrefixDiscovery;
    return true;
}

// A timer already armed keeps its old interval; the new value is used from the next arming.
bool QelIceMultimediaSessionSetStartTimeInterval(QelIceMultimediaSession* session, QelTime ns)
{
    QelMutexLocker lock(&session->mutex);
    session->startTimeInterval = ns;
    return true;
}

bool QelIceMultimediaSessionSetKeepaliveTimeInterval(QelIceMultimediaSession* session, QelTime ns)
{
    QelMutexLocker lock(&session->mutex);
    session->keepaliveTimeInterval = ns;
    return true;
}

bool QelIceMultimediaSessionSetCleanupWaitingTime(QelIceMultimediaSession* session, QelTime ns)
{
    QelMutexLocker lock(&session->mutex);
    session->cleanupWaitingTime = ns;
    return true;
}

bool QelIceMultimediaSessionSetOfferer(QelIceMultimediaSession* session, bool offerer)
{
    QelMutexLocker lock(&session->mutex);
    // offerer counts only together with haveOfferer, which tells a role of false from one that was
    // never set.
    session->offerer = offerer;
    session->haveOfferer = true;
    return true;
}

QelAllocator* QelIceMultimediaSessionGetAllocator(QelIceMultimediaSession* session)
{
    return session->allocator;
}

bool QelIceMultimediaSessionAddMediaStream(QelIceMultimediaSession* session,
                                           QelIceMediaStream* stream)
{
    QelMutexLocker lock(&session->mutex);
    QelVector_QelVoidPtr* streams = &session->mediaStreams;
    size_t size = QelVector_QelVoidPtrSize(streams);
    // Grows the list ahead of the push, doubling it: 2, 4, 8 and so on.
    if (size == QelVector_QelVoidPtrCapacity(streams) &&
        !QelVector_QelVoidPtrReserve(streams, size == 0 ? 2 : size * 2))
        return false;
    QelVoidPtr pointer = stream;
    if (!QelVector_QelVoidPtrPushBack(streams, &pointer))
        return false;
    // Written only after the push has succeeded. The slot is the size before the push, so the
    // first stream gets 0. Emptied slots are not used again.
    stream->session = session;
    stream->streamIdx = static_cast<unsigned long>(size);
    session->streamCount++;
    return true;
}

// The stream's timer wishes must be off by now: this call lowers streamCount but does not touch
// streamTimerACount.
void QelIceMultimediaSessionRemoveMediaStream(QelIceMultimediaSession* session,
                                              QelIceMediaStream* stream)
{
    QelMutexLocker lock(&session->mutex);
    QEL_ASSERT(stream->streamIdx < QelVector_QelVoidPtrSize(&session->mediaStreams));
    QEL_ASSERT(QelIceSessionStreamAt_(session, stream->streamIdx) == stream);
    QEL_ASSERT(session->streamCount > 0);
    *QelVector_QelVoidPtrAt(&session->mediaStreams, stream->streamIdx) = nullptr;
    session->streamCount--;
    // A blocking phase may still be waiting for this stream. Without this report its semaphore
    // would not be released.
    QelIceSessionStreamLeftPhases_(session, stream);
}

void QelIceMultimediaSessionWantAddressGatheringTimer(QelIceMultimediaSession* session,
                                                      QelIceMediaStream* stream, bool want)
{
    // The flag's address is taken here, but SetWish reads and writes it only under the lock.
    SetWish(session, stream, &stream->wantAddressGatheringTimer, want);
}

void QelIceMultimediaSessionWantConnectivityCheckingTimer(QelIceMultimediaSession* session,
                                                          QelIceMediaStream* stream, bool want)
{
    SetWish(session, stream, &stream->wantConnectivityCheckingTimer, want);
}

void QelIceMultimediaSessionWantCheckFoundation(QelIceMultimediaSession* session,
                                                QelIceMediaStream* stream, bool want)
{
    // No tick depends on this wish, so there is no count to adjust and no timer to stop.
    QelMutexLocker lock(&session->mutex);
    stream->wantCheckFoundation = want;
}

// True when no wanting stream in an earlier slot has the foundation. If the streams in slots 0 and
// 2 both have it, slot 2 gets false and slot 0 gets true; later slots are not asked.
bool QelIceMultimediaSessionStreamIsFirstWithCheckFoundation(QelIceMultimediaSession* session,
                                                             QelIceMediaStream* stream,
                                                             const char* localFoundation,
                                                             const char* remoteFoundation)
{
    QEL_ASSERT(stream->session == session);
    QelMutexLocker lock(&session->mutex);
    size_t size = QelVector_QelVoidPtrSize(&session->mediaStreams);
    for (size_t i = 0; i < size; ++i)
    {
        QelIceMediaStream* other = QelIceSessionStreamAt_(session, i);
        // Tested before the wish, so the search ends at the stream itself whether or not it wants
        // foundations.
        if (other == stream)
            return true;
        if (other && other->wantCheckFoundation &&
            QelIceMediaStreamHasCheckFoundation(other, localFoundation, remoteFoundation))
            return false;
    }
    // Not reached while stream is in the session's list, since the loop returns at its slot.
    QEL_ASSERT(false);
    return true;
}

void QelIceMultimediaSessionUnfreezeCheckFoundation(QelIceMultimediaSession* session,
                                                    QelIceMediaStream* stream,
                                                    const char* localFoundation,
                                                    const char* remoteFoundation)
{
    QEL_ASSERT(stream->session == session);
    QelMutexLocker lock(&session->mutex);
    size_t size = QelVector_QelVoidPtrSize(&session->mediaStreams);
    for (size_t i = 0; i < size; ++i)
    {
        QelIceMediaStream* other = QelIceSessionStreamAt_(session, i);
        // Unlike the search for the first stream, this covers the slots on both sides of stream.
        // The stream itself is left out and has to unfreeze its own checks.
        if (other && other != stream && other->wantCheckFoundation)
            QelIceMediaStreamUnfreezeCheckFoundation(other, localFoundation, remoteFoundation);
    }
}

namespace
{

// What is compared and logged for one component. The text buffers are its own, but the three
// pointers can lead into the candidate addresses and the transport, so a view is to be used only
// while the session lock is held.
struct SelectedView
{
    const char* localFoundation;
    const char* remoteFoundation;
    const char* transportName;
    char localText[2 * QEL_SOCKETADDRESS_STRING_SIZE];
    char remoteText[2 * QEL_SOCKETADDRESS_STRING_SIZE];
};

// False when there is nothing to compare: no selected pair, no valid pair behind it, or a remote
// address without a foundation. The view is then not filled in.
bool ViewSelected(QelIceComponent* component, SelectedView* view)
{
    QelIceCandidatePair* pair = component->selected;
    if (!pair || !pair->validPair)
        return false;
    // Taken from the valid pair, not from the selected pair itself, as the two may name different
    // candidates.
    const QelTransportAddress* local = &pair->validPair->localCandidate->address;
    const QelTransportAddress* remote = &pair->validPair->remoteCandidate->address;
    if (!QelTransportAddressGetFoundation(remote))
        return false;
    view->localFoundation = QelIceFoundationText(local);
    view->remoteFoundation = QelIceFoundationText(remote);
    QelTransport* transport = QelTransportAddressGetTransport(local);
    view->transportName = transport ? QelTransportGetName(transport) : "";
    QelIceAddressText(local, view->localText, sizeof view->localText);
    QelIceAddressText(remote, view->remoteText, sizeof view->remoteText);
    return true;
}

// Two views match when both foundations are equal, when both remote foundations begin with '*', or
// when both local ones begin with 'P' and contain a '*'. With locals P1* and P2* the views match
// whatever the remotes are.
bool Matches(const SelectedView& a, const SelectedView& b)
{
    if (!std::strcmp(a.localFoundation, b.localFoundation) &&
        !std::strcmp(a.remoteFoundation, b.remoteFoundation))
        return true;
    if (a.remoteFoundation[0] == '*' && b.remoteFoundation[0] == '*')
        return true;
    return a.localFoundation[0] == 'P' && b.localFoundation[0] == 'P' &&
           std::strchr(a.localFoundation, '*') && std::strchr(b.localFoundation, '*');
}

} // namespace

void QelIceMultimediaSessionCompareSelectedFoundations(QelIceMultimediaSession* session,
                                                       QelIceMediaStream* stream)
{
    // The comparison has no effect other than its warnings, so without a listener the whole walk
    // is skipped.
    if (!QelLogHasListener(QEL_LOG_LEVEL_WARNING, QelIceLogCategory_()))
        return;
    QelMutexLocker lock(&session->mutex);
    size_t size = QelVector_QelVoidPtrSize(&session->mediaStreams);
    for (unsigned long c1 = 1; c1 <= stream->numComponents; ++c1)
    {
        SelectedView mine;
        if (!ViewSelected(QelIceComponentOf_(stream, c1), &mine))
            continue;
        for (size_t i = 0; i < size; ++i)
        {
            QelIceMediaStream* other = QelIceSessionStreamAt_(session, i);
            if (!other)
                continue;
            for (unsigned long c2 = 1; c2 <= other->numComponents; ++c2)
            {
                SelectedView theirs;
                // Only the component itself is left out; other components of the same stream are
                // compared too. If components 1 and 2 of the stream differ, the warning appears
                // twice, once from each side.
                if ((other == stream && c2 == c1) ||
                    !ViewSelected(QelIceComponentOf_(other, c2), &theirs) || Matches(mine, theirs))
                    continue;
                QEL_LOG_WARNING(QelIceLogCategory_(),
                                "ICE multimedia session %p stream %lu (%p) component %lu selected "
                                "candidate pair %s/%s (%s %s -> %s) does not match stream %lu (%p) "
                                "component %lu selected candidate pair %s/%s (%s %s -> %s).",
                                static_cast<void*>(session), stream->streamIdx,
                                static_cast<void*>(stream), c1, mine.localFoundation,
                                mine.remoteFoundation, mine.transportName, mine.localText,
                                mine.remoteText, other->streamIdx, static_cast<void*>(other), c2,
                                theirs.localFoundation, theirs.remoteFoundation,
                                theirs.transportName, theirs.localText, theirs.remoteText);
            }
        }
    }
}

// Gives the index of address in the first stream that knows it, or else the largest seen value of
// all streams. If three streams without a match report 2, 3 and 1, the index is 3; with no streams
// it is 0.
bool QelIceMultimediaSessionGetAddressIndex(QelIceMultimediaSession* session,
                                            const QelTransportAddress* address,
                                            unsigned long* index)
{
    QelMutexLocker lock(&session->mutex);
    unsigned long next = 0;
    size_t size = QelVector_QelVoidPtrSize(&session->mediaStreams);
    for (size_t i = 0; i < size; ++i)
    {
        QelIceMediaStream* stream = QelIceSessionStreamAt_(session, i);
        if (!stream)
            continue;
        unsigned long found = 0;
        unsigned long seen = 0;
        // found is used only when this returns true, while seen also counts for streams without a
        // match.
        bool have = QelIceMediaStreamGetAddressIndex(stream, address, &found, &seen);
        if (seen > next)
            next = seen;
        if (have)
        {
            *index = found;
            return true;
        }
    }
    *index = next;
    return true;
}

// ---------------------------------------------------------------- blocking phases
struct QelIceSessionPhaseTracker
{
    // Guards the report counters, the result and the waiting list. The next pointer belongs to the
    // session's list and is guarded by the session lock.
    QelMutex mutex;
    QelSemaphore semaphore;
    // Number of live streams when the phase began. Streams added later are neither started nor
    // waited for.
    unsigned long expected;
    unsigned long reported;
    // Starts as true and drops to false with the first failed report; nothing raises it again.
    bool result;
    QelVector_QelVoidPtr waiting; // streams that have not reported yet
    QelIceSessionPhaseTracker* next;
};

namespace
{

// Under the tracker mutex: counts stream's report once.
void TrackerCount(QelIceSessionPhaseTracker* tracker, QelIceMediaStream* stream, bool success)
{
    QelVoidPtr* begin = QelVector_QelVoidPtrBegin(&tracker->waiting);
    QelVoidPtr* end = QelVector_QelVoidPtrEnd(&tracker->waiting);
    for (QelVoidPtr* p = begin; p != end; ++p)
        if (*p == stream)
        {
            QelVector_QelVoidPtrErase(&tracker->waiting, p);
            if (!success)
                tracker->result = false;
            // Released once, by the last report expected, whatever the results were. With three
            // streams that report true, false and true, the third call releases it and the phase
            // returns false.
            if (++tracker->reported == tracker->expected)
                QelSemaphoreRelease_(&tracker->semaphore);
            return;
        }
}

void SessionSynchronousPhaseTrackerAddressGatheringProgress(QelIceMediaStream* stream, bool done,
                                                            bool allComponentsValid, void* data)
{
    // Progress reports must not use up the stream's single report.
    if (!done)
        return;
    auto* tracker = static_cast<QelIceSessionPhaseTracker*>(data);
    QelMutexLocker lock(&tracker->mutex);
    TrackerCount(tracker, stream, allComponentsValid);
}

void SessionSynchronousPhaseTrackerConnectivityCheckingComplete(QelIceMediaStream* stream,
                                                                bool success, void* data)
{
    auto* tracker = static_cast<QelIceSessionPhaseTracker*>(data);
    QelMutexLocker lock(&tracker->mutex);
    TrackerCount(tracker, stream, success);
}

// What differs between the two blocking phases.
struct PhaseOps
{
    const char* function; // named in the log records
    // Runs with the session lock held, unlike the two stop functions.
    bool (*start)(QelIceMediaStream* stream, QelIceSessionPhaseTracker* tracker);
    bool (*stopAtLimit)(QelIceMediaStream* stream);   // time limit reached
    bool (*stopAfterFail)(QelIceMediaStream* stream); // another stream failed to start
};

// Gathering is stopped in the same way in both cases; only checking tells them apart.
const PhaseOps kGatheringPhase = {
    "QelIceMultimediaSessionDoAddressGathering",
    [](QelIceMediaStream* stream, QelIceSessionPhaseTracker* tracker)
    {
        return QelIceMediaStreamStartAddressGathering(
            stream, SessionSynchronousPhaseTrackerAddressGatheringProgress, tracker);
    },
    QelIceMediaStreamStopAddressGathering,
    QelIceMediaStreamStopAddressGathering,
};

const PhaseOps kCheckingPhase = {
    "QelIceMultimediaSessionDoConnectivityChecking",
    [](QelIceMediaStream* stream, QelIceSessionPhaseTracker* tracker)
    {
        return QelIceMediaStreamStartConnectivityChecking(
            stream, SessionSynchronousPhaseTrackerConnectivityCheckingComplete, tracker);
    },
    // Nominates the best confirmed pair at once.
    QelIceMediaStreamStopConnectivityChecking,
    QelIceMediaStreamStopConnectivityCheckingNow,
};

// Logs under the name of the public function that was called, not that of the shared helper.
void PhaseLogError(const PhaseOps* ops, const char* message)
{
    if (QelLogHasListener_(QEL_LOG_LEVEL_ERROR, QelIceLogCategory_()))
        QelLogDo_(QEL_LOG_LEVEL_ERROR, QelIceLogCategory_(), __FILE__, __LINE__, ops->function,
                  message);
}

// Applies stop to the streams of slots below endSlot, each inside its guard
// and outside the lock (stopping waits for endpoint callbacks that take the
// lock).
void MultimediaSessionStopPhase(QelIceMultimediaSession* session,
                                bool (*stop)(QelIceMediaStream* stream), size_t endSlot = SIZE_MAX)
{
    // Remembers the streams whose guards were entered, as the list of the session may change once
    // the lock is released.
    QelVector_QelVoidPtr entered;
    QelVector_QelVoidPtrConstructDefault(&entered, session->allocator);
    {
        QelMutexLocker lock(&session->mutex);
        // endSlot itself is not included: 2 stops the streams in slots 0 and 1, and 0 stops none.
        // The default covers the whole list.
        size_t size = std::min(QelVector_QelVoidPtrSize(&session->mediaStreams), endSlot);
        for (size_t i = 0; i < size; ++i)
        {
            QelIceMediaStream* stream = QelIceSessionStreamAt_(session, i);
            // A stream that is already stopping its callbacks refuses entry and is passed over.
            if (!stream || !QelCallbackGuardEnterCallback(&stream->cbGuard))
                continue;
            QelVoidPtr pointer = stream;
            if (!QelVector_QelVoidPtrPushBack(&entered, &pointer))
                QelCallbackGuardLeaveCallback(&stream->cbGuard);
        }
    }
    for (size_t i = 0; i < QelVector_QelVoidPtrSize(&entered); ++i)
    {
        auto* stream = static_cast<QelIceMediaStream*>(*QelVector_QelVoidPtrAt(&entered, i));
        stop(stream);
        // Keeps entries and leaves in balance. Until this call, a thread that destroys the stream
        // has to wait.
        QelCallbackGuardLeaveCallback(&stream->cbGuard);
    }
    QelVector_QelVoidPtrDestruct(&entered);
}

// Lives on the stack of RunBlockingPhase, so the timer that points to it must be destructed before
// that function returns.
struct PhaseRun
{
    QelIceMultimediaSession* session;
    const PhaseOps* ops;
};

// Does not wake the waiting thread itself. The wait ends when the stopped streams have reported,
// so the call can last somewhat longer than its limit.
void PhaseTimeLimitExpired(QelTimer*, void* data)
{
    auto* run = static_cast<PhaseRun*>(data);
    MultimediaSessionStopPhase(run->session, run->ops->stopAtLimit);
}

// Walks the links rather than the nodes, so the head needs no special case. A tracker that was
// never linked is not found and nothing happens, which the early failure path relies on.
void UnlinkTracker(QelIceMultimediaSession* session, QelIceSessionPhaseTracker* tracker)
{
    QelMutexLocker lock(&session->mutex);
    for (QelIceSessionPhaseTracker** p = &session->trackers; *p; p = &(*p)->next)
        if (*p == tracker)
        {
            *p = tracker->next;
            return;
        }
}

} // namespace

// Called with the session lock held, which keeps the tracker list and the trackers in it alive
// during the walk. A tracker that was not waiting for the stream ignores the report.
void QelIceSessionStreamLeftPhases_(QelIceMultimediaSession* session, QelIceMediaStream* stream)
{
    for (QelIceSessionPhaseTracker* t = session->trackers; t; t = t->next)
    {
        QelMutexLocker lock(&t->mutex);
        TrackerCount(t, stream, false);
    }
}

namespace
{

// Starts the phase on every stream and waits until each has reported (or left).
bool RunBlockingPhase(QelIceMultimediaSession* session, QelTime timeLimit, const PhaseOps* ops)
{
    // Lives on this thread's stack. Before returning, each path has to take it off the session's
    // list and be done with its reporters.
    QelIceSessionPhaseTracker tracker;
    bool trackerOk = QelMutexConstruct(&tracker.mutex) != nullptr;
    if (trackerOk && !QelSemaphoreConstruct_(&tracker.semaphore, 0))
    {
        QelMutexDestruct(&tracker.mutex);
        trackerOk = false;
    }
    if (!trackerOk)
    {
        PhaseLogError(ops, "Could not construct tracker");
        return false;
    }
    QelVector_QelVoidPtrConstructDefault(&tracker.waiting, session->allocator);
    tracker.reported = 0;
    tracker.result = true;
    tracker.next = nullptr;
    auto destroyTracker = [&tracker]()
    {
        QelVector_QelVoidPtrDestruct(&tracker.waiting);
        QelSemaphoreDestruct_(&tracker.semaphore);
        QelMutexDestruct(&tracker.mutex);
    };

    QelTimer timer;
    PhaseRun run = {session, ops};
    // An infinite limit means that no timer is made and only the streams' reports end the wait.
    bool haveTimer = timeLimit != QEL_TIME_INFINITE;
    if (haveTimer && !QelTimerConstruct(&timer, PhaseTimeLimitExpired, &run, session->timerManager))
    {
        PhaseLogError(ops, "Could not construct timer");
        destroyTracker();
        return false;
    }

    bool started = true;
    size_t failedSlot = 0;
    {
        QelMutexLocker lock(&session->mutex);
        // Taken under the same lock as the waiting list, so the two agree and no stream can join
        // or leave in between.
        tracker.expected = session->streamCount;
        size_t size = QelVector_QelVoidPtrSize(&session->mediaStreams);
        for (size_t i = 0; i < size; ++i)
        {
            QelVoidPtr stream = QelIceSessionStreamAt_(session, i);
            if (stream && !QelVector_QelVoidPtrPushBack(&tracker.waiting, &stream))
                started = false;
        }
        // With no streams there would be no last report to release the semaphore, so the call
        // fails instead of waiting.
        if (session->streamCount == 0)
            started = false;
        if (started)
        {
            // Linked before the first start, so that a stream leaving from then on is counted as a
            // failed report.
            tracker.next = session->trackers;
            session->trackers = &tracker;
            for (size_t i = 0; i < size; ++i)
            {
                QelIceMediaStream* stream = QelIceSessionStreamAt_(session, i);
                if (!stream)
                    continue;
                // All streams are on the waiting list by now, so one that reports from inside its
                // start is counted and cannot end the phase too early: the expected total is
                // already fixed.
                if (ops->start(stream, &tracker))
                    continue;
                // Stays 0 when the failure came before any start, and then no stream is stopped.
                failedSlot = i;
                started = false;
                break;
            }
        }
    }
    if (!started)
    {
        // The streams started before the one that failed stop again.
        MultimediaSessionStopPhase(session, ops->stopAfterFail, failedSlot);
        // Comes before the tracker is destroyed, since a stream leaving the session walks this
        // list.
        UnlinkTracker(session, &tracker);
        if (haveTimer)
            QelTimerDestruct(&timer);
        destroyTracker();
        return false;
    }
    // Armed after all streams have started, so the time spent starting them is not part of the
    // limit.
    if (haveTimer && !QelTimerStart(&timer, timeLimit))
    {
        PhaseLogError(ops, "Could not start timer");
        // Without a timer nothing would enforce the limit, so the phase is treated as if it had
        // already expired. The wait below still collects the streams' reports.
        MultimediaSessionStopPhase(session, ops->stopAtLimit);
    }
    // Entered without the session lock, which ticks and leaving streams need in order to report.
    QelSemaphoreAcquire_(&tracker.semaphore);
    if (haveTimer)
        QelTimerDestruct(&timer);
    UnlinkTracker(session, &tracker);
    bool result;
    {
        // The last reporter releases the semaphore while it still holds this mutex. Taking the
        // mutex here also makes sure that the reporter is done with it before it is destroyed.
        QelMutexLocker lock(&tracker.mutex);
        result = tracker.result;
    }
    destroyTracker();
    return result;
}

} // namespace

// Blocks the calling thread, so it must not be called from a thread that the streams' reports or
// the time limit depend on. True only when every stream reported all its components valid; a
// stream removed meanwhile counts as failed.
bool QelIceMultimediaSessionDoAddressGathering(QelIceMultimediaSession* session, QelTime timeLimit)
{
    return RunBlockingPhase(session, timeLimit, &kGatheringPhase);
}

// The same wait and the same rule for the calling thread hold here. Reaching the limit is not a
// failure in itself: the streams are stopped and the result follows from what they then report.
bool QelIceMultimediaSessionDoConnectivityChecking(QelIceMultimediaSession* session,
                                                   QelTime timeLimit)
{
    return RunBlockingPhase(session, timeLimit, &kCheckingPhase);
}
