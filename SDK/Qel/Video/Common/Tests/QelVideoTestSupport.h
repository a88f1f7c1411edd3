#pragma once
// Helpers shared by the video-common tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

// A CPUID hook (QelProcessorSetCpuIdHookForTesting) that presents the chosen
// feature bits: leaf 1 EDX 25 SSE, 26 SSE2; ECX 9 SSSE3, 27 OSXSAVE, 28 AVX;
// leaf 7 EBX 5 AVX2.
struct FakeProcessor
{
    static inline uint32_t ecx = 0, edx = 0, leaf7 = 0, leaf7Ecx = 0;
    static void CpuId(QelUint leaf, QelUint, QelUint regs[4])
    {
        regs[0] = leaf == 0 ? 7 : 0;
        regs[1] = leaf == 7 ? leaf7 : 0;
        regs[2] = leaf == 1 ? ecx : leaf == 7 ? leaf7Ecx : 0;
        regs[3] = leaf == 1 ? edx : 0;
    }
};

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
