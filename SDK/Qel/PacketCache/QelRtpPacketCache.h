#pragma once
// The most recently sent RTP packets of one stream, kept so that a NACK can
// be answered with the packet exactly as it was first sent. A ring indexed by
// sequence number modulo its size, with a window [firstSeqNo, lastSeqNo]
// (16-bit serial arithmetic) of the numbers a lookup may return.
//
// The entries are built once with the ring: adding a packet assigns header
// and payload into an existing entry, and the payload's data is shared, not
// copied. The owner serialises all calls; nothing here locks.
#include <cstdint>

#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Utils/QelVector.h"

#define QEL_RTP_PACKET_CACHE_MAX_SIZE 32767

#define QEL_RTP_PACKET_CACHE_ENTRY_EMPTY 0
#define QEL_RTP_PACKET_CACHE_ENTRY_HEADER_ONLY 1
#define QEL_RTP_PACKET_CACHE_ENTRY_STORED 2

struct QelRtpPacketCacheEntry
{
    uint32_t status;         // one of QEL_RTP_PACKET_CACHE_ENTRY_*
    QelRtpHeader header;     // its sequence number identifies the entry
    QelMediaPayload payload; // empty unless stored
    QelTime cacheTime;       // monotonic; QEL_TIME_INFINITE when empty
    QelTime retransmitTime;  // set by the user; QEL_TIME_INFINITE until then
    bool queued;             // user flag: a retransmission is queued
    bool nacked;             // user flag: a NACK asked for the packet
    bool firstInStream;      // added as the first packet of a stream
    bool destructed;         // using a destroyed entry stops the process
};

// An empty entry: a fresh header and an empty payload, times infinite, flags
// false. NULL when the payload cannot be built.
QelRtpPacketCacheEntry* QelRtpPacketCacheEntryConstructDefault(QelRtpPacketCacheEntry* entry,
                                                               QelAllocator* allocator);
QelRtpPacketCacheEntry* QelRtpPacketCacheEntryConstructCopy(QelRtpPacketCacheEntry* entry,
                                                            const QelRtpPacketCacheEntry* other);
// NULL on failure, and the entry is then empty.
QelRtpPacketCacheEntry* QelRtpPacketCacheEntryAssign(QelRtpPacketCacheEntry* entry,
                                                     const QelRtpPacketCacheEntry* other);
void QelRtpPacketCacheEntryDestruct(QelRtpPacketCacheEntry* entry);
// Back to empty. Running out of memory here stops the process: an entry is
// never left half-built.
void QelRtpPacketCacheEntryReset(QelRtpPacketCacheEntry* entry, QelAllocator* allocator);
// Entries are not comparable: both stop the process.
bool QelRtpPacketCacheEntryEqual(const QelRtpPacketCacheEntry* a, const QelRtpPacketCacheEntry* b);
bool QelRtpPacketCacheEntryLess(const QelRtpPacketCacheEntry* a, const QelRtpPacketCacheEntry* b);

QelTime QelRtpPacketCacheEntryGetCacheTime(const QelRtpPacketCacheEntry* entry);
QelTime QelRtpPacketCacheEntryGetRetransmitTime(const QelRtpPacketCacheEntry* entry);
bool QelRtpPacketCacheEntrySetRetransmitTime(QelRtpPacketCacheEntry* entry, QelTime time);
bool QelRtpPacketCacheEntryGetNacked(const QelRtpPacketCacheEntry* entry);
bool QelRtpPacketCacheEntrySetNacked(QelRtpPacketCacheEntry* entry, bool value);
bool QelRtpPacketCacheEntryGetQueued(const QelRtpPacketCacheEntry* entry);
bool QelRtpPacketCacheEntrySetQueued(QelRtpPacketCacheEntry* entry, bool value);
bool QelRtpPacketCacheEntryIsStored(const QelRtpPacketCacheEntry* entry);
QelRtpHeader* QelRtpPacketCacheEntryGetRtpHeader(QelRtpPacketCacheEntry* entry);
QelMediaPayload* QelRtpPacketCacheEntryGetMediaPayload(QelRtpPacketCacheEntry* entry);
uint16_t QelRtpPacketCacheEntryGetSequenceNumber(const QelRtpPacketCacheEntry* entry);
bool QelRtpPacketCacheEntryGetFirstInStream(const QelRtpPacketCacheEntry* entry);

QEL_VECTOR_DECLARE(QelRtpPacketCacheEntry)

struct QelRtpPacketCache
{
    QelVector_QelRtpPacketCacheEntry entries; // the ring; its length is the size
    uint16_t firstSeqNo;
    uint16_t lastSeqNo;
    bool hasEntries; // the window is valid
    QelAllocator* allocator;
};

// A size above QEL_RTP_PACKET_CACHE_MAX_SIZE is clamped with a warning.
QelRtpPacketCache* QelRtpPacketCacheConstruct(QelRtpPacketCache* cache, QelSizeT size,
                                              QelAllocator* allocator);
void QelRtpPacketCacheDestruct(QelRtpPacketCache* cache);
QelSizeT QelRtpPacketCacheGetSize(const QelRtpPacketCache* cache);
// Keeps the newest reachable entries that fit; false (cache unchanged) when
// the new ring cannot be built.
bool QelRtpPacketCacheSetSize(QelRtpPacketCache* cache, QelSizeT size);
void QelRtpPacketCacheReset(QelRtpPacketCache* cache);
// Caches a copy of a sent packet (the payload only with storePayload). Old
// numbers are refused unless the packet starts a stream, which restarts the
// window at itself.
bool QelRtpPacketCacheAddEntry(QelRtpPacketCache* cache, const QelRtpHeader* header,
                               const QelMediaPayload* payload, bool storePayload,
                               bool firstInStream);
// The entry of that number while it is in the window, else NULL.
QelRtpPacketCacheEntry* QelRtpPacketCacheGetEntry(QelRtpPacketCache* cache, uint16_t seq);
bool QelRtpPacketCacheClearEntry(QelRtpPacketCache* cache, uint16_t seq);
QelTime QelRtpPacketCacheGetCacheTime(QelRtpPacketCache* cache, uint16_t seq);
QelTime QelRtpPacketCacheGetRetransmitTime(QelRtpPacketCache* cache, uint16_t seq);
bool QelRtpPacketCacheSetRetransmitTime(QelRtpPacketCache* cache, uint16_t seq, QelTime time);
bool QelRtpPacketCacheGetNacked(QelRtpPacketCache* cache, uint16_t seq);
bool QelRtpPacketCacheSetNacked(QelRtpPacketCache* cache, uint16_t seq, bool value);
bool QelRtpPacketCacheGetQueued(QelRtpPacketCache* cache, uint16_t seq);
bool QelRtpPacketCacheSetQueued(QelRtpPacketCache* cache, uint16_t seq, bool value);
uint16_t QelRtpPacketCacheGetFirstSeqNo(const QelRtpPacketCache* cache);
uint16_t QelRtpPacketCacheGetLastSeqNo(const QelRtpPacketCache* cache);
