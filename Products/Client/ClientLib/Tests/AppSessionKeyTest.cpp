// The session key: uuidgen's form, the file beside it replaced whole, and
// the previous key kept when the file cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "AppSessionKey.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"

namespace
{

using qeltest::TempFolder;

// Each test gets its own temporary state folder, because gtest builds a new fixture, and its
// TempFolder, for every test. SetUp points XDG_STATE_HOME there, so the key file lands in that
// folder, and the tests compare the key held in memory with the bytes on disk. The fixture resets
// only the environment variable, so each test generates a key of its own before it reads one.
class AppSessionKeyTest : public ::testing::Test
{
  protected:
    void SetUp() override { setenv("XDG_STATE_HOME", m_state.Path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_STATE_HOME"); }
    std::string KeyFile() { return m_state.Path() + "/Zelto Desktop/logs/session.guid"; }
    // Binary mode and no trimming, so a trailing newline would show in the comparison. A file that
    // cannot be opened reads as an empty string.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    TempFolder m_state{"appsessionkey"};
};

TEST_F(AppSessionKeyTest, GeneratesUuidgenShapedKeysIntoTheStateFolder)
{
    // uuidgen's text: random (version 4, RFC 4122 variant), lower case.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    if (qeltest::HaveTool("uuidgen"))
    {
        std::string reference = qeltest::RunTool("uuidgen -r");
        // Cuts the newline uuidgen prints: 32 hex digits and 4 hyphens make 36, and regex_match
        // must match the whole string.
        reference.resize(36);
        ASSERT_TRUE(std::regex_match(reference, form)) << reference;
    }
    char path[512];
    ASSERT_TRUE(AppSessionKeyGetFilePath(path, sizeof(path)));
    EXPECT_EQ(KeyFile(), path);

    ASSERT_TRUE(AppSessionKeyGenerateKey()); // the folders are made
    const std::string first = AppSessionKeyGetCurrentKey();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_EQ(first, Read(KeyFile()));
    EXPECT_TRUE(AppSessionKeyValidateKey(first.c_str()));
    ASSERT_TRUE(AppSessionKeyGenerateKey());
    const std::string second = AppSessionKeyGetCurrentKey();
    EXPECT_NE(first, second);
    EXPECT_EQ(second, Read(KeyFile()));
    EXPECT_FALSE(AppSessionKeyValidateKey(first.c_str()));
    // One character too many, then one too few: neither a matching prefix nor a shortened key may
    // pass.
    EXPECT_FALSE(AppSessionKeyValidateKey((second + " ").c_str()));
    EXPECT_FALSE(AppSessionKeyValidateKey(second.substr(0, 35).c_str()));
    EXPECT_FALSE(AppSessionKeyValidateKey(nullptr));
    // Only the key file is left behind.
    size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(KeyFile()).parent_path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(1u, files);
}

TEST_F(AppSessionKeyTest, AReaderNeverSeesHalfAKey)
{
    // The file must exist before the reader starts, as a missing file reads as size 0 and would
    // count as bad.
    ASSERT_TRUE(AppSessionKeyGenerateKey());
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader(
        [&]
        {
            while (!done.load())
                if (Read(KeyFile()).size() != 36)
                    ++bad;
        });
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(AppSessionKeyGenerateKey());
    done.store(true);
    reader.join();
    EXPECT_EQ(0, bad.load());
}

TEST_F(AppSessionKeyTest, AFailedWriteKeepsThePreviousKey)
{
    ASSERT_TRUE(AppSessionKeyGenerateKey());
    const std::string kept = AppSessionKeyGetCurrentKey();
    // The state folder is a file: nothing can be made below it.
    const std::string blocked = m_state.Write("blocked", "x");
    // A path below a regular file fails even for root, which removed write permission would not
    // ensure.
    setenv("XDG_STATE_HOME", blocked.c_str(), 1);
    EXPECT_FALSE(AppSessionKeyGenerateKey());
    // The key in memory may change only once the file has been written.
    EXPECT_EQ(kept, AppSessionKeyGetCurrentKey());
    EXPECT_TRUE(AppSessionKeyValidateKey(kept.c_str()));
}

} // namespace
