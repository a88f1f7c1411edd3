// CPU profiles and operating modes: two coarse controls that trade coding
// effort and bit rate against quality. A profile (0-3) sets the entropy
// coder of each quality layer and the intra and motion settings of each
// temporal layer from `cpuCfgs`; an operating mode (complexity, bit rate and
// scalability, each Low/Med/High) derives a whole configuration. Both either
// fill configuration records or reconfigure a running encoder through
// QelH264EncoderSetEncCfgs.
#include <atomic>

#include "QelH264EncCpu.h"
#include "QelH264EncoderInternal.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{
constexpr QelH264Status kOk = QEL_H264_STATUS_Success;
// One past the last row of cpuCfgs. The record fillers that update existing records take it as
// "change nothing", while QelH264EncoderGetCpuProfileCfg and QelH264EncoderSetCpuProfile refuse
// it, so an index that reaches cpuCfgs is at most 3.
constexpr uint32_t kKeepProfile = 4;
constexpr uint32_t kDefaultProfile = 1;

// One temporal layer of a profile. Every profile searches hierarchically
// with square blocks only, no early exit and no background search, sparse
// steps 2 x 2 over two hierarchical layers.
constexpr QelH264EncCpuTLyr T(int32_t iSkip, int32_t iCoding, uint32_t accuracy, uint32_t range,
                              bool earlySkip, bool coeffZeroing, uint32_t hmeRange, bool me8x8,
                              bool me4x4)
{
    // The initialisers are positional, so reordering the fields of QelBasicMeCfg or QelHMeCfg
    // would silently move these values to other settings. Each range is passed twice, which makes
    // both search windows square.
    return QelH264EncCpuTLyr{iSkip,
                             iCoding,
                             QelBasicMeCfg{2, accuracy, range, range, 0, 0, uint8_t(earlySkip), 0,
                                           uint8_t(coeffZeroing)},
                             QelHMeCfg{2, 2, hmeRange, hmeRange, 2},
                             uint8_t(me8x8),
                             uint8_t(me4x4)};
}

// Temporal layers 0 and 1 share one record, so a profile gives three temporal settings for four
// layers.
constexpr QelH264EncCpuSLyr L(int32_t ec0, int32_t ec1, QelH264EncCpuTLyr t01, QelH264EncCpuTLyr t2,
                              QelH264EncCpuTLyr t3)
{
    return QelH264EncCpuSLyr{{ec0, ec1}, {t01, t01, t2, t3}};
}

constexpr QelH264EncCpuTLyr kP0Low = T(2, 1, 2, 16, true, false, 4, true, false);
constexpr QelH264EncCpuTLyr kP0High = T(3, 1, 0, 1, true, true, 4, false, false);
constexpr QelH264EncCpuTLyr kP1Low = T(0, 1, 2, 16, true, false, 4, true, false);
// Differs from kP1T3 in the accuracy argument alone, 2 here against 1 there.
constexpr QelH264EncCpuTLyr kP1T2 = T(2, 1, 2, 8, true, true, 4, true, false);
constexpr QelH264EncCpuTLyr kP1T3 = T(2, 1, 1, 8, true, true, 4, true, false);
constexpr QelH264EncCpuTLyr kP23Low = T(0, 0, 2, 16, false, false, 8, true, true);
constexpr QelH264EncCpuTLyr kP23High = T(0, 0, 2, 8, false, true, 8, true, true);

// The level names of the operating-mode log line.
const char* LevelName(uint32_t level)
{
    static const char* const kNames[] = {"Low", "Med", "High"};
    // The bound keeps an unexpected level from indexing past the three names.
    return level < 3 ? kNames[level] : "??";
}

// Profile by complexity and bit-rate level.
constexpr uint32_t kModeProfile[3][3] = {{1, 0, 0}, {2, 1, 1}, {2, 2, 2}};

// QP thresholds of graceful degradation, copied index by index into cfg->gd. Row 0 of kGdSets
// serves the low bit rate and row 1 the other two.
struct GdThresholds
{
    uint32_t dropOne[4];
    uint32_t dropTwo[4];
    uint32_t lower[4];
};
constexpr GdThresholds kGdSets[2] = {
    {{42, 42, 43, 44}, {45, 45, 47, 49}, {34, 34, 34, 34}},
    {{37, 37, 39, 40}, {44, 44, 46, 48}, {30, 30, 30, 30}},
};

// Zero means "use the detected processor", so an architecture numbered 0 cannot be forced through
// this override.
std::atomic<int32_t> g_archForTesting{0};

int32_t Arch()
{
    // Relaxed order is enough because the number stands alone and publishes no other data.
    const int32_t arch = g_archForTesting.load(std::memory_order_relaxed);
    return arch != 0 ? arch : int32_t(QelProcessorGetArch());
}

// The profile's coding settings of quality layers [0, numQLyrs) and every
// temporal layer, and the pre-processing; structure fields stay.
void ApplyProfile(const QelH264EncCpuCfg& p, uint32_t s, QelH264EncSLyrCfg* cfg, uint32_t numQLyrs)
{
    // s indexes the table directly, so callers must keep it below QEL_H264_ENC_MAX_SLYRS.
    const QelH264EncCpuSLyr& pl = p.layer[s];
    for (uint32_t q = 0; q < numQLyrs && q < QEL_H264_ENC_MAX_QLYRS; ++q)
        cfg->qLyrCfg[q].ecMode = uint32_t(pl.ecMode[q]);
    // Every temporal layer is filled, including those the current tMode does not code, so a later
    // change to more temporal layers finds settings of the same profile.
    for (uint32_t t = 0; t < QEL_H264_ENC_MAX_TLYRS; ++t)
    {
        QelH264EncTLyrCfg& tc = cfg->tLyrCfg[t];
        const QelH264EncCpuTLyr& pt = pl.temporal[t];
        tc.iSkipMode = uint32_t(pt.iSkipMode);
        tc.iCodingMode = uint32_t(pt.iCodingMode);
        // The whole motion record is replaced, so values set one by one through the
        // QelH264EncoderMeCfgSet functions are lost when a profile is applied.
        tc.meCfg.basic = pt.basic;
        tc.meCfg.hme = pt.hme;
        tc.meCfg.me8x8 = pt.me8x8;
        tc.meCfg.me4x4 = pt.me4x4;
    }
    // The value belongs to the profile, not to the layer, so each spatial layer gets the same one.
    cfg->preprocess = uint32_t(p.preprocess);
}

uint32_t NumQLyrs(const QelH264EncSLyrCfg& cfg)
{
    return cfg.numQLyrs;
}

// The encoder's stream record and n layer records (copies of its own as
// far as it has them, defaults beyond) in one block from the allocator,
// released with the copy.
struct CfgCopy
{
    QelAllocator* allocator = nullptr;
    QelH264EncCfg cfg{};
    QelH264EncSLyrCfg* records = nullptr;
    // One slot more than the layer maximum, so the list always ends in a null pointer, which is
    // where QelH264EncoderSetEncCfgs stops counting.
    QelH264EncSLyrCfg* layers[QEL_H264_ENC_MAX_SLYRS + 1] = {};
    uint32_t count = 0;

    // False when the allocation failed.
    bool Take(QelH264Encoder* e, uint32_t n, QelAllocator* from)
    {
        // The chosen allocator is remembered because the destructor has to give the block back to
        // the same one.
        allocator = from != nullptr ? from : e->allocator;
        if (!QelH264EncAllocZeroed_(allocator, records, n))
            return false;
        count = n;
        // Held across both the stream and the layer copies, so they describe the same moment. Take
        // locks for itself, and QelH264EncoderSetCpuProfile gives up its own lock before calling
        // it.
        QelMutexLock(&e->mutex);
        QelH264EncCfgConstructCopy(&cfg, &e->cfg);
        for (uint32_t s = 0; s < n; ++s)
        {
            layers[s] = &records[s];
            // Each record is constructed before it is assigned, so the destructor can treat copied
            // and default records alike. With n = 3 and two running layers, records 0 and 1 become
            // copies and record 2 keeps the defaults.
            QelH264EncSLyrCfgConstructDefault(layers[s]);
            if (s < e->numSLyrs)
                QelH264EncSLyrCfgAssign(layers[s], &e->sLyrCfg[s]);
        }
        QelMutexUnlock(&e->mutex);
        return true;
    }

    CfgCopy() = default;
    // The object owns its block and layers points into it; a copied object would release the same
    // block twice.
    CfgCopy(const CfgCopy&) = delete;
    CfgCopy& operator=(const CfgCopy&) = delete;
    ~CfgCopy()
    {
        // cfg is constructed only after the allocation succeeded, so null records mean there is
        // nothing to destruct either.
        if (records == nullptr)
            return;
        // The records live inside the block, so they are destructed before it is freed.
        for (uint32_t s = 0; s < count; ++s)
            QelH264EncSLyrCfgDestruct(&records[s]);
        QelH264EncFree_(allocator, records, count);
        QelH264EncCfgDestruct(&cfg);
    }
};
} // namespace

// The leading two numbers of a row are profileFlag and preprocess. Profiles 2 and 3 use the same
// temporal settings and differ in the entropy coder: profile 3 has 0 throughout, while profile 2
// has 0 just for quality layer 0 of the base layer and 1 elsewhere.
const QelH264EncCpuCfg cpuCfgs[4] = {
    {0,
     0,
     {L(0, 0, kP0Low, kP0High, kP0High), L(0, 0, kP0Low, kP0High, kP0High),
      L(0, 0, kP0Low, kP0High, kP0High)}},
    {0,
     1,
     {L(0, 0, kP1Low, kP1T2, kP1T3), L(0, 0, kP1Low, kP1T2, kP1T3), L(0, 0, kP1Low, kP1T2, kP1T3)}},
    {0,
     1,
     {L(0, 1, kP23Low, kP23High, kP23High), L(1, 1, kP23Low, kP23High, kP23High),
      L(1, 1, kP23Low, kP23High, kP23High)}},
    {1,
     1,
     {L(0, 0, kP23Low, kP23High, kP23High), L(0, 0, kP23Low, kP23High, kP23High),
      L(0, 0, kP23Low, kP23High, kP23High)}},
};

// Passing 0 returns to the detected architecture. The value matters for the transform choice in
// QelH264EncCfgSetOperatingMode.
void QelH264EncoderSetArchForTesting(int32_t arch)
{
    g_archForTesting.store(arch, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- record fillers

QelH264Status QelH264EncoderGetCpuProfileCfg(int32_t encodingMode, uint32_t profile,
                                             QelH264EncSLyrCfg* outSLyrCfgs)
{
    // "Keep" is refused because the records are built from scratch and hold nothing to keep. The
    // output array needs room for QEL_H264_ENC_MAX_SLYRS records, since all of them are written.
    if (profile >= kKeepProfile || outSLyrCfgs == nullptr)
        return QEL_H264_STATUS_InvalidValue;
    const QelH264EncCpuCfg& p = cpuCfgs[profile];
    for (uint32_t s = 0; s < QEL_H264_ENC_MAX_SLYRS; ++s)
    {
        QelH264EncSLyrCfg* cfg = &outSLyrCfgs[s];
        QelH264EncSLyrCfgConstructDefault(cfg);
        cfg->sMode = 1;
        cfg->numQLyrs = 1;
        // Encoding mode 2 gets temporal mode 1, and any other value gets 4.
        cfg->tMode = encodingMode == 2 ? 1 : 4;
        cfg->transformSelection = s == 0 ? 0 : 1;
        for (QelH264EncQLyrCfg& q : cfg->qLyrCfg)
            QelH264EncQLyrCfgAssign(&q, &defaultQLyrCfg);
        for (QelH264EncTLyrCfg& t : cfg->tLyrCfg)
            QelH264EncTLyrCfgAssign(&t, &defaultTLyrCfg);
        // Comes after the default assignments, which would otherwise overwrite the profile. Both
        // quality layers receive their entropy coder although numQLyrs is 1, so raising the count
        // later needs no second pass.
        ApplyProfile(p, s, cfg, QEL_H264_ENC_MAX_QLYRS);
        if (s > 0)
            cfg->qLyrCfg[0].rateController.bitRateRatio = 200;
    }
    return kOk;
}

QelH264Status QelH264EncoderEncSLyrCfgsGetCpuProfile(QelH264EncSLyrCfg* const* sLyrCfgs,
                                                     uint32_t profile)
{
    // Profile 4 is valid here and leaves the records untouched, tMode included.
    if (profile > kKeepProfile)
        return QEL_H264_STATUS_InvalidValue;
    uint32_t n = 0;
    // The list ends at the first null pointer or at the layer maximum. A null list counts as
    // empty, which is a success without effect.
    while (sLyrCfgs != nullptr && n < QEL_H264_ENC_MAX_SLYRS && sLyrCfgs[n] != nullptr)
        ++n;
    if (profile == kKeepProfile || n == 0)
        return kOk;
    for (uint32_t s = 0; s < n; ++s)
    {
        QelH264EncSLyrCfg* cfg = sLyrCfgs[s];
        cfg->tMode = 4;
        // Set on the topmost layer when there is more than one: three layers get 0, 0, 1 and a
        // single layer gets 0.
        cfg->transformSelection = s + 1 == n && s != 0 ? 1 : 0;
        if (cfg->numQLyrs > QEL_H264_ENC_MAX_QLYRS)
        {
            QEL_LOG_WARNING(QelLogH264EncoderSts,
                            "sLyrCfg[%d] numQLyr %d is not supported, the encoder configuration "
                            "can be invalid",
                            int(s), int(cfg->numQLyrs));
            // Layers before this one already carry the profile by now, and this one has its new
            // tMode and transformSelection, so the caller should drop the records after a failure.
            return QEL_H264_STATUS_InvalidValue;
        }
        ApplyProfile(cpuCfgs[profile], s, cfg, NumQLyrs(*cfg));
    }
    return kOk;
}

QelH264Status QelH264EncoderGetDefaultEncSLyrCfgs(QelH264EncSLyrCfg* const* sLyrCfgs)
{
    return QelH264EncoderEncSLyrCfgsGetCpuProfile(sLyrCfgs, kDefaultProfile);
}

// Unlike QelH264EncoderEncSLyrCfgsGetCpuProfile, this takes a plain array and leaves tMode and
// transformSelection alone. QelH264EncCfgSetOperatingMode relies on it to lay down the base values
// it then adjusts.
QelH264Status QelH264EncoderSetCpuProfile_(uint32_t profile, QelH264EncSLyrCfg* sLyrCfgs,
                                           uint32_t count)
{
    if (profile > kKeepProfile)
        return QEL_H264_STATUS_InvalidValue;
    if (profile == kKeepProfile)
        return kOk;
    for (uint32_t s = 0; s < count && s < QEL_H264_ENC_MAX_SLYRS; ++s)
        ApplyProfile(cpuCfgs[profile], s, &sLyrCfgs[s], NumQLyrs(sLyrCfgs[s]));
    return kOk;
}

// ---------------------------------------------------------------- running encoder

QelH264Status QelH264EncoderSetCpuProfile(QelH264Encoder* encoder, int32_t, uint32_t profile,
                                          QelAllocator* allocator)
{
    if (encoder == nullptr || profile >= kKeepProfile)
        return QEL_H264_STATUS_GeneralError;
    CfgCopy copy;
    QelMutexLock(&encoder->mutex);
    const uint32_t n = encoder->numSLyrs;
    const bool active = encoder->cfg.cpuProfile == profile;
    QelMutexUnlock(&encoder->mutex);
    // Setting the active profile again does nothing, so single settings changed since then
    // survive.
    if (active)
        return kOk;
    if (!copy.Take(encoder, n, allocator))
        return QEL_H264_STATUS_GeneralError;
    for (uint32_t s = 0; s < copy.count; ++s)
        ApplyProfile(cpuCfgs[profile], s, copy.layers[s], NumQLyrs(*copy.layers[s]));
    copy.cfg.cpuProfile = profile;
    bool rebuilt = false;
    // Whether this rebuilds depends on the entropy coder. Going from profile 1 to 2 with one
    // spatial and one quality layer keeps ecMode at 0 and happens in place; with a second spatial
    // layer its ecMode goes from 0 to 1, which forces a rebuild and an IDR.
    if (QelH264EncoderSetEncCfgs(encoder, &copy.cfg, copy.layers, &rebuilt) != kOk)
        return QEL_H264_STATUS_GeneralError;
    return kOk;
}

uint32_t QelH264EncoderGetOperatingModeNumSLyrs(const QelOperatingMode* mode)
{
    const uint32_t b = mode->bitrate, s = mode->scalability;
    // At low bit rate, scalability 0, 1, 2 gives 1, 1, 2 layers; at the other rates it gives 1, 2,
    // 3. The levels are not checked here.
    return b == 0 && s >= 1 ? s : s + 1;
}

uint32_t QelH264EncoderGetOperatingModeTMode(const QelOperatingMode* mode)
{
    return mode->bitrate == 0 && mode->scalability == 0 ? 2 : 4;
}

bool QelH264EncCfgSetOperatingMode(QelH264EncCfg* cfg, QelH264EncSLyrCfg* sLyrCfgs,
                                   const QelOperatingMode* mode)
{
    const uint32_t c = mode->complexity, b = mode->bitrate, sc = mode->scalability;
    // Checked before the first write, so a refused mode leaves cfg and the layer records as they
    // were. sLyrCfgs must hold as many records as QelH264EncoderGetOperatingModeNumSLyrs returns.
    if (c > 2 || b > 2 || sc > 2)
        return false;
    const uint32_t n = QelH264EncoderGetOperatingModeNumSLyrs(mode);
    QEL_LOG_INFO(QelLogH264EncoderSettings,
                 "Changing the operating mode to : %s complexity %s rate %s scalability",
                 LevelName(c), LevelName(b), LevelName(sc));
    const bool low = b == 0;
    const uint32_t qpMin = low ? 20 : 15;
    // At low rate the ceiling falls with complexity: 44, 43, 42. The spread to qpMin is at least
    // 22 in every mode, above the 15 below which the encoder warns about graceful degradation.
    const uint32_t qpMax = low ? 44 - c : 37;
    const uint32_t lowestTl = b == 1 ? 3 : 2;
    const uint32_t decLoopMode = low || n == 1 ? 2 : 1;
    const uint8_t nonBkgThresh = low ? 5 : 2;
    const GdThresholds& gd = kGdSets[low ? 0 : 1];
    cfg->cpuProfile = kModeProfile[c][b];
    // Has to run before the loop below, which overrides the profile's entropy coder and some
    // motion flags. Search ranges, accuracy and block sizes stay as the profile set them.
    QelH264EncoderSetCpuProfile_(cfg->cpuProfile, sLyrCfgs, n);
    const uint32_t tMode = QelH264EncoderGetOperatingModeTMode(mode);
    const int32_t arch = Arch();
    for (uint32_t i = 0; i < n; ++i)
    {
        QelH264EncSLyrCfg& l = sLyrCfgs[i];
        const bool top = i + 1 == n;
        l.sMode = 1;
        l.tMode = tMode;
        // Apart from architectures 4 and 5, medium rate with scalability 2 gives 0, 0, 1 over
        // three layers. Low rate with scalability 2 gives 0, 1, and low rate with less scalability
        // has one layer, which gets 1.
        l.transformSelection = arch == 4 || arch == 5                 ? 0
                               : (sc != 0 && top) || (sc != 2 && low) ? 1
                                                                      : 0;
        QelH264EncQLyrCfg& q0 = l.qLyrCfg[0];
        // The base layer uses coder 1 at low rate with medium or high complexity, unless
        // scalability is high. Enhancement layers use it at high complexity. Quality layer 1 keeps
        // the profile's choice.
        q0.ecMode = i == 0 ? (low && c != 0 && sc != 2 ? 1 : 0) : (c == 2 && sc != 0 ? 1 : 0);
        QelRateControllerSetQp(&q0.rateController, q0.rateController.qpInit, qpMin, qpMax);
        q0.newBlockQualityEnhancer =
            low ? QelNewBlockQualityEnhancer{0, 0, 0} : QelNewBlockQualityEnhancer{100, 16, 1};
        for (uint32_t t = 0; t < QEL_H264_ENC_MAX_TLYRS; ++t)
        {
            QelBasicMeCfg& me = l.tLyrCfg[t].meCfg.basic;
            me.searchBackground = low && c == 2 ? 1 : 0;
            me.earlySkip = c == 2 && low ? 0 : 1;
            // Zeroing scattered small levels pays in every temporal layer
            // (see the spatial layer's defaults), not only in the upper two.
            me.coeffZeroing = 1;
        }
    }
    cfg->spatialFilter = low ? 2 : 1;
    cfg->decLoopMode = decLoopMode;
    if (low)
    {
        // Only these two refresh fields change at low rate, so minQp and the rest keep the
        // caller's values; the other branch resets the whole refresh record.
        cfg->bkgRefresh.qpStep = 0;
        cfg->bkgRefresh.flatBkgCleanup = 0;
        cfg->dynamicRangeOffsetY = 0;
        cfg->dynamicRangeBase128SlopeY = 115;
        cfg->dynamicRangeMinY = 0;
        cfg->dynamicRangeMaxY = 255;
    }
    else
    {
        QelBkgRefreshConstruct(&cfg->bkgRefresh);
        cfg->dynamicRangeOffsetY = cfg->dynamicRangeBase128SlopeY = 0;
        cfg->dynamicRangeMinY = cfg->dynamicRangeMaxY = 0;
    }
    cfg->avcFilterIdc3 = low && c == 2 ? 1 : 0;
    cfg->tFilter.threshNonBkgY = nonBkgThresh;
    cfg->tFilter.threshNonBkgC = nonBkgThresh;
    for (uint32_t t = 0; t < 4; ++t)
    {
        cfg->gd.dropOneLevelQpThresh[t] = gd.dropOne[t];
        cfg->gd.dropTwoLevelsQpThresh[t] = gd.dropTwo[t];
        cfg->gd.qpLowerThresh[t] = gd.lower[t];
    }
    cfg->gd.lowestTemporalLevel = lowestTl;
    QelOperatingModeAssign(&cfg->operatingMode, mode);
    return true;
}

bool QelH264EncoderSetOperatingMode(QelH264Encoder* encoder, const QelOperatingMode* mode)
{
    if (encoder == nullptr || mode == nullptr)
        return false;
    const uint32_t n = QelH264EncoderGetOperatingModeNumSLyrs(mode);
    CfgCopy copy;
    // The count is checked before Take, whose pointer list has room for no more layers. It does
    // not prove the mode valid: low rate with scalability 3 also yields three layers and is
    // refused by QelH264EncCfgSetOperatingMode below.
    if (n > QEL_H264_ENC_MAX_SLYRS || !copy.Take(encoder, n, nullptr))
        return false;
    if (!QelH264EncCfgSetOperatingMode(&copy.cfg, copy.records, mode))
        return false;
    bool rebuilt = false;
    const QelH264Status status =
        QelH264EncoderSetEncCfgs(encoder, &copy.cfg, copy.layers, &rebuilt);
    // Set only after a successful rebuild, for example when the mode changes the number of spatial
    // layers or decLoopMode. Other mode changes are taken over without an intra frame.
    if (rebuilt)
        QEL_LOG_INFO(QelLogH264EncoderSts,
                     "Intra frame generated due to new operating mode. OP = %1d %1d %1d",
                     int(mode->complexity), int(mode->bitrate), int(mode->scalability));
    return status == kOk;
}
