#pragma once
// What the rate shaper's own files share: log categories, the process-wide
// settings and histograms, and the queue operations used by feeding, the
// release timer and the statistics alike.
#include <atomic>
#include <cstdint>

#include "QelRateShaper.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"

// A broken invariant reported with its own text.
#define QEL_RATE_ASSERT_(text, condition)                                                          \
    ((condition) ? static_cast<void>(0) : QelDoAssert_(text, __func__, __FILE__, __LINE__))

extern QelLogCategory g_qelRateTrackerCategory;

// The shaper's categories, in registration order.
enum
{
    QEL_RS_CAT_SHAPER = 0,
    QEL_RS_CAT_SEND,
    QEL_RS_CAT_DROP,
    QEL_RS_CAT_CLEAN,
    QEL_RS_CAT_FEED,
    QEL_RS_CAT_TIMER,
    QEL_RS_CAT_WATCH,
    QEL_RS_CAT_SEQNUM,
    QEL_RS_CAT_THRESH,
    QEL_RS_CAT_DELAY_STATS,
    QEL_RS_NUM_CATEGORIES,
};

struct QelRateShaperAtomicHistogram_
{
    std::atomic<QelUint64> buckets[QEL_RATE_SHAPER_DELAY_BUCKETS];
    std::atomic<QelUint64> total;
    std::atomic<uint32_t> max;
};

enum
{
    QEL_RS_HIST_TIMER_SKEW = 0,
    QEL_RS_HIST_TX_QUEUE = 1,
    QEL_RS_HIST_SEND_CB = 2,
};

// Process-wide state shared by every shaper.
struct QelRateShaperModule_
{
    QelRateShaperModule_()
    {
        for (auto& c : categories)
            c.store(QEL_LOG_CATEGORY_INVALID, std::memory_order_relaxed);
    }
    std::atomic<QelLogCategory> categories[QEL_RS_NUM_CATEGORIES];
    QelMutex mutex{}; // qelRateShaperMutex: the log label, the histograms as a whole
    bool mutexReady = false;
    char logLabel[64] = {0};
    std::atomic<int32_t> logSourceType{5};  // 5: any
    std::atomic<int32_t> logSourceId{-1};   // -1: any
    std::atomic<uint32_t> logPriority{3};   // 3: any queue
    std::atomic<uint32_t> logInterval{500}; // ms between periodic status lines
    std::atomic<uint32_t> timerResolutionMsec{5};
    std::atomic<uint32_t> timerWarningDelayMsec{1000};
    std::atomic<uint32_t> minDebugDelayMsec{0};
    std::atomic<uint32_t> maxDebugDelayMsec{0};
    std::atomic<bool> delayStatsEnabled{false};
    std::atomic<uint32_t> delayStatsLogInterval{10}; // s
    std::atomic<QelTime> delayStatsLogTime{0};
    QelRateShaperAtomicHistogram_ histograms[3]{};
};

extern QelRateShaperModule_ g_qelRateShaper;

inline QelLogCategory QelRateShaperCategory_(int which)
{
    return g_qelRateShaper.categories[which].load(std::memory_order_relaxed);
}

// value * 10^9 / denominator without overflow, saturating.
inline QelUint64 QelScaleToSecond_(QelUint64 value, QelUint64 denominator)
{
    const unsigned __int128 r = static_cast<unsigned __int128>(value) * 1000000000u / denominator;
    return r > UINT64_MAX ? UINT64_MAX : static_cast<QelUint64>(r);
}

// The time (ns) a bandwidth needs for a number of bytes; bandwidth > 0.
inline QelTime QelRateShaperByteTime_(QelUint64 bytes, uint32_t bitsPerSecond)
{
    const QelUint64 t = QelScaleToSecond_(bytes * 8, bitsPerSecond);
    return t > static_cast<QelUint64>(INT64_MAX) ? INT64_MAX : static_cast<QelTime>(t);
}

inline uint32_t QelSaturate32_(QelUint64 v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Whole ms of a non-negative span; 0 when negative.
inline uint32_t QelMsOf_(QelTime ns)
{
    return ns <= 0 ? 0 : QelSaturate32_(static_cast<QelUint64>(ns / 1000000));
}

#define QEL_RS_TOP_DROP_LEVEL 8
#define QEL_RS_BOTTOM_DROP_LEVEL 2

// Raises (step 1, up to 8) or lowers (step -1, down to 2) the drop level;
// false when it is already at the bound. Feeding raises it while the timer
// lowers it.
inline bool QelRateShaperStepDropLevel_(QelRateShaper* s, int32_t step, int32_t* newLevel)
{
    int32_t level = s->dropLevel.load(std::memory_order_relaxed);
    for (;;)
    {
        const int32_t next = level + step;
        if (next > QEL_RS_TOP_DROP_LEVEL || next < QEL_RS_BOTTOM_DROP_LEVEL)
            return false;
        if (s->dropLevel.compare_exchange_weak(level, next, std::memory_order_relaxed))
        {
            *newLevel = next;
            return true;
        }
    }
}

// ---------------------------------------------------------------- logging
// Applies the shaper's description filter, formats into 512 bytes and logs.
void QelRateShaperLog_(QelRateShaper* shaper, int level, QelLogCategory category, const char* file,
                       int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
// The per-packet source and queue filter.
bool QelRateShaperPacketFilter_(int32_t srcId, uint32_t queueIndex);

#define QEL_RS_LOG(shaper, level, which, ...)                                                      \
    do                                                                                             \
    {                                                                                              \
        const QelLogCategory qelRsCategory_ = QelRateShaperCategory_(which);                       \
        if (QelLogHasListener_((level), qelRsCategory_))                                           \
            QelRateShaperLog_((shaper), (level), qelRsCategory_, __FILE__, __LINE__, __func__,     \
                              __VA_ARGS__);                                                        \
    } while (0)

#define QEL_RS_LOG_PACKET(shaper, level, which, srcId, queueIndex, ...)                            \
    do                                                                                             \
    {                                                                                              \
        const QelLogCategory qelRsCategory_ = QelRateShaperCategory_(which);                       \
        if (QelLogHasListener_((level), qelRsCategory_) &&                                         \
            QelRateShaperPacketFilter_((srcId), (queueIndex)))                                     \
            QelRateShaperLog_((shaper), (level), qelRsCategory_, __FILE__, __LINE__, __func__,     \
                              __VA_ARGS__);                                                        \
    } while (0)

inline bool QelRateShaperWants_(int level, int which)
{
    return QelLogHasListener_(level, QelRateShaperCategory_(which));
}

// ---------------------------------------------------------------- queues
// Entries of a queue, erased ones included (under the queue mutex).
QelUint64 QelRateShaperQueueSize_(QelRateShaperQueue* queue);
// Queued bytes of a queue (under its mutex).
QelUint64 QelRateShaperQueueBytes_(QelRateShaperQueue* queue);
uint32_t QelRateShaperQueueFrames_(QelRateShaperQueue* queue);
// Age (ms) of the queue's oldest entry at now; 0 when empty or now is 0.
uint32_t QelRateShaperQueueAge_(QelRateShaperQueue* queue, QelTime now);
// p-delay (ms) of a queue at a bandwidth: the bytes of queues i..2.
uint32_t QelRateShaperPDelayAt_(QelRateShaper* shaper, uint32_t queueIndex, uint32_t bandwidth);
uint32_t QelRateShaperPDelay_(QelRateShaper* shaper, uint32_t queueIndex);
// The a-delay: age of the oldest NORM entry.
uint32_t QelRateShaperADelay_(QelRateShaper* shaper, QelTime now);
bool QelRateShaperAnyQueued_(QelRateShaper* shaper);

// Takes the head entry; false when the queue is empty.
bool QelRateShaperPop_(QelRateShaper* shaper, uint32_t queueIndex, QelRateShaperPacket* entryOut);
// Hands every entry of the queue to the drop callback under the shaper
// mutex; stops at once when destroyed becomes true during a callback.
void QelRateShaperFlushQueue_(QelRateShaper* shaper, uint32_t queueIndex,
                              std::atomic<bool>* destroyed);

enum
{
    QEL_RS_ERASE_SEQNUM = 0,
    QEL_RS_ERASE_SRCID = 1,
    QEL_RS_ERASE_CATEGORY = 2, // category at or above the value
};
// Marks the matching entries erased; returns how many, adds their bytes to
// removedBytes when given.
uint32_t QelRateShaperQueueEraseAttribute_(QelRateShaper* shaper, uint32_t queueIndex, int kind,
                                           int64_t value, QelUint64* removedBytes);

// The next queue to serve (HIGH, NORM, LOW) and a copy of its head entry.
bool QelRateShaperPeekPacket_(QelRateShaper* shaper, uint32_t* queueOut,
                              QelRateShaperPacket* entryOut);

// ---------------------------------------------------------------- timer and statistics
// Arms the timer for an absolute expiry.
void QelRateShaperResetTimer_(QelRateShaper* shaper, QelTime expiry, QelTime now);
// Starts the timer at now unless it is running (under the timer mutex).
void QelRateShaperStartTimer_(QelRateShaper* shaper, QelTime now);
void QelRateShaperUpdateTrackers_(QelRateShaper* shaper, uint32_t queueIndex, QelTime now);
void QelRateShaperDelayStatsAdd_(int histogram, uint32_t ms);
// The periodic histogram report, when due.
void QelRateShaperDelayStatsReport_(QelTime now);
void QelRateShaperDelayStatsReset_();
