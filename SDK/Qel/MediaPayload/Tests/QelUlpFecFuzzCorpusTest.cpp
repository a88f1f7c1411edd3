// Replays the FEC fuzzer's corpus (seeds and what fuzzing found) through the
// same entry point, so that every input ever found keeps passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "SDK/Qel/MediaPayload/Fuzz/QelUlpFecFuzzTargets.h"
#include "QelFecTestSupport.h"

namespace
{

class QelUlpFecFuzzCorpus : public fectest::FecModuleTest
{
};

TEST_F(QelUlpFecFuzzCorpus, InputsReplay)
{
    size_t count = 0;
    const std::filesystem::path root =
        std::filesystem::path(QEL_TEST_SOURCE_DIR) / "../Fuzz/Corpus/ulpfec";
    for (const auto& entry : std::filesystem::directory_iterator(root))
    {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
        QelUlpFecFuzzInput(bytes.data(), bytes.size());
        ++count;
    }
    EXPECT_GT(count, 0u);
}

} // namespace
