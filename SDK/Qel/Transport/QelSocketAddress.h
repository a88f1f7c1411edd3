#pragma once
// QelSocketAddress: the IP endpoint of the system, an IP address, a port and
// an IPv6 scope id. A plain value (nothing owned), converted to and from the
// operating system's socket address records and to and from text.
//
// The text form ("10.0.0.1:5060", "10.0.0.1 5060", "[2001:db8::1]:443",
// "[fe80::1%4]:443") is how endpoints travel in configuration, URIs and the
// capability descriptions peers send, so the parser accepts exactly these
// forms and rejects everything else.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelSocketAddress
{
    QelIpAddress ipAddress;
    uint16_t port;    // host order
    uint32_t scopeId; // IPv6 interface index, 0 = none; always 0 for IPv4
};

// Room for the longest text form ("[" IPv6 "]:65535") plus its NUL.
#define QEL_SOCKETADDRESS_STRING_SIZE 56

// ---------------------------------------------------------------- construction
// Each returns the address, or NULL on failure.
// IPv4 0.0.0.0, port 0.
QelSocketAddress* QelSocketAddressConstructDefault(QelSocketAddress* address);
QelSocketAddress* QelSocketAddressConstruct(QelSocketAddress* address,
                                            const QelIpAddress* ipAddress, uint16_t port);
QelSocketAddress* QelSocketAddressConstructWithScope(QelSocketAddress* address,
                                                     const QelIpAddress* ipAddress, uint16_t port,
                                                     uint32_t scopeId);
QelSocketAddress* QelSocketAddressConstructV4FromOctets(QelSocketAddress* address,
                                                        const uint8_t* octets, uint16_t port);
QelSocketAddress* QelSocketAddressConstructV6FromOctets(QelSocketAddress* address,
                                                        const uint8_t* octets, uint16_t port,
                                                        uint32_t scopeId);
QelSocketAddress* QelSocketAddressConstructCopy(QelSocketAddress* address,
                                                const QelSocketAddress* source);
QelSocketAddress* QelSocketAddressAssign(QelSocketAddress* address, const QelSocketAddress* source);
QelSocketAddress* QelSocketAddressConstructCopyWithPort(QelSocketAddress* address,
                                                        const QelSocketAddress* source,
                                                        uint16_t port);
// From an AF_INET or AF_INET6 system record (family read from the record);
// NULL for any other family. IPv4 gets scope 0.
QelSocketAddress* QelSocketAddressConstructFromSockaddr(QelSocketAddress* address,
                                                        const struct sockaddr* record);
QelSocketAddress* QelSocketAddressAssignFromSockaddr(QelSocketAddress* address,
                                                     const struct sockaddr* record);
// The whole NUL-terminated text must be one socket address.
QelSocketAddress* QelSocketAddressConstructCStr(QelSocketAddress* address, const char* text);
// Exactly the first length characters must be one socket address.
QelSocketAddress* QelSocketAddressConstructCStrLen(QelSocketAddress* address, const char* text,
                                                   size_t length);
// A socket address at the start of the text; *end points behind it.
QelSocketAddress* QelSocketAddressConstructCStrEnd(QelSocketAddress* address, const char* text,
                                                   size_t length, const char** end);
void QelSocketAddressDestruct(QelSocketAddress* address);
bool QelSocketAddressSwap(QelSocketAddress* a, QelSocketAddress* b);

// ---------------------------------------------------------------- access
QelIpAddress* QelSocketAddressGetIpAddress(QelSocketAddress* address);
const QelIpAddress* QelSocketAddressGetIpAddressConst(const QelSocketAddress* address);
uint16_t QelSocketAddressGetPort(const QelSocketAddress* address);
void QelSocketAddressSetPort(QelSocketAddress* address, uint16_t port);
uint32_t QelSocketAddressGetScopeId(const QelSocketAddress* address);
void QelSocketAddressSetScopeId(QelSocketAddress* address, uint32_t scopeId);

// The system record: 16 bytes for IPv4, 28 for IPv6 (with the scope id), the
// port in network byte order. *size is the room on entry and the record's
// length on return. NULL for another family or too little room.
struct sockaddr* QelSocketAddressGetSockaddr(const QelSocketAddress* address,
                                             struct sockaddr* record, socklen_t* size);

// ---------------------------------------------------------------- comparison
// Port, family and address bytes; the scope id does not count.
bool QelSocketAddressEqual(const QelSocketAddress* a, const QelSocketAddress* b);
bool QelSocketAddressEqualWithScope(const QelSocketAddress* a, const QelSocketAddress* b);
// Socket addresses have no order: always false, so containers that need one
// treat all addresses as equivalent.
bool QelSocketAddressLess(const QelSocketAddress* a, const QelSocketAddress* b);

// ---------------------------------------------------------------- text
// "a.b.c.d:port" or "[ipv6]:port" (no scope), cut to the buffer like
// snprintf; returns the length of the full text.
size_t QelSocketAddressAsStr(const QelSocketAddress* address, char* buffer, size_t size);
bool QelSocketAddressAppendToString(const QelSocketAddress* address, QelString* string);

QEL_VECTOR_DECLARE(QelSocketAddress)

// ---------------------------------------------------------------- address lists
// A growable array of socket addresses; the capacity doubles when full,
// starting from 2.
struct QelSocketAddressList
{
    QelAllocator* allocator;
    QelSocketAddress* first;
    QelSocketAddress* end;
    QelSocketAddress* capacityEnd;
};

QelSocketAddressList* QelSocketAddressListConstructDefault(QelSocketAddressList* list,
                                                           QelAllocator* allocator);
QelSocketAddressList* QelSocketAddressListConstructCopy(QelSocketAddressList* list,
                                                        const QelSocketAddressList* source);
void QelSocketAddressListDestruct(QelSocketAddressList* list);
// Empties the list and keeps its capacity.
void QelSocketAddressListClear(QelSocketAddressList* list);
// Appends a copy; false when the list cannot grow.
bool QelSocketAddressListInsert(QelSocketAddressList* list, const QelSocketAddress* address);
size_t QelSocketAddressListGetSize(const QelSocketAddressList* list);
// The index is not checked.
QelSocketAddress* QelSocketAddressListGetElem(QelSocketAddressList* list, size_t index);
const QelSocketAddress* QelSocketAddressListGetElemConst(const QelSocketAddressList* list,
                                                         size_t index);
