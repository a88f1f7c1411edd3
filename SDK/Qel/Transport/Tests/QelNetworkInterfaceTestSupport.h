#pragma once
// Scripted interface entries for the virtual network back end.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Network/QelNetwork.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"

namespace qeltest
{

// An address entry of an Ethernet interface with a described device.
// address: an IPv4 or IPv6 literal, or "" for the interface's link-layer
// entry; ipv6Flags as the back end reports them (-1 unreadable).
inline QelNetworkAddressEntry Entry(const char* name, const char* address, int32_t ipv6Flags = 0)
{
    QelNetworkAddressEntry entry;
    QelNetworkAddressEntryConstruct(&entry);
    std::strncpy(entry.name, name, sizeof(entry.name) - 1);
    entry.linkKind = QEL_NETWORK_LINK_ETHERNET;
    entry.linkType = 1;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(name[std::strlen(name) - 1])};
    std::memcpy(entry.hardwareAddress, mac, 6);
    entry.hardwareAddressLength = 6;
    entry.descriptionKind = QEL_NETWORK_DESCRIPTION_ETHERNET;
    if (*address == '\0')
        entry.family = AF_PACKET;
    else if (inet_pton(AF_INET, address, entry.address) == 1)
        entry.family = AF_INET;
    else
    {
        EXPECT_EQ(1, inet_pton(AF_INET6, address, entry.address)) << address;
        entry.family = AF_INET6;
        entry.ipv6Flags = ipv6Flags;
    }
    return entry;
}

inline QelNetworkAddressEntry Loopback(const char* address)
{
    QelNetworkAddressEntry entry = Entry("lo", address);
    entry.loopbackFlag = true;
    entry.linkKind = QEL_NETWORK_LINK_LOOPBACK;
    entry.linkType = 772;
    return entry;
}

inline void Script(const std::vector<QelNetworkAddressEntry>& entries)
{
    QelNetworkVirtualSetEntries(entries.data(), entries.size());
}

// "name up address type" per record, for readable comparisons.
inline std::string Describe(const QelNetworkInterface* record)
{
    char address[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(QelNetworkInterfaceGetAddress(record), address, sizeof(address));
    return std::string(QelStringGetCStr(QelNetworkInterfaceGetName(record))) +
           (QelNetworkInterfaceIsUp(record) ? " up " : " down ") + address + " " +
           std::to_string(QelNetworkInterfaceGetType(record));
}

inline std::vector<std::string> Describe(const QelVector_QelNetworkInterface* interfaces)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < QelVector_QelNetworkInterfaceSize(interfaces); ++i)
        lines.push_back(Describe(QelVector_QelNetworkInterfaceAtConst(interfaces, i)));
    return lines;
}

} // namespace qeltest
