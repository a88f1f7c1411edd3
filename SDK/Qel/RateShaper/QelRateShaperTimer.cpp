// The drain of the leaky bucket: the timer callback that releases queued
// packets at the available bandwidth on a virtual clock, drops late packets,
// lowers the drop level while drops persist, watches for a raised bandwidth
// while it would otherwise sleep long, and arms the timer for the next cycle.
//
// The virtual clock: a cycle starts at the estimated wake time E; after each
// packet sent, E plus the time the link needs for the cycle's bytes is the
// virtual finish. The cycle sends while that finish is in the past, then
// sleeps until it.
#include <atomic>

#include "QelRateShaper.h"
#include "QelRateShaperInternal.h"
#include "QelRateShaperTesting.h"
#include "SDK/Qel/Os/QelRandom.h"

namespace
{

// Times here are in nanoseconds, so a millisecond is 1,000,000 units; Secs() and Nanos() split on
// the same basis.
constexpr QelTime kMs = 1000000;
constexpr QelTime kPollStep = 10 * kMs;         // watch mode and zero bandwidth
constexpr QelTime kWakeEarly = 50000;           // 50 us ahead of the virtual finish
constexpr QelTime kLongSleep = 100 * kMs;       // beyond this the shaper watches instead
constexpr QelTime kMaxRun = 250 * kMs;          // one run never holds the thread longer
constexpr QelTime kSlowPacket = 20 * kMs;       // a send or drop slower than this is reported
constexpr QelTime kLateTimer = 50 * kMs;        // a wake-up later than this is reported
constexpr QelTime kLevelChangeHold = 250 * kMs; // a run of drops before the level falls
constexpr uint32_t kCongestionMs = 500;         // NORM age that counts as congestion
constexpr uint32_t kLowSeqLagWarning = 1024;

// Atomic because the setter may run on a different thread from the run that reads it in StopRun().
std::atomic<QelRateShaperTimerStopHook> g_stopHook{nullptr};

// Secs() and Nanos() feed the "%lld.%09ld" formats: 12,034,000,000 becomes 12 and 34,000,000,
// printed as 12.034000000.
long long Secs(QelTime t)
{
    return static_cast<long long>(t / 1000000000);
}
long Nanos(QelTime t)
{
    return static_cast<long>(t % 1000000000);
}
// Negative spans become 0, so an expiry already in the past logs as 0 ms instead of a huge
// unsigned number.
uint32_t WholeMs(QelTime d)
{
    return d <= 0 ? 0 : static_cast<uint32_t>(d / kMs);
}
// The three digits after the point that go with WholeMs(): 2,345,678 ns gives 2 and 345, printed
// as 2.345 ms.
uint32_t Thousandths(QelTime d)
{
    return d <= 0 ? 0 : static_cast<uint32_t>((d / 1000) % 1000);
}
// Two digits instead of three, cut off rather than rounded: 2,345,678 ns gives 34, so the log
// shows 2.34 ms.
uint32_t Hundredths(QelTime d)
{
    return d <= 0 ? 0 : static_cast<uint32_t>((d / 10000) % 100);
}
uint32_t Kbps(QelUint64 bitsPerSecond)
{
    return QelSaturate32_(bitsPerSecond / 1000);
}

// A span between two times, 0 when negative or when either is unset.
QelTime Lateness(QelTime now, QelTime due)
{
    if (now == 0 || due == 0 || now < due)
        return 0;
    return now - due;
}

// The top category: the highest active one below the drop level, at least
// 2 (1 with a drop level of 2). Late packets below it in NORM are still sent.
uint32_t TopCategory(QelRateShaper* s, int32_t dropLevel)
{
    // The early return also keeps the unsigned cast below from seeing a level under 3, where the
    // subtraction could give a huge index.
    if (dropLevel <= 2)
        return 1;
    // The search stops at 2 without asking whether 2 is active. With a drop level of 5, category 4
    // inactive and 3 active, the result is 3; with both inactive it is 2.
    uint32_t top = static_cast<uint32_t>(dropLevel - 1);
    while (top > 2 && !s->categories[top].active.load(std::memory_order_relaxed))
        --top;
    return top;
}

// Leaves the run: forgets the run's destroyed flag unless a destruction
// already took it (the shaper must then not be touched at all).
void EndRun(QelRateShaper* s, std::atomic<bool>* destroyed)
{
    // The flag lives on the callback's stack, so it can still be read after the shaper is gone,
    // whereas the mutex below belongs to the shaper. That is why this test comes before the lock.
    if (destroyed->load())
        return;
    // The flag is read again once the lock is held, since it can be set during the wait. The
    // pointer has to be cleared before the callback returns, because its target is a local
    // variable there.
    QelMutexLocker lock(&s->mutex);
    if (!destroyed->load())
        s->destroyedFlag = NULL;
}

// Nothing left to send: the timer goes idle and the next feed starts it.
void StopRun(QelRateShaper* s, std::atomic<bool>* destroyed)
{
    // Loaded once into a local, so a hook removed between the test and the call cannot turn the
    // call into one through a null pointer.
    QelRateShaperTimerStopHook hook = g_stopHook.load();
    if (hook != nullptr)
        hook(s);
    {
        // QelRateShaperStartTimer_() tests timerRunning under this same mutex, which makes the
        // queue check and the clearing of timerRunning one step for it. A feed either sees the
        // timer running and has its packet found here, or sees it idle and arms it.
        QelMutexLocker lock(&s->timerMutex);
        // A feed that found the timer running while this run saw empty
        // queues did not arm it: serve its packet instead of going idle.
        if (QelRateShaperAnyQueued_(s))
        {
            // A fresh reading restarts the virtual clock at the present, and the timer is armed
            // for at once. timerRunning stays 1, so feeds in the meantime do not arm it as well.
            const QelTime now = QelTimeGetCurrentMonotonicTime();
            s->estimatedWakeTime = now;
            QelRateShaperResetTimer_(s, now, now);
            EndRun(s, destroyed);
            return;
        }
        // Zero means unset, which Lateness() reports as no delay. QelRateShaperStartTimer_() sets
        // a new value before the next run.
        s->estimatedWakeTime = 0;
        s->timerRunning = 0;
    }
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_TIMER,
               "%s Timer not reset: no more packets to send", s->description);
    EndRun(s, destroyed);
}

// Hands a packet dropped or erased at release to the drop callback (NORM
// packets count as dropped); false when the shaper was destroyed meanwhile.
bool DropReleased(QelRateShaper* s, uint32_t queueIndex, void* packet, std::atomic<bool>* destroyed)
{
    // Counted before the callback runs, because the callback may destroy the shaper and s must not
    // be touched after that.
    if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM)
        s->droppedCount.fetch_add(1, std::memory_order_relaxed);
    if (s->dropCallback != NULL)
        s->dropCallback(s->userData, packet);
    // On false the caller has to return straight away, without StopRun(), EndRun() or any other
    // use of s.
    return !destroyed->load();
}

// Flushes the three queues; false when the shaper was destroyed meanwhile.
bool FlushAll(QelRateShaper* s, std::atomic<bool>* destroyed)
{
    for (uint32_t i = 0; i < QEL_RATE_SHAPER_NUM_QUEUES; ++i)
    {
        // A flush can end in the shaper's destruction, so the flag is tested after each queue,
        // before the next one is reached through s.
        QelRateShaperFlushQueue_(s, i, destroyed);
        if (destroyed->load())
            return false;
    }
    return true;
}

// More than logging: this also moves the congested state and restarts the burst maximum, so the
// callback runs it once per log interval whatever the log levels are. Congestion is therefore
// noticed only as often as that interval allows.
void StatusLines(QelRateShaper* s, QelTime now, uint32_t bandwidth)
{
    QelRateShaperQueue* norm = &s->queues[QEL_RATE_SHAPER_QUEUE_NORM];
    const uint32_t normAge = QelRateShaperQueueAge_(norm, now);
    const bool wanted = QelRateShaperWants_(QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SHAPER) ||
                        QelRateShaperWants_(QEL_LOG_LEVEL_WARNING, QEL_RS_CAT_SHAPER);
    // The trackers are queried only if a debug or warning line could use the result; otherwise
    // both rates stay 0 and go unprinted.
    const uint32_t rx = wanted ? Kbps(QelRateTrackerGetRateWithTime(&s->rxTracker, now)) : 0;
    const uint32_t tx = wanted ? Kbps(QelRateTrackerGetRateWithTime(&s->txTracker, now)) : 0;
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SHAPER,
               "%s  NORM packets %3u, p-delay %4u, a-delay %4u\t BR: av %4u, rx %4u, tx %4u  "
               "dropLevel %u  burst %u",
               s->description, static_cast<uint32_t>(QelRateShaperQueueSize_(norm)),
               QelRateShaperPDelayAt_(s, QEL_RATE_SHAPER_QUEUE_NORM, bandwidth), normAge,
               Kbps(bandwidth), rx, tx, static_cast<uint32_t>(s->dropLevel.load()),
               static_cast<uint32_t>(s->burst));
    // Only changes of state are reported. An age of 500 ms sets the state, 499 ms clears it, and a
    // steady condition adds no further warnings.
    if (normAge >= kCongestionMs && !s->congested.load())
    {
        s->congested.store(1);
        QEL_RS_LOG(s, QEL_LOG_LEVEL_WARNING, QEL_RS_CAT_SHAPER,
                   "%s  Congestion: delay %u ms, BR: av %4u, rx %4u, tx %4u", s->description,
                   normAge, Kbps(bandwidth), rx, tx);
    }
    else if (normAge < kCongestionMs && s->congested.load())
    {
        s->congested.store(0);
        QEL_RS_LOG(s, QEL_LOG_LEVEL_WARNING, QEL_RS_CAT_SHAPER,
                   "%s  Congestion cleared: delay %u ms, BR: av %4u, rx %4u, tx %4u",
                   s->description, normAge, Kbps(bandwidth), rx, tx);
    }
    // The maximum restarts here, after the NORM line has printed it, so each status line shows the
    // largest cycle since the previous one.
    s->burst = 0;
    if (QelRateShaperWants_(QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SHAPER))
    {
        // The texts are ordered LOW, HIGH while the loop visits HIGH first; the index expression
        // below matches each queue to its text.
        static const char* const kLines[] = {"%s  LOW  packets %3u, p-delay %4u, a-delay %4u",
                                             "%s  HIGH packets %3u, p-delay %4u, a-delay %4u"};
        const uint32_t queues[] = {QEL_RATE_SHAPER_QUEUE_HIGH, QEL_RATE_SHAPER_QUEUE_LOW};
        for (uint32_t i : queues)
        {
            QelRateShaperQueue* q = &s->queues[i];
            const QelUint64 packets = QelRateShaperQueueSize_(q);
            if (packets == 0)
                continue;
            QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SHAPER,
                       kLines[i == QEL_RATE_SHAPER_QUEUE_HIGH ? 1 : 0], s->description,
                       static_cast<uint32_t>(packets), QelRateShaperPDelayAt_(s, i, bandwidth),
                       QelRateShaperQueueAge_(q, now));
        }
    }
    s->lastStatsLog = now;
}

} // namespace

void QelRateShaperSetTimerStopHookForTesting(QelRateShaperTimerStopHook hook)
{
    g_stopHook.store(hook);
}

// Arms the timer for the absolute time expiry, plus a random debug delay if one is configured. The
// caller passes its own clock reading as now, which serves for the logged lead and scheduledAt.
void QelRateShaperResetTimer_(QelRateShaper* s, QelTime expiry, QelTime now)
{
    QelTime extra = 0;
    const uint32_t maxDelay = g_qelRateShaper.maxDebugDelayMsec.load(std::memory_order_relaxed);
    if (maxDelay != 0)
    {
        const uint32_t minDelay = g_qelRateShaper.minDebugDelayMsec.load(std::memory_order_relaxed);
        uint32_t random = 0;
        // The delay is drawn from the closed range: a minimum of 5 and a maximum of 9 give 5 +
        // random % 5, that is 5 to 9 ms. The width is computed in 64 bits because 0 to
        // 4,294,967,295 would wrap to a modulus of 0 in 32. Without random bytes, or with the
        // limits reversed, nothing is added.
        if (QelRandomGetBytes(&random, sizeof random) && maxDelay >= minDelay)
            extra = static_cast<QelTime>(minDelay + random % (QelUint64{maxDelay} - minDelay + 1)) *
                    kMs;
    }
    const QelTime lead = expiry - now;
    if (lead > kLongSleep)
        QEL_RS_LOG(s, QEL_LOG_LEVEL_WARNING, QEL_RS_CAT_TIMER,
                   "%s Timer scheduled beyond maximum: %lld.%09ld (%u.%03u ms)", s->description,
                   Secs(expiry), Nanos(expiry), WholeMs(lead), Thousandths(lead));
    // Recorded before the timer is armed: the callback reads them on the
    // timer thread and may run as soon as the reset returns.
    s->scheduledAt = now;
    // Stored without the debug delay, so that an added delay shows up as timer lateness in the
    // next run.
    s->scheduledExpiry = expiry;
    QelTimerResetAbsolute(&s->timer, expiry + extra, NULL);
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_TIMER,
               "%s Timer scheduled: %lld.%09ld (%u.%03u ms)", s->description, Secs(expiry),
               Nanos(expiry), WholeMs(lead), Thousandths(lead));
}

// Starts the timer unless it is already running. timerRunning stays 1 across the callback's own
// re-arming until StopRun() goes idle, so calls during a run or a sleep have no effect.
void QelRateShaperStartTimer_(QelRateShaper* s, QelTime now)
{
    QelMutexLocker lock(&s->timerMutex);
    if (s->timerRunning)
        return;
    s->timerRunning = 1;
    // The virtual clock starts now, so time spent idle earns no sending credit and cannot turn
    // into a burst.
    s->estimatedWakeTime = now;
    QelRateShaperResetTimer_(s, now, now);
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_TIMER, "%s Timer started", s->description);
}

// One run: settle stop and flush requests, write the status lines, handle the watch, drain
// packets, then arm the timer. A path that leaves without destruction goes through StopRun() or
// EndRun(); after a destruction it returns at once. The bandwidth is read once, so a change during
// a run counts from the next run on.
void QelRateShaperTimerCallback(QelTimer*, void* data)
{
    QelRateShaper* s = static_cast<QelRateShaper*>(data);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const uint32_t bandwidth = s->availBandwidth.load(std::memory_order_relaxed);
    std::atomic<bool> destroyed{false};
    {
        // Publishing the address of the local flag lets a destruction during this run be noticed
        // after the callbacks return. The assertion relies on EndRun() having cleared the pointer
        // of the previous run.
        QelMutexLocker lock(&s->mutex);
        QEL_RATE_ASSERT_("x->destructed == NULL", s->destroyedFlag == NULL);
        s->destroyedFlag = &destroyed;
    }

    if (!QelRateShaperAnyQueued_(s))
    {
        StopRun(s, &destroyed);
        return;
    }
    if (s->stopped.load())
    {
        if (FlushAll(s, &destroyed))
            StopRun(s, &destroyed);
        return;
    }
    for (uint32_t i = 0; i < QEL_RATE_SHAPER_NUM_QUEUES; ++i)
    {
        // The exchange takes the request and clears it in one step, so a request that arrives
        // afterwards is kept for the next run instead of being lost.
        if (s->queues[i].flushRequested.exchange(0))
        {
            QelRateShaperFlushQueue_(s, i, &destroyed);
            if (destroyed.load())
                return;
        }
    }
    // The flushes may have removed the last packets, so the emptiness test is repeated.
    if (!QelRateShaperAnyQueued_(s))
    {
        StopRun(s, &destroyed);
        return;
    }

    const QelTime logInterval =
        static_cast<QelTime>(g_qelRateShaper.logInterval.load(std::memory_order_relaxed)) * kMs;
    if (now - s->lastStatsLog >= logInterval)
        StatusLines(s, now, bandwidth);

    QelTime wakeDelay;
    // cycleBytes and lastSendTime still describe the last draining cycle, because polls return
    // before they are changed. For example, 25,000 bytes take 200 ms at 1,000,000 bit/s; if the
    // bandwidth doubles, the review time moves to 100 ms after the last send and the watch ends
    // that much sooner.
    if (s->watch)
    {
        // Polling: end the watch once the last cycle's bytes would already
        // have left at the current bandwidth.
        const QelTime review =
            s->lastSendTime +
            (bandwidth != 0 ? QelRateShaperByteTime_(s->cycleBytes, bandwidth) : 0);
        // A review time equal to now means the bytes have just drained: the
        // watch ends rather than re-arming for this very instant forever.
        if (bandwidth == 0 || review > now)
        {
            // The next poll is 10 ms away, or at the review time if that comes first, so the watch
            // does not sleep past the point where sending may resume.
            QelTime sched = now + kPollStep;
            if (bandwidth != 0 && review < sched)
                sched = review;
            // When the watch ends, the drain below takes this value as the start of its cycle.
            s->estimatedWakeTime = sched;
            QelRateShaperResetTimer_(s, sched, now);
            QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_WATCH,
                       "%s WATCH CONT: rev %lld.%09ld, sched %lld.%09ld, avBw %u", s->description,
                       Secs(review), Nanos(review), Secs(sched), Nanos(sched), Kbps(bandwidth));
            EndRun(s, &destroyed);
            return;
        }
        s->watch = 0;
        QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_WATCH,
                   "%s WATCH OFF :  rev %lld.%09ld, sched %lld.%09ld, avBw %u", s->description,
                   Secs(review), Nanos(review), Secs(s->estimatedWakeTime),
                   Nanos(s->estimatedWakeTime), Kbps(bandwidth));
        // Measured from the review time, since the estimated wake time was just a polling step.
        wakeDelay = Lateness(now, review);
    }
    else
    {
        wakeDelay = Lateness(now, s->estimatedWakeTime);
    }
    // This is the timer's own lateness against the armed expiry. wakeDelay above is measured on
    // the virtual clock and so also contains any wait added for the timer resolution.
    const QelTime timerDelay = Lateness(now, s->scheduledExpiry);
    if (g_qelRateShaper.delayStatsEnabled.load(std::memory_order_relaxed))
        QelRateShaperDelayStatsAdd_(QEL_RS_HIST_TIMER_SKEW, WholeMs(timerDelay));
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_TIMER,
               "%s Timer wake-up: estimated %lld.%09ld, now %lld.%09ld, delay %d.%03d ms",
               s->description, Secs(s->estimatedWakeTime), Nanos(s->estimatedWakeTime), Secs(now),
               Nanos(now), static_cast<int>(WholeMs(wakeDelay)),
               static_cast<int>(Thousandths(wakeDelay)));
    if (timerDelay > kLateTimer)
    {
        const QelTime warnAfter =
            static_cast<QelTime>(g_qelRateShaper.timerWarningDelayMsec.load()) * kMs;
        // Lateness above 50 ms is logged in either case; the configured limit only decides between
        // warning and debug level.
        QEL_RS_LOG(s, timerDelay > warnAfter ? QEL_LOG_LEVEL_WARNING : QEL_LOG_LEVEL_DEBUG,
                   QEL_RS_CAT_TIMER,
                   "%s Timer delay: scheduled %lld.%09ld, now %lld.%09ld, delay %d.%03d ms",
                   s->description, Secs(s->scheduledExpiry), Nanos(s->scheduledExpiry), Secs(now),
                   Nanos(now), static_cast<int>(WholeMs(timerDelay)),
                   static_cast<int>(Thousandths(timerDelay)));
    }

    s->cycleBytes = 0;
    QelTime next = 0;
    QelTime last = now; // the latest time taken
    // The cycle counts from the estimated wake time, not from now, so a late wake-up is made up
    // for. At 1,000,000 bit/s a 125-byte packet takes 1 ms: a run that wakes 4.5 ms late sends
    // five of them, the finish reaching 5 ms, before it sleeps again.
    const QelTime cycleStart = s->estimatedWakeTime;
    // now does not change inside the loop, which therefore ends through its breaks and returns.
    while (now > 0)
    {
        uint32_t queueIndex;
        QelRateShaperPacket entry;
        // Peeking first gives the queue index, so that the p-delay below is taken while the packet
        // is still queued.
        if (!QelRateShaperPeekPacket_(s, &queueIndex, &entry))
            break;
        // The stop may have been requested since the run began. After the flush, next is 0 or not
        // later than last, which leads to StopRun() below.
        if (s->stopped.load())
        {
            if (!FlushAll(s, &destroyed))
                return;
            break;
        }
        if (bandwidth == 0)
        {
            // Without bandwidth nothing leaves: poll until some is given.
            next = now + kPollStep;
            break;
        }

        const QelTime t = QelTimeGetCurrentMonotonicTime();
        const uint32_t pDelay = QelRateShaperPDelayAt_(s, queueIndex, bandwidth);
        const uint32_t rx = Kbps(QelRateTrackerGetRateWithTime(&s->rxTracker, t));
        QelUint64 sentBytes = 0;
        bool sent = false;
        if (!QelRateShaperPop_(s, queueIndex, &entry))
        {
            QEL_RS_LOG(s, QEL_LOG_LEVEL_ERROR, QEL_RS_CAT_SHAPER, "%s Falied to pop from %u queue",
                       s->description, queueIndex);
        }
        else if (entry.erased)
        {
            // An erased entry is handed over at its turn and charges no bytes, so the virtual
            // finish does not move and the next packet follows at once.
            if (!DropReleased(s, queueIndex, entry.packet, &destroyed))
                return;
        }
        else
        {
            QelRateShaperQueue* q = &s->queues[queueIndex];
            const int32_t dropLevel = s->dropLevel.load(std::memory_order_relaxed);
            const uint32_t top = TopCategory(s, dropLevel);
            const uint32_t normAge =
                QelRateShaperQueueAge_(&s->queues[QEL_RATE_SHAPER_QUEUE_NORM], t);
            // Late means a category at or above the drop level, or a category from 2 up whose
            // queue holds enough frames while the NORM queue is older than that category's
            // threshold. The NORM age decides even for packets of the other queues.
            const bool late =
                entry.category >= dropLevel ||
                (entry.category >= 2 &&
                 QelRateShaperQueueFrames_(q) >= s->params.minFramesForLateDrop &&
                 normAge > std::atomic_ref<QelUint64>(s->params.delayThreshold[entry.category])
                               .load(std::memory_order_relaxed));
            // With a drop level of 4 and category 3 active, top is 3: a late NORM packet of
            // category 2 is still sent, one of category 3 is dropped. In the other queues lateness
            // alone decides.
            const bool drop =
                late && !(queueIndex == QEL_RATE_SHAPER_QUEUE_NORM && entry.category < top);
            const uint32_t age = QelMsOf_(t - entry.feedTime);
            if (drop)
            {
                if (!DropReleased(s, queueIndex, entry.packet, &destroyed))
                    return;
                if (QelRateShaperWants_(QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DROP))
                    QEL_RS_LOG_PACKET(
                        s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DROP, entry.srcId, queueIndex,
                        "%s Drop (release): len %4u, seq# %u, srcId %u, category %u, prio %u, "
                        "dropLevel %u, p-delay %4u, a-delay %4u  BR: av %4u, rx %4u, tx %4u, "
                        "txInst %4u",
                        s->description, static_cast<uint32_t>(entry.nBytes), entry.seqNum,
                        static_cast<uint32_t>(entry.srcId), entry.category, queueIndex,
                        static_cast<uint32_t>(dropLevel), pDelay, age, Kbps(bandwidth), rx,
                        Kbps(QelRateTrackerGetRateWithTime(&s->txTracker, t)),
                        Kbps(QelRateTrackerGetRateWithTime(&s->txInstTracker, t)));
            }
            else
            {
                // The packet has already left its queue, so a refusal is not retried here. It
                // charges no bytes and leaves the send trackers and lastSendTime alone.
                sent = s->sendCallback(s->userData, entry.packet, queueIndex, entry.rtpTimestamp);
                if (destroyed.load())
                    return;
                if (sent)
                {
                    sentBytes = entry.nBytes;
                    if (g_qelRateShaper.delayStatsEnabled.load(std::memory_order_relaxed))
                    {
                        QelRateShaperDelayStatsAdd_(QEL_RS_HIST_TX_QUEUE, age);
                        QelRateShaperDelayStatsReport_(t);
                    }
                    // The trackers count bits, hence the factor of 8.
                    QelRateTrackerUpdateWithTime(&s->txTracker, entry.nBytes * 8, t);
                    QelRateTrackerUpdateWithTime(&s->txInstTracker, entry.nBytes * 8, t);
                    // The watch computes its review time from this moment.
                    s->lastSendTime = t;
                    if (entry.srcId >= 0 && entry.srcId < QEL_RATE_SHAPER_SEQ_SOURCES)
                    {
                        uint16_t* lastSent = &s->lastSentSeq[entry.srcId];
                        // HIGH and NORM packets move the reference number; a LOW packet is only
                        // compared with it, so a late low-priority packet cannot set it back.
                        if (queueIndex != QEL_RATE_SHAPER_QUEUE_LOW)
                            *lastSent = entry.seqNum;
                        else if (entry.seqNum <= 64510 &&
                                 static_cast<int32_t>(*lastSent) - entry.seqNum >
                                     static_cast<int32_t>(kLowSeqLagWarning))
                            QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SEQNUM,
                                       "%s The low-priority packet's sequence number is more than "
                                       "%u behind (ssrc %u, low-prio sn %u, norm-prio sn %u)",
                                       s->description, kLowSeqLagWarning,
                                       static_cast<uint32_t>(entry.srcId), entry.seqNum, *lastSent);
                    }
                    if (QelRateShaperWants_(QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SEND))
                        QEL_RS_LOG_PACKET(
                            s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SEND, entry.srcId, queueIndex,
                            "%s Send: len %4u, seq# %4u, srcId %3u, category %u, prio %u, packets "
                            "%u, p-delay %u, a-delay %u  BR: av %4u, rx %4u, tx %4u, txInst %4u",
                            s->description, static_cast<uint32_t>(entry.nBytes), entry.seqNum,
                            static_cast<uint32_t>(entry.srcId), entry.category, queueIndex,
                            static_cast<uint32_t>(QelRateShaperQueueSize_(q)),
                            QelRateShaperPDelayAt_(s, queueIndex, bandwidth), age, Kbps(bandwidth),
                            rx, Kbps(QelRateTrackerGetRateWithTime(&s->txTracker, t)),
                            Kbps(QelRateTrackerGetRateWithTime(&s->txInstTracker, t)));
                }
            }
            // Drops of the top category that persist lower the drop level.
            if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM && entry.category == top)
            {
                // dropSince holds the start of the current run of drops, 0 if there is none. With
                // the first drop at 0 ms, one at 250 ms changes nothing yet and one at 251 ms
                // lowers the level.
                if (drop)
                {
                    const QelTime since = s->dropSince.load(std::memory_order_relaxed);
                    int32_t lowered;
                    if (since == 0)
                    {
                        s->dropSince.store(t, std::memory_order_relaxed);
                        s->recoverSince.store(0, std::memory_order_relaxed);
                    }
                    else if (t - since > kLevelChangeHold)
                    {
                        // Cleared before the step, so a further reduction needs a new run of drops
                        // lasting more than 250 ms.
                        s->dropSince.store(0, std::memory_order_relaxed);
                        s->recoverSince.store(0, std::memory_order_relaxed);
                        if (QelRateShaperStepDropLevel_(s, -1, &lowered))
                        {
                            const uint32_t erased = QelRateShaperQueueEraseAttribute_(
                                s, QEL_RATE_SHAPER_QUEUE_NORM, QEL_RS_ERASE_CATEGORY, lowered,
                                NULL);
                            QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DROP,
                                       "%s Drop level set to %u, %u packets erased from queue %u",
                                       s->description, static_cast<uint32_t>(lowered), erased,
                                       static_cast<uint32_t>(QEL_RATE_SHAPER_QUEUE_NORM));
                        }
                    }
                }
                else
                {
                    // A single top-category NORM packet that is not dropped ends the run of drops,
                    // so scattered drops do not add up.
                    s->dropSince.store(0, std::memory_order_relaxed);
                }
            }
            QelRateShaperUpdateTrackers_(s, queueIndex, t);
        }

        const QelTime t2 = QelTimeGetCurrentMonotonicTime();
        last = t2;
        if (t2 - t > kSlowPacket)
            QEL_RS_LOG(s, QEL_LOG_LEVEL_WARNING, QEL_RS_CAT_TIMER,
                       "%s Sending a packet took %u msec", s->description, WholeMs(t2 - t));
        if (sent && g_qelRateShaper.delayStatsEnabled.load(std::memory_order_relaxed))
            QelRateShaperDelayStatsAdd_(QEL_RS_HIST_SEND_CB, WholeMs(t2 - t));
        // Bounds the time spent on the timer thread when callbacks are slow or the backlog is
        // long. The next cycle starts about 10 ms from here, so sending credit left over from this
        // one is given up.
        if (t2 - now > kMaxRun)
        {
            QEL_RS_LOG(s, QEL_LOG_LEVEL_WARNING, QEL_RS_CAT_TIMER,
                       "%s Callback has been executing for %u msec, breaking out", s->description,
                       WholeMs(t2 - now));
            next = t2 + kPollStep;
            break;
        }
        s->cycleBytes += sentBytes;
        // The finish comes from the cycle's total, not from adding up packet times, so rounding
        // does not build up. If the last packet moves it into the future, the timer still sleeps
        // until then even with empty queues, which keeps a packet fed meanwhile at the right pace.
        next = cycleStart + QelRateShaperByteTime_(s->cycleBytes, bandwidth);
        // A finish that has just been reached is due as well: stopping there
        // would leave the remaining packets without a timer.
        if (next > t2)
            break;
    }

    if (s->cycleBytes > s->burst)
        s->burst = s->cycleBytes;
    // The loop gets here with no future finish when the queues ran empty or were flushed.
    // StopRun() looks at the queues once more before it goes idle.
    if (next == 0 || next <= last)
    {
        StopRun(s, &destroyed);
        return;
    }
    const QelTime sleep = next - last;
    // For example, 1,500 bytes at 64,000 bit/s need 187.5 ms. Instead of sleeping that long, the
    // shaper polls every 10 ms, so that a raised bandwidth takes effect early.
    if (sleep > kLongSleep)
    {
        QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_WATCH,
                   "%s WATCH ON  : sleep %u.%02u, avBw %u", s->description, WholeMs(sleep),
                   Hundredths(sleep), Kbps(bandwidth));
        next = last + kPollStep;
        s->watch = 1;
    }
    const QelTime estimate = next > kWakeEarly ? next - kWakeEarly : next;
    const QelTime earliest =
        last + static_cast<QelTime>(g_qelRateShaper.timerResolutionMsec.load()) * kMs;
    // The timer is not armed sooner than its resolution allows, but the estimate keeps the exact
    // time. With a resolution of 5 ms and an estimate 2 ms away, the run comes 3 ms late and makes
    // up those 3 ms by sending more.
    const QelTime expiry = estimate > earliest ? estimate : earliest;
    s->estimatedWakeTime = estimate;
    if (QelRateShaperWants_(QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_TIMER))
    {
        const QelTime cycleTime = QelRateShaperByteTime_(s->cycleBytes, bandwidth);
        QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_TIMER,
                   "%s Timer: sent %u, est %lld.%09ld (%u.%02u ms from previous, %u.%02u ms from "
                   "now), expiry %lld.%09ld",
                   s->description, static_cast<uint32_t>(s->cycleBytes), Secs(estimate),
                   Nanos(estimate), WholeMs(cycleTime), Hundredths(cycleTime), WholeMs(sleep),
                   Hundredths(sleep), Secs(expiry), Nanos(expiry));
    }
    // last is passed instead of now because the run itself took time; the logged lead then counts
    // from the latest clock reading.
    QelRateShaperResetTimer_(s, expiry, last);
    EndRun(s, &destroyed);
}
