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
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThreadPool.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

constexpr uint32_t QEL_H264_ENC_MAX_SQLYRS = 6;
constexpr uint32_t QEL_H264_MAX_PPS_PER_SLYR = 6;
constexpr uint32_t QEL_H264_ENC_NUM_BARRIERS = 7;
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
    uint8_t frameBufValid[2];
    QelH264EncThreadData threadData[QEL_H264_ENC_MAX_THREADS];
    uint32_t barrierCount[QEL_H264_ENC_NUM_BARRIERS];
    QelSemaphore barrierSem[QEL_H264_ENC_NUM_BARRIERS];
    uint32_t doneCount;
    QelSemaphore doneSem;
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
};

// The module's initialise/uninitialise pair, listed in the client plug-in
// module's init table. Until construction lands here, StandIns/ provides
// the pair (it brings up the video-common module).
bool QelH264EncoderInitialize();
void QelH264EncoderUninitialize();

// The codec version the stream announces (0-3); no lock. A NULL encoder is
// a broken invariant.
uint32_t QelH264EncoderGetActiveCodecVersion(const QelH264Encoder* encoder);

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
