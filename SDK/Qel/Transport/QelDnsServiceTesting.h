#pragma once
// The scripted resolver: the virtual back end of the DNS service layer.
// Each lookup answers from the script of its name and family; its
// descriptor (a real eventfd) turns readable at once, or only when the test
// releases it.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Transport/QelDnsService.h"

extern const QelDnsServiceOps kQelDnsServiceVirtualOps;

// Lookups started afterwards use this back end (NULL: the Linux one again).
void QelDnsServiceSetOpsForTesting(const QelDnsServiceOps* ops);

// The answer to name in family (AF_INET or AF_INET6): the addresses (literal
// texts) or, with error non-zero, that error. startError non-zero makes the
// start itself fail. With hold the answer waits for the release.
void QelDnsServiceVirtualScriptForTesting(const char* name, int32_t family, int32_t error,
                                          const char* const* addresses, size_t count, bool hold,
                                          int32_t startError);
// Makes the held lookups of name in family readable.
void QelDnsServiceVirtualReleaseForTesting(const char* name, int32_t family);
// Forgets every script.
void QelDnsServiceVirtualClearForTesting();
// Lookups started and not yet deallocated.
size_t QelDnsServiceVirtualGetLiveCountForTesting();
