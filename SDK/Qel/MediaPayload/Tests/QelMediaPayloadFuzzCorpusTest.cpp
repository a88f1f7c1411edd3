// Replays the fuzzers' corpora (seeds and what fuzzing found) through the
// same entry points, so that every input ever found keeps passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "SDK/Qel/MediaPayload/Fuzz/QelRtpExtensionHeaderFuzzTargets.h"
#include "SDK/Qel/MediaPayload/Fuzz/QelUlpFecFuzzTargets.h"
#include "QelFecTestSupport.h"

namespace
{

// Feeds each corpus file whole to its fuzz entry point, one folder per target, inside the FEC
// module fixture; the return value is ignored, so an input passes unless it crashes or trips a
// check.
class QelMediaPayloadFuzzCorpus : public fectest::FecModuleTest
{
};

TEST_F(QelMediaPayloadFuzzCorpus, InputsReplay)
{
    const struct
    {
        const char* folder;
        int (*input)(const uint8_t*, size_t);
    } corpora[] = {{"ulpfec", QelUlpFecFuzzInput}, {"extheader", QelRtpExtensionHeaderFuzzInput}};
    for (const auto& corpus : corpora)
    {
        SCOPED_TRACE(corpus.folder);
        size_t count = 0;
        const std::filesystem::path root =
            std::filesystem::path(QEL_TEST_SOURCE_DIR) / "../Fuzz/Corpus" / corpus.folder;
        for (const auto& entry : std::filesystem::directory_iterator(root))
        {
            std::ifstream file(entry.path(), std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration. An
            // empty file gives size 0, and data() may then be null.
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                             std::istreambuf_iterator<char>());
            corpus.input(bytes.data(), bytes.size());
            ++count;
        }
        // Without this count, an empty folder would pass having replayed nothing.
        EXPECT_GT(count, 0u);
    }
}

} // namespace
