#pragma once
// The client library's logging set-up: at most one console listener and one
// rotating file listener, each with its own level-and-category filter, and
// the log-settings dialog over the file listener.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Ui/QelLogDialog.h"
#include "SDK/Qel/Os/QelLogListeners.h"

#include <cstdint>

enum AppLogSettingsLogger
{
    APP_LOG_SETTINGS_LOGGER_CONSOLE = 0,
    APP_LOG_SETTINGS_LOGGER_FILE = 1,
};

#define APP_LOG_SETTINGS_PREFIX_MAX 256

// Must not move while constructed (the listeners are registered by address).
struct AppLogSettings
{
    AppConsoleLogListener consoleListener;
    bool consoleInUse;
    AppFileLogListener fileListener;
    QelLogListener* fileLogListener; // NULL without a file listener
    QelLogDialog dialog;
    bool dialogConstructed;
    QelAllocator* allocator;
    char filePrefix[APP_LOG_SETTINGS_PREFIX_MAX]; // the file listener keeps a pointer to it
};

// A NULL or empty log folder builds no file listener.
AppLogSettings* AppLogSettingsConstruct(AppLogSettings* settings, bool console,
                                        const char* logFolder, const char* filePrefix,
                                        uint32_t maxFileSize, QelAllocator* allocator);
void AppLogSettingsDestruct(AppLogSettings* settings);
// The result of applying the filter, or true when the logger does not exist.
bool AppLogSettingsSetLogParamFromString(AppLogSettings* settings, int logger, const char* filter);
void AppLogSettingsShowDialog(AppLogSettings* settings, int logger);
bool AppLogSettingsShouldConsoleStart(AppLogSettings* settings);
bool AppLogSettingsSetMessageOnly(AppLogSettings* settings, int logger, bool flag);
void AppLogSettingsSetMaxLogFiles(int count);
