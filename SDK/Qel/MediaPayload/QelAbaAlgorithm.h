#pragma once
// The bandwidth decision of the automatic bandwidth adjustment: from a
// measured rate, the current rate and the path's delay and arrival
// differences it cuts the rate on congestion (delay growth), holds it in the
// band around the thresholds, and otherwise probes above the long-term
// average or recovers towards it. Both sides of a connection run one: the
// receiver to recommend a rate, the sender to set its own.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"

struct QelAbaAlgorithm
{
    uint32_t sampleCount;
    QelTime lastChangeTime;
    bool lastChangeWasIncrease;
    int64_t congestionThreshold; // ns
    int64_t increaseThreshold;   // ns
    int64_t decreaseThreshold;   // ns
    int64_t avgLongTermBandwidth;
    uint32_t probingFactor; // percent
    uint32_t softCap;
    uint32_t hardCap;
    bool probing;
    int64_t delayDifference;
    QelTime lastSampleTime;
};

QelAbaAlgorithm* QelAbaAlgorithmConstruct(QelAbaAlgorithm* algorithm, QelAllocator* allocator);
void QelAbaAlgorithmDestruct(QelAbaAlgorithm* algorithm);
// Everything but the thresholds back to the constructed values.
void QelAbaAlgorithmReset(QelAbaAlgorithm* algorithm);
void QelAbaAlgorithmSetDelayDifferenceThresh(QelAbaAlgorithm* algorithm, int32_t set);
// True with *newRate when a new bandwidth is decided. role: "sender" on the
// send side, NULL on the receive side (it only changes the log level).
// delayDifference and arrivalDifference in ns; timestamp is not used.
bool QelAbaAlgorithmCalculateBandwidth(QelAbaAlgorithm* algorithm, uint32_t measuredRate,
                                       uint32_t currentRate, const char* name, uint32_t* newRate,
                                       const char* role, QelTime time, uint32_t timestamp,
                                       int64_t delayDifference, int64_t arrivalDifference,
                                       uint32_t lossEventRate);
int64_t QelAbaAlgorithmGetAvgLongTermBandwidth(const QelAbaAlgorithm* algorithm);
uint32_t QelAbaAlgorithmGetHardCap(const QelAbaAlgorithm* algorithm);
uint32_t QelAbaAlgorithmGetSoftCap(const QelAbaAlgorithm* algorithm);
int64_t QelAbaAlgorithmGetDelayDifference(const QelAbaAlgorithm* algorithm);
