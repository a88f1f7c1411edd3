#pragma once
// Files a test writes to the temporary folder ($TMPDIR, else /tmp): named
// after the process, and removed when the process that named them ends, so
// that runs leave nothing behind, whichever assertion ended the test.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qeltest
{

class TempFiles
{
  public:
    static TempFiles& Get()
    {
        static TempFiles files;
        return files;
    }
    void Add(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.emplace_back(getpid(), path);
    }
    ~TempFiles()
    {
        // A forked child that exits must not take its parent's files.
        for (const auto& [owner, path] : paths_)
            if (owner == getpid())
                unlink(path.c_str());
    }

  private:
    TempFiles() = default;
    std::mutex mutex_;
    std::vector<std::pair<pid_t, std::string>> paths_;
};

// <folder>/<prefix><pid>_<name>, removed when this process ends.
inline std::string TempFilePath(const std::string& prefix, const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix +
                       std::to_string(getpid()) + "_" + name;
    TempFiles::Get().Add(path);
    return path;
}

} // namespace qeltest
