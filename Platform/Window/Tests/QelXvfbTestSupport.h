#pragma once
// An X server of a test's own: Xvfb picks a free display number itself and
// reports it on a pipe, so that parallel test programs never meet; the
// server ends with the object, and with the thread that started it when
// that ends first (a death test's child aborts without running
// destructors): start it from the thread that runs the tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class XvfbServer
{
  public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    static bool HaveProgram(const char* name)
    {
        return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
    }

    // One screen of the given geometry ("640x480x24"), GLX on when asked.
    // Waits (at most thirty seconds: a loaded machine starts Xvfb slowly)
    // until a client can connect.
    bool Start(const char* screen, bool glx)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // -noreset: a server that resets whenever its last client leaves
        // refuses the next one for a moment.
        std::vector<const char*> argv = {"Xvfb", "-displayfd", "3",         "-screen", "0",
                                         screen, "-noreset",   "-nolisten", "tcp"};
        if (glx)
            argv.insert(argv.end(), {"+extension", "GLX"});
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls from here to exec. The server dies
            // with its starter; a starter gone before the request took
            // effect is seen in the parent's id.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
                _exit(127);
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || dup2(fds[1], 3) < 0)
                _exit(127);
            // Only the display pipe: a test's other descriptors (a death
            // test's status pipe) must not outlive it in the server.
            closefrom(4);
            execvp("Xvfb", const_cast<char**>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0)
        {
            close(fds[0]);
            return false;
        }
        pid_ = pid;
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
        for (int i = 0; i < 600; ++i)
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

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// The standard output of a shell command (an X client such as xwininfo run
// against the test's server).
inline std::string XvfbCommandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}
