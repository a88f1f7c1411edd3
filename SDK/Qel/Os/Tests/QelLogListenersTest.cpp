// The console and rotating file listeners, and whole lines under concurrency.
#include "QelLogListeners.h"

#include "QelInit.h"
#include "QelLogInternal.h"
#include "QelThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "QelOsTesting.h"

namespace
{

// A file that can't be opened reads as an empty string, so a missing log shows up as a text
// mismatch in the caller.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A wall time on 2025-03-07 in local time.
QelTime LocalWall(int hour, int minute, int second, int ms = 0)
{
    // struct tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. With
    // tm_isdst at -1, mktime works out daylight saving itself, and a formatted local time gives
    // back the same hour in whatever zone the test runs.
    struct tm tm = {};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<QelTime>(mktime(&tm)) * 1000000000LL + ms * 1000000LL;
}

// FixedWall is handed over as a plain function and takes no arguments, so the time it returns has
// to live outside it. Set this before installing the clock.
std::atomic<QelTime> g_fixedWall{0};
QelTime FixedWall()
{
    return g_fixedWall.load();
}

// Gives each test its own empty temporary directory, a registered category and a limit of five log
// files. Tests create listeners themselves and must take them down before TearDown removes the
// directory.
class LogListenersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        category = QelLogRegisterCategory("LogFileTest", "file listener tests");
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qellogXXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated
        // copy. The name it made is read back from the same buffer.
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr) << templ;
        dir = buffer.data();
        AppFileLogSetMaxLogFiles(5);
    }
    void TearDown() override
    {
        // The clock, the file limit and the console switch belong to no single listener, so a
        // value left behind would carry over into the next test.
        QelLogSetFileWallClockForTesting(nullptr);
        AppFileLogSetMaxLogFiles(5);
        AppConsoleDisable();
        // rmdir removes only an empty directory, so the files have to go first.
        for (const std::string& name : List())
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
        QelOsUninitialize();
    }

    // Returns the names without the directory, leaving out those that start with a dot. The order
    // is by character and not by age or number: "_10.log" comes before "_8.log".
    std::vector<std::string> List(const std::string& prefix = "")
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str()))
        {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' &&
                    std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Constructs, registers and selects everything at every level.
    void Start(AppFileLogListener* listener, int32_t maxSize)
    {
        // ASSERT macros return from the function they stand in without a value, which is why this
        // helper returns void.
        ASSERT_NE(AppFileLogListenerConstruct(listener, dir.c_str(), "Test_", maxSize, nullptr),
                  nullptr);
        ASSERT_TRUE(QelLogListenerSetLevelsAndCategoriesFromString(
            AppFileLogListenerGetListener(listener), "all", false));
        ASSERT_TRUE(QelLogRegisterListener(AppFileLogListenerGetListener(listener)));
    }
    void Stop(AppFileLogListener* listener)
    {
        // Unregistered before it is destructed, so no record is handed to a listener that is gone.
        // The file ends with its END marker only after this, so tests read the contents after
        // Stop.
        EXPECT_TRUE(QelLogUnregisterListener(AppFileLogListenerGetListener(listener)));
        AppFileLogListenerDestruct(listener);
    }
    // The getter takes no listener, so tests call this before they destruct the one file listener
    // they have made.
    std::string CurrentPath()
    {
        char path[APP_FILE_LOG_PATH_MAX + 1];
        AppFileLogListenerGetLogFilePath(path, sizeof(path));
        return path;
    }

    QelLogCategory category = 0;
    std::string dir;
};

TEST_F(LogListenersTest, FileLinesUseShortLevelsAndEndWithTheEndMarker)
{
    AppFileLogListener listener;
    Start(&listener, -1);
    std::string path = CurrentPath();
    EXPECT_TRUE(std::regex_match(path, std::regex(dir + "/Test_\\d{8}_\\d{6}\\.log"))) << path;

    QelLogDo_(QEL_LOG_LEVEL_WARNING, category, "src/file.cpp", 17, "DoIt", "careful");
    // An empty function or file name is printed as a placeholder. At this level the text follows
    // the bracketed origin instead of coming before it.
    QelLogDo_(QEL_LOG_LEVEL_SENT, category, "", 0, "", "payload");
    AppFileLogListenerSetMessageOnly(&listener, true);
    EXPECT_TRUE(AppFileLogListenerGetMessageOnly(&listener));
    QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", "bare");
    // With message-only on, an empty message leaves no trace, not even a newline: the expected
    // text goes straight from "bare" to the END marker.
    QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", "");
    Stop(&listener);

    std::string text = ReadFile(path);
    // The message column has a fixed width: "careful" takes 7 characters, then 49 spaces and one
    // more, so the bracket starts 57 characters after the message does. regex_match must cover the
    // whole file, so an extra line fails too.
    std::regex expected(
        "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} WARN  LogFileTest   careful {49} "
        "\\[ \\[System thread\\], DoIt, src/file\\.cpp:17 \\]\n"
        "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} SENT  LogFileTest   "
        "\\[ \\[System thread\\], <unknown func>, <unknown file>:0 \\] payload\n"
        "bare\n"
        "### END ###");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogListenersTest, ConsolePrintsOnlyWhileEnabled)
{
    AppConsoleLogListener console;
    ASSERT_EQ(AppConsoleLogListenerConstruct(&console, nullptr), &console);
    ASSERT_TRUE(QelLogListenerSetLevelsAndCategoriesFromString(&console, "all", false));
    ASSERT_TRUE(QelLogRegisterListener(&console));

    testing::internal::CaptureStdout();
    // The listener is already registered for everything, so only the console switch can hold this
    // record back. The two direct print calls obey the same switch.
    QelLogDo_(QEL_LOG_LEVEL_WARNING, category, "f.cpp", 3, "Fn", "hidden");
    ConsoleMsg("hidden %d\n", 1);
    ConsoleRaw("hidden");
    AppConsoleEnable();
    QelLogDo_(QEL_LOG_LEVEL_WARNING, category, "f.cpp", 3, "Fn", "shown");
    QelLogDo_(QEL_LOG_LEVEL_RECEIVED, category, "f.cpp", 4, "Fn", "data");
    ConsoleMsg("raw %d\n", 2);
    std::string out = testing::internal::GetCapturedStdout();
    AppConsoleDisable();

    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // The level is spelled out here, WARNING where the file has WARN, but the message column is as
    // wide: 5 characters of "shown", 51 spaces and one more again make 57.
    std::regex expected(
        "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} WARNING LogFileTest   shown {51} "
        "\\[ \\[System thread\\], Fn, f\\.cpp:3 \\]\n"
        "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} RECEIVED LogFileTest   "
        "\\[ \\[System thread\\], Fn, f\\.cpp:4\\] data\n"
        "raw 2\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;

    EXPECT_TRUE(QelLogUnregisterListener(&console));
    AppConsoleLogListenerDestruct(&console);
}

TEST_F(LogListenersTest, RotationEndsTheFileWithTheMarkerAndGoesOnInANewOne)
{
    // File names carry the time to the second. Freezing the clock makes them predictable and makes
    // the rotated file want the name that is already taken.
    g_fixedWall = LocalWall(14, 5, 9);
    QelLogSetFileWallClockForTesting(FixedWall);
    AppFileLogListener listener;
    Start(&listener, 100);
    std::string first = CurrentPath();
    AppFileLogListenerSetMessageOnly(&listener, true);

    std::string line(60, 'a');
    QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", line.c_str()); // 61 bytes: stays
    EXPECT_EQ(CurrentPath(), first);
    // The size is checked after the write: 61 bytes plus 51 make 112, over the limit of 100, so
    // this line still lands in the old file and only the next record goes to the new one.
    std::string second(50, 'b');
    QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", second.c_str()); // 112: rotates
    QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", "next");
    std::string next = CurrentPath();
    Stop(&listener);

    EXPECT_EQ(first, dir + "/Test_20250307_140509.log");
    // Same second: the new file must not replace the old one.
    EXPECT_EQ(next, dir + "/Test_20250307_140509_1.log");
    EXPECT_EQ(ReadFile(first), line + "\n" + second + "\n### MOVED TO NEW LOG ###");
    EXPECT_EQ(ReadFile(next), "next\n### END ###");
}

TEST_F(LogListenersTest, NegativeMaximumNeverRotates)
{
    AppFileLogListener listener;
    Start(&listener, -1);
    EXPECT_EQ(AppFileLogListenerGetMaxSize(&listener), -1);
    std::string path = CurrentPath();
    // Twenty messages of 200 characters come to more than 4000 bytes, and no rotation may follow
    // from them.
    std::string text(200, 'x');
    for (int i = 0; i < 20; ++i)
        QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", text.c_str());
    EXPECT_EQ(CurrentPath(), path);
    // The new limit applies to the file already open. It is far larger than 10 bytes by now, so
    // one more record is enough to move on.
    EXPECT_TRUE(AppFileLogListenerSetMaxSize(&listener, 10));
    QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", "rotate now");
    EXPECT_NE(CurrentPath(), path);
    Stop(&listener);
}

// Many rotations within one second: every name is new, nothing is
// truncated, and cleanup keeps the five newest files (also past "_9").
TEST_F(LogListenersTest, RotationsWithinOneSecondLoseNothingAndKeepTheFiveNewest)
{
    g_fixedWall = LocalWall(23, 59, 59);
    QelLogSetFileWallClockForTesting(FixedWall);
    // Two files the cleanup must leave alone, old as their dates are: one has another prefix, the
    // other has the prefix but an S where the date should start.
    WriteFile(dir + "/Other_20000101_000000.log", "other");
    WriteFile(dir + "/Test_S20000101_000000.log", "kept");

    AppFileLogListener listener;
    // With a maximum of 0 each record fills its file and causes a rotation. Record 0 goes to the
    // name without a suffix and record i to "_i", so after twelve records the open file is "_12"
    // and has no record in it.
    Start(&listener, 0);
    AppFileLogListenerSetMessageOnly(&listener, true);
    for (int i = 0; i < 12; ++i)
    {
        std::string message = "record " + std::to_string(i);
        QelLogDo_(QEL_LOG_LEVEL_INFO, category, "f", 1, "fn", message.c_str());
    }
    std::string current = CurrentPath();
    Stop(&listener);

    EXPECT_EQ(current, dir + "/Test_20250307_235959_12.log");
    std::vector<std::string> expected = {
        "Test_20250307_235959_10.log", "Test_20250307_235959_11.log", "Test_20250307_235959_12.log",
        "Test_20250307_235959_8.log",  "Test_20250307_235959_9.log",
    };
    // The prefix "Test_2" keeps the S file out of the list. The expected names are in character
    // order, which is why 10, 11 and 12 stand before 8 and 9.
    EXPECT_EQ(List("Test_2"), expected);
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(ReadFile(dir + "/Test_20250307_235959_" + std::to_string(i) + ".log"),
                  "record " + std::to_string(i) + "\n### MOVED TO NEW LOG ###");
    EXPECT_EQ(ReadFile(dir + "/Test_20250307_235959_12.log"), "### END ###");
    EXPECT_EQ(ReadFile(dir + "/Other_20000101_000000.log"), "other");
    EXPECT_EQ(ReadFile(dir + "/Test_S20000101_000000.log"), "kept");
}

TEST_F(LogListenersTest, NewFileDeletesTheOldestSoThatFiveRemain)
{
    // Seven old files and the new one make eight, so the three oldest, days 1 to 3, must go. That
    // leaves days 4 to 7 at indexes 0 to 3 and the current file last.
    for (int day = 1; day <= 7; ++day)
        WriteFile(dir + "/Test_2024010" + std::to_string(day) + "_120000.log", "old");
    WriteFile(dir + "/Test_S20240101_000000.log", "not ours");
    WriteFile(dir + "/Tes_20240101_000000.log", "other prefix");

    AppFileLogListener listener;
    // The listener is never registered here: constructing it is enough to create the file and run
    // the cleanup.
    ASSERT_NE(AppFileLogListenerConstruct(&listener, dir.c_str(), "Test_", -1, nullptr), nullptr);
    std::string current = CurrentPath();
    AppFileLogListenerDestruct(&listener);

    std::vector<std::string> left = List("Test_2");
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(left[0], "Test_20240104_120000.log");
    EXPECT_EQ(left[3], "Test_20240107_120000.log");
    EXPECT_EQ(dir + "/" + left[4], current);
    EXPECT_EQ(List("Test_S").size(), 1u);
    EXPECT_EQ(List("Tes_").size(), 1u);

    AppFileLogSetMaxLogFiles(2); // from the next new file on
    ASSERT_NE(AppFileLogListenerConstruct(&listener, dir.c_str(), "Test_", -1, nullptr), nullptr);
    AppFileLogListenerDestruct(&listener);
    EXPECT_EQ(List("Test_2").size(), 2u);
}

TEST_F(LogListenersTest, DirectoryGetsItsSlashAndAMissingDirectoryFails)
{
    AppFileLogListener listener;
    ASSERT_NE(AppFileLogListenerConstruct(&listener, dir.c_str(), "Test_", -1, nullptr), nullptr);
    char path[APP_FILE_LOG_PATH_MAX + 1];
    AppFileLogListenerGetLogDirPath(path, sizeof(path));
    EXPECT_EQ(std::string(path), dir + "/");
    // Room for three characters and the terminator, so a path that is too long comes back cut
    // short and still terminated.
    char small[4];
    AppFileLogListenerGetLogFilePath(small, sizeof(small));
    EXPECT_EQ(std::string(small), dir.substr(0, 3));
    AppFileLogListenerDestruct(&listener);

    // The error text goes through the console switch, so without this the captured output would be
    // empty. TearDown turns it off again.
    AppConsoleEnable();
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        AppFileLogListenerConstruct(&listener, (dir + "/missing").c_str(), "Test_", -1, nullptr),
        nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Error in AppFileLogListenerLogFilesCleanup(): getFileList() returned QEL_FALSE");
}

TEST_F(LogListenersTest, EmptyDirectorySkipsCleanupAndUsesTheWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process. Between here and the chdir back there is
    // no ASSERT, since an early return would leave later tests in a directory that TearDown
    // deletes. The results are stored and checked afterwards.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    AppConsoleEnable();
    testing::internal::CaptureStdout();
    AppFileLogListener listener;
    AppFileLogListener* made = AppFileLogListenerConstruct(&listener, "", "Test_", -1, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string current = CurrentPath();
    if (made)
        AppFileLogListenerDestruct(&listener);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(made, nullptr);
    // The same message as for a missing directory, but here it is not fatal: the listener is still
    // made, and its path has no directory part.
    EXPECT_EQ(out,
              "Error in AppFileLogListenerLogFilesCleanup(): getFileList() returned QEL_FALSE");
    EXPECT_TRUE(std::regex_match(current, std::regex("Test_\\d{8}_\\d{6}\\.log"))) << current;
    EXPECT_EQ(List("Test_2").size(), 1u);
}

// Eight threads log at once: every line arrives whole, none interleaved,
// and each thread's records keep their order.
TEST_F(LogListenersTest, EightThreadsProduceWholeLines)
{
    AppFileLogListener listener;
    Start(&listener, -1);
    std::string path = CurrentPath();
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;

    // The thread function is a lambda without captures, so what it needs travels through the user
    // pointer. The array must outlive the threads, which the joins below ensure.
    struct Worker
    {
        QelThread thread;
        int index;
        QelLogCategory category;
    };
    Worker workers[kThreads];
    for (int t = 0; t < kThreads; ++t)
    {
        workers[t].index = t;
        workers[t].category = category;
        char name[32];
        std::snprintf(name, sizeof(name), "LogWorker%d", t);
        ASSERT_NE(QelThreadConstruct(
                      &workers[t].thread, name, QelThreadGetPriorityMax(), 0,
                      [](QelThread*, void* user) -> void*
                      {
                          auto* w = static_cast<Worker*>(user);
                          for (int i = 0; i < kRecords; ++i)
                              QEL_LOG_INFO(w->category, "thread %d record %d %s", w->index, i,
                                           "payload-payload-payload-payload-payload-payload");
                          return nullptr;
                      },
                      &workers[t]),
                  nullptr);
    }
    // All threads are constructed before the first one starts, so setup work does not spread out
    // their start times and their records have a better chance to overlap.
    for (Worker& w : workers)
        ASSERT_TRUE(QelThreadStart(&w.thread));
    for (Worker& w : workers)
    {
        // Joining comes before Stop, so all the records have been logged by the time the listener
        // is unregistered.
        QelThreadJoin(&w.thread);
        QelThreadDestruct(&w.thread);
    }
    Stop(&listener);

    std::istringstream in(ReadFile(path));
    // The groups are the thread number in the message, the record number and the digit in the
    // thread's name. The message is at least 65 characters (18 plus a payload of 47), wider than
    // the padded column, so a single space precedes the bracket.
    std::regex pattern("\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INFO  LogFileTest   thread "
                       "(\\d) record (\\d+) "
                       "payload-payload-payload-payload-payload-payload \\[ LogWorker(\\d), [^,]+, "
                       "[^:]+:\\d+ \\]");
    // The record number expected next from each thread. A lost, repeated or reordered record
    // breaks the count at that point.
    int next[kThreads] = {};
    std::string line;
    int lines = 0;
    while (std::getline(in, line))
    {
        if (line == "### END ###")
            break;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[3]), t);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        ++lines;
    }
    // The per-thread check can't notice records missing from the end, so the total of 8 * 300 =
    // 2400 lines is checked as well.
    EXPECT_EQ(lines, kThreads * kRecords);
}

} // namespace
