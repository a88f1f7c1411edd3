// The capturer's encoders: their configuration when the local participant
// creates them, the pace reports that come back from the encoder thread, the
// CPU recommendations of the application, and the downsampling and
// frame-rate halving both turn into.
#include <algorithm>
#include <cstdlib>

#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace
{

// Sets up each video encoder and then keeps its size and frame rate in step with bandwidth and CPU
// load. ConfigureVideoEncoder applies the settings and registers OnPaceInfo, through which the
// encoder reports its changes. Bandwidth reports and the application's CPU recommendations each
// keep their own downsampling pair, and SetDownsamplingLevel makes the smaller one effective.
// Frame-rate halving is kept as flags in the camera's record, with the full rate left untouched.
// For CPU changes, UpdateEncoderParamaters then passes the resulting size and rate to the plug-in.
QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

QelH264SvcEncoderPlugIn* Svc(QelEncoder* encoder)
{
    return QelEncoderCastToH264SvcEncoderPlugIn(encoder);
}

// Any level above 2 yields "Unknown" instead of reading past the table.
const char* Level(uint32_t level)
{
    static const char* const kNames[] = {"Low", "Medium", "High"};
    return level < 3 ? kNames[level] : "Unknown";
}

// Reads the encoder's configuration and its spatial layers, lets `change`
// edit them and writes them back, through the encoder's own functions only:
// the pace report runs on the encoder thread, where the plug-in lock must
// not be taken.
template <typename F> bool ChangeEncoderConfig(QelH264SvcEncoderPlugIn* svc, F change)
{
    QelH264EncCfg cfg;
    QelH264EncSLyrCfg layers[QEL_H264_ENC_MAX_SLYRS];
    // Has one slot more than the largest layer count and starts zeroed, so the list ends in a null
    // pointer even when every layer is in use.
    const QelH264EncSLyrCfg* list[QEL_H264_ENC_MAX_SLYRS + 1] = {};
    QelMutexLock(&svc->encoder.mutex);
    QelH264EncoderGetEncCfg(&svc->encoder, &cfg);
    // Limited to the size of the arrays above, which the loops below index with it.
    const uint32_t n = std::min(svc->encoder.numSLyrs, QEL_H264_ENC_MAX_SLYRS);
    QelH264EncoderGetEncSLyrCfgs(&svc->encoder, layers);
    QelMutexUnlock(&svc->encoder.mutex);
    for (uint32_t s = 0; s < n; ++s)
        list[s] = &layers[s];
    bool restarted = false;
    // The conditions stop at the first failure: without layers, or when the edit fails, nothing is
    // written back to the encoder.
    const bool ok =
        n != 0 && change(&cfg, layers) &&
        QelH264EncoderSetEncCfgs(&svc->encoder, &cfg, list, &restarted) == QEL_H264_STATUS_Success;
    // The copies belong to this function and are destructed whether or not the write succeeded.
    for (uint32_t s = 0; s < n; ++s)
        QelH264EncSLyrCfgDestruct(&layers[s]);
    QelH264EncCfgDestruct(&cfg);
    return ok;
}

void SetFrameRatePreference(QelAppCapturer* c, QelH264SvcEncoderPlugIn* svc)
{
    const uint32_t preference = c->encoderFrameRatePreference == 1 ? 1 : 0;
    if (!ChangeEncoderConfig(svc,
                             [&](QelH264EncCfg* cfg, QelH264EncSLyrCfg*) {
                                 return QelH264EncCfgSetGdFrameRatePreference(cfg, preference) ==
                                        QEL_H264_STATUS_Success;
                             }))
        QEL_LOG_WARNING(Log(), "failed trying to set the frame rate preference.");
}

// The base layer's rate ceiling and the automatic controls for a pace
// minimum bit rate m (0: none).
void SetBitRateRange(QelAppCapturer* c, QelH264SvcEncoderPlugIn* svc, uint32_t m)
{
    // Converts the larger of the two limits from bits to kilobits, rounded to the nearest: 250499
    // gives 250 and 250500 gives 251. The sum is done in 64 bits so that adding 500 cannot
    // overflow.
    const uint32_t kbps = static_cast<uint32_t>(
        (static_cast<uint64_t>(std::max(m, c->baseLayerBandwidthLimit)) + 500) / 1000);
    // A minimum of 0 switches the automatic controls off again and leaves baseLayerBandwidthLimit
    // as the ceiling.
    const bool on = m != 0;
    if (!ChangeEncoderConfig(
            svc,
            [&](QelH264EncCfg* cfg, QelH264EncSLyrCfg* layers)
            {
                QelH264EncSLyrCfg* base = &layers[0];
                QelH264EncQLyrCfg q;
                // The rate controller sits inside the quality layer, which sits inside the spatial
                // layer. Each is copied, changed and then stored back from the inside out; leaving
                // out one step would lose the edit.
                QelH264EncQLyrCfgConstructCopy(&q, QelH264EncSLyrCfgGetEncQLyrCfg(base, 0));
                QelRateController rc;
                QelRateControllerConstructCopy(&rc, QelH264EncQLyrCfgGetRateController(&q));
                const bool ok =
                    QelRateControllerSetAutomaticMinMaxQpControl(&rc, on) ==
                        QEL_H264_STATUS_Success &&
                    QelH264EncQLyrCfgSetRateController(&q, &rc) == QEL_H264_STATUS_Success &&
                    QelH264EncSLyrCfgSetEncQLyrCfg(base, 0, &q) == QEL_H264_STATUS_Success &&
                    QelH264EncSLyrCfgSetMaxTargetLayerRate(base, kbps) == QEL_H264_STATUS_Success &&
                    QelH264EncCfgSetGdAutomaticParameterControl(cfg, on) == QEL_H264_STATUS_Success;
                // Both copies are destructed before returning, also when one of the setters
                // failed.
                QelRateControllerDestruct(&rc);
                QelH264EncQLyrCfgDestruct(&q);
                return ok;
            }))
        QEL_LOG_WARNING(Log(),
                        "PACE callback failed trying to set the bitrate limit on the base spatial "
                        "layer.");
}

// 3/4 or 1/2 when the target height is strictly nearest to that fraction
// of the base height, else 1/1.
void PairForHeight(uint32_t target, uint32_t base, uint32_t pair[2])
{
    // Signed 64-bit values let the differences go below zero. With a base of 720, a target of 540
    // gives 3/4 and 360 gives 1/2. A target of 450 is 90 away from both 540 and 360, so neither is
    // strictly nearest and the result is 1/1.
    const int64_t h = target;
    const int64_t full = std::llabs(h - base);
    const int64_t threeQuarters = std::llabs(h - base * 3 / 4);
    const int64_t half = std::llabs(h - base / 2);
    pair[0] = pair[1] = 1;
    if (threeQuarters < full && threeQuarters < half)
        pair[0] = 3, pair[1] = 4;
    else if (half < full && half < threeQuarters)
        pair[0] = 1, pair[1] = 2;
}

// False when the report stops at the resolution check.
bool HandleResolution(QelAppCapturer* c, QelVideoCapturerInfo* info,
                      const QelPaceEncoderConfig* config)
{
    // Height after the user's own downsampling; the bandwidth pair is applied on top of it. A crop
    // height of 720 with a user pair of 1/1 and a bandwidth pair of 3/4 makes the current height
    // 540.
    const uint32_t base = c->userDownsampling[0] * info->cropHeight / c->userDownsampling[1];
    const uint32_t current = c->bandwidthDownsampling[0] * base / c->bandwidthDownsampling[1];
    const uint32_t reported = QelPaceEncoderConfigGetCurrentHeight(config);
    // A difference of one line is tolerated, as the integer divisions round: against 540, a
    // reported 541 passes and 542 does not. On a mismatch the report describes another size than
    // the one in force, and OnPaceInfo drops the rest of it too.
    if (std::llabs(static_cast<int64_t>(reported) - current) >= 2)
    {
        QEL_LOG_INFO(Log(),
                     "Resolution does not match to what is being encoded now. PACE reports change "
                     "height to %d from %d",
                     static_cast<int>(QelPaceEncoderConfigGetHeight(config)),
                     static_cast<int>(reported));
        return false;
    }
    uint32_t pair[2];
    PairForHeight(QelPaceEncoderConfigGetHeight(config), base, pair);
    if (!c->bwVideoLimitEnabled)
    {
        if (pair[0] != pair[1])
            QEL_LOG_INFO(Log(), "Application is configured to ignore downsampling. So ignoring "
                                "downsampling request.");
        // With bandwidth limiting off the pair is held at full size, yet the function returns true
        // so that the remaining parts of the report are still handled.
        c->bandwidthDownsampling[0] = c->bandwidthDownsampling[1] = 1;
        return true;
    }
    // Compares the fractions by cross-multiplying, which avoids rounding: 3/4 against 1/2 is 6
    // against 4. It must run before the pair is overwritten.
    const bool changed =
        c->bandwidthDownsampling[0] * pair[1] != pair[0] * c->bandwidthDownsampling[1];
    c->bandwidthDownsampling[0] = pair[0];
    c->bandwidthDownsampling[1] = pair[1];
    if (changed)
    {
        // Logs the squares because the pair scales each side; 3/4 per side is 9/16 of the area.
        QEL_LOG_INFO(Log(), "Desired downsampling for BW = %u/%u", pair[0] * pair[0],
                     pair[1] * pair[1]);
        // The pace report names no cause, so every change counts as the
        // uplink's.
        QEL_LOG_INFO(Log(), "Downsampling due to %s", "uplink bandwidth");
    }
    if (pair[0] == pair[1])
        c->downsamplingModes &= ~(QEL_APP_CAPTURER_DOWNSAMPLING_BW_UPLINK |
                                  QEL_APP_CAPTURER_DOWNSAMPLING_BW_PACE_MINIMUM);
    else
        c->downsamplingModes |= QEL_APP_CAPTURER_DOWNSAMPLING_BW_UPLINK;
    // Called even if the pair is unchanged; it returns early when the effective pair already
    // matches.
    SetDownsamplingLevel(c);
    return true;
}

void HandleFrameRate(QelAppCapturer* c, QelVideoCapturerInfo* info,
                     const QelPaceEncoderConfig* config)
{
    const uint32_t f = QelPaceEncoderConfigGetFrameRate(config);
    QEL_LOG_DEBUG(Log(), "Suggested to change encode rate to %u from %u due to bandwidth.", f,
                  info->encodeRate);
    // A suggestion equal to the rate the encoder was configured with, or to the present one,
    // counts as full rate. It matters only if the source had been halved.
    if (f == info->configuredEncodeRate || f == info->encodeRate)
    {
        // A recovery gives a bandwidth-halved source its full rate back.
        if (!info->bandwidthHalved)
            return;
        info->bandwidthHalved = 0;
        c->downsamplingModes &= ~QEL_APP_CAPTURER_DOWNSAMPLING_BW_HALVED;
        QEL_LOG_INFO(Log(), "Restoring encode rate to %u due to recovery of bandwidth.",
                     info->encodeRate);
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
    }
    else if (2 * static_cast<uint64_t>(f) <= info->configuredEncodeRate &&
             info->configuredEncodeRate >= 16)
    {
        // Reached when the suggestion is at most half the configured rate and that rate is 16 or
        // more. At 30, a suggestion of 15 halves and 20 does nothing. Only the flag and the mode
        // bit change; encodeRate keeps the full value, so recovery needs no saved copy.
        info->bandwidthHalved = 1;
        c->downsamplingModes |= QEL_APP_CAPTURER_DOWNSAMPLING_BW_HALVED;
        QEL_LOG_INFO(Log(), "Cutting encode rate in half (to %u)due to bandwidth.",
                     info->encodeRate / 2);
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
    }
}

// The encode size for a pair on top of the user's.
void EncodeSize(const QelAppCapturer* c, const QelVideoCapturerInfo* info, const uint32_t pair[2],
                uint32_t* width, uint32_t* height)
{
    // The two fractions are multiplied before scaling, so each side is scaled once: a user pair of
    // 3/4 with a pair of 1/2 gives 3/8 of the crop size.
    const uint32_t up = c->userDownsampling[0] * pair[0];
    const uint32_t down = c->userDownsampling[1] * pair[1];
    *width = QelAppCapturerScale_(info->cropWidth, up, down);
    *height = QelAppCapturerScale_(info->cropHeight, up, down);
}

} // namespace

// Kind 2 is the application source and gets just the thread, profile and filter settings; other
// kinds are treated as camera video. A null capturer, or an encoder without this plug-in type, is
// left unconfigured.
void ConfigureVideoEncoder(QelAppCapturer* c, QelEncoder* encoder, uint32_t kind,
                           uint32_t pixelCount)
{
    QelH264SvcEncoderPlugIn* svc = Svc(encoder);
    if (c == nullptr || svc == nullptr)
        return;
    const bool application = kind == 2;
    // More threads for larger pictures: 352x288, or 101376 pixels, gets one, 640x480 gets two and
    // 1280x720 gets three. The thread budget then caps the number, and a budget of 0 counts as 1
    // so that one thread remains.
    uint32_t threads = application ? 2 : (pixelCount < 101377 ? 1 : (pixelCount <= 480000 ? 2 : 3));
    threads = std::min(threads, std::max<uint32_t>(c->encoderThreadBudget, 1));
    if (QelH264SvcEncoderPlugInGetMaxThreads(svc) != threads)
        QelH264SvcEncoderPlugInSetMaxThreads(svc, threads);
    QelH264SvcEncoderPlugInSetCpuProfile(svc, 2);
    QelVideoCapturerInfo* info = application ? nullptr : QelAppCapturerCurrentVideoSource_(c);
    if (application)
    {
        QelH264SvcEncoderPlugInSetTemporalFilter(svc, false);
    }
    else
    {
        if (info != nullptr)
        {
            // Kept as the reference against which HandleFrameRate judges later suggestions, even
            // if encodeRate changes in the meantime.
            info->configuredEncodeRate = info->encodeRate;
            QelH264SvcEncoderPlugInSetFps(svc, info->encodeRate);
        }
        QelH264SvcEncoderPlugInSetOperatingMode(svc, &c->operatingMode);
        // An operating mode supplied from outside replaces the adaptive one, so PACE is disabled
        // in that case.
        if (c->operatingModeGiven)
            QelH264SvcEncoderPlugInDisablePace(svc);
        else
            QelH264SvcEncoderPlugInEnablePace(svc);
        if (c->lowRateHdMode)
        {
            QelH264SvcEncoderPlugInPaceSetNoResolutionChangeFlag(svc, true);
            QelH264SvcEncoderPlugInSetPaceMode(svc, 1);
        }
        QelH264SvcEncoderPlugInPaceSetMinimumPixelRateThreshLevel(svc, c->pacePixelRateThreshLevel);
        // With bandwidth limiting off the encoder is told to keep its resolution and to use a
        // single frame-rate point, which matches OnPaceInfo ignoring frame-rate changes in that
        // case.
        if (!c->bwVideoLimitEnabled)
        {
            QelH264SvcEncoderPlugInPaceSetNoResolutionChangeFlag(svc, true);
            QelH264SvcEncoderPlugInPaceSetMaxNumberOfFrameRatePoints(svc, 1);
        }
        // A source at 15 FPS or less stays at one rate, in line with HandleFrameRate, which halves
        // nothing configured below 16.
        if (info != nullptr && info->encodeRate <= 15)
            QelH264SvcEncoderPlugInPaceSetMaxNumberOfFrameRatePoints(svc, 1);
        SetFrameRatePreference(c, svc);
        static const char* const kThresh[] = {"low", "medium", "high"};
        const QelOperatingMode* m = &c->operatingMode;
        QEL_LOG_INFO(Log(),
                     "Using %u encode thread%s for %s source. PACE is %s, PACE operating mode = "
                     "%s, %s, %s, Min Pixel Rate Threshold is %s, GD frame rate preference is %s, "
                     "Downsampling is %s, Low Rate HD = %d",
                     threads, threads == 1 ? "" : "s", "video",
                     c->operatingModeGiven ? "disabled" : "enabled", Level(m->complexity),
                     Level(m->bitrate), Level(m->scalability),
                     c->pacePixelRateThreshLevel < 3 ? kThresh[c->pacePixelRateThreshLevel]
                                                     : "unknown",
                     c->encoderFrameRatePreference == 1 ? "high" : "default",
                     c->bwVideoLimitEnabled ? "enabled" : "disabled", c->lowRateHdMode ? 1 : 0);
    }
    // Runs after the settings above, so the application can override them. The pace callback and
    // the capability are set afterwards and are not open to it.
    if (c->encoderConfigCallback != nullptr)
        c->encoderConfigCallback(c, encoder, application, c->callbackUserData);
    // Application sources and pictures of up to 50000 pixels get no pace callback, so OnPaceInfo
    // does not adapt them. 320x180, at 57600 pixels, is just large enough.
    if (application || pixelCount < 50001)
        return;
    // Set before the callback, which depends on this pointer to find the capturer.
    QelH264SvcEncoderPlugInPaceSetUserData(svc, c);
    QelH264SvcEncoderPlugInPaceSetCallback(svc, &OnPaceInfo);
    if (info == nullptr)
        return;
    uint32_t width = info->cropWidth, height = info->cropHeight;
    if (c->userDownsampling[0] != c->userDownsampling[1])
    {
        EncodeSize(c, info, c->effectiveDownsampling, &width, &height);
        QEL_LOG_INFO(Log(), "Using user configured downsampling %dx%d", static_cast<int>(width),
                     static_cast<int>(height));
    }
    QelH264SvcEncoderPlugInPaceSetCapability(svc, width, height, info->encodeRate);
    QEL_LOG_INFO(Log(), "Setting encoder for %dx%d and encode rate %d", static_cast<int>(width),
                 static_cast<int>(height), static_cast<int>(info->encodeRate));
}

// Handles one report in a fixed order. Resolution goes first because a report for a size no longer
// in force must not change the rate or the mode either. Reports that arrive without a current
// video source are ignored.
void OnPaceInfo(void* userData, QelPaceEncoderConfig* config)
{
    auto* c = static_cast<QelAppCapturer*>(userData);
    if (c == nullptr || config == nullptr)
        return;
    QelVideoCapturerInfo* info = QelAppCapturerCurrentVideoSource_(c);
    if (info == nullptr)
        return;
    if (QelPaceEncoderConfigIsResolutionChanged(config) && !HandleResolution(c, info, config))
        return;
    // Frame-rate suggestions count only while bandwidth limiting is enabled, the same condition
    // under which a resolution suggestion takes effect.
    if (QelPaceEncoderConfigIsFrameRateChanged(config) && c->bwVideoLimitEnabled)
        HandleFrameRate(c, info, config);
    // Null until the record has an encoder; the operating-mode and bit-rate parts are then
    // skipped.
    QelH264SvcEncoderPlugIn* svc = info->encoder != nullptr ? Svc(info->encoder) : nullptr;
    if (QelPaceEncoderConfigIsOperatingModeChanged(config) && svc != nullptr)
    {
        const QelOperatingMode* pace = QelPaceEncoderConfigGetOperatingModeConst(config);
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        // Complexity is fixed at 2, whatever the report says; only bit rate and scalability are
        // taken over from it.
        QelOperatingModeSetComplexity(&mode, 2);
        QelOperatingModeSetBitrate(&mode, QelOperatingModeGetBitrate(pace));
        QelOperatingModeSetScalability(&mode, QelOperatingModeGetScalability(pace));
        // Adjusts the mode to the encoder before it is set, so the two calls must stay in this
        // order. The setter below goes to the encoder directly, which keeps clear of the plug-in
        // lock on the encoder thread.
        QelH264SvcEncoderPlugInFitOperatingMode(svc, &mode);
        QelH264EncoderSetOperatingMode(&svc->encoder, &mode);
        QelOperatingModeDestruct(&mode);
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
    }
    if (QelPaceEncoderConfigIsBitRateRangeChanged(config) && svc != nullptr)
        SetBitRateRange(c, svc, QelPaceEncoderConfigGetMinimumBitRate(config));
}

// Records which reduction is in force and reports it, but does not touch the encoder. After a
// bandwidth change the encoder has announced the new size itself; after a CPU change the caller
// follows up with UpdateEncoderParamaters.
void SetDownsamplingLevel(QelAppCapturer* c)
{
    QelVideoCapturerInfo* info = QelAppCapturerCurrentVideoSource_(c);
    if (info == nullptr)
        return;
    const uint32_t* bw = c->bandwidthDownsampling;
    const uint32_t* cpu = c->cpuDownsampling;
    // True when the bandwidth fraction is strictly smaller. For 3/4 against a CPU pair of 1/2 the
    // products are 6 and 4, so the CPU pair wins; on a tie the CPU pair is used as well.
    const bool bandwidth = bw[0] * cpu[1] < cpu[0] * bw[1];
    const uint32_t* candidate = bandwidth ? bw : cpu;
    uint32_t* effective = c->effectiveDownsampling;
    // Equal fractions mean no change, which keeps repeated calls from logging and reporting again.
    if (candidate[0] * effective[1] == effective[0] * candidate[1])
        return;
    const bool smaller = candidate[0] * effective[1] < effective[0] * candidate[1];
    uint32_t pair[2] = {candidate[0], candidate[1]};
    uint32_t width, height;
    EncodeSize(c, info, pair, &width, &height);
    if (smaller)
        QEL_LOG_INFO(Log(),
                     "Reducing encode resolution to %ux%u due to %s limits. AVG Send BW = %u BPS",
                     width, height, bandwidth ? "bandwidth" : "CPU", c->averageVideoSendBandwidth);
    else
        QEL_LOG_INFO(Log(), "Encode resolution changed back to %ux%u. AVG Send BW = %u BPS", width,
                     height, c->averageVideoSendBandwidth);
    effective[0] = pair[0];
    effective[1] = pair[1];
    ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
}

// The capturer must not be null, as its lock is taken straight away. The lock is held to the end,
// so size and rate come from one consistent state. Without a camera, record or encoder it logs an
// error and changes nothing.
void QelAppCapturerUpdateEncoderParamaters(QelAppCapturer* c)
{
    QelAppCapturerLock lock(&c->stateLock);
    if (c->camera == nullptr)
    {
        QEL_LOG_ERROR(Log(), "Failed to update encoder parameters when no valid video capturer");
        return;
    }
    auto* info = static_cast<QelVideoCapturerInfo*>(QelVideoCapturerGetUserData(c->camera));
    if (info == nullptr)
    {
        QEL_LOG_ERROR(Log(), "Failed to update encoder parameters when no valid video capturer "
                             "information");
        return;
    }
    if (info->encoder == nullptr)
    {
        QEL_LOG_ERROR(Log(), "Failed to update encoder parameters when no valid video encoder "
                             "information");
        return;
    }
    uint32_t width, height;
    EncodeSize(c, info, c->effectiveDownsampling, &width, &height);
    // The rate is halved once even if CPU and bandwidth both ask for it: 30 becomes 15, not 7.
    const uint32_t rate =
        info->cpuHalved || info->bandwidthHalved ? info->encodeRate / 2 : info->encodeRate;
    QelH264SvcEncoderPlugInPaceSetCapability(Svc(info->encoder), width, height, rate);
    QEL_LOG_INFO(Log(), "Updated encoder with %dx%d resolution and encode rate %d",
                 static_cast<int>(width), static_cast<int>(height), static_cast<int>(rate));
}

// Applies one recommendation: 1 halves the frame rate and 4 restores it; 2 and 3 reduce the size
// to 3/4 and 1/2; 5 and 6 raise it to full and 3/4. A refused reduction returns false and changes
// nothing. The increases return whether a CPU reduction was in force before the call.
bool QelAppCapturerSetCpuChangeEncodeRecommendation(QelAppCapturer* c, uint32_t action)
{
    if (c == nullptr)
    {
        QEL_LOG_ERROR(Log(), "Invalid parameter while applying CPU change action %d on encoder",
                      static_cast<int>(action));
        return false;
    }
    if (c->camera == nullptr)
        return false;
    auto* info = static_cast<QelVideoCapturerInfo*>(QelVideoCapturerGetUserData(c->camera));
    if (info == nullptr)
    {
        QEL_LOG_ERROR(Log(),
                      "Applying CPU change action %d on encoder is not valid when no valid "
                      "capturer",
                      static_cast<int>(action));
        return false;
    }
    // Both values are read before the switch, because setCpuPair overwrites the CPU pair and the
    // return values of actions 5 and 6 need the earlier one.
    const bool bandwidthFull = c->bandwidthDownsampling[0] == c->bandwidthDownsampling[1];
    const bool cpuFull = c->cpuDownsampling[0] == c->cpuDownsampling[1];
    auto setCpuPair = [&](uint32_t num, uint32_t den)
    {
        c->cpuDownsampling[0] = num;
        c->cpuDownsampling[1] = den;
        // Has to come before the update, which sends the effective pair that this call works out.
        SetDownsamplingLevel(c);
        QelAppCapturerUpdateEncoderParamaters(c);
    };
    switch (action)
    {
    case 1:
        // Refuses if bandwidth has already halved the rate or if frames are already being dropped
        // to reach the encode rate.
        if (info->bandwidthHalved || info->frameDivider != 1)
        {
            QEL_LOG_INFO(Log(), "Not reducing encode fps by half due to CPU usage change as it is "
                                "already in half fps due to low BW");
            return false;
        }
        QEL_LOG_INFO(Log(), "Reducing encode fps by half due to CPU usage change");
        c->cpuEncodeRateState = 2;
        // This level is what action 4 looks at to tell whether there was a halving to undo.
        c->cpuFrameRateLevel = 1;
        info->cpuHalved = 1;
        QelAppCapturerUpdateEncoderParamaters(c);
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
        return true;
    case 2:
    case 3:
    {
        const bool quarter = action == 2;
        // CPU reductions in size are accepted only from full bandwidth size, so the two causes are
        // not stacked.
        if (!bandwidthFull)
        {
            QEL_LOG_INFO(Log(), quarter
                                    ? "Not reducing encode resolution by 3/4th due to CPU usage "
                                      "change as it is not encoding full due to low BW"
                                    : "Not reducing encode resolution by half due to CPU usage "
                                      "change as it is not encoding full due to low BW");
            return false;
        }
        QEL_LOG_INFO(Log(), quarter ? "Reducing encode resolution by 3/4th due to CPU usage change"
                                    : "Reducing encode resolution by half due to CPU usage change");
        setCpuPair(quarter ? 3 : 1, quarter ? 4 : 2);
        return true;
    }
    case 4:
    {
        QEL_LOG_INFO(Log(), "Increasing encode fps to full due to CPU usage change");
        // Must be read before the level is overwritten below; it decides both the report and the
        // return value.
        const bool wasHalved = c->cpuFrameRateLevel == 1;
        c->cpuEncodeRateState = 1;
        c->cpuFrameRateLevel = 9;
        info->cpuHalved = 0;
        QelAppCapturerUpdateEncoderParamaters(c);
        if (wasHalved)
            ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
        return wasHalved;
    }
    case 5:
        QEL_LOG_INFO(Log(), "Increasing encode resolution to full due to CPU usage change");
        // Lifts the CPU limit alone. If bandwidth still asks for a smaller pair,
        // SetDownsamplingLevel keeps that one in force.
        setCpuPair(1, 1);
        return !cpuFull;
    case 6:
        QEL_LOG_INFO(Log(), "Increasing encode resolution to 3/4th due to CPU usage change");
        setCpuPair(3, 4);
        return !cpuFull;
    default:
        QEL_LOG_ERROR(Log(), "Requested to do unknown encoder action (%d) due to CPU usage change",
                      static_cast<int>(action));
        return false;
    }
}
