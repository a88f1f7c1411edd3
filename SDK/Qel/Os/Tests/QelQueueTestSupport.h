#pragma once
// Helpers shared by the queue, pool, timer and guard tests.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "QelAllocator.h"
#include "QelManualClockTestSupport.h"

namespace qeltest
{

// Counts outstanding blocks and bytes and can be told to refuse, so that tests
// see every block go back with the size it was allocated with.
struct CountingAllocator
{
    QelAllocator base;
    std::atomic<long> blocks{0};
    std::atomic<long> bytes{0};
    std::atomic<long> refuseAfter{-1}; // -1: never; n: the next n succeed, then all fail

    CountingAllocator()
    {
        base.allocate = &Allocate;
        base.deallocate = &Deallocate;
        base.maxSize = SIZE_MAX;
        base.userData = this;
    }
    static void* Allocate(QelAllocator* a, size_t size)
    {
        CountingAllocator* self = static_cast<CountingAllocator*>(a->userData);
        long left = self->refuseAfter.load();
        while (left >= 0)
        {
            if (left == 0)
                return nullptr;
            if (self->refuseAfter.compare_exchange_weak(left, left - 1))
                break;
        }
        self->blocks++;
        self->bytes += static_cast<long>(size);
        return malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* block, size_t size)
    {
        CountingAllocator* self = static_cast<CountingAllocator*>(a->userData);
        self->blocks--;
        self->bytes -= static_cast<long>(size);
        free(block);
    }
};

} // namespace qeltest
