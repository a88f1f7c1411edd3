// Replays the CABAC fuzzing corpus (Fuzz/Corpus: x264 seeds and every crash
// found so far) and cut or bit-flipped copies of it through the fuzz
// target's check.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <random>

#include "CabacFuzzCheck.h"

namespace
{
struct Input
{
    std::vector<uint8_t> bytes;
    bool seed; // an x264 stream (.264), which parses cleanly
};

std::vector<Input> Corpus()
{
    const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/../Fuzz/Corpus";
    std::vector<Input> inputs;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            const std::string name = e->d_name;
            std::ifstream in(dir + "/" + name, std::ios::binary);
            inputs.push_back(
                Input{{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                      name.size() > 4 && name.compare(name.size() - 4, 4, ".264") == 0});
        }
        closedir(d);
    }
    return inputs;
}
} // namespace

TEST(QelH264CabacFuzzReplay, CorpusAndMutations)
{
    const auto inputs = Corpus();
    ASSERT_GE(inputs.size(), 4u);
    std::mt19937 random(3);
    for (const Input& in : inputs)
    {
        const std::vector<uint8_t>& input = in.bytes;
        int clean = 0;
        ASSERT_TRUE(cabacfuzz::Check(input.data(), input.size(), &clean));
        if (in.seed)
        {
            EXPECT_GE(clean, 2); // the seeds themselves parse
        }
        for (int trial = 0; trial < 8; ++trial)
        {
            std::vector<uint8_t> copy = input;
            for (int flips = 0; flips < 6; ++flips)
                copy[random() % copy.size()] ^= uint8_t(1u << (random() % 8));
            if (trial % 2)
                copy.resize(copy.size() * (4 + random() % 5) / 10);
            EXPECT_TRUE(cabacfuzz::Check(copy.data(), copy.size()));
        }
    }
}
