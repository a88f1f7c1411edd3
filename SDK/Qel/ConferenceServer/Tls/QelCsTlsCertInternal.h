#pragma once
// Shared inside the TLS module: recognising an address literal in a host
// name, for the host-name check and for server name indication.
#include <cstddef>
#include <cstdint>

// The bytes of an IPv4 (4) or IPv6 (16) address literal.
struct QelCsTlsAddressLiteral
{
    uint8_t bytes[16];
    size_t length;
};

// True when the `length` characters of `host` are an IPv4 or IPv6 address,
// with or without brackets ("[::1]" as address texts write it); the address
// then goes to *literal.
bool QelCsTlsParseAddressLiteral(const char* host, size_t length, QelCsTlsAddressLiteral* literal);
