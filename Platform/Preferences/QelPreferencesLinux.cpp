// The Linux back end of the preferences layer: "<domain>.json" in
// $XDG_CONFIG_HOME (default ~/.config), with an advisory lock on
// "<domain>.lock" beside it. A write goes to a temporary file in the same
// folder, is flushed to disk and renamed over the document, so that a writer
// killed at any point leaves the old document or the new one whole.
#include "QelPreferences.h"
#include "QelPreferencesTesting.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace
{

std::mutex g_folderMutex;
std::string g_testFolder;

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return home;
    struct passwd entry;
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result &&
        result->pw_dir && *result->pw_dir == '/')
        return result->pw_dir;
    return "/tmp";
}

// Creates the folder and its parents as needed (owner only).
bool MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A domain names a file in the folder, never a path elsewhere.
bool ValidDomain(const char* domain)
{
    return domain && *domain && std::strchr(domain, '/') == nullptr &&
           std::strcmp(domain, ".") != 0 && std::strcmp(domain, "..") != 0;
}

struct QelPreferencesLockFile
{
    int fd;
};

QelPreferencesLock* LinuxLock(const char* domain)
{
    if (!ValidDomain(domain))
        return nullptr;
    const std::string folder = QelPreferencesGetFolder();
    if (!MakeFolders(folder))
        return nullptr;
    const std::string path = folder + "/" + domain + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    while (flock(fd, LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            close(fd);
            return nullptr;
        }
    }
    // The lock is the descriptor; the layer hands it back to unlock.
    return reinterpret_cast<QelPreferencesLock*>(new QelPreferencesLockFile{fd});
}

void LinuxUnlock(QelPreferencesLock* lock)
{
    auto* file = reinterpret_cast<QelPreferencesLockFile*>(lock);
    flock(file->fd, LOCK_UN);
    close(file->fd);
    delete file;
}

QelPreferencesReadResult LinuxRead(const char* domain, std::string* text)
{
    if (!ValidDomain(domain))
        return QEL_PREFERENCES_READ_ERROR;
    const std::string path = QelPreferencesGetPath(domain);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? QEL_PREFERENCES_READ_ABSENT : QEL_PREFERENCES_READ_ERROR;
    text->clear();
    char buffer[8192];
    for (;;)
    {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            close(fd);
            return QEL_PREFERENCES_READ_ERROR;
        }
        if (n == 0)
            break;
        text->append(buffer, size_t(n));
    }
    close(fd);
    return QEL_PREFERENCES_READ_OK;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool LinuxWrite(const char* domain, const std::string& text)
{
    if (!ValidDomain(domain))
        return false;
    const std::string folder = QelPreferencesGetFolder();
    if (!MakeFolders(folder))
        return false;
    const std::string path = QelPreferencesGetPath(domain);
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool LinuxSetAside(const char* domain)
{
    if (!ValidDomain(domain))
        return false;
    const std::string path = QelPreferencesGetPath(domain);
    char stamp[32];
    time_t now = time(nullptr);
    struct tm parts;
    gmtime_r(&now, &parts);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    std::string aside = path + ".unreadable-" + stamp;
    // Two in the same second keep both.
    for (int n = 1; access(aside.c_str(), F_OK) == 0; ++n)
        aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
    return rename(path.c_str(), aside.c_str()) == 0;
}

} // namespace

const QelPreferencesOps kQelPreferencesLinuxOps = {
    "linux", LinuxLock, LinuxUnlock, LinuxRead, LinuxWrite, LinuxSetAside,
};

void QelPreferencesSetFolderForTesting(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_testFolder = folder ? folder : "";
}

std::string QelPreferencesGetFolder()
{
    {
        std::lock_guard<std::mutex> lock(g_folderMutex);
        if (!g_testFolder.empty())
            return g_testFolder;
    }
    // A relative $XDG_CONFIG_HOME is invalid and ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return config;
    return HomeFolder() + "/.config";
}

std::string QelPreferencesGetPath(const char* domain)
{
    return QelPreferencesGetFolder() + "/" + (domain ? domain : "") + ".json";
}
