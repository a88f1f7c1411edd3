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
std::vector<std::vector<uint8_t>> Corpus()
{
    const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/../Fuzz/Corpus";
    std::vector<std::vector<uint8_t>> inputs;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            inputs.emplace_back(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    return inputs;
}
} // namespace

TEST(QelH264CabacFuzzReplay, CorpusAndMutations)
{
    const auto inputs = Corpus();
    ASSERT_GE(inputs.size(), 3u);
    std::mt19937 random(3);
    for (const auto& input : inputs)
    {
        int clean = 0;
        ASSERT_TRUE(cabacfuzz::Check(input.data(), input.size(), &clean));
        EXPECT_GE(clean, 2); // the seeds themselves parse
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
