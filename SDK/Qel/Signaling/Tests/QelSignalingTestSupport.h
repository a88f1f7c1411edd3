#pragma once
// Helpers shared by the signalling model tests.
#include <gtest/gtest.h>

#include <functional>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

// Runs attempt(allocator) once for every allocation it makes, refusing that
// allocation: an attempt must then report failure (answer false) and leave
// no block behind once it has destroyed what it built. The last run, without
// refusals, must succeed.
inline void
ExpectEveryAllocationFailureReported(const std::function<bool(QelAllocator* allocator)>& attempt)
{
    for (size_t failAt = 1;; ++failAt)
    {
        QelTestAllocator test;
        test.FailOnCall(failAt);
        bool ok = attempt(test.Get());
        if (test.Failures() == 0)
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
