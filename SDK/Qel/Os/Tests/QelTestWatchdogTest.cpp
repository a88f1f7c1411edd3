// The hang watchdog every test program carries: a case that runs past the
// limit prints the stacks of the program's threads and aborts the program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace
{

// Run only by the case below, in a program of its own.
TEST(TestWatchdog, DISABLED_SleepsPastTheLimit)
{
    std::this_thread::sleep_for(std::chrono::seconds(20));
}

TEST(TestWatchdog, AHungCaseIsAbortedWithEveryThreadsStack)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string("QEL_FULL_TESTS= QEL_TEST_CASE_LIMIT=1 ") + self +
                                " --gtest_also_run_disabled_tests"
                                " --gtest_filter=TestWatchdog.DISABLED_SleepsPastTheLimit 2>&1";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(std::string::npos,
              output.find("watchdog: TestWatchdog.DISABLED_SleepsPastTheLimit has run for 1 s"))
        << output;
    EXPECT_NE(std::string::npos, output.find("DISABLED_SleepsPastTheLimit_Test::TestBody"))
        << "no stack of the hung case:\n"
        << output;
    EXPECT_EQ(std::string::npos, output.find("[       OK ]")) << output;
}

} // namespace
