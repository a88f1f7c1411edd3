#pragma once
// A data buffer is a view (data, length, bit position) onto reference-counted
// byte storage. Copies and sub-buffers share the storage and only add a
// reference; a writer first makes its view exclusive (MakeExclusive or one of
// the EnsureExclusiveCapacity functions), which copies the bytes only when the
// storage is shared. The writing functions themselves never copy.
//
// Bits are read and written most significant bit first. Every storage block
// carries 8 bytes of slack behind its capacity, so the bit readers and writers
// may touch whole bytes around the position without running off the block.
//
// A single view is not thread-safe; views on different threads may share
// storage (the reference count is atomic) as long as nobody writes to it.
#include <cstdint>

#include "QelAllocator.h"
#include "QelTypes.h"

struct QelDataBufferStorage_;

struct QelDataBuffer
{
    QelDataBufferStorage_* impl; // shared storage, NULL for an empty buffer
    uint8_t* data;               // first byte of the view, NULL without storage
    QelSizeT length;             // valid bytes of the view
    QelSizeT bitPos;             // read/write position in bits, counted from data
};

// ---------------------------------------------------------------- construction and sharing
// Capacity 0 gives an empty buffer without storage. NULL when the storage
// cannot be allocated.
QelDataBuffer* QelDataBufferConstruct(QelDataBuffer* b, QelSizeT capacity, QelAllocator* allocator);
QelDataBuffer* QelDataBufferConstructCopy(QelDataBuffer* b, const QelDataBuffer* source);
// A view of length bytes starting offset bytes after source's data. The range
// is checked against source's capacity, not its length. NULL when outside.
QelDataBuffer* QelDataBufferConstructSubbuffer(QelDataBuffer* b, const QelDataBuffer* source,
                                               QelSizeT offset, QelSizeT length);
// A view of the next n bytes at source's (byte-aligned) read position; on
// success source's position advances by n bytes. NULL when the position is
// not byte-aligned or fewer than n bytes of source's length remain.
QelDataBuffer* QelDataBufferConstructSubbufferAtReadPosition(QelDataBuffer* b,
                                                             QelDataBuffer* source, QelSizeT n);
QelDataBuffer* QelDataBufferAssign(QelDataBuffer* dst, const QelDataBuffer* source);
// dst is left unchanged when NULL / false is returned.
QelDataBuffer* QelDataBufferAssignSubbuffer(QelDataBuffer* dst, const QelDataBuffer* source,
                                            QelSizeT offset, QelSizeT length);
bool QelDataBufferAssignSubbufferAtReadPosition(QelDataBuffer* dst, QelDataBuffer* source,
                                                QelSizeT n);
void QelDataBufferDestruct(QelDataBuffer* b);
bool QelDataBufferSwap(QelDataBuffer* a, QelDataBuffer* b);

// ---------------------------------------------------------------- shared storage
// For modules that fill a block themselves and then hand it to views (the
// audio capturer, the encoder's parameter sets): a view over a block is
// {impl, QelDataBufferImplGetData_(impl), length, 0} and owns one reference.
// A new block has reference count 1; NULL when the allocator refuses. A
// capacity of 2^61 or more is a broken invariant.
QelDataBufferStorage_* QelDataBufferImplAlloc_(QelSizeT capacity, QelAllocator* allocator);
// Frees a block through the allocator recorded in it, whatever its count.
void QelDataBufferImplDealloc_(QelDataBufferStorage_* impl);
void QelDataBufferImplAddReference_(QelDataBufferStorage_* impl);
// Drops one reference (NULL is ignored); the block is freed at 0.
void QelDataBufferImplRelease_(QelDataBufferStorage_* impl);
uint8_t* QelDataBufferImplGetData_(QelDataBufferStorage_* impl);

// ---------------------------------------------------------------- queries
uint8_t* QelDataBufferGetData(QelDataBuffer* b);
const uint8_t* QelDataBufferGetDataConst(const QelDataBuffer* b);
QelSizeT QelDataBufferGetLength(const QelDataBuffer* b);
// Bytes from data to the end of the storage (0 without storage).
QelSizeT QelDataBufferGetCapacity(const QelDataBuffer* b);
QelAllocator* QelDataBufferGetAllocator(const QelDataBuffer* b);
QelSizeT QelDataBufferGetBitPosition(const QelDataBuffer* b);
bool QelDataBufferIsExclusive(const QelDataBuffer* b);
QelSizeT QelDataBufferGetRemainingReadableBitCount(const QelDataBuffer* b);
QelSizeT QelDataBufferGetRemainingWritableBitCount(const QelDataBuffer* b);
QelSizeT QelDataBufferGetRemainingWritableByteCount(const QelDataBuffer* b);

// ---------------------------------------------------------------- comparison
bool QelDataBufferEqual(const QelDataBuffer* a, const QelDataBuffer* b);
bool QelDataBufferLess(const QelDataBuffer* a, const QelDataBuffer* b);

// ---------------------------------------------------------------- copy on write
bool QelDataBufferMakeExclusive(QelDataBuffer* b);
// Exclusive with at least that view capacity; the first length bytes are kept.
bool QelDataBufferEnsureExclusiveCapacity(QelDataBuffer* b, QelSizeT capacity,
                                          QelAllocator* allocator);
// Exclusive with at least that view capacity; a new block starts empty.
bool QelDataBufferEnsureExclusiveCapacityNoCopy(QelDataBuffer* b, QelSizeT capacity,
                                                QelAllocator* allocator);

// ---------------------------------------------------------------- positions
void QelDataBufferSetBitPosition(QelDataBuffer* b, QelSizeT bits);
void QelDataBufferSkipBits(QelDataBuffer* b, QelSizeT n);
void QelDataBufferSkipBytes(QelDataBuffer* b, QelSizeT n);
// Returns the number of bits skipped to reach a multiple of alignment.
QelSizeT QelDataBufferSkipAlignBits(QelDataBuffer* b, QelSizeT alignment);
// False when length exceeds the view capacity.
bool QelDataBufferSetLength(QelDataBuffer* b, QelSizeT length);

// ---------------------------------------------------------------- bit access
// n bits (1..width) at the position, first bit read = most significant bit of
// the result. The readers check the capacity, not the length: callers check
// QelDataBufferGetRemainingReadableBitCount first.
uint8_t QelDataBufferPeekBits8(const QelDataBuffer* b, QelSizeT n);
uint16_t QelDataBufferPeekBits16(const QelDataBuffer* b, QelSizeT n);
uint32_t QelDataBufferPeekBits32(const QelDataBuffer* b, QelSizeT n);
uint64_t QelDataBufferPeekBits64(const QelDataBuffer* b, QelSizeT n);
uint8_t QelDataBufferReadBits8(QelDataBuffer* b, QelSizeT n);
uint16_t QelDataBufferReadBits16(QelDataBuffer* b, QelSizeT n);
uint32_t QelDataBufferReadBits32(QelDataBuffer* b, QelSizeT n);
uint64_t QelDataBufferReadBits64(QelDataBuffer* b, QelSizeT n);

// Writes the low n bits of value at the position (the buffer must already be
// exclusive). The bits after the written ones up to the end of the next byte
// are cleared; the position advances by n and the length becomes the number of
// bytes up to the new position (it is set, not grown).
void QelDataBufferWriteBits8(QelDataBuffer* b, uint8_t value, QelSizeT n);
void QelDataBufferWriteBits16(QelDataBuffer* b, uint16_t value, QelSizeT n);
void QelDataBufferWriteBits32(QelDataBuffer* b, uint32_t value, QelSizeT n);
void QelDataBufferWriteBits64(QelDataBuffer* b, uint64_t value, QelSizeT n);
// Writes fill bits up to the next multiple of alignment; returns their count.
QelSizeT QelDataBufferWriteAlignBits(QelDataBuffer* b, bool fill, QelSizeT alignment);
// Appending byte copies at a byte-aligned position (the position is expected
// to equal the length): position += 8n, length += n.
void QelDataBufferWriteBytes(QelDataBuffer* b, const void* source, QelSizeT n);
void QelDataBufferWriteBuffer(QelDataBuffer* b, const QelDataBuffer* source);
