/*
 * Runs both ends of a rate control loop on one QelAba. On the receiving side, packet timing and
 * sequence numbers feed the loss and delay trackers, and when feedback is due receiveAlgorithm
 * turns their averages into a rate that goes to the owner's callback. On the sending side, the
 * peer's feedback gives the round trip, and either sendAlgorithm or the peer's own rate sets the
 * send bandwidth. Apart from construction and destruction, the operations work under the one
 * mutex. Times are held in nanoseconds here but travel in microseconds, hence the many factors of
 * 1000.
 */
#include "QelAba.h"

#include <algorithm>
#include <cstdlib>

#include "QelMediaPayloadLogInternal.h"

namespace
{

// In bits per second; the starting point for either direction until a rate is known.
constexpr uint32_t kDefaultRate = 100000000;
constexpr QelTime kStartupPeriod = 1000000000;
constexpr QelTime kMaxFeedbackInterval = 500000000;
// The largest 24-bit value, about 16.8 seconds in microseconds.
constexpr uint32_t kMaxRtt = 0xFFFFFF;

// Shared by construction and reset. It leaves the enable flags, the feedback type, the callback
// and useReceiverProvidedBandwidth alone, so those settings survive a reset. After construction
// the caller must hold the mutex.
void ClearRunningState(QelAba* aba)
{
    aba->firstPacketTime = 0;
    aba->startupPeriod = true;
    aba->sendBandwidth = QEL_ABA_RATE_UNKNOWN;
    aba->receiveBandwidth = QEL_ABA_RATE_UNKNOWN;
    aba->lastTransit = 0;
    aba->jitter = 0;
    aba->sendLossEventRate = 0;
    aba->averageDelayDifference = 0;
    aba->lastFeedbackTime = 0;
    aba->feedbackSent = false;
    aba->rtt = 0;
    aba->sessionSequence = 0;
}

// Round trip from a feedback's echo of our send timestamp (us) and the time
// the peer held it; a timestamp from the future or a holding time longer
// than the trip gives 0.
uint32_t RttFromEcho(QelTime now, uint32_t timestamp, uint32_t delay)
{
    // Unsigned 32-bit arithmetic keeps the result right when the microsecond clock wraps. With now
    // at 5000000 us, an echo of 4900000 and a delay of 20000, the trip is 80000 us. A delay of
    // 150000 would wrap to 4294917296, which is above kMaxRtt and so gives 0.
    uint32_t rtt = static_cast<uint32_t>(now / 1000) - timestamp - delay;
    return rtt > kMaxRtt ? 0 : rtt;
}

const char* Name(const QelAba* aba)
{
    return QelStringGetCStr(&aba->name);
}

} // namespace

QelAba* QelAbaConstruct(QelAba* aba, QelAbaFeedbackCallback feedbackCallback, const char* name,
                        void* callbackContext, QelAllocator* allocator)
{
    aba->allocator = allocator;
    if (!QelMutexConstruct(&aba->mutex))
        return nullptr;
    QelAbaAlgorithmConstruct(&aba->receiveAlgorithm, allocator);
    QelAbaAlgorithmConstruct(&aba->sendAlgorithm, allocator);
    QelLossEventTrackerConstruct(&aba->lossEventTracker);
    // A null name is stored as an empty string, so Name needs no check when logging.
    if (!QelStringConstructCStr(&aba->name, name ? name : "", allocator))
    {
        QelMutexDestruct(&aba->mutex);
        return nullptr;
    }
    if (!QelDelayDiffTrackerConstruct(&aba->delayDiffTracker, allocator))
    {
        QelStringDestruct(&aba->name);
        QelMutexDestruct(&aba->mutex);
        return nullptr;
    }
    ClearRunningState(aba);
    aba->enabledOnSend = true;
    aba->enabledOnReceive = true;
    aba->feedbackType = QEL_ABA_FEEDBACK_ABAFB;
    aba->useReceiverProvidedBandwidth = false;
    aba->feedbackCallback = feedbackCallback;
    aba->callbackContext = callbackContext;
    return aba;
}

void QelAbaDestruct(QelAba* aba)
{
    // The mutex is not taken here, so no other call on this object may be running or come later.
    QelDelayDiffTrackerDestruct(&aba->delayDiffTracker);
    QelLossEventTrackerDestruct(&aba->lossEventTracker);
    QelAbaAlgorithmDestruct(&aba->sendAlgorithm);
    QelAbaAlgorithmDestruct(&aba->receiveAlgorithm);
    QelStringDestruct(&aba->name);
    QelMutexDestruct(&aba->mutex);
}

bool QelAbaReset(QelAba* aba)
{
    QelMutexLocker lock(&aba->mutex);
    ClearRunningState(aba);
    QelAbaAlgorithmReset(&aba->receiveAlgorithm);
    QelAbaAlgorithmReset(&aba->sendAlgorithm);
    QelDelayDiffTrackerReset(&aba->delayDiffTracker);
    QelLossEventTrackerReset(&aba->lossEventTracker);
    return true;
}

void QelAbaRtpPacketReceived(QelAba* aba, const QelTfrcExtensionHeader* tfrc,
                             const uint32_t* sessionSequence, QelTime receiveTime,
                             uint32_t receiveDataRate, const QelTransportPacketInfo* receiveInfo)
{
    // This clock drives the startup period and the feedback interval; receiveTime, the packet's
    // arrival, drives the transit time and the trackers.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const uint32_t sendTimestamp = tfrc->sendTimestamp;
    // Locked by hand rather than with QelMutexLocker because the callback must run after the
    // release. Each early return below has to unlock.
    QelMutexLock(&aba->mutex);

    bool lossEvent = false;
    // Loss is tracked even while receiving is disabled. Without a sequence number lossEvent stays
    // false, and feedback then depends on the interval alone.
    if (sessionSequence)
        QelLossEventTrackerUpdate(&aba->lossEventTracker, *sessionSequence, tfrc->rtt, receiveTime,
                                  &lossEvent);

    // The two clocks need not agree: a constant offset between them cancels out when two transit
    // times are subtracted below.
    const int32_t transit =
        static_cast<int32_t>(static_cast<uint32_t>(receiveTime / 1000) - sendTimestamp);
    // The first packet has no earlier transit time to compare with. firstPacketTime is set only
    // while receiving is enabled, so until then no jitter is gathered in the startup period.
    if (!aba->startupPeriod || aba->firstPacketTime != 0)
    {
        // Widened to 64 bits because the difference of two 32-bit values, or its absolute value,
        // may not fit in 32.
        uint32_t d = static_cast<uint32_t>(
            std::llabs(static_cast<int64_t>(transit) - static_cast<int64_t>(aba->lastTransit)));
        // The RTP jitter estimate, kept times 16 to avoid fractions. From 160 (10 us) and a change
        // of 26 us it becomes 160 + 26 - 10 = 176, which is 11 us.
        aba->jitter += d - (aba->jitter + 8) / 16;
    }
    aba->lastTransit = transit;

    if (!aba->enabledOnReceive)
    {
        QelMutexUnlock(&aba->mutex);
        return;
    }
    // The packet that finds a full second gone ends the startup period and goes on to the feedback
    // steps itself.
    if (aba->startupPeriod)
    {
        if (aba->firstPacketTime == 0)
            aba->firstPacketTime = now;
        else if (now - aba->firstPacketTime >= kStartupPeriod)
            aba->startupPeriod = false;
    }

    // Fed during startup as well, so the averages already cover that second when the first rate is
    // calculated.
    QelDelayDiffTrackerCalculateDelayDiff(&aba->delayDiffTracker, sendTimestamp, Name(aba),
                                          receiveTime, receiveInfo);
    const int64_t delayDifference =
        QelDelayDiffTrackerGetAverageDelayDifference(&aba->delayDiffTracker);
    const int64_t arrivalDifference =
        QelDelayDiffTrackerGetAverageArrivalDifference(&aba->delayDiffTracker);
    if (aba->startupPeriod)
    {
        QelMutexUnlock(&aba->mutex);
        return;
    }
    // A new loss event skips the interval check and sends feedback at once. The first feedback
    // after startup is not held back either: lastFeedbackTime is still 0, so the time since then
    // exceeds the longest interval.
    if (!lossEvent)
    {
        QelTime since = std::max<QelTime>(0, now - aba->lastFeedbackTime);
        // The wait is one round trip but at most half a second: an rtt of 80000 us means 80 ms,
        // one of 700000 us means 500 ms.
        if (since <=
            std::min<QelTime>(static_cast<QelTime>(tfrc->rtt) * 1000, kMaxFeedbackInterval))
        {
            QelMutexUnlock(&aba->mutex);
            return;
        }
    }

    const uint32_t loss = QelLossEventTrackerGetRate(&aba->lossEventTracker);
    // Until the first feedback is due the receive rate stays unknown, which is also what
    // QelAbaGetReceiveBandwidth reports.
    if (aba->receiveBandwidth == QEL_ABA_RATE_UNKNOWN)
        aba->receiveBandwidth = kDefaultRate;
    const uint32_t previous = aba->feedbackSent ? aba->receiveBandwidth : kDefaultRate;
    aba->lastFeedbackTime = now;
    // Starts from the previous rate, and is stored below only if the algorithm reports an update.
    uint32_t rate = previous;
    bool updated = QelAbaAlgorithmCalculateBandwidth(
        &aba->receiveAlgorithm, receiveDataRate, previous, Name(aba), &rate, nullptr, receiveTime,
        sendTimestamp, delayDifference, arrivalDifference, loss);
    aba->feedbackSent = true;
    QEL_LOG_INFO(g_qelAbaLog,
                 "[%s]: ABA Feedback sent with delayDifference %d us, arrivalDifference %u us, "
                 "recv data rate %u bps, prev ABA data rate %u bps, new ABA data rate %u bps (%s)",
                 Name(aba), static_cast<int>(delayDifference / 1000),
                 static_cast<unsigned>(arrivalDifference / 1000), receiveDataRate, previous,
                 updated ? rate : previous, updated ? "updated" : "unchanged");
    if (updated)
        aba->receiveBandwidth = rate;
    // Copied while the mutex is held, since another thread may change these fields once it is
    // released.
    const uint32_t recommended = aba->receiveBandwidth;
    const int32_t feedbackType = aba->feedbackType;
    const QelAbaFeedbackCallback callback = aba->feedbackCallback;
    void* const context = aba->callbackContext;
    QelMutexUnlock(&aba->mutex);

    // Such a value is cut to 0 us in the feedback, and QelAbaFeedbackReceived does not calculate a
    // rate from a zero. The feedback is still sent.
    if (arrivalDifference < 1000)
        QEL_LOG_ERROR(g_qelAbaLog,
                      "arrivalDifference is < 1 us (%lld ns) in the feedback message being sent",
                      static_cast<long long>(arrivalDifference));
    if (callback)
        callback(context, sendTimestamp, 0, receiveDataRate, loss, recommended,
                 static_cast<int32_t>(delayDifference / 1000),
                 static_cast<uint32_t>(arrivalDifference / 1000), feedbackType);
}

bool QelAbaFeedbackReceived(QelAba* aba, const QelRtcpPsfbAfbAbafb* feedback)
{
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelMutexLocker lock(&aba->mutex);
    if (aba->sendBandwidth == QEL_ABA_RATE_UNKNOWN)
        aba->sendBandwidth = kDefaultRate;
    // The round trip, loss rate and delay difference are stored before the check for zero below,
    // so they are updated even by feedback that cannot change the rate.
    aba->rtt = RttFromEcho(now, feedback->timestamp, QelRtcpPsfbAfbAbafbGetDelay(feedback));
    aba->sendLossEventRate = feedback->lossRate;
    // The differences travel as 32-bit words; the delay difference is signed.
    aba->averageDelayDifference = static_cast<int32_t>(feedback->averageDelayDifference);
    if (feedback->averageArrivalDifference == 0)
    {
        QEL_LOG_ERROR(g_qelAbaLog,
                      "average_arrival_difference is zero; not using the ABA feedback");
        return true;
    }
    const uint32_t previous = aba->sendBandwidth;
    uint32_t rate = previous;
    // The differences are widened before the conversion to nanoseconds: 3000000 us becomes
    // 3000000000, too much for a signed 32-bit value.
    bool decided = QelAbaAlgorithmCalculateBandwidth(
        &aba->sendAlgorithm, feedback->dataRate, previous, Name(aba), &rate, "sender", now,
        feedback->timestamp, static_cast<int64_t>(aba->averageDelayDifference) * 1000,
        static_cast<int64_t>(feedback->averageArrivalDifference) * 1000, feedback->lossRate);
    if (decided)
        QEL_LOG_INFO(g_qelAbaLog,
                     "[%s]: ABA Feedback received with delayDifference %d us, arrivalDifference "
                     "%u us, recv data rate %u bps, recv ABA data rate %u bps, prev local ABA "
                     "data rate %u bps, new local ABA data rate %u bps",
                     Name(aba), aba->averageDelayDifference, feedback->averageArrivalDifference,
                     feedback->dataRate, feedback->abaDataRate, previous, rate);
    else
        QEL_LOG_INFO(g_qelAbaLog,
                     "[%s]: ABA Feedback received with delayDifference %d us, arrivalDifference "
                     "%u us, recv data rate %u bps, recv ABA data rate %u bps, prev local ABA "
                     "data rate %u bps, local ABA data rate %u bps (unchanged)",
                     Name(aba), aba->averageDelayDifference, feedback->averageArrivalDifference,
                     feedback->dataRate, feedback->abaDataRate, previous, previous);
    // The peer's rate, when chosen, replaces the local result, though the local algorithm has
    // still run and been logged. If neither applies, the send rate stays as it was.
    if (aba->useReceiverProvidedBandwidth)
        aba->sendBandwidth = feedback->abaDataRate;
    else if (decided)
        aba->sendBandwidth = rate;
    return true;
}

bool QelAbaOldFeedbackReceived(QelAba* aba, const QelRtcpRtpfbAbafb* feedback)
{
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelMutexLocker lock(&aba->mutex);
    aba->rtt = RttFromEcho(now, feedback->timestamp, QelRtcpRtpfbAbafbGetDelay(feedback));
    QEL_LOG_INFO(g_qelAbaLog, "[%s]: Old ABA Feedback received with bandwidth %u", Name(aba),
                 feedback->abaDataRate);
    // This older form is taken at its word: sendAlgorithm is not run, and the setting for
    // receiver-provided bandwidth is not consulted.
    aba->sendBandwidth = feedback->abaDataRate;
    return true;
}

// ---------------------------------------------------------------- accessors

namespace
{

// The result is computed before the locker releases the mutex and is returned by value, so no
// reference to guarded state gets out.
template <class F> auto Locked(QelAba* aba, F read)
{
    QelMutexLocker lock(&aba->mutex);
    return read();
}

} // namespace

// Disabling only hides the rate. Feedback still updates it, and the current value shows again once
// sending is enabled.
uint32_t QelAbaGetSendBandwidth(QelAba* aba)
{
    return Locked(aba,
                  [aba] { return aba->enabledOnSend ? aba->sendBandwidth : QEL_ABA_RATE_UNKNOWN; });
}

uint32_t QelAbaGetReceiveBandwidth(QelAba* aba)
{
    return Locked(aba, [aba]
                  { return aba->enabledOnReceive ? aba->receiveBandwidth : QEL_ABA_RATE_UNKNOWN; });
}

// The next feedback takes this rate as the previous one for its calculation.
void QelAbaSetSendBandwidth(QelAba* aba, uint32_t rate)
{
    Locked(aba, [aba, rate] { aba->sendBandwidth = rate; });
}

uint32_t QelAbaGetRtt(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->rtt; });
}

uint32_t QelAbaGetSendLossEventRate(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->sendLossEventRate; });
}

uint32_t QelAbaGetReceiveLossEventRate(QelAba* aba)
{
    return Locked(aba, [aba] { return QelLossEventTrackerGetRate(&aba->lossEventTracker); });
}

int32_t QelAbaGetAverageDelayDifference(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->averageDelayDifference; });
}

int32_t QelAbaSendAlgoGetAverageDelayDifference(QelAba* aba)
{
    // This is the value the peer reported last, not one read from sendAlgorithm.
    return QelAbaGetAverageDelayDifference(aba);
}

int64_t QelAbaSendAlgoGetAvgLongTermBandwidth(QelAba* aba)
{
    return Locked(aba,
                  [aba] { return QelAbaAlgorithmGetAvgLongTermBandwidth(&aba->sendAlgorithm); });
}

uint32_t QelAbaSendAlgoGetHardCap(QelAba* aba)
{
    return Locked(aba, [aba] { return QelAbaAlgorithmGetHardCap(&aba->sendAlgorithm); });
}

uint32_t QelAbaSendAlgoGetSoftCap(QelAba* aba)
{
    return Locked(aba, [aba] { return QelAbaAlgorithmGetSoftCap(&aba->sendAlgorithm); });
}

uint32_t QelAbaGetReceiveJitter(QelAba* aba)
{
    // Undoes the scaling by 16 and gives whole microseconds.
    return Locked(aba, [aba] { return aba->jitter / 16; });
}

uint64_t QelAbaGetPacketsReceived(QelAba* aba)
{
    return Locked(aba,
                  [aba] { return QelLossEventTrackerGetPacketsReceived(&aba->lossEventTracker); });
}

uint64_t QelAbaGetPacketsExpected(QelAba* aba)
{
    return Locked(aba,
                  [aba] { return QelLossEventTrackerGetPacketsExpected(&aba->lossEventTracker); });
}

bool QelAbaIsEnabledOnSend(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->enabledOnSend; });
}

bool QelAbaIsEnabledOnReceive(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->enabledOnReceive; });
}

bool QelAbaEnableOnSend(QelAba* aba)
{
    // The assignment yields true, which is also the return value. The disabling functions return
    // true separately, as their assignment would yield false.
    return Locked(aba, [aba] { return aba->enabledOnSend = true; });
}

bool QelAbaEnableOnReceive(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->enabledOnReceive = true; });
}

bool QelAbaDisableOnSend(QelAba* aba)
{
    Locked(aba, [aba] { aba->enabledOnSend = false; });
    return true;
}

bool QelAbaDisableOnReceive(QelAba* aba)
{
    // Loss tracking goes on while disabled, but the delay tracker gets no packets and no feedback
    // is sent.
    Locked(aba, [aba] { aba->enabledOnReceive = false; });
    return true;
}

bool QelAbaSetFeedbackType(QelAba* aba, int32_t type)
{
    // Not checked against the known types; the value is passed to the callback with the next
    // feedback.
    Locked(aba, [aba, type] { aba->feedbackType = type; });
    return true;
}

bool QelAbaUseReceiverProvidedBandwidth(QelAba* aba)
{
    return Locked(aba, [aba] { return aba->useReceiverProvidedBandwidth = true; });
}

uint32_t QelAbaIncrementAndGetSessionSequence(QelAba* aba)
{
    // Incremented before it is returned, so the first number after construction or a reset is 1.
    return Locked(aba,
                  [aba] { return aba->sessionSequence = (aba->sessionSequence + 1) & 0xFFFFFF; });
}
