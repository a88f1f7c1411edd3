/*
 * Keeps the most recent values in a ring allocated once at construction, along with a running
 * maximum. A push writes at end, advances it modulo the capacity and grows size until the ring is
 * full; the average is summed over the stored slots on request. The maximum is not tied to the
 * ring: it outlives the value that set it.
 */
#include "QelLatencyStats.h"

#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"

QelLatencyStats* QelLatencyStatsConstruct(QelLatencyStats* stats, size_t capacity,
                                          QelAllocator* allocator)
{
    if (capacity == 0)
        return nullptr;
    auto* values =
        static_cast<int64_t*>(QelAllocatorAllocate(allocator, capacity * sizeof(int64_t)));
    if (values == nullptr)
        return nullptr;
    stats->allocator = allocator;
    stats->capacity = capacity;
    stats->size = 0;
    stats->end = 0;
    stats->values = values;
    // Starting from 0 means that negative values alone leave the maximum at 0.
    stats->max = 0;
    return stats;
}

QelLatencyStats* QelLatencyStatsConstructCopy(QelLatencyStats* dst, const QelLatencyStats* src)
{
    if (QelLatencyStatsConstruct(dst, src->capacity, src->allocator) == nullptr)
        return nullptr;
    std::memcpy(dst->values, src->values, src->capacity * sizeof(int64_t));
    dst->size = src->size;
    dst->end = src->end;
    dst->max = src->max;
    return dst;
}

QelLatencyStats* QelLatencyStatsAssign(QelLatencyStats* dst, const QelLatencyStats* src)
{
    if (dst == src)
        return dst;
    // The old storage is released only once the copy exists. dst then takes over the copy's
    // pointer, so the copy itself must not be destructed.
    QelLatencyStats copy;
    if (QelLatencyStatsConstructCopy(&copy, src) == nullptr)
        return nullptr;
    QelLatencyStatsDestruct(dst);
    *dst = copy;
    return dst;
}

void QelLatencyStatsDestruct(QelLatencyStats* stats)
{
    QelAllocatorDeallocate(stats->allocator, stats->values, stats->capacity * sizeof(int64_t));
    stats->values = nullptr;
}

bool QelLatencyStatsPushBack(QelLatencyStats* stats, int64_t value)
{
    QEL_ASSERT(stats->end < stats->capacity);
    QEL_ASSERT(stats->end <= stats->size);
    stats->values[stats->end] = value;
    if (value > stats->max)
        stats->max = value;
    if (stats->size < stats->capacity)
        ++stats->size;
    // With capacity 3, the fourth push goes to slot 0 and size stays 3.
    stats->end = (stats->end + 1) % stats->capacity;
    return true;
}

size_t QelLatencyStatsSize(const QelLatencyStats* stats)
{
    return stats->size;
}

size_t QelLatencyStatsCapacity(const QelLatencyStats* stats)
{
    return stats->capacity;
}

int64_t QelLatencyStatsGetMax(const QelLatencyStats* stats)
{
    return stats->max;
}

int64_t& QelLatencyStatsAt(QelLatencyStats* stats, size_t position)
{
    QEL_ASSERT(position < stats->size);
    return stats->values[position];
}

int64_t QelLatencyStatsGetAvg(const QelLatencyStats* stats)
{
    if (stats->size == 0)
        return 0;
    int64_t sum = 0;
    for (size_t i = 0; i < stats->size; ++i)
        sum += stats->values[i];
    // The size is cast to signed, since otherwise a negative sum would be converted to unsigned
    // before the division.
    return sum / static_cast<int64_t>(stats->size);
}

bool QelLatencyStatsClear(QelLatencyStats* stats)
{
    stats->size = 0;
    stats->end = 0;
    stats->max = 0;
    return true;
}
