#pragma once
// How the renderer adapts to a busy processor: the thresholds chosen from
// the core count and CPU score, the smoothed usage the application feeds
// in, the ladder of CPU-saving steps walked by the periodic resource check,
// the cuts those steps make in the per-slot show parameters, and the test
// that decides whether the show parameters go to the router again.
#include <cstdint>

struct QelAppRenderer;
struct QelConferenceScene;
struct QelConferenceSceneStreamChange;
struct QelConferenceSceneSlotChange;

// Action codes of the CPU-usage change record.
enum
{
    QEL_APP_CPU_ACTION_HALVE_ENCODE_FPS = 1,
    QEL_APP_CPU_ACTION_ENCODE_RES_34 = 2,
    QEL_APP_CPU_ACTION_ENCODE_RES_12 = 3,
    QEL_APP_CPU_ACTION_RESTORE_ENCODE_FPS = 4,
    QEL_APP_CPU_ACTION_RESTORE_ENCODE_RES = 5,
    QEL_APP_CPU_ACTION_ENCODE_RES_12_TO_34 = 6,
    QEL_APP_CPU_ACTION_DECODE_STREAMS = 7,
    QEL_APP_CPU_ACTION_DECODE_STEP = 8,
    QEL_APP_CPU_ACTION_DECODE_STEP_INITIAL = 9, // a decode step while no cut is made
};

// What the application is told on each step of the ladder: the state, the
// ladder words from the current level on, and the action.
struct QelAppCpuUsageImpactInfo
{
    uint32_t cpuUsageState; // 1 initial, 2 reducing, 3 restoring, 4 optimal
    uint32_t cpuUsageAction;
    uint32_t reserved[2];
    uint32_t cut30;
    uint32_t cut15;
    uint32_t cut7;
    uint32_t cutRes34;
    uint32_t cutRes12;
    uint32_t cpuCutStreams1;
    uint32_t encodeFpsHalved;
    uint32_t cpuCutStreams2;
    uint32_t encodeRes34;
    uint32_t encodeRes12;
    uint32_t action;
};

// Runs with the renderer's cpuMutex held and must not take a renderer or
// capturer lock. An encode action counts as done only when the result is
// the action's code.
typedef int32_t (*QelAppCpuUsageChangeCallback)(QelAppRenderer* renderer,
                                                const QelAppCpuUsageImpactInfo* info,
                                                void* userData);

struct QelAppCpuResourceManagerConfiguration
{
    uint32_t dualCoreHigh;
    uint32_t quadCoreHigh;
    uint32_t quadCoreMinimumScore;
    uint32_t monitorWindowSize;        // seconds between resource checks
    uint32_t monitorProvingWindowSize; // checks that confirm a reading
};

// Returns the high threshold in force.
uint32_t QelAppRendererSetCpuResourceManagerConfiguration(
    QelAppRenderer* renderer, const QelAppCpuResourceManagerConfiguration* configuration);
// One CPU-usage sample, percent.
void QelAppRendererSetResourceManagerCurrentCpuUsage(QelAppRenderer* renderer, uint32_t usage);
void QelAppRendererControlResourceMonitoring(QelAppRenderer* renderer, bool cpuOff,
                                             bool rxBandwidthOff);
// 0 spatial, anything else temporal.
void QelAppRendererSetTemporalSpatialPreference(QelAppRenderer* renderer, uint32_t preference);
void QelAppRendererRegisterCpuUsageChangeCallback(QelAppRenderer* renderer,
                                                  QelAppCpuUsageChangeCallback callback);

// Steps of the show-parameter pass, with cpuMutex held.
void QelAppRendererSetTemporalSpatialPreferenceInShowParam(QelAppRenderer* renderer);
void QelAppRendererApplyCpuUsageChangeToShowParam(QelAppRenderer* renderer);
bool QelAppRendererIsShowParamModified(QelAppRenderer* renderer, uint32_t count, bool force);
// The cuts walk the count slots from the last down and change at most n.
void QelAppRendererCpuUsageCutFps(QelAppRenderer* renderer, uint32_t count, uint32_t n,
                                  uint32_t fps);
void QelAppRendererCpuUsageCutResolutionToThreeFourth(QelAppRenderer* renderer, uint32_t count,
                                                      uint32_t n);
void QelAppRendererCpuUsageCutResolutionToHalf(QelAppRenderer* renderer, uint32_t count,
                                               uint32_t n);
// Tells the application of a decode frame-rate or resolution step.
void QelAppRendererReportCpuUsageAction(QelAppRenderer* renderer);

// The whole pass after the budgets changed (cpuMutex held): the budgets of
// the windows, the preference, the CPU cuts and the send test; the
// parameters go to the router when the test says so. True when they went.
bool QelAppRendererSendShowParametersIfModified_(QelAppRenderer* renderer, bool force);

// The periodic work of the per-frame path: the receive-bandwidth average at
// most once a second, the resource check and the ladder at most once every
// monitorWindowSize seconds. now is the monotonic time.
void QelAppRendererResourceCheck_(QelAppRenderer* renderer, int64_t now);
// The average's step for an available receive bandwidth (bps), cpuMutex
// held.
void QelAppRendererAverageReceiveBandwidth_(QelAppRenderer* renderer, int64_t now,
                                            uint32_t available);
// One resource check with the audio bit rate and the number of streams it
// is for, cpuMutex held.
void QelAppRendererCheckResources_(QelAppRenderer* renderer, int64_t now, uint32_t audioBitRate,
                                   uint32_t total);
// Back to the initial state: no cut made, every counter 0 (cpuMutex held).
void QelAppRendererResetCpuUsageLadder_(QelAppRenderer* renderer);
// The record the application is told for the action, from the ladder as
// it stands.
QelAppCpuUsageImpactInfo QelAppRendererCpuUsageImpact_(const QelAppRenderer* renderer,
                                                       uint32_t action);
