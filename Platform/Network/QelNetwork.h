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
struct QelNetworkOps
{
    const char* name;
    // Replaces the vector's contents with the system's address entries, in
    // system order; false (vector empty) when the list cannot be read.
    bool (*readAddressEntries)(QelVector_QelNetworkAddressEntry* entries);
};

extern const QelNetworkOps kQelNetworkLinuxOps;

// Reference-counted; the first initialisation chooses the back end.
bool QelNetworkInitialize();
void QelNetworkUninitialize();
// The back end in use (the Linux one before initialisation).
const QelNetworkOps* QelNetworkGetOps();

bool QelNetworkReadAddressEntries(QelVector_QelNetworkAddressEntry* entries);
