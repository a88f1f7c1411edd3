/*
 * Connects three sides: a media session that calls through a function table, an application that
 * adjusts settings through direct functions, and the H.264 encoder that hands back finished
 * slices. A frame normally waits in the queue until the encoder thread passes it to EncodeSample;
 * in synchronous mode the caller's own thread does that work. Packetiser settings may change at
 * any moment, but a frame works from the copies taken when it starts. Its slices then leave
 * singly, share a payload, or wait until earlier slice threads have delivered, depending on those
 * copies.
 */
#pragma once
// The encoder plug-in of the H.264 client plug-in module: adapts the own
// H.264 encoder to the media session's 26-slot encoder table. Each instance
// owns the encoder, a two-deep frame queue, the "H264 Encoder" thread, the
// packetiser state that turns slices into single-NAL and STAP-A payloads with
// their sending metadata, and PACE.
//
// Two wire modes, chosen once from the negotiated encoding name: AVC only
// (`encodingMode` 2) for "H264" in any case, one spatial layer without PACSI,
// prefix units or packet cache; SVC (`encodingMode` 0) for any other name.
//
// Locks: the plug-in lock (`mutex`) is taken before the encoder's mutex and
// before the PACE mutex. A frame is prepared under the plug-in lock, which is
// released before the encoder runs; the slice callbacks take it again from
// the encoder's slice threads (which run under the encoder's mutex). Only one
// frame is encoded at a time (`encodeMutex`), whichever thread drives it.
#include <atomic>
#include <cstdint>

#include "QelPace.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Utils/QelVector.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"
#include "SDK/Qel/Xml/QelDataBufferVector.h"

// Declared ahead of its definition because the callback types below take a pointer to it, and the
// struct itself then stores those callback types.
struct QelH264SvcEncoderPlugIn;
// Used here by pointer alone, so this header needs no definition of it.
struct QelSource;

// One slice held for in-order delivery; copies share the buffer storage.
struct QelH264SvcEncoderPlugInNonAsoSliceData
{
    // Shares its storage with copies of the slice, so holding a slice back for ordering does not
    // duplicate the payload bytes.
    QelDataBuffer packet;
    uint32_t sLyr;
    // Marks the end of one slice thread's output. Without it the in-order sender could not tell a
    // thread that has finished from one that is merely slow, and so could not know when to go on
    // to the next thread.
    uint8_t lastSliceForThread;
};
// Builds a new element from another, so the destination holds no object yet. Assign is the
// counterpart for a destination that already holds one and whose old buffer must be let go.
QelH264SvcEncoderPlugInNonAsoSliceData* QelH264SvcEncoderPlugInNonAsoSliceDataConstructCopy(
    QelH264SvcEncoderPlugInNonAsoSliceData* data,
    const QelH264SvcEncoderPlugInNonAsoSliceData* other);
QelH264SvcEncoderPlugInNonAsoSliceData*
QelH264SvcEncoderPlugInNonAsoSliceDataAssign(QelH264SvcEncoderPlugInNonAsoSliceData* data,
                                             const QelH264SvcEncoderPlugInNonAsoSliceData* other);
// Ends the element's own hold on the packet buffer. Other copies of the slice may still be using
// the same storage.
void QelH264SvcEncoderPlugInNonAsoSliceDataDestruct(QelH264SvcEncoderPlugInNonAsoSliceData* data);
// Meaningless for this type: each stops the process.
bool QelH264SvcEncoderPlugInNonAsoSliceDataEqual(const QelH264SvcEncoderPlugInNonAsoSliceData* a,
                                                 const QelH264SvcEncoderPlugInNonAsoSliceData* b);
bool QelH264SvcEncoderPlugInNonAsoSliceDataLess(const QelH264SvcEncoderPlugInNonAsoSliceData* a,
                                                const QelH264SvcEncoderPlugInNonAsoSliceData* b);
// Has to come before the thread struct below, which holds this vector by value and so needs its
// complete type. Searching or sorting such a vector by element would end in Equal or Less and stop
// the process; go through it by index instead.
QEL_VECTOR_DECLARE(QelH264SvcEncoderPlugInNonAsoSliceData)

// The slices of one slice thread held for in-order delivery.
struct QelH264SvcEncoderPlugInNonAsoThreadData
{
    // Kept in the order the thread produced them, since this is the order in which they must go
    // out once the thread's turn comes.
    QelVector_QelH264SvcEncoderPlugInNonAsoSliceData packets;
    uint8_t completed; // the thread's last slice is among `packets`
};
// Copying a thread's entry copies its list of slices, but the slices in both lists still refer to
// the same payload storage.
QelH264SvcEncoderPlugInNonAsoThreadData* QelH264SvcEncoderPlugInNonAsoThreadDataConstructCopy(
    QelH264SvcEncoderPlugInNonAsoThreadData* data,
    const QelH264SvcEncoderPlugInNonAsoThreadData* other);
QelH264SvcEncoderPlugInNonAsoThreadData*
QelH264SvcEncoderPlugInNonAsoThreadDataAssign(QelH264SvcEncoderPlugInNonAsoThreadData* data,
                                              const QelH264SvcEncoderPlugInNonAsoThreadData* other);
void QelH264SvcEncoderPlugInNonAsoThreadDataDestruct(QelH264SvcEncoderPlugInNonAsoThreadData* data);
bool QelH264SvcEncoderPlugInNonAsoThreadDataEqual(const QelH264SvcEncoderPlugInNonAsoThreadData* a,
                                                  const QelH264SvcEncoderPlugInNonAsoThreadData* b);
bool QelH264SvcEncoderPlugInNonAsoThreadDataLess(const QelH264SvcEncoderPlugInNonAsoThreadData* a,
                                                 const QelH264SvcEncoderPlugInNonAsoThreadData* b);
// Needed before the plug-in struct, which holds this vector by value.
QEL_VECTOR_DECLARE(QelH264SvcEncoderPlugInNonAsoThreadData)

// Handed to the frame callback after each encoded frame.
struct QelH264SvcEncodedFrameStats
{
    // Has room for indexes 0 and 1 only, whereas the plug-in's own layer arrays have three
    // entries. An index that is valid for layerQp is therefore not automatically valid here; the
    // same holds for `skipped`.
    uint8_t qp[2];
    uint32_t temporalLayer;
    uint8_t skipped[2];
    uint32_t tMode;
    uint32_t numSLyrs;
};
// The layer must have an entry in the two-element array, so 0 or 1. Compare it with the layer
// count in the same stats before relying on the answer.
uint8_t QelH264SvcEncodedFrameStatsGetQp(const QelH264SvcEncodedFrameStats* stats, uint32_t layer);
// Ask this before using the layer's QP: a skipped layer produced no new picture for that QP to
// describe.
bool QelH264SvcEncodedFrameStatsWasSkipped(const QelH264SvcEncodedFrameStats* stats,
                                           uint32_t layer);
uint32_t QelH264SvcEncodedFrameStatsGetTemporalLayer(const QelH264SvcEncodedFrameStats* stats);
uint32_t QelH264SvcEncodedFrameStatsGetTMode(const QelH264SvcEncodedFrameStats* stats);
uint32_t QelH264SvcEncodedFrameStatsGetNumSLyrs(const QelH264SvcEncodedFrameStats* stats);

// Carries no user data argument; a callback that needs its own context can fetch it from the
// instance with QelH264SvcEncoderPlugInGetUserData. The stats are read-only and come by pointer,
// so copy whatever must outlive the call.
typedef void (*QelH264SvcEncoderPlugInFrameCallback)(QelH264SvcEncoderPlugIn* instance,
                                                     const QelH264SvcEncodedFrameStats* stats);
// Has the same shape as QelH264SvcEncoderOnGdInfoSignal, but there the second argument is the
// plug-in instance. Since both are untyped pointers, the compiler will not notice if the two
// meanings are mixed up.
typedef void (*QelH264SvcEncoderPlugInGdCallback)(const void* gdInfo, void* userData);
// Builds the PACSI NAL unit that describes nalUnit into outBuffer.
typedef bool (*QelH264SvcEncoderPlugInPacsiEncoder)(QelH264SvcEncoderPlugIn* instance,
                                                    QelDataBuffer* outBuffer,
                                                    const QelDataBuffer* nalUnit, bool isIntra,
                                                    bool startOfLayer, bool endOfLayer,
                                                    uint8_t tl0PicIdx, uint16_t idrPicId);

struct QelH264SvcEncoderPlugIn
{
    // Being the first member, it lies at the instance's own address. The table functions receive
    // this part as a QelEncoder pointer and have to get back to the whole instance through
    // QelEncoderCastToH264SvcEncoderPlugIn.
    QelEncoder base;
    // Packetiser settings: written by the application without a lock, copied
    // under the plug-in lock at the start of each frame.
    std::atomic<uint8_t> fec[3];
    std::atomic<uint8_t> tailSliceAggregation;
    // This and the next field are plain bytes, unlike the atomics around them, so they must not be
    // written by one thread while another may be using them without a common lock.
    uint8_t sendCodecVersionSei;
    uint8_t leadingSeisSent;
    // One flag per layer. With the flag on, slices may leave in whatever order the slice threads
    // finish; with it off, they pass through nonAsoThreadData first. The frame uses the copy in
    // currentFrameAso, so a change halfway through cannot strand slices already held.
    std::atomic<uint8_t> arbitrarySliceOrder[3];
    // Follows from the negotiated name: "H264" and "h264" both give 2, while a name such as
    // "H264-SVC" is a different name and gives 0.
    std::atomic<int32_t> encodingMode;      // 2 AVC only, 0 SVC
    // Signed because -1 is a real setting. Code that needs the mode of the frame in progress
    // should use currentPacketizationMode, as this value can change at any time.
    std::atomic<int32_t> packetizationMode; // -1 automatic, 0 single NAL unit, 1 non-interleaved
    // Holds 0 for video or 2 for application sharing; an instance built with a NULL source gets 0.
    uint32_t sourceType;
    QelH264Encoder encoder;
    // With room for two frames, a slow encoder cannot build up a long backlog of old pictures.
    // Code that adds frames must therefore expect to find the queue full.
    QelQueue frameQueue;
    QelThread encoderThread;
    // Must not be held while calling into the running encoder: its slice threads need this lock
    // for their callbacks, so the encoder would wait for them while they wait for the caller.
    QelMutex mutex;
    // Per-frame layer state, by spatial+quality layer.
    uint8_t layerStarted[3];
    uint32_t threadsCompleted[3];
    // Atomic per entry, so a single QP can be read without the plug-in lock. The three entries are
    // not read as one unit, however, and may come from different frames.
    std::atomic<uint32_t> layerQp[3];
    // One byte wide, like the tl0PicIdx passed to the PACSI encoder. Adding 1 to 255 gives 0, so a
    // smaller number does not necessarily mean an older picture.
    uint8_t lastTl0;
    int32_t maxSlicePayload;
    // RTP timestamps count ticks of this clock, not milliseconds. H.264 over RTP uses 90000 Hz,
    // where frames at 30 per second lie 90000 / 30 = 3000 ticks apart.
    uint32_t rtpClockRate;
    int64_t frameTimestamp;
    int64_t prevSampleTime;
    uint32_t nextFrameType;
    // Can be replaced from another thread between two reads. Load it once into a local, then test
    // and call that local; testing the field and calling it again could use two different values.
    std::atomic<QelH264SvcEncoderPlugInFrameCallback> frameCallback;
    std::atomic<QelH264SvcEncoderPlugInGdCallback> gdCallback;
    std::atomic<QelH264SvcEncoderPlugInPacsiEncoder> pacsiEncoder;
    // Slices waiting to share one STAP-A payload. That format adds one header byte plus a two-byte
    // length for each slice, so slices of 100, 200 and 300 bytes need 1 + 3 * 2 + 600 = 607 bytes,
    // and it is this larger figure that has to fit the packet.
    QelVector_QelDataBuffer pendingSlices;
    // Belongs to pendingSlices: the two must be changed together under the plug-in lock, and
    // emptying the list without resetting the size would make the next payload look fuller than it
    // is.
    uint64_t pendingSliceSize;
    QelVector_QelH264SvcEncoderPlugInNonAsoThreadData nonAsoThreadData;
    // The slice thread whose output may go out now. For example, if thread 1 delivers while thread
    // 0 is still busy, thread 1's slices stay in nonAsoThreadData; after thread 0's last slice the
    // turn passes to 1 and the held slices follow.
    uint32_t activeNonAsoThread;
    uint32_t currentFrameType;
    // Together with the three fields below, this is the frame's own copy of the settings. Slice
    // callbacks should read these rather than the atomics, or two slices of one picture could be
    // packed by different rules.
    int32_t currentEncodingMode;
    int32_t currentPacketizationMode;
    uint8_t currentFrameSliceAggregation;
    uint8_t currentFrameAso[3];
    QelDataBuffer scalabilitySei;
    QelDataBuffer codecVersionSei;
    // Needs the full 64 bits: at 10 Mbit/s a 32-bit byte count would wrap after about 3436
    // seconds, less than an hour.
    uint64_t payloadBytes;
    uint64_t sentBytes;
    // Timestamps built with this wrap modulo 2^32, as RTP expects, so differences should be
    // computed in unsigned 32-bit arithmetic.
    uint32_t rtpTimestampIncrement;
    // Destroy is given nothing but the encoder, so the allocator handed over at creation has to be
    // remembered here. Read it before the instance is destructed.
    QelAllocator* allocator;
    std::atomic<uint8_t> leakyBucketThreshold;
    QelRateTracker inputFrames;
    QelRateTracker encodedFrames;
    QelRateTracker intraFrames;
    uint32_t iFramesSent;
    std::atomic<int64_t> frameRateMeasureStart;
    int32_t averageFrameAge;
    // Belongs to the application and can be replaced at any time, hence the atomic. It is separate
    // from hostUserData below, which arrives at creation and has no setter here.
    std::atomic<void*> userData;
    void* hostUserData;
    // Has its own mutex, which comes last in the lock order: code already holding it must not go
    // on to take the plug-in lock.
    QelPace pace;
    std::atomic<int32_t> ageBasedEncodingThresh;
    uint8_t firstPacketAfterChange;
    // Decides which thread runs the encoding. Because it can flip while the encoder thread is
    // still busy with a frame, a synchronous caller also has to go through encodeMutex.
    std::atomic<uint8_t> synchronous;
    // One EncodeSample at a time, from the encoder thread or a synchronous
    // caller; taken before the plug-in lock.
    QelMutex encodeMutex;
};

// ---------------------------------------------------------------- the table
QelEncoderPlugIn* QelH264SvcEncoderPlugInGetPlugIn();

// Takes the same arguments as Construct except for the storage. From here to GetCurrentQuality
// there is one function per slot of the 26-slot table, so changing a signature means changing the
// slot type as well.
QelEncoder* QelH264SvcEncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                          QelClientSender* owner, void* hostUserData,
                                          QelAllocator* allocator);
// Counterpart of Create. An instance built in the caller's own storage with Construct is to be
// ended with Destruct instead.
void QelH264SvcEncoderPlugInDestroy(QelEncoder* encoder);
bool QelH264SvcEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame);
bool QelH264SvcEncoderPlugInPreferredMediaFormat(QelEncoder* encoder,
                                                 QelVector_QelMediaFormat* formats);
bool QelH264SvcEncoderPlugInMediaFormat(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
void QelH264SvcEncoderPlugInSetTargetResolution(QelEncoder* encoder, const QelEncoderSize* size);
void QelH264SvcEncoderPlugInSetTargetFrameRate(QelEncoder* encoder, uint32_t frameRate);
void QelH264SvcEncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond);
uint32_t QelH264SvcEncoderPlugInGetInputFrameRate(QelEncoder* encoder);
uint32_t QelH264SvcEncoderPlugInGetNominalBitRate(QelEncoder* encoder);
uint32_t QelH264SvcEncoderPlugInGetPreferredBitRate(QelEncoder* encoder);
void QelH264SvcEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum,
                                            uint32_t* maximum);
uint32_t QelH264SvcEncoderPlugInGetCacheSize(QelEncoder* encoder);
// RTP sequence numbers have 16 bits and go from 65535 to 0, so they cannot be ordered by plain
// comparison. An AVC-only stream has no packet cache from which to resend.
bool QelH264SvcEncoderPlugInProcessNack(QelEncoder* encoder, uint16_t sequenceNumber);
// A Full Intra Request comes from a receiver that cannot continue from the pictures it has; only a
// picture decodable without earlier ones helps it.
void QelH264SvcEncoderPlugInProcessFir(QelEncoder* encoder);
void QelH264SvcEncoderPlugInProcessReceiverReport(QelEncoder* encoder, uint32_t reporter,
                                                  const QelRtcpReportBlock* block);
void QelH264SvcEncoderPlugInReset(QelEncoder* encoder);
void QelH264SvcEncoderPlugInStop(QelEncoder* encoder);
void QelH264SvcEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder* encoder,
                                                                    bool crossed);
uint32_t QelH264SvcEncoderPlugInGetVersion(QelEncoder* encoder);
void QelH264SvcEncoderPlugInSetVersion(QelEncoder* encoder, uint32_t version);
void QelH264SvcEncoderPlugInPause(QelEncoder* encoder);
void QelH264SvcEncoderPlugInResume(QelEncoder* encoder);
// Takes the media description rather than an encoder, so the question can be asked before any
// instance exists.
bool QelH264SvcEncoderPlugInDoesRtx(const QelMedia* media);
// Limits come in minimum and maximum pairs. Pixel rate is width times height times frame rate, so
// 1280x720 at 30 frames per second is 27,648,000, which fits easily in 32 bits.
void QelH264SvcEncoderPlugInSetPaceParams(QelEncoder* encoder, const QelEncoderSize* minimumSize,
                                          const QelEncoderSize* maximumSize,
                                          uint32_t minimumFrameRate, uint32_t maximumFrameRate,
                                          uint32_t minimumPixelRate, uint32_t maximumPixelRate,
                                          uint32_t minimumBandwidth, uint32_t maximumBandwidth);
uint32_t QelH264SvcEncoderPlugInGetCurrentQuality(QelEncoder* encoder);

// ---------------------------------------------------------------- direct functions
// The source's type (0 video, 2 application sharing) is read through
// QelSourceGetType; a NULL source counts as video.
QelH264SvcEncoderPlugIn*
QelH264SvcEncoderPlugInConstruct(QelH264SvcEncoderPlugIn* instance, const QelSource* source,
                                 const QelMedia* media, QelClientSender* owner, void* hostUserData,
                                 QelAllocator* allocator);
void QelH264SvcEncoderPlugInDestruct(QelH264SvcEncoderPlugIn* instance);
QelH264SvcEncoderPlugIn* QelEncoderCastToH264SvcEncoderPlugIn(QelEncoder* encoder);
// Expects an array of pointers to layer configurations, whereas GetSLyrCfg fills a plain array of
// structs. To change a setting by reading, editing and writing back, first build a pointer array
// over the structs.
bool QelH264SvcEncoderPlugInSetParams(QelH264SvcEncoderPlugIn* instance,
                                      const QelH264EncCfg* encCfg,
                                      const QelH264EncSLyrCfg* const* sLyrCfgs);
bool QelH264SvcEncoderPlugInSetMaxThreads(QelH264SvcEncoderPlugIn* instance, uint32_t n);
bool QelH264SvcEncoderPlugInGetEncCfg(QelH264SvcEncoderPlugIn* instance, QelH264EncCfg* out);
// No length is passed, so the caller's array must already have room for every configuration
// written; GetNumSLyrs gives the current layer count.
bool QelH264SvcEncoderPlugInGetSLyrCfg(QelH264SvcEncoderPlugIn* instance,
                                       QelH264EncSLyrCfg* outArray);
uint32_t QelH264SvcEncoderPlugInGetNumSLyrs(QelH264SvcEncoderPlugIn* instance);
// Counts quality layers as well as spatial ones. Two spatial layers, one of them with an extra
// quality layer, give 3 here but 2 from GetNumSLyrs, so the two counts must not be swapped when
// indexing.
uint32_t QelH264SvcEncoderPlugInGetNumSQLyrs(QelH264SvcEncoderPlugIn* instance);
uint32_t QelH264SvcEncoderPlugInGetFps(QelH264SvcEncoderPlugIn* instance);
// Needs no instance, unlike the active version below, which is asked of a particular encoder.
uint32_t QelH264SvcEncoderPlugInGetCodecVersion();
uint32_t QelH264SvcEncoderPlugInGetActiveCodecVersion(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetSynchronous(QelH264SvcEncoderPlugIn* instance, bool on);
bool QelH264SvcEncoderPlugInUpdatePacketOverhead(QelH264SvcEncoderPlugIn* instance);

// The send path (normally driven by the encoder thread).
void EncodeSample(QelH264SvcEncoderPlugIn* instance, const QelYuv420Image* image,
                  uint32_t parNumerator, uint32_t parDenominator, int64_t timestamp,
                  int64_t elapsedTime, int64_t age, QelTime now);
void FlushSampleQueue_(QelH264SvcEncoderPlugIn* instance);
// Has exactly the signature of QelH264SvcEncoderPlugInPacsiEncoder, so it can be stored as the
// instance's PACSI encoder. The two must be changed together.
bool EncodePacsi(QelH264SvcEncoderPlugIn* instance, QelDataBuffer* outBuffer,
                 const QelDataBuffer* nalUnit, bool isIntra, bool startOfLayer, bool endOfLayer,
                 uint8_t tl0PicIdx, uint16_t idrPicId);

// ---------------------------------------------------------------- PACE
void QelH264SvcEncoderPlugInEnablePace(QelH264SvcEncoderPlugIn* instance);
void QelH264SvcEncoderPlugInDisablePace(QelH264SvcEncoderPlugIn* instance);
void QelH264SvcEncoderPlugInPaceSetCapability(QelH264SvcEncoderPlugIn* instance, uint32_t width,
                                              uint32_t height, uint32_t frameRate);
void QelH264SvcEncoderPlugInPaceSetMinimumPixelRateThreshLevel(QelH264SvcEncoderPlugIn* instance,
                                                               uint32_t level);
void QelH264SvcEncoderPlugInPaceSetCallback(QelH264SvcEncoderPlugIn* instance,
                                            QelPaceCallback callback);
// Stored by a separate call from the callback. Set it before installing a callback that depends on
// it, so that the first notification does not arrive with the wrong pointer.
void QelH264SvcEncoderPlugInPaceSetUserData(QelH264SvcEncoderPlugIn* instance, void* userData);
void QelH264SvcEncoderPlugInPaceSetNoResolutionChangeFlag(QelH264SvcEncoderPlugIn* instance,
                                                          bool on);
bool QelH264SvcEncoderPlugInPaceGetNoResolutionChangeFlag(QelH264SvcEncoderPlugIn* instance);
void QelH264SvcEncoderPlugInPaceSetMaxNumberOfFrameRatePoints(QelH264SvcEncoderPlugIn* instance,
                                                              uint32_t count);
uint32_t
QelH264SvcEncoderPlugInPaceGetMaxNumberOfFrameRatePoints(QelH264SvcEncoderPlugIn* instance);
void QelH264SvcEncoderPlugInSetPaceMode(QelH264SvcEncoderPlugIn* instance, uint32_t mode);
// The encoder's graceful-degradation callback (user data: the instance).
void QelH264SvcEncoderOnGdInfoSignal(const void* gdInfo, void* instance);

// ---------------------------------------------------------------- settings
// Encoder setters answer true when the encoder reports status 0; "locked"
// reads take the encoder's mutex. Packetiser fields, callbacks and user data
// are written without a lock and take effect with the next frame.
uint32_t QelH264SvcEncoderPlugInGetInputFps(QelH264SvcEncoderPlugIn* instance);
uint32_t QelH264SvcEncoderPlugInGetOutputFps(QelH264SvcEncoderPlugIn* instance);
uint32_t QelH264SvcEncoderPlugInGetInputWidth(QelH264SvcEncoderPlugIn* instance);
uint32_t QelH264SvcEncoderPlugInGetInputHeight(QelH264SvcEncoderPlugIn* instance);
void QelH264SvcEncoderPlugInGetResolution(QelH264SvcEncoderPlugIn* instance, uint32_t* outWidth,
                                          uint32_t* outHeight);
void QelH264SvcEncoderPlugInGetPixelAspectRatio(QelH264SvcEncoderPlugIn* instance, uint32_t* outNum,
                                                uint32_t* outDen);
bool QelH264SvcEncoderPlugInSetFps(QelH264SvcEncoderPlugIn* instance, uint32_t fps);
uint32_t QelH264SvcEncoderPlugInGetIFramesSent(QelH264SvcEncoderPlugIn* instance);
uint32_t QelH264SvcEncoderPlugInGetMaxThreads(QelH264SvcEncoderPlugIn* instance);

bool QelH264SvcEncoderPlugInSetTFilterOn(QelH264SvcEncoderPlugIn* instance, bool on);
bool QelH264SvcEncoderPlugInSetTemporalFilter(QelH264SvcEncoderPlugIn* instance, bool on);
bool QelH264SvcEncoderPlugInGetTemporalFilter(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetBkgDetectionThresh(QelH264SvcEncoderPlugIn* instance,
                                                  int32_t thresh);
// Answers unsigned although the setter takes a signed value. A stored -1 would read back as
// 4294967295, so convert to int32_t before comparing with what was set.
uint32_t QelH264SvcEncoderPlugInGetBkgDetectionThresh(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetBkgRefresh(QelH264SvcEncoderPlugIn* instance, uint32_t minQp,
                                          uint32_t qpStep);
uint32_t QelH264SvcEncoderPlugInGetBkgRefreshMinQp(QelH264SvcEncoderPlugIn* instance);
uint32_t QelH264SvcEncoderPlugInGetBkgRefreshQpStep(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetEfficientEnhLyrCoding(QelH264SvcEncoderPlugIn* instance,
                                                     uint32_t on);
uint32_t QelH264SvcEncoderPlugInGetEfficientEnhLyrCoding(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetMultiRefFrames(QelH264SvcEncoderPlugIn* instance, bool on);
bool QelH264SvcEncoderPlugInGetMultiRefFrames(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInGetLegacySupport(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetIntraMacroblockWalkRefresh(QelH264SvcEncoderPlugIn* instance,
                                                          bool on);
bool QelH264SvcEncoderPlugInGetIntraMacroblockWalkRefresh(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetAgeBasedEncoding(QelH264SvcEncoderPlugIn* instance, uint32_t mode);
uint32_t QelH264SvcEncoderPlugInGetAgeBasedEncoding(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetAgeBasedEncodingThresh(QelH264SvcEncoderPlugIn* instance,
                                                      int32_t ms);
int32_t QelH264SvcEncoderPlugInGetAgeBasedEncodingThresh(QelH264SvcEncoderPlugIn* instance);

// Names no quality layer, while SetQp below addresses a single one. In 8-bit H.264 the QP runs
// from 0 to 51 and lower is finer; every 6 steps double the quantiser step, so raising a limit
// from 28 to 34 allows twice the coarseness.
bool QelH264SvcEncoderPlugInSpatialSetQp(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                         uint32_t minQp, uint32_t maxQp);
bool QelH264SvcEncoderPlugInSetQp(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                  uint32_t qualityLayer, uint32_t minQp, uint32_t maxQp);
uint32_t QelH264SvcEncoderPlugInSpatialGetQpMin(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer);
// Minimum and maximum come from two separate calls. If another thread sets the range in between,
// the pair may combine an old limit with a new one.
uint32_t QelH264SvcEncoderPlugInSpatialGetQpMax(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer);
uint32_t QelH264SvcEncoderPlugInGetQpMin(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                         uint32_t qualityLayer);
uint32_t QelH264SvcEncoderPlugInGetQpMax(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                         uint32_t qualityLayer);
bool QelH264SvcEncoderPlugInSetGdLowestTemporalLevel(QelH264SvcEncoderPlugIn* instance,
                                                     uint32_t level);
// Sets one entry per call, so replacing several thresholds on a running encoder passes through
// states where only some of them are new.
bool QelH264SvcEncoderPlugInSetGdDropOneLevelQpThresh(QelH264SvcEncoderPlugIn* instance,
                                                      uint32_t index, uint32_t value);
bool QelH264SvcEncoderPlugInSetGdDropTwoLevelsQpThresh(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t index, uint32_t value);
bool QelH264SvcEncoderPlugInSetGdQpLowerThresh(QelH264SvcEncoderPlugIn* instance, uint32_t index,
                                               uint32_t value);
bool QelH264SvcEncoderPlugInSetRcAtbaTl0MaxRatio(QelH264SvcEncoderPlugIn* instance, uint32_t layer,
                                                 uint32_t ratio);
// Leaves the caller's mode unchanged, as it is const here. To know which mode the stream will
// really use, pass a copy through FitOperatingMode first, which edits its argument in place.
bool QelH264SvcEncoderPlugInSetOperatingMode(QelH264SvcEncoderPlugIn* instance,
                                             const QelOperatingMode* mode);
// Makes `mode` one this instance's stream can carry: an AVC-only peer
// decodes the base layer alone, so spatial layers above it would cost
// encoding time and leave the peer with a quarter of the picture; that
// stream keeps one layer whatever the mode's scalability. Takes no lock (PACE
// callbacks use it before setting the encoder).
void QelH264SvcEncoderPlugInFitOperatingMode(QelH264SvcEncoderPlugIn* instance,
                                             QelOperatingMode* mode);

// Settings in this Temporal group belong to one pair of spatial and temporal layer: a value for
// (0, 1) does not speak for (0, 0) or (1, 1). Covering two spatial layers with three temporal
// layers each takes six calls.
bool QelH264SvcEncoderPlugInTemporalSetIntraSkipMode(QelH264SvcEncoderPlugIn* instance,
                                                     uint32_t spatialLayer, uint32_t temporalLayer,
                                                     uint32_t value);
uint32_t QelH264SvcEncoderPlugInTemporalGetIntraSkipMode(QelH264SvcEncoderPlugIn* instance,
                                                         uint32_t spatialLayer,
                                                         uint32_t temporalLayer);
bool QelH264SvcEncoderPlugInTemporalSetIntra4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer,
                                                bool on);
bool QelH264SvcEncoderPlugInTemporalGetIntra4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer);
bool QelH264SvcEncoderPlugInTemporalSetSearchAccuracy(QelH264SvcEncoderPlugIn* instance,
                                                      uint32_t spatialLayer, uint32_t temporalLayer,
                                                      uint32_t value);
uint32_t QelH264SvcEncoderPlugInTemporalGetSearchAccuracy(QelH264SvcEncoderPlugIn* instance,
                                                          uint32_t spatialLayer,
                                                          uint32_t temporalLayer);
// A wider search can follow faster motion but costs encoding time, and the cost is paid for each
// picture of that layer pair.
bool QelH264SvcEncoderPlugInTemporalSetSearchRange(QelH264SvcEncoderPlugIn* instance,
                                                   uint32_t spatialLayer, uint32_t temporalLayer,
                                                   uint32_t value);
uint32_t QelH264SvcEncoderPlugInTemporalGetSearchRange(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t spatialLayer,
                                                       uint32_t temporalLayer);
bool QelH264SvcEncoderPlugInTemporalSetSquareBlockMode(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t spatialLayer,
                                                       uint32_t temporalLayer, bool on);
bool QelH264SvcEncoderPlugInTemporalGetSquareBlockMode(QelH264SvcEncoderPlugIn* instance,
                                                       uint32_t spatialLayer,
                                                       uint32_t temporalLayer);
bool QelH264SvcEncoderPlugInTemporalSetInter4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer,
                                                bool on);
bool QelH264SvcEncoderPlugInTemporalGetInter4x4(QelH264SvcEncoderPlugIn* instance,
                                                uint32_t spatialLayer, uint32_t temporalLayer);

// The instance has three flags, so only layers 0 to 2 have a slot.
bool QelH264SvcEncoderPlugInSetFec(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer,
                                   bool on);
uint8_t QelH264SvcEncoderPlugInGetFec(QelH264SvcEncoderPlugIn* instance, uint32_t spatialLayer);
bool QelH264SvcEncoderPlugInSetAggregation(QelH264SvcEncoderPlugIn* instance, bool on);
bool QelH264SvcEncoderPlugInSetTailSliceAggregation(QelH264SvcEncoderPlugIn* instance, bool on);
bool QelH264SvcEncoderPlugInGetAggregation(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInGetTailSliceAggregation(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetArbitrarySliceOrder(QelH264SvcEncoderPlugIn* instance,
                                                   uint32_t spatialLayer, bool on);
uint8_t QelH264SvcEncoderPlugInGetArbitrarySliceOrder(QelH264SvcEncoderPlugIn* instance,
                                                      uint32_t spatialLayer);
// Of the two fixed modes, single NAL unit mode (0) does not permit STAP-A, so slices can share a
// payload only in non-interleaved mode (1). Aggregation settings have to be considered together
// with this one.
bool QelH264SvcEncoderPlugInSetPacketizationMode(QelH264SvcEncoderPlugIn* instance, int32_t mode);
int32_t QelH264SvcEncoderPlugInGetPacketizationMode(QelH264SvcEncoderPlugIn* instance);
// Construction has already picked the mode that matches the negotiated name. A peer that agreed to
// plain H264 may not understand SVC units, so a change here has to agree with what was negotiated.
bool QelH264SvcEncoderPlugInSetEncodingMode(QelH264SvcEncoderPlugIn* instance, int32_t mode);
int32_t QelH264SvcEncoderPlugInGetEncodingMode(QelH264SvcEncoderPlugIn* instance);

void QelH264SvcEncoderPlugInSetFrameCallback(QelH264SvcEncoderPlugIn* instance,
                                             QelH264SvcEncoderPlugInFrameCallback callback);
void QelH264SvcEncoderPlugInSetGdCallback(QelH264SvcEncoderPlugIn* instance,
                                          QelH264SvcEncoderPlugInGdCallback callback);
void QelH264SvcEncoderPlugInSetPacsiEncoder(QelH264SvcEncoderPlugIn* instance,
                                            QelH264SvcEncoderPlugInPacsiEncoder encoder);
// User data and callbacks are separate atomics, so replacing both is not one step. A frame
// finishing between the two calls may see the new callback with the old pointer, or the reverse.
void QelH264SvcEncoderPlugInSetUserData(QelH264SvcEncoderPlugIn* instance, void* userData);
void* QelH264SvcEncoderPlugInGetUserData(QelH264SvcEncoderPlugIn* instance);

uint32_t QelH264SvcEncoderPlugInGetCpuProfile(QelH264SvcEncoderPlugIn* instance);
bool QelH264SvcEncoderPlugInSetCpuProfile(QelH264SvcEncoderPlugIn* instance, uint32_t profile);
// Takes both values in one call; with two separate setters a frame could be encoded in between
// with only one of them changed.
bool QelH264SvcEncoderPlugInSetEncModeAndCpuProfile(QelH264SvcEncoderPlugIn* instance, int32_t mode,
                                                    uint32_t profile);
// Mode and profile are arguments, so this can describe a combination that is not in use. As with
// GetSLyrCfg, no array length is passed and the caller must provide enough room.
bool QelH264SvcEncoderPlugInGetCpuProfileCfg(QelH264SvcEncoderPlugIn* instance, int32_t mode,
                                             uint32_t profile, QelH264EncSLyrCfg* outSLyrCfgs);
