#pragma once
// Helpers shared by the signalling model tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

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

// Replays a parser's saved fuzzing corpus (at least `minimum` documents) and
// 1500 deterministic mutations of it, drawn with the seed and the tokens,
// through the fuzzer's check.
inline void ExpectCorpusHolds(const std::string& folder, size_t minimum,
                              const std::vector<std::string>& tokens, uint32_t seed,
                              const std::function<bool(const std::string&)>& check)
{
    const std::vector<std::string> docs = xmltest::ReadCorpus({folder});
    ASSERT_GE(docs.size(), minimum);
    for (const std::string& doc : docs)
        EXPECT_TRUE(check(doc)) << doc;
    xmltest::ForEachMutation(docs, tokens, seed, 1500,
                             [&](const std::string& doc)
                             {
                                 EXPECT_TRUE(check(doc)) << doc;
                                 return !::testing::Test::HasFailure();
                             });
}
