#pragma once
// A QelAllocator for tests that fails on purpose and checks its users.
//
// - FailOnCall(n): the n-th allocate call from now fails (once).
// - FailFromCall(n): the n-th allocate call from now and every later one fail.
// - SetBudget(bytes): a request fails when the live bytes would exceed the budget.
// - maxSize: the allocator's maximum size (users must check it before allocating).
// Every deallocate must name a live block with the size it was allocated with;
// anything else is a test failure. The destructor fails the test when blocks
// are still live.
//
// Usage:
//   QelTestAllocator test;
//   QelAllocator* a = test.Get();
//   test.FailOnCall(1);
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "SDK/Qel/Os/QelAllocator.h"

class QelTestAllocator
{
  public:
    explicit QelTestAllocator(size_t maxSize = SIZE_MAX)
    {
        base_.allocate = &Allocate;
        base_.deallocate = &Deallocate;
        base_.maxSize = maxSize;
        base_.userData = this;
    }
    ~QelTestAllocator()
    {
        EXPECT_EQ(0u, blocks_.size()) << "blocks still live at the end of the test";
        for (auto& [block, size] : blocks_)
        {
            (void)size;
            free(block);
        }
    }
    QelTestAllocator(const QelTestAllocator&) = delete;
    QelTestAllocator& operator=(const QelTestAllocator&) = delete;

    QelAllocator* Get() { return &base_; }

    void FailOnCall(size_t n)
    {
        failAt_ = calls_ + n;
        failOnce_ = true;
    }
    void FailFromCall(size_t n)
    {
        failAt_ = calls_ + n;
        failOnce_ = false;
    }
    void FailAlways() { FailFromCall(1); }
    void SetBudget(size_t bytes) { budget_ = bytes; }
    // Back to an allocator that never fails (the counters are kept).
    void Heal()
    {
        failAt_ = 0;
        budget_ = SIZE_MAX;
    }
    void SetMaxSize(size_t maxSize) { base_.maxSize = maxSize; }

    size_t Calls() const { return calls_; }            // allocate calls, failed ones included
    size_t Failures() const { return failures_; }      // allocate calls that failed
    size_t Deallocations() const { return deallocs_; } // deallocate calls
    size_t LiveBlocks() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_.size();
    }
    size_t LiveBytes() const { return liveBytes_; }
    size_t LastRequest() const { return lastRequest_; }
    // The size a live block was allocated with, 0 when it is not live.
    size_t BlockSize(const void* block) const
    {
        auto it = blocks_.find(const_cast<void*>(block));
        return it == blocks_.end() ? 0 : it->second;
    }

  private:
    static QelTestAllocator* Self(QelAllocator* allocator)
    {
        return static_cast<QelTestAllocator*>(allocator->userData);
    }
    static void* Allocate(QelAllocator* allocator, size_t size)
    {
        QelTestAllocator* self = Self(allocator);
        std::lock_guard<std::mutex> lock(self->mutex_);
        size_t call = ++self->calls_;
        self->lastRequest_ = size;
        EXPECT_LE(size, allocator->maxSize) << "request above the allocator's maximum size";
        bool fail =
            self->failAt_ != 0 && (self->failOnce_ ? call == self->failAt_ : call >= self->failAt_);
        if (!fail && self->budget_ != SIZE_MAX)
            fail = size > self->budget_ || self->liveBytes_ > self->budget_ - size;
        if (fail)
        {
            ++self->failures_;
            return nullptr;
        }
        void* block = malloc(size ? size : 1);
        if (!block)
            return nullptr;
        self->blocks_[block] = size;
        self->liveBytes_ += size;
        return block;
    }
    static void Deallocate(QelAllocator* allocator, void* block, size_t size)
    {
        QelTestAllocator* self = Self(allocator);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->deallocs_;
        auto it = self->blocks_.find(block);
        if (it == self->blocks_.end())
        {
            ADD_FAILURE() << "deallocate of a block that is not live: " << block;
            return;
        }
        EXPECT_EQ(it->second, size) << "deallocate with a size other than the allocated one";
        self->liveBytes_ -= it->second;
        self->blocks_.erase(it);
        free(block);
    }

    QelAllocator base_{};
    size_t calls_ = 0;
    size_t failures_ = 0;
    size_t deallocs_ = 0;
    size_t failAt_ = 0; // 0: never
    bool failOnce_ = true;
    size_t budget_ = SIZE_MAX;
    size_t liveBytes_ = 0;
    size_t lastRequest_ = 0;
    std::unordered_map<void*, size_t> blocks_;
    // Worker threads (a pool's, for one) allocate and free too.
    mutable std::mutex mutex_;
};
