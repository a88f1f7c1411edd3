/*
 * Manages reference-counted 8-bit pixel planes, where a handle pairs a shared record with its own
 * start pixel and the record holds geometry and buffer. Construction checks the geometry for
 * overflow, then allocates the record, then the buffer through the aligned allocator inside that
 * record. Copies and assignments only move the count, and the release that brings it to 0 frees an
 * owned buffer and then the record. Before writing pixels a caller makes its handle exclusive,
 * which swaps in a private record if the count is above 1. Reshape instead reuses the buffer of a
 * sole handle.
 */
#include "QelPlane.h"

#include <cstring>
#include <limits>
#include <new>

#include "QelVideoCommonInternal.h"

namespace
{

constexpr QelUint kDepth = 8;

// A fresh record with count 1 and its aligned allocator over `allocator`;
// NULL when the record cannot be allocated.
QelPlaneImpl* ImplAllocate(QelAllocator* allocator)
{
    void* block = QelAllocatorAllocate(allocator, sizeof(QelPlaneImpl));
    if (block == NULL)
        return NULL;
    QelPlaneImpl* impl = static_cast<QelPlaneImpl*>(block);
    // The block is raw memory, so the atomic is constructed in place; ImplFree has to run its
    // destructor by hand for the same reason.
    new (&impl->refCount) std::atomic<int32_t>(1);
    impl->allocator = allocator;
    QelAlignedAllocatorConstruct(&impl->alignedAllocator, 0, allocator);
    // This points into the record itself, so a record must not be moved or copied byte by byte:
    // the copy would still refer to the old one's allocator.
    impl->pixelAllocator = &impl->alignedAllocator;
    impl->width = 0;
    impl->height = 0;
    impl->depth = kDepth;
    impl->pitch = 0;
    impl->border = 0;
    impl->buffer = NULL;
    impl->size = 0;
    impl->ownsBuffer = 0;
    return impl;
}

// Frees the record itself (its buffer is the caller's business).
void ImplFree(QelPlaneImpl* impl)
{
    // Read first, because the record that holds this pointer is what gets freed.
    QelAllocator* allocator = impl->allocator;
    QelAlignedAllocatorDestruct(&impl->alignedAllocator);
    impl->refCount.~atomic();
    QelAllocatorDeallocate(allocator, impl, sizeof(QelPlaneImpl));
}

uint8_t* BufferAllocate(QelPlaneImpl* impl, QelSizeT size)
{
    return static_cast<uint8_t*>(
        QelAllocatorAllocate(QelAlignedAllocatorGetBase(impl->pixelAllocator), size));
}

QelUint64 Padding(QelUint64 n, QelUint alignment)
{
    // The n == 0 test also keeps n - 1 from wrapping. For n = 100 and alignment 16, 99 % 16 = 3
    // and the padding is 16 - 3 - 1 = 12; for n = 112 it is 0.
    if (alignment == 0 || n == 0)
        return 0;
    return alignment - ((n - 1) % alignment) - 1;
}

// a x b + c without wrapping; false when it does not fit.
bool MulAdd(QelUint64 a, QelUint64 b, QelUint64 c, QelUint64* out)
{
    // On overflow the builtins still store a wrapped value, so *out means something only when the
    // result is true.
    QelUint64 product;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, out))
        return false;
    return true;
}

// n + padding + 2 x border: the pitch (for a width) or the allocated rows.
bool Extent(QelUint64 n, QelUint alignment, QelUint64 border, QelUint64* out)
{
    // The border is added after padding: n = 100, alignment 16 and border 8 give 112 + 16 = 128.
    // The total is a multiple of the alignment only if twice the border is one too.
    QelUint64 padded;
    if (__builtin_add_overflow(n, Padding(n, alignment), &padded))
        return false;
    return MulAdd(border, 2, padded, out);
}

// Builds the complete replacement before touching the handle, so a failed allocation leaves the
// plane as it was. A count of 1 returns at once without allocating.
bool MakeExclusive(QelPlane* plane, bool copyPixels)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    QelPlaneImpl* old = plane->impl;
    if (old == NULL)
        return false;
    // The acquire pairs with the release in the decrement: once the count reads 1, what former
    // sharers did with the pixels has happened before this handle starts writing.
    int32_t count = old->refCount.load(std::memory_order_acquire);
    QEL_VIDEO_ASSERT(count > 0, "refCount > 0");
    if (count == 1)
        return true;

    QelPlaneImpl* impl = ImplAllocate(old->allocator);
    if (impl == NULL)
        return false;
    uint8_t* buffer = NULL;
    if (old->buffer != NULL)
    {
        buffer = BufferAllocate(impl, old->size);
        if (buffer == NULL)
        {
            ImplFree(impl);
            return false;
        }
        // The copy spans the whole allocation, borders and padding included, not just the visible
        // window.
        if (copyPixels)
            memcpy(buffer, old->buffer, old->size);
    }
    impl->buffer = buffer;
    impl->size = old->size;
    impl->pitch = old->pitch;
    impl->width = old->width;
    impl->height = old->height;
    impl->border = old->border;
    impl->depth = old->depth;
    impl->ownsBuffer = 1;

    // The same window in the new buffer, so a cropped handle still shows what
    // it showed.
    uint8_t* start = NULL;
    if (buffer != NULL && plane->startPixel != NULL)
        start = buffer + (plane->startPixel - old->buffer);
    // Released only after geometry, pixels and window offset have been read: if the other sharers
    // let go meanwhile, this is the last count and frees the old buffer.
    QelPlaneImplDecrementRefCount_(old);
    plane->impl = impl;
    plane->startPixel = start;
    return true;
}

} // namespace

void QelPlaneImplIncrementRefCount_(QelPlaneImpl* impl)
{
    // Relaxed order is enough, since the caller already holds a handle that keeps the record
    // alive. A result of 1 would mean the count had already dropped to 0.
    int32_t newVal = impl->refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    QEL_VIDEO_ASSERT(newVal > 1, "newVal > 1");
}

void QelPlaneImplDecrementRefCount_(QelPlaneImpl* impl)
{
    // The release half publishes this handle's writes; the acquire half lets whichever thread
    // reaches 0 see everyone's before it frees the memory.
    int32_t newVal = impl->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    QEL_VIDEO_ASSERT(newVal >= 0, "newVal >= 0");
    if (newVal != 0)
        return;
    // The buffer has to go before ImplFree, because the allocator that frees it lives inside the
    // record.
    if (impl->ownsBuffer && impl->buffer != NULL)
        QelAllocatorDeallocate(QelAlignedAllocatorGetBase(impl->pixelAllocator), impl->buffer,
                               impl->size);
    ImplFree(impl);
}

QelAllocator* QelPlanarAllocatorGetDefault()
{
    return QelMallocAllocatorGetDefault();
}

QelPlane* QelPlaneConstructDefault(QelPlane* plane, QelAllocator* allocator)
{
    plane->impl = ImplAllocate(allocator);
    plane->startPixel = NULL;
    return plane->impl ? plane : NULL;
}

QelPlane* QelPlaneConstruct_(QelPlane* plane, QelUint64 width, QelUint64 height, QelUint depth,
                             QelUint64 border, QelUint alignment, QelAllocator* planarAllocator,
                             QelAllocator* allocator)
{
    (void)planarAllocator;
    // Cleared before the first early return, so a handle whose construction failed can still be
    // passed to QelPlaneDestruct.
    plane->impl = NULL;
    plane->startPixel = NULL;
    if (depth != kDepth)
        return NULL;
    // A geometry whose size wraps around would hand the kernels a tiny buffer.
    QelUint64 pitch, rows, size, start;
    // For 100 x 50 with alignment 16 and border 8: pitch 128, rows 50 + 14 + 16 = 80, size 10,240
    // and start 8 x 128 + 8 = 1,032. The upper limit on size also keeps its conversion to QelSizeT
    // from losing bits.
    if (!Extent(width, alignment, border, &pitch) || !Extent(height, alignment, border, &rows) ||
        !MulAdd(pitch, rows, 0, &size) || size > std::numeric_limits<QelSizeT>::max() / 2 ||
        !MulAdd(border, pitch, border, &start))
        return NULL;

    QelPlaneImpl* impl = ImplAllocate(allocator);
    if (impl == NULL)
        return NULL;
    uint8_t* buffer = BufferAllocate(impl, size);
    if (buffer == NULL)
    {
        ImplFree(impl);
        return NULL;
    }
    impl->width = width;
    impl->height = height;
    impl->depth = depth;
    impl->pitch = pitch;
    impl->border = border;
    impl->buffer = buffer;
    impl->size = size;
    impl->ownsBuffer = 1;
    plane->impl = impl;
    plane->startPixel = buffer + start;
    return plane;
}

QelPlane* QelPlaneConstruct(QelPlane* plane, QelUint64 width, QelUint64 height, QelUint depth,
                            QelUint64 border, QelAllocator* planarAllocator,
                            QelAllocator* allocator)
{
    // Alignment 0 means no padding, so the pitch is exactly width + 2 x border.
    return QelPlaneConstruct_(plane, width, height, depth, border, 0, planarAllocator, allocator);
}

// Overwrites the target without releasing anything, so the target must not hold a record;
// QelPlaneAssign is the form for a live handle.
QelPlane* QelPlaneConstructCopy(QelPlane* plane, const QelPlane* other)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    QEL_VIDEO_ASSERT(other != NULL, "y != NULL");
    if (other->impl != NULL)
        QelPlaneImplIncrementRefCount_(other->impl);
    plane->impl = other->impl;
    plane->startPixel = other->startPixel;
    return plane;
}

QelPlane* QelPlaneAssign(QelPlane* plane, const QelPlane* other)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    QEL_VIDEO_ASSERT(other != NULL, "y != NULL");
    // Handles on one record can differ only in their start pixel, after a crop for instance, so
    // the count stays alone then. This covers self-assignment as well.
    if (plane->impl != other->impl)
    {
        if (other->impl != NULL)
            QelPlaneImplIncrementRefCount_(other->impl);
        if (plane->impl != NULL)
            QelPlaneImplDecrementRefCount_(plane->impl);
        plane->impl = other->impl;
    }
    plane->startPixel = other->startPixel;
    return plane;
}

void QelPlaneDestruct(QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    if (plane->impl != NULL)
        QelPlaneImplDecrementRefCount_(plane->impl);
    // With the record cleared, destructing the handle again does nothing.
    plane->impl = NULL;
    plane->startPixel = NULL;
}

// The size, pitch and buffer getters read through the record, so the handle must have one; only
// the start pixel is kept in the handle itself.
QelUint64 QelPlaneGetWidth(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->width;
}

QelUint64 QelPlaneGetHeight(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->height;
}

QelUint QelPlaneGetDepth(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->depth;
}

QelUint64 QelPlaneGetPitch(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->pitch;
}

QelSizeT QelPlaneGetBufSize(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->size;
}

uint8_t* QelPlaneGetStartPixel(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->startPixel;
}

uint8_t* QelPlaneGetBuffer(QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->buffer;
}

const uint8_t* QelPlaneGetBufferConst(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return plane->impl->buffer;
}

QelAllocator* QelPlaneGetAllocator(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    return QelAlignedAllocatorGetBase(plane->impl->pixelAllocator);
}

bool QelPlaneIsExclusive(const QelPlane* plane)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    // A handle without a record counts as exclusive here, whereas QelPlaneMakeExclusive returns
    // false for it.
    if (plane->impl == NULL)
        return true;
    int32_t count = plane->impl->refCount.load(std::memory_order_acquire);
    QEL_VIDEO_ASSERT(count > 0, "refCount > 0");
    return count == 1;
}

bool QelPlaneMakeExclusive(QelPlane* plane)
{
    return MakeExclusive(plane, true);
}

bool QelPlaneMakeExclusiveWithoutMemCpy(QelPlane* plane)
{
    return MakeExclusive(plane, false);
}

bool QelPlaneReshape(QelPlane* plane, QelUint64 width, QelUint64 height, QelUint64 border,
                     QelUint alignment)
{
    QEL_VIDEO_ASSERT(plane != NULL, "x != NULL");
    QelPlaneImpl* impl = plane->impl;
    if (impl == NULL || impl->buffer == NULL || !impl->ownsBuffer ||
        impl->refCount.load(std::memory_order_acquire) != 1)
        return false;
    QelUint64 pitch, rows, size, start;
    // The padded geometry must match, not the visible size. With alignment 16 and no border, a 100
    // x 50 plane occupies 112 x 64, so it can become 104 x 60, but a width of 96 needs pitch 96
    // and is refused.
    if (!Extent(width, alignment, border, &pitch) || !Extent(height, alignment, border, &rows) ||
        !MulAdd(pitch, rows, 0, &size) || !MulAdd(border, pitch, border, &start) ||
        pitch != impl->pitch || size != impl->size || border != impl->border)
        return false;
    impl->width = width;
    impl->height = height;
    plane->startPixel = impl->buffer + start;
    return true;
}

bool QelPlaneCrop(QelPlane* plane, int32_t width, int32_t height, int32_t x, int32_t y)
{
    QelPlaneImpl* impl = plane->impl;
    impl->width = static_cast<QelUint64>(width);
    impl->height = static_cast<QelUint64>(height);
    // The offset is relative to the current start pixel, so successive crops add up. The product
    // is signed 64-bit, so a negative x or y moves back; with pitch 128, x = 4 and y = 2 move it
    // 260 bytes.
    plane->startPixel += static_cast<int64_t>(y) * static_cast<int64_t>(impl->pitch) + x;
    return true;
}
