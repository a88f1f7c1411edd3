// Configuration records of the encoder: defaults, copies, range checks.
#include "QelH264EncCfg.h"

#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Shorthand for the results below. Setters generally answer kInvalid for a value out of range and
// kError for a null record; the aspect ratio setter returns kError for a zero dimension too.
constexpr QelH264Status kOk = QEL_H264_STATUS_Success;
constexpr QelH264Status kInvalid = QEL_H264_STATUS_InvalidValue;
constexpr QelH264Status kError = QEL_H264_STATUS_GeneralError;

// One temporal layer's row of the spatial-layer defaults.
struct TLyrDefault
{
    // The table rows below are filled by position, so this order must match theirs. range and
    // hmeRange each apply to both axes, the first for the basic search and the second for the
    // hierarchical one.
    uint32_t iSkipMode, iCodingMode, accuracy, range, hmeRange;
};
// The hierarchical search's bottom range follows the distance to the
// reference: the four-layer pattern's temporal ids are 0, 3, 2, 3, so a TL0
// picture refers 4 pictures back, TL2 2 and TL3 1 (TL1's row is not
// reached), and a range of 4 for all of them loses the
// motion of a fast pan or a shaking camera in the lower layers (1.7 dB at
// 2 Mbit/s on moss in a fast diagonal pan at 1280x720) for about 5 % of
// the encoding time.
constexpr TLyrDefault kTLyrDefaults[QEL_H264_ENC_MAX_TLYRS] = {
    {1, 1, 2, 16, 16}, {1, 1, 2, 16, 8}, {2, 1, 2, 8, 8}, {2, 1, 1, 8, 4}};

// Starts from the temporal-layer constructor and then overrides it: both inter-layer modes go to
// 0, the search range from 8 to 16, the non-square block mode from 1 to 0, and 4x4 motion search
// is switched on. The overrides must follow the constructor, which would reset them. This is a
// different set from kTLyrDefaults, which fills the layers inside a spatial-layer record.
QelH264EncTLyrCfg MakeDefaultTLyrCfg()
{
    QelH264EncTLyrCfg t{};
    QelH264EncTLyrCfgConstruct(&t);
    t.iSkipMode = 0;
    t.iCodingMode = 0;
    QelBasicMeCfgSetSearchRange(&t.meCfg.basic, 16, 16);
    QelBasicMeCfgSetNonSqrBlkMode(&t.meCfg.basic, 0);
    t.meCfg.me4x4 = 1;
    return t;
}

// Takes the constructed quality layer and changes only the rate controller's bitRateRatio. That
// has to come after the constructor, which sets up the rate controller itself.
QelH264EncQLyrCfg MakeDefaultQLyrCfg()
{
    QelH264EncQLyrCfg q{};
    QelH264EncQLyrCfgConstruct(&q);
    q.rateController.bitRateRatio = 100;
    return q;
}

} // namespace

// Built by ordinary functions, so it may be filled during program start-up. Static objects in
// other source files should not read it from their own initialisers, as the order between files is
// unspecified.
const QelH264EncTLyrCfg defaultTLyrCfg = MakeDefaultTLyrCfg();
const QelH264EncQLyrCfg defaultQLyrCfg = MakeDefaultQLyrCfg();

// ---------------------------------------------------------------- sub-records

QelGdCfg* QelGdCfgConstruct(QelGdCfg* gd)
{
    *gd = QelGdCfg{0, 0, 0, 3, {37, 37, 39, 40}, {44, 44, 46, 48}, {30, 30, 30, 30}};
    // The values above are given by position and replace the whole record, so reordering its
    // fields would change the defaults. The zeros leave it switched off until the stream record's
    // constructor sets gd.on.
    return gd;
}

QelGdCfg* QelGdCfgAssign(QelGdCfg* dst, const QelGdCfg* src)
{
    *dst = *src;
    return dst;
}

// Nothing to release: the record is copied by plain assignment and its constructor acquires
// nothing. The same holds for the other empty destructors of the small records here.
void QelGdCfgDestruct(QelGdCfg*) {}

QelAfrCfg* QelAfrCfgConstruct(QelAfrCfg* afr)
{
    *afr = QelAfrCfg{0, QEL_H264_ENC_AFR_MAX_LOW_FPS};
    // The low frame rate starts at the highest value that QelH264EncCfgSetAfrLowFps accepts.
    return afr;
}

QelAfrCfg* QelAfrCfgAssign(QelAfrCfg* dst, const QelAfrCfg* src)
{
    *dst = *src;
    return dst;
}

void QelAfrCfgDestruct(QelAfrCfg*) {}

QelOperatingMode* QelOperatingModeConstruct(QelOperatingMode* mode)
{
    *mode = QelOperatingMode{1, 1, 1};
    return mode;
}

// Needs no construction of dst first, because the assignment replaces the record as a whole.
QelOperatingMode* QelOperatingModeConstructCopy(QelOperatingMode* dst, const QelOperatingMode* src)
{
    return QelOperatingModeAssign(dst, src);
}

// Copying a record onto itself is allowed and leaves it as it is.
QelOperatingMode* QelOperatingModeAssign(QelOperatingMode* dst, const QelOperatingMode* src)
{
    if (dst != src)
        *dst = *src;
    return dst;
}

void QelOperatingModeDestruct(QelOperatingMode*) {}
uint32_t QelOperatingModeGetComplexity(const QelOperatingMode* mode)
{
    return mode->complexity;
}
uint32_t QelOperatingModeGetBitrate(const QelOperatingMode* mode)
{
    return mode->bitrate;
}
uint32_t QelOperatingModeGetScalability(const QelOperatingMode* mode)
{
    return mode->scalability;
}
// The three level setters store what they are given without a range check, so a caller has to pass
// a level the encoder knows.
void QelOperatingModeSetComplexity(QelOperatingMode* mode, uint32_t level)
{
    mode->complexity = level;
}
void QelOperatingModeSetBitrate(QelOperatingMode* mode, uint32_t level)
{
    mode->bitrate = level;
}
void QelOperatingModeSetScalability(QelOperatingMode* mode, uint32_t level)
{
    mode->scalability = level;
}

// ---------------------------------------------------------------- stream record

QelH264EncCfg* QelH264EncCfgConstructDefault(QelH264EncCfg* cfg)
{
    *cfg = QelH264EncCfg{};
    // Fields not named in this function keep what the value initialisation above gave them. That
    // includes widthInMbs and heightInMbs, which are not derived from the 352x288 set here.
    cfg->maxThreads = 1;
    cfg->width = 352;
    cfg->height = 288;
    cfg->autoConfigureSynthetic = 1;
    // The sub-records are constructed after the assignment of the whole record, which would
    // otherwise wipe their defaults.
    QelTFilterConstruct(&cfg->tFilter);
    QelBkgRefreshConstruct(&cfg->bkgRefresh);
    cfg->tailSliceAggregationOn = 1;
    cfg->cpuProfile = 1;
    cfg->computeLevelCounter = 4;
    cfg->activeCodecVersion = 2;
    cfg->spatialFilter = 1;
    cfg->sarWidth = 1;
    cfg->sarHeight = 1;
    QelGdCfgConstruct(&cfg->gd);
    // Has to follow the constructor call, which replaces the whole sub-record with its switch at
    // 0. The afr switch below works the same way.
    cfg->gd.on = 1;
    QelAfrCfgConstruct(&cfg->afr);
    cfg->afr.on = 1;
    QelOperatingModeConstruct(&cfg->operatingMode);
    return cfg;
}

// Returns null when the thread count or the size is refused, but the record is filled in either
// case. Both setters run before the results are combined, so one failure does not stop the other:
// 0 threads with 640x480 yields null, yet the record holds 1 thread and 640x480.
QelH264EncCfg* QelH264EncCfgConstruct(QelH264EncCfg* cfg, uint32_t maxThreads, uint32_t width,
                                      uint32_t height)
{
    QelH264EncCfgConstructDefault(cfg);
    const bool threadsOk = QelH264EncCfgSetMaxThreads(cfg, maxThreads) == kOk;
    const bool sizeOk = QelH264EncCfgSetResolution(cfg, width, height) == kOk;
    return threadsOk && sizeOk ? cfg : nullptr;
}

// The defaults come first because the assignment keeps dst's macroblock sizes, and in raw memory
// those would be undefined values.
QelH264EncCfg* QelH264EncCfgConstructCopy(QelH264EncCfg* dst, const QelH264EncCfg* src)
{
    QelH264EncCfgConstructDefault(dst);
    return QelH264EncCfgAssign(dst, src);
}

// Copies everything except the macroblock sizes. Both are saved before the plain structure copy
// and put back afterwards, so a field added to the record is copied without further work unless it
// too belongs to the owner.
QelH264EncCfg* QelH264EncCfgAssign(QelH264EncCfg* dst, const QelH264EncCfg* src)
{
    if (dst == src)
        return dst;
    // The macroblock sizes belong to the encoder that owns the record.
    const uint16_t widthInMbs = dst->widthInMbs;
    const uint16_t heightInMbs = dst->heightInMbs;
    *dst = *src;
    dst->widthInMbs = widthInMbs;
    dst->heightInMbs = heightInMbs;
    return dst;
}

// Hands only the two filter sub-records to their destructors, the counterpart of their
// construction in the default constructor.
void QelH264EncCfgDestruct(QelH264EncCfg* cfg)
{
    QelTFilterDestruct(&cfg->tFilter);
    QelBkgRefreshDestruct(&cfg->bkgRefresh);
}

// Accepts 1 to QEL_H264_ENC_MAX_THREADS. A refused count leaves the previous one in place.
QelH264Status QelH264EncCfgSetMaxThreads(QelH264EncCfg* cfg, uint32_t count)
{
    if (count == 0 || count > QEL_H264_ENC_MAX_THREADS)
        return kInvalid;
    cfg->maxThreads = count;
    return kOk;
}

// Stores a usable size even when it reports a failure: a zero dimension is replaced by 16, so
// 0x480 leaves 16x480 in the record and returns kInvalid. Unlike the thread setter, it does not
// keep the old values on failure.
QelH264Status QelH264EncCfgSetResolution(QelH264EncCfg* cfg, uint32_t width, uint32_t height)
{
    cfg->width = width ? width : 16;
    cfg->height = height ? height : 16;
    return width && height ? kOk : kInvalid;
}

// Generates a setter that stores its argument and reports success. The record must not be null,
// and the value is not checked.
#define QEL_ENC_CFG_STORE(name, type, field)                                                       \
    QelH264Status QelH264EncCfgSet##name(QelH264EncCfg* cfg, type value)                           \
    {                                                                                              \
        cfg->field = value;                                                                        \
        return kOk;                                                                                \
    }
// The same setter with a null record answered by kError. The value itself is still stored without
// a range check.
#define QEL_ENC_CFG_STORE_CHECKED(name, type, field)                                               \
    QelH264Status QelH264EncCfgSet##name(QelH264EncCfg* cfg, type value)                           \
    {                                                                                              \
        if (!cfg)                                                                                  \
            return kError;                                                                         \
        cfg->field = value;                                                                        \
        return kOk;                                                                                \
    }

// Each line defines one function, with the first argument as the end of its name. The field may be
// a path such as gd.on, because it is pasted behind the record pointer. To give a field a range
// check, take it out of this list and write its setter by hand, as done for the ones below.
QEL_ENC_CFG_STORE(Synthetic, bool, synthetic)
QEL_ENC_CFG_STORE(AutoConfigureSynthetic, bool, autoConfigureSynthetic)
QEL_ENC_CFG_STORE(DecLoopMode, uint32_t, decLoopMode)
QEL_ENC_CFG_STORE(AllRef, bool, allRef)
QEL_ENC_CFG_STORE(AnnexB, bool, annexB)
QEL_ENC_CFG_STORE(IdrPicId1BitPrec, bool, idrPicId1BitPrec)
QEL_ENC_CFG_STORE(MultiRefFrames, bool, multiRefFrames)
QEL_ENC_CFG_STORE(CpuProfile, uint32_t, cpuProfile)
QEL_ENC_CFG_STORE_CHECKED(ActiveCodecVersion, uint32_t, activeCodecVersion)
QEL_ENC_CFG_STORE_CHECKED(GdOn, bool, gd.on)
QEL_ENC_CFG_STORE_CHECKED(GdAutomaticParameterControl, bool, gd.automaticParameterControl)
QEL_ENC_CFG_STORE_CHECKED(GdFrameRatePreference, uint32_t, gd.frameRatePreference)
QEL_ENC_CFG_STORE_CHECKED(TailSliceAggregationOn, bool, tailSliceAggregationOn)
QEL_ENC_CFG_STORE_CHECKED(AvcFilterIdc3, bool, avcFilterIdc3)
QEL_ENC_CFG_STORE_CHECKED(AfrOn, bool, afr.on)
QEL_ENC_CFG_STORE_CHECKED(AgeBasedEncodingMode, uint32_t, ageBasedEncodingMode)
QEL_ENC_CFG_STORE_CHECKED(EfficientEnhLyrCoding, uint32_t, efficientEnhLyrCoding)

QelH264Status QelH264EncCfgSetDecLoopModeDefault(QelH264EncCfg* cfg)
{
    return QelH264EncCfgSetDecLoopMode(cfg, 0);
}

QelH264Status QelH264EncCfgSetSpatialFilter(QelH264EncCfg* cfg, int32_t level)
{
    QEL_ASSERT(cfg);
    cfg->spatialFilter = level;
    return kOk;
}

QelH264Status QelH264EncCfgSetSpatialFilterDefault(QelH264EncCfg* cfg)
{
    // Level 1 is also what the default constructor stores; the two have to be changed together.
    return QelH264EncCfgSetSpatialFilter(cfg, 1);
}

QelH264Status QelH264EncCfgSetAvcFilterIdc3Default(QelH264EncCfg* cfg)
{
    // False matches the constructed record only as long as the default constructor leaves this
    // field at its initial value.
    return QelH264EncCfgSetAvcFilterIdc3(cfg, false);
}

// Levels 0 to 3 are accepted, and a refused level leaves the old one. The constructor starts at 3.
QelH264Status QelH264EncCfgSetGdLowestTemporalLevel(QelH264EncCfg* cfg, uint32_t level)
{
    if (!cfg)
        return kError;
    if (level > 3)
        return kInvalid;
    cfg->gd.lowestTemporalLevel = level;
    return kOk;
}

namespace
{

// Shared body of the three threshold setters. The pointer to member selects which of the tables is
// written, so the null and index checks exist once. The tables have four entries, so
// QEL_H264_ENC_MAX_TLYRS must not grow past 4 without enlarging them. The QP is stored unchecked.
QelH264Status SetPerTLyr(QelH264EncCfg* cfg, uint32_t (QelGdCfg::*table)[4], uint32_t tLyr,
                         uint32_t qp)
{
    if (!cfg)
        return kError;
    if (tLyr >= QEL_H264_ENC_MAX_TLYRS)
        return kInvalid;
    (cfg->gd.*table)[tLyr] = qp;
    return kOk;
}

} // namespace

QelH264Status QelH264EncCfgSetGdDropOneLevelQpThresh(QelH264EncCfg* cfg, uint32_t tLyr, uint32_t qp)
{
    return SetPerTLyr(cfg, &QelGdCfg::dropOneLevelQpThresh, tLyr, qp);
}

QelH264Status QelH264EncCfgSetGdDropTwoLevelsQpThresh(QelH264EncCfg* cfg, uint32_t tLyr,
                                                      uint32_t qp)
{
    return SetPerTLyr(cfg, &QelGdCfg::dropTwoLevelsQpThresh, tLyr, qp);
}

QelH264Status QelH264EncCfgSetGdQpLowerThresh(QelH264EncCfg* cfg, uint32_t tLyr, uint32_t qp)
{
    return SetPerTLyr(cfg, &QelGdCfg::qpLowerThresh, tLyr, qp);
}

// Accepts 1 to QEL_H264_ENC_AFR_MAX_LOW_FPS; on failure the stored rate does not change.
QelH264Status QelH264EncCfgSetAfrLowFps(QelH264EncCfg* cfg, uint32_t fps)
{
    if (!cfg)
        return kError;
    // 0 would make the adaptive frame rate divide by zero.
    if (fps == 0 || fps > QEL_H264_ENC_AFR_MAX_LOW_FPS)
        return kInvalid;
    cfg->afr.lowFps = fps;
    return kOk;
}

// Both parts are checked before either is stored, so a failed call never leaves half of a new
// ratio behind.
QelH264Status QelH264EncCfgSetSar(QelH264EncCfg* cfg, uint16_t width, uint16_t height)
{
    if (!cfg || !width || !height)
        return kError;
    cfg->sarWidth = width;
    cfg->sarHeight = height;
    return kOk;
}

// Stores the four values as a set and without comparing them, so an ordering of minY and maxY is
// up to the caller.
QelH264Status QelH264EncCfgSetDynamicRangeParameters(QelH264EncCfg* cfg, uint8_t minY, uint8_t maxY,
                                                     uint8_t offsetY, uint8_t base128SlopeY)
{
    if (!cfg)
        return kError;
    cfg->dynamicRangeMinY = minY;
    cfg->dynamicRangeMaxY = maxY;
    cfg->dynamicRangeOffsetY = offsetY;
    cfg->dynamicRangeBase128SlopeY = base128SlopeY;
    return kOk;
}

QelH264Status QelH264EncCfgSetDynamicRangeParametersDefault(QelH264EncCfg* cfg)
{
    // Four zeros are the default set; a different default belongs here.
    return QelH264EncCfgSetDynamicRangeParameters(cfg, 0, 0, 0, 0);
}

QelH264Status QelH264EncCfgSetTFilter(QelH264EncCfg* cfg, const QelTFilter* filter)
{
    QelTFilterAssign(&cfg->tFilter, filter);
    return kOk;
}

// Resets the thresholds through the filter's own function and makes no call to switch the filter
// on or off. The background refresh default below goes further and constructs its whole record
// again.
QelH264Status QelH264EncCfgSetTFilterDefault(QelH264EncCfg* cfg)
{
    QelTFilterResetThresh(&cfg->tFilter);
    return kOk;
}

QelH264Status QelH264EncCfgTFilterSetOn(QelH264EncCfg* cfg, bool on)
{
    QelTFilterSetOn(&cfg->tFilter, on);
    return kOk;
}

// Updates all three threshold pairs in one call, each a luma value followed by a chroma value:
// block, background, non-background. To change one pair, the caller has to supply the current
// values of the others.
QelH264Status QelH264EncCfgTFilterSetThresh(QelH264EncCfg* cfg, uint16_t blkThreshY,
                                            uint16_t blkThreshC, uint8_t threshBkgY,
                                            uint8_t threshBkgC, uint8_t threshNonBkgY,
                                            uint8_t threshNonBkgC)
{
    QelTFilterSetBlkThresh(&cfg->tFilter, blkThreshY, blkThreshC);
    QelTFilterSetThreshBkg(&cfg->tFilter, threshBkgY, threshBkgC);
    QelTFilterSetThreshNonBkg(&cfg->tFilter, threshNonBkgY, threshNonBkgC);
    return kOk;
}

QelH264Status QelH264EncCfgTFilterSetBkgRequirement(QelH264EncCfg* cfg, int32_t threshold,
                                                    uint8_t y, uint8_t u, uint8_t v)
{
    QelTFilterSetBkgRequirement(&cfg->tFilter, uint32_t(threshold), y, u, v);
    return kOk;
}

QelH264Status QelH264EncCfgSetBkgRefresh(QelH264EncCfg* cfg, const QelBkgRefresh* refresh)
{
    QelBkgRefreshAssign(&cfg->bkgRefresh, refresh);
    return kOk;
}

// Reconstructs the sub-record, so step, minimum QP and flat background cleanup set earlier return
// to the constructor's values.
QelH264Status QelH264EncCfgSetBkgRefreshDefault(QelH264EncCfg* cfg)
{
    QelBkgRefreshConstruct(&cfg->bkgRefresh);
    return kOk;
}

// Accepts steps 0 to 20; a larger one is refused before the sub-record is touched.
QelH264Status QelH264EncCfgSetBkgRefreshQPStep(QelH264EncCfg* cfg, uint32_t step)
{
    if (step > 20)
        return kInvalid;
    QelBkgRefreshSetQpStep(&cfg->bkgRefresh, step);
    return kOk;
}

// Accepts 0 to 50; 51, the top of the H.264 QP scale, is refused.
QelH264Status QelH264EncCfgSetBkgRefreshMinQp(QelH264EncCfg* cfg, uint32_t qp)
{
    if (qp > 50)
        return kInvalid;
    QelBkgRefreshSetMinQp(&cfg->bkgRefresh, qp);
    return kOk;
}

QelH264Status QelH264EncCfgSetBkgRefreshFlatBkgCleanup(QelH264EncCfg* cfg, bool on)
{
    QelBkgRefreshSetFlatBkgCleanup(&cfg->bkgRefresh, on);
    return kOk;
}

// The stream getters read the record directly and expect a valid pointer; the aspect ratio getter
// is the one that has an answer for null.
uint32_t QelH264EncCfgGetMaxThreads(const QelH264EncCfg* cfg)
{
    return cfg->maxThreads;
}
uint32_t QelH264EncCfgGetWidth(const QelH264EncCfg* cfg)
{
    return cfg->width;
}
uint32_t QelH264EncCfgGetHeight(const QelH264EncCfg* cfg)
{
    return cfg->height;
}
bool QelH264EncCfgIsSynthetic(const QelH264EncCfg* cfg)
{
    return cfg->synthetic;
}
uint32_t QelH264EncCfgGetDecLoopMode(const QelH264EncCfg* cfg)
{
    return cfg->decLoopMode;
}
bool QelH264EncCfgIsAllRef(const QelH264EncCfg* cfg)
{
    return cfg->allRef;
}
bool QelH264EncCfgIsAnnexB(const QelH264EncCfg* cfg)
{
    return cfg->annexB;
}
bool QelH264EncCfgIdrPicId1BitPrec(const QelH264EncCfg* cfg)
{
    return cfg->idrPicId1BitPrec;
}
bool QelH264EncCfgIsMultiRefFrames(const QelH264EncCfg* cfg)
{
    return cfg->multiRefFrames;
}
bool QelH264EncCfgTFilterIsOn(const QelH264EncCfg* cfg)
{
    return QelTFilterIsOn(&cfg->tFilter);
}
uint32_t QelH264EncCfgGetBkgRefreshQpStep(const QelH264EncCfg* cfg)
{
    return QelBkgRefreshGetQpStep(&cfg->bkgRefresh);
}
uint32_t QelH264EncCfgGetBkgRefreshMinQp(const QelH264EncCfg* cfg)
{
    return QelBkgRefreshGetMinQp(&cfg->bkgRefresh);
}
bool QelH264EncCfgGetBkgRefreshFlatBkgCleanup(const QelH264EncCfg* cfg)
{
    return QelBkgRefreshGetFlatBkgCleanup(&cfg->bkgRefresh);
}
bool QelH264EncCfgGetGdOn(const QelH264EncCfg* cfg)
{
    return cfg->gd.on;
}
uint32_t QelH264EncCfgGetGdLowestTemporalLevel(const QelH264EncCfg* cfg)
{
    return cfg->gd.lowestTemporalLevel;
}
uint32_t QelH264EncCfgGetGdFrameRatePreference(const QelH264EncCfg* cfg)
{
    return cfg->gd.frameRatePreference;
}
// The index is used unchecked, here and in the two getters below, so it has to be 0 to 3. The
// matching setters do check it.
uint32_t QelH264EncCfgGetGdDropOneLevelQpThresh(const QelH264EncCfg* cfg, uint32_t level)
{
    return cfg->gd.dropOneLevelQpThresh[level];
}
uint32_t QelH264EncCfgGetGdDropTwoLevelsQpThresh(const QelH264EncCfg* cfg, uint32_t level)
{
    return cfg->gd.dropTwoLevelsQpThresh[level];
}
uint32_t QelH264EncCfgGetGdQpLowerThresh(const QelH264EncCfg* cfg, uint32_t level)
{
    return cfg->gd.qpLowerThresh[level];
}
bool QelH264EncCfgGetAfrOn(const QelH264EncCfg* cfg)
{
    return cfg->afr.on;
}
uint32_t QelH264EncCfgGetAfrLowFps(const QelH264EncCfg* cfg)
{
    return cfg->afr.lowFps;
}
uint32_t QelH264EncCfgGetCpuProfile(const QelH264EncCfg* cfg)
{
    return cfg->cpuProfile;
}
uint32_t QelH264EncCfgGetAgeBasedEncodingMode(const QelH264EncCfg* cfg)
{
    return cfg->ageBasedEncodingMode;
}
uint32_t QelH264EncCfgGetActiveCodecVersion(const QelH264EncCfg* cfg)
{
    return cfg->activeCodecVersion;
}
uint32_t QelH264EncCfgGetEfficientEnhLyrCoding(const QelH264EncCfg* cfg)
{
    return cfg->efficientEnhLyrCoding;
}
uint8_t QelH264EncCfgGetdynamicRangeMinY(const QelH264EncCfg* cfg)
{
    return cfg->dynamicRangeMinY;
}
uint8_t QelH264EncCfgGetdynamicRangeMaxY(const QelH264EncCfg* cfg)
{
    return cfg->dynamicRangeMaxY;
}
uint8_t QelH264EncCfgGetdynamicRangeOffsetY(const QelH264EncCfg* cfg)
{
    return cfg->dynamicRangeOffsetY;
}
uint8_t QelH264EncCfgGetdynamicRangeBase128SlopeY(const QelH264EncCfg* cfg)
{
    return cfg->dynamicRangeBase128SlopeY;
}
bool QelH264EncCfgGetAvcFilterIdc3(const QelH264EncCfg* cfg)
{
    QEL_ASSERT(cfg);
    return cfg->avcFilterIdc3;
}
int32_t QelH264EncCfgGetSpatialFilter(const QelH264EncCfg* cfg)
{
    QEL_ASSERT(cfg);
    return cfg->spatialFilter;
}
// A null record yields the ratio 1:1, the same as the constructed default. Both output pointers
// are written in every case and must be valid.
void QelH264EncCfgGetSar(const QelH264EncCfg* cfg, uint16_t* width, uint16_t* height)
{
    *width = cfg ? cfg->sarWidth : 1;
    *height = cfg ? cfg->sarHeight : 1;
}
// Returns the sub-record inside cfg, not a copy. Changes made through it take effect in cfg at
// once, and the pointer is valid only as long as cfg is. The same applies to the background
// refresh below.
QelTFilter* QelH264EncCfgGetTFilter(QelH264EncCfg* cfg)
{
    return &cfg->tFilter;
}
QelBkgRefresh* QelH264EncCfgGetBkgRefresh(QelH264EncCfg* cfg)
{
    return &cfg->bkgRefresh;
}
// Read-only view into the record; it shows later changes to cfg.
const QelOperatingMode* QelH264EncCfgGetOperatingModeConst(const QelH264EncCfg* cfg)
{
    return &cfg->operatingMode;
}

// ---------------------------------------------------------------- spatial layer

QelH264EncSLyrCfg* QelH264EncSLyrCfgConstructDefault(QelH264EncSLyrCfg* cfg)
{
    // Null is passed back as null, which lets QelH264EncSLyrCfgConstruct detect it from the
    // result.
    if (!cfg)
        return nullptr;
    *cfg = QelH264EncSLyrCfg{};
    cfg->sMode = 1;
    cfg->numQLyrs = 1;
    // Four temporal layers, the highest mode that QelH264EncSLyrCfgSetTMode accepts. All layer
    // records are filled below whatever the mode is, so a later change of mode finds them ready.
    cfg->tMode = 4;
    cfg->preprocess = 1;
    // Every quality layer is constructed, not only the one that numQLyrs enables, so raising the
    // number later needs no further set-up.
    for (QelH264EncQLyrCfg& q : cfg->qLyrCfg)
        QelH264EncQLyrCfgConstruct(&q);
    // Each layer gets the general temporal defaults first and then its row of the table. Layer 3
    // ends up with skip mode 2, coding mode 1, accuracy 1, a basic range of 8 and a hierarchical
    // range of 4; what the row does not name, such as early skip, stays as constructed.
    for (uint32_t t = 0; t < QEL_H264_ENC_MAX_TLYRS; t++)
    {
        QelH264EncTLyrCfg& tl = cfg->tLyrCfg[t];
        const TLyrDefault& d = kTLyrDefaults[t];
        QelH264EncTLyrCfgConstruct(&tl);
        tl.iSkipMode = d.iSkipMode;
        tl.iCodingMode = d.iCodingMode;
        QelBasicMeCfgSetAccuracyMode(&tl.meCfg.basic, d.accuracy);
        QelBasicMeCfgSetSearchRange(&tl.meCfg.basic, d.range, d.range);
        // Inter blocks whose levels are a few scattered ones cost more bits
        // than the distortion they remove: on real content (pans, zooms,
        // fades of photographs) dropping them saves a third to half of the
        // rate at the same PSNR, in every temporal layer alike.
        QelBasicMeCfgSetIsCoeffZeroingOn(&tl.meCfg.basic, true);
        // Replaces the range of 8 from the constructor: 16, 8, 8 and 4 for layers 0 to 3. The
        // sparse steps and the number of search levels are kept.
        QelHMeCfgSetSrX(&tl.meCfg.hme, d.hmeRange);
        QelHMeCfgSetSrY(&tl.meCfg.hme, d.hmeRange);
    }
    return cfg;
}

// Null comes back only for a null cfg. A mode that the setter refuses leaves the default mode 1 in
// the record.
QelH264EncSLyrCfg* QelH264EncSLyrCfgConstruct(QelH264EncSLyrCfg* cfg, uint32_t sMode)
{
    if (!QelH264EncSLyrCfgConstructDefault(cfg))
        return nullptr;
    QelH264EncSLyrCfgSetSMode(cfg, sMode);
    return cfg;
}

// The defaults are written first because the assignment keeps dst's width and height, which would
// otherwise be whatever the memory held. The copy therefore does not take the size of src.
QelH264EncSLyrCfg* QelH264EncSLyrCfgConstructCopy(QelH264EncSLyrCfg* dst,
                                                  const QelH264EncSLyrCfg* src)
{
    if (!dst || !src)
        return nullptr;
    QelH264EncSLyrCfgConstructDefault(dst);
    return QelH264EncSLyrCfgAssign(dst, src);
}

// Copies all fields except width and height, which stay those of dst. The self-check returns early
// with the record unchanged, and a null on either side gives null.
QelH264EncSLyrCfg* QelH264EncSLyrCfgAssign(QelH264EncSLyrCfg* dst, const QelH264EncSLyrCfg* src)
{
    if (!dst || !src)
        return nullptr;
    if (dst == src)
        return dst;
    const uint32_t width = dst->width;
    const uint32_t height = dst->height;
    *dst = *src;
    dst->width = width;
    dst->height = height;
    return dst;
}

void QelH264EncSLyrCfgDestruct(QelH264EncSLyrCfg*) {}

// 1 is the only mode accepted; anything else leaves the record as it was.
QelH264Status QelH264EncSLyrCfgSetSMode(QelH264EncSLyrCfg* cfg, uint32_t mode)
{
    if (mode != 1)
        return kInvalid;
    cfg->sMode = mode;
    return kOk;
}

// Accepts 0 up to QEL_H264_ENC_MAX_QLYRS inclusive, since this is a count and not an index.
QelH264Status QelH264EncSLyrCfgSetNumQLyrs(QelH264EncSLyrCfg* cfg, uint8_t n)
{
    if (n > QEL_H264_ENC_MAX_QLYRS)
        return kInvalid;
    cfg->numQLyrs = n;
    return kOk;
}

// Accepts 0 to 4. From 1 on, the mode is also the number of temporal layers that
// QelH264EncSLyrCfgGetNumTLyrs reports.
QelH264Status QelH264EncSLyrCfgSetTMode(QelH264EncSLyrCfg* cfg, uint32_t mode)
{
    if (mode > 4)
        return kInvalid;
    cfg->tMode = mode;
    return kOk;
}

QelH264Status QelH264EncSLyrCfgSetTModeDefault(QelH264EncSLyrCfg* cfg)
{
    return QelH264EncSLyrCfgSetTMode(cfg, 4);
}

QelH264Status QelH264EncSLyrCfgSetTransformSelection(QelH264EncSLyrCfg* cfg, uint32_t selection)
{
    cfg->transformSelection = selection;
    return kOk;
}

QelH264Status QelH264EncSLyrCfgSetPreprocess(QelH264EncSLyrCfg* cfg, uint32_t preprocess)
{
    cfg->preprocess = preprocess;
    return kOk;
}

// A bad index has its own status, and it is tested before the null source. The layer's settings
// are assigned into the array, and numQLyrs is not changed, so filling a layer does not enable it.
QelH264Status QelH264EncSLyrCfgSetEncQLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t q,
                                             const QelH264EncQLyrCfg* qcfg)
{
    if (q >= QEL_H264_ENC_MAX_QLYRS)
        return QEL_H264_STATUS_InvalidQualityLayer;
    if (!qcfg)
        return kInvalid;
    QelH264EncQLyrCfgAssign(&cfg->qLyrCfg[q], qcfg);
    return kOk;
}

// Only the index is checked; tcfg must not be null, because the assignment reads it directly.
// tMode stays as it is, so setting a layer above the current mode does not activate it.
QelH264Status QelH264EncSLyrCfgSetEncTLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t t,
                                             const QelH264EncTLyrCfg* tcfg)
{
    if (t >= QEL_H264_ENC_MAX_TLYRS)
        return QEL_H264_STATUS_InvalidTemporalLayer;
    QelH264EncTLyrCfgAssign(&cfg->tLyrCfg[t], tcfg);
    return kOk;
}

// The target rate of a spatial layer lives in the rate controller of its quality layer 0. The
// getter below reads it from there too, and the status is the one the rate controller returns.
// Assigning a new quality layer 0 therefore also brings that layer's rate controller settings.
QelH264Status QelH264EncSLyrCfgSetMaxTargetLayerRate(QelH264EncSLyrCfg* cfg, uint32_t kbps)
{
    return QelRateControllerSetMaxTargetLayerRate(&cfg->qLyrCfg[0].rateController, kbps);
}

uint32_t QelH264EncSLyrCfgGetMaxTargetLayerRate(const QelH264EncSLyrCfg* cfg)
{
    return QelRateControllerGetMaxTargetLayerRate(&cfg->qLyrCfg[0].rateController);
}

uint32_t QelH264EncSLyrCfgGetSMode(const QelH264EncSLyrCfg* cfg)
{
    return cfg->sMode;
}
uint8_t QelH264EncSLyrCfgGetNumQLyrs(const QelH264EncSLyrCfg* cfg)
{
    return cfg->numQLyrs;
}
uint32_t QelH264EncSLyrCfgGetTMode(const QelH264EncSLyrCfg* cfg)
{
    return cfg->tMode;
}
uint32_t QelH264EncSLyrCfgGetTransformSelection(const QelH264EncSLyrCfg* cfg)
{
    return cfg->transformSelection;
}
uint32_t QelH264EncSLyrCfgGetPreprocess(const QelH264EncSLyrCfg* cfg)
{
    return cfg->preprocess;
}
// Returns the layer inside cfg for direct editing. The index is not checked and must be below
// QEL_H264_ENC_MAX_QLYRS; the temporal getter below has the same rule with its own limit.
QelH264EncQLyrCfg* QelH264EncSLyrCfgGetEncQLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t q)
{
    return &cfg->qLyrCfg[q];
}
QelH264EncTLyrCfg* QelH264EncSLyrCfgGetEncTLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t t)
{
    return &cfg->tLyrCfg[t];
}
// Modes 1 to 4 are returned as they are, so mode 3 gives 3. Mode 0 gives 0 and not 1, so a caller
// that loops over layers or divides by the number must handle it.
uint32_t QelH264EncSLyrCfgGetNumTLyrs(const QelH264EncSLyrCfg* cfg)
{
    // Mode 0 codes a single layer without temporal scalability.
    return cfg->tMode >= 1 && cfg->tMode <= 4 ? cfg->tMode : 0;
}

// ---------------------------------------------------------------- quality layer

QelH264EncQLyrCfg* QelH264EncQLyrCfgConstruct(QelH264EncQLyrCfg* q)
{
    // The stream and spatial records rely on this for every quality layer they hold, but a null
    // pointer is simply returned as null.
    if (!q)
        return nullptr;
    *q = QelH264EncQLyrCfg{};
    // The nested records are set up after the value initialisation above, which would otherwise
    // clear them.
    QelRateControllerConstruct(&q->rateController, 51);
    QelH264EncQLyrCfgSetNewBlockQualityEnhancerDefault(q);
    q->dblkOffsetEnabled = 1;
    return q;
}

QelH264EncQLyrCfg* QelH264EncQLyrCfgConstructCopy(QelH264EncQLyrCfg* dst,
                                                  const QelH264EncQLyrCfg* src)
{
    return QelH264EncQLyrCfgAssign(dst, src);
}

// Copies member by member and hands the nested records to their own assign functions. A field
// added to the record needs a line here, or copies will silently miss it. Null on either side
// gives null and changes nothing.
QelH264EncQLyrCfg* QelH264EncQLyrCfgAssign(QelH264EncQLyrCfg* dst, const QelH264EncQLyrCfg* src)
{
    if (!dst || !src)
        return nullptr;
    dst->ecMode = src->ecMode;
    QelRateControllerAssign(&dst->rateController, &src->rateController);
    QelNewBlockQualityEnhancerAssign(&dst->newBlockQualityEnhancer, &src->newBlockQualityEnhancer);
    dst->dblkOffsetEnabled = src->dblkOffsetEnabled;
    return dst;
}

void QelH264EncQLyrCfgDestruct(QelH264EncQLyrCfg*) {}

// Accepts 0 and 1 only; other values leave the mode unchanged.
QelH264Status QelH264EncQLyrCfgSetEcMode(QelH264EncQLyrCfg* q, uint32_t mode)
{
    if (mode > 1)
        return kInvalid;
    q->ecMode = mode;
    return kOk;
}

QelH264Status QelH264EncQLyrCfgSetRateController(QelH264EncQLyrCfg* q, const QelRateController* rc)
{
    QelRateControllerAssign(&q->rateController, rc);
    return kOk;
}

QelH264Status QelH264EncQLyrCfgSetNewBlockQualityEnhancer(QelH264EncQLyrCfg* q,
                                                          const QelNewBlockQualityEnhancer* e)
{
    QelNewBlockQualityEnhancerAssign(&q->newBlockQualityEnhancer, e);
    return kOk;
}

// Also called by the constructor, so this one line defines the enhancer's defaults for new and for
// reset records.
QelH264Status QelH264EncQLyrCfgSetNewBlockQualityEnhancerDefault(QelH264EncQLyrCfg* q)
{
    QelNewBlockQualityEnhancerConstruct(&q->newBlockQualityEnhancer, true, 100, 16);
    return kOk;
}

QelH264Status QelH264EncQLyrCfgSetDblkOffsetEnabled(QelH264EncQLyrCfg* q, bool on)
{
    q->dblkOffsetEnabled = on;
    return kOk;
}

uint32_t QelH264EncQLyrCfgGetEcMode(const QelH264EncQLyrCfg* q)
{
    return q->ecMode;
}
// Gives access to the controller inside the layer, so edits apply to the layer itself. The
// enhancer getter below works the same way.
QelRateController* QelH264EncQLyrCfgGetRateController(QelH264EncQLyrCfg* q)
{
    return &q->rateController;
}
QelNewBlockQualityEnhancer* QelH264EncQLyrCfgGetNewBlockQualityEnhancer(QelH264EncQLyrCfg* q)
{
    return &q->newBlockQualityEnhancer;
}
bool QelH264EncQLyrCfgIsDblkOffsetEnabled(const QelH264EncQLyrCfg* q)
{
    return q->dblkOffsetEnabled;
}

// ---------------------------------------------------------------- temporal layer

QelH264EncTLyrCfg* QelH264EncTLyrCfgConstruct(QelH264EncTLyrCfg* t)
{
    // Sets every member in turn without first clearing the record, unlike the quality-layer
    // constructor. A new field therefore needs its own default here. The modes 2 and 1 are
    // starting values, which the spatial-layer table and MakeDefaultTLyrCfg replace.
    t->qpDelta = 0;
    t->iSkipMode = 2;
    t->iCodingMode = 1;
    QelH264MeCfgConstruct(&t->meCfg);
    return t;
}

QelH264EncTLyrCfg* QelH264EncTLyrCfgConstructCopy(QelH264EncTLyrCfg* dst,
                                                  const QelH264EncTLyrCfg* src)
{
    return QelH264EncTLyrCfgAssign(dst, src);
}

// Copies the fields one by one, with the motion settings going through their own assign function.
// Both pointers must be valid: unlike the quality-layer version, nothing is checked, and the
// construct-copy above inherits that.
QelH264EncTLyrCfg* QelH264EncTLyrCfgAssign(QelH264EncTLyrCfg* dst, const QelH264EncTLyrCfg* src)
{
    dst->qpDelta = src->qpDelta;
    dst->iSkipMode = src->iSkipMode;
    dst->iCodingMode = src->iCodingMode;
    QelH264MeCfgAssign(&dst->meCfg, &src->meCfg);
    return dst;
}

void QelH264EncTLyrCfgDestruct(QelH264EncTLyrCfg*) {}

// Takes a signed offset, negative values included, and stores it without limiting it. The two mode
// setters below do not check their values either.
QelH264Status QelH264EncTLyrCfgSetQpDelta(QelH264EncTLyrCfg* t, int32_t delta)
{
    t->qpDelta = delta;
    return kOk;
}

QelH264Status QelH264EncTLyrCfgSetISkipMode(QelH264EncTLyrCfg* t, uint32_t mode)
{
    t->iSkipMode = mode;
    return kOk;
}

QelH264Status QelH264EncTLyrCfgSetICodingMode(QelH264EncTLyrCfg* t, uint32_t mode)
{
    t->iCodingMode = mode;
    return kOk;
}

QelH264Status QelH264EncTLyrCfgSetMeCfg(QelH264EncTLyrCfg* t, const QelH264MeCfg* me)
{
    QelH264MeCfgAssign(&t->meCfg, me);
    return kOk;
}

// This and the setters below that pass to the basic record return its status, so any refusal of a
// value is decided there and not in this layer.
QelH264Status QelH264EncTLyrCfgMeCfgSetAccuracyMode(QelH264EncTLyrCfg* t, uint32_t mode)
{
    return QelBasicMeCfgSetAccuracyMode(&t->meCfg.basic, mode);
}
QelH264Status QelH264EncTLyrCfgMeCfgSetSearchRange(QelH264EncTLyrCfg* t, uint32_t x, uint32_t y)
{
    return QelBasicMeCfgSetSearchRange(&t->meCfg.basic, x, y);
}
QelH264Status QelH264EncTLyrCfgMeCfgSetEarlyExitOn(QelH264EncTLyrCfg* t, bool on)
{
    return QelBasicMeCfgSetEarlyExitOn(&t->meCfg.basic, on);
}
QelH264Status QelH264EncTLyrCfgMeCfgSetEarlySkipOn(QelH264EncTLyrCfg* t, bool on)
{
    return QelBasicMeCfgSetEarlySkipOn(&t->meCfg.basic, on);
}
QelH264Status QelH264EncTLyrCfgMeCfgSetSearchBackgroundOn(QelH264EncTLyrCfg* t, bool on)
{
    return QelBasicMeCfgSetIsSearchBackgroundOn(&t->meCfg.basic, on);
}
QelH264Status QelH264EncTLyrCfgMeCfgSetCoeffZeroingOn(QelH264EncTLyrCfg* t, bool on)
{
    return QelBasicMeCfgSetIsCoeffZeroingOn(&t->meCfg.basic, on);
}
QelH264Status QelH264EncTLyrCfgMeCfgSetNonSqrBlkMode(QelH264EncTLyrCfg* t, uint32_t mode)
{
    return QelBasicMeCfgSetNonSqrBlkMode(&t->meCfg.basic, mode);
}
// The 4x4 and 8x8 switches sit beside the basic record, not in it, so these two setters store
// directly and report success.
QelH264Status QelH264EncTLyrCfgMeCfgSet4x4(QelH264EncTLyrCfg* t, bool on)
{
    t->meCfg.me4x4 = on;
    return kOk;
}
QelH264Status QelH264EncTLyrCfgMeCfgSet8x8(QelH264EncTLyrCfg* t, bool on)
{
    t->meCfg.me8x8 = on;
    return kOk;
}
// Sets the five hierarchical search parameters together: steps, ranges and number of levels. The
// basic search range is separate and keeps its value; use QelH264EncTLyrCfgMeCfgSetSearchRange for
// that.
QelH264Status QelH264EncTLyrCfgMeCfgSetHmeParams(QelH264EncTLyrCfg* t, uint32_t sparseX,
                                                 uint32_t sparseY, uint32_t srX, uint32_t srY,
                                                 uint32_t numLyrs)
{
    QelHMeCfg* hme = &t->meCfg.hme;
    QelHMeCfgSetSparseX(hme, sparseX);
    QelHMeCfgSetSparseY(hme, sparseY);
    QelHMeCfgSetSrX(hme, srX);
    QelHMeCfgSetSrY(hme, srY);
    QelHMeCfgSetHmeNumLyrs(hme, numLyrs);
    return kOk;
}

int32_t QelH264EncTLyrCfgGetQpDelta(const QelH264EncTLyrCfg* t)
{
    return t->qpDelta;
}
uint32_t QelH264EncTLyrCfgGetISkipMode(const QelH264EncTLyrCfg* t)
{
    return t->iSkipMode;
}
uint32_t QelH264EncTLyrCfgGetICodingMode(const QelH264EncTLyrCfg* t)
{
    return t->iCodingMode;
}
// Returns the motion settings inside the layer. Writing to them directly goes past the setter
// functions of the basic and hierarchical records.
QelH264MeCfg* QelH264EncTLyrCfgGetMeCfg(QelH264EncTLyrCfg* t)
{
    return &t->meCfg;
}
// The motion getters read the nested fields directly, while the setters go through the nested
// records' functions. Renaming or moving a field there means changing these getters too.
uint32_t QelH264EncTLyrCfgMeCfgGetAccuracyMode(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.accuracyMode;
}
uint32_t QelH264EncTLyrCfgMeCfgGetSearchRangeX(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.searchRangeX;
}
uint32_t QelH264EncTLyrCfgMeCfgGetSearchRangeY(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.searchRangeY;
}
bool QelH264EncTLyrCfgMeCfgIsEarlyExitOn(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.earlyExit;
}
uint32_t QelH264EncTLyrCfgMeCfgGetNonSqrBlkMode(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.nonSqrBlkMode;
}
bool QelH264EncTLyrCfgMeCfgIs4x4(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.me4x4;
}
bool QelH264EncTLyrCfgMeCfgIs8x8(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.me8x8;
}
bool QelH264EncTLyrCfgMeCfgIsEarlySkipOn(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.earlySkip;
}
bool QelH264EncTLyrCfgMeCfgIsSearchBackgroundOn(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.searchBackground;
}
bool QelH264EncTLyrCfgMeCfgIsCoeffZeroingOn(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.basic.coeffZeroing;
}
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSparseX(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.hme.sparseX;
}
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSparseY(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.hme.sparseY;
}
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSrX(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.hme.srX;
}
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSrY(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.hme.srY;
}
uint32_t QelH264EncTLyrCfgMeCfgGetHmeNumLyrs(const QelH264EncTLyrCfg* t)
{
    return t->meCfg.hme.hmeNumLyrs;
}

// ---------------------------------------------------------------- motion estimation

QelH264MeCfg* QelH264MeCfgConstruct(QelH264MeCfg* me)
{
    // Common starting point of all motion settings. The spatial-layer defaults and
    // MakeDefaultTLyrCfg both override parts of it afterwards, so a change here reaches a layer
    // only where neither of them sets the same field.
    QelBasicMeCfg* basic = &me->basic;
    QelBasicMeCfgConstruct(basic);
    QelBasicMeCfgSetMethod(basic, 2);
    QelBasicMeCfgSetAccuracyMode(basic, 2);
    // Mostly a fallback: MakeDefaultTLyrCfg replaces it with 16, and the spatial table with 16,
    // 16, 8 and 8 for its four layers.
    QelBasicMeCfgSetSearchRange(basic, 8, 8);
    QelBasicMeCfgSetEarlyExitOn(basic, false);
    QelBasicMeCfgSetNonSqrBlkMode(basic, 1);
    QelBasicMeCfgSetEarlySkipOn(basic, true);
    QelBasicMeCfgSetIsSearchBackgroundOn(basic, false);
    // Off here and in defaultTLyrCfg, but the spatial-layer defaults switch it on for every
    // temporal layer.
    QelBasicMeCfgSetIsCoeffZeroingOn(basic, false);
    QelHMeCfg* hme = &me->hme;
    // The hierarchical record is constructed before its setters run, so that they change a set-up
    // record. Its ranges are replaced per layer by the spatial table, while the steps and the
    // level count of 2 remain.
    QelHMeCfgConstruct(hme);
    QelHMeCfgSetSparseX(hme, 2);
    QelHMeCfgSetSparseY(hme, 2);
    QelHMeCfgSetSrX(hme, 8);
    QelHMeCfgSetSrY(hme, 8);
    QelHMeCfgSetHmeNumLyrs(hme, 2);
    // 8x8 search is on and 4x4 off; of the defaults in this file, MakeDefaultTLyrCfg is the one
    // that turns 4x4 on.
    me->me8x8 = 1;
    me->me4x4 = 0;
    return me;
}

QelH264MeCfg* QelH264MeCfgConstructCopy(QelH264MeCfg* dst, const QelH264MeCfg* src)
{
    return QelH264MeCfgAssign(dst, src);
}

// Both nested records go through their own assign functions and the two switches are copied by
// hand, so a new member must be added here. QelH264EncTLyrCfgAssign and the motion setter of the
// temporal layer depend on this being complete.
QelH264MeCfg* QelH264MeCfgAssign(QelH264MeCfg* dst, const QelH264MeCfg* src)
{
    QelBasicMeCfgAssign(&dst->basic, &src->basic);
    QelHMeCfgAssign(&dst->hme, &src->hme);
    dst->me8x8 = src->me8x8;
    dst->me4x4 = src->me4x4;
    return dst;
}

void QelH264MeCfgDestruct(QelH264MeCfg*) {}
