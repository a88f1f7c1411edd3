// Socket addresses: conversion to and from system records and text, and the
// plain growable address list.
#include "QelSocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Converts endpoints between a plain value, operating system socket records and text, and keeps a
// flat growable array of them. The three text constructors share one parser that reports how far
// it got, and differ in what they demand of the remaining characters. Record conversion picks IPv4
// or IPv6 by the family field and swaps the port between host and network order. The list grows by
// moving its elements to a larger block, so element pointers hold only until the next insertion
// that needs room.
QEL_VECTOR_DEFINE(QelSocketAddress)

namespace
{

// The scope text between '%' and ']' is at most this long.
constexpr size_t kMaxScopeText = 31;

// Makes the length limit look like a terminating NUL, so the parser needs a single end test for
// both bounded and NUL-terminated text. The comparison comes first, so no character at or past the
// limit is read.
char At(const char* text, size_t limit, size_t i)
{
    return i < limit ? text[i] : '\0';
}

// Writes into the address while it reads, so a failed parse can leave it partly changed; *end is
// stored only on success. For "[fe80::1%4]:443" the scope digits start at index 9, the bracket is
// at 10, the separator at 11, and *end becomes 15.
bool Parse(QelSocketAddress* address, const char* text, size_t limit, size_t* end)
{
    // Only the bracketed form with '%' sets a scope, so it is cleared here for the other forms.
    address->scopeId = 0;
    address->port = 0;
    // Empty text must leave here: with a limit of 0, the limit - 1 below would wrap around to a
    // huge length.
    if (At(text, limit, 0) == '\0')
        return false;
    size_t i = 0;
    const char* stop = nullptr;
    if (text[0] == '[')
    {
        if (!QelIpAddressConstructCStrEnd(&address->ipAddress, text + 1, limit - 1, &stop))
            return false;
        // Measured from text and not from text + 1, so the index counts the opening bracket.
        i = static_cast<size_t>(stop - text);
        if (At(text, limit, i) == '%')
        {
            size_t first = ++i;
            // Also stops at the end of the text; a missing ']' is then caught by the check after
            // this block.
            while (At(text, limit, i) != '\0' && At(text, limit, i) != ']')
                ++i;
            // Checked before the copy: 31 characters and the NUL exactly fill the 32-byte buffer.
            if (i - first > kMaxScopeText)
                return false;
            char scope[kMaxScopeText + 1];
            // strtoul needs a terminated string, and bounded text may have no NUL at its limit,
            // hence the local copy.
            std::memcpy(scope, text + first, i - first);
            scope[i - first] = '\0';
            address->scopeId = static_cast<uint32_t>(std::strtoul(scope, nullptr, 10));
        }
        if (At(text, limit, i) != ']')
            return false;
        ++i;
    }
    else
    {
        if (!QelIpAddressConstructCStrEnd(&address->ipAddress, text, limit, &stop))
            return false;
        i = static_cast<size_t>(stop - text);
    }
    // The port is mandatory: a separator and at least one digit.
    char separator = At(text, limit, i);
    if (separator != ':' && separator != ' ')
        return false;
    ++i;
    char c = At(text, limit, i);
    if (c < '0' || c > '9')
        return false;
    uint32_t port = 0;
    while ((c = At(text, limit, i)) >= '0' && c <= '9')
    {
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit also prevents overflow: the value is at most 65535 before the
        // next step, and 65535 * 10 + 9 fits easily in 32 bits. "65536" passes as 6553 and fails
        // on its last digit.
        if (port > 65535)
            return false;
        ++i;
    }
    address->port = static_cast<uint16_t>(port);
    *end = i;
    return true;
}

} // namespace

// ---------------------------------------------------------------- construction

QelSocketAddress* QelSocketAddressConstructDefault(QelSocketAddress* address)
{
    QelIpAddressConstructV4(&address->ipAddress);
    address->port = 0;
    address->scopeId = 0;
    return address;
}

QelSocketAddress* QelSocketAddressConstruct(QelSocketAddress* address,
                                            const QelIpAddress* ipAddress, uint16_t port)
{
    return QelSocketAddressConstructWithScope(address, ipAddress, port, 0);
}

// Stores the scope as given whatever the family, so the caller has to pass 0 with an IPv4 address.
QelSocketAddress* QelSocketAddressConstructWithScope(QelSocketAddress* address,
                                                     const QelIpAddress* ipAddress, uint16_t port,
                                                     uint32_t scopeId)
{
    address->ipAddress = *ipAddress;
    address->port = port;
    address->scopeId = scopeId;
    return address;
}

QelSocketAddress* QelSocketAddressConstructV4FromOctets(QelSocketAddress* address,
                                                        const uint8_t* octets, uint16_t port)
{
    QelIpAddressConstructV4FromOctets(&address->ipAddress, octets);
    address->port = port;
    address->scopeId = 0;
    return address;
}

QelSocketAddress* QelSocketAddressConstructV6FromOctets(QelSocketAddress* address,
                                                        const uint8_t* octets, uint16_t port,
                                                        uint32_t scopeId)
{
    QelIpAddressConstructV6FromOctets(&address->ipAddress, octets);
    address->port = port;
    address->scopeId = scopeId;
    return address;
}

QelSocketAddress* QelSocketAddressConstructCopy(QelSocketAddress* address,
                                                const QelSocketAddress* source)
{
    *address = *source;
    return address;
}

QelSocketAddress* QelSocketAddressAssign(QelSocketAddress* address, const QelSocketAddress* source)
{
    *address = *source;
    return address;
}

QelSocketAddress* QelSocketAddressConstructCopyWithPort(QelSocketAddress* address,
                                                        const QelSocketAddress* source,
                                                        uint16_t port)
{
    *address = *source;
    address->port = port;
    return address;
}

QelSocketAddress* QelSocketAddressConstructFromSockaddr(QelSocketAddress* address,
                                                        const struct sockaddr* record)
{
    return QelSocketAddressAssignFromSockaddr(address, record);
}

// Takes no record size: the family decides how many bytes are read, so the record must be complete
// for the family it names. For another family the address stays unchanged.
QelSocketAddress* QelSocketAddressAssignFromSockaddr(QelSocketAddress* address,
                                                     const struct sockaddr* record)
{
    if (record->sa_family == AF_INET)
    {
        struct sockaddr_in in;
        // Copying into a local structure avoids relying on the alignment of the caller's record.
        std::memcpy(&in, record, sizeof(in));
        return QelSocketAddressConstructV4FromOctets(
            address, reinterpret_cast<const uint8_t*>(&in.sin_addr), ntohs(in.sin_port));
    }
    if (record->sa_family == AF_INET6)
    {
        struct sockaddr_in6 in6;
        std::memcpy(&in6, record, sizeof(in6));
        // The port is converted to host order, while the scope id is an interface index that is
        // taken over without conversion.
        return QelSocketAddressConstructV6FromOctets(
            address, reinterpret_cast<const uint8_t*>(&in6.sin6_addr), ntohs(in6.sin6_port),
            in6.sin6_scope_id);
    }
    return nullptr;
}

QelSocketAddress* QelSocketAddressConstructCStr(QelSocketAddress* address, const char* text)
{
    size_t end = 0;
    if (!Parse(address, text, SIZE_MAX, &end) || text[end] != '\0')
        return nullptr;
    return address;
}

QelSocketAddress* QelSocketAddressConstructCStrLen(QelSocketAddress* address, const char* text,
                                                   size_t length)
{
    size_t end = 0;
    if (!Parse(address, text, length, &end) || end != length)
        return nullptr;
    return address;
}

QelSocketAddress* QelSocketAddressConstructCStrEnd(QelSocketAddress* address, const char* text,
                                                   size_t length, const char** end)
{
    size_t stop = 0;
    if (!Parse(address, text, length, &stop))
        return nullptr;
    if (end)
        *end = text + stop;
    return address;
}

void QelSocketAddressDestruct(QelSocketAddress*) {}

bool QelSocketAddressSwap(QelSocketAddress* a, QelSocketAddress* b)
{
    QelSocketAddress t = *a;
    *a = *b;
    *b = t;
    return true;
}

// ---------------------------------------------------------------- access

QelIpAddress* QelSocketAddressGetIpAddress(QelSocketAddress* address)
{
    return &address->ipAddress;
}

const QelIpAddress* QelSocketAddressGetIpAddressConst(const QelSocketAddress* address)
{
    return &address->ipAddress;
}

uint16_t QelSocketAddressGetPort(const QelSocketAddress* address)
{
    return address->port;
}

void QelSocketAddressSetPort(QelSocketAddress* address, uint16_t port)
{
    address->port = port;
}

uint32_t QelSocketAddressGetScopeId(const QelSocketAddress* address)
{
    return address->scopeId;
}

void QelSocketAddressSetScopeId(QelSocketAddress* address, uint32_t scopeId)
{
    address->scopeId = scopeId;
}

// Picks the record layout by the address family. When it returns NULL, neither the record nor
// *size has been changed.
struct sockaddr* QelSocketAddressGetSockaddr(const QelSocketAddress* address,
                                             struct sockaddr* record, socklen_t* size)
{
    if (address->ipAddress.family == AF_INET)
    {
        if (*size < sizeof(struct sockaddr_in))
            return nullptr;
        struct sockaddr_in in;
        // Zeroing clears the padding bytes as well, so equal addresses give records with equal
        // bytes.
        std::memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        in.sin_port = htons(address->port);
        std::memcpy(&in.sin_addr, address->ipAddress.octets, 4);
        std::memcpy(record, &in, sizeof(in));
        *size = sizeof(in);
        return record;
    }
    if (address->ipAddress.family == AF_INET6)
    {
        if (*size < sizeof(struct sockaddr_in6))
            return nullptr;
        struct sockaddr_in6 in6;
        std::memset(&in6, 0, sizeof(in6));
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address->port);
        std::memcpy(&in6.sin6_addr, address->ipAddress.octets, 16);
        in6.sin6_scope_id = address->scopeId;
        std::memcpy(record, &in6, sizeof(in6));
        *size = sizeof(in6);
        return record;
    }
    return nullptr;
}

// ---------------------------------------------------------------- comparison

bool QelSocketAddressEqual(const QelSocketAddress* a, const QelSocketAddress* b)
{
    return a->port == b->port && QelIpAddressEqual(&a->ipAddress, &b->ipAddress);
}

// Stricter than QelSocketAddressEqual: "[fe80::1%4]:443" and "[fe80::1%5]:443" are equal there but
// differ here.
bool QelSocketAddressEqualWithScope(const QelSocketAddress* a, const QelSocketAddress* b)
{
    return a->scopeId == b->scopeId && QelSocketAddressEqual(a, b);
}

bool QelSocketAddressLess(const QelSocketAddress*, const QelSocketAddress*)
{
    return false;
}

// ---------------------------------------------------------------- text

size_t QelSocketAddressAsStr(const QelSocketAddress* address, char* buffer, size_t size)
{
    char ip[QEL_IPADDRESS_STRING_SIZE];
    QelIpAddressAsStr(&address->ipAddress, ip, sizeof(ip));
    const char* format = QelIpAddressIsV6(&address->ipAddress) ? "[%s]:%u" : "%s:%u";
    char text[QEL_SOCKETADDRESS_STRING_SIZE + 8];
    int length =
        std::snprintf(text, sizeof(text), format, ip, static_cast<unsigned>(address->port));
    // With a size of 0 the buffer is not touched.
    if (size > 0)
        QelStrLCpy(buffer, text, size);
    return static_cast<size_t>(length);
}

bool QelSocketAddressAppendToString(const QelSocketAddress* address, QelString* string)
{
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    size_t length = QelSocketAddressAsStr(address, text, sizeof(text));
    // The returned length is that of the full text, so it may be used as a character count only
    // because the buffer holds the longest form. Shrinking the buffer would make the append read
    // past its end.
    return QelStringAppendCStrLen(string, text, length) != nullptr;
}

// ---------------------------------------------------------------- address lists

QelSocketAddressList* QelSocketAddressListConstructDefault(QelSocketAddressList* list,
                                                           QelAllocator* allocator)
{
    list->allocator = allocator;
    // A null first means that the list owns no block; insertion and destruction both test for it.
    list->first = list->end = list->capacityEnd = nullptr;
    return list;
}

// Expects an unconstructed list, because the old pointers are overwritten without release. If the
// allocation fails, the list is left empty and can still be destructed.
QelSocketAddressList* QelSocketAddressListConstructCopy(QelSocketAddressList* list,
                                                        const QelSocketAddressList* source)
{
    QelSocketAddressListConstructDefault(list, source->allocator);
    size_t count = QelSocketAddressListGetSize(source);
    if (count == 0)
        return list;
    auto* block = static_cast<QelSocketAddress*>(
        QelAllocatorAllocate(list->allocator, count * sizeof(QelSocketAddress)));
    if (!block)
        return nullptr;
    std::memcpy(block, source->first, count * sizeof(QelSocketAddress));
    list->first = block;
    // The copy has no spare room: a copy of 3 elements has capacity 3, and its next insertion
    // grows it to 6.
    list->end = list->capacityEnd = block + count;
    return list;
}

// Returns the block with the size it was allocated with, taken from the capacity and not from the
// element count. The allocator is kept, so the list can be filled again afterwards.
void QelSocketAddressListDestruct(QelSocketAddressList* list)
{
    if (list->first)
        QelAllocatorDeallocate(list->allocator, list->first,
                               static_cast<size_t>(list->capacityEnd - list->first) *
                                   sizeof(QelSocketAddress));
    list->first = list->end = list->capacityEnd = nullptr;
}

void QelSocketAddressListClear(QelSocketAddressList* list)
{
    list->end = list->first;
}

// Room is made before the list is changed, so a failed allocation leaves the old elements in
// place.
bool QelSocketAddressListInsert(QelSocketAddressList* list, const QelSocketAddress* address)
{
    if (list->end == list->capacityEnd)
    {
        size_t size = QelSocketAddressListGetSize(list);
        // A full list has size equal to capacity, so doubling the size doubles the capacity: 2, 4,
        // 8 and so on.
        size_t capacity = list->first ? 2 * size : 2;
        auto* block = static_cast<QelSocketAddress*>(
            QelAllocatorAllocate(list->allocator, capacity * sizeof(QelSocketAddress)));
        if (!block)
            return false;
        if (size > 0)
            std::memcpy(block, list->first, size * sizeof(QelSocketAddress));
        // Must run before the new pointers are stored, since it frees the old block by the old
        // first and capacityEnd.
        QelSocketAddressListDestruct(list);
        list->first = block;
        list->end = block + size;
        list->capacityEnd = block + capacity;
    }
    *list->end++ = *address;
    return true;
}

size_t QelSocketAddressListGetSize(const QelSocketAddressList* list)
{
    // An empty list without a block gives 0, as the difference of two null pointers.
    return static_cast<size_t>(list->end - list->first);
}

// The pointer refers into the list's block and becomes invalid once an insertion has to grow the
// list or the list is destructed.
QelSocketAddress* QelSocketAddressListGetElem(QelSocketAddressList* list, size_t index)
{
    return list->first + index;
}

const QelSocketAddress* QelSocketAddressListGetElemConst(const QelSocketAddressList* list,
                                                         size_t index)
{
    return list->first + index;
}
