// libFuzzer target (scripts/fuzz.sh): arbitrary portal search results placed
// into a directory cache window, the portal's start, total and entry count
// included, followed by a retrieve. The ring must stay consistent and the
// retrieve within what the cache holds.
//
// Input: byte 0 the directory and activity, byte 1 the entries held, byte 2
// the ring slot of the oldest entry, byte 3 the page size asked for, bytes 4
// to 7 the oldest absolute index, bytes 8 to 11 the total, bytes 12 to 23 a
// retrieve (filters, start, count), the rest the search result record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Products/Client/ClientLib/AppPortalCacheTesting.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

uint32_t Word(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

} // namespace

// The caches' locks come from the Os module.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Check(QelOsInitialize());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 24)
        return 0;
    const uint32_t cacheId = data[0] % 3;
    const uint32_t activity = (data[0] / 3) % 5;
    PortalDataCache_* cache = PortalDataCacheMakeForTesting(
        cacheId, Word(data + 4), data[1] % 33, data[2], Word(data + 8), activity, data[3]);
    if (!cache)
        return 0;
    Check(PortalDataCacheCheckForTesting(cache));
    const int outcome = PortalDataCachePlacePageForTesting(cache, data + 24, size - 24);
    Check(outcome >= 0 && outcome <= 3);
    Check(PortalDataCacheCheckForTesting(cache));
    PortalDataCacheRetrieveCommand_ command{};
    command.type = PORTAL_DATA_CACHE_RETRIEVE;
    command.cacheId = cacheId;
    command.skipCannotJoin = data[12] & 1;
    command.skipMyContacts = data[12] & 2;
    command.skipMyRooms = data[12] & 4;
    command.start = Word(data + 16);
    command.count = Word(data + 20);
    auto* answer = static_cast<ZeltoClientPrivateOutEventPortalCache_*>(
        std::malloc(sizeof(ZeltoClientPrivateOutEventPortalCache_)));
    PortalDataCacheRetrieveForTesting(cache, &command, answer);
    Check(answer->count <= PORTAL_DATA_CACHE_RETRIEVE_MAX && answer->count <= answer->cacheRec);
    for (uint32_t i = 1; i < answer->count; ++i)
        Check(answer->slot[i].absoluteIndex > answer->slot[i - 1].absoluteIndex);
    std::free(answer);
    PortalDataCacheDestroyForTesting(cache);
    return 0;
}
