#pragma once
// The portal directory caches: three windows of 32 entries over the portal's
// directory searches (all contacts, my contacts, my rooms) and the list of
// the entity ids in my contacts, all changed on one thread
// ("ZeltoClientPortalCacheThread") that the page drives with cache commands
// (private in-event 201100) and that answers with private out-event 201000.
// The page reads the windows synchronously (retrieve and summary requests).
#include <cstdint>

#include "Products/Client/ClientLib/ZeltoClientRecords.h"

struct AppLogic;

// Cache ids.
enum ZeltoClientPrivatePortalDataCacheId_
{
    PORTAL_DATA_CACHE_ALL_CONTACTS = 0,
    PORTAL_DATA_CACHE_MY_CONTACTS = 1,
    PORTAL_DATA_CACHE_MY_ROOMS = 2,
    PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID = 3,
};

#define PORTAL_DATA_CACHE_MAX 32
#define PORTAL_DATA_CACHE_RETRIEVE_MAX ZELTO_CLIENT_PORTAL_CACHE_SLOTS
#define ZELTO_CLIENT_PRIVATE_IN_EVENT_PORTAL_DATA_CACHE 201100
#define ZELTO_CLIENT_PRIVATE_REQUEST_PORTAL_DATA_CACHE_RETRIEVE 302100
#define ZELTO_CLIENT_PRIVATE_REQUEST_PORTAL_DATA_CACHE_SUMMARY 302102

// Command and answer types (the first 32-bit word of every record).
enum PortalDataCacheEventType_
{
    PORTAL_DATA_CACHE_START = 1,
    PORTAL_DATA_CACHE_SYNC_COMPLETE = 2, // answers only
    PORTAL_DATA_CACHE_RETRIEVE = 3,
    PORTAL_DATA_CACHE_REFRESH = 4,
    PORTAL_DATA_CACHE_RANGE_REFRESH = 5,
    PORTAL_DATA_CACHE_CLEAR = 6,
    PORTAL_DATA_CACHE_STOP = 7,
    PORTAL_DATA_CACHE_SHIFT = 8,
    PORTAL_DATA_CACHE_MANAGE = 9,
    PORTAL_DATA_CACHE_PAUSE = 10,
    PORTAL_DATA_CACHE_RESUME = 11,
};

// Answer results.
#define PORTAL_DATA_CACHE_RESULT_SUCCESS 1
#define PORTAL_DATA_CACHE_RESULT_FAILURE 2
#define PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE 3

// --- commands of the page (in-event 201100) -------------------------------
struct PortalDataCacheStartCommand_ // 140 bytes
{
    uint32_t type; // 1
    uint32_t requestId;
    uint32_t cacheId;
    char searchText[128];
};

struct PortalDataCacheRetrieveCommand_ // 24 bytes
{
    uint32_t type; // 3
    uint32_t cacheId;
    uint32_t requestId;
    uint8_t skipCannotJoin;
    uint8_t skipMyContacts;
    uint8_t skipMyRooms;
    uint8_t reserved;
    uint32_t start;
    uint32_t count;
};

struct PortalDataCacheRefreshCommand_ // 12 bytes
{
    uint32_t type; // 4
    uint32_t requestId;
    uint32_t cacheId;
};

struct PortalDataCacheRangeRefreshCommand_ // 20 bytes
{
    uint32_t type; // 5
    uint32_t requestId;
    uint32_t cacheId;
    uint32_t startIndex;
    uint32_t numEntries;
};

struct PortalDataCacheCacheIdCommand_ // 8 bytes: clear (6) and stop (7)
{
    uint32_t type;
    uint32_t cacheId;
};

struct PortalDataCacheShiftCommand_ // 20 bytes
{
    uint32_t type; // 8
    uint32_t requestId;
    uint32_t cacheId;
    uint32_t direction; // 1 forward, 2 backward
    uint32_t numEntries;
};

struct PortalDataCacheManageCommand_ // 148 bytes
{
    uint32_t type; // 9
    uint32_t requestId;
    uint32_t cacheId;
    uint32_t action; // 1 add, 2 remove
    char entityId[129];
};

struct PortalDataCachePauseCommand_ // 12 bytes: pause (10) and resume (11)
{
    uint32_t type;
    uint32_t cacheId;
    uint32_t requestId;
};

// --- answers (out-event 201000) ------------------------------------------
struct PortalDataCacheWindow_
{
    uint32_t max;
    uint32_t portalRec;
    uint32_t cacheRec;
    uint32_t oldestIndex;
    uint32_t newestIndex;
};

struct PortalDataCacheStartAnswer_ // 36 bytes
{
    uint32_t type; // 1
    uint32_t requestId;
    uint32_t result;
    uint32_t cacheId;
    PortalDataCacheWindow_ window;
};

// Data-sync complete (2), refresh (4), range refresh (5), shift (8).
struct PortalDataCacheActivityAnswer_ // 36 bytes
{
    uint32_t type;
    uint32_t requestId;
    uint32_t cacheId;
    uint32_t result;
    PortalDataCacheWindow_ window;
};

struct PortalDataCacheCacheIdAnswer_ // 12 bytes: clear (6) and stop (7)
{
    uint32_t type;
    uint32_t cacheId;
    uint32_t result;
};

struct PortalDataCachePauseAnswer_ // 16 bytes: pause (10) and resume (11)
{
    uint32_t type;
    uint32_t cacheId;
    uint32_t result;
    uint32_t requestId;
};

// Retrieve answers are ZeltoClientPrivateOutEventPortalCache_ (58444 bytes).

// The summary (private request 302102).
struct PortalDataCacheSummary_
{
    uint32_t cacheId;
    uint32_t result; // 1 success, 2 unknown cache id
    char searchText[128];
    uint32_t state;
    uint32_t max;
    uint32_t portalRec;
    uint32_t cacheRec;
    uint32_t oldestIndex;
    uint32_t newestIndex;
};

// --- the logic's side -----------------------------------------------------
// A cache command of the page, on the event thread: queued for the cache
// thread (started by the first start command); a command that cannot be
// queued is answered at once.
void PortalDataCacheProcessEvent(AppLogic* logic, const void* command, uint32_t size);
// Completion of every directory search the caches send (a portal result).
void PortalDataCacheEventCallBack(AppLogic* logic, int32_t outEvent, const void* data,
                                  uint32_t size);
// Start (1) of the entity-id cache (3) and stop (7) of any cache.
void PortalDataCacheSendRequest(AppLogic* logic, uint32_t request, uint32_t cacheId);
// After a contact was added (1) or removed (2): keeps the entity-id cache.
void PortalDataCacheManageCacheRequest(AppLogic* logic, uint32_t action, uint32_t cacheId,
                                       const char* entityId);
// Stops the thread and frees every cache (event thread, application stop).
void PortalDataCacheThreadStop(AppLogic* logic);
// Stops all four caches through the thread.
void AppLogicDropAllPortalDataCache(AppLogic* logic);

// Synchronous requests of the page, on its thread. The record carries cache
// id, request id, start and count in and the window out; the answer is the
// result (1; 2 for an unknown cache id).
int32_t PortalDataCacheRetrieveUserData(AppLogic* logic,
                                        ZeltoClientPrivateOutEventPortalCache_* record);
int32_t PortalDataCacheRetrieveCacheSummay(AppLogic* logic, PortalDataCacheSummary_* record);

// Toggles the cache dumps in the log (on at load).
void PortalDataCacheSetDebug();
