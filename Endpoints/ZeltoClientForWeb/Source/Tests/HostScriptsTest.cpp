// The package step the scripts share (scripts/packages.sh), run with
// recording stand-ins for dpkg-query and apt-get on the PATH: nothing is
// installed for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

const std::string kScripts = std::string(QEL_TEST_SOURCE_DIR) + "/../../../../scripts";

class PackagesScript : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char path[] = "/tmp/zcfwscriptsXXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir_ = path;
        std::filesystem::create_directory(dir_ + "/bin");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A command on the PATH that appends its arguments to <name>.calls and
    // then runs `body`.
    void Fake(const std::string& name, const std::string& body)
    {
        const std::string path = dir_ + "/bin/" + name;
        std::ofstream(path) << "#!/bin/bash\necho \"$*\" >> '" << dir_ << "/" << name << ".calls'\n"
                            << body << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string Calls(const std::string& name)
    {
        std::ifstream in(dir_ + "/" + name + ".calls");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int Run(const std::string& commands)
    {
        std::ofstream(dir_ + "/run.sh")
            << "set -e\nPATH='" << dir_ << "/bin':\"$PATH\"\n. '" << kScripts << "/packages.sh'\n"
            << commands << "\n";
        const std::string command = "bash '" + dir_ + "/run.sh' >/dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    size_t CallCount(const std::string& name)
    {
        const std::string calls = Calls(name);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n'));
    }

    std::string dir_;
};

// Another apt holding the dpkg lock makes apt wait for it, not fail at once.
TEST_F(PackagesScript, AptWaitsForTheLockOfAnotherApt)
{
    Fake("dpkg-query", "exit 1"); // nothing installed
    Fake("apt-get", "exit 0");
    Fake("sudo", "exec \"$@\"");
    ASSERT_EQ(0, Run("qel_install_packages"));
    const std::string calls = Calls("apt-get");
    ASSERT_NE(calls.find("update"), std::string::npos) << calls;
    ASSERT_NE(calls.find("install"), std::string::npos) << calls;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find("-o DPkg::Lock::Timeout=600"), std::string::npos) << line;
}

// With the list unchanged since the last check, nothing is queried again.
TEST_F(PackagesScript, PackagesAreCheckedOncePerChangeOfTheList)
{
    // Everything asked about is installed.
    Fake("dpkg-query", "shift 2; for p in \"$@\"; do echo \"$p install ok installed\"; done");
    Fake("apt-get", "exit 1");
    const std::string stamp = "'" + dir_ + "/build'";
    ASSERT_EQ(0, Run("qel_install_packages_once " + stamp));
    ASSERT_EQ(0, Run("qel_install_packages_once " + stamp));
    EXPECT_EQ(1u, CallCount("dpkg-query"));
    // A package more is a new list.
    ASSERT_EQ(0, Run("qel_install_packages_once " + stamp + " clang"));
    EXPECT_EQ(2u, CallCount("dpkg-query"));
    EXPECT_NE(Calls("dpkg-query").find(" clang"), std::string::npos);
    EXPECT_EQ("", Calls("apt-get"));
}

} // namespace
