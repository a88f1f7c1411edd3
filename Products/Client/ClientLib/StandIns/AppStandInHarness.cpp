// The stand-ins' shared state and the scripting API tests drive them with.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "AppStandInInternal.h"
#include "Products/Client/ClientLib/AppDomainMatch.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

std::recursive_mutex g_mutex;
// Defined after the mutex, so it is constructed later and destroyed earlier than the lock that
// guards it.
AppStandInState g_state;

// Shared by the in-event and request getters, which must hold the lock because the list is passed
// by reference. Each output pointer may be null when the caller does not want that value.
bool GetRecorded(const std::vector<AppStandInRecord>& list, int index, int32_t* code, void* buffer,
                 uint32_t capacity, uint32_t* size)
{
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return false;
    const AppStandInRecord& r = list[static_cast<size_t>(index)];
    if (code)
        *code = r.code;
    // Reports the full payload length, not the number of bytes copied, so a caller can notice
    // truncation: a 20-byte payload read with capacity 8 copies 8 bytes and reports 20.
    if (size)
        *size = static_cast<uint32_t>(r.bytes.size());
    if (buffer && !r.bytes.empty())
        std::memcpy(buffer, r.bytes.data(), std::min<size_t>(capacity, r.bytes.size()));
    return true;
}

} // namespace

AppStandInLock::AppStandInLock()
{
    g_mutex.lock();
}

AppStandInLock::~AppStandInLock()
{
    g_mutex.unlock();
}

AppStandInState& AppStandInGetState()
{
    return g_state;
}

bool AppStandInShouldFail(AppStandInStep step)
{
    AppStandInLock lock;
    int& times = AppStandInGetState().failTimes[step];
    if (times == 0)
        return false;
    if (times > 0)
        --times;
    return true;
}

void AppStandInCount(AppStandInCounter counter)
{
    AppStandInLock lock;
    ++AppStandInGetState().counters[counter];
}

QelLogCategory AppStandInCategory()
{
    return QelLogGetCategoryByName("App");
}

bool AppStandInInitEntry(int index)
{
    AppStandInLock lock;
    // A scripted failure is not used up and is not counted as an initialisation, so the caller
    // must not pair it with an uninit, or the balance in AppStandInGetInitializedModules drops too
    // low.
    if (AppStandInGetState().failInitEntry == index)
        return false;
    ++AppStandInGetState().initCounts[index];
    return true;
}

void AppStandInUninitEntry(int index)
{
    AppStandInLock lock;
    ++AppStandInGetState().uninitCounts[index];
}

bool AppStandInEmit(int32_t event, const void* data, uint32_t size)
{
    AppLogicOutEventCallback callback = nullptr;
    void* callbackData = nullptr;
    {
        // The scope copies the callback and its data together, then gives up this function's hold.
        // Since the lock is recursive, a caller that already holds it would still hold it during
        // the callback.
        AppStandInLock lock;
        if (!AppStandInGetState().logic)
            return false;
        callback = AppStandInGetState().logic->callback;
        callbackData = AppStandInGetState().logic->callbackData;
    }
    // Called without the stand-in's lock, as the real logic reports from its
    // own threads.
    if (callback)
        callback(event, data, size, callbackData);
    // False also when a logic exists but was constructed without a callback.
    return callback != nullptr;
}

AppStandInRecord AppStandInMakeRecord(int32_t code, const void* data, uint32_t size)
{
    AppStandInRecord r{code, {}};
    // The payload is copied, so the record outlives the caller's buffer. Null data or size 0 gives
    // a record with no bytes.
    if (data && size)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        r.bytes.assign(p, p + size);
    }
    return r;
}

bool AppStandInDomainApproved(const char* host)
{
    // Refused before the loop because unused slots are empty strings too. The host itself must not
    // be null.
    if (!*host)
        return false;
    AppStandInLock lock;
    for (const std::string& name : AppStandInGetState().approved)
        if (AppDomainMatch(host, name.c_str()))
            return true;
    return false;
}

// A full list yields the array size, which is not a valid index, so check before using it. The
// lock is released on return; a caller that goes on to fill the slot needs its own lock around
// both steps.
uint32_t AppStandInFirstEmptyDomainSlot()
{
    AppStandInLock lock;
    for (uint32_t i = 0; i < APP_CONFIGURATION_APPROVED_DOMAINS; ++i)
        if (AppStandInGetState().approved[i].empty())
            return i;
    return APP_CONFIGURATION_APPROVED_DOMAINS;
}

// ------------------------------------------------------------ scripting

void AppStandInReset()
{
    AppStandInLock lock;
    AppLogic* logic = AppStandInGetState().logic; // a constructed logic stays reachable
    // Assigning a fresh state also restores defaults that are not zero, such as failInitEntry at
    // -1, which clearing the memory would not.
    AppStandInGetState() = AppStandInState();
    AppStandInGetState().logic = logic;
}

void AppStandInFailStep(AppStandInStep step, int times)
{
    if (step < 0 || step >= APP_STANDIN_NUM_STEPS)
        return;
    AppStandInLock lock;
    AppStandInGetState().failTimes[step] = times;
}

void AppStandInFailInitEntry(int index)
{
    AppStandInLock lock;
    AppStandInGetState().failInitEntry = index;
}

void AppStandInSetHelperStartError(int32_t error)
{
    AppStandInLock lock;
    AppStandInGetState().helperStartError = error;
}

int AppStandInGetCount(AppStandInCounter counter)
{
    if (counter < 0 || counter >= APP_STANDIN_NUM_COUNTERS)
        return 0;
    AppStandInLock lock;
    return AppStandInGetState().counters[counter];
}

int AppStandInGetInitCount(int index)
{
    if (index < 0 || index >= APP_STANDIN_NUM_INIT_ENTRIES)
        return 0;
    AppStandInLock lock;
    return AppStandInGetState().initCounts[index];
}

int AppStandInGetUninitCount(int index)
{
    if (index < 0 || index >= APP_STANDIN_NUM_INIT_ENTRIES)
        return 0;
    AppStandInLock lock;
    return AppStandInGetState().uninitCounts[index];
}

int AppStandInGetInitializedModules()
{
    AppStandInLock lock;
    int n = 0;
    // Sums the balance per entry, so an entry initialised three times and not yet uninitialised
    // adds 3, not 1.
    for (int i = 0; i < APP_STANDIN_NUM_INIT_ENTRIES; ++i)
        n += AppStandInGetState().initCounts[i] - AppStandInGetState().uninitCounts[i];
    return n;
}

void AppStandInSetConfiguration(uint32_t currentLanguage, uint32_t miniDumpType,
                                const char* logLevelsAndCategories)
{
    AppStandInLock lock;
    AppStandInGetState().language = currentLanguage;
    AppStandInGetState().miniDumpType = miniDumpType;
    // Null is turned into an empty filter because a std::string must not be assigned a null
    // pointer.
    AppStandInGetState().filter = logLevelsAndCategories ? logLevelsAndCategories : "";
}

bool AppStandInGetLastEndpointId(char* buffer, uint32_t size)
{
    AppStandInLock lock;
    QelStrLCpy(buffer, AppStandInGetState().endpointId.c_str(), size);
    return !AppStandInGetState().endpointId.empty();
}

bool AppStandInGetRoomSystemMode()
{
    return AppLogicGetRoomSystemMode();
}

bool AppStandInGetLastRect(int32_t rect[4])
{
    AppStandInLock lock;
    // The four values are copied whatever the result, so the caller's array must have room for
    // them even when false is returned.
    std::memcpy(rect, AppStandInGetState().rect, sizeof(AppStandInGetState().rect));
    return AppStandInGetState().haveRect;
}

void* AppStandInGetLastContext()
{
    AppStandInLock lock;
    return AppStandInGetState().context;
}

int32_t AppStandInGetLastHelperPort()
{
    AppStandInLock lock;
    return AppStandInGetState().helperPort;
}

void AppStandInGetFeatures(uint8_t features[7])
{
    AppStandInLock lock;
    std::memcpy(features, AppStandInGetState().features, APP_LOGIC_NUM_FEATURES);
}

bool AppStandInGetAudioOnly()
{
    AppStandInLock lock;
    return AppStandInGetState().audioOnly;
}

bool AppStandInGetLogWindow()
{
    AppStandInLock lock;
    return AppStandInGetState().logWindow;
}

void AppStandInGetLastCertificateStoreArgs(char* logFolder, char* certificateFolder,
                                           char* installationFolder, uint32_t size)
{
    // Each folder is optional, but the one size applies to every buffer that is passed.
    AppStandInLock lock;
    if (logFolder)
        QelStrLCpy(logFolder, AppStandInGetState().certArgs[0].c_str(), size);
    if (certificateFolder)
        QelStrLCpy(certificateFolder, AppStandInGetState().certArgs[1].c_str(), size);
    if (installationFolder)
        QelStrLCpy(installationFolder, AppStandInGetState().certArgs[2].c_str(), size);
}

int AppStandInGetInEventCount()
{
    AppStandInLock lock;
    return static_cast<int>(AppStandInGetState().events.size());
}

bool AppStandInGetInEvent(int index, int32_t* code, void* buffer, uint32_t capacity, uint32_t* size)
{
    AppStandInLock lock;
    return GetRecorded(AppStandInGetState().events, index, code, buffer, capacity, size);
}

int AppStandInGetRequestCount()
{
    AppStandInLock lock;
    return static_cast<int>(AppStandInGetState().requests.size());
}

bool AppStandInGetRequest(int index, int32_t* code, void* buffer, uint32_t capacity, uint32_t* size)
{
    AppStandInLock lock;
    return GetRecorded(AppStandInGetState().requests, index, code, buffer, capacity, size);
}

void AppStandInSetRequestHandler(AppStandInRequestHandler handler, void* userData)
{
    // Handler and user data change under one lock, so a reader holding the lock cannot see a new
    // handler with old data.
    AppStandInLock lock;
    AppStandInGetState().requestHandler = handler;
    AppStandInGetState().requestUserData = userData;
}

void AppStandInSetEventHandler(AppStandInEventHandler handler, void* userData)
{
    AppStandInLock lock;
    AppStandInGetState().eventHandler = handler;
    AppStandInGetState().eventUserData = userData;
}

bool AppStandInEmitOutEvent(int32_t event, const void* data, uint32_t size)
{
    return AppStandInEmit(event, data, size);
}

void AppStandInSetEventReplies(const char* text)
{
    // Parsed into a local list without the lock, then swapped in whole. "1800:1200,1900:1203"
    // gives two pairs; null or empty text gives none and so removes earlier replies.
    std::vector<std::pair<int32_t, int32_t>> replies;
    const char* p = text ? text : "";
    while (*p)
    {
        char* end = nullptr;
        long in = std::strtol(p, &end, 10);
        // Malformed text ends the parse but keeps the pairs before it: "1800:1200,x" still yields
        // the first pair.
        if (end == p || *end != ':')
            break;
        p = end + 1;
        long out = std::strtol(p, &end, 10);
        if (end == p)
            break;
        replies.emplace_back(static_cast<int32_t>(in), static_cast<int32_t>(out));
        p = end;
        if (*p == ',')
            ++p;
    }
    AppStandInLock lock;
    AppStandInGetState().replies = std::move(replies);
}
