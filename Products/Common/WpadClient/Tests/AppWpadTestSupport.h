#pragma once
// Web-proxy discovery answered from a script, for the tests of its callers:
// the network layer's virtual back end names one PAC script in the system
// settings, and the script's answer per destination is what the test sets.
// The real module asks, caches and logs as it would with a real script.
#include <string>

#include "Platform/Network/QelNetwork.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Products/Common/WpadClient/AppWpad.h"
#include "Products/Common/WpadClient/AppWpadTesting.h"

namespace qeltest
{

constexpr const char* kWpadScriptUrl = "http://wpad.test/proxy.pac";

struct WpadAnswer
{
    int result = 1;     // 0: the script fails for that destination
    int accessType = 2; // direct
    std::string host;
    std::string port;
};

// The destination as the module stores it.
inline std::string WpadDestination(const std::string& destination)
{
    AppWpadData_ data;
    AppWpadConstruct(&data, destination.c_str(), "", 0);
    return data.destinationUrl;
}

// Forgets answers, questions and the cache, opens the gate, and routes the
// system step to the scripted PAC answers. Unscripted destinations get
// DIRECT.
inline void WpadResetScript()
{
    static const bool routed = []
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        return QelNetworkInitialize();
    }();
    (void)routed;
    QelNetworkProxySettings settings{};
    snprintf(settings.pacUrl, sizeof settings.pacUrl, "%s", kWpadScriptUrl);
    QelNetworkVirtualSetProxySettings(&settings);
    QelNetworkVirtualClearPacAnswers();
    AppWpadInit();
    AppWpadCacheClear();
    AppWpadClearQuestionsForTesting();
    AppWpadHoldQuestionsForTesting(false);
}

inline void WpadScript(const std::string& destination, const WpadAnswer& answer)
{
    const std::string text = answer.accessType == APP_WPAD_ACCESS_PROXY
                                 ? "PROXY " + answer.host + ":" + answer.port
                                 : "DIRECT";
    QelNetworkVirtualSetPacAnswer(
        kWpadScriptUrl, WpadDestination(destination).c_str(),
        answer.result ? QEL_NETWORK_PAC_OK : QEL_NETWORK_PAC_SCRIPT_FAILED, text.c_str());
    AppWpadCacheClear();
}

// While closed, askers wait inside AppWpadGetWebProxy.
inline void WpadSetGate(bool open)
{
    AppWpadHoldQuestionsForTesting(!open);
}

} // namespace qeltest
