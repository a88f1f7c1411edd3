#pragma once
// Shared helpers of the transport tests: running a test in a private
// network namespace, running shell commands, and capturing log records.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace qeltest
{

// Runs a shell command; returns its standard output (and sets *status).
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        if (status)
            *status = -1;
        return output;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    int result = pclose(pipe);
    if (status)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// Runs a shell command that must succeed.
inline void Run(const std::string& command)
{
    int status = 0;
    std::string output = Shell(command + " 2>&1", &status);
    ASSERT_EQ(0, status) << command << ": " << output;
}

// This process's environment with the NAME=value settings in place of (or
// beside) its own: for a child's exec, made before the fork (the child of a
// process with threads must not allocate).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& setting : settings)
            replaced = replaced || setting.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

// The NULL-terminated array of C strings that exec takes, pointing into
// `strings` (which must outlive it): made before a fork, as the rest.
inline std::vector<char*> ExecArray(const std::vector<std::string>& strings)
{
    std::vector<char*> array;
    for (const std::string& s : strings)
        array.push_back(const_cast<char*>(s.c_str()));
    array.push_back(nullptr);
    return array;
}

// In a forked child: asks for `signal` when the thread that forked it ends,
// and says whether that parent (`parent`, its process id taken before the
// fork) is still there, so that nothing a killed test started outlives it.
// Allocates nothing.
inline bool EndsWithParent(pid_t parent, int signal)
{
    return prctl(PR_SET_PDEATHSIG, signal) == 0 && getppid() == parent;
}

// Runs the current test again, alone, in a new network and mount namespace
// (unshare -n -m) with the loopback interface up. Returns true inside that
// namespace, where the caller runs the test's body; returns false in the
// outer process once the inner run has ended (its failures fail this test).
inline bool InNetworkNamespace()
{
    if (std::getenv("QEL_TEST_IN_NETNS"))
    {
        Run("ip link set lo up");
        return true;
    }
    if (geteuid() != 0)
    {
        ADD_FAILURE() << "network namespace tests need root (CI runs as root)";
        return false;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
    {
        ADD_FAILURE() << "cannot find the test program";
        return false;
    }
    self[length] = '\0';
    // Everything the child needs is made before the fork: the child of a
    // process with threads must not allocate (a lock another thread held at
    // the fork, the allocator's own, stays taken in it for ever).
    const std::vector<std::string> environment = EnvironmentWith({"QEL_TEST_IN_NETNS=1"});
    std::vector<char*> envp = ExecArray(environment);
    // The filter names this one test; a disabled test asked for by name
    // must run inside too, not match nothing and pass.
    const char* argv[] = {"unshare", "--net",        "--mount",
                          self,      filter.c_str(), "--gtest_also_run_disabled_tests",
                          nullptr};
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
    {
        // The run ends with this process: should it abort (the hang
        // watchdog), the rerun would otherwise go on holding the test's
        // output open.
        if (!EndsWithParent(parent, SIGKILL))
            _exit(127);
        execvpe("unshare", const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run inside the network namespace failed (its output is above)";
    return false;
}

} // namespace qeltest
