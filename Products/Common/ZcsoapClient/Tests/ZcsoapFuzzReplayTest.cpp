// Replays the fuzzing corpus (the seeds and every crash kept since) through
// the fuzzing check, on an allocator that checks each block given back.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "ZcsoapFuzzChecks.h"

namespace
{

TEST(ZcsoapFuzzReplay, EveryCorpusFilePassesTheCheck)
{
    const std::string dir = QEL_TEST_SOURCE_DIR "/Corpus";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(d);
    }
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names)
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string data = text.str();
        QelTestAllocator allocator;
        EXPECT_TRUE(zcsoaptest::CheckDocument(reinterpret_cast<const uint8_t*>(data.data()),
                                              data.size(), allocator.Get()))
            << name;
    }
}

} // namespace
