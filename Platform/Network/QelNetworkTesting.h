#pragma once
// Test hooks of the network layer: the scripted virtual back end and the
// sysfs root of the Linux one.
#include <cstddef>

#include "Platform/Network/QelNetwork.h"

// The scripted back end.
extern const QelNetworkOps kQelNetworkVirtualOps;

// Selects the back end: at once when the layer is initialised, and at every
// later initialisation (false returns to the Linux back end).
void QelNetworkUseVirtualBackEndForTesting(bool useVirtual);

// The entries the virtual back end reports from now on, in this order.
void QelNetworkVirtualSetEntries(const QelNetworkAddressEntry* entries, size_t count);
// The next count reads fail.
void QelNetworkVirtualFailReads(size_t count);
// The next `reads` reads answer the entries, every later one an empty list
// (SIZE_MAX: never empty, the default).
void QelNetworkVirtualAnswerEmptyAfter(size_t reads);
// Reads served (or failed) since the process started.
size_t QelNetworkVirtualGetReadCount();

// Where the Linux back end finds sysfs (default "/sys"); NULL restores it.
// Device descriptions come from <root>/class/net/<name>.
void QelNetworkSetSysfsRootForTesting(const char* root);

// The virtual back end's proxy settings (NULL: the settings cannot be read).
void QelNetworkVirtualSetProxySettings(const QelNetworkProxySettings* settings);
// The virtual back end's PAC answers: (script URL, destination URL) -> the
// status and the answer text. Unscripted pairs fail to fetch.
void QelNetworkVirtualSetPacAnswer(const char* scriptUrl, const char* destinationUrl,
                                   int32_t status, const char* answer);
void QelNetworkVirtualClearPacAnswers();

// Replaces the PAC limits (NULL: the defaults).
void QelNetworkSetPacLimitsForTesting(const QelNetworkPacLimits* limits);
