// Replays the fuzzing corpus (seed documents and every input the fuzzer ever
// failed on) and a fixed set of deterministic mutations of it through the
// fuzz target's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfMsgTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

using namespace confmsgtest;

namespace
{

class ConfMsgFuzzReplay : public ConfMsgTest
{
  protected:
    static std::vector<std::string> Corpus()
    {
        return xmltest::ReadCorpus({std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Golden",
                                    std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Crashes"});
    }
    // Also true for text the parser rejects; false means that a parsed message broke one of the
    // promises in CheckGetters.
    static bool Check(const std::string& doc)
    {
        return CheckConfMsg(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    }
};

TEST_F(ConfMsgFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    // Without a minimum, an empty corpus would let the loop below pass without checking anything.
    ASSERT_GE(docs.size(), 5u);
    for (const std::string& doc : docs)
    {
        EXPECT_TRUE(Check(doc)) << doc;
        // Check is content with rejected text, so acceptance needs a parse of its own. This holds
        // for the Crashes folder too: a document saved there has to parse.
        Parsed p(doc);
        EXPECT_NE(nullptr, p.m) << doc; // the seeds are all valid documents
    }
}

TEST_F(ConfMsgFuzzReplay, DeterministicMutations)
{
    // Fragments that break the markup, repeat or misplace elements, or carry values just past a
    // limit: 16 is one above QELCSCONFMSG_NUMBER_MAX, 4294967296 is one above the largest 32-bit
    // unsigned number, and gQ is base64 without its padding.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "<Foo>x</Foo>",
                                             "<Camera>",
                                             "</Camera>",
                                             "<Command>Start</Command>",
                                             "<Command>StorePreset</Command>",
                                             "<Timeout>0</Timeout>",
                                             "<Timeout>4294967296</Timeout>",
                                             "<Val>16</Val>",
                                             "<Msg>=</Msg>",
                                             "<Msg>gQ</Msg>",
                                             "<Stream>Share</Stream>",
                                             "<TextMsg><Text>x</Text></TextMsg>",
                                             "true",
                                             " ",
                                             "<Unknown xmlns=\"urn:x\">y</Unknown>"};
    xmltest::ForEachMutation(Corpus(), tokens, 0xC0F5, 3000,
                             [](const std::string& doc)
                             {
                                 EXPECT_TRUE(Check(doc)) << doc;
                                 // HasFailure looks at the whole running test, so the callback
                                 // returns false from the first failing mutation onwards.
                                 return !::testing::Test::HasFailure();
                             });
}

} // namespace
