// CPU-usage adaptation: the thresholds, the smoothed usage, the cuts that
// the ladder's level makes in the per-slot show parameters, and the test
// that decides whether the show parameters go to the router again.
#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererInternal.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Ui/QelConferenceScene.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

constexpr uint32_t kMaxSlots = QEL_APP_RENDERER_MAX_SLOTS;
constexpr uint32_t kSmallestArea = 240 * 135;
constexpr uint32_t kBandwidthStep = 50000; // bps of average change that resends

// Window counts may exceed the slots kept; loops that index the arrays directly use this limit.
uint32_t Slots(uint32_t count)
{
    return std::min(count, kMaxSlots);
}

// One zero among the five values makes a slot invalid, and an invalid slot can hold back the send
// for all slots.
bool Valid(const QelShowParameters& p)
{
    return p.windowWidth && p.windowHeight && p.frameRate && p.pixelRate && p.bandwidth;
}

bool Same(const QelShowParameters& p, const QelAppRendererLastShowParams& l)
{
    return p.windowWidth == l.width && p.windowHeight == l.height && p.frameRate == l.frameRate &&
           p.pixelRate == l.pixelRate && p.bandwidth == l.bandwidth;
}

// Makes p the record that later passes compare against.
void Copy(QelAppRendererLastShowParams* l, const QelShowParameters& p)
{
    *l = {p.windowWidth, p.windowHeight, p.frameRate, p.pixelRate, p.bandwidth};
}

// Within 9 % of their mean. Loads of large layouts (1920 x 1080 at 60
// frames per second is 124416000) times 100 do not fit 32 bits: the test
// runs in 64.
bool Near(uint64_t before, uint64_t after)
{
    if (before == after || before + after == 0)
        return true;
    const uint64_t mean = (before + after) / 2;
    if (mean == 0)
        return false; // 0 against 1: all of it changed
    const uint64_t difference = before > after ? before - after : after - before;
    // The division cuts off the fraction, so differences just under 10 % still pass: 100 against
    // 110 gives 1000 / 105 = 9 and is near, 100 against 111 gives 1100 / 105 = 10 and is not.
    return difference * 100 / mean <= 9;
}

// The first factor is widened before the multiplication, so the whole product is computed in 64
// bits.
uint64_t Load(uint32_t width, uint32_t height, uint32_t frameRate)
{
    return uint64_t(width) * height * frameRate;
}

// f(i, slot, last sent) for the count slots; those past the slots the
// renderer keeps make the pass invalid.
template <typename F> void ForEachSlot(QelAppRenderer* r, uint32_t count, bool* invalid, F f)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        // The loop goes on instead of stopping, so each slot too many is logged, and the valid
        // slots before it have already been handled.
        if (i >= kMaxSlots)
        {
            QEL_LOG_WARNING(Log(), "Participant index is too big %u", i);
            *invalid = true;
            continue;
        }
        f(i, &r->slotShowParams[i], &r->lastShowParams[i]);
    }
}

// Scales the slots above the smallest area by num/den, walking down from
// the last, at most n of them.
void CutResolution(QelAppRenderer* r, uint32_t count, uint32_t n, uint32_t num, uint32_t den)
{
    // A request for more slots than there are does nothing at all, rather than cutting them all;
    // callers limit n to count first.
    if (n > count)
        return;
    count = Slots(count);
    uint32_t changed = 0;
    for (uint32_t i = count; i-- > 0 && changed < n;)
    {
        QelShowParameters* p = &r->slotShowParams[i];
        // Slots at or below 240 x 135 = 32400 pixels are passed over and do not use up n, so the
        // walk goes on towards the first slot until n others are cut.
        if (uint64_t(p->windowWidth) * p->windowHeight <= kSmallestArea)
            continue;
        uint32_t w = uint32_t(uint64_t(p->windowWidth) * num / den);
        uint32_t h = uint32_t(uint64_t(p->windowHeight) * num / den);
        // Three quarters of 640 x 360 is 480 x 270 and stands. Half of 320 x 180 is 160 x 90, only
        // 14400 pixels, and is raised to the smallest size.
        if (uint64_t(w) * h < kSmallestArea)
        {
            w = 240;
            h = 135;
        }
        QelShowParametersSetWindowSize(p, w, h);
        ++changed;
    }
}

#define QEL_SHOW_FORMAT "%4u x %4u, %2u fps, %u pixel rate, %u bps"
#define QEL_SHOW_ARGS(p)                                                                           \
    (p).windowWidth, (p).windowHeight, (p).frameRate, (p).pixelRate, (p).bandwidth
#define QEL_LAST_ARGS(l) (l).width, (l).height, (l).frameRate, (l).pixelRate, (l).bandwidth

// Sets the starting record for later comparisons. With no windows the initialised flag stays
// clear, so the first pass that has any does this work.
void FirstTime(QelAppRenderer* r, uint32_t count, bool* invalid)
{
    if (count == 0)
        return;
    r->showParamsInitialised = 1;
    ForEachSlot(r, count, invalid,
                [&](uint32_t i, const QelShowParameters* p, QelAppRendererLastShowParams* l)
                {
                    if (Valid(*p))
                        QEL_LOG_DEBUG(Log(),
                                      "Participant %u show paramaters set to: " QEL_SHOW_FORMAT, i,
                                      QEL_SHOW_ARGS(*p));
                    else
                    {
                        QEL_LOG_WARNING(
                            Log(), "Participant %u has invalid show paramaters: " QEL_SHOW_FORMAT,
                            i, QEL_SHOW_ARGS(*p));
                        *invalid = true;
                    }
                    // Recorded for valid and invalid slots alike, so that every slot has an entry
                    // to be compared with later.
                    Copy(l, *p);
                });
}

// A forced pass is sent whether or not a slot changed, so this only brings the record up to date.
// A changed but invalid slot keeps its last record and marks the pass invalid.
void Forced(QelAppRenderer* r, uint32_t count, bool* invalid)
{
    ForEachSlot(
        r, count, invalid,
        [&](uint32_t i, const QelShowParameters* p, QelAppRendererLastShowParams* l)
        {
            if (Same(*p, *l))
                QEL_LOG_DEBUG(Log(),
                              "Participant %u show paramaters remain unchanged: " QEL_SHOW_FORMAT,
                              i, QEL_SHOW_ARGS(*p));
            else if (Valid(*p))
            {
                QEL_LOG_DEBUG(Log(),
                              "Participant %u: " QEL_SHOW_FORMAT " is modified to " QEL_SHOW_FORMAT,
                              i, QEL_LAST_ARGS(*l), QEL_SHOW_ARGS(*p));
                Copy(l, *p);
            }
            else
            {
                QEL_LOG_WARNING(Log(),
                                "Participant %u: %4u x %4u, %2u fps, %u pixel rate %u bps is "
                                "retained as new " QEL_SHOW_FORMAT " is invalid",
                                i, QEL_LAST_ARGS(*l), QEL_SHOW_ARGS(*p));
                *invalid = true;
            }
        });
}

// No threshold here: once the average bandwidth has moved by the full step, each valid slot is
// recorded as it is, even if it differs little from its last values.
void BandwidthMoved(QelAppRenderer* r, uint32_t count, bool* invalid)
{
    ForEachSlot(r, count, invalid,
                [&](uint32_t i, const QelShowParameters* p, QelAppRendererLastShowParams* l)
                {
                    if (Valid(*p))
                    {
                        QEL_LOG_DEBUG(Log(),
                                      "Participant %u show param: old is (" QEL_SHOW_FORMAT
                                      ") and new is(" QEL_SHOW_FORMAT ")",
                                      i, QEL_LAST_ARGS(*l), QEL_SHOW_ARGS(*p));
                        Copy(l, *p);
                    }
                    else
                    {
                        QEL_LOG_WARNING(Log(),
                                        "Participant %u show param: old is (" QEL_SHOW_FORMAT
                                        ") retained as new (" QEL_SHOW_FORMAT ") is invalid",
                                        i, QEL_LAST_ARGS(*l), QEL_SHOW_ARGS(*p));
                        *invalid = true;
                    }
                });
}

// Decides slot by slot whether the change is worth a send. Returns true when at least one valid
// slot moved beyond the threshold in load, pixel rate or bandwidth.
bool Compared(QelAppRenderer* r, uint32_t count, bool* invalid)
{
    bool modified = false;
    ForEachSlot(r, count, invalid,
                [&](uint32_t i, QelShowParameters* p, QelAppRendererLastShowParams* l)
                {
                    // The comparison is with the recorded values, not with those of the previous
                    // pass, so a slow drift adds up until it crosses the threshold.
                    if (Near(Load(l->width, l->height, l->frameRate),
                             Load(p->windowWidth, p->windowHeight, p->frameRate)) &&
                        Near(l->pixelRate, p->pixelRate) && Near(l->bandwidth, p->bandwidth))
                    {
                        QEL_LOG_DEBUG(Log(),
                                      "Participant %u show params are below threshold and kept "
                                      "unchanged: " QEL_SHOW_FORMAT,
                                      i, QEL_LAST_ARGS(*l));
                        // The old values are written back into the slot. If another slot causes a
                        // send, this one then goes out with its recorded values and the small
                        // change is not carried.
                        QelShowParametersSetWindowSize(p, l->width, l->height);
                        QelShowParametersSetFrameRate(p, l->frameRate);
                        QelShowParametersSetPixelRate(p, l->pixelRate);
                        QelShowParametersSetBandwidth(p, l->bandwidth);
                    }
                    else if (Valid(*p))
                    {
                        QEL_LOG_DEBUG(
                            Log(),
                            "Participant %u show param change is above threshold: " QEL_SHOW_FORMAT
                            " is modified to " QEL_SHOW_FORMAT,
                            i, QEL_LAST_ARGS(*l), QEL_SHOW_ARGS(*p));
                        Copy(l, *p);
                        // The send will reflect the present bandwidth, so the next step of
                        // kBandwidthStep is measured from here.
                        r->showBandwidth = r->receiveBandwidth;
                        modified = true;
                    }
                    else
                        *invalid = true;
                });
    return modified;
}

} // namespace

// ---------------------------------------------------------------- settings

uint32_t
QelAppRendererSetCpuResourceManagerConfiguration(QelAppRenderer* r,
                                                 const QelAppCpuResourceManagerConfiguration* c)
{
    QelMutexLocker lock(&r->cpuMutex);
    // The configuration is stored first because the choice below reads the new score limit and
    // thresholds from the renderer.
    r->dualCoreHigh = c->dualCoreHigh;
    r->quadCoreHigh = c->quadCoreHigh;
    r->cpuScoreLimit = c->quadCoreMinimumScore;
    r->monitorWindowSize = c->monitorWindowSize;
    r->monitorProvingWindowSize = c->monitorProvingWindowSize;
    // Four or more processors are not enough: with a score under the limit the machine still gets
    // the dual-core thresholds.
    if (r->numProcessors <= 3 || r->cpuScore < r->cpuScoreLimit)
    {
        r->cpuHigh = r->dualCoreHigh;
        // The gap between high and low is 10 points here and 5 for stronger machines: a high of 70
        // gives a low of 60 in this branch and 65 in the other.
        r->cpuLow = r->dualCoreHigh - 10;
        if (r->numProcessors <= 3)
            QEL_LOG_INFO(Log(),
                         "Machine is declared as dual core for CPU usage. High =  %u%% and Low =  "
                         "%u%%",
                         r->cpuHigh, r->cpuLow);
        else
            QEL_LOG_INFO(Log(),
                         "Machine is declared as dual core for CPU usage due to low cpu score "
                         "(%d). High =  %u%% and Low =  %u%%",
                         int32_t(r->cpuScore), r->cpuHigh, r->cpuLow);
    }
    else
    {
        r->cpuHigh = r->quadCoreHigh;
        r->cpuLow = r->quadCoreHigh - 5;
        QEL_LOG_INFO(Log(),
                     "Machine is declared as quad core or better for CPU usage. High =  %u%% and "
                     "Low =  %u%%",
                     r->cpuHigh, r->cpuLow);
    }
    return r->cpuHigh;
}

void QelAppRendererSetResourceManagerCurrentCpuUsage(QelAppRenderer* r, uint32_t usage)
{
    QelMutexLocker lock(&r->cpuMutex);
    // The old value weighs three quarters: 40 followed by a sample of 80 gives 200 / 4 = 50. A
    // stored 0 counts as no history, and the sample is taken whole, so the first reading does not
    // have to climb from 0.
    r->smoothedCpuUsage =
        r->smoothedCpuUsage == 0 ? usage : uint32_t((3ull * r->smoothedCpuUsage + usage) / 4);
}

// Both arguments switch monitoring off when true. A call that repeats the present setting changes
// and logs nothing.
void QelAppRendererControlResourceMonitoring(QelAppRenderer* r, bool cpuOff, bool rxBandwidthOff)
{
    QelMutexLocker lock(&r->cpuMutex);
    if (r->cpuMonitoringOff != uint8_t(cpuOff))
    {
        r->cpuMonitoringOff = cpuOff;
        QEL_LOG_DEBUG(Log(), "Resource monitoring for CPU is modified to %d", int(cpuOff));
    }
    if (r->rxBandwidthMonitoringOff != uint8_t(rxBandwidthOff))
    {
        r->rxBandwidthMonitoringOff = rxBandwidthOff;
        QEL_LOG_DEBUG(Log(), "Resource monitoring for RX BW is modified to %d",
                      int(rxBandwidthOff));
    }
}

void QelAppRendererSetTemporalSpatialPreference(QelAppRenderer* r, uint32_t preference)
{
    QelMutexLocker lock(&r->cpuMutex);
    if (r->temporalPreference != preference)
    {
        r->temporalPreference = preference;
        // The preference is not among the five values compared for a change, so without this flag
        // a pass with unchanged sizes would not carry it to the router.
        r->showParamsPending = 1;
    }
    if (preference)
        QEL_LOG_INFO(Log(), "Configured for temporal preferred scalling");
    else
        QEL_LOG_INFO(Log(), "Configured for spatial preferred scalling");
}

// A null callback ends the reports: QelAppRendererReportCpuUsageAction then returns at once.
void QelAppRendererRegisterCpuUsageChangeCallback(QelAppRenderer* r,
                                                  QelAppCpuUsageChangeCallback callback)
{
    QelMutexLocker lock(&r->cpuMutex);
    r->cpuUsageChangeCallback = callback;
}

// Takes no lock itself. Action 1 together with veryLowIncreases at 0 means that the next pass
// neither cuts nor raises a slot.
void QelAppRendererResetCpuUsageLadder_(QelAppRenderer* r)
{
    r->cpuUsageState = 1;
    r->highCount = r->waitCount = r->veryLowIncreases = 0;
    r->cpuUsageAction = 1;
    r->cpuReserved[0] = r->cpuReserved[1] = 0;
    r->cut30 = r->cut15 = r->cut7 = r->cutRes34 = r->cutRes12 = 0;
    r->cpuCutStreams1 = r->encodeFpsHalved = r->cpuCutStreams2 = 0;
    r->encodeRes34 = r->encodeRes12 = 0;
}

// ---------------------------------------------------------------- the pass

void QelAppRendererSetTemporalSpatialPreferenceInShowParam(QelAppRenderer* r)
{
    uint32_t slots;
    {
        // The lock covers only the reading of the count; the show parameters are changed after it
        // is released.
        QelMutexLocker lock(&r->slotMutex);
        slots = Slots(r->numEnabledSlots);
    }
    for (uint32_t i = 0; i < slots; ++i)
    {
        QelShowParameters* p = &r->slotShowParams[i];
        // A temporal preference is sent as a trade-off of 0. The spatial one removes the trade-off
        // rather than setting another value.
        if (r->temporalPreference)
            QelShowParametersSetTemporalSpatialTradeoff(p, 0);
        else
            QelShowParametersClearTemporalSpatialTradeoff(p);
    }
}

// Lowers at most n slots to fps, starting from the last, so the first slots keep their rate
// longest.
void QelAppRendererCpuUsageCutFps(QelAppRenderer* r, uint32_t count, uint32_t n, uint32_t fps)
{
    if (n > count)
        return;
    count = Slots(count);
    uint32_t changed = 0;
    for (uint32_t i = count; i-- > 0 && changed < n;)
    {
        QelShowParameters* p = &r->slotShowParams[i];
        // Slots already at or below fps are skipped without using up n. Action levels that call
        // this twice rely on it: the second, milder call passes over the slots that the first one
        // cut.
        if (p->frameRate <= fps)
            continue;
        QelShowParametersSetFrameRate(p, fps);
        ++changed;
    }
}

void QelAppRendererCpuUsageCutResolutionToThreeFourth(QelAppRenderer* r, uint32_t count, uint32_t n)
{
    CutResolution(r, count, n, 3, 4);
}

void QelAppRendererCpuUsageCutResolutionToHalf(QelAppRenderer* r, uint32_t count, uint32_t n)
{
    CutResolution(r, count, n, 1, 2);
}

// Turns the ladder's action into changes of the slots: 1 raises frame rates, 2 to 4 cut them, and
// from 5 on the resolution is cut as well. Action 0 and an empty layout change nothing.
void QelAppRendererApplyCpuUsageChangeToShowParam(QelAppRenderer* r)
{
    const uint32_t count = QelAppRendererActiveWindowCount_(r);
    if (count == 0)
        return;
    const uint32_t action = r->cpuUsageAction;
    if (action == 0)
        return;
    if (action == 1)
    {
        const uint32_t target = r->highEndSystem ? 60 : 30;
        uint32_t raised = 0;
        // Raising starts at the first slot, the opposite end from the cuts. Slots already at the
        // target do not count against veryLowIncreases.
        for (uint32_t i = 0; i < Slots(count) && raised < r->veryLowIncreases; ++i)
        {
            QelShowParameters* p = &r->slotShowParams[i];
            if (p->frameRate < target)
            {
                QelShowParametersSetFrameRate(p, target);
                ++raised;
            }
        }
        return;
    }
    // The ladder's counters can be larger than the present layout, and the cut functions do
    // nothing when n exceeds count, so each counter is limited first.
    const auto upTo = [count](uint32_t cut) { return std::min(cut, count); };
    switch (action)
    {
    case 2:
        QelAppRendererCpuUsageCutFps(r, count, upTo(r->cut30), 30);
        break;
    case 3:
    case 4:
    {
        // With four slots at 60 and cut15 = 1, the first call takes slot 3 to 15. The second, with
        // n = 3, skips it and takes slots 2, 1 and 0 to 30. Action 4 works the same way with 7 and
        // 15.
        const uint32_t d = upTo(action == 3 ? r->cut15 : r->cut7);
        QelAppRendererCpuUsageCutFps(r, count, d, action == 3 ? 15 : 7);
        if (count > d)
            QelAppRendererCpuUsageCutFps(r, count, count - d, action == 3 ? 30 : 15);
        break;
    }
    case 5:
        QelAppRendererCpuUsageCutFps(r, count, count, 7);
        QelAppRendererCpuUsageCutResolutionToThreeFourth(r, count, upTo(r->cutRes34));
        break;
    case 6:
    {
        QelAppRendererCpuUsageCutFps(r, count, count, 7);
        const uint32_t d = upTo(r->cutRes12);
        QelAppRendererCpuUsageCutResolutionToHalf(r, count, d);
        // The slots that are not halved (the first count - d; a walk from
        // the last would cut a halved slot again).
        if (count > d)
            QelAppRendererCpuUsageCutResolutionToThreeFourth(r, count - d, count - d);
        break;
    }
    default:
        // Any action above 6 cuts everything: half the resolution and 7 frames per second for all
        // slots.
        QelAppRendererCpuUsageCutResolutionToHalf(r, count, count);
        QelAppRendererCpuUsageCutFps(r, count, count, 7);
        break;
    }
}

// Decides whether to send and also updates the records, so it should run once per pass and after
// the last change to the slots. The first pass, a forced one, a bandwidth step and the plain
// comparison each have their own way of recording.
bool QelAppRendererIsShowParamModified(QelAppRenderer* r, uint32_t count, bool force)
{
    bool invalid = false;
    bool result = false;
    if (!r->showParamsInitialised)
    {
        FirstTime(r, count, &invalid);
        // The first pass only records; it asks for a send when forced, or through the pending flag
        // below.
        result = force;
    }
    else if (force)
    {
        Forced(r, count, &invalid);
        // The unsigned difference is taken from the larger value so that it cannot wrap. From
        // 1000000, a move to 1050000 takes this way, while 1049999 is left to the comparison of
        // the slots.
        result = true;
    }
    else if ((r->receiveBandwidth > r->showBandwidth
                  ? r->receiveBandwidth - r->showBandwidth
                  : r->showBandwidth - r->receiveBandwidth) >= kBandwidthStep)
    {
        QEL_LOG_DEBUG(Log(),
                      "Show param will be sent to router due to change in average recv bw. "
                      "Previous = %u and new = %u",
                      r->showBandwidth, r->receiveBandwidth);
        r->showBandwidth = r->receiveBandwidth;
        BandwidthMoved(r, count, &invalid);
        result = true;
    }
    else
        result = Compared(r, count, &invalid);
    if (force)
        r->showBandwidth = r->receiveBandwidth;
    if (invalid)
    {
        // A pending send stays pending until a pass can carry it.
        QEL_LOG_WARNING(Log(), "Invalid show param found. Show will not be sent to router.");
        return false;
    }
    // Cleared only here, past the return for invalid passes, so a pending request is used up by a
    // pass that reports true.
    if (r->showParamsPending)
    {
        r->showParamsPending = 0;
        result = true;
    }
    return result;
}

// Runs one whole pass: sizes, rates and bandwidth are calculated, then the preference and the CPU
// cuts are applied, and only then is the result compared. The cuts must come before the
// comparison, or the records would not match what is sent.
bool QelAppRendererSendShowParametersIfModified_(QelAppRenderer* r, bool force)
{
    const uint32_t count = QelAppRendererActiveWindowCount_(r);
    QelAppRendererAllocateResourceToVideoWindows(r);
    QelAppRendererCalcPixelRate(r);
    QelAppRendererCalcBandwidthForEachWindow(r);
    QelAppRendererSetTemporalSpatialPreferenceInShowParam(r);
    QelAppRendererApplyCpuUsageChangeToShowParam(r);
    if (!QelAppRendererIsShowParamModified(r, count, force) || !r->localParticipant)
        return false;
    // count is within the array here: any slot past the limit makes the pass invalid, and the test
    // above has then returned.
    QelLocalParticipantShowSelected_(r->localParticipant, nullptr, nullptr, true, r->slotShowParams,
                                     count, true);
    if (force)
        QEL_LOG_DEBUG(Log(), "Request Video: Show paramaters send to router");
    else
        QEL_LOG_DEBUG(Log(), "Resource check: Show paramaters are send to the router");
    return true;
}

// Copies the ladder's present state by value. The initialiser goes by position, so its order must
// follow the fields of QelAppCpuUsageImpactInfo.
QelAppCpuUsageImpactInfo QelAppRendererCpuUsageImpact_(const QelAppRenderer* r, uint32_t action)
{
    return {r->cpuUsageState,
            r->cpuUsageAction,
            {r->cpuReserved[0], r->cpuReserved[1]},
            r->cut30,
            r->cut15,
            r->cut7,
            r->cutRes34,
            r->cutRes12,
            r->cpuCutStreams1,
            r->encodeFpsHalved,
            r->cpuCutStreams2,
            r->encodeRes34,
            r->encodeRes12,
            action};
}

void QelAppRendererReportCpuUsageAction(QelAppRenderer* r)
{
    if (!r->cpuUsageChangeCallback)
        return;
    // info is a local, so the pointer given to the callback holds only during the call; an
    // application that needs the values later must copy them.
    const QelAppCpuUsageImpactInfo info = QelAppRendererCpuUsageImpact_(
        r, r->cpuUsageAction == 1 ? uint32_t(QEL_APP_CPU_ACTION_DECODE_STEP_INITIAL)
                                  : uint32_t(QEL_APP_CPU_ACTION_DECODE_STEP));
    r->cpuUsageChangeCallback(r, &info, r->userData);
}

// ---------------------------------------------------------------- the scene's sizes

namespace
{

// Stores what the scene says of a stream in the video record whose main or
// alternate stream it is. Each stream carries its record as user data, but
// the scene reports after leaving its lock, when the stream (and then the
// record) may already be destroyed: the record is looked up among the
// sources, and only compared with the stream while it still holds it.
void TakeStreamChange(QelAppRenderer* r, const QelConferenceSceneStreamChange& c)
{
    if (!c.stream || !r->sourceLists)
        return;
    // sourceMutex is held over the whole search and each record's mutex is taken inside it. Other
    // code that needs both must use the same order to avoid a deadlock.
    QelMutexLocker lock(&r->sourceMutex);
    for (uint32_t n = 0; n <= QEL_APP_RENDERER_LIST_DISPLAY; ++n)
        for (QelRemoteSource* s = r->sourceLists[n].begin; s != r->sourceLists[n].end; ++s)
        {
            auto* v = static_cast<QelAppVideo*>(QelRemoteSourceGetUserData(s));
            if (!v)
                continue;
            QelMutexLocker videoLock(&v->mutex);
            if (v->mainStream != c.stream && v->altStream != c.stream)
                continue;
            // State 1 without parameters matches neither branch and leaves the drawn values as
            // they are; state 0 clears them.
            if (c.state == 1 && c.hasParameters)
            {
                v->drawnWidth = c.parameters.width;
                v->drawnHeight = c.parameters.height;
                v->drawnFrameRate = c.parameters.frameRate;
            }
            else if (c.state == 0)
                v->drawnWidth = v->drawnHeight = v->drawnFrameRate = 0;
            // The search ends at the first record that holds the stream, so one report changes one
            // record at most.
            return;
        }
}

} // namespace

// Takes the scene's report: streams first, then slots. The stream part has released its locks
// before slotMutex is taken, so the two are not held together here.
uint32_t SetStreamParameters(QelConferenceScene*, const QelConferenceSceneStreamChange* streams,
                             uint32_t streamCount, const QelConferenceSceneSlotChange* slots,
                             uint32_t slotCount, void* renderer)
{
    auto* r = static_cast<QelAppRenderer*>(renderer);
    for (uint32_t i = 0; i < streamCount; ++i)
        TakeStreamChange(r, streams[i]);
    for (uint32_t i = 0; i < slotCount; ++i)
    {
        const QelConferenceSceneSlotChange& c = slots[i];
        if (c.slotIndex >= kMaxSlots)
            continue; // the router is asked for no more slots than the renderer keeps
        // Taken anew for each slot and released at the end of the round, so it is not held during
        // the renderer update below.
        QelMutexLocker lock(&r->slotMutex);
        r->slotEnabled[c.slotIndex] = c.enabled;
        if (c.enabled)
        {
            if (c.hasParameters)
            {
                QelShowParameters* p = &r->slotParams[c.slotIndex];
                QelShowParametersSetWindowSize(p, c.parameters.width, c.parameters.height);
                QelShowParametersSetFrameRate(p, c.parameters.frameRate);
            }
            // numEnabledSlots is the highest enabled index plus one, not a count of enabled slots:
            // with 0, 1 and 4 enabled it is 5.
            r->numEnabledSlots = std::max(r->numEnabledSlots, c.slotIndex + 1);
        }
        else if (c.slotIndex + 1 == r->numEnabledSlots)
        {
            uint32_t n = c.slotIndex;
            while (n > 0 && !r->slotEnabled[n - 1])
                --n;
            r->numEnabledSlots = n;
        }
    }
    // One update after all the changes, so that the renderer works from the complete new layout
    // instead of once per slot.
    QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_SHOW);
    QEL_LOG_DEBUG(Log(), "Calling Renderer update");
    return 0;
}
