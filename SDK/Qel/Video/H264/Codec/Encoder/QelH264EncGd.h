#pragma once
// Graceful degradation (GD) and the adaptive frame rate (AFR).
//
// GD keeps the encoder within its budget when the rate control cannot: it
// first stops coding the upper temporal layers of the top enhancement layer
// (spatial levels), then skips whole frames (temporal levels), and climbs
// back when the QP allows, with a hysteresis counter in between. It also
// follows the normalised QP of the base layer and advises the application,
// through a callback, to make the input picture smaller, larger or keep it.
// AFR lowers the frame rate of static shared-window input and restores it
// when the picture moves.
//
// Neither state has a lock: both run on the thread of the encode call under
// the encoder's mutex; the slice threads only read `frameSkipped` and `on`.
#include <cstdint>

#include "QelH264Encoder.h"

struct QelRC;
struct QelFrameList;

constexpr uint32_t QEL_GD_RING_SIZE = 96;
constexpr uint32_t QEL_GD_MAX_SQLYRS = 6;
constexpr uint32_t QEL_GD_QP_AVG_FULL_SCALE = 100000;

// Recent-frame ring: 1 coded, 0 skipped by GD. The newest entry is at
// `ringHead`; it holds at most 95 frames.
struct QelGdInstFps
{
    uint8_t codedRing[QEL_GD_RING_SIZE];
    int32_t ringTail;
    int32_t ringHead;
};

// What the resolution callback receives. The first field is the advice:
// 0 keep, 1 downsample, 2 upsample.
struct QelH264EncoderGdInfo
{
    uint32_t resolutionChangeState;
    uint32_t width;
    uint32_t height;
    uint32_t targetLayerRate[QEL_H264_ENC_MAX_SLYRS][QEL_H264_ENC_MAX_QLYRS];      // kbps
    uint32_t targetLayerRateLimit[QEL_H264_ENC_MAX_SLYRS][QEL_H264_ENC_MAX_QLYRS]; // 0: none
};

// Per-layer arrays are indexed by spatial+quality layer k, threshold tables
// by temporal layer t.
struct QelGd
{
    uint32_t numSQLyrs;
    // 0 codes all temporal layers, 1 leaves out layer 3, 2 layers 2 and 3;
    // layer 0 always codes all.
    uint32_t spatialLevel[QEL_GD_MAX_SQLYRS];
    uint32_t lowestSpatialLevel[QEL_GD_MAX_SQLYRS];  // most degraded a degradation sets
    uint32_t highestSpatialLevel[QEL_GD_MAX_SQLYRS]; // least degraded a climb restores
    uint32_t curTL;                                  // frames skipped after each coded one
    uint32_t lowestTL;
    uint32_t bestTL;
    uint32_t prevTL; // `curTL` before the latest evaluation
    uint8_t tlActive[QEL_GD_MAX_SQLYRS][4];
    QelGdInstFps instFps;
    uint8_t frameSkipped;
    int32_t levelCounter; // hysteresis
    uint32_t tModeForRc;  // temporal mode the frame budgets follow
    uint32_t dropOneLevelQpThresh[4];
    uint32_t dropTwoLevelsQpThresh[4];
    uint32_t qpLowerThresh[4];
    uint32_t resolutionChangeState; // last advice signalled
    uint32_t qpAvg;                 // of QEL_GD_QP_AVG_FULL_SCALE
    QelH264EncoderGdInfo gdInfo;
    void* gdUserData;
    QelH264EncGdCallback gdCallback;
    uint8_t firstSignal; // no keep advice delivered yet
    uint8_t on;
    // Each layer's buffer at its previous TL0 frame, and whether it had
    // not fallen since the one before: while every layer's buffer falls,
    // the rate control pays its excess by itself.
    int64_t tl0Vb[QEL_GD_MAX_SQLYRS];
    uint8_t vbNotFalling[QEL_GD_MAX_SQLYRS];
};

// `frameSkipped` is also read without the lock, from any thread
// (QelH264EncoderIsFrameSkipped): a single atomic value.
inline void QelGdSetFrameSkipped_(QelGd* gd, bool skipped)
{
    __atomic_store_n(&gd->frameSkipped, uint8_t(skipped ? 1 : 0), __ATOMIC_RELAXED);
}

inline bool QelGdIsFrameSkipped_(const QelGd* gd)
{
    return __atomic_load_n(&gd->frameSkipped, __ATOMIC_RELAXED) != 0;
}

struct QelAfr
{
    uint32_t lowFps;
    uint32_t currFps;
    uint32_t modeCounter;
    uint32_t skipCount;
    uint32_t interval;
    uint32_t hfrMode; // 0 low frame rate, 1 high frame rate
    uint8_t pendingToggle;
};

// ------------------------------------------------------------------ GD state
// The encoder constructs its state for QEL_GD_MAX_SQLYRS layers and then
// sets `numSQLyrs` to its own layer count.
QelGd* QelGdConstruct_(QelGd* gd, uint32_t numSQLyrs);
void QelGdDestruct_(QelGd* gd);
// Every layer codes all temporal layers again (the levels stay); counter 3.
void QelGdReset_(QelGd* gd);
uint32_t QelGdSetHighestSpatialLevel_(QelGd* gd, uint32_t k, uint32_t level);
uint32_t QelGdSetLowestSpatialLevel_(QelGd* gd, uint32_t k, uint32_t level);
uint32_t QelGdSetLowestTemporalLevel_(QelGd* gd, uint32_t level);
// Clamped to 1-50, 1-50 and 1-49.
uint32_t QelGdSetDropOneLevelQpThresh_(QelGd* gd, uint32_t t, int32_t qp);
uint32_t QelGdSetDropTwoLevelsQpThresh_(QelGd* gd, uint32_t t, int32_t qp);
uint32_t QelGdSetQpLowerThresh_(QelGd* gd, uint32_t t, int32_t qp);

void QelGdInstFpsConstruct_(QelGdInstFps* ring);
void QelGdInstFpsDestruct_(QelGdInstFps* ring);
void QelGdInstFpsAddFrame_(QelGdInstFps* ring, bool coded);
// Frames coded in the last second, the window ending two entries before the
// newest; fps while fewer than fps frames are recorded.
uint32_t QelGdGetEncodedFps_(const QelGd* gd, uint32_t fps);
uint32_t QelGdInstfpsGetInstFps_(const QelGdInstFps* ring, uint32_t fps);
// Entry k places before the newest (k = 0: the latest recorded frame).
uint8_t QelGdGetEncoded_(const QelGd* gd, uint32_t k);

// Frame type of a layer's next frame: 3 IDR, 1 forced TL0, else the
// requested one. In temporal mode 4 at a GD frame rate of 10 or less the
// odd positions of the frame list are passed over.
uint32_t QelGdGetFrameType_(QelGd* gd, uint32_t requested, uint32_t tMode, uint32_t tl0Period,
                            uint32_t frameCounter, uint32_t fps, QelFrameList* frameList);
uint32_t QelGdGetFrameRate_(const QelGd* gd, uint32_t fps);
bool QelGdSkipFrame_(const QelGd* gd);
// Frame intervals one coded frame stands for (1-4).
uint32_t QelGdGetBitDivider_(const QelGd* gd);
// Level evaluation after layer k's frame QP at temporal layer t.
uint32_t QelGdCalculateNextLevel_(QelGd* gd, uint32_t k, uint32_t t, const QelRC* rc);
void QelGdIncreaseComputationLevel_(QelGd* gd);

// Buffer drains. `layers` has numSQLyrs entries, `rates` is the encoder's
// `sqLyrRate` in kbps.
uint32_t QelGdUpdateRcForSkippedEnhLyr_(QelGd* gd, QelH264EncSLyrData* const* layers,
                                        uint32_t numSQLyrs, uint32_t k, uint32_t t);
void QelRCUpdateVbForSkippedFrameGd_(const QelGd* gd, QelH264EncSLyrData* const* layers,
                                     uint32_t numSQLyrs,
                                     const uint32_t rates[][QEL_H264_ENC_MAX_QLYRS], uint32_t fps);
void QelRCUpdateVbForSkippedFrame_(QelH264EncSLyrData* const* layers, uint32_t numSQLyrs,
                                   const uint32_t rates[][QEL_H264_ENC_MAX_QLYRS], uint32_t fps);

// Resolution advice after every frame; t0 is layer 0's temporal layer.
void QelGdResolutionChangeUpdate_(QelGd* gd, QelH264Encoder* encoder, uint32_t t0);
void QelGdResetResolutionChangeStat_(QelGd* gd);

// ------------------------------------------------------ encoder operations
// Takes the encoder's mutex.
QelH264Status QelH264EncoderSetGdCallback(QelH264Encoder* encoder, QelH264EncGdCallback callback,
                                          void* userData);
// No lock.
uint32_t QelH264EncoderGetEncodedFps(QelH264Encoder* encoder);

QelH264EncoderGdInfo* QelH264EncoderGdInfoConstruct(QelH264EncoderGdInfo* info, uint32_t state,
                                                    uint32_t width, uint32_t height);
QelH264EncoderGdInfo* QelH264EncoderGdInfoConstructDefault(QelH264EncoderGdInfo* info);
void QelH264EncoderGdInfoDestruct(QelH264EncoderGdInfo* info);
uint32_t QelH264EncoderGdInfoGetResolutionChangeState(const QelH264EncoderGdInfo* info);
uint32_t QelH264EncoderGdInfoGetWidth(const QelH264EncoderGdInfo* info);
uint32_t QelH264EncoderGdInfoGetHeight(const QelH264EncoderGdInfo* info);
// Indexes are not checked.
uint32_t QelH264EncoderGdInfoGetTargetLayerRate(const QelH264EncoderGdInfo* info, uint32_t s,
                                                uint32_t q);
uint32_t QelH264EncoderGdInfoGetTargetLayerRateLimit(const QelH264EncoderGdInfo* info, uint32_t s,
                                                     uint32_t q);

// ----------------------------------------------------------------- AFR state
QelAfr* QelAfrConstruct_(QelAfr* afr, uint32_t n);
void QelAfrDestruct_(QelAfr* afr);
// True when the frame is to be skipped. A lowFps of 0 skips nothing.
bool QelAfrGetSkipFrame_(QelAfr* afr, uint32_t inputFps, uint32_t lowFps);
// After the image stage: counts static (high mode) or active (low mode)
// frames in a row and asks for a mode change at the next skip query.
void QelAfrUpdateFpsMode_(QelAfr* afr, uint32_t bkgBlockCount, uint32_t numTopMbs, uint32_t sadSum,
                          uint32_t numBaseMbs, uint32_t inputFps, uint32_t maxBlockValue);
uint32_t QelAfrGetCurrentFps(const QelAfr* afr);
