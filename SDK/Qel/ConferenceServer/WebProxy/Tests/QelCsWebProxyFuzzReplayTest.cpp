// Replays the fuzz target's corpus (the seeds and every input the fuzzer
// ever failed on, kept in Fuzz/Corpus) through the target's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QelCsWebProxy.h"
#include "WebProxyFuzzChecks.h"

namespace
{

TEST(QelCsWebProxyFuzzReplay, SavedCorpus)
{
    ASSERT_TRUE(QelCsWebProxyInitialize());
    size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(QEL_TEST_SOURCE_DIR) + "/../Fuzz/Corpus"))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string input = bytes.str();
        webproxytest::CheckAnswers(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++count;
    }
    EXPECT_GE(count, 4u);
    QelCsWebProxyUninitialize();
}

} // namespace
