// Runtime control of a running encoder: replacing its whole configuration
// (in place when the layer structure stays, else by rebuilding the layers
// with an IDR next), and the setters and getters of single settings.
//
// Locked operations hold `mutex`, which the frame driver holds for a whole
// encode call, so they act at a frame boundary. The frame rate, stream rate
// and layer rates are relaxed atomic stores that any thread may make; the
// driver takes them over at the start of its next frame.
#include <atomic>

#include "QelH264EncGd.h"
#include "QelH264EncRc.h"
#include "QelH264EncoderInternal.h"

namespace
{
constexpr QelH264Status kOk = QEL_H264_STATUS_Success;
// A narrower QP range is reported in the log but still accepted.
constexpr uint32_t kGdQpSpread = 15;
constexpr uint32_t kMaxFps = 122;

// Holds the encoder's mutex for a scope, so every early return releases it. The encoder is
// dereferenced at once, so functions that accept a null encoder must test it before creating one.
struct Locked
{
    explicit Locked(QelH264Encoder* e) : encoder(e) { QelMutexLock(&encoder->mutex); }
    ~Locked() { QelMutexUnlock(&encoder->mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    QelH264Encoder* encoder;
};

uint32_t LoadRelaxed(const uint32_t& field)
{
    // std::atomic_ref needs a non-const object, hence the cast; a load does not write. The fields
    // stay plain integers in the encoder, so each access that can race with a setter has to go
    // through these helpers.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

void StoreRelaxed(uint32_t& field, uint32_t value)
{
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

uint32_t QLyrs(const QelH264EncSLyrCfg& cfg)
{
    // A count of 0 still stands for one quality layer.
    return cfg.numQLyrs == 0 ? 1u : cfg.numQLyrs;
}

// Store into sLyrCfg[s].tLyrCfg[t] under the lock, marking the change.
template <typename F> QelH264Status SetTLyr(QelH264Encoder* e, uint32_t s, uint32_t t, F apply)
{
    // The limits are the array sizes, not the running layer counts, so a setting for a layer that
    // is not being coded is accepted and stored. A refused index returns before the lock and
    // leaves cfgChanged alone.
    if (s >= QEL_H264_ENC_MAX_SLYRS)
        return QEL_H264_STATUS_InvalidSpatialLayer;
    if (t >= QEL_H264_ENC_MAX_TLYRS)
        return QEL_H264_STATUS_InvalidTemporalLayer;
    Locked lock(e);
    e->cfgChanged = 1;
    apply(e->sLyrCfg[s].tLyrCfg[t]);
    return kOk;
}

template <typename F> auto GetTLyr(QelH264Encoder* e, uint32_t s, uint32_t t, F read)
{
    // Indices are used as given, so callers must pass s and t within the array sizes. The result
    // is formed before the lock is released, and the readers here return plain values, not
    // references into the record.
    Locked lock(e);
    return read(e->sLyrCfg[s].tLyrCfg[t]);
}

template <typename F> auto GetCfg(QelH264Encoder* e, F read)
{
    Locked lock(e);
    return read(e->cfg);
}

template <typename F> QelH264Status SetCfg(QelH264Encoder* e, F apply)
{
    // Marks the configuration as changed even when apply stores the value already there. Setters
    // that care about this compare first and take the lock themselves.
    Locked lock(e);
    e->cfgChanged = 1;
    apply(e->cfg);
    return kOk;
}

void WarnQpSpread(uint32_t s, uint32_t q, const QelRateController& rc)
{
    // A range of 20 to 30 has spread 10 and warns, while 15 to 37 has spread 22 and does not.
    const uint32_t spread = rc.qpMax - rc.qpMin;
    if (spread < kGdQpSpread)
        QEL_LOG_WARNING(QelLogH264EncoderSettings,
                        "sLyr = %u QLyr = %u, maxQP - minQP = %u < %u; Graceful Degradation might "
                        "not work properly.",
                        unsigned(s), unsigned(q), unsigned(spread), unsigned(kGdQpSpread));
}

// Counts up to the first null pointer, and a null list counts as 0. With a limit of n the function
// may read n elements, so a shorter list must end in null.
uint32_t CountLayers(const QelH264EncSLyrCfg* const* sLyrCfgs, uint32_t limit)
{
    uint32_t n = 0;
    while (sLyrCfgs != nullptr && n < limit && sLyrCfgs[n] != nullptr)
        ++n;
    return n;
}

bool NeedsRebuild(const QelH264Encoder* e, const QelH264EncCfg& c, uint32_t n)
{
    // Must run while e->cfg still holds the old values, since a field already copied would compare
    // equal. A setting missing from this comparison is treated as one the running layers can take,
    // so a new field that affects how layers are built belongs here.
    const QelH264EncCfg& o = e->cfg;
    return c.maxThreads != o.maxThreads || c.width != o.width || c.height != o.height ||
           c.synthetic != o.synthetic || c.decLoopMode != o.decLoopMode || c.allRef != o.allRef ||
           c.idrPicId1BitPrec != o.idrPicId1BitPrec || c.sarWidth != o.sarWidth ||
           c.sarHeight != o.sarHeight || c.activeCodecVersion != o.activeCodecVersion ||
           n != e->numSLyrs;
}

// Takes what the running layers can take without a rebuild; false when a
// layer's structure or entropy coder changed.
bool UpdateLayersInPlace(QelH264Encoder* e, const QelH264EncSLyrCfg* const* sLyrCfgs)
{
    // The new list has exactly this many layers, because NeedsRebuild has already turned a
    // different count into a rebuild.
    for (uint32_t s = 0; s < e->numSLyrs; ++s)
    {
        const QelH264EncSLyrCfg& n = *sLyrCfgs[s];
        QelH264EncSLyrCfg& o = e->sLyrCfg[s];
        // Structure is compared before anything of this layer is written. A false return can still
        // leave earlier layers updated, which does no harm because Rebuild then assigns every
        // record again from the same list.
        if (n.sMode != o.sMode || n.numQLyrs != o.numQLyrs || n.tMode != o.tMode)
            return false;
        o.transformSelection = n.transformSelection;
        for (uint32_t q = 0; q < n.numQLyrs && q < QEL_H264_ENC_MAX_QLYRS; ++q)
        {
            WarnQpSpread(s, q, n.qLyrCfg[q].rateController);
            if (n.qLyrCfg[q].ecMode != o.qLyrCfg[q].ecMode)
                return false;
            // The rate controller, new-block enhancer and deblocking flag are what a running
            // quality layer takes over; other fields of its record keep their old values on this
            // path.
            QelRateControllerAssign(&o.qLyrCfg[q].rateController, &n.qLyrCfg[q].rateController);
            o.qLyrCfg[q].newBlockQualityEnhancer = n.qLyrCfg[q].newBlockQualityEnhancer;
            o.qLyrCfg[q].dblkOffsetEnabled = n.qLyrCfg[q].dblkOffsetEnabled;
        }
        // Temporal mode 0 still codes temporal layer 0 from its record.
        const uint32_t numTLyrs = QelH264EncSLyrCfgGetNumTLyrs(&n);
        // Just the temporal layers in use are copied. Records above them keep what they had,
        // unlike in a rebuild, which assigns the whole layer record.
        for (uint32_t t = 0; t < (numTLyrs == 0 ? 1 : numTLyrs) && t < QEL_H264_ENC_MAX_TLYRS; ++t)
            QelH264EncTLyrCfgAssign(&o.tLyrCfg[t], &n.tLyrCfg[t]);
    }
    return true;
}

// Rebuilt layers start graceful degradation afresh from the stream record.
void ResetGd(QelH264Encoder* e)
{
    QelGd* gd = e->gd;
    const QelGdCfg& c = e->cfg.gd;
    // The reset comes first, so the switch, levels and thresholds set below are not wiped by it.
    QelGdReset_(gd);
    gd->on = c.on;
    QelGdSetLowestTemporalLevel_(gd, c.lowestTemporalLevel);
    for (uint32_t t = 0; t < 4; ++t)
    {
        QelGdSetDropOneLevelQpThresh_(gd, t, int32_t(c.dropOneLevelQpThresh[t]));
        QelGdSetDropTwoLevelsQpThresh_(gd, t, int32_t(c.dropTwoLevelsQpThresh[t]));
        QelGdSetQpLowerThresh_(gd, t, int32_t(c.qpLowerThresh[t]));
    }
    QelGdResetResolutionChangeStat_(gd);
    // Read after the layers were built, so this is the new count. It must be at least 1 when
    // efficient coding is on, because n - 1 is then used as an index.
    const uint32_t n = e->numSQLyrs;
    const bool efficient = gd->on && e->cfg.efficientEnhLyrCoding == 1;
    // Both limits start at 0 for every layer; afterwards just the topmost one may change. With
    // three layers and efficient coding off, layer 2 gets lowest level 1 and layers 0 and 1 stay
    // at 0.
    for (uint32_t k = 0; k < n; ++k)
    {
        QelGdSetLowestSpatialLevel_(gd, k, 0);
        QelGdSetHighestSpatialLevel_(gd, k, 0);
    }
    if (efficient)
        QelGdSetHighestSpatialLevel_(gd, n - 1, 1);
    else if (n >= 2)
        QelGdSetLowestSpatialLevel_(gd, n - 1, 1);
}

QelH264Status Rebuild(QelH264Encoder* e, const QelH264EncCfg* cfg,
                      const QelH264EncSLyrCfg* const* sLyrCfgs, uint32_t n)
{
    // The old layers go first, while e->cfg and numSLyrs still describe them.
    QelH264EncoderTearDownLayers_(e);
    QelH264EncCfgAssign(&e->cfg, cfg);
    for (uint32_t s = 0; s < n; ++s)
    {
        for (uint32_t q = 0; q < QEL_H264_ENC_MAX_QLYRS; ++q)
        {
            // The layer rate returns to 200 kbps and a waiting request is dropped, so callers that
            // set layer rates have to set them again after a rebuild.
            e->sqLyrRate[s][q] = 200;
            StoreRelaxed(e->sqLyrRateRequest[s][q], 0);
        }
        // Records below the old count are already constructed and can be assigned; those above it
        // must be constructed. Going from 2 to 3 layers assigns 0 and 1 and constructs 2.
        if (s < e->numSLyrs)
            QelH264EncSLyrCfgAssign(&e->sLyrCfg[s], sLyrCfgs[s]);
        else
            QelH264EncSLyrCfgConstructCopy(&e->sLyrCfg[s], sLyrCfgs[s]);
    }
    // The opposite case: going from 3 to 1 layers destructs records 1 and 2.
    for (uint32_t s = n; s < e->numSLyrs; ++s)
        QelH264EncSLyrCfgDestruct(&e->sLyrCfg[s]);
    // Changed only after both loops, which need the old count to tell constructed records from raw
    // ones.
    e->numSLyrs = n;
    // Brings the latest frame rate and stream rate into the encoder before the new layers are
    // built.
    QelH264EncoderTakeRuntimeSettings_(e);
    const QelH264Status status = QelH264EncoderBuildLayers_(e);
    // Kept in the encoder as well as returned. On failure the new configuration is already in
    // place, but no IDR is forced and graceful degradation is not reset.
    e->constructionStatus = status;
    if (status != kOk)
        return status;
    // The new layers have no earlier pictures to predict from, so the next frame has to be an IDR.
    e->forceIdr = 1;
    ResetGd(e);
    e->cfgChanged = 1;
    return kOk;
}

// Rate controllers given without a share get the default ones.
void DefaultRatios(QelH264Encoder* e)
{
    for (uint32_t s = 0; s < e->numSLyrs; ++s)
        for (uint32_t q = 0; q < QLyrs(e->sLyrCfg[s]) && q < QEL_H264_ENC_MAX_QLYRS; ++q)
        {
            // A ratio of 0 counts as "not given" and can therefore not be configured on purpose.
            // The base gets 100 and every other layer 200; ratios that are set stay.
            QelRateController& rc = e->sLyrCfg[s].qLyrCfg[q].rateController;
            if (rc.bitRateRatio == 0)
                rc.bitRateRatio = s == 0 && q == 0 ? 100 : 200;
        }
}

// One of the GD configuration's per-level QP thresholds, under the lock; an
// unknown level or encoder is ignored.
QelH264Status SetGdQpThresh(QelH264Encoder* encoder, uint32_t (QelGdCfg::*thresholds)[4],
                            uint32_t level, uint32_t qp)
{
    // The member pointer selects which of the three threshold arrays is written. This changes the
    // configuration record alone; ResetGd carries the values into the running degradation state
    // when layers are rebuilt.
    if (encoder != nullptr && level < 4)
    {
        Locked lock(encoder);
        (encoder->cfg.gd.*thresholds)[level] = qp;
    }
    return kOk;
}

} // namespace

void QelH264EncoderTakeRuntimeSettings_(QelH264Encoder* e)
{
    // Frame rate and stream rate are lasting settings that are read again each time. Layer rates
    // are one-time requests, cleared once taken.
    e->fps = LoadRelaxed(e->fpsSetting);
    e->rate = LoadRelaxed(e->rateSetting);
    for (uint32_t s = 0; s < QEL_H264_ENC_MAX_SLYRS; ++s)
        for (uint32_t q = 0; q < QEL_H264_ENC_MAX_QLYRS; ++q)
        {
            // Reading and clearing in one step matters: with a separate load and store, a request
            // made by another thread between the two would be erased unseen.
            const uint32_t kbps = std::atomic_ref<uint32_t>(e->sqLyrRateRequest[s][q])
                                      .exchange(0, std::memory_order_relaxed);
            // Zero means no request is waiting, so the layer keeps its present rate.
            // QelH264EncoderSetSQLyrRate refuses 0 for the same reason.
            if (kbps != 0)
                e->sqLyrRate[s][q] = kbps;
        }
}

// ---------------------------------------------------------------- whole configuration

QelH264Status QelH264EncoderGetEncCfg(QelH264Encoder* encoder, QelH264EncCfg* out)
{
    Locked lock(encoder);
    // Constructs the copy in out rather than assigning to it, so out should not already hold a
    // constructed record.
    return QelH264EncCfgConstructCopy(out, &encoder->cfg) != nullptr ? kOk
                                                                     : QEL_H264_STATUS_GeneralError;
}

QelH264Status QelH264EncoderGetEncSLyrCfgs(QelH264Encoder* encoder, QelH264EncSLyrCfg* outArray)
{
    Locked lock(encoder);
    // Writes one record per running spatial layer, so outArray must have room for numSLyrs of
    // them, and the records are constructed here.
    for (uint32_t s = 0; s < encoder->numSLyrs; ++s)
        QelH264EncSLyrCfgConstructCopy(&outArray[s], &encoder->sLyrCfg[s]);
    return kOk;
}

QelH264Status QelH264EncoderSetEncCfgs(QelH264Encoder* encoder, const QelH264EncCfg* encCfg,
                                       const QelH264EncSLyrCfg* const* sLyrCfgs, bool* restarted)
{
    // Tested before the lock, which would dereference the encoder.
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidCodec;
    QelH264Encoder* e = encoder;
    Locked lock(e);
    // Cleared ahead of the checks, so after a refusal the caller reads false and not an old value.
    if (restarted != nullptr)
        *restarted = false;
    if (encCfg == nullptr)
        return QEL_H264_STATUS_InvalidValue;
    // Version 3 is the highest accepted, the same number QelH264EncoderGetCodecVersion reports.
    if (encCfg->activeCodecVersion > 3)
        return QEL_H264_STATUS_UnsupportedCodecVersion;
    // Refuse layer records that could not be built before anything is taken
    // over: a refused call leaves the running encoder exactly as it was (and
    // an encoder left without layers would refuse every frame).
    const uint32_t n = CountLayers(sLyrCfgs, QEL_H264_ENC_MAX_SLYRS);
    // An empty list is refused, so a call cannot be used to change stream settings alone; pass the
    // current layer records along.
    if (n == 0)
        return QEL_H264_STATUS_InvalidValue;
    for (uint32_t s = 0; s < n; ++s)
    {
        if (sLyrCfgs[s]->numQLyrs > QEL_H264_ENC_MAX_QLYRS)
            return QEL_H264_STATUS_InvalidQualityLayer;
        // Spatial layers above the base must have sMode 1; the base layer's mode is not tested
        // here.
        if (s > 0 && sLyrCfgs[s]->sMode != 1)
            return QEL_H264_STATUS_InvalidSize;
    }
    // None of the fields taken here is compared by NeedsRebuild, so storing them early cannot hide
    // a change that needs new layers.
    e->cfg.annexB = encCfg->annexB;
    QelTFilterAssign(&e->cfg.tFilter, &encCfg->tFilter);
    e->cfg.multiRefFrames = encCfg->multiRefFrames;
    QelBkgRefreshAssign(&e->cfg.bkgRefresh, &encCfg->bkgRefresh);
    e->cfg.ageBasedEncodingMode = encCfg->ageBasedEncodingMode;
    e->cfgChanged = 1;

    // Looks one entry past the maximum, so the list needs a null after its last layer even when
    // all QEL_H264_ENC_MAX_SLYRS are used. A longer list counts as one more than can run, which
    // forces a rebuild with the first n layers.
    const uint32_t counted = CountLayers(sLyrCfgs, QEL_H264_ENC_MAX_SLYRS + 1);
    bool rebuild = NeedsRebuild(e, *encCfg, counted);
    if (!rebuild)
    {
        QelH264EncCfgAssign(&e->cfg, encCfg);
        // The stream record is taken over before the layers are tried. If a layer refuses, Rebuild
        // assigns the same stream record again, so both routes end with the same settings.
        rebuild = !UpdateLayersInPlace(e, sLyrCfgs);
    }
    if (rebuild)
    {
        const QelH264Status status = Rebuild(e, encCfg, sLyrCfgs, n);
        // A failed rebuild returns with restarted still false, so the caller has to look at the
        // status and not just the flag.
        if (status != kOk)
            return status;
        if (restarted != nullptr)
            *restarted = true;
    }
    // Runs after either route, because both may have copied in rate controllers with a ratio of 0.
    DefaultRatios(e);
    QelOperatingModeAssign(&e->cfg.operatingMode, &encCfg->operatingMode);
    return kOk;
}

// ---------------------------------------------------------------- stream settings

QelH264Status QelH264EncoderSetTFilter(QelH264Encoder* encoder, const QelTFilter* tFilter)
{
    return SetCfg(encoder, [&](QelH264EncCfg& c) { QelH264EncCfgSetTFilter(&c, tFilter); });
}

QelH264Status QelH264EncoderTFilterSetOn(QelH264Encoder* encoder, bool on)
{
    return SetCfg(encoder, [&](QelH264EncCfg& c) { QelH264EncCfgTFilterSetOn(&c, on); });
}

QelH264Status QelH264EncoderTFilterSetThresh(QelH264Encoder* encoder, uint16_t blkThreshY,
                                             uint16_t blkThreshC, uint8_t threshBkgY,
                                             uint8_t threshBkgC, uint8_t threshNonBkgY,
                                             uint8_t threshNonBkgC)
{
    return SetCfg(encoder,
                  [&](QelH264EncCfg& c)
                  {
                      QelH264EncCfgTFilterSetThresh(&c, blkThreshY, blkThreshC, threshBkgY,
                                                    threshBkgC, threshNonBkgY, threshNonBkgC);
                  });
}

QelH264Status QelH264EncoderTFilterSetBkgRequirement(QelH264Encoder* encoder, int32_t threshold,
                                                     uint8_t y, uint8_t u, uint8_t v)
{
    return SetCfg(encoder, [&](QelH264EncCfg& c)
                  { QelH264EncCfgTFilterSetBkgRequirement(&c, threshold, y, u, v); });
}

QelH264Status QelH264EncoderSetMultiRefFrames(QelH264Encoder* encoder, bool on)
{
    // Flags are stored as 0 or 1, and the getters turn them back into bool by testing for nonzero.
    return SetCfg(encoder, [&](QelH264EncCfg& c) { c.multiRefFrames = on ? 1 : 0; });
}

QelH264Status QelH264EncoderSetBkgRefresh(QelH264Encoder* encoder, const QelBkgRefresh* refresh)
{
    return SetCfg(encoder, [&](QelH264EncCfg& c) { QelBkgRefreshAssign(&c.bkgRefresh, refresh); });
}

QelH264Status QelH264EncoderSetBkgRefreshQpStep(QelH264Encoder* encoder, uint32_t step)
{
    Locked lock(encoder);
    // cfgChanged is raised only for a real change, so repeating the same step costs nothing. It is
    // never cleared here, since an earlier setter may have raised it.
    if (encoder->cfg.bkgRefresh.qpStep != step)
        encoder->cfgChanged = 1;
    encoder->cfg.bkgRefresh.qpStep = step;
    return kOk;
}

QelH264Status QelH264EncoderSetBkgRefreshMinQp(QelH264Encoder* encoder, uint32_t qp)
{
    Locked lock(encoder);
    if (encoder->cfg.bkgRefresh.minQp != qp)
        encoder->cfgChanged = 1;
    encoder->cfg.bkgRefresh.minQp = qp;
    return kOk;
}

QelH264Status QelH264EncoderSetGdOn(QelH264Encoder* encoder, bool on)
{
    Locked lock(encoder);
    // The stored flag is an integer, so it is reduced to a bool before the comparison; a stored 2
    // and true count as equal.
    if ((encoder->cfg.gd.on != 0) != on)
        encoder->cfgChanged = 1;
    encoder->cfg.gd.on = on ? 1 : 0;
    return kOk;
}

QelH264Status QelH264EncoderSetAgeBasedEncodingMode(QelH264Encoder* encoder, uint32_t mode)
{
    Locked lock(encoder);
    // Takes the mode unchecked and, unlike the neighbouring setters, without raising cfgChanged.
    encoder->cfg.ageBasedEncodingMode = mode;
    return kOk;
}

// ---------------------------------------------------------------- layer settings

QelH264Status QelH264EncoderSetQpDelta(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                       int32_t delta)
{
    return SetTLyr(encoder, s, t, [&](QelH264EncTLyrCfg& c) { c.qpDelta = delta; });
}

QelH264Status QelH264EncoderSetISkipMode(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                         uint32_t mode)
{
    return SetTLyr(encoder, s, t, [&](QelH264EncTLyrCfg& c) { c.iSkipMode = mode; });
}

QelH264Status QelH264EncoderSetICodingMode(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                           uint32_t mode)
{
    return SetTLyr(encoder, s, t, [&](QelH264EncTLyrCfg& c) { c.iCodingMode = mode; });
}

QelH264Status QelH264EncoderMeCfgSetMethod(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                           uint32_t method)
{
    return SetTLyr(encoder, s, t, [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.method = method; });
}

QelH264Status QelH264EncoderMeCfgSetAccuracyMode(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                                 uint32_t mode)
{
    return SetTLyr(encoder, s, t, [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.accuracyMode = mode; });
}

QelH264Status QelH264EncoderMeCfgSetSearchRange(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                                uint32_t x, uint32_t y)
{
    // Both directions are stored under one lock, so an encode call cannot see a new horizontal
    // range with the old vertical one.
    return SetTLyr(encoder, s, t,
                   [&](QelH264EncTLyrCfg& c)
                   {
                       c.meCfg.basic.searchRangeX = x;
                       c.meCfg.basic.searchRangeY = y;
                   });
}

QelH264Status QelH264EncoderMeCfgSetEarlyExitOn(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                                bool on)
{
    return SetTLyr(encoder, s, t,
                   [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.earlyExit = on ? 1 : 0; });
}

QelH264Status QelH264EncoderMeCfgSetEarlySkipOn(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                                bool on)
{
    return SetTLyr(encoder, s, t,
                   [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.earlySkip = on ? 1 : 0; });
}

QelH264Status QelH264EncoderMeCfgSetIsSearchBackgroundOn(QelH264Encoder* encoder, uint32_t s,
                                                         uint32_t t, bool on)
{
    return SetTLyr(encoder, s, t,
                   [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.searchBackground = on ? 1 : 0; });
}

QelH264Status QelH264EncoderMeCfgSetCoefficientZeroingOn(QelH264Encoder* encoder, uint32_t s,
                                                         uint32_t t, bool on)
{
    return SetTLyr(encoder, s, t,
                   [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.coeffZeroing = on ? 1 : 0; });
}

QelH264Status QelH264EncoderMeCfgSetNonSqrBlkMode(QelH264Encoder* encoder, uint32_t s, uint32_t t,
                                                  uint32_t mode)
{
    // The number is stored without a range check, as are the other modes passed to SetTLyr, so
    // callers are responsible for valid values.
    return SetTLyr(encoder, s, t,
                   [&](QelH264EncTLyrCfg& c) { c.meCfg.basic.nonSqrBlkMode = mode; });
}

QelH264Status QelH264EncoderMeCfgSet4x4(QelH264Encoder* encoder, uint32_t s, uint32_t t, bool on)
{
    return SetTLyr(encoder, s, t, [&](QelH264EncTLyrCfg& c) { c.meCfg.me4x4 = on ? 1 : 0; });
}

// The first index runs over spatial and quality layers together, not over spatial layers alone.
// The value is kept beside the configuration record and so is not part of what
// QelH264EncoderGetEncCfg returns.
QelH264Status QelH264EncoderSetPacketOverhead(QelH264Encoder* encoder, uint32_t sqLayer,
                                              uint32_t tLayer, uint32_t bytes)
{
    if (sqLayer >= QEL_H264_ENC_MAX_SQLYRS)
        return QEL_H264_STATUS_InvalidSpatialLayer;
    if (tLayer >= QEL_H264_ENC_MAX_TLYRS)
        return QEL_H264_STATUS_InvalidTemporalLayer;
    Locked lock(encoder);
    encoder->cfgChanged = 1;
    encoder->packetOverhead[sqLayer][tLayer] = bytes;
    return kOk;
}

QelH264Status QelH264EncoderSetQp(QelH264Encoder* encoder, uint32_t spatialLayer,
                                  uint32_t qualityLayer, uint32_t minQp, uint32_t maxQp)
{
    if (spatialLayer >= QEL_H264_ENC_MAX_SLYRS)
        return QEL_H264_STATUS_InvalidSpatialLayer;
    // Quality layer 0 is the one whose QP range can be set here; another index is an error and not
    // a silent no-op.
    if (qualityLayer != 0)
        return QEL_H264_STATUS_InvalidQualityLayer;
    Locked lock(encoder);
    encoder->cfgChanged = 1;
    // Asking for 20 to 30 logs the warning and is still passed on; the decision to refuse rests
    // with QelRateControllerSetQp.
    const uint32_t spread = maxQp - minQp;
    if (spread < kGdQpSpread)
        QEL_LOG_WARNING(QelLogH264EncoderSettings,
                        "maxQP - minQP = %u < %u; Graceful Degradation might not work properly.",
                        unsigned(spread), unsigned(kGdQpSpread));
    QelRateController* rc = &encoder->sLyrCfg[spatialLayer].qLyrCfg[0].rateController;
    // The initial QP is handed back unchanged, so this call moves only the limits. Whatever error
    // the rate controller reports reaches the caller as InvalidValue.
    return QelRateControllerSetQp(rc, rc->qpInit, minQp, maxQp) == kOk
               ? kOk
               : QEL_H264_STATUS_InvalidValue;
}

// ---------------------------------------------------------------- unlocked settings

QelH264Status QelH264EncoderSetFps(QelH264Encoder* encoder, uint32_t fps)
{
    if (fps == 0)
        return QEL_H264_STATUS_InvalidValue;
    // A rate above kMaxFps leaves the old setting in place, yet the call reports success. 122 is
    // stored, 123 is ignored, and 0 is an error.
    if (fps <= kMaxFps)
        StoreRelaxed(encoder->fpsSetting, fps);
    return kOk;
}

QelH264Status QelH264EncoderSetRate(QelH264Encoder* encoder, uint32_t kbps)
{
    if (kbps == 0)
        return QEL_H264_STATUS_InvalidValue;
    // Takes effect when QelH264EncoderTakeRuntimeSettings_ next copies it into e->rate; until then
    // the encoder works with the old rate.
    StoreRelaxed(encoder->rateSetting, kbps);
    return kOk;
}

QelH264Status QelH264EncoderSetSQLyrRate(QelH264Encoder* encoder, uint8_t spatialLayer,
                                         uint8_t qualityLayer, uint32_t kbps)
{
    if (spatialLayer >= QEL_H264_ENC_MAX_SLYRS)
        return QEL_H264_STATUS_InvalidSpatialLayer;
    if (qualityLayer >= QEL_H264_ENC_MAX_QLYRS)
        return QEL_H264_STATUS_InvalidQualityLayer;
    if (kbps == 0)
        return QEL_H264_STATUS_InvalidValue;
    // Left as a request in its own slot. A second call before the driver collects it replaces the
    // first, so the last value wins.
    StoreRelaxed(encoder->sqLyrRateRequest[spatialLayer][qualityLayer], kbps);
    return kOk;
}

QelH264Status QelH264EncoderSetGdLowestTemporalLevel(QelH264Encoder* encoder, uint32_t level)
{
    // Checked before the encoder pointer, so a bad level is logged even when the encoder is null.
    if (level > 3)
    {
        QEL_LOG_WARNING(QelLogH264EncoderSts,
                        "QelH264EncoderSetGdLowestTemporalLevel : temporal level not valid l = %d",
                        int(level));
        return QEL_H264_STATUS_InvalidValue;
    }
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidValue;
    Locked lock(encoder);
    // Stored in the configuration record, from which ResetGd passes it on when the layers are
    // rebuilt.
    encoder->cfg.gd.lowestTemporalLevel = level;
    return kOk;
}

QelH264Status QelH264EncoderSetGdDropOneLevelQpThresh_(QelH264Encoder* encoder, uint32_t level,
                                                       uint32_t qp)
{
    // A level of 4 or more is ignored and the result is still success, so the return value does
    // not confirm that the threshold was stored.
    return SetGdQpThresh(encoder, &QelGdCfg::dropOneLevelQpThresh, level, qp);
}

QelH264Status QelH264EncoderSetGdDropTwoLevelsQpThresh_(QelH264Encoder* encoder, uint32_t level,
                                                        uint32_t qp)
{
    return SetGdQpThresh(encoder, &QelGdCfg::dropTwoLevelsQpThresh, level, qp);
}

QelH264Status QelH264EncoderSetGdQpLowerThresh_(QelH264Encoder* encoder, uint32_t level,
                                                uint32_t qp)
{
    return SetGdQpThresh(encoder, &QelGdCfg::qpLowerThresh, level, qp);
}

QelH264Status QelH264EncoderSetGdLowestSpatialLevel_(QelH264Encoder* encoder, uint32_t sqLyr,
                                                     uint32_t level)
{
    Locked lock(encoder);
    // The layer is checked against the running count under the lock, because a rebuild may change
    // that count.
    if (level > 2 || sqLyr >= encoder->numSQLyrs)
        return QEL_H264_STATUS_InvalidValue;
    // Acts on the running degradation state and not on the configuration, so a rebuild replaces
    // the value with the one ResetGd chooses.
    QelGdSetLowestSpatialLevel_(encoder->gd, sqLyr, level);
    return kOk;
}

QelH264Status QelH264EncoderSetIMbWalkRefreshPeriod(QelH264Encoder* encoder, uint32_t period)
{
    Locked lock(encoder);
    // The period depends on the number of macroblocks in the base layer, so that layer has to
    // exist first.
    if (encoder->numSQLyrs == 0 || encoder->sqLyrData[0] == nullptr)
        return QEL_H264_STATUS_GeneralError;
    QelH264EncSLyrData* base = encoder->sqLyrData[0];
    // The helper's result, not the requested period, is kept, both in the encoder and in the base
    // layer, so the two agree. QelH264EncoderGetIMbWalkRefreshPeriod may therefore return
    // something other than what was asked for.
    encoder->iMbWalkRefreshPeriod = QelH264EncSLyrDataSetIMbRefreshPeriod_(base->numMbs, period);
    base->iMbRefreshPeriod = encoder->iMbWalkRefreshPeriod;
    return kOk;
}

QelH264Status QelH264EncoderSetIMbWalkRefresh(QelH264Encoder* encoder, bool on)
{
    Locked lock(encoder);
    // Calls a function that takes the same mutex again on this thread, so it depends on a mutex
    // that its owner can lock repeatedly. Switching on uses period 50 and switching off uses 0.
    const QelH264Status status = QelH264EncoderSetIMbWalkRefreshPeriod(encoder, on ? 50 : 0);
    // The flag is stored even when setting the period failed; the getter also asks for a nonzero
    // period before it reports the refresh as on.
    encoder->iMbWalkRefresh = on ? 1 : 0;
    return status;
}

QelH264Status QelH264EncoderUseInvTrans4x4WithErr(QelH264Encoder* encoder)
{
    Locked lock(encoder);
    QelH264EncoderSelectInvTrans4x4_(encoder, false);
    return kOk;
}

// ---------------------------------------------------------------- other locked settings

QelH264Status QelH264EncoderSetEfficientEnhLyrCoding(QelH264Encoder* encoder, uint32_t mode)
{
    Locked lock(encoder);
    // Stored before the layer check, so the mode is remembered even when the call fails for lack
    // of layers, and ResetGd reads it at the next rebuild.
    encoder->cfg.efficientEnhLyrCoding = mode;
    if (encoder->numSQLyrs == 0)
        return QEL_H264_STATUS_InvalidValue;
    // Applies to the topmost layer. The zero test above keeps numSQLyrs - 1 from wrapping around.
    return QelH264EncoderSetGdHighestSpatialLevel_(encoder, encoder->numSQLyrs - 1,
                                                   mode != 0 ? 1 : 0);
}

QelH264Status QelH264EncoderSetRcAtbaTl0MaxRatio_(QelH264Encoder* encoder, uint32_t sqLayer,
                                                  uint32_t ratio)
{
    if (sqLayer >= QEL_H264_ENC_MAX_SQLYRS)
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    Locked lock(encoder);
    // The first test protects the array index and needs no lock. This one asks whether the layer
    // is running with a rate controller, which can change with a rebuild and so must be done under
    // the lock.
    if (sqLayer >= encoder->numSQLyrs || encoder->rc[sqLayer] == nullptr)
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    return QelH264Status(QelRCSetAtbaTl0MaxRatio_(encoder->rc[sqLayer], ratio));
}

void QelH264EncoderSetGetPacketOverheadCallback(QelH264Encoder* encoder,
                                                QelH264EncPacketOverheadFn callback)
{
    Locked lock(encoder);
    // Swapped under the lock, so one encode call works with a single callback from start to end.
    encoder->packetOverheadCb = callback;
}

QelH264Status QelH264EncoderResetTl0FrameIdxOnIdr(QelH264Encoder* encoder, bool on)
{
    Locked lock(encoder);
    encoder->resetTl0FrameIdxOnIdr = on ? 1 : 0;
    return kOk;
}

// ---------------------------------------------------------------- locked getters

bool QelH264EncoderIsSynthetic(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.synthetic != 0; });
}

uint32_t QelH264EncoderGetDecLoopMode(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.decLoopMode; });
}

bool QelH264EncoderIsAllRef(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.allRef != 0; });
}

bool QelH264EncoderIsAnnexB(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.annexB != 0; });
}

bool QelH264EncoderIdrPicId1BitPrec(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.idrPicId1BitPrec != 0; });
}

bool QelH264EncoderIsMultiRefFrames(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.multiRefFrames != 0; });
}

bool QelH264EncoderTFilterIsOn(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.tFilter.on != 0; });
}

uint32_t QelH264EncoderGetBkgRefreshQpStep(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.bkgRefresh.qpStep; });
}

uint32_t QelH264EncoderGetBkgRefreshMinQp(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.bkgRefresh.minQp; });
}

bool QelH264EncoderGetGdOn(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.gd.on != 0; });
}

uint32_t QelH264EncoderGetAgeBasedEncodingMode(QelH264Encoder* encoder)
{
    return GetCfg(encoder, [](const QelH264EncCfg& c) { return c.ageBasedEncodingMode; });
}

uint32_t QelH264EncoderGetRate(QelH264Encoder* encoder)
{
    // Returns the latest setting, which may be newer than the rate the current frame is coded
    // with.
    return LoadRelaxed(encoder->rateSetting);
}

uint32_t QelH264EncoderGetSQLyrRate(QelH264Encoder* encoder, uint32_t s, uint32_t q)
{
    Locked lock(encoder);
    // A waiting request wins, so a caller reads back what it just set: with 200 in use and 500
    // requested the answer is 500. The lock keeps the driver from moving the request between the
    // two reads.
    const uint32_t requested = LoadRelaxed(encoder->sqLyrRateRequest[s][q]);
    return requested != 0 ? requested : encoder->sqLyrRate[s][q];
}

uint32_t QelH264EncoderGetQpMin(QelH264Encoder* encoder, uint32_t s, uint32_t q)
{
    Locked lock(encoder);
    // Both indices are used unchecked, so they must lie within the array sizes.
    return encoder->sLyrCfg[s].qLyrCfg[q].rateController.qpMin;
}

uint32_t QelH264EncoderGetQpMax(QelH264Encoder* encoder, uint32_t s, uint32_t q)
{
    Locked lock(encoder);
    return encoder->sLyrCfg[s].qLyrCfg[q].rateController.qpMax;
}

uint32_t QelH264EncoderGetISkipMode(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t, [](const QelH264EncTLyrCfg& c) { return c.iSkipMode; });
}

uint32_t QelH264EncoderGetICodingMode(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t, [](const QelH264EncTLyrCfg& c) { return c.iCodingMode; });
}

uint32_t QelH264EncoderMeCfgGetMethod(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t, [](const QelH264EncTLyrCfg& c) { return c.meCfg.basic.method; });
}

uint32_t QelH264EncoderMeCfgGetAccuracyMode(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t,
                   [](const QelH264EncTLyrCfg& c) { return c.meCfg.basic.accuracyMode; });
}

uint32_t QelH264EncoderMeCfgGetSearchRangeX(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t,
                   [](const QelH264EncTLyrCfg& c) { return c.meCfg.basic.searchRangeX; });
}

uint32_t QelH264EncoderMeCfgGetSearchRangeY(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t,
                   [](const QelH264EncTLyrCfg& c) { return c.meCfg.basic.searchRangeY; });
}

bool QelH264EncoderMeCfgIsEarlyExitOn(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t,
                   [](const QelH264EncTLyrCfg& c) { return c.meCfg.basic.earlyExit != 0; });
}

uint32_t QelH264EncoderMeCfgGetNonSqrBlkMode(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t,
                   [](const QelH264EncTLyrCfg& c) { return c.meCfg.basic.nonSqrBlkMode; });
}

bool QelH264EncoderMeCfgIs4x4(QelH264Encoder* encoder, uint32_t s, uint32_t t)
{
    return GetTLyr(encoder, s, t, [](const QelH264EncTLyrCfg& c) { return c.meCfg.me4x4 != 0; });
}

// ---------------------------------------------------------------- unlocked getters

uint32_t QelH264EncoderGetNumSLyrs(const QelH264Encoder* encoder)
{
    // Read without the mutex, like the getters that follow, so the call does not wait for an
    // encode in progress.
    return encoder->numSLyrs;
}

uint32_t QelH264EncoderGetNumSQLyrs(const QelH264Encoder* encoder)
{
    return encoder->numSQLyrs;
}

uint32_t QelH264EncoderGetCpuProfile(const QelH264Encoder* encoder)
{
    // The profile number last put into the configuration. Single settings changed afterwards do
    // not alter it, so it does not prove that the layers still match the table row.
    return encoder->cfg.cpuProfile;
}

uint32_t QelH264EncoderGetMaxThreads(const QelH264Encoder* encoder)
{
    return encoder->cfg.maxThreads;
}

uint32_t QelH264EncoderGetNumThreadsUsed(const QelH264Encoder* encoder)
{
    return encoder->numThreads;
}

uint32_t QelH264EncoderGetNumThreadsUsedForCurrentSLyr(const QelH264Encoder* encoder)
{
    return encoder->numThreadsCurSLyr;
}

uint32_t QelH264EncoderGetWidth(const QelH264Encoder* encoder)
{
    return encoder->cfg.width;
}

uint32_t QelH264EncoderGetHeight(const QelH264Encoder* encoder)
{
    return encoder->cfg.height;
}

// Both pointers are written unconditionally and must not be null.
void QelH264EncoderGetResolution(const QelH264Encoder* encoder, uint32_t* width, uint32_t* height)
{
    *width = encoder->cfg.width;
    *height = encoder->cfg.height;
}

uint32_t QelH264EncoderGetFps(const QelH264Encoder* encoder)
{
    // An atomic read, matching the store in QelH264EncoderSetFps. After a refused or ignored rate
    // it still returns the previous one.
    return LoadRelaxed(encoder->fpsSetting);
}

uint32_t QelH264EncoderGetEfficientEnhLyrCoding(QelH264Encoder* encoder)
{
    return encoder->cfg.efficientEnhLyrCoding;
}

uint32_t QelH264EncoderGetIMbWalkRefreshPeriod(const QelH264Encoder* encoder)
{
    return encoder->iMbWalkRefreshPeriod;
}

bool QelH264EncoderGetIMbWalkRefresh(QelH264Encoder* encoder)
{
    // Needs both the switch and a nonzero period, so setting a period alone does not make this
    // true.
    return encoder->iMbWalkRefreshPeriod != 0 && encoder->iMbWalkRefresh != 0;
}

uint32_t QelH264EncoderGetTMode(QelH264Encoder* encoder, uint32_t layer)
{
    return encoder->sLyrCfg[layer].tMode;
}

const QelTFilter* QelH264EncoderGetTFilter(QelH264Encoder* encoder)
{
    // Points into the live configuration and is not a copy: later filter changes show through it,
    // and it must not be used after the encoder is gone.
    return &encoder->cfg.tFilter;
}

uint32_t QelH264EncoderGetCodecVersion()
{
    // Must stay in step with the highest activeCodecVersion that QelH264EncoderSetEncCfgs accepts.
    return 3;
}
