// Replays the document fuzzer's saved corpus and deterministic mutations of
// it through the fuzzer's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelRavuFuzzChecks.h"
#include "QelRavuInit.h"
#include "SDK/Qel/Signaling/Tests/QelSignalingTestSupport.h"

namespace
{

// The corpus holds raw fuzzer inputs, so the first byte of each document still chooses between
// commands and replies here, just as it does under the fuzzer.
TEST(QelRavuFuzzReplay, CorpusAndMutations)
{
    // ASSERT_TRUE leaves the test at once on failure, so neither the replay nor the matching
    // uninitialize at the end runs without a successful initialize.
    ASSERT_TRUE(QelRavuInitialize());
    // Opening and closing tags are separate entries, so a mutation can leave an element unclosed
    // or close one that was never opened. "\x80" is a UTF-8 continuation byte with no lead byte,
    // so text holding it alone is malformed.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "\"",
                                             "=",
                                             " ",
                                             "&amp;",
                                             "&lt;",
                                             "\x80",
                                             ":",
                                             " x=\"1\"",
                                             "<x>",
                                             "</x>",
                                             "<command><dialogId><local>1</local></dialogId>",
                                             "</command>",
                                             "<sInit><dt>",
                                             "</dt></sInit>",
                                             "<caps>",
                                             "</caps>",
                                             "<genCmd protocol=\"VIZE\"><cnt>",
                                             "</cnt></genCmd>",
                                             "<reply result=\"200\">",
                                             "</reply>",
                                             "<subAck><dur>",
                                             "</dur></subAck>",
                                             "<verMis id=\"a\" "
                                             "currentVersion=\"2\">",
                                             "</verMis>",
                                             " version=\"1\"",
                                             "<id><n>",
                                             "</n></id>"};
    // The lambda passes doc.size() rather than relying on a terminator, so a document with
    // embedded zero bytes reaches CheckRavu whole. The cast only changes the pointer type; the
    // bytes stay owned by doc for the length of the call.
    ExpectCorpusHolds(
        std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Ravu", 6, tokens, 0x52,
        [](const std::string& doc)
        { return ravutest::CheckRavu(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()); });
    QelRavuUninitialize();
}

} // namespace
