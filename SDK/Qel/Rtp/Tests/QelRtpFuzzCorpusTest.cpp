// Replays the fuzzers' corpora (seeds and what fuzzing found) through the
// same entry points, so that every input ever found keeps passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Rtp/Fuzz/QelRtpFuzzTargets.h"

namespace
{

size_t Replay(const char* folder, int (*target)(const uint8_t*, size_t))
{
    size_t count = 0;
    const std::filesystem::path root =
        std::filesystem::path(QEL_TEST_SOURCE_DIR) / "../Fuzz/Corpus" / folder;
    for (const auto& entry : std::filesystem::directory_iterator(root))
    {
        std::ifstream file(entry.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        target(bytes.data(), bytes.size());
        ++count;
    }
    return count;
}

class QelRtpFuzzCorpus : public QelRtpModuleTest
{
};

TEST_F(QelRtpFuzzCorpus, HeaderInputsReplay)
{
    EXPECT_GT(Replay("header", QelRtpFuzzHeaderFromBuf), 0u);
}

TEST_F(QelRtpFuzzCorpus, RtcpInputsReplay)
{
    EXPECT_GT(Replay("rtcp", QelRtpFuzzRtcpParse), 0u);
}

} // namespace
