#pragma once
// Drawing tests run against Mesa's software renderer on an X server of their
// own: XvfbForGl starts Xvfb (GLX on), which picks a free display number and
// reports it on a pipe, and points $DISPLAY at it. llvmpipe gets a fixed
// number of threads so that timings and pictures do not depend on the
// machine. GlEnvironment overrides what Mesa reports (version, extensions)
// for the contexts created while it lives, to reach the older drawing paths.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

class XvfbForGl
{
  public:
    XvfbForGl() = default;
    ~XvfbForGl() { Stop(); }
    XvfbForGl(const XvfbForGl&) = delete;
    XvfbForGl& operator=(const XvfbForGl&) = delete;

    static bool Installed() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

    bool Start()
    {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("LP_NUM_THREADS", "2", 1);
        setenv("GALLIVM_PERF", "no_aos_sampling", 1);
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // -noreset: every context has its own connection, and a server that
        // resets whenever the last one closes refuses the next for a moment.
        const char* argv[] = {"Xvfb",     "-displayfd",  "3",          "-screen",
                              "0",        "1280x800x24", "+extension", "GLX",
                              "-noreset", "-nolisten",   "tcp",        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // Only the display pipe: a test's other descriptors (a death test's
        // status pipe) must not outlive it in the server.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        pid_t pid = -1;
        const int rc =
            posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0)
        {
            close(fds[0]);
            return false;
        }
        pid_ = pid;
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
        {
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            number.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (number.empty())
            return false;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        for (int i = 0; i < 100; ++i)
        {
            if (Display* d = XOpenDisplay(display_.c_str()))
            {
                XCloseDisplay(d);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void Stop()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Mesa reads its overrides when a display connection's screen is set up; every
// context has its own connection, so the overrides reach the contexts made
// while this lives.
class GlEnvironment
{
  public:
    explicit GlEnvironment(const char* version, const char* extensions = nullptr)
    {
        if (version)
            setenv("MESA_GL_VERSION_OVERRIDE", version, 1);
        if (extensions)
            setenv("MESA_EXTENSION_OVERRIDE", extensions, 1);
    }
    ~GlEnvironment()
    {
        unsetenv("MESA_GL_VERSION_OVERRIDE");
        unsetenv("MESA_EXTENSION_OVERRIDE");
    }
    GlEnvironment(const GlEnvironment&) = delete;
    GlEnvironment& operator=(const GlEnvironment&) = delete;
};
