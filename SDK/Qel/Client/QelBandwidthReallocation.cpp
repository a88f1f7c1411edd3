// The uplink reallocation: the division of the send budget and its
// application to the shapers, the encoders and the RTCP sessions.
//
// Rates reach 100 Mbit/s and delays 0xFFFFFFFE ms, so every product and sum
// is formed in 64 bits and saturated back to 32.
#include "QelBandwidthReallocation.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "QelClientLogInternal.h"
#include "QelClientMediaSessionBitRate.h"
#include "QelClientMediaSessionControl.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"

namespace
{

constexpr uint32_t kVideo = 0;
constexpr uint32_t kAudio = 1;
constexpr uint32_t kApplication = 2;
constexpr uint32_t kAllTypes = 5;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
constexpr uint32_t kNormalQueue = 1;
constexpr uint32_t kEncodedTracker = 8;
constexpr uint32_t kSentTracker = 2;
constexpr uint32_t kOverallSentTracker = 9;
constexpr QelTime kLogInterval = 500000000;

// Knots of a piecewise linear curve, read by QelBandwidthReallocationPercent. kX must rise
// strictly, because the difference of neighbours is a divisor.
constexpr uint32_t kX[8] = {1, 2, 5, 30, 50, 60, 90, 100};
constexpr uint32_t kY[8] = {5, 10, 20, 30, 50, 60, 75, 100};

uint32_t Saturate(uint64_t value)
{
    return value > kUnknown ? kUnknown : static_cast<uint32_t>(value);
}

// a × b / c without wrapping.
uint32_t Scale(uint32_t a, uint64_t b, uint64_t c)
{
    // The quotient is truncated, and c must not be zero.
    return Saturate(static_cast<uint64_t>(a) * b / c);
}

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// The media type's share of the budget for video and data, in percent.
uint32_t ApplicationPercent(uint32_t delay, uint32_t quality)
{
    if (delay == 0)
        return 0;
    if (delay == kUnknown || quality < 3)
        return 100;
    return QelBandwidthReallocationDelayPercent(delay);
}

// Step 4: how video and data share what audio left.
void SplitVideoAndData(const QelBandwidthReallocationInputs* in, uint64_t* previousDelay,
                       uint32_t budget, uint32_t* quality, QelBandwidthReallocationResult* out)
{
    // With neither source enabled both shares stay 0. Only the last branch touches the stored
    // delay and the quality; elsewhere the caller's quality of 0 keeps ApplicationTarget off its
    // quality 1 rule.
    const bool video = in->sources[kVideo] > 0;
    const bool data = in->sources[kApplication] > 0;
    if (video && !data)
        out->alloc[kVideo] = budget;
    else if (data && !video)
        out->alloc[kApplication] = budget;
    else if (video && data && budget < in->minimumBitRate[kVideo])
    {
        out->alloc[kApplication] = budget / 5;
        out->alloc[kVideo] = Scale(budget, 4, 5);
    }
    else if (video && data)
    {
        *quality = in->applicationQuality;
        // The halved value is stored as well, so 80 ms followed by empty queues counts as 40, 20,
        // 10, 5, 2, 1 and then 0.
        uint32_t delay = in->applicationDelay;
        // A queue that has just emptied lets the data share decay run by run.
        if (delay == 0)
            delay = Saturate(*previousDelay / 2);
        *previousDelay = delay;
        // Data can take at most 40 percent of the budget here. With 1000000 bit/s, a delay of 100
        // ms and quality 3, the pool is 400000 and the delay percentage 22, so data gets 88000 and
        // video 912000.
        const uint32_t upTo40 = budget - Scale(budget, 60, 100);
        const uint32_t share = Scale(upTo40, ApplicationPercent(delay, *quality), 100);
        out->alloc[kVideo] = budget - share;
        // A zero share still becomes 1000 bit/s, on top of the full budget given to video, so the
        // data shaper's rate does not drop to 0.
        out->alloc[kApplication] = share == 0 ? 1000 : share;
    }
}

// Step 5: the video target follows the video shaper's queueing delay.
void VideoTarget(const QelBandwidthReallocationInputs* in, uint32_t budget,
                 QelBandwidthReallocationResult* out)
{
    const uint32_t vmin = in->minimumBitRate[kVideo];
    const uint32_t maxEnc = in->maxEncode[kVideo];
    uint32_t t = maxEnc;
    uint32_t vd = 0;
    // Without room between minimum and maximum the delay is not consulted; vd stays 0, which lets
    // the floor and the surplus rule below apply.
    if (maxEnc > vmin)
    {
        const uint32_t fps = in->videoFrameRate;
        uint32_t thr = 0;
        out->frameRate = fps;
        if (fps >= 2 && fps <= 99)
        {
            // Three frame intervals, at most 250 ms: 30 fps gives 3 × 33 = 99, 10 fps gives 300
            // and so 250. Outside 2 to 99 fps no new threshold is set, and with thr 0 the
            // correction starts at any delay.
            thr = Min(250, 3 * (1000 / fps));
            out->setsDelayThreshold = true;
            out->videoDelayThreshold = thr;
        }
        vd = in->videoDelay;
        if (vd > thr)
        {
            // The cut grows linearly and reaches 100 percent at six thresholds, or at 250 ms
            // without one. With thr 99, a delay of 297 ms gives r 50 and so half the video share.
            // The test on r keeps 100 - r from wrapping.
            const uint32_t r = Scale(vd, 100, thr != 0 ? 6 * thr : 250);
            const uint32_t f = r > 100 ? 0 : 100 - r;
            t = Scale(out->alloc[kVideo], f, 100);
        }
    }
    out->videoDelay = vd;
    t = Min(Min(t, maxEnc), out->alloc[kVideo]);
    // Applied after the caps, so the minimum can exceed the video share. From 50 ms of delay on
    // there is no floor and the target may fall to 0.
    if (t < vmin && vd < 50)
        t = vmin;
    out->target[kVideo] = t;
    // A video stream that cannot use its share leaves the surplus to data.
    if (t > 0 && in->sources[kApplication] > 0 && vd <= 49)
    {
        // The headroom is ten percent: if video holds 912000 of 1000000 but its target is 500000,
        // it keeps 550000 and data gets 450000, more than the split's 40 percent.
        const uint32_t cap = Scale(t, 110, 100);
        if (out->alloc[kVideo] > cap)
        {
            out->alloc[kVideo] = cap;
            out->alloc[kApplication] = budget > cap ? budget - cap : 0;
        }
    }
}

// Step 6: the data target follows the age of the oldest waiting packet.
void ApplicationTarget(const QelBandwidthReallocationInputs* in, uint32_t budget, uint32_t quality,
                       QelBandwidthReallocationResult* out)
{
    const uint32_t ad = in->applicationAge;
    uint32_t a = out->alloc[kApplication];
    // Quality 1 bases the target on 40 percent of the budget whatever the delay share was; alloc,
    // and with it the shaper rate, stays as divided.
    if (quality == 1)
        a = Scale(budget, 40, 100);
    a = Min(a, in->maxEncode[kApplication]);
    // The delay percentage is already 100 at 1001 ms, so the factor and the target become 0. It
    // never exceeds 100, which keeps the subtraction from wrapping.
    if (ad >= 1001)
        a = Scale(a, 100 - QelBandwidthReallocationDelayPercent(ad), 100);
    if (a < in->minimumBitRate[kApplication] && ad < 500)
        a = in->minimumBitRate[kApplication];
    out->target[kApplication] = a;
    out->applicationAge = ad;
}

// Step 7: every connection's RTCP bandwidth is the sum of its types' shares.
void RtcpShares(const QelBandwidthReallocationInputs* in, QelBandwidthReallocationResult* out)
{
    uint64_t perSlot[QEL_CLIENT_MEDIA_TYPES] = {};
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
    {
        if (!in->hasConnection[type])
            continue;
        const uint32_t alloc = out->alloc[type];
        // Five percent of the larger direction, but no more than a fifth of the send share:
        // sending 64000 and receiving 2000000 gives min(12800, 100000) = 12800. A type with no
        // send share takes the five percent uncapped.
        const uint32_t m = std::max(alloc, in->receiveBitRate[type]) / 20;
        out->rtcp[type] = alloc == 0 ? m : Min(alloc / 5, m);
        const uint32_t slot = in->connectionSlot[type] % QEL_CLIENT_MEDIA_TYPES;
        perSlot[slot] += out->rtcp[type];
        // Holds the slot's sum so far, at least 10000. If video (50000) and audio (3200) share a
        // slot, video records 50000 and audio 53200, so the last type on the slot has the total.
        out->sessionBandwidth[type] = std::max<uint32_t>(10000, Saturate(perSlot[slot]));
    }
}

// ---------------------------------------------------------------- reading the session

void Read(QelClientMediaSession* session, QelTime now, QelBandwidthReallocationInputs* in)
{
    *in = {};
    in->maxSendBandwidth = QelClientMediaSessionGetMaxSendBandwidth(session);
    in->availableSendBandwidth = QelClientMediaSessionGetAvailableSendBandwidth(session);
    in->remoteReceiveBandwidth = QelClientMediaSessionGetRemoteRecvBandwidth(session);
    {
        QelMutexLocker lock(&session->sendLock);
        for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
            in->sources[type] = session->enabledSourceCount[type];
    }
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
    {
        in->connectionSlot[type] = session->connectionBinding[type];
        in->hasConnection[type] = QelClientMediaSessionFindConnection(session, type) != NULL;
        if (!in->hasConnection[type])
            continue;
        in->maxEncode[type] = QelClientMediaSessionGetMaxEncodeBitRate(session, type);
        in->receiveBitRate[type] = QelClientMediaSessionGetRecvBitRate(session, type);
    }
    for (uint32_t type : {kVideo, kAudio, kApplication})
        QelClientMediaSessionGetBitRateRange(session, type, &in->minimumBitRate[type],
                                             &in->maximumBitRate[type]);
    in->applicationQuality = QelClientMediaSessionGetAggregateEncodedQuality(session, kApplication);
    in->videoFrameRate = QelClientMediaSessionGetVideoFrameRate(session);
    QelBandwidthManager* manager = &session->bandwidthManager;
    in->videoDelay = QelBandwidthManagerGetLeakyBucketDelay(
        manager, kVideo, kNormalQueue, QEL_RATE_SHAPER_DELAY_P, QEL_RATE_SHAPER_STAT_CURRENT, now);
    in->applicationDelay = QelBandwidthManagerGetLeakyBucketDelay(
        manager, kApplication, kNormalQueue, QEL_RATE_SHAPER_DELAY_P, QEL_RATE_SHAPER_STAT_CURRENT,
        now);
    // The data queue is measured twice: applicationDelay steers the split with video,
    // applicationAge corrects the data target.
    in->applicationAge = QelBandwidthManagerGetLeakyBucketDelay(manager, kApplication, kNormalQueue,
                                                                QEL_RATE_SHAPER_DELAY_A,
                                                                QEL_RATE_SHAPER_STAT_CURRENT, now);
}

void Apply(QelClientMediaSession* session, const QelBandwidthReallocationInputs* in,
           const QelBandwidthReallocationResult* out)
{
    if (out->setsDelayThreshold)
        if (QelRateShaper* shaper =
                QelBandwidthManagerGetRateShaper(&session->bandwidthManager, kVideo))
            QelRateShaperSetDelayThreshold(shaper, out->videoDelayThreshold);
    // Types must run upwards as in RtcpShares, so that the last write to a shared RTCP session
    // carries the full sum.
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
    {
        if (!in->hasConnection[type])
            continue;
        QelBandwidthManagerSetAvailBandwidth(&session->bandwidthManager, type, out->alloc[type]);
        QelClientMediaSessionSetTargetEncodeBitRate(session, type, out->target[type]);
        QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, type);
        if (QelRtpSession* rtp = mc != NULL ? QelMediaConnectionGetRtpSession(mc) : NULL)
            QelRtcpSessionSetSessionBandwidth(&rtp->rtcp, out->sessionBandwidth[type]);
    }
}

// The process-wide time of the last summary; the summary is written at most
// twice a second whatever the number of sessions.
std::atomic<QelTime> g_lastLog{std::numeric_limits<QelTime>::min()};

bool LogDue(QelTime now)
{
    // The minimum marks that nothing was logged yet, and a time before the last one also counts as
    // due. When several threads find the summary due together, the exchange lets one win and the
    // others return false.
    QelTime last = g_lastLog.load(std::memory_order_relaxed);
    if (last != std::numeric_limits<QelTime>::min() && now >= last && now - last < kLogInterval)
        return false;
    return g_lastLog.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

void LogSummary(QelClientMediaSession* session, const QelBandwidthReallocationInputs* in,
                const QelBandwidthReallocationResult* out, QelTime now)
{
    if (!LogDue(now))
        return;
    QelBandwidthManager* manager = &session->bandwidthManager;
    uint32_t enc[QEL_CLIENT_MEDIA_TYPES] = {};
    uint32_t tx[QEL_CLIENT_MEDIA_TYPES] = {};
    uint64_t totalAlloc = 0;
    uint64_t totalRtcp = 0;
    uint64_t totalEnc = 0;
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
    {
        if (in->hasConnection[type] && in->sources[type] > 0)
        {
            enc[type] =
                Saturate(QelBandwidthManagerGetBitRate(manager, type, kEncodedTracker, now));
            tx[type] = Saturate(QelBandwidthManagerGetBitRate(manager, type, kSentTracker, now));
        }
        totalAlloc += out->alloc[type];
        totalRtcp += out->rtcp[type];
        totalEnc += enc[type];
    }
    const uint32_t totalTx =
        Saturate(QelBandwidthManagerGetBitRate(manager, kAllTypes, kOverallSentTracker, now));
    auto k = [](uint64_t value) { return static_cast<unsigned>(Saturate(value / 1000)); };
    const uint32_t v = kVideo, a = kAudio, d = kApplication;
    QEL_LOG_INFO(
        g_qelClientBwLog,
        "\nAudio: tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u (tar %5u, max %5u), sources %u"
        "\nVideo: tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u (tar %5u, max %5u), sources %u, "
        "delay %4u, delayThresh %u, fps %u"
        "\nData : tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u (tar %5u, max %5u), sources %u, "
        "delay %4u"
        "\nTotal: tx-br %5u, alloc %5u, rtcpBw %5u, enc-br %5u, maxBw %5u, remoteBw %5u, availBw "
        "%6u",
        k(tx[a]), k(out->alloc[a]), k(out->rtcp[a]), k(enc[a]), k(out->target[a]),
        k(in->maxEncode[a]), static_cast<unsigned>(in->sources[a]), k(tx[v]), k(out->alloc[v]),
        k(out->rtcp[v]), k(enc[v]), k(out->target[v]), k(in->maxEncode[v]),
        static_cast<unsigned>(in->sources[v]), static_cast<unsigned>(out->videoDelay),
        static_cast<unsigned>(out->setsDelayThreshold ? out->videoDelayThreshold : 0),
        static_cast<unsigned>(out->frameRate), k(tx[d]), k(out->alloc[d]), k(out->rtcp[d]),
        k(enc[d]), k(out->target[d]), k(in->maxEncode[d]), static_cast<unsigned>(in->sources[d]),
        static_cast<unsigned>(out->applicationAge), k(totalTx), k(totalAlloc), k(totalRtcp),
        k(totalEnc), k(in->maxSendBandwidth), k(in->remoteReceiveBandwidth),
        k(in->availableSendBandwidth));
}

} // namespace

// Finds the first knot at or above x and interpolates from the one before it: 20 lies between 5
// and 30, so the result is 20 + 15 × 10 / 25 = 26. dx is signed for x = 0, where the first segment
// extends down to 5 - 5 = 0.
uint32_t QelBandwidthReallocationPercent(uint32_t x)
{
    for (int k = 1; k < 8; ++k)
        if (x <= kX[k])
        {
            const int64_t dx = static_cast<int64_t>(x) - kX[k - 1];
            return static_cast<uint32_t>(kY[k - 1] + dx * (kY[k] - kY[k - 1]) /
                                                         static_cast<int64_t>(kX[k] - kX[k - 1]));
        }
    return 0;
}

// Looks up a tenth of the delay on the curve: 20 ms becomes 2 and gives 10, 100 ms becomes 10 and
// gives 22. The clamp to 100 is needed because the curve returns 0 above it.
uint32_t QelBandwidthReallocationDelayPercent(uint32_t delay)
{
    const uint64_t scaled = static_cast<uint64_t>(delay) * 100;
    if (scaled < 2000)
        return 5;
    return QelBandwidthReallocationPercent(scaled > 100999 ? 100
                                                           : static_cast<uint32_t>(scaled / 1000));
}

bool QelBandwidthReallocationDivide(const QelBandwidthReallocationInputs* in,
                                    uint64_t* previousApplicationDelay,
                                    QelBandwidthReallocationResult* out)
{
    *out = {};
    uint32_t budget =
        Min(Min(in->availableSendBandwidth, in->maxSendBandwidth), in->remoteReceiveBandwidth);
    out->budget = budget;
    if (budget == 0)
        return false;
    // Audio and disabled types keep this default; the steps below correct only enabled video and
    // data.
    for (uint32_t type = 0; type < QEL_CLIENT_MEDIA_TYPES; ++type)
        out->target[type] = in->maxEncode[type];
    // Returns with a nonzero budget, which is how the caller tells this case from a missing
    // budget.
    if (in->sources[kVideo] == 0 && in->sources[kAudio] == 0 && in->sources[kApplication] == 0)
        return false;

    // Audio is served first, at its best rate when the budget allows.
    if (in->sources[kAudio] > 0)
    {
        // Nothing between the ends of the range is chosen: for 6000 to 64000, a budget of 100000
        // gives 64000 and one of 50000 gives 6000.
        uint32_t audio = budget >= in->maximumBitRate[kAudio] ? in->maximumBitRate[kAudio]
                                                              : in->minimumBitRate[kAudio];
        audio = Min(audio, in->maxEncode[kAudio]);
        out->alloc[kAudio] = audio;
        budget = audio >= budget ? 0 : budget - audio;
    }
    out->budget = budget;

    uint32_t quality = 0;
    // The order matters: VideoTarget can move surplus into the data share that ApplicationTarget
    // reads, and RtcpShares needs the final shares.
    SplitVideoAndData(in, previousApplicationDelay, budget, &quality, out);
    if (in->sources[kVideo] > 0)
        VideoTarget(in, budget, out);
    if (in->sources[kApplication] > 0)
        ApplicationTarget(in, budget, quality, out);
    RtcpShares(in, out);
    return true;
}

// When the division returns false nothing is applied, so shapers, encoders and RTCP sessions keep
// their earlier settings. The previous data delay lives in the session, which carries its decay
// from run to run.
void QelBandwidthReallocationCalculate(QelClientMediaSession* mediaSession)
{
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelBandwidthReallocationInputs in;
    Read(mediaSession, now, &in);
    QelBandwidthReallocationResult out;
    if (!QelBandwidthReallocationDivide(&in, &mediaSession->reallocationState, &out))
    {
        if (out.budget == 0)
            QEL_LOG_INFO(g_qelClientBwLog,
                         "No bandwidth is available for reallocation: max %u, remote %u, avail %u",
                         in.maxSendBandwidth, in.remoteReceiveBandwidth, in.availableSendBandwidth);
        return;
    }
    Apply(mediaSession, &in, &out);
    LogSummary(mediaSession, &in, &out, now);
}
