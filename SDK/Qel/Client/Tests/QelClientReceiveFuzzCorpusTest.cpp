// Every input of the receive-path fuzz corpus (the seeds and what fuzzing
// found) replays through the fuzz entry point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "QelClientInit.h"
#include "SDK/Qel/Client/Fuzz/QelClientReceiveFuzzTargets.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Feeds each regular file found under the corpus directory to the fuzz entry point and expects 0
// back. One world, created after the client is initialized and destroyed before it is
// uninitialized, serves the whole run. The directory iterator gives files in no specified order.
// Outside the network namespace the test passes without replaying anything.
TEST(ClientReceiveFuzzCorpus, InputsReplay)
{
    if (!qeltest::InNetworkNamespace())
        return;
    ASSERT_TRUE(QelClientInitialize());
    QelClientReceiveFuzzWorld* world = QelClientReceiveFuzzWorldCreate();
    ASSERT_NE(nullptr, world);
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::string(QEL_TEST_SOURCE_DIR) + "/../Fuzz/Corpus"))
    {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(0, QelClientReceiveFuzzInput(world, data.data(), data.size()));
        ++replayed;
    }
    // Without this, an empty corpus directory would pass with nothing replayed.
    EXPECT_GE(replayed, 5u);
    QelClientReceiveFuzzWorldDestroy(world);
    QelClientUninitialize();
}

} // namespace
