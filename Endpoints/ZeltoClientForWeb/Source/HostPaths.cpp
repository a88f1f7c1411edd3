#include "HostPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string HostHomeFolder()
{
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    // No HOME (started by a launcher with a scrubbed environment): the
    // password entry still knows the user's home.
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
    {
        return found->pw_dir;
    }
    return "/tmp";
}

std::string HostTempFolder()
{
    const char* tmp = getenv("TMPDIR");
    std::string folder = (tmp && *tmp) ? tmp : "/tmp";
    if (folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::string HostLogFolder()
{
    // The user's state folder takes the place of the per-user library logs.
    const char* state = getenv("XDG_STATE_HOME");
    std::string base = (state && *state) ? state : HostHomeFolder() + "/.local/state";
    if (base.back() != '/')
        base.push_back('/');
    return base + "ZeltoClientForWeb/logs/";
}
