// Replays the capability-description parser's saved corpus and
// deterministic mutations of it through the fuzzer's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelVuzuFuzzChecks.h"
#include "QelVuzuInit.h"

namespace
{

bool Check(const std::string& doc)
{
    return vuzutest::CheckVuzu(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
}

std::vector<std::string> Corpus()
{
    return xmltest::ReadCorpus({std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Vuzu"});
}

class QelVuzuFuzzReplay : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelVuzuInitialize()); }
    void TearDown() override { QelVuzuUninitialize(); }
};

TEST_F(QelVuzuFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    ASSERT_GE(docs.size(), 4u);
    for (const std::string& doc : docs)
        EXPECT_TRUE(Check(doc)) << doc;
}

TEST_F(QelVuzuFuzzReplay, DeterministicMutations)
{
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "\"",
                                             "=",
                                             " ",
                                             "<caps>",
                                             "</caps>",
                                             "<con id=\"1\" type=\"audio\" profile=\"AVP\">",
                                             "</con>",
                                             "<comp type=\"RTP\">",
                                             "</comp>",
                                             "<addr transport=\"UDP\">",
                                             "</addr>",
                                             "<val>",
                                             "</val>",
                                             "<rcv id=\"300\" name=\"X\">",
                                             "</rcv>",
                                             "<keys><salt>AA</salt><k>A=</k>",
                                             "</keys>",
                                             "<mki>",
                                             "</mki>",
                                             "<len>",
                                             "</len>",
                                             "<src id=\"1\" type=\"video\">",
                                             "</src>",
                                             "<ext>",
                                             "</ext>",
                                             "<body id=\"\">",
                                             "</body>",
                                             " connectionMode=\"Active\"",
                                             " related=\"[::1]:1\"",
                                             " direction=\"x\"",
                                             "<x>",
                                             "</x>",
                                             "&amp;",
                                             "\x80",
                                             ":"};
    xmltest::ForEachMutation(Corpus(), tokens, 0x5EC, 1500,
                             [](const std::string& doc)
                             {
                                 EXPECT_TRUE(Check(doc)) << doc;
                                 return !::testing::Test::HasFailure();
                             });
}

} // namespace
