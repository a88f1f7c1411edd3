// Replays the fuzzing corpus (the golden documents and every input the
// fuzzer ever failed on) and a fixed set of deterministic mutations of it
// through the fuzz target's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RavoFuzzChecks.h"
#include "RavoTestSupport.h"
#include "SDK/Qel/Utils/QelPseudoRandom.h"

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
    const auto docs = Corpus();
    QelPseudoRandomGenerator rng;
    QelPseudoRandomGeneratorConstruct(&rng, 0x7A40);
    auto next = [&](uint32_t n) { return QelPseudoRandomGeneratorGetUint32(&rng) % n; };
    const std::string tokens[] = {"<",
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
    for (int i = 0; i < 3000; ++i)
    {
        std::string doc = docs[next(static_cast<uint32_t>(docs.size()))];
        const int edits = 1 + static_cast<int>(next(3));
        for (int e = 0; e < edits; ++e)
        {
            const size_t at = doc.empty() ? 0 : next(static_cast<uint32_t>(doc.size()));
            switch (next(4))
            {
            case 0:
                if (!doc.empty())
                    doc.erase(at, 1 + next(12));
                break;
            case 1:
                doc.insert(at, tokens[next(sizeof tokens / sizeof tokens[0])]);
                break;
            case 2:
                if (!doc.empty())
                    doc[at] = static_cast<char>(next(256));
                break;
            default:
            {
                const std::string& other = docs[next(static_cast<uint32_t>(docs.size()))];
                const size_t from = next(static_cast<uint32_t>(other.size()));
                doc.insert(at, other.substr(from, 1 + next(60)));
            }
            }
        }
        ASSERT_TRUE(Check(doc)) << doc;
    }
}

} // namespace
