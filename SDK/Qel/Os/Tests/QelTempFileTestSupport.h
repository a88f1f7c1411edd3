#pragma once
// Files a test writes to the temporary folder ($TMPDIR, else /tmp): named
// after the process and removed when the process that named them ends, or
// kept in a fresh folder removed with its owner, so that runs leave nothing
// behind, whichever assertion ended the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

inline std::string TempRoot()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// <folder>/<prefix><pid>_<name>, removed when this process ends.
inline std::string TempFilePath(const std::string& prefix, const std::string& name)
{
    std::string path = TempRoot() + "/" + prefix + std::to_string(getpid()) + "_" + name;
    TempFiles::Get().Add(path);
    return path;
}

// A fresh folder <folder>/<prefix>XXXXXX, removed with what it holds when
// the object goes.
class TempFolder
{
  public:
    explicit TempFolder(const std::string& prefix)
    {
        std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
        const char* made = mkdtemp(pattern.data());
        EXPECT_NE(nullptr, made) << pattern;
        if (made != nullptr)
            path_ = made;
    }
    ~TempFolder()
    {
        if (!path_.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // Writes the file and answers its path.
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = path_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        EXPECT_TRUE(out.good()) << path;
        return path;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(path_ + "/" + name, std::ios::binary);
        EXPECT_TRUE(in.good()) << path_ << "/" << name;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
};

} // namespace qeltest
