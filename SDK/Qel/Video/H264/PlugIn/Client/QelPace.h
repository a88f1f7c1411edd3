#pragma once
// PACE: from the limits the media server announces for a sending source and
// from what the encoder does, decides which resolution, frame rate and
// operating mode (spatial layers, low-bit-rate mode) the source should use,
// and reports a recommendation through a callback. It never reconfigures the
// encoder itself; the application does, and the change comes back through
// the encoder plug-in's parameters.
//
// The record is guarded by its own recursive mutex. The callback runs after
// that mutex is released, with a copy of the report: it may call encoder
// setters, but no plug-in function that takes the plug-in lock.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncCfg.h"

constexpr uint32_t QEL_PACE_NUM_OPERATING_POINTS = 3;
constexpr uint32_t QEL_PACE_MAX_FRAME_RATE_POINTS = 2;
constexpr uint32_t QEL_PACE_NUM_HIST = 9;
constexpr uint32_t QEL_PACE_UNSET = 4294967295u;

// One server limit: a value of 0 or 4294967295 counts as not set.
struct QelPaceLimit
{
    uint32_t value;
    uint8_t set;
};

struct QelPaceFrameRatePoint
{
    uint32_t frameRate;
    uint32_t decision; // spatial layers; 2 also marks a point that is not allowed
    uint32_t layerCap;
    uint32_t thresholds[QEL_PACE_NUM_HIST];
    uint8_t flags[QEL_PACE_NUM_HIST];
    int64_t overTime[QEL_PACE_NUM_HIST]; // ns above the threshold in the window
};

struct QelPaceOperatingPoint
{
    uint32_t width;
    uint32_t height;
    QelPaceFrameRatePoint frameRates[QEL_PACE_MAX_FRAME_RATE_POINTS];
};

// The report handed to the callback. The maximum bit rate is never filled
// (0: no upper limit).
struct QelPaceEncoderConfig
{
    uint8_t resolutionChanged;
    uint8_t frameRateChanged;
    uint8_t bitRateRangeChanged;
    uint8_t operatingModeChanged;
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    QelOperatingMode operatingMode;
    uint32_t minimumBitRate;
    uint32_t maximumBitRate;
    uint32_t currentWidth;
    uint32_t currentHeight;
};

typedef void (*QelPaceCallback)(void* userData, QelPaceEncoderConfig* config);

struct QelPace
{
    // Server limits.
    QelPaceLimit minWidth;
    QelPaceLimit minHeight;
    QelPaceLimit maxWidth;
    QelPaceLimit maxHeight;
    QelPaceLimit minFrameRate;
    QelPaceLimit maxFrameRate;
    QelPaceLimit minPixelRate;
    QelPaceLimit maxPixelRate;
    QelPaceLimit minBandwidth;
    QelPaceLimit maxBandwidth;
    uint8_t limitsReceived;
    QelPaceOperatingPoint points[QEL_PACE_NUM_OPERATING_POINTS];
    uint32_t numPoints;     // 3; 1 while resolution changes are forbidden
    uint32_t numFrameRates; // 1..2
    uint32_t currentPoint;
    uint32_t measuredFrameRate;
    uint32_t numSpatialLayers;
    uint32_t threshLevel;
    uint32_t targetBitRate; // bits per second
    uint32_t lastMinBandwidth;
    uint32_t minPointIndex; // raised and lowered by graceful degradation
    QelOperatingMode operatingMode;
    int64_t windowStart[QEL_PACE_NUM_HIST];
    int64_t lastUpdate[QEL_PACE_NUM_HIST];
    uint8_t encoderParamsReceived;
    QelPaceEncoderConfig report;
    QelPaceCallback callback;
    void* userData;
    QelMutex mutex;
    uint8_t enabled;
    uint32_t requestedThreshLevel;
    uint8_t noResolutionChange;
    int64_t lastDecision;
    uint8_t encoderProducedOutput;
    uint32_t encoderWidth;
    uint32_t encoderHeight;
    uint32_t encoderFrameRate;
    uint32_t mode;
    QelAllocator* allocator;
};

QelPaceEncoderConfig* QelPaceEncoderConfigConstruct(QelPaceEncoderConfig* config);
void QelPaceEncoderConfigDestruct(QelPaceEncoderConfig* config);
bool QelPaceEncoderConfigIsResolutionChanged(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetWidth(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetHeight(const QelPaceEncoderConfig* config);
bool QelPaceEncoderConfigIsFrameRateChanged(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetFrameRate(const QelPaceEncoderConfig* config);
bool QelPaceEncoderConfigIsBitRateRangeChanged(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetMinimumBitRate(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetMaximumBitRate(const QelPaceEncoderConfig* config);
bool QelPaceEncoderConfigIsOperatingModeChanged(const QelPaceEncoderConfig* config);
const QelOperatingMode*
QelPaceEncoderConfigGetOperatingModeConst(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetCurrentWidth(const QelPaceEncoderConfig* config);
uint32_t QelPaceEncoderConfigGetCurrentHeight(const QelPaceEncoderConfig* config);

// NULL when the mutex cannot be made.
QelPace* QelPaceConstruct(QelPace* pace, QelAllocator* allocator);
void QelPaceDestruct(QelPace* pace);
void QelPaceSetEnable(QelPace* pace, bool enable);
void QelPaceSetUserData(QelPace* pace, void* userData);
void* QelPaceGetUserData(QelPace* pace);
void QelPaceSetCallback(QelPace* pace, QelPaceCallback callback);
bool QelPaceCheckCallback(QelPace* pace);
void QelPaceSetMode(QelPace* pace, uint32_t mode);
// Below 3 is taken, any other value becomes 2. A count of 0 is taken as 1:
// a table without frame-rate points would leave the decision nothing to
// choose from.
void QelPaceSetMaxNumberOfFrameRatePoints(QelPace* pace, uint32_t count);
uint32_t QelPaceGetMaxNumberOfFrameRatePoints(QelPace* pace);
void QelPaceSetMaxInputParams(QelPace* pace, uint32_t width, uint32_t height, uint32_t frameRate);
void QelPaceSetMinimumPixelRateThreshLevel(QelPace* pace, uint32_t level);
void QelPaceSetNoResolutionChangeFlag(QelPace* pace, bool on);
bool QelPaceGetNoResolutionChangeFlag(QelPace* pace);
// operatingMode may be NULL.
void QelPaceSetEncoderParams(QelPace* pace, uint32_t width, uint32_t height, uint32_t frameRate,
                             uint32_t numSpatialLayers, const QelOperatingMode* operatingMode,
                             bool resetHysteresis);
// Server limits; the sizes are (width, height). True when they were new.
bool QelPaceSetServerParams(QelPace* pace, uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth,
                            uint32_t maxHeight, uint32_t minFrameRate, uint32_t maxFrameRate,
                            uint32_t minPixelRate, uint32_t maxPixelRate, uint32_t minBandwidth,
                            uint32_t maxBandwidth, QelTime now);
void QelPaceSetMeasuredFrameRate(QelPace* pace, uint32_t frameRate);
// Graceful degradation: 1 downsample, 2 upsample.
void QelPaceOnGdSignal(QelPace* pace, uint32_t signal);
// After an encoded frame: notes that the encoder produced output and runs the
// periodic decision (at most every 5 s).
void QelPaceProcess(QelPace* pace, QelTime now);
bool QelPaceResolutionChanged(QelPace* pace);
bool QelPaceOperatingModeChanged(QelPace* pace);
void QelPaceGetPreferredOperatingMode(QelPace* pace, QelOperatingMode* mode);
uint32_t QelPaceGetPreferredWidth(QelPace* pace);
uint32_t QelPaceGetPreferredHeight(QelPace* pace);
uint32_t QelPaceGetCurrentWidth(QelPace* pace);
uint32_t QelPaceGetCurrentHeight(QelPace* pace);
// The name of a hysteresis index; "error" beyond 8.
const char* QelPaceHistIdxGetString(uint32_t index);

// Internal steps, exposed for the plug-in and the tests.
void QelPaceEncodeParamsResetThreshStats_(QelPace* pace);
void QelPaceEncodeParamsResetHisteresis(QelPace* pace);
void QelPaceEncoderParamsUpdateWithHisteresis(QelPace* pace, uint32_t oldValue, uint32_t newValue,
                                              uint32_t numPoints, uint32_t numFrameRates,
                                              uint32_t firstIndex, uint32_t lastIndex,
                                              uint32_t fixedThreshold, bool lock, QelTime now);
void QelPaceEncoderParamsUpdateMinPixelRate(QelPace* pace, uint32_t value, QelTime now);
void QelPaceEncoderParamsUpdateBWmin(QelPace* pace, uint32_t value, QelTime now);
void QelPaceEncoderParamsUpdateTargetBitrate(QelPace* pace, uint32_t value, QelTime now);
void QelPaceSetOperatingMode_(QelOperatingMode* mode, uint32_t decision, bool lowBitrate);
// The layer table by pixel-rate class p, rate class r and bandwidth class b.
uint32_t QelPaceGetTblNumSLs(uint32_t p, uint32_t r, uint32_t b);
