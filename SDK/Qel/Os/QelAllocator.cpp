/*
 * Provides the allocator record of function pointers and two allocators built on it. The malloc
 * allocator is one global record, set up by the first initialization and cleared by the last
 * matching uninitialization. The aligned allocator takes larger blocks from another allocator and
 * returns an aligned address inside them. Callers reach both through the QelAllocator record,
 * whose functions receive the record itself and, on deallocation, the block's size.
 */
#include "QelAllocator.h"

#include <cstdint>
#include <cstring>

#include "QelAssert.h"
#include "QelMemory.h"

QelAllocator* QelAllocatorConstruct(QelAllocator* allocator, QelAllocatorAllocateFn allocate,
                                    QelAllocatorDeallocateFn deallocate, size_t maxSize,
                                    void* userData)
{
    allocator->allocate = allocate;
    allocator->deallocate = deallocate;
    allocator->maxSize = maxSize;
    allocator->userData = userData;
    return allocator;
}

// Clears the function pointers, so blocks still in use must be given back before this call.
void QelAllocatorDestruct(QelAllocator* allocator)
{
    allocator->allocate = nullptr;
    allocator->deallocate = nullptr;
    allocator->maxSize = 0;
    allocator->userData = nullptr;
}

// ---------------------------------------------------------------- malloc allocator

namespace
{

void* MallocAllocate(QelAllocator*, size_t size)
{
    return QelMemoryAllocate(size);
}
void MallocDeallocate(QelAllocator*, void* block, size_t)
{
    QelMemoryFree(block);
}

QelAllocator g_mallocAllocator = {nullptr, nullptr, 0, nullptr};
int g_mallocInitCount = 0;

} // namespace

// Calls are counted, and only the first one does the work. If QelMemoryInitialize fails the count
// stays 0, so a later call tries again. The count is a plain int without a lock, so callers must
// not run this pair concurrently.
bool QelMallocAllocatorInitialize()
{
    if (g_mallocInitCount > 0)
    {
        ++g_mallocInitCount;
        return true;
    }
    if (!QelMemoryInitialize())
    {
        return false;
    }
    QelMallocAllocatorConstruct(&g_mallocAllocator);
    g_mallocInitCount = 1;
    return true;
}

void QelMallocAllocatorUninitialize()
{
    // After two initializations the first call here brings the count to 1 and changes nothing
    // else, and the second brings it to 0 and tears down. One call too many makes it negative and
    // trips the assertion.
    int initCount = --g_mallocInitCount;
    QEL_ASSERT(initCount >= 0);
    if (initCount == 0)
    {
        QelMallocAllocatorDestruct(&g_mallocAllocator);
        QelMemoryUninitialize();
    }
}

// The address is the same at any time, but the record holds usable functions only between the
// first initialization and the last uninitialization.
QelAllocator* QelMallocAllocatorGet()
{
    return &g_mallocAllocator;
}
QelAllocator* QelMallocAllocatorGetDefault()
{
    return &g_mallocAllocator;
}

QelAllocator* QelMallocAllocatorConstruct(QelAllocator* allocator)
{
    return QelAllocatorConstruct(allocator, MallocAllocate, MallocDeallocate, SIZE_MAX, nullptr);
}

void QelMallocAllocatorDestruct(QelAllocator* allocator)
{
    QelAllocatorDestruct(allocator);
}

// ---------------------------------------------------------------- aligned allocator
//
// Each aligned block q sits inside one underlying block p of size + A + 8
// bytes: q is the first multiple of A beyond p + 8, and the 8 bytes before q
// hold q - p so that deallocation finds p again. The gap is 1..A bytes, never
// 0, so the distance word always lies inside the underlying block.

namespace
{

constexpr size_t kDistanceBytes = sizeof(uint64_t);

void* AlignedAllocate(QelAllocator* base, size_t size)
{
    // The cast is valid because base is the first member of QelAlignedAllocator, so both have the
    // same address.
    auto* aligned = reinterpret_cast<QelAlignedAllocator*>(base);
    size_t alignment = aligned->alignment;
    // A request this close to SIZE_MAX would wrap around to a tiny block.
    if (size > SIZE_MAX - alignment - kDistanceBytes)
    {
        return nullptr;
    }
    auto* p = static_cast<uint8_t*>(
        QelAllocatorAllocate(aligned->allocator, size + alignment + kDistanceBytes));
    if (p == nullptr)
    {
        return nullptr;
    }
    // With alignment 16 and p = 1000, 1008 % 16 is 0, so offset is 16, distance 24 and the result
    // 1024. With p = 1001 the remainder is 1, so offset is 15, distance 23 and the result again
    // 1024.
    size_t offset = alignment - ((reinterpret_cast<uintptr_t>(p) + kDistanceBytes) % alignment);
    uint64_t distance = offset + kDistanceBytes;
    // The word may be unaligned for alignments below 8.
    memcpy(p + offset, &distance, sizeof(distance));
    return p + distance;
}

void AlignedDeallocate(QelAllocator* base, void* block, size_t size)
{
    if (block == nullptr)
    {
        return;
    }
    auto* aligned = reinterpret_cast<QelAlignedAllocator*>(base);
    auto* q = static_cast<uint8_t*>(block);
    uint64_t distance;
    memcpy(&distance, q - kDistanceBytes, sizeof(distance));
    // The underlying size is computed again from the caller's size, so that must be the size first
    // requested. For 100 bytes at alignment 16, both directions use 124.
    QelAllocatorDeallocate(aligned->allocator, q - distance,
                           size + aligned->alignment + kDistanceBytes);
}

} // namespace

QelAlignedAllocator* QelAlignedAllocatorConstruct(QelAlignedAllocator* aligned, uint8_t alignment,
                                                  QelAllocator* allocator)
{
    if (alignment == 0)
    {
        alignment = 16;
    }
    // Zero has been replaced by 16 above. A power of two has a single bit set, so 16 & 15 is 0 and
    // passes, while 24 & 23 is 16 and fails.
    QEL_ASSERT((alignment & (alignment - 1)) == 0);
    QelAllocatorConstruct(&aligned->base, AlignedAllocate, AlignedDeallocate, SIZE_MAX, nullptr);
    aligned->allocator = allocator;
    aligned->alignment = alignment;
    return aligned;
}

QelAlignedAllocator* QelAlignedAllocatorConstructCopy(QelAlignedAllocator* aligned,
                                                      const QelAlignedAllocator* other)
{
    // The copy shares the underlying allocator and has the same alignment. A block holds its own
    // distance word, so either of the two can free what the other allocated.
    QelAllocatorConstruct(&aligned->base, AlignedAllocate, AlignedDeallocate, SIZE_MAX, nullptr);
    aligned->allocator = other->allocator;
    aligned->alignment = other->alignment;
    return aligned;
}

void QelAlignedAllocatorDestruct(QelAlignedAllocator* aligned)
{
    // The underlying allocator is borrowed, so it is only forgotten here and not destroyed.
    aligned->allocator = nullptr;
}

QelAllocator* QelAlignedAllocatorGetBase(QelAlignedAllocator* aligned)
{
    return &aligned->base;
}

QelAllocator* QelAlignedAllocatorGetAllocator(const QelAlignedAllocator* aligned)
{
    return aligned->allocator;
}

uint8_t QelAlignedAllocatorGetAlignment(const QelAlignedAllocator* aligned)
{
    return aligned->alignment;
}

size_t QelAlignedAllocatorGetMaxSize(const QelAlignedAllocator* aligned)
{
    return SIZE_MAX - aligned->alignment;
}
