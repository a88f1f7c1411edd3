// The machine's usable local addresses: the list the join offers as media
// addresses, whose change restarts the manager connection. Wired addresses
// come first; WiFi ones are kept for the end, so that a machine with both
// prefers the cable.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Products/Client/ClientLib/AppConnectionPaths.h"
#include "Products/Client/ClientLib/AppLogicInternal.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"

namespace
{

// Collects the addresses of the machine's active network interfaces and keeps the usable ones as a
// list in the logic. A refresh gathers the addresses outside the lock, puts WiFi ones last, cuts
// the list at 16 and compares it with the stored one under validAddressLock. Only a difference
// replaces the stored list, sets networkChanged and sends an event with the new count. Readers get
// copies taken under the same lock.
constexpr uint32_t kMaxValidAddresses = 16;
static_assert(kMaxValidAddresses == sizeof(AppLogic::validAddresses) / sizeof(AppValidAddress),
              "stored list size");

// The answer values of the list: fixed codes, whatever the OS numbers are.
constexpr int32_t kFamilyV4 = 2;
// AF_INET6 is not the same number on every system (it is 10 on Linux), so an entry's family must
// be compared with these codes, not with the AF_ constants.
constexpr int32_t kFamilyV6 = 30;

std::string Text(const QelSocketAddress* address)
{
    char text[INET6_ADDRSTRLEN + 16] = {};
    QelIpAddressAsStr(QelSocketAddressGetIpAddressConst(address), text, sizeof(text));
    return text;
}

// Turns the fixed family code back into the OS constant that inet_ntop needs. The buffer starts
// zeroed, so a failed conversion gives an empty text.
std::string TextOf(const AppValidAddress& entry)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(entry.family == kFamilyV6 ? AF_INET6 : AF_INET, entry.address, text, sizeof(text));
    return text;
}

// Compares 4 or 16 bytes depending on the family. Scope and interface index are left out, so an
// address that moved to another interface still counts as the same.
bool SameAddress(const AppValidAddress& a, const AppValidAddress& b)
{
    return a.family == b.family &&
           std::memcmp(a.address, b.address, a.family == kFamilyV6 ? 16 : 4) == 0;
}

// IPv6 fe80::/10.
bool IsLinkLocalV6(const uint8_t* octets)
{
    // The prefix is 10 bits long, so only the top two bits of the second octet count: fe80 to febf
    // match (0xbf & 0xc0 = 0x80), while fec0 does not.
    return octets[0] == 0xfe && (octets[1] & 0xc0) == 0x80;
}

} // namespace

// True only when the stored list was replaced. A null logic, a failed enumeration and an unchanged
// list all give false, and the stored list then stays as it was.
bool RefreshStoredValidIpAddress(AppLogic* logic)
{
    const char* fn = "RefreshStoredValidIpAddress";
    if (logic == nullptr)
        return false;
    QelAllocator* allocator = logic->allocator ? logic->allocator : QelMallocAllocatorGetDefault();
    QelVector_QelNetworkInterface interfaces;
    QelVector_QelNetworkInterfaceConstructDefault(&interfaces, allocator);
    if (!QelNetworkInterfaceGetInterfaces(&interfaces, allocator))
    {
        QelVector_QelNetworkInterfaceDestruct(&interfaces);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "QelNetworkInterfaceGetInterfaces() returned error!");
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "LogicGetAllValidNetworkInferfaceAddresses Failed!");
        return false;
    }

    std::vector<AppValidAddress> valid;
    std::vector<AppValidAddress> wifi;
    bool full = false;
    for (size_t i = 0; i < QelVector_QelNetworkInterfaceSize(&interfaces); ++i)
    {
        const QelNetworkInterface* record = QelVector_QelNetworkInterfaceAtConst(&interfaces, i);
        const QelSocketAddress* socketAddress = QelNetworkInterfaceGetAddress(record);
        const QelIpAddress* ip = QelSocketAddressGetIpAddressConst(socketAddress);
        const std::string text = Text(socketAddress);
        if (QelNetworkInterfaceIsLoopback(record))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                          "Skipping loopback network interface with IP address %s", text.c_str());
            continue;
        }
        if (!QelNetworkInterfaceIsUp(record))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                          "Skipping inactive network interface with IP address %s", text.c_str());
            continue;
        }
        const int32_t family = QelIpAddressGetFamily(ip);
        // Zeroed first, so an IPv4 entry has no scope and only zeros after its four address bytes.
        AppValidAddress entry{};
        if (family == AF_INET)
        {
            entry.family = kFamilyV4;
            std::memcpy(entry.address, QelIpAddressGetOctets(ip), 4);
        }
        else if (family == AF_INET6)
        {
            if (IsLinkLocalV6(QelIpAddressGetOctets(ip)))
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Skipping IP V6 link local IP address %s",
                              text.c_str());
                continue;
            }
            entry.family = kFamilyV6;
            std::memcpy(entry.address, QelIpAddressGetOctets(ip), 16);
            entry.scopeId = QelSocketAddressGetScopeId(socketAddress);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                          "Skipping network interface address with unknown IP address family %d",
                          family);
            continue;
        }
        // if_nametoindex gives 0 when no interface has that name, for instance because it has just
        // gone; the entry is kept all the same.
        entry.interfaceIndex = if_nametoindex(QelStringGetCStr(QelNetworkInterfaceGetName(record)));
        // WiFi entries are set aside before the limit is checked, so they do not take places from
        // the others.
        if (QelNetworkInterfaceGetType(record) == QEL_NETWORK_INTERFACE_TYPE_WiFi)
        {
            wifi.push_back(entry);
            continue;
        }
        // The seventeenth non-WiFi address ends the scan. WiFi interfaces further on are not lost
        // by this, since a full list has no room for them anyway.
        if (valid.size() >= kMaxValidAddresses)
        {
            full = true;
            break;
        }
        valid.push_back(entry);
    }
    QelVector_QelNetworkInterfaceDestruct(&interfaces);
    if (full)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Skipping network interface address as the number of interface on machine "
                      "are more than max = %d",
                      static_cast<int>(kMaxValidAddresses));
    for (const AppValidAddress& entry : wifi)
    {
        // WiFi only fills what is left: with 14 other addresses and 4 WiFi ones, the first 2 WiFi
        // entries are added.
        if (valid.size() >= kMaxValidAddresses)
            break;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                      "Adding WiFi network interface with IP address to the end of valid "
                      "interface list %s",
                      TextOf(entry).c_str());
        valid.push_back(entry);
    }
    std::string joined;
    for (const AppValidAddress& entry : valid)
        joined += (joined.empty() ? "" : ",") + TextOf(entry);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Valid network interface addresses of machine are: %s",
                  joined.c_str());

    bool changed;
    {
        std::lock_guard<std::mutex> lock(logic->validAddressLock);
        changed = valid.size() != logic->validAddressCount;
        // Looks up each stored address in the new list, whatever its position. Stored A, B against
        // new B, A is no change and keeps the stored order; against A, C the missing B makes it a
        // change.
        for (uint32_t i = 0; !changed && i < logic->validAddressCount; ++i)
        {
            bool found = false;
            for (const AppValidAddress& entry : valid)
                found = found || SameAddress(entry, logic->validAddresses[i]);
            changed = !found;
        }
        if (changed)
        {
            for (size_t i = 0; i < valid.size(); ++i)
                logic->validAddresses[i] = valid[i];
            // Slots beyond the new count keep their old contents, so readers must stop at the
            // count. It can become 0 when the last usable address disappears.
            logic->validAddressCount = static_cast<uint32_t>(valid.size());
        }
    }
    if (!changed)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "No change in the modified network interfaces");
        return false;
    }
    logic->networkChanged = true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Stored updated network interface information");
    // Sent after the lock is released, so code reached through the event can call
    // LogicGetStoredValidAddresses, which takes the same lock.
    ZeltoClientOutEventNetworkInterfaces_ event{static_cast<uint32_t>(valid.size())};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_NETWORK_INTERFACES, &event, sizeof(event));
    return true;
}

// Returns the full stored count even when fewer entries fit: with 5 stored and a capacity of 3, it
// copies 3 and returns 5. Callers must therefore limit their loop to the capacity. A null out just
// asks for the count.
uint32_t LogicGetStoredValidAddresses(AppLogic* logic, AppValidAddress* out, uint32_t capacity)
{
    if (logic == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(logic->validAddressLock);
    const uint32_t count = logic->validAddressCount;
    for (uint32_t i = 0; out != nullptr && i < count && i < capacity; ++i)
        out[i] = logic->validAddresses[i];
    return count;
}
