// PACE: operating points from the capture capability, hysteresis over the
// server's limits and the target bit rate, and the periodic recommendation.
//
// Thresholds and bit rates are products of sizes, frame rates and rates that
// leave 32 bits at high resolutions and bandwidths; they are computed in 64
// bits and clamped to the 32-bit range, so that a large value stays large.
#include "QelPace.h"

#include <cstring>

#include "QelSvcEncoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"

namespace
{
// Hysteresis over a 20-second window: a flag is set after more than 18 seconds above its
// threshold, cleared at 10 seconds or less, and otherwise left alone. So 19 seconds sets it, 14
// keeps it as it was and 9 clears it. The gap between the two limits is what stops a flag from
// flickering.
constexpr int64_t kWindow = QelTimeSecs(20);
constexpr int64_t kSetAbove = QelTimeSecs(18);
constexpr int64_t kClearAtMost = QelTimeSecs(10);
constexpr int64_t kDecisionPeriod = QelTimeSecs(5);
// Starting flags in the order of kHistNames. Entries 1 and 4 start clear and the others start set,
// which is the state until a first full window has been measured.
const uint8_t kResetFlags[QEL_PACE_NUM_HIST] = {1, 0, 1, 1, 0, 1, 1, 1, 1};
// The order is shared by the thresholds, the flags, the timers and the index ranges passed to the
// hysteresis function. Moving a name here without moving the others would mislabel the log.
const char* const kHistNames[QEL_PACE_NUM_HIST] = {"PrMinToAllow1SL",
                                                   "PrMinToForce3SL",
                                                   "BwMinToForceAtLeast2SL",
                                                   "BwMinToForce3SL",
                                                   "BwMinToAllowLowBitrateMode",
                                                   "TargetBitrateMaxInBpsForResolutionChange",
                                                   "TargetBitrateMaxInBpsForLowBitrateMode",
                                                   "TargetbitrateMinInBpsToAllow2SL",
                                                   "TargetbitrateMinInBpsToAllow3SL"};
// Number of spatial layers, indexed by the pixel-rate class, the target-bit-rate class and the
// bandwidth class that Decide works out. Zero means the combination is not allowed. For example
// [1][1][0] gives 2 layers and [1][2][2] gives 3.
const uint8_t kTblNumSLs[3][3][3] = {{{1, 0, 0}, {2, 2, 0}, {2, 2, 3}},
                                     {{0, 0, 0}, {2, 2, 0}, {2, 2, 3}},
                                     {{0, 0, 0}, {0, 0, 0}, {3, 3, 3}}};

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a plain cast would
// leave 705,032,704 and make a huge threshold look small.
uint32_t Clamp32(uint64_t value)
{
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

uint32_t AtLeast50k(uint64_t value)
{
    return Clamp32(value < 50000 ? 50000 : value);
}

// Scope guard for the PACE mutex. Functions here call one another while holding it, as SetEnable
// does with ResetThreshStats_, so the mutex has to allow the same thread to lock it again.
struct Locked
{
    explicit Locked(QelPace* p) : pace(p) { QelMutexLock(&pace->mutex); }
    ~Locked() { QelMutexUnlock(&pace->mutex); }
    QelPace* pace;
};

// Recomputes the nine thresholds of one operating point at one frame rate, and clears the timers
// and the last decision that were based on the old ones. The flags stay; callers that want those
// reset do it separately.
void ComputeThresholds(QelPace* pace, uint32_t point, uint32_t index)
{
    QelPaceOperatingPoint* op = &pace->points[point];
    QelPaceFrameRatePoint* fr = &op->frameRates[index];
    // Widened first so that the products below are formed in 64 bits.
    const uint64_t f = fr->frameRate;
    const uint64_t pixelRate = f * op->width * op->height;
    const uint64_t nominal = QelGetNominalBitrate(op->width, op->height, fr->frameRate, 1);
    // Nominal rate at half the width and half the height, a quarter of the pixels. It feeds the
    // two thresholds that carry no 50,000 floor of their own.
    const uint64_t nominalHalf =
        QelGetNominalBitrate(op->width / 2, op->height / 2, fr->frameRate, 1);
    const uint64_t level = pace->threshLevel;
    uint32_t t[QEL_PACE_NUM_HIST];
    // For 1280x720 at 30 fps the pixel rate is 27,648,000, so t[0] is 13,824,000. At level 1 t[1]
    // is an eighth, 3,456,000; level 2 takes a quarter and other levels a sixteenth.
    t[0] = Clamp32(pixelRate / 2);
    t[1] = Clamp32(level == 2 ? pixelRate / 4 : (level == 1 ? pixelRate / 8 : pixelRate / 16));
    // A nominal rate of 1000 gives 1,000,000 here and for t[6], 600,000 for t[5] and 900,000 for
    // t[7]. The floor keeps very small pictures from getting thresholds under 50,000.
    t[2] = AtLeast50k(nominal * 1000);
    t[3] = Clamp32(nominalHalf * 1000);
    t[4] = Clamp32(nominalHalf * 1000);
    t[5] = AtLeast50k(nominal * 600);
    t[6] = AtLeast50k(nominal * 1000);
    t[7] = AtLeast50k(nominal * 900);
    // 120 percent of t[7], rounded to nearest: 900,000 gives 1,080,000. Being derived from t[7],
    // it must be computed after it.
    t[8] = Clamp32((static_cast<uint64_t>(t[7]) * 120 + 50) / 100);
    for (uint32_t k = 0; k < QEL_PACE_NUM_HIST; k++)
    {
        if (fr->thresholds[k] != t[k])
            QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                          "ThreshLevel being updated for op[%u]@%u fps histIdx[%s], %u -> %u",
                          point, fr->frameRate, kHistNames[k], fr->thresholds[k], t[k]);
        fr->thresholds[k] = t[k];
        // Time measured against the old threshold says nothing about the new one, so the count
        // starts again.
        fr->overTime[k] = 0;
    }
    fr->decision = 0;
}

void ComputeAllThresholds(QelPace* pace)
{
    // Covers every point and frame rate, including those numPoints and numFrameRates currently
    // leave out, so their thresholds are ready if the limits are raised again.
    for (uint32_t p = 0; p < QEL_PACE_NUM_OPERATING_POINTS; p++)
    {
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog, "op resolution = %ux%u", pace->points[p].width,
                      pace->points[p].height);
        for (uint32_t f = 0; f < QEL_PACE_MAX_FRAME_RATE_POINTS; f++)
            ComputeThresholds(pace, p, f);
    }
}

// Both 0 and QEL_PACE_UNSET stand for "no limit given".
bool IsSet(uint32_t value)
{
    return value != 0 && value != QEL_PACE_UNSET;
}

void SetLimit(QelPaceLimit* limit, uint32_t value)
{
    // The raw value is kept even when it means no limit. SetServerParams compares against it to
    // recognise a repeated message.
    limit->value = value;
    limit->set = IsSet(value);
}
} // namespace

// ---------------------------------------------------------------- the report
QelPaceEncoderConfig* QelPaceEncoderConfigConstruct(QelPaceEncoderConfig* config)
{
    memset(config, 0, sizeof *config);
    return config;
}
void QelPaceEncoderConfigDestruct(QelPaceEncoderConfig* config)
{
    // Only clears the record. It frees nothing, so the memory stays with its owner.
    memset(config, 0, sizeof *config);
}
bool QelPaceEncoderConfigIsResolutionChanged(const QelPaceEncoderConfig* c)
{
    return c->resolutionChanged != 0;
}
uint32_t QelPaceEncoderConfigGetWidth(const QelPaceEncoderConfig* c)
{
    return c->width;
}
uint32_t QelPaceEncoderConfigGetHeight(const QelPaceEncoderConfig* c)
{
    return c->height;
}
bool QelPaceEncoderConfigIsFrameRateChanged(const QelPaceEncoderConfig* c)
{
    return c->frameRateChanged != 0;
}
uint32_t QelPaceEncoderConfigGetFrameRate(const QelPaceEncoderConfig* c)
{
    return c->frameRate;
}
bool QelPaceEncoderConfigIsBitRateRangeChanged(const QelPaceEncoderConfig* c)
{
    return c->bitRateRangeChanged != 0;
}
uint32_t QelPaceEncoderConfigGetMinimumBitRate(const QelPaceEncoderConfig* c)
{
    return c->minimumBitRate;
}
uint32_t QelPaceEncoderConfigGetMaximumBitRate(const QelPaceEncoderConfig* c)
{
    return c->maximumBitRate;
}
bool QelPaceEncoderConfigIsOperatingModeChanged(const QelPaceEncoderConfig* c)
{
    return c->operatingModeChanged != 0;
}
// Points into the report itself. For the report handed to the PACE callback, which is a local of
// QelPaceProcess, the pointer must not be kept after the callback returns.
const QelOperatingMode* QelPaceEncoderConfigGetOperatingModeConst(const QelPaceEncoderConfig* c)
{
    return &c->operatingMode;
}
// The size in use, as against GetWidth, which gives the recommended one. The two differ while a
// resolution change is pending.
uint32_t QelPaceEncoderConfigGetCurrentWidth(const QelPaceEncoderConfig* c)
{
    return c->currentWidth;
}
uint32_t QelPaceEncoderConfigGetCurrentHeight(const QelPaceEncoderConfig* c)
{
    return c->currentHeight;
}

// ---------------------------------------------------------------- the record
QelPace* QelPaceConstruct(QelPace* pace, QelAllocator* allocator)
{
    // Must come before the mutex is constructed, or it would wipe it. Zero is the starting state
    // for the rest: disabled, no callback, no limits received and no window open.
    memset(static_cast<void*>(pace), 0, sizeof *pace);
    // On failure the caller gets null and must not use or destruct the record.
    if (!QelMutexConstruct(&pace->mutex))
        return nullptr;
    pace->allocator = allocator;
    pace->targetBitRate = QEL_PACE_UNSET;
    pace->numPoints = QEL_PACE_NUM_OPERATING_POINTS;
    pace->numFrameRates = QEL_PACE_MAX_FRAME_RATE_POINTS;
    QelOperatingModeConstruct(&pace->operatingMode);
    QelPaceEncoderConfigConstruct(&pace->report);
    return pace;
}

void QelPaceDestruct(QelPace* pace)
{
    // Tears down only the mutex; the caller keeps the memory. No other thread may still be inside
    // a PACE call.
    QelMutexDestruct(&pace->mutex);
}

void QelPaceSetEnable(QelPace* pace, bool enable)
{
    Locked lock(pace);
    // Only the step from off to on resets the statistics. Enabling PACE again while it is running
    // keeps the flags and times gathered so far.
    if (enable && !pace->enabled)
        QelPaceEncodeParamsResetThreshStats_(pace);
    pace->enabled = enable ? 1 : 0;
}

void QelPaceSetUserData(QelPace* pace, void* userData)
{
    Locked lock(pace);
    pace->userData = userData;
}

void* QelPaceGetUserData(QelPace* pace)
{
    Locked lock(pace);
    return pace->userData;
}

void QelPaceSetCallback(QelPace* pace, QelPaceCallback callback)
{
    Locked lock(pace);
    pace->callback = callback;
}

bool QelPaceCheckCallback(QelPace* pace)
{
    Locked lock(pace);
    return pace->callback != nullptr;
}

void QelPaceSetMode(QelPace* pace, uint32_t mode)
{
    Locked lock(pace);
    // Any nonzero mode makes Decide prefer the low-bit-rate branch, as long as the target has not
    // stayed above its threshold for that branch.
    pace->mode = mode;
}

void QelPaceSetMaxNumberOfFrameRatePoints(QelPace* pace, uint32_t count)
{
    Locked lock(pace);
    // Counts of 1 and 2 are taken as given, 3 or more becomes the maximum and 0 becomes 1. At
    // least one rate has to remain, since Decide falls back on index numFrameRates - 1.
    uint32_t value = count < 3 ? count : QEL_PACE_MAX_FRAME_RATE_POINTS;
    if (value == 0)
        value = 1;
    if (value != pace->numFrameRates)
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                      "maxNumberOfFrameRatePoints being updated from %u to %u fps",
                      pace->numFrameRates, value);
    pace->numFrameRates = value;
}

uint32_t QelPaceGetMaxNumberOfFrameRatePoints(QelPace* pace)
{
    Locked lock(pace);
    return pace->numFrameRates;
}

// Builds the ladder of operating points from the capture format, then matches the encoder to it
// again and restarts the hysteresis. The points run from largest to smallest and the frame rates
// from highest to lowest, an order that SetEncoderParams and Decide rely on.
void QelPaceSetMaxInputParams(QelPace* pace, uint32_t width, uint32_t height, uint32_t frameRate)
{
    Locked lock(pace);
    QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                  "Max input parameters are being set: widthxheightxfps = %d/%d/%d",
                  static_cast<int>(width), static_cast<int>(height), static_cast<int>(frameRate));
    // The old size has to be read before the loop overwrites the points.
    const uint32_t oldWidth = pace->points[pace->currentPoint].width;
    const uint32_t oldHeight = pace->points[pace->currentPoint].height;
    for (uint32_t p = 0; p < QEL_PACE_NUM_OPERATING_POINTS; p++)
    {
        QelPaceOperatingPoint* op = &pace->points[p];
        // Point p gets (4 - p) quarters of each dimension: 1280x720 yields 1280x720, 960x540 and
        // 640x360. Clearing the lowest bit keeps the sizes even, so half of a width of 854 is 427
        // and becomes 426.
        op->width = static_cast<uint32_t>(((4ull - p) * width) / 4) & ~1u;
        op->height = static_cast<uint32_t>(((4ull - p) * height) / 4) & ~1u;
        op->frameRates[0].frameRate = frameRate;
        // Half the rate, rounded up: 30 gives 15 and 15 gives 8.
        op->frameRates[1].frameRate = static_cast<uint32_t>((frameRate + 1ull) / 2);
        for (uint32_t f = 0; f < QEL_PACE_MAX_FRAME_RATE_POINTS; f++)
        {
            // Needs the size and frame rate set just above, so it cannot move ahead of them.
            ComputeThresholds(pace, p, f);
            const uint64_t pixels = static_cast<uint64_t>(op->width) * op->height;
            // The most layers this size may carry: 3 from 230,400 pixels (640x360), 2 from 57,600
            // (320x180), otherwise 1. Decide cuts the table's answer down to this.
            op->frameRates[f].layerCap = pixels >= 230400 ? 3 : (pixels >= 57600 ? 2 : 1);
        }
    }
    // A size of zero by zero means no capture format was set before. The first call therefore
    // records the current size and does not report a resolution change.
    const bool known = oldWidth != 0 || oldHeight != 0;
    if (known && (pace->points[0].width != oldWidth || pace->points[0].height != oldHeight))
        pace->report.resolutionChanged = 1;
    else
    {
        pace->report.currentWidth = pace->points[0].width;
        pace->report.currentHeight = pace->points[0].height;
        pace->report.resolutionChanged = 0;
    }
    // With encoder parameters at hand, currentPoint is looked up again in the new ladder. The null
    // mode keeps the stored operating mode. Without them the top point is assumed.
    if (pace->encoderWidth != 0 && pace->encoderHeight != 0)
        QelPaceSetEncoderParams(pace, pace->encoderWidth, pace->encoderHeight,
                                pace->encoderFrameRate, pace->numSpatialLayers, nullptr, true);
    else
        pace->currentPoint = 0;
    // A start of 0 marks a window as not open, so the next update opens a fresh one and books no
    // time from before the change.
    for (uint32_t k = 0; k < QEL_PACE_NUM_HIST; k++)
        pace->windowStart[k] = pace->lastUpdate[k] = 0;
    QelPaceEncodeParamsResetThreshStats_(pace);
}

void QelPaceSetMinimumPixelRateThreshLevel(QelPace* pace, uint32_t level)
{
    Locked lock(pace);
    // Remembered even when the level is already in force and the function returns early.
    pace->requestedThreshLevel = level;
    if (level == pace->threshLevel)
        return;
    QEL_LOG_DEBUG(g_qelH264SvcPaceLog, "ThreshLevel being updated %u -> %u", pace->threshLevel,
                  level);
    pace->threshLevel = level;
    // Clears the timers and decisions of all cells along with the new thresholds, but leaves the
    // flags as they were.
    ComputeAllThresholds(pace);
}

void QelPaceSetNoResolutionChangeFlag(QelPace* pace, bool on)
{
    Locked lock(pace);
    if ((pace->noResolutionChange != 0) == on)
        return;
    pace->noResolutionChange = on ? 1 : 0;
    // With a single point left, only the full capture size can be chosen.
    pace->numPoints = on ? 1 : QEL_PACE_NUM_OPERATING_POINTS;
}

bool QelPaceGetNoResolutionChangeFlag(QelPace* pace)
{
    return pace->noResolutionChange != 0;
}

// Records what the encoder is really running and finds the operating point that corresponds to it.
// An exact size match is tried first; a nearest match is used only once the encoder has produced
// output.
void QelPaceSetEncoderParams(QelPace* pace, uint32_t width, uint32_t height, uint32_t frameRate,
                             uint32_t numSpatialLayers, const QelOperatingMode* operatingMode,
                             bool resetHysteresis)
{
    Locked lock(pace);
    pace->measuredFrameRate = frameRate;
    // Decide makes no recommendation until this is set.
    pace->encoderParamsReceived = 1;
    pace->encoderWidth = width;
    pace->encoderHeight = height;
    pace->encoderFrameRate = frameRate;
    // A null mode means "unchanged". Otherwise both copies are set: Decide compares its result
    // with the one in pace, and the preferred-mode getter reads the one in the report.
    if (operatingMode)
    {
        QelOperatingModeAssign(&pace->report.operatingMode, operatingMode);
        QelOperatingModeAssign(&pace->operatingMode, operatingMode);
    }
    bool matched = false;
    if (pace->enabled)
    {
        for (uint32_t p = 0; p < pace->numPoints && !matched; p++)
        {
            const QelPaceOperatingPoint* op = &pace->points[p];
            if (op->width != width || op->height != height)
                continue;
            matched = true;
            pace->currentPoint = p;
            bool rateFits = false;
            // A point's rate fits when it lies from the encoder's rate up to 4 above it, so 30 fps
            // accepts 26 to 30. The result only decides whether the mismatch is logged; the point
            // is taken either way.
            for (uint32_t f = 0; f < pace->numFrameRates; f++)
                rateFits = rateFits || (op->frameRates[f].frameRate >= frameRate &&
                                        op->frameRates[f].frameRate <= frameRate + 4);
            if (!rateFits)
                QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                              "Frame rate mismatch, measured = %dfps, and input configuration "
                              "@[0] = %dfps",
                              static_cast<int>(frameRate),
                              static_cast<int>(op->frameRates[0].frameRate));
        }
        // Without an exact match the smallest point is assumed, until the search further down can
        // find a closer one.
        if (!matched)
            pace->currentPoint = pace->numPoints - 1;
    }
    pace->numSpatialLayers = numSpatialLayers;
    if (resetHysteresis)
        QelPaceEncodeParamsResetHisteresis(pace);
    if (pace->enabled && !matched && pace->encoderProducedOutput)
    {
        QEL_LOG_INFO(g_qelH264SvcPaceLog,
                     "resolution not in the list of supported resolutions. resolution = %dx%d",
                     static_cast<int>(width), static_cast<int>(height));
        const uint64_t pixels = static_cast<uint64_t>(width) * height;
        // The points run from large to small, so the first that is not larger than the encoder's
        // picture is the closest from below. With a 1280x720 ladder, 1000x600 has 600,000 pixels
        // and lands on 960x540 with 518,400. If none is small enough, the last point stays.
        for (uint32_t p = 0; p < pace->numPoints; p++)
        {
            const QelPaceOperatingPoint* op = &pace->points[p];
            if (static_cast<uint64_t>(op->width) * op->height > pixels)
                continue;
            pace->currentPoint = p;
            bool rateFits = false;
            for (uint32_t f = 0; f < pace->numFrameRates; f++)
                rateFits = rateFits || op->frameRates[f].frameRate <= frameRate;
            if (!rateFits)
                QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                              "Frame rate mismatch, measured = %dfps, and input configuration "
                              "@[0] = %dfps",
                              static_cast<int>(frameRate),
                              static_cast<int>(op->frameRates[0].frameRate));
            break;
        }
        const QelPaceOperatingPoint* op = &pace->points[pace->currentPoint];
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                      "Current resolution/frame rate matches closest to the configuration. "
                      "Resolution=%dx%d @%dfps, input resolultion/framerate = %dx%d @%dfps, num "
                      "SLs = %d",
                      static_cast<int>(op->width), static_cast<int>(op->height),
                      static_cast<int>(op->frameRates[0].frameRate), static_cast<int>(width),
                      static_cast<int>(height), static_cast<int>(frameRate),
                      static_cast<int>(numSpatialLayers));
    }
}

void QelPaceSetMeasuredFrameRate(QelPace* pace, uint32_t frameRate)
{
    Locked lock(pace);
    pace->measuredFrameRate = frameRate;
}

// Takes a set of limits from the server and feeds the minimum pixel rate and bandwidth into the
// hysteresis. Returns false, changing nothing, when all ten values repeat the stored ones.
bool QelPaceSetServerParams(QelPace* pace, uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth,
                            uint32_t maxHeight, uint32_t minFrameRate, uint32_t maxFrameRate,
                            uint32_t minPixelRate, uint32_t maxPixelRate, uint32_t minBandwidth,
                            uint32_t maxBandwidth, QelTime now)
{
    Locked lock(pace);
    if (pace->limitsReceived && pace->minWidth.value == minWidth &&
        pace->minHeight.value == minHeight && pace->maxWidth.value == maxWidth &&
        pace->maxHeight.value == maxHeight && pace->minFrameRate.value == minFrameRate &&
        pace->maxFrameRate.value == maxFrameRate && pace->minPixelRate.value == minPixelRate &&
        pace->maxPixelRate.value == maxPixelRate && pace->minBandwidth.value == minBandwidth &&
        pace->maxBandwidth.value == maxBandwidth)
        return false;
    QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                  "\nPACE PARAM:\nRESmin = %ux%u  RESmax = %ux%u\nFRmin = %u  FRmax = %u\nPRmin = "
                  "%u  PRmax = %u\nBWmin = %u  BWmax = %u\n",
                  minWidth, minHeight, maxWidth, maxHeight, minFrameRate, maxFrameRate,
                  minPixelRate, maxPixelRate, minBandwidth, maxBandwidth);
    // Compares with the stored bandwidths, so it has to run before they are overwritten below.
    if ((IsSet(minBandwidth) && minBandwidth != pace->minBandwidth.value) ||
        (IsSet(maxBandwidth) && maxBandwidth != pace->maxBandwidth.value))
        pace->report.bitRateRangeChanged = 1;
    // The two set marks come first because the update functions return at once for a limit that is
    // not set.
    pace->minPixelRate.set = IsSet(minPixelRate);
    pace->minBandwidth.set = IsSet(minBandwidth);
    // Runs while minPixelRate still holds the old value, which is the value the time since the
    // last update must be booked to.
    QelPaceEncoderParamsUpdateMinPixelRate(
        pace, IsSet(minPixelRate) ? minPixelRate : QEL_PACE_UNSET, now);
    // Stored again because the update skips its own store when PACE is disabled or the limit is
    // not set, and because the raw value is what the repeat check needs.
    pace->minPixelRate.value = minPixelRate;
    SetLimit(&pace->minWidth, minWidth);
    SetLimit(&pace->minHeight, minHeight);
    SetLimit(&pace->maxWidth, maxWidth);
    SetLimit(&pace->maxHeight, maxHeight);
    SetLimit(&pace->minFrameRate, minFrameRate);
    SetLimit(&pace->maxFrameRate, maxFrameRate);
    SetLimit(&pace->maxPixelRate, maxPixelRate);
    if (IsSet(minBandwidth) && minBandwidth != pace->minBandwidth.value)
    {
        // The value can be replaced before the update here, since the bandwidth update takes its
        // old value from lastMinBandwidth.
        pace->minBandwidth.value = minBandwidth;
        QelPaceEncoderParamsUpdateBWmin(pace, minBandwidth, now);
    }
    else
        pace->minBandwidth.value = minBandwidth;
    SetLimit(&pace->maxBandwidth, maxBandwidth);
    // Opens the way for Decide, which until now only logged that the server's limits were missing.
    pace->limitsReceived = 1;
    return true;
}

void QelPaceEncodeParamsResetHisteresis(QelPace* pace)
{
    Locked lock(pace);
    QEL_LOG_INFO(g_qelH264SvcPaceLog, "PACE histeresis being reset");
    // Closing the windows and clearing the times is enough. lastUpdate may keep its old value,
    // because it is not used for an index whose window is closed. The flags survive this reset.
    for (uint32_t k = 0; k < QEL_PACE_NUM_HIST; k++)
        pace->windowStart[k] = 0;
    for (QelPaceOperatingPoint& op : pace->points)
        for (QelPaceFrameRatePoint& fr : op.frameRates)
            for (int64_t& over : fr.overTime)
                over = 0;
}

void QelPaceEncodeParamsResetThreshStats_(QelPace* pace)
{
    Locked lock(pace);
    // Goes further than the plain reset: it also returns the flags to their starting pattern, so
    // that earlier measurements no longer influence decisions.
    QelPaceEncodeParamsResetHisteresis(pace);
    for (QelPaceOperatingPoint& op : pace->points)
        for (QelPaceFrameRatePoint& fr : op.frameRates)
            memcpy(fr.flags, kResetFlags, sizeof fr.flags);
}

// When a window closes, only cells that were above their threshold during
// the last interval lose the part of that interval beyond the window; a cell
// that was below gained nothing in it and keeps its time.
void QelPaceEncoderParamsUpdateWithHisteresis(QelPace* pace, uint32_t oldValue, uint32_t newValue,
                                              uint32_t numPoints, uint32_t numFrameRates,
                                              uint32_t firstIndex, uint32_t lastIndex,
                                              uint32_t fixedThreshold, bool lock, QelTime now)
{
    // The callers here already hold the PACE mutex and pass false.
    if (lock)
        QelMutexLock(&pace->mutex);
    // Nothing is done for an unchanged value inside an open window. No time is lost by that,
    // because lastUpdate stays put and the next update books the whole stretch. The first index
    // can speak for the range, since all its windows restart together.
    if (oldValue != newValue || now - pace->windowStart[firstIndex] > kWindow)
    {
        bool restart = false;
        for (uint32_t k = firstIndex; k <= lastIndex; k++)
        {
            // No window is open for this index, so there is no earlier interval to book; one is
            // started below.
            if (pace->windowStart[k] == 0)
            {
                restart = true;
                continue;
            }
            const int64_t interval = now - pace->lastUpdate[k];
            const int64_t elapsed = now - pace->windowStart[k];
            const bool windowEnds = elapsed >= kWindow;
            for (uint32_t p = 0; p < numPoints; p++)
                for (uint32_t f = 0; f < numFrameRates; f++)
                {
                    QelPaceFrameRatePoint* fr = &pace->points[p].frameRates[f];
                    // A nonzero fixed threshold replaces the cell's own. The comparison uses the
                    // old value, since that was in force during the interval now ending, and it is
                    // strict: a value equal to the threshold is not above it.
                    const uint32_t t = fixedThreshold ? fixedThreshold : fr->thresholds[k];
                    const bool above = t < oldValue;
                    if (above)
                        fr->overTime[k] += interval;
                    if (!windowEnds)
                        continue;
                    // A window closed after 23 seconds, all of them above, has booked 23; taking
                    // off the surplus 3 leaves 20, which sets the flag. The subtraction cannot go
                    // below zero, as the previous update still lay inside the window.
                    if (above)
                        fr->overTime[k] -= elapsed - kWindow;
                    if (fr->overTime[k] > kSetAbove)
                    {
                        fr->flags[k] = 1;
                        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                                      "thresh op[%u]@%u fps histIdx[%s], over %u", p, fr->frameRate,
                                      kHistNames[k], t);
                    }
                    else if (fr->overTime[k] <= kClearAtMost)
                    {
                        fr->flags[k] = 0;
                        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                                      "thresh op[%u]@%u fps histIdx[%s], under %u", p,
                                      fr->frameRate, kHistNames[k], t);
                    }
                    // Each window is judged on its own, so the count restarts whatever the verdict
                    // was.
                    fr->overTime[k] = 0;
                }
            if (windowEnds)
                restart = true;
        }
        for (uint32_t k = firstIndex; k <= lastIndex; k++)
        {
            // Marks the interval as booked. Without this the next update would count the same
            // seconds twice.
            pace->lastUpdate[k] = now;
            if (restart)
                pace->windowStart[k] = now;
        }
    }
    if (lock)
        QelMutexUnlock(&pace->mutex);
}

void QelPaceEncoderParamsUpdateMinPixelRate(QelPace* pace, uint32_t value, QelTime now)
{
    Locked lock(pace);
    if (!pace->enabled || !pace->minPixelRate.set)
        return;
    QEL_LOG_DEBUG(g_qelH264SvcPaceLog, "minPixelRate update %u -> %u", pace->minPixelRate.value,
                  value);
    // Covers indices 0 and 1, the two pixel-rate thresholds.
    QelPaceEncoderParamsUpdateWithHisteresis(pace, pace->minPixelRate.value, value, pace->numPoints,
                                             pace->numFrameRates, 0, 1, 0, false, now);
    pace->minPixelRate.value = value;
}

void QelPaceEncoderParamsUpdateBWmin(QelPace* pace, uint32_t value, QelTime now)
{
    Locked lock(pace);
    if (!pace->enabled || !pace->minBandwidth.set)
        return;
    QEL_LOG_DEBUG(g_qelH264SvcPaceLog, "BWmin update %u -> %u", pace->lastMinBandwidth, value);
    QelPaceEncoderParamsUpdateWithHisteresis(pace, pace->lastMinBandwidth, value, pace->numPoints,
                                             pace->numFrameRates, 2, 3, 0, false, now);
    // Index 4 is measured against the current target bit rate, so its flag says that the minimum
    // bandwidth stayed above the target. A target of 0 falls back to the cell's own threshold.
    QelPaceEncoderParamsUpdateWithHisteresis(pace, pace->lastMinBandwidth, value, pace->numPoints,
                                             pace->numFrameRates, 4, 4, pace->targetBitRate, false,
                                             now);
    // Must follow both calls above, since each needs the previous bandwidth to book its interval.
    pace->lastMinBandwidth = value;
}

void QelPaceEncoderParamsUpdateTargetBitrate(QelPace* pace, uint32_t value, QelTime now)
{
    Locked lock(pace);
    if (!pace->enabled)
    {
        pace->targetBitRate = value;
        return;
    }
    // Index 6 stands for the whole range 5 to 8, whose windows open and close together.
    if (value == pace->targetBitRate && now - pace->windowStart[6] <= kWindow)
        return;
    QEL_LOG_DEBUG(g_qelH264SvcPaceLog, "targetBitrate update %u -> %u", pace->targetBitRate, value);
    // A value of 0 counts as "no new target": the previous one is used, and failing that,
    // threshold 8 of the current point at its top frame rate. This substitute only helps detect a
    // change; the value stored at the end is the caller's own, including 0.
    uint32_t effective = value ? value : pace->targetBitRate;
    if (effective == 0)
        effective = pace->points[pace->currentPoint].frameRates[0].thresholds[8];
    QelPaceEncoderParamsUpdateWithHisteresis(pace, pace->targetBitRate, effective, pace->numPoints,
                                             pace->numFrameRates, 5, 8, 0, false, now);
    pace->targetBitRate = value;
}

// Turns a layer count into the three mode fields. Three layers give scalability 2 and bitrate 2,
// one layer gives 0 and 1, and anything else gives 1 and 2. Low bit rate sets bitrate to 0, and in
// the last case also raises scalability from 1 to 2.
void QelPaceSetOperatingMode_(QelOperatingMode* mode, uint32_t decision, bool lowBitrate)
{
    mode->complexity = 2;
    if (decision == 3)
    {
        mode->scalability = 2;
        mode->bitrate = lowBitrate ? 0 : 2;
    }
    else if (decision == 1)
    {
        mode->scalability = 0;
        mode->bitrate = lowBitrate ? 0 : 1;
    }
    else
    {
        mode->scalability = lowBitrate ? 2 : 1;
        mode->bitrate = lowBitrate ? 0 : 2;
    }
}

uint32_t QelPaceGetTblNumSLs(uint32_t p, uint32_t r, uint32_t b)
{
    // An index outside the table gives 0, which Decide treats as not allowed.
    return p < 3 && r < 3 && b < 3 ? kTblNumSLs[p][r][b] : 0;
}

// Moves the point at which Decide starts its search. Signal 2 lets it begin one size larger, and
// signal 1 makes it begin one below the current point, but not past the last. With three points,
// current point 0 gives 1 and current point 2 stays 2.
void QelPaceOnGdSignal(QelPace* pace, uint32_t signal)
{
    Locked lock(pace);
    if (signal == 2 && pace->minPointIndex > 0)
    {
        pace->minPointIndex--;
        QEL_LOG_INFO(g_qelH264SvcPaceLog, "GD (Upsample)- decreasing the minOpIdx to %u",
                     pace->minPointIndex);
    }
    else if (signal == 1)
    {
        const uint32_t last = pace->numPoints - 1;
        pace->minPointIndex = pace->currentPoint >= last ? last : pace->currentPoint + 1;
        QEL_LOG_INFO(g_qelH264SvcPaceLog, "GD (Downsample)- increasing the minOpIdx to %u",
                     pace->minPointIndex);
    }
}

namespace
{
// What the periodic decision hands to the callback.
struct Decision
{
    // A copy, so that the callback can read it after the mutex is released and the flags in the
    // original have been cleared.
    QelPaceEncoderConfig report;
    QelPaceCallback callback;
    void* userData;
    uint32_t minBandwidth;
    uint32_t maxBandwidth;
};

// The periodic decision under the PACE mutex; true when something changed
// and a callback is there to take it.
bool Decide(QelPace* pace, QelTime now, Decision* out)
{
    Locked lock(pace);
    // Set even while PACE is disabled. It allows SetEncoderParams to look for the nearest point
    // when no size matches exactly.
    pace->encoderProducedOutput = 1;
    // Decisions lie more than 5 seconds apart. lastDecision moves only when one is really made, so
    // while limits or encoder parameters are missing each call tries again.
    if (!pace->enabled || now - pace->lastDecision <= kDecisionPeriod)
        return false;
    // Feeding the current values back in lets a window close on time even when no new limit or
    // target has arrived.
    QelPaceEncoderParamsUpdateMinPixelRate(pace, pace->minPixelRate.value, now);
    QelPaceEncoderParamsUpdateBWmin(pace, pace->lastMinBandwidth, now);
    QelPaceEncoderParamsUpdateTargetBitrate(pace, pace->targetBitRate, now);
    QelPaceEncoderConfig* report = &pace->report;
    if (!pace->limitsReceived)
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                      "Not processing PACE; PACE info has not yet been received from the server");
    else if (!pace->encoderParamsReceived)
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog, "Not processing PACE; PACE input parameters have not "
                                           "yet been set from the application");
    else
    {
        const uint32_t numPoints = pace->numPoints;
        const uint32_t numRates = pace->numFrameRates;
        // The index set by the GD signal can exceed the points now in use: after resolution
        // changes are switched off, numPoints is 1 and an index of 2 is brought down to 0.
        const uint32_t first =
            pace->minPointIndex < numPoints - 1 ? pace->minPointIndex : numPoints - 1;
        for (uint32_t p = 0; p < first; p++)
            for (uint32_t f = 0; f < numRates; f++)
            {
                pace->points[p].frameRates[f].decision = 0;
                QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                              "not trying operating point[%u] framerate [%u] of resolution %u x %u",
                              p, pace->points[p].frameRates[f].frameRate, pace->points[p].width,
                              pace->points[p].height);
            }
        // Holds the first allowed frame-rate index for each point; -1 means none was allowed.
        int32_t firstAllowed[QEL_PACE_NUM_OPERATING_POINTS] = {-1, -1, -1};
        bool lowBitrate[QEL_PACE_NUM_OPERATING_POINTS] = {false, false, false};
        const uint64_t target = pace->targetBitRate;
        for (uint32_t p = first; p < numPoints; p++)
            for (uint32_t f = 0; f < numRates; f++)
            {
                QelPaceFrameRatePoint* fr = &pace->points[p].frameRates[f];
                // Pixel-rate class for the table: 2 when the minimum lies under threshold 1, 0
                // once it has stayed above threshold 0, otherwise 1. Without a minimum it is 1.
                uint32_t pc = 1;
                if (pace->minPixelRate.set)
                {
                    if (pace->minPixelRate.value < fr->thresholds[1])
                        pc = 2;
                    else
                        pc = fr->flags[0] ? 0 : 1;
                    // A cell that last decided on three layers stays in class 2 until flag 1 is
                    // set, so a brief rise of the minimum does not drop a layer.
                    if (pc < 2 && fr->decision == 3 && !fr->flags[1])
                        pc = 2;
                }
                uint32_t b = 0;
                if (pace->minBandwidth.set)
                {
                    // Class 2 needs a target above seven times threshold 3 and a minimum bandwidth
                    // that has not stayed above that threshold. The 7ull keeps the product in 64
                    // bits.
                    if (!fr->flags[3] && target > 7ull * fr->thresholds[3])
                        b = 2;
                    else if (fr->flags[2])
                        b = 0;
                    else
                        b = target > 3ull * fr->thresholds[2] ? 1 : 0;
                }
                const bool lowAllowed =
                    pc == 0 && (!pace->minBandwidth.set || fr->flags[4]) && !fr->flags[6];
                bool allowed = true;
                // This branch bypasses the table, the layer cap and the resolution check: it
                // settles on one layer if pixel rate and bandwidth permit, else two, and the cell
                // counts as allowed.
                if (pace->mode != 0 && !fr->flags[6])
                {
                    fr->decision = pc == 0 && (!pace->minBandwidth.set || fr->flags[4]) ? 1 : 2;
                    lowBitrate[p] = true;
                }
                else
                {
                    uint32_t r = 0;
                    if (lowAllowed)
                    {
                        lowBitrate[p] = true;
                        // With both classes at 0 and the pixel-rate class at 0 as well, the table
                        // cell is [0][0][0], which is one layer.
                        b = 0;
                    }
                    else
                        r = fr->flags[8] ? 2 : (fr->flags[7] ? 1 : 0);
                    // Flag 5 clear means the target has not held the level this resolution needs.
                    // The last point is exempt, because there is no smaller one to move to.
                    if (!fr->flags[5] && p != numPoints - 1)
                        allowed = false;
                    else
                    {
                        const uint32_t cell = QelPaceGetTblNumSLs(pc, r, b);
                        // A table answer of 3 at 320x180, where the cap is 2, becomes 2.
                        const uint32_t decision = cell < fr->layerCap ? cell : fr->layerCap;
                        allowed = decision != 0;
                        fr->decision = decision;
                    }
                    // A refused cell still gets a usable layer count, since the best-effort
                    // fallback may select it.
                    if (!allowed)
                        fr->decision = 2;
                }
                // Frame rates run from high to low, so the first hit is the highest allowed rate
                // at this size.
                if (allowed && firstAllowed[p] < 0)
                    firstAllowed[p] = static_cast<int32_t>(f);
            }
        int32_t chosen = -1;
        int32_t chosenRate = -1;
        for (uint32_t p = first; p < numPoints; p++)
        {
            if (firstAllowed[p] < 0)
                continue;
            // Outside level 2 the largest allowed size wins. At level 2 frame rate comes first:
            // with first allowed indices 1, 0 and 0, the second point is chosen at its full rate,
            // where other levels would take the first point at half rate. Ties keep the larger
            // size.
            if (pace->threshLevel != 2)
            {
                chosen = static_cast<int32_t>(p);
                chosenRate = firstAllowed[p];
                break;
            }
            if (chosen < 0 || firstAllowed[p] < chosenRate)
            {
                chosen = static_cast<int32_t>(p);
                chosenRate = firstAllowed[p];
            }
        }
        // Which point's low-bit-rate qualification goes with the choice is
        // open: the chosen point's own is passed on.
        bool low = false;
        if (chosen < 0)
        {
            chosen = static_cast<int32_t>(numPoints - 1);
            chosenRate = static_cast<int32_t>(numRates - 1);
            QEL_LOG_INFO(g_qelH264SvcPaceLog,
                         "No suitable mode has been found that satisfies all conditions decision "
                         "is made to use the best-effort mode");
        }
        else
            low = lowBitrate[chosen];
        const QelPaceOperatingPoint* op = &pace->points[chosen];
        const QelPaceFrameRatePoint* fr = &op->frameRates[chosenRate];

        pace->lastDecision = now;
        if (pace->minBandwidth.set)
        {
            const uint64_t bw = pace->minBandwidth.value;
            // Level 2 passes the bandwidth on as it is; level 1 divides it by 0.9 and other levels
            // by 0.8. So 900,000 becomes 1,000,000 at level 1 and 1,125,000 at level 0.
            uint64_t minimum =
                pace->threshLevel == 2
                    ? bw
                    : (pace->threshLevel == 1 ? (bw * 100 + 40) / 90 : (bw * 100 + 30) / 80);
            const uint32_t clamped = AtLeast50k(minimum);
            if (clamped != report->minimumBitRate)
                report->bitRateRangeChanged = 1;
            report->minimumBitRate = clamped;
        }
        else
            report->bitRateRangeChanged = 0;
        report->currentWidth = pace->encoderWidth;
        report->currentHeight = pace->encoderHeight;
        report->frameRate = fr->frameRate;
        const uint32_t measured = pace->measuredFrameRate;
        // The smaller value is subtracted from the larger because both are unsigned. At 30
        // recommended, 26 measured gives 4 and is ignored, while 25 gives 5 and is reported.
        const uint32_t diff =
            fr->frameRate > measured ? fr->frameRate - measured : measured - fr->frameRate;
        if (diff >= 5)
            report->frameRateChanged = 1;
        report->width = op->width;
        report->height = op->height;
        if (op->width != pace->encoderWidth || op->height != pace->encoderHeight)
        {
            report->resolutionChanged = 1;
            QEL_LOG_INFO(
                g_qelH264SvcPaceLog, "Resolution change required from %dx%d @%dfps -> %dx%d @%dfps",
                static_cast<int>(pace->encoderWidth), static_cast<int>(pace->encoderHeight),
                static_cast<int>(measured), static_cast<int>(op->width),
                static_cast<int>(op->height), static_cast<int>(fr->frameRate));
        }
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        QelPaceSetOperatingMode_(&mode, fr->decision, low);
        // Compares with what the encoder was last reported to run. Only SetEncoderParams updates
        // that, so the change is raised at each later decision until the application has applied
        // it.
        if (fr->decision != pace->numSpatialLayers || mode.bitrate != pace->operatingMode.bitrate ||
            mode.scalability != pace->operatingMode.scalability)
        {
            QelOperatingModeAssign(&report->operatingMode, &mode);
            QEL_LOG_INFO(g_qelH264SvcPaceLog, "Operating mode being changed to %d%d%d",
                         static_cast<int>(mode.complexity), static_cast<int>(mode.bitrate),
                         static_cast<int>(mode.scalability));
            report->operatingModeChanged = 1;
        }
        QelOperatingModeDestruct(&mode);
    }
    // Evaluated even when no decision was made, so a change flagged by a setter, such as a new
    // capture size, still reaches the callback.
    const bool changed = report->resolutionChanged || report->frameRateChanged ||
                         report->operatingModeChanged || report->bitRateRangeChanged;
    // Without a callback the flags stay raised, where the getters at the end can see them.
    if (!changed || !pace->callback)
        return false;
    out->report = *report;
    out->callback = pace->callback;
    out->userData = pace->userData;
    out->minBandwidth = pace->minBandwidth.value;
    out->maxBandwidth = pace->maxBandwidth.value;
    // Cleared only after the copy above was taken, so that one change is delivered once.
    report->resolutionChanged = 0;
    report->frameRateChanged = 0;
    report->operatingModeChanged = 0;
    report->bitRateRangeChanged = 0;
    return true;
}
} // namespace

void QelPaceProcess(QelPace* pace, QelTime now)
{
    Decision decision;
    if (!Decide(pace, now, &decision))
        return;
    // The callback runs without the PACE mutex: the application sets the
    // encoder from it, and the encoder's graceful-degradation signal reaches
    // PACE under the encoder's mutex, so holding ours here would close a
    // cycle of locks.
    QelPaceEncoderConfig* report = &decision.report;
    // The report lives on this stack frame, so the application must copy what it wants to keep.
    decision.callback(decision.userData, report);
    if (report->resolutionChanged)
        QEL_LOG_INFO(g_qelH264SvcPaceLog,
                     "\nPACE UPDATE: Resolution change to %u x %u recommended.", report->width,
                     report->height);
    if (report->frameRateChanged)
        QEL_LOG_INFO(g_qelH264SvcPaceLog, "\nPACE UPDATE: Frame rate change to %u recommended.",
                     report->frameRate);
    // Scalability counts from 0, hence the added 1: a value of 2 is logged as three layers.
    if (report->operatingModeChanged)
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                      "\nPACE UPDATE: Number of Layers change to %u recommended.",
                      report->operatingMode.scalability + 1);
    if (report->bitRateRangeChanged)
        QEL_LOG_DEBUG(g_qelH264SvcPaceLog,
                      "\nPACE UPDATE: bitrate range has changed to be between %u bps and %u "
                      "bps.\nInput minBw = %u bps, maxBw = %u",
                      report->minimumBitRate,
                      report->maximumBitRate ? report->maximumBitRate : QEL_PACE_UNSET,
                      decision.minBandwidth, decision.maxBandwidth);
}

bool QelPaceResolutionChanged(QelPace* pace)
{
    Locked lock(pace);
    // Handing the report to the callback clears this flag. It therefore reads true only while a
    // change waits for delivery or no callback is set.
    return pace->report.resolutionChanged != 0;
}

bool QelPaceOperatingModeChanged(QelPace* pace)
{
    Locked lock(pace);
    return pace->report.operatingModeChanged != 0;
}

void QelPaceGetPreferredOperatingMode(QelPace* pace, QelOperatingMode* mode)
{
    Locked lock(pace);
    // Gives the last recommended mode, or the mode the encoder was last set to if that came later.
    QelOperatingModeAssign(mode, &pace->report.operatingMode);
}

uint32_t QelPaceGetPreferredWidth(QelPace* pace)
{
    Locked lock(pace);
    // Stays 0 until the first decision has been made, since nothing else writes the recommended
    // size.
    return pace->report.width;
}

uint32_t QelPaceGetPreferredHeight(QelPace* pace)
{
    Locked lock(pace);
    return pace->report.height;
}

uint32_t QelPaceGetCurrentWidth(QelPace* pace)
{
    Locked lock(pace);
    // Written by each decision, and by SetMaxInputParams when that does not report a resolution
    // change.
    return pace->report.currentWidth;
}

uint32_t QelPaceGetCurrentHeight(QelPace* pace)
{
    Locked lock(pace);
    return pace->report.currentHeight;
}

const char* QelPaceHistIdxGetString(uint32_t index)
{
    // The strings are constants that the caller must not free. An index past the last name yields
    // "error", so the result can go straight into a log line.
    return index < QEL_PACE_NUM_HIST ? kHistNames[index] : "error";
}
