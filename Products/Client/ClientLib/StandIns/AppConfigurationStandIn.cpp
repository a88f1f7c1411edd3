// Stand-in for the typed configuration: the values tests set through
// AppStandInSetConfiguration, and the approved-domain list in memory.
#include "Products/Client/ClientLib/AppConfiguration.h"

#include "AppStandInInternal.h"

#include <cstring>
#include "SDK/Qel/Utils/QelStdLib.h"

AppConfiguration* AppConfigurationConstruct(AppConfiguration* config, const char* logFolder,
                                            QelAllocator* allocator)
{
    AppStandInCount(APP_STANDIN_COUNT_CONFIGURATION_CONSTRUCT);
    if (AppStandInShouldFail(APP_STANDIN_STEP_CONFIGURATION_CONSTRUCT))
        return nullptr;
    // A forced failure has returned by now, so it leaves the caller's record untouched.
    std::memset(config, 0, sizeof(*config));
    config->allocator = allocator;
    QelStrLCpy(config->logFolder, logFolder ? logFolder : "", sizeof(config->logFolder));
    AppStandInLock lock;
    config->currentLanguage = AppStandInGetState().language;
    config->miniDumpType = AppStandInGetState().miniDumpType;
    QelStrLCpy(config->logLevelsAndCategories, AppStandInGetState().filter.c_str(),
               sizeof(config->logLevelsAndCategories));
    return config;
}

void AppConfigurationDestruct(AppConfiguration* config)
{
    AppStandInCount(APP_STANDIN_COUNT_CONFIGURATION_DESTRUCT);
    std::memset(config, 0, sizeof(*config));
}

uint32_t AppConfigurationGetCurrentLanguage(AppConfiguration* config)
{
    return config->currentLanguage;
}

const char* AppConfigurationGetLogLevelsAndCategories(AppConfiguration* config)
{
    return config->logLevelsAndCategories;
}

uint32_t AppConfigurationGetMiniDumpType(AppConfiguration* config)
{
    return config->miniDumpType;
}

uint32_t AppConfigurationGetNumOfApprovedDomains(AppConfiguration*)
{
    // The first empty slot's index serves as the count, which holds only while the list is filled
    // from slot 0 without gaps.
    return AppStandInFirstEmptyDomainSlot();
}

bool AppConfigurationSetApprovedDomainNamesListAt(AppConfiguration*, const char* name,
                                                  uint32_t index)
{
    if (index >= APP_CONFIGURATION_APPROVED_DOMAINS || !name)
        return false;
    AppStandInLock lock;
    // The strnlen bound cuts a longer or unterminated name at APP_CONFIGURATION_DOMAIN_MAX bytes
    // instead of reading on. An empty name empties the slot.
    AppStandInGetState().approved[index].assign(name, strnlen(name, APP_CONFIGURATION_DOMAIN_MAX));
    return true;
}

const char* AppConfigurationGetApprovedDomainNamesListAt(AppConfiguration*, uint32_t index)
{
    if (index >= APP_CONFIGURATION_APPROVED_DOMAINS)
        return nullptr;
    AppStandInLock lock;
    // The pointer refers into the stored string, so a caller must use or copy it before that slot
    // is set again.
    return AppStandInGetState().approved[index].c_str();
}

bool AppConfigurationSetAudioOnly(AppConfiguration* config, bool flag)
{
    config->audioOnly = flag;
    AppStandInLock lock;
    AppStandInGetState().audioOnly = flag;
    return true;
}

bool AppConfigurationSetLogWindow(AppConfiguration* config, bool flag)
{
    config->logWindow = flag;
    AppStandInLock lock;
    AppStandInGetState().logWindow = flag;
    return true;
}

uint32_t AppConfigurationGetFeccController(AppConfiguration*)
{
    AppStandInLock lock;
    return AppStandInGetState().feccController;
}

uint32_t AppConfigurationGetFeccEndpoint(AppConfiguration*)
{
    AppStandInLock lock;
    return AppStandInGetState().feccEndpoint;
}

void AppStandInSetFecc(uint32_t controller, uint32_t endpoint)
{
    AppStandInLock lock;
    AppStandInGetState().feccController = controller;
    AppStandInGetState().feccEndpoint = endpoint;
}
