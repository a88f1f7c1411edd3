/*
 * Runs the QelFile calls against real files in a temporary directory that the fixture makes for
 * each test and deletes afterwards. Error messages are captured during the test, so a refusal is
 * checked twice: by its return value and by the text it logs. The cases go from the accepted mode
 * codes through delimiter-separated reading to one QelFile taken through open, write, close,
 * reopen and use while closed. The capture is cleared before a step whose messages matter, because
 * messages pile up until then.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "QelFile.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{
class FileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        ASSERT_TRUE(QelFileInitialize());
        capture.emplace("QelFile", std::vector<int>{QEL_LOG_LEVEL_ERROR});
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelfileXXXXXX";
        // mkdtemp replaces the six trailing X in place, so the pattern must be writable and dir
        // can take its value only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // The capture ends before the Os module it listens to is shut down.
        capture.reset();
        std::filesystem::remove_all(dir);
        QelOsUninitialize();
    }
    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned. Binary mode and the string's own length keep embedded NUL
        // bytes.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    bool Logged(const std::string& prefix) { return !capture->StartingWith(prefix).empty(); }

    std::optional<qeltest::LogCapture> capture; // errors
    std::string dir;
};
} // namespace

TEST_F(FileTest, ModeCodes)
{
    const std::string path = Write("modes", "x");
    for (int code = 0; code <= 16; ++code)
    {
        // The valid codes share a pattern: below 16, at least one of the two lowest bits set, and
        // bit 4 only together with bit 2. So 6 and 14 pass, while 5, 8 and 13 fail.
        const bool valid = code == 1 || code == 2 || code == 3 || code == 6 || code == 7 ||
                           code == 9 || code == 10 || code == 11 || code == 14 || code == 15;
        QelFile f;
        // Without this, a message left by an earlier rejected code would count against a valid
        // one.
        capture->Clear();
        EXPECT_EQ(QelFileConstruct(&f, path.c_str(), code) != nullptr, valid) << code;
        EXPECT_EQ(Logged("Error opening file " + path + ": "), !valid) << code;
        QelFileDestruct(&f);
    }
    QelFile f;
    // Code 1 is valid but does not create the file, so the failure comes from the system and its
    // reason ends the message.
    EXPECT_EQ(QelFileConstruct(&f, (dir + "/missing/file").c_str(), 1), nullptr);
    EXPECT_TRUE(Logged("Error opening file " + dir + "/missing/file: No such file or directory"));
}

TEST_F(FileTest, LinesUpToADelimiter)
{
    struct
    {
        std::string content;
        // The size given to the read counts the terminating NUL: with 4, "abcdefghij" comes back
        // as "abc". The rest of that line is dropped, as the next read returns "k".
        size_t size;
        bool keep;
        std::vector<const char*> lines; // then NULL
    } cases[] = {
        {"ab\ncd", 16, false, {"ab", "cd"}}, // the last line has no delimiter
        {"ab\ncd\n", 16, false, {"ab", "cd"}},
        {"ab\ncd\n", 16, true, {"ab\n", "cd\n"}},
        {"abcdefghij\nk", 4, false, {"abc", "k"}},
        {"abc\n", 4, true, {"abc"}}, // no room for the kept delimiter
        {"ab\n", 4, true, {"ab\n"}},
        {std::string("a\0b", 3), 8, false, {"a", "b"}},
        {"a;b,c", 8, false, {"a", "b", "c"}},
        {"", 8, false, {}},
        {"\n", 8, false, {""}},
    };
    for (const auto& c : cases)
    {
        const std::string path = Write("lines", c.content);
        QelFile f;
        ASSERT_NE(QelFileConstruct(&f, path.c_str(), 9), nullptr);
        char buffer[16];
        for (const char* line : c.lines)
        {
            const char* got = QelFileReadCStr(&f, buffer, c.size, "\n;,", c.keep);
            ASSERT_NE(got, nullptr) << line;
            EXPECT_STREQ(got, line);
        }
        // After the listed lines the read must give NULL. For "abc\n" with size 4 this also shows
        // that the delimiter which did not fit was consumed and does not come back as an empty
        // line.
        EXPECT_EQ(QelFileReadCStr(&f, buffer, c.size, "\n;,", c.keep), nullptr);
        QelFileDestruct(&f);
    }
}

TEST_F(FileTest, ReadWritePositionSizeAndFlush)
{
    const std::string path = dir + "/rw";
    QelFile f;
    QelFileConstructDefault(&f);
    ASSERT_TRUE(QelFileOpen(&f, path.c_str(), 10));
    EXPECT_FALSE(QelFileOpen(&f, path.c_str(), 1)); // keeps the first stream
    EXPECT_EQ(QelFileWrite(&f, "hello ", 6), 6u);
    EXPECT_EQ(QelFilePrintf(&f, "%d-%s", 42, "x"), 4);
    EXPECT_TRUE(QelFileFlush(&f));
    EXPECT_EQ(QelFileWrite(&f, "!", 1), 1u); // still writable after a flush
    // 6 bytes, then the 4 of "42-x", then 1 make 11.
    EXPECT_EQ(QelFileGetPosition(&f), 11);
    EXPECT_TRUE(QelFileClose(&f));

    ASSERT_TRUE(QelFileOpen(&f, path.c_str(), 9));
    EXPECT_TRUE(QelFileSetPosition(&f, 6));
    EXPECT_EQ(QelFileGetSize(&f), 11);
    EXPECT_EQ(QelFileGetPosition(&f), 6); // the size query leaves it
    char buffer[16] = {};
    // From position 6 only 11 - 6 = 5 bytes are left. The short read is what sets the end-of-file
    // state checked below, and the zeroed buffer terminates the text.
    EXPECT_EQ(QelFileRead(&f, buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "42-x!");
    EXPECT_TRUE(QelFileAtEof(&f));
    capture->Clear();
    EXPECT_FALSE(QelFileSetPosition(&f, -1));
    EXPECT_TRUE(Logged("Attempt to set position of file "));
    EXPECT_NE(capture->Messages().back().find("to invalid pos -1"), std::string::npos);

    EXPECT_TRUE(QelFileClose(&f));
    capture->Clear();
    EXPECT_FALSE(QelFileClose(&f));
    EXPECT_TRUE(capture->Lines().empty()); // closing a closed file says nothing
    EXPECT_FALSE(QelFileAtEof(&f));
    EXPECT_EQ(QelFileGetSize(&f), 0);
    EXPECT_FALSE(QelFileFlush(&f));
    EXPECT_EQ(QelFileRead(&f, buffer, 1), 0u);
    EXPECT_EQ(QelFileReadCStr(&f, buffer, 4, "\n", false), nullptr);
    EXPECT_EQ(QelFileWrite(&f, "x", 1), 0u);
    EXPECT_EQ(QelFilePrintf(&f, "x"), 0);
    EXPECT_EQ(QelFileGetPosition(&f), -1);
    EXPECT_FALSE(QelFileSetPosition(&f, 0));
    // These messages all come from the calls since the last Clear, so that block must stay free of
    // another one.
    EXPECT_TRUE(Logged("Attempt to read from closed file "));
    EXPECT_TRUE(Logged("Attempt to write to closed file "));
    EXPECT_TRUE(Logged("Attempt to get position of closed file "));
    EXPECT_TRUE(Logged("Attempt to set position of closed file "));

    // Opened again so that the refusal below is due to the zero size and not to a closed file.
    ASSERT_TRUE(QelFileOpen(&f, path.c_str(), 1));
    EXPECT_EQ(QelFileReadCStr(&f, buffer, 0, "\n", false), nullptr);
    EXPECT_TRUE(Logged("A string of size 0 is invalid"));
    QelFileDestruct(&f);

    EXPECT_EQ(QelFileGetStdout()->stream, stdout);
    EXPECT_EQ(QelFileGetStderr()->stream, stderr);
    EXPECT_EQ(QelFileGetStdin()->stream, stdin);
}
