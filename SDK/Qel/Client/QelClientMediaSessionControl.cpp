// The media session's bandwidth limits, adjustment switches and rates.
#include "QelClientMediaSessionControl.h"

#include <atomic>

#include "QelBandwidthReallocation.h"
#include "QelClientLogInternal.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
constexpr uint32_t kReceivedTracker = 0;
constexpr uint32_t kSentTracker = 2;

// The limits are set on the owner's thread and read by the reallocation on
// the timer thread.
uint32_t Load(const uint32_t& field)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

void Store(uint32_t& field, uint32_t value)
{
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

uint32_t Tracked(QelClientMediaSession* session, uint32_t mediaType, uint32_t tracker)
{
    const QelUint64 rate = QelBandwidthManagerGetBitRate(&session->bandwidthManager, mediaType,
                                                         tracker, QelTimeGetCurrentMonotonicTime());
    return rate > kUnlimited ? kUnlimited : static_cast<uint32_t>(rate);
}

} // namespace

uint32_t QelClientMediaSessionGetMaxSendBandwidth(QelClientMediaSession* session)
{
    return Load(session->maxSendBandwidth);
}

void QelClientMediaSessionSetMaxSendBandwidth(QelClientMediaSession* session,
                                              uint32_t bitsPerSecond)
{
    if (Load(session->maxSendBandwidth) == bitsPerSecond)
        return;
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
    Store(session->maxReceiveBandwidth, bitsPerSecond);
}

uint32_t QelClientMediaSessionGetRemoteRecvBandwidth(QelClientMediaSession* session)
{
    return Load(session->remoteReceiveBandwidth);
}

void QelClientMediaSessionSetMaxRemoteReceiveBandwidth(QelClientMediaSession* session,
                                                       uint32_t bitsPerSecond)
{
    Store(session->remoteReceiveBandwidth, bitsPerSecond);
}

uint32_t QelClientMediaSessionGetAvailableSendBandwidth(QelClientMediaSession* session)
{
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
    if (mediaType < QEL_CLIENT_MEDIA_TYPES)
        return QelClientMediaSessionFindConnection(session, mediaType) != NULL
                   ? Tracked(session, mediaType, kReceivedTracker)
                   : 0;
    if (mediaType != QEL_CLIENT_MEDIA_TYPES)
        return 0;
    uint64_t sum = 0;
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
        sum += QelClientMediaSessionGetRecvBitRate(session, type);
    return sum > kUnlimited ? kUnlimited : static_cast<uint32_t>(sum);
}

uint32_t QelClientMediaSessionGetSendBitRate(QelClientMediaSession* session, uint32_t mediaType)
{
    return Tracked(session, mediaType, kSentTracker);
}
