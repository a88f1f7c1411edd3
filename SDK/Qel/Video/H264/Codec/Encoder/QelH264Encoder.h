#pragma once
// The scalable H.264 encoder: its configuration records (QelH264EncCfg.h),
// the encoder object with its per-layer records, the background record, the
// thread contexts of its slice and image threads, and the completion
// protocol those threads share.
//
// Locks: `mutex` (recursive) is held for a whole encode call and by every
// setter and getter of the configuration; `counterMutex` (recursive) guards
// only the barrier and completion counters, the per-layer slice counters and
// the narrowing of slice-boundary availability, and is never held while
// waiting.
#include <cstdint>

#include "QelH264EncCfg.h"
#include "QelH264EncSLyrData.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThreadPool.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

constexpr uint32_t QEL_H264_ENC_MAX_SQLYRS = 6;
constexpr uint32_t QEL_H264_MAX_PPS_PER_SLYR = 6;
constexpr uint32_t QEL_H264_ENC_NUM_BARRIERS = 8; // seven, and one before the 5x5 filter
constexpr uint32_t QEL_H264_ENC_IMAGE_SCRATCH = 1096;

struct QelGd;  // graceful-degradation state
struct QelAfr; // adaptive-frame-rate state
struct QelH264Encoder;

// The plug-in's callbacks of one encode call.
typedef QelDataBuffer* (*QelH264EncGetOutputBufferFn)(uint32_t threadIdx, uint32_t* maxSliceSize,
                                                      void* userData);
typedef void (*QelH264EncDeliverSliceFn)(uint32_t threadIdx, QelDataBuffer* buffer, void* userData);
typedef uint32_t (*QelH264EncPacketOverheadFn)(void* userData);

// Background record, one per top-layer macroblock in raster order.
struct QelH264EncMbBkgData
{
    uint8_t flags;   // bit 0 background, bits 0-2 all set by the filter, bit 3 seen on TL0
    uint8_t latched; // confirmed background
    uint8_t motion;  // this frame against the previous: 0 still, 1 moving, 2 flat (unknown)
    uint16_t runLength;
    uint32_t diffValue;
    int32_t age;
};

// Context of worker thread t (slice and image threads alike).
struct QelH264EncThreadData
{
    int32_t priority;
    uint32_t index;
    uint8_t isFirstSlice;
    uint8_t isLastSlice;
    QelH264Encoder* encoder;
    const QelYuv420Image* input;
    uint8_t hasAbove;
    uint8_t hasBelow;
    uint32_t prevBuf;
    uint32_t outBuf;
    uint32_t bandStartMb[QEL_H264_ENC_MAX_SQLYRS];
    uint32_t bandEndMb[QEL_H264_ENC_MAX_SQLYRS];
    uint32_t bandHeight[QEL_H264_ENC_MAX_SQLYRS]; // chroma rows
    uint32_t bandRows[QEL_H264_ENC_MAX_SQLYRS];
    int32_t* rowBuffer;
    uint32_t hmeStartMb;
    uint32_t hmeEndMb;
    uint32_t hmeBandHeight[2];
    uint32_t hmeBandRows[2];
    uint32_t sadSum;
    uint32_t bkgBlockCount;
    uint32_t maxDiffValue;
    uint32_t movingBlocks, stillBlocks, changedBlocks; // of the band, by the motion test
    QelH264EncSLyrData* sqLyr;
    QelH264EncSlice* slice;
    uint8_t annexB;
    uint32_t sqLyrIdx;
    QelH264EncGetOutputBufferFn getOutputBuffer;
    QelH264EncDeliverSliceFn deliverSlice;
    void* userData;
    uint8_t* scratch; // QEL_H264_ENC_IMAGE_SCRATCH bytes
};

struct QelH264Encoder
{
    QelH264EncCfg cfg;
    QelH264EncSLyrCfg sLyrCfg[QEL_H264_ENC_MAX_SLYRS];
    QelAllocator* allocator; // points at alignedAllocator
    QelAlignedAllocator alignedAllocator;
    int32_t constructionStatus;
    uint8_t genConstructed;
    uint8_t sqLyrsConstructed;
    uint8_t threadsConstructed;
    uint8_t forceIdr;
    uint32_t numSLyrs;
    uint32_t numSQLyrs;
    QelMutex mutex;
    QelMutex counterMutex;
    uint32_t sqLyrRate[QEL_H264_ENC_MAX_SLYRS][QEL_H264_ENC_MAX_QLYRS];
    uint32_t rate;
    uint32_t fps;
    uint32_t numThreads; // 1..32
    uint32_t numThreadsCurSLyr;
    QelImage* inputImage;
    QelImage* frameBuf[2];
    // The input's last macroblock column and row, padded to the macroblock
    // grid; only when the configured size is not a whole number of
    // macroblocks.
    QelImage* edgeImage;
    uint8_t frameBufValid[2];
    QelH264EncThreadData threadData[QEL_H264_ENC_MAX_THREADS];
    uint32_t barrierCount[QEL_H264_ENC_NUM_BARRIERS];
    QelSemaphore barrierSem[QEL_H264_ENC_NUM_BARRIERS];
    uint32_t doneCount;
    QelSemaphore doneSem;
    QelThreadPoolFunction dispatchWorker; // the stage QelH264EncoderDispatch_ runs
    QelH264EncSLyrData* sqLyrData[QEL_H264_ENC_MAX_SQLYRS];
    QelRC* rc[QEL_H264_ENC_MAX_SQLYRS];
    QelH264Sps sps[32];
    QelH264EncPps* pps; // 256 records
    uint32_t spsIdx[QEL_H264_ENC_MAX_SQLYRS];
    uint32_t lastPpsId[QEL_H264_ENC_MAX_SQLYRS];
    QelDataBuffer ppsNal[QEL_H264_ENC_MAX_SQLYRS][QEL_H264_MAX_PPS_PER_SLYR];
    QelDataBuffer spsNal[QEL_H264_ENC_MAX_SQLYRS];
    uint32_t numPps[QEL_H264_ENC_MAX_SQLYRS];
    uint32_t numParamSetNals[QEL_H264_ENC_MAX_SQLYRS];
    uint32_t tl0PeriodFactor[QEL_H264_ENC_MAX_SQLYRS];
    uint8_t cfgChanged;
    uint32_t packetOverhead[QEL_H264_ENC_MAX_SQLYRS][QEL_H264_ENC_MAX_TLYRS];
    QelH264SvcScalabilityInfoSei scalabilityInfoSei;
    QelGd* gd;
    QelAfr* afr;
    uint32_t bkgBlockCount;
    uint32_t sadSum;
    uint32_t maxBlockValue;
    uint8_t panning; // the last compared frame moved as a whole (flat blocks move with it)
    uint8_t frameBufSel[2];
    uint8_t bkgRefreshActive;
    uint32_t syntheticTl0Count;
    QelH264EncPacketOverheadFn packetOverheadCb;
    uint8_t resetTl0FrameIdxOnIdr;
    QelThreadPool* threadPool; // only with two or more threads
    uint8_t invTrans4x4NoErr;
    uint32_t iMbWalkRefreshPeriod;
    uint8_t iMbWalkRefresh;
    uint32_t* bkgHistogram; // 120 entries
    QelH264EncMbBkgData* mbBkgData;
    // What the unlocked setters store, from any thread, as relaxed atomic
    // values; the frame driver takes them over at the start of its next
    // frame. A layer rate of 0 means no request.
    uint32_t fpsSetting;
    uint32_t rateSetting;
    uint32_t sqLyrRateRequest[QEL_H264_ENC_MAX_SLYRS][QEL_H264_ENC_MAX_QLYRS];
};

// The module's initialise/uninitialise pair, listed in the client plug-in
// module's init table. Until construction lands here, StandIns/ provides
// the pair (it brings up the video-common module).
bool QelH264EncoderInitialize();
void QelH264EncoderUninitialize();

// The codec version the stream announces (0-3); no lock. A NULL encoder is
// a broken invariant.
uint32_t QelH264EncoderGetActiveCodecVersion(const QelH264Encoder* encoder);

// ---------------------------------------------------------------- operations
// What the client plug-in calls. Until the encoder's own construction and
// frame driver land, StandIns/ implements them over the records above (the
// configuration setters for real, the encoding through a table that tests
// replace). Statuses are QelH264Status codes, 0 on success.

// The graceful-degradation callback: the first 32-bit value of gdInfo is the
// signal, 1 downsample and 2 upsample.
typedef void (*QelH264EncGdCallback)(const void* gdInfo, void* userData);

// Builds the encoder from a configuration and a NULL-terminated list of
// spatial-layer configurations; NULL on failure.
QelH264Encoder* QelH264EncoderConstruct(QelH264Encoder* encoder, const QelH264EncCfg* encCfg,
                                        const QelH264EncSLyrCfg* const* sLyrCfgs,
                                        QelAllocator* allocator);
void QelH264EncoderDestruct(QelH264Encoder* encoder);

// Copies under `mutex`. GetEncSLyrCfgs constructs `numSLyrs` copies in
// outArray (QEL_H264_ENC_MAX_SLYRS entries); the caller destructs them.
QelH264Status QelH264EncoderGetEncCfg(QelH264Encoder* encoder, QelH264EncCfg* out);
QelH264Status QelH264EncoderGetEncSLyrCfgs(QelH264Encoder* encoder, QelH264EncSLyrCfg* outArray);
QelH264Status QelH264EncoderSetEncCfgs(QelH264Encoder* encoder, const QelH264EncCfg* encCfg,
                                       const QelH264EncSLyrCfg* const* sLyrCfgs, bool* restarted);
// Derives and applies the configurations of an operating mode and forces an
// intra frame; true on success.
bool QelH264EncoderSetOperatingMode(QelH264Encoder* encoder, const QelOperatingMode* mode);
uint32_t QelH264EncoderGetOperatingModeNumSLyrs(const QelOperatingMode* mode);
uint32_t QelH264EncoderGetOperatingModeTMode(const QelOperatingMode* mode);

QelH264Status QelH264EncoderRegisterGdCallback(QelH264Encoder* encoder,
                                               QelH264EncGdCallback callback, void* userData);
// The callback is called with the encode call's user data (the plug-in).
void QelH264EncoderSetGetPacketOverheadCallback(QelH264Encoder* encoder,
                                                QelH264EncPacketOverheadFn callback);
// Nominal per-packet overhead of spatial+quality layer 0-5, temporal layer 0-3.
QelH264Status QelH264EncoderSetPacketOverhead(QelH264Encoder* encoder, uint32_t sqLayer,
                                              uint32_t tLayer, uint32_t bits);
// Status 1 for 0; SetFps ignores values above 122.
QelH264Status QelH264EncoderSetRate(QelH264Encoder* encoder, uint32_t kbps);
QelH264Status QelH264EncoderSetFps(QelH264Encoder* encoder, uint32_t fps);
// kbps for the current size, frame rate and layer count.
uint32_t QelH264EncoderGetNominalBitrate(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetPreferredBitrate(QelH264Encoder* encoder);
// The nominal rate curve over the macroblock rate (at least 50 kbps), all in
// unsigned 32-bit arithmetic.
uint32_t QelGetNominalBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t numLayers);
uint32_t QelH264EncoderGetCodecVersion();

// Profile 0-3; 0 when unchanged or done.
QelH264Status QelH264EncoderSetCpuProfile(QelH264Encoder* encoder, int32_t encodingMode,
                                          uint32_t profile, QelAllocator* allocator);
QelH264Status QelH264EncoderGetCpuProfileCfg(int32_t encodingMode, uint32_t profile,
                                             QelH264EncSLyrCfg* outSLyrCfgs);

// Encodes one picture into all layers (frame-type request 3 = intra). The
// slice threads call getOutputBuffer for a buffer per slice and
// processEncodedBuffer for each finished slice, with `mutex` held by the
// caller of this function throughout. statsOut may be NULL.
QelH264Status QelH264EncoderEncodeFromYuv420Image(
    QelH264Encoder* encoder, const uint32_t frameTypeRequests[3], const QelYuv420Image* image,
    QelH264EncGetOutputBufferFn getOutputBuffer, QelH264EncDeliverSliceFn processEncodedBuffer,
    void* userData, uint32_t bitRate, void* statsOut, int64_t age);

// The slice that a slice thread is producing: its spatial+quality layer,
// whether it is the thread's last slice of the layer, and properties of the
// layer's current picture. Callable from the output callbacks only.
uint32_t QelH264EncoderCurrentSliceGetSQLyr(QelH264Encoder* encoder, uint32_t sliceThread);
bool QelH264EncoderCurrentSliceIsLastSlice(QelH264Encoder* encoder, uint32_t sliceThread);
bool QelH264EncoderCurrentSliceIsI(QelH264Encoder* encoder, uint32_t sliceThread);
uint32_t QelH264EncoderCurrentSliceGetTemporalId(QelH264Encoder* encoder, uint32_t sliceThread);
uint32_t QelH264EncoderCurrentSliceGetDependencyId(QelH264Encoder* encoder, uint32_t sliceThread);
uint32_t QelH264EncoderCurrentSliceGetQualityId(QelH264Encoder* encoder, uint32_t sliceThread);
uint8_t QelH264EncoderCurrentSliceGetTL0FrameIdx(QelH264Encoder* encoder, uint32_t sliceThread);
uint16_t QelH264EncoderCurrentSliceGetEffectiveIdrPicId(QelH264Encoder* encoder,
                                                        uint32_t sliceThread);
uint32_t QelH264EncoderCurrentSliceGetQp(QelH264Encoder* encoder, uint32_t sqLayer);
bool QelH264EncoderIsFrameSkipped(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetTMode(QelH264Encoder* encoder, uint32_t layer);
// The SVC prefix NAL unit of the calling slice thread's current slice,
// written from the buffer's start (copy on write when its storage is shared)
// with the length set to the unit's; 11 when the capacity is too small.
QelH264Status QelH264EncoderGetPrefixNalUnit(QelH264Encoder* encoder, QelDataBuffer* buffer);
// One SEI NAL unit, written as the prefix unit is: payload type 5
// (codec-version user data) or 24 (scalability information).
QelH264Status QelH264EncoderGetSei_(QelH264Encoder* encoder, uint32_t payloadType,
                                    QelDataBuffer* buffer);

// Settings; each takes `mutex`.
QelH264Status QelH264EncoderTFilterSetOn(QelH264Encoder* encoder, bool on);
const QelTFilter* QelH264EncoderGetTFilter(QelH264Encoder* encoder);
QelH264Status QelH264EncoderTFilterSetBkgRequirement(QelH264Encoder* encoder, int32_t threshold,
                                                     uint8_t y, uint8_t u, uint8_t v);
QelH264Status QelH264EncoderSetBkgRefreshMinQp(QelH264Encoder* encoder, uint32_t qp);
QelH264Status QelH264EncoderSetBkgRefreshQpStep(QelH264Encoder* encoder, uint32_t step);
QelH264Status QelH264EncoderSetEfficientEnhLyrCoding(QelH264Encoder* encoder, uint32_t mode);
uint32_t QelH264EncoderGetEfficientEnhLyrCoding(QelH264Encoder* encoder);
QelH264Status QelH264EncoderSetMultiRefFrames(QelH264Encoder* encoder, bool on);
QelH264Status QelH264EncoderSetAgeBasedEncodingMode(QelH264Encoder* encoder, uint32_t mode);
QelH264Status QelH264EncoderSetIMbWalkRefresh(QelH264Encoder* encoder, bool on);
bool QelH264EncoderGetIMbWalkRefresh(QelH264Encoder* encoder);
// 6 for a bad spatial layer, 7 for a bad quality layer.
QelH264Status QelH264EncoderSetQp(QelH264Encoder* encoder, uint32_t spatialLayer,
                                  uint32_t qualityLayer, uint32_t minQp, uint32_t maxQp);
QelH264Status QelH264EncoderSetGdLowestTemporalLevel(QelH264Encoder* encoder, uint32_t level);
QelH264Status QelH264EncoderSetGdDropOneLevelQpThresh_(QelH264Encoder* encoder, uint32_t level,
                                                       uint32_t qp);
QelH264Status QelH264EncoderSetGdDropTwoLevelsQpThresh_(QelH264Encoder* encoder, uint32_t level,
                                                        uint32_t qp);
QelH264Status QelH264EncoderSetGdQpLowerThresh_(QelH264Encoder* encoder, uint32_t level,
                                                uint32_t qp);
QelH264Status QelH264EncoderSetRcAtbaTl0MaxRatio_(QelH264Encoder* encoder, uint32_t sqLayer,
                                                  uint32_t ratio);
// 6 for a bad spatial layer, 8 for a bad temporal layer.
QelH264Status QelH264EncoderSetISkipMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                         uint32_t temporalLayer, uint32_t mode);
QelH264Status QelH264EncoderSetICodingMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                           uint32_t temporalLayer, uint32_t mode);
QelH264Status QelH264EncoderMeCfgSetAccuracyMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                 uint32_t temporalLayer, uint32_t mode);
QelH264Status QelH264EncoderMeCfgSetSearchRange(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                uint32_t temporalLayer, uint32_t x, uint32_t y);
QelH264Status QelH264EncoderMeCfgSetNonSqrBlkMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                  uint32_t temporalLayer, uint32_t mode);
QelH264Status QelH264EncoderMeCfgSet4x4(QelH264Encoder* encoder, uint32_t spatialLayer,
                                        uint32_t temporalLayer, bool on);

// The module's init-table entry: registers the encoder's log categories.
bool QelH264EncoderInit();
extern QelLogCategory QelLogH264S0RateControl;
extern QelLogCategory QelLogH264EncoderSts;
extern QelLogCategory QelLogH264EncoderSettings;
extern QelLogCategory QelLogH264EncoderAppSharing;

// Every slice of every layer to the standard-order inverse 4x4 transform.
QelH264Encoder* QelH264EncoderUseInvTrans4x4WithNoErr(QelH264Encoder* encoder);
// 1 for a level above 2 or a layer not below numSQLyrs.
QelH264Status QelH264EncoderSetGdHighestSpatialLevel_(QelH264Encoder* encoder, uint32_t sqLyr,
                                                      uint32_t level);
bool QelH264EncoderCurrentSliceIsFirstSlice(QelH264Encoder* encoder, uint32_t sliceThread);

// Construction steps, also run again by a reconfiguration. Each returns a
// status and leaves nothing of its own built on failure.
QelH264Status QelH264EncoderConstructSQLyrs_(QelH264Encoder* encoder);
void QelH264EncoderDestructSQLyrs_(QelH264Encoder* encoder);
QelH264Status QelH264EncoderConstructMaxThreads_(QelH264Encoder* encoder);

// Codes SQ layer sqLyrIdx of the current frame on the encoder's threads, or
// conceals it as one skipped slice when graceful degradation dropped it.
// 0, or 4 when a region was left incomplete or a concealed layer got no
// buffer. bits: 8 x the layer's bytes; overhead: the packets' overhead bits.
QelH264Status QelEncodeSQLyr_(QelH264Encoder* encoder, QelH264EncSLyrData* sqLyrData, QelGd* gd,
                              QelH264EncGetOutputBufferFn getOutputBuffer,
                              QelH264EncDeliverSliceFn deliverSlice, void* userData,
                              uint32_t sqLyrIdx, bool annexB, uint32_t* bits, uint32_t* overhead);
// The worker of one region (a QelH264EncThreadData*).
void RunSliceThread(void* threadData);
QelH264Status QelConcealSQLyr_(QelH264Encoder* encoder, QelH264EncSLyrData* sqLyrData,
                               QelH264EncGetOutputBufferFn getOutputBuffer,
                               QelH264EncDeliverSliceFn deliverSlice, void* userData,
                               uint32_t sqLyrIdx, bool annexB);

// `mutex`, `counterMutex`, the barrier semaphores and `doneSem`; false (and
// nothing left constructed) when the system refuses one.
bool QelH264EncoderSyncConstruct_(QelH264Encoder* encoder);
void QelH264EncoderSyncDestruct_(QelH264Encoder* encoder);

// Completion protocol of the image and slice stages. The dispatcher runs
// worker(&threadData[t]) for every one of the `numThreads` threads (a thread
// without a share of the stage reports done at once) and returns when all
// have reported; with one thread the worker runs on the caller's thread.
// Each worker ends with QelH264EncoderWorkerDone_ and touches nothing of
// the encoder or its dispatch after it: the dispatcher may already have
// returned.
void QelH264EncoderDispatch_(QelH264Encoder* encoder, QelThreadPoolFunction worker);
void QelH264EncoderWorkerDone_(QelH264Encoder* encoder);

// True on a worker thread while it runs a stage of this encoder's dispatch.
// The encoding thread holds `mutex` and waits for its workers until they
// are done, so the settings stay as they are and a worker reads them without
// the lock: waiting for it there would never end (a slice thread delivering
// its packets, whose receiver asks the encoder for its rates).
bool QelH264EncoderInDispatch_(const QelH264Encoder* encoder);

// `mutex` for the encoder's queries, taken unless the caller is a worker of
// the dispatch that holds it.
class QelH264EncoderQueryLock
{
  public:
    explicit QelH264EncoderQueryLock(QelH264Encoder* encoder)
        : mutex_(QelH264EncoderInDispatch_(encoder) ? nullptr : &encoder->mutex)
    {
        if (mutex_)
            QelMutexLock(mutex_);
    }
    ~QelH264EncoderQueryLock()
    {
        if (mutex_)
            QelMutexUnlock(mutex_);
    }
    QelH264EncoderQueryLock(const QelH264EncoderQueryLock&) = delete;
    QelH264EncoderQueryLock& operator=(const QelH264EncoderQueryLock&) = delete;

  private:
    QelMutex* mutex_;
};

// ---------------------------------------------------------------- runtime control
// Stream settings under `mutex`; each returns 0.
QelH264Status QelH264EncoderSetTFilter(QelH264Encoder* encoder, const QelTFilter* tFilter);
QelH264Status QelH264EncoderTFilterSetThresh(QelH264Encoder* encoder, uint16_t blkThreshY,
                                             uint16_t blkThreshC, uint8_t threshBkgY,
                                             uint8_t threshBkgC, uint8_t threshNonBkgY,
                                             uint8_t threshNonBkgC);
QelH264Status QelH264EncoderSetBkgRefresh(QelH264Encoder* encoder, const QelBkgRefresh* refresh);
QelH264Status QelH264EncoderSetGdOn(QelH264Encoder* encoder, bool on);
// Per spatial layer (0-2) and temporal layer (0-3): 6 / 8 for a bad index.
QelH264Status QelH264EncoderSetQpDelta(QelH264Encoder* encoder, uint32_t spatialLayer,
                                       uint32_t temporalLayer, int32_t delta);
QelH264Status QelH264EncoderMeCfgSetMethod(QelH264Encoder* encoder, uint32_t spatialLayer,
                                           uint32_t temporalLayer, uint32_t method);
QelH264Status QelH264EncoderMeCfgSetEarlyExitOn(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                uint32_t temporalLayer, bool on);
QelH264Status QelH264EncoderMeCfgSetEarlySkipOn(QelH264Encoder* encoder, uint32_t spatialLayer,
                                                uint32_t temporalLayer, bool on);
QelH264Status QelH264EncoderMeCfgSetIsSearchBackgroundOn(QelH264Encoder* encoder,
                                                         uint32_t spatialLayer,
                                                         uint32_t temporalLayer, bool on);
QelH264Status QelH264EncoderMeCfgSetCoefficientZeroingOn(QelH264Encoder* encoder,
                                                         uint32_t spatialLayer,
                                                         uint32_t temporalLayer, bool on);
// Without the lock, taken over at the next frame: 6 / 7 for a bad index, 1
// for a rate of 0.
QelH264Status QelH264EncoderSetSQLyrRate(QelH264Encoder* encoder, uint8_t spatialLayer,
                                         uint8_t qualityLayer, uint32_t kbps);
// 1 for a level above 2 or a layer not below numSQLyrs.
QelH264Status QelH264EncoderSetGdLowestSpatialLevel_(QelH264Encoder* encoder, uint32_t sqLyr,
                                                     uint32_t level);
QelH264Status QelH264EncoderSetIMbWalkRefreshPeriod(QelH264Encoder* encoder, uint32_t period);
// Every slice of every layer to the error-tolerant inverse 4x4 transform.
QelH264Status QelH264EncoderUseInvTrans4x4WithErr(QelH264Encoder* encoder);
QelH264Status QelH264EncoderResetTl0FrameIdxOnIdr(QelH264Encoder* encoder, bool on);

// Getters under `mutex`. Layer indices are kept in range by the caller.
bool QelH264EncoderIsSynthetic(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetDecLoopMode(QelH264Encoder* encoder);
bool QelH264EncoderIsAllRef(QelH264Encoder* encoder);
bool QelH264EncoderIsAnnexB(QelH264Encoder* encoder);
bool QelH264EncoderIdrPicId1BitPrec(QelH264Encoder* encoder);
bool QelH264EncoderIsMultiRefFrames(QelH264Encoder* encoder);
bool QelH264EncoderTFilterIsOn(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetBkgRefreshQpStep(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetBkgRefreshMinQp(QelH264Encoder* encoder);
bool QelH264EncoderGetGdOn(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetAgeBasedEncodingMode(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetRate(QelH264Encoder* encoder);
uint32_t QelH264EncoderGetSQLyrRate(QelH264Encoder* encoder, uint32_t spatialLayer,
                                    uint32_t qualityLayer);
uint32_t QelH264EncoderGetQpMin(QelH264Encoder* encoder, uint32_t spatialLayer,
                                uint32_t qualityLayer);
uint32_t QelH264EncoderGetQpMax(QelH264Encoder* encoder, uint32_t spatialLayer,
                                uint32_t qualityLayer);
uint32_t QelH264EncoderGetISkipMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                    uint32_t temporalLayer);
uint32_t QelH264EncoderGetICodingMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                      uint32_t temporalLayer);
uint32_t QelH264EncoderMeCfgGetMethod(QelH264Encoder* encoder, uint32_t spatialLayer,
                                      uint32_t temporalLayer);
uint32_t QelH264EncoderMeCfgGetAccuracyMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                            uint32_t temporalLayer);
uint32_t QelH264EncoderMeCfgGetSearchRangeX(QelH264Encoder* encoder, uint32_t spatialLayer,
                                            uint32_t temporalLayer);
uint32_t QelH264EncoderMeCfgGetSearchRangeY(QelH264Encoder* encoder, uint32_t spatialLayer,
                                            uint32_t temporalLayer);
bool QelH264EncoderMeCfgIsEarlyExitOn(QelH264Encoder* encoder, uint32_t spatialLayer,
                                      uint32_t temporalLayer);
uint32_t QelH264EncoderMeCfgGetNonSqrBlkMode(QelH264Encoder* encoder, uint32_t spatialLayer,
                                             uint32_t temporalLayer);
bool QelH264EncoderMeCfgIs4x4(QelH264Encoder* encoder, uint32_t spatialLayer,
                              uint32_t temporalLayer);
// Getters without the lock: fields only the application's own calls change.
uint32_t QelH264EncoderGetNumSLyrs(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetNumSQLyrs(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetCpuProfile(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetMaxThreads(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetNumThreadsUsed(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetNumThreadsUsedForCurrentSLyr(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetWidth(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetHeight(const QelH264Encoder* encoder);
void QelH264EncoderGetResolution(const QelH264Encoder* encoder, uint32_t* width, uint32_t* height);
uint32_t QelH264EncoderGetFps(const QelH264Encoder* encoder);
uint32_t QelH264EncoderGetIMbWalkRefreshPeriod(const QelH264Encoder* encoder);

// ---------------------------------------------------------------- CPU profiles
// Applies profile 0-3 to the NULL-terminated layer records (at most three);
// profile 4 keeps them. 1 for a layer with more than two quality layers or
// a profile above 4 (nothing changed then).
QelH264Status QelH264EncoderEncSLyrCfgsGetCpuProfile(QelH264EncSLyrCfg* const* sLyrCfgs,
                                                     uint32_t profile);
// The same with the default profile 1.
QelH264Status QelH264EncoderGetDefaultEncSLyrCfgs(QelH264EncSLyrCfg* const* sLyrCfgs);
// The profile's coding settings on `count` records, temporal mode and
// transform selection kept; 1 for a profile above 4.
QelH264Status QelH264EncoderSetCpuProfile_(uint32_t profile, QelH264EncSLyrCfg* sLyrCfgs,
                                           uint32_t count);
// Rewrites the stream record and the first n layer records (n as
// QelH264EncoderGetOperatingModeNumSLyrs) for the mode; false, nothing
// changed, for a level above 2.
bool QelH264EncCfgSetOperatingMode(QelH264EncCfg* cfg, QelH264EncSLyrCfg* sLyrCfgs,
                                   const QelOperatingMode* mode);
