/*
 * Checks the temp, home and log folders the host derives from the environment, and that the Python
 * helper used by other tests rejects loose JSON. The folder test changes process-wide variables,
 * so guards created before the first change put them back on leaving the test, even after a failed
 * ASSERT.
 */
#include "HostPaths.h"
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace
{

// Restores one environment variable when the test ends.
class EnvGuard
{
  public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        // Copied at once, because a later setenv may invalidate the pointer getenv returned.
        if (const char* v = getenv(name))
            value_ = v, had_ = true;
    }
    ~EnvGuard()
    {
        // An unset variable must be unset again, since an empty one is a different state.
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::string value_;
    bool had_ = false;
};

TEST(HostPaths, FallBackWhenTheEnvironmentLacksThem)
{
    EnvGuard home("HOME"), tmp("TMPDIR"), state("XDG_STATE_HOME");
    struct Case
    {
        const char* tmpdir; // NULL: unset
        const char* expected;
    } cases[] = {
        {nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}};
    for (const Case& c : cases)
    {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(HostTempFolder(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
    }

    unsetenv("HOME");
    unsetenv("XDG_STATE_HOME");
    // Without HOME the folder comes from the user's passwd entry.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(HostHomeFolder(), pw->pw_dir);
    EXPECT_EQ(HostLogFolder(), std::string(pw->pw_dir) + "/.local/state/ZeltoClientForWeb/logs/");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(HostLogFolder(), "/home/someone/.local/state/ZeltoClientForWeb/logs/");
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(HostLogFolder(), "/state/ZeltoClientForWeb/logs/");
}

TEST(HostTestSupport, PythonCheckRejectsWhatIsNotStrictJson)
{
    EXPECT_TRUE(PythonAcceptsJsonObjects({"{\"a\":1}\n", "{}"}));
    // Python's json module accepts NaN by default, so the helper must refuse it explicitly.
    EXPECT_FALSE(PythonAcceptsJsonObjects({"{\"a\":NaN}"}));
    EXPECT_FALSE(PythonAcceptsJsonObjects({"[1]"}));
    EXPECT_FALSE(
        PythonAcceptsJsonObjects({std::string("{\"a\":\"\x01\"}")})); // raw control character
    EXPECT_FALSE(PythonAcceptsJsonObjects({"{\"a\":\"\xff\"}"}));     // not UTF-8
}

} // namespace
