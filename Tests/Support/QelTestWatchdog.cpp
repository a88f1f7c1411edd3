// A watchdog in every GoogleTest program: a case that runs far longer than
// any case of this tree does is taken as hung. The stacks of all the
// program's threads are printed (gdb attached for a moment) and the program
// aborts, so the run shows where it hung and goes on within minutes, where
// CTest alone would wait out the entry's whole time limit and then kill the
// program without a word.
//
// QEL_TEST_CASE_LIMIT sets the limit in seconds (0 turns the watchdog off);
// the long runs (QEL_FULL_TESTS) have none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// The slowest case of a loaded two-core run takes about a minute.
constexpr long kDefaultLimitSeconds = 180;

long LimitSeconds()
{
    if (const char* full = std::getenv("QEL_FULL_TESTS"); full && *full && std::string(full) != "0")
        return 0;
    if (const char* text = std::getenv("QEL_TEST_CASE_LIMIT"); text && *text)
        return std::strtol(text, nullptr, 10);
    return kDefaultLimitSeconds;
}

// The stacks of every thread of this process, printed by gdb on stderr.
void PrintAllStacks()
{
    // Yama's restricted ptrace lets only an ancestor attach; gdb is a child.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(getpid());
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0)
    {
        int status = 0;
        waitpid(child, &status, 0);
    }
}

class Watchdog : public testing::EmptyTestEventListener
{
  public:
    explicit Watchdog(long limitSeconds) : limit_(limitSeconds) {}

    void OnTestStart(const testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        start_ = std::chrono::steady_clock::now();
        running_ = true;
        if (!thread_.joinable())
            thread_ = std::thread([this] { Watch(); });
        changed_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        changed_.notify_all();
    }
    void OnTestProgramEnd(const testing::UnitTest&) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ended_)
        {
            if (!running_)
            {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = start_ + std::chrono::seconds(limit_);
            const auto start = start_;
            if (changed_.wait_until(lock, deadline, [&] { return ended_ || start_ != start; }))
                continue;
            if (!running_)
                continue;
            std::fprintf(stderr,
                         "\nwatchdog: %s has run for %ld s, longer than any case should: "
                         "taken as hung; the stacks of every thread follow\n",
                         name_.c_str(), limit_);
            std::fflush(stderr);
            lock.unlock();
            PrintAllStacks();
            std::fprintf(stderr, "watchdog: %s hung\n", name_.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

    const long limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    bool running_ = false;
    bool ended_ = false;
};

// Installed before main: GoogleTest's listeners can be appended before its
// initialisation, and the programs keep GoogleTest's own main.
const bool kInstalled = []
{
    const long limit = LimitSeconds();
    if (limit > 0)
        testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
    return true;
}();

} // namespace
