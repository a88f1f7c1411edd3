// Replays the presence parser's saved corpus and deterministic mutations of
// it through the fuzzer's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelPresenceFuzzChecks.h"
#include "QelSignalingTestSupport.h"

namespace
{

// Mutated documents need not be well formed: CheckPresence also returns true for input that the
// parser rejects, provided the round trip check holds.
TEST(QelPresenceFuzzReplay, CorpusAndMutations)
{
    // Fragments for building mutations. Single delimiters break the syntax, whole tags move or
    // repeat elements, and the rest aims at special paths: an entity, the two ends of a CDATA
    // section, a hexadecimal priority, and the byte 0x80, which is not valid UTF-8 on its own.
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
    // The callback passes pointer and size, so a zero byte inside a document reaches the parser
    // instead of cutting the input short.
    ExpectCorpusHolds(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Presence", 4, tokens, 0x9E5,
                      [](const std::string& doc) {
                          return signalingtest::CheckPresence(
                              reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
                      });
}

} // namespace
