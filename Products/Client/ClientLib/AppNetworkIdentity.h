#pragma once
// The machine's stable hardware address (material for a per-machine
// identity) and its own IP address for portal requests, chosen among the
// network interfaces.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"

#define APP_NETWORK_IDENTITY_IP_TEXT_MAX 48

// True when the six bytes are one of the hardware addresses many machines
// share (virtual-machine and tunnel defaults, all zeros, broadcast).
bool IsNonUniqueMacAddr(const uint8_t* address);

// Choose the greatest or smallest usable 6-byte hardware address of a
// non-loopback interface: written as "%02X" per byte, without separators,
// as many bytes as fit with a terminator in textLength (a textLength of 2
// or less leaves the text untouched), and as six bytes into raw when given.
// False (and an empty text) when there is none.
bool FindExtremaValUniqueMACAddr(bool wantMax, char* text, size_t textLength, uint8_t* raw,
                                 QelAllocator* allocator);
bool FindMaxValUniqueMACAddr(char* text, size_t textLength, uint8_t* raw, QelAllocator* allocator);
bool FindMinValUniqueMACAddr(char* text, size_t textLength, uint8_t* raw, QelAllocator* allocator);

// The preferred own IP address as text (at most 48 characters; out holds
// APP_NETWORK_IDENTITY_IP_TEXT_MAX + 1 bytes): the first IPv4 address of an
// active, real interface, else the last IPv6 one. False when there is none
// or without an allocator.
bool CheckIPAddr(QelAllocator* allocator, char* out);
