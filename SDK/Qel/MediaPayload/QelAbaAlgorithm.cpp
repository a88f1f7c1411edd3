/*
 * Turns one feedback sample at a time into a new rate or a decision to stay. A call first updates
 * the long-term average, then compares the delay difference with the thresholds: above the
 * congestion one the rate is cut, inside the quiet band it is raised, and in between it is held.
 * The time and direction of the last change are kept between calls so that changes stay spaced
 * apart. The two caps are recorded for the getters and do not limit the rate. Nothing here locks,
 * so calls on one object must be serialised.
 */
#include "QelAbaAlgorithm.h"

#include <algorithm>

#include "QelDelayDiffTracker.h"
#include "QelMediaPayloadLogInternal.h"

namespace
{

constexpr int64_t kDefaultElapsed = 4882812; // 20 s / 4096
constexpr int64_t kLongTermWindow = 20000000000;
constexpr int64_t kMinLongTerm = 250000;
constexpr int64_t kMinRate = 50000;
constexpr QelTime kChangeSpacing = 500000000;
constexpr int64_t kNoArrivalDifference = 1000000000;
// All ones means unknown: a decided rate never reaches it.
constexpr int64_t kMaxRate = 0xFFFFFFFEu;

// Leaves the three thresholds alone, so the constructor has to set them separately.
void ResetValues(QelAbaAlgorithm* a)
{
    a->sampleCount = 0;
    a->lastChangeTime = 0;
    a->lastChangeWasIncrease = false;
    a->avgLongTermBandwidth = 0;
    a->probingFactor = 110;
    a->softCap = 0;
    a->hardCap = 20000000;
    a->probing = true;
    a->delayDifference = 0;
    a->lastSampleTime = 0;
}

// Values common to both decision log lines, taken before the branches.
struct LogContext
{
    const char* name;
    const char* role;
    uint32_t sample;
    int64_t dd;
    uint32_t measured;
    uint32_t current;
    // A fraction of 2^32: 0x80000000 is printed as 0.500000.
    uint32_t loss;
};

int LogLevel(const char* role)
{
    return role && *role ? QEL_LOG_LEVEL_INFO : QEL_LOG_LEVEL_DEBUG;
}

// The name, then " " and the role, or two empty texts; the loss as its
// integer part and millionths.
#define QEL_ABA_LOG_(c, format, ...)                                                               \
    do                                                                                             \
    {                                                                                              \
        bool hasRole = (c).role && *(c).role;                                                      \
        uint32_t millionths =                                                                      \
            static_cast<uint32_t>((static_cast<uint64_t>((c).loss) * 1000000) >> 32);              \
        uint32_t whole = millionths >= 1000000 ? 1 : 0;                                            \
        QEL_LOG(LogLevel((c).role), g_qelAbaAlgorithmLog, format, (c).name, hasRole ? " " : "",    \
                hasRole ? (c).role : "", (c).sample, static_cast<int>((c).dd / 1000000),           \
                (c).measured, (c).current, whole, millionths - whole * 1000000, __VA_ARGS__);      \
    } while (0)

} // namespace

QelAbaAlgorithm* QelAbaAlgorithmConstruct(QelAbaAlgorithm* algorithm, QelAllocator*)
{
    ResetValues(algorithm);
    QelAbaThresholdSet_(0, &algorithm->congestionThreshold, &algorithm->increaseThreshold,
                        &algorithm->decreaseThreshold);
    return algorithm;
}

void QelAbaAlgorithmDestruct(QelAbaAlgorithm*) {}

void QelAbaAlgorithmReset(QelAbaAlgorithm* algorithm)
{
    ResetValues(algorithm);
}

// Takes effect with the next sample; the average and the change history are kept.
void QelAbaAlgorithmSetDelayDifferenceThresh(QelAbaAlgorithm* algorithm, int32_t set)
{
    QelAbaThresholdSet_(set, &algorithm->congestionThreshold, &algorithm->increaseThreshold,
                        &algorithm->decreaseThreshold);
}

// Average, delay difference and sample time are updated even when the result is false, while
// *newRate is then left untouched.
bool QelAbaAlgorithmCalculateBandwidth(QelAbaAlgorithm* a, uint32_t measuredRate,
                                       uint32_t currentRate, const char* name, uint32_t* newRate,
                                       const char* role, QelTime time, uint32_t,
                                       int64_t delayDifference, int64_t arrivalDifference,
                                       uint32_t lossEventRate)
{
    const int64_t m = measuredRate;
    const int64_t c = currentRate;
    a->sampleCount += 1;
    int64_t elapsed = time - a->lastSampleTime;
    if (elapsed <= 0)
        elapsed = kDefaultElapsed;

    // The first nine samples count half, so the average climbs quickly from 0: a steady 1000000
    // gives 500000, 750000, 875000 from this step.
    if (a->sampleCount <= 9)
    {
        a->avgLongTermBandwidth = (m + a->avgLongTermBandwidth) / 2;
    }
    else
    {
        // Weights a sample by its share of 20 s: samples 1 s apart give n = 20, hence 1/20. The
        // limits keep n between 2 and 4096.
        int64_t n =
            elapsed < kDefaultElapsed ? 4096 : std::max<int64_t>(2, kLongTermWindow / elapsed);
        // After an increase the measured rate may lag behind, so it is credited with 20 percent,
        // up to the current rate: measured 1000000 at current 1100000 counts as 1100000.
        int64_t sample = a->lastChangeWasIncrease ? std::min(m * 120 / 100, c) : m;
        a->avgLongTermBandwidth = ((n - 1) * a->avgLongTermBandwidth + sample + n / 2) / n;
    }
    a->avgLongTermBandwidth = std::max(a->avgLongTermBandwidth, kMinLongTerm);
    a->delayDifference = delayDifference;
    a->lastSampleTime = time;
    const LogContext log{name ? name : "", role,        a->sampleCount, delayDifference,
                         measuredRate,     currentRate, lossEventRate};

    if (delayDifference > a->congestionThreshold)
    {
        if (arrivalDifference == 0)
        {
            QEL_LOG_ERROR(g_qelAbaAlgorithmLog,
                          "average_arrival_difference is zero!!! Error in the ABA feedback "
                          "message.");
            // Avoids the division by zero below, and at 1 s the measured rate is not rescaled
            // either.
            arrivalDifference = kNoArrivalDifference;
        }
        // Percentage to cut, from the delay growth relative to the arrival span: 60 ms over 500 ms
        // gives 13.
        int64_t cut = std::clamp<int64_t>(delayDifference * 110 / arrivalDifference, 5, 25);
        a->hardCap = static_cast<uint32_t>(std::min(c, static_cast<int64_t>(a->hardCap)));
        int64_t measured = m;
        // A short window measured a rate over less than a second: scale it.
        if (arrivalDifference > 0 && arrivalDifference <= 749999999)
            measured = m * 1000000000 / arrivalDifference;
        // With 400000 measured over 500 ms, scaled to 800000, and a current rate of 1000000, a 13
        // percent cut gives 696000.
        int64_t base = std::min(measured, c);
        int64_t rate = std::max(base - base * cut / 100, kMinRate);
        // A second cut within 500 ms is held back, but a cut soon after an increase goes through.
        // The hard cap has been lowered in either case.
        if (time - a->lastChangeTime <= kChangeSpacing && !a->lastChangeWasIncrease)
            return false;
        QEL_ABA_LOG_(log,
                     "[%s %s%s]: Congestion : sample %u, avgDD %d ms, measured BW %u bps, old BW "
                     "%u bps, loss rate %u.%06u: new BW %u bps, bw lowered by %d percent",
                     static_cast<uint32_t>(rate), static_cast<int>(cut));
        a->lastChangeTime = time;
        a->lastChangeWasIncrease = false;
        *newRate = static_cast<uint32_t>(rate);
        return true;
    }
    // With set 0 the rate is held from 10 to 20 ms and at -10 ms or below; values strictly between
    // -10 and 10 ms go on to an increase.
    if (delayDifference >= a->increaseThreshold || delayDifference <= -a->decreaseThreshold)
        return false;

    a->avgLongTermBandwidth = std::max(a->avgLongTermBandwidth, m);
    a->softCap = currentRate;
    a->hardCap = std::max(a->hardCap, currentRate);
    // Unlike cuts, increases wait 500 ms after a change in either direction.
    if (time - a->lastChangeTime <= kChangeSpacing)
        return false;
    a->probing = c + 10000 >= a->avgLongTermBandwidth;
    int64_t rate;
    if (a->probing)
    {
        // Measured and current both at 1000000 step to 1100000; both at 5000000 would give 5500000
        // but stop at 5200000.
        int64_t stepped = std::max(std::max(m, c) + 10000, std::min(m, c) * a->probingFactor / 100);
        // The last limit stops growth that the traffic does not fill: 500000 measured at a current
        // 1000000 leaves the rate at 1000000.
        rate = std::min({stepped, c + 200000, std::max((m * 120 + 50) / 100, c)});
    }
    else
    {
        // Closes a quarter of the gap to the average: from 1000000 towards 2000000 gives 1250000,
        // with at least 10000 of growth.
        rate = std::max(std::max(m, c) + 10000, c + (a->avgLongTermBandwidth - c) / 4);
    }
    rate = std::min(rate, kMaxRate);
    // An unchanged rate is not logged, yet it still counts as a decision: the change time moves
    // and the result is true.
    if (rate != c)
        QEL_ABA_LOG_(log,
                     "[%s %s%s]: No congestion : sample %u, avgDD %d ms, measured BW %u bps, old "
                     "BW %u bps, loss rate %u.%06u: new BW %u bps, avgLongTermBandwidth %d bps, "
                     "%s ",
                     static_cast<uint32_t>(rate), static_cast<int>(a->avgLongTermBandwidth),
                     a->probing ? "probing" : "recovery");
    a->lastChangeTime = time;
    a->lastChangeWasIncrease = true;
    *newRate = static_cast<uint32_t>(rate);
    return true;
}

int64_t QelAbaAlgorithmGetAvgLongTermBandwidth(const QelAbaAlgorithm* algorithm)
{
    return algorithm->avgLongTermBandwidth;
}

uint32_t QelAbaAlgorithmGetHardCap(const QelAbaAlgorithm* algorithm)
{
    return algorithm->hardCap;
}

// The current rate at the last sample in the quiet band, 0 before there was one.
uint32_t QelAbaAlgorithmGetSoftCap(const QelAbaAlgorithm* algorithm)
{
    return algorithm->softCap;
}

int64_t QelAbaAlgorithmGetDelayDifference(const QelAbaAlgorithm* algorithm)
{
    return algorithm->delayDifference;
}
