/*
 * Keeps two kinds of short-lived frame record. The rate tracker is a ring of frame ids and times
 * whose entry count is the rate: updates append at the tail, and reading the rate drops what has
 * aged out at the head. The history tracker is a multimap from source id to frame records, with
 * nodes taken from a pool inside the tracker, and its lookups also sweep out old records.
 * QelMediaToolsInit must have succeeded before a rate tracker is constructed, because construction
 * locks the process-wide mutex made there. Each tracker then guards its own data with its own
 * mutex.
 */
#include "QelMediaTools.h"

#include <cstring>

#include "QelRateShaperInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelPoolAllocator.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelUint32, QelMediaFrameInfo)

namespace
{

QelLogCategory g_frameRateCategory = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_frameTrackerCategory = QEL_LOG_CATEGORY_INVALID;

QelMutex g_frameRateMutex;
bool g_frameRateMutexReady = false;

constexpr QelTime kSecond = 1000000000;
constexpr QelSizeT kBufferEntries = QEL_FRAME_RATE_TRACKER_BUFFER_SIZE;
constexpr QelSizeT kBufferBytes = sizeof(QelFrameRateTrackerEntry) * kBufferEntries;

// History entries older than this are forgotten, at most once a second.
constexpr QelTime kHistoryKeep = 2500000000;
constexpr QelTime kHistoryCleanupInterval = kSecond;

typedef QelListNode_QelPair_QelUint32__QelMediaFrameInfo FrameNode;
constexpr QelUint kNodeBlockSize = 72;
constexpr QelUint kNodeBlocksPerPage = 200;
constexpr QelSizeT kInitialBuckets = 64;
// The pool hands out blocks of exactly this size, so a change to the record or the node type must
// stop the build here until kNodeBlockSize follows.
static_assert(sizeof(FrameNode) == kNodeBlockSize, "one pool block holds one map node");

// Returns a zeroed ring buffer, or NULL when the allocation fails. Zeroed slots are not marked as
// free in any way: count alone tells which entries are in use.
QelFrameRateTrackerEntry* AllocateBuffer(QelAllocator* allocator)
{
    void* buffer = QelAllocatorAllocate(allocator, kBufferBytes);
    if (buffer != NULL)
        std::memset(buffer, 0, kBufferBytes);
    return static_cast<QelFrameRateTrackerEntry*>(buffer);
}

QelSizeT Next(QelSizeT i)
{
    return (i + 1) % kBufferEntries;
}

// The hash of a source id is the id itself.
QelSizeT hf(const QelUint32* key)
{
    return *key;
}

FrameNode* NextNode(FrameNode* node)
{
    return QelListNodeOf_<FrameNode>(node->links.next);
}

} // namespace

// Categories that are already registered are kept. If any step fails, both categories go back to
// invalid and the mutex is not marked ready, so QelMediaToolsUninit will not destruct a mutex that
// was never constructed.
bool QelMediaToolsInit()
{
    if (g_frameRateCategory == QEL_LOG_CATEGORY_INVALID)
        g_frameRateCategory =
            QelLogRegisterCategory("QelFrameRateTracker", "Frame rate tracker and calculator");
    if (g_frameTrackerCategory == QEL_LOG_CATEGORY_INVALID)
        g_frameTrackerCategory =
            QelLogRegisterCategory("QelFrameTracker", "Tracker of relayed/dropped frames");
    if (g_frameRateCategory == QEL_LOG_CATEGORY_INVALID ||
        g_frameTrackerCategory == QEL_LOG_CATEGORY_INVALID ||
        QelMutexConstruct(&g_frameRateMutex) == NULL)
    {
        g_frameRateCategory = g_frameTrackerCategory = QEL_LOG_CATEGORY_INVALID;
        return false;
    }
    g_frameRateMutexReady = true;
    return true;
}

void QelMediaToolsUninit()
{
    if (g_frameRateMutexReady)
        QelMutexDestruct(&g_frameRateMutex);
    g_frameRateMutexReady = false;
    g_frameRateCategory = g_frameTrackerCategory = QEL_LOG_CATEGORY_INVALID;
}

bool QelRateEqual(uint32_t a, uint32_t b)
{
    if (a == b)
        return true;
    // Each rate must reach 90 % of the other, which makes the test symmetric. 100 and 90 match
    // (100 * 90 / 100 = 90), 100 and 89 do not. Division truncates, so small values get more room:
    // 11 gives 9, and 9 and 11 match. The 64-bit product keeps large rates from overflowing.
    return a >= static_cast<uint32_t>(uint64_t{b} * 90 / 100) &&
           b >= static_cast<uint32_t>(uint64_t{a} * 90 / 100);
}

// ---------------------------------------------------------------- frame rate tracker

QelFrameRateTracker* QelFrameRateTrackerConstruct(QelFrameRateTracker* x, QelAllocator* allocator)
{
    QelMutexLocker lock(&g_frameRateMutex);
    x->head = x->tail = x->count = 0;
    x->allocator = allocator;
    if (QelMutexConstruct(&x->mutex) == NULL)
        return NULL;
    x->buffer = AllocateBuffer(allocator);
    if (x->buffer == NULL)
    {
        QelMutexDestruct(&x->mutex);
        return NULL;
    }
    return x;
}

QelFrameRateTracker* QelFrameRateTrackerConstructCopy(QelFrameRateTracker* x,
                                                      const QelFrameRateTracker* other)
{
    // Lock order is the process-wide mutex first, then the tracker's own. Allocate and Deallocate
    // follow the same order, and reversing it in one place could deadlock.
    QelMutexLocker lock(&g_frameRateMutex);
    QelFrameRateTracker* source = const_cast<QelFrameRateTracker*>(other);
    QelMutexLocker sourceLock(&source->mutex);
    x->head = source->head;
    x->tail = source->tail;
    x->count = source->count;
    x->allocator = source->allocator;
    x->buffer = NULL;
    if (QelMutexConstruct(&x->mutex) == NULL)
        return NULL;
    // A source whose buffer has been released gives a copy without a buffer, and that counts as
    // success.
    if (source->buffer != NULL)
    {
        x->buffer = AllocateBuffer(x->allocator);
        if (x->buffer == NULL)
        {
            QelMutexDestruct(&x->mutex);
            return NULL;
        }
        std::memcpy(x->buffer, source->buffer, kBufferBytes);
    }
    return x;
}

// Takes only the process-wide mutex, since the tracker's own is destroyed here. The caller must
// make sure that no other thread still uses the tracker.
void QelFrameRateTrackerDestruct(QelFrameRateTracker* x)
{
    QelMutexLocker lock(&g_frameRateMutex);
    if (x->buffer != NULL)
        QelAllocatorDeallocate(x->allocator, x->buffer, kBufferBytes);
    x->buffer = NULL;
    QelMutexDestruct(&x->mutex);
}

bool QelFrameRateTrackerAllocate(QelFrameRateTracker* x)
{
    QelMutexLocker lock(&g_frameRateMutex);
    QelMutexLocker trackerLock(&x->mutex);
    if (x->buffer != NULL)
        return false;
    x->buffer = AllocateBuffer(x->allocator);
    if (x->buffer == NULL)
        return false;
    // Zeroed indices restore the rule for an empty ring, head equal to tail, which the next update
    // relies on to write its first entry at the tail without moving it.
    x->head = x->tail = x->count = 0;
    return true;
}

void QelFrameRateTrackerDeallocate(QelFrameRateTracker* x)
{
    QelMutexLocker lock(&g_frameRateMutex);
    QelMutexLocker trackerLock(&x->mutex);
    if (x->buffer != NULL)
        QelAllocatorDeallocate(x->allocator, x->buffer, kBufferBytes);
    x->buffer = NULL;
    x->head = x->tail = x->count = 0;
}

// Appends a frame unless its id is among the entries in use. A repeated id keeps its first time,
// so resending a frame does not prolong its stay in the rate. When the ring is full the oldest
// entry gives way, so the rate can read at most 120.
bool QelFrameRateTrackerUpdateWithTime(QelFrameRateTracker* x, uint32_t frameId, QelTime time)
{
    QelMutexLocker lock(&x->mutex);
    if (x->buffer == NULL)
        return false;
    // Only the entries in use are compared: a cleared slot holds frame id 0.
    for (QelSizeT i = 0, at = x->head; i < x->count; ++i, at = Next(at))
    {
        if (x->buffer[at].frameId == frameId)
        {
            QEL_LOG_DEBUG(g_frameRateCategory,
                          "FrameRate Buffer update: frame [%u] was found in the buffer, not added",
                          frameId);
            return true;
        }
    }
    // In an empty ring the tail slot itself is free; otherwise the tail moves on first. With 120
    // entries in use the moved tail lands on the head, so the head steps forward and count falls
    // to 119, then returns to 120 below. The test for at least 2 entries tells a full ring from
    // one where head and tail share a single entry.
    if (x->count != 0)
    {
        x->tail = Next(x->tail);
        if (x->count >= 2 && x->tail == x->head)
        {
            x->head = Next(x->head);
            --x->count;
        }
    }
    if (x->count >= kBufferEntries)
    {
        QEL_LOG_ERROR(g_frameRateCategory,
                      "Frame Rate Buffer overflow [count:%lu tailIdx:%lu headIdx:%lu]",
                      static_cast<unsigned long>(x->count), static_cast<unsigned long>(x->tail),
                      static_cast<unsigned long>(x->head));
        QEL_LOG_ERROR(g_frameRateCategory, "Frame insertion failed");
        return false;
    }
    x->buffer[x->tail].frameId = frameId;
    x->buffer[x->tail].time = time;
    ++x->count;
    return true;
}

bool QelFrameRateTrackerUpdate(QelFrameRateTracker* x, uint32_t frameId)
{
    return QelFrameRateTrackerUpdateWithTime(x, frameId, QelTimeGetCurrentMonotonicTime());
}

// Reading the rate changes the ring: expired entries are removed from the head and what remains is
// the answer. An entry exactly one second old still counts.
QelSizeT QelFrameRateTrackerGetRateWithTime(QelFrameRateTracker* x, QelTime time)
{
    QelMutexLocker lock(&x->mutex);
    if (x->buffer == NULL || x->count == 0)
        return 0;
    // If even the newest entry has expired, the whole ring can be emptied at once. Past this test
    // the newest entry is within the second, so the loop below stops at the tail at the latest and
    // leaves at least one entry.
    if (time - x->buffer[x->tail].time > kSecond)
    {
        x->head = x->tail = x->count = 0;
        return 0;
    }
    while (time - x->buffer[x->head].time > kSecond)
    {
        if (x->count == 0)
        {
            QEL_LOG_ERROR(g_frameRateCategory, "Invalid FrameRate Buffer count");
            break;
        }
        x->buffer[x->head] = QelFrameRateTrackerEntry{};
        x->head = Next(x->head);
        --x->count;
    }
    return x->count;
}

QelSizeT QelFrameRateTrackerGetRate(QelFrameRateTracker* x)
{
    return QelFrameRateTrackerGetRateWithTime(x, QelTimeGetCurrentMonotonicTime());
}

// ---------------------------------------------------------------- media frame info

QelMediaFrameInfo* QelMediaFrameInfoConstructDefault(QelMediaFrameInfo* e)
{
    std::memset(e, 0, sizeof *e);
    return e;
}

QelMediaFrameInfo* QelMediaFrameInfoConstructCopy(QelMediaFrameInfo* e,
                                                  const QelMediaFrameInfo* other)
{
    QEL_ASSERT(e != NULL && other != NULL);
    *e = *other;
    return e;
}

QelMediaFrameInfo* QelMediaFrameInfoAssign(QelMediaFrameInfo* e, const QelMediaFrameInfo* other)
{
    QEL_ASSERT(e != NULL && other != NULL);
    *e = *other;
    return e;
}

// The record owns no memory, so there is nothing to release here.
void QelMediaFrameInfoDestruct(QelMediaFrameInfo* e)
{
    e->sourceId = 0;
    e->time = 0;
}

bool QelMediaFrameInfoSwap(QelMediaFrameInfo* a, QelMediaFrameInfo* b)
{
    QelMediaFrameInfo t = *a;
    *a = *b;
    *b = t;
    return true;
}

bool QelMediaFrameInfoEqual(const QelMediaFrameInfo* a, const QelMediaFrameInfo* b)
{
    // The time takes part in the comparison, so the same frame recorded at two different moments
    // compares unequal.
    return std::memcmp(a, b, sizeof *a) == 0;
}

bool QelMediaFrameInfoLess(const QelMediaFrameInfo*, const QelMediaFrameInfo*)
{
    return false;
}

// ---------------------------------------------------------------- frame history tracker

namespace
{

// Builds pool, map and mutex in that order, because the map draws its nodes from the pool, and
// undoes the finished steps in reverse on failure. The map is given the address of x->pool, so a
// built tracker must stay where it is in memory. lastCleanupTime is left for the caller to set.
bool BuildHistory(QelFrameHistoryTracker* x, QelAllocator* allocator)
{
    x->allocator = allocator;
    if (QelPoolAllocatorConstruct(&x->pool, allocator, allocator, kNodeBlockSize,
                                  kNodeBlocksPerPage) == NULL)
    {
        QEL_LOG_ERROR(g_frameTrackerCategory,
                      "Pool Allocator construction failed for Frame Track buffer");
        return false;
    }
    if (QelUnordered_QelUint32__QelMediaFrameInfoConstruct(&x->frameMap, hf, kInitialBuckets,
                                                           allocator, &x->pool) == NULL)
    {
        QEL_LOG_ERROR(g_frameTrackerCategory, "Map construction failed for Frame Track buffer ");
        QelPoolAllocatorDestruct(&x->pool);
        return false;
    }
    if (QelMutexConstruct(&x->mutex) == NULL)
    {
        QEL_LOG_ERROR(g_frameTrackerCategory, "Mutex construction failed for Frame Track buffer ");
        QelUnordered_QelUint32__QelMediaFrameInfoDestruct(&x->frameMap);
        QelPoolAllocatorDestruct(&x->pool);
        return false;
    }
    return true;
}

// Sweeps the whole map, at most once per interval, and needs the tracker's mutex held. With the
// sweep only running from a lookup, a record can outlive the limit: one added at 0 s survives a
// sweep at 2.5 s, and the next sweep comes at 3.5 s at the earliest.
void Cleanup(QelFrameHistoryTracker* x, QelTime time)
{
    if (time - x->lastCleanupTime < kHistoryCleanupInterval)
        return;
    FrameNode* it = QelUnordered_QelUint32__QelMediaFrameInfoBegin(&x->frameMap);
    FrameNode* end = QelUnordered_QelUint32__QelMediaFrameInfoEnd(&x->frameMap);
    while (it != end)
    {
        const QelMediaFrameInfo* e = &it->value.second;
        if (time - e->time > kHistoryKeep)
        {
            // Logged before the erase, because e points into the node that is about to go.
            QEL_LOG_DEBUG(
                g_frameTrackerCategory, "Removing outdated frame %lu:%lu from Frame tracker",
                static_cast<unsigned long>(e->sourceId), static_cast<unsigned long>(e->frameId));
            FrameNode* next = QelUnordered_QelUint32__QelMediaFrameInfoErase(&x->frameMap, it);
            if (next == NULL)
            {
                QEL_LOG_ERROR(g_frameTrackerCategory, "Frame Track Buffer entry removal failed");
                break;
            }
            // Erase hands back the following node; the erased one can no longer be used to step
            // on.
            it = next;
        }
        else
        {
            it = NextNode(it);
        }
    }
    x->lastCleanupTime = time;
}

// Finds a record by walking all entries under the source id and comparing frame ids. The cleanup
// comes first, so even a pure query may erase records, and a pointer returned by an earlier lookup
// may no longer be valid. The caller holds the mutex.
QelMediaFrameInfo* Lookup(QelFrameHistoryTracker* x, uint32_t sourceId, QelUint64 frameId,
                          QelTime time)
{
    Cleanup(x, time);
    const QelUint32 key = sourceId;
    QelUnordered_QelUint32__QelMediaFrameInfoIteratorPair range =
        QelUnordered_QelUint32__QelMediaFrameInfoEqualRange(&x->frameMap, &key);
    for (FrameNode* it = range.first; it != range.second; it = NextNode(it))
    {
        if (it->value.second.frameId == frameId)
            return &it->value.second;
    }
    return NULL;
}

} // namespace

QelFrameHistoryTracker* QelFrameHistoryTrackerConstruct(QelFrameHistoryTracker* x,
                                                        QelAllocator* allocator)
{
    if (x == NULL || allocator == NULL)
        return NULL;
    x->lastCleanupTime = 0;
    return BuildHistory(x, allocator) ? x : NULL;
}

// Reinserts each record into a map and pool of its own, since nodes cannot be shared between
// pools. The source stays locked throughout, and lastCleanupTime is copied so that the copy keeps
// the source's sweep rhythm. If an insertion fails, the half-filled copy is destructed and NULL
// returned.
QelFrameHistoryTracker* QelFrameHistoryTrackerConstructCopy(QelFrameHistoryTracker* x,
                                                            const QelFrameHistoryTracker* other)
{
    QelFrameHistoryTracker* source = const_cast<QelFrameHistoryTracker*>(other);
    QelMutexLocker sourceLock(&source->mutex);
    x->lastCleanupTime = source->lastCleanupTime;
    if (!BuildHistory(x, source->allocator))
        return NULL;
    FrameNode* end = QelUnordered_QelUint32__QelMediaFrameInfoEnd(&source->frameMap);
    for (FrameNode* it = QelUnordered_QelUint32__QelMediaFrameInfoBegin(&source->frameMap);
         it != end; it = NextNode(it))
    {
        if (QelUnorderedInsert__QelUint32__QelMediaFrameInfo(&x->frameMap, &it->value) == NULL)
        {
            QelLogDoFormatted_(QEL_LOG_LEVEL_ERROR, g_frameTrackerCategory, __FILE__, __LINE__,
                               "QelFrameHistoryTrackerMapAssign", "%s",
                               "Media Frame Track buffer entry insertion failed");
            QEL_LOG_ERROR(g_frameTrackerCategory, "Map copy failed for Frame Track buffer ");
            QelFrameHistoryTrackerDestruct(x);
            return NULL;
        }
    }
    return x;
}

QelFrameHistoryTracker* QelFrameHistoryTrackerAssign(QelFrameHistoryTracker* x,
                                                     const QelFrameHistoryTracker* other)
{
    // Without this test, assigning a tracker to itself would destruct the very records it is about
    // to copy.
    if (x == other)
        return x;
    QelFrameHistoryTrackerDestruct(x);
    // If the copy fails, NULL is returned and x is left destructed; it must be constructed again
    // before any other use.
    return QelFrameHistoryTrackerConstructCopy(x, other);
}

void QelFrameHistoryTrackerDestruct(QelFrameHistoryTracker* x)
{
    // The map goes first because its nodes live in the pool.
    QelUnordered_QelUint32__QelMediaFrameInfoDestruct(&x->frameMap);
    QelPoolAllocatorDestruct(&x->pool);
    QelMutexDestruct(&x->mutex);
}

// A frame that is already known keeps its first time and info, and the new values are ignored.
// False is returned only when the insertion fails.
bool QelFrameHistoryTrackerAddFrame(QelFrameHistoryTracker* x, uint32_t sourceId, QelUint64 frameId,
                                    const QelUint64 info[3], QelTime time)
{
    QelMutexLocker lock(&x->mutex);
    if (Lookup(x, sourceId, frameId, time) != NULL)
    {
        QEL_LOG_DEBUG(g_frameTrackerCategory, "frame %lu:%lu already in Frame tracker, not added",
                      static_cast<unsigned long>(sourceId), static_cast<unsigned long>(frameId));
        return true;
    }
    QelPair_QelUint32__QelMediaFrameInfo pair;
    pair.first = sourceId;
    QelMediaFrameInfoConstructDefault(&pair.second);
    pair.second.sourceId = sourceId;
    pair.second.time = time;
    pair.second.frameId = frameId;
    std::memcpy(pair.second.info, info, sizeof pair.second.info);
    if (QelUnorderedInsert__QelUint32__QelMediaFrameInfo(&x->frameMap, &pair) != NULL)
    {
        QEL_LOG_DEBUG(g_frameTrackerCategory, "frame %lu:%lu added to Frame tracker",
                      static_cast<unsigned long>(sourceId), static_cast<unsigned long>(frameId));
        return true;
    }
    QEL_LOG_ERROR(g_frameTrackerCategory, "Media Frame Track buffer entry insertion failed");
    QEL_LOG_ERROR(g_frameTrackerCategory, "Failed to add frame to Frame Track buffer");
    return false;
}

// On a miss, info is left untouched. A hit does not renew the record's time, so asking for a frame
// does not keep it longer.
bool QelFrameHistoryTrackerHasFrame(QelFrameHistoryTracker* x, uint32_t sourceId, QelUint64 frameId,
                                    QelUint64 info[3], QelTime time)
{
    QelMutexLocker lock(&x->mutex);
    const QelMediaFrameInfo* e = Lookup(x, sourceId, frameId, time);
    if (e == NULL)
    {
        QEL_LOG_DEBUG(g_frameTrackerCategory,
                      "frame %lu:%lu NOT found if the Frame history tracker",
                      static_cast<unsigned long>(sourceId), static_cast<unsigned long>(frameId));
        return false;
    }
    QEL_LOG_DEBUG(g_frameTrackerCategory, "frame %lu:%lu found if the Frame history tracker",
                  static_cast<unsigned long>(sourceId), static_cast<unsigned long>(frameId));
    std::memcpy(info, e->info, sizeof e->info);
    return true;
}

// Gives access to the stored record itself instead of a copy. On a miss, entry is not written.
bool QelFrameHistoryTrackerFindFrame(QelFrameHistoryTracker* x, uint32_t sourceId,
                                     QelUint64 frameId, QelMediaFrameInfo** entry, QelTime time)
{
    QelMutexLocker lock(&x->mutex);
    QelMediaFrameInfo* e = Lookup(x, sourceId, frameId, time);
    if (e == NULL)
        return false;
    *entry = e;
    return true;
}

QelAllocator* QelFrameHistoryTrackerGetAllocator(QelFrameHistoryTracker* x)
{
    return x->allocator;
}
