// Every input kept in the fuzz corpus, replayed through the same driver as
// the fuzz target: the seeds and each crash once it is fixed.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "SvcDecoderTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"

using namespace svcdectest;

class FuzzReplay : public DecoderFixture
{
};

TEST_F(FuzzReplay, CorpusInputsRunClean)
{
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        FillSsei(&TheScript().ssei, 2, 3);
        TheScript().haveSsei = true;
    }
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    const std::filesystem::path corpus =
        std::filesystem::path(QEL_TEST_SOURCE_DIR).parent_path() / "Fuzz" / "Corpus";
    size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes data((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(RunPacketRecords(data.data(), data.size())) << entry.path();
        inputs++;
    }
    QelTimeClearManualMonotonicTimeForTesting();
    EXPECT_GE(inputs, 2u);
}
