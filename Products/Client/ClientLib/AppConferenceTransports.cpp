// The conference transports of one join attempt and the plain local
// participants built over them. Runs on the join thread: a ZeltoProxy UDP
// socket blocks until the relay answers, which must never happen on a
// socket-engine or timer thread.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "AppCertificateStoreInternal.h"
#include "AppConferenceTransportsInternal.h"
#include "AppConferenceTransportsTesting.h"
#include "AppConfiguration.h"
#include "AppConnectionPaths.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Utils/QelString.h"

// Builds a media and a signalling transport for a join, registers them in place of the framework's
// own, and constructs the local participant over them. BuildParticipant drives it:
// CreateCsTransports stacks the layers into a record kept in the media object, then
// ConstructParticipant turns them into a URI, signalling addresses and media addresses. Layers go
// from the socket outwards: base transport, web proxy, ZeltoProxy and, for secured signalling,
// TLS. The record's "built" and "present" flags tell the teardown what exists, so a half-finished
// build can be undone. Transports must exist before addresses are made, and must outlive the
// addresses and participant that use them.
bool enableOpusAudioCodec = false;

namespace
{

// Size of the interface array in LogicCreateMediaTransportAddress, and so the upper limit on the
// media addresses of a direct connection.
constexpr int32_t kMaxSockets = 16;

// Null and empty text both count as absent, so a caller can pass either one for a proxy or
// credential that is not in use.
bool Present(const char* text)
{
    return text != nullptr && *text != '\0';
}

// "host:port", the port 443 when absent or 0.
std::string Target(const char* host, const char* port)
{
    // strtol yields 0 for text that does not start with a number, so such a port ends up as 443 as
    // well. "8443" gives "host:8443", while "70000" is out of range and gives "host:443".
    long number = Present(port) ? std::strtol(port, nullptr, 10) : 0;
    if (number <= 0 || number > 65535)
        number = 443;
    return std::string(host) + ":" + std::to_string(number);
}

// Whether to speak TLS to the web proxy is inferred from its port: a missing, zero or non-numeric
// port and 443 mean TLS, so "443" gives true and "8080" gives false.
bool IsTlsPort(const char* port)
{
    long number = Present(port) ? std::strtol(port, nullptr, 10) : 0;
    return number <= 0 || number == 443;
}

QelAllocator* AllocatorOf(AppLogic* logic)
{
    return logic->allocator;
}

// Builds a web-proxy transport registered as `name` over `inner`.
bool BuildWebProxy(AppLogic* logic, QelCsWebProxyTransport* transport, const char* name,
                   QelTransport* inner, const char* address, const char* port, const char* user,
                   const char* password, const char* fn, const char* what)
{
    QelAllocator* a = AllocatorOf(logic);
    const std::string target = Target(address, port);
    const bool tls = IsTlsPort(port);
    QelString proxy;
    QelString auth;
    // The target goes in as an argument to "%s" and not as the format itself, so a percent sign in
    // the host text is not interpreted.
    if (!QelStringConstructFormatted(&proxy, a, "%s", target.c_str()))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelStringConstructFormatted() returned error!");
        return false;
    }
    // One of the two is enough to send credentials, and the missing half becomes empty text: user
    // "bob" without a password gives "bob:". With neither, auth is an empty string.
    const bool credentials = Present(user) || Present(password);
    if (credentials ? !QelStringConstructFormatted(&auth, a, "%s:%s", user ? user : "",
                                                   password ? password : "")
                    : !QelStringConstructDefault(&auth, a))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      credentials ? "QelStringConstructFormatted() returned error!"
                                  : "QelStringConstructDefault() returned error!");
        // The proxy string was already constructed at this point, so it must be released on this
        // early return; auth was not, and is left alone.
        QelStringDestruct(&proxy);
        return false;
    }
    if (tls)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "TLS enabled for Web Porxy for %s", what);
    QelString ca;
    QelStringConstructCStr(&ca, AppCertificateStoreGetPath_(), a);
    // The new transport sits on top of inner, which must stay alive as long as it does. The three
    // strings are released straight after the call, on success and failure alike, before the
    // result is examined.
    const bool built = QelCsWebProxyTransportConstruct(transport, name, inner, tls, false, &ca,
                                                       &proxy, &auth, a) != nullptr;
    QelStringDestruct(&ca);
    QelStringDestruct(&auth);
    QelStringDestruct(&proxy);
    if (!built)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelCsWebProxyTransportConstruct() returned error!");
        return false;
    }
    // The text in what doubles as a selector: exactly "media" picks the media message, and other
    // text picks the signalling one. Rewording the argument at the call site changes the branch.
    if (std::strcmp(what, "media") == 0)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Connecting through web proxy at %s for media with WebProxy TLS = %d",
                      target.c_str(), tls ? 1 : 0);
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Connecting through web proxy at %s for conference control signaling  with "
                      "WebProxy TLS = %d",
                      target.c_str(), tls ? 1 : 0);
    // The log tells whether credentials are used, without writing them out.
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Connecting through web proxy for %s using webproxy auth %s", what,
                  credentials ? "yes" : "none");
    return true;
}

// Takes the media layers down from the outermost inwards, because the ZeltoProxy runs over the web
// proxy and both run over the base transport. Flags are cleared on the way, so a second call finds
// nothing to destroy. It does not unregister anything: a registered transport must be taken out of
// the transport manager first.
void DestroyMediaParts(AppConferenceTransports* t)
{
    if (t->mediaZeltoProxyBuilt)
        QelCsZeltoProxyUdpTransportDestruct(&t->mediaZeltoProxy);
    t->mediaZeltoProxyBuilt = false;
    if (t->mediaWebProxyBuilt)
        QelCsWebProxyTransportDestruct(&t->mediaWebProxy);
    t->mediaWebProxyBuilt = false;
    if (t->media != nullptr || t->mediaLoopBuilt)
    {
        // mediaBaseTcp was recorded before the base was built and tells which of the two members
        // is live; destructing the other would touch an object that was never constructed.
        if (t->mediaBaseTcp)
            QelTcpTransportDestruct(&t->mediaTcp);
        else
            QelUdpTransportDestruct(&t->mediaUdp);
    }
    // The loop goes last, since the base transport uses its socket engine and the ZeltoProxy uses
    // its timer manager.
    if (t->mediaLoopBuilt)
        QelSocketTimerLoopDestruct(&t->mediaLoop);
    t->mediaLoopBuilt = false;
    t->media = nullptr;
    t->mediaPresent = false;
}

// Builds loop, base transport and optional proxy layers, with current as the top of the stack so
// far. With both proxies the stack is TCP, web proxy, ZeltoProxy; with none it is plain UDP. On
// false the function has already cleaned up its own parts and the framework's UDP transport is
// registered as before.
bool CreateCsMediaTransport(AppLogic* logic, AppConferenceTransports* t, const char* zeltoProxy,
                            const char* zeltoProxyPort, const char* webProxy,
                            const char* webProxyPort, const char* user, const char* password,
                            bool zeltoProxyTls)
{
    const char* fn = "CreateCsMediaTransport";
    QelAllocator* a = AllocatorOf(logic);
    if (!QelSocketTimerLoopConstruct(&t->mediaLoop, "Media Socket/Timer loop",
                                     QelThreadGetPriorityMax(), a))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelSocketTimerLoopConstruct() returned error!");
        return false;
    }
    t->mediaLoopBuilt = true;
    QelSocketEngine* engine = QelSocketTimerLoopGetSocketEngine(&t->mediaLoop);
    // Either proxy is reached over TCP, so media falls back from a UDP socket to a TCP one as soon
    // as one of them is given.
    t->mediaBaseTcp = Present(webProxy) || Present(zeltoProxy);
    QelTransport* current = nullptr;
    if (t->mediaBaseTcp)
    {
        if (QelTcpTransportConstruct(&t->mediaTcp, engine, a))
            current = QelTcpTransportGetTransport(&t->mediaTcp);
    }
    else if (QelUdpTransportConstruct(&t->mediaUdp, engine, a))
    {
        current = QelUdpTransportGetTransport(&t->mediaUdp);
    }
    if (current == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      t->mediaBaseTcp ? "QelTcpTransportConstruct() returned error!"
                                      : "QelUdpTransportConstruct() returned error!");
        // DestroyMediaParts cannot be used here: with the loop flag set it would also destruct a
        // base transport that was never constructed. The loop is therefore released by hand and
        // its flag cleared.
        QelSocketTimerLoopDestruct(&t->mediaLoop);
        t->mediaLoopBuilt = false;
        return false;
    }
    // media follows the top of the stack from here on, and the transport it points to at the end
    // is the one registered and used for the media addresses.
    t->media = current;
    if (Present(webProxy))
    {
        if (!BuildWebProxy(logic, &t->mediaWebProxy, "UDP", current, webProxy, webProxyPort, user,
                           password, fn, "media"))
        {
            DestroyMediaParts(t);
            return false;
        }
        // Set after the construction succeeded, so a failure above makes DestroyMediaParts skip
        // the web proxy and release just the base and the loop.
        t->mediaWebProxyBuilt = true;
        current = QelCsWebProxyTransportGetTransport(&t->mediaWebProxy);
        t->media = current;
        t->viaWebProxy = true;
    }
    // This layer is placed over current, which is the web proxy transport when there is one, so
    // the relay is then reached through the web proxy.
    if (Present(zeltoProxy))
    {
        const std::string target = Target(zeltoProxy, zeltoProxyPort);
        QelString proxy;
        QelString ca;
        QelStringConstructCStr(&proxy, target.c_str(), a);
        QelStringConstructCStr(&ca, AppCertificateStoreGetPath_(), a);
        // The certificate path is handed over just for a TLS relay; otherwise the argument is
        // null. The timer manager comes from the media loop, which therefore has to outlive this
        // transport.
        const bool built = QelCsZeltoProxyUdpTransportConstruct(
                               &t->mediaZeltoProxy, "UDP", current, zeltoProxyTls, false,
                               zeltoProxyTls ? &ca : nullptr, &proxy,
                               QelSocketTimerLoopGetTimerManager(&t->mediaLoop), a) != nullptr;
        QelStringDestruct(&ca);
        QelStringDestruct(&proxy);
        if (!built)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelCsZeltoProxyUdpTransportConstruct() returned error!");
            DestroyMediaParts(t);
            return false;
        }
        t->mediaZeltoProxyBuilt = true;
        t->media = QelCsZeltoProxyUdpTransportGetTransport(&t->mediaZeltoProxy);
        // Read later by the address builders: with a relay they produce a single wildcard address
        // and do not list interfaces or add IPv6.
        t->viaZeltoProxy = true;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Using ZeltoProxy at %s for media. ZeltoProxy TLS = %d", target.c_str(),
                      zeltoProxyTls ? 1 : 0);
    }
    // The framework's own UDP transport has to leave the manager before this one takes its place.
    // Failures further up return before this step, so they have nothing to restore; the failure
    // below must register it again.
    QelAppParticipantUnregisterUdpTransport();
    if (!QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), t->media))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "QelTransportManagerRegisterTransport() returned error!");
        QelAppParticipantRegisterUdpTransport();
        DestroyMediaParts(t);
        return false;
    }
    // Marks that the transport is registered and the framework's is out. DeleteCsMediaTransport
    // relies on it to decide whether there is anything to swap back, so it must not be set
    // earlier.
    t->mediaPresent = true;
    return true;
}

// Takes the signalling layers down in the reverse of their build order: TLS, ZeltoProxy, web
// proxy, TCP, loop. It can run on a partly built or already emptied record because the flags guard
// the steps. Unregistering is up to the caller and has to come first.
void DestroySignalingParts(AppConferenceTransports* t)
{
    if (t->tlsBuilt)
        QelCsTlsTransportDestruct(&t->tls);
    t->tlsBuilt = false;
    if (t->signalingZeltoProxyBuilt)
        QelCsZeltoProxyTcpTransportDestruct(&t->signalingZeltoProxy);
    t->signalingZeltoProxyBuilt = false;
    if (t->signalingWebProxyBuilt)
        QelCsWebProxyTransportDestruct(&t->signalingWebProxy);
    t->signalingWebProxyBuilt = false;
    // One flag covers both the loop and the TCP transport, as it is set after both were
    // constructed.
    if (t->signalingLoopBuilt)
    {
        QelTcpTransportDestruct(&t->signalingTcp);
        QelSocketTimerLoopDestruct(&t->signalingLoop);
    }
    t->signalingLoopBuilt = false;
    t->signaling = nullptr;
    t->signalingPresent = false;
}

// Same layering as for media, but the base is always TCP, and with secured set a TLS layer goes on
// top. Without TLS the stack replaces the framework's TCP transport; with TLS that one stays
// registered. On false the parts built here are gone and the framework's registration is as it
// was.
bool CreateCsSignalingTransport(AppLogic* logic, AppConferenceTransports* t, const char* zeltoProxy,
                                const char* zeltoProxyPort, const char* webProxy,
                                const char* webProxyPort, const char* user, const char* password,
                                bool zeltoProxyTls, bool secured)
{
    const char* fn = "CreateCsSignalingTransport";
    QelAllocator* a = AllocatorOf(logic);
    if (!QelSocketTimerLoopConstruct(&t->signalingLoop, "Sig Socket/Timer loop",
                                     QelThreadGetPriorityMax(), a))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelSocketTimerLoopConstruct() returned error!");
        return false;
    }
    if (!QelTcpTransportConstruct(&t->signalingTcp,
                                  QelSocketTimerLoopGetSocketEngine(&t->signalingLoop), a))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelTcpTransportConstruct() returned error!");
        // signalingLoopBuilt is still false here, so DestroySignalingParts would skip the loop; it
        // has to be released directly.
        QelSocketTimerLoopDestruct(&t->signalingLoop);
        return false;
    }
    t->signalingLoopBuilt = true;
    QelTransport* current = QelTcpTransportGetTransport(&t->signalingTcp);
    if (Present(webProxy))
    {
        if (!BuildWebProxy(logic, &t->signalingWebProxy, "TCP", current, webProxy, webProxyPort,
                           user, password, fn, "conference control signaling"))
        {
            DestroySignalingParts(t);
            return false;
        }
        t->signalingWebProxyBuilt = true;
        current = QelCsWebProxyTransportGetTransport(&t->signalingWebProxy);
    }
    if (Present(zeltoProxy))
    {
        const std::string target = Target(zeltoProxy, zeltoProxyPort);
        QelString proxy;
        QelString ca;
        QelStringConstructCStr(&proxy, target.c_str(), a);
        QelStringConstructCStr(&ca, AppCertificateStoreGetPath_(), a);
        const bool built = QelCsZeltoProxyTcpTransportConstruct(
                               &t->signalingZeltoProxy, "TCP", current, zeltoProxyTls, false,
                               zeltoProxyTls ? &ca : nullptr, &proxy, a) != nullptr;
        QelStringDestruct(&ca);
        QelStringDestruct(&proxy);
        if (!built)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelCsZeltoProxyTcpTransportConstruct() returned error!");
            DestroySignalingParts(t);
            return false;
        }
        t->signalingZeltoProxyBuilt = true;
        current = QelCsZeltoProxyTcpTransportGetTransport(&t->signalingZeltoProxy);
        APP_LOGIC_LOG(
            QEL_LOG_LEVEL_INFO, fn,
            "Using ZeltoProxy at %s for conference control signaling. ZeltoProxy TLS = %d",
            target.c_str(), zeltoProxyTls ? 1 : 0);
    }
    if (secured)
    {
        // TLS wraps whatever is on top so far, so it runs inside the proxy tunnels, and its
        // handshake is with the router and not with a proxy.
        if (!QelCsTlsTransportConstruct(&t->tls, "TLS", current,
                                        QelSocketTimerLoopGetTimerManager(&t->signalingLoop), a))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelCsTlsTransportConstruct() returned error!");
            DestroySignalingParts(t);
            return false;
        }
        t->tlsBuilt = true;
        current = QelCsTlsTransportGetTransport(&t->tls);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Using TLS for conference control signaling with router");
    }
    else
    {
        // Without TLS this stack takes the place of the framework's TCP transport, which must be
        // out of the manager before the registration below.
        QelAppParticipantUnregisterTcpTransport();
    }
    t->signaling = current;
    if (!QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), current))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "QelTransportManagerRegisterTransport() returned error!");
        // Undoes the step taken in the branch without TLS. When secured, the framework's TCP
        // transport was never removed and must not be registered a second time.
        if (!secured)
            QelAppParticipantRegisterTcpTransport();
        DestroySignalingParts(t);
        return false;
    }
    t->signalingPresent = true;
    return true;
}

// Appends one signalling address on the signalling transport; `any` is the
// wildcard it listens on.
bool AppendSignalingAddress(AppLogic* logic, QelVector_QelTransportAddress* addresses,
                            const char* any, bool secure)
{
    const char* fn = secure ? "LogicCreateSecureSignalingTransportAddress"
                            : "LogicCreateSignalingTransportAddress";
    // Used below without a check, so CreateCsTransports must have succeeded before an address is
    // made.
    AppConferenceTransports* t = AppConferenceTransportsOf(logic->media);
    QelTransportAddress address;
    if (!QelTransportAddressConstructDefault(&address, t->signaling))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "QelTransportAddressConstructDefault() returned error!");
        return false;
    }
    QelSocketAddress local;
    if (QelSocketAddressConstructCStr(&local, any))
    {
        QelSocketAddress withPort;
        QelSocketAddressConstructCopyWithPort(&withPort, &local, signalingPort);
        QelTransportAddressSetAddress(&address, &withPort);
    }
    bool ok = true;
    if (secure)
    {
        QelAllocator* a = AllocatorOf(logic);
        QelString empty;
        QelString authorities;
        QelStringConstructDefault(&empty, a);
        QelStringConstructCStr(&authorities, AppCertificateStoreGetPath_(), a);
        // Verification is on when there is no configuration or this setting is empty. A non-empty
        // value turns off both the flag passed to the TLS info and the host name check.
        const bool verify = !logic->configuration ||
                            AppConfigurationGetVerifyCertPortalAcct(logic->configuration).empty();
        ok = QelCsTlsTransportAddressSetTlsInfo(&address, &empty, &empty, &empty, &authorities, 0,
                                                verify ? 1 : 0);
        if (!ok)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelCsTlsTransportAddressSetTlsInfo() returned error!");
        }
        else if (verify)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Enabling host name verification of certificate");
            QelCsTlsTransportAddressEnableVerifyHostName(&address);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Disabling host name verification of certificate");
        }
        QelStringDestruct(&authorities);
        QelStringDestruct(&empty);
    }
    // An address whose TLS setup failed is not added. The local address is destructed below on
    // either outcome.
    if (ok && !QelVector_QelTransportAddressPushBack(addresses, &address))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelVectorPushBack() returned error!");
        ok = false;
    }
    QelTransportAddressDestruct(&address);
    return ok;
}

// On true the caller owns uri and addresses and must destruct both; on false they are already
// destructed and must not be touched. The URI scheme and the address setup both follow secure, so
// the two cannot disagree.
bool CreateSignalingAddresses(AppLogic* logic, const char* participantId, QelUri* uri,
                              QelVector_QelTransportAddress* addresses, bool secure)
{
    const char* fn = secure ? "LogicCreateSecureSignalingTransportAddresses"
                            : "LogicCreateSignalingTransportAddresses";
    QelAllocator* a = AllocatorOf(logic);
    if (!QelUriConstructRavu(uri, nullptr, participantId, signalingPort, secure ? "TLS" : "TCP", a))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelUriConstructRavu() returned error!");
        return false;
    }
    if (!QelVector_QelTransportAddressConstructDefault(addresses, a))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelVectorConstructDefault() returned error!");
        QelUriDestruct(uri);
        return false;
    }
    AppConferenceTransports* t = AppConferenceTransportsOf(logic->media);
    // Through a relay the one address is the relay's; otherwise IPv6 too.
    bool ok = AppendSignalingAddress(logic, addresses, "0.0.0.0:0", secure);
    if (ok && !t->viaZeltoProxy)
        ok = AppendSignalingAddress(logic, addresses, "[::]:0", secure);
    if (!ok)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      secure ? "LogicCreateSecureSignalingTransportAddress() returned error!"
                             : "LogicCreateSignalingTransportAddress() returned error!");
        // Also drops the IPv4 address that may have been added before the IPv6 one failed.
        QelVector_QelTransportAddressDestruct(addresses);
        QelUriDestruct(uri);
        return false;
    }
    return true;
}

// Turns a participant construction error into the conference end reason that is reported: 5 and 6
// share 103, 4 gives 102, 2 gives 101, and other codes, such as 1 or 3, give 45.
int32_t EndReasonOf(int32_t error)
{
    switch (error)
    {
    case 5:
    case 6:
        return 103;
    case 4:
        return 102;
    case 2:
        return 101;
    default:
        return 45;
    }
}

} // namespace

// A null media object and one without transports give the same null result, so callers need a
// single check.
AppConferenceTransports* AppConferenceTransportsOf(QelApp_* media)
{
    return media ? static_cast<AppConferenceTransports*>(media->conferenceTransports) : nullptr;
}

// The flag is read when ConstructParticipant builds a participant, so set it before joining. The
// change is logged ahead of the assignment, while the old value is still there to print.
void ZeltoClientPrivateControlOpusAudioCodec(bool on)
{
    if (enableOpusAudioCodec != on)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ZeltoClientPrivateControlOpusAudioCodec",
                      "OPUS audio codec status is changed from %d to %d",
                      enableOpusAudioCodec ? 1 : 0, on ? 1 : 0);
    enableOpusAudioCodec = on;
}

// Creates the record, then the media and the signalling stack in it. It is all or nothing: when
// either stack fails, the record is removed and the framework's transports are back in place.
// Whether signalling gets TLS depends on managerSecured in the media object, which must be set
// before the call.
bool CreateCsTransports(AppLogic* logic, const char* zeltoProxyAddress, const char* zeltoProxyPort,
                        const char* webProxyAddress, const char* webProxyPort,
                        const char* webProxyUser, const char* webProxyPassword,
                        unsigned char zeltoProxyTls)
{
    QelApp_* media = logic->media;
    if (media == nullptr)
        return false;
    // Transports left from an earlier attempt have to go first; otherwise their record would be
    // lost when the pointer is overwritten, and they would remain registered.
    if (media->conferenceTransports != nullptr)
        DeleteCsTransports(media);
    void* memory = QelAllocatorAllocate(logic->allocator, sizeof(AppConferenceTransports));
    if (memory == nullptr)
        return false;
    // The empty parentheses matter: they zero the record, and the teardown relies on flags and
    // pointers starting out as false and null.
    auto* t = new (memory) AppConferenceTransports();
    t->allocator = logic->allocator;
    // Stored before anything is built, because DeleteCsTransports finds the record through the
    // media object on the failure path below.
    media->conferenceTransports = t;
    if (!CreateCsMediaTransport(logic, t, zeltoProxyAddress, zeltoProxyPort, webProxyAddress,
                                webProxyPort, webProxyUser, webProxyPassword, zeltoProxyTls != 0) ||
        !CreateCsSignalingTransport(logic, t, zeltoProxyAddress, zeltoProxyPort, webProxyAddress,
                                    webProxyPort, webProxyUser, webProxyPassword,
                                    zeltoProxyTls != 0, media->managerSecured))
    {
        // If media succeeded and signalling failed, this unregisters the media transport and
        // brings the framework's UDP transport back.
        DeleteCsTransports(media);
        return false;
    }
    return true;
}

// Can be called on its own to drop media while signalling stays up; the record itself remains. A
// repeated call does nothing, since DestroyMediaParts clears mediaPresent.
void DeleteCsMediaTransport(QelApp_* media)
{
    AppConferenceTransports* t = AppConferenceTransportsOf(media);
    if (t == nullptr || !t->mediaPresent)
        return;
    // Order matters: the transport leaves the manager before it is destructed, so the manager does
    // not keep a pointer to a dead object, and before the framework's UDP transport returns to its
    // place.
    QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), t->media);
    QelAppParticipantRegisterUdpTransport();
    DestroyMediaParts(t);
}

void DeleteCsTransports(QelApp_* media)
{
    AppConferenceTransports* t = AppConferenceTransportsOf(media);
    if (t == nullptr)
        return;
    DeleteCsMediaTransport(media);
    if (t->signalingPresent)
    {
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), t->signaling);
        // tlsBuilt tells whether the framework's TCP transport had been replaced. It must be read
        // before DestroySignalingParts, which clears it.
        if (!t->tlsBuilt)
            QelAppParticipantRegisterTcpTransport();
    }
    DestroySignalingParts(t);
    media->conferenceTransports = nullptr;
    // Copied out first, because the record that holds the pointer is destroyed before its memory
    // is handed back.
    QelAllocator* allocator = t->allocator;
    t->~AppConferenceTransports();
    QelAllocatorDeallocate(allocator, t, sizeof(*t));
}

bool LogicCreateSignalingTransportAddresses(AppLogic* logic, const char* participantId, QelUri* uri,
                                            QelVector_QelTransportAddress* addresses)
{
    return CreateSignalingAddresses(logic, participantId, uri, addresses, false);
}

// These addresses receive TLS settings, while the TLS transport is built according to
// managerSecured, so that flag has to be set when the transports are created.
bool LogicCreateSecureSignalingTransportAddresses(AppLogic* logic, const char* participantId,
                                                  QelUri* uri,
                                                  QelVector_QelTransportAddress* addresses)
{
    return CreateSignalingAddresses(logic, participantId, uri, addresses, true);
}

// Adds one media address per stored network interface, or a single wildcard when a ZeltoProxy is
// in use. On false, addresses added so far stay in the vector, which the caller still owns and
// must destruct.
bool LogicCreateMediaTransportAddress(AppLogic* logic, QelVector_QelTransportAddress* addresses,
                                      uint16_t lowPort, uint16_t highPort)
{
    const char* fn = "LogicCreateMediaTransportAddress";
    AppConferenceTransports* t = AppConferenceTransportsOf(logic->media);
    if (t == nullptr || t->media == nullptr)
        return false;
    auto push = [&](const QelSocketAddress* socketAddress) -> bool
    {
        QelTransportAddress address;
        if (!QelTransportAddressConstructFromSocketAddress(&address, t->media, socketAddress))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelTransportAddressConstructFromSocketAddress() returned error!");
            return false;
        }
        // The socket addresses may carry a port of their own; the range the caller allows for
        // media is attached here, to the wildcard address too.
        QelTransportAddressSetMinPort(&address, lowPort);
        QelTransportAddressSetMaxPort(&address, highPort);
        const bool pushed = QelVector_QelTransportAddressPushBack(addresses, &address);
        QelTransportAddressDestruct(&address);
        if (!pushed)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelVectorPushBack() returned error!");
        return pushed;
    };
    if (t->viaZeltoProxy)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Call thru ZeltoProxy. Using 0.0.0.0:0 as media transport address");
        QelSocketAddress any;
        QelSocketAddressConstructDefault(&any);
        return push(&any);
    }
    AppValidAddress valid[kMaxSockets];
    const uint32_t stored = LogicGetStoredValidAddresses(logic, valid, kMaxSockets);
    // The reported number may be larger than the array, so it is cut down: 20 becomes 16, and both
    // loops below stay within valid.
    const uint32_t count = stored < kMaxSockets ? stored : kMaxSockets;
    if (count == 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "The machine has not valid network interface to establish connection");
        return false;
    }
    std::string joined;
    for (uint32_t i = 0; i < count; ++i)
    {
        char text[INET6_ADDRSTRLEN] = {};
        // Family 30 marks an IPv6 entry in the stored data, and other values are read as IPv4.
        // inet_ntop gets the platform's own constant instead of the stored number.
        inet_ntop(valid[i].family == 30 ? AF_INET6 : AF_INET, valid[i].address, text, sizeof text);
        joined += (i ? "," : "") + std::string(text);
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Valid network interface addresses of machine to be used for transport address "
                  "are: %s",
                  joined.c_str());
    for (uint32_t i = 0; i < count; ++i)
    {
        QelSocketAddress socketAddress;
        if (valid[i].family == 30)
        {
            if (valid[i].scopeId != 0)
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Using scope_id %d for interface %d",
                              static_cast<int>(valid[i].scopeId),
                              static_cast<int>(valid[i].interfaceIndex));
            // The scope id has to travel with the address: a link-local IPv6 address is ambiguous
            // without the interface it belongs to.
            QelSocketAddressConstructV6FromOctets(&socketAddress, valid[i].address, valid[i].port,
                                                  valid[i].scopeId);
        }
        else
        {
            QelSocketAddressConstructV4FromOctets(&socketAddress, valid[i].address, valid[i].port);
        }
        if (!push(&socketAddress))
            return false;
    }
    return true;
}

namespace
{

// Zero means normal operation; another value stands in for the result of the participant
// construction. Reading does not reset it, so it applies to later attempts until it is set back to
// 0.
std::atomic<int32_t> g_participantErrorForTesting{0};

// The participant over transports built for this attempt; crypto NULL for
// plain media.
bool ConstructParticipant(AppLogic* logic, const char* participantId, const char* displayName,
                          uint16_t lowPort, uint16_t highPort, bool secure, bool precedenceWanted,
                          QelRtpCryptoFactory* crypto)
{
    const char* fn = "CreateLocalParticipant";
    QelUri uri;
    QelVector_QelTransportAddress signaling;
    // A plain return is enough, as CreateSignalingAddresses has already released the URI and the
    // vector when it fails.
    if (!CreateSignalingAddresses(logic, participantId, &uri, &signaling, secure))
        return false;
    QelVector_QelTransportAddress mediaAddresses;
    QelVector_QelTransportAddressConstructDefault(&mediaAddresses, AllocatorOf(logic));
    bool ok = LogicCreateMediaTransportAddress(logic, &mediaAddresses, lowPort, highPort);
    if (ok)
    {
        // Zeroed with precedenceOn false, so the constructor call below gets defined values even
        // when precedence is not wanted or cannot be obtained.
        QelAppParticipantPrecedence precedence{};
        bool precedenceOn = false;
        if (precedenceWanted)
            precedenceOn = LogicGetIpPrecedence(logic, &precedence);
        else
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "We don't set IP precedence for Proxied connections!");
        // Without a configuration the participant is built with video; only preference 3 makes it
        // audio only.
        const bool audioOnly =
            logic->configuration && AppConfigurationGetVideoPreferences(logic->configuration) == 3;
        const int32_t forced = g_participantErrorForTesting.load();
        // The participant is built in its slot: requests leave the media
        // object alone until it is whole.
        AppMediaGateClose(logic);
        const int32_t error =
            forced != 0
                ? forced
                : QelAppParticipantConstructEx(&logic->media->participant, displayName, &uri,
                                               &signaling, &mediaAddresses, 1, nullptr,
                                               audioOnly ? 1 : 0, precedenceOn, &precedence, crypto,
                                               enableOpusAudioCodec, logic);
        // Reopened before the error is examined, so requests are let through again on failure as
        // well. A return added between closing and opening would leave them shut out.
        AppMediaGateOpen(logic);
        if (error != 0)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelAppParticipantConstructEx() returned error = %d", error);
            SetConferenceEndReason(logic, EndReasonOf(error));
            ok = false;
        }
    }
    // Reached on success and failure alike. The addresses refer to the transports, so they are
    // released here, before BuildParticipant may delete those.
    QelVector_QelTransportAddressDestruct(&mediaAddresses);
    QelVector_QelTransportAddressDestruct(&signaling);
    QelUriDestruct(&uri);
    return ok;
}

// The transports for the given proxies, then the participant over them;
// nothing is left behind on failure. Proxied connections get no DSCP
// values when media is secured.
bool BuildParticipant(AppLogic* logic, const char* participantId, const char* displayName,
                      uint16_t lowPort, uint16_t highPort, const char* zeltoProxyAddress,
                      const char* zeltoProxyPort, const char* webProxyAddress,
                      const char* webProxyPort, const char* webProxyUser,
                      const char* webProxyPassword, bool secure)
{
    // Either proxy makes the connection proxied. Together with secure this suppresses IP
    // precedence: a plain call through a proxy still asks for it, and so does a secured direct
    // one.
    const bool proxied = Present(zeltoProxyAddress) || Present(webProxyAddress);
    if (!CreateCsTransports(logic, zeltoProxyAddress, zeltoProxyPort, webProxyAddress, webProxyPort,
                            webProxyUser, webProxyPassword, IsZeltoProxyTlsEnabled(logic) ? 1 : 0))
        return false;
    // The SRTP factory is taken from the media object for secured calls, so it has to be there
    // before this point; plain calls pass null and get no crypto.
    auto* factory = secure ? static_cast<SrtpFactory*>(logic->media->srtpFactory) : nullptr;
    QelRtpCryptoFactory* crypto = factory ? SrtpFactoryGetBase(factory) : nullptr;
    // On success the transports stay in the media object for the participant to use, until
    // DeleteCsTransports is called.
    if (ConstructParticipant(logic, participantId, displayName, lowPort, highPort, secure,
                             !(secure && proxied), crypto))
        return true;
    DeleteCsTransports(logic->media);
    return false;
}

} // namespace

// With null for both proxies media runs over plain UDP, and media addresses come from the
// machine's own interfaces.
bool CreateLocalParticipant(AppLogic* logic, const char* participantId, const char* displayName,
                            uint16_t lowPort, uint16_t highPort)
{
    return BuildParticipant(logic, participantId, displayName, lowPort, highPort, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, false);
}

// Plain media with one or both proxies; a null or empty address leaves that proxy out, and with
// neither it behaves like CreateLocalParticipant.
bool CreateLocalParticipantProxied(AppLogic* logic, const char* participantId,
                                   const char* displayName, uint16_t lowPort, uint16_t highPort,
                                   const char* zeltoProxyAddress, const char* zeltoProxyPort,
                                   const char* webProxyAddress, const char* webProxyPort,
                                   const char* webProxyUser, const char* webProxyPassword)
{
    return BuildParticipant(logic, participantId, displayName, lowPort, highPort, zeltoProxyAddress,
                            zeltoProxyPort, webProxyAddress, webProxyPort, webProxyUser,
                            webProxyPassword, false);
}

// The proxies are optional here too, so this serves direct and proxied secured calls. It differs
// from the plain variants in the TLS addresses, the SRTP factory and the missing precedence when
// proxied.
bool CreateSecureLocalParticipant(AppLogic* logic, const char* participantId,
                                  const char* displayName, uint16_t lowPort, uint16_t highPort,
                                  const char* zeltoProxyAddress, const char* zeltoProxyPort,
                                  const char* webProxyAddress, const char* webProxyPort,
                                  const char* webProxyUser, const char* webProxyPassword)
{
    return BuildParticipant(logic, participantId, displayName, lowPort, highPort, zeltoProxyAddress,
                            zeltoProxyPort, webProxyAddress, webProxyPort, webProxyUser,
                            webProxyPassword, true);
}

// Makes the next constructions report this error without calling the framework, which exercises
// the end reason mapping and the removal of the transports. Pass 0 to return to normal.
void AppConferenceTransportsFailParticipantForTesting(int32_t error)
{
    g_participantErrorForTesting = error;
}
