#pragma once
// Test hooks of the transport library.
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
