#pragma once
// Rates the processor once and turns the rating into two budgets in pixels
// per second: how much video the capturer may encode and how much the
// renderer may decode, each scaled by the processor share kept for it. Also
// samples the processor's busy time. No thread and no lock: plain values,
// created and read on the application's threads.
#include <cstdint>

#include "SDK/Qel/Os/QelProcessor.h"

struct QelResourceMonitor
{
    uint32_t numProcessors;
    uint32_t ratingNumerator;
    float ratingDenominator;
    uint32_t encodingCpuPct;
    uint32_t decodingCpuPct;
    QelProcessorTimes lastTimes;
    bool coreI7;
};

// Never fails.
QelResourceMonitor* QelResourceMonitorConstruct(QelResourceMonitor* monitor);
void QelResourceMonitorDestruct(QelResourceMonitor* monitor);
uint32_t QelResourceMonitorGetScore(const QelResourceMonitor* monitor);
uint32_t QelResourceMonitorGetAdjustedScore(const QelResourceMonitor* monitor);
bool QelResourceMonitorGetCoreI7(const QelResourceMonitor* monitor);
uint32_t QelResourceMonitorGetNumProcessors(const QelResourceMonitor* monitor);
// Pixels per second at full share, never above the share's cap.
uint32_t QelResourceMonitorGetEncodingRate(const QelResourceMonitor* monitor);
uint32_t QelResourceMonitorGetDecodingRate(const QelResourceMonitor* monitor);
// The shares are divisors: 0 is refused (WARNING) and the share kept.
void QelResourceMonitorSetEncodingCpuPct(QelResourceMonitor* monitor, uint32_t percentage);
uint32_t QelResourceMonitorGetEncodingCpuPct(const QelResourceMonitor* monitor);
void QelResourceMonitorSetDecodingCpuPct(QelResourceMonitor* monitor, uint32_t percentage);
uint32_t QelResourceMonitorGetDecodingCpuPct(const QelResourceMonitor* monitor);
// Busy percentage since the previous sample, which this one replaces.
uint32_t QelResourceMonitorCalcCpuUsage(QelResourceMonitor* monitor);
