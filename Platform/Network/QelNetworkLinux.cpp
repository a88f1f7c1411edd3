// The Linux back end of the network layer.
//
// Addresses: getifaddrs lists every address of every interface (tentative
// and failed ones included) and one AF_PACKET entry per interface, which
// carries the hardware address and the ARPHRD link type.
// IPv6 address flags: getifaddrs does not report them, so one netlink
// RTM_GETADDR dump per read gives the flags of every IPv6 address.
// Device kinds: /sys/class/net/<name> (a "wireless" or "phy80211" entry for
// Wi-Fi; DEVTYPE in "uevent" for WLAN, WWAN and other device types; "type"
// for plain Ethernet).
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "QelNetwork.h"
#include "QelNetworkInternal.h"
#include "QelNetworkTesting.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// ---------------------------------------------------------------- sysfs root

std::mutex g_rootMutex;
std::string g_sysfsRoot = "/sys";

std::string SysfsRoot()
{
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_sysfsRoot;
}

// ---------------------------------------------------------------- IPv6 flags

// (interface index, address) -> IFA_F_* flags.
using FlagKey = std::pair<uint32_t, std::string>;
using FlagMap = std::map<FlagKey, uint32_t>;

// One RTM_GETADDR dump of the IPv6 addresses. False when the dump cannot be
// made; the flags then count as unreadable.
bool ReadIpv6Flags(FlagMap* flags)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct
    {
        struct nlmsghdr header;
        struct ifaddrmsg message;
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0,
               reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel)) < 0)
    {
        close(fd);
        return false;
    }
    std::vector<char> buffer(32768);
    bool done = false;
    bool ok = true;
    while (!done && ok)
    {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = false;
            break;
        }
        size_t remaining = static_cast<size_t>(n);
        for (auto* header = reinterpret_cast<struct nlmsghdr*>(buffer.data());
             NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining))
        {
            if (header->nlmsg_type == NLMSG_DONE)
            {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR)
            {
                ok = false;
                break;
            }
            if (header->nlmsg_type != RTM_NEWADDR)
                continue;
            auto* message = static_cast<struct ifaddrmsg*>(NLMSG_DATA(header));
            if (message->ifa_family != AF_INET6)
                continue;
            uint32_t value = message->ifa_flags;
            const uint8_t* address = nullptr;
            int length = static_cast<int>(IFA_PAYLOAD(header));
            for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length))
            {
                if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= 4)
                    std::memcpy(&value, RTA_DATA(attribute), 4);
                else if ((attribute->rta_type == IFA_ADDRESS ||
                          (attribute->rta_type == IFA_LOCAL && !address)) &&
                         RTA_PAYLOAD(attribute) >= 16)
                    address = static_cast<const uint8_t*>(RTA_DATA(attribute));
            }
            if (address)
                (*flags)[FlagKey(message->ifa_index,
                                 std::string(reinterpret_cast<const char*>(address), 16))] = value;
        }
    }
    close(fd);
    return ok && done;
}

// ---------------------------------------------------------------- device descriptions

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first line of a small text file, without its line feed.
bool ReadLine(const std::string& path, std::string* line)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    char text[128];
    bool ok = std::fgets(text, sizeof(text), file) != nullptr;
    std::fclose(file);
    if (!ok)
        return false;
    *line = text;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return true;
}

std::string DeviceType(const std::string& device)
{
    FILE* file = std::fopen((device + "/uevent").c_str(), "re");
    if (!file)
        return "";
    std::string type;
    char text[256];
    while (std::fgets(text, sizeof(text), file))
    {
        if (std::strncmp(text, "DEVTYPE=", 8) == 0)
        {
            type = text + 8;
            while (!type.empty() && (type.back() == '\n' || type.back() == '\r'))
                type.pop_back();
            break;
        }
    }
    std::fclose(file);
    return type;
}

struct Description
{
    int32_t kind;
    std::string type;
};

Description Describe(const std::string& classRoot, bool available, const char* name)
{
    if (!available)
        return {QEL_NETWORK_DESCRIPTION_UNAVAILABLE, ""};
    std::string device = classRoot + "/" + name;
    if (!Exists(device))
        return {QEL_NETWORK_DESCRIPTION_NOT_FOUND, ""};
    if (Exists(device + "/wireless") || Exists(device + "/phy80211"))
        return {QEL_NETWORK_DESCRIPTION_IEEE80211, "wlan"};
    std::string devtype = DeviceType(device);
    if (devtype == "wlan")
        return {QEL_NETWORK_DESCRIPTION_IEEE80211, devtype};
    if (devtype == "wwan")
        return {QEL_NETWORK_DESCRIPTION_WWAN, devtype};
    if (!devtype.empty())
        return {QEL_NETWORK_DESCRIPTION_OTHER, devtype};
    std::string linkType;
    if (ReadLine(device + "/type", &linkType) && linkType == "1")
        return {QEL_NETWORK_DESCRIPTION_ETHERNET, "ether"};
    return {QEL_NETWORK_DESCRIPTION_OTHER, linkType.empty() ? "" : "arphrd " + linkType};
}

// ---------------------------------------------------------------- link kinds

// GRE over IPv6 (the C library's header lacks the name).
constexpr unsigned short kArphrdIp6Gre = 823;

int32_t LinkKind(unsigned short hatype, int32_t descriptionKind)
{
    switch (hatype)
    {
    case ARPHRD_ETHER:
        return QEL_NETWORK_LINK_ETHERNET;
    case ARPHRD_LOOPBACK:
        return QEL_NETWORK_LINK_LOOPBACK;
    case ARPHRD_TUNNEL:
    case kArphrdIp6Gre:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
        return QEL_NETWORK_LINK_TUNNEL;
    case ARPHRD_RAWIP:
        return QEL_NETWORK_LINK_CELLULAR;
    case ARPHRD_NONE:
        // TUN devices and VPN links; modems in raw-IP mode say so in sysfs.
        return descriptionKind == QEL_NETWORK_DESCRIPTION_WWAN ? QEL_NETWORK_LINK_CELLULAR
                                                               : QEL_NETWORK_LINK_TUNNEL;
    default:
        return QEL_NETWORK_LINK_OTHER;
    }
}

const struct sockaddr_ll* LinkEntry(const struct ifaddrs* list, const char* name)
{
    for (const struct ifaddrs* it = list; it; it = it->ifa_next)
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_PACKET &&
            std::strcmp(it->ifa_name, name) == 0)
            return reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    return nullptr;
}

// The link-layer type of an interface without a hardware address (TUN
// devices, most tunnels), for which getifaddrs has no link-layer entry.
bool LinkTypeOf(int querySocket, const char* name, unsigned short* type)
{
    if (querySocket < 0)
        return false;
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    QelStrLCpy(request.ifr_name, name, sizeof(request.ifr_name));
    if (ioctl(querySocket, SIOCGIFHWADDR, &request) != 0)
        return false;
    *type = request.ifr_hwaddr.sa_family;
    return true;
}

bool ReadAddressEntries(QelVector_QelNetworkAddressEntry* out)
{
    QelVector_QelNetworkAddressEntryClear(out);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    FlagMap ipv6Flags;
    bool haveFlags = ReadIpv6Flags(&ipv6Flags);
    std::string classRoot = SysfsRoot() + "/class/net";
    bool descriptionsAvailable = IsDirectory(classRoot);
    std::map<std::string, Description> descriptions;
    int querySocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    bool ok = true;
    for (const struct ifaddrs* it = list; it && ok; it = it->ifa_next)
    {
        QelNetworkAddressEntry entry;
        QelNetworkAddressEntryConstruct(&entry);
        QelStrLCpy(entry.name, it->ifa_name, sizeof(entry.name));
        entry.loopbackFlag = (it->ifa_flags & IFF_LOOPBACK) != 0;
        entry.family = it->ifa_addr ? it->ifa_addr->sa_family : 0;

        auto found = descriptions.find(it->ifa_name);
        if (found == descriptions.end())
            found =
                descriptions
                    .emplace(it->ifa_name, Describe(classRoot, descriptionsAvailable, it->ifa_name))
                    .first;
        entry.descriptionKind = found->second.kind;
        QelStrLCpy(entry.descriptionType, found->second.type.c_str(),
                   sizeof(entry.descriptionType));

        const struct sockaddr_ll* link = LinkEntry(list, it->ifa_name);
        unsigned short linkType = 0;
        if (link)
        {
            entry.linkKind = LinkKind(link->sll_hatype, entry.descriptionKind);
            entry.linkType = link->sll_hatype;
            size_t length = link->sll_halen;
            if (length > sizeof(link->sll_addr))
                length = sizeof(link->sll_addr);
            std::memcpy(entry.hardwareAddress, link->sll_addr, length);
            entry.hardwareAddressLength = static_cast<uint32_t>(length);
        }
        else if (LinkTypeOf(querySocket, it->ifa_name, &linkType))
        {
            // A link layer without an address: its type, no hardware address.
            entry.linkKind = LinkKind(linkType, entry.descriptionKind);
            entry.linkType = linkType;
        }

        if (entry.family == AF_INET)
        {
            struct sockaddr_in in;
            std::memcpy(&in, it->ifa_addr, sizeof(in));
            std::memcpy(entry.address, &in.sin_addr, 4);
        }
        else if (entry.family == AF_INET6)
        {
            struct sockaddr_in6 in6;
            std::memcpy(&in6, it->ifa_addr, sizeof(in6));
            std::memcpy(entry.address, &in6.sin6_addr, 16);
            entry.scopeId = in6.sin6_scope_id;
            uint32_t index =
                link ? static_cast<uint32_t>(link->sll_ifindex) : if_nametoindex(it->ifa_name);
            auto flags = ipv6Flags.find(
                FlagKey(index, std::string(reinterpret_cast<const char*>(entry.address), 16)));
            if (haveFlags && flags != ipv6Flags.end())
            {
                entry.ipv6Flags = 0;
                if (flags->second & IFA_F_TENTATIVE)
                    entry.ipv6Flags |= QEL_NETWORK_IPV6_FLAG_TENTATIVE;
                if (flags->second & IFA_F_DADFAILED)
                    entry.ipv6Flags |= QEL_NETWORK_IPV6_FLAG_DUPLICATED;
            }
        }
        ok = QelVector_QelNetworkAddressEntryPushBack(out, &entry);
    }
    freeifaddrs(list);
    if (querySocket >= 0)
        close(querySocket);
    if (!ok)
        QelVector_QelNetworkAddressEntryClear(out);
    return ok;
}

} // namespace

const QelNetworkOps kQelNetworkLinuxOps = {"linux", ReadAddressEntries,
                                           QelNetworkLinuxReadProxySettings,
                                           QelNetworkLinuxEvaluateProxyAutoConfig};

void QelNetworkSetSysfsRootForTesting(const char* root)
{
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_sysfsRoot = root ? root : "/sys";
}
