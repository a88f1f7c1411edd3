// Replays the fuzzing corpus (the golden documents and every input the
// fuzzer ever failed on), and a fixed set of cuts of each, through the fuzz
// target's handling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZcapFuzzInput.h"

namespace
{

std::vector<std::string> Corpus()
{
    std::vector<std::string> docs;
    for (const char* folder : {"Golden", "Crashes"})
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/" + folder))
        {
            if (entry.path().filename().string()[0] == '.')
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return docs;
}

TEST(ZcapFuzzReplay, SavedCorpusAndItsCuts)
{
    const auto docs = Corpus();
    ASSERT_GE(docs.size(), 11u);
    for (const std::string& doc : docs)
    {
        EXPECT_TRUE(zcapfuzz::Feed(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
        for (size_t cut : {size_t(1), doc.size() / 3, doc.size() / 2, doc.size() - 1})
            EXPECT_TRUE(zcapfuzz::Feed(reinterpret_cast<const uint8_t*>(doc.data()), cut));
    }
}

} // namespace
