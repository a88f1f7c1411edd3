#pragma once
// Rate control of one spatial+quality layer: the frame QP from the previous
// frame of the same temporal layer, the change in picture activity and a
// virtual buffer; the macroblock QP (background refresh, newly exposed
// background); the bit split over the temporal layers (adaptive temporal bit
// allocation, ATBA) and the long-term QP that steers the top layer's spatial
// pre-filter. Fractions marked Q20 are scaled by 2^20.
#include <cstdint>

#include "QelH264EncCfg.h"
#include "SDK/Qel/Os/QelLog.h"
#include "QelH264EncGd.h"
#include "QelH264EncSLyrData.h"

// A counter written by one slice thread, alone in its cache line.
constexpr uint32_t QEL_RC_CACHE_LINE = 64;
constexpr uint32_t QEL_RC_COUNTER_PAD = QEL_RC_CACHE_LINE - sizeof(int32_t);
struct QelRCSliceCounter
{
    int32_t value;
    uint8_t pad[QEL_RC_COUNTER_PAD];
};

struct QelRC
{
    int32_t periodBits;
    uint32_t temporalPos;
    int32_t frameQp;
    int32_t rawQp;
    int32_t framesCoded;
    int32_t mbWidth;
    int32_t mbHeight;
    int32_t method;
    int32_t tModeRc;
    int32_t qpInit;
    int32_t fps;
    int32_t bps;
    int32_t qpMax;
    int32_t qpMin;
    int32_t tl2QpDelta;
    int32_t tl3QpDelta;
    int32_t target[4];
    int32_t currentTargetB;
    int32_t avgSad;
    int32_t prevAvgSad[4];
    int32_t prevBits[4];
    int32_t tlQp[4];
    int64_t qpFrac[4];
    int32_t vb;
    int32_t vbLimit;
    int32_t vbLimitNeg;
    int32_t mbQpSum;
    int32_t ratio[4];
    int32_t newRatio[4];
    int32_t atbaState;
    uint8_t atbaOn;
    int32_t atbaTl0MaxRatio;
    int32_t tl3MaxRatio;
    int32_t tl0DoubleCharge;
    int32_t lfrSceneSad;
    int32_t lfrSceneBits;
    int32_t lfrSceneQp;
    int32_t pendingFrames;
    int32_t concealedCount;
    int32_t pendingBits;
    int32_t tlDebt[4];
    int32_t inputFps;
    // One background-refresh counter per slice thread: each slice advances
    // only its own, so the QPs do not depend on how the threads interleave.
    // Each thread writes its counter on every macroblock while every thread
    // reads the fields around it, so each counter keeps a cache line to
    // itself (padding on both sides, whatever the record's alignment).
    uint8_t bkgRefreshCounterLead[QEL_RC_COUNTER_PAD];
    QelRCSliceCounter bkgRefreshCounter[QEL_H264_ENC_MAX_THREADS];
    int32_t bkgRefreshPeriod;
    int32_t spatialFilterCtrl;
    int64_t longTermQp;
    int32_t spatialFilterLevel;
    uint8_t specialS3;
    int32_t sqIdx;
    int32_t numSQLyrs;
    uint32_t qpAvgSum[4];
    uint32_t qpAvgFrames;
    uint32_t qpAvgCount[4];
};

constexpr uint32_t QEL_RC_STATUS_INVALID_TMODE = 37;  // "Invalid temporal layering mode"
constexpr uint32_t QEL_RC_STATUS_INVALID_METHOD = 38; // "Unsupported rate control method"

// Quantiser step by QP in Q14; the QP of newly exposed background by frame
// QP; the smallest background count earning each refresh step, and the
// steps earned by a count 0-220 (three zero entries after).
extern const int32_t QelTblQpToQpStep[52];
extern const int32_t QelTblMotionWakeQp[52];
extern const int32_t QelTblBgrQpDiffIdx[52];
extern const int32_t QelTblBgrQpDiff[224];
extern const int32_t QelTblLowQp[4];
// [dependency id][temporal layer][largest rise, largest fall]
extern const int32_t QelTblRcQpDelta[3][4][2];
extern const int32_t QelTblRcQpDelta9[3][4][2];
extern const int32_t QelTblRcQpDeltaForLowQp[3][4][2];

QelRC* QelRCConstruct(QelRC* rc, const QelH264EncSLyrData* layer, int32_t sqIdx, int32_t numSQLyrs);

// Sets `frameQp` for the coming frame of the layer; 0, or
// QEL_RC_STATUS_INVALID_TMODE (nothing but `temporalPos` changed).
uint32_t QelRCGetFrameQP(QelRC* rc, QelH264EncSLyrData* layer, const QelGd* gd,
                         uint32_t dependencyId, uint32_t temporalPos);

// QP of one macroblock, on the slice thread `sliceIdx` of the layer. Writes
// only the macroblock's own motion record and `refreshPending` entry and the
// slice's refresh counter.
int32_t QelRCMBQP(QelRC* rc, QelH264EncSLyrData* layer, uint32_t mbIdx, const QelMb* mbRecord,
                  QelH264EncMbMeInfo* mbMotionRecord, uint32_t sliceIdx);

// Background-refresh QP of one macroblock, or -1.
int32_t QelRCBgdRefreshGetQp(QelRC* rc, const QelH264EncSLyrData* layer, QelH264EncMbMeInfo* m,
                             uint32_t sliceIdx);

// Reports a coded frame; 0, or QEL_RC_STATUS_INVALID_METHOD. `gd` and
// `dependencyId` are not read.
uint32_t QelRCUpdateFrame(QelRC* rc, QelH264EncSLyrData* layer, const QelGd* gd,
                          uint32_t dependencyId, uint32_t temporalPos, int32_t bits,
                          int32_t residualBits, int32_t overheadBits);
void QelRCUpdateFrame_(QelRC* rc, QelH264EncSLyrData* layer, int32_t bits, int32_t residualBits);

// `periodBits`, the four targets and `vbLimit` for the budget's temporal
// mode (mode 0, a single layer, is budgeted as mode 1); returns 0.
uint32_t QelRCCalculateTargetFrameBits_(QelRC* rc, const QelGd* gd, uint32_t dependencyId);
// Copies `newRatio` into `ratio`; true when an entry changed.
bool QelRCUpdateBitAllocationRatio_(QelRC* rc);
uint64_t QelRCGetCurrentSadSum_(const QelH264EncSLyrData* layer, bool enhancement);
// Percent above 80: 1 and nothing changed; else 0.
uint32_t QelRCSetAtbaTl0MaxRatio_(QelRC* rc, uint32_t percent);
void QelRCSetSpecialS3Coding_(QelRC* rc, bool flag);
bool QelRCGetSpecialS3Coding_(const QelRC* rc);

// The statistics log category ("QelH264EncoderSts"), registered on first use.
QelLogCategory QelRCLogCategory_();

// Base-2 logarithm in Q20; 1 for x <= 0.
int32_t QelLog2(int64_t x);
