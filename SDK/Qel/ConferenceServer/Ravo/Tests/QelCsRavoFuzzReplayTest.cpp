// Replays the fuzzing corpus (the golden documents and every input the
// fuzzer ever failed on) and a fixed set of deterministic mutations of it
// through the fuzz target's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RavoFuzzChecks.h"
#include "RavoTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlMutation.h"

using namespace ravotest;

namespace
{

class RavoFuzzReplay : public RavoTest
{
  protected:
    static std::vector<std::string> Corpus()
    {
        std::vector<std::string> docs = CorpusFolder("Golden");
        for (std::string& doc : CorpusFolder("Crashes"))
            docs.push_back(std::move(doc));
        return docs;
    }
    static bool Check(const std::string& doc)
    {
        return CheckRavo(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    }
};

TEST_F(RavoFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    ASSERT_GE(docs.size(), 10u);
    for (const std::string& doc : docs)
        EXPECT_TRUE(Check(doc)) << doc;
}

TEST_F(RavoFuzzReplay, DeterministicMutations)
{
    xmltest::DocumentMutator mutator(0x7A40, Corpus(),
                                     {"<",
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
                                      "<Unknown xmlns=\"urn:x\">y</Unknown>"});
    for (int i = 0; i < 3000; ++i)
    {
        const std::string doc = mutator.Next();
        ASSERT_TRUE(Check(doc)) << doc;
    }
}

} // namespace
