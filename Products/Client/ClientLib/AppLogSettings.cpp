// The client library's console and file log listeners.
#include "AppLogSettings.h"

#include "SDK/Qel/Utils/QelStdLib.h"

#include <climits>
#include <cstring>

// Builds the console and file log listeners, takes them down, and passes filter, message-only and
// dialog requests to the one concerned. Both listeners are constructed before either is
// registered, so a failure of the second only has to destruct the first. consoleInUse and
// fileLogListener record what exists, and the later calls on a settings object test them before
// touching a listener. A failed construction returns null and leaves both unset.
AppLogSettings* AppLogSettingsConstruct(AppLogSettings* settings, bool console,
                                        const char* logFolder, const char* filePrefix,
                                        uint32_t maxFileSize, QelAllocator* allocator)
{
    // Zeroing clears the flags and the listener pointer, so destructing settings that got no
    // listener does nothing.
    std::memset(settings, 0, sizeof(*settings));
    bool haveConsole = false;
    if (console)
    {
        if (!AppConsoleLogListenerConstruct(&settings->consoleListener, allocator))
        {
            ConsoleMsg(
                "AppLogSettingsConstruct(): AppConsoleLogListenerConstruct() returned error!\n");
            return nullptr;
        }
        haveConsole = true;
    }
    if (logFolder && *logFolder)
    {
        // The listener is given this copy, so the caller's string need not outlive the call.
        QelStrLCpy(settings->filePrefix, filePrefix ? filePrefix : "",
                   sizeof(settings->filePrefix));
        // The listener takes a signed size: 3000000000 is held at 2147483647 instead of turning
        // negative.
        int32_t maxSize = maxFileSize > static_cast<uint32_t>(INT32_MAX)
                              ? INT32_MAX
                              : static_cast<int32_t>(maxFileSize);
        if (!AppFileLogListenerConstruct(&settings->fileListener, logFolder, settings->filePrefix,
                                         maxSize, allocator))
        {
            ConsoleMsg(
                "AppLogSettingsConstruct(): AppFileLogListenerConstruct() returned error!\n");
            // The console listener is not registered yet at this point, so destructing it is
            // enough.
            if (haveConsole)
                AppConsoleLogListenerDestruct(&settings->consoleListener);
            return nullptr;
        }
        settings->fileLogListener = AppFileLogListenerGetListener(&settings->fileListener);
    }
    if (haveConsole)
    {
        // Registration waits until nothing more can fail, so no log line reaches a listener that
        // is about to be undone.
        QelLogRegisterListener(&settings->consoleListener);
        settings->consoleInUse = true;
    }
    if (settings->fileLogListener)
        QelLogRegisterListener(settings->fileLogListener);
    settings->dialogConstructed = false;
    settings->allocator = allocator;
    return settings;
}

void AppLogSettingsDestruct(AppLogSettings* settings)
{
    if (settings->fileLogListener)
    {
        // The dialog works on the file listener and therefore has to go before it.
        if (settings->dialogConstructed)
        {
            QelLogDialogDestruct(&settings->dialog);
            settings->dialogConstructed = false;
        }
        // Unregistered first, so that logging no longer finds the listener when it is destructed.
        // Clearing the pointer afterwards makes a second destruct skip this block.
        QelLogUnregisterListener(settings->fileLogListener);
        AppFileLogListenerDestruct(&settings->fileListener);
        settings->fileLogListener = nullptr;
    }
    if (settings->consoleInUse)
    {
        QelLogUnregisterListener(&settings->consoleListener);
        AppConsoleLogListenerDestruct(&settings->consoleListener);
        settings->consoleInUse = false;
    }
}

// A null filter is applied as an empty string.
bool AppLogSettingsSetLogParamFromString(AppLogSettings* settings, int logger, const char* filter)
{
    if (logger == APP_LOG_SETTINGS_LOGGER_CONSOLE && settings->consoleInUse)
        return QelLogListenerSetLevelsAndCategoriesFromString(&settings->consoleListener,
                                                              filter ? filter : "", false);
    if (logger == APP_LOG_SETTINGS_LOGGER_FILE && settings->fileLogListener)
        return QelLogListenerSetLevelsAndCategoriesFromString(settings->fileLogListener,
                                                              filter ? filter : "", false);
    return true;
}

void AppLogSettingsShowDialog(AppLogSettings* settings, int logger)
{
    if (logger != APP_LOG_SETTINGS_LOGGER_FILE || !settings->fileLogListener)
        return;
    // The dialog is built at the first request and kept for later ones. A failure leaves the flag
    // false, so the next request tries again.
    if (!settings->dialogConstructed)
    {
        if (!QelLogDialogConstruct(&settings->dialog, "Logging", settings->fileLogListener,
                                   settings->allocator))
        {
            QelLogCategory app = QelLogGetCategoryByName("App");
            if (app != QEL_LOG_CATEGORY_INVALID)
                QEL_LOG_ERROR(app, "QelLogDialogConstruct() returned error!");
            return;
        }
        settings->dialogConstructed = true;
    }
    QelLogDialogShowDialog(&settings->dialog);
}

bool AppLogSettingsShouldConsoleStart(AppLogSettings* settings)
{
    // Both are needed: a registered console listener and at least one level enabled in its filter.
    return settings->consoleInUse && QelLogListenerGetLevels(&settings->consoleListener) != 0;
}

bool AppLogSettingsSetMessageOnly(AppLogSettings* settings, int logger, bool flag)
{
    // Only the file listener has this setting; a request for the console is ignored and still
    // returns true.
    if (logger == APP_LOG_SETTINGS_LOGGER_FILE && settings->fileLogListener)
        AppFileLogListenerSetMessageOnly(&settings->fileListener, flag);
    return true;
}

void AppLogSettingsSetMaxLogFiles(int count)
{
    // The count is passed on without a settings object, so it can be set before one is
    // constructed.
    AppFileLogSetMaxLogFiles(count);
}
