// The session key: a UUID from libuuid, kept in memory and in a file that
// is replaced whole, so that a reader never sees half a key.
#include "AppSessionKey.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

std::mutex g_mutex;
// Fixed storage: the text a caller got stays readable after a generation.
char AppSessionKey[APP_SESSION_KEY_LENGTH + 1] = "";

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string KeyFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base =
        state != nullptr && state[0] != '\0' ? state : HomeFolder() + "/.local/state";
    if (base.empty() || base.back() != '/')
        base += '/';
    return base + "Zelto Desktop/logs";
}

// Creates the folder and those above it.
bool MakeFolders(const std::string& folder)
{
    for (size_t at = 1; at <= folder.size(); ++at)
    {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Writes the text to a temporary file beside the path, flushes it to the
// disk and renames it over the path.
bool WriteAtomically(const std::string& path, const char* text, size_t length)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < length;)
    {
        const ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

} // namespace

bool AppSessionKeyGetFilePath(char* path, size_t size)
{
    const std::string full = KeyFolder() + "/session.guid";
    if (path == nullptr || full.size() >= size)
        return false;
    QelStrLCpy(path, full.c_str(), size);
    return true;
}

bool AppSessionKeyGenerateKey()
{
    uuid_t uuid;
    uuid_generate(uuid);
    char text[APP_SESSION_KEY_LENGTH + 1];
    uuid_unparse_lower(uuid, text);
    const std::string folder = KeyFolder();
    const std::string path = folder + "/session.guid";
    if (!MakeFolders(folder) || !WriteAtomically(path, text, APP_SESSION_KEY_LENGTH))
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::memcpy(AppSessionKey, text, sizeof(text));
    return true;
}

const char* AppSessionKeyGetCurrentKey()
{
    return AppSessionKey;
}

bool AppSessionKeyValidateKey(const char* key)
{
    if (key == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::strcmp(key, AppSessionKey) == 0;
}
