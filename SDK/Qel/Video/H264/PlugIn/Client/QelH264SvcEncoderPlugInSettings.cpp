// The encoder plug-in's application settings: thin forwarders to the
// encoder's setters, locked reads of its configuration, the packetiser
// fields and the CPU profiles.
#include "QelH264SvcEncoderPlugIn.h"
#include "QelSvcEncoderInternal.h"

namespace
{
constexpr QelH264Status kOk = QEL_H264_STATUS_Success;

// Scope guard for the encoder's own mutex. In a getter such as "return instance->encoder.cfg.x"
// the return value is read first and the destructor unlocks afterwards, so the read is covered by
// the lock. Do not copy a guard: every copy would unlock in its destructor.
struct EncoderLock
{
    explicit EncoderLock(QelH264SvcEncoderPlugIn* instance) : encoder(&instance->encoder)
    {
        QelMutexLock(&encoder->mutex);
    }
    ~EncoderLock() { QelMutexUnlock(&encoder->mutex); }
    // Kept so the destructor releases the very mutex the constructor took.
    QelH264Encoder* encoder;
};

// The caller keeps spatial layer 0..2 and temporal layer 0..3.
const QelH264EncTLyrCfg* TLayer(QelH264SvcEncoderPlugIn* instance, uint32_t s, uint32_t t)
{
    // The pointer leads into the live configuration, not a copy, so the getters below hold an
    // EncoderLock while they read through it. Neither index is checked here.
    return &instance->encoder.sLyrCfg[s].tLyrCfg[t];
}
} // namespace

uint32_t QelH264SvcEncoderPlugInGetInputFps(QelH264SvcEncoderPlugIn* instance)
{
    return QelH264SvcEncoderPlugInGetInputFrameRate(&instance->base);
}

// The rate is worked out for the moment of the call, from the tracker of encoded frames, so the
// answer depends on when it is asked as well as on the frames recorded. The cast gives a whole
// number.
uint32_t QelH264SvcEncoderPlugInGetOutputFps(QelH264SvcEncoderPlugIn* instance)
{
    return static_cast<uint32_t>(
        QelRateTrackerGetRateWithTime(&instance->encodedFrames, QelTimeGetCurrentMonotonicTime()));
}

uint32_t QelH264SvcEncoderPlugInGetInputWidth(QelH264SvcEncoderPlugIn* instance)
{
    return instance->encoder.cfg.width;
}

uint32_t QelH264SvcEncoderPlugInGetInputHeight(QelH264SvcEncoderPlugIn* instance)
{
    return instance->encoder.cfg.height;
}

// Writes through both pointers unconditionally, so neither may be null.
void QelH264SvcEncoderPlugInGetResolution(QelH264SvcEncoderPlugIn* instance, uint32_t* outWidth,
                                          uint32_t* outHeight)
{
    *outWidth = instance->encoder.cfg.width;
    *outHeight = instance->encoder.cfg.height;
}

// Works on a local copy of the configuration, so no encoder lock is held here while the ratio is
// looked up. Both output pointers must be valid.
void QelH264SvcEncoderPlugInGetPixelAspectRatio(QelH264SvcEncoderPlugIn* instance, uint32_t* outNum,
                                                uint32_t* outDen)
{
    QelH264EncCfg cfg;
    QelH264EncoderGetEncCfg(&instance->encoder, &cfg);
    // A ratio of 1:1 is the starting value and stands wherever QelH264EncCfgGetSar leaves an
    // output unwritten.
    uint16_t num = 1;
    uint16_t den = 1;
    QelH264EncCfgGetSar(&cfg, &num, &den);
    // The copy must be destructed before the function ends. The ratio already sits in num and den,
    // so nothing read later depends on cfg.
    QelH264EncCfgDestruct(&cfg);
    *outNum = num;
    *outDen = den;
}

// Like the other forwarding setters here, it folds the encoder's status into a bool: true only for
// kOk. The particular error code does not reach the caller.
bool QelH264SvcEncoderPlugInSetFps(QelH264SvcEncoderPlugIn* instance, uint32_t fps)
{
    return QelH264EncoderSetFps(&instance->encoder, fps) == kOk;
}

uint32_t QelH264SvcEncoderPlugInGetIFramesSent(QelH264SvcEncoderPlugIn* instance)
{
    // The counter belongs to the plug-in, so it is read under the plug-in's mutex and not under
    // the encoder's, which guards the configuration reads.
    QelMutexLocker lock(&instance->mutex);
    return instance->iFramesSent;
}

uint32_t QelH264SvcEncoderPlugInGetMaxThreads(QelH264SvcEncoderPlugIn* instance)
{
    return instance->encoder.cfg.maxThreads;
}

bool QelH264SvcEncoderPlugInSetTFilterOn(QelH264SvcEncoderPlugIn* instance, bool on)
{
    return QelH264EncoderTFilterSetOn(&instance->encoder, on) == kOk;
}

// A second name for the same switch. Both setters end in one encoder call, and the getter below
// reads the field cfg.tFilter.on.
bool QelH264SvcEncoderPlugInSetTemporalFilter(QelH264SvcEncoderPlugIn* instance, bool on)
{
    return QelH264SvcEncoderPlugInSetTFilterOn(instance, on);
}

bool QelH264SvcEncoderPlugInGetTemporalFilter(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return instance->encoder.cfg.tFilter.on != 0;
}

bool QelH264SvcEncoderPlugInSetBkgDetectionThresh(QelH264SvcEncoderPlugIn* instance, int32_t thresh)
{
    // The encoder's setter takes the threshold together with the three plane requirements. To
    // change the threshold alone, the present Y, U and V values are read first and handed back as
    // they were.
    uint8_t y = 0;
    uint8_t u = 0;
    uint8_t v = 0;
    {
        // The inner block limits the lock to the three reads. The filter pointer refers to encoder
        // state and is not used once the block has ended; only the copied bytes are.
        EncoderLock lock(instance);
        const QelTFilter* filter = QelH264EncoderGetTFilter(&instance->encoder);
        y = filter->bkgRequirementY;
        u = filter->bkgRequirementU;
        v = filter->bkgRequirementV;
    }
    return QelH264EncoderTFilterSetBkgRequirement(&instance->encoder, thresh, y, u, v) == kOk;
}

uint32_t QelH264SvcEncoderPlugInGetBkgDetectionThresh(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return QelH264EncoderGetTFilter(&instance->encoder)->bkgDetectionThresh;
}

bool QelH264SvcEncoderPlugInSetBkgRefresh(QelH264SvcEncoderPlugIn* instance, uint32_t minQp,
                                          uint32_t qpStep)
{
    // The minimum goes first, and && stops there if it is refused, leaving the step untouched. If
    // only the step is refused, the result is false although the new minimum is already in place,
    // so false does not mean that nothing changed.
    return QelH264EncoderSetBkgRefreshMinQp(&instance->encoder, minQp) == kOk &&
           QelH264EncoderSetBkgRefreshQpStep(&instance->encoder, qpStep) == kOk;
}

uint32_t QelH264SvcEncoderPlugInGetBkgRefreshMinQp(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return instance->encoder.cfg.bkgRefresh.minQp;
}

uint32_t QelH264SvcEncoderPlugInGetBkgRefreshQpStep(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return instance->encoder.cfg.bkgRefresh.qpStep;
}

bool QelH264SvcEncoderPlugInSetEfficientEnhLyrCoding(QelH264SvcEncoderPlugIn* instance, uint32_t on)
{
    return QelH264EncoderSetEfficientEnhLyrCoding(&instance->encoder, on) == kOk;
}

uint32_t QelH264SvcEncoderPlugInGetEfficientEnhLyrCoding(QelH264SvcEncoderPlugIn* instance)
{
    return instance->encoder.cfg.efficientEnhLyrCoding;
}

bool QelH264SvcEncoderPlugInSetMultiRefFrames(QelH264SvcEncoderPlugIn* instance, bool on)
{
    return QelH264EncoderSetMultiRefFrames(&instance->encoder, on) == kOk;
}

bool QelH264SvcEncoderPlugInGetMultiRefFrames(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return instance->encoder.cfg.multiRefFrames != 0;
}

// The encoder's configuration has no legacy-support switch yet: never on.
bool QelH264SvcEncoderPlugInGetLegacySupport(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return false;
}

bool QelH264SvcEncoderPlugInSetIntraMacroblockWalkRefresh(QelH264SvcEncoderPlugIn* instance,
                                                          bool on)
{
    return QelH264EncoderSetIMbWalkRefresh(&instance->encoder, on) == kOk;
}

bool QelH264SvcEncoderPlugInGetIntraMacroblockWalkRefresh(QelH264SvcEncoderPlugIn* instance)
{
    return QelH264EncoderGetIMbWalkRefresh(&instance->encoder);
}

bool QelH264SvcEncoderPlugInSetAgeBasedEncoding(QelH264SvcEncoderPlugIn* instance, uint32_t mode)
{
    return QelH264EncoderSetAgeBasedEncodingMode(&instance->encoder, mode) == kOk;
}

uint32_t QelH264SvcEncoderPlugInGetAgeBasedEncoding(QelH264SvcEncoderPlugIn* instance)
{
    EncoderLock lock(instance);
    return instance->encoder.cfg.ageBasedEncodingMode;
}

bool QelH264SvcEncoderPlugInSetAgeBasedEncodingThresh(QelH264SvcEncoderPlugIn* instance, int32_t ms)
{
    // Held in the plug-in and not sent to the encoder, unlike the mode set above. Any value is
    // taken, including negative ones, so the result is true in every case.
    instance->ageBasedEncodingThresh = ms;
    return true;
}

int32_t QelH264SvcEncoderPlugInGetAgeBasedEncodingThresh(QelH264SvcEncoderPlugIn* instance)
{
    return instance->ageBasedEncodingThresh;
}

// Shorthand for quality layer 0 of a spatial layer. SpatialGetQpMin and SpatialGetQpMax read the
// same quality layer, so the three belong together.
bool QelH264SvcEncoderPlugInSpatialSetQp(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                         uint32_t minQp, uint32_t maxQp)
{
    return QelH264EncoderSetQp(&instance->encoder, spatialLayer, 0, minQp, maxQp) == kOk;
}

bool QelH264SvcEncoderPlugInSetQp(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                  uint32_t qualityLayer, uint32_t minQp, uint32_t maxQp)
{
    return QelH264EncoderSetQp(&instance->encoder, spatialLayer, qualityLayer, minQp, maxQp) == kOk;
}

// Reads the limit from the rate controller of one quality layer. The indices go straight into
// sLyrCfg and qLyrCfg without a check, so the caller must keep both in range.
uint32_t QelH264SvcEncoderPlugInGetQpMin(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                         uint32_t qualityLayer)
{
    EncoderLock lock(instance);
    return instance->encoder.sLyrCfg[spatialLayer].qLyrCfg[qualityLayer].rateController.qpMin;
}

uint32_t QelH264SvcEncoderPlugInGetQpMax(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                         uint32_t qualityLayer)
{
    EncoderLock lock(instance);
    return instance->encoder.sLyrCfg[spatialLayer].qLyrCfg[qualityLayer].rateController.qpMax;
}

uint32_t QelH264SvcEncoderPlugInSpatialGetQpMin(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer)
{
    return QelH264SvcEncoderPlugInGetQpMin(instance, spatialLayer, 0);
}

uint32_t QelH264SvcEncoderPlugInSpatialGetQpMax(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer)
{
    return QelH264SvcEncoderPlugInGetQpMax(instance, spatialLayer, 0);
}

bool QelH264SvcEncoderPlugInSetGdLowestTemporalLevel(QelH264SvcEncoderPlugIn* instance,
                                                     uint32_t level)
{
    return QelH264EncoderSetGdLowestTemporalLevel(&instance->encoder, level) == kOk;
}

// The index picks one threshold entry and the value replaces it. Both go to the encoder unchecked,
// and its status decides the result; the next two setters work the same way.
bool QelH264SvcEncoderPlugInSetGdDropOneLevelQpThresh(QelH264SvcEncoderPlugIn* instance,
                                                      uint32_t index, uint32_t value)
{
    return QelH264EncoderSetGdDropOneLevelQpThresh_(&instance->encoder, index, value) == kOk;
}

bool QelH264SvcEncoderPlugInSetGdDropTwoLevelsQpThresh(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t index, uint32_t value)
{
    return QelH264EncoderSetGdDropTwoLevelsQpThresh_(&instance->encoder, index, value) == kOk;
}

bool QelH264SvcEncoderPlugInSetGdQpLowerThresh(QelH264SvcEncoderPlugIn* instance, uint32_t index,
                                               uint32_t value)
{
    return QelH264EncoderSetGdQpLowerThresh_(&instance->encoder, index, value) == kOk;
}

bool QelH264SvcEncoderPlugInSetRcAtbaTl0MaxRatio(QelH264SvcEncoderPlugIn* instance, uint32_t layer,
                                                 uint32_t ratio)
{
    return QelH264EncoderSetRcAtbaTl0MaxRatio_(&instance->encoder, layer, ratio) == kOk;
}

// Applies a mode in a fixed order: fit it to the encoding mode, give it to the encoder, register
// the GD callback, then tell PACE. A failure at either encoder step returns before PACE hears of
// the mode, so PACE does not take up one that was not fully set.
bool QelH264SvcEncoderPlugInSetOperatingMode(QelH264SvcEncoderPlugIn* instance,
                                             const QelOperatingMode* mode)
{
    // The caller's mode is const and may be reused, so the fitting is done on a copy.
    QelOperatingMode fitted = *mode;
    QelH264SvcEncoderPlugInFitOperatingMode(instance, &fitted);
    // From here on the name refers to the fitted copy, so the encoder and PACE both receive the
    // same adjusted mode.
    mode = &fitted;
    if (!QelH264EncoderSetOperatingMode(&instance->encoder, mode))
        return false;
    // Registered with the plug-in instance as context, after each mode the encoder accepts. If
    // this fails the function returns false, but the encoder keeps the mode it was given above.
    const QelH264Status status = QelH264EncoderRegisterGdCallback(
        &instance->encoder, QelH264SvcEncoderOnGdInfoSignal, instance);
    if (status != kOk)
    {
        QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                      "Error Registering GD callback function: %s (Err #%d)",
                      QelH264StatusGetString(status), status);
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t numSLyrs = 0;
    {
        // The four values are read under one lock so that they describe the same encoder state.
        // The encoder's mutex is released at the end of the block, before QelPaceSetEncoderParams
        // takes the PACE mutex, so the two are not nested here.
        EncoderLock lock(instance);
        width = instance->encoder.cfg.width;
        height = instance->encoder.cfg.height;
        fps = instance->encoder.fps;
        numSLyrs = instance->encoder.numSLyrs;
    }
    // The last argument is false: a mode change keeps the hysteresis time PACE has gathered so
    // far.
    QelPaceSetEncoderParams(&instance->pace, width, height, fps, numSLyrs, mode, false);
    return true;
}

// Changes the mode in place, and only when encodingMode is 2: a mode that asks for scalability 2
// is then set to scalability 0. With other encoding modes it passes through unchanged.
void QelH264SvcEncoderPlugInFitOperatingMode(QelH264SvcEncoderPlugIn* instance,
                                             QelOperatingMode* mode)
{
    if (instance->encodingMode.load(std::memory_order_relaxed) == 2)
        QelOperatingModeSetScalability(mode, 0);
}

bool QelH264SvcEncoderPlugInTemporalSetIntraSkipMode(QelH264SvcEncoderPlugIn* instance,
                                                     uint32_t spatialLayer, uint32_t temporalLayer,
                                                     uint32_t value)
{
    return QelH264EncoderSetISkipMode(&instance->encoder, spatialLayer, temporalLayer, value) ==
           kOk;
}

uint32_t QelH264SvcEncoderPlugInTemporalGetIntraSkipMode(QelH264SvcEncoderPlugIn* instance,
                                                         uint32_t spatialLayer,
                                                         uint32_t temporalLayer)
{
    EncoderLock lock(instance);
    return TLayer(instance, spatialLayer, temporalLayer)->iSkipMode;
}

bool QelH264SvcEncoderPlugInTemporalSetIntra4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer,
                                                bool on)
{
    // On is stored as coding mode 0 and off as 3. The getter tests for 0 alone, so a coding mode
    // such as 1, set by some other route, also reads as off.
    return QelH264EncoderSetICodingMode(&instance->encoder, spatialLayer, temporalLayer,
                                        on ? 0 : 3) == kOk;
}

bool QelH264SvcEncoderPlugInTemporalGetIntra4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer)
{
    EncoderLock lock(instance);
    return TLayer(instance, spatialLayer, temporalLayer)->iCodingMode == 0;
}

bool QelH264SvcEncoderPlugInTemporalSetSearchAccuracy(QelH264SvcEncoderPlugIn* instance,
                                                      uint32_t spatialLayer, uint32_t temporalLayer,
                                                      uint32_t value)
{
    return QelH264EncoderMeCfgSetAccuracyMode(&instance->encoder, spatialLayer, temporalLayer,
                                              value) == kOk;
}

uint32_t QelH264SvcEncoderPlugInTemporalGetSearchAccuracy(QelH264SvcEncoderPlugIn* instance,
                                                          uint32_t spatialLayer,
                                                          uint32_t temporalLayer)
{
    EncoderLock lock(instance);
    return TLayer(instance, spatialLayer, temporalLayer)->meCfg.basic.accuracyMode;
}

bool QelH264SvcEncoderPlugInTemporalSetSearchRange(QelH264SvcEncoderPlugIn* instance,
                                                   uint32_t spatialLayer, uint32_t temporalLayer,
                                                   uint32_t value)
{
    // One value serves as both range arguments. The getter returns only searchRangeX, which speaks
    // for the pair as long as the range is set through here.
    return QelH264EncoderMeCfgSetSearchRange(&instance->encoder, spatialLayer, temporalLayer, value,
                                             value) == kOk;
}

uint32_t QelH264SvcEncoderPlugInTemporalGetSearchRange(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t spatialLayer,
                                                       uint32_t temporalLayer)
{
    EncoderLock lock(instance);
    return TLayer(instance, spatialLayer, temporalLayer)->meCfg.basic.searchRangeX;
}

// The field counts the other way round from this switch: square blocks on means nonSqrBlkMode 0,
// off means 2. The getter reports on for 0 only, so setter and getter must change together.
bool QelH264SvcEncoderPlugInTemporalSetSquareBlockMode(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t spatialLayer,
                                                       uint32_t temporalLayer, bool on)
{
    return QelH264EncoderMeCfgSetNonSqrBlkMode(&instance->encoder, spatialLayer, temporalLayer,
                                               on ? 0 : 2) == kOk;
}

bool QelH264SvcEncoderPlugInTemporalGetSquareBlockMode(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t spatialLayer,
                                                       uint32_t temporalLayer)
{
    EncoderLock lock(instance);
    return TLayer(instance, spatialLayer, temporalLayer)->meCfg.basic.nonSqrBlkMode == 0;
}

bool QelH264SvcEncoderPlugInTemporalSetInter4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer,
                                                bool on)
{
    return QelH264EncoderMeCfgSet4x4(&instance->encoder, spatialLayer, temporalLayer, on) == kOk;
}

bool QelH264SvcEncoderPlugInTemporalGetInter4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer)
{
    EncoderLock lock(instance);
    return TLayer(instance, spatialLayer, temporalLayer)->meCfg.me4x4 != 0;
}

// ---------------------------------------------------------------- packetiser
bool QelH264SvcEncoderPlugInSetFec(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                   bool on)
{
    // There are three slots, for layers 0 to 2. A call with layer 3 returns false and stores
    // nothing.
    if (spatialLayer >= 3)
        return false;
    // Relaxed order is enough because the flag stands alone: a reader needs its value and draws no
    // conclusion about other memory from it.
    instance->fec[spatialLayer].store(on ? 1 : 0, std::memory_order_relaxed);
    return true;
}

uint8_t QelH264SvcEncoderPlugInGetFec(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer)
{
    // An out-of-range layer reads as 0, the same answer as a layer with the flag off, so the
    // result cannot tell the two apart.
    return spatialLayer < 3 ? instance->fec[spatialLayer].load(std::memory_order_relaxed) : 0;
}

// Stores into tailSliceAggregation, the one field behind both pairs of names. Turning either name
// on or off therefore changes what both getters return.
bool QelH264SvcEncoderPlugInSetAggregation(QelH264SvcEncoderPlugIn* instance, bool on)
{
    instance->tailSliceAggregation.store(on ? 1 : 0, std::memory_order_relaxed);
    return true;
}

bool QelH264SvcEncoderPlugInSetTailSliceAggregation(QelH264SvcEncoderPlugIn* instance, bool on)
{
    return QelH264SvcEncoderPlugInSetAggregation(instance, on);
}

bool QelH264SvcEncoderPlugInGetAggregation(QelH264SvcEncoderPlugIn* instance)
{
    return instance->tailSliceAggregation.load(std::memory_order_relaxed) != 0;
}

bool QelH264SvcEncoderPlugInGetTailSliceAggregation(QelH264SvcEncoderPlugIn* instance)
{
    return QelH264SvcEncoderPlugInGetAggregation(instance);
}

bool QelH264SvcEncoderPlugInSetArbitrarySliceOrder(QelH264SvcEncoderPlugIn* instance,
                                                   uint32_t spatialLayer, bool on)
{
    // Same rule as for FEC: layers 0 to 2 are accepted, and a higher one is refused before the
    // array is touched.
    if (spatialLayer >= 3)
        return false;
    instance->arbitrarySliceOrder[spatialLayer].store(on ? 1 : 0, std::memory_order_relaxed);
    return true;
}

uint8_t QelH264SvcEncoderPlugInGetArbitrarySliceOrder(QelH264SvcEncoderPlugIn* instance,
                                                      uint32_t spatialLayer)
{
    return spatialLayer < 3
               ? instance->arbitrarySliceOrder[spatialLayer].load(std::memory_order_relaxed)
               : 0;
}

bool QelH264SvcEncoderPlugInSetPacketizationMode(QelH264SvcEncoderPlugIn* instance, int32_t mode)
{
    // Accepts -1, 0 and 1. Another value, such as 2, is refused and the earlier mode stays in
    // force.
    if (mode < -1 || mode > 1)
        return false;
    instance->packetizationMode.store(mode, std::memory_order_relaxed);
    return true;
}

int32_t QelH264SvcEncoderPlugInGetPacketizationMode(QelH264SvcEncoderPlugIn* instance)
{
    return instance->packetizationMode.load(std::memory_order_relaxed);
}

bool QelH264SvcEncoderPlugInSetEncodingMode(QelH264SvcEncoderPlugIn* instance, int32_t mode)
{
    // Only records the mode: neither the encoder nor its CPU profile is touched. The value takes
    // effect when a later call reads it, as FitOperatingMode and SetCpuProfile do. To change mode
    // and profile in one step, use SetEncModeAndCpuProfile.
    instance->encodingMode.store(mode, std::memory_order_relaxed);
    return true;
}

int32_t QelH264SvcEncoderPlugInGetEncodingMode(QelH264SvcEncoderPlugIn* instance)
{
    return instance->encodingMode.load(std::memory_order_relaxed);
}

void QelH264SvcEncoderPlugInSetFrameCallback(QelH264SvcEncoderPlugIn* instance,
                                             QelH264SvcEncoderPlugInFrameCallback callback)
{
    instance->frameCallback.store(callback, std::memory_order_relaxed);
}

void QelH264SvcEncoderPlugInSetGdCallback(QelH264SvcEncoderPlugIn* instance,
                                          QelH264SvcEncoderPlugInGdCallback callback)
{
    instance->gdCallback.store(callback, std::memory_order_relaxed);
}

void QelH264SvcEncoderPlugInSetPacsiEncoder(QelH264SvcEncoderPlugIn* instance,
                                            QelH264SvcEncoderPlugInPacsiEncoder encoder)
{
    instance->pacsiEncoder.store(encoder, std::memory_order_relaxed);
}

void QelH264SvcEncoderPlugInSetUserData(QelH264SvcEncoderPlugIn* instance, void* userData)
{
    // The user data and the callbacks are separate atomics with no order between them. Where a
    // callback relies on matching user data, set both before frames flow.
    instance->userData.store(userData, std::memory_order_relaxed);
}

void* QelH264SvcEncoderPlugInGetUserData(QelH264SvcEncoderPlugIn* instance)
{
    return instance->userData.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- CPU profiles
uint32_t QelH264SvcEncoderPlugInGetCpuProfile(QelH264SvcEncoderPlugIn* instance)
{
    // Returns the profile held in the encoder's configuration, which after a request above 4
    // differs from the number the caller passed to SetCpuProfile.
    return instance->encoder.cfg.cpuProfile;
}

bool QelH264SvcEncoderPlugInSetCpuProfile(QelH264SvcEncoderPlugIn* instance, uint32_t profile)
{
    // Profile 4 leaves the encoder as it is and counts as success. The test must come before the
    // next one, which replaces only numbers above 4: a request for 7 becomes profile 1.
    if (profile == 4)
        return true;
    if (profile > 4)
        profile = 1;
    // The packet overhead is refreshed only after the encoder has accepted the profile. If the
    // refresh itself fails, the result is false while the new profile remains set.
    return QelH264EncoderSetCpuProfile(&instance->encoder, instance->encodingMode, profile,
                                       instance->allocator) == kOk &&
           QelH264SvcEncoderPlugInUpdatePacketOverhead(instance);
}

// Sets mode and profile together. Unlike SetCpuProfile it hands the profile on as given, so 4 and
// above reach the encoder without being skipped or replaced.
bool QelH264SvcEncoderPlugInSetEncModeAndCpuProfile(QelH264SvcEncoderPlugIn* instance, int32_t mode,
                                                    uint32_t profile)
{
    // Stored before the encoder is asked, and not put back if the encoder refuses the profile. The
    // call below uses the parameter, so it works with this mode even if another thread changes the
    // field in between.
    instance->encodingMode = mode;
    return QelH264EncoderSetCpuProfile(&instance->encoder, mode, profile, instance->allocator) ==
               kOk &&
           QelH264SvcEncoderPlugInUpdatePacketOverhead(instance);
}

// A lookup by mode and profile that needs no encoder, hence the unnamed instance. The caller owns
// outSLyrCfgs and must provide room for the layers the encoder's function fills in.
bool QelH264SvcEncoderPlugInGetCpuProfileCfg(QelH264SvcEncoderPlugIn*, int32_t mode,
                                             uint32_t profile, QelH264EncSLyrCfg* outSLyrCfgs)
{
    return QelH264EncoderGetCpuProfileCfg(mode, profile, outSLyrCfgs) == kOk;
}
