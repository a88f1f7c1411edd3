#pragma once
// What the PAC fuzz targets do with one input, shared with the replay test:
// the bytes as a FindProxyForURL answer, or as a script run under tight
// bounds. False when a result breaks what callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QelNetwork.h"

namespace pacfuzz
{

inline bool FeedAnswer(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    QelNetworkProxy proxy;
    memset(&proxy, 0x5a, sizeof proxy);
    bool other = false;
    if (!QelNetworkParsePacAnswer(text.c_str(), &proxy, &other))
        return true;
    if (proxy.type == QEL_NETWORK_PROXY_DIRECT)
        return true;
    // A proxy answer always names a host and a port, and fits its fields.
    return (proxy.type == QEL_NETWORK_PROXY_HTTP || proxy.type == QEL_NETWORK_PROXY_HTTPS) &&
           proxy.port != 0 && memchr(proxy.host, '\0', sizeof proxy.host) != nullptr &&
           proxy.host[0] != '\0';
}

inline bool FeedScript(const uint8_t* data, size_t size)
{
    QelNetworkPacLimits limits = kQelNetworkPacDefaultLimits;
    limits.evaluateMs = 200;
    limits.maxHeapBytes = 4 << 20;
    char answer[256];
    memset(answer, 0x5a, sizeof answer);
    const int32_t status = QelNetworkEvaluatePacScript(reinterpret_cast<const char*>(data), size,
                                                       "https://portal.example.net/services/",
                                                       &limits, answer, sizeof answer);
    if (status < QEL_NETWORK_PAC_OK || status > QEL_NETWORK_PAC_BAD_ARGUMENT)
        return false;
    // The answer is always a terminated text within its buffer.
    if (memchr(answer, '\0', sizeof answer) == nullptr)
        return false;
    QelNetworkProxy proxy;
    bool other = false;
    QelNetworkParsePacAnswer(answer, &proxy, &other);
    return true;
}

} // namespace pacfuzz
