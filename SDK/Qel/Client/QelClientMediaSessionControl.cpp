// The media session's bandwidth limits, adjustment switches and rates.
#include "QelClientMediaSessionControl.h"

#include <atomic>
#include <vector>

#include "QelBandwidthReallocation.h"
#include "QelClientLogInternal.h"
#include "QelClientMediaSessionBitRate.h"
#include "QelClientMediaSessionSendersInternal.h"
#include "QelClientTesting.h"
#include "SDK/Qel/MediaPayload/QelOwnNegotiation.h"
#include "SDK/Qel/Os/QelCallerGuard.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// Controls a media session's connections, bandwidth limits, measured rates and owner callbacks.
// Connecting pairs local connections with the negotiated remote ones and starts a periodic
// reallocation timer; disconnecting stops both, releases the encoders and resets state for another
// call. The three plain limits are read and written through relaxed atomics, while the automatic
// adjustment's estimates are read under its own mutex. Rates come from the bandwidth manager as
// 64-bit values and are capped to 32 bits. Callbacks are stored in session fields, and the
// notification functions at the end call them inside the caller guard.
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
// Tracker indices handed to the bandwidth manager through Tracked; each selects which rate of a
// media type is returned.
constexpr uint32_t kReceivedTracker = 0;
constexpr uint32_t kRetransmittedTracker = 1;
constexpr uint32_t kSentTracker = 2;
constexpr uint32_t kEncodedTracker = 8;
constexpr uint32_t kNormalQueue = 1;
// Valid threshold levels are 0 to kThresholdSets - 1; QelClientMediaSessionSetAbaThreshold treats
// 3 and above as invalid.
constexpr uint32_t kThresholdSets = 3;
// In nanoseconds: 100000000 is the 100 ms period promised in the header.
constexpr QelTime kUplinkReallocationPeriod = 100000000;

// The limits are set on the owner's thread and read by the reallocation on
// the timer thread.
uint32_t Load(const uint32_t& field)
{
    // atomic_ref needs a non-const object, hence the cast; the field is only loaded. Relaxed order
    // gives an untorn value but orders nothing else, so no other field may be assumed up to date
    // because of this read.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

void Store(uint32_t& field, uint32_t value)
{
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

uint32_t Tracked(QelClientMediaSession* session, uint32_t mediaType, uint32_t tracker)
{
    // The rate is evaluated at the current monotonic time, so two calls in a row can give
    // different results.
    const QelUint64 rate = QelBandwidthManagerGetBitRate(&session->bandwidthManager, mediaType,
                                                         tracker, QelTimeGetCurrentMonotonicTime());
    // Saturates instead of truncating: 5000000000 becomes 4294967295, where a bare cast would give
    // 705032704.
    return rate > kUnlimited ? kUnlimited : static_cast<uint32_t>(rate);
}

} // namespace

namespace
{

// Enabled sources of every media type that uses the connection slot.
uint64_t EnabledOnSlot(QelClientMediaSession* session, uint32_t slot)
{
    // Takes sendLock itself and holds it for the whole count, so the per-type counts belong to one
    // moment.
    QelMutexLocker lock(&session->sendLock);
    uint64_t sum = 0;
    // Several media types may be bound to one slot, so a type with no enabled source of its own
    // still counts the sources of the others that share its connection.
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
        if (session->connectionBinding[type] == slot)
            sum += session->enabledSourceCount[type];
    return sum;
}

// Resets every connection for the next call, with fresh ICE credentials in
// the local connection data; false at the first that cannot be reset.
std::atomic<uint32_t> g_failResets{0};

bool ResetConnections(QelClientMediaSession* session)
{
    // Uses up one forced failure per call. A failed exchange reloads n, so concurrent callers each
    // take a different count and it never drops below zero. With a count of 2, the next two calls
    // return false before touching a connection and the third does the real work.
    for (uint32_t n = g_failResets.load(); n != 0;)
        if (g_failResets.compare_exchange_weak(n, n - 1))
            return false;
    for (QelMediaConnection* mc : session->connections)
    {
        if (mc == NULL)
            continue;
        // Stopping here leaves the earlier connections reset and the later ones untouched.
        if (!QelMediaConnectionReset(mc))
            return false;
        // Runs after the reset of the same connection, so the local data is filled in for the next
        // call rather than for the one just ended.
        if (session->useIce)
            QelMediaConnectionUpdateLocalIceState(mc);
    }
    return true;
}

} // namespace

bool QelClientMediaSessionConnect(QelClientMediaSession* session,
                                  const QelVector_QelConnection* remoteConnections,
                                  bool updateReceiveMedia)
{
    // Remote connections are handled in list order, and an empty list goes straight to starting
    // the timer.
    for (const QelConnection* remote = remoteConnections->begin; remote != remoteConnections->end;
         ++remote)
    {
        const uint32_t type = static_cast<uint32_t>(remote->sourceType);
        QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, type);
        // A remote connection whose media type has no local connection is skipped entirely,
        // including its feedback type.
        if (mc == NULL)
            continue;
        // A connection the peer's answer leaves unusable (secured without
        // keys, say) carries no media for the whole call: worth an error.
        if (!QelMediaConnectionConnect(mc, remote, updateReceiveMedia))
            QEL_LOG_ERROR(g_qelClientLog,
                          "Media connection %u (type %u) cannot use the peer's connection data",
                          remote->id, type);
        // Sources are counted over the whole slot, not just this type: if audio and video share a
        // slot and only video has an enabled source, the audio entry enables the connection too.
        // The check for an already enabled connection keeps a second entry on the same slot from
        // enabling it again.
        if (!QelMediaConnectionIsEnabled(mc) &&
            EnabledOnSlot(session, session->connectionBinding[type]) > 0)
            QelMediaConnectionEnable(mc);
        // The session has a single adjustment, so with several remote connections the last one
        // matched to a local connection decides. The old-feedback flag takes precedence and gives
        // type 0 whatever feedback type the remote also states.
        QelAbaSetFeedbackType(&session->aba, QelConnectionGetUseOldAbaFeedback(remote)
                                                 ? 0
                                                 : QelConnectionGetAbaFeedbackType(remote));
    }
    // Started after the loop, so the periodic reallocation begins once the connections have been
    // set up. A peer connection that could not be used is only logged and does not affect this
    // result.
    return QelTimerStart(&session->uplinkReallocationTimer, kUplinkReallocationPeriod);
}

bool QelClientMediaSessionDisconnect(QelClientMediaSession* session)
{
    // The timer is stopped first, ahead of the teardown of the connections and senders that the
    // reallocation deals with.
    QelTimerStop(&session->uplinkReallocationTimer);
    for (QelMediaConnection* mc : session->connections)
        if (mc != NULL)
            QelMediaConnectionStop(mc);
    // The encoders go without the session's lock held.
    std::vector<QelClientSender*> senders;
    {
        // The lock covers only the collection of senders; the block ends before any codec is
        // cleared.
        QelMutexLocker lock(&session->sendLock);
        QelUnordered_QelRtpSourceId__QelClientSenderPtr* map = &session->senders;
        for (QelClientSenderNode_* node = QelUnordered_QelRtpSourceId__QelClientSenderPtrBegin(map);
             node != QelUnordered_QelRtpSourceId__QelClientSenderPtrEnd(map);
             node = QelListNodeOf_<QelClientSenderNode_>(node->links.next))
            if (node->value.first == node->value.second->source.id)
            {
                senders.push_back(node->value.second);
                // The reference is taken while the lock still protects the map, and keeps the
                // sender alive after the lock is released even if it leaves the map meanwhile. It
                // is given back right after the codec is cleared.
                QelClientSenderAddReference(node->value.second);
            }
    }
    for (QelClientSender* sender : senders)
    {
        QelClientSenderClearCodec(sender);
        QelClientSenderRemoveReference(sender);
    }
    // Must come before ResetConnections, which writes the ICE state into each connection's local
    // data; in the other order the connections would carry the ended call's state.
    if (session->useIce)
        QelIceMultimediaSessionReset(&session->iceSession);
    // On failure the adjustment is not reset either, though the timer, connections and encoders
    // have already been stopped or released.
    if (!ResetConnections(session))
        return false;
    QelAbaReset(&session->aba);
    return true;
}

// A narrower reset than QelClientMediaSessionDisconnect: it does not stop the timer or the
// connections, leaves the encoders in place and does not reset the ICE session.
bool QelClientMediaSessionReset(QelClientMediaSession* session)
{
    if (!ResetConnections(session))
        return false;
    QelAbaReset(&session->aba);
    return true;
}

uint32_t QelClientMediaSessionGetMaxSendBandwidth(QelClientMediaSession* session)
{
    return Load(session->maxSendBandwidth);
}

void QelClientMediaSessionSetMaxSendBandwidth(QelClientMediaSession* session,
                                              uint32_t bitsPerSecond)
{
    if (Load(session->maxSendBandwidth) == bitsPerSecond)
        return;
    // Stored before the recalculation so that the new limit is the one in force when the budget is
    // divided.
    Store(session->maxSendBandwidth, bitsPerSecond);
    QelBandwidthReallocationCalculate(session);
    QEL_LOG_DEBUG(g_qelClientBwLog, "max TX bandwidth %u set", bitsPerSecond);
}

uint32_t QelClientMediaSessionGetMaxReceiveBandwidth(QelClientMediaSession* session)
{
    return Load(session->maxReceiveBandwidth);
}

void QelClientMediaSessionSetMaxReceiveBandwidth(QelClientMediaSession* session,
                                                 uint32_t bitsPerSecond)
{
    // Only stores the value; unlike the maximum send bandwidth, a change here triggers no
    // immediate recalculation.
    Store(session->maxReceiveBandwidth, bitsPerSecond);
}

uint32_t QelClientMediaSessionGetRemoteRecvBandwidth(QelClientMediaSession* session)
{
    return Load(session->remoteReceiveBandwidth);
}

void QelClientMediaSessionSetMaxRemoteReceiveBandwidth(QelClientMediaSession* session,
                                                       uint32_t bitsPerSecond)
{
    // Also a plain store, with no immediate recalculation.
    Store(session->remoteReceiveBandwidth, bitsPerSecond);
}

uint32_t QelClientMediaSessionGetAvailableSendBandwidth(QelClientMediaSession* session)
{
    // The mutex makes the switch and the estimate a matching pair; read separately, an estimate
    // could be returned for an adjustment that has just been turned off.
    QelMutexLocker lock(&session->aba.mutex);
    return session->aba.enabledOnSend ? session->aba.sendBandwidth : kUnlimited;
}

uint32_t QelClientMediaSessionGetAvailableRecvBandwidth(QelClientMediaSession* session)
{
    QelMutexLocker lock(&session->aba.mutex);
    return session->aba.enabledOnReceive ? session->aba.receiveBandwidth : kUnlimited;
}

bool QelClientMediaSessionSetStartingSendBandwidth(QelClientMediaSession* session,
                                                   uint32_t bitsPerSecond)
{
    QelMutexLocker lock(&session->aba.mutex);
    // An estimate exists only when the adjustment is on and its value is not the unlimited marker.
    // With the adjustment on and the value 4294967295, a call with 300000 stores it and returns
    // true; a following call with 500000 returns false and 300000 stays. With the adjustment off,
    // the value is overwritten each time.
    if (session->aba.enabledOnSend && session->aba.sendBandwidth != kUnlimited)
        return false;
    session->aba.sendBandwidth = bitsPerSecond;
    return true;
}

bool QelClientMediaSessionEnableAutoSendBandwidth(QelClientMediaSession* session)
{
    return QelAbaEnableOnSend(&session->aba);
}

bool QelClientMediaSessionDisableAutoSendBandwidth(QelClientMediaSession* session)
{
    return QelAbaDisableOnSend(&session->aba);
}

bool QelClientMediaSessionIsAutoSendBandwidthEnabled(QelClientMediaSession* session)
{
    return QelAbaIsEnabledOnSend(&session->aba);
}

bool QelClientMediaSessionEnableAutoReceiveBandwidth(QelClientMediaSession* session)
{
    return QelAbaEnableOnReceive(&session->aba);
}

bool QelClientMediaSessionDisableAutoReceiveBandwidth(QelClientMediaSession* session)
{
    return QelAbaDisableOnReceive(&session->aba);
}

bool QelClientMediaSessionIsAutoReceiveBandwidthEnabled(QelClientMediaSession* session)
{
    return QelAbaIsEnabledOnReceive(&session->aba);
}

uint32_t QelClientMediaSessionGetSendLossEventRate(QelClientMediaSession* session)
{
    return QelAbaGetSendLossEventRate(&session->aba);
}

uint32_t QelClientMediaSessionGetReceiveLossEventRate(QelClientMediaSession* session)
{
    return QelAbaGetReceiveLossEventRate(&session->aba);
}

uint32_t QelClientMediaSessionGetRecvBitRate(QelClientMediaSession* session, uint32_t mediaType)
{
    // A type without a connection reports 0 without asking the bandwidth manager.
    if (mediaType < QEL_CLIENT_MEDIA_TYPES)
        return QelClientMediaSessionFindConnection(session, mediaType) != NULL
                   ? Tracked(session, mediaType, kReceivedTracker)
                   : 0;
    // Exactly QEL_CLIENT_MEDIA_TYPES asks for the total; anything larger gives 0.
    if (mediaType != QEL_CLIENT_MEDIA_TYPES)
        return 0;
    // Summed in 64 bits because each type can contribute up to 4294967295. Types at 3000000000 and
    // 2000000000 add up to 5000000000, which is returned as 4294967295 instead of wrapping. The
    // recursion is one level deep, as the loop passes only single types.
    uint64_t sum = 0;
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
        sum += QelClientMediaSessionGetRecvBitRate(session, type);
    return sum > kUnlimited ? kUnlimited : static_cast<uint32_t>(sum);
}

uint32_t QelClientMediaSessionGetSendBitRate(QelClientMediaSession* session, uint32_t mediaType)
{
    // Unlike the receive rate, there is no connection lookup and no total over the types; the
    // media type goes to the bandwidth manager as given.
    return Tracked(session, mediaType, kSentTracker);
}

void QelClientMediaSessionSetAbaThreshold(QelClientMediaSession* session, uint32_t level)
{
    QelAba* aba = &session->aba;
    // Held across all three updates, so code that takes this mutex never sees the send, receive
    // and tracker thresholds half changed.
    QelMutexLocker lock(&aba->mutex);
    QelAbaAlgorithmSetDelayDifferenceThresh(&aba->sendAlgorithm, static_cast<int32_t>(level));
    QelAbaAlgorithmSetDelayDifferenceThresh(&aba->receiveAlgorithm, static_cast<int32_t>(level));
    // The two algorithms have already been given the level unchanged; only the tracker falls back
    // here. Level 2 sets all three to 2, while level 5 passes 5 to both algorithms and 0 to the
    // tracker.
    if (level >= kThresholdSets)
    {
        QEL_LOG_WARNING(g_qelClientBitRateLog, "Invalid ABA algorithm DDT leve %u", level);
        QelDelayDiffTrackerSetDelayDifferenceThresh(&aba->delayDiffTracker, 0);
    }
    else
        QelDelayDiffTrackerSetDelayDifferenceThresh(&aba->delayDiffTracker,
                                                    static_cast<int32_t>(level));
}

uint32_t QelClientMediaSessionGetLeakyBucketFullness(QelClientMediaSession* session,
                                                     uint32_t mediaType, uint32_t queueIndex,
                                                     uint32_t* perMilleOut, uint32_t* packetsOut,
                                                     QelUint64* bytesOut)
{
    return QelBandwidthManagerGetLeakyBucketFullness(&session->bandwidthManager, mediaType,
                                                     queueIndex, perMilleOut, packetsOut, bytesOut);
}

uint32_t QelClientMediaSessionGetLeakyBucketDelay(QelClientMediaSession* session,
                                                  uint32_t mediaType, uint32_t queueIndex,
                                                  uint32_t kind, uint32_t statType, QelTime time)
{
    return QelBandwidthManagerGetLeakyBucketDelay(&session->bandwidthManager, mediaType, queueIndex,
                                                  kind, statType, time);
}

void QelClientMediaSessionGetLeakyBucketSts(QelClientMediaSession* session, uint32_t mediaType,
                                            uint32_t queueIndex, uint32_t kind, uint32_t statType,
                                            uint32_t* delayOut, uint32_t* packetsOut,
                                            uint32_t* droppedOut, int32_t* dropLevelOut)
{
    QelBandwidthManagerGetLeakyBucketSts(&session->bandwidthManager, mediaType, queueIndex, kind,
                                         statType, delayOut, packetsOut, droppedOut, dropLevelOut);
}

void QelClientMediaSessionGetBandwidthSummary(QelClientMediaSession* session, uint32_t mediaType,
                                              uint32_t kind, uint32_t statType,
                                              uint32_t* outAvailable, uint32_t* outTarget,
                                              uint32_t* outEncoded, uint32_t* outRetransmitted,
                                              uint32_t* outSent, uint32_t* outDelay)
{
    *outAvailable = *outTarget = *outEncoded = *outRetransmitted = *outSent = *outDelay = 0;
    // The outputs are zeroed before this check, so an out-of-range type still leaves defined
    // values. That also means all six output pointers must be valid, whatever the type. The
    // figures below are read one after another, not as a single snapshot.
    if (mediaType >= QEL_CLIENT_MEDIA_TYPES)
        return;
    *outAvailable = QelBandwidthManagerGetAvailBandwidth(&session->bandwidthManager, mediaType);
    *outTarget = QelClientMediaSessionGetTargetEncodeBitRate(session, mediaType);
    *outEncoded = Tracked(session, mediaType, kEncodedTracker);
    *outRetransmitted = Tracked(session, mediaType, kRetransmittedTracker);
    *outSent = Tracked(session, mediaType, kSentTracker);
    // The statistics call also reports packets, drops and drop level; the summary has no place for
    // them, so they land in locals and are discarded.
    uint32_t packets = 0;
    uint32_t dropped = 0;
    int32_t dropLevel = 0;
    QelBandwidthManagerGetLeakyBucketSts(&session->bandwidthManager, mediaType, kNormalQueue, kind,
                                         statType, outDelay, &packets, &dropped, &dropLevel);
}

void QelClientMediaSessionRunChannelStateDiagnostics(QelClientMediaSession* session,
                                                     QelString* text)
{
    // When automatic send adjustment is off this is 4294967295, which is never below the maximum,
    // so the text is then the suggestion to raise the limit.
    const uint32_t available = QelClientMediaSessionGetAvailableSendBandwidth(session);
    const uint32_t maximum = QelClientMediaSessionGetMaxSendBandwidth(session);
    // Both figures are printed in thousands of bits per second. Available 500000 under a maximum
    // of 1000000 prints 500; when available is equal or higher, 1000000 * 110 / 100000 prints
    // 1100. The product is computed in 64 bits because it would overflow 32 bits for maxima above
    // 39045157.
    if (available < maximum)
        QelStringAssignFormatted(text, " Your available bandwidth is %u.", available / 1000);
    else
        QelStringAssignFormatted(text, " Good uplink channel: Increase your Tx Bandwidth to %u.",
                                 static_cast<uint32_t>(uint64_t{maximum} * 110 / 100000));
}

// ---------------------------------------------------------------- callbacks

void QelClientMediaSessionRegisterEncoderCreatedCallback(
    QelClientMediaSession* session, QelClientMediaSessionEncoderCallback callback)
{
    // Notify looks the field up at each event, so a newly registered callback applies from the
    // next event on. The session's userData is passed along at call time and is not captured here.
    session->encoderCreated = callback;
}

void QelClientMediaSessionRegisterEncoderDestroyedCallback(
    QelClientMediaSession* session, QelClientMediaSessionEncoderCallback callback)
{
    session->encoderDestroyed = callback;
}

void QelClientMediaSessionRegisterDecoderCreatedCallback(
    QelClientMediaSession* session, QelClientMediaSessionDecoderCallback callback)
{
    session->decoderCreated = callback;
}

void QelClientMediaSessionRegisterDecoderDestroyedCallback(
    QelClientMediaSession* session, QelClientMediaSessionDecoderCallback callback)
{
    session->decoderDestroyed = callback;
}

void QelClientMediaSessionRegisterReceivedMediaCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedMediaCallback callback)
{
    session->receivedMedia = callback;
}

void QelClientMediaSessionRegisterNetworkErrorCallback(
    QelClientMediaSession* session, QelClientMediaSessionNetworkErrorCallback callback)
{
    session->networkError = callback;
}

void QelClientMediaSessionRegisterReceivedRtpCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedRtpCallback callback)
{
    session->receivedRtp = callback;
}

void QelClientMediaSessionRegisterReceivedNackCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedNackCallback callback)
{
    session->receivedNack = callback;
}

void QelClientMediaSessionRegisterReceivedFirCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedFirCallback callback)
{
    session->receivedFir = callback;
}

void QelClientMediaSessionRegisterLocalSourceRemovedCallback_(
    QelClientMediaSession* session, QelClientMediaSessionSourceRemovedCallback callback)
{
    session->localSourceRemoved = callback;
}

void QelClientMediaSessionRegisterRemoteSourceRemovedCallback_(
    QelClientMediaSession* session, QelClientMediaSessionSourceRemovedCallback callback)
{
    session->remoteSourceRemoved = callback;
}

void QelClientMediaSessionRegisterSendPacketCallback_(
    QelClientMediaSession* session, QelClientMediaSessionSendPacketCallback callback)
{
    session->sendPacket = callback;
}

void QelClientMediaSessionRegisterRequestIntraCallback(
    QelClientMediaSession* session, QelClientMediaSessionRequestIntraCallback callback)
{
    session->requestIntra = callback;
}

void QelClientMediaSessionRegisterNewSourceCallback(QelClientMediaSession* session,
                                                    QelClientMediaSessionNewSourceCallback callback)
{
    session->newSource = callback;
}

void QelClientMediaSessionRegisterRtpSessionConnectivityCheckFailedCallback(
    QelClientMediaSession* session, QelClientMediaSessionConnectivityCheckFailedCallback callback)
{
    session->connectivityCheckFailed = callback;
}

namespace
{

// Runs call(callback) inside the caller guard when the callback is set.
template <typename C, typename F>
void Notify(QelClientMediaSession* session, C QelClientMediaSession::*field, F call)
{
    // Entry is refused once destruction has begun. Nothing was entered in that case, so returning
    // without the matching leave is correct.
    if (!QelCallerGuardEnterCallback(&session->callerGuard))
        return;
    // The pointer is copied once, so the test and the call use the same callback even if the field
    // is changed in between, for example by the callback itself.
    if (C callback = session->*field)
        call(callback);
    // Must pair with every successful enter, also when no callback is set, because destruction
    // waits until those who entered have left.
    QelCallerGuardLeaveCallback(&session->callerGuard);
}

} // namespace

void QelClientMediaSessionOnEncoderCreated_(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                            QelEncoder* encoder, void* localSourceUserData)
{
    // The lambda runs before Notify returns, so capturing the arguments by reference is sound. The
    // session's userData comes before the source's in this callback type.
    Notify(session, &QelClientMediaSession::encoderCreated,
           [&](QelClientMediaSessionEncoderCallback f)
           { f(session, sourceId, encoder, session->userData, localSourceUserData); });
}

void QelClientMediaSessionOnEncoderDestroyed_(QelClientMediaSession* session,
                                              QelRtpSourceId sourceId, QelEncoder* encoder,
                                              void* localSourceUserData)
{
    Notify(session, &QelClientMediaSession::encoderDestroyed,
           [&](QelClientMediaSessionEncoderCallback f)
           { f(session, sourceId, encoder, session->userData, localSourceUserData); });
}

void QelClientMediaSessionOnLocalSourceRemoved_(QelClientMediaSession* session,
                                                void* localSourceUserData)
{
    // The argument order differs from the encoder callbacks: here the source's user data comes
    // first and the session's second.
    Notify(session, &QelClientMediaSession::localSourceRemoved,
           [&](QelClientMediaSessionSourceRemovedCallback f)
           { f(session, localSourceUserData, session->userData); });
}

void QelClientMediaSessionFailResetsForTesting(uint32_t count)
{
    // Replaces any remaining count instead of adding to it; 0 turns forced failures off. The
    // counter is shared by all sessions in the process and is used up by both
    // QelClientMediaSessionDisconnect and QelClientMediaSessionReset.
    g_failResets.store(count);
}
