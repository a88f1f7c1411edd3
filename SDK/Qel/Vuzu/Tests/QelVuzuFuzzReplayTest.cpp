// Replays the capability-description parser's saved corpus and
// deterministic mutations of it through the fuzzer's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelVuzuFuzzChecks.h"
#include "QelVuzuInit.h"
#include "SDK/Qel/Signaling/Tests/QelSignalingTestSupport.h"

namespace
{

// Feeds the saved descriptions and their mutations to CheckVuzu, the same check the fuzzer runs,
// so a finding kept in the corpus goes on being tested in an ordinary test run.
TEST(QelVuzuFuzzReplay, CorpusAndMutations)
{
    // The module has to be up before the first document is parsed. A failed start ends the test
    // here, so neither the replay nor the matching QelVuzuUninitialize runs.
    ASSERT_TRUE(QelVuzuInitialize());
    // The pieces given to the mutations. Opening and closing tags stand apart so that they can
    // land unbalanced, and the opening ones carry their required attributes so that a mutated
    // document can still get past the reader. Some reach the translation's edges: id 300 lies
    // above the payload type limit of 127, and \x80 alone is not valid UTF-8.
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
    // The check gets the bytes with their size, so a zero byte inside a document does not cut it
    // short. Text that merely fails to parse, or that the model refuses, counts as holding; a form
    // that does not settle, or a model that cannot be sent again, does not.
    ExpectCorpusHolds(
        std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Vuzu", 6, tokens, 0x5EC,
        [](const std::string& doc)
        { return vuzutest::CheckVuzu(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()); });
    QelVuzuUninitialize();
}

} // namespace
