// The directory cache thread: every change to the caches happens here, in
// the order the page's commands and the portal's results were queued.
// Refresh, range refresh and shift rebuild the window in a shadow cache that
// replaces the main cache when it is complete, so the page keeps reading a
// whole window meanwhile.
#include "AppPortalCacheInternal.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace
{

// Takes cache commands and search results from other threads, copies each into a queue and works
// through them on one thread. PortalDataCacheProcessEvent checks a command and pushes it, or
// builds the thread when a start command finds none; PortalDataCacheEventCallBack pushes results
// into the same queue. A command that needs data sends a first search; ProcessSearchResult has
// each returning page placed, and ContinueSync asks for the next until the activity ends with an
// answer. Slots change only under the logic's portal cache lock. After the last cache is stopped
// the thread asks to be destructed, which PortalDataCacheThreadStop carries out from outside it.
const char kThreadName[] = "ZeltoClientPortalCacheThread";
// Commands and search results share these ten places. When they are taken, Push tries again and
// then gives up, which for a command ends in a failure answer or a log line from
// AnswerQueueFailure.
constexpr uint32_t kQueueSize = 10;
// Three tries have a pause only between them, so a push that fails on a full queue sleeps twice,
// 20 ms in all, before it is given up.
constexpr int kPushTries = 3;
constexpr QelTime kPushGap = 10 * 1000 * 1000; // 10 ms

// The kind tells the thread how to read the queued bytes: kEventCommand goes to HandleCommand and
// kEventSoap to HandleSoap. Items of another kind are logged and freed.
enum
{
    kEventCommand = 1,
    kEventSoap = 2,
};

// One allocation holds the thread, its queue and the first command. CreateThread makes it and
// stores it in logic->portalCacheThread; PortalDataCacheThreadStop frees it after the thread has
// ended. The thread runs on this address, so the record must not move or be freed while it runs.
struct PortalDataCacheThreadInfo_
{
    QelAllocator* allocator;
    QelThread thread;
    QelQueue queue;
    AppLogic* logic;
    // The command that caused the thread to be built travels here instead of through the queue. It
    // is read in place as a record of 32-bit words, and following a pointer keeps it aligned for
    // that.
    uint8_t startCommand[sizeof(PortalDataCacheStartCommand_)];
    // The length doubles as the sign that a first command is waiting; the thread sets it to 0 once
    // that command is handled.
    uint32_t startLength;
    // CommandStop sets this when no cache is left, and the thread loop reads it before and after
    // each item.
    bool terminating;    // under the portal cache lock
    bool destructPosted; // the thread's own
};

// A queue item owns a private copy of the sender's bytes, so the sender may reuse its buffer as
// soon as Push returns. FreeEvent needs the length again to give the copy back to the allocator.
struct PortalDataCacheQueueEvent_
{
    uint32_t kind;
    void* data;
    uint32_t length;
};

// Used for log text only. The default branch stands for id 3, so a caller has to check the id
// first, or an unknown id is logged under that name.
const char* DirectoryName(uint32_t id)
{
    switch (id)
    {
    case PORTAL_DATA_CACHE_ALL_CONTACTS:
        return "all contacts";
    case PORTAL_DATA_CACHE_MY_CONTACTS:
        return "my contacts";
    case PORTAL_DATA_CACHE_MY_ROOMS:
        return "my rooms";
    default:
        return "my contacts entity ID";
    }
}

// ---------------------------------------------------------------- answers

void Send(AppLogic* logic, const void* answer, uint32_t size)
{
    // Every answer leaves through this one private event; the page tells the answers apart by the
    // first word of the record.
    AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_DATA_CACHE, answer, size);
}

// Reports the outcome of a start command. The window is filled only when the start succeeded and a
// cache is given; in the other cases its five values stay 0. The entity-id cache sends no start
// answer at all, so the calls made for it end at the first check.
void AnswerStart(AppLogic* logic, uint32_t cacheId, uint32_t requestId, uint32_t result,
                 PortalDataCache_* cache)
{
    if (cacheId == PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
        return;
    PortalDataCacheStartAnswer_ a{};
    a.type = PORTAL_DATA_CACHE_START;
    a.requestId = requestId;
    a.result = result;
    a.cacheId = cacheId;
    if (cache && result == PORTAL_DATA_CACHE_RESULT_SUCCESS)
        a.window = PortalDataCacheGetWindow(cache);
    Send(logic, &a, sizeof a);
}

// Serves sync complete, refresh, range refresh and shift, which share one record and differ only
// in the type word. Failures pass no cache, and their window then stays 0.
void AnswerActivity(AppLogic* logic, uint32_t type, uint32_t requestId, uint32_t cacheId,
                    uint32_t result, PortalDataCache_* cache)
{
    PortalDataCacheActivityAnswer_ a{};
    a.type = type;
    a.requestId = requestId;
    a.cacheId = cacheId;
    a.result = result;
    if (cache)
        a.window = PortalDataCacheGetWindow(cache);
    Send(logic, &a, sizeof a);
}

// The braces fill the record by position, so the order here must follow the fields of
// PortalDataCacheCacheIdAnswer_.
void AnswerCacheId(AppLogic* logic, uint32_t type, uint32_t cacheId, uint32_t result)
{
    PortalDataCacheCacheIdAnswer_ a{type, cacheId, result};
    Send(logic, &a, sizeof a);
}

// The pause answer has the result before the request id, unlike the start and activity answers,
// where the request id is the second word. The positional braces depend on that order.
void AnswerPause(AppLogic* logic, uint32_t type, uint32_t cacheId, uint32_t result,
                 uint32_t requestId)
{
    PortalDataCachePauseAnswer_ a{type, cacheId, result, requestId};
    Send(logic, &a, sizeof a);
}

// A retrieve answer carrying only the request id.
void AnswerRetrieveEmpty(AppLogic* logic, uint32_t requestId)
{
    // The record is over 58,000 bytes, so it is taken from the allocator and not from the thread's
    // stack. If that fails no answer goes out.
    auto* a = static_cast<ZeltoClientPrivateOutEventPortalCache_*>(
        QelAllocatorAllocate(logic->allocator, sizeof(ZeltoClientPrivateOutEventPortalCache_)));
    if (!a)
        return;
    std::memset(a, 0, sizeof *a);
    a->requestId = requestId;
    Send(logic, a, sizeof *a);
    QelAllocatorDeallocate(logic->allocator, a, sizeof *a);
}

// The answer that failing a cache's running activity owes.
void AnswerActivityFailed(AppLogic* logic, PortalDataCache_* cache)
{
    // The running activity decides which answer type carries the failure, with the request id the
    // cache last took from the page. Both shift directions end in the default branch, because the
    // page knows only one shift answer.
    switch (cache->activityType)
    {
    case PORTAL_ACTIVITY_FILL:
        AnswerStart(logic, cache->cacheId, cache->appReqId, PORTAL_DATA_CACHE_RESULT_FAILURE,
                    nullptr);
        break;
    case PORTAL_ACTIVITY_REFRESH:
        AnswerActivity(logic, PORTAL_DATA_CACHE_REFRESH, cache->appReqId, cache->cacheId,
                       PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
        break;
    case PORTAL_ACTIVITY_RANGE_REFRESH:
        AnswerActivity(logic, PORTAL_DATA_CACHE_RANGE_REFRESH, cache->appReqId, cache->cacheId,
                       PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
        break;
    default:
        AnswerActivity(logic, PORTAL_DATA_CACHE_SHIFT, cache->appReqId, cache->cacheId,
                       PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
    }
}

// ---------------------------------------------------------------- slots

// Slot writes happen under the portal cache lock, so that readers holding
// it keep the cache they found alive.
void SetSlot(AppLogic* logic, PortalDataCache_** slot, PortalDataCache_* cache)
{
    QelMutexLocker lock(&logic->portalCacheLock);
    *slot = cache;
}

// Empties the slot under the lock and destructs the cache after letting the lock go. Readers hold
// that lock for as long as they use a cache, so once the slot is empty no reader can still be
// inside the cache or find it again.
void DestroySlot(AppLogic* logic, PortalDataCache_** slot)
{
    PortalDataCache_* cache;
    {
        QelMutexLocker lock(&logic->portalCacheLock);
        cache = *slot;
        *slot = nullptr;
    }
    PortalDataCacheDestruct(cache);
}

// Works in the same two steps as DestroySlot: the list is unhooked under the lock first and
// destructed afterwards.
void DestroyEntityIds(AppLogic* logic)
{
    PortalDataCacheEntityId_* cache;
    {
        QelMutexLocker lock(&logic->portalCacheLock);
        cache = portalDataCacheSlots.entityIds;
        portalDataCacheSlots.entityIds = nullptr;
    }
    PortalDataCacheEntityIdDestruct(cache);
}

// Takes the cache's own mutex, not the portal cache lock, which guards the slots.
void SetStatus(PortalDataCache_* cache, uint32_t status)
{
    QelMutexLocker lock(&cache->mutex);
    cache->syncStatus = status;
}

uint32_t Status(PortalDataCache_* cache)
{
    QelMutexLocker lock(&cache->mutex);
    return cache->syncStatus;
}

// ---------------------------------------------------------------- sync

void ContinueSync(AppLogic* logic, PortalDataCache_* cache)
{
    // Works out the next page from the activity and the present window, then sends one search for
    // it. It runs after a page was placed or when a paused cache goes on. Start and count are
    // fixed under the cache mutex, and the search is sent after that mutex has been released.
    static const char fn[] = "PortalDataCacheContinueSync";
    uint32_t start = 0, count = 0;
    {
        QelMutexLocker lock(&cache->mutex);
        const uint32_t status = cache->syncStatus;
        // A pause takes effect here, between two pages: CommandPause only marks the wish, and the
        // page that was on its way is still handled. From now on no search is running, so a resume
        // has to call this function again.
        if (status == PORTAL_SYNC_PAUSE_ASKED)
        {
            cache->syncStatus = PORTAL_SYNC_PAUSED;
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Data sync for cache %u is paused.", cache->cacheId);
            return;
        }
        // Only a fill or refresh (FETCHING) and a shift or range refresh (SHADOW) may ask for
        // more. In the other states, such as complete or failed, a further search would disturb a
        // finished window.
        if (status != PORTAL_SYNC_FETCHING && status != PORTAL_SYNC_SHADOW)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn,
                       "Portal Data Sync is complete or failed. Not need to continue");
            return;
        }
        const PortalDataCacheWindow_ w = PortalDataCacheGetWindow(cache);
        switch (cache->activityType)
        {
        case PORTAL_ACTIVITY_AFTER_NEWEST:
        case PORTAL_ACTIVITY_BEFORE_OLDEST:
        case PORTAL_ACTIVITY_RANGE_REFRESH:
            // For shifts and range refreshes numEntries counts what has not been asked for yet; at
            // 0 there is nothing left to search.
            if (cache->numEntries == 0)
                return;
            count = std::min<uint32_t>(cache->numEntries, PORTAL_DATA_CACHE_MAX);
            if (cache->activityType == PORTAL_ACTIVITY_AFTER_NEWEST)
                start = w.newestIndex + 1;
            else if (cache->activityType == PORTAL_ACTIVITY_RANGE_REFRESH)
            {
                // A range refresh keeps its own position, because it rewrites entries inside the
                // window, whose newest index says nothing about how far the rewrite has come.
                start = cache->rangeNextStart;
                cache->rangeNextStart += count;
            }
            else
            {
                // Going backward, the page must end just before the oldest entry and must not go
                // below index 0. With oldest index 8 and 8 entries left, count is 8 and start 0;
                // with oldest index 5 and 8 left, count shrinks to 5 and start is again 0.
                count = std::min(count, w.oldestIndex);
                start = w.oldestIndex - count;
                // The window already begins at index 0. The rest of the request is dropped, so
                // that no search for zero entries is sent.
                if (count == 0)
                {
                    cache->numEntries = 0;
                    return;
                }
            }
            // Entries are taken off when they are asked for, not when they arrive. The min keeps
            // the unsigned counter from wrapping below 0.
            cache->numEntries -= std::min(count, cache->numEntries);
            break;
        default:
            // A fill or refresh ends when the cache holds all the portal has or when its 32 places
            // are taken.
            if (cache->cacheRec == cache->portalRec || cache->cacheRec >= PORTAL_DATA_CACHE_MAX)
                return;
            // An empty window has no newest entry to count on from, so the fill starts at index 0.
            // With entries 0 to 19 held, the next search starts at 20.
            start = cache->cacheRec ? w.newestIndex + 1 : 0;
            count = PORTAL_DATA_CACHE_MAX;
        }
    }
    PortalDataCacheSendSearch(logic, cache, start, count);
}

// Takes the page's new request id; a paused cache fetches on. True when it
// was paused between pages (no page on its way).
bool TakeRequestId(PortalDataCache_* cache, uint32_t requestId)
{
    QelMutexLocker lock(&cache->mutex);
    cache->appReqId = requestId;
    // The new request id is taken in every state, so later answers carry it. Only a paused cache,
    // or one asked to pause, also has its status changed.
    if (cache->syncStatus != PORTAL_SYNC_PAUSE_ASKED && cache->syncStatus != PORTAL_SYNC_PAUSED)
        return false;
    // The state is remembered before it is overwritten. With a pause merely asked for, a page is
    // still on its way and will lead to the next one; sending another search then would fetch the
    // same page twice.
    const bool paused = cache->syncStatus == PORTAL_SYNC_PAUSED;
    cache->syncStatus = PORTAL_SYNC_FETCHING;
    return paused;
}

// Starts a search from index 0, or joins the one the cache already holds or is running when the
// text is the same. The start command uses it for a main cache and the refresh command for a
// shadow. Later pages are not its concern: they come through ContinueSync.
void StartSync(AppLogic* logic, PortalDataCache_* cache, const char* text, uint32_t requestId)
{
    char searchText[128];
    std::memset(searchText, 0, sizeof searchText);
    // Copies at most 127 characters into a zeroed buffer, so the text is terminated whatever its
    // length, and a null pointer counts as an empty text.
    std::strncpy(searchText, text ? text : "", sizeof searchText - 1);
    bool same, complete, holds, owed;
    {
        QelMutexLocker lock(&cache->mutex);
        // Texts that differ only in upper and lower case count as the same search. The four facts
        // are read together under the mutex and then used without it.
        same = strcasecmp(searchText, cache->searchString) == 0;
        complete = cache->syncStatus == PORTAL_SYNC_COMPLETE;
        holds = cache->cacheRec > 0;
        owed = cache->appResp != 0;
    }
    // The window can be used at once, so the start is answered from what is held. If the sync is
    // complete, the sync-complete answer follows directly, since no further page would bring it.
    if (same && (complete || holds))
    {
        AnswerStart(logic, cache->cacheId, requestId, PORTAL_DATA_CACHE_RESULT_SUCCESS, cache);
        if (complete)
            AnswerActivity(logic, PORTAL_DATA_CACHE_SYNC_COMPLETE, requestId, cache->cacheId,
                           PORTAL_DATA_CACHE_RESULT_SUCCESS, cache);
    }
    // When only the start answer is still owed, nothing is sent here: the first page's answer will
    // carry the new request id. A cache that was paused between pages has no page on its way, so
    // its sync is set going again.
    if (same && (complete || holds || owed))
    {
        if (TakeRequestId(cache, requestId))
            ContinueSync(logic, cache);
        return;
    }
    // A different text makes the held window useless. The search number survives the clearing,
    // which lets late pages of the former search be recognised by their older number.
    PortalDataCacheSetDefault(cache);
    {
        // The state is set before the search is sent, and appResp records that the page is still
        // owed a start answer.
        QelMutexLocker lock(&cache->mutex);
        cache->appResp = 1;
        cache->syncStatus = PORTAL_SYNC_FETCHING;
        std::memcpy(cache->searchString, searchText, sizeof searchText);
        cache->appReqId = requestId;
        cache->activityType = PORTAL_ACTIVITY_FILL;
    }
    PortalDataCacheSendSearch(logic, cache, 0, PORTAL_DATA_CACHE_MAX);
}

// ---------------------------------------------------------------- shadow

void SwapShadow(AppLogic* logic, uint32_t id)
{
    // Ends a shadow activity. A complete shadow takes the main cache's slot, is reported under the
    // activity's answer type, and the old main cache is destructed; any other shadow is thrown
    // away and the main cache stays as it was. In both cases a pointer the caller holds to the
    // replaced or discarded cache is dead afterwards.
    static const char fn[] = "PortalDataCacheProcessShadowDataSyncComplete";
    PortalDataCache_* shadow = portalDataCacheSlots.shadow[id];
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    if (!shadow)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Shadow cache is freed - can not swap cache");
        return;
    }
    if (!main)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Main cache is freed - can not swap cache");
        DestroySlot(logic, &portalDataCacheSlots.shadow[id]);
        return;
    }
    // The kind of activity is recorded in the main cache, not in the shadow, so it is read before
    // the main cache is replaced.
    const uint32_t other = main->otherActivity;
    if (Status(shadow) == PORTAL_SYNC_COMPLETE)
    {
        // The shadow is turned into an ordinary idle main cache before it enters the main slot.
        // Were the shadow flag left set, its next result would end in another swap.
        shadow->activityType = PORTAL_ACTIVITY_FILL;
        shadow->numEntries = 0;
        shadow->otherActivity = PORTAL_OTHER_NONE;
        shadow->appResp = 0;
        shadow->shadow = false;
        {
            // The locks are taken in the order portal cache lock, main cache, shadow.
            // CopyIntoShadow also takes the main cache before the shadow, and code that needs
            // several of them must keep this order to avoid a deadlock.
            QelMutexLocker slots(&logic->portalCacheLock);
            QelMutexLocker lockMain(&main->mutex);
            QelMutexLocker lockShadow(&shadow->mutex);
            portalDataCacheSlots.main[id] = shadow;
            portalDataCacheSlots.shadow[id] = nullptr;
        }
        switch (other)
        {
        case PORTAL_OTHER_SHIFT:
            AnswerActivity(logic, PORTAL_DATA_CACHE_SHIFT, shadow->appReqId, id,
                           PORTAL_DATA_CACHE_RESULT_SUCCESS, shadow);
            break;
        case PORTAL_OTHER_REFRESH:
            AnswerActivity(logic, PORTAL_DATA_CACHE_REFRESH, shadow->appReqId, id,
                           PORTAL_DATA_CACHE_RESULT_SUCCESS, shadow);
            break;
        case PORTAL_OTHER_RANGE_REFRESH:
            AnswerActivity(logic, PORTAL_DATA_CACHE_RANGE_REFRESH, shadow->appReqId, id,
                           PORTAL_DATA_CACHE_RESULT_SUCCESS, shadow);
            break;
        default:
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unexpected on going activity code in cache");
        }
        // The old cache is destructed only now, when its slot already points to the new one and
        // the block above has released its mutex.
        PortalDataCacheDestruct(main);
        return;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
               "Failed to complete operation on shadow cache - can not swap cache");
    // ProcessSearchResult clears appResp when it has sent the failure itself, so the page does not
    // get the same failure twice.
    const bool owed = shadow->appResp != 0;
    if (owed)
        AnswerActivityFailed(logic, shadow);
    DestroySlot(logic, &portalDataCacheSlots.shadow[id]);
    // With the activity cleared, the main cache can take the next refresh or shift, and results
    // are led to it again.
    main->otherActivity = PORTAL_OTHER_NONE;
}

// The shadow of a main cache for a new activity: the running one reused
// (a shift's), else a new one. NULL when none can be built.
PortalDataCache_* TakeShadow(AppLogic* logic, uint32_t id, PortalDataCache_* main)
{
    static const char fn[] = "PortalDataCacheTakeShadow";
    PortalDataCache_* shadow = portalDataCacheSlots.shadow[id];
    // A running shift gives its shadow up to the new activity. The object stays in its slot and is
    // only cleared, so its search numbers go on and late pages of the shift can be told from new
    // ones.
    if (main->otherActivity == PORTAL_OTHER_SHIFT && shadow)
    {
        PortalDataCacheSetDefault(shadow);
        return shadow;
    }
    // Callers refuse while a refresh or range refresh runs, so only a shift whose shadow has gone
    // gets this far. The main cache is put back to idle.
    if (main->otherActivity != PORTAL_OTHER_NONE)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn, "Cache activity is ongoing with no shadow cache");
        main->otherActivity = PORTAL_OTHER_NONE;
    }
    if (shadow)
        DestroySlot(logic, &portalDataCacheSlots.shadow[id]);
    shadow = PortalDataCacheConstruct(logic->allocator);
    if (!shadow)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "PortalDataCacheConstruct() failed");
        return nullptr;
    }
    shadow->cacheId = id;
    shadow->shadow = true;
    // A new shadow numbers its searches on from the main cache's.
    shadow->portalReqId = main->portalReqId;
    // The id, the shadow flag and the search number are set before the shadow can be found through
    // its slot.
    SetSlot(logic, &portalDataCacheSlots.shadow[id], shadow);
    return shadow;
}

// Gives the shadow the main cache's window, keeping its own search numbers.
void CopyIntoShadow(PortalDataCache_* shadow, PortalDataCache_* main)
{
    // Copying the whole cache would also bring the main cache's search number. A reused shadow may
    // already be further on, and going back would let an old page pass as a current one, so its
    // number is saved and put back.
    QelMutexLocker lockMain(&main->mutex);
    QelMutexLocker lockShadow(&shadow->mutex);
    const uint32_t requestId = shadow->portalReqId;
    PortalDataCacheCopyCache(shadow, main);
    shadow->portalReqId = requestId;
    shadow->otherActivity = PORTAL_OTHER_NONE;
}

// ---------------------------------------------------------------- results

void ProcessSearchResult(AppLogic* logic, PortalDataCache_* cache,
                         const ZeltoClientSoapSearch_* page, size_t size)
{
    // Has the page placed and turns the outcome into answers, the next search or the end of the
    // activity. It serves main and shadow caches alike; a shadow's success is reported by
    // SwapShadow and not here.
    const PortalPlaceOutcome_ outcome = PortalDataCachePlacePage(cache, page, size);
    // Kept in a local because SwapShadow resets the activity and may destruct the cache.
    const uint32_t activity = cache->activityType;
    switch (outcome)
    {
    case PORTAL_PLACE_DROPPED:
        return;
    case PORTAL_PLACE_FAILED:
        // The answer the page is waiting for comes first: a failed start, refresh, range refresh
        // or shift. Clearing appResp keeps SwapShadow from sending it again.
        if (cache->appResp)
        {
            AnswerActivityFailed(logic, cache);
            cache->appResp = 0;
        }
        {
            QelMutexLocker lock(&cache->mutex);
            cache->numEntries = 0;
            cache->syncStatus = PORTAL_SYNC_FAILED;
        }
        // The status must already be FAILED, since SwapShadow swaps only a complete shadow and
        // discards this one. The cache pointer is not valid after that call. A main cache stays in
        // place and reports a failed sync instead.
        if (cache->shadow)
            SwapShadow(logic, cache->cacheId);
        else
            AnswerActivity(logic, PORTAL_DATA_CACHE_SYNC_COMPLETE, cache->appReqId, cache->cacheId,
                           PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
        return;
    case PORTAL_PLACE_CONTINUE:
        if (activity == PORTAL_ACTIVITY_FILL && !cache->shadow)
        {
            // The page learns the window as it grows: every page of the
            // initial fill is announced.
            AnswerStart(logic, cache->cacheId, cache->appReqId, PORTAL_DATA_CACHE_RESULT_SUCCESS,
                        cache);
            cache->appResp = 0;
        }
        // Sends the next search, or only turns a requested pause into a real one. The answer above
        // went out first, so the page knows the window as it stood before the next page arrives.
        ContinueSync(logic, cache);
        return;
    case PORTAL_PLACE_COMPLETE:
        break;
    }
    // The start answer is still owed only when the first page was also the last. With 20 contacts
    // the single page brings the start answer and then sync complete; a fill that took several
    // pages was announced along the way.
    if (activity == PORTAL_ACTIVITY_FILL && cache->appResp && !cache->shadow)
        AnswerStart(logic, cache->cacheId, cache->appReqId, PORTAL_DATA_CACHE_RESULT_SUCCESS,
                    cache);
    {
        // The status is set before the swap and the answer below: SwapShadow swaps nothing that is
        // not COMPLETE.
        QelMutexLocker lock(&cache->mutex);
        cache->syncStatus = PORTAL_SYNC_COMPLETE;
        if (activity != PORTAL_ACTIVITY_FILL && activity != PORTAL_ACTIVITY_REFRESH)
            cache->numEntries = 0;
        cache->appResp = 0;
    }
    // After the swap this cache is the main one, and SwapShadow has sent the answer of its
    // activity, so no separate sync-complete answer follows for it.
    if (cache->shadow)
        SwapShadow(logic, cache->cacheId);
    else
        AnswerActivity(logic, PORTAL_DATA_CACHE_SYNC_COMPLETE, cache->appReqId, cache->cacheId,
                       PORTAL_DATA_CACHE_RESULT_SUCCESS, cache);
}

// Adds one page of contact ids to the list and asks for the next. Unlike the directory windows
// this list is not limited to 32 entries: 32 is only the size of a page, and pages are fetched
// until the total is reached or a page comes back short.
void ProcessEntityIds(AppLogic* logic, const ZeltoClientSoapSearch_* page, size_t size)
{
    static const char fn[] = "PortalDataCacheProcessEntityIdResponse";
    PortalDataCacheEntityId_* cache = portalDataCacheSlots.entityIds;
    if (!cache)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   "My Contacts search response for entity id received after cache is released.");
        return;
    }
    uint32_t next = 0;
    bool more = false;
    {
        QelMutexLocker lock(&cache->mutex);
        // Pages are accepted only for the latest search number. A restarted list carries the
        // number on, so pages of the former list stop here.
        if (page->head.requestId != cache->portalReqId)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                       "Unexpected search response received for cacheId %u - request id missmatch",
                       static_cast<unsigned>(PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID));
            return;
        }
        if (page->result != ZELTO_CLIENT_SOAP_RESULT_SUCCESS)
            cache->syncStatus = PORTAL_SYNC_FAILED;
        else
        {
            // Three limits hold the loop: what the page claims, what really fits in the bytes
            // received, and the page size. If a page claims 32 entries but its bytes hold 10, n is
            // 10. The subtraction cannot wrap, because HandleSoap refuses records shorter than the
            // head.
            const size_t inRecord = (size - kPortalSearchHead) / sizeof(ZeltoClientAccountData_);
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(
                std::min<size_t>(page->numEntries, inRecord), PORTAL_DATA_CACHE_MAX));
            for (uint32_t i = 0; i < n; ++i)
            {
                char id[sizeof page->account[i].entityID];
                std::memcpy(id, page->account[i].entityID, sizeof id);
                // The field is copied and its last byte set to zero, so that a full field without
                // a terminator is not read past its end.
                id[sizeof id - 1] = '\0';
                QelString text;
                if (!QelStringConstructCStr(&text, id, cache->allocator))
                    continue;
                if (QelVector_QelStringPushBack(&cache->ids, &text))
                    ++cache->cacheRec;
                else
                    PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                               "QelVectorPushBack failed for entity Id list.");
                QelStringDestruct(&text);
            }
            cache->portalRec = page->total;
            // A short page marks the end of the directory even when the total says otherwise,
            // which keeps the list from asking forever. With a total of 70 the pages bring 32, 32
            // and 6, and the third one completes the list.
            if (n < PORTAL_DATA_CACHE_MAX || cache->cacheRec >= page->total)
                cache->syncStatus = PORTAL_SYNC_COMPLETE;
            else if (cache->syncStatus == PORTAL_SYNC_FETCHING ||
                     cache->syncStatus == PORTAL_SYNC_SHADOW)
            {
                more = true;
                next = cache->cacheRec;
            }
            else
                PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn,
                           "Portal Data Cache for entity id Sync is complete or failed. Not need "
                           "to continue");
        }
    }
    if (more)
    {
        // The text is copied under the mutex, so the send can run without holding it.
        char text[128];
        {
            QelMutexLocker lock(&cache->mutex);
            std::memcpy(text, cache->searchText, sizeof text);
        }
        SendZcsoapSearchMyContactsRequest(logic, PORTAL_SEARCH_MY_CONTACTS_IDS, next,
                                          PORTAL_DATA_CACHE_MAX, text, &cache->portalReqId);
        return;
    }
    // Reached after the last page, and also when the search failed; while pages are still to come
    // the function has returned above.
    PortalDataCacheAddSelfEntityId(logic, cache);
}

void HandleSoap(AppLogic* logic, const void* data, uint32_t length)
{
    static const char fn[] = "PortalDataCacheProcessSoapResponse";
    // Everything below reads the head of the record, and ProcessEntityIds takes the head's size
    // off the length, so a shorter record has to stop here.
    if (length < kPortalSearchHead)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unexpected message from SOAP thread");
        return;
    }
    const auto* page = static_cast<const ZeltoClientSoapSearch_*>(data);
    uint32_t id;
    // The cache a result belongs to is found from the type of search that produced it. Entity-id
    // pages go into a list and not a window, so they leave by their own path.
    switch (page->head.typeRequest)
    {
    case PORTAL_SEARCH_ALL:
        id = PORTAL_DATA_CACHE_ALL_CONTACTS;
        break;
    case PORTAL_SEARCH_MY_CONTACTS:
        id = PORTAL_DATA_CACHE_MY_CONTACTS;
        break;
    case PORTAL_SEARCH_BY_ENTITY:
        id = PORTAL_DATA_CACHE_MY_ROOMS;
        break;
    case PORTAL_SEARCH_MY_CONTACTS_IDS:
        ProcessEntityIds(logic, page, length);
        return;
    default:
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unexpected message from SOAP thread");
        return;
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    if (!main)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   id == PORTAL_DATA_CACHE_MY_CONTACTS
                       ? "My Contacts search response received after cache is released"
                       : "Search response received after main cache is released");
        return;
    }
    PortalDataCache_* target = main;
    // While a main cache has an activity, the expected pages are the shadow's. The main cache
    // keeps its old window untouched until the swap.
    if (main->otherActivity != PORTAL_OTHER_NONE)
    {
        target = portalDataCacheSlots.shadow[id];
        if (!target)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                       "Search response received after shadow cache is released");
            return;
        }
    }
    ProcessSearchResult(logic, target, page, length);
}

// ---------------------------------------------------------------- commands

void CommandStart(AppLogic* logic, const PortalDataCacheStartCommand_* c)
{
    // Creates the cache when its slot is empty and then starts or joins the sync. The entity-id
    // list is treated differently: each start throws the old list away and builds a new one.
    static const char fn[] = "ProcessPortalDataCacheStartEvent";
    const uint32_t id = c->cacheId;
    char text[128];
    std::memcpy(text, c->searchText, sizeof text);
    // The text comes from the page and may fill all 128 bytes; the last byte is given up for the
    // terminator.
    text[sizeof text - 1] = '\0';
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Received initial data sync start event for %s",
               DirectoryName(id));
    if (id == PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
    {
        // Numbering goes on from the previous list, so that its late pages
        // are recognised as stale.
        uint32_t requestId = 0;
        if (portalDataCacheSlots.entityIds)
            requestId = portalDataCacheSlots.entityIds->portalReqId;
        DestroyEntityIds(logic);
        PortalDataCacheEntityId_* cache = PortalDataCacheEntityIdConstruct(logic->allocator);
        if (!cache)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                       "PortalDataCacheMyContactsEntityIdConstruct() failed");
            return;
        }
        cache->portalReqId = requestId;
        cache->syncStatus = PORTAL_SYNC_FETCHING;
        std::memcpy(cache->searchText, text, sizeof text);
        cache->appReqId = c->requestId;
        {
            // The list enters its slot only when number, status and text are set, so another
            // thread holding the lock cannot find it half prepared.
            QelMutexLocker lock(&logic->portalCacheLock);
            portalDataCacheSlots.entityIds = cache;
        }
        SendZcsoapSearchMyContactsRequest(logic, PORTAL_SEARCH_MY_CONTACTS_IDS, 0,
                                          PORTAL_DATA_CACHE_MAX, text, &cache->portalReqId);
        return;
    }
    // Indexing with the id is possible because PortalDataCacheProcessEvent refuses start commands
    // with an id above 3, and id 3 has returned above.
    PortalDataCache_* cache = portalDataCacheSlots.main[id];
    if (!cache)
    {
        cache = PortalDataCacheConstruct(logic->allocator);
        if (!cache)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "PortalDataCacheConstruct() failed");
            AnswerStart(logic, id, c->requestId, PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
            return;
        }
        // The id must be set before the sync starts, because answers take it from the cache.
        cache->cacheId = id;
        SetSlot(logic, &portalDataCacheSlots.main[id], cache);
    }
    StartSync(logic, cache, text, c->requestId);
}

// Answers with a copy of part of the window. It only reads the cache and sends no search, so it
// can be served while a sync is running.
void CommandRetrieve(AppLogic* logic, const PortalDataCacheRetrieveCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessRetrieveEvent";
    if (c->cacheId > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Retrieve is not valid for cache id = %u", c->cacheId);
        AnswerRetrieveEmpty(logic, c->requestId);
        return;
    }
    auto* a = static_cast<ZeltoClientPrivateOutEventPortalCache_*>(
        QelAllocatorAllocate(logic->allocator, sizeof(ZeltoClientPrivateOutEventPortalCache_)));
    if (!a)
        return;
    PortalDataCache_* cache = portalDataCacheSlots.main[c->cacheId];
    if (cache)
    {
        // The mutex is held for the whole copy, as PortalDataCacheCreateRetrieveResponse requires,
        // so that the entries and the window values belong together.
        QelMutexLocker lock(&cache->mutex);
        PortalDataCacheCreateRetrieveResponse(logic, cache, c, a);
    }
    else
    {
        // A directory that was never started, or was stopped, is not an error: the page gets a
        // successful answer with no entries, and its request id, cache id and start back.
        std::memset(a, 0, sizeof *a);
        a->kind = PORTAL_DATA_CACHE_RETRIEVE;
        a->requestId = c->requestId;
        a->cacheId = c->cacheId;
        a->result = PORTAL_DATA_CACHE_RESULT_SUCCESS;
        a->max = PORTAL_DATA_CACHE_MAX;
        a->syncState = 1;
        a->start = c->start;
    }
    Send(logic, a, sizeof *a);
    QelAllocatorDeallocate(logic->allocator, a, sizeof *a);
}

// Reloads a directory from index 0 with the main cache's own search text, in a shadow. The answer
// comes from SwapShadow when the shadow is complete, or at once when the refresh cannot begin.
void CommandRefresh(AppLogic* logic, const PortalDataCacheRefreshCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessRefreshEvent";
    const uint32_t id = c->cacheId;
    auto fail = [&]
    {
        AnswerActivity(logic, PORTAL_DATA_CACHE_REFRESH, c->requestId, id,
                       PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
    };
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Refresh event is not valid for cache id = %u", id);
        return fail();
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    // The comparison relies on the order of the status values: NEVER (0) and FETCHING (1) are
    // refused, since there is no finished window to replace yet.
    if (!main || Status(main) <= PORTAL_SYNC_FETCHING)
        return fail();
    if (main->otherActivity == PORTAL_OTHER_REFRESH ||
        main->otherActivity == PORTAL_OTHER_RANGE_REFRESH)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn, "Another refresh is ongoing - ignoring new request");
        return fail();
    }
    PortalDataCache_* shadow = TakeShadow(logic, id, main);
    if (!shadow)
        return fail();
    // Set after TakeShadow, which looks at the previous activity to decide whether a shift's
    // shadow can be reused. From here on HandleSoap leads this directory's results to the shadow.
    main->otherActivity = PORTAL_OTHER_REFRESH;
    char text[128];
    {
        QelMutexLocker lock(&main->mutex);
        std::memcpy(text, main->searchString, sizeof text);
    }
    StartSync(logic, shadow, text, c->requestId);
    // StartSync has marked the search as a plain fill. Changing that after the send is in time,
    // because the result has to come through this thread's own queue and cannot be handled before
    // this command returns.
    shadow->activityType = PORTAL_ACTIVITY_REFRESH;
}

// Fetches part of the present window again. The shadow begins as a copy of the main cache, so
// entries outside the range are kept, and only the requested ones are searched for.
void CommandRangeRefresh(AppLogic* logic, const PortalDataCacheRangeRefreshCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessRangeRefreshEvent";
    const uint32_t id = c->cacheId;
    auto fail = [&]
    {
        AnswerActivity(logic, PORTAL_DATA_CACHE_RANGE_REFRESH, c->requestId, id,
                       PORTAL_DATA_CACHE_RESULT_FAILURE, nullptr);
    };
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Range refresh event is not valid for cache id = %u",
                   id);
        return fail();
    }
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn,
               "Received cache range refresh event for %s. Start Index = %u & numEntries = %u",
               DirectoryName(id), c->startIndex, c->numEntries);
    if (c->numEntries == 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Range refresh for zero number of entries is not valid");
        return fail();
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    if (!main)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Range refresh cache is not present");
        return fail();
    }
    const PortalDataCacheWindow_ w = PortalDataCacheGetWindow(main);
    // The start must lie inside the window. An empty window is tested first, because its oldest
    // and newest index describe no entry. Passing this test also means the subtraction below
    // cannot wrap.
    if (w.cacheRec == 0 || c->startIndex < w.oldestIndex || c->startIndex > w.newestIndex)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Start index for range refresh is not valid. Cache startIndex = %u & refresh "
                   "startIndex = %u",
                   w.oldestIndex, c->startIndex);
        return fail();
    }
    // A range refresh rewrites a window that a running fill is still
    // building: refused until the fill is over.
    if (Status(main) <= PORTAL_SYNC_FETCHING)
        return fail();
    // The range is cut at the newest entry. With the window 10 to 41, start 30 and 20 entries
    // wanted, 41 - 30 + 1 leaves 12, so 30 to 41 is fetched.
    const uint32_t count = std::min(c->numEntries, w.newestIndex - c->startIndex + 1);
    const uint32_t first = std::min<uint32_t>(count, PORTAL_DATA_CACHE_MAX);
    if (main->otherActivity == PORTAL_OTHER_REFRESH ||
        main->otherActivity == PORTAL_OTHER_RANGE_REFRESH)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn, "Another refresh is ongoing - ignoring new request");
        return fail();
    }
    PortalDataCache_* shadow = TakeShadow(logic, id, main);
    if (!shadow)
        return fail();
    CopyIntoShadow(shadow, main);
    main->otherActivity = PORTAL_OTHER_RANGE_REFRESH;
    {
        // Prepares what ContinueSync reads should another page be needed: how many entries are
        // left and where they begin. This must follow CopyIntoShadow, which writes the main
        // cache's state over the shadow.
        QelMutexLocker lock(&shadow->mutex);
        shadow->numEntries = count - first;
        shadow->rangeNextStart = c->startIndex + first;
        shadow->activityType = PORTAL_ACTIVITY_RANGE_REFRESH;
        shadow->appResp = 1;
        shadow->syncStatus = PORTAL_SYNC_SHADOW;
        shadow->appReqId = c->requestId;
    }
    PortalDataCacheSendSearch(logic, shadow, c->startIndex, first);
}

// Moves a full window forward or backward over the directory. The shadow starts with the main
// cache's entries, receives the new ones at one end and then replaces the main cache. All checks
// come before TakeShadow, so a refused shift leaves a running activity alone.
void CommandShift(AppLogic* logic, const PortalDataCacheShiftCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessShiftEvent";
    const uint32_t id = c->cacheId;
    auto answer = [&](uint32_t result)
    { AnswerActivity(logic, PORTAL_DATA_CACHE_SHIFT, c->requestId, id, result, nullptr); };
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Cache shift is invalid for cache id = %u.", id);
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    if (!main)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Cache shift is invalid when cache is empty.");
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    const PortalDataCacheWindow_ w = PortalDataCacheGetWindow(main);
    // A shift makes sense only when all 32 places are in use and the portal has more than that.
    // Otherwise nothing lies outside the window.
    if (w.cacheRec != PORTAL_DATA_CACHE_MAX || w.cacheRec >= w.portalRec)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Cache shift is invalid when cache is not full.");
        return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
    }
    if (Status(main) <= PORTAL_SYNC_FETCHING)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Cache shift is invalid when cache sync is ongoing or sync never started.");
        return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
    }
    // Only the value 1 means forward; any other direction is handled as backward.
    const bool forward = c->direction == 1;
    const uint32_t activity =
        forward ? PORTAL_ACTIVITY_AFTER_NEWEST : PORTAL_ACTIVITY_BEFORE_OLDEST;
    PortalDataCache_* running = portalDataCacheSlots.shadow[id];
    // A second shift the same way is left to the one that is running. A shift the other way goes
    // on and takes over the running shadow through TakeShadow.
    if (main->otherActivity == PORTAL_OTHER_SHIFT && running && running->activityType == activity)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   "Another cache shift is ongoing - Ignoring new request while waiting previous "
                   "request to complete");
        return;
    }
    // A shift would take over the shadow of a running refresh.
    if (main->otherActivity == PORTAL_OTHER_REFRESH ||
        main->otherActivity == PORTAL_OTHER_RANGE_REFRESH)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn, "Another refresh is ongoing - ignoring new request");
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    uint32_t start, first, remaining;
    if (!forward)
    {
        if (w.oldestIndex == 0 || c->numEntries == 0)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Cache shift is not possible");
            return answer(PORTAL_DATA_CACHE_RESULT_NOT_POSSIBLE);
        }
        // With oldest index 40 and 50 entries wanted, n is 40 and the first search covers the 32
        // nearest entries, 8 to 39. The remaining 8 are left to ContinueSync. Searching from the
        // near end keeps the window free of gaps.
        const uint32_t n = std::min(w.oldestIndex, c->numEntries);
        first = std::min<uint32_t>(n, PORTAL_DATA_CACHE_MAX);
        start = w.oldestIndex - first;
        remaining = n - first;
    }
    else
    {
        // Counts the portal's entries behind the window, in 64 bits so that a total smaller than
        // the window's indexes gives a negative number and not a huge one. With a total of 100 and
        // the window 10 to 41, 58 are available; if 40 are wanted, 32 are searched from index 42
        // and 8 remain.
        int64_t available = w.oldestIndex == 0
                                ? static_cast<int64_t>(w.portalRec) - w.cacheRec
                                : static_cast<int64_t>(w.portalRec) - w.newestIndex - 1;
        available = std::max<int64_t>(available, 0);
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(available, c->numEntries));
        if (n == 0)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Cache shift is not possible");
            return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
        }
        first = std::min<uint32_t>(n, PORTAL_DATA_CACHE_MAX);
        start = w.newestIndex + 1;
        remaining = n - first;
    }
    PortalDataCache_* shadow = TakeShadow(logic, id, main);
    if (!shadow)
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    CopyIntoShadow(shadow, main);
    main->otherActivity = PORTAL_OTHER_SHIFT;
    {
        // Comes after the copy, which would overwrite these values. The status SHADOW lets
        // ContinueSync fetch on, and appResp makes a failure reach the page under this request id.
        QelMutexLocker lock(&shadow->mutex);
        shadow->numEntries = remaining;
        shadow->activityType = activity;
        shadow->appResp = 1;
        shadow->syncStatus = PORTAL_SYNC_SHADOW;
        shadow->appReqId = c->requestId;
    }
    PortalDataCacheSendSearch(logic, shadow, start, first);
}

// Empties the directory's window but keeps the cache in its slot, unlike a stop. Clearing a
// directory that has no cache also counts as success.
void CommandClear(AppLogic* logic, const PortalDataCacheCacheIdCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessClearEvent";
    const uint32_t id = c->cacheId;
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Clear is not valid for cache id = %u", id);
        return AnswerCacheId(logic, PORTAL_DATA_CACHE_CLEAR, id, PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    if (main)
    {
        PortalDataCacheSetDefault(main);
        DestroySlot(logic, &portalDataCacheSlots.shadow[id]);
    }
    else
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Cache for %s do not exist", DirectoryName(id));
    AnswerCacheId(logic, PORTAL_DATA_CACHE_CLEAR, id, PORTAL_DATA_CACHE_RESULT_SUCCESS);
}

// Frees one cache together with its shadow. When the last cache goes, the thread is marked for its
// end; the loop in PortalDataCacheThreadEntry notices that after this command.
void CommandStop(AppLogic* logic, PortalDataCacheThreadInfo_* info,
                 const PortalDataCacheCacheIdCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessStopEvent";
    const uint32_t id = c->cacheId;
    if (id > PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid cache id = %u", id);
        return AnswerCacheId(logic, PORTAL_DATA_CACHE_STOP, id, PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Received cache stop event for %s", DirectoryName(id));
    if (id == PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
        DestroyEntityIds(logic);
    else
    {
        DestroySlot(logic, &portalDataCacheSlots.shadow[id]);
        DestroySlot(logic, &portalDataCacheSlots.main[id]);
    }
    AnswerCacheId(logic, PORTAL_DATA_CACHE_STOP, id, PORTAL_DATA_CACHE_RESULT_SUCCESS);
    // Only the main slots and the id list are looked at, because a directory's shadow was
    // destroyed together with its main cache. The lock is needed for the flag as well as for the
    // slots.
    QelMutexLocker lock(&logic->portalCacheLock);
    if (!portalDataCacheSlots.main[0] && !portalDataCacheSlots.main[1] &&
        !portalDataCacheSlots.main[2] && !portalDataCacheSlots.entityIds)
        info->terminating = true;
}

// Keeps the id list in step when a single contact is added or removed, without a new search. It
// sends no answer, and without a list there is nothing to do.
void CommandManage(AppLogic*, const PortalDataCacheManageCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessManageEvent";
    if (c->cacheId != PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Received manage cache event for unexpected cache id = %u", c->cacheId);
        return;
    }
    PortalDataCacheEntityId_* cache = portalDataCacheSlots.entityIds;
    if (!cache)
        return;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Received cache manage event for my contacts entity ID");
    // The copy is cut to 128 characters and a terminator, because the bytes of the command need
    // not be terminated.
    char id[sizeof c->entityId];
    std::memcpy(id, c->entityId, sizeof id);
    id[sizeof id - 1] = '\0';
    if (c->action == 1)
        PortalDataCacheAddEntity(cache, c->cacheId, id);
    else if (c->action == 2)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "Received request to delete entity %s from my contacts entity ID list.", id);
        PortalDataCacheRemoveEntity(cache, id);
    }
    else
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Received manage cache event with unknown action type = %u", c->action);
}

// Asks a running fill to stop between two pages. The answer confirms that the wish was noted: the
// search on its way is not called back, and ContinueSync makes the pause real when its page has
// been placed.
void CommandPause(AppLogic* logic, const PortalDataCachePauseCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessPauseEvent";
    const uint32_t id = c->cacheId;
    auto answer = [&](uint32_t result)
    { AnswerPause(logic, PORTAL_DATA_CACHE_PAUSE, id, result, c->requestId); };
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Pause event is not valid for cache id = %u", id);
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    if (!main)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Pause event is not valid for a null cache");
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    // Shadow activities cannot be paused. The status tested below is the main cache's and says
    // nothing about the shadow's search.
    if (main->otherActivity != PORTAL_OTHER_NONE)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Pause event is not valid when a shadow activity (%d) is ongoing",
                   main->otherActivity);
        return answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
    }
    const uint32_t status = Status(main);
    if (status == PORTAL_SYNC_FETCHING)
    {
        SetStatus(main, PORTAL_SYNC_PAUSE_ASKED);
        return answer(PORTAL_DATA_CACHE_RESULT_SUCCESS);
    }
    // There is nothing to stop, or the stop is already noted, so the request counts as fulfilled
    // and the status is left alone.
    if (status == PORTAL_SYNC_COMPLETE || status == PORTAL_SYNC_FAILED ||
        status == PORTAL_SYNC_PAUSE_ASKED)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "Pause event is not valid when sync is completed or another pause request is "
                   "pending");
        return answer(PORTAL_DATA_CACHE_RESULT_SUCCESS);
    }
    PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Pause event is not valid when no sync is ongoing");
    answer(PORTAL_DATA_CACHE_RESULT_FAILURE);
}

// Takes a pause back. It is refused when the directory has no cache or when no pause was asked
// for.
void CommandResume(AppLogic* logic, const PortalDataCachePauseCommand_* c)
{
    static const char fn[] = "PortalDataCacheProcessResumeEvent";
    const uint32_t id = c->cacheId;
    if (id > PORTAL_DATA_CACHE_MY_ROOMS)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Resume event is not valid for cache id = %u", id);
        return AnswerPause(logic, PORTAL_DATA_CACHE_RESUME, id, PORTAL_DATA_CACHE_RESULT_FAILURE,
                           c->requestId);
    }
    PortalDataCache_* main = portalDataCacheSlots.main[id];
    // A missing cache is given the status NEVER, so one test below covers both reasons for
    // refusal.
    const uint32_t status = main ? Status(main) : static_cast<uint32_t>(PORTAL_SYNC_NEVER);
    if (status != PORTAL_SYNC_PAUSE_ASKED && status != PORTAL_SYNC_PAUSED)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Resume event is not valid for a null cache or when sync was not paused");
        return AnswerPause(logic, PORTAL_DATA_CACHE_RESUME, id, PORTAL_DATA_CACHE_RESULT_FAILURE,
                           c->requestId);
    }
    // The status has to change first, since ContinueSync would return at once for a paused cache.
    // If the pause had not yet taken effect, the page on its way will continue the sync and no
    // search is sent here.
    SetStatus(main, PORTAL_SYNC_FETCHING);
    if (status == PORTAL_SYNC_PAUSED)
        ContinueSync(logic, main);
    AnswerPause(logic, PORTAL_DATA_CACHE_RESUME, id, PORTAL_DATA_CACHE_RESULT_SUCCESS,
                c->requestId);
}

// The smallest record of each command; 0 for an unknown type.
uint32_t CommandSize(uint32_t type)
{
    // PortalDataCacheProcessEvent uses the size twice: shorter records are refused, and of longer
    // ones only this many bytes are queued. A new command needs its entry here as well as in
    // HandleCommand and AnswerQueueFailure.
    switch (type)
    {
    case PORTAL_DATA_CACHE_START:
        return sizeof(PortalDataCacheStartCommand_);
    case PORTAL_DATA_CACHE_RETRIEVE:
        return sizeof(PortalDataCacheRetrieveCommand_);
    case PORTAL_DATA_CACHE_REFRESH:
        return sizeof(PortalDataCacheRefreshCommand_);
    case PORTAL_DATA_CACHE_RANGE_REFRESH:
        return sizeof(PortalDataCacheRangeRefreshCommand_);
    case PORTAL_DATA_CACHE_CLEAR:
    case PORTAL_DATA_CACHE_STOP:
        return sizeof(PortalDataCacheCacheIdCommand_);
    case PORTAL_DATA_CACHE_SHIFT:
        return sizeof(PortalDataCacheShiftCommand_);
    case PORTAL_DATA_CACHE_MANAGE:
        // Four words and 129 id bytes make 145, which alignment rounds up to 148, so a sender has
        // to pass all 148 bytes.
        return sizeof(PortalDataCacheManageCommand_);
    case PORTAL_DATA_CACHE_PAUSE:
    case PORTAL_DATA_CACHE_RESUME:
        return sizeof(PortalDataCachePauseCommand_);
    default:
        return 0;
    }
}

// Reads the type and hands the bytes to the matching command. The casts hold because a command is
// queued only after its size was checked against CommandSize.
void HandleCommand(PortalDataCacheThreadInfo_* info, const void* data, uint32_t length)
{
    AppLogic* logic = info->logic;
    uint32_t type;
    std::memcpy(&type, data, sizeof type);
    switch (type)
    {
    case PORTAL_DATA_CACHE_START:
        return CommandStart(logic, static_cast<const PortalDataCacheStartCommand_*>(data));
    case PORTAL_DATA_CACHE_RETRIEVE:
        return CommandRetrieve(logic, static_cast<const PortalDataCacheRetrieveCommand_*>(data));
    case PORTAL_DATA_CACHE_REFRESH:
        return CommandRefresh(logic, static_cast<const PortalDataCacheRefreshCommand_*>(data));
    case PORTAL_DATA_CACHE_RANGE_REFRESH:
        return CommandRangeRefresh(logic,
                                   static_cast<const PortalDataCacheRangeRefreshCommand_*>(data));
    case PORTAL_DATA_CACHE_CLEAR:
        return CommandClear(logic, static_cast<const PortalDataCacheCacheIdCommand_*>(data));
    case PORTAL_DATA_CACHE_STOP:
        return CommandStop(logic, info, static_cast<const PortalDataCacheCacheIdCommand_*>(data));
    case PORTAL_DATA_CACHE_SHIFT:
        return CommandShift(logic, static_cast<const PortalDataCacheShiftCommand_*>(data));
    case PORTAL_DATA_CACHE_MANAGE:
        return CommandManage(logic, static_cast<const PortalDataCacheManageCommand_*>(data));
    case PORTAL_DATA_CACHE_PAUSE:
        return CommandPause(logic, static_cast<const PortalDataCachePauseCommand_*>(data));
    case PORTAL_DATA_CACHE_RESUME:
        return CommandResume(logic, static_cast<const PortalDataCachePauseCommand_*>(data));
    default:
        (void)length;
    }
}

// ---------------------------------------------------------------- the thread

void FreeEvent(QelAllocator* allocator, PortalDataCacheQueueEvent_* event)
{
    // An item of length 0 has no data block. The data goes before the event, since pointer and
    // length are read from it.
    if (event->data)
        QelAllocatorDeallocate(allocator, event->data, event->length);
    QelAllocatorDeallocate(allocator, event, sizeof *event);
}

// Handles the first command, then one queue item after another until the queue is stopped. It does
// not end by itself when the last cache is gone: it only asks the logic for its destruction, since
// a thread cannot join itself.
void* PortalDataCacheThreadEntry(QelThread*, void* userData)
{
    static const char fn[] = "PortalDataCacheThreadEntry";
    auto* info = static_cast<PortalDataCacheThreadInfo_*>(userData);
    AppLogic* logic = info->logic;
    // The command that built the thread comes before anything in the queue, so its cache exists
    // when the following commands are handled.
    if (info->startLength)
    {
        HandleCommand(info, info->startCommand, info->startLength);
        info->startLength = 0;
    }
    for (;;)
    {
        void* item = nullptr;
        // A pop that is not OK means the queue was stopped. An item may still be handed out with
        // that status; it is freed without being handled.
        if (QelQueuePop(&info->queue, &item) != QEL_QUEUE_POP_STATUS_OK)
        {
            if (item)
                FreeEvent(info->allocator, static_cast<PortalDataCacheQueueEvent_*>(item));
            break;
        }
        auto* event = static_cast<PortalDataCacheQueueEvent_*>(item);
        bool terminating;
        {
            QelMutexLocker lock(&logic->portalCacheLock);
            terminating = info->terminating;
        }
        // After the last cache was stopped, remaining items are taken out and freed only, so that
        // nothing creates a cache again while the thread is on its way out.
        if (!terminating)
        {
            if (event->kind == kEventCommand)
                HandleCommand(info, event->data, event->length);
            else if (event->kind == kEventSoap)
                HandleSoap(logic, event->data, event->length);
            else
                PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                           "Unknown event type in portal data cache thread Queue");
        }
        FreeEvent(info->allocator, event);
        {
            QelMutexLocker lock(&logic->portalCacheLock);
            terminating = info->terminating;
        }
        // The flag may have been set by the item just handled, so it is read again. destructPosted
        // limits the request to one, although the loop may go round several times before the queue
        // is stopped.
        if (terminating && !info->destructPosted)
        {
            info->destructPosted = true;
            if (!AppLogicSendEventPortalDataCacheThreadDestruct(logic))
                PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                           "AppLogicSendEventPortalDataCacheThreadDestruct() returned error!");
        }
    }
    return nullptr;
}

// Under the portal cache lock.
bool Push(PortalDataCacheThreadInfo_* info, uint32_t kind, const void* data, uint32_t length)
{
    static const char fn[] = "PushEventOnPortalDataCacheThreadQueue";
    auto* event = static_cast<PortalDataCacheQueueEvent_*>(
        QelAllocatorAllocate(info->allocator, sizeof(PortalDataCacheQueueEvent_)));
    if (!event)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAllocatorAllocate() could not allocate event");
        return false;
    }
    event->kind = kind;
    event->length = length;
    // An item may be empty. Then data stays null, and HandleSoap turns such a result away by its
    // length before reading it.
    event->data = length ? QelAllocatorAllocate(info->allocator, length) : nullptr;
    if (length && !event->data)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAllocatorAllocate() could not allocate data!");
        QelAllocatorDeallocate(info->allocator, event, sizeof *event);
        return false;
    }
    if (length)
        std::memcpy(event->data, data, length);
    for (int attempt = 0; attempt < kPushTries; ++attempt)
    {
        if (QelQueueIsStopped(&info->queue))
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelQueueTryPush() failed, queue stopped!");
            break;
        }
        // From a successful push on, the item belongs to the thread, which frees it. Until then it
        // belongs to this function, which frees it when all tries fail.
        if (QelQueueTryPush(&info->queue, event))
            return true;
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, fn, "QelQueueTryPush() failed, queue probably full!");
        if (attempt + 1 < kPushTries)
            QelThreadSleep(kPushGap);
    }
    FreeEvent(info->allocator, event);
    return false;
}

// Under the portal cache lock: builds and starts the thread with its first
// start command.
bool CreateThread(AppLogic* logic, const void* command, uint32_t length)
{
    static const char fn[] = "PortalDataCacheCreateThread";
    auto* info = static_cast<PortalDataCacheThreadInfo_*>(
        QelAllocatorAllocate(logic->allocator, sizeof(PortalDataCacheThreadInfo_)));
    if (!info)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAllocatorAllocate() returned error!");
        return false;
    }
    // Zeroing leaves terminating and destructPosted false.
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    info->allocator = logic->allocator;
    info->logic = logic;
    info->startLength = std::min<uint32_t>(length, sizeof info->startCommand);
    std::memcpy(info->startCommand, command, info->startLength);
    // Takes back what has been built so far; the two flags say which of thread and queue exist. It
    // returns false so that a failing step can clean up and leave in one statement.
    auto undo = [&](bool thread, bool queue)
    {
        if (queue)
            QelQueueDestruct(&info->queue);
        if (thread)
            QelThreadDestruct(&info->thread);
        QelAllocatorDeallocate(logic->allocator, info, sizeof *info);
        return false;
    };
    if (!QelThreadConstruct(&info->thread, kThreadName, AppLogicMidPriority(), 0,
                            PortalDataCacheThreadEntry, info))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelThreadConstruct() returned error!");
        return undo(false, false);
    }
    // The queue must be ready before the thread starts, because the thread pops from it as soon as
    // the first command is done.
    if (!QelQueueConstruct(&info->queue, kQueueSize, logic->allocator))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelQueueConstruct() returned error");
        return undo(true, false);
    }
    // The pointer is set under the caller's lock, so other threads see either no thread or one
    // whose start has been settled. If the start fails it is reset before the record is freed.
    logic->portalCacheThread = info;
    if (!AppLogicStartRegisteredThread(logic, &info->thread))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelThreadStart() returned error!");
        logic->portalCacheThread = nullptr;
        return undo(true, true);
    }
    return true;
}

// Tells the page that its command never reached the thread, using the answer type that the command
// itself would have led to. A manage command has no answer, so its loss is only logged.
void AnswerQueueFailure(AppLogic* logic, uint32_t type, const void* command)
{
    static const char fn[] = "PortalDataCacheProcessEvent";
    // Several commands share the place of their ids, so plain words do for them: refresh, range
    // refresh and shift have the request id in word 1 and the cache id in word 2, while pause and
    // resume have them the other way round.
    const auto* words = static_cast<const uint32_t*>(command);
    switch (type)
    {
    case PORTAL_DATA_CACHE_START:
    {
        const auto* c = static_cast<const PortalDataCacheStartCommand_*>(command);
        return AnswerStart(logic, c->cacheId, c->requestId, PORTAL_DATA_CACHE_RESULT_FAILURE,
                           nullptr);
    }
    case PORTAL_DATA_CACHE_RETRIEVE:
        return AnswerRetrieveEmpty(
            logic, static_cast<const PortalDataCacheRetrieveCommand_*>(command)->requestId);
    case PORTAL_DATA_CACHE_REFRESH:
    case PORTAL_DATA_CACHE_RANGE_REFRESH:
    case PORTAL_DATA_CACHE_SHIFT:
        return AnswerActivity(logic, type, words[1], words[2], PORTAL_DATA_CACHE_RESULT_FAILURE,
                              nullptr);
    case PORTAL_DATA_CACHE_CLEAR:
    case PORTAL_DATA_CACHE_STOP:
        return AnswerCacheId(logic, type, words[1], PORTAL_DATA_CACHE_RESULT_FAILURE);
    case PORTAL_DATA_CACHE_PAUSE:
    case PORTAL_DATA_CACHE_RESUME:
        return AnswerPause(logic, type, words[1], PORTAL_DATA_CACHE_RESULT_FAILURE, words[2]);
    case PORTAL_DATA_CACHE_MANAGE:
    {
        const auto* c = static_cast<const PortalDataCacheManageCommand_*>(command);
        char id[sizeof c->entityId];
        std::memcpy(id, c->entityId, sizeof id);
        id[sizeof id - 1] = '\0';
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Failed to send data manage request for %u for entityId = %s", c->action, id);
        return;
    }
    default:
        return;
    }
}

} // namespace

// ---------------------------------------------------------------- the logic's side

void PortalDataCacheProcessEvent(AppLogic* logic, const void* command, uint32_t size)
{
    static const char fn[] = "PortalDataCacheProcessEvent";
    // Eight bytes cover the type and one id, the smallest command there is. Malformed and unknown
    // commands are logged and get no answer.
    if (!logic || !command || size < 2 * sizeof(uint32_t))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid portal data cache event");
        return;
    }
    uint32_t type;
    std::memcpy(&type, command, sizeof type);
    const uint32_t needed = CommandSize(type);
    if (needed == 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unknown portal data cache event type = %u", type);
        return;
    }
    if (size < needed)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Portal data cache event %u too short (%u bytes)", type,
                   size);
        return;
    }
    if (type == PORTAL_DATA_CACHE_START)
    {
        const auto* c = static_cast<const PortalDataCacheStartCommand_*>(command);
        // Tested before queuing, because CommandStart uses the id to index the slots. The other
        // commands check their id on the thread.
        if (c->cacheId > PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unknown chache id = %d", c->cacheId);
            return AnswerStart(logic, c->cacheId, c->requestId, PORTAL_DATA_CACHE_RESULT_FAILURE,
                               nullptr);
        }
    }
    bool queued;
    {
        // One lock covers the look-up and the push, so the thread record cannot be detached and
        // freed between the two.
        QelMutexLocker lock(&logic->portalCacheLock);
        auto* info = static_cast<PortalDataCacheThreadInfo_*>(logic->portalCacheThread);
        // Only a start command may bring the thread to life. Other commands without a thread count
        // as not queued and get their failure answer below.
        if (!info && type == PORTAL_DATA_CACHE_START)
            queued = CreateThread(logic, command, needed);
        else
            queued = info && Push(info, kEventCommand, command, needed);
    }
    if (!queued)
        AnswerQueueFailure(logic, type, command);
}

void PortalDataCacheEventCallBack(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    static const char fn[] = "PortalDataCacheEventCallBack";
    if (!logic || !data)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Paramater error - not sending msg to Portal Data cache thread");
        return;
    }
    // At most one whole result record is copied, however large the size given. A record that is
    // too short passes here and is refused by HandleSoap.
    const uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(size, sizeof(ZeltoClientSoapSearch_)));
    QelMutexLocker lock(&logic->portalCacheLock);
    auto* info = static_cast<PortalDataCacheThreadInfo_*>(logic->portalCacheThread);
    // A result can arrive after its caches and the thread are gone. That is a normal end, so it is
    // logged as information only.
    if (!info)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, fn, "Portal Data cache thread terminated - msg ignored");
        return;
    }
    if (!Push(info, kEventSoap, data, length))
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn,
                   "Failed to send SOAP response to Portal Data Cache thread");
}

// Lets the logic itself use the page's command path, with the same checks and the same queue.
// Other requests are only logged.
void PortalDataCacheSendRequest(AppLogic* logic, uint32_t request, uint32_t cacheId)
{
    static const char fn[] = "PortalDataCacheSendRequest";
    if (request == PORTAL_DATA_CACHE_START)
    {
        if (cacheId != PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid cache id = %u", cacheId);
            return;
        }
        // The zeroed record leaves the request id at 0. It is not needed, because the entity-id
        // cache sends no start answer.
        PortalDataCacheStartCommand_ c{};
        c.type = PORTAL_DATA_CACHE_START;
        c.cacheId = cacheId;
        PortalDataCacheProcessEvent(logic, &c, sizeof c);
        return;
    }
    if (request == PORTAL_DATA_CACHE_STOP)
    {
        if (cacheId > PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid cache id = %u", cacheId);
            return;
        }
        PortalDataCacheCacheIdCommand_ c{PORTAL_DATA_CACHE_STOP, cacheId};
        PortalDataCacheProcessEvent(logic, &c, sizeof c);
        return;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Request %u is not handled", request);
}

void PortalDataCacheManageCacheRequest(AppLogic* logic, uint32_t action, uint32_t cacheId,
                                       const char* entityId)
{
    static const char fn[] = "PortalDataCacheManageCacheRequest";
    if (action != 1 && action != 2)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Action type %u is not handled", action);
        return;
    }
    if (cacheId != PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, fn, "Cache id = %u is invalid for this request.", cacheId);
        return;
    }
    {
        // Without a thread there is no list to keep. Returning here saves the error line that a
        // manage command without a thread would write. The lock is let go before
        // PortalDataCacheProcessEvent, which takes it again and repeats the look-up.
        QelMutexLocker lock(&logic->portalCacheLock);
        if (!logic->portalCacheThread)
            return;
    }
    PortalDataCacheManageCommand_ c{};
    c.type = PORTAL_DATA_CACHE_MANAGE;
    c.cacheId = cacheId;
    c.action = action;
    // The record is zeroed and at most 128 of its 129 id bytes are written, so the id is
    // terminated even when it is cut.
    std::strncpy(c.entityId, entityId ? entityId : "", sizeof c.entityId - 1);
    PortalDataCacheProcessEvent(logic, &c, sizeof c);
}

// The stops run through the queue one by one, and handling the last one makes the thread ask for
// its own end. When no thread is running, each of the four is answered with a failure.
void AppLogicDropAllPortalDataCache(AppLogic* logic)
{
    for (uint32_t id = 0; id <= PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID; ++id)
        PortalDataCacheSendRequest(logic, PORTAL_DATA_CACHE_STOP, id);
}

void PortalDataCacheThreadStop(AppLogic* logic)
{
    PortalDataCacheThreadInfo_* info;
    {
        // Detaching the record first means that no new item can be pushed, since Push is reached
        // only through this pointer and under this lock. The lock is then released before the
        // join: the thread needs it for every item, and joining while holding it would deadlock.
        QelMutexLocker lock(&logic->portalCacheLock);
        info = static_cast<PortalDataCacheThreadInfo_*>(logic->portalCacheThread);
        logic->portalCacheThread = nullptr;
    }
    // The thread may be working on the caches: it ends before they go.
    if (info)
    {
        // Stopping the queue ends the wait in QelQueuePop, so the thread leaves its loop once the
        // command in hand is done.
        QelQueueStop(&info->queue);
        // Off the list first: a stop joining the listed threads must not
        // join this one a second time.
        AppLogicUnregisterThread(logic, &info->thread);
        QelThreadDestruct(&info->thread);
        // Items the thread never took still own memory and are freed here before the queue goes.
        // The pointer is reset each time, so a pop that hands out nothing ends the loop.
        void* item = nullptr;
        while (QelQueueTryPop(&info->queue, &item) == QEL_QUEUE_POP_STATUS_STOPPED && item)
        {
            FreeEvent(info->allocator, static_cast<PortalDataCacheQueueEvent_*>(item));
            item = nullptr;
        }
        QelQueueDestruct(&info->queue);
        QelAllocatorDeallocate(info->allocator, info, sizeof *info);
    }
    // Runs whether or not there was a thread. By now no cache thread uses the slots, while readers
    // on other threads are still kept out by the lock inside DestroySlot.
    for (uint32_t id = 0; id < 3; ++id)
    {
        DestroySlot(logic, &portalDataCacheSlots.main[id]);
        DestroySlot(logic, &portalDataCacheSlots.shadow[id]);
    }
    DestroyEntityIds(logic);
}
