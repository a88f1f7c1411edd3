// Replays the decoder fuzzer's corpus (Tests/Corpus: the seeds and every
// crash found so far) through the fuzzer's checks, and damaged copies of
// the seeds made by a fixed generator.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "DecoderFuzzChecks.h"
#include "DecoderTestSupport.h"

namespace
{

std::vector<std::string> CorpusFiles()
{
    const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/Corpus";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
                names.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

decfuzz::Bytes Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return decfuzz::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DecoderFuzzReplay : public dectest::DecoderTest
{
};

TEST_F(DecoderFuzzReplay, CorpusAndDamagedSeeds)
{
    const std::vector<std::string> files = CorpusFiles();
    ASSERT_GE(files.size(), 6u);
    std::mt19937 random(11);
    for (const std::string& file : files)
    {
        SCOPED_TRACE(file);
        const decfuzz::Bytes seed = Read(file);
        ASSERT_FALSE(seed.empty());
        EXPECT_TRUE(decfuzz::CheckDecoder(seed.data(), seed.size()));
        for (int trial = 0; trial < 12; ++trial)
        {
            decfuzz::Bytes damaged = seed;
            if (trial % 4 == 0)
                damaged.resize(1 + random() % (damaged.size() - 1));
            else
                for (int flips = 1 + trial; flips > 0; --flips)
                    damaged[1 + random() % (damaged.size() - 1)] ^= uint8_t(1u << (random() % 8));
            EXPECT_TRUE(decfuzz::CheckDecoder(damaged.data(), damaged.size())) << "trial " << trial;
        }
    }
}

} // namespace
