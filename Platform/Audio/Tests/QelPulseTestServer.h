#pragma once
// A private PulseAudio server for tests: its own runtime folder and home (so
// no system daemon or cookie is touched), loaded with the modules a test
// names, stopped and removed at the end. Clients of this process reach it
// through XDG_RUNTIME_DIR, as pactl does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

inline std::string QelPulseShell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), p))
        out += buffer;
    pclose(p);
    return out;
}

// Waits up to `ms` for a condition that the server brings about.
template <typename Condition> bool QelPulseEventually(Condition condition, int ms = 2000)
{
    for (int i = 0; i < ms / 10; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Amplitude of one frequency in a block (Goertzel), full scale = 1.
inline double QelToneAmplitude(const std::vector<int16_t>& x, double frequency, double rate)
{
    const double w = 2 * M_PI * frequency / rate;
    double s1 = 0, s2 = 0;
    for (int16_t v : x)
    {
        const double s0 = v / 32768.0 + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / double(x.size());
}

class QelPulseTestServer
{
  public:
    // `modules`: the --load arguments after the native protocol's. A
    // debug log (server.log in the folder) names every underrun.
    bool Start(const std::vector<std::string>& modules, bool debugLog = false)
    {
        folder = std::filesystem::temp_directory_path() / ("qel-pulse-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("HOME", folder.c_str(), 1);
        unsetenv("PULSE_SERVER");
        std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "-n",
                                         "--exit-idle-time=-1",
                                         "--load=module-native-protocol-unix auth-anonymous=1"};
        for (const std::string& m : modules)
            args.push_back("--load=" + m);
        if (debugLog)
            args.push_back("--log-level=debug");
        // Ready before the fork: the child of a process with threads must
        // not allocate.
        const std::string log = (folder / "server.log").string();
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0)
        {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
                _exit(126);
            execvp("pulseaudio", argv.data());
            _exit(127);
        }
        return QelPulseEventually(
            [] { return QelPulseShell("pactl info 2>/dev/null").find("Server") == 0; }, 5000);
    }
    void Stop()
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
    ~QelPulseTestServer() { Stop(); }
    const std::filesystem::path& Folder() const { return folder; }

  private:
    std::filesystem::path folder;
    pid_t pid = -1;
};
