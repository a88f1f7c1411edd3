#pragma once
// Every object that owns memory keeps the allocator it was constructed with
// and gives each block back to it together with the block's size.
#include "QelTypes.h"

struct QelAllocator;
typedef void* (*QelAllocatorAllocateFn)(QelAllocator* allocator, size_t size);
typedef void (*QelAllocatorDeallocateFn)(QelAllocator* allocator, void* block, size_t size);

// Concrete allocators embed this record as their first member.
struct QelAllocator
{
    QelAllocatorAllocateFn allocate;
    QelAllocatorDeallocateFn deallocate;
    size_t maxSize; // SIZE_MAX: unlimited
    void* userData;
};

QelAllocator* QelAllocatorConstruct(QelAllocator* allocator, QelAllocatorAllocateFn allocate,
                                    QelAllocatorDeallocateFn deallocate, size_t maxSize,
                                    void* userData);
void QelAllocatorDestruct(QelAllocator* allocator);

inline void* QelAllocatorAllocate(QelAllocator* allocator, size_t size)
{
    return allocator->allocate(allocator, size);
}
inline void QelAllocatorDeallocate(QelAllocator* allocator, void* block, size_t size)
{
    allocator->deallocate(allocator, block, size);
}
inline size_t QelAllocatorGetMaxSize(const QelAllocator* allocator)
{
    return allocator->maxSize;
}
inline void* QelAllocatorGetUserData(const QelAllocator* allocator)
{
    return allocator->userData;
}

// The process-wide malloc-backed allocator (module pair of the Os init table).
bool QelMallocAllocatorInitialize();
void QelMallocAllocatorUninitialize();
QelAllocator* QelMallocAllocatorGet();
QelAllocator* QelMallocAllocatorGetDefault();
QelAllocator* QelMallocAllocatorConstruct(QelAllocator* allocator);
void QelMallocAllocatorDestruct(QelAllocator* allocator);

// Aligned blocks carved from another allocator.
struct QelAlignedAllocator
{
    QelAllocator base;
    QelAllocator* allocator;
    uint8_t alignment;
};

QelAlignedAllocator* QelAlignedAllocatorConstruct(QelAlignedAllocator* aligned, uint8_t alignment,
                                                  QelAllocator* allocator);
QelAlignedAllocator* QelAlignedAllocatorConstructCopy(QelAlignedAllocator* aligned,
                                                      const QelAlignedAllocator* other);
void QelAlignedAllocatorDestruct(QelAlignedAllocator* aligned);
QelAllocator* QelAlignedAllocatorGetBase(QelAlignedAllocator* aligned);
QelAllocator* QelAlignedAllocatorGetAllocator(const QelAlignedAllocator* aligned);
uint8_t QelAlignedAllocatorGetAlignment(const QelAlignedAllocator* aligned);
size_t QelAlignedAllocatorGetMaxSize(const QelAlignedAllocator* aligned);
