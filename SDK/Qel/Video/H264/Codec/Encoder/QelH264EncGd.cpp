// Graceful degradation: levels, the recent-frame ring, frame types and
// skips, the level evaluation with its hysteresis, the buffer drains and
// the resolution advice.
#include "QelH264EncGd.h"

#include <algorithm>
#include <cstring>

#include "QelH264EncRc.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"

namespace
{

// Start value of the hysteresis counter. From 3, three QPs above the one-level threshold or two
// above the two-level one bring it to 0 or below, and three low QPs bring it to 6.
constexpr uint32_t kInitialLevelCounter = 3;
// Both limits are on the scale of QEL_GD_QP_AVG_FULL_SCALE: an average at or above about 77% of
// the QP range advises downsampling, one at or below about 23% upsampling. The wide band between
// them keeps the advice from flipping.
constexpr uint32_t kDownsampleQpAvg = 77273;
constexpr uint32_t kUpsampleQpAvg = 22726;

// Rebuilds the layer's `tlActive` mask from scratch together with the level, so the level should
// not be written without it.
void SetSpatialLevel(QelGd* gd, uint32_t k, uint32_t level)
{
    gd->spatialLevel[k] = level;
    uint8_t* active = gd->tlActive[k];
    std::fill(active, active + 4, uint8_t(1));
    // The base layer always codes every temporal layer.
    if (k == 0)
        return;
    if (level == 1)
        active[3] = 0;
    else if (level == 2)
        active[2] = active[3] = 0;
}

// The ring is also read without the lock, from any thread
// (QelH264EncoderGetEncodedFps): its head, tail and entries are single
// atomic values, an entry stored before the head that shows it.
int32_t Head(const QelGdInstFps* ring)
{
    return __atomic_load_n(&ring->ringHead, __ATOMIC_ACQUIRE);
}

uint8_t Entry(const QelGdInstFps* ring, uint32_t k)
{
    const int32_t n = int32_t(QEL_GD_RING_SIZE);
    // The second modulo is needed because a C++ remainder keeps the sign: with head 1 and k 3, -2
    // % 96 is -2, and adding 96 gives slot 94.
    return __atomic_load_n(&ring->codedRing[((Head(ring) - int32_t(k)) % n + n) % n],
                           __ATOMIC_RELAXED);
}

// Takes one step down. The top layer first gives up temporal layers until its lowest spatial
// level; only then is one more frame skipped per coded one, and the enhancement layers return to
// their highest level so that the spatial steps can start again. With two layers, lowest 1 and
// highest 0, spatial/temporal runs 0/0, 1/0, 0/1, 1/1.
void Degrade(QelGd* gd)
{
    const uint32_t top = gd->numSQLyrs - 1;
    const uint32_t level = gd->spatialLevel[top];
    const uint32_t lowest = gd->lowestSpatialLevel[top];
    if (level != lowest)
    {
        // A level past the lowest, possible after the limit was moved, is pulled back to it
        // instead of stepping on.
        SetSpatialLevel(gd, top, level > lowest ? lowest : (level == 0 ? 1 : 2));
        return;
    }
    if (gd->curTL == gd->lowestTL)
        return;
    gd->curTL = gd->curTL > gd->lowestTL ? gd->lowestTL : gd->curTL + 1;
    for (uint32_t k = 1; k < gd->numSQLyrs; k++)
        SetSpatialLevel(gd, k, gd->highestSpatialLevel[k]);
}

// Lowers `vb` by `drain`, never below -limit - limit / 100.
void Drain(QelRC* rc, int64_t drain, int32_t limit)
{
    // With a limit of 50000 the floor is -50500, so a buffer of -50000 drained by 2000 stops at
    // -50500. The 64-bit sums keep the subtraction from wrapping.
    const int64_t floor = -int64_t(limit) - limit / 100;
    rc->vb = int32_t(std::max(int64_t(rc->vb) - drain, floor));
}

// Records the advice first, so the next frame compares against it, then fills the record and calls
// the application synchronously. The callback therefore runs on the caller's thread with the
// encoder's mutex held.
void Signal(QelGd* gd, const QelH264Encoder* encoder, uint32_t state, const char* what)
{
    gd->resolutionChangeState = state;
    QelH264EncoderGdInfo* info = &gd->gdInfo;
    QelH264EncoderGdInfoConstruct(info, state, encoder->cfg.width, encoder->cfg.height);
    // The application reads the layers' rates beside the advice.
    for (uint32_t s = 0; s < QEL_H264_ENC_MAX_SLYRS; s++)
        for (uint32_t q = 0; q < QEL_H264_ENC_MAX_QLYRS; q++)
        {
            // Layer configurations are read only for layers that exist; the others report a limit
            // of 0.
            const bool exists = s < encoder->numSLyrs && q < encoder->sLyrCfg[s].numQLyrs;
            info->targetLayerRate[s][q] = encoder->sqLyrRate[s][q];
            info->targetLayerRateLimit[s][q] =
                exists ? encoder->sLyrCfg[s].qLyrCfg[q].rateController.maxTargetLayerRate : 0;
        }
    // Without a callback `firstSignal` stays set, so the keep advice is still owed once one is
    // installed.
    if (!gd->gdCallback)
        return;
    gd->gdCallback(info, gd->gdUserData);
    if (state == 0)
        gd->firstSignal = 0;
    QEL_LOG_DEBUG(QelRCLogCategory_(), "GD - Signalling for %s of the input image", what);
}

} // namespace

// ------------------------------------------------------------------ GD state

QelGd* QelGdConstruct_(QelGd* gd, uint32_t numSQLyrs)
{
    // Zeroed whole, so that the callback's record holds no stale rates.
    memset(gd, 0, sizeof *gd);
    gd->numSQLyrs = numSQLyrs;
    // Goes over all QEL_GD_MAX_SQLYRS entries, not just `numSQLyrs`, because the encoder changes
    // the count afterwards. The zeroed masks would otherwise mean that no temporal layer is coded.
    for (uint32_t k = 0; k < QEL_GD_MAX_SQLYRS; k++)
    {
        gd->lowestSpatialLevel[k] = 1;
        SetSpatialLevel(gd, k, 0);
    }
    gd->lowestTL = 3;
    QelGdInstFpsConstruct_(&gd->instFps);
    gd->levelCounter = kInitialLevelCounter;
    gd->tModeForRc = 4;
    // Indexed by temporal layer. At layer 0 a QP of 38 counts one step against the level and a QP
    // of 45 two.
    const uint32_t dropOne[4] = {37, 37, 39, 40};
    const uint32_t dropTwo[4] = {44, 44, 46, 48};
    std::copy(dropOne, dropOne + 4, gd->dropOneLevelQpThresh);
    std::copy(dropTwo, dropTwo + 4, gd->dropTwoLevelsQpThresh);
    std::fill(gd->qpLowerThresh, gd->qpLowerThresh + 4, 30u);
    // Starting in the middle of the scale delays the first size advice: at 30 fps, samples at full
    // scale need about 130 frames to reach the downsample limit.
    gd->qpAvg = QEL_GD_QP_AVG_FULL_SCALE / 2;
    gd->firstSignal = 1;
    // No buffer reaches this value, so a layer's first TL0 frame counts as falling and cannot by
    // itself justify skipping frames.
    std::fill(gd->tl0Vb, gd->tl0Vb + QEL_GD_MAX_SQLYRS, INT64_MAX);
    return gd;
}

void QelGdDestruct_(QelGd* gd)
{
    gd->resolutionChangeState = 0;
    gd->gdCallback = nullptr;
    gd->gdUserData = nullptr;
}

// Only the masks and the counter change; a mask follows its spatial level again the next time
// SetSpatialLevel runs for that layer.
void QelGdReset_(QelGd* gd)
{
    for (auto& active : gd->tlActive)
        std::fill(active, active + 4, uint8_t(1));
    gd->levelCounter = kInitialLevelCounter;
}

uint32_t QelGdSetHighestSpatialLevel_(QelGd* gd, uint32_t k, uint32_t level)
{
    // Setting the same value again must not disturb a layer that is currently degraded; a new
    // value takes effect at once.
    if (level != gd->highestSpatialLevel[k])
    {
        gd->highestSpatialLevel[k] = level;
        SetSpatialLevel(gd, k, level);
    }
    return 0;
}

uint32_t QelGdSetLowestSpatialLevel_(QelGd* gd, uint32_t k, uint32_t level)
{
    // Only stored: the current level meets the new limit in a later Degrade or climb.
    gd->lowestSpatialLevel[k] = level;
    return 0;
}

uint32_t QelGdSetLowestTemporalLevel_(QelGd* gd, uint32_t level)
{
    if (level != gd->lowestTL)
    {
        // A temporal level deeper than the new limit is cut immediately, for example from 3 to 1,
        // while a shallower one stays.
        gd->curTL = std::min(gd->curTL, level);
        gd->lowestTL = level;
    }
    return 0;
}

uint32_t QelGdSetDropOneLevelQpThresh_(QelGd* gd, uint32_t t, int32_t qp)
{
    // Clamped while still signed, so a negative value becomes 1 and not a huge unsigned one. The
    // evaluation compares strictly, so even at the cap of 50 a QP of 51 counts as too high.
    gd->dropOneLevelQpThresh[t] = uint32_t(std::clamp(qp, 1, 50));
    return 0;
}

uint32_t QelGdSetDropTwoLevelsQpThresh_(QelGd* gd, uint32_t t, int32_t qp)
{
    gd->dropTwoLevelsQpThresh[t] = uint32_t(std::clamp(qp, 1, 50));
    return 0;
}

uint32_t QelGdSetQpLowerThresh_(QelGd* gd, uint32_t t, int32_t qp)
{
    // The minimum of 1 leaves QP 0 able to count towards a climb, as the evaluation asks for a QP
    // strictly below this.
    gd->qpLowerThresh[t] = uint32_t(std::clamp(qp, 1, 49));
    return 0;
}

// ------------------------------------------------------- recent-frame ring

void QelGdInstFpsConstruct_(QelGdInstFps* ring)
{
    // Slots not yet written read as coded, so looking back past the first frames finds no skips.
    std::fill(ring->codedRing, ring->codedRing + QEL_GD_RING_SIZE, uint8_t(1));
    ring->ringTail = 0;
    ring->ringHead = 0;
}

void QelGdInstFpsDestruct_(QelGdInstFps*) {}

void QelGdInstFpsAddFrame_(QelGdInstFps* ring, bool coded)
{
    const int32_t n = int32_t(QEL_GD_RING_SIZE);
    const int32_t head = (ring->ringHead + 1) % n;
    __atomic_store_n(&ring->codedRing[head], uint8_t(coded ? 1 : 0), __ATOMIC_RELAXED);
    // The tail moves on before the head can catch it, as equal indexes mean an empty ring. With
    // tail 0 and a new head of 95 the tail becomes 1, so head minus tail stays at 94 at most.
    if ((head + 1) % n == ring->ringTail)
        __atomic_store_n(&ring->ringTail, (ring->ringTail + 1) % n, __ATOMIC_RELAXED);
    // Stored last, with release order: a reader that acquires this head also sees the entry
    // written above.
    __atomic_store_n(&ring->ringHead, head, __ATOMIC_RELEASE);
}

uint32_t QelGdInstfpsGetInstFps_(const QelGdInstFps* ring, uint32_t fps)
{
    const int32_t n = int32_t(QEL_GD_RING_SIZE);
    const int32_t head = Head(ring);
    // Adding the ring size keeps the difference positive: head 5 and tail 10 give 91.
    const uint32_t recorded =
        uint32_t((n - __atomic_load_n(&ring->ringTail, __ATOMIC_RELAXED) + head) % n);
    // Since the count never passes 94, a frame rate above that is returned unchanged.
    if (recorded < fps)
        return fps;
    uint32_t skipped = 0;
    // At 30 fps this covers entries 2 to 31; with every second frame skipped, 15 of them are 0 and
    // the result is 15.
    for (uint32_t k = 2; k <= fps + 1; k++)
        skipped += Entry(ring, k) ? 0 : 1;
    return fps - skipped;
}

uint32_t QelGdGetEncodedFps_(const QelGd* gd, uint32_t fps)
{
    return QelGdInstfpsGetInstFps_(&gd->instFps, fps);
}

uint8_t QelGdGetEncoded_(const QelGd* gd, uint32_t k)
{
    return Entry(&gd->instFps, k);
}

// ------------------------------------------------------- frames and levels

uint32_t QelGdGetFrameRate_(const QelGd* gd, uint32_t fps)
{
    // Divides the rate by one more than the level, with rounding: 30 fps becomes 15, 10 and 8 at
    // levels 1, 2 and 3. The floor of 1 protects very low rates, where 1 fps at level 3 would give
    // 0.
    switch (gd->curTL)
    {
    case 1:
        return std::max(1u, (fps + 1) / 2);
    case 2:
        return std::max(1u, (2 * fps + 3) / 6);
    case 3:
        return std::max(1u, (fps + 2) / 4);
    default:
        return fps;
    }
}

uint32_t QelGdGetFrameType_(QelGd* gd, uint32_t requested, uint32_t tMode, uint32_t tl0Period,
                            uint32_t frameCounter, uint32_t fps, QelFrameList* frameList)
{
    const uint32_t rate = QelGdGetFrameRate_(gd, fps);
    // Set anew on every call, so the two-layer rule chosen below lasts for this frame only.
    gd->tModeForRc = tMode;
    if (frameCounter == 0 || requested == 3)
        return 3;
    // Outside temporal mode 4 the requested type is ignored unless it was IDR.
    if (tMode != 4)
        return 0;
    // At a low rate the top temporal layer is passed over and the budgets
    // follow the two-layer rule.
    if (rate <= 10 && frameList->frameCnt % 2 == 1)
    {
        // Moves the shared frame list itself, before the TL0 test below: with a period of 4,
        // position 3 becomes 4 and the frame is forced to TL0.
        frameList->frameCnt++;
        gd->tModeForRc = 2;
    }
    if (tl0Period != 0 && frameList->frameCnt == tl0Period)
        return 1;
    return requested;
}

// Decides from the latest recorded frames, so each frame's outcome must be in the ring before the
// next query. At level 2, a coded frame followed by two skipped ones gives e0 = e1 = 0, and the
// next frame is coded.
bool QelGdSkipFrame_(const QelGd* gd)
{
    const QelGdInstFps* ring = &gd->instFps;
    const bool e0 = Entry(ring, 0), e1 = Entry(ring, 1), e2 = Entry(ring, 2);
    // At level n one frame is coded and the next n skipped; after a climb the
    // previous level's pattern holds until the next evaluation.
    switch (gd->curTL)
    {
    case 0:
        return gd->prevTL == 1 ? e0 : gd->prevTL == 2 ? (e0 || e1) : false;
    case 1:
        return gd->prevTL == 2 ? (e0 || e1) : e0;
    case 2:
        return gd->prevTL == 3 ? (e0 || e1 || e2) : (e0 || e1);
    case 3:
        return e0 || e1 || e2;
    default:
        return false;
    }
}

uint32_t QelGdGetBitDivider_(const QelGd* gd)
{
    // Takes the shallower of the two levels. While frames are being dropped faster, say from level
    // 1 to 3, the budget still covers two intervals, and QelRCUpdateVbForSkippedFrameGd_ drains
    // the buffers for the extra skips.
    return 1 + std::min(gd->curTL, gd->prevTL);
}

// The reverse of Degrade, one step per call: the lowest enhancement layer short of its highest
// spatial level is improved first, and only when all are restored is one frame fewer skipped.
void QelGdIncreaseComputationLevel_(QelGd* gd)
{
    for (uint32_t k = 1; k < gd->numSQLyrs; k++)
    {
        const uint32_t level = gd->spatialLevel[k];
        const uint32_t highest = gd->highestSpatialLevel[k];
        if (level != highest)
        {
            SetSpatialLevel(gd, k, level < highest ? highest : level - 1);
            return;
        }
    }
    if (gd->curTL == gd->bestTL)
        return;
    gd->curTL = gd->curTL < gd->bestTL ? gd->bestTL : gd->curTL - 1;
    // Back to the lowest level, restored one layer per climb.
    for (uint32_t k = 1; k < gd->numSQLyrs; k++)
        SetSpatialLevel(gd, k, gd->lowestSpatialLevel[k]);
}

uint32_t QelGdCalculateNextLevel_(QelGd* gd, uint32_t k, uint32_t t, const QelRC* rc)
{
    // This method is judged by buffer fullness alone, without the counter. With a period of 10000
    // bits and a limit of 50000, it degrades above 110000, climbs below 90000 and holds in
    // between.
    if (rc->method == 3)
    {
        gd->prevTL = gd->curTL;
        const int64_t vb = rc->vb, period = rc->periodBits, limit = rc->vbLimit;
        if (vb > period + 2 * limit)
            Degrade(gd);
        else if (vb < 2 * limit - period)
            QelGdIncreaseComputationLevel_(gd);
        return 0;
    }
    // Must come before the return for k != 0, because the enhancement layers' buffers count in the
    // base layer's decision.
    if (t == 0 && k < QEL_GD_MAX_SQLYRS)
    {
        // Compared before the old value is overwritten; an unchanged buffer counts as not falling.
        gd->vbNotFalling[k] = rc->vb >= gd->tl0Vb[k];
        gd->tl0Vb[k] = rc->vb;
    }
    // One evaluation per coded picture, driven by the base layer; after a skipped frame there is
    // no new QP to judge.
    if (k != 0 || !Entry(&gd->instFps, 0))
        return 0;
    gd->prevTL = gd->curTL;
    const uint32_t top = gd->numSQLyrs - 1;
    const uint32_t topLevel = gd->spatialLevel[top];
    // Held in 64 bits so that the comparisons with the unsigned thresholds stay signed.
    const int64_t qp = rc->rawQp;
    const char* direction = nullptr;
    if (qp > gd->dropTwoLevelsQpThresh[t] || qp > gd->dropOneLevelQpThresh[t])
    {
        // The counter moves at every temporal layer but is acted on only at TL0, so it can pass
        // its limits in between. A QP between the thresholds leaves it where it is.
        gd->levelCounter -= qp > gd->dropTwoLevelsQpThresh[t] ? 2 : 1;
        if (gd->levelCounter <= 0 && t == 0)
        {
            // A QP above the thresholds while the buffers fall is the rate
            // control paying an excess it already wins back (an intra
            // frame's, a scene change's) at the QP it has: skipping frames
            // then only throws away frames the rate has room for, and at a
            // lower frame rate the frames that stay cost more (a coded
            // frame's reference is further away). Only a buffer that holds
            // or grows, of this layer or of one above it at its latest TL0
            // frame, needs frames skipped.
            const bool notFalling = std::any_of(gd->vbNotFalling, gd->vbNotFalling + gd->numSQLyrs,
                                                [](uint8_t v) { return v != 0; });
            if (notFalling)
            {
                Degrade(gd);
                direction = "decreasing";
            }
            // Restarts even when the falling buffers prevented the step, so a full run of high QPs
            // is needed before the next attempt.
            gd->levelCounter = kInitialLevelCounter;
        }
    }
    else if (qp < gd->qpLowerThresh[t])
    {
        gd->levelCounter += 1;
        if (gd->levelCounter >= 6 && t == 0)
        {
            QelGdIncreaseComputationLevel_(gd);
            gd->levelCounter = kInitialLevelCounter;
            direction = "increasing";
        }
    }
    if (direction && (gd->spatialLevel[top] != topLevel || gd->curTL != gd->prevTL))
        QEL_LOG_DEBUG(QelRCLogCategory_(), "GD - %s level = %u/%u(Spatial/Temporal)", direction,
                      gd->spatialLevel[top], gd->curTL);
    if (gd->curTL == gd->lowestTL)
        QEL_LOG_DEBUG(QelRCLogCategory_(), "*********Dropping the max. number of frames**********");
    return 0;
}

// ------------------------------------------------------------ buffer drains

uint32_t QelGdUpdateRcForSkippedEnhLyr_(QelGd*, QelH264EncSLyrData* const* layers,
                                        uint32_t numSQLyrs, uint32_t k, uint32_t t)
{
    const QelRC* rc = layers[k]->rc;
    if (QelRCGetSpecialS3Coding_(rc))
        return 0;
    // The unused budget of layer k is shared evenly: a target of 9000 bits over three layers
    // lowers each buffer by 3000.
    const int64_t drain = uint32_t(rc->target[t]) / numSQLyrs;
    const int32_t limit = rc->vbLimit;
    for (uint32_t j = 0; j < numSQLyrs; j++)
        Drain(layers[j]->rc, drain, limit);
    return 0;
}

void QelRCUpdateVbForSkippedFrame_(QelH264EncSLyrData* const* layers, uint32_t numSQLyrs,
                                   const uint32_t rates[][QEL_H264_ENC_MAX_QLYRS], uint32_t fps)
{
    // Guards the division below.
    if (fps == 0)
        return;
    for (uint32_t j = 0; j < numSQLyrs; j++)
    {
        QelH264EncSLyrData* layer = layers[j];
        // One frame interval's bits at the layer's own rate: 600 kbps at 30 fps drains 20000 bits.
        const uint32_t drain = rates[layer->dependencyId][layer->qualityId] * 1000u / fps;
        Drain(layer->rc, drain, layer->rc->vbLimit);
    }
}

void QelRCUpdateVbForSkippedFrameGd_(const QelGd* gd, QelH264EncSLyrData* const* layers,
                                     uint32_t numSQLyrs,
                                     const uint32_t rates[][QEL_H264_ENC_MAX_QLYRS], uint32_t fps)
{
    // Only while the level is rising: in the steady state the frame budgets
    // already follow the reduced frame rate.
    const bool e1Skipped = !Entry(&gd->instFps, 1), e2Skipped = !Entry(&gd->instFps, 2);
    bool drain = false;
    // The bit divider already pays for `prevTL` skips after a coded frame, so only skips beyond
    // those drain. From level 1 the frame before the newest must be skipped too, from level 2 the
    // two before it.
    switch (gd->prevTL)
    {
    case 0:
        drain = gd->curTL >= 1 && gd->curTL <= 3;
        break;
    case 1:
        drain = (gd->curTL == 2 || gd->curTL == 3) && e1Skipped;
        break;
    case 2:
        drain = gd->curTL == 3 && e1Skipped && e2Skipped;
        break;
    default:
        break;
    }
    if (drain)
        QelRCUpdateVbForSkippedFrame_(layers, numSQLyrs, rates, fps);
}

// -------------------------------------------------------- resolution advice

void QelGdResolutionChangeUpdate_(QelGd* gd, QelH264Encoder* encoder, uint32_t t0)
{
    // A skipped frame has no QP and counts as the worst one, pushing the average towards the
    // downsample advice.
    uint32_t sample = QEL_GD_QP_AVG_FULL_SCALE;
    if (!gd->frameSkipped)
    {
        const QelH264EncSLyrData* base = encoder->sqLyrData[0];
        const QelRC* rc = base->rc;
        // Only TL0 frames are sampled, and an empty QP range would divide by zero.
        if (t0 != 0 || rc->qpMax == rc->qpMin)
            return;
        const uint32_t qp = base->qp, qpMin = uint32_t(rc->qpMin), qpMax = uint32_t(rc->qpMax);
        QEL_LOG_DEBUG(QelRCLogCategory_(), "L0 QP = %u. Range = [%u, %u]", qp, qpMin, qpMax);
        // A QP below the minimum (fixed-QP coding) counts as the minimum.
        sample = qp < qpMin ? 0 : (qp - qpMin) * QEL_GD_QP_AVG_FULL_SCALE / (qpMax - qpMin);
    }
    // About 5.4 seconds of frames; at least one.
    const uint32_t n = std::max(1u, (211 * encoder->fps + 38) / 39);
    // Running average over n samples: at 30 fps n is 163, so one skipped frame lifts an average of
    // 50000 to 50306.
    gd->qpAvg = ((n - 1) * gd->qpAvg + sample) / n;
    QEL_LOG_DEBUG(QelRCLogCategory_(), "Normalized L0 QP AVG = %u/%u", gd->qpAvg,
                  QEL_GD_QP_AVG_FULL_SCALE);
    if (gd->qpAvg >= kDownsampleQpAvg)
    {
        // Advice is given on a change only, not again on each frame while the average stays beyond
        // the limit.
        if (gd->resolutionChangeState != 1)
            Signal(gd, encoder, 1, "downsample");
    }
    else if (gd->qpAvg <= kUpsampleQpAvg)
    {
        if (gd->resolutionChangeState != 2)
            Signal(gd, encoder, 2, "upsample");
    }
    else if (gd->resolutionChangeState != 0 || gd->firstSignal)
        Signal(gd, encoder, 0, "maintaining");
}

void QelGdResetResolutionChangeStat_(QelGd* gd)
{
    // Restarts the advice alone: the degradation levels, their counter and the callback stay, and
    // the next average in the middle band signals keep again.
    gd->qpAvg = QEL_GD_QP_AVG_FULL_SCALE / 2;
    gd->resolutionChangeState = 0;
    gd->gdInfo.resolutionChangeState = 0;
    gd->firstSignal = 1;
}

// ------------------------------------------------------------- info record

QelH264EncoderGdInfo* QelH264EncoderGdInfoConstruct(QelH264EncoderGdInfo* info, uint32_t state,
                                                    uint32_t width, uint32_t height)
{
    if (!info)
        return nullptr;
    // The layer rates are left as they are; Signal fills them in after this call.
    info->resolutionChangeState = state;
    info->width = width;
    info->height = height;
    return info;
}

QelH264EncoderGdInfo* QelH264EncoderGdInfoConstructDefault(QelH264EncoderGdInfo* info)
{
    return QelH264EncoderGdInfoConstruct(info, 0, 0, 0);
}

void QelH264EncoderGdInfoDestruct(QelH264EncoderGdInfo*) {}

uint32_t QelH264EncoderGdInfoGetResolutionChangeState(const QelH264EncoderGdInfo* info)
{
    return info->resolutionChangeState;
}

uint32_t QelH264EncoderGdInfoGetWidth(const QelH264EncoderGdInfo* info)
{
    return info->width;
}

uint32_t QelH264EncoderGdInfoGetHeight(const QelH264EncoderGdInfo* info)
{
    return info->height;
}

uint32_t QelH264EncoderGdInfoGetTargetLayerRate(const QelH264EncoderGdInfo* info, uint32_t s,
                                                uint32_t q)
{
    return info->targetLayerRate[s][q];
}

uint32_t QelH264EncoderGdInfoGetTargetLayerRateLimit(const QelH264EncoderGdInfo* info, uint32_t s,
                                                     uint32_t q)
{
    return info->targetLayerRateLimit[s][q];
}

void QelH264EncoderSignalGdForTesting(QelH264Encoder* encoder, uint32_t state)
{
    QelMutexLock(&encoder->mutex);
    // Bypasses the average and the change test, so the same state can be signalled repeatedly. The
    // recorded state remains, and the next sampled frame may signal again if its average
    // disagrees.
    Signal(encoder->gd, encoder, state, "a test");
    QelMutexUnlock(&encoder->mutex);
}
