// The directory cache records: construction, the searches that fill them,
// how a page of search results enters the ring, and the synchronous
// retrieve and summary requests of the page.
#include "AppPortalCacheInternal.h"
#include "AppPortalCacheTesting.h"
#include "Products/Client/ClientLib/AppPortal.h"
#include "Products/Client/ClientLib/AppPortalClient.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

// Both caches and the entity id list hang off this one object, with null pointers at start. The
// retrieve and summary requests read main[] under the logic's portalCacheLock, and that lock keeps
// the cache they found from going away.
PortalDataCacheSlots_ portalDataCacheSlots = {};

namespace
{

// Taken from the entry's own field, so that a buffer for the user's entity id is as wide as the
// ids it is compared with.
constexpr size_t PORTAL_ENTITY_ID_SIZE = sizeof(ZeltoClientAccountData_::entityID);

// Dumps are written until the first toggle.
std::atomic<bool> dumpsOff{false};

bool Dumping()
{
    return !dumpsOff.load();
}

// Copies at most size - 1 bytes and terminates the result, so a longer text is cut. A null source
// gives an empty text. The size must be at least 1, because size - 1 would wrap at 0.
void CopyText(char* to, size_t size, const char* from)
{
    if (!from)
        from = "";
    size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Absolute index, that is the position in the portal's list, of the entry at sIndex. It means
// something while cacheRec is not 0; in an empty ring it would read a leftover slot, so callers
// check cacheRec first. The caller holds the cache mutex.
uint32_t Oldest(const PortalDataCache_* cache)
{
    return cache->slots[cache->sIndex % PORTAL_DATA_CACHE_MAX].absoluteIndex;
}

// The slot at eIndex is the last one filled, not one past it, so a ring with one entry has sIndex
// equal to eIndex. As with Oldest, cacheRec must not be 0.
uint32_t Newest(const PortalDataCache_* cache)
{
    return cache->slots[cache->eIndex % PORTAL_DATA_CACHE_MAX].absoluteIndex;
}

// Marks an all-contacts entry that is in my contacts. The entity-id slot is
// written only by the cache thread, which is the caller.
void MarkMyContact(PortalDataCache_* cache, ZeltoClientAccountData_* entry)
{
    if (cache->cacheId != PORTAL_DATA_CACHE_ALL_CONTACTS)
        return;
    PortalDataCacheEntityId_* ids = portalDataCacheSlots.entityIds;
    // This takes the id list's mutex while PlacePage holds the cache mutex, so no code may lock
    // the two in the opposite order. The flag is worked out when the slot is written;
    // PortalDataCacheAddEntity and PortalDataCacheRemoveEntity do not update it.
    entry->isInMyContacts = ids && PortalDataCacheIsInCache(ids, entry->entityID) ? 1 : 0;
}

// Fills one slot and leaves sIndex, eIndex and cacheRec alone; the caller moves them to match. The
// slot number is taken modulo the ring size, while the absolute index is stored as given.
void WriteSlot(PortalDataCache_* cache, uint32_t slot, uint32_t absolute,
               const ZeltoClientAccountData_* entry)
{
    PortalDataCacheSlot_& s = cache->slots[slot % PORTAL_DATA_CACHE_MAX];
    s.absoluteIndex = absolute;
    std::memcpy(&s.entry, entry, sizeof s.entry);
    // Texts from the portal are always terminated in the ring.
    s.entry.entityID[sizeof s.entry.entityID - 1] = '\0';
    s.entry.displayName[sizeof s.entry.displayName - 1] = '\0';
    s.entry.ownerID[sizeof s.entry.ownerID - 1] = '\0';
    // Comes after the terminators, because the lookup compares entityID as a C string.
    MarkMyContact(cache, &s.entry);
}

} // namespace

// ---------------------------------------------------------------- records

PortalDataCache_* PortalDataCacheConstruct(QelAllocator* allocator)
{
    static const char fn[] = "PortalDataCacheConstruct";
    void* memory = QelAllocatorAllocate(allocator, sizeof(PortalDataCache_));
    if (!memory)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to allocate memmory");
        return nullptr;
    }
    // The zeroed record is an empty ring: no entries, both indices at slot 0, request id 0. The
    // cacheId is 0 too until the owner sets it, and it decides which search is sent and whether
    // entries are marked.
    std::memset(memory, 0, sizeof(PortalDataCache_));
    auto* cache = static_cast<PortalDataCache_*>(memory);
    cache->allocator = allocator;
    cache->max = PORTAL_DATA_CACHE_MAX;
    // On failure the memory goes back directly and not through PortalDataCacheDestruct, which
    // would destruct a mutex that was not constructed.
    if (!QelMutexConstruct(&cache->mutex))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to contruct mutex");
        QelAllocatorDeallocate(allocator, memory, sizeof(PortalDataCache_));
        return nullptr;
    }
    return cache;
}

// Null is accepted. Nobody may hold or wait for the mutex at this point, so the cache must already
// be out of reach of other threads.
void PortalDataCacheDestruct(PortalDataCache_* cache)
{
    if (!cache)
        return;
    QelMutexDestruct(&cache->mutex);
    QelAllocatorDeallocate(cache->allocator, cache, sizeof(PortalDataCache_));
}

// Empties the cache for a new search but keeps cacheId, max and portalReqId. Since the request id
// goes on counting, an answer to a search from before the reset no longer matches once the next
// search is sent. If it comes sooner, askedCount 0 makes PlacePage take no entries from it.
void PortalDataCacheSetDefault(PortalDataCache_* cache)
{
    QelMutexLocker lock(&cache->mutex);
    std::memset(cache->slots, 0, sizeof cache->slots);
    cache->cacheRec = cache->portalRec = 0;
    cache->sIndex = cache->eIndex = 0;
    cache->syncStatus = PORTAL_SYNC_NEVER;
    cache->appResp = 0;
    cache->otherActivity = PORTAL_OTHER_NONE;
    cache->appReqId = 0;
    cache->activityType = PORTAL_ACTIVITY_FILL;
    cache->numEntries = 0;
    cache->rangeNextStart = 0;
    cache->askedStart = cache->askedCount = 0;
    std::memset(cache->searchString, 0, sizeof cache->searchString);
}

// Takes no lock itself, so the caller must keep both records still. The slots are copied together
// with sIndex and eIndex, so the ring keeps its layout. The target keeps its own cacheId,
// appReqId, askedStart, askedCount, allocator and mutex.
void PortalDataCacheCopyCache(PortalDataCache_* to, const PortalDataCache_* from)
{
    to->syncStatus = from->syncStatus;
    to->appResp = from->appResp;
    to->otherActivity = from->otherActivity;
    to->activityType = from->activityType;
    to->numEntries = from->numEntries;
    to->rangeNextStart = from->rangeNextStart;
    to->portalReqId = from->portalReqId;
    to->max = from->max;
    to->cacheRec = from->cacheRec;
    to->portalRec = from->portalRec;
    to->sIndex = from->sIndex;
    to->eIndex = from->eIndex;
    std::memcpy(to->searchString, from->searchString, sizeof to->searchString);
    std::memcpy(to->slots, from->slots, sizeof to->slots);
}

PortalDataCacheEntityId_* PortalDataCacheEntityIdConstruct(QelAllocator* allocator)
{
    static const char fn[] = "PortalDataCacheEntityIdConstruct";
    void* memory = QelAllocatorAllocate(allocator, sizeof(PortalDataCacheEntityId_));
    if (!memory)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to allocate memmory");
        return nullptr;
    }
    std::memset(memory, 0, sizeof(PortalDataCacheEntityId_));
    auto* cache = static_cast<PortalDataCacheEntityId_*>(memory);
    cache->allocator = allocator;
    if (!QelMutexConstruct(&cache->mutex))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to contruct mutex");
        QelAllocatorDeallocate(allocator, memory, sizeof(PortalDataCacheEntityId_));
        return nullptr;
    }
    // Built last, so the failure paths above have no vector to take down.
    QelVector_QelStringConstructDefault(&cache->ids, allocator);
    return cache;
}

void PortalDataCacheEntityIdDestruct(PortalDataCacheEntityId_* cache)
{
    if (!cache)
        return;
    QelVector_QelStringDestruct(&cache->ids);
    QelMutexDestruct(&cache->mutex);
    QelAllocatorDeallocate(cache->allocator, cache, sizeof(PortalDataCacheEntityId_));
}

// Compares every id in turn, exactly and with case. A null list or id counts as not found. It
// locks the list itself, so callers need not hold the mutex.
bool PortalDataCacheIsInCache(PortalDataCacheEntityId_* cache, const char* id)
{
    if (!cache || !id)
        return false;
    QelMutexLocker lock(&cache->mutex);
    for (const QelString* s = cache->ids.begin; s != cache->ids.end; ++s)
        if (std::strcmp(QelStringGetCStr(s), id) == 0)
            return true;
    return false;
}

// Adds the id once; an id already in the list changes nothing. The unnamed cache id parameter is
// not used.
void PortalDataCacheAddEntity(PortalDataCacheEntityId_* cache, uint32_t, const char* id)
{
    static const char fn[] = "PortalDataCacheAddEntity";
    if (!cache || !id)
        return;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn,
               "Received request to add entity %s to my contacts entity ID list.", id);
    QelMutexLocker lock(&cache->mutex);
    // The lookup locks the same mutex again, so the mutex must allow nested locking by one thread.
    // Holding it from here to the push keeps two threads from both finding the id absent and
    // adding it twice.
    if (PortalDataCacheIsInCache(cache, id))
        return;
    QelString text;
    if (!QelStringConstructCStr(&text, id, cache->allocator))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelVectorPushBack failed for entity Id list.");
        return;
    }
    if (!QelVector_QelStringPushBack(&cache->ids, &text))
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelVectorPushBack failed for entity Id list.");
    else
    {
        // Both counts follow the length of the list, so they rise only when the push worked.
        ++cache->cacheRec;
        ++cache->portalRec;
    }
    QelStringDestruct(&text);
}

// Removes the first match, which is enough because PortalDataCacheAddEntity refuses duplicates.
// Neither pointer is checked, so both must be valid.
void PortalDataCacheRemoveEntity(PortalDataCacheEntityId_* cache, const char* id)
{
    QelMutexLocker lock(&cache->mutex);
    for (QelString* s = cache->ids.begin; s != cache->ids.end; ++s)
    {
        if (std::strcmp(QelStringGetCStr(s), id) != 0)
            continue;
        QelVector_QelStringErase(&cache->ids, s);
        if (cache->cacheRec)
            --cache->cacheRec;
        if (cache->portalRec)
            --cache->portalRec;
        // Leaves at once, since the erase has changed the vector that the loop is walking.
        return;
    }
}

void PortalDataCacheAddSelfEntityId(AppLogic* logic, PortalDataCacheEntityId_* cache)
{
    char own[PORTAL_ENTITY_ID_SIZE];
    AppLogicGetUserEntityId(logic, own, sizeof own);
    // Without a known entity id the list stays as it is. An empty string in it would match each
    // entry whose entityID is empty.
    if (*own)
        PortalDataCacheAddEntity(cache, PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID, own);
}

void PortalDataCacheSetDebug()
{
    dumpsOff = !dumpsOff.load();
}

void PortalDataCacheDump(PortalDataCache_* cache)
{
    static const char fn[] = "PortalDataCacheDump";
    if (!Dumping() || !cache)
        return;
    // PlacePage calls this with the mutex already held, so here too the lock is nested. Other
    // callers need not lock first.
    QelMutexLocker lock(&cache->mutex);
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn, "PortalDataCache - Cache Dump Start");
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn,
               "Cache ID = %d, Max = %d, CacheRec = %d, PortalRec = %d, AppReqId = %d",
               cache->cacheId, cache->max, cache->cacheRec, cache->portalRec, cache->appReqId);
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn,
               "S-Index = %d, E-index = %d, SyncStatus = %d, AppResp = %d, Other Activity = %d",
               cache->sIndex, cache->eIndex, cache->syncStatus, cache->appResp,
               cache->otherActivity);
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn,
               "PortalReqId= %d, ActivityType = %d, NumEntries = %d, SearchString = %s",
               cache->portalReqId, cache->activityType, cache->numEntries, cache->searchString);
    // Goes from the oldest entry to the newest by wrapping around the ring, so the lines come out
    // in the portal's order whatever slot sIndex is at.
    for (uint32_t i = 0; i < cache->cacheRec && i < PORTAL_DATA_CACHE_MAX; ++i)
    {
        const PortalDataCacheSlot_& s = cache->slots[(cache->sIndex + i) % PORTAL_DATA_CACHE_MAX];
        PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Rec Index = %d, Entity = %s, Name = %s",
                   s.absoluteIndex, s.entry.entityID, s.entry.displayName);
    }
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn, "PortalDataCache - Cache Dump End");
}

// ---------------------------------------------------------------- searches

namespace
{

// The signed-in session's portal values, copied for one request.
struct PortalSession_
{
    char address[257];
    char user[128];
    char key[257];
};

void MakeSearch(AppLogic* logic, uint32_t type, uint32_t requestId, uint32_t start, uint32_t count,
                const char* text)
{
    // Large texts: on the heap, not on the cache thread's stack.
    auto request = std::make_unique<ZeltoClientSoapRequestInput_>();
    request->typeRequest = type;
    request->requestId = static_cast<int32_t>(requestId);
    // Set for the rooms search and cleared for the others.
    request->fullFilter = type == PORTAL_SEARCH_MY_ROOMS ? 1 : 0;
    request->start = static_cast<int32_t>(start);
    // A count of 0 asks for as much as the ring can hold, and a larger count is cut to that.
    // PortalDataCacheSendSearch has done the same already; SendZcsoapSearchMyContactsRequest
    // relies on it being done here.
    request->pageSize = static_cast<int32_t>(
        count == 0 || count > PORTAL_DATA_CACHE_MAX ? PORTAL_DATA_CACHE_MAX : count);
    CopyText(request->text, sizeof request->text, text);
    auto portal = std::make_unique<PortalSession_>();
    AppLogicGetPortalAddress(logic, portal->address, sizeof portal->address);
    AppLogicGetUserID(logic, portal->user, sizeof portal->user);
    AppLogicGetPortalAccessKey(logic, portal->key, sizeof portal->key);
    // The request record and the portal values are freed when this function returns, so whatever
    // runs later must work from its own copy. The answer goes to PortalDataCacheEventCallBack, not
    // back to the caller.
    ZeltoClientSoapInterfaceMakeSoapRequest(logic, request.get(), portal->address, portal->user,
                                            portal->key, PortalDataCacheEventCallBack);
}

} // namespace

// Sends the search that fits the cache and notes what was asked, so that PortalDataCachePlacePage
// can judge the answer. The activityType is not set here; it must already say how the page is to
// be placed, and start must suit it. A fill, for example, has to start at cacheRec.
void PortalDataCacheSendSearch(AppLogic* logic, PortalDataCache_* cache, uint32_t start,
                               uint32_t count)
{
    uint32_t type = PORTAL_SEARCH_ALL;
    if (cache->cacheId == PORTAL_DATA_CACHE_MY_CONTACTS)
        type = PORTAL_SEARCH_MY_CONTACTS;
    else if (cache->cacheId == PORTAL_DATA_CACHE_MY_ROOMS)
        type = PORTAL_SEARCH_MY_ROOMS;
    // Limited before it is stored, because PlacePage cuts the page to askedCount. A count of 0
    // left as 0 would make it throw away every entry received.
    if (count == 0 || count > PORTAL_DATA_CACHE_MAX)
        count = PORTAL_DATA_CACHE_MAX;
    uint32_t id;
    char text[128];
    {
        QelMutexLocker lock(&cache->mutex);
        // The new id and the range asked for change under one lock. From here on the answer to an
        // earlier search fails the id check, so it cannot be measured against the new range.
        id = ++cache->portalReqId;
        cache->askedStart = start;
        cache->askedCount = count;
        // Copied so that the mutex can be released before the request is made. The copy takes the
        // full size of text, so searchString must be at least that long.
        std::memcpy(text, cache->searchString, sizeof text);
        text[sizeof text - 1] = '\0';
    }
    MakeSearch(logic, type, id, start, count, text);
}

void SendZcsoapSearchMyContactsRequest(AppLogic* logic, uint32_t kind, uint32_t start,
                                       uint32_t count, const char* text, uint32_t* requestId)
{
    // The caller's counter is raised before use, so afterwards it holds the id of the request just
    // made. No cache record is touched, and no range is noted.
    MakeSearch(logic, kind, ++*requestId, start, count, text);
}

// ---------------------------------------------------------------- placing a page

namespace
{

// Entries of a search result in the portal's order, except that the rooms
// search puts the first member entry first.
struct PageOrder
{
    // order[k] is the index in the page of the entry that goes to place k. Elements from count on
    // have no meaning.
    uint32_t order[PORTAL_DATA_CACHE_MAX];
    uint32_t count;
};

PageOrder MakeOrder(const ZeltoClientSoapSearch_* page, uint32_t n, bool rooms)
{
    PageOrder o{};
    o.count = n;
    // The value n stands for no member entry found, and then the page keeps its order. With 4
    // entries and the first member at index 2, the order becomes 2, 0, 1, 3.
    uint32_t first = n;
    if (rooms)
        for (uint32_t i = 0; i < n; ++i)
            if (page->account[i].entityType == 1)
            {
                first = i;
                break;
            }
    uint32_t k = 0;
    if (first < n)
        o.order[k++] = first;
    for (uint32_t i = 0; i < n; ++i)
        if (i != first)
            o.order[k++] = i;
    return o;
}

} // namespace

// Checks the page against the last search sent, cuts it to what can be trusted to be there, and
// writes it into the ring as activityType says. The cache mutex is held throughout, so readers see
// the ring before or after a page but not halfway. A dropped or failed page leaves the ring and
// its counts unchanged.
PortalPlaceOutcome_ PortalDataCachePlacePage(PortalDataCache_* cache,
                                             const ZeltoClientSoapSearch_* page, size_t size)
{
    static const char fn[] = "ProcessPortalDataCacheSearchResponse";
    QelMutexLocker lock(&cache->mutex);
    // An answer to an older search is left out here, since askedStart, askedCount and activityType
    // describe the latest one.
    if (page->head.requestId != cache->portalReqId)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   "Unexpected search response received for cacheId %u - request id missmatch",
                   cache->cacheId);
        return PORTAL_PLACE_DROPPED;
    }
    if (page->result != ZELTO_CLIENT_SOAP_RESULT_SUCCESS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Search response received with result = %d for cacheID = %u", page->result,
                   cache->cacheId);
        return PORTAL_PLACE_FAILED;
    }
    const bool rooms = page->head.typeRequest == PORTAL_SEARCH_BY_ENTITY;
    const uint32_t activity = cache->activityType;
    // MakeOrder may move an entry of a rooms page away from its portal position. The activities
    // that extend or patch the window rely on that position, so they are refused for such a page.
    if (rooms && activity != PORTAL_ACTIVITY_FILL && activity != PORTAL_ACTIVITY_REFRESH)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Function doesn't support parameter activityType = %u",
                   activity);
        return PORTAL_PLACE_DROPPED;
    }
    // The page counts only as far as it was asked for and as far as the
    // record holds entries; its start is the one asked for, and the total is
    // at least what was received.
    const size_t inRecord =
        size > kPortalSearchHead ? (size - kPortalSearchHead) / sizeof(ZeltoClientAccountData_) : 0;
    // The smallest limit wins. If the page claims 80 entries, 50 were asked for and the record has
    // bytes for 30 whole ones, at most 30 are used; a partial entry at the end is lost in the
    // division. The ring size is a limit as well because PageOrder has room for no more.
    uint32_t n = std::min<uint32_t>(page->numEntries, cache->askedCount);
    n = static_cast<uint32_t>(
        std::min<size_t>(n, std::min<size_t>(inRecord, PORTAL_DATA_CACHE_MAX)));
    const uint32_t start = cache->askedStart;
    if (page->start != start)
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn, "Search response start %u differs from %u asked",
                   page->start, start);
    // Worked out in 64 bits so that start + n cannot overflow. A total with the top bit set turns
    // negative and is raised like one that is too small: start 50 with 20 entries and a total of
    // 60 gives 70.
    int64_t total = static_cast<int32_t>(page->total);
    if (total < static_cast<int64_t>(start) + n)
        total = static_cast<int64_t>(start) + n;
    // An empty page is not dropped for being empty. A fill still has to take over the total and
    // come to its end.
    if (n == 0)
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Number of entries to be added is 0.");
    const PageOrder order = MakeOrder(page, n, rooms);
    // Full means as large as the ring, not as large as the count asked for. A search for fewer
    // entries therefore does not count as a full page.
    const bool pageFull = n == PORTAL_DATA_CACHE_MAX;

    switch (activity)
    {
    case PORTAL_ACTIVITY_FILL:
    case PORTAL_ACTIVITY_REFRESH:
    {
        // A fill grows from slot 0 without gaps, so slot number and absolute index are the same. A
        // page that does not start right after the entries held would break that.
        if (start >= PORTAL_DATA_CACHE_MAX || start != cache->cacheRec)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                       "Portal data cache index error can crash client. Ignoring message");
            return PORTAL_PLACE_DROPPED;
        }
        // Cuts the page to the slots left: with 10 slots free, a page of 25 gives 10 entries.
        uint64_t take = std::min<uint64_t>(n, PORTAL_DATA_CACHE_MAX - start);
        take = std::min<uint64_t>(take, static_cast<uint64_t>(total - start));
        for (uint32_t i = 0; i < take; ++i)
            WriteSlot(cache, start + i, start + i, &page->account[order.order[i]]);
        // Skipped for an empty page, since with start 0 the last slot would be worked out as 0 - 1
        // and wrap.
        if (take)
        {
            cache->eIndex = start + static_cast<uint32_t>(take) - 1;
            cache->cacheRec = start + static_cast<uint32_t>(take);
        }
        cache->sIndex = 0;
        cache->portalRec = static_cast<uint32_t>(std::min<int64_t>(total, UINT32_MAX));
        PortalDataCacheDump(cache);
        if (pageFull && cache->cacheRec != cache->portalRec &&
            cache->cacheRec != PORTAL_DATA_CACHE_MAX)
            return PORTAL_PLACE_CONTINUE;
        // When the contacts list ends short of the portal's total and the ring still has room, the
        // total is lowered to what was received. With 10 entries received of an announced 12,
        // portalRec becomes 10.
        if (cache->cacheId == PORTAL_DATA_CACHE_MY_CONTACTS && cache->cacheRec != total &&
            cache->cacheRec != PORTAL_DATA_CACHE_MAX)
            cache->portalRec = cache->cacheRec;
        return PORTAL_PLACE_COMPLETE;
    }
    case PORTAL_ACTIVITY_AFTER_NEWEST:
    {
        // There must be a newest entry to continue from. The start is not compared with it, so the
        // search has to be asked from Newest + 1, or the absolute indices in the ring stop being
        // consecutive.
        if (cache->eIndex + 1 > PORTAL_DATA_CACHE_MAX || cache->cacheRec == 0)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                       "Portal data cache index error can crash client. Ignoring message");
            return PORTAL_PLACE_DROPPED;
        }
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t slot = (cache->eIndex + 1) % PORTAL_DATA_CACHE_MAX;
            WriteSlot(cache, slot, start + i, &page->account[order.order[i]]);
            cache->eIndex = slot;
            // While there is room the count grows; after that each new entry overwrites the
            // oldest, and sIndex moves past it. In a ring of 4 slots, full with sIndex 1 and
            // eIndex 0, one more entry goes to slot 1, giving eIndex 1 and sIndex 2.
            if (cache->cacheRec < PORTAL_DATA_CACHE_MAX)
                ++cache->cacheRec;
            else
                cache->sIndex = (slot + 1) % PORTAL_DATA_CACHE_MAX;
        }
        break;
    }
    case PORTAL_ACTIVITY_BEFORE_OLDEST:
    {
        // The page must end just before the oldest entry held, or the
        // window would have a hole.
        if (cache->cacheRec == 0 || static_cast<uint64_t>(start) + n != Oldest(cache))
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                       "Portal data cache index error can crash client. Ignoring message");
            return PORTAL_PLACE_DROPPED;
        }
        // The ring size is added before n is taken away, so the unsigned value cannot wrap. In a
        // ring of 10 slots with sIndex 2, a page of 5 starts at slot 7 and fills 7, 8, 9, 0 and 1.
        const uint32_t first = (cache->sIndex + PORTAL_DATA_CACHE_MAX - n) % PORTAL_DATA_CACHE_MAX;
        for (uint32_t i = 0; i < n; ++i)
            WriteSlot(cache, (first + i) % PORTAL_DATA_CACHE_MAX, start + i,
                      &page->account[order.order[i]]);
        cache->sIndex = first;
        // What does not fit falls off at the newest end. If that ring of 10 held 8 entries, the
        // count becomes 10 and eIndex moves from 9 to 6, because the 3 newest entries were
        // overwritten.
        cache->cacheRec = std::min<uint32_t>(PORTAL_DATA_CACHE_MAX, cache->cacheRec + n);
        cache->eIndex = (cache->sIndex + cache->cacheRec - 1) % PORTAL_DATA_CACHE_MAX;
        break;
    }
    case PORTAL_ACTIVITY_RANGE_REFRESH:
    {
        // With nothing held there is nothing to refresh, and Oldest and Newest would have no
        // meaning.
        if (cache->cacheRec == 0)
            break;
        const uint32_t oldest = Oldest(cache);
        const uint32_t newest = Newest(cache);
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint64_t absolute = static_cast<uint64_t>(start) + i;
            // Refreshes just the entries already held, so the window neither moves nor grows.
            if (absolute < oldest || absolute > newest)
                continue;
            // The distance from the oldest entry gives the slot. In a ring of 10 slots with sIndex
            // 7 and oldest 40, entry 45 is in slot (7 + 5) % 10 = 2.
            const uint32_t slot =
                static_cast<uint32_t>((cache->sIndex + absolute - oldest) % PORTAL_DATA_CACHE_MAX);
            WriteSlot(cache, slot, static_cast<uint32_t>(absolute), &page->account[order.order[i]]);
        }
        break;
    }
    default:
        return PORTAL_PLACE_DROPPED;
    }
    PortalDataCacheDump(cache);
    // Reached by the activities that extend or patch the window; portalRec keeps its earlier value
    // there. The numEntries read here is the cache's own, not the page's, and at 0 even a full
    // page ends the activity.
    return pageFull && cache->numEntries != 0 ? PORTAL_PLACE_CONTINUE : PORTAL_PLACE_COMPLETE;
}

// ---------------------------------------------------------------- retrieve and summary

uint32_t PortalDataCacheRetrieveState(uint32_t syncStatus)
{
    // Turns the sync status into the state number given to the page. A pause that was asked for
    // still counts as fetching until the status says paused, and a status not named here gives 1.
    switch (syncStatus)
    {
    case PORTAL_SYNC_FETCHING:
    case PORTAL_SYNC_PAUSE_ASKED:
        return 2;
    case PORTAL_SYNC_COMPLETE:
        return 3;
    case PORTAL_SYNC_FAILED:
        return 4;
    case PORTAL_SYNC_PAUSED:
        return 5;
    default:
        return 1;
    }
}

PortalDataCacheWindow_ PortalDataCacheGetWindow(PortalDataCache_* cache)
{
    // One lock for all values, so counts and indices belong to the same moment. For an empty cache
    // both indices are 0, which is also a valid position, so cacheRec has to be looked at first.
    QelMutexLocker lock(&cache->mutex);
    PortalDataCacheWindow_ w;
    w.max = cache->max;
    w.portalRec = cache->portalRec;
    w.cacheRec = cache->cacheRec;
    w.oldestIndex = cache->cacheRec ? Oldest(cache) : 0;
    w.newestIndex = cache->cacheRec ? Newest(cache) : 0;
    return w;
}

void PortalDataCacheCreateRetrieveResponse(AppLogic* logic, PortalDataCache_* cache,
                                           const PortalDataCacheRetrieveCommand_* command,
                                           ZeltoClientPrivateOutEventPortalCache_* answer)
{
    static const char fn[] = "PortalDataCacheCreateRetrieveResponse";
    // The caller holds the cache mutex, as nothing is locked here. The zeroed answer lets the
    // early returns below leave with a count of 0 and a successful result.
    std::memset(answer, 0, sizeof *answer);
    answer->kind = PORTAL_DATA_CACHE_RETRIEVE;
    answer->requestId = command->requestId;
    answer->cacheId = command->cacheId;
    answer->result = PORTAL_DATA_CACHE_RESULT_SUCCESS;
    answer->max = cache->max;
    answer->portalRec = cache->portalRec;
    answer->cacheRec = cache->cacheRec;
    answer->syncState = PortalDataCacheRetrieveState(cache->syncStatus);
    // The answer has a fixed number of slots, so a larger count is cut to that.
    uint32_t count = std::min<uint32_t>(command->count, PORTAL_DATA_CACHE_RETRIEVE_MAX);
    uint32_t start = command->start;
    const uint32_t held = std::min<uint32_t>(cache->cacheRec, PORTAL_DATA_CACHE_MAX);
    if (held == 0)
    {
        answer->start = start;
        return;
    }
    const uint32_t oldest = Oldest(cache);
    const uint32_t newest = Newest(cache);
    // A start before the window moves up to the oldest entry, and the answer tells the start
    // really used. The count is not shortened for it: with 100 to 149 held, a request for 20 from
    // 90 gives 100 to 119.
    start = std::max(start, oldest);
    answer->start = start;
    if (start > newest)
        return;
    // Stops at the newest entry: with 149 the newest, 20 asked from 140 become 10. The check above
    // has made sure that the subtraction cannot wrap.
    count = std::min<uint32_t>(count, newest - start + 1);
    const uint32_t offset = start - oldest;
    // Keeps the walk inside the slots that hold entries, even if the absolute indices at the two
    // ends span more than that.
    if (offset >= held)
        return;
    const uint32_t first = (cache->sIndex + offset) % PORTAL_DATA_CACHE_MAX;
    const bool filtered =
        command->skipCannotJoin || command->skipMyContacts || command->skipMyRooms;
    if (!filtered)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            const PortalDataCacheSlot_& s = cache->slots[(first + i) % PORTAL_DATA_CACHE_MAX];
            answer->slot[i].absoluteIndex = s.absoluteIndex;
            answer->slot[i].entry = s.entry;
        }
        answer->count = count;
        return;
    }
    bool skipRooms = command->skipMyRooms != 0;
    // Retrieval for tests runs without a logic, so without a signed-in user.
    char own[PORTAL_ENTITY_ID_SIZE] = "";
    if (logic != nullptr)
        AppLogicGetUserEntityId(logic, own, sizeof own);
    // An empty own id would equal the ownerID of each entry that has no owner and hide all of
    // those, so the filter is switched off instead.
    if (skipRooms && !*own)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   "Invalid entityID - excluding my rooms from search result retrieve will not "
                   "work.");
        skipRooms = false;
    }
    // The walk goes from the first slot asked for up to the newest entry:
    // skipped entries are made up for by later ones, never by wrapping to
    // entries before the start.
    uint32_t copied = 0;
    for (uint32_t i = 0; i < held - offset && copied < count; ++i)
    {
        const PortalDataCacheSlot_& s = cache->slots[(first + i) % PORTAL_DATA_CACHE_MAX];
        if (command->skipMyContacts && s.entry.isInMyContacts)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                       "Skipping user %s from all contacts as it is in my contacts.",
                       s.entry.displayName);
            continue;
        }
        if (command->skipCannotJoin && !s.entry.canJoinMeeting)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                       "Skipping user %s from all contacts as it is disabled.",
                       s.entry.displayName);
            continue;
        }
        if (skipRooms && std::strcmp(s.entry.ownerID, own) == 0)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                       "Skipping user %s from all contacts as it is in my rooms.",
                       s.entry.displayName);
            continue;
        }
        // Skipped entries leave gaps, so the caller must go by absoluteIndex and not by start plus
        // count. If 3 are asked from 10 and entry 11 is skipped, the answer holds 10, 12 and 13,
        // and the next request should start at 14.
        answer->slot[copied].absoluteIndex = s.absoluteIndex;
        answer->slot[copied].entry = s.entry;
        ++copied;
    }
    answer->count = copied;
}

int32_t PortalDataCacheRetrieveUserData(AppLogic* logic,
                                        ZeltoClientPrivateOutEventPortalCache_* record)
{
    static const char fn[] = "PortalDataCacheRetrieveUserData";
    // The record is both request and answer. When this function returns failure, the record is
    // unchanged, its result field included, so the caller must look at the return value.
    if (!logic || !record)
        return PORTAL_DATA_CACHE_RESULT_FAILURE;
    // The id is used as an index into main[] below, so larger ones must stop here.
    if (record->cacheId > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Retrieve is not valid for cache id = %u",
                   record->cacheId);
        return PORTAL_DATA_CACHE_RESULT_FAILURE;
    }
    PortalDataCacheRetrieveCommand_ command{};
    command.type = PORTAL_DATA_CACHE_RETRIEVE;
    command.cacheId = record->cacheId;
    command.requestId = record->requestId;
    command.start = record->start;
    command.count = record->count;
    auto* answer = static_cast<ZeltoClientPrivateOutEventPortalCache_*>(
        QelAllocatorAllocate(logic->allocator, sizeof(ZeltoClientPrivateOutEventPortalCache_)));
    if (!answer)
        return PORTAL_DATA_CACHE_RESULT_FAILURE;
    bool found = false;
    {
        // The slot lock keeps the cache alive while it is read.
        QelMutexLocker slots(&logic->portalCacheLock);
        PortalDataCache_* cache = portalDataCacheSlots.main[record->cacheId];
        if (cache)
        {
            // The order is slot lock first, then cache mutex, as in the summary below; code that
            // takes both must keep to it.
            QelMutexLocker lock(&cache->mutex);
            PortalDataCacheCreateRetrieveResponse(logic, cache, &command, answer);
            found = true;
        }
    }
    // A cache not yet created is no error: the page gets a success with no entries, state 1 and
    // the start it asked for.
    if (!found)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "No data in cache");
        std::memset(answer, 0, sizeof *answer);
        answer->max = PORTAL_DATA_CACHE_MAX;
        answer->syncState = 1;
        answer->result = PORTAL_DATA_CACHE_RESULT_SUCCESS;
        answer->start = record->start;
    }
    // The answer for a missing cache was zeroed and has no request id, so the caller's own is
    // kept.
    record->requestId = answer->requestId ? answer->requestId : record->requestId;
    record->count = answer->count;
    record->start = answer->start;
    record->result = answer->result;
    record->syncState = answer->syncState;
    record->max = answer->max;
    record->portalRec = answer->portalRec;
    record->cacheRec = answer->cacheRec;
    // Copies just the slots filled; those from count on keep what the caller had in them.
    std::memcpy(record->slot, answer->slot, answer->count * sizeof answer->slot[0]);
    QelAllocatorDeallocate(logic->allocator, answer,
                           sizeof(ZeltoClientPrivateOutEventPortalCache_));
    return PORTAL_DATA_CACHE_RESULT_SUCCESS;
}

int32_t PortalDataCacheRetrieveCacheSummay(AppLogic* logic, PortalDataCacheSummary_* record)
{
    static const char fn[] = "PortalDataCacheRetrieveCacheSummay";
    if (!logic || !record)
        return PORTAL_DATA_CACHE_RESULT_FAILURE;
    // The id is the one input in the record, so it is saved before the record is cleared.
    const uint32_t id = record->cacheId;
    std::memset(record, 0, sizeof *record);
    record->cacheId = id;
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid paramter cache id = %d", id);
        record->result = PORTAL_DATA_CACHE_RESULT_FAILURE;
        return record->result;
    }
    // These values are the whole answer if the cache does not exist yet. Otherwise the cache's own
    // replace max and state further down.
    record->result = PORTAL_DATA_CACHE_RESULT_SUCCESS;
    record->max = PORTAL_DATA_CACHE_MAX;
    record->state = 1;
    QelMutexLocker slots(&logic->portalCacheLock);
    PortalDataCache_* cache = portalDataCacheSlots.main[id];
    if (!cache)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "No data in cache");
        return record->result;
    }
    QelMutexLocker lock(&cache->mutex);
    // Copies the full size of the target, so searchString must be at least that long. The
    // terminator after it covers a text that fills the field.
    std::memcpy(record->searchText, cache->searchString, sizeof record->searchText);
    record->searchText[sizeof record->searchText - 1] = '\0';
    // Differs from PortalDataCacheRetrieveState: paused and pause asked are not told apart here
    // and both give 1.
    switch (cache->syncStatus)
    {
    case PORTAL_SYNC_FETCHING:
        record->state = 2;
        break;
    case PORTAL_SYNC_COMPLETE:
        record->state = 3;
        break;
    case PORTAL_SYNC_FAILED:
        record->state = 4;
        break;
    default:
        record->state = 1;
    }
    record->max = cache->max;
    record->portalRec = cache->portalRec;
    record->cacheRec = cache->cacheRec;
    record->oldestIndex = cache->cacheRec ? Oldest(cache) : 0;
    record->newestIndex = cache->cacheRec ? Newest(cache) : 0;
    return record->result;
}

// ---------------------------------------------------------------- test hooks

PortalDataCache_* PortalDataCacheMakeForTesting(uint32_t cacheId, uint32_t oldest, uint32_t held,
                                                uint32_t sIndex, uint32_t total, uint32_t activity,
                                                uint32_t count)
{
    // Builds a ring with consecutive entries and the search state that SendSearch would leave,
    // without sending anything. The arguments are brought into range first, so that any numbers
    // give a usable ring. It is released with PortalDataCacheDestroyForTesting.
    PortalDataCache_* cache = PortalDataCacheConstruct(QelMallocAllocatorGetDefault());
    if (!cache)
        return nullptr;
    held = std::min<uint32_t>(held, PORTAL_DATA_CACHE_MAX);
    sIndex %= PORTAL_DATA_CACHE_MAX;
    // PlacePage expects a fill to run from slot 0 with absolute index 0, so the position asked for
    // is not used.
    if (activity == PORTAL_ACTIVITY_FILL || activity == PORTAL_ACTIVITY_REFRESH)
    {
        oldest = 0;
        sIndex = 0;
    }
    // Leaves room above the window, so that adding the held count and a further page cannot
    // overflow 32 bits.
    oldest = std::min<uint32_t>(oldest, UINT32_MAX - PORTAL_DATA_CACHE_MAX * 4);
    cache->cacheId = cacheId % 3;
    cache->activityType = activity % 5;
    cache->portalRec = total;
    cache->cacheRec = held;
    cache->sIndex = held ? sIndex : 0;
    cache->eIndex = held ? (sIndex + held - 1) % PORTAL_DATA_CACHE_MAX : 0;
    for (uint32_t i = 0; i < held; ++i)
    {
        PortalDataCacheSlot_& s = cache->slots[(sIndex + i) % PORTAL_DATA_CACHE_MAX];
        s.absoluteIndex = oldest + i;
        std::snprintf(s.entry.entityID, sizeof s.entry.entityID, "e%u", oldest + i);
    }
    count = std::max<uint32_t>(1, std::min<uint32_t>(count, PORTAL_DATA_CACHE_MAX));
    switch (cache->activityType)
    {
    case PORTAL_ACTIVITY_AFTER_NEWEST:
        // Right after the newest entry: oldest 40 with 10 held gives 50.
        cache->askedStart = held ? oldest + held : 0;
        break;
    case PORTAL_ACTIVITY_BEFORE_OLDEST:
        // The range must not reach below 0. With oldest 5 and a count of 20, the search becomes 5
        // entries from 0.
        count = std::min(count, oldest);
        cache->askedStart = oldest - count;
        break;
    case PORTAL_ACTIVITY_RANGE_REFRESH:
        // The remainder puts the start inside the window: with 10 held and a count of 23, it is
        // the oldest plus 3.
        cache->askedStart = oldest + (held ? count % held : 0);
        break;
    default:
        cache->askedStart = held;
    }
    cache->askedCount = count;
    // A test page must carry request id 1 to get past the first check in PlacePage.
    cache->portalReqId = 1;
    return cache;
}

void PortalDataCacheDestroyForTesting(PortalDataCache_* cache)
{
    PortalDataCacheDestruct(cache);
}

int PortalDataCachePlacePageForTesting(PortalDataCache_* cache, const void* page, size_t size)
{
    // Pages shorter than their head never reach the cache.
    if (size < kPortalSearchHead)
        return PORTAL_PLACE_DROPPED;
    ZeltoClientSoapSearch_ copy;
    // Zeros stand in for whatever a short page does not bring. PlacePage gets the number of bytes
    // copied, not the size of the whole record, so the zeroed entries are not counted as received.
    std::memset(&copy, 0, sizeof copy);
    const size_t n = std::min(size, sizeof copy);
    std::memcpy(&copy, page, n);
    return PortalDataCachePlacePage(cache, &copy, n);
}

void PortalDataCacheRetrieveForTesting(PortalDataCache_* cache,
                                       const PortalDataCacheRetrieveCommand_* command,
                                       ZeltoClientPrivateOutEventPortalCache_* answer)
{
    // CreateRetrieveResponse expects the lock to be held. With no logic there is no own id, so
    // skipMyRooms has no effect here.
    QelMutexLocker lock(&cache->mutex);
    PortalDataCacheCreateRetrieveResponse(nullptr, cache, command, answer);
}

bool PortalDataCacheCheckForTesting(PortalDataCache_* cache)
{
    // Checks the rules that each placement must keep: count and indices in range, eIndex matching
    // sIndex and the count, and absolute indices rising by one. It takes no lock, so nothing else
    // may be changing the cache.
    if (cache->cacheRec > PORTAL_DATA_CACHE_MAX || cache->sIndex >= PORTAL_DATA_CACHE_MAX ||
        cache->eIndex >= PORTAL_DATA_CACHE_MAX)
        return false;
    if (cache->cacheRec == 0)
        return true;
    // In a ring of 10 slots with sIndex 7 and 5 entries, the last one must be in slot (7 + 5 - 1)
    // % 10 = 1.
    if ((cache->sIndex + cache->cacheRec - 1) % PORTAL_DATA_CACHE_MAX != cache->eIndex)
        return false;
    const uint32_t oldest = Oldest(cache);
    for (uint32_t i = 0; i < cache->cacheRec; ++i)
        if (cache->slots[(cache->sIndex + i) % PORTAL_DATA_CACHE_MAX].absoluteIndex != oldest + i)
            return false;
    return true;
}
