#pragma once
// The network services of the operating system that the transports rely on,
// behind one table of operations with two back ends:
//
// - Linux: getifaddrs for the addresses and link-layer entries (AF_PACKET:
//   hardware address and ARPHRD type), a netlink address dump for the IPv6
//   address flags (tentative, DAD failed), and sysfs (/sys/class/net) for
//   what kind of device an interface is (Ethernet, Wi-Fi, WWAN);
// - virtual: a scripted list of entries for tests (QelNetworkTesting.h).
//
// It also holds the system's web-proxy settings (the environment's
// https_proxy and http_proxy, a proxy auto-configuration URL from
// QEL_PROXY_PAC_URL; no auto-discovery) and evaluates proxy
// auto-configuration (PAC) scripts: fetched with libcurl within time and
// size limits, FindProxyForURL run in an embedded interpreter within a time
// and memory limit, with the standard PAC functions and nothing else.
//
// The back end is chosen when the layer initialises: Linux unless a test
// selected the virtual one. The layer only reports what the system lists;
// the rules that turn entries into interface records belong to its users.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Utils/QelVector.h"

#define QEL_NETWORK_NAME_SIZE 32
#define QEL_NETWORK_HARDWARE_ADDRESS_SIZE 32
#define QEL_NETWORK_TYPE_TEXT_SIZE 32

// What the interface's link-layer entry says about its kind.
enum QelNetworkLinkKind
{
    QEL_NETWORK_LINK_NONE = 0,     // the interface has no link-layer entry
    QEL_NETWORK_LINK_ETHERNET = 1, // Ethernet framing (Wi-Fi reports this too)
    QEL_NETWORK_LINK_LOOPBACK = 2,
    QEL_NETWORK_LINK_TUNNEL = 3,   // IP-in-IP, GRE, SIT, TUN and similar
    QEL_NETWORK_LINK_CELLULAR = 4, // raw-IP modems
    QEL_NETWORK_LINK_OTHER = 5,    // anything else (linkType holds the system's number)
};

// What the system's device description says about an interface.
enum QelNetworkDescriptionKind
{
    QEL_NETWORK_DESCRIPTION_UNAVAILABLE = 0, // no descriptions could be read at all
    QEL_NETWORK_DESCRIPTION_NOT_FOUND = 1,   // none for this interface
    QEL_NETWORK_DESCRIPTION_ETHERNET = 2,
    QEL_NETWORK_DESCRIPTION_IEEE80211 = 3,
    QEL_NETWORK_DESCRIPTION_WWAN = 4,
    QEL_NETWORK_DESCRIPTION_OTHER = 5, // descriptionType names it ("" when it has no name)
};

// IPv6 address flags; ipv6Flags is -1 when they could not be read.
#define QEL_NETWORK_IPV6_FLAG_TENTATIVE 0x1
#define QEL_NETWORK_IPV6_FLAG_DUPLICATED 0x2

// One entry of the system's address list, in system order, with what the
// system says about its interface. family is AF_INET or AF_INET6 for an IP
// address, and anything else (the link-layer entry itself, an unknown
// family, or 0 for an entry without address) otherwise.
struct QelNetworkAddressEntry
{
    char name[QEL_NETWORK_NAME_SIZE];
    bool loopbackFlag; // the interface is flagged loopback
    int32_t family;
    uint8_t address[16]; // network order; IPv4 uses the first 4 bytes
    uint32_t scopeId;    // IPv6 interface index for scoped addresses
    int32_t ipv6Flags;   // IPv6 entries only
    // The interface's link-layer entry.
    int32_t linkKind; // QelNetworkLinkKind
    int32_t linkType; // the system's link-layer type number (for log lines)
    uint8_t hardwareAddress[QEL_NETWORK_HARDWARE_ADDRESS_SIZE];
    uint32_t hardwareAddressLength;
    // The interface's device description.
    int32_t descriptionKind; // QelNetworkDescriptionKind
    char descriptionType[QEL_NETWORK_TYPE_TEXT_SIZE];
};

// Plain-value element functions for the vector instance.
QelNetworkAddressEntry* QelNetworkAddressEntryConstruct(QelNetworkAddressEntry* entry);
QelNetworkAddressEntry* QelNetworkAddressEntryConstructCopy(QelNetworkAddressEntry* entry,
                                                            const QelNetworkAddressEntry* source);
QelNetworkAddressEntry* QelNetworkAddressEntryAssign(QelNetworkAddressEntry* entry,
                                                     const QelNetworkAddressEntry* source);
void QelNetworkAddressEntryDestruct(QelNetworkAddressEntry* entry);
bool QelNetworkAddressEntryEqual(const QelNetworkAddressEntry* a, const QelNetworkAddressEntry* b);

QEL_VECTOR_DECLARE(QelNetworkAddressEntry)

// The operations of one back end. New services of the layer add their slots
// at the end.
#define QEL_NETWORK_PROXY_HOST_SIZE 257
#define QEL_NETWORK_PROXY_URL_SIZE 1025

// The system's web-proxy settings.
struct QelNetworkProxySettings
{
    char httpsProxy[QEL_NETWORK_PROXY_URL_SIZE]; // "host:port" or a URL; "" none
    char httpProxy[QEL_NETWORK_PROXY_URL_SIZE];
    char noProxy[QEL_NETWORK_PROXY_URL_SIZE]; // comma-separated hosts and domains
    char pacUrl[QEL_NETWORK_PROXY_URL_SIZE];  // "" none
    bool autoDiscovery;                       // always false here
};

// How one destination is reached, as the settings or a PAC script say.
enum QelNetworkProxyType
{
    QEL_NETWORK_PROXY_DIRECT = 0,
    QEL_NETWORK_PROXY_HTTP = 1,
    QEL_NETWORK_PROXY_HTTPS = 2,
    QEL_NETWORK_PROXY_AUTO_CONFIGURATION_URL = 3, // scriptUrl names the script
    QEL_NETWORK_PROXY_OTHER = 4,                  // SOCKS and the like
};

struct QelNetworkProxy
{
    int32_t type; // QelNetworkProxyType
    char host[QEL_NETWORK_PROXY_HOST_SIZE];
    uint16_t port;
    char scriptUrl[QEL_NETWORK_PROXY_URL_SIZE];
};

// What a PAC evaluation ended with.
enum QelNetworkPacStatus
{
    QEL_NETWORK_PAC_OK = 0,
    QEL_NETWORK_PAC_FETCH_FAILED = 1,  // the script could not be fetched in time or was too big
    QEL_NETWORK_PAC_SCRIPT_FAILED = 2, // it did not compile, threw, or answered no text
    QEL_NETWORK_PAC_TIMED_OUT = 3,     // FindProxyForURL ran past the time limit
    QEL_NETWORK_PAC_OUT_OF_MEMORY = 4, // it asked for more than the memory limit
    QEL_NETWORK_PAC_BAD_ARGUMENT = 5,
};

// The bounds of one PAC evaluation.
struct QelNetworkPacLimits
{
    int32_t connectMs; // fetching: connection
    int32_t fetchMs;   // fetching: the whole transfer
    int32_t maxScriptBytes;
    int32_t evaluateMs; // running the script
    int32_t maxHeapBytes;
};

// The limits used unless a test changes them: 5 s to connect, 10 s to
// fetch, 1 MiB of script, 2 s and 32 MiB to evaluate.
extern const QelNetworkPacLimits kQelNetworkPacDefaultLimits;

// The operations of one back end. New services of the layer add their slots
// at the end.
struct QelNetworkOps
{
    const char* name;
    // Replaces the vector's contents with the system's address entries, in
    // system order; false (vector empty) when the list cannot be read.
    bool (*readAddressEntries)(QelVector_QelNetworkAddressEntry* entries);
    // The system's web-proxy settings; false when they cannot be read.
    bool (*readProxySettings)(QelNetworkProxySettings* settings);
    // Runs the PAC script at scriptUrl for the destination: on
    // QEL_NETWORK_PAC_OK the answer text of FindProxyForURL ("PROXY h:p;
    // DIRECT") is in answer (cut to size).
    int32_t (*evaluateProxyAutoConfig)(const char* scriptUrl, const char* destinationUrl,
                                       const QelNetworkPacLimits* limits, char* answer,
                                       size_t size);
};

extern const QelNetworkOps kQelNetworkLinuxOps;

// Reference-counted; the first initialisation chooses the back end.
bool QelNetworkInitialize();
void QelNetworkUninitialize();
// The back end in use (the Linux one before initialisation).
const QelNetworkOps* QelNetworkGetOps();

bool QelNetworkReadAddressEntries(QelVector_QelNetworkAddressEntry* entries);

// The system's web-proxy settings through the back end in use.
bool QelNetworkReadProxySettings(QelNetworkProxySettings* settings);

// The system's choice for one destination URL: a PAC script URL when one is
// configured, else the proxy for the URL's scheme (https_proxy for https,
// http_proxy for http) unless no_proxy names the host, else direct. False
// when the settings cannot be read or the URL has no host.
bool QelNetworkCopyProxyForUrl(const char* destinationUrl, QelNetworkProxy* proxy);

// Evaluates the PAC script for the destination and reads the first entry of
// its answer that is "PROXY host:port" or "DIRECT" into proxy. Returns a
// QelNetworkPacStatus; QEL_NETWORK_PAC_OK with *found false when the answer
// names neither (empty, or only other kinds: *other tells).
int32_t QelNetworkProxyForUrlUsingScript(const char* scriptUrl, const char* destinationUrl,
                                         QelNetworkProxy* proxy, bool* found, bool* other);

// Parses a FindProxyForURL answer: entries separated by ';', each "DIRECT",
// "PROXY host:port" (also "HTTP", "HTTPS"), or another kind ("SOCKS ...").
// The first DIRECT or PROXY entry goes into proxy; returns true for it,
// false when there is none (*other then tells whether any entry of another
// kind came).
bool QelNetworkParsePacAnswer(const char* answer, QelNetworkProxy* proxy, bool* other);

// Runs FindProxyForURL of the script text for the destination URL within
// the limits' evaluation time and memory, and copies its answer (cut to
// size). Returns a QelNetworkPacStatus.
int32_t QelNetworkEvaluatePacScript(const char* script, size_t length, const char* destinationUrl,
                                    const QelNetworkPacLimits* limits, char* answer, size_t size);
// The PAC limits in force.
QelNetworkPacLimits QelNetworkGetPacLimits();
