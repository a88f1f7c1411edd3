/*
 * Declares nested plain-data records that describe an H.264 encode, with C-style functions that
 * build, change, copy and read them. The stream record holds its filter, refresh, degradation,
 * frame-rate and operating-mode settings by value. Spatial-layer records stand apart from it, each
 * with fixed arrays of quality-layer and temporal-layer records, and a temporal-layer record ends
 * in its motion-estimation settings. To tune one layer, a caller fetches a pointer to the embedded
 * record and passes it to that record's own setters. Sizes derived by the encoder sit beside the
 * settings but stay out of copies.
 */
#pragma once
// Configuration records of the scalable H.264 encoder: one stream record
// (QelH264EncCfg) and one record per spatial layer (QelH264EncSLyrCfg) with
// its quality- and temporal-layer records. They are plain values: callers
// build and change them only through these functions, hand them to the
// encoder at construction or reconfiguration and read its copy back.
//
// Setters return QelH264Status: 0 Ok, 1 for a value out of range (the field
// keeps its old value), 2 for a NULL record where the setter tests for one,
// 7 / 8 for a quality / temporal layer index out of range. A setter that
// does not test for NULL requires a record.
#include <cstdint>

#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/Common/QelTFilter.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

constexpr uint32_t QEL_H264_ENC_MAX_THREADS = 32;
// Sizes no array in these records: spatial-layer records are separate objects, so code that holds
// several of them has to apply this bound itself.
constexpr uint32_t QEL_H264_ENC_MAX_SLYRS = 3;
// Sizes qLyrCfg, so the valid quality-layer indices are 0 and 1.
constexpr uint32_t QEL_H264_ENC_MAX_QLYRS = 2;
// Sizes tLyrCfg and matches the highest tMode, 4. The threshold tables in QelGdCfg spell out the
// same 4 as a literal, so a change here has to be made there too.
constexpr uint32_t QEL_H264_ENC_MAX_TLYRS = 4;
constexpr uint32_t QEL_H264_ENC_AFR_MAX_LOW_FPS = 120;

// Graceful degradation. The threshold tables are indexed by the temporal
// layer (0-3) of the frame being evaluated.
struct QelGdCfg
{
    // Flags are stored as one byte while setters and getters use bool. A bool converts to 0 or 1,
    // and any nonzero byte reads back as true.
    uint8_t on;
    uint8_t automaticParameterControl;
    uint32_t frameRatePreference;
    uint32_t lowestTemporalLevel; // 0-3
    // The three tables are read at the same index: a frame of temporal layer 2 is judged against
    // entry 2 of each. Thresholds for one layer therefore have to be set in all three tables to be
    // consistent.
    uint32_t dropOneLevelQpThresh[4];
    uint32_t dropTwoLevelsQpThresh[4];
    uint32_t qpLowerThresh[4];
};

// Adaptive frame rate for shared windows. `on` is stored and reported only:
// the adaptive frame rate runs whenever the input is synthetic and the
// encoder configures itself for it.
struct QelAfrCfg
{
    uint8_t on;
    // Zero has to stay out because this value is a divisor. With 30 fps input and a lowFps of 10
    // the ratio is 3.
    uint32_t lowFps; // 1..120, the frame rate of the low state
};

// Levels 0 "Low", 1 "Med", 2 "High".
struct QelOperatingMode
{
    uint32_t complexity;
    uint32_t bitrate;
    uint32_t scalability;
};

// Copy with QelH264EncCfgAssign or QelH264EncCfgConstructCopy and not with the built-in struct
// assignment, which would also carry over widthInMbs and heightInMbs. A new field has to be added
// to the copy functions as well as here, unless it is derived like those two.
struct QelH264EncCfg
{
    uint32_t maxThreads; // 1..32
    // Width and height are in pixels and are not left at zero by the constructor or
    // QelH264EncCfgSetResolution. That setter departs from the rule that a refused value leaves
    // the field alone: a width of 0 returns status 1 and still changes the field to 16, the width
    // of one macroblock.
    uint32_t width;
    uint32_t height;
    uint8_t synthetic;
    uint32_t decLoopMode;
    uint8_t allRef;
    uint8_t annexB;
    uint8_t idrPicId1BitPrec;
    // Works together with synthetic: the adaptive frame rate needs both the synthetic input and
    // this self-configuration, whatever afr.on says.
    uint8_t autoConfigureSynthetic;
    uint8_t multiRefFrames;
    QelTFilter tFilter;
    QelBkgRefresh bkgRefresh;
    uint8_t tailSliceAggregationOn;
    uint8_t avcFilterIdc3;
    // An H.264 macroblock covers 16x16 luma samples, so a 1920x1080 picture spans 120 by 68 of
    // them, the last row being partly padding. After a copy, do not expect the source's values
    // here.
    uint16_t widthInMbs;  // written by the encoder, never copied
    uint16_t heightInMbs; // written by the encoder, never copied
    uint32_t cpuProfile;  // 0-3, 4 keeps the current one
    uint32_t ageBasedEncodingMode;
    // This counter, computeLevel and reconstructTopNonRefLyr have no setter or getter among the
    // functions below, so code that needs them uses the fields directly. They are still part of a
    // copy.
    int32_t computeLevelCounter;
    int32_t computeLevel;
    // The range is not an invariant of the record. The setter stores a higher number without
    // complaint, and the refusal comes later from the running encoder, so an Ok status from the
    // setter does not prove the version is usable.
    uint32_t activeCodecVersion; // 0-3
    uint8_t reconstructTopNonRefLyr;
    int32_t spatialFilter;
    // Sample aspect ratio as a width:height pair; 1:1 means square samples. Both halves are set in
    // one call so that the ratio is not left half updated.
    uint16_t sarWidth;
    uint16_t sarHeight;
    uint32_t efficientEnhLyrCoding;
    uint8_t dynamicRangeOffsetY;
    uint8_t dynamicRangeBase128SlopeY;
    uint8_t dynamicRangeMinY;
    uint8_t dynamicRangeMaxY;
    QelGdCfg gd;
    QelAfrCfg afr;
    QelOperatingMode operatingMode;
};

// Groups the shared basic and hierarchical search settings with two block-size switches specific
// to H.264. Each temporal layer has its own copy, so search effort can differ between layers.
struct QelH264MeCfg
{
    QelBasicMeCfg basic;
    QelHMeCfg hme;
    // In H.264 a 4x4 block exists only as a subdivision of an 8x8 macroblock partition, which is
    // worth remembering when me8x8 and me4x4 are set separately.
    uint8_t me8x8;
    uint8_t me4x4;
};

struct QelH264EncQLyrCfg
{
    // The choice has to suit the H.264 profile in use: Baseline has no CABAC, so it needs 0.
    uint32_t ecMode; // 0 CAVLC, 1 CABAC
    // Held by value, so each quality layer has a controller of its own and a change to one layer's
    // controller leaves the other layer's record alone.
    QelRateController rateController;
    QelNewBlockQualityEnhancer newBlockQualityEnhancer;
    uint8_t dblkOffsetEnabled;
};

struct QelH264EncTLyrCfg
{
    // Signed, so a layer's QP can be moved up or down. In H.264 a higher QP means coarser
    // quantisation and fewer bits.
    int32_t qpDelta;
    uint32_t iSkipMode; // 0-4
    uint32_t iCodingMode;
    QelH264MeCfg meCfg;
};

struct QelH264EncSLyrCfg
{
    // Dyadic means that each spatial layer doubles the width and height of the one below it. Three
    // layers topped by 1280x720 are thus 320x180, 640x360 and 1280x720.
    uint32_t sMode; // 1: dyadic, the only mode accepted
    // A count, not an index: 2 means that entries 0 and 1 of qLyrCfg are in use. The array keeps
    // its full size whatever the count.
    uint8_t numQLyrs;
    // Doubles as the temporal layer count through QelH264EncSLyrCfgGetNumTLyrs: mode 3 gives 3
    // layers and mode 0 gives 0. A loop bounded by that count therefore visits no temporal record
    // in mode 0, not even entry 0.
    uint32_t tMode; // 0-4
    uint32_t transformSelection;
    QelH264EncQLyrCfg qLyrCfg[QEL_H264_ENC_MAX_QLYRS];
    QelH264EncTLyrCfg tLyrCfg[QEL_H264_ENC_MAX_TLYRS];
    // The built-in struct assignment would copy width and height as well, so use the copy
    // functions below. They leave out the size because it belongs to the encoder that worked it
    // out.
    uint32_t width;  // written by the encoder, never copied
    uint32_t height; // written by the encoder, never copied
    uint32_t preprocess;
};

// Starting points of the CPU-profile derivation.
extern const QelH264EncTLyrCfg defaultTLyrCfg;
// Both default records are const, so a derivation copies one and changes the copy. They are
// defined in a source file, so initialisers of globals elsewhere should not count on them being
// ready unless they are constant-initialised.
extern const QelH264EncQLyrCfg defaultQLyrCfg;

// ---------------------------------------------------------------- stream record
QelH264EncCfg* QelH264EncCfgConstructDefault(QelH264EncCfg* cfg);
// Defaults, then the three values; NULL when the thread count is 0 or above
// 32 (maxThreads stays 1) or when width or height is 0 (stored as 16).
QelH264EncCfg* QelH264EncCfgConstruct(QelH264EncCfg* cfg, uint32_t maxThreads, uint32_t width,
                                      uint32_t height);
// Copy every field but the derived macroblock sizes.
QelH264EncCfg* QelH264EncCfgConstructCopy(QelH264EncCfg* dst, const QelH264EncCfg* src);
// The target keeps its own widthInMbs and heightInMbs. After assigning a record of another
// resolution, those two still describe the earlier size until the encoder writes them again.
QelH264EncCfg* QelH264EncCfgAssign(QelH264EncCfg* dst, const QelH264EncCfg* src);
// The storage comes from the caller, whose pointer is passed to the construct functions. Keep that
// pointer apart from the construct result: QelH264EncCfgConstruct can return NULL for bad
// arguments, and overwriting the only pointer with it would lose the storage.
void QelH264EncCfgDestruct(QelH264EncCfg* cfg);

QelGdCfg* QelGdCfgConstruct(QelGdCfg* gd);
QelGdCfg* QelGdCfgAssign(QelGdCfg* dst, const QelGdCfg* src);
void QelGdCfgDestruct(QelGdCfg* gd);
QelAfrCfg* QelAfrCfgConstruct(QelAfrCfg* afr);
QelAfrCfg* QelAfrCfgAssign(QelAfrCfg* dst, const QelAfrCfg* src);
void QelAfrCfgDestruct(QelAfrCfg* afr);
QelOperatingMode* QelOperatingModeConstruct(QelOperatingMode* mode);
QelOperatingMode* QelOperatingModeConstructCopy(QelOperatingMode* dst, const QelOperatingMode* src);
QelOperatingMode* QelOperatingModeAssign(QelOperatingMode* dst, const QelOperatingMode* src);
void QelOperatingModeDestruct(QelOperatingMode* mode);
uint32_t QelOperatingModeGetComplexity(const QelOperatingMode* mode);
uint32_t QelOperatingModeGetBitrate(const QelOperatingMode* mode);
uint32_t QelOperatingModeGetScalability(const QelOperatingMode* mode);
// These three setters return nothing, unlike the stream setters, so a level outside 0-2 cannot be
// reported. Check it before the call.
void QelOperatingModeSetComplexity(QelOperatingMode* mode, uint32_t level);
void QelOperatingModeSetBitrate(QelOperatingMode* mode, uint32_t level);
void QelOperatingModeSetScalability(QelOperatingMode* mode, uint32_t level);

// On a record that holds 4, a count of 33 returns status 1 and leaves 4 in place, so a caller that
// ignores the status goes on with the old count.
QelH264Status QelH264EncCfgSetMaxThreads(QelH264EncCfg* cfg, uint32_t count);
// A zero value is stored as 16 and gives 1.
QelH264Status QelH264EncCfgSetResolution(QelH264EncCfg* cfg, uint32_t width, uint32_t height);
QelH264Status QelH264EncCfgSetSynthetic(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetAutoConfigureSynthetic(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetDecLoopMode(QelH264EncCfg* cfg, uint32_t mode);
QelH264Status QelH264EncCfgSetDecLoopModeDefault(QelH264EncCfg* cfg);
QelH264Status QelH264EncCfgSetAllRef(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetAnnexB(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetIdrPicId1BitPrec(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetMultiRefFrames(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetCpuProfile(QelH264EncCfg* cfg, uint32_t profile);
// No range test here: the running encoder refuses versions above 3.
QelH264Status QelH264EncCfgSetActiveCodecVersion(QelH264EncCfg* cfg, uint32_t version);
QelH264Status QelH264EncCfgSetSpatialFilter(QelH264EncCfg* cfg, int32_t level);
QelH264Status QelH264EncCfgSetSpatialFilterDefault(QelH264EncCfg* cfg);
QelH264Status QelH264EncCfgSetGdOn(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetGdAutomaticParameterControl(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetGdFrameRatePreference(QelH264EncCfg* cfg, uint32_t preference);
QelH264Status QelH264EncCfgSetGdLowestTemporalLevel(QelH264EncCfg* cfg, uint32_t level);
// The setters of the threshold tables can report a bad temporal layer through their status. The
// matching getters return the threshold itself and have no way to do so.
QelH264Status QelH264EncCfgSetGdDropOneLevelQpThresh(QelH264EncCfg* cfg, uint32_t tLyr,
                                                     uint32_t qp);
QelH264Status QelH264EncCfgSetGdDropTwoLevelsQpThresh(QelH264EncCfg* cfg, uint32_t tLyr,
                                                      uint32_t qp);
QelH264Status QelH264EncCfgSetGdQpLowerThresh(QelH264EncCfg* cfg, uint32_t tLyr, uint32_t qp);
QelH264Status QelH264EncCfgSetTailSliceAggregationOn(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetAvcFilterIdc3(QelH264EncCfg* cfg, bool on);
QelH264Status QelH264EncCfgSetAvcFilterIdc3Default(QelH264EncCfg* cfg);
QelH264Status QelH264EncCfgSetAfrOn(QelH264EncCfg* cfg, bool on);
// 1..120: the adaptive frame rate divides the input frame rate by it.
QelH264Status QelH264EncCfgSetAfrLowFps(QelH264EncCfg* cfg, uint32_t fps);
QelH264Status QelH264EncCfgSetAgeBasedEncodingMode(QelH264EncCfg* cfg, uint32_t mode);
QelH264Status QelH264EncCfgSetEfficientEnhLyrCoding(QelH264EncCfg* cfg, uint32_t mode);
QelH264Status QelH264EncCfgSetSar(QelH264EncCfg* cfg, uint16_t width, uint16_t height);
// The argument order differs from the field order: minimum and maximum come first here, offset and
// slope come first in the record. All four are uint8_t, so swapped arguments compile without a
// warning.
QelH264Status QelH264EncCfgSetDynamicRangeParameters(QelH264EncCfg* cfg, uint8_t minY, uint8_t maxY,
                                                     uint8_t offsetY, uint8_t base128SlopeY);
QelH264Status QelH264EncCfgSetDynamicRangeParametersDefault(QelH264EncCfg* cfg);
QelH264Status QelH264EncCfgSetTFilter(QelH264EncCfg* cfg, const QelTFilter* filter);
// Default thresholds; the on flag stays.
QelH264Status QelH264EncCfgSetTFilterDefault(QelH264EncCfg* cfg);
// Independent of the thresholds: switching the filter on and then calling
// QelH264EncCfgSetTFilterDefault leaves it on with the default thresholds.
QelH264Status QelH264EncCfgTFilterSetOn(QelH264EncCfg* cfg, bool on);
// The two block thresholds are 16 bits wide and the other four 8 bits. A larger number given for
// one of the four is cut down before the function sees it: 300 arrives as 44, so no range test
// inside can catch it.
QelH264Status QelH264EncCfgTFilterSetThresh(QelH264EncCfg* cfg, uint16_t blkThreshY,
                                            uint16_t blkThreshC, uint8_t threshBkgY,
                                            uint8_t threshBkgC, uint8_t threshNonBkgY,
                                            uint8_t threshNonBkgC);
QelH264Status QelH264EncCfgTFilterSetBkgRequirement(QelH264EncCfg* cfg, int32_t threshold,
                                                    uint8_t y, uint8_t u, uint8_t v);
QelH264Status QelH264EncCfgSetBkgRefresh(QelH264EncCfg* cfg, const QelBkgRefresh* refresh);
QelH264Status QelH264EncCfgSetBkgRefreshDefault(QelH264EncCfg* cfg);
QelH264Status QelH264EncCfgSetBkgRefreshQPStep(QelH264EncCfg* cfg, uint32_t step); // 0..20
// The upper limit is one below 51, the highest QP of 8-bit H.264, so 51 itself is refused.
QelH264Status QelH264EncCfgSetBkgRefreshMinQp(QelH264EncCfg* cfg, uint32_t qp);    // 0..50
QelH264Status QelH264EncCfgSetBkgRefreshFlatBkgCleanup(QelH264EncCfg* cfg, bool on);

uint32_t QelH264EncCfgGetMaxThreads(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetWidth(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetHeight(const QelH264EncCfg* cfg);
bool QelH264EncCfgIsSynthetic(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetDecLoopMode(const QelH264EncCfg* cfg);
bool QelH264EncCfgIsAllRef(const QelH264EncCfg* cfg);
bool QelH264EncCfgIsAnnexB(const QelH264EncCfg* cfg);
bool QelH264EncCfgIdrPicId1BitPrec(const QelH264EncCfg* cfg);
bool QelH264EncCfgIsMultiRefFrames(const QelH264EncCfg* cfg);
bool QelH264EncCfgTFilterIsOn(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetBkgRefreshQpStep(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetBkgRefreshMinQp(const QelH264EncCfg* cfg);
bool QelH264EncCfgGetBkgRefreshFlatBkgCleanup(const QelH264EncCfg* cfg);
bool QelH264EncCfgGetGdOn(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetGdLowestTemporalLevel(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetGdFrameRatePreference(const QelH264EncCfg* cfg);
// level 0-3, kept in range by the caller.
uint32_t QelH264EncCfgGetGdDropOneLevelQpThresh(const QelH264EncCfg* cfg, uint32_t level);
// The tables have four entries, so a level of 4 would read past the end.
uint32_t QelH264EncCfgGetGdDropTwoLevelsQpThresh(const QelH264EncCfg* cfg, uint32_t level);
uint32_t QelH264EncCfgGetGdQpLowerThresh(const QelH264EncCfg* cfg, uint32_t level);
bool QelH264EncCfgGetAfrOn(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetAfrLowFps(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetCpuProfile(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetAgeBasedEncodingMode(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetActiveCodecVersion(const QelH264EncCfg* cfg);
uint32_t QelH264EncCfgGetEfficientEnhLyrCoding(const QelH264EncCfg* cfg);
uint8_t QelH264EncCfgGetdynamicRangeMinY(const QelH264EncCfg* cfg);
uint8_t QelH264EncCfgGetdynamicRangeMaxY(const QelH264EncCfg* cfg);
uint8_t QelH264EncCfgGetdynamicRangeOffsetY(const QelH264EncCfg* cfg);
uint8_t QelH264EncCfgGetdynamicRangeBase128SlopeY(const QelH264EncCfg* cfg);
bool QelH264EncCfgGetAvcFilterIdc3(const QelH264EncCfg* cfg);
int32_t QelH264EncCfgGetSpatialFilter(const QelH264EncCfg* cfg);
// 1:1 for a NULL record.
void QelH264EncCfgGetSar(const QelH264EncCfg* cfg, uint16_t* width, uint16_t* height);
// Points at the filter inside the record, so it is valid only as long as the record is. Changes
// made through it skip the status-returning setters, and a running encoder, which works from its
// own copy, does not see them until it is reconfigured.
QelTFilter* QelH264EncCfgGetTFilter(QelH264EncCfg* cfg);
QelBkgRefresh* QelH264EncCfgGetBkgRefresh(QelH264EncCfg* cfg);
// Read-only access: the QelOperatingModeSet functions take a non-const pointer and cannot be
// applied to this result.
const QelOperatingMode* QelH264EncCfgGetOperatingModeConst(const QelH264EncCfg* cfg);

// ---------------------------------------------------------------- spatial layer
QelH264EncSLyrCfg* QelH264EncSLyrCfgConstructDefault(QelH264EncSLyrCfg* cfg);
// Defaults; sMode is taken only when it is 1.
QelH264EncSLyrCfg* QelH264EncSLyrCfgConstruct(QelH264EncSLyrCfg* cfg, uint32_t sMode);
// Copy every field but the derived layer size.
QelH264EncSLyrCfg* QelH264EncSLyrCfgConstructCopy(QelH264EncSLyrCfg* dst,
                                                  const QelH264EncSLyrCfg* src);
QelH264EncSLyrCfg* QelH264EncSLyrCfgAssign(QelH264EncSLyrCfg* dst, const QelH264EncSLyrCfg* src);
void QelH264EncSLyrCfgDestruct(QelH264EncSLyrCfg* cfg);
// Since dyadic is the one mode accepted, a call with 0 or 2 returns status 1 and sMode stays as it
// was.
QelH264Status QelH264EncSLyrCfgSetSMode(QelH264EncSLyrCfg* cfg, uint32_t mode);
// The parameter is 8 bits wide, so a wider count is cut down at the call: 257 arrives as 1 and
// looks valid. Check larger types before passing them.
QelH264Status QelH264EncSLyrCfgSetNumQLyrs(QelH264EncSLyrCfg* cfg, uint8_t n);
QelH264Status QelH264EncSLyrCfgSetTMode(QelH264EncSLyrCfg* cfg, uint32_t mode);
QelH264Status QelH264EncSLyrCfgSetTModeDefault(QelH264EncSLyrCfg* cfg);
QelH264Status QelH264EncSLyrCfgSetTransformSelection(QelH264EncSLyrCfg* cfg, uint32_t selection);
QelH264Status QelH264EncSLyrCfgSetPreprocess(QelH264EncSLyrCfg* cfg, uint32_t preprocess);
// Replaces the whole quality-layer record, its rate controller included, so call it before
// adjusting single settings of that layer. A bad q gives status 7, while a bad t in the temporal
// counterpart gives 8, which tells the two mistakes apart.
QelH264Status QelH264EncSLyrCfgSetEncQLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t q,
                                             const QelH264EncQLyrCfg* qcfg);
QelH264Status QelH264EncSLyrCfgSetEncTLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t t,
                                             const QelH264EncTLyrCfg* tcfg);
// The rate is in kilobits per second, so 2000 stands for 2,000,000 bits per second. The spatial
// record has no rate field of its own; its rate control state sits in the quality-layer records,
// so set the rate after installing those.
QelH264Status QelH264EncSLyrCfgSetMaxTargetLayerRate(QelH264EncSLyrCfg* cfg, uint32_t kbps);
uint32_t QelH264EncSLyrCfgGetMaxTargetLayerRate(const QelH264EncSLyrCfg* cfg);
uint32_t QelH264EncSLyrCfgGetSMode(const QelH264EncSLyrCfg* cfg);
uint8_t QelH264EncSLyrCfgGetNumQLyrs(const QelH264EncSLyrCfg* cfg);
uint32_t QelH264EncSLyrCfgGetTMode(const QelH264EncSLyrCfg* cfg);
uint32_t QelH264EncSLyrCfgGetTransformSelection(const QelH264EncSLyrCfg* cfg);
uint32_t QelH264EncSLyrCfgGetPreprocess(const QelH264EncSLyrCfg* cfg);
// The index is kept in range by the caller.
QelH264EncQLyrCfg* QelH264EncSLyrCfgGetEncQLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t q);
// The result points into tLyrCfg, so passing it to a QelH264EncTLyrCfgSet function edits the
// spatial record in place, with no need to store it back through QelH264EncSLyrCfgSetEncTLyrCfg.
QelH264EncTLyrCfg* QelH264EncSLyrCfgGetEncTLyrCfg(QelH264EncSLyrCfg* cfg, uint32_t t);
// Temporal layers of the layering mode: 0 for mode 0, else the mode.
uint32_t QelH264EncSLyrCfgGetNumTLyrs(const QelH264EncSLyrCfg* cfg);

// ---------------------------------------------------------------- quality layer
QelH264EncQLyrCfg* QelH264EncQLyrCfgConstruct(QelH264EncQLyrCfg* q);
QelH264EncQLyrCfg* QelH264EncQLyrCfgConstructCopy(QelH264EncQLyrCfg* dst,
                                                  const QelH264EncQLyrCfg* src);
QelH264EncQLyrCfg* QelH264EncQLyrCfgAssign(QelH264EncQLyrCfg* dst, const QelH264EncQLyrCfg* src);
void QelH264EncQLyrCfgDestruct(QelH264EncQLyrCfg* q);
QelH264Status QelH264EncQLyrCfgSetEcMode(QelH264EncQLyrCfg* q, uint32_t mode);
// Replaces the entire controller, so finer changes made through QelH264EncQLyrCfgGetRateController
// belong after this call.
QelH264Status QelH264EncQLyrCfgSetRateController(QelH264EncQLyrCfg* q, const QelRateController* rc);
QelH264Status QelH264EncQLyrCfgSetNewBlockQualityEnhancer(QelH264EncQLyrCfg* q,
                                                          const QelNewBlockQualityEnhancer* e);
QelH264Status QelH264EncQLyrCfgSetNewBlockQualityEnhancerDefault(QelH264EncQLyrCfg* q);
QelH264Status QelH264EncQLyrCfgSetDblkOffsetEnabled(QelH264EncQLyrCfg* q, bool on);
uint32_t QelH264EncQLyrCfgGetEcMode(const QelH264EncQLyrCfg* q);
QelRateController* QelH264EncQLyrCfgGetRateController(QelH264EncQLyrCfg* q);
QelNewBlockQualityEnhancer* QelH264EncQLyrCfgGetNewBlockQualityEnhancer(QelH264EncQLyrCfg* q);
bool QelH264EncQLyrCfgIsDblkOffsetEnabled(const QelH264EncQLyrCfg* q);

// ---------------------------------------------------------------- temporal layer
QelH264EncTLyrCfg* QelH264EncTLyrCfgConstruct(QelH264EncTLyrCfg* t);
QelH264EncTLyrCfg* QelH264EncTLyrCfgConstructCopy(QelH264EncTLyrCfg* dst,
                                                  const QelH264EncTLyrCfg* src);
QelH264EncTLyrCfg* QelH264EncTLyrCfgAssign(QelH264EncTLyrCfg* dst, const QelH264EncTLyrCfg* src);
void QelH264EncTLyrCfgDestruct(QelH264EncTLyrCfg* t);
QelH264Status QelH264EncTLyrCfgSetQpDelta(QelH264EncTLyrCfg* t, int32_t delta);
QelH264Status QelH264EncTLyrCfgSetISkipMode(QelH264EncTLyrCfg* t, uint32_t mode);
QelH264Status QelH264EncTLyrCfgSetICodingMode(QelH264EncTLyrCfg* t, uint32_t mode);
// Replaces the basic, hierarchical and block-size settings together. Call it before the single
// MeCfg setters below, or their values are overwritten.
QelH264Status QelH264EncTLyrCfgSetMeCfg(QelH264EncTLyrCfg* t, const QelH264MeCfg* me);
QelH264Status QelH264EncTLyrCfgMeCfgSetAccuracyMode(QelH264EncTLyrCfg* t, uint32_t mode);
QelH264Status QelH264EncTLyrCfgMeCfgSetSearchRange(QelH264EncTLyrCfg* t, uint32_t x, uint32_t y);
QelH264Status QelH264EncTLyrCfgMeCfgSetEarlyExitOn(QelH264EncTLyrCfg* t, bool on);
QelH264Status QelH264EncTLyrCfgMeCfgSetEarlySkipOn(QelH264EncTLyrCfg* t, bool on);
QelH264Status QelH264EncTLyrCfgMeCfgSetSearchBackgroundOn(QelH264EncTLyrCfg* t, bool on);
QelH264Status QelH264EncTLyrCfgMeCfgSetCoeffZeroingOn(QelH264EncTLyrCfg* t, bool on);
QelH264Status QelH264EncTLyrCfgMeCfgSetNonSqrBlkMode(QelH264EncTLyrCfg* t, uint32_t mode);
QelH264Status QelH264EncTLyrCfgMeCfgSet4x4(QelH264EncTLyrCfg* t, bool on);
QelH264Status QelH264EncTLyrCfgMeCfgSet8x8(QelH264EncTLyrCfg* t, bool on);
// Sets the hierarchical search parameters as one group. The five arguments share a type, so mind
// the order: sparse steps, then search range, each as x before y, and the layer count last.
QelH264Status QelH264EncTLyrCfgMeCfgSetHmeParams(QelH264EncTLyrCfg* t, uint32_t sparseX,
                                                 uint32_t sparseY, uint32_t srX, uint32_t srY,
                                                 uint32_t numLyrs);
int32_t QelH264EncTLyrCfgGetQpDelta(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgGetISkipMode(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgGetICodingMode(const QelH264EncTLyrCfg* t);
QelH264MeCfg* QelH264EncTLyrCfgGetMeCfg(QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetAccuracyMode(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetSearchRangeX(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetSearchRangeY(const QelH264EncTLyrCfg* t);
bool QelH264EncTLyrCfgMeCfgIsEarlyExitOn(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetNonSqrBlkMode(const QelH264EncTLyrCfg* t);
bool QelH264EncTLyrCfgMeCfgIs4x4(const QelH264EncTLyrCfg* t);
bool QelH264EncTLyrCfgMeCfgIs8x8(const QelH264EncTLyrCfg* t);
bool QelH264EncTLyrCfgMeCfgIsEarlySkipOn(const QelH264EncTLyrCfg* t);
bool QelH264EncTLyrCfgMeCfgIsSearchBackgroundOn(const QelH264EncTLyrCfg* t);
bool QelH264EncTLyrCfgMeCfgIsCoeffZeroingOn(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSparseX(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSparseY(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSrX(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetHmeSrY(const QelH264EncTLyrCfg* t);
uint32_t QelH264EncTLyrCfgMeCfgGetHmeNumLyrs(const QelH264EncTLyrCfg* t);

// ---------------------------------------------------------------- motion estimation
QelH264MeCfg* QelH264MeCfgConstruct(QelH264MeCfg* me);
// QelH264MeCfg has no encoder-written fields, so unlike the stream and spatial records there is
// nothing here that a copy has to leave out.
QelH264MeCfg* QelH264MeCfgConstructCopy(QelH264MeCfg* dst, const QelH264MeCfg* src);
QelH264MeCfg* QelH264MeCfgAssign(QelH264MeCfg* dst, const QelH264MeCfg* src);
void QelH264MeCfgDestruct(QelH264MeCfg* me);
