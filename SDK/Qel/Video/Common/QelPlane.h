#pragma once
// One 8-bit pixel plane: a visible rectangle inside a row-padded, optionally
// bordered buffer. A plane is a two-word handle (shared record, start pixel)
// embedded by value in its owner. Copies share the record through an atomic
// reference count and never touch pixels; a writer makes its handle exclusive
// first (copy on write).
//
// Geometry of a plane of W x H with border B and row alignment A:
//   padW = A - ((W - 1) mod A) - 1, padH likewise (0 when A is 0 or W/H is 0)
//   pitch = W + padW + 2B, rows = H + padH + 2B, size = pitch x rows
//   start pixel = buffer + B x pitch + B; the buffer is 16-byte aligned.
//
// Sharers may copy and release handles on different threads; pixel data,
// the visible size and start pixels are not protected: nobody crops a plane
// that another thread reads.
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

// The shared record. Fields in this order; the reference count changes only
// by atomic add.
struct QelPlaneImpl
{
    std::atomic<int32_t> refCount;
    QelAllocator* allocator;              // the record came from here
    QelAlignedAllocator* pixelAllocator;  // &alignedAllocator
    QelAlignedAllocator alignedAllocator; // 16-byte blocks over `allocator`
    QelUint64 width;                      // visible pixels per row
    QelUint64 height;                     // visible rows
    QelUint depth;                        // bits per pixel, always 8
    QelUint64 pitch;                      // bytes from one row to the next
    QelUint64 border;                     // margin pixels on each side
    uint8_t* buffer;                      // start of the allocation
    QelSizeT size;                        // bytes in the allocation
    uint8_t ownsBuffer;                   // 1: the buffer is freed with the record
};

struct QelPlane
{
    QelPlaneImpl* impl;  // NULL after destruction or a failed construction
    uint8_t* startPixel; // this handle's first visible pixel
};

// Sharing (+1, asserts the new count is above 1) and release (-1; at 0 frees
// the owned buffer and the record).
void QelPlaneImplIncrementRefCount_(QelPlaneImpl* impl);
void QelPlaneImplDecrementRefCount_(QelPlaneImpl* impl);

// The allocator that plane and image constructors accept and pass along; it
// has no effect on where buffers come from.
QelAllocator* QelPlanarAllocatorGetDefault();

// A record without buffer (sizes 0, depth 8, start pixel NULL).
QelPlane* QelPlaneConstructDefault(QelPlane* plane, QelAllocator* allocator);
// NULL when depth is not 8 (nothing allocated), when the geometry does not
// fit in memory, or when an allocation fails (nothing stays allocated).
QelPlane* QelPlaneConstruct_(QelPlane* plane, QelUint64 width, QelUint64 height, QelUint depth,
                             QelUint64 border, QelUint alignment, QelAllocator* planarAllocator,
                             QelAllocator* allocator);
QelPlane* QelPlaneConstruct(QelPlane* plane, QelUint64 width, QelUint64 height, QelUint depth,
                            QelUint64 border, QelAllocator* planarAllocator,
                            QelAllocator* allocator);
QelPlane* QelPlaneConstructCopy(QelPlane* plane, const QelPlane* other);
QelPlane* QelPlaneAssign(QelPlane* plane, const QelPlane* other);
void QelPlaneDestruct(QelPlane* plane);

QelUint64 QelPlaneGetWidth(const QelPlane* plane);
QelUint64 QelPlaneGetHeight(const QelPlane* plane);
QelUint QelPlaneGetDepth(const QelPlane* plane);
QelUint64 QelPlaneGetPitch(const QelPlane* plane);
QelSizeT QelPlaneGetBufSize(const QelPlane* plane);
uint8_t* QelPlaneGetStartPixel(const QelPlane* plane);
uint8_t* QelPlaneGetBuffer(QelPlane* plane);
const uint8_t* QelPlaneGetBufferConst(const QelPlane* plane);
// The pixel (aligned) allocator of the record.
QelAllocator* QelPlaneGetAllocator(const QelPlane* plane);

bool QelPlaneIsExclusive(const QelPlane* plane);
// Copy on write: a shared handle gets a record of its own with a copy of
// every byte of the buffer and the same visible window. False (plane
// unchanged) when the handle has no record or an allocation fails.
bool QelPlaneMakeExclusive(QelPlane* plane);
// The same, leaving the new buffer's contents undefined.
bool QelPlaneMakeExclusiveWithoutMemCpy(QelPlane* plane);

// Gives a plane the geometry QelPlaneConstruct_ would give it for width x
// height (that visible size, no crop offset) without a new buffer: only when
// the handle is the record's only one, owns its buffer, and the geometry needs
// exactly that buffer's pitch, border and size (as a plane constructed at that
// size has, cropped or not). Pixels are left as they are. False, plane
// unchanged, otherwise.
bool QelPlaneReshape(QelPlane* plane, QelUint64 width, QelUint64 height, QelUint64 border,
                     QelUint alignment);

// Sets the shared record's visible size (every sharer sees it) and moves this
// handle's start pixel by y x pitch + x. No bounds check: the caller checks.
bool QelPlaneCrop(QelPlane* plane, int32_t width, int32_t height, int32_t x, int32_t y);
