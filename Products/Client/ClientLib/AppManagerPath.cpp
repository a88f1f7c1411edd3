// The manager connection paths: which path the manager client tries next,
// what it starts with, when the attempts give up, and which proxy is current.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppLogicInternal.h"
#include "Products/Client/ClientLib/AppPortal.h"
#include "Products/Client/ClientLib/AppPortalClient.h"
#include "Products/Client/ClientLib/AppSignIn.h"
#include "Products/Client/ClientLib/AppCertificateStoreInternal.h"
#include "Products/Client/ClientLib/AppWebProxyConfiguration.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Common/RavoClient/AppRavoClient.h"

namespace
{

// LogicRavoConnectionFailed compares the count after adding the new failure, so failures one to
// four lead to another attempt and the fifth ends them.
constexpr int32_t kMaxFailures = 5;

// Both flags must be set, the one on the logic and the one in the saved record. With either clear,
// the callers read the configuration instead of the record.
bool Guest(AppLogic* logic)
{
    return logic->guestLogin && logic->savedSignIn.guestLogin;
}

// The length is bounded by the field's size, so a field filled to its last byte without a
// terminator is not read past its end.
std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// N is the size of the destination, which a plain pointer cannot tell, so the caller must state it
// correctly. Longer text is cut and still terminated: Put<8> keeps at most seven characters.
template <size_t N> void Put(char* out, const std::string& text)
{
    std::snprintf(out, N, "%s", text.c_str());
}

// Only a subscription status of 2 is reported as 1; any other value is reported as 0.
void ReportStatusAfterLoss(AppLogic* logic)
{
    SubscribeEvent(logic, logic->managerSubscriptionStatus == 2 ? 1 : 0);
}

} // namespace

// The path runs 0, 1, 2, 3 and then back to 1, so 0 serves only as the starting point of a fresh
// cycle. A value outside 0 to 3 is set to 0 without touching connectionPathChosen, and the call
// after that moves on to 1.
void SetNextRavoConnectionPath(AppLogic* logic)
{
    const char* fn = "SetNextRavoConnectionPath";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "In state: %i", logic->connectionPath.load());
    switch (logic->connectionPath)
    {
    case 0:
    case 3:
        logic->connectionPath = 1;
        logic->connectionPathChosen = 1;
        break;
    case 1:
    case 2:
        logic->connectionPath += 1;
        logic->connectionPathChosen = 1;
        break;
    default:
        logic->connectionPath = 0;
        break;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Out state: %i", logic->connectionPath.load());
}

// Starts the cycle afresh with the full number of attempts. The result is that of
// LogicRestartRavo, so false means no new connection was started although the counters have been
// reset.
bool LogicResetRavo(AppLogic* logic)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicResetRavo", "ZeltoManager connection path reset");
    logic->networkChanged = false;
    logic->managerConnectionType = 0;
    logic->connectionPathChosen = 0;
    logic->connectionPath = 0;
    logic->connectionFailures = 0;
    // From the 0 set above this selects path 1 and sets connectionPathChosen again. It has to come
    // before the restart, which hands connectionPath to the client.
    SetNextRavoConnectionPath(logic);
    ReportStatusAfterLoss(logic);
    return LogicRestartRavo(logic);
}

// The path moves on before the failure is counted, so each retry uses a different path from the
// attempt that failed. After a reset the first attempt uses path 1, the four retries use 2, 3, 1
// and 2, and the fifth failure leaves the path at 3 and sends the signed-out event.
void LogicRavoConnectionFailed(AppLogic* logic)
{
    const char* fn = "LogicRavoConnectionFailed";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Connection to ZeltoManager failed. Retrying.");
    ReportStatusAfterLoss(logic);
    SetNextRavoConnectionPath(logic);
    if (++logic->connectionFailures < kMaxFailures)
    {
        LogicRestartRavo(logic);
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Ravo retries exceeded");
    // Without this the next series of attempts would give up on its first failure.
    logic->connectionFailures = 0;
    AppLogicSendEventSignedOutZeltoClientThread(logic, 6);
}

// At most one of the two address and port pairs is filled, and type says which: 1 for the Zelto
// proxy, 2 for the reverse proxy, 0 for neither. Among configured proxies a Zelto proxy wins over
// a reverse proxy.
void GetCurrentZeltoManagerProxyAddress(AppLogic* logic, char zeltoProxyAddress[128],
                                        char zeltoProxyPort[8], char reverseProxyAddress[128],
                                        char reverseProxyPort[8], int32_t* type)
{
    // The branches below fill only their own pair, while LogicRestartRavo passes on all four
    // buffers, so each must start as an empty string.
    zeltoProxyAddress[0] = zeltoProxyPort[0] = reverseProxyAddress[0] = reverseProxyPort[0] = '\0';
    *type = 0;
    AppConfiguration* config = logic->configuration;
    if (Guest(logic))
    {
        // A guest record names its proxies itself; the first one is used,
        // whatever their number.
        const ZeltoClientInEventSignIn_& r = logic->savedSignIn;
        // The record's type and its first address must agree. If the type is 1 but that address is
        // empty, the result stays 0.
        if (r.proxyType == 1 && r.zeltoProxyAddress[0][0])
        {
            Put<128>(zeltoProxyAddress, FieldText(r.zeltoProxyAddress[0], 128));
            Put<8>(zeltoProxyPort, FieldText(r.zeltoProxyPort[0], 8));
            *type = 1;
        }
        else if (r.proxyType == 2 && r.reverseProxyAddress[0][0])
        {
            Put<128>(reverseProxyAddress, FieldText(r.reverseProxyAddress[0], 128));
            Put<8>(reverseProxyPort, FieldText(r.reverseProxyPort[0], 8));
            *type = 2;
        }
        // A guest leaves here even when the record named no proxy, so the configured proxies are
        // not used for a guest.
        return;
    }
    const uint32_t zeltoProxies = AppConfigurationGetNumOfZeltoProxies(config);
    if (zeltoProxies > 0)
    {
        // An index at or beyond the count falls back to the first entry: index 3 with two proxies
        // becomes 0.
        uint32_t index = AppConfigurationGetCurrentZeltoProxy(config);
        if (index >= zeltoProxies)
            index = 0;
        const std::string entry = AppConfigurationGetZeltoProxyAt(config, index);
        // "host:8443" gives "host" and "8443". Without a colon substr takes the whole entry and
        // the port becomes 443.
        const size_t colon = entry.find(':');
        Put<128>(zeltoProxyAddress, entry.substr(0, colon));
        Put<8>(zeltoProxyPort, colon == std::string::npos ? "443" : entry.substr(colon + 1));
        *type = 1;
        return;
    }
    if (AppConfigurationGetNumOfReverseProxies(config) > 0)
    {
        const std::string entry = AppConfigurationGetReverseProxyAt(config, 0);
        const size_t colon = entry.find(':', AppPortalSchemeLength(entry.c_str()));
        Put<128>(reverseProxyAddress, entry.substr(0, colon));
        Put<8>(reverseProxyPort, colon == std::string::npos ? "443" : entry.substr(colon + 1));
        *type = 2;
    }
}

bool IsZeltoProxyTlsEnabled(AppLogic* logic)
{
    const bool on = LogicIsPortalFeaturesEnabled(logic, APP_LOGIC_FEATURE_TLS_TUNNELING, false);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "IsZeltoProxyTlsEnabled",
                  on ? "... Tls debug: Tls is enabled..." : "... Tls debug: Tls is disabled...");
    return on;
}

// Gathers the connection data from the guest record or the configuration, stops the client and
// starts it with the new data. A false returned before the stop leaves the client as it was; a
// false returned after a successful stop leaves it stopped.
bool LogicRestartRavo(AppLogic* logic)
{
    const char* fn = "LogicRestartRavo";
    if (logic == nullptr || logic->ravoClient == nullptr || logic->configuration == nullptr)
        return false;
    AppConfiguration* config = logic->configuration;
    const bool guest = Guest(logic);
    const ZeltoClientInEventSignIn_& r = logic->savedSignIn;
    std::string address =
        guest ? FieldText(r.serverAddress, 192) : AppConfigurationGetServerAddress(config);
    std::string port = guest ? FieldText(r.serverPort, 8) : AppConfigurationGetServerPort(config);
    std::string identity =
        guest ? FieldText(r.vmIdentity, 64) : AppConfigurationGetZeltoManagerId(config);
    const std::string tag =
        guest ? FieldText(r.locationTag, 40) : AppConfigurationGetEndPointLocationTag(config);
    const std::string external = guest ? FieldText(r.clientExternalIPAddress, 49)
                                       : AppConfigurationGetClientExternalIPAddress(config);
    const bool secured = guest ? r.ravoSecured != 0 : AppConfigurationGetRavoSecured(config) != 0;
    char version[257];
    AppLogicCurrentPortalVersion(logic, version, sizeof(version));
    const uint32_t settings = AppConfigurationGetProxySettings(config);
    const bool forceProxy = (settings & APP_PROXY_SETTINGS_FORCE_ZELTO_PROXY) ||
                            (settings & APP_PROXY_SETTINGS_FORCE_ZELTO_PROXY_2);
    const bool zeltoProxyTls = IsZeltoProxyTlsEnabled(logic);
    char zpAddress[128], zpPort[8], rpAddress[128], rpPort[8];
    int32_t proxyType = 0;
    GetCurrentZeltoManagerProxyAddress(logic, zpAddress, zpPort, rpAddress, rpPort, &proxyType);

    // The older stored form "identity@address" carries both.
    const size_t at = address.find('@');
    // This check comes before the stop, so a missing identity does not end a running connection.
    // An empty identity is accepted when the address has an "@", because the split below supplies
    // it.
    if (identity.empty() && at == std::string::npos)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "LogicRestartRavo - vmIdentity is null, ravo would not restart");
        return false;
    }
    if (proxyType == 1 && zpAddress[0])
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "May use ZeltoProxy to connect to VM: %s", zpAddress);
    else if (proxyType == 2 && rpAddress[0])
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "may use Reverse Proxy to connect to VM: %s",
                      rpAddress);
    else if (forceProxy)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "ZeltoProxy is forced to connect to VM");
    if (!AppRavoClientStop(logic->ravoClient))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoClientStop() returns error");
        return false;
    }
    // Tested after the stop: without an address the old connection ends and no new one replaces
    // it.
    if (address.empty())
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "No ZeltoManager address. RAVO connection will not be started");
        return false;
    }
    if (at != std::string::npos)
    {
        // "id@host" gives the identity "id" and the address "host". The identity found here
        // replaces one read separately.
        identity = address.substr(0, at);
        address = address.substr(at + 1);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Upgrade from 2.0.x to 2.1 or higher release. VM Address = %s and VM ID = %s",
                      address.c_str(), identity.c_str());
        if (!guest)
        {
            // Storing the two parts separately means the next restart finds no "@" in the address.
            // A guest record is not rewritten, so its address is split again on each restart.
            AppConfigurationSetServerAddress(config, address.c_str());
            AppConfigurationSetZeltoManagerId(config, identity.c_str());
        }
    }
    const std::string target = address + ":" + (port.empty() ? "17992" : port);
    // The target may have at most 136 characters, colon and port included. With the default port
    // that leaves 130 for the address.
    if (target.size() >= 137)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Hostname too long");
        return false;
    }
    // Web proxies towards the manager, and towards the proxy in use.
    AppWpadData_ managerDiscovery{}, proxyDiscovery{};
    // The fields of web are passed to the client whether or not a web proxy was found, so they
    // must start out zeroed.
    AppWpadWebProxyInfo_ web{}, proxyWeb{};
    const bool managerFound =
        AppLogicCollectWebProxyConfiguration(logic, &managerDiscovery, &web, address.c_str());
    // With type 0 this picks the reverse proxy buffer, but the type test below keeps it from being
    // looked up.
    const char* proxyDestination = proxyType == 1 ? zpAddress : rpAddress;
    const bool proxyFound =
        (proxyType == 1 || proxyType == 2) && proxyDestination[0] != '\0' &&
        AppLogicCollectWebProxyConfiguration(logic, &proxyDiscovery, &proxyWeb, proxyDestination);
    char clientVersion[33] = "";
    ZeltoClientGetProductTag(clientVersion);
    // The last byte is set by hand, so the tag is terminated even if it fills the buffer.
    clientVersion[32] = '\0';
    // A secured manager is reached over TLS, checked against the exported
    // trust list.
    const std::string caFile = secured ? AppCertificateStoreGetPath_() : "";

    // The text pointers stored here refer to locals of this function, so those locals must stay
    // alive and unchanged until AppRavoClientStart has returned.
    AppRavoClientStartData_ d{};
    d.managerAddress = target.c_str();
    d.managerId = identity.c_str();
    d.locationTag = tag.c_str();
    d.zeltoProxyAddress = zpAddress;
    d.zeltoProxyPort = zpPort;
    d.reverseProxyAddress = rpAddress;
    d.reverseProxyPort = rpPort;
    d.webProxyAddress = web.host;
    d.webProxyPort = web.port;
    d.webProxyUser = web.user;
    d.webProxyPassword = web.password;
    d.clientVersion = clientVersion;
    d.externalAddress = external.c_str();
    // An empty path is passed as null, which is the case for a manager that is not secured.
    d.caCertificateFile = caFile.empty() ? nullptr : caFile.c_str();
    d.managerVersion = version;
    d.managerDiscovery = managerFound ? &managerDiscovery : nullptr;
    d.proxyDiscovery = proxyFound ? &proxyDiscovery : nullptr;
    d.proxyKind = proxyType;
    // This is where the choice made by SetNextRavoConnectionPath reaches the client.
    d.preferredPath = logic->connectionPath;
    d.verifyManager = AppConfigurationGetVerifyCertPortalAcct(config).empty() ? 0 : 1;
    d.heartbeatTimeout = 40;
    d.forceProxy = forceProxy ? 1 : 0;
    d.zeltoProxyTls = zeltoProxyTls ? 1 : 0;
    d.ipPrecedence = static_cast<int32_t>(AppConfigurationGetSignalingIpPrecedence(config));
    if (!AppRavoClientStart(logic->ravoClient, &d))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppAppRavoClientStart() returns error");
        return false;
    }
    return true;
}

// Strips the text down to the host and lets inet_pton decide. "sips:u@[::1]:5061;x=y" loses the
// parameters, then the first five characters, then "u@", then the brackets and port, and the
// remaining "::1" gives 30.
int32_t GetDestinationIPFamily(QelAllocator*, const char* uri)
{
    // Only a literal address counts: a name is never looked up here, so it
    // answers 2 as an IPv4 literal does.
    if (uri == nullptr)
        return 2;
    std::string text(uri, strnlen(uri, 127));
    const size_t semicolon = text.find(';');
    if (semicolon != std::string::npos)
        text.resize(semicolon);
    // With five characters or fewer nothing would be left for a host.
    if (text.size() <= 5)
        return 2;
    std::string host = text.substr(5);
    const size_t at = host.find('@');
    if (at != std::string::npos)
        host = host.substr(at + 1);
    if (!host.empty() && host.front() == '[')
    {
        const size_t close = host.find(']');
        // In "[::1]" the closing bracket is at index 4, so three characters are taken from index
        // 1. Without a closing bracket the rest of the text is used.
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    else if (std::count(host.begin(), host.end(), ':') == 1)
    {
        // A single colon separates a port, so "host:5061" becomes "host". Several colons mean a
        // bare IPv6 literal, which must stay whole.
        host.resize(host.find(':'));
    }
    unsigned char bytes[16];
    // The answer is the plain number 30 on each platform, while AF_INET6 itself varies (30 on
    // macOS, 10 on Linux), so callers must not compare the result with that constant.
    if (inet_pton(AF_INET6, host.c_str(), bytes) == 1)
        return 30;
    return 2;
}

// True means that at least one of the seven values is not 0. With all of them 0 the answer is
// false, although the record has been filled. After a null argument or missing media the record is
// left untouched; without a configuration it is zeroed.
bool LogicGetIpPrecedence(AppLogic* logic, QelAppParticipantPrecedence* precedence)
{
    if (logic == nullptr || logic->media == nullptr || precedence == nullptr)
        return false;
    *precedence = {};
    AppConfiguration* c = logic->configuration;
    if (c == nullptr)
        return false;
    precedence->audio = AppConfigurationGetAudioIpPrecedence(c);
    precedence->video = AppConfigurationGetVideoIpPrecedence(c);
    precedence->application = AppConfigurationGetApplicationIpPrecedence(c);
    precedence->message = AppConfigurationGetMessageIpPrecedence(c);
    precedence->text = AppConfigurationGetTextIpPrecedence(c);
    precedence->operationsAndMaintenance = AppConfigurationGetOamIpPrecedence(c);
    precedence->signaling = AppConfigurationGetSignalingIpPrecedence(c);
    return precedence->audio || precedence->video || precedence->application ||
           precedence->message || precedence->text || precedence->operationsAndMaintenance ||
           precedence->signaling;
}
