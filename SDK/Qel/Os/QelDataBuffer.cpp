/*
 * Implements byte buffers as views on reference-counted heap blocks, with a bit position for
 * reading and writing. Copies and subbuffers share the block and only add a reference; the block
 * is freed when its last view releases it. Bit access goes through two helpers that load eight
 * bytes in big-endian order, so bit 0 is the top bit of the first byte. Writing does not separate
 * shared storage, so a caller that must not change other views first makes its own view exclusive
 * or ensures exclusive capacity.
 */
#include "QelDataBuffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "QelAssert.h"

#ifndef QEL_SIZE_T_MAX
#define QEL_SIZE_T_MAX SIZE_MAX
#endif

namespace
{

// Bytes behind the capacity of every block: the bit readers and writers touch
// whole bytes around the position (at most 8 past the last byte of a read or
// one past the last byte of a write).
constexpr QelSizeT kSlackBytes = 8;

} // namespace

// One heap block: this header, capacity bytes, then the slack.
struct QelDataBufferStorage_
{
    // Number of views on the block; it starts at 1 for the view that allocates it.
    std::atomic<int32_t> refCount;
    QelSizeT capacity;
    QelAllocator* allocator;
};

namespace
{

// The bytes start directly behind the header, so header and data share one allocation and one
// free.
inline uint8_t* StorageBytes(QelDataBufferStorage_* s)
{
    return reinterpret_cast<uint8_t*>(s + 1);
}

inline QelSizeT StorageBlockSize(QelSizeT capacity)
{
    return sizeof(QelDataBufferStorage_) + capacity + kSlackBytes;
}

QelDataBufferStorage_* StorageAllocate(QelSizeT capacity, QelAllocator* allocator)
{
    // Keeps 8 * capacity within QelSizeT, which the bit counts below rely on.
    QEL_ASSERT(capacity < (QEL_SIZE_T_MAX / 8));
    QEL_ASSERT(allocator != NULL);
    void* block = QelAllocatorAllocate(allocator, StorageBlockSize(capacity));
    if (block == NULL)
        return NULL;
    QelDataBufferStorage_* s = static_cast<QelDataBufferStorage_*>(block);
    // The block is raw memory, so the atomic has to be constructed in place. The capacity bytes
    // stay uninitialised.
    new (&s->refCount) std::atomic<int32_t>(1);
    s->capacity = capacity;
    s->allocator = allocator;
    // The slack is only ever read as padding around real bits; keep it defined.
    memset(StorageBytes(s) + capacity, 0, kSlackBytes);
    return s;
}

void StorageAddReference(QelDataBufferStorage_* s)
{
    QEL_ASSERT(s != NULL);
    // Relaxed is enough: the caller already holds a reference, so the block cannot go away
    // meanwhile.
    int32_t newVal = s->refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    // A result of 1 or less means that the block had no owner or that the count wrapped.
    QEL_ASSERT(newVal > 1);
}

void StorageFree(QelDataBufferStorage_* s)
{
    // Allocator and size are stored in the block itself, so both are read before it is given back.
    QelAllocator* allocator = s->allocator;
    QelSizeT size = StorageBlockSize(s->capacity);
    s->refCount.~atomic();
    QelAllocatorDeallocate(allocator, s, size);
}

void StorageRelease(QelDataBufferStorage_* s)
{
    if (s == NULL)
        return;
    // acq_rel: the last owner must see every other owner's reads finished
    // before the block goes back to the allocator.
    int32_t newVal = s->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    QEL_ASSERT(newVal >= 0);
    if (newVal == 0)
        StorageFree(s);
}

// Counts from the start of the view to the end of the storage, not to the view's length: a view at
// offset 4 of a 16-byte block has capacity 12.
inline QelSizeT ViewCapacity(const QelDataBuffer* b)
{
    if (b->impl == NULL)
        return 0;
    const uint8_t* end = StorageBytes(b->impl) + b->impl->capacity;
    QEL_ASSERT(b->data <= end);
    return static_cast<QelSizeT>(end - b->data);
}

inline void SetEmpty(QelDataBuffer* b)
{
    b->impl = NULL;
    b->data = NULL;
    b->length = 0;
    b->bitPos = 0;
}

inline uint64_t LoadBigEndian64(const uint8_t* p)
{
    // memcpy allows any alignment. On a little-endian machine the swap then puts the first byte
    // into the top bits.
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return __builtin_bswap64(w);
}

inline void StoreBigEndian64(uint8_t* p, uint64_t w)
{
    w = __builtin_bswap64(w);
    memcpy(p, &w, sizeof(w));
}

// n (1..32) bits at bit position p of data. Loads the 8 bytes starting at the
// byte holding bit p: off + n <= 39 bits of them are used, the rest lies in
// the view or in the slack behind the storage.
inline uint32_t PeekCore(const uint8_t* data, QelSizeT p, QelSizeT n)
{
    // For p = 13 and n = 5 the load starts at byte 1 with off = 5; the left shift drops the 5 bits
    // before the position, and the right shift by 59 leaves the 5 wanted ones.
    const unsigned off = static_cast<unsigned>(p & 7);
    const uint64_t w = LoadBigEndian64(data + (p >> 3));
    return static_cast<uint32_t>((w << off) >> (64 - n));
}

// Writes the low n (1..32) bits of value at bit position p: keeps the bits of
// the first byte before p, then the value, then zeros up to the end of the
// byte after the last written bit. Bytes further on are stored back unchanged
// (read-merge-write of one 8-byte word; off + n + 8 <= 47 bits are replaced).
inline void WriteCore(uint8_t* data, QelSizeT p, uint32_t value, QelSizeT n)
{
    const unsigned off = static_cast<unsigned>(p & 7);
    uint8_t* at = data + (p >> 3);
    // For p = 13 and n = 5, off is 5 and touchedBytes is 9 / 8 + 2 = 3, so the top 24 bits are
    // replaced: 5 kept bits, 5 value bits and 14 zeros.
    const QelSizeT touchedBytes = (off + n - 1) / 8 + 2; // up to and including the next byte
    const uint64_t replaced = ~uint64_t(0) << (64 - 8 * touchedBytes);
    const uint64_t v = (uint64_t(value) & ((uint64_t(1) << n) - 1)) << (64 - off - n);
    uint64_t w = LoadBigEndian64(at);
    // Offset 0 is handled apart because a shift by 64 is undefined.
    const uint64_t kept = off == 0 ? 0 : (w & (~uint64_t(0) << (64 - off)));
    w = (w & ~replaced) | kept | v;
    StoreBigEndian64(at, w);
}

inline void CheckBitCount(const QelDataBuffer* b, QelSizeT nBits)
{
    // The limit is the capacity, for peeks and reads as well as writes. A reader that must stop at
    // the length checks the remaining readable bits itself. A view without storage has capacity 0
    // and fails here before its NULL data is used.
    QEL_ASSERT(QelDataBufferGetRemainingWritableBitCount(b) >= nBits);
}

uint64_t Peek64(const QelDataBuffer* b, QelSizeT nBits)
{
    if (nBits <= 32)
        return PeekCore(b->data, b->bitPos, nBits);
    // PeekCore takes at most 32 bits, so 40 bits are read as the upper 8 followed by the lower 32.
    const uint64_t high = PeekCore(b->data, b->bitPos, nBits - 32);
    const uint64_t low = PeekCore(b->data, b->bitPos + nBits - 32, 32);
    return (high << 32) | low;
}

void AfterWrite(QelDataBuffer* b, QelSizeT nBits)
{
    b->bitPos += nBits;
    // The length follows the position and may shrink: writing 8 bits at position 0 of a 10-byte
    // buffer leaves length 1. A partial last byte counts as whole, so position 13 gives length 2.
    b->length = (b->bitPos + 7) / 8;
}

} // namespace

QelDataBufferStorage_* QelDataBufferImplAlloc_(QelSizeT capacity, QelAllocator* allocator)
{
    return StorageAllocate(capacity, allocator);
}

void QelDataBufferImplDealloc_(QelDataBufferStorage_* impl)
{
    // Frees the block at once, whatever its count; the release function is the counted way.
    QEL_ASSERT(impl != NULL);
    StorageFree(impl);
}

void QelDataBufferImplAddReference_(QelDataBufferStorage_* impl)
{
    StorageAddReference(impl);
}

void QelDataBufferImplRelease_(QelDataBufferStorage_* impl)
{
    StorageRelease(impl);
}

uint8_t* QelDataBufferImplGetData_(QelDataBufferStorage_* impl)
{
    QEL_ASSERT(impl != NULL);
    return StorageBytes(impl);
}

// ---------------------------------------------------------------- construction and sharing

QelDataBuffer* QelDataBufferConstruct(QelDataBuffer* b, QelSizeT capacity, QelAllocator* allocator)
{
    // Done first, so that the view is valid and empty even when the allocation fails. Capacity 0
    // needs neither storage nor an allocator.
    SetEmpty(b);
    if (capacity == 0)
        return b;
    QelDataBufferStorage_* s = StorageAllocate(capacity, allocator);
    if (s == NULL)
        return NULL;
    b->impl = s;
    b->data = StorageBytes(s);
    return b;
}

QelDataBuffer* QelDataBufferConstructCopy(QelDataBuffer* b, const QelDataBuffer* source)
{
    // The target is treated as raw memory: nothing it held before is released. The copy shares the
    // bytes but starts at bit position 0.
    if (source->impl != NULL)
        StorageAddReference(source->impl);
    b->impl = source->impl;
    b->data = source->data;
    b->length = source->length;
    b->bitPos = 0;
    return b;
}

QelDataBuffer* QelDataBufferConstructSubbuffer(QelDataBuffer* b, const QelDataBuffer* source,
                                               QelSizeT offset, QelSizeT length)
{
    const QelSizeT capacity = ViewCapacity(source);
    // The range is checked against the capacity, so it may reach beyond the source's length.
    // Subtracting avoids an overflow of offset + length: with capacity 10 and offset 8, length 3
    // fails because 3 > 2.
    if (offset > capacity || length > capacity - offset)
        return NULL;
    // Only offset 0 with length 0 gets here, as a view without storage has capacity 0.
    if (source->impl == NULL)
    {
        SetEmpty(b);
        return b;
    }
    StorageAddReference(source->impl);
    b->impl = source->impl;
    // The new view's capacity still runs to the end of the storage, so writing past its length
    // reaches bytes that the source may also cover.
    b->data = source->data + offset;
    b->length = length;
    b->bitPos = 0;
    return b;
}

QelDataBuffer* QelDataBufferConstructSubbufferAtReadPosition(QelDataBuffer* b,
                                                             QelDataBuffer* source, QelSizeT n)
{
    // A view starts on a whole byte, so a position inside a byte cannot be used.
    if (source->bitPos % 8 != 0)
        return NULL;
    const QelSizeT offset = source->bitPos / 8;
    // Here the length is the limit, unlike in the plain subbuffer function: only bytes that count
    // as content are handed out.
    if (offset > source->length || n > source->length - offset)
        return NULL;
    if (QelDataBufferConstructSubbuffer(b, source, offset, n) == NULL)
        return NULL;
    // The source advances only on success, so a failed call can be repeated or handled from the
    // same position.
    source->bitPos += 8 * n;
    return b;
}

QelDataBuffer* QelDataBufferAssign(QelDataBuffer* dst, const QelDataBuffer* source)
{
    // Views of the same storage keep the count as it is, which also covers assigning a view to
    // itself; its position still returns to 0.
    if (dst->impl != source->impl)
    {
        // Take the new reference before dropping the old one: the two views
        // may be the only holders of each other's storage.
        if (source->impl != NULL)
            StorageAddReference(source->impl);
        StorageRelease(dst->impl);
        dst->impl = source->impl;
    }
    dst->data = source->data;
    dst->length = source->length;
    dst->bitPos = 0;
    return dst;
}

QelDataBuffer* QelDataBufferAssignSubbuffer(QelDataBuffer* dst, const QelDataBuffer* source,
                                            QelSizeT offset, QelSizeT length)
{
    // Built aside first, so dst stays untouched on failure and may be the source itself. After the
    // swap the temporary holds the old storage of dst and releases it.
    QelDataBuffer sub;
    if (QelDataBufferConstructSubbuffer(&sub, source, offset, length) == NULL)
        return NULL;
    QelDataBufferSwap(dst, &sub);
    QelDataBufferDestruct(&sub);
    return dst;
}

bool QelDataBufferAssignSubbufferAtReadPosition(QelDataBuffer* dst, QelDataBuffer* source,
                                                QelSizeT n)
{
    QelDataBuffer sub;
    if (QelDataBufferConstructSubbufferAtReadPosition(&sub, source, n) == NULL)
        return false;
    QelDataBufferSwap(dst, &sub);
    QelDataBufferDestruct(&sub);
    return true;
}

void QelDataBufferDestruct(QelDataBuffer* b)
{
    // Leaves an empty view behind, so destructing it again does nothing.
    StorageRelease(b->impl);
    SetEmpty(b);
}

bool QelDataBufferSwap(QelDataBuffer* a, QelDataBuffer* b)
{
    // Each reference moves along with its view, so no count changes.
    QelDataBuffer t = *a;
    *a = *b;
    *b = t;
    return true;
}

// ---------------------------------------------------------------- queries

uint8_t* QelDataBufferGetData(QelDataBuffer* b)
{
    return b->data;
}
const uint8_t* QelDataBufferGetDataConst(const QelDataBuffer* b)
{
    return b->data;
}
QelSizeT QelDataBufferGetLength(const QelDataBuffer* b)
{
    return b->length;
}
QelSizeT QelDataBufferGetCapacity(const QelDataBuffer* b)
{
    return ViewCapacity(b);
}

QelAllocator* QelDataBufferGetAllocator(const QelDataBuffer* b)
{
    return b->impl != NULL ? b->impl->allocator : NULL;
}

QelSizeT QelDataBufferGetBitPosition(const QelDataBuffer* b)
{
    return b->bitPos;
}

bool QelDataBufferIsExclusive(const QelDataBuffer* b)
{
    // A view without storage shares nothing and counts as exclusive, though it has no room to
    // write.
    if (b->impl == NULL)
        return true;
    // acquire: pairs with the release of the last other view, so that the
    // exclusive owner may write what the others were reading.
    const int32_t refCount = b->impl->refCount.load(std::memory_order_acquire);
    QEL_ASSERT(refCount > 0);
    return refCount == 1;
}

QelSizeT QelDataBufferGetRemainingReadableBitCount(const QelDataBuffer* b)
{
    const QelSizeT bits = 8 * b->length;
    // The position may lie beyond the length after a skip; the result is then 0 instead of a
    // wrapped difference.
    return b->bitPos > bits ? 0 : bits - b->bitPos;
}

QelSizeT QelDataBufferGetRemainingWritableBitCount(const QelDataBuffer* b)
{
    const QelSizeT bitCapacity = 8 * ViewCapacity(b);
    QEL_ASSERT(bitCapacity >= b->bitPos);
    return bitCapacity - b->bitPos;
}

QelSizeT QelDataBufferGetRemainingWritableByteCount(const QelDataBuffer* b)
{
    const QelSizeT capacity = ViewCapacity(b);
    // Rounds down, so a partly used byte still counts as writable: with capacity 10 and position
    // 13 the result is 9.
    const QelSizeT bytePos = b->bitPos / 8;
    QEL_ASSERT(bytePos <= capacity);
    return capacity - bytePos;
}

// ---------------------------------------------------------------- comparison

bool QelDataBufferEqual(const QelDataBuffer* a, const QelDataBuffer* b)
{
    if (a->length != b->length)
        return false;
    // Equal start and length mean the same bytes. The test for length 0 also keeps NULL data away
    // from memcmp.
    if (a->data == b->data || a->length == 0)
        return true;
    return memcmp(a->data, b->data, a->length) == 0;
}

bool QelDataBufferLess(const QelDataBuffer* a, const QelDataBuffer* b)
{
    if (a->data != b->data)
    {
        // Compares the common part as unsigned bytes; if it is equal the shorter buffer is less,
        // so {1, 2} comes before {1, 2, 0}.
        const QelSizeT n = a->length < b->length ? a->length : b->length;
        if (n != 0)
        {
            const int c = memcmp(a->data, b->data, n);
            if (c != 0)
                return c < 0;
        }
    }
    return a->length < b->length;
}

// ---------------------------------------------------------------- copy on write

bool QelDataBufferMakeExclusive(QelDataBuffer* b)
{
    if (QelDataBufferIsExclusive(b))
        return true;
    // The copy covers the view's start up to the end of the storage; bytes before the view are
    // left behind. Length and bit position keep their values because they count from the view's
    // start.
    const QelSizeT capacity = ViewCapacity(b);
    if (capacity == 0)
    {
        // A shared view placed exactly at the end of its storage: nothing to
        // copy, and storage of capacity 0 does not exist.
        const QelSizeT bitPos = b->bitPos;
        StorageRelease(b->impl);
        SetEmpty(b);
        b->bitPos = bitPos;
        return true;
    }
    QelDataBufferStorage_* s = StorageAllocate(capacity, b->impl->allocator);
    if (s == NULL)
        return false;
    // All view-capacity bytes: a writer may rely on bytes beyond the length.
    memcpy(StorageBytes(s), b->data, capacity);
    // The old storage goes only after the copy, since this may turn out to be its last reference.
    StorageRelease(b->impl);
    b->impl = s;
    b->data = StorageBytes(s);
    return true;
}

bool QelDataBufferEnsureExclusiveCapacity(QelDataBuffer* b, QelSizeT capacity,
                                          QelAllocator* allocator)
{
    if (QelDataBufferIsExclusive(b) && ViewCapacity(b) >= capacity)
        return true;
    // The present content has to fit into the new storage.
    QEL_ASSERT(capacity >= b->length);
    QelDataBuffer fresh;
    if (QelDataBufferConstruct(&fresh, capacity, allocator) == NULL)
        return false;
    // Only length bytes are carried over, unlike in MakeExclusive; what lies beyond them in the
    // new storage is uninitialised.
    if (b->length != 0)
        memcpy(fresh.data, b->data, b->length);
    fresh.length = b->length;
    fresh.bitPos = b->bitPos;
    // The swap hands the old storage to the temporary, whose destruct drops that reference.
    QelDataBufferSwap(b, &fresh);
    QelDataBufferDestruct(&fresh);
    return true;
}

bool QelDataBufferEnsureExclusiveCapacityNoCopy(QelDataBuffer* b, QelSizeT capacity,
                                                QelAllocator* allocator)
{
    if (QelDataBufferIsExclusive(b) && ViewCapacity(b) >= capacity)
        return true;
    // New storage comes with length 0 and position 0, while the early return above leaves both as
    // they were.
    QelDataBuffer fresh;
    if (QelDataBufferConstruct(&fresh, capacity, allocator) == NULL)
        return false;
    QelDataBufferSwap(b, &fresh);
    QelDataBufferDestruct(&fresh);
    return true;
}

// ---------------------------------------------------------------- positions

void QelDataBufferSetBitPosition(QelDataBuffer* b, QelSizeT bits)
{
    // Not checked here: a position beyond the capacity is caught by the assertion of the next bit
    // access.
    b->bitPos = bits;
}
void QelDataBufferSkipBits(QelDataBuffer* b, QelSizeT n)
{
    b->bitPos += n;
}
void QelDataBufferSkipBytes(QelDataBuffer* b, QelSizeT n)
{
    b->bitPos += 8 * n;
}

QelSizeT QelDataBufferSkipAlignBits(QelDataBuffer* b, QelSizeT alignment)
{
    QEL_ASSERT(alignment != 0);
    // The alignment is in bits: at position 13 with alignment 8 the remainder is 5, so 3 bits are
    // skipped.
    const QelSizeT r = b->bitPos % alignment;
    if (r == 0)
        return 0;
    b->bitPos += alignment - r;
    return alignment - r;
}

bool QelDataBufferSetLength(QelDataBuffer* b, QelSizeT length)
{
    // Only the capacity limits the length. Growing it exposes whatever bytes the storage holds,
    // and the bit position stays.
    if (length > ViewCapacity(b))
        return false;
    b->length = length;
    return true;
}

// ---------------------------------------------------------------- bit access

uint8_t QelDataBufferPeekBits8(const QelDataBuffer* b, QelSizeT nBits)
{
    // Zero bits would make PeekCore shift by 64, which is undefined.
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 8);
    CheckBitCount(b, nBits);
    return static_cast<uint8_t>(PeekCore(b->data, b->bitPos, nBits));
}

uint16_t QelDataBufferPeekBits16(const QelDataBuffer* b, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 16);
    CheckBitCount(b, nBits);
    return static_cast<uint16_t>(PeekCore(b->data, b->bitPos, nBits));
}

uint32_t QelDataBufferPeekBits32(const QelDataBuffer* b, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 32);
    CheckBitCount(b, nBits);
    return PeekCore(b->data, b->bitPos, nBits);
}

uint64_t QelDataBufferPeekBits64(const QelDataBuffer* b, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 64);
    CheckBitCount(b, nBits);
    return Peek64(b, nBits);
}

uint8_t QelDataBufferReadBits8(QelDataBuffer* b, QelSizeT nBits)
{
    // The peek does all the checks, so the position moves only past bits that lie within the
    // capacity.
    const uint8_t v = QelDataBufferPeekBits8(b, nBits);
    b->bitPos += nBits;
    return v;
}

uint16_t QelDataBufferReadBits16(QelDataBuffer* b, QelSizeT nBits)
{
    const uint16_t v = QelDataBufferPeekBits16(b, nBits);
    b->bitPos += nBits;
    return v;
}

uint32_t QelDataBufferReadBits32(QelDataBuffer* b, QelSizeT nBits)
{
    const uint32_t v = QelDataBufferPeekBits32(b, nBits);
    b->bitPos += nBits;
    return v;
}

uint64_t QelDataBufferReadBits64(QelDataBuffer* b, QelSizeT nBits)
{
    const uint64_t v = QelDataBufferPeekBits64(b, nBits);
    b->bitPos += nBits;
    return v;
}

void QelDataBufferWriteBits8(QelDataBuffer* b, uint8_t value, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 8);
    CheckBitCount(b, nBits);
    // Only the low nBits of value are stored. The rest of the last byte and the byte after it
    // become zero, so bits must be written front to back.
    WriteCore(b->data, b->bitPos, value, nBits);
    AfterWrite(b, nBits);
}

void QelDataBufferWriteBits16(QelDataBuffer* b, uint16_t value, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 16);
    CheckBitCount(b, nBits);
    WriteCore(b->data, b->bitPos, value, nBits);
    AfterWrite(b, nBits);
}

void QelDataBufferWriteBits32(QelDataBuffer* b, uint32_t value, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 32);
    CheckBitCount(b, nBits);
    WriteCore(b->data, b->bitPos, value, nBits);
    AfterWrite(b, nBits);
}

void QelDataBufferWriteBits64(QelDataBuffer* b, uint64_t value, QelSizeT nBits)
{
    QEL_ASSERT(nBits > 0);
    QEL_ASSERT(nBits <= 64);
    CheckBitCount(b, nBits);
    // WriteCore takes at most 32 bits, so a 40-bit value goes out as its upper 8 bits and then its
    // lower 32.
    if (nBits > 32)
    {
        // High part first: the low part then keeps it and clears behind itself.
        WriteCore(b->data, b->bitPos, static_cast<uint32_t>(value >> 32), nBits - 32);
        WriteCore(b->data, b->bitPos + nBits - 32, static_cast<uint32_t>(value), 32);
    }
    else
    {
        WriteCore(b->data, b->bitPos, static_cast<uint32_t>(value), nBits);
    }
    AfterWrite(b, nBits);
}

QelSizeT QelDataBufferWriteAlignBits(QelDataBuffer* b, bool fill, QelSizeT alignment)
{
    QEL_ASSERT(alignment != 0);
    const QelSizeT r = b->bitPos % alignment;
    if (r == 0)
        return 0;
    // At position 13 with alignment 8 this writes 3 bits and ends at 16. The gap may be at most 64
    // bits, the limit of the write below.
    const QelSizeT n = alignment - r;
    QelDataBufferWriteBits64(b, fill ? ~uint64_t(0) : 0, n);
    return n;
}

void QelDataBufferWriteBytes(QelDataBuffer* b, const void* source, QelSizeT n)
{
    // Bytes are copied whole, so the position must be on a byte boundary; align first after
    // writing single bits.
    QEL_ASSERT(b->bitPos % 8 == 0);
    const QelSizeT srcBits = 8 * n;
    QEL_ASSERT(QelDataBufferGetRemainingWritableBitCount(b) >= srcBits);
    // memmove, because the source may be a view of the same storage and overlap the target.
    if (n != 0)
        memmove(b->data + b->bitPos / 8, source, n);
    b->bitPos += srcBits;
    b->length += n;
}

void QelDataBufferWriteBuffer(QelDataBuffer* b, const QelDataBuffer* source)
{
    // Takes the source's whole content from its first byte, whatever its bit position, and leaves
    // that position alone.
    QelDataBufferWriteBytes(b, source->data, source->length);
}
