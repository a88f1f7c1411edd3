// How full and how late the shaper's queues are (current, average over one
// second, maximum), and the process-wide delay histograms: timer skew,
// queueing time and send time, classified by powers of two.
#include <bit>
#include <cstdio>

#include "QelRateShaper.h"
#include "QelRateShaperInternal.h"

namespace
{

// Gate of the queue getters: NULL makes them answer 0. It rejects a shaper that was only
// default-constructed and any index from 3 up, so QEL_RATE_SHAPER_ALL_QUEUES gives no sum over the
// queues here.
QelRateShaperQueue* StatsQueue(QelRateShaper* s, uint32_t queueIndex)
{
    if (!s->constructed || queueIndex >= QEL_RATE_SHAPER_NUM_QUEUES)
        return NULL;
    return &s->queues[queueIndex];
}

void RaiseMax(std::atomic<uint32_t>* max, uint32_t value)
{
    if (value > max->load(std::memory_order_relaxed))
        max->store(value, std::memory_order_relaxed);
}

uint32_t CurrentDelay(QelRateShaper* s, QelRateShaperQueue* q, uint32_t kind, QelTime now)
{
    // The p-delay needs the whole shaper because the bytes of the queues served earlier count too,
    // while the age depends on this queue alone, also for LOW and HIGH.
    return kind == QEL_RATE_SHAPER_DELAY_P ? QelRateShaperPDelay_(s, q->index)
                                           : QelRateShaperQueueAge_(q, now);
}

// Counts the current delay into its tracker and answers the statistic asked for.
uint32_t DelayStatistic(QelRateShaperQueue* q, uint32_t kind, uint32_t statType, uint32_t current,
                        QelTime now)
{
    QelRateTracker* tracker =
        kind == QEL_RATE_SHAPER_DELAY_P ? &q->pDelayTracker : &q->aDelayTracker;
    // Asking is also sampling: the value enters the tracker before the switch, whatever statistic
    // is wanted, so frequent queries add samples to the average and the one-second maximum.
    QelRateTrackerUpdateWithTime(tracker, current, now);
    switch (statType)
    {
    case QEL_RATE_SHAPER_STAT_CURRENT:
        return current;
    case QEL_RATE_SHAPER_STAT_AVERAGE:
        return QelSaturate32_(QelRateTrackerGetAverage(tracker, now));
    case QEL_RATE_SHAPER_STAT_MAX:
        // Covers completed buckets only, so the sample just counted may not show yet and the
        // answer can be below the current delay.
        return QelSaturate32_(QelRateTrackerGetMax(tracker, now));
    case QEL_RATE_SHAPER_STAT_MAX_SINCE_START:
        // These maxima are raised in QelRateShaperUpdateTrackers_, not by the sample counted
        // above.
        return kind == QEL_RATE_SHAPER_DELAY_P ? q->maxPDelay.load() : q->maxADelay.load();
    default:
        return 0;
    }
}

int BucketOf(uint32_t ms)
{
    if (ms < 4)
        return 0;
    if (ms >= 4096)
        return QEL_RATE_SHAPER_DELAY_BUCKETS - 1;
    // bit_width is the position of the highest set bit plus one, so each power of two opens a new
    // bucket: 4 has width 3 and goes to bucket 1, 100 has width 7 and goes to bucket 5 (64 to
    // 127), 4095 has width 12 and goes to bucket 10. The two tests above keep the result within
    // 1..10.
    return static_cast<int>(std::bit_width(ms)) - 2;
}

// Each bucket in hundredths of a percent of the total (under the module mutex).
void Percentages(const QelRateShaperAtomicHistogram_* h,
                 uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS])
{
    const QelUint64 total = h->total.load(std::memory_order_relaxed);
    // The division rounds down, so a row may add up to slightly less than 10000: one sample of
    // three gives 3333, which is 33.33 %. An empty histogram yields zeros instead of dividing by
    // 0.
    for (int b = 0; b < QEL_RATE_SHAPER_DELAY_BUCKETS; ++b)
        out[b] =
            total == 0
                ? 0
                : QelSaturate32_(h->buckets[b].load(std::memory_order_relaxed) * 10000 / total);
}

void ClearHistograms()
{
    for (QelRateShaperAtomicHistogram_& h : g_qelRateShaper.histograms)
    {
        for (auto& b : h.buckets)
            b.store(0, std::memory_order_relaxed);
        h.total.store(0, std::memory_order_relaxed);
        h.max.store(0, std::memory_order_relaxed);
    }
}

void HistogramPercentages(int which, uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS])
{
    // Zeroed before the enabled test, so a caller gets a defined row even when the statistics are
    // off.
    for (int b = 0; b < QEL_RATE_SHAPER_DELAY_BUCKETS; ++b)
        out[b] = 0;
    if (!g_qelRateShaper.delayStatsEnabled.load())
        return;
    QelMutexLocker lock(&g_qelRateShaper.mutex);
    Percentages(&g_qelRateShaper.histograms[which], out);
}

void CopyHistogram(const QelRateShaperAtomicHistogram_* from, QelRateShaperDelayHistogram* to)
{
    for (int b = 0; b < QEL_RATE_SHAPER_DELAY_BUCKETS; ++b)
        to->buckets[b] = from->buckets[b].load(std::memory_order_relaxed);
    to->total = from->total.load(std::memory_order_relaxed);
    to->max = from->max.load(std::memory_order_relaxed);
}

} // namespace

// ---------------------------------------------------------------- per queue

void QelRateShaperUpdateTrackers_(QelRateShaper* s, uint32_t queueIndex, QelTime now)
{
    // The trackers exist only with statsEnabled, and the since-start maxima are raised behind the
    // same test, so they do not move without it. Neither constructed nor queueIndex is checked
    // here; the caller must pass a constructed shaper and an index of 0..2.
    if (!s->params.statsEnabled)
        return;
    QelRateShaperQueue* q = &s->queues[queueIndex];
    const uint32_t pDelay = QelRateShaperPDelay_(s, queueIndex);
    const uint32_t age = QelRateShaperQueueAge_(q, now);
    const uint32_t packets = QelSaturate32_(QelRateShaperQueueSize_(q));
    const uint32_t frames = QelRateShaperQueueFrames_(q);
    QelRateTrackerUpdateWithTime(&q->pDelayTracker, pDelay, now);
    QelRateTrackerUpdateWithTime(&q->aDelayTracker, age, now);
    QelRateTrackerUpdateWithTime(&q->packetCountTracker, packets, now);
    QelRateTrackerUpdateWithTime(&q->frameCountTracker, frames, now);
    RaiseMax(&q->maxPDelay, pDelay);
    RaiseMax(&q->maxADelay, age);
    RaiseMax(&q->maxPackets, packets);
    RaiseMax(&q->maxFrames, frames);
}

uint32_t QelRateShaperGetPacketCnt(QelRateShaper* s, uint32_t queueIndex)
{
    QelRateShaperQueue* q = StatsQueue(s, queueIndex);
    return q == NULL ? 0 : QelSaturate32_(QelRateShaperQueueSize_(q));
}

uint32_t QelRateShaperGetFullness(QelRateShaper* s, uint32_t queueIndex, uint32_t* perMilleOut,
                                  uint32_t* packetsOut, QelUint64* bytesOut)
{
    QelRateShaperQueue* q = StatsQueue(s, queueIndex);
    // The capacity test protects the divisions below.
    if (q == NULL || s->stopped.load() || q->capacity == 0)
        return 0;
    QelMutexLocker lock(&q->mutex);
    // Erased entries still occupy ring slots and count as packets and fullness, whereas len leaves
    // them out; a queue holding nothing but erased entries reports some fullness with 0 bytes.
    const QelUint64 packets = QelRateShaperQueueSize_(q);
    if (perMilleOut != NULL)
        *perMilleOut = QelSaturate32_(packets * 1000 / q->capacity);
    if (packetsOut != NULL)
        *packetsOut = QelSaturate32_(packets);
    if (bytesOut != NULL)
        *bytesOut = q->len;
    // Rounded down like the per mille value, which shows small fills better: 2 packets in a queue
    // of 300 are 0 percent but 6 per mille.
    return QelSaturate32_(packets * 100 / q->capacity);
}

uint32_t QelRateShaperGetDelay(QelRateShaper* s, uint32_t queueIndex, uint32_t kind,
                               uint32_t statType, QelTime now)
{
    QelRateShaperQueue* q = StatsQueue(s, queueIndex);
    if (q == NULL || s->stopped.load() || q->capacity == 0 || kind > QEL_RATE_SHAPER_DELAY_A ||
        QelRateShaperQueueSize_(q) == 0)
        return 0;
    const uint32_t current = CurrentDelay(s, q, kind, now);
    // Without trackers there is no history, so the current delay is the answer to every statType.
    if (!s->params.statsEnabled)
        return current;
    return DelayStatistic(q, kind, statType, current, now);
}

void QelRateShaperGetSts(QelRateShaper* s, uint32_t queueIndex, uint32_t kind, uint32_t statType,
                         uint32_t* delayOut, uint32_t* packetsOut, uint32_t* droppedOut,
                         int32_t* dropLevelOut)
{
    // The drop count belongs to the whole shaper, so it is filled in before the queue is checked
    // and stays available for a stopped shaper or an invalid index.
    if (droppedOut != NULL)
        *droppedOut = s->constructed ? s->droppedCount.load() : 0;
    if (delayOut != NULL)
        *delayOut = 0;
    if (packetsOut != NULL)
        *packetsOut = 0;
    QelRateShaperQueue* q = StatsQueue(s, queueIndex);
    if (q == NULL)
        return;
    // Held to the end because the entry count, frameCount and the delay should describe the same
    // state of the queue.
    QelMutexLocker lock(&q->mutex);
    const QelUint64 packets = QelRateShaperQueueSize_(q);
    if (s->stopped.load() || packets == 0 || !s->params.statsEnabled)
        return;
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelRateTrackerUpdateWithTime(&q->frameCountTracker, q->frameCount, now);
    QelRateTrackerUpdateWithTime(&q->packetCountTracker, packets, now);
    // With a bandwidth of 0 a p-delay has no finite value; delayOut then stays 0 and no sample
    // reaches the tracker. The age does not depend on the bandwidth and is still reported.
    const bool noBandwidth =
        kind == QEL_RATE_SHAPER_DELAY_P && s->availBandwidth.load(std::memory_order_relaxed) == 0;
    if (delayOut != NULL && kind <= QEL_RATE_SHAPER_DELAY_A && !noBandwidth)
        *delayOut = DelayStatistic(q, kind, statType, CurrentDelay(s, q, kind, now), now);
    if (packetsOut != NULL)
        *packetsOut = QelSaturate32_(packets);
    if (dropLevelOut != NULL)
        *dropLevelOut = s->dropLevel.load();
}

// ---------------------------------------------------------------- histograms

void QelRateShaperDelayStatsReset_()
{
    ClearHistograms();
}

// Takes no lock, so recording never waits for a reader holding the module mutex; a reader may
// therefore see a sample in its bucket before it is in the total.
void QelRateShaperDelayStatsAdd_(int which, uint32_t ms)
{
    if (!g_qelRateShaper.delayStatsEnabled.load(std::memory_order_relaxed))
        return;
    QelRateShaperAtomicHistogram_* h = &g_qelRateShaper.histograms[which];
    h->buckets[BucketOf(ms)].fetch_add(1, std::memory_order_relaxed);
    h->total.fetch_add(1, std::memory_order_relaxed);
    RaiseMax(&h->max, ms);
}

void QelRateShaperDelayStatsReport_(QelTime now)
{
    const uint32_t interval = g_qelRateShaper.delayStatsLogInterval.load();
    // The cheap tests come first and without the lock. With no listener the function returns
    // before clearing, so the counts keep accumulating until a report is really written.
    if (!g_qelRateShaper.delayStatsEnabled.load() || interval == 0 ||
        now < g_qelRateShaper.delayStatsLogTime.load() ||
        !QelRateShaperWants_(QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DELAY_STATS))
        return;
    uint32_t tables[3][QEL_RATE_SHAPER_DELAY_BUCKETS];
    {
        QelMutexLocker lock(&g_qelRateShaper.mutex);
        // Tested again under the lock: when two shapers find the report due at once, the first
        // moves the time forward and the second leaves here.
        if (now < g_qelRateShaper.delayStatsLogTime.load())
            return;
        Percentages(&g_qelRateShaper.histograms[QEL_RS_HIST_TX_QUEUE], tables[0]);
        Percentages(&g_qelRateShaper.histograms[QEL_RS_HIST_TIMER_SKEW], tables[1]);
        Percentages(&g_qelRateShaper.histograms[QEL_RS_HIST_SEND_CB], tables[2]);
        // Each report covers only the samples since the previous clear. The getters and the maxima
        // read the same histograms and start over with it.
        ClearHistograms();
        // The cast comes before the multiplication because 10 s are already 10,000,000,000 ns,
        // more than 32 bits hold. A changed interval takes effect only once the time stored here
        // has passed.
        g_qelRateShaper.delayStatsLogTime.store(now + static_cast<QelTime>(interval) * 1000000000);
    }
    char text[1024];
    int used = std::snprintf(text, sizeof text, "\n    range  \t  %s\t  %s\t  %s\n", "txQueue",
                             "tmrSkew", "sendCb");
    // snprintf returns the length it would have needed, so used can exceed the buffer; the loop
    // then stops before the remaining size would wrap around.
    for (int row = 0;
         row < QEL_RATE_SHAPER_DELAY_BUCKETS && used > 0 && static_cast<size_t>(used) < sizeof text;
         ++row)
    {
        // Lower bound of the bucket, matching BucketOf: row 1 starts at 4, row 5 at 64, row 11 at
        // 4096.
        const uint32_t lower = row == 0 ? 0 : 1u << (row + 1);
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                              "%5u+ ms:\t %3u.%02u%%\t %3u.%02u%%\t %3u.%02u%%\n", lower,
                              tables[0][row] / 100, tables[0][row] % 100, tables[1][row] / 100,
                              tables[1][row] % 100, tables[2][row] / 100, tables[2][row] % 100);
    }
    // The text contains percent signs, so it is passed as an argument and not as the format.
    QelLogDoFormatted_(QEL_LOG_LEVEL_DEBUG, QelRateShaperCategory_(QEL_RS_CAT_DELAY_STATS),
                       __FILE__, __LINE__, "PrintDelayStats_", "%s", text);
}

void QelRateShaperDelayStatsEnable(bool flag)
{
    // Switching off keeps the counts but hides them from the getters; switching on again continues
    // from them unless they are cleared.
    g_qelRateShaper.delayStatsEnabled.store(flag);
}

void QelRateShaperDelayStatsSetLogInterval(uint32_t seconds)
{
    g_qelRateShaper.delayStatsLogInterval.store(seconds);
}

void QelRateShaperClearDelayStats()
{
    QelMutexLocker lock(&g_qelRateShaper.mutex);
    ClearHistograms();
}

void QelRateShaperGetTimerDelayStats(uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS])
{
    HistogramPercentages(QEL_RS_HIST_TIMER_SKEW, out);
}

void QelRateShaperGetTxDelayStats(uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS])
{
    HistogramPercentages(QEL_RS_HIST_TX_QUEUE, out);
}

void QelRateShaperGetSendTimeStats(uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS])
{
    HistogramPercentages(QEL_RS_HIST_SEND_CB, out);
}

uint32_t QelRateShaperGetMaxTimerDelay()
{
    if (!g_qelRateShaper.delayStatsEnabled.load())
        return 0;
    return g_qelRateShaper.histograms[QEL_RS_HIST_TIMER_SKEW].max.load();
}

uint32_t QelRateShaperGetMaxTxDelay()
{
    if (!g_qelRateShaper.delayStatsEnabled.load())
        return 0;
    return g_qelRateShaper.histograms[QEL_RS_HIST_TX_QUEUE].max.load();
}

bool QelRateShaperGetDelayStats(QelRateShaperDelayStats* ds)
{
    QEL_RATE_ASSERT_("ds", ds != NULL);
    if (!g_qelRateShaper.delayStatsEnabled.load())
        return false;
    // One lock for all three copies, so no report or QelRateShaperClearDelayStats call can empty
    // the histograms between them. The copies are raw counts, not percentages.
    QelMutexLocker lock(&g_qelRateShaper.mutex);
    CopyHistogram(&g_qelRateShaper.histograms[QEL_RS_HIST_TIMER_SKEW], &ds->timerSkew);
    CopyHistogram(&g_qelRateShaper.histograms[QEL_RS_HIST_TX_QUEUE], &ds->txQueue);
    CopyHistogram(&g_qelRateShaper.histograms[QEL_RS_HIST_SEND_CB], &ds->sendCb);
    return true;
}
