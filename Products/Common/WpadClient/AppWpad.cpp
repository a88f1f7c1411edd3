// Web-proxy discovery.
//
// Answers come from a cache of 10 destinations kept for 24 hours, then from
// the system's proxy settings (which count only when they name a PAC
// script), then from the PAC script the caller names, then from the proxy
// configured by hand. Discovery runs without the lock, so two threads may
// discover one destination at once; the later store wins the slot. Fetching
// and running a script is bounded by the network layer, so a script that
// never completes fails that step instead of holding the caller.
#include "AppWpad.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AppWpadTesting.h"
#include "Platform/Network/QelNetwork.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

constexpr int kCacheSize = 10;
// 86,400,000 ms times 1,000,000 ns per ms is 86,400,000,000,000 ns. The LL suffixes keep the
// product in 64 bits, and wall-clock stamps and ages are counted in the same unit.
constexpr int64_t kCacheLifetimeNs = 86400000LL * 1000000LL; // 24 hours

// The Part's error values of a PAC evaluation.
constexpr int kApiFailed = -4960;
// Returned when the script did answer but named nothing this client can use, for instance only
// "SOCKS s:1". kApiFailed covers the cases where there was no answer at all.
constexpr int kUnsupportedType = -2403;

// Plain data on purpose of use: a slot is freed by zeroing it with memset, which also turns inUse
// off. A member with a constructor, such as std::string, would break that.
struct CacheEntry
{
    bool inUse;
    int64_t stored; // wall-clock nanoseconds
    char destination[257];
    // FromCache hands host and port back only when this is APP_WPAD_ACCESS_PROXY. For a direct
    // answer they merely hold what the info contained when it was stored.
    int accessType;
    char host[257];
    // Five digits and the terminator, enough for "65535".
    char port[6];
};

// The mutex guards the cache and the credentials together. While initialised is false, lookups
// miss, stores are dropped and credentials are neither taken nor given.
struct WpadState
{
    bool initialised = false;
    std::recursive_mutex mutex;
    CacheEntry cache[kCacheSize];
    char user[64];
    char password[64];
};

WpadState g_state;

// Test hooks: the wall clock, the gate on entry and the questions asked.
std::atomic<int64_t (*)()> g_wallClock{nullptr};
// Separate from the state's mutex, so callers held at the test gate do not block cache or
// credential calls.
std::mutex g_testMutex;
std::condition_variable g_released;
bool g_hold = false;
int g_waiting = 0;
std::vector<std::string> g_questions;

// Looked up each time: questions are rare, and the log facility may have
// been restarted since the last one.
QelLogCategory Log()
{
    return QelLogRegisterCategory("AppWebProxy", "Web-proxy settings");
}

// Wall-clock time in nanoseconds since the epoch, or the test's clock when one is set. Seconds are
// widened to 64 bits before the multiplication, which would overflow a 32-bit type after about two
// seconds.
int64_t Now()
{
    // Loaded once, so the pointer that is tested is also the one called, even if a test resets the
    // clock in between.
    int64_t (*clock)() = g_wallClock.load();
    if (clock != nullptr)
        return clock();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Cuts text that does not fit to size - 1 characters and terminates it; NULL becomes an empty
// string. The "%s" format keeps percent signs in the text from being read as conversions.
void Copy(char* to, size_t size, const char* from)
{
    snprintf(to, size, "%s", from != nullptr ? from : "");
}

// Runs at the start of each AppWpadGetWebProxy call, before its NULL checks. A call with a NULL
// argument is therefore not recorded but still waits at the gate.
void AskedForTesting(const AppWpadData_* data, const AppWpadWebProxyInfo_* info, int method)
{
    std::unique_lock<std::mutex> lock(g_testMutex);
    if (data != nullptr && info != nullptr)
        g_questions.push_back(std::string(data->destinationUrl) + "|" + data->pacScriptUrl + "|" +
                              std::to_string(data->findFlags) + "|" + info->host + ":" +
                              info->port + "|" + std::to_string(method));
    // The question is recorded and the caller counted under one lock, which only the wait
    // releases. A test that sees the count rise can thus rely on the question being in the list.
    ++g_waiting;
    g_released.wait(lock, [] { return !g_hold; });
    --g_waiting;
}

// Without discovery: the configured proxy when there is one.
bool Configured(const AppWpadData_* data, AppWpadWebProxyInfo_* info)
{
    // Bit 2 means the caller has already put the configured proxy into host and port, so only the
    // access type needs setting. Without the bit the info stays untouched.
    if (data->findFlags & 4)
    {
        info->accessType = APP_WPAD_ACCESS_PROXY;
        QEL_LOG_DEBUG(Log(), "Configured to use Web-proxy %s:%s for dest %s", info->host,
                      info->port, data->destinationUrl);
        return true;
    }
    QEL_LOG_DEBUG(Log(), "WebProxy discovery for dest %s hit an unexpected state",
                  data->destinationUrl);
    return false;
}

// Looks for a fresh answer and, on the way, frees the slots that have grown too old. The walk ends
// at a hit, so later slots are not aged by that call.
bool FromCache(const AppWpadData_* data, AppWpadWebProxyInfo_* info)
{
    if (!g_state.initialised || info == nullptr || data->destinationUrl[0] == '\0')
        return false;
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    const int64_t now = Now();
    for (CacheEntry& e : g_state.cache)
    {
        if (!e.inUse)
            continue;
        // The comparison is strict: an answer exactly 24 hours old still counts, and one of 24
        // hours and a minute does not.
        const bool tooOld = now - e.stored > kCacheLifetimeNs;
        const bool same = strcmp(e.destination, data->destinationUrl) == 0;
        if (same && !tooOld)
        {
            info->accessType = e.accessType;
            // A direct answer leaves the caller's host and port alone, just as a fresh direct
            // answer from a script does.
            if (e.accessType == APP_WPAD_ACCESS_PROXY)
            {
                Copy(info->host, sizeof info->host, e.host);
                Copy(info->port, sizeof info->port, e.port);
            }
            QEL_LOG_DEBUG(Log(),
                          "Web-proxy %s:%s for dest %s is retrieved from cache. Access method = %d",
                          e.host, e.port, e.destination, e.accessType);
            return true;
        }
        // Expiry is logged only for other destinations; the one being asked about simply goes on
        // to discovery.
        if (tooOld && !same)
            QEL_LOG_DEBUG(Log(),
                          "Web-proxy %s:%s for dest %s is invalidated from cache as it is too old. "
                          "Access method = %d",
                          e.host, e.port, e.destination, e.accessType);
        // Must follow the log call, which still reads the entry's texts. Zeroing makes the slot
        // available to Store.
        if (tooOld)
            memset(&e, 0, sizeof e);
    }
    return false;
}

// Takes the first slot that is free or already holds this destination. Only when there is none
// does it give up the oldest answer.
void Store(const AppWpadData_* data, const AppWpadWebProxyInfo_* info)
{
    if (!g_state.initialised || data->destinationUrl[0] == '\0')
        return;
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    CacheEntry* slot = nullptr;
    for (CacheEntry& e : g_state.cache)
        if (!e.inUse || strcmp(e.destination, data->destinationUrl) == 0)
        {
            slot = &e;
            break;
        }
    if (slot == nullptr)
    {
        // With ten answers stored a minute apart, d0 to d9, an eleventh replaces d0. On equal
        // stamps the strict comparison keeps the lower slot.
        slot = &g_state.cache[0];
        for (CacheEntry& e : g_state.cache)
            if (e.stored < slot->stored)
                slot = &e;
    }
    slot->inUse = true;
    // Set only here and not on a cache hit, so both expiry and eviction go by when an answer was
    // discovered, not by when it was last used.
    slot->stored = Now();
    Copy(slot->destination, sizeof slot->destination, data->destinationUrl);
    slot->accessType = info->accessType;
    Copy(slot->host, sizeof slot->host, info->host);
    Copy(slot->port, sizeof slot->port, info->port);
}

// The system's settings: only a PAC script they name gives an answer.
bool FromSystem(const AppWpadData_* data, AppWpadWebProxyInfo_* info)
{
    QelNetworkProxy proxy;
    if (!QelNetworkCopyProxyForUrl(data->destinationUrl, &proxy))
    {
        QEL_LOG_DEBUG(Log(), "ProxiesForURL: Failed to find proxySettings");
        // Each failing path sets the access type back to NONE, because AppWpadGetWebProxy tries
        // the caller's script only while it has that value.
        info->accessType = APP_WPAD_ACCESS_NONE;
        QEL_LOG_DEBUG(Log(), "ProxiesForURL failed for: %s", data->destinationUrl);
        return false;
    }
    switch (proxy.type)
    {
    case QEL_NETWORK_PROXY_AUTO_CONFIGURATION_URL:
        if (ProxiesForURLUsingScriptURL(data->destinationUrl, proxy.scriptUrl, info) == 0)
        {
            QEL_LOG_DEBUG(Log(),
                          "ProxiesForURLUsingScriptURL success for: %s and got WebProxy %s:%s",
                          data->destinationUrl, info->host, info->port);
            return true;
        }
        info->accessType = APP_WPAD_ACCESS_NONE;
        QEL_LOG_DEBUG(Log(), "ProxiesForURLUsingScriptURL failed for: %s", data->destinationUrl);
        return false;
    case QEL_NETWORK_PROXY_HTTP:
    case QEL_NETWORK_PROXY_HTTPS:
    case QEL_NETWORK_PROXY_DIRECT:
    {
        // Used for the log line only. A proxy or direct access set in the system without a script
        // is deliberately treated as no answer, and the search goes on.
        const int access =
            proxy.type == QEL_NETWORK_PROXY_DIRECT ? APP_WPAD_ACCESS_DIRECT : APP_WPAD_ACCESS_PROXY;
        info->accessType = APP_WPAD_ACCESS_NONE;
        QEL_LOG_DEBUG(Log(), "ProxiesForURLUsingScriptURL failed for: %s and url access = %d",
                      data->destinationUrl, access);
        return false;
    }
    default:
        QEL_LOG_ERROR(Log(),
                      "The webproxy type is not supported - please check network proxy setting");
        info->accessType = APP_WPAD_ACCESS_NONE;
        QEL_LOG_DEBUG(Log(), "ProxiesForURL failed for: %s", data->destinationUrl);
        return false;
    }
}

} // namespace

void AppWpadInit()
{
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    if (g_state.initialised)
        return;
    // Needed on a restart as well: AppWpadUninit only lowers the flag, so this is where the
    // previous session's answers and credentials are wiped.
    memset(g_state.cache, 0, sizeof g_state.cache);
    memset(g_state.user, 0, sizeof g_state.user);
    memset(g_state.password, 0, sizeof g_state.password);
    g_state.initialised = true;
}

// Switches off the cache and the credential store. AppWpadGetWebProxy does not check the flag
// itself, so discovery still runs afterwards, but without remembering anything.
void AppWpadUninit()
{
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    g_state.initialised = false;
}

void AppWpadCacheClear()
{
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    if (!g_state.initialised)
        return;
    memset(g_state.cache, 0, sizeof g_state.cache);
    memset(g_state.user, 0, sizeof g_state.user);
    memset(g_state.password, 0, sizeof g_state.password);
    QEL_LOG_INFO(Log(), "Webproxy cache is cleared");
}

void AppWpadConstruct(AppWpadData_* data, const char* destinationUrl, const char* pacScriptUrl,
                      int findFlags)
{
    if (data == nullptr)
        return;
    data->destinationUrl[0] = '\0';
    if (destinationUrl != nullptr)
    {
        const bool hasScheme =
            strncmp(destinationUrl, "http:", 5) == 0 || strncmp(destinationUrl, "https:", 6) == 0;
        snprintf(data->destinationUrl, sizeof data->destinationUrl, "%s%s",
                 hasScheme ? "" : "http://", destinationUrl);
    }
    Copy(data->pacScriptUrl, sizeof data->pacScriptUrl, pacScriptUrl);
    data->findFlags = findFlags;
}

void AppWpadSetWebProxyUsernamePassword(const char* user, const char* password)
{
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    if (!g_state.initialised)
        return;
    // The password argument is ignored here, so a NULL user clears the stored password whatever is
    // passed with it.
    if (user == nullptr)
    {
        memset(g_state.user, 0, sizeof g_state.user);
        memset(g_state.password, 0, sizeof g_state.password);
    }
    else
    {
        Copy(g_state.user, sizeof g_state.user, user);
        Copy(g_state.password, sizeof g_state.password, password);
    }
    // The password never reaches the log, only whether there is one.
    QEL_LOG_DEBUG(Log(), "WebProxy: Setting username to %s, password to %s",
                  user != nullptr ? user : "(null)",
                  g_state.password[0] != '\0' ? "<set>" : "<empty>");
}

bool AppWpadGetWebProxyUsernamePassword(AppWpadWebProxyInfo_* info)
{
    std::lock_guard<std::recursive_mutex> lock(g_state.mutex);
    // An empty user name is the mark for nothing stored; a password kept with an empty name is
    // therefore not given out.
    if (!g_state.initialised || info == nullptr || g_state.user[0] == '\0')
        return false;
    // Both targets are larger than the 64-byte sources, so nothing is cut here.
    Copy(info->user, sizeof info->user, g_state.user);
    Copy(info->password, sizeof info->password, g_state.password);
    return true;
}

int ProxiesForURLUsingScriptURL(const char* destinationUrl, const char* scriptUrl,
                                AppWpadWebProxyInfo_* info)
{
    if (destinationUrl == nullptr || destinationUrl[0] == '\0' || scriptUrl == nullptr ||
        scriptUrl[0] == '\0')
    {
        // Both empty arguments end in the same error; only the log text tells them apart, with the
        // destination checked first.
        QEL_LOG_DEBUG(Log(), destinationUrl == nullptr || destinationUrl[0] == '\0'
                                 ? "Failed to execute CFURLCreateWithBytes for urlStr successfully"
                                 : "Failed to execute CFURLCreateWithBytes for scriptURL "
                                   "successfully");
        QEL_LOG_DEBUG(Log(), "One of the API failed");
        return kApiFailed;
    }
    QelNetworkProxy proxy;
    bool found = false;
    bool other = false;
    const int32_t status =
        QelNetworkProxyForUrlUsingScript(scriptUrl, destinationUrl, &proxy, &found, &other);
    // Timeout, fetch, script and memory failures are all folded into kApiFailed. The info has not
    // been written yet, so the configured proxy in it survives.
    if (status != QEL_NETWORK_PAC_OK)
    {
        // Fetching or running the script failed, ran out of time or memory.
        QEL_LOG_DEBUG(Log(),
                      "WebProxy - CFErrorGetDomain and kCFErrorDomainOSStatus are not equal");
        return kApiFailed;
    }
    // The two flags separate an answer that named nothing, which is a success, from one that named
    // only unusable kinds, which is an error.
    if (!found)
    {
        if (!other)
            return 0; // an empty answer leaves the info as it was
        QEL_LOG_ERROR(Log(),
                      "The webproxy type is not supported - please check network proxy setting");
        return kUnsupportedType;
    }
    if (proxy.type == QEL_NETWORK_PROXY_DIRECT)
    {
        info->accessType = APP_WPAD_ACCESS_DIRECT;
        QEL_LOG_DEBUG(Log(), "Should use direct access for this destination - No need of webproxy");
        return 0;
    }
    // For "SOCKS s:1; PROXY p:81" the unusable entry is passed over and the info receives p and
    // 81.
    info->accessType = APP_WPAD_ACCESS_PROXY;
    Copy(info->host, sizeof info->host, proxy.host);
    snprintf(info->port, sizeof info->port, "%u", static_cast<unsigned>(proxy.port));
    return 0;
}

// The find method selects the stages: 2 stops after the cache, 3 skips the cache lookup, and other
// values use both. Returns 1 when the info holds an answer and 0 otherwise.
int AppWpadGetWebProxy(const AppWpadData_* data, AppWpadWebProxyInfo_* info, int findMethod)
{
    AskedForTesting(data, info, findMethod);
    if (data == nullptr || info == nullptr)
        return 0;
    // With neither source bit set, the cache is not consulted either; only the configured proxy
    // can answer.
    if ((data->findFlags & 3) == 0)
        return Configured(data, info) ? 1 : 0;
    // Method 3 skips only the lookup. Its result is still stored below, so it refreshes the answer
    // for later callers.
    if (findMethod != 3 && FromCache(data, info))
        return 1;
    if (findMethod == 2)
        return Configured(data, info) ? 1 : 0;

    QEL_LOG_INFO(Log(), "Starting AppWpadAutoDiscoverWebProxyForUrl for: %s", data->destinationUrl);
    bool found = false;
    if (data->findFlags & 1)
        found = FromSystem(data, info);
    // When bit 0 is not set, the access type tested here is the one the caller passed in, so the
    // info has to arrive with APP_WPAD_ACCESS_NONE for the script to be tried.
    if (!found && (data->findFlags & 2) && info->accessType == APP_WPAD_ACCESS_NONE)
    {
        if (ProxiesForURLUsingScriptURL(data->destinationUrl, data->pacScriptUrl, info) == 0)
        {
            QEL_LOG_DEBUG(Log(),
                          "ProxiesForURLUsingScriptURL success for: %s and got WebProxy %s:%s",
                          data->destinationUrl, info->host, info->port);
            found = true;
        }
        else
        {
            QEL_LOG_DEBUG(Log(), "ProxiesForURLUsingScriptURL failed for: %s and script URL %s",
                          data->destinationUrl, data->pacScriptUrl);
        }
    }
    if (found)
    {
        Store(data, info);
        if (info->accessType == APP_WPAD_ACCESS_DIRECT)
            QEL_LOG_INFO(Log(), "Web-proxy cached for dest %s is direct access",
                         data->destinationUrl);
        else
            QEL_LOG_INFO(Log(), "Web-proxy %s:%s for dest %s is cached", info->host, info->port,
                         data->destinationUrl);
        return 1;
    }
    // Failed discovery leaves host and port alone, so they still hold the configured proxy. This
    // fallback is not stored, so the next question discovers again.
    if (data->findFlags & 4)
    {
        info->accessType = APP_WPAD_ACCESS_PROXY;
        QEL_LOG_DEBUG(Log(),
                      "Auto discovery did not provided WebProxy. So using configured Web-proxy "
                      "%s:%s for dest %s",
                      info->host, info->port, data->destinationUrl);
        return 1;
    }
    QEL_LOG_DEBUG(Log(), "Auto discovery did not provided WebProxy for dest %s",
                  data->destinationUrl);
    return 0;
}

void AppWpadSetWallClockForTesting(int64_t (*now)())
{
    g_wallClock.store(now);
}

void AppWpadHoldQuestionsForTesting(bool hold)
{
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_hold = hold;
    // Wakes the waiters after either change; they check g_hold again and go back to sleep if it is
    // still set.
    g_released.notify_all();
}

int AppWpadWaitingForTesting()
{
    std::lock_guard<std::mutex> lock(g_testMutex);
    return g_waiting;
}

std::vector<std::string> AppWpadQuestionsForTesting()
{
    std::lock_guard<std::mutex> lock(g_testMutex);
    // Returns a copy made under the lock, so a test can inspect it while other threads keep
    // asking.
    return g_questions;
}

void AppWpadClearQuestionsForTesting()
{
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_questions.clear();
}
