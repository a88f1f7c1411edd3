// Replays the document fuzzer's saved corpus and deterministic mutations of
// it through the fuzzer's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelVizeFuzzChecks.h"
#include "SDK/Qel/Signaling/Tests/QelSignalingTestSupport.h"
#include "SDK/Qel/Vuzu/QelVuzuInit.h"

namespace
{

// Feeds the saved corpus and its mutations to the same check the fuzzer uses, so a document that
// once broke a property is tried again in an ordinary test run. The library has to be initialized
// before the first document is read, and is shut down once the corpus is done.
TEST(QelVizeFuzzReplay, CorpusAndMutations)
{
    ASSERT_TRUE(QelVuzuInitialize());
    // Opening and closing halves are separate entries, so a mutation can leave an element open or
    // close one that never began. "\x80" is not valid UTF-8 on its own, and "]]>" may not stand
    // unescaped in XML text.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "&",
                                             "\"",
                                             "=",
                                             " ",
                                             "]]>",
                                             "&amp;",
                                             "&lt;",
                                             "\x80",
                                             ":",
                                             " x=\"1\"",
                                             "<x>",
                                             "</x>",
                                             "<command><dialogId><local>1</local></dialogId>",
                                             "</command>",
                                             "<cJoin><c>",
                                             "</c></cJoin>",
                                             "<gen id=\"1\" state=\"on\">",
                                             "</gen>",
                                             "<noti>",
                                             "<evt>",
                                             "</evt>",
                                             "<reply result=\"1\">",
                                             "</reply>",
                                             "<p>",
                                             "</p>",
                                             "<f><id>",
                                             "</id>",
                                             "<sp generation=\"3\">",
                                             "</sp>",
                                             " status=\"full\"",
                                             " version=\"5\""};
    // The check gets pointer and length, so a zero byte inside a mutated document does not cut it
    // short.
    ExpectCorpusHolds(
        std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Vize", 9, tokens, 0x30,
        [](const std::string& doc)
        { return vizetest::CheckVize(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()); });
    // Still reached when a document breaks a property, because a fatal assertion inside a helper
    // leaves only that helper.
    QelVuzuUninitialize();
}

} // namespace
