// Replays the stack-connection fuzzer's saved corpus (seeds and every crash
// found so far) and deterministic mutations of it through the fuzzer's
// checks.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QelStackConnectionFuzzChecks.h"

namespace
{

// Reads the saved inputs in name order; the test passes each through Check as it stands, then
// hands the same list to ForEachMutation, whose callback goes through Check again. The sort is
// there because readdir promises no order, and the list should be the same on each run. A
// directory that can't be opened gives an empty list rather than an error, which the size
// assertion in the test then catches.
std::vector<std::string> Corpus()
{
    const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/StackConnection";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        // The dot test drops "." and "..", which readdir also returns, along with hidden files.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> inputs;
    for (const std::string& name : names)
        inputs.push_back(xmltest::ReadFile(dir + "/" + name));
    return inputs;
}

// Input under two bytes passes without a run. With a first byte of 3, the stream is parsed once
// whole and once in 3-byte reads, and the two results must agree.
bool Check(const std::string& input)
{
    return pstacktest::CheckStackConnection(reinterpret_cast<const uint8_t*>(input.data()),
                                            input.size());
}

TEST(QelStackConnectionFuzzReplay, SavedCorpusAndMutations)
{
    const std::vector<std::string> inputs = Corpus();
    ASSERT_GE(inputs.size(), 8u);
    for (const std::string& input : inputs)
        EXPECT_TRUE(Check(input)) << input;
    // The NUL token needs the (count, char) constructor, since the literal "\0" would become an
    // empty string. NUL separates packet texts when bit 0 of the second byte is clear.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "\"",
                                             "=",
                                             " ",
                                             "<ack>",
                                             "</ack>",
                                             "</packet>",
                                             "<packet srcUri=\"s\" dstUri=\"d\" version=\"2\">",
                                             "\n",
                                             "&amp;",
                                             "]]>",
                                             std::string(1, '\0'),
                                             "QE",
                                             "<request transactionId=\"1\">",
                                             "</request>",
                                             "\x80"};
    xmltest::ForEachMutation(inputs, tokens, 0x57AC4, 600,
                             [](const std::string& input)
                             {
                                 EXPECT_TRUE(Check(input)) << input;
                                 // HasFailure also sees failures from the corpus loop above, so
                                 // after one of those the first callback already returns false.
                                 return !::testing::Test::HasFailure();
                             });
}

} // namespace
