// The start of a registration: the start record built on the caller's
// thread, and on the RAVO thread the choice of how to reach the manager for
// this attempt, the proxy settings of the connection and the endpoint client.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AppRavoClientInternal.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// Null and empty text both count as not given, so the callers need no null check of their own.
bool Given(const char* text)
{
    return text && *text;
}

bool IsEmpty(const QelString* s)
{
    return QelStringGetLength(s) == 0;
}

// "0" or no text gives 443; anything else its decimal value.
uint16_t PortOr443(const char* text)
{
    // strtol() stops at the first character that is no digit: "8443" gives 8443, while "abc" gives
    // 0 and so ends up as 443, just like a missing port.
    long value = Given(text) ? strtol(text, nullptr, 10) : 0;
    return value == 0 ? 443 : static_cast<uint16_t>(value);
}

} // namespace

// Finds the first version number in the text and compares only its major and minor parts. "ZM
// 2.0.4" gives 2 and 0, hence mode 1_05; "2.2" gives 1_06; "12.0.1" gives 12 and so the current
// mode. A missing version counts as 1_06, but a text without a usable number counts as current.
uint32_t AppRavoCompatibilityMode(const char* managerVersion)
{
    if (!Given(managerVersion))
        return QELCSRAVO_MODE_1_06;
    // The version number is where a digit starts the text or follows
    // something that is neither a digit nor a dot; "12.0.1" is not "2.0".
    const char* p = managerVersion;
    for (; *p; ++p)
    {
        // The test for the start of the text comes before p[-1] is read, so nothing in front of
        // the buffer is touched. The casts keep isdigit() defined for characters with a negative
        // value.
        bool starts =
            isdigit(static_cast<unsigned char>(*p)) &&
            (p == managerVersion || (!isdigit(static_cast<unsigned char>(p[-1])) && p[-1] != '.'));
        if (starts)
            break;
    }
    if (!*p)
        return QELCSRAVO_MODE_CURRENT;
    char* end = nullptr;
    long major = strtol(p, &end, 10);
    // A major number alone, such as "2", or one with no digit after the dot selects the current
    // mode. end[1] may be read because *end is a dot by then, so at worst it is the terminator.
    if (*end != '.' || !isdigit(static_cast<unsigned char>(end[1])))
        return QELCSRAVO_MODE_CURRENT;
    // The minor part is read as a whole number, so "2.10" gives 10 and is not taken for 2.1.
    long minor = strtol(end + 1, nullptr, 10);
    if (major == 2 && minor == 0)
        return QELCSRAVO_MODE_1_05;
    if (major == 2 && (minor == 1 || minor == 2))
        return QELCSRAVO_MODE_1_06;
    return QELCSRAVO_MODE_CURRENT;
}

std::string AppRavoReverseProxyHost(const char* address)
{
    if (!Given(address))
        return std::string();
    // Only a leading scheme is one: a host may well contain "http".
    for (const char* scheme : {"https://", "http://"})
        if (strncasecmp(address, scheme, strlen(scheme)) == 0)
            return std::string(address + strlen(scheme));
    return std::string(address);
}

// Copies everything out of data, so the record no longer depends on the caller's texts when
// another thread handles it. The result is either a record with all its strings constructed or
// null with nothing left allocated. A finished record goes back through
// AppRavoStartRecordDestroy() with the same allocator.
AppRavoStartRecord_* AppRavoStartRecordCreate(const AppRavoClientStartData_* data,
                                              QelAllocator* allocator)
{
    QelLogCategory log = AppRavoClientLog();
    auto* r = static_cast<AppRavoStartRecord_*>(
        QelAllocatorAllocate(allocator, sizeof(AppRavoStartRecord_)));
    if (!r)
    {
        QEL_LOG_ERROR(log, "QelAllocatorAllocate() returned error");
        return nullptr;
    }
    // Fields that are set only under a condition rely on this: without a relay address, for
    // example, its port and TLS flag stay 0.
    memset(static_cast<void*>(r), 0, sizeof(*r));

    // Remembers the strings constructed so far, so that a failure halfway destructs exactly those
    // and never one that is still raw memory. A record has twelve strings; a new one must also fit
    // in here.
    QelString* built[16] = {};
    size_t count = 0;
    auto copy = [&](QelString* s, const std::string& text)
    {
        if (!QelStringConstructCStrLen(s, text.data(), text.size(), allocator))
        {
            QEL_LOG_ERROR(log, "QelStringConstructCStr() returned error");
            return false;
        }
        built[count++] = s;
        return true;
    };
    // Turns null into an empty text, because a std::string must not be built from a null pointer.
    auto text = [](const char* t) { return std::string(Given(t) ? t : ""); };

    // From here on ok chains the copies: after the first failure no further string is constructed,
    // while plain fields may still be filled in, as the record is dropped at the end anyway.
    bool ok = copy(&r->managerAddress, text(data->managerAddress));
    r->proxyKind = data->proxyKind;
    ok = ok && copy(&r->zeltoProxyAddress, text(data->zeltoProxyAddress));
    // Port and TLS flag count only together with an address. An address without a port gets 443.
    if (ok && Given(data->zeltoProxyAddress))
    {
        r->zeltoProxyPort = PortOr443(data->zeltoProxyPort);
        r->zeltoProxyTls = data->zeltoProxyTls;
    }
    ok = ok && copy(&r->reverseProxyAddress, AppRavoReverseProxyHost(data->reverseProxyAddress));
    if (ok && Given(data->reverseProxyAddress))
    {
        r->reverseProxyPort = PortOr443(data->reverseProxyPort);
        r->reverseProxyTls = data->reverseProxyTls;
    }
    ok = ok && copy(&r->webProxyAddress, text(data->webProxyAddress));
    if (Given(data->webProxyAddress))
        r->webProxyPort = PortOr443(data->webProxyPort);
    // One of the two is enough: user "ann" without a password gives "ann:". With neither, the
    // string is still constructed, but empty, because the destroy function destructs it in every
    // record.
    if (ok && (Given(data->webProxyUser) || Given(data->webProxyPassword)))
    {
        if (!QelStringConstructFormatted(&r->webProxyCredentials, allocator, "%s:%s",
                                         text(data->webProxyUser).c_str(),
                                         text(data->webProxyPassword).c_str()))
        {
            QEL_LOG_ERROR(log, "QelStringConstructFormatted() returned error!");
            ok = false;
        }
        else
            built[count++] = &r->webProxyCredentials;
    }
    else if (ok && !QelStringConstructDefault(&r->webProxyCredentials, allocator))
    {
        QEL_LOG_ERROR(log, "QelStringConstructDefault() returned error!");
        ok = false;
    }
    else if (ok)
        built[count++] = &r->webProxyCredentials;
    // Port 443 switches TLS on whatever the caller's flag says. This includes a web proxy given
    // without a port, since PortOr443() has turned that into 443 above.
    if (r->webProxyPort == 443)
    {
        QEL_LOG_DEBUG(log, "Enabled TLS for WebProxy");
        r->webProxyTls = 1;
    }
    else
        r->webProxyTls = data->webProxyTls;
    ok = ok && copy(&r->caFile, text(data->caCertificateFile));
    ok = ok && copy(&r->managerId, text(data->managerId));
    ok = ok && copy(&r->locationTag, text(data->locationTag));
    // After a failure these two strings may not be constructed, so they must not be read for the
    // log.
    if (ok)
    {
        QEL_LOG_DEBUG(log, "App RAVO Client Start with ZM ID = %s",
                      QelStringGetCStr(&r->managerId));
        QEL_LOG_DEBUG(log, "App RAVO Client Start with location tag = %s",
                      QelStringGetCStr(&r->locationTag));
    }
    r->verifyManager = data->verifyManager;
    // Forcing a proxy needs one to force, so the flag is dropped when neither a relay nor a
    // reverse proxy address is given.
    r->forceProxy =
        (Given(data->zeltoProxyAddress) || Given(data->reverseProxyAddress)) ? data->forceProxy : 0;
    const AppWpadData_* m = data->managerDiscovery;
    const AppWpadData_* p = data->proxyDiscovery;
    // Both URLs come from the same discovery data. The manager's is preferred; the proxy's is used
    // only when it has find flags and the manager's is absent or has none. With manager flags 0
    // and proxy flags 1 it is the proxy's, with 1 and 1 the manager's. If neither is chosen, the
    // URLs become empty strings.
    const AppWpadData_* urls = (p && p->findFlags != 0 && (!m || m->findFlags == 0)) ? p : m;
    if (ok && !copy(&r->destinationUrl, urls ? urls->destinationUrl : ""))
    {
        QEL_LOG_ERROR(log,
                      "AppRavoClientStart: QelStringConstructCStr() returned error for destURL");
        ok = false;
    }
    if (ok && !copy(&r->pacScriptUrl, urls ? urls->pacScriptUrl : ""))
    {
        QEL_LOG_ERROR(log,
                      "AppRavoClientStart: QelStringConstructCStr() returned error for scriptUrl");
        ok = false;
    }
    r->managerFindFlags = m ? m->findFlags : 0;
    r->proxyFindFlags = p ? p->findFlags : 0;
    r->preferredPath = data->preferredPath;
    ok = ok && copy(&r->clientVersion, text(data->clientVersion));
    // 0 stands for not configured and becomes 40.
    r->heartbeatTimeout = data->heartbeatTimeout ? data->heartbeatTimeout : 40;
    r->compatibilityMode = AppRavoCompatibilityMode(data->managerVersion);
    ok = ok && copy(&r->externalAddress, text(data->externalAddress));
    r->ipPrecedence = data->ipPrecedence;
    if (!ok)
    {
        // Releases only what was constructed, then the record itself, so the caller has nothing to
        // clean up after null.
        for (size_t i = 0; i < count; ++i)
            QelStringDestruct(built[i]);
        QelAllocatorDeallocate(allocator, r, sizeof(*r));
        return nullptr;
    }
    return r;
}

// Accepts null. The list has to name the same strings that AppRavoStartRecordCreate() constructs:
// one left out would leak, and one not constructed there would be destructed as raw memory.
void AppRavoStartRecordDestroy(AppRavoStartRecord_* r, QelAllocator* allocator)
{
    if (!r)
        return;
    for (QelString* s :
         {&r->managerAddress, &r->zeltoProxyAddress, &r->reverseProxyAddress, &r->webProxyAddress,
          &r->webProxyCredentials, &r->caFile, &r->managerId, &r->locationTag, &r->destinationUrl,
          &r->pacScriptUrl, &r->clientVersion, &r->externalAddress})
        QelStringDestruct(s);
    QelAllocatorDeallocate(allocator, r, sizeof(*r));
}

// Puts the question in info to the discovery and writes the answer back over the configured proxy.
// A port of 0 on return means that no proxy is to be used; callers test the port, because
// proxyAddress keeps its old text in that case. With no find flags, info is left as it is.
void RavoClientFindWebProxy(AppRavoWebProxyInfo_* info)
{
    if (info->findFlags == 0)
        return;
    AppWpadWebProxyInfo_ answer;
    memset(&answer, 0, sizeof answer);
    // The configured proxy goes in with the question. The precision of 256 matches the 257 bytes
    // of proxyAddress, which leave one for the terminator.
    snprintf(answer.host, sizeof answer.host, "%.256s", info->proxyAddress);
    // Without a configured port the text stays empty from the memset and does not become "0".
    if (info->port != 0)
        snprintf(answer.port, sizeof answer.port, "%u", info->port);
    AppWpadData_ request;
    AppWpadConstruct(&request, QelStringGetCStr(info->destinationUrl),
                     info->pacScriptUrl ? QelStringGetCStr(info->pacScriptUrl) : nullptr,
                     info->findFlags);
    if (AppWpadGetWebProxy(&request, &answer, 1) != 1)
    {
        info->port = 0;
        QEL_LOG_ERROR(AppRavoClientLog(), "RavoClientStart:AppWpadGetWebProxy() returned error!");
        return;
    }
    // The discovery can succeed and still name no proxy, for instance for direct access; that too
    // is reported as port 0.
    if (answer.accessType == APP_WPAD_ACCESS_PROXY)
    {
        snprintf(info->proxyAddress, sizeof info->proxyAddress, "%.256s", answer.host);
        info->port = static_cast<uint16_t>(strtol(answer.port, nullptr, 10));
    }
    else
        info->port = 0;
}

namespace
{

// One question, starting from the configured web proxy; true when a proxy
// was found. A question that cannot be put finds nothing.
bool Ask(const AppRavoStartRecord_* r, AppRavoWebProxyInfo_* info, const QelString* destination,
         int flags)
{
    info->destinationUrl = destination;
    info->findFlags = flags;
    // The previous answer has overwritten port and address, so both are set back for each
    // question. Otherwise the proxy found for the manager would be the starting point when asking
    // about the relay.
    info->port = r->webProxyPort;
    snprintf(info->proxyAddress, sizeof info->proxyAddress, "%.256s",
             QelStringGetCStr(&r->webProxyAddress));
    if (flags == 0 || IsEmpty(destination))
    {
        // The configured port was just written above and would otherwise look like a proxy that
        // was found.
        info->port = 0;
        return false;
    }
    RavoClientFindWebProxy(info);
    return info->port != 0;
}

// Asks which web proxy leads to the manager's destination URL. Without manager find flags the
// answer is no and info is not touched.
bool AskManager(const AppRavoStartRecord_* r, AppRavoWebProxyInfo_* info)
{
    return r->managerFindFlags != 0 && Ask(r, info, &r->destinationUrl, r->managerFindFlags);
}

// Asks which web proxy leads to the relay or reverse proxy itself, so that proxy's own address is
// the destination. Kind 1 takes the relay, any other kind the reverse proxy; an empty address
// finds nothing.
bool AskProxy(const AppRavoStartRecord_* r, AppRavoWebProxyInfo_* info, int kind)
{
    const QelString* address = kind == 1 ? &r->zeltoProxyAddress : &r->reverseProxyAddress;
    return Ask(r, info, address, r->proxyFindFlags);
}

} // namespace

// Turns the preferred path into two decisions: which proxy kind to use (0 for none, 1 relay, 2
// reverse proxy) and whether a web proxy comes first. The web-proxy discovery is asked as needed
// on the way. Both results are written only on success. When the web proxy is to be used, info
// holds the answer to the last question asked, which AppRavoSetUpProxies() then takes over, so the
// order of the questions matters.
bool AppRavoChooseRoute(const AppRavoStartRecord_* r, AppRavoWebProxyInfo_* info, int* proxyKind,
                        bool* useWebProxy)
{
    QelLogCategory log = AppRavoClientLog();
    int p = r->preferredPath;
    int k = r->proxyKind == 1 || r->proxyKind == 2 ? r->proxyKind : 0;
    bool w = false;
    info->port = 0;
    info->proxyAddress[0] = '\0';
    // Each fall-back goes once to path 1, which never falls back again.
    for (;;)
    {
        // A forced proxy keeps its kind throughout; the path only decides about the web proxy. If
        // one is found, path 1 uses it and path 2 goes to the proxy without it. If none is found,
        // path 2 starts over as path 1, which then also goes without.
        if (r->forceProxy)
        {
            QEL_LOG_DEBUG(log, "Connection state: %i, force proxy", p);
            if (p == 3)
            {
                QEL_LOG_DEBUG(log, "state 3 is not used for force proxy - back to step 1");
                p = 1;
            }
            if (AskProxy(r, info, k))
            {
                QEL_LOG_DEBUG(log, "WP used for ZP: %s", info->proxyAddress);
                w = p != 2;
            }
            else if (p == 2)
            {
                QEL_LOG_DEBUG(log, "No WP, falling back to beginning");
                p = 1;
                continue;
            }
            else
                w = false;
            break;
        }
        if (p == 1)
        {
            QEL_LOG_DEBUG(log, "Connection state: %i", p);
            if (AskManager(r, info))
            {
                QEL_LOG_DEBUG(log, "WP used for server: %s", info->proxyAddress);
                // Without a relay or reverse proxy, the web proxy just found for the manager is
                // the route, and info still holds it.
                if (k == 0)
                    w = true;
                else
                {
                    // This second question replaces the manager's answer in info, so w and info
                    // now both speak of the way to the proxy.
                    w = AskProxy(r, info, k);
                    if (w)
                        QEL_LOG_DEBUG(log, "WP used for ZP: %s", info->proxyAddress);
                }
            }
            else
            {
                // No web proxy was found for the manager, so path 1 connects directly, even if a
                // proxy kind is configured.
                k = 0;
                w = false;
            }
            break;
        }
        if (p == 2)
        {
            QEL_LOG_DEBUG(log, "Connection state: %i", p);
            if (AskManager(r, info))
            {
                QEL_LOG_DEBUG(log, "WP used for server: %s", info->proxyAddress);
                // On path 2 a web proxy found for the manager leads to a direct attempt that
                // leaves out both proxies. It complements path 1, which would use that web proxy.
                k = 0;
                w = false;
                break;
            }
            if (k == 0)
            {
                QEL_LOG_DEBUG(log, "No ZP, falling back to beginning");
                p = 1;
                continue;
            }
            // No web proxy was found for the manager but a relay or reverse proxy is configured:
            // it is used, behind a web proxy if one is found for it.
            w = AskProxy(r, info, k);
            if (w)
                QEL_LOG_DEBUG(log, "WP used for ZP: %s", info->proxyAddress);
            break;
        }
        if (p == 3)
        {
            QEL_LOG_DEBUG(log, "Connection state: %i", p);
            // Path 3 applies only if a web proxy is found for the relay or reverse proxy, and then
            // tries that proxy without the web proxy. In any other case it starts over as path 1
            // with k unchanged.
            if (k != 0 && AskProxy(r, info, k))
            {
                QEL_LOG_DEBUG(log, "WP required but not used for ZP: %s", info->proxyAddress);
                w = false;
                break;
            }
            QEL_LOG_DEBUG(log, "Third attempt falling back to beginning");
            p = 1;
            continue;
        }
        QEL_LOG_ERROR(log, "Bad preferredPath: %i", p);
        return false;
    }
    *proxyKind = k;
    *useWebProxy = w;
    return true;
}

// Null when verification is off or no CA file is given. The proxies and the manager address take
// their list from here, so both follow the same choice.
const QelString* AppRavoManagerTrustList(const AppRavoStartRecord_* r)
{
    return r->verifyManager && !IsEmpty(&r->caFile) ? &r->caFile : nullptr;
}

// Path numbers: 1 is direct, 2 a relay or reverse proxy alone, 3 a web proxy alone, 4 a web proxy
// in front of one of the others. The record has to outlive every use of the settings.
int32_t AppRavoSetUpProxies(AppRavoStartRecord_* r, const AppRavoWebProxyInfo_* found, int k,
                            bool w, QelCsConnMgrProxyInfo* s)
{
    QelLogCategory log = AppRavoClientLog();
    *s = QelCsConnMgrProxyInfo{};
    // Every TLS hop towards the manager is checked against the trust list
    // the manager's own certificate is checked against, names included: a
    // proxy that could not be verified could read and change everything the
    // manager connection carries inside it.
    const QelString* trustList = AppRavoManagerTrustList(r);
    int32_t path = 1;
    if (w)
    {
        // The discovered address replaces the configured one in the record, because the settings
        // need a string that lives longer than found.
        QelStringAssignCStr(&r->webProxyAddress, found->proxyAddress);
        s->webProxy.address = &r->webProxyAddress;
        s->webProxy.port = found->port;
        // The port that was found decides about TLS: 443 switches it on, 8080 does not.
        s->webProxy.useTls = found->port == 443;
        s->webProxy.authInfo = &r->webProxyCredentials;
        s->webProxy.caList = trustList;
        path = 3;
    }
    // Fetched only after the assignment above, which may change the string's buffer.
    const char* wp = QelStringGetCStr(&r->webProxyAddress);
    // The relay or the reverse proxy, behind the web proxy when one is used.
    auto viaProxy =
        [&](auto& info, const char* name, const QelString* address, uint16_t port, uint8_t tls)
    {
        info.address = address;
        info.port = port;
        info.useTls = tls;
        info.caList = trustList;
        path = w ? 4 : 2;
        if (w)
            QEL_LOG_INFO(log,
                         "Connecting to ZM through Web proxy %s:%d and %s %s:%d. TLS for "
                         "WebProxy = %d and %s = %d",
                         wp, found->port, name, QelStringGetCStr(address), port, s->webProxy.useTls,
                         name, tls);
        else
            QEL_LOG_INFO(log, "Connecting to ZM using %s %s:%d. TLS for %s = %d", name,
                         QelStringGetCStr(address), port, name, tls);
    };
    // A kind whose address is empty is treated as no proxy, so the path stays 3 with a web proxy
    // and 1 without.
    if (k == 2 && !IsEmpty(&r->reverseProxyAddress))
        viaProxy(s->reverseProxy, "ReverseProxy", &r->reverseProxyAddress, r->reverseProxyPort,
                 r->reverseProxyTls);
    else if (k == 1 && !IsEmpty(&r->zeltoProxyAddress))
        viaProxy(s->zeltoProxy, "ZeltoProxy", &r->zeltoProxyAddress, r->zeltoProxyPort,
                 r->zeltoProxyTls);
    else if (w)
        QEL_LOG_INFO(log, "Connecting to ZM using WebProxy %s:%d. TLS for WebProxy = %d", wp,
                     found->port, s->webProxy.useTls);
    else
        QEL_LOG_DEBUG(log, "Connecting to ZM using direct path");
    return path;
}

namespace
{

// Lets an empty string of the record reach the endpoint client as null, meaning not given.
const QelString* Optional(const QelString* s)
{
    return IsEmpty(s) ? nullptr : s;
}

} // namespace

// Runs one attempt: choose the route, fill the proxy settings, construct the endpoint client, set
// the manager address, start. The state goes to REGISTERING first, and each failure puts it back
// to IDLE and the connection path to 0. The record is only used here, not released; that stays
// with the caller.
void AppRavoClientHandleStart(AppRavoClient_* client, AppRavoStartRecord_* r)
{
    QelLogCategory log = AppRavoClientLog();
    QEL_LOG_DEBUG(log, "RAVO Client Start event");
    // A client that already has an endpoint client ignores a further start, and its state and path
    // stay as they are.
    if (client->endpointClient.load())
        return;
    AppRavoClientUpdateState(client, APP_RAVO_STATE_REGISTERING);
    if (IsEmpty(&r->managerId))
        QEL_LOG_INFO(log, "Connecting to ZeltoManager %s with a null ZM ID (2.0.4 ZM)",
                     QelStringGetCStr(&r->managerAddress));
    else
        QEL_LOG_INFO(log, "Connecting to ZeltoManager %s with ZM ID %s",
                     QelStringGetCStr(&r->managerAddress), QelStringGetCStr(&r->managerId));
    QEL_LOG_DEBUG(log, "Using endpoint ID: %s", QelStringGetCStr(&client->endpointId));
    // Provisional until the route is known; AppRavoSetUpProxies() supplies the real number below.
    client->connectionPath = 1;

    AppRavoWebProxyInfo_ info;
    memset(&info, 0, sizeof info);
    // Without find flags no question is put, so the script URL stays null from the memset.
    if (r->managerFindFlags != 0 || r->proxyFindFlags != 0)
        info.pacScriptUrl = &r->pacScriptUrl;
    int k = 0;
    bool w = false;
    if (!AppRavoChooseRoute(r, &info, &k, &w))
    {
        AppRavoClientUpdateState(client, APP_RAVO_STATE_IDLE);
        client->connectionPath = 0;
        return;
    }
    QEL_LOG_DEBUG(log, "Trying ZP: %i, UseWP: %i", k, w ? 1 : 0);
    QelCsConnMgrProxyInfo settings;
    client->connectionPath = AppRavoSetUpProxies(r, &info, k, w, &settings);

    auto* ep =
        static_cast<QelCsVuZovevi*>(QelAllocatorAllocate(client->allocator, sizeof(QelCsVuZovevi)));
    if (!ep)
    {
        QEL_LOG_ERROR(log, "QelAllocatorAllocate() returned error!");
        client->connectionPath = 0;
        AppRavoClientUpdateState(client, APP_RAVO_STATE_IDLE);
        return;
    }
    QEL_LOG_DEBUG(log, "Calling QelCsVuZoveviConstruct()");
    // The mode is set without reference to an endpoint, so it is in place before this one is
    // constructed.
    QelCsRavoSetCompatibilityMode(r->compatibilityMode);
    QEL_LOG_INFO(log, "... Tls debug: zeltoProxyUseTls:%d", settings.zeltoProxy.useTls);
    // The CA file alone selects the secured connection. Whether the manager is verified is a
    // separate choice, passed on below through verifyZm and the trust list.
    bool secure = !IsEmpty(&r->caFile);
    bool constructed =
        QelCsVuZoveviConstruct(ep, Optional(&r->clientVersion), &client->endpointId, nullptr,
                               Optional(&r->locationTag), Optional(&r->externalAddress), nullptr,
                               r->heartbeatTimeout, &settings, r->ipPrecedence, secure ? 1 : 0,
                               &kAppRavoClientCallbacks, client) != nullptr;
    bool ok = constructed;
    if (!constructed)
        QEL_LOG_WARNING(log, "EP Client could not be started - QelCsVuZoveviConstruct failed");
    else if (secure)
    {
        // verifyZm belongs to the RAVO client inside the endpoint client and is changed under that
        // client's mutex. It is set before the address and the start, so that no connection begins
        // with the old value.
        QelMutexLock(&ep->ravoClient.mutex);
        ep->ravoClient.verifyZm = r->verifyManager;
        QelMutexUnlock(&ep->ravoClient.mutex);
        ok = QelCsVuZoveviChangeZmAddressSecure(ep, Optional(&r->managerId), &r->managerAddress,
                                                AppRavoManagerTrustList(r), nullptr, nullptr,
                                                nullptr, 0);
        if (!ok)
            QEL_LOG_WARNING(log, "Could not set secured ZeltoManager address");
    }
    else
    {
        ok = QelCsVuZoveviChangeZmAddress(ep, Optional(&r->managerId), &r->managerAddress);
        if (!ok)
            QEL_LOG_WARNING(log, "Could not set ZeltoManager address");
    }
    if (ok)
    {
        // Published before the start, so that a callback arriving during QelCsVuZoveviStart()
        // already finds the pointer. From here on the client holds ep, and the cleanup below must
        // not run.
        client->endpointClient = ep;
        QelCsVuZoveviStart(ep);
        client->startWallTime = QelTimeGetCurrentWallTime();
        return;
    }
    // After a failed construction there is nothing to destruct, but the memory allocated here has
    // to go back in both cases.
    if (constructed)
        QelCsVuZoveviDestruct(ep);
    QelAllocatorDeallocate(client->allocator, ep, sizeof(QelCsVuZovevi));
    client->connectionPath = 0;
    AppRavoClientUpdateState(client, APP_RAVO_STATE_IDLE);
    // The wait comes before the report, so an owner that starts again as soon as it gets the event
    // does not retry in a tight loop. This thread handles nothing else meanwhile.
    QelThreadSleep(1000000000LL);
    AppRavoClientReport(client, APP_RAVO_EVENT_CONNECT_FAILED, nullptr, 0);
}
