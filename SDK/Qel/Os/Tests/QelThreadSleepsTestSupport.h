#pragma once
// How often a thread has gone to sleep, from /proc: tests of threads that
// must wait for work rather than wake to look for it.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

// The voluntary context switches so far of the thread of that name (the
// kernel's 15-character name) in process pid (0: this process); -1 when
// there is none.
inline long long QelThreadSleepsForTesting(pid_t pid, const std::string& name)
{
    const std::filesystem::path tasks =
        "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error))
    {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stoll(line.substr(line.find(':') + 1));
    }
    return -1;
}
