#pragma once
// QelLatencyStats: the last `capacity` latency values (nanoseconds in the RTP
// session's use) in a ring, with their average and the largest value pushed
// since construction or the last clear. Nothing here locks.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"

struct QelLatencyStats
{
    QelAllocator* allocator;
    size_t capacity;
    size_t size; // values stored, at most capacity
    size_t end;  // slot the next value goes to
    int64_t* values;
    int64_t max;
};

// NULL for capacity 0 or when the values cannot be allocated.
QelLatencyStats* QelLatencyStatsConstruct(QelLatencyStats* stats, size_t capacity,
                                          QelAllocator* allocator);
QelLatencyStats* QelLatencyStatsConstructCopy(QelLatencyStats* dst, const QelLatencyStats* src);
// dst keeps its old storage when NULL is returned.
QelLatencyStats* QelLatencyStatsAssign(QelLatencyStats* dst, const QelLatencyStats* src);
void QelLatencyStatsDestruct(QelLatencyStats* stats);

// Once full, each value replaces the oldest.
bool QelLatencyStatsPushBack(QelLatencyStats* stats, int64_t value);
size_t QelLatencyStatsSize(const QelLatencyStats* stats);
size_t QelLatencyStatsCapacity(const QelLatencyStats* stats);
int64_t QelLatencyStatsGetMax(const QelLatencyStats* stats);
// Slot `position` of the storage (not counted from the oldest value);
// position below the size.
int64_t& QelLatencyStatsAt(QelLatencyStats* stats, size_t position);
// 0 when empty; the truncated mean otherwise.
int64_t QelLatencyStatsGetAvg(const QelLatencyStats* stats);
bool QelLatencyStatsClear(QelLatencyStats* stats);
