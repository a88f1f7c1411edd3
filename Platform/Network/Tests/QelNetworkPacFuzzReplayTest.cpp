// Replays the PAC fuzz corpus (answers and scripts, and every input the
// fuzzers ever failed on), with cuts of each, through the fuzz targets'
// handling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PacFuzzInput.h"

namespace
{

// Loads each corpus folder into memory and feeds every document, whole and cut short, to the fuzz
// targets' functions, expecting true each time. Files reads in binary mode, skips names that start
// with a dot, and returns the documents in no fixed order.
std::vector<std::string> Files(const char* folder)
{
    std::vector<std::string> docs;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QEL_TEST_SOURCE_DIR) +
                                                                 "/Corpus/" + folder))
    {
        if (entry.path().filename().string()[0] == '.')
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return docs;
}

TEST(QelNetworkPacFuzzReplay, SavedCorpusAndItsCuts)
{
    const auto answers = Files("Answers");
    const auto scripts = Files("Scripts");
    const auto crashes = Files("Crashes");
    // A corpus that is missing files would otherwise pass without testing anything.
    ASSERT_GE(answers.size(), 4u);
    ASSERT_GE(scripts.size(), 3u);
    auto feed = [](bool (*target)(const uint8_t*, size_t), const std::string& doc)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(doc.data());
        EXPECT_TRUE(target(bytes, doc.size()));
        // A document of 10 bytes is cut to 3, 5 and 9. For an empty one the last value wraps round
        // to SIZE_MAX, and the check below drops all three.
        for (size_t cut : {doc.size() / 3, doc.size() / 2, doc.size() - 1})
        {
            if (cut < doc.size())
            {
                EXPECT_TRUE(target(bytes, cut));
            }
        }
    };
    for (const std::string& doc : answers)
        feed(pacfuzz::FeedAnswer, doc);
    for (const std::string& doc : scripts)
        feed(pacfuzz::FeedScript, doc);
    // The folder does not tell which target an input belongs to, so each goes through both.
    for (const std::string& doc : crashes)
    {
        feed(pacfuzz::FeedAnswer, doc);
        feed(pacfuzz::FeedScript, doc);
    }
}

} // namespace
