// Replays the saved fuzzing corpus (seeds and every crash found so far) and
// a fixed set of deterministic mutations of it through the fuzzers' checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XmlFuzzChecks.h"

using namespace xmltest;

namespace
{

// Collects the documents of four folders below the test source directory.
std::vector<std::string> Corpus()
{
    std::vector<std::string> folders;
    for (const char* folder : {"Tokenizer", "Packet", "Sample", "Crashes"})
        folders.push_back(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/" + folder);
    return ReadCorpus(folders);
}

// The checks take raw bytes, so the length is passed along and a NUL inside a document does not
// cut it short.
bool Tokenizer(const std::string& s)
{
    return CheckTokenizer(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
bool Packet(const std::string& s)
{
    return CheckPacket(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
bool Sample(const std::string& s)
{
    return CheckSample(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(QelXmlFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    // Without this count, a wrong path would leave the loop with nothing to do and the test would
    // pass.
    ASSERT_GT(docs.size(), 30u);
    for (const std::string& doc : docs)
    {
        EXPECT_TRUE(Tokenizer(doc)) << doc;
        EXPECT_TRUE(Packet(doc)) << doc;
        EXPECT_TRUE(Sample(doc)) << doc;
    }
}

TEST(QelXmlFuzzReplay, DeterministicMutations)
{
    // Whole pieces of markup, as single random characters would rarely form a complete tag or
    // reference.
    const std::vector<std::string> tokens = {
        "<",          ">",     "/",      "&",    ";",     "\"",     "'",
        "=",          " ",     "<a>",    "</a>", "<ack>", "</ack>", "<request transactionId=\"1\">",
        "</request>", "<cmd>", "</cmd>", "<c>",  "</c>",  "&amp;",  "&#x41;",
        "<![CDATA[",  "]]>",   "<!--",   "-->",  "\x80",  "packet", ":"};
    // EXPECT is used because gtest's ASSERT macros need a function returning void. The result is
    // false from the first failing document on.
    ForEachMutation(Corpus(), tokens, 0xF0220, 2000,
                    [](const std::string& doc)
                    {
                        EXPECT_TRUE(Tokenizer(doc)) << doc;
                        EXPECT_TRUE(Packet(doc)) << doc;
                        EXPECT_TRUE(Sample(doc)) << doc;
                        return !::testing::Test::HasFailure();
                    });
}

} // namespace
