// Stand-in for the encoder module until it lands: the init pair (it brings up
// the video-common module, as the encoder's own init table will), the
// configuration operations over the encoder record, the rate curve, and the
// encoding operations through a replaceable table.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "QelH264EncoderStandInTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"

namespace
{
constexpr QelH264Status kOk = QEL_H264_STATUS_Success;

// Fails without touching the output-buffer or slice callback, so with the built-in table an encode
// delivers no slices and its caller just gets GeneralError.
QelH264Status DefaultEncode(QelH264Encoder*, const uint32_t*, const QelYuv420Image*,
                            QelH264EncGetOutputBufferFn, QelH264EncDeliverSliceFn, void*, uint32_t)
{
    return QEL_H264_STATUS_GeneralError;
}
// The fallbacks that return a plain value differ in return type because the table's fields are
// typed function pointers: the TL0 index needs an 8-bit result and the IDR picture id a 16-bit
// one, so one shared function would not convert.
uint32_t Zero(QelH264Encoder*, uint32_t)
{
    return 0;
}
bool False(QelH264Encoder*, uint32_t)
{
    return false;
}
uint8_t ZeroByte(QelH264Encoder*, uint32_t)
{
    return 0;
}
uint16_t ZeroShort(QelH264Encoder*, uint32_t)
{
    return 0;
}
bool NotSkipped(QelH264Encoder*)
{
    return false;
}
QelH264Status NoPrefix(QelH264Encoder*, QelDataBuffer*)
{
    return QEL_H264_STATUS_GeneralError;
}
QelH264Status NoSei(QelH264Encoder*, uint32_t, QelDataBuffer*)
{
    return QEL_H264_STATUS_GeneralError;
}

// The initialisers are positional and must follow the field order of QelH264EncoderStandInOps.
// Several neighbouring fields share a signature, so a swapped pair would still compile. The last
// two entries are the optional hooks; null means they are skipped.
const QelH264EncoderStandInOps kDefaultOps = {
    DefaultEncode, Zero, False,      False,    Zero,  Zero,    Zero,   ZeroByte,
    ZeroShort,     Zero, NotSkipped, NoPrefix, NoSei, nullptr, nullptr};

// One table serves every encoder in the process. Just the pointer is kept, so an installed table
// has to stay alive until it is replaced.
std::atomic<const QelH264EncoderStandInOps*> g_ops{&kDefaultOps};

// Loaded anew on each call, so a newly installed table also takes effect for encoders that already
// exist. The acquire pairs with the release store in the setter, which makes the table's contents
// visible along with its pointer.
const QelH264EncoderStandInOps* Ops()
{
    return g_ops.load(std::memory_order_acquire);
}

// The graceful-degradation registration has no home in the record yet.
struct GdRegistration
{
    QelH264EncGdCallback callback;
    void* userData;
};
// Guards g_gd and nothing else. It is separate from the encoder's own mutex, so registering a
// callback does not wait for a running encode.
std::mutex g_gdMutex;
std::map<const QelH264Encoder*, GdRegistration> g_gd;

// Holds the encoder's mutex for the enclosing scope. In a return statement the expression is
// evaluated before the destructor unlocks, so values read from the record there are still
// protected.
struct Locked
{
    explicit Locked(QelH264Encoder* e) : encoder(e) { QelMutexLock(&encoder->mutex); }
    ~Locked() { QelMutexUnlock(&encoder->mutex); }
    QelH264Encoder* encoder;
};

// Derives the totals from the record, so cfg, sLyrCfg and numSLyrs must be up to date before the
// call. A spatial layer that states 0 quality layers counts as one: quality counts 0, 2 and 1 give
// 1 + 2 + 1 = 4. A maxThreads of 0 likewise becomes one thread.
void CountLayers(QelH264Encoder* encoder)
{
    encoder->numSQLyrs = 0;
    for (uint32_t s = 0; s < encoder->numSLyrs; s++)
        encoder->numSQLyrs += encoder->sLyrCfg[s].numQLyrs ? encoder->sLyrCfg[s].numQLyrs : 1;
    encoder->numThreads = encoder->cfg.maxThreads ? encoder->cfg.maxThreads : 1;
}

// Replaces the spatial layers from a null-terminated array and returns the new count, which the
// caller must store. Until then encoder->numSLyrs is the old count and tells which slots hold
// constructed objects. Going from 3 layers to 2 assigns slots 0 and 1 and destructs slot 2; going
// from 1 to 3 assigns slot 0 and constructs slots 1 and 2.
uint32_t TakeLayers(QelH264Encoder* encoder, const QelH264EncSLyrCfg* const* sLyrCfgs)
{
    uint32_t n = 0;
    // The bound is tested before the entry is read, so an array with QEL_H264_ENC_MAX_SLYRS layers
    // needs no terminating null.
    while (n < QEL_H264_ENC_MAX_SLYRS && sLyrCfgs && sLyrCfgs[n])
    {
        // Assigning to a slot that was not constructed, or constructing over a live one, would
        // break the slot's lifetime, hence the two paths.
        if (n < encoder->numSLyrs)
            QelH264EncSLyrCfgAssign(&encoder->sLyrCfg[n], sLyrCfgs[n]);
        else
            QelH264EncSLyrCfgConstructCopy(&encoder->sLyrCfg[n], sLyrCfgs[n]);
        n++;
    }
    // Slots past the new count are destructed here because QelH264EncoderDestruct later walks no
    // further than numSLyrs.
    for (uint32_t s = n; s < encoder->numSLyrs; s++)
        QelH264EncSLyrCfgDestruct(&encoder->sLyrCfg[s]);
    return n;
}

// One row of the rate curve: bit/s at macroblock rate e (30 fps).
void CurveRates(uint32_t e, uint32_t* nominal, uint32_t* maximum)
{
    // Up to 108000 the sloped segments are anchored at their upper end, so the unsigned
    // differences cannot go below zero. For example 640x360 gives e = 27000, hence nominal 320000
    // - 4 * 9000 = 284000 and maximum 950000 - 11 * 9000 = 851000. 1280x720 gives exactly 108000,
    // hence 1000000 and 2000000.
    if (e <= 2250)
    {
        // The quotient is 1 for e up to 562 and 0 from 563 on, so this part is a step, not a
        // slope: nominal 10000 or 50000, maximum 190000 or 230000.
        const uint32_t steps = (2250 - e) / 1688; // quotient first: two values only
        *nominal = 50000 - 40000 * steps;
        *maximum = 230000 - 40000 * steps;
    }
    else if (e <= 9000)
    {
        *nominal = 100000 - 7 * (9000 - e);
        *maximum = 500000 - 40 * (9000 - e);
    }
    else if (e <= 11880)
    {
        *nominal = 200000 - 34 * (11880 - e);
        *maximum = 670000 - 59 * (11880 - e);
    }
    else if (e <= 36000)
    {
        *nominal = 320000 - 4 * (36000 - e);
        *maximum = 950000 - 11 * (36000 - e);
    }
    else if (e <= 108000)
    {
        *nominal = 1000000 - 9 * (108000 - e);
        *maximum = 2000000 - 14 * (108000 - e);
    }
    else
    {
        // Above 243000 the difference wraps and the line extends upwards.
        *nominal = 1900000 - 6 * (243000 - e);
        *maximum = 4000000 - 14 * (243000 - e);
    }
}

// Adjusts a curve value, which stands for 30 fps and two layers, to the real frame rate and then
// to the layer count; the percentage therefore applies to the adjusted rate. Adding half the
// divisor rounds to nearest. 1000000 at 60 fps becomes 1500000, and with one layer 1500000 -
// 195000 = 1305000. At 15 fps it becomes 700000. The division by fps is reached from 31 upwards,
// so an fps of 0 does not divide by zero.
uint32_t Corrected(uint32_t r, uint32_t fps, uint32_t numLayers)
{
    if (fps >= 31)
        r = r + ((fps - 30) * r + fps / 2) / fps;
    else if (fps <= 29)
        r = r - ((30 - fps) * r + 25) / 50;
    if (numLayers >= 3)
        r = r + (15 * r + 50) / 100;
    else if (numLayers <= 1)
        r = r - (13 * r + 50) / 100;
    return r;
}

// Call with the encoder's mutex held, since QelH264EncoderSetEncCfgs can change numSLyrs. Testing
// against numSLyrs keeps callers away from slots whose layer configuration is not constructed.
bool LayerOk(QelH264Encoder* encoder, uint32_t s)
{
    return s < encoder->numSLyrs && s < QEL_H264_ENC_MAX_SLYRS;
}

// Per spatial and temporal layer setter: 6 for a bad spatial layer, 8 for a
// bad temporal layer.
template <typename F>
QelH264Status TLayerSet(QelH264Encoder* encoder, uint32_t s, uint32_t t, F apply)
{
    // The lock comes before the layer check and lasts through apply, so the layer cannot be
    // destructed between the check and the write.
    Locked lock(encoder);
    if (!LayerOk(encoder, s))
        return QEL_H264_STATUS_InvalidSpatialLayer;
    // Tested against the array's capacity, after the spatial layer; if both indices are bad the
    // caller sees the spatial status.
    if (t >= QEL_H264_ENC_MAX_TLYRS)
        return QEL_H264_STATUS_InvalidTemporalLayer;
    return apply(&encoder->sLyrCfg[s].tLyrCfg[t]);
}
} // namespace

bool QelH264EncoderInitialize()
{
    return QelVideoCommonInitialize();
}

void QelH264EncoderUninitialize()
{
    QelVideoCommonUninitialize();
}

// Affects existing encoders too, from their next operation on. Their configured hook is not run by
// the switch; the new table first sees it at the next construction or QelH264EncoderSetEncCfgs.
void QelH264EncoderStandInSetOpsForTesting(const QelH264EncoderStandInOps* ops)
{
    g_ops.store(ops ? ops : &kDefaultOps, std::memory_order_release);
}

const QelH264EncoderStandInOps* QelH264EncoderStandInGetDefaultOpsForTesting()
{
    return &kDefaultOps;
}

// The curve is entered with the macroblock count at a fixed 30 fps; the real fps comes in through
// Corrected. The result is in kbps, rounded down, with a floor of 50. 640x360 at 30 fps with one
// layer gives 284000 - 36920 = 247080, so 247. 160x90 gives 50000 - 6500 = 43500, so 50.
uint32_t QelGetNominalBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t numLayers)
{
    uint32_t nominal = 0;
    uint32_t maximum = 0;
    CurveRates((width * height * 30) / 256, &nominal, &maximum);
    const uint32_t r = Corrected(nominal, fps, numLayers);
    return r < 50000 ? 50 : r / 1000;
}

uint32_t QelH264EncoderStandInGetMaxBitrateForTesting(uint32_t width, uint32_t height, uint32_t fps,
                                                      uint32_t numLayers)
{
    // Same path as the nominal rate but with the curve's second value and a floor of 110. 1280x720
    // at 60 fps with three layers goes from 2000000 to 3000000 to 3450000, so 3450.
    uint32_t nominal = 0;
    uint32_t maximum = 0;
    CurveRates((width * height * 30) / 256, &nominal, &maximum);
    const uint32_t r = Corrected(maximum, fps, numLayers);
    return r < 110000 ? 110 : r / 1000;
}

// Builds an encoder in memory the caller provides and returns that pointer, or null if an argument
// or the first layer is missing or the sync objects cannot be made. The allocator is kept as a
// pointer and may not be checked by this function.
QelH264Encoder* QelH264EncoderConstruct(QelH264Encoder* encoder, const QelH264EncCfg* encCfg,
                                        const QelH264EncSLyrCfg* const* sLyrCfgs,
                                        QelAllocator* allocator)
{
    if (!encoder || !encCfg || !sLyrCfgs || !sLyrCfgs[0])
        return nullptr;
    // The zeroed record is what makes the later steps work: numSLyrs is 0, so TakeLayers
    // constructs its slots instead of assigning to them, and packetOverheadCb is null until one is
    // set.
    memset(static_cast<void*>(encoder), 0, sizeof *encoder);
    if (!QelH264EncoderSyncConstruct_(encoder))
        return nullptr;
    encoder->allocator = allocator;
    // Must precede CountLayers, which reads cfg.maxThreads.
    QelH264EncCfgConstructCopy(&encoder->cfg, encCfg);
    encoder->numSLyrs = TakeLayers(encoder, sLyrCfgs);
    CountLayers(encoder);
    encoder->fps = 30;
    encoder->rate = 512;
    // Makes the first encode request type 3 whatever the caller asks for.
    encoder->forceIdr = 1;
    // Runs last, so the hook sees a complete record. No Locked is held here, whereas
    // QelH264EncoderSetEncCfgs calls the hook with the mutex held.
    if (Ops()->configured)
        Ops()->configured(encoder);
    return encoder;
}

// Releases what the record holds but not the memory of the record itself, which stays with the
// caller. The hook goes first, while the configuration is still intact, and the sync objects go
// last.
void QelH264EncoderDestruct(QelH264Encoder* encoder)
{
    if (Ops()->destructed)
        Ops()->destructed(encoder);
    {
        std::lock_guard<std::mutex> lock(g_gdMutex);
        // Registrations are keyed by address. Without this, a later encoder built in the same
        // memory would inherit the old callback. Erasing a key that is absent does nothing.
        g_gd.erase(encoder);
    }
    // Runs over the array's capacity rather than numSQLyrs, because a reconfiguration can lower
    // that count.
    for (uint32_t s = 0; s < QEL_H264_ENC_MAX_SQLYRS; s++)
    {
        QelDataBufferDestruct(&encoder->spsNal[s]);
        for (uint32_t p = 0; p < QEL_H264_MAX_PPS_PER_SLYR; p++)
            QelDataBufferDestruct(&encoder->ppsNal[s][p]);
    }
    for (uint32_t s = 0; s < encoder->numSLyrs; s++)
        QelH264EncSLyrCfgDestruct(&encoder->sLyrCfg[s]);
    QelH264EncCfgDestruct(&encoder->cfg);
    QelH264EncoderSyncDestruct_(encoder);
}

// The copy is constructed in out, not assigned, so out should be raw storage and the caller has to
// destruct the result.
QelH264Status QelH264EncoderGetEncCfg(QelH264Encoder* encoder, QelH264EncCfg* out)
{
    Locked lock(encoder);
    return QelH264EncCfgConstructCopy(out, &encoder->cfg) ? kOk : QEL_H264_STATUS_GeneralError;
}

// outArray needs room for numSLyrs elements, and the count is not reported back. The elements are
// constructed in place, so they belong to the caller afterwards.
QelH264Status QelH264EncoderGetEncSLyrCfgs(QelH264Encoder* encoder, QelH264EncSLyrCfg* outArray)
{
    Locked lock(encoder);
    for (uint32_t s = 0; s < encoder->numSLyrs; s++)
        QelH264EncSLyrCfgConstructCopy(&outArray[s], &encoder->sLyrCfg[s]);
    return kOk;
}

// Takes over a whole new configuration. Settings made through the individual setters that live in
// cfg or in a layer are assigned over; those kept directly in the record, such as fps, rate and
// packet overhead, stay as they are.
QelH264Status QelH264EncoderSetEncCfgs(QelH264Encoder* encoder, const QelH264EncCfg* encCfg,
                                       const QelH264EncSLyrCfg* const* sLyrCfgs, bool* restarted)
{
    if (!encCfg || !sLyrCfgs || !sLyrCfgs[0])
        return QEL_H264_STATUS_InvalidValue;
    Locked lock(encoder);
    uint32_t n = 0;
    while (n < QEL_H264_ENC_MAX_SLYRS && sLyrCfgs[n])
        n++;
    // Has to be worked out before the assignments below overwrite the old size and layer count.
    // Other changes, such as a new thread limit, do not count as a restart.
    const bool restart = encCfg->width != encoder->cfg.width ||
                         encCfg->height != encoder->cfg.height || n != encoder->numSLyrs;
    QelH264EncCfgAssign(&encoder->cfg, encCfg);
    encoder->numSLyrs = TakeLayers(encoder, sLyrCfgs);
    CountLayers(encoder);
    // The flag is raised but not lowered here, so a request still pending from an earlier call
    // survives a change that needs no restart.
    if (restart)
        encoder->forceIdr = 1;
    if (restarted)
        *restarted = restart;
    if (Ops()->configured)
        Ops()->configured(encoder);
    return kOk;
}

// Raises forceIdr even if the mode equals the current one. The layer count is not recomputed and
// the configured hook is not called.
bool QelH264EncoderSetOperatingMode(QelH264Encoder* encoder, const QelOperatingMode* mode)
{
    if (!mode)
        return false;
    Locked lock(encoder);
    QelOperatingModeAssign(&encoder->cfg.operatingMode, mode);
    encoder->forceIdr = 1;
    return true;
}

// A scalability of 0 means one spatial layer; larger values add one layer each up to the cap.
uint32_t QelH264EncoderGetOperatingModeNumSLyrs(const QelOperatingMode* mode)
{
    const uint32_t n = mode->scalability + 1;
    return n > QEL_H264_ENC_MAX_SLYRS ? QEL_H264_ENC_MAX_SLYRS : n;
}

uint32_t QelH264EncoderGetOperatingModeTMode(const QelOperatingMode* mode)
{
    return mode->bitrate == 0 ? 2 : 3;
}

// A second registration for the same encoder replaces the first. A null callback may be stored and
// is skipped when a signal comes.
QelH264Status QelH264EncoderRegisterGdCallback(QelH264Encoder* encoder,
                                               QelH264EncGdCallback callback, void* userData)
{
    std::lock_guard<std::mutex> lock(g_gdMutex);
    g_gd[encoder] = GdRegistration{callback, userData};
    return kOk;
}

// The callback is invoked at the end of each encode, with the encoder's mutex held. Null switches
// it off.
void QelH264EncoderSetGetPacketOverheadCallback(QelH264Encoder* encoder,
                                                QelH264EncPacketOverheadFn callback)
{
    Locked lock(encoder);
    encoder->packetOverheadCb = callback;
}

// Both indices are tested against fixed capacities, which needs no lock. A layer that is not in
// use at the moment is therefore accepted.
QelH264Status QelH264EncoderSetPacketOverhead(QelH264Encoder* encoder, uint32_t sqLayer,
                                              uint32_t tLayer, uint32_t bits)
{
    if (sqLayer >= QEL_H264_ENC_MAX_SQLYRS)
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    if (tLayer >= QEL_H264_ENC_MAX_TLYRS)
        return QEL_H264_STATUS_InvalidTemporalLayer;
    Locked lock(encoder);
    encoder->packetOverhead[sqLayer][tLayer] = bits;
    return kOk;
}

// The stored value does not reach the table as an argument: an encode passes on its own bitRate
// parameter instead.
QelH264Status QelH264EncoderSetRate(QelH264Encoder* encoder, uint32_t kbps)
{
    if (kbps == 0)
        return QEL_H264_STATUS_InvalidValue;
    Locked lock(encoder);
    encoder->rate = kbps;
    return kOk;
}

QelH264Status QelH264EncoderSetFps(QelH264Encoder* encoder, uint32_t fps)
{
    if (fps == 0)
        return QEL_H264_STATUS_InvalidValue;
    Locked lock(encoder);
    // A rate above 122 is ignored but still reported as success: after 30, a call with 200 leaves
    // 30 in place.
    if (fps <= 122)
        encoder->fps = fps;
    return kOk;
}

// Taken under the lock so that size, fps and layer count belong to the same configuration. The
// layer count is that of the spatial layers, not numSQLyrs.
uint32_t QelH264EncoderGetNominalBitrate(QelH264Encoder* encoder)
{
    Locked lock(encoder);
    return QelGetNominalBitrate(encoder->cfg.width, encoder->cfg.height, encoder->fps,
                                encoder->numSLyrs);
}

// The preferred rate is the curve's maximum, with its floor of 110 kbps.
uint32_t QelH264EncoderGetPreferredBitrate(QelH264Encoder* encoder)
{
    Locked lock(encoder);
    return QelH264EncoderStandInGetMaxBitrateForTesting(encoder->cfg.width, encoder->cfg.height,
                                                        encoder->fps, encoder->numSLyrs);
}

uint32_t QelH264EncoderGetCodecVersion()
{
    return 3;
}

QelH264Status QelH264EncoderSetCpuProfile(QelH264Encoder* encoder, int32_t, uint32_t profile,
                                          QelAllocator*)
{
    if (profile > 3)
        return QEL_H264_STATUS_InvalidValue;
    Locked lock(encoder);
    return QelH264EncCfgSetCpuProfile(&encoder->cfg, profile);
}

QelH264Status QelH264EncoderGetCpuProfileCfg(int32_t, uint32_t profile,
                                             QelH264EncSLyrCfg* outSLyrCfgs)
{
    if (profile > 3 || !outSLyrCfgs)
        return QEL_H264_STATUS_InvalidValue;
    return kOk;
}

QelH264Status QelH264EncoderEncodeFromYuv420Image(QelH264Encoder* encoder,
                                                  const uint32_t frameTypeRequests[3],
                                                  const QelYuv420Image* image,
                                                  QelH264EncGetOutputBufferFn getOutputBuffer,
                                                  QelH264EncDeliverSliceFn processEncodedBuffer,
                                                  void* userData, uint32_t bitRate, void*, int64_t)
{
    // Held across the table's encode and hence across the slice callbacks it runs. Setters called
    // from another thread wait until the frame is finished.
    Locked lock(encoder);
    // A local copy, since the caller's array is const and a forced request must not show up in it.
    uint32_t requests[3] = {frameTypeRequests[0], frameTypeRequests[1], frameTypeRequests[2]};
    if (encoder->forceIdr)
        requests[0] = requests[1] = requests[2] = 3;
    // Cleared before the table runs, so that a request the table raises during this encode is kept
    // for the next frame.
    encoder->forceIdr = 0;
    const QelH264Status status = Ops()->encode(encoder, requests, image, getOutputBuffer,
                                               processEncodedBuffer, userData, bitRate);
    // Runs after the slices and also when the encode failed, with the same userData that the slice
    // callback receives.
    if (encoder->packetOverheadCb)
        encoder->packetOverheadCb(userData);
    return status;
}

// This and the other slice queries forward to the table without taking the mutex, as they are
// meant to be usable from a slice callback, where the encode already holds it. What they return is
// up to the installed table.
uint32_t QelH264EncoderCurrentSliceGetSQLyr(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceGetSQLyr(encoder, sliceThread);
}
bool QelH264EncoderCurrentSliceIsLastSlice(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceIsLastSlice(encoder, sliceThread);
}
bool QelH264EncoderCurrentSliceIsI(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceIsI(encoder, sliceThread);
}
uint32_t QelH264EncoderCurrentSliceGetTemporalId(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceGetTemporalId(encoder, sliceThread);
}
uint32_t QelH264EncoderCurrentSliceGetDependencyId(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceGetDependencyId(encoder, sliceThread);
}
uint32_t QelH264EncoderCurrentSliceGetQualityId(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceGetQualityId(encoder, sliceThread);
}
uint8_t QelH264EncoderCurrentSliceGetTL0FrameIdx(QelH264Encoder* encoder, uint32_t sliceThread)
{
    return Ops()->sliceGetTL0FrameIdx(encoder, sliceThread);
}
uint16_t QelH264EncoderCurrentSliceGetEffectiveIdrPicId(QelH264Encoder* encoder,
                                                        uint32_t sliceThread)
{
    return Ops()->sliceGetEffectiveIdrPicId(encoder, sliceThread);
}
// Unlike its neighbours this one is indexed by spatial-quality layer, not by slice thread.
uint32_t QelH264EncoderCurrentSliceGetQp(QelH264Encoder* encoder, uint32_t sqLayer)
{
    return Ops()->sliceGetQp(encoder, sqLayer);
}
bool QelH264EncoderIsFrameSkipped(QelH264Encoder* encoder)
{
    return Ops()->isFrameSkipped(encoder);
}
// Answered from the record, not the table, and therefore locked. A layer out of range gives 0.
uint32_t QelH264EncoderGetTMode(QelH264Encoder* encoder, uint32_t layer)
{
    Locked lock(encoder);
    return LayerOk(encoder, layer) ? encoder->sLyrCfg[layer].tMode : 0;
}
QelH264Status QelH264EncoderGetPrefixNalUnit(QelH264Encoder* encoder, QelDataBuffer* buffer)
{
    return Ops()->getPrefixNalUnit(encoder, buffer);
}
QelH264Status QelH264EncoderGetSei_(QelH264Encoder* encoder, uint32_t payloadType,
                                    QelDataBuffer* buffer)
{
    return Ops()->getSei(encoder, payloadType, buffer);
}

// ---------------------------------------------------------------- settings
QelH264Status QelH264EncoderTFilterSetOn(QelH264Encoder* encoder, bool on)
{
    Locked lock(encoder);
    return QelH264EncCfgTFilterSetOn(&encoder->cfg, on);
}
// Points into the encoder's own record, not at a copy: later filter changes show through it, and
// it must not be used once the encoder is destructed.
const QelTFilter* QelH264EncoderGetTFilter(QelH264Encoder* encoder)
{
    return &encoder->cfg.tFilter;
}
QelH264Status QelH264EncoderTFilterSetBkgRequirement(QelH264Encoder* encoder, int32_t threshold,
                                                     uint8_t y, uint8_t u, uint8_t v)
{
    Locked lock(encoder);
    return QelH264EncCfgTFilterSetBkgRequirement(&encoder->cfg, threshold, y, u, v);
}
QelH264Status QelH264EncoderSetBkgRefreshMinQp(QelH264Encoder* encoder, uint32_t qp)
{
    Locked lock(encoder);
    return QelH264EncCfgSetBkgRefreshMinQp(&encoder->cfg, qp);
}
QelH264Status QelH264EncoderSetBkgRefreshQpStep(QelH264Encoder* encoder, uint32_t step)
{
    Locked lock(encoder);
    return QelH264EncCfgSetBkgRefreshQPStep(&encoder->cfg, step);
}
QelH264Status QelH264EncoderSetEfficientEnhLyrCoding(QelH264Encoder* encoder, uint32_t mode)
{
    Locked lock(encoder);
    return QelH264EncCfgSetEfficientEnhLyrCoding(&encoder->cfg, mode);
}
uint32_t QelH264EncoderGetEfficientEnhLyrCoding(QelH264Encoder* encoder)
{
    Locked lock(encoder);
    return encoder->cfg.efficientEnhLyrCoding;
}
QelH264Status QelH264EncoderSetMultiRefFrames(QelH264Encoder* encoder, bool on)
{
    Locked lock(encoder);
    return QelH264EncCfgSetMultiRefFrames(&encoder->cfg, on);
}
QelH264Status QelH264EncoderSetAgeBasedEncodingMode(QelH264Encoder* encoder, uint32_t mode)
{
    Locked lock(encoder);
    return QelH264EncCfgSetAgeBasedEncodingMode(&encoder->cfg, mode);
}
// Kept in the record rather than in cfg, so QelH264EncoderSetEncCfgs leaves it alone. The period
// goes along with the flag: 50 when on, 0 when off.
QelH264Status QelH264EncoderSetIMbWalkRefresh(QelH264Encoder* encoder, bool on)
{
    Locked lock(encoder);
    encoder->iMbWalkRefresh = on ? 1 : 0;
    encoder->iMbWalkRefreshPeriod = on ? 50 : 0;
    return kOk;
}
bool QelH264EncoderGetIMbWalkRefresh(QelH264Encoder* encoder)
{
    Locked lock(encoder);
    return encoder->iMbWalkRefresh != 0;
}
QelH264Status QelH264EncoderSetQp(QelH264Encoder* encoder, uint32_t spatialLayer,
                                  uint32_t qualityLayer, uint32_t minQp, uint32_t maxQp)
{
    Locked lock(encoder);
    if (!LayerOk(encoder, spatialLayer))
        return QEL_H264_STATUS_InvalidSpatialLayer;
    if (qualityLayer >= QEL_H264_ENC_MAX_QLYRS)
        return QEL_H264_STATUS_InvalidQualityLayer;
    // 51 is the highest QP of 8-bit H.264. Equal bounds are allowed and pin the QP; 30 to 20 is
    // refused. Nothing is written unless both bounds pass.
    if (minQp > maxQp || maxQp > 51)
        return QEL_H264_STATUS_InvalidValue;
    QelRateController* rc = &encoder->sLyrCfg[spatialLayer].qLyrCfg[qualityLayer].rateController;
    rc->qpMin = minQp;
    rc->qpMax = maxQp;
    return kOk;
}
QelH264Status QelH264EncoderSetGdLowestTemporalLevel(QelH264Encoder* encoder, uint32_t level)
{
    Locked lock(encoder);
    return QelH264EncCfgSetGdLowestTemporalLevel(&encoder->cfg, level);
}
QelH264Status QelH264EncoderSetGdDropOneLevelQpThresh_(QelH264Encoder* encoder, uint32_t level,
                                                       uint32_t qp)
{
    Locked lock(encoder);
    return QelH264EncCfgSetGdDropOneLevelQpThresh(&encoder->cfg, level, qp);
}
QelH264Status QelH264EncoderSetGdDropTwoLevelsQpThresh_(QelH264Encoder* encoder, uint32_t level,
                                                        uint32_t qp)
{
    Locked lock(encoder);
    return QelH264EncCfgSetGdDropTwoLevelsQpThresh(&encoder->cfg, level, qp);
}
QelH264Status QelH264EncoderSetGdQpLowerThresh_(QelH264Encoder* encoder, uint32_t level,
                                                uint32_t qp)
{
    Locked lock(encoder);
    return QelH264EncCfgSetGdQpLowerThresh(&encoder->cfg, level, qp);
}
QelH264Status QelH264EncoderSetRcAtbaTl0MaxRatio_(QelH264Encoder* encoder, uint32_t sqLayer,
                                                  uint32_t ratio)
{
    if (sqLayer >= QEL_H264_ENC_MAX_SQLYRS)
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    Locked lock(encoder);
    // The flat index has a fixed stride of QEL_H264_ENC_MAX_QLYRS per spatial layer, however many
    // quality layers are in use. Index QEL_H264_ENC_MAX_QLYRS thus means spatial layer 1, quality
    // layer 0.
    const uint32_t s = sqLayer / QEL_H264_ENC_MAX_QLYRS;
    // A spatial layer not in use is reported with the combined status, since the caller passed a
    // combined index.
    if (!LayerOk(encoder, s))
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    encoder->sLyrCfg[s]
        .qLyrCfg[sqLayer % QEL_H264_ENC_MAX_QLYRS]
        .rateController.atbaMaxTl0Percentage = ratio;
    return kOk;
}
// As in the per-layer setters that follow, the lambda may capture by reference because TLayerSet
// runs it before returning.
QelH264Status QelH264EncoderSetISkipMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                         uint32_t temporalLayer, uint32_t mode)
{
    return TLayerSet(encoder, spatialLayer, temporalLayer,
                     [&](QelH264EncTLyrCfg* t) { return QelH264EncTLyrCfgSetISkipMode(t, mode); });
}
QelH264Status QelH264EncoderSetICodingMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                           uint32_t temporalLayer, uint32_t mode)
{
    return TLayerSet(encoder, spatialLayer, temporalLayer,
                     [&](QelH264EncTLyrCfg* t)
                     { return QelH264EncTLyrCfgSetICodingMode(t, mode); });
}
QelH264Status QelH264EncoderMeCfgSetAccuracyMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                 uint32_t temporalLayer, uint32_t mode)
{
    return TLayerSet(encoder, spatialLayer, temporalLayer,
                     [&](QelH264EncTLyrCfg* t)
                     { return QelH264EncTLyrCfgMeCfgSetAccuracyMode(t, mode); });
}
QelH264Status QelH264EncoderMeCfgSetSearchRange(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                uint32_t temporalLayer, uint32_t x, uint32_t y)
{
    return TLayerSet(encoder, spatialLayer, temporalLayer,
                     [&](QelH264EncTLyrCfg* t)
                     { return QelH264EncTLyrCfgMeCfgSetSearchRange(t, x, y); });
}
QelH264Status QelH264EncoderMeCfgSetNonSqrBlkMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                  uint32_t temporalLayer, uint32_t mode)
{
    return TLayerSet(encoder, spatialLayer, temporalLayer,
                     [&](QelH264EncTLyrCfg* t)
                     { return QelH264EncTLyrCfgMeCfgSetNonSqrBlkMode(t, mode); });
}
QelH264Status QelH264EncoderMeCfgSet4x4(QelH264Encoder* encoder, uint32_t spatialLayer,
                                        uint32_t temporalLayer, bool on)
{
    return TLayerSet(encoder, spatialLayer, temporalLayer,
                     [&](QelH264EncTLyrCfg* t) { return QelH264EncTLyrCfgMeCfgSet4x4(t, on); });
}

// The graceful-degradation callback of an encoder, for the frame driver of
// a test table: (callback, user data) or (NULL, NULL).
void QelH264EncoderStandInSignalGdForTesting(QelH264Encoder* encoder, uint32_t signal)
{
    // The registration is copied under g_gdMutex and called after its release, so the callback can
    // itself register a new one without deadlocking. With no registration the callback stays null
    // and nothing is called.
    GdRegistration registration{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(g_gdMutex);
        auto it = g_gd.find(encoder);
        if (it != g_gd.end())
            registration = it->second;
    }
    // The callback receives the address of this function's own parameter, so the pointer is valid
    // just for the duration of the call.
    if (registration.callback)
        registration.callback(&signal, registration.userData);
}
