/*
 * Keeps recent RTP packets in a ring so that they can be found again by sequence number. A packet
 * lives in the slot given by its number modulo the ring size, and the window from firstSeqNo to
 * lastSeqNo says which numbers may be looked up. Adding a packet moves the window and overwrites a
 * slot, while the getters and setters by number go through QelRtpPacketCacheGetEntry, which checks
 * both window and slot. Entries are built with the ring and then reused by assignment or reset.
 * Nothing here takes a lock, so callers must keep changes to one cache from overlapping other
 * calls.
 */
#include "QelRtpPacketCache.h"

#include <type_traits>

#include "QelPacketCacheLogInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelRtpPacketCacheEntry)

namespace
{

typedef QelRtpPacketCacheEntry Entry;
typedef QelUnordered_QelMediaFormatKey__QelMediaDescription Descriptions;
// The map's const iterator is a plain pointer to a node. Stripping the pointer gives the node type
// that QelListNodeOf_ needs to step from one link to the next.
typedef std::remove_pointer_t<QelUnordered_QelMediaFormatKey__QelMediaDescriptionConstIterator>
    DescriptionNode;

// Works on the flag that the constructors clear and the destructor sets, so it may only be asked
// of an entry that was constructed at some time, not of raw memory.
void AssertAlive(const Entry* entry)
{
    if (entry->destructed)
        QelDoAssert_("packet cache entry used after destruction", __func__, __FILE__, __LINE__);
}

void SetEmptyFields(Entry* entry)
{
    entry->status = QEL_RTP_PACKET_CACHE_ENTRY_EMPTY;
    entry->cacheTime = QEL_TIME_INFINITE;
    entry->retransmitTime = QEL_TIME_INFINITE;
    entry->queued = false;
    entry->nacked = false;
    entry->firstInStream = false;
}

// Copies the payload into the entry's. When both hold the same keys (the
// steady state of a sender: every packet carries the same kinds of data) the
// descriptions are reassigned in place, which only moves references to the
// shared data; otherwise the table is rebuilt.
bool AssignPayload(QelMediaPayload* dst, const QelMediaPayload* src)
{
    Descriptions* to = &dst->descriptions;
    const Descriptions* from = &src->descriptions;
    // Equal sizes plus every source key found in the target means equal key sets, as a map holds a
    // key once. With {a, b} against {a, c} the sizes agree, but c is missing and the table is
    // rebuilt.
    bool sameKeys = QelUnordered_QelMediaFormatKey__QelMediaDescriptionSize(to) ==
                    QelUnordered_QelMediaFormatKey__QelMediaDescriptionSize(from);
    const DescriptionNode* end = QelUnordered_QelMediaFormatKey__QelMediaDescriptionEndConst(from);
    const DescriptionNode* n = QelUnordered_QelMediaFormatKey__QelMediaDescriptionBeginConst(from);
    for (; sameKeys && n != end; n = QelListNodeOf_<DescriptionNode>(n->links.next))
        sameKeys = QelMediaPayloadFindMediaDescriptionByFormat(dst, n->value.first) != NULL;
    if (!sameKeys)
        return QelMediaPayloadAssign(dst, src) != NULL;
    // The walk starts again from the first node. The lookups below need no null check, because the
    // loop above has found each of these keys in dst.
    n = QelUnordered_QelMediaFormatKey__QelMediaDescriptionBeginConst(from);
    for (; n != end; n = QelListNodeOf_<DescriptionNode>(n->links.next))
        QelMediaDescriptionAssign(QelMediaPayloadFindMediaDescriptionByFormat(dst, n->value.first),
                                  &n->value.second);
    return true;
}

// a comes before b in 16-bit serial arithmetic.
bool Precedes(uint16_t a, uint16_t b)
{
    // The difference wraps, so 65535 precedes 0 (difference 1), while 0 does not precede 65535
    // (difference -1). Equal numbers, and numbers exactly 32768 apart, precede each other in
    // neither direction.
    return static_cast<int16_t>(static_cast<uint16_t>(b - a)) > 0;
}

// A fresh ring of empty entries.
bool BuildRing(QelVector_QelRtpPacketCacheEntry* ring, QelSizeT size, QelAllocator* allocator)
{
    if (size == 0)
    {
        QelVector_QelRtpPacketCacheEntryConstructDefault(ring, allocator);
        return true;
    }
    // One empty entry serves as the pattern that is copied into every slot. It is destructed
    // whether or not the ring was built; on false the caller must not destruct the ring.
    Entry empty;
    if (QelRtpPacketCacheEntryConstructDefault(&empty, allocator) == NULL)
        return false;
    const bool built =
        QelVector_QelRtpPacketCacheEntryConstructN(ring, size, &empty, allocator) != NULL;
    QelRtpPacketCacheEntryDestruct(&empty);
    return built;
}

QelSizeT ClampSize(const QelRtpPacketCache* cache, QelSizeT size)
{
    if (size <= QEL_RTP_PACKET_CACHE_MAX_SIZE)
        return size;
    QEL_LOG_WARNING(g_qelPacketCacheLog,
                    "Requested packet cache size %lu too big, setting to %d for packet cache %p",
                    static_cast<unsigned long>(size), QEL_RTP_PACKET_CACHE_MAX_SIZE,
                    static_cast<const void*>(cache));
    return QEL_RTP_PACKET_CACHE_MAX_SIZE;
}

// The size must not be 0 here, or the modulo divides by zero; callers check that first. The slot
// may hold another packet with the same remainder: in a ring of 100, numbers 5 and 105 both land
// in slot 5.
Entry* Slot(QelRtpPacketCache* cache, uint16_t seq)
{
    return QelVector_QelRtpPacketCacheEntryAt(&cache->entries,
                                              seq % QelRtpPacketCacheGetSize(cache));
}

// What f gives for the entry of that number, or none without one.
template <class T, class F> T OnEntry(QelRtpPacketCache* cache, uint16_t seq, T none, F f)
{
    // The type of none sets the result type, and f runs only on an entry that was found, so it
    // needs no null check of its own.
    Entry* entry = QelRtpPacketCacheGetEntry(cache, seq);
    return entry == NULL ? none : f(entry);
}

// Status, times and flags: everything but the header and payload.
void CopyState(Entry* entry, const Entry* other)
{
    entry->status = other->status;
    entry->cacheTime = other->cacheTime;
    entry->retransmitTime = other->retransmitTime;
    entry->queued = other->queued;
    entry->nacked = other->nacked;
    entry->firstInStream = other->firstInStream;
}

} // namespace

// ---------------------------------------------------------------- entries

QelRtpPacketCacheEntry* QelRtpPacketCacheEntryConstructDefault(QelRtpPacketCacheEntry* entry,
                                                               QelAllocator* allocator)
{
    QelRtpHeaderConstruct(&entry->header, allocator);
    // If the payload cannot be built, the finished header is taken down again, so a NULL result
    // leaves nothing for the caller to destruct.
    if (QelMediaPayloadConstructDefault(&entry->payload, allocator) == NULL)
    {
        QelRtpHeaderDestruct(&entry->header);
        return NULL;
    }
    SetEmptyFields(entry);
    entry->destructed = false;
    return entry;
}

QelRtpPacketCacheEntry* QelRtpPacketCacheEntryConstructCopy(QelRtpPacketCacheEntry* entry,
                                                            const QelRtpPacketCacheEntry* other)
{
    AssertAlive(other);
    if (QelRtpHeaderConstructCopy(&entry->header, &other->header) == NULL)
        return NULL;
    if (QelMediaPayloadConstructCopy(&entry->payload, &other->payload) == NULL)
    {
        QelRtpHeaderDestruct(&entry->header);
        return NULL;
    }
    CopyState(entry, other);
    entry->destructed = false;
    return entry;
}

QelRtpPacketCacheEntry* QelRtpPacketCacheEntryAssign(QelRtpPacketCacheEntry* entry,
                                                     const QelRtpPacketCacheEntry* other)
{
    AssertAlive(entry);
    AssertAlive(other);
    if (entry == other)
        return entry;
    // A failed copy could leave a new header beside an old payload, so the entry is emptied
    // instead and its former content is lost. The allocator is fetched from the header before the
    // reset destructs it.
    if (QelRtpHeaderAssign(&entry->header, &other->header) == NULL ||
        !AssignPayload(&entry->payload, &other->payload))
    {
        QelRtpPacketCacheEntryReset(entry, QelRtpHeaderGetAllocator(&entry->header));
        return NULL;
    }
    CopyState(entry, other);
    return entry;
}

void QelRtpPacketCacheEntryDestruct(QelRtpPacketCacheEntry* entry)
{
    AssertAlive(entry);
    QelMediaPayloadDestruct(&entry->payload);
    QelRtpHeaderDestruct(&entry->header);
    entry->destructed = true;
}

void QelRtpPacketCacheEntryReset(QelRtpPacketCacheEntry* entry, QelAllocator* allocator)
{
    AssertAlive(entry);
    // The header without contributing sources or extension holds no memory.
    QelRtpHeaderDestruct(&entry->header);
    QelRtpHeaderConstruct(&entry->header, allocator);
    // Emptying the payload in place needs no memory either; only a payload
    // on another allocator is rebuilt, and that must not fail half-way.
    if (QelMediaPayloadGetAllocator(&entry->payload) == allocator)
    {
        QelMediaPayloadClear(&entry->payload);
    }
    else
    {
        QelMediaPayloadDestruct(&entry->payload);
        if (QelMediaPayloadConstructDefault(&entry->payload, allocator) == NULL)
            QelDoAssert_("no memory to rebuild an empty packet cache entry", __func__, __FILE__,
                         __LINE__);
    }
    SetEmptyFields(entry);
}

bool QelRtpPacketCacheEntryEqual(const QelRtpPacketCacheEntry*, const QelRtpPacketCacheEntry*)
{
    // There is no return statement, so this counts on QelDoAssert_ not coming back.
    QelDoAssert_("packet cache entries are not comparable", __func__, __FILE__, __LINE__);
}

bool QelRtpPacketCacheEntryLess(const QelRtpPacketCacheEntry*, const QelRtpPacketCacheEntry*)
{
    QelDoAssert_("packet cache entries are not comparable", __func__, __FILE__, __LINE__);
}

QelTime QelRtpPacketCacheEntryGetCacheTime(const QelRtpPacketCacheEntry* entry)
{
    return entry->cacheTime;
}

QelTime QelRtpPacketCacheEntryGetRetransmitTime(const QelRtpPacketCacheEntry* entry)
{
    return entry->retransmitTime;
}

bool QelRtpPacketCacheEntrySetRetransmitTime(QelRtpPacketCacheEntry* entry, QelTime time)
{
    entry->retransmitTime = time;
    return true;
}

bool QelRtpPacketCacheEntryGetNacked(const QelRtpPacketCacheEntry* entry)
{
    return entry->nacked;
}

bool QelRtpPacketCacheEntrySetNacked(QelRtpPacketCacheEntry* entry, bool value)
{
    entry->nacked = value;
    return true;
}

bool QelRtpPacketCacheEntryGetQueued(const QelRtpPacketCacheEntry* entry)
{
    return entry->queued;
}

bool QelRtpPacketCacheEntrySetQueued(QelRtpPacketCacheEntry* entry, bool value)
{
    entry->queued = value;
    return true;
}

// False also for a header-only entry, which lookups do return; ask this before using the payload.
bool QelRtpPacketCacheEntryIsStored(const QelRtpPacketCacheEntry* entry)
{
    return entry->status == QEL_RTP_PACKET_CACHE_ENTRY_STORED;
}

QelRtpHeader* QelRtpPacketCacheEntryGetRtpHeader(QelRtpPacketCacheEntry* entry)
{
    return &entry->header;
}

QelMediaPayload* QelRtpPacketCacheEntryGetMediaPayload(QelRtpPacketCacheEntry* entry)
{
    return &entry->payload;
}

uint16_t QelRtpPacketCacheEntryGetSequenceNumber(const QelRtpPacketCacheEntry* entry)
{
    return QelRtpHeaderGetSequenceNumber(&entry->header);
}

bool QelRtpPacketCacheEntryGetFirstInStream(const QelRtpPacketCacheEntry* entry)
{
    return entry->firstInStream;
}

// ---------------------------------------------------------------- cache

QelRtpPacketCache* QelRtpPacketCacheConstruct(QelRtpPacketCache* cache, QelSizeT size,
                                              QelAllocator* allocator)
{
    size = ClampSize(cache, size);
    if (!BuildRing(&cache->entries, size, allocator))
        return NULL;
    cache->firstSeqNo = 0;
    cache->lastSeqNo = 0;
    cache->hasEntries = false;
    cache->allocator = allocator;
    return cache;
}

void QelRtpPacketCacheDestruct(QelRtpPacketCache* cache)
{
    QelVector_QelRtpPacketCacheEntryDestruct(&cache->entries);
}

QelSizeT QelRtpPacketCacheGetSize(const QelRtpPacketCache* cache)
{
    return QelVector_QelRtpPacketCacheEntrySize(&cache->entries);
}

// Builds the new ring beside the old one and swaps only at the end, so running out of memory
// returns false with the old entries and window intact. Size 0 drops everything and makes later
// adds fail.
bool QelRtpPacketCacheSetSize(QelRtpPacketCache* cache, QelSizeT size)
{
    size = ClampSize(cache, size);
    const QelSizeT oldSize = QelRtpPacketCacheGetSize(cache);
    if (size == oldSize)
        return true;
    QelVector_QelRtpPacketCacheEntry ring;
    if (!BuildRing(&ring, size, cache->allocator))
        return false;
    if (size == 0)
        cache->hasEntries = false;
    if (cache->hasEntries)
    {
        // Counts back from the newest packet, so shrinking loses the oldest ones. Going from 10
        // slots to 4 with last 20 copies 20, 19, 18 and 17 into slots 0, 3, 2 and 1; numbers
        // without an entry are skipped.
        const QelSizeT keep = oldSize < size ? oldSize : size;
        for (QelSizeT i = 0; i < keep; ++i)
        {
            const uint16_t seq = static_cast<uint16_t>(cache->lastSeqNo - i);
            const Entry* entry = QelRtpPacketCacheGetEntry(cache, seq);
            if (entry != NULL &&
                QelRtpPacketCacheEntryAssign(QelVector_QelRtpPacketCacheEntryAt(&ring, seq % size),
                                             entry) == NULL)
            {
                QelVector_QelRtpPacketCacheEntryDestruct(&ring);
                return false;
            }
        }
        // A window wider than the ring would let a late packet inside it
        // overwrite a newer one that shares its slot.
        const uint16_t oldest = static_cast<uint16_t>(cache->lastSeqNo - size + 1);
        if (Precedes(cache->firstSeqNo, oldest))
            cache->firstSeqNo = oldest;
    }
    // After the swap the local ring holds the old entries, and destructing it frees them. Pointers
    // got earlier from QelRtpPacketCacheGetEntry are dead from here on.
    QelVector_QelRtpPacketCacheEntrySwap(&cache->entries, &ring);
    QelVector_QelRtpPacketCacheEntryDestruct(&ring);
    return true;
}

// The ring keeps its size and slots. The first and last numbers also keep their old values, but
// count for nothing while hasEntries is false; the next added packet sets both.
void QelRtpPacketCacheReset(QelRtpPacketCache* cache)
{
    Entry* end = QelVector_QelRtpPacketCacheEntryEnd(&cache->entries);
    for (Entry* e = QelVector_QelRtpPacketCacheEntryBegin(&cache->entries); e != end; ++e)
        QelRtpPacketCacheEntryReset(e, cache->allocator);
    cache->hasEntries = false;
}

bool QelRtpPacketCacheAddEntry(QelRtpPacketCache* cache, const QelRtpHeader* header,
                               const QelMediaPayload* payload, bool storePayload,
                               bool firstInStream)
{
    const uint16_t seq = QelRtpHeaderGetSequenceNumber(header);
    const QelSizeT size = QelRtpPacketCacheGetSize(cache);
    if (size == 0)
    {
        QEL_LOG_DEBUG(g_qelPacketCacheLog, "Not adding entry, c=%p, seq=%d: cacheSize == %lu",
                      static_cast<void*>(cache), seq, static_cast<unsigned long>(size));
        return false;
    }
    // The second comparison is for long jumps ahead. With a window of 0 to 99, number 32800 seems
    // to precede 0, yet it also follows 99, so it is taken as new rather than late.
    if (cache->hasEntries && Precedes(seq, cache->firstSeqNo) && !Precedes(cache->lastSeqNo, seq))
    {
        if (!firstInStream)
        {
            QEL_LOG_DEBUG(g_qelPacketCacheLog,
                          "Not adding entry, c=%p, seq=%d: not in range from seq=%d to seq=%d",
                          static_cast<void*>(cache), seq, cache->firstSeqNo, cache->lastSeqNo);
            return false;
        }
        QEL_LOG_DEBUG(g_qelPacketCacheLog,
                      "Resetting cache: start entry c=%p, seq=%d not in range from seq=%d to "
                      "seq=%d",
                      static_cast<void*>(cache), seq, cache->firstSeqNo, cache->lastSeqNo);
        // A stream start behind the window means numbering began anew, so the old packets must go;
        // otherwise 500 could not enter a window of 1000 to 1099.
        QelRtpPacketCacheReset(cache);
    }

    if (QelRtpPacketCacheGetEntry(cache, seq) != NULL)
    {
        QEL_LOG_DEBUG(g_qelPacketCacheLog, "Updating repeated entry, c=%p, seq=%d",
                      static_cast<void*>(cache), seq);
    }
    else
    {
        // The lowest number that fits in the ring together with seq, wrapping below zero: seq 10
        // in a ring of 100 gives 65447. The first packet opens the window this wide, so packets
        // that arrive late behind it still find room.
        const uint16_t oldest = static_cast<uint16_t>(seq - size + 1);
        if (!cache->hasEntries)
        {
            cache->firstSeqNo = oldest;
            cache->lastSeqNo = seq;
            cache->hasEntries = true;
        }
        else if (Precedes(cache->lastSeqNo, seq))
        {
            // Only moves the lower edge up. A stream start may have put it above oldest, and
            // lowering it would let in packets from before that start. A late packet inside the
            // window takes neither branch and moves no edge.
            if (Precedes(cache->firstSeqNo, oldest))
                cache->firstSeqNo = oldest;
            cache->lastSeqNo = seq;
        }
        QEL_LOG_DEBUG(g_qelPacketCacheLog, "Adding entry, c=%p, seq=%d", static_cast<void*>(cache),
                      seq);
    }

    Entry* entry = Slot(cache, seq);
    entry->firstInStream = firstInStream;
    // Numbers before a stream start leave the window: with 10 to 19 and a start at 15, number 12
    // is no longer found and a late 12 is refused.
    if (firstInStream && Precedes(cache->firstSeqNo, seq))
        cache->firstSeqNo = seq;
    if (QelRtpHeaderAssign(&entry->header, header) == NULL)
    {
        QEL_LOG_ERROR(g_qelPacketCacheLog, "Error adding RTP Header to cache entry, c=%p, seq=%d",
                      static_cast<void*>(cache), seq);
        // The window has already moved and stays so; the emptied slot makes lookups of this number
        // return NULL. If the packet was a repeat, the earlier copy is lost too.
        QelRtpPacketCacheEntryReset(entry, cache->allocator);
        return false;
    }
    if (storePayload)
    {
        if (!AssignPayload(&entry->payload, payload))
        {
            QEL_LOG_ERROR(g_qelPacketCacheLog, "Error adding entry, c=%p, seq=%d",
                          static_cast<void*>(cache), seq);
            QelRtpPacketCacheEntryReset(entry, cache->allocator);
            return false;
        }
        entry->status = QEL_RTP_PACKET_CACHE_ENTRY_STORED;
    }
    else
    {
        // The slot may still hold the payload of an older packet. A repeat added without its
        // payload therefore also drops the one stored before.
        QelMediaPayloadClear(&entry->payload);
        entry->status = QEL_RTP_PACKET_CACHE_ENTRY_HEADER_ONLY;
    }
    entry->cacheTime = QelTimeGetCurrentMonotonicTime();
    // A repeated packet starts afresh as well: an earlier retransmit time, queue mark or nack mark
    // does not survive being added again.
    entry->retransmitTime = QEL_TIME_INFINITE;
    entry->queued = false;
    entry->nacked = false;
    QelRtpHeaderSetCreationTime(&entry->header, QEL_TIME_INFINITE);
    return true;
}

// With a window of 65530 to 3, number 1 lies 7 from the first and the last lies 9, so it is
// inside; 65529 lies 65535 away and is outside. The pointer leads into the ring, so it is good
// only until the slot is reused or the ring replaced.
QelRtpPacketCacheEntry* QelRtpPacketCacheGetEntry(QelRtpPacketCache* cache, uint16_t seq)
{
    if (!cache->hasEntries || QelRtpPacketCacheGetSize(cache) == 0)
        return NULL;
    // Inside [first, last] counted from first; the window is never wider
    // than the ring, so this agrees with the serial comparison.
    if (static_cast<uint16_t>(seq - cache->firstSeqNo) >
        static_cast<uint16_t>(cache->lastSeqNo - cache->firstSeqNo))
        return NULL;
    Entry* entry = Slot(cache, seq);
    // A number inside the window need not have arrived. If 105 is missing in a ring of 100, its
    // slot may still hold 5, so the stored header must carry the very number asked for.
    if (entry->status == QEL_RTP_PACKET_CACHE_ENTRY_EMPTY ||
        QelRtpHeaderGetSequenceNumber(&entry->header) != seq)
        return NULL;
    return entry;
}

// Gives true even when there was nothing to clear. The window stays as it is, so the same number
// can be added again.
bool QelRtpPacketCacheClearEntry(QelRtpPacketCache* cache, uint16_t seq)
{
    Entry* entry = QelRtpPacketCacheGetEntry(cache, seq);
    if (entry != NULL)
        QelRtpPacketCacheEntryReset(entry, cache->allocator);
    return true;
}

QelTime QelRtpPacketCacheGetCacheTime(QelRtpPacketCache* cache, uint16_t seq)
{
    return OnEntry(cache, seq, QEL_TIME_INFINITE, QelRtpPacketCacheEntryGetCacheTime);
}

QelTime QelRtpPacketCacheGetRetransmitTime(QelRtpPacketCache* cache, uint16_t seq)
{
    // QEL_TIME_INFINITE means either that there is no such entry or that no retransmit time was
    // set since it was added.
    return OnEntry(cache, seq, QEL_TIME_INFINITE, QelRtpPacketCacheEntryGetRetransmitTime);
}

bool QelRtpPacketCacheSetRetransmitTime(QelRtpPacketCache* cache, uint16_t seq, QelTime time)
{
    return OnEntry(cache, seq, false,
                   [time](Entry* e) { return QelRtpPacketCacheEntrySetRetransmitTime(e, time); });
}

bool QelRtpPacketCacheGetNacked(QelRtpPacketCache* cache, uint16_t seq)
{
    // False covers both an entry that is not marked and a missing one; for the setters, false
    // means only that the entry is missing.
    return OnEntry(cache, seq, false, QelRtpPacketCacheEntryGetNacked);
}

bool QelRtpPacketCacheSetNacked(QelRtpPacketCache* cache, uint16_t seq, bool value)
{
    return OnEntry(cache, seq, false,
                   [value](Entry* e) { return QelRtpPacketCacheEntrySetNacked(e, value); });
}

bool QelRtpPacketCacheGetQueued(QelRtpPacketCache* cache, uint16_t seq)
{
    return OnEntry(cache, seq, false, QelRtpPacketCacheEntryGetQueued);
}

bool QelRtpPacketCacheSetQueued(QelRtpPacketCache* cache, uint16_t seq, bool value)
{
    return OnEntry(cache, seq, false,
                   [value](Entry* e) { return QelRtpPacketCacheEntrySetQueued(e, value); });
}

uint16_t QelRtpPacketCacheGetFirstSeqNo(const QelRtpPacketCache* cache)
{
    // This is the edge of the window, not necessarily a packet held: after a lone first packet 10
    // in a ring of 100 it gives 65447. Before the first packet it is 0.
    return cache->firstSeqNo;
}

uint16_t QelRtpPacketCacheGetLastSeqNo(const QelRtpPacketCache* cache)
{
    // The number stays even if that packet's entry was cleared or could not be stored, so look the
    // entry up before relying on it.
    return cache->lastSeqNo;
}
