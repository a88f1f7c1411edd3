// Hardware-address choice and own IP address over the interface list.
#include "AppNetworkIdentity.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "AppLogInternal.h"
#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

const uint8_t nonUniquePhysicalAddresses[9][6] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x1C, 0x42, 0x00, 0x00, 0x08},
    {0x00, 0x1C, 0x42, 0x00, 0x00, 0x09}, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01},
    {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}, {0x00, 0x76, 0x62, 0x00, 0x00, 0x00},
    {0x02, 0x00, 0x54, 0x55, 0x4E, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

// Addresses that start 00-FF belong to VPN adapters.
bool IsVpnAddress(const uint8_t* address)
{
    return address[0] == 0x00 && address[1] == 0xFF;
}

// The interface list, or false after logging.
class Interfaces
{
  public:
    // The list is constructed before it is filled, so the destructor can release it even when the
    // query fails. Callers check Ok() before using the entries.
    explicit Interfaces(QelAllocator* allocator)
    {
        QelVector_QelNetworkInterfaceConstructDefault(&m_list, allocator);
        m_ok = QelNetworkInterfaceGetInterfaces(&m_list, allocator);
        if (!m_ok)
            APP_CORE_LOG(QEL_LOG_LEVEL_FATAL, "QelNetworkInterfaceGetInterfaces() returned error!");
    }
    ~Interfaces() { QelVector_QelNetworkInterfaceDestruct(&m_list); }
    Interfaces(const Interfaces&) = delete;
    Interfaces& operator=(const Interfaces&) = delete;
    bool Ok() const { return m_ok; }
    size_t Size() const { return QelVector_QelNetworkInterfaceSize(&m_list); }
    const QelNetworkInterface* At(size_t i) const
    {
        return QelVector_QelNetworkInterfaceAtConst(&m_list, i);
    }

  private:
    QelVector_QelNetworkInterface m_list;
    bool m_ok = false;
};

} // namespace

// Compares all six bytes, so the caller must have checked the address length first, as both
// searches below do.
bool IsNonUniqueMacAddr(const uint8_t* address)
{
    for (const uint8_t(&listed)[6] : nonUniquePhysicalAddresses)
        if (std::memcmp(address, listed, 6) == 0)
            return true;
    return false;
}

// Walks the interfaces once and keeps the best address so far. Returns before the search leave the
// text as it was; a search that finds nothing empties it.
bool FindExtremaValUniqueMACAddr(bool wantMax, char* text, size_t textLength, uint8_t* raw,
                                 QelAllocator* allocator)
{
    if (text == nullptr || textLength == 0 || allocator == nullptr)
        return false;
    Interfaces interfaces(allocator);
    if (!interfaces.Ok())
        return false;
    // Tells "nothing chosen yet" from the zeros in best. Without it a search for the smallest
    // would never accept an address, since none compares below all zeros.
    bool found = false;
    uint8_t best[6] = {};
    for (size_t i = 0; i < interfaces.Size(); ++i)
    {
        const QelNetworkInterface* record = interfaces.At(i);
        // The length test has to come before the address is read, because the checks and the copy
        // below use six bytes.
        if (QelNetworkInterfaceIsLoopback(record) ||
            QelNetworkInterfaceGetPhysicalAddressLength(record) != 6)
            continue;
        const uint8_t* address = QelNetworkInterfaceGetPhysicalAddress(record);
        if (IsVpnAddress(address))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "VPN associated physical address ignored");
            continue;
        }
        if (IsNonUniqueMacAddr(address))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "Non unique address ignored");
            continue;
        }
        // The first differing byte decides, so an address starting 0A is greater than one starting
        // 08 whatever follows. On equal addresses the first one found stays.
        const int order = std::memcmp(address, best, 6); // unsigned, first byte first
        if (!found || (wantMax ? order > 0 : order < 0))
        {
            std::memcpy(best, address, 6);
            found = true;
        }
    }
    if (!found)
    {
        text[0] = '\0';
        return false;
    }
    // A shorter buffer has no room for even one byte in hex; the call still succeeds and fills
    // raw.
    if (textLength > 2)
    {
        // Two characters per byte plus one terminator: a textLength of 13 or more holds all six
        // bytes, 12 only five.
        const size_t bytes = (textLength - 1) / 2 < 6 ? (textLength - 1) / 2 : 6;
        // Each write ends with a terminator that the next one overwrites; with 13 characters the
        // last write fills positions 10 to 12, just inside the buffer.
        for (size_t b = 0; b < bytes; ++b)
            std::snprintf(text + 2 * b, 3, "%02X", best[b]);
        text[2 * bytes] = '\0';
    }
    // Gets all six bytes even when the text was cut short.
    if (raw != nullptr)
        std::memcpy(raw, best, 6);
    return true;
}

bool FindMaxValUniqueMACAddr(char* text, size_t textLength, uint8_t* raw, QelAllocator* allocator)
{
    return FindExtremaValUniqueMACAddr(true, text, textLength, raw, allocator);
}

bool FindMinValUniqueMACAddr(char* text, size_t textLength, uint8_t* raw, QelAllocator* allocator)
{
    return FindExtremaValUniqueMACAddr(false, text, textLength, raw, allocator);
}

// Scans until the first IPv4 address and keeps IPv6 only as a fallback. Example: with usable
// interfaces in the order IPv6, IPv4, IPv6, the IPv4 address is returned and the third interface
// is never looked at.
bool CheckIPAddr(QelAllocator* allocator, char* out)
{
    if (allocator == nullptr)
        return false;
    Interfaces interfaces(allocator);
    if (!interfaces.Ok())
        return false;
    std::string ipv4, ipv6;
    for (size_t i = 0; i < interfaces.Size() && ipv4.empty(); ++i)
    {
        const QelNetworkInterface* record = interfaces.At(i);
        if (QelNetworkInterfaceIsLoopback(record) ||
            QelNetworkInterfaceGetPhysicalAddressLength(record) != 6)
            continue;
        const uint8_t* m = QelNetworkInterfaceGetPhysicalAddress(record);
        // Why an interface does not count, with its hardware address.
        const char* skipped = IsVpnAddress(m)                    ? "virtual"
                              : IsNonUniqueMacAddr(m)            ? "non-unique"
                              : !QelNetworkInterfaceIsUp(record) ? "inactive"
                                                                 : nullptr;
        // The first matching reason is the one logged; an interface counts only when none applies.
        if (skipped != nullptr)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG,
                         "Skipping %s network interface physical address "
                         "%02x-%02x-%02x-%02x-%02x-%02x",
                         skipped, m[0], m[1], m[2], m[3], m[4], m[5]);
            continue;
        }
        const QelIpAddress* ip =
            QelSocketAddressGetIpAddressConst(QelNetworkInterfaceGetAddress(record));
        char textBuffer[64];
        QelIpAddressAsStr(ip, textBuffer, sizeof(textBuffer));
        if (QelIpAddressIsV6(ip))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG,
                         "Skipping network interface %02x-%02x-%02x-%02x-%02x-%02x associated "
                         "with IPv6",
                         m[0], m[1], m[2], m[3], m[4], m[5]);
            // Kept despite the log text: each IPv6 address replaces the one before, so the last is
            // used if no IPv4 address turns up.
            ipv6 = textBuffer;
        }
        else
            ipv4 = textBuffer;
    }
    const std::string& chosen = !ipv4.empty() ? ipv4 : ipv6;
    if (chosen.empty())
        return false;
    // A null out is allowed; the result then only says whether an address exists. The copy is
    // limited to 48 characters and the terminator, which the caller's buffer must hold.
    if (out != nullptr)
        QelStrLCpy(out, chosen.c_str(), APP_NETWORK_IDENTITY_IP_TEXT_MAX + 1);
    return true;
}
