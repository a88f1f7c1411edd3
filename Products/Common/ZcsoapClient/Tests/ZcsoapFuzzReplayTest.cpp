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

// The files of the corpus, its subfolders (the portal's replies) included.
void CorpusFiles(const std::string& dir, std::vector<std::string>* out)
{
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* entry = readdir(d))
        {
            if (entry->d_name[0] == '.')
                continue;
            const std::string path = dir + "/" + entry->d_name;
            if (entry->d_type == DT_DIR)
                CorpusFiles(path, out);
            else
                out->push_back(path);
        }
        closedir(d);
    }
}

TEST(ZcsoapFuzzReplay, EveryCorpusFilePassesTheCheck)
{
    std::vector<std::string> names;
    CorpusFiles(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus", &names);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names)
    {
        std::ifstream in(name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string data = text.str();
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        QelTestAllocator allocator;
        EXPECT_TRUE(zcsoaptest::CheckDocument(bytes, data.size(), allocator.Get())) << name;
        EXPECT_TRUE(zcsoaptest::CheckReply(bytes, data.size(), allocator.Get())) << name;
        EXPECT_TRUE(zcsoaptest::CheckRequest(bytes, data.size(), allocator.Get())) << name;
    }
}

} // namespace
