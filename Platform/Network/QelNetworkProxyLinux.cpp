// The Linux back end's web-proxy services: the settings from the
// environment, and PAC scripts fetched with libcurl within bounds.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "QelNetwork.h"
#include "QelNetworkInternal.h"

namespace
{

// Reads the proxy settings from environment variables and runs PAC scripts in two steps:
// FetchScript downloads the script whole into a string, and only then does
// QelNetworkEvaluatePacScript run it under the same limits. libcurl is initialised by the first
// fetch, whose outcome in g_curlOk decides for every later one. A fetch that fails for whatever
// reason ends as QEL_NETWORK_PAC_FETCH_FAILED, without the evaluator being called.
std::once_flag g_curlOnce;
bool g_curlOk = false;

// The lower-case name wins, as for libcurl and most programs.
std::string Environment(const char* lower, const char* upper)
{
    const char* value = getenv(lower);
    // An empty lower-case variable counts as unset and falls through to the upper-case one; a null
    // upper means there is no second name.
    if (value == nullptr || value[0] == '\0')
        value = upper != nullptr ? getenv(upper) : nullptr;
    return value != nullptr ? value : "";
}

struct Fetch
{
    std::string* script;
    size_t limit;
    bool tooBig = false;
};

// libcurl calls this for each piece received, and a return other than the piece's size aborts the
// transfer. With a limit of 10 and 6 bytes held, a piece of 4 is kept and one of 5 is refused
// whole.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    auto* fetch = static_cast<Fetch*>(user);
    const size_t n = size * count;
    if (fetch->script->size() + n > fetch->limit)
    {
        fetch->tooBig = true;
        return 0;
    }
    fetch->script->append(data, n);
    return n;
}

// The script at the URL (file, http or https), within the limits; never
// through a proxy, since it is the proxy set-up being fetched.
bool FetchScript(const char* url, const QelNetworkPacLimits* limits, std::string* script)
{
    std::call_once(g_curlOnce, [] { g_curlOk = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    if (!g_curlOk)
        return false;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return false;
    Fetch fetch{script, static_cast<size_t>(limits->maxScriptBytes)};
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "file,http,https");
    // Redirects may not lead to a file URL, so a web server cannot turn the fetch towards a local
    // file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Without this, the body of an HTTP error page would be taken for the script.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits->connectMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits->fetchMs));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result == CURLE_OK && !fetch.tooBig;
}

} // namespace

bool QelNetworkLinuxReadProxySettings(QelNetworkProxySettings* settings)
{
    QelNetworkCopyText(settings->httpsProxy, sizeof settings->httpsProxy,
                       Environment("https_proxy", "HTTPS_PROXY"));
    QelNetworkCopyText(settings->httpProxy, sizeof settings->httpProxy,
                       Environment("http_proxy", nullptr)); // HTTP_PROXY: see httpoxy
    QelNetworkCopyText(settings->noProxy, sizeof settings->noProxy,
                       Environment("no_proxy", "NO_PROXY"));
    QelNetworkCopyText(settings->pacUrl, sizeof settings->pacUrl,
                       Environment("QEL_PROXY_PAC_URL", nullptr));
    settings->autoDiscovery = false;
    return true;
}

int32_t QelNetworkLinuxEvaluateProxyAutoConfig(const char* scriptUrl, const char* destinationUrl,
                                               const QelNetworkPacLimits* limits, char* answer,
                                               size_t size)
{
    std::string script;
    if (!FetchScript(scriptUrl, limits, &script))
        return QEL_NETWORK_PAC_FETCH_FAILED;
    return QelNetworkEvaluatePacScript(script.data(), script.size(), destinationUrl, limits, answer,
                                       size);
}
