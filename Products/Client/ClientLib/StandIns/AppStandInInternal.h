#pragma once
// Shared state of the stand-ins: what tests script (failures, handlers,
// replies) and what the stand-ins record. Each stand-in source keeps its
// module's behaviour; this state is the one place tests read and reset.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AppStandInTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppHelperServer.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "SDK/Qel/Os/QelLog.h"

struct AppStandInRecord
{
    int32_t code;
    std::vector<uint8_t> bytes;
};

struct AppStandInState
{
    int failTimes[APP_STANDIN_NUM_STEPS] = {};
    int failInitEntry = -1;
    int32_t helperStartError = APP_HELPER_SERVER_ERROR_BIND;
    int counters[APP_STANDIN_NUM_COUNTERS] = {};
    int initCounts[APP_STANDIN_NUM_INIT_ENTRIES] = {};
    int uninitCounts[APP_STANDIN_NUM_INIT_ENTRIES] = {};
    uint32_t language = 0;
    uint32_t miniDumpType = 0;
    std::string filter;
    std::string endpointId;
    bool roomSystem = false;
    bool haveRect = false;
    int32_t rect[4] = {};
    void* context = nullptr;
    int32_t helperPort = 0;
    uint8_t features[APP_LOGIC_NUM_FEATURES] = {};
    bool audioOnly = false;
    bool logWindow = false;
    std::string certArgs[3];
    std::vector<AppStandInRecord> events;
    std::vector<AppStandInRecord> requests;
    AppStandInRequestHandler requestHandler = nullptr;
    void* requestUserData = nullptr;
    AppStandInEventHandler eventHandler = nullptr;
    void* eventUserData = nullptr;
    std::vector<std::pair<int32_t, int32_t>> replies; // in-event -> out-event
    AppLogic* logic = nullptr;                        // the constructed logic
    std::string approved[APP_CONFIGURATION_APPROVED_DOMAINS];
    uint32_t feccController = 1;
    uint32_t feccEndpoint = 0;
    std::vector<int32_t> portalFeatures; // enabled portal features
};

// Holds the stand-ins' lock. Recursive: a callback run by a stand-in may call
// back into it.
class AppStandInLock
{
  public:
    AppStandInLock();
    ~AppStandInLock();
    AppStandInLock(const AppStandInLock&) = delete;
    AppStandInLock& operator=(const AppStandInLock&) = delete;
};

// Only under an AppStandInLock.
AppStandInState& AppStandInGetState();

bool AppStandInShouldFail(AppStandInStep step);
void AppStandInCount(AppStandInCounter counter);
// Init-table entry index (0-12): false when a test made it fail.
bool AppStandInInitEntry(int index);
void AppStandInUninitEntry(int index);
// Reports an out-event through the constructed logic's callback, without
// holding the lock (the real logic reports from its own threads).
bool AppStandInEmit(int32_t event, const void* data, uint32_t size);
AppStandInRecord AppStandInMakeRecord(int32_t code, const void* data, uint32_t size);
bool AppStandInDomainApproved(const char* host);
uint32_t AppStandInFirstEmptyDomainSlot();

QelLogCategory AppStandInCategory();
#define APP_STANDIN_LOG(level, ...)                                                                \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = AppStandInCategory();                                           \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)
