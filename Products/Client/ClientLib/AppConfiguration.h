#pragma once
// The typed configuration of the application core: the values the client
// library reads at start. Until it lands, its stand-in
// (StandIns/AppConfigurationStandIn.cpp) holds them in memory and tests set
// them through StandIns/AppStandInTesting.h.
#include "SDK/Qel/Os/QelAllocator.h"

#include <cstdint>

#define APP_CONFIGURATION_APPROVED_DOMAINS 10
#define APP_CONFIGURATION_DOMAIN_MAX 256

struct AppConfiguration
{
    QelAllocator* allocator;
    char logFolder[1024];
    uint32_t currentLanguage;
    uint32_t miniDumpType;
    char logLevelsAndCategories[1024];
    bool audioOnly;
    bool logWindow;
};

AppConfiguration* AppConfigurationConstruct(AppConfiguration* config, const char* logFolder,
                                            QelAllocator* allocator);
void AppConfigurationDestruct(AppConfiguration* config);
uint32_t AppConfigurationGetCurrentLanguage(AppConfiguration* config);
const char* AppConfigurationGetLogLevelsAndCategories(AppConfiguration* config);
uint32_t AppConfigurationGetMiniDumpType(AppConfiguration* config);
// The approved-domain list lives in the user's preferences, so it outlives
// one configuration object; the stand-in keeps it process-wide.
uint32_t AppConfigurationGetNumOfApprovedDomains(AppConfiguration* config);
bool AppConfigurationSetApprovedDomainNamesListAt(AppConfiguration* config, const char* name,
                                                  uint32_t index);
const char* AppConfigurationGetApprovedDomainNamesListAt(AppConfiguration* config, uint32_t index);
// 'Fecc Controller' (default 1) and 'Fecc Endpoint' (default 0).
uint32_t AppConfigurationGetFeccController(AppConfiguration* config);
uint32_t AppConfigurationGetFeccEndpoint(AppConfiguration* config);
bool AppConfigurationSetAudioOnly(AppConfiguration* config, bool flag);
bool AppConfigurationSetLogWindow(AppConfiguration* config, bool flag);
