// IP address values: the literal parser (dotted IPv4 first, then the IPv6
// text form with one "::" gap and an optional dotted tail), the formatter,
// classification, prefixes and NAT64 synthesis.
#include "QelIpAddress.h"

#include <cstdio>
#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelIpAddressPrefix)

namespace
{

// Reads the text within its limit; past the limit it reads as a NUL, which
// is neither a digit nor a separator, so every rule below ends there.
struct Cursor
{
    const char* text;
    size_t limit;
    char At(size_t i) const { return i < limit ? text[i] : '\0'; }
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Four parts of 1 to 3 decimal digits (at most 255, leading zeros read as
// decimal) separated by single dots, not followed by another dot.
bool ParseDotted(const Cursor& in, size_t start, uint8_t* octets, size_t* end)
{
    size_t i = start;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (in.At(i) != '.')
                return false;
            ++i;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (IsDigit(in.At(i)))
        {
            if (++digits > 3)
                return false;
            value = value * 10 + static_cast<unsigned>(in.At(i) - '0');
            ++i;
        }
        if (digits == 0 || value > 255)
            return false;
        octets[part] = static_cast<uint8_t>(value);
    }
    if (in.At(i) == '.')
        return false;
    *end = i;
    return true;
}

bool ParseV6(const Cursor& in, uint8_t* octets, size_t* end)
{
    uint8_t bytes[16] = {};
    int filled = 0;
    int gap = -1;
    size_t i = 0;
    bool first = true;
    while (filled < 16)
    {
        if (in.At(i) == ':' && in.At(i + 1) == ':')
        {
            if (gap >= 0)
                return false;
            gap = filled;
            i += 2;
            // The address may end right after the gap.
            if (HexValue(in.At(i)) < 0)
                break;
        }
        else if (!first)
        {
            // A missing separator ends the address.
            if (in.At(i) != ':')
                break;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        size_t digits = 0;
        while (HexValue(in.At(i)) >= 0)
        {
            if (++digits > 4)
                return false;
            value = (value << 4) | static_cast<unsigned>(HexValue(in.At(i)));
            ++i;
        }
        if (digits == 0)
            return false;
        if (in.At(i) == '.')
        {
            // A dotted IPv4 tail fills the last four bytes and ends the address.
            if (filled > 12 || (gap < 0 && filled != 12))
                return false;
            if (!ParseDotted(in, start, bytes + filled, &i))
                return false;
            filled += 4;
            break;
        }
        bytes[filled] = static_cast<uint8_t>(value >> 8);
        bytes[filled + 1] = static_cast<uint8_t>(value);
        filled += 2;
        first = false;
    }
    // "::" must stand for at least one zero group.
    if ((gap < 0 && filled < 16) || (gap >= 0 && filled == 16))
        return false;
    char next = in.At(i);
    if (next == '.' || next == ':' || HexValue(next) >= 0)
        return false;
    std::memset(octets, 0, 16);
    if (gap < 0)
        std::memcpy(octets, bytes, 16);
    else
    {
        std::memcpy(octets, bytes, static_cast<size_t>(gap));
        size_t tail = static_cast<size_t>(filled - gap);
        std::memcpy(octets + 16 - tail, bytes + gap, tail);
    }
    *end = i;
    return true;
}

bool Parse(QelIpAddress* address, const Cursor& in, size_t* end)
{
    uint8_t octets[16] = {};
    if (ParseDotted(in, 0, octets, end))
    {
        address->family = QEL_IPADDRESSFAMILY_IPV4;
        std::memcpy(address->octets, octets, 16);
        return true;
    }
    if (ParseV6(in, octets, end))
    {
        address->family = QEL_IPADDRESSFAMILY_IPV6;
        std::memcpy(address->octets, octets, 16);
        return true;
    }
    address->family = 0;
    return false;
}

// Writes the full text into out (at least QEL_IPADDRESS_STRING_SIZE bytes);
// returns its length.
size_t Format(const QelIpAddress* address, char* out)
{
    const uint8_t* o = address->octets;
    if (address->family == QEL_IPADDRESSFAMILY_IPV4)
        return static_cast<size_t>(std::sprintf(out, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]));
    QelIpAddressGetAddrLen_(address->family);

    unsigned groups[8];
    for (int g = 0; g < 8; ++g)
        groups[g] = (static_cast<unsigned>(o[2 * g]) << 8) | o[2 * g + 1];
    // The longest run of zero groups, the first among equals; a single zero
    // group is compressed too.
    int runStart = -1;
    int runLength = 0;
    for (int g = 0; g < 8;)
    {
        if (groups[g] != 0)
        {
            ++g;
            continue;
        }
        int start = g;
        while (g < 8 && groups[g] == 0)
            ++g;
        if (g - start > runLength)
        {
            runStart = start;
            runLength = g - start;
        }
    }
    size_t n = 0;
    if (runStart == 0 && (runLength == 6 || (runLength == 5 && groups[5] == 0xffff)))
    {
        n += static_cast<size_t>(std::sprintf(out, runLength == 6 ? "::" : "::ffff:"));
        n += static_cast<size_t>(std::sprintf(out + n, "%u.%u.%u.%u", o[12], o[13], o[14], o[15]));
        return n;
    }
    for (int g = 0; g < 8;)
    {
        if (g == runStart)
        {
            out[n++] = ':';
            out[n++] = ':';
            g += runLength;
            continue;
        }
        if (g > 0 && g != runStart + runLength)
            out[n++] = ':';
        n += static_cast<size_t>(std::sprintf(out + n, "%x", groups[g]));
        ++g;
    }
    out[n] = '\0';
    return n;
}

} // namespace

// ---------------------------------------------------------------- construction

QelIpAddress* QelIpAddressConstructV4(QelIpAddress* address)
{
    std::memset(address, 0, sizeof(*address));
    address->family = QEL_IPADDRESSFAMILY_IPV4;
    return address;
}

QelIpAddress* QelIpAddressConstructV6(QelIpAddress* address)
{
    std::memset(address, 0, sizeof(*address));
    address->family = QEL_IPADDRESSFAMILY_IPV6;
    return address;
}

QelIpAddress* QelIpAddressConstructV4FromOctets(QelIpAddress* address, const uint8_t* octets)
{
    QelIpAddressConstructV4(address);
    std::memcpy(address->octets, octets, 4);
    return address;
}

QelIpAddress* QelIpAddressConstructV6FromOctets(QelIpAddress* address, const uint8_t* octets)
{
    address->family = QEL_IPADDRESSFAMILY_IPV6;
    std::memcpy(address->octets, octets, 16);
    return address;
}

QelIpAddress* QelIpAddressConstructCStr(QelIpAddress* address, const char* text)
{
    size_t end = 0;
    if (!Parse(address, Cursor{text, SIZE_MAX}, &end))
        return nullptr;
    if (text[end] != '\0')
    {
        address->family = 0;
        return nullptr;
    }
    return address;
}

QelIpAddress* QelIpAddressConstructCStrLen(QelIpAddress* address, const char* text, size_t length)
{
    size_t end = 0;
    if (!Parse(address, Cursor{text, length}, &end))
        return nullptr;
    if (end != length)
    {
        address->family = 0;
        return nullptr;
    }
    return address;
}

QelIpAddress* QelIpAddressConstructCStrEnd(QelIpAddress* address, const char* text, size_t length,
                                           const char** end)
{
    size_t stop = 0;
    if (!Parse(address, Cursor{text, length}, &stop))
        return nullptr;
    if (end)
        *end = text + stop;
    return address;
}

QelIpAddress* QelIpAddressConstructFromNat64Prefix(QelIpAddress* address,
                                                   const QelIpAddress* ipv4Address,
                                                   const QelIpAddressPrefix* prefix)
{
    const uint8_t* p = prefix->prefix.octets;
    int32_t length = prefix->length;
    if (ipv4Address->family != QEL_IPADDRESSFAMILY_IPV4 ||
        prefix->prefix.family != QEL_IPADDRESSFAMILY_IPV6)
        return nullptr;
    if (length != 32 && length != 40 && length != 48 && length != 56 && length != 64 &&
        length != 96)
        return nullptr;
    // Bits 64 to 71 are the reserved "u" octet.
    if (p[8] != 0)
        return nullptr;
    uint8_t out[16];
    size_t position = static_cast<size_t>(length / 8);
    std::memcpy(out, p, position);
    for (int k = 0; k < 4; ++position)
    {
        if (position == 8)
        {
            out[8] = 0;
            continue;
        }
        if (p[position] != 0)
            return nullptr;
        out[position] = ipv4Address->octets[k++];
    }
    for (; position < 16; ++position)
        out[position] = p[position];
    return QelIpAddressConstructV6FromOctets(address, out);
}

QelIpAddress* QelIpAddressConstructCopy(QelIpAddress* address, const QelIpAddress* source)
{
    size_t length = QelIpAddressGetAddrLen_(source->family);
    address->family = source->family;
    std::memcpy(address->octets, source->octets, length);
    return address;
}

QelIpAddress* QelIpAddressAssign(QelIpAddress* address, const QelIpAddress* source)
{
    return QelIpAddressConstructCopy(address, source);
}

void QelIpAddressDestruct(QelIpAddress*) {}

bool QelIpAddressSwap(QelIpAddress* a, QelIpAddress* b)
{
    QelIpAddress t = *a;
    *a = *b;
    *b = t;
    return true;
}

bool QelIpAddressEqual(const QelIpAddress* a, const QelIpAddress* b)
{
    if (a->family != b->family)
        return false;
    return std::memcmp(a->octets, b->octets, QelIpAddressGetAddrLen_(a->family)) == 0;
}

// ---------------------------------------------------------------- access

int32_t QelIpAddressGetFamily(const QelIpAddress* address)
{
    return address->family;
}

bool QelIpAddressIsV4(const QelIpAddress* address)
{
    return address->family == QEL_IPADDRESSFAMILY_IPV4;
}

bool QelIpAddressIsV6(const QelIpAddress* address)
{
    return address->family == QEL_IPADDRESSFAMILY_IPV6;
}

const uint8_t* QelIpAddressGetOctets(const QelIpAddress* address)
{
    return address->octets;
}

size_t QelIpAddressGetAddrLen_(int32_t af)
{
    QEL_ASSERT(af == QEL_IPADDRESSFAMILY_IPV4 || af == QEL_IPADDRESSFAMILY_IPV6);
    return af == QEL_IPADDRESSFAMILY_IPV4 ? 4 : 16;
}

// ---------------------------------------------------------------- text

size_t QelIpAddressAsStr(const QelIpAddress* address, char* buffer, size_t size)
{
    char text[64];
    size_t length = Format(address, text);
    if (size > 0)
        QelStrLCpy(buffer, text, size);
    return length;
}

bool QelIpAddressAppendToString(const QelIpAddress* address, QelString* string)
{
    char text[QEL_IPADDRESS_STRING_SIZE];
    size_t length = QelIpAddressAsStr(address, text, sizeof(text));
    return QelStringAppendCStrLen(string, text, length) != nullptr;
}

// ---------------------------------------------------------------- classification

bool QelIpAddressIsUnspecified(const QelIpAddress* address)
{
    static const uint8_t zeros[16] = {};
    return std::memcmp(address->octets, zeros, QelIpAddressGetAddrLen_(address->family)) == 0;
}

bool QelIpAddressIsLoopback(const QelIpAddress* address)
{
    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (QelIpAddressIsV4(address))
        return address->octets[0] == 127;
    QelIpAddressGetAddrLen_(address->family);
    return std::memcmp(address->octets, loopback6, 16) == 0;
}

bool QelIpAddressIsV4Mapped(const QelIpAddress* address)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return QelIpAddressIsV6(address) && std::memcmp(address->octets, mapped, 12) == 0;
}

bool QelIpAddressIsMulticast(const QelIpAddress* address)
{
    if (QelIpAddressIsV4(address))
        return (address->octets[0] & 0xf0) == 0xe0;
    QelIpAddressGetAddrLen_(address->family);
    return address->octets[0] == 0xff;
}

bool QelIpAddressIsPrivate(const QelIpAddress* address)
{
    if (!QelIpAddressIsV4(address))
        return false;
    const uint8_t* o = address->octets;
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

bool QelIpAddressIsLinkLocal(const QelIpAddress* address)
{
    return QelIpAddressIsV6(address) && address->octets[0] == 0xfe &&
           (address->octets[1] & 0xc0) == 0x80;
}

// ---------------------------------------------------------------- prefixes

QelIpAddressPrefix* QelIpAddressPrefixConstructDefault(QelIpAddressPrefix* prefix)
{
    QelIpAddressConstructV6(&prefix->prefix);
    prefix->length = 0;
    return prefix;
}

QelIpAddressPrefix* QelIpAddressPrefixConstruct(QelIpAddressPrefix* prefix,
                                                const QelIpAddress* address, int32_t length)
{
    int32_t width = static_cast<int32_t>(QelIpAddressGetAddrLen_(address->family) * 8);
    if (length < 0 || length >= width)
        return nullptr;
    std::memset(&prefix->prefix, 0, sizeof(prefix->prefix));
    QelIpAddressConstructCopy(&prefix->prefix, address);
    prefix->length = length;
    return prefix;
}

QelIpAddressPrefix* QelIpAddressPrefixConstructCopy(QelIpAddressPrefix* prefix,
                                                    const QelIpAddressPrefix* source)
{
    std::memset(&prefix->prefix, 0, sizeof(prefix->prefix));
    QelIpAddressConstructCopy(&prefix->prefix, &source->prefix);
    prefix->length = source->length;
    return prefix;
}

QelIpAddressPrefix* QelIpAddressPrefixAssign(QelIpAddressPrefix* prefix,
                                             const QelIpAddressPrefix* source)
{
    return QelIpAddressPrefixConstructCopy(prefix, source);
}

void QelIpAddressPrefixDestruct(QelIpAddressPrefix*) {}

bool QelIpAddressPrefixEqual(const QelIpAddressPrefix* a, const QelIpAddressPrefix* b)
{
    return a->length == b->length && QelIpAddressEqual(&a->prefix, &b->prefix);
}

const QelIpAddress* QelIpAddressPrefixGetPrefix(const QelIpAddressPrefix* prefix)
{
    return &prefix->prefix;
}

int32_t QelIpAddressPrefixGetLength(const QelIpAddressPrefix* prefix)
{
    return prefix->length;
}
