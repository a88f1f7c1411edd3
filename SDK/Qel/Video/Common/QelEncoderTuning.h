#pragma once
// Plain value records that carry the per-layer tuning of the scalable H.264
// encoder (rate control, basic and hierarchical motion estimation, the
// quality boost for new blocks, background refresh), and the map from a
// decoded picture's QP to a video frame's coarse quality level. Construct
// fills defaults, copy and assign copy every field, destruct does nothing.
// The encoder's configuration embeds these records and interprets them.
#include <cstdint>

#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

struct QelRateController
{
    uint32_t method; // 0 fixed QP, 1 normal, 2 hierarchical-ME rate control ("mode")
    uint32_t qpInit;
    uint32_t qpMin;
    uint32_t qpMax;
    uint8_t automaticMinMaxQpControl;
    uint8_t atbaOn;                        // read by the encoder's rate control
    uint32_t tlBitAllocationPercentage[4]; // read by the encoder's rate control
    uint32_t atbaMaxTl0Percentage;
    uint32_t bitRateRatio;
    uint32_t qpLimit; // upper bound that SetQp enforces
    uint32_t maxTargetLayerRate;
};

struct QelBasicMeCfg
{
    uint32_t method;       // 0 full search, 1 diamond, 2 hierarchical
    uint32_t accuracyMode; // 0 integer, 1 half, 2 quarter pixel
    uint32_t searchRangeX;
    uint32_t searchRangeY;
    uint8_t earlyExit;
    uint32_t nonSqrBlkMode;
    uint8_t earlySkip;
    uint8_t searchBackground;
    uint8_t coeffZeroing;
};

struct QelHMeCfg
{
    uint32_t sparseX;
    uint32_t sparseY;
    uint32_t srX;
    uint32_t srY;
    uint32_t hmeNumLyrs;
};

struct QelNewBlockQualityEnhancer
{
    uint32_t qpDelta;
    uint32_t thresh;
    uint8_t enable;
};

struct QelBkgRefresh
{
    uint32_t qpStep;
    uint32_t minQp;
    uint8_t flatBkgCleanup;
};

// ---------------------------------------------------------------- rate controller
// Method 2, QP 40 / 15 / 37 (the initial QP lies above the maximum on
// purpose), ATBA on with 60/60/20/10 and TL0 maximum 60 %, the given QP limit.
QelRateController* QelRateControllerConstruct(QelRateController* record, uint32_t qpLimit);
// Method 1, QP 25 / 2 / 25 and the QP limit; the rest as QelRateControllerConstruct.
QelRateController* QelRateControllerH263Construct(QelRateController* record, uint32_t qpLimit);
QelRateController* QelRateControllerConstructCopy(QelRateController* record,
                                                  const QelRateController* other);
QelRateController* QelRateControllerAssign(QelRateController* record,
                                           const QelRateController* other);
void QelRateControllerDestruct(QelRateController* record);
uint32_t QelRateControllerGetMethod(const QelRateController* record);
uint32_t QelRateControllerGetMode(const QelRateController* record);
uint32_t QelRateControllerGetQpInit(const QelRateController* record);
uint32_t QelRateControllerGetQpMin(const QelRateController* record);
uint32_t QelRateControllerGetQpMax(const QelRateController* record);
uint32_t QelRateControllerGetAtbaMaxTl0Percentage(const QelRateController* record);
uint32_t QelRateControllerGetBitRateRatio(const QelRateController* record);
uint32_t QelRateControllerGetMaxTargetLayerRate(const QelRateController* record);
bool QelRateControllerGetAutomaticMinMaxQpControl(const QelRateController* record);
QelH264Status QelRateControllerSetMethod(QelRateController* record, uint32_t method);
QelH264Status QelRateControllerSetMode(QelRateController* record, uint32_t mode);
// "General error", nothing changed, when a value exceeds the QP limit or the
// minimum exceeds the maximum; the initial QP may lie outside [min, max].
QelH264Status QelRateControllerSetQp(QelRateController* record, uint32_t qpInit, uint32_t qpMin,
                                     uint32_t qpMax);
QelH264Status QelRateControllerSetAtbaMaxTl0Percentage(QelRateController* record,
                                                       uint32_t percentage);
QelH264Status QelRateControllerSetBitRateRatio(QelRateController* record, uint32_t ratio);
QelH264Status QelRateControllerSetMaxTargetLayerRate(QelRateController* record, uint32_t rate);
QelH264Status QelRateControllerSetAutomaticMinMaxQpControl(QelRateController* record, bool on);

// ---------------------------------------------------------------- basic motion estimation
// Diamond search, quarter pixel, range 8 x 8, non-square mode 1, flags off.
QelBasicMeCfg* QelBasicMeCfgConstruct(QelBasicMeCfg* record);
QelBasicMeCfg* QelBasicMeCfgConstructCopy(QelBasicMeCfg* record, const QelBasicMeCfg* other);
QelBasicMeCfg* QelBasicMeCfgAssign(QelBasicMeCfg* record, const QelBasicMeCfg* other);
void QelBasicMeCfgDestruct(QelBasicMeCfg* record);
uint32_t QelBasicMeCfgGetMethod(const QelBasicMeCfg* record);
uint32_t QelBasicMeCfgGetAccuracyMode(const QelBasicMeCfg* record);
uint32_t QelBasicMeCfgGetSearchRangeX(const QelBasicMeCfg* record);
uint32_t QelBasicMeCfgGetSearchRangeY(const QelBasicMeCfg* record);
bool QelBasicMeCfgIsEarlyExitOn(const QelBasicMeCfg* record);
bool QelBasicMeCfgIsEarlySkipOn(const QelBasicMeCfg* record);
bool QelBasicMeCfgGetIsSearchBackgroundOn(const QelBasicMeCfg* record);
bool QelBasicMeCfgGetIsCoeffZeroingOn(const QelBasicMeCfg* record);
uint32_t QelBasicMeCfgGetNonSqrBlkMode(const QelBasicMeCfg* record);
QelH264Status QelBasicMeCfgSetMethod(QelBasicMeCfg* record, uint32_t method);
QelH264Status QelBasicMeCfgSetAccuracyMode(QelBasicMeCfg* record, uint32_t mode);
QelH264Status QelBasicMeCfgSetSearchRange(QelBasicMeCfg* record, uint32_t x, uint32_t y);
QelH264Status QelBasicMeCfgSetEarlyExitOn(QelBasicMeCfg* record, bool on);
QelH264Status QelBasicMeCfgSetEarlySkipOn(QelBasicMeCfg* record, bool on);
QelH264Status QelBasicMeCfgSetIsSearchBackgroundOn(QelBasicMeCfg* record, bool on);
QelH264Status QelBasicMeCfgSetIsCoeffZeroingOn(QelBasicMeCfg* record, bool on);
QelH264Status QelBasicMeCfgSetNonSqrBlkMode(QelBasicMeCfg* record, uint32_t mode);

// ---------------------------------------------------------------- hierarchical motion estimation
// Sparse steps 1 x 1, range 8 x 8, two hierarchical layers.
QelHMeCfg* QelHMeCfgConstruct(QelHMeCfg* record);
QelHMeCfg* QelHMeCfgConstructCopy(QelHMeCfg* record, const QelHMeCfg* other);
QelHMeCfg* QelHMeCfgAssign(QelHMeCfg* record, const QelHMeCfg* other);
void QelHMeCfgDestruct(QelHMeCfg* record);
uint32_t QelHMeCfgGetSparseX(const QelHMeCfg* record);
uint32_t QelHMeCfgGetSparseY(const QelHMeCfg* record);
uint32_t QelHMeCfgGetSrX(const QelHMeCfg* record);
uint32_t QelHMeCfgGetSrY(const QelHMeCfg* record);
uint32_t QelHMeCfgGetHmeNumLyrs(const QelHMeCfg* record);
QelH264Status QelHMeCfgSetSparseX(QelHMeCfg* record, uint32_t value);
QelH264Status QelHMeCfgSetSparseY(QelHMeCfg* record, uint32_t value);
QelH264Status QelHMeCfgSetSrX(QelHMeCfg* record, uint32_t value);
QelH264Status QelHMeCfgSetSrY(QelHMeCfg* record, uint32_t value);
QelH264Status QelHMeCfgSetHmeNumLyrs(QelHMeCfg* record, uint32_t value);

// ---------------------------------------------------------------- new-block quality boost
QelNewBlockQualityEnhancer* QelNewBlockQualityEnhancerConstruct(QelNewBlockQualityEnhancer* record,
                                                                bool enable, uint32_t qpDelta,
                                                                uint32_t threshold);
QelNewBlockQualityEnhancer*
QelNewBlockQualityEnhancerConstructCopy(QelNewBlockQualityEnhancer* record,
                                        const QelNewBlockQualityEnhancer* other);
QelNewBlockQualityEnhancer*
QelNewBlockQualityEnhancerAssign(QelNewBlockQualityEnhancer* record,
                                 const QelNewBlockQualityEnhancer* other);
void QelNewBlockQualityEnhancerDestruct(QelNewBlockQualityEnhancer* record);
bool QelNewBlockQualityEnhancerEnabled(const QelNewBlockQualityEnhancer* record);
uint32_t QelNewBlockQualityEnhancerGetQpDelta(const QelNewBlockQualityEnhancer* record);
uint32_t QelNewBlockQualityEnhancerGetThresh(const QelNewBlockQualityEnhancer* record);
QelH264Status QelNewBlockQualityEnhancerSetEnable(QelNewBlockQualityEnhancer* record, bool on);
QelH264Status QelNewBlockQualityEnhancerSetQpDelta(QelNewBlockQualityEnhancer* record,
                                                   uint32_t qpDelta);
QelH264Status QelNewBlockQualityEnhancerSetThresh(QelNewBlockQualityEnhancer* record,
                                                  uint32_t threshold);

// ---------------------------------------------------------------- background refresh
// QP step 1, minimum QP 25, flat-background clean-up on. The setters store
// without checking: the encoder configuration that takes the record checks.
QelBkgRefresh* QelBkgRefreshConstruct(QelBkgRefresh* record);
QelBkgRefresh* QelBkgRefreshConstructCopy(QelBkgRefresh* record, const QelBkgRefresh* other);
QelBkgRefresh* QelBkgRefreshAssign(QelBkgRefresh* record, const QelBkgRefresh* other);
void QelBkgRefreshDestruct(QelBkgRefresh* record);
uint32_t QelBkgRefreshGetQpStep(const QelBkgRefresh* record);
uint32_t QelBkgRefreshGetMinQp(const QelBkgRefresh* record);
bool QelBkgRefreshGetFlatBkgCleanup(const QelBkgRefresh* record);
void QelBkgRefreshSetQpStep(QelBkgRefresh* record, uint32_t qpStep);
void QelBkgRefreshSetMinQp(QelBkgRefresh* record, uint32_t minQp);
void QelBkgRefreshSetFlatBkgCleanup(QelBkgRefresh* record, bool on);

// ---------------------------------------------------------------- quality levels
// 4 below QP 18, 3 below 23, 2 below 33, else 1.
uint32_t QelVideoQualityGetH264VideoQuality(uint32_t qp);
uint32_t QelVideoQualityGetH263VideoQuality(uint32_t qp); // always 0
