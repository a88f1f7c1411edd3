// Replays the fuzzing corpus (seed documents and every input the fuzzer ever
// failed on) and a fixed set of deterministic mutations of it through the
// fuzz target's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfDataFuzzChecks.h"
#include "ConfDataTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

using namespace confdatatest;

namespace
{

// Inherits the suite-wide module initialisation, which the parsing in both tests needs.
class ConfDataFuzzReplay : public ConfDataTest
{
  protected:
    static std::vector<std::string> Corpus()
    {
        return xmltest::ReadCorpus({std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Golden",
                                    std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Crashes"});
    }
    // Passes the length along with the bytes, so a zero byte inside a document does not cut it
    // short.
    static bool Check(const std::string& doc)
    {
        return CheckConfData(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    }
};

TEST_F(ConfDataFuzzReplay, SavedCorpus)
{
    const auto docs = Corpus();
    // Without this floor a wrong directory would give an empty list, and the loop would pass
    // without checking anything.
    ASSERT_GE(docs.size(), 5u);
    for (const std::string& doc : docs)
    {
        EXPECT_TRUE(Check(doc)) << doc;
        Parsed p(doc);
        EXPECT_NE(nullptr, p.m) << doc; // the seeds are all valid documents
    }
}

TEST_F(ConfDataFuzzReplay, DeterministicMutations)
{
    // Bare markup characters and unpaired tags break the structure, while whole elements put known
    // or foreign content in unexpected places.
    const std::vector<std::string> tokens = {
        "<",
        ">",
        "/",
        "&",
        "<Foo>x</Foo>",
        "<Foo/>",
        "<Cameras>",
        "</Cameras>",
        "<Recorders>",
        "<InfoType>Add</InfoType>",
        "<InfoType>Remove</InfoType>",
        "<InfoType>Change</InfoType>",
        "<Full>true</Full>",
        "<AltId>a-b</AltId>",
        "<CameraId>b-c</CameraId>",
        "<RecorderStatus>Recording WebCasting</RecorderStatus>",
        "<ParticipantUri>u1</ParticipantUri>",
        "&amp;",
        "true",
        " ",
        "<Unknown xmlns=\"urn:x\">y</Unknown>"};
    // The seed and count are fixed, so a failing mutation comes back on the next run.
    xmltest::ForEachMutation(Corpus(), tokens, 0xC0DA, 3000,
                             [](const std::string& doc)
                             {
                                 EXPECT_TRUE(Check(doc)) << doc;
                                 // The result turns false once any check of this test has failed,
                                 // the sign to the caller not to go on.
                                 return !::testing::Test::HasFailure();
                             });
}

} // namespace
