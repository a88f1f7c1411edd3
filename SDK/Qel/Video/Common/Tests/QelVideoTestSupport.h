#pragma once
// Helpers shared by the video-common tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

// Every test runs with the runtime started (the default allocator, logging).
class QelVideoTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
};

// Runs `attempt` with the n-th allocation failing, for n = 1, 2, ... until a
// run needs no more allocations than were failed. Each failed run must report
// failure (attempt returns false) and leave no block behind; `attempt` cleans
// up whatever it built. `prepare` runs before each attempt, without failures.
template <typename Prepare, typename Attempt>
void ForEachAllocationFailure(QelTestAllocator& allocator, Prepare prepare, Attempt attempt)
{
    for (size_t n = 1;; ++n)
    {
        size_t live = allocator.LiveBlocks();
        prepare();
        allocator.FailOnCall(n);
        size_t failuresBefore = allocator.Failures();
        bool ok = attempt();
        bool injected = allocator.Failures() != failuresBefore;
        allocator.Heal();
        if (!injected)
        {
            EXPECT_TRUE(ok) << "the run without failures must succeed";
            return;
        }
        EXPECT_FALSE(ok) << "allocation " << n << " failed but the operation succeeded";
        EXPECT_EQ(live, allocator.LiveBlocks()) << "leak after failing allocation " << n;
        ASSERT_LT(n, 100u);
    }
}

template <typename Attempt>
void ForEachAllocationFailure(QelTestAllocator& allocator, Attempt attempt)
{
    ForEachAllocationFailure(
        allocator, [] {}, attempt);
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = uint8_t(rng());
    return bytes;
}
