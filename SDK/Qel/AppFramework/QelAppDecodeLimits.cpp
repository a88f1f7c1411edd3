// How much video the renderer may ask for: the user's, the processor's and
// the measured bandwidth's ceilings become one decode limit, the number of
// streams viewable at once, the participant limit the application is told,
// the selected-list size asked of the router and the per-window show
// parameters.
#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererInternal.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// The count for a limit is ceil(limit / rate). This rate gives the strict count; kConservativeRate
// is 80 percent of it, so dividing by that one yields the same count or a higher one.
constexpr uint32_t kStreamRate = 1310000; // one stream at the user or bandwidth ceiling
constexpr uint32_t kConservativeRate = 1048000;
// Cap on one slot's pixel rate, applied in QelAppRendererCalcPixelRate unless highEndSystem is
// set.
constexpr uint32_t kMaxStreamPixelRate = 62208000;
constexpr uint32_t kDefaultSlotWidth = 240;
constexpr uint32_t kDefaultSlotHeight = 135;
// Value of windowIndex that marks a video as having no window.
constexpr uint32_t kNoWindow = 32;

// Indexed by the reason code, 0 to 2, that also goes to the application.
const char* const kReasonText[3] = {"User", "CPU", "Bandwidth"};

// Rounds up, so a partly covered stream still counts: 2000000 over 1048000 gives 2. The 64-bit
// operands keep the sum from wrapping for 32-bit rates, and a zero divisor yields 0.
uint32_t CeilDiv(uint64_t a, uint64_t b)
{
    return b ? uint32_t((a + b - 1) / b) : 0;
}

// Subtraction that stops at 0. b is 64 bits wide because the audio reserve is ten times a 32-bit
// bandwidth and must not be truncated before the comparison.
uint32_t Sub0(uint32_t a, uint64_t b)
{
    return a > b ? uint32_t(a - b) : 0;
}

// kind 0 carries the participant limit, kind 1 the number of viewable streams. params lives on
// this stack frame, so the pointer is good only until the callback returns.
void Notify(QelAppRenderer* r, uint32_t kind, uint32_t limit, uint32_t reason)
{
    if (!r->renderInfoCallback)
        return;
    const QelAppRendererParticipantLimitParams params = {limit, reason};
    r->renderInfoCallback(r, kind, &params, r->userData);
}

// Streams to give up for the processor. State 1 means no cut; otherwise cpuUsageAction is compared
// as an ordered value: below 7 nothing, 7 and 8 the first cut, 9 and above both. The result never
// exceeds maxParticipants, so callers can subtract it from that.
uint32_t CpuCut(const QelAppRenderer* r)
{
    if (r->cpuUsageState == 1)
        return 0;
    uint32_t cut = 0;
    if (r->cpuUsageAction >= 9)
        cut = r->cpuCutStreams1 + r->cpuCutStreams2;
    else if (r->cpuUsageAction >= 7)
        cut = r->cpuCutStreams1;
    return std::min(cut, r->maxParticipants);
}

// Any window group other than the default counts as full screen and is active whatever the
// conference window measures. Otherwise the client area must be non-empty in both directions. The
// inner block drops windowGroupMutex before the window is queried.
bool VideoAreaActive(QelAppRenderer* r)
{
    bool fullScreen;
    {
        QelMutexLocker lock(&r->windowGroupMutex);
        fullScreen = r->videoWindowGroup != r->defaultWindowGroup;
    }
    if (fullScreen)
        return true;
    const QelRectangle c = QelWindowGetClientArea(&r->conferenceWindow);
    return c.maxX - c.minX != 0 && c.maxY - c.minY != 0;
}

// Never returns 0, since the factor multiplies window sizes and a 0 would turn every video off. A
// window without an id counts as scale 1.
uint32_t PixelScale(QelAppRenderer* r)
{
    QelNativeView id = nullptr;
    QelWindowGetId(&r->conferenceWindow, &id);
    const uint32_t scale = id ? QelWindowGetPixelScaleFactor(&id) : 1;
    return scale ? scale : 1;
}

// Whole and hundredths of a rate in units of a reference rate.
struct Units
{
    unsigned whole, hundredths;
};
// For log text only. The hundredths are cut off, not rounded: 41472000 in units of 27648000 gives
// 1 and 50, printed as 1.50. The 64-bit unit keeps the multiplication by 100 from overflowing.
Units In(uint32_t rate, uint64_t unit)
{
    return {unsigned(rate / unit), unsigned(rate % unit * 100 / unit)};
}

} // namespace

// Number of windows in the half-open range altRangeBegin to altRangeEnd, or 0 while the video area
// is inactive.
uint32_t QelAppRendererActiveWindowCount_(QelAppRenderer* r)
{
    return VideoAreaActive(r) ? r->altRangeEnd - r->altRangeBegin : 0;
}

// ---------------------------------------------------------------- setters

void QelAppRendererSetMaxParticipants(QelAppRenderer* r, uint32_t n)
{
    // Clamped before the comparison, so repeated requests above the maximum are seen as no change.
    n = std::min<uint32_t>(n, QEL_APP_RENDERER_MAX_PARTICIPANTS);
    if (n == r->maxParticipants)
        return;
    QEL_LOG_INFO(Log(), "User max participants changed from = %u to = %u", r->maxParticipants, n);
    r->maxParticipants = n;
    // Must come before the list size is set, because SetSelectedParticipantListSize works from the
    // participantLimit that this call refreshes.
    QelAppRendererUpdateParticipantLimit(r);
    if (r->localParticipant)
        SetSelectedParticipantListSize(r);
}

// The local participant is told the value even when it equals the stored one; only the decode
// limits are skipped then. A user bandwidth counts as ten pixels per bit, so 1000000 bps becomes a
// ceiling of 10000000 pixels per second, saturating at the 32-bit maximum.
void QelAppRendererResetReceiveBandwidth(QelAppRenderer* r, uint32_t bps)
{
    if (r->localParticipant)
        QelLocalParticipantSetMaxReceiveBandwidth(r->localParticipant, bps);
    if (bps == QelAppRendererUserBandwidth_(r))
        return;
    QelAppRendererSetUserBandwidth_(r, bps);
    const uint32_t rate = uint32_t(std::min<uint64_t>(10ull * bps, UINT32_MAX));
    QEL_LOG_DEBUG(Log(), "User pixel rate is changed in user bandwidth callback to %u from %u",
                  rate, QelAppRendererUserPixelRate_(r));
    QelAppRendererSetUserPixelRate_(r, rate);
    QelAppRendererUpdateDecodeLimitsAndApply(r, true, false);
}

// Passes false for onlyIfCountChanged: a moved decode limit is applied even if the stream count
// stays the same, since the user's rate also bounds the bandwidth shared out among the slots.
void QelAppRendererSetMaxDecodeRate(QelAppRenderer* r, uint32_t rate)
{
    if (rate == QelAppRendererUserPixelRate_(r))
        return;
    QEL_LOG_DEBUG(Log(), "User pixel rate is changed in callback to %u from %u", rate,
                  QelAppRendererUserPixelRate_(r));
    QelAppRendererSetUserPixelRate_(r, rate);
    QelAppRendererUpdateDecodeLimitsAndApply(r, false, false);
}

void QelAppRendererUpdateResources_(QelAppRenderer* r, const QelResourceMonitor* monitor)
{
    // Divides before multiplying, so up to 99 pixels per second of the rate are dropped: 62208050
    // at 50 percent gives 622080 * 50 = 31104000.
    const uint64_t rate = uint64_t(QelResourceMonitorGetDecodingRate(monitor) / 100) *
                          QelResourceMonitorGetDecodingCpuPct(monitor);
    QelAppRendererSetDecodeRate_(r, uint32_t(std::min<uint64_t>(rate, UINT32_MAX)));
}

void QelAppRendererSetDecodeRate_(QelAppRenderer* r, uint32_t rate)
{
    if (rate == r->cpuPixelRate)
        return;
    QEL_LOG_DEBUG(Log(), "CPU pixel rate is changed in callback to %u from %u", rate,
                  r->cpuPixelRate);
    r->cpuPixelRate = rate;
    const Units hd = In(rate, 27648000);
    QEL_LOG_INFO(Log(),
                 "CPU based maximum video decoding is limited to %u.%02u 720p@30 (%u pix/sec)",
                 hd.whole, hd.hundredths, rate);
    QelAppRendererUpdateDecodeLimitsAndApply(r, true, false);
}

// Picks the decoding cost of one stream from the encode rate; limited bandwidth overrides the
// tiers with 3456000. The share factors compound: encode 27648000 with screen and app share gives
// 6912000, then 8985600, then 9884160. The limits are recomputed with force, because a new cost
// can change the stream count while the decode limit itself stays equal.
void QelAppRendererRecalculateCpuPixelRatePerStream(QelAppRenderer* r, uint32_t encode,
                                                    bool limitedBandwidth, bool screenShare,
                                                    bool appShare)
{
    uint64_t rate = limitedBandwidth     ? 3456000
                    : encode >= 62208000 ? 13824000
                    : encode >= 27648000 ? 6912000
                    : encode >= 6912000  ? 3456000
                                         : 2764800;
    if (screenShare)
        rate = rate * 13 / 10;
    if (appShare)
        rate = rate * 11 / 10;
    if (rate == r->perStreamPixelRate)
        return;
    QEL_LOG_DEBUG(Log(),
                  "Cpu pixel rate per stream is changed to %u from %u. Encode = %u, Screen Share = "
                  "%u, appShare = %u, limited Bw = %u",
                  uint32_t(rate), r->perStreamPixelRate, encode, unsigned(screenShare),
                  unsigned(appShare), unsigned(limitedBandwidth));
    r->perStreamPixelRate = uint32_t(rate);
    QelAppRendererUpdateDecodeLimitsAndApply(r, true, true);
}

void QelAppRendererSetHighEndSystem_(QelAppRenderer* r, bool flag)
{
    // Read by QelAppRendererCalcPixelRate, where it lifts the per-slot cap. The 0 passed below
    // does not force a recalculation of the limits.
    r->highEndSystem = flag;
    QelAppRendererOnReceiveBandwidthChange(r, 0);
}

void QelAppRendererSetUseDefaultPixelRate_(QelAppRenderer* r, bool flag)
{
    // Only stored here; the next QelAppRendererCalcPixelRate acts on it by giving the slots an
    // unlimited pixel rate.
    r->useDefaultPixelRate = flag;
}

void QelAppRendererSetMinimumRemoteSourceBw(QelAppRenderer* r, uint32_t bps)
{
    if (!r)
        return;
    // Becomes the floor for each slot's share the next time
    // QelAppRendererCalcBandwidthForEachWindow runs; nothing is recomputed here.
    r->minimumSourceBandwidth = bps;
    QEL_LOG_INFO(Log(), "Minimum Show BW set to %d bps", int32_t(bps));
}

void QelAppRendererRefreshDecodeStreams(QelAppRenderer* r)
{
    SetSelectedParticipantListSize(r);
}

// ---------------------------------------------------------------- limits

bool QelAppRendererOnReceiveBandwidthChange(QelAppRenderer* r, uint32_t force)
{
    // Same ten pixels per bit as the user's bandwidth, so the two ceilings can be compared
    // directly.
    const uint32_t rate = uint32_t(std::min<uint64_t>(10ull * r->receiveBandwidth, UINT32_MAX));
    // Only the value 1 forces. Even then force is not handed on, so an unchanged decode limit
    // still ends the update early with false.
    if (rate == r->bandwidthPixelRate && force != 1)
        return false;
    QEL_LOG_DEBUG(Log(),
                  "Bandwidth decode limit new = %u PPS & old = %u PPS. BW for Audio = %u BPS. Max "
                  "participants = %u.",
                  rate, r->bandwidthPixelRate, r->audioBandwidth,
                  Sub0(rate, r->audioBandwidth) / kStreamRate);
    r->bandwidthPixelRate = rate;
    return QelAppRendererUpdateDecodeLimitsAndApply(r, true, false);
}

// Takes the audio reserve, scaled to pixels, off the user and bandwidth ceilings; the processor's
// ceiling is left whole because audio does not use decode pixels. Candidates are compared by
// stream count as well as by rate. With user 10000000, no audio, processor 9000000 and 2764800 per
// stream, the user ceiling allows 10 streams and the processor 5, so the processor becomes the
// limit.
bool QelAppRendererUpdateDecodeLimits(QelAppRenderer* r, bool force)
{
    const uint64_t reserve = 10ull * r->audioBandwidth;
    const uint32_t user = Sub0(QelAppRendererUserPixelRate_(r), reserve);
    const uint32_t bandwidth = Sub0(r->bandwidthPixelRate, reserve);
    const uint32_t cpu = r->cpuPixelRate;
    const uint32_t userCount = CeilDiv(user, kConservativeRate);
    uint32_t limit = user, reason = 0, cpuCount = 0;
    if (cpu < user)
    {
        cpuCount = CeilDiv(cpu, uint64_t(r->perStreamPixelRate) * 80 / 100);
        if (cpuCount < userCount)
        {
            limit = cpu;
            reason = 1;
        }
    }
    if (bandwidth < limit)
    {
        const uint32_t bandwidthCount = CeilDiv(bandwidth, kConservativeRate);
        if (bandwidthCount < cpuCount && bandwidthCount < userCount)
        {
            limit = bandwidth;
            reason = 2;
        }
    }
    // A processor limit is counted in decoding cost per stream, the other two in the fixed stream
    // rate. Both pairs keep the same 80 percent relation between conservative and actual.
    const uint32_t actual = reason == 1 ? r->perStreamPixelRate : kStreamRate;
    const uint32_t conservative =
        reason == 1 ? uint32_t(uint64_t(r->perStreamPixelRate) * 80 / 100) : kConservativeRate;
    return QelAppRendererUpdateDecodeStreamCount(r, limit, actual, conservative, reason,
                                                 kReasonText[reason], force);
}

// Turns the limit into a stream count, tells the application and refreshes the participant limit.
// Returns false only when the limit is unchanged and force is not set; true therefore does not
// mean that the count changed, and callers must compare viewableStreams themselves.
bool QelAppRendererUpdateDecodeStreamCount(QelAppRenderer* r, uint32_t limit, uint32_t actualRate,
                                           uint32_t conservativeRate, uint32_t reason,
                                           const char* reasonText, bool force)
{
    limit = std::max(limit, conservativeRate); // at least one stream fits
    if (limit == uint32_t(r->decodeLimit) && !force)
    {
        QEL_LOG_DEBUG(Log(), "No change in max video decode limit = %u pix/sec. (%s limit)", limit,
                      reasonText);
        return false;
    }
    r->decodeLimit = int32_t(limit);
    QEL_LOG_DEBUG(Log(), "Decode limit = %u pix/sec. (%s limit)", limit, reasonText);
    const uint32_t actualCount = std::max(1u, CeilDiv(limit, actualRate));
    const uint32_t conservativeCount = std::max(1u, CeilDiv(limit, conservativeRate));
    const uint32_t old = uint32_t(r->viewableStreams);
    uint32_t count;
    // Small counts lean towards the conservative result, at most 4, when growing from 3 or fewer
    // and when dropping to 3 or fewer. A limit of 3500000 at the fixed rates gives actual 3 and
    // conservative 4: from 2 streams the count rises to 4, and from 4 it stays at 4 instead of
    // falling to 3. Larger counts use the actual result.
    if (old < conservativeCount && old <= 3 && actualCount <= 3)
    {
        count = std::min(conservativeCount, 4u);
        if (conservativeCount >= 4)
            QEL_LOG_DEBUG(Log(),
                          "Increasing number of viewable participants to max (%u) based "
                          "conservative calculation. Actual = %u & Conservative = %u",
                          count, actualCount, conservativeCount);
        else
            QEL_LOG_DEBUG(Log(),
                          "Increasing number of viewable participants to %u based conservative "
                          "calculation. Actual = %u",
                          count, actualCount);
    }
    else if (actualCount < old && actualCount <= 3)
    {
        count = std::min(conservativeCount, 4u);
        QEL_LOG_DEBUG(Log(),
                      "Setting the number of viewable participants to %u using conservative "
                      "calculation. Actual = %u, Conservative = %u, & old = %u",
                      count, actualCount, conservativeCount, old);
    }
    else
        count = actualCount;
    // The limit has moved but the count has not, hence true without a notification.
    if (count == old)
    {
        QEL_LOG_DEBUG(Log(), "No change in max viewable participant limit = %u. (%s limit)", count,
                      reasonText);
        return true;
    }
    const Units a = In(limit, 6912000), b = In(limit, 15552000), c = In(limit, 27648000),
                d = In(limit, 62208000);
    QEL_LOG_INFO(Log(),
                 "Decoding capacity is limited by %s to %u.%02u 360p@30 = %u.%02u 540p@30 = "
                 "%u.%02u 720p@30 = %u.%02u 1080p@30 (%u pix/sec). New viewable decode streams "
                 "count = %u and previous = %u ",
                 reasonText, a.whole, a.hundredths, b.whole, b.hundredths, c.whole, c.hundredths,
                 d.whole, d.hundredths, limit, count, old);
    if (r->renderInfoCallback)
    {
        // Sent before viewableStreams is updated, so a callback that looks at the renderer still
        // finds the previous count there.
        Notify(r, 1, count, reason);
        QEL_LOG_INFO(Log(), "Sending update to application - Limit = %u and reason = %u", count,
                     reason);
    }
    // Has to be stored first: QelAppRendererUpdateParticipantLimit derives the new limit from it.
    r->viewableStreams = int32_t(count);
    QelAppRendererUpdateParticipantLimit(r);
    return true;
}

bool QelAppRendererUpdateDecodeLimitsAndApply(QelAppRenderer* r, bool onlyIfCountChanged,
                                              bool force)
{
    // Read before the update, which overwrites viewableStreams; this is the only record of whether
    // the count changed.
    const int32_t old = r->viewableStreams;
    if (!QelAppRendererUpdateDecodeLimits(r, force) ||
        (onlyIfCountChanged && r->viewableStreams == old))
    {
        QEL_LOG_DEBUG(Log(),
                      "New limits need not be applied. Max Participants old = %u, new = %u, Apply "
                      "Flag = %u",
                      uint32_t(old), uint32_t(r->viewableStreams), unsigned(onlyIfCountChanged));
        return false;
    }
    // Remembered to detect whether setting the list size changed the displayed sources on the way.
    // If the number is the same afterwards, a show update is requested here so that the new limits
    // still reach the slots.
    const uint32_t displayed = r->numDisplayedSources;
    if (r->localParticipant)
    {
        QEL_LOG_DEBUG(Log(), "Checking for the need of layout changes & applying the changes.");
        SetSelectedParticipantListSize(r);
    }
    if (r->numDisplayedSources == displayed)
    {
        QEL_LOG_DEBUG(Log(), "Old docked = %u and layout sources = %u", r->numDockedShares,
                      r->numDisplayedSources);
        QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_SHOW);
    }
    QEL_LOG_DEBUG(Log(),
                  "New limits are applied. Max Participants old = %u, new = %u, Apply Flag = %u",
                  uint32_t(old), uint32_t(r->viewableStreams), unsigned(onlyIfCountChanged));
    return true;
}

// The limit is the smaller of the viewable streams and the user's maximum; when they are equal the
// reason is the user. Below that, the reason comes from the raw ceilings: with user 40000000,
// processor 20000000 and bandwidth 30000000 it is 1. If processor and bandwidth tie below the
// user's rate, bandwidth is named.
void QelAppRendererUpdateParticipantLimit(QelAppRenderer* r)
{
    uint32_t limit, reason;
    if (uint32_t(r->viewableStreams) < r->maxParticipants)
    {
        limit = uint32_t(r->viewableStreams);
        if (r->cpuPixelRate < r->bandwidthPixelRate)
            reason = r->cpuPixelRate < QelAppRendererUserPixelRate_(r) ? 1 : 0;
        else
            reason = r->bandwidthPixelRate < QelAppRendererUserPixelRate_(r) ? 2 : 0;
    }
    else
    {
        limit = r->maxParticipants;
        reason = 0;
    }
    if (limit == uint32_t(r->participantLimit))
    {
        QEL_LOG_INFO(Log(), "No change in max participant limit %u. (%s limit)", limit,
                     kReasonText[reason]);
        return;
    }
    // Stored before the tiles are recalculated, since QelAppRendererRecalculateMaxTiles reads it.
    r->participantLimit = int32_t(limit);
    if (r->conferenceScene)
        QelAppRendererRecalculateMaxTiles(r);
    QEL_LOG_INFO(Log(), "Current participant limit is set to %u. (%s limit)", limit,
                 kReasonText[reason]);
    if (r->renderInfoCallback)
    {
        Notify(r, 0, limit, reason);
        QEL_LOG_INFO(Log(), "Send update to application Limit = %u and reason = %u", limit, reason);
    }
}

// Repeats the kind 1 notification without changing any state, and only while fewer streams are
// viewable than the user allows. Bandwidth is named only if strictly below both other ceilings.
void QelAppRendererReportDecodeLimit(QelAppRenderer* r)
{
    if (uint32_t(r->viewableStreams) >= r->maxParticipants || !r->renderInfoCallback)
        return;
    const uint32_t reason =
        r->bandwidthPixelRate < std::min(QelAppRendererUserPixelRate_(r), r->cpuPixelRate) ? 2
        : r->cpuPixelRate < QelAppRendererUserPixelRate_(r)                                ? 1
                                                                                           : 0;
    Notify(r, 1, uint32_t(r->viewableStreams), reason);
    QEL_LOG_DEBUG(Log(),
                  "Sending update to application - User Limit = %u Actual Limit = %u and "
                  "reason = %u",
                  r->maxParticipants, uint32_t(r->viewableStreams), reason);
}

void SetSelectedParticipantListSize(QelAppRenderer* r)
{
    // The list starts from the participant limit less the CPU cut, then gives up one place for a
    // self view in preview mode 2 and one for docked shares. Limit 6, cut 2, with both present,
    // requests 2.
    const uint32_t cut = CpuCut(r);
    const uint32_t limit = uint32_t(r->participantLimit);
    uint32_t n = limit > cut ? limit - cut : 0;
    QelAppRendererRecalculateMaxTiles(r);
    const bool selfView = r->previewEnabled && r->previewMode == 2;
    const bool docked = r->numDockedShares != 0;
    if (selfView && n != 0)
        --n;
    if (docked && n != 0)
        --n;
    // At least one participant stays selected whatever the cuts take away, unless the user's
    // maximum is 0, which requests an empty list.
    if (r->maxParticipants == 0)
        n = 0;
    else if (n == 0)
    {
        n = 1;
        if ((r->maxParticipants == 1 || r->maxParticipants == 2) && (selfView || docked))
            QEL_LOG_DEBUG(Log(),
                          "Setting dynamic selection to %u due to low number of selected "
                          "participants and have self-view = %u or docked share = %u",
                          1u, unsigned(selfView), unsigned(docked));
    }
    // participantLimit is only as fresh as its last update and may exceed the current maximum.
    // Such a size is dropped, and the router keeps the one it had.
    if (n > r->maxParticipants)
    {
        QEL_LOG_DEBUG(Log(),
                      "Ignoring invalid request for selected N = %d to ZeltoRouter. CPU based cut "
                      "= %u",
                      int32_t(n), cut);
        return;
    }
    QEL_LOG_INFO(Log(), "Requesting selected N = %d to ZeltoRouter. CPU based cut = %u", int32_t(n),
                 cut);
    if (r->localParticipant)
        QelLocalParticipantSetSelectedListSize(r->localParticipant, n);
}

void QelAppRendererRecalculateMaxTiles(QelAppRenderer* r)
{
    // Signed and 64 bits wide, so that taking off the CPU cut can pass below zero and be caught by
    // the test for t <= 0.
    int64_t t = std::min(uint32_t(r->participantLimit), r->maxParticipants);
    if (r->cpuUsageState != 1)
    {
        t -= std::min(CpuCut(r), r->maxParticipants);
        if (t <= 0)
            t = 1;
    }
    // Extra tiles are added only for small counts, to make room beside the participants. With
    // preview and docked share, 1 or 2 become 3; with just one of them, 1 becomes 2; larger counts
    // already have tiles to share and stay as they are.
    const bool docked = r->numDockedShares != 0;
    uint32_t tiles;
    if (r->previewEnabled)
        tiles = docked ? (t == 1 || t == 2 ? 3 : uint32_t(t)) : (t == 1 ? 2 : uint32_t(t));
    else
        tiles = t == 1 && docked ? 2 : uint32_t(t);
    if (tiles == r->maxSlots)
        return;
    QEL_LOG_INFO(Log(), "Updating number of tiles from %d to %u.", int32_t(r->maxSlots), tiles);
    r->maxSlots = std::min<uint32_t>(tiles, QEL_APP_RENDERER_MAX_SLOTS);
}

// ---------------------------------------------------------------- allocation

void QelAppRendererAllocateResourceToVideoWindows(QelAppRenderer* r)
{
    const bool active = VideoAreaActive(r);
    const uint32_t count = active ? r->altRangeEnd - r->altRangeBegin : 0;
    const uint32_t scale = PixelScale(r);
    QEL_LOG_DEBUG(Log(), "Allocate resources to %u windows & pixel scale = %d", count,
                  int32_t(scale));
    {
        QelMutexLocker lock(&r->sourceMutex);
        const QelVector_QelRemoteSource* list = &r->sourceLists[QEL_APP_RENDERER_LIST_DISPLAY];
        const uint32_t size = uint32_t(list->end - list->begin);
        for (uint32_t i = 0; i < size; ++i)
        {
            // Handles the sources outside the slot range directly. With altRangeBegin 1,
            // altRangeEnd 5 and altFrom 7, indices 0, 5 and 6 are shown or hidden here; 1 to 4 are
            // left to the slot parameters below, and 7 onwards is not touched.
            if (!(i < r->altRangeBegin || (r->altRangeEnd <= i && i < r->altFrom)))
                continue;
            QelRemoteSource* s = &list->begin[i];
            QelAppVideo* v = QelAppVideoGet_(r, s);
            if (!v)
                continue;
            const bool share = QelRemoteSourceGetType(s) == QEL_SOURCETYPE_APPLICATION;
            const char* name = QelAppSourceName_(s);
            uint32_t width = 0, height = 0;
            bool windowed;
            {
                // Sizes are copied out under the video's lock, which is released before the calls
                // on the remote source.
                QelMutexLocker videoLock(&v->mutex);
                windowed = v->windowIndex != kNoWindow;
                width = v->drawnWidth * scale;
                height = v->drawnHeight * scale;
            }
            // Together with the halving below, a share asks for one and a half times its drawn
            // size and a video for half: at 1280 pixels wide that is 1920 and 640. A drawn size of
            // one pixel halves to 0 and switches the video off.
            if (share)
            {
                width *= 3;
                height *= 3;
            }
            width /= 2;
            height /= 2;
            if (active && windowed && width && height)
            {
                QelShowParameters show;
                QelShowParametersConstruct(&show);
                show.presence = QEL_SHOWPARAMS_WINDOW_SIZE;
                show.windowWidth = width;
                show.windowHeight = height;
                if (QelAppRendererSourceInCall_(s))
                    QelRemoteSourceShow(s, &show);
                QEL_LOG_DEBUG(Log(), "%s on: %s (%u x %u)", share ? "app" : "video", name, width,
                              height);
            }
            else
            {
                if (QelAppRendererSourceInCall_(s))
                    QelRemoteSourceShowAuto(s);
                QEL_LOG_DEBUG(Log(), "%s off: %s", share ? "app" : "video", name);
            }
            // Pairs with QelAppVideoGet_ above. Any new early exit after the null test has to
            // release the video too.
            QelAppVideoRelease_(r, v);
        }
    }
    QEL_LOG_DEBUG(Log(), "Selected participants requested = %u", count);
    r->numSelectedRequested = count;
    // Held to the end of the function. sourceMutex was released with its block, so the two are not
    // nested here.
    QelMutexLocker lock(&r->slotMutex);
    uint32_t groupBegin[2] = {0, 0}, groupSize[2] = {0, 0}, groups = 0;
    uint32_t firstRank = 0;
    for (uint32_t k = 0; k < r->numEnabledSlots && k < QEL_APP_RENDERER_MAX_SLOTS; ++k)
    {
        uint32_t width = r->slotParams[k].windowWidth * scale;
        uint32_t height = r->slotParams[k].windowHeight * scale;
        // The default replaces the size after scaling, so it is not multiplied by the pixel scale.
        // Safe mode still halves it, to 120 x 67.
        if (width == 0 || height == 0)
        {
            QEL_LOG_DEBUG(Log(), "Invalid window size at index = %u, %u X %u - setting to default",
                          k, width, height);
            width = kDefaultSlotWidth;
            height = kDefaultSlotHeight;
        }
        if (r->safeMode)
        {
            width /= 2;
            height /= 2;
        }
        QelShowParameters& show = r->slotShowParams[k];
        // Bits are added, not assigned, so pixel rate and bandwidth marked by the other steps
        // survive. The size and the frame rate of 30 are rewritten on each pass, which wipes out
        // earlier CPU cuts; those have to be applied again afterwards.
        show.presence |= QEL_SHOWPARAMS_WINDOW_SIZE | QEL_SHOWPARAMS_FRAME_RATE;
        show.windowWidth = width;
        show.windowHeight = height;
        show.frameRate = 30;
        const uint32_t window = r->altRangeBegin + k;
        const uint32_t rank = window < QEL_LAYOUT_MAX_TILES ? r->layoutTiles[window] : 0;
        // A new group starts wherever the layout rank differs from the previous slot's. Ranks 2,
        // 1, 1, 1 give two groups, of sizes 1 and 3. Begins and sizes are kept for the first two
        // groups and serve only the log; what counts is whether there are at least two.
        if (groups == 0 || rank != firstRank)
        {
            if (groups < 2)
                groupBegin[groups] = k;
            ++groups;
            firstRank = rank;
        }
        if (groups <= 2)
            ++groupSize[groups - 1];
    }
    r->preferredLayout = groups >= 2;
    if (r->preferredLayout)
        QEL_LOG_DEBUG(Log(),
                      "Layout is in preferred mode. numGroups to %d, GroupBegin0 = %d, "
                      "GroupBegin1 = %d, GroupSize0 = %d and GroupSize1 = %d.",
                      int32_t(groups), int32_t(groupBegin[0]), int32_t(groupBegin[1]),
                      int32_t(groupSize[0]), int32_t(groupSize[1]));
}

// Splits the processor's rate among the enabled slots. It relies on the window sizes and
// preferredLayout left by QelAppRendererAllocateResourceToVideoWindows, so that must run first.
void QelAppRendererCalcPixelRate(QelAppRenderer* r)
{
    const uint64_t cpu = r->cpuPixelRate;
    QelMutexLocker lock(&r->slotMutex);
    const uint32_t n = std::min<uint32_t>(r->numEnabledSlots, QEL_APP_RENDERER_MAX_SLOTS);
    if (r->useDefaultPixelRate)
    {
        // Takes windowGroupMutex while slotMutex is held. Code that needs both must keep this
        // order, or it can deadlock.
        if (!VideoAreaActive(r))
            return;
        const uint32_t count = std::min<uint32_t>(r->altRangeEnd - r->altRangeBegin, 16);
        for (uint32_t k = 0; k < count; ++k)
        {
            r->slotShowParams[k].presence |= QEL_SHOWPARAMS_PIXEL_RATE;
            r->slotShowParams[k].pixelRate = UINT32_MAX;
        }
        return;
    }
    QEL_LOG_DEBUG(Log(), "Allocate pixel rate %u pixels/sec for %u windows. CPU = %u pixels/sec",
                  uint32_t(cpu), n, uint32_t(cpu));
    if (n == 0)
        return;
    uint64_t rates[QEL_APP_RENDERER_MAX_SLOTS];
    if (r->preferredLayout && n >= 2)
    {
        uint64_t largest = 0, smallest = UINT64_MAX;
        for (uint32_t k = 0; k < n; ++k)
        {
            QelShowParameters& show = r->slotShowParams[k];
            // Keeps every area above zero, as the smallest one is a divisor below.
            if (show.windowWidth == 0 || show.windowHeight == 0)
            {
                show.windowWidth = kDefaultSlotWidth;
                show.windowHeight = kDefaultSlotHeight;
                show.presence |= QEL_SHOWPARAMS_WINDOW_SIZE;
            }
            const uint64_t area = uint64_t(show.windowWidth) * show.windowHeight;
            largest = std::max(largest, area);
            smallest = std::min(smallest, area);
        }
        // Slot 0 gets ratio shares and each other slot one, making n + ratio - 1 shares in all.
        // With 70000000 pixels per second, 4 slots and areas at least 4 to 1 apart there are 7
        // shares: 40000000 for slot 0 and 10000000 for each of the others.
        const uint64_t ratio = std::clamp<uint64_t>(largest / smallest, 1, 4);
        for (uint32_t k = 0; k < n; ++k)
            rates[k] = k == 0 ? cpu * ratio / (n + ratio - 1) : cpu / (n + ratio - 1);
    }
    else
        std::fill(rates, rates + n, cpu / n);
    for (uint32_t k = 0; k < n; ++k)
    {
        // What the cap takes from a slot is not handed to the others.
        if (!r->highEndSystem)
            rates[k] = std::min<uint64_t>(rates[k], kMaxStreamPixelRate);
        r->slotShowParams[k].presence |= QEL_SHOWPARAMS_PIXEL_RATE;
        r->slotShowParams[k].pixelRate = uint32_t(rates[k]);
    }
}

// Shares the bandwidth in proportion to the slots' pixel rates, so QelAppRendererCalcPixelRate has
// to run before it. The user's pixel rate is divided by 10 to undo the ten pixels per bit used
// when it was set from a bandwidth.
void QelAppRendererCalcBandwidthForEachWindow(QelAppRenderer* r)
{
    const uint32_t total = std::min(r->receiveBandwidth, QelAppRendererUserPixelRate_(r) / 10);
    QelMutexLocker lock(&r->slotMutex);
    const uint32_t n = std::min<uint32_t>(r->numEnabledSlots, QEL_APP_RENDERER_MAX_SLOTS);
    QEL_LOG_DEBUG(Log(),
                  "Allocate bandwidth %u bps less %u audio for %u windows. User = %u bps Avg Bw = "
                  "%u bps",
                  total, r->audioBandwidth, n, QelAppRendererUserPixelRate_(r) / 10,
                  r->receiveBandwidth);
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; ++k)
        sum += r->slotShowParams[k].pixelRate;
    // Without slots or pixel rates there is nothing to weigh by, and the division below would be
    // by zero; earlier bandwidth values stay in place.
    if (n == 0 || sum == 0)
        return;
    const uint64_t spare = total > r->audioBandwidth ? total - r->audioBandwidth : 0;
    for (uint32_t k = 0; k < n; ++k)
    {
        // Adding half the sum rounds to nearest. With 2000000 bps spare and rates of 40000000 and
        // three times 10000000, the shares are 1142857 and 285714.
        uint64_t share = (spare * r->slotShowParams[k].pixelRate + sum / 2) / sum;
        share = std::min<uint64_t>(share, UINT32_MAX);
        // The floor applies even when audio takes the whole bandwidth, so the shares can add up to
        // more than spare.
        share = std::max<uint64_t>(share, r->minimumSourceBandwidth);
        r->slotShowParams[k].presence |= QEL_SHOWPARAMS_BANDWIDTH;
        r->slotShowParams[k].bandwidth = uint32_t(share);
    }
}
