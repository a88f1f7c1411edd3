#pragma once
// Test hooks of the directory caches: one cache record outside the thread,
// for feeding pages straight into its ring.
#include "AppPortalCache.h"

#include <cstddef>
#include <cstdint>

struct PortalDataCache_;

// A cache of the directory holding `held` entries (at most 32) with the
// absolute indexes oldest, oldest + 1, ... from ring slot sIndex, of a portal
// total, whose last search asked for the page the activity would ask next
// (count entries). NULL when it cannot be made.
PortalDataCache_* PortalDataCacheMakeForTesting(uint32_t cacheId, uint32_t oldest, uint32_t held,
                                                uint32_t sIndex, uint32_t total, uint32_t activity,
                                                uint32_t count);
void PortalDataCacheDestroyForTesting(PortalDataCache_* cache);
// Places a search result; 0 dropped, 1 failed, 2 more wanted, 3 complete.
int PortalDataCachePlacePageForTesting(PortalDataCache_* cache, const void* page, size_t size);
// The retrieve answer of the cache (no own entity id).
void PortalDataCacheRetrieveForTesting(PortalDataCache_* cache,
                                       const PortalDataCacheRetrieveCommand_* command,
                                       ZeltoClientPrivateOutEventPortalCache_* answer);
// The ring's invariants: counts and slots in range, absolute indexes
// consecutive from the oldest entry.
bool PortalDataCacheCheckForTesting(PortalDataCache_* cache);
