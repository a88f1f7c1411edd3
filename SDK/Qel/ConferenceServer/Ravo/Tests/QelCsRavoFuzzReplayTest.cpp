// Replays the fuzzing corpus (the golden documents and every input the
// fuzzer ever failed on) and a fixed set of deterministic mutations of it
// through the fuzz target's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RavoFuzzChecks.h"
#include "RavoTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

using namespace ravotest;

namespace
{

// Gives both tests one list of documents and one verdict: Corpus() reads the saved files and
// Check() hands the bytes of a single document to CheckRavo, so a saved input and a mutated one
// are judged by the same checks.
class RavoFuzzReplay : public RavoTest
{
  protected:
    static std::vector<std::string> Corpus()
    {
        std::vector<std::string> docs = CorpusFolder("Golden");
        // The strings are moved out, so the Crashes list holds only moved-from strings afterwards
        // and is not used again.
        for (std::string& doc : CorpusFolder("Crashes"))
            docs.push_back(std::move(doc));
        return docs;
    }
    static bool Check(const std::string& doc)
    {
        // The length travels with the pointer, so a zero byte inside a document does not cut it
        // short.
        return CheckRavo(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    }
};

TEST_F(RavoFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    // Without this floor an empty corpus would pass, as the loop below would check nothing. It
    // counts both folders together and is a minimum, so adding documents needs no change here.
    ASSERT_GE(docs.size(), 10u);
    for (const std::string& doc : docs)
        EXPECT_TRUE(Check(doc)) << doc;
}

TEST_F(RavoFuzzReplay, DeterministicMutations)
{
    // Mixes bare markup characters, whole elements, lone start and end tags that upset the
    // nesting, escapes, and number texts with C prefixes.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "\"",
                                             "<Foo>x</Foo>",
                                             "<Foo/>",
                                             "</Command>",
                                             "<Command>",
                                             "<Response>",
                                             "<Notification>",
                                             "<Acknowledgement>",
                                             "<MessageError>OK</MessageError>",
                                             "&lt;",
                                             "&amp;",
                                             "<![CDATA[a<b]]>",
                                             "<!--c-->",
                                             "true",
                                             "0x10",
                                             "010",
                                             "=",
                                             " ",
                                             "<RouterInfo><a>t</a></RouterInfo>",
                                             "<Unknown xmlns=\"urn:x\">y</Unknown>"};
    xmltest::ForEachMutation(Corpus(), tokens, 0x7A40, 3000,
                             [](const std::string& doc)
                             {
                                 // A mutated document has no file in the corpus, so the failure
                                 // message is where its text can be found.
                                 EXPECT_TRUE(Check(doc)) << doc;
                                 // HasFailure stays true for the rest of the test, so this returns
                                 // false from the first failed check on.
                                 return !::testing::Test::HasFailure();
                             });
}

} // namespace
