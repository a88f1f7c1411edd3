// Replays the saved fuzzing corpus (seeds and every crash found so far) and
// a fixed set of deterministic mutations of it through the fuzzers' checks.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "XmlFuzzChecks.h"
#include "XmlMutation.h"

using namespace xmltest;

namespace
{

std::vector<std::string> Corpus()
{
    std::vector<std::string> docs;
    for (const char* folder : {"Tokenizer", "Packet", "Sample", "Crashes"})
    {
        const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/" + folder;
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str()))
        {
            while (dirent* e = readdir(d))
            {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
                    names.push_back(name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            docs.push_back(ReadFile(dir + "/" + name));
    }
    return docs;
}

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
    DocumentMutator mutator(0xF0220, Corpus(), {"<",          ">",
                                                "/",          "&",
                                                ";",          "\"",
                                                "'",          "=",
                                                " ",          "<a>",
                                                "</a>",       "<ack>",
                                                "</ack>",     "<request transactionId=\"1\">",
                                                "</request>", "<cmd>",
                                                "</cmd>",     "<c>",
                                                "</c>",       "&amp;",
                                                "&#x41;",     "<![CDATA[",
                                                "]]>",        "<!--",
                                                "-->",        "\x80",
                                                "packet",     ":"});
    for (int i = 0; i < 2000; ++i)
    {
        const std::string doc = mutator.Next();
        ASSERT_TRUE(Tokenizer(doc)) << doc;
        ASSERT_TRUE(Packet(doc)) << doc;
        ASSERT_TRUE(Sample(doc)) << doc;
    }
}

} // namespace
