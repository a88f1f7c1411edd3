#pragma once
// Shared by the directory cache records (AppPortalDataCache.cpp) and the
// cache thread (AppPortalCacheThread.cpp).
#include "AppLogicInternal.h"
#include "AppPortal.h"
#include "AppPortalCache.h"

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelStringVector.h"

#define PORTAL_LOG(level, function, ...) APP_LOGIC_LOG(level, function, __VA_ARGS__)

// SyncStatus.
enum
{
    PORTAL_SYNC_NEVER = 0,
    PORTAL_SYNC_FETCHING = 1,
    PORTAL_SYNC_COMPLETE = 2,
    PORTAL_SYNC_FAILED = 3,
    PORTAL_SYNC_SHADOW = 4,
    PORTAL_SYNC_PAUSE_ASKED = 5,
    PORTAL_SYNC_PAUSED = 6,
};

// Other Activity of a main cache.
enum
{
    PORTAL_OTHER_NONE = 0,
    PORTAL_OTHER_REFRESH = 1,
    PORTAL_OTHER_RANGE_REFRESH = 2,
    PORTAL_OTHER_SHIFT = 3,
};

// ActivityType.
enum
{
    PORTAL_ACTIVITY_FILL = 0,
    PORTAL_ACTIVITY_AFTER_NEWEST = 1,
    PORTAL_ACTIVITY_BEFORE_OLDEST = 2,
    PORTAL_ACTIVITY_REFRESH = 3,
    PORTAL_ACTIVITY_RANGE_REFRESH = 4,
};

// Portal search types.
enum
{
    PORTAL_SEARCH_ALL = 12,
    PORTAL_SEARCH_BY_ENTITY = 13,
    PORTAL_SEARCH_MY_ROOMS = 14,
    PORTAL_SEARCH_MY_CONTACTS = 16,
    PORTAL_SEARCH_MY_CONTACTS_IDS = 17,
};

struct PortalDataCacheSlot_
{
    uint32_t absoluteIndex;
    ZeltoClientAccountData_ entry;
};

struct PortalDataCache_
{
    QelMutex mutex; // recursive
    QelAllocator* allocator;
    uint32_t max;
    uint32_t cacheRec;
    uint32_t portalRec;
    uint32_t sIndex;
    uint32_t eIndex;
    uint32_t syncStatus;
    uint8_t appResp;
    uint32_t otherActivity;
    uint32_t appReqId;
    uint32_t portalReqId;
    uint32_t activityType;
    uint32_t numEntries;
    uint32_t rangeNextStart;
    char searchString[128];
    PortalDataCacheSlot_ slots[PORTAL_DATA_CACHE_MAX];
    // Which directory the cache holds, whether it is a shadow, and the page
    // its last search asked for (a page is placed only as far as it was
    // asked for).
    uint32_t cacheId;
    bool shadow;
    uint32_t askedStart;
    uint32_t askedCount;
};

struct PortalDataCacheEntityId_
{
    QelMutex mutex; // recursive
    QelAllocator* allocator;
    uint32_t cacheRec;
    uint32_t portalRec;
    uint32_t syncStatus;
    uint32_t portalReqId;
    uint32_t appReqId;
    char searchText[128];
    QelVector_QelString ids;
};

// The seven process-wide slots: written only by the cache thread (and by the
// thread stop once the thread has ended), always under the logic's portal
// cache lock; readers on other threads hold that lock while they use a cache.
struct PortalDataCacheSlots_
{
    PortalDataCache_* main[3];
    PortalDataCache_* shadow[3];
    PortalDataCacheEntityId_* entityIds;
};
extern PortalDataCacheSlots_ portalDataCacheSlots;

PortalDataCache_* PortalDataCacheConstruct(QelAllocator* allocator);
void PortalDataCacheDestruct(PortalDataCache_* cache);
// Clears the window; PortalReqId stays.
void PortalDataCacheSetDefault(PortalDataCache_* cache);
void PortalDataCacheCopyCache(PortalDataCache_* to, const PortalDataCache_* from);
PortalDataCacheEntityId_* PortalDataCacheEntityIdConstruct(QelAllocator* allocator);
void PortalDataCacheEntityIdDestruct(PortalDataCacheEntityId_* cache);
bool PortalDataCacheIsInCache(PortalDataCacheEntityId_* cache, const char* id);
void PortalDataCacheAddEntity(PortalDataCacheEntityId_* cache, uint32_t cacheId, const char* id);
void PortalDataCacheRemoveEntity(PortalDataCacheEntityId_* cache, const char* id);
void PortalDataCacheAddSelfEntityId(AppLogic* logic, PortalDataCacheEntityId_* cache);

// Sends the search of the cache's directory for count entries from start.
void PortalDataCacheSendSearch(AppLogic* logic, PortalDataCache_* cache, uint32_t start,
                               uint32_t count);
void SendZcsoapSearchMyContactsRequest(AppLogic* logic, uint32_t kind, uint32_t start,
                                       uint32_t count, const char* text, uint32_t* requestId);

// What placing a page of results leaves to the thread.
enum PortalPlaceOutcome_
{
    PORTAL_PLACE_DROPPED,  // stale or not placeable: nothing more to do
    PORTAL_PLACE_FAILED,   // the portal failed the search
    PORTAL_PLACE_CONTINUE, // the next page is wanted
    PORTAL_PLACE_COMPLETE, // the activity is done
};
// Places a page into the cache (cache thread).
PortalPlaceOutcome_ PortalDataCachePlacePage(PortalDataCache_* cache,
                                             const ZeltoClientSoapSearch_* page, size_t size);
// Fills one retrieve answer from the cache (caller holds its mutex).
void PortalDataCacheCreateRetrieveResponse(AppLogic* logic, PortalDataCache_* cache,
                                           const PortalDataCacheRetrieveCommand_* command,
                                           ZeltoClientPrivateOutEventPortalCache_* answer);
// The window values of the start and activity answers.
PortalDataCacheWindow_ PortalDataCacheGetWindow(PortalDataCache_* cache);
uint32_t PortalDataCacheRetrieveState(uint32_t syncStatus);
void PortalDataCacheDump(PortalDataCache_* cache);
// Search record sizes: the head of a search result before its entries.
constexpr size_t kPortalSearchHead = offsetof(ZeltoClientSoapSearch_, account);
