#pragma once
// Test hooks of the transport library.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"

// The client's rescan period (1 s otherwise); QEL_TIME_NEVER makes the
// manager thread scan only when a rescan is asked for.
void QelNetworkInterfaceManagerSetRescanPeriodForTesting(QelNetworkInterfaceManager* client,
                                                         QelTime period);
// Scans the manager thread completed (its notifications included).
uint64_t QelNetworkInterfaceManagerGetScanCountForTesting(QelNetworkInterfaceManager* client);
// Waits until the manager thread completed at least count scans.
void QelNetworkInterfaceManagerWaitForScanForTesting(QelNetworkInterfaceManager* client,
                                                     uint64_t count);

// Replaces the system's recvfrom under QelSocketRecvFrom_ (NULL restores
// it), so that tests can hand the UDP transport datagrams and errors no
// real socket gives (a 65,535-byte datagram, a connection reset). Returns
// the byte count, or -1 with errno set.
typedef int32_t (*QelSocketRecvFromFn)(int32_t handle, void* buffer, size_t length, int32_t flags,
                                       struct sockaddr* address, socklen_t* addressLength);
void QelSocketSetRecvFromForTesting(QelSocketRecvFromFn fn);
