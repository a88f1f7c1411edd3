/*
 * Fills, copies, reads and changes the encoder's tuning records and grades a QP into a coarse
 * quality level. A record must go through a Construct or ConstructCopy call before its getters are
 * used, since the storage comes from the caller and nothing here allocates. Setters store values
 * as given, apart from the QP triple of the rate controller, which is checked against a limit kept
 * in the same record. There is no state outside the records and no locking, so a record shared
 * between threads needs outside synchronisation. Except in the destructors, record pointers are
 * dereferenced without a check and must not be null.
 */
#include "QelEncoderTuning.h"

namespace
{

// The records are plain values: copying is a field-by-field copy.
template <typename T> T* CopyRecord(T* record, const T* other)
{
    *record = *other;
    // Handing back the destination lets the construct-copy and assign functions return it
    // directly, as the constructors do.
    return record;
}

} // namespace

// Starts from a zeroed record, so a field added later reads as 0 until it gets a default here. The
// defaults are stored without being compared with qpLimit; only QelRateControllerSetQp applies
// that limit.
QelRateController* QelRateControllerConstruct(QelRateController* record, uint32_t qpLimit)
{
    *record = QelRateController{};
    record->method = 2;
    record->qpInit = 40;
    record->qpMin = 15;
    record->qpMax = 37;
    record->automaticMinMaxQpControl = 0;
    record->atbaOn = 1;
    // The four entries add up to 150, not 100, so code that reads them must not assume they split
    // a single total. No setter here changes them or atbaOn; after construction they change only
    // by a record copy or by direct field access.
    record->tlBitAllocationPercentage[0] = 60;
    record->tlBitAllocationPercentage[1] = 60;
    record->tlBitAllocationPercentage[2] = 20;
    record->tlBitAllocationPercentage[3] = 10;
    record->atbaMaxTl0Percentage = 60;
    record->bitRateRatio = 0;
    record->qpLimit = qpLimit;
    record->maxTargetLayerRate = 0;
    return record;
}

// Runs the common constructor first and then overrides four fields. The order matters: the common
// constructor clears the whole record, so overrides made before it would be lost.
QelRateController* QelRateControllerH263Construct(QelRateController* record, uint32_t qpLimit)
{
    // The fields this constructor does not name get the common defaults, so
    // that no copy of the record ever reads undefined bytes.
    QelRateControllerConstruct(record, qpLimit);
    record->method = 1;
    record->qpInit = 25;
    record->qpMin = 2;
    // Equal to the initial QP, so this variant starts at its upper bound, whereas the common
    // defaults start above theirs (40 against 37).
    record->qpMax = 25;
    return record;
}

// Does the same as the assign function: a record owns nothing, so no old contents need releasing
// and the destination may be uninitialised. The QP limit is copied too, so later SetQp calls on
// the copy are checked against the source's limit.
QelRateController* QelRateControllerConstructCopy(QelRateController* record,
                                                  const QelRateController* other)
{
    return CopyRecord(record, other);
}

QelRateController* QelRateControllerAssign(QelRateController* record,
                                           const QelRateController* other)
{
    return CopyRecord(record, other);
}

// The record holds no resources, and its storage stays with the caller.
void QelRateControllerDestruct(QelRateController*) {}

uint32_t QelRateControllerGetMethod(const QelRateController* record)
{
    return record->method;
}

// Mode and method are two names for one field, so this also returns what
// QelRateControllerSetMethod stored.
uint32_t QelRateControllerGetMode(const QelRateController* record)
{
    return record->method;
}

uint32_t QelRateControllerGetQpInit(const QelRateController* record)
{
    return record->qpInit;
}

uint32_t QelRateControllerGetQpMin(const QelRateController* record)
{
    return record->qpMin;
}

uint32_t QelRateControllerGetQpMax(const QelRateController* record)
{
    return record->qpMax;
}

uint32_t QelRateControllerGetAtbaMaxTl0Percentage(const QelRateController* record)
{
    return record->atbaMaxTl0Percentage;
}

uint32_t QelRateControllerGetBitRateRatio(const QelRateController* record)
{
    return record->bitRateRatio;
}

uint32_t QelRateControllerGetMaxTargetLayerRate(const QelRateController* record)
{
    return record->maxTargetLayerRate;
}

bool QelRateControllerGetAutomaticMinMaxQpControl(const QelRateController* record)
{
    return record->automaticMinMaxQpControl != 0;
}

QelH264Status QelRateControllerSetMethod(QelRateController* record, uint32_t method)
{
    record->method = method;
    return QEL_H264_STATUS_Success;
}

// Overwrites the value set through QelRateControllerSetMethod; the later of the two calls wins.
// The number is not range-checked.
QelH264Status QelRateControllerSetMode(QelRateController* record, uint32_t mode)
{
    record->method = mode;
    return QEL_H264_STATUS_Success;
}

// Takes the three values together because the minimum and maximum can only be judged as a pair;
// separate setters could be refused or pass through an invalid range depending on call order.
QelH264Status QelRateControllerSetQp(QelRateController* record, uint32_t qpInit, uint32_t qpMin,
                                     uint32_t qpMax)
{
    uint32_t limit = record->qpLimit;
    // All tests come before the first store, so a refused call leaves the old triple whole. With a
    // limit of 51, (40, 15, 37) is accepted although 40 is above 37, (30, 38, 37) fails because
    // the minimum exceeds the maximum, and (52, 15, 37) fails on the limit. Equal minimum and
    // maximum are allowed.
    if (qpInit > limit || qpMin > limit || qpMax > limit || qpMin > qpMax)
        return QEL_H264_STATUS_GeneralError;
    record->qpInit = qpInit;
    record->qpMin = qpMin;
    record->qpMax = qpMax;
    return QEL_H264_STATUS_Success;
}

// Stores the number unchecked, so values above 100 are kept as well.
QelH264Status QelRateControllerSetAtbaMaxTl0Percentage(QelRateController* record,
                                                       uint32_t percentage)
{
    record->atbaMaxTl0Percentage = percentage;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelRateControllerSetBitRateRatio(QelRateController* record, uint32_t ratio)
{
    record->bitRateRatio = ratio;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelRateControllerSetMaxTargetLayerRate(QelRateController* record, uint32_t rate)
{
    record->maxTargetLayerRate = rate;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelRateControllerSetAutomaticMinMaxQpControl(QelRateController* record, bool on)
{
    // The bool becomes 0 or 1 in the byte field; the getter treats any nonzero byte as on.
    record->automaticMinMaxQpControl = on;
    return QEL_H264_STATUS_Success;
}

// The numeric defaults follow the codes listed beside the fields in the header: method 1 is
// diamond search and accuracy 2 is quarter pixel.
QelBasicMeCfg* QelBasicMeCfgConstruct(QelBasicMeCfg* record)
{
    *record = QelBasicMeCfg{};
    record->method = 1;
    record->accuracyMode = 2;
    record->searchRangeX = 8;
    record->searchRangeY = 8;
    record->earlyExit = 0;
    record->nonSqrBlkMode = 1;
    record->earlySkip = 0;
    record->searchBackground = 0;
    record->coeffZeroing = 0;
    return record;
}

QelBasicMeCfg* QelBasicMeCfgConstructCopy(QelBasicMeCfg* record, const QelBasicMeCfg* other)
{
    return CopyRecord(record, other);
}

QelBasicMeCfg* QelBasicMeCfgAssign(QelBasicMeCfg* record, const QelBasicMeCfg* other)
{
    return CopyRecord(record, other);
}

void QelBasicMeCfgDestruct(QelBasicMeCfg*) {}

uint32_t QelBasicMeCfgGetMethod(const QelBasicMeCfg* record)
{
    return record->method;
}

uint32_t QelBasicMeCfgGetAccuracyMode(const QelBasicMeCfg* record)
{
    return record->accuracyMode;
}

uint32_t QelBasicMeCfgGetSearchRangeX(const QelBasicMeCfg* record)
{
    return record->searchRangeX;
}

uint32_t QelBasicMeCfgGetSearchRangeY(const QelBasicMeCfg* record)
{
    return record->searchRangeY;
}

bool QelBasicMeCfgIsEarlyExitOn(const QelBasicMeCfg* record)
{
    return record->earlyExit != 0;
}

bool QelBasicMeCfgIsEarlySkipOn(const QelBasicMeCfg* record)
{
    return record->earlySkip != 0;
}

bool QelBasicMeCfgGetIsSearchBackgroundOn(const QelBasicMeCfg* record)
{
    return record->searchBackground != 0;
}

bool QelBasicMeCfgGetIsCoeffZeroingOn(const QelBasicMeCfg* record)
{
    return record->coeffZeroing != 0;
}

uint32_t QelBasicMeCfgGetNonSqrBlkMode(const QelBasicMeCfg* record)
{
    return record->nonSqrBlkMode;
}

QelH264Status QelBasicMeCfgSetMethod(QelBasicMeCfg* record, uint32_t method)
{
    record->method = method;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelBasicMeCfgSetAccuracyMode(QelBasicMeCfg* record, uint32_t mode)
{
    record->accuracyMode = mode;
    return QEL_H264_STATUS_Success;
}

// Sets both directions in one call and always succeeds; a caller changing one direction must pass
// the current value of the other.
QelH264Status QelBasicMeCfgSetSearchRange(QelBasicMeCfg* record, uint32_t x, uint32_t y)
{
    record->searchRangeX = x;
    record->searchRangeY = y;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelBasicMeCfgSetEarlyExitOn(QelBasicMeCfg* record, bool on)
{
    record->earlyExit = on;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelBasicMeCfgSetEarlySkipOn(QelBasicMeCfg* record, bool on)
{
    record->earlySkip = on;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelBasicMeCfgSetIsSearchBackgroundOn(QelBasicMeCfg* record, bool on)
{
    record->searchBackground = on;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelBasicMeCfgSetIsCoeffZeroingOn(QelBasicMeCfg* record, bool on)
{
    record->coeffZeroing = on;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelBasicMeCfgSetNonSqrBlkMode(QelBasicMeCfg* record, uint32_t mode)
{
    record->nonSqrBlkMode = mode;
    return QEL_H264_STATUS_Success;
}

// Assigns every field itself instead of clearing the record first, so a field added to the struct
// must also get a value here or it stays undefined.
QelHMeCfg* QelHMeCfgConstruct(QelHMeCfg* record)
{
    record->sparseX = 1;
    record->sparseY = 1;
    record->srX = 8;
    record->srY = 8;
    record->hmeNumLyrs = 2;
    return record;
}

QelHMeCfg* QelHMeCfgConstructCopy(QelHMeCfg* record, const QelHMeCfg* other)
{
    return CopyRecord(record, other);
}

QelHMeCfg* QelHMeCfgAssign(QelHMeCfg* record, const QelHMeCfg* other)
{
    return CopyRecord(record, other);
}

void QelHMeCfgDestruct(QelHMeCfg*) {}

uint32_t QelHMeCfgGetSparseX(const QelHMeCfg* record)
{
    return record->sparseX;
}

uint32_t QelHMeCfgGetSparseY(const QelHMeCfg* record)
{
    return record->sparseY;
}

uint32_t QelHMeCfgGetSrX(const QelHMeCfg* record)
{
    return record->srX;
}

uint32_t QelHMeCfgGetSrY(const QelHMeCfg* record)
{
    return record->srY;
}

uint32_t QelHMeCfgGetHmeNumLyrs(const QelHMeCfg* record)
{
    return record->hmeNumLyrs;
}

QelH264Status QelHMeCfgSetSparseX(QelHMeCfg* record, uint32_t value)
{
    record->sparseX = value;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelHMeCfgSetSparseY(QelHMeCfg* record, uint32_t value)
{
    record->sparseY = value;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelHMeCfgSetSrX(QelHMeCfg* record, uint32_t value)
{
    record->srX = value;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelHMeCfgSetSrY(QelHMeCfg* record, uint32_t value)
{
    record->srY = value;
    return QEL_H264_STATUS_Success;
}

// Changes only the layer count; the sparse steps and search ranges keep their values and are not
// checked against it.
QelH264Status QelHMeCfgSetHmeNumLyrs(QelHMeCfg* record, uint32_t value)
{
    record->hmeNumLyrs = value;
    return QEL_H264_STATUS_Success;
}

// The only constructor here whose settings all come from the caller. The QP delta and the
// threshold are neighbouring arguments of the same type, so swapping them compiles silently.
QelNewBlockQualityEnhancer* QelNewBlockQualityEnhancerConstruct(QelNewBlockQualityEnhancer* record,
                                                                bool enable, uint32_t qpDelta,
                                                                uint32_t threshold)
{
    *record = QelNewBlockQualityEnhancer{};
    record->qpDelta = qpDelta;
    record->thresh = threshold;
    record->enable = enable;
    return record;
}

QelNewBlockQualityEnhancer*
QelNewBlockQualityEnhancerConstructCopy(QelNewBlockQualityEnhancer* record,
                                        const QelNewBlockQualityEnhancer* other)
{
    return CopyRecord(record, other);
}

QelNewBlockQualityEnhancer*
QelNewBlockQualityEnhancerAssign(QelNewBlockQualityEnhancer* record,
                                 const QelNewBlockQualityEnhancer* other)
{
    return CopyRecord(record, other);
}

void QelNewBlockQualityEnhancerDestruct(QelNewBlockQualityEnhancer*) {}

bool QelNewBlockQualityEnhancerEnabled(const QelNewBlockQualityEnhancer* record)
{
    return record->enable != 0;
}

uint32_t QelNewBlockQualityEnhancerGetQpDelta(const QelNewBlockQualityEnhancer* record)
{
    return record->qpDelta;
}

uint32_t QelNewBlockQualityEnhancerGetThresh(const QelNewBlockQualityEnhancer* record)
{
    return record->thresh;
}

// Switching the boost off keeps the QP delta and threshold, so switching it on again resumes with
// the same settings.
QelH264Status QelNewBlockQualityEnhancerSetEnable(QelNewBlockQualityEnhancer* record, bool on)
{
    record->enable = on;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelNewBlockQualityEnhancerSetQpDelta(QelNewBlockQualityEnhancer* record,
                                                   uint32_t qpDelta)
{
    record->qpDelta = qpDelta;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelNewBlockQualityEnhancerSetThresh(QelNewBlockQualityEnhancer* record,
                                                  uint32_t threshold)
{
    record->thresh = threshold;
    return QEL_H264_STATUS_Success;
}

QelBkgRefresh* QelBkgRefreshConstruct(QelBkgRefresh* record)
{
    *record = QelBkgRefresh{};
    record->qpStep = 1;
    record->minQp = 25;
    record->flatBkgCleanup = 1;
    return record;
}

QelBkgRefresh* QelBkgRefreshConstructCopy(QelBkgRefresh* record, const QelBkgRefresh* other)
{
    return CopyRecord(record, other);
}

QelBkgRefresh* QelBkgRefreshAssign(QelBkgRefresh* record, const QelBkgRefresh* other)
{
    return CopyRecord(record, other);
}

void QelBkgRefreshDestruct(QelBkgRefresh*) {}

uint32_t QelBkgRefreshGetQpStep(const QelBkgRefresh* record)
{
    return record->qpStep;
}

uint32_t QelBkgRefreshGetMinQp(const QelBkgRefresh* record)
{
    return record->minQp;
}

bool QelBkgRefreshGetFlatBkgCleanup(const QelBkgRefresh* record)
{
    return record->flatBkgCleanup != 0;
}

// Unlike the setters of the other records, the background refresh setters return nothing, so a
// caller gets no status to test.
void QelBkgRefreshSetQpStep(QelBkgRefresh* record, uint32_t qpStep)
{
    record->qpStep = qpStep;
}

void QelBkgRefreshSetMinQp(QelBkgRefresh* record, uint32_t minQp)
{
    record->minQp = minQp;
}

void QelBkgRefreshSetFlatBkgCleanup(QelBkgRefresh* record, bool on)
{
    record->flatBkgCleanup = on;
}

// The tests run from the lowest bound upwards, so each one needs only an upper limit. QP 17 gives
// 4, 18 and 22 give 3, 23 and 32 give 2, and 33 or more gives 1. A lower QP means finer
// quantisation, hence the higher level.
uint32_t QelVideoQualityGetH264VideoQuality(uint32_t qp)
{
    if (qp < 18)
        return 4;
    if (qp < 23)
        return 3;
    if (qp < 33)
        return 2;
    return 1;
}

// Ignores the QP. The H.264 function never returns 0, so this result cannot be confused with one
// of its levels.
uint32_t QelVideoQualityGetH263VideoQuality(uint32_t)
{
    return 0;
}
