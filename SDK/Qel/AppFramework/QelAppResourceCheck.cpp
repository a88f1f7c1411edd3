// The periodic resource check of the per-frame path: the receive bandwidth
// averaged once a second, and every few seconds the audio bandwidth, the
// decode limits and one step of the CPU-usage ladder, after which the show
// parameters go to the router when they changed.
#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// Smooths the measured receive bandwidth and walks a twelve-level ladder of load cuts, with
// everything that lasts between calls kept in the renderer. QelAppRendererResourceCheck_ is the
// entry: it holds cpuMutex, updates the average first and then, when the longer window has passed,
// runs the check that uses it. There the bandwidth change is handled before the ladder, so one
// send covers both. Ladder::Step compares the smoothed usage with two thresholds, counts readings
// to damp swings, and calls Reduce to go down or Restore to come back. The application's callback
// is asked or told along the way, with the mutex still held.
QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Also the ceiling of the averaging: larger estimates are cut to it, and a value equal to it is
// handled apart from a measured one.
constexpr uint32_t kUnlimited = 100000000; // bps: no estimate, or no limit
constexpr uint32_t kAudio = 1;             // the media session's audio type

// Values of cpuUsageState. Initial leaves for Reducing after enough high readings, any middle
// reading sets Optimal, and a long enough low spell turns Reducing or Optimal into Restoring.
// Restoring goes back to Initial once the ladder is fully unwound.
enum State : uint32_t
{
    kInitial = 1,
    kReducing = 2,
    kRestoring = 3,
    kOptimal = 4,
};

// Calls through cpuUsageChangeCallback without testing it, so callers must check that it is set.
uint32_t Callback(QelAppRenderer* r, uint32_t action)
{
    const QelAppCpuUsageImpactInfo info = QelAppRendererCpuUsageImpact_(r, action);
    return uint32_t(r->cpuUsageChangeCallback(r, &info, r->userData));
}

// An encode action the application may refuse: done only when the
// callback answers with the action's code.
bool Encode(QelAppRenderer* r, uint32_t action)
{
    // With no callback set this counts as a refusal, so encode steps are never taken without the
    // application's consent.
    return r->cpuUsageChangeCallback && Callback(r, action) == action;
}

// Only a notice: the answer is ignored, because the stream counters have already been changed by
// then.
void StreamsChanged(QelAppRenderer* r)
{
    if (r->cpuUsageChangeCallback)
        Callback(r, QEL_APP_CPU_ACTION_DECODE_STREAMS);
}

// Counters of the decode levels 2 to 6, the stream levels 7 and 9.
uint32_t* Counter(QelAppRenderer* r, uint32_t level)
{
    // Levels 8, 10 and 11 are on/off encode steps kept in flags, so they have no counter and give
    // null here, as do 1 and 12.
    switch (level)
    {
    case 2:
        return &r->cut30;
    case 3:
        return &r->cut15;
    case 4:
        return &r->cut7;
    case 5:
        return &r->cutRes34;
    case 6:
        return &r->cutRes12;
    case 7:
        return &r->cpuCutStreams1;
    case 9:
        return &r->cpuCutStreams2;
    default:
        return nullptr;
    }
}

// Built anew for each check, so total and usage are a snapshot while the level, counters and flags
// live in r. cpuUsageAction is the current level: 1 means nothing is cut, 2 to 11 are the steps,
// and 12 means the ladder is used up.
struct Ladder
{
    QelAppRenderer* r;
    uint32_t total;
    uint32_t usage;

    template <typename Test> bool AnyCandidate(Test test) const
    {
        // The total comes from the caller, so it is capped to keep the loop inside lastShowParams.
        // With a total of 0 no test can pass.
        const uint32_t n = std::min<uint32_t>(total, QEL_APP_RENDERER_MAX_SLOTS);
        for (uint32_t i = 0; i < n; ++i)
            if (test(r->lastShowParams[i]))
                return true;
        return false;
    }
    bool FasterThan(uint32_t fps) const
    {
        return AnyCandidate([fps](const QelAppRendererLastShowParams& p)
                            { return p.frameRate > fps; });
    }
    // Larger than 180 x 180.
    bool Large() const
    {
        // The product is taken in 64 bits so that large sizes can't wrap. The bound is strict: 180
        // x 180 gives 32400 and doesn't count, 320 x 180 gives 57600 and does.
        return AnyCandidate([](const QelAppRendererLastShowParams& p)
                            { return uint64_t(p.width) * p.height > 32400; });
    }

    // A decode step at the level: its counter grows by n (at most total).
    void DecodeStep(uint32_t level, uint32_t n, const char* text)
    {
        // Dereferenced unchecked, so the level must be one from 2 to 6.
        uint32_t* counter = Counter(r, level);
        *counter = std::min(*counter + n, total);
        r->cpuUsageAction = level;
        QelAppRendererReportCpuUsageAction(r);
        QEL_LOG_INFO(Log(), "High CPU - Reducing the decode %s. Total = %d Cut = %d", text,
                     int32_t(total), int32_t(*counter));
    }

    // One step down the ladder from the current level; false when nothing
    // could be done.
    bool Reduce()
    {
        // The higher the usage, the more streams one step cuts. At usage 92 with a total of 3, n3
        // is min(4, 3) = 3 and n46 is 2; at usage 85 both are 1.
        const uint32_t n3 = std::min(usage > 94 ? 8u : usage > 89 ? 4u : 1u, total);
        const uint32_t n46 = std::min(usage > 94 ? 4u : usage > 89 ? 2u : 1u, total);
        // Starts at the current level and tries it again before moving down. A level is left only
        // when its step can't be taken, so one call performs at most one step but may pass several
        // levels.
        for (uint32_t level = r->cpuUsageAction;;)
        {
            switch (level)
            {
            case 1:
                break;
            case 2:
                // The whole total is cut at once here, while Restore gives it back one at a time.
                if (FasterThan(30))
                    return DecodeStep(2, total, "FPS to 30"), true;
                break;
            case 3:
                if (FasterThan(15))
                    return DecodeStep(3, n3, "FPS to 15"), true;
                break;
            case 4:
                if (FasterThan(7))
                    return DecodeStep(4, n46, "FPS to 7"), true;
                break;
            case 5:
                if (Large())
                    return DecodeStep(5, n46, "resolution to 3/4th"), true;
                break;
            case 6:
                if (Large())
                    return DecodeStep(6, n46, "resolution to half"), true;
                break;
            case 7:
                if (CutStreamsToFour())
                    return true;
                break;
            case 8:
                if (EncodeCut(&r->encodeFpsHalved, QEL_APP_CPU_ACTION_HALVE_ENCODE_FPS, 8,
                              "FPS to half"))
                    return true;
                break;
            case 9:
                // Allows three cuts in all, as the counter may go from 0 to 3, which takes four
                // streams down to one.
                if (total >= 2 && r->cpuCutStreams2 <= 2)
                {
                    r->cpuCutStreams2 += 1;
                    r->cpuUsageAction = 9;
                    QEL_LOG_INFO(
                        Log(), "High CPU - Reducing the decode stream to 1. Current = %d cut = %d",
                        int32_t(total), int32_t(r->cpuCutStreams2));
                    StreamsChanged(r);
                    return true;
                }
                break;
            case 10:
                if (EncodeCut(&r->encodeRes34, QEL_APP_CPU_ACTION_ENCODE_RES_34, 10,
                              "resolution to 3/4th"))
                    return true;
                break;
            case 11:
                if (EncodeCut(&r->encodeRes12, QEL_APP_CPU_ACTION_ENCODE_RES_12, 11,
                              "resolution to half"))
                    return true;
                // Reached when level 11 is already done or refused. Later calls start at 12 and
                // fall to the default, so the warning isn't repeated on each high reading.
                r->cpuUsageAction = 12;
                QEL_LOG_WARNING(Log(), "High CPU usage all possible defined actions are completed");
                return false;
            default:
                return false;
            }
            ++level;
            // The level being entered starts from zero, while the counters of the levels above
            // keep their values, since Restore unwinds them later. A level passed without a cut
            // therefore holds 0 and is skipped on the way back.
            if (uint32_t* counter = Counter(r, level))
                *counter = 0;
        }
    }

    // An encode step the application may refuse.
    bool EncodeCut(uint32_t* flag, uint32_t action, uint32_t level, const char* text)
    {
        // A flag already set means the step is done, so the ladder moves on without asking the
        // application twice. A refusal moves on as well.
        if (*flag || !Encode(r, action))
            return false;
        *flag = 1;
        r->cpuUsageAction = level;
        QEL_LOG_INFO(Log(), "High CPU - Reducing the encode %s", text);
        return true;
    }

    // Gives an encode step back: 1 done, 0 refused (wait for the next
    // check), -1 not taken (go on below).
    int EncodeRestore(uint32_t* flag, uint32_t action, uint32_t level, const char* text)
    {
        if (!*flag)
            return -1;
        // On a refusal the flag and the level stay as they are, so the next Restore asks for the
        // same step again.
        if (!Encode(r, action))
            return 0;
        *flag = 0;
        r->cpuUsageAction = level;
        QEL_LOG_INFO(Log(), "Low CPU - Increasing the encode %s", text);
        return 1;
    }

    bool CutStreamsToFour()
    {
        if (total < 5)
            return false;
        // Two streams go in one step only with nine or more streams and usage above 89.
        uint32_t s = total < 9 ? 1 : usage > 89 ? 2 : 1;
        if (total - s < 4)
            s = total - 4;
        // What may still be cut before maxParticipants is down to four, held at 0 because the
        // unsigned subtraction would wrap. With maxParticipants 9 and 4 already cut, room is 1, so
        // a wish for 2 becomes 1; after that room is 0 and Reduce goes on to level 8.
        const uint32_t room = r->maxParticipants > 4 + r->cpuCutStreams1
                                  ? r->maxParticipants - 4 - r->cpuCutStreams1
                                  : 0;
        s = std::min(s, room);
        if (s == 0)
            return false;
        r->cpuCutStreams1 += s;
        r->cpuUsageAction = 7;
        QEL_LOG_INFO(Log(), "High CPU - Reducing the decode stream to 4. Current = %d cut = %d",
                     int32_t(total), int32_t(r->cpuCutStreams1));
        StreamsChanged(r);
        return true;
    }

    // One step back up from the current level; false when nothing was
    // given back (a refused encode action waits for the next check).
    bool Restore()
    {
        static const char* const kDecodeText[7] = {
            nullptr,
            nullptr,
            "Low CPU - Increasing the decode FPS to 60. Total = %d Cut = %d",
            "Low CPU - Increasing the decode FPS to 30. Total = %d Cut = %d",
            "Low CPU - Increasing the decode FPS to 15. Total = %d Cut = %d",
            "Low CPU - Increasing the decode resolution to full. Total = %d Cut = %d",
            "Low CPU - Increasing the decode resolution to 3/4th. Total = %d Cut = %d",
        };
        // Walks the levels in reverse and stops at the first one with something to give back. The
        // cap lets any larger stored value start at 12.
        for (uint32_t level = std::min<uint32_t>(r->cpuUsageAction, 12);;)
        {
            switch (level)
            {
            case 12:
            case 11:
                // The level passed is the one the ladder stands on after success, one step above
                // the flag's own. A result of 0 or 1 ends the call as false or true, and -1 falls
                // through to the next level up.
                if (const int done =
                        EncodeRestore(&r->encodeRes12, QEL_APP_CPU_ACTION_ENCODE_RES_12_TO_34, 10,
                                      "resolution to 3/4th");
                    done >= 0)
                    return done;
                break;
            case 10:
                if (const int done =
                        EncodeRestore(&r->encodeRes34, QEL_APP_CPU_ACTION_RESTORE_ENCODE_RES, 9,
                                      "resolution to full");
                    done >= 0)
                    return done;
                break;
            case 9:
            case 7:
            {
                // The counter drops by one per call and the level is kept, so the next call
                // continues here until the counter is 0.
                uint32_t* counter = Counter(r, level);
                if (*counter == 0)
                    break;
                *counter -= 1;
                r->cpuUsageAction = level;
                QEL_LOG_INFO(Log(),
                             level == 9 ? "Low CPU - Increasing the decode stream to 4. Current = "
                                          "%d cut = %d"
                                        : "Low CPU - Increasing the decode stream to user max. "
                                          "Current = %d cut = %d",
                             int32_t(total), int32_t(*counter));
                StreamsChanged(r);
                return true;
            }
            case 8:
                if (const int done =
                        EncodeRestore(&r->encodeFpsHalved, QEL_APP_CPU_ACTION_RESTORE_ENCODE_FPS, 7,
                                      "FPS to full");
                    done >= 0)
                    return done;
                break;
            case 6:
            case 5:
            case 4:
            case 3:
            case 2:
            {
                uint32_t* counter = Counter(r, level);
                if (*counter == 0)
                {
                    if (level == 2)
                    {
                        // Nothing is left to give back, so the ladder is at rest again. It returns
                        // false as this call changes no cut; from the next low reading on, Step
                        // raises veryLowIncreases instead.
                        r->cpuUsageState = kInitial;
                        r->cpuUsageAction = 1;
                        return false;
                    }
                    break;
                }
                *counter -= 1;
                r->cpuUsageAction = level;
                QelAppRendererReportCpuUsageAction(r);
                QEL_LOG_INFO(Log(), kDecodeText[level], int32_t(total), int32_t(*counter));
                return true;
            }
            default:
                return false;
            }
            --level;
        }
    }

    // One reading of the smoothed usage against the thresholds; true when
    // it changed what the renderer asks for.
    bool Step()
    {
        const uint32_t n = r->monitorProvingWindowSize;
        if (usage >= r->cpuHigh)
        {
            if (r->cpuUsageState == kInitial || r->cpuUsageState == kOptimal)
            {
                // Only an unbroken run of high readings starts the cutting. With n = 3 the first
                // two return here and the third calls Reduce, because any reading below cpuHigh
                // sets highCount back to 0.
                r->waitCount = r->veryLowIncreases = 0;
                if (++r->highCount < n)
                    return false;
                r->cpuUsageState = kReducing;
                return Reduce();
            }
            // Already reducing or restoring, so each further high reading takes a step at once,
            // without a new run. The state is kept: a high reading while restoring leaves it at
            // kRestoring.
            r->waitCount = 0;
            return Reduce();
        }
        if (usage >= r->cpuLow)
        {
            // Between the thresholds nothing is cut or given back, and all three counts start
            // over. The cuts made so far stay in force.
            r->cpuUsageState = kOptimal;
            r->highCount = r->waitCount = r->veryLowIncreases = 0;
            QEL_LOG_DEBUG(Log(),
                          "CPU utilization at optimal point Low = %u%% Current = %u%% and High = "
                          "%u%% ",
                          r->cpuLow, usage, r->cpuHigh);
            return false;
        }
        r->highCount = 0;
        switch (r->cpuUsageState)
        {
        case kInitial:
            // Grows by one per low reading until it reaches total, after which low readings change
            // nothing.
            if (r->veryLowIncreases >= total)
                return false;
            r->veryLowIncreases += 1;
            QEL_LOG_INFO(
                Log(), "Very Low CPU - Increasing the decode FPS to max. Total = %d increased = %d",
                int32_t(total), int32_t(r->veryLowIncreases));
            return true;
        case kReducing:
        case kOptimal:
            // Giving back is slower to start than cutting: it takes 2n low readings, then n for
            // each further step. With n = 3, the first comes after 6 and the next after 3 more.
            if (++r->waitCount < 2 * n)
                return false;
            r->waitCount = 0;
            r->cpuUsageState = kRestoring;
            return Restore();
        case kRestoring:
            if (++r->waitCount < n)
                return false;
            r->waitCount = 0;
            return Restore();
        default:
            return false;
        }
    }
};

} // namespace

void QelAppRendererAverageReceiveBandwidth_(QelAppRenderer* r, int64_t now, uint32_t available)
{
    const uint32_t a = std::min(available, kUnlimited);
    const uint32_t b = r->receiveBandwidth;
    // Set before any early return, so the one-second spacing holds even when the average doesn't
    // move.
    r->lastAverageTime = now;
    if (!r->bandwidthAveraged)
    {
        // The first estimate can only lower the starting value, and then it is taken whole,
        // without averaging. A higher one leaves the start value in place. This is also the only
        // place here that sets showBandwidth.
        r->bandwidthAveraged = 1;
        if (a < b)
        {
            QEL_LOG_DEBUG(Log(),
                          "ABA RCV BW = %u BPS AVG BW = %u BPS (AVG BW set to ABA RCV BW first "
                          "time)",
                          a, b);
            r->receiveBandwidth = r->showBandwidth = a;
        }
        return;
    }
    uint64_t next;
    if (a == kUnlimited)
    {
        if (b == kUnlimited)
        {
            QEL_LOG_DEBUG(Log(), "AVG RCV BW = %u BPS (Not changed)", b);
            return;
        }
        // With no estimate the average climbs a quarter of the way to the ceiling: from 20000000
        // it goes to 40000000.
        next = (3ull * b + kUnlimited) / 4;
    }
    else if (b == kUnlimited)
        next = 10ull * a <= kUnlimited - 1 ? 10ull * a : (uint64_t(a) + 3ull * kUnlimited) / 4;
    else
        next = (uint64_t(a) + 3ull * b) / 4;
    // In the plain case the new estimate weighs one quarter: an estimate of 4000000 against
    // 8000000 gives 7000000.
    r->receiveBandwidth = uint32_t(next);
    if (next == b)
        QEL_LOG_DEBUG(Log(), "AVG RCV BW = %u BPS (Not changed)", b);
    else
        QEL_LOG_DEBUG(Log(), "ABA RCV BW = %u BPS AVG BW = %u BPS (Changed)", a,
                      r->receiveBandwidth);
}

void QelAppRendererCheckResources_(QelAppRenderer* r, int64_t now, uint32_t audioBitRate,
                                   uint32_t total)
{
    // Holds the time of the last check from here on, which QelAppRendererResourceCheck_ measures
    // its window against.
    r->connectTime = now;
    const uint64_t before = r->audioBandwidth, after = audioBitRate;
    const uint64_t mean = (before + after) / 2;
    // The change in percent of the mean of both rates. From 40000 to 44000 it is 400000 / 42000 =
    // 9, which doesn't pass the test below; to 45000 it is 11, which does. A mean of 0 would
    // divide by zero, so unequal rates there get 200, the same as any step from 0 to an even rate.
    const uint64_t change = mean == 0
                                ? (before == after ? 0 : 200)
                                : (before > after ? before - after : after - before) * 100 / mean;
    r->audioBandwidth = audioBitRate;
    QEL_LOG_DEBUG(Log(), "Actual BW for audio = %u BPS", audioBitRate);
    QEL_LOG_DEBUG(Log(), "AVG BW = %u BPS is used for resource allocation", r->receiveBandwidth);
    bool changed = false;
    if (r->rxBandwidthMonitoringOff)
        QEL_LOG_DEBUG(Log(), "RX BW resource monitoring and control is disabled");
    else
        changed = QelAppRendererOnReceiveBandwidthChange(r, change > 9);
    bool acted = false;
    if (r->cpuMonitoringOff)
        QEL_LOG_DEBUG(Log(), "CPU resource monitoring and control is disabled");
    else
    {
        QEL_LOG_DEBUG(Log(), "Average CPU utilization of machine is %u%%.", r->smoothedCpuUsage);
        // Uses the usage as smoothed elsewhere, and total as the number of streams the cuts are
        // measured against.
        acted = Ladder{r, total, r->smoothedCpuUsage}.Step();
    }
    if (acted || changed)
        QelAppRendererSendShowParametersIfModified_(r, false);
}

void QelAppRendererResourceCheck_(QelAppRenderer* r, int64_t now)
{
    // Held to the end, as the two functions called below take no lock themselves while they change
    // the renderer's state.
    QelMutexLocker lock(&r->cpuMutex);
    // Without a local participant there is no estimate, so kUnlimited is passed and the average
    // drifts upwards instead of falling to 0.
    if (now - r->lastAverageTime > QelTimeSecs(1))
        QelAppRendererAverageReceiveBandwidth_(
            r, now,
            r->localParticipant ? QelLocalParticipantGetAvailableRecvBandwidth(r->localParticipant)
                                : kUnlimited);
    // The window must be exceeded, not just reached. Until then only the bandwidth average is kept
    // up to date.
    if (now - r->connectTime <= QelTimeSecs(r->monitorWindowSize))
        return;
    QelAppRendererCheckResources_(
        r, now,
        r->localParticipant ? QelLocalParticipantGetRecvBitRate(r->localParticipant, kAudio) : 0,
        QelAppRendererActiveWindowCount_(r));
}
