#pragma once
// QelIpAddress: one IPv4 or IPv6 address as a plain value (copyable bytewise,
// nothing owned), with its literal text forms, classification tests, address
// prefixes and the synthesis of IPv4-embedded IPv6 addresses for NAT64.
//
// The family is the operating system's socket address family number, so that
// conversions to and from system socket addresses copy it unchanged. The
// numbers differ between systems: never put them on the wire or in a file.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

#define QEL_IPADDRESSFAMILY_IPV4 AF_INET
#define QEL_IPADDRESSFAMILY_IPV6 AF_INET6

// Room for the longest text form plus its NUL.
#define QEL_IPADDRESS_STRING_SIZE 46

struct QelIpAddress
{
    int32_t family;
    uint8_t octets[16]; // network byte order; IPv4 uses the first 4 bytes
};

// ---------------------------------------------------------------- construction
// Each returns the address, or NULL on failure.
QelIpAddress* QelIpAddressConstructV4(QelIpAddress* address);
QelIpAddress* QelIpAddressConstructV6(QelIpAddress* address);
QelIpAddress* QelIpAddressConstructV4FromOctets(QelIpAddress* address, const uint8_t* octets);
QelIpAddress* QelIpAddressConstructV6FromOctets(QelIpAddress* address, const uint8_t* octets);
// The whole NUL-terminated text must be one literal address.
QelIpAddress* QelIpAddressConstructCStr(QelIpAddress* address, const char* text);
// Exactly the first length characters must be one literal address.
QelIpAddress* QelIpAddressConstructCStrLen(QelIpAddress* address, const char* text, size_t length);
// A literal at the start of the text (at most length characters); *end
// points behind it. Characters may follow; a zone suffix ("%eth0") is not
// part of the literal, so the end then points at the '%'.
QelIpAddress* QelIpAddressConstructCStrEnd(QelIpAddress* address, const char* text, size_t length,
                                           const char** end);
struct QelIpAddressPrefix;
// The IPv4-embedded IPv6 address of an IPv4 address under a NAT64 prefix of
// length 32, 40, 48, 56, 64 or 96 (RFC 6052 section 2.2).
QelIpAddress* QelIpAddressConstructFromNat64Prefix(QelIpAddress* address,
                                                   const QelIpAddress* ipv4Address,
                                                   const QelIpAddressPrefix* prefix);
QelIpAddress* QelIpAddressConstructCopy(QelIpAddress* address, const QelIpAddress* source);
QelIpAddress* QelIpAddressAssign(QelIpAddress* address, const QelIpAddress* source);
void QelIpAddressDestruct(QelIpAddress* address);
bool QelIpAddressSwap(QelIpAddress* a, QelIpAddress* b);
// Same family and the same 4 or 16 octets.
bool QelIpAddressEqual(const QelIpAddress* a, const QelIpAddress* b);

// ---------------------------------------------------------------- access
int32_t QelIpAddressGetFamily(const QelIpAddress* address);
bool QelIpAddressIsV4(const QelIpAddress* address);
bool QelIpAddressIsV6(const QelIpAddress* address);
const uint8_t* QelIpAddressGetOctets(const QelIpAddress* address);
// 4 or 16; any other family stops the process.
size_t QelIpAddressGetAddrLen_(int32_t family);

// ---------------------------------------------------------------- text
// Writes the text form, NUL-terminated and cut to the buffer like snprintf;
// returns the length of the full text.
size_t QelIpAddressAsStr(const QelIpAddress* address, char* buffer, size_t size);
// False when the string cannot grow.
bool QelIpAddressAppendToString(const QelIpAddress* address, QelString* string);

// ---------------------------------------------------------------- classification
bool QelIpAddressIsUnspecified(const QelIpAddress* address);
bool QelIpAddressIsLoopback(const QelIpAddress* address);
bool QelIpAddressIsV4Mapped(const QelIpAddress* address);
bool QelIpAddressIsMulticast(const QelIpAddress* address);
// 10/8, 172.16/12 and 192.168/16; never for IPv6.
bool QelIpAddressIsPrivate(const QelIpAddress* address);
// fe80::/10; never for IPv4 (169.254/16 does not count).
bool QelIpAddressIsLinkLocal(const QelIpAddress* address);

// ---------------------------------------------------------------- prefixes
struct QelIpAddressPrefix
{
    QelIpAddress prefix;
    int32_t length; // bits; 0..31 for IPv4, 0..127 for IPv6
};

// "::" with length 0.
QelIpAddressPrefix* QelIpAddressPrefixConstructDefault(QelIpAddressPrefix* prefix);
// NULL when the length is negative or not below the family's width. The
// address bits beyond the length are kept as given.
QelIpAddressPrefix* QelIpAddressPrefixConstruct(QelIpAddressPrefix* prefix,
                                                const QelIpAddress* address, int32_t length);
QelIpAddressPrefix* QelIpAddressPrefixConstructCopy(QelIpAddressPrefix* prefix,
                                                    const QelIpAddressPrefix* source);
QelIpAddressPrefix* QelIpAddressPrefixAssign(QelIpAddressPrefix* prefix,
                                             const QelIpAddressPrefix* source);
void QelIpAddressPrefixDestruct(QelIpAddressPrefix* prefix);
bool QelIpAddressPrefixEqual(const QelIpAddressPrefix* a, const QelIpAddressPrefix* b);
const QelIpAddress* QelIpAddressPrefixGetPrefix(const QelIpAddressPrefix* prefix);
int32_t QelIpAddressPrefixGetLength(const QelIpAddressPrefix* prefix);

QEL_VECTOR_DECLARE(QelIpAddressPrefix)
