// Machine identity, system version and hardware model.
#include "AppMachineInformation.h"
#include "ZeltoClientTesting.h"

#include "SDK/Qel/Security/QelSha1.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZeltoClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <vector>

namespace
{

// Works out a stable endpoint id, the system version and the hardware model from small system
// files, with uname as a further source. File reads go through ReadSmallFile, which puts the
// fixture root in front of the path, so a test can replace the files. The endpoint id is a digest
// of the first identity source that yields text, unless a test has set an override. One mutex
// guards the root and the override, and it is not held during file access.
std::mutex g_mutex;
std::string g_root;
std::string g_override;

std::string Root()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_root;
}

// Reads at most 512 bytes and cuts a longer file there. An empty file succeeds with empty text, so
// callers that need content check for it themselves. An empty root leaves the real path.
bool ReadSmallFile(const std::string& path, std::string* text)
{
    FILE* file = std::fopen((Root() + path).c_str(), "rb");
    if (!file)
        return false;
    char buffer[512];
    size_t n = std::fread(buffer, 1, sizeof(buffer), file);
    std::fclose(file);
    text->assign(buffer, n);
    return true;
}

std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first hardware address, in interface-name order, of an interface that
// is not a loopback and has a non-zero address.
std::string FirstHardwareAddress()
{
    std::string root = Root();
    std::vector<std::string> names;
    if (DIR* dir = opendir((root + "/sys/class/net").c_str()))
    {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // The order in which readdir delivers names is not defined; sorting keeps the chosen address,
    // and with it the endpoint id, the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        std::string base = "/sys/class/net/" + name;
        std::string type, address;
        if (ReadSmallFile(base + "/type", &type) && Trim(type) == "772")
            continue; // loopback
        if (!ReadSmallFile(base + "/address", &address))
            continue;
        address = Trim(address);
        // An address such as 00:00:00:00:00:00 holds nothing but zeros and colons and cannot
        // identify a machine, so the next interface is tried.
        if (address.empty() || address.find_first_not_of("0:") == std::string::npos)
            continue;
        return address;
    }
    return "";
}

// What identifies this machine: the machine id, else a hardware address,
// else the host name.
std::string IdentityText()
{
    std::string text;
    // The prefixes keep the sources apart: the same text as machine id and as host name gives two
    // different digests. A file with only white space counts as missing.
    if (ReadSmallFile("/etc/machine-id", &text) && !(text = Trim(text)).empty())
        return "machine-id:" + text;
    text = FirstHardwareAddress();
    if (!text.empty())
        return "hw:" + text;
    struct utsname u;
    if (uname(&u) == 0 && u.nodename[0])
        return std::string("host:") + u.nodename;
    return "unknown";
}

} // namespace

void AppMachineSetFixtureRootForTesting(const char* root)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = root ? root : "";
}

void AppMachineSetEndpointIdForTesting(const char* id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = id ? id : "";
}

bool AppMachineGetEndpointId(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_override.empty())
        {
            // At most 64 characters and the NUL are written, even into a larger buffer.
            QelStrLCpy(buffer, g_override.c_str(), std::min<size_t>(size, 65));
            return true;
        }
    }
    std::string identity = IdentityText();
    uint8_t digest[QEL_SHA1_DIGEST_SIZE];
    QelSha1(identity.data(), identity.size(), digest);
    // The 20 digest bytes become 40 digits plus the NUL. Each snprintf writes two digits and a NUL
    // that the next one overwrites.
    char hex[2 * QEL_SHA1_DIGEST_SIZE + 1];
    for (int i = 0; i < QEL_SHA1_DIGEST_SIZE; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    QelStrLCpy(buffer, hex, size);
    return true;
}

bool AppMachineGetSystemVersion(int* major, int* minor)
{
    std::string release;
    if (Root().empty())
    {
        struct utsname u;
        if (uname(&u) != 0)
            return false;
        release = u.release;
    }
    else if (!ReadSmallFile("/proc/sys/kernel/osrelease", &release))
    {
        return false;
    }
    release = Trim(release);
    int a = 0, b = 0;
    // Only the two leading numbers count: "6.1.0-13" gives 6 and 1. Text without both fails and
    // leaves the caller's values untouched.
    if (std::sscanf(release.c_str(), "%d.%d", &a, &b) != 2)
        return false;
    *major = a;
    *minor = b;
    return true;
}

bool ZeltoIsMacOsVerionMarvericsOrAbove()
{
    int major = 0, minor = 0;
    if (!AppMachineGetSystemVersion(&major, &minor))
        return false;
    // (major, minor) compared as a pair: 11.0 is above 10.9.
    return major > 10 || (major == 10 && minor >= 9);
}

int32_t ZeltoClientMachineInformationGetOsVersion()
{
    return 8;
}

bool ZeltoClientMachineInformationGetSystsemModel(char* buffer, uint32_t size)
{
    // The model text is at most 24 bytes with its NUL, and never more than
    // the caller's buffer.
    size_t limit = std::min<size_t>(size, 24);
    std::string model;
    bool found =
        ReadSmallFile("/sys/class/dmi/id/product_name", &model) && !(model = Trim(model)).empty();
    // The buffer is filled even when no product name was found. The fallback has 22 characters and
    // fits the limit of 24; only the return value tells it from a real model.
    if (!found)
        model = "MacOS - Unknown device";
    if (buffer && limit > 0)
        QelStrLCpy(buffer, model.c_str(), limit);
    return found;
}

void IosGetOsString(char*) {}
