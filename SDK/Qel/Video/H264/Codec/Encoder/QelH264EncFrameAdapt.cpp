// Frame-level adaptation of the encoder: layer rates and limits, QP ranges
// and graceful-degradation thresholds, the compute level, the shared-window
// rules, the background-detection threshold and the settings dump.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "QelH264EncFrameAdaptInternal.h"
#include "QelH264EncGd.h"
#include "QelH264EncRate.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"

const uint8_t QelH264ISkipModeForComputeGd[4][4] = {
    {0, 0, 0, 0}, {1, 1, 2, 2}, {2, 2, 2, 3}, {3, 3, 3, 3}};
const uint8_t QelH264ICodingModeForComputeGd[4][4] = {
    {0, 0, 0, 0}, {0, 0, 1, 1}, {1, 1, 1, 1}, {1, 1, 2, 2}};
const int32_t tblBitrateDecreasePercentageVsQpDiff[14] = {88, 77, 68, 60, 53, 46, 41,
                                                          36, 32, 28, 25, 22, 19, 17};

namespace
{

constexpr uint32_t kHistogramBins = 120;
constexpr uint32_t kComputeCounterStart = 4;
constexpr uint32_t kComputeCounterFull = 8;
constexpr int32_t kMaxComputeLevel = 3;
constexpr int64_t kLateAgeNs = 10000000; // 10 ms
// Hierarchical bottom-layer search range of the base layer: the CPU
// profile 2 value at compute level 0, the profile 1 value above.
constexpr uint32_t kBottomRangeFullEffort = 8;
constexpr uint32_t kBottomRangeReduced = 4;
constexpr uint32_t kSharedMaxQp = 46;
constexpr uint32_t kSharedLowQp = 27;
constexpr uint32_t kSharedMaxForcedTl0 = 10;
constexpr uint32_t kConversionMinTl0Frames = 6;

const char* OnOff(bool on)
{
    return on ? "on" : "off";
}

QelH264EncQLyrCfg& QLyrCfg(QelH264Encoder* e, const QelH264EncSLyrData* l)
{
    return e->sLyrCfg[l->dependencyId].qLyrCfg[l->qualityId];
}

void SetSceneChange(QelH264Encoder* e, uint8_t value)
{
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        e->sqLyrData[k]->sceneChange = value;
}

} // namespace

// ---- shared windows ---------------------------------------------------------------------------

void QelH264EncoderWindowSharingAdjust_(QelH264Encoder* e)
{
    e->cfg.gd.on = 0;
    for (uint32_t s = 0; s < e->numSLyrs; ++s)
        for (QelH264EncTLyrCfg& t : e->sLyrCfg[s].tLyrCfg)
            t.qpDelta = 0;
    if (e->sqLyrData[0]->frameType == 3)
        return;
    const uint32_t top = e->numSQLyrs - 1;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        QLyrCfg(e, e->sqLyrData[k]).rateController.qpMax = kSharedMaxQp;
    const QelH264EncSLyrData* topLyr = e->sqLyrData[top];
    if (topLyr->tMode != 4)
        return;
    if (topLyr->qp < kSharedLowQp)
    {
        e->syntheticTl0Count = 0;
        return;
    }
    // A shared window at a high QP is mostly static text that looks best
    // coded again at TL0; a run of such frames is bounded so that the upper
    // temporal layers come back even when the QP stays high.
    if (e->syntheticTl0Count >= kSharedMaxForcedTl0)
        return;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        l->frameType = 1;
        l->frameList->frameCnt = 4 * e->tl0PeriodFactor[k];
    }
    ++e->syntheticTl0Count;
}

// ---- layer rates ------------------------------------------------------------------------------

namespace
{

// A layer's nominal rate at the encoder's frame rate, raised by three
// tenths when the frame rate is not preferred.
uint32_t LayerNominalRate(const QelH264Encoder* e, const QelH264EncSLyrData* l)
{
    uint32_t nominal = QelGetNominalBitrate(l->width, l->height, e->fps, 1);
    if (e->cfg.gd.frameRatePreference == 0)
        nominal += (3 * nominal + 5) / 10;
    return nominal;
}

// A layer's rate limit acts as its nominal rate where it is set below it.
// The capturer sets its base layer's ceiling (93 kbit/s) whatever the
// layers: in a stream of one layer that layer is also the top, and a
// ceiling that capped the whole stream's budget held it far under the
// target the network allows.
uint32_t NominalFloor(const QelH264Encoder* e, const QelH264EncSLyrData* l, uint32_t limit)
{
    return limit != 0 ? std::max(limit, LayerNominalRate(e, l)) : 0;
}

} // namespace

void QelH264EncoderCalculateBitrate_(QelH264Encoder* e)
{
    const uint32_t n = e->numSQLyrs;
    uint64_t shares[QEL_H264_ENC_MAX_SQLYRS];
    uint64_t total = 0;
    for (uint32_t k = 0; k < n; ++k)
    {
        const QelH264EncSLyrData* l = e->sqLyrData[k];
        QelRateController& rc = QLyrCfg(e, l).rateController;
        if (rc.bitRateRatio == 0)
            rc.bitRateRatio = k == 0 ? 100 : 200;
        shares[k] = k == 0 ? rc.bitRateRatio : shares[k - 1] * rc.bitRateRatio / 100;
        total += shares[k];
    }
    const QelH264EncSLyrData* topLyr = e->sqLyrData[n - 1];
    const uint32_t topLimit =
        NominalFloor(e, topLyr, QLyrCfg(e, topLyr).rateController.maxTargetLayerRate);
    const uint32_t budget = topLimit != 0 && topLimit < e->rate ? topLimit : e->rate;
    for (uint32_t k = 0; k < n; ++k)
    {
        const QelH264EncSLyrData* l = e->sqLyrData[k];
        e->sqLyrRate[l->dependencyId][l->qualityId] =
            total == 0 ? 0 : uint32_t(shares[k] * budget / total);
    }

    // Limits: a layer whose limit the layers up to it exceed takes the limit
    // over those layers; the layers above share what the limit leaves.
    uint64_t sum = 0;
    uint32_t remainder = 0;
    bool limited = false;
    uint32_t start = 0;
    for (uint32_t k = 0; k < n; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        const uint32_t s = l->dependencyId, q = l->qualityId;
        l->nominalRate = LayerNominalRate(e, l);
        l->maxRate = QelGetMaxBitrate(l->width, l->height, e->fps, 1);
        uint32_t limit = QLyrCfg(e, l).rateController.maxTargetLayerRate;
        const QelH264EncSLyrData* first = e->sqLyrData[std::min(start, n - 1)];
        if (limit != 0)
        {
            if (limit < l->nominalRate)
            {
                QEL_LOG_INFO(
                    QelLogH264EncoderSts,
                    "Target layer (sLyr %d) rate being limited to a bitrate value (%dkbps) "
                    "lower than the nominal rate (%dkbps), limit being increased to the "
                    "nominal rate",
                    int(s), int(limit), int(l->nominalRate));
                limit = l->nominalRate;
            }
            sum += e->sqLyrRate[s][q];
            if (limit < sum)
            {
                QelH264EncoderCalculateBitrateForTargetLayer(e, first->dependencyId,
                                                             first->qualityId, s, q, limit);
                remainder = budget > limit ? budget - limit : 0;
                sum = limit;
                limited = true;
                start = k + 1;
            }
        }
        else if (limited && k + 1 == n)
            QelH264EncoderCalculateBitrateForTargetLayer(e, first->dependencyId, first->qualityId,
                                                         s, q, remainder);
        else
            sum += e->sqLyrRate[s][q];
    }
}

// ---- QP bounds --------------------------------------------------------------------------------

uint32_t QelH264EncBaseMaxQp_(uint32_t targetKbps, uint32_t nominalKbps, uint32_t maxKbps,
                              uint32_t frameRatePreference)
{
    const int64_t t = targetKbps, nominal = nominalKbps, maximum = maxKbps;
    int64_t low, cap;
    if (frameRatePreference == 1)
    {
        low = nominal;
        cap = 45;
    }
    else
    {
        low = 10 * nominal < 663 ? 50 : 10 * nominal / 13;
        cap = 41;
    }
    // A maximum rate at or below the low end leaves no range: the target is
    // either below it or at the top.
    const int64_t p = maximum > low ? (t - low) * 100 / (maximum - low) : t < low ? -1 : 41;
    if (p < 0)
        return 48;
    if (p > 40)
        return 37;
    const int64_t a = 10 * p / 4 - 12;
    int64_t i = 0;
    while (i < 14 && tblBitrateDecreasePercentageVsQpDiff[i] >= a)
        ++i;
    return uint32_t(std::min<int64_t>(37 + i, cap));
}

void QelH264EncoderSetQpBounds_(QelH264Encoder* e, uint32_t k)
{
    QelH264EncSLyrData* l = e->sqLyrData[k];
    QelRC* rc = e->rc[k];
    const QelRateController& cfg = QLyrCfg(e, l).rateController;
    // The base layer's switch is the stream's: the capturer sets it there
    // alone when PACE reports a minimum rate. An upper layer held to its own
    // configured ceiling (37) under a base whose ceiling the rate raised
    // cannot come down to its share at a low target; its buffer then grows
    // without end and graceful degradation skips frames the rate has room for.
    const bool automatic =
        cfg.automaticMinMaxQpControl ||
        (k != 0 && QLyrCfg(e, e->sqLyrData[0]).rateController.automaticMinMaxQpControl);
    if (!automatic || l->afrLow)
    {
        rc->qpMin = int32_t(cfg.qpMin);
        rc->qpMax = int32_t(cfg.qpMax);
    }
    else if (k != 0)
    {
        rc->qpMin = e->rc[k - 1]->qpMin;
        rc->qpMax = e->rc[k - 1]->qpMax;
    }
    else
    {
        rc->qpMax = int32_t(QelH264EncBaseMaxQp_(l->targetRate, l->nominalRate, l->maxRate,
                                                 e->cfg.gd.frameRatePreference));
        rc->qpMin = 15;
    }
    if (k != 0)
        return;
    const int32_t m = rc->qpMax, limit = int32_t(cfg.qpLimit);
    const QelGdCfg& gd = e->cfg.gd;
    for (uint32_t t = 0; t < 4; ++t)
    {
        int32_t dropOne, dropTwo, lower;
        if (gd.automaticParameterControl)
        {
            static constexpr int32_t kDropOne[4] = {0, 0, 2, 3};
            static constexpr int32_t kDropTwo[4] = {7, 7, 9, 10};
            dropOne = std::min(m + kDropOne[t], limit);
            dropTwo = std::min(m + kDropTwo[t], limit);
            lower = std::max(m - 7, 0);
        }
        else
        {
            dropOne = std::min(int32_t(gd.dropOneLevelQpThresh[t]), limit);
            dropTwo = std::min(int32_t(gd.dropTwoLevelsQpThresh[t]), limit);
            lower = int32_t(gd.qpLowerThresh[t]);
        }
        // Stored as derived: a threshold at the QP limit means "never".
        e->gd->dropOneLevelQpThresh[t] = uint32_t(std::max(dropOne, 0));
        e->gd->dropTwoLevelsQpThresh[t] = uint32_t(std::max(dropTwo, 0));
        e->gd->qpLowerThresh[t] = uint32_t(lower);
    }
}

// ---- compute level ----------------------------------------------------------------------------

void QelH264EncoderSetComputeMode_(QelH264Encoder* e, int64_t frameAgeNs)
{
    QelH264EncCfg& cfg = e->cfg;
    if (frameAgeNs == 0 || cfg.ageBasedEncodingMode != 1)
        return;
    // A picture that waited 10 ms or more says the encoder falls behind; a
    // run of four more late than timely pictures (or the reverse) moves the
    // level by one. A negative age (a clock step) counts as timely.
    if (frameAgeNs >= kLateAgeNs)
    {
        if (++cfg.computeLevelCounter >= int32_t(kComputeCounterFull))
        {
            cfg.computeLevelCounter = kComputeCounterStart;
            cfg.computeLevel = std::min(cfg.computeLevel + 1, kMaxComputeLevel);
            QEL_LOG_DEBUG(QelLogH264EncoderSts, "Encoder Compute level: %d", int(cfg.computeLevel));
        }
    }
    else if (--cfg.computeLevelCounter <= 0)
    {
        cfg.computeLevelCounter = kComputeCounterStart;
        cfg.computeLevel = std::max(cfg.computeLevel - 1, 0);
        QEL_LOG_DEBUG(QelLogH264EncoderSts, "Encoder Compute level: %d", int(cfg.computeLevel));
    }
    if (cfg.cpuProfile != 2 && cfg.cpuProfile != 3)
        return;
    const int32_t level = std::clamp(cfg.computeLevel, 0, kMaxComputeLevel);
    const uint32_t range = level == 0 ? kBottomRangeFullEffort : kBottomRangeReduced;
    for (uint32_t t = 0; t < 4; ++t)
    {
        QelH264EncTLyrCfg& tc = e->sLyrCfg[0].tLyrCfg[t];
        tc.iSkipMode = QelH264ISkipModeForComputeGd[level][t];
        tc.iCodingMode = QelH264ICodingModeForComputeGd[level][t];
        tc.meCfg.me4x4 = level == 0;
        tc.meCfg.hme.srX = range;
        tc.meCfg.hme.srY = range;
    }
}

// ---- scene changes ----------------------------------------------------------------------------

QelH264EncSceneChange QelVideoSceneChangeDetection(QelH264Encoder* e)
{
    const uint64_t s = e->bkgBlockCount, r = e->sadSum;
    // The background blocks are counted on the top layer's macroblocks.
    const uint64_t t = e->sqLyrData[e->numSQLyrs - 1]->numMbs;
    const uint64_t b = e->sqLyrData[0]->numMbs;
    if (10 * s < t && 8192 * b < r)
    {
        QEL_LOG_INFO(QelLogH264EncoderSts,
                     "SCD - Strong Scene Change Detected numBkgPpBlks=%u/%u, sadSum=%u/%u",
                     unsigned(s), unsigned(t), unsigned(r), unsigned(b));
        return QEL_H264_ENC_SCENE_STRONG;
    }
    if ((5 * s < t && 2048 * b < r) || 5 * s < 4 * t)
    {
        QEL_LOG_INFO(QelLogH264EncoderSts,
                     "SCD - Normal Scene Change Detected numBkgPpBlks=%u/%u, sadSum=%u/%u",
                     unsigned(s), unsigned(t), unsigned(r), unsigned(b));
        return QEL_H264_ENC_SCENE_NORMAL;
    }
    SetSceneChange(e, 0);
    return QEL_H264_ENC_SCENE_NONE;
}

QelH264Status QelH264EncoderProcessSceneChange(QelH264Encoder* e, QelH264EncSceneChange kind)
{
    if (kind == QEL_H264_ENC_SCENE_NONE)
        return QEL_H264_STATUS_Success;
    QelH264EncSLyrData* base = e->sqLyrData[0];
    const uint32_t position = base->reconPic != nullptr ? base->reconPic->tFrameIdx : 0;
    if (position == 0)
    {
        SetSceneChange(e, 1);
        return QEL_H264_STATUS_Success;
    }
    if (base->isI || base->tl0SinceConversion < kConversionMinTl0Frames)
        return QEL_H264_STATUS_Success;
    QEL_LOG_INFO(QelLogH264EncoderSts, "Convert TL%u to TL0 frame", unsigned(position));
    e->frameBufSel[0] ^= 1;
    e->frameBufSel[1] ^= 1;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        QelFrameList* fl = l->frameList;
        fl->frameCnt = 4;
        l->frameType = 1;
        ++l->tl0FrameIdx;
        // The layer-1 picture handed out for this frame keeps the older
        // layer-1 frame, which nothing will predict from any more.
        if (l->reconPic != nullptr && l->reconPic->tFrameIdx == 2)
            l->reconPic->isRefPic = 0;
        QelImage* pic = QelFrameListGetNewImageEnc(fl, &l->refListState, l->frameCounter,
                                                   l->frameNum, 1, 1, l->markAllRef != 0);
        if (pic == nullptr)
            return QEL_H264_STATUS_MissingReferenceFrame;
        l->reconPic = pic;
        l->nalRefIdc = 1;
        l->temporalId = 0;
        // The NAL header's temporal_id follows: a TL0 frame must survive
        // every temporal sub-stream.
        l->nalTemporalId = 0;
        if (e->cfg.decLoopMode == 1)
        {
            l->pps = &e->pps[2 * k];
            l->constrainedIntraPred = l->pps->constrained_intra_pred_flag;
        }
        l->tl0SinceConversion = 0;
        // The last frame of a cycle predicts from the layer-1 picture; a TL0
        // frame must predict from TL0 only.
        if (position == 3)
        {
            const QelH264Status status =
                QelFrameListBuild_(fl, &l->refListState, pic, pic->tFrameIdx, false, false, true,
                                   false, l->markAllRef != 0, false);
            if (status != QEL_H264_STATUS_Success)
                return status;
        }
        if (kind == QEL_H264_ENC_SCENE_STRONG)
            for (uint32_t t = 0; t < e->numThreads; ++t)
                l->sliceList[t].core.slice_type = k == 0 ? 2 : 12;
    }
    if (base->reconPic->tFrameIdx == 0)
        SetSceneChange(e, 1);
    return QEL_H264_STATUS_Success;
}

// ---- background threshold ---------------------------------------------------------------------

void QelImagePreprocess_(QelH264Encoder* e)
{
    const QelH264EncSLyrData* topLyr = e->sqLyrData[e->numSQLyrs - 1];
    const uint32_t f = topLyr->frameCounter;
    QelTFilter& tf = e->cfg.tFilter;
    if (f != 0 && f % 4 == 0)
    {
        uint32_t* hist = e->bkgHistogram;
        const uint32_t numMbs = uint32_t(e->cfg.widthInMbs) * e->cfg.heightInMbs;
        for (uint32_t i = 0; i < numMbs; ++i)
        {
            const int64_t bin = int64_t(e->mbBkgData[i].diffValue / 4) - 3;
            ++hist[std::clamp<int64_t>(bin, 0, kHistogramBins - 1)];
        }
        // The largest bin stands for the static blocks' noise; the bins right
        // above it that are still well filled belong to the same noise.
        uint32_t peakBin = 1;
        for (uint32_t b = 2; b <= 118; ++b)
            if (hist[b] > hist[peakBin])
                peakBin = b;
        const uint64_t peak = hist[peakBin];
        uint32_t last = peakBin;
        while (last < 118 && hist[last + 1] >= peak * 20 / 100)
            ++last;
        const uint32_t threshold = 4 * last + 36;
        // Old frames fade out of the histogram.
        if (peak > 2 * uint64_t(numMbs))
            for (uint32_t b = 0; b < kHistogramBins; ++b)
                hist[b] /= 4;
        tf.bkgDetectionLumaBlkThresh = uint16_t(std::min<uint32_t>(threshold, 320));
    }
    if (f % 512 == 0)
        QEL_LOG_INFO(QelLogH264EncoderSts, "bkgDetectionLumaBlkThresh = %d",
                     int(tf.bkgDetectionLumaBlkThresh));
}

// ---- settings dump ----------------------------------------------------------------------------

namespace
{

void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...)
{
    if (!QelLogHasListener_(QEL_LOG_LEVEL_INFO, QelLogH264EncoderSettings))
        return;
    va_list args;
    va_start(args, format);
    QelLogDoFormattedV_(QEL_LOG_LEVEL_INFO, QelLogH264EncoderSettings, __FILE__, __LINE__,
                        "QelH264EncoderOutputSettings_", format, args);
    va_end(args);
}

unsigned Percent(int32_t q20)
{
    return unsigned((int64_t(q20) * 100) >> 20);
}

void TemporalSettings(const QelH264EncSLyrCfg& sc, uint32_t s, uint32_t q)
{
    const QelH264EncTLyrCfg* t = sc.tLyrCfg;
    auto me = [&](uint32_t i) -> const QelBasicMeCfg& { return t[i].meCfg.basic; };
    auto hme = [&](uint32_t i) -> const QelHMeCfg& { return t[i].meCfg.hme; };
    Line("*------ Temporal Layer Settings (for spatial layer %u, quality layer %u) -----* \n", s,
         q);
    Line("        Layer                   : 0 / 1 / 2 / 3");
    Line("intra skip mode(0~4)            : %u / %u / %u / %u", t[0].iSkipMode, t[1].iSkipMode,
         t[2].iSkipMode, t[3].iSkipMode);
    Line("intra coding mode               : %u / %u / %u / %u", t[0].iCodingMode, t[1].iCodingMode,
         t[2].iCodingMode, t[3].iCodingMode);
    Line("me method(0:full/1:dia/2:hme)   : %u / %u / %u / %u", me(0).method, me(1).method,
         me(2).method, me(3).method);
    Line("me accuracy(0:int/1:half/2:qrtr): %u / %u / %u / %u", me(0).accuracyMode,
         me(1).accuracyMode, me(2).accuracyMode, me(3).accuracyMode);
    Line("search range(x,y)               : (%2u,%2u) / (%2u,%2u) / (%2u,%2u) / (%2u,%2u)",
         me(0).searchRangeX, me(0).searchRangeY, me(1).searchRangeX, me(1).searchRangeY,
         me(2).searchRangeX, me(2).searchRangeY, me(3).searchRangeX, me(3).searchRangeY);
    Line("me early exit                   : %s / %s / %s / %s", OnOff(me(0).earlyExit),
         OnOff(me(1).earlyExit), OnOff(me(2).earlyExit), OnOff(me(3).earlyExit));
    Line("non-sq. block mode              : %u / %u / %u / %u", me(0).nonSqrBlkMode,
         me(1).nonSqrBlkMode, me(2).nonSqrBlkMode, me(3).nonSqrBlkMode);
    Line("4x4 me                          : %s / %s / %s / %s", OnOff(t[0].meCfg.me4x4),
         OnOff(t[1].meCfg.me4x4), OnOff(t[2].meCfg.me4x4), OnOff(t[3].meCfg.me4x4));
    Line("hme - number of layers          : %u / %u / %u / %u", hme(0).hmeNumLyrs,
         hme(1).hmeNumLyrs, hme(2).hmeNumLyrs, hme(3).hmeNumLyrs);
    Line("hme - bottom layer search range : (%2u,%2u) / (%2u,%2u) / (%2u,%2u) / (%2u,%2u)",
         hme(0).srX, hme(0).srY, hme(1).srX, hme(1).srY, hme(2).srX, hme(2).srY, hme(3).srX,
         hme(3).srY);
    Line("hme - bottom layer sparse level : (%2u,%2u) / (%2u,%2u) / (%2u,%2u) / (%2u,%2u)\n",
         hme(0).sparseX, hme(0).sparseY, hme(1).sparseX, hme(1).sparseY, hme(2).sparseX,
         hme(2).sparseY, hme(3).sparseX, hme(3).sparseY);
}

} // namespace

void QelH264EncoderOutputSettings_(QelH264Encoder* e)
{
    // Shared windows change their settings every frame: the dump waits for
    // the first frame coded outside that mode.
    if (!e->cfgChanged || e->cfg.synthetic)
        return;
    Line("****** Encoder Settings ******");
    Line("num spatial+quality layers     : %u", e->numSQLyrs);
    Line("maximum number of threads      : %u", e->cfg.maxThreads);
    Line("width and height of the input  : %ux%u", e->cfg.width, e->cfg.height);
    Line("%s", e->cfg.synthetic ? "synthetic image coding (window sharing mode)"
                                : "encoding input from the camera (NOT window sharing mode)");
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        const QelH264EncSLyrData* l = e->sqLyrData[k];
        const QelRC* rc = e->rc[k];
        const uint32_t s = l->dependencyId, q = l->qualityId;
        const QelH264EncSLyrCfg& sc = e->sLyrCfg[s];
        Line("*----- Spatial Layer %u Quality Layer %u Settings -----* \n", s, q);
        Line("resolution                             :   %ux%u", l->width, l->height);
        Line("entropy coding mode(0:cavlc/1:cabac)   :   %u", sc.qLyrCfg[q].ecMode);
        Line("temporal layering mode                 :   %u", l->tMode);
        Line("multiple reference frames              :   %s", OnOff(l->multiRef));
        Line("mark all frames as reference frames    :   %s", OnOff(l->markAllRef));
        Line("use 1 bit for idr_pic_id               :   %s", OnOff(e->cfg.idrPicId1BitPrec));
        Line("background refresh qp step             :   %u", l->bkgRefreshQpStep);
        Line("background refresh min. qp             :   %u\n", l->bkgRefreshMinQp);
        Line("rc method(0:fixed qp/1:normal/2:hme RC):   %u", l->rcMethod);
        Line("fps                                    :   %u", l->fps);
        Line("bitrate(kbps)(current/next frame)      :   %u/%u", l->targetRate, e->sqLyrRate[s][q]);
        Line("initial qp                             :   %u", unsigned(l->initQp));
        Line("min. qp                                :   %u", unsigned(rc->qpMin));
        Line("max. qp                                :   %u", unsigned(rc->qpMax));
        Line("enhance layer rc                       :   %s", OnOff(rc->method != 0));
        Line("temporal layer 2 delta qp              :   %u", unsigned(rc->tl2QpDelta));
        Line("temporal layer 3 delta qp              :   %u", unsigned(rc->tl3QpDelta));
        Line("ATBA on                                :   %u", unsigned(rc->atbaOn));
        Line("temporal bit allocation ratio          :   0.%d 0.%d 0.%d",
             int(Percent(rc->ratio[0])), int(Percent(rc->ratio[2])), int(Percent(rc->ratio[3])));
        Line("subjective improvement 1               :   %s", OnOff(l->subjective1DeltaQp != 0));
        Line("subjective improvement 1 delta qp      :   %u", unsigned(l->subjective1DeltaQp));
        Line("subjective improvement 2(dblk offset)  :   %s\n", OnOff(l->dblkOffsetOn));
        TemporalSettings(sc, s, q);
    }
    e->cfgChanged = 0;
}
