// Replays the presence parser's saved corpus and deterministic mutations of
// it through the fuzzer's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelPresenceFuzzChecks.h"

namespace
{

bool Check(const std::string& doc)
{
    return signalingtest::CheckPresence(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
}

std::vector<std::string> Corpus()
{
    return xmltest::ReadCorpus({std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Presence"});
}

TEST(QelPresenceFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    ASSERT_GE(docs.size(), 4u);
    for (const std::string& doc : docs)
        EXPECT_TRUE(Check(doc)) << doc;
}

TEST(QelPresenceFuzzReplay, DeterministicMutations)
{
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "\"",
                                             "=",
                                             " ",
                                             "<tuple id=\"t\">",
                                             "</tuple>",
                                             "<status>",
                                             "</status>",
                                             "<basic>open</basic>",
                                             "<note>",
                                             "</note>",
                                             " lang=\"en\"",
                                             "<contact>",
                                             "</contact>",
                                             " priority=\"0x7\"",
                                             "<timestamp>",
                                             "</timestamp>",
                                             "<x>",
                                             "</x>",
                                             "&amp;",
                                             "<![CDATA[",
                                             "]]>",
                                             "\x80",
                                             ":"};
    xmltest::ForEachMutation(Corpus(), tokens, 0x9E5, 1500,
                             [](const std::string& doc)
                             {
                                 EXPECT_TRUE(Check(doc)) << doc;
                                 return !::testing::Test::HasFailure();
                             });
}

} // namespace
