#pragma once
// Typed blocks from an allocator for the audio objects: arrays handed back
// with the size they were taken with, the pointer cleared.
#include <cstddef>

#include "SDK/Qel/Os/QelAllocator.h"

template <typename T> T* QelAudioAllocate(QelAllocator* allocator, size_t n = 1)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T) * n));
}

template <typename T> void QelAudioFree(QelAllocator* allocator, T*& block, size_t n = 1)
{
    if (block != NULL)
        QelAllocatorDeallocate(allocator, block, sizeof(T) * n);
    block = NULL;
}

// Hands out consecutive pieces of one block of floats.
class QelAudioFloatCarver
{
  public:
    explicit QelAudioFloatCarver(float* block) : m_next(block) {}
    float* Take(size_t count)
    {
        float* piece = m_next;
        m_next += count;
        return piece;
    }

  private:
    float* m_next;
};
