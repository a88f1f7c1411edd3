#pragma once
// The key-table entries and the log of the configuration, shared by the
// record and the store.
#include <cstdint>

#include "SDK/Qel/Os/QelLog.h"

enum AppConfigurationFlags : uint8_t
{
    APP_CONFIGURATION_FLAGS_NONE = 0,
    APP_CONFIGURATION_FLAGS_D = 1, // default registered, written when absent
    APP_CONFIGURATION_FLAGS_M = 2, // unversioned value migrated
    APP_CONFIGURATION_FLAGS_DM = 3,
};

struct AppConfigurationListEntry
{
    uint32_t slot;
    const char* key;
    uint8_t flags;
};

struct AppConfigurationStringEntry
{
    uint32_t slot;
    const char* key;
    const char* value;
    uint8_t flags;
};

struct AppConfigurationUnsignedEntry
{
    uint32_t slot;
    const char* key;
    uint32_t value;
    uint8_t flags;
};

struct AppConfigurationBoolEntry
{
    uint32_t slot;
    const char* key;
    uint8_t value;
    uint8_t flags;
};

// The client library's "App" category (INVALID before the library registered
// it: nothing is logged then).
QelLogCategory AppConfigurationCategory();
#define APP_CONFIGURATION_LOG(level, ...)                                                          \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = AppConfigurationCategory();                                     \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)
