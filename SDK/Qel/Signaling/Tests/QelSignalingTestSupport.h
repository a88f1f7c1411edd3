#pragma once
// Helpers shared by the signalling model tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "SDK/Qel/Os/QelAllocator.h"

// An allocator that refuses chosen requests and keeps every live block with
// its size: a block freed with another size or through another allocator, or
// still live when the allocator goes, fails the test.
class FailingAllocator
{
  public:
    FailingAllocator() { QelAllocatorConstruct(&base_, &Allocate, &Deallocate, SIZE_MAX, this); }
    ~FailingAllocator()
    {
        EXPECT_TRUE(live_.empty()) << live_.size() << " blocks still live";
        for (auto& entry : live_)
            free(entry.first);
    }
    FailingAllocator(const FailingAllocator&) = delete;
    FailingAllocator& operator=(const FailingAllocator&) = delete;

    QelAllocator* Get() { return &base_; }
    // The n-th request from now is refused (1: the next one).
    void FailRequest(size_t n) { failAt_ = requests_ + n; }
    void FailAlways() { failAt_ = 0, failAll_ = true; }
    void Heal() { failAt_ = 0, failAll_ = false; }
    size_t Refused() const { return refused_; }
    size_t LiveBlocks() const { return live_.size(); }

  private:
    static void* Allocate(QelAllocator* allocator, size_t size)
    {
        FailingAllocator* self = static_cast<FailingAllocator*>(QelAllocatorGetUserData(allocator));
        ++self->requests_;
        if (self->failAll_ || self->requests_ == self->failAt_)
        {
            ++self->refused_;
            return nullptr;
        }
        void* block = malloc(size ? size : 1);
        self->live_[block] = size;
        return block;
    }
    static void Deallocate(QelAllocator* allocator, void* block, size_t size)
    {
        FailingAllocator* self = static_cast<FailingAllocator*>(QelAllocatorGetUserData(allocator));
        auto it = self->live_.find(block);
        if (it == self->live_.end())
        {
            ADD_FAILURE() << "freed a block this allocator does not hold";
            return;
        }
        EXPECT_EQ(it->second, size) << "freed with another size";
        self->live_.erase(it);
        free(block);
    }

    QelAllocator base_{};
    size_t requests_ = 0;
    size_t failAt_ = 0;
    bool failAll_ = false;
    size_t refused_ = 0;
    std::map<void*, size_t> live_;
};

// Runs attempt(allocator) once for every allocation it makes, refusing that
// allocation: an attempt must then report failure (answer false) and leave
// no block behind once it has destroyed what it built. The last run, without
// refusals, must succeed.
inline void
ExpectEveryAllocationFailureReported(const std::function<bool(QelAllocator* allocator)>& attempt)
{
    for (size_t failAt = 1;; ++failAt)
    {
        FailingAllocator test;
        test.FailRequest(failAt);
        bool ok = attempt(test.Get());
        if (test.Refused() == 0)
        {
            EXPECT_TRUE(ok) << "no allocation failed, yet the attempt failed";
            EXPECT_GT(failAt, 1u) << "the attempt allocates nothing: no failure was tried";
            EXPECT_EQ(0u, test.LiveBlocks());
            return;
        }
        EXPECT_FALSE(ok) << "allocation " << failAt << " failed, yet the attempt succeeded";
        EXPECT_EQ(0u, test.LiveBlocks()) << "leak after allocation " << failAt << " failed";
        if (::testing::Test::HasFailure())
            return;
    }
}
